// The agent-wide state and the main dialog's timers.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "AgentState.h"
#include "agent_test_util.h"
#include "Util.h"
#include "UtilDetail.h"
#include "test_support.h"
#include "timer_window.h"
#include "win/clock.h"

namespace {

// ---- the state at program load --------------------------------------------------------------

// What the state held when this file's statics were built, before main() and any test ran. The
// state is constant-initialised, so it is complete by then whatever the order of the files.
struct LoadState {
  std::vector<std::string> texts;
  std::vector<int> numbers;
  std::string iniBytes;
  LoadState() {
    texts = {plat::WideToUtf8(g_strModulePath.Get()), plat::WideToUtf8(g_strModuleDir.Get()),
             g_szAgentVersion.Get(), g_szIniPath.Get(), g_szMachineID.Get(), m_szTERMID.Get(),
             g_szHeaderID.Get(), g_szLastSvcMode.Get(), m_JrnlBodyData.Get(), g_szEJPullStart.Get(),
             g_szEJPullEnd.Get()};
    numbers = {g_bEJPullNeedConnect, g_bRmtCmdNeedConnect, g_bRmtCmdPending, g_nEJPullScheduleOn,
               g_nEJPullInterval};
    const auto raw = g_szIniPath.Snapshot();
    iniBytes.assign(raw.data(), raw.size());
  }
};
const LoadState g_atLoad;

TEST(AgentStateLoad, EveryTextEmptyEveryNumberZero) {
  ASSERT_EQ(g_atLoad.texts.size(), 11u);
  for (size_t i = 0; i < g_atLoad.texts.size(); ++i) EXPECT_EQ(g_atLoad.texts[i], "") << "text " << i;
  for (size_t i = 0; i < g_atLoad.numbers.size(); ++i) EXPECT_EQ(g_atLoad.numbers[i], 0) << "number " << i;
  EXPECT_EQ(g_atLoad.iniBytes, std::string(261, '\0'));
}

// ---- start-up -------------------------------------------------------------------------------

class AgentStateTest : public agenttest::AgentRootFixture {
 protected:
  AgentStateTest() : AgentRootFixture("agent-state") {}
  void SetUp() override {
    AgentRootFixture::SetUp();
    ResetAgentWideState();
  }
  void TearDown() override {
    ResetAgentWideState();
    AgentRootFixture::TearDown();
  }
};

TEST_F(AgentStateTest, StartUpValues) {
  g_szHeaderID.Set("HEADER");
  m_szTERMID.Set("TERM0001");
  g_szMachineID.Set("MACHINE");
  g_szLastSvcMode.Set("1");
  {
    testsupport::ScopedSetting dir("PROGRAM_DIR", "\\Program Files\\Osprel");
    InitAgentWideState();
  }

  EXPECT_EQ(g_szLastSvcMode.Get(), "NODATA");
  EXPECT_TRUE(g_szHeaderID.Empty());
  EXPECT_TRUE(m_szTERMID.Empty());
  EXPECT_TRUE(g_szMachineID.Empty());
  const std::wstring path = g_strModulePath.Get();
  EXPECT_EQ(path.rfind(L"\\Program Files\\Osprel\\", 0), 0u) << plat::WideToAnsi(path);
  EXPECT_EQ(path.substr(path.size() - 4), L".exe");
  EXPECT_EQ(g_strModuleDir.Get(), L"\\Program Files\\Osprel\\");
  EXPECT_EQ(g_szIniPath.Get(), "\\Program Files\\Osprel\\VigilonCE.INI");
  // The program's own version digits.
  WORD parts[4];
  util_detail::ProgramFileVersion(parts);
  char version[9] = {};
  util_detail::FormatFileVersion(parts, version, 8);
  EXPECT_EQ(g_szAgentVersion.Get(), version);
  EXPECT_EQ(g_szAgentVersion.Get().size(), 8u);
  // Logged as four pairs, straight from the buffer.
  const auto v = g_szAgentVersion.Snapshot();
  const std::wstring line = plat::FormatW(L"[%.2S.%.2S.%.2S.%.2S]", v.data(), v.data() + 2, v.data() + 4, v.data() + 6);
  EXPECT_EQ(line.size(), 13u);
}

TEST_F(AgentStateTest, ResetReturnsToTheLoadState) {
  InitAgentWideState();
  m_szTERMID.Set("T1");
  m_JrnlBodyData.Set("BODY");
  g_szEJPullStart.Set("220000");
  g_bEJPullNeedConnect = 1;
  g_bRmtCmdNeedConnect = 1;
  g_bRmtCmdPending = 1;
  g_nEJPullScheduleOn = 1;
  g_nEJPullInterval = 300;
  ResetAgentWideState();
  for (const std::string& t : {plat::WideToUtf8(g_strModulePath.Get()), g_szAgentVersion.Get(), g_szIniPath.Get(),
                               m_szTERMID.Get(), g_szLastSvcMode.Get(), m_JrnlBodyData.Get(), g_szEJPullStart.Get()})
    EXPECT_EQ(t, "");
  for (int n : {int(g_bEJPullNeedConnect), int(g_bRmtCmdNeedConnect), int(g_bRmtCmdPending),
                int(g_nEJPullScheduleOn), int(g_nEJPullInterval)})
    EXPECT_EQ(n, 0);
}

// ---- the text buffers -----------------------------------------------------------------------

TEST(AgentTextTest, SetGetAndBounds) {
  AgentText<7> text;
  struct Case {
    const char* value;
    bool fits;
    const char* stored;
  } cases[] = {
      {"220000", true, "220000"},
      {"", true, ""},
      {"1234567", false, "123456"},
      {"abc", true, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text.Set(c.value), c.fits) << c.value;
    EXPECT_EQ(text.Get(), c.stored);
    EXPECT_EQ(text.Empty(), *c.stored == '\0');
  }
  // Whatever was there before is zeroed behind a shorter text.
  text.Set("123456");
  text.Set("ab");
  const auto raw = text.Snapshot();
  EXPECT_EQ(std::string(raw.data(), raw.size()), std::string("ab\0\0\0\0\0", 7));
  EXPECT_TRUE(text.Set(nullptr));
  EXPECT_TRUE(text.Empty());
}

TEST(AgentTextTest, FixedWidthFieldsAndCopies) {
  AgentText<21> id;
  const char frame[] = "TERM0000000000000042XYZ";  // a 20-character field, then more frame
  EXPECT_TRUE(id.SetChars(frame, 20));
  EXPECT_EQ(id.Get(), "TERM0000000000000042");
  EXPECT_TRUE(id.SetChars("AB\0CD", 5));  // a zero ends the field early
  EXPECT_EQ(id.Get(), "AB");
  EXPECT_FALSE(id.SetChars(frame, 23));  // cut to the 20 characters the buffer holds
  EXPECT_EQ(id.Get(), "TERM0000000000000042");

  char out[8];
  std::memset(out, '#', sizeof out);
  id.CopyTo(out, 5);
  EXPECT_STREQ(out, "TERM");
  EXPECT_EQ(out[5], '#');
  id.Clear();
  id.CopyTo(out, sizeof out);
  EXPECT_STREQ(out, "");

  AgentText<MAX_PATH, wchar_t> wide;
  EXPECT_TRUE(wide.Set(L"\\osprel.exe"));
  EXPECT_EQ(wide.Get(), L"\\osprel.exe");
  EXPECT_FALSE(wide.Set(std::wstring(MAX_PATH, L'x')));
  EXPECT_EQ(wide.Get().size(), size_t(MAX_PATH - 1));
}

// Readers on other threads see one whole value or the other, never a mix.
TEST(AgentTextTest, NoTornReadsAcrossThreads) {
  AgentText<31> body;
  const std::string a(30, 'a'), b(30, 'b');
  body.Set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20000; ++i) body.Set((i + w) % 2 ? a : b);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string v = body.Get();
        if (v != a && v != b) ++bad;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad.load(), 0);
}

