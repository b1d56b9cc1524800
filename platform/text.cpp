/*
 * Converts text between Windows-1252, CP850, UTF-16 and UTF-8, maps letter case, and writes and
 * reads numbers and Base64. The two upper-half tables feed both directions of the 8-bit
 * conversions: a byte is an index into its table, and a character is found by searching the same
 * table. Conversions between Unicode forms and to 8-bit text decode to a code point first and then
 * encode it, while byte-to-byte mappings use 256-entry tables computed at compile time. The shared
 * data is constant, apart from two format settings built on first use, so no call has to come
 * before another.
 */
#include "platform/text.h"

#include <charconv>
#include <utility>
#include <cmath>
#include <limits>

namespace platform {
namespace {

// Upper halves (0x80-0xFF) of the two code pages; the lower halves are ASCII.
// Written down once by platform/tools/gen_codepages.py.
constexpr std::array<char16_t, 128> kAnsiHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // 0xB8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // 0xC0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 0xC8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // 0xD0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // 0xD8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // 0xE8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // 0xF0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // 0xF8
};

// Indexed by byte minus 0x80. FindInHigh searches the same table for the way back, so changing an
// entry changes both directions and both byte tables derived below.
constexpr std::array<char16_t, 128> kOemHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // 0xB0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // 0xC8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // 0xD0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // 0xD8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // 0xE0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // 0xE8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // 0xF0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// Neither code page holds this character, so malformed UTF-8 on its way to an 8-bit string ends as
// '?' and counts as a substitution.
constexpr char16_t kReplacement = 0xFFFD;

// Returns the byte, not the index: 0x20AC stands at index 0 of kAnsiHigh and gives 0x80. The -1
// for "not found" cannot clash with a byte value, so callers test for a negative result.
constexpr int FindInHigh(const std::array<char16_t, 128>& high, char32_t c) {
  for (int i = 0; i < 128; ++i) {
    if (high[i] == c) return 0x80 + i;
  }
  return -1;
}

// One byte of a code page for a character, or -1.
constexpr int AnsiByteOf(char32_t c) {
  // From 0xA0 to 0xFF the table maps each byte to the same code, so the search is skipped.
  // 0x80-0x9F has to go through it: U+0081 is found at its own place, but U+0080 is absent and
  // gives -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  return FindInHigh(kAnsiHigh, c);
}

constexpr int OemByteOf(char32_t c) {
  // Only the ASCII half can be passed straight through, because CP850 orders its upper half
  // differently: U+00E4 is byte 0x84 here, not 0xE4.
  if (c < 0x80) return static_cast<int>(c);
  return FindInHigh(kOemHigh, c);
}

// Look-alikes used when a byte moves between the two 8-bit code pages and the
// target has no such character (see text.h for the rule).
constexpr char16_t LookAlike(char16_t c) {
  switch (c) {
    case 0x0160: return u'S';   // S with caron
    case 0x0161: return u's';
    case 0x017D: return u'Z';   // Z with caron
    case 0x017E: return u'z';
    case 0x0152: return u'O';   // OE ligature
    case 0x0153: return u'o';
    case 0x0178: return u'Y';   // Y with diaeresis
    case 0x0131: return u'i';   // dotless i
    case 0x02C6: return u'^';
    case 0x02DC: return u'~';
    case 0x2013: case 0x2014: return u'-';
    case 0x2017: return u'_';   // double low line
    case 0x2018: case 0x2019: return u'\'';
    case 0x201A: return u',';
    case 0x201C: case 0x201D: case 0x201E: return u'"';
    // The one result outside ASCII. Both pages hold it (0xB7 in Windows-1252, 0xFA in CP850), so
    // the second lookup in the table builders finds a byte for whatever this function returns.
    // Keep that true when adding a case.
    case 0x2022: return 0x00B7; // bullet -> middle dot
    case 0x2026: return u'.';
    case 0x2030: return u'%';
    case 0x2039: return u'<';
    case 0x203A: return u'>';
    case 0x2500: case 0x2550: return u'-';
    case 0x2502: case 0x2551: return u'|';
    case 0x250C: case 0x2510: case 0x2514: case 0x2518: case 0x251C:
    case 0x2524: case 0x252C: case 0x2534: case 0x253C: case 0x2554:
    case 0x2557: case 0x255A: case 0x255D: case 0x2560: case 0x2563:
    case 0x2566: case 0x2569: case 0x256C:
      return u'+';
    default: return u'?';
  }
}

using ByteTable = std::array<uint8_t, 256>;

// Tries the exact character first and a look-alike only when CP850 lacks it. Byte 0x8A is U+0160,
// which has no CP850 byte, so it becomes 'S' (0x53); byte 0xE4 is found exactly and becomes 0x84.
constexpr ByteTable MakeAnsiToOem() {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) {
    char16_t c = b < 0x80 ? static_cast<char16_t>(b) : kAnsiHigh[b - 0x80];
    int o = OemByteOf(c);
    if (o < 0) o = OemByteOf(LookAlike(c));
    t[b] = static_cast<uint8_t>(o < 0 ? '?' : o);
  }
  return t;
}

