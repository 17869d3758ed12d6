#include "ContextMgr.h"

#include <algorithm>
#include <mutex>

#include "TraceHelper.h"

struct CContextMgr::Delivery {
  struct Target {
    int index;
    HWND hWnd;
  };
  UINT message = 0;
  LPWFSRESULT result = nullptr;
  std::vector<Target> waiting;  // posted to, not yet taken up
  int active = 0;               // windows processing it now (their handlers may wait and nest)
  bool hasWaiter = false;       // the request's own instance, whose synchronous wait may need it
  int waiterIndex = 0;
  bool waiterTook = false;
};

namespace {

// Published once the context has its window; the context window's procedure reads it on its own.
std::atomic<CContextMgr*> g_pContext{nullptr};
// Makes and destroys the context: a first use on two threads at once makes one.
std::mutex g_contextMutex;

const wchar_t kClassName[] = L"TicketPrinterContextWindow";
const wchar_t kLogicalName[] = L"TicketPrinter";

// Defaults when the registry does not say.
constexpr DWORD kDefaultSrvMode = 0;
constexpr DWORD kDefaultErrHandle = 1;

DWORD ReadDword(HKEY key, const wchar_t* name, DWORD fallback) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return fallback;
  return value;
}

// Completions that a synchronous wait of the requesting instance may be waiting for.
bool IsWaitedFor(UINT message) {
  return message == WFS_OPEN_COMPLETE || message == WFS_CLOSE_COMPLETE || message == WFS_REGISTER_COMPLETE ||
         message == WFS_DEREGISTER_COMPLETE || message == WFS_GETINFO_COMPLETE;
}

using Lock = CCsLock;

// Armed on a thread that makes the context window or message windows: when that thread ends, its
// windows go with it (the platform drops a thread's windows and their queued messages).
struct WindowThreadHook {
  bool contextWindow = false;
  bool messageWindows = false;
  ~WindowThreadHook() {
    if (messageWindows) CContextMgr::MessageWindowThreadEnding();
    if (contextWindow) CContextMgr::WindowThreadEnding();
  }
};
thread_local WindowThreadHook t_windowHook;

std::atomic<void (*)()> g_windowClearedSeam{nullptr};

}  // namespace

CContextMgr::CContextMgr()
    : m_bStatusStale(TRUE),
      m_bCapsStale(TRUE),
      m_hWnd(NULL),
      m_bOpened(FALSE),
      m_hService(0),
      m_dwErrHandle(kDefaultErrHandle),
      m_dwSrvMode(kDefaultSrvMode),
      m_nLastIndex(0),
      m_bRegistered(FALSE),
      m_hEvent(NULL),
      m_strLogicalName(kLogicalName) {
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TOLVIA", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    m_dwSrvMode = ReadDword(key, L"SrvMode", kDefaultSrvMode);
    m_dwErrHandle = ReadDword(key, L"ErrHandle", kDefaultErrHandle);
    RegCloseKey(key);
  }
  InitializeCriticalSection(&m_cs);
  m_strClassName = kClassName;
  m_hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
}

CContextMgr::~CContextMgr() {
  // Results still on their way to windows that will not take them any more.
  std::set<Delivery*> left;
  left.swap(m_deliveries);
  for (Delivery* d : left) {
    if (d->result) WFSFreeResult(d->result);
    delete d;
  }
  if (m_hEvent) CloseHandle(m_hEvent);
  DeleteCriticalSection(&m_cs);
}

CContextMgr* CContextMgr::GetInstance() {
  if (CContextMgr* ctx = g_pContext.load(std::memory_order_acquire)) return ctx;
  std::lock_guard<std::mutex> lock(g_contextMutex);
  CContextMgr* ctx = g_pContext.load(std::memory_order_relaxed);
  if (!ctx) {
    ctx = new CContextMgr;
    ctx->CreateContextWindow();
    g_pContext.store(ctx, std::memory_order_release);
  }
  return ctx;
}

void CContextMgr::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  CContextMgr* ctx = g_pContext.load(std::memory_order_relaxed);
  if (!ctx) return;
  {
    std::lock_guard<std::mutex> window(ctx->m_windowMutex);
    ctx->DestroyContextWindow();
  }
  g_pContext.store(nullptr, std::memory_order_release);
  delete ctx;
}

