#pragma once
// The engine's character and string routines: the built-in collation that
// orders index keys, names and words when no language driver is loaded;
// case and letter classes of Windows-1252; wildcard matching; Soundex; HTML
// escaping; ANSI (Windows-1252) <-> OEM (CP850) conversion; number texts;
// and helpers on 8-bit texts, wide texts and X strings.
//
// 8-bit texts are std::string of Windows-1252 bytes; where the engine has a
// "short string" form and an "ANSI string" form of one routine, both work
// on std::string (callers of the short forms keep within 255 characters).
// Positions are 1-based, 0 meaning "not found", as the engine counts them.
//
// X string: a length-prefixed run of 16-bit characters as string columns
// sit in record buffers: the first 16-bit unit (little-endian) is the
// number of characters, the characters follow without terminator. The
// X-string routines take raw buffers and trust that they are large enough.
//
// Nothing here keeps state; every function may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox {

// --- Collation ---------------------------------------------------------------

enum TStrCmpOption : uint8_t {
  scoCaseSensitive = 1,
  scoPartialCompare = 2,
  scoSUmlautIsNotSS = 4,
};
// A set of TStrCmpOption bits, passed as one byte.
using TStrCmpOptions = uint8_t;

// The built-in collation: -1, 0 or 1. Accented letters compare as their
// base letter (a text with the first accent found earlier is the greater of
// two otherwise equal texts), "^" as a blank, sharp s as "ss" (as one "s"
// with scoSUmlautIsNotSS), character 127 after everything; without
// scoCaseSensitive a-z equal A-Z. With scoPartialCompare a trailing "*" of
// s2 makes it a prefix to look for. The order is stored in index files and
// must never change.
int32_t StrCmpL(const char* s1, const char* s2, int32_t len1, int32_t len2, TStrCmpOptions options);
int32_t StrCmpU(const char16_t* s1, const char16_t* s2, int32_t len1, int32_t len2,
                TStrCmpOptions options);
int32_t StrCmpAnsi(std::string_view a, std::string_view b);    // case-sensitive
int32_t StrCmpIAnsi(std::string_view a, std::string_view b);   // no options
int32_t StrCmpIAnsiL(std::string_view a, std::string_view b);  // no options
int32_t StrCmpIWide(std::u16string_view a, std::u16string_view b);
// Zero-terminated wide texts; a null pointer is the empty text.
int32_t StrCmpIWideU(const char16_t* a, const char16_t* b);
// Compares two OEM texts as StrCmpIAnsi compares their ANSI forms. The
// arguments are not touched (an OEM -> ANSI -> OEM round trip would not give
// every text back).
int32_t StrCmpIOem(std::string_view a, std::string_view b);
// Compares two X strings unit by unit, no folding; a prefix is the lesser.
int32_t XStrIComp(const void* a, const void* b);

// --- Matching ---------------------------------------------------------------

// Wildcard match: `single` stands for one character, `multi` for any run of
// characters; after `escape` the next pattern character is literal. An
// empty pattern matches everything. When the text is used up, the pattern
// must be used up too or hold exactly one `multi` more ("a" matches "a*" but
// not "a**"). Runs in time proportional to text times pattern length, never
// exponential, whatever the pattern.
bool MatchW(std::u16string_view text, std::u16string_view pattern, bool caseSensitive,
            char16_t single, char16_t multi, char16_t escape);
// MatchW ignoring case with "?", "*" and escape character 0.
bool Match(std::string_view text, std::string_view pattern);

// --- Case and letter classes -------------------------------------------------

// Upper case of the Windows-1252 letters: a-z, 224-246 and 248-254 minus
// 32, and y with diaeresis to its capital (byte 0xFF -> 0x9F; as wide
// characters U+00FF -> U+0178).
char Caps(char c) noexcept;
char16_t CapsW(char16_t c) noexcept;
// The inverse: A-Z, 192-214 and 216-222 plus 32, 0x9F -> 0xFF (U+0178 ->
// U+00FF).
char LoChar(char c) noexcept;
char16_t LoCharW(char16_t c) noexcept;
std::string ToUpperL(std::string_view s);
std::string ToUpper(std::string_view s);
std::u16string ToUpperW(std::u16string_view s);
std::string ToLowerL(std::string_view s);
std::string ToLower(std::string_view s);
std::u16string ToLowerW(std::u16string_view s);
// Letters that may begin a name: A-Z, a-z, umlauts and sharp s.
bool FirstLetter(char c) noexcept;
bool FirstLetterW(char16_t c) noexcept;
// Characters that may stand in a name: those and "-", digits, "@", "_".
bool Letter(char c) noexcept;
bool LetterW(char16_t c) noexcept;
bool ExtendedLetter(char c) noexcept;  // above 31
bool Digit(char c) noexcept;
// Number of characters of 32 and above (the visible length).
int32_t l_length(std::string_view s) noexcept;
int32_t L_LengthW(std::u16string_view s) noexcept;

