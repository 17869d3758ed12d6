// File transfers over a real TLS link to the monitoring-host simulator, which pulls and pushes
// the files in blocks, cuts transfers and resumes them and checks what it received. Archives are
// checked by Info-ZIP's unzip and Python's zipfile, the journal export by the openssl command
// line, screenshots by Python's PIL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "hostlink_fixture.h"
#include "test_support.h"
#include "win/clock.h"

namespace hostlink_test {
namespace {

std::string JobBody(const std::string& id, const std::string& data, const std::string& control) {
  char l[4];
  snprintf(l, sizeof l, "%03d", int(id.size()));
  return l + id + control + data;
}



// The blocks a pull received, by its trace.
int BlockCount(const std::string& event) {
  const std::string trace = JsonField(event, "trace");
  return trace.empty() ? 0 : int(std::count(trace.begin(), trace.end(), ' ')) + 1;
}

// Bytes that do not repeat in a short cycle and do not compress.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  return s;
}

std::string CrcHex(const std::string& data) {
  crc32_ctx* crc = crc32_create();
  crc32_make_table(crc, 0xEDB88320u);
  char text[9];
  snprintf(text, sizeof text, "%08X", crc32_update(crc, data.data(), data.size(), 0));
  crc32_destroy(crc);
  return text;
}

class TransferLink : public CAgentProc {
 public:
  explicit TransferLink(int kind) : CAgentProc(kind, false) { m_ATMInfo.Open(); }
  ~TransferLink() override {
    if (m_hDownloadFile != INVALID_HANDLE_VALUE) CloseHandle(m_hDownloadFile);
    m_hDownloadFile = INVALID_HANDLE_VALUE;
    CAgentProc::Close();
    m_ATMInfo.Close();
  }
  void DisarmWatchdog() { m_bCloseWatchdog = 0; }
};

const char* const kTerminal[] = {"pulled", "pull_failed", "pull_refused", "pushed", "push_failed",
                                 "push_refused", "cut", "eof"};

class TransfersTest : public LinkFixture {
 protected:
  void SetUp() override {
    setenv("PLATFORM_LIBRARY_DIR", TEST_BIN_DIR, 1);
    setenv("PLATFORM_DEBUG_OUTPUT", "none", 1);
    setenv("OSPREL_JNL_EXPORT_PAUSE_MS", "0", 1);
    LinkFixture::SetUp();
    dir_ = MakeTempDir("transfers-sim");
    ASSERT_FALSE(dir_.empty());
    BuildRoot("");
    // Every pause of the transfer steps runs on this clock.
    plat::SetClock(&clock_);
  }
  void TearDown() override {
    links_.clear();
    sim_.Stop();
    plat::SetClock(nullptr);
    CAgentLogger::Flush();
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
  void Poke(int area, off_t offset, const void* data, size_t n) {
    char name[64];
    snprintf(name, sizeof name, "/.platform/nvram/area%02d.bin", area);
    const int fd = open((root_ + name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, n, offset), ssize_t(n));
    close(fd);
  }
  // The remote-command mailbox: NVRAM area 2, offset 2905, 16 bits.
  void SetMailbox(uint16_t v) { Poke(2, 2905, &v, 2); }
  // Update mode 1 (a remote update), as the banking application sets it before it starts the
  // update program.
  void SetRemoteUpdateMode() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\APP", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD mode = 1;
    ASSERT_EQ(RegSetValueExW(key, L"RMSFileUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  uint16_t Mailbox() {
    uint16_t v = 0xFFFF;
    const int fd = open((root_ + "/.platform/nvram/area02.bin").c_str(), O_RDONLY);
    if (fd >= 0) {
      if (pread(fd, &v, 2, 2905) != 2) v = 0xFFFF;
      close(fd);
    }
    return v;
  }
  // One action list per connection, in order.
  void StartSim(const std::vector<std::string>& connections) {
    std::string script = "{\"connections\": [";
    for (size_t i = 0; i < connections.size(); ++i) script += (i ? ", [" : "[") + connections[i] + "]";
    ASSERT_GT(sim_.Start(dir_, "host_san", script + "]}"), 0);
  }
  TransferLink& NewLink(int kind) {
    links_.emplace_back(new TransferLink(kind));
    return *links_.back();
  }
  void Connect(TransferLink& link) {
    ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim_.PortText().c_str()), 1);
  }
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& l : sim_.Log())
      if (l.find("\"event\"") != std::string::npos) out.push_back(l);
    return out;
  }
  // The transfers the simulator has finished, one way or another.
  std::vector<std::string> Finished() const {
    std::vector<std::string> out;
    for (const auto& l : Events()) {
      if (l.find("\"job\"") == std::string::npos) continue;  // a connection's own end
      const std::string e = JsonField(l, "event");
      for (const char* t : kTerminal)
        if (e == t) out.push_back(l);
    }
    return out;
  }
  // The frames the simulator logged whole (job descriptions and answers; blocks are not).
  std::vector<std::string> Frames() const {
    std::vector<std::string> out;
    for (const auto& l : sim_.Log())
      if (l.find("\"code\"") != std::string::npos && l.find("\"event\"") == std::string::npos) out.push_back(l);
    return out;
  }
  // Lets the link read and handle frames until `done` holds (or 20 s pass).
  template <class Done>
  bool PumpUntil(TransferLink& link, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (link.OnReceive() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Pumps until the simulator has finished `n` transfers; the last one's log line.
  std::string AwaitFinished(TransferLink& link, size_t n) {
    std::vector<std::string> f;
    PumpUntil(link, [&] {
      f = Finished();
      return f.size() >= n;
    });
    return f.size() >= n ? f[n - 1] : std::string();
  }
  // The simulator goes on with step `i` of its script once the test has laid it out.
  std::string Await(size_t i) const { return "{\"await\": " + JsonString(dir_ + "/go" + std::to_string(i)) + "}"; }
  void Go(size_t i) { ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/go" + std::to_string(i), "")); }
  std::string Host(const std::string& rel) const { return root_ + rel; }
  bool Exists(const std::string& rel) const { return testsupport::HostPathExists(root_ + rel); }

  plat::ManualClock clock_;
  HostSim sim_;
  std::string dir_;
  std::vector<std::unique_ptr<TransferLink>> links_;
};

// The block transfer of an upload, on files laid out for it: block sizes, the resume data (key,
// offset, CRC-32 of what the host holds) and the host's counts. Every round ends with the file
// gone: after its last block, or at the failure.
TEST_F(TransfersTest, UploadBlocksAndResume) {
  struct Round {
    int size;
    std::string pull;     // further keys of the simulator's pull
    int hostHolds;        // bytes the host keeps from an earlier try (-1: none)
    bool hostHoldsWrong;  // ... that are not the file's
    std::string outcome;  // "pulled" or the agent's failure character
    std::string trace;    // blocks as received: segment, length / stated length
  } rounds[] = {
      {10000, "", -1, false, "pulled", "M4096/04096 M4096/04096 E1808/01808"},
      {10000, "\"resume\": true", 5000, false, "pulled", "M4096/04096 E904/00904"},
      {10000, "\"resume\": true", 5000, true, "Y", ""},
      {10000, "\"key\": \"NoResume\", \"offset\": 5000", -1, false, "pulled", "M4096/04096 M4096/04096 E1808/01808"},
      {3000, "", -1, false, "pulled", "E3000/03000"},
      // Block size 0: the room of the 16384-byte send buffer after an id block of 9 (L + 82).
      {40000, "\"block\": 0", -1, false, "pulled", "M16293/16293 M16293/16293 E7414/07414"},
      {10000, "\"key\": \"yesresume\", \"offset\": 20000, \"crc\": null", -1, false, "Y", ""},
      {10000, "\"key\": \"yesresume\", \"offset\": -5, \"crc\": null", -1, false, "Y", ""},
      {10000, "\"key\": \"yesresume\", \"offset\": 4096, \"crc\": \"1234ABCD\"", -1, false, "Y", ""},
      // The host holds the whole file: the last block is empty and says so.
      {10000, "\"resume\": true", 10000, false, "pulled", "E0/00000"},
      // The host counts more than it was sent.
      {10000, "\"ack_extra\": 10000", -1, false, "Y", "M4096/04096"},
  };
  const size_t n = sizeof rounds / sizeof rounds[0];
  std::vector<std::string> actions;
  for (size_t i = 0; i < n; ++i) {
    const std::string save = dir_ + "/got" + std::to_string(i);
    if (rounds[i].hostHolds >= 0) {
      const std::string file = Bytes(size_t(rounds[i].size), unsigned(i));
      const std::string held = rounds[i].hostHoldsWrong ? Bytes(size_t(rounds[i].hostHolds), 999)
                                                        : file.substr(0, size_t(rounds[i].hostHolds));
      ASSERT_TRUE(testsupport::WriteHostFile(save, held));
    }
    actions.push_back(Await(i) + ", {\"pull\": {\"job\": \"8010\", \"id\": \"PULL-0001\", \"skip_job\": true, \"save\": " + JsonString(save) +
                      (rounds[i].pull.empty() ? "" : ", " + rounds[i].pull) + "}}");
  }
  // An undefined segment kind.
  actions.push_back(Await(n) + ", {\"send\": {\"code\": \"0600\", \"tran\": \"8010\", \"result\": \" \", \"body\": " +
                    JsonString(JobBody("PULL-0001", "", "X00" "0000" " " "00" "4096" "00000")) + "}}, {\"recv\": 1}");
  std::string script;
  for (const auto& a : actions) script += (script.empty() ? "" : ", ") + a;
  StartSim({script});
  TransferLink& link = NewLink(2);
  Connect(link);
  for (size_t i = 0; i < n; ++i) {
    const Round& r = rounds[i];
    const std::string file = Bytes(size_t(r.size), unsigned(i));
    const std::string rel = "/up" + std::to_string(i) + ".bin";
    ASSERT_TRUE(testsupport::WriteHostFile(Host(rel), file));
    link.m_strFilePath = plat::AnsiToWide("\\up" + std::to_string(i) + ".bin");
    link.m_nFilePhase = 2;
    link.DisarmWatchdog();
    Go(i);
    const std::string done = AwaitFinished(link, i + 1);
    ASSERT_FALSE(done.empty()) << "round " << i;
    if (r.outcome == "pulled") {
      EXPECT_EQ(JsonField(done, "event"), "pulled") << i << ": " << done;
      EXPECT_EQ(testsupport::ReadHostFile(dir_ + "/got" + std::to_string(i)), file) << i;
      // The host's 'E' ends the job: the link closes 5 s later.
      EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; })) << i;
    } else {
      EXPECT_EQ(JsonField(done, "event"), "pull_failed") << i << ": " << done;
      EXPECT_EQ(JsonField(done, "result"), r.outcome) << i;
      EXPECT_TRUE(link.IsCloseWatchdogArmed()) << i;
    }
    EXPECT_EQ(JsonField(done, "trace"), r.trace) << i;
    EXPECT_FALSE(Exists(rel)) << i << ": the file goes after its last block or a failure";
  }
  link.m_nFilePhase = 2;
  Go(n);
  ASSERT_TRUE(PumpUntil(link, [&] { return !Frames().empty(); }));
  EXPECT_EQ(JsonField(Frames().back(), "tran"), "8011");
  EXPECT_EQ(JsonField(Frames().back(), "result"), "0");
}


