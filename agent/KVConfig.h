// The machine-configuration probe: which controller model and Windows CE version this is, how
// the model's screens are laid out, and where the update folders are. Everything is decided in
// the constructor (from the platform driver "SFO1:", the screen size and the OS version); the
// object only answers afterwards and may be read from any thread. The probe reports only on the
// kernel debug output.
//
// Shared with the update program, which asks for the model, the CE version, its own screen's
// layout and the three update folders.
#pragma once

#include <windows.h>

#include <string>

enum KV_OS_VERSION : int32_t {
  KV_OS_UNKNOWN = 0,
  KV_OS_KV4810_B = 2,
  KV_OS_KV4810_L = 3,
  KV_OS_KV4810_T_T = 4,
  KV_OS_KV3320SE = 5,
  KV_OS_KV4810_F_T = 6,
  KV_OS_KV3150SE = 7,
  KV_OS_ZQ7730SE = 10,
  KV_OS_ZQ6640SE = 11,
  KV_OS_ZQ6640_F_T = 12,
};

enum KV_CE_VERSION : int32_t {
  KV_CE_VERSION_6 = 0,
  KV_CE_VERSION_7 = 1,
};

// Index of a screen record.
enum KV_SCR_TYPE : int32_t {
  KV_SCR_FRONT = 0,
  KV_SCR_REAR = 1,
  KV_SCR_KEYMGR = 2,
  KV_SCR_UPDATE = 3,
};

// The folder kinds GetUpdatePath answers.
enum BASEDIR_TYPE : int32_t {
  BASEDIR_DOWNLOAD = 0,  // downloaded updates, also the local staging folder
  BASEDIR_USB = 1,       // the USB medium
  BASEDIR_SD = 2,        // the SD medium
};

// One screen's layout. The defaults leave the strings empty (and the numbers 0).
struct KV_SCR_CONFIG {
  int nScrType;
  int nUse;
  std::wstring strReserved;
  std::wstring strName;
  int nX;
  int nY;
  int nWidth;
  int nHeight;
  // The update screen's two removable-media folders (USB, SD); a fixed marker on the others.
  std::wstring strPath1;
  std::wstring strPath2;

  KV_SCR_CONFIG();
};

class CKVConfig {
 public:
  CKVConfig();
  CKVConfig(const CKVConfig&) = default;
  CKVConfig& operator=(const CKVConfig&) = default;
  ~CKVConfig() = default;

  KV_OS_VERSION GetOSVersion() const;
  KV_CE_VERSION GetCEVersion() const;
  std::wstring GetBootLoaderVersion() const;
  std::wstring GetTouchPanelVersion() const;
  // "KV4810", "KV4810L", "KV4810T", "KV3320SE", "KV3150SE", "ZQ7730SE", "ZQ6640SE", "ZQ6640T" or
  // "UNKNOWN".
  std::wstring GetMachineType() const;
  // A copy of the record; an index outside 0..3 gives the front screen's.
  KV_SCR_CONFIG GetScreenConfig(KV_SCR_TYPE type) const;
  // The camera needs USB 2.0.
  bool SupportsCamera() const;
  // The folder of that kind (a Windows path in the device root), from the settings
  // UPDATE_DOWNLOAD_DIR (plat::UpdateDownloadFolder: "\UPDATE\KV4810CE" when the OS version text
  // begins "Windows CE 6", "\UPDATE7" otherwise), UPDATE_USB_DIR
  // ("\Hard Disk") and UPDATE_SD_DIR ("\Storage Card"); empty for another kind.
  std::wstring GetUpdatePath(BASEDIR_TYPE type) const;

 private:
  void SetScreenConfig();
  // 1 when the value was read into the caller's buffers.
  int GetRegValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size);

  KV_OS_VERSION m_eOSVersion;
  KV_CE_VERSION m_eCEVersion;
  KV_SCR_CONFIG m_ScrConfig[4];
  std::wstring m_strTouchPanelVersion;
  std::wstring m_strBootLoaderVersion;
  DWORD m_nUSBMode;
};
