// The GEN5 device's status requests as the line really behaves: replies longer than the reply
// buffer, replies in pieces, every status bit through the simulator, what is published where,
// reconnect traces, the waits of the commands and of the status thread, and closing.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Gen5Status.h"
#include "QuellitDev.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "printer_test_util.h"

namespace {

using ptest::StatusChar;

using ptest::MappedArea;

// A device on a printer thread, polled by hand on a clock that moves only by the device's sleeps.
class Gen5PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    ASSERT_TRUE(area_.Mapped());
    plat::SetClock(&clock_);
    ASSERT_TRUE(dev_.Port().OpenPort("COM16:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  }
  void TearDown() override {
    dev_.Port().ClosePort();
    plat::SetClock(nullptr);
  }
  std::string RegistryCode() { return GetRegString("SOFTWARE\\ATM\\ErrorCode", "TicketPrinter", "(none)"); }
  std::string NvramCode() { return area_.Bytes(1170, 8); }

  ptest::TempRoot root_;
  MappedArea area_{root_};
  ptest::FakePrinter printer_{16};
  ptest::SteppingClock clock_{[this] { return printer_.Idle(); }};
  ptest::TraceCapture trace_;
  char name_[16] = "TicketPrinter";
  CQuellitDev dev_{name_};
};

// A reply longer than the 256-byte buffer: its tail must never be read as the next reply (whose
// 'S' would land on byte 4 and read as a jam), and the cut reply itself is not taken.
TEST_F(Gen5PollTest, TheTailOfAnOverlongReplyIsNeverReadAsTheNextReply) {
  std::string longReply = "S|GEN5|" + std::string(282, 'v') + "|";
  for (int i = 0; i < 5; ++i) longReply += std::string(1, StatusChar(0)) + "|";
  ASSERT_EQ(longReply.size(), 300u);
  printer_.AnswerNextWith({{longReply, 0}});
  dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVNODEVICE));
  EXPECT_NE(RegistryCode(), "T040200");
  for (int i = 0; i < 3; ++i) {
    dev_.Poll();
    EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
    EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT));
    EXPECT_NE(RegistryCode(), "T040200");
    EXPECT_NE(NvramCode(), std::string("T040200\0", 8));
    EXPECT_NE(dev_.ErrorCode(), "T040200");
  }
  EXPECT_EQ(dev_.FirmwareVersion(), "FW 9.9");
  EXPECT_EQ(trace_.Count("Device Status Poll Result Changed...[00 00 00 00 00] -> [80 80 80 80 80]"), 1);
}

// A reply whose second half comes after a pause longer than the read's 100 ms character gap is
// gathered by the one poll.
TEST_F(Gen5PollTest, AReplyInTwoPiecesIsGatheredByOnePoll) {
  const std::string c0(1, StatusChar(0));
  const std::string jam(1, StatusChar(0x02));
  // Long enough sleeps of the device that the pause between the pieces fits in its reads.
  ptest::SteppingClock clock([this] { return printer_.Idle(); }, 3, 100);
  plat::SetClock(&clock);
  printer_.SetStatus(0, 0, 0, 0x02);
  printer_.AnswerNextWith({{"S|GEN5|FW 9.9|" + c0 + "|" + c0 + "|", 0}, {c0 + "|" + jam + "|" + c0 + "|", 250}});
  dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAJAMMED));
  EXPECT_EQ(dev_.ErrorCode(), "T040200");
  dev_.Poll();
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAJAMMED));
  EXPECT_EQ(trace_.Count("Device Status Poll Result Changed...[00 00 00 00 00] -> [80 80 80 82 80]"), 1);
}

