// File, path, system-identity and ini helpers, the CRC-32 calculator and the message-pumping
// wait. Peers: zlib and Python's binascii for the CRC, the system resolver (getent) for host
// lookups, /sys/class/net for the network adapters.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "Util.h"
#include "UtilDetail.h"
#include "agent_test_util.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/settings.h"

namespace {

// A command's standard output without its trailing line ends and blanks.
std::string Output(const std::string& cmd) {
  std::string out = testsupport::RunCommand(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0xFF);
  return s;
}

using testsupport::ScopedSetting;

// Each test gets its own device root and log file.
class DeviceRootTest : public agenttest::AgentRootFixture {
 protected:
  DeviceRootTest() : AgentRootFixture("agent-files") {}
};

std::string Narrow(const std::wstring& w) { return plat::WideToAnsi(w); }

// ---- CRC-32 -------------------------------------------------------------------------------

TEST(Crc32Test, CheckValueInOneOrTwoCalls) {
  crc32_ctx* crc = crc32_create();
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(crc->polynomial, 0u);  // the table is built on first use
  const char* digits = "123456789";
  EXPECT_EQ(crc32_update(crc, digits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(crc->polynomial, 0xEDB88320u);
  for (size_t split = 0; split <= 9; ++split) {
    uint32_t first = crc32_update(crc, digits, split, 0);
    EXPECT_EQ(crc32_update(crc, digits + split, 9 - split, first), 0xCBF43926u) << split;
  }
  crc32_destroy(crc);
}

TEST(Crc32Test, RandomSplitsChainedEqualZlib) {
  crc32_ctx* crc = crc32_create();
  ASSERT_NE(crc, nullptr);
  std::mt19937 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    const std::string data = RandomBytes(rng() % 5000, unsigned(round));
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
    const uLong expected = ::crc32(::crc32(0L, Z_NULL, 0), bytes, uInt(data.size()));
    uint32_t value = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t piece = std::min<size_t>(data.size() - pos, rng() % 700);
      value = crc32_update(crc, data.data() + pos, piece, value);
      pos += piece;
    }
    ASSERT_EQ(value, uint32_t(expected)) << "round " << round << " size " << data.size();
  }
  crc32_destroy(crc);
}

TEST(Crc32Test, TableAndEdgeCases) {
  crc32_ctx* crc = crc32_create();
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(crc32_make_table(crc, 0xEDB88320u), 1);
  // Published entries of the zip table.
  EXPECT_EQ(crc->table[0], 0x00000000u);
  EXPECT_EQ(crc->table[1], 0x77073096u);
  EXPECT_EQ(crc->table[128], 0xEDB88320u);
  EXPECT_EQ(crc->table[255], 0x2D02EF8Du);
  EXPECT_EQ(crc32_update(crc, "abc", 0, 0x12345678u), 0x12345678u);  // nothing to add
  // A table made for another polynomial is used as it is: CRC-32C of the digits.
  EXPECT_EQ(crc32_make_table(crc, 0x82F63B78u), 1);
  EXPECT_EQ(crc32_update(crc, "123456789", 9, 0), 0xE3069283u);
  crc32_destroy(crc);

  EXPECT_EQ(crc32_make_table(nullptr, 0xEDB88320u), 0);
  EXPECT_EQ(crc32_update(nullptr, "abc", 3, 7), 0u);
  crc32_destroy(nullptr);
}

class FileCrcTest : public DeviceRootTest {};

TEST_F(FileCrcTest, WholeFilesEqualPythonBinascii) {
  for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(12289), size_t(100000)}) {
    WriteFile("data.bin", RandomBytes(size, unsigned(size)));
    const std::string expected = Output(
        "python3 -c \"import binascii,sys;print('%08X' % binascii.crc32(open(sys.argv[1],'rb').read()))\" '" +
        Host("data.bin") + "'");
    ASSERT_EQ(expected.size(), 8u) << "python3 is needed as the peer";
    wchar_t out[9];
    GetFileCRC32(L"\\DATA.BIN", out);  // names match ignoring case
    EXPECT_EQ(Narrow(out), expected) << size;
  }
}

TEST_F(FileCrcTest, EmptyOrMissingFileGivesZeros) {
  WriteFile("empty.bin", "");
  wchar_t out[9];
  GetFileCRC32(L"\\empty.bin", out);
  EXPECT_STREQ(out, L"00000000");
  std::wmemset(out, L'x', 9);
  GetFileCRC32(L"\\missing.bin", out);
  EXPECT_STREQ(out, L"00000000");
}

TEST_F(FileCrcTest, StaysInsideTheCallersBuffer) {
  WriteFile("d.bin", "123456789");
  wchar_t out[8];
  std::wmemset(out, L'#', 8);
  GetFileCRC32(L"\\d.bin", out, 5);
  EXPECT_STREQ(out, L"CBF4");
  EXPECT_EQ(out[5], L'#');
}

// A stream that yields `good` bytes of `data` and then fails with EIO, as a disk read error
// part-way through a file does.
struct FailingSource {
  std::string data;
  size_t good;
  size_t pos = 0;
};

