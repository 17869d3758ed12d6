// The framework's run entry inside the test process, so that its status poll runs on the test's
// manual clock.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WFPtr30.h"
#include "XfsWire.h"
#include "xfs_test_util.h"

namespace {

using namespace xfstest;

class ClockedPrinter : public CWFPrinter {
 public:
  ClockedPrinter() : CWFPrinter("LocalPrinter") {}
  int DeviceOpen() override {
    opened = true;
    return DEVRESULT_SUCCESS;
  }
  int DeviceClose() override {
    closed = true;
    return DEVRESULT_SUCCESS;
  }
  void GetStatus(DeviceStatusBlock* b) override {
    ++polls;
    b->dwDevice = WFS_PTR_DEVONLINE;
    b->dwMedia = media;
  }
  std::atomic<bool> opened{false}, closed{false};
  std::atomic<int> polls{0};
  std::atomic<DWORD> media{WFS_PTR_MEDIAPRESENT};
};

class FrameworkTest : public XfsFixture {};

TEST_F(FrameworkTest, TheStatusPollRunsOnThePlatformClock) {
  testsupport::ScopedSetting period("XFS_STATUS_POLL_MS", "1000");
  plat::ManualClock manual;
  plat::SetClock(&manual);
  RegisterService(L"LocalPrinter", L"Local", L"\\ATM\\NoSuchProgram.exe");
  ClockedPrinter device;
  char name[] = "LocalPrinter";
  int rc = -1;
  std::thread run([&] { rc = WFPtr30_Run(nullptr, "Local", name, &device); });
  // It listens before it opens the device.
  ASSERT_TRUE(testsupport::PollUntil([&] { return device.opened.load(); }, kWaitMs));
  ASSERT_TRUE(testsupport::PollUntil([&] { return device.polls.load() >= 1; }, kWaitMs)) << "the first poll";

  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in, "LocalPrinter");
  ASSERT_NE(h, 0);
  ASSERT_EQ(Register(in, h, SERVICE_EVENTS), WFS_SUCCESS);
  // Answered by the polling thread without a device call: whatever was due has been seen to.
  auto sync = [&] { EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_FORM_LIST)->hResult, WFS_SUCCESS); };

  device.media = WFS_PTR_MEDIAENTERING;
  manual.Advance(1000);
  ASSERT_TRUE(Inbox::Pump([&] { return device.polls.load() >= 2; }));
  device.media = WFS_PTR_MEDIANOTPRESENT;
  manual.Advance(999);
  sync();
  EXPECT_EQ(device.polls.load(), 2);
  EXPECT_EQ(in.Count(WFS_SERVICE_EVENT), 0u);
  manual.Advance(1);
  ASSERT_NE(in.WaitEvent(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN), nullptr);
  EXPECT_EQ(device.polls.load(), 3);

  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
  CleanUp();
  kill(getpid(), SIGTERM);  // the run entry's stop signal, while it runs
  run.join();
  plat::SetClock(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(device.closed.load());
  EXPECT_FALSE(testsupport::HostPathExists(xfswire::ServiceFile(L"LocalPrinter", "sock")));
}

