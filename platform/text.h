#pragma once
// Text as the system sees it: 8-bit strings are Windows-1252 ("ANSI") bytes,
// the "OEM" code page is CP850, wide strings are UTF-16. Every conversion
// here runs on fixed tables of our own so that no result depends on the
// process locale or on the machine; names on disk are UTF-8.
//
// None of these functions fail or throw on bad input: a character that the
// target cannot hold becomes '?' (8-bit targets) or U+FFFD (UTF-16/UTF-8
// targets), so data that arrives damaged is shown damaged, never dropped.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// --- Windows-1252 ---------------------------------------------------------
// The five bytes that Windows-1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the C1 control of the same value and back, as the operating
// system the data was written on does, so every byte survives a round trip
// through UTF-16.
char16_t AnsiCharToWide(uint8_t ansi) noexcept;
std::u16string AnsiToWide(std::string_view ansi);
// When usedDefaultChar is given it is set to whether any '?' was substituted.
std::string WideToAnsi(std::u16string_view wide, bool* usedDefaultChar = nullptr);

// --- CP850 ("OEM") --------------------------------------------------------
// Bytes below 0x20 and 0x7F are the ASCII controls, not the glyphs a text
// screen draws for them.
char16_t OemCharToWide(uint8_t oem) noexcept;
std::u16string OemToWide(std::string_view oem);
std::string WideToOem(std::u16string_view wide, bool* usedDefaultChar = nullptr);

// Byte for byte; the result has the length of the input. A character that
// the other code page lacks is replaced by a look-alike where an obvious one
// exists (a letter without its accent, a straight quote for a curly one, '-'
// for a dash or a horizontal box line, '|' for a vertical box line, '+' for
// a box corner or junction) and by '?' otherwise (the euro sign, daggers,
// shading and block characters, the unassigned bytes). A look-alike keeps
// names and messages readable on a text screen; anything without one is
// shown as unknown rather than as something it is not.
std::string AnsiToOem(std::string_view ansi);
std::string OemToAnsi(std::string_view oem);

// --- UTF-8 ----------------------------------------------------------------
// Malformed UTF-8 (stray continuation bytes, truncated or overlong sequences,
// encoded surrogates, values above U+10FFFF) becomes U+FFFD, one for each
// maximal ill-formed subpart, the replacement practice Unicode recommends.
std::u16string Utf8ToWide(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string WideToUtf8(std::u16string_view wide);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8, bool* usedDefaultChar = nullptr);

// --- Case of Windows-1252 bytes --------------------------------------------
// One byte maps to one byte: the letters a-z, the accented letters of the
// upper half, and the pairs s/S with caron, z/Z with caron, oe/OE and
// y/Y with diaeresis. Letters whose other case lies outside Windows-1252
// (sharp s, micro sign) stay as they are.
char AnsiUpperChar(char c) noexcept;
char AnsiLowerChar(char c) noexcept;
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);

// --- Number and date formats ----------------------------------------------
// A fixed set of separators and names; never taken from the process locale.
// Texts are Windows-1252. Day names start with Sunday at index 0.
struct FormatSettings {
  char DecimalSeparator = ',';
  char ThousandSeparator = '.';
  char DateSeparator = '.';
  char TimeSeparator = ':';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;
  std::array<std::string, 7> LongDayNames;
};

// The product's own settings (German).
const FormatSettings& GermanFormatSettings();
// English (United States).
const FormatSettings& EnglishFormatSettings();
// What the system uses where no other settings are given: the German set.
const FormatSettings& DefaultFormatSettings();

std::string IntToStr(int64_t value);
// Leading blanks and a sign are accepted, then decimal digits to the end.
// Returns false (and leaves value alone) on anything else or on overflow.
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);

// The shortest text of at most 15 significant digits, with the settings'
// decimal separator and no thousand separators: fixed notation unless the
// value needs more than 15 integer digits or is below 0.00001, then
// scientific ("1E20", "1,5E-7"). NaN and infinities give "NAN", "INF",
// "-INF".
std::string FloatToStr(double value, const FormatSettings& settings = DefaultFormatSettings());
// Blanks around the number, a sign, digits with at most one decimal separator
// (the settings' one, never '.' in its place), and an exponent 'E'/'e' with
// an optional sign. Returns false (value untouched) on anything else,
// including values outside the range of a double.
bool TryStrToFloat(std::string_view text, double& value,
                   const FormatSettings& settings = DefaultFormatSettings());

// --- Base64 -------------------------------------------------------------------
// The standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding, as
// docs/formats/base64.md writes down. The encoder writes one unbroken line.
// The decoder passes over CR, LF, tab and blank wherever they stand, so that
// MIME texts broken into lines read back, and accepts a text whose padding
// was left off; it answers false (and leaves bytes empty) for any other
// character, for padding anywhere but at the end, and for a last group of a
// single digit.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace platform