// The upload jobs make their files: the collection by path rule and option (never the archive
// itself), screenshots by the job's fields, the journal export zipped and encrypted. The host
// pulls each; unzip, Python's zipfile, PIL and openssl check what it got. Then the collection
// is cut at every block boundary and resumed on a new connection.
TEST_F(TransfersTest, UploadJobsMakeTheirFiles) {
  g_szMachineID.Set("ATM0001");
  const auto put = [&](const std::string& rel, const std::string& bytes) {
    std::string dir = Host(rel.substr(0, rel.rfind('/')));
    ASSERT_EQ(std::system(("mkdir -p " + testsupport::ShellQuote(dir)).c_str()), 0);
    ASSERT_TRUE(testsupport::WriteHostFile(Host(rel), bytes));
  };
  put("/ATM/LOG/a.txt", "alpha");
  put("/ATM/LOG/c.dat", "gamma");
  put("/ATM/LOG/sub/b.txt", "beta");
  put("/ATM/trace.log", "trace");
  put("/ATM/LOCKED/held.txt", "held");
  put("/old.zip", "not really a zip");
  // Two incompressible files whose archive takes three blocks of 4096. Their times keep the
  // reads from moving the access time (relatime), so the archive made again is the same.
  for (const char* f : {"/ATM/BIG/one.bin", "/ATM/BIG/two.bin"}) {
    put(f, Bytes(4500, unsigned(f[9])));
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 3600;
    times[1] = times[0];
    times[1].tv_sec -= 7200;
    ASSERT_EQ(utimensat(AT_FDCWD, Host(f).c_str(), times, 0), 0);
  }
  BuildRoot("--journal 1:4:20240131100000 --journal-time 4=20240201080000");
  std::string ppm = "P6 37 21 255\n";
  for (int i = 0; i < 37 * 21; ++i) ppm += std::string{char(i * 7), char(i * 3), char(200 - i % 50)};
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/screen.ppm", ppm));
  testsupport::ScopedSetting image("SCREEN_IMAGE", dir_ + "/screen.ppm"), w("SCREEN_WIDTH", "37"),
      h("SCREEN_HEIGHT", "21");

  struct Round {
    const char* job;
    const char* option;
    std::string data;
    std::string outcome;  // "pulled", or the failure character
    std::string name;     // first field of the file's description
    std::string entries;  // the archive's entries as zipfile lists them, or "PNG 37 21 RGB" for PIL
  } rounds[] = {
      {"8010", "04", "\\ATM\\LOG\\*.txt", "pulled", "LOG.zip", "ATM/LOG/a.txt=alpha ATM/LOG/sub/b.txt=beta"},
      {"8010", "00", "\\ATM\\LOG\\*.txt", "pulled", "LOG.zip", "ATM/LOG/a.txt=alpha"},
      {"8010", "00", " \\ATM\\LOG ", "pulled", "LOG.zip", "ATM/LOG/a.txt=alpha ATM/LOG/c.dat=gamma"},
      {"8010", "04", "\\ATM\\trace.log", "pulled", "trace.log.zip", "ATM/trace.log=trace"},
      // The archive lands in the root folder: the rule reaches it, the collection leaves it out.
      {"8010", "00", "\\*.zip", "pulled", "ATM0001.zip", "old.zip=not really a zip"},
      {"8010", "04", "\\ATM\\nothing.txt", "B", "", ""},
      {"8010", "04", "   ", "K", "", ""},
      // A file that cannot be read (held without sharing) fails the collection.
      {"8010", "00", "\\ATM\\LOCKED\\*.*", "K", "", ""},
      {"8020", "00", "", "pulled", "ScrCap.png", "PNG 37 21 RGB"},
      {"8020", "00", "1|50|80|jpg|shot.jpg", "pulled", "shot.jpg", "JPEG 18 10 RGB"},
      {"8020", "00", "3|0|0|BMP|s.bmp", "pulled", "s.bmp", "BMP 37 21 RGB"},
      {"8020", "00", "4|150", "K", "", ""},
      // A name the host chose must stay a name in the root folder.
      {"8020", "00", "4|100|100|PNG|x\\..\\Windows\\evil.png", "0", "", ""},
      {"8020", "00", "4|100|100|PNG|x/../../evil.png", "0", "", ""},
      {"8020", "00", "4|100|100|PNG|C:evil.png", "0", "", ""},
  };
  const size_t n = sizeof rounds / sizeof rounds[0];
  std::string first;
  for (size_t i = 0; i < n; ++i) {
    first += std::string(i ? ", " : "") + Await(i) + ", {\"pull\": {\"job\": \"" + rounds[i].job + "\", \"option\": \"" +
             rounds[i].option + "\", \"data\": " + JsonString(rounds[i].data) + ", \"save\": " +
             JsonString(dir_ + "/u" + std::to_string(i)) + "}}";
  }
  const std::string big = "\"job\": \"8010\", \"data\": \"\\\\ATM\\\\BIG\\\\*.*\", \"block\": 4096";
  std::vector<std::string> conns = {first,
                                    "{\"pull\": {\"job\": \"8030\", \"data\": \"a|b|20240131000000|0|A\", \"save\": " +
                                        JsonString(dir_ + "/ej") + "}}",
                                    "{\"pull\": {" + big + ", \"save\": " + JsonString(dir_ + "/big") + "}}"};
  for (int k = 0; k < 3; ++k) {
    const std::string save = JsonString(dir_ + "/cut" + std::to_string(k));
    conns.push_back("{\"pull\": {" + big + ", \"save\": " + save + ", \"cut_after\": " + std::to_string(k) + "}}");
    conns.push_back("{\"pull\": {" + big + ", \"save\": " + save + ", \"resume\": true}}");
  }
  StartSim(conns);

  TransferLink& rmt = NewLink(2);
  Connect(rmt);
  HANDLE held = CreateFileW(L"\\ATM\\LOCKED\\held.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (size_t i = 0; i < n; ++i) {
    const Round& r = rounds[i];
    rmt.m_nFilePhase = 1;
    rmt.DisarmWatchdog();
    Go(i);
    const std::string done = AwaitFinished(rmt, i + 1);
    ASSERT_FALSE(done.empty()) << i;
    if (r.outcome != "pulled") {
      EXPECT_EQ(JsonField(done, "event"), "pull_refused") << i << " " << done;
      EXPECT_EQ(JsonField(done, "result"), r.outcome) << i << " " << r.data;
      EXPECT_TRUE(rmt.IsCloseWatchdogArmed()) << i;
      continue;
    }
    ASSERT_EQ(JsonField(done, "event"), "pulled") << i << " " << done;
    // name||||CRC-32|size|1
    const std::string info = JsonField(done, "info");
    EXPECT_EQ(info, r.name + "||||" + JsonField(done, "crc") + "|" + JsonField(done, "bytes") + "|1") << i;
    EXPECT_EQ(JsonField(done, "crc_ok"), "true") << i;
    EXPECT_TRUE(PumpUntil(rmt, [&] { return rmt.IsCloseWatchdogArmed() == TRUE; })) << i;
  }
  CloseHandle(held);
  EXPECT_FALSE(Exists("/Windows/evil.png"));
  EXPECT_FALSE(testsupport::HostPathExists(root_ + "/../evil.png"));
  // Nothing made for an upload stays behind.
  for (const char* left : {"/LOG.zip", "/trace.log.zip", "/ATM0001.zip"}) EXPECT_FALSE(Exists(left)) << left;
  EXPECT_EQ(testsupport::RunCommand("ls " + testsupport::ShellQuote(root_) + " | grep -c _").out, "0\n");
  rmt.Close();

  // What the host got, by Info-ZIP and Python.
  std::string zips, images;
  for (size_t i = 0; i < n; ++i) {
    if (rounds[i].outcome != "pulled") continue;
    (rounds[i].job == std::string("8010") ? zips : images) += " " + testsupport::ShellQuote(dir_ + "/u" + std::to_string(i));
  }
  EXPECT_EQ(testsupport::RunCommand("for z in" + zips + "; do unzip -tq \"$z\" >/dev/null || echo bad $z; done").out, "");
  const auto listing = testsupport::RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      "  try:\n    z = zipfile.ZipFile(p); print(\" \".join(n + \"=\" + z.read(n).decode() for n in z.namelist()))\n"
      "  except zipfile.BadZipFile:\n    im = Image.open(p); print(im.format, im.size[0], im.size[1], im.mode)'" +
      zips + images);
  std::vector<std::string> lines;
  {
    std::istringstream in(listing.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  size_t line = 0;
  for (const bool zip : {true, false})
    for (size_t i = 0; i < n; ++i) {
      if (rounds[i].outcome != "pulled" || (rounds[i].job == std::string("8010")) != zip) continue;
      ASSERT_LT(line, lines.size());
      EXPECT_EQ(lines[line++], rounds[i].entries) << i;
    }

  // The journal pull on link 3: the export after the host's point, zipped, then triple-DES
  // encrypted with the variant 'A' in front of the first key.
  TransferLink& ej = NewLink(3);
  Connect(ej);
  ej.m_nFilePhase = 1;
  std::string done = AwaitFinished(ej, n + 1);
  ASSERT_EQ(JsonField(done, "event"), "pulled") << done;
  EXPECT_EQ(JsonField(done, "crc_ok"), "true");
  const std::string info = JsonField(done, "info");
  ASSERT_EQ(info.rfind("vg_ej_20240131.txt.zip|20240131100200|3||", 0), 0u) << info;
  const std::string plainSize = info.substr(info.rfind("|", info.size() - 3) + 1, info.size() - info.rfind("|", info.size() - 3) - 3);
  ej.Close();
  // Each record as laid out, one a line: its 38-byte header (record length, a zero, index, date
  // and time fields, seven empty fields, '^' between them) and its text.
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    char line[96];
    snprintf(line, sizeof line, "0062^0^%04d^2024^01^31^10^%02d^00^^^^^^^JNL %04d 20240131100%d00\r\n", i, i - 1, i,
             i - 1);
    expected += line;
  }
  const auto opened = testsupport::RunCommand(
      "cd " + testsupport::ShellQuote(dir_) +
      " && openssl enc -d -des-ede -nopad -K 413B91C45E07A8D26F14E9832CB750DA -in ej -out ej.padded -provider legacy "
      "-provider default 2>/dev/null && /usr/bin/python3 -c 'import sys, zipfile\nd = open(\"ej.padded\", \"rb\").read()\n"
      "d = d[:-d[-1]]\nopen(\"ej.zip\", \"wb\").write(d)\nz = zipfile.ZipFile(\"ej.zip\")\nprint(len(d), z.namelist()[0])\n"
      "print(z.read(z.namelist()[0]) == b\"\\xff\\xfe\" + sys.argv[1].encode(\"utf-16-le\"))' " +
      testsupport::ShellQuote(expected) + " && unzip -tq ej.zip >/dev/null && echo unzip ok");
  EXPECT_EQ(opened.out, plainSize + " vg_ej_20240131.txt\nTrue\nunzip ok\n");

  // Cut after 0, 1 and 2 blocks, each resumed on the next connection: the same archive.
  rmt.m_nFilePhase = 1;
  Connect(rmt);
  done = AwaitFinished(rmt, n + 2);
  ASSERT_EQ(JsonField(done, "event"), "pulled") << done;
  ASSERT_EQ(JsonField(done, "trace").substr(0, 24), "M4096/04096 M4096/04096 ") << done;
  ASSERT_EQ(BlockCount(done), 3) << done;
  const std::string whole = testsupport::ReadHostFile(dir_ + "/big");
  rmt.Close();
  for (int k = 0; k < 3; ++k) {
    for (int leg = 0; leg < 2; ++leg) {
      Connect(rmt);
      rmt.m_nFilePhase = 1;
      done = AwaitFinished(rmt, n + 3 + 2 * k + leg);
      EXPECT_EQ(JsonField(done, "event"), leg ? "pulled" : "cut") << k << " " << done;
      rmt.Close();
    }
    EXPECT_EQ(JsonField(done, "crc_ok"), "true") << k;
    EXPECT_EQ(testsupport::ReadHostFile(dir_ + "/cut" + std::to_string(k)), whole) << "cut after " << k;
    // The resumed pull asked only for the blocks after the cut.
    EXPECT_EQ(BlockCount(done), 3 - k) << k;
  }
}


