// The state manager, which is also the update context every state reads and writes, the state
// registry behind it, and the program's pause.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "KVConfig.h"
#include "UpdateSync.h"

class CUpdateState;

class CUpdateStateManager {
 public:
  CUpdateStateManager();
  ~CUpdateStateManager();
  CUpdateStateManager(const CUpdateStateManager&) = delete;
  CUpdateStateManager& operator=(const CUpdateStateManager&) = delete;

  int m_nResult;          // 1 when the update succeeded
  int m_nUpdateMode;      // -1 until read
  int m_nPackageType;     // 0..3, -1 until found
  std::wstring m_strUsbPath;
  std::wstring m_strDownloadPath;
  std::wstring m_strSdPath;
  std::wstring m_strLocalPath;
  std::wstring m_strTitle;

  // Creates the screen engine (which makes the registry ready).
  BOOL Init(HINSTANCE hInstance);
  // Creates the registry on first use; a second object under a name replaces the first.
  static BOOL RegisterState(const std::wstring& name, CUpdateState* state);
  // Null while the registry is not ready, before the first registration, and for unknown names.
  static CUpdateState* FindState(const std::wstring& name);
  void ResetContext();
  // Runs the states from `first` until a name is not found.
  void Run(const std::wstring& first);
};

extern CUpdateStateManager g_stateManager;

// Set when the screen engine is created, cleared when it is released.
extern std::atomic<bool> g_bRegistryReady;

// The program's machine-configuration object (g_config), as a copy: the machine is probed at the
// first use, once the run has begun (not during static initialisation, before the platform is
// up). ReloadUpdateConfig probes it again, for tests that change the simulated machine.
CKVConfig UpdateConfig();
void ReloadUpdateConfig();

// The program's pause: a wait on an event that is never set (a plain pause when the event could
// not be made). On a replaceable clock that only moves when told, the pause moves that clock.
void UpdateDelay(DWORD milliseconds);
// The same on a given event, for tests of the fallback.
void UpdateDelayOn(CSyncEvent& event, DWORD milliseconds);
