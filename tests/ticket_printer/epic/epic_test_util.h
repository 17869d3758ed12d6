// Pieces of the EPIC printer tests: an EPIC printer played by a thread on a pseudo-terminal, the
// printer simulator in EPIC mode as a child process, a trace capture that can hold the device at a
// line, and area 5 mapped over a file.
#pragma once

#include <condition_variable>
#include <memory>

#include "../printer_test_util.h"
#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"

namespace etest {

// An EPIC printer on the master side of a pseudo-terminal. It answers GS S, GS z and ESC ENQ 1
// and keeps every other byte it receives, in order, as the print data.
class FakeEpicPrinter {
 public:
  using Pieces = std::vector<std::pair<std::string, int>>;  // bytes, real pause before them (ms)
  enum Kind { kStatus, kExtStatus, kVersion, kKinds };

  // The port's own view of the line (what waits to be read there) comes from a second handle.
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
  // Every byte that was not a status or version request.
  std::string Data() {
    std::lock_guard<std::mutex> lk(m_);
    return data_;
  }
  // Every byte that was not a request, since the start (not cleared).
  int DataTotal() {
    std::lock_guard<std::mutex> lk(m_);
    return dataTotal_;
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
  // Told by the lines the device traces around its writes (see Lockstep): a status request went
  // out; the device on this thread is about to ask for `kind`; its last wait is over.
  void IssuedStatus() {
    std::lock_guard<std::mutex> lk(m_);
    ++issuedStatus_;
  }
  void Expect(Kind kind) {
    std::lock_guard<std::mutex> lk(m_);
    outstanding_[std::this_thread::get_id()] = {kind, processed_[kind] + 1, 0};
  }
  void Done() {
    std::lock_guard<std::mutex> lk(m_);
    outstanding_.erase(std::this_thread::get_id());
  }
  // For a pause of the device on this thread: every status request sent has been answered and the
  // answer is at the port (or was read); so has the request it waits for, or, for an answer in
  // pieces, one more piece has come since its last pause.
  bool Settled() {
    int queued = 0;
    ioctl(pty_.Master(), FIONREAD, &queued);
    std::lock_guard<std::mutex> lk(m_);
    if (queued > 0 || processed_[kStatus] < issuedStatus_) return false;
    auto it = outstanding_.find(std::this_thread::get_id());
    if (it == outstanding_.end()) return !working_;
    Outstanding& o = it->second;
    if (processed_[o.kind] < o.until) return false;
    if (answerDone_ && !working_) return true;
    if (piecesThere_ > o.piecesSeen) {
      o.piecesSeen = piecesThere_;
      return true;
    }
    return false;
  }
  // Bytes waiting to be read at the port.
  int SlaveQueued() {
    std::lock_guard<std::mutex> lk(m_);
    return SlaveQueuedLocked();
  }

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
        if (n > 0) pending.append(buf, size_t(n));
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
            ++dataTotal_;
            data_ += pending[0];
            pending.erase(0, 1);
            continue;
          }
          pending.erase(0, len);
          ++requests_[kind];
          ++processed_[kind];
          if (haveNext_[kind]) {
            haveNext_[kind] = false;
            answers.push_back(std::exchange(next_[kind], Pieces()));
          } else if (!silent_[kind]) {
            if (kind == kStatus) answers.push_back({{std::string(1, char(s_)), 0}});
            if (kind == kExtStatus) answers.push_back({{std::string(1, char(z_)), 0}});
            if (kind == kVersion) answers.push_back({{version_, 0}});
          }
        }
      }
      // Written bytes reach the port a moment later: each piece counts once it is there (or, rarely,
      // was read at once).
      for (const Pieces& a : answers) {
        {
          std::lock_guard<std::mutex> lk(m_);
          answerDone_ = false;
          piecesThere_ = 0;
        }
        for (const auto& piece : a) {
          if (piece.second) std::this_thread::sleep_for(std::chrono::milliseconds(piece.second));
          if (write(pty_.Master(), piece.first.data(), piece.first.size()) < 0) break;
          testsupport::PollUntil([&] { return SlaveQueued() >= int(piece.first.size()); }, 50, 1);
          std::lock_guard<std::mutex> lk(m_);
          ++piecesThere_;
        }
        std::lock_guard<std::mutex> lk(m_);
        answerDone_ = true;
      }
      std::lock_guard<std::mutex> lk(m_);
      working_ = false;
    }
  }
  int SlaveQueuedLocked() {
    int queued = 0;
    ioctl(slave_, FIONREAD, &queued);
    return queued;
  }

  ptest::Pty pty_;
  int slave_ = -1;
  std::mutex m_;
  BYTE s_ = 0x03, z_ = 0x00;
  std::string version_ = "EPIC PRN V1.00\r\n";
  bool silent_[kKinds] = {false, false, false};
  bool haveNext_[kKinds] = {false, false, false};
  Pieces next_[kKinds];
  int requests_[kKinds] = {0, 0, 0};
  int processed_[kKinds] = {0, 0, 0};  // unlike requests_, never cleared
  int dataTotal_ = 0;
  int issuedStatus_ = 0;
  struct Outstanding {
    int kind;
    int until;       // processed_[kind] once the printer has the request
    int piecesSeen;  // pieces of its answer there at the device's last pause
  };
  std::map<std::thread::id, Outstanding> outstanding_;
  bool answerDone_ = true;
  int piecesThere_ = 0;  // of the answer being written
  bool working_ = false;
  std::string data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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

// Keeps the device and the printer in step. The printer learns of the device's requests from the
// lines traced around its writes: GS S is followed by "WriteComm Success.", GS z comes after the
// status read's "ReadComm Success.", ESC ENQ 1 after "START", and the device's next line on that
// thread ends its wait. Each status answer is at the port before the device's first read, and a
// clock whose settle condition is FakeEpicPrinter::Settled makes every pause last until the
// answer waited for is there. Reset's initialise command has reached the printer before the
// device goes on (its reconnect would otherwise drop bytes still on their way). `observe`, when
// given, sees every line first.
inline void Lockstep(Trace& trace, FakeEpicPrinter& printer,
                     std::function<void(const ptest::TraceLine&)> observe = nullptr) {
  auto dataBeforeReset = std::make_shared<std::atomic<int>>(0);
  trace.SetHook([&printer, observe, dataBeforeReset](const ptest::TraceLine& l) {
    if (observe) observe(l);
    printer.Done();
    if (l.label == "CQuellitEpicDev::Reset" && l.text == "Start") *dataBeforeReset = printer.DataTotal();
    if (l.label == "CQuellitEpicDev::Reset" && l.text == "Hardware Reset Success...! Port Rconnect.")
      testsupport::PollUntil([&] { return printer.DataTotal() >= *dataBeforeReset + 2; }, 10000, 1);
    if (l.label == "CQuellitEpicDev::Poll" && l.text == "WriteComm Success.") {
      printer.IssuedStatus();
      testsupport::PollUntil([&printer] { return printer.Settled(); }, 10000, 1);
    } else if (l.label == "CQuellitEpicDev::Poll" && l.text == "ReadComm Success.") {
      printer.Expect(FakeEpicPrinter::kExtStatus);
    } else if (l.label == "CQuellitEpicDev::GetFirmWareVersion" && l.text == "START") {
      printer.Expect(FakeEpicPrinter::kVersion);
    }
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
