// The printer simulator in EPIC mode: its status bytes and answer forms on a raw line, and the
// EPIC device against it in real time on a fast clock (the device's own pauses run 5 times
// faster, the serial line's time-outs stay real).
#include <chrono>
#include <thread>

#include "QuellitEpicDev.h"
#include "epic_test_util.h"
#include "win/clock.h"

namespace {

// A raw line to the simulator, as a printer port without flow control.
class RawLine {
 public:
  explicit RawLine(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Reads until `count` bytes came or `ms` passed without a byte.
  std::string Read(size_t count, int ms = 5000) {
    std::string got;
    char buf[512];
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      const ssize_t n = read(fd_, buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

 private:
  int fd_;
};

// Every value of both status bytes arrives as it is, XON and XOFF included, and every answer form
// has the shape the simulator's usage gives.
TEST(EpicSimulator, StatusBytesAndAnswerForms) {
  ptest::TempRoot root;
  etest::EpicSimulator sim(7);
  ASSERT_TRUE(sim.Ok());
  RawLine line(sim.Path());
  ASSERT_TRUE(line.Ok());
  for (int v = 0; v < 256; ++v) {
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "bits %x %x", v, 255 - v);
    ASSERT_EQ(sim.Command(cmd), "OK");
    line.Send("\x1dS\x1dz");
    const std::string got = line.Read(2);
    ASSERT_EQ(got.size(), 2u) << v;
    EXPECT_EQ(BYTE(got[0]), v);
    EXPECT_EQ(BYTE(got[1]), 255 - v);
  }
  ASSERT_EQ(sim.Command("requests"), "OK status=256 extstatus=256 version=0");

  ASSERT_EQ(sim.Command("bits 3 0"), "OK");
  line.Send(std::string("\x1b\x05\x01", 3));
  EXPECT_EQ(line.Read(18), "EPIC PRN V2.07.1\r\n");

  ASSERT_EQ(sim.Command("answer status long 300"), "OK");
  line.Send("\x1dS");
  EXPECT_EQ(etest::Hex(line.Read(300)), etest::Hex("\x03" + std::string(299, '\xFF')));
  ASSERT_EQ(sim.Command("answer version long 40"), "OK");
  line.Send(std::string("\x1b\x05\x01", 3));
  EXPECT_EQ(line.Read(40), "EPIC PRN V2.07.1" + std::string(22, 'v') + "\r\n");
  ASSERT_EQ(sim.Command("answer version split 300"), "OK");
  line.Send(std::string("\x1b\x05\x01", 3));
  const std::string first = line.Read(9);
  EXPECT_EQ(first, "EPIC PRN ");
  EXPECT_EQ(line.Read(9), "V2.07.1\r\n");
  ASSERT_EQ(sim.Command("answer extstatus garbage 5"), "OK");
  line.Send("\x1dz");
  EXPECT_EQ(line.Read(5).size(), 5u);
  ASSERT_EQ(sim.Command("answer status hex 13 11"), "OK");
  line.Send("\x1dS");
  EXPECT_EQ(etest::Hex(line.Read(2)), "13 11");
  // Each form is used once: the next answer is the plain one again.
  line.Send("\x1dS");
  EXPECT_EQ(etest::Hex(line.Read(1)), "03");

  // What is not a request is recorded as it comes.
  ASSERT_EQ(sim.Command("clear"), "OK");
  line.Send(std::string("\x1b@\x1d") + "C\x01" + "AB\r\x1dOTxy");
  line.Send("\x1dS");
  ASSERT_EQ(line.Read(1).size(), 1u);
  EXPECT_EQ(sim.Command("commands"), "OK init ; field 1 AB ; template 54 ; raw 7879");
}

class FastClock : public plat::Clock {
 public:
  static constexpr int kSpeed = 5;
  int64_t UtcNow100ns() override { return sys_.UtcNow100ns(); }
  uint64_t MonotonicMs() override { return start_ + (sys_.MonotonicMs() - start_) * kSpeed; }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000ull / kSpeed)); }

 private:
  plat::SystemClock sys_;
  uint64_t start_ = sys_.MonotonicMs();
};

