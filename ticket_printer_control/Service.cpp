#include "Service.h"

#include <atomic>
#include <cstring>

#include "ContextMgr.h"
#include "TraceHelper.h"
#include "win/text.h"
#include "xfsadmin.h"
#include "xfsptr.h"

namespace {

// Trace level of the session, and the event classes registered for (service, user, system and
// execute events).
constexpr DWORD kOpenTraceLevel = 2;
constexpr DWORD kAllEventClasses = SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS;
constexpr size_t kLogicalNameBuffer = 1024;
// The deregistration and the close carry no time-out of their own: off the context window's thread
// their waits together end after the control's fixed time-out.
constexpr DWORD kSessionStepWaitMs = 300000;

using Lock = CCsLock;

std::atomic<void (*)(CService::OpenPoint)> g_openSeam{nullptr};

void OpenSeam(CService::OpenPoint point) {
  if (void (*seam)(CService::OpenPoint) = g_openSeam.load()) seam(point);
}

// The two version records an open fills (service, interface). The manager writes them when the
// open completes, which may come after the opener gave its wait up and even after the context
// went; so they are allocated once and kept for the life of the process.
LPWFSVERSION OpenVersions() {
  static WFSVERSION* const versions = new WFSVERSION[2]();
  return versions;
}

// Closes a half-opened session that every caller of the open gave up: nobody waits, and the
// completion, which has no request entry, is dropped and freed by the context window.
void CloseUnwaited(HSERVICE service) {
  REQUESTID id = 0;
  WFSAsyncClose(service, CContextMgr::GetInstance()->GetContextWindow(), &id);
}

// One synchronous wait of this thread: known to the context, which wakes it when its window goes,
// and, when bounded, woken by a thread timer at its time-out (platform clock).
class WaitScope {
 public:
  // The time-out counts from `start` (an earlier moment when the wait continues an earlier one).
  WaitScope(CContextMgr* ctx, DWORD timeOut, DWORD start = GetTickCount())
      : ctx_(ctx),
        self_(GetCurrentThreadId()),
        timeOut_(timeOut),
        start_(start),
        timer_(timeOut != WFS_INDEFINITE_WAIT ? SetTimer(NULL, 0, Left(), NULL) : 0) {
    ctx_->AddWaiter(self_);
  }
  ~WaitScope() {
    if (timer_) KillTimer(NULL, timer_);
    ctx_->RemoveWaiter(self_);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  bool Expired() const { return timeOut_ != WFS_INDEFINITE_WAIT && DWORD(GetTickCount() - start_) >= timeOut_; }
  // Time left (at least 1 ms: the timer only wakes the wait, which then looks at the clock).
  UINT Left() const {
    const DWORD spent = GetTickCount() - start_;
    return spent < timeOut_ ? timeOut_ - spent : 1;
  }
  // The wait's own timer tick, which is not dispatched.
  bool IsTick(const MSG& msg) const {
    return timer_ && msg.message == WM_TIMER && msg.hwnd == NULL && msg.wParam == timer_;
  }

 private:
  CContextMgr* ctx_;
  const DWORD self_;
  const DWORD timeOut_;
  const DWORD start_;
  const UINT_PTR timer_;
};

}  // namespace

std::vector<std::string> SplitTextList(const char* list, size_t limit) {
  std::vector<std::string> texts;
  if (!list) return texts;
  size_t at = 0;
  while (at < limit) {
    const char* start = list + at;
    const size_t len = strnlen(start, limit - at);
    if (len == 0 && !texts.empty()) break;
    texts.emplace_back(start, len);
    at += len + 1;
  }
  return texts;
}

CService::Life::Life() { InitializeCriticalSection(&cs); }

CService::Life::~Life() { DeleteCriticalSection(&cs); }

CService::CService() : m_hResult(WFS_SUCCESS), m_nIndex(0), m_life(std::make_shared<Life>()) {}

CService::~CService() { m_life->alive = false; }

LONG CService::Execute(DWORD command, LPVOID* ppCmdData, DWORD timeOut, WORD extra) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ReviveContext();
  if (!ctx->IsOpened()) return WFS_ERR_NOT_STARTED;
  REQUESTID id = 0;
  {
    // The context window, which may run on another thread, looks the id up once it is recorded.
    Lock lock(ctx->GetCriticalSection());
    const LONG r = WFSAsyncExecute(ctx->GetService(), command, ppCmdData ? *ppCmdData : nullptr, timeOut,
                                   ctx->GetContextWindow(), &id);
    if (r != WFS_SUCCESS) return r;
    ctx->SetRequestWindow(id, m_nIndex);
  }
  SetExecCmd(command, ppCmdData, short(extra), id);
  return WFS_SUCCESS;
}