FILE* OpenFailingStream(FailingSource& src) {
  cookie_io_functions_t io = {};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    auto* s = static_cast<FailingSource*>(cookie);
    if (s->pos >= s->good) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, s->good - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return ssize_t(n);
  };
  return fopencookie(&src, "r", io);
}

TEST(FileCrcStreamTest, AReadFailingPartWayIsAFailureNotAShorterChecksum) {
  crc32_ctx* crc = crc32_create();
  ASSERT_NE(crc, nullptr);
  const std::string data = RandomBytes(3 * 4096, 7);
  for (size_t good : {size_t(0), size_t(4096), size_t(5000), data.size()}) {
    FailingSource src{data, good};
    FILE* f = OpenFailingStream(src);
    ASSERT_NE(f, nullptr);
    uint32_t value = 0x12345678u;
    const bool ok = util_detail::StreamCrc32(f, crc, value);
    std::fclose(f);
    EXPECT_FALSE(ok) << good;
    EXPECT_EQ(value, 0u) << good;
  }
  // The same bytes ending normally give the whole file's checksum.
  FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "r");
  ASSERT_NE(f, nullptr);
  uint32_t value = 0;
  EXPECT_TRUE(util_detail::StreamCrc32(f, crc, value));
  std::fclose(f);
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  EXPECT_EQ(value, uint32_t(::crc32(::crc32(0L, Z_NULL, 0), bytes, uInt(data.size()))));
  crc32_destroy(crc);
}

// ---- paths --------------------------------------------------------------------------------

TEST(PathTest, DirectoryAndFileName) {
  struct Case {
    const wchar_t* path;
    const wchar_t* dir;
    const wchar_t* file;
  } cases[] = {
      {L"\\ATM2\\JNL\\20240101.JNL", L"\\ATM2\\JNL\\", L"20240101.JNL"},
      {L"\\dir\\", L"\\dir\\", L""},
      {L"name.txt", L"", L"name.txt"},
      {L"", L"", L""},
      {L"a/b/c.txt", L"a/b/", L"c.txt"},
      // The last '/' wins over any '\', wherever it stands.
      {L"\\x/y\\z.txt", L"\\x/", L"y\\z.txt"},
      {L"\\only.txt", L"\\", L"only.txt"},
  };
  for (const auto& c : cases) {
    std::wstring dir, file;
    EXPECT_EQ(GetPathDirectory(dir, c.path), c.dir) << Narrow(c.path);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(GetPathFileName(file, c.path), c.file) << Narrow(c.path);
    EXPECT_EQ(file, c.file);
  }
}

TEST(PathTest, CutAtLastChar) {
  struct Case {
    const wchar_t* text;
    wchar_t c;
    const wchar_t* expected;
  } cases[] = {
      {L"a.b.c", L'.', L"a.b"},
      {L"\\ATM\\file.zip", L'\\', L"\\ATM"},
      {L"abc", L'.', L"abc"},
      {L"", L'.', L""},
      {L".", L'.', L""},
  };
  for (const auto& c : cases) {
    std::wstring s = c.text;
    EXPECT_EQ(CutAtLastChar(s, c.c), c.expected);
    wchar_t buf[32];
    std::wcscpy(buf, c.text);
    EXPECT_STREQ(CutAtLastChar(buf, c.c), c.expected);
  }
  EXPECT_EQ(CutAtLastChar(static_cast<wchar_t*>(nullptr), L'.'), nullptr);
}

// ---- folders and files --------------------------------------------------------------------

class FileHelperTest : public DeviceRootTest {};

