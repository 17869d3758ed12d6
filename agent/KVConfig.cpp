/*
 * Probes the machine once, in the CKVConfig constructor, and afterwards only answers from its
 * fields. The constructor opens the platform driver "SFO1:" to read the USB mode, the touch type
 * and the boot loader version. It combines the touch type with the screen size to choose the
 * model, and falls back to KV4810_B when nothing was decided. It then reads the CE major version
 * and only at the end calls SetScreenConfig, which copies the model's rows from kLayouts into the
 * four screen records. The update screen's record also takes the USB and SD folders from
 * GetUpdatePath, which reads the platform settings with built-in defaults.
 */
#include "KVConfig.h"

#include <win/settings.h>
#include <win/sysinfo.h>

#include <cstring>

namespace {

// Control codes of the platform driver "SFO1:".
constexpr DWORD kSfoTouchType = 1;
constexpr DWORD kSfoBootLoaderVersion = 3;
constexpr DWORD kSfoUsbMode = 5;
constexpr DWORD kSfoUsbHub = 6;

// Written into both path fields of every record except the update screen's.
constexpr wchar_t kNoPath[] = L"__**XXXX--";

// SetScreenConfig copies use, y, width and height into a record, and always sets x to 0 and the
// screen type to 2.
struct ScreenRow {
  const wchar_t* name;  // null for the update screen, which is always "UPDATE"
  int use;
  int y;
  int width;
  int height;
};

// The trace goes to the debug output; the four rows are in KV_SCR_TYPE order (front, rear, key
// manager, update).
struct ModelLayout {
  KV_OS_VERSION model;
  const wchar_t* trace;
  ScreenRow screens[4];
};

// The layout of model 2 comes last: it serves every code not listed.
const ModelLayout kLayouts[] = {
    {KV_OS_KV4810_L,
     L"\nKV_OS_KV4810_L\n",
     {{L"FRONT_TOUCH", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 0, 1024, 600},
      {L"KEYMGR_TOUCH", 0, 0, 1024, 600},
      {nullptr, 1, 0, 1024, 600}}},
    {KV_OS_KV4810_T_T,
     L"\nKV_OS_KV4810_T_T\n",
     {{L"FRONT_TOUCH", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 720, 720, 480},
      {L"KEYMGR_TOUCH", 1, 0, 1024, 600},
      {nullptr, 1, 720, 720, 480}}},
    {KV_OS_KV3320SE,
     L"\nKV_OS_KV3320SE\n",
     {{L"3320SE_FRONT_FUNCTION", 1, 0, 800, 600},
      {L"3320SE_REAR_FUNCTION", 0, 0, 800, 600},
      {L"3320SE_KEYMGR_FUNCTION", 0, 0, 800, 600},
      {nullptr, 0, 0, 800, 600}}},
    {KV_OS_KV4810_F_T,
     L"\nKV_OS_KV4810_F_T\n",
     {{L"FRONT_FUNCTION", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 720, 720, 480},
      {L"KEYMGR_FUNCTION", 1, 0, 1024, 600},
      {nullptr, 1, 720, 720, 480}}},
    {KV_OS_KV3150SE,
     L"\nKV_OS_KV3150SE\n",
     {{L"3150_FRONT_FUNCTION", 1, 0, 640, 480},
      {L"3150_REAR_FUNCTION", 1, 0, 640, 480},
      {L"3150_KEYMGR_FUNCTION", 1, 0, 640, 480},
      {nullptr, 1, 0, 640, 480}}},
    {KV_OS_ZQ7730SE,
     L"\nKV_OS_ZQ7730SE\n",
     {{L"7730_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"7730_REAR_FUNCTION", 1, 0, 1024, 768},
      {L"7730_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {nullptr, 1, 0, 1024, 768}}},
    {KV_OS_ZQ6640SE,
     L"\nKV_OS_ZQ6640SE\n",
     {{L"6640_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"6640_REAR_FUNCTION", 1, 0, 1024, 768},
      {L"6640_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {nullptr, 1, 0, 1024, 768}}},
    {KV_OS_ZQ6640_F_T,
     L"\nKV_OS_ZQ6640_F_T\n",
     {{L"6640_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"REAR_TOUCH", 1, 1056, 720, 480},
      {L"6640_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {nullptr, 1, 1056, 720, 480}}},
    {KV_OS_KV4810_B,
     L"\nKV_OS_KV4810_B\n",
     {{L"FRONT_FUNCTION", 1, 0, 1024, 600},
      {L"REAR_FUNCTION", 0, 0, 1024, 600},
      {L"KEYMGR_FUNCTION", 0, 0, 1024, 600},
      {nullptr, 0, 0, 1024, 600}}},
};

// The bound i + 1 < n never tests the last entry, so KV_OS_KV4810_B reaches it only through the
// fallback return, as do KV_OS_UNKNOWN and any unlisted code; kLayouts must keep at least one
// entry for n - 1 to be valid.
const ModelLayout& LayoutOf(KV_OS_VERSION model) {
  const size_t n = sizeof kLayouts / sizeof kLayouts[0];
  for (size_t i = 0; i + 1 < n; ++i) {
    if (kLayouts[i].model == model) return kLayouts[i];
  }
  return kLayouts[n - 1];
}

// An unset or empty setting gives the default, otherwise the UTF-8 value is widened; e.g.
// UPDATE_USB_DIR unset gives "\Hard Disk".
std::wstring PathSetting(const char* name, const wchar_t* def) {
  std::string v = plat::GetSetting(name);
  return v.empty() ? std::wstring(def) : plat::Utf8ToWide(v);
}

}  // namespace

KV_SCR_CONFIG::KV_SCR_CONFIG() : nScrType(0), nUse(0), nX(0), nY(0), nWidth(0), nHeight(0) {}

CKVConfig::CKVConfig()
    : m_eOSVersion(KV_OS_UNKNOWN),
      m_eCEVersion(KV_CE_VERSION_6),
      m_strTouchPanelVersion(L"N/A"),
      m_strBootLoaderVersion(L"N/A"),
      m_nUSBMode(0) {
  // Opened with share mode 0; when this fails no driver value is read, so the USB mode stays 0 (no
  // camera) and the model falls to KV4810_B below.
  HANDLE hDev = CreateFileW(L"SFO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hDev == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(L"-- Create File is Invalid\n");
  } else {
    DWORD returned = 0;

    // The driver answers the USB mode in one byte.
    BYTE usb = 0;
    // A failed request is taken as mode 1; only mode 2 enables the camera and the USB hub probe.
    if (DeviceIoControl(hDev, kSfoUsbMode, nullptr, 0, &usb, 1, &returned, nullptr)) {
      m_nUSBMode = usb;
    } else {
      m_nUSBMode = 1;
      NKDbgPrintfW(L"-- USB 1.1 mode detected :( \n");
    }
    NKDbgPrintfW(L"-- USB mode = %d \n", int(m_nUSBMode));
    if (m_nUSBMode == 2) NKDbgPrintfW(L"-- USB 2.0 mode detected! \n");

    NKDbgPrintfW(L"-- TRY TOUCH TYPE\n");
    BYTE touch = 0;
    // Touch type 1 chooses between the two KV4810 touch models by screen height alone; type 2
    // chooses a function-panel model; any other type, or a failed request, leaves the model
    // unknown.
    if (DeviceIoControl(hDev, kSfoTouchType, nullptr, 0, &touch, 1, &returned, nullptr) == 1) {
      NKDbgPrintfW(L"-- SFO1 DIRVER -- out(%X)\n", unsigned(touch));
      const int width = GetSystemMetrics(SM_CXSCREEN);
      const int height = GetSystemMetrics(SM_CYSCREEN);
      if (touch == 1) {
        m_eOSVersion = height == 1200 ? KV_OS_KV4810_T_T : KV_OS_KV4810_L;
      } else if (touch == 2) {
        NKDbgPrintfW(L"-- PANEL FUNCTION Resolution(%d)\n", width);
        // The tests run in this order, so an 800-wide screen is KV3320SE whatever its height; e.g.
        // 1024x768 goes to the hub test, 1024x1536 to ZQ6640_F_T, and an unmatched size such as
        // 1024x600 to KV4810_B.
        if (width == 800) {
          m_eOSVersion = KV_OS_KV3320SE;
        } else if (height == 1200) {
          m_eOSVersion = KV_OS_KV4810_F_T;
        } else if (width == 640) {
          m_eOSVersion = KV_OS_KV3150SE;
        } else if (height == 768) {
          bool hub = false;
          if (m_nUSBMode == 2) {
            BYTE out[4] = {0, 0, 0, 0};
            DWORD got = 0;
            // The answer counts only when the call succeeded, returned exactly four bytes and they
            // match the expected pattern; otherwise, or outside USB 2.0 mode, a 768-high machine
            // is taken as ZQ7730SE.
            BOOL ok = DeviceIoControl(hDev, kSfoUsbHub, nullptr, 0, out, sizeof out, &got, nullptr);
            // Logs only the bytes the driver reported, never past the buffer.
            for (DWORD i = 0; i < got && i < sizeof out; ++i) NKDbgPrintfW(L"outbuf[%d] = %d\r\n", int(i), int(out[i]));
            hub = ok == 1 && got == 4 && out[0] == 90 && out[1] == 0 && out[2] == 9 && out[3] == 4;
            if (hub) NKDbgPrintfW(L"-- USB hub found!\r\n");
          }
          m_eOSVersion = hub ? KV_OS_ZQ6640SE : KV_OS_ZQ7730SE;
        } else if (height == 1536) {
          m_eOSVersion = KV_OS_ZQ6640_F_T;
        } else {
          m_eOSVersion = KV_OS_KV4810_B;
        }
      }
    }

    NKDbgPrintfW(L"-- TRY BOOTLOADER VERSION\n");
    char version[20 + 1] = {0};  // the driver fills 20 bytes at most; the extra one terminates
    // Passing 20 rather than 21 keeps the last byte zero whatever the driver writes.
    if (DeviceIoControl(hDev, kSfoBootLoaderVersion, nullptr, 0, version, 20, &returned, nullptr) == 1) {
      NKDbgPrintfW(L"BOOT LOADER VERSION(%S)\n", version);
      // strnlen stops at the first zero and never passes the 20 driver bytes, so padding after the
      // text is not carried into the string.
      m_strBootLoaderVersion = plat::AnsiToWide(std::string(version, strnlen(version, 20)));
    }
    CloseHandle(hDev);
  }

  // Reached when the driver could not be opened, the touch-type request failed, or the touch type
  // was neither 1 nor 2.
  if (m_eOSVersion == KV_OS_UNKNOWN) {
    m_eOSVersion = KV_OS_KV4810_B;
    NKDbgPrintfW(L"KV_OS_UNKNOWN, set m_eOSVersion to [%d]\n", int(m_eOSVersion));
  }
  NKDbgPrintfW(L"m_eOSVersion [%d]\n", int(m_eOSVersion));

  OSVERSIONINFO osv;
  std::memset(&osv, 0, sizeof osv);
  osv.dwOSVersionInfoSize = sizeof osv;
  // A failed GetVersionEx counts as major version 0, which, like any value other than 7, gives CE
  // 6.
  if (!GetVersionEx(&osv)) osv.dwMajorVersion = 0;
  NKDbgPrintfW(L"OSVERSIONINFO.dwMajorVersion [%d]\n", int(osv.dwMajorVersion));
  m_eCEVersion = osv.dwMajorVersion == 7 ? KV_CE_VERSION_7 : KV_CE_VERSION_6;

  // Must come last: it reads m_eOSVersion, which is final only here.
  SetScreenConfig();
}

// Rebuilds all four records from the model's layout; for KV_OS_KV4810_T_T, for example, the rear
// record becomes use 1, y 720, 720x480.
void CKVConfig::SetScreenConfig() {
  const ModelLayout& layout = LayoutOf(m_eOSVersion);
  NKDbgPrintfW(L"%s", layout.trace);
  for (int i = 0; i < 4; ++i) {
    const ScreenRow& row = layout.screens[i];
    KV_SCR_CONFIG& rec = m_ScrConfig[i];
    rec.nScrType = 2;
    rec.nUse = row.use;
    rec.strReserved.clear();
    rec.nX = 0;
    rec.nY = row.y;
    rec.nWidth = row.width;
    rec.nHeight = row.height;
    // Only the update record gets real folders, and its null name in the table is replaced by
    // "UPDATE".
    if (i == KV_SCR_UPDATE) {
      rec.strName = L"UPDATE";
      rec.strPath1 = GetUpdatePath(BASEDIR_USB);
      rec.strPath2 = GetUpdatePath(BASEDIR_SD);
    } else {
      rec.strName = row.name;
      rec.strPath1 = kNoPath;
      rec.strPath2 = kNoPath;
    }
  }
}

KV_OS_VERSION CKVConfig::GetOSVersion() const { return m_eOSVersion; }

KV_CE_VERSION CKVConfig::GetCEVersion() const { return m_eCEVersion; }

std::wstring CKVConfig::GetBootLoaderVersion() const { return m_strBootLoaderVersion; }

std::wstring CKVConfig::GetTouchPanelVersion() const { return m_strTouchPanelVersion; }

// Both KV4810 touch variants report "KV4810T"; since the constructor never leaves KV_OS_UNKNOWN in
// place, "UNKNOWN" comes only from a value outside the listed cases.
std::wstring CKVConfig::GetMachineType() const {
  switch (m_eOSVersion) {
    case KV_OS_KV4810_B:
      return L"KV4810";
    case KV_OS_KV4810_L:
      return L"KV4810L";
    case KV_OS_KV4810_T_T:
    case KV_OS_KV4810_F_T:
      return L"KV4810T";
    case KV_OS_KV3320SE:
      return L"KV3320SE";
    case KV_OS_KV3150SE:
      return L"KV3150SE";
    case KV_OS_ZQ7730SE:
      return L"ZQ7730SE";
    case KV_OS_ZQ6640SE:
      return L"ZQ6640SE";
    case KV_OS_ZQ6640_F_T:
      return L"ZQ6640T";
    default:
      return L"UNKNOWN";
  }
}

// Returns a copy, so callers cannot change the stored records.
KV_SCR_CONFIG CKVConfig::GetScreenConfig(KV_SCR_TYPE type) const {
  const int i = int(type);
  return (i >= 0 && i < 4) ? m_ScrConfig[i] : m_ScrConfig[0];
}

bool CKVConfig::SupportsCamera() const { return m_nUSBMode == 2; }

// Each call reads the settings again, so a changed setting shows here but not in the update record
// built by the constructor.
std::wstring CKVConfig::GetUpdatePath(BASEDIR_TYPE type) const {
  switch (type) {
    case BASEDIR_DOWNLOAD:
      // Where the agent stores a downloaded update: decided by the OS version text, not by the
      // CE version, and in the one place the repository library takes it from too.
      return plat::UpdateDownloadFolder();
    case BASEDIR_USB:
      return PathSetting("UPDATE_USB_DIR", L"\\Hard Disk");
    case BASEDIR_SD:
      return PathSetting("UPDATE_SD_DIR", L"\\Storage Card");
    default:
      return std::wstring();
  }
}

// Opens the key with KEY_ALL_ACCESS and closes it before returning; a key that cannot be opened
// and a failed query both give 0, and *size must hold the buffer's size on entry, as
// RegQueryValueExW requires.
int CKVConfig::GetRegValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  LONG status = RegQueryValueExW(key, valueName, nullptr, type, data, size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 1 : 0;
}
