/*
 * Converts dates and times between packed dates, running day counts, milliseconds, 100-nanosecond
 * ticks, platform date values and text. DatumInTage and TageInDatum are the bridge between the
 * packed form, which compares and splits easily, and the day count, on which arithmetic is done.
 * TimeStampAdd and Normalized go through that pair, so a millisecond total outside one day moves
 * the date. The text readers parse with FieldReader, return a status and leave a missing separator
 * unread; the local writers follow two scheme numbers kept here, which SetDateTimeScheme changes
 * for all later calls.
 */
#include "brenmox/foundation/bmxdate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "brenmox/foundation/mrvutils.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Days before each month of a common year, indexed by month - 1; DatumInTage adds the leap day
// itself. The 13th entry serves a damaged month that DatumInTage clamps to 13.
constexpr int32_t kCumulativeDays[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

int64_t LeapYearsBefore(int64_t y) {
  // Leap years among 0 .. y - 1; year 0 is one.
  if (y <= 0) return 0;
  // The + 1 counts year 0, which the divisions of y - 1 miss. For y = 2001: 500 + 1 + 5 - 20 =
  // 486.
  return (y - 1) / 4 + 1 + (y - 1) / 400 - (y - 1) / 100;
}

// Process-wide: DateToLocalString and the other local writers read these at each call, so a change
// alters every text written afterwards. The readers do not look at them.
int32_t gDateScheme = 3;
int32_t gTimeScheme = 3;

TDateTime NowLocal() { return platform::GetClock().NowLocal(); }

// The offset in force now, in whole minutes as time zones have them.
int64_t LocalOffsetMSecs() {
  platform::Clock& clock = platform::GetClock();
  // The two clock readings are taken one after the other, so their difference is slightly off a
  // whole minute; rounding to minutes before scaling removes that. One hour ahead of UTC gives 60
  // and then 3600000.
  return std::llround((clock.NowLocal() - clock.NowUtc()) * 1440.0) * 60000;
}

std::string TwoDigits(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
  return b;
}

// The minutes, seconds and milliseconds that follow the hours, as far as the
// precision (1 hours .. 4 milliseconds) asks for them.
void AppendTimeParts(std::string& s, int64_t ms, int32_t precision, char fractionSeparator) {
  // Each part is cut off, not rounded: 37230045 ms follows its hour 10 with ":20", ":30" and
  // ".045" at precision 4, and with ":20:30" at precision 3. Precisions above 4 act as 4.
  if (precision >= 2) s += ":" + TwoDigits(ms / 60000 % 60);
  if (precision >= 3) s += ":" + TwoDigits(ms / 1000 % 60);
  if (precision >= 4) {
    char b[8];
    // The zero padding matters for reading back: SplitTimeString takes the digits after the point
    // as a plain number of milliseconds, so 45 ms has to appear as 045.
    std::snprintf(b, sizeof b, "%c%03d", fractionSeparator, int(ms % 1000));
    s += b;
  }
}

// Carries a millisecond count of a full day (from rounding) into the date.
TBmxTimeStamp Normalized(int32_t dayCount, int64_t msecs) {
  // The stamp starts at midnight of the day and TimeStampAdd does the carry, so 86400000 ms gives
  // 0 ms on the following day.
  return TimeStampAdd(TBmxTimeStamp{TageInDatum(dayCount), 0}, msecs);
}

// One number field of a date or time text: when `sep` is given the field
// exists only if the text continues with it; digits are read while the
// value is below 10000.
struct FieldReader {
  std::string_view Text;
  size_t Pos = 0;

  // A missing separator returns 0 and consumes nothing, so an optional field reads as 0 while
  // unexpected text stays behind for the caller's AtEnd check to reject. A field with no digits
  // also gives 0, and `digits` lets the caller tell that apart from a written zero.
  int32_t Read(char sep, bool* present = nullptr, int* digits = nullptr) {
    if (present) *present = false;
    if (digits) *digits = 0;
    if (sep != 0) {
      if (Pos >= Text.size() || Text[Pos] != sep) return 0;
      ++Pos;
    }
    if (present) *present = true;
    int32_t v = 0;
    // The limit is tested before a digit is added, so a value can reach 99999 but cannot overflow.
    // Callers must therefore check the range themselves, as StringToDatum does with y > 9999.
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && v < 10000) {
      v = v * 10 + (Text[Pos++] - '0');
      if (digits) ++*digits;
    }
    return v;
  }
  bool AtEnd() const { return Pos >= Text.size(); }
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

}  // namespace