// Not the inverse of MakeAnsiToOem: look-alikes merge characters. CP850 byte 0xC9, a box corner,
// becomes '+', and '+' goes back as '+'.
constexpr ByteTable MakeOemToAnsi() {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) {
    char16_t c = b < 0x80 ? static_cast<char16_t>(b) : kOemHigh[b - 0x80];
    int a = AnsiByteOf(c);
    if (a < 0) a = AnsiByteOf(LookAlike(c));
    t[b] = static_cast<uint8_t>(a < 0 ? '?' : a);
  }
  return t;
}

// Starts from the identity so that bytes without a case pair map to themselves, then overrides the
// letters. The accented range starts at 0xE0, which leaves sharp s (0xDF) alone.
constexpr ByteTable MakeUpper() {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
  for (int b = 'a'; b <= 'z'; ++b) t[b] = static_cast<uint8_t>(b - 0x20);
  for (int b = 0xE0; b <= 0xFE; ++b) {
    if (b != 0xF7) t[b] = static_cast<uint8_t>(b - 0x20);  // 0xF7 is the division sign
  }
  // These four pairs do not lie 0x20 apart, so the loops above cannot produce them.
  t[0x9A] = 0x8A;  // s/S with caron
  t[0x9C] = 0x8C;  // oe/OE
  t[0x9E] = 0x8E;  // z/Z with caron
  t[0xFF] = 0x9F;  // y/Y with diaeresis
  return t;
}

// Inverts the upper-case table, so the two can't drift apart: upper[0xE4] is 0xC4, hence t[0xC4]
// becomes 0xE4. This works because no two lower-case bytes share an upper-case one; a second byte
// mapped to the same capital would overwrite the first.
constexpr ByteTable MakeLower() {
  ByteTable upper = MakeUpper();
  ByteTable t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
  for (int b = 0; b < 256; ++b) {
    if (upper[b] != b) t[upper[b]] = static_cast<uint8_t>(b);
  }
  return t;
}

// Being constexpr, these tables are filled before any code runs, so conversions can also be called
// from static initialisers elsewhere.
constexpr ByteTable kAnsiToOem = MakeAnsiToOem();
constexpr ByteTable kOemToAnsi = MakeOemToAnsi();
constexpr ByteTable kUpper = MakeUpper();
constexpr ByteTable kLower = MakeLower();

// The cast to uint8_t matters where char is signed: byte 0xE4 would otherwise be a negative index.
// With it, all 256 values lie inside the table.
std::string MapBytes(std::string_view s, const ByteTable& table) {
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    out[i] = static_cast<char>(table[static_cast<uint8_t>(s[i])]);
  }
  return out;
}

