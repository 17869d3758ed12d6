// The file manager's walks against what cp -r and rm -r leave on the same trees, its progress
// lines, and the text reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "FileMgr.h"
#include "TextFileReader.h"
#include "UpdateStateManager.h"
#include "test_support.h"
#include "win/clock.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CapturedDebug;
using testsupport::RunCommand;
using testsupport::ScopedEnv;
using testsupport::ShellQuote;
using testsupport::WriteHostFile;

// Relative path -> "dir" or the file's bytes.
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? std::string("dir") : testsupport::ReadHostFile(it->path().string());
  }
  return out;
}

class FileMgrTest : public testsupport::DeviceRootFixture {
 protected:
  FileMgrTest() : DeviceRootFixture("update-files") {}
  void MakeFile(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(Host(rel)).parent_path());
    ASSERT_TRUE(WriteHostFile(Host(rel), bytes));
  }
  void MakeDir(const std::string& rel) { fs::create_directories(Host(rel)); }
  // A tree with files at several depths, an empty folder and a read-only file.
  void MakeTree(const std::string& top) {
    MakeFile(top + "/a.txt", "alpha");
    MakeFile(top + "/Readme.TXT", "readme");
    MakeFile(top + "/m/x.bin", std::string(70000, 'x'));
    MakeFile(top + "/m/y.txt", "y");
    MakeFile(top + "/m/deep/z.txt", "zed");
    MakeDir(top + "/empty");
    MakeFile(top + "/ro.txt", "read only");
    ASSERT_EQ(chmod(Host(top + "/ro.txt").c_str(), 0444), 0);
  }
  std::string Sh(const std::string& rel) { return ShellQuote(Host(rel)); }

  ScopedEnv countPause{"UPDATE_COUNT_PAUSE_MS", "0"};
  ScopedEnv filePause{"UPDATE_FILE_PAUSE_MS", "0"};
  CFileMgr mgr;
};

TEST_F(FileMgrTest, CountEqualsTheEntriesBelowTheFolder) {
  MakeTree("src");
  int count = 0;
  ASSERT_TRUE(mgr.CountFileInDirectory(L"\\src", L"*.*", &count));
  const auto find = RunCommand("find " + Sh("src") + " -mindepth 1 | wc -l");
  EXPECT_EQ(count, std::stoi(find.out));
  // Two files and a folder of three files: 6.
  MakeFile("six/a.txt", "1");
  MakeFile("six/b.txt", "2");
  MakeFile("six/sub/c", "3");
  MakeFile("six/sub/d", "4");
  MakeFile("six/sub/e", "5");
  count = 0;
  ASSERT_TRUE(mgr.CountFileInDirectory(L"\\six", L"*.*", &count));
  EXPECT_EQ(count, 6);
}

TEST_F(FileMgrTest, CopyLeavesWhatCpLeaves) {
  MakeTree("src");
  MakeDir("dst");
  ASSERT_EQ(RunCommand("cp -r " + Sh("src") + "/. " + Sh("ref")).status, 0);
  int count = 0, done = 0;
  ASSERT_TRUE(mgr.CountFileInDirectory(L"\\src", L"*.*", &count));
  ASSERT_TRUE(mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, count));
  EXPECT_EQ(Listing(Host("dst")), Listing(Host("ref")));
  EXPECT_EQ(done, count);
  // Again over the copy, whose read-only file must be replaced.
  MakeFile("src/a.txt", "changed");
  done = 0;
  ASSERT_TRUE(mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, count));
  EXPECT_EQ(testsupport::ReadHostFile(Host("dst/a.txt")), "changed");
  EXPECT_EQ(Listing(Host("dst")).size(), Listing(Host("ref")).size());
}

TEST_F(FileMgrTest, CopyOfAnEmptyFolderSucceeds) {
  MakeDir("src/empty");
  MakeDir("dst");
  int done = 0;
  EXPECT_TRUE(mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, 1));
  EXPECT_TRUE(fs::is_directory(Host("dst/empty")));
  EXPECT_EQ(done, 1);
}

TEST_F(FileMgrTest, CopyFromAMissingFolderFails) {
  CapturedDebug debug;
  int done = 0;
  EXPECT_FALSE(mgr.CopyFileInDirectory(L"\\nowhere", L"*.*", L"\\dst", 0, &done, 0));
  EXPECT_NE(debug.Text().find(L"No. [\\nowhere\\*.*] Directory."), std::wstring::npos);
}

