// The ANSI code page, the Win32 conversion calls and the run-time's string helpers.
#include <iconv.h>
#include <locale.h>
#include <strings.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "win/error.h"
#include "win/settings.h"
#include "win/text.h"

namespace plat {

namespace {

constexpr unsigned kDefaultAnsi = 1252;

std::string IconvName(unsigned cp) {
  switch (cp) {
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    case 932: return "CP932";
    case 936: return "GBK";
    case 949: return "CP949";
    case 950: return "BIG5";
    default:
      if (cp >= 28591 && cp <= 28599) return "ISO-8859-" + std::to_string(cp - 28590);
      return "CP" + std::to_string(cp);
  }
}

// How one code page converts. Single-byte pages get tables built once, so that the common case
// costs no iconv call; multi-byte ones go through iconv each time.
struct CodePage {
  enum Kind { kUtf8, kSingleByte, kMultiByte } kind = kSingleByte;
  unsigned number = 0;
  std::string iconvName;
  wchar_t toWide[256] = {};
  bool defined[256] = {};
  std::vector<std::pair<wchar_t, unsigned char>> toByte;  // sorted by character

  bool ByteFor(wchar_t c, unsigned char& b) const {
    auto it = std::lower_bound(toByte.begin(), toByte.end(), std::make_pair(c, static_cast<unsigned char>(0)));
    if (it == toByte.end() || it->first != c) return false;
    b = it->second;
    return true;
  }
};

// Builds the reverse table; where two bytes give one character, the lower byte is written back.
void FinishTables(CodePage& page) {
  page.toByte.clear();
  for (int b = 0; b < 256; ++b) {
    if (page.defined[b]) page.toByte.emplace_back(page.toWide[b], static_cast<unsigned char>(b));
  }
  std::stable_sort(page.toByte.begin(), page.toByte.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  page.toByte.erase(std::unique(page.toByte.begin(), page.toByte.end(),
                                [](const auto& x, const auto& y) { return x.first == y.first; }),
                    page.toByte.end());
}

// Windows-1252 is the default ANSI page, so it is built in rather than left to the host's iconv
// modules: Latin-1 except for 0x80..0x9F. The holes there (0x81 0x8D 0x8F 0x90 0x9D) read as the
// C1 control of the same number, as Windows' own table has them.
void Build1252(CodePage& page) {
  static const wchar_t k80[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  for (int b = 0; b < 256; ++b) {
    page.toWide[b] = (b >= 0x80 && b < 0xA0) ? k80[b - 0x80] : wchar_t(b);
    page.defined[b] = true;
  }
  FinishTables(page);
}

// Fills the tables of a single-byte page; false when a byte starts a longer sequence.
bool BuildSingleByte(CodePage& page, iconv_t cd) {
  for (int b = 0; b < 256; ++b) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = char(b);
    wchar_t out[4];
    char* ip = &in;
    size_t il = 1;
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r == size_t(-1) && errno == EINVAL) return false;
    if (r != size_t(-1)) iconv(cd, nullptr, nullptr, &op, &ol);  // flush a held-back character
    size_t produced = size_t(reinterpret_cast<wchar_t*>(op) - out);
    if (r != size_t(-1) && produced == 1) {
      page.toWide[b] = out[0];
      page.defined[b] = true;
    } else if (r != size_t(-1) && produced > 1) {
      return false;
    }
  }
  // Windows' own tables for its 125x pages give the holes of 0x80..0x9F the C1 control of the
  // same number, so such bytes survive a round trip; iconv leaves them undefined.
  if (page.number >= 1250 && page.number <= 1258) {
    for (int b = 0x80; b <= 0x9F; ++b) {
      if (!page.defined[b]) {
        page.toWide[b] = wchar_t(b);
        page.defined[b] = true;
      }
    }
  }
  FinishTables(page);
  return true;
}

std::unique_ptr<CodePage> LoadCodePage(unsigned cp) {
  auto page = std::make_unique<CodePage>();
  page->number = cp;
  if (cp == CP_UTF8) {
    page->kind = CodePage::kUtf8;
    return page;
  }
  if (cp == kDefaultAnsi) {
    Build1252(*page);
    return page;
  }
  page->iconvName = IconvName(cp);
  iconv_t to = iconv_open("WCHAR_T", page->iconvName.c_str());
  if (to == reinterpret_cast<iconv_t>(-1)) return nullptr;
  iconv_t from = iconv_open(page->iconvName.c_str(), "WCHAR_T");
  if (from == reinterpret_cast<iconv_t>(-1)) {
    iconv_close(to);
    return nullptr;
  }
  iconv_close(from);
  page->kind = BuildSingleByte(*page, to) ? CodePage::kSingleByte : CodePage::kMultiByte;
  iconv_close(to);
  return page;
}

// The page for a number, or null when iconv does not know it. Pages are never freed, so text can
// still be converted by destructors running at exit.
const CodePage* FindCodePage(unsigned cp) {
  static auto* mu = new std::mutex;
  static auto* pages = new std::map<unsigned, std::unique_ptr<CodePage>>;
  static auto* unknown = new std::set<unsigned>;
  std::lock_guard<std::mutex> lock(*mu);
  auto it = pages->find(cp);
  if (it != pages->end()) return it->second.get();
  if (unknown->count(cp)) return nullptr;
  auto page = LoadCodePage(cp);
  if (!page) {
    unknown->insert(cp);
    return nullptr;
  }
  return ((*pages)[cp] = std::move(page)).get();
}

const CodePage& AnsiPage() {
  // AnsiCodePage() only settles on a page that loads, and 1252 always does.
  static const CodePage* page = FindCodePage(AnsiCodePage());
  return *page;
}

// Multi-byte pages through iconv, one character at a time so that an unmappable one becomes the
// default character without losing the rest.
std::string WideToMultiByte(const CodePage& page, const wchar_t* s, size_t n, char defChar, bool* usedDefault) {
  std::string out;
  iconv_t cd = iconv_open(page.iconvName.c_str(), "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out.assign(n, defChar);
    if (usedDefault && n) *usedDefault = true;
    return out;
  }
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    wchar_t in[1] = {s[i]};
    char buf[16];
    char* ip = reinterpret_cast<char*>(in);
    size_t il = sizeof in;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += defChar;
      if (usedDefault) *usedDefault = true;
    } else {
      out.append(buf, size_t(op - buf));
    }
  }
  char tail[16];
  char* op = tail;
  size_t ol = sizeof tail;
  iconv(cd, nullptr, nullptr, &op, &ol);  // a stateful page returns to its initial shift state
  out.append(tail, size_t(op - tail));
  iconv_close(cd);
  return out;
}