// Walks UTF-16 by code point; an unpaired surrogate is handed out as is so
// that each caller decides how to show it.
template <typename Sink>
void ForEachCodePoint(std::u16string_view wide, Sink sink) {
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end is
    // passed on unpaired. A pair is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be handed out a second time as an unpaired
      // surrogate.
      ++i;
    }
    sink(c);
  }
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Writes one byte per code point, so a surrogate pair outside the code page yields a single '?'
// and the result can be shorter than the input.
template <int (*ByteOf)(char32_t)>
std::string WideToEightBit(std::u16string_view wide, bool* usedDefaultChar) {
  std::string out;
  out.reserve(wide.size());
  bool substituted = false;
  ForEachCodePoint(wide, [&](char32_t c) {
    int b = IsSurrogate(c) ? -1 : ByteOf(c);
    if (b < 0) {
      substituted = true;
      b = '?';
    }
    out.push_back(static_cast<char>(b));
  });
  // Written on each call that passes a pointer, also with false, so the caller need not initialise
  // the flag.
  if (usedDefaultChar) *usedDefaultChar = substituted;
  return out;
}

int AnsiByteOfFn(char32_t c) { return AnsiByteOf(c); }
int OemByteOfFn(char32_t c) { return OemByteOf(c); }

// Expects a code point up to U+10FFFF. Above the first 0x10000 it splits the value into a pair:
// 0x1F600 less 0x10000 is 0xF600, whose top bits 0x3D give D83D and low ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Encodes whatever it is given, surrogates included, so WideToUtf8 must replace those beforehand;
// DecodeUtf8 does not return any. Example: 0xE4 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x24 =
// 0xA4.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point starting at utf8[i] and advances i. A malformed
// sequence yields U+FFFD and consumes only its maximal ill-formed subpart:
// the lead byte plus the continuation bytes that were still acceptable.
char32_t DecodeUtf8(std::string_view utf8, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(utf8[k]); };
  // Requires i to be inside the text; the callers' loops check it. Since the lead byte is consumed
  // whatever follows, each call advances and those loops end.
  uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;

  int more;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return kReplacement;  // continuation byte, C0/C1 or F5-FF as a lead
  }
  for (int k = 0; k < more; ++k) {
    if (i >= utf8.size()) return kReplacement;
    uint8_t b = byte(i);
    // The offending byte is not consumed, so the next call reads it as a lead. E2 82 41 gives one
    // U+FFFD and then 'A', rather than swallowing the letter.
    if (b < low || b > high) return kReplacement;
    // The narrowed range applies to the second byte alone; later bytes may be any continuation
    // byte.
    low = 0x80;
    high = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips leading blanks but not trailing ones, so "12 " is refused here although TryStrToFloat
// takes it. Only one sign is removed: "+-5" fails at the digit test.
template <typename Int>
bool TryParseInt(std::string_view text, Int& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !IsDigit(text.front())) return false;
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Requires the whole text to be used up, which refuses "12x"; a magnitude beyond 64 bits is
  // reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  using Limits = std::numeric_limits<Int>;
  // The negative side reaches one further: for int32_t the limit is 2147483648 with a minus sign
  // and 2147483647 without.
  const uint64_t limit = negative ? static_cast<uint64_t>(Limits::max()) + 1
                                  : static_cast<uint64_t>(Limits::max());
  if (magnitude > limit) return false;
  // Negates while still unsigned, where wrapping is defined. For "-2147483648" the magnitude does
  // not fit a positive int32_t, but the low 32 bits of 0 - magnitude are 0x80000000, the smallest
  // value.
  value = negative ? static_cast<Int>(0 - magnitude) : static_cast<Int>(magnitude);
  return true;
}

