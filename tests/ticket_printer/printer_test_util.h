// Shared pieces of the ticket-printer tests: a private device root, a pseudo-terminal, the
// printer simulator as a child process, and a capture of the trace logger's lines.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "test_support.h"
#include "win/clock.h"
#include "win/path.h"

namespace ptest {

using TempRoot = testsupport::TempDeviceRoot;

// A pseudo-terminal whose slave is reachable as "COM<n>:".
class Pty {
 public:
  explicit Pty(int port) : port_(port) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    slavePath_ = ptsname(master_);
    // Held so that the master never reads a hang-up while the port is closed. Neither end goes to
    // the programs a test starts.
    keep_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(keep_, &t);
    cfmakeraw(&t);
    tcsetattr(keep_, TCSANOW, &t);
    com_.emplace("COM" + std::to_string(port), slavePath_);
  }
  ~Pty() {
    com_.reset();
    close(keep_);
    close(master_);
  }
  void Send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Everything the port wrote so far (waits briefly for it).
  std::string Drain(int waitMs = 50) {
    std::string out;
    char buf[4096];
    for (;;) {
      // poll(), not select(): windows.h declares the Winsock select.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  const std::string& SlavePath() const { return slavePath_; }
  std::string Name() const { return "COM" + std::to_string(port_) + ":"; }
  int Master() const { return master_; }

 private:
  int port_;
  int master_ = -1;
  int keep_ = -1;
  std::string slavePath_;
  std::optional<testsupport::ScopedSetting> com_;
};

// tools/printer_sim/printer_sim.py as a child, driven through its stdin and stdout.
class Simulator {
 public:
  explicit Simulator(int port, int busyMs = 300) : Simulator(port, {"--busy-ms", std::to_string(busyMs)}) {}
  // The simulator with these arguments (a model, its pauses).
  Simulator(int port, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    args.insert(args.begin(), {"python3", std::string(TEST_SOURCE_DIR) + "/tools/printer_sim/printer_sim.py"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    child_.emplace([&] {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp(argv[0], argv.data());
      return 127;
    });
    close(in[0]);
    close(out[1]);
    toSim_ = fdopen(in[1], "w");
    fromSim_ = fdopen(out[0], "r");
    std::string first = ReadLine();
    if (first.rfind("PORT ", 0) == 0) path_ = first.substr(5);
    com_.emplace("COM" + std::to_string(port), path_);
  }
  ~Simulator() {
    com_.reset();
    if (toSim_) {
      fputs("quit\n", toSim_);
      fflush(toSim_);
      fclose(toSim_);
    }
    if (fromSim_) fclose(fromSim_);
    if (child_) child_->Wait();
  }
  std::string Command(const std::string& cmd) {
    fputs((cmd + "\n").c_str(), toSim_);
    fflush(toSim_);
    return ReadLine();
  }
  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string ReadLine() {
    char buf[65536];
    if (!fromSim_ || !fgets(buf, sizeof buf, fromSim_)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::optional<testsupport::ChildProcess> child_;
  FILE* toSim_ = nullptr;
  FILE* fromSim_ = nullptr;
  std::string path_;
  std::optional<testsupport::ScopedSetting> com_;
};

struct TraceLine {
  std::string category, label, text;
  DWORD tick;                // platform clock when the line was handed over
  std::thread::id thread;
};

// Receives every line the trace logger is handed while it lives.
class TraceCapture {
 public:
  typedef void (*Capture)(void*, const char*, const char*, const char*, const char*, const char*);
  typedef void (*SetCapture)(Capture, void*);
  TraceCapture() {
    lib_ = LoadLibraryW(L"JQTraceLogger.dll");
    if (lib_) set_ = reinterpret_cast<SetCapture>(GetProcAddress(lib_, "JQTraceSetCapture"));
    if (set_) set_(&TraceCapture::OnLine, this);
  }
  ~TraceCapture() {
    if (set_) set_(nullptr, nullptr);
    if (lib_) FreeLibrary(lib_);
  }
  std::vector<TraceLine> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.text == text;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    lines_.clear();
  }
  bool Ok() const { return set_ != nullptr; }

 private:
  static void OnLine(void* self, const char*, const char*, const char* category, const char* label,
                     const char* text) {
    auto* c = static_cast<TraceCapture*>(self);
    std::lock_guard<std::mutex> lk(c->m_);
    c->lines_.push_back({category, label, text, GetTickCount(), std::this_thread::get_id()});
  }
  HMODULE lib_ = nullptr;
  SetCapture set_ = nullptr;
  std::mutex m_;
  std::vector<TraceLine> lines_;
};

// Another process holds the shared mutex until told to let go.
class MutexHolder {
 public:
  MutexHolder() {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    child_.emplace([this] {
      HANDLE m = CreateMutexW(nullptr, FALSE, L"KVTicketPrinterSDK");
      char c = (m && WaitForSingleObject(m, 1000) == WAIT_OBJECT_0) ? 'y' : 'n';
      if (write(ready_[1], &c, 1) != 1) return 2;
      pollfd p{release_[0], POLLIN, 0};
      ::poll(&p, 1, 60000);
      ReleaseMutex(m);
      return 0;
    });
    char c = 0;
    holding_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~MutexHolder() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) close(fd);
  }
  void Release() {
    if (child_ && !released_) {
      released_ = true;
      if (write(release_[1], "x", 1) != 1) return;
      child_->Wait();
    }
  }
  bool Holding() const { return holding_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  bool holding_ = false;
  bool released_ = false;
  std::optional<testsupport::ChildProcess> child_;
};

// Holds the shared port mutex on a thread of its own until told to let go. A thread rather than
// another process: forking while the device's threads run could leave the child stuck on a lock
// that one of them held.
class PortMutexHolder {
 public:
  PortMutexHolder() : thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return ready_; });
  }
  ~PortMutexHolder() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(m_);
      release_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Holding() {
    std::lock_guard<std::mutex> lk(m_);
    return holding_;
  }

 private:
  void Run() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"KVTicketPrinterSDK");
    const bool got = mutex && WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0;
    std::unique_lock<std::mutex> lk(m_);
    holding_ = got;
    ready_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return release_; });
    if (got) ReleaseMutex(mutex);
    if (mutex) CloseHandle(mutex);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false, holding_ = false, release_ = false;
  std::thread thread_;
};

