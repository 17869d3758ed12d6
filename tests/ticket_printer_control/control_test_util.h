// Scaffolding of the control's session tests: a recording control, control instances built as
// the control object builds them, crafted results the manager accepts, the scripted provider
// behind the real XFS manager, and the lines of the utility library.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContextMgr.h"
#include "PTRControl.h"
#include "PTRMsgWnd.h"
#include "PTRService.h"
#include "PTRStatus.h"
#include "XfsManagerStats.h"
#include "test_support.h"
#include "win/clock.h"
#include "win/registry.h"
#include "win/text.h"
#include "xfsadmin.h"
#include "xfsptr.h"

namespace ctltest {

// Generous: a provider under the sanitizers on a loaded machine takes its time to start.
constexpr int kWaitMs = 20000;

// The stages of an open: the scripted provider's rule that holds each, and its log of the request.
struct OpenStage {
  const char* rule;
  const char* request;
};
constexpr OpenStage kOpenStages[] = {
    {"open *", "open "}, {"getinfo 102", "getinfo 102 "}, {"getinfo 101", "getinfo 101 "}};

inline std::string Narrow(LPCWSTR s) { return s ? plat::WideToAnsi(s) : std::string("(null)"); }

// The control as the service sees it; every event is kept as "Name(arguments)".
class RecordingControl : public IPTRControl {
 public:
  std::vector<std::string> events;
  HWND msgWnd = NULL;
  long mediaTakenWait = 0;
  // Runs after an event is recorded (the host's handler).
  std::function<void(const std::string&)> onEvent;

