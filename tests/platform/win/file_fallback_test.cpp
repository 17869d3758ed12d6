// The file layer where the kernel, or a container's filter, refuses the calls it prefers: openat2
// (older kernels, ENOSYS; some runtimes' default profiles, EPERM) and renameat2's RENAME_NOREPLACE.
// Each case runs in a child that refuses the call, as such a machine does.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "refused_calls.h"
#include "test_support.h"
#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace {

using testsupport::RunInChild;

class FileFallbackTest : public testsupport::DeviceRootFixture {
 protected:
  FileFallbackTest() : DeviceRootFixture("file-fallback") {}
  void Put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(testsupport::WriteHostFile(Host(rel), content)) << rel;
  }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0777), 0) << rel; }
};

struct Step {
  const char* what;
  std::function<bool()> done;
};

// Runs `steps` in order in a child that refuses openat2 with `error` (0: refuses nothing); the
// number of the first step that fails (from 1), 0 when all pass, 100 without a filter.
int StepsWithoutOpenat2(int error, const std::vector<Step>& steps) {
  return RunInChild([&] {
    if (error && !testsupport::RefuseCalls({{SYS_openat2, error}})) return 100;
    for (size_t i = 0; i < steps.size(); ++i)
      if (!steps[i].done()) return int(i + 1);
    return 0;
  });
}

const char* Name(int error) { return error == ENOSYS ? "ENOSYS" : error == EPERM ? "EPERM" : "openat2 there"; }

bool Write(const wchar_t* path, DWORD creation, const std::string& bytes) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) && done == bytes.size();
  return CloseHandle(h) && ok;
}

std::string Read(const wchar_t* path) {
  FILE* f = _wfopen(path, L"rb");
  if (!f) return "(not opened)";
  char buf[64];
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return std::string(buf, n);
}

