#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/error.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace {

using DeviceRootTest = testsupport::DeviceRootFixture;

// A host folder outside the device root, made for one test and removed with everything in it.
struct OutsideFolder {
  explicit OutsideFolder(std::string p) : path(std::move(p)) { made = mkdir(path.c_str(), 0777) == 0; }
  ~OutsideFolder() { std::filesystem::remove_all(path); }
  std::string path;
  bool made = false;
};

TEST_F(DeviceRootTest, MapsBothSeparatorsAndDropsDrive) {
  struct Case {
    const wchar_t* win;
    const char* rel;
  } cases[] = {
      {L"\\Osprel.LOG", "/Osprel.LOG"},
      {L"/ATM2/JNL/x.dat", "/ATM2/JNL/x.dat"},
      {L"C:\\ATM2\\JNL", "/ATM2/JNL"},
      {L"ATM2\\.\\LOG\\", "/ATM2/LOG"},
      {L"\\ATM2\\LOG\\..\\JNL", "/ATM2/JNL"},
      {L"\\", ""},
  };
  for (const auto& c : cases) {
    std::string host;
    ASSERT_TRUE(plat::MapPath(c.win, host)) << c.rel;
    EXPECT_EQ(host, plat::DeviceRoot() + c.rel);
  }
}

TEST_F(DeviceRootTest, MatchesExistingNamesIgnoringCase) {
  mkdir(Host("/ATM2").c_str(), 0777);
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/ATM2/Data.TXT"), "x"));
  std::string host;
  ASSERT_TRUE(plat::MapPath(L"\\atm2\\DATA.txt", host));
  EXPECT_EQ(host, plat::DeviceRoot() + "/ATM2/Data.TXT");
  ASSERT_TRUE(plat::MapPath(L"\\atm2\\new\\file", host));
  EXPECT_EQ(host, plat::DeviceRoot() + "/ATM2/new/file");
}

// The machine's file system folds every letter, not only ASCII ones, whatever the process locale.
TEST_F(DeviceRootTest, MatchesExistingNamesIgnoringCaseForEveryLetter) {
  struct Case {
    const char* onDisk;  // UTF-8
    const wchar_t* asked;
  } cases[] = {
      {"Donn\xC3\xA9" "es", L"\\DONN\u00C9ES"},                      // Latin-1: é/É
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", L"\\\u041F\u0420\u0418\u0412\u0415\u0422"},  // Cyrillic
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", L"\\\u03C3\u039F\u03A6\u038A\u0391"},   // Greek, accented
      {"\xC4\x80rvo", L"\\\u0101RVO"},                                  // Latin Extended-A: Ā/ā
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onDisk);
    ASSERT_EQ(mkdir(Host(std::string("/") + c.onDisk).c_str(), 0777), 0);
    std::string host;
    ASSERT_TRUE(plat::MapPath(std::wstring(c.asked) + L"\\file.txt", host));
    EXPECT_EQ(host, plat::DeviceRoot() + "/" + c.onDisk + "/file.txt");
  }
  // A different letter is a different name, not a case of the same one.
  std::string host;
  ASSERT_TRUE(plat::MapPath(L"\\DONNEES", host));
  EXPECT_EQ(host, plat::DeviceRoot() + "/DONNEES");
}