FormatSettings MakeGerman() {
  FormatSettings f;
  f.DecimalSeparator = ',';
  f.ThousandSeparator = '.';
  f.DateSeparator = '.';
  f.TimeSeparator = ':';
  f.ShortDateFormat = "dd.mm.yyyy";
  f.LongDateFormat = "dddd, d. mmmm yyyy";
  f.ShortTimeFormat = "hh:nn";
  f.LongTimeFormat = "hh:nn:ss";
  // Left empty because the time formats above show 24 hours and carry no AMPM part.
  f.TimeAMString = "";
  f.TimePMString = "";
  // The umlaut is the single Windows-1252 byte 0xE4, so these names need AnsiToUtf8 before they go
  // into UTF-8 text.
  f.ShortMonthNames = {"Jan", "Feb", "M\xE4" "r", "Apr", "Mai", "Jun",
                       "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  f.LongMonthNames = {"Januar", "Februar", "M\xE4" "rz",  "April",   "Mai",      "Juni",
                      "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  f.ShortDayNames = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  f.LongDayNames = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                    "Donnerstag", "Freitag", "Samstag"};
  return f;
}

FormatSettings MakeEnglish() {
  FormatSettings f;
  f.DecimalSeparator = '.';
  f.ThousandSeparator = ',';
  f.DateSeparator = '/';
  f.TimeSeparator = ':';
  f.ShortDateFormat = "m/d/yyyy";
  f.LongDateFormat = "dddd, mmmm d, yyyy";
  f.ShortTimeFormat = "h:nn AMPM";
  f.LongTimeFormat = "h:nn:ss AMPM";
  f.TimeAMString = "AM";
  f.TimePMString = "PM";
  f.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  f.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                      "July",    "August",   "September", "October", "November", "December"};
  f.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  f.LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                    "Thursday", "Friday", "Saturday"};
  return f;
}

}  // namespace

char16_t AnsiCharToWide(uint8_t ansi) noexcept {
  return ansi < 0x80 ? ansi : kAnsiHigh[ansi - 0x80];
}

char16_t OemCharToWide(uint8_t oem) noexcept {
  return oem < 0x80 ? oem : kOemHigh[oem - 0x80];
}

// One UTF-16 unit per byte, as no table entry lies above U+FFFF; positions in input and output
// therefore correspond.
std::u16string AnsiToWide(std::string_view ansi) {
  std::u16string out(ansi.size(), u'\0');
  for (size_t i = 0; i < ansi.size(); ++i) out[i] = AnsiCharToWide(static_cast<uint8_t>(ansi[i]));
  return out;
}

std::string WideToAnsi(std::u16string_view wide, bool* usedDefaultChar) {
  return WideToEightBit<AnsiByteOfFn>(wide, usedDefaultChar);
}

std::u16string OemToWide(std::string_view oem) {
  std::u16string out(oem.size(), u'\0');
  for (size_t i = 0; i < oem.size(); ++i) out[i] = OemCharToWide(static_cast<uint8_t>(oem[i]));
  return out;
}

std::string WideToOem(std::u16string_view wide, bool* usedDefaultChar) {
  return WideToEightBit<OemByteOfFn>(wide, usedDefaultChar);
}

std::string AnsiToOem(std::string_view ansi) { return MapBytes(ansi, kAnsiToOem); }
std::string OemToAnsi(std::string_view oem) { return MapBytes(oem, kOemToAnsi); }

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: each UTF-16 unit comes from at least one input byte, and
  // four-byte sequences give two units.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) AppendUtf16(out, DecodeUtf8(utf8, i));
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  // Only a starting size; one UTF-16 unit can need up to three bytes, and the string grows as
  // required.
  out.reserve(wide.size());
  ForEachCodePoint(wide, [&](char32_t c) { AppendUtf8(out, IsSurrogate(c) ? kReplacement : c); });
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char b : ansi) AppendUtf8(out, AnsiCharToWide(static_cast<uint8_t>(b)));
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8, bool* usedDefaultChar) {
  std::string out;
  out.reserve(utf8.size());
  bool substituted = false;
  size_t i = 0;
  while (i < utf8.size()) {
    // A multi-byte sequence shrinks to one byte: E2 82 AC decodes to U+20AC and is stored as 0x80.
    int b = AnsiByteOf(DecodeUtf8(utf8, i));
    if (b < 0) {
      substituted = true;
      b = '?';
    }
    out.push_back(static_cast<char>(b));
  }
  if (usedDefaultChar) *usedDefaultChar = substituted;
  return out;
}