// Area 5 mapped as at start, over an area file first filled with 0xEE so that untouched bytes show.
class MappedArea {
 public:
  explicit MappedArea(const ptest::TempRoot& root)
      : dir_("LIBRARY_DIR", TEST_BIN_DIR), file_(root.Host(".platform/nvram/area05.bin")) {
    testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(root.Host(".platform/nvram")));
    testsupport::WriteHostFile(file_, std::string(4096, '\xEE'));
    dll_.emplace();
    g_pMainBoardDll = &*dll_;
    g_pSystemArea = dll_->GetSystemAddr(5, 4096);
  }
  ~MappedArea() {
    if (g_pSystemArea) dll_->FreeSystemAddr(g_pSystemArea);
    g_pSystemArea = nullptr;
    g_pMainBoardDll = nullptr;
  }
  bool Mapped() const { return g_pSystemArea != nullptr; }
  // Bytes of the area file itself.
  std::string Bytes(long offset, size_t count) const {
    auto v = testsupport::HostFileBytes(file_, offset, count);
    return std::string(v.begin(), v.end());
  }

 private:
  testsupport::ScopedSetting dir_;
  std::string file_;
  std::optional<CTQ6100DllLoader> dll_;
};

// A status byte as the printers send it: 0x80 | bits, never 0, '|', XON or XOFF.
inline char StatusChar(BYTE bits) { return char(0x80 | (bits & 0x3F)); }

// A whole status reply for the five bit sets.
inline std::string StatusReply(const BYTE bits[5], const std::string& version = "FW 9.9") {
  std::string r = "S|GEN5|" + version + "|";
  for (int i = 0; i < 5; ++i) {
    r += StatusChar(bits[i]);
    r += '|';
  }
  return r;
}

// A GEN5 printer played by a thread on the master side of a pseudo-terminal: it answers every
// status request (ENQ outside a "^...^" command) with the current bits and records the rest.
class FakePrinter {
 public:
  using Pieces = std::vector<std::pair<std::string, int>>;  // bytes, real pause before them (ms)

