// The EPIC device polled and commanded by hand against a printer on a pseudo-terminal, on a clock
// that moves only by the device's own pauses: the two status bytes and what they give, the time
// after a print in which paper out is not believed, the offline time-out, a missing GS z answer,
// answers that are long, split or garbage, and the commands' refusals and bytes on the wire.
#include <iterator>
#include <string>
#include <vector>

#include "QuellitEpicDev.h"
#include "epic_test_util.h"

namespace {

using Kind = etest::FakeEpicPrinter::Kind;

const char kPollLabel[] = "CQuellitEpicDev::Poll";

class EpicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    ASSERT_TRUE(area_.Mapped());
    plat::SetClock(&clock_);
    // The status answer is at the port before the device's first read, so that the moment the
    // device takes it is the moment it asked.
    etest::Lockstep(trace_, printer_);
    ASSERT_TRUE(SetRegString(TICKET_REG_SETTINGS, "Comport", "COM5"));
    dev_.Reconnect();  // opens the device's line on its default port
    ASSERT_TRUE(dev_.Port().IsOpen());
  }
  void TearDown() override {
    trace_.SetHook(nullptr);
    dev_.Port().ClosePort();
    plat::SetClock(nullptr);
  }
  std::string RegistryCode() { return GetRegString(TICKET_REG_ERRORCODE, "TicketPrinter", "(none)"); }
  // Poll with the printer showing these two status bytes.
  void PollWith(BYTE s, BYTE z) {
    printer_.SetStatus(s, z);
    dev_.Poll();
  }
  // Ticks of the lines with this text and label from line `from` on.
  std::vector<DWORD> Ticks(const std::string& text, const std::string& label, size_t from) {
    std::vector<DWORD> ticks;
    const auto lines = trace_.Lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].text == text && lines[i].label == label) ticks.push_back(lines[i].tick);
    return ticks;
  }
  // Moves the clock to `tick`.
  void ClockTo(DWORD tick) {
    const DWORD now = GetTickCount();
    ASSERT_LE(now, tick);
    if (tick > now) clock_.SleepMs(tick - now);
  }

  ptest::TempRoot root_;
  etest::MappedArea area_{root_};
  etest::FakeEpicPrinter printer_{5};
  etest::LineClock clock_{printer_};
  etest::Trace trace_;
  char name_[16] = "TicketPrinter";
  CQuellitEpicDev dev_{name_};
};

