// Control instances on two threads of one host process, each made on its own thread: an open asked
// for on one thread while the other thread's open is under way joins it. Every caller returns the
// open's result, or its own time-out's. The context (and its window) is the main thread's, which
// pumps as a host's main thread does.
#include <map>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::Outcome;
using ctltest::PumpUntil;
using ctltest::Returned;
using HostThread = ctltest::HostThread<Instance>;

class Threads : public ControlFixture {
 protected:
  Threads() : ctx_(CContextMgr::GetInstance()) {}
  bool Drained() { return xfsmgr::LiveResults() == 0 && ctx_->OutstandingDeliveries() == 0; }
  // Pumps the main thread until the open under way has `n` callers.
  void WaitForCallers(size_t n) { EXPECT_TRUE(PumpUntil([&] { return ctx_->OpenCallers() == n; })) << n; }

  // Pumps in slices of `sliceMs` with the context's lock held (the context window's own use of it
  // nests), and lets other threads have it between them; false when `done` never came.
  bool PumpHolding(int sliceMs, const std::function<bool()>& done) {
    CRITICAL_SECTION* cs = ctx_->GetCriticalSection();
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (testsupport::ElapsedMs(start) >= ctltest::kWaitMs) return false;
      EnterCriticalSection(cs);
      const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
      while (std::chrono::steady_clock::now() < slice && !done()) ctltest::PumpQueued();
      LeaveCriticalSection(cs);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

  CContextMgr* ctx_;
};

// Whichever stage the first thread's open is held in, the second thread's open joins it: one
// session, both return its result.
TEST_F(Threads, AnOpenOnAnotherThreadJoinsTheOpenUnderWay) {
  HostThread a(1);
  HostThread b(1);
  for (const auto& stage : ctltest::kOpenStages) {  // the stage the first open is held in
    const size_t opens = CountRequests("open "), caps = CountRequests("getinfo 102 "),
                 status = CountRequests("getinfo 101 ");
    const size_t held = CountRequests(stage.request);
    Script(std::string("rule once ") + stage.rule + " hold");
    auto first = a.Open(0, 60000);
    ASSERT_TRUE(PumpUntil([&] { return CountRequests(stage.request) == held + 1; })) << stage.rule;
    auto second = b.Open(0, 60000);
    WaitForCallers(2);
    Script("release");
    EXPECT_TRUE(PumpUntil([&] { return Returned(first) && Returned(second); })) << stage.rule;
    ASSERT_TRUE(Returned(first) && Returned(second)) << stage.rule << ": a caller never returned";
    EXPECT_EQ(first->result.load(), WFS_SUCCESS) << stage.rule;
    EXPECT_EQ(second->result.load(), WFS_SUCCESS) << stage.rule;
    EXPECT_TRUE(ctx_->IsOpened()) << stage.rule;
    EXPECT_EQ(CountRequests("open "), opens + 1) << stage.rule;
    EXPECT_EQ(CountRequests("getinfo 102 "), caps + 1) << stage.rule;
    EXPECT_EQ(CountRequests("getinfo 101 "), status + 1) << stage.rule;
    auto closed = b.Close(0);
    ASSERT_TRUE(PumpUntil([&] { return Returned(closed) && Drained(); })) << stage.rule;
    EXPECT_EQ(closed->result.load(), WFS_SUCCESS) << stage.rule;
    EXPECT_FALSE(ctx_->IsOpened()) << stage.rule;
  }
}

// A caller that joins returns at its own time-out (platform clock), on another thread or nested on
// the same one, with WFS_ERR_TIMEOUT; the open goes on for the caller that started it.
TEST_F(Threads, AJoiningCallerReturnsAtItsOwnTimeOut) {
  plat::ManualClock& clock = UseManualClock();
  HostThread a(2);
  HostThread b(1);
  Script("rule once open * hold");
  auto first = a.Open(0, 60000);
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("open ") == 1; }));
  auto other = b.Open(0, 5000);
  WaitForCallers(2);
  auto nested = a.Open(1, 8000);  // handled inside the first open's wait
  WaitForCallers(3);

  // Each joining caller at its own time-out: 5000 ms, then 8000 ms from the start.
  const struct {
    std::shared_ptr<Outcome> caller;
    uint64_t advance;  // the clock's move that reaches its time-out
    size_t left;       // callers still waiting afterwards
  } joiners[] = {{other, 5000, 2}, {nested, 3000, 1}};
  for (const auto& j : joiners) {
    clock.Advance(j.advance - 1);
    EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
    EXPECT_FALSE(Returned(j.caller)) << j.left;
    clock.Advance(1);
    EXPECT_TRUE(PumpUntil([&] { return Returned(j.caller); })) << j.left;
    EXPECT_EQ(j.caller->result.load(), WFS_ERR_TIMEOUT) << j.left;
    WaitForCallers(j.left);
  }
  EXPECT_FALSE(Returned(first));

  Script("release");
  EXPECT_TRUE(PumpUntil([&] { return Returned(first); }));
  EXPECT_EQ(first->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(ctx_->IsOpened());
  EXPECT_EQ(CountRequests("open "), 1u);
  auto closed = a.Close(0);
  ASSERT_TRUE(PumpUntil([&] { return Returned(closed); }));
  EXPECT_EQ(closed->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(PumpUntil([&] { return Drained(); })) << xfsmgr::LiveResults() << " " << ctx_->OutstandingDeliveries();
}

// A request issued on another thread than the context window's is recorded before the context
// window can look its completion up, however the threads interleave: opens and closes (a
// deregistration is answered by the manager alone, at once) on a host thread while the main
// thread, which owns the context window, pumps holding the context's lock most of the time.
TEST_F(Threads, RequestsAreRecordedBeforeTheContextWindowLooksForThem) {
  HostThread a(1);
  // Pumps in slices of 1 ms.
  auto pumpHolding = [&](const std::function<bool()>& done) { return PumpHolding(1, done); };
  for (int i = 0; i < 40; ++i) {
    auto opened = a.Open(0, 60000);
    ASSERT_TRUE(pumpHolding([&] { return Returned(opened); })) << i;
    EXPECT_EQ(opened->result.load(), WFS_SUCCESS) << i;
    auto closed = a.Close(0);
    ASSERT_TRUE(pumpHolding([&] { return Returned(closed); })) << i << ": a completion went unrecognised";
    EXPECT_EQ(closed->result.load(), WFS_SUCCESS) << i;
  }
}

// A joining caller that issued the open's current stage (it saw the previous one processed, in
// its wait nested in the starter's) and then left at its time-out hands that stage's completion to
// the caller still waiting: the open succeeds even though the leaver's control is gone by then.
TEST_F(Threads, AJoiningCallerThatIssuedTheStageHandsItOnWhenItLeaves) {
  plat::ManualClock& clock = UseManualClock();
  HostThread a(2);
  Script("rule once open * hold\nrule once getinfo 102 hold");
  auto first = a.Open(0, 60000);
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("open ") == 1; }));
  auto nested = a.Open(1, 5000);  // handled inside the first open's wait: the innermost frame
  WaitForCallers(2);
  // The open's completion is processed inside the nested frame, which issues the next stages.
  Script("release");
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("getinfo 102 ") == 1; }));
  clock.Advance(5000);
  ASSERT_TRUE(PumpUntil([&] { return Returned(nested); }));
  EXPECT_EQ(nested->result.load(), WFS_ERR_TIMEOUT);
  WaitForCallers(1);
  // The host drops the control whose call returned; its window is gone before the answer comes.
  auto dropped = a.Run([](std::vector<std::unique_ptr<Instance>>& mine) {
    mine[1]->Destroy();
    return LONG(0);
  });
  ASSERT_TRUE(PumpUntil([&] { return Returned(dropped); }));
  Script("release");
  EXPECT_TRUE(PumpUntil([&] { return Returned(first); }));
  EXPECT_EQ(first->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(ctx_->IsOpened());
  EXPECT_EQ(CountRequests("open "), 1u);
  EXPECT_EQ(CountRequests("close "), 0u);
  auto closed = a.Close(0);
  ASSERT_TRUE(PumpUntil([&] { return Returned(closed); }));
  EXPECT_TRUE(PumpUntil([&] { return Drained(); }));
}

