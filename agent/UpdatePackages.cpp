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
  if (!handle_) {
    last_wait_ = WAIT_FAILED;
    return false;
  }
  last_wait_ = WaitForSingleObject(handle_, timeoutMs);
  held_ = last_wait_ == WAIT_OBJECT_0 || last_wait_ == WAIT_ABANDONED;
  // A take that failed keeps nothing open: a caller polling for the mutex would pile up handles.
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
  const std::wstring mark = InstallMarkPath(L"").substr(1);
  std::wstring stem;
  if (EndsWith(name, L".~new", stem)) return IsPackageName(stem) || plat::EqualIgnoringCase(stem, mark);
  if (EndsWith(name, L".~del", stem) || EndsWith(name, L".~keep", stem)) return IsPackageName(stem);
  return plat::EqualIgnoringCase(name, mark);
}

bool HoldsPackage(const std::wstring& folder) {
  for (const std::wstring& path : PackagePaths(folder))
    if (Exists(path)) return true;
  return false;
}

std::vector<std::wstring> RunPackagePaths(const std::wstring& folder, bool ce7) {
  const std::wstring master = ce7 ? L"MASTER7" : L"MASTER";
  const std::wstring patch = ce7 ? L"PATCH7" : L"PATCH";
  return {folder + L"\\" + master + L".ZIP", folder + L"\\" + master, folder + L"\\" + patch + L".ZIP",
          folder + L"\\" + patch};
}

bool IsRunMaster(const std::wstring& folder, const std::wstring& path, bool ce7) {
  const std::vector<std::wstring> run = RunPackagePaths(folder, ce7);
  return plat::EqualIgnoringCase(path, run[0]) || plat::EqualIgnoringCase(path, run[1]);
}

bool PackageExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring stem;
  return ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) != EndsWith(path, L".ZIP", stem);
}

namespace {
// The mark's text: each path in UTF-8, ended by a line end.
std::string MarkText(const std::vector<std::wstring>& packages) {
  std::string text;
  for (const std::wstring& p : packages) text += plat::WideToUtf8(p) + "\n";
  return text;
}

// What a mark holds: the paths it names, in order. A text that does not end in a line end was cut
// short while written: its last line names nothing. An empty mark is an earlier program's.
struct Mark {
  bool blank = false;
  std::vector<std::wstring> paths;
};

Mark ReadMark(const std::wstring& folder) {
  Mark mark;
  HANDLE h = CreateFileW(InstallMarkPath(folder).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return mark;
  std::string text;
  char buf[1024];
  DWORD n = 0;
  while (text.size() < 16384 && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  mark.blank = text.empty();
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (end > at) mark.paths.push_back(plat::Utf8ToWide(text.substr(at, end - at)));
  return mark;
}

// The mark's text is written here first.
std::wstring MarkWorkPath(const std::wstring& folder) { return NewPath(InstallMarkPath(folder)); }
}  // namespace

bool MarkInstall(const std::wstring& folder, const std::vector<std::wstring>& packages) {
  const std::wstring work = MarkWorkPath(folder);
  HANDLE h = CreateFileW(work.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string text = MarkText(packages);
  DWORD written = 0;
  const bool stored = WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size() &&
                      FlushFileBuffers(h);
  CloseHandle(h);
  // Written through, the rename is on the disk (the folder's entry included) before it returns.
  if (stored && MoveFileExW(work.c_str(), InstallMarkPath(folder).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  DeleteFileW(work.c_str());
  return false;
}

void UnmarkInstall(const std::wstring& folder) { DeleteFileW(InstallMarkPath(folder).c_str()); }

std::wstring MarkedPackage(const std::wstring& folder, bool ce7) {
  const Mark mark = ReadMark(folder);
  const std::vector<std::wstring> run = RunPackagePaths(folder, ce7);
  if (mark.blank) {
    for (const std::wstring& path : run)
      if (PackageExists(path)) return path;
  }
  for (const std::wstring& path : mark.paths) {
    for (const std::wstring& r : run)
      if (plat::EqualIgnoringCase(path, r) && PackageExists(r)) return r;
  }
  return std::wstring();
}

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

bool ParkPackage(const std::wstring& folder, const std::wstring& path) {
  // Named under both names first: whichever of them holds the package, the mark stands for it.
  if (!MarkInstall(folder, {ParkPath(path), path})) return false;
  Step(L"parking", path);
  return DeleteTree(ParkPath(path)) && MoveFileW(path.c_str(), ParkPath(path).c_str());
}

bool UnparkPackage(const std::wstring& folder, const std::wstring& path) {
  if (!RemovePackage(path) || !MoveFileW(ParkPath(path).c_str(), path.c_str())) return false;
  return MarkInstall(folder, {path});
}

void RemoveLeftovers(const std::wstring& folder, bool ce7) {
  // A mark rewrite cut short before its rename: the mark before it stands.
  DeleteFileW(MarkWorkPath(folder).c_str());
  // A package set aside for a repository staging comes back unless the mark already names the
  // package that took its place (the first path of the mark that exists is its package).
  std::wstring first;
  for (const std::wstring& path : ReadMark(folder).paths) {
    if (Exists(path)) {
      first = path;
      break;
    }
  }
  for (const std::wstring& path : PackagePaths(folder)) {
    if (!Exists(ParkPath(path))) continue;
    if (plat::EqualIgnoringCase(first, ParkPath(path))) {
      // What stands under the run's names came from the staging, which cleared them first.
      RemovePackages(RunPackagePaths(folder, ce7));
      UnparkPackage(folder, path);
    } else
      DeleteTree(ParkPath(path));
  }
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
  // A mark is for a package the run takes: its own installed and removed, replaced by another, or
  // of names the run never takes, it would refuse patches for ever.
  if (Exists(InstallMarkPath(folder)) && MarkedPackage(folder, ce7).empty()) UnmarkInstall(folder);
}

}  // namespace updpkg
