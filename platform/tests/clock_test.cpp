/*
 * Exercises the platform clock layer: dates held as a floating-point day count, their conversion
 * to calendar parts, Unix seconds and local time, 32-bit millisecond ticks, and the replaceable
 * process-wide clock. Day 0 is 1899-12-30 and the fraction is the time of day, so most
 * expectations are plain arithmetic on such numbers. Encoders report failure through their return
 * value and write the result to an output argument. Two pieces of process state are touched, the
 * TZ variable and the current clock, and both must be back in place before the next test runs.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using platform::DateTimeParts;
using platform::TDateTime;

// Checks both directions against fixed pairs, including days around the base date and both ends of
// the year range. The pair 1900-03-01 = 61 pins the leap rule: January 1 is day 2, January has 31
// days and February 28, and 2 + 31 + 28 = 61.
TEST(ClockDateTime, KnownDatesHaveTheirDayNumbers) {
  struct Case {
    int32_t year, month, day;
    TDateTime value;
    int32_t dayOfWeek;  // 1 = Sunday
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 7},       {1899, 12, 31, 1, 1},      {1900, 1, 1, 2, 2},
      {1899, 12, 29, -1, 6},      {1900, 3, 1, 61, 5},       {1970, 1, 1, 25569, 5},
      {2000, 1, 1, 36526, 7},     {2000, 2, 29, 36585, 3},   {2024, 2, 29, 45351, 5},
      {1, 1, 1, -693593, 2},      {9999, 12, 31, 2958465, 6},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so an encoder that returns true without writing its result is
    // caught.
    TDateTime value = -1e9;
    ASSERT_TRUE(platform::TryEncodeDate(c.year, c.month, c.day, value)) << c.year;
    EXPECT_EQ(value, c.value) << c.year << "-" << c.month << "-" << c.day;
    DateTimeParts parts = platform::DecodeDateTime(c.value);
    EXPECT_EQ(parts.Year, c.year);
    EXPECT_EQ(parts.Month, c.month);
    EXPECT_EQ(parts.Day, c.day);
    EXPECT_EQ(parts.DayOfWeek, c.dayOfWeek) << c.year << "-" << c.month << "-" << c.day;
  }
}

// Round-trips the whole supported range, from day -693593 to day 2958465, so a slip at any month,
// leap year or century boundary shows up.
TEST(ClockDateTime, EveryDayFromYearOneToNineThousandNineHundredNinetyNineDecodesBack) {
  TDateTime first = 0, last = 0;
  ASSERT_TRUE(platform::TryEncodeDate(1, 1, 1, first));
  ASSERT_TRUE(platform::TryEncodeDate(9999, 12, 31, last));
  // The weekday of the first day seeds the chain, which is why the loop starts one day later.
  int32_t previousDow = platform::DecodeDateTime(first).DayOfWeek;
  for (int64_t day = static_cast<int64_t>(first) + 1; day <= static_cast<int64_t>(last); ++day) {
    DateTimeParts parts = platform::DecodeDateTime(static_cast<double>(day));
    TDateTime again = 0;
    // Fatal assertions stop at the first bad day; otherwise one systematic error could print
    // millions of failures.
    ASSERT_TRUE(platform::TryEncodeDate(parts.Year, parts.Month, parts.Day, again)) << day;
    ASSERT_EQ(again, static_cast<double>(day));
    // Weekdays run 1 to 7 and wrap: after 3 comes 3 % 7 + 1 = 4, after 7 comes 7 % 7 + 1 = 1.
    ASSERT_EQ(parts.DayOfWeek, previousDow % 7 + 1) << day;
    previousDow = parts.DayOfWeek;
  }
}

TEST(ClockDateTime, RefusesDatesAndTimesThatDoNotExist) {
  struct Date {
    int32_t year, month, day;
    bool valid;
  };
  const Date dates[] = {
      {2000, 2, 29, true},  {1900, 2, 29, false}, {2023, 2, 29, false}, {2024, 4, 31, false},
      {2024, 13, 1, false}, {2024, 0, 1, false},  {2024, 1, 0, false},  {0, 1, 1, false},
      {10000, 1, 1, false}, {2024, 12, 31, true},
  };
  for (const Date& d : dates) {
    // A refused date must leave the caller's variable alone, so it starts at a recognisable value
    // that is compared again below.
    TDateTime value = 123;
    EXPECT_EQ(platform::TryEncodeDate(d.year, d.month, d.day, value), d.valid)
        << d.year << "-" << d.month << "-" << d.day;
    if (!d.valid) {
      EXPECT_EQ(value, 123);
    }
  }
  TDateTime time = 0;
  EXPECT_TRUE(platform::TryEncodeTime(12, 0, 0, 0, time));
  EXPECT_EQ(time, 0.5);
  // Each refused call has one field just outside its range, so a missing check on a single field
  // cannot hide behind another.
  EXPECT_FALSE(platform::TryEncodeTime(24, 0, 0, 0, time));
  EXPECT_FALSE(platform::TryEncodeTime(0, 60, 0, 0, time));
  EXPECT_FALSE(platform::TryEncodeTime(0, 0, 60, 0, time));
  EXPECT_FALSE(platform::TryEncodeTime(0, 0, 0, 1000, time));
  EXPECT_FALSE(platform::TryEncodeTime(-1, 0, 0, 0, time));
}

// In a negative value the whole part selects the day and the size of the fraction gives the time,
// still counted forward from midnight. So 06:00 on day -1 is -1 - 0.25 = -1.25, not -0.75.
TEST(ClockDateTime, TimeOfDayCountsForwardEvenBeforeTheBaseDate) {
  TDateTime sixOClock = 0;
  ASSERT_TRUE(platform::TryEncodeTime(6, 0, 0, 0, sixOClock));
  EXPECT_EQ(platform::ComposeDateTime(-1, sixOClock), -1.25);
  EXPECT_EQ(platform::ComposeDateTime(36526, sixOClock), 36526.25);

  DateTimeParts parts = platform::DecodeDateTime(-1.25);
  EXPECT_EQ(parts.Year, 1899);
  EXPECT_EQ(parts.Month, 12);
  EXPECT_EQ(parts.Day, 29);
  EXPECT_EQ(parts.Hour, 6);

  // The last millisecond of a leap day: rounding to milliseconds must not carry it into March 1.
  TDateTime t = 0;
  ASSERT_TRUE(platform::TryEncodeTime(23, 59, 59, 999, t));
  parts = platform::DecodeDateTime(platform::ComposeDateTime(45351, t));
  EXPECT_EQ(parts.Day, 29);
  EXPECT_EQ(parts.Hour, 23);
  EXPECT_EQ(parts.Minute, 59);
  EXPECT_EQ(parts.Second, 59);
  EXPECT_EQ(parts.Millisecond, 999);

  // A value a hair below noon is noon to the millisecond.
  parts = platform::DecodeDateTime(36526.5 - 1e-10);
  // 1e-10 of a day is about 9 microseconds, far below half a millisecond, so decoding has to round
  // up to 12:00:00.000 instead of truncating to 11:59:59.999.
  EXPECT_EQ(parts.Hour, 12);
  EXPECT_EQ(parts.Minute, 0);
  EXPECT_EQ(parts.Millisecond, 0);
}

// Day 25569 is 1970-01-01. 946684800 seconds are 10957 days of 86400 seconds, and 25569 + 10957 =
// 36526, which is 2000-01-01.
TEST(ClockDateTime, ConvertsUnixSeconds) {
  EXPECT_EQ(platform::UnixToDateTime(0), 25569.0);
  EXPECT_EQ(platform::UnixToDateTime(946684800), 36526.0);
  EXPECT_EQ(platform::DateTimeToUnix(36526.5), 946684800 + 43200);
  DateTimeParts parts = platform::DecodeDateTime(platform::UnixToDateTime(-1));
  EXPECT_EQ(parts.Year, 1969);
  EXPECT_EQ(parts.Hour, 23);
  EXPECT_EQ(parts.Second, 59);
  // One second is not an exact binary fraction of a day, so the way back must still land on the
  // whole second, here before 1970 and below at the last second of year 9999.
  EXPECT_EQ(platform::DateTimeToUnix(platform::UnixToDateTime(-1)), -1);
  EXPECT_EQ(platform::DateTimeToUnix(platform::UnixToDateTime(253402300799)), 253402300799);
}

// Sets TZ for one test and puts the old value back.
class TimeZoneScope {
public:
  explicit TimeZoneScope(const char* zone) {
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // run.
    if (const char* old = std::getenv("TZ")) Old = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; without it conversions could go on using the earlier
    // zone.
    tzset();
  }
  ~TimeZoneScope() {
    // A variable that was absent is removed again, since an empty TZ is not the same as an unset
    // one.
    if (Old) {
      setenv("TZ", Old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> Old;
};

TEST(ClockDateTime, LocalTimeFollowsTheTimeZoneRulesOfTheCLibrary) {
  // Central European time written as a rule, so no time zone files are needed.
  TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TDateTime winter = 0, summer = 0, noon = 0;
  ASSERT_TRUE(platform::TryEncodeDate(2021, 1, 15, winter));
  ASSERT_TRUE(platform::TryEncodeDate(2021, 7, 15, summer));
  ASSERT_TRUE(platform::TryEncodeTime(12, 0, 0, 0, noon));
  const TDateTime hour = 1.0 / 24;

  // Noon UTC is 13:00 in winter (one hour ahead) and 14:00 in summer (two hours ahead), so the
  // offset must be chosen by date.
  EXPECT_EQ(platform::DecodeDateTime(platform::UtcToLocal(winter + noon)).Hour, 13);
  EXPECT_EQ(platform::DecodeDateTime(platform::UtcToLocal(summer + noon)).Hour, 14);
  // The tolerance of 1e-9 days is about 86 microseconds, room for floating-point error but not for
  // a wrong offset.
  EXPECT_NEAR(platform::LocalToUtc(winter + noon), winter + noon - hour, 1e-9);
  EXPECT_NEAR(platform::LocalToUtc(summer + noon), summer + noon - 2 * hour, 1e-9);
  // Milliseconds survive both ways.
  TDateTime withMs = 0;
  ASSERT_TRUE(platform::TryEncodeTime(12, 0, 0, 250, withMs));
  EXPECT_EQ(platform::DecodeDateTime(platform::UtcToLocal(summer + withMs)).Millisecond, 250);
  EXPECT_EQ(platform::DecodeDateTime(platform::LocalToUtc(summer + withMs)).Millisecond, 250);
}

// Elapsed ticks are the unsigned difference modulo 2^32, so 0x10 - 0xFFFFFFF0 gives 0x20 although
// the counter passed zero in between.
TEST(ClockTicks, ElapsedTimeIsRightAcrossTheWrap) {
  struct Case {
    uint32_t start, now, elapsed;
  };
  const Case cases[] = {
      {0, 0, 0},
      {100, 350, 250},
      {0xFFFFFFF0u, 0x10u, 0x20u},
      {0xFFFFFFFFu, 0, 1},
      {1, 0, 0xFFFFFFFFu},  // almost a whole cycle later
  };
  for (const Case& c : cases) EXPECT_EQ(platform::TicksBetween(c.start, c.now), c.elapsed);

  // The counter starts at 0xFFFFFFFA; ten ticks later it has wrapped to 4. An interval counts as
  // elapsed once exactly its length has passed, so 10 is reached and 11 is not.
  platform::ManualClock clock(36526, 0xFFFFFFFFu - 5);
  const uint32_t start = clock.TickCount();
  clock.Sleep(10);
  EXPECT_EQ(clock.TickCount(), 4u);
  EXPECT_TRUE(platform::TicksElapsed(start, clock.TickCount(), 10));
  EXPECT_FALSE(platform::TicksElapsed(start, clock.TickCount(), 11));
}

TEST(ClockManual, SleepAdvancesTicksAndDateAtOnce) {
  platform::ManualClock clock(36526.0, 1000, 60);
  clock.Sleep(12 * 3600 * 1000);
  // A zero sleep moves no time but still counts as a call, hence the two calls expected below.
  clock.Sleep(0);
  EXPECT_EQ(clock.TickCount(), 1000u + 12 * 3600 * 1000);
  EXPECT_EQ(clock.NowUtc(), 36526.5);
  EXPECT_DOUBLE_EQ(clock.NowLocal(), 36526.5 + 1.0 / 24);
  EXPECT_EQ(clock.SleptMilliseconds(), 12u * 3600 * 1000);
  EXPECT_EQ(clock.SleepCalls(), 2u);

  clock.Advance(1);
  // The clock stands at 12:00:00.001 UTC; an offset of -300 minutes makes that 07:00:00.001 local.
  clock.SetLocalOffsetMinutes(-300);
  DateTimeParts local = platform::DecodeDateTime(clock.NowLocal());
  EXPECT_EQ(local.Hour, 7);
  EXPECT_EQ(local.Millisecond, 1);
  clock.SetNowUtc(0);
  clock.SetTickCount(7);
  EXPECT_EQ(clock.NowUtc(), 0);
  EXPECT_EQ(clock.TickCount(), 7u);
  EXPECT_EQ(clock.SleptMilliseconds(), 12u * 3600 * 1000);  // Advance is not a sleep
}

TEST(ClockProcess, ScopesPutTheirClockInPlaceAndRestoreThePrevious) {
  EXPECT_EQ(&platform::GetClock(), &platform::DefaultClock());
  platform::ManualClock outer(40000.0, 500);
  {
    platform::ClockScope outerScope(outer);
    EXPECT_EQ(platform::GetTickCount(), 500u);
    platform::ManualClock inner(50000.0, 9);
    {
      platform::ClockScope innerScope(inner);
      EXPECT_EQ(platform::GetTickCount(), 9u);
      EXPECT_EQ(platform::NowUtc(), 50000.0);
    }
    // Waiting ten minutes in small steps takes no real time on a manual clock.
    const uint32_t start = platform::GetTickCount();
    while (!platform::TicksElapsed(start, platform::GetTickCount(), 600000)) platform::Sleep(100);
    // 600000 ms in steps of 100 is 6000 calls, all on the outer clock because the inner scope has
    // already ended.
    EXPECT_EQ(outer.SleepCalls(), 6000u);
    EXPECT_EQ(platform::Now(), 40000.0 + 600000.0 / 86400000.0);
  }
  EXPECT_EQ(&platform::GetClock(), &platform::DefaultClock());
  platform::ManualClock other;
  // SetClock returns the clock it replaces, and a null pointer reinstates the default. The reset
  // also keeps the process from pointing at a local object after the test ends.
  EXPECT_EQ(platform::SetClock(&other), &platform::DefaultClock());
  EXPECT_EQ(platform::SetClock(nullptr), &other);
  EXPECT_EQ(&platform::GetClock(), &platform::DefaultClock());
}

TEST(ClockReal, ReadsTheMachinesClocks) {
  platform::RealClock clock;
  const uint32_t a = clock.TickCount();
  const uint32_t b = clock.TickCount();
  EXPECT_LT(platform::TicksBetween(a, b), 1000u);  // never backwards (that would be ~2^32)
  const int64_t unixNow = static_cast<int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(platform::DateTimeToUnix(clock.NowUtc())),
              static_cast<double>(unixNow), 5.0);
  TimeZoneScope zone("XYZ-3");  // three hours east of UTC, no daylight saving
  // The two readings are taken one after the other, so the three-hour difference gets five seconds
  // of slack.
  EXPECT_NEAR(clock.NowLocal() - clock.NowUtc(), 3.0 / 24, 5.0 / 86400);
  clock.Sleep(0);  // yields, returns
}

}  // namespace
