// Application selection through the step functions: card profiles to candidate lists, the
// commands sent, the choice of automatic or cardholder selection, and the final SELECT.
#include "steps_fixture.h"

namespace emvtest {
namespace {

// Terminal switches for PSE support and cardholder confirmation, written as 01 or 00.
constexpr uint32_t kSupportPse = 0xDFFFFF11;
constexpr uint32_t kSupportConfirm = 0xDFFFFF12;
const char kAidA[] = "A0000000031010";
const char kAidB[] = "A0000000041010";
// SELECT of "1PAY.SYS.DDF01": CLA 00, INS A4, P1 04 (by name), P2 00 (first), Lc 0E, name, Le 00.
const char kSelectPse[] = "00A404000E315041592E5359532E444446303100";

// Adds nothing to StepsTest; it only gives the selection tests their own name.
class SelectionTest : public StepsTest {};

// supported pairs an AID with its partial-match flag. Status 6283 marks an application as blocked:
// it counts in blockedCount and is dropped, and with nothing left the error is 32. An empty card
// gives 33. onlyOne stops at the first match. Priority 0 and a missing 87 sort after the numbered
// priorities, in card order.
TEST_F(SelectionTest, CardProfilesToCandidateLists) {
  struct CardAppRow {
    const char* aid;
    const char* label;
    int priority;  // -1: no 87
    uint16_t status;
  };
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, bool>> supported;
    std::vector<CardAppRow> cardApps;
    uint8_t confirm;  // DFFFFF12
    uint8_t onlyOne;
    int result;
    const char* labels;  // candidate order
    uint32_t error;
    uint32_t blocked;
  } rows[] = {
      {"two full matches", {{kAidA, false}, {kAidB, false}}, {{kAidA, "ONE", -1, 0x9000}, {kAidB, "TWO", -1, 0x9000}},
       1, 0, 0, "ONE,TWO", 0, 0},
      {"only one match", {{kAidA, false}, {kAidB, false}}, {{kAidA, "ONE", -1, 0x9000}, {kAidB, "TWO", -1, 0x9000}},
       1, 1, 0, "ONE", 0, 0},
      {"partial AID, two occurrences", {{"A000000003", true}},
       {{"A0000000031010", "ONE", -1, 0x9000}, {"A0000000032010", "TWO", -1, 0x9000}}, 1, 0, 0, "ONE,TWO", 0, 0},
      {"blocked full match", {{kAidA, false}}, {{kAidA, "ONE", -1, 0x6283}}, 1, 0, 1, "", 32, 1},
      {"nothing on the card", {{kAidA, false}}, {}, 1, 0, 1, "", 33, 0},
      // Priorities 2, none, 1 and 0 (0 is no priority as well): 1, 2, then the two in card order.
      {"priority order", {{"A0000000", true}},
       {{"A000000001", "P2", 0x02, 0x9000}, {"A000000002", "NONE", -1, 0x9000}, {"A000000003", "P1", 0x01, 0x9000},
        {"A000000004", "ZERO", 0x00, 0x9000}},
       1, 0, 0, "P1,P2,NONE,ZERO", 0, 0},
      // 87 bit 8: cardholder confirmation required; a terminal without confirmation drops it.
      {"confirmation refused", {{kAidA, false}, {kAidB, false}},
       {{kAidA, "ONE", 0x81, 0x9000}, {kAidB, "TWO", 0x02, 0x9000}}, 0, 0, 0, "TWO", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Terminal(kSupportPse, "00");
    Terminal(kSupportConfirm, r.confirm ? "01" : "00");
    for (const auto& s : r.supported) AddSupported(s.first, s.second);
    for (const auto& a : r.cardApps) CardApp(a.aid, a.label, a.priority).selectStatus = a.status;
    g_kernel.onlyOneMatch = r.onlyOne;
    // count is preset to 99 so that success must overwrite it with candidateCount; on failure it
    // is not checked.
    uint32_t count = 99;
    EXPECT_EQ(_step_build_candidates(&count), r.result);
    EXPECT_EQ(Labels(), r.labels);
    EXPECT_EQ(Error(), r.error);
    EXPECT_EQ(g_kernel.blockedCount, r.blocked);
    if (r.result == 0) {
      EXPECT_EQ(count, g_kernel.candidateCount);
    }
    TearDown();
  }
}

TEST_F(SelectionTest, PartialMatchWalksTheOccurrences) {
  Terminal(kSupportPse, "00");
  AddSupported("A000000003", true);
  CardApp("A0000000031010", "ONE");
  CardApp("A0000000032010", "TWO");
  uint32_t count = 0;
  ASSERT_EQ(_step_build_candidates(&count), 0);
  EXPECT_EQ(count, 2u);
  // First occurrence (P2 00), then next occurrences (P2 02) until the card says 6A82.
  ASSERT_EQ(card.commands.size(), 3u);
  EXPECT_EQ(Command(0), "00A4040005A00000000300");
  EXPECT_EQ(Command(1), "00A4040205A00000000300");
  EXPECT_EQ(Command(2), "00A4040205A00000000300");
}

TEST_F(SelectionTest, NextOccurrencesAreBounded) {
  Terminal(kSupportPse, "00");
  AddSupported("A000000003", true);
  // A card that answers every next occurrence with the same application again.
  int n = 0;
  // Every SELECT gets the same application back. It is counted once, and the walk still stops
  // after 32 next-occurrence SELECTs.
  card.rules.push_back({[](const Bytes& c) { return c.size() > 4 && c[1] == 0xA4; },
                        [&n](const Bytes&) {
                          ++n;
                          return WithSw(Fci("A0000000031010", Tlv("50", Text("ONE"))), 0x9000);
                        }});
  uint32_t count = 0;
  ASSERT_EQ(_step_build_candidates(&count), 0);
  EXPECT_EQ(count, 1u);
  // One first-occurrence SELECT and at most 32 next-occurrence SELECTs.
  EXPECT_EQ(n, 1 + 32);
}

// A 9F11 in the first response must not carry over to the second candidate, which keeps 0.
TEST_F(SelectionTest, CodeTableIndexBelongsToItsOwnResponse) {
  Terminal(kSupportPse, "00");
  AddSupported("A000000003", true);
  CardApp("A0000000031010", "ONE", -1, Tlv("9F11", "01"));
  CardApp("A0000000032010", "TWO");
  ASSERT_EQ(_step_build_candidates(nullptr), 0);
  ASSERT_EQ(Labels(), "ONE,TWO");
  const auto* first = static_cast<const ZT4EMV_MATCHED_APP_t*>(g_kernel.candidates.head);
  const auto* second = static_cast<const ZT4EMV_MATCHED_APP_t*>(first->pNext);
  EXPECT_EQ(first->codeTableIndex, 1);
  EXPECT_EQ(second->codeTableIndex, 0);
}

// A failed exchange (16) and a blocked card (6A81, error 18) both end candidate building with 1.
TEST_F(SelectionTest, SelectByNameFailuresEndOrGoOn) {
  struct Row {
    const char* name;
    int failAt;       // exchange that fails, 0 none
    uint16_t status;  // answer to the first SELECT
    int result;
    uint32_t error;
  } rows[] = {
      {"exchange fails", 1, 0x9000, 1, 16},
      {"card blocked", 0, 0x6A81, 1, 18},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Terminal(kSupportPse, "00");
    AddSupported(kAidA);
    CardApp(kAidA, "ONE").selectStatus = r.status;
    card.failAt = r.failAt;
    EXPECT_EQ(_step_build_candidates(nullptr), r.result);
    EXPECT_EQ(Error(), r.error);
    TearDown();
  }
}

// PSE: FCI 6F { 84 "1PAY.SYS.DDF01", A5 { 88 SFI } }, records 70 { 61 { 4F, 50, 87 } ... }.
Bytes PseFci(uint8_t sfi) { return Fci("315041592E5359532E4444463031", Tlv("88", Bytes{sfi})); }
// Builds one 61 directory entry from 4F and 50. 87 is added only when the priority is not
// negative.
Bytes PseEntry(const std::string& aid, const std::string& label, int priority) {
  Bytes e = Cat({Tlv("4F", aid), Tlv("50", Text(label))});
  if (priority >= 0) e = Cat({e, Tlv("87", Bytes{uint8_t(priority)})});
  return Tlv("61", e);
}

// Only supported AIDs are kept, so OTHER is skipped. Records are read until 6A83, and the
// candidates are ordered by their 87 priority: ONE at 1 before TWO at 2. P2 is 1*8+4 = 0x0C.
TEST_F(SelectionTest, PseBuildsCandidatesFromItsRecords) {
  AddSupported(kAidA);
  AddSupported(kAidB);
  card.pseFci = PseFci(1);
  card.pseRecords[{1, 1}] = Tlv("70", Cat({PseEntry(kAidB, "TWO", 2), PseEntry("A0000000051010", "OTHER", 1)}));
  card.pseRecords[{1, 2}] = Tlv("70", PseEntry(kAidA, "ONE", 1));
  uint32_t count = 0;
  ASSERT_EQ(_step_build_candidates(&count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Labels(), "ONE,TWO");
  // SELECT PSE, READ RECORD 1, 2 and 3 of SFI 1 (P2 = SFI * 8 + 4 = 0C); 3 answers 6A83.
  ASSERT_EQ(card.commands.size(), 4u);
  EXPECT_EQ(Command(0), kSelectPse);
  EXPECT_EQ(Command(1), "00B2010C00");
  EXPECT_EQ(Command(2), "00B2020C00");
  EXPECT_EQ(Command(3), "00B2030C00");
  // The directory entry's elements are the candidate's data.
  const auto* c = static_cast<const ZT4EMV_MATCHED_APP_t*>(g_kernel.candidates.head);
  ASSERT_NE(c->dfName, nullptr);
  EXPECT_EQ(Value(c->dfName), kAidA);
  EXPECT_EQ(c->priority, 1);
}

// An SFI of 11, a missing PSE, an entry without 50 and a record without 61 each drop the PSE and
// fall back to SELECT by AID. That is why the last command is the SELECT of kAidA.
TEST_F(SelectionTest, PseProblemsFallBackToTheListOfAids) {
  struct Row {
    const char* name;
    Bytes fci;
    Bytes record1;
  } rows[] = {
      {"SFI 11", PseFci(11), Tlv("70", PseEntry(kAidA, "PSE", -1))},
      {"no PSE", {}, {}},
      {"entry without label", PseFci(1), Tlv("70", Tlv("61", Tlv("4F", kAidA)))},
      {"record without 61", PseFci(1), Tlv("70", Tlv("50", Text("X")))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    AddSupported(kAidA);
    CardApp(kAidA, "AID");
    card.pseFci = r.fci;
    if (!r.record1.empty()) card.pseRecords[{1, 1}] = r.record1;
    ASSERT_EQ(_step_build_candidates(nullptr), 0);
    EXPECT_EQ(Labels(), "AID");
    EXPECT_EQ(Command(0), kSelectPse);
    EXPECT_EQ(Hex(card.commands.back()), "00A4040007A000000003101000");
    TearDown();
  }
}

// 6A81 on the PSE SELECT ends selection with error 18 instead of falling back.
TEST_F(SelectionTest, PseSelectBlockedCardStops) {
  AddSupported(kAidA);
  card.scripted[Unhex(kSelectPse)] = WithSw({}, 0x6A81);
  EXPECT_EQ(_step_build_candidates(nullptr), 1);
  EXPECT_EQ(Error(), 18u);
}

TEST_F(SelectionTest, MissingConfigurationAndNoSupportedApplication) {
  // The bare fixture has no supported AID, which gives error 34.
  EXPECT_EQ(_step_build_candidates(nullptr), 1);
  EXPECT_EQ(Error(), 34u);  // defaults hold DFFFFF11 and DFFFFF12
  SetUp();
  // The defaults hold both switches, but the step still fails with error 4 for another missing
  // value.
  g_kernel.reset_defaults();
  AddSupported(kAidA);
  EXPECT_EQ(_step_build_candidates(nullptr), 1);
  EXPECT_EQ(Error(), 4u);
}

// Selection is automatic when there is one candidate whose 87 bit 8 is clear, or when the terminal
// has no confirmation. Candidates are built with confirmation on, and the switch is changed before
// finalising, so finalise sees the row's value.
TEST_F(SelectionTest, FinalisingDecidesTheSelectionKind) {
  struct Row {
    const char* name;
    uint8_t confirm;
    std::vector<int> priorities;
    int result;
    uint32_t automatic;
    uint32_t error;
  } rows[] = {
      {"one, no confirmation", 1, {0x01}, 0, 1, 0},
      {"one needing confirmation", 1, {0x81}, 0, 0, 0},
      {"two", 1, {0x01, 0x02}, 0, 0, 0},
      {"terminal without confirmation", 0, {0x01, 0x02}, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Terminal(kSupportPse, "00");
    Terminal(kSupportConfirm, "01");
    int i = 0;
    for (int p : r.priorities) {
      // The AIDs become A000000001, A000000002 and so on, with labels L1, L2 in the same order.
      const std::string aid = "A00000000" + std::to_string(++i);
      AddSupported(aid);
      CardApp(aid, "L" + std::to_string(i), p);
    }
    ASSERT_EQ(_step_build_candidates(nullptr), 0);
    Terminal(kSupportConfirm, r.confirm ? "01" : "00");
    uint32_t count = 0, automatic = 99;
    EXPECT_EQ(_step_finalise_candidates(&count, &automatic), r.result);
    EXPECT_EQ(automatic, r.automatic);
    EXPECT_EQ(count, uint32_t(r.priorities.size()));
    TearDown();
  }
  // A candidate needing confirmation on a terminal that has none: error 48.
  SetUp();
  Terminal(kSupportPse, "00");
  AddSupported(kAidA);
  CardApp(kAidA, "ONE", 0x81);
  ASSERT_EQ(_step_build_candidates(nullptr), 0);
  Terminal(kSupportConfirm, "00");
  EXPECT_EQ(_step_finalise_candidates(nullptr, nullptr), 1);
  EXPECT_EQ(Error(), 48u);
}

class FinalSelectionTest : public SelectionTest {
 protected:
  // Two candidates: ONE (priority 1, FCI with 9F38) and TWO (priority 2, FCI with 5F2D). The
  // commands are cleared so tests see only the final SELECT.
  void Build() {
    Terminal(kSupportPse, "00");
    AddSupported(kAidA);
    AddSupported(kAidB);
    CardApp(kAidA, "ONE", 1, Tlv("9F38", "9F0206"));
    CardApp(kAidB, "TWO", 2, Tlv("5F2D", Text("enfr")));
    ASSERT_EQ(_step_build_candidates(nullptr), 0);
    ASSERT_EQ(_step_finalise_candidates(nullptr, nullptr), 0);
    card.commands.clear();
  }
};

// Index 1 is ONE, first by priority. It is removed from the list, leaving TWO. TVR, TSI, CVM
// results and 8A start at zeros.
TEST_F(FinalSelectionTest, SelectsTheCandidateAndRecordsItsFci) {
  Build();
  Host(0x9F02, "000000001000");
  ASSERT_EQ(_sel_select_by_index(1, 1), 0);
  ASSERT_EQ(card.commands.size(), 1u);
  EXPECT_EQ(Command(0), "00A4040007A000000003101000");
  EXPECT_EQ(g_kernel.candidateCount, 1u);
  EXPECT_EQ(Labels(), "TWO");
  EXPECT_EQ(Found(0x9F06), kAidA);
  EXPECT_EQ(Found(0x95), "0000000000");
  EXPECT_EQ(Found(0x9B), "0000");
  EXPECT_EQ(Found(0x9F34), "000000");
  EXPECT_EQ(Found(0x8A), "0000");
  // The card's FCI elements are transaction data now; the host's values went with the reset.
  EXPECT_EQ(Value(emvk::_list_find_tag(&g_kernel.transactionData, 0x9F38, 0, 0)), "9F0206");
  EXPECT_EQ(Value(emvk::_list_find_tag(&g_kernel.transactionData, 0x84, 0, 0)), kAidA);
  // Final selection resets the transaction data, so the host's 9F02 is gone.
  EXPECT_EQ(Found(0x9F02), "none");
  EXPECT_EQ(g_kernel.finalSelectionAttempts, 1u);
}

// Selecting by AID leaves both candidates in the list, and TWO's 5F2D becomes visible.
TEST_F(FinalSelectionTest, ByAidKeepsTheCandidateForTheOlderApi) {
  Build();
  const Bytes b = Unhex(kAidB);
  ASSERT_EQ(_sel_select_by_aid(b.data(), int(b.size()), 0), 0);
  EXPECT_EQ(g_kernel.candidateCount, 2u);
  EXPECT_EQ(Found(0x5F2D), Hex(Text("enfr")));
}

// 6A82 on the final SELECT returns 2 and still removes ONE from the list. Nothing of ONE stays
// selected or findable.
TEST_F(FinalSelectionTest, FailedFinalSelectionServesNothingOfTheApplication) {
  Build();
  card.scripted[Unhex("00A4040007A000000003101000")] = WithSw({}, 0x6A82);
  EXPECT_EQ(_sel_select_by_index(1, 1), 2);
  EXPECT_EQ(Labels(), "TWO");
  EXPECT_EQ(g_kernel.selected, nullptr);
  EXPECT_EQ(g_kernel.sources[SOURCE_CANDIDATE_FCI], nullptr);
  EXPECT_EQ(g_kernel.sources[SOURCE_APPLICATION], nullptr);
  EXPECT_EQ(Found(0x50), "none");
  EXPECT_EQ(Found(0x87), "none");
  EXPECT_EQ(Found(0x9F06), "none");
  // The host finalises again: the kind decided before is kept, and the other one is chosen.
  uint32_t count = 0;
  ASSERT_EQ(_step_finalise_candidates(&count, nullptr), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(_sel_select_by_index(1, 1), 0);
  EXPECT_EQ(Found(0x9F06), kAidB);
}

// A different DF name, a missing A5, unparsable data or a status other than 9000 each return 2
// with nothing selected.
TEST_F(FinalSelectionTest, FciThatDoesNotMatchSendsTheHostBack) {
  struct Row {
    const char* name;
    Bytes answer;
  } rows[] = {
      {"other DF name", WithSw(Fci("A0000000031011", Tlv("50", Text("X"))), 0x9000)},
      {"no A5", WithSw(Tlv("6F", Tlv("84", kAidA)), 0x9000)},
      {"not parseable", WithSw(Unhex("6F05840300"), 0x9000)},
      {"status 6283", WithSw(Fci(kAidA, Tlv("50", Text("X"))), 0x6283)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Build();
    card.scripted[Unhex("00A4040007A000000003101000")] = r.answer;
    EXPECT_EQ(_sel_select_by_index(1, 1), 2);
    EXPECT_EQ(g_kernel.selected, nullptr);
    TearDown();
  }
}

// Only 1..255 counts as an index. Anything else gives error 5, sends nothing and keeps both
// candidates.
TEST_F(FinalSelectionTest, IndexOutsideOneByteSelectsNothing) {
  Build();
  // 257 and 513 would wrap to 1 in one byte; 0 and -1 are no index.
  for (int index : {0, -1, 256, 257, 513}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(_sel_select_by_index(index, 1), 1);
    EXPECT_EQ(Error(), 5u);
    EXPECT_TRUE(card.commands.empty());
    EXPECT_EQ(g_kernel.candidateCount, 2u);
  }
  EXPECT_EQ(_sel_select_by_index(2, 1), 0);
  EXPECT_EQ(Found(0x9F06), kAidB);
}

// Removing an AID that is no longer listed leaves the count unchanged.
TEST_F(FinalSelectionTest, RemoveCandidateByAid) {
  Build();
  const Bytes a = Unhex(kAidA);
  _sel_remove_candidate(a.data(), int(a.size()));
  EXPECT_EQ(Labels(), "TWO");
  EXPECT_EQ(g_kernel.candidateCount, 1u);
  _sel_remove_candidate(a.data(), int(a.size()));
  EXPECT_EQ(g_kernel.candidateCount, 1u);
}

}  // namespace
}  // namespace emvtest