// A seam of the test's own for the open's points, hooked for the scope; it is unhooked once no
// open runs any more.
std::function<void(CService::OpenPoint)> g_seam;
void RunSeam(CService::OpenPoint point) {
  if (g_seam) g_seam(point);
}
class SeamHook {
 public:
  explicit SeamHook(std::function<void(CService::OpenPoint)> seam) {
    g_seam = std::move(seam);
    CService::SetOpenSeam(&RunSeam);
  }
  ~SeamHook() {
    CService::SetOpenSeam(nullptr);
    g_seam = nullptr;
  }
  SeamHook(const SeamHook&) = delete;
  SeamHook& operator=(const SeamHook&) = delete;
};

// A caller is one of the open's callers from the moment it finds the open under way. The only
// other caller gives up just then, before the new one waits (a seam makes the case: its control is
// released inside its wait): the stage it issued goes to the caller that joined, which opens the
// session, and neither gives the open up nor fails.
TEST_F(Threads, TheOnlyOtherCallerLeavingAsACallerJoinsHandsTheOpenOn) {
  HostThread a(1);
  HostThread b(1);
  Script("rule once open * hold");
  auto first = a.Open(0, 60000);
  ASSERT_TRUE(PumpUntil([&] { return CountRequests("open ") == 1; }));
  WaitForCallers(1);
  std::atomic<int> joins{0};
  SeamHook hook([&](CService::OpenPoint point) {
    if (point != CService::kOpenJoined || joins++ != 0) return;
    // Runs inside the first open's wait, which then leaves it.
    a.Run([](std::vector<std::unique_ptr<Instance>>& mine) {
      mine[0]->Destroy();
      return LONG(0);
    });
    EXPECT_TRUE(testsupport::PollUntil([&] { return Returned(first); }, ctltest::kWaitMs));
  });
  auto joined = b.Open(0, 60000);
  ASSERT_TRUE(PumpUntil([&] { return Returned(first); }));
  EXPECT_EQ(first->result.load(), WFS_ERR_CANCELED);
  Script("release");
  ASSERT_TRUE(PumpUntil([&] { return Returned(joined); }));
  EXPECT_EQ(joins.load(), 1);
  EXPECT_EQ(joined->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(ctx_->IsOpened());
  EXPECT_EQ(CountRequests("open "), 1u);
  EXPECT_EQ(xfsmgr::LiveSessions(), 1u);
  auto closed = b.Close(0);
  ASSERT_TRUE(PumpUntil([&] { return Returned(closed) && Drained(); }));
  EXPECT_EQ(closed->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(PumpUntil([] { return xfsmgr::LiveSessions() == 0; }));
}

// The first of two opens to start is held at its start until the other has either found the
// start taken (the context's lock is held there, so it waits to join) or started one of its own.
struct OpenRace {
  std::mutex m;
  std::condition_variable cv;
  CRITICAL_SECTION* lock = nullptr;  // the context's
  int arrived = 0;
  bool held = false;  // an open is held at its start
  bool go = false;    // and may go on
};
OpenRace* g_race = nullptr;

void HoldFirstOpen(CService::OpenPoint point) {
  if (point == CService::kOpenJoined || point == CService::kOpenWaiting) return;
  OpenRace& r = *g_race;
  std::unique_lock<std::mutex> lk(r.m);
  if (point == CService::kOpenStarting) {
    if (r.held) {  // the second started an open of its own
      r.go = true;
      r.cv.notify_all();
      return;
    }
    r.held = true;
    r.cv.notify_all();
    r.cv.wait(lk, [&r] { return r.go; });
    return;
  }
  if (++r.arrived == 1) return;  // the first to arrive goes on to its start
  r.cv.wait(lk, [&r] { return r.held; });
  // Held there with the lock, it is still starting: this open must wait for it.
  if (!TryEnterCriticalSection(r.lock)) {
    r.go = true;
    r.cv.notify_all();
    return;
  }
  LeaveCriticalSection(r.lock);
}

// Two instances on two threads that open at the same moment: one open is started, both return it.
TEST_F(Threads, OpensStartedAtTheSameMomentOnTwoThreadsStartOneOpen) {
  HostThread a(1);
  HostThread b(1);
  HostThread* threads[] = {&a, &b};
  struct Unhook {
    ~Unhook() {
      CService::SetOpenSeam(nullptr);
      g_race = nullptr;
    }
  } unhook;
  for (int round = 0; round < 4; ++round) {
    const size_t opens = CountRequests("open ");
    OpenRace race;
    race.lock = ctx_->GetCriticalSection();
    g_race = &race;
    CService::SetOpenSeam(&HoldFirstOpen);
    std::shared_ptr<Outcome> opened[2];
    for (int t = 0; t < 2; ++t) opened[t] = threads[t]->Open(0, 60000);
    ASSERT_TRUE(PumpUntil([&] { return Returned(opened[0]) && Returned(opened[1]); })) << round;
    CService::SetOpenSeam(nullptr);
    EXPECT_EQ(opened[0]->result.load(), WFS_SUCCESS) << round;
    EXPECT_EQ(opened[1]->result.load(), WFS_SUCCESS) << round;
    EXPECT_EQ(CountRequests("open "), opens + 1) << "round " << round << ": two opens started";
    auto closed = a.Close(0);
    ASSERT_TRUE(PumpUntil([&] { return Returned(closed) && Drained(); })) << round;
    ASSERT_FALSE(ctx_->IsOpened()) << round;
  }
}

// Execute, lock, unlock and information requests issued on another thread than the context
// window's are recorded before the context window can look their completions up: the main thread,
// which owns the context window, pumps holding the context's lock most of the time, so a
// completion mostly arrives while the issuing thread waits for that lock.
TEST_F(Threads, EveryRequestOfAnotherThreadIsRecordedBeforeItsCompletionArrives) {
  // The instance's events, counted as its thread fires them.
  std::mutex m;
  std::map<std::string, size_t> fired;
  auto count = [&](const std::string& event) {
    std::lock_guard<std::mutex> lk(m);
    return fired[event];
  };
  HostThread a(1);
  auto pumpHolding = [&](const std::function<bool()>& done) { return PumpHolding(20, done); };
  auto opened = a.Run([&](std::vector<std::unique_ptr<Instance>>& mine) {
    mine[0]->control.onEvent = [&](const std::string& e) {
      std::lock_guard<std::mutex> lk(m);
      ++fired[e];
    };
    return LONG((*mine[0])->OpenSessionSync(60000));
  });
  ASSERT_TRUE(PumpUntil([&] { return Returned(opened); }));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);

  // Each request and the event that shows its completion reached the instance (none: the call's
  // own return is the completion).
  const struct {
    const char* what;
    std::function<LONG(CPTRService&)> issue;
    const char* event;
  } requests[] = {
      {"execute", [](CPTRService& s) { return s.Execute(WFS_CMD_PTR_RESET, nullptr, 60000); }, "ResetComplete"},
      {"lock", [](CPTRService& s) { return s.RequestLock(60000); }, "LockGranted"},
      {"unlock", [](CPTRService& s) { return s.ReleaseLock(); }, "LockReleased"},
      {"information", [](CPTRService& s) { return s.GetInfo(WFS_INF_PTR_STATUS, nullptr, 60000); }, nullptr},
  };
  for (int i = 0; i < 10; ++i) {
    for (const auto& r : requests) {
      const size_t before = r.event ? count(r.event) : 0;
      auto issued = a.Run([&r](std::vector<std::unique_ptr<Instance>>& mine) { return r.issue(*mine[0]->service()); });
      ASSERT_TRUE(pumpHolding([&] { return Returned(issued); })) << r.what << " " << i;
      ASSERT_EQ(issued->result.load(), WFS_SUCCESS) << r.what << " " << i;
      if (r.event) {
        ASSERT_TRUE(pumpHolding([&] { return count(r.event) > before; }))
            << r.what << " " << i << ": its completion went unrecognised";
      }
      // Completed, so no longer recorded: an id recorded after its completion had passed stays.
      for (const std::string& line : Requests()) {
        std::istringstream in(line);
        std::string kind, code;
        ULONG id = 0;
        in >> kind >> code >> id;
        ASSERT_FALSE(ctx_->LookupRequest(id, nullptr)) << r.what << " " << i << ": " << line;
      }
    }
  }
  auto closed = a.Run([](std::vector<std::unique_ptr<Instance>>& mine) {
    const LONG r = (*mine[0])->CloseSessionSync();
    mine[0]->control.onEvent = nullptr;
    return r;
  });
  ASSERT_TRUE(PumpUntil([&] { return Returned(closed) && Drained(); }));
  EXPECT_EQ(closed->result.load(), WFS_SUCCESS);
}

}  // namespace

