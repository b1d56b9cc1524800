#pragma once
// Scanning primitives of the expression language that the table layers
// share: blank skipping, the token reader, decimal and number readers, the
// identifier rule, the identifier replacer and the link-text (equate join)
// composer and splitter. Free functions without state; none raises.
//
// Positions count from 1 and are passed by reference; a reader advances
// the position past what it read. Blanks are the space (32) and the tab (9).
// 8-bit texts are Windows-1252.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox {

// Token classes of NextTokenW.
inline constexpr int16_t tkEnd = 0;      // end of text, or a single other character
inline constexpr int16_t tkSign = 1;     // one of ! $ + , - . : ; ?
inline constexpr int16_t tkName = 2;     // an identifier
inline constexpr int16_t tkString = 3;   // a quoted text, without its quotes
inline constexpr int16_t tkNumber = 4;   // digits with ".", ":" and "_"

// Move the position past blanks while it lies within the text.
void Skip(std::string_view text, int32_t& pos);
void SkipL(std::string_view text, int32_t& pos);
void SkipW(std::u16string_view text, int32_t& pos);

// Skips blanks and reads one token into `token`; answers its class. A
// quoted text leaves the position on its closing quote (callers step over
// it); an unclosed one runs to the end of the text.
int16_t NextTokenW(std::u16string_view text, int32_t& pos, std::u16string& token);

// Decimal digits from the position on, all consumed; the value grows only
// while it is below 6500, so it never exceeds 64999 (70000 reads as 7000).
// A first character that is no digit gives 0 and leaves the position.
void LiesWord(std::string_view text, int32_t& pos, uint16_t& number);
void LiesWordL(std::string_view text, int32_t& pos, uint16_t& number);

// Reads a number, date, time or time stamp: 1 with an integer in
// `integer` (whole numbers, dates as day counts), 0 with a real in `real`
// (fractions, times as fractions of a day, time stamps as day count plus
// fraction), or a negative engine error: -41 for three or more ".", -158
// for a date or time that does not parse, -46 for anything else.
int16_t StringToNumber(std::u16string_view text, double& real, int64_t& integer);

// 1 to 40 characters; the first a letter (A-Z, a-z, umlauts, sharp s), the
// others letters, digits, "-" or "_".
bool IsValidIdentifier(std::string_view text);

// The text with every identifier token equal to `oldName` (exact) replaced
// by `newName`; every other token, quoted texts and the blanks stay.
std::u16string ReplaceIdentifier(std::u16string_view text, std::u16string_view oldName,
                                 std::u16string_view newName);

// " table1[columns1]= table2[columns2]".
std::string ComposeEquateJoin(std::string_view table1, std::string_view table2, std::string_view columns1,
                              std::string_view columns2);
// The table name and column list of one side (1 the left, else the right)
// of a link text in the form above or "$t1[c1]=$t2[c2]": 0, -1 without
// "=", -2 when the side has no "[".
int16_t SplitEquateJoin(int32_t side, std::string_view text, std::string& table, std::string& columns);

}  // namespace brenmox
