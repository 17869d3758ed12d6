#include "FileMgr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "UpdateLog.h"
#include "UpdateStateManager.h"
#include "win/text.h"

namespace {

// The walks' path buffers hold 255 characters with the terminator.
constexpr size_t kMaxWalkPath = 254;

bool JoinPath(const std::wstring& folder, const std::wstring& name, std::wstring& out) {
  if (folder.size() + 1 + name.size() > kMaxWalkPath) return false;
  out = folder + L"\\" + name;
  return true;
}

DWORD PauseSetting(const char* name, DWORD def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  if (end == v || *end || ms < 0) return def;
  return ms > 60000 ? 60000 : DWORD(ms);
}

void Pause(DWORD ms) {
  if (ms) UpdateDelay(ms);
}

bool IsDots(const WIN32_FIND_DATAW& fd) {
  return !std::wcscmp(fd.cFileName, L".") || !std::wcscmp(fd.cFileName, L"..");
}

// The shell's name lists: each name ends in a NUL, the list in a second one.
constexpr size_t kMaxShellPath = 259;

struct ShellPath {
  wchar_t text[kMaxShellPath + 2] = {};
  bool Set(const std::wstring& path) {
    if (path.empty() || path.size() > kMaxShellPath) return false;
    std::copy(path.begin(), path.end(), text);
    return true;
  }
};

BOOL RunShellOperation(UINT func, const ShellPath& from, const ShellPath* to, FILEOP_FLAGS flags) {
  SHFILEOPSTRUCTW op = {};
  op.wFunc = func;
  op.pFrom = from.text;
  op.pTo = to ? to->text : nullptr;
  op.fFlags = flags;
  // A zero result with an aborted operation is still a failure.
  return SHFileOperationW(&op) == 0 && !op.fAnyOperationsAborted ? TRUE : FALSE;
}

int Percent(int done, int total) { return int(std::lround(double(done) * 100.0 / double(total))); }

// Opens the search of folder\mask. INVALID_HANDLE_VALUE with `empty` set when the folder exists
// but nothing in it matches.
HANDLE OpenSearch(const std::wstring& folder, const std::wstring& mask, std::wstring& searchPath,
                  WIN32_FIND_DATAW& fd, bool& empty, DWORD& error) {
  empty = false;
  error = 0;
  if (!JoinPath(folder, mask, searchPath)) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = FindFirstFileW(searchPath.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    empty = (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) && CFileMgr::IsDirectory(folder);
  }
  return h;
}

// Walks the entries of folder\searchMask (dots skipped), giving each with its full path to `visit`,
// which returns false when the entry failed. The search's own failures are logged under `func`
// (naming `shownMask`); a path too long is logged and skipped, and with `tooLongFails` also fails
// the walk. TRUE when nothing failed.
template <class Visit>
BOOL WalkFolder(const wchar_t* func, const std::wstring& folder, const std::wstring& searchMask,
                const std::wstring& shownMask, bool tooLongFails, Visit visit) {
  WIN32_FIND_DATAW fd;
  std::wstring searchPath;
  bool empty;
  DWORD err;
  HANDLE h = OpenSearch(folder, searchMask, searchPath, fd, empty, err);
  if (h == INVALID_HANDLE_VALUE) {
    if (empty) return TRUE;
    UPD_ERR(func, L"No. [%s\\%s] SearhDir[%s] Directory. Error(0x%08X)(%ld)\n", folder.c_str(), shownMask.c_str(),
            searchPath.c_str(), err, err);
    return FALSE;
  }
  BOOL ok = TRUE;
  do {
    if (IsDots(fd)) continue;
    std::wstring path;
    if (!JoinPath(folder, fd.cFileName, path)) {
      UPD_ERR(func, L"Path too long [%s\\%s]\n", folder.c_str(), fd.cFileName);
      if (tooLongFails) ok = FALSE;
      continue;
    }
    if (!visit(path, fd)) ok = FALSE;
  } while (FindNextFileW(h, &fd));
  err = GetLastError();
  if (err != ERROR_NO_MORE_FILES) {
    UPD_ERR(func, L"Unable to fine next file. error[0x%08X][%ld]\n", err, err);
    ok = FALSE;
  }
  if (!FindClose(h)) UPD_ERR(func, L"Unable to close search handle\n");
  return ok;
}

}  // namespace

