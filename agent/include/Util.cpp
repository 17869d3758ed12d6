#include "Util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "AgentLogger.h"

namespace {

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The field as a terminated text, or false when its length is outside what the 21-byte
// copy of the frame reader allows.
bool CopyField(const char* field, int len, char (&buf)[21]) {
  std::memset(buf, 0, sizeof buf);
  if (!field || len < 0 || len > 20) return false;
  std::memcpy(buf, field, size_t(len));
  // A terminator inside the field ends it, as it would for the run-time reader.
  return true;
}

bool ToSystemTime(const struct tm& t, SYSTEMTIME& st) {
  // Range checks before narrowing to WORD; the day is checked against the month by the platform.
  if (t.tm_year < 1601 - 1900 || t.tm_year > 30827 - 1900 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
      t.tm_mday > 31 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 ||
      t.tm_sec > 59)
    return false;
  st = SYSTEMTIME{};
  st.wYear = WORD(t.tm_year + 1900);
  st.wMonth = WORD(t.tm_mon + 1);
  st.wDay = WORD(t.tm_mday);
  st.wHour = WORD(t.tm_hour);
  st.wMinute = WORD(t.tm_min);
  st.wSecond = WORD(t.tm_sec);
  return true;
}

bool SecondsOf(const SYSTEMTIME& st, int64_t& seconds) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  seconds = plat::FileTimeToUnixSeconds(ft);
  return true;
}

// Local calendar time to seconds since 1970 through the platform's zone database. A wall time
// that the clocks skip (the hour lost when daylight time begins) is read as mktime reads it
// with no daylight flag: with the offset in force before the change, so 02:30 in a gap from
// 02:00 to 03:00 is 03:30 and later wall times never give earlier moments.
bool LocalTmToSeconds(const struct tm& t, int64_t& seconds) {
  SYSTEMTIME local, utc, back;
  if (!ToSystemTime(t, local)) return false;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return false;
  int64_t wanted = 0, asRead = 0, instant = 0;
  if (!SecondsOf(utc, instant)) return false;
  // Skipped when the moment found does not show the same wall time again.
  if (SystemTimeToTzSpecificLocalTime(nullptr, &utc, &back) && SecondsOf(local, wanted) && SecondsOf(back, asRead) &&
      asRead < wanted)
    instant += wanted - asRead;
  seconds = instant;
  return true;
}

int DayOfYear(int year, int month1, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kBefore[month1 - 1] + day - 1 + (leap && month1 > 2 ? 1 : 0);
}

void Write14(char* out, const SYSTEMTIME& st) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%4d%02d%02d%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  std::memcpy(out, tmp, 14);
}

}  // namespace

int FieldToInt(const char* field, int len) {
  char buf[21];
  if (!CopyField(field, len, buf)) return 0;
  long long v = std::strtoll(buf, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

int64_t FieldToInt64(const char* field, int len) {
  char buf[21];
  if (!CopyField(field, len, buf)) return 0;
  return std::strtoll(buf, nullptr, 10);
}

int BytesToUInt32Hex(const void* bytes, uint32_t* out) {
  if (bytes && out) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    *out = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  }
  return 1;
}

int64_t GetUnixTime(int64_t* out) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t now = plat::FileTimeToUnixSeconds(ft);
  if (out) *out = now;
  return now;
}

char* GetNextToken(char* text, const char* delims, char* outDelim, int* pos) {
  if (!text || !delims || !pos || *pos < 0) {
    if (outDelim) *outDelim = 0;
    return nullptr;
  }
  char* start = text + *pos;
  char* p = start;
  for (; *p; ++p) {
    if (std::strchr(delims, *p)) {
      if (outDelim) *outDelim = *p;
      *p = '\0';
      *pos = int(p - text) + 1;
      return start;
    }
  }
  if (outDelim) *outDelim = 0;
  if (p == start) return nullptr;
  *pos = int(p - text);
  return start;
}

char* TrimA(char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  size_t b = 0;
  while (b < len && IsBlank(static_cast<unsigned char>(text[b]))) ++b;
  size_t e = len;
  while (e > b && IsBlank(static_cast<unsigned char>(text[e - 1]))) --e;
  std::memmove(text, text + b, e - b);
  text[e - b] = '\0';
  return text;
}

wchar_t* TrimW(wchar_t* text) {
  if (!text) return nullptr;
  size_t len = std::wcslen(text);
  size_t b = 0;
  while (b < len && IsBlank(int(text[b]))) ++b;
  size_t e = len;
  while (e > b && IsBlank(int(text[e - 1]))) --e;
  std::wmemmove(text, text + b, e - b);
  text[e - b] = L'\0';
  return text;
}