// A ticket that jams while the device waits out the printer's busy bit after the raw data is no
// print: the first poll of the wait finds the printer busy, the second jammed and no longer busy,
// and the command fails.
TEST_F(Gen5PollTest, AJamDuringTheBusyWaitAfterRawDataFailsIt) {
  dev_.Poll();
  ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  const BYTE busy[5] = {0x20, 0, 0, 0, 0};
  printer_.AnswerNextWith({{ptest::StatusReply(busy), 0}});
  printer_.SetStatus(0, 0, 0, 0x02);
  printer_.Clear();
  trace_.Clear();
  EXPECT_EQ(dev_.WriteRawData("^P|1|^", 6), DEVRESULT_NOTUSABLE);
  EXPECT_EQ(printer_.Commands(), std::vector<std::string>{"^P|1|^"});
  EXPECT_EQ(printer_.Requests(), 2);
  EXPECT_EQ(trace_.Count("After send data, jam occured."), 1);
  EXPECT_EQ(dev_.PaperState(), DWORD(WFS_PTR_PAPERJAMMED));
  EXPECT_EQ(dev_.ErrorCode(), "T040200");
  EXPECT_TRUE(dev_.IsPresented());
}

// What is published: the error code in the registry and as 8 bytes at offset 1170 of area 5; the
// provider's version as 11 bytes at 1178; the firmware version, terminated, at 1194; 1189-1193
// are never written.
TEST_F(Gen5PollTest, PublicationLandsAtTheAreaOffsets) {
  dev_.Poll();
  printer_.SetStatus(0x04, 0, 0, 0x02);
  dev_.Poll();
  EXPECT_EQ(RegistryCode(), "T040200");
  const std::string ee(1, '\xEE');
  EXPECT_EQ(area_.Bytes(1169, 1), ee);
  EXPECT_EQ(area_.Bytes(1170, 8), std::string("T040200\0", 8));
  EXPECT_EQ(area_.Bytes(1178, 11), std::string("V 06.00.03\0", 11));
  EXPECT_EQ(area_.Bytes(1189, 5), std::string(5, '\xEE'));
  EXPECT_EQ(area_.Bytes(1194, 8), std::string("FW 9.9\0", 7) + ee);
  EXPECT_EQ(std::string(GetRegString("SOFTWARE\\ATM\\SP_Version", "TICKET", "")), "V 06.00.03");
  EXPECT_EQ(std::string(GetRegString("SOFTWARE\\ATM\\EP_Version", "TICKET", "")), "FW 9.9");
}

// Every combination of the six bits of a status byte travels as a byte that is neither 0, the
// separator, XON nor XOFF, and reads back as the same bits.
TEST(Gen5Simulator, EveryBitCombinationTravelsIntact) {
  ptest::TempRoot root;
  ptest::Simulator sim(17);
  ASSERT_TRUE(sim.Ok());
  int fd = open(sim.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  for (int v = 0; v < 64; ++v) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "bits %x %x %x %x %x", v, v, v, v, v);
    ASSERT_EQ(sim.Command(cmd), "OK");
    ASSERT_EQ(write(fd, "\x05", 1), 1);
    std::string reply;
    // The reply is whole at its eighth separator; a status byte that were '|' would show as a ninth.
    testsupport::PollUntil(
        [&] {
          char buf[256];
          pollfd p{fd, POLLIN, 0};
          while (::poll(&p, 1, 0) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
          }
          return std::count(reply.begin(), reply.end(), '|') >= 8 && reply.back() == '|';
        },
        5000, 1);
    const std::string version = "S|GEN5|GEN5 FW 1.23|";
    ASSERT_EQ(reply.size(), version.size() + 10) << v;
    ASSERT_EQ(reply.substr(0, version.size()), version) << v;
    const Gen5Reply r = Gen5ParseReply(reply.data(), reply.size());
    for (int i = 0; i < 5; ++i) {
      const BYTE b = r.status[i];
      EXPECT_TRUE(b != 0 && b != '|' && b != 0x11 && b != 0x13) << v;
      EXPECT_EQ(b & 0x3F, v) << "byte " << i + 1 << " bits " << v;
    }
  }
  close(fd);
}

