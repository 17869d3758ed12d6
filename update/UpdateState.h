// The root of the update program's state classes. A state is a static object that registers
// itself under its name; its Process returns the name of the next state. The helpers every state
// uses to name a package and to read the program's registry values live here too.
#pragma once

#include <windows.h>

#include <string>

class CUpdateStateManager;

// The program's registry key (HKEY_LOCAL_MACHINE) and its two values.
#define UPDATE_REG_KEY L"SOFTWARE\\ATM\\APP"
#define UPDATE_REG_MODE L"RMSFileUpdate"
#define UPDATE_REG_REMOTE_VERSION L"RemoteDownloadVersion"

// Package types, in the order they are searched.
enum UpdatePackageType {
  PACKAGE_MASTER_ZIP = 0,
  PACKAGE_MASTER_DIR = 1,
  PACKAGE_PATCH_ZIP = 2,
  PACKAGE_PATCH_DIR = 3,
};

class CUpdateState {
 public:
  CUpdateState() = default;
  explicit CUpdateState(const std::wstring& name) : m_strStateName(name) {}
  virtual ~CUpdateState() = default;
  CUpdateState(const CUpdateState&) = delete;
  CUpdateState& operator=(const CUpdateState&) = delete;

  virtual void OnEnter() {}
  // The next state's name; the empty name ends the run.
  virtual std::wstring Process(CUpdateStateManager* context) {
    (void)context;
    return std::wstring();
  }
  virtual void OnExit(const std::wstring& next) { (void)next; }

  const std::wstring& GetStateName() const { return m_strStateName; }

  // "<base>\MASTER.ZIP", "<base>\MASTER", "<base>\PATCH.ZIP" or "<base>\PATCH" for types 0 to 3
  // ("MASTER7" and "PATCH7" on Windows CE 7); empty for any other type.
  static std::wstring GetPackagePath(const std::wstring& base, int type);
  // The value under HKEY_LOCAL_MACHINE\<key>. A missing key or value is created holding the
  // default, which is then read back; a value that exists but cannot be read as asked (another
  // type, or a text too long for the 1024-character buffer) is left as it is and gives the
  // default (the empty text).
  static DWORD ReadRegistryDword(const std::wstring& key, const std::wstring& value, DWORD def);
  static std::wstring ReadRegistryString(const std::wstring& key, const std::wstring& value);

 protected:
  std::wstring m_strStateName;
};