// The schedule is written as one under the lock, so a reader holding it sees one schedule.
TEST_F(AgentStateTest, ScheduleChangesAsOne) {
  struct Schedule {
    int on;
    const char* start;
    const char* end;
    int interval;
  } schedules[] = {{1, "220000", "060000", 300}, {0, "000000", "235959", 60}};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      const Schedule& s = schedules[i % 2];
      AgentStateLock lock;
      g_nEJPullScheduleOn = s.on;
      g_szEJPullStart.Set(s.start);
      g_szEJPullEnd.Set(s.end);
      g_nEJPullInterval = s.interval;
    }
    stop = true;
  });
  while (!stop) {
    AgentStateLock lock;
    const int on = g_nEJPullScheduleOn;
    const std::string start = g_szEJPullStart.Get(), end = g_szEJPullEnd.Get();
    const int interval = g_nEJPullInterval;
    if (start.empty()) continue;  // before the first write
    bool known = false;
    for (const auto& s : schedules)
      known = known || (on == s.on && start == s.start && end == s.end && interval == s.interval);
    if (!known) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- timers ---------------------------------------------------------------------------------

TEST(AgentTimerTest, TableOfTheSixTimers) {
  struct Case {
    UINT_PTR id;
    const wchar_t* name;
    int link;
    UINT startupMs;
  } cases[] = {
      {10024, L"IDT_JOURNALPROC", 1, 5000},  {10044, L"IDT_REQ_EJPULLMASTER", 3, 0},
      {10047, L"IDT_REQ_RMTCMDPROC", 2, 0},  {10048, L"IDT_SVCMODEPROC", 1, 0},
      {10049, L"IDT_BIZINFOPROC", 1, 0},     {10074, L"IDT_MEMCHECKPROC", 1, 600000},
  };
  for (const auto& c : cases) {
    const AgentTimerInfo* t = FindAgentTimer(c.id);
    ASSERT_NE(t, nullptr) << c.id;
    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->link, c.link);
    EXPECT_EQ(t->startupMs, c.startupMs);
  }
  EXPECT_EQ(IDT_JOURNALPROC, 10024u);
  EXPECT_EQ(IDT_REQ_EJPULLMASTER, 10044u);
  EXPECT_EQ(IDT_REQ_RMTCMDPROC, 10047u);
  EXPECT_EQ(IDT_SVCMODEPROC, 10048u);
  EXPECT_EQ(IDT_BIZINFOPROC, 10049u);
  EXPECT_EQ(IDT_MEMCHECKPROC, 10074u);
  EXPECT_EQ(FindAgentTimer(10025), nullptr);
}

