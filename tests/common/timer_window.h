// A manual clock installed as the platform clock, and a window that handles WM_TIMER as the
// agent's main loop does (the timer that fired is killed first), recording each tick as the timer
// id and the clock's tick count. One per thread at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "win/clock.h"

namespace testsupport {

class TimerWindow {
 public:
  TimerWindow(int64_t utc100ns, uint64_t monoMs) : clock_(utc100ns, monoMs) {
    plat::SetClock(&clock_);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = L"TestTimerWindow";
    RegisterClassW(&wc);
    Current() = this;
    hwnd_ = CreateWindowExW(0, L"TestTimerWindow", L"Osprel", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }
  ~TimerWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
    Current() = nullptr;
    plat::SetClock(nullptr);
  }
  TimerWindow(const TimerWindow&) = delete;
  TimerWindow& operator=(const TimerWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  plat::ManualClock& clock() { return clock_; }
  // Moves the clock and dispatches what fell due.
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  std::vector<UINT_PTR> Ids() const {
    std::vector<UINT_PTR> ids;
    for (const auto& t : ticks) ids.push_back(t.first);
    return ids;
  }

  std::vector<std::pair<UINT_PTR, uint64_t>> ticks;

 private:
  static TimerWindow*& Current() {
    static thread_local TimerWindow* current = nullptr;
    return current;
  }
  static LRESULT CALLBACK Proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER) {
      KillTimer(hWnd, wParam);
      if (TimerWindow* w = Current()) w->ticks.push_back({wParam, w->clock_.MonotonicMs()});
      return 0;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
  }

  plat::ManualClock clock_;
  HWND hwnd_ = nullptr;
};

}  // namespace testsupport
