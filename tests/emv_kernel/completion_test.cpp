// Online processing and completion: the issuer's response code and authentication data, the
// completion decision when the online exchange did not take place, the second GENERATE AC and
// its outcome, and the issuer scripts with their results.
#include <cstring>

#include "decision_fixture.h"

namespace emvtest {
namespace {

// Builds on DecisionTest with an online request already pending. The card answers the second
// GENERATE AC with a format 1 response whose CID is whatever `cid_` holds at that moment, and
// answers each CLA 84 script command with the status ScriptStatus picks. Each test therefore only
// sets the host values, `cid_` or `scriptStatus_`.
class CompletionTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    OnlineRequested();
    CardData(0x9F0D, "0000000000");
    CardData(0x9F0F, "0000000000");
    Terminal(0xDFFFFF23, "0000000001");
    Terminal(0xDFFFFF22, "0000000000");
    Terminal(0x9F35, "22");
    // Includes the 0x04 bit that IssuerAuthentication's "passed" row sets alone; that test's 0x18
    // row, which lacks it, expects no EXTERNAL AUTHENTICATE.
    g_kernel.aip[0] = 0x1C;
    // A CID of 0x40 is the "card TC" answer in OutcomesOfCompletion.
    cid_ = 0x40;
    // The lambda ignores P1 and the command data, so the card answers `cid_` whatever type the
    // kernel asked for. It reads `cid_` at call time, so a row that changes it after SetUp still
    // takes effect.
    AnswerAc([this](uint8_t, const Bytes&) { return Format1(cid_); });
    // Script commands: 9000 unless a test says otherwise.
    card.rules.push_back({[](const Bytes& c) { return c.size() > 1 && c[0] == 0x84; },
                          [this](const Bytes& c) { return WithSw({}, ScriptStatus(c)); }});
  }
  // The status the card answers to a script command; the 16th byte-pair of the tests.
  virtual uint16_t ScriptStatus(const Bytes& c) {
    // Keyed on the fourth byte, P2, which ScriptOf fills with the command's number;
    // scriptStatus_[5] therefore fails 84 24 00 05. Commands shorter than four bytes key on 0.
    auto it = scriptStatus_.find(c.size() > 3 ? c[3] : 0);
    return it == scriptStatus_.end() ? 0x9000 : it->second;
  }
  void Script(const std::string& tag, const Bytes& value) {
    // Any tag other than "71" stores a 72 template. ASSERT_EQ in a void helper ends only the
    // helper, not the calling test.
    ASSERT_EQ(_store_put_value(tag == "71" ? 0x71 : 0x72, int(value.size()), value.data(), 1, 0), STORE_OK);
  }
  // A script of commands 84 24 00 <n> for the given numbers, with identifier `id` when given.
  static Bytes ScriptOf(const std::string& id, std::initializer_list<int> commands) {
    // The template value is an optional 9F18 identifier followed by one 86 element per number, in
    // the order given.
    Bytes v = id.empty() ? Bytes{} : Tlv("9F18", id);
    for (int n : commands) v = Cat({v, Tlv("86", Bytes{0x84, 0x24, 0x00, uint8_t(n)})});
    return v;
  }
  std::vector<Bytes> ScriptCommands() {
    std::vector<Bytes> out;
    // Counts every recorded command with CLA 84, whatever its INS.
    for (const Bytes& c : card.commands)
      if (c.size() > 1 && c[0] == 0x84) out.push_back(c);
    return out;
  }
  uint8_t cid_;
  std::map<uint8_t, uint16_t> scriptStatus_;
};