DWORD CFileMgr::CountPauseMs() { return PauseSetting("UPDATE_COUNT_PAUSE_MS", 5); }
DWORD CFileMgr::FilePauseMs() { return PauseSetting("UPDATE_FILE_PAUSE_MS", 10); }

BOOL CFileMgr::IsFileExist(const std::wstring& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(h);
  return TRUE;
}

BOOL CFileMgr::IsDirectory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? TRUE : FALSE;
}

BOOL CFileMgr::CountFileInDirectory(const std::wstring& folder, const std::wstring& mask, int* count) {
  const DWORD pause = CountPauseMs();
  const BOOL ok = WalkFolder(L"CFileMgr::CountFileInDirectory", folder, mask, mask, true,
                             [&](const std::wstring& path, const WIN32_FIND_DATAW& fd) {
                               bool entryOk = true;
                               if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                                 if (plat::EqualIgnoringCase(fd.cFileName, mask)) return true;
                                 entryOk = CountFileInDirectory(path, L"*.*", count);
                               }
                               if (count) ++*count;
                               Pause(pause);
                               return entryOk;
                             });
  Pause(FilePauseMs());
  return ok;
}

void CFileMgr::DeleteOneFile(const std::wstring& path, const WIN32_FIND_DATAW& fd, int progress, int* done,
                             int total) {
  static const wchar_t kFunc[] = L"CFileMgr::DeleteFileInDirectory";
  const DWORD pause = FilePauseMs();
  if (total > 0 && done) ++*done;
  if (progress == 1) {
    const std::wstring text =
        total > 0 && done
            ? plat::FormatW(L"[ Deleting... ]  %3d%% - %4d/%4d%s%s", Percent(*done, total), *done, total, L"\r",
                            fd.cFileName)
            : plat::FormatW(L"[ Deleting... ]%s%s", L"\r", fd.cFileName);
    UPD_ERR(kFunc, L"%s\n", text.c_str());
    SetValue(2, text);
    UpdateScreen();
    Pause(pause);
  }
  if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(path.c_str())) {
    const DWORD err = GetLastError();
    UPD_ERR(kFunc, L"RemoveDirectory Failed. error[0x%08X][%ld]\n", err, err);
  }
  Pause(pause);
}

BOOL CFileMgr::DeleteFileInDirectory(const std::wstring& folder, const std::wstring& mask, int progress, int* done,
                                     int total) {
  static const wchar_t kFunc[] = L"CFileMgr::DeleteFileInDirectory";
  const DWORD pause = FilePauseMs();
  const BOOL ok = WalkFolder(kFunc, folder, mask, mask, false, [&](const std::wstring& path, const WIN32_FIND_DATAW& fd) {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DeleteOneFile(path, fd, progress, done, total);
      return true;
    }
    if (plat::EqualIgnoringCase(fd.cFileName, mask)) return true;
    DeleteFileInDirectory(path, L"*.*", progress, done, total);
    if (total > 0 && done) ++*done;
    if (!RemoveDirectoryW(path.c_str())) {
      const DWORD err = GetLastError();
      UPD_ERR(kFunc, L"RemoveDirectory Failed. error[0x%08X][%ld]\n", err, err);
    }
    Pause(pause);
    return true;
  });
  Pause(pause);
  return ok;
}