BOOL CContextMgr::CreateContextWindow() {
  HINSTANCE instance = GetModuleHandleW(NULL);
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &CContextMgr::MgrWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = m_strClassName.c_str();
  if (!RegisterClassW(&wc)) return FALSE;
  m_hWnd = CreateWindowW(m_strClassName.c_str(), m_strClassName.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, instance, NULL);
  if (!m_hWnd) {
    UnregisterClassW(m_strClassName.c_str(), instance);
    return FALSE;
  }
  ShowWindow(m_hWnd, SW_HIDE);
  UpdateWindow(m_hWnd);
  m_windowThread = GetCurrentThreadId();
  t_windowHook.contextWindow = true;
  return TRUE;
}

BOOL CContextMgr::RemakeContextWindow() {
  std::lock_guard<std::mutex> lock(m_windowMutex);
  if (!m_bWindowLost) return FALSE;
  // Failing that, the context is left without a window, as when it could not be made at first.
  CreateContextWindow();
  m_bWindowLost = FALSE;
  return TRUE;
}

void CContextMgr::WindowThreadEnding() {
  CContextMgr* ctx = g_pContext.load(std::memory_order_acquire);
  if (!ctx || ctx->m_windowThread != GetCurrentThreadId()) return;
  {
    std::lock_guard<std::mutex> lock(ctx->m_windowMutex);
    // Flagged before the handle is cleared: a call on another thread that finds no window then
    // also finds the loss, and makes the window again (once this is done) instead of naming none.
    ctx->m_bWindowLost = TRUE;
    ctx->DestroyContextWindow();
    ctx->m_windowThread = 0;
  }
  std::vector<DWORD> waiting;
  {
    Lock lock(&ctx->m_cs);
    waiting.assign(ctx->m_waiters.begin(), ctx->m_waiters.end());
  }
  waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
  for (DWORD thread : waiting) PostThreadMessageW(thread, WM_NULL, 0, 0);
}

void CContextMgr::SetWindowClearedSeam(void (*seam)()) { g_windowClearedSeam = seam; }

void CContextMgr::MessageWindowThreadEnding() {
  CContextMgr* ctx = g_pContext.load(std::memory_order_acquire);
  if (!ctx) return;
  const DWORD self = GetCurrentThreadId();
  std::vector<int> gone;
  {
    Lock lock(&ctx->m_cs);
    for (const auto& w : ctx->m_windowThreads)
      if (w.second == self) gone.push_back(w.first);
  }
  for (int index : gone) ctx->RemoveWindow(index);
}

void CContextMgr::AbandonOpen(ULONG requestId) {
  Lock lock(&m_cs);
  m_requests.erase(requestId);
  m_abandonedOpens.insert(requestId);
}

void CContextMgr::AddWaiter(DWORD thread) {
  Lock lock(&m_cs);
  m_waiters.insert(thread);
}

void CContextMgr::RemoveWaiter(DWORD thread) {
  Lock lock(&m_cs);
  auto it = m_waiters.find(thread);
  if (it != m_waiters.end()) m_waiters.erase(it);
}

size_t CContextMgr::Waits(DWORD thread) {
  Lock lock(&m_cs);
  return m_waiters.count(thread);
}

BOOL CContextMgr::DestroyContextWindow() {
  if (!m_hWnd) return FALSE;
  // Results already posted here would go with the window's queue: free them first.
  MSG msg;
  while (PeekMessageW(&msg, m_hWnd, WFS_OPEN_COMPLETE, WFS_SYSTEM_EVENT, PM_REMOVE)) {
    if (msg.lParam) WFSFreeResult(reinterpret_cast<LPWFSRESULT>(msg.lParam));
  }
  if (!DestroyWindow(m_hWnd)) return FALSE;
  UnregisterClassW(m_strClassName.c_str(), GetModuleHandleW(NULL));
  m_hWnd = NULL;
  if (void (*seam)() = g_windowClearedSeam.load()) seam();
  m_windowThread = 0;
  return TRUE;
}

void CContextMgr::SetRequestWindow(ULONG requestId, int index) {
  Lock lock(&m_cs);
  m_requests[requestId] = index;
}

BOOL CContextMgr::LookupRequest(ULONG requestId, int* index) const {
  Lock lock(const_cast<CRITICAL_SECTION*>(&m_cs));
  auto it = m_requests.find(requestId);
  if (it == m_requests.end()) return FALSE;
  if (index) *index = it->second;
  return TRUE;
}

