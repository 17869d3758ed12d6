// Terminal risk management, terminal action analysis, card action analysis and GENERATE AC with
// the CDOL builder and the TC hash, against the card simulator.
#include <cstring>

#include "EmvRandom.h"
#include "decision_fixture.h"

namespace emvtest {
namespace {

// Mixes in three terminal switches and a seeding helper, so rows can pick which risk checks run
// and which number R the random selection draws.
class RiskTest : public DecisionTest {
 protected:
  // Writes 01 or 00 into the three switches. The floor-limit switch is DFFFFF14, random selection
  // DFFFFF13 and velocity DFFFFF15, so the parameter order is not the tag order.
  void EnableChecks(bool floor, bool random, bool velocity) {
    Terminal(0xDFFFFF14, floor ? "01" : "00");
    Terminal(0xDFFFFF13, random ? "01" : "00");
    Terminal(0xDFFFFF15, velocity ? "01" : "00");
  }
  // The random number R (1..99) that the next selection draws from this seed.
  static int DrawAfter(uint32_t seedWord) {
    SeedWith(seedWord);
    // The generator's value is taken modulo 99 and shifted by one, so R lies in 1..99. For
    // example, 98 gives 99 and 99 gives 1.
    return _well_next_byte() % 99 + 1;
  }
  static void SeedWith(uint32_t seedWord) {
    uint32_t seed[WELL_STATE_WORDS];
    // Each state word comes from the seed word through a fixed multiplier and a per-index offset,
    // with uint32_t wrapping. The same seed word therefore always rebuilds the same state and the
    // same first draw.
    for (int i = 0; i < WELL_STATE_WORDS; ++i) seed[i] = seedWord * 2654435761u + uint32_t(i) * 40503u + 1;
    _well_seed(seed);
  }
  // A seed word whose first draw is `r`.
  static uint32_t SeedDrawing(int r) {
    // Tries seed words 1..99999 in turn. Each try reseeds the generator, so callers must seed
    // again before the real step. If nothing draws r, the failure is non-fatal and the result is
    // 0.
    for (uint32_t w = 1; w < 100000; ++w)
      if (DrawAfter(w) == r) return w;
    ADD_FAILURE() << "no seed draws " << r;
    return 0;
  }
};

// Runs the floor-limit check alone and expects TVR byte 4 bit 0x80 once the amount reaches 9F1B.
// Row one: BCD 000000010000 is 10000 and floor 0x2710 is 10000, so equal sets the bit. When 81 is
// present it is used instead of 9F02: binary 0x2710 sets the bit even though the BCD amount is 1.
TEST_F(RiskTest, FloorLimitAndAmounts) {
  struct Row {
    const char* name;
    const char* binary;  // 81, when given
    const char* bcd;     // 9F02
    const char* floor;   // 9F1B
    int result;
    uint8_t tvr4;        // TVR byte 4 after
  } rows[] = {
      {"amount equal to the floor limit", nullptr, "000000010000", "00002710", 0, 0x80},
      {"amount below", nullptr, "000000009999", "00002710", 0, 0x00},
      {"binary amount 81 equal", "00002710", "000000000001", "00002710", 0, 0x80},
      {"binary amount 81 below", "0000270F", "000000999999", "00002710", 0, 0x00},
      // Twelve digits do not fit 32 bits: 4294967296 cut to 32 bits would be 0.
      {"amount of 2^32", nullptr, "004294967296", "00000001", 0, 0x80},
      {"BCD amount that is no number", nullptr, "0000000A0000", "00002710", 1, 0x00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a fresh fixture, so SetUp and TearDown are called by hand around it.
    SetUp();
    EnableChecks(true, false, false);
    Terminal(0x9F1B, r.floor);
    if (r.binary) Host(0x81, r.binary);
    Host(0x9F02, r.bcd);
    // The log is cleared and error plus trace output enabled so that Logged sees only this row's
    // lines, including the FATAL line.
    KernelLines().clear();
    debugFlag = EMVK_DBG_ERROR | EMVK_DBG_TRACE;
    EXPECT_EQ(_step_trm(), r.result);
    EXPECT_EQ(TvrByte(4), r.tvr4);
    if (r.result) {
      // A BCD amount with a non-digit nibble gives error 4 and the same log line as a missing
      // amount.
      EXPECT_EQ(Error(), 4u);
      EXPECT_TRUE(Logged("FATAL: missing Amount value !!"));
    } else {
      // TSI byte 1 bit 0x08 records that terminal risk management ran.
      EXPECT_EQ(Unhex(Tsi())[0] & 0x08, 0x08) << "risk management was performed";
    }
    TearDown();
  }
  // With every check off, the step still succeeds but sets neither the TSI bit nor any TVR byte 4
  // bit.
  SetUp();
  EnableChecks(false, false, false);
  Terminal(0x9F1B, "00000000");
  EXPECT_EQ(_step_trm(), 0);
  EXPECT_EQ(Tsi(), "0000") << "no check enabled, no TSI bit";
  EXPECT_EQ(TvrByte(4), 0);
}

TEST_F(RiskTest, MissingValuesStopRiskManagement) {
  // The TVR from final selection is gone.
  g_kernel.transactionData.head = nullptr;
  // The transaction data is emptied, which takes the TVR with it.
  emvk::_list_reset(&g_kernel.transactionData);
  // Without a TVR the step fails with error 4, the same code as a missing amount.
  EXPECT_EQ(_step_trm(), 1);
  EXPECT_EQ(Error(), 4u);
}

// Between threshold and floor limit the percentage moves in a straight line from target to
// maximum, and outside that span it is the target. The result is clamped to 0..99. Row one:
// (1500-1000)/(2000-1000) = 0.5, and 10 + 0.5*40 = 30. For 1999, 0.999*40 = 39.96 is truncated,
// giving 49.
TEST_F(RiskTest, TransactionTargetPercentage) {
  struct Row {
    int64_t amount, threshold, floor, target, maximum, expect;
  } rows[] = {
      {1500, 1000, 2000, 10, 50, 30},  // a third of the way from 10 to 50
      {999, 1000, 2000, 10, 50, 10},   // below the threshold: the target
      {1000, 1000, 2000, 10, 50, 10},
      {1999, 1000, 2000, 10, 50, 49},
      {1500, 1000, 2000, 500, 200, 99},  // 350, taken as 99
      {1500, 1000, 2000, 50, 10, 30},    // a falling line
      // The result is taken into 0..99, never the inputs: a maximum of 200 gives 100 halfway.
      {2000000000, 0, 4000000000, 0, 200, 99},
      {1000000000, 0, 4000000000, 0, 200, 50},
      {999, 1000, 2000, 150, 10, 99},
      // The widest 32-bit values stay exact.
      {0xFFFFFFFE, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 99},
      {0xFFFFFFFE, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
      {5, 10, 10, 20, 30, 20},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.amount);
    // In row five the line gives 500 + 0.5*(200-500) = 350, clamped to 99. In the last 32-bit row
    // it gives 0xFFFFFFFF - 0xFFFFFFFE = 1, with no precision lost.
    EXPECT_EQ(_trm_target_percentage(r.amount, r.threshold, r.floor, r.target, r.maximum), r.expect);
  }
}

// The floor limit is 0x7D0 (2000), and a transaction is selected when R is at or below the target
// percentage. Row one gives percentage 30, so R 30 sets TVR byte 4 bit 0x10 and R 31 does not. At
// the floor limit the floor bit 0x80 is set and random selection is not done.
TEST_F(RiskTest, RandomTransactionSelection) {
  struct Row {
    const char* name;
    const char* threshold;
    const char* target;
    const char* maximum;
    const char* amount;  // 9F02; floor limit 20.00
    int draw;            // R, or 0 for every seed of a sweep
    uint8_t tvr4;
  } rows[] = {
      {"percentage 30, R 30", "000003E8", "0000000A", "00000032", "000000001500", 30, 0x10},
      {"percentage 30, R 31", "000003E8", "0000000A", "00000032", "000000001500", 31, 0x00},
      {"all zero never selects", "00000000", "00000000", "00000000", "000000001000", 0, 0x00},
      {"target 99 always selects", "00000000", "00000063", "00000063", "000000001000", 0, 0x10},
      // Maximum 200 % halfway to the floor limit: 100, taken as 99, so every draw selects.
      {"maximum above 99 halfway", "00000000", "00000000", "000000C8", "000000001000", 0, 0x10},
      {"at the floor limit no random selection", "00000000", "00000063", "00000063", "000000002000", 0, 0x80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint32_t> seeds;
    // A row with a fixed R uses the one seed that draws it. Otherwise forty consecutive seeds
    // check that the outcome holds for every draw.
    if (r.draw) seeds.push_back(SeedDrawing(r.draw));
    else for (uint32_t w = 1; w <= 40; ++w) seeds.push_back(w);
    for (uint32_t seed : seeds) {
      SetUp();
      EnableChecks(true, true, false);
      Terminal(0x9F1B, "000007D0");
      Terminal(0xDFFFFF24, r.threshold);
      Terminal(0xDFFFFF25, r.target);
      Terminal(0xDFFFFF26, r.maximum);
      Host(0x9F02, r.amount);
      // Seeding comes last, after the fixture and data are in place, so the step's draw is the
      // first one from this seed.
      SeedWith(seed);
      ASSERT_EQ(_step_trm(), 0);
      EXPECT_EQ(TvrByte(4), r.tvr4) << "seed " << seed;
      TearDown();
    }
  }
}

// Lower limit 9F14 is 2 and upper limit 9F23 is 9, both compared with ATC minus the last online
// ATC register. For 5-3 = 2, neither bit is set. For 6-3 = 3 > 2, bit 0x40 is set. For 0x0D-3 = 10
// > 9, bit 0x20 is added. Register 0 marks a new card (TVR byte 2 bit 0x08). A missing, equal or
// odd-sized value, or a failed exchange, sets both limit bits.
TEST_F(RiskTest, VelocityChecking) {
  struct Row {
    const char* name;
    const char* lower;  // 9F14, null: absent
    const char* upper;  // 9F23
    std::string atc;    // GET DATA 9F36 answer (data), "fail": exchange failure
    std::string last;   // GET DATA 9F13 answer
    uint8_t tvr2, tvr4;
    size_t getData;     // GET DATA commands sent
  } rows[] = {
      {"new card", "02", "09", "9F36020005", "9F13020000", 0x08, 0x40, 2},
      {"within both limits", "02", "09", "9F36020005", "9F13020003", 0x00, 0x00, 2},
      {"above the upper limit", "02", "09", "9F36020020", "9F13020003", 0x00, 0x60, 2},
      // Each limit is passed by the first transaction beyond it, not the second.
      {"at the lower limit", "02", "09", "9F36020005", "9F13020003", 0x00, 0x00, 2},
      {"one above the lower limit", "02", "09", "9F36020006", "9F13020003", 0x00, 0x40, 2},
      {"at the upper limit", "02", "09", "9F3602000C", "9F13020003", 0x00, 0x40, 2},
      {"one above the upper limit", "02", "09", "9F3602000D", "9F13020003", 0x00, 0x60, 2},
      {"counter not above the register", "02", "09", "9F36020005", "9F13020005", 0x00, 0x60, 2},
      {"register missing", "02", "09", "9F36020005", "", 0x00, 0x60, 2},
      {"counter of three bytes", "02", "09", "9F3603000005", "9F13020000", 0x00, 0x60, 2},
      {"exchange failure", "02", "09", "fail", "9F13020000", 0x00, 0x60, 2},
      {"no lower limit", nullptr, "09", "9F36020005", "9F13020000", 0x00, 0x00, 0},
      {"no upper limit", "02", nullptr, "9F36020005", "9F13020000", 0x00, 0x00, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    EnableChecks(false, false, true);
    if (r.lower) CardData(0x9F14, r.lower);
    if (r.upper) CardData(0x9F23, r.upper);
    // Only GET DATA (INS CA) with P2 36, the ATC request, fails; the 9F13 request is still
    // answered.
    if (r.atc == "fail") card.failWhen = [](const Bytes& c) { return c.size() > 3 && c[1] == 0xCA && c[3] == 0x36; };
    else card.getData[0x9F36] = Unhex(r.atc);
    // An empty string leaves 9F13 unanswered by the simulator, so the register is missing.
    if (!r.last.empty()) card.getData[0x9F13] = Unhex(r.last);
    ASSERT_EQ(_step_trm(), 0);
    EXPECT_EQ(TvrByte(2), r.tvr2);
    EXPECT_EQ(TvrByte(4), r.tvr4);
    size_t sent = 0;
    // Counts the GET DATA commands sent. Without both limits on the card, no GET DATA goes out at
    // all.
    for (const Bytes& c : card.commands) sent += (c.size() > 1 && c[1] == 0xCA) ? 1 : 0;
    EXPECT_EQ(sent, r.getData);
    TearDown();
  }
}

// The decision nibble reads 1 for decline, 2 for online and 3 for approve. Mask bit 1 runs the
// denial check, bit 2 the online check and bit 4 the default check. Result 3 with nibble 0 means
// no check that was run reached a decision. Types 11 and 14 go online whatever the TVR holds. A
// missing 9F0F or 9F0D acts as all bits set, and a missing 9F0E acts as all zero.
TEST_F(RiskTest, TerminalActionAnalysis) {
  struct Row {
    const char* name;
    const char* type;       // 9F35
    const char* tacDenial;  // DFFFFF21, 22, 23
    const char* tacOnline;
    const char* tacDefault;
    const char* iacDenial;  // card 9F0E, 9F0F, 9F0D; null: absent
    const char* iacOnline;
    const char* iacDefault;
    const char* tvr;
    uint32_t mask;
    int result;
    uint32_t decision;      // nibble at bit 12
  } rows[] = {
      {"denial by the terminal", "22", "8000000000", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "8000000000", 7, 0, 1},
      {"denial by the card", "22", "0000000000", "0000000000", "0000000000", "0000000800", "0000000000",
       "0000000000", "0000000800", 7, 0, 1},
      {"online by the codes", "22", "0000000000", "0000008000", "0000000000", "0000000000", "0000000000",
       "0000000000", "0000008000", 7, 0, 2},
      {"card without 9F0F and any TVR bit", "22", "0000000000", "0000000000", "0000000000", "0000000000", nullptr,
       "0000000000", "0000000001", 7, 0, 2},
      {"card without 9F0E: any TVR bit alone does not decline", "22", "0000000000", "0000000000", "0000000000",
       nullptr, "0000000000", "0000000000", "0000000001", 7, 0, 3},
      {"online-only terminal goes online", "14", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "0000000000", "0000000000", 7, 0, 2},
      {"type 11 is online only too", "11", "0000000000", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "0000000000", 7, 0, 2},
      {"nothing matches: approve", "22", "FFFFFFFFFF", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "0000000000", 7, 0, 3},
      {"offline only, default approves", "23", "0000000000", "FFFFFFFFFF", "0000000000", "0000000000",
       "FFFFFFFFFF", "0000000000", "8000000000", 7, 0, 3},
      {"offline only, default declines", "26", "0000000000", "FFFFFFFFFF", "8000000000", "0000000000",
       "FFFFFFFFFF", "0000000000", "8000000000", 7, 0, 1},
      {"card without 9F0D declines on any bit", "23", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", nullptr, "0000000100", 7, 0, 1},
      {"offline only, default unasked", "23", "0000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "0000000000", "0000000000", 3, 3, 0},
      {"online check alone", "22", "8000000000", "8000000000", "0000000000", "0000000000", "0000000000",
       "0000000000", "8000000000", 2, 0, 2},
      {"denial check alone, no match", "22", "0000000000", "8000000000", "8000000000", "0000000000",
       "0000000000", "0000000000", "8000000000", 1, 3, 0},
      {"no check", "22", "FFFFFFFFFF", "FFFFFFFFFF", "FFFFFFFFFF", "0000000000", "0000000000", "0000000000",
       "FFFFFFFFFF", 0, 3, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Terminal(0x9F35, r.type);
    Terminal(0xDFFFFF21, r.tacDenial);
    Terminal(0xDFFFFF22, r.tacOnline);
    Terminal(0xDFFFFF23, r.tacDefault);
    if (r.iacDenial) CardData(0x9F0E, r.iacDenial);
    if (r.iacOnline) CardData(0x9F0F, r.iacOnline);
    if (r.iacDefault) CardData(0x9F0D, r.iacDefault);
    // Overwrites the 5-byte TVR stored by SetUp, so the row's TVR is what gets compared against
    // the action codes.
    std::memcpy(_find_tag(0x95, 5, 5)->value(), Unhex(r.tvr).data(), 5);
    EXPECT_EQ(_step_taa(r.mask), r.result);
    EXPECT_EQ(_decision_get(12), r.decision);
    // Next action 0x02 (first GENERATE AC) is requested exactly when a decision was made.
    EXPECT_EQ(_status_has_next(0x02 * 0x100), r.decision ? 1 : 0) << "first GENERATE AC requested";
    TearDown();
  }
  // With the transaction data emptied there is no TVR, so the analysis fails with error 4.
  SetUp();
  emvk::_list_reset(&g_kernel.transactionData);
  EXPECT_EQ(_step_taa(7), 1) << "no TVR";
  EXPECT_EQ(Error(), 4u);
}

// Every request against every answer of the card.
TEST_F(RiskTest, CardActionMatrix) {
  struct Row {
    uint32_t requested;  // decision nibble of terminal action analysis
    uint8_t cid;         // the card's 9F27
    int step;            // _step_first_gen_ac
    uint32_t error;
    uint32_t outcome;
    bool online;         // next action 0x04
    const char* code;    // 8A after
    uint8_t p1;          // GENERATE AC P1 sent
  } rows[] = {
      {1, 0x00, 0, 0, 2, false, "5A31", 0x00},
      {1, 0x40, 1, 113, 0, false, "5A31", 0x00},
      {1, 0x80, 1, 113, 0, false, "5A31", 0x00},
      {3, 0x40, 0, 0, 1, false, "5931", 0x40},
      {3, 0x41, 0, 0, 1, false, "5931", 0x40},
      {3, 0x80, 0, 0, 0, true, "5931", 0x40},
      {3, 0x81, 1, 113, 0, false, "5931", 0x40},
      {3, 0x00, 0, 0, 2, false, "5A31", 0x40},  // declined: not the approval code preset for CDOL1
      {3, 0x01, 1, 113, 0, false, "5931", 0x40},
      {3, 0xC0, 1, 114, 0, false, "5931", 0x40},
      {2, 0x80, 0, 0, 0, true, "0000", 0x80},
      {2, 0x81, 1, 113, 0, false, "0000", 0x80},
      {2, 0x00, 0, 0, 2, false, "5A31", 0x80},  // declined: not the code preset for CDOL1
      {2, 0x01, 1, 113, 0, false, "0000", 0x80},
      {2, 0x40, 1, 115, 0, false, "0000", 0x80},
      {2, 0xC0, 1, 115, 0, false, "0000", 0x80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "requested " << r.requested << " CID " << std::hex << int(r.cid));
    SetUp();
    Decided(r.requested);
    const uint8_t cid = r.cid;
    AnswerAc([cid](uint8_t, const Bytes&) { return Format1(cid); });
    EXPECT_EQ(_step_first_gen_ac(), r.step);
    EXPECT_EQ(Error(), r.error);
    EXPECT_EQ(_outcome_get(), r.outcome);
    EXPECT_EQ(_status_has_next(0x04 * 0x100), r.online ? 1 : 0);
    EXPECT_EQ(Found(0x8A), r.code);
    ASSERT_EQ(AcCommands().size(), 1u);
    EXPECT_EQ(AcCommands()[0][2], r.p1);
    // The first GENERATE AC goes out once per transaction.
    EXPECT_EQ(_step_first_gen_ac(), 4);
    EXPECT_EQ(AcCommands().size(), 1u);
    TearDown();
  }
  // With no decision made, the step refuses with error 55 and nothing reaches the card.
  SetUp();
  Decided(0);
  EXPECT_EQ(_step_first_gen_ac(), 1);
  EXPECT_EQ(Error(), 55u);
  EXPECT_TRUE(AcCommands().empty());
}

// A format 1 template 80 must be 11 to 43 bytes; 10 or 44 bytes gives 118. A format 2 template 77
// needs a 9F26 of exactly 8 bytes; otherwise, or with neither template, it gives 119. Status 6985
// gives 19, and unparsable data gives 17.
TEST_F(RiskTest, GenerateAcCommandAndResponses) {
  const std::string iad32(64, '1');
  struct Row {
    const char* name;
    Bytes answer;
    int step;
    uint32_t error;
    const char* cryptogram;  // 9F26 found afterwards
    const char* iad;         // 9F10
  } rows[] = {
      {"format 1 of 11 bytes", Format1(0x80), 0, 0, "A1A2A3A4A5A6A7AA", "none"},
      {"format 1 of 43 bytes", Format1(0x80, std::string(64, '1')), 0, 0, "A1A2A3A4A5A6A7AA", iad32.c_str()},
      {"format 1 of 10 bytes", WithSw(Tlv("80", "800001A1A2A3A4A5A6A7"), 0x9000), 1, 118, "none", "none"},
      {"format 1 of 44 bytes", Format1(0x80, std::string(66, '2')), 1, 118, "none", "none"},
      {"format 2", WithSw(Tlv("77", Cat({Tlv("9F27", "80"), Tlv("9F36", "0001"), Tlv("9F26", "0102030405060708"),
                                        Tlv("9F10", "06010A03A00000")})), 0x9000),
       0, 0, "0102030405060708", "06010A03A00000"},
      {"format 2 without 9F26", WithSw(Tlv("77", Cat({Tlv("9F27", "80"), Tlv("9F36", "0001")})), 0x9000), 1, 119,
       "none", "none"},
      {"format 2 with 9F26 of 7 bytes",
       WithSw(Tlv("77", Cat({Tlv("9F27", "80"), Tlv("9F36", "0001"), Tlv("9F26", "01020304050607")})), 0x9000), 1,
       119, "none", "none"},
      {"neither template", WithSw(Tlv("9F27", "80"), 0x9000), 1, 119, "none", "none"},
      {"status 6985", WithSw({}, 0x6985), 1, 19, "none", "none"},
      {"unparsable", WithSw(Unhex("8005"), 0x9000), 1, 17, "none", "none"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Decided(2);
    const Bytes answer = r.answer;
    AnswerAc([answer](uint8_t, const Bytes&) { return answer; });
    EXPECT_EQ(_step_first_gen_ac(), r.step);
    EXPECT_EQ(Error(), r.error);
    EXPECT_EQ(Found(0x9F26), r.cryptogram);
    EXPECT_EQ(Found(0x9F10), r.iad);
    // Card risk management was performed once the card answered 9000.
    EXPECT_EQ(Unhex(Tsi())[0] & 0x20, r.error == 19 ? 0 : 0x20);
    TearDown();
  }
  // The command: 80 AE P1 00 Lc, the CDOL1 related data, Le.
  SetUp();
  Decided(2);
  const uint8_t un[4] = {0x11, 0x22, 0x33, 0x44};
  // Stores a known unpredictable number, so the last four CDOL1 bytes of the command can be
  // checked.
  ASSERT_EQ(_store_put_value(0x9F37, 4, un, 1, 0), STORE_OK);
  AnswerAc([](uint8_t, const Bytes&) { return Format1(0x80); });
  ASSERT_EQ(_step_first_gen_ac(), 0);
  // Lc 0x1D is 29 bytes, made of 6+6+2+5+2+3+1+4, with 11223344 as the final four. The command is
  // closed by Le 00.
  EXPECT_EQ(Hex(AcCommands().at(0)), "80AE80001D" "000000001000" "000000000000" "0756" "0000000000" "0756" "250615" "01"
                                     "11223344" "00");
  card.failNext = 7;
  // When the simulator fails the exchange, the second GENERATE AC returns 2 with error 16.
  EXPECT_EQ(_generate_ac_second(0x40, nullptr, nullptr), 2);
  EXPECT_EQ(Error(), 16u);
}

// After a second GENERATE AC, lookups give the second answer's 9F10 and 9F27, not the first's. The
// first decision stays at bit 8 (2, ARQC) and the second is stored at bit 0 (3, TC).
TEST_F(RiskTest, SecondResponseIsFoundFirst) {
  Decided(2);
  int n = 0;
  AnswerAc([&n](uint8_t, const Bytes&) { return ++n == 1 ? Format1(0x80, "0601") : Format1(0x40, "0602"); });
  ASSERT_EQ(_step_first_gen_ac(), 0);
  uint8_t type = 0, cid = 0;
  ASSERT_EQ(_generate_ac_second(0x40, &type, &cid), 0);
  EXPECT_EQ(type, 0x40);
  EXPECT_EQ(cid, 0x40);
  EXPECT_EQ(Found(0x9F10), "0602");
  EXPECT_EQ(Found(0x9F27), "40");
  EXPECT_EQ(_decision_get(8), 2u);
  EXPECT_EQ(_decision_get(0), 3u);
}

// 9F02069F ends after the first byte of a two-byte tag. The builder rejects it with error 17 and
// the command is never sent.
TEST_F(RiskTest, CdolThatCannotBeBuiltIsNotSent) {
  Decided(2);
  // CDOL1 ends inside a tag: the card must not get data it would take for the CDOL's.
  g_kernel.transactionData.head = nullptr;
  emvk::_list_reset(&g_kernel.transactionData);
  CardData(0x8A, "0000");
  CardData(0x95, "0000000000");
  CardData(0x9B, "0000");
  CardData(0x8C, "9F02069F");
  AnswerAc([](uint8_t, const Bytes&) { return Format1(0x80); });
  EXPECT_EQ(_step_first_gen_ac(), 1);
  EXPECT_EQ(Error(), 17u);
  EXPECT_TRUE(AcCommands().empty());
  uint8_t out[16];
  const uint8_t broken[] = {0x9F, 0x02, 0x06, 0x9F};
  EXPECT_EQ(_cdol_build(out, sizeof out, broken, sizeof broken), 0);
  const uint8_t tooLong[] = {0x9F, 0x02, 0x06, 0x9F, 0x03, 0x0B};
  // 9F02 takes 6 bytes and 9F03 takes 11, which is 17 and more than the 16-byte buffer, so the
  // build returns 0.
  EXPECT_EQ(_cdol_build(out, sizeof out, tooLong, sizeof tooLong), 0);
}

// CDOL 98 14 97 06 asks for a 20-byte TC hash followed by 6 bytes of TDOL, 26 in all. The hash is
// SHA-1 over the TDOL related data. The card's 97 is preferred over the default DFFFFF27, and
// using the default sets TVR byte 5 bit 0x80.
TEST_F(RiskTest, TdolAndTcHash) {
  const uint8_t cdol[] = {0x98, 0x14, 0x97, 0x06};
  struct Row {
    const char* name;
    const char* cardTdol;     // 97
    const char* defaultTdol;  // DFFFFF27
    const char* tdolData;     // the TDOL related data hashed
    uint8_t tvr5;
  } rows[] = {
      {"no TDOL at all", nullptr, nullptr, "", 0x00},
      {"card TDOL", "9F02069A03", "9F0206", "000000001000250615", 0x00},
      {"default TDOL", nullptr, "9F02069C01", "00000000100001", 0x80},
  };
  std::string program = "import hashlib\nfor d in [";
  for (const Row& r : rows) program += "\"" + std::string(r.tdolData) + "\",";
  program += "]: print(hashlib.sha1(bytes.fromhex(d)).hexdigest().upper())";
  // The expected hashes come from python3's hashlib, one 40-digit line plus newline per row, hence
  // 41 characters a row.
  const std::string hashes = emvtest::Run("python3 -c '" + program + "'");
  ASSERT_EQ(hashes.size(), 3 * 41u) << hashes;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    SetUp();
    if (r.cardTdol) CardData(0x97, r.cardTdol);
    if (r.defaultTdol) Terminal(0xDFFFFF27, r.defaultTdol);
    uint8_t out[26];
    ASSERT_EQ(_cdol_build(out, sizeof out, cdol, sizeof cdol), 26);
    EXPECT_EQ(Hex(out, 20), hashes.substr(41 * i, 40));
    const Bytes tdol = Unhex(r.cardTdol ? r.cardTdol : r.defaultTdol ? r.defaultTdol : "");
    Bytes field(6, 0);
    // The 97 field holds the chosen TDOL padded with zeros to 6 bytes; with no TDOL it is all
    // zeros.
    std::copy(tdol.begin(), tdol.begin() + long(std::min<size_t>(6, tdol.size())), field.begin());
    EXPECT_EQ(Hex(out + 20, 6), Hex(field)) << "the 97 field holds the TDOL";
    EXPECT_EQ(TvrByte(5), r.tvr5);
    TearDown();
  }
  // The hash of no data is SHA-1's published value for the empty message.
  EXPECT_EQ(hashes.substr(0, 40), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

// The check depends on which GENERATE AC gave the IAD and the decision recorded for it. A first TC
// or a second ARQC never passes, and neither does a cryptogram version byte other than 01 or an
// IAD of 11 bytes.
TEST_F(RiskTest, OrbicsIssuerApplicationData) {
  struct Row {
    const char* name;
    int which;
    uint32_t decision;
    const char* iad;
    int valid;
  } rows[] = {
      {"first AAC, C 00xx", 1, 1, "0601000000000000000000000000", 1},
      {"first AAC, C 10xx", 1, 1, "0601200000000000000000000000", 0},
      {"first ARQC, C 10", 1, 2, "0601A00000000000000000000000", 1},
      {"first ARQC, C 01", 1, 2, "0601100000000000000000000000", 0},
      {"first TC never", 1, 3, "0601000000000000000000000000", 0},
      {"second AAC, C 00", 2, 1, "0601300000000000000000000000", 1},
      {"second TC, C 01", 2, 3, "0601400000000000000000000000", 1},
      {"second TC, C 10", 2, 3, "0601800000000000000000000000", 0},
      {"second ARQC never", 2, 2, "0601800000000000000000000000", 0},
      {"cryptogram version 2", 1, 1, "0602000000000000000000000000", 0},
      {"IAD of 11 bytes", 1, 1, "0601000000000000000000", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    CardData(0x9F10, r.iad);
    // The first GENERATE AC's decision sits at bit 8 and the second's at bit 0, the same places
    // _generate_ac_second uses.
    _decision_set(r.decision, r.which == 1 ? 8 : 0);
    EXPECT_EQ(_iad_valid(r.which), r.valid);
    TearDown();
  }
  // In an ORBICS transaction the first GENERATE AC's IAD is checked: an ARQC with C 01 fails.
  SetUp();
  // In ORBICS mode the first GENERATE AC checks the IAD itself, so a failing IAD stops the step
  // with error 73.
  g_kernel.mode = KERNEL_MODE_ORBICS;
  Decided(2);
  AnswerAc([](uint8_t, const Bytes&) {
    return WithSw(Tlv("77", Cat({Tlv("9F27", "80"), Tlv("9F36", "0001"), Tlv("9F26", "0102030405060708"),
                                Tlv("9F10", "0601100000000000000000000000")})),
                  0x9000);
  });
  EXPECT_EQ(_step_first_gen_ac(), 1);
  EXPECT_EQ(Error(), 73u);
  // Format 2 without 9F10 in an ORBICS transaction.
  SetUp();
  g_kernel.mode = KERNEL_MODE_ORBICS;
  Decided(2);
  AnswerAc([](uint8_t, const Bytes&) {
    return WithSw(Tlv("77", Cat({Tlv("9F27", "80"), Tlv("9F36", "0001"), Tlv("9F26", "0102030405060708")})), 0x9000);
  });
  EXPECT_EQ(_step_first_gen_ac(), 1);
  // A format 2 answer without 9F10 fails with 119 in this mode, the code used for a missing
  // cryptogram.
  EXPECT_EQ(Error(), 119u);
}

// _bytes_or and _bytes_and combine n bytes pairwise, and _bytes_any returns 1 if any of n bytes is
// non-zero.
TEST_F(RiskTest, ByteHelpers) {
  const uint8_t a[] = {0xF0, 0x0F, 0x00}, b[] = {0x0F, 0x0F, 0x00};
  uint8_t out[3];
  _bytes_or(out, a, b, 3);
  EXPECT_EQ(Hex(out, 3), "FF0F00");
  _bytes_and(out, a, b, 3);
  EXPECT_EQ(Hex(out, 3), "000F00");
  EXPECT_EQ(_bytes_any(out, 3), 1);
  EXPECT_EQ(_bytes_any(out + 2, 1), 0);
  EXPECT_EQ(_identity(0x1234u), 0x1234u);
}

}  // namespace
}  // namespace emvtest