// The context's first use on two threads at the same moment (before the module has made it): both
// get the one context, with its window, made by one of them. Each round starts without a context.
class FirstUse : public ControlFixture {};

TEST_F(FirstUse, TwoThreadsAtOnceGetTheOneContext) {
  HostThread a(0);
  HostThread b(0);
  HostThread* threads[] = {&a, &b};
  for (int round = 0; round < 20; ++round) {
    ctltest::StartLine line(2);
    std::atomic<CContextMgr*> got[2] = {{nullptr}, {nullptr}};
    std::shared_ptr<Outcome> done[2];
    for (int t = 0; t < 2; ++t) {
      done[t] = threads[t]->Run([&line, &got, t](std::vector<std::unique_ptr<Instance>>&) {
        line.ArriveAndWait();
        got[t] = CContextMgr::GetInstance();
        return LONG(0);
      });
    }
    ASSERT_TRUE(testsupport::PollUntil([&] { return Returned(done[0]) && Returned(done[1]); }, ctltest::kWaitMs));
    ASSERT_NE(got[0].load(), nullptr);
    ASSERT_EQ(got[0].load(), got[1].load()) << "round " << round << ": two contexts";
    const HWND window = got[0].load()->GetContextWindow();
    ASSERT_NE(window, HWND(NULL)) << round;
    // Ended by the thread that made it, which owns its window.
    const DWORD owner = GetWindowThreadProcessId(window, nullptr);
    for (HostThread* t : threads) {
      auto ended = t->Run([owner](std::vector<std::unique_ptr<Instance>>&) {
        if (GetCurrentThreadId() == owner) CContextMgr::DestroyInstance();
        return LONG(0);
      });
      ASSERT_TRUE(testsupport::PollUntil([&] { return Returned(ended); }, ctltest::kWaitMs));
    }
    EXPECT_FALSE(IsWindow(window)) << round;
  }
}

