// Races between two processes on one device root, with the interleaving forced rather than hoped
// for: this program's own definitions of a few C library calls come before the C library's, for
// the platform library too, and let one process stop at the moment the layer changes a name (or
// has read a folder, or asks for an entry's status, or is done reading a folder) while the other
// process acts. The stopped process goes on once the other is done or waits for the gate, so each
// case meets in the same order however loaded the machine is. The same definitions let a process
// refuse one call on one name, as a file that may not be removed refuses it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refused_calls.h"
#include "test_support.h"
#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace {

// What the stopped process stops at. NameTaken: a link or a rename, the calls that give a name
// an entry. FolderRead: a folder read to its end is closed.
enum class Call { Link, Rename, Unlink, MakeFolder, ReadFolder, Status, NameTaken, FolderRead };

// The one stop armed in this process: at the first `call` on an entry named `name` after `skip`
// such calls, `act` runs.
struct Stop {
  Call call;
  std::string name;
  std::function<void()> act;
  int skip = 0;
  bool reached = false;
};
Stop* g_stop = nullptr;

bool Names(const char* path, const std::string& name) {
  if (!path) return false;
  const size_t n = std::strlen(path), k = name.size();
  return n >= k && std::strcmp(path + n - k, name.c_str()) == 0 && (n == k || path[n - k - 1] == '/');
}

// The one call refused in this process: `call` on an entry named `name` fails with `error`; with
// `in`, only in an open folder of that name.
struct Refused {
  Call call;
  std::string name;
  int error;
  std::string in;
};
Refused* g_refused = nullptr;

bool Refuses(Call call, const char* path, int folder = AT_FDCWD) {
  if (!g_refused || g_refused->call != call || !Names(path, g_refused->name)) return false;
  if (!g_refused->in.empty()) {
    char self[40], at[4096];
    snprintf(self, sizeof self, "/proc/self/fd/%d", folder);
    const ssize_t k = folder == AT_FDCWD ? -1 : readlink(self, at, sizeof at - 1);
    if (k <= 0) return false;
    at[k] = '\0';
    if (!Names(at, g_refused->in)) return false;
  }
  errno = g_refused->error;
  return true;
}

void Reach(Call call, const char* path) {
  Stop* s = g_stop;
  if (!s || s->reached || !Names(path, s->name)) return;
  if (s->call != call && !(s->call == Call::NameTaken && (call == Call::Link || call == Call::Rename))) return;
  if (s->skip-- > 0) return;
  s->reached = true;
  s->act();
}

}  // namespace

