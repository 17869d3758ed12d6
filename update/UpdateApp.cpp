/*
 * Runs the whole update inside InitInstance and never enters the message loop.
 */
#include "UpdateApp.h"

#include "UpdateStateManager.h"

CUpdateApp::CUpdateApp() : CWinApp(L"Update") {}

BOOL CUpdateApp::InitInstance() {
  g_stateManager.Init(m_hInstance);
  g_stateManager.Run(L"UP_INIT");
  return FALSE;
}