// The context made on a thread of the host other than the one whose instances use it: completions
// are routed only while that thread takes its messages, and its window goes when it ends.
namespace {

using ctltest::Outcome;
using ctltest::Returned;
using ContextThread = ctltest::HostThread<ctltest::Instance>;

class WindowThread : public ctltest::ControlFixture {
 protected:
  // Makes the context on `owner`'s thread; that thread's id.
  DWORD MakeContextOn(ContextThread& owner) {
    const DWORD thread = ThreadOf(owner);
    auto made = owner.Run([](std::vector<std::unique_ptr<ctltest::Instance>>&) {
      CContextMgr::GetInstance();
      return LONG(0);
    });
    EXPECT_TRUE(WaitFor(made));
    EXPECT_EQ(CContextMgr::GetInstance()->GetWindowThread(), thread);
    return thread;
  }
  static DWORD ThreadOf(ContextThread& t) {
    auto id = t.Run([](std::vector<std::unique_ptr<ctltest::Instance>>&) { return LONG(GetCurrentThreadId()); });
    EXPECT_TRUE(WaitFor(id));
    return DWORD(id->result.load());
  }
  // The message-window index of the thread's first instance.
  static int IndexOf(ContextThread& t) {
    auto index = t.Run([](std::vector<std::unique_ptr<ctltest::Instance>>& mine) { return LONG(mine[0]->index()); });
    EXPECT_TRUE(WaitFor(index));
    return int(index->result.load());
  }
  static bool WaitFor(const std::shared_ptr<Outcome>& o) {
    return testsupport::PollUntil([&] { return Returned(o); }, ctltest::kWaitMs);
  }
  // A call on the thread's instance and how long it took on the platform clock.
  struct Timed {
    std::shared_ptr<Outcome> call;
    std::shared_ptr<std::atomic<DWORD>> waited;
  };
  static Timed RunTimed(ContextThread& t, std::function<LONG(CPTRService&)> fn) {
    auto waited = std::make_shared<std::atomic<DWORD>>(0);
    auto call = t.Run([fn, waited](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      const DWORD start = GetTickCount();
      const LONG r = fn(*mine[0]->service());
      *waited = GetTickCount() - start;
      return r;
    });
    return {call, waited};
  }
  static bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
  // A broadcast taken up by every window but the one of `late`, and processed by none now but
  // `busy` deliveries (handlers that wait inside).
  static bool OnlyLeftFor(int late, const std::vector<int>& others, size_t busy) {
    CContextMgr* ctx = CContextMgr::GetInstance();
    if (ctx->DeliveriesAwaiting(late) != 1 || ctx->DeliveriesInProcess() != busy) return false;
    for (int i : others)
      if (ctx->DeliveriesAwaiting(i) != 0) return false;
    return true;
  }
};

// Holds a host thread in a job of the host's own until released: meanwhile it takes no messages.
class Hold {
 public:
  explicit Hold(ContextThread& t) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> s = state_;
    done_ = t.Run([s](std::vector<std::unique_ptr<ctltest::Instance>>&) {
      std::unique_lock<std::mutex> lk(s->m);
      s->busy = true;
      s->cv.notify_all();
      s->cv.wait(lk, [&s] { return s->released; });
      return LONG(0);
    });
    std::unique_lock<std::mutex> lk(state_->m);
    EXPECT_TRUE(state_->cv.wait_for(lk, std::chrono::milliseconds(ctltest::kWaitMs), [this] { return state_->busy; }));
  }
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void Release() {
    {
      std::lock_guard<std::mutex> lk(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  const std::shared_ptr<Outcome>& done() const { return done_; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Outcome> done_;
};

// A thread of the host that takes its messages until Stop(), then none, and at End() it ends. It
// makes one control that it never releases (destroyed afterwards, on the test's thread, as a host
// that leaks it would never do), or with no control only the context.
class LeavingThread {
 public:
  explicit LeavingThread(bool withControl = true)
      : thread_([this, withControl] {
          if (withControl) {
            instance_ = std::make_unique<ctltest::Instance>();
            index_ = instance_->index();
          } else {
            CContextMgr::GetInstance();
          }
          made_ = true;
          while (pump_.load()) {
            ctltest::PumpQueued();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          idle_ = true;
          while (!end_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {
    EXPECT_TRUE(testsupport::PollUntil([&] { return made_.load(); }, ctltest::kWaitMs));
  }
  ~LeavingThread() { End(); }
  LeavingThread(const LeavingThread&) = delete;
  LeavingThread& operator=(const LeavingThread&) = delete;

  void Stop() {
    pump_ = false;
    EXPECT_TRUE(testsupport::PollUntil([&] { return idle_.load(); }, ctltest::kWaitMs));
  }
  void End() {
    pump_ = false;
    end_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int index() const { return index_; }

 private:
  std::atomic<bool> pump_{true}, end_{false}, idle_{false}, made_{false};
  std::atomic<int> index_{0};
  std::unique_ptr<ctltest::Instance> instance_;  // outlives the thread
  std::thread thread_;
};

// A thread's own quit, to set a waiting call free when the test fails.
void Rescue(DWORD thread) { PostThreadMessageW(thread, WM_QUIT, 0, 0); }

// While the context window's thread takes no messages, a synchronous call on another thread
// returns by its own time-out (platform clock), neither earlier nor later: an information query
// and an open by the one they were given, the close (deregistration and close carry none) by the
// control's fixed time-out of 300 s in all. What came meanwhile is routed once the thread takes
// its messages again, and the session that the open given up has opened by then is closed.
TEST_F(WindowThread, CallsOnAnotherThreadReturnByTheirTimeOutWhileItTakesNoMessages) {
  plat::ManualClock& clock = UseManualClock();
  ContextThread owner(0);
  MakeContextOn(owner);
  ContextThread b(1);
  const DWORD bThread = ThreadOf(b);
  CContextMgr* ctx = CContextMgr::GetInstance();
  // Each call runs on b; once it waits and its request has been answered (by the service or the
  // manager: the answer must not be the manager's own time-out), the clock is moved to its
  // time-out and no further: it returns WFS_ERR_TIMEOUT then, having waited just its time-out.
  auto timesOut = [&](const char* what, std::function<LONG(CPTRService&)> fn, DWORD timeOut,
                      std::function<bool()> answered) {
    const Timed t = RunTimed(b, fn);
    const std::shared_ptr<Outcome>& call = t.call;
    ASSERT_TRUE(testsupport::PollUntil([&] { return ctx->Waits(bThread) > 0 && answered(); }, ctltest::kWaitMs))
        << what;
    clock.Advance(timeOut - 1);
    EXPECT_FALSE(Returned(call)) << what;
    clock.Advance(1);
    if (!WaitFor(call)) {
      clock.Advance(timeOut);  // it waits longer: set it free
      ASSERT_TRUE(WaitFor(call)) << what << " never returned";
    }
    EXPECT_EQ(call->result.load(), WFS_ERR_TIMEOUT) << what;
    EXPECT_EQ(t.waited->load(), timeOut) << what;
  };
  auto opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);
  // A close that the service never answers, the owner taking its messages.
  Script("rule once close * hold");
  const size_t closes = CountRequests("close ");
  timesOut("held close", [](CPTRService& s) { return s.CloseSessionSync(); }, 300000,
           [&] { return CountRequests("close ") == closes + 1; });
  EXPECT_FALSE(ctx->IsOpened());
  Script("release");
  opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);

  // The owner's thread busy with something else of the host's.
  {
    Hold busy(owner);
    const struct {
      const char* what;
      std::function<LONG(CPTRService&)> call;
      DWORD timeOut;
      size_t answers;  // results it gets, each queued for the owner
    } calls[] = {
        {"information", [](CPTRService& s) { return s.GetInfo(WFS_INF_PTR_STATUS, nullptr, 5000); }, 5000, 1},
        // The deregistration's, then that of the close sent without waiting once it timed out.
        {"close", [](CPTRService& s) { return s.CloseSessionSync(); }, 300000, 2},
        {"open", [](CPTRService& s) { return s.OpenSessionSync(10000); }, 10000, 1},
    };
    size_t queued = xfsmgr::LiveResults();
    for (const auto& c : calls) {
      // Every earlier answer has come, and the call's first one is what it waits for.
      ASSERT_TRUE(testsupport::PollUntil([&] { return xfsmgr::LiveResults() == queued; }, ctltest::kWaitMs)) << c.what;
      timesOut(c.what, c.call, c.timeOut, [queued] { return xfsmgr::LiveResults() == queued + 1; });
      queued += c.answers;
    }
    EXPECT_FALSE(ctx->IsOpened());
    busy.Release();
    ASSERT_TRUE(WaitFor(busy.done()));
  }
  EXPECT_TRUE(testsupport::PollUntil(
      [&] { return CountRequests("close ") == CountRequests("open ") && Drained(); }, ctltest::kWaitMs))
      << CountRequests("close ") << " closes of " << CountRequests("open ") << " opens; " << xfsmgr::LiveResults()
      << " " << ctx->OutstandingDeliveries();
  EXPECT_FALSE(ctx->IsOpened());

  // The deregistration and the close share the 300 s: a deregistration that completes 299 s late
  // (its answer queued while the owner took no messages) leaves the close, which the service
  // holds, the one second that is left, not another 300 s.
  opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);
  ASSERT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
  const size_t heldCloses = CountRequests("close ");
  Script("rule once close * hold");
  WaitScripted();
  auto busy = std::make_unique<Hold>(owner);
  const Timed closing = RunTimed(b, [](CPTRService& s) { return s.CloseSessionSync(); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return ctx->Waits(bThread) == 1 && xfsmgr::LiveResults() == 1; },
                                     ctltest::kWaitMs));
  clock.Advance(299000);
  busy->Release();
  // The deregistration is routed; the close goes out and the service holds it.
  ASSERT_TRUE(testsupport::PollUntil(
      [&] { return CountRequests("close ") == heldCloses + 1 && ctx->Waits(bThread) == 1 && Returned(busy->done()); },
      ctltest::kWaitMs));
  clock.Advance(999);
  EXPECT_FALSE(Returned(closing.call));
  clock.Advance(1);
  if (!WaitFor(closing.call)) clock.Advance(300000);  // it waits on: set it free
  ASSERT_TRUE(WaitFor(closing.call));
  EXPECT_EQ(closing.call->result.load(), WFS_ERR_TIMEOUT);
  EXPECT_EQ(closing.waited->load(), 300000u);
  EXPECT_FALSE(ctx->IsOpened());
  Script("release");
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

// An information wait ends once its broadcast has been taken by every message window. A thread
// that holds a control and takes no messages holds the others' waits (an open's too) as long as it
// takes none; when it takes the last copy, the waiting thread is woken, whether it is the context
// window's or another. Each wait of the control: the extra values of status and capabilities, a
// query, the refresh before a handler, an open's stages.
TEST_F(WindowThread, AnInformationWaitEndsWhenTheLastThreadHasTakenItsBroadcast) {
  Script("status extra=KEYA=one\ncaps extra=KEYB=two");
  ContextThread owner(1);  // makes the context, with its window, for its instance
  ContextThread other(1);
  ContextThread late(1);
  CContextMgr* ctx = CContextMgr::GetInstance();
  ASSERT_EQ(ctx->GetWindowThread(), ThreadOf(owner));
  const int lateIndex = IndexOf(late);
  const std::vector<int> others = {IndexOf(owner), IndexOf(other)};
  // The events the instances of both threads fired (kept as long as a handler may still fire one).
  struct Fired {
    std::mutex m;
    std::map<std::string, size_t> counts;
  };
  const auto fired = std::make_shared<Fired>();
  for (ContextThread* t : {&owner, &other}) {
    auto hooked = t->Run([fired](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      mine[0]->control.onEvent = [fired](const std::string& e) {
        std::lock_guard<std::mutex> lk(fired->m);
        ++fired->counts[e];
      };
      return LONG(0);
    });
    ASSERT_TRUE(WaitFor(hooked));
  }
  auto count = [fired](const std::string& e) {
    std::lock_guard<std::mutex> lk(fired->m);
    return fired->counts[e];
  };

  const struct {
    const char* what;
    bool open;    // the session is open before the call
    size_t busy;  // deliveries the waiting thread's handlers process while it waits
    std::function<LONG(CPTRService&)> call;
    const char* event;  // fired when the wait has ended (none: the call's return)
  } calls[] = {
      {"status extra", true, 0, [](CPTRService& s) { return s.GetExtraStatus(L"KEYA") == L"one" ? 0 : -1; }, nullptr},
      {"capabilities extra", true, 0, [](CPTRService& s) { return s.GetExtraCaps(L"KEYB") == L"two" ? 0 : -1; },
       nullptr},
      {"form list", true, 0, [](CPTRService& s) { return s.GetInfo(WFS_INF_PTR_FORM_LIST, nullptr, 60000); }, nullptr},
      {"refresh", true, 1, [](CPTRService& s) { return s.Execute(WFS_CMD_PTR_RESET, nullptr, 60000); },
       "ResetComplete"},
      {"open", false, 0, [](CPTRService& s) { return s.OpenSessionSync(60000); }, nullptr},
  };
  const struct {
    const char* name;
    ContextThread* thread;
  } waiters[] = {{"the context window's thread", &owner}, {"another thread", &other}};
  for (const auto& w : waiters) {
    const DWORD waiterThread = ThreadOf(*w.thread);
    for (const auto& c : calls) {
      const std::string what = std::string(c.what) + " on " + w.name;
      if (ctx->IsOpened() != c.open) {
        auto done = c.open ? owner.Open(0, 60000) : owner.Close(0);
        ASSERT_TRUE(WaitFor(done)) << what;
        ASSERT_EQ(done->result.load(), WFS_SUCCESS) << what;
      }
      ASSERT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs)) << what;
      const size_t events = c.event ? count(c.event) : 0;
      Hold busy(late);
      auto call = w.thread->Run([&c](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
        return c.call(*mine[0]->service());
      });
      auto ended = [&] { return c.event ? count(c.event) > events : Returned(call); };
      ASSERT_TRUE(testsupport::PollUntil([&] { return OnlyLeftFor(lateIndex, others, c.busy); }, ctltest::kWaitMs))
          << what;
      EXPECT_FALSE(ended()) << what << ": ended before the late thread took its copy";
      busy.Release();
      if (!testsupport::PollUntil(ended, ctltest::kWaitMs)) {
        Rescue(waiterThread);
        FAIL() << what << ": the wait was not woken";
      }
      ASSERT_TRUE(WaitFor(call)) << what;
      EXPECT_EQ(call->result.load(), WFS_SUCCESS) << what;
    }
  }
  auto closed = owner.Close(0);
  ASSERT_TRUE(WaitFor(closed));
  for (ContextThread* t : {&owner, &other}) {
    auto unhooked = t->Run([](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      mine[0]->control.onEvent = nullptr;
      return LONG(0);
    });
    ASSERT_TRUE(WaitFor(unhooked));
  }
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

// A thread that holds a control ends, without releasing it, while a broadcast waits in its queue:
// the platform drops the thread's windows and their messages, so the broadcast no longer waits for
// that window, which also leaves the window map. The waiting call returns: an information query
// on the context window's thread or on another, an open without time-out.
TEST_F(WindowThread, ABroadcastQueuedForAThreadThatEndsStillFinishes) {
  Script("status extra=KEYA=one");
  ContextThread owner(1);  // makes the context, with its window, for its instance
  ContextThread other(1);
  CContextMgr* ctx = CContextMgr::GetInstance();
  ASSERT_EQ(ctx->GetWindowThread(), ThreadOf(owner));
  const std::vector<int> stay = {IndexOf(owner), IndexOf(other)};
  const struct {
    const char* what;
    ContextThread* waiter;
    bool open;  // the session is open before the call
    std::function<LONG(CPTRService&)> call;
  } calls[] = {
      {"status extra on the context window's thread", &owner, true,
       [](CPTRService& s) { return s.GetExtraStatus(L"KEYA") == L"one" ? 0 : -1; }},
      {"status extra on another thread", &other, true,
       [](CPTRService& s) { return s.GetExtraStatus(L"KEYA") == L"one" ? 0 : -1; }},
      {"open without time-out", &owner, false, [](CPTRService& s) { return s.OpenSessionSync(0); }},
  };
  for (const auto& c : calls) {
    const DWORD waiterThread = ThreadOf(*c.waiter);
    LeavingThread leaver;
    if (ctx->IsOpened() != c.open) {
      auto done = c.open ? owner.Open(0, 60000) : owner.Close(0);
      ASSERT_TRUE(WaitFor(done)) << c.what;
      ASSERT_EQ(done->result.load(), WFS_SUCCESS) << c.what;
    }
    ASSERT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs)) << c.what;
    leaver.Stop();
    auto call = c.waiter->Run([&c](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      return c.call(*mine[0]->service());
    });
    ASSERT_TRUE(testsupport::PollUntil([&] { return OnlyLeftFor(leaver.index(), stay, 0); }, ctltest::kWaitMs))
        << c.what;
    leaver.End();
    if (!WaitFor(call)) {
      Rescue(waiterThread);
      FAIL() << c.what << ": never returned";
    }
    EXPECT_EQ(call->result.load(), WFS_SUCCESS) << c.what;
    EXPECT_FALSE(ctx->LookupWindow(leaver.index(), nullptr)) << c.what;
    EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs)) << c.what;
  }
  auto closed = owner.Close(0);
  ASSERT_TRUE(WaitFor(closed));
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

// The context window's end flags its loss before the window's handle is cleared: a call on
// another thread that finds no window also finds the loss, and makes the window again instead of
// naming none (WFS_ERR_INVALID_HWND).
std::atomic<DWORD> g_endingThread{0};
std::atomic<int> g_clearedSeen{0}, g_clearedLost{0};
void NoteCleared() {
  if (GetCurrentThreadId() != g_endingThread.load()) return;
  CContextMgr* ctx = CContextMgr::GetInstance();
  ++g_clearedSeen;
  if (ctx->GetContextWindow() == NULL && ctx->IsWindowLost()) ++g_clearedLost;
}

TEST_F(WindowThread, ItsLossIsFlaggedBeforeTheWindowIsCleared) {
  struct Unhook {
    ~Unhook() { CContextMgr::SetWindowClearedSeam(nullptr); }
  } unhook;
  auto owner = std::make_unique<ContextThread>(0);
  g_endingThread = MakeContextOn(*owner);
  g_clearedSeen = 0;
  g_clearedLost = 0;
  CContextMgr::SetWindowClearedSeam(&NoteCleared);
  ContextThread b(1);
  auto opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);
  owner.reset();
  EXPECT_EQ(g_clearedSeen.load(), 1);
  EXPECT_EQ(g_clearedLost.load(), 1) << "the handle was cleared before the loss was flagged";
  // The next call makes the window again; the session (registered for the old one) is ended.
  auto query = b.Run([](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
    return (*mine[0])->GetInfo(WFS_INF_PTR_STATUS, nullptr, 60000);
  });
  ASSERT_TRUE(WaitFor(query));
  EXPECT_EQ(query->result.load(), WFS_ERR_NOT_STARTED);
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

// A thread that made the context window, whose window was made again elsewhere since (the context
// destroyed and made again on another thread), leaves the live window alone when it ends.
TEST_F(WindowThread, AThreadWhoseWindowWasMadeAgainElsewhereLeavesItWhenItEnds) {
  auto first = std::make_unique<ContextThread>(0);
  MakeContextOn(*first);
  auto destroyed = first->Run([](std::vector<std::unique_ptr<ctltest::Instance>>&) {
    CContextMgr::DestroyInstance();
    return LONG(0);
  });
  ASSERT_TRUE(WaitFor(destroyed));
  ContextThread second(0);
  const DWORD now = MakeContextOn(second);
  CContextMgr* ctx = CContextMgr::GetInstance();
  const HWND window = ctx->GetContextWindow();
  ASSERT_TRUE(IsWindow(window));
  first.reset();  // the first thread ends
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(ctx->GetContextWindow(), window);
  EXPECT_FALSE(ctx->IsWindowLost());
  EXPECT_EQ(ctx->GetWindowThread(), now);
}

// The context window's thread ends while an open on another thread waits for a completion that
// names it: the open returns WFS_ERR_INVALID_HWND at once, not at its time-out, and what the manager
// has of it is ended (an open still in its open stage cancelled, a session opened closed). The next
// open makes the window again on its own thread and opens.
TEST_F(WindowThread, AnOpenWaitingWhenItsThreadEndsFailsAndTheNextOpenMakesTheWindowAgain) {
  for (const auto& stage : {ctltest::kOpenStages[0], ctltest::kOpenStages[1]}) {
    auto owner = std::make_unique<ContextThread>(0);
    const DWORD first = MakeContextOn(*owner);
    auto host = std::make_unique<ContextThread>(1);
    ContextThread& b = *host;
    const size_t closes = CountRequests("close "), held = CountRequests(stage.request);
    Script(std::string("rule once ") + stage.rule + " hold");
    auto opening = b.Open(0, 60000);
    ASSERT_TRUE(testsupport::PollUntil([&] { return CountRequests(stage.request) == held + 1; }, ctltest::kWaitMs));
    owner.reset();  // its thread ends
    ASSERT_TRUE(WaitFor(opening)) << stage.rule;
    EXPECT_EQ(opening->result.load(), WFS_ERR_INVALID_HWND) << stage.rule;
    const bool opened = std::string(stage.rule) != "open *";
    EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests("close ") == closes + (opened ? 1 : 0); },
                                       ctltest::kWaitMs))
        << stage.rule;
    // The cancelled open's handle is freed when the provider has answered its cancel.
    if (!opened) EXPECT_TRUE(testsupport::PollUntil([] { return xfsmgr::LiveSessions() == 0; }, ctltest::kWaitMs));

