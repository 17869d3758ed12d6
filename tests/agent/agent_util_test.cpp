// Text, number and time helpers. Time conversions are checked against the host's zone database
// in forked children, one per TZ value.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLogger.h"
#include "Util.h"
#include "agent_test_util.h"
#include "win/clock.h"

namespace {

// ---- numbers and fields -------------------------------------------------------------------

TEST(FieldToIntTest, ReadsFixedWidthFields) {
  struct Case {
    const char* field;
    int len;
    int expected;
  } cases[] = {
      {"12345", 5, 12345},
      {"  042", 5, 42},
      {"-7xyz", 5, -7},
      {"+19", 3, 19},
      {"123456", 3, 123},  // only the field's own characters
      {"00000000000000000042", 20, 42},
      {"000000000000000000042", 21, 0},  // longer than the reader's buffer
      {"abc", 3, 0},
      {"", 0, 0},
      {"12", -1, 0},
      {"99999999999", 11, INT_MAX},
      {"-99999999999", 12, INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldToInt(c.field, c.len), c.expected) << c.field << " / " << c.len;
  EXPECT_EQ(FieldToInt(nullptr, 3), 0);
}

TEST(FieldToIntTest, ReadsSixtyFourBitFields) {
  struct Case {
    const char* field;
    int len;
    int64_t expected;
  } cases[] = {
      {"0000012345", 10, 12345},
      {"00000000009876543210", 20, 9876543210LL},
      {"-9223372036854775808", 20, INT64_MIN},
      {"99999999999999999999", 20, INT64_MAX},
      {"000000000000000000001", 21, 0},
      {" 5 6", 4, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldToInt64(c.field, c.len), c.expected) << c.field;
}

TEST(BytesToUInt32HexTest, MostSignificantFirst) {
  struct Case {
    unsigned char b[4];
    uint32_t expected;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
      {{0xff, 0xff, 0xff, 0xfe}, 0xfffffffeu},
      {{0x00, 0x00, 0x01, 0x00}, 0x100u},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(BytesToUInt32Hex(c.b, &v), 1);
    EXPECT_EQ(v, c.expected);
  }
}

TEST(CountCharInStringTest, CountsOccurrences) {
  EXPECT_EQ(CountCharInString("a|b||c|", '|'), 4);
  EXPECT_EQ(CountCharInString("abc", '|'), 0);
  EXPECT_EQ(CountCharInString("", 'a'), 0);
  EXPECT_EQ(CountCharInString(nullptr, 'a'), 0);
}

TEST(ZeroPadIntTest, PadsAndCutsToTheWidth) {
  struct Case {
    int value;
    int width;
    const char* expected;
  } cases[] = {
      {42, 5, "00042"}, {0, 5, "00000"},    {99999, 5, "99999"}, {123456, 5, "12345"},
      {-42, 5, "-0042"}, {-123456, 5, "-1234"}, {7, 1, "7"},       {7, 0, ""},
      {INT_MIN, 12, "-02147483648"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_STREQ(ZeroPadInt(c.value, c.width, buf, sizeof buf), c.expected) << c.value << " width " << c.width;
    // Nothing is written past width + 1 characters.
    EXPECT_EQ(buf[c.width + 1], 'X');
  }
}

// Free room in the data segment (heap and private mappings) of this process, so that a huge
// allocation fails instead of succeeding slowly.
bool LimitDataGrowth(size_t room) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) break;
  std::fclose(f);
  if (kb == 0) return false;
  const rlim_t limit = rlim_t(kb) * 1024 + room;
  struct rlimit rl = {limit, limit};
  return setrlimit(RLIMIT_DATA, &rl) == 0;
}

TEST(ZeroPadIntTest, AHugeWidthBuildsOnlyWhatTheBufferHolds) {
  CAgentLogger::Shutdown();
  const int rc = testsupport::RunInChild([] {
    if (!LimitDataGrowth(size_t(256) << 20)) return 10;
    struct Case {
      int value;
      const char* expected;
    } cases[] = {{1, "0000000"}, {-5, "-000000"}, {INT_MAX, "0000000"}};
    for (const auto& c : cases) {
      char buf[8];
      std::memset(buf, 'X', sizeof buf);
      if (std::strcmp(ZeroPadInt(c.value, INT_MAX, buf, sizeof buf), c.expected) != 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ZeroPadIntTest, StaysInsideTheCallersBuffer) {
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_STREQ(ZeroPadInt(42, 5, buf, 3), "00");
  EXPECT_EQ(buf[3], 'X');
  EXPECT_EQ(ZeroPadInt(42, 5, buf, 0), buf);
  EXPECT_EQ(buf[0], '0');  // untouched from the call before
}

// ---- texts --------------------------------------------------------------------------------

TEST(GetNextTokenTest, SplitsKeepingEmptyFields) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
    std::string delimsSeen;  // the delimiter reported with each token ('0' for none)
  } cases[] = {
      {"a||b|c", "|", {"a", "", "b", "c"}, "|||0"},
      {"a|b|", "|", {"a", "b"}, "||"},
      {"key,1;x", ",;", {"key", "1", "x"}, ",;0"},
      {"single", "|", {"single"}, "0"},
      {"|", "|", {""}, "|"},
      {"", "|", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    int pos = 0;
    std::vector<std::string> got;
    std::string seen;
    char delim = 'z';
    while (char* tok = GetNextToken(text.data(), c.delims, &delim, &pos)) {
      got.push_back(tok);
      seen += delim ? delim : '0';
      ASSERT_LE(got.size(), 10u);
    }
    EXPECT_EQ(got, c.tokens) << c.text;
    EXPECT_EQ(seen, c.delimsSeen) << c.text;
    EXPECT_EQ(delim, 0) << c.text;
    // Once exhausted it stays exhausted, and the position stays.
    int before = pos;
    EXPECT_EQ(GetNextToken(text.data(), c.delims, nullptr, &pos), nullptr);
    EXPECT_EQ(pos, before);
  }
}

TEST(GetNextTokenTest, RefusesMissingArguments) {
  char text[] = "a|b";
  int pos = 0;
  EXPECT_EQ(GetNextToken(nullptr, "|", nullptr, &pos), nullptr);
  EXPECT_EQ(GetNextToken(text, nullptr, nullptr, &pos), nullptr);
  EXPECT_EQ(GetNextToken(text, "|", nullptr, nullptr), nullptr);
}

TEST(TrimTest, RemovesBlanksAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc \t\r\n", "abc"}, {"\t\n x y \r", "x y"}, {"    ", ""}, {"", ""}, {"abc", "abc"}, {"\va\v", "\va\v"},
  };
  for (const auto& c : cases) {
    std::string narrow = c.in;
    std::vector<char> a(narrow.begin(), narrow.end());
    a.push_back('\0');
    EXPECT_EQ(TrimA(a.data()), a.data());
    EXPECT_STREQ(a.data(), c.out);

    std::wstring wide(narrow.begin(), narrow.end());
    std::vector<wchar_t> w(wide.begin(), wide.end());
    w.push_back(L'\0');
    EXPECT_EQ(TrimW(w.data()), w.data());
    std::string out = c.out;
    EXPECT_EQ(std::wstring(w.data()), std::wstring(out.begin(), out.end()));

    TrimCString(wide);
    EXPECT_EQ(wide, std::wstring(out.begin(), out.end()));
  }
  EXPECT_EQ(TrimA(nullptr), nullptr);
  EXPECT_EQ(TrimW(nullptr), nullptr);
}

TEST(StrReplaceTest, NewBufferModes) {
  struct Case {
    const char* mode;
    const char* text;
    const char* pattern;
    const char* repl;
    const char* expected;
  } cases[] = {
      {"sn", "a#b##c#", "#", "XY", "aXYbXYXYcXY"},
      {"sn", "aaaa", "aa", "b", "bb"},
      {"sn", "aaa", "aa", "b", "ba"},
      {"sn", "none here", "#", "-", "none here"},
      {"sn", "x#y", "#", "", "xy"},
      {"tn", "a-b_c", "-_", "...", "a...b...c"},
      {"tn", "a-b_c", "-_", "", "abc"},
      {"tn", "abc", "", "+", "abc"},
  };
  for (const auto& c : cases) {
    std::string original = c.text;
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    char* out = StrReplace(c.mode, text.data(), c.pattern, c.repl);
    ASSERT_NE(out, nullptr) << c.mode << " " << c.text;
    EXPECT_NE(out, text.data());
    EXPECT_STREQ(out, c.expected);
    EXPECT_STREQ(text.data(), c.text);  // the caller's text is unchanged
    std::free(out);
  }
}

TEST(StrReplaceTest, InPlaceOnlyWhenTheResultFits) {
  char shrink[] = "a##b##";
  EXPECT_EQ(StrReplace("sr", shrink, "##", "-"), shrink);
  EXPECT_STREQ(shrink, "a-b-");

  char room[16] = "a#b";
  EXPECT_EQ(StrReplace("sr", room, "#", "XYZ", sizeof room), room);
  EXPECT_STREQ(room, "aXYZb");

  char tight[8] = "a#b#c";  // "aXYbXYc" needs exactly 8
  EXPECT_EQ(StrReplace("sr", tight, "#", "XY", sizeof tight), tight);
  EXPECT_STREQ(tight, "aXYbXYc");

  struct Case {
    const char* text;
    size_t size;
  } refused[] = {
      {"a#b", 0},  // growth with no size known
      {"a#b", 5},  // "aXYZb" needs 6
  };
  for (const auto& c : refused) {
    char buf[16];
    std::strcpy(buf, c.text);
    EXPECT_EQ(StrReplace("sr", buf, "#", "XYZ", c.size), nullptr);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(StrReplaceTest, RefusesBadModesAndArguments) {
  char text[] = "a#b";
  const char* badModes[] = {"s", "snn", "", "xn", "sx", "tq", "rn"};
  for (const char* m : badModes) EXPECT_EQ(StrReplace(m, text, "#", "-"), nullptr) << m;
  EXPECT_EQ(StrReplace("sn", text, "", "-"), nullptr);  // empty substring
  EXPECT_EQ(StrReplace(nullptr, text, "#", "-"), nullptr);
  EXPECT_EQ(StrReplace("sn", nullptr, "#", "-"), nullptr);
  EXPECT_EQ(StrReplace("sn", text, nullptr, "-"), nullptr);
  EXPECT_EQ(StrReplace("sn", text, "#", nullptr), nullptr);
  EXPECT_STREQ(text, "a#b");
}

// ---- error texts --------------------------------------------------------------------------

TEST(ErrorTextTest, GetErrorMessage) {
  struct Case {
    DWORD code;
    const wchar_t* text;
  } cases[] = {
      {2, L"The system cannot find the file specified."},
      {5, L"Access is denied."},
      {12003, L""},  // no server response text without WinINet
      {0xDEADu, L""},
  };
  for (const auto& c : cases) {
    SetLastError(1);
    std::wstring out = L"old";
    EXPECT_EQ(GetErrorMessage(c.code, out), c.text);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

TEST(ErrorTextTest, GetLastErrorText) {
  struct Case {
    DWORD code;
    const wchar_t* text;
  } cases[] = {
      {2, L"The system cannot find the file specified."},
      {87, L"The parameter is incorrect."},
      {12003, L"Unknown Error: 12003"},
      {12029, L"Unknown Error: 12029"},
      {0xDEADu, L"Unknown Error: 57005"},
      {0xFFFFFFFFu, L"Unknown Error: 4294967295"},
  };
  for (const auto& c : cases) {
    SetLastError(1234);
    std::wstring out;
    EXPECT_EQ(GetLastErrorText(c.code, out), c.text);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(GetLastError(), 1234u);
  }
}

// ---- amounts (these log) ------------------------------------------------------------------

class ConvStrToDecimalIntTest : public agenttest::AgentRootFixture {
 protected:
  ConvStrToDecimalIntTest() : AgentRootFixture("agent-util") {}
};

TEST_F(ConvStrToDecimalIntTest, Hundredths) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"12.34", 1234}, {"12.5", 1250},   {"7", 700},     {"1.999", 199},   {"0.05", 5},
      {"12.", 1200},   {".5", 50},       {"0", 0},       {"-12.34", -1234}, {" 3.10 ", 310},
      {"", 0},         {"21474836.47", INT_MAX},         {"-21474836.48", INT_MIN},
      {"0000000000000000001.25", 125},  // a 19-character whole part is still read
  };
  for (const auto& c : cases) EXPECT_EQ(ConvStrToDecimalInt(c.text), c.expected) << c.text;
  EXPECT_EQ(ConvStrToDecimalInt(nullptr), 0);
  EXPECT_EQ(ReadLog().find("[EROR]"), std::string::npos);
}

TEST_F(ConvStrToDecimalIntTest, RefusesWithAnErrorLine) {
  struct Case {
    const char* text;
    const char* logged;  // message text of the error line
  } cases[] = {
      {"12345678901234567890.5", "Whole part too long for buffer [12345678901234567890.5]"},
      {"abc", "Not a decimal amount [abc]"},
      {"12a", "Not a decimal amount [12a]"},
      {"1.2.3", "Not a decimal amount [1.2.3]"},
      {"1.2x", "Not a decimal amount [1.2x]"},
      {"-", "Not a decimal amount [-]"},
      {".", "Not a decimal amount [.]"},
      {"21474836.48", "Amount out of range [21474836.48]"},
      {"21474837", "Amount out of range [21474837]"},
      {"99999999999999999999", "Amount out of range [99999999999999999999]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvStrToDecimalInt(c.text), 0) << c.text;
  std::string log = ReadLog();
  const std::string head = "[EROR] [ConvStrToDecimalInt" + std::string(40 - 19, ' ') + "] ";
  for (const auto& c : cases)
    EXPECT_NE(log.find(head + c.logged + "\n"), std::string::npos) << c.logged << "\n" << log;
}

// ---- time ---------------------------------------------------------------------------------

TEST(TimeTest, GetUnixTimeReadsThePlatformClock) {
  plat::ManualClock clock(plat::kEpochDiff100ns + 4102444800LL * 10000000LL + 9999999);  // 2100-01-01
  plat::SetClock(&clock);
  int64_t out = 0;
  EXPECT_EQ(GetUnixTime(&out), 4102444800LL);
  EXPECT_EQ(out, 4102444800LL);
  clock.Advance(1);
  EXPECT_EQ(GetUnixTime(), 4102444801LL);
  plat::SetClock(nullptr);
}

TEST(TimeTest, AddSecondsRefusesBadArguments) {
  struct Case {
    const char* in;
    int outSize;
    int64_t seconds;
  } cases[] = {
      {"20231231235959", 15, 0},  {"20231231235959", 15, -5}, {"20231231235959", 14, 1},
      {"20231231235959", 16, 1},  {"2023123123595", 15, 1},   {"202312312359590", 15, 1},
      {"2023123123595x", 15, 1},  {"2023-2-3 12:00", 15, 1},  {nullptr, 15, 1},
  };
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, 'Q', sizeof out);
    EXPECT_EQ(AddSecondsToTimeString(c.in, out, c.outSize, c.seconds), 0) << (c.in ? c.in : "null");
    for (char ch : out) ASSERT_EQ(ch, 'Q');
  }
  EXPECT_EQ(AddSecondsToTimeString("20231231235959", nullptr, 15, 1), 0);
}

TEST(TimeTest, UtcToLocalSystemTimeRefusesMissingArguments) {
  SYSTEMTIME st = {};
  SetLastError(0);
  EXPECT_EQ(UtcToLocalSystemTime(nullptr, &st), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(UtcToLocalSystemTime(&st, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(TimeTest, TimeToTmAndTmToTimeRefuseWhatIsNoTime) {
  EXPECT_EQ(TimeToTm(nullptr), nullptr);
  const int64_t tooEarly = -11644473601LL;  // before 1601
  EXPECT_EQ(TimeToTm(&tooEarly), nullptr);
  const int64_t huge = INT64_MAX;
  EXPECT_EQ(TimeToTm(&huge), nullptr);
  EXPECT_EQ(TmToTime(nullptr), -1);
  struct tm bad = {};
  bad.tm_year = 124;
  bad.tm_mon = 1;
  bad.tm_mday = 30;  // 30 February
  EXPECT_EQ(TmToTime(&bad), -1);
  bad.tm_mday = 1;
  bad.tm_hour = 24;
  EXPECT_EQ(TmToTime(&bad), -1);
}

// Runs `body` in a forked child with TZ set; returns what it reports (empty: all well). The
// logger's writer is stopped first so that the child is forked from a quiet process.
std::string RunInZone(const char* tz, const std::function<std::string()>& body) {
  CAgentLogger::Shutdown();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  testsupport::ChildProcess child([&] {
    close(fds[0]);
    setenv("TZ", tz, 1);
    tzset();
    std::string report = body();
    size_t off = 0;
    while (off < report.size()) {
      ssize_t n = write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    return 0;
  });
  close(fds[1]);
  if (child.pid() < 0) {
    close(fds[0]);
    return "fork failed";
  }
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, size_t(n));
  close(fds[0]);
  if (child.Wait() != 0) report += "child ended abnormally\n";
  return report;
}

std::string Text14(const struct tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

struct tm Local(int64_t t) {
  time_t tt = time_t(t);
  struct tm r;
  localtime_r(&tt, &r);
  return r;
}

struct tm Utc(int64_t t) {
  time_t tt = time_t(t);
  struct tm r;
  gmtime_r(&tt, &r);
  return r;
}

// A wall time that occurs twice (the hour after clocks go back) has two answers.
bool Ambiguous(int64_t t) {
  std::string w = Text14(Local(t));
  return Text14(Local(t - 3600)) == w || Text14(Local(t + 3600)) == w || Text14(Local(t - 1800)) == w ||
         Text14(Local(t + 1800)) == w;
}

// Moments around each zone's daylight changes (2024), in the southern summer, and past 2038.
const int64_t kMoments[] = {
    0,           86399,       951782400,  // 2000-02-29
    1704067199,  1705276800,              // 2023-12-31 23:59:59, 2024-01-15 (southern summer)
    1711846799,  1711846800,              // EU spring forward 2024-03-31 01:00Z
    1729990799,  1729990800,  1729994400, // EU fall back 2024-10-27 01:00Z
    1710054000 - 1, 1710054000,           // US spring forward 2024-03-10 07:00Z
    1730613600 - 1, 1730613600,           // US fall back 2024-11-03 06:00Z
    1712419200 - 1, 1712419200,           // Sydney daylight ends 2024-04-06 16:00Z
    1728144000 - 1, 1728144000,           // Sydney daylight begins 2024-10-05 16:00Z
    1720000000,                           // July 2024
    2147483647,  2147483648,              // the 32-bit edge, 2038-01-19 03:14:07/08Z
    2208988800,  2225000000,              // 2040
    2531347200,                           // 2050-03-20
    4102444799,  4102444800,              // 2100
};

std::string CheckZone() {
  std::ostringstream errs;
  for (int64_t t : kMoments) {
    const struct tm want = Local(t);
    const std::string wantText = Text14(want);

    const struct tm* got = TimeToTm(&t);
    if (!got) {
      errs << "TimeToTm(" << t << ") failed\n";
    } else if (Text14(*got) != wantText || got->tm_wday != want.tm_wday || got->tm_yday != want.tm_yday) {
      errs << "TimeToTm(" << t << ") = " << Text14(*got) << " wday " << got->tm_wday << ", want " << wantText
           << " wday " << want.tm_wday << "\n";
    }

    struct tm back = want;
    back.tm_isdst = 1 - want.tm_isdst;  // the flag must not matter
    int64_t r = TmToTime(&back);
    if (Ambiguous(t) ? Text14(Local(r)) != wantText : r != t)
      errs << "TmToTime(" << wantText << ") = " << r << ", want " << t << "\n";

    const struct tm u = Utc(t);
    SYSTEMTIME su = {};
    su.wYear = WORD(u.tm_year + 1900);
    su.wMonth = WORD(u.tm_mon + 1);
    su.wDay = WORD(u.tm_mday);
    su.wHour = WORD(u.tm_hour);
    su.wMinute = WORD(u.tm_min);
    su.wSecond = WORD(u.tm_sec);
    su.wMilliseconds = 456;
    SYSTEMTIME sl = {};
    if (!UtcToLocalSystemTime(&su, &sl)) {
      errs << "UtcToLocalSystemTime(" << t << ") failed\n";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", sl.wYear, sl.wMonth, sl.wDay, sl.wHour, sl.wMinute,
                    sl.wSecond);
      if (buf != wantText || sl.wMilliseconds != 456)
        errs << "UtcToLocalSystemTime(" << t << ") = " << buf << ", want " << wantText << "\n";
    }

    FILETIME ft = plat::UnixSecondsToFileTime(t);
    char local[15] = {}, utc[15] = {};
    FormatFileTimeUtcLocal(&ft, local, utc);
    if (local != wantText || utc != Text14(u))
      errs << "FormatFileTimeUtcLocal(" << t << ") = " << local << "/" << utc << "\n";

    if (!Ambiguous(t)) {
      for (int64_t add : {int64_t(1), int64_t(3600), int64_t(86400) * 400}) {
        char out[15];
        std::string expected = Text14(Local(t + add));
        if (AddSecondsToTimeString(wantText.c_str(), out, 15, add) != 1 || std::string(out, 14) != expected ||
            out[14] != '\0')
          errs << "AddSecondsToTimeString(" << wantText << ", " << add << ") = " << std::string(out, 14)
               << ", want " << expected << "\n";
      }
    }
  }
  return errs.str();
}

class ZoneTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ZoneTest, ConversionsAgreeWithTheZoneDatabase) {
  EXPECT_EQ(RunInZone(GetParam(), CheckZone), "") << "TZ=" << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Australia/Sydney"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '/') c = '_';
                           return n;
                         });

TEST(TimeTest, AddSecondsAcrossYearEndsAndDaylightChanges) {
  struct Case {
    const char* tz;
    const char* in;
    int64_t seconds;
    const char* out;
  } cases[] = {
      {"UTC", "20231231235959", 1, "20240101000000"},
      {"Europe/Berlin", "20231231235959", 1, "20240101000000"},
      {"Europe/Berlin", "20240331015959", 1, "20240331030000"},       // 02:00 does not exist
      {"America/New_York", "20241103005959", 7201, "20241103020000"}, // 01:00-01:59 twice
      {"Australia/Sydney", "20240407015959", 3601, "20240407020000"}, // daylight ends at 03:00
      {"Australia/Sydney", "20241006015959", 1, "20241006030000"},    // daylight begins at 02:00
      // A skipped wall time reads as the moment an hour on, as mktime reads it: time never runs back.
      {"Europe/Berlin", "20230326023000", 1, "20230326033001"},
      {"Europe/Berlin", "20230326020000", 3600, "20230326040000"},
      {"America/New_York", "20240310025959", 1, "20240310040000"},
      {"Australia/Sydney", "20241006023000", 1800, "20241006040000"},
      {"UTC", "20380119031407", 1, "20380119031408"},
      {"America/New_York", "20991231235959", 1, "21000101000000"},
      {"Australia/Sydney", "20371231120000", 86400 * 366, "20390101120000"},
  };
  for (const auto& c : cases) {
    std::string report = RunInZone(c.tz, [&c]() -> std::string {
      char out[15];
      if (AddSecondsToTimeString(c.in, out, 15, c.seconds) != 1) return "refused";
      return std::string(out) == c.out ? "" : std::string(out);
    });
    EXPECT_EQ(report, "") << c.tz << " " << c.in << " + " << c.seconds;
  }
}

TEST(TimeTest, EachThreadHasItsOwnTimeToTmRecord) {
  const int64_t a = 1000000000, b = 2000000000;
  struct tm* mine = TimeToTm(&a);
  ASSERT_NE(mine, nullptr);
  const int year = mine->tm_year;
  struct tm* theirs = nullptr;
  std::thread([&] { theirs = TimeToTm(&b); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->tm_year, year);
}

}  // namespace
