// A second application for the XFS manager's tests, in a process of its own: it opens the service
// named by its argument, locks it, writes "<device root>/xfstest/app_locked", and ends without a
// close or unlock once "app_exit" appears there. Exit codes: 0 as planned, 20-26 the step that
// failed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "win/path.h"
#include "win/window.h"
#include "xfsapi.h"

namespace {

std::string File(const std::string& name) { return plat::DeviceRoot() + "/xfstest/" + name; }

bool Exists(const std::string& name) {
  struct stat st;
  return stat(File(name).c_str(), &st) == 0;
}

// Pumps the thread's messages until a message `msg` of request `id` comes; its result.
HRESULT Wait(UINT msg, REQUESTID id) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == msg) {
        auto* r = reinterpret_cast<LPWFSRESULT>(m.lParam);
        if (r->RequestID == id) {
          HRESULT hr = r->hResult;
          WFSFreeResult(r);
          return hr;
        }
      }
      DispatchMessageW(&m);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return WFS_ERR_TIMEOUT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 20;
  WFSVERSION v;
  if (WFSStartUp(3, &v) != WFS_SUCCESS) return 21;
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = L"XfsTestApp";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, L"XfsTestApp", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 22;
  HSERVICE h = 0;
  REQUESTID id = 0;
  WFSVERSION s1, s2;
  std::string name = argv[1];
  if (WFSAsyncOpen(&name[0], WFS_DEFAULT_HAPP, nullptr, 0, 0, &h, w, 0x0103, &s1, &s2, &id) != WFS_SUCCESS) return 23;
  if (Wait(WFS_OPEN_COMPLETE, id) != WFS_SUCCESS) return 24;
  if (WFSAsyncLock(h, 0, w, &id) != WFS_SUCCESS || Wait(WFS_LOCK_COMPLETE, id) != WFS_SUCCESS) return 25;
  std::ofstream(File("app_locked")) << "1";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exists("app_exit")) {
    if (std::chrono::steady_clock::now() > end) return 26;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  _exit(0);  // dies holding the lock
}