LONG CService::RequestLock(DWORD timeOut) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ReviveContext();
  if (!ctx->IsOpened()) return WFS_ERR_NOT_STARTED;
  REQUESTID id = 0;
  Lock lock(ctx->GetCriticalSection());  // recorded before the context window looks for it
  const LONG r = WFSAsyncLock(ctx->GetService(), timeOut, ctx->GetContextWindow(), &id);
  if (r == WFS_SUCCESS) ctx->SetRequestWindow(id, m_nIndex);
  return r;
}

LONG CService::ReleaseLock() {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ReviveContext();
  if (!ctx->IsOpened()) return WFS_ERR_NOT_STARTED;
  REQUESTID id = 0;
  Lock lock(ctx->GetCriticalSection());  // recorded before the context window looks for it
  const LONG r = WFSAsyncUnlock(ctx->GetService(), ctx->GetContextWindow(), &id);
  if (r == WFS_SUCCESS) ctx->SetRequestWindow(id, m_nIndex);
  return r;
}

LONG CService::GetInfo(DWORD category, LPVOID* ppQueryDetails, DWORD timeOut) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ReviveContext();
  if (!ctx->IsOpened()) return WFS_ERR_NOT_STARTED;
  REQUESTID id = 0;
  LONG r;
  const HWND wnd = ctx->GetContextWindow();
  {
    Lock lock(ctx->GetCriticalSection());  // recorded before the context window looks for it
    r = WFSAsyncGetInfo(ctx->GetService(), category, ppQueryDetails ? *ppQueryDetails : nullptr, timeOut, wnd, &id);
    if (r == WFS_SUCCESS) Expect(id, FALSE);
  }
  if (r != WFS_SUCCESS) {
    TraceError(__LINE__, "CService::GetInfo", "Result of WFSGetInfo(dwCategory [%d], ...) = %d", int(category), int(r));
    RecordErrorCode("87", "%04d:[%d]", __LINE__, int(r));
    return r;
  }
  return Await(id, wnd, timeOut);
}

LONG CService::WaitForCompletion(ULONG requestId, BOOL signal) {
  Expect(requestId, signal);
  return Await(requestId, CContextMgr::GetInstance()->GetContextWindow());
}

void CService::ReviveContext() {
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (!ctx->IsWindowLost()) return;
  const BOOL open = ctx->IsOpened();
  const HSERVICE service = ctx->GetService();
  if (!ctx->RemakeContextWindow() || !open) return;
  CloseUnwaited(service);
  ctx->SetOpened(FALSE);
  ctx->SetService(0);
  ctx->SetRegistered(FALSE);
  ResetCache();
}

void CService::Expect(ULONG requestId, BOOL signal) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  ctx->SetRequestWindow(requestId, m_nIndex);
  ctx->AddPendingRequest(requestId);
  if (signal) ctx->SignalHandshake();
}