TEST_F(FileMgrTest, NamesDifferingOnlyInCaseAreOneFile) {
  MakeFile("src/readme.txt", "new");
  MakeFile("dst/README.TXT", "old");
  int done = 0;
  ASSERT_TRUE(mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, 0));
  const auto listing = Listing(Host("dst"));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.begin()->second, "new");
  // A mask in another case matches too.
  MakeFile("del/Trace.LOG", "t");
  MakeFile("del/keep.txt", "k");
  ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\del", L"*.log", 0, &done, 0));
  EXPECT_EQ(Listing(Host("del")), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
}

TEST_F(FileMgrTest, DeleteLeavesWhatRmLeaves) {
  MakeTree("gone");
  MakeTree("ref");
  ASSERT_EQ(RunCommand("rm -r " + Sh("ref") + "/*").status, 0);
  int done = 0;
  ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\gone", L"*.*", 0, &done, 0));
  EXPECT_EQ(Listing(Host("gone")), Listing(Host("ref")));
  EXPECT_TRUE(Listing(Host("gone")).empty());
}

TEST_F(FileMgrTest, MaskedDeleteTakesTheMatchingFileAndFolderWhole) {
  MakeFile("t/data.old", "1");
  MakeFile("t/data.txt", "2");
  MakeFile("t/cache.old/inner.txt", "3");
  MakeFile("t/cache.old/sub/more.bin", "4");
  int done = 0;
  ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\t", L"*.old", 0, &done, 0));
  EXPECT_EQ(Listing(Host("t")), (std::map<std::string, std::string>{{"data.txt", "2"}}));
}

TEST_F(FileMgrTest, ProgressLinesShowThePercentOfTheTotal) {
  // Walk order: a.txt, m, m/x.txt, m/y.txt, m/z.txt, z.txt.
  MakeFile("p/a.txt", "1");
  MakeFile("p/m/x.txt", "2");
  MakeFile("p/m/y.txt", "3");
  MakeFile("p/m/zz.txt", "4");
  MakeFile("p/z.txt", "5");
  MakeDir("q");
  int count = 0;
  ASSERT_TRUE(mgr.CountFileInDirectory(L"\\p", L"*.*", &count));
  ASSERT_EQ(count, 6);
  CScreenHelper::CreateScreenEngine(nullptr);
  CPaskin* engine = g_screenEngine.load();
  {
    CapturedDebug debug;
    int done = 0;
    ASSERT_TRUE(mgr.CopyFileInDirectory(L"\\p", L"*.*", L"\\q", 1, &done, 6));
    EXPECT_TRUE(debug.Has(L"[ Copying... ]   17% -    1/   6\rFROM : a.txt\rTO     : a.txt\n"));
    EXPECT_TRUE(debug.Has(L"[ Copying... ]   50% -    3/   6\rFROM : x.txt\rTO     : x.txt\n"));
    EXPECT_TRUE(debug.Has(L"[ Copying... ]  100% -    6/   6\rFROM : z.txt\rTO     : z.txt\n"));
    EXPECT_EQ(engine->GetScreenVariable(L"APValue2"), L"[ Copying... ]  100% -    6/   6\rFROM : z.txt\rTO     : z.txt");
  }
  {
    // Deleting counts a folder after its content: a.txt 1, x 2, y 3, zz 4, m 5, z.txt 6.
    CapturedDebug debug;
    int done = 0;
    ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\q", L"*.*", 1, &done, 6));
    EXPECT_TRUE(debug.Has(L"[ Deleting... ]   17% -    1/   6\ra.txt\n"));
    EXPECT_TRUE(debug.Has(L"[ Deleting... ]   50% -    3/   6\ry.txt\n"));
    EXPECT_EQ(done, 6);
  }
  {
    CapturedDebug debug;
    ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\p", L"a.txt", 1, nullptr, 0));
    EXPECT_TRUE(debug.Has(L"[ Deleting... ]\ra.txt\n"));
  }
  CScreenHelper::ReleaseScreenEngine();
  delete g_screenEngine.exchange(nullptr);
}

TEST_F(FileMgrTest, ReadOnlyFilesAreDeleted) {
  MakeFile("r/locked.txt", "x");
  ASSERT_EQ(chmod(Host("r/locked.txt").c_str(), 0444), 0);
  int done = 0;
  ASSERT_TRUE(mgr.DeleteFileInDirectory(L"\\r", L"*.*", 0, &done, 0));
  EXPECT_FALSE(testsupport::HostPathExists(Host("r/locked.txt")));
}

TEST_F(FileMgrTest, APathTooLongForTheWalksIsNeverCut) {
  // 254 characters is the longest path the walks take.
  const std::string folder(200, 'f');
  const std::string name(60, 'n');
  MakeFile("s/" + folder + "/" + name, "long");
  MakeFile("s/short.txt", "s");
  int count = 0;
  EXPECT_FALSE(mgr.CountFileInDirectory(L"\\s", L"*.*", &count));
  EXPECT_EQ(count, 2);  // the folder and short.txt
  MakeDir("d");
  int done = 0;
  EXPECT_FALSE(mgr.CopyFileInDirectory(L"\\s", L"*.*", L"\\d", 0, &done, 0));
  // Nothing under a shortened name.
  for (const auto& kv : Listing(Host("d"))) EXPECT_EQ(kv.first.find(std::string(50, 'n')), std::string::npos);
}

TEST_F(FileMgrTest, ExistenceTests) {
  MakeFile("e/file.txt", "1");
  EXPECT_TRUE(CFileMgr::IsFileExist(L"\\e\\file.txt"));
  EXPECT_TRUE(CFileMgr::IsFileExist(L"\\E\\FILE.TXT"));
  EXPECT_TRUE(CFileMgr::IsFileExist(L"\\e"));
  EXPECT_FALSE(CFileMgr::IsFileExist(L"\\e\\other.txt"));
  EXPECT_TRUE(CFileMgr::IsDirectory(L"\\e"));
  EXPECT_FALSE(CFileMgr::IsDirectory(L"\\e\\file.txt"));
  EXPECT_FALSE(CFileMgr::IsDirectory(L"\\none"));
}

TEST_F(FileMgrTest, WholeFolderDeleteAndCopyLeaveWhatRmAndCpLeave) {
  // The install: the old folder goes with its content, then the package's content comes in.
  MakeTree("ATM");
  MakeFile("ATM/m/deep/ro2.txt", "r");
  ASSERT_EQ(chmod(Host("ATM/m/deep/ro2.txt").c_str(), 0444), 0);
  MakeTree("MASTER");
  MakeFile("MASTER/bin/app.exe", "app");
  ASSERT_EQ(RunCommand("cp -r " + Sh("ATM") + " " + Sh("refdel") + " && rm -r " + Sh("refdel") + " </dev/null").status, 0);
  ASSERT_EQ(RunCommand("mkdir " + Sh("refcp") + " && cp -r " + Sh("MASTER") + "/. " + Sh("refcp")).status, 0);
  ASSERT_TRUE(CFileMgr::DeleteDirectory(L"\\atm"));
  EXPECT_EQ(fs::exists(Host("ATM")), fs::exists(Host("refdel")));
  ASSERT_TRUE(CFileMgr::CopyDirectory(L"\\MASTER\\*.*", L"\\ATM"));
  EXPECT_EQ(Listing(Host("ATM")), Listing(Host("refcp")));
  // Again over the copy: files (the read-only one too) are replaced, nothing is added.
  MakeFile("MASTER/a.txt", "changed");
  ASSERT_TRUE(CFileMgr::CopyDirectory(L"\\MASTER\\*.*", L"\\atm"));
  EXPECT_EQ(testsupport::ReadHostFile(Host("ATM/a.txt")), "changed");
  EXPECT_EQ(Listing(Host("ATM")).size(), Listing(Host("refcp")).size());
  // A folder without a mask is copied as the new target.
  ASSERT_EQ(RunCommand("cp -r " + Sh("MASTER") + " " + Sh("refdir")).status, 0);
  ASSERT_TRUE(CFileMgr::CopyDirectory(L"\\MASTER", L"\\copy"));
  EXPECT_EQ(Listing(Host("copy")), Listing(Host("refdir")));
}

