/*
 * Checks the Win32 time layer in `win/time.h` and `win/clock.h`: `SYSTEMTIME`/`FILETIME`
 * conversion, the clock hooks behind `GetSystemTime`, `GetTickCount` and `Sleep`, and time-zone
 * handling. Conversions are compared with known instants and with the host's
 * `gmtime_r`/`localtime_r` as an independent reference. Clock-dependent tests install a
 * `plat::ManualClock`, either through the `ManualClockTest` fixture or inside `InZone`. `InZone`
 * runs each zone test in a child process with its own `TZ`, so that changing the environment
 * cannot leak into other tests. Time values are `int64_t` counts of 100 ns units since 1601-01-01
 * UTC, for example 116444736000000000 for 1970-01-01.
 */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "win/clock.h"
#include "win/error.h"
#include "win/time.h"

namespace {

// Builds a `SYSTEMTIME` from plain fields, leaving `wDayOfWeek` at 0.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  st.wSecond = WORD(s);
  st.wMilliseconds = WORD(ms);
  return st;
}

// Formats every field, including the day of the week, so that one string comparison checks a whole
// `SYSTEMTIME` and prints readably on failure.
std::string Show(const SYSTEMTIME& st) {
  char buf[80];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth, st.wDay, st.wHour,
           st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

// Converts through `SystemTimeToFileTime` and records a test failure, rather than aborting, when
// the fields are refused.
int64_t Units(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << Show(st);
  return plat::FileTimeToInt64(ft);
}

SYSTEMTIME FromUnits(int64_t v) {
  FILETIME ft = plat::Int64ToFileTime(v);
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st)) << v;
  return st;
}