    std::atomic<DWORD> self{0};
    auto again = b.Run([&self](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      self = GetCurrentThreadId();
      return LONG((*mine[0])->OpenSessionSync(60000));
    });
    ASSERT_TRUE(WaitFor(again)) << stage.rule;
    EXPECT_EQ(again->result.load(), WFS_SUCCESS) << stage.rule;
    CContextMgr* ctx = CContextMgr::GetInstance();
    EXPECT_TRUE(ctx->IsOpened());
    EXPECT_NE(self.load(), first);
    EXPECT_EQ(GetWindowThreadProcessId(ctx->GetContextWindow(), nullptr), self.load()) << stage.rule;
    // An open lost in its open stage was cancelled at the manager, which had no session to close
    // yet: its handle, the first the manager gave (it gives the lowest free one), is free again.
    if (!opened) EXPECT_EQ(ctx->GetService(), HSERVICE(1));
    Script("release");
    auto closed = b.Close(0);
    ASSERT_TRUE(WaitFor(closed)) << stage.rule;
    EXPECT_EQ(closed->result.load(), WFS_SUCCESS) << stage.rule;
    host.reset();
    CContextMgr::DestroyInstance();
    ASSERT_TRUE(testsupport::PollUntil([] { return xfsmgr::LiveResults() == 0; }, ctltest::kWaitMs)) << stage.rule;
  }
}

