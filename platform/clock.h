#pragma once
// Time as the system sees it: 32-bit millisecond tick counts that wrap after
// about 49.7 days, sleeps, and TDateTime, a double of days since
// 30 December 1899 whose fraction is the time of day.
//
// Everything that reads the time or sleeps goes through one process-wide
// Clock so that tests can put a ManualClock in its place and never wait for
// real time to pass. The free functions (GetTickCount, Sleep, Now, ...) use
// that clock.

#include <cstdint>
#include <mutex>

namespace platform {

using TDateTime = double;

class Clock {
public:
  virtual ~Clock() = default;
  // Milliseconds since some fixed point; wraps from 0xFFFFFFFF to 0.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
  virtual TDateTime NowUtc() = 0;
  virtual TDateTime NowLocal() = 0;
};

// The machine's clocks: ticks from CLOCK_MONOTONIC, so that they never jump
// when someone sets the date; wall time and the local time zone from the C
// library.
class RealClock final : public Clock {
public:
  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;
  TDateTime NowUtc() override;
  TDateTime NowLocal() override;
};

// A clock for tests: time stands still until a test or a Sleep moves it.
// Sleep returns at once after advancing both the ticks and the date, so code
// that waits in a loop runs through its waits instantly. Safe to use from
// several threads.
class ManualClock final : public Clock {
public:
  // Starts at the given UTC date and tick count; local time is UTC shifted
  // by localOffsetMinutes (east of Greenwich positive).
  explicit ManualClock(TDateTime utc = 36526.0, uint32_t tickCount = 0,
                       int32_t localOffsetMinutes = 0);

  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;
  TDateTime NowUtc() override;
  TDateTime NowLocal() override;

  // Moves ticks and date forward together.
  void Advance(uint32_t milliseconds);
  void SetTickCount(uint32_t tickCount);
  void SetNowUtc(TDateTime utc);
  void SetLocalOffsetMinutes(int32_t minutes);
  // What all calls of Sleep together asked for, and how often it was called.
  uint64_t SleptMilliseconds() const;
  uint64_t SleepCalls() const;

private:
  mutable std::mutex Mutex;
  uint32_t Ticks;
  int64_t UtcMilliseconds;  // since 1899-12-30, so that advancing is exact
  int32_t LocalOffsetMinutes;
  uint64_t Slept = 0;
  uint64_t Sleeps = 0;
};

// The process's real clock; lives for the whole process.
Clock& DefaultClock();
// The clock the system uses now.
Clock& GetClock();
// Puts a clock in place (nullptr puts the real clock back) and returns the
// one that was in place. The caller keeps the clock alive while it is set.
Clock* SetClock(Clock* clock);

// Sets a clock for the lifetime of the scope and puts the previous one back.
class ClockScope {
public:
  explicit ClockScope(Clock& clock);
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

private:
  Clock* Previous;
};

uint32_t GetTickCount();
void Sleep(uint32_t milliseconds);
TDateTime Now();     // local time
TDateTime NowUtc();

// Milliseconds from start to now between two tick counts, correct across one
// wrap of the counter (now may be numerically smaller than start).
inline uint32_t TicksBetween(uint32_t start, uint32_t now) { return now - start; }
// Whether the given number of milliseconds has passed since start.
inline bool TicksElapsed(uint32_t start, uint32_t now, uint32_t milliseconds) {
  return TicksBetween(start, now) >= milliseconds;
}

// --- TDateTime ----------------------------------------------------------------
// Before 1899-12-30 the day part is negative while the fraction still counts
// forward from midnight: -1.25 is 1899-12-29 06:00.

inline constexpr TDateTime UnixDateDelta = 25569.0;  // 1970-01-01

bool IsValidDate(int32_t year, int32_t month, int32_t day);
// False for a date outside 1..9999 or that does not exist.
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& date);
// False for an hour above 23, a minute or second above 59 or milliseconds
// above 999.
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond,
                   TDateTime& time);
// A date and a time of day combined by the rule above.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

struct DateTimeParts {
  int32_t Year = 0, Month = 0, Day = 0;
  int32_t Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int32_t DayOfWeek = 0;  // 1 = Sunday ... 7 = Saturday
};
// Rounds to the nearest millisecond.
DateTimeParts DecodeDateTime(TDateTime value);

TDateTime UnixToDateTime(int64_t secondsSince1970);
int64_t DateTimeToUnix(TDateTime value);  // rounds down to whole seconds

// Between UTC and local time by the C library's time zone rules. The
// conversion of a local time that falls in a gap or twice at a change of
// daylight saving time follows mktime.
TDateTime UtcToLocal(TDateTime utc);
TDateTime LocalToUtc(TDateTime local);

}  // namespace platform
