// The states' objects, built in this order during static initialisation (each registers itself;
// the first registration creates the registry), and the helpers the states share.
#include "UpdateStates.h"

#include "KVConfig.h"
#include "UpdateLog.h"
#include "maker/Tobrel.h"
#include "win/path.h"
#include "win/text.h"

CUP_Emergency g_upEmergency;
CUP_FromRMS g_upFromRms;
CUP_FromUSB g_upFromUsb;
CUP_Init g_upInit;
CUP_Reboot g_upReboot;
CUP_Remote g_upRemote;
CUP_Update g_upUpdate;
CUP_Validate g_upValidate;

namespace {
bool LowerWaitLine() {
  const KV_OS_VERSION kind = UpdateConfig().GetOSVersion();
  return kind == KV_OS_ZQ7730SE || kind == KV_OS_ZQ6640SE;
}
}  // namespace

int InfoWaitLine() { return LowerWaitLine() ? 3 : 2; }
int FileCtrlWaitLine() { return LowerWaitLine() ? 6 : 5; }

void PresetFileCtrl(CScreenHelper& screen, const std::wstring& title) {
  screen.PresetScreen(L"S_FILECTRL");
  screen.SetValue(1, title);
  screen.SetValue(2, L"");
  screen.SetValue(3, L"");
  screen.SetValue(FileCtrlWaitLine(), L"Please wait until ATM reboot");
}

BYTE CheckNvramValid() {
  GetMemoryAddress();
  return CheckNVRam() ? 1 : 0;
}

bool MappedFolded(const std::wstring& path, std::wstring& out) {
  std::string host;
  if (!plat::MapPath(path, host)) return false;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  out = plat::Utf8ToWide(host);
  for (wchar_t& c : out) c = plat::FoldCase(c);
  return true;
}

bool PathWithin(const std::wstring& inner, const std::wstring& outer) {
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || outer.back() == L'/' || inner[outer.size()] == L'/';
}

int FindPackageType(const std::wstring& folder) {
  for (int type = PACKAGE_MASTER_ZIP; type <= PACKAGE_PATCH_DIR; ++type) {
    // A file under a folder package's name, or a folder under a zip's, is no package.
    const DWORD a = GetFileAttributesW(CUpdateState::GetPackagePath(folder, type).c_str());
    const bool folderType = type == PACKAGE_MASTER_DIR || type == PACKAGE_PATCH_DIR;
    if (a != INVALID_FILE_ATTRIBUTES && ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) == folderType) return type;
  }
  return -1;
}

namespace {
updpkg::CPackageLock g_packageLock;
}  // namespace

bool TakePackageFolder(const std::wstring& folder) {
  // The agent holds the packages only while it stores one: still held after the bound, it is
  // stalled, and the run fails (its package stays for the next run) rather than wait for ever.
  const DWORD start = GetTickCount();
  while (!g_packageLock.Acquire(0)) {
    if (GetTickCount() - start >= kPackageFolderWaitMs) {
      // Why the wait ended: WAIT_TIMEOUT (258) while another holds it, WAIT_FAILED when the mutex
      // could not be opened.
      UPD_ERR(L"TakePackageFolder", L"[UPDATE] Failed to take the package folder [%s] in %lu ms (wait result %lu)\n",
              folder.c_str(), (unsigned long)kPackageFolderWaitMs, (unsigned long)g_packageLock.LastWait());
      return false;
    }
    UpdateDelay(100);
  }
  updpkg::RemoveLeftovers(folder, RunIsCe7());
  return true;
}

void ReleasePackageFolder() { g_packageLock.Release(); }

bool RunIsCe7() { return UpdateConfig().GetCEVersion() == KV_CE_VERSION_7; }

std::wstring CutShortPackage(const std::wstring& folder) { return updpkg::MarkedPackage(folder, RunIsCe7()); }

void RefusePatch(CScreenHelper& screen, CUpdateStateManager* context, const std::wstring& patch,
                 const std::wstring& kept, const wchar_t* func) {
  UPD_ERR(func, L"[UPDATE] PATCH REFUSED [%s]: THE INSTALL OF [%s] WAS CUT SHORT, ONLY A FULL PACKAGE IS INSTALLED\n",
          patch.c_str(), kept.c_str());
  context->m_strTitle = L"Patch refused: an interrupted update needs a full package";
  PresetFileCtrl(screen, L"Update refused");
  screen.SetValue(2, L"An interrupted update must be finished first.");
  screen.SetValue(3, L"Only a full package can be installed now.");
  screen.ShowScreen(L"S_FILECTRL");
  UpdateDelay(5000);
}