extern "C" {
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Reach(Call::Link, to);
  if (Refuses(Call::Link, to)) return -1;
  return int(syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Reach(Call::Rename, to);
  return int(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Reach(Call::Rename, to);
  return int(syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
}
int rename(const char* from, const char* to) {
  Reach(Call::Rename, to);
  return int(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
int unlinkat(int dir, const char* path, int flags) {
  Reach(Call::Unlink, path);
  if (Refuses(Call::Unlink, path, dir)) return -1;
  return int(syscall(SYS_unlinkat, dir, path, flags));
}
int unlink(const char* path) {
  Reach(Call::Unlink, path);
  return int(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
int mkdirat(int dir, const char* path, mode_t mode) {
  Reach(Call::MakeFolder, path);
  return int(syscall(SYS_mkdirat, dir, path, mode));
}
int mkdir(const char* path, mode_t mode) {
  Reach(Call::MakeFolder, path);
  return int(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}
int fstatat(int dir, const char* path, struct stat* out, int flags) {
  Reach(Call::Status, path);
  return int(syscall(SYS_newfstatat, dir, path, out, flags));
}
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  Reach(Call::Status, path);
  return int(syscall(SYS_statx, dir, path, flags, mask, out));
}
// After the read: the folder's entries are what the layer has seen.
ssize_t getdents64(int fd, void* buf, size_t size) {
  const ssize_t n = syscall(SYS_getdents64, fd, buf, size);
  if (n > 0 && g_stop && !g_stop->reached && g_stop->call == Call::ReadFolder) {
    char self[40], path[4096];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(self, path, sizeof path - 1);
    if (k > 0) {
      path[k] = '\0';
      Reach(Call::ReadFolder, path);
    }
  }
  return n;
}
// Before the close: the layer is done reading the folder.
int closedir(DIR* d) {
  if (g_stop && !g_stop->reached && g_stop->call == Call::FolderRead) {
    char self[40], path[4096];
    snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd(d));
    const ssize_t k = readlink(self, path, sizeof path - 1);
    if (k > 0) {
      path[k] = '\0';
      Reach(Call::FolderRead, path);
    }
  }
  static const auto real = reinterpret_cast<int (*)(DIR*)>(dlsym(RTLD_NEXT, "closedir"));
  return real(d);
}
}

namespace {

namespace fs = std::filesystem;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

// What the stopped process's file system lacks, as it were.
enum class Lacks {
  Nothing,
  NoReplace,            // a file system without RENAME_NOREPLACE
  NoRenameat2,          // a kernel without renameat2
  NoReplaceFiltered,    // a filter that refuses RENAME_NOREPLACE
  NoReplaceNorLinks,    // a file system without RENAME_NOREPLACE and without hard links
  SameFileSystem,       // the new name is on another file system
};

// Makes renameat2 fail in this process: with RENAME_NOREPLACE, with EINVAL as on a file system
// without the flag, ENOSYS as on a kernel without the call, EPERM as where a filter refuses it
// (also link, EPERM, as on a file system without hard links); or every rename, with EXDEV as
// between two file systems.
bool RefuseRenames(Lacks lacks) {
  switch (lacks) {
    case Lacks::NoReplace: return testsupport::RefuseCalls({{SYS_renameat2, EINVAL, 4, RENAME_NOREPLACE}});
    case Lacks::NoRenameat2: return testsupport::RefuseCalls({{SYS_renameat2, ENOSYS, 4, RENAME_NOREPLACE}});
    case Lacks::NoReplaceFiltered: return testsupport::RefuseCalls({{SYS_renameat2, EPERM, 4, RENAME_NOREPLACE}});
    case Lacks::NoReplaceNorLinks:
      return testsupport::RefuseCalls({{SYS_renameat2, EINVAL, 4, RENAME_NOREPLACE}, {SYS_linkat, EPERM}});
    default: return testsupport::RefuseCalls({{SYS_renameat2, EXDEV}});
  }
}

// Whether process `pid` waits for a record lock: all the layer waits for is its gate.
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = std::to_string(pid);
  while (std::getline(locks, line)) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream words(line.substr(line.find("->") + 2));
    std::string kind, mode, access, holder;
    if (words >> kind >> mode >> access >> holder && kind == "POSIX" && holder == who) return true;
  }
  return false;
}

// Outcome of one operation in a child: 0 done, 1 refused, 2 never run (or the other process
// never came).
constexpr int kDone = 0, kRefused = 1, kAbsent = 2;
int Outcome(bool ok) { return ok ? kDone : kRefused; }

struct MoveRace;

class FileRaceTest : public testsupport::DeviceRootFixture {
 protected:
  FileRaceTest() : DeviceRootFixture("file-race") {}

  struct Met {
    int first = kAbsent;   // the stopped process's operation
    int second = kAbsent;  // the other's
  };

  // Runs `first` in one process, which stops at `call` on `name` (after `skip` such calls) until
  // another process has run `second` (or waits for the gate). `lacks`: what the first process's
  // file system lacks, as it were. The second process keeps what it opened until both are done.
  Met Race(Call call, const std::string& name, const std::function<bool()>& first,
           const std::function<bool()>& second, Lacks lacks = Lacks::Nothing, int skip = 0) {
    int go[2], done[2];
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
    testsupport::ChildProcess other([&] {
      close(go[1]);
      close(done[0]);
      char c;
      if (read(go[0], &c, 1) != 1) return 0;
      const char result = char(Outcome(second()));
      if (write(done[1], &result, 1) != 1) return 1;
      while (read(go[0], &c, 1) > 0) {
      }
      return 0;
    });
    close(go[0]);
    close(done[1]);
    const pid_t otherPid = other.pid();
    Met met;
    met.first = testsupport::RunInChild([&] {
      if (lacks != Lacks::Nothing && !RefuseRenames(lacks)) return 100;
      Stop stop{call, name, [&] {
                  const char c = 'g';
                  if (write(go[1], &c, 1) != 1) return;
                  for (;;) {
                    pollfd p{done[0], POLLIN, 0};
                    if (poll(&p, 1, 1) > 0 || WaitsForALock(otherPid)) return;
                  }
                },
                skip};
      g_stop = &stop;
      const int r = Outcome(first());
      g_stop = nullptr;
      return stop.reached ? r : kAbsent;
    });
    close(go[1]);
    char result;
    if (read(done[0], &result, 1) == 1) met.second = result;
    close(done[0]);
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_NE(met.first, 100) << "no seccomp filter";
    EXPECT_NE(met.first, kAbsent) << "the first process never reached its stop";
    EXPECT_NE(met.second, kAbsent) << "the second process never ran";
    return met;
  }

  void RunMoveRace(const MoveRace& c, const std::string& at);
  void Put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(testsupport::WriteHostFile(Host(rel), content)) << rel;
  }
  std::string Get(const std::string& rel) const { return testsupport::ReadHostFile(Host(rel)); }
  bool Exists(const std::string& rel) const { return testsupport::HostPathExists(Host(rel)); }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0777), 0) << rel; }
  // Names in a host folder that equal `name` ignoring case.
  static std::vector<std::string> Spellings(const std::string& dir, const std::wstring& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string entry = e.path().filename().string();
      if (plat::EqualIgnoringCase(plat::Utf8ToWide(entry), name)) found.push_back(entry);
    }
    return found;
  }
};