// Each row calls SetUp and TearDown by hand, because TEST_F runs them only once around the whole
// body. For example, in "declined by the issuer", online 1, approved 0 and 8A 3035 lead to a
// second GENERATE AC with P1 00. The call returns 0 with outcome 5, and 8A is still 3035
// afterwards.
TEST_F(CompletionTest, OutcomesOfCompletion) {
  struct Row {
    const char* name;
    uint8_t online, approved;
    const char* code;     // host 8A; null: none stored
    const char* type;     // 9F35
    const char* tvr;
    uint8_t cid;          // card's answer to the second GENERATE AC
    int result;
    uint32_t error;
    uint32_t outcome;
    uint8_t p1;           // second GENERATE AC requested; 0xFF: none sent
    const char* finalCode;  // 8A found afterwards
  } rows[] = {
      {"approved, card TC", 1, 1, "3030", "22", "0000000000", 0x40, 0, 0, 4, 0x40, "3030"},
      {"approved, card AAC", 1, 1, "3030", "22", "0000000000", 0x00, 0, 0, 3, 0x40, "3030"},
      {"approved, card ARQC", 1, 1, "3030", "22", "0000000000", 0x80, 1, 117, 0, 0x40, "3030"},
      {"approved, card reserved", 1, 1, "3030", "22", "0000000000", 0xC0, 1, 117, 0, 0x40, "3030"},
      {"approved, TC not allowed", 1, 1, "3030", "22", "0000000000", 0x41, 1, 113, 0, 0x40, "3030"},
      {"declined by the issuer", 1, 0, "3035", "22", "0000000000", 0x40, 0, 0, 5, 0x00, "3035"},
      {"online without 8A: Y3, TC", 1, 1, nullptr, "22", "0000000000", 0x40, 0, 0, 6, 0x40, "5933"},
      {"online without 8A: Y3, AAC", 1, 1, nullptr, "22", "0000000000", 0x00, 0, 0, 7, 0x40, "5933"},
      {"8A of 3 bytes counts as none", 1, 1, "303030", "22", "0000000000", 0x40, 0, 0, 6, 0x40, "5933"},
      {"unable, online-only terminal", 0, 0, nullptr, "14", "0000000000", 0x00, 0, 0, 7, 0x00, "5A33"},
      {"unable, default codes match", 0, 0, nullptr, "22", "0000000001", 0x00, 0, 0, 7, 0x00, "5A33"},
      {"unable, nothing matches", 0, 0, nullptr, "22", "0000000000", 0x40, 0, 0, 6, 0x40, "5933"},
      {"unable, Y3 not allowed", 0, 0, nullptr, "22", "0000000000", 0x41, 1, 113, 0, 0x40, "5933"},
      {"approval flag without online", 0, 1, "3030", "22", "0000000000", 0x40, 0, 0, 6, 0x40, "5933"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Terminal(0x9F35, r.type);
    if (r.code) Host(0x8A, r.code);
    std::memcpy(_find_tag(0x95, 5, 5)->value(), Unhex(r.tvr).data(), 5);
    cid_ = r.cid;
    EXPECT_EQ(_step_completion(r.online, r.approved), r.result);
    EXPECT_EQ(Error(), r.error);
    EXPECT_EQ(_outcome_get(), r.outcome);
    // Every row expects exactly one GENERATE AC, including the rows where completion fails with an
    // error.
    ASSERT_EQ(AcCommands().size(), 1u);
    EXPECT_EQ(AcCommands()[0][2], r.p1);
    // Expected to be 3 when the second GENERATE AC asked for a TC (P1 40) and 1 otherwise.
    EXPECT_EQ(_decision_get(4), r.p1 == 0x40 ? 3u : 1u) << "second GENERATE AC requested";
    EXPECT_EQ(Found(0x8A), r.finalCode);
    // Completion answers one online request.
    EXPECT_EQ(_step_completion(1, 1), 4);
    EXPECT_EQ(AcCommands().size(), 1u);
    TearDown();
  }
  SetUp();
  // With a fresh fixture, the status passed to _status_set_next leads to the same result 4 without
  // any command to the card.
  _status_set_next(0x02 * 0x100);
  EXPECT_EQ(_step_completion(1, 1), 4) << "no online request pending";
  EXPECT_TRUE(AcCommands().empty());
}

// The completion decision needs the card's default and online action codes.
TEST_F(CompletionTest, DecisionNeedsTheCardsActionCodes) {
  // For each action code in turn, the transaction data is cleared and refilled with 8A, 95, 9B,
  // CDOL2 and only the other action code. Completion must then return 1 with error 4 before any
  // GENERATE AC is sent.
  for (uint32_t missing : {0x9F0Du, 0x9F0Fu}) {
    SCOPED_TRACE(missing);
    SetUp();
    emvk::_list_reset(&g_kernel.transactionData);
    CardData(0x8A, "0000");
    CardData(0x95, "0000000000");
    CardData(0x9B, "0000");
    CardData(0x8D, kCdol2);
    CardData(missing == 0x9F0D ? 0x9F0F : 0x9F0D, "0000000000");
    EXPECT_EQ(_step_completion(0, 0), 1);
    EXPECT_EQ(Error(), 4u);
    EXPECT_TRUE(AcCommands().empty());
    TearDown();
  }
}

// EXTERNAL AUTHENTICATE is expected only when the AIP has bit 0x04 and 91 holds 8 to 16 bytes; the
// 7-byte and 17-byte rows send nothing. Sending it sets TSI byte 1 bit 0x10, and a 6300 answer or
// a failed exchange also sets TVR byte 5 bit 0x40. With no test setup, the card answers 00 82 with
// 9000.
TEST_F(CompletionTest, IssuerAuthentication) {
  struct Row {
    const char* name;
    uint8_t aip;
    const char* data;  // 91; null: none
    std::function<void(CardSim&)> card;
    bool sent;
    uint8_t tvr5, tsi1;
  } rows[] = {
      {"passed", 0x04, "11223344556677883030", nullptr, true, 0x00, 0x10},
      {"refused", 0x04, "11223344556677883030",
       [](CardSim& c) { c.scripted[Unhex("008200000A11223344556677883030")] = Unhex("6300"); }, true, 0x40, 0x10},
      {"exchange failed", 0x04, "11223344556677883030",
       [](CardSim& c) { c.failWhen = [](const Bytes& b) { return b[1] == 0x82; }; }, true, 0x40, 0x10},
      {"not supported by the card", 0x18, "11223344556677883030", nullptr, false, 0x00, 0x00},
      {"authentication data of 7 bytes", 0x04, "11223344556677", nullptr, false, 0x00, 0x00},
      {"authentication data of 17 bytes", 0x04, "1122334455667788990011223344556677", nullptr, false, 0x00, 0x00},
      {"no authentication data", 0x04, nullptr, nullptr, false, 0x00, 0x00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    g_kernel.aip[0] = r.aip;
    Host(0x8A, "3030");
    if (r.data) Host(0x91, r.data);
    // "refused" scripts the exact command to return 6300. "exchange failed" makes the callback
    // return `failResult` (-1) for any INS 82.
    if (r.card) r.card(card);
    ASSERT_EQ(_step_completion(1, 1), 0);
    Bytes command;
    // Keeps the last INS 82 command; indexing c[1] relies on every recorded command having at
    // least two bytes.
    for (const Bytes& c : card.commands)
      if (c[1] == 0x82) command = c;
    EXPECT_EQ(!command.empty(), r.sent);
    if (r.sent) {
      // Lc 0A followed by the ten bytes of 91, with no trailing Le.
      EXPECT_EQ(Hex(command), std::string("008200000A") + r.data) << "no Le";
    }
    EXPECT_EQ(TvrByte(5) & 0x40, r.tvr5);
    EXPECT_EQ(Unhex(Tsi())[0] & 0x10, r.tsi1);
    TearDown();
  }
}

TEST_F(CompletionTest, ScriptResultsInOrder) {
  Host(0x8A, "3030");
  Script("71", ScriptOf("00000011", {1}));
  Script("72", ScriptOf("00000022", {2, 3}));
  Script("71", ScriptOf("", {4, 5}));
  scriptStatus_[5] = 0x6A82;
  ASSERT_EQ(_step_completion(1, 1), 0);
  // Both 71 scripts before the second GENERATE AC, the 72 script after it.
  std::vector<int> order;
  // A 0 in `order` marks the GENERATE AC between the script commands.
  for (const Bytes& c : card.commands) {
    if (c[0] == 0x84) order.push_back(c[3]);
    if (c[0] == 0x80 && c[1] == 0xAE) order.push_back(0);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 4, 5, 0, 2, 3}));
  // 5 bytes per template in list order: result, then the identifier (zeros without one).
  EXPECT_EQ(Found(0xDFFFFF51), "2000000011" "2000000022" "1200000000");
  // A failed 71 script sets bit 0x20 and a failed 72 script sets 0x10, as the "after" row of
  // OneScriptsResult shows.
  EXPECT_EQ(TvrByte(5) & 0x30, 0x20) << "a 71 script failed, no 72 script";
  EXPECT_EQ(Unhex(Tsi())[0] & 0x04, 0x04);
  EXPECT_EQ(_outcome_get(), 4u);
}

