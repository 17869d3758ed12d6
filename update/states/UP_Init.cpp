// "UP_INIT": the screen, the folders, the update mode and the object store.
#include "KVConfig.h"
#include "UpdateStates.h"
#include "win/sysmem.h"

CUP_Init::CUP_Init() : CFileMgr(L"UP_INIT") { CUpdateStateManager::RegisterState(m_strStateName, this); }

// The screen and function-key thread are started first so progress can be shown. Paths and mode
// are then set before the store is resized, and any resize failure reboots before a source state
// is chosen.
std::wstring CUP_Init::Process(CUpdateStateManager* context) {
  InitScreen();
  g_functionKeyThread.SetScreen(g_screenEngine.load());
  g_functionKeyThread.SetEnable(1);

  PresetScreen(L"S_INFO");
  SetValue(1, L"Gathering update information.");
  SetValue(InfoWaitLine(), L"Please wait until ATM reboot");
  ShowScreen(L"S_INFO");
  UpdateDelay(100);

  const CKVConfig config = UpdateConfig();
  context->m_strUsbPath = config.GetUpdatePath(BASEDIR_USB);
  context->m_strDownloadPath = config.GetUpdatePath(BASEDIR_DOWNLOAD);
  context->m_strSdPath = config.GetUpdatePath(BASEDIR_SD);
  // The local path is the same download folder, so staging and downloaded updates share one place.
  context->m_strLocalPath = config.GetUpdatePath(BASEDIR_DOWNLOAD);

  const DWORD mode = ReadRegistryDword(UPDATE_REG_KEY, UPDATE_REG_MODE, 0);
  // A missing value reads as 0. Any mode other than 1, 3 or 4 becomes 0, which routes to
  // UP_FROMUSB.
  context->m_nUpdateMode = (mode == 1 || mode == 3 || mode == 4) ? int(mode) : 0;

  NKDbgPrintfW(L"[UPDATE] MOVE OBJECT STORE SIZE FOR UPDATE FILES.\n");
  DWORD storePages = 0, ramPages = 0, pageSize = 0;
  // A page size of 0 gives no division to compute: it counts as a failed read.
  if (!GetSystemMemoryDivision(&storePages, &ramPages, &pageSize) || pageSize == 0) {
    NKDbgPrintfW(L"[UPDATE] Failed to GetSystemMemoryDivision()\n");
    return L"UP_REBOOT";
  }
  NKDbgPrintfW(L"[UPDATE] SYSTEM DIVISION : STORE(%d), RAM(%d), SIZE(%d)\n", storePages, ramPages, pageSize);
  // Sets the object store to 122880000 bytes expressed in pages. For example, a page size of 4096
  // gives 30000 pages.
  const DWORD newStorePages = 122880000u / pageSize;
  NKDbgPrintfW(L"[UPDATE] SET STORE : (%d)->(%d)\n", storePages, newStorePages);
  if (SetSystemMemoryDivision(newStorePages) != SYSMEM_CHANGED) {
    NKDbgPrintfW(L"[UPDATE] Failed to SetSystemMemoryDivision()\n");
    return L"UP_REBOOT";
  }

  switch (context->m_nUpdateMode) {
    case 1:
    case 3:
      return L"UP_FROMRMS";
    case 4:
      return L"UP_REMOTE";
    default:
      return L"UP_FROMUSB";
  }
}