// Downloads pushed by the host: the resume offer, the checks of each block and of the whole file,
// the update folder and the mailbox; host-chosen names and stated lengths that are refused; a
// transfer cut at every block boundary and resumed on the same link object.
TEST_F(TransfersTest, DownloadsWithResume) {
  const std::string d0 = Bytes(10000, 1), d1 = Bytes(1000, 2), d2 = Bytes(1000, 3);
  for (const auto& f : {std::make_pair("d0", d0), std::make_pair("d1", d1), std::make_pair("d2", d2)})
    ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/" + f.first, f.second));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/resume.bin"), d1.substr(0, 400)));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/full.bin"), Bytes(1000, 4)));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/evil.bin"), "keep"));
  const std::string crc400 = CrcHex(d1.substr(0, 400));

  struct Round {
    std::string push;     // keys of the simulator's push
    std::string outcome;  // "pushed" or the failure character
    std::string trace;    // the agent's answers to the blocks: result, segment, bytes
    std::string offer;    // the answer to 'S'
    std::string target;   // the file in the update folder afterwards ("" none)
    std::string content;  // ... and what it must hold
    uint16_t mailbox;
  } rounds[] = {
      {"\"file\": " + JsonString(dir_ + "/d0"), "pushed", "1M4096 1M4096 1E1808", "noresume|0", "patch.zip", d0, 3},
      {"\"file\": " + JsonString(dir_ + "/d1") + ", \"name\": \"resume.bin\"", "pushed", "1E600", "yesresume|400|" + crc400,
       "resume.bin", d1, 3},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"full.bin\"", "pushed", "1E1000", "noresume|0", "full.bin", d2, 3},
      {"\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"h.bin\", \"length_form\": \"H\"", "pushed",
       "1M4096 1M4096 1E1808", "noresume|0", "h.bin", d0, 3},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"alt.bin\", \"alt_name\": \"other.bin\"", "pushed", "1E1000",
       "noresume|0", "other.bin", d2, 3},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"null.bin\", \"crc\": \"(null)\"", "pushed", "1E1000",
       "noresume|0", "null.bin", d2, 3},
      // A flag other than blank, a stated length other than what came: nothing is written.
      {"\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"flag.bin\", \"flag\": \"*\"", "K", "KM4096", "noresume|0", "", "", 0},
      {"\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"len.bin\", \"length_extra\": 1", "K", "KM4096", "noresume|0", "",
       "", 0},
      {"\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"lenh.bin\", \"length_form\": \"H\", \"length_extra\": 1000000",
       "K", "KM4096", "noresume|0", "", "", 0},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"short.bin\", \"length_extra\": -1", "K", "KE1000", "noresume|0", "",
       "", 0},
      // The whole file against the announced format, CRC-32 and size.
      {"\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"fmt.bin\", \"format\": \"04\"", "0", "1M4096 1M4096 0E1808",
       "noresume|0", "", "", 0},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"crc.bin\", \"crc\": \"00000000\"", "Y", "YE1000", "noresume|0", "",
       "", 0},
      {"\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"size.bin\", \"size\": 1200", "O", "OE1000", "noresume|0", "", "",
       0},
      // Names that are not bare names in the root folder.
      {"\"content\": \"x\", \"name\": \"..\\\\evil.bin\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"a/evil.bin\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"C:evil.bin\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"..\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"x.bin\", \"alt_name\": \"../evil.bin\"", "0", "", "", "", "", 0},
      {"\"content\": \"x\", \"name\": \"\\\\Windows\\\\evil.bin\"", "0", "", "", "", "", 0},
      // Phase 1 without key and CRC-32.
      {"\"content\": \"x\", \"key\": \"\", \"crc\": null", "0", "", "", "", "", 0},
  };
  const size_t n = sizeof rounds / sizeof rounds[0];
  std::string first;
  for (size_t i = 0; i < n; ++i)
    first += std::string(i ? ", " : "") + Await(i) + ", {\"push\": {" + rounds[i].push + "}}";
  std::vector<std::string> conns = {first, "{\"push\": {\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"six.zip\"}}"};
  for (int k = 0; k < 3; ++k) {
    conns.push_back("{\"push\": {\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"cut.bin\", \"cut_after\": " +
                    std::to_string(k) + "}}");
    conns.push_back("{\"push\": {\"file\": " + JsonString(dir_ + "/d0") + ", \"name\": \"cut.bin\"}}");
  }
  conns.push_back("{\"push\": {\"file\": " + JsonString(dir_ + "/d2") + ", \"name\": \"mb.bin\"}}");
  StartSim(conns);

  TransferLink& link = NewLink(2);
  Connect(link);
  for (size_t i = 0; i < n; ++i) {
    const Round& r = rounds[i];
    link.m_nFilePhase = 1;
    link.DisarmWatchdog();
    SetMailbox(0);
    Go(i);
    const std::string done = AwaitFinished(link, i + 1);
    ASSERT_FALSE(done.empty()) << i;
    if (r.outcome == "pushed") {
      EXPECT_EQ(JsonField(done, "event"), "pushed") << i << " " << done;
    } else {
      EXPECT_EQ(JsonField(done, "result"), r.outcome) << i << " " << done;
    }
    EXPECT_EQ(JsonField(done, "trace"), r.trace) << i;
    if (!r.offer.empty()) {
      std::string offer;
      for (const auto& e : Events())
        if (JsonField(e, "event") == "resume_offer") offer = JsonField(e, "answer");
      EXPECT_EQ(offer, r.offer) << i;
    }
    // The final answer (and every failure) ends the job.
    EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; })) << i;
    if (!r.target.empty()) {
      EXPECT_EQ(testsupport::ReadHostFile(Host("/UPDATE7/" + r.target)), r.content) << i;
      EXPECT_FALSE(Exists("/" + r.target)) << i << ": moved, not copied";
    }
    EXPECT_EQ(Mailbox(), r.mailbox) << i;
  }
  // Refused names wrote and deleted nothing.
  EXPECT_EQ(testsupport::ReadHostFile(Host("/evil.bin")), "keep");
  EXPECT_FALSE(testsupport::HostPathExists(root_ + "/../evil.bin"));
  EXPECT_FALSE(Exists("/a"));
  EXPECT_FALSE(Exists("/Windows/evil.bin"));
  EXPECT_FALSE(Exists("/x.bin"));
  // Files that failed a check are deleted, one of the wrong format stays for the next try.
  EXPECT_FALSE(Exists("/crc.bin"));
  EXPECT_FALSE(Exists("/size.bin"));
  EXPECT_EQ(testsupport::ReadHostFile(Host("/fmt.bin")), d0);
  for (const char* empty : {"/flag.bin", "/len.bin", "/lenh.bin"}) EXPECT_EQ(testsupport::HostFileSize(Host(empty)), 0) << empty;
  for (const char* none : {"/UPDATE7/fmt.bin", "/UPDATE7/crc.bin", "/UPDATE7/size.bin", "/UPDATE7/flag.bin"})
    EXPECT_FALSE(Exists(none)) << none;
  link.Close();

  // Windows CE 6 keeps its updates in another folder.
  {
    testsupport::ScopedSetting ce6("OS_VERSION", "6.0.1");
    TransferLink& six = NewLink(2);
    Connect(six);
    six.m_nFilePhase = 1;
    EXPECT_EQ(JsonField(AwaitFinished(six, n + 1), "event"), "pushed");
    EXPECT_EQ(testsupport::ReadHostFile(Host("/UPDATE/KV4810CE/six.zip")), d2);
    six.Close();
  }

  // Cut after 0, 1 and 2 blocks: the same link takes up what it holds.
  for (int k = 0; k < 3; ++k) {
    for (int leg = 0; leg < 2; ++leg) {
      Connect(link);
      link.m_nFilePhase = 1;
      const std::string done = AwaitFinished(link, n + 2 + 2 * k + leg);
      EXPECT_EQ(JsonField(done, "event"), leg ? "pushed" : "cut") << k << " " << done;
      if (leg) {
        std::string offer;
        for (const auto& e : Events())
          if (JsonField(e, "event") == "resume_offer") offer = JsonField(e, "answer");
        EXPECT_EQ(offer, k ? "yesresume|" + std::to_string(4096 * k) + "|" + CrcHex(d0.substr(0, size_t(4096 * k)))
                           : std::string("noresume|0"))
            << "cut after " << k;
        PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; });
      }
      link.Close();
    }
    EXPECT_EQ(testsupport::ReadHostFile(Host("/UPDATE7/cut.bin")), d0) << "cut after " << k;
    ASSERT_EQ(unlink(Host("/UPDATE7/cut.bin").c_str()), 0);
  }

  // Without the mailbox the package is not announced: the answer says so and it is not left.
  const std::string area = root_ + "/.platform/nvram/area02.bin";
  ASSERT_EQ(unlink(area.c_str()), 0);
  ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
  TransferLink& noMailbox = NewLink(2);
  Connect(noMailbox);
  noMailbox.m_nFilePhase = 1;
  const std::string done = AwaitFinished(noMailbox, n + 8);
  EXPECT_EQ(JsonField(done, "result"), "0") << done;
  EXPECT_EQ(JsonField(done, "trace"), "0E1000");
  EXPECT_FALSE(Exists("/UPDATE7/mb.bin"));
}

}  // namespace
}  // namespace hostlink_test

