#include "win/time.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "win/clock.h"
#include "win/error.h"
#include "win/text.h"

namespace {

// tzset() takes a process-wide lock on every call; the zone only needs re-reading when TZ changed.
void RefreshZone() {
  static std::mutex* m = new std::mutex;
  static std::string* seen = nullptr;
  const char* tz = getenv("TZ");
  std::string now = tz ? std::string("=") + tz : std::string();
  std::lock_guard<std::mutex> lk(*m);
  if (seen && *seen == now) return;
  tzset();
  if (!seen) seen = new std::string;
  *seen = now;
}


constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kUnitsPerSec = 10000000;
constexpr int64_t kUnitsPerMin = 60 * kUnitsPerSec;
constexpr int64_t kUnitsPerDay = 86400 * kUnitsPerSec;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
// 30827-12-31 23:59:59.999, the last moment SystemTimeToFileTime accepts.
constexpr int kMaxYear = 30827;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

// Proleptic Gregorian date <-> days since 1970-01-01, counting in 400-year eras whose years
// start in March so that the leap day is the last day of a year.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// 0 = Sunday.
int WeekdayOfDays1970(int64_t days) {
  const int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  return int(w < 0 ? w + 7 : w);
}

bool ValidSystemTime(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

// 100 ns units since 1601 of a valid SYSTEMTIME.
int64_t UnitsFromSystemTime(const SYSTEMTIME& st) {
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  return days * kUnitsPerDay + (int64_t(st.wHour) * 3600 + st.wMinute * 60 + st.wSecond) * kUnitsPerSec +
         int64_t(st.wMilliseconds) * kUnitsPerMs;
}

// Fails for instants before 1601 or beyond the range SYSTEMTIME can hold.
bool SystemTimeFromUnits(int64_t units, SYSTEMTIME& st) {
  if (units < 0) return false;
  const int64_t days1601 = units / kUnitsPerDay;
  int64_t rem = units % kUnitsPerDay;
  int64_t y;
  int m, d;
  const int64_t days1970 = days1601 - kDays1601To1970;
  CivilFromDays(days1970, y, m, d);
  if (y > 30828) return false;
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  st.wDayOfWeek = WORD(WeekdayOfDays1970(days1970));
  st.wHour = WORD(rem / (3600 * kUnitsPerSec));
  rem %= 3600 * kUnitsPerSec;
  st.wMinute = WORD(rem / kUnitsPerMin);
  rem %= kUnitsPerMin;
  st.wSecond = WORD(rem / kUnitsPerSec);
  rem %= kUnitsPerSec;
  st.wMilliseconds = WORD(rem / kUnitsPerMs);
  return true;
}

int YearOfUnits(int64_t units) {
  int64_t y;
  int m, d;
  CivilFromDays(FloorDiv(units, kUnitsPerDay) - kDays1601To1970, y, m, d);
  return int(y);
}

// --- host zone database ---

struct ZoneState {
  long gmtoff = 0;  // seconds east of UTC
  bool dst = false;
  std::string abbr;
};

// The zone state at a Unix second. Callers run tzset() first: localtime_r alone may keep using a
// zone that TZ no longer names.
ZoneState ZoneAt(int64_t unixSec) {
  ZoneState z;
  time_t t = time_t(unixSec);
  struct tm tm;
  if (localtime_r(&t, &tm)) {
    z.gmtoff = tm.tm_gmtoff;
    z.dst = tm.tm_isdst > 0;
    if (tm.tm_zone) z.abbr = tm.tm_zone;
  }
  return z;
}

int64_t UnixSecOfUnits(int64_t units) { return FloorDiv(units - plat::kEpochDiff100ns, kUnitsPerSec); }

long OffsetAtUtcUnits(int64_t utcUnits) { return ZoneAt(UnixSecOfUnits(utcUnits)).gmtoff; }

// Local units for a UTC instant, through the host database at that instant.
int64_t HostUtcToLocal(int64_t utc) { return utc + int64_t(OffsetAtUtcUnits(utc)) * kUnitsPerSec; }

// UTC units for a local wall time. A wall time seen twice maps to its first (earlier) instant; a
// skipped one is read with the offset in force after the jump.
int64_t HostLocalToUtc(int64_t local) {
  const long before = OffsetAtUtcUnits(local - kUnitsPerDay);
  const long after = OffsetAtUtcUnits(local + kUnitsPerDay);
  bool found = false;
  int64_t best = 0;
  for (long off : {before, after}) {
    const int64_t utc = local - int64_t(off) * kUnitsPerSec;
    if (OffsetAtUtcUnits(utc) != off) continue;
    if (!found || utc < best) best = utc;
    found = true;
  }
  return found ? best : local - int64_t(after) * kUnitsPerSec;
}

void CopyName(WCHAR* dst, const std::string& name) {
  std::wstring w = plat::AnsiToWide(name);
  size_t n = w.size() < 31 ? w.size() : 31;
  std::memcpy(dst, w.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

// A daylight-time change found in the host database.
struct Change {
  bool found = false;
  int64_t unixSec = 0;  // first second of the new state
  long oldOff = 0;
};

// Windows "day-of-week in month" rule for a local wall time (units): occurrence 1..4, 5 = last.
SYSTEMTIME RuleFromWall(int64_t wallUnits) {
  SYSTEMTIME wall{};
  SystemTimeFromUnits(wallUnits, wall);
  SYSTEMTIME r{};
  r.wYear = 0;
  r.wMonth = wall.wMonth;
  r.wDayOfWeek = wall.wDayOfWeek;
  r.wDay = WORD(wall.wDay + 7 > DaysInMonth(wall.wYear, wall.wMonth) ? 5 : (wall.wDay - 1) / 7 + 1);
  r.wHour = wall.wHour;
  r.wMinute = wall.wMinute;
  r.wSecond = wall.wSecond;
  r.wMilliseconds = 0;
  return r;
}

// --- Windows zone rules ---

bool ZoneHasDaylight(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

bool ValidRule(const SYSTEMTIME& r) {
  if (r.wMonth < 1 || r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 || r.wMilliseconds > 999)
    return false;
  if (r.wYear == 0) return r.wDay >= 1 && r.wDay <= 5 && r.wDayOfWeek <= 6;
  return r.wDay >= 1 && r.wDay <= DaysInMonth(r.wYear, r.wMonth);
}

// The local wall time (units) at which a rule fires in `year`. A rule with wYear set is an absolute
// date and fires in that year only; in other years it is placed on the same date.
int64_t RuleWallInYear(const SYSTEMTIME& r, int year) {
  int day = r.wDay;
  if (r.wYear == 0) {
    const int64_t first = DaysFromCivil(year, r.wMonth, 1);
    const int firstDow = WeekdayOfDays1970(first);
    day = 1 + (int(r.wDayOfWeek) - firstDow + 7) % 7 + (r.wDay - 1) * 7;
    while (day > DaysInMonth(year, r.wMonth)) day -= 7;
  } else if (day > DaysInMonth(year, r.wMonth)) {
    day = DaysInMonth(year, r.wMonth);
  }
  const int64_t days = DaysFromCivil(year, r.wMonth, day) + kDays1601To1970;
  return days * kUnitsPerDay + (int64_t(r.wHour) * 3600 + r.wMinute * 60 + r.wSecond) * kUnitsPerSec +
         int64_t(r.wMilliseconds) * kUnitsPerMs;
}

bool InDaylightAtUtc(const TIME_ZONE_INFORMATION& tz, int64_t utc) {
  if (!ZoneHasDaylight(tz)) return false;
  const int year = YearOfUnits(utc - int64_t(tz.Bias + tz.StandardBias) * kUnitsPerMin);
  const int64_t start = RuleWallInYear(tz.DaylightDate, year) + int64_t(tz.Bias + tz.StandardBias) * kUnitsPerMin;
  const int64_t end = RuleWallInYear(tz.StandardDate, year) + int64_t(tz.Bias + tz.DaylightBias) * kUnitsPerMin;
  // Southern zones start daylight time late in the year and end it early in the next.
  return start < end ? (utc >= start && utc < end) : (utc >= start || utc < end);
}

bool InDaylightAtLocal(const TIME_ZONE_INFORMATION& tz, int64_t local) {
  if (!ZoneHasDaylight(tz)) return false;
  const int year = YearOfUnits(local);
  const int64_t start = RuleWallInYear(tz.DaylightDate, year);  // standard wall time
  const int64_t end = RuleWallInYear(tz.StandardDate, year);    // daylight wall time
  return start < end ? (local >= start && local < end) : (local >= start || local < end);
}

bool CheckZone(const TIME_ZONE_INFORMATION* tz) {
  if (!tz) return true;
  return !ZoneHasDaylight(*tz) || (ValidRule(tz->StandardDate) && ValidRule(tz->DaylightDate));
}

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

int64_t NowUtc() { return plat::GetClock().UtcNow100ns(); }

}  // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  SystemTimeFromUnits(NowUtc(), *lpSystemTime);
}

namespace {

// The local time of the last UTC second this thread asked for. The offset at a given instant
// changes only when TZ names another zone, so within the same second (and the same TZ text) only
// the milliseconds need filling in; a clock set or a daylight-time change is another second and is
// converted afresh. Log lines read the time many times a second.
// Trivially destructible, so that it stays usable while the thread ends (static destructors run
// after the main thread's thread-local objects are gone, and may still ask for the time). A TZ text
// too long for it is not cached.
struct LocalSecond {
  bool valid = false;
  bool tzSet = false;
  char tz[256];
  int64_t utcSec = 0;
  SYSTEMTIME st{};
};
static_assert(std::is_trivially_destructible<LocalSecond>::value, "read while the thread ends");
thread_local LocalSecond t_localSecond;

}  // namespace

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  const int64_t utc = NowUtc();
  const int64_t sec = FloorDiv(utc, kUnitsPerSec);
  const char* tz = getenv("TZ");
  LocalSecond& c = t_localSecond;
  if (!c.valid || c.utcSec != sec || c.tzSet != (tz != nullptr) || (tz && std::strcmp(c.tz, tz) != 0)) {
    RefreshZone();
    c.valid = SystemTimeFromUnits(HostUtcToLocal(sec * kUnitsPerSec), c.st);
    c.utcSec = sec;
    c.tzSet = tz != nullptr;
    const size_t tzLen = tz ? std::strlen(tz) : 0;
    if (tzLen < sizeof c.tz)
      std::memcpy(c.tz, tz ? tz : "", tzLen + 1);
    else
      c.valid = false;  // too long to keep: converted afresh on every call
    if (!c.valid) {
      SystemTimeFromUnits(HostUtcToLocal(utc), *lpSystemTime);
      return;
    }
  }
  *lpSystemTime = c.st;
  lpSystemTime->wMilliseconds = WORD((utc - sec * kUnitsPerSec) / kUnitsPerMs);
}

void GetSystemTimeAsFileTime(LPFILETIME lpFileTime) {
  if (!lpFileTime) return;
  *lpFileTime = plat::Int64ToFileTime(NowUtc());
}

DWORD GetTickCount() { return DWORD(plat::GetClock().MonotonicMs()); }

void Sleep(DWORD dwMilliseconds) { plat::GetClock().SleepMs(dwMilliseconds); }

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime || !ValidSystemTime(*lpSystemTime)) return Fail(ERROR_INVALID_PARAMETER);
  *lpFileTime = plat::Int64ToFileTime(UnitsFromSystemTime(*lpSystemTime));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st;
  if (!SystemTimeFromUnits(plat::FileTimeToInt64(*lpFileTime), st)) return Fail(ERROR_INVALID_PARAMETER);
  *lpSystemTime = st;
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return Fail(ERROR_INVALID_PARAMETER);
  RefreshZone();
  const int64_t off = int64_t(OffsetAtUtcUnits(NowUtc())) * kUnitsPerSec;
  *lpLocalFileTime = plat::Int64ToFileTime(plat::FileTimeToInt64(*lpFileTime) + off);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) return Fail(ERROR_INVALID_PARAMETER);
  RefreshZone();
  const int64_t off = int64_t(OffsetAtUtcUnits(NowUtc())) * kUnitsPerSec;
  *lpFileTime = plat::Int64ToFileTime(plat::FileTimeToInt64(*lpLocalFileTime) - off);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  const uint64_t a = (uint64_t(lpFileTime1->dwHighDateTime) << 32) | lpFileTime1->dwLowDateTime;
  const uint64_t b = (uint64_t(lpFileTime2->dwHighDateTime) << 32) | lpFileTime2->dwLowDateTime;
  return a < b ? -1 : (a > b ? 1 : 0);
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
  if (!tzi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  RefreshZone();
  std::memset(tzi, 0, sizeof *tzi);
  const int64_t nowUnix = UnixSecOfUnits(NowUtc());
  const ZoneState now = ZoneAt(nowUnix);
  const int year = YearOfUnits(NowUtc() + int64_t(now.gmtoff) * kUnitsPerSec);

  // Walk the year a day at a time (with a margin for zones far from UTC) and pin each change of
  // daylight state to the second.
  const int64_t from = DaysFromCivil(year, 1, 1) * 86400 - 86400;
  const int64_t to = DaysFromCivil(year + 1, 1, 1) * 86400 + 86400;
  Change toDaylight, toStandard;
  ZoneState stdState, dstState;
  bool haveStd = false, haveDst = false;
  ZoneState prev = ZoneAt(from);
  for (int64_t t = from + 86400; t <= to; t += 86400) {
    ZoneState cur = ZoneAt(t);
    if (cur.dst != prev.dst) {
      int64_t lo = t - 86400, hi = t;  // state at lo is prev's, at hi is cur's
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (ZoneAt(mid).dst == prev.dst ? lo : hi) = mid;
      }
      const int64_t wall = hi + prev.gmtoff;
      if (YearOfUnits(wall * kUnitsPerSec + plat::kEpochDiff100ns) == year) {
        Change& c = cur.dst ? toDaylight : toStandard;
        c.found = true;
        c.unixSec = hi;
        c.oldOff = prev.gmtoff;
      }
    }
    if (cur.dst && !haveDst) dstState = cur, haveDst = true;
    if (!cur.dst && !haveStd) stdState = cur, haveStd = true;
    prev = cur;
  }

  if (!toDaylight.found || !toStandard.found || !haveStd || !haveDst) {
    tzi->Bias = LONG(-now.gmtoff / 60);
    CopyName(tzi->StandardName, now.abbr);
    CopyName(tzi->DaylightName, now.abbr);
    return TIME_ZONE_ID_UNKNOWN;
  }
  tzi->Bias = LONG(-stdState.gmtoff / 60);
  tzi->StandardBias = 0;
  tzi->DaylightBias = LONG(-(dstState.gmtoff - stdState.gmtoff) / 60);
  CopyName(tzi->StandardName, stdState.abbr);
  CopyName(tzi->DaylightName, dstState.abbr);
  auto wallUnits = [](const Change& c) {
    return (c.unixSec + c.oldOff) * kUnitsPerSec + plat::kEpochDiff100ns;
  };
  tzi->DaylightDate = RuleFromWall(wallUnits(toDaylight));
  tzi->StandardDate = RuleFromWall(wallUnits(toStandard));
  return now.dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* lpUniversalTime,
                                     LPSYSTEMTIME lpLocalTime) {
  if (!lpUniversalTime || !lpLocalTime || !ValidSystemTime(*lpUniversalTime) || !CheckZone(lpTimeZone))
    return Fail(ERROR_INVALID_PARAMETER);
  const int64_t utc = UnitsFromSystemTime(*lpUniversalTime);
  int64_t local;
  if (lpTimeZone) {
    const TIME_ZONE_INFORMATION& tz = *lpTimeZone;
    const LONG bias = tz.Bias + (InDaylightAtUtc(tz, utc) ? tz.DaylightBias : tz.StandardBias);
    local = utc - int64_t(bias) * kUnitsPerMin;
  } else {
    RefreshZone();
    local = HostUtcToLocal(utc);
  }
  SYSTEMTIME st;
  if (!SystemTimeFromUnits(local, st)) return Fail(ERROR_INVALID_PARAMETER);
  *lpLocalTime = st;
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime) {
  if (!lpLocalTime || !lpUniversalTime || !ValidSystemTime(*lpLocalTime) || !CheckZone(lpTimeZoneInformation))
    return Fail(ERROR_INVALID_PARAMETER);
  const int64_t local = UnitsFromSystemTime(*lpLocalTime);
  int64_t utc;
  if (lpTimeZoneInformation) {
    const TIME_ZONE_INFORMATION& tz = *lpTimeZoneInformation;
    const LONG bias = tz.Bias + (InDaylightAtLocal(tz, local) ? tz.DaylightBias : tz.StandardBias);
    utc = local + int64_t(bias) * kUnitsPerMin;
  } else {
    RefreshZone();
    utc = HostLocalToUtc(local);
  }
  SYSTEMTIME st;
  if (!SystemTimeFromUnits(utc, st)) return Fail(ERROR_INVALID_PARAMETER);
  *lpUniversalTime = st;
  return TRUE;
}

namespace plat {

int64_t FileTimeToUnixSeconds(const FILETIME& ft) { return FloorDiv(FileTimeToInt64(ft) - kEpochDiff100ns, kUnitsPerSec); }

FILETIME UnixSecondsToFileTime(int64_t seconds) { return Int64ToFileTime(seconds * kUnitsPerSec + kEpochDiff100ns); }

int64_t FileTimeToUnix100ns(const FILETIME& ft) { return FileTimeToInt64(ft) - kEpochDiff100ns; }

FILETIME Unix100nsToFileTime(int64_t units100ns) { return Int64ToFileTime(units100ns + kEpochDiff100ns); }

}  // namespace plat
