// The control's process-wide XFS context: the session flags, the context window that receives
// every completion and event of the process's XFS requests, and the routing of those to the
// message windows of the control instances.
//
// Every routed result is kept in a delivery record until each message window it was posted to has
// processed it (or is gone); the last one frees the result with WFSFreeResult. A result that no
// window can take is freed at once, and a synchronous wait for it ends (as failed).
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "xfsapi.h"

// Posted to the context windows of other processes after each command completion and execute
// event, and passed on to one message window of the process: refresh the printer status.
#define WM_REFRESH_STATUS 20000

// The session open under way. The process has one session and one open at a time: an open asked
// for while another runs (from inside one of its waits, which dispatch the host's messages, or on
// another thread of the host with instances of its own) joins it. Whichever waiting frame sees a
// stage's completion processed issues the next stage, so the open advances however its callers
// nest, and each of them returns its one result. Its members are guarded by the context's
// critical section.
struct OpenRun {
  enum Stage { kOpening, kRegistering, kCapabilities, kStatus, kClosing };
  struct Caller {
    int index;      // its instance's message window, which takes the stages it issues
    DWORD thread;   // woken when the open advances elsewhere
  };
  Stage stage = kOpening;
  HSERVICE service = 0;
  ULONG requestId = 0;            // the stage's request
  HWND window = NULL;             // the context window its requests name
  LONG stepResult = WFS_SUCCESS;  // its completion's hResult, noted by the context window
  bool stepNoted = false;         // the context window has seen that completion (and routed it)
  LONG failure = WFS_SUCCESS;     // while closing a half-opened session: what the open returns
  std::vector<Caller> callers;    // frames waiting for it, innermost last
  bool done = false;
  LONG result = WFS_SUCCESS;
};

