#pragma once
// The texts the engine makes of and reads from dates, times, floating values,
// currency and booleans. They come from one fixed settings object, never from
// the process locale, so that a value converts the same way on every machine
// (docs/formats/valdrin-locale-settings.md writes them down). Also the
// calendar arithmetic of the platform's date-time: a double of days since
// 1899-12-30 whose fraction is the time of day.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exception.h"
#include "platform/text.h"

namespace valdrin {

// A text that does not parse, or an impossible date or time.
class EVldConvertError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// A value outside the range its destination can hold.
class EVldRangeError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// The fixed settings: "." decimal separator, dates "yyyy-mm-dd", times
// "hh:nn:ss", English month and day names.
const platform::FormatSettings& VldFormatSettings();

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);

// Encoders and decoders of the platform's date-time. Years run from 1 to 9999;
// anything else, or an impossible day or time, raises EVldConvertError.
double EncodeDate(int Year, int Month, int Day);
double EncodeTime(int Hour, int Minute, int Second, int MSec);
void DecodeDate(double DateTime, int& Year, int& Month, int& Day);
void DecodeTime(double DateTime, int& Hour, int& Minute, int& Second, int& MSec);
// 1 for Monday to 7 for Sunday.
int DayOfTheWeek(double DateTime);
// 1 to 366.
int DayOfTheYear(double DateTime);

std::string VldDateToStr(double DateTime);      // "2004-01-15"
std::string VldTimeToStr(double DateTime);      // "10:20:30"
std::string VldDateTimeToStr(double DateTime);  // "2004-01-15 10:20:30"
// Year-month-day with one to four digits for the year and one or two for
// month and day, separated by "-".
bool VldTryStrToDate(std::string_view Text, double& DateTime);
// Hours:minutes[:seconds[.milliseconds]].
bool VldTryStrToTime(std::string_view Text, double& DateTime);
// A date, optionally followed by blanks and a time.
bool VldTryStrToDateTime(std::string_view Text, double& DateTime);

// The general float text: at most 15 significant digits.
std::string VldFloatToStr(double Value);
// Blanks, a sign, digits with "." as decimal separator and an exponent.
bool VldTryStrToFloat(std::string_view Text, double& Value);
bool VldTryStrToExtended(std::string_view Text, long double& Value);
// The amount rounded to four decimals, without trailing zeros.
std::string VldCurrToStr(double Value);
bool VldTryStrToCurr(std::string_view Text, double& Value);
// Rounds to four decimals, halves away from zero.
double VldRoundCurrency(double Value);
std::string VldBoolToStr(bool Value);  // "True" / "False"

}  // namespace valdrin
