#include "win/shell.h"

#include <cstring>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file.h"
#include "win/path.h"

namespace {

constexpr size_t kMaxPathChars = MAX_PATH - 1;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasWildcard(const std::wstring& s) { return s.find_first_of(L"*?") != std::wstring::npos; }

// The names of a double-NUL-terminated list; false when it is missing or empty.
bool ReadList(LPCWSTR p, std::vector<std::wstring>& out) {
  if (!p) return false;
  while (*p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return !out.empty();
}

std::wstring WithoutTrailingSep(std::wstring s) {
  while (s.size() > 1 && IsSep(s.back())) s.pop_back();
  return s;
}

// folder\name, refused (never cut) past the longest path.
bool Join(const std::wstring& folder, const std::wstring& name, std::wstring& out) {
  const bool sep = !folder.empty() && IsSep(folder.back());
  if (folder.size() + (sep ? 0 : 1) + name.size() > kMaxPathChars) return false;
  out = sep ? folder + name : folder + L"\\" + name;
  return true;
}

bool IsDeviceRoot(const std::wstring& path) {
  std::string host;
  return plat::MapPath(path, host) && host == plat::DeviceRoot();
}

bool IsFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void ClearReadOnly(const std::wstring& path, DWORD attrs) {
  const DWORD rest = attrs & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  SetFileAttributesW(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL);
}

struct Entry {
  std::wstring path;
  std::wstring name;
  DWORD attrs;
  bool IsFolder() const { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// The entries a name or a mask stands for, taken before anything changes. A mask that matches
// nothing in an existing folder is no error.
DWORD Expand(const std::wstring& item, std::vector<Entry>& out) {
  if (item.size() > kMaxPathChars) return ERROR_FILENAME_EXCED_RANGE;
  const size_t sep = item.find_last_of(L"\\/");
  const std::wstring folder = sep == std::wstring::npos ? std::wstring(L"\\") : item.substr(0, sep + 1);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(item.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND && HasWildcard(item) ? 0 : e;
  }
  DWORD err = 0;
  do {
    if (!std::wcscmp(fd.cFileName, L".") || !std::wcscmp(fd.cFileName, L"..")) continue;
    Entry e;
    if (!Join(folder, fd.cFileName, e.path)) {
      err = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    e.name = fd.cFileName;
    e.attrs = fd.dwFileAttributes;
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  if (!err && GetLastError() != ERROR_NO_MORE_FILES) err = GetLastError();
  FindClose(h);
  return err;
}

// ---- copy ----------------------------------------------------------------------------------

DWORD CopyEntry(const Entry& from, const std::wstring& to);

DWORD CopyContent(const std::wstring& from, const std::wstring& to) {
  std::wstring mask;
  if (!Join(from, L"*", mask)) return ERROR_FILENAME_EXCED_RANGE;
  std::vector<Entry> entries;
  if (DWORD e = Expand(mask, entries)) return e;
  for (const Entry& entry : entries) {
    std::wstring target;
    if (!Join(to, entry.name, target)) return ERROR_FILENAME_EXCED_RANGE;
    if (DWORD e = CopyEntry(entry, target)) return e;
  }
  return 0;
}

DWORD CopyEntry(const Entry& from, const std::wstring& to) {
  if (to.size() > kMaxPathChars) return ERROR_FILENAME_EXCED_RANGE;
  if (from.IsFolder()) {
    if (!CreateDirectoryW(to.c_str(), nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS || !IsFolder(to)) return e;
    }
    return CopyContent(from.path, to);
  }
  const DWORD existing = GetFileAttributesW(to.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY) &&
      (existing & FILE_ATTRIBUTE_READONLY))
    ClearReadOnly(to, existing);
  if (!CopyFileW(from.path.c_str(), to.c_str(), FALSE)) return GetLastError();
  return 0;
}

// A folder copied into itself would never end; a file copied onto itself would be lost.
DWORD CheckPair(const Entry& from, const std::wstring& to) {
  std::string src, dst;
  if (!plat::MapPath(from.path, src)) return GetLastError();
  if (!plat::MapPath(to, dst)) return GetLastError();
  if (dst == src) return from.IsFolder() ? DE_DESTSUBTREE : DE_SAMEFILE;
  if (from.IsFolder() && dst.compare(0, src.size() + 1, src + "/") == 0) return DE_DESTSUBTREE;
  return 0;
}

DWORD Copy(const std::vector<std::wstring>& sources, const std::wstring& target) {
  const bool asTarget = sources.size() == 1 && !HasWildcard(sources[0]) && !IsFolder(target);
  struct Pair {
    Entry from;
    std::wstring to;
  };
  std::vector<Pair> pairs;
  for (const std::wstring& item : sources) {
    if (IsDeviceRoot(item)) return ERROR_ACCESS_DENIED;
    std::vector<Entry> entries;
    if (DWORD e = Expand(item, entries)) return e;
    if (entries.empty() && !HasWildcard(item)) return ERROR_FILE_NOT_FOUND;
    for (Entry& entry : entries) {
      Pair p;
      if (asTarget)
        p.to = target;
      else if (!Join(target, entry.name, p.to))
        return ERROR_FILENAME_EXCED_RANGE;
      if (DWORD e = CheckPair(entry, p.to)) return e;
      p.from = std::move(entry);
      pairs.push_back(std::move(p));
    }
  }
  if (!asTarget && !CreateDirectoryW(target.c_str(), nullptr)) {
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS || !IsFolder(target)) return e;
  }
  for (const Pair& p : pairs)
    if (DWORD e = CopyEntry(p.from, p.to)) return e;
  return 0;
}

// ---- delete --------------------------------------------------------------------------------

DWORD DeleteEntry(const Entry& entry);

DWORD DeleteContent(const std::wstring& folder) {
  std::wstring mask;
  if (!Join(folder, L"*", mask)) return ERROR_FILENAME_EXCED_RANGE;
  std::vector<Entry> entries;
  if (DWORD e = Expand(mask, entries)) return e;
  DWORD first = 0;
  for (const Entry& entry : entries) {
    const DWORD e = DeleteEntry(entry);
    if (e && !first) first = e;
  }
  return first;
}

DWORD DeleteEntry(const Entry& entry) {
  if (entry.IsFolder()) {
    // DeleteFileW takes no folder: it succeeds only for a link, which goes alone.
    if (DeleteFileW(entry.path.c_str())) return 0;
    const DWORD content = DeleteContent(entry.path);
    const DWORD a = GetFileAttributesW(entry.path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) ClearReadOnly(entry.path, a);
    if (!RemoveDirectoryW(entry.path.c_str())) return content ? content : GetLastError();
    return content;
  }
  if (DeleteFileW(entry.path.c_str())) return 0;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED && (entry.attrs & FILE_ATTRIBUTE_READONLY)) {
    ClearReadOnly(entry.path, entry.attrs);
    if (DeleteFileW(entry.path.c_str())) return 0;
    e = GetLastError();
  }
  return e;
}

DWORD Delete(const std::vector<std::wstring>& sources) {
  DWORD first = 0;
  for (const std::wstring& item : sources) {
    DWORD e = 0;
    std::vector<Entry> entries;
    if (IsDeviceRoot(item))
      e = ERROR_ACCESS_DENIED;
    else if ((e = Expand(item, entries)) == 0 && entries.empty() && !HasWildcard(item))
      e = ERROR_FILE_NOT_FOUND;
    for (const Entry& entry : entries) {
      const DWORD d = DeleteEntry(entry);
      if (d && !e) e = d;
    }
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp) return ERROR_INVALID_PARAMETER;
  lpFileOp->fAnyOperationsAborted = FALSE;
  DWORD result = 0;
  std::vector<std::wstring> sources, targets;
  if ((lpFileOp->wFunc != FO_COPY && lpFileOp->wFunc != FO_DELETE) || (lpFileOp->fFlags & FOF_MULTIDESTFILES) ||
      !ReadList(lpFileOp->pFrom, sources)) {
    result = ERROR_INVALID_PARAMETER;
  } else if (lpFileOp->wFunc == FO_COPY && (!ReadList(lpFileOp->pTo, targets) || targets.size() != 1)) {
    result = ERROR_INVALID_PARAMETER;
  } else {
    for (std::wstring& s : sources) {
      s = WithoutTrailingSep(s);
      if (s.size() > kMaxPathChars) result = ERROR_FILENAME_EXCED_RANGE;
    }
    for (std::wstring& t : targets) {
      t = WithoutTrailingSep(t);
      if (t.size() > kMaxPathChars) result = ERROR_FILENAME_EXCED_RANGE;
    }
    if (!result) result = lpFileOp->wFunc == FO_COPY ? Copy(sources, targets[0]) : Delete(sources);
  }
  if (result) lpFileOp->fAnyOperationsAborted = TRUE;
  return int(result);
}
