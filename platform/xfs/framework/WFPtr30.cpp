// The printer service-provider framework's run entry: serves one logical service of the printer
// class to the XFS managers of every application, through the 45 operations of one CWFPrinter.
//
// Threads: the caller's thread owns the sessions (one per manager connection), the lock and the
// queues; the command thread runs DeviceOpen, the execute commands and DeviceClose one at a time;
// the information thread answers the information requests and polls GetStatus for the events.
// Device operations never run on the caller's thread, so cancels and time-outs are answered
// while a command runs.
#include "WFPtr30.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UnixSocket.h"
#include "XfsWire.h"
#include "win/clock.h"
#include "win/dll.h"
#include "win/settings.h"
#include "win/text.h"

namespace {

using xfswire::Message;

constexpr size_t kMaxSessions = 64;
constexpr int kExitServedElsewhere = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitCannotServe = 3;

unsigned VersionNumber(WORD w) { return unsigned(LOBYTE(w)) << 8 | HIBYTE(w); }

// Device results to XFS results.
HRESULT MapDeviceResult(int r) {
  switch (r) {
    case DEVRESULT_SUCCESS: return WFS_SUCCESS;
    case DEVRESULT_NOTUSABLE: return WFS_ERR_HARDWARE_ERROR;
    case DEVRESULT_NOTSUPPORTED: return WFS_ERR_UNSUPP_COMMAND;
    case DEVRESULT_INVALIDDATA: return WFS_ERR_INVALID_DATA;
    case DEVRESULT_TEMPLATESHORT: return WFS_ERR_PTR_FORMNOTFOUND;
    default: return WFS_ERR_INTERNAL_ERROR;
  }
}

uint32_t Get32(const unsigned char* block, size_t pos) {
  uint32_t v;
  std::memcpy(&v, block + pos, sizeof v);
  return v;
}

uint16_t Get16(const unsigned char* block, size_t pos) {
  uint16_t v;
  std::memcpy(&v, block + pos, sizeof v);
  return v;
}

const void* GetPointer(const unsigned char* block, size_t pos) {
  const void* p;
  std::memcpy(&p, block + pos, sizeof p);
  return p;
}

std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

// ---- stop signals ---------------------------------------------------------------------------------

// The stop pipe lives as long as the process: a handler may still be writing to it while a run
// ends and restores the old handlers.
std::atomic<int> g_stopWrite{-1};
std::atomic<int> g_stopRead{-1};

void OnStopSignal(int) {
  const int saved = errno;
  char c = 1;
  ssize_t r = write(g_stopWrite.load(), &c, 1);
  (void)r;
  errno = saved;
}

class StopSignals {
 public:
  bool Install() {
    static std::mutex m;
    {
      std::lock_guard<std::mutex> lk(m);
      if (g_stopRead.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_stopRead = fds[0];
        g_stopWrite = fds[1];
      }
    }
    char buf[64];
    while (read(g_stopRead.load(), buf, sizeof buf) > 0) {
    }  // what an earlier run left
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    installed_ = true;
    return true;
  }
  ~StopSignals() {
    if (installed_) {
      for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    }
  }
  int Fd() const { return g_stopRead.load(); }

 private:
  static constexpr size_t kCount = 3;
  static constexpr int kSignals[kCount] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction old_[kCount];
  bool installed_ = false;
};

// ---- jobs ------------------------------------------------------------------------------------------

struct Job {
  uint64_t session = 0;
  uint32_t reqId = 0;
  uint8_t type = 0;
  uint32_t code = 0;
  std::string payload;
};

// What a worker hands back to the caller's thread.
struct Outcome {
  enum Kind { kDone, kEvent, kDeviceOpened } kind = kDone;
  uint64_t session = 0;
  uint32_t reqId = 0;
  uint32_t code = 0;
  HRESULT hResult = WFS_SUCCESS;
  uint8_t eventClass = 0;
  bool malformed = false;  // the request's data did not parse: its connection goes
  std::string payload;
};

class Outbox {
 public:
  Outbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Outbox() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  void Put(Outcome o) {
    {
      std::lock_guard<std::mutex> lk(m_);
      q_.push_back(std::move(o));
    }
    uint64_t one = 1;
    ssize_t r = write(fd_, &one, sizeof one);
    (void)r;
  }
  std::deque<Outcome> Take() {
    uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
    std::lock_guard<std::mutex> lk(m_);
    std::deque<Outcome> out;
    out.swap(q_);
    return out;
  }