// Every row is one poll; the error code is only replaced, never cleared, so a row without a
// condition keeps the code of the row before. Paper out needs more than 15 s since the last print
// (here: none since tick 0). 0x11 and 0x13 are XON and XOFF: they must arrive as status bytes.
TEST_F(EpicTest, StatusBytesGiveStatesAndCodesByPriority) {
  clock_.SleepMs(20000);
  struct Row {
    BYTE s, z;
    DWORD device, media, paper;
    const char* code;
  } const rows[] = {
      {0x03, 0x00, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "0000000"},
      {0x03, 0x01, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERLOW, "0000000"},
      {0x01, 0x00, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIANOTPRESENT, WFS_PTR_PAPEROUT, "T010400"},
      {0x03, 0x00, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010400"},
      {0x13, 0x00, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010200"},    // chassis (XOFF)
      {0x11, 0x00, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIANOTPRESENT, WFS_PTR_PAPEROUT, "T010200"},  // chassis before paper
      {0x03, 0x00, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010200"},
      {0x01, 0x00, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIANOTPRESENT, WFS_PTR_PAPEROUT, "T010400"},
      {0x19, 0x00, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIANOTPRESENT, WFS_PTR_PAPEROUT, "T010800"},  // head before chassis
      {0x0B, 0x80, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},   // jam before head
      {0x01, 0x81, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},   // jam before paper
      {0x03, 0x40, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAENTERING, WFS_PTR_PAPERFULL, "T040200"},
      {0x01, 0x40, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAENTERING, WFS_PTR_PAPEROUT, "T010400"},  // exit before paper
      {0xE7, 0x3E, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010400"},   // bits only traced
      {0x02, 0x13, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERLOW, "T010400"},    // Z is XOFF: low
      {0x03, 0x11, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERLOW, "T010400"},    // Z is XON: low
  };
  int i = 0;
  for (const Row& r : rows) {
    PollWith(r.s, r.z);
    EXPECT_EQ(dev_.DeviceState(), r.device) << "row " << i;
    EXPECT_EQ(dev_.MediaState(), r.media) << "row " << i;
    EXPECT_EQ(dev_.PaperState(), r.paper) << "row " << i;
    EXPECT_EQ(dev_.ErrorCode(), r.code) << "row " << i;
    if (std::string(r.code) != "0000000") {
      EXPECT_EQ(RegistryCode(), r.code) << "row " << i;
    }
    ++i;
  }
  EXPECT_EQ(dev_.ErrorText(), "Paper Out.");
  // The EPIC code goes to the registry only: the GEN5 place in area 5 (offset 1170) stays as it was.
  EXPECT_EQ(area_.Bytes(1170, 8), std::string(8, '\xEE'));
}

// The summary change line: ready, paper, head, chassis, low and jam before and after.
std::string SummaryLine(const std::string& before, const std::string& after) {
  const char* names[] = {"Ready", "Paper", "Head", "Chassis", "Low", "Jam"};
  std::string line = "Device Status Poll Result Changed...[";
  for (int i = 0; i < 6; ++i) line += std::string(i ? " " : "") + names[i] + ":" + before.substr(i * 3, 2);
  return line + "] -> [" + after + "]";
}

// Without a GS z answer the flags of Z (jam, ticket at the exit, paper low) stay as they were and
// no change is traced; the S flags still change.
TEST_F(EpicTest, AMissingExtendedStatusKeepsTheZFlags) {
  clock_.SleepMs(20000);
  struct Row {
    BYTE s, z;
    bool zAnswered;
    DWORD device, media, paper;
    const char* code;
  } const rows[] = {
      {0x03, 0xC1, true, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},
      {0x03, 0x00, false, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},  // still an error
      {0x0B, 0x00, false, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},
      {0x0B, 0x00, true, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010800"},
      {0x03, 0x41, true, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAENTERING, WFS_PTR_PAPERLOW, "T010800"},
      {0x01, 0x00, false, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAENTERING, WFS_PTR_PAPEROUT, "T010400"},
      {0x03, 0x00, true, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T010400"},
  };
  // The change lines of each row's poll, in order.
  const std::vector<std::string> traces[] = {
      {SummaryLine("00 00 00 00 00 00", "01 01 00 00 01 01"), "GS S Result [01 01 00 00 00 00 00 00]",
       "GS Z Result [01 00 00 00 00 00 01 01]"},
      {},
      {},
      {SummaryLine("01 01 00 00 01 01", "01 01 01 00 00 00"), "GS S Result [01 01 00 01 00 00 00 00]",
       "GS Z Result [00 00 00 00 00 00 00 00]"},
      {SummaryLine("01 01 01 00 00 00", "01 01 00 00 01 00"), "GS S Result [01 01 00 00 00 00 00 00]",
       "GS Z Result [01 00 00 00 00 00 01 00]"},
      {},
      {SummaryLine("01 01 00 00 01 00", "01 01 00 00 00 00"), "GS Z Result [00 00 00 00 00 00 00 00]"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    printer_.SetSilent(Kind::kExtStatus, !r.zAnswered);
    const size_t from = trace_.Size();
    PollWith(r.s, r.z);
    EXPECT_EQ(dev_.DeviceState(), r.device) << "row " << i;
    EXPECT_EQ(dev_.MediaState(), r.media) << "row " << i;
    EXPECT_EQ(dev_.PaperState(), r.paper) << "row " << i;
    EXPECT_EQ(dev_.ErrorCode(), r.code) << "row " << i;
    std::vector<std::string> changes;
    const auto lines = trace_.Lines();
    for (size_t k = from; k < lines.size(); ++k)
      if (lines[k].label == "POLL") changes.push_back(lines[k].text);
    EXPECT_EQ(changes, traces[i]) << "row " << i;
  }
}

// A printer that never answers GS z costs each poll the 7 reads of its GS z request. The answer
// given up on is waited for once more before the next request, once: after that wait has run out
// with nothing, the answers it gives up on are not waited for, until GS z is answered again. An
// answer that comes late (here 0x00: as S, paper out) is then owed again; so is the rest of a GS z
// answer that filled its read, and a rest that never comes does not stop that.
TEST_F(EpicTest, APrinterThatNeverAnswersGsZ) {
  clock_.SleepMs(20000);  // paper out is believed: no print in the last 15 s
  auto pollTime = [&] {
    const DWORD t0 = GetTickCount();
    PollWith(0x03, 0x00);
    return GetTickCount() - t0;
  };
  // On this clock a poll lasts as long as its pauses: 700 ms with both answers.
  PollWith(0x03, 0x00);
  EXPECT_EQ(pollTime(), 700u);
  printer_.SetSilent(Kind::kExtStatus, true);
  // GS z's 7 reads take 3000 ms; the next poll first waits 3000 ms for their answer, in which the
  // line falls quiet; later polls do not wait for it.
  EXPECT_EQ(pollTime(), 3200u);
  EXPECT_EQ(pollTime(), 6100u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pollTime(), 3100u);
  EXPECT_EQ(dev_.ErrorCode(), "0000000");
  // A print: 10000 ms, a poll and 1000 ms.
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(dev_.WriteRawData("xyz", 3), DEVRESULT_SUCCESS);
  EXPECT_EQ(GetTickCount() - t0, 14100u);

  struct Row {
    const char* name;
    etest::FakeEpicPrinter::Pieces before;  // the GS z answer of the poll before the late one
  } const rows[] = {
      {"answered again", {{std::string(1, '\x00'), 0}}},
      {"a filled read whose rest never comes", {{std::string(256, '\x00'), 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    printer_.SetSilent(Kind::kExtStatus, false);
    printer_.AnswerNextWith(Kind::kExtStatus, r.before);
    PollWith(0x03, 0x00);
    // It comes behind the next GS S request, ahead of its answer.
    printer_.AnswerNextWith(Kind::kExtStatus, {{std::string(1, '\x00'), 3300}});
    for (int i = 0; i < 3; ++i) {
      PollWith(0x03, 0x00);
      EXPECT_EQ(dev_.ErrorCode(), "0000000");
      EXPECT_EQ(dev_.PaperState(), DWORD(WFS_PTR_PAPERFULL));
    }
  }
}

// While the printer leaves GS z unanswered, the rest of a GS S or version answer that filled its
// read is still owed: it is waited for and dropped, never read as the next answer. Each rest comes
// after the read that took the start (GS S: 300 ms after the request; the version, whose first read
// follows a 500 ms pause: 700 ms), well past the line's 100 ms quiet (0xFF read as Z would be a jam,
// a ticket at the exit and paper low; 'v' read as S a chassis open).
TEST_F(EpicTest, WhileGsZIsUnansweredAFilledReadsRestIsOwed) {
  clock_.SleepMs(20000);
  PollWith(0x03, 0x00);
  printer_.SetSilent(Kind::kExtStatus, true);
  PollWith(0x03, 0x00);
  // The GS z answer given up on was waited for once more, in vain: from now on GS z is not owed,
  // and a poll costs GS z's 7 reads and its GS S read only.
  PollWith(0x03, 0x00);
  DWORD t0 = GetTickCount();
  PollWith(0x03, 0x00);
  ASSERT_EQ(GetTickCount() - t0, 3100u);

  printer_.AnswerNextWith(Kind::kStatus,
                          {{std::string(1, '\x03') + std::string(255, '\xFF'), 0}, {std::string(40, '\xFF'), 300}});
  dev_.Poll();
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT));
  EXPECT_EQ(dev_.PaperState(), DWORD(WFS_PTR_PAPERFULL));
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.ErrorCode(), "0000000");

  printer_.AnswerNextWith(Kind::kVersion, {{"EPIC PRN " + std::string(247, 'v'), 0}, {std::string(50, 'v') + "\r\n", 700}});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), std::string(63, 'v'));
  PollWith(0x03, 0x00);
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.ErrorCode(), "0000000");
}

// A GS S answer without paper within 15000 ms of the last print leaves paper out as it was; one
// that comes more than 15000 ms after it declares paper out. The printer shows "busy" meanwhile.
TEST_F(EpicTest, PaperOutIsNotBelievedWithin15SecondsOfAPrint) {
  clock_.SleepMs(20000);
  std::vector<DWORD> stateAtPolls;
  etest::Lockstep(trace_, printer_, [this, &stateAtPolls](const ptest::TraceLine& l) {
    if (l.label == kPollLabel && l.text == "Start") stateAtPolls.push_back(dev_.DeviceState());
  });
  struct Row {
    DWORD sincePrint;
    bool paperOut;
  } const rows[] = {{14000, false}, {15000, false}, {15001, true}};
  for (const Row& r : rows) {
    PollWith(0x03, 0x00);
    ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
    stateAtPolls.clear();
    const size_t from = trace_.Size();
    ASSERT_EQ(dev_.WriteRawData("xyz", 3), DEVRESULT_SUCCESS);
    ASSERT_EQ(stateAtPolls.size(), 1u);
    EXPECT_EQ(stateAtPolls[0], DWORD(WFS_PTR_DEVBUSY));
    // The print's own poll starts right after the print tick is taken.
    const DWORD sent = Ticks("WriteComm Success.", "CQuellitEpicDev::WriteRawData", from).at(0);
    const DWORD printTick = Ticks("Start", kPollLabel, from).at(0);
    EXPECT_EQ(printTick - sent, 10000u);

    printer_.SetStatus(0x01, 0x00);
    ClockTo(printTick + r.sincePrint);
    const size_t at = trace_.Size();
    dev_.Poll();
    // The answer was taken at the moment asked for.
    ASSERT_EQ(Ticks("ReadComm Success.", kPollLabel, at).at(0), printTick + r.sincePrint);
    EXPECT_EQ(dev_.PaperState(), DWORD(r.paperOut ? WFS_PTR_PAPEROUT : WFS_PTR_PAPERFULL)) << r.sincePrint;
    EXPECT_EQ(dev_.MediaState(), DWORD(r.paperOut ? WFS_PTR_MEDIANOTPRESENT : WFS_PTR_MEDIAPRESENT)) << r.sincePrint;
    EXPECT_EQ(dev_.DeviceState(), DWORD(r.paperOut ? WFS_PTR_DEVHWERROR : WFS_PTR_DEVONLINE)) << r.sincePrint;
    EXPECT_EQ(dev_.ErrorCode(), r.paperOut ? "T010400" : "0000000") << r.sincePrint;
  }
}

// OfflineTimeout from the registry: 11 to 60 seconds are taken, anything else is 10. A printer that
// stops answering is declared not connected at the end of the first failed round that ends more
// than that many seconds after the start of the first unanswered poll.
TEST_F(EpicTest, OfflineTimeoutTable) {
  dev_.Port().ClosePort();
  struct Row {
    long value;  // -1: not set
    DWORD seconds;
  } const rows[] = {{-1, 10}, {5, 10}, {10, 10}, {11, 11}, {30, 30}, {60, 60}, {61, 10}, {100, 10}};
  for (const Row& r : rows) {
    const std::string row = "OfflineTimeout " + std::to_string(r.value);
    if (r.value < 0) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", 0, KEY_ALL_ACCESS, &key) ==
          ERROR_SUCCESS) {
        RegDeleteValueW(key, L"OfflineTimeout");
        RegCloseKey(key);
      }
    } else {
      ASSERT_TRUE(
          RegSetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", L"OfflineTimeout", DWORD(r.value)));
    }
    printer_.SetSilent(false);
    CQuellitEpicDev dev(name_);
    size_t from = trace_.Size();
    ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS) << row;
    ASSERT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS) << row;
    EXPECT_EQ(trace_.Count("OfflineTimeout=[" + std::to_string(r.seconds) + "]", "CQuellitEpicDev::DeviceOpen", from),
              1)
        << row;
    EXPECT_EQ(dev.OfflineTimeout(), r.seconds) << row;

    g_StopEventEpic.Clear();  // closing signalled it; the polls below run without a status thread
    dev.Reconnect();
    dev.Poll();
    ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE)) << row;
    printer_.SetSilent(true);
    from = trace_.Size();
    for (int polls = 0; polls < 12 && dev.ErrorCode() != "TDN0000"; ++polls) dev.Poll();
    ASSERT_EQ(dev.ErrorCode(), "TDN0000") << row;
    EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVOFFLINE)) << row;
    // A failed round ends with the reconnect's version request going unanswered.
    const DWORD start = Ticks("Start", kPollLabel, from).at(0);
    const std::vector<DWORD> roundEnds = Ticks("Version Read Fail", "CQuellitEpicDev::GetFirmWareVersion", from);
    ASSERT_GE(roundEnds.size(), 2u) << row;
    EXPECT_GT(roundEnds.back() - start, r.seconds * 1000) << row;
    EXPECT_LE(roundEnds[roundEnds.size() - 2] - start, r.seconds * 1000) << row;
    dev.Port().ClosePort();
  }
}

