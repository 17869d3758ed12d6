#include "UpdatePackages.h"

#include "win/shell.h"
#include "win/text.h"
#include "win/thread.h"

namespace updpkg {

const wchar_t kPackageMutex[] = L"UpdatePackageHandOff";

namespace {
const wchar_t* const kBaseNames[] = {L"MASTER", L"PATCH", L"MASTER7", L"PATCH7"};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

StepHook& Hook() {
  static StepHook* hook = new StepHook;
  return *hook;
}

// `name` ends in `suffix` in any case of letters; `stem` then holds the rest.
bool EndsWith(const std::wstring& name, const wchar_t* suffix, std::wstring& stem) {
  const std::wstring s(suffix);
  if (name.size() < s.size() || !plat::EqualIgnoringCase(name.substr(name.size() - s.size()), s)) return false;
  stem = name.substr(0, name.size() - s.size());
  return true;
}
}  // namespace

void SetStepHook(StepHook hook) { Hook() = std::move(hook); }

void Step(const wchar_t* step, const std::wstring& path) {
  if (Hook()) Hook()(step, path);
}

CPackageLock::~CPackageLock() { Release(); }

// The mutex is opened for each hold and closed after it: a handle kept between holds would stay
// bound to the objects of the device it was opened on.
bool CPackageLock::Acquire(DWORD timeoutMs) {
  if (held_) return true;
  handle_ = CreateMutexW(nullptr, FALSE, kPackageMutex);
  if (!handle_) return false;
  const DWORD r = WaitForSingleObject(handle_, timeoutMs);
  held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  if (!held_) Close();
  return held_;
}

void CPackageLock::Release() {
  if (held_) ReleaseMutex(handle_);
  held_ = false;
  Close();
}

void CPackageLock::Close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

bool IsPackageName(const std::wstring& name) {
  for (const wchar_t* base : kBaseNames) {
    if (plat::EqualIgnoringCase(name, base) || plat::EqualIgnoringCase(name, std::wstring(base) + L".ZIP")) return true;
  }
  return false;
}

bool IsHandOffName(const std::wstring& name) {
  std::wstring stem;
  if (EndsWith(name, L".~new", stem) || EndsWith(name, L".~del", stem)) return IsPackageName(stem);
  return plat::EqualIgnoringCase(name, InstallMarkPath(L"").substr(1));
}

bool HoldsPackage(const std::wstring& folder) {
  for (const std::wstring& path : PackagePaths(folder))
    if (Exists(path)) return true;
  return false;
}

bool MarkInstall(const std::wstring& folder) {
  HANDLE h = CreateFileW(InstallMarkPath(folder).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool stored = FlushFileBuffers(h) != FALSE;
  CloseHandle(h);
  return stored;
}

void UnmarkInstall(const std::wstring& folder) { DeleteFileW(InstallMarkPath(folder).c_str()); }

bool InstallCutShort(const std::wstring& folder) { return Exists(InstallMarkPath(folder)) && HoldsPackage(folder); }

std::vector<std::wstring> PackagePaths(const std::wstring& folder) {
  std::vector<std::wstring> out;
  for (const wchar_t* base : kBaseNames) {
    out.push_back(folder + L"\\" + base + L".ZIP");
    out.push_back(folder + L"\\" + base);
  }
  return out;
}

bool DeleteTree(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    std::wstring from = path;
    from.push_back(L'\0');  // the list ends in a second NUL
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SHFileOperationW(&op);
  } else {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
  return !Exists(path);
}

bool ClaimPackage(const std::wstring& path) {
  const std::wstring claim = ClaimPath(path);
  // A claim of the same name left by a removal cut short is nothing but what is left of it.
  return DeleteTree(claim) && MoveFileW(path.c_str(), claim.c_str());
}

bool UnclaimPackage(const std::wstring& path) { return MoveFileW(ClaimPath(path).c_str(), path.c_str()) != FALSE; }

bool RemovePackage(const std::wstring& path) { return RemovePackages({path}); }

bool RemovePackages(const std::vector<std::wstring>& paths) {
  bool all = true;
  std::vector<std::wstring> claimed;
  for (const std::wstring& path : paths) {
    if (!Exists(path)) continue;
    if (!ClaimPackage(path)) {
      all = false;
      continue;
    }
    claimed.push_back(path);
    Step(L"claimed", path);
  }
  for (const std::wstring& path : claimed) {
    DeleteTree(ClaimPath(path));
    Step(L"deleted", path);
  }
  return all;
}

void RemoveLeftovers(const std::wstring& folder) {
  // A placement takes the earlier packages' names away only once its new package is whole: claims
  // beside a new package are a placement cut short, undone by giving the earlier packages their
  // names back (the host, never told of the new one, sends it again).
  bool placing = false;
  for (const std::wstring& path : PackagePaths(folder)) placing = placing || Exists(NewPath(path));
  if (placing) {
    for (const std::wstring& path : PackagePaths(folder))
      if (Exists(ClaimPath(path)) && !Exists(path)) UnclaimPackage(path);
  }
  for (const wchar_t* base : kBaseNames) {
    const std::wstring zip = folder + L"\\" + base + L".ZIP";
    const std::wstring unpacked = folder + L"\\" + base;
    // A zip goes before the folder unpacked from it: that folder without its zip, beside the
    // zip's claim, is the rest of an install's removal.
    if (Exists(ClaimPath(zip))) RemovePackage(unpacked);
    for (const std::wstring& path : {zip, unpacked}) {
      DeleteTree(ClaimPath(path));
      DeleteTree(NewPath(path));
    }
  }
  if (!HoldsPackage(folder)) UnmarkInstall(folder);
}

}  // namespace updpkg
