// Validation (unpacking), install and reboot, with packages made by Info-ZIP zip and Python's
// zipfile.
#include <gtest/gtest.h>

#include <unistd.h>

#include "states_fixture.h"

namespace statestest {
namespace {

using Files = std::vector<std::string>;

TEST_F(StatesTest, ValidateUnpacksPackagesOfBothMakers) {
  // A tree zipped by Info-ZIP, with a folder entry and a sub-folder.
  Put("src/app.exe", "exe");
  Put("src/UpdateInfo.dat", "Title\r\n");
  Put("src/res/strings.txt", "text");
  MakeDir("UPDATE7");
  const auto zipped = testsupport::RunCommand("cd " + testsupport::ShellQuote(Host("src")) +
                                              " && zip -qr " + testsupport::ShellQuote(Host("UPDATE7/MASTER7.ZIP")) +
                                              " . 2>&1");
  ASSERT_EQ(zipped.status, 0) << zipped.out;
  PyZip("UPDATE7/PATCH7.ZIP", {{"bin/new.dll", "dll"}, {"DeleteProf.dat", "\\ATM\\*.tmp\r\n"}});
  // A stale file of an earlier package in the folder must not be installed with this one.
  Put("UPDATE7/MASTER7/stale.dll", "old");

  ctx.m_nPackageType = 0;
  ASSERT_TRUE(g_upValidate.CheckValidate(&ctx));
  EXPECT_EQ(Tree("UPDATE7/MASTER7"), (Files{"UpdateInfo.dat", "app.exe", "res/strings.txt"}));
  EXPECT_EQ(Read("UPDATE7/MASTER7/res/strings.txt"), "text");
  EXPECT_EQ(engine->CurrentScreen(), L"S_FileCtrl");
  EXPECT_EQ(Var(L"APValue1"), L"Check update files");
  EXPECT_EQ(Var(L"APValue2"), L"[ Extracting... ]");

  ctx.m_nPackageType = 2;
  EXPECT_EQ(g_upValidate.Process(&ctx), L"UP_UPDATE");
  EXPECT_EQ(Tree("UPDATE7/PATCH7"), (Files{"DeleteProf.dat", "bin/new.dll"}));
  EXPECT_TRUE(Exists("Update"));
}

TEST_F(StatesTest, ValidateFailsEmptyUnreadableAndDamagedPackages) {
  PyZip("UPDATE7/MASTER7.ZIP", {});
  ctx.m_nPackageType = 0;
  EXPECT_EQ(g_upValidate.Process(&ctx), L"UP_REBOOT");  // no items

  Put("UPDATE7/MASTER7.ZIP", "this is no zip archive");
  EXPECT_FALSE(g_upValidate.CheckValidate(&ctx));
  std::filesystem::remove(Host("UPDATE7/MASTER7.ZIP"));
  EXPECT_FALSE(g_upValidate.CheckValidate(&ctx));  // no file at all

  // Five stored entries; a byte of the third one's data is flipped, so its CRC fails.
  Python("import os, zipfile\n"
         "p = os.path.join(os.environ['ROOT'], 'UPDATE7', 'PATCH7.ZIP')\n"
         "with zipfile.ZipFile(p, 'w', zipfile.ZIP_STORED) as z:\n"
         "    for i in range(1, 6):\n"
         "        z.writestr('f%d.bin' % i, ('content %d' % i) * 10)\n"
         "with zipfile.ZipFile(p) as z:\n"
         "    info = z.infolist()[2]\n"
         "data = bytearray(open(p, 'rb').read())\n"
         "name_len = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], 'little')\n"
         "extra_len = int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], 'little')\n"
         "data[info.header_offset + 30 + name_len + extra_len] ^= 0xFF\n"
         "open(p, 'wb').write(bytes(data))\n");
  ctx.m_nPackageType = 2;
  const uint64_t start = Now();
  EXPECT_FALSE(g_upValidate.CheckValidate(&ctx));
  EXPECT_EQ(Tree("UPDATE7/PATCH7"), (Files{"f1.bin", "f2.bin"}));
  EXPECT_EQ(Now() - start, 20u);  // 10 ms after each of the two items extracted
  bool logged = false;
  for (const auto& l : debug.Lines()) logged = logged || l.rfind(L"UnzipItem Failed.. Return(0x", 0) == 0;
  EXPECT_TRUE(logged);

  // Folder packages need no unpacking; no package type fails.
  for (int type : {1, 3}) {
    ctx.m_nPackageType = type;
    EXPECT_TRUE(g_upValidate.CheckValidate(&ctx)) << type;
  }
  ctx.m_nPackageType = -1;
  EXPECT_FALSE(g_upValidate.CheckValidate(&ctx));
}

TEST_F(StatesTest, HostileEntryNamesStayInsideThePackageFolder) {
  PyZip("UPDATE7/MASTER7.ZIP", {{"../../escaped1.txt", "1"},
                                {"/absolute.txt", "2"},
                                {"C:/drive.txt", "3"},
                                {"sub/../../../escaped2.txt", "4"},
                                {"..\\..\\escaped3.txt", "5"},
                                {"ok/plain.txt", "6"}});
  ctx.m_nPackageType = 0;
  EXPECT_TRUE(g_upValidate.CheckValidate(&ctx));
  const Files inside = Tree("UPDATE7/MASTER7");
  EXPECT_EQ(inside.size(), 6u);
  EXPECT_NE(std::find(inside.begin(), inside.end(), "ok/plain.txt"), inside.end());
  // Nothing landed anywhere else in the device root, nor beside it.
  for (const char* name : {"escaped1.txt", "absolute.txt", "drive.txt", "escaped2.txt", "escaped3.txt"}) {
    EXPECT_FALSE(Exists(name)) << name;
    EXPECT_FALSE(Exists(std::string("UPDATE7/") + name)) << name;
    EXPECT_FALSE(testsupport::HostPathExists(std::filesystem::path(Root()).parent_path().string() + "/" + name)) << name;
  }
}

// ---- install ----

class InstallTest : public StatesTest {
 protected:
  void OldAtm() {
    Put("ATM/Pelvor.exe", "old program");
    Put("ATM/old.dll", "old");
    Put("ATM/data/old.cfg", "old");
  }
};

TEST_F(InstallTest, AFullPackageReplacesTheApplicationFolder) {
  OldAtm();
  Put("UPDATE7/MASTER7/UpdateInfo.dat", "Release 7.2\r\nsecond line\r\n");
  Put("UPDATE7/MASTER7/Pelvor.exe", "new program");
  Put("UPDATE7/MASTER7/lib/new.dll", "new");
  ctx.m_nPackageType = 1;
  EXPECT_EQ(g_upUpdate.Process(&ctx), L"UP_REBOOT");
  EXPECT_EQ(ctx.m_nResult, 1);
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "lib/new.dll"}));
  EXPECT_EQ(Read("ATM/Pelvor.exe"), "new program");
  // The title is the first line, its line end read as a blank; the file is gone.
  EXPECT_EQ(ctx.m_strTitle, L"Release 7.2 ");
  EXPECT_EQ(Var(L"APValue1"), L"Release 7.2 ");
  EXPECT_FALSE(Exists("UPDATE7/MASTER7/UpdateInfo.dat"));
  EXPECT_EQ(Var(L"APValue2"), L"[ Finalizing... ]");
  EXPECT_TRUE(debug.Has(L" -- REMAINING FILES IN ATM PARTITION: 0\n"));
  EXPECT_TRUE(debug.Has(L" -- COPYING UPDATE FILES... DONE\n"));
}