// The offline bound to the millisecond and a second either side of it: a failed round that ends
// OfflineTimeout seconds after the start of the first unanswered poll, or sooner, leaves the
// printer connected and the poll goes on with its next round; one that ends later declares it not
// connected at once, after that one round.
TEST_F(EpicTest, OfflineTimeoutBound) {
  dev_.Port().ClosePort();
  struct Row {
    DWORD seconds;
    long offset;  // ms past the bound at which the first failed round ends
    bool declared;
  } const rows[] = {
      {10, -1000, false}, {10, 0, false}, {10, 1, true}, {10, 1000, true}, {30, -1000, false}, {30, 1000, true},
  };
  for (const Row& r : rows) {
    const std::string row = std::to_string(r.seconds) + " s, " + std::to_string(r.offset) + " ms";
    ASSERT_TRUE(
        RegSetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", L"OfflineTimeout", r.seconds));
    printer_.SetSilent(false);
    CQuellitEpicDev dev(name_);
    ASSERT_EQ(dev.DeviceOpen(), DEVRESULT_SUCCESS) << row;
    ASSERT_EQ(dev.DeviceClose(), DEVRESULT_SUCCESS) << row;
    ASSERT_EQ(dev.OfflineTimeout(), r.seconds) << row;
    g_StopEventEpic.Clear();  // closing signalled it; the polls below run without a status thread
    dev.Reconnect();
    dev.Poll();
    ASSERT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVONLINE)) << row;

    // The last line of a failed round before its time check is the reconnect's unanswered version
    // request: there the clock is moved to the moment the first round is to end.
    printer_.SetSilent(true);
    DWORD start = 0;
    int roundEnds = 0;
    etest::Lockstep(trace_, printer_, [&](const ptest::TraceLine& l) {
      if (l.label == kPollLabel && l.text == "Start") start = l.tick;
      if (l.label == "CQuellitEpicDev::GetFirmWareVersion" && l.text == "Version Read Fail" && ++roundEnds == 1)
        ClockTo(DWORD(long(start) + long(r.seconds) * 1000 + r.offset));
    });
    const size_t from = trace_.Size();
    dev.Poll();
    etest::Lockstep(trace_, printer_);
    EXPECT_EQ(trace_.Count("WriteComm Success.", kPollLabel, from), r.declared ? 1 : 2) << row;
    // Either way the poll ends declared (a second round ends well past the bound).
    EXPECT_EQ(dev.DeviceState(), DWORD(WFS_PTR_DEVOFFLINE)) << row;
    EXPECT_EQ(dev.ErrorCode(), "TDN0000") << row;
    dev.Port().ClosePort();
  }
}