namespace hostlink_test {
namespace {

// Job 8210 hands the host the setup file in a zip; job 9210 takes one back and writes its values
// into NVRAM. The round trip changes one text, accented on the way out and plain on the way in.
TEST_F(TransfersTest, SetupJobsCarryTheSetupFile) {
  BuildRoot("--setup receipt_header1=" + testsupport::ShellQuote("Caf\xC3\xA9") + " --setup health_check_interval=300");
  const std::string pulled = dir_ + "/setup-pulled", pushed = dir_ + "/setup-pushed.zip";
  StartSim({Await(0) + ", {\"pull\": {\"job\": \"8210\", \"save\": " + JsonString(pulled) + "}}, " + Await(1) +
            ", {\"push\": {\"job\": \"9210\", \"file\": " + JsonString(pushed) + ", \"name\": \"setup.zip\"}}"});
  // Out of service (operation mode word 1): the setup jobs run.
  const uint16_t outOfService = 1;
  Poke(3, 38, &outOfService, 2);
  TransferLink& link = NewLink(2);
  Connect(link);
  link.m_nFilePhase = 1;
  Go(0);
  const std::string done = AwaitFinished(link, 1);
  ASSERT_EQ(JsonField(done, "event"), "pulled") << done;
  EXPECT_EQ(JsonField(done, "info").substr(0, 20), "readsetup.json.zip||");
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));

