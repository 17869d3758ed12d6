// The start states: package names, registry values, "UP_INIT", "UP_FROMRMS" and the
// removable-media state with its staging.
#include <gtest/gtest.h>

#include "states_fixture.h"
#include "win/sysmem.h"

namespace statestest {
namespace {

TEST_F(StatesTest, PackagePathsByTypeAndWindowsCeVersion) {
  struct Row {
    const char* os;
    int type;
    const wchar_t* path;
  } rows[] = {
      {"7.0.0", 0, L"\\B\\MASTER7.ZIP"}, {"7.0.0", 1, L"\\B\\MASTER7"}, {"7.0.0", 2, L"\\B\\PATCH7.ZIP"},
      {"7.0.0", 3, L"\\B\\PATCH7"},      {"6.0.0", 0, L"\\B\\MASTER.ZIP"}, {"6.0.0", 1, L"\\B\\MASTER"},
      {"6.0.0", 2, L"\\B\\PATCH.ZIP"},   {"6.0.0", 3, L"\\B\\PATCH"},      {"7.0.0", 4, L""},
      {"7.0.0", -1, L""},
  };
  for (const Row& r : rows) {
    ScopedSetting os("OS_VERSION", r.os);
    ReloadUpdateConfig();
    EXPECT_EQ(CUpdateState::GetPackagePath(L"\\B", r.type), r.path) << r.os << " type " << r.type;
  }
}

TEST_F(StatesTest, RegistryValuesAreCreatedWhenMissingAndOtherwiseLeftAlone) {
  // Missing key and value: created with the default and read back.
  EXPECT_EQ(CUpdateState::ReadRegistryDword(UPDATE_REG_KEY, UPDATE_REG_MODE, 0), 0u);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\APP", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  DWORD type = 0, data = 7, size = sizeof data;
  ASSERT_EQ(RegQueryValueExW(key, L"RMSFileUpdate", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(data, 0u);
  EXPECT_EQ(CUpdateState::ReadRegistryString(UPDATE_REG_KEY, UPDATE_REG_REMOTE_VERSION), L"");
  wchar_t text[8] = {L'x'};
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, L"RemoteDownloadVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(size, DWORD(sizeof(wchar_t)));

  // Present values are read.
  SetMode(4);
  SetText(L"RemoteDownloadVersion", L"2.4.1");
  EXPECT_EQ(CUpdateState::ReadRegistryDword(UPDATE_REG_KEY, UPDATE_REG_MODE, 0), 4u);
  EXPECT_EQ(CUpdateState::ReadRegistryString(UPDATE_REG_KEY, UPDATE_REG_REMOTE_VERSION), L"2.4.1");

  // A value written by another program in another form gives the default and is not replaced.
  SetText(L"RMSFileUpdate", L"1");
  EXPECT_EQ(CUpdateState::ReadRegistryDword(UPDATE_REG_KEY, UPDATE_REG_MODE, 0), 0u);
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, L"RMSFileUpdate", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"1");
  // A text longer than the 1024-character buffer gives the empty text and stays.
  const std::wstring longText(1500, L'7');
  SetText(L"RemoteDownloadVersion", longText);
  EXPECT_EQ(CUpdateState::ReadRegistryString(UPDATE_REG_KEY, UPDATE_REG_REMOTE_VERSION), L"");
  DWORD needed = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"RemoteDownloadVersion", nullptr, &type, nullptr, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, DWORD((longText.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

TEST_F(StatesTest, InitRoutesByModeAndObjectStoreDivision) {
  struct Row {
    int mode;  // -1: the value is missing
    const char* division;
    const wchar_t* next;
    int storedMode;
    const wchar_t* line;  // a kernel debug line the row must show
  } rows[] = {
      {-1, "8192,24576,4096", L"UP_FROMUSB", 0, L"[UPDATE] SET STORE : (8192)->(30000)\n"},
      {0, "8192,24576,4096", L"UP_FROMUSB", 0, L"[UPDATE] SYSTEM DIVISION : STORE(8192), RAM(24576), SIZE(4096)\n"},
      {1, "8192,24576,4096", L"UP_FROMRMS", 1, nullptr},
      {2, "8192,24576,4096", L"UP_FROMUSB", 0, nullptr},
      {3, "8192,24576,4096", L"UP_FROMRMS", 3, nullptr},
      {4, "8192,24576,4096", L"UP_REMOTE", 4, nullptr},
      {9, "8192,24576,4096", L"UP_FROMUSB", 0, nullptr},
      // 122,880,000 bytes in pages of 8192: 15000 pages.
      {1, "4000,20000,8192", L"UP_FROMRMS", 1, L"[UPDATE] SET STORE : (4000)->(15000)\n"},
      {1, "none", L"UP_REBOOT", 1, L"[UPDATE] Failed to GetSystemMemoryDivision()\n"},
      // A page size of 0 must not be divided by.
      {1, "8192,24576,0", L"UP_REBOOT", 1, L"[UPDATE] Failed to GetSystemMemoryDivision()\n"},
      // 30000 pages do not fit into 20000.
      {4, "10000,10000,4096", L"UP_REBOOT", 4, L"[UPDATE] Failed to SetSystemMemoryDivision()\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " division " << r.division);
    RowRoot fresh("upstates-init", Root());
    ASSERT_TRUE(CScreenHelper::InitScreen());
    ScopedSetting division("MEMORY_DIVISION", r.division);
    if (r.mode >= 0) SetMode(DWORD(r.mode));
    debug.lines.clear();
    CUpdateStateManager context;
    EXPECT_EQ(g_upInit.Process(&context), r.next);
    EXPECT_EQ(context.m_nUpdateMode, r.storedMode);
    if (r.line) {
      EXPECT_TRUE(debug.Has(r.line)) << Narrow(r.line);
    }
  }
}

TEST_F(StatesTest, InitFillsFoldersScreenAndHandsTheEngineToTheKeys) {
  struct Row {
    const char* width;
    int waitLine;  // machine kinds 10 and 11 have the line one lower
  } rows[] = {{"1024", 3}, {"800", 2}};
  for (const Row& r : rows) {
    ScopedSetting width("SCREEN_WIDTH", r.width), usb("UPDATE_USB_DIR", "\\USBDisk"), sd("UPDATE_SD_DIR", "\\SDMMC"),
        dl("UPDATE_DOWNLOAD_DIR", "\\Dl");
    ReloadUpdateConfig();
    CUpdateStateManager context;
    const uint64_t start = Now();
    EXPECT_EQ(g_upInit.Process(&context), L"UP_FROMUSB");
    EXPECT_GE(Now() - start, 200u);  // the script files' 100 ms and the screen's 100 ms
    EXPECT_EQ(context.m_strUsbPath, L"\\USBDisk");
    EXPECT_EQ(context.m_strSdPath, L"\\SDMMC");
    EXPECT_EQ(context.m_strDownloadPath, L"\\Dl");
    EXPECT_EQ(context.m_strLocalPath, L"\\Dl");
    EXPECT_EQ(engine->CurrentScreen(), L"S_Info");
    EXPECT_EQ(Var(L"APValue1"), L"Gathering update information.");
    EXPECT_EQ(Var(L"APValue" + std::to_wstring(r.waitLine)), L"Please wait until ATM reboot") << r.width;
    engine->SetScreenVariable(L"APValue" + std::to_wstring(r.waitLine), L"");
  }
  // The program's key thread forwards to this engine from now on.
  ASSERT_TRUE(TobrelPressFunctionKey(20));  // no function key: an empty queue shows it was cleared
  ASSERT_TRUE(g_functionKeyThread.Start());
  ASSERT_TRUE(testsupport::PollUntil([&] { return testsupport::HostFileSize(Host(".platform/tobrel/fdk.queue")) == 0; },
                                     20000));
  ASSERT_TRUE(TobrelPressFunctionKey(18));
  EXPECT_TRUE(testsupport::PollUntil([&] { return !engine->InjectedKeys().empty(); }, 20000));
  g_functionKeyThread.Stop();
  EXPECT_EQ(engine->InjectedKeys(), std::vector<std::wstring>{L"F5"});
}

TEST_F(StatesTest, DownloadedPackageTypeFollowsTheSearchOrder) {
  struct Row {
    std::vector<std::string> present;  // below \UPDATE7; a trailing '/' makes a folder
    const char* os;
    int type;
    const wchar_t* next;
  } rows[] = {
      {{"MASTER7.ZIP", "PATCH7/"}, "7.0.0", 0, L"UP_VALIDATE"},
      {{"PATCH7.ZIP", "MASTER7/"}, "7.0.0", 1, L"UP_VALIDATE"},
      {{"PATCH7/", "PATCH7.ZIP"}, "7.0.0", 2, L"UP_VALIDATE"},
      {{"PATCH7/"}, "7.0.0", 3, L"UP_VALIDATE"},
      // On Windows CE 7 the names without the 7 do not count.
      {{"MASTER/", "MASTER.ZIP", "PATCH.ZIP"}, "7.0.0", -1, L"UP_REBOOT"},
      {{"MASTER/", "PATCH7/"}, "6.0.0", 1, L"UP_VALIDATE"},
      {{}, "7.0.0", -1, L"UP_REBOOT"},
  };
  for (const Row& r : rows) {
    RowRoot fresh("upstates-rms", Root());
    ScopedSetting os("OS_VERSION", r.os), width("SCREEN_WIDTH", "800");
    ReloadUpdateConfig();
    for (const std::string& p : r.present) {
      if (p.back() == '/')
        std::filesystem::create_directories(fresh.Host("UPDATE7/" + p));
      else
        PutHost(fresh.Host("UPDATE7/" + p), "zip");
    }
    engine->SetScreenVariable(L"APCenterMovie", L"");
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    EXPECT_EQ(g_upFromRms.Process(&context), r.next) << r.os << " " << r.present.size();
    EXPECT_EQ(context.m_nPackageType, r.type);
    if (r.type >= 0) {
      EXPECT_EQ(engine->CurrentScreen(), L"S_FileCtrl");
      EXPECT_EQ(Var(L"APValue1"), L"Gathering update information");
      EXPECT_EQ(Var(L"APValue5"), L"Please wait until ATM reboot");
    } else {
      EXPECT_EQ(engine->CurrentScreen(), L"");  // nothing shown
    }
  }
}

// ---- removable media ----

TEST_F(StatesTest, MediaWaitFindsSdFirstAndUsbLaterOnTheClock) {
  struct Row {
    bool sd, usb;
    uint64_t insertAt;  // clock time after which the media appear (0: from the start)
    CUP_FromUSB::MediaResult result;
    uint64_t elapsed;  // clock time the wait took
  } rows[] = {
      // First round: 100 (cycle) + 100 (SD search) = 200 ms.
      {true, true, 0, CUP_FromUSB::MEDIA_SD, 200},
      // SD 100+100, pause 1000, USB search 100.
      {false, true, 0, CUP_FromUSB::MEDIA_USB, 1300},
      // A stick put in during the third round's SD pause: 100 + 2 rounds of 2200 + 100 + 1000 + 100.
      {false, true, 5000, CUP_FromUSB::MEDIA_USB, 5700},
  };
  for (const Row& r : rows) {
    const uint64_t start = Now();
    if (r.insertAt == 0) {
      if (r.sd) MakeDir("Storage Card");
      if (r.usb) MakeDir("Hard Disk");
    } else {
      clock.onSleep = [&](uint64_t now) {
        if (now - start >= r.insertAt) {
          if (r.sd) MakeDir("Storage Card");
          if (r.usb) MakeDir("Hard Disk");
        }
      };
    }
    EXPECT_EQ(g_upFromUsb.WaitForMedia(L"\\Storage Card", L"\\Hard Disk"), r.result);
    EXPECT_EQ(Now() - start, r.elapsed);
    EXPECT_EQ(engine->CurrentScreen(), L"S_YesNo");
    EXPECT_EQ(Var(L"APState5"), L"off");
    EXPECT_EQ(Var(L"APState6"), L"off");
    clock.onSleep = nullptr;
    std::filesystem::remove_all(Host("Storage Card"));
    std::filesystem::remove_all(Host("Hard Disk"));
  }
}

TEST_F(StatesTest, MediaWaitOffersTheButtonsAndActsOnTheCommand) {
  const std::wstring notFound =
      L"Cannot find the SD or USB drive.\n\n\nPlease re-plug it in the SD or USB slot\nbefore pressing the S/W Update "
      L"button.\n\nAfter 60 seconds, the ATM will install AP software from the Corvane software repository.";
  // One search cycle: 100 + 10 rounds of (100 + 1000 + 100 + 1000) + 100 before the command wait.
  const uint64_t cycle = 100 + 10 * 2200 + 100;
  struct Row {
    const wchar_t* command;  // raised once the buttons are offered; null: none
    CUP_FromUSB::MediaResult result;
  } rows[] = {{L"EXIT", CUP_FromUSB::MEDIA_CANCELLED}, {nullptr, CUP_FromUSB::MEDIA_TIMEOUT}};
  for (const Row& r : rows) {
    const uint64_t start = Now();
    bool raised = false;
    clock.onSleep = [&](uint64_t) {
      if (!raised && r.command && Var(L"APState5") == L"on") {
        raised = true;
        engine->RaiseCommand(r.command);
      }
    };
    EXPECT_EQ(g_upFromUsb.WaitForMedia(L"\\Storage Card", L"\\Hard Disk"), r.result);
    EXPECT_EQ(Var(L"APValue1"), notFound);
    EXPECT_EQ(Var(L"APState5"), L"on");
    EXPECT_EQ(Var(L"APState6"), L"on");
    if (r.command) {
      EXPECT_LT(Now() - start, cycle + 1000);
    } else {
      EXPECT_GE(Now() - start, cycle + 60000);
      EXPECT_LT(Now() - start, cycle + 60000 + 100);
    }
    clock.onSleep = nullptr;
  }
  // "UPDATE" starts a new search cycle, which finds the stick put in meanwhile.
  const uint64_t start = Now();
  clock.onSleep = [&](uint64_t) {
    if (Var(L"APState5") == L"on" && !Exists("Hard Disk")) {
      MakeDir("Hard Disk");
      engine->RaiseCommand(L"UPDATE");
    }
  };
  EXPECT_EQ(g_upFromUsb.WaitForMedia(L"\\Storage Card", L"\\Hard Disk"), CUP_FromUSB::MEDIA_USB);
  EXPECT_GT(Now() - start, cycle);
  EXPECT_EQ(Var(L"APState5"), L"off");
}

TEST_F(StatesTest, FromUsbRoutesEachOutcome) {
  struct Row {
    const char* medium;  // folder made before the run ("" none)
    const char* package;  // below the medium ("" none)
    const wchar_t* command;
    const wchar_t* next;
  } rows[] = {
      {"Storage Card", "MASTER7.ZIP", nullptr, L"UP_VALIDATE"},
      {"Hard Disk", "PATCH7.ZIP", nullptr, L"UP_VALIDATE"},
      {"Hard Disk", "", nullptr, L"UP_REBOOT"},  // a stick without a package
      {"", "", L"EXIT", L"UP_REBOOT"},
      {"", "", nullptr, L"UP_EMERGENCY"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.medium << "/" << r.package);
    RowRoot fresh("upstates-usb", Root());
    ASSERT_TRUE(CScreenHelper::InitScreen());
    // The staging root is emptied first, sub-folders included.
    std::filesystem::create_directories(fresh.Host("Update/old/deep"));
    ASSERT_TRUE(testsupport::WriteHostFile(fresh.Host("Update/old/deep/x.bin"), "old"));
    if (*r.medium) std::filesystem::create_directories(fresh.Host(r.medium));
    if (*r.package) PutHost(fresh.Host(std::string(r.medium) + "/" + r.package), "PK");
    clock.onSleep = [&](uint64_t) {
      if (r.command && Var(L"APState5") == L"on") engine->RaiseCommand(r.command);
    };
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    context.m_strUsbPath = L"\\Hard Disk";
    context.m_strSdPath = L"\\Storage Card";
    EXPECT_EQ(g_upFromUsb.Process(&context), r.next);
    EXPECT_FALSE(testsupport::HostPathExists(fresh.Host("Update/old")));
    clock.onSleep = nullptr;
    engine->SetScreenVariable(L"APState5", L"off");
    while (engine->CheckCommand(0)) {
      std::wstring s, c;
      engine->GetCommand(s, c);
    }
  }
}

TEST_F(StatesTest, MediaStagingCopiesTheMediumsPackageEveryTime) {
  // A zip package replaces one an earlier staging left.
  Put("Hard Disk/MASTER7.ZIP", "new package");
  Put("UPDATE7/MASTER7.ZIP", "stale package");
  ASSERT_TRUE(g_upFromUsb.CheckFormUSB(&ctx, L"\\Hard Disk"));
  EXPECT_EQ(ctx.m_nPackageType, 0);
  EXPECT_EQ(Read("UPDATE7/MASTER7.ZIP"), "new package");
  EXPECT_EQ(Var(L"APValue2"), L"[ Staging... ]");
  EXPECT_TRUE(Exists("Update"));

  // A folder package replaces the staged folder whole; its two text files stay inside it.
  Put("Storage Card/PATCH7/UpdateInfo.dat", "Patch title\r\n");
  Put("Storage Card/PATCH7/DeleteProf.dat", "\\ATM\\*.log\r\n");
  Put("Storage Card/PATCH7/bin/app.dll", "dll");
  Put("UPDATE7/PATCH7/stale.dll", "stale");
  ASSERT_TRUE(g_upFromUsb.CheckFormUSB(&ctx, L"\\Storage Card"));
  EXPECT_EQ(ctx.m_nPackageType, 3);
  EXPECT_EQ(Tree("UPDATE7/PATCH7"), (std::vector<std::string>{"DeleteProf.dat", "UpdateInfo.dat", "bin/app.dll"}));
  EXPECT_FALSE(Exists("UPDATE7/UpdateInfo.dat"));
  EXPECT_FALSE(Exists("UPDATE7/DeleteProf.dat"));
  EXPECT_EQ(engine->CurrentScreen(), L"S_FileCtrl");
  EXPECT_EQ(Var(L"APValue1"), L"Gathering update information");
  // The copy showed its progress: 4 entries (3 files and a folder), the last at 100 %.
  EXPECT_NE(debug.Text().find(L"[ Copying... ]  100% -    4/   4"), std::wstring::npos);

  // No package on the medium: nothing staged.
  MakeDir("Empty");
  EXPECT_FALSE(g_upFromUsb.CheckFormUSB(&ctx, L"\\Empty"));
  EXPECT_EQ(ctx.m_nPackageType, -1);
}

}  // namespace
}  // namespace statestest