// A presented ticket at the exit (media state 5) is taken when the next state is media present (0)
// or not present (1, paper out), never when it is a jam (2).
TEST_F(EpicTest, TicketTakenFromTheExitToPresentOrNotPresent) {
  clock_.SleepMs(20000);  // paper out is believed: no print in the last 15 s
  struct Row {
    BYTE s, z;
    DWORD media;
    bool taken;
  } const rows[] = {
      {0x03, 0x00, WFS_PTR_MEDIAPRESENT, true},
      {0x01, 0x00, WFS_PTR_MEDIANOTPRESENT, true},
      {0x03, 0x80, WFS_PTR_MEDIAJAMMED, false},
  };
  for (const Row& r : rows) {
    PollWith(0x03, 0x00);
    ASSERT_EQ(dev_.Eject(), DEVRESULT_SUCCESS) << r.media;
    PollWith(0x03, 0x40);
    ASSERT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAENTERING)) << r.media;
    const size_t from = trace_.Size();
    PollWith(r.s, r.z);
    EXPECT_EQ(dev_.MediaState(), r.media);
    EXPECT_EQ(trace_.Count("Send", "CQuellitEpicDev::UpdateStatus", from), r.taken ? 1 : 0) << r.media;
    EXPECT_EQ(dev_.IsPresented() != FALSE, !r.taken) << r.media;
  }
}

