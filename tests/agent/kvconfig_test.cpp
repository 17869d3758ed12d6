// The machine-configuration probe against the "SFO1:" stand-in, with the machine simulated
// through platform settings.
#include "KVConfig.h"

#include <win/sysinfo.h>
#include <win/text.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../platform/maker/maker_test_util.h"

using namespace makertest;

namespace {

// Every setting the probe depends on starts unset, whatever the environment holds.
class KVConfigTest : public ::testing::Test {
 protected:
  ScopedSetting present_{"SFO1_PRESENT", nullptr}, touch_{"SFO1_TOUCH_TYPE", nullptr}, usb_{"SFO1_USB_MODE", nullptr},
      hub_{"SFO1_USB_HUB", nullptr}, boot_{"SFO1_BOOTLOADER", nullptr}, width_{"SCREEN_WIDTH", nullptr},
      height_{"SCREEN_HEIGHT", nullptr}, os_{"OS_VERSION", nullptr}, dl_{"UPDATE_DOWNLOAD_DIR", nullptr},
      usbDir_{"UPDATE_USB_DIR", nullptr}, sd_{"UPDATE_SD_DIR", nullptr};
};

struct Screen {
  const wchar_t* name;
  int use, y, width, height;
};

// The four screens of each model: front, rear, key manager, update.
const std::map<KV_OS_VERSION, std::vector<Screen>> kScreens = {
    {KV_OS_KV4810_B,
     {{L"FRONT_FUNCTION", 1, 0, 1024, 600},
      {L"REAR_FUNCTION", 0, 0, 1024, 600},
      {L"KEYMGR_FUNCTION", 0, 0, 1024, 600},
      {L"UPDATE", 0, 0, 1024, 600}}},
    {KV_OS_KV4810_L,
     {{L"FRONT_TOUCH", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 0, 1024, 600},
      {L"KEYMGR_TOUCH", 0, 0, 1024, 600},
      {L"UPDATE", 1, 0, 1024, 600}}},
    {KV_OS_KV4810_T_T,
     {{L"FRONT_TOUCH", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 720, 720, 480},
      {L"KEYMGR_TOUCH", 1, 0, 1024, 600},
      {L"UPDATE", 1, 720, 720, 480}}},
    {KV_OS_KV3320SE,
     {{L"3320SE_FRONT_FUNCTION", 1, 0, 800, 600},
      {L"3320SE_REAR_FUNCTION", 0, 0, 800, 600},
      {L"3320SE_KEYMGR_FUNCTION", 0, 0, 800, 600},
      {L"UPDATE", 0, 0, 800, 600}}},
    {KV_OS_KV4810_F_T,
     {{L"FRONT_FUNCTION", 1, 0, 1024, 600},
      {L"REAR_TOUCH", 1, 720, 720, 480},
      {L"KEYMGR_FUNCTION", 1, 0, 1024, 600},
      {L"UPDATE", 1, 720, 720, 480}}},
    {KV_OS_KV3150SE,
     {{L"3150_FRONT_FUNCTION", 1, 0, 640, 480},
      {L"3150_REAR_FUNCTION", 1, 0, 640, 480},
      {L"3150_KEYMGR_FUNCTION", 1, 0, 640, 480},
      {L"UPDATE", 1, 0, 640, 480}}},
    {KV_OS_ZQ7730SE,
     {{L"7730_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"7730_REAR_FUNCTION", 1, 0, 1024, 768},
      {L"7730_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {L"UPDATE", 1, 0, 1024, 768}}},
    {KV_OS_ZQ6640SE,
     {{L"6640_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"6640_REAR_FUNCTION", 1, 0, 1024, 768},
      {L"6640_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {L"UPDATE", 1, 0, 1024, 768}}},
    {KV_OS_ZQ6640_F_T,
     {{L"6640_FRONT_FUNCTION", 1, 0, 1024, 768},
      {L"REAR_TOUCH", 1, 1056, 720, 480},
      {L"6640_KEYMGR_FUNCTION", 1, 0, 1024, 768},
      {L"UPDATE", 1, 1056, 720, 480}}},
};

TEST_F(KVConfigTest, ModelAndScreensFollowTheDriverAndTheScreen) {
  struct Case {
    const char* present;  // "0": no driver
    const char* touch;    // "none": the driver refuses the code
    const char* width;
    const char* height;
    const char* usb;
    const char* hub;
    KV_OS_VERSION model;
    const wchar_t* machine;
    bool camera;
  };
  const Case cases[] = {
      {"0", "2", "1024", "768", "2", "90,0,9,4", KV_OS_KV4810_B, L"KV4810", false},
      {"1", "1", "1024", "600", "2", "90,0,9,4", KV_OS_KV4810_L, L"KV4810L", true},
      {"1", "1", "1920", "1200", "2", "90,0,9,4", KV_OS_KV4810_T_T, L"KV4810T", true},
      {"1", "1", "1024", "768", "1", "90,0,9,4", KV_OS_KV4810_L, L"KV4810L", false},
      {"1", "2", "800", "600", "2", "90,0,9,4", KV_OS_KV3320SE, L"KV3320SE", true},
      {"1", "2", "800", "1200", "2", "90,0,9,4", KV_OS_KV3320SE, L"KV3320SE", true},  // width decides first
      {"1", "2", "800", "768", "2", "90,0,9,4", KV_OS_KV3320SE, L"KV3320SE", true},
      {"1", "2", "1920", "1200", "2", "90,0,9,4", KV_OS_KV4810_F_T, L"KV4810T", true},
      {"1", "2", "640", "480", "2", "90,0,9,4", KV_OS_KV3150SE, L"KV3150SE", true},
      {"1", "2", "1024", "768", "2", "90,0,9,4", KV_OS_ZQ6640SE, L"ZQ6640SE", true},
      {"1", "2", "1024", "768", "1", "90,0,9,4", KV_OS_ZQ7730SE, L"ZQ7730SE", false},  // no hub probe
      {"1", "2", "1024", "768", "none", "90,0,9,4", KV_OS_ZQ7730SE, L"ZQ7730SE", false},
      {"1", "2", "1024", "768", "2", "90,0,9,5", KV_OS_ZQ7730SE, L"ZQ7730SE", true},
      {"1", "2", "1024", "768", "2", "90,0,9", KV_OS_ZQ7730SE, L"ZQ7730SE", true},
      {"1", "2", "1024", "768", "2", "none", KV_OS_ZQ7730SE, L"ZQ7730SE", true},
      {"1", "2", "2048", "1536", "2", "90,0,9,4", KV_OS_ZQ6640_F_T, L"ZQ6640T", true},
      {"1", "2", "1024", "600", "2", "90,0,9,4", KV_OS_KV4810_B, L"KV4810", true},
      {"1", "3", "1024", "768", "2", "90,0,9,4", KV_OS_KV4810_B, L"KV4810", true},
      {"1", "0", "1024", "768", "2", "90,0,9,4", KV_OS_KV4810_B, L"KV4810", true},
      {"1", "none", "1024", "768", "2", "90,0,9,4", KV_OS_KV4810_B, L"KV4810", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "present " << c.present << " touch " << c.touch << " " << c.width << "x"
                                    << c.height << " usb " << c.usb << " hub " << c.hub);
    ScopedSetting present("SFO1_PRESENT", c.present), touch("SFO1_TOUCH_TYPE", c.touch), width("SCREEN_WIDTH", c.width),
        height("SCREEN_HEIGHT", c.height), usb("SFO1_USB_MODE", c.usb), hub("SFO1_USB_HUB", c.hub);
    CapturedDebug dbg;
    CKVConfig cfg;
    EXPECT_EQ(cfg.GetOSVersion(), c.model);
    EXPECT_EQ(cfg.GetMachineType(), c.machine);
    EXPECT_EQ(cfg.SupportsCamera(), c.camera);
    const auto& screens = kScreens.at(c.model);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const KV_SCR_CONFIG rec = cfg.GetScreenConfig(KV_SCR_TYPE(i));
      EXPECT_EQ(rec.nScrType, 2);
      EXPECT_EQ(rec.strName, screens[i].name);
      EXPECT_EQ(rec.nUse, screens[i].use);
      EXPECT_EQ(rec.nX, 0);
      EXPECT_EQ(rec.nY, screens[i].y);
      EXPECT_EQ(rec.nWidth, screens[i].width);
      EXPECT_EQ(rec.nHeight, screens[i].height);
      EXPECT_TRUE(rec.strReserved.empty());
    }
  }
}

TEST_F(KVConfigTest, ProbeTracesOnTheDebugOutput) {
  CapturedDebug dbg;
  CKVConfig cfg;  // the defaults: a ZQ6640SE with its hub, on Windows CE 7
  const std::vector<std::wstring> expected = {
      L"-- USB mode = 2 \n",
      L"-- USB 2.0 mode detected! \n",
      L"-- TRY TOUCH TYPE\n",
      L"-- SFO1 DIRVER -- out(2)\n",
      L"-- PANEL FUNCTION Resolution(1024)\n",
      L"outbuf[0] = 90\r\n",
      L"outbuf[1] = 0\r\n",
      L"outbuf[2] = 9\r\n",
      L"outbuf[3] = 4\r\n",
      L"-- USB hub found!\r\n",
      L"-- TRY BOOTLOADER VERSION\n",
      L"BOOT LOADER VERSION(V1.0.0)\n",
      L"m_eOSVersion [11]\n",
      L"OSVERSIONINFO.dwMajorVersion [7]\n",
      L"\nKV_OS_ZQ6640SE\n",
  };
  EXPECT_EQ(dbg.lines, expected);
}

TEST_F(KVConfigTest, MissingDriverFallsBackToTheBaseModel) {
  ScopedSetting absent("SFO1_PRESENT", "0");
  CapturedDebug dbg;
  CKVConfig cfg;
  const std::vector<std::wstring> expected = {
      L"-- Create File is Invalid\n", L"KV_OS_UNKNOWN, set m_eOSVersion to [2]\n",
      L"m_eOSVersion [2]\n",          L"OSVERSIONINFO.dwMajorVersion [7]\n",
      L"\nKV_OS_KV4810_B\n",
  };
  EXPECT_EQ(dbg.lines, expected);
  EXPECT_EQ(cfg.GetBootLoaderVersion(), L"N/A");
  EXPECT_EQ(cfg.GetTouchPanelVersion(), L"N/A");
  EXPECT_FALSE(cfg.SupportsCamera());
}

TEST_F(KVConfigTest, UsbModeTheDriverRefusesCountsAsUsb11) {
  ScopedSetting usb("SFO1_USB_MODE", "none");
  CapturedDebug dbg;
  CKVConfig cfg;
  EXPECT_TRUE(dbg.Has(L"-- USB 1.1 mode detected :( \n"));
  EXPECT_TRUE(dbg.Has(L"-- USB mode = 1 \n"));
  EXPECT_FALSE(dbg.Has(L"-- USB 2.0 mode detected! \n"));
  for (const auto& l : dbg.lines) EXPECT_EQ(l.find(L"outbuf["), std::wstring::npos) << "hub probed";
  EXPECT_FALSE(cfg.SupportsCamera());
}

TEST_F(KVConfigTest, BootLoaderVersionIsTheDriverTextBoundedByItsBuffer) {
  struct Case {
    const char* setting;
    const wchar_t* version;
  } const cases[] = {
      {nullptr, L"V1.0.0"},
      {"BL-2.3.4", L"BL-2.3.4"},
      {"V\xc3\xa9r 1", L"V\u00e9r 1"},                    // Windows-1252 on the wire
      {"ABCDEFGHIJKLMNOPQRST", L"ABCDEFGHIJKLMNOPQRST"},  // 20 bytes, no terminator
      {"ABCDEFGHIJKLMNOPQRSTU", L"N/A"},                  // does not fit: refused
      {"none", L"N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(default)");
    ScopedSetting boot("SFO1_BOOTLOADER", c.setting);
    CapturedDebug dbg;
    CKVConfig cfg;
    EXPECT_EQ(cfg.GetBootLoaderVersion(), c.version);
    EXPECT_EQ(cfg.GetTouchPanelVersion(), L"N/A");
  }
}

TEST_F(KVConfigTest, CeVersionAndUpdateFoldersComeFromSettings) {
  struct Case {
    const char* os;
    const char* download;
    const char* usb;
    const char* sd;
    KV_CE_VERSION ce;
    const wchar_t* paths[3];  // kinds 0, 1, 2
  } const cases[] = {
      {nullptr, nullptr, nullptr, nullptr, KV_CE_VERSION_7, {L"\\UPDATE7", L"\\Hard Disk", L"\\Storage Card"}},
      {"6.0", nullptr, nullptr, nullptr, KV_CE_VERSION_6, {L"\\UPDATE\\KV4810CE", L"\\Hard Disk", L"\\Storage Card"}},
      // Only "Windows CE 6" keeps its updates in "\UPDATE\KV4810CE"; 8 is no CE 7 but not 6 either.
      {"8.0", nullptr, nullptr, nullptr, KV_CE_VERSION_6, {L"\\UPDATE7", L"\\Hard Disk", L"\\Storage Card"}},
      {"5.0", nullptr, nullptr, nullptr, KV_CE_VERSION_6, {L"\\UPDATE7", L"\\Hard Disk", L"\\Storage Card"}},
      {"7.0",
       "\\Temp\\Dl",
       "\\USB Disk",
       "\\SD\xc3\xa9",
       KV_CE_VERSION_7,
       {L"\\Temp\\Dl", L"\\USB Disk", L"\\SD\u00e9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os ? c.os : "(default)");
    ScopedSetting os("OS_VERSION", c.os), dl("UPDATE_DOWNLOAD_DIR", c.download), usb("UPDATE_USB_DIR", c.usb),
        sd("UPDATE_SD_DIR", c.sd);
    CapturedDebug dbg;
    CKVConfig cfg;
    EXPECT_EQ(cfg.GetCEVersion(), c.ce);
    for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(cfg.GetUpdatePath(BASEDIR_TYPE(kind)), c.paths[kind]) << kind;
    EXPECT_EQ(cfg.GetUpdatePath(BASEDIR_TYPE(3)), L"");
    const KV_SCR_CONFIG update = cfg.GetScreenConfig(KV_SCR_UPDATE);
    EXPECT_EQ(update.strPath1, c.paths[BASEDIR_USB]);
    EXPECT_EQ(update.strPath2, c.paths[BASEDIR_SD]);
    for (KV_SCR_TYPE t : {KV_SCR_FRONT, KV_SCR_REAR, KV_SCR_KEYMGR}) {
      EXPECT_EQ(cfg.GetScreenConfig(t).strPath1, L"__**XXXX--");
      EXPECT_EQ(cfg.GetScreenConfig(t).strPath2, L"__**XXXX--");
    }
  }
}

// The downloaded-update folder by the OS version text: "\UPDATE\KV4810CE" when its first 12
// characters are "Windows CE 6", "\UPDATE7" for every other text, an unreadable version (no
// text) included.
TEST(UpdateDownloadFolder, WindowsCe6KeepsItsUpdatesInItsOwnFolder) {
  struct Row {
    const wchar_t* text;
    const wchar_t* folder;
  } rows[] = {
      {L"Windows CE 6.0 3122", L"\\UPDATE\\KV4810CE"},
      {L"Windows CE 6.0", L"\\UPDATE\\KV4810CE"},
      {L"Windows CE 7.0 2864", L"\\UPDATE7"},
      {L"Windows CE 8.0", L"\\UPDATE7"},
      {L"Windows CE 5.0", L"\\UPDATE7"},
      {L"Windows NT 6.1 7601 Service Pack 1", L"\\UPDATE7"},
      {L"Windows CE", L"\\UPDATE7"},
      {L"", L"\\UPDATE7"},
  };
  for (const Row& r : rows) EXPECT_EQ(plat::DefaultUpdateDownloadFolder(r.text), r.folder) << plat::WideToUtf8(r.text);
}

TEST_F(KVConfigTest, ScreenIndexOutsideTheRecordsGivesTheFrontScreen) {
  ScopedSetting touch("SFO1_TOUCH_TYPE", "1"), height("SCREEN_HEIGHT", "1200");
  CapturedDebug dbg;
  CKVConfig cfg;
  for (int i : {4, -1, 100}) {
    const KV_SCR_CONFIG rec = cfg.GetScreenConfig(KV_SCR_TYPE(i));
    EXPECT_EQ(rec.strName, L"FRONT_TOUCH") << i;
    EXPECT_EQ(rec.nHeight, 600) << i;
  }
  EXPECT_EQ(cfg.GetScreenConfig(KV_SCR_REAR).nY, 720);
}

TEST_F(KVConfigTest, CopiesAnswerLikeTheOriginal) {
  ScopedSetting touch("SFO1_TOUCH_TYPE", "1"), boot("SFO1_BOOTLOADER", "B7");
  CapturedDebug dbg;
  CKVConfig cfg;
  ScopedSetting absent("SFO1_PRESENT", "0");
  CKVConfig other;
  EXPECT_NE(other.GetOSVersion(), cfg.GetOSVersion());
  other = cfg;
  const CKVConfig copy(cfg);
  for (const CKVConfig* c : {static_cast<const CKVConfig*>(&other), &copy}) {
    EXPECT_EQ(c->GetOSVersion(), KV_OS_KV4810_L);
    EXPECT_EQ(c->GetBootLoaderVersion(), L"B7");
    EXPECT_EQ(c->GetScreenConfig(KV_SCR_KEYMGR).strName, L"KEYMGR_TOUCH");
  }
  const KV_SCR_CONFIG blank;
  EXPECT_TRUE(blank.strName.empty() && blank.strReserved.empty() && blank.strPath1.empty() && blank.strPath2.empty());
}

}  // namespace