 private:
  int fd_;
  std::mutex m_;
  std::deque<Outcome> q_;
};

// One thread running one job at a time; `idle` runs when no job is due and the platform clock
// has reached the time it asked for (0: never).
class Worker {
 public:
  using Run = std::function<void(Job&)>;
  using Idle = std::function<uint64_t()>;  // returns the next platform-clock time it wants

  Worker(Run run, Idle idle = nullptr) : run_(std::move(run)), idle_(std::move(idle)), sh_(std::make_shared<Shared>()) {
    // The listener may still run after its removal: it holds what it touches.
    std::shared_ptr<Shared> sh = sh_;
    listener_ = plat::AddClockListener([sh] {
      std::lock_guard<std::mutex> lk(sh->m);
      sh->cv.notify_all();
    });
    thread_ = std::thread([this] { Loop(); });
  }
  ~Worker() { Stop(); }

  void Give(Job job) {
    std::lock_guard<std::mutex> lk(sh_->m);
    jobs_.push_back(std::move(job));
    sh_->cv.notify_all();
  }
  void SetIdleDue(uint64_t at) {
    std::lock_guard<std::mutex> lk(sh_->m);
    due_ = at;
    sh_->cv.notify_all();
  }
  // Ends after the job that runs now.
  void Stop() {
    if (stopped_) return;
    {
      std::lock_guard<std::mutex> lk(sh_->m);
      stop_ = true;
      sh_->cv.notify_all();
    }
    thread_.join();
    plat::RemoveClockListener(listener_);
    stopped_ = true;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
  };

  void Loop() {
    std::unique_lock<std::mutex> lk(sh_->m);
    while (!stop_) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        run_(job);
        lk.lock();
        continue;
      }
      plat::Clock& clock = plat::GetClock();
      const uint64_t now = clock.MonotonicMs();
      if (idle_ && due_ && now >= due_) {
        due_ = 0;
        lk.unlock();
        const uint64_t next = idle_();
        lk.lock();
        if (!due_) due_ = next;
        continue;
      }
      if (due_ && !clock.IsManual())
        sh_->cv.wait_for(lk, std::chrono::milliseconds(std::min<uint64_t>(due_ - now, 1000)));
      else
        sh_->cv.wait(lk);
    }
  }

  Run run_;
  Idle idle_;
  std::shared_ptr<Shared> sh_;
  std::deque<Job> jobs_;
  uint64_t due_ = 0;
  bool stop_ = false;
  bool stopped_ = false;
  int listener_ = 0;
  std::thread thread_;
};

// ---- the device side ---------------------------------------------------------------------------------

// Block A positions of WFSPTRCAPS (32-bit words unless said; see docs/architecture.md).
constexpr size_t kCapType = 0, kCapCompound = 4, kCapReadForm = 12, kCapWriteForm = 16, kCapExtents = 20,
                 kCapMaxStacker = 24, kCapAcceptMedia = 28, kCapMultiPage = 32, kCapPaperSources = 36,
                 kCapImageType = 40, kCapFrontColor = 44, kCapBackColor = 48, kCapCodeline = 52,
                 kCapImageSource = 56, kCapDispensePaper = 60, kCapControl = 104, kCapRetractBins = 156,
                 kCapMaxRetract = 160, kCapMediaTaken = 168, kCapCharSupport = 192, kCapResolution = 264;
// Block B: the pointer to the double-null list of lpszExtra.
constexpr size_t kCapExtra = 208;

// The control-media flags in the order their operations run.
struct MediaStep {
  DWORD flag;
  int (CWFPrinter::*op)();
};
const MediaStep kMediaSteps[] = {
    {WFS_PTR_CTRLFLUSH, &CWFPrinter::Flush},           {WFS_PTR_CTRLPERFORATE, &CWFPrinter::Perforate},
    {WFS_PTR_CTRLPARTIALCUT, &CWFPrinter::PartialCut}, {WFS_PTR_CTRLCUT, &CWFPrinter::Cut},
    {WFS_PTR_CTRLSKIP, &CWFPrinter::Skip},             {WFS_PTR_CTRLSTAMP, &CWFPrinter::Stamp},
    {WFS_PTR_CTRLTURNMEDIA, &CWFPrinter::TurnMedia},   {WFS_PTR_CTRLATPFORWARD, &CWFPrinter::ForwardPage},
    {WFS_PTR_CTRLATPBACKWARD, &CWFPrinter::BackwardPage}, {WFS_PTR_CTRLALARM, &CWFPrinter::Alarm},
    {WFS_PTR_CTRLSTACK, &CWFPrinter::Stack},           {WFS_PTR_CTRLPARK, &CWFPrinter::Park},
};

