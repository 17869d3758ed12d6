// Frames: the header bytes, the body scrambler, every length-prefix form on receipt, a peer that
// closes mid-body, the largest frame that fits the send buffer, and the host undoing the
// scrambler of a request.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlink_fixture.h"

namespace hostlink_test {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HeaderTest, RequestHeaderBytes) {
  ResetAgentWideState();
  CAgentProc link(1, false);
  wcscpy(link.m_szLocalIP, L"10.0.0.12");
  const std::wstring h = link.MakeHeader(L"0400", L"1020", 0, L'1');
  EXPECT_EQ(h, L"04001020" L"10.0.0.12      " L"                    " L"1 1" L"     " L"    ");
  EXPECT_EQ(h.size(), size_t(kAgtHeaderLen));

  // Long fields are cut; the version sits at 46.
  g_szHeaderID.Set("ID-THAT-IS-TWENTY-ONE");
  wcscpy(link.m_szLocalIP, L"192.168.100.200");
  const std::wstring v = link.MakeHeader(L"07001", L"0D01X", L'9', L'0', L"03.02x");
  EXPECT_EQ(v, L"0700" L"0D01" L"192.168.100.200" L"ID-THAT-IS-TWENTY-ON" L"190" L"03.02" L"    ");
  ResetAgentWideState();
}

TEST(ScramblerTest, KnownAnswers) {
  struct Case {
    const char* rot;  // nullptr: the default amounts
    std::string in;
    std::string out;
    int result;
  } cases[] = {
      {nullptr, "Login 0400#z9", "hE:% +vLvv;TQ", 13},
      {nullptr, "#", ";", 1},                                // left alone by the rotation, substituted
      {nullptr, std::string("\x01\x1f\x7f", 3), std::string("\x01\x1f\x7f", 3), 3},  // control bytes keep
      {nullptr, std::string("\xe9", 1), std::string("\xe9", 1), 1},  // high bytes: amount 0 by default
      {"9,4,3", std::string("\x80\xfe#", 3), std::string("\x83\x01;", 3), 3},  // 0xFE wraps to 0x01
  };
  for (const auto& c : cases) {
    if (c.rot) setenv("OSPREL_SCRAMBLE_ROT", c.rot, 1);
    std::string buf = c.in + "??";
    EXPECT_EQ(ScrambleSendData(reinterpret_cast<const BYTE*>(c.in.data()), reinterpret_cast<BYTE*>(&buf[0]),
                               int(c.in.size())),
              c.result)
        << c.in;
    EXPECT_EQ(buf.substr(0, c.in.size()), c.out) << c.in;
    EXPECT_EQ(buf[c.in.size()], '\0') << "terminator after the text";
    EXPECT_EQ(buf[c.in.size() + 1], '?') << "nothing written past count + 1";
    unsetenv("OSPREL_SCRAMBLE_ROT");
  }
}

TEST(ScramblerTest, StopsAtTheFirstZeroInPlace) {
  BYTE buf[] = {'a', 'b', 0, 'c', 'd', 'X'};
  EXPECT_EQ(ScrambleSendData(buf, buf, 5), 2);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 'c');  // after the text the source stays as it was
  EXPECT_EQ(buf[5], 'X');
}

TEST(ScramblerTest, MalformedSettingsRefuse) {
  std::string identity;
  for (int c = 0; c < 128; ++c) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", c);
    identity += hex;
  }
  std::string duplicate = identity;
  duplicate.replace(2, 2, "02");  // 1 and 2 both become 2
  std::string movesZero = identity;
  movesZero.replace(0, 4, "0100");  // 0 <-> 1
  BYTE src[] = {'a'}, dst[2];
  struct Case {
    std::string table;
    int result;
  } cases[] = {{identity, 1}, {"00", -1}, {duplicate, -1}, {movesZero, -1}, {std::string(256, 'g'), -1}};
  for (const auto& c : cases) {
    ScopedEnv env("OSPREL_SCRAMBLE_TABLE", c.table.c_str());
    EXPECT_EQ(ScrambleSendData(src, dst, 1), c.result) << c.table;
  }
  ScopedEnv rot("OSPREL_SCRAMBLE_ROT", "26,4,0");
  EXPECT_EQ(ScrambleSendData(src, dst, 1), -1);
}

