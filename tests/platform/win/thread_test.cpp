
/*
 * Checks the thread, critical-section and interlocked calls in `win/thread.h` against the results
 * and error codes Win32 gives for them. Most thread tests hand the new thread a `Gate` and park it
 * on the gate's event, so the test can inspect the thread while it is still live and then release
 * it with `SetEvent`. Critical sections are tested for recursion, ownership across a `fork()` and
 * mutual exclusion under load. The interlocked tests check return values and exact totals from
 * several threads at once.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/error.h"
#include "win/thread.h"

namespace {

// State shared between a test and the threads it starts; the test must keep it alive until every
// thread that points at it has ended.
struct Gate {
  // Manual-reset and initially unsignalled: one `SetEvent` releases every waiter and the event
  // stays set, so a later thread given the same `Gate` runs straight through.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seenId{0};
  std::atomic<int> ran{0};
  // Becomes the exit code of `WaitForGate`, so a test can check that the return value reaches
  // `GetExitCodeThread`.
  DWORD result = 0;
  ~Gate() { CloseHandle(go); }
};

// Records who ran and from which thread, then blocks until the gate opens; the exit code is only
// ready after that.
DWORD WINAPI WaitForGate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->seenId = GetCurrentThreadId();
  ++g->ran;
  WaitForSingleObject(g->go, INFINITE);
  return g->result;
}

TEST(Thread, ExitCodeIsStillActiveUntilTheRoutineReturns) {
  Gate g;
  g.result = 42;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, WaitForGate, &g, 0, &id);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  // A zero timeout polls the thread: `WAIT_TIMEOUT` means it has not finished.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  // Releases the thread, which then returns `g.result`, so the exit code changes from
  // `STILL_ACTIVE` to 42.
  SetEvent(g.go);
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  // The id handed out is the one the thread sees, and not the creator's.
  EXPECT_EQ(id, g.seenId.load());
  EXPECT_NE(id, GetCurrentThreadId());
  // Signalled for good: every later wait succeeds.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  Gate g;
  // The gate is opened first, so once resumed the thread runs straight to the end and any delay
  // can only come from the suspension.
  SetEvent(g.go);
  HANDLE h = CreateThread(nullptr, 0, WaitForGate, &g, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(h, nullptr);
  // 30 ms with `ran` still 0 shows that a suspended thread has not entered its routine at all.
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  EXPECT_EQ(g.ran.load(), 0);
  // `ResumeThread` returns the suspend count from before the call: 1 from `CREATE_SUSPENDED`, and
  // 0 once the thread is running or finished.
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(g.ran.load(), 1);
  EXPECT_EQ(ResumeThread(h), 0u);
  CloseHandle(h);
}

// Unlike `WaitForGate`, this counts only after the gate opens, so `ran` shows whether the body ran
// past the wait.
DWORD WINAPI SignalWhenDone(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  WaitForSingleObject(g->go, INFINITE);
  ++g->ran;
  return 0;
}

TEST(Thread, ClosingTheHandleWhileRunningLetsTheThreadFinish) {
  Gate g;
  HANDLE h = CreateThread(nullptr, 0, SignalWhenDone, &g, 0, nullptr);
  ASSERT_NE(h, nullptr);
  HANDLE copy = nullptr;
  // The duplicate is a second handle to the same thread, used below to show that closing `h` ended
  // neither the thread nor the other handle.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(g.ran.load(), 0);
  // The duplicate still waits for the same thread.
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(copy));
  // Both handles are closed by now, so completion can only be seen through `ran`.
  SetEvent(g.go);
  // Polls for at most 500 × 2 ms, about one second, because no handle is left to wait on.
  for (int i = 0; i < 500 && g.ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(g.ran.load(), 1);
  // A later thread start reaps the finished one; nothing is left for the leak checker.
  HANDLE next = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(WaitForSingleObject(next, 5000), WAIT_OBJECT_0);
  CloseHandle(next);
}

TEST(Thread, IdsAreDistinctAmongLiveThreads) {
  constexpr int kThreads = 8;
  // Each thread gets its own `Gate` and event, so one `SetEvent` per gate is needed to release
  // them all.
  std::vector<Gate> gates(kThreads);
  std::vector<HANDLE> handles;
  // Seeded with the test thread's id so that the id count also proves that no new thread reuses
  // it: 8 new ids plus this one give 9.
  std::set<DWORD> ids{GetCurrentThreadId()};
  for (auto& g : gates) {
    DWORD id = 0;
    handles.push_back(CreateThread(nullptr, 0, WaitForGate, &g, 0, &id));
    ASSERT_NE(handles.back(), nullptr);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), size_t(kThreads + 1));
  for (auto& g : gates) SetEvent(g.go);
  // `TRUE` waits until all eight have ended; success then returns `WAIT_OBJECT_0`.
  EXPECT_EQ(WaitForMultipleObjects(kThreads, handles.data(), TRUE, 5000), WAIT_OBJECT_0);
  for (HANDLE h : handles) CloseHandle(h);
  // The Win32 process id has to be the same number that `getpid` reports.
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
}

DWORD WINAPI ReportOwnPriority(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  WaitForSingleObject(g->go, INFINITE);
  // The thread lowers its own priority through the pseudo handle and returns the result, so the
  // creator can check it from the other side after the join.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  return DWORD(GetThreadPriority(GetCurrentThread()));
}

TEST(Thread, PriorityIsKeptPerThread) {
  Gate g;
  HANDLE h = CreateThread(nullptr, 0, ReportOwnPriority, &g, 0, nullptr);
  ASSERT_NE(h, nullptr);
  const int valid[] = {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST,    THREAD_PRIORITY_NORMAL,
                       THREAD_PRIORITY_BELOW_NORMAL,  THREAD_PRIORITY_LOWEST,     THREAD_PRIORITY_ABOVE_IDLE,
                       THREAD_PRIORITY_IDLE,          THREAD_PRIORITY_ABOVE_NORMAL};
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
  // The thread is parked on the gate, so each setting applies to a live thread. The loop leaves
  // the last array entry, `THREAD_PRIORITY_ABOVE_NORMAL`, in force.
  for (int p : valid) {
    EXPECT_TRUE(SetThreadPriority(h, p)) << p;
    EXPECT_EQ(GetThreadPriority(h), p);
  }
  // Values outside the accepted set must be refused, with the priority left at
  // `THREAD_PRIORITY_ABOVE_NORMAL` from the loop above.
  for (int p : {-1, 8, 15, -15, 248}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, p)) << p;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ABOVE_NORMAL);
  }
  // The calling thread's own setting, through the pseudo handle, is its own.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ABOVE_NORMAL);
  SetEvent(g.go);
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(int(code), THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_LOWEST);  // one setting, seen from both sides
  CloseHandle(h);
  // Restores the test thread's priority so that later tests on this thread start at normal.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

TEST(Thread, BadHandlesAndRefusedCalls) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7777770));
  // None of these is a thread handle (one is an event, one is null), so each call must fail the
  // same way.
  for (HANDLE h : {bogus, event, static_cast<HANDLE>(nullptr)}) {
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(ResumeThread(h), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
  }
  Gate g;
  SetEvent(g.go);
  HANDLE h = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
  SetLastError(0);
  // Forced termination is refused outright; the thread, whose gate is already open, then ends on
  // its own.
  EXPECT_FALSE(TerminateThread(h, 1));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(event);
}

TEST(CriticalSection, IsRecursiveForItsOwnerOnly) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // Tries from a fresh thread and joins it, so the answer shows only whether a non-owner can get
  // in at that moment; a successful try is undone at once.
  auto otherCanEnter = [&] {
    BOOL got = FALSE;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got != FALSE;
  };
  EnterCriticalSection(&cs);
  // The owner can enter again without blocking; after this the section is held twice.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_FALSE(otherCanEnter());
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(otherCanEnter());  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(otherCanEnter());
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, ForkingThreadStillOwnsItInTheChild) {
  // The usual guard around fork(): enter before, leave on both sides after.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The body runs in the forked child, where the section is still held by the thread that forked.
  // The child leaves once, then checks that another thread in the child can enter.
  testsupport::ChildProcess child([&] {
    LeaveCriticalSection(&cs);
    BOOL other = FALSE;
    std::thread([&] {
      other = TryEnterCriticalSection(&cs);
      if (other) LeaveCriticalSection(&cs);
    }).join();
    return other ? 0 : 1;
  });
  // The parent leaves its own hold independently of the child.
  LeaveCriticalSection(&cs);
  EXPECT_EQ(child.Wait(), 0);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, SerialisesContendingThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;  // deliberately plain: the section is what protects it
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs);
        // Entering twice makes every round exercise recursive entry under contention; both leaves
        // are needed before another thread may enter.
        EnterCriticalSection(&cs);
        long v = counter;
        counter = v + 1;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  // A single lost update would leave the total below 4 × 20000 = 80000.
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValuesFollowWin32) {
  volatile LONG v = 5;
  // Increment and decrement return the new value. Exchange, exchange-add and compare-exchange
  // return the value from before the call.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedExchangeAdd(&v, -4), 9);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 4), 5);  // no match: unchanged
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 5), 5);
  EXPECT_EQ(v, 7);
  v = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&v), LONG(0x80000000u));  // wraps like the hardware
}

TEST(Interlocked, CountsExactlyUnderContention) {
  volatile LONG counter = 0;
  volatile LONG sum = 0;
  constexpr int kThreads = 4, kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        InterlockedIncrement(&counter);
        // Each round adds 2 here and 1 through the compare-exchange loop below, so `sum` must end
        // at 3 per round per thread.
        InterlockedExchangeAdd(&sum, 2);
        LONG seen;
        do {
          // A compare-exchange of 0 for 0 never changes the value, so it serves as an atomic read.
          // The outer call retries until no other thread has changed `sum` between the read and
          // the write.
          seen = InterlockedCompareExchange(&sum, 0, 0);
        } while (InterlockedCompareExchange(&sum, seen + 1, seen) != seen);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(sum, 3 * kThreads * kRounds);
}

}  // namespace
