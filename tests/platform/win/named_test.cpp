#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/error.h"
#include "win/path.h"
#include "win/thread.h"

namespace {

using Ms = std::chrono::milliseconds;

class NamedTest : public testsupport::DeviceRootFixture {
 protected:
  NamedTest() : DeviceRootFixture("named") {}
};

using testsupport::ChildProcess;
using testsupport::Channel;

TEST_F(NamedTest, SecondCreateOpensTheSameObject) {
  HANDLE a = CreateMutexW(nullptr, FALSE, L"Shared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  SetLastError(0);
  HANDLE b = CreateMutexW(nullptr, TRUE, L"Shared");  // the initial owner is ignored for an existing name
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  // One mutex: owning it through one handle is owning it through the other.
  ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(b, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_FALSE(ReleaseMutex(a));

  HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Shared");
  EXPECT_NE(opened, nullptr);
  // Names are case-sensitive.
  SetLastError(0);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"shared"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  struct Clash {
    const char* what;
    std::function<HANDLE()> call;
  } clashes[] = {
      {"CreateEventW", [] { return CreateEventW(nullptr, TRUE, FALSE, L"Shared"); }},
      {"OpenEventW", [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Shared"); }},
      {"CreateSemaphoreW", [] { return CreateSemaphoreW(nullptr, 0, 1, L"Shared"); }},
      {"OpenSemaphoreW", [] { return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"Shared"); }},
  };
  for (const auto& c : clashes) {
    SetLastError(0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << c.what;
  }

  // Once every handle is closed the name is free again, for any kind.
  for (HANDLE h : {a, b, opened}) CloseHandle(h);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"Shared");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(e);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Shared"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedTest, ObjectPathsAreSafeDistinctFileNames) {
  const std::wstring names[] = {L"KVDbgApi", L"kvdbgapi", L"a/b", L"a\\b", L"..", L".", L"a b", L"a%2Fb",
                                L"\u00e9t\u00e9", L"Global\\Osprel", std::wstring(600, L'x'),
                                std::wstring(600, L'x') + L"y"};
  const std::string dir = plat::PlatformStateDir("objects") + "/";
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string p = plat::NamedObjectPath("mutex", n);
    ASSERT_EQ(p.compare(0, dir.size(), dir), 0) << p;
    std::string file = p.substr(dir.size());
    EXPECT_EQ(file.find('/'), std::string::npos) << file;
    EXPECT_LT(file.size(), 250u);
    EXPECT_TRUE(seen.insert(file).second) << file;
  }
  EXPECT_EQ(plat::NamedObjectPath("mutex", L"KVDbgApi"), dir + "mutex-KVDbgApi");
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, std::wstring(MAX_PATH + 1, L'n').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(NamedTest, AnotherProcessSeesTheNameInUse) {
  Channel up, down;
  ChildProcess child([&] {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"FromChild");
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"EventInChild");
    up.Send(m && e && GetLastError() == ERROR_SUCCESS ? 'r' : 'x');
    down.Receive();
    return 0;
  });
  ASSERT_EQ(up.Receive(), 'r');
  SetLastError(0);
  HANDLE m = CreateMutexW(nullptr, FALSE, L"FromChild");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"EventInChild"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"EventInChild");
  EXPECT_NE(e, nullptr);
  CloseHandle(e);
  down.Send('q');
  EXPECT_EQ(child.Wait(), 0);
  // The child's hold died with it; this process still has "FromChild" open.
  SetLastError(0);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"FromChild");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  CloseHandle(m);
  HANDLE fresh = CreateMutexW(nullptr, FALSE, L"EventInChild");
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(fresh);
}

TEST_F(NamedTest, EventSetInOneProcessWakesAnother) {
  struct Case {
    BOOL manual;
    int wokenByOneSet;
  } cases[] = {{FALSE, 1}, {TRUE, 2}};
  for (const auto& c : cases) {
    HANDLE ev = CreateEventW(nullptr, c.manual, FALSE, c.manual ? L"Manual" : L"Auto");
    ASSERT_NE(ev, nullptr);
    Channel ready, woke;
    std::vector<ChildProcess> kids;
    for (int i = 0; i < 2; ++i)
      kids.emplace_back([&] {
        ready.Send('r');
        DWORD r = WaitForSingleObject(ev, 3000);
        woke.Send(r == WAIT_OBJECT_0 ? 'w' : 't');
        return 0;
      });
    ASSERT_EQ(ready.Receive(), 'r');
    ASSERT_EQ(ready.Receive(), 'r');
    std::this_thread::sleep_for(Ms(20));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetEvent(ev));
    for (int i = 0; i < c.wokenByOneSet; ++i) EXPECT_EQ(woke.Receive(2000), 'w') << c.manual;
    // Polled from the other side, but promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(500));
    if (c.wokenByOneSet == 1) {
      EXPECT_EQ(woke.Receive(100), 0);  // an auto-reset event releases one waiter per set
      SetEvent(ev);
      EXPECT_EQ(woke.Receive(2000), 'w');
    }
    for (auto& k : kids) EXPECT_EQ(k.Wait(), 0);
    // What the children took is gone; a manual event stays set.
    EXPECT_EQ(WaitForSingleObject(ev, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(ev);
  }
}

TEST_F(NamedTest, MutexKeepsTwoProcessesApart) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Counter");
  ASSERT_NE(m, nullptr);
  const std::string counterPath = Host("/counter");
  int fd = open(counterPath.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  constexpr int kRounds = 300;
  Channel go;
  auto work = [&] {
    go.Receive();  // all three start together
    int f = open(counterPath.c_str(), O_RDWR);
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 1;
      int v = 0;
      if (pread(f, &v, sizeof v, 0) != sizeof v) v = 0;
      sched_yield();  // widen the window a missing lock would leave open
      ++v;
      if (pwrite(f, &v, sizeof v, 0) != sizeof v) return 2;
      if (!ReleaseMutex(m)) return 3;
    }
    close(f);
    return 0;
  };
  ChildProcess a(work);
  ChildProcess b(work);
  for (int i = 0; i < 3; ++i) go.Send('g');
  EXPECT_EQ(work(), 0);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  int v = -1;
  fd = open(counterPath.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, &v, sizeof v, 0), ssize_t(sizeof v));
  close(fd);
  EXPECT_EQ(v, 3 * kRounds);
  CloseHandle(m);
}