TEST_F(FileHelperTest, CreateDirectoryTree) {
  struct Case {
    const wchar_t* path;
    const char* made;
  } cases[] = {
      {L"\\a\\b\\c", "a/b/c"},
      {L"\\a\\b\\c", "a/b/c"},  // all there already
      {L"\\t\\u\\", "t/u"},
      {L"\\f/g\\h", "f/g/h"},
      {L"\\a\\\\d", "a/d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDirectoryTree(c.path), 1) << Narrow(c.path);
    struct stat st;
    EXPECT_TRUE(stat(Host(c.made).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.made;
  }
  // A file where a folder should be: the next level cannot be made.
  WriteFile("file.txt", "x");
  EXPECT_EQ(CreateDirectoryTree(L"\\file.txt\\sub"), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateDirectoryTree(L""), 0);
}

TEST_F(FileHelperTest, DirOrFile) {
  ASSERT_EQ(mkdir(Host("folder").c_str(), 0777), 0);
  WriteFile("folder/file.txt", "data");
  WriteFile("ro.txt", "data");
  ASSERT_EQ(chmod(Host("ro.txt").c_str(), 0444), 0);
  EXPECT_EQ(GetDirORFile(L"\\folder"), 1);
  EXPECT_EQ(GetDirORFile(L"\\FOLDER\\file.txt"), 2);
  EXPECT_EQ(GetDirORFile(L"\\ro.txt"), 2);
  EXPECT_EQ(GetDirORFile(L"\\missing.txt"), 0);
  std::wstring text;
  GetErrorMessage(ERROR_FILE_NOT_FOUND, text);
  EXPECT_NE(ReadLog().find(Line("INFO", "GetDirORFile",
                                "[GetDirORFile] INVALID_FILE_ATTRIBUTES dwFileAttr [\\missing.txt] (0xFFFFFFFF) (2)[" +
                                    Narrow(text) + "]")),
            std::string::npos);
}

TEST_F(FileHelperTest, FileSize) {
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(123457)}) {
    WriteFile("sized.bin", std::string(size, 'z'));
    EXPECT_EQ(GetFileSize(L"\\sized.bin"), ULONGLONG(size));
  }
  EXPECT_EQ(GetFileSize(L"\\missing.bin"), 0u);
  std::wstring text;
  GetLastErrorText(ERROR_FILE_NOT_FOUND, text);
  EXPECT_NE(ReadLog().find(Line("INFO", "GetFileSize",
                                "[GetFileSize] failed to open [\\missing.bin] (2)[" + Narrow(text) + "]")),
            std::string::npos);

  // Opened shared for reading only: a file someone is writing cannot be measured.
  HANDLE writer = CreateFileW(L"\\sized.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(L"\\sized.bin"), 0u);
  CloseHandle(writer);
  EXPECT_EQ(GetFileSize(L"\\sized.bin"), 123457u);
}

TEST_F(FileHelperTest, BinaryFromFile) {
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
  WriteFile("bytes.bin", data);
  struct Case {
    LONG offset;
    LONG count;
    int expected;  // bytes read, or 0 / -1
  } cases[] = {
      {0, 10, 10}, {95, 10, 5}, {100, 10, 0}, {500, 10, 0}, {0, 100, 100}, {0, 1000, 100},
      {10, 0, 0},  {10, -3, 0}, {-1, 10, -1},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(size_t(std::max<LONG>(c.count, 0)) + 8, '#');
    const int n = GetBinaryFromFile(L"\\bytes.bin", buf.data(), c.offset, c.count);
    EXPECT_EQ(n, c.expected) << c.offset << "/" << c.count;
    for (int i = 0; i < n; ++i) ASSERT_EQ(buf[size_t(i)], char(c.offset + i));
    for (size_t i = size_t(std::max(n, 0)); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written past the data";
  }
  char buf[4];
  EXPECT_EQ(GetBinaryFromFile(L"\\nothere.bin", buf, 0, 4), -1);
  const std::string log = ReadLog();
  EXPECT_NE(log.find(Line("EROR", "GetBinaryFromFile", "[GetBinaryFromFile] lfileReadSize is zero(0)")),
            std::string::npos);
  EXPECT_NE(log.find(Line("EROR", "GetBinaryFromFile", "[GetBinaryFromFile] lfileReadSize is zero(-3)")),
            std::string::npos);
  EXPECT_NE(log.find("[GetBinaryFromFile] SEEK FAIL [\\bytes.bin] ["), std::string::npos);
  EXPECT_NE(log.find("[GetBinaryFromFile] OPEN FAIL [\\nothere.bin] ["), std::string::npos);
}

TEST_F(FileHelperTest, LastWriteTimeOfFirstMatch) {
  ASSERT_EQ(mkdir(Host("jnl").c_str(), 0777), 0);
  WriteFile("jnl/a.txt", "a");
  WriteFile("jnl/b.txt", "b");
  // a.txt: 2024-03-05 06:07:08 UTC; b.txt: a day later.
  const time_t t = 1709618828;
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(Host("jnl/a.txt").c_str(), tv), 0);
  tv[0].tv_sec = tv[1].tv_sec = t + 86400;
  ASSERT_EQ(utimes(Host("jnl/b.txt").c_str(), tv), 0);

  struct tm local;
  localtime_r(&t, &local);
  char expectedLocal[32];
  strftime(expectedLocal, sizeof expectedLocal, "%Y%m%d%H%M%S", &local);

  for (const wchar_t* path : {L"\\jnl\\a.txt", L"\\JNL\\*.txt"}) {
    char localText[15] = {}, utcText[15] = {};
    EXPECT_EQ(GetFileLastWriteTime(path, localText, utcText), 1) << Narrow(path);
    EXPECT_STREQ(utcText, "20240305060708");
    EXPECT_STREQ(localText, expectedLocal);
  }
  char localText[15] = {}, utcText[15] = {};
  EXPECT_EQ(GetFileLastWriteTime(L"\\jnl\\*.zip", localText, utcText), 0);
  EXPECT_STREQ(localText, "");
  EXPECT_STREQ(utcText, "");
  EXPECT_NE(ReadLog().find("[GetFileLastWriteTime] FindFirstFile error [\\jnl\\*.zip](2)["), std::string::npos);
}

TEST_F(FileHelperTest, DeleteFileVG) {
  WriteFile("gone.txt", "x");
  EXPECT_NE(DeleteFileVG(L"\\gone.txt"), FALSE);
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_EQ(DeleteFileVG(L"\\gone.txt"), FALSE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DeleteFileVG(L""), FALSE);
  EXPECT_NE(ReadLog().find(Line("EROR", "DeleteFileVG", "[DeleteFileVG] fail to DeleteFile 1 []")), std::string::npos);
}

TEST_F(FileHelperTest, MoveFileVG) {
  struct Case {
    const char* name;
    bool targetExists;
    bool sourceExists;
    const wchar_t* folder;
    char expected;
  } cases[] = {
      {"into a new folder tree", false, true, L"\\new\\deep", '1'},
      {"over an existing target", true, true, L"\\new\\deep", '1'},
      {"missing source", false, false, L"\\new\\deep", 'D'},
  };
  for (const auto& c : cases) {
    testsupport::RunCommand("rm -rf " + testsupport::ShellQuote(Host("new")) + " " +
                            testsupport::ShellQuote(Host("src.bin")));
    if (c.sourceExists) WriteFile("src.bin", "fresh content");
    if (c.targetExists) {
      ASSERT_EQ(CreateDirectoryTree(L"\\new\\deep"), 1);
      WriteFile("new/deep/dst.bin", "old");
    }
    EXPECT_EQ(MoveFileVG(L"\\src.bin", L"\\new\\deep\\dst.bin", c.folder), c.expected) << c.name;
    if (c.expected == '1') {
      EXPECT_EQ(ReadFile("new/deep/dst.bin"), "fresh content") << c.name;
      EXPECT_FALSE(Exists("src.bin")) << c.name;
    }
  }
  std::wstring text;
  GetLastErrorText(ERROR_FILE_NOT_FOUND, text);
  EXPECT_NE(ReadLog().find(Line("EROR", "MoveFileVG",
                                "failed to CopyFile [\\src.bin][\\new\\deep\\dst.bin] (2)[" + Narrow(text) + "]")),
            std::string::npos);
}

// ---- ini ----------------------------------------------------------------------------------

class IniTest : public DeviceRootTest {};

TEST_F(IniTest, ReadsValuesByTheRules) {
  WriteFile("VigilonCE.INI",
            "; agent settings\r\n"
            "[General]\r\n"
            "SVR_IP=10.0.0.1\r\n"
            "[JNLAgent]\r\n"
            ";SVR_IP=1.1.1.1\r\n"
            "TARGET_SVR_IP=9.9.9.9\r\n"
            "  SVR_IP  =   192.168.10.20   \r\n"
            "CON_PORT=7000 ; main port\r\n"
            "QUOTED=\"Some Value\"\r\n"
            "Upper=MixedCASE\r\n"
            "EMPTY=\r\n"
            "EQ=a=b\r\n"
            "[RMTCMDAgent]\r\n"
            "CON_PORT=7001\r\n"
            "[EJAgent]\n"
            "CON_PORT=7002");
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    int found;
    const wchar_t* value;
  } cases[] = {
      {L"JNLAgent", L"SVR_IP", 1, L"192.168.10.20"},  // not the comment, not the longer key
      {L"jnlagent", L"svr_ip", 1, L"192.168.10.20"},
      {L"General", L"SVR_IP", 1, L"10.0.0.1"},
      {L"JNLAgent", L"CON_PORT", 1, L"7000 ; main port"},  // only whole lines are comments
      {L"JNLAgent", L"QUOTED", 1, L"\"some value\""},      // quotes stay, the line is lower-cased
      {L"JNLAgent", L"UPPER", 1, L"mixedcase"},
      {L"JNLAgent", L"EMPTY", 1, L""},
      {L"JNLAgent", L"EQ", 1, L"a=b"},
      {L"JNLAgent", L"IP", 0, L"dflt"},               // a suffix of a key is not the key
      {L"JNLAgent", L"TARGET_SVR_IP", 1, L"9.9.9.9"},
      {L"RMTCMDAgent", L"CON_PORT", 1, L"7001"},
      {L"EJAgent", L"CON_PORT", 1, L"7002"},          // last line without a line feed
      {L"RMTCMDAgent", L"SVR_IP", 0, L"dflt"},         // the section ends at the next '['
      {L"General", L"CON_PORT", 0, L"dflt"},           // so keys of later sections are not its
      {L"General", L"QUOTED", 0, L"dflt"},
      {L"Missing", L"CON_PORT", 0, L"dflt"},
      {L"JNLAgent", L"NOKEY", 0, L"dflt"},
  };
  for (const auto& c : cases) {
    wchar_t out[64];
    std::wmemset(out, L'#', 64);
    EXPECT_EQ(ReadIniValue(c.section, c.key, L"dflt", out, 64, L"\\VigilonCE.INI"), c.found)
        << Narrow(c.section) << "/" << Narrow(c.key);
    EXPECT_STREQ(out, c.value) << Narrow(c.section) << "/" << Narrow(c.key);
  }
}

// A line whose first character is ';' is a comment: it neither opens a section nor gives a
// value; a ';' anywhere else is text.
TEST_F(IniTest, CommentLinesAreSkipped) {
  WriteFile("m.ini",
            ";[Hidden]\n"
            "KEY=from-nowhere\n"
            "[Shown]\n"
            ";KEY=commented\n"
            ";[Other]\n"
            "NAME=kept\n"
            "[Third]\n"
            "; [Hidden]\n"
            "ALSO=x\n");
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    int found;
    const wchar_t* value;
  } cases[] = {
      {L"Hidden", L"KEY", 0, L"dflt"},   // the commented header opens nothing
      {L"Hidden", L"ALSO", 0, L"dflt"},
      {L"Shown", L"KEY", 0, L"dflt"},    // nor does a commented key give a value
      {L"Shown", L"NAME", 1, L"kept"},   // and a commented header does not end the section
  };
  for (const auto& c : cases) {
    wchar_t out[32];
    EXPECT_EQ(ReadIniValue(c.section, c.key, L"dflt", out, 32, L"\\m.ini"), c.found)
        << Narrow(c.section) << "/" << Narrow(c.key);
    EXPECT_STREQ(out, c.value) << Narrow(c.section) << "/" << Narrow(c.key);
  }
}

