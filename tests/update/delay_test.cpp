// The program's pause and its event.
#include <gtest/gtest.h>

#include <chrono>

#include "UpdateStateManager.h"
#include "UpdateSync.h"
#include "win/clock.h"

namespace {

TEST(UpdateDelay, PausesOnTheClockAlsoWithoutItsEvent) {
  plat::ManualClock clock;
  plat::SetClock(&clock);
  CSyncEvent none;  // never created
  ASSERT_FALSE(none.IsValid());
  CSyncEvent made;
  ASSERT_TRUE(made.Create(TRUE, FALSE, nullptr));
  struct Row {
    CSyncEvent* event;
    DWORD ms;
  } rows[] = {{&none, 100}, {&none, 10000}, {&made, 2000}};
  for (const Row& r : rows) {
    const uint64_t start = clock.MonotonicMs();
    UpdateDelayOn(*r.event, r.ms);
    EXPECT_EQ(clock.MonotonicMs() - start, r.ms);
  }
  const uint64_t start = clock.MonotonicMs();
  UpdateDelay(5000);
  EXPECT_EQ(clock.MonotonicMs() - start, 5000u);
  plat::SetClock(nullptr);
}

TEST(UpdateDelay, WaitsOnTheHostClockForItsTime) {
  const auto start = std::chrono::steady_clock::now();
  UpdateDelay(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(SyncEvent, WithoutAHandleAWaitGivesMinusOne) {
  CSyncEvent ev;
  EXPECT_EQ(ev.GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ev.Wait(0), DWORD(-1));
  EXPECT_FALSE(ev.Set());
  ASSERT_TRUE(ev.Create(TRUE, FALSE, nullptr));
  EXPECT_TRUE(ev.IsManualReset());
  EXPECT_EQ(ev.Wait(0), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(ev.Set());
  EXPECT_EQ(ev.Wait(0), DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(ev.Wait(0), DWORD(WAIT_OBJECT_0));  // manual reset: stays set
  ev.Close();
  EXPECT_FALSE(ev.IsValid());
}

}  // namespace