class AgentTimerWindowTest : public testsupport::DeviceRootFixture {
 protected:
  AgentTimerWindowTest() : DeviceRootFixture("agent-timer") {}
  void SetUp() override {
    timer_.reset(new testsupport::TimerWindow(0, 1000));
    hwnd_ = timer_->hwnd();
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override { timer_.reset(); }
  void Advance(uint64_t ms) { timer_->Advance(ms); }
  std::unique_ptr<testsupport::TimerWindow> timer_;
  HWND hwnd_ = nullptr;
};

TEST_F(AgentTimerWindowTest, StartUpTimers) {
  ASSERT_TRUE(StartAgentTimers(hwnd_));
  Advance(4999);
  EXPECT_TRUE(timer_->ticks.empty());
  Advance(1);
  EXPECT_EQ(timer_->Ids(), (std::vector<UINT_PTR>{IDT_JOURNALPROC}));
  Advance(600000 - 5000 - 1);
  EXPECT_EQ(timer_->ticks.size(), 1u);
  Advance(1);
  EXPECT_EQ(timer_->Ids(), (std::vector<UINT_PTR>{IDT_JOURNALPROC, IDT_MEMCHECKPROC}));
  Advance(3600000);  // one-shot: nothing more unless re-armed
  EXPECT_EQ(timer_->ticks.size(), 2u);
}

TEST_F(AgentTimerWindowTest, ReArmingReplacesTheInterval) {
  ASSERT_NE(ArmAgentTimer(hwnd_, IDT_SVCMODEPROC, 5000), 0u);
  Advance(3000);
  ASSERT_NE(ArmAgentTimer(hwnd_, IDT_SVCMODEPROC, 5000), 0u);
  Advance(3000);
  EXPECT_TRUE(timer_->ticks.empty());
  Advance(2000);
  EXPECT_EQ(timer_->ticks.size(), 1u);
  // Two arms in a row are still one timer and one tick.
  ASSERT_NE(ArmAgentTimer(hwnd_, IDT_BIZINFOPROC, 1000), 0u);
  ASSERT_NE(ArmAgentTimer(hwnd_, IDT_BIZINFOPROC, 1000), 0u);
  Advance(10000);
  EXPECT_EQ(timer_->Ids(), (std::vector<UINT_PTR>{IDT_SVCMODEPROC, IDT_BIZINFOPROC}));
}

TEST_F(AgentTimerWindowTest, SecondsAsTheMainLoopCountsThem) {
  struct Case {
    int seconds;
    uint64_t firesAfterMs;
  } cases[] = {
      {1, 1000},
      {300, 300000},
      {0, USER_TIMER_MINIMUM},   // raised to the shortest period
      {-5, USER_TIMER_MINIMUM},
      {3000000, USER_TIMER_MAXIMUM},  // seconds x 1000 would not fit
  };
  for (const auto& c : cases) {
    timer_->ticks.clear();
    ASSERT_NE(ArmAgentTimerSeconds(hwnd_, IDT_REQ_EJPULLMASTER, c.seconds), 0u);
    Advance(c.firesAfterMs - 1);
    EXPECT_TRUE(timer_->ticks.empty()) << c.seconds;
    Advance(1);
    EXPECT_EQ(timer_->ticks.size(), 1u) << c.seconds;
  }
}

// A socket thread arms a timer of the UI thread's window: the tick comes on the UI thread.
TEST_F(AgentTimerWindowTest, ArmedFromAnotherThread) {
  UINT_PTR result = 0;
  std::thread socketThread([&] { result = ArmAgentTimer(hwnd_, IDT_REQ_RMTCMDPROC, 5000); });
  socketThread.join();
  ASSERT_NE(result, 0u);
  Advance(5000);
  EXPECT_EQ(timer_->Ids(), (std::vector<UINT_PTR>{IDT_REQ_RMTCMDPROC}));
}

TEST_F(AgentTimerWindowTest, ArmingAMissingWindowFails) {
  HWND gone = hwnd_;
  DestroyWindow(hwnd_);
  hwnd_ = nullptr;
  EXPECT_EQ(ArmAgentTimer(gone, IDT_JOURNALPROC, 1000), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace
