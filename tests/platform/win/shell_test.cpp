// The shell's file operation against what cp -r and rm -r leave on the same trees, and its
// refusals: paths past the limit, copies into themselves, links out of the device root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "test_support.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;

std::string FileText(const std::string& path) {
  struct stat st;
  // A file counts as read-only when no write bit is set for anyone, which is the result of the
  // fixture's chmod 0444. If stat fails, no suffix is added.
  const bool ro = stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
  return testsupport::ReadHostFile(path) + (ro ? " (ro)" : "");
}

// Relative path -> "dir", "link" or the file's bytes and, for a read-only file, " (ro)"; a file
// itself is listed as ".". The platform's own state is left out.
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> out;
  // When the root is a regular file it is listed as ".", so a copy of a single file can be
  // compared with cp's result.
  if (fs::is_regular_file(root)) {
    out["."] = FileText(root);
    return out;
  }
  std::error_code ec;
  // The error_code form means a missing root yields an empty map instead of throwing, and
  // iteration stops at the first error.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // rfind(..., 0) == 0 is a prefix test, so .platform and everything under it is skipped.
    if (rel.rfind(".platform", 0) == 0) continue;
    // Links are tested before directories because is_directory follows the link, which would
    // report a link to a folder as "dir".
    if (it->is_symlink())
      out[rel] = "link";
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = FileText(it->path().string());
  }
  return out;
}

// A name list as the shell takes it: each name ends in a NUL, the list in a second one.
std::wstring List(const std::wstring& name) { return name + L'\0'; }

class ShellOpTest : public testsupport::DeviceRootFixture {
 protected:
  ShellOpTest() : DeviceRootFixture("shellop") {}
  // The parent folders are created first so that deep paths can be written in a single call.
  void MakeFile(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(Host(rel)).parent_path());
    ASSERT_TRUE(testsupport::WriteHostFile(Host(rel), bytes));
  }
  void MakeDir(const std::string& rel) { fs::create_directories(Host(rel)); }
  void MakeReadOnly(const std::string& rel) { ASSERT_EQ(chmod(Host(rel).c_str(), 0444), 0); }
  // Files at several depths, an empty folder and a read-only file.
  void MakeTree(const std::string& top) {
    MakeFile(top + "/a.txt", "alpha");
    MakeFile(top + "/Readme.TXT", "readme");
    MakeFile(top + "/m/x.bin", std::string(70000, 'x'));
    MakeFile(top + "/m/deep/z.txt", "zed");
    MakeDir(top + "/empty");
    MakeFile(top + "/ro.txt", "read only");
    MakeReadOnly(top + "/ro.txt");
  }
  std::string Sh(const std::string& rel) { return ShellQuote(Host(rel)); }
  // Standard input comes from /dev/null so that no command waits for input; rm asks before
  // removing a write-protected file only when its input is a terminal.
  void Sh0(const std::string& command) { ASSERT_EQ(RunCommand(command + " </dev/null").status, 0) << command; }

  // f and t must outlive the call because op keeps only pointers into them. The aborted flag
  // starts as TRUE, so the success tests pass only when the call clears it.
  int Run(UINT func, const std::wstring& from, const std::wstring& to, BOOL* aborted = nullptr) {
    const std::wstring f = List(from), t = List(to);
    SHFILEOPSTRUCTW op = {};
    op.wFunc = func;
    op.pFrom = f.c_str();
    op.pTo = func == FO_COPY ? t.c_str() : nullptr;
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    op.fAnyOperationsAborted = TRUE;
    const int r = SHFileOperationW(&op);
    if (aborted) *aborted = op.fAnyOperationsAborted;
    return r;
  }
  int Copy(const std::wstring& from, const std::wstring& to, BOOL* aborted = nullptr) {
    return Run(FO_COPY, from, to, aborted);
  }
  int Delete(const std::wstring& from, BOOL* aborted = nullptr) { return Run(FO_DELETE, from, L"", aborted); }
};

// Each case runs the shell copy into dst and the matching cp into ref from the same src, then
// compares the two listings. When targetExists is set, both targets are created beforehand.
TEST_F(ShellOpTest, CopyLeavesWhatCpLeaves) {
  struct Case {
    const char* what;
    const wchar_t* from;
    const wchar_t* to;
    bool targetExists;
    const char* cp;  // the same copy by cp, from "src" to "ref"
  } cases[] = {
      {"folder to a new name", L"\\src", L"\\dst", false, "cp -r src ref"},
      {"folder into a folder", L"\\src", L"\\dst", true, "cp -r src ref/"},
      {"content by mask into a new folder", L"\\src\\*.*", L"\\dst", false, "mkdir ref && cp -r src/. ref"},
      {"content by mask into a folder", L"\\src\\*.*", L"\\dst", true, "cp -r src/. ref"},
      {"a file to a new name", L"\\src\\a.txt", L"\\dst", false, "cp -r src/a.txt ref"},
      {"a file into a folder", L"\\src\\a.txt", L"\\dst", true, "cp -r src/a.txt ref/"},
      {"files by mask", L"\\src\\*.txt", L"\\dst", true, "cp -r src/*.txt src/*.TXT ref/"},
  };
  MakeTree("src");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both targets are removed before every case so that one case's result cannot carry into the
    // next.
    fs::remove_all(Host("dst"));
    fs::remove_all(Host("ref"));
    if (c.targetExists) {
      MakeDir("dst");
      MakeDir("ref");
    }
    Sh0("cd " + ShellQuote(Root()) + " && " + c.cp);
    BOOL aborted = TRUE;
    EXPECT_EQ(Copy(c.from, c.to, &aborted), 0);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(Listing(Host("dst")), Listing(Host("ref")));
    // This check guards against two empty listings matching, as they would if both copies had done
    // nothing.
    EXPECT_FALSE(Listing(Host("dst")).empty());
  }
}

TEST_F(ShellOpTest, CopyReplacesFilesAndMergesFolders) {
  MakeTree("src");
  MakeFile("dst/a.txt", "old");
  MakeFile("dst/ro.txt", "old read only");
  MakeReadOnly("dst/ro.txt");
  MakeFile("dst/m/kept.txt", "kept");
  MakeFile("dst/README.txt", "old readme");  // the same name in another case
  // The reference is built by copying dst, removing ro.txt, which cp cannot open for writing, and
  // README.txt, then copying src over it.
  Sh0("mkdir -p " + Sh("ref") + " && cp -r " + Sh("dst") + "/. " + Sh("ref") + " && rm " + Sh("ref") +
      "/ro.txt && rm " + Sh("ref") + "/README.txt && cp -r " + Sh("src") + "/. " + Sh("ref"));
  ASSERT_EQ(Copy(L"\\src\\*.*", L"\\dst"), 0);
  auto got = Listing(Host("dst"));
  // One file for the two spellings, under the name it already had.
  ASSERT_EQ(got.count("README.txt"), 1u);
  EXPECT_EQ(got["README.txt"], "readme");
  // The shell kept the old spelling README.txt, while ref received the spelling Readme.TXT from
  // src, so the key is renamed before comparing.
  got["Readme.TXT"] = got["README.txt"];
  got.erase("README.txt");
  EXPECT_EQ(got, Listing(Host("ref")));
}

TEST_F(ShellOpTest, DeleteLeavesWhatRmLeaves) {
  struct Case {
    const char* what;
    const wchar_t* from;
    const char* rm;  // the same delete by rm, in "ref"
  } cases[] = {
      {"a folder", L"\\top\\t", "rm -r t"},
      {"a folder named in another case", L"\\TOP\\T", "rm -r t"},
      {"the content by mask", L"\\top\\t\\*.*", "rm -r t/*"},
      {"the matching files and folders", L"\\top\\t\\*.t*", "rm -r t/*.txt t/*.TXT"},
      {"a read-only file", L"\\top\\t\\ro.txt", "rm -r t/ro.txt"},
      {"a folder inside", L"\\top\\t\\m", "rm -r t/m"},
  };
  // Each case rebuilds top, copies it into ref, runs rm in ref, deletes through the shell in top,
  // and compares the two listings. \TOP\T reaches top/t because names match regardless of case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Host("top"));
    fs::remove_all(Host("ref"));
    MakeTree("top/t");
    // An extra read-only file deep inside the tree means any folder delete must remove read-only
    // content too, and top/keep.txt must survive every case.
    MakeFile("top/t/m/deep/ro2", "r");
    MakeReadOnly("top/t/m/deep/ro2");
    MakeFile("top/keep.txt", "k");
    Sh0("mkdir " + Sh("ref") + " && cp -r " + Sh("top") + "/. " + Sh("ref") + " && cd " + Sh("ref") + " && " + c.rm);
    BOOL aborted = TRUE;
    EXPECT_EQ(Delete(c.from, &aborted), 0);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(Listing(Host("top")), Listing(Host("ref")));
  }
}

