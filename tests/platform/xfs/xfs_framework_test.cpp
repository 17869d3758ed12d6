// The framework's run entry inside the test process, so that its status poll runs on the test's
// manual clock.
#include <signal.h>

#include <atomic>
#include <thread>

#include "WFPtr30.h"
#include "XfsWire.h"
#include "xfs_test_util.h"

namespace {

using namespace xfstest;

class ClockedPrinter : public CWFPrinter {
 public:
  ClockedPrinter() : CWFPrinter("LocalPrinter") {}
  int DeviceOpen() override {
    opened = true;
    return DEVRESULT_SUCCESS;
  }
  int DeviceClose() override {
    closed = true;
    return DEVRESULT_SUCCESS;
  }
  void GetStatus(DeviceStatusBlock* b) override {
    ++polls;
    b->dwDevice = WFS_PTR_DEVONLINE;
    b->dwMedia = media;
  }
  std::atomic<bool> opened{false}, closed{false};
  std::atomic<int> polls{0};
  std::atomic<DWORD> media{WFS_PTR_MEDIAPRESENT};
};

class FrameworkTest : public XfsFixture {};

TEST_F(FrameworkTest, TheStatusPollRunsOnThePlatformClock) {
  testsupport::ScopedSetting period("XFS_STATUS_POLL_MS", "1000");
  plat::ManualClock manual;
  plat::SetClock(&manual);
  RegisterService(L"LocalPrinter", L"Local", L"\\ATM\\NoSuchProgram.exe");
  ClockedPrinter device;
  char name[] = "LocalPrinter";
  int rc = -1;
  std::thread run([&] { rc = WFPtr30_Run(nullptr, "Local", name, &device); });
  // It listens before it opens the device.
  ASSERT_TRUE(testsupport::PollUntil([&] { return device.opened.load(); }, kWaitMs));
  ASSERT_TRUE(testsupport::PollUntil([&] { return device.polls.load() >= 1; }, kWaitMs)) << "the first poll";

  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in, "LocalPrinter");
  ASSERT_NE(h, 0);
  ASSERT_EQ(Register(in, h, SERVICE_EVENTS), WFS_SUCCESS);
  // Answered by the polling thread without a device call: whatever was due has been seen to.
  auto sync = [&] { EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_FORM_LIST)->hResult, WFS_SUCCESS); };

  device.media = WFS_PTR_MEDIAENTERING;
  manual.Advance(1000);
  ASSERT_TRUE(Inbox::Pump([&] { return device.polls.load() >= 2; }));
  device.media = WFS_PTR_MEDIANOTPRESENT;
  manual.Advance(999);
  sync();
  EXPECT_EQ(device.polls.load(), 2);
  EXPECT_EQ(in.Count(WFS_SERVICE_EVENT), 0u);
  manual.Advance(1);
  ASSERT_NE(in.WaitEvent(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN), nullptr);
  EXPECT_EQ(device.polls.load(), 3);

  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
  CleanUp();
  kill(getpid(), SIGTERM);  // the run entry's stop signal, while it runs
  run.join();
  plat::SetClock(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(device.closed.load());
  EXPECT_FALSE(testsupport::HostPathExists(xfswire::ServiceFile(L"LocalPrinter", "sock")));
}

}  // namespace
