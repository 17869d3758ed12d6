// Host jobs over a real TLS link to the monitoring-host simulator: the job x mode table, the job
// reply's echo of the request, the remote-command file and mailbox, the password command
// encrypted by the openssl command line, the notice check and its refusal, the ready messages and
// the journal pull's first reply (checked by decrypting and unpacking what it made).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "Crypto.h"
#include "hostlink_fixture.h"

namespace hostlink_test {
namespace {

// The control block of a request: segment 'S', option "00", block size 0, data length 0.
const char kControl[] = "S" "00" "0000" " " "00" "0000" "00000";
static_assert(sizeof kControl == 20, "19 bytes and a terminator");

std::string JobBody(const std::string& id, const std::string& data, std::string control = kControl) {
  char l[4];
  snprintf(l, sizeof l, "%03d", int(id.size()));
  return l + id + control + data;
}


// One frame as the simulator logged it.
struct Seen {
  std::map<std::string, std::string> f;
  const std::string& operator[](const char* k) { return f[k]; }
};


class JobLink : public CAgentProc {
 public:
  explicit JobLink(int kind) : CAgentProc(kind, false) { m_ATMInfo.Open(); }
  ~JobLink() override {
    CAgentProc::Close();
    m_ATMInfo.Close();
  }
  void DisarmWatchdog() { m_bCloseWatchdog = 0; }
};

class JobsTest : public LinkFixture {
 protected:
  void SetUp() override {
    // The main-board library stand-in lies beside the test programs.
    setenv("PLATFORM_LIBRARY_DIR", TEST_BIN_DIR, 1);
    setenv("PLATFORM_DEBUG_OUTPUT", "none", 1);
    setenv("OSPREL_JNL_EXPORT_PAUSE_MS", "0", 1);
    LinkFixture::SetUp();
    dir_ = MakeTempDir("jobs-sim");
    ASSERT_FALSE(dir_.empty());
    BuildRoot("");
  }
  void TearDown() override {
    links_.clear();
    sim_.Stop();
    RemoveTree(dir_);
    LinkFixture::TearDown();
    unsetenv("PLATFORM_LIBRARY_DIR");
    unsetenv("PLATFORM_DEBUG_OUTPUT");
    unsetenv("OSPREL_JNL_EXPORT_PAUSE_MS");
  }
  void BuildRoot(const std::string& args) {
    const std::string cmd = "python3 " TEST_SOURCE_DIR "/tools/devroot/build_devroot.py '" + root_ + "' " + args +
                            " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Nvram(int area) const {
    char name[32];
    snprintf(name, sizeof name, "/.platform/nvram/area%02d.bin", area);
    return root_ + name;
  }
  void Poke(int area, off_t offset, const void* data, size_t n) {
    const int fd = open(Nvram(area).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, n, offset), ssize_t(n));
    close(fd);
  }
  void SetMode(const std::string& mode) {
    const uint16_t word = mode == "OUT" ? 1 : mode == "SUP" ? 2 : (mode == "INS" || mode == "INT") ? 4 : 0;
    Poke(3, 38, &word, 2);
    const char txn[2] = {mode == "INT" ? '1' : '0', 0};
    Poke(3, 1052, txn, 2);
  }
  void SetMailbox(uint16_t v) { Poke(2, 2905, &v, 2); }
  uint16_t Mailbox() {
    uint16_t v = 0xFFFF;
    const int fd = open(Nvram(2).c_str(), O_RDONLY);
    if (fd >= 0) {
      if (pread(fd, &v, 2, 2905) != 2) v = 0xFFFF;
      close(fd);
    }
    return v;
  }
  void StartSim(const std::string& actions) {
    ASSERT_GT(sim_.Start(dir_, "host_san", "{\"connections\": [[" + actions + "]]}"), 0);
  }
  // A link of `kind` connected to the simulator.
  JobLink& Connect(int kind) {
    links_.emplace_back(new JobLink(kind));
    JobLink& link = *links_.back();
    EXPECT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
    return link;
  }
  // Reads and dispatches one frame.
  int Pump(JobLink& link) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int rc = 2;
    while ((rc = link.OnReceive()) == 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return rc;
  }
  // The frames the simulator received, once there are `n` of them.
  std::vector<Seen> Received(size_t n) {
    std::vector<Seen> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      frames.clear();
      for (const auto& line : sim_.Log()) {
        if (line.find("\"code\"") == std::string::npos) continue;
        Seen s;
        for (const char* k : {"code", "tran", "id", "fixed", "result", "scramble", "version", "body", "length"})
          s.f[k] = JsonField(line, k);
        frames.push_back(s);
      }
      if (frames.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return frames;
  }
  static std::string SendJob(const std::string& tran, const std::string& body, bool reply = true) {
    return "{\"send\": {\"code\": \"0600\", \"tran\": \"" + tran + "\", \"body\": " + JsonString(body) + "}}" +
           (reply ? ", {\"recv\": 1}, " : ", ");
  }
  std::string ReadHostFile(const std::string& rel) {
    std::ifstream in(root_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) {
    struct stat st;
    return stat((root_ + rel).c_str(), &st) == 0;
  }

  HostSim sim_;
  std::string dir_;
  std::vector<std::unique_ptr<JobLink>> links_;
};

// Which jobs run in which mode of the banking application. The file jobs are in their block step:
// an upload asked for a file that is not there answers 'K', a download start without a name '0'.
// The setup jobs run only in the modes where the banking application is out of service.
TEST_F(JobsTest, JobByModeTable) {
  const char* modes[] = {"INS", "INT", "SUP", "OUT", "PWUP"};
  struct Case {
    const char* job;
    const char* results;  // per mode, in the order above
  } cases[] = {
      {"1030", "1e111"}, {"1110", "11111"}, {"8010", "KeKKK"}, {"8020", "KeKKK"}, {"8030", "KeKKK"},
      {"8210", "KecKd"}, {"9010", "00000"}, {"9210", "0ec0d"},
      {"4321", "88888"}, {"0000", "88888"},
  };
  std::string script;
  for (const auto& c : cases)
    for (size_t m = 0; m < 5; ++m) script += SendJob(c.job, JobBody("ID" + std::string(c.job), ""));
  script += "{\"sleep\": 0}";
  StartSim(script);
  JobLink& link = Connect(2);
  for (const auto& c : cases) {
    for (size_t m = 0; m < 5; ++m) {
      SetMode(modes[m]);
      ASSERT_EQ(link.m_ATMInfo.Get_OperationMode(0), plat::AnsiToWide(modes[m]));
      link.m_nFilePhase = 2;  // the journal pull is past its first step: the block transfer
      ASSERT_EQ(Pump(link), 1) << c.job << " " << modes[m];
    }
  }
  auto frames = Received(sizeof cases / sizeof cases[0] * 5);
  ASSERT_EQ(frames.size(), sizeof cases / sizeof cases[0] * 5);
  size_t i = 0;
  for (const auto& c : cases) {
    for (size_t m = 0; m < 5; ++m, ++i) {
      Seen& f = frames[i];
      EXPECT_EQ(f["code"], "0600");
      EXPECT_EQ(f["tran"], std::string(c.job).substr(0, 3) + "1") << c.job;
      EXPECT_EQ(f["result"], std::string(1, c.results[m])) << c.job << " in " << modes[m];
      // Only the information jobs carry data.
      if (c.results[m] != '1') {
        EXPECT_EQ(f["length"], std::to_string(55 + 3 + 6 + 19)) << c.job;
      }
      EXPECT_EQ(f["body"].substr(0, 9), "006ID" + std::string(c.job)) << c.job;
      if (std::string(c.job) == "1030" && c.results[m] == '1') {
        // Fields 1 to 23 of the machine information, each behind '|', and a closing '|'.
        const std::string data = f["body"].substr(9 + 19);
        EXPECT_EQ(std::count(data.begin(), data.end(), '|'), 24) << data;
        EXPECT_EQ(data.front(), '|');
        EXPECT_EQ(data.back(), '|');
        EXPECT_EQ(f["body"].substr(9 + 14, 5), [&] {
          char d[8];
          snprintf(d, sizeof d, "%05d", int(data.size()));
          return std::string(d);
        }());
      }
    }
  }
  EXPECT_TRUE(link.IsCloseWatchdogArmed());
}

// The reply echoes the request's prefix, header and id block; the control block gets the data
// length and the data follows. Without data the request's length field stays.
TEST_F(JobsTest, ReplyEchoesTheRequest) {
  BuildRoot("--atm-info err_date=01312024 --atm-info err_time=235959 --atm-error E1001:3 --atm-error E2002:1");
  const std::string control = "S42WXYZ!AB123412345";
  StartSim(SendJob("1110", JobBody("HOST-JOB-0001", "", control)) +
           SendJob("2320", JobBody("X", "tail", control)) + "{\"sleep\": 0}");
  JobLink& link = Connect(2);
  // The totals carry the local time they were taken (after the summary's date and time): the
  // reply's is checked to lie within the job and compared as it came.
  auto localStamp = [] {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char s[16];
    snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return std::string(s);
  };
  const std::string before = localStamp();
  ASSERT_EQ(Pump(link), 1);
  const std::string after = localStamp();
  ASSERT_EQ(Pump(link), 1);
  auto frames = Received(2);
  ASSERT_EQ(frames.size(), 2u);

  char totals[1025] = {0};
  const int n = link.m_ATMInfo.Get_ErrorTotal(totals, sizeof totals);
  ASSERT_GT(n, 0);
  char digits[8];
  snprintf(digits, sizeof digits, "%05d", n);
  const std::string prefix = "013HOST-JOB-0001" + control.substr(0, 14) + digits;
  const std::string taken = frames[0]["body"].substr(prefix.size() + 14, 14);
  EXPECT_LE(before, taken);
  EXPECT_LE(taken, after);
  std::string expected = totals;
  expected.replace(14, 14, taken);
  EXPECT_EQ(expected.substr(0, 14), "20240131235959");
  EXPECT_EQ(frames[0]["tran"], "1111");
  EXPECT_EQ(frames[0]["result"], "1");
  EXPECT_EQ(frames[0]["id"], "HOSTSIM             ");
  EXPECT_EQ(frames[0]["scramble"], "0");  // the host's own byte stays
  EXPECT_EQ(frames[0]["body"], prefix + expected);
  EXPECT_EQ(frames[0]["length"], std::to_string(13 + 77 + n));

  EXPECT_EQ(frames[1]["tran"], "2321");
  EXPECT_EQ(frames[1]["result"], "1");
  EXPECT_EQ(frames[1]["body"], "001X" + control);
  EXPECT_EQ(frames[1]["length"], std::to_string(1 + 77));
  EXPECT_EQ(Mailbox(), 7);
}

// Frames whose blocks do not fit are dropped without a reply; a header-only journal pull is
// let go the same way.
TEST_F(JobsTest, ShortFramesAreNotAnswered) {
  StartSim(SendJob("2310", "01", false) + SendJob("2310", JobBody("ABCDEF", "").substr(0, 20), false) +
           SendJob("8030", "", false) + SendJob("1110", JobBody("OK", "")) + "{\"sleep\": 0}");
  JobLink& link = Connect(3);
  link.m_nFilePhase = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Pump(link), 1);
    EXPECT_TRUE(link.IsCloseWatchdogArmed()) << i;
    link.DisarmWatchdog();
  }
  ASSERT_EQ(Pump(link), 1);
  auto frames = Received(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["tran"], "1111");
  EXPECT_FALSE(Exists("/RMSCMD_DATA.QRV"));
  EXPECT_EQ(Mailbox(), 0);
}

// Codes without a job: "9999" and unknown codes are taken as handled and answered by nothing;
// a negative transaction code is dropped, and the link stays open either way.
TEST_F(JobsTest, OtherCodesAreNotAnswered) {
  StartSim("{\"send\": {\"code\": \"9999\", \"tran\": \"0000\"}}, "
           "{\"send\": {\"code\": \"1234\", \"tran\": \"5678\", \"body\": \"x\"}}, "
           "{\"send\": {\"code\": \"0600\", \"tran\": \"-001\", \"body\": \"001XS000000 00000000000\"}}, " +
           SendJob("ABCD", JobBody("Z", "")) + "{\"sleep\": 0}");
  JobLink& link = Connect(1);
  link.m_bWaitReply = 1;
  EXPECT_EQ(Pump(link), 1);
  EXPECT_EQ(link.m_bWaitReply.load(), 0) << "any frame ends the reply wait";
  EXPECT_EQ(Pump(link), 1);
  EXPECT_EQ(Pump(link), 0);
  EXPECT_TRUE(link.IsConnected());
  // A transaction field that is no number reads as 0: an undefined job, answered '8'.
  EXPECT_EQ(Pump(link), 1);
  auto frames = Received(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["tran"], "ABC1");
  EXPECT_EQ(frames[0]["result"], "8");
}

// The command file, the mailbox codes, and what each failure answers.
TEST_F(JobsTest, CommandFileAndMailbox) {
  struct Case {
    const char* job;
    std::string data;
    bool removeFileFirst;
    uint16_t mailboxBefore;
    char result;
    uint16_t mailboxAfter;
    const char* file;  // expected content; nullptr: no file
  } cases[] = {
      {"2310", "0100|0050|0000", true, 0, '1', 6, "[RmsCmdData]\r\nCmd=AddCash\r\nData=0100|0050|0000\r\n"},
      // The banking application has not taken the last file: nothing is stored.
      {"2350", "20240131235959", false, 0, '9', 0, "[RmsCmdData]\r\nCmd=AddCash\r\nData=0100|0050|0000\r\n"},
      {"2350", "20240131235959", true, 0, '1', 10, "[RmsCmdData]\r\nCmd=ChangeDateTime\r\nData=20240131235959\r\n"},
      {"9030", "B01.02.03", true, 0, '1', 11, "[RmsCmdData]\r\nCmd=SWUpdateRepo\r\nData=B01.02.03\r\n"},
      {"9030", "", true, 0, '1', 11, "[RmsCmdData]\r\nCmd=SWUpdateRepo\r\nData=\r\n"},
      {"9030", std::string(255, 'v'), true, 0, '1', 11, nullptr},
      // Data that would add lines to the file, or not fit, is refused.
      {"2310", "1\r\nCmd=ChangePassword", true, 0, 'D', 0, nullptr},
      {"2310", std::string("12\t3"), true, 0, 'D', 0, nullptr},
      {"2350", std::string(256, 'v'), true, 0, 'D', 0, nullptr},
      {"2140", "", true, 0, '1', 2, nullptr},
      {"2320", "", true, 0, '1', 7, nullptr},
      {"2330", "", true, 0, '1', 8, nullptr},
      {"2340", "", true, 5, '1', 9, nullptr},
  };
  std::string script;
  for (const auto& c : cases) script += SendJob(c.job, JobBody("J", c.data));
  StartSim(script + "{\"sleep\": 0}");
  JobLink& link = Connect(2);
  const std::string file = "/RMSCMD_DATA.QRV";
  size_t i = 0;
  for (const auto& c : cases) {
    if (c.removeFileFirst) unlink((root_ + file).c_str());
    SetMailbox(c.mailboxBefore);
    ASSERT_EQ(Pump(link), 1) << c.job;
    auto frames = Received(++i);
    ASSERT_EQ(frames.size(), i);
    EXPECT_EQ(frames[i - 1]["result"], std::string(1, c.result)) << c.job << " " << c.data;
    EXPECT_EQ(Mailbox(), c.mailboxAfter) << c.job << " " << c.data;
    if (c.file) {
      EXPECT_EQ(ReadHostFile(file), c.file) << c.job;
      struct stat st;
      ASSERT_EQ(stat((root_ + file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the agent's user reads a command";
    } else if (c.result == 'D') {
      EXPECT_FALSE(Exists(file)) << c.job;
    }
  }
}

// Without the mailbox (its NVRAM area cannot be mapped) no command is promised: the reboot
// answers '0' and a command file already written is taken back.
TEST_F(JobsTest, MailboxThatCannotBeWritten) {
  unlink(Nvram(2).c_str());
  mkdir(Nvram(2).c_str(), 0755);
  StartSim(SendJob("2140", JobBody("J", "")) + SendJob("2310", JobBody("J", "0100")) +
           SendJob("2330", JobBody("J", "")) + "{\"sleep\": 0}");
  JobLink& link = Connect(2);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Pump(link), 1);
  auto frames = Received(3);
  ASSERT_EQ(frames.size(), 3u);
  for (auto& f : frames) EXPECT_EQ(f["result"], "0") << f["tran"];
  EXPECT_FALSE(Exists("/RMSCMD_DATA.QRV"));
}

// The password command: encrypted by the openssl command line with the public key the agent
// made (OAEP, SHA-256), decrypted into the command file; its integrity rule is three '|'.
TEST_F(JobsTest, PasswordCommandFromOpenssl) {
  g_szMachineID.Set("ATM0001");
  char* pub = nullptr;
  ASSERT_EQ(generate_and_save_keys(CAgentProc::KeyPassPhrase().c_str(), &pub), 1);
  const std::string work = dir_ + "/";
  {
    std::ofstream(work + "pub.b64") << pub << "\n";
  }
  free(pub);
  const std::string toPem = "cd '" + work +
                            "' && base64 -d pub.b64 > pub.der && openssl rsa -RSAPublicKey_in -inform DER -in pub.der "
                            "-pubout -out pub.pem 2>/dev/null";
  ASSERT_EQ(std::system(toPem.c_str()), 0);
  auto encrypt = [&](const std::string& plain) {
    std::ofstream(work + "plain.txt", std::ios::binary) << plain;
    const std::string cmd = "cd '" + work +
                            "' && openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep "
                            "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in plain.txt -out c.bin && "
                            "base64 -w0 c.bin > c.b64";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(work + "c.b64");
    std::string b64;
    std::getline(in, b64);
    return b64;
  };
  struct Case {
    std::string data;
    char result;
  } cases[] = {
      {encrypt("user01|oldPw|n3wPw|20240131"), '1'},
      {encrypt("user01|oldPw|n3wPw"), 'D'},
      {encrypt("user01|old|Pw|n3wPw|x"), 'D'},
      {encrypt("user01|old\r\nPw|n3wPw|x"), 'D'},
      {"not base64!", 'D'},
      {encrypt("user01|oldPw|n3wPw|x").substr(4) + "AAAA", 'D'},
  };
  std::string script;
  for (const auto& c : cases) script += SendJob("2360", JobBody("PW", c.data));
  StartSim(script + "{\"sleep\": 0}");
  JobLink& link = Connect(2);
  size_t i = 0;
  for (const auto& c : cases) {
    unlink((root_ + "/RMSCMD_DATA.QRV").c_str());
    SetMailbox(0);
    ASSERT_EQ(Pump(link), 1);
    auto frames = Received(++i);
    ASSERT_EQ(frames.size(), i);
    EXPECT_EQ(frames[i - 1]["tran"], "2361");
    EXPECT_EQ(frames[i - 1]["result"], std::string(1, c.result)) << i;
    if (c.result == '1') {
      EXPECT_EQ(ReadHostFile("/RMSCMD_DATA.QRV"), "[RmsCmdData]\r\nCmd=ChangePassword\r\nData=user01|oldPw|n3wPw|20240131\r\n");
      EXPECT_EQ(Mailbox(), 12);
    } else {
      EXPECT_FALSE(Exists("/RMSCMD_DATA.QRV")) << i;
      EXPECT_EQ(Mailbox(), 0);
    }
  }
  free_encrypted_priv_key();
  CAgentLogger::Flush();
  const std::string log = ReadHostFile("/Osprel.LOG");
  EXPECT_EQ(log.find("n3wPw"), std::string::npos) << "the password never reaches the log";
}

// The notice on link 1: accepted, it is kept for the ready message and arms link 2; refused, the
// host gets the notice back with "|9" and link 2 stays shut.
TEST_F(JobsTest, NoticeCheck) {
  struct Case {
    std::string notice;
    bool loggedIn;
    bool pending;
    uint16_t mailbox;
    bool accepted;
    std::string refusal;
  } cases[] = {
      {"06002310 AMOUNT=100|EUR|X", true, false, 0, true, ""},
      {"06002310 AMOUNT=100|EUR|X", true, false, 6, false, "06002310 AMOUNT=100|EUR|X|9"},
      {"06008010 \\ATM2\\LOG\\*.*|", true, false, 6, true, ""},  // needs no mailbox
      {"06008010 \\ATM2\\LOG\\*.*|", true, true, 0, false, "06008010 \\ATM2\\LOG\\*.*|9"},
      {"06008010 \\ATM2\\LOG\\*.*|", false, false, 0, false, "06008010 \\ATM2\\LOG\\*.*|9"},
      {"0600214", true, false, 3, true, ""},  // too short to name a job
      {"0600214012345678901234567890123456789", true, false, 0, true, ""},
      {std::string(200, 'z'), false, false, 0, false, std::string(125, 'z') + "|9"},
  };
  std::string script;
  for (const auto& c : cases) {
    script += "{\"send\": {\"code\": \"0500\", \"tran\": \"4011\", \"body\": " + JsonString(c.notice) + "}}, ";
    if (!c.accepted) script += "{\"recv\": 1}, ";
  }
  // A notice whose result field is not '1' is only a notice.
  script += "{\"send\": {\"code\": \"0500\", \"tran\": \"4011\", \"result\": \"0\", \"body\": \"06002310 X\"}}, ";
  script += "{\"send\": {\"code\": \"0500\", \"tran\": \"4019\", \"body\": \"06002310 X\"}}, {\"sleep\": 0}";
  StartSim(script);
  JobLink& link = Connect(1);
  size_t refused = 0;
  for (const auto& c : cases) {
    link.m_bLoggedIn = c.loggedIn ? 1 : 0;
    g_bRmtCmdPending = c.pending ? 1 : 0;
    g_bRmtCmdNeedConnect = 0;
    m_JrnlBodyData.Clear();
    SetMailbox(c.mailbox);
    ASSERT_EQ(Pump(link), 1) << c.notice;
    EXPECT_EQ(g_bRmtCmdNeedConnect.load(), c.accepted ? 1 : 0) << c.notice;
    if (c.accepted) {
      EXPECT_EQ(m_JrnlBodyData.Get(), c.notice.substr(0, 30));
      EXPECT_EQ(g_bRmtCmdPending.load(), 1);
    } else {
      EXPECT_EQ(m_JrnlBodyData.Get(), "");
      auto frames = Received(++refused);
      ASSERT_EQ(frames.size(), refused);
      Seen& f = frames.back();
      EXPECT_EQ(f["code"] + f["tran"] + f["result"] + f["scramble"] + f["fixed"], "0500401290" "1");
      EXPECT_EQ(f["body"], c.refusal);
    }
  }
  for (int i = 0; i < 2; ++i) {
    g_bRmtCmdNeedConnect = 0;
    link.m_bLoggedIn = 1;
    g_bRmtCmdPending = 0;
    SetMailbox(0);
    ASSERT_EQ(Pump(link), 1);
    EXPECT_EQ(g_bRmtCmdNeedConnect.load(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Received(refused).size(), refused) << "nothing more was answered";
}

// Both ready messages: the terminal id in the header, blank fixed and scramble characters, and
// the file phase set; without a terminal id nothing goes out.
TEST_F(JobsTest, ReadyMessages) {
  StartSim("{\"recv\": 1}, {\"recv\": 1}, {\"sleep\": 0}");
  JobLink& rmt = Connect(2);
  wcscpy(rmt.m_szLocalIP, L"10.1.2.3");
  m_JrnlBodyData.Set("06002310XAMOUNT=100|EUR");
  EXPECT_EQ(rmt.SendRMTReadyMsg(), 0) << "no terminal id yet";
  m_szTERMID.Set("TERM0001");
  m_JrnlBodyData.Set("0600231");
  EXPECT_EQ(rmt.SendRMTReadyMsg(), 0) << "a notice too short";
  m_JrnlBodyData.Set("06002310XAMOUNT=100|EUR");
  EXPECT_EQ(rmt.SendRMTReadyMsg(), 1);
  EXPECT_EQ(rmt.m_nFilePhase.load(), 1);
  EXPECT_EQ(m_JrnlBodyData.Get(), "");
  wcscpy(rmt.m_szLocalIP, L"10.1.2.3");
  EXPECT_EQ(rmt.SendEJIMGReadyMsg(), 1);
  auto frames = Received(2);
  ASSERT_GE(frames.size(), 2u);
  Seen& r = frames[0];
  EXPECT_EQ(r["code"] + r["tran"], "06002311");
  EXPECT_EQ(r["id"], "TERM0001            ");
  EXPECT_EQ(r["fixed"], " ");
  EXPECT_EQ(r["result"], "1");
  EXPECT_EQ(r["scramble"], " ");
  EXPECT_EQ(r["version"], "     ");
  EXPECT_EQ(r["body"], "AMOUNT=100|EUR");
  EXPECT_EQ(r["length"], std::to_string(55 + 14));
  Seen& e = frames[1];
  EXPECT_EQ(e["code"] + e["tran"], "06008031");
  EXPECT_EQ(e["length"], "55");
  EXPECT_EQ(e["result"], "1");
  m_szTERMID.Set("");
  EXPECT_EQ(rmt.SendEJIMGReadyMsg(), 0);
}

// The journal pull's first reply: the export after the host's point, zipped and encrypted; the
// reply's fields name it, and the file decrypts and unpacks to the exported records.
TEST_F(JobsTest, JournalPullFirstReply) {
  BuildRoot("--journal 1:4:20240131100000 --journal-time 4=20240201080000");
  StartSim(SendJob("8030", JobBody("EJ", "a|b|20240131000000|0|A")) +
           SendJob("8030", JobBody("EJ", "a|b|2024013100000|0|A")) +
           SendJob("8030", JobBody("EJ", "a|b|20240131000000|4|A")) +
           SendJob("8030", JobBody("EJ", "a|b|20240131000000|0|A")) + "{\"sleep\": 0}");
  JobLink& link = Connect(3);
  SetMode("INS");
  link.m_nFilePhase = 1;
  ASSERT_EQ(Pump(link), 1);
  EXPECT_EQ(link.m_nFilePhase.load(), 2);
  EXPECT_FALSE(link.IsCloseWatchdogArmed()) << "the host pulls the blocks next";
  auto frames = Received(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["tran"], "8031");
  EXPECT_EQ(frames[0]["result"], "1");
  const std::string body = frames[0]["body"];
  ASSERT_GT(body.size(), 5u + 19u);
  const std::string control = body.substr(5, 19);
  EXPECT_EQ(control[0], 'S');
  EXPECT_EQ(control[7], ' ');
  const std::string info = body.substr(24);
  EXPECT_EQ(control.substr(14), [&] {
    char d[8];
    snprintf(d, sizeof d, "%05d", int(info.size()));
    return std::string(d);
  }());
  // name.zip|last date-time|last index||CRC|size before encryption|1
  std::vector<std::string> f;
  {
    std::string t = info, piece;
    std::stringstream ss(t);
    while (std::getline(ss, piece, '|')) f.push_back(piece);
  }
  ASSERT_EQ(f.size(), 7u) << info;
  EXPECT_EQ(f[0], "vg_ej_20240131.txt.zip");
  EXPECT_EQ(f[1], "20240131100200");
  EXPECT_EQ(f[2], "3");
  EXPECT_EQ(f[3], "");
  EXPECT_EQ(f[6], "1");
  EXPECT_FALSE(Exists("/vg_ej_20240131.txt")) << "the text goes once zipped";
  const std::string zip = "/vg_ej_20240131.txt.zip";
  ASSERT_TRUE(Exists(zip));
  wchar_t crc[9] = {0};
  GetFileCRC32(L"\\vg_ej_20240131.txt.zip", crc, 9);
  EXPECT_EQ(f[4], plat::WideToAnsi(crc));
  const long plainSize = std::stol(f[5]);
  const long encSize = long(ReadHostFile(zip).size());
  EXPECT_EQ(encSize, plainSize - plainSize % 8 + 8);

  // The host's side: two-key triple DES with the variant 'A' in front of the first key, then
  // the zip's one entry, UTF-16 with the records of the first day after the point.
  const std::string cmd = "cd '" + root_ + "' && openssl enc -d -des-ede -nopad -K 413B91C45E07A8D26F14E9832CB750DA " +
                          "-in vg_ej_20240131.txt.zip -out '" + dir_ + "/pull.padded' -provider legacy -provider default" +
                          " 2>/dev/null && python3 -c \"import sys,zipfile,io; d=open(sys.argv[1],'rb').read(); "
                          "d=d[:-d[-1]]; z=zipfile.ZipFile(io.BytesIO(d)); n=z.namelist(); "
                          "t=z.read(n[0]).decode('utf-16'); print(n[0]); print(t.count('\\r\\n')); "
                          "print('JNL 0003 20240131100200' in t, 'JNL 0004' in t)\" '" + dir_ + "/pull.padded' > '" +
                          dir_ + "/pull.out'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir_ + "/pull.out");
  std::string name, count, found;
  std::getline(out, name);
  std::getline(out, count);
  std::getline(out, found);
  EXPECT_EQ(name, "vg_ej_20240131.txt");
  EXPECT_EQ(count, "3");
  EXPECT_EQ(found, "True False");

  // A date-time of 13 digits; nothing newer than the host's index (the link stays).
  link.m_nFilePhase = 1;
  ASSERT_EQ(Pump(link), 1);
  EXPECT_TRUE(link.IsCloseWatchdogArmed());
  link.DisarmWatchdog();
  link.m_nFilePhase = 1;
  ASSERT_EQ(Pump(link), 1);
  EXPECT_FALSE(link.IsCloseWatchdogArmed());
  // In a transaction the pull is refused.
  SetMode("INT");
  link.m_nFilePhase = 1;
  ASSERT_EQ(Pump(link), 1);
  frames = Received(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["result"], "K");
  EXPECT_EQ(frames[2]["result"], "X");
  EXPECT_EQ(frames[3]["result"], "e");
  EXPECT_EQ(link.m_nFilePhase.load(), 1);
}

}  // namespace
}  // namespace hostlink_test