// A thread of the host that makes one control and at once opens the session on it with the
// time-out given. Once the open has returned it takes no message more: it releases its control and
// ends, or ends leaving it (destroyed afterwards, on the test's thread, as LeavingThread does).
class OpeningThread {
 public:
  OpeningThread(DWORD timeOut, bool release)
      : thread_([this, timeOut, release] {
          auto instance = std::make_unique<ctltest::Instance>();
          index_ = instance->index();
          result_ = (*instance)->OpenSessionSync(timeOut);
          if (release)
            instance.reset();
          else
            left_ = std::move(instance);
        }) {}
  ~OpeningThread() { Join(); }
  OpeningThread(const OpeningThread&) = delete;
  OpeningThread& operator=(const OpeningThread&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int index() const { return index_; }
  LONG result() const { return result_; }

 private:
  std::atomic<int> index_{0};
  std::atomic<LONG> result_{0};
  std::unique_ptr<ctltest::Instance> left_;  // outlives the thread
  std::thread thread_;
};

// Holds the callers of an open on every thread but one at their first look at the open, before they
// take any message, until let go.
struct StarterHold {
  explicit StarterHold(DWORD free) : free(free) {}
  const DWORD free;  // the thread whose callers are not held
  std::mutex m;
  std::condition_variable cv;
  bool go = false;