// Every byte that reaches the simulator is told: a status request is counted, a command listed,
// the bytes between commands and an unfinished command listed as they came.
TEST(Gen5Simulator, EveryByteReceivedIsListedOrCounted) {
  ptest::TempRoot root;
  ptest::Simulator sim(17);
  ASSERT_TRUE(sim.Ok());
  int fd = open(sim.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const std::string sent = "xy\x05^P|1|^A\x05^r|^^P|";
  ASSERT_EQ(write(fd, sent.data(), sent.size()), ssize_t(sent.size()));
  std::string received;
  EXPECT_TRUE(testsupport::PollUntil(
      [&] { return (received = sim.Command("received")) == "OK 7879055e507c317c5e41055e727c5e5e507c"; }, 5000, 5))
      << received;
  EXPECT_EQ(sim.Command("commands"), "OK stray 7879 ; ^P|1|^ ; stray 41 ; ^r|^ ; partial 5e507c");
  EXPECT_EQ(sim.Command("requests"), "OK status=2 extstatus=0 version=0");
  close(fd);
}

// Hardware error, paper out, busy and head open together (bits 0x3C of byte 1) through the
// simulator and the device's own line settings.
TEST(Gen5Simulator, AllByteOneErrorsAtOnceReachTheDevice) {
  ptest::TempRoot root;
  ptest::Simulator sim(17);
  ASSERT_TRUE(sim.Ok());
  ptest::SteppingClock clock(nullptr, 3, 100);
  plat::SetClock(&clock);
  {
    char name[16] = "TicketPrinter";
    CQuellitDev dev(name);
    ASSERT_TRUE(dev.Port().OpenPort("COM17:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
    ASSERT_EQ(sim.Command("bits 3c 0 0 0 0"), "OK");
    dev.Poll();
    EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVHWERROR));
    EXPECT_EQ(dev.MediaState(), DWORD(WFS_PTR_MEDIANOTPRESENT));
    EXPECT_EQ(dev.PaperState(), DWORD(WFS_PTR_PAPEROUT));
    EXPECT_EQ(dev.ErrorCode(), "T010800");
    dev.Port().ClosePort();
  }
  plat::SetClock(nullptr);
}

// "Start." and "Reconnect Fail." once per outage; "Reconnect OK!!!" at every success.
TEST(Gen5Reconnect, TracesOncePerOutage) {
  ptest::TempRoot root;
  ptest::TraceCapture trace;
  ASSERT_TRUE(trace.Ok());
  plat::ManualClock clock;
  plat::SetClock(&clock);
  {
    char name[16] = "TicketPrinter";
    CQuellitDev dev(name);  // reconnects to its default port, COM5:
    std::optional<ptest::Pty> pty;
    struct Step {
      bool portThere;
      int start, ok, fail;
    } const steps[] = {
        {false, 1, 0, 1}, {false, 0, 0, 0}, {false, 0, 0, 0}, {true, 0, 1, 0},
        {true, 1, 1, 0},  {false, 1, 0, 1}, {false, 0, 0, 0}, {true, 0, 1, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
      if (s.portThere && !pty) pty.emplace(5);
      if (!s.portThere) pty.reset();
      trace.Clear();
      dev.Reconnect();
      int start = 0, ok = 0, fail = 0;
      for (const auto& l : trace.Lines()) {
        if (l.label != "CQuellitDev::Reconnect") continue;
        start += l.text == "Start.";
        ok += l.text == "Reconnect OK!!!";
        fail += l.text == "Reconnect Fail." && l.category == "Error";
      }
      EXPECT_EQ(start, s.start) << "step " << i;
      EXPECT_EQ(ok, s.ok) << "step " << i;
      EXPECT_EQ(fail, s.fail) << "step " << i;
      EXPECT_EQ(dev.Port().IsOpen() != FALSE, s.portThere) << "step " << i;
      ++i;
    }
    dev.Port().ClosePort();
  }
  plat::SetClock(nullptr);
}

// The commands wait for the busy bit to clear for a limit from their write: a print's raw data
// 10000 ms, the feed of a reset 5000 ms. The printer stays busy for good after the command: the
// last poll before giving up ended within the limit, the wait ended after it.
TEST(Gen5BusyWait, EndsJustPastTheCommandsLimit) {
  struct Row {
    const char* busyAfter;  // the command after which the printer stays busy
    const char* label;      // the command's line traced when it was written
    const char* written;
    DWORD limit;
  } const rows[] = {
      {"^f|I|1|^", "CQuellitDev::Reset", "Eject Success.", 5000},
      {"^P|1|^", "CQuellitDev::WriteRawData", "WriteComm Success.", 10000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.busyAfter);
    ptest::TempRoot root;
    ptest::FakePrinter printer(5);  // the device's default port, which Reset reconnects to
    const std::string busyAfter = r.busyAfter;
    printer.OnCommand([busyAfter](const std::string& cmd, BYTE* bits) {
      if (cmd == busyAfter) bits[0] |= 0x20;  // busy for good
    });
    ptest::SteppingClock clock([&] { return printer.Idle(); });
    ptest::TraceCapture trace;
    ASSERT_TRUE(trace.Ok());
    plat::SetClock(&clock);
    {
      char name[16] = "TicketPrinter";
      CQuellitDev dev(name);
      ASSERT_TRUE(dev.Port().OpenPort("COM5:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
      dev.Poll();
      ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
      trace.Clear();
      DWORD control = 1;
      if (busyAfter == "^f|I|1|^") {
        EXPECT_EQ(dev.Reset(&control), DEVRESULT_SUCCESS);
      } else {
        EXPECT_EQ(dev.WriteRawData(r.busyAfter, DWORD(busyAfter.size())), DEVRESULT_SUCCESS);
      }
      const DWORD end = GetTickCount();
      EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVBUSY));
      const auto commands = printer.Commands();
      ASSERT_FALSE(commands.empty());
      EXPECT_EQ(commands.back(), busyAfter);
      if (busyAfter == "^f|I|1|^") {
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0], "^r|^");
      }

      const auto lines = trace.Lines();
      size_t written = lines.size();
      for (size_t i = 0; i < lines.size() && written == lines.size(); ++i)
        if (lines[i].label == r.label && lines[i].text == r.written) written = i;
      ASSERT_LT(written, lines.size());
      const DWORD since = lines[written].tick;
      DWORD lastPoll = 0;
      int polls = 0;
      for (size_t i = written; i < lines.size(); ++i)
        if (lines[i].label == "CQuellitDev::Poll" && lines[i].text == "Start") lastPoll = lines[i].tick, ++polls;
      ASSERT_GE(polls, 2);
      // Each poll starts 500 ms after the previous one ended.
      EXPECT_LE(lastPoll - 500 - since, r.limit);
      EXPECT_GT(end - since, r.limit);
      dev.Port().ClosePort();
    }
    plat::SetClock(nullptr);
  }
}

