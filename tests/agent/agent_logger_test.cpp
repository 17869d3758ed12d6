// The trace logger: line layout, ordering across threads, the file mutex shared with other
// processes (and appends without it), lines logged while the process ends, a log left inside a
// line, and the ANSI code page of the file.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "agent_test_util.h"
#include "win/clock.h"

namespace {

// ---- the child program of the exit tests ---------------------------------------------------------

// A fresh copy of this program (the exit handler must be installed before the logger starts) in
// which eight threads log without pause while the process ends; run with the setting below as
// "<exit|return> <before|after>[ alone]": exit() or main returning, the handler installed before
// or after the logger's first line (and so run after or before the logger's own exit handler),
// and with "alone" no threads beside main.
const char kExitChildSetting[] = "LOGGER_TEST_EXIT_CHILD";
constexpr int kExitThreads = 8;
std::atomic<int> g_exitLogged[kExitThreads];  // lines each thread has logged

// Logs what every thread had logged by then.
void ExitChildHandler() {
  int n[kExitThreads];
  for (int t = 0; t < kExitThreads; ++t) n[t] = g_exitLogged[t].load();
  AGENT_LOG(L"WARN", L"ExitHandler", L"exit handler %d %d %d %d %d %d %d %d", n[0], n[1], n[2], n[3], n[4], n[5], n[6],
            n[7]);
}

// Mode "late": the exit handler starts a thread whose line goes into a log that takes it only as
// fast as the test reads (a pipe), so that its append is under way when the process ends. The
// handler returns once told on the first of the two descriptors in this setting, and says so on
// the second.
const char kLateChildPipes[] = "LOGGER_TEST_LATE_PIPES";
constexpr int kLateChars = 16000;

void LateLineHandler() {
  std::thread([] { AGENT_LOG(L"INFO", L"Late", L"%s", std::wstring(kLateChars, L'y').c_str()); }).detach();
  int go = -1, leaving = -1;
  char c = 0;
  if (std::sscanf(std::getenv(kLateChildPipes), "%d:%d", &go, &leaving) != 2 || read(go, &c, 1) != 1 ||
      write(leaving, "l", 1) != 1)
    _exit(3);
}

class LoggerExitChild : public testing::Test {
 public:
  void TestBody() override {
    const std::string mode = std::getenv(kExitChildSetting);
    if (mode == "late") {
      std::atexit(LateLineHandler);  // runs after the logger's own exit handler
      AGENT_LOG(L"INFO", L"Main", L"start");
      return;
    }
    const bool handlerFirst = mode.find("before") != std::string::npos;
    if (handlerFirst) std::atexit(ExitChildHandler);
    AGENT_LOG(L"INFO", L"Main", L"start");
    if (!handlerFirst) std::atexit(ExitChildHandler);
    if (mode.find("alone") != std::string::npos) return;
    for (int t = 0; t < kExitThreads; ++t) {
      std::thread([t] {
        for (int i = 0;; ++i) {
          AGENT_LOG(L"INFO", L"Worker", L"T%d L%d", t, i);
          g_exitLogged[t].store(i + 1);
        }
      }).detach();
    }
    // Every thread is under way before the process starts to end.
    for (int t = 0; t < kExitThreads; ++t) {
      while (g_exitLogged[t].load() < 100) std::this_thread::yield();
    }
    if (mode.compare(0, 4, "exit") == 0) std::exit(0);
  }
};

// Registered only in that child, so that no test run sees it on its own.
const bool kExitChildRegistered = [] {
  if (!std::getenv(kExitChildSetting)) return false;
  testing::RegisterTest("LoggerExitChild", "ThreadsLogWhileTheProcessEnds", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new LoggerExitChild; });
  return true;
}();

// ---- the tests ------------------------------------------------------------------------------------

const std::regex kLine(R"(^\[\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[(INFO|EROR|WARN)\] \[(.{40})\] (.*)$)");
const std::regex kCreation(R"(^Osprel Logger Created \[\d+\]\[-?\d+\]$)");

// A forked child standing for another program that holds the file mutex (an exclusive flock on
// its file): tells `held` once it does and keeps it until a byte comes on `release`.
int HoldFileMutex(const std::string& lockPath, int held, int release) {
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
  char c = 0;
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  if (write(held, "h", 1) != 1) return 2;
  if (read(release, &c, 1) != 1) return 3;
  flock(fd, LOCK_UN);
  return 0;
}

