// The maker's platform driver "SFO1:" and the rest of the machine's profile (screen metrics, OS
// version), answered from settings so that a test or the demo can be any controller model.
//
// "SFO1:" control codes, each answered from its setting at the time of the call:
//   1  touch-panel type, 1 byte         SFO1_TOUCH_TYPE  (default 2)
//   3  boot-loader version, narrow text SFO1_BOOTLOADER  (default "V1.0.0")
//   5  USB mode, 1 byte (2: USB 2.0)    SFO1_USB_MODE    (default 2)
//   6  USB hub identity, bytes          SFO1_USB_HUB     (default "90,0,9,4")
// A setting of "none" makes the driver refuse that code (ERROR_NOT_SUPPORTED). SFO1_PRESENT=0
// takes the driver away: opening "SFO1:" then fails with ERROR_FILE_NOT_FOUND.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file.h"
#include "win/settings.h"
#include "win/sysinfo.h"
#include "win/text.h"

namespace plat {
namespace {

constexpr DWORD kIoctlTouchType = 1;
constexpr DWORD kIoctlBootLoader = 3;
constexpr DWORD kIoctlUsbMode = 5;
constexpr DWORD kIoctlUsbHub = 6;

bool Refused(const std::string& v) { return _stricmp(v.c_str(), "none") == 0; }

// A number setting; `def` when it is not a whole number.
long NumberOr(const std::string& v, long def) {
  char* end = nullptr;
  long r = std::strtol(v.c_str(), &end, 0);
  return (!v.empty() && end && *end == '\0') ? r : def;
}

BOOL FailIo(DWORD err) {
  SetLastError(err);
  return FALSE;
}

class Sfo1Device : public Device {
 public:
  BOOL IoControl(DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD* returned) override {
    *returned = 0;
    switch (code) {
      case kIoctlTouchType:
        return OneByte(GetSetting("SFO1_TOUCH_TYPE", "2"), 2, out, outSize, returned);
      case kIoctlUsbMode:
        return OneByte(GetSetting("SFO1_USB_MODE", "2"), 2, out, outSize, returned);
      case kIoctlUsbHub:
        return HubBytes(GetSetting("SFO1_USB_HUB", "90,0,9,4"), out, outSize, returned);
      case kIoctlBootLoader:
        return BootLoader(GetSetting("SFO1_BOOTLOADER", "V1.0.0"), out, outSize, returned);
      default:
        return FailIo(ERROR_NOT_SUPPORTED);
    }
  }

 private:
  static BOOL OneByte(const std::string& v, long def, void* out, DWORD outSize, DWORD* returned) {
    if (Refused(v)) return FailIo(ERROR_NOT_SUPPORTED);
    if (!out) return FailIo(ERROR_INVALID_PARAMETER);
    if (outSize < 1) return FailIo(ERROR_INSUFFICIENT_BUFFER);
    *static_cast<BYTE*>(out) = BYTE(NumberOr(v, def));
    *returned = 1;
    return TRUE;
  }

  // As many of the listed bytes as the buffer holds.
  static BOOL HubBytes(const std::string& v, void* out, DWORD outSize, DWORD* returned) {
    if (Refused(v)) return FailIo(ERROR_NOT_SUPPORTED);
    if (!out) return FailIo(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bytes;
    size_t pos = 0;
    while (pos < v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      bytes.push_back(BYTE(NumberOr(v.substr(pos, comma - pos), 0)));
      pos = comma + 1;
    }
    DWORD n = DWORD(bytes.size()) < outSize ? DWORD(bytes.size()) : outSize;
    if (n) std::memcpy(out, bytes.data(), n);
    *returned = n;
    return TRUE;
  }

  // The text in the ANSI code page, terminated when there is room; refused when it does not fit.
  static BOOL BootLoader(const std::string& v, void* out, DWORD outSize, DWORD* returned) {
    if (Refused(v)) return FailIo(ERROR_NOT_SUPPORTED);
    if (!out) return FailIo(ERROR_INVALID_PARAMETER);
    std::string text = WideToAnsi(Utf8ToWide(v));
    if (text.size() > outSize) return FailIo(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, text.data(), text.size());
    DWORD n = DWORD(text.size());
    if (n < outSize) static_cast<char*>(out)[n++] = '\0';
    *returned = n;
    return TRUE;
  }
};

HANDLE OpenSfo1(const std::wstring& name, DWORD, DWORD, DWORD, DWORD) {
  if (_wcsicmp(name.c_str(), L"SFO1:") != 0 || GetSettingInt("SFO1_PRESENT", 1) == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return HandleNew(std::make_shared<Sfo1Device>());
}

struct Sfo1Registration {
  Sfo1Registration() { RegisterDeviceOpener(L"SFO1:", OpenSfo1); }
} g_sfo1Registration;

}  // namespace
}  // namespace plat

int GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
      return int(plat::GetSettingInt("SCREEN_WIDTH", 1024));
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
      return int(plat::GetSettingInt("SCREEN_HEIGHT", 768));
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
      return 0;
    default:
      return 0;
  }
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info) return plat::FailIo(ERROR_INVALID_PARAMETER);
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return plat::FailIo(ERROR_INSUFFICIENT_BUFFER);
  DWORD part[3] = {7, 0, 0};
  const std::string v = plat::GetSetting("OS_VERSION", "7.0.0");
  const char* p = v.c_str();
  for (int i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    part[i] = DWORD(n);
    p = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  info->dwMajorVersion = part[0];
  info->dwMinorVersion = part[1];
  info->dwBuildNumber = part[2];
  info->dwPlatformId = VER_PLATFORM_WIN32_CE;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}