// A device opened on a printer thread, with its status thread running.
// A stepping clock that can hold one thread in its next pause until released.
class GatedClock : public ptest::SteppingClock {
 public:
  using SteppingClock::SteppingClock;
  void Hold(std::thread::id thread) {
    std::lock_guard<std::mutex> lk(gate_);
    held_ = thread;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(gate_);
    held_ = std::thread::id();
    open_.notify_all();
  }
  // Whether the held thread is waiting in a pause now.
  bool Holding() {
    std::lock_guard<std::mutex> lk(gate_);
    return waiting_;
  }
  void SleepMs(uint32_t ms) override {
    {
      std::unique_lock<std::mutex> lk(gate_);
      if (held_ == std::this_thread::get_id()) {
        waiting_ = true;
        open_.wait(lk, [&] { return held_ != std::this_thread::get_id(); });
        waiting_ = false;
      }
    }
    SteppingClock::SleepMs(ms);
  }

 private:
  std::mutex gate_;
  std::condition_variable open_;
  std::thread::id held_;
  bool waiting_ = false;
};

class Gen5OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    plat::SetClock(&clock_);
    ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "Comport", "COM18"));
    ASSERT_EQ(dev_.DeviceOpen(), DEVRESULT_SUCCESS);
    ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  }
  void TearDown() override {
    dev_.DeviceClose();
    plat::SetClock(nullptr);
  }

  ptest::TempRoot root_;
  ptest::FakePrinter printer_{18};
  GatedClock clock_{[this] { return printer_.Idle(); }};
  ptest::TraceCapture trace_;
  char name_[16] = "TicketPrinter";
  CQuellitDev dev_{name_};
};