// Answers that are long, that come in pieces, or that are garbage.
TEST_F(EpicTest, LongSplitAndGarbageAnswers) {
  clock_.SleepMs(20000);
  PollWith(0x03, 0x00);
  ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));

  // A status answer of 300 bytes: its first byte is S; its tail is never read as Z (0xFF would be a
  // jam, a ticket at the exit and paper low).
  printer_.AnswerNextWith(Kind::kStatus, {{std::string(1, '\x03') + std::string(299, '\xFF'), 0}});
  dev_.Poll();
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT));
  EXPECT_EQ(dev_.PaperState(), DWORD(WFS_PTR_PAPERFULL));
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));

  // A version answer longer than the 256 bytes read: the version is its third field, at most 63
  // characters; the tail ('v' is 0x76, chassis open) is never read as the next S.
  printer_.AnswerNextWith(Kind::kVersion, {{"EPIC PRN " + std::string(300, 'v') + "\r\n", 0}});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), std::string(63, 'v'));
  ASSERT_TRUE(testsupport::PollUntil([this] { return printer_.SlaveQueued() == 311 - 256; }, 10000, 1));
  dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.ErrorCode(), "0000000");

  // The rest of the version 700 ms after its start, so after the read that took the start.
  printer_.AnswerNextWith(Kind::kVersion, {{"EPIC PRN ", 0}, {"V3.10\r\n", 700}});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), "V3.10");

  // Garbage (the text ends at its first control byte) keeps the version and publishes it again.
  const size_t from = trace_.Size();
  printer_.AnswerNextWith(Kind::kVersion, {{std::string("\x01\xFE\x13 ab cd ef\r\n", 14), 0}});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), "V3.10");
  EXPECT_EQ(trace_.Count("Version Read Fail", "", from), 0);
  EXPECT_EQ(std::string(GetRegString(TICKET_REG_EP_VERSION, "TICKET", "")), "V3.10");

  // No answer at all keeps it too.
  printer_.AnswerNextWith(Kind::kVersion, {});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), "V3.10");
  EXPECT_EQ(trace_.Count("Version Read Fail", "", from), 1);

  // Runs of blanks are one separator; an answer is whole once its third field is followed by one.
  printer_.AnswerNextWith(Kind::kVersion, {{"EPIC   PRN  V4 more", 0}});
  dev_.GetFirmWareVersion();
  EXPECT_EQ(dev_.FirmwareVersion(), "V4");
  EXPECT_EQ(trace_.Count("EP_Version=V4", "CQuellitEpicDev::GetFirmWareVersion", from), 1);
}

