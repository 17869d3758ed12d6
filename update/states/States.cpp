// The states' objects, built in this order during static initialisation (each registers itself;
// the first registration creates the registry), and the helpers the states share.
#include "UpdateStates.h"

#include "KVConfig.h"
#include "UpdateLog.h"
#include "maker/Tobrel.h"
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
      UPD_ERR(L"TakePackageFolder", L"[UPDATE] Failed to take the package folder [%s] in %lu ms (%ld)\n",
              folder.c_str(), (unsigned long)kPackageFolderWaitMs, long(GetLastError()));
      return false;
    }
    UpdateDelay(100);
  }
  updpkg::RemoveLeftovers(folder);
  return true;
}

void ReleasePackageFolder() { g_packageLock.Release(); }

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
  if (!TakePackageFolder(context->m_strLocalPath)) return false;
  RemoveStalePackages(context->m_strLocalPath);
  PreStagingResult staged;
  if (service.StageAndValidateSoftwareUpgrade(manifest, staged) != 0) {
    UPD_ERR(func, L"Staging failed\r\n");
    return false;
  }
  if (!IsLocalStagingFolder(staged.strFolder, context->m_strLocalPath)) {
    UPD_ERR(func, L"Staging failed: [%s] is not the local staging folder [%s]\r\n", staged.strFolder.c_str(),
            context->m_strLocalPath.c_str());
    return false;
  }
  context->m_nPackageType = FindPackageType(staged.strFolder);
  if (context->m_nPackageType < 0) {
    UPD_ERR(func, L"No valid files found\r\n");
    return false;
  }
  return true;
}