std::wstring MultiByteToWide(const CodePage& page, const char* s, size_t n, bool* invalid) {
  std::wstring out;
  iconv_t cd = iconv_open("WCHAR_T", page.iconvName.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out.assign(n, L'?');
    if (invalid && n) *invalid = true;
    return out;
  }
  std::vector<char> in(s, s + n);
  char* ip = in.data();
  size_t il = in.size();
  while (il > 0) {
    wchar_t buf[256];
    char* op = reinterpret_cast<char*>(buf);
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, size_t(reinterpret_cast<wchar_t*>(op) - buf));
    if (r == size_t(-1) && errno != E2BIG) {
      // A byte the code page does not define, or a cut multi-byte sequence.
      out += L'?';
      if (invalid) *invalid = true;
      ++ip;
      --il;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string ToBytes(const CodePage* page, const wchar_t* s, size_t n, char defChar, bool* usedDefault) {
  if (!page) {  // unknown page: ASCII survives
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      bool ok = uint32_t(s[i]) < 0x80;
      out += ok ? char(s[i]) : defChar;
      if (!ok && usedDefault) *usedDefault = true;
    }
    return out;
  }
  switch (page->kind) {
    case CodePage::kUtf8: return WideToUtf8(std::wstring(s, n));
    case CodePage::kMultiByte: return WideToMultiByte(*page, s, n, defChar, usedDefault);
    case CodePage::kSingleByte: break;
  }
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char b;
    if (page->ByteFor(s[i], b)) {
      out += char(b);
    } else {
      out += defChar;
      if (usedDefault) *usedDefault = true;
    }
  }
  return out;
}

std::wstring ToWide(const CodePage* page, const char* s, size_t n, bool* invalid) {
  if (!page) {
    std::wstring out;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += c < 0x80 ? wchar_t(c) : wchar_t(L'?');
      if (c >= 0x80 && invalid) *invalid = true;
    }
    return out;
  }
  switch (page->kind) {
    case CodePage::kUtf8: return Utf8ToWide(s, n, invalid);
    case CodePage::kMultiByte: return MultiByteToWide(*page, s, n, invalid);
    case CodePage::kSingleByte: break;
  }
  std::wstring out(n, L'\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (page->defined[c]) {
      out[i] = page->toWide[c];
    } else {
      out[i] = L'?';
      if (invalid) *invalid = true;
    }
  }
  return out;
}

const CodePage* ResolveCodePage(UINT cp) {
  if (cp == CP_ACP || cp == CP_OEMCP) return &AnsiPage();
  return FindCodePage(cp);
}

}  // namespace

unsigned AnsiCodePage() {
  static const unsigned cp = [] {
    long v = GetSettingInt("CODEPAGE", kDefaultAnsi);
    if (v <= CP_OEMCP || v > 65535 || !FindCodePage(unsigned(v))) return kDefaultAnsi;
    return unsigned(v);
  }();
  return cp;
}

// Every ANSI code page keeps ASCII as it is, so only the runs of other characters go through the
// converter, which works a character at a time.
void AppendAnsi(std::string& out, const wchar_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // The ASCII run, eight characters at a time while it lasts (log lines are mostly ASCII).
    size_t j = i;
    while (j + 8 <= n) {
      uint32_t any = 0;
      for (size_t k = 0; k < 8; ++k) any |= uint32_t(s[j + k]);
      if (any >= 0x80) break;
      j += 8;
    }
    while (j < n && uint32_t(s[j]) < 0x80) ++j;
    if (j > i) {
      const size_t at = out.size();
      out.resize(at + (j - i));
      char* d = &out[at];
      for (size_t k = i; k < j; ++k) *d++ = char(s[k]);
    }
    i = j;
    while (j < n && uint32_t(s[j]) >= 0x80) ++j;
    if (j > i) out += ToBytes(&AnsiPage(), s + i, j - i, '?', nullptr);
    i = j;
  }
}