  size_t Count(const std::string& event) const { return size_t(std::count(events.begin(), events.end(), event)); }
  size_t CountPrefix(const std::string& prefix) const {
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }));
  }

  void FireFatalError(LPCWSTR action, long result) override {
    Add("FatalError(" + Narrow(action) + "," + std::to_string(result) + ")");
  }
  void FireLockGranted() override { Add("LockGranted"); }
  void FireLockReleased() override { Add("LockReleased"); }
  void FireLockTimeout() override { Add("LockTimeout"); }
  void FireControlMediaComplete(LPCWSTR actions) override { Add("ControlMediaComplete(" + Narrow(actions) + ")"); }
  void FirePrintFormComplete() override { Add("PrintFormComplete"); }
  void FireFieldWarning(LPCWSTR form, LPCWSTR field, short failure) override {
    Add("FieldWarning(" + Narrow(form) + "," + Narrow(field) + "," + std::to_string(failure) + ")");
  }
  void FireFieldError(LPCWSTR form, LPCWSTR field, short failure) override {
    Add("FieldError(" + Narrow(form) + "," + Narrow(field) + "," + std::to_string(failure) + ")");
  }
  void FireTimeout() override { Add("Timeout"); }
  void FireSendRawDataComplete(LPCWSTR data) override { Add("SendRawDataComplete(" + Narrow(data) + ")"); }
  void FireDeviceStatusChanged(LPCWSTR v) override { Add("DeviceStatusChanged(" + Narrow(v) + ")"); }
  void FireMediaStatusChanged(LPCWSTR v) override { Add("MediaStatusChanged(" + Narrow(v) + ")"); }
  void FireTonerStatusChanged(LPCWSTR v) override { Add("TonerStatusChanged(" + Narrow(v) + ")"); }
  void FireInkStatusChanged(LPCWSTR v) override { Add("InkStatusChanged(" + Narrow(v) + ")"); }
  void FireLampStatusChanged(LPCWSTR v) override { Add("LampStatusChanged(" + Narrow(v) + ")"); }
  void FireResetComplete() override { Add("ResetComplete"); }
  void FireMediaDetected(LPCWSTR position, short bin) override {
    Add("MediaDetected(" + Narrow(position) + "," + std::to_string(bin) + ")");
  }
  void FireDispensePaperComplete() override { Add("DispensePaperComplete"); }
  void FirePaperStatusChanged(LPCWSTR source, LPCWSTR v) override {
    Add("PaperStatusChanged(" + Narrow(source) + "," + Narrow(v) + ")");
  }
  void FireMediaInserted() override { Add("MediaInserted"); }
  void FireAcceptCancelled() override { Add("AcceptCancelled"); }
  void FireMediaTaken() override { Add("MediaTaken"); }
  void FireWaitCancelled() override { Add("WaitCancelled"); }
  void FireResetCountComplete() override { Add("ResetCountComplete"); }
  void FireRetractMediaComplete(short bin) override { Add("RetractMediaComplete(" + std::to_string(bin) + ")"); }
  void FireRetractBinStatusChanged(short bin, LPCWSTR v) override {
    Add("RetractBinStatusChanged(" + std::to_string(bin) + "," + Narrow(v) + ")");
  }
  void FireReadFormComplete(LPCWSTR fields) override { Add("ReadFormComplete(" + Narrow(fields) + ")"); }
  void FireMediaExtentsComplete(long x, long y) override {
    Add("MediaExtentsComplete(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  HWND GetMsgWndHandle() override { return msgWnd; }
  long GetMediaTakenWait() override { return mediaTakenWait; }

 private:
  void Add(const std::string& e) {
    events.push_back(e);
    if (onEvent) onEvent(e);
  }
};

// One control instance, built and torn down the way the control object does it: the next index,
// its service, its hidden message window "PTRMsgWnd<index>" in the context's window map.
class Instance {
 public:
  explicit Instance(bool withWindow = true) {
    CContextMgr* ctx = CContextMgr::GetInstance();
    CCsLock indexLock(ctx->GetCriticalSection());  // taken and recorded as one step
    index_ = ctx->GetLastIndex() + 1;
    service_ = new CPTRService(&control);
    if (!withWindow) return;
    wnd_ = new CPTRMsgWnd(service_);
    const std::wstring name = L"PTRMsgWnd" + std::to_wstring(index_);
    if (wnd_->CreateEx(0, AfxRegisterWndClass(CS_HREDRAW | CS_VREDRAW), name.c_str(), WS_OVERLAPPEDWINDOW,
                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL)) {
      control.msgWnd = wnd_->m_hWnd;
      ctx->SetLastIndex(index_);
      ctx->AddWindow(index_, wnd_->m_hWnd, 0);
      service_->SetIndex(index_);
    }
  }
  ~Instance() { Destroy(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // As the control's destructor: the window first, then its map entry, then the service.
  void Destroy() {
    if (wnd_) {
      wnd_->DestroyWindow();
      delete wnd_;
      wnd_ = nullptr;
      if (CContextMgr* ctx = CContextMgr::GetInstance()) ctx->RemoveWindow(index_);
    }
    delete service_;
    service_ = nullptr;
  }

  CPTRService* operator->() { return service_; }
  CPTRService* service() { return service_; }
  HWND hwnd() const { return wnd_ ? wnd_->m_hWnd : NULL; }
  int index() const { return index_; }
  bool alive() const { return service_ != nullptr; }

  RecordingControl control;

 private:
  int index_ = 0;
  CPTRService* service_ = nullptr;
  CPTRMsgWnd* wnd_ = nullptr;
};

// What a call made on a host thread returned, once it has.
struct Outcome {
  std::atomic<bool> returned{false};
  std::atomic<LONG> result{0};
};
inline bool Returned(const std::shared_ptr<Outcome>& o) { return o->returned.load(); }

using testsupport::StartLine;

// The window of a host thread: it hands the thread's own messages to Handle.
class HostThreadWindow {
 public:
  virtual ~HostThreadWindow() = default;
  // True for a message it has handled.
  virtual bool Handle(UINT msg) = 0;

  static const wchar_t* Class() {
    static const ATOM atom = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        auto* self = reinterpret_cast<HostThreadWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self && self->Handle(msg)) return 0;
        return DefWindowProcW(h, msg, w, l);
      };
      wc.lpszClassName = L"TessalyTestHostThread";
      return RegisterClassW(&wc);
    }();
    (void)atom;
    return L"TessalyTestHostThread";
  }
};

// A thread of the host with control instances (of type T, made and torn down on it) and a window
// of the host's: what the test gives it runs as a message of that window, so also inside a wait
// that pumps the thread.
template <class T>
class HostThread : public HostThreadWindow {
 public:
  using Job = std::function<void(std::vector<std::unique_ptr<T>>&)>;