// Packs the day into the low 5 bits, the month into the next 4 and the year above them, so
// comparing two packed dates as numbers compares them by time. 31 December 1999 is 1999 * 512 + 12
// * 32 + 31 = 1023903.
int32_t NormDate(int32_t year, int32_t month, int32_t day) {
  // No checks, but no overflow either: damaged input wraps.
  return int32_t(uint32_t(year) * 512u + uint32_t(month) * 32u + uint32_t(day));
}

void SplitDate(int32_t packed, int32_t& year, int32_t& month, int32_t& day) {
  // 0 means no date. It is given as year 0, which DatumToString and DateToLocalString turn into an
  // empty text.
  if (packed == 0) {
    year = 0;
    month = 1;
    day = 0;
    return;
  }
  year = packed >> 9;
  month = (packed >> 5) & 15;
  day = packed & 31;
}

// The checked counterpart of NormDate. -1 cannot be mistaken for a date, since the smallest valid
// result is 545, 1 January of year 1.
int32_t MakeBmxDate(int32_t year, int32_t month, int32_t day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return -1;
  return NormDate(year, month, day);
}

// -1 for a field out of range. 24:00 is refused here, unlike in the text readers, so a valid
// result is at most 86399999.
int32_t MakeBmxMSecs(int32_t h, int32_t n, int32_t s, int32_t ms) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return -1;
  return h * 3600000 + n * 60000 + s * 1000 + ms;
}

TBmxTimeStamp BmxMakeBmxTimeStamp(int32_t packedDate, int32_t msecs) { return {packedDate, msecs}; }

TBmxTimeStamp CombineTimeStamp(int32_t dayCount, int64_t ticks) {
  // A time of 24:00 (or a clock rounded up to it) starts the next day.
  return Normalized(dayCount, ticks / TicksPerMSec);
}

// 0 for a month outside 1 to 12, so that a day check against it fails for any day from 1 on.
int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && SchaltJahr(year) ? 29 : kDays[month - 1];
}

