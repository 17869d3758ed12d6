// Scaffolding of the XFS manager's tests: windows that collect completions and events, and a
// fixture with its own device root, the registry of a test service and the scripted provider.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XfsManagerStats.h"
#include "test_support.h"
#include "win/clock.h"
#include "win/registry.h"
#include "win/window.h"
#include "xfsadmin.h"
#include "xfsptr.h"

namespace xfstest {

constexpr int kWaitMs = 20000;

struct Got {
  UINT msg;
  LPWFSRESULT res;
  bool freed;
};

// A hidden window of the test thread that keeps every XFS message it gets. Messages arrive only
// while the thread pumps (PumpUntil).
class Inbox {
 public:
  Inbox() {
    static ATOM atom = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = L"XfsTestInbox";
      return RegisterClassW(&wc);
    }();
    (void)atom;
    hwnd_ = CreateWindowExW(0, L"XfsTestInbox", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
    EXPECT_NE(hwnd_, nullptr);
  }
  ~Inbox() {
    FreeAll();
    if (hwnd_) DestroyWindow(hwnd_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  HWND hwnd() const { return hwnd_; }
  const std::vector<Got>& got() const { return got_; }

  // Completions of request `id` with message `msg` received so far.
  std::vector<LPWFSRESULT> Completions(UINT msg, REQUESTID id) const {
    std::vector<LPWFSRESULT> out;
    for (const auto& g : got_) {
      if (g.msg == msg && g.res && g.res->RequestID == id) out.push_back(g.res);
    }
    return out;
  }
  std::vector<LPWFSRESULT> Events(UINT msg, DWORD eventId) const {
    std::vector<LPWFSRESULT> out;
    for (const auto& g : got_) {
      if (g.msg == msg && g.res && g.res->u.dwEventID == eventId) out.push_back(g.res);
    }
    return out;
  }
  size_t Count(UINT msg) const {
    size_t n = 0;
    for (const auto& g : got_) n += g.msg == msg;
    return n;
  }

  // The first completion of the request; fails the test when none comes in time.
  LPWFSRESULT Wait(UINT msg, REQUESTID id, int timeoutMs = kWaitMs) {
    Pump([&] { return !Completions(msg, id).empty(); }, timeoutMs);
    auto c = Completions(msg, id);
    EXPECT_FALSE(c.empty()) << "no message " << msg << " for request " << id;
    return c.empty() ? nullptr : c.front();
  }
  LPWFSRESULT WaitEvent(UINT msg, DWORD eventId, size_t nth = 1, int timeoutMs = kWaitMs) {
    Pump([&] { return Events(msg, eventId).size() >= nth; }, timeoutMs);
    auto e = Events(msg, eventId);
    EXPECT_GE(e.size(), nth) << "no event " << eventId << " (message " << msg << ")";
    return e.size() >= nth ? e[nth - 1] : nullptr;
  }

  // Pumps the thread's messages (for every window of it) until `done` or the time is up.
  static bool Pump(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      if (done()) return true;
      if (testsupport::ElapsedMs(start) >= timeoutMs) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }

  // Frees every result once, as a receiver does; each free must be accepted.
  void FreeAll() {
    for (auto& g : got_) {
      if (g.res && !g.freed) {
        EXPECT_EQ(WFSFreeResult(g.res), WFS_SUCCESS);
        g.freed = true;
      }
    }
  }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_CREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      return 0;
    }
    auto* self = reinterpret_cast<Inbox*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && msg >= WFS_OPEN_COMPLETE && msg <= WFS_SYSTEM_EVENT) {
      self->got_.push_back({msg, reinterpret_cast<LPWFSRESULT>(l), false});
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  }

  HWND hwnd_ = nullptr;
  std::vector<Got> got_;
};

inline void SetRegText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// A logical service of the printer class whose provider program is `exec`.
inline void RegisterService(const std::wstring& name, const std::wstring& provider, const std::wstring& exec,
                            const std::wstring& cls = L"PTR") {
  const std::wstring logical = L".DEFAULT\\XFS\\LOGICAL_SERVICES\\" + name;
  SetRegText(HKEY_USERS, logical, L"Class", cls);
  SetRegText(HKEY_USERS, logical, L"Type", cls);
  SetRegText(HKEY_USERS, logical, L"Provider", provider);
  SetRegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\XFS\\SERVICE_PROVIDERS\\" + provider, L"exec", exec);
}

// Each test has its own device root (shared with the provider programs it starts), the service
// "TestPrinter" served by the scripted provider, and pumps on its own thread.
class XfsFixture : public ::testing::Test {
 protected:
  XfsFixture()
      : root_("xfsmgr"),
        rootSetting_("DEVICE_ROOT", root_.path()),
        poll_("XFS_STATUS_POLL_MS", "20"),
        owner_("XFS_TEST_OWNER_PID", std::to_string(getpid())) {
    mkdir(Dir().c_str(), 0777);
    SetStatus("0 0 0");
    RegisterService(L"TestPrinter", L"TestProvider", L"\\ATM\\xfs_test_provider.exe");
  }
  ~XfsFixture() override {
    if (started_) {
      EXPECT_EQ(WFSCleanUp(), WFS_SUCCESS);
    }
    inboxes_.clear();
    StopProviders();
    EXPECT_EQ(xfsmgr::LiveResults(), 0u) << "results not freed";
  }

