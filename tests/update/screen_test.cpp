// Screens, the script files, the command wait on the replaceable clock, and the function keys.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ScreenHelper.h"
#include "UpdateStateManager.h"
#include "maker/Tobrel.h"
#include "test_support.h"
#include "win/clock.h"

namespace {

using testsupport::PollUntil;
using testsupport::ScopedSetting;

class ScreenTest : public testsupport::DeviceRootFixture {
 protected:
  ScreenTest() : DeviceRootFixture("update-screen") {}
  void SetUp() override {
    plat::SetClock(&clock);
    CScreenHelper::CreateScreenEngine(nullptr);
    engine = g_screenEngine.load();
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    keys.Stop();
    plat::SetClock(nullptr);
    CScreenHelper::ReleaseScreenEngine();
    delete g_screenEngine.exchange(nullptr);
  }
  uint64_t Now() { return clock.MonotonicMs(); }

  plat::ManualClock clock;
  CPaskin* engine = nullptr;
  CScreenHelper screen;
  CFunctionKeyThread keys;
};

TEST_F(ScreenTest, CreatingTheEngineMakesTheRegistryReady) { EXPECT_TRUE(g_bRegistryReady.load()); }

TEST_F(ScreenTest, InitScreenWritesTheScriptFilesAndLoadsTheFourScreens) {
  ASSERT_TRUE(CScreenHelper::InitScreen());
  const std::string master = testsupport::ReadHostFile(Host("MasterScreenDesc.dat"));
  EXPECT_NE(master.find("[UPDATE]"), std::string::npos);
  EXPECT_NE(master.find("LoadControl=Function"), std::string::npos);
  EXPECT_NE(master.find("File=\\Update.dat"), std::string::npos);
  EXPECT_FALSE(testsupport::ReadHostFile(Host("Update.dat")).empty());
  EXPECT_EQ(engine->ScreenNames(), (std::vector<std::wstring>{L"S_Back", L"S_Info", L"S_YesNo", L"S_FileCtrl"}));
  EXPECT_TRUE(engine->Started());
}

TEST_F(ScreenTest, AMissingResourceLeavesTheOldFileDeleted) {
  ASSERT_TRUE(testsupport::WriteHostFile(Host("old.dat"), "stale"));
  EXPECT_FALSE(CScreenHelper::ExtractResourceToFile(999, L"\\old.dat"));
  EXPECT_FALSE(testsupport::HostPathExists(Host("old.dat")));
}

TEST_F(ScreenTest, HelpersSetTheScreenVariables) {
  ASSERT_TRUE(CScreenHelper::InitScreen());
  screen.PresetScreen(L"S_YESNO");
  EXPECT_EQ(engine->GetScreenVariable(L"PrevSetScreenNo"), L"S_YESNO");
  screen.SetValue(1, L"Searching SD drive");
  screen.SetButtonState(5, TRUE);
  screen.SetButtonState(6, FALSE);
  screen.ShowScreen(L"S_YESNO");
  const int redraws = engine->RedrawCount();
  screen.UpdateScreen();
  struct Row {
    const wchar_t* name;
    const wchar_t* value;
  } rows[] = {{L"APValue1", L"Searching SD drive"},
              {L"APState5", L"on"},
              {L"APState6", L"off"},
              {L"APCenterMovie", L"S_YESNO"},
              {L"APUpdate", L"SCREEN"}};
  for (const Row& r : rows) EXPECT_EQ(engine->GetScreenVariable(r.name), r.value) << r.name;
  EXPECT_EQ(engine->RedrawCount(), redraws + 1);
  // The engine shows the script's screen of that name whatever its case.
  EXPECT_EQ(engine->CurrentScreen(), L"S_YesNo");
}

TEST_F(ScreenTest, WaitWithoutACommandTimesOutAfterTheSeconds) {
  struct Row {
    int seconds;
    uint64_t ms;
  } rows[] = {{60, 60000}, {-1, 900000}, {1, 1000}};
  for (const Row& r : rows) {
    const uint64_t start = Now();
    // After the first pause the clock jumps to 50 ms before the expected end: the last pauses still
    // show where the wait ends, without a loaded machine running every pause of a quarter hour.
    std::atomic<bool> jumped{false};
    const int id = plat::AddClockListener([&] {
      const uint64_t now = clock.MonotonicMs();
      if (now - start >= 10 && !jumped.exchange(true)) clock.Advance(start + r.ms - 50 - now);
    });
    EXPECT_EQ(screen.WaitScreenCommand(r.seconds), L"TIMEOVER") << r.seconds;
    plat::RemoveClockListener(id);
    EXPECT_TRUE(jumped) << r.seconds;
    const uint64_t waited = Now() - start;
    EXPECT_GE(waited, r.ms) << r.seconds;
    EXPECT_LE(waited, r.ms + 20) << r.seconds;  // pauses of 10 ms
  }
}

TEST_F(ScreenTest, ACommandRaisedDuringTheWaitEndsIt) {
  const uint64_t start = Now();
  CPaskin* e = engine;
  bool raised = false;
  const int id = plat::AddClockListener([&] {
    if (!raised && clock.MonotonicMs() - start >= 30000) {
      raised = true;
      e->RaiseCommand(L"EXIT");
    }
  });
  const std::wstring cmd = screen.WaitScreenCommand(60);
  plat::RemoveClockListener(id);
  EXPECT_EQ(cmd, L"EXIT");
  EXPECT_GE(Now() - start, 30000u);
  EXPECT_LT(Now() - start, 30100u);
}

TEST_F(ScreenTest, AWaitingCommandIsTakenAtOnce) {
  engine->RaiseCommand(L"UPDATE");
  const uint64_t start = Now();
  EXPECT_EQ(screen.WaitScreenCommand(60), L"UPDATE");
  EXPECT_EQ(Now(), start);
}

TEST(FunctionKeys, CodesMapToTheirKeyNamesAndOthersAreDropped) {
  const std::pair<int, const wchar_t*> table[] = {{16, L"F1"}, {17, L"F3"}, {18, L"F5"}, {19, L"F7"},
                                                  {24, L"F8"}, {25, L"F6"}, {26, L"F4"}, {27, L"F2"}};
  for (int code = 0; code < 256; ++code) {
    const wchar_t* want = nullptr;
    for (const auto& row : table) {
      if (row.first == code) want = row.second;
    }
    LPCWSTR got = CFunctionKeyThread::KeyName(BYTE(code));
    if (want) {
      ASSERT_NE(got, nullptr) << code;
      EXPECT_STREQ(got, want) << code;
    } else {
      EXPECT_EQ(got, nullptr) << code;
    }
  }
}

// The key thread works in real time (its 50 ms pause); these fixtures keep the host clock.
class KeyThreadTest : public testsupport::DeviceRootFixture {
 protected:
  KeyThreadTest() : DeviceRootFixture("update-keys") {}
  void SetUp() override {
    CScreenHelper::CreateScreenEngine(nullptr);
    engine = g_screenEngine.load();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(CScreenHelper::InitScreen());
  }
  void TearDown() override {
    keys.Stop();
    CScreenHelper::ReleaseScreenEngine();
    delete g_screenEngine.exchange(nullptr);
  }
  // Starts the thread and waits until it has emptied the key queue at its start. A code that is
  // no function key goes in first, so that an empty queue shows the clearing has happened and
  // cannot swallow the keys a test presses next.
  bool StartKeys() {
    return TobrelPressFunctionKey(20) && keys.Start() &&
           PollUntil([&] { return testsupport::HostFileSize(Host(".platform/tobrel/fdk.queue")) == 0; });
  }
  CPaskin* engine = nullptr;
  CScreenHelper screen;
  CFunctionKeyThread keys;
};

TEST_F(KeyThreadTest, KeysPressTheShownScreensButtons) {
  screen.PresetScreen(L"S_YESNO");
  screen.SetButtonState(5, TRUE);
  screen.SetButtonState(6, TRUE);
  screen.ShowScreen(L"S_YESNO");
  keys.SetScreen(engine);
  keys.SetEnable(1);
  ASSERT_TRUE(StartKeys());
  ASSERT_TRUE(TobrelPressFunctionKey(20));  // no function key: dropped
  ASSERT_TRUE(TobrelPressFunctionKey(18));  // F5: REBOOT
  ASSERT_TRUE(PollUntil([&] { return engine->InjectedKeys().size() >= 1; }));
  EXPECT_EQ(engine->InjectedKeys(), std::vector<std::wstring>{L"F5"});
  EXPECT_EQ(screen.WaitScreenCommand(5), L"EXIT");
  ASSERT_TRUE(TobrelPressFunctionKey(24));  // F8: S/W UPDATE
  ASSERT_TRUE(PollUntil([&] { return engine->InjectedKeys().size() >= 2; }));
  EXPECT_EQ(screen.WaitScreenCommand(5), L"UPDATE");
  // A button switched off raises nothing.
  screen.SetButtonState(5, FALSE);
  ASSERT_TRUE(TobrelPressFunctionKey(19));  // F7
  ASSERT_TRUE(PollUntil([&] { return engine->InjectedKeys().size() >= 3; }));
  EXPECT_EQ(engine->InjectedKeys().back(), L"F7");
  EXPECT_EQ(engine->CheckCommand(0), 0);
}

TEST_F(KeyThreadTest, NothingIsForwardedUntilForwardingIsOn) {
  keys.SetScreen(engine);
  ASSERT_TRUE(StartKeys());
  ASSERT_TRUE(TobrelPressFunctionKey(16));
  // Some rounds pass with forwarding off; a key read then would be lost, and F1 would never come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keys.SetEnable(1);
  ASSERT_TRUE(PollUntil([&] { return !engine->InjectedKeys().empty(); }));
  EXPECT_EQ(engine->InjectedKeys(), std::vector<std::wstring>{L"F1"});
}

TEST_F(KeyThreadTest, MachinesOfKindThreeOrFourGetNoKeys) {
  // Touch type 1 on a screen that is not 1200 high is kind 3; 1200 high is kind 4.
  for (const char* height : {"768", "1200"}) {
    ScopedSetting touch("SFO1_TOUCH_TYPE", "1");
    ScopedSetting h("SCREEN_HEIGHT", height);
    CFunctionKeyThread thread;
    thread.SetScreen(engine);
    thread.SetEnable(1);
    ASSERT_TRUE(TobrelPressFunctionKey(16));
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(PollUntil([&] { return !thread.IsRunning(); })) << height;
    thread.Stop();
    EXPECT_TRUE(engine->InjectedKeys().empty()) << height;
    ClearFunctionKeyBuffer();
  }
}

TEST_F(KeyThreadTest, TheThreadClearsKeysPressedBeforeItStarted) {
  ASSERT_TRUE(TobrelPressFunctionKey(16));
  keys.SetScreen(engine);
  keys.SetEnable(1);
  ASSERT_TRUE(StartKeys());
  ASSERT_TRUE(TobrelPressFunctionKey(27));
  ASSERT_TRUE(PollUntil([&] { return !engine->InjectedKeys().empty(); }));
  EXPECT_EQ(engine->InjectedKeys(), std::vector<std::wstring>{L"F2"});
}

}  // namespace