bool SchaltJahr(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t ExtractHour(const TBmxTimeStamp& ts) { return ts.MSecs / 3600000; }
int32_t ExtractMinute(const TBmxTimeStamp& ts) { return ts.MSecs / 60000 % 60; }
int32_t ExtractSecond(const TBmxTimeStamp& ts) { return ts.MSecs % 60000 / 1000; }
int32_t ExtractMSec(const TBmxTimeStamp& ts) { return ts.MSecs % 1000; }

// Day 1 is 1 January of year 0, and 0 stays 0 for no date. 1 March 2000 gives 2000 * 365 + 485
// leap years before it + 59 + 1, and one more for that year's own 29 February: 730546.
int32_t DatumInTage(int32_t packed) {
  if (packed == 0) return 0;
  const int64_t p = std::llabs(int64_t(packed));
  const int64_t y = p >> 9;
  // A damaged month (0 or 13..15) must not index past the table.
  const int64_t m = std::clamp<int64_t>((p >> 5) & 15, 1, 13);
  const int64_t d = p & 31;
  int64_t days = y * 365 + LeapYearsBefore(y) + kCumulativeDays[m - 1] + d;
  if (m > 2 && SchaltJahr(int32_t(y))) ++days;
  return int32_t(days);
}

// The inverse of DatumInTage for valid dates. A negative count is treated as its absolute value.
int32_t TageInDatum(int32_t dayCount) {
  if (dayCount == 0) return 0;
  const int64_t n = std::llabs(int64_t(dayCount));
  int64_t y = n / 365;
  // Dividing by 365 ignores leap days, so the first year is right or too late, never too early;
  // the loop steps back until the day of the year is positive. For 730546 the estimate is 2001
  // with 181 - 486 = -305, and one step back gives 2000 with day 61, which the month loop turns
  // into 1 March.
  int64_t r = n % 365 - LeapYearsBefore(y);
  while (r <= 0) {
    --y;
    r += SchaltJahr(int32_t(y)) ? 366 : 365;
  }
  int32_t month = 1;
  while (month < 12 && r > DaysInMonth(int32_t(y), month)) r -= DaysInMonth(int32_t(y), month++);
  return NormDate(int32_t(y), month, int32_t(r));
}

int32_t TimeStampDateInTage(int32_t platformDay) { return platformDay + TimeStampDayOffset; }

// Days before the platform's day 1 are clamped to 1, so a stamp without a date also becomes day 1
// and does not come back as 0.
int32_t BmxDaysToTimeStampDate(int32_t dayCount) { return std::max(dayCount - TimeStampDayOffset, 1); }

TBmxTimeStamp DateTimeToBmxTimeStamp(TDateTime dt) {
  const double whole = std::trunc(dt);
  // In a TDateTime the fraction counts forward from midnight even when the value is negative,
  // hence the absolute value: -1.25 is 6:00 on day -1, not 18:00 on day -2.
  const int64_t ms = std::llround(std::fabs(dt - whole) * MSecsPerDay);
  return Normalized(int32_t(whole) + DateTimeDayOffset, ms);
}

TDateTime BmxTimeStampToDateTime(const TBmxTimeStamp& ts) {
  const double time = double(ts.MSecs) / MSecsPerDay;
  // Without a date only the fraction of the day is returned, which as a TDateTime lies on its day
  // 0.
  if (ts.Date <= 0) return time;
  const double days = double(DatumInTage(ts.Date) - DateTimeDayOffset);
  // Before day 0 the time is subtracted, matching the absolute value in DateTimeToBmxTimeStamp:
  // day -1 at 6:00 gives -1.25.
  return days < 0 ? days - time : days + time;
}

TBmxTimeStamp TimeStampToBmxTimeStamp(const TTimeStamp& ts, bool toSeconds) {
  int64_t ms = ts.Time;
  // Rounds to the nearest second with halves going up: 1499 becomes 1000 and 1500 becomes 2000.
  if (toSeconds) ms = (ms + 500) / 1000 * 1000;
  // Rounding up the last half second of a day moves to the next day rather
  // than give a time stamp of 24:00:00.
  return Normalized(TimeStampDateInTage(ts.Date), ms);
}

TTimeStamp BmxTimeStampToTimeStamp(const TBmxTimeStamp& ts) {
  // TTimeStamp takes the time first and the day second, the reverse of TBmxTimeStamp, so the order
  // inside the braces matters.
  return {ts.MSecs, BmxDaysToTimeStampDate(DatumInTage(ts.Date))};
}

// Here x counts days as DatumInTage does, so no DateTimeDayOffset is added; a TDateTime has to go
// through DateTimeToBmxTimeStamp instead.
TBmxTimeStamp BmxDateTimeToBmxTimeStamp(double x) {
  const double whole = std::trunc(x);
  const int64_t ms = std::llround((x - whole) * MSecsPerDay);
  return Normalized(int32_t(whole), ms);
}

double BmxTimeStampToBmxDateTime(const TBmxTimeStamp& ts) {
  return DatumInTage(ts.Date) + double(ts.MSecs) / MSecsPerDay;
}

// `zeit` is in minutes since midnight; the offset places it on the day that is 0 in a TDateTime.
double BmxTimeToBmxDateTime(uint16_t zeit) { return DateTimeDayOffset + zeit / 1440.0; }

TTimeStamp TageUndZeitInTimeStamp(int32_t platformDay, uint16_t zeit) {
  return {int32_t(zeit) * 60000, platformDay};
}

int32_t TimeStampTimeInZeit(int32_t msecs, int32_t& restMSecs) {
  restMSecs = msecs % 60000;
  return msecs / 60000;
}

int32_t BmxMSecsToBmxTime(int32_t msecs, int32_t& restMSecs) { return TimeStampTimeInZeit(msecs, restMSecs); }

int64_t MinutesToBmxTicks(double minutes) { return std::llround(minutes * 600000000.0); }
int64_t MSecsToBmxTicks(int32_t msecs) { return int64_t(msecs) * TicksPerMSec; }
double BmxTicksToMinutes(int64_t ticks) { return double(ticks) / 10000.0 / 60000.0; }
// Drops the started minute; BmxTicksToMinutes keeps it as a fraction.
int32_t BmxTicksToBmxTime(int64_t ticks) { return int32_t(ticks / TicksPerMSec / 60000); }
int32_t BmxTicksToMSecs(int64_t ticks) { return int32_t(ticks / TicksPerMSec); }
// Date 0 marks a time without a date, which BmxUtcTimeStampToLocal and its counterpart keep
// without one.
TBmxTimeStamp BmxTicksToBmxTimeStamp(int64_t ticks) { return {0, int32_t(ticks / TicksPerMSec)}; }

// The result is a day count, not a packed date. A DOS date keeps the years since 1980 in the top 7
// bits, then 4 bits of month and 5 of day.
int32_t DosDateToBmxDate(uint16_t dosDate) {
  return DatumInTage(NormDate(1980 + (dosDate >> 9), (dosDate >> 5) & 15, dosDate & 31));
}

// Gives minutes since midnight; the low 5 bits, the DOS seconds in steps of two, are dropped.
int32_t DosTimeToBmxTime(uint16_t dosTime) { return (dosTime >> 11) * 60 + ((dosTime >> 5) & 63); }

TBmxTimeStamp TimeStampAdd(const TBmxTimeStamp& s, int64_t delta) {
  const int64_t t = int64_t(s.MSecs) + delta;
  int64_t days = t / MSecsPerDay;
  int64_t ms = t % MSecsPerDay;
  // C++ division rounds toward zero, so a negative rest borrows a day to keep MSecs within 0 and
  // 86399999. 1000 ms plus a delta of -2000 leaves -1000, which becomes 86399000 on the day
  // before.
  if (ms < 0) {
    ms += MSecsPerDay;
    --days;
  }
  return {TageInDatum(int32_t(DatumInTage(s.Date) + days)), int32_t(ms)};
}

int64_t TimeStampDiff(const TBmxTimeStamp& a, const TBmxTimeStamp& b) {
  // The day difference is widened to 64 bits before scaling, since 25 days of milliseconds already
  // exceed 32 bits.
  return (int64_t(DatumInTage(a.Date)) - DatumInTage(b.Date)) * MSecsPerDay + a.MSecs - b.MSecs;
}

// Divides the time from `origin` on into steps of `interval` milliseconds and returns the start
// (mode 0), middle (1) or end (other modes) of the step holding `stamp`. With origin at midnight
// and 900000 ms, 10:20 lies in step 41 and gives 10:15, 10:22:30 or 10:30. A stamp exactly on a
// bound belongs to the step it begins, so its end is one full interval later. An interval of 0
// returns the stamp unchanged.
TBmxTimeStamp GetIntervalBound(const TBmxTimeStamp& stamp, int64_t interval, int32_t mode,
                               const TBmxTimeStamp& origin) {
  if (interval == 0) return stamp;
  const int64_t q = TimeStampDiff(stamp, origin) / interval;
  switch (mode) {
    case 0: return TimeStampAdd(origin, q * interval);
    case 1: return TimeStampAdd(origin, q * interval + interval / 2);
    default: return TimeStampAdd(origin, (q + 1) * interval);
  }
}

int32_t CompareBmxTimeStamps(const TBmxTimeStamp& a, const TBmxTimeStamp& b) {
  // Both times must lie within the day, or equal moments could be stored with different dates and
  // compare as unequal; the carries in this code keep that rule.
  mrvPrecondition(a.MSecs >= 0 && a.MSecs < MSecsPerDay && b.MSecs >= 0 && b.MSecs < MSecsPerDay,
                  "Invalid time stamp in CompareTimeStamps");
  if (a.Date != b.Date) return a.Date < b.Date ? -1 : 1;
  if (a.MSecs != b.MSecs) return a.MSecs < b.MSecs ? -1 : 1;
  return 0;
}

// The ISO week number: a week belongs to the year of its Thursday, and week 1 contains 4 January.
// Sunday 3 January 2021 has its Thursday on 31 December 2020, 364 days after the Thursday of week
// 1 of 2020, which gives week 53. Without a date the result is 0.
int32_t KWoche(int32_t packed) {
  if (packed < 1) return 0;
  auto thursday = [](int64_t n) { return n - ((n + 4) % 7) + 3; };
  const int64_t t = thursday(DatumInTage(packed));
  const int32_t year = TageInDatum(int32_t(t)) >> 9;
  return int32_t((t - thursday(DatumInTage(NormDate(year, 1, 4)))) / 7 + 1);
}

std::string WoTag(int32_t dayCount) {
  // Index 0 falls on Sundays. The second + 7 and % 7 keep the index within the array for negative
  // day counts.
  const int32_t index = int32_t(((int64_t(dayCount) + 5) % 7 + 7) % 7);
  std::string name = platform::DefaultFormatSettings().LongDayNames[size_t(index)];
  if (name.size() > 10) name.resize(10);
  return name;
}

// The time is cut off first, as otherwise the rounding to milliseconds in the last moment of a day
// could already give tomorrow's date.
int32_t Heute() { return DateTimeToBmxTimeStamp(std::trunc(NowLocal())).Date; }

int64_t Jetzt() {
  const double now = NowLocal();
  return std::llround((now - std::trunc(now)) * double(TicksPerDay));
}

namespace {
TBmxTimeStamp ShiftTimeStamp(const TBmxTimeStamp& ts, int64_t deltaMSecs) {
  // A stamp without a date wraps around within the day: 00:30 shifted back by an hour is 23:30,
  // still with date 0. Through TimeStampAdd the carry would produce a date in year 0.
  if (ts.Date < 1) {
    int64_t ms = (int64_t(ts.MSecs) + deltaMSecs) % MSecsPerDay;
    if (ms < 0) ms += MSecsPerDay;
    return {0, int32_t(ms)};
  }
  return TimeStampAdd(ts, deltaMSecs);
}
}  // namespace

// Uses the offset in force at the time of the call for every stamp, not the one that held on the
// stamp's own date.
TBmxTimeStamp BmxLocalTimeStampToUtc(const TBmxTimeStamp& ts) { return ShiftTimeStamp(ts, -LocalOffsetMSecs()); }
TBmxTimeStamp BmxUtcTimeStampToLocal(const TBmxTimeStamp& ts) { return ShiftTimeStamp(ts, LocalOffsetMSecs()); }

// ---------------------------------------------------------------- readers

int32_t StringToDatum(std::string_view text, int32_t& packed) {
  if (text.empty()) {
    packed = 0;
    return 0;
  }
  FieldReader r{text};
  int32_t d = 0, m = 0, y = 0;
  bool yearPresent = false;
  int yearDigits = 0;
  // The separator decides the order: 03.04.2024 is 3 April, 03/04/2024 is 4 March, and anything
  // else is read as year-month-day.
  if (text.find('.') != std::string_view::npos) {
    d = r.Read(0);
    m = r.Read('.');
    y = r.Read('.', &yearPresent, &yearDigits);
  } else if (text.find('/') != std::string_view::npos) {
    m = r.Read(0);
    d = r.Read('/');
    y = r.Read('/', &yearPresent, &yearDigits);
  } else {
    y = r.Read(0, &yearPresent, &yearDigits);
    m = r.Read('-');
    d = r.Read('-');
  }
  // Years of one or two digits get a century: 29 becomes 2029 and 30 becomes 1930. This has to
  // precede the check of the day, because whether 29 February exists depends on the full year.
  // `packed` is left alone when the text is refused.
  if (yearPresent && yearDigits <= 2) y += y < 30 ? 2000 : 1900;
  if (!r.AtEnd() || y > 9999 || d == 0 || d > 31 || m == 0 || m > 12 || d > DaysInMonth(y, m)) return 1;
  packed = NormDate(y, m, d);
  return 0;
}

int32_t SplitTimeString(std::string_view text, int32_t& hours, int32_t& minutes, int64_t& fractionTicks,
                        int32_t& seconds) {
  FieldReader r{text};
  hours = r.Read(0);
  minutes = r.Read(':');
  seconds = r.Read(':');
  const int32_t ms = r.Read('.');
  fractionTicks = int64_t(ms) * TicksPerMSec;
  // Minutes, seconds and milliseconds may be missing and count as 0. 24:00 is accepted as the end
  // of the day, so callers have to handle a time of one full day.
  if (r.AtEnd()) {
    if (hours <= 23 && minutes <= 59 && seconds <= 59 && ms <= 999) return 0;
    if (hours == 24 && minutes == 0 && seconds == 0 && ms == 0) return 0;
    return 1;
  }
  if (text.size() - r.Pos == 3 && text[r.Pos] == ' ' && (Upper(text[r.Pos + 1]) == 'A' || Upper(text[r.Pos + 1]) == 'P') &&
      Upper(text[r.Pos + 2]) == 'M' && hours >= 1 && hours <= 12 && minutes <= 59 && seconds <= 59 && ms <= 999) {
    // 12 is turned into 0 before the afternoon's 12 hours are added, so 12:30 AM is 0:30 and 12:30
    // PM stays 12:30.
    if (hours == 12) hours = 0;
    if (Upper(text[r.Pos + 1]) == 'P') hours += 12;
    return 0;
  }
  return 1;
}

int32_t StringToBmxMSecs(std::string_view text, int32_t& msecs) {
  int32_t h, n, s;
  int64_t frac;
  const int32_t status = SplitTimeString(text, h, n, frac, s);
  // Calculated in 64 bits because a refused text can still hold fields up to 99999. `msecs` is set
  // in that case too and means something only when the status is 0.
  msecs = int32_t(int64_t(h) * 3600000 + int64_t(n) * 60000 + int64_t(s) * 1000 + frac / TicksPerMSec);
  return status;
}

int32_t StringToBmxTicks(std::string_view text, int64_t& ticks) {
  int32_t h, n, s;
  int64_t frac;
  const int32_t status = SplitTimeString(text, h, n, frac, s);
  ticks = int64_t(h) * 36000000000 + int64_t(n) * 600000000 + int64_t(s) * 10000000 + frac;
  return status;
}

namespace {
// 24 o'clock, which the time readers accept, is in a time stamp the first
// moment of the next day: a stamp keeps its milliseconds within the day,
// or no comparison takes it. The day after the last date is no date.
int32_t CarryMidnight(int32_t status, TBmxTimeStamp& ts) {
  // A valid time reaches a full day only as exactly 24:00, so 24.12.2024_24:00 becomes 25.12.2024
  // at 0:00, while 31.12.9999_24:00 is refused.
  if (status != 0 || ts.MSecs < MSecsPerDay) return status;
  const TBmxTimeStamp next = TimeStampAdd({ts.Date, 0}, ts.MSecs);
  int32_t y = 0, m = 0, d = 0;
  SplitDate(next.Date, y, m, d);
  if (y > 9999) return 1;
  ts = next;
  return 0;
}
}  // namespace

int32_t StringToBmxTimeStamp(std::string_view text, TBmxTimeStamp& ts) {
  // The underscore is looked for first, so in 24.12.2024_10:30 pm the blank before pm is not taken
  // for the separator.
  size_t sep = text.find('_');
  if (sep == std::string_view::npos) sep = text.find(' ');
  const bool hasColon = text.find(':') != std::string_view::npos;
  if (sep == std::string_view::npos && !hasColon) {
    ts.MSecs = 0;
    return StringToDatum(text, ts.Date);
  }
  if (sep == 0) return 1;
  if (sep == std::string_view::npos) {
    // A time alone is placed on 1 January of year 1.
    ts.Date = NormDate(1, 1, 1);
    return CarryMidnight(StringToBmxMSecs(text, ts.MSecs), ts);
  }
  const int32_t status = StringToDatum(text.substr(0, sep), ts.Date);
  if (status != 0 || sep + 1 >= text.size()) {
    ts.MSecs = 0;
    return status;
  }
  return CarryMidnight(StringToBmxMSecs(text.substr(sep + 1), ts.MSecs), ts);
}

int32_t StringToZeit(std::string_view text, uint16_t& minutes) {
  if (text.empty()) {
    minutes = 0;
    return 0;
  }
  FieldReader r{text};
  int32_t h = r.Read(0);
  int32_t n = 0;
  // Two forms are accepted: 14:30 with a colon on the 24-hour clock, where 24:00 gives 1440, and
  // 2.30 pm with a point, where am or pm is required. Both examples give 870 minutes.
  if (!r.AtEnd() && text[r.Pos] == ':') {
    n = r.Read(':');
    if (!r.AtEnd()) return 1;
    if (!((h <= 23 && n <= 59) || (h == 24 && n == 0))) return 1;
  } else {
    n = r.Read('.');
    while (!r.AtEnd() && text[r.Pos] == ' ') ++r.Pos;
    if (text.size() - r.Pos != 2 || Upper(text[r.Pos + 1]) != 'M') return 1;
    const char ap = Upper(text[r.Pos]);
    if (ap != 'A' && ap != 'P') return 1;
    if (h == 12) h = 0;
    if (ap == 'P') h += 12;
    if (h > 23 || n > 59) return 1;
  }
  minutes = uint16_t(h * 60 + n);
  return 0;
}

namespace {

// Reads a date in the order of the settings' short date format (d, m and y
// in some order, joined by the date separator).
bool ReadLocalDate(std::string_view text, int32_t& packed) {
  const platform::FormatSettings& fs = platform::DefaultFormatSettings();
  // Keeps the first occurrence of each letter, so MM/dd/yyyy becomes "mdy". A format that lacks
  // one of the three falls back to day, month, year.
  std::string order;
  for (char c : fs.ShortDateFormat) {
    const char l = char(c | 0x20);
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
  }
  if (order.size() != 3) order = "dmy";
  int32_t v[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != fs.DateSeparator) return false;
      ++pos;
    }
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits[i] < 4) {
      v[i] = v[i] * 10 + (text[pos++] - '0');
      ++digits[i];
    }
    if (digits[i] == 0) return false;
  }
  if (pos != text.size()) return false;
  int32_t d = 0, m = 0, y = 0;
  for (int i = 0; i < 3; ++i) {
    if (order[i] == 'd') d = v[i];
    else if (order[i] == 'm') m = v[i];
    else {
      y = v[i];
      if (digits[i] <= 2) y += y < 30 ? 2000 : 1900;
    }
  }
  // MakeBmxDate checks the calendar, and `packed` is written only after it has accepted the date.
  const int32_t date = MakeBmxDate(y, m, d);
  if (date < 0) return false;
  packed = date;
  return true;
}

}  // namespace

