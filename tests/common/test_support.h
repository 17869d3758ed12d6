// Scaffolding shared by the test programs: temporary folders and device roots, settings for one
// scope, captured debug output, child processes, shell commands and host files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "owner_alive.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/path.h"

namespace testsupport {

// Long enough for any healthy child or command under the sanitizers, short enough that a hung one
// fails its own test rather than the whole program running into the ctest time-out.
constexpr int kDefaultTimeoutMs = 30000;

// Results of ChildProcess::Wait and RunCommand besides an exit code (0..255).
constexpr int kNotRun = -1;          // could not be started or reaped
constexpr int kTimedOut = -2;        // still running at the time limit; it was killed
constexpr int kKilledBySignal = 256;  // plus the signal number

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return long(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// ---- host files ---------------------------------------------------------------------------------

// The whole file; empty when it cannot be read.
inline std::string ReadHostFile(const std::string& path) { return ReadWhatCan(path); }

// Creates or truncates the file; true when every byte was written.
inline bool WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.flush();
  return bool(out);
}

// `count` bytes from `offset` (fewer when the file is shorter, none when it cannot be read).
inline std::vector<unsigned char> HostFileBytes(const std::string& path, long offset, size_t count) {
  std::vector<unsigned char> out(count);
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  f.seekg(offset);
  f.read(reinterpret_cast<char*>(out.data()), std::streamsize(count));
  out.resize(size_t(f.gcount()));
  return out;
}

// Size in bytes (following links); -1 when the file is missing.
inline long HostFileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Whether the name exists; a dangling link counts.
inline bool HostPathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- temporary folders and device roots ---------------------------------------------------------

// A fresh folder "/tmp/<prefix>-XXXXXX", removed with all it holds at the end, read-only folders
// included.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0])) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << "mkdtemp: " << errno;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Unlinking needs write access to the folder; tests make some read-only.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the folder; a leading '/' is optional.
  std::string Host(const std::string& rel) const {
    return rel.empty() || rel[0] == '/' ? path_ + rel : path_ + "/" + rel;
  }

 private:
  std::string path_;
};

// A TempDir that is the process's device root while it lives.
class TempDeviceRoot : public TempDir {
 public:
  explicit TempDeviceRoot(const std::string& prefix = "devroot") : TempDir(prefix) {
    plat::SetDeviceRoot(path());
  }
  ~TempDeviceRoot() { plat::SetDeviceRoot(std::string()); }
};

// Base of the fixtures whose every test runs in its own device root.
class DeviceRootFixture : public ::testing::Test {
 protected:
  explicit DeviceRootFixture(const std::string& prefix = "devroot") : root_(prefix) {}
  const std::string& Root() const { return root_.path(); }
  std::string Host(const std::string& rel) const { return root_.Host(rel); }

  TempDeviceRoot root_;
};

// ---- settings and debug output ------------------------------------------------------------------