LONG CService::Await(ULONG requestId, HWND window, DWORD timeOut, DWORD start) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const LifeToken life = m_life;
  WaitScope wait(ctx, ctx->GetWindowThread() != GetCurrentThreadId() ? timeOut : WFS_INDEFINITE_WAIT, start);
  while (!ctx->IsRequestDone(requestId)) {
    if (ctx->GetContextWindow() != window) {
      ctx->RemovePendingRequest(requestId);
      return WFS_ERR_INVALID_HWND;
    }
    if (wait.Expired()) {
      ctx->RemovePendingRequest(requestId);
      return WFS_ERR_TIMEOUT;
    }
    MSG msg;
    const BOOL got = GetMessageW(&msg, NULL, 0, 0);
    if (got == 0) {
      // The quit belongs to the loop outside: leave it there and give the wait up.
      PostQuitMessage(int(msg.wParam));
      ctx->RemovePendingRequest(requestId);
      return TESSALY_WAIT_ABANDONED;
    }
    if (got == -1 || wait.IsTick(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (!life->alive) {
      ctx->RemovePendingRequest(requestId);
      return TESSALY_WAIT_ABANDONED;
    }
  }
  if (ctx->TakeUndelivered(requestId)) return TESSALY_WAIT_UNDELIVERED;
  return WFS_SUCCESS;
}

void CService::NotifyMessage(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT result = ppResult ? *ppResult : nullptr;
  switch (message) {
    case WM_TIMER:
      DoTimerEvent();
      break;
    case WFS_OPEN_COMPLETE:
    case WFS_CLOSE_COMPLETE:
    case WFS_REGISTER_COMPLETE:
    case WFS_DEREGISTER_COMPLETE:
      if (!result) break;
      m_hResult = result->hResult;
      CContextMgr::GetInstance()->RemovePendingRequest(result->RequestID);
      break;
    case WFS_LOCK_COMPLETE:
      if (result) DoLockComplete(message, ppResult);
      break;
    case WFS_UNLOCK_COMPLETE:
      if (result) DoUnlockComplete(message, ppResult);
      break;
    case WFS_GETINFO_COMPLETE:
      if (!result) break;
      m_hResult = result->hResult;
      DoGetInfoComplete(message, ppResult);
      break;
    case WFS_EXECUTE_COMPLETE:
      if (result) DoExecuteComplete(message, ppResult);
      break;
    case WFS_EXECUTE_EVENT:
      if (result) DoExecuteEvent(message, ppResult);
      break;
    case WFS_SERVICE_EVENT:
      if (result) DoServiceEvent(message, ppResult);
      break;
    case WFS_USER_EVENT:
      if (result) DoUserEvent(message, ppResult);
      break;
    case WFS_SYSTEM_EVENT:
      if (!result) break;
      TraceEvent("CService::NotifyMessage", "WFS_SYSTEM_EVENT");
      DoSystemEvent(message, ppResult);
      break;
    default:
      break;
  }
}

LONG CService::Deregister(HSERVICE service, DWORD start) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const LifeToken life = m_life;
  REQUESTID id = 0;
  LONG r;
  const HWND wnd = ctx->GetContextWindow();
  {
    Lock lock(ctx->GetCriticalSection());  // recorded before the context window looks for it
    r = WFSAsyncDeregister(service, 0, wnd, wnd, &id);
    if (r == WFS_SUCCESS) Expect(id, TRUE);
  }
  if (r == WFS_SUCCESS) {
    r = Await(id, wnd, kSessionStepWaitMs, start);
    if (!life->alive) return r;
    if (r == WFS_SUCCESS) r = m_hResult;
  }
  if (r == WFS_ERR_INVALID_HWND)
    ReviveContext();  // closes the session through a window made again
  else if (r == WFS_ERR_TIMEOUT)
    CloseUnwaited(service);  // the context window's thread does not take its messages now
  else if (r != WFS_SUCCESS)
    Close(service, start);
  return r;
}

LONG CService::Close(HSERVICE service, DWORD start) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const LifeToken life = m_life;
  REQUESTID id = 0;
  LONG r;
  const HWND wnd = ctx->GetContextWindow();
  {
    Lock lock(ctx->GetCriticalSection());  // recorded before the context window looks for it
    r = WFSAsyncClose(service, wnd, &id);
    if (r == WFS_SUCCESS) Expect(id, FALSE);
  }
  if (r != WFS_SUCCESS) return r;
  r = Await(id, wnd, kSessionStepWaitMs, start);
  if (!life->alive || r != WFS_SUCCESS) return r;
  return m_hResult;
}

