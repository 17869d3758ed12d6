// The module's first entry on two threads at once (also run under ThreadSanitizer): InitInstance
// runs once, and neither entry goes on before it has returned.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "com_test_util.h"

namespace {

using comtest::ComTest;
using comtest::FixtureLibrary;

// What the module's InitInstance reports through the library's observer hook.
struct InitWatch {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  bool entered = false;   // an InitInstance has begun
  bool finished = false;  // ... and is about to return
  bool released = false;  // the observer may let InitInstance return
  int holdMs = 0;         // how long InitInstance waits for `released`

  void Reset(int hold) {
    std::lock_guard<std::mutex> lk(m);
    runs = 0;
    entered = finished = released = false;
    holdMs = hold;
  }
};
InitWatch g_watch;

void Observe(const char* what) {
  if (std::string(what) != "InitInstance") return;
  std::unique_lock<std::mutex> lk(g_watch.m);
  ++g_watch.runs;
  g_watch.entered = true;
  g_watch.cv.notify_all();
  g_watch.cv.wait_for(lk, std::chrono::milliseconds(g_watch.holdMs), [] { return g_watch.released; });
  g_watch.finished = true;
}

using testsupport::StartLine;

class ModuleThreads : public ComTest {};

TEST_F(ModuleThreads, FirstEntriesOnTwoThreadsAtOnceRunInitInstanceOnce) {
  for (int round = 0; round < 20; ++round) {
    FixtureLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    g_watch.Reset(0);
    lib.setObserver(&Observe);
    StartLine line(2);
    HRESULT got[2] = {E_FAIL, E_FAIL};
    IClassFactory* factories[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        line.ArriveAndWait();
        got[t] = lib.getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factories[t]));
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(got[0], S_OK) << round;
    EXPECT_EQ(got[1], S_OK) << round;
    std::lock_guard<std::mutex> lk(g_watch.m);
    EXPECT_EQ(g_watch.runs, 1) << "round " << round;
  }
}

// A first entry made while another thread's InitInstance runs returns only once it has returned:
// InitInstance waits (up to 1 s) for the second entry to return, which it must not do meanwhile.
TEST_F(ModuleThreads, AnEntryWaitsForTheModuleThatAnotherThreadStarts) {
  FixtureLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  g_watch.Reset(1000);
  lib.setObserver(&Observe);
  HRESULT first = E_FAIL;
  IClassFactory* factory = nullptr;
  std::thread starter([&] {
    first = lib.getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  });
  {
    std::unique_lock<std::mutex> lk(g_watch.m);
    ASSERT_TRUE(g_watch.cv.wait_for(lk, std::chrono::seconds(20), [] { return g_watch.entered; }));
  }
  IClassFactory* second = nullptr;
  const HRESULT hr = lib.getClassObject(CLSID_FixtureCtrl, IID_IClassFactory, reinterpret_cast<void**>(&second));
  bool finished;
  {
    std::lock_guard<std::mutex> lk(g_watch.m);
    finished = g_watch.finished;
    g_watch.released = true;
  }
  g_watch.cv.notify_all();
  starter.join();
  EXPECT_TRUE(finished) << "an entry went on while InitInstance was still running";
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(first, S_OK);
  std::lock_guard<std::mutex> lk(g_watch.m);
  EXPECT_EQ(g_watch.runs, 1);
}

}  // namespace