class DeviceSide {
 public:
  DeviceSide(CWFPrinter* device, std::string physicalName)
      : device_(device), physical_(std::move(physicalName)), host_(HostName()) {}

  void Info(Job& job, Outcome& out) {
    xfswire::Writer w;
    switch (job.code) {
      case WFS_INF_PTR_STATUS: {
        // The block of the poll run just before this request (Service::Run).
        const DeviceStatusBlock b = previous_;
        w.U16(WORD(b.dwDevice));
        w.U16(WORD(b.dwMedia));
        for (int i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) w.U16(WORD(b.dwPaper[i]));
        w.U16(WORD(b.dwToner));
        w.U16(WORD(b.dwInk));
        w.U16(WORD(b.dwLamp));
        w.U32(0);  // the device reports no retract bins
        w.U16(b.usMediaOnStacker);
        w.U8(0);
        break;
      }
      case WFS_INF_PTR_CAPABILITIES: {
        unsigned char a[DEVINFO_BLOCK_A_SIZE] = {0}, bb[DEVINFO_BLOCK_B_SIZE] = {0}, c[DEVINFO_BLOCK_C_SIZE] = {0};
        device_->FillInfoBlockA(a);
        device_->FillInfoBlockB(bb);
        device_->FillInfoBlockC(c);
        const uint16_t bins = Get16(a, kCapRetractBins);
        const auto* max = static_cast<const USHORT*>(GetPointer(a, kCapMaxRetract));
        w.U16(WFS_SERVICE_CLASS_PTR);
        w.U16(WORD(Get32(a, kCapType)));
        w.U32(Get32(a, kCapCompound));
        w.U16(WORD(Get32(a, kCapResolution)));
        w.U16(WORD(Get32(a, kCapReadForm)));
        w.U16(WORD(Get32(a, kCapWriteForm)));
        w.U16(WORD(Get32(a, kCapExtents)));
        w.U16(WORD(Get32(a, kCapControl)));
        w.U16(WORD(Get32(a, kCapMaxStacker)));
        w.U32(Get32(a, kCapAcceptMedia));
        w.U32(Get32(a, kCapMultiPage));
        w.U16(WORD(Get32(a, kCapPaperSources)));
        w.U32(Get32(a, kCapMediaTaken));
        w.U16(bins);
        if (bins) {
          w.U8(1);
          w.U32(bins);
          for (uint16_t i = 0; i < bins; ++i) {
            USHORT v = 0;
            if (max) std::memcpy(&v, max + i, sizeof v);
            w.U16(v);
          }
        } else {
          w.U8(0);
        }
        w.U16(WORD(Get32(a, kCapImageType)));
        w.U16(WORD(Get32(a, kCapFrontColor)));
        w.U16(WORD(Get32(a, kCapBackColor)));
        w.U16(WORD(Get32(a, kCapCodeline)));
        w.U16(WORD(Get32(a, kCapImageSource)));
        w.U16(WORD(Get32(a, kCapCharSupport)));
        w.U32(Get32(a, kCapDispensePaper));
        const auto extra = xfswire::ReadTextList(static_cast<const char*>(GetPointer(bb, kCapExtra)));
        if (GetPointer(bb, kCapExtra)) {
          w.U8(1);
          w.Texts(extra);
        } else {
          w.U8(0);
        }
        break;
      }
      case WFS_INF_PTR_FORM_LIST:
      case WFS_INF_PTR_MEDIA_LIST:
        w.Texts({});  // no forms or media are loaded
        break;
      case WFS_INF_PTR_QUERY_FORM:
      case WFS_INF_PTR_QUERY_FIELD:
        out.hResult = WFS_ERR_PTR_FORMNOTFOUND;
        return;
      case WFS_INF_PTR_QUERY_MEDIA:
        out.hResult = WFS_ERR_PTR_MEDIANOTFOUND;
        return;
      default:
        out.hResult = WFS_ERR_UNSUPP_CATEGORY;
        return;
    }
    out.payload = std::move(w.Out());
  }

