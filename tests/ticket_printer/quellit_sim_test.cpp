// The GEN5 device class against the printer simulator, in real time on a fast clock: the
// device's own pauses run 100 times faster, the serial line's time-outs stay real.
#include <chrono>
#include <thread>

#include "QuellitDev.h"
#include "TicketRegistry.h"
#include "printer_test_util.h"
#include "win/clock.h"

namespace {

class FastClock : public plat::Clock {
 public:
  static constexpr int kSpeed = 100;
  int64_t UtcNow100ns() override { return sys_.UtcNow100ns(); }
  uint64_t MonotonicMs() override { return start_ + (sys_.MonotonicMs() - start_) * kSpeed; }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000ull / kSpeed)); }

 private:
  plat::SystemClock sys_;
  uint64_t start_ = sys_.MonotonicMs();
};

class QuellitSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok());
    plat::SetClock(&clock_);
    SetRegString(TICKET_REG_SETTINGS, "Comport", "COM12");
  }
  void TearDown() override { plat::SetClock(nullptr); }
  // Waits (real time) until the device reports `state`.
  bool WaitDevice(CQuellitDev& dev, DWORD state, int ms) {
    return testsupport::PollUntil([&] { return dev.DeviceState() == state; }, ms, 20);
  }

  ptest::TempRoot root_;
  ptest::Simulator sim_{12, 20};  // busy for 2 s of the fast clock
  FastClock clock_;
  char name_[16] = "TicketPrinter";
};

TEST_F(QuellitSimTest, OpenStatusRawDataAndResetWithFeed) {
  CQuellitDev dev(name_);
  ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
  EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev.ErrorCode(), "0000000");
  EXPECT_EQ(dev.FirmwareVersion(), "GEN5 FW 1.23");

  // Printing a job: the busy bit holds the command until the ticket is at the exit.
  const char job[] = "^P|1|2|Hello|^";
  EXPECT_EQ(dev.WriteRawData(job, sizeof job - 1), DEVRESULT_SUCCESS);
  EXPECT_TRUE(dev.IsPresented());
  EXPECT_NE(sim_.Command("commands").find("^P|1|2|Hello|^"), std::string::npos);

  sim_.Command("paperout on");
  testsupport::PollUntil([&] { return std::string(dev.ErrorCode()) == "T010400"; }, 2000, 20);
  EXPECT_EQ(dev.ErrorCode(), "T010400");
  sim_.Command("paperout off");

  sim_.Command("clear");
  DWORD control = 1;
  EXPECT_EQ(dev.Reset(&control), DEVRESULT_SUCCESS);
  // Reset does not wait for the feed to reach the printer: it may still be on its way.
  std::string cmds;
  EXPECT_TRUE(testsupport::PollUntil(
      [&] {
        cmds = sim_.Command("commands");
        return cmds.find("^r|^ ; ^f|I|1|^") != std::string::npos;
      },
      10000, 20))
      << cmds;
  EXPECT_EQ(dev.ErrorCode(), "0000000");
  EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
}

TEST_F(QuellitSimTest, SilentPrinterGoesOfflineAndComesBack) {
  CQuellitDev dev(name_);
  ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
  ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  sim_.Command("silent on");
  EXPECT_TRUE(WaitDevice(dev, WFS_PTR_DEVOFFLINE, 20000));
  EXPECT_EQ(dev.ErrorCode(), "TDN0000");
  EXPECT_EQ(dev.WriteRawData("^P|^", 4), DEVRESULT_NOTUSABLE);
  sim_.Command("silent off");
  EXPECT_TRUE(WaitDevice(dev, WFS_PTR_DEVONLINE, 10000));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

}  // namespace
