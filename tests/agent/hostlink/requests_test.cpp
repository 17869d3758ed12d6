// Link 1's requests and the host's answers: the login reply's fields and schedule, the timers each
// answer arms, the login and ATM-information bodies from the machine's NVRAM, the time-zone bias
// under several zones, the software versions, and a whole request sequence against the
// monitoring-host simulator, whose public key is checked with openssl and its HMAC with Python.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "hostlink_fixture.h"
#include "test_support.h"
#include "timer_window.h"
#include "win/clock.h"
#include "win/text.h"

namespace hostlink_test {
namespace {

using testsupport::ScopedEnv;
using testsupport::ScopedSetting;

// 2026-07-01 12:00:00 UTC: summer time where a zone has it.
constexpr int64_t kJuly2026Unix = 1782907200;
int64_t ToFileTime(int64_t unix) { return (unix * 10000000LL) + plat::kEpochDiff100ns; }

std::string Pad(const std::string& s, size_t width) {
  std::string f = s.substr(0, width);
  f.resize(width, ' ');
  return f;
}

// A host frame's header as the host writes it.
std::string HostHeader(const char* code, const char* tran, char result) {
  return std::string(code) + tran + Pad("127.0.0.1", 15) + Pad("HOSTSIM", 20) + "1" + result + "0" + "     " + "    ";
}

// A link of kind 1 whose receive buffer a test fills as the transport would.
class ReqLink : public PlacingLink {
 public:
  explicit ReqLink(bool thread = false) : PlacingLink(1, false) {
    if (thread) StartSocketThread();
  }
  ~ReqLink() override {
    StopSocketThread();
    m_ATMInfo.Close();
  }
  int Receive(const std::string& frame) {
    Place(frame);
    return AnalysisData();
  }
};

using Bytes = std::vector<unsigned char>;
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

class RequestsTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    timer_.reset(new testsupport::TimerWindow(ToFileTime(kJuly2026Unix), 5000));
    hwnd_ = timer_->hwnd();
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    CAgentLogger::Flush();
    timer_.reset();
    LinkFixture::TearDown();
  }
  // Dispatches the timers due after `ms`.
  void Advance(uint64_t ms) { timer_->Advance(ms); }
  // The timer ticks of the next `ms`, as (id, ms after now).
  std::vector<std::pair<UINT_PTR, uint64_t>> TicksWithin(uint64_t ms) {
    timer_->ticks.clear();
    const uint64_t start = timer_->clock().MonotonicMs();
    for (uint64_t t = 0; t < ms; t += 500) Advance(500);
    std::vector<std::pair<UINT_PTR, uint64_t>> got;
    for (const auto& t : timer_->ticks) got.push_back({t.first, t.second - start});
    return got;
  }
  // Bytes into an NVRAM system area file of the main-board stand-in.
  void Poke(int area, int offset, const Bytes& bytes) {
    char name[32];
    snprintf(name, sizeof name, "area%02d.bin", area);
    const std::string dir = root_ + "/.platform/nvram";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/" + name;
    if (!std::filesystem::exists(file)) std::ofstream(file, std::ios::binary).flush();
    if (std::filesystem::file_size(file) < 4096) std::filesystem::resize_file(file, 4096);
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void SetMode(unsigned word) { Poke(3, 38, Bytes{static_cast<unsigned char>(word), 0}); }

  ScopedSetting lib_{"LIBRARY_DIR", TEST_BIN_DIR};
  ScopedSetting mac_{"MAC_ADDRESS", "00-11-22-33-44-55"};
  ScopedSetting debug_{"DEBUG_OUTPUT", "none"};
  std::unique_ptr<testsupport::TimerWindow> timer_;
  HWND hwnd_ = nullptr;
};

// ---- the login reply ------------------------------------------------------------------------

std::string LoginBody(const std::string& headerId, const std::string& fields) {
  return std::string(179, 'x') + Pad(headerId, 20) + fields;
}

TEST_F(RequestsTest, LoginReplyFieldsAndSchedule) {
  const std::string a49 = [] {
    std::string s;
    for (int i = 0; i < 49; ++i) s += "a|";
    return s;
  }();
  std::string a60, abcd60, abcd20;
  for (int i = 0; i < 60; ++i) a60 += "a|", abcd60 += "abcd|";
  for (int i = 0; i < 20; ++i) abcd20 += "abcd|";
  struct Case {
    const char* name;
    std::string body;
    const char* termId;
    std::string schedule;  // what the schedule text holds afterwards
    int interval;          // 77: the schedule was not applied
    int on;
    const char* start;
    const char* end;
    const char* headerId;
  } cases[] = {
      {"daily window", LoginBody(" HDR-7 ", "T1|2|3|4|5|6|7|5|Y|3600|1|090000|180000|4|end"), "T1",
       "3600|1|090000|180000|", 3600, 1, "090000", "180000", "HDR-7"},
      {"switch 1", LoginBody("H", "T1|2|3|4|5|6|7|3|1|600|0|2|x"), "T1", "600|0|", 600, 0, "000000", "235959", "H"},
      {"switch N", LoginBody("H", "T1|2|3|4|5|6|7|5|N|3600|1|090000|180000|4|end"), "T1", "3600|1|090000|180000|", 77,
       0, "", "", "H"},
      {"ends after schedule", LoginBody("H", "T1|2|3|4|5|6|7|5|Y|3600|1|090000|180000|"), "T1",
       "3600|1|090000|180000|", 77, 0, "", "", "H"},
      {"one field after", LoginBody("H", "T1|2|3|4|5|6|7|5|Y|600|0|||9"), "T1", "600|0|||", 77, 0, "", "", "H"},
      {"99 fields", LoginBody("H", "T1|2|3|4|5|6|7|99|Y|" + a60), "T1", a49, 10, 0, "a", "a", "H"},
      {"100 characters", LoginBody("H", "T1|2|3|4|5|6|7|50|N|" + abcd60), "T1", abcd20, 77, 0, "", "", "H"},
      {"negative count", LoginBody("H", "T1|2|3|4|5|6|7|-3|Y|c|e"), "T1", "", 3600, 0, "000000", "235959", "H"},
      {"long terminal id", LoginBody("H", "ABCDEFGHIJKLMNOPQRSTUVWXYZ|2"), "ABCDEFGHIJKLMNOPQRST", "old", 77, 0, "", "",
       "H"},
      {"trimmed terminal id", LoginBody("H", " T2\t|2|3"), "T2", "old", 77, 0, "", "", "H"},
      {"no fields", LoginBody("  ID  ", ""), "keep", "old", 77, 0, "", "", "ID"},
      {"shorter than the header id", std::string(185, 'x') + "ABC", "keep", "old", 77, 0, "", "", "xxxxxxABC"},
      {"no body", "", "keep", "old", 77, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReqLink link;
    link.SetNotifyWindow(hwnd_, 0);
    strcpy(link.m_szEJPullSchedule, "old");
    m_szTERMID.Set("keep");
    g_szHeaderID.Set("previous");
    g_nEJPullInterval = 77;
    g_nEJPullScheduleOn = 0;
    g_szEJPullStart.Clear();
    g_szEJPullEnd.Clear();
    EXPECT_EQ(link.Receive(HostHeader("0400", "1021", '1') + c.body), 1);
    EXPECT_EQ(link.m_bLoggedIn.load(), 1);
    EXPECT_EQ(link.m_bLoginDone.load(), 1);
    EXPECT_EQ(m_szTERMID.Get(), c.termId);
    EXPECT_EQ(std::string(link.m_szEJPullSchedule), c.schedule);
    EXPECT_EQ(g_nEJPullInterval.load(), c.interval);
    EXPECT_EQ(g_nEJPullScheduleOn.load(), c.on);
    EXPECT_EQ(g_szEJPullStart.Get(), c.start);
    EXPECT_EQ(g_szEJPullEnd.Get(), c.end);
    EXPECT_EQ(g_szHeaderID.Get(), c.headerId);
  }
}

// Each answer re-arms the timer of the next step (and only that one); a refused login closes.
TEST_F(RequestsTest, AnswersArmTheNextStep) {
  struct Case {
    const char* tran;
    char result;
    int rc;
    std::vector<std::pair<UINT_PTR, uint64_t>> ticks;
    BYTE loggedIn, swAcked;
  } cases[] = {
      {"1021", '1', 1, {{IDT_JOURNALPROC, 1000}}, 1, 0},
      {"1021", '0', 1, {{IDT_JOURNALPROC, 10000}}, 0, 0},
      {"1021", ' ', 1, {{IDT_JOURNALPROC, 10000}}, 0, 0},
      {"3031", '1', 1, {{IDT_JOURNALPROC, 1000}}, 0, 0},
      {"3021", '1', 1, {{IDT_JOURNALPROC, 2000}}, 0, 1},
      {"2031", '1', 1, {{IDT_SVCMODEPROC, 60000}}, 0, 0},
      {"2030", '1', 1, {{IDT_JOURNALPROC, 5000}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tran) + " result " + c.result);
    ReqLink link;
    link.SetNotifyWindow(hwnd_, 0);
    link.m_bWaitReply = 1;
    EXPECT_EQ(link.Receive(HostHeader("0400", c.tran, c.result) + LoginBody("H", "T|2|3|4|5|6|7|0|N|1|2")), c.rc);
    EXPECT_EQ(link.m_bWaitReply.load(), 0);
    EXPECT_EQ(link.m_bLoggedIn.load(), c.loggedIn);
    EXPECT_EQ(link.m_bSWVersionAcked.load(), c.swAcked);
    EXPECT_EQ(TicksWithin(70000), c.ticks);
  }
  // A reply that ends inside its header is read within the frame: an unknown answer.
  ReqLink link;
  link.SetNotifyWindow(hwnd_, 0);
  link.Place("0400102");
  EXPECT_EQ(link.OnRequestReply(), 1);
  std::vector<std::pair<UINT_PTR, uint64_t>> once = {{IDT_JOURNALPROC, 5000}};
  EXPECT_EQ(TicksWithin(10000), once);
}

// ---- bodies ---------------------------------------------------------------------------------

TEST_F(RequestsTest, LoginBodyFromTheMachine) {
  Poke(3, 316, Text(" ATM-0042\t"));
  Poke(3, 40, Text("SN-998877"));
  Poke(8, 128, Text("KV-4810 MACHINE TEXT LONGER THAN TWENTY"));
  g_szAgentVersion.Set("01020304");
  ReqLink link;
  link.m_ATMInfo.Open();
  const std::string fixed = plat::WideToAnsi(link.MakeBodyLogInInfo());
  EXPECT_EQ(g_szMachineID.Get(), "ATM-0042");
  const std::string expect = "01020304" + Pad("00-11-22-33-44-55", 20) + Pad("Corvane", 10) +
                             Pad("KV-4810 MACHINE TEXT LONGER", 20) + "00001" + Pad("SN-998877", 20) + "     " +
                             Pad("ATM-0042", 20) + Pad("ATM-0042", 20) + "0";
  EXPECT_EQ(fixed, expect);
  EXPECT_EQ(fixed.size(), 129u);
  link.m_bLoginDone = 1;
  EXPECT_EQ(plat::WideToAnsi(link.MakeBodyLogInInfo()).back(), '1');
  EXPECT_EQ(CAgentProc::KeyPassPhrase(), "ATM-004200-11-22-33-44-55");
  g_szMachineID.Set("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(CAgentProc::KeyPassPhrase(), "ABCDEFGHIJKLMNOPQRST00-11-22-33-44-5");  // 36 at most
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find('|', start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

TEST_F(RequestsTest, TimeZoneBias) {
  struct Bias {
    long minutes;
    const wchar_t* text;
  } biases[] = {{-540, L"-0900"}, {330, L"+0530"}, {0, L"+0000"}, {-330, L"-0530"}, {60, L"+0100"}, {-570, L"-0930"}};
  for (const auto& b : biases) EXPECT_EQ(CAgentProc::FormatTimeZoneBias(b.minutes), b.text) << b.minutes;

  // The ATM information carries the zone's standard bias (never the summer one) and the local time.
  struct Zone {
    const char* tz;
    const char* bias;
    const char* local;
  } zones[] = {
      {"UTC", "+0000", "20260701120000"},
      {"Asia/Seoul", "-0900", "20260701210000"},
      {"Asia/Kolkata", "-0530", "20260701173000"},
      {"America/New_York", "+0500", "20260701080000"},
      {"America/St_Johns", "+0330", "20260701093000"},
      {"Australia/Adelaide", "-0930", "20260701213000"},
  };
  ReqLink link;
  for (const auto& z : zones) {
    ScopedEnv tz("TZ", z.tz);
    const std::vector<std::string> f = Split(plat::WideToAnsi(link.MakeBodyATMInfo()));
    ASSERT_EQ(f.size(), 31u) << z.tz;
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(f[27], z.local) << z.tz;
    EXPECT_EQ(f[28], z.bias) << z.tz;
    for (int i = 14; i <= 23; ++i) EXPECT_EQ(f[size_t(i)], "0") << i;
    for (int i : {2, 3, 24, 25, 26}) EXPECT_EQ(f[size_t(i)], "") << i;
    EXPECT_EQ(f[29], "1");
    EXPECT_EQ(f[30], "1");
  }
}

TEST_F(RequestsTest, SoftwareVersionBody) {
  struct Place {
    int area, offset;
    const char* version;
  };
  const Place ap = {2, 3839, "A01.02"};
  const Place all[] = {ap,
                       {2, 3903, "SECOND"},  // module 1: never reported
                       {5, 754, "SIDC"},    {5, 898, "EIDC"}, {5, 738, "SPTR"}, {5, 882, "EPTR"},
                       {5, 770, "SCDM"},    {5, 914, "ECDM"}, {5, 722, "SEPP"}, {5, 866, "EEPP"},
                       {5, 786, "SSIU"},    {5, 930, "ESIU"}};
  struct Case {
    std::vector<Place> places;
    const char* body;
  } cases[] = {
      {{}, "0"},
      {{ap}, "1|AP|A01.02"},
      {{{5, 882, "EPTR"}, {5, 786, "SSIU"}}, "2|EP_PTR|EPTR|SP_SIU|SSIU"},
      {std::vector<Place>(std::begin(all), std::end(all)),
       "11|AP|A01.02|SP_IDC|SIDC|EP_IDC|EIDC|SP_PTR|SPTR|EP_PTR|EPTR|SP_CDM|SCDM|EP_CDM|ECDM|SP_EPP|SEPP|EP_EPP|EEPP"
       "|SP_SIU|SSIU|EP_SIU|ESIU"},
  };
  for (const auto& c : cases) {
    for (const Place& p : all) Poke(p.area, p.offset, Bytes(16, 0));
    for (const Place& p : c.places) Poke(p.area, p.offset, Text(p.version));
    ReqLink link;
    link.m_ATMInfo.Open();
    EXPECT_EQ(plat::WideToAnsi(link.MakeBodySWVersion()), c.body);
  }
}

// ---- a whole sequence against the host simulator --------------------------------------------

// Checks the public-key body with the openssl command line (the key) and Python's hmac (the
// signature keyed with the machine id and the time's last digit).
int CheckPublicKeyBody(const std::string& dir, const std::string& body, const std::string& machineId) {
  std::ofstream(dir + "/pk_body.txt") << body;
  std::ofstream(dir + "/check.py") << R"PY(
import base64, hashlib, hmac, subprocess, sys
body = open(sys.argv[1]).read()
mid = sys.argv[2]
t, key, sig = body[:14], body[14:-44], body[-44:]
assert t.isdigit(), t
der = base64.b64decode(key, validate=True)
out = subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-noout", "-text"],
                     input=der, capture_output=True)
assert out.returncode == 0, out.stderr
assert b"Public-Key: (2048 bit)" in out.stdout, out.stdout
want = base64.b64encode(hmac.new((mid + t[-1]).encode(), (t + key).encode(), hashlib.sha256).digest()).decode()
assert want == sig, (want, sig)
)PY";
  const std::string cmd = "python3 '" + dir + "/check.py' '" + dir + "/pk_body.txt' '" + machineId + "'";
  return std::system(cmd.c_str());
}

TEST_F(RequestsTest, RequestSequenceSeenByTheHost) {
  Poke(3, 316, Text("ATM-0042"));
  Poke(2, 3839, Text("A01.02"));
  Poke(3, 1052, Bytes(16, 0));
  SetMode(4);  // in service
  const std::string reply = LoginBody("HDR-ID-9", "TERM-77|2|3|4|5|6|7|0|N|0|x");
  const std::string dir = MakeTempDir("requests-sim");
  HostSim sim;
  ASSERT_GT(sim.Start(dir, "host_san",
                      R"({"connections": [[{"recv": 1}, {"send": {"code": "0400", "tran": "1021", "result": "1", "body": ")" +
                          reply + R"("}}, {"recv": 1}, {"reply": {}}, {"recv": 1}, {"reply": {}}, {"recv": 1},
                          {"reply": {}}, {"recv": 1}, {"reply": {}}, {"recv": 1}]]})"),
            0);
  ReqLink link(true);
  link.m_ATMInfo.Open();
  ASSERT_EQ(link.ConnectToServer(hwnd_, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  auto answered = [&] {
    for (int i = 0; i < 500 && link.m_bWaitReply.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return link.m_bWaitReply.load() == 0;
  };
  link.SendLogInData();
  ASSERT_TRUE(answered());
  // The reply wait ends as the reply arrives, before its handler has run: wait for the handler.
  // The header id is the handler's last step.
  EXPECT_TRUE(testsupport::PollUntil([&] { return g_szHeaderID.Get() == "HDR-ID-9"; }, 5000));
  EXPECT_EQ(link.m_bLoggedIn.load(), 1);
  EXPECT_EQ(g_szHeaderID.Get(), "HDR-ID-9");
  EXPECT_EQ(m_szTERMID.Get(), "TERM-77");
  EXPECT_EQ(link.SendPublicKey(), 1);
  ASSERT_TRUE(answered());
  link.SendSWVersion();
  ASSERT_TRUE(answered());
  EXPECT_TRUE(testsupport::PollUntil([&] { return link.m_bSWVersionAcked.load() == 1; }, 5000));
  EXPECT_EQ(link.SendSVCModeMain(), 1);
  ASSERT_TRUE(answered());
  EXPECT_EQ(link.SendSVCModeMain(), 0);  // unchanged: nothing sent
  SetMode(2);
  EXPECT_EQ(link.SendSVCModeMain(), 1);
  ASSERT_NE(sim.WaitFor("\"body\": \"SUP|"), "");

  std::vector<std::string> frames;
  for (const auto& l : sim.Log())
    if (l.find("\"tran\"") != std::string::npos) frames.push_back(l);
  ASSERT_EQ(frames.size(), 5u);
  const char* trans[] = {"1020", "3030", "3020", "2030", "2030"};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(JsonField(frames[i], "code"), "0400") << i;
    EXPECT_EQ(JsonField(frames[i], "tran"), trans[i]) << i;
    EXPECT_EQ(JsonField(frames[i], "scramble"), "1") << i;
    EXPECT_EQ(JsonField(frames[i], "result"), " ") << i;
    // The login carries the previous header id (none yet); later requests the new one.
    EXPECT_EQ(JsonField(frames[i], "id"), i == 0 ? Pad("", 20) : Pad("HDR-ID-9", 20)) << i;
  }
  const std::string login = JsonField(frames[0], "body");
  EXPECT_EQ(login.substr(88, 20), Pad("ATM-0042", 20));
  EXPECT_EQ(login[128], '0');
  EXPECT_EQ(Split(login.substr(129)).size(), 31u);
  EXPECT_EQ(CheckPublicKeyBody(dir, JsonField(frames[1], "body"), "ATM-0042"), 0);
  EXPECT_EQ(JsonField(frames[2], "body"), "1|AP|A01.02");
  EXPECT_EQ(JsonField(frames[3], "body"), "INS|NODATA|NODATA|1000|NULL|NODATA|NODATA|OK|NODATA|0|0|");
  EXPECT_EQ(JsonField(frames[4], "body").substr(0, 4), "SUP|");

  // After a close the same mode is reported again.
  link.Close();
  EXPECT_EQ(g_szLastSvcMode.Get(), "NODATA");
  sim.Stop();
  RemoveTree(dir);
}

// A key pair that cannot be made (no pass phrase to protect it) sends nothing.
TEST_F(RequestsTest, PublicKeyNotSentWithoutPassPhrase) {
  ScopedSetting noMac("MAC_ADDRESS", "none");
  g_szMachineID.Clear();
  ReqLink link;
  EXPECT_EQ(link.SendPublicKey(), 0);
  EXPECT_EQ(link.m_bWaitReply.load(), 0);
}

}  // namespace
}  // namespace hostlink_test