bool FolderHoldsAFile(const std::wstring& folder, const wchar_t* except) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*.*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      found = FolderHoldsAFile(folder + L"\\" + name);
    else
      found = !except || !plat::EqualIgnoringCase(name, except);
  } while (!found && FindNextFileW(h, &fd));
  FindClose(h);
  return found;
}

// Removes the four package names from the folder, so that the search after the staging finds
// the staged package and not one an earlier download left.
void RemoveStalePackages(const std::wstring& folder) {
  for (int type = PACKAGE_MASTER_ZIP; type <= PACKAGE_PATCH_DIR; ++type)
    updpkg::RemovePackage(CUpdateState::GetPackagePath(folder, type));
}

// The repository library must stage into the local staging folder, where validation and install
// work.
bool IsLocalStagingFolder(const std::wstring& folder, const std::wstring& local) {
  auto trim = [](std::wstring s) {
    while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    return s;
  };
  return plat::EqualIgnoringCase(trim(folder), trim(local));
}

void ShowStep(CScreenHelper& screen, const wchar_t* text) {
  screen.SetValue(2, text);
  screen.SetValue(3, L"");
  screen.UpdateScreen();
  UpdateDelay(100);
}

bool StageRepositoryPackage(CScreenHelper& screen, CUpdateRepoService& service, const Manifest& manifest,
                            CUpdateStateManager* context, const wchar_t* func) {
  ShowStep(screen, L"[ Downloading S/W... ]");
  const std::wstring& local = context->m_strLocalPath;
  // A file staged under a name of the hand-off would be taken for what that name stands for, or
  // land on the package set aside below.
  if (updpkg::IsHandOffName(manifest.strFile)) {
    UPD_ERR(func, L"Staging failed: a name of the package hand-off [%s]\r\n", manifest.strFile.c_str());
    return false;
  }
  if (!TakePackageFolder(local)) return false;
  // The package of an install cut short is set aside, not removed, until the staged package is
  // known: only a full package takes its place.
  const std::wstring kept = CutShortPackage(local);
  if (!kept.empty() && !updpkg::ParkPackage(local, kept)) {
    UPD_ERR(func, L"Staging failed: the package [%s] of the install cut short cannot be set aside\r\n", kept.c_str());
    return false;
  }
  auto giveBack = [&]() {
    if (kept.empty()) return;
    RemoveStalePackages(local);
    updpkg::UnparkPackage(local, kept);
  };
  RemoveStalePackages(local);
  PreStagingResult staged;
  if (service.StageAndValidateSoftwareUpgrade(manifest, staged) != 0) {
    UPD_ERR(func, L"Staging failed\r\n");
    giveBack();
    return false;
  }
  if (!IsLocalStagingFolder(staged.strFolder, local)) {
    UPD_ERR(func, L"Staging failed: [%s] is not the local staging folder [%s]\r\n", staged.strFolder.c_str(),
            local.c_str());
    giveBack();
    return false;
  }
  const int type = FindPackageType(staged.strFolder);
  context->m_nPackageType = type;
  if (type < 0) {
    UPD_ERR(func, L"No valid files found\r\n");
    giveBack();
    return false;
  }
  if (!kept.empty()) {
    const std::wstring path = CUpdateState::GetPackagePath(local, type);
    if (IsPatchType(type)) {
      giveBack();
      RefusePatch(screen, context, path, kept, func);
      context->m_nPackageType = -1;
      return false;
    }
    // The staged full package takes the kept one's place; the mark goes over to it first. Unless
    // the mark names it, the kept package stays: an install begun unmarked could be cut short and
    // replaced by a later patch.
    if (!updpkg::MarkInstall(local, {path, updpkg::ParkPath(kept)})) {
      UPD_ERR(func, L"Staging failed: the install of [%s] cannot be marked in [%s]\r\n", path.c_str(), local.c_str());
      giveBack();
      context->m_nPackageType = -1;
      return false;
    }
    updpkg::DeleteTree(updpkg::ParkPath(kept));
    updpkg::MarkInstall(local, {path});
  }
  return true;
}
