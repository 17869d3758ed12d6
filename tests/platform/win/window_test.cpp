/*
 * Exercises the window and message-queue layer: class registration, creation and destruction
 * order, window text, visibility and extra longs, posted and sent messages across threads and
 * processes, timers on a manual or system clock, and MsgWaitForMultipleObjects. Every test window
 * belongs to the one class the fixture registers, and its procedure ProbeProc records each message
 * into the Probe passed as the creation parameter, letting that Probe's hook answer instead of
 * DefWindowProcW. SetUp registers the class. TearDown clears the clock, detaches probes, destroys
 * surviving windows, drains the thread's queue and unregisters the class. TestEvent gives mixed
 * waits a kernel object that a test can set.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/clock.h"
#include "win/error.h"
#include "win/kobject.h"
#include "win/window.h"

namespace {

// What a window saw, and an optional hook that answers instead of DefWindowProc.
struct Probe {
  // Guards got, because hooks and ProbeProc can run while a test body reads through Messages or
  // Count.
  std::mutex m;
  // Each recorded message in arrival order, with time and point left zero.
  std::vector<MSG> got;
  // Returning true claims the message with the result written into the LRESULT reference; false
  // lets ProbeProc fall through to DefWindowProcW.
  std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> hook;

  // Copies the ids under the lock so the caller compares a stable snapshot.
  std::vector<UINT> Messages() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<UINT> out;
    for (const MSG& g : got) out.push_back(g.message);
    return out;
  }
  size_t Count(UINT msg) {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    // The comparison adds 1 for each match and 0 otherwise.
    for (const MSG& g : got) n += g.message == msg;
    return n;
  }
};

LRESULT CALLBACK ProbeProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The Probe pointer from lpCreateParams is stored at WM_CREATE, so messages sent before it find
  // zero user data and go unrecorded. That is why a new window's list starts with WM_CREATE.
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Zero user data (before WM_CREATE, or after TearDown cleared it) means nothing is recorded and
  // DefWindowProcW answers.
  Probe* p = reinterpret_cast<Probe*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (p) {
    {
      // The lock covers only the append and is released before the hook runs. A hook that pumps
      // messages re-enters ProbeProc for the same Probe and would otherwise deadlock on the
      // non-recursive mutex.
      std::lock_guard<std::mutex> lk(p->m);
      p->got.push_back(MSG{h, msg, w, l, 0, {0, 0}});
    }
    // A hook that claims a message without writing r answers 0.
    LRESULT r = 0;
    if (p->hook && p->hook(h, msg, w, l, r)) return r;
  }
  return DefWindowProcW(h, msg, w, l);
}

// A manual-reset event built on the hub, so that these tests need nothing but the window area.
class TestEvent : public plat::KObject {
 public:
  bool Waitable() const override { return true; }
  // Nothing ever clears set_, so once Set runs, every later wait on this object succeeds.
  DWORD TryAcquire() override { return set_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool Ready() override { return set_; }
  // Writes the flag under plat::HubMutex, then calls plat::HubNotify after that lock is released.
  void Set() {
    {
      std::lock_guard<std::mutex> lk(plat::HubMutex());
      set_ = true;
    }
    plat::HubNotify();
  }

 private:
  bool set_ = false;
};

class WindowTest : public testsupport::DeviceRootFixture {
 protected:
  static constexpr const wchar_t* kClass = L"ProbeWindowClass";

  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ProbeProc;
    // 16 extra bytes: the 4-byte longs at 0 and 12 and the 8-byte long at 8 fit. Index 13 needs
    // bytes 13..16 and index 16 starts past the end, so both are refused.
    wc.cbWndExtra = 16;
    wc.lpszClassName = kClass;
    // A zero atom stops the test here, for example when the class is still registered.
    atom_ = RegisterClassW(&wc);
    ASSERT_NE(atom_, 0);
  }

  void TearDown() override {
    // Drops the pointer to clock_ before the fixture member is destroyed.
    plat::SetClock(nullptr);
    // The probes lived in the test bodies.
    for (HWND h : made_)
      if (IsWindow(h)) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    // IsWindow skips handles already gone: children destroyed with their parents, windows
    // destroyed by the test, and windows of ended threads.
    for (HWND h : made_)
      if (IsWindow(h)) DestroyWindow(h);
    MSG m;
    // Drains posts and timer ticks left on this thread's queue so the next test starts empty.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Runs after the windows are gone, because unregistering fails with ERROR_CLASS_HAS_WINDOWS
    // while any window of the class exists.
    UnregisterClassW(kClass, nullptr);
  }

  // Only a successful handle goes into made_; p becomes the lpCreateParams that ProbeProc stores.
  HWND Make(Probe* p, const wchar_t* title = L"", DWORD style = 0, HWND parent = nullptr) {
    HWND h = CreateWindowExW(0, kClass, title, style, 0, 0, 10, 10, parent, nullptr, nullptr, p);
    if (h) made_.push_back(h);
    return h;
  }

  plat::ManualClock& UseManualClock() {
    plat::SetClock(&clock_);
    return clock_;
  }

  // Dispatches everything queued for this thread.
  static void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

  // Installed only by UseManualClock; it outlives every timer a test sets because TearDown clears
  // it first.
  plat::ManualClock clock_;
  ATOM atom_ = 0;
  std::vector<HWND> made_;
};

TEST_F(WindowTest, ClassRegistrationErrors) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ProbeProc;
  wc.lpszClassName = L"probewindowCLASS";  // names ignore case
  SetLastError(0);
  // SetUp already registered kClass, and the lookup ignores case.
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));

  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_DOES_NOT_EXIST));
  EXPECT_FALSE(UnregisterClassW(L"NoSuchClass", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_DOES_NOT_EXIST));

  Probe p;
  // Creates through the atom from SetUp rather than the name.
  HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom_), L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &p);
  ASSERT_NE(byAtom, nullptr);
  made_.push_back(byAtom);
  wchar_t name[64];
  // The count excludes the terminator.
  EXPECT_EQ(GetClassNameW(byAtom, name, 64), int(wcslen(kClass)));
  EXPECT_STREQ(name, kClass);
  // byAtom still exists; TearDown destroys it before its own unregister.
  EXPECT_FALSE(UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
}

TEST_F(WindowTest, CreateAndDestroyMessages) {
  Probe parentProbe, childProbe;
  HWND parent = Make(&parentProbe, L"Parent");
  HWND child = Make(&childProbe, L"Child", WS_CHILD, parent);
  ASSERT_TRUE(parent && child);
  EXPECT_NE(parent, child);
  EXPECT_EQ(GetParent(child), parent);
  // Creating the child sends no message to the parent's procedure.
  EXPECT_EQ(parentProbe.Messages(), std::vector<UINT>{WM_CREATE});

  // Only the owner thread may destroy a window.
  std::thread([&] {
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(parent));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }).join();

  // WM_CLOSE through DefWindowProc destroys the window, its child after it.
  std::vector<HWND> order;
  // Returns false so DefWindowProcW still acts; for WM_CLOSE that destroys the window.
  auto record = [&order](HWND h, UINT msg, WPARAM, LPARAM, LRESULT&) {
    if (msg == WM_DESTROY) order.push_back(h);
    return false;
  };
  parentProbe.hook = record;
  childProbe.hook = record;
  // The parent's WM_DESTROY comes before its child's.
  EXPECT_EQ(SendMessageW(parent, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(order, (std::vector<HWND>{parent, child}));
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  SetLastError(0);
  // The second destroy sees a stale handle.
  EXPECT_FALSE(DestroyWindow(parent));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, CreateRefusedByWmCreate) {
  Probe p;
  p.hook = [](HWND, UINT msg, WPARAM, LPARAM, LRESULT& r) {
    if (msg != WM_CREATE) return false;
    // -1 from WM_CREATE refuses creation, so Make returns null and records nothing in made_.
    r = -1;
    return true;
  };
  EXPECT_EQ(Make(&p), nullptr);
  // WM_DESTROY is still delivered to a window whose creation was refused.
  EXPECT_EQ(p.Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
}

TEST_F(WindowTest, TextVisibilityAndLongs) {
  Probe p;
  HWND h = Make(&p, L"Osprel");
  ASSERT_NE(h, nullptr);

  struct TextCase {
    int max;
    int ret;
    const wchar_t* text;
  } texts[] = {{64, 6, L"Osprel"}, {7, 6, L"Osprel"}, {6, 5, L"Ospre"}, {1, 0, L""}};
  for (const auto& c : texts) {
    // The buffer starts filled so each case shows it was overwritten, including the empty result.
    wchar_t buf[64] = L"garbage";
    EXPECT_EQ(GetWindowTextW(h, buf, c.max), c.ret) << c.max;
    EXPECT_STREQ(buf, c.text);
  }
  ASSERT_TRUE(SetWindowTextW(h, L"Vigilon.WinCE.Agent"));
  EXPECT_EQ(p.Count(WM_SETTEXT), 1u);
  // The new title is 19 characters.
  EXPECT_EQ(GetWindowTextLengthW(h), 19);

  // ShowWindow answers the previous state.
  struct ShowCase {
    int cmd;
    BOOL before;
    BOOL after;
  } shows[] = {{SW_SHOW, FALSE, TRUE}, {SW_SHOWNA, TRUE, TRUE}, {SW_HIDE, TRUE, FALSE}, {SW_HIDE, FALSE, FALSE}};
  for (const auto& c : shows) {
    EXPECT_EQ(ShowWindow(h, c.cmd) != 0, c.before != 0) << c.cmd;
    EXPECT_EQ(IsWindowVisible(h) != 0, c.after != 0) << c.cmd;
  }
  EXPECT_EQ(p.Count(WM_SHOWWINDOW), 2u);  // only the changes
  // WS_VISIBLE on the child alone is not enough while its parent is hidden.
  HWND child = Make(&p, L"", WS_CHILD | WS_VISIBLE, h);
  EXPECT_FALSE(IsWindowVisible(child));  // its parent is hidden
  ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(child));
  // SWP_HIDEWINDOW hides the window and the same call still applies the 1x1 size.
  ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 1, 1, SWP_HIDEWINDOW | SWP_NOZORDER));
  EXPECT_FALSE(IsWindowVisible(h));
  RECT r;
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.right - r.left, 1);

  struct LongCase {
    int index;
    LONG value;
  } longs[] = {{GWL_ID, 77}, {GWL_EXSTYLE, WS_EX_TOOLWINDOW}, {0, -5}, {12, 0x12345678}};
  for (const auto& c : longs) {
    SetWindowLongW(h, c.index, c.value);
    EXPECT_EQ(GetWindowLongW(h, c.index), c.value) << c.index;
    EXPECT_EQ(SetWindowLongW(h, c.index, 0), c.value) << c.index;  // the old value comes back
  }
  // Returns 0 as the old value: bytes 8..11 were never written and bytes 12..15 were reset to 0 by
  // the loop above.
  EXPECT_EQ(SetWindowLongPtrW(h, 8, LONG_PTR(0x1122334455667788LL)), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, 8), LONG_PTR(0x1122334455667788LL));
  // 13 and 16 overrun the 16 extra bytes, -100 is no slot, and the 32-bit GWL_WNDPROC read is
  // refused while GWLP_WNDPROC below succeeds.
  for (int bad : {13, 16, -100, GWL_WNDPROC}) {
    SetLastError(0);
    EXPECT_EQ(GetWindowLongW(h, bad), 0) << bad;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX)) << bad;
  }
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&ProbeProc));

  DWORD pid = 0;
  // Thread ids are Linux thread ids and the process id is the getpid value.
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), DWORD(gettid()));
  EXPECT_EQ(pid, DWORD(getpid()));
}

TEST_F(WindowTest, CallsOnDeadHandlesFailWithInvalidWindow) {
  Probe p;
  HWND h = Make(&p);
  ASSERT_TRUE(DestroyWindow(h));
  HWND foreign = reinterpret_cast<HWND>((uintptr_t(0x3FFFFF) << 20) | 5);  // no such process
  for (HWND bad : {h, foreign}) {
    // Both a destroyed handle and a handle naming no process must fail each call the same way.
    std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"PostMessage", [&] { return PostMessageW(bad, WM_APP, 0, 0) != 0; }},
        {"SendMessage", [&] { return SendMessageW(bad, WM_APP, 0, 0) != 0; }},
        {"SetTimer", [&] { return SetTimer(bad, 1, 100, nullptr) != 0; }},
        {"GetWindowText", [&] {
           wchar_t b[8];
           return GetWindowTextW(bad, b, 8) != 0;
         }},
        {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(bad, nullptr) != 0; }},
        {"SetWindowLong", [&] { return SetWindowLongW(bad, GWL_USERDATA, 1) != 0; }},
        {"ShowWindow", [&] { return ShowWindow(bad, SW_SHOW) != 0; }},
    };
    for (auto& c : calls) {
      // Cleared first so the check proves this call set the error.
      SetLastError(0);
      EXPECT_FALSE(c.second()) << c.first;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE)) << c.first;
    }
    EXPECT_FALSE(IsWindow(bad));
  }
}

TEST_F(WindowTest, PostsFromManyThreadsArriveInOrderPerSender) {
  Probe p;
  HWND h = Make(&p);
  // 8 senders of 400 posts each give 3200 messages.
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([=] {
      // ASSERT_TRUE inside the lambda only returns from that sender thread.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(h, WM_APP, WPARAM(t), LPARAM(i)));
    });
  std::vector<int> next(kThreads, 0);
  int total = 0;
  MSG m;
  // Ends after all 3200 arrive; GetMessageW would return 0 or -1 only on WM_QUIT or error.
  while (total < kThreads * kEach && GetMessageW(&m, nullptr, 0, 0) > 0) {
    ASSERT_EQ(m.hwnd, h);
    ASSERT_EQ(m.message, UINT(WM_APP));
    ASSERT_LT(m.wParam, WPARAM(kThreads));
    // Each sender's lParam must be exactly the next index; how senders interleave is free.
    EXPECT_EQ(m.lParam, next[m.wParam]) << "sender " << m.wParam;
    next[m.wParam] = int(m.lParam) + 1;
    ++total;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, QueueOrderFiltersAndQuit) {
  Probe p;
  HWND h = Make(&p);
  const DWORD me = DWORD(gettid());
  std::thread([] {
    SetLastError(0);
    // A new thread that never touched windows or messages has no queue to post to.
    EXPECT_FALSE(PostThreadMessageW(DWORD(gettid()), WM_APP, 0, 0));  // this thread has no queue
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
  }).join();
  // wParam 1, 2 and 3 mark posting order: a window post, a thread post, a window post.
  ASSERT_TRUE(PostMessageW(h, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(me, WM_APP + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(h, WM_APP + 3, 3, 0));

  struct PeekCase {
    HWND filter;
    UINT lo, hi, flags;
    BOOL found;
    WPARAM wParam;
  } cases[] = {
      {HWND(LONG_PTR(-1)), 0, 0, PM_NOREMOVE, TRUE, 2},  // thread messages only
      {h, 0, 0, PM_NOREMOVE, TRUE, 1},
      {nullptr, WM_APP, WM_APP + 0xFF, PM_NOREMOVE, TRUE, 2},
      {h, WM_APP, WM_APP + 0xFF, PM_REMOVE, TRUE, 3},
      {h, WM_APP, WM_APP + 0xFF, PM_NOREMOVE, FALSE, 0},
      {nullptr, WM_USER, WM_USER + 5, PM_REMOVE, TRUE, 1},
  };
  for (const auto& c : cases) {
    MSG m{};
    EXPECT_EQ(PeekMessageW(&m, c.filter, c.lo, c.hi, c.flags), c.found) << c.wParam;
    if (c.found) {
      EXPECT_EQ(m.wParam, c.wParam);
    }
  }
  // The quit flag is reported only after messages already posted, yet Peek sees it through any
  // window or range filter.
  PostQuitMessage(3);  // WM_QUIT comes after everything already posted
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, h, WM_APP, WM_APP, PM_NOREMOVE));  // and through any filter
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  // The remaining thread message comes first, then GetMessageW returns FALSE for WM_QUIT carrying
  // the exit code 3.
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, UINT(WM_APP + 2));
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  EXPECT_EQ(m.wParam, WPARAM(3));
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

  HWND dead = Make(&p);
  DestroyWindow(dead);
  SetLastError(0);
  // A stale window filter makes GetMessageW return -1.
  EXPECT_EQ(GetMessageW(&m, dead, 0, 0), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, DestroyDropsQueuedMessagesAndTimers) {
  Probe p;
  HWND a = Make(&p), b = Make(&p);
  // Destroying a removes both a's posted message and its timer from the queue, leaving only b's
  // post.
  PostMessageW(a, WM_APP, 1, 0);
  PostMessageW(b, WM_APP, 2, 0);
  SetTimer(a, 1, 10, nullptr);
  DestroyWindow(a);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, b);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, SendMessageAcrossThreads) {
  Probe mainProbe;
  HWND mine = Make(&mainProbe);
  // The reply is wParam times 10, so 4 gives 40 and 5 gives 50.
  mainProbe.hook = [](HWND, UINT msg, WPARAM w, LPARAM, LRESULT& r) {
    if (msg != WM_APP + 1) return false;
    r = LRESULT(w * 10);
    return true;
  };
  std::atomic<HWND> theirs{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<DWORD> handlerThread{0};
  Probe workerProbe;
  // The main thread sends WM_APP with 4; this handler sends WM_APP+1 back to mine, which the main
  // thread serves while blocked, getting 40, and answers 41.
  workerProbe.hook = [&](HWND, UINT msg, WPARAM w, LPARAM, LRESULT& r) {
    if (msg != WM_APP) return false;
    handlerThread = DWORD(gettid());
    // Sends back to the waiting thread, which must serve it while it waits.
    r = SendMessageW(mine, WM_APP + 1, w, 0) + 1;
    return true;
  };
  std::thread worker([&] {
    theirs = Make(&workerProbe);
    MSG m;
    while (!stop) {
      // The 50 ms timeout makes the loop recheck stop even when no message comes.
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT) == WAIT_OBJECT_0)
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    // Destroyed on its own thread, since only the owner thread may destroy a window.
    DestroyWindow(theirs);
  });
  while (!theirs) std::this_thread::yield();
  EXPECT_EQ(SendMessageW(theirs, WM_APP, 4, 0), 41);
  EXPECT_NE(handlerThread.load(), DWORD(gettid()));
  // The nested send reached the main window exactly once during the wait.
  EXPECT_EQ(mainProbe.Count(WM_APP + 1), 1u);
  // Same thread: a direct call.
  EXPECT_EQ(SendMessageW(mine, WM_APP + 1, 5, 0), 50);
  stop = true;
  worker.join();
}

TEST_F(WindowTest, SendToAThreadThatEndsReturnsZero) {
  std::atomic<HWND> theirs{nullptr};
  std::atomic<bool> go{false};
  Probe p;
  std::thread owner([&] {
    theirs = Make(&p);
    while (!go) std::this_thread::yield();
    // Gives the main thread time to block in SendMessageW before this thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Ends without pumping: its windows go, the pending send is answered with 0.
  });
  while (!theirs) std::this_thread::yield();
  go = true;
  // The send returns 0 when the owner thread ends.
  EXPECT_EQ(SendMessageW(theirs, WM_APP, 0, 0), 0);
  owner.join();
  EXPECT_FALSE(IsWindow(theirs));
  // The handler never ran, since the owner never pumped.
  EXPECT_EQ(p.Count(WM_APP), 0u);
}

TEST_F(WindowTest, TimerPeriodAndRearmOnManualClock) {
  plat::ManualClock& clock = UseManualClock();
  Probe p;
  HWND h = Make(&p);
  // A window timer returns the caller's id.
  ASSERT_EQ(SetTimer(h, 7, 100, nullptr), UINT_PTR(7));

  // Dispatches everything, so the Probe records each tick, and counts only ticks of timer 7.
  auto ticks = [&] {
    int n = 0;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_TIMER && m.hwnd == h && m.wParam == 7) ++n;
      DispatchMessageW(&m);
    }
    return n;
  };
  struct Step {
    uint64_t advance;
    int ticks;
    const char* why;
  } steps[] = {
      {99, 0, "not yet due"},
      {1, 1, "due at 100"},
      {0, 0, "one tick per expiry"},
      {100, 1, "periodic"},
      {550, 1, "missed ticks collapse into one"},
      {40, 0, "the period continues from the last deadline"},
      {10, 1, "deadline 800"},
  };
  // Deadlines run 100, 200, then 300 to 700 are missed by the jump to 750 and give one tick; the
  // next deadline is 800, not 850, so +40 gives none and +10 fires.
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(ticks(), s.ticks) << s.why;
  }
  // Setting the same id again re-arms it from now with the new period; a due tick is gone.
  clock.Advance(100);
  // At 900 a tick of the old period would be due; re-arming drops it and sets the deadline to
  // 1200.
  ASSERT_EQ(SetTimer(h, 7, 300, nullptr), UINT_PTR(7));
  clock.Advance(299);
  EXPECT_EQ(ticks(), 0);
  clock.Advance(1);
  EXPECT_EQ(ticks(), 1);
  // Four ticks from the steps plus one after re-arming.
  EXPECT_EQ(p.Count(WM_TIMER), 5u);

  // Periods below the minimum are raised to it.
  ASSERT_TRUE(KillTimer(h, 7));
  // The 1 ms period is raised to USER_TIMER_MINIMUM.
  SetTimer(h, 8, 1, nullptr);
  clock.Advance(USER_TIMER_MINIMUM - 1);
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, h, WM_TIMER, WM_TIMER, PM_NOREMOVE));
  clock.Advance(1);
  ASSERT_TRUE(PeekMessageW(&m, h, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(m.wParam, WPARAM(8));
  // Unknown ids fail.
  EXPECT_FALSE(KillTimer(h, 99));
}

TEST_F(WindowTest, ThreadTimerCallsItsProcedure) {
  plat::ManualClock& clock = UseManualClock();
  // Static because the lambda must capture nothing to convert to a TIMERPROC pointer.
  static std::atomic<int> calls;
  calls = 0;
  // No window and id 0 make the layer choose a nonzero id.
  UINT_PTR id = SetTimer(nullptr, 0, 50, [](HWND h, UINT msg, UINT_PTR, DWORD) {
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(msg, UINT(WM_TIMER));
    ++calls;
  });
  ASSERT_NE(id, 0u);
  clock.Advance(50);
  MSG m;
  // HWND -1 selects the thread timer's message.
  ASSERT_TRUE(PeekMessageW(&m, HWND(LONG_PTR(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, id);
  // Dispatch runs the timer procedure once with a null window.
  DispatchMessageW(&m);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(WindowTest, ManualClockWakesABlockedGetMessage) {
  plat::ManualClock& clock = UseManualClock();
  Probe p;
  HWND h = Make(&p);
  SetTimer(h, 1, 1000, nullptr);
  std::thread mover([&] {
    // Makes it likely that GetMessageW is already blocked, so advancing the manual clock must wake
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.Advance(1000);
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, UINT(WM_TIMER));
  mover.join();
}

TEST_F(WindowTest, TimerSetFromAnotherThreadFiresOnTheSystemClock) {
  Probe p;
  HWND h = Make(&p);
  auto start = std::chrono::steady_clock::now();
  // Armed from another thread while this one already waits with no timer of its own.
  std::thread arm([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This thread has no timer, so the main thread's wait must take up a deadline created after it
    // began waiting.
    SetTimer(h, 3, 30, nullptr);
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  arm.join();
  EXPECT_EQ(m.message, UINT(WM_TIMER));
  EXPECT_EQ(m.wParam, WPARAM(3));
  // Armed at about 10 ms with a 30 ms period, so at least 30 ms passed; the 2000 ms bound only
  // catches a missed wakeup.
  EXPECT_GE(ms, 30);
  EXPECT_LT(ms, 2000);
}

// User plus system CPU time of the calling thread in milliseconds; RUSAGE_THREAD is
// Linux-specific.
double ThreadCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

TEST_F(WindowTest, WaitsSleepWhileADueTimerIsNotWanted) {
  Probe p;
  HWND h = Make(&p), other = Make(&p);
  SetTimer(other, 1, USER_TIMER_MINIMUM, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * USER_TIMER_MINIMUM));  // due, never taken
  std::thread poster([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    PostMessageW(h, WM_APP, 0, 0);
  });
  double before = ThreadCpuMs();
  MSG m;
  // The filter excludes other's due timer, so the wait must sleep about 60 ms instead of spinning
  // on it.
  ASSERT_EQ(GetMessageW(&m, h, 0, 0), TRUE);  // another window's timer does not count
  EXPECT_EQ(m.message, UINT(WM_APP));
  // PM_NOREMOVE still marks the tick as seen.
  ASSERT_TRUE(PeekMessageW(&m, other, WM_TIMER, WM_TIMER, PM_NOREMOVE));  // seen: no longer new
  std::thread poster2([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    PostMessageW(h, WM_APP, 1, 0);
  });
  // Without handles, WAIT_OBJECT_0 means new input. The seen tick does not count, so this waits
  // about 60 ms for poster2.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  // Both waits together take roughly 120 ms of wall time but must use under 40 ms of CPU.
  EXPECT_LT(ThreadCpuMs() - before, 40.0) << "the waits spun";
  poster.join();
  poster2.join();
}

TEST_F(WindowTest, KillTimerFromAnotherThreadDropsAQueuedTick) {
  plat::ManualClock& clock = UseManualClock();
  Probe p;
  HWND h = Make(&p);
  SetTimer(h, 1, 100, nullptr);
  SetTimer(h, 2, 100, nullptr);
  // Both timers share the 100 ms deadline.
  clock.Advance(100);  // both ticks pending
  MSG taken;
  ASSERT_TRUE(PeekMessageW(&taken, h, WM_TIMER, WM_TIMER, PM_REMOVE));  // one already taken
  // Either tick may be removed first, so the other id is derived.
  UINT_PTR other = taken.wParam == 1 ? 2 : 1;
  std::thread([&] {
    EXPECT_TRUE(KillTimer(h, 1));
    EXPECT_TRUE(KillTimer(h, 2));
  }).join();
  // Dispatching a tick whose timer was killed does not reach the procedure.
  DispatchMessageW(&taken);
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "pending tick of timer " << other;
  EXPECT_EQ(p.Count(WM_TIMER), 0u);
  // Neither killed timer fires again.
  clock.Advance(1000);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  // A WM_TIMER that someone posts is an ordinary message.
  PostMessageW(h, WM_TIMER, 1, 0);
  Pump();
  EXPECT_EQ(p.Count(WM_TIMER), 1u);
}

TEST_F(WindowTest, MsgWaitReportsOnlyNewInput) {
  Probe p;
  HWND h = Make(&p);
  auto ev = std::make_shared<TestEvent>();
  // Registers the event as a handle the waits accept.
  HANDLE hev = plat::HandleNew(ev);

  // Index 1 (nCount) means input; index 0 means the event.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  PostMessageW(h, WM_APP, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // QS_TIMER excludes posted messages.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);  // not in the mask
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));  // looked at: no longer new
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  // MWMO_INPUTAVAILABLE reports queued input even after it was seen; the argument order is count,
  // handles, timeout, mask, flags.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &hev, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  ev->Set();
  // The set event is reported as index 0 though input is also queued, and INFINITE does not block.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);

  auto start = std::chrono::steady_clock::now();
  // Only already seen input is queued, so this waits out the full 30 ms.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::thread poster([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostMessageW(h, WM_APP, 1, 0);
  });
  // A post arriving during the wait matches QS_POSTMESSAGE.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_POSTMESSAGE), WAIT_OBJECT_0);
  poster.join();

  SetLastError(0);
  // Waiting for all handles is refused.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &hev, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7777770));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &bogus, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(hev);
}

TEST_F(WindowTest, MsgWaitWakesForATimerOnTheManualClock) {
  plat::ManualClock& clock = UseManualClock();
  Probe p;
  HWND h = Make(&p);
  SetTimer(h, 1, 500, nullptr);
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(499);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(1);
  });
  // The wait must not end after the first advance of 499, only when the deadline is reached.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0);
  // The reading includes both advances.
  EXPECT_EQ(clock.MonotonicMs(), 1500u);
  mover.join();
}

TEST_F(WindowTest, HandlersPumpNestedLoops) {
  Probe p;
  HWND h = Make(&p);
  auto ev = std::make_shared<TestEvent>();
  HANDLE hev = plat::HandleNew(ev);
  std::vector<std::string> trace;
  p.hook = [&](HWND, UINT msg, WPARAM w, LPARAM, LRESULT&) {
    if (msg == WM_APP) {
      trace.push_back("outer begin");
      // A message-pumping wait inside a handler: messages keep flowing until the event is set.
      for (;;) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        // Continues only while the wake is input (index 1); the set event (index 0) or the 5 s
        // timeout ends the loop.
        if (MsgWaitForMultipleObjects(1, &hev, FALSE, 5000, QS_ALLINPUT) != WAIT_OBJECT_0 + 1) break;
      }
      trace.push_back("outer end");
    } else if (msg == WM_APP + 1) {
      trace.push_back("inner " + std::to_string(w));
      if (w == 1) {
        // A GetMessage loop one level deeper, ended by the message it waits for.
        MSG m;
        // Inside inner 1, this loop dispatches inner 2 and then WM_APP+2, whose handler sets the
        // event, and the break returns control to the outer wait.
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
          DispatchMessageW(&m);
          if (m.message == WM_APP + 2) break;
        }
      }
    } else if (msg == WM_APP + 2) {
      trace.push_back("deepest");
      ev->Set();
    }
    return false;
  };
  std::thread other([h] {
    PostMessageW(h, WM_APP + 1, 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostMessageW(h, WM_APP + 1, 2, 0);
    PostMessageW(h, WM_APP + 2, 0, 0);
  });
  PostMessageW(h, WM_APP, 0, 0);
  MSG m;
  // The WM_APP filter keeps this top-level loop from taking WM_APP+1 if the other thread posted
  // first.
  ASSERT_EQ(GetMessageW(&m, nullptr, WM_APP, WM_APP), TRUE);
  DispatchMessageW(&m);
  other.join();
  EXPECT_EQ(trace, (std::vector<std::string>{"outer begin", "inner 1", "inner 2", "deepest", "outer end"}));
  CloseHandle(hev);
}

TEST_F(WindowTest, WindowsOfAnEndedThreadGoAway) {
  std::atomic<HWND> h{nullptr};
  Probe p;
  // The window belongs to the helper thread and is gone once it ends.
  std::thread([&] { h = Make(&p, L"Transient"); }).join();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(FindWindowW(kClass, L"Transient"), nullptr);
}

TEST_F(WindowTest, FindAndEnumInThisProcess) {
  Probe p;
  HWND a = Make(&p, L"First");
  HWND b = Make(&p, L"Second");
  // A child and a message-only window share the title "Second" but are not top-level, so no search
  // finds them.
  HWND hiddenChild = Make(&p, L"Second", WS_CHILD, a);
  HWND msgOnly = CreateWindowExW(0, kClass, L"Second", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, &p);
  made_.push_back(msgOnly);
  struct Case {
    const wchar_t* cls;
    const wchar_t* title;
    HWND want;
  } cases[] = {
      {kClass, L"first", a},  {nullptr, L"SECOND", b}, {L"probewindowclass", nullptr, b},
      {nullptr, nullptr, b},  {kClass, L"Third", nullptr}, {L"Other", L"First", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindWindowW(c.cls, c.title), c.want) << (c.title ? c.title : L"(null)");
  (void)hiddenChild;

  std::vector<HWND> seen;
  EnumWindows(
      [](HWND w, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen, (std::vector<HWND>{b, a}));  // top-level only, newest first
  int calls = 0;
  // The first callback returns FALSE (1 < 1 fails), so enumeration stops and reports FALSE.
  EXPECT_FALSE(EnumWindows([](HWND, LPARAM l) -> BOOL { return ++*reinterpret_cast<int*>(l) < 1; },
                           reinterpret_cast<LPARAM>(&calls)));
  EXPECT_EQ(calls, 1);
}

// Waits for a window of another process to appear; the other process may be slow to start.
HWND WaitForWindow(const wchar_t* cls, const wchar_t* title) {
  return testsupport::PollUntil([&] { return FindWindowW(cls, title); }, testsupport::kDefaultTimeoutMs);
}

// The next message posted to `h` by another process, waited for with a deadline.
bool WaitForPosted(HWND h, MSG& m) {
  // Removes only messages for h.
  return testsupport::PollUntil([&] { return PeekMessageW(&m, h, 0, 0, PM_REMOVE) != FALSE; },
                                testsupport::kDefaultTimeoutMs);
}

// The cross-process tests fork before this process makes its windows: a fork while the window
// receiver thread is still starting can hand the child a lock that thread held (the sanitizer's
// allocator takes one there), and the child's own receiver thread then never runs.

TEST_F(WindowTest, FindAndPostAcrossProcesses) {
  testsupport::ChildProcess child([] {
    // The child answers through its exit code: the wParam of the message it receives.
    Probe cp;
    // The exit codes 100, 101 and 102 tell which child step failed.
    HWND h = CreateWindowExW(0, kClass, L"Child window", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &cp);
    if (!h) return 100;
    HWND parentWnd = WaitForWindow(kClass, L"Parent window");
    if (!parentWnd || !PostMessageW(parentWnd, WM_APP + 9, WPARAM(getpid()), 0)) return 101;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
      if (m.message == WM_APP + 5) return int(m.wParam);
    return 102;
  });
  ASSERT_GT(child.pid(), 0);
  Probe p;
  HWND mine = Make(&p, L"Parent window");
  // The title search ignores case across processes too.
  HWND theirs = WaitForWindow(kClass, L"child WINDOW");
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(theirs, &pid), 0u);
  EXPECT_EQ(pid, DWORD(child.pid()));
  EXPECT_TRUE(IsWindow(theirs));
  wchar_t buf[64];
  // "Child window" is 12 characters.
  EXPECT_EQ(GetWindowTextW(theirs, buf, 64), 12);
  EXPECT_STREQ(buf, L"Child window");
  EXPECT_EQ(GetClassNameW(theirs, buf, 64), int(wcslen(kClass)));
  SetLastError(0);
  // Sending to another process's window returns 0 with ERROR_ACCESS_DENIED; destroying it fails
  // the same way.
  EXPECT_EQ(SendMessageW(theirs, WM_APP, 0, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DestroyWindow(theirs));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  MSG m;
  ASSERT_TRUE(WaitForPosted(mine, m));  // the child's post reached this process
  EXPECT_EQ(m.message, UINT(WM_APP + 9));
  EXPECT_EQ(m.wParam, WPARAM(child.pid()));

  // Enumeration covers all processes, and exactly one window has the child's title.
  int found = 0;
  EnumWindows(
      [](HWND w, LPARAM l) -> BOOL {
        wchar_t t[64];
        GetWindowTextW(w, t, 64);
        *reinterpret_cast<int*>(l) += std::wstring(t) == L"Child window";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  EXPECT_EQ(found, 1);

  // The child exits with this wParam, 42.
  ASSERT_TRUE(PostMessageW(theirs, WM_APP + 5, 42, 0));
  EXPECT_EQ(child.Wait(), 42);
  // The child ended without destroying its window: its entry no longer counts.
  EXPECT_FALSE(IsWindow(theirs));
  EXPECT_EQ(FindWindowW(kClass, L"Child window"), nullptr);
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(theirs, WM_APP + 5, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, ManyPostsAcrossProcessesKeepTheirOrder) {
  constexpr int kCount = 300;
  testsupport::ChildProcess child([&] {
    // The parent creates the sink only after the fork, so the child waits for it.
    HWND sink = WaitForWindow(kClass, L"Sink");
    if (!sink) return 2;
    for (int i = 0; i < kCount; ++i)
      if (!PostMessageW(sink, WM_APP, WPARAM(i), 0)) return 1;
    return 0;
  });
  ASSERT_GT(child.pid(), 0);
  Probe p;
  HWND mine = Make(&p, L"Sink");
  MSG m;
  for (int i = 0; i < kCount; ++i) {
    // Each post must arrive with the next index, in posting order.
    ASSERT_TRUE(WaitForPosted(mine, m)) << i;
    ASSERT_EQ(m.wParam, WPARAM(i));
  }
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