// The fields of a struct tm as a SYSTEMTIME (milliseconds 0).
SYSTEMTIME FromTm(const struct tm& tm) {
  // `struct tm` counts years from 1900 and months from 0; `SYSTEMTIME` uses the plain year and
  // months 1–12.
  SYSTEMTIME st = St(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  st.wDayOfWeek = WORD(tm.tm_wday);
  return st;
}

// Installs a manual clock for the test's duration.
class ManualClockTest : public ::testing::Test {
 protected:
  // The second argument is the value `GetTickCount` starts from; `TickCountWrapsAt32Bits` relies
  // on it being 0x100 below the 32-bit wrap.
  ManualClockTest() : clock_(133643088002500000LL /* 2024-07-01 12:00:00.250 UTC */, 0xFFFFFF00u) {}
  void SetUp() override { plat::SetClock(&clock_); }
  // Uninstalls the manual clock so that later tests see the normal clock again.
  void TearDown() override { plat::SetClock(nullptr); }
  plat::ManualClock clock_;
};

// Runs `body` in a child process with TZ set to `zone` and the clock at `utc`; failures inside are
// reported by the child and turn into a non-zero exit.
void InZone(const char* zone, int64_t utc, const std::function<void()>& body) {
  // `RunInChild` returns the child's exit status, and a value at or above `kKilledBySignal` for a
  // child killed by a signal.
  const int result = testsupport::RunInChild([&] {
    // `TZ` and the installed clock are changed only in the child, so the parent process and later
    // tests are unaffected.
    setenv("TZ", zone, 1);
    tzset();
    plat::ManualClock clock(utc);
    plat::SetClock(&clock);
    body();
    plat::SetClock(nullptr);
    fflush(stdout);
    // The child's own gtest state records its failures; the exit code carries them back to the
    // parent.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(result >= 0 && result < testsupport::kKilledBySignal) << zone << ": child died";
  EXPECT_EQ(result, 0) << zone << ": see the child's failures above";
}

constexpr int64_t kJuly2024 = 133643088002500000LL;    // 2024-07-01 12:00:00.250 UTC
constexpr int64_t kJanuary2024 = 133497936000000000LL;  // 2024-01-15 12:00:00 UTC

// ---------------------------------------------------------------------------------------------

TEST(TimeConversion, KnownInstantsBothWays) {
  struct Case {
    SYSTEMTIME st;
    int64_t units;
    int dow;
  } cases[] = {
      {St(1601, 1, 1), 0, 1},
      {St(1601, 12, 31, 23, 59, 59, 999), 315359999990000LL, 1},
      {St(1970, 1, 1), 116444736000000000LL, 4},
      {St(2000, 2, 29, 12, 34, 56, 789), 125963012967890000LL, 2},
      {St(2038, 1, 19, 3, 14, 8), 137919572480000000LL, 2},
      {St(2100, 2, 28, 23, 59, 59, 999), 157520159999990000LL, 0},
      {St(2100, 3, 1), 157520160000000000LL, 1},
      {St(2400, 2, 29, 6, 0, 0, 1), 252190584000010000LL, 2},
      {St(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000LL, 5},
  };
  for (const auto& c : cases) {
    SYSTEMTIME in = c.st;
    // A deliberately wrong day of the week shows that input ignores it; the expected day is
    // compared on output instead.
    in.wDayOfWeek = 6;  // ignored on input
    EXPECT_EQ(Units(in), c.units) << Show(c.st);
    SYSTEMTIME out = FromUnits(c.units);
    SYSTEMTIME want = c.st;
    want.wDayOfWeek = WORD(c.dow);
    EXPECT_EQ(Show(out), Show(want));
  }
}

TEST(TimeConversion, SubMillisecondUnitsAreDropped) {
  // 9999 units are 0.9999 ms, less than the millisecond a `SYSTEMTIME` can hold, so the result
  // matches the whole-millisecond instant.
  EXPECT_EQ(Show(FromUnits(116444736000000000LL + 9999)), Show(FromUnits(116444736000000000LL)));
}

TEST(TimeConversion, LargestFileTimeAndBeyond) {
  EXPECT_EQ(Show(FromUnits(0x7FFFFFFFFFFFFFFFLL)), "30828-09-14 02:48:05.477 dow 4");
  // A high word of 0x80000000 makes the 64-bit value negative, and conversion must refuse it.
  FILETIME ft{0, 0x80000000u};
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(TimeConversion, InvalidFieldsAreRefused) {
  const SYSTEMTIME bad[] = {
      St(1600, 12, 31),         St(30828, 1, 1),   St(2024, 0, 1),       St(2024, 13, 1),
      St(2024, 1, 0),           St(1900, 2, 29),   St(2000, 2, 30),      St(2023, 4, 31),
      St(2024, 1, 1, 24),       St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& st : bad) {
    // Preset to a known value so that the test can show a refused conversion leaves the output
    // untouched.
    FILETIME ft{123, 456};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << Show(st);
    EXPECT_EQ(ft.dwLowDateTime, 123u);
  }
}

// gmtime_r is an independent reference for every instant a 64-bit time_t reaches.
TEST(TimeConversion, AgreesWithHostCalendar) {
  // A fixed seed makes the 20000 random instants the same on every run.
  std::mt19937_64 rng(1601);
  const int64_t lo = -11644473600LL;  // 1601-01-01
  const int64_t hi = 253402300799LL;  // 9999-12-31 23:59:59
  for (int i = 0; i < 20000; ++i) {
    // Seconds are drawn from 1601-01-01 to 9999-12-31 in Unix seconds, negative before 1970; both
    // directions are checked against `gmtime_r`.
    const int64_t secs = lo + int64_t(rng() % uint64_t(hi - lo));
    time_t t = time_t(secs);
    struct tm tm;
    ASSERT_TRUE(gmtime_r(&t, &tm));
    SYSTEMTIME want = FromTm(tm);
    FILETIME ft = plat::UnixSecondsToFileTime(secs);
    ASSERT_EQ(Show(FromUnits(plat::FileTimeToInt64(ft))), Show(want)) << secs;
    ASSERT_EQ(Units(want), plat::FileTimeToInt64(ft)) << secs;
  }
}

TEST(TimeConversion, UnixHelpers) {
  EXPECT_EQ(plat::FileTimeToInt64(plat::UnixSecondsToFileTime(0)), plat::kEpochDiff100ns);
  EXPECT_EQ(plat::FileTimeToUnixSeconds(plat::UnixSecondsToFileTime(2147483648LL)), 2147483648LL);
  // Before 1970 seconds round down, not towards zero.
  EXPECT_EQ(plat::FileTimeToUnixSeconds(plat::Int64ToFileTime(plat::kEpochDiff100ns - 1)), -1);
  EXPECT_EQ(plat::FileTimeToUnixSeconds(plat::Int64ToFileTime(0)), -11644473600LL);
  EXPECT_EQ(plat::FileTimeToUnix100ns(plat::Unix100nsToFileTime(-5)), -5);
  // The high 32 bits go to `dwHighDateTime` and the low 32 bits to `dwLowDateTime`.
  FILETIME ft = plat::Int64ToFileTime(0x0123456789ABCDEFLL);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
}

TEST(TimeConversion, CompareFileTime) {
  struct Case {
    FILETIME a, b;
    LONG want;
  } cases[] = {
      {{5, 1}, {5, 1}, 0},
      {{4, 1}, {5, 1}, -1},
      {{0xFFFFFFFFu, 0}, {0, 1}, -1},  // the high part decides first
      {{0, 2}, {0xFFFFFFFFu, 1}, 1},
      {{0, 0x80000000u}, {0, 0x7FFFFFFFu}, 1},
  };
  // The last case shows the high parts are compared unsigned: 0x80000000 orders after 0x7FFFFFFF,
  // where a signed 64-bit comparison would call it negative.
  for (const auto& c : cases) EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.want);
}

// ---------------------------------------------------------------------------------------------

TEST_F(ManualClockTest, SystemTimeReadsTheClock) {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  // 2024-07-01 is a Monday, day 1.
  EXPECT_EQ(Show(st), "2024-07-01 12:00:00.250 dow 1");
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(plat::FileTimeToInt64(ft), kJuly2024);
  // Moving the manual clock changes the very next reading; nothing is cached.
  clock_.SetUtc(116444736000000000LL);
  GetSystemTime(&st);
  EXPECT_EQ(Show(st), "1970-01-01 00:00:00.000 dow 4");
}

TEST_F(ManualClockTest, TickCountWrapsAt32Bits) {
  const DWORD start = GetTickCount();
  EXPECT_EQ(start, 0xFFFFFF00u);
  // 0xFFFFFF00 + 0x200 = 0x1_00000100, which truncated to 32 bits reads as 0x100.
  clock_.Advance(0x200);
  const DWORD now = GetTickCount();
  EXPECT_EQ(now, 0x100u);
  EXPECT_EQ(DWORD(now - start), 0x200u);  // elapsed time survives the wrap
}

TEST_F(ManualClockTest, SleepMovesTheClockAndReturnsAtOnce) {
  const auto wallStart = std::chrono::steady_clock::now();
  const DWORD ticks = GetTickCount();
  Sleep(3600 * 1000);
  // An hour-long `Sleep` returning within seconds of real time shows it only advances the manual
  // clock.
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(5));
  EXPECT_EQ(DWORD(GetTickCount() - ticks), 3600u * 1000u);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(Show(st), "2024-07-01 13:00:00.250 dow 1");
}

// ---------------------------------------------------------------------------------------------

struct Rule {
  // One transition rule: `day` is which occurrence of weekday `dow` in the month (5 meaning the
  // last), and `hour` is the local hour at which it fires.
  int month, day, dow, hour;
};

// Expected `GetTimeZoneInformation` results for one `TZ` value. Bias is minutes west of UTC, so
// zones east of UTC have negative values.
struct ZoneCase {
  const char* tz;
  LONG bias;
  LONG daylightBias;  // 0: no daylight time
  Rule daylight, standard;
  const char* stdName;
  const char* dstName;
  // The value `GetTimeZoneInformation` should return in January and in July. `Australia/Sydney`
  // has daylight time in January, and zones without daylight time return `TIME_ZONE_ID_UNKNOWN` in
  // both.
  DWORD idJanuary, idJuly;
};

const ZoneCase kZones[] = {
    {"UTC", 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, "UTC", "UTC", TIME_ZONE_ID_UNKNOWN, TIME_ZONE_ID_UNKNOWN},
    {"Europe/Berlin", -60, -60, {3, 5, 0, 2}, {10, 5, 0, 3}, "CET", "CEST", TIME_ZONE_ID_STANDARD,
     TIME_ZONE_ID_DAYLIGHT},
    {"America/New_York", 300, -60, {3, 2, 0, 2}, {11, 1, 0, 2}, "EST", "EDT", TIME_ZONE_ID_STANDARD,
     TIME_ZONE_ID_DAYLIGHT},
    {"Australia/Sydney", -600, -60, {10, 1, 0, 2}, {4, 1, 0, 3}, "AEST", "AEDT", TIME_ZONE_ID_DAYLIGHT,
     TIME_ZONE_ID_STANDARD},
    {"Asia/Kolkata", -330, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, "IST", "IST", TIME_ZONE_ID_UNKNOWN, TIME_ZONE_ID_UNKNOWN},
};

// Keeps only the low byte of each wide character, enough for the ASCII zone abbreviations compared
// here.
std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; *w; ++w) s += char(*w);
  return s;
}

// Interprets the instant with `localtime_r`, under whatever `TZ` the calling child process has
// set.
struct tm LocalTm(int64_t utcUnits) {
  time_t t = time_t(plat::FileTimeToUnixSeconds(plat::Int64ToFileTime(utcUnits)));
  struct tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The UTC instant at which a "day-of-week in month" rule fires in `year`, read as local wall time
// with the given bias.
int64_t RuleInstant(const SYSTEMTIME& r, int year, LONG bias) {
  int found = 0, day = 0;
  // Walks the days of the month and counts those on the rule's weekday. A day that does not exist,
  // such as April 31, fails conversion and ends the walk, so an occurrence of 5 in a month with
  // only four such weekdays keeps the last one found.
  for (int d = 1; d <= 31; ++d) {
    SYSTEMTIME probe = St(year, r.wMonth, d);
    FILETIME ft;
    if (!SystemTimeToFileTime(&probe, &ft)) break;
    if (FromUnits(plat::FileTimeToInt64(ft)).wDayOfWeek == r.wDayOfWeek) {
      ++found;
      day = d;
      if (found == r.wDay) break;
    }
  }
  // Local time plus bias gives UTC; a minute is 600000000 units. For example, Berlin's daylight
  // rule (March, 5th Sunday, 02:00) in 2024 is 31 March, and 02:00 with bias −60 is 01:00 UTC.
  return Units(St(year, r.wMonth, day, r.wHour, r.wMinute)) + int64_t(bias) * 600000000LL;
}

TEST(TimeZone, InformationMatchesTheHostDatabase) {
  for (const auto& z : kZones) {
    InZone(z.tz, kJuly2024, [&] {
      SCOPED_TRACE(z.tz);
      TIME_ZONE_INFORMATION tzi;
      EXPECT_EQ(GetTimeZoneInformation(&tzi), z.idJuly);
      EXPECT_EQ(tzi.Bias, z.bias);
      EXPECT_EQ(tzi.StandardBias, 0);
      EXPECT_EQ(tzi.DaylightBias, z.daylightBias);
      EXPECT_EQ(Narrow(tzi.StandardName), z.stdName);
      EXPECT_EQ(Narrow(tzi.DaylightName), z.dstName);
      const Rule got[2] = {{tzi.DaylightDate.wMonth, tzi.DaylightDate.wDay, tzi.DaylightDate.wDayOfWeek,
                            tzi.DaylightDate.wHour},
                           {tzi.StandardDate.wMonth, tzi.StandardDate.wDay, tzi.StandardDate.wDayOfWeek,
                            tzi.StandardDate.wHour}};
      const Rule want[2] = {z.daylight, z.standard};
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].month, want[i].month) << i;
        EXPECT_EQ(got[i].day, want[i].day) << i;
        EXPECT_EQ(got[i].dow, want[i].dow) << i;
        EXPECT_EQ(got[i].hour, want[i].hour) << i;
      }
      EXPECT_EQ(tzi.DaylightDate.wYear, 0);
      EXPECT_EQ(tzi.StandardDate.wYear, 0);

      // The bias is the standard offset localtime_r reports, and each rule fires exactly where
      // localtime_r changes state.
      const struct tm standardTm = LocalTm(z.idJanuary == TIME_ZONE_ID_DAYLIGHT ? kJuly2024 : kJanuary2024);
      // `tm_gmtoff` is seconds east and `Bias` is minutes west, so for Berlin 3600 s becomes −60.
      EXPECT_EQ(tzi.Bias, -standardTm.tm_gmtoff / 60);
      if (tzi.DaylightDate.wMonth != 0) {
        for (int year : {2024, 2025}) {
          const int64_t start = RuleInstant(tzi.DaylightDate, year, tzi.Bias);
          // The return to standard time is stated in daylight wall time, so the daylight bias is
          // added. For Berlin: 27 October 2024, 03:00 local with bias −120, is 01:00 UTC.
          const int64_t end = RuleInstant(tzi.StandardDate, year, tzi.Bias + tzi.DaylightBias);
          // 10000000 units are one second, so each pair checks the second before a change and the
          // instant it happens.
          EXPECT_EQ(LocalTm(start - 10000000).tm_isdst, 0) << year;
          EXPECT_EQ(LocalTm(start).tm_isdst, 1) << year;
          EXPECT_EQ(LocalTm(end - 10000000).tm_isdst, 1) << year;
          EXPECT_EQ(LocalTm(end).tm_isdst, 0) << year;
        }
      }
    });
    InZone(z.tz, kJanuary2024, [&] {
      TIME_ZONE_INFORMATION tzi;
      EXPECT_EQ(GetTimeZoneInformation(&tzi), z.idJanuary) << z.tz;
    });
  }
}