// --- ANSI and OEM ------------------------------------------------------------

// Through fixed tables: the code pages' own pairs, and for the characters
// the other side lacks the look-alikes the stored data was written with.
char CharToOem(char c) noexcept;
char CharToAnsi(char c) noexcept;
void ConvertToOem(std::string& s) noexcept;
void ConvertToAnsi(std::string& s) noexcept;
std::string ConvertToOemL(std::string_view s);
std::string ConvertToAnsiL(std::string_view s);
// Zero-terminated buffers in place; a null pointer is left alone.
void ConvertToOemP(char* p) noexcept;
void ConvertToAnsiP(char* p) noexcept;
// Only characters below 256 are converted.
std::u16string ConvertToOemW(std::u16string_view s);
std::u16string ConvertToAnsiW(std::u16string_view s);

// --- Text building ------------------------------------------------------------

// "&name;" for the characters HTML names, "&#n;" for other characters from
// 128 up, the character itself otherwise.
std::string CharToHtml(char c);
// Characters from 256 up stay as they are.
std::u16string CharToHtmlW(char16_t c);
// Replaces every character that does not occur in `keep` by its HTML form.
void ToHTMLW(std::u16string& s, std::u16string_view keep);
// The 8-bit forms go through wide text (Windows-1252).
void ToHTMLL(std::string& s, std::string_view keep);
void ToHTML(std::string& s, std::string_view keep);
// A string literal of the expression language that yields `s`, switching
// between "..." and '...' segments joined by "+" where both quotes occur.
std::u16string MakeEasyString(std::u16string_view s);
// Umlauts and sharp s spelt out, "-" dropped, cut to 10 characters (the
// field names of the old exchange tables allow no more).
void UmlauteEliminieren(std::string& s);
// Phonetic key: the first character upper-cased, then up to three codes.
std::u16string Soundex(std::u16string_view s);
// The decimal digits of n (without sign) as digit names joined by "*".
std::string ZahlString(int32_t n);
// n random letters a-z.
std::string RandomString(int32_t n);
// "A^B" -> "B^A" (split at the first "^"); a text without "^" is unchanged.
void SwitchString(std::string& s);
void SwitchStringL(std::string& s);
void SwitchStringW(std::u16string& s);
void SwitchStringX(void* x);
// Replaces every occurrence of `find`, left to right, without rescanning
// the replacement; an empty `find` changes nothing.
void Tausch(std::string& s, std::string_view find, std::string_view replacement);
void TauschL(std::string& s, std::string_view find, std::string_view replacement);
void TauschW(std::u16string& s, std::u16string_view find, std::u16string_view replacement);

// --- Numbers ------------------------------------------------------------------

// Decimal text padded with blanks on the right up to `width`; at most 10
// characters.
std::string NumToStr(int16_t n, int32_t width);
// Fixed notation with `decimals` places and "."; negative decimals give the
// general form (DoubleToStr).
std::string BmxFloatToStr(double x, int16_t decimals);
// Fixed notation with 15 decimals, cut to maxLength and zero-terminated;
// `buffer` holds maxLength + 1 bytes.
void BmxFloatToPChar(char* buffer, int32_t maxLength, double x);
// The shortest fixed form: whole numbers without decimals, others with
// 15 minus the integer digits decimals, trailing zeros removed.
std::string RealStr(double x);
// Fixed notation with min(decimals, 11) places, the decimal separator in
// place of ".", a thousands separator (unless character 0) between groups
// of the integer part, padded in front with `fill` up to `width` (cut to 80).
std::string StrForm(double x, int16_t width, int16_t decimals, char thousandsSeparator, char fill,
                    char decimalSeparator);
// The same for an integer, every digit exact (through a double a 64-bit
// integer beyond 2^53 would come out as a neighbour).
std::string StrForm(int64_t n, int16_t width, int16_t decimals, char thousandsSeparator, char fill,
                    char decimalSeparator);