LONG CService::OpenSessionSync(DWORD timeOut) {
  const LifeToken life = m_life;
  Lock lock(&life->cs);
  ReviveContext();
  CContextMgr* ctx = CContextMgr::GetInstance();
  std::shared_ptr<OpenRun> run;
  bool joined = false;
  OpenSeam(kOpenArriving);
  {
    // Another thread's instance may be starting an open this very moment: one of them starts it.
    Lock open(ctx->GetCriticalSection());
    if (ctx->IsOpened()) return WFS_SUCCESS;
    run = ctx->GetOpenRun();
    joined = run != nullptr;
    // A caller from the moment it finds the open: a caller that leaves before this one waits then
    // hands its stage on to this one instead of giving the open up.
    if (joined) run->callers.push_back(OpenRun::Caller{m_nIndex, GetCurrentThreadId()});
    if (!joined) {
      OpenSeam(kOpenStarting);
      WFSVERSION version{};
      LONG r = WFSStartUp(GetVersionsRequired(), &version);
      if (r != WFS_SUCCESS && r != WFS_ERR_ALREADY_STARTED) return r;
      HAPP app = NULL;
      r = WFSCreateAppHandle(&app);
      if (r != WFS_SUCCESS) return r;
      char name[kLogicalNameBuffer] = {0};
      GetLogicalName(name);
      name[sizeof name - 1] = '\0';
      LPWFSVERSION versions = OpenVersions();
      HSERVICE service = 0;
      REQUESTID id = 0;
      const HWND wnd = ctx->GetContextWindow();
      r = WFSAsyncOpen(name, app, nullptr, kOpenTraceLevel, timeOut, &service, wnd, GetSrvcVersionsRequired(),
                       &versions[0], &versions[1], &id);
      if (r != WFS_SUCCESS) return r;
      run = std::make_shared<OpenRun>();
      run->service = service;
      run->window = wnd;
      run->callers.push_back(OpenRun::Caller{m_nIndex, GetCurrentThreadId()});
      ctx->SetOpenRun(run);
      Track(*run, id, FALSE);
    }
  }
  if (joined) OpenSeam(kOpenJoined);
  // Asked for inside the wait of an open under way, or on another thread meanwhile: that open is
  // this one too, waited for no longer than this caller's own time-out. The time-out of the caller
  // that started it went to the manager, which ends the open stage with it.
  return DriveOpen(run, timeOut, joined);
}

void CService::SetOpenSeam(void (*seam)(OpenPoint)) { g_openSeam = seam; }

void CService::Track(OpenRun& run, ULONG requestId, BOOL signal) {
  run.requestId = requestId;
  run.stepResult = WFS_SUCCESS;
  run.stepNoted = false;
  Expect(requestId, signal);
}

void CService::IssueStage(OpenRun& run) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const HWND wnd = ctx->GetContextWindow();
  REQUESTID id = 0;
  LONG r = WFS_SUCCESS;
  switch (run.stage) {
    case OpenRun::kRegistering:
      r = WFSAsyncRegister(run.service, kAllEventClasses, wnd, wnd, &id);
      break;
    case OpenRun::kCapabilities:
      r = WFSAsyncGetInfo(run.service, WFS_INF_PTR_CAPABILITIES, nullptr, WFS_INDEFINITE_WAIT, wnd, &id);
      break;
    case OpenRun::kStatus:
      r = WFSAsyncGetInfo(run.service, WFS_INF_PTR_STATUS, nullptr, WFS_INDEFINITE_WAIT, wnd, &id);
      break;
    case OpenRun::kClosing:
      r = WFSAsyncClose(run.service, wnd, &id);
      break;
    case OpenRun::kOpening:
      return;  // issued by OpenSessionSync
  }
  if (r == WFS_SUCCESS)
    Track(run, id, run.stage == OpenRun::kRegistering);
  else
    StageDone(run, r);  // a request the manager refused ends its stage at once
}

