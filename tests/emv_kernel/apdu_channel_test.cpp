// The card channel's command bytes and exchange rules, the chip-card simulator, the step runner
// and the step functions with handlers of the tests' own.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmvRandom.h"
#include "card_sim.h"
#include "kernel_fixture.h"

namespace {

using namespace emvtest;

class ChannelTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    card_.Install();
  }
  CardSim card_;
};

TEST_F(ChannelTest, CommandBytesOfEveryBuilder) {
  ApduChannel& ch = g_apdu;
  const Bytes name = Unhex("A0000000031010");
  const Bytes pdol = Unhex("8304000000FF");
  const Bytes cdol(33, 0x5A);
  const Bytes auth = Unhex("0102030405060708" "3030");
  const Bytes script = Unhex("84240000" "08" "1122334455667788");
  struct Row {
    const char* name;
    std::function<int()> send;
    std::string expect;
  } rows[] = {
      {"select first", [&] { return ch.select(0x00, name.data(), int(name.size())); }, "00A4040007A000000003101000"},
      {"select next", [&] { return ch.select(0x02, name.data(), int(name.size())); }, "00A4040207A000000003101000"},
      {"read record", [&] { return ch.read_record(3, 2); }, "00B2031400"},
      {"read record SFI 31", [&] { return ch.read_record(1, 31); }, "00B201FC00"},
      {"gpo", [&] { return ch.get_processing_options(pdol.data(), int(pdol.size())); }, "80A80000068304000000FF00"},
      {"gpo empty", [&] { return ch.get_processing_options(nullptr, 0); }, "80A800000000"},
      {"get data", [&] { return ch.get_data(0x9F36); }, "80CA9F3600"},
      {"generate ac", [&] { return ch.generate_ac(0x80, cdol.data(), int(cdol.size())); },
       "80AE800021" + Hex(cdol) + "00"},
      {"external authenticate", [&] { return ch.external_authenticate(auth.data(), int(auth.size())); },
       "008200000A01020304050607083030"},
      {"script", [&] { return ch.script_command(script.data(), int(script.size())); }, "84240000081122334455667788"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    card_.commands.clear();
    r.send();
    ASSERT_EQ(card_.commands.size(), 1u);
    EXPECT_EQ(Hex(card_.commands[0]), r.expect);
    EXPECT_EQ(ch.commandLength, card_.commands[0].size());
  }
}

TEST_F(ChannelTest, BuildersRefuseWhatCannotFitOneCommand) {
  ApduChannel& ch = g_apdu;
  Bytes big(256, 0x11), max(255, 0x22);
  struct Row {
    const char* name;
    std::function<int()> send;
    bool sent;
  } rows[] = {
      {"select 256", [&] { return ch.select(0, big.data(), 256); }, false},
      {"gpo 256", [&] { return ch.get_processing_options(big.data(), 256); }, false},
      {"generate ac 256", [&] { return ch.generate_ac(0x40, big.data(), 256); }, false},
      {"external authenticate 256", [&] { return ch.external_authenticate(big.data(), 256); }, false},
      {"negative length", [&] { return ch.select(0, big.data(), -1); }, false},
      {"data missing", [&] { return ch.get_processing_options(nullptr, 3); }, false},
      {"script beyond the buffer", [&] { return ch.script_command(Bytes(281, 0).data(), 281); }, false},
      {"empty script", [&] { return ch.script_command(big.data(), 0); }, false},
      {"SFI of six bits", [&] { return ch.read_record(1, 32); }, false},
      {"gpo 255", [&] { return ch.get_processing_options(max.data(), 255); }, true},
      {"generate ac 255", [&] { return ch.generate_ac(0x40, max.data(), 255); }, true},
      {"script 280", [&] { return ch.script_command(Bytes(280, 0x80).data(), 280); }, true},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    card_.commands.clear();
    const int ok = r.send();
    EXPECT_EQ(card_.commands.size(), r.sent ? 1u : 0u);
    if (!r.sent) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(ch.sw, 0);
      EXPECT_EQ(ch.responseLength, 0u);
      EXPECT_EQ(ch.parse_response(), APDU_ERROR_NO_RESPONSE);
    }
  }
  EXPECT_EQ(card_.commands.back().size(), 280u);
  EXPECT_EQ(Hex(Bytes(card_.commands.back().begin(), card_.commands.back().begin() + 5)), "8080808080");
}