TEST_F(IniTest, OutputIsBoundedAndMissingFileLeavesItAlone) {
  WriteFile("a.ini", "[S]\nKEY=  abcdefghij  \n");
  wchar_t out[8];
  std::wmemset(out, L'#', 8);
  EXPECT_EQ(ReadIniValue(L"S", L"KEY", L"", out, 5, L"\\a.ini"), 1);
  EXPECT_STREQ(out, L"abcd");
  EXPECT_EQ(out[5], L'#');
  std::wmemset(out, L'#', 8);
  EXPECT_EQ(ReadIniValue(L"S", L"NONE", L"default-long", out, 4, L"\\a.ini"), 0);
  EXPECT_STREQ(out, L"def");
  EXPECT_EQ(out[4], L'#');
  std::wmemset(out, L'#', 8);
  EXPECT_EQ(ReadIniValue(L"S", L"KEY", L"d", out, 8, L"\\missing.ini"), 0);
  EXPECT_EQ(out[0], L'#');
}

TEST_F(IniTest, ValueFromTheAnsiCodePage) {
  WriteFile("c.ini", "[S]\nNAME=Caf\xC9 \x80\n");  // É and the euro sign in Windows-1252
  wchar_t out[16];
  EXPECT_EQ(ReadIniValue(L"S", L"NAME", L"", out, 16, L"\\c.ini"), 1);
  EXPECT_STREQ(out, L"caf\u00C9 \u20AC");  // only ASCII letters are lower-cased
}