TEST(TimeZone, LocalTimeFollowsTz) {
  struct Case {
    const char* tz;
    const char* july;  // GetLocalTime at 2024-07-01 12:00:00.250 UTC
  } cases[] = {
      {"UTC", "2024-07-01 12:00:00.250 dow 1"},
      {"Europe/Berlin", "2024-07-01 14:00:00.250 dow 1"},
      {"America/New_York", "2024-07-01 08:00:00.250 dow 1"},
      {"Australia/Sydney", "2024-07-01 22:00:00.250 dow 1"},
      {"Asia/Kolkata", "2024-07-01 17:30:00.250 dow 1"},
      {"Pacific/Kiritimati", "2024-07-02 02:00:00.250 dow 2"},
  };
  for (const auto& c : cases) {
    InZone(c.tz, kJuly2024, [&] {
      SYSTEMTIME st{};
      GetLocalTime(&st);
      EXPECT_EQ(Show(st), c.july) << c.tz;
    });
  }
  // A TZ changed while the program runs is honoured by the next call.
  InZone("UTC", kJuly2024, [] {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(st.wHour, 12);
    setenv("TZ", "Asia/Kolkata", 1);
    GetLocalTime(&st);
    EXPECT_EQ(st.wHour, 17);
    EXPECT_EQ(st.wMinute, 30);
  });
}

