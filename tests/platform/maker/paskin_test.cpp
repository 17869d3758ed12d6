// Contract of the screen-engine stand-in: the script's screens and buttons, variables, commands and
// the published state the viewer reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "maker/Paskin.h"
#include "maker_test_util.h"

using namespace makertest;

namespace {

const char kMaster[] = "[OTHER]\nFile=\\nope.dat\n[UPDATE]\nLoadControl=Function\nFile=\\Scr.dat\n";
const char kScript[] =
    "[Colours]\nBackground=0,0,0\n"
    "[Screen S_Ask]\nTitle=Question\nText=APValue1,center\n"
    "Button=APState5,NO,EXIT,F5,F7\nButton=APState6,YES,UPDATE,F6,F8\nKeyCommand=TIMEOVER,TIMEOVER\n"
    "[Screen S_Plain]\nText=APValue1\n";

class PaskinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteHostFile(root.Host("MasterScreenDesc.dat"), kMaster));
    ASSERT_TRUE(testsupport::WriteHostFile(root.Host("Scr.dat"), kScript));
    engine.reset(CPaskin::CreateScreenEngine(2, 0, 0, 640, 480));
    ASSERT_TRUE(engine->Initialize());
    ASSERT_TRUE(engine->LoadScreen(L"", L"update", 640, 480));
  }
  std::string Published() { return testsupport::ReadHostFile(root.Host(".platform/paskin/screen.txt")); }
  TempDeviceRoot root;
  std::unique_ptr<CPaskin> engine;
};

TEST_F(PaskinTest, ScreensMatchTheirNamesWithoutRegardToCase) {
  EXPECT_EQ(engine->ScreenNames(), (std::vector<std::wstring>{L"S_Ask", L"S_Plain"}));
  engine->SetScreenVariable(L"PrevSetScreenNo", L"S_ASK");
  engine->SetScreenVariable(L"APCenterMovie", L"s_ask");
  EXPECT_EQ(engine->PresetScreen(), L"S_Ask");
  EXPECT_EQ(engine->CurrentScreen(), L"S_Ask");
  engine->SetScreenVariable(L"APCenterMovie", L"S_UNKNOWN");
  EXPECT_EQ(engine->CurrentScreen(), L"S_UNKNOWN");
}

TEST_F(PaskinTest, KeysRaiseTheCommandsOfTheShownScreensButtons) {
  engine->SetScreenVariable(L"APCenterMovie", L"S_ASK");
  struct Row {
    const wchar_t* key;
    const wchar_t* state5;
    const wchar_t* command;  // null: none
  } rows[] = {{L"F5", L"on", L"EXIT"},  {L"F7", L"on", L"EXIT"},   {L"F6", L"on", L"UPDATE"},
              {L"F8", L"off", L"UPDATE"}, {L"F5", L"off", nullptr}, {L"F1", L"on", nullptr},
              {L"TIMEOVER", L"off", L"TIMEOVER"}};
  for (const Row& r : rows) {
    engine->SetScreenVariable(L"APState5", r.state5);
    ASSERT_TRUE(engine->InjectKey(r.key));
    std::wstring screen, command;
    if (r.command) {
      ASSERT_NE(engine->CheckCommand(0), 0) << r.key;
      ASSERT_TRUE(engine->GetCommand(screen, command));
      EXPECT_EQ(command, r.command) << r.key;
      EXPECT_EQ(screen, L"S_Ask");
    }
    EXPECT_EQ(engine->CheckCommand(0), 0) << r.key;
    EXPECT_FALSE(engine->GetCommand(screen, command));
  }
  // On a screen without buttons keys do nothing.
  engine->SetScreenVariable(L"APCenterMovie", L"S_Plain");
  engine->InjectKey(L"F5");
  EXPECT_EQ(engine->CheckCommand(0), 0);
  EXPECT_EQ(engine->InjectedKeys().size(), 8u);
}

TEST_F(PaskinTest, TheStateIsPublishedForTheViewer) {
  engine->SetScreenVariable(L"APCenterMovie", L"S_Ask");
  engine->SetScreenVariable(L"APValue1", L"line one\nline two\r\\end");
  engine->SetScreenVariable(L"APUpdate", L"SCREEN");
  engine->RaiseCommand(L"EXIT");
  const std::string text = Published();
  EXPECT_NE(text.find("screen=S_Ask\n"), std::string::npos) << text;
  EXPECT_NE(text.find("var.APValue1=line one\\nline two\\r\\\\end\n"), std::string::npos) << text;
  EXPECT_NE(text.find("redraws=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("commands=EXIT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("script=\\\\Scr.dat\n"), std::string::npos) << text;
}

TEST(PaskinLoad, AMissingDescriptionOrScriptFails) {
  TempDeviceRoot root;
  std::unique_ptr<CPaskin> engine(CPaskin::CreateScreenEngine(2, 0, 0, 640, 480));
  EXPECT_FALSE(engine->LoadScreen(L"", L"UPDATE", 640, 480));
  ASSERT_TRUE(testsupport::WriteHostFile(root.Host("MasterScreenDesc.dat"), kMaster));
  EXPECT_FALSE(engine->LoadScreen(L"", L"UPDATE", 640, 480));  // its script is missing
  EXPECT_FALSE(engine->LoadScreen(L"", L"NOSECTION", 640, 480));
}

}  // namespace