  // False: the command data does not parse.
  bool Execute(Job& job, Outcome& out) {
    xfswire::CommandData d;
    if (!xfswire::DecodeCommand(job.code, job.payload, d)) return false;
    xfswire::Writer w;
    int r = DEVRESULT_SUCCESS;
    switch (job.code) {
      case WFS_CMD_PTR_RAW_DATA:
        if (!d.present) {
          out.hResult = WFS_ERR_INVALID_DATA;
          return true;
        }
        if (!device_->CanPrintRaw()) {
          out.hResult = WFS_ERR_UNSUPP_COMMAND;
          return true;
        }
        r = device_->BeginJob();
        if (r == DEVRESULT_SUCCESS) {
          r = device_->WriteRawData(d.data.empty() ? nullptr : d.data.data(), DWORD(d.data.size()));
          const int end = device_->EndJob();
          if (r == DEVRESULT_SUCCESS) r = end;
        }
        if (r == DEVRESULT_SUCCESS && d.wInputData == WFS_PTR_INPUTDATA) w.Bytes(nullptr, 0);
        break;
      case WFS_CMD_PTR_RESET: {
        if (!device_->CanReset()) {
          out.hResult = WFS_ERR_UNSUPP_COMMAND;
          return true;
        }
        DWORD control = d.dwMediaControl;
        r = device_->Reset(d.present ? &control : nullptr);
        break;
      }
      case WFS_CMD_PTR_CONTROL_MEDIA: {
        if (!d.present) {
          out.hResult = WFS_ERR_INVALID_DATA;
          return true;
        }
        const DWORD c = d.dwMediaControl;
        if ((c & WFS_PTR_CTRLEJECT) && (c & WFS_PTR_CTRLRETRACT)) {
          out.hResult = WFS_ERR_INVALID_DATA;
          return true;
        }
        if ((c & WFS_PTR_CTRLEJECT) && !device_->CanEject()) {
          out.hResult = WFS_ERR_UNSUPP_COMMAND;
          return true;
        }
        for (const auto& step : kMediaSteps) {
          if (r != DEVRESULT_SUCCESS) break;
          if (c & step.flag) r = (device_->*step.op)();
        }
        if (r == DEVRESULT_SUCCESS && (c & WFS_PTR_CTRLRETRACT)) r = device_->RetractMedia(0, c);
        if (r == DEVRESULT_SUCCESS && (c & WFS_PTR_CTRLEJECT)) r = device_->Eject();
        break;
      }
      case WFS_CMD_PTR_RETRACT_MEDIA:
        r = device_->RetractMedia(d.wValue, 0);
        if (r == DEVRESULT_SUCCESS) w.U16(d.wValue);
        break;
      case WFS_CMD_PTR_RESET_COUNT:
        r = device_->ResetCount(d.wValue);
        break;
      case WFS_CMD_PTR_DISPENSE_PAPER:
        r = device_->DispensePaper(d.present ? d.wValue : WFS_PTR_PAPERANY);
        break;
      case WFS_CMD_PTR_READ_IMAGE:
        r = device_->ReadImage(d.words[5]);
        if (r == DEVRESULT_SUCCESS) w.U32(0);
        break;
      case WFS_CMD_PTR_MEDIA_EXTENTS:
        r = device_->MediaExtents(d.words[0]);
        if (r == DEVRESULT_SUCCESS) {
          w.U32(0);
          w.U32(0);
        }
        break;
      case WFS_CMD_PTR_READ_FORM:
        r = device_->ReadForm(d.dwMediaControl);
        if (r == DEVRESULT_SUCCESS) w.Texts({});
        break;
      case WFS_CMD_PTR_PRINT_FORM:
        out.hResult = WFS_ERR_PTR_FORMNOTFOUND;  // no forms are loaded
        return true;
      default:
        out.hResult = WFS_ERR_UNSUPP_COMMAND;
        return true;
    }
    out.hResult = MapDeviceResult(r);
    if (out.hResult == WFS_SUCCESS) out.payload = std::move(w.Out());
    return true;
  }

