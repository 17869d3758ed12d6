// The EPIC device opened with its status thread: what the open publishes, the thread's own stop
// event (the GEN5 one does not end it), closing while the port mutex is held elsewhere, and
// opening again.
#include <thread>

#include "QuellitDev.h"
#include "QuellitEpicDev.h"
#include "epic_test_util.h"

namespace {

class EpicOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    plat::SetClock(&clock_);
    etest::Lockstep(trace_, printer_);
    ASSERT_TRUE(SetRegString(TICKET_REG_SETTINGS, "Comport", "COM6"));
  }
  void TearDown() override {
    dev_.DeviceClose();
    trace_.SetHook(nullptr);
    g_StopEventGen5.Clear();
    plat::SetClock(nullptr);
  }
  // Polls begun by other threads than this one (the status thread), from line `from` on.
  int ThreadPolls(size_t from = 0) {
    int n = 0;
    const auto lines = trace_.Lines();
    for (size_t i = from; i < lines.size(); ++i)
      n += lines[i].label == "CQuellitEpicDev::Poll" && lines[i].text == "Start" &&
           lines[i].thread != std::this_thread::get_id();
    return n;
  }

  ptest::TempRoot root_;
  etest::FakeEpicPrinter printer_{6};
  etest::LineClock clock_{printer_};
  etest::Trace trace_;
  char name_[16] = "TicketPrinter";
  CQuellitEpicDev dev_{name_};
};

TEST_F(EpicOpenTest, OpenPublishesAndTheStatusThreadEndsOnlyOnItsOwnStopEvent) {
  ASSERT_TRUE(RegSetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", L"GenTemplate", 7));
  printer_.SetVersionText("EPIC PRN V1.00\r\n");
  ASSERT_EQ(dev_.DeviceOpen(), DEVRESULT_SUCCESS);
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.FirmwareVersion(), "V1.00");
  EXPECT_EQ(dev_.ErrorCode(), "0000000");
  EXPECT_EQ(std::string(GetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", "")), "0000000");
  EXPECT_EQ(std::string(GetRegString(TICKET_REG_EP_VERSION, "TICKET", "")), "V1.00");
  EXPECT_EQ(std::string(GetRegString(TICKET_REG_SP_VERSION, "TICKET", "")), "V 06.00.03");
  EXPECT_EQ(dev_.GenTemplate(), 7u);
  for (const char* line :
       {"Use Registry=[COM6:] Baudrate=[9600]", "GenTemplate=[7]", "OfflineTimeout=[10]", "OpenPort Success."})
    EXPECT_EQ(trace_.Count(line, "CQuellitEpicDev::DeviceOpen"), 1) << line;
  EXPECT_EQ(trace_.Count("EP_Version=V1.00", "CQuellitEpicDev::GetFirmWareVersion"), 1);

  ASSERT_TRUE(testsupport::PollUntil([&] { return ThreadPolls() >= 3; }, 20000));
  // The GEN5 stop event is not this thread's: it goes on polling, and the printer answers.
  g_StopEventGen5.Set();
  const size_t from = trace_.Size();
  const int asked = printer_.Requests(etest::FakeEpicPrinter::kStatus);
  ASSERT_TRUE(testsupport::PollUntil([&] { return ThreadPolls(from) >= 3; }, 20000));
  EXPECT_GT(printer_.Requests(etest::FakeEpicPrinter::kStatus), asked);
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(trace_.Count("Terminate!!!"), 0);
  g_StopEventGen5.Clear();

  EXPECT_EQ(dev_.DeviceClose(), DEVRESULT_SUCCESS);
  EXPECT_EQ(trace_.Count("Terminate!!!", "ThreadDeviceStatus"), 1);
  EXPECT_FALSE(dev_.Port().IsOpen());

  // Opened again, the device asks for the version and the status at once, and a new status
  // thread polls.
  printer_.SetVersionText("EPIC PRN V1.01\r\n");
  printer_.SetStatus(0x13, 0x00);
  ASSERT_EQ(dev_.DeviceOpen(), DEVRESULT_SUCCESS);
  EXPECT_EQ(dev_.FirmwareVersion(), "V1.01");
  EXPECT_EQ(dev_.ErrorCode(), "T010200");
  const size_t again = trace_.Size();
  EXPECT_TRUE(testsupport::PollUntil([&] { return ThreadPolls(again) >= 2; }, 20000));
  EXPECT_EQ(dev_.DeviceClose(), DEVRESULT_SUCCESS);
  EXPECT_EQ(trace_.Count("Terminate!!!", "ThreadDeviceStatus"), 2);
}

// The status thread's write waits for the shared port mutex on the platform clock, which stands
// still here: only the EPIC stop event can end that wait, so closing ends only through it.
TEST_F(EpicOpenTest, CloseEndsWhileThePortMutexIsHeldElsewhere) {
  ASSERT_EQ(dev_.DeviceOpen(), DEVRESULT_SUCCESS);
  etest::PortMutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  // The status thread's next write waits for the mutex: a request of a poll follows each of these
  // lines. (When none comes, the thread was already waiting as the holder took the mutex.)
  const size_t from = trace_.Size();
  testsupport::PollUntil(
      [&] {
        const auto lines = trace_.Lines();
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].thread != std::this_thread::get_id() &&
              ((lines[i].label == "CQuellitEpicDev::Poll" &&
                (lines[i].text == "Start" || lines[i].text == "ReadComm Success.")) ||
               lines[i].text == "START"))
            return true;
        return false;
      },
      2000);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    dev_.DeviceClose();
    closed = true;
  });
  const bool ended = testsupport::PollUntil([&] { return closed.load(); }, 20000);
  holder.Release();
  closer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(trace_.Count("Terminate!!!", "ThreadDeviceStatus"), 1);
}

}  // namespace