void CContextMgr::RemoveRequest(ULONG requestId) {
  Lock lock(&m_cs);
  m_requests.erase(requestId);
}

void CContextMgr::RerouteRequest(ULONG requestId, int from, int to) {
  Lock lock(&m_cs);
  auto it = m_requests.find(requestId);
  if (it != m_requests.end() && it->second == from) it->second = to;
}

void CContextMgr::AddWindow(int index, HWND hWnd, DWORD reserved) {
  const DWORD owner = GetWindowThreadProcessId(hWnd, nullptr);
  {
    Lock lock(&m_cs);
    m_windows[index] = WindowEntry{hWnd, reserved};
    if (owner) m_windowThreads[index] = owner;
  }
  // Only the thread itself can see to its end; a window added elsewhere is struck off only when a
  // post to it fails.
  if (owner == GetCurrentThreadId()) t_windowHook.messageWindows = true;
}

BOOL CContextMgr::LookupWindow(int index, WindowEntry* entry) const {
  Lock lock(const_cast<CRITICAL_SECTION*>(&m_cs));
  auto it = m_windows.find(index);
  if (it == m_windows.end()) return FALSE;
  if (entry) *entry = it->second;
  return TRUE;
}

void CContextMgr::RemoveWindow(int index) {
  // Whatever was posted to that window and not taken up never will be.
  std::vector<Delivery*> touched;
  {
    Lock lock(&m_cs);
    m_windows.erase(index);
    m_windowThreads.erase(index);
    for (Delivery* d : m_deliveries) {
      auto gone = std::remove_if(d->waiting.begin(), d->waiting.end(),
                                 [index](const Delivery::Target& t) { return t.index == index; });
      if (gone != d->waiting.end()) {
        d->waiting.erase(gone, d->waiting.end());
        touched.push_back(d);
      }
    }
  }
  for (Delivery* d : touched) FinishIfDone(d);
}

void CContextMgr::AddPendingRequest(ULONG requestId) {
  Lock lock(&m_cs);
  m_pending.push_back(Pending{requestId, GetCurrentThreadId()});
}

bool CContextMgr::TakePending(ULONG requestId) {
  auto it = std::find_if(m_pending.begin(), m_pending.end(),
                         [requestId](const Pending& p) { return p.requestId == requestId; });
  if (it == m_pending.end()) return false;
  const DWORD waiter = it->thread;
  m_pending.erase(it);
  // A waiter on another thread sleeps in its message loop: a message wakes it to look.
  if (waiter != GetCurrentThreadId()) PostThreadMessageW(waiter, WM_NULL, 0, 0);
  return true;
}

void CContextMgr::RemovePendingRequest(ULONG requestId) {
  Lock lock(&m_cs);
  if (!TakePending(requestId)) return;
  OpenAdvanced(requestId);
}

void CContextMgr::AddEarlyCompletion(ULONG requestId) {
  Lock lock(&m_cs);
  m_early.push_back(requestId);
  OpenAdvanced(requestId);
}

BOOL CContextMgr::IsRequestDone(ULONG requestId) {
  Lock lock(&m_cs);
  if (std::find(m_early.begin(), m_early.end(), requestId) != m_early.end()) return TRUE;
  m_early.clear();
  return std::none_of(m_pending.begin(), m_pending.end(),
                      [requestId](const Pending& p) { return p.requestId == requestId; });
}

BOOL CContextMgr::TakeUndelivered(ULONG requestId) {
  Lock lock(&m_cs);
  return m_undelivered.erase(requestId) != 0;
}

void CContextMgr::SettleUndelivered(ULONG requestId) {
  Lock lock(&m_cs);
  bool waited = false;
  while (TakePending(requestId)) waited = true;
  if (!waited) return;
  m_undelivered.insert(requestId);
  OpenAdvanced(requestId);
}

std::shared_ptr<OpenRun> CContextMgr::GetOpenRun() {
  Lock lock(&m_cs);
  return m_openRun;
}

void CContextMgr::SetOpenRun(std::shared_ptr<OpenRun> run) {
  Lock lock(&m_cs);
  m_openRun = std::move(run);
}

size_t CContextMgr::OpenCallers() {
  Lock lock(&m_cs);
  return m_openRun ? m_openRun->callers.size() : 0;
}