TEST_F(InstallTest, UndeletableEntriesAndAFailedCopyFailTheFullInstall) {
  struct Row {
    int locked;           // entries of \ATM held open without delete sharing
    bool linkOut;         // the package holds a link leading out of the device root
    int result;
    Files atm;            // what \ATM holds afterwards
    const wchar_t* line;  // a log line the row must show
  } rows[] = {
      {2, false, 0, {"a.dll", "b.dll"}, L" -- REMAINING FILES IN ATM PARTITION: 2\n"},
      {1, false, 1, {"a.dll", "new.dll"}, L" -- REMAINING FILES IN ATM PARTITION: 1\n"},
      {0, true, 0, {}, L" -- COPYING UPDATE FILES... FAILED\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "locked " << r.locked << " link " << r.linkOut);
    std::filesystem::remove_all(Host("ATM"));
    std::filesystem::remove_all(Host("UPDATE7"));
    Put("ATM/a.dll", "a");
    Put("ATM/b.dll", "b");
    Put("ATM/Pelvor.exe", "program");
    Put("UPDATE7/MASTER7/new.dll", "new");
    if (r.linkOut) {
      ASSERT_EQ(symlink("/etc/hostname", Host("UPDATE7/MASTER7/zz.dll").c_str()), 0);
    }
    std::vector<HANDLE> held;
    for (int i = 0; i < r.locked; ++i) {
      const std::wstring path = i == 0 ? L"\\ATM\\a.dll" : L"\\ATM\\b.dll";
      held.push_back(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    debug.lines.clear();
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    context.m_nPackageType = 1;
    EXPECT_EQ(g_upUpdate.Process(&context), L"UP_REBOOT");
    for (HANDLE h : held) CloseHandle(h);
    EXPECT_EQ(context.m_nResult, r.result);
    EXPECT_EQ(Tree("ATM"), r.atm);
    EXPECT_TRUE(debug.Has(r.line));
    EXPECT_EQ(debug.Has(L"UPDATE FAILED.. RETRY.. SO DELETE PELVOR.EXE\n"), r.result == 0);
  }
}

TEST_F(InstallTest, DeleteProfLines) {
  const Files before = {"DATA/d1.dat", "DATA/sub/d2.dat", "LOGS/old/y.log", "LOGS/old/y.txt", "LOGS/today.log",
                        "app.exe",     "keep/deeper/only.txt", "keep/only.txt", "keep/other.txt", "run.log",
                        "x.log/inner.txt"};
  struct Row {
    const char* line;
    Files gone;
  } rows[] = {
      // An existing folder: every file in it and below.
      {"\\ATM\\DATA", {"DATA/d1.dat", "DATA/sub/d2.dat"}},
      {"\\ATM\\DATA   ", {"DATA/d1.dat", "DATA/sub/d2.dat"}},
      // A folder and a mask: matching files there and in every sub-folder, whatever its name.
      {"\\ATM\\*.log", {"LOGS/old/y.log", "LOGS/today.log", "run.log"}},
      {"\\ATM\\keep\\only.txt", {"keep/deeper/only.txt", "keep/only.txt"}},
      {"\\ATM\\LOGS\\*.*", {"LOGS/old/y.log", "LOGS/old/y.txt", "LOGS/today.log"}},
      // Skipped: a line ending in a backslash, one without a backslash, a missing folder.
      {"\\ATM\\DATA\\", {}},
      {"\\ATM\\", {}},
      {"ATM", {}},
      {"\\NOPE\\*.log", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::filesystem::remove_all(Host("ATM"));
    for (const std::string& f : before) Put("ATM/" + f, "x");
    Put("UPDATE7/PATCH7/DeleteProf.dat", std::string(r.line) + "\r\n");
    ctx.m_nPackageType = 3;
    g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
    Files expected;
    for (const std::string& f : before) {
      if (std::find(r.gone.begin(), r.gone.end(), f) == r.gone.end()) expected.push_back(f);
    }
    EXPECT_EQ(Tree("ATM"), expected);
    EXPECT_FALSE(Exists("UPDATE7/PATCH7/DeleteProf.dat"));
  }
  // Several lines in one list, each applied in turn.
  std::filesystem::remove_all(Host("ATM"));
  for (const std::string& f : before) Put("ATM/" + f, "x");
  Put("UPDATE7/PATCH7/DeleteProf.dat", "\\ATM\\*.log\r\n\\ATM\\DATA\r\n\\ATM\\keep\\other.txt");
  g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
  EXPECT_EQ(Tree("ATM"),
            (Files{"LOGS/old/y.txt", "app.exe", "keep/deeper/only.txt", "keep/only.txt", "x.log/inner.txt"}));
  EXPECT_TRUE(debug.Has(L" -- DeleteProf Folder Detected\n"));
  EXPECT_TRUE(debug.Has(L" -- DeleteProf File Information (*.log) (\\ATM)\n"));
  // No list: nothing deleted.
  debug.lines.clear();
  g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
  EXPECT_TRUE(debug.Has(L" -- DeleteProf File Open Failed\n"));
}

TEST_F(InstallTest, APatchDeletesThenCopiesOverTheApplication) {
  OldAtm();
  Put("ATM/trace.tmp", "t");
  Put("ATM/data/run.tmp", "t");
  Put("UPDATE7/PATCH7/DeleteProf.dat", "\\ATM\\*.tmp\r\n");
  Put("UPDATE7/PATCH7/old.dll", "patched");
  Put("UPDATE7/PATCH7/data/new.cfg", "new");
  ctx.m_nPackageType = 3;
  const uint64_t start = Now();
  EXPECT_EQ(g_upUpdate.Process(&ctx), L"UP_REBOOT");
  EXPECT_GE(Now() - start, 2000u);  // the pause after the deletion list
  EXPECT_EQ(ctx.m_nResult, 1);
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "data/new.cfg", "data/old.cfg", "old.dll"}));
  EXPECT_EQ(Read("ATM/old.dll"), "patched");
  EXPECT_TRUE(ctx.m_strTitle.empty());

  // A patch whose copy fails fails the install.
  Put("UPDATE7/PATCH7/old.dll", "patched");
  ASSERT_EQ(symlink("/etc/hostname", Host("UPDATE7/PATCH7/zz.dll").c_str()), 0);
  CUpdateStateManager again;
  again.m_strLocalPath = L"\\UPDATE7";
  again.m_nPackageType = 3;
  EXPECT_EQ(g_upUpdate.Process(&again), L"UP_REBOOT");
  EXPECT_EQ(again.m_nResult, 0);
  EXPECT_TRUE(debug.Has(L"[UPDATE] Failed to FileCopy in ATM [PATCH FILE]\n"));
  EXPECT_FALSE(Exists("ATM/Pelvor.exe"));
}

TEST_F(InstallTest, APatchFromAStickGetsItsTitleAndItsDeletionList) {
  OldAtm();
  Put("ATM/a.log", "l");
  Put("ATM/data/b.log", "l");
  Put("Hard Disk/PATCH7/UpdateInfo.dat", "Hotfix 3\r\n");
  Put("Hard Disk/PATCH7/DeleteProf.dat", "\\ATM\\*.log\r\n");
  Put("Hard Disk/PATCH7/fix.dll", "fix");
  ASSERT_TRUE(g_upFromUsb.CheckFormUSB(&ctx, L"\\Hard Disk"));
  EXPECT_EQ(g_upValidate.Process(&ctx), L"UP_UPDATE");
  EXPECT_EQ(g_upUpdate.Process(&ctx), L"UP_REBOOT");
  EXPECT_EQ(ctx.m_nResult, 1);
  EXPECT_EQ(ctx.m_strTitle, L"Hotfix 3 ");
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "data/old.cfg", "fix.dll", "old.dll"}));
  // The medium is left as it was.
  EXPECT_EQ(Tree("Hard Disk/PATCH7"), (Files{"DeleteProf.dat", "UpdateInfo.dat", "fix.dll"}));
}