TEST_F(FileMgrTest, WholeFolderCallsFailWithoutHarm) {
  MakeFile("src/a.txt", "a");
  MakeFile("src/sub/b.txt", "b");
  const auto before = Listing(Root());
  EXPECT_FALSE(CFileMgr::DeleteDirectory(L"\\nowhere"));
  EXPECT_FALSE(CFileMgr::CopyDirectory(L"\\nowhere\\*.*", L"\\dst"));
  EXPECT_FALSE(CFileMgr::CopyDirectory(L"\\src", L"\\src\\sub"));
  EXPECT_FALSE(CFileMgr::CopyDirectory(L"", L"\\dst"));
  EXPECT_FALSE(CFileMgr::DeleteDirectory(L""));
  EXPECT_EQ(Listing(Root()), before);
}

TEST_F(FileMgrTest, WholeFolderPathsHoldAtMost259Characters) {
  struct Case {
    size_t length;
    bool ok;
  } cases[] = {{259, true}, {260, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // "\" + 200 characters + "\" + the rest.
    const std::string folder(200, 'f');
    const std::string name(c.length - 202, 'n');
    fs::remove_all(Host(folder));
    fs::remove_all(Host("t"));
    MakeFile(folder + "/" + name, "data");
    const std::wstring path = L"\\" + std::wstring(200, L'f') + L"\\" + std::wstring(c.length - 202, L'n');
    ASSERT_EQ(path.size(), c.length);
    EXPECT_EQ(CFileMgr::CopyDirectory(path, L"\\t") != FALSE, c.ok);
    EXPECT_EQ(testsupport::HostPathExists(Host("t")), c.ok);
    const std::wstring target = L"\\" + std::wstring(200, L'f') + L"\\" + std::wstring(c.length - 202, L'm');
    MakeFile("one.txt", "1");
    EXPECT_EQ(CFileMgr::CopyDirectory(L"\\one.txt", target) != FALSE, c.ok);
    EXPECT_EQ(testsupport::HostPathExists(Host(folder + "/" + std::string(c.length - 202, 'm'))), c.ok);
    EXPECT_EQ(CFileMgr::DeleteDirectory(path) != FALSE, c.ok);
    EXPECT_EQ(testsupport::HostPathExists(Host(folder + "/" + name)), !c.ok);
  }
}

TEST(FileMgrPauses, WalksPauseTheDefaultTimesOnTheClock) {
  testsupport::TempDeviceRoot root("update-pauses");
  ScopedEnv a("UPDATE_COUNT_PAUSE_MS", nullptr);
  ScopedEnv b("UPDATE_FILE_PAUSE_MS", nullptr);
  fs::create_directories(root.Host("c/sub"));
  ASSERT_TRUE(WriteHostFile(root.Host("c/one"), "1"));
  ASSERT_TRUE(WriteHostFile(root.Host("c/sub/two"), "2"));
  plat::ManualClock clock;
  plat::SetClock(&clock);
  CFileMgr mgr;
  int count = 0;
  const uint64_t start = clock.MonotonicMs();
  EXPECT_TRUE(mgr.CountFileInDirectory(L"\\c", L"*.*", &count));
  const uint64_t waited = clock.MonotonicMs() - start;
  plat::SetClock(nullptr);
  EXPECT_EQ(count, 3);
  // 5 ms after each of the 3 entries, 10 ms at the end of each of the 2 walks.
  EXPECT_EQ(waited, 3u * 5 + 2u * 10);
}

// ---- text reader ----

TEST(TextFileReader, LinesEndInABlankWhereTheFileHadALineEnd) {
  testsupport::TempDeviceRoot root("update-text");
  const std::string longLine(3000, 'L');
  ASSERT_TRUE(WriteHostFile(root.Host("info.dat"), "Title one\r\nsecond\n" + longLine + "\nlast"));
  CTextFileReader reader;
  ASSERT_TRUE(reader.Open(L"\\info.dat"));
  std::wstring line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, L"Title one ");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, L"second ");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, std::wstring(2047, L'L'));  // at most 2047 bytes a read
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, std::wstring(3000 - 2047, L'L') + L" ");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, L"last");
  EXPECT_FALSE(reader.ReadLine(line));
  reader.Close();
  EXPECT_FALSE(reader.ReadLine(line));
  EXPECT_FALSE(reader.Open(L"\\missing.dat"));
}

}  // namespace
