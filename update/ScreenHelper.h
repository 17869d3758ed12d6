// The screen helpers of the state classes, the screen engine they drive, and the thread that
// forwards the machine's function keys to the engine.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "UpdateState.h"
#include "UpdateSync.h"
#include "maker/Paskin.h"
#include "maker/Tobrel.h"

// Written by the main thread, read by the key thread.
extern std::atomic<CPaskin*> g_screenEngine;
extern HINSTANCE g_hModuleInstance;

// Resource ids of the two screen-script files.
#define IDR_UPDATE_SCRIPT 101
#define IDR_MASTER_SCREEN_DESC 102

class CScreenHelper : public CUpdateState {
 public:
  using CUpdateState::CUpdateState;

  // Keeps the handle, makes the registry ready, creates the engine and its window. Returns 1.
  static BOOL CreateScreenEngine(HINSTANCE hInstance);
  static void ReleaseScreenEngine();
  // Deletes the file, then writes the resource's bytes (type "TXT") to it; FALSE when the
  // resource is missing or the file cannot be written whole.
  static BOOL ExtractResourceToFile(int resourceId, const std::wstring& path);
  // Writes the script files and loads them into the engine. Returns 1.
  static BOOL InitScreen();

  void PresetScreen(const std::wstring& name);
  void ShowScreen(const std::wstring& name);
  void UpdateScreen();
  void SetValue(int n, const std::wstring& text);
  void SetButtonState(int n, BOOL on);
  // The next command of the screen; "TIMEOVER" when none came within the seconds (-1: 900).
  std::wstring WaitScreenCommand(int seconds);
};

class CFunctionKeyThread : public CKVCtrlThread {
 public:
  CFunctionKeyThread();
  ~CFunctionKeyThread() override;

  // Initialises the keys and the SIU and starts the thread; FALSE when it runs already.
  BOOL Start();
  // Ends the thread and waits for it.
  void Stop();
  void SetScreen(CPaskin* engine) { m_pScreen = engine; }
  void SetEnable(int enable) { m_nEnable = enable; }
  // The key name of a function-key code; null for a code that is no function key.
  static LPCWSTR KeyName(BYTE code);

 protected:
  DWORD Run() override;

 private:
  std::atomic<CPaskin*> m_pScreen;
  std::atomic<int> m_nEnable;
  std::atomic<bool> m_bStop;
  CSyncEvent m_timer;
};

extern CFunctionKeyThread g_functionKeyThread;

// The resource of that id and type built into the program; false when there is none.
bool FindUpdateResource(int id, const char* type, const char** data, size_t* size);
