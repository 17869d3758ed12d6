// The Windows-rule formatter and the run-time printf entry points built on it.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/text.h"

namespace {

struct WideCase {
  std::wstring got;
  std::wstring want;
  int line;
};
struct NarrowCase {
  std::string got;
  std::string want;
  int line;
};
#define FW(want, ...) WideCase{plat::FormatW(__VA_ARGS__), want, __LINE__}
#define FA(want, ...) NarrowCase{plat::FormatA(__VA_ARGS__), want, __LINE__}

template <typename Case>
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(FormatRule, StringAndCharacterWidthsInAWideFormat) {
  Check<WideCase>({
      FW(L"[wide]", L"[%s]", L"wide"),
      FW(L"[narrow]", L"[%S]", "narrow"),
      FW(L"[narrow]", L"[%hs]", "narrow"),
      FW(L"[wide]", L"[%ls]", L"wide"),
      FW(L"[wide]", L"[%ws]", L"wide"),
      FW(L"[narrow]", L"[%hS]", "narrow"),
      FW(L"[wide]", L"[%lS]", L"wide"),
      FW(L"[\u20AC]", L"[%c]", L'\u20AC'),
      FW(L"[\u20AC]", L"[%C]", '\x80'),  // narrow characters are ANSI (1252)
      FW(L"[\u20AC]", L"[%hc]", '\x80'),
      FW(L"[\u20AC]", L"[%lc]", L'\u20AC'),
      FW(L"[\u20AC]", L"[%wc]", L'\u20AC'),
      FW(L"[\u20ACuro \u00E9]", L"[%S]", "\x80uro \xE9"),
      FW(L"[(null)|(null)]", L"[%s|%S]", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
      FW(L"[(nu]", L"[%.3s]", static_cast<const wchar_t*>(nullptr)),
      FW(L"[  (null)]", L"[%8S]", static_cast<const char*>(nullptr)),
      FW(L"[   x|y   ]", L"[%4c|%-4C]", L'x', 'y'),
  });
}

TEST(FormatRule, StringAndCharacterWidthsInANarrowFormat) {
  Check<NarrowCase>({
      FA("[narrow]", "[%s]", "narrow"),
      FA("[wide]", "[%S]", L"wide"),
      FA("[narrow]", "[%hs]", "narrow"),
      FA("[wide]", "[%ls]", L"wide"),
      FA("[wide]", "[%ws]", L"wide"),
      FA("[x]", "[%c]", 'x'),
      FA("[\x80]", "[%C]", L'\u20AC'),  // wide arguments go out in ANSI
      FA("[\x80]", "[%lc]", L'\u20AC'),
      FA("[?]", "[%C]", L'\u4E2D'),
      FA("[\x80uro ?]", "[%S]", L"\u20ACuro \u4E2D"),
      FA("[\x80u]", "[%.2S]", L"\u20ACuro"),
      FA("[(null)|(null)]", "[%s|%S]", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)),
      FA("[   ab]", "[%5S]", L"ab"),
  });
}

TEST(FormatRule, WidthAndPrecisionCountOutputCharacters) {
  const std::string fifty(50, 'n');
  const std::wstring fiftyW(50, L'w');
  Check<WideCase>({
      FW(std::wstring(40, L'w') + L"|", L"%-40.40s|", fiftyW.c_str()),
      FW(std::wstring(40, L'n') + L"|", L"%-40.40S|", fifty.c_str()),
      FW(L"short" + std::wstring(35, L' ') + L"|", L"%-40.40s|", L"short"),
      FW(L"\u20AC\u20AC" + std::wstring(38, L' ') + L"|", L"%-40.40S|", "\x80\x80"),
      FW(L"[     abc]", L"[%8.3s]", L"abcdef"),
      FW(L"[abc     ]", L"[%-*.*s]", 8, 3, L"abcdef"),
      FW(L"[abc     ]", L"[%*.*s]", -8, 3, L"abcdef"),  // negative '*' width left-justifies
      FW(L"[abcdef]", L"[%.*s]", -1, L"abcdef"),        // negative precision is none
      FW(L"[]", L"[%.0S]", "abc"),
      FW(L"[\u20ACx]", L"[%.2S]", "\x80x\x81"),
  });
  // A precision lets an argument be an unterminated array: nothing past it is read.
  const char raw[3] = {'a', 'b', 'c'};
  const wchar_t rawW[3] = {L'a', L'b', L'c'};
  Check<WideCase>({FW(L"[abc]", L"[%.3S]", raw), FW(L"[abc]", L"[%.3s]", rawW)});
  Check<NarrowCase>({
      FA(std::string(40, 'n') + "|", "%-40.40s|", fifty.c_str()),
      FA(std::string(40, 'w') + "|", "%-40.40S|", fiftyW.c_str()),
      FA("[abc]", "[%.3s]", raw),
      FA("[abc]", "[%.3S]", rawW),
      FA("[abc     ]", "[%-*.*s]", 8, 3, "abcdef"),
  });
}

TEST(FormatNumbers, WindowsSizesAndCommonLayouts) {
  const int64_t big = INT64_MIN;
  const uint64_t ubig = UINT64_MAX;
  const LONG minusOne = -1;
  const DWORD allOnes = 0xFFFFFFFFu;
  Check<WideCase>({
      FW(L"03/07 09:05:02.045", L"%02d/%02d %02d:%02d:%02d.%03d", 3, 7, 9, 5, 2, 45),
      FW(L"0000BEEF|FFFFFFFF", L"%08X|%08X", 0xBEEF, -1),
      FW(L"-9223372036854775808", L"%I64d", big),
      FW(L"18446744073709551615|FFFFFFFFFFFFFFFF", L"%I64u|%I64X", ubig, ubig),
      FW(L"-9223372036854775808|18446744073709551615", L"%lld|%llu", big, ubig),
      FW(L"-1|4294967295|ffffffff", L"%ld|%lu|%lx", minusOne, allOnes, allOnes),  // Windows long: 32 bits
      FW(L"-1|4294967295", L"%I32d|%I32u", -1, -1),
      FW(L"4464|-56|65535|ff", L"%hd|%hhd|%hu|%hhx", 70000, 200, -1, 0x1FF),
      FW(L"18446744073709551615|-5|7", L"%zu|%Id|%jd", SIZE_MAX, intptr_t(-5), intmax_t(7)),
      FW(L"[   42]|[42   ]|[00042]", L"[%*d]|[%*d]|[%0*d]", 5, 42, -5, 42, 5, 42),
      FW(L"0000000000001234|0000000000000000", L"%p|%p", reinterpret_cast<void*>(0x1234), nullptr),
      FW(L"[    00000000DEADBEEF]", L"[%20p]", reinterpret_cast<void*>(0xDEADBEEFu)),
      FW(L"3.14|-2.50e+00|1e+06", L"%.2f|%.2e|%g", 3.14159, -2.5, 1e6),
      FW(L"100%", L"%d%%", 100),
  });
  Check<NarrowCase>({
      FA("03/07 09:05:02.045", "%02d/%02d %02d:%02d:%02d.%03d", 3, 7, 9, 5, 2, 45),
      FA("0000BEEF", "%08X", 0xBEEF),
      FA("-9223372036854775808|-1", "%I64d|%ld", big, minusOne),
  });
}

TEST(FormatRefusals, PercentNNeverWritesAndOddSpecsStayLiteral) {
  int n = 1234;
  Check<WideCase>({
      FW(L"a%nb5", L"a%nb%d", &n, 5),  // %n: its pointer is consumed, never written
      FW(L"x%5ny", L"x%5ny", &n),
      FW(L"[%y]7", L"[%y]%d", 7),  // unknown conversion consumes nothing
      FW(L"end%", L"end%"),
      FW(L"end%-5", L"end%-5"),
      FW(L"%99999999d|3", L"%99999999d|%d", 1, 3),  // absurd width: refused, argument skipped
  });
  Check<NarrowCase>({FA("a%nb5", "a%nb%d", &n, 5)});
  EXPECT_EQ(n, 1234);
  EXPECT_EQ(plat::FormatW(nullptr), L"");
}

// Every numeric spec that Windows and C read alike must print as the C library prints it.
void AppendW(std::wstring& out, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  plat::VFormatAppendW(out, fmt, ap);
  va_end(ap);
}

// Appending keeps what the string held; a null format appends nothing.
TEST(FormatAppend, KeepsTheTextBefore) {
  std::wstring out = L"x=";
  AppendW(out, L"%d [%-4s] %S %05.1f", -7, L"ab", "cd", 2.25);
  EXPECT_EQ(out, L"x=-7 [ab  ] cd 002.2");
  AppendW(out, nullptr);
  EXPECT_EQ(out, L"x=-7 [ab  ] cd 002.2");
  out.clear();
  AppendW(out, L"%%|%c", L'z');
  EXPECT_EQ(out, L"%|z");
}

TEST(FormatNumbers, MatchesTheCLibraryAcrossSpecs) {
  const char* flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", " 0", "+#", "-+ #0"};
  const char* widths[] = {"", "1", "7", "22"};
  const char* precs[] = {"", ".", ".0", ".3", ".12"};
  const int ints[] = {0, 1, -1, 42, -42, 0x7FFF, INT_MAX, INT_MIN};
  const long long wides[] = {0, -1, INT64_MAX, INT64_MIN, 0x123456789ALL};
  const double doubles[] = {0.0, -0.0, 1.5, -123.456, 0.1, 1e300, 1e-300, 123456789.0, HUGE_VAL, -HUGE_VAL, NAN};
  int compared = 0;
  for (const char* f : flags) {
    for (const char* w : widths) {
      for (const char* p : precs) {
        std::string base = std::string("%") + f + w + p;
        for (char conv : std::string("diouxX")) {
          std::string spec = base + conv;
          for (int v : ints) {
            char want[256];
            std::snprintf(want, sizeof want, spec.c_str(), v);
            EXPECT_EQ(plat::FormatA(spec.c_str(), v), want) << spec << " " << v;
            // Windows' l is the same 32-bit int.
            std::string lspec = base + 'l' + conv;
            EXPECT_EQ(plat::FormatA(lspec.c_str(), v), want) << lspec << " " << v;
            EXPECT_EQ(plat::FormatW(Widen(spec).c_str(), v), Widen(want)) << spec << " " << v;
            for (const char* sz : {"h", "hh"}) {
              std::string hspec = base + sz + conv;
              std::snprintf(want, sizeof want, hspec.c_str(), v);
              EXPECT_EQ(plat::FormatA(hspec.c_str(), v), want) << hspec << " " << v;
            }
            compared += 5;
          }
          for (long long v : wides) {
            char want[256];
            std::string llspec = base + "ll" + conv;
            std::snprintf(want, sizeof want, llspec.c_str(), v);
            EXPECT_EQ(plat::FormatA(llspec.c_str(), v), want) << llspec << " " << v;
            std::string i64spec = base + "I64" + conv;
            EXPECT_EQ(plat::FormatW(Widen(i64spec).c_str(), v), Widen(want)) << i64spec << " " << v;
            compared += 2;
          }
        }
        for (char conv : std::string("eEfFgGaA")) {
          std::string spec = base + conv;
          for (double v : doubles) {
            char want[512];
            std::snprintf(want, sizeof want, spec.c_str(), v);
            EXPECT_EQ(plat::FormatA(spec.c_str(), v), want) << spec << " " << v;
            EXPECT_EQ(plat::FormatW(Widen(spec).c_str(), v), Widen(want)) << spec << " " << v;
            std::string lspec = base + 'l' + conv;  // %lf is a double too
            EXPECT_EQ(plat::FormatA(lspec.c_str(), v), want) << lspec << " " << v;
            compared += 3;
          }
        }
      }
    }
  }
  char want[128];
  std::snprintf(want, sizeof want, "%*.*Lf|%-*.*e", 12, 3, 2.5L, -12, 2, 1.25);
  EXPECT_EQ(plat::FormatA("%*.*Lf|%-*.*e", 12, 3, 2.5L, -12, 2, 1.25), want);
  EXPECT_GT(compared, 10000);
}

// ---- Buffer entry points ------------------------------------------------------------------------

// One table for both widths: what each call returns and leaves in a buffer full of '#'.
struct BufCase {
  size_t count;
  int ret;
  const char* content;  // the buffer's start afterwards; '#' is untouched, '0' a terminator
};

template <typename Ch>
std::string Show(const Ch* buf, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += buf[i] == Ch(0) ? '0' : char(buf[i]);
  return s;
}

TEST(FormatBuffers, SnprintfFormsTerminateOnlyWhenThereIsRoom) {
  const BufCase cases[] = {
      {10, 4, "abcd0#"},
      {5, 4, "abcd0#"},
      {4, 4, "abcd##"},   // exact fit: no terminator, yet the length
      {3, -1, "abc###"},  // overflow: count characters, no terminator
      {1, -1, "a#####"},
      {0, -1, "######"},
  };
  for (const auto& c : cases) {
    wchar_t w[8];
    std::wmemset(w, L'#', 8);
    EXPECT_EQ(_snwprintf(w, c.count, L"%s%S", L"ab", "cd"), c.ret) << c.count;
    EXPECT_EQ(Show(w, 6), c.content) << c.count;
    char a[8];
    std::memset(a, '#', 8);
    EXPECT_EQ(_snprintf(a, c.count, "%s%S", "ab", L"cd"), c.ret) << c.count;
    EXPECT_EQ(Show(a, 6), c.content) << c.count;
  }
  EXPECT_EQ(_snwprintf(nullptr, 0, L"%d", 12345), 5);  // size query
  EXPECT_EQ(_snprintf(nullptr, 0, "%d", 12345), 5);
  errno = 0;
  EXPECT_EQ(_snprintf(nullptr, 4, "%d", 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The va_list forms, reached the way a logging wrapper reaches them.
int CallVsnw(wchar_t* buf, size_t count, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnwprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}
int CallVsn(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}
size_t CallBufW(wchar_t* buf, size_t count, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t r = plat::VFormatBufW(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

TEST(FormatBuffers, VaListFormsBehaveAlike) {
  wchar_t w[8];
  std::wmemset(w, L'#', 8);
  EXPECT_EQ(CallVsnw(w, 4, L"%d-%S", 12, "x"), 4);
  EXPECT_EQ(Show(w, 6), "12-x##");
  char a[8];
  std::memset(a, '#', 8);
  EXPECT_EQ(CallVsn(a, 3, "%d-%S", 12, L"x"), -1);
  EXPECT_EQ(Show(a, 6), "12-###");
  std::wmemset(w, L'#', 8);
  EXPECT_EQ(CallBufW(w, 3, L"%s", L"abcd"), 4u);  // full length, cut text terminated
  EXPECT_EQ(Show(w, 5), "ab0##");
  EXPECT_EQ(CallBufW(nullptr, 0, L"%s", L"abcd"), 4u);
}

TEST(FormatBuffers, SecureFormsAlwaysTerminate) {
  const BufCase cases[] = {
      {10, 4, "abcd0#"},
      {5, 4, "abcd0#"},
      {4, -1, "abc0##"},
      {1, -1, "0#####"},
  };
  for (const auto& c : cases) {
    wchar_t w[8];
    std::wmemset(w, L'#', 8);
    EXPECT_EQ(swprintf_s(w, c.count, L"%s%S", L"ab", "cd"), c.ret) << c.count;
    EXPECT_EQ(Show(w, 6), c.content) << c.count;
    char a[8];
    std::memset(a, '#', 8);
    EXPECT_EQ(sprintf_s(a, c.count, "%s%S", "ab", L"cd"), c.ret) << c.count;
    EXPECT_EQ(Show(a, 6), c.content) << c.count;
  }
  char a[4] = {'#', '#', '#', '#'};
  errno = 0;
  EXPECT_EQ(sprintf_s(a, 0, "x"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a[0], '#');
  EXPECT_EQ(swprintf_s(nullptr, 4, L"x"), -1);
}

TEST(FormatBuffers, WsprintfStopsAt1024Characters) {
  std::vector<wchar_t> buf(1100, L'#');
  std::wstring longText(2000, L'z');
  EXPECT_EQ(wsprintfW(buf.data(), L"%s", longText.c_str()), 1024);
  EXPECT_EQ(buf[1023], L'z');
  EXPECT_EQ(buf[1024], L'\0');
  EXPECT_EQ(buf[1025], L'#');
  EXPECT_EQ(wsprintf(buf.data(), L"%s=%lu", L"Port", DWORD(8443)), 9);
  EXPECT_EQ(std::wstring(buf.data()), L"Port=8443");
}

}  // namespace
