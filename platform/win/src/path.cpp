#include "win/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "win/error.h"
#include "win/settings.h"
#include "win/text.h"

namespace plat {

namespace {
// Never destroyed: threads may still map paths while the process exits.
std::mutex& g_rootMutex = *new std::mutex;
std::string& g_rootOverride = *new std::string;

bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  return true;
}

std::string Absolute(const std::string& p) {
  std::string abs = p;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  MakeDirs(abs);
  char real[PATH_MAX];
  if (realpath(abs.c_str(), real)) abs = real;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

bool IsAscii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// Whatever the process locale.
bool EqualAsciiIgnoringCase(const char* a, const char* b) {
  auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; };
  for (; *a && *b; ++a, ++b)
    if (up(static_cast<unsigned char>(*a)) != up(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// Finds an entry of `dir` whose name equals `name` ignoring case, for every letter that has a case
// (exact match preferred). `link` tells whether the entry is a symbolic link.
// `dirFd`, when not -1, is `dir` already open for reading (and left open). `scanFirst`: the name is
// most likely missing, so the folder is read at once instead of the exact spelling being tried
// first (a miss reads it anyway); the exact spelling is then tried only beside another match.
bool MatchEntry(const std::string& dir, const std::string& name, std::string& found, bool& link, int dirFd = -1,
                bool scanFirst = false) {
  struct stat st;
  auto exact = [&] {
    if ((dirFd >= 0 ? fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : lstat((dir + "/" + name).c_str(), &st)) !=
        0)
      return false;
    found = name;
    link = S_ISLNK(st.st_mode);
    return true;
  };
  if (!scanFirst && exact()) return true;
  // The folder is read with getdents64 itself: opendir would also stat it, once per new name.
  const int fd = dirFd >= 0 ? dirFd : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return scanFirst && exact();
  constexpr size_t kBufSize = 32768;
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  std::wstring want = Utf8ToWide(name);
  const bool asciiName = IsAscii(name.c_str());
  bool ok = false;
  ssize_t n;
  while (!ok && (n = getdents64(fd, buf.get(), kBufSize)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      off += e->d_reclen;
      // Two ASCII names fold as ASCII; a name with other characters may fold onto ASCII ones
      // (U+0131 onto 'I'), so it is compared in full.
      bool same;
      if (asciiName && IsAscii(e->d_name))
        same = EqualAsciiIgnoringCase(e->d_name, name.c_str());
      else
        same = EqualIgnoringCase(Utf8ToWide(e->d_name), want);
      if (same) {
        found = e->d_name;
        link = e->d_type == DT_LNK ||
               (e->d_type == DT_UNKNOWN && lstat((dir + "/" + found).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        ok = true;
        break;
      }
    }
  }
  // A scan that could not read the folder, or that met another spelling first, leaves the exact
  // one to be tried.
  if (scanFirst && (n < 0 || (ok && found != name)) && exact()) ok = true;
  if (fd != dirFd) close(fd);
  return ok;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// Opens the folder `dir` one name at a time, none of them followed if it is a link: what openat2
// with RESOLVE_NO_SYMLINKS does, on a kernel without that call or where a filter refuses it. A
// link on the way fails with ELOOP, as there.
int WalkPlainFolder(const std::string& dir) {
  std::vector<std::string> names;
  for (size_t i = 0; i < dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) names.push_back(dir.substr(i, j - i));
    i = j + 1;
  }
  const char* start = !dir.empty() && dir[0] == '/' ? "/" : ".";
  if (names.empty()) return open(start, kFolderFlags);
  // Folders on the way need only be searchable, as for openat2.
  constexpr int kOnTheWay = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int fd = open(start, kOnTheWay);
  for (size_t n = 0; fd >= 0 && n < names.size(); ++n) {
    const char* name = names[n].c_str();
    const int next = openat(fd, name, (n + 1 == names.size() ? kFolderFlags : kOnTheWay) | O_NOFOLLOW);
    int err = errno;
    // O_DIRECTORY meets a link as a mere non-folder.
    struct stat st;
    if (next < 0 && err == ENOTDIR && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

// Whether a component of `path` is "..": such a path is resolved and checked as one through links.
bool ClimbsUp(const std::string& path) {
  for (size_t i = 0; (i = path.find("..", i)) != std::string::npos; i += 2)
    if ((i == 0 || path[i - 1] == '/') && (i + 2 == path.size() || path[i + 2] == '/')) return true;
  return false;
}

// Opens the folder `dir` (absolute) when every component of it exists as spelt and none is a
// symbolic link (nor ".."); -1 otherwise, ELOOP for a link. openat2 does it in one call; where it is
// refused (ENOSYS, EPERM: a refusal costs next to nothing), the path is walked.
int OpenPlainFolder(const std::string& dir) {
  if (ClimbsUp(dir)) {
    errno = ELOOP;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = int(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return WalkPlainFolder(dir);
}

bool Inside(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// The platform's own state: no Windows path may reach it, however spelt or linked.
const wchar_t kStateName[] = L".platform";
bool InState(const std::string& root, const std::string& p) { return Inside(root + "/.platform", p); }

// Where a resolved path may lead: below the root, outside the platform's state.
bool Reachable(const std::string& root, const std::string& real) {
  return Inside(root, real) && !InState(root, real);
}

DWORD FolderOpenError(int err) {
  return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : err == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(err);
}

// Opens a folder below the root without following any link; a path that holds links is resolved
// once, and that resolution, checked, opened the same way.
int OpenBelowRoot(const std::string& dir) {
  int fd = OpenPlainFolder(dir);
  if (fd >= 0) return fd;
  if (errno != ELOOP) {
    SetLastError(FolderOpenError(errno));
    return -1;
  }
  const std::string root = DeviceRoot();
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    SetLastError(FolderOpenError(errno));
    return -1;
  }
  if (!Reachable(root, real)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  fd = OpenPlainFolder(real);
  if (fd < 0) SetLastError(FolderOpenError(errno));
  return fd;
}
}  // namespace

std::string DeviceRoot() {
  std::lock_guard<std::mutex> lk(g_rootMutex);
  if (!g_rootOverride.empty()) return g_rootOverride;
  static std::string& fromSetting = *new std::string;
  static std::string& settingSeen = *new std::string;
  std::string s = GetSetting("DEVICE_ROOT", "devroot");
  if (fromSetting.empty() || s != settingSeen) {
    settingSeen = s;
    fromSetting = Absolute(s);
  }
  return fromSetting;
}

void SetDeviceRoot(const std::string& hostDir) {
  std::string abs = hostDir.empty() ? std::string() : Absolute(hostDir);
  std::lock_guard<std::mutex> lk(g_rootMutex);
  g_rootOverride = abs;
}

bool MapPath(const std::wstring& winPath, std::string& hostPath) {
  bool found = false;
  return MapPath(winPath, hostPath, found);
}

bool MapPath(const std::wstring& winPath, std::string& hostPath, bool& found, bool creating, int* folderFd) {
  if (folderFd) *folderFd = -1;
  std::wstring p = winPath;
  if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0])) p = p.substr(2);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of(L"\\/", i);
    if (j == std::wstring::npos) j = p.size();
    std::wstring comp = p.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == L".") continue;
    if (comp == L"..") {
      if (parts.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      parts.pop_back();
      continue;
    }
    if (comp.find(L'\0') != std::wstring::npos) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    parts.push_back(comp);
  }
  if (!parts.empty() && EqualIgnoringCase(parts[0], kStateName)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const std::string root = DeviceRoot();
  std::string cur = root;
  bool exists = true;
  bool linked = false;
  size_t next = 0;
  // Most paths name folders that exist as spelt and hold no link: those are found in one call
  // (the root is held resolved, so a link anywhere on the way makes it fail), and the last
  // component is looked for in the folder so opened. Otherwise, component by component (cheaper
  // for two components, unless the caller takes the folder).
  if (parts.size() >= 3 || (folderFd && parts.size() == 2)) {
    std::string dir = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) dir += "/" + WideToUtf8(parts[i]);
    const int dirFd = OpenPlainFolder(dir);
    if (dirFd >= 0) {
      const std::string name = WideToUtf8(parts.back());
      std::string found;
      exists = MatchEntry(dir, name, found, linked, dirFd, creating);
      if (folderFd)
        *folderFd = dirFd;
      else
        close(dirFd);
      cur = dir + "/" + (exists ? found : name);
      next = parts.size();
    }
  }
  for (; next < parts.size(); ++next) {
    const std::wstring& comp = parts[next];
    std::string name = WideToUtf8(comp);
    std::string found;
    bool link = false;
    if (exists && MatchEntry(cur, name, found, link, -1, creating && next + 1 == parts.size())) {
      cur += "/" + found;
      linked = linked || link;
    } else {
      exists = false;
      cur += "/" + name;
    }
  }
  // A symbolic link inside the root must not lead out of it. The root is held resolved, and a
  // path whose existing part holds no link stays below it as it is spelt: only a link needs the
  // path resolved.
  if (linked) {
    std::string probe = cur;
    char real[PATH_MAX];
    bool resolved = realpath(probe.c_str(), real) != nullptr;
    while (!resolved) {
      size_t k = probe.rfind('/');
      if (k == std::string::npos || k == 0) break;
      probe.resize(k);
      resolved = realpath(probe.c_str(), real) != nullptr;
    }
    if (resolved && !Reachable(root, real)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  hostPath = cur;
  found = exists;
  return true;
}

bool MapPathA(const std::string& winPathAnsi, std::string& hostPath) {
  return MapPath(AnsiToWide(winPathAnsi), hostPath);
}

std::wstring HostToWinPath(const std::string& hostPath) {
  const std::string root = DeviceRoot();
  if (!Inside(root, hostPath)) return std::wstring();
  std::string rest = hostPath.substr(root.size());
  if (rest.empty()) return L"\\";
  std::wstring w = Utf8ToWide(rest);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

int OpenMappedParent(const std::string& hostPath, std::string& name, bool followLast) {
  const std::string root = DeviceRoot();
  std::string path = hostPath;
  if (followLast) {
    char real[PATH_MAX];
    if (!realpath(hostPath.c_str(), real)) {
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : FolderOpenError(errno));
      return -1;
    }
    if (!Reachable(root, real) || real == root) {
      SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
    path = real;
  }
  // The root is no entry of a folder of the device.
  if (!Inside(root, path) || path == root) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  const size_t k = path.rfind('/');
  name = path.substr(k + 1);
  const int fd = OpenBelowRoot(path.substr(0, k));
  // The folder may be the root however the path spells it (a folder swapped for a link to it).
  if (fd >= 0 && IsPlatformState(fd, name)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

int OpenMappedDir(const std::string& hostPath) { return OpenBelowRoot(hostPath); }

bool IsPlatformState(int folder, const std::string& name) {
  if (name.size() < 2 || name[0] != '.' || !EqualIgnoringCase(Utf8ToWide(name), kStateName)) return false;
  struct stat opened, root;
  if (fstat(folder, &opened) != 0 || stat(DeviceRoot().c_str(), &root) != 0) return true;
  return opened.st_dev == root.st_dev && opened.st_ino == root.st_ino;
}

std::string PlatformStateDir(const std::string& sub) {
  std::string d = DeviceRoot() + "/.platform/" + sub;
  MakeDirs(d);
  return d;
}

}  // namespace plat
