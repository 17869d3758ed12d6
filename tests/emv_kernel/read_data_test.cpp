// GET PROCESSING OPTIONS, the AFL, record reading and the DOL builder, through the step functions
// against the card simulator; the exact command bytes are the oracle.
#include "steps_fixture.h"

namespace emvtest {
namespace {

const char kAid[] = "A0000000031010";

class ReadDataTest : public StepsTest {
 protected:
  // One supported application, selected finally; its FCI carries `pdol` when given.
  void Select(const std::string& pdolHex = "", const Bytes& gpo = Unhex("800A5C000801010010010200")) {
    Terminal(0xDFFFFF11, "00");
    AddSupported(kAid);
    Bytes more = pdolHex.empty() ? Bytes() : Tlv("9F38", pdolHex);
    CardApp(kAid, "ONE", 1, more).gpo = gpo;
    ASSERT_EQ(_step_build_candidates(nullptr), 0);
    ASSERT_EQ(_step_finalise_candidates(nullptr, nullptr), 0);
    ASSERT_EQ(_sel_select_by_index(1, 1), 0);
    card.commands.clear();
  }
  CardApplication& App() { return card.apps[0]; }
  std::string TransactionValue(uint32_t tag) {
    return Value(emvk::_list_find_tag(&g_kernel.transactionData, tag, 0, 0));
  }
};

TEST_F(ReadDataTest, PdolRelatedDataFromTerminalValues) {
  // 9F66 (4 bytes, no source) and 9F02 (6 bytes, host): zeros, then the amount.
  Select("9F66049F0206");
  Host(0x9F02, "000000010000");
  ASSERT_EQ(_step_initiate_application(), 0);
  ASSERT_EQ(card.commands.size(), 1u);
  // 80 A8 00 00, Lc 0C, 83 0A and the data, Le 00.
  EXPECT_EQ(Command(0), "80A800000C830A0000000000000001000000");
}

TEST_F(ReadDataTest, NoPdolSendsAnEmptyTemplate) {
  Select();
  ASSERT_EQ(_step_initiate_application(), 0);
  EXPECT_EQ(Command(0), "80A8000002830000");
  EXPECT_EQ(Hex(g_kernel.aip, 2), "5C00");
}

TEST_F(ReadDataTest, CardOriginTagsStayZeroInThePdol) {
  Select("5A08");
  Host(0x5A, "5413330089010434");
  ASSERT_EQ(_step_initiate_application(), 0);
  EXPECT_EQ(Command(0), "80A800000A8308000000000000000000");
}

TEST_F(ReadDataTest, PdolThatCannotBeReadIsNotReplacedByAnEmptyOne) {
  // 9F66 04 9F: the last entry is cut short.
  Select("9F66049F");
  EXPECT_EQ(_step_initiate_application(), 1);
  EXPECT_TRUE(card.commands.empty());
  EXPECT_EQ(Error(), 17u);
  EXPECT_TRUE(_status_has_next(EMVK_NEXT_STOP));
  // A PDOL asking for more than the 252 bytes one command can carry.
  SetUp();
  Select("9F6681FF");
  EXPECT_EQ(_step_initiate_application(), 1);
  EXPECT_TRUE(card.commands.empty());
}

TEST_F(ReadDataTest, LongPdolDataUsesTheTwoByteLength) {
  Select("DF8101C8");  // 200 bytes
  ASSERT_EQ(_step_initiate_application(), 0);
  const Bytes& c = card.commands.at(0);
  ASSERT_EQ(c.size(), 5u + 3 + 200 + 1);
  EXPECT_EQ(Hex(Bytes(c.begin(), c.begin() + 8)), "80A80000CB8381C8");
}

TEST_F(ReadDataTest, ResponseFormats) {
  struct Row {
    const char* name;
    const char* response;
    int result;
    uint32_t error;
    const char* aip;
    const char* afl;
  } rows[] = {
      {"format 1", "80065C0008010100", 0, 0, "5C00", "08010100"},
      {"format 2", "770E82025C0094080801010010010200", 0, 0, "5C00", "0801010010010200"},
      {"format 1 without AFL", "80025C00", 1, 69, "", ""},
      {"format 1 AIP short", "80015C", 1, 68, "", ""},
      {"format 2 AIP missing", "77069404 08010100", 1, 68, "", ""},
      {"format 2 AFL missing", "770482025C00", 1, 69, "", ""},
      {"format 2 AIP short", "7709820158940408010100", 1, 68, "", ""},
      {"first record 0", "80065C0008000100", 1, 69, "", ""},
      {"six AFL bytes", "80085C000801010010 01", 1, 69, "", ""},
      {"SFI 0", "80065C0000010100", 1, 69, "", ""},
      {"SFI 31", "80065C00F8010100", 1, 69, "", ""},
      {"last before first", "80065C0008020100", 1, 69, "", ""},
      {"too many ODA records", "80065C0008010103", 1, 69, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Select("", Unhex(r.response));
    EXPECT_EQ(_step_initiate_application(), r.result);
    EXPECT_EQ(Error(), r.error);
    if (r.result == 0) {
      EXPECT_EQ(Hex(g_kernel.aip, 2), r.aip);
      EXPECT_EQ(TransactionValue(0x82), r.aip);
      EXPECT_EQ(TransactionValue(0x94), r.afl);
      ASSERT_NE(g_kernel.afl, nullptr);
      EXPECT_EQ(Value(g_kernel.afl), r.afl);
    }
    TearDown();
  }
}

TEST_F(ReadDataTest, StatusWordsOfGetProcessingOptions) {
  struct Row {
    const char* name;
    uint16_t sw;
    bool fail;
    int result;
    uint32_t error;
  } rows[] = {
      {"conditions of use not satisfied", 0x6985, false, 2, 0},
      {"exchange failure", 0x9000, true, 2, 0},
      {"other status", 0x6A80, false, 1, 19},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Select();
    card.rules.push_back({[](const Bytes& c) { return c.size() > 1 && c[1] == 0xA8; },
                          [&r](const Bytes&) { return WithSw({}, r.sw); }});
    if (r.fail) card.failAt = 1;
    EXPECT_EQ(_step_initiate_application(), r.result);
    EXPECT_EQ(Error(), r.error);
    TearDown();
  }
}

TEST_F(ReadDataTest, ClearsTvrAndTsiAndAddsTheUnpredictableNumber) {
  Select();
  _find_tag(0x95, 5, 5)->value()[0] = 0xFF;
  _find_tag(0x9B, 2, 2)->value()[0] = 0xFF;
  ASSERT_EQ(_step_initiate_application(), 0);
  EXPECT_EQ(Found(0x95), "0000000000");
  EXPECT_EQ(Found(0x9B), "0000");
  EXPECT_EQ(TransactionValue(0x9F37).size(), 8u);
  EXPECT_EQ(App().atc, 1);
}

Bytes Record(std::initializer_list<Bytes> elements) { return Tlv("70", Cat(elements)); }

class RecordsTest : public ReadDataTest {
 protected:
  // AFL: SFI 1 records 1 to 2, SFI 3 record 1.
  void Start(const Bytes& r11, const Bytes& r12, const Bytes& r31) {
    Select("", Unhex("800A5C000801020018010100"));
    App().records[{1, 1}] = r11;
    App().records[{1, 2}] = r12;
    App().records[{3, 1}] = r31;
    ASSERT_EQ(_step_initiate_application(), 0);
    card.commands.clear();
  }
};

TEST_F(RecordsTest, ReadsEveryRecordOfTheAfl) {
  Start(Record({Tlv("5A", "5413330089010434"), Tlv("5F24", "251231")}), Record({Tlv("8C", "9F02069F0306")}),
        Record({Tlv("8D", "8A02"), Tlv("8E", "000000000000000042031F00")}));
  ASSERT_EQ(_step_read_application(), 0);
  ASSERT_EQ(card.commands.size(), 3u);
  // READ RECORD: 00 B2 record (SFI << 3 | 4) 00.
  EXPECT_EQ(Command(0), "00B2010C00");
  EXPECT_EQ(Command(1), "00B2020C00");
  EXPECT_EQ(Command(2), "00B2011C00");
  EXPECT_EQ(TransactionValue(0x5A), "5413330089010434");
  EXPECT_EQ(TransactionValue(0x8E), "000000000000000042031F00");
}

TEST_F(RecordsTest, RecordProblems) {
  const Bytes pan = Tlv("5A", "5413330089010434"), exp = Tlv("5F24", "251231");
  const Bytes cdol1 = Tlv("8C", "9F0206"), cdol2 = Tlv("8D", "8A02");
  struct Row {
    const char* name;
    Bytes r11, r12, r31;
    uint32_t error;
  } rows[] = {
      {"redundant PAN", Record({pan, exp}), Record({cdol1, pan}), Record({cdol2}), 71},
      {"expiry date of 4 bytes skipped", Record({pan, Tlv("5F24", "20251231")}), Record({cdol1}), Record({cdol2}), 72},
      {"PAN of 11 bytes skipped", Record({Tlv("5A", "5413330089010434000000"), exp}), Record({cdol1}),
       Record({cdol2}), 72},
      {"CDOL2 missing", Record({pan, exp}), Record({cdol1}), Record({}), 72},
      {"record missing", Record({pan, exp}), Record({cdol1}), {}, 19},
      {"record not parseable", Record({pan, exp}), Unhex("7005"), Record({cdol2}), 17},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Start(r.r11, r.r12, r.r31);
    if (r.r31.empty()) App().records.erase({3, 1});
    EXPECT_EQ(_step_read_application(), 1);
    EXPECT_EQ(Error(), r.error);
    TearDown();
  }
  SetUp();
  Start(Record({pan, exp}), Record({cdol1}), Record({cdol2}));
  card.failAt = 2;
  EXPECT_EQ(_step_read_application(), 1);
  EXPECT_EQ(Error(), 16u);
  EXPECT_TRUE(_status_has_next(EMVK_NEXT_STOP));
}

TEST(Dol, Entries) {
  struct Row {
    const char* dol;
    int used;
    uint32_t tag;
    int length;
  } rows[] = {
      {"9F0206", 3, 0x9F02, 6},   {"9502", 2, 0x95, 2},       {"DF810102", 4, 0xDF8101, 2},
      {"DF81818102", 5, 0xDF818181, 2},  // four tag bytes at most
      {"9F02", -1, 0, 0},         {"DF81", -1, 0, 0},         {"", -1, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dol);
    const Bytes d = Unhex(r.dol);
    uint32_t tag = 99;
    int length = 99;
    const int used = _dol_next(d.data(), int(d.size()), &tag, &length);
    EXPECT_EQ(used < 0 ? -1 : used, r.used);
    EXPECT_EQ(tag, r.tag);
    EXPECT_EQ(length, r.length);
  }
}

TEST(Dol, FillByFormat) {
  struct Row {
    uint32_t tag;  // 9F02 n, 5A cn, 50 ans, 82 b
    const char* value;
    int field;
    const char* expect;
  } rows[] = {
      {0x9F02, "0100", 6, "000000000100"},  // n: right-aligned, leading zeros
      {0x9F02, "000000000100", 4, "00000100"},  // n: rightmost bytes kept
      {0x5A, "541333", 5, "541333FFFF"},    // cn: left-aligned, trailing FF
      {0x50, "4142", 4, "41420000"},        // ans: left-aligned, trailing 00
      {0x82, "5C00AA", 2, "5C00"},          // b: leftmost bytes kept
      {0x82, "", 3, "000000"},              // no value: zeros
      {0x82, "1122", 2, "1122"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expect);
    const Bytes v = Unhex(r.value);
    Bytes field(size_t(r.field), 0xEE);
    _dol_fill(field.data(), r.field, v.empty() ? nullptr : v.data(), int(v.size()), r.tag);
    EXPECT_EQ(Hex(field), r.expect);
  }
}

TEST_F(ReadDataTest, DolBuildResults) {
  Host(0x9F02, "000000001000");
  Host(0x5A, "5413330089010434");
  uint8_t out[8];
  const Bytes dol = Unhex("9F020695055A02");
  EXPECT_EQ(_dol_build(out, 8, dol.data(), 4, 1), -1);  // 95 cut short
  EXPECT_EQ(_dol_build(out, 8, dol.data(), 3, 1), 6);
  EXPECT_EQ(Hex(out, 6), "000000001000");
  // All sources: the PAN is used too; a field beyond the output fails the whole build.
  EXPECT_EQ(_dol_build(out, 8, dol.data(), 3, 0), 6);
  const Bytes pan = Unhex("5A089F0206");
  EXPECT_EQ(_dol_build(out, 8, pan.data(), 2, 0), 8);
  EXPECT_EQ(Hex(out, 8), "5413330089010434");
  EXPECT_EQ(_dol_build(out, 8, pan.data(), 5, 0), 8);  // the output is full: the rest is not read
  const Bytes over = Unhex("9F02065A08");
  EXPECT_EQ(_dol_build(out, 8, over.data(), 5, 0), -1);
  EXPECT_EQ(_dol_build(out, 8, nullptr, 0, 0), 0);
}

// The plain log and the sink never show card data a command carries: PAN and track 2 asked by a
// DOL are hidden in the command dump as they are in response dumps.
TEST_F(ReadDataTest, CommandDumpsHideCardData) {
  const std::string pan = "5413330089010434", track2 = "5413330089010434D25122010000000000000F";
  Host(0x5A, pan);
  Host(0x57, track2);
  Host(0x9F02, "000000001000");
  const Bytes dol = Unhex("5A08571B9F0206");
  uint8_t data[64], hidden[64];
  const int n = _dol_build(data, 64, dol.data(), int(dol.size()), 0, hidden);
  ASSERT_EQ(n, 8 + 27 + 6);
  debugFlag = EMVK_DBG_APDU_DUMP | EMVK_DBG_TRACE;
  KernelLines().clear();
  g_apdu.hide_command_bytes(5, hidden, n);
  card.apps.push_back({});
  card.selectedApp = 0;
  g_apdu.generate_ac(0x80, data, n);
  std::string all;
  for (const auto& t : KernelTexts()) all += t + "\n";
  // The hex dump shows "54 13 ** ** ** ** 04 34" for the PAN: its first and last four digits.
  EXPECT_EQ(all.find("33 00 89 01"), std::string::npos) << all;
  EXPECT_EQ(all.find("D2 51 22"), std::string::npos) << all;
  EXPECT_NE(all.find("54 13 ** ** ** ** 04 34"), std::string::npos) << all;
  EXPECT_NE(all.find("00 00 00 00 10 00"), std::string::npos) << all;  // the amount stays clear
  // The marks were for that one command.
  KernelLines().clear();
  g_apdu.generate_ac(0x80, data, n);
  all.clear();
  for (const auto& t : KernelTexts()) all += t + "\n";
  EXPECT_NE(all.find("33 00 89 01"), std::string::npos) << all;
  debugFlag = 0;
}

// A card whose PDOL asks for 5A and 57 and PIN data 99: nothing of them reaches the log.
TEST_F(ReadDataTest, PdolDumpsHideCardData) {
  Select("5A08571399089F0206");
  Host(0x5A, "5413330089010434");
  Host(0x57, "5413330089010434D2512201000000000000");
  Host(0x99, "1122334455667788");
  debugFlag = 0xFFF;
  KernelLines().clear();
  ASSERT_EQ(_step_initiate_application(), 0);
  debugFlag = 0;
  std::string all;
  for (const auto& t : KernelTexts()) all += t + "\n";
  for (const char* digits : {"33 00 89 01", "D2 51 22", "22 33 44 55", "54 13 33"})
    EXPECT_EQ(all.find(digits), std::string::npos) << digits << "\n" << all;
  // The PIN data went out to the card all the same.
  EXPECT_NE(Command(0).find("1122334455667788"), std::string::npos);
}

// The marks of the first hex dump after the line holding `after`: '*' for each hidden byte, '.'
// for each byte shown.
std::string DumpMarks(const std::string& after) {
  std::string marks;
  bool seen = false;
  for (const auto& t : KernelTexts()) {
    if (!seen) {
      seen = t.find(after) != std::string::npos;
      continue;
    }
    const bool dumpLine = t.size() > 14 && t.compare(0, 4, "    ") == 0 && t.compare(12, 2, "  ") == 0;
    if (!dumpLine) {
      if (!marks.empty()) break;
      continue;
    }
    for (size_t i = 14; i + 2 <= t.size() && i < 14 + 48; i += 3) {
      const std::string token = t.substr(i, 2);
      if (token == "  ") break;
      marks += token == "**" ? '*' : '.';
    }
  }
  return marks;
}

// The GET PROCESSING OPTIONS command dump hides exactly the bytes of the PIN data the PDOL asked
// for: its first and last byte and nothing beside them, after a one- and a two-byte length.
TEST_F(ReadDataTest, GpoCommandDumpHidesExactlyThePdolsSensitiveBytes) {
  const struct {
    const char* pdol;
    size_t commandLength;
    size_t firstHidden, lastHidden;  // offsets in the command
  } rows[] = {
      // 80 A8 00 00 12 83 10, amount at 7..12, PIN data at 13..20, country at 21..22, Le.
      {"9F020699089F1A02", 24, 13, 20},
      // 80 A8 00 00 8B 83 81 88, 128 unknown bytes at 8..135, PIN data at 136..143, Le.
      {"DF8101809908", 145, 136, 143},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pdol);
    SetUp();
    Select(r.pdol);
    Host(0x9F02, "000000001000");
    Host(0x99, "1122334455667788");
    debugFlag = EMVK_DBG_APDU | EMVK_DBG_APDU_DUMP;
    KernelLines().clear();
    ASSERT_EQ(_step_initiate_application(), 0);
    debugFlag = 0;
    ASSERT_EQ(card.commands.at(0).size(), r.commandLength);
    EXPECT_NE(Command(0).find("1122334455667788"), std::string::npos) << "the card gets the PIN data";
    std::string want(r.commandLength, '.');
    for (size_t i = r.firstHidden; i <= r.lastHidden; ++i) want[i] = '*';
    EXPECT_EQ(DumpMarks("APDU SEND: GET PROCESSING OPTIONS"), want);
  }
}

}  // namespace
}  // namespace emvtest
