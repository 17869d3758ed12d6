// Review cases: port names no port can have, the categories of the raw-data refusals, and the
// status thread's pauses on the platform clock.
#include <chrono>
#include <thread>

#include "QuellitDev.h"
#include "TicketRegistry.h"
#include "printer_test_util.h"
#include "win/clock.h"

namespace {

TEST(ComPortReview, NumbersNoPortHasAreNotFound) {
  ptest::TempRoot root;
  for (const wchar_t* name : {L"COM99999999999999999999:", L"COM18446744073709551616:", L"COM4294967296:"}) {
    SetLastError(0);
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  }
}

class RawDataReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    plat::SetClock(&clock_);
    ASSERT_TRUE(dev_.Port().OpenPort("COM14:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  }
  void TearDown() override {
    dev_.Port().ClosePort();
    plat::SetClock(nullptr);
  }
  std::string CategoryOf(const std::string& text) {
    for (const auto& l : trace_.Lines())
      if (l.text == text && l.label == "CQuellitDev::WriteRawData") return l.category;
    return "(not traced)";
  }

  ptest::TempRoot root_;
  ptest::FakePrinter printer_{14};
  ptest::SteppingClock clock_{[this] { return printer_.Idle(); }};
  ptest::TraceCapture trace_;
  char name_[16] = "TicketPrinter";
  CQuellitDev dev_{name_};
};

// The refusals before anything is sent are plain information lines; only bad data is an error.
TEST_F(RawDataReviewTest, RefusalsBeforeSendingAreInformation) {
  EXPECT_EQ(dev_.WriteRawData("abc", 3), DEVRESULT_NOTUSABLE);  // never answered
  EXPECT_EQ(CategoryOf("Device not connected!!!"), "INFORMATION");

  printer_.SetStatus(0x10);  // hardware error
  dev_.Poll();
  ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVHWERROR));
  EXPECT_EQ(dev_.WriteRawData("abc", 3), DEVRESULT_NOTUSABLE);
  EXPECT_EQ(CategoryOf("Device HWERROR!!!"), "INFORMATION");

  EXPECT_EQ(dev_.WriteRawData(nullptr, 0), DEVRESULT_INVALIDDATA);
  EXPECT_EQ(CategoryOf("Invalid Data!!!"), "Error");
}

// The status thread's 500 ms between polls is a pause of the platform clock: between two of its
// polls of an answering printer, it pauses at least 500 ms on that clock.
TEST(StatusThreadReview, PausesBetweenPollsRunOnThePlatformClock) {
  ptest::TempRoot root;
  ptest::FakePrinter printer(15);
  ptest::SteppingClock clock([&] { return printer.Idle(); });
  ptest::TraceCapture trace;
  ASSERT_TRUE(trace.Ok());
  plat::SetClock(&clock);
  ASSERT_TRUE(SetRegString(TICKET_REG_SETTINGS, "Comport", "COM15"));
  char name[16] = "TicketPrinter";
  {
    CQuellitDev dev(name);
    ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS);
    ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
    std::thread::id statusThread;
    for (const auto& l : trace.Lines())
      if (l.label == "ThreadDeviceStatus" && l.text == "Run!!!") statusThread = l.thread;
    auto polls = [&] {
      int n = 0;
      for (const auto& l : trace.Lines())
        n += l.label == "CQuellitDev::Poll" && l.text == "Start" && l.thread == statusThread;
      return n;
    };
    const uint64_t t0 = clock.MonotonicMs();
    const int first = polls();
    ASSERT_TRUE(testsupport::PollUntil([&] { return polls() >= first + 6; }, 20000));
    // Six more polls take at least five whole pauses of the clock.
    EXPECT_GE(clock.MonotonicMs() - t0, 5u * 500);
    EXPECT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS);
  }
  plat::SetClock(nullptr);
  EXPECT_EQ(trace.Count("Terminate!!!"), 1);
}

}  // namespace

namespace {

// A text read takes 130 characters, terminator included, whatever the size of a wide character;
// a longer value is not read, and one without a terminator never runs past the caller's 130.
TEST(TicketRegistryReview, TextReadsHold130CharactersAndStayInsideTheCallersBuffer) {
  ptest::TempRoot root;
  const std::string longest(129, 'k');
  ASSERT_TRUE(SetRegString("SOFTWARE\\Review", "Longest", longest.c_str()));
  EXPECT_EQ(std::string(GetRegString("SOFTWARE\\Review", "Longest", "dflt")), longest);
  ASSERT_TRUE(SetRegString("SOFTWARE\\Review", "TooLong", std::string(130, 'k').c_str()));
  EXPECT_STREQ(GetRegString("SOFTWARE\\Review", "TooLong", "dflt"), "dflt");

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Review", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const std::wstring full(130, L'q');
  ASSERT_EQ(RegSetValueExW(key, L"Full", 0, REG_BINARY, reinterpret_cast<const BYTE*>(full.data()),
                           DWORD(full.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  wchar_t out[131];
  std::fill(out, out + 131, L'#');
  ASSERT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Review", L"Full", out));
  EXPECT_EQ(out[130], L'#');
  EXPECT_EQ(std::wstring(out), std::wstring(129, L'q'));
}

}  // namespace
