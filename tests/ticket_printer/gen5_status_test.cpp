// GEN5 status replies: the table from status bytes to states and error codes, and the device
// class's polling with the replaceable clock.
#include <cstring>

#include "QuellitDev.h"
#include "TicketRegistry.h"
#include "printer_test_util.h"
#include "win/clock.h"

namespace {

// One table row: a five-byte status reply and the device, media and paper states plus the error
// code the decoder must give for it, with the link flag set up beforehand.
struct StatusCase {
  const char* name;
  BYTE bytes[5];
  DWORD device, media, paper;
  const char* code;  // nullptr: none applies
};

// Rows pair conditions so that priority shows: "out and jam" sets paper out (byte 1, 0x04) and jam
// (byte 4, 0x02); jam ranks higher, so the code is T040200 and media reads jammed, not absent.
const StatusCase kCases[] = {
    {"clear", {0, 0, 0, 0, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, nullptr},
    {"paper out", {0x04, 0, 0, 0, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIANOTPRESENT, WFS_PTR_PAPEROUT, "T010400"},
    {"out and jam", {0x04, 0, 0, 0x02, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED, "T040200"},
    {"pr data before voltage", {0x01, 0x08, 0, 0, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL,
     "T020800"},
    {"offline first", {0x01, 0x3F, 0x3F, 0x02, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED,
     "T030200"},
    {"hardware error", {0x10, 0, 0, 0, 0}, WFS_PTR_DEVHWERROR, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, nullptr},
    {"busy", {0x20, 0, 0, 0, 0}, WFS_PTR_DEVBUSY, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, nullptr},
    {"ticket at exit", {0, 0, 0x08, 0x01, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAENTERING, WFS_PTR_PAPERLOW, nullptr},
    {"head open before head link", {0x0A, 0, 0, 0, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL,
     "T010800"},
    {"temperature before jam", {0, 0x20, 0, 0x02, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAJAMMED, WFS_PTR_PAPERJAMMED,
     "T022000"},
    {"missing supply last", {0, 0, 0x01, 0, 0}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, "T030100"},
    {"byte 5 only traced", {0, 0, 0, 0, 0xFF}, WFS_PTR_DEVONLINE, WFS_PTR_MEDIAPRESENT, WFS_PTR_PAPERFULL, nullptr},
};

// Each case starts from a fresh flag array with only the link flag set, so no case inherits flags
// from the previous one; the case name is streamed into every failure.
TEST(Gen5StatusTable, BytesGiveStatesAndCodeByPriority) {
  for (const StatusCase& c : kCases) {
    BOOL flags[GEN5_FLAG_COUNT] = {};
    flags[GEN5_LINK_UP] = TRUE;
    Gen5DecodeStatus(c.bytes, flags);
    // With the link up the result never equals the NODEVICE passed in, so here the state comes
    // from the decoded flags alone.
    EXPECT_EQ(Gen5DeviceState(flags, WFS_PTR_DEVNODEVICE), c.device) << c.name;
    EXPECT_EQ(Gen5MediaState(flags), c.media) << c.name;
    EXPECT_EQ(Gen5PaperState(flags), c.paper) << c.name;
    const TicketErrorCode* code = Gen5SelectErrorCode(flags);
    if (c.code) {
      ASSERT_NE(code, nullptr) << c.name;
      EXPECT_STREQ(code->code, c.code) << c.name;
    } else {
      EXPECT_EQ(code, nullptr) << c.name;
    }
  }
}

// With the link flag left FALSE, TDN0000 wins over the paper-out and PR-data bits. The device
// state then follows the state passed in: a device never seen stays no-device, and one that was
// online becomes offline.
TEST(Gen5StatusTable, LinkDownComesFirstAndOfflineOnlyAfterAnAnswer) {
  BOOL flags[GEN5_FLAG_COUNT] = {};
  BYTE bytes[5] = {0x04, 0x08, 0, 0, 0};
  Gen5DecodeStatus(bytes, flags);
  EXPECT_STREQ(Gen5SelectErrorCode(flags)->code, "TDN0000");
  EXPECT_EQ(Gen5DeviceState(flags, WFS_PTR_DEVNODEVICE), DWORD(WFS_PTR_DEVNODEVICE));
  EXPECT_EQ(Gen5DeviceState(flags, WFS_PTR_DEVONLINE), DWORD(WFS_PTR_DEVOFFLINE));
}

// Replies are '|'-separated and empty fields are skipped. The third nonempty field is the version,
// and each later field gives one status byte from its first character, so the 250-character field
// yields 'x'. Missing bytes stay 0.
TEST(Gen5StatusTable, RepliesSplitLikeThePrinterSendsThem) {
  struct {
    std::string reply;
    bool hasVersion;
    const char* version;
    BYTE bytes[5];
  } cases[] = {
      {"S|GEN5|FW 1.0|@|A|B|C|D|", true, "FW 1.0", {'@', 'A', 'B', 'C', 'D'}},
      {"||S||GEN5|||V2|D", true, "V2", {'D', 0, 0, 0, 0}},
      {"S|GEN5", false, "", {0, 0, 0, 0, 0}},
      {std::string("S|G|V|") + std::string(250, 'x'), true, "V", {'x', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Gen5Reply r = Gen5ParseReply(c.reply.data(), c.reply.size());
    EXPECT_EQ(r.hasVersion, c.hasVersion) << c.reply;
    EXPECT_EQ(r.version, c.version) << c.reply;
    EXPECT_EQ(std::memcmp(r.status, c.bytes, 5), 0) << c.reply;
  }
  // Parsed by length: nothing past it is read, even without a terminator.
  const char full[8] = {'a', '|', 'b', '|', 'c', '|', 'D', '|'};
  // Only seven of the eight bytes are passed, so the last field 'D' ends at the length rather than
  // at a separator, and it still becomes status byte 'D'.
  Gen5Reply r = Gen5ParseReply(full, 7);
  EXPECT_EQ(r.status[0], 'D');
}

// Every row of the error priority, highest first. Each row is tested with its own condition and
// every lower one set at once, so any two rows out of order make a row lose to the wrong code.
TEST(Gen5StatusTable, ErrorCodesFollowTheWholePriorityOrder) {
  // A row names byte 1-5 of the reply and the bit mask in it, or byte 0 for a lost link, which is
  // a flag rather than a bit.
  struct Row {
    int byte;  // 1-5; 0 for link down
    BYTE bit;
    const char* code;
    const char* text;
  } const rows[] = {
      {0, 0, "TDN0000", "Device Not Connected."},
      {3, 0x02, "T030200", "Printer Offline(Poll result)."},
      {2, 0x08, "T020800", "PR Data Error."},
      {2, 0x10, "T021000", "Library Refs Error."},
      {2, 0x04, "T020400", "Library Load Error."},
      {3, 0x10, "T031000", "Print Libraries Corrupted."},
      {3, 0x04, "T030400", "Flash Prog Error."},
      {3, 0x20, "T032000", "Wrong Command Send."},
      {2, 0x02, "T020200", "Buffer Overflow."},
      {2, 0x01, "T020100", "Job Memory Overflow."},
      {1, 0x01, "T010100", "Voltage Error."},
      {2, 0x20, "T022000", "Temperature Error."},
      {4, 0x02, "T040200", "Jam in device."},
      {1, 0x08, "T010800", "Header Open Error."},
      {1, 0x02, "T010200", "Header Connection Error."},
      {1, 0x04, "T010400", "Paper Out."},
      {3, 0x01, "T030100", "Missing Supply Index."},
  };
  const size_t n = sizeof rows / sizeof rows[0];
  // For each row the test makes two passes: one with that row's condition alone and one with it
  // plus every row below it. For example, jam (T040200) with all lower rows sets byte 4 = 0x02,
  // byte 1 = 0x08|0x02|0x04 = 0x0E and byte 3 = 0x01, and must still give T040200.
  for (size_t first = 0; first < n; ++first) {
    for (bool alone : {true, false}) {
      BYTE bytes[5] = {0, 0, 0, 0, 0};
      bool linkDown = false;
      for (size_t i = first; i < (alone ? first + 1 : n); ++i) {
        if (rows[i].byte == 0)
          linkDown = true;
        else
          bytes[rows[i].byte - 1] |= rows[i].bit;
      }
      BOOL flags[GEN5_FLAG_COUNT] = {};
      // The link flag is set before decoding; the link-down row depends on decoding not setting it
      // back to up, as the link-down test above also shows.
      flags[GEN5_LINK_UP] = linkDown ? FALSE : TRUE;
      Gen5DecodeStatus(bytes, flags);
      const TicketErrorCode* code = Gen5SelectErrorCode(flags);
      ASSERT_NE(code, nullptr) << rows[first].code;
      EXPECT_STREQ(code->code, rows[first].code) << (alone ? "alone" : "with all lower rows");
      EXPECT_STREQ(code->text, rows[first].text) << rows[first].code;
    }
  }
  // No condition: no code (the current one stays).
  BOOL flags[GEN5_FLAG_COUNT] = {};
  flags[GEN5_LINK_UP] = TRUE;
  const BYTE none[5] = {0x30, 0, 0x08, 0x01, 0x3F};  // hardware error, busy, ticket, paper low, byte 5
  Gen5DecodeStatus(none, flags);
  EXPECT_EQ(Gen5SelectErrorCode(flags), nullptr);
}

// The device class polled by hand against a printer thread, on a clock that moves only by the
// device's own sleeps.
class QuellitPollTest : public ::testing::Test {
 protected:
  // The stepping clock is installed before the port opens, so the device's sleeps run on it from
  // the start; TearDown undoes the two steps in reverse order.
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    plat::SetClock(&clock_);
    ASSERT_TRUE(dev_.Port().OpenPort("COM11:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  }
  void TearDown() override {
    dev_.Port().ClosePort();
    plat::SetClock(nullptr);
  }
  // Reads the value named "TicketPrinter" under the given key path, or "(none)" when it is absent.
  std::string Registry(const char* key) { return GetRegString(key, "TicketPrinter", "(none)"); }
  int TextCount(const std::string& text, const std::string& label) {
    int count = 0;
    for (const auto& l : trace_.Lines()) count += l.text == text && l.label == label;
    return count;
  }

  // Members are built in declaration order: the temp root comes before the printer, the printer
  // before the clock whose callback reads it, and name_ before dev_, which takes it. dev_ is
  // destroyed first.
  ptest::TempRoot root_;
  ptest::FakePrinter printer_{11};
  ptest::SteppingClock clock_{[this] { return printer_.Idle(); }};
  ptest::TraceCapture trace_;
  char name_[16] = "TicketPrinter";
  CQuellitDev dev_{name_};
};

// Before any poll the device reports no device. The first answer sets the OK code, and the version
// is stored under the TICKET key as well.
TEST_F(QuellitPollTest, FirstAnswerGivesOnlineAndTheVersion) {
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVNODEVICE));
  dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAPRESENT));
  EXPECT_EQ(dev_.PaperState(), DWORD(WFS_PTR_PAPERFULL));
  EXPECT_EQ(dev_.ErrorCode(), "0000000");
  EXPECT_EQ(dev_.ErrorText(), "System OK.");
  EXPECT_EQ(dev_.FirmwareVersion(), "FW 9.9");
  EXPECT_EQ(std::string(GetRegString(TICKET_REG_EP_VERSION, "TICKET", "")), "FW 9.9");
  // A poll sends only the single byte 0x05.
  EXPECT_EQ(printer_.Received(), "\x05");

  printer_.SetStatus(0x04, 0, 0, 0x02);
  dev_.Poll();
  EXPECT_EQ(dev_.ErrorCode(), "T040200");
  EXPECT_EQ(dev_.ErrorText(), "Jam in device.");
  EXPECT_EQ(Registry(TICKET_REG_ERRORCODE), "T040200");
  // In the trace each byte appears with 0x80 added to the bits given to SetStatus, so (0x04, 0, 0,
  // 0x02) shows as 84 80 80 82 80.
  EXPECT_EQ(trace_.Count("Device Status Poll Result Changed...[80 80 80 80 80] -> [84 80 80 82 80]"), 1);
}

// Once the device has answered, five unanswered polls in a row keep it online with the old code.
// The sixth sets offline and TDN0000 and writes TDN0000 to the registry.
TEST_F(QuellitPollTest, SixSilentPollsGoOfflineFiveDoNot) {
  dev_.Poll();
  ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  printer_.SetSilent(true);
  for (int i = 0; i < 5; ++i) dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));
  EXPECT_EQ(dev_.ErrorCode(), "0000000");
  dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVOFFLINE));
  EXPECT_EQ(dev_.ErrorCode(), "TDN0000");
  EXPECT_EQ(Registry(TICKET_REG_ERRORCODE), "TDN0000");
}

// A printer that never answered stays no-device through six silent polls, and media stays unknown
// rather than becoming offline.
TEST_F(QuellitPollTest, NeverAnsweredStaysNoDevice) {
  printer_.SetSilent(true);
  for (int i = 0; i < 6; ++i) dev_.Poll();
  EXPECT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVNODEVICE));
  EXPECT_EQ(dev_.MediaState(), DWORD(WFS_PTR_MEDIAUNKNOWN));
}

// "Media Taken !!!" only for a ticket that was handed out, seen at the exit, and then gone (to
// media present or not present); once per ticket.
TEST_F(QuellitPollTest, MediaTakenOnlyWhenAHandedOutTicketLeavesTheExit) {
  // Each step sets bytes 1, 3 and 4, optionally ejects, then polls; taken counts the log lines so
  // far across all steps.
  struct Step {
    const char* what;
    bool eject;
    BYTE b1, b3, b4;
    bool presented;  // afterwards
    int taken;       // "Media Taken !!!" lines so far
  } const steps[] = {
      {"online", false, 0, 0, 0, false, 0},
      {"handed out", true, 0, 0, 0, true, 0},
      {"paper low, no ticket seen yet", false, 0, 0, 0x01, true, 0},
      {"ticket at the exit", false, 0, 0x08, 0x01, true, 0},
      {"taken, paper out meanwhile", false, 0x04, 0, 0, false, 1},
      {"a ticket nobody handed out", false, 0, 0x08, 0, false, 1},
      {"and gone", false, 0, 0, 0, false, 1},
      {"handed out again", true, 0, 0x08, 0, true, 1},
      {"taken to paper present", false, 0, 0, 0, false, 2},
      {"handed out, jammed at the exit", true, 0, 0x08, 0, true, 2},
      {"jam", false, 0, 0x08, 0x02, true, 2},
  };
  for (const Step& s : steps) {
    printer_.SetStatus(s.b1, 0, s.b3, s.b4);
    if (s.eject) {
      ASSERT_EQ(dev_.Eject(), DEVRESULT_SUCCESS) << s.what;
    }
    dev_.Poll();
    EXPECT_EQ(dev_.IsPresented() != FALSE, s.presented) << s.what;
    EXPECT_EQ(TextCount("Media Taken !!!", "CQuellitDev::UpdateStatus"), s.taken) << s.what;
    // The exit counts as clear when byte 3 is zero or byte 4 shows a jam: the last step has b3 =
    // 0x08 and b4 = 0x02 and still expects clear.
    EXPECT_EQ(dev_.IsExitClear() != FALSE, s.b3 == 0 || s.b4 == 0x02) << s.what;
  }
}

// At most 1024 bytes go out as one job; a longer one is refused whole rather than cut.
TEST_F(QuellitPollTest, RawDataUpTo1024BytesIsSentLongerIsRefused) {
  // A null pointer is reported as invalid data even while the device is unusable, and neither
  // refusal sends anything to the printer.
  EXPECT_EQ(dev_.WriteRawData("abc", 3), DEVRESULT_NOTUSABLE);  // never answered
  EXPECT_EQ(dev_.WriteRawData(nullptr, 5), DEVRESULT_INVALIDDATA);
  EXPECT_EQ(printer_.Received(), "");
  dev_.Poll();
  ASSERT_EQ(dev_.DeviceState(), DWORD(WFS_PTR_DEVONLINE));

  // 1 + 1022 + 1 = 1024 bytes is the largest accepted job; tooLong is 1 + 1023 + 1 = 1025.
  const std::string longest = "^" + std::string(1022, 'x') + "^";
  const std::string tooLong = "^" + std::string(1023, 'y') + "^";
  ASSERT_EQ(longest.size(), 1024u);
  ASSERT_EQ(tooLong.size(), 1025u);
  printer_.Clear();
  EXPECT_EQ(dev_.WriteRawData(tooLong.data(), DWORD(tooLong.size())), DEVRESULT_INVALIDDATA);
  // No 'y' reaches the printer, so the refused job was not sent in part.
  EXPECT_EQ(printer_.Received().find('y'), std::string::npos);
  EXPECT_EQ(dev_.WriteRawData(longest.data(), DWORD(longest.size())), DEVRESULT_SUCCESS);
  // The fake printer runs on its own thread, so the test waits up to 5000 for it to record the
  // command before comparing it.
  ASSERT_TRUE(testsupport::PollUntil([&] { return !printer_.Commands().empty(); }, 5000));
  EXPECT_EQ(printer_.Commands().front(), longest);
}

TEST_F(QuellitPollTest, InfoBlocksHoldTheirFixedWords) {
  unsigned char a[DEVINFO_BLOCK_A_SIZE];
  // Filling with 0xEE first shows which bytes the fill leaves alone: offsets 124, 158, 184 and 198
  // must keep 0xEE.
  std::memset(a, 0xEE, sizeof a);
  dev_.FillInfoBlockA(a);
  // The helper reads through memcpy, so the 32-bit words can sit at any offset in the byte array.
  auto u32 = [](const unsigned char* p) { uint32_t v; std::memcpy(&v, p, 4); return v; };
  for (int pos : {0, 104, 168, 192, 264}) EXPECT_EQ(u32(a + pos), 1u) << pos;
  for (int pos : {124, 158, 184, 198}) EXPECT_EQ(a[pos], 0xEE) << pos;
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(a[275], 0);
  unsigned char c[DEVINFO_BLOCK_C_SIZE];
  dev_.FillInfoBlockC(c);
  EXPECT_EQ(u32(c), 1u);
  DeviceStatusBlock st;
  // The preset dwFramework must survive GetStatus unchanged, while toner is reported as not
  // supported.
  st.dwFramework = 0x12345678;
  dev_.GetStatus(&st);
  EXPECT_EQ(st.dwFramework, 0x12345678u);
  EXPECT_EQ(st.dwToner, DWORD(WFS_PTR_TONERNOTSUPP));
}

}  // namespace