TEST_F(ChannelTest, ExchangeOutcomes) {
  ApduChannel& ch = g_apdu;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int ok;
    uint16_t sw;
    uint32_t length;
  } rows[] = {
      {"no callback", [&] { card_.Remove(); }, 0, 0, 0},
      {"failing callback", [&] { card_.failNext = 5; }, 0, 0, 0},
      {"one byte", [&] { card_.rawNextSet = true, card_.rawNext = Unhex("90"); }, 0, 0, 0},
      {"nothing", [&] { card_.rawNextSet = true, card_.rawNext = {}; }, 0, 0, 0},
      {"bare 9000", [&] { card_.rawNextSet = true, card_.rawNext = Unhex("9000"); }, 1, 0x9000, 0},
      {"status only 6A82", [&] { card_.rawNextSet = true, card_.rawNext = Unhex("6A82"); }, 1, 0x6A82, 0},
      {"data and status", [&] { card_.rawNextSet = true, card_.rawNext = Unhex("9F3602001A6283"); }, 1, 0x6283, 5},
      {"exactly 280", [&] { card_.rawNextSet = true, card_.rawNext = WithSw(Bytes(278, 0), 0x9000); }, 1, 0x9000,
       278},
      {"281 bytes", [&] { card_.rawNextSet = true, card_.rawNext = WithSw(Bytes(279, 0), 0x9000); }, 0, 0, 0},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    card_.Install();
    r.arrange();
    EXPECT_EQ(ch.get_data(0x9F36), r.ok);
    EXPECT_EQ(ch.ok, r.ok);
    EXPECT_EQ(ch.sw, r.sw);
    EXPECT_EQ(ch.responseLength, r.length);
  }
  // A bare 9000 parses to nothing.
  card_.rawNextSet = true;
  card_.rawNext = Unhex("9000");
  ASSERT_EQ(ch.get_data(0x9F36), 1);
  EXPECT_EQ(ch.parse_response(), 0);
  EXPECT_EQ(ch.parser.first(), 0);
  // A response with data parses with duplicates checked.
  card_.rawNextSet = true;
  card_.rawNext = Unhex("770A9F3602001A9F3602001B9000");
  ASSERT_EQ(ch.get_data(0x9F36), 1);
  EXPECT_EQ(ch.parse_response(), TLV_ERROR_DUPLICATE_TAG);
  card_.rawNextSet = true;
  card_.rawNext = Unhex("9F3602001A9000");
  ASSERT_EQ(ch.get_data(0x9F36), 1);
  EXPECT_EQ(ch.parse_response(), 0);
  ASSERT_EQ(ch.parser.first(), 1);
  EXPECT_EQ(ch.parser.tag(), 0x9F36u);
  // _apdu_exchange_cb on its own.
  uint8_t buf[10] = {0x80, 0xCA, 0x9F, 0x36, 0x00};
  uint32_t length = 10;
  card_.Remove();
  EXPECT_EQ(_apdu_exchange_cb(buf, 5, buf, &length), 0);
  EXPECT_EQ(length, 0u);
}

TEST_F(ChannelTest, TraceLinesAndMaskedDumps) {
  debugFlag = EMVK_DBG_APDU | EMVK_DBG_APDU_DUMP;
  ApduChannel& ch = g_apdu;
  card_.rawNextSet = true;
  card_.rawNext = Unhex("5A0847617300000000199000");
  ch.generate_ac(0x90, Unhex("01").data(), 1);
  EXPECT_TRUE(Logged("APDU SEND: GENERATE AC P1(90) len(01, 1)"));
  EXPECT_TRUE(Logged("APDU SEND:  - request for ARQC and Signature"));
  EXPECT_TRUE(Logged("APDU Exchange()"));
  EXPECT_TRUE(Logged("APDU RECV OK. SW(9000) data length(10)"));
  EXPECT_FALSE(Logged("47 61 73 00 00 00 00 19"));  // the PAN is masked in the dump
  EXPECT_TRUE(Logged("90 00"));
  KernelLines().clear();
  ch.generate_ac(0x40, nullptr, 0);
  EXPECT_TRUE(Logged("APDU SEND:  - request for TC  "));
  ch.generate_ac(0x00, nullptr, 0);
  EXPECT_TRUE(Logged("request for AAC"));
  card_.failNext = 1;
  ch.select(0, Unhex("A0").data(), 1);
  EXPECT_TRUE(Logged("APDU SEND: SELECT COMMAND P2(00) DataIndex(5) len(1)"));
  EXPECT_TRUE(Logged("APDU RECV ERROR. length(0) fail to exchange APDU"));
  ch.read_record(2, 1);
  EXPECT_TRUE(Logged("APDU SEND: READ RECORD record-Number(2) SFI(01)"));
}