  // One poll: the events that the change since the last poll raises.
  std::vector<Outcome> Poll() {
    DeviceStatusBlock b;
    std::memset(&b, 0, sizeof b);
    device_->GetStatus(&b);
    std::vector<Outcome> events;
    if (havePrevious_) {
      // Taken: the ticket left the exit and the path is clear again (present or empty), as the
      // device classes judge it. A ticket that jams at the exit, or a state turned unknown, was
      // not taken.
      if (previous_.dwMedia == WFS_PTR_MEDIAENTERING &&
          (b.dwMedia == WFS_PTR_MEDIAPRESENT || b.dwMedia == WFS_PTR_MEDIANOTPRESENT)) {
        Outcome e;
        e.kind = Outcome::kEvent;
        e.eventClass = SERVICE_EVENTS;
        e.code = WFS_SRVE_PTR_MEDIATAKEN;
        events.push_back(e);
      }
      static const WORD kSources[] = {WFS_PTR_PAPERUPPER, WFS_PTR_PAPERLOWER, WFS_PTR_PAPEREXTERNAL,
                                      WFS_PTR_PAPERAUX,   WFS_PTR_PAPERAUX2,  WFS_PTR_PAPERPARK};
      for (size_t i = 0; i < sizeof kSources / sizeof kSources[0]; ++i) {
        const DWORD now = b.dwPaper[i];
        if (now == previous_.dwPaper[i] || (now != WFS_PTR_PAPERLOW && now != WFS_PTR_PAPEROUT)) continue;
        Outcome e;
        e.kind = Outcome::kEvent;
        e.eventClass = USER_EVENTS;
        e.code = WFS_USRE_PTR_PAPERTHRESHOLD;
        xfswire::Writer w;
        w.U16(kSources[i]);
        w.U16(WORD(now));
        e.payload = std::move(w.Out());
        events.push_back(e);
      }
      if (b.dwDevice != previous_.dwDevice) {
        Outcome e;
        e.kind = Outcome::kEvent;
        e.eventClass = SYSTEM_EVENTS;
        e.code = WFS_SYSE_DEVICE_STATUS;
        xfswire::Writer w;
        w.Text(physical_);
        w.Text(host_);
        w.U32(b.dwDevice);
        e.payload = std::move(w.Out());
        events.push_back(e);
      }
    }
    previous_ = b;
    havePrevious_ = true;
    return events;
  }

  CWFPrinter* Device() const { return device_; }

 private:
  CWFPrinter* device_;
  std::string physical_;
  std::string host_;
  DeviceStatusBlock previous_{};
  bool havePrevious_ = false;
};

// ---- the service ---------------------------------------------------------------------------------

struct PSession {
  uint64_t id = 0;
  int fd = -1;
  std::string in, out;
  bool opened = false;
  std::set<uint32_t> pending;  // request ids not yet answered
};

// A queue of jobs and the one of them that runs.
struct Lane {
  std::deque<Job> queue;
  bool busy = false;
  uint64_t session = 0;
  uint32_t reqId = 0;
};

class Service {
 public:
  Service(const char* provider, CWFPrinter* device, int listenFd, int stopFd)
      : side_(device, provider ? provider : ""), listen_(listenFd), stopFd_(stopFd) {}

  void Run();

 private:
  enum class DeviceState { Opening, Ready, Failed };