class LoggerTest : public agenttest::AgentRootFixture {
 protected:
  LoggerTest() : AgentRootFixture("agent-log") {}
  void TearDown() override {
    AgentRootFixture::TearDown();
    plat::SetClock(nullptr);
  }

  // The file's lines, without their line feeds.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The message part of the single logged line behind the creation line.
  std::string OnlyMessage() {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 2u);
    // The stamp, level and label are matched alone: std::regex recurses per character, which
    // long messages would turn into a stack overflow under ThreadSanitizer.
    const size_t kPrefix = 71;  // "[MM/DD hh:mm:ss.mmm] [LEVL] [" + 40 + "] "
    if (lines.size() != 2 || lines[1].size() < kPrefix || !std::regex_match(lines[1].substr(0, kPrefix) + "x", kLine))
      return "<no line>";
    return lines[1].substr(kPrefix);
  }
  std::vector<std::wstring> Debug() { return debug_.Lines(); }

  testsupport::CapturedDebug debug_;
};

TEST_F(LoggerTest, EveryRunOpensWithTheCreationLineAndAppends) {
  AGENT_LOG(L"INFO", L"Run", L"first run");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kCreation)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kLine)) << lines[1];

  CAgentLogger::Shutdown();  // a new run of the writer, as after a restart
  GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"WARN", L"Run");
  GetLogger().WriteMessage(L"second run");
  lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[2], kCreation)) << lines[2];
  EXPECT_NE(lines[1].find("first run"), std::string::npos);
  EXPECT_NE(lines[3].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[3].find("second run"), std::string::npos);
}

TEST_F(LoggerTest, HeaderHasLocalTimeLevelAndFortyCharacterName) {
  // 2024-03-05 07:08:09.123 UTC; the stamp is local time.
  const int64_t unixSeconds = 1709622489;
  plat::ManualClock clock(plat::kEpochDiff100ns + unixSeconds * 10000000LL + 1230000);
  plat::SetClock(&clock);
  time_t t = time_t(unixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%02d/%02d %02d:%02d:%02d.123] ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);

  const std::string forty = "CVigilonWinCEAgentDlg::OnTimerProcessMsg";  // exactly 40
  struct Case {
    const wchar_t* level;
    std::wstring where;
    std::string name;  // as written
  } cases[] = {
      {L"INFO", L"LookUp_HOST", "LookUp_HOST" + std::string(29, ' ')},
      {L"EROR", std::wstring(forty.begin(), forty.end()), forty},
      {L"WARN", std::wstring(forty.begin(), forty.end()) + L"::AndMore", forty},
      {L"INFO", L"", std::string(40, ' ')},
  };
  for (const auto& c : cases) {
    AGENT_LOG(c.level, c.where.c_str(), L"via macro");
    GetLogger().WriteHeader(L"[%s] [%-40.40s] ", c.level, c.where.c_str());
    GetLogger().WriteMessage(L"via pair");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1 + 2 * (sizeof cases / sizeof cases[0]));
  size_t i = 1;
  for (const auto& c : cases) {
    std::string level(c.level, c.level + 4);
    std::string head = std::string(stamp) + "[" + level + "] [" + c.name + "] ";
    EXPECT_EQ(lines[i++], head + "via macro");
    EXPECT_EQ(lines[i++], head + "via pair");
  }
}

TEST_F(LoggerTest, MessageEndsWithExactlyOneLineFeed) {
  struct Case {
    const wchar_t* message;
    std::string written;  // message part, line feed included
  } cases[] = {
      {L"plain", "plain\n"},
      {L"already ended\n", "already ended\n"},
      {L"", "\n"},
      {L"two\n\n", "two\n\n"},
      {L"carriage\r", "carriage\r\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    AGENT_LOG(L"INFO", L"Newline", L"%s", c.message);
    GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"INFO", L"Newline");
    GetLogger().WriteMessage(L"%s", c.message);
    expected += c.written + c.written;
  }
  // Strip the headers (each is the same length) and compare what follows them.
  std::string log = ReadLog();
  std::string bodies;
  const size_t headerLen = std::string("[00/00 00:00:00.000] [INFO] [] ").size() + 40;
  size_t pos = log.find('\n') + 1;  // past the creation line
  while (pos < log.size()) {
    pos += headerLen;
    // A body runs to the next header (which starts with "[" right after a line feed) or the end.
    size_t next = log.find("\n[", pos);
    next = next == std::string::npos ? log.size() : next + 1;
    bodies += log.substr(pos, next - pos);
    pos = next;
  }
  EXPECT_EQ(bodies, expected);
}