// Each status query is a poll: a ticket waits at the exit, then the row's media state follows.
// Only a ticket that left the exit clear (present or not present) was taken; one that jammed
// there, or whose state turned unknown, was not.
TEST_F(FrameworkTest, MediaTakenIsTheExitClearingAfterATicketWaited) {
  plat::ManualClock manual;  // never moved: the status queries are the only polls after the first
  plat::SetClock(&manual);
  RegisterService(L"LocalPrinter", L"Local", L"\\ATM\\NoSuchProgram.exe");
  ClockedPrinter device;
  device.media = WFS_PTR_MEDIANOTPRESENT;
  char name[] = "LocalPrinter";
  int rc = -1;
  std::thread run([&] { rc = WFPtr30_Run(nullptr, "Local", name, &device); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return device.polls.load() >= 1; }, kWaitMs));

  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in, "LocalPrinter");
  ASSERT_NE(h, 0);
  ASSERT_EQ(Register(in, h, SERVICE_EVENTS), WFS_SUCCESS);
  struct Row {
    DWORD after;
    size_t taken;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {2, 0}, {4, 0}, {6, 0}, {5, 0}, {1, 1}};
  size_t want = 0;
  for (const Row& row : rows) {
    device.media = 5;
    ASSERT_EQ(+GetInfo(in, h, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS);
    device.media = row.after;
    LPWFSRESULT r = GetInfo(in, h, WFS_INF_PTR_STATUS);  // its events come before its answer
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+static_cast<WFSPTRSTATUS*>(r->lpBuffer)->fwMedia, row.after);
    want += row.taken;
    EXPECT_EQ(in.Events(WFS_SERVICE_EVENT, WFS_SRVE_PTR_MEDIATAKEN).size(), want) << "5 -> " << row.after;
  }
  EXPECT_EQ(in.Count(WFS_SERVICE_EVENT), 3u);

  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
  CleanUp();
  raise(SIGTERM);
  run.join();
  plat::SetClock(nullptr);
  EXPECT_EQ(rc, 0);
}

// A device whose open takes its time and which, once open, polls on a thread of its own until
// DeviceClose, as the printer classes do.
class SlowOpenPrinter : public CWFPrinter {
 public:
  explicit SlowOpenPrinter(int openResult) : CWFPrinter("LocalPrinter"), openResult_(openResult) {}
  ~SlowOpenPrinter() override { StopPolling(); }
  int DeviceOpen() override {
    std::unique_lock<std::mutex> lk(m_);
    inOpen_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    if (openResult_ == DEVRESULT_SUCCESS) {
      polling_ = true;
      thread_ = std::thread([this] {
        while (polling_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    return openResult_;
  }
  int DeviceClose() override {
    ++closes;
    StopPolling();
    return DEVRESULT_SUCCESS;
  }
  void GetStatus(DeviceStatusBlock* b) override { b->dwDevice = WFS_PTR_DEVONLINE; }

  bool WaitInOpen() {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return inOpen_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool Polling() const { return polling_; }

  std::atomic<int> closes{0};

 private:
  void StopPolling() {
    polling_ = false;
    if (thread_.joinable()) thread_.join();
  }

  const int openResult_;
  std::mutex m_;
  std::condition_variable cv_;
  bool inOpen_ = false;
  bool released_ = false;
  std::atomic<bool> polling_{false};
  std::thread thread_;
};

// The stop comes while DeviceOpen still runs: the entry waits for the open, and a device that
// opened is closed (its polling ends) before the entry returns; one that failed is not.
TEST_F(FrameworkTest, AStopDuringTheOpenClosesTheDeviceThatOpened) {
  struct Row {
    int openResult;
    int closes;
  };
  for (const Row row : {Row{DEVRESULT_SUCCESS, 1}, Row{DEVRESULT_NOTUSABLE, 0}}) {
    SlowOpenPrinter device(row.openResult);
    char name[] = "LocalPrinter";
    int rc = -1;
    std::thread run([&] { rc = WFPtr30_Run(nullptr, "Local", name, &device); });
    ASSERT_TRUE(device.WaitInOpen());
    raise(SIGTERM);  // handled on this thread before it returns: the stop is there before the open ends
    device.Release();
    run.join();
    EXPECT_EQ(rc, 0) << "open result " << row.openResult;
    EXPECT_EQ(device.closes.load(), row.closes) << "open result " << row.openResult;
    EXPECT_FALSE(device.Polling()) << "open result " << row.openResult;
    EXPECT_FALSE(testsupport::HostPathExists(xfswire::ServiceFile(L"LocalPrinter", "sock")));
  }
}

}  // namespace