void CService::StageDone(OpenRun& run, LONG r) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  run.requestId = 0;
  switch (run.stage) {
    case OpenRun::kOpening:
      if (r != WFS_SUCCESS) return FinishOpen(run, r);  // nothing opened, nothing to close
      run.stage = OpenRun::kRegistering;
      return IssueStage(run);
    case OpenRun::kRegistering:
      if (r == WFS_SUCCESS) r = WFMSetTraceLevel(run.service, 0);
      if (r != WFS_SUCCESS) break;
      run.stage = OpenRun::kCapabilities;
      return IssueStage(run);
    case OpenRun::kCapabilities:
      if (r != WFS_SUCCESS) break;
      run.stage = OpenRun::kStatus;
      return IssueStage(run);
    case OpenRun::kStatus:
      if (r != WFS_SUCCESS) break;
      ctx->SetService(run.service);
      ctx->SetOpened(TRUE);
      ctx->SetRegistered(TRUE);
      return FinishOpen(run, WFS_SUCCESS);
    case OpenRun::kClosing:
      return FinishOpen(run, run.failure);  // the close's own result is not the open's
  }
  // A registration or query failed: the half-opened session is closed.
  run.failure = r;
  run.stage = OpenRun::kClosing;
  IssueStage(run);
}

void CService::FinishOpen(OpenRun& run, LONG result) {
  run.done = true;
  run.result = result;
  CContextMgr* ctx = CContextMgr::GetInstance();
  // Callers waiting on other threads return now too.
  ctx->WakeOpenCallers();
  if (ctx->GetOpenRun().get() == &run) ctx->SetOpenRun(nullptr);
}

LONG CService::DriveOpen(const std::shared_ptr<OpenRun>& run, DWORD timeOut, bool joined) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  CRITICAL_SECTION* cs = ctx->GetCriticalSection();
  const LifeToken life = m_life;
  const OpenRun::Caller me{m_nIndex, GetCurrentThreadId()};
  // The caller's own time-out counts on the platform clock.
  const bool bounded = joined || ctx->GetWindowThread() != me.thread;
  WaitScope wait(ctx, bounded ? timeOut : WFS_INDEFINITE_WAIT);
  LONG result = WFS_SUCCESS;
  for (;;) {
    OpenSeam(kOpenWaiting);
    bool lost = false;
    {
      Lock lock(cs);
      if (run->done) {
        result = run->result;
        LeaveOpen(run, me, result);
        break;
      }
      if (ctx->GetContextWindow() != run->window) {
        lost = true;
      } else if (ctx->IsRequestDone(run->requestId)) {
        // The context window noted the completion's result before it routed it. A completion that
        // no message window took up (the window of the caller that issued the stage went with its
        // thread or its control) is still the manager's answer: the open goes on with it, so a
        // session the manager opened is neither lost nor taken for a failure.
        ctx->TakeUndelivered(run->requestId);
        StageDone(*run, run->stepResult);
        continue;
      }
    }
    if (lost) {
      result = LoseOpen(run, me);
      break;
    }
    if (wait.Expired()) {
      result = LeaveOpen(run, me, WFS_ERR_TIMEOUT);
      break;
    }
    MSG msg;
    const BOOL got = GetMessageW(&msg, NULL, 0, 0);
    if (got == 0) {
      // The quit belongs to the loop outside: leave it there and give the wait up.
      PostQuitMessage(int(msg.wParam));
      result = LeaveOpen(run, me, TESSALY_WAIT_ABANDONED);
      break;
    }
    if (got == -1 || wait.IsTick(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    // Destroyed by a handler: this frame touches the instance no more.
    if (!life->alive) {
      result = LeaveOpen(run, me, TESSALY_WAIT_ABANDONED);
      break;
    }
  }
  return result;
}

LONG CService::LoseOpen(const std::shared_ptr<OpenRun>& run, const OpenRun::Caller& me) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  HSERVICE orphan = 0;
  LONG result;
  {
    Lock lock(ctx->GetCriticalSection());
    if (!run->done) {
      orphan = run->service;
      // Still opening, the manager has no session to close yet: the open is cancelled instead.
      if (run->stage == OpenRun::kOpening) WFSCancelAsyncRequest(run->service, run->requestId);
      ctx->RemovePendingRequest(run->requestId);
      FinishOpen(*run, WFS_ERR_INVALID_HWND);
    }
    result = run->result;
    LeaveOpen(run, me, result);
  }
  if (orphan) {
    ReviveContext();
    CloseUnwaited(orphan);
  }
  return result;
}