// The local time is also asked for while a thread ends: exit handlers and static destructors run
// after the thread's own thread-local objects are gone (and log with a time stamp). A zone name
// longer than any kept for the next call is converted afresh each time.
TEST(TimeZone, LocalTimeWhileTheThreadEndsAndForLongZoneNames) {
  InZone("America/Argentina/Buenos_Aires", kJuly2024, [] {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    // Buenos Aires is three hours behind UTC, so 12:00 UTC reads as 09:00.
    EXPECT_EQ(st.wHour, 9);
    std::atexit([] {
      SYSTEMTIME late{};
      GetLocalTime(&late);
      // The handler runs during `std::exit`; a wrong hour turns into exit code 3, which `InZone`
      // reports as a failure.
      if (late.wHour != 9) _exit(3);
    });
    std::exit(::testing::Test::HasFailure() ? 1 : 0);  // runs the handler, unlike the child's _exit
  });
  std::string longName = ":/usr/share/zoneinfo/";
  // 150 copies of `./` leave the path resolving to the same zone file while making the name longer
  // than 300 characters.
  for (int i = 0; i < 150; ++i) longName += "./";
  longName += "Asia/Kolkata";
  ASSERT_GT(longName.size(), 300u);
  InZone(longName.c_str(), kJuly2024, [] {
    SYSTEMTIME st{};
    // Two calls in a row: the second must give the same answer and must not depend on anything
    // kept from the first.
    for (int i = 0; i < 2; ++i) {
      GetLocalTime(&st);
      EXPECT_EQ(st.wHour, 17);
      EXPECT_EQ(st.wMinute, 30);
    }
    // After the long name, a short one must take effect at once.
    setenv("TZ", "UTC", 1);
    GetLocalTime(&st);
    EXPECT_EQ(st.wHour, 12);
  });
}