TEST_F(ShellOpTest, ReadOnlyFoldersAreDeletedToo) {
  MakeFile("t/sub/f", "1");
  // The read-only attribute is set through the API on a folder rather than on a file, and deleting
  // its parent still removes everything.
  ASSERT_TRUE(SetFileAttributesW(L"\\t\\sub", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Delete(L"\\t"), 0);
  EXPECT_FALSE(fs::exists(Host("t")));
}

TEST_F(ShellOpTest, FailuresAreReportedAndAborted) {
  MakeTree("src");
  struct Case {
    const char* what;
    UINT func;
    const wchar_t* from;
    const wchar_t* to;
    int result;
  } cases[] = {
      {"missing source", FO_COPY, L"\\nothing", L"\\dst", ERROR_FILE_NOT_FOUND},
      {"missing source folder", FO_COPY, L"\\nothing\\*.*", L"\\dst", ERROR_PATH_NOT_FOUND},
      {"missing delete", FO_DELETE, L"\\nothing", L"", ERROR_FILE_NOT_FOUND},
      {"folder into itself", FO_COPY, L"\\src", L"\\src\\m\\in", 0x76},
      {"content into itself", FO_COPY, L"\\src\\*.*", L"\\SRC\\m", 0x76},
      {"file onto itself", FO_COPY, L"\\src\\a.txt", L"\\SRC\\A.TXT", 0x71},
      {"the device root", FO_DELETE, L"\\", L"", ERROR_ACCESS_DENIED},
      {"a move", 1, L"\\src", L"\\dst", ERROR_INVALID_PARAMETER},
  };
  // Every failing case must return its code, set the aborted flag and leave the listing of the
  // whole root exactly as this snapshot recorded it.
  const auto before = Listing(Root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BOOL aborted = FALSE;
    EXPECT_EQ(Run(c.func, c.from, c.to, &aborted), c.result);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(Listing(Root()), before);
  }
  EXPECT_EQ(SHFileOperationW(nullptr), ERROR_INVALID_PARAMETER);
  // A mask that matches nothing in an existing folder leaves nothing undone.
  EXPECT_EQ(Copy(L"\\src\\*.none", L"\\dst"), 0);
  EXPECT_EQ(Delete(L"\\src\\*.none"), 0);
}

// Two sources in one list are copied into dst: the file keeps its name and the folder arrives with
// its content. A second list then deletes both.
TEST_F(ShellOpTest, SeveralSourcesGoIntoTheTarget) {
  MakeFile("a/one.txt", "1");
  MakeFile("b/two/three.txt", "3");
  const std::wstring from = List(L"\\a\\one.txt") + List(L"\\b\\two");
  const std::wstring to = List(L"\\dst");
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_COPY;
  op.pFrom = from.c_str();
  op.pTo = to.c_str();
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
  ASSERT_EQ(SHFileOperationW(&op), 0);
  EXPECT_EQ(Listing(Host("dst")), (std::map<std::string, std::string>{
                                      {"one.txt", "1"}, {"two", "dir"}, {"two/three.txt", "3"}}));
  // The same op is reused; pTo stays set, but it plays no part in a delete.
  const std::wstring gone = List(L"\\dst\\one.txt") + List(L"\\dst\\two");
  op.wFunc = FO_DELETE;
  op.pFrom = gone.c_str();
  ASSERT_EQ(SHFileOperationW(&op), 0);
  EXPECT_TRUE(Listing(Host("dst")).empty());
}

TEST_F(ShellOpTest, PathsPastTheLimitFailAndAreNeverCut) {
  // MAX_PATH - 1 = 259 characters is the longest path.
  const std::string folder(200, 'f');
  // The folder name is 200 characters and the file name is 40, so the full path stays under the
  // limit.
  MakeFile("s/" + folder + "/" + std::string(40, 'n'), "fits");  // \s\<200>\<40>: 244 characters
  MakeFile("s/short.txt", "s");
  // Copied to \dd the long file needs 245 characters: fits; to a deeper target it does not.
  EXPECT_EQ(Copy(L"\\s", L"\\dd"), 0);
  EXPECT_EQ(Listing(Host("dd")), Listing(Host("s")));
  const std::wstring deep = L"\\" + std::wstring(20, L'd');
  BOOL aborted = FALSE;
  EXPECT_EQ(Copy(L"\\s", deep, &aborted), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(aborted);
  // Any entry outside s/ and dd/ that contains 30 n in a row would be a partial or shortened copy
  // of the long file.
  for (const auto& kv : Listing(Root()))
    EXPECT_TRUE(kv.first.find(std::string(30, 'n')) == std::string::npos || kv.first.rfind("s/", 0) == 0 ||
                kv.first.rfind("dd/", 0) == 0)
        << kv.first;
  // A name list entry of 260 characters does nothing at all.
  const std::wstring tooLong = L"\\s\\" + std::wstring(257, L'x');
  // The over-long entry is rejected before anything is deleted, so s/short.txt remains, and a
  // plain delete of \s afterwards succeeds.
  EXPECT_EQ(Delete(tooLong), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(fs::exists(Host("s/short.txt")));
  EXPECT_EQ(Delete(L"\\s"), 0);
  EXPECT_FALSE(fs::exists(Host("s")));
}

TEST_F(ShellOpTest, LinksNeverLeadOutOfTheRoot) {
  testsupport::TempDir outside("shellop-outside");
  ASSERT_TRUE(testsupport::WriteHostFile(outside.path() + "/secret.txt", "secret"));
  MakeFile("src/a.txt", "a");
  // src/out is a link that points outside the device root.
  ASSERT_EQ(symlink(outside.path().c_str(), Host("src/out").c_str()), 0);
  // Copying would read outside the root: refused, and nothing of it lands.
  EXPECT_EQ(Copy(L"\\src", L"\\dst"), ERROR_ACCESS_DENIED);
  // grep -r does not follow links it meets while recursing, so an empty output means no file under
  // the root holds the outside text.
  EXPECT_EQ(RunCommand("grep -rl secret " + Sh("") + " </dev/null").out, "");
  // Deleting neither follows the link nor removes what is outside.
  EXPECT_NE(Delete(L"\\src"), 0);
  EXPECT_TRUE(fs::exists(outside.path() + "/secret.txt"));
  EXPECT_TRUE(fs::is_symlink(Host("src/out")));
  EXPECT_FALSE(fs::exists(Host("src/a.txt")));
}

// Inside the root, deleting t removes the link itself and leaves its target folder data untouched.
// ref mirrors this setup with a link to ref/data for rm to act on.
TEST_F(ShellOpTest, ALinkInsideTheRootIsDeletedAloneAsRmDoes) {
  MakeFile("data/keep.txt", "k");
  MakeFile("t/f.txt", "f");
  ASSERT_EQ(symlink(Host("data").c_str(), Host("t/link").c_str()), 0);
  MakeFile("ref/data/keep.txt", "k");
  MakeFile("ref/t/f.txt", "f");
  ASSERT_EQ(symlink(Host("ref/data").c_str(), Host("ref/t/link").c_str()), 0);
  Sh0("rm -r " + Sh("ref/t"));
  EXPECT_EQ(Delete(L"\\t"), 0);
  EXPECT_FALSE(fs::exists(Host("t")));
  EXPECT_EQ(Listing(Host("data")), Listing(Host("ref/data")));
  EXPECT_EQ(Listing(Host("data")), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
}

}  // namespace