char AnsiUpperChar(char c) noexcept { return static_cast<char>(kUpper[static_cast<uint8_t>(c)]); }
char AnsiLowerChar(char c) noexcept { return static_cast<char>(kLower[static_cast<uint8_t>(c)]); }
std::string AnsiUpperCase(std::string_view s) { return MapBytes(s, kUpper); }
std::string AnsiLowerCase(std::string_view s) { return MapBytes(s, kLower); }

const FormatSettings& GermanFormatSettings() {
  // Built on the first call, with initialisation that is safe between threads, and kept until the
  // program ends, so the returned reference can be held.
  static const FormatSettings settings = MakeGerman();
  return settings;
}

const FormatSettings& EnglishFormatSettings() {
  static const FormatSettings settings = MakeEnglish();
  return settings;
}

// The default arguments of FloatToStr and TryStrToFloat come from here, so without explicit
// settings 1.5 is written "1,5" and "1.5" is refused.
const FormatSettings& DefaultFormatSettings() { return GermanFormatSettings(); }

std::string IntToStr(int64_t value) {
  // The longest value, the smallest int64_t, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminating NUL; result.ptr marks the end.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool TryStrToInt(std::string_view text, int32_t& value) { return TryParseInt(text, value); }
bool TryStrToInt64(std::string_view text, int64_t& value) { return TryParseInt(text, value); }

// Lets to_chars do the rounding in scientific form, takes the digits and the exponent apart, and
// places the separator itself. 1234.5 becomes digits "12345" with exponent 3.
std::string FloatToStr(double value, const FormatSettings& settings) {
  constexpr int kPrecision = 15;
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches negative zero, which would otherwise keep its sign and read "-0".
  if (value == 0) return "0";

  // Round to 15 significant digits once; every later decision uses the
  // rounded digits so that 9.9999999999999999 and 10 give the same text.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                              kPrecision - 1);
  std::string_view sci(buffer, result.ptr - buffer);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (IsDigit(c)) digits.push_back(c);
  }
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so "+03" has to lose its sign first.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Decided on the rounded exponent: 0.00001 has -5 and stays fixed, 0.000001 gives "1E-6", and
  // 1e15 would need 16 integer digits and gives "1E15".
  if (exponent >= kPrecision || exponent < -5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back(settings.DecimalSeparator);
      out.append(digits, 1);
    }
    out.push_back('E');
    out += IntToStr(exponent);
  } else if (exponent >= 0) {
    size_t integerDigits = static_cast<size_t>(exponent) + 1;
    // When the digits run out before the decimal point, zeros fill the gap: 1500 has digits "15"
    // and exponent 3, so two zeros follow. Otherwise 1234.5 is cut after four digits into
    // "1234,5".
    if (digits.size() <= integerDigits) {
      out += digits;
      out.append(integerDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, integerDigits);
      out.push_back(settings.DecimalSeparator);
      out.append(digits, integerDigits);
    }
  } else {
    out.push_back('0');
    out.push_back(settings.DecimalSeparator);
    // The exponent counts the first digit's place, so one zero fewer follows the separator:
    // 0.00015 has exponent -4 and gets three, "0,00015".
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Checks the text while copying it into a form from_chars understands, with '.' as the separator,
// and converts only that copy.
bool TryStrToFloat(std::string_view text, double& value, const FormatSettings& settings) {
  text = TrimBlanks(text);
  // Check the whole grammar ourselves: std::from_chars would also take
  // "inf", "nan" and '.' where the settings say ','.
  std::string normal;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // A leading plus is accepted but not copied, because from_chars would refuse it.
    if (text[i] == '-') normal.push_back('-');
    ++i;
  }
  int mantissaDigits = 0;
  while (i < text.size() && IsDigit(text[i])) {
    normal.push_back(text[i++]);
    ++mantissaDigits;
  }
  // Only the decimal separator is recognised. With the German settings "1.234,5" stops at the '.'
  // and fails the end-of-text test below.
  if (i < text.size() && text[i] == settings.DecimalSeparator) {
    normal.push_back('.');
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      normal.push_back(text[i++]);
      ++mantissaDigits;
    }
  }
  // One digit on either side of the separator is enough: ",5" and "5," pass, while "," or a lone
  // sign does not.
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    normal.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) normal.push_back(text[i++]);
    if (i >= text.size() || !IsDigit(text[i])) return false;
    while (i < text.size() && IsDigit(text[i])) normal.push_back(text[i++]);
  }
  if (i != text.size()) return false;

  // Converts into a local, so that a number out of range, such as 1E400, leaves the caller's value
  // as it was.
  double parsed = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), parsed);
  if (ec != std::errc() || end != normal.data() + normal.size()) return false;
  value = parsed;
  return true;
}