TEST_F(LoggerTest, OverlongTextsAreCutToTheirBuffers) {
  const std::wstring huge(20000, L'x');
  AGENT_LOG(L"INFO", L"Cut", L"%s", huge.c_str());
  EXPECT_EQ(OnlyMessage(), std::string(16383, 'x'));
  auto debug = Debug();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], std::wstring(4095, L'x'));

  CAgentLogger::Shutdown();
  std::remove(Host("Osprel.LOG").c_str());
  GetLogger().WriteHeader(L"%s", huge.c_str());
  GetLogger().WriteMessage(L"end");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Stamp (21 characters), header text cut to 16383, then the message.
  EXPECT_EQ(lines[1].size(), 21u + 16383u + 3u);
  EXPECT_EQ(lines[1].substr(21 + 16383), "end");
}

// The debugger's copy is the message as a zero-terminated text: it ends at a zero character.
TEST_F(LoggerTest, DebuggerCopyEndsAtAZero) {
  AGENT_LOG(L"INFO", L"Dbg", L"ab%cde", 0);
  auto debug = Debug();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], L"ab");
}

TEST_F(LoggerTest, DebuggerGetsTheBareMessage) {
  AGENT_LOG(L"WARN", L"Dbg", L"value %d [%s] [%S]", 42, L"wide", "narrow");
  OutputDebugTrace(L"%S|%d", "trace", 7);
  EXPECT_EQ(OnlyMessage(), "value 42 [wide] [narrow]");
  auto debug = Debug();
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], L"value 42 [wide] [narrow]");
  EXPECT_EQ(debug[1], L"trace|7");
}

TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLinesInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        if (t % 2) {
          AGENT_LOG(L"INFO", L"Worker", L"T%d L%d", t, i);
        } else {
          GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"INFO", L"Worker");
          GetLogger().WriteMessage(L"T%d L%d\n", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t(1 + kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  const std::regex body(R"(^T(\d+) L(\d+)$)");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    std::string msg = m[3];
    ASSERT_TRUE(std::regex_match(msg, b, body)) << lines[i];
    int t = std::stoi(b[1]), n = std::stoi(b[2]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach);
}

TEST_F(LoggerTest, HeaderWithoutMessageBlocksNoOne) {
  std::thread([] { GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"INFO", L"Forgotten"); }).join();
  GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"INFO", L"Replaced");

  // Another thread must get its line through at once.
  auto other = std::async(std::launch::async, [] { AGENT_LOG(L"INFO", L"Other", L"other thread"); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"INFO", L"Kept");
  GetLogger().WriteMessage(L"own line");
  std::string log = ReadLog();
  EXPECT_EQ(log.find("Forgotten"), std::string::npos);
  EXPECT_EQ(log.find("Replaced"), std::string::npos);
  EXPECT_NE(log.find("other thread"), std::string::npos);
  EXPECT_NE(log.find("[Kept" + std::string(36, ' ') + "] own line\n"), std::string::npos);
}

TEST_F(LoggerTest, BatchIsDroppedWhileAnotherProcessHoldsTheFileMutex) {
  AGENT_LOG(L"INFO", L"Mutex", L"before");
  ASSERT_NE(ReadLog().find("before"), std::string::npos);
  const std::string lockPath = plat::NamedObjectPath("mutex", L"KVDbgApi");

  CAgentLogger::Shutdown();  // fork from a process without a writer thread
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  testsupport::ChildProcess holder([&] { return HoldFileMutex(lockPath, held[1], release[0]); });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);

  // Timed from before the line is queued: the writer may start its wait for the mutex before
  // this thread runs again.
  auto t0 = std::chrono::steady_clock::now();
  AGENT_LOG(L"INFO", L"Mutex", L"dropped");
  EXPECT_TRUE(CAgentLogger::Flush());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

  ASSERT_EQ(write(release[1], "r", 1), 1);
  EXPECT_EQ(holder.Wait(), 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);

  AGENT_LOG(L"INFO", L"Mutex", L"after");
  std::string log = ReadLog();
  EXPECT_NE(log.find("before"), std::string::npos);
  EXPECT_EQ(log.find("dropped"), std::string::npos);
  EXPECT_NE(log.find("after"), std::string::npos);
}

TEST_F(LoggerTest, FileIsInTheAnsiCodePage) {
  AGENT_LOG(L"INFO", L"Ansi", L"Caf\u00e9 \u20ac5 \u00fc\u4e2d");
  EXPECT_EQ(OnlyMessage(), "Caf\xe9 \x80" "5 \xfc?");
}

