// The program as a whole, and the screen viewer as a person would use it.
#include <gtest/gtest.h>

#include <string>

#include "ScreenHelper.h"
#include "maker/Tobrel.h"
#include "test_support.h"

namespace {

using testsupport::RunCommand;
using testsupport::ShellQuote;

TEST(UpdateProgram, ARunWithoutStatesEndsCleanly) {
  testsupport::TempDir root("update-prog");
  testsupport::TempDir out("update-prog-out");
  const std::string log = out.Host("debug.txt");
  const auto r = RunCommand("PLATFORM_DEVICE_ROOT=" + ShellQuote(root.path()) + " PLATFORM_DEBUG_OUTPUT=" +
                            ShellQuote(log) + " " + std::string(TEST_BIN_DIR) + "/update");
  EXPECT_EQ(r.status, 0);
  const std::string text = testsupport::ReadHostFile(log);
  EXPECT_NE(text.find("[ERR] CUpdateStateManager::Run >> <CUpdateStateManager::Run> Can't find state(UP_INIT) !!"),
            std::string::npos)
      << text;
}

TEST(ScreenViewer, ShowsTheScreenAndPressesKeys) {
  testsupport::TempDeviceRoot root("update-view");
  CScreenHelper::CreateScreenEngine(nullptr);
  ASSERT_TRUE(CScreenHelper::InitScreen());
  CScreenHelper screen;
  screen.PresetScreen(L"S_YESNO");
  screen.SetValue(1, L"Searching USB memory drive");
  screen.SetButtonState(5, FALSE);
  screen.ShowScreen(L"S_YESNO");
  const std::string viewer = ShellQuote(std::string(TEST_SOURCE_DIR) + "/tools/screen_view/screen_view.py");
  const auto shown = RunCommand("python3 " + viewer + " --root " + ShellQuote(root.path()) + " --once");
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("screen: S_YesNo"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Searching USB memory drive"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[F5/F7] REBOOT  (off)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[F6/F8] S/W UPDATE  (on)"), std::string::npos) << shown.out;
  const auto pressed = RunCommand("python3 " + viewer + " --root " + ShellQuote(root.path()) + " --press F6 --press f2");
  EXPECT_EQ(pressed.status, 0);
  EXPECT_EQ(GetFunctionKeyCode(), 25);
  EXPECT_EQ(GetFunctionKeyCode(), 27);
  EXPECT_EQ(GetFunctionKeyCode(), 0);
  CScreenHelper::ReleaseScreenEngine();
  delete g_screenEngine.exchange(nullptr);
}

}  // namespace