  explicit HostThread(size_t instances) : thread_([this, instances] { Loop(instances); }) {
    EXPECT_TRUE(testsupport::PollUntil([&] { return ready_.load(); }, kWaitMs));
  }
  ~HostThread() override {
    if (HWND w = wnd_.load()) PostMessageW(w, kQuit, 0, 0);
    thread_.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  void Post(Job job) {
    {
      std::lock_guard<std::mutex> lk(m_);
      jobs_.push(std::move(job));
    }
    PostMessageW(wnd_.load(), kJob, 0, 0);
  }
  // Runs `job` and tells when it has returned.
  std::shared_ptr<Outcome> Run(std::function<LONG(std::vector<std::unique_ptr<T>>&)> job) {
    auto out = std::make_shared<Outcome>();
    Post([out, job](std::vector<std::unique_ptr<T>>& mine) {
      out->result = job(mine);
      out->returned = true;
    });
    return out;
  }
  // OpenSessionSync of instance `i` on this thread.
  std::shared_ptr<Outcome> Open(size_t i, DWORD timeOut) {
    return Run([i, timeOut](std::vector<std::unique_ptr<T>>& mine) {
      return LONG((*mine[i])->OpenSessionSync(timeOut));
    });
  }
  std::shared_ptr<Outcome> Close(size_t i) {
    return Run([i](std::vector<std::unique_ptr<T>>& mine) { return LONG((*mine[i])->CloseSessionSync()); });
  }

 private:
  static constexpr UINT kJob = WM_APP + 7;
  static constexpr UINT kQuit = WM_APP + 8;

  bool Handle(UINT msg) override {
    if (msg == kJob) {
      Job job;
      {
        std::lock_guard<std::mutex> lk(m_);
        job = std::move(jobs_.front());
        jobs_.pop();
      }
      job(instances_);
      return true;
    }
    if (msg == kQuit) {
      PostQuitMessage(0);
      return true;
    }
    return false;
  }

  void Loop(size_t instances) {
    HWND w = CreateWindowExW(0, Class(), L"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<HostThreadWindow*>(this)));
    for (size_t i = 0; i < instances; ++i) instances_.push_back(std::make_unique<T>());
    wnd_ = w;
    ready_ = true;
    MSG m;
    while (GetMessageW(&m, NULL, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // Torn down on the thread that made them, as the host does.
    instances_.clear();
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    DestroyWindow(w);
  }

  std::atomic<bool> ready_{false};
  std::atomic<HWND> wnd_{NULL};
  std::mutex m_;
  std::queue<Job> jobs_;
  std::vector<std::unique_ptr<T>> instances_;  // the thread's own
  std::thread thread_;
};

// A result as the manager makes them, which WFSFreeResult accepts (and the live count counts).
inline LPWFSRESULT NewResult(ULONG requestId, HRESULT hr, DWORD code, size_t bufferSize = 0, void** buffer = nullptr) {
  LPVOID p = nullptr;
  EXPECT_EQ(WFMAllocateBuffer(sizeof(WFSRESULT), WFS_MEM_ZEROINIT, &p), WFS_SUCCESS);
  auto* r = static_cast<LPWFSRESULT>(p);
  r->RequestID = requestId;
  r->hResult = hr;
  r->u.dwCommandCode = code;
  if (bufferSize) {
    LPVOID more = nullptr;  // not through &r->lpBuffer: the packed member is not aligned
    EXPECT_EQ(WFMAllocateMore(ULONG(bufferSize), r, &more), WFS_SUCCESS);
    r->lpBuffer = more;
    if (buffer) *buffer = more;
  }
  xfsmgr::AdoptResult(r);
  return r;
}

// Dispatches the thread's messages until `done` holds or `ms` of real time pass; its last value.
// A quit is left in the queue and ends the pumping.
template <class Done>
bool PumpUntil(Done done, int ms = kWaitMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(m.wParam));
        return done();
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
      if (done()) return true;
    }
    if (done()) return true;
    if (testsupport::ElapsedMs(start) >= ms) return false;
    // Real time: a wait of the platform's would stand still on a manual clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Dispatches what is queued now, without waiting.
inline void PumpQueued() {
  MSG m;
  while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(int(m.wParam));
      return;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// Guards a step that must not block: if it is still running after `ms`, `rescue` runs on another
// thread to set it free (and the test fails through fired()).
class Watchdog {
 public:
  Watchdog(int ms, std::function<void()> rescue)
      : thread_([this, ms, rescue] {
          std::unique_lock<std::mutex> lk(m_);
          if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return done_; })) {
            fired_ = true;
            rescue();
          }
        }) {}
  ~Watchdog() { Disarm(); }
  void Disarm() {
    {
      std::lock_guard<std::mutex> lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A quit for this thread, as a rescue.
inline std::function<void()> QuitThisThread() {
  const DWORD tid = GetCurrentThreadId();
  return [tid] { PostThreadMessageW(tid, WM_QUIT, 0, 0); };
}

inline void SetRegText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

inline void SetRegDword(HKEY root, const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), ERROR_SUCCESS);
  RegCloseKey(k);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Each test: its own device root (shared with the provider it starts), the service "TicketPrinter"
// of the scripted provider, the error policy of the registry (defaults unless a test sets them
// before the first context), and a fresh context and caches.
class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture()
      : root_("tessaly"),
        rootSetting_("DEVICE_ROOT", root_.path()),
        owner_("FAKEPTR_OWNER_PID", std::to_string(getpid())) {
    mkdir(Dir().c_str(), 0777);
    const std::wstring logical = L".DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter";
    SetRegText(HKEY_USERS, logical, L"Class", L"PTR");
    SetRegText(HKEY_USERS, logical, L"Type", L"PTR");
    SetRegText(HKEY_USERS, logical, L"Provider", L"FakePtr");
    SetRegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\XFS\\SERVICE_PROVIDERS\\FakePtr", L"exec",
               L"\\ATM\\fake_ptr_provider.exe");
  }
  ~ControlFixture() override {
    // What is still on its way is handled, as the host's loop would.
    PumpUntil([] { return xfsmgr::LiveResults() == 0; }, 2000);
    instances_.clear();
    CContextMgr::DestroyInstance();
    WFSCleanUp();
    StopProvider();
    plat::SetClock(nullptr);
    EXPECT_EQ(xfsmgr::LiveResults(), 0u) << "results not freed";
  }

  // Error policy values; before the first use of the context.
  void SetPolicy(DWORD srvMode, DWORD errHandle) {
    SetRegDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TOLVIA", L"SrvMode", srvMode);
    SetRegDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TOLVIA", L"ErrHandle", errHandle);
  }

  Instance& NewInstance(bool withWindow = true) {
    instances_.push_back(std::make_unique<Instance>(withWindow));
    return *instances_.back();
  }

  // Manager time-outs and the media-taken timer run on this clock from now on.
  plat::ManualClock& UseManualClock() {
    plat::SetClock(&clock_);
    return clock_;
  }

  // ---- the scripted provider ----
  std::string Dir() const { return root_.path() + "/fakeptr"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  // Hands the provider one command file; it is carried out before any later request.
  void Script(const std::string& lines) {
    const std::string name = "cmd." + std::to_string(++commands_);
    const std::string tmp = File(name + ".tmp");
    ASSERT_TRUE(testsupport::WriteHostFile(tmp, lines + "\n"));
    ASSERT_EQ(rename(tmp.c_str(), File(name).c_str()), 0);
  }
  // Waits (pumping) until the provider has carried out every command so far.
  void WaitScripted() {
    const std::string done = File("done." + std::to_string(commands_));
    EXPECT_TRUE(PumpUntil([&] { return testsupport::HostPathExists(done); })) << "provider did not take " << done;
  }
  std::vector<std::string> Requests() const { return Lines(testsupport::ReadHostFile(File("requests"))); }
  size_t CountRequests(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  pid_t ProviderPid() const { return pid_t(std::atol(testsupport::ReadHostFile(File("pid")).c_str())); }
  void StopProvider() {
    const pid_t pid = ProviderPid();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, 10000)) kill(pid, SIGKILL);
    testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, kWaitMs);
  }