// Many calls a second, as a log writes them: each reads the clock afresh, across a daylight-time
// change and a clock set back, and with TZ changed within one second.
TEST(TimeZone, LocalTimeAcrossChangesWithinAndBetweenSeconds) {
  // 2024-03-31 00:59:59.900 UTC: Berlin moves from 01:59:59 CET to 03:00:00 CEST a tenth later.
  constexpr int64_t kBeforeSpring = 133563203999000000LL;
  InZone("Europe/Berlin", kBeforeSpring, [] {
    // `InZone` installed a `ManualClock`, so the installed clock can be moved from inside the
    // body.
    auto& clock = static_cast<plat::ManualClock&>(plat::GetClock());
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-03-31 01:59:59.900 dow 0");
    clock.Advance(50);
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-03-31 01:59:59.950 dow 0");
    // 00:59:59.950 + 100 ms = 01:00:00.050 UTC, already in daylight time, so the local hour jumps
    // from 01 to 03.
    clock.Advance(100);
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-03-31 03:00:00.050 dow 0");
    // Set back into the second before the change.
    clock.SetUtc(kBeforeSpring + 10000 * 10);
    GetLocalTime(&st);
    // The clock is 10 ms (100000 units) past the start, back in standard time, so the reading must
    // step back across the change as well.
    EXPECT_EQ(Show(st), "2024-03-31 01:59:59.910 dow 0");
    // Another zone in the same second.
    setenv("TZ", "UTC", 1);
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-03-31 00:59:59.910 dow 0");
  });
  // 2024-10-27 00:59:59.900 UTC: 02:59:59 CEST, then 02:00:00 CET again.
  InZone("Europe/Berlin", 133744643999000000LL, [] {
    auto& clock = static_cast<plat::ManualClock&>(plat::GetClock());
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-10-27 02:59:59.900 dow 0");
    // 00:59:59.900 + 200 ms = 01:00:00.100 UTC, when Berlin leaves daylight time, so local time
    // falls back from 02:59 to 02:00.
    clock.Advance(200);
    GetLocalTime(&st);
    EXPECT_EQ(Show(st), "2024-10-27 02:00:00.100 dow 0");
  });
}