bool Create(const wchar_t* path, DWORD creation = CREATE_NEW) {
  HANDLE h = CreateFileW(path, W, 0, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Two names that Windows treats as one never both come to be: whoever comes second finds the
// first one's entry.
TEST_F(FileRaceTest, NamesDifferingOnlyInCaseAreOneName) {
  Dir("/d1");
  Dir("/d1/d2");
  Put("/src.txt", "moved");
  struct Case {
    const char* what;
    Call call;
    const char* dir;
    std::function<bool()> first;  // makes "Twin.txt" in `dir`, stopped as it does
    const wchar_t* second;        // made by the other process
  } cases[] = {
      {"CREATE_NEW against CREATE_NEW", Call::Link, "", [] { return Create(L"\\Twin.txt"); }, L"\\TWIN.TXT"},
      {"CREATE_NEW against CREATE_NEW, deep", Call::Link, "/d1/d2", [] { return Create(L"\\d1\\d2\\Twin.txt"); },
       L"\\D1\\D2\\tWIN.txt"},
      {"CREATE_ALWAYS against CREATE_NEW", Call::Link, "", [] { return Create(L"\\Twin.txt", CREATE_ALWAYS); },
       L"\\TWIN.TXT"},
      {"_wfopen w against CREATE_NEW", Call::Link, "",
       [] {
         FILE* f = _wfopen(L"\\Twin.txt", L"w");
         return f && fclose(f) == 0;
       },
       L"\\TWIN.TXT"},
      {"a move against CREATE_NEW", Call::Rename, "",
       [] { return MoveFileExW(L"\\src.txt", L"\\Twin.txt", 0) != FALSE; }, L"\\TWIN.TXT"},
      {"a folder against CREATE_NEW", Call::MakeFolder, "",
       [] { return CreateDirectoryW(L"\\Twin.txt", nullptr) != FALSE; }, L"\\twin.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Met met = Race(c.call, "Twin.txt", c.first, [&] { return Create(c.second); });
    const auto spellings = Spellings(Host(c.dir), L"twin.txt");
    EXPECT_EQ(spellings.size(), 1u);
    EXPECT_EQ((met.first == kDone) + (met.second == kDone), 1);
    for (const auto& s : spellings) fs::remove_all(Host(c.dir) + "/" + s);
    if (!Exists("/src.txt")) Put("/src.txt", "moved");
  }
}

// A handle's delete-on-close removes its own file only, never one that another process moved
// onto the name as the handle closed.
TEST_F(FileRaceTest, DeleteOnCloseLeavesAFileMovedOntoItsName) {
  Dir("/d1");
  Dir("/d1/d2");
  struct Case {
    const wchar_t* win;
    const char* host;
    DWORD creation;
  } cases[] = {
      {L"\\doc.tmp", "/doc.tmp", CREATE_NEW},
      {L"\\d1\\d2\\doc.tmp", "/d1/d2/doc.tmp", CREATE_NEW},
      {L"\\d1\\d2\\doc.tmp", "/d1/d2/doc.tmp", OPEN_EXISTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.creation == CREATE_NEW ? " made" : " opened"));
    if (c.creation == OPEN_EXISTING) Put(c.host, "old");
    Put("/d1/other.tmp", "other");
    const Met met = Race(
        Call::Unlink, "doc.tmp",
        [&] {
          HANDLE h = CreateFileW(c.win, RW, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, c.creation,
                                 FILE_FLAG_DELETE_ON_CLOSE, nullptr);
          return h != INVALID_HANDLE_VALUE && CloseHandle(h);
        },
        [&] { return MoveFileExW(L"\\d1\\other.tmp", c.win, MOVEFILE_REPLACE_EXISTING) != FALSE; });
    EXPECT_EQ(met.first, kDone);
    ASSERT_EQ(met.second, kDone);
    EXPECT_EQ(Get(c.host), "other");
    unlink(Host(c.host).c_str());
  }
}

// A move to a free name never replaces a file that another process makes there meanwhile: one
// made by the layer (open without FILE_SHARE_DELETE from the moment it has the name), nor one made
// by any other writer of the folder when the move may not replace. Also where the file system
// lacks RENAME_NOREPLACE.
TEST_F(FileRaceTest, AMoveNeverReplacesAFileMadeMeanwhile) {
  struct Case {
    const char* what;
    DWORD flags;
    bool byTheLayer;  // else made by the host's own call
    bool folder;      // a folder is moved
    bool noReplaceRefused;
  } cases[] = {
      {"replacing move, file made by the layer", MOVEFILE_REPLACE_EXISTING, true, false, false},
      {"replacing move, file made by the layer, no RENAME_NOREPLACE", MOVEFILE_REPLACE_EXISTING, true, false, true},
      {"plain move, file made by the layer", 0, true, false, false},
      {"plain move, file made by another writer", 0, false, false, false},
      {"plain move, file made by another writer, no RENAME_NOREPLACE", 0, false, false, true},
      {"folder moved, folder made by another writer, no RENAME_NOREPLACE", 0, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder)
      Dir("/src");
    else
      Put("/src", "moved");
    const std::string race = Host("/race");
    const Met met = Race(
        Call::Rename, "race", [&] { return MoveFileExW(L"\\src", L"\\race", c.flags) != FALSE; },
        [&] {
          if (c.byTheLayer) {
            // Kept open, without FILE_SHARE_DELETE, until both processes are done.
            HANDLE h = CreateFileW(L"\\race", W, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD done = 0;
            return h != INVALID_HANDLE_VALUE && WriteFile(h, "made", 4, &done, nullptr);
          }
          if (c.folder) return mkdir(race.c_str(), 0777) == 0;
          const int fd = open(race.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          const bool ok = fd >= 0 && write(fd, "made", 4) == 4;
          if (fd >= 0) close(fd);
          return ok;
        },
        c.noReplaceRefused ? Lacks::NoReplace : Lacks::Nothing);
    EXPECT_EQ((met.first == kDone) + (met.second == kDone), 1);
    if (met.second == kDone) {
      if (c.folder) {
        struct stat st;
        EXPECT_EQ(stat(Host("/src").c_str(), &st), 0) << "the made folder was replaced";
      } else {
        EXPECT_EQ(Get("/race"), "made");
      }
    }
    fs::remove_all(Host("/src"));
    fs::remove_all(race);
  }
}

// What another program puts under a free name while a move to it is under way.
enum class Made { File, FolderWithAFile, FileRenamedOntoIt };

struct MoveRace {
  const char* what;
  bool folder;  // a folder is moved
  DWORD flags;
  Lacks lacks;
  Made made;
  Call call;      // where the move is held
  int skip;       // after so many such calls
  bool replaces;  // the move replaces it
};

// The moves between two file systems held as the copy is about to make the name.
const MoveRace kBetweenFileSystems[] = {
    {"file, file made", false, MOVEFILE_COPY_ALLOWED, Lacks::SameFileSystem, Made::File, Call::Rename, 0, false},
    {"file, file made, replacing move", false, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING,
     Lacks::SameFileSystem, Made::File, Call::Rename, 0, true},
    {"folder, folder made", true, MOVEFILE_COPY_ALLOWED, Lacks::SameFileSystem, Made::FolderWithAFile, Call::Rename, 0,
     false},
};

// Moves "\src" (made here) to "<at>\race" in a race with another program that puts something
// under the new name while the move is held, and checks what each is left with.
void FileRaceTest::RunMoveRace(const MoveRace& c, const std::string& at) {
  SCOPED_TRACE(c.what);
  if (c.folder) {
    Dir("/src");
    Put("/src/inner", "moved");
  } else {
    Put("/src", "moved");
  }
  const std::string rel = at + "/race", race = Host(rel), theirs = Host("/theirs");
  std::string winAt = at;
  std::replace(winAt.begin(), winAt.end(), '/', '\\');
  const std::wstring to = plat::Utf8ToWide(winAt + "\\race");
  const Met met = Race(
      c.call, "race",
      // Done: moved, or failed otherwise than for the name being taken.
      [&] { return MoveFileExW(L"\\src", to.c_str(), c.flags) || GetLastError() != ERROR_ALREADY_EXISTS; },
      [&] {
        switch (c.made) {
          case Made::File: {
            const int fd = open(race.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            const bool ok = fd >= 0 && write(fd, "made", 4) == 4;
            if (fd >= 0) close(fd);
            return ok;
          }
          case Made::FolderWithAFile:
            return mkdir(race.c_str(), 0777) == 0 && testsupport::WriteHostFile(race + "/theirs", "made");
          case Made::FileRenamedOntoIt:
            return testsupport::WriteHostFile(theirs, "made") && rename(theirs.c_str(), race.c_str()) == 0;
        }
        return false;
      },
      c.lacks, c.skip);
  EXPECT_EQ(met.second, kDone);
  EXPECT_EQ(met.first, c.replaces ? kDone : kRefused);
  if (c.replaces) {
    EXPECT_EQ(Get(rel), "moved");
    EXPECT_FALSE(Exists("/src"));
  } else if (c.folder) {
    EXPECT_EQ(Get(rel + "/theirs"), "made") << "the other program's folder was removed";
    EXPECT_EQ(Get("/src/inner"), "moved");
  } else {
    EXPECT_EQ(Get(rel), "made") << "the other program's file was replaced";
    EXPECT_EQ(Get("/src"), "moved");
  }
  for (const std::string& name : {std::string("/src"), rel, std::string("/theirs")}) fs::remove_all(Host(name));
}

// Nor does it replace, or remove, what another program puts under the free name while the move
// is under way: between file systems, as the copy is about to make the name (a file made there,
// a folder made there with a file in it); where the file system lacks RENAME_NOREPLACE, as the move
// is about to take the name (a file renamed onto it), also where it has no hard links either. A
// move that may replace still does.
TEST_F(FileRaceTest, AMoveNeverReplacesNorRemovesWhatAnotherProgramPutsThereMeanwhile) {
  for (const MoveRace& c : kBetweenFileSystems) RunMoveRace(c, "");
  const MoveRace cases[] = {
      {"file, no RENAME_NOREPLACE (EINVAL), file renamed onto it", false, 0, Lacks::NoReplace,
       Made::FileRenamedOntoIt, Call::NameTaken, 1, false},
      {"file, no renameat2 (ENOSYS), file renamed onto it", false, 0, Lacks::NoRenameat2, Made::FileRenamedOntoIt,
       Call::NameTaken, 1, false},
      {"file, RENAME_NOREPLACE filtered (EPERM), file renamed onto it", false, 0, Lacks::NoReplaceFiltered,
       Made::FileRenamedOntoIt, Call::NameTaken, 1, false},
      {"file, neither RENAME_NOREPLACE nor hard links, file renamed onto it", false, 0, Lacks::NoReplaceNorLinks,
       Made::FileRenamedOntoIt, Call::NameTaken, 1, false},
  };
  for (const MoveRace& c : cases) RunMoveRace(c, "");
}

// Where the file system lacks RENAME_NOREPLACE, a folder takes its new name first by an empty
// folder of its own; when the move then fails (here: a folder moved into itself), that placeholder
// is removed only while it is still the one made, not an empty folder another program renamed onto
// it meanwhile.
TEST_F(FileRaceTest, AFailedFolderMoveLeavesAnEmptyFolderAnotherProgramPutInItsPlace) {
  Dir("/src");
  Dir("/theirs");
  struct stat theirs;
  ASSERT_EQ(stat(Host("/theirs").c_str(), &theirs), 0);
  const Met met = Race(
      Call::Rename, "race",
      // Done: refused as a folder moved into itself is.
      [&] { return !MoveFileW(L"\\src", L"\\src\\race") && GetLastError() == ERROR_ACCESS_DENIED; },
      [&] { return rename(Host("/theirs").c_str(), Host("/src/race").c_str()) == 0; }, Lacks::NoReplace, 1);
  EXPECT_EQ(met.second, kDone);
  EXPECT_EQ(met.first, kDone);
  struct stat now;
  ASSERT_EQ(stat(Host("/src/race").c_str(), &now), 0) << "the other program's folder was removed";
  EXPECT_EQ(now.st_ino, theirs.st_ino);
}

// Files written by this process may not grow past `bytes`, as on a file system that fills there.
void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// A move that cannot finish fails and leaves the original as it was and nothing under the new
// name: where the original refuses its removal (an immutable or append-only file, another user's in
// a sticky folder; here the removal is refused with EPERM), whether it was linked, copied where the
// file system has no hard links (the move not asked to copy), or copied between file systems, a
// file or a folder; and where a folder's copy fills the file system midway (here a file size
// limit). Where a filter refuses RENAME_NOREPLACE (EPERM), a link refused with EPERM too is such a
// file's refusal, not a file system without hard links: nothing is copied. A folder whose removal
// is refused once part of it is removed keeps its copy, the one place of that part, and fails too.
TEST_F(FileRaceTest, AMoveThatCannotFinishLeavesTheOriginalAndNoCopy) {
  const std::string big(8192, 'b');
  struct Case {
    const char* what;
    bool folder;  // "\src" holds "inner" ("moved") and "big"
    DWORD flags;
    Lacks lacks;
    Call refused;      // refused with EPERM on `name` (of a folder: in the original)
    const char* name;  // nullptr: nothing refused, the file size limited to 4096 bytes
    DWORD error;       // 0: any but ERROR_ALREADY_EXISTS
    bool copyKept = false;
  } cases[] = {
      {"file linked, its removal refused", false, 0, Lacks::NoReplace, Call::Unlink, "src", ERROR_ACCESS_DENIED},
      {"file copied, no hard links, its removal refused", false, 0, Lacks::NoReplaceNorLinks, Call::Unlink, "src",
       ERROR_ACCESS_DENIED},
      {"file between file systems, its removal refused", false, MOVEFILE_COPY_ALLOWED, Lacks::SameFileSystem,
       Call::Unlink, "src", ERROR_ACCESS_DENIED},
      // The first removal: nothing of the original is removed yet.
      {"folder between file systems, a file's removal refused", true, MOVEFILE_COPY_ALLOWED, Lacks::SameFileSystem,
       Call::Unlink, "big", ERROR_ACCESS_DENIED},
      // Removed in the order of their names: "big" is removed by then.
      {"folder between file systems, a later file's removal refused", true, MOVEFILE_COPY_ALLOWED,
       Lacks::SameFileSystem, Call::Unlink, "inner", ERROR_ACCESS_DENIED, true},
      {"RENAME_NOREPLACE filtered (EPERM), the link refused (EPERM)", false, 0, Lacks::NoReplaceFiltered, Call::Link,
       "race", ERROR_ACCESS_DENIED},
      {"folder between file systems, the copy fills the file system", true, MOVEFILE_COPY_ALLOWED,
       Lacks::SameFileSystem, Call::Link, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder) {
      Dir("/src");
      Put("/src/inner", "moved");
      Put("/src/big", big);
    } else {
      Put("/src", "moved");
    }
    const int r = testsupport::RunInChild([&] {
      if (!RefuseRenames(c.lacks)) return 100;
      Refused refused{c.refused, c.name ? c.name : "", EPERM, c.folder ? "src" : ""};
      if (c.name)
        g_refused = &refused;
      else
        LimitFileSize(4096);
      const bool moved = MoveFileExW(L"\\src", L"\\race", c.flags);
      const DWORD e = GetLastError();
      g_refused = nullptr;
      if (moved) return 1;
      return (c.error ? e == c.error : e != ERROR_ALREADY_EXISTS) ? 0 : 2;
    });
    EXPECT_NE(r, 100) << "no seccomp filter";
    EXPECT_EQ(r, 0) << (r == 1 ? "moved" : "another error");
    EXPECT_EQ(Get(c.folder ? "/src/inner" : "/src"), "moved");
    if (c.copyKept) {
      EXPECT_EQ(Get("/race/inner"), "moved");
      EXPECT_TRUE(Get("/race/big") == big) << "the only copy of the part removed was removed";
    } else {
      if (c.folder) EXPECT_TRUE(Get("/src/big") == big);
      EXPECT_FALSE(Exists("/race")) << "a copy under the new name";
    }
    fs::remove_all(Host("/src"));
    fs::remove_all(Host("/race"));
  }
}

// A move that fails after it made the new name (the copy of a file, or of a folder, fills the file
// system: here a file size limit; a file was linked but its original refuses its removal) removes
// what it made only while the name still leads to it: what another program renamed onto that name
// meanwhile stays.
TEST_F(FileRaceTest, AFailedMoveLeavesWhatAnotherProgramPutUnderTheNewName) {
  const std::string big(8192, 'b');
  struct Case {
    const char* what;
    bool folder;  // "\src" holds "big"
    Lacks lacks;
    bool fills;  // else the original's removal is refused (EPERM)
    int skip;    // the new name swapped as the move asks for its status after so many times
  } cases[] = {
      {"file between file systems, the copy fills the file system", false, Lacks::SameFileSystem, true, 2},
      {"folder between file systems, the copy fills the file system", true, Lacks::SameFileSystem, true, 2},
      {"file linked, its removal refused", false, Lacks::NoReplace, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder) {
      Dir("/src");
      Put("/src/big", big);
      Dir("/theirs");
      Put("/theirs/inner", "made");
    } else {
      Put("/src", big);
      Put("/theirs", "made");
    }
    const std::string theirs = Host("/theirs"), race = Host("/race");
    const Met met = Race(
        Call::Status, "race",
        [&] {
          Refused refused{Call::Unlink, "src", EPERM, ""};
          if (c.fills)
            LimitFileSize(4096);
          else
            g_refused = &refused;
          const bool moved = MoveFileW(L"\\src", L"\\race");
          g_refused = nullptr;
          return !moved && GetLastError() != ERROR_ALREADY_EXISTS;
        },
        [&] { return rename(theirs.c_str(), race.c_str()) == 0; }, c.lacks, c.skip);
    EXPECT_EQ(met.first, kDone);
    EXPECT_EQ(met.second, kDone);
    EXPECT_EQ(Get(c.folder ? "/race/inner" : "/race"), "made") << "the other program's entry was removed";
    EXPECT_TRUE(Get(c.folder ? "/src/big" : "/src") == big);
    for (const char* name : {"/src", "/race", "/theirs"}) fs::remove_all(Host(name));
  }
}

// A move that links or copies a file and then removes the original removes it only while the old
// name still leads to the file moved: a file another program saves under that name meanwhile
// (written aside, renamed onto it) stays, and the move is done.
TEST_F(FileRaceTest, AMoveLeavesAFileSavedUnderTheOldNameMeanwhile) {
  struct Case {
    const char* what;
    DWORD flags;
    Lacks lacks;
    int skip;  // the old name taken as the move asks for its status after so many times
  } cases[] = {
      {"linked", 0, Lacks::NoReplace, 2},
      {"copied, no hard links", 0, Lacks::NoReplaceNorLinks, 3},
      {"between file systems", MOVEFILE_COPY_ALLOWED, Lacks::SameFileSystem, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put("/src", "moved");
    Put("/theirs", "made");
    const std::string theirs = Host("/theirs"), src = Host("/src");
    const Met met = Race(
        Call::Status, "src", [&] { return MoveFileExW(L"\\src", L"\\race", c.flags) != FALSE; },
        [&] { return rename(theirs.c_str(), src.c_str()) == 0; }, c.lacks, c.skip);
    EXPECT_EQ(met.first, kDone);
    EXPECT_EQ(met.second, kDone);
    EXPECT_EQ(Get("/race"), "moved");
    EXPECT_EQ(Get("/src"), "made") << "the file saved under the old name was removed";
    for (const char* name : {"/src", "/race", "/theirs"}) fs::remove_all(Host(name));
  }
}

// A folder moved between file systems removes only what it copied. A file another program adds to
// it once the copy has read it fails the move (ERROR_SHARING_VIOLATION): the folder stays whole and
// its copy is removed. One added after the move looked again stays in the folder, which then
// holds just that file, and the move is done.
TEST_F(FileRaceTest, AFolderMovedBetweenFileSystemsLeavesWhatIsAddedToIt) {
  struct Case {
    const char* what;
    int skip;  // the file added as the move is done reading the folder after so many times
    bool done;
  } cases[] = {
      {"added once the copy read the folder", 0, false},
      {"added once the move looked again", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir("/src");
    Put("/src/inner", "moved");
    const std::string late = Host("/src/late.txt");
    const Met met = Race(
        Call::FolderRead, "src",
        [&] {
          const bool moved = MoveFileW(L"\\src", L"\\race");
          return c.done ? moved : !moved && GetLastError() == ERROR_SHARING_VIOLATION;
        },
        [&] { return testsupport::WriteHostFile(late, "late"); }, Lacks::SameFileSystem, c.skip);
    EXPECT_EQ(met.first, kDone);
    EXPECT_EQ(met.second, kDone);
    EXPECT_EQ(Get("/src/late.txt"), "late") << "the file added was removed";
    if (c.done) {
      EXPECT_EQ(Get("/race/inner"), "moved");
      EXPECT_FALSE(Exists("/src/inner"));
    } else {
      EXPECT_EQ(Get("/src/inner"), "moved");
      EXPECT_FALSE(Exists("/race")) << "a copy under the new name";
    }
    fs::remove_all(Host("/src"));
    fs::remove_all(Host("/race"));
  }
}

// A new name that differs from the old only in case respells the entry, never over that exact
// spelling made meanwhile by a program outside the layer: the move fails with
// ERROR_ALREADY_EXISTS. Also where the file system lacks RENAME_NOREPLACE, or hard links too.
TEST_F(FileRaceTest, ARespellingNeverReplacesThatSpellingMadeMeanwhile) {
  for (const Lacks lacks : {Lacks::Nothing, Lacks::NoReplace, Lacks::NoReplaceNorLinks}) {
    SCOPED_TRACE(int(lacks));
    Put("/Name", "moved");
    const std::string made = Host("/NAME");
    const Met met = Race(
        Call::Rename, "NAME",
        [] { return !MoveFileExW(L"\\Name", L"\\NAME", 0) && GetLastError() == ERROR_ALREADY_EXISTS; },
        [&] {
          const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          const bool ok = fd >= 0 && write(fd, "made", 4) == 4;
          if (fd >= 0) close(fd);
          return ok;
        },
        lacks);
    EXPECT_EQ(met.first, kDone);
    EXPECT_EQ(met.second, kDone);
    EXPECT_EQ(Get("/NAME"), "made") << "the other program's file was replaced";
    EXPECT_EQ(Get("/Name"), "moved");
    fs::remove(Host("/Name"));
    fs::remove(made);
  }
}

// The same between two real file systems: the new name is on a small tmpfs mounted inside the
// device root, in a user and mount namespace of a process run for it (skipped where the system
// allows no such namespace).
TEST_F(FileRaceTest, AMoveToAnotherFileSystemNeverReplacesNorRemovesWhatAnotherProgramPutsThere) {
  if (!getenv("FILE_RACE_TMPFS")) {
    std::string whyNot;
    if (!testsupport::RanInUserMountNamespace("FILE_RACE_TMPFS", whyNot)) GTEST_SKIP() << whyNot;
    return;
  }
  Dir("/other");
  if (mount("tmpfs", Host("/other").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs in this namespace: " << strerror(errno);
  struct stat root, other;
  ASSERT_EQ(stat(Root().c_str(), &root), 0);
  ASSERT_EQ(stat(Host("/other").c_str(), &other), 0);
  ASSERT_NE(root.st_dev, other.st_dev);
  for (MoveRace c : kBetweenFileSystems) {
    c.lacks = Lacks::Nothing;
    RunMoveRace(c, "/other");
  }
  umount(Host("/other").c_str());
}

// A folder moved to another file system that fills midway (a tmpfs of 1 MB, mounted as above)
// fails with ERROR_DISK_FULL and leaves no half folder there; the original stays whole.
TEST_F(FileRaceTest, AFolderMoveThatFillsTheOtherFileSystemLeavesNoHalfFolder) {
  if (!getenv("FILE_RACE_FULL_TMPFS")) {
    std::string whyNot;
    if (!testsupport::RanInUserMountNamespace("FILE_RACE_FULL_TMPFS", whyNot)) GTEST_SKIP() << whyNot;
    return;
  }
  Dir("/other");
  if (mount("tmpfs", Host("/other").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs in this namespace: " << strerror(errno);
  const std::string big(2 << 20, 'b');
  Dir("/src");
  Put("/src/inner", "moved");
  Put("/src/big", big);
  EXPECT_FALSE(MoveFileW(L"\\src", L"\\other\\race"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  EXPECT_FALSE(Exists("/other/race")) << "a half folder under the new name";
  EXPECT_EQ(Get("/src/inner"), "moved");
  EXPECT_TRUE(Get("/src/big") == big);
  umount(Host("/other").c_str());
}

// A folder replaced by a link out of the root after the layer looked the path up (or opened
// the folder) is not followed: nothing outside is read, not even its status, and nothing is made
// or removed there.
TEST_F(FileRaceTest, NoFolderReplacedByALinkIsFollowed) {
  testsupport::TempDir outside("file-race-outside");
  ASSERT_FALSE(outside.path().empty());
  const std::string out = outside.path();
  ASSERT_TRUE(testsupport::WriteHostFile(out + "/secret.txt", "outside"));  // 7 bytes; "inside" has 6
  ASSERT_TRUE(testsupport::WriteHostFile(out + "/ONLY.TXT", "only"));
  ASSERT_EQ(mkdir((out + "/empty").c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::function<bool()> act;  // true when it read or made something there, or told what is there
    // Where the folder is swapped: by default once the lookup has read it for the name spelt in
    // another case.
    Call call = Call::ReadFolder;
    const char* at = "d";
    Lacks lacks = Lacks::Nothing;
    const char* linkTo = "";  // what the link leads to, in the outside folder
  } cases[] = {
      {"CreateFileW OPEN_EXISTING, read",
       [] {
         HANDLE h = CreateFileW(L"\\D\\SECRET.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         char buf[16] = {};
         DWORD got = 0;
         ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
         CloseHandle(h);
         return std::string(buf) == "outside";
       }},
      {"_wfopen r",
       [] {
         FILE* f = _wfopen(L"\\D\\SECRET.TXT", L"r");
         if (!f) return false;
         char buf[16] = {};
         const size_t got = fread(buf, 1, sizeof buf - 1, f);
         fclose(f);
         return got > 0 && std::string(buf) == "outside";
       }},
      {"CreateFileW CREATE_NEW", [] { return Create(L"\\D\\NEW.TXT"); }},
      {"CreateFileW CREATE_ALWAYS", [] { return Create(L"\\D\\NEW.TXT", CREATE_ALWAYS); }},
      {"_wfopen w",
       [] {
         FILE* f = _wfopen(L"\\D\\NEW.TXT", L"w");
         if (f) fclose(f);
         return f != nullptr;
       }},
      {"CreateDirectoryW", [] { return CreateDirectoryW(L"\\D\\NEW.TXT", nullptr) != FALSE; }},
      {"DeleteFileW", [] { return DeleteFileW(L"\\D\\SECRET.TXT") != FALSE; }},
      {"MoveFileW out of it", [] { return MoveFileW(L"\\D\\SECRET.TXT", L"\\moved.txt") != FALSE; }},
      {"MoveFileW into it", [] { return MoveFileW(L"\\in.txt", L"\\D\\NEW.TXT") != FALSE; }},
      {"SetFileAttributesW", [] { return SetFileAttributesW(L"\\D\\SECRET.TXT", FILE_ATTRIBUTE_READONLY) != FALSE; }},
      {"RemoveDirectoryW", [] { return RemoveDirectoryW(L"\\D\\EMPTY") != FALSE; }},
      {"GetFileAttributesExW",
       [] {
         WIN32_FILE_ATTRIBUTE_DATA d;
         return GetFileAttributesExW(L"\\D\\SECRET.TXT", GetFileExInfoStandard, &d) && d.nFileSizeLow == 7;
       }},
      {"GetFileAttributesW of a name only the outside folder has",
       [] { return GetFileAttributesW(L"\\D\\ONLY.TXT") != INVALID_FILE_ATTRIBUTES; }},
      // "inonly.txt" is in the folder only: not found is news of the outside.
      {"CopyFileW, whether the source is there",
       [] {
         return !CopyFileW(L"\\D\\INONLY.TXT", L"\\copied", FALSE) && GetLastError() == ERROR_FILE_NOT_FOUND;
       }},
      {"GetDiskFreeSpaceExW, whether the folder is there",
       [] {
         ULARGE_INTEGER total;
         return !GetDiskFreeSpaceExW(L"\\D\\INONLY.TXT", nullptr, &total, nullptr) &&
                GetLastError() == ERROR_PATH_NOT_FOUND;
       }},
      // The folder was opened before the swap; a missing name is a missing file there, whatever
      // the link leads to (here a file, so by path the folder would be missing).
      {"CreateFileW of a name the folder lacks, the error",
       [] {
         HANDLE h = CreateFileW(L"\\d\\none.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND;
       },
       Call::Status, "none.txt", Lacks::Nothing, "/secret.txt"},
      // The listing has read the folder it opened; the swap comes as it asks for an entry's status.
      {"FindFirstFileW, an entry's size",
       [] {
         WIN32_FIND_DATAW fd;
         HANDLE h = FindFirstFileW(L"\\D\\*", &fd);
         if (h == INVALID_HANDLE_VALUE) return false;
         bool outsideSize = false;
         do outsideSize = outsideSize || fd.nFileSizeLow == 7;
         while (FindNextFileW(h, &fd));
         FindClose(h);
         return outsideSize;
       },
       Call::Status, "secret.txt"},
      {"delete-on-close",
       [&] {
         HANDLE h = CreateFileW(L"\\D\\SECRET.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return !fs::exists(out + "/secret.txt");
       },
       Call::Unlink, "secret.txt"},
      // The rename finds another file system: the move copies, then removes the original.
      {"MoveFileW of a folder out of it, between file systems",
       [&] { return MoveFileW(L"\\D\\EMPTY", L"\\moved") && !fs::exists(out + "/empty"); }, Call::Rename, "moved",
       Lacks::SameFileSystem},
      {"MoveFileW of a folder into it, between file systems",
       [&] { return MoveFileW(L"\\indir", L"\\D\\NEWDIR") && fs::exists(out + "/NEWDIR"); }, Call::Rename,
       "NEWDIR", Lacks::SameFileSystem},
      {"MoveFileW of a file into it, between file systems",
       [&] { return MoveFileW(L"\\in.txt", L"\\D\\NEW.TXT") && fs::exists(out + "/NEW.TXT"); }, Call::Rename,
       "NEW.TXT", Lacks::SameFileSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir("/d");
    Put("/d/secret.txt", "inside");
    Put("/d/inonly.txt", "in");
    Put("/in.txt", "in");
    Dir("/indir");
    Dir("/d/empty");
    ASSERT_EQ(symlink((out + c.linkTo).c_str(), Host("/swap").c_str()), 0);
    const std::string folder = Host("/d"), swap = Host("/swap");
    const Met met = Race(
        c.call, c.at, c.act,
        [&] { return syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0; },
        c.lacks);
    EXPECT_EQ(met.second, kDone);
    EXPECT_NE(met.first, kDone) << "followed the link";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside.path())) {
      const std::string name = e.path().filename().string();
      left.push_back(name);
      if (name != "secret.txt" && name != "empty" && name != "ONLY.TXT") fs::remove_all(e.path());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ONLY.TXT", "empty", "secret.txt"})) << "changed outside the root";
    EXPECT_EQ(testsupport::ReadHostFile(outside.path() + "/secret.txt"), "outside");
    struct stat st;
    EXPECT_TRUE(stat((outside.path() + "/secret.txt").c_str(), &st) == 0 && (st.st_mode & 0200)) << "made read-only";
    chmod((outside.path() + "/secret.txt").c_str(), 0644);
    mkdir((outside.path() + "/empty").c_str(), 0777);
    fs::remove_all(folder);  // the link, where the folder was swapped for it
    fs::remove_all(folder);
    fs::remove_all(swap);
    fs::remove(Host("/moved.txt"));
    fs::remove_all(Host("/moved"));
    fs::remove_all(Host("/indir"));
    fs::remove(Host("/copied"));
  }
}

// The platform's own state is no entry of a folder that turns out to be the root: a folder
// swapped for a link to the root after the mapping is checked by what it is when opened, not by how
// the path spells it. Nothing of the state is moved, changed or told, and no other spelling of its
// name is made or removed beside it.
TEST_F(FileRaceTest, TheStateIsNoEntryOfAFolderSwappedForTheRoot) {
  struct Case {
    const char* what;
    std::function<bool()> act;  // true when it reached the state or a name of it
    bool planted = false;       // the host holds a file "/.Platform" (no Windows path reaches)
  } cases[] = {
      {"MoveFileExW of it", [] { return MoveFileExW(L"\\x\\.platform", L"\\stolen", 0) != FALSE; }},
      {"MoveFileExW onto a name of it", [] { return MoveFileExW(L"\\in.txt", L"\\x\\.Platform", 0) != FALSE; }},
      {"_wfopen w",
       [] {
         FILE* f = _wfopen(L"\\x\\.Platform", L"w");
         if (f) fclose(f);
         return f != nullptr;
       }},
      // The folder is a link to "x" when mapped, so the mapping leaves its opening to the file's.
      {"CreateFileW CREATE_NEW", [] { return Create(L"\\lnk\\.Platform"); }},
      {"CreateDirectoryW", [] { return CreateDirectoryW(L"\\x\\.Platform", nullptr) != FALSE; }},
      {"RemoveDirectoryW, told it is not empty",
       [] { return RemoveDirectoryW(L"\\x\\.platform") || GetLastError() != ERROR_ACCESS_DENIED; }},
      {"SetFileAttributesW", [] { return SetFileAttributesW(L"\\x\\.platform", FILE_ATTRIBUTE_HIDDEN) != FALSE; }},
      {"DeleteFileW", [] { return DeleteFileW(L"\\x\\.Platform") != FALSE; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = plat::PlatformStateDir("files");
    ASSERT_TRUE(testsupport::WriteHostFile(state + "/kept", "state"));
    Dir("/x");
    Put("/in.txt", "in");
    if (c.planted) Put("/.Platform", "planted");
    ASSERT_EQ(symlink("x", Host("/lnk").c_str()), 0);
    ASSERT_EQ(symlink(Root().c_str(), Host("/swap").c_str()), 0);
    const std::string folder = Host("/x"), swap = Host("/swap");
    // Swapped once the mapping has read the folder for the name.
    const Met met = Race(Call::ReadFolder, "x", c.act, [&] {
      return syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
    });
    EXPECT_EQ(met.second, kDone);
    EXPECT_NE(met.first, kDone) << "reached the state";
    EXPECT_EQ(testsupport::ReadHostFile(state + "/kept"), "state");
    EXPECT_FALSE(Exists("/stolen"));
    EXPECT_EQ(getxattr(Host("/.platform").c_str(), "user.win.attributes", nullptr, 0), -1) << "attributes set";
    removexattr(Host("/.platform").c_str(), "user.win.attributes");
    std::vector<std::string> spellings = Spellings(Root(), L".platform");
    std::sort(spellings.begin(), spellings.end());
    EXPECT_EQ(spellings, c.planted ? (std::vector<std::string>{".Platform", ".platform"})
                                   : (std::vector<std::string>{".platform"}));
    if (c.planted) EXPECT_EQ(Get("/.Platform"), "planted");
    for (const char* name : {"/x", "/swap", "/lnk", "/stolen", "/in.txt", "/.Platform"}) fs::remove_all(Host(name));
  }
}

}  // namespace