void TrimCString(std::wstring& text) {
  size_t b = 0;
  while (b < text.size() && IsBlank(int(text[b]))) ++b;
  size_t e = text.size();
  while (e > b && IsBlank(int(text[e - 1]))) --e;
  text = text.substr(b, e - b);
}

std::wstring GetErrorMessage(DWORD code, std::wstring& out) {
  wchar_t buf[1025];
  std::wmemset(buf, 0, 1025);
  // 12003 asks for the server's last response text; there is no WinINet session here to have one.
  if (code != 12003) {
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 1024, nullptr);
    buf[1024] = L'\0';
  }
  TrimW(buf);
  SetLastError(code);
  out = buf;
  return out;
}

std::wstring GetLastErrorText(DWORD code, std::wstring& out) {
  const DWORD saved = GetLastError();
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinINet's range would be searched in its own module first. It is not part of this platform:
  // the process's own table (none) and then the system's are searched.
  if (code >= 12000 && code <= 12174) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n != 0 && text) {
    out = TrimW(text);
  } else {
    wchar_t buf[64];
    std::swprintf(buf, 64, L"Unknown Error: %u", unsigned(code));
    out = buf;
  }
  if (text) LocalFree(text);
  SetLastError(saved);
  return out;
}

char* ZeroPadInt(int value, int width, char* buf, size_t bufSize) {
  if (!buf || bufSize == 0) return buf;
  size_t n = 0;
  if (width > 0) {
    char tmp[16];  // sign and ten digits
    const int len = std::snprintf(tmp, sizeof tmp, "%d", value);
    const size_t w = size_t(width);
    const size_t digits = size_t(len);
    const size_t room = bufSize - 1;
    // "%0*d" cut to the width: the sign first, then zeros up to the width, then the digits. Only
    // what the buffer holds is built, however wide the width.
    const char* d = tmp;
    auto put = [&](char ch) {
      if (n < w && n < room) buf[n++] = ch;
    };
    if (digits < w && *d == '-') put(*d++);
    for (size_t z = digits; z < w && n < room; ++z) put('0');
    for (; *d; ++d) put(*d);
  }
  buf[n] = '\0';
  return buf;
}

BOOL UtcToLocalSystemTime(const SYSTEMTIME* utc, SYSTEMTIME* local) {
  TIME_ZONE_INFORMATION tzi;
  if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return 0;
  if (!utc || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The zone database decides at the converted instant: a rule of this year's start and end
  // dates gets southern zones (daylight time across the new year) and past years wrong.
  SYSTEMTIME result;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, utc, &result)) return 0;
  *local = result;
  return 1;
}

void FormatFileTimeUtcLocal(const FILETIME* ft, char* localText, char* utcText) {
  SYSTEMTIME utc, local;
  if (!ft || !FileTimeToSystemTime(ft, &utc)) return;
  if (localText && UtcToLocalSystemTime(&utc, &local)) Write14(localText, local);
  if (utcText) Write14(utcText, utc);
}