// Both conversion forms against localtime_r over whole years, including a second either side of
// every change.
TEST(TimeZone, ConversionsAgreeWithLocaltime) {
  for (const auto& z : kZones) {
    InZone(z.tz, kJuly2024, [&] {
      SCOPED_TRACE(z.tz);
      TIME_ZONE_INFORMATION tzi;
      GetTimeZoneInformation(&tzi);
      int failures = 0;
      for (int year : {1995, 2024, 2025, 2041}) {
        // The `tzi` rules describe the zone as read at `kJuly2024`, so they are compared only for
        // 2024 and 2025; the host path is checked in every year listed.
        const bool rulesApply = year == 2024 || year == 2025;
        std::vector<int64_t> instants;
        const int64_t from = Units(St(year, 1, 1)), to = Units(St(year + 1, 1, 1));
        // Steps of 7 hours plus 123 ms, so the samples fall on varying hours and milliseconds
        // across the year.
        for (int64_t u = from; u < to; u += 7 * 3600 * 10000000LL + 1230000) instants.push_back(u);
        if (tzi.DaylightDate.wMonth != 0) {
          for (const SYSTEMTIME* r : {&tzi.DaylightDate, &tzi.StandardDate}) {
            const LONG bias = tzi.Bias + (r == &tzi.StandardDate ? tzi.DaylightBias : 0);
            const int64_t at = RuleInstant(*r, year, bias);
            // ±1 hour, ±1 second, 1 ms before, and the exact instant of each change.
            for (int64_t d : {-36000000000LL, -10000000LL, -10000LL, 0LL, 10000000LL, 36000000000LL})
              instants.push_back(at + d);
          }
        }
        for (int64_t u : instants) {
          SYSTEMTIME utc = FromUnits(u);
          SYSTEMTIME want = FromTm(LocalTm(u));
          // `struct tm` has no milliseconds; they are taken from the UTC time, which a
          // whole-minute offset leaves unchanged.
          want.wMilliseconds = utc.wMilliseconds;
          SYSTEMTIME host{}, rules{};
          ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &host));
          // Collects mismatches but reports at most nine, so one wrong rule does not flood the
          // log.
          if (Show(host) != Show(want) && ++failures < 10) ADD_FAILURE() << Show(utc) << " host " << Show(host);
          if (rulesApply) {
            ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tzi, &utc, &rules));
            if (Show(rules) != Show(want) && ++failures < 10)
              ADD_FAILURE() << Show(utc) << " rules " << Show(rules);
          }
          // Back to UTC: the same instant, or the earlier one for a local time seen twice.
          SYSTEMTIME back{}, again{};
          ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &host, &back));
          ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &back, &again));
          // During the repeated autumn hour a local time maps to two instants; the earlier one is
          // accepted, so `back` may lie before `u` but never after it.
          if ((Show(again) != Show(host) || Units(back) > u) && ++failures < 10)
            ADD_FAILURE() << Show(utc) << " back " << Show(back);
          if (rulesApply) {
            SYSTEMTIME backRules{};
            ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tzi, &host, &backRules));
            if (Show(backRules) != Show(back) && ++failures < 10)
              ADD_FAILURE() << Show(utc) << " back by rules " << Show(backRules) << " by host " << Show(back);
          }
        }
      }
    });
  }
}

