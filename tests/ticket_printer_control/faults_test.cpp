// A provider that never answers, answers twice or dies; a deregistration that fails; opens nested in
// an open's wait; and the status refresh asked of other processes' context windows.
#include <functional>
#include <thread>

// The open's version records are written by the manager's thread when the open completes, which
// may be after the opener gave its wait up: returned frames stay poisoned so that such a write
// into one shows.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

#include "control_test_util.h"
#include "win/process.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::PumpUntil;

class ProviderFaults : public ControlFixture {
 protected:
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
  void Run(Instance& inst, DWORD command, LPVOID data = nullptr) {
    ASSERT_EQ(inst->Execute(command, &data, 300000), WFS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return inst->GetRunningCommandCount() == 0 && Drained(); }));
  }
  // Once the provider holds a request of this kind, moves the clock past its time-out (from
  // another thread, as the test thread is inside a wait then).
  std::thread ExpireWhenHeld(const std::string& request, size_t count, uint64_t ms) {
    plat::ManualClock* clock = &clock_;
    return std::thread([this, request, count, ms, clock] {
      testsupport::PollUntil([&] { return CountRequests(request) >= count; }, ctltest::kWaitMs);
      clock->Advance(ms);
    });
  }
  // Once the provider holds `count` requests of this kind, posts the host the message whose
  // handler opens again, nested in the open that waits.
  std::thread NestWhenHeld(HWND host, const std::string& request, size_t count) {
    return std::thread([this, host, request, count] {
      EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests(request) >= count; }, ctltest::kWaitMs))
          << request;
      PostMessageW(host, WM_APP + 1, 0, 0);
    });
  }
};

TEST_F(ProviderFaults, NeverAnswersAnswersTwiceAndDies) {
  UseManualClock();
  auto& a = NewInstance();
  auto& b = NewInstance();
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);

  // A command never answered ends at its time-out, through the policy.
  Script("rule once execute 104 hold");
  std::thread expire = ExpireWhenHeld("execute 104", 1, 300000);
  Run(a, WFS_CMD_PTR_RAW_DATA);
  expire.join();
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(CMD_PTR_RAW_DATA,-48)"});
  EXPECT_TRUE(b.control.events.empty());

  // A status query never answered: the wait ends with the time-out, which every instance reports.
  a.control.events.clear();
  Script("rule once getinfo 101 hold");
  const size_t queries = CountRequests("getinfo 101");
  expire = ExpireWhenHeld("getinfo 101", queries + 1, 300000);
  EXPECT_EQ(b->GetInfo(WFS_INF_PTR_STATUS, nullptr, 300000), WFS_SUCCESS);
  expire.join();
  EXPECT_EQ(b->GetLastResult(), WFS_ERR_TIMEOUT);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(INF_PTR_STATUS,-48)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"FatalError(INF_PTR_STATUS,-48)"});
  EXPECT_EQ(CountErrorCodes("6E", "[-48]"), 2u);

  // Answered twice: handled once, freed once.
  a.control.events.clear();
  b.control.events.clear();
  Script("rule once execute 108 twice");
  Run(a, WFS_CMD_PTR_RESET);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }, 200) || Drained());
  EXPECT_EQ(a.control.events, std::vector<std::string>{"ResetComplete"});

  // The provider dies in the middle of a command: the command ends with the lost connection, the
  // disconnect reaches both instances and the session is closed for all.
  a.control.events.clear();
  const pid_t first = ProviderPid();
  Script("rule once execute 108 die");
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] {
    return b.control.Count("FatalError(SYSE_APP_DISCONNECT,-54)") == 1 && a->GetRunningCommandCount() == 0 &&
           Drained();
  }));
  EXPECT_EQ(a.control.Count("FatalError(SYSE_APP_DISCONNECT,-54)"), 1u);
  EXPECT_EQ(a.control.Count("FatalError(CMD_PTR_RESET,-54)"), 1u);
  CContextMgr* ctx = CContextMgr::GetInstance();
  EXPECT_FALSE(ctx->IsOpened());
  EXPECT_FALSE(ctx->IsRegistered());
  EXPECT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 1000), WFS_ERR_NOT_STARTED);
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);

  // The next open starts the provider again.
  ASSERT_EQ(b->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_NE(ProviderPid(), first);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
}