void CContextMgr::OpenAdvanced(ULONG requestId) {
  if (m_openRun && !m_openRun->done && m_openRun->requestId == requestId) WakeOpenCallers();
}

void CContextMgr::WakeOpenCallers() {
  Lock lock(&m_cs);
  if (!m_openRun) return;
  // A caller on another thread waits in that thread's message loop: a message wakes it to look.
  const DWORD self = GetCurrentThreadId();
  std::set<DWORD> woken;
  for (const OpenRun::Caller& c : m_openRun->callers) {
    if (c.thread != self && woken.insert(c.thread).second) PostThreadMessageW(c.thread, WM_NULL, 0, 0);
  }
}

void CContextMgr::SignalHandshake() {
  if (m_hEvent) SetEvent(m_hEvent);
}

void CContextMgr::ResetHandshake() {
  if (m_hEvent) ResetEvent(m_hEvent);
}

void CContextMgr::Post(Delivery* d) {
  std::vector<Delivery::Target> targets;
  {
    Lock lock(&m_cs);
    targets = d->waiting;
  }
  for (const Delivery::Target& t : targets) {
    if (PostMessageW(t.hWnd, d->message, reinterpret_cast<WPARAM>(d), reinterpret_cast<LPARAM>(d->result))) continue;
    Lock lock(&m_cs);
    auto it = std::find_if(d->waiting.begin(), d->waiting.end(),
                           [&t](const Delivery::Target& w) { return w.hWnd == t.hWnd; });
    if (it != d->waiting.end()) d->waiting.erase(it);
  }
  FinishIfDone(d);
}

void CContextMgr::PostToWindow(UINT message, LPWFSRESULT result, int index) {
  Delivery* d = new Delivery;
  d->message = message;
  d->result = result;
  d->hasWaiter = true;
  d->waiterIndex = index;
  {
    Lock lock(&m_cs);
    auto it = m_windows.find(index);
    if (it != m_windows.end()) d->waiting.push_back({index, it->second.hWnd});
    m_deliveries.insert(d);
  }
  Post(d);
}

void CContextMgr::PostToWindows(UINT message, LPARAM lParam, BOOL counted) {
  if (!counted) {
    HWND first = NULL;
    {
      Lock lock(&m_cs);
      if (!m_windows.empty()) first = m_windows.begin()->second.hWnd;
    }
    if (first) PostMessageW(first, message, 0, lParam);
    return;
  }
  Delivery* d = new Delivery;
  d->message = message;
  d->result = reinterpret_cast<LPWFSRESULT>(lParam);
  if (message == WFS_GETINFO_COMPLETE && d->result) {
    int index = 0;
    if (LookupRequest(d->result->RequestID, &index)) {
      d->hasWaiter = true;
      d->waiterIndex = index;
    }
  }
  {
    Lock lock(&m_cs);
    for (const auto& w : m_windows) d->waiting.push_back({w.first, w.second.hWnd});
    m_deliveries.insert(d);
  }
  Post(d);
}

CContextMgr::Delivery* CContextMgr::BeginDelivery(WPARAM wParam, HWND window) {
  Delivery* d = reinterpret_cast<Delivery*>(wParam);
  Lock lock(&m_cs);
  if (!m_deliveries.count(d)) return nullptr;
  auto it = std::find_if(d->waiting.begin(), d->waiting.end(),
                         [window](const Delivery::Target& t) { return t.hWnd == window; });
  if (it == d->waiting.end()) return nullptr;
  if (d->hasWaiter && it->index == d->waiterIndex) d->waiterTook = true;
  d->waiting.erase(it);
  ++d->active;
  return d;
}

LPWFSRESULT CContextMgr::DeliveryResult(const Delivery* delivery) { return delivery ? delivery->result : nullptr; }

void CContextMgr::EndDelivery(Delivery* delivery) {
  {
    Lock lock(&m_cs);
    if (!m_deliveries.count(delivery)) return;
    --delivery->active;
  }
  FinishIfDone(delivery);
}

size_t CContextMgr::OutstandingDeliveries() {
  Lock lock(&m_cs);
  return m_deliveries.size();
}

size_t CContextMgr::DeliveriesAwaiting(int index) {
  Lock lock(&m_cs);
  size_t n = 0;
  for (const Delivery* d : m_deliveries)
    n += std::any_of(d->waiting.begin(), d->waiting.end(), [index](const Delivery::Target& t) { return t.index == index; });
  return n;
}

