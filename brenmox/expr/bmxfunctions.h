#pragma once
// The built-in function library of the expression language: the handlers of
// the function groups that the solver hands on (dates 200, strings and the
// file system 201, numbers 202, text files 204, two strings 206,
// miscellaneous words 207, print styles 209), and the operations behind
// them, which the SQL layer's functions call as well with arguments it has
// already evaluated.
//
// The operations take and give plain values; the handlers read the
// arguments from the code, apply the rules of the evaluation modes (side
// effects and their failures only in executing mode) and set the solver's
// error code.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxcoresolver {
class TBmxCoreSolver;
}

namespace brenmox::bmxfunctions {

// Installs the handlers of every group this library serves (once; called
// when the language registers).
void RegisterBmxFunctionLibrary();

// --- Strings ------------------------------------------------------------------------------------

std::u16string EasyUpper(std::u16string_view text);
std::u16string EasyLower(std::u16string_view text);
int64_t EasyLength(std::u16string_view text);
// The first character's code; 0 for the empty text.
int64_t EasyAscii(std::u16string_view text);
// The character of the code taken modulo 65535 (the remainder keeps the
// sign of the code and is cut to 16 bits).
std::u16string EasyChr(int64_t code);
// Position (from 1) of the first occurrence; 0 when absent or part empty.
int64_t EasyPos(std::u16string_view part, std::u16string_view text);
// Occurrences, overlapping ones counted ("aa" twice in "aaa").
int64_t EasyScan(std::u16string_view part, std::u16string_view text);
// Leading (trailing) runs of the first character of `characters`, or of
// blanks when it is empty, removed.
std::u16string EasyLTrim(std::u16string_view text, std::u16string_view characters);
std::u16string EasyRTrim(std::u16string_view text, std::u16string_view characters);
std::u16string EasyLeftStr(std::u16string_view text, int64_t count);
std::u16string EasyRightStr(std::u16string_view text, int64_t count);
// The text repeated; empty for a count below 1.
std::u16string EasyNTimes(std::u16string_view text, int64_t count);
// Every occurrence of `old` replaced, replacements not searched again.
std::u16string EasyExchange(std::u16string_view text, std::u16string_view old, std::u16string_view replacement);
// Sets the text's length; new positions take the pattern's characters in
// turn. An empty pattern (or a negative length) only cuts.
void EasyBuildString(std::u16string& text, std::u16string_view pattern, int64_t newLength);
// The text padded with the fill pattern or cut to the length; an empty fill
// leaves it unchanged.
std::u16string EasyFillStr(std::u16string_view text, std::u16string_view fill, int64_t length);
// The low 32 bits in upper-case hexadecimal, at least `digits` digits.
std::u16string EasyHexStr(int64_t value, int64_t digits);
// The number formatter behind Str: at most 11 decimals, the decimal
// character, a thousands separator unless it is character 0, padded on the
// left with the fill character to the width (at most 80), never cut.
std::u16string StrFormat(double x, int64_t width, int64_t precision, char16_t thousands, char16_t fill,
                         char16_t decimal);
std::u16string StrFormat(int64_t n, int64_t width, int64_t precision, char16_t thousands, char16_t fill,
                         char16_t decimal);
// Four-character Soundex code; empty for the empty text.
std::u16string EasySoundex(std::u16string_view text);
// "A^B" -> "B^A".
std::u16string EasySwap(std::u16string_view text);
// Trims blanks; a non-empty rest gets CR LF.
std::u16string EasyTestLn(std::u16string_view text);
// HTML tags removed and character entities decoded.
std::u16string EasyConvertHtml(std::u16string_view text);

// --- File system ----------------------------------------------------------------------------------

// The 8-bit name a file word passes to the system: false for a name longer
// than 255 characters or holding a character the code page cannot carry,
// which the words refuse rather than cut or replace (a cut or replaced name
// can reach another file).
bool FileNameArgument(std::u16string_view name, std::string& systemName);
// Result codes of the words.
int64_t EasyMakeDir(std::u16string_view name);  // 0 done, 1 exists, 3 denied, 2 other
int64_t EasyChDir(std::u16string_view name);    // 0 done, 1 not found, 2 denied, 3 other
int64_t EasyRemDir(std::u16string_view name);   // 0 done, 1 not empty, 2 not found, 3 denied, 4 other
int64_t EasyDelFile(std::u16string_view name);  // 0 or the system's error number
int64_t EasyIsFile(std::u16string_view name);   // 1 or 0
// The size in bytes; -1 when the file cannot be read.
int64_t EasyGetSize(std::u16string_view name);
// Input-output status to a word's result: 0 done, 1 access denied, 2 other.
int64_t IOResultToEasyResult(int32_t ioResult);

// --- Dates and times --------------------------------------------------------------------------------

int64_t EasyDay(const TBmxTimeStamp& stamp);
int64_t EasyMonth(const TBmxTimeStamp& stamp);
int64_t EasyYear(const TBmxTimeStamp& stamp);
int64_t EasyHour(const TBmxTimeStamp& stamp);
int64_t EasyMinute(const TBmxTimeStamp& stamp);
int64_t EasySecond(const TBmxTimeStamp& stamp);
int64_t EasyMillisecond(const TBmxTimeStamp& stamp);
int64_t EasyWeek(const TBmxTimeStamp& stamp);
// Monday 1 to Sunday 7.
int64_t EasyWeekDayNo(const TBmxTimeStamp& stamp);
// The text or 0; an error code (49 with the detail) when the stamp is out
// of range.
int16_t EasyTimeStr(const TBmxTimeStamp& stamp, int64_t precision, std::u16string& text, std::string& detail);
int16_t EasyDateTimeStr(const TBmxTimeStamp& stamp, int64_t precision, std::u16string& text, std::string& detail);
// 0, 137 for an invalid date (detail "y-m-d"), 140 for an invalid time
// (detail "h:m:s.ms").
int16_t EasyMakeDate(int64_t year, int64_t month, int64_t day, int64_t& dayCount, std::string& detail);
int16_t EasyMakeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec, int64_t& ticks,
                     std::string& detail);

// --- Numbers --------------------------------------------------------------------------------------

// Precision above 0: decimal rounding of the shortest text, halves away
// from zero; otherwise to a whole number, halves to even.
double EasyRound(double x, int64_t precision);
std::u16string EasyDigitStr(double x);

}  // namespace brenmox::bmxfunctions
