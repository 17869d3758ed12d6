// The frame transport against the simulator: the largest length accepted in the 'H' form (refused
// at the prefix, at once, with its line), two frames that arrive in one TLS record, a body that
// stops coming, and a send to a host that stops reading.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentLogger.h"
#include "hostlink_fixture.h"
#include "test_support.h"
#include "win/clock.h"

namespace hostlink_test {
namespace {

using testsupport::ScopedEnv;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A 55-byte host header with the given code and transaction.
std::string HostHeader(const char* code, const char* tran) {
  std::string h = std::string(code) + tran + "127.0.0.1      " + std::string(20, ' ') + "110" + std::string(9, ' ');
  EXPECT_EQ(h.size(), 55u);
  return h;
}

// A link whose wait for data the test can call.
class WaitingLink : public CAgentProc {
 public:
  explicit WaitingLink(int kind) : CAgentProc(kind, false) {}
  using CAgtSocket::WaitReadable;
};

class TransportTest : public LinkFixture {
 protected:
  void TearDown() override {
    plat::SetClock(nullptr);
    sim_.Stop();
    RemoveTree(dir_);
    LinkFixture::TearDown();
  }
  void StartSim(const std::string& script) {
    dir_ = MakeTempDir("hostlink-sim");
    ASSERT_GT(sim_.Start(dir_, "host_san", script), 0);
  }
  std::string Log() {
    CAgentLogger::Flush();
    std::ifstream in(root_ + "/Osprel.LOG", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  HostSim sim_;
  std::string dir_;
};

// An 'H' length above the bound (4,194,304 bytes unless set) is refused as soon as the prefix is
// read: no buffer, no wait for a body that the host holds back.
TEST_F(TransportTest, HLengthBound) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    const char* bound;  // OSPREL_MAX_FRAME_LEN, nullptr: not set
    std::string bytes;
    int rc;
    const char* line;  // the refusal's line
  } cases[] = {
      {"at a bound of 100000", "100000", "H\x00\x01\x86\xa0"s + std::string(100000, 'B'), 1, nullptr},
      {"past a bound of 100000", "100000", "H\x00\x01\x86\xa1"s, 0,
       "[OnReceive_CORE] invalid receive length : [100001] [H]"},
      {"past the default bound", nullptr, "H\x00\x40\x00\x01"s, 0,
       "[OnReceive_CORE] invalid receive length : [4194305] [H]"},
  };
  std::string script = "{\"connections\": [";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    script += std::string(i ? ", " : "") + "[{\"raw_hex\": \"" + Hex(cases[i].bytes) + "\"}, {\"sleep\": 20}]";
  script += "]}";
  StartSim(script);
  for (const auto& c : cases) {
    ScopedEnv bound("OSPREL_MAX_FRAME_LEN", c.bound);
    CAgentProc link(3, false);
    ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1) << c.what;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadFrame(link, 30000), c.rc) << c.what;
    EXPECT_LT(testsupport::ElapsedMs(start), 3000) << c.what;
    link.Close();
  }
  const std::string log = Log();
  for (const auto& c : cases) {
    if (!c.line) continue;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
  }
  EXPECT_EQ(log.find("receive length mismatch"), std::string::npos) << log;
}

// Two frames in one TLS record: the second is read on the next turn of the socket thread
// although the socket itself has nothing more to read.
TEST_F(TransportTest, TwoFramesInOneRecord) {
  const std::string bytes = "00055" + HostHeader("0400", "3021") + "00055" + HostHeader("0400", "2031");
  StartSim("{\"connections\": [[{\"raw_hex\": \"" + Hex(bytes) + "\"}, {\"sleep\": 20}]]}");
  CAgentProc link(1, false);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (link.m_bSWVersionAcked.load() == 0 && std::chrono::steady_clock::now() < end) link.SocketThreadTurn();
  ASSERT_EQ(link.m_bSWVersionAcked.load(), 1) << "first frame";
  EXPECT_EQ(link.m_nSvcModeSec.load(), 0) << "one frame per turn";
  link.SocketThreadTurn();
  EXPECT_EQ(link.m_nSvcModeSec.load(), 60) << "second frame, from the same record";
  EXPECT_TRUE(link.IsConnected());
  link.Close();
}

// A manual clock that counts the sleeps of one length on one thread: the reader's waits of 10 ms
// without data, apart from the 20 ms waits for a prefix that a loaded machine may add.
class WaitCountingClock : public plat::ManualClock {
 public:
  WaitCountingClock(uint32_t ms, std::thread::id thread) : ManualClock(0, 1000), ms_(ms), thread_(thread) {}
  void SleepMs(uint32_t ms) override {
    if (ms == ms_ && std::this_thread::get_id() == thread_) ++count_;
    ManualClock::SleepMs(ms);
  }
  int Count() const { return count_.load(); }

 private:
  const uint32_t ms_;
  const std::thread::id thread_;
  std::atomic<int> count_{0};
};