char* StrReplace(const char* mode, char* text, const char* pattern, const char* repl, size_t textSize) {
  if (!mode || !text || !pattern || !repl || std::strlen(mode) != 2) return nullptr;
  if (mode[1] != 'n' && mode[1] != 'r') return nullptr;
  std::string out;
  try {
    if (mode[0] == 't') {
      for (const char* p = text; *p; ++p) {
        if (std::strchr(pattern, *p))
          out += repl;
        else
          out += *p;
      }
    } else if (mode[0] == 's') {
      const size_t plen = std::strlen(pattern);
      if (plen == 0) return nullptr;
      const char* p = text;
      while (const char* hit = std::strstr(p, pattern)) {
        out.append(p, size_t(hit - p));
        out += repl;
        p = hit + plen;
      }
      out += p;
    } else {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (mode[1] == 'n') {
    auto* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (copy) std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
  }
  // In place: only as far as the caller's buffer is known to reach.
  const size_t cap = textSize ? textSize : std::strlen(text) + 1;
  if (out.size() + 1 > cap) return nullptr;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

int64_t TmToTime(const struct tm* localTm) {
  int64_t seconds = 0;
  if (!localTm || !LocalTmToSeconds(*localTm, seconds)) return -1;
  return seconds;
}

struct tm* TimeToTm(const int64_t* t) {
  // One record per thread: callers on different socket threads do not overwrite each other.
  static thread_local struct tm record;
  if (!t) return nullptr;
  // Seconds that a FILETIME can hold (from 1601 on).
  constexpr int64_t kEpochDiffSeconds = 11644473600LL;  // 1601 to 1970
  constexpr int64_t kMin = -kEpochDiffSeconds;
  constexpr int64_t kMax = INT64_MAX / 10000000 - kEpochDiffSeconds;
  if (*t < kMin || *t > kMax) return nullptr;
  FILETIME ft = plat::UnixSecondsToFileTime(*t);
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return nullptr;
  record = tm{};
  record.tm_year = local.wYear - 1900;
  record.tm_mon = local.wMonth - 1;
  record.tm_mday = local.wDay;
  record.tm_hour = local.wHour;
  record.tm_min = local.wMinute;
  record.tm_sec = local.wSecond;
  record.tm_wday = local.wDayOfWeek;
  record.tm_yday = DayOfYear(local.wYear, local.wMonth, local.wDay);
  record.tm_isdst = -1;
  return &record;
}

int CountCharInString(const char* text, char c) {
  int n = 0;
  for (const char* p = text; p && *p; ++p)
    if (*p == c) ++n;
  return n;
}

int AddSecondsToTimeString(const char* in, char* out, int outSize, int64_t seconds) {
  if (!in || !out || std::strlen(in) != 14 || outSize != 15 || seconds <= 0) return 0;
  for (int i = 0; i < 14; ++i)
    if (in[i] < '0' || in[i] > '9') return 0;
  struct tm t = {};
  if (std::sscanf(in, "%4d%2d%2d%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  int64_t base = 0;
  if (!LocalTmToSeconds(t, base) || seconds > INT64_MAX - base) return 0;
  const int64_t sum = base + seconds;
  const struct tm* r = TimeToTm(&sum);
  if (!r || r->tm_year + 1900 > 9999) return 0;
  std::memset(out, 0, 15);
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%04d%02d%02d%02d%02d%02d", r->tm_year + 1900, r->tm_mon + 1, r->tm_mday, r->tm_hour,
                r->tm_min, r->tm_sec);
  std::memcpy(out, tmp, 14);
  return 1;
}

int ConvStrToDecimalInt(const char* text) {
  if (!text) return 0;
  const char* dot = std::strchr(text, '.');
  if (dot && dot - text > 19) {
    AGENT_LOG(L"EROR", L"ConvStrToDecimalInt", L"Whole part too long for buffer [%S]", text);
    return 0;
  }
  // [blanks][sign]digits[.digits][blanks]; anything else would be read as a wrong amount.
  const char* p = text;
  while (IsBlank(static_cast<unsigned char>(*p))) ++p;
  const char* end = text + std::strlen(text);
  while (end > p && IsBlank(static_cast<unsigned char>(end[-1]))) --end;
  if (p == end) return 0;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long whole = 0;
  bool anyDigit = false;
  bool tooBig = false;
  for (; p < end && *p != '.'; ++p) {
    if (*p < '0' || *p > '9') {
      AGENT_LOG(L"EROR", L"ConvStrToDecimalInt", L"Not a decimal amount [%S]", text);
      return 0;
    }
    anyDigit = true;
    whole = whole * 10 + (*p - '0');
    if (whole > INT_MAX) {
      tooBig = true;
      whole = INT_MAX;
    }
  }
  int frac[2] = {0, 0};
  int fracDigits = 0;
  if (p < end) {  // at the '.'
    for (++p; p < end; ++p) {
      if (*p < '0' || *p > '9') {
        AGENT_LOG(L"EROR", L"ConvStrToDecimalInt", L"Not a decimal amount [%S]", text);
        return 0;
      }
      anyDigit = true;
      if (fracDigits < 2) frac[fracDigits] = *p - '0';
      ++fracDigits;
    }
  }
  if (!anyDigit) {
    AGENT_LOG(L"EROR", L"ConvStrToDecimalInt", L"Not a decimal amount [%S]", text);
    return 0;
  }
  long long hundredths = whole * 100 + frac[0] * 10 + frac[1];
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  if (tooBig || hundredths > limit) {
    AGENT_LOG(L"EROR", L"ConvStrToDecimalInt", L"Amount out of range [%S]", text);
    return 0;
  }
  return int(negative ? -hundredths : hundredths);
}

// ---- settings ---------------------------------------------------------------------------------

std::string GetAgentSetting(const char* name, const char* def) {
  const std::string key = std::string("OSPREL_") + name;
  const char* v = std::getenv(key.c_str());
  return (v && *v) ? std::string(v) : std::string(def ? def : "");
}

long GetAgentSettingInt(const char* name, long def, long lo, long hi) {
  const std::string text = GetAgentSetting(name, "");
  if (text.empty()) return def;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return def;
  return v;
}