// What WriteRawData refuses, with its result and its line (all in category "Error"), and what it
// sends. Nothing is sent for a refusal.
TEST_F(EpicTest, WriteRawDataRefusalsAndWhatIsSent) {
  clock_.SleepMs(20000);
  struct Row {
    BYTE s, z;
    std::string data;
    bool null;
    int result;
    std::string line;  // refusal line, or empty
    std::string sent;
  } const rows[] = {
      {0x03, 0x00, "abc", false, DEVRESULT_NOTUSABLE, "Device not connected!!!", ""},  // never answered
      {0x13, 0x00, "abc", false, DEVRESULT_NOTUSABLE, "Device Chassis Open!!!", ""},
      {0x0B, 0x00, "abc", false, DEVRESULT_NOTUSABLE, "Device HeadOpen!!!", ""},
      {0x01, 0x00, "abc", false, DEVRESULT_NOTUSABLE, "Paper Out!!!", ""},
      {0x03, 0x80, "abc", false, DEVRESULT_NOTUSABLE, "Device Jam Status!!", ""},
      {0x03, 0x00, "", true, DEVRESULT_INVALIDDATA, "Invalid Data!!!", ""},
      {0x03, 0x00, "^P|Z|1|a|^", false, 22, "Template NotSuff", ""},
      {0x03, 0x00, "^r|^", false, 22, "Template NotSuff", ""},
      {0x03, 0x00, std::string(8001, 'a'), false, DEVRESULT_INVALIDDATA, "Data too long: 8001 bytes, at most 8000!!!",
       ""},
      // 65636 is 100 in a 16-bit length.
      {0x03, 0x00, std::string(65636, 'a'), false, DEVRESULT_INVALIDDATA, "Data too long: 65636 bytes, at most 8000!!!",
       ""},
      {0x03, 0x00, std::string(8000, 'p'), false, DEVRESULT_SUCCESS, "", std::string(8000, 'p')},
      {0x03, 0x00, "xyz\x1b", false, DEVRESULT_SUCCESS, "", "xyz\x1b"},
      {0x03, 0x00, "^P|6|1|one|two|^", false, DEVRESULT_SUCCESS, "", "\x1dOT"},
  };
  bool first = true;
  int i = 0;
  for (const Row& r : rows) {
    if (!first) PollWith(r.s, r.z);
    first = false;
    printer_.Clear();
    const size_t from = trace_.Size();
    EXPECT_EQ(dev_.WriteRawData(r.null ? nullptr : r.data.data(), DWORD(r.data.size())), r.result) << "row " << i;
    if (!r.line.empty()) {
      EXPECT_EQ(trace_.CategoryOf(r.line, from), "Error") << "row " << i;
    }
    EXPECT_EQ(etest::Hex(printer_.Data()), etest::Hex(r.sent)) << "row " << i;
    if (r.result == DEVRESULT_SUCCESS) {
      EXPECT_EQ(trace_.Count("End", "CQuellitEpicDev::WriteRawData", from), 1) << "row " << i;
      EXPECT_TRUE(dev_.IsPresented()) << "row " << i;
    }
    ++i;
  }
}

