// An update end to end: the monitoring-host simulator delivers a package to osprel over TLS (cut
// once and resumed), the agent stores it and sets the mailbox; then the banking application's
// part and the update program, which installs the package into "\ATM" and requests the reset.
// The package is made and unpacked by Python's zipfile.
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testsupport::ReadHostFile;
using testsupport::RunCommand;
using testsupport::ShellQuote;

const std::string kBin = TEST_BIN_DIR;
const std::string kPython = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
const std::string kTools = std::string(TEST_SOURCE_DIR) + "/tools";

// The job-9010 events of the host's log, one per line: event, answer, trace, offset, crc_ok.
struct PushEvent {
  std::string event, answer, trace, offset, crcOk;
};

std::vector<PushEvent> ReadPushEvents(const std::string& jsonl) {
  static const char kFlatten[] =
      "import json,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  r=json.loads(l)\n"
      "  if r.get('job')!='9010' or not r.get('event'): continue\n"
      "  print('\\t'.join([r['event'],r.get('answer',''),r.get('trace',''),str(r.get('offset','')),"
      "str(r.get('crc_ok',''))]))\n";
  const auto r = RunCommand(kPython + " -c " + ShellQuote(kFlatten) + " " + ShellQuote(jsonl));
  EXPECT_EQ(r.status, 0);
  std::vector<PushEvent> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == '\t')
        f.emplace_back();
      else
        f.back() += c;
    }
    f.resize(5);
    out.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return out;
}

// Every file below `dir`, by its path relative to it, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec))
      out[fs::relative(it->path(), dir, ec).generic_string()] = ReadHostFile(it->path().string());
  }
  return out;
}