int32_t LocalStringToDatum(std::string_view text, int32_t& packed) {
  return ReadLocalDate(text, packed) ? 0 : -1;
}

int32_t LocalStringToBmxTimeStamp(std::u16string_view text, TBmxTimeStamp& ts) {
  if (text.empty()) {
    ts = {};
    return 0;
  }
  std::string ansi = platform::WideToAnsi(text);
  // The operating system's form: the short date, a blank, the time.
  const size_t blank = ansi.find(' ');
  int32_t date = 0;
  // The system's date order is tried first and wins for ambiguous texts; whatever does not fit it
  // goes to StringToBmxTimeStamp below. A time of 24:00 also goes there, since that reader carries
  // it into the next day.
  if (ReadLocalDate(std::string_view(ansi).substr(0, blank), date)) {
    int32_t ms = 0;
    if (blank == std::string::npos) {
      ts = {date, 0};
      return 0;
    }
    if (StringToBmxMSecs(std::string_view(ansi).substr(blank + 1), ms) == 0 && ms < MSecsPerDay) {
      ts = {date, ms};
      return 0;
    }
  }
  if (ansi.size() > 255) ansi.resize(255);
  return StringToBmxTimeStamp(ansi, ts);
}

// ---------------------------------------------------------------- writers

std::string DatumToString(int32_t packed) {
  int32_t y, m, d;
  SplitDate(packed, y, m, d);
  if (y == 0) return std::string();
  char b[40];
  std::snprintf(b, sizeof b, "%02d.%02d.%04d", d, m, y);
  return b;
}