// Sets (or, with nullptr, removes) an environment variable for one scope; the old value comes back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : key_(std::move(name)) {
    if (const char* old = getenv(key_.c_str())) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(key_.c_str(), value, 1);
    else
      unsetenv(key_.c_str());
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() {
    if (had_)
      setenv(key_.c_str(), old_.c_str(), 1);
    else
      unsetenv(key_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_, old_;
  bool had_ = false;
};

// The same for the setting PLATFORM_<name>.
class ScopedSetting : public ScopedEnv {
 public:
  ScopedSetting(const std::string& name, const char* value) : ScopedEnv("PLATFORM_" + name, value) {}
  ScopedSetting(const std::string& name, const std::string& value) : ScopedEnv("PLATFORM_" + name, value) {}
};

// Makes `clock` the platform clock for one scope; the real clock comes back, even when an
// assertion leaves the scope early.
class ScopedClock {
 public:
  explicit ScopedClock(plat::Clock* clock) { plat::SetClock(clock); }
  ~ScopedClock() { plat::SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Collects debug output, one entry a call, instead of letting it reach stderr. Threads may write
// while the test reads through Lines, Text or Has; `lines` itself is for when they have stopped.
class CapturedDebug {
 public:
  CapturedDebug() {
    plat::SetDebugSink([this](const std::wstring& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines.push_back(s);
    });
  }
  ~CapturedDebug() { plat::SetDebugSink(nullptr); }
  CapturedDebug(const CapturedDebug&) = delete;
  CapturedDebug& operator=(const CapturedDebug&) = delete;

  std::vector<std::wstring> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines;
  }
  std::wstring Text() const {
    std::wstring all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  bool Has(const std::wstring& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::vector<std::wstring> lines;

 private:
  mutable std::mutex mutex_;
};

// ---- child processes and commands ---------------------------------------------------------------

namespace detail {

inline int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kKilledBySignal + WTERMSIG(status);
  return kNotRun;
}

// Reaps `pid` within `timeoutMs`; past it the process (or its group) is killed and reaped.
inline int Reap(pid_t pid, int timeoutMs, bool group) {
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    if (r < 0 && errno != EINTR) return kNotRun;
    if (ElapsedMs(start) >= timeoutMs) break;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  kill(group ? -pid : pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return kTimedOut;
}

}  // namespace detail

// A one-way byte channel between a parent and a forked child.
class Channel {
 public:
  Channel() {
    if (pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Channel() {
    close(fd_[0]);
    close(fd_[1]);
  }
  void Send(char c) { (void)!write(fd_[1], &c, 1); }
  // The next byte, or 0 when none comes within `ms`.
  char Receive(int ms = 5000) {
    pollfd p{fd_[0], POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    char c = 0;
    return read(fd_[0], &c, 1) == 1 ? c : 0;
  }

 private:
  int fd_[2];
};

// Runs `body` in a forked child that exits with the body's result. Wait gives that result (see
// the constants above); a child never waited for is killed and reaped when the object goes, so a
// failed assertion does not leave it running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) {
    fflush(nullptr);  // or buffered output is written twice
    pid_ = fork();
    if (pid_ == 0) _exit(body());
    EXPECT_GT(pid_, 0) << "fork: " << errno;
  }
  ~ChildProcess() {
    if (pid_ > 0) detail::Reap(pid_, 0, false);
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  int Wait(int timeoutMs = kDefaultTimeoutMs) {
    if (pid_ <= 0) return kNotRun;
    const int result = detail::Reap(pid_, timeoutMs, false);
    EXPECT_NE(result, kTimedOut) << "child " << pid_ << " still ran after " << timeoutMs << " ms and was killed";
    pid_ = -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
};

// Runs `body` in a child and waits for its result.
inline int RunInChild(const std::function<int()>& body, int timeoutMs = kDefaultTimeoutMs) {
  return ChildProcess(body).Wait(timeoutMs);
}

// `s` as one word for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CommandResult {
  int status = kNotRun;  // exit code, or one of the constants above
  std::string out;       // standard output; standard error is left to the test's own
};

// Runs `command` through /bin/sh and captures its standard output. Past the time limit the
// command and whatever it started are killed.
inline CommandResult RunCommand(const std::string& command, int timeoutMs = kDefaultTimeoutMs) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so a time-out reaches the whole pipeline
    dup2(fds[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  for (;;) {
    const long left = timeoutMs - ElapsedMs(start);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.out.append(buf, size_t(got));
  }
  close(fds[0]);
  result.status = detail::Reap(pid, timedOut ? 0 : int(timeoutMs - ElapsedMs(start)) + 1, true);
  if (timedOut) result.status = kTimedOut;
  EXPECT_NE(result.status, kTimedOut) << "command still ran after " << timeoutMs << " ms and was killed: " << command;
  return result;
}

// Polls `probe` until it gives a true value or `timeoutMs` passes; its last value.
template <class Probe>
auto PollUntil(Probe probe, int timeoutMs = 5000, int everyMs = 5) -> decltype(probe()) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto v = probe();
    if (v || ElapsedMs(start) >= timeoutMs) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
}

// Runs the current test again in a user and mount namespace of its own (`unshare -rm`), where it
// may mount file systems, with the environment variable `flag` set to 1 so that the run inside
// knows where it is; the run must pass. False where the system allows no such namespace or the run
// inside skipped (`whyNot`: its output): the caller skips.
inline bool RanInUserMountNamespace(const char* flag, std::string& whyNot) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  if (n <= 0) return true;
  self[n] = '\0';
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto inner = RunCommand(std::string(flag) + "=1 unshare -rm " + ShellQuote(self) + " --gtest_filter=" +
                                    test->test_suite_name() + "." + test->name() + " 2>&1",
                                120000);
  if (inner.out.rfind("unshare: ", 0) == 0 || inner.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    whyNot = "no user and mount namespace here: " + inner.out;
    return false;
  }
  EXPECT_EQ(inner.status, 0) << inner.out;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
  return true;
}

// The sanitizer runtime this program runs with, which a Python process must load first to load an
// instrumented library: the shared one this program loaded, or else the build's (clang links it
// into the program); empty without one.
inline std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos) return line.substr(slash);
  }
#ifdef SANITIZER_RUNTIME
  return SANITIZER_RUNTIME;
#else
  return std::string();
#endif
}

// Runs a Python peer that loads this build's libraries through ctypes: `script` (a path below the
// source folder) with `args` (quoted words) in the device root `root`, standard error merged.
inline CommandResult RunPythonPeer(const std::string& root, const std::string& script, const std::string& args,
                                   int timeoutMs = kDefaultTimeoutMs) {
  // The interpreter itself, not a launcher script that the runtime would be loaded into as well.
  CommandResult python = RunCommand("python3 -c 'import sys; print(sys.executable)'");
  if (python.status != 0) return python;
  while (!python.out.empty() && python.out.back() == '\n') python.out.pop_back();
  std::string command = "PLATFORM_DEVICE_ROOT=" + ShellQuote(root) + " PLATFORM_LIBRARY_DIR=" + ShellQuote(TEST_BIN_DIR) +
                        " PLATFORM_DEBUG_OUTPUT=none";
  const std::string runtime = SanitizerRuntime();
  // Python's own allocations are not the test's leaks.
  if (!runtime.empty()) command += " LD_PRELOAD=" + ShellQuote(runtime) + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"";
  command += " " + ShellQuote(python.out) + " " + ShellQuote(std::string(TEST_SOURCE_DIR) + "/" + script) + " " + args +
             " 2>&1";
  return RunCommand(command, timeoutMs);
}

// Threads that are to do something at the same moment: each arrives and goes on when all have.
class StartLine {
 public:
  explicit StartLine(int parties) : left_(parties) {}
  void ArriveAndWait() {
    left_.fetch_sub(1);
    while (left_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> left_;
};

}  // namespace testsupport
