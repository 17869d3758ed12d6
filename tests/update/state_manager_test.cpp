// The state table: registration, lookup, the run loop and the context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NamedMailbox.h"
#include "UpdateState.h"
#include "UpdateStateManager.h"
#include "test_support.h"

namespace {

using testsupport::CapturedDebug;

// Records each call; Process returns the scripted names in turn, then "".
class FakeState : public CUpdateState {
 public:
  // Every FakeState in a test pushes onto the same journal, so the journal shows the order of
  // calls across states; next lists what successive Process calls return.
  FakeState(const std::wstring& name, std::vector<std::wstring>* journal, std::vector<std::wstring> next)
      : CUpdateState(name), journal_(journal), next_(std::move(next)) {}
  void OnEnter() override { journal_->push_back(L"enter " + m_strStateName); }
  // Process saves the context pointer and a snapshot of three context fields, then returns
  // next_[round_] and advances round_. Once the script runs out it returns the empty name, which
  // ends Run. For example, {L"T2_LOOP", L"T2_LOOP", L""} gives three rounds.
  std::wstring Process(CUpdateStateManager* ctx) override {
    journal_->push_back(L"process " + m_strStateName);
    seen.push_back(ctx);
    // The snapshot order is result, update mode, package type. RunResetsTheContextFirst compares
    // it with {0, -1, -1}.
    contextAtProcess.push_back({ctx->m_nResult, ctx->m_nUpdateMode, ctx->m_nPackageType});
    return round_ < next_.size() ? next_[round_++] : std::wstring();
  }
  void OnExit(const std::wstring& next) override { journal_->push_back(L"exit " + m_strStateName + L" > " + next); }

  std::vector<CUpdateStateManager*> seen;
  std::vector<std::vector<int>> contextAtProcess;

