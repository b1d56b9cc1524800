#pragma once
// Conversions the data-access classes share, all under fixed format
// settings (never the process locale):
//  - TDateTime to and from the native buffer forms of date, time and
//    date-time fields and the SQL time stamp record (platform/db/dbtypes.h);
//  - date and time texts after the settings' patterns;
//  - Variants to and from the plain C++ types, for fields and parameters.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/db/dbtypes.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace platform {

// --- Native forms ---------------------------------------------------------------
// A TDateTime split into its native day number and milliseconds of the day,
// rounded to the nearest millisecond (a time that rounds to midnight moves
// to the next day).
struct TNativeDayTime {
  int32_t Date = 0;
  int32_t Time = 0;
};
TNativeDayTime DateTimeToNativeDayTime(TDateTime Value);

int32_t DateTimeToNativeDate(TDateTime Value);
int32_t DateTimeToNativeTime(TDateTime Value);
double DateTimeToNativeDateTime(TDateTime Value);
TDateTime NativeDateToDateTime(int32_t Days);
TDateTime NativeTimeToDateTime(int32_t Milliseconds);
TDateTime NativeDateTimeToDateTime(double Milliseconds);

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime Value);
// EConvertError for a record that names no real date or time.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& Value);

// --- Date and time texts -------------------------------------------------------------
// Patterns: d dd ddd dddd (day, name), m mm mmm mmmm (month, name), yy yyyy,
// h hh, n nn (minutes), s ss, z zzz, am/pm and ampm (12-hour clock with
// the settings' strings), '/' and ':' (the settings' separators), text in
// quotes as it stands; any other character is copied.
std::string FormatDateTime(std::string_view Format, TDateTime Value,
                           const FormatSettings& Settings = DefaultFormatSettings());
// ShortDateFormat; LongTimeFormat; the date, a blank and the time, the time
// left out at midnight.
std::string DateToStr(TDateTime Value, const FormatSettings& Settings = DefaultFormatSettings());
std::string TimeToStr(TDateTime Value, const FormatSettings& Settings = DefaultFormatSettings());
std::string DateTimeToStr(TDateTime Value, const FormatSettings& Settings = DefaultFormatSettings());

// A date is three numbers in the order of ShortDateFormat (day, month and
// year for the default settings), separated by the date separator; a
// two-digit year is 2000 to 2049 or 1950 to 1999. A time is hours, minutes
// and optionally seconds and milliseconds ("." or the decimal separator),
// separated by the time separator, optionally followed by the AM or PM
// string. A date and time is a date, blanks and a time. Blanks around the
// text are ignored. False (Value untouched) for anything else.
bool TryStrToDate(std::string_view Text, TDateTime& Value, const FormatSettings& Settings = DefaultFormatSettings());
bool TryStrToTime(std::string_view Text, TDateTime& Value, const FormatSettings& Settings = DefaultFormatSettings());
bool TryStrToDateTime(std::string_view Text, TDateTime& Value,
                      const FormatSettings& Settings = DefaultFormatSettings());
// EConvertError "'%s' is not a valid date" (time, date and time).
TDateTime StrToDate(std::string_view Text, const FormatSettings& Settings = DefaultFormatSettings());
TDateTime StrToTime(std::string_view Text, const FormatSettings& Settings = DefaultFormatSettings());
TDateTime StrToDateTime(std::string_view Text, const FormatSettings& Settings = DefaultFormatSettings());

// --- Variants ---------------------------------------------------------------------------
// The type's name as messages give it ("Integer", "OleStr", "Array").
std::string VarTypeName(TVarType Type);
bool VarIsNullOrEmpty(const Variant& Value);

// Each raises EConvertError "Could not convert variant of type (A) into type
// (B)" when the value has no such reading. Empty and null read as 0, false
// and empty text. Numbers: floating values become integers rounded half to
// even, and must fit; currency counts in units; dates are their TDateTime.
// Texts are parsed with the settings (numbers, "True"/"False" ignoring
// case, dates). Booleans are 1 and 0 as numbers, "True" and "False" as
// text.
int64_t VarToInt64(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());
double VarToDouble(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());
bool VarToBoolean(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());
TDateTime VarToDateTime(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());
std::string VarToStr(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());
std::u16string VarToWideStr(const Variant& Value, const FormatSettings& Settings = DefaultFormatSettings());

// "True" / "False".
std::string BoolToStr(bool Value);
// Rounds half to even; false when the result does not fit.
bool RoundToInt64(double Value, int64_t& Result);

}  // namespace platform