TEST(TimeZone, RepeatedAndSkippedLocalTimes) {
  struct Case {
    const char* tz;
    SYSTEMTIME local;
    SYSTEMTIME utc;
  } cases[] = {
      // Autumn: the hour seen twice is read as daylight time (its first pass).
      {"Europe/Berlin", St(2024, 10, 27, 2, 30), St(2024, 10, 27, 0, 30)},
      {"America/New_York", St(2024, 11, 3, 1, 30), St(2024, 11, 3, 5, 30)},
      {"Australia/Sydney", St(2024, 4, 7, 2, 30), St(2024, 4, 6, 15, 30)},
      // Spring: the skipped hour is read as daylight time too.
      {"Europe/Berlin", St(2024, 3, 31, 2, 30), St(2024, 3, 31, 0, 30)},
      {"America/New_York", St(2024, 3, 10, 2, 30), St(2024, 3, 10, 6, 30)},
      {"Australia/Sydney", St(2024, 10, 6, 2, 30), St(2024, 10, 5, 15, 30)},
  };
  for (const auto& c : cases) {
    InZone(c.tz, kJuly2024, [&] {
      TIME_ZONE_INFORMATION tzi;
      GetTimeZoneInformation(&tzi);
      SYSTEMTIME host{}, rules{};
      ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &host));
      ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tzi, &c.local, &rules));
      // The round trip through units fills in the day of the week, which `St` leaves at 0.
      SYSTEMTIME want = FromUnits(Units(c.utc));
      EXPECT_EQ(Show(host), Show(want)) << c.tz << " " << Show(c.local);
      EXPECT_EQ(Show(rules), Show(want)) << c.tz << " " << Show(c.local);
    });
  }
}

