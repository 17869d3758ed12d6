// Pieces of the EPIC printer tests: an EPIC printer played by a thread on a pseudo-terminal, the
// printer simulator in EPIC mode as a child process, a trace capture that can hold the device at a
// line, and area 5 mapped over a file.
#pragma once

#include <condition_variable>
#include <deque>

#include "../printer_test_util.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"

namespace etest {

// An EPIC printer on the master side of a pseudo-terminal. It answers GS S, GS z and ESC ENQ 1
// and keeps every other byte it receives, in order, as the print data. Its answers run on the
// platform clock: each piece comes at its time after the request, and answers come in the order
// of their requests, so one that is late holds back those after it. Nothing reaches the port but
// at Settled, so what the device reads depends on the platform clock alone.
class FakeEpicPrinter {
 public:
  using Pieces = std::vector<std::pair<std::string, int>>;  // bytes, platform ms after the request
  enum Kind { kStatus, kExtStatus, kVersion, kKinds };

  // The port's own view of the line (what waits to be read there) comes from a second handle,
  // which also carries the marks that tell when the device's bytes have all come in.
  explicit FakeEpicPrinter(int port)
      : pty_(port),
        slave_(open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
        thread_([this] { Run(); }) {}
  ~FakeEpicPrinter() {
    stop_ = true;
    thread_.join();
    if (slave_ >= 0) close(slave_);
  }
  void SetStatus(BYTE s, BYTE z) {
    std::lock_guard<std::mutex> lk(m_);
    s_ = s, z_ = z;
  }
  void SetVersionText(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    version_ = text;
  }
  // A kind that is not answered until told otherwise.
  void SetSilent(Kind kind, bool on) {
    std::lock_guard<std::mutex> lk(m_);
    silent_[kind] = on;
  }
  void SetSilent(bool on) {
    for (int k = 0; k < kKinds; ++k) SetSilent(Kind(k), on);
  }
  // The next request of `kind` is answered by these pieces instead.
  void AnswerNextWith(Kind kind, Pieces pieces) {
    std::lock_guard<std::mutex> lk(m_);
    next_[kind] = std::move(pieces);
    haveNext_[kind] = true;
  }
  // Every answer from now on starts this long (platform ms) after its request.
  void SetAnswerDelay(int ms) {
    std::lock_guard<std::mutex> lk(m_);
    delay_ = ms;
  }
  // Line noise: `byte` every `periodMs` of the platform clock, from now for `forMs`.
  void SetNoise(BYTE byte, DWORD periodMs, DWORD forMs) {
    const DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lk(m_);
    noiseByte_ = byte, noisePeriod_ = periodMs, nextNoise_ = now, noiseEnd_ = now + forMs;
  }
  // Every byte that was not a status or version request.
  std::string Data() {
    std::lock_guard<std::mutex> lk(m_);
    return data_;
  }
  int Requests(Kind kind) {
    std::lock_guard<std::mutex> lk(m_);
    return requests_[kind];
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    data_.clear();
    for (int& r : requests_) r = 0;
  }
  // Requests of any kind asked at platform ticks from `from` up to (not including) `to`.
  int RequestsAsked(DWORD from, DWORD to) {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    for (const Asked& a : asked_) n += a.timed && !Due(to, a.at) && Due(from, a.at);
    return n;
  }
  // Every byte the device has written so far has reached the printer, and the answers to its
  // requests are timed from now. A mark sent after those bytes on the same line tells: it comes in
  // behind them. Called before the clock moves on.
  bool RequestsIn() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      uint64_t id;
      {
        std::lock_guard<std::mutex> lk(m_);
        id = ++marksSent_;
      }
      const std::string mark = kMark + std::to_string(id) + ";";
      if (!WriteAll(slave_, mark)) continue;
      std::unique_lock<std::mutex> lk(m_);
      // A purge of the device's output may drop the mark: then another one is sent.
      if (!marked_.wait_for(lk, std::chrono::milliseconds(250), [&] { return marksSeen_ >= id; })) continue;
      const DWORD now = GetTickCount();
      for (Piece& p : answers_)
        if (!p.timed) p.due = now + DWORD(p.offset), p.timed = true;
      for (Asked& a : asked_)
        if (!a.timed) a.at = now, a.timed = true;
      return true;
    }
    return false;
  }
  // For a pause of the device: its requests have reached the printer, and every answer piece and
  // noise byte due by now is at the port, in the order of its time.
  bool Settled() {
    if (!RequestsIn()) return false;
    std::lock_guard<std::mutex> deliver(deliver_);
    const DWORD now = GetTickCount();
    std::string out;
    {
      std::lock_guard<std::mutex> lk(m_);
      DWORD after = lastDelivered_;  // an answer never comes before the one ahead of it
      while (true) {
        const bool answer = !answers_.empty() && answers_.front().timed &&
                            Due(std::max(answers_.front().due, after), now);
        const bool noise = noisePeriod_ && Due(nextNoise_, now) && Due(nextNoise_, noiseEnd_ - 1);
        if (!answer && !noise) break;
        const DWORD answerAt = answer ? std::max(answers_.front().due, after) : 0;
        if (noise && (!answer || Due(nextNoise_, answerAt))) {
          out += char(noiseByte_);
          nextNoise_ += noisePeriod_;
        } else {
          out += answers_.front().bytes;
          after = lastDelivered_ = answerAt;
          answers_.pop_front();
        }
      }
    }
    if (out.empty()) return true;
    const int before = SlaveQueued();
    if (!WriteAll(pty_.Master(), out)) return false;
    // At the port: the device reads nothing while it waits here.
    testsupport::PollUntil([&] { return SlaveQueued() >= before + int(out.size()); }, 2000, 1);
    return true;
  }
  // Bytes waiting to be read at the port.
  int SlaveQueued() {
    int queued = 0;
    ioctl(slave_, FIONREAD, &queued);
    return queued;
  }

