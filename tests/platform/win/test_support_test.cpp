// The shared scaffolding itself: results of children and commands, time limits, clean-up.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win/debug.h"
#include "win/path.h"

namespace {

using namespace testsupport;

TEST(TestSupport, ChildResultsTellExitFromSignal) {
  struct Case {
    int (*body)();
    int want;
  } cases[] = {
      {[] { return 0; }, 0},
      {[] { return 42; }, 42},
      {[] { return 255; }, 255},
      {[] { return raise(SIGKILL); }, kKilledBySignal + SIGKILL},
      {[] { return raise(SIGTERM); }, kKilledBySignal + SIGTERM},
  };
  for (const auto& c : cases) EXPECT_EQ(RunInChild(c.body), c.want);
}

TEST(TestSupport, HungChildOrCommandIsKilledAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  int result = 0;
  EXPECT_NONFATAL_FAILURE(result = RunInChild([] { return pause(); }, 100), "was killed");
  EXPECT_EQ(result, kTimedOut);
  CommandResult r;
  // The sleeper is the shell's grandchild: the whole group goes. The limit leaves a loaded
  // machine time to start the shell, so that what it wrote before the kill is there to keep.
  EXPECT_NONFATAL_FAILURE(r = RunCommand("echo started; sleep 30 | cat", 2000), "was killed");
  EXPECT_EQ(r.status, kTimedOut);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(ElapsedMs(start), 15000);
}

TEST(TestSupport, CommandOutputAndStatus) {
  struct Case {
    std::string command;
    int status;
    std::string out;
  } cases[] = {
      {"printf 'a\\0b'", 0, std::string("a\0b", 3)},
      {"echo " + ShellQuote("it's $HOME") + "; exit 3", 3, "it's $HOME\n"},
      {"echo hidden >&2", 0, ""},
      {"kill -TERM $$", kKilledBySignal + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand("{ " + c.command + "; } 2>/dev/null");
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
  }
}

TEST(TestSupport, DeviceRootIsSetAndRemovedWithAll) {
  std::string path;
  {
    TempDeviceRoot root("support");
    path = root.path();
    EXPECT_EQ(plat::DeviceRoot(), path);
    EXPECT_EQ(root.Host("a"), root.Host("/a"));
    ASSERT_EQ(mkdir(root.Host("ro").c_str(), 0777), 0);
    ASSERT_TRUE(WriteHostFile(root.Host("ro/f"), "xyz"));
    EXPECT_EQ(ReadHostFile(root.Host("ro/f")), "xyz");
    EXPECT_EQ(HostFileSize(root.Host("ro/f")), 3);
    EXPECT_EQ(HostFileBytes(root.Host("ro/f"), 1, 5), (std::vector<unsigned char>{'y', 'z'}));
    ASSERT_EQ(chmod(root.Host("ro").c_str(), 0500), 0);  // its file can no longer be unlinked
  }
  EXPECT_FALSE(HostPathExists(path));
  EXPECT_NE(plat::DeviceRoot(), path);
}

TEST(TestSupport, ScopedSettingPutsTheOldValueBack) {
  setenv("PLATFORM_SUPPORT_PROBE", "old", 1);
  {
    ScopedSetting s("SUPPORT_PROBE", nullptr);
    EXPECT_EQ(getenv("PLATFORM_SUPPORT_PROBE"), nullptr);
    ScopedSetting t("SUPPORT_PROBE", std::string("new"));
    EXPECT_STREQ(getenv("PLATFORM_SUPPORT_PROBE"), "new");
  }
  EXPECT_STREQ(getenv("PLATFORM_SUPPORT_PROBE"), "old");
  unsetenv("PLATFORM_SUPPORT_PROBE");
  {
    ScopedEnv plain("SUPPORT_PLAIN_PROBE", "set");  // no prefix for variables the programs read themselves
    EXPECT_STREQ(getenv("SUPPORT_PLAIN_PROBE"), "set");
  }
  EXPECT_EQ(getenv("SUPPORT_PLAIN_PROBE"), nullptr);
}

TEST(TestSupport, CapturedDebugCanBeReadWhileThreadsWrite) {
  CapturedDebug debug;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 200; ++i) OutputDebugStringW(L"line");
    });
  }
  size_t seen = 0;
  PollUntil(
      [&] {
        const size_t now = debug.Lines().size();
        EXPECT_GE(now, seen);  // never loses what it already held
        seen = now;
        return now >= 800;
      },
      5000, 0);
  for (auto& w : writers) w.join();
  EXPECT_EQ(debug.Lines().size(), 800u);
  EXPECT_TRUE(debug.Has(L"line"));
}

}  // namespace

// A read that fails after the open (a process's /proc file once the process has ended, here a
// folder) gives what was read, never an exception that would end the test program.
TEST(TestSupport, AFileWhoseReadFailsGivesWhatWasRead) {
  std::string got = "unset";
  EXPECT_NO_THROW(got = testsupport::ReadHostFile("/tmp"));
  EXPECT_EQ(got, "");
  EXPECT_EQ(testsupport::ReadHostFile("/proc/self/stat").substr(0, std::to_string(getpid()).size() + 2),
            std::to_string(getpid()) + " (");
}
