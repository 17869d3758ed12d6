#include "QuellitEntry.h"

#include <cstring>
#include <new>
#include <string>

#include "QuellitDev.h"
#include "QuellitEpicDev.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "TicketTrace.h"

// The process-wide objects, in one unit so that they are built in this order and destroyed in the
// reverse one: the two stop events, the main-board library, then the mapping of area 5.
CScopedEvent g_StopEventGen5(TRUE);
CScopedEvent g_StopEventEpic(TRUE);
CTQ6100DllLoader g_MainBoardDll;

namespace {

// g_pSystemArea is shared with the device library's sources, so it is defined with the registry
// helpers and set here, once the loader stands. The mapping is never released at exit.
bool MapSystemArea() {
  g_pMainBoardDll = &g_MainBoardDll;
  g_pSystemArea = g_MainBoardDll.GetSystemAddr(TicketNvramEntries::kArea, TicketNvramEntries::kAreaSize);
  return g_pSystemArea != nullptr;
}
const bool g_bSystemAreaMapped = MapSystemArea();

const char kServiceTag[] = "SERVICE:";
const char kTicketDeviceDefault[] = "GEN5";

enum class RegType { Sz, Dword };
struct RegistrationValue {
  HKEY root;
  const wchar_t* key;
  const wchar_t* name;
  RegType type;
  const wchar_t* text;
  DWORD number;
};

#define LOGICAL_SERVICE L".DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter"
#define SERVICE_PROVIDER L"SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit"

const RegistrationValue kRegistration[] = {
    {HKEY_USERS, LOGICAL_SERVICE, L"Class", RegType::Sz, L"PTR", 0},
    {HKEY_USERS, LOGICAL_SERVICE, L"Type", RegType::Sz, L"PTR", 0},
    {HKEY_USERS, LOGICAL_SERVICE, L"Provider", RegType::Sz, L"Quellit", 0},
    {HKEY_USERS, LOGICAL_SERVICE, L"port", RegType::Dword, nullptr, 8015},
    {HKEY_LOCAL_MACHINE, SERVICE_PROVIDER, L"exec", RegType::Sz, L"\\ATM\\Quellit.exe", 0},
    {HKEY_LOCAL_MACHINE, SERVICE_PROVIDER, L"version", RegType::Sz, L"3.00", 0},
    {HKEY_LOCAL_MACHINE, SERVICE_PROVIDER, L"vendor_name", RegType::Sz, L"corvane", 0},
    {HKEY_LOCAL_MACHINE, SERVICE_PROVIDER, L"dllname", RegType::Sz, L"WFSPI30.dll", 0},
    {HKEY_LOCAL_MACHINE, SERVICE_PROVIDER, L"class", RegType::Sz, L"PTR", 0},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", L"ComPort", RegType::Sz, L"COM5", 0},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvia", L"TraceType", RegType::Dword, nullptr, 2},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvia", L"TraceLevel", RegType::Dword, nullptr, 5},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

CWFPrinter* g_pQuellitDevice = nullptr;

BOOL QuellitServiceName(LPCWSTR commandLine, char* serviceName) {
  std::string line = plat::WideToAnsi(commandLine ? commandLine : L"");
  if (line.size() > QUELLIT_CMDLINE_SIZE - 1) line.resize(QUELLIT_CMDLINE_SIZE - 1);
  const char* tag = std::strstr(line.c_str(), kServiceTag);
  if (!tag) {
    serviceName[0] = '\0';
    return FALSE;
  }
  std::strcpy(serviceName, tag + (sizeof kServiceTag - 1));
  return TRUE;
}

void QuellitRegister() {
  for (const RegistrationValue& v : kRegistration) {
    if (v.type == RegType::Sz)
      RegSetString(v.root, v.key, v.name, v.text);
    else
      RegSetDword(v.root, v.key, v.name, v.number);
  }
}

BOOL QuellitIsEpic(const char* ticketDevice) {
  std::string s = ticketDevice ? ticketDevice : "";
  size_t first = 0, last = s.size();
  while (first < last && IsBlank(s[first])) ++first;
  while (last > first && IsBlank(s[last - 1])) --last;
  return _stricmp(s.substr(first, last - first).c_str(), "EPIC") == 0;
}

CWFPrinter* QuellitCreateDevice(char* serviceName) {
  // GetRegString's buffer is shared: the text is copied at once.
  const std::string ticketDevice = GetRegString(TICKET_REG_SETTINGS, "TicketDevice", kTicketDeviceDefault, __FILE__);
  TraceLogFormat("INFORMATION", "CQuellitDev::DeviceOpen", L"Use Registry=[%s]",
                 plat::AnsiToWide(ticketDevice).c_str());
  try {
    if (QuellitIsEpic(ticketDevice.c_str())) return new (std::nothrow) CQuellitEpicDev(serviceName);
    return new (std::nothrow) CQuellitDev(serviceName);
  } catch (...) {
    // A member that cannot get its memory counts as a failed allocation of the object.
    return nullptr;
  }
}

int QuellitRun(HINSTANCE instance, char* serviceName, CWFPrinter* device, PFN_WFPTR30_RUN run) {
  if (!device) {
    TraceLog("Error", "WinMain", "Device allocation failed.");
    return QUELLIT_EXIT_NO_DEVICE;
  }
  return run(instance, QUELLIT_PROVIDER_NAME, serviceName, device);
}

int QuellitWinMain(HINSTANCE instance, LPCWSTR commandLine, PFN_WFPTR30_RUN run) {
  char serviceName[QUELLIT_CMDLINE_SIZE];
  if (!QuellitServiceName(commandLine, serviceName)) {
    QuellitRegister();
    MessageBoxW(nullptr, L"Cannot launch command console.", L"Quellit", MB_OK);
    return 0;
  }
  g_pQuellitDevice = QuellitCreateDevice(serviceName);
  return QuellitRun(instance, serviceName, g_pQuellitDevice, run);
}
