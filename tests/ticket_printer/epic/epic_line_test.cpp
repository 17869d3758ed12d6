// The EPIC device on a line that says more than the answers asked for: an extended-status answer
// that comes after the device gave up on it, noise that never lets the line fall quiet, and a
// status answer that fills its read and whose tail follows a little later. None of it may be read
// as a status byte. The device is polled by hand at the status thread's pace on a clock that moves
// only by its pauses, against a printer that answers on that clock.
#include <set>
#include <string>

#include "QuellitEpicDev.h"
#include "epic_test_util.h"

namespace {

using Kind = etest::FakeEpicPrinter::Kind;

class EpicLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    plat::SetClock(&clock_);
    etest::Lockstep(trace_, printer_);
  }
  void TearDown() override {
    trace_.SetHook(nullptr);
    plat::SetClock(nullptr);
  }

  ptest::TempRoot root_;
  etest::FakeEpicPrinter printer_{5};  // the device's default port, which Reconnect opens
  etest::LineClock clock_{printer_};
  etest::Trace trace_;
  char name_[16] = "TicketPrinter";
};

enum class Line {
  kLateExtStatus,  // the next GS z answer comes `ms` after its request, as 0x00 (as S: paper out)
  kNoise,          // 0x80 every 40 ms for `ms` (as S: paper out; as Z: a jam), answers 50 ms late
  kLateTail,       // a 300-byte GS S answer: 256 bytes at once, the 44 0xFF of its tail `ms` later
  kLateExtTail,    // a 300-byte GS z answer: 256 0x00 bytes, the 44 0x00 of its tail `ms` later (as S:
                   // paper out)
  kLateVersionRest,  // a version answer: "EPIC PRN" at once, its rest " V1.00" CR LF `ms` after the
                     // request, once its reads are over (as S: paper out)
};

// Each row: a printer that answers and reports nothing, a line that does this, and the device
// polled every 500 ms from then until 25 s after the line is back to normal. No condition code is
// ever published, and no request goes out while the line talks; at the end the device is online
// with media present and paper full. A line that keeps talking is a printer that does not answer:
// past the offline time (10 s) it is declared not connected, and that code stays.
TEST_F(EpicLineTest, WhatTheLineSaysBesideTheAnswersIsNeverReadAsOne) {
  struct Row {
    const char* name;
    Line line;
    DWORD ms;
    const char* code;  // at the end
  } const rows[] = {
      {"GS z answer 3.6 s late", Line::kLateExtStatus, 3600, "0000000"},
      {"GS z answer 3.8 s late", Line::kLateExtStatus, 3800, "0000000"},
      {"noise every 40 ms for 40 s", Line::kNoise, 40000, "TDN0000"},
      {"tail of a filled read 300 ms later", Line::kLateTail, 300, "0000000"},
      // It comes behind the next GS S request.
      {"tail of a filled GS z read 1.1 s later", Line::kLateExtTail, 1100, "0000000"},
      // Its reads end 2.5 s after the request; the rest comes behind the next GS S request.
      {"rest of a version answer 2.6 s later", Line::kLateVersionRest, 2600, "0000000"},
  };
  clock_.SleepMs(20000);  // paper out is believed: no print in the last 15 s
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    printer_.SetStatus(0x03, 0x00);
    printer_.SetAnswerDelay(0);
    CQuellitEpicDev dev(name_);
    dev.Reconnect();
    ASSERT_TRUE(dev.Port().IsOpen());
    dev.Poll();
    ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
    ASSERT_EQ(dev.ErrorCode(), "0000000");

    const DWORD start = GetTickCount();
    DWORD talksUntil = start;
    switch (r.line) {
      case Line::kLateExtStatus:
        printer_.AnswerNextWith(Kind::kExtStatus, {{std::string(1, '\x00'), int(r.ms)}});
        break;
      case Line::kNoise:
        printer_.SetAnswerDelay(50);
        printer_.SetNoise(0x80, 40, r.ms);
        talksUntil = start + r.ms;
        break;
      case Line::kLateTail:
        printer_.AnswerNextWith(Kind::kStatus,
                                {{"\x03" + std::string(255, '\xFF'), 0}, {std::string(44, '\xFF'), int(r.ms)}});
        break;
      case Line::kLateExtTail:
        printer_.AnswerNextWith(Kind::kExtStatus, {{std::string(256, '\x00'), 0}, {std::string(44, '\x00'), int(r.ms)}});
        break;
      case Line::kLateVersionRest:
        printer_.AnswerNextWith(Kind::kVersion, {{"EPIC PRN", 0}, {" V1.00\r\n", int(r.ms)}});
        dev.GetFirmWareVersion();
        break;
    }
    std::set<std::string> codes;
    const DWORD until = (talksUntil > start ? talksUntil : start + r.ms) + 25000;
    while (LONG(GetTickCount() - until) < 0) {
      dev.Poll();
      codes.insert(dev.ErrorCode());
      clock_.SleepMs(500);  // the status thread's pause
    }
    codes.erase("0000000");
    codes.erase("TDN0000");
    EXPECT_TRUE(codes.empty()) << "published " << *codes.begin();
    EXPECT_EQ(printer_.RequestsAsked(start, talksUntil), 0);
    EXPECT_EQ(dev.ErrorCode(), r.code);
    EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
    EXPECT_EQ(dev.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT));
    EXPECT_EQ(dev.PaperState(), DWORD(WFS_PTR_PAPERFULL));
    dev.Port().ClosePort();
  }
}

}  // namespace