 private:
  struct Piece {
    std::string bytes;
    int offset;  // platform ms after the request
    bool timed;  // `due` is set (once the request is known to have come in)
    DWORD due;
  };
  struct Asked {
    bool timed;
    DWORD at;
  };
  static constexpr const char* kMark = "\xF7\xE3\xD5MARK";

  static bool Due(DWORD tick, DWORD now) { return LONG(now - tick) >= 0; }
  static bool WriteAll(int fd, const std::string& bytes) {
    size_t put = 0;
    for (int spins = 0; put < bytes.size() && spins < 2000; ++spins) {
      const ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
      if (n > 0)
        put += size_t(n);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return put == bytes.size();
  }

  void Run() {
    std::string inbox;
    while (!stop_) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(pty_.Master(), buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lk(m_);
      inbox.append(buf, size_t(n));
      // The device's bytes are those between the marks.
      const std::string mark = kMark;
      for (;;) {
        const size_t at = inbox.find(mark);
        if (at == std::string::npos) {
          // A mark may have begun at the end: hold back what could be its start.
          size_t keep = 0;
          if (marksSeen_ < marksSent_)
            for (size_t k = std::min(mark.size() - 1, inbox.size()); k > 0 && !keep; --k)
              if (inbox.compare(inbox.size() - k, k, mark, 0, k) == 0) keep = k;
          pending_ += inbox.substr(0, inbox.size() - keep);
          inbox.erase(0, inbox.size() - keep);
          break;
        }
        const size_t end = inbox.find(';', at + mark.size());
        pending_ += inbox.substr(0, at);
        inbox.erase(0, at);
        if (end == std::string::npos) break;
        marksSeen_ = std::max<uint64_t>(marksSeen_, std::stoull(inbox.substr(mark.size(), end - at - mark.size())));
        inbox.erase(0, end - at + 1);
      }
      Parse();
      marked_.notify_all();
    }
  }
  // Requests and data from the device's bytes; under m_.
  void Parse() {
    std::string& pending = pending_;
    for (;;) {
      if (pending.empty()) break;
      const BYTE b0 = BYTE(pending[0]);
      // The rest of a request may still be on its way.
      if (b0 == 0x1D && pending.size() < 2) break;
      if (b0 == 0x1B && (pending.size() < 2 || (pending[1] == 0x05 && pending.size() < 3))) break;
      int kind = -1;
      size_t len = 1;
      if (b0 == 0x1D && pending[1] == 'S') kind = kStatus, len = 2;
      if (b0 == 0x1D && pending[1] == 'z') kind = kExtStatus, len = 2;
      if (b0 == 0x1B && pending[1] == 0x05 && pending[2] == 0x01) kind = kVersion, len = 3;
      if (kind < 0) {
        data_ += pending[0];
        pending.erase(0, 1);
        continue;
      }
      pending.erase(0, len);
      ++requests_[kind];
      asked_.push_back({false, 0});
      Pieces answer;
      if (haveNext_[kind]) {
        haveNext_[kind] = false;
        answer = std::exchange(next_[kind], Pieces());
      } else if (!silent_[kind]) {
        if (kind == kStatus) answer = {{std::string(1, char(s_)), 0}};
        if (kind == kExtStatus) answer = {{std::string(1, char(z_)), 0}};
        if (kind == kVersion) answer = {{version_, 0}};
      }
      for (auto& piece : answer) answers_.push_back({piece.first, piece.second + delay_, false, 0});
    }
  }

  ptest::Pty pty_;
  int slave_ = -1;
  std::mutex m_;
  std::condition_variable marked_;
  std::mutex deliver_;
  BYTE s_ = 0x03, z_ = 0x00;
  std::string version_ = "EPIC PRN V1.00\r\n";
  bool silent_[kKinds] = {false, false, false};
  bool haveNext_[kKinds] = {false, false, false};
  Pieces next_[kKinds];
  int requests_[kKinds] = {0, 0, 0};
  int delay_ = 0;
  std::deque<Piece> answers_;
  std::vector<Asked> asked_;
  DWORD lastDelivered_ = 0;
  BYTE noiseByte_ = 0;
  DWORD noisePeriod_ = 0, nextNoise_ = 0, noiseEnd_ = 0;
  uint64_t marksSent_ = 0, marksSeen_ = 0;
  std::string pending_;
  std::string data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stepping clock for the EPIC printer: before it moves, the requests written so far reach the
// printer, so that their answers are timed from the moment they were asked; after it moved, it
// waits until the printer has settled.
class LineClock : public ptest::SteppingClock {
 public:
  explicit LineClock(FakeEpicPrinter& printer)
      : SteppingClock([&printer] { return printer.Settled(); }, 100, 5, 10000), printer_(printer) {}
  void SleepMs(uint32_t ms) override {
    testsupport::PollUntil([this] { return printer_.RequestsIn(); }, 10000, 1);
    SteppingClock::SleepMs(ms);
  }

 private:
  FakeEpicPrinter& printer_;
};

// Receives every trace line while it lives; a hook, when set, runs on the tracing thread for each
// line, so that it can hold the device at that line.
class Trace {
 public:
  typedef void (*Capture)(void*, const char*, const char*, const char*, const char*, const char*);
  typedef void (*SetCapture)(Capture, void*);
  Trace() {
    lib_ = LoadLibraryW(L"JQTraceLogger.dll");
    if (lib_) set_ = reinterpret_cast<SetCapture>(GetProcAddress(lib_, "JQTraceSetCapture"));
    if (set_) set_(&Trace::OnLine, this);
  }
  ~Trace() {
    if (set_) set_(nullptr, nullptr);
    if (lib_) FreeLibrary(lib_);
  }
  bool Ok() const { return set_ != nullptr; }
  void SetHook(std::function<void(const ptest::TraceLine&)> hook) {
    std::lock_guard<std::mutex> lk(m_);
    hook_ = std::move(hook);
  }
  std::vector<ptest::TraceLine> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_.size();
  }
  // Lines with this text (and label, when given) from line `from` on.
  int Count(const std::string& text, const std::string& label = "", size_t from = 0) {
    int n = 0;
    const auto lines = Lines();
    for (size_t i = from; i < lines.size(); ++i)
      n += lines[i].text == text && (label.empty() || lines[i].label == label);
    return n;
  }
  // The category of the first line with this text, or "(not traced)".
  std::string CategoryOf(const std::string& text, size_t from = 0) {
    const auto lines = Lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].text == text) return lines[i].category;
    return "(not traced)";
  }

 private:
  static void OnLine(void* self, const char*, const char*, const char* category, const char* label, const char* text) {
    auto* t = static_cast<Trace*>(self);
    ptest::TraceLine line{category, label, text, GetTickCount(), std::this_thread::get_id()};
    std::function<void(const ptest::TraceLine&)> hook;
    {
      std::lock_guard<std::mutex> lk(t->m_);
      t->lines_.push_back(line);
      hook = t->hook_;
    }
    if (hook) hook(line);
  }
  HMODULE lib_ = nullptr;
  SetCapture set_ = nullptr;
  std::mutex m_;
  std::vector<ptest::TraceLine> lines_;
  std::function<void(const ptest::TraceLine&)> hook_;
};

