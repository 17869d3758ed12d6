// The "COMn:" port and CSerialCommunication over a pseudo-terminal.
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "ScopedEvent.h"
#include "SerialCommunication.h"
#include "WorkerThread.h"
#include "printer_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ElapsedMs;

// The processes that have `path` open ("pid command" each), to name who holds a port that should be free.
std::string Holders(const std::string& path) {
  std::string out;
  DIR* procs = opendir("/proc");
  if (!procs) return out;
  while (dirent* p = readdir(procs)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + p->d_name;
    DIR* fds = opendir((dir + "/fd").c_str());
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      char target[PATH_MAX];
      const ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), target, sizeof target);
      holds = holds || (n > 0 && std::string(target, size_t(n)) == path);
    }
    closedir(fds);
    if (!holds) continue;
    std::ifstream cmd(dir + "/cmdline");
    std::string line;
    std::getline(cmd, line, '\0');
    out += std::string(" ") + p->d_name + " " + line + ";";
  }
  closedir(procs);
  return out;
}

class SerialTest : public ::testing::Test {
 protected:
  ptest::TempRoot root_;
  ptest::Pty pty_{7};
};

TEST_F(SerialTest, OpenIsExclusiveAgainstOurselvesAndOtherPrograms) {
  CSerialCommunication a, b;
  ASSERT_TRUE(a.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, TRUE));
  EXPECT_FALSE(b.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));

  // pyserial's exclusive open meets the same lock, in both directions; it says why it failed.
  std::string py = "/usr/bin/python3 -c \"import serial,sys\ntry:\n serial.Serial('" + pty_.SlavePath() +
                   "', exclusive=True)\nexcept Exception as e:\n print(e)\n sys.exit(3)\nsys.exit(0)\"";
  testsupport::CommandResult held = testsupport::RunCommand(py);
  EXPECT_EQ(held.status, 3) << held.out;
  a.ClosePort();
  testsupport::CommandResult freed = testsupport::RunCommand(py);
  EXPECT_EQ(freed.status, 0) << freed.out << "held by:" << Holders(pty_.SlavePath());

  int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << strerror(errno) << "; held by:" << Holders(pty_.SlavePath());
  EXPECT_FALSE(a.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  HANDLE h = CreateFileW(L"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  close(fd);
}

// A forked child shares the port's open description until it ends; the port is free the moment
// the parent closes it all the same, as it is where no child can hold a port.
TEST_F(SerialTest, AClosedPortIsFreeAtOnceThoughAForkedChildStillHoldsIt) {
  HANDLE h = CreateFileW(L"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  testsupport::ChildProcess child([&] {
    char c = 0;
    return read(go[0], &c, 1) == 1 ? 0 : 1;
  });
  ASSERT_TRUE(CloseHandle(h));
  int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << strerror(errno);
  close(fd);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(child.Wait(), 0);
  close(go[0]);
  close(go[1]);
}