std::string ZeitToString(int32_t minutes) { return TwoDigits(minutes / 60) + ":" + TwoDigits(minutes % 60); }

std::string BmxTicksToString(int32_t precision, int64_t ticks) {
  if (ticks < 0 || precision < 1) return std::string();
  const int64_t ms = ticks / TicksPerMSec;
  std::string s = TwoDigits(ms / 3600000);
  AppendTimeParts(s, ms, precision, '.');
  if (s.size() > 20) s.resize(20);
  return s;
}

std::string BmxMSecsToString(int32_t msecs, int32_t precision) {
  return BmxTicksToString(precision, MSecsToBmxTicks(msecs));
}

std::string BmxTimeStampToString(const TBmxTimeStamp& ts, int32_t precision) {
  std::string s = DatumToString(ts.Date);
  // The underscore is the separator StringToBmxTimeStamp looks for first. A stamp without a date
  // is written as its time alone.
  if (!s.empty()) s += '_';
  s += BmxMSecsToString(ts.MSecs, precision);
  if (s.size() > 30) s.resize(30);
  return s;
}

std::string DateToLocalString(int32_t packed) {
  int32_t y, m, d;
  SplitDate(packed, y, m, d);
  if (y == 0 || MakeBmxDate(y, m, d) < 0) return std::string();
  char b[40];
  switch (gDateScheme) {
    case 1: std::snprintf(b, sizeof b, "%d.%02d.%02d", d, m, y % 100); break;
    case 2: std::snprintf(b, sizeof b, "%d/%d/%02d", m, d, y % 100); break;
    case 3: std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, m, d); break;
    default: std::snprintf(b, sizeof b, "%02d.%02d.%04d", d, m, y); break;  // 0 and the system's form
  }
  return b;
}