// A folder line empties its folder whole: its files and its sub-folders go, the folder itself
// stays. A mask line takes matching files only and leaves every folder.
TEST_F(InstallTest, AFolderLineRemovesSubFoldersAndAMaskLineNone) {
  struct Row {
    const char* line;
    Files dirs;  // the folders under \ATM afterwards
  } rows[] = {
      {"\\ATM\\DATA", {"DATA", "LOGS", "LOGS/old"}},
      {"\\ATM\\LOGS\\*.log", {"DATA", "DATA/sub", "DATA/sub/deeper", "LOGS", "LOGS/old"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::filesystem::remove_all(Host("ATM"));
    Put("ATM/DATA/d1.dat", "x");
    Put("ATM/DATA/sub/deeper/d2.dat", "x");
    Put("ATM/LOGS/old/y.log", "x");
    Put("UPDATE7/PATCH7/DeleteProf.dat", std::string(r.line) + "\r\n");
    ctx.m_nPackageType = 3;
    g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
    Files dirs;
    for (auto it = std::filesystem::recursive_directory_iterator(Host("ATM"));
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) dirs.push_back(std::filesystem::relative(it->path(), Host("ATM")).generic_string());
    }
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, r.dirs);
  }
}

// A deletion list cleans up where it likes, but never the device root as a whole (the agent's log
// is there), the journal folder, the staging folder with the package being installed, or the
// agent's program folder: such a line is logged and skipped. Lines naming other folders still
// work, also where a file bears the name of one of the agent's files.
TEST_F(InstallTest, DeleteProfLinesThatWouldTakeWhatTheMachineNeedsAreSkipped) {
  ScopedEnv agent("UPDATE_AGENT_DIR", "\\Osprel");
  const Files kept = {"ATM/Pelvor.exe",          "ATM/run.log",          "ATM/LOGS/Osprel.LOG",
                      "ATM/LOGS/app.txt",        "ATM/CFG/VigilonCE.INI", "ATM/CFG/cert_cli.pem",
                      "ATM2/JNL/JNL01_20260101.dat",                    "ATM2/LOG/trace.txt",
                      "Osprel.LOG",              "Osprel/VigilonCE.INI", "Osprel/cert_cli.pem",
                      "Osprel/notes.txt",        "Osprel/rootcert_cli.pem", "Osprel/old/notes.txt",
                      "Temp/a.tmp",              "UPDATE7/PATCH7/fix.dll"};
  struct Row {
    const char* line;
    Files gone;  // empty: the line is refused
  } rows[] = {
      {"\\*.*", {}},
      {"\\*.LOG", {}},
      {"\\.", {}},
      {"\\ATM2", {}},
      {"\\ATM2\\JNL", {}},
      {"\\atm2\\jnl\\*.dat", {}},
      {"\\ATM2\\*.dat", {}},
      {"\\ATM\\..\\ATM2\\JNL", {}},
      {"\\UPDATE7", {}},
      {"\\update7\\PATCH7\\*.dll", {}},
      {"\\Osprel", {}},
      {"\\Osprel\\*.pem", {}},
      {"\\OSPREL\\*.ini", {}},
      {"\\Osprel\\*.txt", {}},
      // Other folders: the line is applied, whatever the names of the files it takes.
      {"\\Temp\\*.tmp", {"Temp/a.tmp"}},
      {"\\Osprel\\old", {"Osprel/old/notes.txt"}},
      {"\\ATM2\\LOG", {"ATM2/LOG/trace.txt"}},
      {"\\ATM\\*.log", {"ATM/run.log", "ATM/LOGS/Osprel.LOG"}},
      {"\\ATM\\LOGS", {"ATM/LOGS/Osprel.LOG", "ATM/LOGS/app.txt"}},
      {"\\ATM\\CFG\\*.*", {"ATM/CFG/VigilonCE.INI", "ATM/CFG/cert_cli.pem"}},
  };
  auto layOut = [&] {
    for (const char* dir : {"ATM", "ATM2", "Osprel", "Temp", "UPDATE7"}) std::filesystem::remove_all(Host(dir));
    for (const std::string& f : kept) Put(f, "x");
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    layOut();
    Put("UPDATE7/PATCH7/DeleteProf.dat", std::string(r.line) + "\r\n");
    debug.lines.clear();
    ctx.m_nPackageType = 3;
    g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
    for (const std::string& f : kept) {
      const bool gone = std::find(r.gone.begin(), r.gone.end(), f) != r.gone.end();
      EXPECT_EQ(Exists(f), !gone) << f;
    }
    EXPECT_EQ(debug.Has(L" -- DeleteProf Line Refused (" + plat::Utf8ToWide(r.line) + L")\n"), r.gone.empty());
  }

  // Without the setting the agent is installed beside the update program, here in the device
  // root: "\Osprel" is then a folder like any other.
  {
    ScopedEnv unset("UPDATE_AGENT_DIR", nullptr);
    layOut();
    Put("UPDATE7/PATCH7/DeleteProf.dat", "\\Osprel\\*.pem\r\n\\*.LOG\r\n");
    debug.lines.clear();
    g_upUpdate.DeleteFileBeforePatch(&ctx, L"\\UPDATE7");
    EXPECT_FALSE(Exists("Osprel/cert_cli.pem"));
    EXPECT_FALSE(Exists("Osprel/rootcert_cli.pem"));
    EXPECT_TRUE(Exists("Osprel.LOG"));
    EXPECT_TRUE(debug.Has(L" -- DeleteProf Line Refused (\\*.LOG)\n"));
  }

  // The line "\*.*" in a patch: skipped, the patch installed, and its success is true.
  layOut();
  Put("UPDATE7/PATCH7/DeleteProf.dat", "\\*.*\r\n");
  CUpdateStateManager context;
  context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
  context.m_nPackageType = 3;
  EXPECT_EQ(g_upUpdate.Process(&context), L"UP_REBOOT");
  EXPECT_EQ(context.m_nResult, 1);
  for (const std::string& f : kept) {
    if (f.rfind("UPDATE7/", 0) != 0) EXPECT_TRUE(Exists(f)) << f;
  }
  EXPECT_EQ(Read("ATM/fix.dll"), "x");
}