// A terminal's number is handed out again as soon as it is free; the name the port was given for
// it leads nowhere from then on, even to the next terminal of this process.
TEST(SerialPortName, LeadsNowhereOnceItsTerminalIsGone) {
  ptest::TempRoot root;
  std::string path, name;
  {
    ptest::Pty first(8);
    path = first.Path();
    name = first.SlavePath();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    close(fd);
  }
  std::vector<std::unique_ptr<ptest::Pty>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::make_unique<ptest::Pty>(8));
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_LT(fd, 0) << path << " (once " << name << ") opens, with " << later.back()->SlavePath() << " made";
    if (fd >= 0) close(fd);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(SerialTest, NamesThatAreNotComPortsNeverOpen) {
  ptest::TraceCapture trace;
  CSerialCommunication port;
  for (const char* name : {"COM7", "COM9:", "SFO1:", "\\COM7:", "COMx:", "", "COM7:extra"}) {
    trace.Clear();
    EXPECT_FALSE(port.OpenPort(name, 38400, 8, NOPARITY, ONESTOPBIT, TRUE)) << name;
    EXPECT_EQ(trace.Count("CreateFile fail"), trace.Ok() ? 1 : 0) << name;
    EXPECT_EQ(port.WriteComm("x", 1), 0u);
  }
  trace.Clear();
  EXPECT_FALSE(port.OpenPort("COM9:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  EXPECT_EQ(trace.Count("CreateFile fail"), 0);
}

TEST_F(SerialTest, LineSettingsAsSttyShowsThem) {
  CSerialCommunication port;
  ASSERT_TRUE(port.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  const testsupport::CommandResult stty = testsupport::RunCommand("stty -a -F " + pty_.SlavePath());
  ASSERT_NE(stty.status, testsupport::kNotRun);
  const std::string& out = stty.out;
  EXPECT_NE(out.find("speed 38400 baud"), std::string::npos) << out;
  EXPECT_NE(out.find("start = ^Q;"), std::string::npos) << out;
  EXPECT_NE(out.find("stop = ^S;"), std::string::npos) << out;
  std::string words = " ";
  for (char ch : out) words += (ch == '\n' || ch == ';') ? ' ' : ch;
  words += " ";
  for (const char* want : {"cs8", "-parenb", "-cstopb", "-crtscts", "ixon", "ixoff", "-icanon", "-echo", "-opost"})
    EXPECT_NE(words.find(std::string(" ") + want + " "), std::string::npos) << want << "\n" << out;
}

TEST_F(SerialTest, ReadsReturnAtOnceWhenEmptyAndAfterTheCharacterGap) {
  CSerialCommunication port;
  ASSERT_TRUE(port.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  char buf[256];
  auto t0 = Clock::now();
  EXPECT_EQ(port.ReadComm(buf, sizeof buf), 0u);
  EXPECT_LT(ElapsedMs(t0), 50);

  pty_.Send("abc");
  // The terminal's input queue is one, whichever of its descriptors asks.
  const int probe = open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0) << strerror(errno);
  EXPECT_TRUE(testsupport::PollUntil([&] {
    int queued = 0;
    return ioctl(probe, FIONREAD, &queued) == 0 && queued == 3;
  }));
  close(probe);
  t0 = Clock::now();
  EXPECT_EQ(port.ReadComm(buf, sizeof buf), 3u);
  long ms = ElapsedMs(t0);
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SerialTest, ReadTotalTimeoutEndsATrickle) {
  HANDLE h = CreateFileW(L"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS to{100, 0, 300, 0, 300};
  ASSERT_TRUE(SetCommTimeouts(h, &to));
  char buf[64];
  DWORD got = 99;
  auto t0 = Clock::now();
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ElapsedMs(t0), 290);
  EXPECT_LT(ElapsedMs(t0), 1000);
  CloseHandle(h);
  DCB dcb{};
  EXPECT_FALSE(GetCommState(h, &dcb));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SerialTest, WriteHeldByXoffEndsAtItsTimeout) {
  HANDLE h = CreateFileW(L"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.fOutX = 1;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.BaudRate = 38400;
  ASSERT_TRUE(SetCommState(h, &dcb));
  COMMTIMEOUTS to{100, 0, 300, 0, 300};
  ASSERT_TRUE(SetCommTimeouts(h, &to));
  pty_.Send("\x13");
  usleep(50000);
  std::string data(200000, 'x');
  DWORD done = 0;
  auto t0 = Clock::now();
  EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr));
  long ms = ElapsedMs(t0);
  EXPECT_LT(done, data.size());
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 2000);
  pty_.Send("\x11");
  CloseHandle(h);
}

TEST_F(SerialTest, BadLineSettingsAreRefused) {
  HANDLE h = CreateFileW(L"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD baud;
    BYTE size, parity, stop;
  } cases[] = {{12345, 8, NOPARITY, ONESTOPBIT}, {9600, 9, NOPARITY, ONESTOPBIT}, {9600, 8, 7, ONESTOPBIT},
               {9600, 8, NOPARITY, ONE5STOPBITS}};
  for (const Case& c : cases) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  CloseHandle(h);
}

TEST_F(SerialTest, WritesWaitForTheSharedMutexAndSkipAnAbandonedOne) {
  CSerialCommunication port;
  ASSERT_TRUE(port.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  EXPECT_EQ(port.WriteComm("ab", 2), 2u);
  EXPECT_EQ(pty_.Drain(200), "ab");

  // Another process takes the mutex and dies holding it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  testsupport::ChildProcess holder([&] {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"KVTicketPrinterSDK");
    char c = (m && WaitForSingleObject(m, 1000) == WAIT_OBJECT_0) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 2;
    usleep(300000);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  holder.Wait();
  EXPECT_EQ(port.WriteComm("cd", 2), 0u);
  EXPECT_EQ(port.WriteComm("ef", 2), 2u);
  EXPECT_EQ(pty_.Drain(), "ef");
  close(ready[0]);
  close(ready[1]);
}

// The clock's readings, so that a test knows a wait has taken its start time.
// Counts the reads of one thread only: other threads of the process may read the clock too, and
// must not pass for the start of the watched thread's wait.
class CountingClock : public plat::ManualClock {
 public:
  uint64_t MonotonicMs() override {
    // Counted once the time is read: a test that moves the clock when it sees the count must not
    // move it under a read still under way.
    const uint64_t now = ManualClock::MonotonicMs();
    if (std::this_thread::get_id() == watched.load()) ++reads;
    return now;
  }
  std::atomic<std::thread::id> watched{};
  std::atomic<int> reads{0};
};

// A write waits 30000 ms of the platform clock for a mutex that another process holds, then gives
// up without writing.
TEST_F(SerialTest, AWriteWaitsThirtySecondsForTheMutex) {
  CSerialCommunication port;
  ASSERT_TRUE(port.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  ptest::MutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  CountingClock clock;
  plat::SetClock(&clock);
  std::atomic<bool> done{false};
  std::atomic<DWORD> written{99};
  std::thread writer([&] {
    clock.watched = std::this_thread::get_id();
    written = port.WriteComm("zz", 2);
    done = true;
  });
  // Once the writer has read the clock its wait has begun.
  EXPECT_TRUE(testsupport::PollUntil([&] { return clock.reads > 0; }, 5000));
  clock.Advance(29999);
  EXPECT_FALSE(testsupport::PollUntil([&] { return done.load(); }, 300));
  // The writer may take the last tick before it is back in its timed wait, which would then wait
  // for a tick more: nudge the clock a millisecond at a time, far less than another wait's worth.
  int extra = 0;
  clock.Advance(1);
  EXPECT_TRUE(testsupport::PollUntil(
      [&] {
        if (done.load()) return true;
        if (extra < 1000) {
          clock.Advance(1);
          ++extra;
        }
        return false;
      },
      5000, 20));
  EXPECT_LE(extra, 1000);
  writer.join();
  plat::SetClock(nullptr);
  EXPECT_EQ(written.load(), 0u);
  holder.Release();
  EXPECT_EQ(pty_.Drain(), "");
}

// The owner's stop event ends the wait for the mutex at once, without writing.
TEST_F(SerialTest, TheStopEventEndsTheWaitForTheMutex) {
  CScopedEvent stop(TRUE);
  CSerialCommunication port;
  port.SetStopEvent(stop.Handle());
  ASSERT_TRUE(port.OpenPort("COM7:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  EXPECT_EQ(port.WriteComm("ab", 2), 2u);  // a clear event is no obstacle
  EXPECT_EQ(pty_.Drain(200), "ab");
  ptest::MutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  std::atomic<bool> done{false};
  std::atomic<DWORD> written{99};
  std::thread writer([&] {
    written = port.WriteComm("cd", 2);
    done = true;
  });
  stop.Set();
  EXPECT_TRUE(testsupport::PollUntil([&] { return done.load(); }, 5000));
  writer.join();
  EXPECT_EQ(written.load(), 0u);
  holder.Release();
  EXPECT_EQ(pty_.Drain(), "");
}

// Stop ends a running thread through its stop event and returns once it has really ended; a
// thread that already ended is only closed. Destroying the holder stops the thread the same way.
TEST(WorkerThread, StopEndsTheThreadThroughItsStopEvent) {
  struct Work {
    CScopedEvent stop{TRUE};
    std::atomic<bool> started{false}, ended{false};
  };
  auto routine = [](LPVOID p) -> DWORD {
    auto* w = static_cast<Work*>(p);
    w->started = true;
    w->stop.Wait(INFINITE);
    w->ended = true;
    return 5;
  };
  {
    Work w;
    CWorkerThread t;
    t.Create(routine, &w, w.stop.Handle());
    ASSERT_TRUE(testsupport::PollUntil([&] { return w.started.load(); }, 5000));
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(t.Stop());
    EXPECT_TRUE(w.ended);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetHandle(), nullptr);
  }
  {
    Work w;
    {
      CWorkerThread t(routine, &w, w.stop.Handle());
      ASSERT_TRUE(testsupport::PollUntil([&] { return w.started.load(); }, 5000));
    }
    EXPECT_TRUE(w.ended);
  }
  {
    Work w;
    CWorkerThread t;
    t.Create(routine, &w, w.stop.Handle());
    w.stop.Set();
    ASSERT_EQ(t.Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(t.Stop());
    EXPECT_EQ(t.GetHandle(), nullptr);
  }
}

}  // namespace
