// "UP_REMOTE": installs the package version that the registry names, from the update repository.
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "maker/Wenlo.h"

namespace {
const wchar_t kFunc[] = L"CUP_Remote::Process";

void ShowStep(CScreenHelper& screen, const wchar_t* text) {
  screen.SetValue(2, text);
  screen.SetValue(3, L"");
  screen.UpdateScreen();
  UpdateDelay(100);
}
}  // namespace

CUP_Remote::CUP_Remote() : CFileMgr(L"UP_REMOTE") { CUpdateStateManager::RegisterState(m_strStateName, this); }

std::wstring CUP_Remote::Process(CUpdateStateManager* context) {
  context->m_nPackageType = -1;
  const std::wstring version = ReadRegistryString(UPDATE_REG_KEY, UPDATE_REG_REMOTE_VERSION);
  if (version.empty()) {
    UPD_ERR(kFunc, L"[CUP_Remote] Destination version is empty\r\n");
    return L"UP_REBOOT";
  }

  PresetScreen(L"S_FILECTRL");
  SetValue(2, L"[ Waiting for a network connection... ]");
  SetValue(3, L"");
  ShowScreen(L"S_FILECTRL");
  UpdateDelay(100);

  m_bValidNvram = CheckNvramValid();
  if (m_bValidNvram) ApplyNvramNetwork();

  UpdateSourceInfo source;
  CUpdateRepoConfigurationManager configuration;
  if (configuration.GetConfiguration(&source) != 0) {
    UPD_ERR(kFunc, L"[CUP_Remote] Failed to get local configuration\r\n");
    return L"UP_REBOOT";
  }
  if (!WaitForIpAddressOrNetworkConnection(60000, source.strHost)) {
    UPD_ERR(kFunc, L"[CUP_Remote] Failed to get a network connection\r\n");
    SetValue(2, L"Failed to acquire an");
    SetValue(3, L"IP address.");
    UpdateScreen();
    UpdateDelay(5000);
    return L"UP_REBOOT";
  }

  ShowStep(*this, L"[ Updating Packages... ]");
  CUpdateRepoService service(&source);
  std::vector<Package> packages;
  if (service.GetComponentContents(L"ap", packages) != 0) {
    UPD_ERR(kFunc, L"[CUP_Remote] Failed to download package list\r\n");
    return L"UP_REBOOT";
  }
  const Package* wanted = nullptr;
  for (const Package& p : packages) {
    if (p.strVersion == version) {
      wanted = &p;
      break;
    }
  }
  if (!wanted) {
    UPD_ERR(kFunc, L"[CUP_Remote] Destination package version not found: %s\r\n", version.c_str());
    return L"UP_REBOOT";
  }

  ShowStep(*this, L"[ Downloading Metadata... ]");
  Manifest manifest;
  if (service.GetPackageManifest(*wanted, manifest) != 0) {
    UPD_ERR(kFunc, L"Manifest download failed\r\n");
    return L"UP_REBOOT";
  }

  ShowStep(*this, L"[ Downloading S/W... ]");
  RemoveStalePackages(context->m_strLocalPath);
  PreStagingResult staged;
  if (service.StageAndValidateSoftwareUpgrade(manifest, staged) != 0) {
    UPD_ERR(kFunc, L"Staging failed\r\n");
    return L"UP_REBOOT";
  }
  if (!IsLocalStagingFolder(staged.strFolder, context->m_strLocalPath)) {
    UPD_ERR(kFunc, L"Staging failed: [%s] is not the local staging folder [%s]\r\n", staged.strFolder.c_str(),
            context->m_strLocalPath.c_str());
    return L"UP_REBOOT";
  }
  context->m_nPackageType = FindPackageType(staged.strFolder);
  if (context->m_nPackageType < 0) {
    UPD_ERR(kFunc, L"No valid files found\r\n");
    return L"UP_REBOOT";
  }
  return L"UP_VALIDATE";
}