TEST_F(DeviceRootTest, NothingLeavesTheRoot) {
  symlink("/etc", Host("/out").c_str());
  const wchar_t* bad[] = {L"\\..\\etc\\passwd", L"..", L"\\a\\..\\..\\b", L"\\out\\passwd", L"\\OUT"};
  for (const wchar_t* p : bad) {
    std::string host;
    SetLastError(0);
    EXPECT_FALSE(plat::MapPath(p, host)) << host;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  std::string host;
  EXPECT_FALSE(plat::MapPath(L"", host));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

// A folder beside the root whose name begins with the root's name is still outside it; so is a
// link to it, reached directly, through a folder, or with a file name not yet made.
TEST_F(DeviceRootTest, ALinkToASiblingNamedLikeTheRootLeavesIt) {
  const OutsideFolder folder(plat::DeviceRoot() + "2");
  ASSERT_TRUE(folder.made);
  const std::string& sibling = folder.path;
  ASSERT_TRUE(testsupport::WriteHostFile(sibling + "/secret.txt", "x"));
  ASSERT_EQ(mkdir(Host("/sub").c_str(), 0777), 0);
  ASSERT_EQ(symlink(sibling.c_str(), Host("/twin").c_str()), 0);
  ASSERT_EQ(symlink(sibling.c_str(), Host("/sub/twin").c_str()), 0);
  const wchar_t* bad[] = {L"\\twin", L"\\TWIN\\secret.txt", L"\\twin\\new.txt", L"\\sub\\twin\\secret.txt"};
  for (const wchar_t* p : bad) {
    std::string host;
    SetLastError(0);
    EXPECT_FALSE(plat::MapPath(p, host)) << host;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  // A link that stays inside the root is followed.
  ASSERT_EQ(symlink(Host("/sub").c_str(), Host("/inner").c_str()), 0);
  std::string host;
  EXPECT_TRUE(plat::MapPath(L"\\inner\\twin2.txt", host));
  EXPECT_EQ(host, plat::DeviceRoot() + "/inner/twin2.txt");
}

TEST_F(DeviceRootTest, HostPathsMapBack) {
  EXPECT_EQ(plat::HostToWinPath(plat::DeviceRoot() + "/ATM2/JNL"), L"\\ATM2\\JNL");
  EXPECT_EQ(plat::HostToWinPath(plat::DeviceRoot()), L"\\");
  EXPECT_EQ(plat::HostToWinPath("/etc"), L"");
}

}  // namespace

// A lookup made for a name about to be created finds what any other lookup finds: an existing
// entry in any case, the exact spelling first where two entries differ only in case, and a link.
TEST_F(DeviceRootTest, LookupsForCreationFindWhatOthersFind) {
  for (const char* dir : {"/Top", "/Top/Mid", "/Top/Mid/Low"}) ASSERT_EQ(mkdir(Host(dir).c_str(), 0777), 0);
  for (const char* file : {"/Top/Twin.txt", "/Top/twin.txt", "/Top/Mid/Low/Twin.txt", "/Top/Mid/Low/twin.txt",
                           "/Top/Mid/Low/Only.TXT"})
    ASSERT_TRUE(testsupport::WriteHostFile(Host(file), "x"));
  ASSERT_EQ(symlink(Host("/Top/Mid").c_str(), Host("/Top/Mid/Low/Link").c_str()), 0);
  struct Case {
    const wchar_t* win;
    const char* host;
    bool found;
  } cases[] = {
      {L"\\top\\twin.txt", "/Top/twin.txt", true},
      {L"\\TOP\\Twin.txt", "/Top/Twin.txt", true},
      {L"\\top\\TWIN.TXT", nullptr, true},  // either of the two
      {L"\\top\\mid\\low\\twin.txt", "/Top/Mid/Low/twin.txt", true},
      {L"\\top\\mid\\low\\Twin.txt", "/Top/Mid/Low/Twin.txt", true},
      {L"\\top\\mid\\low\\only.txt", "/Top/Mid/Low/Only.TXT", true},
      {L"\\top\\mid\\low\\new.txt", "/Top/Mid/Low/new.txt", false},
      {L"\\top\\New", "/Top/New", false},
      {L"\\top\\mid\\low\\link\\low", "/Top/Mid/Low/Link/Low", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8(c.win));
    std::string plain, forCreation;
    bool plainFound = false, creationFound = false;
    ASSERT_TRUE(plat::MapPath(c.win, plain, plainFound));
    ASSERT_TRUE(plat::MapPath(c.win, forCreation, creationFound, true));
    if (c.host) EXPECT_EQ(plain, plat::DeviceRoot() + c.host);
    EXPECT_EQ(forCreation, plain);
    EXPECT_EQ(plainFound, c.found);
    EXPECT_EQ(creationFound, c.found);
  }
  // A new file may not take a name that exists in another case.
  SetLastError(0);
  EXPECT_EQ(CreateFileW(L"\\TOP\\MID\\LOW\\ONLY.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  EXPECT_FALSE(testsupport::HostPathExists(Host("/Top/Mid/Low/ONLY.txt")));
}

// Deep paths: their folders are found in one step when they exist as spelt and hold no link,
// component by component otherwise; both ways give the same mapping and the same refusals.
TEST_F(DeviceRootTest, DeepPathsMapLikeShallowOnes) {
  const OutsideFolder folder(plat::DeviceRoot() + "-deep-outside");
  ASSERT_TRUE(folder.made);
  const std::string& outside = folder.path;
  ASSERT_TRUE(testsupport::WriteHostFile(outside + "/secret.txt", "x"));
  ASSERT_EQ(mkdir(Host("/a").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Host("/a/b").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Host("/a/b/c").c_str(), 0777), 0);
  ASSERT_TRUE(testsupport::WriteHostFile(Host("/a/b/c/File.TXT"), "x"));
  ASSERT_EQ(symlink(outside.c_str(), Host("/a/b/out").c_str()), 0);
  ASSERT_EQ(symlink(Host("/a/b").c_str(), Host("/a/in").c_str()), 0);
  struct Case {
    const wchar_t* win;
    const char* host;  // below the root; nullptr: refused
  } cases[] = {
      {L"\\a\\b\\c\\File.TXT", "/a/b/c/File.TXT"},
      {L"\\a\\b\\c\\file.txt", "/a/b/c/File.TXT"},
      {L"\\A\\B\\C\\FILE.TXT", "/a/b/c/File.TXT"},
      {L"\\a\\b\\c\\new.txt", "/a/b/c/new.txt"},
      {L"\\a\\B\\new\\new.txt", "/a/b/new/new.txt"},
      {L"\\a\\b\\c\\File.TXT\\x", "/a/b/c/File.TXT/x"},
      {L"\\a\\in\\c\\FILE.txt", "/a/in/c/File.TXT"},
      {L"\\a\\b\\out", nullptr},
      {L"\\a\\b\\OUT", nullptr},
      {L"\\a\\b\\out\\secret.txt", nullptr},
      {L"\\a\\b\\out\\new.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8(c.win));
    std::string host;
    SetLastError(0);
    if (c.host) {
      ASSERT_TRUE(plat::MapPath(c.win, host));
      EXPECT_EQ(host, plat::DeviceRoot() + c.host);
    } else {
      EXPECT_FALSE(plat::MapPath(c.win, host)) << host;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
  }
}