TEST_F(ChannelTest, SimulatedCardAnswersAndRecords) {
  CardApplication first;
  first.aid = Unhex("A0000000031010");
  first.fci = Unhex("6F108407A0000000031010A5055003415050");
  first.gpo = Unhex("800619800801010100");
  first.records[{1, 1}] = Unhex("70035F2501");
  first.generateAc.push_back(Unhex("80128000"));
  CardApplication blocked;
  blocked.aid = Unhex("A0000000032020");
  blocked.fci = Unhex("6F098407A0000000032020");
  blocked.selectStatus = 0x6283;
  card_.apps = {first, blocked};
  card_.getData[0x9F36] = Unhex("9F36020011");
  ApduChannel& ch = g_apdu;
  const Bytes partial = Unhex("A000000003");

  ASSERT_EQ(ch.select(0x00, partial.data(), 5), 1);
  EXPECT_EQ(ch.sw, 0x9000);
  EXPECT_EQ(Hex(ch.buffer, ch.responseLength), Hex(first.fci));
  ASSERT_EQ(ch.select(0x02, partial.data(), 5), 1);
  EXPECT_EQ(ch.sw, 0x6283);
  ASSERT_EQ(ch.select(0x02, partial.data(), 5), 1);
  EXPECT_EQ(ch.sw, 0x6A82);
  ch.select(0x00, first.aid.data(), 7);
  ch.get_processing_options(Unhex("8300").data(), 2);
  EXPECT_EQ(Hex(ch.buffer, ch.responseLength), "800619800801010100");
  ch.read_record(1, 1);
  EXPECT_EQ(Hex(ch.buffer, ch.responseLength), "70035F2501");
  ch.read_record(2, 1);
  EXPECT_EQ(ch.sw, 0x6A83);
  ch.get_data(0x9F36);
  EXPECT_EQ(Hex(ch.buffer, ch.responseLength), "9F36020011");
  ch.generate_ac(0x80, nullptr, 0);
  EXPECT_EQ(Hex(ch.buffer, ch.responseLength), "80128000");
  ch.generate_ac(0x40, nullptr, 0);
  EXPECT_EQ(ch.sw, 0x6985);
  ch.select(0x00, reinterpret_cast<const uint8_t*>("1PAY.SYS.DDF01"), 14);
  EXPECT_EQ(ch.sw, 0x6A82);
  card_.scripted[Unhex("00B2010C00")] = Unhex("6A81");
  ch.read_record(1, 1);
  EXPECT_EQ(ch.sw, 0x6A81);

  std::vector<std::string> sent;
  for (const Bytes& c : card_.commands) sent.push_back(Hex(c));
  const std::vector<std::string> expected = {
      "00A4040005A00000000300", "00A4040205A00000000300", "00A4040205A00000000300",
      "00A4040007A000000003101000", "80A8000002830000", "00B2010C00", "00B2020C00", "80CA9F3600", "80AE80000000",
      "80AE40000000", "00A404000E315041592E5359532E444446303100", "00B2010C00"};
  EXPECT_EQ(sent, expected);
}

// ---- runner and step functions ----------------------------------------------------------------

std::vector<std::string> g_trail;
uint32_t g_result = 0;
uint32_t g_depthSeen = 0;

int LeafFinish() {
  g_trail.push_back("leaf");
  g_depthSeen = g_runner.depth;
  return g_runner.finish(g_result);
}
int MiddleRuns() {
  g_trail.push_back("middle");
  uint32_t inner = g_runner.run(LeafFinish);
  g_trail.push_back("inner=" + std::to_string(inner));
  return g_runner.finish(inner + 10);
}
int FirstGoes() {
  g_trail.push_back("first");
  return g_runner.go(MiddleRuns);
}
int Recurse() { return g_runner.finish(g_runner.run(Recurse) + 1); }

using RunnerTest = KernelTest;

TEST_F(RunnerTest, ChainsNestAndRestore) {
  g_trail.clear();
  g_result = 3;
  EXPECT_EQ(g_runner.run(FirstGoes), 13u);
  EXPECT_EQ((std::vector<std::string>{"first", "middle", "leaf", "inner=3"}), g_trail);
  EXPECT_EQ(g_depthSeen, 2u);
  EXPECT_EQ(g_runner.depth, 0u);
  EXPECT_EQ(g_runner.current, nullptr);
  EXPECT_EQ(g_runner.run(nullptr), uint32_t(STEP_FAILED));
  // Five nested runs at most: the sixth fails with 2 and unwinds through the others.
  EXPECT_EQ(g_runner.run(Recurse), uint32_t(STEP_FAILED) + 5);
  EXPECT_EQ(g_runner.depth, 0u);
}