// Answers far longer than the line's queues: a status answer is its first byte
// and a version its first line, and none of the bytes that follow them (0xFF after S and Z would
// be a jam, a ticket at the exit, paper low, head and chassis open; 'v' after the version is head
// and chassis open) is read as the next status byte, however long the answer runs. Nothing is
// published: the printer never reported a condition. On the real clock: a pause of the line's
// character gap ends an answer, and a simulator kept off the processor for a gap made shorter
// would end its answer early.
TEST(EpicSimulator, VeryLongAnswersAreOneAnswerEach) {
  ptest::TempRoot root;
  etest::EpicSimulator sim(5);  // the device's default port, which Reconnect opens
  ASSERT_TRUE(sim.Ok());
  etest::Trace trace;
  ASSERT_TRUE(trace.Ok());
  char name[16] = "TicketPrinter";
  CQuellitEpicDev dev(name);
  dev.Reconnect();
  ASSERT_TRUE(dev.Port().IsOpen());
  dev.Poll();
  ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  struct Row {
    const char* kind;
    int bytes;
  } const rows[] = {{"status", 6000}, {"status", 20000}, {"extstatus", 20000}, {"status", 60000}, {"version", 20000}};
  for (const Row& r : rows) {
    const std::string row = std::string(r.kind) + " " + std::to_string(r.bytes);
    ASSERT_EQ(sim.Command("answer " + std::string(r.kind) + " long " + std::to_string(r.bytes)), "OK") << row;
    if (std::string(r.kind) == "version") {
      dev.GetFirmWareVersion();
      EXPECT_EQ(dev.FirmwareVersion(), "V2.07.1" + std::string(56, 'v')) << row;
    }
    for (int poll = 0; poll < 2; ++poll) {
      dev.Poll();
      EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE)) << row << ", poll " << poll;
      EXPECT_EQ(dev.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT)) << row << ", poll " << poll;
      EXPECT_EQ(dev.PaperState(), DWORD(WFS_PTR_PAPERFULL)) << row << ", poll " << poll;
    }
    EXPECT_EQ(std::string(GetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", "(none)")), "(none)") << row;
    EXPECT_EQ(trace.Count("Device Status Poll Result Changed...[Ready:00 Paper:00 Head:00 Chassis:00 Low:00 Jam:00] -> "
                          "[01 01 00 00 00 00]"),
              1)
        << row;
  }
  dev.Port().ClosePort();
}

// The device with its status thread against the simulator: binary status bytes through its own
// line settings (chassis open with ready and paper is 0x13, XOFF), a template print, the ticket
// taken, and a reset.
TEST(EpicSimulator, DeviceAgainstTheSimulator) {
  ptest::TempRoot root;
  etest::EpicSimulator sim(8);
  ASSERT_TRUE(sim.Ok());
  etest::Trace trace;
  ASSERT_TRUE(trace.Ok());
  FastClock clock;
  plat::SetClock(&clock);
  ASSERT_TRUE(SetRegString(TICKET_REG_SETTINGS, "Comport", "COM8"));
  {
    char name[16] = "TicketPrinter";
    CQuellitEpicDev dev(name);
    ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
    EXPECT_EQ(dev.FirmwareVersion(), "V2.07.1");
    EXPECT_TRUE(testsupport::PollUntil([&] { return dev.DeviceState() == WFS_PTR_DEVONLINE; }, 20000, 10));

    ASSERT_EQ(sim.Command("chassis on"), "OK");
    EXPECT_TRUE(testsupport::PollUntil([&] { return dev.ErrorCode() == "T010200"; }, 20000, 10));
    EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVHWERROR));
    EXPECT_EQ(dev.WriteRawData("^P|6|1|^", 8), DEVRESULT_NOTUSABLE);
    EXPECT_EQ(trace.Count("Device Chassis Open!!!", "CQuellitEpicDev::WriteRawData"), 1);
    ASSERT_EQ(sim.Command("chassis off"), "OK");
    EXPECT_TRUE(testsupport::PollUntil([&] { return dev.DeviceState() == WFS_PTR_DEVONLINE; }, 20000, 10));

    ASSERT_EQ(sim.Command("clear"), "OK");
    EXPECT_EQ(dev.WriteRawData("^P|6|1|^", 8), DEVRESULT_SUCCESS);
    EXPECT_EQ(sim.Command("commands"), "OK template 54");
    // The printed ticket waits at the exit until it is taken.
    EXPECT_TRUE(testsupport::PollUntil([&] { return dev.MediaState() == WFS_PTR_MEDIAENTERING; }, 20000, 10));
    ASSERT_EQ(sim.Command("ticket off"), "OK");
    EXPECT_TRUE(
        testsupport::PollUntil([&] { return trace.Count("Send", "CQuellitEpicDev::UpdateStatus") == 1; }, 20000, 10));
    EXPECT_FALSE(dev.IsPresented());

    ASSERT_EQ(sim.Command("clear"), "OK");
    DWORD control = 1;
    EXPECT_EQ(dev.Reset(&control), DEVRESULT_SUCCESS);
    EXPECT_EQ(sim.Command("commands"), "OK init");
    EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
  }
  plat::SetClock(nullptr);
}

}  // namespace