 private:
  std::vector<std::wstring>* journal_;
  std::vector<std::wstring> next_;
  size_t round_ = 0;
};

class StateManagerTest : public ::testing::Test {
 protected:
  // FindState returns nullptr while g_bRegistryReady is false (see
  // NothingIsFoundWhileTheRegistryIsNotReady), so each fixture test turns it on first and off at
  // the end.
  void SetUp() override { g_bRegistryReady = true; }
  void TearDown() override { g_bRegistryReady = false; }
  std::vector<std::wstring> journal;
  CapturedDebug debug;
};

// Run logs this header even when the run ends normally at the empty name, because the lookup of ""
// fails too.
const wchar_t kNotFoundHeader[] = L"[ERR] CUpdateStateManager::Run >> ";

TEST_F(StateManagerTest, RunsEachStateInTurnAndEndsAtTheEmptyName) {
  FakeState a(L"T1_A", &journal, {L"T1_B"});
  FakeState b(L"T1_B", &journal, {L""});
  // Registrations live as long as the process, not one test, so each test uses names with its own
  // prefix.
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T1_A", &a));
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T1_B", &b));
  CUpdateStateManager ctx;
  // Trace: T1_A is entered and processed and returns T1_B; T1_A exits toward T1_B; T1_B runs and
  // returns ""; the lookup of "" fails and Run stops.
  ctx.Run(L"T1_A");
  const std::vector<std::wstring> want = {L"enter T1_A", L"process T1_A", L"exit T1_A > T1_B",
                                          L"enter T1_B", L"process T1_B", L"exit T1_B > "};
  EXPECT_EQ(journal, want);
  ASSERT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(a.seen[0], &ctx);  // the manager is the context
  EXPECT_TRUE(debug.Has(kNotFoundHeader));
  EXPECT_TRUE(debug.Has(L"<CUpdateStateManager::Run> Can't find state() !!\n"));
}

TEST_F(StateManagerTest, AStateReturningItsOwnNameRunsAgain) {
  // A state can name itself: each round is a full exit and re-enter, not just another Process
  // call.
  FakeState a(L"T2_LOOP", &journal, {L"T2_LOOP", L"T2_LOOP", L""});
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T2_LOOP", &a));
  CUpdateStateManager ctx;
  ctx.Run(L"T2_LOOP");
  const std::vector<std::wstring> want = {
      L"enter T2_LOOP", L"process T2_LOOP", L"exit T2_LOOP > T2_LOOP", L"enter T2_LOOP", L"process T2_LOOP",
      L"exit T2_LOOP > T2_LOOP",  L"enter T2_LOOP", L"process T2_LOOP", L"exit T2_LOOP > "};
  EXPECT_EQ(journal, want);
}

TEST_F(StateManagerTest, AnUnknownNameEndsTheRunWithItsName) {
  FakeState a(L"T3_A", &journal, {L"T3_NOWHERE"});
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T3_A", &a));
  CUpdateStateManager ctx;
  ctx.Run(L"T3_A");
  EXPECT_EQ(journal.back(), L"exit T3_A > T3_NOWHERE");
  EXPECT_TRUE(debug.Has(L"<CUpdateStateManager::Run> Can't find state(T3_NOWHERE) !!\n"));
  // Names are matched exactly.
  EXPECT_EQ(CUpdateStateManager::FindState(L"t3_a"), nullptr);
  // The empty name is never found, and that is what stops every run.
  EXPECT_EQ(CUpdateStateManager::FindState(L""), nullptr);
}

TEST_F(StateManagerTest, NothingIsFoundWhileTheRegistryIsNotReady) {
  FakeState a(L"T4_A", &journal, {});
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T4_A", &a));
  // The state is still registered, but lookup is off: Run enters no state and logs the requested
  // name.
  g_bRegistryReady = false;
  EXPECT_EQ(CUpdateStateManager::FindState(L"T4_A"), nullptr);
  CUpdateStateManager ctx;
  ctx.Run(L"T4_A");
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(debug.Has(L"<CUpdateStateManager::Run> Can't find state(T4_A) !!\n"));
  g_bRegistryReady = true;
  EXPECT_EQ(CUpdateStateManager::FindState(L"T4_A"), &a);
}

TEST_F(StateManagerTest, RegisteringANameAgainReplacesTheState) {
  FakeState first(L"T5_X", &journal, {});
  FakeState second(L"T5_X", &journal, {});
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T5_X", &first));
  // Registering the same name a second time succeeds and replaces the earlier state.
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T5_X", &second));
  EXPECT_EQ(CUpdateStateManager::FindState(L"T5_X"), &second);
  CUpdateStateManager ctx;
  ctx.Run(L"T5_X");
  EXPECT_EQ(journal.front(), L"enter T5_X");
  EXPECT_TRUE(first.seen.empty());
  EXPECT_EQ(second.seen.size(), 1u);
}

TEST_F(StateManagerTest, RunResetsTheContextFirst) {
  FakeState a(L"T6_A", &journal, {});
  ASSERT_TRUE(CUpdateStateManager::RegisterState(L"T6_A", &a));
  CUpdateStateManager ctx;
  // These values are set before Run so the test can see that Run resets them before the first
  // Process.
  ctx.m_nResult = 1;
  ctx.m_nUpdateMode = 4;
  ctx.m_nPackageType = 2;
  ctx.Run(L"T6_A");
  ASSERT_EQ(a.contextAtProcess.size(), 1u);
  EXPECT_EQ(a.contextAtProcess[0], (std::vector<int>{0, -1, -1}));
}

// Run in a fresh process of its own (below), where nothing registered before.
TEST(StateRegistryFresh, LookupBeforeTheFirstRegistrationFindsNothing) {
  // This only runs when the test at StateRegistry sets the variable, in a child process where
  // nothing has been registered yet.
  if (!getenv("UPDATE_TEST_FRESH_REGISTRY")) GTEST_SKIP() << "runs in its own process";
  g_bRegistryReady = true;
  EXPECT_EQ(CUpdateStateManager::FindState(L"UP_INIT"), nullptr);
  CapturedDebug debug;
  CUpdateStateManager ctx;
  ctx.Run(L"UP_INIT");
  EXPECT_TRUE(debug.Has(L"<CUpdateStateManager::Run> Can't find state(UP_INIT) !!\n"));
}

TEST(StateRegistry, LookupBeforeTheFirstRegistrationFindsNothingInAFreshProcess) {
  // If the child's test were skipped, gtest would report 0 tests passed. Checking for "1 test"
  // proves the lookup really ran.
  const auto r = testsupport::RunCommand("UPDATE_TEST_FRESH_REGISTRY=1 " + std::string(TEST_BIN_DIR) +
                                         "/test_update --gtest_filter=StateRegistryFresh.* 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// ---- the registry itself ----

TEST(NamedMailbox, PutFindGetAndTheFreeList) {
  CNamedMailbox box;
  MailboxItem v;
  EXPECT_FALSE(box.Get(L"A", v, 0));  // nothing put yet: the event is not set
  // These state pointers are only compared, never dereferenced.
  MailboxItem a{L"A", reinterpret_cast<CUpdateState*>(0x10)};
  MailboxItem b{L"B", reinterpret_cast<CUpdateState*>(0x20)};
  ASSERT_TRUE(box.Put(L"A", a));
  ASSERT_TRUE(box.Put(L"B", b));
  EXPECT_EQ(box.GetCount(), 2);
  // Putting an existing name replaces its item; the count stays at 2.
  ASSERT_TRUE(box.Put(L"A", b));  // replaces, count unchanged
  EXPECT_EQ(box.GetCount(), 2);
  ASSERT_TRUE(box.Get(L"A", v, 0));
  EXPECT_EQ(v.state, b.state);
  // After Get(L"A"), GetCurrent gives A's entry. Its address is kept to check reuse later.
  CMailboxEntry* entryA = box.GetCurrent();
  ASSERT_NE(entryA, nullptr);
  EXPECT_EQ(entryA->GetName(), L"A");
  EXPECT_EQ(box.Find(L""), nullptr);
  EXPECT_EQ(box.Find(L"C"), nullptr);
  EXPECT_FALSE(box.Get(L"C", v, 0));

  // Removal moves the entry to the free list; the next new name reuses it.
  ASSERT_TRUE(box.Get(L"A", v, 1));
  EXPECT_EQ(box.GetCount(), 1);
  EXPECT_FALSE(box.Get(L"A", v, 0));
  ASSERT_TRUE(box.Put(L"C", a));
  // C takes over A's freed entry object, so its address is the same.
  EXPECT_EQ(box.Find(L"C"), entryA);
  EXPECT_EQ(box.GetCount(), 2);
  // New entries go to the tail: B stays first.
  ASSERT_TRUE(box.Get(L"B", v, 0));
  EXPECT_EQ(v.state, b.state);
}

}  // namespace