// Handlers whose results a test sets, and a record of which ran.
uint32_t g_results[8];
std::string g_ran;
template <int N>
int Handler() {
  g_ran += char('0' + N);
  return g_runner.finish(g_results[N]);
}
int g_iadResult = 1;
int g_iadWhich = 0;
int Iad(int which) {
  g_iadWhich = which;
  return g_iadResult;
}

class StepTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    for (auto& r : g_results) r = 0;
    g_ran.clear();
    g_iadResult = 1;
    g_iadWhich = 0;
    StepHandlers& h = g_stepHandlers;
    h.select_start = h.candidates_finalise = h.final_selection = h.gpo_request = Handler<0>;
    h.read_records = h.oda_not_performed = h.cvm_list = h.trm_checks = Handler<0>;
    h.restrict_version = Handler<1>;
    h.restrict_usage_control = Handler<4>;
    h.restrict_dates = Handler<2>;
    h.taa_denial = Handler<1>;
    h.taa_online = Handler<2>;
    h.taa_default = Handler<4>;
    h.card_action_analysis = h.online_processing = Handler<5>;
    h.iad_valid = Iad;
  }
};

TEST_F(StepTest, RestrictionsRunInOrderAndStopAtTheFirstFailure) {
  struct Row {
    uint32_t mask;
    uint32_t r1, r4, r2;
    int expect;
    const char* ran;
  } rows[] = {
      {0, 0, 0, 0, 0, ""},   {7, 0, 0, 0, 0, "142"}, {7, 2, 0, 0, 1, "1"}, {7, 0, 3, 0, 1, "14"},
      {6, 0, 0, 2, 1, "42"}, {2, 0, 0, 0, 0, "2"},   {5, 0, 0, 2, 0, "14"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mask);
    g_ran.clear();
    g_results[1] = r.r1;
    g_results[4] = r.r4;
    g_results[2] = r.r2;
    EXPECT_EQ(_step_restrictions(r.mask), r.expect);
    EXPECT_EQ(g_ran, r.ran);
  }
}

TEST_F(StepTest, TerminalActionAnalysisMasks) {
  struct Row {
    uint32_t mask;
    uint32_t denial, online, dflt;
    int expect;
    const char* ran;
  } rows[] = {
      {0, 4, 4, 4, 3, ""},     {7, 3, 3, 4, 0, "124"}, {7, 4, 4, 4, 0, "1"},  {2, 3, 4, 3, 0, "2"},
      {7, 3, 3, 3, 3, "124"},  {7, 3, 2, 4, 1, "12"},  {7, 0, 4, 4, 1, "1"},  {5, 3, 4, 3, 3, "14"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mask);
    g_ran.clear();
    g_results[1] = r.denial;
    g_results[2] = r.online;
    g_results[4] = r.dflt;
    EXPECT_EQ(_step_taa(r.mask), r.expect);
    EXPECT_EQ(g_ran, r.ran);
  }
}

