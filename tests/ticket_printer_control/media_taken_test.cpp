// The media-taken wait after an eject: exactly one of MediaTaken, Timeout and WaitCancelled ends
// each wait (timers on the manual clock, the provider behind the real XFS manager).
#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;
using ctltest::PumpUntil;

class MediaTaken : public ControlFixture {
 protected:
  bool Drained() { return xfsmgr::LiveResults() == 0 && CContextMgr::GetInstance()->OutstandingDeliveries() == 0; }
  // Issues a control-media command and waits until its completion has been handled.
  void ControlMedia(Instance& inst, DWORD word) {
    LPVOID data = &word;
    ASSERT_EQ(inst->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, 300000), WFS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return inst->GetRunningCommandCount() == 0 && Drained(); }));
  }
  void Settle() { ASSERT_TRUE(PumpUntil([&] { return Drained(); })); }
  // An event from the provider, handled (the one instance refreshes the status first).
  void Inject(const std::string& what) {
    const size_t refreshes = CountRequests("getinfo 101");
    Script("inject " + what);
    WaitScripted();
    ASSERT_TRUE(PumpUntil([&] { return CountRequests("getinfo 101") > refreshes && Drained(); }));
  }
  static constexpr DWORD kEjectCut = WFS_PTR_CTRLEJECT | WFS_PTR_CTRLCUT;
};

TEST_F(MediaTaken, TakenExpiredCancelledAndTheRaceOfTakenWithExpiry) {
  plat::ManualClock& clock = UseManualClock();
  auto& a = NewInstance();
  a.control.mediaTakenWait = 5000;
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);

  // Taken within the wait.
  ControlMedia(a, kEjectCut);
  EXPECT_EQ(a.control.events, std::vector<std::string>{"ControlMediaComplete(EJECT,CUT)"});
  EXPECT_TRUE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a->GetWaitTimerState(), 2);
  Inject("svc 106");
  EXPECT_EQ(a.control.Count("MediaTaken"), 1u);
  EXPECT_FALSE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a->GetWaitTimerState(), 1);
  clock.Advance(5000);
  Settle();
  EXPECT_EQ(a.control.Count("Timeout"), 0u);

  // A second eject starts a new wait, which expires once.
  a.control.events.clear();
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  clock.Advance(4999);
  Settle();
  EXPECT_TRUE(a->IsWaitingForMediaTaken());
  clock.Advance(1);
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("Timeout") == 1 && Drained(); }));
  clock.Advance(20000);
  Inject("svc 106");
  EXPECT_EQ(a.control.events, (std::vector<std::string>{"ControlMediaComplete(EJECT)", "Timeout"}));

  // The media is taken while the expiry refreshes the status: still exactly one of the two.
  a.control.events.clear();
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  Script("rule once getinfo 101 events=svc:106");
  WaitScripted();
  clock.Advance(5000);
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("Timeout") + a.control.Count("MediaTaken") >= 1 && Drained(); }));
  EXPECT_EQ(a.control.Count("Timeout") + a.control.Count("MediaTaken"), 1u);
  EXPECT_EQ(a.control.Count("Timeout"), 1u) << "the expiry came first";

  // Without limit: no timer; only the cancel ends it; a second cancel fires nothing.
  a.control.events.clear();
  a.control.mediaTakenWait = -1;
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  EXPECT_EQ(a->GetWaitTimerState(), 3);
  clock.Advance(600000);
  Settle();
  EXPECT_EQ(a->Execute(PTR_CMD_CANCEL_WAIT_MEDIA_TAKEN, nullptr, 0), WFS_SUCCESS);
  a->CancelWaitForMediaTaken();
  EXPECT_EQ(a.control.events, (std::vector<std::string>{"ControlMediaComplete(EJECT)", "WaitCancelled"}));
  EXPECT_EQ(a->GetWaitTimerState(), 1);

  // A failed control-media completion starts no timer and leaves the flag.
  a.control.events.clear();
  Script("rule once execute 101 hr=-14");
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(CMD_PTR_CONTROL_MEDIA,-14)"});
  EXPECT_TRUE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a->GetWaitTimerState(), 1);
  a->CancelWaitForMediaTaken();
  EXPECT_EQ(a.control.Count("WaitCancelled"), 1u);

  // No wait asked for: nothing to wait for.
  a.control.events.clear();
  a.control.mediaTakenWait = 0;
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  EXPECT_FALSE(a->IsWaitingForMediaTaken());
  Inject("svc 106");
  a->CancelWaitForMediaTaken();
  EXPECT_EQ(a.control.events, std::vector<std::string>{"ControlMediaComplete(EJECT)"});
}

// An eject that is never issued leaves nothing to wait for.
TEST_F(MediaTaken, WaitingFlagOnlyAfterASuccessfulIssue) {
  auto& a = NewInstance();
  a.control.mediaTakenWait = 5000;
  DWORD word = WFS_PTR_CTRLEJECT;
  LPVOID data = &word;
  EXPECT_EQ(a->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, 300000), WFS_ERR_NOT_STARTED);
  EXPECT_FALSE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a->GetRunningCommandCount(), 0u);
  a->CancelWaitForMediaTaken();
  EXPECT_TRUE(a.control.events.empty());
}

// The host answers MediaTaken with the next eject, and reads a property (a refresh) while still
// in its handler: the new wait gets its timer.
TEST_F(MediaTaken, NextEjectFromInsideTheMediaTakenHandler) {
  plat::ManualClock& clock = UseManualClock();
  auto& a = NewInstance();
  a.control.mediaTakenWait = 5000;
  ASSERT_EQ(a->OpenSessionSync(ctltest::kWaitMs), WFS_SUCCESS);
  ControlMedia(a, WFS_PTR_CTRLEJECT);
  DWORD word = WFS_PTR_CTRLEJECT;
  bool again = false;
  a.control.onEvent = [&](const std::string& e) {
    if (e != "MediaTaken" || again) return;
    again = true;
    LPVOID data = &word;
    ASSERT_EQ(a->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, 300000), WFS_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return a->GetRunningCommandCount() == 0; }));
  };
  Inject("svc 106");
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("ControlMediaComplete(EJECT)") == 2 && Drained(); }));
  EXPECT_TRUE(a->IsWaitingForMediaTaken());
  EXPECT_EQ(a->GetWaitTimerState(), 2);
  clock.Advance(5000);
  ASSERT_TRUE(PumpUntil([&] { return a.control.Count("Timeout") == 1 && Drained(); }));
}

}  // namespace