// ---- identity -----------------------------------------------------------------------------

class IdentityTest : public DeviceRootTest {};

TEST_F(IdentityTest, ModulePath) {
  wchar_t expected[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, expected, MAX_PATH), 0u);
  std::wstring path;
  EXPECT_EQ(GetModulePath(path), expected);
  EXPECT_EQ(path, expected);
  {
    // A path that would not fit in MAX_PATH is no path.
    ScopedSetting dir("PROGRAM_DIR", ("\\" + std::string(300, 'd')).c_str());
    path = L"previous";
    EXPECT_EQ(GetModulePath(path), L"");
    EXPECT_EQ(path, L"");
  }
}

TEST(FileVersionTest, FormatsFourPairsAndNeverMore) {
  struct Case {
    WORD parts[4];
    size_t outSize;
    const char* expected;
  } cases[] = {
      {{1, 2, 3, 4}, 8, "01020304"},
      {{12, 34, 56, 78}, 8, "12345678"},
      {{0, 0, 0, 0}, 8, "00000000"},
      {{100, 5, 65535, 3}, 8, "10005655"},  // the first eight of a longer text
      {{65535, 65535, 65535, 65535}, 8, "65535655"},
      {{1, 2, 3, 4}, 3, "010"},
  };
  for (const auto& c : cases) {
    char out[12];
    std::memset(out, '#', sizeof out);
    util_detail::FormatFileVersion(c.parts, out, c.outSize);
    EXPECT_EQ(std::string(out, std::strlen(c.expected)), c.expected);
    for (size_t i = std::strlen(c.expected); i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "written past";
  }
}

TEST_F(IdentityTest, VersionOfTheRunningProgram) {
  std::wstring self;
  GetModulePath(self);
  char out[9];
  std::memset(out, '#', 9);
  GetVersionInfo(self.c_str(), out);
  WORD parts[4];
  util_detail::ProgramFileVersion(parts);
  char expected[9];
  util_detail::FormatFileVersion(parts, expected, 8);
  EXPECT_EQ(std::string(out, 8), std::string(expected, 8));
  EXPECT_EQ(out[8], '#');  // not terminated

  // Files without a version leave the buffer alone.
  WriteFile("other.dll", "MZ");
  std::memset(out, '#', 9);
  GetVersionInfo(L"\\nope.exe", out);
  GetVersionInfo(L"\\other.dll", out);
  EXPECT_EQ(std::string(out, 9), "#########");
  const std::string log = ReadLog();
  EXPECT_NE(log.find(Line("EROR", "GetVersionInfo", "GetFileVersionInfoSize failed [\\nope.exe] (2)")),
            std::string::npos);
  EXPECT_NE(log.find(Line("EROR", "GetVersionInfo", "GetFileVersionInfoSize failed [\\other.dll] (1813)")),
            std::string::npos);
}

TEST(OSVersionTest, Format) {
  struct Case {
    DWORD id;
    const wchar_t* sp;
    const wchar_t* expected;
  } cases[] = {
      {0, L"", L"Win32s 7.0 3"},
      {1, L"", L"Windows 9x/ME 7.0 3"},
      {2, L"Service Pack 1 ", L"Windows NT 7.0 3 Service Pack 1"},
      {3, L"", L"Windows CE 7.0 3"},
      {4, L"", L"Unknown 7.0 3"},
      {99, L"  ", L"Unknown 7.0 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(util_detail::FormatOSVersion(c.id, 7, 0, 3, c.sp), c.expected);
}

TEST(OSVersionTest, FromThePlatform) {
  std::wstring out;
  {
    ScopedSetting v("OS_VERSION", nullptr);
    EXPECT_EQ(GetOSVersionString(out), 1);
    EXPECT_EQ(out, L"Windows CE 7.0 0");
  }
  {
    ScopedSetting v("OS_VERSION", "6.0.3122");
    EXPECT_EQ(GetOSVersionString(out), 1);
    EXPECT_EQ(out, L"Windows CE 6.0 3122");
  }
}

TEST_F(IdentityTest, DeviceName) {
  std::wstring name = L"before";
  EXPECT_EQ(GetDeviceName(name), 0);
  EXPECT_EQ(name, L"before");
  struct Case {
    std::string value;  // .reg data
    int result;
    std::wstring name;
  } cases[] = {
      {"\"ATM-0042\"", 1, L"ATM-0042"},
      {"\"" + std::string(128, 'n') + "\"", 1, std::wstring(128, L'n')},
      {"\"" + std::string(129, 'n') + "\"", 0, L""},
      {"dword:00000001", 0, L""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plat::RegistryImport("[HKEY_LOCAL_MACHINE\\Ident]\n\"Name\"=" + c.value + "\n"));
    name.clear();
    EXPECT_EQ(GetDeviceName(name), c.result) << c.value;
    EXPECT_EQ(name, c.name);
  }
}

TEST(MacAddressTest, PicksEthernetThenWirelessThenAny) {
  using util_detail::NetAdapter;
  const NetAdapter other{"ppp0", util_detail::kAdapterOther, {1, 1, 1, 1, 1, 1}, 6};
  const NetAdapter wifi{"wlan0", util_detail::kAdapterIeee80211, {2, 2, 2, 2, 2, 2}, 6};
  const NetAdapter wifi2{"wlan1", util_detail::kAdapterIeee80211, {3, 3, 3, 3, 3, 3}, 6};
  const NetAdapter eth{"eth0", util_detail::kAdapterEthernet, {4, 4, 4, 4, 4, 4}, 6};
  const NetAdapter eth2{"eth1", util_detail::kAdapterEthernet, {5, 5, 5, 5, 5, 5}, 6};
  struct Case {
    std::vector<NetAdapter> list;
    int expected;
  } cases[] = {
      {{other, wifi, eth, eth2}, 3},
      {{other, wifi, wifi2}, 2},
      {{other, eth}, 1},
      {{wifi, other}, 0},
      {{other}, 0},
      {{}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(util_detail::PickAdapter(c.list), c.expected);

  const NetAdapter shortAddress{"x", util_detail::kAdapterOther, {0xAB, 0xCD, 0x0F, 0, 0, 0, 0, 0}, 3};
  EXPECT_EQ(util_detail::FormatMacAddress(shortAddress), L"AB-CD-0F-00-00-00");
  const NetAdapter mac{"y", util_detail::kAdapterEthernet, {0x00, 0x1A, 0x2B, 0xFC, 0xD0, 0xE9, 0x77, 0x88}, 8};
  EXPECT_EQ(util_detail::FormatMacAddress(mac), L"00-1A-2B-FC-D0-E9");
}

class MacAddressHostTest : public DeviceRootTest {};

TEST_F(MacAddressHostTest, FromTheSetting) {
  struct Case {
    const char* setting;
    int result;
    const wchar_t* text;
    const char* logged;
  } cases[] = {
      {"00-1a-2B-3c-4D-5e", 1, L"00-1A-2B-3C-4D-5E", nullptr},
      {"de:ad:be:ef:00:01", 1, L"DE-AD-BE-EF-00-01", nullptr},
      {"none", 0, L"", "[GetMacAddress] No Network Adapters found"},
      {"00-11-22", 0, L"", "[GetMacAddress] GetAdaptersInfo failed"},
  };
  for (const auto& c : cases) {
    ScopedSetting s("MAC_ADDRESS", c.setting);
    std::wstring out = L"old";
    EXPECT_EQ(GetMacAddress(out), c.result) << c.setting;
    EXPECT_EQ(out, c.text) << c.setting;
    if (c.logged) {
      EXPECT_NE(ReadLog().find(Line("EROR", "GetMacAddress", c.logged)), std::string::npos);
    }
  }
}

// The host's own interfaces, read independently through sysfs.
TEST_F(MacAddressHostTest, FromTheHostInterfaces) {
  ScopedSetting s("MAC_ADDRESS", nullptr);
  struct If {
    int index;
    bool up;
    int type;
    std::string mac;
  };
  std::vector<If> ifs;
  const std::string list = Output("ls /sys/class/net 2>/dev/null");
  std::istringstream names(list);
  for (std::string name; names >> name;) {
    const std::string base = "/sys/class/net/" + name;
    const int arp = std::atoi(Output("cat " + base + "/type").c_str());
    std::string mac = Output("cat " + base + "/address 2>/dev/null");
    const int flags = int(std::strtol(Output("cat " + base + "/flags").c_str(), nullptr, 16));
    if ((flags & 0x8) || mac.size() != 17) continue;  // loopback, or no 6-byte hardware address
    const bool wireless =
        access((base + "/wireless").c_str(), F_OK) == 0 || access((base + "/phy80211").c_str(), F_OK) == 0;
    int type = util_detail::kAdapterOther;
    if (arp == 1) type = wireless ? util_detail::kAdapterIeee80211 : util_detail::kAdapterEthernet;
    if (arp == 801 || arp == 802 || arp == 803) type = util_detail::kAdapterIeee80211;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](char ch) { return ch == ':' ? '-' : char(toupper(ch)); });
    ifs.push_back({std::atoi(Output("cat " + base + "/ifindex").c_str()), (flags & 0x1) != 0, type, mac});
  }
  std::sort(ifs.begin(), ifs.end(), [](const If& a, const If& b) { return a.index < b.index; });
  if (std::any_of(ifs.begin(), ifs.end(), [](const If& i) { return i.up; }))
    ifs.erase(std::remove_if(ifs.begin(), ifs.end(), [](const If& i) { return !i.up; }), ifs.end());
  // The last adapter of the preferred kind, in interface order.
  std::string expected;
  for (int type : {util_detail::kAdapterEthernet, util_detail::kAdapterIeee80211, -1}) {
    if (!expected.empty()) break;
    for (const auto& i : ifs)
      if (type == -1 || i.type == type) expected = i.mac;
  }
  std::wstring out;
  const int r = GetMacAddress(out);
  EXPECT_EQ(r, expected.empty() ? 0 : 1);
  EXPECT_EQ(Narrow(out), expected);
}

// ---- host lookup --------------------------------------------------------------------------

TEST(HostPartTest, SchemesAndPathsGo) {
  struct Case {
    const wchar_t* server;
    const wchar_t* host;
  } cases[] = {
      {L"https://10.1.2.3/upload/x", L"10.1.2.3"},
      {L"http://host.example", L"host.example"},
      {L"https://http://1.2.3.4", L"1.2.3.4"},
      {L"host.example/path/more", L"host.example"},
      {L"plain", L"plain"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(util_detail::HostPart(c.server), c.host) << Narrow(c.server);
}

class LookUpHostTest : public DeviceRootTest {};

TEST_F(LookUpHostTest, AddressesAndNamesThroughTheSystemResolver) {
  const std::string localhost = Output("getent ahostsv4 localhost | awk 'NR==1{print $1}'");
  ASSERT_FALSE(localhost.empty()) << "the system resolver knows localhost";
  const std::string hostname = Output("hostname");
  const std::string hostnameAddress = Output("getent ahostsv4 '" + hostname + "' | awk 'NR==1{print $1}'");
  struct Case {
    std::wstring server;
    std::string address;
  } cases[] = {
      {L"https://10.1.2.3/path/file", "10.1.2.3"},
      {L"http://192.168.100.200", "192.168.100.200"},
      {L"255.255.255.255", "255.255.255.255"},
      {L"localhost", localhost},
      {L"https://LOCALHOST/x", localhost},
      {plat::AnsiToWide(hostname), hostnameAddress},
  };
  for (const auto& c : cases) {
    if (c.address.empty()) continue;  // the host's own name is not resolvable here
    char out[16] = {};
    EXPECT_EQ(LookUp_HOST(c.server.c_str(), out), 1) << Narrow(c.server);
    EXPECT_EQ(std::string(out), c.address) << Narrow(c.server);
  }
}

TEST_F(LookUpHostTest, UnknownNameFails) {
  char out[16] = {};
  EXPECT_EQ(LookUp_HOST(L"no-such-host.invalid", out), 0);
  EXPECT_EQ(std::string(out, 16), std::string(16, '\0'));  // the name is not put in its place
  const std::string log = ReadLog();
  // Without a name server the resolver may only say "try again".
  EXPECT_TRUE(log.find("[LookUp_HOST] WSAHOST_NOT_FOUND SVR_IP[no-such-host.invalid] -> IP[]....") !=
                  std::string::npos ||
              log.find("[LookUp_HOST] Fail to get Host Error SVR_IP[no-such-host.invalid] (") != std::string::npos)
      << log;
  EXPECT_EQ(LookUp_HOST(L"https:///path", out), 0);
}

TEST_F(LookUpHostTest, StaysInsideTheCallersBuffer) {
  char out[12];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(LookUp_HOST(L"10.100.200.123", out, 8), 1);
  EXPECT_STREQ(out, "10.100.");
  EXPECT_EQ(out[8], '#');
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(LookUp_HOST(L"localhost", out, 4), 1);
  EXPECT_EQ(std::strlen(out), 3u);
  EXPECT_EQ(out[4], '#');
}

// ---- the message-pumping wait -------------------------------------------------------------

struct PumpLog {
  std::vector<UINT> messages;
  std::vector<WPARAM> params;
};
thread_local PumpLog* t_pumpLog = nullptr;

LRESULT CALLBACK RecordingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if ((msg == WM_TIMER || msg >= WM_USER) && t_pumpLog) {
    t_pumpLog->messages.push_back(msg);
    t_pumpLog->params.push_back(wParam);
    return 0;
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

class PumpTest : public testsupport::DeviceRootFixture {
 protected:
  PumpTest() : DeviceRootFixture("agent-pump") {}
  void SetUp() override {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = L"UtilPumpTest";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, L"UtilPumpTest", L"pump", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    t_pumpLog = &log_;
  }
  void TearDown() override {
    t_pumpLog = nullptr;
    if (hwnd_) DestroyWindow(hwnd_);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    plat::SetClock(nullptr);
  }
  size_t Count(UINT msg) const { return size_t(std::count(log_.messages.begin(), log_.messages.end(), msg)); }
  // Lives until after TearDown has put the system clock back.
  void UseManualClock() {
    clock_.reset(new plat::ManualClock);
    plat::SetClock(clock_.get());
  }
  std::unique_ptr<plat::ManualClock> clock_;
  HWND hwnd_ = nullptr;
  PumpLog log_;
};

TEST_F(PumpTest, WaitsOnThePlatformClockAtLeastFiveMs) {
  UseManualClock();
  struct Case {
    DWORD ms;
    DWORD waited;
  } cases[] = {{0, 5}, {1, 5}, {5, 5}, {6, 6}, {25, 25}, {60000, 60000}};
  for (const auto& c : cases) {
    const DWORD before = GetTickCount();
    WaitWithMessagePump(c.ms);
    EXPECT_EQ(GetTickCount() - before, c.waited) << c.ms;
  }
  // On a thread without windows it is a plain sleep.
  DWORD waited = 0;
  std::thread([&] {
    const DWORD before = GetTickCount();
    WaitWithMessagePump(70);
    waited = GetTickCount() - before;
  }).join();
  EXPECT_EQ(waited, 70u);
}

TEST_F(PumpTest, TimersTickDuringTheWait) {
  UseManualClock();
  ASSERT_NE(SetTimer(hwnd_, 77, 100, nullptr), 0u);
  WaitWithMessagePump(1000);
  // Ticks at 100..900 are dispatched; the one due at the very end stays queued.
  EXPECT_GE(Count(WM_TIMER), 9u);
  EXPECT_LE(Count(WM_TIMER), 10u);
  KillTimer(hwnd_, 77);
}

TEST_F(PumpTest, DispatchesMessagesAlreadySeen) {
  UseManualClock();
  ASSERT_TRUE(PostMessageW(hwnd_, WM_USER + 1, 11, 0));
  MSG peek;
  ASSERT_TRUE(PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE));  // now it is old input
  WaitWithMessagePump(50);
  ASSERT_EQ(Count(WM_USER + 1), 1u);
  EXPECT_EQ(log_.params.back(), WPARAM(11));
}

TEST_F(PumpTest, DispatchesMessagesPostedFromAnotherThread) {
  std::thread poster([this] {
    for (WPARAM i = 0; i < 5; ++i) {
      PostMessageW(hwnd_, WM_USER + 2, i, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const DWORD before = GetTickCount();
  WaitWithMessagePump(150);
  const DWORD waited = GetTickCount() - before;
  EXPECT_GE(waited, 150u);
  // A loaded machine may hold the poster back past the first wait: pump on until its last message.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count(WM_USER + 2) < 5 && std::chrono::steady_clock::now() < end) WaitWithMessagePump(20);
  poster.join();
  EXPECT_EQ(Count(WM_USER + 2), 5u);
  EXPECT_EQ(log_.params, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
}

TEST_F(PumpTest, QuitEndsTheWaitAndStaysForTheOuterLoop) {
  UseManualClock();
  ASSERT_TRUE(PostMessageW(hwnd_, WM_USER + 3, 0, 0));
  PostQuitMessage(7);
  const DWORD before = GetTickCount();
  WaitWithMessagePump(60000);
  EXPECT_LT(GetTickCount() - before, 60000u);
  EXPECT_EQ(Count(WM_USER + 3), 1u);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, UINT(WM_QUIT));
  EXPECT_EQ(msg.wParam, WPARAM(7));
}

}  // namespace