  void Accept();
  void Read(PSession& s);
  void Flush(PSession& s);
  bool Handle(PSession& s, Message& m);
  void Open(PSession& s, uint32_t reqId, const std::string& payload);
  void Cancel(PSession& s, uint32_t reqId, HRESULT code);
  void Complete(uint64_t session, uint32_t reqId, uint32_t code, HRESULT hr, const std::string& payload = {});
  void Send(PSession& s, const Message& m);
  void DropSession(uint64_t id);
  void PumpCommands();
  void PumpInfo();
  void ReleaseLock();
  void Outcomes();
  PSession* Find(uint64_t id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  DeviceSide side_;
  int listen_;
  int stopFd_;
  Outbox outbox_;
  std::map<uint64_t, PSession> sessions_;
  uint64_t nextSession_ = 0;
  DeviceState device_ = DeviceState::Opening;
  std::vector<std::pair<uint64_t, Message>> parkedOpens_;
  Lane commands_, info_;
  uint64_t lockOwner_ = 0;
  std::deque<Job> lockWaiters_;
  Worker* commandWorker_ = nullptr;
  Worker* infoWorker_ = nullptr;
};

void Service::Run() {
  const uint64_t period = uint64_t(std::max(1L, plat::GetSettingInt("XFS_STATUS_POLL_MS", 500)));
  Worker commands([this](Job& job) {
    Outcome o;
    o.session = job.session;
    o.reqId = job.reqId;
    o.code = job.code;
    if (job.type == 0) {
      o.kind = Outcome::kDeviceOpened;
      o.hResult = side_.Device()->DeviceOpen();
    } else if (!side_.Execute(job, o)) {
      o.malformed = true;
    }
    outbox_.Put(std::move(o));
  });
  Worker info(
      [this](Job& job) {
        Outcome o;
        o.session = job.session;
        o.reqId = job.reqId;
        o.code = job.code;
        // A status request is a poll too: a state an application was shown takes part in event
        // detection, so a ticket taken within one poll period still raises its media-taken event.
        if (job.code == WFS_INF_PTR_STATUS)
          for (auto& e : side_.Poll()) outbox_.Put(std::move(e));
        side_.Info(job, o);
        outbox_.Put(std::move(o));
      },
      [this, period]() -> uint64_t {
        for (auto& e : side_.Poll()) outbox_.Put(std::move(e));
        return plat::GetClock().MonotonicMs() + period;
      });
  commandWorker_ = &commands;
  infoWorker_ = &info;
  commands.Give(Job{});  // DeviceOpen first

  for (;;) {
    std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {outbox_.Fd(), POLLIN, 0}, {listen_, POLLIN, 0}};
    std::vector<uint64_t> owners{0, 0, 0};
    for (auto& [id, s] : sessions_) {
      fds.push_back({s.fd, short(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents) Outcomes();
    if (fds[2].revents) Accept();
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      PSession* s = Find(owners[i]);
      if (!s || s->fd != fds[i].fd) continue;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(*s);
      s = Find(owners[i]);
      if (s && (fds[i].revents & POLLOUT)) Flush(*s);
    }
  }

  // Stop: the managers see their connections close; the command running now ends first.
  for (auto& [id, s] : sessions_) close(s.fd);
  sessions_.clear();
  info.Stop();
  commands.Stop();
  commandWorker_ = infoWorker_ = nullptr;
  // A stop that came while DeviceOpen ran finds its outcome here, now that it has returned: a
  // device that opened is closed all the same (its own threads end with it).
  for (auto& o : outbox_.Take()) {
    if (o.kind == Outcome::kDeviceOpened)
      device_ = o.hResult == DEVRESULT_SUCCESS ? DeviceState::Ready : DeviceState::Failed;
  }
  if (device_ == DeviceState::Ready) side_.Device()->DeviceClose();
}

void Service::Accept() {
  for (;;) {
    int fd = xfswire::UnixAccept(listen_);
    if (fd < 0) return;
    if (sessions_.size() >= kMaxSessions) {
      close(fd);
      continue;
    }
    PSession s;
    s.id = ++nextSession_;
    s.fd = fd;
    sessions_[s.id] = s;
  }
}

void Service::Read(PSession& s) {
  const uint64_t id = s.id;
  char buf[65536];
  for (;;) {
    PSession* cur = Find(id);
    if (!cur) return;
    ssize_t n = xfswire::RecvSome(cur->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      DropSession(id);
      return;
    }
    cur->in.append(buf, size_t(n));
    for (;;) {
      cur = Find(id);
      if (!cur) return;
      Message m;
      const int got = xfswire::Unframe(cur->in, m);
      if (got == 0) break;
      if (got < 0 || !Handle(*cur, m)) {
        DropSession(id);
        return;
      }
    }
  }
}

void Service::Flush(PSession& s) {
  while (!s.out.empty()) {
    ssize_t n = xfswire::SendSome(s.fd, s.out.data(), s.out.size());
    if (n > 0) {
      s.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    DropSession(s.id);
    return;
  }
}

void Service::Send(PSession& s, const Message& m) {
  s.out += xfswire::Frame(m);
  Flush(s);
}

// False: a protocol error; the session goes.
bool Service::Handle(PSession& s, Message& m) {
  if (m.type == xfswire::kOpen) {
    if (s.opened || s.pending.count(m.reqId) || m.reqId == 0) return false;
    for (auto& p : parkedOpens_) {
      if (p.first == s.id) return false;
    }
    s.pending.insert(m.reqId);
    if (device_ == DeviceState::Opening) {
      parkedOpens_.push_back({s.id, m});
      return true;
    }
    Open(s, m.reqId, m.payload);
    return true;
  }
  if (m.type == xfswire::kCancel) {
    if (m.hResult != WFS_ERR_CANCELED && m.hResult != WFS_ERR_TIMEOUT) return false;
    if (!m.payload.empty()) return false;
    // A cancel that crossed the close's answer finds nothing left to cancel.
    if (s.opened) Cancel(s, m.reqId, m.hResult);
    return true;
  }
  if (!s.opened || m.reqId == 0 || s.pending.count(m.reqId)) return false;
  Job job;
  job.session = s.id;
  job.reqId = m.reqId;
  job.type = m.type;
  job.code = m.code;
  job.payload = std::move(m.payload);
  switch (m.type) {
    case xfswire::kClose:
    case xfswire::kLock:
    case xfswire::kUnlock:
      if (!job.payload.empty()) return false;
      s.pending.insert(m.reqId);
      commands_.queue.push_back(std::move(job));
      PumpCommands();
      return true;
    case xfswire::kExecute:
      s.pending.insert(m.reqId);
      commands_.queue.push_back(std::move(job));
      PumpCommands();
      return true;
    case xfswire::kGetInfo:
      if (!job.payload.empty()) return false;
      s.pending.insert(m.reqId);
      info_.queue.push_back(std::move(job));
      PumpInfo();
      return true;
    default:
      return false;
  }
}

void Service::Open(PSession& s, uint32_t reqId, const std::string& payload) {
  xfswire::Reader r(payload);
  const DWORD required = r.U32();
  r.Bytes();  // application id
  r.U32();    // trace level
  if (!r.Done()) {
    DropSession(s.id);
    return;
  }
  WFSVERSION srvc, spi;
  std::memset(&srvc, 0, sizeof srvc);
  srvc.wVersion = srvc.wLowVersion = srvc.wHighVersion = WFS_SERVICE_CLASS_VERSION_PTR;
  std::strcpy(srvc.szDescription, "WFPtr30 printer service 3.00");
  spi = srvc;
  std::strcpy(spi.szDescription, "WFPtr30 service provider interface 3.00");
  HRESULT hr = WFS_SUCCESS;
  if (device_ == DeviceState::Failed)
    hr = WFS_ERR_HARDWARE_ERROR;
  else if (VersionNumber(HIWORD(required)) > VersionNumber(WFS_SERVICE_CLASS_VERSION_PTR))
    hr = WFS_ERR_SRVC_VER_TOO_HIGH;
  else if (VersionNumber(LOWORD(required)) < VersionNumber(WFS_SERVICE_CLASS_VERSION_PTR))
    hr = WFS_ERR_SRVC_VER_TOO_LOW;
  xfswire::Writer w;
  xfswire::EncodeVersion(w, srvc);
  xfswire::EncodeVersion(w, spi);
  if (hr == WFS_SUCCESS) s.opened = true;
  Complete(s.id, reqId, 0, hr, w.Out());
}

void Service::Cancel(PSession& s, uint32_t reqId, HRESULT code) {
  const uint64_t id = s.id;
  auto matches = [&](const Job& j) { return j.session == id && (reqId == 0 || j.reqId == reqId); };
  std::vector<Job> hit;
  for (auto* q : {&commands_.queue, &info_.queue, &lockWaiters_}) {
    for (auto it = q->begin(); it != q->end();) {
      if (matches(*it)) {
        hit.push_back(*it);
        it = q->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& j : hit) Complete(j.session, j.reqId, j.code, code);
  // A command or query that runs cannot be stopped: a time-out answers now and its result is
  // dropped when it comes; a cancel lets it finish.
  if (code == WFS_ERR_TIMEOUT) {
    for (Lane* lane : {&commands_, &info_}) {
      if (lane->busy && lane->session == id && (reqId == 0 || lane->reqId == reqId))
        Complete(id, lane->reqId, 0, WFS_ERR_TIMEOUT);
    }
  }
}

void Service::Complete(uint64_t session, uint32_t reqId, uint32_t code, HRESULT hr, const std::string& payload) {
  PSession* s = Find(session);
  if (!s || !s->pending.erase(reqId)) return;  // answered already, or its application has gone
  Message m;
  m.type = xfswire::kComplete;
  m.reqId = reqId;
  m.code = code;
  m.hResult = hr;
  m.payload = payload;
  Send(*s, m);
}

// The application has gone (or broke the protocol): what it held and queued goes with it.
void Service::DropSession(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  close(it->second.fd);
  sessions_.erase(it);
  for (auto* q : {&commands_.queue, &info_.queue, &lockWaiters_}) {
    for (auto j = q->begin(); j != q->end();) j = j->session == id ? q->erase(j) : std::next(j);
  }
  for (auto p = parkedOpens_.begin(); p != parkedOpens_.end();)
    p = p->first == id ? parkedOpens_.erase(p) : std::next(p);
  if (lockOwner_ == id) ReleaseLock();
  PumpCommands();
}

void Service::ReleaseLock() {
  lockOwner_ = 0;
  if (lockWaiters_.empty()) return;
  // The first waiter gets it, and with it every other lock request of the same session.
  lockOwner_ = lockWaiters_.front().session;
  std::vector<Job> granted;
  for (auto it = lockWaiters_.begin(); it != lockWaiters_.end();) {
    if (it->session == lockOwner_) {
      granted.push_back(*it);
      it = lockWaiters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& j : granted) Complete(j.session, j.reqId, 0, WFS_SUCCESS);
}

// The command queue runs in order: locks, unlocks and closes are answered here, the execute
// commands one at a time by the command thread.
void Service::PumpCommands() {
  while (!commands_.busy && !commands_.queue.empty() && device_ != DeviceState::Opening) {
    Job job = std::move(commands_.queue.front());
    commands_.queue.pop_front();
    const uint64_t s = job.session;
    switch (job.type) {
      case xfswire::kLock:
        if (!lockOwner_ || lockOwner_ == s) {
          lockOwner_ = s;
          Complete(s, job.reqId, 0, WFS_SUCCESS);
        } else {
          lockWaiters_.push_back(std::move(job));
        }
        break;
      case xfswire::kUnlock:
        if (lockOwner_ == s) {
          Complete(s, job.reqId, 0, WFS_SUCCESS);
          ReleaseLock();
        } else {
          Complete(s, job.reqId, 0, WFS_ERR_NOT_LOCKED);
        }
        break;
      case xfswire::kClose: {
        std::vector<uint32_t> waits;
        for (auto it = lockWaiters_.begin(); it != lockWaiters_.end();) {
          if (it->session == s) {
            waits.push_back(it->reqId);
            it = lockWaiters_.erase(it);
          } else {
            ++it;
          }
        }
        for (uint32_t id : waits) Complete(s, id, 0, WFS_ERR_CANCELED);
        if (PSession* ps = Find(s)) ps->opened = false;
        Complete(s, job.reqId, 0, WFS_SUCCESS);
        if (lockOwner_ == s) ReleaseLock();
        break;
      }
      case xfswire::kExecute:
        if (lockOwner_ && lockOwner_ != s) {
          Complete(s, job.reqId, job.code, WFS_ERR_LOCKED);
          break;
        }
        commands_.busy = true;
        commands_.session = s;
        commands_.reqId = job.reqId;
        commandWorker_->Give(std::move(job));
        break;
    }
  }
}

void Service::PumpInfo() {
  while (!info_.busy && !info_.queue.empty()) {
    Job job = std::move(info_.queue.front());
    info_.queue.pop_front();
    info_.busy = true;
    info_.session = job.session;
    info_.reqId = job.reqId;
    infoWorker_->Give(std::move(job));
  }
}

void Service::Outcomes() {
  for (auto& o : outbox_.Take()) {
    switch (o.kind) {
      case Outcome::kDeviceOpened: {
        device_ = o.hResult == DEVRESULT_SUCCESS ? DeviceState::Ready : DeviceState::Failed;
        if (device_ == DeviceState::Ready) infoWorker_->SetIdleDue(plat::GetClock().MonotonicMs());
        auto parked = std::move(parkedOpens_);
        parkedOpens_.clear();
        for (auto& [id, m] : parked) {
          if (PSession* s = Find(id)) Open(*s, m.reqId, m.payload);
        }
        PumpCommands();
        break;
      }
      case Outcome::kEvent: {
        Message m;
        m.type = xfswire::kEvent;
        m.code = o.code;
        m.hResult = WFS_SUCCESS;
        m.eventClass = o.eventClass;
        m.payload = o.payload;
        std::vector<uint64_t> ids;
        for (auto& [id, s] : sessions_) {
          if (s.opened) ids.push_back(id);
        }
        for (uint64_t id : ids) {
          if (PSession* s = Find(id)) Send(*s, m);
        }
        break;
      }
      case Outcome::kDone: {
        Lane& lane = commands_.busy && commands_.session == o.session && commands_.reqId == o.reqId ? commands_ : info_;
        lane.busy = false;
        if (o.malformed) {
          DropSession(o.session);
        } else {
          Complete(o.session, o.reqId, o.code, o.hResult, o.payload);
        }
        PumpCommands();
        PumpInfo();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int WFPtr30_Run(HINSTANCE, const char* providerName, char* serviceName, CWFPrinter* device) {
  if (!device || !serviceName || !*serviceName) return kExitBadArguments;
  const std::wstring name = plat::AnsiToWide(serviceName);
  const std::string lockPath = xfswire::ServiceFile(name, "lock");
  if (lockPath.empty()) return kExitBadArguments;
  // The lock file says who serves the service; it is released with the process, however it ends.
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return kExitCannotServe;
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    return kExitServedElsewhere;
  }
  const std::string sockPath = xfswire::ServiceFile(name, "sock");
  const int listenFd = xfswire::UnixListen(sockPath);
  StopSignals signals;
  if (listenFd < 0 || !signals.Install()) {
    if (listenFd >= 0) close(listenFd);
    close(lockFd);
    return kExitCannotServe;
  }
  {
    Service service(providerName, device, listenFd, signals.Fd());
    service.Run();
  }
  unlink(sockPath.c_str());
  close(listenFd);
  close(lockFd);
  return 0;
}

PLAT_EXPORT_ORDINAL(1, WFPtr30_Run);