TEST(TimeZone, ExplicitZoneNeedNotBeTheHostOne) {
  // Rules of a southern zone applied while the host runs in UTC.
  TIME_ZONE_INFORMATION tzi{};
  tzi.Bias = -600;
  tzi.DaylightBias = -60;
  // Year 0 makes each date a yearly rule: the first Sunday in October at 02:00 and the first
  // Sunday in April at 03:00.
  tzi.DaylightDate = St(0, 10, 1, 2);
  tzi.DaylightDate.wDayOfWeek = 0;
  tzi.StandardDate = St(0, 4, 1, 3);
  tzi.StandardDate.wDayOfWeek = 0;
  struct Case {
    SYSTEMTIME utc, local;
  } cases[] = {
      {St(2030, 1, 10, 0, 0), St(2030, 1, 10, 11, 0)},  // summer, across the new year
      {St(2030, 7, 10, 0, 0), St(2030, 7, 10, 10, 0)},
      {St(2030, 12, 31, 13, 30), St(2031, 1, 1, 0, 30)},
  };
  InZone("UTC", kJuly2024, [&] {
    for (const auto& c : cases) {
      SYSTEMTIME local{}, utc{};
      ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tzi, &c.utc, &local));
      EXPECT_EQ(Show(local), Show(FromUnits(Units(c.local))));
      ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tzi, &c.local, &utc));
      EXPECT_EQ(Show(utc), Show(FromUnits(Units(c.utc))));
    }
  });
  TIME_ZONE_INFORMATION broken = tzi;
  // No month has a sixth occurrence of a weekday, so a rule with `wDay` 6 is refused.
  broken.DaylightDate.wDay = 6;
  SYSTEMTIME out{}, in = St(2030, 1, 1);
  SetLastError(0);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&broken, &in, &out));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SYSTEMTIME invalid = St(2030, 2, 30);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &invalid, &out));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// Windows shifts file times by the offset in force now, whatever the season of the file time.
TEST(TimeZone, LocalFileTimeUsesTheCurrentOffset) {
  struct Case {
    int64_t now;
    int64_t offsetHours;
  } cases[] = {{kJuly2024, 2}, {kJanuary2024, 1}};
  for (const auto& c : cases) {
    InZone("Europe/Berlin", c.now, [&] {
      for (int64_t t : {kJanuary2024, kJuly2024}) {
        FILETIME utc = plat::Int64ToFileTime(t), local{}, back{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        // 36000000000 units are one hour, so the difference must be exactly the current offset in
        // hours.
        EXPECT_EQ(plat::FileTimeToInt64(local) - t, c.offsetHours * 36000000000LL);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(plat::FileTimeToInt64(back), t);
      }
    });
  }
}

}  // namespace
