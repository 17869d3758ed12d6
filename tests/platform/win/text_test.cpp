// Conversions between UTF-8, UTF-16LE, the ANSI code page and wide text, and the Win32 calls.
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/error.h"
#include "win/text.h"

namespace {

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

std::string HexW(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += std::to_string(uint32_t(c)) + ' ';
  return out;
}

// ---- UTF-8 -------------------------------------------------------------------------------------

TEST(Utf8, DecodesWellFormedAndReplacesEachIllFormedSequenceOnce) {
  const std::wstring R(1, wchar_t(0xFFFD));
  struct Case {
    std::string in;
    std::wstring want;
    bool invalid;
  } cases[] = {
      {"", L"", false},
      {"plain", L"plain", false},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3), false},
      {"\xC3\xA9", L"\u00E9", false},
      {"\xE2\x82\xAC", L"\u20AC", false},
      {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), false},
      {"\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF)), false},
      {"\xC3", R, true},                             // cut at the end
      {"\xE2\x82" "A", R + L"A", true},              // cut before an ASCII: the A survives
      {"\xF0\x9F\x98", R, true},                     // cut 4-byte sequence is one character
      {"\xF0\x9F\x98\xC3\xA9", R + L"\u00E9", true},  // ...and the next one survives
      {"\x80", R, true},                             // stray continuation
      {"\xFF\xFE", R + R, true},
      {"\xC0\xAF", R + R, true},          // overlong '/'
      {"\xE0\x80\xAF", R + R + R, true},  // overlong
      {"\xED\xA0\x80", R + R + R, true},  // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, true},  // above U+10FFFF
      {"\xF5\x80", R + R, true},
  };
  for (const auto& c : cases) {
    bool invalid = !c.invalid;
    EXPECT_EQ(plat::Utf8ToWide(c.in.data(), c.in.size(), &invalid), c.want) << Hex(c.in);
    EXPECT_EQ(invalid, c.invalid) << Hex(c.in);
    EXPECT_EQ(plat::Utf8ToWide(c.in), c.want) << Hex(c.in);
  }
}

