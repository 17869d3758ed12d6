// Files and devices behind handles, attributes, and the operations on names (delete, move, copy).
#include "win/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "win/clock.h"
#include "win/error.h"
#include "win/path.h"
#include "win/text.h"

namespace plat {
namespace {

// ---- sharing -------------------------------------------------------------------------------

// Lock bytes far beyond any data a file will hold. Every handle with read or write access holds
// shared locks on the bytes that describe it; an open that would conflict finds another owner's
// lock on a byte it tests.
constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
enum LockByte { kOpenRead = 0, kOpenWrite = 1, kDenyRead = 2, kDenyWrite = 3, kDenyDelete = 4 };

using LockSet = unsigned;  // bit (1 << LockByte) for each byte
constexpr LockSet Bit(LockByte b) { return LockSet(1) << b; }

// Calls `f(start, length)` for each run of neighbouring bytes of `set`, so that the bytes of one
// handle take one lock call, and one test, where they are neighbours.
template <typename F>
bool AnyRun(LockSet set, F f) {
  for (int b = 0; b <= kDenyDelete;) {
    if (!(set & (1u << b))) {
      ++b;
      continue;
    }
    int end = b;
    while (end + 1 <= kDenyDelete && (set & (1u << (end + 1)))) ++end;
    if (f(kLockBase + b, off_t(end - b + 1))) return true;
    b = end + 1;
  }
  return false;
}

// A lock request of `type` over `len` bytes from `start` (0: to the end of the file).
struct flock ByteRange(short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

void LockShared(int fd, LockSet set) {
  AnyRun(set, [fd](off_t start, off_t len) {
    struct flock fl = ByteRange(F_RDLCK, start, len);
    fcntl(fd, F_OFD_SETLK, &fl);
    return false;
  });
}

// True when a handle other than the one behind `fd` holds a byte of `set`.
bool HeldByOther(int fd, LockSet set) {
  return AnyRun(set, [fd](off_t start, off_t len) {
    struct flock fl = ByteRange(F_WRLCK, start, len);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
  });
}

std::string GatePath() {
  // Never destroyed: threads may still open files while the process exits.
  static std::mutex* m = new std::mutex;
  static std::string* root = new std::string;
  static std::string* path = new std::string;
  std::string r = DeviceRoot();
  std::lock_guard<std::mutex> lk(*m);
  if (r != *root) {
    *root = r;
    *path = PlatformStateDir("files") + "/share.lock";
  }
  return *path;
}

thread_local int t_gateDepth = 0;

// The in-process half of the gate. A fork waits for it to be free, so that a child never starts
// with it held by a thread that does not exist there.
std::mutex& GateMutex() {
  static std::mutex* m = [] {
    auto* mu = new std::mutex;
    pthread_atfork([] { GateMutex().lock(); }, [] { GateMutex().unlock(); }, [] { GateMutex().unlock(); });
    return mu;
  }();
  return *m;
}

// Serialises the check-then-lock of opens, and the check-then-act of deletes and renames, across
// every thread and process of the device root. Re-entrant within a thread. Across processes it is
// a classic record lock: a forked child does not inherit it, so it cannot outlive the holder.
class Gate {
 public:
  Gate() {
    if (t_gateDepth++ > 0) return;
    GateMutex().lock();
    // The gate file stays open between turns (creations take the gate, and extraction makes
    // thousands of files): it is opened again only for another root, or when it was removed.
    static int& fd = *new int(-1);
    static std::string& path = *new std::string;
    std::string want = GatePath();
    for (int tries = 0; tries < 3; ++tries) {
      if (fd < 0 || want != path) {
        if (fd >= 0) close(fd);
        fd = open(want.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        path = want;
      }
      if (fd < 0) break;
      struct flock fl = ByteRange(F_WRLCK, 0, 0);
      while (fcntl(fd, F_SETLKW, &fl) != 0 && errno == EINTR) {
      }
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
        fd_ = fd;
        break;
      }
      close(fd);  // releases the lock on a file no one else will find
      fd = -1;
    }
  }
  ~Gate() {
    if (--t_gateDepth > 0) return;
    if (fd_ >= 0) {
      struct flock fl = ByteRange(F_UNLCK, 0, 0);
      fcntl(fd_, F_SETLK, &fl);
    }
    GateMutex().unlock();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  int fd_ = -1;
};

// A handle somewhere keeps the entry `name` of an open folder open without FILE_SHARE_DELETE.
bool DeniesDelete(int folder, const std::string& name) {
  int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  bool r = HeldByOther(fd, Bit(kDenyDelete));
  close(fd);
  return r;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// ---- paths and names -----------------------------------------------------------------------

// The entry `name` of the open folder `folder` is still the one `was` describes.
bool StillSame(int folder, const std::string& name, const struct stat& was) {
  struct stat now;
  return fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == was.st_dev &&
         now.st_ino == was.st_ino;
}

// What RenameNoReplace gives when only a copy moves the entry without replacing.
constexpr int kRenameNeedsCopy = 1;

// renameat() that never replaces an entry (EEXIST instead); 0, -1 with errno, or kRenameNeedsCopy.
// File systems without the flag answer EINVAL, as does a folder moved into itself; kernels without
// renameat2 ENOSYS, and filters that refuse it EPERM. There a file (or link) is linked under the
// new name, which link(2) never replaces, then unlinked under the old one; where the file system
// has no hard links, the caller copies it to the new name made exclusively and removes it. EPERM
// from the link after EPERM from the rename is the file's own refusal (immutable, append-only,
// another user's in a sticky folder), not a missing feature. The original is unlinked only while
// its name still leads to the file linked: a file another program saved under that name meanwhile
// stays, and the move is done, its data standing under the new name. An original that cannot be
// unlinked fails the move, its new link removed while that name still leads to it. A folder cannot
// be linked: the new name is first taken by an empty folder made exclusively, which the rename then
// replaces. A rename puts a folder in the place of no file and no folder that holds anything, so at
// most an empty folder that another program swaps in at that instant is replaced, never data; a
// failed rename removes the folder made only while it is still that folder. A folder moved into
// itself still fails with EINVAL.
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int refused = errno;
  if (refused != EINVAL && refused != ENOSYS && refused != EPERM) return -1;
  struct stat st;
  if (fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
      if (errno == EPERM && refused == EPERM) return -1;
      return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK ? kRenameNeedsCopy : -1;
    }
    if (!StillSame(fromDir, from, st) || unlinkat(fromDir, from.c_str(), 0) == 0 || errno == ENOENT) return 0;
    const int e = errno;
    if (StillSame(toDir, to, st)) unlinkat(toDir, to.c_str(), 0);
    errno = e;
    return -1;
  }
  if (mkdirat(toDir, to.c_str(), 0700) != 0) return -1;
  struct stat made;
  const bool known = fstatat(toDir, to.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
  if (renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
  const int e = errno;
  if (known && StillSame(toDir, to, made)) unlinkat(toDir, to.c_str(), AT_REMOVEDIR);
  errno = e;
  return -1;
}

// What Windows says for a name missing from the open folder `folder`: the file (2), or its folder
// (3) where that was removed meanwhile. Asked of the descriptor, never of the folder's path.
DWORD MissingError(int folder) {
  struct stat st;
  return fstat(folder, &st) == 0 && st.st_nlink > 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrnoFor(int err, int folder) {
  if (err == ENOENT) return MissingError(folder);
  return ErrnoToWin32(err);
}

// The entry a mapped host path names, opened O_PATH in its folder opened by descriptor; a link is
// followed once, as the mapping resolved it. -1 with the last error set.
int OpenMappedEntry(const std::string& host) {
  std::string name;
  Fd folder;
  if (host == DeviceRoot()) {
    if ((folder.fd = open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
      SetLastError(ErrnoToWin32(errno));
      return -1;
    }
  } else if ((folder.fd = OpenMappedParent(host, name)) < 0) {
    return -1;
  }
  struct stat st;
  if (!name.empty() && fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    Fd target(OpenMappedParent(host, name, true));
    if (target.fd < 0) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(MissingError(folder.fd));
      return -1;
    }
    std::swap(folder.fd, target.fd);
  }
  const int fd = name.empty() ? dup(folder.fd) : openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) SetLastError(ErrnoFor(errno, folder.fd));
  return fd;
}

// The open folder of the entry a mapped host path names, and the entry's name: `given` where the
// caller has it open, else opened here and kept by `own`. -1 with the last error set.
int FolderOf(const std::string& host, int given, std::string& name, Fd& own) {
  if (given >= 0) {
    name = host.substr(host.rfind('/') + 1);
    return given;
  }
  return own.fd = OpenMappedParent(host, name);
}

// Checks a Windows path for characters no Windows name may hold (wildcards included) and for
// the MAX_PATH limit, then maps it. Returns 0 or the Windows error. `missing` (when given): the
// mapping found no entry of that name. `creating`: the caller means to make that entry.
// `folderFd`: see MapPath.
DWORD MapChecked(const wchar_t* winPath, std::string& host, bool* missing = nullptr, bool creating = false,
                 int* folderFd = nullptr) {
  if (!winPath) return ERROR_INVALID_PARAMETER;
  std::wstring p(winPath);
  if (p.empty()) return ERROR_PATH_NOT_FOUND;
  if (p.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  size_t start = (p.size() >= 2 && p[1] == L':' && iswalpha(wint_t(p[0]))) ? 2 : 0;
  for (size_t i = start; i < p.size(); ++i) {
    wchar_t c = p[i];
    if (c < 0x20 || c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|')
      return ERROR_INVALID_NAME;
  }
  bool found = false;
  if (!MapPath(p, host, found, creating, folderFd)) return GetLastError();
  if (missing) *missing = !found;
  return 0;
}

std::string LastComponentUtf8(const wchar_t* winPath) {
  std::wstring p(winPath);
  while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  size_t k = p.find_last_of(L"\\/");
  return WideToUtf8(k == std::wstring::npos ? p : p.substr(k + 1));
}

// ---- attributes and times ------------------------------------------------------------------

const char kAttrXattr[] = "user.win.attributes";
constexpr DWORD kStoredFileBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;
constexpr DWORD kStoredDirBits = kStoredFileBits | FILE_ATTRIBUTE_READONLY;

long ParseStored(const char* buf, ssize_t n) {
  if (n <= 0 || n >= 32) return -1;
  char tmp[32];
  std::memcpy(tmp, buf, size_t(n));
  tmp[n] = '\0';
  char* end = nullptr;
  unsigned long v = std::strtoul(tmp, &end, 16);
  return end && *end == '\0' ? long(v & 0xFFFFFFFFu) : -1;
}

// The bits kept in the extended attribute; -1 when none are kept.
long StoredAttrs(const std::string& host) {
  char buf[32];
  return ParseStored(buf, getxattr(host.c_str(), kAttrXattr, buf, sizeof buf));
}
long StoredAttrsFd(int fd) {
  char buf[32];
  return ParseStored(buf, fgetxattr(fd, kAttrXattr, buf, sizeof buf));
}
std::string StoredText(DWORD bits) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", unsigned(bits));
  return buf;
}
// Not every file system keeps extended attributes; there the bits are simply not kept.
void StoreAttrs(const std::string& host, DWORD bits) {
  std::string t = StoredText(bits);
  (void)setxattr(host.c_str(), kAttrXattr, t.data(), t.size(), 0);
}
void StoreAttrsFd(int fd, DWORD bits) {
  std::string t = StoredText(bits);
  (void)fsetxattr(fd, kAttrXattr, t.data(), t.size(), 0);
}

DWORD ComposeAttrs(mode_t mode, long stored) {
  DWORD a = 0;
  if (S_ISDIR(mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (stored >= 0) a |= DWORD(stored) & kStoredDirBits;
    return a;
  }
  if ((mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  a |= stored >= 0 ? (DWORD(stored) & kStoredFileBits) : FILE_ATTRIBUTE_ARCHIVE;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

void SetFileTimeValue(FILETIME* ft, int64_t sec, uint32_t nsec) {
  int64_t v = sec * 10000000LL + nsec / 100 + kEpochDiff100ns;
  if (v < 0) v = 0;
  ft->dwLowDateTime = DWORD(uint64_t(v) & 0xFFFFFFFFu);
  ft->dwHighDateTime = DWORD(uint64_t(v) >> 32);
}

struct timespec TimespecFrom(const FILETIME& ft) {
  int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochDiff100ns;
  int64_t sec = v / 10000000LL, rem = v % 10000000LL;
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  struct timespec ts;
  ts.tv_sec = time_t(sec);
  ts.tv_nsec = long(rem * 100);
  return ts;
}

void FillFromStatx(const struct statx& sx, DWORD attrs, WIN32_FILE_ATTRIBUTE_DATA* d) {
  d->dwFileAttributes = attrs;
  const struct statx_timestamp& birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  SetFileTimeValue(&d->ftCreationTime, birth.tv_sec, birth.tv_nsec);
  SetFileTimeValue(&d->ftLastAccessTime, sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  SetFileTimeValue(&d->ftLastWriteTime, sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size & 0xFFFFFFFFu);
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// ---- file objects --------------------------------------------------------------------------

class FileObject : public KObject {
 public:
  // `created`: the open made the file, which thereby carries ARCHIVE already.
  FileObject(int fd, bool rd, bool wr, std::string host, bool deleteOnClose, bool created)
      : fd_(fd), read_(rd), write_(wr), host_(std::move(host)), deleteOnClose_(deleteOnClose), archived_(created) {}
  ~FileObject() override {
    if (deleteOnClose_) {
      // Only while the name still leads to this handle's file: it may have been replaced, and the
      // gate keeps a move from replacing it between the look and the unlink. In its folder opened
      // by descriptor, as the name was made.
      Gate gate;
      const DWORD lastError = GetLastError();  // the close itself succeeds whatever this finds
      std::string name;
      const Fd folder(OpenMappedParent(host_, name));
      SetLastError(lastError);
      struct stat mine, named;
      if (folder.fd >= 0 && fstat(fd_, &mine) == 0 &&
          fstatat(folder.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
          named.st_ino == mine.st_ino)
        unlinkat(folder.fd, name.c_str(), 0);
    }
    close(fd_);
  }
  int fd() const { return fd_; }
  bool canRead() const { return read_; }
  bool canWrite() const { return write_; }
  // Windows sets ARCHIVE whenever a file changes; check the kept bits once per handle, at its first
  // change (a handle that made the file has made that change already).
  void Modified() {
    if (archived_.exchange(true)) return;
    long s = StoredAttrsFd(fd_);
    if (s >= 0 && !(DWORD(s) & FILE_ATTRIBUTE_ARCHIVE)) StoreAttrsFd(fd_, DWORD(s) | FILE_ATTRIBUTE_ARCHIVE);
  }

 private:
  int fd_;
  bool read_, write_;
  std::string host_;
  bool deleteOnClose_;
  std::atomic<bool> archived_;
};

struct OpenRequest {
  bool read = false;
  bool write = false;
  DWORD share = 0;
  DWORD creation = OPEN_EXISTING;
  DWORD attrs = 0;  // FILE_ATTRIBUTE_* for a file being created
  bool writeThrough = false;
};

struct Opened {
  int fd = -1;
  bool existed = false;
  // The file's status at the open; left zero for a file made unnamed, whose callers need none.
  struct stat st;
};

// The bytes an open must find free: others' denials of what it asks, others' opens of what it
// denies.
LockSet ConflictsOf(const OpenRequest& rq) {
  LockSet s = 0;
  if (rq.read) s |= Bit(kDenyRead);
  if (rq.write) s |= Bit(kDenyWrite);
  if (!(rq.share & FILE_SHARE_READ)) s |= Bit(kOpenRead);
  if (!(rq.share & FILE_SHARE_WRITE)) s |= Bit(kOpenWrite);
  return s;
}

// The bytes a handle holds while it is open.
LockSet HeldBy(const OpenRequest& rq) {
  LockSet s = 0;
  if (rq.read) s |= Bit(kOpenRead);
  if (rq.write) s |= Bit(kOpenWrite);
  if (!(rq.share & FILE_SHARE_READ)) s |= Bit(kDenyRead);
  if (!(rq.share & FILE_SHARE_WRITE)) s |= Bit(kDenyWrite);
  if (!(rq.share & FILE_SHARE_DELETE)) s |= Bit(kDenyDelete);
  return s;
}

// What a file made by CreateFileW carries from the start: the kept attributes asked for, and
// read-only by name (the handle keeps the access it asked for). `st`: the file's status when known.
void MarkNewFile(int fd, const OpenRequest& rq, struct stat* st) {
  const DWORD extra = rq.attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY);
  if (extra) StoreAttrsFd(fd, extra | FILE_ATTRIBUTE_ARCHIVE);
  if (rq.attrs & FILE_ATTRIBUTE_READONLY) {
    struct stat own;
    if (!st && fstat(fd, &own) == 0) st = &own;
    if (!st) return;
    fchmod(fd, st->st_mode & 07555);
    st->st_mode &= 07555;
  }
}

// Gives the unnamed file behind `fd` the name `name` in the open folder `folder`. The descriptor
// itself names the file where the kernel lets its opener do so; elsewhere its /proc entry does (a
// longer lookup), and the process remembers which way works.
bool LinkUnnamed(int fd, int folder, const std::string& name) {
  static std::atomic<bool> byDescriptor{true};
  if (byDescriptor.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
  }
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  byDescriptor.store(false, std::memory_order_relaxed);
  return true;
}

// Makes a file that is not there yet: it is made without a name (O_TMPFILE) in the open folder
// `folder`, takes its locks and attributes, and only then gets its name `name`, which the link
// takes only when no entry holds it. No other handle can reach the file before its locks are in
// place, so there is nothing to check. False when this cannot be done (the name was taken
// meanwhile, the file system has no unnamed files, no /proc): nothing was made, and the caller
// goes the checked way (kUnnamedNot). Writers only: an unnamed file is opened for writing. A
// folder that is gone fails the open as it would the checked way (kUnnamedNoFolder).
enum UnnamedResult { kUnnamedMade, kUnnamedNot, kUnnamedNoFolder };

UnnamedResult CreateUnnamedFirst(int folder, const std::string& name, const OpenRequest& rq, Opened& out) {
  if (!rq.write || rq.creation == OPEN_EXISTING || rq.creation == TRUNCATE_EXISTING) return kUnnamedNot;
  const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | (rq.writeThrough ? O_DSYNC : 0) | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ENOENT ? kUnnamedNoFolder : kUnnamedNot;
  Fd guard(fd);
  LockShared(fd, HeldBy(rq));
  MarkNewFile(fd, rq, nullptr);
  if (!LinkUnnamed(fd, folder, name)) return kUnnamedNot;
  out.fd = guard.release();
  out.existed = false;
  std::memset(&out.st, 0, sizeof out.st);
  return kUnnamedMade;
}

// Opens (or creates) a host file as CreateFileW would, sharing included. `missing`: the mapping
// found no entry of that name; `folder`: its folder, when the mapping left it open (else -1).
// The file is opened in its folder by descriptor and never through a link: a link inside the root
// is resolved once and its target opened the same way. A caller that may create holds the gate
// from its mapping on, so that no other name of the same letters appears meanwhile.
// Returns 0 or the Windows error.
DWORD OpenHost(const std::string& host, const OpenRequest& rq, Opened& out, bool missing = false, int folder = -1) {
  std::string name;
  Fd own;
  if ((folder = FolderOf(host, folder, name, own)) < 0) return GetLastError();
  if (missing) {
    switch (CreateUnnamedFirst(folder, name, rq, out)) {
      case kUnnamedMade: return 0;
      case kUnnamedNoFolder: return ERROR_PATH_NOT_FOUND;
      case kUnnamedNot: break;
    }
  }
  const bool creates = rq.creation != OPEN_EXISTING && rq.creation != TRUNCATE_EXISTING;
  Gate gate;
  Fd target;  // the folder of a link's target, once the link was followed
  int fd = -1;
  bool existed = false;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt > 8) return ERROR_ACCESS_DENIED;  // e.g. a dangling link holds the name
    struct stat st;
    existed = fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && rq.creation == CREATE_NEW) return ERROR_FILE_EXISTS;
    if (existed && S_ISLNK(st.st_mode)) {
      // Followed once, to where it leads now; a link found there was put in its way.
      if (target.fd >= 0) return ERROR_ACCESS_DENIED;
      target.fd = OpenMappedParent(host, name, true);
      if (target.fd < 0) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND ? (creates ? ERROR_ACCESS_DENIED : MissingError(folder)) : e;
      }
      folder = target.fd;
      continue;
    }
    if (existed && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    int flags = 0;
    switch (rq.creation) {
      case CREATE_NEW:
        if (existed) return ERROR_FILE_EXISTS;
        flags = O_CREAT | O_EXCL;
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        if (!existed) flags = O_CREAT | O_EXCL;
        break;
      default:
        if (!existed) return MissingError(folder);
        break;
    }
    // Windows refuses to change a read-only file even to its owner; the host would let root.
    bool changes = rq.write || rq.creation == CREATE_ALWAYS || rq.creation == TRUNCATE_EXISTING;
    if (existed && changes && (st.st_mode & 0222) == 0) return ERROR_ACCESS_DENIED;
    // Readable even for a writer: the shared locks need a readable descriptor.
    int acc = (rq.write ? O_RDWR : O_RDONLY) | (rq.writeThrough ? O_DSYNC : 0);
    const int common = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    fd = openat(folder, name.c_str(), acc | flags | common, 0666);
    if (fd < 0 && errno == EACCES && rq.write && !rq.read)
      fd = openat(folder, name.c_str(), (acc & ~O_ACCMODE) | O_WRONLY | flags | common, 0666);
    if (fd < 0) {
      int e = errno;
      if ((e == EEXIST && rq.creation != CREATE_NEW) || (e == ENOENT && existed) || e == ELOOP) continue;
      if (e == EEXIST) return ERROR_FILE_EXISTS;
      if (e == EISDIR) return ERROR_ACCESS_DENIED;
      return ErrnoFor(e, folder);
    }
  }
  Fd guard(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoToWin32(errno);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  // Clears O_NONBLOCK; the open set no other flag that F_SETFL changes.
  fcntl(fd, F_SETFL, 0);

  // Handles without read or write access neither conflict nor are conflicted with.
  if (rq.read || rq.write) {
    if (HeldByOther(fd, ConflictsOf(rq))) return ERROR_SHARING_VIOLATION;
    // A descriptor without read access cannot hold shared locks: such a handle (write-only
    // access to a file its owner may not read) takes no part in sharing.
    LockShared(fd, HeldBy(rq));
  }

  if (existed && (rq.creation == CREATE_ALWAYS || rq.creation == TRUNCATE_EXISTING)) {
    if (ftruncate(fd, 0) != 0) return ErrnoToWin32(errno);
    // Overwriting gives the file the attributes asked for.
    const DWORD extra = rq.attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY);
    if (rq.creation == CREATE_ALWAYS && (extra || StoredAttrsFd(fd) >= 0)) StoreAttrsFd(fd, extra | FILE_ATTRIBUTE_ARCHIVE);
    st.st_size = 0;
  }
  if (!existed) MarkNewFile(fd, rq, &st);
  out.fd = guard.release();
  out.existed = existed;
  out.st = st;
  return 0;
}

void DecodeAccess(DWORD access, bool& rd, bool& wr) {
  // Specific rights: FILE_READ_DATA 1, FILE_WRITE_DATA 2, FILE_APPEND_DATA 4.
  rd = (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | 0x1u)) != 0;
  wr = (access & (GENERIC_WRITE | GENERIC_ALL | 0x2u | 0x4u)) != 0;
}

// ---- devices -------------------------------------------------------------------------------

struct DeviceRoute {
  std::wstring prefix;
  DeviceOpener opener;
};

std::mutex& RoutesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<DeviceRoute>& Routes() {
  static auto* r = new std::vector<DeviceRoute>;
  return *r;
}

std::wstring DeviceNameOf(const std::wstring& path) {
  return (!path.empty() && (path[0] == L'\\' || path[0] == L'/')) ? path.substr(1) : path;
}

HANDLE OpenDevice(const std::wstring& path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  std::wstring name = DeviceNameOf(path);
  DeviceOpener opener;
  {
    std::lock_guard<std::mutex> lk(RoutesMutex());
    size_t best = 0;
    for (const auto& r : Routes()) {
      if (r.prefix.size() > best && r.prefix.size() <= name.size() &&
          _wcsnicmp(r.prefix.c_str(), name.c_str(), r.prefix.size()) == 0) {
        best = r.prefix.size();
        opener = r.opener;
      }
    }
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  HANDLE h = opener(name, access, share, creation, flags);
  if (!h || h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The object behind a handle: a file (returned), a device (`dev`), or neither (last error 6).
std::shared_ptr<FileObject> FileOf(HANDLE h, std::shared_ptr<Device>* dev = nullptr) {
  std::shared_ptr<KObject> obj = HandleGet(h);
  if (auto f = std::dynamic_pointer_cast<FileObject>(obj)) return f;
  if (dev) *dev = std::dynamic_pointer_cast<Device>(obj);
  if (!dev || !*dev) SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// ---- copying -------------------------------------------------------------------------------

DWORD CopyData(int from, int to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoToWin32(errno);
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf.data() + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoToWin32(errno);
      }
      off += w;
    }
  }
}

// Copies a file with its times and attributes, as CopyFileW does. `srcFolder`, `dstFolder`: the
// open folders of the two names, where the caller has them (else opened here from the paths).
// `copied`, `made` (when given): the status of the file copied and of the one made.
DWORD CopyHostFile(const std::string& src, const std::string& dst, bool failIfExists, int srcFolder = -1,
                   int dstFolder = -1, struct stat* copied = nullptr, struct stat* made = nullptr) {
  Opened in, out;
  OpenRequest rs;
  rs.read = true;
  rs.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  rs.creation = OPEN_EXISTING;
  if (DWORD e = OpenHost(src, rs, in, false, srcFolder)) return e;
  Fd inFd(in.fd);
  std::string dname;
  Fd ownDst;
  if ((dstFolder = FolderOf(dst, dstFolder, dname, ownDst)) < 0) return GetLastError();
  OpenRequest rd;
  rd.write = true;
  rd.creation = failIfExists ? CREATE_NEW : CREATE_ALWAYS;
  if (DWORD e = OpenHost(dst, rd, out, false, dstFolder)) return e;
  Fd outFd(out.fd);
  if (DWORD e = CopyData(inFd.fd, outFd.fd)) {
    // Only while the name still leads to the file written here.
    struct stat mine;
    if (fstat(outFd.fd, &mine) == 0 && StillSame(dstFolder, dname, mine)) unlinkat(dstFolder, dname.c_str(), 0);
    return e;
  }
  struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
  futimens(outFd.fd, times);
  long stored = StoredAttrsFd(inFd.fd);
  if (stored >= 0)
    StoreAttrsFd(outFd.fd, (DWORD(stored) & kStoredFileBits) | FILE_ATTRIBUTE_ARCHIVE);
  else
    (void)fremovexattr(outFd.fd, kAttrXattr);
  if ((in.st.st_mode & 0222) == 0) fchmod(outFd.fd, out.st.st_mode & 07555);
  if (copied) *copied = in.st;
  if (made && fstat(outFd.fd, made) != 0) made->st_ino = 0;
  return 0;
}

// A folder entry opened to be read or filled, never through a link.
int OpenSubfolder(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What a move's copy took from its source, entry by entry: the entry's name, its status as copied
// (a folder's as opened), and what a folder held, by name.
struct Copied {
  std::string name;
  struct stat st = {};
  std::vector<Copied> inside;
};

// Copies the entry `src` of the open folder `fromDir` to the new entry `dst` of `toDir` (host
// paths: their last components are the names), a folder with all it holds, a link as a link; no
// entry is replaced. `record` (when given): what was copied. `made` (when given): the status of the
// entry made as `dst`, its st_ino left 0 when none was made.
DWORD CopyTree(int fromDir, const std::string& src, int toDir, const std::string& dst, Copied* record = nullptr,
               struct stat* made = nullptr) {
  const std::string name = src.substr(src.rfind('/') + 1), dname = dst.substr(dst.rfind('/') + 1);
  if (record) record->name = name;
  struct stat st;
  if (fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWin32(errno);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlinkat(fromDir, name.c_str(), target, sizeof target - 1);
    if (n < 0) return ErrnoToWin32(errno);
    target[n] = '\0';
    if (symlinkat(target, toDir, dname.c_str()) != 0) return ErrnoToWin32(errno);
    if (record) record->st = st;
    if (made && fstatat(toDir, dname.c_str(), made, AT_SYMLINK_NOFOLLOW) != 0) made->st_ino = 0;
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return CopyHostFile(src, dst, true, fromDir, toDir, record ? &record->st : nullptr, made);
  if (mkdirat(toDir, dname.c_str(), st.st_mode & 07777) != 0) return ErrnoToWin32(errno);
  if (made && fstatat(toDir, dname.c_str(), made, AT_SYMLINK_NOFOLLOW) != 0) made->st_ino = 0;
  const Fd to(OpenSubfolder(toDir, dname));
  const int from = OpenSubfolder(fromDir, name);
  if (record && from >= 0 && fstat(from, &record->st) != 0) record->st.st_ino = 0;
  DIR* d = from >= 0 ? fdopendir(from) : nullptr;
  if (!d || to.fd < 0) {
    const int e = errno;
    if (d) closedir(d);
    else if (from >= 0) close(from);
    return ErrnoToWin32(e);
  }
  DWORD err = 0;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    Copied entry;
    if ((err = CopyTree(from, src + "/" + e->d_name, to.fd, dst + "/" + e->d_name, record ? &entry : nullptr)) != 0)
      break;
    if (record) record->inside.push_back(std::move(entry));
  }
  long stored = StoredAttrsFd(from);
  if (!err && stored >= 0) StoreAttrsFd(to.fd, DWORD(stored));
  closedir(d);
  if (record)
    std::sort(record->inside.begin(), record->inside.end(),
              [](const Copied& a, const Copied& b) { return a.name < b.name; });
  return err;
}

// Removes the entry `name` of the open folder `folder`, a folder with all it holds.
void RemoveTree(int folder, const std::string& name) {
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const int fd = OpenSubfolder(folder, name);
    if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
      while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        RemoveTree(fd, e->d_name);
      }
      closedir(d);
    } else if (fd >= 0) {
      close(fd);
    }
    unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  } else {
    unlinkat(folder, name.c_str(), 0);
  }
}

// The folder `was` describes, opened as the entry `name` of `folder`; -1 when that name leads to no
// folder or to another one.
int OpenSameFolder(int folder, const std::string& name, const struct stat& was) {
  Fd fd(OpenSubfolder(folder, name));
  struct stat now;
  if (fd.fd < 0 || fstat(fd.fd, &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino) return -1;
  return fd.release();
}

// The source of a folder's copy holds just what was copied: each name leads to the entry copied,
// and no entry was added.
bool Unchanged(int folder, const Copied& c) {
  if (!S_ISDIR(c.st.st_mode)) return StillSame(folder, c.name, c.st);
  const int fd = OpenSameFolder(folder, c.name, c.st);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return false;
  }
  size_t seen = 0;
  bool same = true;
  while (dirent* e = same ? readdir(d) : nullptr) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    ++seen;
    const auto it = std::lower_bound(c.inside.begin(), c.inside.end(), e->d_name,
                                     [](const Copied& a, const char* n) { return a.name < n; });
    same = it != c.inside.end() && it->name == e->d_name && Unchanged(fd, *it);
  }
  closedir(d);
  return same && seen == c.inside.size();
}

// Removes what a move copied from the open folder `folder`: each entry only while its name still
// leads to the one copied; a folder last, where it then holds nothing. An entry gone, replaced, or
// (in a folder) added meanwhile is left. 0, or the errno of a removal refused; `removed`: something
// was removed.
int RemoveCopied(int folder, const Copied& c, bool& removed) {
  if (S_ISDIR(c.st.st_mode)) {
    const Fd fd(OpenSameFolder(folder, c.name, c.st));
    if (fd.fd < 0) return 0;
    for (const Copied& e : c.inside)
      if (const int err = RemoveCopied(fd.fd, e, removed)) return err;
  }
  if (!StillSame(folder, c.name, c.st)) return 0;
  if (unlinkat(folder, c.name.c_str(), S_ISDIR(c.st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
    removed = true;
    return 0;
  }
  return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST ? 0 : errno;
}

// The copy step of a move to another file system (or where the file system moves a file without
// replacing only so): copies the entry `src` of `fromDir` (status `st`) to `dst` in `toDir`, then
// removes the original. Without `replace` nothing under the new name is replaced, not even an
// entry another program makes there meanwhile (ERROR_ALREADY_EXISTS, as for a name taken before);
// a failed copy removes only what it made itself, while the new name still leads to it. Only what
// was copied is removed: a folder that holds anything else, or an entry that is another, once
// copied fails the move (ERROR_SHARING_VIOLATION), its copy removed, and what another program adds
// after that look stays. An original that cannot be removed fails the move with the removal's
// error; its copy is removed while nothing of the original was, else kept, as the one place of the
// data removed.
DWORD CopyForMove(int fromDir, const std::string& src, int toDir, const std::string& dst, const struct stat& st,
                  bool replace) {
  const std::string dname = dst.substr(dst.rfind('/') + 1);
  Copied copied;
  struct stat made;
  made.st_ino = 0;
  DWORD err;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    err = CopyTree(fromDir, src, toDir, dst, &copied, &made);
  } else {
    copied.name = src.substr(src.rfind('/') + 1);
    err = CopyHostFile(src, dst, !replace, fromDir, toDir, &copied.st, &made);
  }
  const auto removeCopy = [&] {
    if (made.st_ino == 0 || !StillSame(toDir, dname, made)) return;
    if (S_ISDIR(made.st_mode))
      RemoveTree(toDir, dname);
    else
      unlinkat(toDir, dname.c_str(), 0);
  };
  if (err) {
    removeCopy();  // a folder's; a file's copy removed its own
    return err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err;
  }
  if (S_ISDIR(copied.st.st_mode) && !Unchanged(fromDir, copied)) {
    removeCopy();
    return ERROR_SHARING_VIOLATION;
  }
  bool removed = false;
  if (const int e = RemoveCopied(fromDir, copied, removed)) {
    if (!removed) removeCopy();
    return ErrnoToWin32(e);
  }
  return 0;
}

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// ---- streams -------------------------------------------------------------------------------

int ErrnoFromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    default:
      return EIO;
  }
}

FILE* StreamFail(DWORD err) {
  SetLastError(err);
  errno = ErrnoFromWin32(err);
  return nullptr;
}

FILE* OpenStream(const std::wstring& path, const std::string& mode, DWORD share) {
  if (mode.empty()) return StreamFail(ERROR_INVALID_PARAMETER);
  char kind = mode[0];
  if (kind != 'r' && kind != 'w' && kind != 'a') return StreamFail(ERROR_INVALID_PARAMETER);
  bool plus = false;
  for (size_t i = 1; i < mode.size(); ++i) {
    char c = mode[i];
    if (c == '+' && !plus)
      plus = true;
    else if (c != 'b' && c != 't')
      return StreamFail(ERROR_INVALID_PARAMETER);
  }
  std::string host;
  bool missing = false;
  std::optional<Gate> gate;  // see CreateFileW
  if (kind != 'r') gate.emplace();
  if (DWORD e = MapChecked(path.c_str(), host, &missing)) return StreamFail(e);
  OpenRequest rq;
  rq.read = kind == 'r' || plus;
  rq.write = kind != 'r' || plus;
  rq.share = share;
  rq.creation = kind == 'r' ? OPEN_EXISTING : kind == 'w' ? CREATE_ALWAYS : OPEN_ALWAYS;
  Opened o;
  if (DWORD e = OpenHost(host, rq, o, missing)) return StreamFail(e);
  gate.reset();
  if (kind == 'a') fcntl(o.fd, F_SETFL, fcntl(o.fd, F_GETFL) | O_APPEND);
  if (rq.write && o.existed) {
    long s = StoredAttrsFd(o.fd);
    if (s >= 0 && !(DWORD(s) & FILE_ATTRIBUTE_ARCHIVE)) StoreAttrsFd(o.fd, DWORD(s) | FILE_ATTRIBUTE_ARCHIVE);
  }
  std::string hostMode(1, kind);
  if (plus) hostMode += '+';
  FILE* f = fdopen(o.fd, hostMode.c_str());
  if (!f) {
    int e = errno;
    close(o.fd);
    SetLastError(ErrnoToWin32(e));
    errno = e;
  }
  return f;
}

std::string NarrowMode(const wchar_t* mode) {
  std::string m;
  for (const wchar_t* p = mode; *p; ++p) m += (*p > 0 && *p < 0x80) ? char(*p) : '\x01';
  return m;
}

}  // namespace

// ---- public plat:: helpers -----------------------------------------------------------------

BOOL Device::Read(void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  return Fail(ERROR_INVALID_FUNCTION);
}
BOOL Device::Write(const void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  return Fail(ERROR_INVALID_FUNCTION);
}
BOOL Device::IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) {
  if (returned) *returned = 0;
  return Fail(ERROR_NOT_SUPPORTED);
}
BOOL Device::Flush() { return TRUE; }

void RegisterDeviceOpener(const std::wstring& prefix, DeviceOpener opener) {
  std::lock_guard<std::mutex> lk(RoutesMutex());
  auto& routes = Routes();
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (it->prefix.size() == prefix.size() && _wcsicmp(it->prefix.c_str(), prefix.c_str()) == 0) {
      routes.erase(it);
      break;
    }
  }
  if (opener) routes.push_back({prefix, std::move(opener)});
}

bool IsDeviceName(const std::wstring& path) {
  std::wstring name = DeviceNameOf(path);
  if (name.size() < 3 || name.back() != L':') return false;
  return name.find_first_of(L"\\/:") == name.size() - 1;
}

bool EntryFileAttributes(int folder, const std::string& name, const std::string& hostPath,
                         WIN32_FILE_ATTRIBUTE_DATA* data, bool listed) {
  struct statx sx;
  std::string entry = name;
  Fd target;  // the folder of a link's target, once the link was followed
  for (;;) {
    if (statx(folder, entry.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
      // The folder is open: a name missing there is a missing file.
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
      return false;
    }
    if (!S_ISLNK(sx.stx_mode)) break;
    // Followed once, to where it leads now; a link found there was put in its way.
    if (target.fd >= 0) return Fail(ERROR_ACCESS_DENIED);
    target.fd = OpenMappedParent(hostPath, entry, true);
    if (target.fd < 0) {
      const DWORD e = GetLastError();
      // The root is no folder's entry, but a link may lead to it.
      char real[PATH_MAX];
      if (e == ERROR_ACCESS_DENIED && realpath(hostPath.c_str(), real) && real == DeviceRoot()) {
        if (statx(AT_FDCWD, real, 0, kStatxMask, &sx) != 0) return Fail(ErrnoToWin32(errno));
        FillFromStatx(sx, ComposeAttrs(sx.stx_mode, StoredAttrs(real)), data);
        return true;
      }
      // Listed as it stands, nothing read through it: acting on its path is refused.
      if (e == ERROR_ACCESS_DENIED && listed) {
        FillFromStatx(sx, ComposeAttrs(sx.stx_mode, -1), data);
        return true;
      }
      return Fail(e);
    }
    folder = target.fd;
  }
  // The kept bits of the entry itself: by its name in the open folder, through the folder's /proc
  // entry, not following a link put there meanwhile.
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d/", folder);
  char buf[32];
  const long stored = ParseStored(buf, lgetxattr((self + entry).c_str(), kAttrXattr, buf, sizeof buf));
  FillFromStatx(sx, ComposeAttrs(sx.stx_mode, stored), data);
  return true;
}

int FileDescriptor(HANDLE file) {
  auto f = FileOf(file);
  return f ? f->fd() : -1;
}

HANDLE OpenForHostName(const std::wstring& winPath, std::string& hostName) {
  HANDLE h = CreateFileW(winPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  const int fd = FileDescriptor(h);
  if (fd < 0) {  // a device
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  hostName = "/proc/self/fd/" + std::to_string(fd);
  return h;
}

FILE* FOpenA(const char* winPath, const char* mode) {
  if (!winPath || !mode) return StreamFail(ERROR_INVALID_PARAMETER);
  return OpenStream(AnsiToWide(winPath), mode, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

}  // namespace plat

using plat::Fail;

// ---- opening and handle I/O ----------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (plat::IsDeviceName(lpFileName))
    return plat::OpenDevice(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  plat::OpenRequest rq;
  plat::DecodeAccess(dwDesiredAccess, rq.read, rq.write);
  if (dwCreationDisposition == TRUNCATE_EXISTING && !rq.write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  rq.share = dwShareMode;
  rq.creation = dwCreationDisposition;
  rq.attrs = dwFlagsAndAttributes & 0xFFFFu;
  rq.writeThrough = (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0;
  std::string host;
  plat::Opened o;
  bool missing = false;
  int folder = -1;
  DWORD err;
  {
    // A file that may be made is looked up, ignoring case, and made in one step: another name of
    // the same letters cannot appear between the two.
    std::optional<plat::Gate> gate;
    if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING) gate.emplace();
    err = plat::MapChecked(lpFileName, host, &missing, dwCreationDisposition == CREATE_NEW, &folder);
    const plat::Fd folderGuard(folder);
    if (!err) err = plat::OpenHost(host, rq, o, missing, folder);
  }
  if (err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  bool deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE h = plat::HandleNew(std::make_shared<plat::FileObject>(o.fd, rq.read, rq.write, host, deleteOnClose, !o.existed));
  bool reportExisting = o.existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring w = plat::AnsiToWide(lpFileName);
  return CreateFileW(w.c_str(), dwDesiredAccess, dwShareMode, sa, dwCreationDisposition, dwFlagsAndAttributes,
                     hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nToRead, LPDWORD lpRead, LPOVERLAPPED lpOverlapped) {
  DWORD dummy = 0;
  DWORD* done = lpRead ? lpRead : &dummy;
  *done = 0;
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return dev->Read(lpBuffer, nToRead, done);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!f->canRead()) return Fail(ERROR_ACCESS_DENIED);
  if (!lpBuffer && nToRead) return Fail(ERROR_NOACCESS);
  char* p = static_cast<char*>(lpBuffer);
  off_t at = lpOverlapped ? off_t((uint64_t(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset) : 0;
  DWORD total = 0;
  while (total < nToRead) {
    ssize_t n = lpOverlapped ? pread(f->fd(), p + total, nToRead - total, at + total)
                             : read(f->fd(), p + total, nToRead - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return Fail(plat::ErrnoToWin32(errno));
    }
    if (n == 0) break;
    total += DWORD(n);
  }
  if (lpOverlapped) lseek(f->fd(), at + total, SEEK_SET);
  *done = total;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nToWrite, LPDWORD lpWritten, LPOVERLAPPED lpOverlapped) {
  DWORD dummy = 0;
  DWORD* done = lpWritten ? lpWritten : &dummy;
  *done = 0;
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return dev->Write(lpBuffer, nToWrite, done);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (!f->canWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (!lpBuffer && nToWrite) return Fail(ERROR_NOACCESS);
  const char* p = static_cast<const char*>(lpBuffer);
  off_t at = lpOverlapped ? off_t((uint64_t(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset) : 0;
  DWORD total = 0;
  while (total < nToWrite) {
    ssize_t n = lpOverlapped ? pwrite(f->fd(), p + total, nToWrite - total, at + total)
                             : write(f->fd(), p + total, nToWrite - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return Fail(plat::ErrnoToWin32(errno));
    }
    total += DWORD(n);
  }
  if (lpOverlapped) lseek(f->fd(), at + total, SEEK_SET);
  if (nToWrite) f->Modified();
  *done = total;
  return TRUE;
}

namespace {
// Moves a handle's file pointer; returns false with the last error set.
bool MovePointer(HANDLE h, int64_t distance, DWORD method, int64_t& result) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(h, &dev);
  if (dev) return Fail(ERROR_INVALID_FUNCTION);
  if (!f) return false;
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      base = lseek(f->fd(), 0, SEEK_CUR);
      break;
    case FILE_END: {
      struct stat st;
      if (fstat(f->fd(), &st) != 0) return Fail(plat::ErrnoToWin32(errno));
      base = st.st_size;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (base < 0) return Fail(plat::ErrnoToWin32(errno));
  int64_t target = int64_t(uint64_t(base) + uint64_t(distance));
  if ((distance < 0 && target > base) || (distance > 0 && target < base)) return Fail(ERROR_INVALID_PARAMETER);
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (lseek(f->fd(), off_t(target), SEEK_SET) < 0) return Fail(plat::ErrnoToWin32(errno));
  result = target;
  return true;
}
}  // namespace

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  int64_t distance = lpDistanceToMoveHigh
                         ? int64_t((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) | uint32_t(lDistanceToMove))
                         : int64_t(lDistanceToMove);
  if (!lpDistanceToMoveHigh) {
    // Without a high part the result must fit 32 bits: check before moving.
    std::shared_ptr<plat::Device> dev;
    auto f = plat::FileOf(hFile, &dev);
    if (f && dwMoveMethod <= FILE_END) {
      int64_t base = 0;
      struct stat st;
      if (dwMoveMethod == FILE_CURRENT) base = lseek(f->fd(), 0, SEEK_CUR);
      if (dwMoveMethod == FILE_END && fstat(f->fd(), &st) == 0) base = st.st_size;
      if (base + distance > int64_t(0xFFFFFFFFu)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
      }
    }
  }
  int64_t pos = 0;
  if (!MovePointer(hFile, distance, dwMoveMethod, pos)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = LONG(uint64_t(pos) >> 32);
  DWORD low = DWORD(uint64_t(pos) & 0xFFFFFFFFu);
  // A caller tells this position from a failure by the last error.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  int64_t pos = 0;
  if (!MovePointer(hFile, liDistanceToMove.QuadPart, dwMoveMethod, pos)) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return Fail(ERROR_INVALID_FUNCTION);
  if (!f) return FALSE;
  if (!f->canWrite()) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd(), pos) != 0) return Fail(plat::ErrnoToWin32(errno));
  f->Modified();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return dev->Flush();
  if (!f) return FALSE;
  if (!f->canWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(f->fd()) != 0) return Fail(plat::ErrnoToWin32(errno));
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return Fail(ERROR_INVALID_FUNCTION);
  if (!f) return FALSE;
  if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return Fail(plat::ErrnoToWin32(errno));
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  DWORD low = DWORD(uint64_t(size.QuadPart) & 0xFFFFFFFFu);
  if (lpFileSizeHigh) {
    *lpFileSizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  }
  return low;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return Fail(ERROR_INVALID_FUNCTION);
  if (!f) return FALSE;
  struct statx sx;
  if (statx(f->fd(), "", AT_EMPTY_PATH, plat::kStatxMask, &sx) != 0) return Fail(plat::ErrnoToWin32(errno));
  WIN32_FILE_ATTRIBUTE_DATA d;
  plat::FillFromStatx(sx, 0, &d);
  if (lpCreationTime) *lpCreationTime = d.ftCreationTime;
  if (lpLastAccessTime) *lpLastAccessTime = d.ftLastAccessTime;
  if (lpLastWriteTime) *lpLastWriteTime = d.ftLastWriteTime;
  return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime) {
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hFile, &dev);
  if (dev) return Fail(ERROR_INVALID_FUNCTION);
  if (!f) return FALSE;
  if (!f->canWrite()) return Fail(ERROR_ACCESS_DENIED);
  // A missing time, 0 and all-ones leave that time as it is.
  auto pick = [](const FILETIME* ft) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    bool keep = !ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
                (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
    return keep ? ts : plat::TimespecFrom(*ft);
  };
  struct timespec times[2] = {pick(lpLastAccessTime), pick(lpLastWriteTime)};
  if (futimens(f->fd(), times) != 0) return Fail(plat::ErrnoToWin32(errno));
  return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
  DWORD dummy = 0;
  DWORD* ret = lpBytesReturned ? lpBytesReturned : &dummy;
  *ret = 0;
  std::shared_ptr<plat::Device> dev;
  auto f = plat::FileOf(hDevice, &dev);
  if (dev) return dev->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, ret);
  if (!f) return FALSE;
  return Fail(ERROR_INVALID_FUNCTION);
}

// ---- attributes ----------------------------------------------------------------------------

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return Fail(ERROR_INVALID_PARAMETER);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  std::string host, name;
  int mapped = -1;
  if (DWORD e = plat::MapChecked(lpFileName, host, nullptr, false, &mapped)) return Fail(e);
  const plat::Fd given(mapped);
  if (host == plat::DeviceRoot()) {
    const plat::Fd root(plat::OpenMappedEntry(host));
    if (root.fd < 0) return Fail(GetLastError());
    return plat::EntryFileAttributes(root.fd, ".", host, data) ? TRUE : FALSE;
  }
  // By descriptor, in the folder the mapping opened where it did.
  plat::Fd own;
  const int folder = plat::FolderOf(host, given.fd, name, own);
  if (folder < 0) return Fail(GetLastError());
  return plat::EntryFileAttributes(folder, name, host, data) ? TRUE : FALSE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(lpFileName, GetFileExInfoStandard, &d)) return INVALID_FILE_ATTRIBUTES;
  return d.dwFileAttributes;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::string host;
  if (DWORD e = plat::MapChecked(lpFileName, host)) return Fail(e);
  const plat::Fd entry(plat::OpenMappedEntry(host));
  if (entry.fd < 0) return Fail(GetLastError());
  struct stat st;
  if (fstat(entry.fd, &st) != 0) return Fail(plat::ErrnoToWin32(errno));
  if (S_ISLNK(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);  // put in the entry's place meanwhile
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", entry.fd);
  DWORD a = dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : dwFileAttributes;
  if (S_ISDIR(st.st_mode)) {
    // A folder's write bit would stop files being made in it, which READONLY does not do.
    plat::StoreAttrs(self, a & plat::kStoredDirBits);
    return TRUE;
  }
  mode_t mode = st.st_mode & 07777;
  if (a & FILE_ATTRIBUTE_READONLY)
    mode &= ~mode_t(0222);
  else if ((mode & 0222) == 0)
    mode |= (mode & 0444) >> 1;
  if (mode != (st.st_mode & 07777) && chmod(self, mode) != 0) return Fail(plat::ErrnoToWin32(errno));
  plat::StoreAttrs(self, a & plat::kStoredFileBits);
  return TRUE;
}

// ---- folders and names ---------------------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  std::string host, name;
  // The lookup that tells a free name, ignoring case, and the making are one step.
  plat::Gate gate;
  if (DWORD e = plat::MapChecked(lpPathName, host, nullptr, true)) return Fail(e);
  const plat::Fd folder(plat::OpenMappedParent(host, name));
  if (folder.fd < 0) return Fail(GetLastError());
  if (mkdirat(folder.fd, name.c_str(), 0777) == 0) return TRUE;
  int e = errno;
  if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (e == ENOENT || e == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
  return Fail(plat::ErrnoToWin32(e));
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string host;
  if (DWORD e = plat::MapChecked(lpPathName, host)) return Fail(e);
  if (host == plat::DeviceRoot()) return Fail(ERROR_ACCESS_DENIED);
  std::string name;
  const plat::Fd folder(plat::OpenMappedParent(host, name));
  if (folder.fd < 0) return Fail(GetLastError());
  struct stat st;
  if (fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(plat::ErrnoFor(errno, folder.fd));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  const plat::Fd dir(openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const long stored = dir.fd >= 0 ? plat::StoredAttrsFd(dir.fd) : -1;
  if (stored >= 0 && (DWORD(stored) & FILE_ATTRIBUTE_READONLY)) return Fail(ERROR_ACCESS_DENIED);
  if (unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) == 0) return TRUE;
  int e = errno;
  if (e == ENOTEMPTY || e == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  return Fail(plat::ErrnoFor(e, folder.fd));
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string host, name;
  if (DWORD e = plat::MapChecked(lpFileName, host)) return Fail(e);
  plat::Gate gate;
  const plat::Fd folder(plat::OpenMappedParent(host, name));
  if (folder.fd < 0) return Fail(GetLastError());
  struct stat st;
  if (fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(plat::ErrnoFor(errno, folder.fd));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && plat::DeniesDelete(folder.fd, name)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlinkat(folder.fd, name.c_str(), 0) != 0) return Fail(plat::ErrnoFor(errno, folder.fd));
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !lpNewFileName || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT))
    return Fail(ERROR_INVALID_PARAMETER);
  std::string src, dst;
  // The new name is looked up, ignoring case, in the same step as the move takes it.
  plat::Gate gate;
  if (DWORD e = plat::MapChecked(lpExistingFileName, src)) return Fail(e);
  if (DWORD e = plat::MapChecked(lpNewFileName, dst)) return Fail(e);
  const std::string root = plat::DeviceRoot();
  if (src == root || dst == root) return Fail(ERROR_ACCESS_DENIED);
  std::string sname, dname;
  const plat::Fd sf(plat::OpenMappedParent(src, sname));
  if (sf.fd < 0) return Fail(GetLastError());
  struct stat ss, sd;
  if (fstatat(sf.fd, sname.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0) return Fail(plat::ErrnoFor(errno, sf.fd));
  const plat::Fd df(plat::OpenMappedParent(dst, dname));
  if (df.fd < 0) return Fail(GetLastError());
  const bool srcDir = S_ISDIR(ss.st_mode);
  // A free new name may be taken meanwhile by a writer outside the gate: the move never replaces
  // it, and looks at the name again.
  int moved = -1;
  for (int attempt = 0; moved != 0; ++attempt) {
    const bool dstThere = fstatat(df.fd, dname.c_str(), &sd, AT_SYMLINK_NOFOLLOW) == 0;
    if (dstThere) {
      if (sd.st_dev == ss.st_dev && sd.st_ino == ss.st_ino) {
        if (src == dst) {
          // The new name differs only in case (the mapping found the existing entry): respell it.
          const std::string respelled = plat::LastComponentUtf8(lpNewFileName);
          if (respelled == sname) return TRUE;
          // Never over that exact spelling, which a program outside the layer may make meanwhile.
          const int r = plat::RenameNoReplace(sf.fd, sname, df.fd, respelled);
          if (r == plat::kRenameNeedsCopy) {
            const std::string to = src.substr(0, src.rfind('/') + 1) + respelled;
            if (DWORD err = plat::CopyForMove(sf.fd, src, df.fd, to, ss, false)) return Fail(err);
          } else if (r != 0) {
            return Fail(errno == EINVAL ? ERROR_ACCESS_DENIED : plat::ErrnoToWin32(errno));
          }
          return TRUE;
        }
        // Two links to one file: replacing one with the other leaves the target alone.
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (unlinkat(sf.fd, sname.c_str(), 0) != 0) return Fail(plat::ErrnoToWin32(errno));
        return TRUE;
      }
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(sd.st_mode) || srcDir) return Fail(ERROR_ACCESS_DENIED);
      if ((sd.st_mode & 0222) == 0 && !S_ISLNK(sd.st_mode)) return Fail(ERROR_ACCESS_DENIED);
      if (plat::DeniesDelete(df.fd, dname)) return Fail(ERROR_SHARING_VIOLATION);
    }
    if (!srcDir && !S_ISLNK(ss.st_mode) && plat::DeniesDelete(sf.fd, sname)) return Fail(ERROR_SHARING_VIOLATION);
    moved = dstThere ? renameat(sf.fd, sname.c_str(), df.fd, dname.c_str())
                     : plat::RenameNoReplace(sf.fd, sname, df.fd, dname);
    // A move that may replace needs no copy where only a copy would not replace.
    if (moved == plat::kRenameNeedsCopy && (dwFlags & MOVEFILE_REPLACE_EXISTING))
      moved = renameat(sf.fd, sname.c_str(), df.fd, dname.c_str());
    if (moved == plat::kRenameNeedsCopy || (moved != 0 && (errno != EEXIST || dstThere || attempt >= 8))) break;
  }
  if (moved != 0) {
    int e = errno;
    if (moved != plat::kRenameNeedsCopy) {
      if (e != EXDEV) return Fail(e == EINVAL ? ERROR_ACCESS_DENIED : plat::ErrnoToWin32(e));
      if (!(dwFlags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    }
    // Another file system (or one that moves this file without replacing only so): copy, then
    // remove the original, in the folders as opened.
    if (DWORD err = plat::CopyForMove(sf.fd, src, df.fd, dst, ss, (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0))
      return Fail(err);
  }
  if (dwFlags & MOVEFILE_WRITE_THROUGH) sync();
  return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string src, dst;
  plat::Gate gate;  // see CreateFileW
  if (DWORD e = plat::MapChecked(lpExistingFileName, src)) return Fail(e);
  if (DWORD e = plat::MapChecked(lpNewFileName, dst)) return Fail(e);
  // A folder is refused as the source is opened, a missing folder as the new name's is.
  if (DWORD e = plat::CopyHostFile(src, dst, bFailIfExists != FALSE)) return Fail(e);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  std::string host;
  if (DWORD e = plat::MapChecked(lpDirectoryName ? lpDirectoryName : L"\\", host)) return Fail(e);
  const plat::Fd dir(plat::OpenMappedEntry(host));
  if (dir.fd < 0) return Fail(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (fstat(dir.fd, &st) != 0) return Fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  struct statvfs vs;
  if (fstatvfs(dir.fd, &vs) != 0) return Fail(plat::ErrnoToWin32(errno));
  const uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = uint64_t(vs.f_bavail) * unit;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = uint64_t(vs.f_blocks) * unit;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = uint64_t(vs.f_bfree) * unit;
  return TRUE;
}

// ---- the run-time's streams ----------------------------------------------------------------

FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  return _wfsopen(filename, mode, _SH_DENYNO);
}

FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag) {
  if (!filename || !mode) return plat::StreamFail(ERROR_INVALID_PARAMETER);
  DWORD share;
  switch (shflag) {
    case _SH_DENYRW: share = 0; break;
    case _SH_DENYWR: share = FILE_SHARE_READ; break;
    case _SH_DENYRD: share = FILE_SHARE_WRITE; break;
    case _SH_DENYNO: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: return plat::StreamFail(ERROR_INVALID_PARAMETER);
  }
  return plat::OpenStream(filename, plat::NarrowMode(mode), share);
}

int _wremove(const wchar_t* path) {
  if (DeleteFileW(path)) return 0;
  errno = plat::ErrnoFromWin32(GetLastError());
  return -1;
}

int _wrename(const wchar_t* oldname, const wchar_t* newname) {
  if (MoveFileExW(oldname, newname, MOVEFILE_COPY_ALLOWED)) return 0;
  DWORD e = GetLastError();
  // The run-time reports an existing new name as EACCES.
  errno = e == ERROR_ALREADY_EXISTS ? EACCES : plat::ErrnoFromWin32(e);
  return -1;
}
