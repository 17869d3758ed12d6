// The GEN5 device class against the printer simulator, in real time on a fast clock: the
// device's own pauses run 100 times faster, the serial line's time-outs stay real.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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
  EXPECT_EQ(sim_.Command("commands"), "OK ^P|1|2|Hello|^");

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
        return cmds == "OK ^r|^ ; ^f|I|1|^";
      },
      10000, 20))
      << cmds;
  EXPECT_EQ(dev.ErrorCode(), "0000000");
  EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
}

// A byte after the closing '^' reaches the printer as a byte of its own: what the printer
// received is not the job alone.
TEST_F(QuellitSimTest, AByteAfterTheJobIsToldApart) {
  CQuellitDev dev(name_);
  ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
  sim_.Command("clear");
  const char job[] = "^P|1|2|Hello|^X";
  EXPECT_EQ(dev.WriteRawData(job, sizeof job - 1), DEVRESULT_SUCCESS);
  EXPECT_EQ(sim_.Command("commands"), "OK ^P|1|2|Hello|^ ; stray 58");
  EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
}

// Terminal numbers are handed out again at once. A device whose printer simulator died goes on
// reconnecting to the port's path; the terminals made meanwhile (the dead one's number among them,
// unless another program took it first) never hear from it.
TEST_F(QuellitSimTest, ADeviceWhoseSimulatorDiedNeverOpensANewTerminal) {
  ptest::TraceCapture trace;
  ASSERT_TRUE(trace.Ok());
  CQuellitDev dev(name_);
  ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
  ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  char target[PATH_MAX] = {0};
  const std::string deadName = realpath(sim_.Path().c_str(), target) ? target : sim_.Path();
  sim_.Kill();

  std::vector<std::unique_ptr<ptest::Pty>> made;
  std::vector<std::string> names;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      made.push_back(std::make_unique<ptest::Pty>(40 + int(made.size())));
      names.push_back(made.back()->SlavePath());
    }
    // Two status rounds that each end in a reconnect, every one of whose opens found these
    // terminals made.
    const int calls = trace.Count("Reconnect Call!!!");
    EXPECT_TRUE(testsupport::PollUntil([&] { return trace.Count("Reconnect Call!!!") >= calls + 2; }, 20000, 5));
  }
  EXPECT_NE(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  // An open leaves its mark on the terminal, which outlasts the port's close: the line settings
  // (flow control by XON and XOFF, which a new terminal here has off) and maybe a status request.
  for (size_t i = 0; i < made.size(); ++i) {
    termios t{};
    ASSERT_EQ(tcgetattr(made[i]->Master(), &t), 0);
    int queued = 0;
    ASSERT_EQ(ioctl(made[i]->Master(), FIONREAD, &queued), 0);
    EXPECT_TRUE((t.c_iflag & (IXON | IXOFF)) == 0 && queued == 0)
        << names[i] << " was opened by the device (the dead simulator's terminal was " << deadName << ")";
  }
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