// Reset sends the initialise command alone, whatever dwMediaControl says, and refuses while the
// printer reports a condition; a printer that does not come back fails it.
TEST_F(EpicTest, ResetSendsOnlyTheInitialiseCommand) {
  clock_.SleepMs(20000);
  struct Refusal {
    BYTE s, z;
    std::string line;
  } const refusals[] = {
      {0x13, 0x00, "Device Chassis Open!!!"},
      {0x0B, 0x00, "Device HeadOpen!!!"},
      {0x01, 0x00, "Paper Out!!!"},
      {0x03, 0x80, "Device HWERROR!!!"},  // a jam is no refusal of its own
  };
  for (const Refusal& r : refusals) {
    PollWith(r.s, r.z);
    printer_.Clear();
    const size_t from = trace_.Size();
    DWORD control = 1;
    EXPECT_EQ(dev_.Reset(&control), DEVRESULT_NOTUSABLE) << r.line;
    EXPECT_EQ(trace_.CategoryOf(r.line, from), "Error") << r.line;
    EXPECT_EQ(printer_.Data(), "") << r.line;
  }

  PollWith(0x03, 0x00);
  ASSERT_EQ(dev_.ErrorCode(), "T040200");
  for (DWORD control : {1u, 0u}) {
    printer_.Clear();
    const size_t from = trace_.Size();
    EXPECT_EQ(dev_.Reset(&control), DEVRESULT_SUCCESS);
    EXPECT_EQ(etest::Hex(printer_.Data()), "1B 40");
    EXPECT_EQ(trace_.Count("dwMediaControl=[" + std::to_string(control) + "]", "CQuellitEpicDev::Reset", from), 1);
    EXPECT_EQ(dev_.ErrorCode(), "0000000");
    EXPECT_EQ(RegistryCode(), "0000000");
  }
  printer_.Clear();
  EXPECT_EQ(dev_.Reset(nullptr), DEVRESULT_SUCCESS);
  EXPECT_EQ(etest::Hex(printer_.Data()), "1B 40");

  // Silent after the initialise: not back online.
  PollWith(0x13, 0x00);
  PollWith(0x03, 0x00);
  ASSERT_EQ(dev_.ErrorCode(), "T010200");
  printer_.SetSilent(true);
  const size_t from = trace_.Size();
  EXPECT_EQ(dev_.Reset(nullptr), DEVRESULT_NOTUSABLE);
  EXPECT_EQ(trace_.CategoryOf("Reconnect Fail.", from), "ERROR");
  EXPECT_NE(dev_.ErrorCode(), "0000000");
}

