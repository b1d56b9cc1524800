/*
 * Checks the conversions between the forms of a date (packed integer, day count, text) and of a
 * time of day (minutes, milliseconds, ticks, text), and the time stamps that pair a packed date
 * with milliseconds. NormDate builds many of the expected dates, so the calendar tests tie it to
 * literals and to an outside calendar first. The parsing tests are tables in which the value
 * counts only when the status is 0. The local text tests change shared date and time schemes,
 * which their fixture puts back. A date of 0 means no date throughout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace brenmox {
namespace {

// The calendar is checked against Python's proleptic Gregorian calendar:
// date.toordinal() counts 1 January 1 as 1, our day count as 367.
TEST(BmxDateCalendar, AgreesWithPythonOnEveryFirstOfTheMonth) {
  // Prints a row for each month with year, month, ordinal, ISO week and weekday. Python numbers
  // Sunday 7 and the modulo turns that into 0, so the last column can index LongDayNames directly.
  const char* script =
      "python3 -c \"import datetime\n"
      "for y in range(1, 10000):\n"
      "  for m in range(1, 13):\n"
      "    d = datetime.date(y, m, 1); i = d.isocalendar()\n"
      "    print(y, m, d.toordinal(), i[1], d.isoweekday() % 7)\"";
  // With pclose as the deleter, the child process is also closed when a failing ASSERT leaves the
  // test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(script, "r"), pclose);
  ASSERT_TRUE(pipe) << "python3 is needed for this test";
  int y, m, week, weekday, rows = 0;
  long ordinal;
  const auto& dayNames = platform::DefaultFormatSettings().LongDayNames;
  while (std::fscanf(pipe.get(), "%d %d %ld %d %d", &y, &m, &ordinal, &week, &weekday) == 5) {
    ++rows;
    const int32_t packed = NormDate(y, m, 1);
    const int32_t days = DatumInTage(packed);
    // The offset is the length of year 0, a leap year that the day count includes and Python's
    // ordinal does not.
    ASSERT_EQ(days, ordinal + 366) << y << "-" << m;
    ASSERT_EQ(TageInDatum(days), packed) << y << "-" << m;
    // The last day of the previous month is the other side of a boundary.
    if (days > 367) {
      // Example: the day before 1 March 2024 must split into 29 February, and 29 is what
      // DaysInMonth(2024, 2) has to return.
      int32_t py, pm, pd;
      SplitDate(TageInDatum(days - 1), py, pm, pd);
      ASSERT_EQ(pd, DaysInMonth(py, pm)) << y << "-" << m;
    }
    ASSERT_EQ(KWoche(packed), week) << y << "-" << m;
    // WoTag takes the day count, whereas KWoche takes the packed date. The name is expected to be
    // cut to ten characters.
    ASSERT_EQ(WoTag(days), dayNames[size_t(weekday)].substr(0, 10)) << y << "-" << m;
  }
  // The loop ends at the first row that does not scan, even if the script stops early, so only the
  // total of 119988 rows proves that the whole range was compared.
  EXPECT_EQ(rows, 9999 * 12);
}

TEST(BmxDateCalendar, KnownDayCounts) {
  EXPECT_EQ(DatumInTage(NormDate(1, 1, 1)), 367);
  // This is day 0 of the platform's date-time values, so 693960 is the distance between the two
  // scales.
  EXPECT_EQ(DatumInTage(NormDate(1899, 12, 30)), 693960);
  EXPECT_EQ(DatumInTage(NormDate(9999, 12, 31)), 3652425);
  // A packed date is year * 512 + month * 32 + day, here 0 + 32 + 1.
  EXPECT_EQ(TageInDatum(1), 33);  // 1 January of year 0
  EXPECT_EQ(DatumInTage(0), 0);
  EXPECT_EQ(TageInDatum(0), 0);
}

TEST(BmxDateCalendar, DayCountsAreExactInversesOverTheWholeRange) {
  // Day 1 is in year 0, and 3652425 is the last day of 9999. An exact inverse also means that no
  // two day counts share a packed date.
  for (int32_t n = 1; n <= 3652425; ++n) ASSERT_EQ(DatumInTage(TageInDatum(n)), n) << n;
}

TEST(BmxDateCalendar, DamagedPackedDatesDoNotCrash) {
  // The month takes four bits of the packed form, so a damaged value can hold 0 or 13 to 15. The
  // results are discarded because the calls only have to return.
  for (int32_t month : {0, 13, 14, 15}) (void)DatumInTage(NormDate(2024, month, 1));
  (void)DatumInTage(INT32_MIN);
  (void)TageInDatum(INT32_MIN);
  (void)KWoche(INT32_MAX);
}

TEST(BmxDateCalendar, WeeksAndWeekdays) {
  // 1 January 2021 is a Friday and still belongs to the last ISO week of 2020.
  EXPECT_EQ(KWoche(NormDate(2021, 1, 1)), 53);
  // This Monday starts the week that holds the first Thursday of 2025, so it already counts as
  // week 1.
  EXPECT_EQ(KWoche(NormDate(2024, 12, 30)), 1);
  EXPECT_EQ(KWoche(0), 0);
  EXPECT_EQ(WoTag(DatumInTage(NormDate(2024, 3, 5))), platform::DefaultFormatSettings().LongDayNames[2]);
  EXPECT_TRUE(SchaltJahr(2000));
  EXPECT_FALSE(SchaltJahr(1900));
  EXPECT_TRUE(SchaltJahr(2024));
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
}

TEST(BmxDateBuild, ChecksRanges) {
  EXPECT_EQ(MakeBmxDate(2024, 2, 29), NormDate(2024, 2, 29));
  // MakeBmxDate answers -1 for a date that does not exist, whereas NormDate packs this same date
  // without complaint.
  EXPECT_EQ(MakeBmxDate(2023, 2, 29), -1);
  EXPECT_EQ(MakeBmxDate(0, 1, 1), -1);
  EXPECT_EQ(MakeBmxDate(10000, 1, 1), -1);
  EXPECT_EQ(MakeBmxMSecs(23, 59, 59, 999), 86399999);
  // 24:00 is refused here, although the text readers accept it as the end of a day.
  EXPECT_EQ(MakeBmxMSecs(24, 0, 0, 0), -1);
  int32_t y, m, d;
  // For the empty date the month comes back as 1, not as the 0 in its bits, while year and day
  // stay 0.
  SplitDate(0, y, m, d);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 0);
  const TBmxTimeStamp ts{NormDate(2024, 3, 5), MakeBmxMSecs(14, 5, 9, 250)};
  EXPECT_EQ(ExtractHour(ts), 14);
  EXPECT_EQ(ExtractMinute(ts), 5);
  EXPECT_EQ(ExtractSecond(ts), 9);
  EXPECT_EQ(ExtractMSec(ts), 250);
}

TEST(BmxTimeStamps, ArithmeticAcrossDays) {
  const TBmxTimeStamp feb1{NormDate(2024, 2, 1), 0}, jan31{NormDate(2024, 1, 31), 0};
  // Adjacent days need not have adjacent packed values: month * 32 + day gives 65 for 1 February
  // and 63 for 31 January. The difference therefore has to be taken between day counts.
  EXPECT_EQ(TimeStampDiff(feb1, jan31), 86400000);
  EXPECT_EQ(TimeStampAdd(TBmxTimeStamp{NormDate(2024, 3, 5), 0}, -1),
            (TBmxTimeStamp{NormDate(2024, 3, 4), 86399999}));
  EXPECT_EQ(TimeStampAdd(TBmxTimeStamp{NormDate(2024, 2, 28), 86399999}, 1),
            (TBmxTimeStamp{NormDate(2024, 2, 29), 0}));
  const TBmxTimeStamp origin{NormDate(2024, 3, 5), 0};
  const TBmxTimeStamp stamp{NormDate(2024, 3, 5), 37800000};  // 10:30
  const int64_t hour = 3600000;
  // Counted from origin, 10:30 falls into the hour from 10:00 to 11:00. Mode 0 gives the start of
  // that hour, 1 its middle and 2 its end.
  EXPECT_EQ(GetIntervalBound(stamp, hour, 0, origin), (TBmxTimeStamp{origin.Date, 36000000}));
  EXPECT_EQ(GetIntervalBound(stamp, hour, 1, origin), (TBmxTimeStamp{origin.Date, 37800000}));
  EXPECT_EQ(GetIntervalBound(stamp, hour, 2, origin), (TBmxTimeStamp{origin.Date, 39600000}));
  // An interval of zero has no bounds, so the stamp comes back unchanged.
  EXPECT_EQ(GetIntervalBound(stamp, 0, 0, origin), stamp);
  EXPECT_EQ(CompareBmxTimeStamps(jan31, feb1), -1);
  EXPECT_EQ(CompareBmxTimeStamps(stamp, origin), 1);
  EXPECT_EQ(CompareBmxTimeStamps(stamp, stamp), 0);
  // The milliseconds of a day end at 86399999. The bad stamp is rejected even though the dates
  // alone would settle the order.
  EXPECT_THROW(CompareBmxTimeStamps(TBmxTimeStamp{1, 86400000}, stamp), EMrvPreconditionFailed);
}

TEST(BmxTimeStamps, ConversionsToPlatformForms) {
  const TBmxTimeStamp ts{NormDate(2000, 1, 1), 43200000};
  EXPECT_DOUBLE_EQ(BmxTimeStampToDateTime(ts), 36526.5);
  EXPECT_EQ(DateTimeToBmxTimeStamp(36526.5), ts);
  // Before 30 December 1899 the fraction counts backwards.
  EXPECT_DOUBLE_EQ(BmxTimeStampToDateTime(TBmxTimeStamp{NormDate(1899, 12, 29), 21600000}), -1.25);
  EXPECT_EQ(DateTimeToBmxTimeStamp(-1.25), (TBmxTimeStamp{NormDate(1899, 12, 29), 21600000}));
  EXPECT_DOUBLE_EQ(BmxTimeStampToDateTime(TBmxTimeStamp{0, 21600000}), 0.25);
  // The platform's stamp holds the time first and counts 1 January 1 as day 1, so its dates are
  // 366 lower than our day counts.
  const TTimeStamp platform{43200000, 730120};  // 1 January 2000
  EXPECT_EQ(TimeStampToBmxTimeStamp(platform, false), ts);
  EXPECT_EQ(BmxTimeStampToTimeStamp(ts), platform);
  // Passing true rounds to the nearest whole second, so 1499 goes down to 1000.
  EXPECT_EQ(TimeStampToBmxTimeStamp(TTimeStamp{1499, 730120}, true).MSecs, 1000);
  // Rounding the last half second up moves to the next day.
  EXPECT_EQ(TimeStampToBmxTimeStamp(TTimeStamp{86399600, 730120}, true), (TBmxTimeStamp{NormDate(2000, 1, 2), 0}));
  // Day 100 lies in year 0, before the platform's first date, so the result is 1 rather than 100 -
  // 366 = -266.
  EXPECT_EQ(BmxDaysToTimeStampDate(100), 1);
  EXPECT_EQ(TimeStampDateInTage(1), 367);
  EXPECT_EQ(BmxDateTimeToBmxTimeStamp(693960.75), (TBmxTimeStamp{NormDate(1899, 12, 30), 64800000}));
  EXPECT_DOUBLE_EQ(BmxTimeStampToBmxDateTime(TBmxTimeStamp{NormDate(1899, 12, 30), 64800000}), 693960.75);
  // A bare time is placed on 30 December 1899: 693960 + 720 / 1440.
  EXPECT_DOUBLE_EQ(BmxTimeToBmxDateTime(720), 693960.5);
  EXPECT_EQ(TageUndZeitInTimeStamp(5, 90), (TTimeStamp{5400000, 5}));
}

TEST(BmxTimes, UnitConversions) {
  int32_t rest = 0;
  // 90 whole minutes take up 5400000 ms, and the other 30123 ms go to rest.
  EXPECT_EQ(TimeStampTimeInZeit(5430123, rest), 90);
  EXPECT_EQ(rest, 30123);
  EXPECT_EQ(MinutesToBmxTicks(1.5), 900000000);
  EXPECT_EQ(MSecsToBmxTicks(37800000), 378000000000);
  EXPECT_DOUBLE_EQ(BmxTicksToMinutes(900000000), 1.5);
  // A minute is 600000000 ticks of 100 nanoseconds. One tick before 10:31 still gives 630, so the
  // conversion truncates.
  EXPECT_EQ(BmxTicksToBmxTime(378000000000 + 599999999), 630);
  EXPECT_EQ(BmxTicksToMSecs(378000000000), 37800000);
  EXPECT_EQ(BmxTicksToBmxTimeStamp(378000000000), (TBmxTimeStamp{0, 37800000}));
  EXPECT_EQ(CombineTimeStamp(367, 378000000000), (TBmxTimeStamp{NormDate(1, 1, 1), 37800000}));
  // DOS: 5 March 2024 is (44 << 9) | (3 << 5) | 5; 14:05 is (14 << 11) | (5 << 5).
  EXPECT_EQ(DosDateToBmxDate(uint16_t((44 << 9) | (3 << 5) | 5)), DatumInTage(NormDate(2024, 3, 5)));
  EXPECT_EQ(DosTimeToBmxTime(uint16_t((14 << 11) | (5 << 5))), 14 * 60 + 5);
}

TEST(BmxTimes, LocalAndUtcRoundTrip) {
  const TBmxTimeStamp ts{NormDate(2024, 3, 5), 37800000};
  // The zone depends on the machine here, so only the round trip is compared and not the UTC value
  // itself.
  EXPECT_EQ(BmxUtcTimeStampToLocal(BmxLocalTimeStampToUtc(ts)), ts);
  const TBmxTimeStamp timeOnly{0, 37800000};
  EXPECT_EQ(BmxLocalTimeStampToUtc(timeOnly).Date, 0);
  const int32_t today = Heute();
  EXPECT_GT(today, NormDate(2020, 1, 1));
  const int64_t now = Jetzt();
  EXPECT_GE(now, 0);
  EXPECT_LE(now, TicksPerDay);
}

TEST(BmxTimes, TodayNowAndUtcFollowTheInjectedClock) {
  // 5 March 2024 09:30 UTC, local time one hour ahead.
  platform::ManualClock clock(45356.0 + 9.5 / 24, 0, 60);
  platform::ClockScope scope(clock);
  EXPECT_EQ(Heute(), NormDate(2024, 3, 5));
  EXPECT_EQ(Jetzt(), 378000000000);  // 10:30 local
  const TBmxTimeStamp local{NormDate(2024, 3, 5), 1800000};  // 00:30
  // One hour before 00:30 is 23:30 of the previous day, so the date has to move along with the
  // time.
  EXPECT_EQ(BmxLocalTimeStampToUtc(local), (TBmxTimeStamp{NormDate(2024, 3, 4), 84600000}));
  EXPECT_EQ(BmxUtcTimeStampToLocal(TBmxTimeStamp{NormDate(2024, 3, 4), 84600000}), local);
  // Without a date the time wraps around midnight and the date stays 0.
  EXPECT_EQ(BmxLocalTimeStampToUtc(TBmxTimeStamp{0, 1800000}), (TBmxTimeStamp{0, 84600000}));
  EXPECT_DOUBLE_EQ(mrvLocalToUtc(45356.5), 45356.5 - 1.0 / 24);
}

TEST(BmxDateText, ReadsDates) {
  // The separator decides the order: dots mean day, month, year, slashes month, day, year, and
  // hyphens year, month, day. Two-digit years get a century, 24 becoming 2024 and 30 becoming
  // 1930, but 0024 is taken literally. Without a year the packed year is 0, so 5.3 gives 3 * 32 +
  // 5 = 101, while a closing dot makes the year 2000.
  struct Case {
    const char* Text;
    int32_t Status;
    int32_t Packed;
  } cases[] = {
      {"", 0, 0},
      {"5.3.24", 0, NormDate(2024, 3, 5)},
      {"3/5/2024", 0, NormDate(2024, 3, 5)},
      {"2024-03-05", 0, NormDate(2024, 3, 5)},
      {"1.2.30", 0, NormDate(1930, 2, 1)},
      {"31.4.2024", 1, 0},
      {"29.2.2023", 1, 0},
      {"29.2.2024", 0, NormDate(2024, 2, 29)},
      {"29.2.24", 0, NormDate(2024, 2, 29)},
      {"5.3", 0, 101},
      {"5.3.", 0, NormDate(2000, 3, 5)},
      {"0.3.2024", 1, 0},
      {"5.13.2024", 1, 0},
      {"5.3.2024x", 1, 0},
      {"5.3.12345", 1, 0},
      {"5.3.0024", 0, NormDate(24, 3, 5)},
  };
  for (const Case& c : cases) {
    int32_t packed = 0;
    EXPECT_EQ(StringToDatum(c.Text, packed), c.Status) << c.Text;
    if (c.Status == 0) {
      EXPECT_EQ(packed, c.Packed) << c.Text;
    }
  }
}

TEST(BmxDateText, ReadsTimes) {
  // 12 am is hour 0, 12 pm stays 12, and an hour above 12 fails with either suffix's form, as
  // 13:00 PM shows. 24:00 is the latest time accepted, and a lone number is read as hours.
  struct Case {
    const char* Text;
    int32_t Status;
    int32_t MSecs;
  } cases[] = {
      {"12:30 AM", 0, 30 * 60000},
      {"12:30 PM", 0, 12 * 3600000 + 30 * 60000},
      {"1:05 pm", 0, 13 * 3600000 + 5 * 60000},
      {"24:00", 0, 86400000},
      {"24:01", 1, 0},
      {"10:30:60 PM", 1, 0},
      {"10", 0, 36000000},
      {"10:30:15.250", 0, 37815250},
      {"13:00 PM", 1, 0},
      {"10:30x", 1, 0},
  };
  for (const Case& c : cases) {
    int32_t ms = 0;
    EXPECT_EQ(StringToBmxMSecs(c.Text, ms), c.Status) << c.Text;
    if (c.Status == 0) {
      EXPECT_EQ(ms, c.MSecs) << c.Text;
    }
    // The tick reader must accept and refuse the same texts, with 10000 ticks to the millisecond.
    int64_t ticks = 0;
    EXPECT_EQ(StringToBmxTicks(c.Text, ticks), c.Status) << c.Text;
    if (c.Status == 0) {
      EXPECT_EQ(ticks, int64_t(c.MSecs) * 10000) << c.Text;
    }
  }
}

TEST(BmxDateText, ReadsTimeStamps) {
  // A time alone is placed on 1 January 1, packed as 512 + 32 + 1 = 545, so 24:00 alone gives 2
  // January 1. A date alone means midnight. A trailing underscore is allowed, but a leading one
  // fails.
  struct Case {
    const char* Text;
    int32_t Status;
    TBmxTimeStamp Stamp;
  } cases[] = {
      {"05.03.2024_10:30", 0, {NormDate(2024, 3, 5), 37800000}},
      {"05.03.2024 10:30", 0, {NormDate(2024, 3, 5), 37800000}},
      {"10:30", 0, {545, 37800000}},
      {"05.03.2024", 0, {NormDate(2024, 3, 5), 0}},
      {"05.03.2024_", 0, {NormDate(2024, 3, 5), 0}},
      {"_10:30", 1, {}},
      {"31.04.2024_10:30", 1, {}},
      // 24 o'clock is midnight of the next day, across month and year ends
      // and leap days; after the last date there is none.
      {"05.03.2024_24:00", 0, {NormDate(2024, 3, 6), 0}},
      {"28.02.2023 24:00", 0, {NormDate(2023, 3, 1), 0}},
      {"28.02.2024_24:00", 0, {NormDate(2024, 2, 29), 0}},
      {"31.12.2024_24:00:00.000", 0, {NormDate(2025, 1, 1), 0}},
      {"24:00", 0, {NormDate(1, 1, 2), 0}},
      {"31.12.9999_24:00", 1, {}},
      {"31.12.9999_23:59:59.999", 0, {NormDate(9999, 12, 31), 86399999}},
  };
  for (const Case& c : cases) {
    TBmxTimeStamp ts{};
    EXPECT_EQ(StringToBmxTimeStamp(c.Text, ts), c.Status) << c.Text;
    if (c.Status == 0) {
      EXPECT_EQ(ts, c.Stamp) << c.Text;
    }
  }
}

TEST(BmxDateText, ReadsMinutes) {
  // A lone hour is accepted only with am or pm, so 10 fails and 12 am gives 0. A dot separates
  // like a colon: 9.5 pm is 21:05, or 21 * 60 + 5 = 1265. Empty text succeeds with 0.
  struct Case {
    const char* Text;
    int32_t Status;
    uint16_t Minutes;
  } cases[] = {
      {"", 0, 0},         {"10:30", 0, 630},   {"24:00", 0, 1440}, {"24:30", 1, 0},
      {"10:30x", 1, 0},   {"10.30 PM", 0, 1350}, {"12 am", 0, 0},  {"10", 1, 0},
      {"10.30 XM", 1, 0}, {"9.5  pm", 0, 1265},
  };
  for (const Case& c : cases) {
    uint16_t minutes = 0;
    EXPECT_EQ(StringToZeit(c.Text, minutes), c.Status) << c.Text;
    if (c.Status == 0) {
      EXPECT_EQ(minutes, c.Minutes) << c.Text;
    }
  }
}

TEST(BmxDateText, ReadsTheSystemsForms) {
  int32_t packed = 0;
  EXPECT_EQ(LocalStringToDatum("05.03.2024", packed), 0);
  EXPECT_EQ(packed, NormDate(2024, 3, 5));
  // LocalStringToDatum reports failure as -1, whereas LocalStringToBmxTimeStamp reports it as 1.
  EXPECT_EQ(LocalStringToDatum("31.02.2024", packed), -1);
  EXPECT_EQ(LocalStringToDatum("yesterday", packed), -1);
  TBmxTimeStamp ts{};
  EXPECT_EQ(LocalStringToBmxTimeStamp(u"05.03.2024 10:30:00", ts), 0);
  EXPECT_EQ(ts, (TBmxTimeStamp{NormDate(2024, 3, 5), 37800000}));
  EXPECT_EQ(LocalStringToBmxTimeStamp(u"2024-03-05_10:30", ts), 0);
  EXPECT_EQ(ts, (TBmxTimeStamp{NormDate(2024, 3, 5), 37800000}));
  // Empty text succeeds and must clear the stamp left by the call before.
  EXPECT_EQ(LocalStringToBmxTimeStamp(u"", ts), 0);
  EXPECT_EQ(ts, TBmxTimeStamp{});
  EXPECT_EQ(LocalStringToBmxTimeStamp(u"nonsense", ts), 1);
}

TEST(BmxDateText, WritesFixedForms) {
  EXPECT_EQ(DatumToString(NormDate(2024, 3, 5)), "05.03.2024");
  // A date in year 0, as read from a text without a year, is written as empty text.
  EXPECT_EQ(DatumToString(NormDate(0, 3, 5)), "");
  EXPECT_EQ(ZeitToString(630), "10:30");
  // The precision runs from 1 for hours only to 4 for milliseconds. It comes first here but last
  // in BmxMSecsToString.
  EXPECT_EQ(BmxTicksToString(4, 378000000000), "10:30:00.000");
  EXPECT_EQ(BmxTicksToString(1, 378000000000), "10");
  EXPECT_EQ(BmxTicksToString(2, 378000000000), "10:30");
  EXPECT_EQ(BmxTicksToString(0, 378000000000), "");
  EXPECT_EQ(BmxTicksToString(4, -1), "");
  EXPECT_EQ(BmxMSecsToString(50709250, 4), "14:05:09.250");
  EXPECT_EQ(BmxTimeStampToString(TBmxTimeStamp{NormDate(2024, 3, 5), 37800000}, 3), "05.03.2024_10:30:00");
  EXPECT_EQ(BmxTimeStampToString(TBmxTimeStamp{0, 37800000}, 2), "10:30");
}

// The schemes outlive a test, so each one ends by restoring the starting values 3 and 3. Otherwise
// results would depend on the order in which the tests run.
class BmxLocalDateText : public ::testing::Test {
protected:
  void TearDown() override { SetDateTimeScheme(3, 3); }
};

TEST_F(BmxLocalDateText, StartsWithSchemeThree) {
  EXPECT_EQ(GetDateScheme(), 3);
  EXPECT_EQ(GetTimeScheme(), 3);
}

TEST_F(BmxLocalDateText, WritesDatesBySchemes) {
  const int32_t date = NormDate(2024, 3, 5);
  const char* expected[] = {"05.03.2024", "5.03.24", "3/5/24", "2024-03-05"};
  for (int scheme = 0; scheme <= 3; ++scheme) {
    SetDateTimeScheme(scheme, 3);
    EXPECT_EQ(DateToLocalString(date), expected[scheme]) << scheme;
    // NormDate can pack this date although it does not exist, so the writer has to check it and
    // return empty text.
    EXPECT_EQ(DateToLocalString(NormDate(2023, 2, 29)), "") << scheme;
    EXPECT_EQ(DateToLocalString(0), "") << scheme;
  }
}

TEST_F(BmxLocalDateText, WritesTimesBySchemes) {
  const int32_t ms = 50709250;  // 14:05:09.250
  // Rows are time schemes and columns are precisions 1 to 4, hence the index precision - 1 below.
  const char* expected[4][4] = {
      {"14", "14:05", "14:05:09", "14:05:09.250"},
      {"14", "14:05", "14:05:09", "14:05:09,250"},
      {"2 pm", "2:05 pm", "2:05:09 pm", "2:05:09.250 pm"},
      {"14", "14:05", "14:05:09", "14:05:09.250"},
  };
  for (int scheme = 0; scheme <= 3; ++scheme) {
    SetDateTimeScheme(3, scheme);
    for (int precision = 1; precision <= 4; ++precision)
      EXPECT_EQ(BmxMSecsToLocalString(ms, precision), expected[scheme][precision - 1]) << scheme << "/" << precision;
  }
  SetDateTimeScheme(3, 2);
  // Five minutes past midnight: in the 12-hour form hour 0 is written as 12.
  EXPECT_EQ(BmxMSecsToLocalString(300000, 2), "12:05 am");
  EXPECT_EQ(BmxMSecsToLocalString(12 * 3600000, 1), "12 pm");
  SetDateTimeScheme(3, 3);
  EXPECT_EQ(BmxMSecsToLocalString(9 * 3600000, 2), "9:00");
}

TEST_F(BmxLocalDateText, WritesTimeStampsBySchemes) {
  const TBmxTimeStamp ts{NormDate(2024, 3, 5), 37800000};
  SetDateTimeScheme(0, 0);
  EXPECT_EQ(BmxTimeStampToLocalString(ts, 2), "05.03.2024_10:30");
  SetDateTimeScheme(3, 3);
  EXPECT_EQ(BmxTimeStampToLocalString(ts, 3), "2024-03-05 10:30:00");
  // Without a date this form is empty, unlike BmxTimeStampToString, which then writes the time
  // alone.
  EXPECT_EQ(BmxTimeStampToLocalString(TBmxTimeStamp{0, 37800000}, 3), "");
  EXPECT_EQ(BmxTimeStampToLocalTimeString(ts), "10:30");
}

}  // namespace
}  // namespace brenmox
