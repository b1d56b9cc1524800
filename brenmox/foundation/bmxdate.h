#pragma once
// Dates, times of day and time stamps: the engine's own forms, conversions
// to and from the platform's, arithmetic, and their texts.
//
// Forms: a packed date is year * 512 + month * 32 + day (0: no date); a day
// count counts 1 January of year 0 as day 1 (0: no date); a time of day is
// milliseconds, ticks of 100 ns or whole minutes (`Zeit`) since midnight.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox {

using TDateTime = double;  // days since 30 December 1899

struct TBmxTimeStamp {
  int32_t Date = 0;   // packed date
  int32_t MSecs = 0;  // milliseconds since midnight
  friend bool operator==(const TBmxTimeStamp&, const TBmxTimeStamp&) = default;
};

// The platform's time stamp: milliseconds, then days with 1 January 1 as 1.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
  friend bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

inline constexpr int32_t TimeStampDayOffset = 366;
inline constexpr int32_t MSecsPerDay = 86400000;
inline constexpr int64_t TicksPerMSec = 10000;
inline constexpr int64_t TicksPerDay = int64_t(MSecsPerDay) * TicksPerMSec;
// Day count of 30 December 1899, day 0 of the platform's date-time.
inline constexpr int32_t DateTimeDayOffset = 693960;

int32_t NormDate(int32_t year, int32_t month, int32_t day);
void SplitDate(int32_t packed, int32_t& year, int32_t& month, int32_t& day);
// -1 unless 1 <= year <= 9999 and month and day form a real date.
int32_t MakeBmxDate(int32_t year, int32_t month, int32_t day);
int32_t MakeBmxMSecs(int32_t hour, int32_t minute, int32_t second, int32_t msec);
TBmxTimeStamp BmxMakeBmxTimeStamp(int32_t packedDate, int32_t msecs);
TBmxTimeStamp CombineTimeStamp(int32_t dayCount, int64_t ticks);
int32_t DaysInMonth(int32_t year, int32_t month);
bool SchaltJahr(int32_t year);
int32_t ExtractHour(const TBmxTimeStamp& ts);
int32_t ExtractMinute(const TBmxTimeStamp& ts);
int32_t ExtractSecond(const TBmxTimeStamp& ts);
int32_t ExtractMSec(const TBmxTimeStamp& ts);

int32_t DatumInTage(int32_t packed);
int32_t TageInDatum(int32_t dayCount);
int32_t TimeStampDateInTage(int32_t platformDay);
int32_t BmxDaysToTimeStampDate(int32_t dayCount);
TBmxTimeStamp DateTimeToBmxTimeStamp(TDateTime dt);
TDateTime BmxTimeStampToDateTime(const TBmxTimeStamp& ts);
TBmxTimeStamp TimeStampToBmxTimeStamp(const TTimeStamp& ts, bool toSeconds);
TTimeStamp BmxTimeStampToTimeStamp(const TBmxTimeStamp& ts);
TBmxTimeStamp BmxDateTimeToBmxTimeStamp(double bmxDateTime);
double BmxTimeStampToBmxDateTime(const TBmxTimeStamp& ts);
double BmxTimeToBmxDateTime(uint16_t zeit);
TTimeStamp TageUndZeitInTimeStamp(int32_t platformDay, uint16_t zeit);
// Whole minutes; `restMSecs` gets the milliseconds left over.
int32_t TimeStampTimeInZeit(int32_t msecs, int32_t& restMSecs);
int32_t BmxMSecsToBmxTime(int32_t msecs, int32_t& restMSecs);
int64_t MinutesToBmxTicks(double minutes);
int64_t MSecsToBmxTicks(int32_t msecs);
double BmxTicksToMinutes(int64_t ticks);
int32_t BmxTicksToBmxTime(int64_t ticks);
int32_t BmxTicksToMSecs(int64_t ticks);
TBmxTimeStamp BmxTicksToBmxTimeStamp(int64_t ticks);
int32_t DosDateToBmxDate(uint16_t dosDate);
int32_t DosTimeToBmxTime(uint16_t dosTime);

TBmxTimeStamp TimeStampAdd(const TBmxTimeStamp& ts, int64_t msecs);
int64_t TimeStampDiff(const TBmxTimeStamp& a, const TBmxTimeStamp& b);
// The bound of the interval that holds `stamp`, counted from `origin`: its
// start (mode 0), middle (1) or end (2). An interval of 0 gives the stamp.
TBmxTimeStamp GetIntervalBound(const TBmxTimeStamp& stamp, int64_t interval, int32_t mode,
                               const TBmxTimeStamp& origin);
// Raises EMrvPreconditionFailed for milliseconds outside one day.
int32_t CompareBmxTimeStamps(const TBmxTimeStamp& a, const TBmxTimeStamp& b);
// ISO 8601 week number; 0 for a date below 1.
int32_t KWoche(int32_t packed);
// The long name of the weekday, at most 10 characters.
std::string WoTag(int32_t dayCount);

int32_t Heute();
int64_t Jetzt();
TBmxTimeStamp BmxLocalTimeStampToUtc(const TBmxTimeStamp& ts);
TBmxTimeStamp BmxUtcTimeStampToLocal(const TBmxTimeStamp& ts);

// Readers: 0 for success, 1 (-1 for LocalStringToDatum) for a bad text.
int32_t StringToDatum(std::string_view text, int32_t& packed);
int32_t SplitTimeString(std::string_view text, int32_t& hours, int32_t& minutes, int64_t& fractionTicks,
                        int32_t& seconds);
int32_t StringToBmxMSecs(std::string_view text, int32_t& msecs);
int32_t StringToBmxTicks(std::string_view text, int64_t& ticks);
int32_t StringToBmxTimeStamp(std::string_view text, TBmxTimeStamp& ts);
int32_t StringToZeit(std::string_view text, uint16_t& minutes);
int32_t LocalStringToDatum(std::string_view text, int32_t& packed);
int32_t LocalStringToBmxTimeStamp(std::u16string_view text, TBmxTimeStamp& ts);

std::string DatumToString(int32_t packed);
std::string ZeitToString(int32_t minutes);
std::string BmxTicksToString(int32_t precision, int64_t ticks);
std::string BmxMSecsToString(int32_t msecs, int32_t precision);
std::string BmxTimeStampToString(const TBmxTimeStamp& ts, int32_t precision);
std::string DateToLocalString(int32_t packed);
std::string BmxMSecsToLocalString(int32_t msecs, int32_t precision);
std::string BmxTimeStampToLocalString(const TBmxTimeStamp& ts, int32_t precision);
std::string BmxTimeStampToLocalTimeString(const TBmxTimeStamp& ts);

// Each -1 (the operating system's forms) or 0 to 3; both start as 3.
void SetDateTimeScheme(int32_t dateScheme, int32_t timeScheme);
int32_t GetDateScheme();
int32_t GetTimeScheme();

}  // namespace brenmox