class FrameTest : public LinkFixture {
 protected:
  // Connects `link` to the simulator (connection index `conn` of its script).
  void Connect(CAgentProc& link) {
    ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  }
  void StartSim(const std::string& script) {
    dir_ = MakeTempDir("hostlink-sim");
    ASSERT_GT(sim_.Start(dir_, "host_san", script), 0);
  }
  void TearDown() override {
    sim_.Stop();
    RemoveTree(dir_);
    LinkFixture::TearDown();
  }
  HostSim sim_;
  std::string dir_;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One connection per case, in this order; the simulator writes the raw bytes.
TEST_F(FrameTest, PrefixFormsOnReceipt) {
  using namespace std::string_literals;
  const std::string frame55(55, 'A');
  struct Case {
    const char* what;
    std::string bytes;
    const char* extra;  // further keys of the action
    bool abort;         // close the TCP connection after the bytes
    int rc;
    int bufSize;
    int length;
  } cases[] = {
      {"decimal", "00055" + frame55, "", false, 1, 99999, 55},
      {"H form, 100000", "H\x00\x01\x86\xa0"s + std::string(100000, 'B'), "", false, 1, 100006, 100000},
      {"prefix split over reads", "00055" + frame55, R"(, "chunks": [3, 2], "gap": 0.2)", false, 1, 99999, 55},
      {"leading blank", " 0055" + frame55, "", false, 1, 99999, 55},
      {"zero length", "00000", "", false, 0, 0, 0},
      {"negative", "-0001A", "", false, 0, 0, 0},
      {"H of 2^31", "H\x80\x00\x00\x00"s, "", false, 0, 0, 0},
      {"H beyond the bound", "H\x00\x50\x00\x00"s, "", false, 0, 0, 0},
      {"closes mid-body", "00100ABC", "", true, 0, 0, 0},
      {"closes inside the prefix", "001", "", true, 0, 0, 0},
  };
  std::string script = "{\"connections\": [";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    script += std::string(i ? ", " : "") + "[{\"raw_hex\": \"" + Hex(c.bytes) + "\"" + c.extra + "}";
    script += c.abort ? ", {\"sleep\": 0.2}, {\"abort\": true}]" : "]";
  }
  script += "]}";
  StartSim(script);
  for (const auto& c : cases) {
    CAgentProc link(3, false);
    Connect(link);
    EXPECT_EQ(ReadFrame(link), c.rc) << c.what;
    if (c.rc == 1) {
      EXPECT_EQ(link.RcvBufferSize(), c.bufSize) << c.what;
      const BYTE* b = link.RcvBuffer();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), size_t(c.length) + 5), c.bytes) << c.what;
      EXPECT_EQ(b[kAgtPrefixLen + c.length], 0) << c.what;
      EXPECT_EQ(b[c.bufSize - 1], 0) << c.what;
    }
    link.Close();
  }
}

// A frame read after a longer one: the buffer holds the new frame and only zeros after it.
TEST_F(FrameTest, ShorterFrameAfterALongerOne) {
  const std::string longer = "00200" + std::string(200, 'A'), shorter = "00055" + std::string(55, 'B');
  StartSim("{\"connections\": [[{\"raw_hex\": \"" + Hex(longer + shorter) + "\"}, {\"sleep\": 20}]]}");
  CAgentProc link(3, false);
  Connect(link);
  ASSERT_EQ(ReadFrame(link), 1);
  ASSERT_EQ(ReadFrame(link), 1);
  ASSERT_EQ(link.RcvBufferSize(), 99999);
  const std::string buf(reinterpret_cast<const char*>(link.RcvBuffer()), 99999);
  EXPECT_EQ(buf.substr(0, 60), shorter);
  EXPECT_EQ(buf.find_first_not_of('\0', 60), std::string::npos);
  link.Close();
}

// Nothing sent yet: "no data" and the link is kept.
TEST_F(FrameTest, NoDataYet) {
  StartSim(R"({"connections": [[{"sleep": 1}, {"send": {"code": "0400"}}]]})");
  CAgentProc link(1, false);
  Connect(link);
  EXPECT_EQ(link.OnReceive_CORE(), 2);
  EXPECT_TRUE(link.IsConnected());
  EXPECT_EQ(ReadFrame(link), 1);
  link.Close();
}

// The request body travels scrambled and the host gets the text back; the frame is framed with
// the byte count after conversion to the ANSI code page.
TEST_F(FrameTest, HostUndoesTheScrambler) {
  StartSim(R"({"connections": [[{"recv": 2}]]})");
  CAgentProc link(1, false);
  Connect(link);
  std::wstring body = L"Login|ATM0001|0123456789|ABCxyz !#$%&'()*+,-./:;<=>?@[\\]^_`{|}~|caf\u00e9";
  ASSERT_EQ(link.SendRequest(L"0400", L"1020", body), 1);
  EXPECT_EQ(link.m_bWaitReply.load(), 1);
  // A plain frame (scramble flag blank) goes as the writer left it.
  ASSERT_EQ(link.SendFrame(link.MakeHeader(L"0500", L"4012", L'9', L'0'), L"plain#", 2), 1);
  const std::string first = sim_.WaitFor("\"tran\": \"1020\"");
  ASSERT_NE(first, "");
  EXPECT_NE(first.find("\"scramble\": \"1\""), std::string::npos);
  EXPECT_NE(first.find("\"length\": 123"), std::string::npos) << first;  // 55 + 68 ANSI bytes
  EXPECT_NE(first.find("caf\\u00e9"), std::string::npos) << first;
  EXPECT_NE(first.find("Login|ATM0001|0123456789|ABCxyz !#$%&'()*+,-./:;<=>?@[\\\\]^_`{|}~|"), std::string::npos)
      << first;
  const std::string second = sim_.WaitFor("\"tran\": \"4012\"");
  EXPECT_NE(second.find("\"wire_body\": \"706c61696e23\""), std::string::npos) << second;
  link.Close();
}

// 16,379 bytes is the largest frame that fits with its prefix; one more is refused unsent.
TEST_F(FrameTest, LargestFrame) {
  StartSim(R"({"connections": [[{"recv": 2}]]})");
  CAgentProc link(2, false);
  Connect(link);
  const std::wstring header = link.MakeHeader(L"0600", L"2011", L'1', 0);
  EXPECT_EQ(link.SendFrame(header, std::wstring(16379 - 55, L'x'), 1), 1);
  EXPECT_EQ(link.SendFrame(header, std::wstring(16380 - 55, L'y'), 1), 0);
  EXPECT_TRUE(link.IsConnected());
  EXPECT_EQ(link.SendFrame(header, L"after", 1), 1);
  EXPECT_NE(sim_.WaitFor("\"length\": 16379"), "");
  EXPECT_NE(sim_.WaitFor("\"body\": \"after\""), "");
  EXPECT_EQ(sim_.WaitFor("\"length\": 16380", 100), "");
  link.Close();
}

}  // namespace
}  // namespace hostlink_test
