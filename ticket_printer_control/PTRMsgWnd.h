// The hidden message window of one control instance: it takes the completions and events that
// the context window routes to it and hands them to its instance's service.
#pragma once

#include <memory>

#include <afxwin.h>

class CService;

class CPTRMsgWnd : public CWnd {
 public:
  explicit CPTRMsgWnd(CService* pService);
  ~CPTRMsgWnd() override;

  // For EnumWindows: posts WM_REFRESH_STATUS to the context windows of other processes.
  static BOOL CALLBACK EnumContextWindowsProc(HWND hWnd, LPARAM lParam);

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  CService* m_pService;
  // Cleared by the destructor; a handler run inside a wait may destroy the window.
  std::shared_ptr<bool> m_alive;
};