TEST_F(LoggerTest, ShutdownAndCleanExitLoseNothing) {
  for (int i = 0; i < 50; ++i) AGENT_LOG(L"INFO", L"Drain", L"queued %d", i);
  CAgentLogger::Shutdown();  // no Flush: the writer drains before it ends
  EXPECT_NE(ReadFile("Osprel.LOG").find("queued 49\n"), std::string::npos);

  EXPECT_EQ(testsupport::RunInChild([]() -> int {
              for (int i = 0; i < 500; ++i) AGENT_LOG(L"INFO", L"Drain", L"child %d", i);
              std::exit(0);  // the exit handler drains the queue
            }),
            0);
  std::string log = ReadLog();
  EXPECT_NE(log.find("child 499\n"), std::string::npos);
}

// Exit handlers and static destructors run after the thread's own thread-local objects are gone,
// and still log: both kinds of call must come out whole, and must not touch what is gone.
TEST_F(LoggerTest, LinesLoggedWhileTheProcessEndsAreWrittenWhole) {
  CAgentLogger::Shutdown();  // fork from a process without a writer thread
  EXPECT_EQ(testsupport::RunInChild([]() -> int {
              AGENT_LOG(L"INFO", L"Exit", L"running");
              std::atexit([] {
                AGENT_LOG(L"INFO", L"Exit", L"late %d", 1);
                GetLogger().WriteHeader(L"[%s] [%-40.40s] ", L"WARN", L"Exit");
                GetLogger().WriteMessage(L"late %d", 2);
              });
              std::exit(0);
            }),
            0);
  const std::string log = ReadLog();
  const size_t running = log.find(Line("INFO", "Exit", "running"));
  const size_t late1 = log.find(Line("INFO", "Exit", "late 1"));
  const size_t late2 = log.find(Line("WARN", "Exit", "late 2"));
  EXPECT_NE(running, std::string::npos) << log;
  EXPECT_NE(late1, std::string::npos) << log;
  EXPECT_NE(late2, std::string::npos) << log;
  EXPECT_LT(running, late1);
  EXPECT_LT(late1, late2);
}

// "[<level>] [<where padded to 40>] ", as a line has it behind its time stamp.
std::string Head(const char* level, const char* where) {
  std::string name = where;
  name.resize(40, ' ');
  return std::string("[") + level + "] [" + name + "] ";
}

// The text after the time stamp when `line` (without its line feed) opens with one, else empty.
std::string AfterStamp(const std::string& line) {
  static const char kShape[] = "[00/00 00:00:00.000] ";
  if (line.size() < 21) return std::string();
  for (size_t i = 0; i < 21; ++i) {
    if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i])
      return std::string();
  }
  return line.substr(21);
}

// The log's lines without their line feeds; false when the last one has none (a cut line).
bool SplitLines(const std::string& log, std::vector<std::string>& lines) {
  size_t at = 0;
  for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(log.substr(at, end - at));
  return at == log.size();
}

// Checks one child's log: every line whole; each thread's lines numbered from 0 without a gap or
// a step back; the exit handler's line there once, and every line a thread had logged before it.
void CheckExitLog(const std::string& log, const std::string& mode) {
  SCOPED_TRACE(mode);
  std::vector<std::string> lines;
  EXPECT_TRUE(SplitLines(log, lines)) << "the log ends inside a line";
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], kCreation)) << lines[0];
  const std::string worker = Head("INFO", "Worker");
  const std::string handler = Head("WARN", "ExitHandler") + "exit handler ";
  std::vector<int> next(kExitThreads, 0), before(kExitThreads, 0);
  int handlers = 0, bad = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string text = AfterStamp(lines[i]);
    int t = -1, n = -1, used = 0;
    if (text.compare(0, worker.size(), worker) == 0 &&
        std::sscanf(text.c_str() + worker.size(), "T%d L%d%n", &t, &n, &used) == 2 &&
        worker.size() + size_t(used) == text.size() && t >= 0 && t < kExitThreads) {
      if (n != next[t] && ++bad <= 5) ADD_FAILURE() << "thread " << t << ": line " << n << " where " << next[t] << " was due";
      next[t] = n + 1;
    } else if (text.compare(0, handler.size(), handler) == 0) {
      ++handlers;
      std::istringstream counts(text.substr(handler.size()));
      for (int& b : before) counts >> b;
    } else if (text != Head("INFO", "Main") + "start") {
      if (++bad <= 5) ADD_FAILURE() << "not a whole line: " << lines[i];
    }
  }
  EXPECT_EQ(handlers, 1);
  for (int t = 0; t < kExitThreads; ++t) EXPECT_GE(next[t], before[t]) << "thread " << t << " lost lines";
}