// Result byte: 20 means all commands passed and 00 means not performed. 1n means command n failed,
// with n capped at F, so a failing fourteenth command gives 1E and a failing sixteenth gives 1F.
// Processing stops at the first failing command, so `sent` counts only up to it. An unknown
// element or an unparsable template sends nothing and sets the TVR bit of its kind.
TEST_F(CompletionTest, OneScriptsResult) {
  struct Row {
    const char* name;
    const char* kind;
    Bytes script;
    std::map<uint8_t, uint16_t> status;
    uint8_t result;
    size_t sent;
    uint8_t tvr5;
  } rows[] = {
      {"two commands", "71", ScriptOf("01020304", {1, 2}), {}, 0x20, 2, 0x00},
      {"second answered 6A82", "71", ScriptOf("01020304", {1, 2}), {{2, 0x6A82}}, 0x12, 2, 0x20},
      {"first answered 6A82 after", "72", ScriptOf("", {1, 2}), {{1, 0x6A82}}, 0x11, 1, 0x10},
      {"62xx and 63xx pass", "71", ScriptOf("", {1, 2}), {{1, 0x6283}, {2, 0x63C1}}, 0x20, 2, 0x00},
      {"unknown element", "71", Cat({ScriptOf("", {1}), Tlv("9F19", "01")}), {}, 0x00, 0, 0x20},
      {"unparsable", "71", Unhex("860584"), {}, 0x00, 0, 0x20},
      // The device's limit on script data comes first: a command over 260 bytes never gets that far.
      {"256 bytes of script data", "71", Tlv("86", Cat({Unhex("84240001"), Bytes(247, 0)})), {}, 0x20, 1, 0x00},
      {"257 bytes of script data", "71", Tlv("86", Cat({Unhex("84240001"), Bytes(248, 0)})), {}, 0x00, 0, 0x20},
      {"sixteenth command fails", "71", ScriptOf("", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       {{16, 0x6985}}, 0x1F, 16, 0x20},
      {"fourteenth command fails", "71", ScriptOf("", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       {{14, 0x6985}}, 0x1E, 14, 0x20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Host(0x8A, "3030");
    Script(r.kind, r.script);
    scriptStatus_ = r.status;
    ASSERT_EQ(_step_completion(1, 1), 0);
    EXPECT_EQ(Unhex(Found(0xDFFFFF51)).at(0), r.result);
    EXPECT_EQ(ScriptCommands().size(), r.sent);
    EXPECT_EQ(TvrByte(5) & 0x30, r.tvr5);
    EXPECT_EQ(Unhex(Tsi())[0] & 0x04, 0x04) << "script processing was performed";
    TearDown();
  }
}

TEST_F(CompletionTest, ScriptDataBeyondTheDevicesLimit) {
  // 100 + 2, then 100 + 2 (204), then 96 + 2 (302): the third crosses 256 bytes.
  Host(0x8A, "3030");
  auto sized = [](int length, int command) {
    Bytes v = Tlv("86", Bytes{0x84, 0x24, 0x00, uint8_t(command)});
    // Pads the 9F18 value so the template's contents total `length`. With a length of 100, the
    // six-byte 86 element and the three-byte 9F18 header leave 91 bytes of 0x11.
    return Cat({v, Tlv("9F18", Bytes(size_t(length) - v.size() - 3, 0x11))});
  };
  Script("71", sized(100, 1));
  Script("71", sized(100, 2));
  Script("72", sized(96, 3));
  ASSERT_EQ(_step_completion(1, 1), 0);
  const Bytes results = Unhex(Found(0xDFFFFF51));
  ASSERT_EQ(results.size(), 15u);
  EXPECT_EQ(results[0], 0x20);
  EXPECT_EQ(results[5], 0x20);
  // The third template is a 72, so being skipped sets TVR byte 5 bit 0x10 rather than 0x20.
  EXPECT_EQ(results[10], 0x00) << "not performed";
  EXPECT_EQ(ScriptCommands().size(), 2u);
  EXPECT_EQ(TvrByte(5) & 0x10, 0x10);
}

// A running total that wrapped past 65535 would let a later script run although the data
// already exceeded the device's limit.
TEST_F(CompletionTest, ScriptTotalDoesNotWrap) {
  Host(0x8A, "3030");
  Script("71", Tlv("9F18", Bytes(293, 0x11)));  // 298 bytes: 300 counted
  // 300 + 65238 + 2 = 65540, which is 4 once cut to 16 bits.
  const Bytes command = Tlv("86", Unhex("8424000001"));
  // The five bytes are the 9F18 header with its 82 two-byte length, which is needed because the
  // value exceeds 255 bytes.
  Bytes filler(65238 - command.size() - 5, 0x22);
  Bytes second = Cat({Unhex("9F1882"), Bytes{uint8_t(filler.size() >> 8), uint8_t(filler.size())}, filler, command});
  ASSERT_EQ(second.size(), 65238u);
  Script("71", second);
  ASSERT_EQ(_step_completion(1, 1), 0);
  const Bytes results = Unhex(Found(0xDFFFFF51));
  ASSERT_EQ(results.size(), 10u);
  // Even the first template is not performed, since its 300 counted bytes alone exceed the
  // 256-byte limit.
  EXPECT_EQ(results[0], 0x00);
  EXPECT_EQ(results[5], 0x00) << "beyond the limit: not performed";
  EXPECT_TRUE(ScriptCommands().empty());
}

TEST_F(CompletionTest, ResultsElementIsReadable) {
  Host(0x8A, "3030");
  Script("72", ScriptOf("0A0B0C0D", {1}));
  ASSERT_EQ(_step_completion(1, 1), 0);
  uint8_t buffer[16];
  // Returns the whole element, 10 bytes: the four-byte tag DFFFFF51, length 05, result 20, then
  // the identifier.
  EXPECT_EQ(_store_get_tlv(0xDFFFFF51, sizeof buffer, buffer), 10);
  EXPECT_EQ(Hex(buffer, 10), "DFFFFF5105200A0B0C0D");
}

}  // namespace
}  // namespace emvtest