// 0 on success, -1 when the 8-bit form of s is no valid number.
int32_t StringToInt(std::u16string_view s, int64_t& n);
int32_t StringToFloat(std::u16string_view s, double& x);

// --- Positions and editing ----------------------------------------------------

int32_t CPos(char c, std::string_view s, int32_t start) noexcept;
int32_t CPosW(char16_t c, std::u16string_view s, int32_t start) noexcept;
int32_t PPos(std::string_view s, int32_t start) noexcept;
// As CPos, but length + 1 when absent.
int32_t NChar(char c, std::string_view s, int32_t start) noexcept;
int32_t NCharW(char16_t c, std::u16string_view s, int32_t start) noexcept;
// Substring search from `start`; an empty sub or a start below 1 finds
// nothing.
int32_t NPos(std::string_view sub, std::string_view s, int32_t start) noexcept;
// The same on wide texts, character by character (characters that the 8-bit
// code page lacks are not confused with each other).
int32_t NPosW(std::u16string_view sub, std::u16string_view s, int32_t start) noexcept;
int32_t ScanStr(char c, std::string_view s) noexcept;
int32_t ScanStrW(char16_t c, std::u16string_view s) noexcept;
// First differing position; the shorter length + 1 when one begins the other.
int32_t DiffPos(std::string_view a, std::string_view b) noexcept;
bool InStr(char c, std::string_view set) noexcept;
// `list` holds entries separated by blanks, commas or semicolons: true when
// an entry begins `path`, or when both flags are set and an entry is "AUTO".
bool InPath(std::string_view list, std::string_view path, bool autoFlag, bool autoAllowed);
// True when the path lies on a network file system (a UNC path or a mount
// of NFS, SMB or CIFS).
bool IsNet(std::string_view path);
void ChangeChar(std::string& s, char from, char to) noexcept;
void ChangeCharL(std::string& s, char from, char to) noexcept;
void ChangeCharW(std::u16string& s, char16_t from, char16_t to) noexcept;
void SkipChar(std::string& s, char c);
void SkipCharL(std::string& s, char c);
void SkipCharW(std::u16string& s, char16_t c);
void BmxTrimRight(std::string& s, char c);
void BmxTrimRightL(std::string& s, char c);
void BmxTrimRightW(std::u16string& s, char16_t c);
void NoBlanks(std::string& s);
// Pad to a visible width (characters below 32 do not count): the last
// characters go while the visible length exceeds the width, then fill
// characters come after (Links) or in front (Rechts).
void FormLinks(std::string& s, int32_t width, char fill);
void FormRechts(std::string& s, int32_t width, char fill);
// These count every character: longer texts are cut to the width.
void FormLinksL(std::string& s, int32_t width, char fill);
void FormLinksW(std::u16string& s, int32_t width, char16_t fill);
void FormRechtsL(std::string& s, int32_t width, char fill);
void FormRechtsW(std::u16string& s, int32_t width, char16_t fill);
// Characters from..to of s (to cut to the length; from beyond to: empty).
std::string CreateDynAnsiStrCopy(std::string_view s, int32_t from, int32_t to);
void MakeStatString(std::string_view src, std::string& dst, int32_t maxLength);

// --- X strings ----------------------------------------------------------------

uint16_t XStrLen(const void* x) noexcept;
void XSetLength(void* x, uint16_t length) noexcept;
// Copies the whole X string (length unit and characters).
void XStrCopy(void* dst, const void* src) noexcept;
// At most n characters of an X string.
void XStrLCopy(void* dst, const void* src, int32_t n) noexcept;
// At most n characters of a zero-terminated 8-bit (Windows-1252) text.
void XStrLCopy(void* dst, const char* src, int32_t n) noexcept;
// At most n characters of a zero-terminated wide text.
void XStrWLCopy(void* dst, const char16_t* src, int32_t n) noexcept;
// At most n and at most 65535 characters of a wide text.
void XStrPLCopy(void* dst, std::u16string_view s, int32_t n) noexcept;
// The wide text of an X string; a null pointer gives the empty text.
std::u16string XStrPas(const void* x);
// At most n characters of an X string into a zero-terminated wide buffer
// of n + 1 characters.
void WStrWXLCopy(char16_t* dst, const void* src, int32_t n) noexcept;
// 1-based position of c, 0 when absent.
int32_t XFindChar(char16_t c, const void* x) noexcept;

}  // namespace brenmox