  void At(CService::OpenPoint point) {
    if (point != CService::kOpenWaiting || GetCurrentThreadId() == free) return;
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::milliseconds(ctltest::kWaitMs), [this] { return go; }));
  }
  void Go() {
    {
      std::lock_guard<std::mutex> lk(m);
      go = true;
    }
    cv.notify_all();
  }
};

// The open's completion is posted to the window of the caller that started it (off the context
// window's thread, with a short time-out), whose time-out passes before its thread takes the
// message (a seam holds it there); then its thread ends, or it releases its control, so the
// completion is settled untaken. What the manager opened is never lost: a caller that joined on the
// context window's thread goes on with the manager's result and opens the session; with none, the
// session is closed. Either way the manager's live-session count is back where it was at the end.
TEST_F(WindowThread, AnOpenWhoseStarterLeftWithItsCompletionUntakenLosesNoSession) {
  plat::ManualClock& clock = UseManualClock();
  ContextThread owner(1);  // makes the context, with its window, for its instance
  CContextMgr* ctx = CContextMgr::GetInstance();
  const DWORD ownerThread = ThreadOf(owner);
  ASSERT_EQ(ctx->GetWindowThread(), ownerThread);
  const struct {
    const char* what;
    bool joined;   // the context window's thread joins the open
    bool release;  // the starter releases its control (else its thread ends leaving it)
  } rows[] = {
      {"joined, the starter's thread ends", true, false},
      {"joined, the starter releases its control", true, true},
      {"alone, the starter's thread ends", false, false},
      {"alone, the starter releases its control", false, true},
  };
  for (const auto& row : rows) {
    const size_t sessions = xfsmgr::LiveSessions(), opens = CountRequests("open "), closes = CountRequests("close ");
    StarterHold hold(ownerThread);
    SeamHook hook([&hold](CService::OpenPoint point) { hold.At(point); });
    Script("rule once open * hold");
    auto starter = std::make_unique<OpeningThread>(5000, row.release);
    ASSERT_TRUE(testsupport::PollUntil([&] { return CountRequests("open ") == opens + 1; }, ctltest::kWaitMs))
        << row.what;
    std::shared_ptr<Outcome> joiner;
    if (row.joined) {
      joiner = owner.Open(0, 60000);
      ASSERT_TRUE(testsupport::PollUntil([&] { return ctx->OpenCallers() == 2; }, ctltest::kWaitMs)) << row.what;
    }
    Script("release");
    // Routed to the starter's window, which has not taken it.
    ASSERT_TRUE(testsupport::PollUntil([&] { return ctx->DeliveriesAwaiting(starter->index()) == 1; },
                                       ctltest::kWaitMs))
        << row.what;
    clock.Advance(5000);
    hold.Go();
    starter->Join();
    EXPECT_EQ(starter->result(), WFS_ERR_TIMEOUT) << row.what;
    if (row.joined) {
      ASSERT_TRUE(WaitFor(joiner)) << row.what;
      EXPECT_EQ(joiner->result.load(), WFS_SUCCESS) << row.what;
      EXPECT_TRUE(ctx->IsOpened()) << row.what;
      EXPECT_EQ(xfsmgr::LiveSessions(), sessions + 1) << row.what;
      auto closed = owner.Close(0);
      ASSERT_TRUE(WaitFor(closed)) << row.what;
      EXPECT_EQ(closed->result.load(), WFS_SUCCESS) << row.what;
    } else {
      EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests("close ") == closes + 1; }, ctltest::kWaitMs))
          << row.what << ": the session opened was never closed";
    }
    EXPECT_FALSE(ctx->IsOpened()) << row.what;
    EXPECT_TRUE(testsupport::PollUntil([&] { return xfsmgr::LiveSessions() == sessions; }, ctltest::kWaitMs))
        << row.what << ": " << xfsmgr::LiveSessions() << " sessions where " << sessions << " were";
    EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs)) << row.what;
    starter.reset();
  }
}