BOOL CFileMgr::DeleteMatchingFilesInTree(const std::wstring& folder, const std::wstring& mask, int progress) {
  const BOOL ok = WalkFolder(L"CFileMgr::DeleteMatchingFilesInTree", folder, L"*.*", mask, false,
                             [&](const std::wstring& path, const WIN32_FIND_DATAW& fd) {
                               // Every sub-folder is searched, whatever its name; folders themselves stay.
                               if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                                 return DeleteMatchingFilesInTree(path, mask, progress) != FALSE;
                               if (plat::WildcardMatch(mask, fd.cFileName)) DeleteOneFile(path, fd, progress, nullptr, 0);
                               return true;
                             });
  Pause(FilePauseMs());
  return ok;
}

BOOL CFileMgr::CopyFileInDirectory(const std::wstring& source, const std::wstring& mask, const std::wstring& target,
                                   int progress, int* done, int total) {
  static const wchar_t kFunc[] = L"CFileMgr::CopyFileInDirectory";
  const DWORD pause = FilePauseMs();
  WIN32_FIND_DATAW fd;
  std::wstring searchPath;
  bool empty;
  DWORD err;
  HANDLE h = OpenSearch(source, mask, searchPath, fd, empty, err);
  if (h == INVALID_HANDLE_VALUE) {
    if (empty) return TRUE;
    UPD_ERR(kFunc, L"No. [%s\\%s] Directory. Error(0x08X)(%ld)\n", source.c_str(), mask.c_str(), err);
    return FALSE;
  }
  BOOL ok = TRUE;
  do {
    if (IsDots(fd)) continue;
    std::wstring from, to;
    if (!JoinPath(source, fd.cFileName, from) || !JoinPath(target, fd.cFileName, to)) {
      UPD_ERR(kFunc, L"Path too long [%s\\%s] -> [%s]\n", source.c_str(), fd.cFileName, target.c_str());
      ok = FALSE;
      break;
    }
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (plat::EqualIgnoringCase(fd.cFileName, mask)) continue;
      CreateDirectoryW(to.c_str(), nullptr);
      if (total > 0 && done) ++*done;
      Pause(pause);
      if (!CopyFileInDirectory(from, L"*.*", to, progress, done, total)) {
        ok = FALSE;
        break;
      }
      continue;
    }
    if (total > 0 && done) ++*done;
    if (progress == 1) {
      const std::wstring text =
          total > 0 && done
              ? plat::FormatW(L"[ Copying... ]  %3d%% - %4d/%4d%sFROM : %s%sTO     : %s", Percent(*done, total), *done,
                              total, L"\r", fd.cFileName, L"\r", fd.cFileName)
              : plat::FormatW(L"[ Copying... ]%sFROM : %s%sTO     : %s", L"\r", fd.cFileName, L"\r", fd.cFileName);
      UPD_ERR(kFunc, L"%s\n", text.c_str());
      SetValue(2, text);
      UpdateScreen();
      Pause(pause);
    }
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(to.c_str());
    Pause(pause);
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      err = GetLastError();
      UPD_ERR(kFunc, L"[UPDATE] Failed to Copy (0x%08X)(%ld) [%s] -> [%s]\n", err, err, from.c_str(), to.c_str());
      ok = FALSE;
      break;
    }
  } while (FindNextFileW(h, &fd));
  if (ok) {
    err = GetLastError();
    if (err != ERROR_NO_MORE_FILES) {
      UPD_ERR(kFunc, L"Unable to fine next file. error[0x%08X][%ld]\n", err, err);
      ok = FALSE;
    }
  }
  if (!FindClose(h)) UPD_ERR(kFunc, L"Unable to close search handle\n");
  Pause(pause);
  return ok;
}

BOOL CFileMgr::CopyDirectory(const std::wstring& source, const std::wstring& target) {
  ShellPath from, to;
  if (!from.Set(source) || !to.Set(target)) return FALSE;
  return RunShellOperation(FO_COPY, from, &to, FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI);
}

BOOL CFileMgr::DeleteDirectory(const std::wstring& folder) {
  ShellPath from;
  if (!from.Set(folder)) return FALSE;
  return RunShellOperation(FO_DELETE, from, nullptr, FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI);
}
