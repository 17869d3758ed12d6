// The program as a whole, and the screen viewer as a person would use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ScreenHelper.h"
#include "maker/Tobrel.h"
#include "test_support.h"

namespace {

using testsupport::RunCommand;
using testsupport::ShellQuote;

// The demo scene as a whole: the package placed in the downloaded-update folder and the mailbox
// set as the agent leaves them, then the banking application's part and the program itself; on
// each Windows CE version, under the folder and the name that version's program takes.
TEST(UpdateProgram, TheDemoInstallsTheDownloadedPackageAndRequestsTheReset) {
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const struct {
    const char* env;
    const char* package;
  } rows[] = {
      {"", "\\UPDATE7\\MASTER7.ZIP"},
      {"PLATFORM_OS_VERSION=6.0 ", "\\UPDATE\\KV4810CE\\MASTER.ZIP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.package);
    const auto r = RunCommand(std::string(row.env) + python + " " +
                                  ShellQuote(std::string(TEST_SOURCE_DIR) + "/tools/demo/update.py") + " " +
                                  ShellQuote(std::string(TEST_BIN_DIR) + "/..") + " 2>&1",
                              100000);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* seen : {row.package, "remote-command mailbox (NVRAM area 2 offset 2905): 3", "\\ATM\\old.dll",
                             "update ended with 0", "\\ATM\\new.dll", "Pelvor AP 9.2", "| Update success !!",
                             "| After 01 seconds, Rebooting.", "reset requests written to RST1: 01",
                             "REMAINING FILES IN ATM PARTITION: 0"})
      EXPECT_NE(r.out.find(seen), std::string::npos) << seen << "\n" << r.out;
  }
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