std::string WideToAnsi(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  AppendAnsi(out, s.data(), s.size());
  return out;
}
std::wstring AnsiToWide(const std::string& s) { return ToWide(&AnsiPage(), s.data(), s.size(), nullptr); }

wchar_t FoldCase(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? wchar_t(c - (L'a' - L'A')) : c;
  // Its own locale object: the process's locale (often "C", which knows no letters beyond ASCII)
  // must not change which names are equal.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc ? wchar_t(towupper_l(wint_t(c), loc)) : c;
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

int CompareIgnoringCase(const std::wstring& a, const std::wstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace detail {

std::wstring AnsiToWideN(const char* s, size_t maxChars) {
  const CodePage& page = AnsiPage();
  if (page.kind == CodePage::kSingleByte) {
    size_t n = 0;
    while (n < maxChars && s[n]) ++n;
    return ToWide(&page, s, n, nullptr);
  }
  if (page.kind == CodePage::kUtf8) return Utf8ToWideN(s, maxChars);
  // Multi-byte: take bytes until a character completes, then decide whether to go on.
  std::wstring out;
  size_t used = 0;
  while (out.size() < maxChars && s[used]) {
    size_t len = 1;
    std::wstring w;
    for (;;) {
      bool invalid = false;
      w = ToWide(&page, s + used, len, &invalid);
      // A lead byte alone reads as invalid; try it with its trail byte before giving up.
      if (!invalid || len >= 4 || !s[used + len]) break;
      ++len;
    }
    if (w.size() != 1) {
      len = 1;
      w = L"?";
    }
    out += w;
    used += len;
  }
  return out;
}

std::string WideToAnsiN(const wchar_t* s, size_t maxBytes) {
  const CodePage& page = AnsiPage();
  std::string out;
  for (size_t i = 0; out.size() < maxBytes && s[i]; ++i) {
    std::string b = ToBytes(&page, s + i, 1, '?', nullptr);
    if (out.size() + b.size() > maxBytes) break;
    out += b;
  }
  return out;
}

}  // namespace detail

}  // namespace plat

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  if (!src || cb == 0 || cb < -1 || cch < 0 || (cch > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (CodePage == CP_UTF8 && (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const plat::CodePage* page = plat::ResolveCodePage(CodePage);
  if (!page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = cb < 0 ? std::strlen(src) + 1 : size_t(cb);
  bool invalid = false;
  std::wstring w = plat::ToWide(page, src, n, &invalid);
  if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (w.size() > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cch == 0) return int(w.size());
  if (w.size() > size_t(cch)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(dst, w.data(), w.size());
  return int(w.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR defChar,
                        LPBOOL usedDefault) {
  if (!src || cch == 0 || cch < -1 || cb < 0 || (cb > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (CodePage == CP_UTF8) {
    if (dwFlags != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (defChar || usedDefault) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  const plat::CodePage* page = plat::ResolveCodePage(CodePage);
  if (!page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = cch < 0 ? std::wcslen(src) + 1 : size_t(cch);
  bool used = false;
  std::string a = plat::ToBytes(page, src, n, defChar && *defChar ? *defChar : '?', &used);
  if (usedDefault) *usedDefault = used ? TRUE : FALSE;
  if (a.size() > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cb == 0) return int(a.size());
  if (a.size() > size_t(cb)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, a.data(), a.size());
  return int(a.size());
}

namespace {
template <typename T>
T Clamp(long long v) {
  if (v > (long long)(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (v < (long long)(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return T(v);
}
}  // namespace

int _wtoi(const wchar_t* s) { return s ? Clamp<int32_t>(std::wcstoll(s, nullptr, 10)) : 0; }
long _wtol(const wchar_t* s) { return s ? Clamp<int32_t>(std::wcstoll(s, nullptr, 10)) : 0; }
int64_t _wtoi64(const wchar_t* s) { return s ? std::wcstoll(s, nullptr, 10) : 0; }
int64_t _atoi64(const char* s) { return s ? std::strtoll(s, nullptr, 10) : 0; }

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return _wcsnicmp(a, b, size_t(-1)); }

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    wint_t x = towlower(wint_t(a[i])), y = towlower(wint_t(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

wchar_t* _wcsupr(wchar_t* s) {
  for (wchar_t* p = s; p && *p; ++p) *p = wchar_t(towupper(wint_t(*p)));
  return s;
}
wchar_t* _wcslwr(wchar_t* s) {
  for (wchar_t* p = s; p && *p; ++p) *p = wchar_t(towlower(wint_t(*p)));
  return s;
}
char* _strupr(char* s) {
  for (char* p = s; p && *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  return s;
}
char* _strlwr(char* s) {
  for (char* p = s; p && *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
  return s;
}