// Keeps the device and the printer in step beyond the device's pauses: each status answer is at
// the port before the device's first read (after "WriteComm Success."), so that the moment the
// device takes it is the moment it asked; and a reset's initialise command has reached the
// printer before the device reconnects (which would drop it on its way). `observe`, when given,
// sees every line first.
inline void Lockstep(Trace& trace, FakeEpicPrinter& printer,
                     std::function<void(const ptest::TraceLine&)> observe = nullptr) {
  trace.SetHook([&printer, observe](const ptest::TraceLine& l) {
    if (observe) observe(l);
    if (l.label == "CQuellitEpicDev::Reset" && l.text == "Hardware Reset Success...! Port Rconnect.")
      testsupport::PollUntil([&printer] { return printer.RequestsIn(); }, 10000, 1);
    if (l.label == "CQuellitEpicDev::Poll" && l.text == "WriteComm Success.")
      testsupport::PollUntil([&printer] { return printer.Settled(); }, 10000, 1);
  });
}

using ptest::PortMutexHolder;

using ptest::MappedArea;

// tools/printer_sim/printer_sim.py --model epic as a child, driven through its stdin and stdout.
class EpicSimulator : public ptest::Simulator {
 public:
  explicit EpicSimulator(int port) : Simulator(port, {"--model", "epic"}) {}
};

inline std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace etest