std::vector<std::wstring> List(const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(fd.cFileName);
  while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

// Every call of the layer works there, a link inside the root included, and the folder paths of
// three and more names (opened in one openat2 call elsewhere) with it.
TEST_F(FileFallbackTest, EveryCallWorksWhereOpenat2IsRefused) {
  Dir("/target");
  ASSERT_EQ(symlink(Host("/target").c_str(), Host("/in").c_str()), 0);
  const std::vector<Step> steps = {
      {"CreateDirectoryW", [] { return CreateDirectoryW(L"\\a", nullptr) && CreateDirectoryW(L"\\a\\b", nullptr); }},
      {"CreateFileW CREATE_NEW", [] { return Write(L"\\a\\b\\f.txt", CREATE_NEW, "data"); }},
      {"_wfopen r, another case", [] { return Read(L"\\A\\B\\F.TXT") == "data"; }},
      {"GetFileAttributesExW",
       [] {
         WIN32_FILE_ATTRIBUTE_DATA d;
         return GetFileAttributesExW(L"\\a\\b\\f.txt", GetFileExInfoStandard, &d) && d.nFileSizeLow == 4;
       }},
      {"SetFileAttributesW", [] { return SetFileAttributesW(L"\\a\\b\\f.txt", FILE_ATTRIBUTE_NORMAL) != FALSE; }},
      {"FindFirstFileW", [] { return List(L"\\a\\b\\*") == std::vector<std::wstring>{L"f.txt"}; }},
      {"MoveFileW", [] { return MoveFileW(L"\\a\\b\\f.txt", L"\\a\\g.txt") != FALSE; }},
      {"CopyFileW", [] { return CopyFileW(L"\\a\\g.txt", L"\\a\\b\\h.txt", TRUE) && Read(L"\\a\\b\\h.txt") == "data"; }},
      {"DeleteFileW", [] { return DeleteFileW(L"\\a\\g.txt") && GetFileAttributesW(L"\\a\\g.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"CreateFileW through a link inside the root", [] { return Write(L"\\in\\new.txt", CREATE_NEW, "linked"); }},
      {"CreateFileW OPEN_EXISTING through a link inside the root, 3 names",
       [] {
         return CreateDirectoryW(L"\\target\\c", nullptr) && Write(L"\\target\\c\\d.txt", CREATE_NEW, "deep") &&
                Read(L"\\in\\c\\d.txt") == "deep";
       }},
      {"RemoveDirectoryW", [] { return DeleteFileW(L"\\a\\b\\h.txt") && RemoveDirectoryW(L"\\a\\b"); }},
  };
  for (int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(Name(error));
    const int failed = StepsWithoutOpenat2(error, steps);
    ASSERT_NE(failed, 100) << "no seccomp filter";
    EXPECT_EQ(failed, 0) << "failed at: " << (failed > 0 && failed <= int(steps.size()) ? steps[failed - 1].what : "?");
    EXPECT_EQ(testsupport::ReadHostFile(Host("/target/new.txt")), "linked");
    for (const char* made : {"/target/new.txt", "/target/c/d.txt"}) unlink(Host(made).c_str());
    rmdir(Host("/target/c").c_str());
    rmdir(Host("/a").c_str());
  }
}

// Walked one name at a time, a path still follows no link out of the root, whether the link is
// a folder on the way or the last one, and no ".." climbs above it.
TEST_F(FileFallbackTest, NoLinkIsFollowedNorTheRootLeftWhereOpenat2IsRefused) {
  testsupport::TempDir outside("file-fallback-outside");
  ASSERT_FALSE(outside.path().empty());
  ASSERT_EQ(mkdir((outside.path() + "/sub").c_str(), 0777), 0);
  Dir("/a");
  ASSERT_EQ(symlink(outside.path().c_str(), Host("/out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), Host("/a/out").c_str()), 0);
  const std::string root = Root();
  auto refused = [](const wchar_t* path) {
    return [path] {
      const bool made = Write(path, CREATE_ALWAYS, "x");
      return !made && GetLastError() == ERROR_ACCESS_DENIED;
    };
  };
  const std::vector<Step> steps = {
      {"a link as a folder on the way", refused(L"\\out\\sub\\x.txt")},
      {"a link as the last folder", refused(L"\\a\\out\\x.txt")},
      {"a link on the way, deeper", refused(L"\\a\\out\\sub\\x.txt")},
      {"\"..\" in a Windows path", refused(L"\\a\\..\\..\\x.txt")},
      {"\"..\" in a host path",
       [root] {
         const int fd = plat::OpenMappedDir(root + "/a/../..");
         if (fd >= 0) close(fd);
         return fd < 0 && GetLastError() == ERROR_ACCESS_DENIED;
       }},
  };
  for (int error : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(Name(error));
    const int failed = StepsWithoutOpenat2(error, steps);
    ASSERT_NE(failed, 100) << "no seccomp filter";
    EXPECT_EQ(failed, 0) << "failed at: " << (failed > 0 && failed <= int(steps.size()) ? steps[failed - 1].what : "?");
    const auto found = testsupport::RunCommand("find " + testsupport::ShellQuote(outside.path()) + " -type f");
    EXPECT_EQ(found.out, "") << "made outside the root";
  }
}

// A move to a free name never replaces, also where renameat2 refuses RENAME_NOREPLACE: a file
// system without the flag (EINVAL), a kernel without the call (ENOSYS), a filter (EPERM); and where
// the file system has no hard links either (a file is then copied and the original removed).
TEST_F(FileFallbackTest, AMoveToAFreeNameWorksWhereNoReplaceIsRefused) {
  struct Case {
    const char* what;
    int error;       // renameat2 with RENAME_NOREPLACE fails so
    bool noLinks;    // link fails with EPERM too
  } cases[] = {
      {"EINVAL", EINVAL, false},
      {"ENOSYS", ENOSYS, false},
      {"EPERM", EPERM, false},
      {"EINVAL, no hard links", EINVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put("/file", "moved");
    Put("/taken", "kept");
    Dir("/folder");
    Put("/folder/inner", "inside");
    const int failed = RunInChild([&c] {
      if (!(c.noLinks ? testsupport::RefuseCalls({{SYS_renameat2, c.error, 4, RENAME_NOREPLACE}, {SYS_linkat, EPERM}})
                      : testsupport::RefuseCalls({{SYS_renameat2, c.error, 4, RENAME_NOREPLACE}})))
        return 100;
      if (!MoveFileW(L"\\file", L"\\moved")) return 1;
      if (!MoveFileW(L"\\folder", L"\\movedfolder")) return 2;
      if (MoveFileW(L"\\moved", L"\\taken") || GetLastError() != ERROR_ALREADY_EXISTS) return 3;
      // Not between file systems, so no copy needs allowing.
      if (!MoveFileExW(L"\\moved", L"\\again", 0)) return 4;
      // Respelt, also through the way that never replaces.
      if (!MoveFileExW(L"\\again", L"\\AGAIN", 0)) return 5;
      return 0;
    });
    ASSERT_NE(failed, 100) << "no seccomp filter";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(testsupport::ReadHostFile(Host("/AGAIN")), "moved");
    EXPECT_EQ(testsupport::ReadHostFile(Host("/taken")), "kept");
    EXPECT_EQ(testsupport::ReadHostFile(Host("/movedfolder/inner")), "inside");
    for (const char* name : {"/file", "/moved", "/again", "/folder"})
      EXPECT_FALSE(testsupport::HostPathExists(Host(name))) << name;
    for (const char* name : {"/file", "/moved", "/again", "/AGAIN", "/taken", "/folder", "/movedfolder"})
      std::filesystem::remove_all(Host(name));
  }
}

}  // namespace

// A move that may replace renames where the file system has neither RENAME_NOREPLACE nor hard
// links: the file keeps its identity under the new name, no copy is made.
TEST_F(FileFallbackTest, AReplacingMoveRenamesWhereNeitherNoReplaceNorLinksExist) {
  Put("/file", "moved");
  struct stat before;
  ASSERT_EQ(stat(Host("/file").c_str(), &before), 0);
  const int failed = RunInChild([] {
    if (!testsupport::RefuseCalls({{SYS_renameat2, EINVAL, 4, RENAME_NOREPLACE}, {SYS_linkat, EPERM}})) return 100;
    return MoveFileExW(L"\\file", L"\\moved", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
  });
  ASSERT_NE(failed, 100) << "no seccomp filter";
  EXPECT_EQ(failed, 0);
  struct stat after;
  ASSERT_EQ(stat(Host("/moved").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "copied, not renamed";
  EXPECT_EQ(testsupport::ReadHostFile(Host("/moved")), "moved");
  EXPECT_FALSE(testsupport::HostPathExists(Host("/file")));
}