std::string CrcHex(const std::string& data) {
  char text[9];
  snprintf(text, sizeof text, "%08lX", crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  return text;
}

uint16_t Mailbox(const std::string& root) {
  // The remote-command mailbox: NVRAM system area 2, offset 2905, two bytes little-endian.
  const auto b = testsupport::HostFileBytes(root + "/.platform/nvram/area02.bin", 2905, 2);
  return b.size() == 2 ? uint16_t(b[0] | b[1] << 8) : 0xFFFF;
}

TEST(UpdateEndToEnd, HostDeliversAgentStoresUpdateInstallsAndRequestsTheReset) {
  testsupport::TempDir work("update-e2e");
  const std::string root = work.Host("root");

  // The agent's part, as the demo scene plays it (under ctest with the test PKI made once for the
  // run; otherwise the scene makes its own).
  const char* pki = getenv("HOSTLINK_TEST_PKI");
  const auto agent = RunCommand(kPython + " " + ShellQuote(kTools + "/demo/update_e2e.py") + " " +
                                    ShellQuote(kBin + "/..") + " --agent-only --work " + ShellQuote(work.path()) +
                                    (pki && *pki ? " --pki " + ShellQuote(pki) : std::string()) + " 2>&1",
                                100000);
  EXPECT_EQ(agent.status, 0) << agent.out;
  const std::string package = ReadHostFile(work.Host("MASTER7.ZIP"));
  ASSERT_GT(package.size(), 3u * 4096) << "the cut must leave blocks to resume";
  {
    SCOPED_TRACE("the host's delivery: cut after two blocks, then resumed from the agent's part");
    const auto events = ReadPushEvents(work.Host("host.jsonl"));
    ASSERT_EQ(events.size(), 4u) << agent.out;
    EXPECT_EQ(events[0].event, "resume_offer");
    EXPECT_EQ(events[0].answer, "noresume|0");
    EXPECT_EQ(events[1].event, "cut");
    EXPECT_EQ(events[1].trace, "1M4096 1M4096");
    EXPECT_EQ(events[2].event, "resume_offer");
    EXPECT_EQ(events[2].answer, "yesresume|8192|" + CrcHex(package.substr(0, 8192)));
    EXPECT_EQ(events[3].event, "pushed");
    EXPECT_EQ(events[3].offset, "8192");
    // The rest in blocks of 4096 bytes, the last one 'E', each taken with '1'.
    std::string rest;
    for (size_t at = 8192; at < package.size(); at += 4096) {
      if (!rest.empty()) rest += ' ';
      rest += at + 4096 < package.size() ? "1M4096" : "1E" + std::to_string(package.size() - at);
    }
    EXPECT_EQ(events[3].trace, rest);
  }
  {
    SCOPED_TRACE("the agent stored the package in the update folder and set the mailbox");
    EXPECT_EQ(ReadHostFile(root + "/UPDATE7/MASTER7.ZIP"), package);
    EXPECT_FALSE(testsupport::HostPathExists(root + "/MASTER7.ZIP")) << "moved out of the root folder";
    EXPECT_EQ(Mailbox(root), 3);
    const std::string log = ReadHostFile(root + "/Osprel.LOG");
    EXPECT_NE(log.find("Vigilon Agent End Version["), std::string::npos) << "SIGTERM reached the dialog";
  }
  const auto before = Tree(root + "/ATM");
  ASSERT_TRUE(before.count("old.dll")) << "the old application the update replaces";

  // The banking application's part: it takes code 3, sets update mode 1 and starts the program.
  ASSERT_EQ(RunCommand(kPython + " " + ShellQuote(kTools + "/devroot/build_devroot.py") + " " + ShellQuote(root) +
                       " --set-u16 2:2905=0 >/dev/null")
                .status,
            0);
  ASSERT_EQ(RunCommand(ShellQuote(kBin + "/regtool") + " --root " + ShellQuote(root) +
                       " set 'HKEY_LOCAL_MACHINE\\SOFTWARE\\ATM\\APP' RMSFileUpdate dword:1")
                .status,
            0);
  const std::string requests = root + "/.platform/rst1/requests";
  {
    const std::string updateLog = work.Host("update.log");
    testsupport::ChildProcess update([&] {
      setenv("PLATFORM_DEVICE_ROOT", root.c_str(), 1);
      setenv("PLATFORM_DEBUG_OUTPUT", updateLog.c_str(), 1);
      const std::string program = kBin + "/update";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // The reset ends the program on the machine; here the test ends it once the request is
    // recorded, sparing the wait that follows it.
    EXPECT_TRUE(testsupport::PollUntil([&] { return testsupport::HostFileSize(requests) > 0; }, 60000, 50))
        << ReadHostFile(updateLog);
    kill(update.pid(), SIGKILL);
    update.Wait();
  }
  {
    SCOPED_TRACE("update installed the package into \\ATM and requested the reset");
    EXPECT_EQ(ReadHostFile(requests), std::string(1, '\x01'));
    EXPECT_NE(ReadHostFile(root + "/.platform/paskin/screen.txt").find("Update success !!"), std::string::npos);
    // What Python's zipfile unpacks from the host's package, less the title file the install
    // reads and removes.
    const std::string expected = work.Host("expected");
    ASSERT_EQ(RunCommand(kPython + " -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                         ShellQuote(work.Host("MASTER7.ZIP")) + " " + ShellQuote(expected))
                  .status,
              0);
    auto want = Tree(expected);
    ASSERT_EQ(want.erase("UpdateInfo.dat"), 1u);
    ASSERT_GE(want.size(), 4u);
    const auto after = Tree(root + "/ATM");
    EXPECT_EQ(after.size(), want.size());
    for (const auto& f : want) {
      const auto it = after.find(f.first);
      EXPECT_TRUE(it != after.end() && it->second == f.second) << f.first;
    }
    EXPECT_FALSE(after.count("old.dll")) << "the full package replaces \\ATM whole";
  }
}

// With the downloaded-update folder set otherwise (the agent and the update program both honour
// the setting), or on Windows CE 6 (its own folder and package name), the scene pushes the package
// under the name that machine's update program takes, and finds it stored there.
TEST(UpdateEndToEnd, TheSceneFindsThePackageInTheSetFolder) {
  const struct {
    const char* env;
    const char* folder;  // as the machine names it, and below the device root
    const char* host;
    const char* name;
  } rows[] = {
      {"PLATFORM_UPDATE_DOWNLOAD_DIR='\\Incoming' ", "\\Incoming", "Incoming", "MASTER7.ZIP"},
      {"PLATFORM_OS_VERSION=6.0 ", "\\UPDATE\\KV4810CE", "UPDATE/KV4810CE", "MASTER.ZIP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    testsupport::TempDir work("update-e2e-set");
    const std::string root = work.Host("root");
    const char* pki = getenv("HOSTLINK_TEST_PKI");
    const auto agent = RunCommand(std::string(row.env) + kPython + " " + ShellQuote(kTools + "/demo/update_e2e.py") +
                                      " " + ShellQuote(kBin + "/..") + " --agent-only --work " +
                                      ShellQuote(work.path()) +
                                      (pki && *pki ? " --pki " + ShellQuote(pki) : std::string()) + " 2>&1",
                                  100000);
    EXPECT_EQ(agent.status, 0) << agent.out;
    const std::string stored = std::string(row.folder) + "\\" + row.name;
    EXPECT_NE(agent.out.find(stored + ": the same bytes as the host's"), std::string::npos) << agent.out;
    EXPECT_EQ(ReadHostFile(root + "/" + row.host + "/" + row.name), ReadHostFile(work.Host(row.name)));
    EXPECT_FALSE(testsupport::HostPathExists(root + "/UPDATE7/MASTER7.ZIP"));
  }
}

}  // namespace