// --- Base64 -------------------------------------------------------------------

namespace {

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a digit; 64 marks the characters that are
// passed over, 65 padding and 66 everything else.
constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> values{};
  // The fill must come first; digits, blanks and padding then overwrite their own entries. Digit
  // values occupy 0-63, so the markers start at 64.
  for (auto& v : values) v = 66;
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64Digits[i])] = i;
  for (char c : {'\r', '\n', '\t', ' '}) values[static_cast<uint8_t>(c)] = 64;
  values[static_cast<uint8_t>('=')] = 65;
  return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // The exact output length, counting a started group of three as four characters: 4 bytes give (4
  // + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t before widening; a negative char would set the bits of its
    // neighbours. "Man" is 0x4D616E and is cut into 19, 22, 5, 46, giving "TWFu".
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kBase64Digits[group >> 18]);
    out.push_back(kBase64Digits[(group >> 12) & 63]);
    out.push_back(kBase64Digits[(group >> 6) & 63]);
    out.push_back(kBase64Digits[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out.push_back(kBase64Digits[group >> 18]);
    out.push_back(kBase64Digits[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Digits[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  // Emptied at once, so that each early return leaves it empty. For the same reason text must not
  // be a view of bytes.
  bytes.clear();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int digits = 0;   // digits in the group being read
  int padding = 0;  // "=" seen so far; only blanks and "=" may follow one
  for (const char c : text) {
    const uint8_t v = kBase64Values[static_cast<uint8_t>(c)];
    if (v == 64) continue;
    if (v == 66) return false;
    if (v == 65) {
      // Padding completes a group of two or three digits, and no more of
      // it than the group lacks.
      if (digits < 2 || digits + padding >= 4) return false;
      ++padding;
      continue;
    }
    // Padding ends the data: two encoded texts joined together, such as "TQ==TQ==", are refused.
    if (padding > 0) return false;
    group = group << 6 | v;
    if (++digits == 4) {
      // The casts keep the low eight bits, so the higher bits of the group need no mask.
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      digits = 0;
    }
  }
  // A single digit carries six bits, too few for a byte.
  if (digits == 1) return false;
  // Two digits hold 12 bits, of which the upper eight are the byte: "TQ" is 19 << 6 | 16 = 1232,
  // and 1232 >> 4 = 77, 'M'. Three digits hold 18 bits, two bytes and two spare bits.
  if (digits == 2) out.push_back(static_cast<char>(group >> 4));
  if (digits == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  bytes = std::move(out);
  return true;
}

}  // namespace platform
