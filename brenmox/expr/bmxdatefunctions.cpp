// Date and time words (group 200) and the operations behind them.

#include <algorithm>
#include <cstdio>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

namespace {
// Evaluates the date and time words of the expression code. DateFunction reads a sub code and its
// arguments from the solver, calls the Easy operations and stores their result in the variant;
// RegisterDateGroup hooks it in under tag 200. The operations work on a stamp made of a packed
// date, zero meaning no date, and the milliseconds of the day. Those that can fail return an error
// number, zero for success, with a detail text, and DateFunction passes these to the solver just
// in executing mode. The limit below equals 9999 * 512 + 12 * 32 + 31.
constexpr int32_t kLastPackedDate = 5119903;  // 31 December 9999

// A zero date skips SplitDate and keeps the starting values, so a stamp without a date gives day
// 0, month 1 and year 0.
int32_t Part(const TBmxTimeStamp& stamp, int part) {
  int32_t y = 0, m = 1, d = 0;
  if (stamp.Date != 0) SplitDate(stamp.Date, y, m, d);
  return part == 0 ? d : part == 1 ? m : y;
}

// Zero selects 3, and other values are held within 2 to 4: 1 gives 2 and 9 gives 4. Clamping
// before the cast keeps a huge argument from wrapping into the range.
int32_t BoundPrecision(int64_t precision) {
  if (precision == 0) return 3;
  return int32_t(std::clamp<int64_t>(precision, 2, 4));
}
}  // namespace

int64_t EasyDay(const TBmxTimeStamp& stamp) { return Part(stamp, 0); }
int64_t EasyMonth(const TBmxTimeStamp& stamp) { return Part(stamp, 1); }
int64_t EasyYear(const TBmxTimeStamp& stamp) { return Part(stamp, 2); }
// The hour is not reduced by a remainder, the smaller units are. For 49530250 milliseconds these
// four operations give 13, 45, 30 and 250.
int64_t EasyHour(const TBmxTimeStamp& stamp) { return stamp.MSecs / 3600000; }
int64_t EasyMinute(const TBmxTimeStamp& stamp) { return stamp.MSecs / 60000 % 60; }
int64_t EasySecond(const TBmxTimeStamp& stamp) { return stamp.MSecs % 60000 / 1000; }
int64_t EasyMillisecond(const TBmxTimeStamp& stamp) { return stamp.MSecs % 1000; }

// A date below 1 gives week 0 and never reaches KWoche.
int64_t EasyWeek(const TBmxTimeStamp& stamp) { return stamp.Date < 1 ? 0 : KWoche(stamp.Date); }

int64_t EasyWeekDayNo(const TBmxTimeStamp& stamp) {
  const int64_t days = stamp.Date == 0 ? 0 : DatumInTage(stamp.Date);
  // C++ remainders take the sign of the dividend, so the second step lifts negative ones and the
  // result stays in 1 to 7. Day count 0 gives 5, 3 gives 1, and -6 gives 6 by way of -2 and 5.
  return ((days + 4) % 7 + 7) % 7 + 1;
}

int16_t EasyTimeStr(const TBmxTimeStamp& stamp, int64_t precision, std::u16string& text, std::string& detail) {
  // A value equal to MSecsPerDay still passes. On an error text keeps what it held.
  if (stamp.MSecs < 0 || stamp.MSecs > MSecsPerDay) {
    detail = "Time";
    return 49;
  }
  text = platform::AnsiToWide(BmxMSecsToLocalString(stamp.MSecs, BoundPrecision(precision)).substr(0, 20));
  return 0;
}

int16_t EasyDateTimeStr(const TBmxTimeStamp& stamp, int64_t precision, std::u16string& text, std::string& detail) {
  // The time is checked first, so a stamp with both parts out of range reports Time.
  if (stamp.MSecs < 0 || stamp.MSecs > MSecsPerDay) {
    detail = "Time";
    return 49;
  }
  if (stamp.Date < 0 || stamp.Date > kLastPackedDate) {
    detail = "Date";
    return 49;
  }
  // A stamp without a date gives an empty text and success, even when it holds a time of day.
  const std::string date = stamp.Date == 0 ? std::string() : DateToLocalString(stamp.Date);
  if (date.empty()) {
    text.clear();
    return 0;
  }
  // The underscore is used just when both schemes are 0; otherwise a space joins the parts.
  const char separator = GetDateScheme() == 0 && GetTimeScheme() == 0 ? '_' : ' ';
  text = platform::AnsiToWide(
      (date + separator + BmxMSecsToLocalString(stamp.MSecs, BoundPrecision(precision))).substr(0, 30));
  return 0;
}

