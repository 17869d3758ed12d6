// xfs_client: an XFS application of the ticket printer, through the XFS manager only. It opens the
// logical service, registers for every event class, queries status and capabilities, prints a
// GEN5 template ticket as raw data, ejects it, waits until the ticket is taken and closes, showing
// every completion and event on the way.
//
//   xfs_client [--service NAME] [--template TEXT] [--timeout-ms N]
//
// Before it waits for the ticket to be taken it prints the line "waiting for the ticket to be
// taken", so that a driver can take it from the simulated printer. Exit code 0 when every step
// succeeded and the ticket was taken, 1 otherwise, 2 for a wrong argument.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include <windows.h>

#include "xfsadmin.h"
#include "xfsapi.h"
#include "xfsptr.h"

namespace {

const char kUsage[] = "usage: xfs_client [--service NAME] [--template TEXT] [--timeout-ms N]\n";
// A GEN5 template command: template id, copies, then the field texts.
const char kTemplate[] =
    "^P|0|1|00-0000-0000-0001-0042|DEMO VENUE|DEMO STREET 1|DEMO CITY|||00-0000-0000-0001-0042|01/01/2024|"
    "12:00:00|TICKET # 0001|TEN UNITS AND NO CENTS||10.00||30 days|MACHINE# 1|000000000100010042|^";
const DWORD kVersions = 0x00030003;  // 3.00 to 3.00

struct Message {
  UINT msg;
  LPWFSRESULT result;
};
std::deque<Message> g_messages;

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WFS_OPEN_COMPLETE && msg <= WFS_SYSTEM_EVENT) {
    g_messages.push_back({msg, reinterpret_cast<LPWFSRESULT>(lParam)});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

const char* MessageName(UINT msg) {
  switch (msg) {
    case WFS_OPEN_COMPLETE: return "WFS_OPEN_COMPLETE";
    case WFS_CLOSE_COMPLETE: return "WFS_CLOSE_COMPLETE";
    case WFS_LOCK_COMPLETE: return "WFS_LOCK_COMPLETE";
    case WFS_UNLOCK_COMPLETE: return "WFS_UNLOCK_COMPLETE";
    case WFS_REGISTER_COMPLETE: return "WFS_REGISTER_COMPLETE";
    case WFS_DEREGISTER_COMPLETE: return "WFS_DEREGISTER_COMPLETE";
    case WFS_GETINFO_COMPLETE: return "WFS_GETINFO_COMPLETE";
    case WFS_EXECUTE_COMPLETE: return "WFS_EXECUTE_COMPLETE";
    case WFS_EXECUTE_EVENT: return "WFS_EXECUTE_EVENT";
    case WFS_SERVICE_EVENT: return "WFS_SERVICE_EVENT";
    case WFS_USER_EVENT: return "WFS_USER_EVENT";
    case WFS_SYSTEM_EVENT: return "WFS_SYSTEM_EVENT";
  }
  return "message";
}

const char* EventName(UINT msg, DWORD id) {
  if (msg == WFS_SYSTEM_EVENT) {
    switch (id) {
      case WFS_SYSE_DEVICE_STATUS: return "WFS_SYSE_DEVICE_STATUS";
      case WFS_SYSE_APP_DISCONNECT: return "WFS_SYSE_APP_DISCONNECT";
      case WFS_SYSE_HARDWARE_ERROR: return "WFS_SYSE_HARDWARE_ERROR";
      case WFS_SYSE_LOCK_REQUESTED: return "WFS_SYSE_LOCK_REQUESTED";
    }
    return "system event";
  }
  switch (id) {
    case WFS_SRVE_PTR_MEDIATAKEN: return "WFS_SRVE_PTR_MEDIATAKEN";
    case WFS_USRE_PTR_PAPERTHRESHOLD: return "WFS_USRE_PTR_PAPERTHRESHOLD";
    case WFS_EXEE_PTR_NOMEDIA: return "WFS_EXEE_PTR_NOMEDIA";
    case WFS_SRVE_PTR_MEDIAINSERTED: return "WFS_SRVE_PTR_MEDIAINSERTED";
    case WFS_SRVE_PTR_MEDIADETECTED: return "WFS_SRVE_PTR_MEDIADETECTED";
  }
  return "event";
}

class Client {
 public:
  explicit Client(DWORD timeoutMs) : timeoutMs_(timeoutMs) {}

  bool Start() {
    WFSVERSION version{};
    HRESULT rc = WFSStartUp(kVersions, &version);
    std::printf("WFSStartUp -> %ld (version 0x%04X, %s)\n", long(rc), version.wVersion, version.szDescription);
    if (rc != WFS_SUCCESS) return false;
    started_ = true;
    rc = WFSCreateAppHandle(&app_);
    std::printf("WFSCreateAppHandle -> %ld\n", long(rc));
    if (rc != WFS_SUCCESS) return false;
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.lpszClassName = L"XfsClientWindow";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, L"XfsClientWindow", L"xfs_client", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                            nullptr);
    return hwnd_ != nullptr;
  }

  ~Client() {
    Drain();
    if (hwnd_) DestroyWindow(hwnd_);
    if (app_) WFSDestroyAppHandle(app_);
    if (started_) WFSCleanUp();
  }

  bool Open(const std::string& service) {
    WFSVERSION srvc{}, spi{};
    REQUESTID id = 0;
    std::string name = service;
    char appId[] = "xfs_client";
    HRESULT rc = WFSAsyncOpen(&name[0], app_, appId, 0, timeoutMs_, &service_, hwnd_, kVersions, &srvc, &spi, &id);
    std::printf("WFSAsyncOpen(%s) -> %ld, request %lu, service %u\n", service.c_str(), long(rc),
                static_cast<unsigned long>(id), service_);
    return rc == WFS_SUCCESS && Await(WFS_OPEN_COMPLETE, id) == WFS_SUCCESS;
  }

  bool Register() {
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncRegister(service_, SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS, hwnd_,
                                  hwnd_, &id);
    std::printf("WFSAsyncRegister -> %ld\n", long(rc));
    return rc == WFS_SUCCESS && Await(WFS_REGISTER_COMPLETE, id) == WFS_SUCCESS;
  }

  bool Status() {
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncGetInfo(service_, WFS_INF_PTR_STATUS, nullptr, timeoutMs_, hwnd_, &id);
    std::printf("WFSAsyncGetInfo(WFS_INF_PTR_STATUS) -> %ld\n", long(rc));
    return rc == WFS_SUCCESS && Await(WFS_GETINFO_COMPLETE, id) == WFS_SUCCESS;
  }

  bool Capabilities() {
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncGetInfo(service_, WFS_INF_PTR_CAPABILITIES, nullptr, timeoutMs_, hwnd_, &id);
    std::printf("WFSAsyncGetInfo(WFS_INF_PTR_CAPABILITIES) -> %ld\n", long(rc));
    return rc == WFS_SUCCESS && Await(WFS_GETINFO_COMPLETE, id) == WFS_SUCCESS;
  }

  bool RawData(const std::string& data) {
    std::string bytes = data;
    WFSPTRRAWDATA raw{};
    raw.wInputData = WFS_PTR_NOINPUTDATA;
    raw.ulSize = ULONG(bytes.size());
    raw.lpbData = reinterpret_cast<LPBYTE>(&bytes[0]);
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncExecute(service_, WFS_CMD_PTR_RAW_DATA, &raw, timeoutMs_, hwnd_, &id);
    std::printf("WFSAsyncExecute(WFS_CMD_PTR_RAW_DATA, %zu bytes) -> %ld\n", bytes.size(), long(rc));
    return rc == WFS_SUCCESS && Await(WFS_EXECUTE_COMPLETE, id) == WFS_SUCCESS;
  }

  bool Eject() {
    DWORD control = WFS_PTR_CTRLEJECT;
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncExecute(service_, WFS_CMD_PTR_CONTROL_MEDIA, &control, timeoutMs_, hwnd_, &id);
    std::printf("WFSAsyncExecute(WFS_CMD_PTR_CONTROL_MEDIA, WFS_PTR_CTRLEJECT) -> %ld\n", long(rc));
    return rc == WFS_SUCCESS && Await(WFS_EXECUTE_COMPLETE, id) == WFS_SUCCESS;
  }

  bool WaitMediaTaken() {
    std::printf("waiting for the ticket to be taken\n");
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    for (;;) {
      for (auto it = g_messages.begin(); it != g_messages.end(); ++it) {
        if (it->msg == WFS_SERVICE_EVENT && it->result && it->result->u.dwEventID == WFS_SRVE_PTR_MEDIATAKEN) {
          Message m = *it;
          g_messages.erase(it);
          Show(m);
          return true;
        }
      }
      Drain();
      const DWORD spent = GetTickCount() - start;
      if (spent >= timeoutMs_) {
        std::printf("no WFS_SRVE_PTR_MEDIATAKEN within %lu ms\n", static_cast<unsigned long>(timeoutMs_));
        return false;
      }
      Pump(timeoutMs_ - spent);
    }
  }

  bool Close() {
    REQUESTID id = 0;
    HRESULT rc = WFSAsyncClose(service_, hwnd_, &id);
    std::printf("WFSAsyncClose -> %ld\n", long(rc));
    return rc == WFS_SUCCESS && Await(WFS_CLOSE_COMPLETE, id) == WFS_SUCCESS;
  }

 private:
  // Waits for the completion of one request, showing what arrives meanwhile; its hResult, or
  // WFS_ERR_TIMEOUT when none came.
  HRESULT Await(UINT msg, REQUESTID id) {
    const DWORD start = GetTickCount();
    for (;;) {
      for (auto it = g_messages.begin(); it != g_messages.end(); ++it) {
        if (it->msg == msg && it->result && it->result->RequestID == id) {
          Message m = *it;
          g_messages.erase(it);
          Drain();
          const HRESULT rc = m.result->hResult;
          Show(m);
          return rc;
        }
      }
      Drain();
      const DWORD spent = GetTickCount() - start;
      if (spent >= timeoutMs_ + 5000) {
        std::printf("no %s for request %lu\n", MessageName(msg), static_cast<unsigned long>(id));
        return WFS_ERR_TIMEOUT;
      }
      Pump(timeoutMs_ + 5000 - spent);
    }
  }

  void Pump(DWORD ms) {
    MSG m;
    if (!PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE))
      MsgWaitForMultipleObjects(0, nullptr, FALSE, ms < 100 ? ms : 100, QS_ALLINPUT);
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

  // Shows and frees every message that came and is not awaited.
  void Drain() {
    while (!g_messages.empty()) {
      Message m = g_messages.front();
      g_messages.pop_front();
      Show(m);
    }
  }

  void Show(const Message& m) {
    LPWFSRESULT r = m.result;
    if (!r) {
      std::printf("  %s without a result\n", MessageName(m.msg));
      return;
    }
    const bool event = m.msg >= WFS_EXECUTE_EVENT;
    std::printf("  %s request %lu hResult %ld", MessageName(m.msg), static_cast<unsigned long>(r->RequestID),
                long(r->hResult));
    if (event) std::printf(" %s (%lu)", EventName(m.msg, r->u.dwEventID), static_cast<unsigned long>(r->u.dwEventID));
    std::printf("\n");
    if (m.msg == WFS_GETINFO_COMPLETE && r->hResult == WFS_SUCCESS && r->lpBuffer) {
      if (r->u.dwCommandCode == WFS_INF_PTR_STATUS) ShowStatus(static_cast<LPWFSPTRSTATUS>(r->lpBuffer));
      if (r->u.dwCommandCode == WFS_INF_PTR_CAPABILITIES) ShowCaps(static_cast<LPWFSPTRCAPS>(r->lpBuffer));
    }
    if (m.msg == WFS_SYSTEM_EVENT && r->u.dwEventID == WFS_SYSE_DEVICE_STATUS && r->lpBuffer) {
      const DWORD state = static_cast<LPWFSDEVSTATUS>(r->lpBuffer)->dwState;
      std::printf("    device state %lu\n", static_cast<unsigned long>(state));
    }
    WFSFreeResult(r);
  }

  static void ShowStatus(LPWFSPTRSTATUS s) {
    std::printf("    fwDevice %u fwMedia %u fwPaper[0] %u fwToner %u fwInk %u fwLamp %u usMediaOnStacker %u\n",
                s->fwDevice, s->fwMedia, s->fwPaper[0], s->fwToner, s->fwInk, s->fwLamp, s->usMediaOnStacker);
    if (s->lpszExtra && *s->lpszExtra) std::printf("    lpszExtra %s\n", s->lpszExtra);
  }

  static void ShowCaps(LPWFSPTRCAPS c) {
    std::printf("    wClass %u fwType 0x%04X bCompound %d fwControl 0x%04X bMediaTaken %d fwPaperSources 0x%04X "
                "fwCharSupport 0x%04X\n",
                c->wClass, c->fwType, int(c->bCompound), c->fwControl, int(c->bMediaTaken), c->fwPaperSources,
                c->fwCharSupport);
  }

  DWORD timeoutMs_;
  bool started_ = false;
  HAPP app_ = nullptr;
  HWND hwnd_ = nullptr;
  HSERVICE service_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string service = "TicketPrinter";
  std::string ticket = kTemplate;
  DWORD timeoutMs = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (a == "--service") {
      service = argv[++i];
    } else if (a == "--template") {
      ticket = argv[++i];
    } else if (a == "--timeout-ms") {
      timeoutMs = DWORD(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Client client(timeoutMs);
  bool ok = client.Start() && client.Open(service);
  if (!ok) return 1;
  ok = client.Register() && client.Status() && client.Capabilities() && client.RawData(ticket) && client.Eject() &&
       client.WaitMediaTaken() && client.Status();
  ok = client.Close() && ok;
  std::printf("%s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
