// An XFS application for the tests, through the XFS manager only: a message-only window on the
// test thread that collects the completions and events posted to it, and a session of one
// application handle. Every result that reaches the test is freed exactly once.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "test_support.h"
#include "xfsadmin.h"
#include "xfsapi.h"
#include "xfsptr.h"

namespace xfstest {

// Generous: a provider under the sanitizers on a loaded machine takes its time to start.
constexpr DWORD kWaitMs = 30000;

struct Posted {
  HWND hwnd;
  UINT msg;
  LPWFSRESULT result;
};

// Every message the test's windows received, oldest first.
inline std::deque<Posted>& Inbox() {
  static std::deque<Posted> inbox;
  return inbox;
}

inline LRESULT CALLBACK CollectProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WFS_OPEN_COMPLETE && msg <= WFS_SYSTEM_EVENT) {
    Inbox().push_back({hwnd, msg, reinterpret_cast<LPWFSRESULT>(lParam)});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Dispatches what has arrived for this thread, waiting at most `ms` for something.
inline void Pump(DWORD ms) {
  MSG m;
  if (!PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// The first message for `hwnd` that `match` accepts, taken out of the inbox; null after `ms`.
template <class Match>
LPWFSRESULT Take(HWND hwnd, UINT msg, Match match, DWORD ms, bool* found = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto& in = Inbox();
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (it->hwnd == hwnd && it->msg == msg && match(it->result)) {
        LPWFSRESULT r = it->result;
        in.erase(it);
        if (found) *found = true;
        return r;
      }
    }
    if (testsupport::ElapsedMs(start) >= long(ms)) {
      if (found) *found = false;
      return nullptr;
    }
    Pump(20);
  }
}

// Frees what is left in the inbox for `hwnd` (all windows with null); returns how many.
inline int FreeInbox(HWND hwnd = nullptr) {
  int n = 0;
  auto& in = Inbox();
  for (auto it = in.begin(); it != in.end();) {
    if (!hwnd || it->hwnd == hwnd) {
      if (it->result) {
        EXPECT_EQ(WFSFreeResult(it->result), WFS_SUCCESS);
      }
      it = in.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// The fields of WFSPTRSTATUS the tests look at, out of the packed structure.
struct PtrStatus {
  WORD device = 0xFFFF, media = 0xFFFF, paper = 0xFFFF, toner = 0xFFFF, ink = 0xFFFF, lamp = 0xFFFF;
};

// One application: its handle, its window and one service session.
class App {
 public:
  App() {
    EXPECT_EQ(WFSCreateAppHandle(&app_), WFS_SUCCESS);
    static bool registered = false;
    if (!registered) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = CollectProc;
      wc.lpszClassName = L"XfsTestWindow";
      registered = RegisterClassW(&wc) != 0;
    }
    hwnd_ = CreateWindowExW(0, L"XfsTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd_, nullptr);
  }
  ~App() {
    Pump(0);  // what was posted to the window is freed before the window goes
    FreeInbox(hwnd_);
    if (hwnd_) DestroyWindow(hwnd_);
    if (app_) WFSDestroyAppHandle(app_);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  HWND Window() const { return hwnd_; }
  HSERVICE Service() const { return service_; }

  // The call's own result; on WFS_SUCCESS `id` is the request.
  HRESULT Open(REQUESTID& id, const char* name = "TicketPrinter", DWORD timeoutMs = kWaitMs) {
    std::string logical = name;
    char appId[] = "quellit-test";
    return WFSAsyncOpen(&logical[0], app_, appId, 0, timeoutMs, &service_, hwnd_, 0x00030003, &srvc_, &spi_, &id);
  }
  HRESULT Register(REQUESTID& id, DWORD classes = SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS) {
    return WFSAsyncRegister(service_, classes, hwnd_, hwnd_, &id);
  }
  HRESULT GetInfo(DWORD category, REQUESTID& id, DWORD timeoutMs = kWaitMs) {
    return WFSAsyncGetInfo(service_, category, nullptr, timeoutMs, hwnd_, &id);
  }
  HRESULT Execute(DWORD command, void* data, REQUESTID& id, DWORD timeoutMs = kWaitMs) {
    return WFSAsyncExecute(service_, command, data, timeoutMs, hwnd_, &id);
  }
  HRESULT Lock(REQUESTID& id, DWORD timeoutMs = kWaitMs) { return WFSAsyncLock(service_, timeoutMs, hwnd_, &id); }
  HRESULT Unlock(REQUESTID& id) { return WFSAsyncUnlock(service_, hwnd_, &id); }
  HRESULT Close(REQUESTID& id) { return WFSAsyncClose(service_, hwnd_, &id); }

  // The completion `msg` of request `id` (null when none came in time); the caller frees it.
  LPWFSRESULT Completion(UINT msg, REQUESTID id, DWORD ms = kWaitMs + 30000) {
    LPWFSRESULT r = Take(hwnd_, msg, [id](LPWFSRESULT x) { return x && x->RequestID == id; }, ms);
    if (r) ++completions_;
    return r;
  }
  // Issues nothing: waits for `msg` of `id`, checks its hResult and frees it.
  void Expect(UINT msg, REQUESTID id, HRESULT want) {
    LPWFSRESULT r = Completion(msg, id);
    ASSERT_NE(r, nullptr) << "no completion " << msg << " for request " << id;
    // Copies: the packed fields are not aligned.
    const HRESULT got = r->hResult;
    const HSERVICE service = r->hService;
    EXPECT_EQ(got, want) << "message " << msg << " request " << id;
    EXPECT_EQ(service, service_);
    EXPECT_EQ(WFSFreeResult(r), WFS_SUCCESS);
  }
  // Open, then its completion with `want`.
  void OpenAndWait(HRESULT want = WFS_SUCCESS) {
    REQUESTID id = 0;
    ASSERT_EQ(Open(id), WFS_SUCCESS);
    Expect(WFS_OPEN_COMPLETE, id, want);
  }
  void RegisterAndWait() {
    REQUESTID id = 0;
    ASSERT_EQ(Register(id), WFS_SUCCESS);
    Expect(WFS_REGISTER_COMPLETE, id, WFS_SUCCESS);
  }
  void CloseAndWait(HRESULT want = WFS_SUCCESS) {
    REQUESTID id = 0;
    ASSERT_EQ(Close(id), WFS_SUCCESS);
    Expect(WFS_CLOSE_COMPLETE, id, want);
  }
  // The printer status, or false with the hResult in `rc`.
  bool Status(PtrStatus& out, HRESULT* rc = nullptr) {
    REQUESTID id = 0;
    HRESULT call = GetInfo(WFS_INF_PTR_STATUS, id);
    if (call != WFS_SUCCESS) {
      if (rc) *rc = call;
      return false;
    }
    LPWFSRESULT r = Completion(WFS_GETINFO_COMPLETE, id);
    if (!r) {
      if (rc) *rc = WFS_ERR_TIMEOUT;
      return false;
    }
    const HRESULT got = r->hResult;
    if (rc) *rc = got;
    const bool ok = got == WFS_SUCCESS && r->lpBuffer;
    if (ok) {
      const auto* s = static_cast<LPWFSPTRSTATUS>(r->lpBuffer);
      out.device = s->fwDevice;
      out.media = s->fwMedia;
      out.paper = s->fwPaper[0];
      out.toner = s->fwToner;
      out.ink = s->fwInk;
      out.lamp = s->fwLamp;
    }
    EXPECT_EQ(WFSFreeResult(r), WFS_SUCCESS);
    return ok;
  }
  // The next event of `msg` with `eventId`, freed; whether it came within `ms`.
  bool Event(UINT msg, DWORD eventId, DWORD ms) {
    LPWFSRESULT r = Take(hwnd_, msg, [eventId](LPWFSRESULT x) { return x && x->u.dwEventID == eventId; }, ms);
    if (!r) return false;
    EXPECT_EQ(WFSFreeResult(r), WFS_SUCCESS);
    return true;
  }
  int Completions() const { return completions_; }

 private:
  HAPP app_ = nullptr;
  HWND hwnd_ = nullptr;
  HSERVICE service_ = 0;
  WFSVERSION srvc_{}, spi_{};
  int completions_ = 0;
};

}  // namespace xfstest