TEST(Utf8, EncodesAndRoundTrips) {
  struct Case {
    std::wstring in;
    std::string want;
  } cases[] = {
      {L"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // a pair from UTF-16
      {std::wstring{wchar_t(0xD800), L'x'}, "\xEF\xBF\xBDx"},                 // lone surrogate
      {std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD"},
      {std::wstring(1, wchar_t(-1)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(plat::WideToUtf8(c.in)), Hex(c.want)) << HexW(c.in);

  std::wstring all;
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 97)) {
    if (cp < 0xD800 || cp > 0xDFFF) all += wchar_t(cp);
  }
  all += wchar_t(0x10FFFF);
  bool invalid = true;
  std::string u = plat::WideToUtf8(all);
  EXPECT_EQ(plat::Utf8ToWide(u.data(), u.size(), &invalid), all);
  EXPECT_FALSE(invalid);
}

// ---- UTF-16LE ----------------------------------------------------------------------------------

TEST(Utf16Le, SurrogatePairsBothWays) {
  std::wstring w = L"A\u20AC" + std::wstring(1, wchar_t(0x1F600));
  std::string bytes("A\0\xAC\x20\x3D\xD8\x00\xDE", 8);
  EXPECT_EQ(Hex(plat::WideToUtf16Le(w)), Hex(bytes));
  EXPECT_EQ(plat::Utf16LeToWide(bytes), w);

  const wchar_t R = 0xFFFD;
  struct Case {
    std::string in;
    std::wstring want;
  } bad[] = {
      {std::string("\x00\xD8" "A\0", 4), std::wstring{R, L'A'}},  // high surrogate alone
      {std::string("\x00\xDC", 2), std::wstring{R}},              // low surrogate alone
      {std::string("A\0B", 3), std::wstring{L'A', R}},            // cut after one byte
  };
  for (const auto& c : bad) EXPECT_EQ(plat::Utf16LeToWide(c.in), c.want) << Hex(c.in);
}

// ---- The ANSI code page (1252 here; other pages run in child processes below) ------------------

// What the host's iconv says of one 1252 byte: false when it leaves it undefined.
bool IconvCp1252(unsigned char b, wchar_t& out) {
  iconv_t cd = iconv_open("WCHAR_T", "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char in = char(b);
  char* ip = &in;
  size_t il = 1;
  char* op = reinterpret_cast<char*>(&out);
  size_t ol = sizeof out;
  bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && ol == 0;
  iconv_close(cd);
  return ok;
}

TEST(AnsiCp1252, EveryByteMapsAsWindowsDoesAndRoundTrips) {
  ASSERT_EQ(plat::AnsiCodePage(), 1252u);
  const unsigned char holes[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  std::wstring wide = plat::AnsiToWide(all);
  ASSERT_EQ(wide.size(), all.size());
  for (int b = 1; b < 256; ++b) {
    wchar_t want;
    bool hole = std::find(std::begin(holes), std::end(holes), b) != std::end(holes);
    if (hole) {
      want = wchar_t(b);  // Windows keeps the C1 control of the same number
    } else if (!IconvCp1252(static_cast<unsigned char>(b), want)) {
      ADD_FAILURE() << "host iconv has no CP1252 byte " << b;
      continue;
    }
    EXPECT_EQ(uint32_t(wide[size_t(b - 1)]), uint32_t(want)) << "byte " << b;
  }
  EXPECT_EQ(wide[0x80 - 1], wchar_t(0x20AC));
  EXPECT_EQ(wide[0x9F - 1], wchar_t(0x0178));
  EXPECT_EQ(Hex(plat::WideToAnsi(wide)), Hex(all));
}

TEST(AnsiCp1252, UnmappableCharactersBecomeQuestionMarks) {
  struct Case {
    std::wstring in;
    std::string want;
  } cases[] = {
      {L"\u20ACuro", "\x80uro"},
      {L"\u0100", "?"},  // no look-alike 'A'
      {L"\u4E2D\u6587", "??"},
      {std::wstring(1, wchar_t(0x1F600)), "?"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(plat::WideToAnsi(c.in)), Hex(c.want)) << HexW(c.in);
}

// Long ASCII runs are copied in blocks: a character of another kind at any place of a block, or
// after it, must still come out converted in its place.
TEST(AnsiCp1252, OtherCharactersAnywhereInALongAsciiRun) {
  for (size_t at = 0; at < 20; ++at) {
    std::wstring in(20, L'a');
    std::string want(20, 'a');
    in[at] = L'\u20AC';
    want[at] = '\x80';
    if (at + 2 < 20) {
      in[at + 2] = L'\u4E2D';
      want[at + 2] = '?';
    }
    EXPECT_EQ(Hex(plat::WideToAnsi(in)), Hex(want)) << at;
    std::string appended = "kept";
    plat::AppendAnsi(appended, in.data(), in.size());
    EXPECT_EQ(appended, "kept" + want) << at;
  }
}

// ---- MultiByteToWideChar / WideCharToMultiByte -------------------------------------------------

TEST(MultiByteToWideChar, SizesTerminatorsAndErrors) {
  struct Case {
    UINT cp;
    DWORD flags;
    const char* in;
    int cb;
    int cch;        // output buffer size offered
    int want;       // result
    DWORD error;    // last error when the result is 0
    const wchar_t* text;  // expected output (want characters)
  } cases[] = {
      {CP_ACP, 0, "abc", -1, 0, 4, 0, nullptr},         // size query counts the terminator
      {CP_ACP, 0, "abc", -1, 4, 4, 0, L"abc"},          // ...and converts it
      {CP_ACP, 0, "abc", 3, 0, 3, 0, nullptr},          // an explicit length has none
      {CP_ACP, 0, "abc", 2, 8, 2, 0, L"ab"},
      {CP_ACP, 0, "abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, nullptr},
      {CP_ACP, 0, "abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, nullptr},
      {CP_ACP, 0, "abc", 0, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
      {CP_ACP, 0, "abc", -2, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
      {CP_ACP, 0, "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, nullptr},
      {CP_ACP, 0, nullptr, 3, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
      {12345, 0, "abc", 3, 8, 0, ERROR_INVALID_PARAMETER, nullptr},  // no such code page
      {1252, 0, "\x80\x81", 2, 8, 2, 0, L"\u20AC\u0081"},
      {CP_ACP, MB_ERR_INVALID_CHARS, "\x80", 1, 8, 1, 0, L"\u20AC"},
      {CP_UTF8, 0, "\xE2\x82\xAC\xC3", 4, 8, 2, 0, L"\u20AC\uFFFD"},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82\xAC", -1, 8, 2, 0, L"\u20AC"},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82\xAC\xC3", 4, 8, 0, ERROR_NO_UNICODE_TRANSLATION, nullptr},
      {CP_UTF8, 1 /* MB_PRECOMPOSED */, "a", 1, 8, 0, ERROR_INVALID_FLAGS, nullptr},
      {28591, 0, "\x80\xE9", 2, 8, 2, 0, L"\u0080\u00E9"},  // ISO-8859-1 through iconv
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cp " << c.cp << " in " << (c.in ? Hex(c.in) : "null") << " cb " << c.cb
                                    << " cch " << c.cch);
    std::vector<wchar_t> buf(16, L'#');
    SetLastError(0);
    int r = MultiByteToWideChar(c.cp, c.flags, c.in, c.cb, c.cch > 0 ? buf.data() : nullptr, c.cch);
    EXPECT_EQ(r, c.want);
    if (r == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.text) {
      EXPECT_EQ(std::wstring(buf.data(), size_t(r)), std::wstring(c.text, size_t(r)));
      EXPECT_EQ(buf[size_t(r)], L'#');  // nothing written past the result
    }
  }
}

TEST(WideCharToMultiByte, SizesDefaultsAndErrors) {
  struct Case {
    UINT cp;
    DWORD flags;
    const wchar_t* in;
    int cch;
    int cb;
    const char* defChar;
    bool askUsed;
    int want;
    DWORD error;
    const char* text;
    BOOL used;
  } cases[] = {
      {CP_ACP, 0, L"\u20ACuro", -1, 0, nullptr, false, 5, 0, nullptr, FALSE},
      {CP_ACP, 0, L"\u20ACuro", -1, 5, nullptr, true, 5, 0, "\x80uro", FALSE},
      {CP_ACP, 0, L"x\u4E2D", 2, 8, nullptr, true, 2, 0, "x?", TRUE},
      {CP_ACP, WC_NO_BEST_FIT_CHARS, L"x\u4E2D", 2, 8, "*", true, 2, 0, "x*", TRUE},
      {CP_ACP, 0, L"abc", -1, 3, nullptr, false, 0, ERROR_INSUFFICIENT_BUFFER, nullptr, FALSE},
      {CP_ACP, 0, L"abc", 0, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
      {CP_ACP, 0, nullptr, 1, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
      {CP_ACP, 0, L"abc", 3, -1, nullptr, false, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
      {CP_UTF8, 0, L"\u20AC", -1, 8, nullptr, false, 4, 0, "\xE2\x82\xAC", FALSE},
      {CP_UTF8, 0, L"\U0001F600", 1, 8, nullptr, false, 4, 0, "\xF0\x9F\x98\x80", FALSE},
      {CP_UTF8, 0, L"a", 1, 8, nullptr, true, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
      {CP_UTF8, 0, L"a", 1, 8, "?", false, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
      {CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, 8, nullptr, false, 0, ERROR_INVALID_FLAGS, nullptr, FALSE},
      {54321, 0, L"a", 1, 8, nullptr, false, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cp " << c.cp << " in " << (c.in ? HexW(c.in) : "null") << " cch "
                                    << c.cch << " cb " << c.cb);
    std::vector<char> buf(16, '#');
    BOOL used = 7;
    SetLastError(0);
    int r = WideCharToMultiByte(c.cp, c.flags, c.in, c.cch, c.cb > 0 ? buf.data() : nullptr, c.cb, c.defChar,
                                c.askUsed ? &used : nullptr);
    EXPECT_EQ(r, c.want);
    if (r == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.text) {
      EXPECT_EQ(Hex(std::string(buf.data(), size_t(r))), Hex(std::string(c.text, size_t(r))));
      EXPECT_EQ(buf[size_t(r)], '#');
    }
    if (c.askUsed && r) {
      EXPECT_EQ(used, c.used);
    }
  }
}

// ---- Other ANSI code pages (setting CODEPAGE, read once per process) ----------------------------

// The checks made inside the child that CodePageSetting starts with PLATFORM_CODEPAGE set.
class CodePageChild : public testing::Test {
 public:
  void TestBody() override;
};

// Registered only in that child, so that no test run sees it on its own.
const bool kCodePageChildRegistered = [] {
  if (!std::getenv("TEXT_TEST_EXPECT_CP")) return false;
  testing::RegisterTest("CodePageChild", "ConvertsInTheConfiguredPage", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new CodePageChild; });
  return true;
}();

void CodePageChild::TestBody() {
  unsigned cp = unsigned(std::atoi(std::getenv("TEXT_TEST_EXPECT_CP")));
  ASSERT_EQ(plat::AnsiCodePage(), cp);

  struct Case {
    unsigned cp;
    std::string ansi;
    std::wstring wide;
  } cases[] = {
      {1251, "\xC0\xE6\x88", L"\u0410\u0436\u20AC"},
      {1251, "\x98", L"\u0098"},  // the hole of 1251 keeps its number
      {65001, "\xC3\xA9\xE2\x82\xAC", L"\u00E9\u20AC"},
      {932, "A\x82\xA0\x82\xA2", L"A\u3042\u3044"},
      {1252, "\x80", L"\u20AC"},  // a page iconv does not know falls back to 1252
  };
  for (const auto& c : cases) {
    if (c.cp != cp) continue;
    EXPECT_EQ(HexW(plat::AnsiToWide(c.ansi)), HexW(c.wide));
    EXPECT_EQ(Hex(plat::WideToAnsi(c.wide)), Hex(c.ansi));
    wchar_t buf[16] = {};
    int n = MultiByteToWideChar(CP_ACP, 0, c.ansi.c_str(), -1, buf, 16);
    EXPECT_EQ(std::wstring(buf), c.wide);
    EXPECT_EQ(n, int(c.wide.size() + 1));
    // The formatter's narrow arguments follow the same page.
    EXPECT_EQ(HexW(plat::FormatW(L"%S", c.ansi.c_str())), HexW(c.wide));
    EXPECT_EQ(Hex(plat::FormatA("%ls", c.wide.c_str())), Hex(c.ansi));
  }
  EXPECT_EQ(plat::WideToAnsi(L"\u4E2D"), cp == 932 ? "\x92\x86" : (cp == 65001 ? "\xE4\xB8\xAD" : "?"));

  // Precisions count output characters and never split a multi-byte character.
  if (cp == 65001) {
    EXPECT_EQ(plat::FormatW(L"[%.2S]", "\xC3\xA9\xE2\x82\xACx"), L"[\u00E9\u20AC]");
    EXPECT_EQ(plat::FormatA("[%.4ls]", L"\u00E9\u20ACx"), "[\xC3\xA9]");
    EXPECT_EQ(plat::FormatA("[%.5ls]", L"\u00E9\u20ACx"), "[\xC3\xA9\xE2\x82\xAC]");
  }
  if (cp == 932) {
    EXPECT_EQ(plat::FormatW(L"[%.2S]", "\x82\xA0" "A\x82\xA2"), L"[\u3042A]");
    EXPECT_EQ(plat::FormatA("[%.3ls]", L"\u3042\u3044"), "[\x82\xA0]");
    EXPECT_EQ(plat::FormatW(L"[%.1S]", "\x82"), L"[?]");  // a lead byte without its trail
  }
  // Tell the parent that every check ran and held.
  if (!HasFailure()) {
    int fd = std::atoi(std::getenv("TEXT_TEST_REPORT_FD"));
    ASSERT_EQ(write(fd, "k", 1), 1);
  }
}

TEST(CodePageSetting, ChildProcessUsesTheConfiguredPage) {
  struct Case {
    const char* setting;
    const char* effective;
  } cases[] = {{"1251", "1251"}, {"65001", "65001"}, {"932", "932"}, {"99999", "1252"}, {"bogus", "1252"}};
  for (const auto& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    testsupport::ChildProcess child([&] {
      // A fresh program image, so the page is read for the first time under the new setting.
      close(report[0]);
      setenv("PLATFORM_CODEPAGE", c.setting, 1);
      setenv("TEXT_TEST_EXPECT_CP", c.effective, 1);
      setenv("TEXT_TEST_REPORT_FD", std::to_string(report[1]).c_str(), 1);
      execl("/proc/self/exe", "text_test_child", "--gtest_filter=CodePageChild.*", "--gtest_brief=1",
            static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(child.pid(), 0);
    close(report[1]);
    char got = 0;
    ssize_t n = read(report[0], &got, 1);
    close(report[0]);
    EXPECT_EQ(child.Wait(), 0) << "PLATFORM_CODEPAGE=" << c.setting;
    EXPECT_TRUE(n == 1 && got == 'k') << "the child's checks did not all run; PLATFORM_CODEPAGE=" << c.setting;
  }
}

// ---- Run-time helpers --------------------------------------------------------------------------

TEST(RuntimeHelpers, NumberParsersSaturateLikeWindows) {
  struct Case {
    const wchar_t* in;
    int i;
    long l;
    int64_t i64;
  } cases[] = {
      {L"  42xyz", 42, 42, 42},
      {L"-17", -17, -17, -17},
      {L"+8", 8, 8, 8},
      {L"abc", 0, 0, 0},
      {L"2147483648", INT_MAX, INT_MAX, 2147483648LL},
      {L"-2147483649", INT_MIN, INT_MIN, -2147483649LL},
      {L"99999999999999999999", INT_MAX, INT_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_wtoi(c.in), c.i) << HexW(c.in);
    EXPECT_EQ(_wtol(c.in), c.l) << HexW(c.in);
    EXPECT_EQ(_wtoi64(c.in), c.i64) << HexW(c.in);
    EXPECT_EQ(_atoi64(plat::WideToAnsi(c.in).c_str()), c.i64) << HexW(c.in);
  }
  EXPECT_EQ(_wtoi(nullptr), 0);
}

TEST(RuntimeHelpers, CaseInsensitiveCompareAndCaseChange) {
  EXPECT_EQ(_wcsicmp(L"Osprel.LOG", L"osprel.log"), 0);
  EXPECT_LT(_wcsicmp(L"abc", L"ABD"), 0);
  EXPECT_GT(_wcsicmp(L"abcd", L"ABC"), 0);
  EXPECT_EQ(_wcsnicmp(L"JNLxyz", L"jnlABC", 3), 0);
  EXPECT_EQ(_stricmp("COM1:", "com1:"), 0);
  EXPECT_NE(_strnicmp("COM1:", "com2:", 4), 0);
  wchar_t w[] = L"Mixed.Txt";
  EXPECT_STREQ(_wcsupr(w), L"MIXED.TXT");
  EXPECT_STREQ(_wcslwr(w), L"mixed.txt");
  char a[] = "Mixed.Txt";
  EXPECT_STREQ(_strupr(a), "MIXED.TXT");
  EXPECT_STREQ(_strlwr(a), "mixed.txt");
}

// File and key names fold every ASCII letter, the first and the last included, and nothing
// beside them: '@' '[' '`' '{' border the letters in the code table.
TEST(CaseFolding, EveryAsciiLetterAndNoOtherCharacter) {
  for (wchar_t c = L'a'; c <= L'z'; ++c) {
    const wchar_t upper = wchar_t(c - 32);
    EXPECT_EQ(plat::FoldCase(c), upper) << char(c);
    EXPECT_EQ(plat::FoldCase(upper), upper) << char(upper);
  }
  for (wchar_t c : {L'@', L'[', L'`', L'{', L'0', L'~'}) EXPECT_EQ(plat::FoldCase(c), c) << char(c);
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {{L"azAZ", L"AZaz", true}, {L"zip.tmp", L"ZIP.TMP", true}, {L"Z", L"z", true}, {L"A", L"a", true},
               {L"[", L"{", false},      {L"@", L"`", false},            {L"z", L"{", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat::EqualIgnoringCase(c.a, c.b), c.equal) << plat::WideToUtf8(c.a) << " " << plat::WideToUtf8(c.b);
    EXPECT_EQ(plat::CompareIgnoringCase(c.a, c.b) == 0, c.equal) << plat::WideToUtf8(c.a);
  }
}

}  // namespace