  // The file as the host reads it, and the one it sends back with another header.
  const std::string py =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.namelist() == ['readsetup.json'], z.namelist()\n"
      "doc = json.loads(z.read('readsetup.json').decode('utf-8'))\n"
      "items = {k: v for group in doc.values() for k, v in group.items()}\n"
      "print(items['receipt_header1']['value'] + '|' + items['health_check_interval']['value'])\n"
      "for group in doc.values():\n"
      "    if 'receipt_header1' in group: group['receipt_header1']['value'] = 'Bonjour'\n"
      "with zipfile.ZipFile(sys.argv[2], 'w') as out: out.writestr('readsetup.json', json.dumps(doc, indent=4))\n";
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/setup.py", py));
  const testsupport::CommandResult r = testsupport::RunCommand(
      "python3 " + testsupport::ShellQuote(dir_ + "/setup.py") + " " + testsupport::ShellQuote(pulled) + " " +
      testsupport::ShellQuote(pushed) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Caf\xC3\xA9|300\n");

  link.m_nFilePhase = 1;
  link.DisarmWatchdog();
  Go(1);
  const std::string back = AwaitFinished(link, 2);
  EXPECT_EQ(JsonField(back, "event"), "pushed") << back;
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  EXPECT_STREQ(link.m_ATMInfo.Get_SetupValue(CATMSoftwareInfoAPI::GetSetupItemIdByKey("receipt_header1")), "Bonjour");
  EXPECT_STREQ(link.m_ATMInfo.Get_SetupValue(CATMSoftwareInfoAPI::GetSetupItemIdByKey("health_check_interval")),
               "300");
  // The received archive and the file it held are not left behind.
  EXPECT_FALSE(Exists("/setup.zip"));
}

}  // namespace
}  // namespace hostlink_test

