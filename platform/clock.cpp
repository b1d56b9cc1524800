/*
 * Routes time reads and sleeps to one replaceable clock, and converts between TDateTime, calendar
 * fields and Unix time. The conversions mostly pass through a whole count of milliseconds since
 * 1899-12-30, where adding and splitting are exact, and return to a double at the end. The free
 * functions look the clock up on each call, so a change by SetClock takes effect at their next
 * call. ManualClock guards its state with one mutex, while the process clock is a bare atomic
 * pointer that owns nothing.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>

#include <sched.h>

namespace platform {
namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochMs = 25569 * kMsPerDay;  // 1970-01-01 in ms since 1899-12-30

// Rounds towards minus infinity, where C++ division rounds towards zero. FloorDiv(-1, 86400000) is
// -1, which leaves a remainder of 86399999, so moments before an epoch still get a time of day
// that counts forward. The divisors passed in here are positive.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from 1 March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // March to July and August to December each span 153 days, which this integer formula spreads
  // over the months: 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to
  // 1970-01-01, so that date comes out as 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras.
void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe = 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

// TDateTime and a linear count of milliseconds since 1899-12-30 00:00. The
// linear count makes arithmetic exact and hides the odd layout of negative
// values (whole days backwards, fraction forwards).
int64_t ToLinearMs(TDateTime value) {
  // NaN and the infinities count as 1899-12-30 00:00.
  if (!std::isfinite(value)) return 0;
  // Beyond year 9999 the double has lost its milliseconds anyway; clamp so
  // that the conversion below stays defined.
  if (value > 3e6) value = 3e6;
  if (value < -3e6) value = -3e6;
  // The fraction is added forwards whatever the sign: -1.25 splits into day -1 and 0.25, giving
  // -86400000 + 21600000 = -64800000 ms. Rounding may reach a full day, which simply carries into
  // the next one.
  const double day = std::trunc(value);
  const double fraction = std::fabs(value - day);
  return static_cast<int64_t>(day) * kMsPerDay + std::llround(fraction * kMsPerDay);
}

// The inverse of ToLinearMs. For -64800000 the floored day is -1 and the rest 0.25 of a day;
// subtracting it from a negative day gives -1.25 again.
TDateTime FromLinearMs(int64_t ms) {
  const int64_t day = FloorDiv(ms, kMsPerDay);
  const double fraction = static_cast<double>(ms - day * kMsPerDay) / kMsPerDay;
  return day >= 0 ? day + fraction : day - fraction;
}

// Local time of a moment given as milliseconds since 1970, by the C library.
bool LocalLinearMs(int64_t unixMs, int64_t& localLinearMs) {
  // Floored so that millis stays within 0..999 before 1970 too: -1 ms is second -1 plus 999 ms.
  const time_t seconds = static_cast<time_t>(FloorDiv(unixMs, 1000));
  const int64_t millis = unixMs - static_cast<int64_t>(seconds) * 1000;
  struct tm parts {};
  if (!localtime_r(&seconds, &parts)) return false;
  const int64_t days = DaysFromCivil(parts.tm_year + 1900LL, parts.tm_mon + 1, parts.tm_mday);
  localLinearMs = kUnixEpochMs + days * kMsPerDay +
                  ((parts.tm_hour * 60LL + parts.tm_min) * 60 + parts.tm_sec) * 1000 + millis;
  return true;
}

int64_t RealtimeUnixMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Null stands for the real clock. The pointer does not own what it points to.
std::atomic<Clock*> CurrentClock{nullptr};

}  // namespace

// --- RealClock ------------------------------------------------------------------

uint32_t RealClock::TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<uint32_t>(ms);  // the wrap is intended
}

void RealClock::Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();  // a zero sleep gives up the rest of the time slice
    return;
  }
  // An absolute deadline so that signals interrupting the wait do not
  // stretch it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  // Both parts are below one second, so a single carry is enough: 0.7 s plus 500 ms gives
  // 1200000000 ns, which becomes one more second and 200000000 ns. clock_nanosleep refuses a
  // nanosecond field of a full second.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  // clock_nanosleep returns its error instead of setting errno. Only an interruption is retried,
  // with the same deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

TDateTime RealClock::NowUtc() { return FromLinearMs(RealtimeUnixMs() + kUnixEpochMs); }

TDateTime RealClock::NowLocal() {
  const int64_t unixMs = RealtimeUnixMs();
  int64_t local = 0;
  // When the C library cannot convert the moment, UTC is returned as local time.
  if (!LocalLinearMs(unixMs, local)) local = unixMs + kUnixEpochMs;
  return FromLinearMs(local);
}

// --- ManualClock ----------------------------------------------------------------

ManualClock::ManualClock(TDateTime utc, uint32_t tickCount, int32_t localOffsetMinutes)
    : Ticks(tickCount), UtcMilliseconds(ToLinearMs(utc)), LocalOffsetMinutes(localOffsetMinutes) {}

uint32_t ManualClock::TickCount() {
  std::lock_guard lock(Mutex);
  return Ticks;
}

// Moves time as Advance does, but also adds to the tallies that SleptMilliseconds and SleepCalls
// report. Ticks wraps at 32 bits while the date goes on counting.
void ManualClock::Sleep(uint32_t milliseconds) {
  std::lock_guard lock(Mutex);
  Ticks += milliseconds;
  UtcMilliseconds += milliseconds;
  Slept += milliseconds;
  ++Sleeps;
}

TDateTime ManualClock::NowUtc() {
  std::lock_guard lock(Mutex);
  return FromLinearMs(UtcMilliseconds);
}

TDateTime ManualClock::NowLocal() {
  std::lock_guard lock(Mutex);
  return FromLinearMs(UtcMilliseconds + LocalOffsetMinutes * 60000LL);
}

void ManualClock::Advance(uint32_t milliseconds) {
  std::lock_guard lock(Mutex);
  Ticks += milliseconds;
  UtcMilliseconds += milliseconds;
}

// Leaves the date alone, so a test can put the counter just short of its wrap.
void ManualClock::SetTickCount(uint32_t tickCount) {
  std::lock_guard lock(Mutex);
  Ticks = tickCount;
}

void ManualClock::SetNowUtc(TDateTime utc) {
  std::lock_guard lock(Mutex);
  UtcMilliseconds = ToLinearMs(utc);
}

void ManualClock::SetLocalOffsetMinutes(int32_t minutes) {
  std::lock_guard lock(Mutex);
  LocalOffsetMinutes = minutes;
}

uint64_t ManualClock::SleptMilliseconds() const {
  std::lock_guard lock(Mutex);
  return Slept;
}

uint64_t ManualClock::SleepCalls() const {
  std::lock_guard lock(Mutex);
  return Sleeps;
}

// --- The process clock -------------------------------------------------------------

Clock& DefaultClock() {
  static RealClock clock;
  return clock;
}

Clock& GetClock() {
  // Acquire pairs with the release in SetClock: a thread that sees a new clock also sees it fully
  // constructed.
  Clock* clock = CurrentClock.load(std::memory_order_acquire);
  return clock ? *clock : DefaultClock();
}

Clock* SetClock(Clock* clock) {
  Clock* previous = CurrentClock.exchange(clock, std::memory_order_acq_rel);
  // Does not return null, so the result can be dereferenced or handed back to SetClock as it is.
  return previous ? previous : &DefaultClock();
}

// Nested scopes must end in reverse order, since each one puts back the clock it found.
ClockScope::ClockScope(Clock& clock) : Previous(SetClock(&clock)) {}
ClockScope::~ClockScope() { SetClock(Previous); }

uint32_t GetTickCount() { return GetClock().TickCount(); }
void Sleep(uint32_t milliseconds) { GetClock().Sleep(milliseconds); }
TDateTime Now() { return GetClock().NowLocal(); }
TDateTime NowUtc() { return GetClock().NowUtc(); }

// --- TDateTime ---------------------------------------------------------------------

bool IsValidDate(int32_t year, int32_t month, int32_t day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& date) {
  if (!IsValidDate(year, month, day)) return false;
  // 25569 moves the day count from 1970-01-01 to 1899-12-30. On failure above, date keeps its old
  // value.
  date = static_cast<double>(DaysFromCivil(year, month, day) + 25569);
  return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond,
                   TDateTime& time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    return false;
  }
  // 06:00 is 21600000 / 86400000 = 0.25; the range check keeps the result below 1.
  time = static_cast<double>(((hour * 60LL + minute) * 60 + second) * 1000 + millisecond) / kMsPerDay;
  return true;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // The time moves away from zero: day -1 at 06:00 is -1.25. Plain addition would give -0.75,
  // which reads as 18:00 on 1899-12-30.
  return date < 0 ? date - std::fabs(time) : date + std::fabs(time);
}

DateTimeParts DecodeDateTime(TDateTime value) {
  // Rounding comes before splitting, so a time a fraction of a millisecond short of midnight
  // becomes 00:00 of the next day and no field reaches 60 or 1000.
  const int64_t linear = ToLinearMs(value);
  const int64_t days = FloorDiv(linear, kMsPerDay);
  int64_t ms = linear - days * kMsPerDay;
  DateTimeParts parts;
  CivilFromDays(days - 25569, parts.Year, parts.Month, parts.Day);
  parts.Millisecond = static_cast<int32_t>(ms % 1000);
  ms /= 1000;
  parts.Second = static_cast<int32_t>(ms % 60);
  ms /= 60;
  parts.Minute = static_cast<int32_t>(ms % 60);
  parts.Hour = static_cast<int32_t>(ms / 60);
  // 1899-12-30 was a Saturday.
  parts.DayOfWeek = static_cast<int32_t>(days + 6 - FloorDiv(days + 6, 7) * 7) + 1;
  return parts;
}

TDateTime UnixToDateTime(int64_t secondsSince1970) {
  // Far beyond year 9999 either way; keeps the multiplication defined.
  constexpr int64_t kLimit = 400000000000;
  if (secondsSince1970 > kLimit) secondsSince1970 = kLimit;
  if (secondsSince1970 < -kLimit) secondsSince1970 = -kLimit;
  return FromLinearMs(secondsSince1970 * 1000 + kUnixEpochMs);
}

int64_t DateTimeToUnix(TDateTime value) {
  return FloorDiv(ToLinearMs(value) - kUnixEpochMs, 1000);
}

TDateTime UtcToLocal(TDateTime utc) {
  int64_t local = 0;
  if (!LocalLinearMs(ToLinearMs(utc) - kUnixEpochMs, local)) return utc;
  return FromLinearMs(local);
}

TDateTime LocalToUtc(TDateTime local) {
  const int64_t linear = ToLinearMs(local);
  const int64_t days = FloorDiv(linear, kMsPerDay);
  const int64_t msOfDay = linear - days * kMsPerDay;
  int32_t year = 0, month = 0, day = 0;
  CivilFromDays(days - 25569, year, month, day);
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = static_cast<int>(msOfDay / 3600000);
  parts.tm_min = static_cast<int>(msOfDay / 60000 % 60);
  parts.tm_sec = static_cast<int>(msOfDay / 1000 % 60);
  parts.tm_isdst = -1;  // let the time zone rules decide
  // mktime returns -1 both on failure and for the valid moment one second before 1970. Only errno
  // tells them apart, and it has to be cleared first because a successful call need not reset it.
  errno = 0;
  const time_t seconds = mktime(&parts);
  if (seconds == static_cast<time_t>(-1) && errno != 0) return local;
  // struct tm has no milliseconds, so they are added back here.
  return FromLinearMs(static_cast<int64_t>(seconds) * 1000 + msOfDay % 1000 + kUnixEpochMs);
}

}  // namespace platform