// The deregistration fails (the provider is gone, its disconnect still queued): the session is
// closed at the manager all the same, and so it is here.
TEST_F(ProviderFaults, FailedDeregistrationStillClearsTheOpenState) {
  auto& a = NewInstance();
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
  Script("status dev=0");
  ASSERT_EQ(a->GetInfo(WFS_INF_PTR_STATUS, nullptr, 5000), WFS_SUCCESS);
  ASSERT_EQ(g_PtrStatus.GetDevice(), 0);
  kill(ProviderPid(), SIGKILL);
  // The manager has seen it: the disconnect waits in this thread's queue.
  ASSERT_TRUE(testsupport::PollUntil([] { return xfsmgr::LiveResults() >= 1; }, ctltest::kWaitMs));
  EXPECT_EQ(a->CloseSessionSync(), WFS_ERR_CONNECTION_LOST);
  CContextMgr* ctx = CContextMgr::GetInstance();
  EXPECT_FALSE(ctx->IsOpened());
  EXPECT_FALSE(ctx->IsRegistered());
  EXPECT_EQ(ctx->GetService(), 0);
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);
  EXPECT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 1000), WFS_ERR_NOT_STARTED);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
  // The close has told the host; the disconnect of the session it closed reports nothing more.
  EXPECT_TRUE(a.control.events.empty());
  // Opened again, it works.
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_EQ(a->CloseSessionSync(), WFS_SUCCESS);
}

// A window of the host's own: the message WM_APP + 1 posted to it runs `action`, inside whatever
// wait of the control pumps messages then.
struct HostWindow {
  HostWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      if (msg == WM_APP + 1 && action) {
        action();
        return 0;
      }
      return DefWindowProcW(h, msg, wp, lp);
    };
    wc.lpszClassName = L"TestHost";
    RegisterClassW(&wc);
    hwnd = CreateWindowW(L"TestHost", L"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
  }
  ~HostWindow() {
    DestroyWindow(hwnd);
    UnregisterClassW(L"TestHost", NULL);
    action = nullptr;
  }
  HWND hwnd;
  static inline std::function<void()> action;
};

// An open asked for by a host's message handled inside the wait of an open under way (a timer, a
// nested message) joins that open, whichever stage it waits in: one session, one result for both.
// The session's loss is then reported once to each instance, and not at all once it is closed.
TEST_F(ProviderFaults, NestedOpenJoinsTheOpenUnderWay) {
  auto& a = NewInstance();
  auto& b = NewInstance();
  const HostWindow window;
  const HWND host = window.hwnd;
  ASSERT_NE(host, nullptr);
  auto& hostAction = HostWindow::action;
  CContextMgr* ctx = CContextMgr::GetInstance();

  for (const auto& stage : ctltest::kOpenStages) {  // the stage the first open is held in
    const size_t opens = CountRequests("open "), caps = CountRequests("getinfo 102 "),
                 closes = CountRequests("close ");
    const size_t held = CountRequests(stage.request);
    Script(std::string("rule once ") + stage.rule + " hold");
    LONG nested = 12345;
    hostAction = [&] {
      Script("release");
      nested = b->OpenSessionSync(ctltest::kWaitMs);
    };
    std::thread poster = NestWhenHeld(host, stage.request, held + 1);
    EXPECT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS) << stage.rule;
    poster.join();
    EXPECT_EQ(nested, WFS_SUCCESS) << stage.rule;
    EXPECT_TRUE(ctx->IsOpened()) << stage.rule;
    EXPECT_EQ(CountRequests("open "), opens + 1) << stage.rule;
    EXPECT_EQ(CountRequests("getinfo 102 "), caps + 1) << stage.rule;
    EXPECT_EQ(a->CloseSessionSync(), WFS_SUCCESS) << stage.rule;
    EXPECT_EQ(CountRequests("close "), closes + 1) << stage.rule;
    EXPECT_FALSE(ctx->IsOpened()) << stage.rule;
    ASSERT_TRUE(PumpUntil([&] { return Drained(); })) << stage.rule;
  }
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_TRUE(b.control.events.empty());

  // A failing open: the nested caller gets the same failure, and the half-opened session is closed
  // once.
  {
    const size_t closes = CountRequests("close ");
    const size_t held = CountRequests("getinfo 102 ");
    Script("rule once getinfo 102 hold");
    LONG nested = 12345;
    hostAction = [&] {
      Script("rule once getinfo 101 hr=-14");
      Script("release");
      nested = b->OpenSessionSync(ctltest::kWaitMs);
    };
    std::thread poster = NestWhenHeld(host, "getinfo 102 ", held + 1);
    EXPECT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_ERR_HARDWARE_ERROR);
    poster.join();
    EXPECT_EQ(nested, WFS_ERR_HARDWARE_ERROR);
    EXPECT_FALSE(ctx->IsOpened());
    EXPECT_EQ(CountRequests("close "), closes + 1);
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
    a.control.events.clear();
    b.control.events.clear();
  }

  // Opened with a nested open, then the provider dies: one report to each instance.
  Script("rule once getinfo 102 hold");
  const size_t held = CountRequests("getinfo 102 ");
  LONG nested = 12345;
  hostAction = [&] {
    Script("release");
    nested = b->OpenSessionSync(ctltest::kWaitMs);
  };
  std::thread poster = NestWhenHeld(host, "getinfo 102 ", held + 1);
  EXPECT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  poster.join();
  EXPECT_EQ(nested, WFS_SUCCESS);
  hostAction = nullptr;
  kill(ProviderPid(), SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return !ctx->IsOpened() && b.control.events.size() == 1 && Drained(); }));
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(SYSE_APP_DISCONNECT,-54)"});
  EXPECT_EQ(b.control.events, std::vector<std::string>{"FatalError(SYSE_APP_DISCONNECT,-54)"});
}