  // The port's own view of the line (what waits to be read there) comes from a second handle.
  explicit FakePrinter(int port)
      : pty_(port),
        slave_(open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)),
        thread_([this] { Run(); }) {}
  ~FakePrinter() {
    stop_ = true;
    thread_.join();
    if (slave_ >= 0) close(slave_);
  }
  // Bytes waiting to be read at the port.
  int PortQueued() {
    int queued = 0;
    return ioctl(slave_, FIONREAD, &queued) == 0 ? queued : 0;
  }
  bool Silent() {
    std::lock_guard<std::mutex> lk(m_);
    return silent_;
  }
  void SetStatus(BYTE b1, BYTE b2 = 0, BYTE b3 = 0, BYTE b4 = 0, BYTE b5 = 0) {
    std::lock_guard<std::mutex> lk(m_);
    bits_[0] = b1, bits_[1] = b2, bits_[2] = b3, bits_[3] = b4, bits_[4] = b5;
  }
  void SetSilent(bool on) {
    std::lock_guard<std::mutex> lk(m_);
    silent_ = on;
  }
  // Called (under the printer's lock) with each "^...^" command and the bits it may change.
  void OnCommand(std::function<void(const std::string&, BYTE*)> fn) {
    std::lock_guard<std::mutex> lk(m_);
    onCommand_ = std::move(fn);
  }
  // The next status request is answered by these pieces instead.
  void AnswerNextWith(Pieces pieces) {
    std::lock_guard<std::mutex> lk(m_);
    next_ = std::move(pieces);
  }
  std::string Received() {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lk(m_);
    return commands_;
  }
  int Requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    received_.clear();
    commands_.clear();
    requests_ = 0;
  }
  // Nothing unread from the port and no answer on its way.
  bool Idle() {
    std::lock_guard<std::mutex> lk(m_);
    int queued = 0;
    ioctl(pty_.Master(), FIONREAD, &queued);
    return !working_ && queued == 0;
  }
  std::string Name() const { return pty_.Name(); }

 private:
  void Run() {
    std::string pending;
    while (!stop_) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      std::vector<Pieces> answers;
      {
        std::lock_guard<std::mutex> lk(m_);
        working_ = true;
        char buf[4096];
        const ssize_t n = read(pty_.Master(), buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          const char b = buf[i];
          received_ += b;
          if (b == 0x05 && pending.empty()) {
            ++requests_;
            if (!next_.empty())
              answers.push_back(std::exchange(next_, Pieces()));
            else if (!silent_)
              answers.push_back({{StatusReply(bits_), 0}});
            continue;
          }
          pending += b;
          if (b == '^' && pending.size() > 1 && pending[0] == '^') {
            commands_.push_back(pending);
            if (onCommand_) onCommand_(pending, bits_);
            pending.clear();
          } else if (pending[0] != '^') {
            pending.clear();
          }
        }
      }
      for (const Pieces& a : answers)
        for (const auto& piece : a) {
          if (piece.second) {
            // A pause inside an answer counts as idle: the device is meant to wait through it.
            SetWorking(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.second));
            SetWorking(true);
          }
          if (write(pty_.Master(), piece.first.data(), piece.first.size()) < 0) break;
        }
      std::lock_guard<std::mutex> lk(m_);
      working_ = false;
    }
  }

  void SetWorking(bool on) {
    std::lock_guard<std::mutex> lk(m_);
    working_ = on;
  }

  Pty pty_;
  int slave_ = -1;
  std::mutex m_;
  BYTE bits_[5] = {0, 0, 0, 0, 0};
  bool silent_ = false;
  bool working_ = false;
  Pieces next_;
  std::function<void(const std::string&, BYTE*)> onCommand_;
  std::string received_;
  std::vector<std::string> commands_;
  int requests_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A clock that moves only by the sleeps made on it. Each sleep first lets the printer catch up
// (`settled`, at most 2 s) and then yields a little real time, so that answers arrive without the
// test depending on how fast the machine is.
class SteppingClock : public plat::Clock {
 public:
  // `settleLimitMs` only guards against a condition that never comes true.
  explicit SteppingClock(std::function<bool()> settled = nullptr, uint32_t divisor = 10, uint32_t capMs = 20,
                         int settleLimitMs = 2000)
      : settled_(std::move(settled)), divisor_(divisor), capMs_(capMs), settleLimitMs_(settleLimitMs) {}
  int64_t UtcNow100ns() override { return sys_.UtcNow100ns(); }
  uint64_t MonotonicMs() override { return mono_.load(); }
  // Sleeps made on this clock by one thread.
  int SleepsBy(std::thread::id thread) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = sleeps_.find(thread);
    return it == sleeps_.end() ? 0 : it->second;
  }
  void SleepMs(uint32_t ms) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      ++sleeps_[std::this_thread::get_id()];
    }
    mono_ += ms;
    if (settled_) testsupport::PollUntil(settled_, settleLimitMs_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms / divisor_, capMs_)));
  }

 private:
  plat::SystemClock sys_;
  std::atomic<uint64_t> mono_{1000};
  std::function<bool()> settled_;
  uint32_t divisor_, capMs_;
  int settleLimitMs_;
  std::mutex m_;
  std::map<std::thread::id, int> sleeps_;
};

// Process ids of the host program `program` running with this device root.
inline std::vector<pid_t> ProgramsOfRoot(const std::string& program, const std::string& root) {
  std::vector<pid_t> out;
  char real[PATH_MAX];
  const std::string want = realpath(program.c_str(), real) ? real : program;
  const std::string marker = "PLATFORM_DEVICE_ROOT=" + root;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char exe[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (want != exe) continue;
    const std::string env = testsupport::ReadHostFile("/proc/" + pid + "/environ");
    size_t at = 0;
    for (size_t i = 0; i <= env.size(); ++i) {
      if (i == env.size() || env[i] == '\0') {
        if (env.compare(at, i - at, marker) == 0 && i - at == marker.size()) out.push_back(pid_t(std::stoi(pid)));
        at = i + 1;
      }
    }
  }
  closedir(d);
  return out;
}

}  // namespace ptest
