// Test help for processes that drive the device library from Python: a clock for the library's
// pauses, and a hold on the mutex that the printer's writers share.
//
// The clock moves by the pauses made on it. A pause lasts real time only until the port has a
// reply waiting, and at most `capMs`, so answered requests cost no waiting and unanswered ones
// cost a bounded slice instead of the printer's full time-outs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <windows.h>

#include "win/clock.h"

#define PEER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class PortClock : public plat::Clock {
 public:
  PortClock(int fd, uint32_t capMs) : fd_(fd), capMs_(capMs) {}
  ~PortClock() override { close(fd_); }
  int64_t UtcNow100ns() override { return system_.UtcNow100ns(); }
  uint64_t MonotonicMs() override { return mono_.load(); }
  void SleepMs(uint32_t ms) override {
    mono_ += ms;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < capMs_ ? ms : capMs_);
    while (std::chrono::steady_clock::now() < end) {
      int queued = 0;
      if (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  plat::SystemClock system_;
  int fd_;
  uint32_t capMs_;
  std::atomic<uint64_t> mono_{1000};
};

PortClock* g_clock = nullptr;
HANDLE g_mutex = nullptr;

}  // namespace

// Installs the clock over the port's tty (the path the COM setting names); 0 when it cannot be opened.
PEER_EXPORT int vt_clock_install(const char* ttyPath, unsigned capMs) {
  const int fd = open(ttyPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  plat::SetClock(nullptr);
  delete g_clock;
  g_clock = new PortClock(fd, capMs);
  plat::SetClock(g_clock);
  return 1;
}

PEER_EXPORT void vt_clock_remove(void) {
  plat::SetClock(nullptr);
  delete g_clock;
  g_clock = nullptr;
}

// Takes the printer's write mutex (waiting up to `waitMs`); 1 when held.
PEER_EXPORT int vt_mutex_hold(unsigned waitMs) {
  if (!g_mutex) g_mutex = CreateMutexW(nullptr, FALSE, L"KVTicketPrinterSDK");
  if (!g_mutex) return 0;
  const DWORD rc = WaitForSingleObject(g_mutex, waitMs);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 1 : 0;
}

PEER_EXPORT void vt_mutex_release(void) {
  if (g_mutex) ReleaseMutex(g_mutex);
}
