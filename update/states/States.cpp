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
    if (CFileMgr::IsFileExist(CUpdateState::GetPackagePath(folder, type))) return type;
  }
  return -1;
}

// Removes the four package names from the folder, so that the search after the staging finds
// the staged package and not one an earlier download left.
void RemoveStalePackages(const std::wstring& folder) {
  for (int type = PACKAGE_MASTER_ZIP; type <= PACKAGE_PATCH_DIR; ++type) {
    const std::wstring path = CUpdateState::GetPackagePath(folder, type);
    if (CFileMgr::IsFileExist(path)) CFileMgr::DeleteDirectory(path);
  }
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