size_t CContextMgr::DeliveriesInProcess() {
  Lock lock(&m_cs);
  size_t n = 0;
  for (const Delivery* d : m_deliveries) n += d->active > 0;
  return n;
}

void CContextMgr::FinishIfDone(Delivery* d) {
  {
    Lock lock(&m_cs);
    if (!m_deliveries.count(d) || !d->waiting.empty() || d->active > 0) return;
    m_deliveries.erase(d);
  }
  Finish(d);
}

void CContextMgr::Finish(Delivery* d) {
  if (d->result && IsWaitedFor(d->message)) {
    const ULONG id = d->result->RequestID;
    if (d->hasWaiter && !d->waiterTook)
      SettleUndelivered(id);
    else if (d->message == WFS_GETINFO_COMPLETE)
      RemovePendingRequest(id);
  }
  if (d->result) WFSFreeResult(d->result);
  delete d;
}

LRESULT CALLBACK CContextMgr::MgrWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CContextMgr* ctx = g_pContext.load(std::memory_order_acquire);
  LPWFSRESULT result = reinterpret_cast<LPWFSRESULT>(lParam);
  if (ctx && result && IsWaitedFor(message)) {
    Lock lock(&ctx->m_cs);
    if (ctx->m_openRun && !ctx->m_openRun->done && ctx->m_openRun->requestId == result->RequestID) {
      ctx->m_openRun->stepResult = result->hResult;
      ctx->m_openRun->stepNoted = true;
    }
  }
  if (ctx) {
    switch (message) {
      case WFS_REGISTER_COMPLETE:
      case WFS_DEREGISTER_COMPLETE:
        // The requester sets the handshake before it pumps, on this very thread: by now it is set
        // or it never will be, so there is nothing to wait for here.
        ctx->ResetHandshake();
        [[fallthrough]];
      case WFS_OPEN_COMPLETE:
        if (result) {
          bool abandoned;
          {
            Lock lock(&ctx->m_cs);
            abandoned = ctx->m_abandonedOpens.erase(result->RequestID) != 0;
          }
          if (abandoned) {
            REQUESTID id = 0;
            if (result->hResult == WFS_SUCCESS) WFSAsyncClose(result->hService, hWnd, &id);
            WFSFreeResult(result);
            break;
          }
        }
        [[fallthrough]];
      case WFS_CLOSE_COMPLETE:
      case WFS_LOCK_COMPLETE:
      case WFS_UNLOCK_COMPLETE:
      case WFS_EXECUTE_COMPLETE:
      case WFS_EXECUTE_EVENT: {
        if (!result) break;
        int index = 0;
        if (!ctx->LookupRequest(result->RequestID, &index)) {
          WFSFreeResult(result);
          break;
        }
        // An execute event comes before its command's completion, which still needs the entry.
        if (message != WFS_EXECUTE_EVENT) ctx->RemoveRequest(result->RequestID);
        ctx->PostToWindow(message, result, index);
        break;
      }
      case WFS_GETINFO_COMPLETE: {
        if (!result) break;
        // Taken now: with no window to take it, the result is freed while it is posted.
        const ULONG id = result->RequestID;
        if (!ctx->LookupRequest(id, nullptr)) ctx->AddEarlyCompletion(id);
        // Posted while the id still names its waiter, so that the delivery knows whom it settles.
        ctx->PostToWindows(message, lParam, TRUE);
        ctx->RemoveRequest(id);
        break;
      }
      case WFS_SERVICE_EVENT:
      case WFS_USER_EVENT:
      case WFS_SYSTEM_EVENT:
        if (!result) break;
        TraceEvent("CContextMgr::MgrWndProc", "message=%d", int(message));
        // A disconnect of a session that is not the process's open one (closed since, or never
        // finished opening) is no instance's concern: the host was told by the close or the open.
        if (message == WFS_SYSTEM_EVENT && result->u.dwEventID == WFS_SYSE_APP_DISCONNECT &&
            (!ctx->IsOpened() || result->hService != ctx->GetService())) {
          WFSFreeResult(result);
          break;
        }
        ctx->PostToWindows(message, lParam, TRUE);
        break;
      case WM_REFRESH_STATUS:
        ctx->PostToWindows(WM_REFRESH_STATUS, 0, FALSE);
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(hWnd, message, wParam, lParam);
}