std::string BmxMSecsToLocalString(int32_t msecs, int32_t precision) {
  if (precision < 1) return std::string();
  if (precision > 4) precision = 4;
  const int64_t ms = msecs < 0 ? 0 : msecs;
  int64_t h = ms / 3600000;
  const int32_t scheme = gTimeScheme;
  std::string s;
  if (scheme == 2) {
    // Determined before the hour is reduced to 12, after which morning and afternoon look alike.
    // Hour 0 is written as 12 am and hour 12 as 12 pm.
    const bool pm = h % 24 >= 12;
    h %= 12;
    s = std::to_string(h == 0 ? 12 : h);
    AppendTimeParts(s, ms, precision, '.');
    s += pm ? " pm" : " am";
  } else {
    // Scheme 0 and the system's form have two-digit hours; 1 and 3 do not.
    s = scheme == 1 || scheme == 3 ? std::to_string(h) : TwoDigits(h);
    AppendTimeParts(s, ms, precision, scheme == 1 ? ',' : '.');
  }
  if (s.size() > 20) s.resize(20);
  return s;
}

std::string BmxTimeStampToLocalString(const TBmxTimeStamp& ts, int32_t precision) {
  std::string s = DateToLocalString(ts.Date);
  // Without a valid date the result is empty, and the time is not written either.
  if (s.empty()) return s;
  s += gDateScheme == 0 && gTimeScheme == 0 ? '_' : ' ';
  s += BmxMSecsToLocalString(ts.MSecs, precision);
  if (s.size() > 30) s.resize(30);
  return s;
}

std::string BmxTimeStampToLocalTimeString(const TBmxTimeStamp& ts) {
  // The system's short time form: two-digit hours and minutes.
  const int64_t ms = ts.MSecs < 0 ? 0 : ts.MSecs;
  return TwoDigits(ms / 3600000 % 24) + platform::DefaultFormatSettings().TimeSeparator + TwoDigits(ms / 60000 % 60);
}

// The values are not checked: an unknown date scheme is written as dd.mm.yyyy, an unknown time
// scheme with two-digit hours and a point before the milliseconds.
void SetDateTimeScheme(int32_t dateScheme, int32_t timeScheme) {
  gDateScheme = dateScheme;
  gTimeScheme = timeScheme;
}

int32_t GetDateScheme() { return gDateScheme; }
int32_t GetTimeScheme() { return gTimeScheme; }

}  // namespace brenmox