TEST_F(StepTest, SimpleStepsMapTheirChain) {
  int (*steps[])() = {_step_read_application, _step_oda, _step_cvm, _step_trm};
  for (auto step : steps) {
    for (uint32_t r : {0u, 1u, 2u, 3u, 4u}) {
      g_results[0] = r;
      EXPECT_EQ(step(), r == 0 ? 0 : 1);
    }
  }
  uint32_t count = 99, automatic = 99;
  g_kernel.candidateCount = 3;
  g_kernel.selectionKind = 1;
  g_results[0] = 0;
  EXPECT_EQ(_step_build_candidates(&count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(_step_finalise_candidates(&count, &automatic), 0);
  EXPECT_EQ(automatic, 1u);
  EXPECT_EQ(_step_finalise_candidates(nullptr, nullptr), 0);
  g_kernel.selectionKind = 2;
  EXPECT_EQ(_step_finalise_candidates(&count, &automatic), 0);
  EXPECT_EQ(automatic, 0u);
  g_results[0] = 2;
  count = 77;
  EXPECT_EQ(_step_build_candidates(&count), 1);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(_step_finalise_candidates(&count, &automatic), 1);
  // Steps whose handlers are not there fail.
  g_stepHandlers = {};
  EXPECT_EQ(_step_read_application(), 1);
  EXPECT_EQ(_step_taa(7), 1);
}

TEST_F(StepTest, InitiateApplicationMakesTheUnpredictableNumber) {
  uint32_t seed[WELL_STATE_WORDS];
  for (int i = 0; i < WELL_STATE_WORDS; ++i) seed[i] = uint32_t(i * 2654435761u + 1);
  _random_set_test_seed(seed);
  const uint32_t expected = _well_next();
  _random_set_test_seed(seed);
  for (uint32_t r : {0u, 3u, 2u}) {
    g_kernel.reset_transaction();
    g_results[0] = r;
    EXPECT_EQ(_step_initiate_application(), r == 0 ? 0 : r == 3 ? 2 : 1);
    if (r == 0) {
      TlvNode* un = static_cast<TlvNode*>(g_kernel.transactionData.tail);
      ASSERT_NE(un, nullptr);
      EXPECT_EQ(un->tag, 0x9F37u);
      ASSERT_EQ(un->length, 4);
      const uint8_t* v = un->value();
      EXPECT_EQ(uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3], expected);
    }
  }
  _random_set_test_seed(nullptr);
  debugFlag = EMVK_DBG_CONFIG | EMVK_DBG_TRACE;
  g_results[0] = 3;
  _step_initiate_application();
  EXPECT_TRUE(Logged("Retry selection with next application"));
  EXPECT_TRUE(Logged("                                CONFIGURATION VALUES"));
  EXPECT_TRUE(Logged("                                TRANSACTION CONTROL"));
  EXPECT_TRUE(Logged("DEFAULT       "));
  EXPECT_TRUE(Logged("SELECTED-APP "));
}

TEST_F(StepTest, FirstGenerateAcNeedsItsFlag) {
  debugFlag = EMVK_DBG_ERROR;
  EXPECT_EQ(_step_first_gen_ac(), 4);
  EXPECT_TRUE(Logged("Request 1st GenAC Flag Off"));
  EXPECT_EQ(g_ran, "");
  struct Row {
    uint32_t chain;
    uint32_t mode;
    int iad;
    int expect;
    uint32_t error;
  } rows[] = {
      {0, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, {2, 0, 1, 1, 0}, {3, 0, 1, 1, 0},
      {0, 17, 1, 0, 0}, {4, 17, 0, 1, 73}, {2, 17, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.chain * 100 + r.mode);
    g_kernel.status = EMVK_NEXT_FIRST_GENAC;
    g_kernel.mode = r.mode;
    g_results[5] = r.chain;
    g_iadResult = r.iad;
    g_iadWhich = 0;
    EXPECT_EQ(_step_first_gen_ac(), r.expect);
    EXPECT_EQ(_status_error(), r.error);
    EXPECT_EQ(g_iadWhich, r.mode == 17 && (r.chain == 0 || r.chain == 4) ? 1 : 0);
  }
  EXPECT_TRUE(Logged("FATAL: invalid IAD(9F10) for 1st Gen AC !!"));
  EXPECT_TRUE(Logged("FATAL: TERMINATE PROCESSING !! error(00000049)"));
}

TEST_F(StepTest, CompletionNeedsTheOnlineFlag) {
  debugFlag = EMVK_DBG_ERROR;
  EXPECT_EQ(_step_completion(1, 1), 4);
  EXPECT_TRUE(Logged("Request Online Flag Off"));
  struct Row {
    int online, approved;
    uint32_t chain, mode;
    int iad, expect;
    uint8_t approvedFlag, unable;
  } rows[] = {
      {1, 1, 0, 0, 1, 0, 1, 0}, {1, 0, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 1, 0, 0, 1}, {2, 1, 0, 0, 1, 0, 0, 1},
      {1, 1, 2, 0, 1, 1, 1, 0}, {1, 1, 0, 17, 0, 1, 1, 0}, {1, 1, 0, 17, 1, 0, 1, 0},
  };
  for (const Row& r : rows) {
    g_kernel.reset_transaction();
    g_kernel.status = EMVK_NEXT_ONLINE;
    g_kernel.mode = r.mode;
    g_results[5] = r.chain;
    g_iadResult = r.iad;
    EXPECT_EQ(_step_completion(r.online, r.approved), r.expect);
    EXPECT_EQ(g_kernel.approved, r.approvedFlag);
    EXPECT_EQ(g_kernel.unableOnline, r.unable);
  }
  EXPECT_EQ(g_iadWhich, 2);
  EXPECT_TRUE(Logged("FATAL: invalid IAD(9F10) for 2nd Gen AC !!"));
}

}  // namespace