// Installed, a package no longer waits in the staging folder (also the downloaded-update folder):
// the zip and the folder unpacked from it go, a package of the other kind stays. A failed install
// leaves it for the next try.
TEST_F(InstallTest, AnInstalledPackageLeavesTheStagingFolder) {
  struct Row {
    int type;
    bool fails;
    Files left;  // what \UPDATE7 holds afterwards
  } rows[] = {
      {0, false, {"PATCH7.ZIP"}},
      {1, false, {"PATCH7.ZIP"}},
      {2, false, {"MASTER7.ZIP"}},
      {3, false, {"MASTER7.ZIP"}},
      // A failed install keeps its mark: its package is the next thing installed.
      {2, true, {"INSTALL.~run", "MASTER7.ZIP", "PATCH7.ZIP", "PATCH7/fix.dll"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << (r.fails ? " failing" : ""));
    std::filesystem::remove_all(Host("UPDATE7"));
    std::filesystem::remove_all(Host("ATM"));
    OldAtm();
    const bool master = r.type < 2;
    // The zip of the installed kind (when it is one) and the folder validation unpacked, and a
    // package of the other kind.
    if (r.type == 0 || r.type == 2) Put(master ? "UPDATE7/MASTER7.ZIP" : "UPDATE7/PATCH7.ZIP", "PK");
    Put(master ? "UPDATE7/MASTER7/Pelvor.exe" : "UPDATE7/PATCH7/fix.dll", "new");
    Put(master ? "UPDATE7/PATCH7.ZIP" : "UPDATE7/MASTER7.ZIP", "PK other");
    if (r.fails) ASSERT_EQ(symlink("/etc/hostname", Host("UPDATE7/PATCH7/zz.dll").c_str()), 0);
    CUpdateStateManager context;
    context.m_strDownloadPath = context.m_strLocalPath = L"\\UPDATE7";
    context.m_nPackageType = r.type;
    EXPECT_EQ(g_upUpdate.Process(&context), L"UP_REBOOT");
    EXPECT_EQ(context.m_nResult, r.fails ? 0 : 1);
    if (r.fails) std::filesystem::remove(Host("UPDATE7/PATCH7/zz.dll"));
    EXPECT_EQ(Tree("UPDATE7"), r.left);
    // The unpacked folder itself, which the file list cannot show once it is empty.
    EXPECT_EQ(Exists(master ? "UPDATE7/MASTER7" : "UPDATE7/PATCH7"), r.fails);
  }
}

// After a failed install the program is deleted; the log says so only when it is gone.
TEST_F(InstallTest, AFailedInstallReportsWhetherTheProgramWasDeleted) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "program held open" : "program free");
    std::filesystem::remove_all(Host("UPDATE7"));
    std::filesystem::remove_all(Host("ATM"));
    OldAtm();
    Put("UPDATE7/PATCH7/fix.dll", "fix");
    ASSERT_EQ(symlink("/etc/hostname", Host("UPDATE7/PATCH7/zz.dll").c_str()), 0);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (held) {
      h = CreateFileW(L"\\ATM\\Pelvor.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    debug.lines.clear();
    CUpdateStateManager context;
    context.m_strLocalPath = L"\\UPDATE7";
    context.m_nPackageType = 3;
    EXPECT_EQ(g_upUpdate.Process(&context), L"UP_REBOOT");
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(context.m_nResult, 0);
    EXPECT_EQ(Exists("ATM/Pelvor.exe"), held);
    EXPECT_EQ(debug.Has(L"UPDATE FAILED.. RETRY.. SO DELETE PELVOR.EXE\n"), !held) << Narrow(debug.Text());
    bool notDeleted = false;
    for (const auto& l : debug.Lines()) notDeleted = notDeleted || l.rfind(L"UPDATE FAILED.. PELVOR.EXE NOT DELETED.", 0) == 0;
    EXPECT_EQ(notDeleted, held) << Narrow(debug.Text());
  }
}

