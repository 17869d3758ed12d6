// "UP_REMOTE": installs the package version that the registry names, from the update repository.
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "maker/Wenlo.h"

namespace {
const wchar_t kFunc[] = L"CUP_Remote::Process";
}  // namespace

CUP_Remote::CUP_Remote() : CFileMgr(L"UP_REMOTE") { CUpdateStateManager::RegisterState(m_strStateName, this); }

// Unlike the automatic recovery, every failure here ends in UP_REBOOT rather than falling back to
// a medium.
std::wstring CUP_Remote::Process(CUpdateStateManager* context) {
  // Cleared first, so a failure before staging leaves no package type recorded.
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
  // Only the NVRAM network is applied. No static or DHCP fallback is tried here.
  if (m_bValidNvram) ApplyNvramNetwork();

  UpdateSourceInfo source;
  CUpdateRepoConfigurationManager configuration;
  // Only result 0 is accepted, with no built-in default source to fall back on.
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
  // The version must match exactly, and the first match wins. The pointer stays valid because
  // packages is not changed afterwards.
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

  // Staging is shared with UP_EMERGENCY. Only the way the manifest is chosen differs.
  return StageRepositoryPackage(*this, service, manifest, context, kFunc) ? L"UP_VALIDATE" : L"UP_REBOOT";
}