// The exit is never reported clear; a ticket seen at the exit after Eject and then gone is traced
// as taken once.
TEST_F(EpicTest, ExitNeverClearAndTicketTaken) {
  EXPECT_EQ(dev_.IsExitClear(), FALSE);  // nothing known yet
  clock_.SleepMs(20000);
  PollWith(0x03, 0x00);
  EXPECT_EQ(dev_.IsExitClear(), FALSE);
  ASSERT_EQ(dev_.Eject(), DEVRESULT_SUCCESS);
  EXPECT_TRUE(dev_.IsPresented());
  const size_t from = trace_.Size();
  PollWith(0x03, 0x40);
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAENTERING));
  EXPECT_EQ(dev_.IsExitClear(), FALSE);
  PollWith(0x03, 0x00);
  PollWith(0x03, 0x40);
  PollWith(0x03, 0x00);
  EXPECT_EQ(trace_.Count("Send", "CQuellitEpicDev::UpdateStatus", from), 1);
  EXPECT_FALSE(dev_.IsPresented());
  PollWith(0x03, 0x80);
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAJAMMED));
  EXPECT_EQ(dev_.IsExitClear(), FALSE);
  EXPECT_EQ(dev_.Eject(), DEVRESULT_NOTUSABLE);
}

}  // namespace