// The folder a repository staging reports is the local staging folder whatever the case of its
// letters and a trailing separator.
TEST(StagingFolder, TheSameFolderInAnotherSpellingIsTheLocalOne) {
  struct Row {
    const wchar_t* staged;
    bool local;
  } rows[] = {
      {L"\\UPDATE7", true},  {L"\\update7", true},        {L"\\Update7\\", true},
      {L"\\UPDATE7\\\\", true}, {L"\\UPDATE7\\MASTER7", false}, {L"\\UPDATE", false},
      {L"\\UPDATE77", false}, {L"\\Elsewhere", false},     {L"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsLocalStagingFolder(r.staged, L"\\UPDATE7"), r.local) << Narrow(r.staged);
}

// ---- reboot ----

TEST_F(StatesTest, RebootCountsDownAndRequestsTheReset) {
  struct Row {
    const wchar_t* title;
    int result;
    const wchar_t* text;
    const char* present;
  } rows[] = {
      {L"Release 7.2 ", 1, L"Release 7.2 \n\nUpdate success !!", "1"},
      {L"", 1, L"Update success !!", "1"},
      {L"", 0, L"Update failed !!", "1"},
      {L"Release 7.2 ", 0, L"Release 7.2 \n\nUpdate failed !!", "0"},  // no reset driver
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Narrow(r.text));
    std::filesystem::remove_all(Host(".platform/rst1"));
    ScopedSetting present("RST1_PRESENT", r.present);
    CUpdateStateManager context;
    context.m_strTitle = r.title;
    context.m_nResult = r.result;
    std::vector<std::wstring> shown;
    clock.onSleep = [&](uint64_t) { shown.push_back(Var(L"APValue1")); };
    debug.lines.clear();
    const uint64_t start = Now();
    EXPECT_EQ(g_upReboot.Process(&context), L"");
    clock.onSleep = nullptr;
    EXPECT_EQ(Now() - start, 15000u);  // five seconds of count-down, then ten
    ASSERT_EQ(shown.size(), 6u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(shown[i], std::wstring(r.text) + plat::FormatW(L"\n\nAfter %02d seconds, Rebooting.", 5 - i));
    EXPECT_EQ(engine->CurrentScreen(), L"S_Info");
    if (*r.present == '1') {
      EXPECT_EQ(Read(".platform/rst1/requests"), std::string(1, '\x01'));
      EXPECT_TRUE(debug.Has(L"RST1: reset requested\n"));
    } else {
      EXPECT_FALSE(Exists(".platform/rst1/requests"));
    }
  }
}

TEST_F(StatesTest, ARunFromTheDownloadedPackageToTheReset) {
  // As the agent leaves it: the package in the downloaded-update folder (the mailbox, code 3, is
  // for the banking application, which then sets the mode and starts the program).
  PyZip("UPDATE7/MASTER7.ZIP", {{"UpdateInfo.dat", "AP 9.1\r\n"}, {"Pelvor.exe", "v9.1"}, {"etc/app.ini", "[x]"}});
  Put("ATM/Pelvor.exe", "v9.0");
  Put("ATM/gone.dll", "x");
  SetMode(1);
  ScopedSetting width("SCREEN_WIDTH", "800");
  ReloadUpdateConfig();
  CUpdateStateManager context;
  context.Run(L"UP_INIT");
  EXPECT_EQ(context.m_nResult, 1);
  EXPECT_EQ(Tree("ATM"), (Files{"Pelvor.exe", "etc/app.ini"}));
  EXPECT_EQ(Read("ATM/Pelvor.exe"), "v9.1");
  EXPECT_EQ(Var(L"APValue1"), L"AP 9.1 \n\nUpdate success !!\n\nAfter 01 seconds, Rebooting.");
  EXPECT_EQ(Read(".platform/rst1/requests"), std::string(1, '\x01'));
  EXPECT_TRUE(debug.Has(L"<CUpdateStateManager::Run> Can't find state() !!\n"));
}

}  // namespace
}  // namespace statestest