// The body of a child that runs the exit child in `root`.
std::function<int()> ExitChild(const char* mode, const std::string& root) {
  return [mode, root]() -> int {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 125;
    self[n] = '\0';
    setenv(kExitChildSetting, mode, 1);
    setenv("PLATFORM_DEVICE_ROOT", root.c_str(), 1);
    setenv("PLATFORM_DEBUG_OUTPUT", "none", 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return 126;
    execl(self, "logger_exit_child", "--gtest_filter=LoggerExitChild.*", static_cast<char*>(nullptr));
    return 127;
  };
}

// Runs the exit child in this test's root and gives its exit code.
int RunExitChild(const char* mode, const std::string& root) { return testsupport::RunInChild(ExitChild(mode, root)); }

// Eight threads log without pause while the process ends, by exit() or by main returning, and an
// exit handler logs before or after the logger's own one: nothing is cut, reordered or lost except
// what the end of the process takes from the tail of each thread.
TEST_F(LoggerTest, ThreadsLoggingWhileTheProcessEndsWriteWholeLinesInOrder) {
  const char* modes[] = {"exit before", "exit after", "return before", "return after"};
  for (int run = 0; run < 2 && !HasFailure(); ++run) {
    for (const char* mode : modes) {
      std::remove(Host("Osprel.LOG").c_str());
      ASSERT_EQ(RunExitChild(mode, Root()), 0) << mode;
      CheckExitLog(ReadFile("Osprel.LOG"), mode);
    }
  }
}

// The state letter of process `pid` ("R", "S", "Z", ...), or 0 when it cannot be read.
char ProcessState(pid_t pid) {
  const std::string stat = testsupport::ReadWhatCan("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A thread's append is under way when the process ends (the log is a pipe that the test reads
// only once the main thread has come to its last wait, or the process is gone): the end of the
// process waits for it, and the line goes in whole.
TEST_F(LoggerTest, TheEndOfTheProcessWaitsForAnAppendUnderWay) {
  const std::string path = Host("Osprel.LOG");
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  const int log = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log, 0);
  // Held open by the test while it waits for lines, so that the pipe does not end between appends.
  int holdOpen = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holdOpen, 0);
  const int room = fcntl(log, F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  ASSERT_LT(2 * room, kLateChars);  // what the pipe holds and what the test reads first
  int go[2], leaving[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(leaving), 0);
  for (int fd : {go[1], leaving[0]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::string pipes = std::to_string(go[0]) + ":" + std::to_string(leaving[1]);
  testsupport::ScopedEnv setting(kLateChildPipes, pipes.c_str());
  testsupport::ChildProcess child(ExitChild("late", Root()));
  close(go[0]);
  close(leaving[1]);
  // The late line has begun to come: it is longer than the pipe holds, so its append now waits in
  // its write until the test reads on.
  std::string text;
  char buf[4096];
  fcntl(log, F_SETFL, 0);
  while (text.find("[Late") == std::string::npos) {
    const ssize_t n = read(log, buf, sizeof buf);
    ASSERT_GT(n, 0) << text;
    text.append(buf, size_t(n));
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  char c = 0;
  ASSERT_EQ(read(leaving[0], &c, 1), 1);
  // The main thread goes on to the end of the process: it either waits there for the append
  // (asleep) or, not waiting, has ended the process.
  char state = 0;
  for (int i = 0; i < 30000; ++i) {
    state = ProcessState(child.pid());
    if (state == 0 || state == 'S' || state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(state == 'S' || state == 'Z') << state;
  close(holdOpen);
  for (ssize_t n; (n = read(log, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  EXPECT_EQ(child.Wait(), 0);
  for (int fd : {log, go[1], leaving[0]}) close(fd);

  std::vector<std::string> lines;
  EXPECT_TRUE(SplitLines(text, lines)) << "the log ends inside a line";
  ASSERT_EQ(lines.size(), 3u) << text.substr(0, 300);
  EXPECT_TRUE(std::regex_match(lines[0], kCreation)) << lines[0];
  EXPECT_EQ(AfterStamp(lines[1]) + "\n", Line("INFO", "Main", "start"));
  EXPECT_EQ(AfterStamp(lines[2]) + "\n", Line("INFO", "Late", std::string(kLateChars, 'y')));
}

// The file mutex still guards the lines logged after the writer has stopped at exit: while another
// program holds it, they wait for it and are dropped after 100 ms, not written beside its own.
TEST_F(LoggerTest, LinesLoggedAfterTheWriterStoppedAtExitWaitForTheFileMutex) {
  const std::string lockPath = plat::NamedObjectPath("mutex", L"KVDbgApi");
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  testsupport::ChildProcess holder([&] { return HoldFileMutex(lockPath, held[1], release[0]); });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(RunExitChild("exit before alone", Root()), 0);
  ASSERT_EQ(write(release[1], "r", 1), 1);
  EXPECT_EQ(holder.Wait(), 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
  EXPECT_EQ(ReadFile("Osprel.LOG").find("exit handler"), std::string::npos);
}

// Puts a file where the platform keeps its named objects, so that no named mutex can be made.
void BlockNamedObjects(const std::string& root) {
  std::filesystem::remove_all(root + "/.platform/objects");
  std::filesystem::create_directories(root + "/.platform");
  ASSERT_TRUE(testsupport::WriteHostFile(root + "/.platform/objects", ""));
  HANDLE m = CreateMutexW(nullptr, FALSE, L"KVDbgApi");
  EXPECT_EQ(m, nullptr);
  if (m) CloseHandle(m);
}

// The other program of the cut-append test: asked on `g_askOther` from inside the appending
// program's write (its size-limit signal comes between the part that went in and the failure of
// the rest), it appends a line of its own, then answers on `g_otherDone`.
int g_askOther = -1, g_otherDone = -1;
volatile sig_atomic_t g_otherAsked = 0;
void AskOtherToAppend(int) {
  char c = 0;
  if (g_otherAsked || g_askOther < 0) return;
  g_otherAsked = 1;
  if (write(g_askOther, "a", 1) == 1) (void)!read(g_otherDone, &c, 1);
}

// The disk fills in the middle of an append, not the first of the run (a file-size limit stands
// in for it). With the file mutex the cut part is taken back, unless another program appended
// behind it meanwhile; without the mutex it stays. Either way the next line starts a line of its
// own instead of continuing the cut one.
TEST_F(LoggerTest, AppendCutByAFullDiskLeavesNoPartLine) {
  struct Case {
    const char* what;
    bool mutex;
    bool otherAppends;
    bool cutStays;
  } cases[] = {
      {"with the mutex", true, false, false},
      {"with the mutex, another program appending behind the cut", true, true, true},
      {"without the mutex", false, false, true},
  };
  const std::string path = Host("Osprel.LOG");
  const std::string cutLine = Line("INFO", "Disk", "cut " + std::string(500, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAgentLogger::Shutdown();  // fork from a process without a writer thread
    std::filesystem::remove_all(Root() + "/.platform/objects");
    if (!c.mutex) BlockNamedObjects(Root());
    std::remove(path.c_str());
    int ask[2], done[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(done), 0);
    testsupport::ChildProcess other([&]() -> int {
      close(ask[1]);  // so that it sees the end once the appending program has gone
      close(done[0]);
      char a = 0;
      if (read(ask[0], &a, 1) != 1) return 1;  // never asked
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || write(fd, "other\n", 6) != 6) return 2;
      close(fd);
      return write(done[1], "d", 1) == 1 ? 0 : 3;
    });
    close(ask[0]);
    close(done[1]);
    const int logged = testsupport::RunInChild([&]() -> int {
      if (c.otherAppends) {
        g_askOther = ask[1];
        g_otherDone = done[0];
        signal(SIGXFSZ, AskOtherToAppend);
      } else {
        signal(SIGXFSZ, SIG_IGN);
      }
      AGENT_LOG(L"INFO", L"Disk", L"first");
      if (!CAgentLogger::Flush()) return 10;
      rlimit room{};
      if (getrlimit(RLIMIT_FSIZE, &room) != 0) return 11;
      // 100 bytes more fit: not the whole line.
      const rlimit full{rlim_t(testsupport::HostFileSize(path) + 100), room.rlim_max};
      if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 12;
      AGENT_LOG(L"INFO", L"Disk", L"cut %s", std::wstring(500, L'x').c_str());
      if (!CAgentLogger::Flush()) return 13;
      if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 14;
      AGENT_LOG(L"INFO", L"Disk", L"after");
      return CAgentLogger::Flush() ? 0 : 15;
    });
    close(ask[1]);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(other.Wait(), c.otherAppends ? 0 : 1);
    close(done[0]);

    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(ReadFile("Osprel.LOG"), lines)) << ReadFile("Osprel.LOG");
    size_t at = 0;
    if (c.mutex) {
      ASSERT_GT(lines.size(), at);
      EXPECT_TRUE(std::regex_match(lines[at++], kCreation)) << lines[at - 1];
    }
    ASSERT_GT(lines.size(), at);
    EXPECT_EQ(AfterStamp(lines[at++]) + "\n", Line("INFO", "Disk", "first"));
    if (c.cutStays) {
      // The 100 bytes that went in, the stamp first, ended by the other line or a line end.
      ASSERT_GT(lines.size(), at);
      const std::string cut = lines[at++];
      const std::string rest = c.otherAppends ? "other" : "";
      ASSERT_EQ(cut.size(), 100u + rest.size()) << cut;
      EXPECT_EQ(cut.substr(21, 79), cutLine.substr(0, 79)) << cut;
      EXPECT_EQ(cut.substr(100), rest);
    }
    ASSERT_EQ(lines.size(), at + 1) << ReadFile("Osprel.LOG");
    EXPECT_EQ(AfterStamp(lines[at]) + "\n", Line("INFO", "Disk", "after"));
    if (HasFailure()) break;
  }
}

// A program that holds the file mutex is killed in the middle of a line: the next program to take
// the mutex, though its own first append is long done, ends that line before its own.
TEST_F(LoggerTest, ALineCutByAHolderThatDiedIsEndedByTheNextHolder) {
  CAgentLogger::Shutdown();  // fork from a process without a writer thread
  const std::string path = Host("Osprel.LOG");
  const std::string cut = "[12/31 23:59:59.999] [INFO] [Cut";
  int ready[2], go[2], held[2], never[2];
  for (int* p : {ready, go, held, never}) ASSERT_EQ(pipe(p), 0);
  testsupport::ChildProcess survivor([&]() -> int {
    AGENT_LOG(L"INFO", L"Survivor", L"first");
    if (!CAgentLogger::Flush()) return 1;
    char c = 0;
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return 2;
    AGENT_LOG(L"INFO", L"Survivor", L"after");
    return CAgentLogger::Flush() ? 0 : 3;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  testsupport::ChildProcess killed([&]() -> int {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"KVDbgApi");
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 1;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, cut.data(), cut.size()) != ssize_t(cut.size())) return 2;
    char n = 0;
    if (write(held[1], "h", 1) != 1) return 3;
    return read(never[0], &n, 1) == 1 ? 4 : 5;  // killed while it waits here
  });
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.Wait(), testsupport::kKilledBySignal + SIGKILL);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(survivor.Wait(), 0);
  for (int* p : {ready, go, held, never}) {
    close(p[0]);
    close(p[1]);
  }

  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(ReadFile("Osprel.LOG"), lines)) << ReadFile("Osprel.LOG");
  ASSERT_EQ(lines.size(), 4u) << ReadFile("Osprel.LOG");
  EXPECT_TRUE(std::regex_match(lines[0], kCreation)) << lines[0];
  EXPECT_EQ(AfterStamp(lines[1]) + "\n", Line("INFO", "Survivor", "first"));
  EXPECT_EQ(lines[2], cut);
  EXPECT_EQ(AfterStamp(lines[3]) + "\n", Line("INFO", "Survivor", "after"));
}

// One program of the append tests: logs `appends` appends of `linesPerAppend` lines each (each
// append on its own, a Flush after it), line i being "P<p> L<i>" and `filler`. Its first append
// is made before it tells `ready` (the file mutex is then open, or was refused) and waits for `go`.
int AppendLines(int p, int appends, int linesPerAppend, const std::wstring& filler, int ready, int go) {
  int line = 0;
  for (int a = 0; a < appends; ++a) {
    for (int k = 0; k < linesPerAppend; ++k, ++line) AGENT_LOG(L"INFO", L"Appender", L"P%d L%d%s", p, line, filler.c_str());
    if (!CAgentLogger::Flush(INFINITE)) return 2;  // the test's time limit bounds the wait
    if (a == 0) {
      char c = 0;
      if (write(ready, "r", 1) != 1 || read(go, &c, 1) != 1) return 1;
    }
  }
  return 0;
}

// Programs with the file mutex and programs without it (their one try to open it failed) append
// to the log at the same moments: each line of each goes in whole, once and in its order, none
// over or glued to another. Appends of single lines meet most often; batches beyond the run-time's
// stream buffer must still go in one write.
TEST_F(LoggerTest, ProcessesWithAndWithoutTheFileMutexAppendWholeLines) {
  struct Case {
    const char* what;
    int holders;  // programs with the file mutex
    int others;   // programs without it
    int appends;
    int linesPerAppend;
    size_t fillerChars;
  } cases[] = {
      {"single lines, none with the mutex", 0, 4, 1000, 1, 0},
      {"single lines, two with the mutex and two without", 2, 2, 1000, 1, 0},
      {"batches of 19 KB, one with the mutex and two without", 1, 2, 60, 40, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAgentLogger::Shutdown();  // fork from a process without a writer thread
    std::filesystem::remove_all(Root() + "/.platform/objects");
    std::remove(Host("Osprel.LOG").c_str());
    const int processes = c.holders + c.others;
    const std::wstring filler(c.fillerChars, L'x');
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<testsupport::ChildProcess> appenders;
    auto start = [&](int p) {
      appenders.emplace_back([&, p] { return AppendLines(p, c.appends, c.linesPerAppend, filler, ready[1], go[0]); });
      char r = 0;
      ASSERT_EQ(read(ready[0], &r, 1), 1);
    };
    // The holders open the mutex first; then it can no longer be made, and the others go without.
    for (int p = 0; p < c.holders; ++p) start(p);
    BlockNamedObjects(Root());
    for (int p = c.holders; p < processes; ++p) start(p);
    ASSERT_EQ(write(go[1], std::string(size_t(processes), 'g').data(), size_t(processes)), processes);
    for (auto& a : appenders) EXPECT_EQ(a.Wait(100000), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    std::vector<std::string> lines;
    EXPECT_TRUE(SplitLines(ReadFile("Osprel.LOG"), lines)) << "the log ends inside a line";
    const std::string head = Head("INFO", "Appender");
    const std::string tail(c.fillerChars, 'x');
    const int each = c.appends * c.linesPerAppend;
    std::vector<int> next(size_t(processes), 0);
    int bad = 0, created = 0;
    for (const std::string& line : lines) {
      if (line.compare(0, 7, "Osprel ") == 0 && std::regex_match(line, kCreation)) {
        ++created;
        continue;
      }
      const std::string text = AfterStamp(line);
      int p = -1, i = -1, used = 0;
      if (text.compare(0, head.size(), head) == 0 &&
          std::sscanf(text.c_str() + head.size(), "P%d L%d%n", &p, &i, &used) == 2 && p >= 0 && p < processes &&
          i == next[size_t(p)] && text.compare(head.size() + size_t(used), std::string::npos, tail) == 0) {
        ++next[size_t(p)];
      } else if (++bad <= 5) {
        ADD_FAILURE() << "not the next whole line: " << line.substr(0, 200);
      }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(created, c.holders);  // a creation line only where the mutex opened
    for (int p = 0; p < processes; ++p) EXPECT_EQ(next[size_t(p)], each) << "process " << p;
    if (HasFailure()) break;
  }
}

// A run killed in an append leaves the log inside a line: the next run ends that line before its
// first one, with the file mutex and without it; a log that ends with a line end is left as it is.
TEST_F(LoggerTest, ALogEndingInsideALineGetsALineEndFirst) {
  struct Case {
    const char* before;
    bool mutex;
    std::string kept;  // the old text, as the new lines follow it
  } cases[] = {
      {"[12/31 23:59:59.999] [INFO] [Cut", true, "[12/31 23:59:59.999] [INFO] [Cut\n"},
      {"whole line\n", true, "whole line\n"},
      {"[12/31 23:59:59.999] [INFO] [Cut", false, "[12/31 23:59:59.999] [INFO] [Cut\n"},
      {"whole line\n", false, "whole line\n"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.mutex ? " with the mutex" : " without the mutex"));
    CAgentLogger::Shutdown();
    std::filesystem::remove_all(Root() + "/.platform/objects");
    if (!c.mutex) BlockNamedObjects(Root());
    ASSERT_TRUE(testsupport::WriteHostFile(Host("Osprel.LOG"), c.before));
    AGENT_LOG(L"INFO", L"Resume", L"first");
    const std::string log = ReadLog();
    ASSERT_EQ(log.compare(0, c.kept.size(), c.kept), 0) << log;
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(log.substr(c.kept.size()), lines)) << log;
    ASSERT_EQ(lines.size(), c.mutex ? 2u : 1u) << log;
    if (c.mutex) EXPECT_TRUE(std::regex_match(lines[0], kCreation)) << log;
    EXPECT_EQ(AfterStamp(lines.back()) + "\n", Line("INFO", "Resume", "first")) << log;
  }
}

}  // namespace
