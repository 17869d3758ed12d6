// Directory enumeration (FindFirstFileW and friends) and the Windows wildcard rules.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace plat {
namespace {

// Pattern elements after the conversion Win32 applies before matching: '?' becomes the DOS
// question mark, a '.' before a wildcard or at the end the DOS dot, a '*' before a '.' the DOS
// star. That is what makes "*.*" match "README" and "*." match only names without a dot.
enum class Tok { Lit, Star, DosStar, DosQm, DosDot };
struct Elem {
  Tok tok;
  wchar_t ch;
};

std::vector<Elem> Compile(const std::wstring& p) {
  std::vector<Elem> out;
  for (size_t i = 0; i < p.size(); ++i) {
    wchar_t c = p[i];
    wchar_t next = i + 1 < p.size() ? p[i + 1] : L'\0';
    if (c == L'?')
      out.push_back({Tok::DosQm, 0});
    else if (c == L'*')
      out.push_back({next == L'.' ? Tok::DosStar : Tok::Star, 0});
    else if (c == L'.' && (next == L'?' || next == L'*' || next == L'\0'))
      out.push_back({Tok::DosDot, 0});
    else
      out.push_back({Tok::Lit, FoldCase(c)});
  }
  return out;
}

class Matcher {
 public:
  Matcher(const std::vector<Elem>& pat, const std::wstring& name)
      : pat_(pat), name_(name), memo_((pat.size() + 1) * (name.size() + 1), -1) {
    size_t k = name.rfind(L'.');
    lastDot_ = k == std::wstring::npos ? name.size() + 1 : k;
  }
  bool Run() { return At(0, 0); }

 private:
  bool At(size_t pi, size_t ni) {
    signed char& m = memo_[pi * (name_.size() + 1) + ni];
    if (m < 0) m = Eval(pi, ni) ? 1 : 0;
    return m == 1;
  }
  bool Eval(size_t pi, size_t ni) {
    const size_t n = name_.size();
    if (pi == pat_.size()) return ni == n;
    const Elem& e = pat_[pi];
    switch (e.tok) {
      case Tok::Lit:
        return ni < n && FoldCase(name_[ni]) == e.ch && At(pi + 1, ni + 1);
      case Tok::Star:
        return At(pi + 1, ni) || (ni < n && At(pi, ni + 1));
      case Tok::DosStar:
        // Any characters, but never past the name's last dot.
        return At(pi + 1, ni) || (ni < n && ni != lastDot_ && At(pi, ni + 1));
      case Tok::DosQm:
        // One character; nothing at a dot or at the end.
        if (ni == n || name_[ni] == L'.') return At(pi + 1, ni);
        return At(pi + 1, ni + 1);
      case Tok::DosDot:
        // A dot, or nothing once the name has ended.
        if (ni == n) return At(pi + 1, ni);
        return name_[ni] == L'.' && At(pi + 1, ni + 1);
    }
    return false;
  }

  const std::vector<Elem>& pat_;
  const std::wstring& name_;
  std::vector<signed char> memo_;
  size_t lastDot_;
};

class FindObject : public KObject {
 public:
  std::mutex m;
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool IsWild(wchar_t c) { return c == L'*' || c == L'?'; }

}  // namespace

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  std::vector<Elem> pat = Compile(pattern);
  return Matcher(pat, name).Run();
}

}  // namespace plat

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (!lpFileName || !lpFindFileData) return fail(ERROR_INVALID_PARAMETER);
  std::wstring path(lpFileName);
  if (path.size() >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
  size_t sep = path.find_last_of(L"\\/");
  std::wstring folder = sep == std::wstring::npos ? std::wstring(L"\\") : path.substr(0, sep + 1);
  std::wstring pattern = sep == std::wstring::npos ? path : path.substr(sep + 1);
  // Wildcards belong to the last component only.
  size_t drive = (folder.size() >= 2 && folder[1] == L':') ? 2 : 0;
  for (size_t i = drive; i < folder.size(); ++i) {
    wchar_t c = folder[i];
    if (plat::IsWild(c) || c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|')
      return fail(ERROR_INVALID_NAME);
  }
  for (wchar_t c : pattern)
    if (c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|') return fail(ERROR_INVALID_NAME);
  std::string host;
  if (!plat::MapPath(folder, host)) return INVALID_HANDLE_VALUE;
  // Read by descriptor, never through a link put in the folder's way after the mapping.
  const int dirFd = plat::OpenMappedDir(host);
  if (dirFd < 0) return fail(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
  DIR* d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return fail(plat::ErrnoToWin32(errno));
  }
  if (pattern.empty()) {
    closedir(d);
    return fail(ERROR_FILE_NOT_FOUND);
  }
  std::vector<plat::Elem> pat = plat::Compile(pattern);
  auto obj = std::make_shared<plat::FindObject>();
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    // The platform's own state is no part of the machine's file system, whatever path led to
    // the root.
    if (plat::IsPlatformState(dirFd, e->d_name)) continue;
    std::wstring name = plat::Utf8ToWide(e->d_name);
    if (name.size() >= MAX_PATH || !plat::Matcher(pat, name).Run()) continue;
    WIN32_FILE_ATTRIBUTE_DATA a;
    // In the folder as opened; gone, or a dangling link: not listed.
    if (!plat::EntryFileAttributes(dirFd, e->d_name, host + "/" + e->d_name, &a, true)) continue;
    WIN32_FIND_DATAW fd;
    std::memset(&fd, 0, sizeof fd);
    fd.dwFileAttributes = a.dwFileAttributes;
    fd.ftCreationTime = a.ftCreationTime;
    fd.ftLastAccessTime = a.ftLastAccessTime;
    fd.ftLastWriteTime = a.ftLastWriteTime;
    fd.nFileSizeHigh = a.nFileSizeHigh;
    fd.nFileSizeLow = a.nFileSizeLow;
    std::copy(name.begin(), name.end(), fd.cFileName);
    obj->entries.push_back(fd);
  }
  closedir(d);
  if (obj->entries.empty()) return fail(ERROR_FILE_NOT_FOUND);
  std::sort(obj->entries.begin(), obj->entries.end(), [](const WIN32_FIND_DATAW& x, const WIN32_FIND_DATAW& y) {
    int c = plat::CompareIgnoringCase(x.cFileName, y.cFileName);
    return c != 0 ? c < 0 : std::wcscmp(x.cFileName, y.cFileName) < 0;
  });
  *lpFindFileData = obj->entries[0];
  obj->next = 1;
  return plat::HandleNew(obj);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto obj = plat::HandleAs<plat::FindObject>(hFindFile);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(obj->m);
  if (obj->next >= obj->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = obj->entries[obj->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  if (!plat::HandleAs<plat::FindObject>(hFindFile) || !plat::HandleClose(hFindFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