namespace hostlink_test {
namespace {

// A setup archive whose entry names leave the root folder ("..", a drive, a leading separator)
// is refused whole over the real job path: answered 'i', nothing unpacked, nothing loaded. The
// archives are made by Python's zipfile, which keeps the names as given.
TEST_F(TransfersTest, SetupArchivesWithClimbingNamesAreRefused) {
  const char* const names[] = {"../x.json", "C:x.json", "/x.json", "..\\x.json", "sub/x.json", "x.json"};
  const size_t n = sizeof names / sizeof names[0];
  const std::string py =
      "import json, sys, zipfile\n"
      "doc = {'Host': {'receipt_header1': {'value': 'Hostile'}}}\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr(zipfile.ZipInfo(sys.argv[2]), json.dumps(doc))\n"
      "assert zipfile.ZipFile(sys.argv[1]).namelist() == [sys.argv[2]]\n";
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/hostile.py", py));
  std::string script;
  for (size_t i = 0; i < n; ++i) {
    const std::string zip = dir_ + "/hostile" + std::to_string(i) + ".zip";
    const testsupport::CommandResult r =
        testsupport::RunCommand("python3 " + testsupport::ShellQuote(dir_ + "/hostile.py") + " " +
                                testsupport::ShellQuote(zip) + " " + testsupport::ShellQuote(names[i]) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    script += std::string(i ? ", " : "") + Await(i) + ", {\"push\": {\"job\": \"9210\", \"file\": " + JsonString(zip) +
              ", \"name\": \"setup.zip\"}}";
  }
  StartSim({script});
  const uint16_t outOfService = 1;
  Poke(3, 38, &outOfService, 2);
  TransferLink& link = NewLink(2);
  Connect(link);
  const int header = CATMSoftwareInfoAPI::GetSetupItemIdByKey("receipt_header1");
  const std::string before = link.m_ATMInfo.Get_SetupValue(header);
  ASSERT_NE(before, "Hostile");
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(names[i]);
    const bool plain = std::string(names[i]) == "x.json";
    link.m_nFilePhase = 1;
    link.DisarmWatchdog();
    Go(i);
    const std::string done = AwaitFinished(link, i + 1);
    EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
    if (plain) {
      // The same archive with a plain name is unpacked and loaded.
      EXPECT_EQ(JsonField(done, "event"), "pushed") << done;
      EXPECT_STREQ(link.m_ATMInfo.Get_SetupValue(header), "Hostile");
      continue;
    }
    EXPECT_EQ(JsonField(done, "result"), "i") << done;
    EXPECT_STREQ(link.m_ATMInfo.Get_SetupValue(header), before.c_str());
    EXPECT_FALSE(Exists("/x.json"));
    EXPECT_FALSE(Exists("/sub"));
    EXPECT_FALSE(testsupport::HostPathExists(root_ + "/../x.json"));
    EXPECT_FALSE(Exists("/setup.zip")) << "the refused archive is not kept";
  }
}

// Job 9010 stores the file in the downloaded-update folder that the setting names, the folder
// the update program searches; a package replaces every package an earlier delivery left there
// (zip or folder, of any of the four names), other files leave them alone.
TEST_F(TransfersTest, APackageReplacesEarlierPackagesInTheSettingsFolder) {
  testsupport::ScopedSetting folder("UPDATE_DOWNLOAD_DIR", "\\Incoming");
  const std::string patch = Bytes(3000, 5), notes = Bytes(500, 6);
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/patch", patch));
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/notes", notes));
  for (const char* stale : {"/Incoming/MASTER7.ZIP", "/Incoming/master7/Pelvor.exe", "/Incoming/PATCH.ZIP",
                            "/Incoming/MASTER/a.dll", "/Incoming/other.bin"}) {
    std::filesystem::create_directories(std::filesystem::path(Host(stale)).parent_path());
    ASSERT_TRUE(testsupport::WriteHostFile(Host(stale), "earlier")) << stale;
  }
  StartSim({"{\"push\": {\"file\": " + JsonString(dir_ + "/patch") + ", \"name\": \"patch7.zip\"}}, " + Await(0) +
            ", {\"push\": {\"file\": " + JsonString(dir_ + "/notes") + ", \"name\": \"notes.txt\"}}, " + Await(1) +
            ", {\"push\": {\"file\": " + JsonString(dir_ + "/patch") + ", \"name\": \"MASTER7.ZIP\"}}"});
  TransferLink& link = NewLink(2);
  Connect(link);
  link.m_nFilePhase = 1;
  EXPECT_EQ(JsonField(AwaitFinished(link, 1), "event"), "pushed");
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  EXPECT_EQ(testsupport::ReadHostFile(Host("/Incoming/patch7.zip")), patch);
  for (const char* gone : {"/Incoming/MASTER7.ZIP", "/Incoming/master7", "/Incoming/PATCH.ZIP", "/Incoming/MASTER"})
    EXPECT_FALSE(Exists(gone)) << gone;
  EXPECT_EQ(testsupport::ReadHostFile(Host("/Incoming/other.bin")), "earlier");
  EXPECT_FALSE(Exists("/UPDATE7"));
  EXPECT_EQ(Mailbox(), 3);

  link.m_nFilePhase = 1;
  link.DisarmWatchdog();
  Go(0);
  EXPECT_EQ(JsonField(AwaitFinished(link, 2), "event"), "pushed");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/Incoming/notes.txt")), notes);
  EXPECT_EQ(testsupport::ReadHostFile(Host("/Incoming/patch7.zip")), patch);

  // With the root folder as the update folder the package received there is the one kept.
  testsupport::ScopedSetting root("UPDATE_DOWNLOAD_DIR", "\\");
  link.m_nFilePhase = 1;
  link.DisarmWatchdog();
  Go(1);
  EXPECT_EQ(JsonField(AwaitFinished(link, 3), "event"), "pushed");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/MASTER7.ZIP")), patch);
}

// The hand-off to the update program, with the downloaded-update folder set otherwise: the host
// delivers a full package, the update program installs it; then a patch, and the patch is what
// the next run installs, over the application with its local files kept.
TEST_F(TransfersTest, AMasterThenAPatchDeliveredAreEachInstalled) {
  testsupport::ScopedSetting folder("UPDATE_DOWNLOAD_DIR", "\\Incoming");
  const std::string py =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for pair in sys.argv[2:]:\n"
      "        name, text = pair.split('=', 1)\n"
      "        z.writestr(name, text)\n";
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/pkg.py", py));
  auto makeZip = [&](const std::string& path, const std::string& entries) {
    const auto r = testsupport::RunCommand("python3 " + testsupport::ShellQuote(dir_ + "/pkg.py") + " " +
                                           testsupport::ShellQuote(path) + " " + entries + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  };
  makeZip(dir_ + "/master", "UpdateInfo.dat='AP 2.0' Pelvor.exe=v2.0 base.dll=base");
  makeZip(dir_ + "/patch", "UpdateInfo.dat='AP 2.1' Pelvor.exe=v2.1 fix.dll=fix");
  StartSim({"{\"push\": {\"file\": " + JsonString(dir_ + "/master") + ", \"name\": \"MASTER7.ZIP\"}}, " + Await(0) +
            ", {\"push\": {\"file\": " + JsonString(dir_ + "/patch") + ", \"name\": \"PATCH7.ZIP\"}}"});
  std::filesystem::create_directories(Host("/ATM"));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/ATM/Pelvor.exe"), "v1.0"));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/ATM/old.dll"), "old"));