int16_t EasyMakeDate(int64_t year, int64_t month, int64_t day, int64_t& dayCount, std::string& detail) {
  // The check runs on the 64-bit values, because narrowing first would turn year 4294969320 into
  // 2024. It lets day 31 through for each month; a negative result from MakeBmxDate ends in the
  // same error 137.
  const bool inRange = year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
  const int32_t packed = inRange ? MakeBmxDate(int32_t(year), int32_t(month), int32_t(day)) : -1;
  if (packed < 0) {
    detail = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
    return 137;
  }
  // Reached on success only, so after an error dayCount still holds the caller's value.
  dayCount = DatumInTage(packed);
  return 0;
}

int16_t EasyMakeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec, int64_t& ticks,
                     std::string& detail) {
  // Hour 24 is refused here, which makes 23:59:59.999 the latest time. The detail text is not
  // padded: hour 24 alone reads 24:0:0.0.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999) {
    detail = std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(second) + "." +
             std::to_string(msec);
    return 140;
  }
  // Widening before the multiplication makes the product a 64-bit one.
  ticks = int64_t(MakeBmxMSecs(int32_t(hour), int32_t(minute), int32_t(second), int32_t(msec))) * TicksPerMSec;
  return 0;
}

namespace {

// Reads a word's single argument with both its brackets. On false the callers return at once and
// leave the variant as it was.
bool OneStamp(TBmxCoreSolver& solver, TBmxTimeStamp& stamp) {
  return solver.ReadDateTimeParam(stamp, '(', true, true) && solver.SkipKlammerZu();
}

void DateFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  // The sub code precedes the arguments in the code, so it must be read before any parameter.
  const uint8_t sub = solver.ReadByte();
  const bool em = solver.GetEM();
  TBmxTimeStamp stamp;
  const auto setInt = [&](int64_t n) { BmxVariantSetInt64Value(value, n); };
  const auto setText = [&](const std::u16string& s) { BmxVariantSetStringValue(value, s); };
  switch (sub) {
    case dateword::Day: if (OneStamp(solver, stamp)) setInt(EasyDay(stamp)); return;
    case dateword::Month: if (OneStamp(solver, stamp)) setInt(EasyMonth(stamp)); return;
    case dateword::Year: if (OneStamp(solver, stamp)) setInt(EasyYear(stamp)); return;
    case dateword::DateStr:
      if (OneStamp(solver, stamp))
        setText(stamp.Date == 0 ? std::u16string() : platform::AnsiToWide(DateToLocalString(stamp.Date).substr(0, 10)));
      return;
    case dateword::DayOfWeek:
      if (OneStamp(solver, stamp)) setText(platform::AnsiToWide(WoTag(DatumInTage(stamp.Date))));
      return;
    case dateword::Week: if (OneStamp(solver, stamp)) setInt(EasyWeek(stamp)); return;
    case dateword::Hour: if (OneStamp(solver, stamp)) setInt(EasyHour(stamp)); return;
    case dateword::Minute: if (OneStamp(solver, stamp)) setInt(EasyMinute(stamp)); return;
    case dateword::Second: if (OneStamp(solver, stamp)) setInt(EasySecond(stamp)); return;
    case dateword::Millisecond: if (OneStamp(solver, stamp)) setInt(EasyMillisecond(stamp)); return;
    case dateword::WeekDayNo: if (OneStamp(solver, stamp)) setInt(EasyWeekDayNo(stamp)); return;
    case dateword::TimeStr:
    case dateword::DateTimeStr: {
      int64_t precision = 2;
      if (!solver.ReadDateTimeParam(stamp, '(', true, true) || !solver.ReadIntegerParam(precision, ',', false, 2) ||
          !solver.SkipKlammerZu())
        return;
      std::u16string text;
      std::string detail;
      const int16_t error = sub == dateword::TimeStr ? EasyTimeStr(stamp, precision, text, detail)
                                     : EasyDateTimeStr(stamp, precision, text, detail);
      // After an error text is still empty, and that empty string becomes the value in either
      // mode.
      if (error != 0 && em) solver.SetError(error, detail);
      return setText(text);
    }
    case dateword::DateTimeVal: {
      std::u16string text;
      if (!solver.ReadStringParam(text, '(', true, u"") || !solver.SkipKlammerZu()) return;
      // Zero means the text was understood. Otherwise the value is null, and executing mode also
      // reports the text that failed.
      if (LocalStringToBmxTimeStamp(text, stamp) == 0) return BmxVariantSetDateTimeValue(value, stamp);
      BmxVariantSetNullValue(value);
      if (em) solver.SetErrorW(err::InvalidDate, text);
      return;
    }
    case dateword::IntervalBound: {
      double at = 0, offset = 0;
      int64_t interval = 0, bound = 0;
      if (!solver.ReadRealParam(at, '(', true, 0) || !solver.ReadIntegerParam(interval, ',', true, 0) ||
          !solver.ReadIntegerParam(bound, ',', false, 0) || !solver.ReadRealParam(offset, ',', false, 0) ||
          !solver.SkipKlammerZu())
        return;
      // An empty interval has no bounds: a null value, and a range error
      // when the code runs.
      if (interval <= 0) {
        BmxVariantSetNullValue(value);
        if (em) solver.SetError(err::RealOverflow);
        return;
      }
      // The time stamps and the bound are day counts of the calendar's
      // range; beyond it a day count no longer fits a date, and a huge
      // interval would carry the bound past any 64-bit millisecond count.
      const int64_t lastDay = DatumInTage(kLastPackedDate);
      const auto outOfRange = [&] {
        BmxVariantSetNullValue(value);
        if (em) solver.SetError(err::RealOverflow);
      };
      // NaN fails as well, since its comparisons are false. The exclusive limit of lastDay + 1
      // admits each time of day on the last day.
      const auto inCalendar = [&](double x) { return x >= 0 && x < double(lastDay + 1); };
      if (!inCalendar(at) || !inCalendar(offset)) return outOfRange();
      const TBmxTimeStamp from = BmxDateTimeToBmxTimeStamp(at);
      const TBmxTimeStamp origin = offset == 0 ? TBmxTimeStamp{} : BmxDateTimeToBmxTimeStamp(offset);
      // The division drops the started interval. With an origin at 10:00, a time of 10:37 and an
      // interval of 900000 (15 minutes), the difference 2220000 gives n = 2 and add = 1800000.
      // Bound 0 is then 10:30, bound 1 adds 450000 for 10:37:30, and bound 2 gives 10:45.
      const int64_t n = TimeStampDiff(from, origin) / interval;
      int64_t add = n * interval;  // no larger than the difference itself
      // Half an interval is at most half the 64-bit range and add stays within the calendar's
      // milliseconds, so this sum cannot overflow. A whole interval has no such margin, hence the
      // checked addition for bound 2.
      if (bound == 1) add += interval / 2;
      if (bound == 2 && __builtin_add_overflow(add, interval, &add)) return outOfRange();
      int64_t boundMSecs = 0;
      // boundMSecs serves only as a test that the bound lies inside the calendar; the value itself
      // is built from origin and add, which must not happen before this test.
      if (__builtin_add_overflow(int64_t(DatumInTage(origin.Date)) * MSecsPerDay + origin.MSecs, add, &boundMSecs) ||
          boundMSecs < 0 || boundMSecs >= (lastDay + 1) * MSecsPerDay)
        return outOfRange();
      return BmxVariantSetDateTimeValue(value, TimeStampAdd(origin, add));
    }
    case dateword::CombineDateTime: {
      int64_t day = 0, ticks = 0;
      if (!solver.ReadDateParam(day, '(', true, true, 0) || !solver.ReadTimeParam(ticks, ',', true, 0) ||
          !solver.SkipKlammerZu())
        return;
      return BmxVariantSetDateTimeValue(value, CombineTimeStamp(int32_t(day), ticks));
    }
    case dateword::MakeDate:
    case dateword::MakeTime:
    case dateword::MakeDateTime: {
      // Slots 0 to 2 hold the date parts and 3 to 6 the time parts. Each starting value is also
      // passed as the default, so a year of 2024 alone names 1 January 2024.
      int64_t a[7] = {0, 1, 1, 0, 0, 0, 0};
      int first = sub == dateword::MakeTime ? 3 : 0, last = sub == dateword::MakeDate ? 2 : 6;
      for (int i = first; i <= last; ++i) {
        if (!solver.ReadIntegerParam(a[i], i == first ? '(' : ',', i == first, a[i])) return;
      }
      if (!solver.SkipKlammerZu()) return;
      // The value comes from the arguments in every mode, so that a filter
      // evaluated outside executing mode compares against the date it names.
      // Only arguments that make no date or time (placeholders while the
      // code is checked) fall back to today and midnight, without an error.
      std::string detail;
      int64_t dayCount = 0, ticks = 0;
      // For MakeTime the error is a constant 0, so the date slots it never read are not checked.
      // The time check below skips MakeDate in the same way.
      if (const int16_t e = sub == dateword::MakeTime ? 0 : EasyMakeDate(a[0], a[1], a[2], dayCount, detail)) {
        if (em) return solver.SetError(e, detail);
        dayCount = Heute() == 0 ? 0 : DatumInTage(Heute());
      }
      if (const int16_t e = sub == dateword::MakeDate ? 0 : EasyMakeTime(a[3], a[4], a[5], a[6], ticks, detail)) {
        if (em) return solver.SetError(e, detail);
        ticks = 0;
      }
      if (sub == dateword::MakeDate) return BmxVariantSetDateValue(value, dayCount);
      if (sub == dateword::MakeTime) return BmxVariantSetTimeValue(value, ticks);
      return BmxVariantSetDateTimeValue(value, CombineTimeStamp(int32_t(dayCount), ticks));
    }
    default:
      return;
  }
}

}  // namespace

// Only the group number is registered, as DateFunction reads the sub code itself.
void RegisterDateGroup() { bmxcoresolver::SetBmxTagHandler(200, &DateFunction); }

}  // namespace brenmox::bmxfunctions
