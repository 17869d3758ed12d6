// "UP_EMERGENCY": the automatic recovery from the update repository after nobody inserted a
// medium.
#include <cstdlib>
#include <cwchar>

#include "KVConfig.h"
#include "UpdateLog.h"
#include "UpdateStates.h"
#include "maker/Nimbrel.h"
#include "maker/PZCdmDrv.h"
#include "maker/Tobrel.h"
#include "maker/Wenlo.h"
#include "win/text.h"

namespace {
const wchar_t kFunc[] = L"CUP_Emergency::Process";
}  // namespace

CUP_Emergency::CUP_Emergency() : CFileMgr(L"UP_EMERGENCY") { CUpdateStateManager::RegisterState(m_strStateName, this); }

// Uses the UPDATE_REPOSITORY_HOST environment variable when it is set and not empty, and otherwise
// the built-in host name.
std::wstring CUP_Emergency::DefaultRepositoryHost() {
  const char* v = std::getenv("UPDATE_REPOSITORY_HOST");
  return plat::Utf8ToWide(v && *v ? v : "software-repository.example.com");
}

// Each failure before staging goes to UP_FROMUSB, so the machine waits for a medium again. Only a
// staged package leads on to UP_VALIDATE.
std::wstring CUP_Emergency::Process(CUpdateStateManager* context) {
  PresetScreen(L"S_FILECTRL");
  SetValue(1, L"");
  SetValue(2, L"[ Gathering Configuration Data... ]");
  SetValue(3, L"");
  SetValue(FileCtrlWaitLine(), L"AP Software Auto-Recovery");
  ShowScreen(L"S_FILECTRL");
  UpdateDelay(100);

  // The CA files are installed only when the first one is missing, and before any connection to
  // the repository is tried.
  if (!IsFileExist(L"\\ca.pem")) CNetWork::InstallCAFiles();
  // Must be set before MakeUpdateSourceInfo and WaitForNetwork, because both read m_bValidNvram.
  m_bValidNvram = CheckNvramValid();
  UpdateSourceInfo source;
  MakeUpdateSourceInfo(&source);

  ShowStep(*this, L"[ Waiting for a network connection... ]");
  if (!WaitForNetwork(source.strHost)) {
    UPD_ERR(kFunc, L"Could not find a valid network configuration\r\n");
    return L"UP_FROMUSB";
  }

  ShowStep(*this, L"[ Downloading Metadata... ]");
  CUpdateRepoService service(&source);
  Manifest manifest;
  if (service.GetLatestPackageManifest(L"ap", manifest) != 0) {
    UPD_ERR(kFunc, L"Failed to download manifest for latest package\r\n");
    return L"UP_FROMUSB";
  }

  return StageRepositoryPackage(*this, service, manifest, context, kFunc) ? L"UP_VALIDATE" : L"UP_FROMUSB";
}

// Tries up to three settings in turn, each with a 60000 ms wait: the NVRAM network, then the
// static network, then DHCP. With invalid NVRAM only DHCP is tried, so the wait is at most 60 s
// instead of 180 s.
BOOL CUP_Emergency::WaitForNetwork(const std::wstring& host) {
  if (m_bValidNvram) {
    ApplyNvramNetwork();
    if (WaitForIpAddressOrNetworkConnection(60000, host)) return TRUE;
    SetStaticNetwork();
    if (WaitForIpAddressOrNetworkConnection(60000, host)) return TRUE;
  }
  EnableDhcp();
  return WaitForIpAddressOrNetworkConnection(60000, host);
}

