#pragma once
// The token stream: writers and readers of the values that compiled code
// carries inline, and the small scanners every hand-written reader of the
// engine shares (blanks, identifiers, words, numbers, paths, tokens,
// decimal numbers, numeric literals).
//
// Positions count from 1 and are passed by reference; a reader or scanner
// moves the position past what it read. Compiled code is an 8-bit byte
// string whose inline numbers are little-endian. Texts are 8-bit
// (Windows-1252) or 16-bit.
//
// Nothing here raises or keeps state. Code may come from a stored program,
// so every reader stays inside the code whatever its bytes say: a value
// that runs past the end is reported (where the reader has a result for
// it) or read as far as it goes, and the position never moves more than one
// past the end.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxparse.h"

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

// --- Writers ------------------------------------------------------------------

void TokensAppendInt32(std::string& code, int32_t value);
// Overwrites the 4 bytes at `position` (1-based); nothing when they do not
// all lie inside the code.
void TokensWriteInt32(std::string& code, int32_t value, int32_t position);
// A 32-bit length, then the bytes.
void TokensAppendLongString(std::string& code, std::string_view text);

// --- Readers ------------------------------------------------------------------
// `error` receives 0 or an engine message number (41 "Expression not
// complete", 55 "Number expected").

// Past the end: 0, and the position still moves.
uint8_t ExtractByte(std::string_view code, int32_t& pos);
uint16_t ExtractWord(std::string_view code, int32_t& pos);
// Fewer than 4 (8) bytes left: error 41, result 0, position unchanged.
int32_t ExtractLongInt(std::string_view code, int32_t& pos, int16_t& error);
double ExtractDouble(std::string_view code, int32_t& pos, int16_t& error);
TBmxTimeStamp ExtractTimeStamp(std::string_view code, int32_t& pos, int16_t& error);
// Counted texts. A count that runs past the end yields the bytes (units)
// that are there and leaves the position one past the end.
std::string ExtractShortString(std::string_view code, int32_t& pos);
std::u16string ExtractWideString(std::string_view code, int32_t& pos);
std::string ExtractLongString(std::string_view code, int32_t& pos);
// An integer literal, the position on its tag (68, 67 or 66). Another tag:
// 55; the position not before the last byte, or the value cut short: 41;
// the result is then 0 and the position stays.
int64_t ExtractInteger(std::string_view code, int32_t& pos, int16_t& error);
// A column reference, the position on its tag 185: slot and column.
void ExtractField(std::string_view code, int32_t& pos, uint8_t& slot, uint16_t& column);

// The steps of a link chain: Count (0 to 15) and Count + 1 steps, each a
// relation slot and a column number. Step 1 names the starting table and
// its link column, the last step the column whose value the chain yields.
struct TBmxChainStep {
  uint8_t Slot = 0;
  uint16_t Column = 0;
  friend bool operator==(const TBmxChainStep&, const TBmxChainStep&) = default;
};
inline constexpr int32_t BmxMaxChainSteps = 16;
struct TBmxChain {
  uint8_t Count = 0;
  std::array<TBmxChainStep, BmxMaxChainSteps> Steps{};
};
// The position on the tag 254. False, with the position unchanged, when the
// step count is above 15 or the steps run past the end.
bool ExtractDirectChain(std::string_view code, int32_t& pos, TBmxChain& chain);

// --- Scanners ------------------------------------------------------------------
// Blanks are space and tab. Name characters are those of LetterW, first
// letters those of FirstLetterW.

// Skips blanks, then takes name characters and `extra`; trailing characters
// that are not name characters are dropped from the result (the position
// stays behind them). The result is cut to 255 characters.
std::string NextIdentifier(std::string_view text, int32_t& pos, char extra);
// The same without skipping blanks first, and its form that skips them.
std::u16string ReadIdentifierW(std::u16string_view text, int32_t& pos, char16_t extra);
std::u16string NextIdentifierW(std::u16string_view text, int32_t& pos, char16_t extra);

// Skips blanks; a word opened by a quote runs to the same quote, which is
// neither consumed nor part of the word; otherwise name characters, "." and
// `extra`, trailing characters that are not name characters dropped.
std::string NextWord(std::string_view text, int32_t& pos, char extra);  // cut to 255
std::string NextWordL(std::string_view text, int32_t& pos, char extra);
std::u16string NextWordW(std::u16string_view text, int32_t& pos, char16_t extra);

// Takes ".", digits, ":" and "_"; a last "." is given back.
std::u16string NextNumberW(std::u16string_view text, int32_t& pos);

// NextTokenW with the token cut to 255 characters.
int16_t NextToken(std::u16string_view text, int32_t& pos, std::u16string& token);

// Skips blanks, then takes name characters, ":", "\" and ".".
std::string ScanPath(std::string_view text, int32_t& pos);
std::u16string ScanPathW(std::u16string_view text, int32_t& pos);

// Decimal digits from the position, every one consumed; the value stops
// before it would pass 2147483647 and keeps that value from then on.
// Without a digit the value is 0 and the position stays. (LiesWord and
// LiesWordL, the 16-bit readers, are in bmxparse.)
void LiesInt32(std::string_view text, int32_t& pos, int32_t& value);
void LiesInt32L(std::string_view text, int32_t& pos, int32_t& value);

// A numeric literal: "_" makes a date and time, exactly two "." a date,
// ":" a time (each in the engine's own syntax; -158 when it does not
// parse), three or more "." -41; otherwise a 64-bit integer, else a real
// with a fraction or an exponent ("." as decimal point), else -46. Result
// 0 with the value set, or the negative error.
int32_t ParseNumericLiteral(std::u16string_view text, TBmxVariant& value);

// The decimal number at the start of an ASCII text: an optional sign,
// digits, an optional "." fraction and an optional exponent; "." is the
// decimal point whatever the process locale says. `used` gets the number
// of characters read (0 when there is no number).
double ReadDecimal(std::string_view text, size_t& used);

}  // namespace brenmox