// Holds a critical section for the scope.
class CCsLock {
 public:
  explicit CCsLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CCsLock() { LeaveCriticalSection(cs_); }
  CCsLock(const CCsLock&) = delete;
  CCsLock& operator=(const CCsLock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

class CContextMgr {
 public:
  struct WindowEntry {
    HWND hWnd;
    DWORD dwReserved;  // always 0
  };
  struct Delivery;

  virtual ~CContextMgr();

  // The singleton; the first call makes it and its context window (one, also when threads make
  // their first call at once).
  static CContextMgr* GetInstance();
  static void DestroyInstance();

  // Instances may live on several threads of the host: the context's state is read and changed
  // from each of them (the flags atomically, the rest under the critical section).
  BOOL IsOpened() const { return m_bOpened; }
  void SetOpened(BOOL opened) { m_bOpened = opened; }
  HSERVICE GetService() const { return m_hService; }
  void SetService(HSERVICE service) { m_hService = service; }
  BOOL IsRegistered() const { return m_bRegistered; }
  void SetRegistered(BOOL registered) { m_bRegistered = registered; }
  DWORD GetSrvMode() const { return m_dwSrvMode; }
  DWORD GetErrHandle() const { return m_dwErrHandle; }
  int GetLastIndex() const { return m_nLastIndex; }
  void SetLastIndex(int index) { m_nLastIndex = index; }
  HWND GetContextWindow() const { return m_hWnd; }
  // The thread that made the context window and takes its messages (0 while there is none).
  DWORD GetWindowThread() const { return m_windowThread; }
  // The context window went with the thread that made it and has not been made again: completions
  // of requests that named it never come.
  BOOL IsWindowLost() const { return m_bWindowLost; }
  // Makes the lost context window again on the calling thread; TRUE for the call that took the loss.
  BOOL RemakeContextWindow();
  // Run on the context window's thread as that thread ends: the loss is flagged, then the window
  // goes (the results queued for it are freed) and the threads waiting in synchronous calls are
  // woken. A thread that made the window and no longer owns it (it was made again elsewhere since)
  // leaves it alone.
  static void WindowThreadEnding();
  // Run on a thread that made message windows as it ends: the platform drops its windows with
  // their queued messages, so they leave the window map and what was posted to them is settled.
  static void MessageWindowThreadEnding();
  // Test seam: runs on the thread that destroys the context window, once its handle is cleared.
  static void SetWindowClearedSeam(void (*seam)());
  // Threads inside a synchronous wait, woken when the context window goes.
  void AddWaiter(DWORD thread);
  void RemoveWaiter(DWORD thread);
  // Synchronous waits of `thread` under way (they nest).
  size_t Waits(DWORD thread);
  std::wstring GetWindowClassName() const { return m_strClassName; }
  HANDLE GetEvent() const { return m_hEvent; }
  const std::wstring& GetLogicalName() const { return m_strLogicalName; }
  // Guards the maps and lists, the deliveries, the open under way and the caches' changes; recursive.
  // Never held across a wait or a fired event.
  CRITICAL_SECTION* GetCriticalSection() { return &m_cs; }

  // Request id -> message-window index.
  void SetRequestWindow(ULONG requestId, int index);
  BOOL LookupRequest(ULONG requestId, int* index) const;
  void RemoveRequest(ULONG requestId);

  // Message-window index -> window. Removing a window also settles what was posted to it and not
  // yet processed. A window added on the thread that made it leaves the map when that thread ends.
  void AddWindow(int index, HWND hWnd, DWORD reserved);
  BOOL LookupWindow(int index, WindowEntry* entry) const;
  void RemoveWindow(int index);

  // A request whose synchronous wait has begun on the calling thread; that thread is woken when
  // another thread finishes the request (removes it, or settles it undelivered).
  void AddPendingRequest(ULONG requestId);
  void RemovePendingRequest(ULONG requestId);  // the first matching entry
  void AddEarlyCompletion(ULONG requestId);
  BOOL IsRequestDone(ULONG requestId);
  // True once for a request whose completion was settled without reaching its waiter.
  BOOL TakeUndelivered(ULONG requestId);

  void SignalHandshake();
  void ResetHandshake();

  // The open under way, or null.
  std::shared_ptr<OpenRun> GetOpenRun();
  void SetOpenRun(std::shared_ptr<OpenRun> run);
  // Callers waiting for the open under way (0 when there is none).
  size_t OpenCallers();
  // Wakes the callers of the open under way that wait on other threads than this one: it has
  // advanced here.
  void WakeOpenCallers();
  // An open whose every caller gave it up in its open stage: its completion is taken by no window,
  // and a session it opened is closed without waiting.
  void AbandonOpen(ULONG requestId);
  // The request is taken by message window `to` in place of `from` (a caller that gave up).
  void RerouteRequest(ULONG requestId, int from, int to);

  // Counted: to every message window, the result freed after the last has processed it.
  // Uncounted: to the first message window only (wParam 0), for messages without a result.
  void PostToWindows(UINT message, LPARAM lParam, BOOL counted);

  // For a message window: the delivery that wParam names when `window` still has it to process
  // (null otherwise: the message is not one of ours and must be left alone), and the end of its
  // processing there.
  Delivery* BeginDelivery(WPARAM wParam, HWND window);
  static LPWFSRESULT DeliveryResult(const Delivery* delivery);
  void EndDelivery(Delivery* delivery);
  // Results routed and not yet freed.
  size_t OutstandingDeliveries();
  // Routed results that the window of `index` still has to take up, and those a window is
  // processing now.
  size_t DeliveriesAwaiting(int index);
  size_t DeliveriesInProcess();

  static LRESULT CALLBACK MgrWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

  // Set until the first successful status (capabilities) result; read and written directly.
  std::atomic<BOOL> m_bStatusStale;
  std::atomic<BOOL> m_bCapsStale;

 private:
  CContextMgr();
  CContextMgr(const CContextMgr&) = delete;
  CContextMgr& operator=(const CContextMgr&) = delete;

  BOOL CreateContextWindow();
  BOOL DestroyContextWindow();
  // To the one window of `index`.
  void PostToWindow(UINT message, LPWFSRESULT result, int index);
  void Post(Delivery* delivery);
  void FinishIfDone(Delivery* delivery);
  void Finish(Delivery* delivery);
  void SettleUndelivered(ULONG requestId);
  // With the critical section held: a change of `requestId` that the open under way waits for.
  void OpenAdvanced(ULONG requestId);

  CRITICAL_SECTION m_cs;
  std::atomic<HWND> m_hWnd;
  std::atomic<DWORD> m_windowThread{0};
  std::atomic<BOOL> m_bWindowLost{FALSE};
  std::mutex m_windowMutex;  // makes, loses and makes again the window one at a time
  std::multiset<DWORD> m_waiters;
  std::set<ULONG> m_abandonedOpens;
  std::atomic<BOOL> m_bOpened;
  std::atomic<HSERVICE> m_hService;
  DWORD m_dwErrHandle;
  DWORD m_dwSrvMode;
  std::atomic<int> m_nLastIndex;
  std::wstring m_strClassName;
  std::atomic<BOOL> m_bRegistered;
  HANDLE m_hEvent;
  std::unordered_map<ULONG, int> m_requests;
  struct Pending {
    ULONG requestId;
    DWORD thread;  // the thread that waits for it
  };
  // Removes the first entry of `requestId` and wakes its thread when that is not this one; false
  // when there is none. With the critical section held.
  bool TakePending(ULONG requestId);

  std::map<int, WindowEntry> m_windows;  // ordered: the first window is the oldest instance's
  std::map<int, DWORD> m_windowThreads;  // index -> the thread that made its window
  std::list<Pending> m_pending;
  std::list<ULONG> m_early;
  std::wstring m_strLogicalName;
  std::set<Delivery*> m_deliveries;
  std::set<ULONG> m_undelivered;
  std::shared_ptr<OpenRun> m_openRun;
};
