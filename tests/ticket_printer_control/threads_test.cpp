// Control instances on two threads of one host process, each made on its own thread: an open asked
// for on one thread while the other thread's open is under way joins it. Every caller returns the
// open's result, or its own time-out's. The context (and its window) is the main thread's, which
// pumps as a host's main thread does.
#include <mutex>
#include <queue>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::PumpUntil;

// What a call made on a host thread returned, once it has.
struct Outcome {
  std::atomic<bool> returned{false};
  std::atomic<LONG> result{0};
};

// A thread of the host with control instances of its own and a window of the host's: what the test
// gives it runs as a message of that window, so also inside a wait that pumps the thread.
class HostThread {
 public:
  using Job = std::function<void(std::vector<std::unique_ptr<Instance>>&)>;

  explicit HostThread(size_t instances) : thread_([this, instances] { Run(instances); }) {
    EXPECT_TRUE(testsupport::PollUntil([&] { return ready_.load(); }, ctltest::kWaitMs));
  }
  ~HostThread() {
    if (HWND w = wnd_.load()) PostMessageW(w, kQuit, 0, 0);
    thread_.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  void Post(Job job) {
    {
      std::lock_guard<std::mutex> lk(m_);
      jobs_.push(std::move(job));
    }
    PostMessageW(wnd_.load(), kJob, 0, 0);
  }
  // OpenSessionSync of instance `i` on this thread.
  std::shared_ptr<Outcome> Open(size_t i, DWORD timeOut) {
    auto out = std::make_shared<Outcome>();
    Post([out, i, timeOut](std::vector<std::unique_ptr<Instance>>& mine) {
      out->result = (*mine[i])->OpenSessionSync(timeOut);
      out->returned = true;
    });
    return out;
  }
  std::shared_ptr<Outcome> Close(size_t i) {
    auto out = std::make_shared<Outcome>();
    Post([out, i](std::vector<std::unique_ptr<Instance>>& mine) {
      out->result = (*mine[i])->CloseSessionSync();
      out->returned = true;
    });
    return out;
  }

 private:
  static constexpr UINT kJob = WM_APP + 7;
  static constexpr UINT kQuit = WM_APP + 8;

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<HostThread*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && msg == kJob) {
      Job job;
      {
        std::lock_guard<std::mutex> lk(self->m_);
        job = std::move(self->jobs_.front());
        self->jobs_.pop();
      }
      job(self->instances_);
      return 0;
    }
    if (msg == kQuit) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  }

  void Run(size_t instances) {
    static const ATOM atom = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = L"TessalyTestHostThread";
      return RegisterClassW(&wc);
    }();
    (void)atom;
    HWND w = CreateWindowExW(0, L"TessalyTestHostThread", L"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    for (size_t i = 0; i < instances; ++i) instances_.push_back(std::make_unique<Instance>());
    wnd_ = w;
    ready_ = true;
    MSG m;
    while (GetMessageW(&m, NULL, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // Torn down on the thread that made them, as the host does.
    instances_.clear();
    DestroyWindow(w);
  }

  std::atomic<bool> ready_{false};
  std::atomic<HWND> wnd_{NULL};
  std::mutex m_;
  std::queue<Job> jobs_;
  std::vector<std::unique_ptr<Instance>> instances_;  // the thread's own
  std::thread thread_;
};

class Threads : public ControlFixture {
 protected:
  Threads() : ctx_(CContextMgr::GetInstance()) {}
  bool Drained() { return xfsmgr::LiveResults() == 0 && ctx_->OutstandingDeliveries() == 0; }
  static bool Returned(const std::shared_ptr<Outcome>& o) { return o->returned.load(); }
  // Pumps the main thread until the open under way has `n` callers.
  void WaitForCallers(size_t n) { EXPECT_TRUE(PumpUntil([&] { return ctx_->OpenCallers() == n; })) << n; }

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
  CRITICAL_SECTION* cs = ctx_->GetCriticalSection();
  // Pumps in slices of 1 ms with the lock held (the context window's own use of it nests), and
  // lets the other thread have it between them.
  auto pumpHolding = [&](const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (testsupport::ElapsedMs(start) >= ctltest::kWaitMs) return false;
      EnterCriticalSection(cs);
      const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < slice && !done()) ctltest::PumpQueued();
      LeaveCriticalSection(cs);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  };
  for (int i = 0; i < 40; ++i) {
    auto opened = a.Open(0, 60000);
    ASSERT_TRUE(pumpHolding([&] { return Returned(opened); })) << i;
    EXPECT_EQ(opened->result.load(), WFS_SUCCESS) << i;
    auto closed = a.Close(0);
    ASSERT_TRUE(pumpHolding([&] { return Returned(closed); })) << i << ": a completion went unrecognised";
    EXPECT_EQ(closed->result.load(), WFS_SUCCESS) << i;
  }
}

}  // namespace