// A session open when the context window's thread ends: its events were registered for the window
// that went, so the next call ends it (closed at the manager) and answers as without a session; an
// open then makes the window again and opens a new one.
TEST_F(WindowThread, ASessionOpenWhenItsThreadEndsIsEndedByTheNextCall) {
  auto owner = std::make_unique<ContextThread>(0);
  MakeContextOn(*owner);
  ContextThread b(1);
  auto opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);
  const size_t closes = CountRequests("close ");
  // An information query that the service holds, waiting (without a time-out) when the thread ends.
  Script("rule once getinfo 101 hold");
  auto waiting = b.Run([](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
    return (*mine[0])->GetInfo(WFS_INF_PTR_STATUS, nullptr, WFS_INDEFINITE_WAIT);
  });
  ASSERT_TRUE(testsupport::PollUntil([&] { return CountRequests("getinfo 101 ") == 2; }, ctltest::kWaitMs));
  owner.reset();
  ASSERT_TRUE(WaitFor(waiting));
  EXPECT_EQ(waiting->result.load(), WFS_ERR_INVALID_HWND);

  auto reset = b.Run([](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
    return (*mine[0])->Execute(WFS_CMD_PTR_RESET, nullptr, 60000);
  });
  ASSERT_TRUE(WaitFor(reset));
  EXPECT_EQ(reset->result.load(), WFS_ERR_NOT_STARTED);
  EXPECT_FALSE(CContextMgr::GetInstance()->IsOpened());
  EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests("close ") == closes + 1; }, ctltest::kWaitMs));
  EXPECT_EQ(CountRequests("execute "), 0u);

  auto again = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(again));
  EXPECT_EQ(again->result.load(), WFS_SUCCESS);
  auto closed = b.Close(0);
  ASSERT_TRUE(WaitFor(closed));
  EXPECT_EQ(closed->result.load(), WFS_SUCCESS);
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

// Whichever call comes first after the context window's thread has ended with a session open ends
// that session (closed at the manager) on a window made again on its own thread: the calls that
// need the session answer WFS_ERR_NOT_STARTED, a close 0, an open opens a new session.
TEST_F(WindowThread, TheFirstCallAfterItsThreadEndedMakesTheWindowAgain) {
  const struct {
    const char* what;
    std::function<LONG(CPTRService&)> call;
    LONG expected;
    size_t opens;  // opens started by the call
  } calls[] = {
      {"lock", [](CPTRService& s) { return s.RequestLock(60000); }, WFS_ERR_NOT_STARTED, 0},
      {"unlock", [](CPTRService& s) { return s.ReleaseLock(); }, WFS_ERR_NOT_STARTED, 0},
      {"information", [](CPTRService& s) { return s.GetInfo(WFS_INF_PTR_STATUS, nullptr, 60000); },
       WFS_ERR_NOT_STARTED, 0},
      {"close", [](CPTRService& s) { return s.CloseSessionSync(); }, WFS_SUCCESS, 0},
      {"open", [](CPTRService& s) { return s.OpenSessionSync(60000); }, WFS_SUCCESS, 1},
  };
  for (const auto& c : calls) {
    auto owner = std::make_unique<ContextThread>(0);
    const DWORD ended = MakeContextOn(*owner);
    auto host = std::make_unique<ContextThread>(1);
    ContextThread& b = *host;
    auto opened = b.Open(0, 60000);
    ASSERT_TRUE(WaitFor(opened)) << c.what;
    ASSERT_EQ(opened->result.load(), WFS_SUCCESS) << c.what;
    const size_t opens = CountRequests("open "), closes = CountRequests("close ");
    owner.reset();

    std::atomic<DWORD> self{0};
    auto call = b.Run([&c, &self](std::vector<std::unique_ptr<ctltest::Instance>>& mine) {
      self = GetCurrentThreadId();
      return c.call(*mine[0]->service());
    });
    ASSERT_TRUE(WaitFor(call)) << c.what;
    EXPECT_EQ(call->result.load(), c.expected) << c.what;
    CContextMgr* ctx = CContextMgr::GetInstance();
    EXPECT_NE(self.load(), ended);
    EXPECT_EQ(GetWindowThreadProcessId(ctx->GetContextWindow(), nullptr), self.load()) << c.what;
    EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests("close ") == closes + 1; }, ctltest::kWaitMs))
        << c.what;
    EXPECT_EQ(CountRequests("open "), opens + c.opens) << c.what;
    EXPECT_EQ(ctx->IsOpened(), c.opens != 0) << c.what;
    // Back to no session and no context for the next row.
    auto closed = b.Close(0);
    ASSERT_TRUE(WaitFor(closed)) << c.what;
    host.reset();
    CContextMgr::DestroyInstance();
    ASSERT_TRUE(testsupport::PollUntil([] { return xfsmgr::LiveResults() == 0; }, ctltest::kWaitMs)) << c.what;
  }
}

// The context window's thread stops taking its messages with the deregistration's completion
// queued for the window, and then ends: the close returns WFS_ERR_INVALID_HWND, and the session is
// closed at the manager through a window made again on the closing thread.
TEST_F(WindowThread, ACloseWaitingWhenItsThreadEndsStillClosesTheSession) {
  LeavingThread owner(false);
  ContextThread b(1);
  auto opened = b.Open(0, 60000);
  ASSERT_TRUE(WaitFor(opened));
  ASSERT_EQ(opened->result.load(), WFS_SUCCESS);
  ASSERT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
  const size_t closes = CountRequests("close ");
  owner.Stop();

  auto closing = b.Close(0);
  // The manager answers the deregistration at once; its result waits in the owner's queue.
  ASSERT_TRUE(testsupport::PollUntil([] { return xfsmgr::LiveResults() == 1; }, ctltest::kWaitMs));
  owner.End();
  ASSERT_TRUE(WaitFor(closing));
  EXPECT_EQ(closing->result.load(), WFS_ERR_INVALID_HWND);
  EXPECT_FALSE(CContextMgr::GetInstance()->IsOpened());
  EXPECT_TRUE(testsupport::PollUntil([&] { return CountRequests("close ") == closes + 1; }, ctltest::kWaitMs));
  EXPECT_TRUE(testsupport::PollUntil([] { return Drained(); }, ctltest::kWaitMs));
}

}  // namespace