  std::string Dir() const { return root_.path() + "/xfstest"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    const std::string tmp = File(name + ".tmp");
    ASSERT_TRUE(testsupport::WriteHostFile(tmp, text));
    ASSERT_EQ(rename(tmp.c_str(), File(name).c_str()), 0);
  }
  void Remove(const std::string& name) { unlink(File(name).c_str()); }
  void SetStatus(const std::string& s) { Write("status", s); }
  unsigned StatusCalls() const { return unsigned(std::atoi(testsupport::ReadHostFile(File("getstatus")).c_str())); }
  // The provider has polled at least twice since now, so it has seen what the status file says.
  void WaitForPolls() {
    const unsigned from = StatusCalls();
    EXPECT_TRUE(testsupport::PollUntil([&] { return StatusCalls() >= from + 2; }, kWaitMs));
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadHostFile(File("calls")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t CountCalls(const std::string& line) const {
    size_t n = 0;
    for (const auto& c : Calls()) n += c == line;
    return n;
  }
  // Waits (pumping) until the device has been called with this line `n` times.
  void WaitForCall(const std::string& line, size_t n = 1) {
    EXPECT_TRUE(Inbox::Pump([&] { return CountCalls(line) >= n; })) << "no call " << line;
  }
  void ClearCalls() { unlink(File("calls").c_str()); }

  pid_t ProviderPid() const { return pid_t(std::atol(testsupport::ReadHostFile(File("pid")).c_str())); }

  void Start() {
    WFSVERSION v;
    ASSERT_EQ(WFSStartUp(0x00000003, &v), WFS_SUCCESS);
    started_ = true;
  }
  void CleanUp() {
    ASSERT_EQ(WFSCleanUp(), WFS_SUCCESS);
    started_ = false;
  }
  Inbox& NewInbox() {
    inboxes_.push_back(std::make_unique<Inbox>());
    return *inboxes_.back();
  }

  // Opens the service and waits for the completion; 0 when it failed.
  HSERVICE Open(Inbox& in, const char* name = "TestPrinter", HRESULT want = WFS_SUCCESS, HAPP app = WFS_DEFAULT_HAPP,
                DWORD timeout = 0) {
    HSERVICE h = 0;
    REQUESTID id = 0;
    WFSVERSION srvc{}, spi{};
    std::string n = name;
    EXPECT_EQ(WFSAsyncOpen(&n[0], app, nullptr, 0, timeout, &h, in.hwnd(), 0x00000103, &srvc, &spi, &id),
              WFS_SUCCESS);
    LPWFSRESULT r = in.Wait(WFS_OPEN_COMPLETE, id);
    if (!r) return 0;
    EXPECT_EQ(+r->hResult, want) << name;
    EXPECT_EQ(+r->hService, h);
    if (r->hResult != WFS_SUCCESS) return 0;
    ProvidersSeen(ProviderPid());
    return h;
  }

  // Sends a request and waits for its completion.
  LPWFSRESULT Execute(Inbox& in, HSERVICE h, DWORD cmd, void* data, DWORD timeout = 0) {
    REQUESTID id = 0;
    EXPECT_EQ(WFSAsyncExecute(h, cmd, data, timeout, in.hwnd(), &id), WFS_SUCCESS);
    return in.Wait(WFS_EXECUTE_COMPLETE, id);
  }
  LPWFSRESULT GetInfo(Inbox& in, HSERVICE h, DWORD category, DWORD timeout = 0) {
    REQUESTID id = 0;
    EXPECT_EQ(WFSAsyncGetInfo(h, category, nullptr, timeout, in.hwnd(), &id), WFS_SUCCESS);
    return in.Wait(WFS_GETINFO_COMPLETE, id);
  }
  HRESULT Simple(Inbox& in, UINT msg, std::function<HRESULT(REQUESTID*)> call) {
    REQUESTID id = 0;
    EXPECT_EQ(call(&id), WFS_SUCCESS);
    LPWFSRESULT r = in.Wait(msg, id);
    return r ? r->hResult : 1;
  }
  HRESULT Close(Inbox& in, HSERVICE h) {
    return Simple(in, WFS_CLOSE_COMPLETE, [&](REQUESTID* id) { return WFSAsyncClose(h, in.hwnd(), id); });
  }
  HRESULT Register(Inbox& in, HSERVICE h, DWORD classes, HWND reg = nullptr) {
    return Simple(in, WFS_REGISTER_COMPLETE,
                  [&](REQUESTID* id) { return WFSAsyncRegister(h, classes, reg ? reg : in.hwnd(), in.hwnd(), id); });
  }

  void ProvidersSeen(pid_t pid) {
    if (pid > 0 && std::find(providers_.begin(), providers_.end(), pid) == providers_.end()) providers_.push_back(pid);
  }
  // Ends the providers this test started: asked first, then killed. Those the pid file no longer
  // names (one started while another still waited) are found as this process's children: none may
  // outlive the test, or it holds the test's output open after the test has ended.
  void StopProviders() {
    ProvidersSeen(ProviderPid());
    for (pid_t pid : ChildProviders()) ProvidersSeen(pid);
    for (pid_t pid : providers_) {
      kill(pid, SIGTERM);
      if (!testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, 10000)) kill(pid, SIGKILL);
      testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, kWaitMs);
    }
    providers_.clear();
  }

  static std::vector<pid_t> ChildProviders() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      const pid_t pid = pid_t(std::atol(e->d_name));
      if (pid <= 0) continue;
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read from the last ')'.
      const std::string stat = testsupport::ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == long(getpid()) && stat.compare(open + 1, close - open - 1, "xfs_test_provid") == 0)
        out.push_back(pid);
    }
    closedir(d);
    return out;
  }

  testsupport::TempDeviceRoot root_;
  testsupport::ScopedSetting rootSetting_;
  testsupport::ScopedSetting poll_;
  testsupport::ScopedEnv owner_;
  bool started_ = false;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
  std::vector<pid_t> providers_;
};

}  // namespace xfstest