// While a command runs the status thread does not queue up for the device: told to end, it ends
// while the command is still polling. The command is held inside its polling by the clock.
TEST_F(Gen5OpenTest, TheStatusThreadSkipsWhileACommandRuns) {
  printer_.SetStatus(0x20);  // busy: the command polls until its 10 s run out
  std::thread command([&] {
    clock_.Hold(std::this_thread::get_id());
    dev_.WriteRawData("^P|1|^", 6);
  });
  ASSERT_TRUE(testsupport::PollUntil([&] { return clock_.Holding(); }, 20000));
  // The status thread goes on with its pauses (more than one whole round of 500 ms) meanwhile,
  // rather than waiting for the device.
  std::thread::id statusThread;
  for (const auto& l : trace_.Lines())
    if (l.label == "ThreadDeviceStatus" && l.text == "Run!!!") statusThread = l.thread;
  const int sleeps = clock_.SleepsBy(statusThread);
  EXPECT_TRUE(testsupport::PollUntil([&] { return clock_.SleepsBy(statusThread) >= sleeps + 12; }, 20000));
  g_StopEventGen5.Set();
  EXPECT_TRUE(testsupport::PollUntil([&] { return trace_.Count("Terminate!!!") == 1; }, 20000));
  EXPECT_TRUE(clock_.Holding());  // the command is still in its polling
  clock_.Release();
  command.join();
}

// An open after a close talks to the printer from its first poll: the close's stop event does not
// end the new open's writes.
TEST_F(Gen5OpenTest, AnOpenAfterACloseTalksToThePrinterAtOnce) {
  ASSERT_EQ(dev_.DeviceClose(), DEVRESULT_SUCCESS);
  auto ownWrites = [&] {
    int n = 0;
    for (const auto& l : trace_.Lines())
      n += l.label == "CQuellitDev::Poll" && l.text == "WriteComm Success." && l.thread == std::this_thread::get_id();
    return n;
  };
  const int before = ownWrites();
  ASSERT_EQ(dev_.DeviceOpen(), DEVRESULT_SUCCESS);
  EXPECT_GT(ownWrites(), before);
}

// Closing while another holder has the shared port mutex ends without waiting for it. (The
// holder is a thread: a process forked while the device's threads run could inherit a held lock.)
TEST_F(Gen5OpenTest, CloseEndsWhileThePortMutexIsHeldElsewhere) {
  ptest::PortMutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  // With the mutex held elsewhere, every poll waits for it right after its "Start" (the one under
  // way too, whatever it was doing): once that is the status thread's last line, it waits there or
  // is about to.
  auto waitsForTheMutex = [&] {
    const auto lines = trace_.Lines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
      if (l->thread != std::this_thread::get_id()) return l->label == "CQuellitDev::Poll" && l->text == "Start";
    return false;
  };
  ASSERT_TRUE(testsupport::PollUntil(waitsForTheMutex, 20000));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(dev_.DeviceClose(), DEVRESULT_SUCCESS);
    closed = true;
  });
  // The holder keeps the mutex until released: a close that waited for it would not end.
  const bool ended = testsupport::PollUntil([&] { return closed.load(); }, 20000);
  holder.Release();
  closer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(trace_.Count("Terminate!!!"), 1);
}

// The texts are read by other threads while the status thread changes them.
TEST_F(Gen5OpenTest, TextsReadWhileTheStatusThreadChangesThem) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string code = dev_.ErrorCode(), text = dev_.ErrorText(), fw = dev_.FirmwareVersion();
        if (code.size() != 7 || text.empty() || fw != "FW 9.9") ++bad;
      }
    });
  for (int i = 0; i < 10; ++i) {
    const bool jam = i % 2 == 0;
    printer_.SetStatus(jam ? 0 : 0x04, 0, 0, jam ? 0x02 : 0);
    const char* want = jam ? "T040200" : "T010400";
    EXPECT_TRUE(testsupport::PollUntil([&] { return dev_.ErrorCode() == want; }, 10000)) << want;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
