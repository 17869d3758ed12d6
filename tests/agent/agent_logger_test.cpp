// The trace logger: line layout, ordering across threads, the file mutex shared with other
// processes, and the ANSI code page of the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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

const std::regex kLine(R"(^\[\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[(INFO|EROR|WARN)\] \[(.{40})\] (.*)$)");
const std::regex kCreation(R"(^Osprel Logger Created \[\d+\]\[-?\d+\]$)");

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
  testsupport::ChildProcess holder([&] {
    // Another program holding the mutex: an exclusive flock on its file.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
    char c = 0;
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
    if (write(held[1], "h", 1) != 1) return 2;
    if (read(release[0], &c, 1) != 1) return 3;
    flock(fd, LOCK_UN);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);

  AGENT_LOG(L"INFO", L"Mutex", L"dropped");
  auto t0 = std::chrono::steady_clock::now();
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

// The disk fills in the middle of an append (a file-size limit stands in for it): the cut batch
// is lost whole, and the next line starts a line of its own instead of continuing the cut one.
TEST_F(LoggerTest, AppendCutByAFullDiskLeavesNoPartLine) {
  AGENT_LOG(L"INFO", L"Disk", L"before");
  const std::string before = ReadLog();
  ASSERT_NE(before.find("before\n"), std::string::npos);
  CAgentLogger::Shutdown();  // fork from a process without a writer thread
  EXPECT_EQ(testsupport::RunInChild([&before]() -> int {
              signal(SIGXFSZ, SIG_IGN);
              rlimit room{};
              if (getrlimit(RLIMIT_FSIZE, &room) != 0) return 1;
              // 100 bytes more fit: the creation line does, the 560-byte line behind it not.
              const rlimit full{rlim_t(before.size() + 100), room.rlim_max};
              if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
              AGENT_LOG(L"INFO", L"Disk", L"cut %s", std::wstring(500, L'x').c_str());
              if (!CAgentLogger::Flush()) return 3;
              if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 4;
              AGENT_LOG(L"INFO", L"Disk", L"after");
              return CAgentLogger::Flush() ? 0 : 5;
            }),
            0);
  const std::string log = ReadLog();
  ASSERT_EQ(log.compare(0, before.size(), before), 0) << log;
  // Behind the lines before: one whole line, its 21-character stamp, then the rest of it.
  const std::string rest = log.substr(before.size());
  ASSERT_GT(rest.size(), 21u) << rest;
  EXPECT_EQ(rest[0], '[') << rest;
  EXPECT_EQ(rest.substr(21), Line("INFO", "Disk", "after")) << rest;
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

}  // namespace