LONG CService::LeaveOpen(const std::shared_ptr<OpenRun>& run, const OpenRun::Caller& me, LONG result) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  Lock lock(ctx->GetCriticalSection());
  auto& callers = run->callers;
  for (auto it = callers.rbegin(); it != callers.rend(); ++it) {
    if (it->index == me.index && it->thread == me.thread) {
      callers.erase(std::next(it).base());
      break;
    }
  }
  if (run->done) return result;
  if (!callers.empty()) {
    // The stage this caller issued goes to one that still waits.
    ctx->RerouteRequest(run->requestId, me.index, callers.front().index);
    return result;
  }
  // The last caller gave the open up: nobody is left to own what the manager has opened.
  ctx->RemovePendingRequest(run->requestId);
  if (run->stage != OpenRun::kOpening) {
    if (run->stage != OpenRun::kClosing) CloseUnwaited(run->service);
  } else if (!run->stepNoted) {
    ctx->AbandonOpen(run->requestId);  // a session it opens yet is closed when its completion comes
  } else {
    // The completion has passed the context window already (it waits, unprocessed, for a window
    // that will not look for it now): what it opened is closed here.
    ctx->RemoveRequest(run->requestId);
    if (run->stepResult == WFS_SUCCESS) CloseUnwaited(run->service);
  }
  run->done = true;
  run->result = TESSALY_WAIT_ABANDONED;
  if (ctx->GetOpenRun() == run) ctx->SetOpenRun(nullptr);
  return result;
}

LONG CService::CloseSessionSync() {
  const LifeToken life = m_life;
  Lock lock(&life->cs);
  ReviveContext();
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (!ctx->IsOpened()) return WFS_SUCCESS;
  const HSERVICE service = ctx->GetService();
  const DWORD start = GetTickCount();
  LONG r = Deregister(service, start);
  if (r == WFS_SUCCESS && life->alive) r = Close(service, start);
  // A failed deregistration has closed the session too: either way it is gone.
  ctx->SetOpened(FALSE);
  ctx->SetService(0);
  ctx->SetRegistered(FALSE);
  if (life->alive) ResetCache();
  return r;
}

void CService::ParseExtra(LPSTR* ppExtra) {
  m_extraLines.clear();
  m_extra.clear();
  if (!ppExtra || !*ppExtra) return;
  for (const std::string& text : SplitTextList(*ppExtra, TESSALY_MAX_TEXT_LIST))
    m_extraLines.push_back(plat::AnsiToWide(text));
  for (const std::wstring& line : m_extraLines) {
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos)
      m_extra[std::wstring()] = line;
    else
      m_extra[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::wstring CService::GetExtraStatus(const std::wstring& key) {
  const LifeToken life = m_life;
  GetInfo(WFS_INF_PTR_STATUS, nullptr, WFS_INDEFINITE_WAIT);
  if (!life->alive) return std::wstring();
  auto it = m_extra.find(key);
  return it == m_extra.end() ? std::wstring() : it->second;
}

std::wstring CService::GetExtraCaps(const std::wstring& key) {
  const LifeToken life = m_life;
  GetInfo(WFS_INF_PTR_CAPABILITIES, nullptr, WFS_INDEFINITE_WAIT);
  if (!life->alive) return std::wstring();
  auto it = m_extra.find(key);
  return it == m_extra.end() ? std::wstring() : it->second;
}
