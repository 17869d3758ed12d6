// The link's lifecycle: the reset per link kind and the timers it arms, the reply time-out, the
// close watchdog, the link settings from the ini file, the journal-pull schedule, and the socket
// thread reading the host's replies, and a close that is seen only once it is complete. The link's
// waits run on a ManualClock.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "hostlink_fixture.h"
#include "timer_window.h"
#include "win/clock.h"

namespace hostlink_test {
namespace {

// Exposes the send time so a test can open a reply wait without a host.
class TestLink : public CAgentProc {
 public:
  explicit TestLink(int kind, bool thread = false) : CAgentProc(kind, false) {
    if (thread) StartSocketThread();
  }
  ~TestLink() override { StopSocketThread(); }
  void OpenWait() {
    m_qwSendMonoMs = plat::GetClock().MonotonicMs();
    m_bWaitReply = 1;
  }
  // A frame read then waits for missing bytes until the peer closes.
  void PatientReads() { m_nRecvRetryLimit = 1 << 30; }
  // Waits (real time) until `n` received bytes are decrypted and held for the next read.
  bool Buffered(int n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      {
        std::lock_guard<std::recursive_mutex> lock(LinkLock());
        char buf[64];
        if (m_pSSL && SSL_peek(m_pSSL, buf, n) >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool HasPending() { return SslHasPending(); }
};

class LifecycleTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    timer_.reset(new testsupport::TimerWindow(0, 4294965000ull));  // the tick count wraps soon
    hwnd_ = timer_->hwnd();
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    timer_.reset();
    LinkFixture::TearDown();
  }
  void Advance(uint64_t ms) { timer_->Advance(ms); }
  // Waits real time for a condition that another thread makes true.
  template <class F>
  bool Eventually(F f, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::unique_ptr<testsupport::TimerWindow> timer_;
  HWND hwnd_ = nullptr;
};

// Every link timer is armed for 1 s before the reset; what fires afterwards, and when, shows
// what the reset killed and re-armed.
TEST_F(LifecycleTest, ResetStatePerKind) {
  const UINT_PTR all[] = {IDT_JOURNALPROC, IDT_REQ_EJPULLMASTER, IDT_REQ_RMTCMDPROC, IDT_SVCMODEPROC,
                          IDT_BIZINFOPROC};
  struct Case {
    int kind;
    std::vector<std::pair<UINT_PTR, uint64_t>> ticks;  // id, ms after the reset
  } cases[] = {
      {1, {{IDT_REQ_RMTCMDPROC, 1000}, {IDT_JOURNALPROC, 10000}}},
      {2, {{IDT_JOURNALPROC, 1000}, {IDT_REQ_EJPULLMASTER, 1000}, {IDT_SVCMODEPROC, 1000}, {IDT_BIZINFOPROC, 1000}}},
      {3, {{IDT_JOURNALPROC, 1000}, {IDT_REQ_RMTCMDPROC, 1000}, {IDT_SVCMODEPROC, 1000}, {IDT_BIZINFOPROC, 1000},
           {IDT_REQ_EJPULLMASTER, 60000}}},
  };
  for (const auto& c : cases) {
    TestLink link(c.kind);
    link.SetNotifyWindow(hwnd_, 0);
    link.m_bLoggedIn = 1;
    link.m_bSWVersionAcked = 1;
    link.m_bPublicKeySent = 1;
    link.m_tSendTime = 77;
    link.m_nFilePhase = 2;
    link.ArmCloseWatchdog();
    link.OpenWait();
    g_szLastSvcMode.Set("SUP");
    g_bRmtCmdPending = 1;
    g_bEJPullNeedConnect = 0;
    g_nEJPullInterval = 10;
    for (UINT_PTR id : all) ArmAgentTimer(hwnd_, id, 1000);
    timer_->ticks.clear();
    const uint64_t start = timer_->clock().MonotonicMs();
    link.ResetState();

    EXPECT_EQ(link.m_bLoggedIn.load(), 0);
    EXPECT_EQ(link.m_bSWVersionAcked.load(), 0);
    EXPECT_EQ(link.m_bPublicKeySent.load(), 0);
    EXPECT_EQ(link.m_bWaitReply.load(), 0);
    EXPECT_EQ(link.m_tSendTime.load(), -1);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_FALSE(link.IsCloseWatchdogArmed()) << c.kind;
    EXPECT_EQ(g_szLastSvcMode.Get(), c.kind == 1 ? "NODATA" : "SUP") << c.kind;
    EXPECT_EQ(link.m_nFilePhase.load(), c.kind == 2 ? 0 : 2) << c.kind;
    EXPECT_EQ(g_bRmtCmdPending.load(), c.kind == 2 ? 0 : 1) << c.kind;
    EXPECT_EQ(g_bEJPullNeedConnect.load(), c.kind == 3 ? 1 : 0) << c.kind;
    EXPECT_EQ(g_nEJPullInterval.load(), c.kind == 3 ? 60 : 10) << c.kind;

    for (uint64_t step : {999u, 1u, 8999u, 1u, 49999u, 1u, 600000u}) Advance(step);
    std::vector<std::pair<UINT_PTR, uint64_t>> got;
    for (const auto& t : timer_->ticks) got.push_back({t.first, t.second - start});
    EXPECT_EQ(got, c.ticks) << "kind " << c.kind;
  }
}

TEST_F(LifecycleTest, ReplyTimeOut) {
  for (int kind : {1, 2, 3}) {
    TestLink link(kind);
    link.OpenWait();
    Advance(30000);
    EXPECT_FALSE(link.IsJnlReplyOverdue()) << kind;
    EXPECT_FALSE(link.IsRmtCmdReplyOverdue()) << kind;
    Advance(1000);
    EXPECT_EQ(link.IsJnlReplyOverdue(), kind == 1 ? TRUE : FALSE) << kind;
    EXPECT_EQ(link.IsRmtCmdReplyOverdue(), kind == 2 ? TRUE : FALSE) << kind;
    link.m_bWaitReply = 0;  // any frame ends the wait
    EXPECT_FALSE(link.IsJnlReplyOverdue());
    EXPECT_FALSE(link.IsRmtCmdReplyOverdue());
  }
}

// Armed just before the tick count wraps, the watchdog still runs out 5 s later.
TEST_F(LifecycleTest, CloseWatchdogAcrossTheWrap) {
  TestLink link(2);
  link.SetNotifyWindow(hwnd_, 0);
  link.ArmCloseWatchdog();
  Advance(5000);
  link.SocketThreadTurn();
  EXPECT_TRUE(link.IsCloseWatchdogArmed());
  Advance(1);
  link.SocketThreadTurn();
  EXPECT_FALSE(link.IsCloseWatchdogArmed());
}

// The socket thread reads the host's reply (ending the wait) and closes a link whose reply is
// overdue; the link reads as closed only once its socket is.
TEST_F(LifecycleTest, SocketThreadReadsAndTimesOut) {
  HostSim sim;
  const std::string dir = MakeTempDir("hostlink-sim");
  ASSERT_GT(sim.Start(dir, "host_san", R"({"connections": [[{"recv": 1}, {"reply": {}}, {"recv": 1}, {"sleep": 20}]]})"),
            0);
  TestLink link(1, true);
  ASSERT_EQ(link.ConnectToServer(hwnd_, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  ASSERT_EQ(link.SendRequest(L"0400", L"1020", L"login"), 1);
  ASSERT_TRUE(Eventually([&] { return link.m_bWaitReply.load() == 0; }, 15000));
  EXPECT_TRUE(link.IsConnected());
  ASSERT_EQ(link.SendRequest(L"0400", L"2030", L"INS"), 1);
  Advance(31000);
  EXPECT_TRUE(Eventually([&] { return !link.IsConnected(); }, 15000));
  EXPECT_EQ(link.GetSocket(), INVALID_SOCKET);
  EXPECT_NE(sim.WaitFor("\"tran\": \"2030\"", 15000), "");
  sim.Stop();
  RemoveTree(dir);
}

// A close is one step under the link lock: while another thread holds the lock the closing link
// still reads as connected, and once it reads as closed its socket is gone.
TEST_F(LifecycleTest, CloseIsOneStep) {
  HostSim sim;
  const std::string dir = MakeTempDir("hostlink-sim");
  ASSERT_GT(sim.Start(dir, "host_san", R"({"connections": [[{"sleep": 20}]]})"), 0);
  TestLink link(1);
  ASSERT_EQ(link.ConnectToServer(hwnd_, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  std::atomic<bool> torn{false}, done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      const bool connected = link.IsConnected();
      if (!connected && link.GetSocket() != INVALID_SOCKET) torn = true;
    }
  });
  std::thread closer;
  {
    std::lock_guard<std::recursive_mutex> hold(link.LinkLock());
    closer = std::thread([&] { link.Close(); });
    // The close must not show before it can run.
    EXPECT_FALSE(Eventually([&] { return !link.IsConnected(); }, 500));
    EXPECT_NE(link.GetSocket(), INVALID_SOCKET);
  }
  closer.join();
  EXPECT_FALSE(link.IsConnected());
  EXPECT_EQ(link.GetSocket(), INVALID_SOCKET);
  done = true;
  watcher.join();
  EXPECT_FALSE(torn.load()) << "the link read as closed while its socket was open";
  sim.Stop();
  RemoveTree(dir);
}

// A read that fails after the UI thread closed the link and connected again closes nothing: the
// connection it was reading is already gone, and the new one stays up.
TEST_F(LifecycleTest, FailedReadLeavesTheNextConnection) {
  HostSim sim;
  const std::string dir = MakeTempDir("hostlink-sim");
  // First connection: a prefix announcing 100 bytes and 3 of them, then silence. Second: closed
  // by the host once it has a frame from us.
  ASSERT_GT(sim.Start(dir, "host_san",
                      R"({"connections": [[{"raw_hex": "3030313030414243"}, {"recv": 1}],)"
                      R"( [{"recv": 1}, {"close": true}]]})"),
            0);
  TestLink link(3);
  link.PatientReads();
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  ASSERT_TRUE(link.Buffered(8, 15000));
  std::atomic<int> rc{-1};
  std::thread reader([&] { rc = link.OnReceive(); });
  // Once the buffered bytes are taken the reader is inside its read, waiting for the rest.
  const bool reading = Eventually([&] { return !link.HasPending(); }, 15000);
  SOCKET second = INVALID_SOCKET;
  {
    // The reader cannot touch the link until the new connection is up.
    std::lock_guard<std::recursive_mutex> hold(link.LinkLock());
    link.Close();
    if (reading && link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()) == 1)
      second = link.GetSocket();
  }
  // The host closes the new connection after this frame: the reader's read fails there.
  if (second != INVALID_SOCKET) {
    EXPECT_EQ(link.SendFrame(link.MakeHeader(L"0600", L"8030", 0, 0), L"x", 0), 1);
  }
  reader.join();
  ASSERT_TRUE(reading);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_EQ(rc.load(), 0);
  EXPECT_TRUE(link.IsConnected());
  EXPECT_EQ(link.GetSocket(), second);
  link.Close();
  sim.Stop();
  RemoveTree(dir);
}

// Connecting again drops the old connection first: a connect that then fails leaves the link
// closed, not reported as connected without a socket.
TEST_F(LifecycleTest, FailedReconnectLeavesTheLinkClosed) {
  HostSim sim;
  const std::string dir = MakeTempDir("hostlink-sim");
  ASSERT_GT(sim.Start(dir, "host_san", R"({"connections": [[{"recv": 1}]]})"), 0);
  TestLink link(3);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  ASSERT_TRUE(link.IsConnected());
  EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", L"0"), 0);
  EXPECT_FALSE(link.IsConnected());
  EXPECT_EQ(link.GetSocket(), INVALID_SOCKET);
  sim.Stop();
  RemoveTree(dir);
}

TEST_F(LifecycleTest, LinkSettingsFromTheIni) {
  WriteIni(
      "[JNLAgent]\nSVR_IP=127.0.0.1\nCON_PORT=9001\nSEND_AS_UTC=1\nDEVICE_FILE_DIR=\\atm2\n"
      "[RMTCMDAgent]\nSVR_IP=host.example\nCON_PORT=0\n"
      "[EJAgent]\nSVR_IP=\nCON_PORT=9003\n");
  struct Case {
    int kind;
    BOOL ok;
    const wchar_t* ip;
    const wchar_t* port;
  } cases[] = {
      {1, TRUE, L"127.0.0.1", L"9001"},
      {2, FALSE, L"", L""},  // port 0 is not a port
      {3, FALSE, L"", L""},
      {0, FALSE, L"", L""},
      {4, FALSE, L"", L""},
  };
  for (const auto& c : cases) {
    TestLink link(c.kind);
    EXPECT_EQ(link.GetSVRIP(), c.ok) << c.kind;
    EXPECT_STREQ(link.m_szSVR_IP, c.ip) << c.kind;
    EXPECT_STREQ(link.m_szCON_PORT, c.port) << c.kind;
  }
  struct DirCase {
    const char* value;
    const wchar_t* dir;
  } dirs[] = {{"DEVICE_FILE_DIR=\\atm2", L"\\atm2\\"}, {"DEVICE_FILE_DIR=/data/", L"/data/"}, {"", L"\\"}};
  for (const auto& d : dirs) {
    WriteIni(std::string("[JNLAgent]\nSEND_AS_UTC=12\n") + d.value + "\n");
    TestLink link(1);
    link.ReadJnlAgentConfig();
    EXPECT_STREQ(link.m_szDeviceFileDir, d.dir) << d.value;
    EXPECT_STREQ(link.m_szSendAsUTC, L"1");
  }
}

TEST_F(LifecycleTest, JournalPullSchedule) {
  struct Case {
    const char* text;
    int interval, on;
    const char* start;
    const char* end;
  } cases[] = {
      {"600|1|080000|180000", 600, 1, "080000", "180000"},
      {"", 3600, 0, "000000", "235959"},
      {"5", 10, 0, "000000", "235959"},
      {"11||1234567|", 11, 0, "123456", "235959"},
  };
  for (const auto& c : cases) {
    TestLink link(1);
    link.SetNotifyWindow(hwnd_, 0);
    g_bEJPullNeedConnect = 0;
    timer_->ticks.clear();
    EXPECT_EQ(link.SetEJPullSchedule(c.text), 1);
    EXPECT_EQ(g_bEJPullNeedConnect.load(), 1);
    EXPECT_EQ(g_nEJPullInterval.load(), c.interval) << c.text;
    EXPECT_EQ(g_nEJPullScheduleOn.load(), c.on) << c.text;
    EXPECT_EQ(g_szEJPullStart.Get(), c.start) << c.text;
    EXPECT_EQ(g_szEJPullEnd.Get(), c.end) << c.text;
    Advance(uint64_t(c.interval) * 1000 - 1);
    EXPECT_TRUE(timer_->ticks.empty()) << c.text;
    Advance(1);
    ASSERT_EQ(timer_->ticks.size(), 1u) << c.text;
    EXPECT_EQ(timer_->ticks[0].first, IDT_REQ_EJPULLMASTER);
  }
  TestLink link(1);
  link.SetNotifyWindow(hwnd_, 0);
  timer_->ticks.clear();
  EXPECT_EQ(link.StartRmtCmdTimer(), 1);
  EXPECT_EQ(g_bRmtCmdNeedConnect.load(), 1);
  EXPECT_EQ(g_bRmtCmdPending.load(), 1);
  Advance(1000);
  ASSERT_EQ(timer_->ticks.size(), 1u);
  EXPECT_EQ(timer_->ticks[0].first, IDT_REQ_RMTCMDPROC);
}

}  // namespace
}  // namespace hostlink_test