// A host that announces a frame and goes silent after part of its body: the read sleeps 10 ms
// after each read that finds nothing, gives up once the count of retries already exceeds 1000
// (1002 waits, about 10 s on the platform clock, here a manual one), with its line, and the link
// is to be closed.
TEST_F(TransportTest, SilentBodyEndsAfterTheRetryLimit) {
  StartSim("{\"connections\": [[{\"raw_hex\": \"" + Hex("00100" + HostHeader("0400", "3021")) +
           "\"}, {\"sleep\": 120}]]}");
  WaitingLink link(3);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  // The prefix and the header come in one record, here before the clock stands still: once the
  // prefix is read the rest of that record is at hand and nothing more comes, so every wait of the
  // body is one without data.
  ASSERT_TRUE(link.WaitReadable(30000));
  WaitCountingClock clock(10, std::this_thread::get_id());
  testsupport::ScopedClock installed(&clock);
  EXPECT_EQ(ReadFrame(link, 60000), 0);
  EXPECT_EQ(clock.Count(), 1002);
  const std::string log = Log();
  EXPECT_NE(log.find("(3)[OnReceive_CORE] recv error, Over loop 1000 [10035]"), std::string::npos) << log;
  EXPECT_NE(log.find("(3)[OnReceive_CORE] receive length mismatch (100:"), std::string::npos) << log;
  link.Close();
}

// A host that sends a large frame slowly: its body comes in four pieces, each after 600 waits of
// 10 ms without data (three pauses, 18 s in all on the platform clock, here a manual one), so the
// pauses add up to more than the 1000 waits allowed in a row, while data keeps coming: every
// piece starts the count again and the frame arrives whole.
TEST_F(TransportTest, SlowButMovingBodyArrives) {
  constexpr int kPieces = 4, kPauseWaits = 600;
  // A job data block (segment 'M'), which the log leaves out.
  std::string frame = HostHeader("0600", "2011") + "003ABC" + "M" "00" "0000" " " "00" "0000" "00000";
  frame.resize(60000, 'd');
  const std::string bytes = "60000" + frame;
  const size_t piece = bytes.size() / kPieces;
  std::vector<std::string> goAheads;
  std::string actions;
  for (int i = 0; i < kPieces; ++i) {
    if (i > 0) {
      goAheads.push_back(root_ + "/go" + std::to_string(i));
      actions += ", {\"await\": " + JsonString(goAheads.back()) + "}";
    }
    const std::string part = bytes.substr(size_t(i) * piece, i + 1 < kPieces ? piece : std::string::npos);
    actions += ", {\"raw_hex\": \"" + Hex(part) + "\"}";
  }
  StartSim("{\"connections\": [[" + actions.substr(2) + ", {\"sleep\": 120}]]}");
  WaitingLink link(3);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  ASSERT_TRUE(link.WaitReadable(30000));  // the first piece, with the prefix
  plat::ManualClock clock(0, 1000);
  testsupport::ScopedClock installed(&clock);
  // The reader's waits move the clock on this thread; after each pause the host is let go on and
  // the wait returns once its piece is there.
  const std::thread::id reader = std::this_thread::get_id();
  int waits = 0;
  size_t sent = 0;
  const int listener = plat::AddClockListener([&] {
    if (std::this_thread::get_id() != reader || sent == goAheads.size() || ++waits < kPauseWaits) return;
    waits = 0;
    std::ofstream(goAheads[sent++]) << "go";
    pollfd p = {int(link.GetSocket()), POLLIN, 0};
    poll(&p, 1, 30000);
  });
  const int rc = ReadFrame(link, 60000);
  plat::RemoveClockListener(listener);
  EXPECT_EQ(sent, goAheads.size());
  ASSERT_EQ(rc, 1);
  EXPECT_GE(clock.MonotonicMs() - 1000, uint64_t(kPieces - 1) * kPauseWaits * 10);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(link.RcvBuffer()), bytes.size()) == bytes);
  EXPECT_EQ(Log().find("recv error, Over loop"), std::string::npos);
  link.Close();
}

// A host that stops reading: once the socket buffers are full, a send that makes no progress
// for 30 s fails and closes the link.
TEST_F(TransportTest, SendThatStalls) {
  StartSim(R"({"connections": [[{"sleep": 600}]]})");
  CAgentProc link(2, false);
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  plat::ManualClock clock(0, 1000);
  plat::SetClock(&clock);
  // Job data blocks (segment 'M') stay out of the log.
  const std::wstring header = link.MakeHeader(L"0600", L"2011", L'1', 0);
  std::wstring body = L"000M000000 00000000000";
  body.resize(16379 - 55, L'x');
  std::atomic<bool> finished{false};
  std::atomic<int> sent{0};
  std::atomic<uint64_t> stalledMs{0};
  std::thread sender([&] {
    for (int i = 0; i < 20000; ++i) {
      const uint64_t before = clock.MonotonicMs();
      if (link.SendFrame(header, body, 2) != 1) {
        stalledMs = clock.MonotonicMs() - before;
        break;
      }
      ++sent;
    }
    finished = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!finished.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool stalledOut = finished.load();
  if (!stalledOut) sim_.Stop();  // a send that never gives up ends with its peer
  sender.join();
  ASSERT_TRUE(stalledOut) << "the send never gave up";
  EXPECT_GT(sent.load(), 0);
  EXPECT_GE(stalledMs.load(), 30000u);
  EXPECT_LT(stalledMs.load(), 31000u);
  EXPECT_FALSE(link.IsConnected());
  EXPECT_EQ(link.GetSocket(), INVALID_SOCKET);
  EXPECT_NE(Log().find("[CAgtSocket::Send_CORE] no progress for 30000 ms"), std::string::npos);
}

}  // namespace
}  // namespace hostlink_test
