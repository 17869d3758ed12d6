#include "PTRMsgWnd.h"

#include <cwchar>

#include "ContextMgr.h"
#include "Service.h"
#include "xfsptr.h"

namespace {

// Time-out of the status query asked for by another process.
constexpr DWORD kRefreshTimeOut = 20000;
constexpr int kClassNameChars = 1024;

}  // namespace

CPTRMsgWnd::CPTRMsgWnd(CService* pService) : m_pService(pService), m_alive(std::make_shared<bool>(true)) {}

CPTRMsgWnd::~CPTRMsgWnd() {
  *m_alive = false;
  m_pService = nullptr;
}

LRESULT CPTRMsgWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  const std::shared_ptr<bool> alive = m_alive;
  CContextMgr* ctx = CContextMgr::GetInstance();
  switch (message) {
    case WM_TIMER:
      if (m_pService) m_pService->NotifyMessage(WM_TIMER, nullptr);
      break;
    case WFS_OPEN_COMPLETE:
    case WFS_CLOSE_COMPLETE:
    case WFS_LOCK_COMPLETE:
    case WFS_UNLOCK_COMPLETE:
    case WFS_REGISTER_COMPLETE:
    case WFS_DEREGISTER_COMPLETE:
    case WFS_EXECUTE_COMPLETE:
    case WFS_EXECUTE_EVENT:
    case WFS_GETINFO_COMPLETE:
    case WFS_SERVICE_EVENT:
    case WFS_USER_EVENT:
    case WFS_SYSTEM_EVENT: {
      // Only what the context window routed here; anything else is left alone.
      CContextMgr::Delivery* delivery = ctx->BeginDelivery(wParam, m_hWnd);
      if (!delivery) break;
      LPWFSRESULT result = CContextMgr::DeliveryResult(delivery);
      if (m_pService) m_pService->NotifyMessage(message, &result);
      if (message == WFS_EXECUTE_COMPLETE || message == WFS_EXECUTE_EVENT)
        EnumWindows(&CPTRMsgWnd::EnumContextWindowsProc, 0);
      // The last window to process the result frees it.
      ctx->EndDelivery(delivery);
      break;
    }
    case WM_REFRESH_STATUS:
      if (m_pService && ctx->IsRegistered()) m_pService->GetInfo(WFS_INF_PTR_STATUS, nullptr, kRefreshTimeOut);
      break;
    default:
      break;
  }
  // Gone with its instance inside a wait: its window and default handling are gone too.
  if (!*alive) return 0;
  return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CALLBACK CPTRMsgWnd::EnumContextWindowsProc(HWND hWnd, LPARAM) {
  wchar_t name[kClassNameChars] = {0};
  GetClassNameW(hWnd, name, kClassNameChars);
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (std::wcscmp(name, ctx->GetWindowClassName().c_str()) == 0 && hWnd != ctx->GetContextWindow())
    ::PostMessageW(hWnd, WM_REFRESH_STATUS, 0, 0);
  return TRUE;
}