  // The banking application's part: it takes mailbox code 3, sets update mode 1 and starts the
  // program, which is ended once it shows its outcome.
  auto runUpdate = [&](const char* title) {
    ASSERT_EQ(Mailbox(), 3);
    SetMailbox(0);
    ASSERT_NO_FATAL_FAILURE(SetRemoteUpdateMode());
    const std::string screen = Host("/.platform/paskin/screen.txt");
    unlink(screen.c_str());
    const std::string log = dir_ + "/update.log";
    testsupport::ChildProcess update([&] {
      setenv("PLATFORM_DEVICE_ROOT", root_.c_str(), 1);
      setenv("PLATFORM_DEBUG_OUTPUT", log.c_str(), 1);
      setenv("UPDATE_COUNT_PAUSE_MS", "0", 1);
      setenv("UPDATE_FILE_PAUSE_MS", "0", 1);
      const std::string program = TEST_BIN_DIR "/update";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    const bool shown = testsupport::PollUntil(
        [&] {
          const std::string s = testsupport::ReadHostFile(screen);
          return s.find("Update success !!") != std::string::npos || s.find("Update failed !!") != std::string::npos;
        },
        60000, 20);
    kill(update.pid(), SIGKILL);
    update.Wait();
    ASSERT_TRUE(shown) << testsupport::ReadHostFile(log);
    const std::string shownText = testsupport::ReadHostFile(screen);
    EXPECT_NE(shownText.find("Update success !!"), std::string::npos) << shownText << testsupport::ReadHostFile(log);
    EXPECT_NE(shownText.find(title), std::string::npos) << shownText;
  };

  TransferLink& link = NewLink(2);
  Connect(link);
  link.m_nFilePhase = 1;
  EXPECT_EQ(JsonField(AwaitFinished(link, 1), "event"), "pushed");
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  EXPECT_TRUE(Exists("/Incoming/MASTER7.ZIP"));
  runUpdate("AP 2.0");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/Pelvor.exe")), "v2.0");
  EXPECT_FALSE(Exists("/ATM/old.dll"));
  // Installed, the package no longer waits in the folder.
  EXPECT_FALSE(Exists("/Incoming/MASTER7.ZIP"));
  EXPECT_FALSE(Exists("/Incoming/MASTER7"));

  // A local file that a full package would take away, and a master an earlier agent left behind.
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/ATM/local.cfg"), "mine"));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/Incoming/MASTER7.ZIP"), testsupport::ReadHostFile(dir_ + "/master")));
  link.m_nFilePhase = 1;
  link.DisarmWatchdog();
  Go(0);
  EXPECT_EQ(JsonField(AwaitFinished(link, 2), "event"), "pushed");
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  runUpdate("AP 2.1");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/Pelvor.exe")), "v2.1");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/fix.dll")), "fix");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/base.dll")), "base");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/local.cfg")), "mine");
  EXPECT_FALSE(Exists("/Incoming/PATCH7.ZIP"));
  EXPECT_FALSE(Exists("/UPDATE7"));
}