  // ---- the utility library's lines ----
  std::vector<std::string> ErrorCodes() const {
    return Lines(testsupport::ReadHostFile(root_.path() + "/WFUtil30/errorcode.log"));
  }
  std::vector<std::string> Traces() const { return Lines(testsupport::ReadHostFile(root_.path() + "/WFUtil30/trace.log")); }
  // Error-code records "21 <place> NNNN:[<value>]" (the four digits being a source line).
  size_t CountErrorCodes(const std::string& place, const std::string& value) const {
    size_t n = 0;
    for (const auto& l : ErrorCodes()) {
      const std::string want = " 21 " + place + " ";
      const size_t at = l.find(want);
      if (at == std::string::npos) continue;
      const std::string text = l.substr(at + want.size());
      n += text.size() == 5 + value.size() && std::isdigit((unsigned char)text[0]) &&
           std::isdigit((unsigned char)text[1]) && std::isdigit((unsigned char)text[2]) &&
           std::isdigit((unsigned char)text[3]) && text[4] == ':' && text.substr(5) == value;
    }
    return n;
  }
  size_t CountTraces(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : Traces()) n += l.find(needle) != std::string::npos;
    return n;
  }

  testsupport::TempDeviceRoot root_;
  testsupport::ScopedSetting rootSetting_;
  testsupport::ScopedEnv owner_;
  plat::ManualClock clock_;
  unsigned commands_ = 0;
  std::vector<std::unique_ptr<Instance>> instances_;
};

}  // namespace ctltest
