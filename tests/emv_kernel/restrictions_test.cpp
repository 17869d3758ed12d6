// The offline data authentication marker, the processing restrictions and cardholder
// verification. TVR and TSI bits are named here as the EMV books define them, independently of
// the kernel's own constants.
#include "steps_fixture.h"

namespace emvtest {
namespace {

// TVR (95), byte and bit.
struct TvrBit {
  int byte;
  uint8_t bit;
};
constexpr TvrBit kOdaNotPerformed = {1, 0x80};
constexpr TvrBit kIccDataMissing = {1, 0x20};
constexpr TvrBit kDifferentVersions = {2, 0x80};
constexpr TvrBit kExpired = {2, 0x40};
constexpr TvrBit kNotYetEffective = {2, 0x20};
constexpr TvrBit kServiceNotAllowed = {2, 0x10};
constexpr TvrBit kCvmNotSuccessful = {3, 0x80};
constexpr TvrBit kUnrecognisedCvm = {3, 0x40};
constexpr TvrBit kPinPadMissing = {3, 0x10};
constexpr TvrBit kOnlinePinEntered = {3, 0x04};
// TSI (9B) byte 1.
constexpr uint8_t kTsiCvmPerformed = 0x40;

std::string Tvr(std::initializer_list<TvrBit> bits) {
  uint8_t t[5] = {};
  for (const TvrBit& b : bits) t[b.byte - 1] |= b.bit;
  return Hex(t, 5);
}

class RestrictionsTest : public StepsTest {
 protected:
  // The elements final selection creates, and a selected candidate for the controls.
  void Selected(const std::string& aid = "A0000000031010") {
    KernelContext& k = g_kernel;
    AddSupported(aid);
    CardData(0x95, "0000000000");
    CardData(0x9B, "0000");
    CardData(0x9F34, "000000");
    auto* c = new (k.candidatePool.alloc(sizeof(ZT4EMV_MATCHED_APP_t), 1)) ZT4EMV_MATCHED_APP_t;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->support = static_cast<ZT4EMV_SUPPORT_APP_t*>(k.supported.tail);
    k.selected = c;
    k.set_selected(c);
  }
  std::string TvrNow() { return Found(0x95); }
};

TEST_F(RestrictionsTest, OfflineDataAuthenticationIsMarkedNotPerformed) {
  EXPECT_EQ(_step_oda(), 1);
  EXPECT_EQ(Error(), 4u);
  Selected();
  EXPECT_EQ(_step_oda(), 0);
  EXPECT_EQ(TvrNow(), Tvr({kOdaNotPerformed}));
  EXPECT_EQ(Found(0x9B), "0000");
}

TEST_F(RestrictionsTest, ApplicationVersion) {
  struct Row {
    const char* card;      // 9F08
    const char* terminal;  // 9F09
    const char* minimum;   // DFFFFF28
    bool differs;
  } rows[] = {
      {"0005", "0008", "0002", false}, {"0009", "0008", "0002", true}, {"0001", "0008", "0002", true},
      {"0008", "0008", "", false},     {"0005", "0008", "", true},     {"", "0008", "", false},
      {"0005", "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.card) + "/" + r.terminal + "/" + r.minimum);
    SetUp();
    Selected();
    if (*r.card) CardData(0x9F08, r.card);
    if (*r.terminal) Terminal(0x9F09, r.terminal);
    if (*r.minimum) Terminal(0xDFFFFF28, r.minimum);
    EXPECT_EQ(_step_restrictions(1), 0);
    EXPECT_EQ(TvrNow(), r.differs ? Tvr({kDifferentVersions}) : Tvr({}));
    TearDown();
  }
}

TEST_F(RestrictionsTest, Dates) {
  struct Row {
    const char* today;      // 9A
    const char* effective;  // 5F25
    const char* expiry;     // 5F24
    int result;
    std::string tvr;
  } rows[] = {
      {"251231", "", "251231", 0, Tvr({})},
      {"260101", "", "251231", 0, Tvr({kExpired})},
      {"260101", "", "491231", 0, Tvr({})},          // 2049-12-31
      {"260101", "", "500101", 0, Tvr({kExpired})},  // 1950-01-01
      {"240228", "240229", "", 0, Tvr({kNotYetEffective})},
      {"240229", "240229", "", 0, Tvr({})},
      {"260101", "240230", "", 1, Tvr({})},  // February 2024 has 29 days
      {"260101", "", "251331", 1, Tvr({})},
      {"260101", "", "2512A1", 1, Tvr({})},  // a nibble above 9
      {"26010A", "", "251231", 1, Tvr({})},
      {"260101", "230229", "", 1, Tvr({})},  // 2023 is no leap year
      {"260101", "000229", "", 0, Tvr({})},  // 2000 is one
      {"260101", "", "", 0, Tvr({})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.today) + " " + r.effective + " " + r.expiry);
    SetUp();
    Selected();
    Terminal(0x9A, r.today);
    if (*r.effective) CardData(0x5F25, r.effective);
    if (*r.expiry) CardData(0x5F24, r.expiry);
    EXPECT_EQ(_step_restrictions(2), r.result);
    EXPECT_EQ(Error(), r.result ? 64u : 0u);
    EXPECT_EQ(TvrNow(), r.tvr);
    TearDown();
  }
}

TEST(DateHelpers, NumbersAndValidity) {
  struct Row {
    const char* date;
    uint32_t number;
    int valid;
  } rows[] = {
      {"491231", 20491231, 1}, {"500101", 19500101, 1}, {"000101", 20000101, 1}, {"991231", 19991231, 1},
      {"240229", 20240229, 1}, {"240230", 20240230, 0}, {"250229", 20250229, 0}, {"251301", 20251301, 0},
      {"250001", 20250001, 0}, {"250100", 20250100, 0}, {"250431", 20250431, 0}, {"A50101", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.date);
    const Bytes d = Unhex(r.date);
    EXPECT_EQ(_date_to_num(d.data()), r.number);
    EXPECT_EQ(_date_valid(d.data()), r.valid);
  }
}

TEST_F(RestrictionsTest, UsageControl) {
  // AUC byte 1: 80 domestic cash, 40 international cash, 20 domestic goods, 10 international
  // goods, 08 domestic services, 04 international services, 02 ATMs, 01 other terminals;
  // byte 2: 80 domestic cashback, 40 international cashback.
  struct Row {
    const char* name;
    const char* type;  // 9C
    const char* auc;   // 9F07, empty: none
    const char* issuerCountry;
    const char* terminalType;  // 9F35
    bool refused;
  } rows[] = {
      {"cash at an ATM without the ATM bit", "01", "FD00", "", "14", true},
      {"cash at an ATM", "01", "0200", "", "14", false},
      {"cash at an attended terminal", "01", "0100", "", "22", false},
      {"attended terminal without its bit", "01", "0200", "", "22", true},
      {"domestic cash", "01", "8200", "0056", "14", false},
      {"domestic cash not allowed", "01", "4200", "0056", "14", true},
      {"international cash", "01", "4200", "0250", "14", false},
      {"international cash not allowed", "01", "8200", "0250", "14", true},
      {"domestic purchase, services bit", "00", "0A00", "0056", "14", false},
      {"international purchase not allowed", "00", "2B00", "0250", "14", true},
      {"domestic cashback", "09", "0380", "0056", "14", false},
      {"domestic cashback not allowed", "09", "0340", "0056", "14", true},
      {"no AUC", "01", "", "0250", "14", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Selected();
    Terminal(0x9F35, r.terminalType);
    Terminal(0x9F1A, "0056");
    Terminal(0x9F40, "8F00000000");  // byte 1 bit 8: cash
    Terminal(0x9C, r.type);
    if (*r.auc) CardData(0x9F07, r.auc);
    if (*r.issuerCountry) CardData(0x5F28, r.issuerCountry);
    EXPECT_EQ(_step_restrictions(4), 0);
    EXPECT_EQ(TvrNow(), r.refused ? Tvr({kServiceNotAllowed}) : Tvr({}));
    TearDown();
  }
}

TEST_F(RestrictionsTest, UsageControlWithoutCandidateFails) {
  CardData(0x95, "0000000000");
  CardData(0x9F07, "FF00");
  Terminal(0x9C, "01");
  Terminal(0x9F1A, "0056");
  EXPECT_EQ(_step_restrictions(4), 1);
  EXPECT_EQ(Error(), 5u);
}

TEST_F(RestrictionsTest, FirstFailingCheckStopsTheOthers) {
  // No TVR: the version check stops with error 4 and the date check does not run.
  Terminal(0x9A, "260101");
  CardData(0x5F24, "251331");
  EXPECT_EQ(_step_restrictions(7), 1);
  EXPECT_EQ(Error(), 4u);
}

class CvmTest : public RestrictionsTest {
 protected:
  void Prepare(const std::string& capabilities, const std::string& cvmList, uint8_t aip = 0x10) {
    Selected();
    g_kernel.aip[0] = aip;
    Terminal(0x9F33, capabilities);
    Terminal(0x9C, "01");
    if (!cvmList.empty()) CardData(0x8E, cvmList);
  }
};

TEST_F(CvmTest, Rules) {
  // 9F33 byte 2: 80 plaintext PIN, 40 online PIN, 20 signature, 10 enciphered PIN, 08 no CVM.
  // CVM results byte 3: 00 unknown, 01 failed, 02 successful.
  struct Row {
    const char* name;
    const char* caps;
    const char* list;
    const char* amount;  // 9F02; empty none
    const char* results;
    std::string tvr;
    uint8_t tsi;
  } rows[] = {
      {"no CVM", "600800", "00000000000000001F00", "", "1F0002", Tvr({}), kTsiCvmPerformed},
      {"online PIN if supported, else no CVM", "600800", "000000000000000042031F00", "", "1F0002", Tvr({}),
       kTsiCvmPerformed},
      {"online PIN", "604000", "00000000000000000200", "", "020000", Tvr({kOnlinePinEntered}), kTsiCvmPerformed},
      {"signature cannot be performed", "602000", "00000000000000001E00", "", "1E0001", Tvr({kCvmNotSuccessful}),
       kTsiCvmPerformed},
      {"amount under X without amount", "600800", "00000000000000000106", "", "3F0001", Tvr({kCvmNotSuccessful}),
       kTsiCvmPerformed},
      {"online PIN not supported", "600800", "00000000000000000200", "", "3F0001",
       Tvr({kCvmNotSuccessful, kPinPadMissing}), kTsiCvmPerformed},
      {"plaintext PIN not supported, PIN pad present", "608000", "00000000000000000400", "", "3F0001",
       Tvr({kCvmNotSuccessful}), kTsiCvmPerformed},
      {"unrecognised method then no CVM", "600800", "00000000000000004A001F00", "", "1F0002",
       Tvr({kUnrecognisedCvm}), kTsiCvmPerformed},
      {"fail CVM", "600800", "00000000000000000000", "", "000001", Tvr({kCvmNotSuccessful}), kTsiCvmPerformed},
      {"no list", "600800", "", "", "3F0000", Tvr({kIccDataMissing}), 0},
      {"X and Y only", "600800", "0000000000000000", "", "3F0000", Tvr({kIccDataMissing}), 0},
      {"over X with amount", "604000", "00000064000000004207", "000000010000", "420700",
       Tvr({kOnlinePinEntered}), kTsiCvmPerformed},
      {"under X with amount", "604000", "000000640000000042071F00", "000000000050", "3F0001",
       Tvr({kCvmNotSuccessful}), kTsiCvmPerformed},
      // Twelve digits: 1 000 000 000 000 is far above any 32-bit value.
      {"twelve-digit amount over Y", "604000", "00000000FFFFFFFF4209", "100000000000", "420900",
       Tvr({kOnlinePinEntered}), kTsiCvmPerformed},
      {"amount with a nibble above 9", "604000", "00000000000000004207", "0000000000A0", "3F0001",
       Tvr({kCvmNotSuccessful}), kTsiCvmPerformed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Prepare(r.caps, r.list);
    CardData(0x9F42, "0978");
    Terminal(0x5F2A, "0978");
    if (*r.amount) Terminal(0x9F02, r.amount);
    EXPECT_EQ(_step_cvm(), 0);
    EXPECT_EQ(Found(0x9F34), r.results);
    EXPECT_EQ(TvrNow(), r.tvr);
    EXPECT_EQ(Found(0x9B), Hex(Bytes{r.tsi, 0}));
    TearDown();
  }
}

TEST_F(CvmTest, ConditionsByTransactionCategory) {
  // Transaction 01 is cash (category 1, unattended cash); 00 is purchase (category 2).
  for (const auto& [type, results] : {std::pair<const char*, const char*>{"01", "1F0102"}, {"00", "3F0001"}}) {
    SCOPED_TRACE(type);
    SetUp();
    Prepare("600800", "00000000000000001F01");
    Terminal(0x9C, type);
    EXPECT_EQ(_step_cvm(), 0);
    EXPECT_EQ(Found(0x9F34), results);
    TearDown();
  }
}

TEST_F(CvmTest, ListFormatAndSupportFlag) {
  Prepare("600800", "000000000000000042031F");
  EXPECT_EQ(_step_cvm(), 1);
  EXPECT_EQ(Error(), 80u);
  SetUp();
  Prepare("600800", "00000000000000001F00", 0x00);
  EXPECT_EQ(_step_cvm(), 0);
  EXPECT_EQ(Found(0x9F34), "3F0000");
  EXPECT_EQ(TvrNow(), Tvr({}));
  SetUp();
  EXPECT_EQ(_step_cvm(), 1);
  EXPECT_EQ(Error(), 4u);
}

}  // namespace
}  // namespace emvtest