// The agent and a running update program, two processes at once: a package the host delivers
// while the update program unpacks is refused 'D' and changes nothing the install reads; the
// install completes, and the host's next try after the run is stored and announced.
TEST_F(TransfersTest, ADeliveryWhileTheUpdateProgramRunsIsRefused) {
  testsupport::ScopedSetting folder("UPDATE_DOWNLOAD_DIR", "\\Incoming");
  const std::string patch = Bytes(2000, 7);
  ASSERT_TRUE(testsupport::WriteHostFile(dir_ + "/patch", patch));
  // A release of 400 files: unpacking it takes the update program a while (10 ms a file).
  std::filesystem::create_directories(Host("/Incoming"));
  const auto made = testsupport::RunCommand(
      "python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr(\"UpdateInfo.dat\", \"AP 3.0\")\n"
      "    z.writestr(\"Pelvor.exe\", \"v3.0\")\n"
      "    for i in range(400): z.writestr(\"lib/m%d.dll\" % i, \"module %d\" % i)\n' " +
      testsupport::ShellQuote(Host("/Incoming/MASTER7.ZIP")) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  std::filesystem::create_directories(Host("/ATM"));
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/ATM/Pelvor.exe"), "v2.0"));
  ASSERT_NO_FATAL_FAILURE(SetRemoteUpdateMode());
  SetMailbox(0);
  StartSim({Await(0) + ", {\"push\": {\"file\": " + JsonString(dir_ + "/patch") + ", \"name\": \"PATCH7.ZIP\"}}, " +
            Await(1) + ", {\"push\": {\"file\": " + JsonString(dir_ + "/patch") + ", \"name\": \"PATCH7.ZIP\"}}"});
  TransferLink& link = NewLink(2);
  Connect(link);

  const std::string screen = Host("/.platform/paskin/screen.txt");
  const std::string log = dir_ + "/update.log";
  testsupport::ChildProcess update([&] {
    setenv("PLATFORM_DEVICE_ROOT", root_.c_str(), 1);
    setenv("PLATFORM_DEBUG_OUTPUT", log.c_str(), 1);
    const std::string program = TEST_BIN_DIR "/update";
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  auto shows = [&](const char* text) { return testsupport::ReadHostFile(screen).find(text) != std::string::npos; };
  ASSERT_TRUE(testsupport::PollUntil([&] { return shows("[ Extracting... ]"); }, 60000, 5))
      << testsupport::ReadHostFile(log);
  link.m_nFilePhase = 1;
  Go(0);
  const std::string refused = AwaitFinished(link, 1);
  // Answered while the update program was still at work.
  const bool during = !shows("Update success !!") && !shows("Update failed !!");
  EXPECT_TRUE(during);
  EXPECT_EQ(JsonField(refused, "result"), "D") << refused;
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  EXPECT_EQ(Mailbox(), 0);
  const bool ended = testsupport::PollUntil([&] { return shows("Update success !!") || shows("Update failed !!"); },
                                            120000, 20);
  kill(update.pid(), SIGKILL);
  update.Wait();
  ASSERT_TRUE(ended) << testsupport::ReadHostFile(log);
  EXPECT_TRUE(shows("Update success !!")) << testsupport::ReadHostFile(log);
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/Pelvor.exe")), "v3.0");
  EXPECT_EQ(testsupport::ReadHostFile(Host("/ATM/lib/m399.dll")), "module 399");
  EXPECT_TRUE(std::filesystem::is_empty(Host("/Incoming")));

  // The run is over: the host's next try is stored and announced.
  Connect(link);
  link.m_nFilePhase = 1;
  link.DisarmWatchdog();
  Go(1);
  EXPECT_EQ(JsonField(AwaitFinished(link, 2), "event"), "pushed");
  EXPECT_TRUE(PumpUntil(link, [&] { return link.IsCloseWatchdogArmed() == TRUE; }));
  EXPECT_EQ(testsupport::ReadHostFile(Host("/Incoming/PATCH7.ZIP")), patch);
  EXPECT_EQ(Mailbox(), 3);
}

}  // namespace
}  // namespace hostlink_test