// Other processes hosting the control refresh their status after this one's commands.
TEST_F(ProviderFaults, RefreshStatusOfOtherProcesses) {
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"CONTEXTWINDOW";
  ASSERT_TRUE(CreateProcessW(L"\\ATM\\fake_ptr_provider.exe", &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &pi));
  auto& a = NewInstance();
  HWND own = CContextMgr::GetInstance()->GetContextWindow();
  // Its window is listed.
  ASSERT_TRUE(testsupport::PollUntil(
      [&] {
        HWND found = NULL;
        struct Find {
          HWND own, *found;
        } f{own, &found};
        EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
              auto* f = reinterpret_cast<Find*>(p);
              wchar_t name[64] = {0};
              GetClassNameW(h, name, 64);
              if (h != f->own && std::wcscmp(name, L"TicketPrinterContextWindow") == 0) *f->found = h;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&f));
        return found != NULL;
      },
      ctltest::kWaitMs));

  // Closed: a refresh asked of this process does nothing.
  ASSERT_TRUE(PostMessageW(own, WM_REFRESH_STATUS, 0, 0));
  ctltest::PumpQueued();
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_EQ(CountRequests("getinfo 101"), 1u);

  // A command completion: this process refreshes once (its handler), the other process is asked.
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && xfsmgr::LiveResults() == 0; }));
  EXPECT_TRUE(PumpUntil([&] { return ctltest::Lines(testsupport::ReadHostFile(File("refreshes"))).size() == 1; }));
  EXPECT_EQ(CountRequests("getinfo 101"), 2u);

  // Asked by another process while open: one status query.
  ASSERT_TRUE(PostMessageW(own, WM_REFRESH_STATUS, 0, 0));
  EXPECT_TRUE(PumpUntil([&] { return CountRequests("getinfo 101") == 3 && xfsmgr::LiveResults() == 0; }));

  // An execute event while its command still runs: the other process is asked for the event, and
  // once more for the completion that follows.
  auto refreshes = [&] { return ctltest::Lines(testsupport::ReadHostFile(File("refreshes"))).size(); };
  Script("rule once execute 108 hold events=exe:102");
  ASSERT_EQ(a->Execute(WFS_CMD_PTR_RESET, nullptr, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("MediaInserted") == 1; }));
  EXPECT_TRUE(PumpUntil([&] { return refreshes() == 2; }));
  EXPECT_EQ(a->GetRunningCommandCount(), 1u);
  Script("release");
  ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0 && xfsmgr::LiveResults() == 0; }));
  EXPECT_TRUE(PumpUntil([&] { return refreshes() == 3; }));

  kill(pid_t(pi.dwProcessId), SIGTERM);
  WaitForSingleObject(pi.hProcess, 20000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// A quit while the open waits: the open fails. Its completion comes after the control has gone
// altogether, and writes nowhere it should not; a new context opens afresh.
TEST_F(ProviderFaults, OpenGivenUpByAQuit) {
  Script("rule once open * hold");
  auto& a = NewInstance();
  PostQuitMessage(3);
  EXPECT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_ERR_CANCELED);
  EXPECT_FALSE(CContextMgr::GetInstance()->IsOpened());
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, NULL, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 3u);
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("open") == 1; }));
  instances_.clear();
  CContextMgr::DestroyInstance();
  Script("release");
  WaitScripted();
  // The manager has read the late answer before it has carried a whole new open.
  auto& b = NewInstance();
  ASSERT_EQ(b->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_EQ(CountRequests("open"), 2u);
  ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
}

// The host destroys the instance while its open waits for the capabilities: the session that
// the manager has opened is closed, not left behind.
TEST_F(ProviderFaults, InstanceDestroyedWhileItsOpenWaits) {
  Script("rule once getinfo 102 hold");
  auto& a = NewInstance();
  auto& b = NewInstance();
  // A message of the host's own, handled inside the wait, destroys the instance.
  Instance* victim = &a;
  const HostWindow window;
  const HWND host = window.hwnd;
  ASSERT_NE(host, nullptr);
  HostWindow::action = [&victim] {
    if (victim) {
      victim->Destroy();
      victim = nullptr;
    }
  };
  std::thread poster([&] {
    testsupport::PollUntil([&] { return CountRequests("getinfo 102") == 1; }, ctltest::kWaitMs);
    PostMessageW(host, WM_APP + 1, 0, 0);
  });
  EXPECT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_ERR_CANCELED);
  poster.join();
  EXPECT_FALSE(a.alive());
  EXPECT_FALSE(CContextMgr::GetInstance()->IsOpened());
  EXPECT_TRUE(PumpUntil([&] { return CountRequests("close") == 1 && Drained(); }));
  // The other instance opens afresh.
  ASSERT_EQ(b->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  EXPECT_EQ(CountRequests("open"), 2u);
}

}  // namespace