TEST_F(NamedTest, ProcessDyingWithTheMutexAbandonsIt) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Dies");
  ASSERT_NE(m, nullptr);
  // A clean release in another process is no abandonment.
  ChildProcess clean([&] {
    DWORD r = WaitForSingleObject(m, 5000);
    return r == WAIT_OBJECT_0 && ReleaseMutex(m) ? 0 : 1;
  });
  EXPECT_EQ(clean.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(m));

  // A holder that dies wakes a waiter that is already blocked, with WAIT_ABANDONED.
  Channel held;
  ChildProcess dying([&] {
    if (WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 1;
    held.Send('h');
    std::this_thread::sleep_for(Ms(50));
    _exit(0);  // no release, no clean-up
  });
  ASSERT_EQ(held.Receive(), 'h');
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_EQ(dying.Wait(), 0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // reported once
  EXPECT_TRUE(ReleaseMutex(m));

  // Also when nobody waited at the time.
  ChildProcess quiet([&] { return WaitForSingleObject(m, 5000) == WAIT_OBJECT_0 ? 0 : 1; });
  EXPECT_EQ(quiet.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

DWORD WINAPI HoldAndEnd(LPVOID m) { return WaitForSingleObject(m, 5000); }

TEST_F(NamedTest, ThreadEndingWithANamedMutexAbandonsItEverywhere) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"ThreadEnds");
  HANDLE t = CreateThread(nullptr, 0, HoldAndEnd, m, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  // The process lives on, but no thread can release it any more: another process gets it.
  ChildProcess other([&] {
    HANDLE own = CreateMutexW(nullptr, FALSE, L"ThreadEnds");
    DWORD r = WaitForSingleObject(own, 2000);
    return r == WAIT_ABANDONED && ReleaseMutex(own) ? 0 : 1;
  });
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedTest, AnyProgramHoldsTheMutexByLockingItsFile) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"KVDbgApi");
  ASSERT_NE(m, nullptr);
  int fd = open(plat::NamedObjectPath("mutex", L"KVDbgApi").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(WaitForSingleObject(m, 30), WAIT_TIMEOUT);
  std::thread unlocker([&] {
    std::this_thread::sleep_for(Ms(30));
    flock(fd, LOCK_UN);
  });
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
  unlocker.join();
  // And while the platform holds it, the outside program cannot.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  flock(fd, LOCK_UN);
  close(fd);
  CloseHandle(m);
}

TEST_F(NamedTest, SemaphoreCountIsShared) {
  HANDLE s = CreateSemaphoreW(nullptr, 0, 2, L"Slots");
  ASSERT_NE(s, nullptr);
  ChildProcess child([] {
    HANDLE own = CreateSemaphoreW(nullptr, 0, 99, L"Slots");  // existing: its maximum stands
    if (!own || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    LONG previous = -1;
    if (!ReleaseSemaphore(own, 2, &previous) || previous != 0) return 2;
    if (ReleaseSemaphore(own, 1, nullptr) || GetLastError() != ERROR_TOO_MANY_POSTS) return 3;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST_F(NamedTest, WaitAllAcrossProcessesTakesNothingUntilEverythingIsFree) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Part");
  HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, L"Ready");
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  Channel held, release;
  ChildProcess holder([&] {
    HANDLE own = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Part");
    if (WaitForSingleObject(own, 5000) != WAIT_OBJECT_0) return 1;
    held.Send('h');
    release.Receive();
    return ReleaseMutex(own) ? 0 : 2;
  });
  ASSERT_EQ(held.Receive(), 'h');
  HANDLE all[3] = {ev, sem, m};
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 30), WAIT_TIMEOUT);
  // Neither the event nor the count was consumed meanwhile.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  ReleaseSemaphore(sem, 1, nullptr);

  release.Send('r');
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : {m, ev, sem}) CloseHandle(h);
}

TEST_F(NamedTest, PulseReachesAWaiterOfTheSameName) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, L"Pulsed");
  HANDLE other = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Pulsed");
  std::atomic<DWORD> result{WAIT_FAILED};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    result = WaitForSingleObject(other, 3000);
  });
  while (!waiting) std::this_thread::yield();
  // Pulse until the waiter is inside its wait; a pulse before that is lost, as on Windows.
  for (int i = 0; i < 300 && result.load() == WAIT_FAILED; ++i) {
    std::this_thread::sleep_for(Ms(5));
    PulseEvent(ev);
  }
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(other);
  CloseHandle(ev);
}

}  // namespace