// A configuration result of 0 or 5 is taken as the source. Any other result builds a default path
// instead, so this returns TRUE on every path. For example, CE 7, country "US" and an NVRAM
// parameter "X1" give {"retail","RX70","US","X",machine type}, with port and timeout 0.
BOOL CUP_Emergency::MakeUpdateSourceInfo(UpdateSourceInfo* info) {
  CUpdateRepoConfigurationManager::InstallDefaultConfigurationFiles();
  CUpdateRepoConfigurationManager configuration;
  const int rc = configuration.GetConfiguration(info);
  if (rc == 0 || rc == 5) return TRUE;
  const CKVConfig config = UpdateConfig();
  std::wstring lineage = L"V";
  if (m_bValidNvram) {
    const std::wstring parameter = MemGetStr(20, 1093, nullptr);
    // Only the first character of the NVRAM string is used. An empty string keeps the default "V".
    if (!parameter.empty()) lineage = parameter.substr(0, 1);
  }
  info->strHost = DefaultRepositoryHost();
  info->arrPath = {L"retail", config.GetCEVersion() == KV_CE_VERSION_7 ? L"RX70" : L"RX60", GetCountryCode(), lineage,
                   config.GetMachineType()};
  info->nPort = 0;
  info->nTimeoutSec = 0;
  return TRUE;
}

// The CDU firmware version is tried first, then the NVRAM currency, and "US" is the last resort.
std::wstring CUP_Emergency::GetCountryCode() {
  std::wstring code;
  if (GetCountryCodeFromCDU(code)) return code;
  if (GetCountryCodeFromCurrency(code)) return code;
  return L"US";
}

// The first character decides: 'U' gives US, 'M' gives MEX and 'C' gives CAN. The whole string "A"
// also gives CAN, while "AB" or an empty version gives FALSE.
BOOL CUP_Emergency::CountryFromCduVersion(const std::wstring& version, std::wstring& code) {
  if (!version.empty() && version[0] == L'U') {
    code = L"US";
    return TRUE;
  }
  if (!version.empty() && version[0] == L'M') {
    code = L"MEX";
    return TRUE;
  }
  if (version == L"A" || (!version.empty() && version[0] == L'C')) {
    code = L"CAN";
    return TRUE;
  }
  return FALSE;
}

// The driver is loaded at run time, and all three entry points are needed. open() returning 0
// counts as failure, close() runs only after a successful open, and the library is freed on every
// path once it has loaded.
BOOL CUP_Emergency::GetCountryCodeFromCDU(std::wstring& code) {
  static const wchar_t kCdu[] = L"CUP_Emergency::GetCountryCodeFromCDU";
  HMODULE driver = LoadLibraryW(L"\\ATM\\PZCdmDrv.dll");
  if (!driver) return FALSE;
  auto open = reinterpret_cast<PFN_CDM_OpenDevice>(GetProcAddress(driver, L"CDM_OpenDevice"));
  auto close = reinterpret_cast<PFN_CDM_CloseDevice>(GetProcAddress(driver, L"CDM_CloseDevice"));
  auto version = reinterpret_cast<PFN_CDM_GetVersion>(GetProcAddress(driver, L"CDM_GetVersion"));
  BOOL found = FALSE;
  if (!open || !close || !version) {
    UPD_ERR(kCdu, L"Unable to load CDU diagnostic functions.\r\n");
  } else if (open() == 0) {
    UPD_ERR(kCdu, L"CDU open failed.\r\n");
  } else {
    WORD hwType = 0, swType = 0;
    BYTE info[16] = {};
    WCHAR text[CDM_VERSION_CHARS] = {};
    if (version(&hwType, info, text, &swType) != 0) {
      UPD_ERR(kCdu, L"CDU version poll failed.\r\n");
    } else {
      // A text that fills the buffer has no terminator: it is read within the buffer.
      found = CountryFromCduVersion(std::wstring(text, wcsnlen(text, CDM_VERSION_CHARS)), code);
    }
    close();
  }
  FreeLibrary(driver);
  return found;
}

BOOL CUP_Emergency::GetCountryCodeFromCurrency(std::wstring& code) {
  // The currency is read from NVRAM, so invalid NVRAM gives no code.
  if (!m_bValidNvram) return FALSE;
  const std::wstring currency = MemGetStr(22, 6507, nullptr);
  // An unknown currency gives no code, so that the country falls back to "US".
  if (currency == L"USD") {
    code = L"US";
  } else if (currency == L"CAD") {
    code = L"CAN";
  } else if (currency == L"MXN") {
    code = L"MEX";
  } else {
    return FALSE;
  }
  return TRUE;
}
