/*
 * Turns values into the bytes of compiled code and back, and cuts names, words, paths and numbers
 * out of source text. The readers share one scheme: Left measures what remains from the position,
 * ReadLE assembles the bytes, and the position then advances by what was taken. The caller holds
 * the position between calls and has to read values in the order in which they were written. The
 * word, path and digit scanners rest on templates over the text type, so the 8-bit and 16-bit
 * forms follow the same rules. ParseNumericLiteral sorts a complete literal by its separators and
 * leaves reals to ReadDecimal.
 */
#include "brenmox/expr/bmxtokens.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Bytes left from the 1-based position to the end (0 when outside).
int64_t Left(std::string_view code, int32_t pos) {
  if (pos < 1) return 0;
  // With 10 bytes, position 8 leaves 10 - 7 = 3 and position 11 leaves 0.
  const int64_t left = int64_t(code.size()) - (pos - 1);
  return left > 0 ? left : 0;
}

// Has no bounds check, so callers test Left first. The cast through uint8_t keeps a byte of 0x80
// or more from being sign-extended over the higher bytes. Example: 2C 01 gives 0x2C + 0x100 = 300.
uint64_t ReadLE(std::string_view code, int32_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(code[size_t(pos - 1 + i)])) << (8 * i);
  return v;
}

// Lowest byte first, as ReadLE expects, and independent of the host's byte order: 300 in 4 bytes
// becomes 2C 01 00 00.
void AppendLE(std::string& code, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) code.push_back(char(uint8_t(v >> (8 * i))));
}

// Moves the position one past the end (what a reader does when a counted
// value runs out).
void ToEnd(std::string_view code, int32_t& pos) { pos = int32_t(code.size()) + 1; }

// One character of either text form as a 16-bit unit.
char16_t Unit(char c) { return char16_t(uint8_t(c)); }
char16_t Unit(char16_t c) { return c; }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

template <class String>
void SkipBlanks(const String& text, int32_t& pos) {
  // A position below 1 is moved to the start, because the index below is pos - 1.
  if (pos < 1) pos = 1;
  while (size_t(pos) <= text.size() && IsBlank(Unit(text[size_t(pos - 1)]))) ++pos;
}

// The two overloads let the templates use one name for both character types.
bool NameChar(char c) { return Letter(c); }
bool NameChar(char16_t c) { return LetterW(c); }

// Takes characters while `accept` holds; then drops trailing characters
// that are not name characters from the result.
template <class String, class Accept>
auto TakeName(const String& text, int32_t& pos, Accept accept) {
  using Char = typename String::value_type;
  std::basic_string<Char> out;
  if (pos < 1) pos = 1;
  while (size_t(pos) <= text.size() && accept(text[size_t(pos - 1)])) out.push_back(text[size_t(pos++ - 1)]);
  while (!out.empty() && !NameChar(out.back())) out.pop_back();
  // With "." accepted, "abc.. " gives "abc" while the position stands at 6, behind both dots.
  return out;
}

template <class String, class Char>
auto Word(const String& text, int32_t& pos, Char extra) {
  using Result = std::basic_string<typename String::value_type>;
  SkipBlanks(text, pos);
  if (size_t(pos) <= text.size()) {
    const auto c = text[size_t(pos - 1)];
    if (c == '\'' || c == '"') {
      ++pos;
      // Nothing is trimmed inside quotes, and the other kind of quote is an ordinary character.
      // Without a closing quote the word runs to the end of the text. The caller has to step over
      // the closing quote itself, or the next call takes it for an opening one.
      Result out;
      while (size_t(pos) <= text.size() && text[size_t(pos - 1)] != c) out.push_back(text[size_t(pos++ - 1)]);
      return out;
    }
  }
  return Result(TakeName(text, pos, [extra](auto ch) { return NameChar(ch) || ch == '.' || ch == extra; }));
}

template <class String>
auto Path(const String& text, int32_t& pos) {
  using Result = std::basic_string<typename String::value_type>;
  SkipBlanks(text, pos);
  Result out;
  while (size_t(pos) <= text.size()) {
    const auto c = text[size_t(pos - 1)];
    // Unlike a word, a path keeps its trailing separators: "C:\data\" comes back whole.
    if (!NameChar(c) && c != ':' && c != '\\' && c != '.') break;
    out.push_back(c);
    ++pos;
  }
  return out;
}

template <class String>
void ReadDigits16(const String& text, int32_t& pos, uint16_t& value) {
  value = 0;
  if (pos < 1) return;
  while (size_t(pos) <= text.size() && IsDigit(Unit(text[size_t(pos - 1)]))) {
    if (value < 6500) value = uint16_t(value * 10 + (text[size_t(pos - 1)] - '0'));
    ++pos;
  }
}

template <class String>
void ReadDigits32(const String& text, int32_t& pos, int32_t& value) {
  value = 0;
  if (pos < 1) return;
  constexpr int32_t top = std::numeric_limits<int32_t>::max();
  while (size_t(pos) <= text.size() && IsDigit(Unit(text[size_t(pos - 1)]))) {
    const int32_t digit = text[size_t(pos - 1)] - '0';
    // The test comes before the multiplication, so nothing overflows. For "2147483648" the value
    // is 214748364 and the digit 8; (2147483647 - 8) / 10 is 214748363, which is smaller, so the
    // value becomes the maximum. With a last digit of 7 the limit is 214748364 and the number is
    // taken exactly.
    if (value < top) value = value > (top - digit) / 10 ? top : value * 10 + digit;
    ++pos;
  }
}

bool IsNumberChar(char16_t c) { return IsDigit(c) || c == u'.' || c == u':' || c == u'_'; }

// [sign] digits, nothing else.
bool ParseWholeInteger(std::string_view s, int64_t& value) {
  // from_chars reads a "-" but no "+"; one sign at most.
  if (!s.empty() && s[0] == '+') {
    // Once the plus is gone, a following minus has to be refused, since from_chars would read
    // "+-5" as -5.
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must fit and use up the whole text: "9223372036854775808" fails on range, and "12A"
  // fails because ptr stops before the end.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

// --- Writers -------------------------------------------------------------------

void TokensAppendInt32(std::string& code, int32_t value) { AppendLE(code, uint32_t(value), 4); }

// Overwrites in place and keeps the length of the code, so positions noted elsewhere still hold.
// The byte order is that of AppendLE.
void TokensWriteInt32(std::string& code, int32_t value, int32_t position) {
  if (position < 1 || Left(code, position) < 4) return;
  for (int i = 0; i < 4; ++i) code[size_t(position - 1 + i)] = char(uint8_t(uint32_t(value) >> (8 * i)));
}

// ExtractLongString is the matching reader. The count is a signed 32-bit number of bytes, so the
// text may not be longer than 2147483647.
void TokensAppendLongString(std::string& code, std::string_view text) {
  TokensAppendInt32(code, int32_t(text.size()));
  code.append(text);
}

// --- Readers -------------------------------------------------------------------

uint8_t ExtractByte(std::string_view code, int32_t& pos) {
  const uint8_t b = Left(code, pos) >= 1 ? uint8_t(code[size_t(pos - 1)]) : 0;
  // The position stops at size + 1; further reads there give 0 and do not move it.
  if (pos <= int32_t(code.size())) ++pos;
  return b;
}

uint16_t ExtractWord(std::string_view code, int32_t& pos) {
  if (Left(code, pos) < 2) {
    // A single remaining byte is returned as the low half, so a lone 2C gives 44; with none left
    // the result is 0.
    const uint8_t lo = ExtractByte(code, pos);
    ToEnd(code, pos);
    return lo;
  }
  const uint16_t w = uint16_t(ReadLE(code, pos, 2));
  pos += 2;
  return w;
}

int32_t ExtractLongInt(std::string_view code, int32_t& pos, int16_t& error) {
  // Cleared on entry, so an earlier failure is lost unless the caller checks after each read.
  error = 0;
  if (Left(code, pos) < 4) {
    error = 41;
    return 0;
  }
  const int32_t v = int32_t(uint32_t(ReadLE(code, pos, 4)));
  pos += 4;
  return v;
}

double ExtractDouble(std::string_view code, int32_t& pos, int16_t& error) {
  error = 0;
  if (Left(code, pos) < 8) {
    error = 41;
    return 0;
  }
  // The bytes are first assembled as an integer and then copied bit for bit, so the value may
  // start at any position, aligned or not.
  const uint64_t bits = ReadLE(code, pos, 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  pos += 8;
  return d;
}

TBmxTimeStamp ExtractTimeStamp(std::string_view code, int32_t& pos, int16_t& error) {
  error = 0;
  if (Left(code, pos) < 8) {
    error = 41;
    return {};
  }
  TBmxTimeStamp ts;
  ts.Date = int32_t(uint32_t(ReadLE(code, pos, 4)));
  ts.MSecs = int32_t(uint32_t(ReadLE(code, pos + 4, 4)));
  pos += 8;
  return ts;
}

std::string ExtractShortString(std::string_view code, int32_t& pos) {
  const uint8_t n = ExtractByte(code, pos);
  // Measured after the count byte has been read, so it covers the text alone: a count of 5 with 3
  // bytes behind it yields those 3.
  const int64_t left = Left(code, pos);
  if (left < n) {
    std::string s(code.substr(size_t(pos - 1), size_t(left)));
    ToEnd(code, pos);
    return s;
  }
  std::string s(code.substr(size_t(pos - 1), n));
  pos += n;
  return s;
}

std::u16string ExtractWideString(std::string_view code, int32_t& pos) {
  const int32_t start = pos;
  const uint16_t n = ExtractWord(code, pos);
  // A lone byte moves the position by 1 only, so a half-read count is recognised here and not
  // used.
  if (pos != start + 2) return {};
  // Only whole units are taken: a count of 5 with 7 bytes left gives min(5, 3) = 3 units, and the
  // odd byte is passed over by ToEnd.
  const int64_t units = std::min<int64_t>(n, Left(code, pos) / 2);
  std::u16string s;
  s.reserve(size_t(units));
  for (int64_t i = 0; i < units; ++i) s.push_back(char16_t(ReadLE(code, pos + int32_t(2 * i), 2)));
  if (units < n)
    ToEnd(code, pos);
  else
    pos += 2 * n;
  return s;
}

std::string ExtractLongString(std::string_view code, int32_t& pos) {
  int16_t error = 0;
  const int32_t n = ExtractLongInt(code, pos, error);
  if (error != 0) {
    ToEnd(code, pos);
    return {};
  }
  const int64_t left = Left(code, pos);
  // A negative count is handled like a text that runs out, but with an empty result; testing it
  // first keeps it from reaching substr as a huge size.
  if (n < 0 || left < n) {
    std::string s(n < 0 ? std::string_view() : code.substr(size_t(pos - 1), size_t(left)));
    ToEnd(code, pos);
    return s;
  }
  std::string s(code.substr(size_t(pos - 1), size_t(n)));
  pos += n;
  return s;
}

int64_t ExtractInteger(std::string_view code, int32_t& pos, int16_t& error) {
  error = 0;
  // The tag and at least one byte of value must be there.
  if (Left(code, pos) < 2) {
    error = 41;
    return 0;
  }
  const uint8_t tag = uint8_t(code[size_t(pos - 1)]);
  // The tag alone decides the width. After tag 67 the bytes 2C 01 give 300, and the position moves
  // by 3.
  const int bytes = tag == 68 ? 1 : tag == 67 ? 2 : tag == 66 ? 8 : 0;
  if (bytes == 0) {
    error = 55;
    return 0;
  }
  if (Left(code, pos + 1) < bytes) {
    error = 41;
    return 0;
  }
  const uint64_t raw = ReadLE(code, pos + 1, bytes);
  pos += 1 + bytes;
  // The short forms are not sign-extended: one byte gives 0 to 255 and two give 0 to 65535, so a
  // negative number needs the eight-byte form.
  return int64_t(raw);
}

// Takes 4 bytes: the tag, which is skipped unchecked, the slot and two for the column. There is no
// error result; bytes that are not there count as 0.
void ExtractField(std::string_view code, int32_t& pos, uint8_t& slot, uint16_t& column) {
  ExtractByte(code, pos);
  slot = ExtractByte(code, pos);
  column = ExtractWord(code, pos);
}

bool ExtractDirectChain(std::string_view code, int32_t& pos, TBmxChain& chain) {
  if (Left(code, pos) < 2) return false;
  // Positions count from 1, so index pos is the byte behind the tag.
  const uint8_t n = uint8_t(code[size_t(pos)]);
  // The count byte holds the number of steps less one, and a step takes 3 bytes: a count of 2
  // needs 2 + 3 * 3 = 11 bytes from the tag on. The test comes before the first write, so a
  // refused chain leaves the caller's structure untouched.
  if (n >= BmxMaxChainSteps || Left(code, pos) < 2 + 3 * (n + 1)) return false;
  chain.Count = n;
  int32_t p = pos + 2;
  for (int i = 0; i <= n; ++i, p += 3) {
    chain.Steps[size_t(i)].Slot = uint8_t(code[size_t(p - 1)]);
    chain.Steps[size_t(i)].Column = uint16_t(ReadLE(code, p + 1, 2));
  }
  pos = p;
  return true;
}

// --- Scanners --------------------------------------------------------------------

std::string NextIdentifier(std::string_view text, int32_t& pos, char extra) {
  SkipBlanks(text, pos);
  std::string s = TakeName(text, pos, [extra](char c) { return NameChar(c) || c == extra; });
  // Only the result is cut; the position is already behind the full name.
  if (s.size() > 255) s.resize(255);
  return s;
}

std::u16string ReadIdentifierW(std::u16string_view text, int32_t& pos, char16_t extra) {
  return TakeName(text, pos, [extra](char16_t c) { return NameChar(c) || c == extra; });
}

std::u16string NextIdentifierW(std::u16string_view text, int32_t& pos, char16_t extra) {
  SkipBlanks(text, pos);
  return ReadIdentifierW(text, pos, extra);
}

std::string NextWord(std::string_view text, int32_t& pos, char extra) {
  std::string s = Word(text, pos, extra);
  if (s.size() > 255) s.resize(255);
  return s;
}

std::string NextWordL(std::string_view text, int32_t& pos, char extra) { return Word(text, pos, extra); }

std::u16string NextWordW(std::u16string_view text, int32_t& pos, char16_t extra) {
  return Word(text, pos, extra);
}

std::u16string NextNumberW(std::u16string_view text, int32_t& pos) {
  if (pos < 1) pos = 1;
  std::u16string out;
  while (size_t(pos) <= text.size() && IsNumberChar(text[size_t(pos - 1)])) out.push_back(text[size_t(pos++ - 1)]);
  // Just one dot goes back: "1.." yields "1." with the position on the second dot.
  if (!out.empty() && out.back() == u'.') {
    out.pop_back();
    --pos;
  }
  return out;
}

int16_t NextToken(std::u16string_view text, int32_t& pos, std::u16string& token) {
  const int16_t c = NextTokenW(text, pos, token);
  if (token.size() > 255) token.resize(255);
  return c;
}

std::string ScanPath(std::string_view text, int32_t& pos) { return Path(text, pos); }
std::u16string ScanPathW(std::u16string_view text, int32_t& pos) { return Path(text, pos); }

void LiesInt32(std::string_view text, int32_t& pos, int32_t& value) { ReadDigits32(text, pos, value); }
void LiesInt32L(std::string_view text, int32_t& pos, int32_t& value) { ReadDigits32(text, pos, value); }

double ReadDecimal(std::string_view text, size_t& used) {
  used = 0;
  // The grammar is checked here: from_chars alone would also take "inf"
  // and "nan", which are no numbers of the language.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts the digits on both sides of the point, so ".5" and "5." are numbers and "." alone is
  // not.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j, ++expDigits;
    // An "e" without digits behind it stays outside the number: "2e+" gives 2 with used = 1.
    if (expDigits > 0) i = j;
  }
  // from_chars does not take a leading "+".
  const size_t start = text[0] == '+' ? 1 : 0;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
  // A number outside the range of a double, such as "1e999", returns with used still 0, just as if
  // there were no number.
  if (ec != std::errc() || ptr != text.data() + i) return 0;
  used = i;
  return value;
}

int32_t ParseNumericLiteral(std::u16string_view text, TBmxVariant& value) {
  // Upper case turns the exponent mark of "1e5" into the "E" that the test for reals looks for.
  const std::string ansi = platform::WideToAnsi(ToUpperW(text));
  int32_t dots = 0, colons = 0, underscores = 0;
  for (char c : ansi) {
    dots += c == '.';
    colons += c == ':';
    underscores += c == '_';
  }
  // The order of these tests matters: a text with "_" is tried as date and time even if it also
  // holds dots or colons, and two dots win over a colon.
  if (underscores > 0) {
    TBmxTimeStamp ts;
    if (StringToBmxTimeStamp(ansi, ts) != 0) return -err::InvalidDateTime;
    BmxVariantSetDateTimeValue(value, ts);
    return 0;
  }
  if (dots == 2) {
    int32_t packed = 0;
    if (StringToDatum(ansi, packed) != 0) return -err::InvalidDateTime;
    BmxVariantSetDateValue(value, DatumInTage(packed));
    return 0;
  }
  if (colons > 0) {
    int32_t msecs = 0;
    if (StringToBmxMSecs(ansi, msecs) != 0) return -err::InvalidDateTime;
    BmxVariantSetTimeValue(value, MSecsToBmxTicks(msecs));
    return 0;
  }
  if (dots > 2) return -err::IncompleteExpression;
  int64_t n = 0;
  // Tried before the real, so "7" stays an integer. Digits too large for 64 bits fail here and,
  // having neither a dot nor an exponent, end as InvalidNumber and not as a rounded real.
  if (ParseWholeInteger(ansi, n)) {
    BmxVariantSetInt64Value(value, n);
    return 0;
  }
  const bool decimal = dots == 1 || ansi.find('E') != std::string::npos;
  size_t used = 0;
  const double x = ReadDecimal(ansi, used);
  // The number has to cover the whole text, so "1.5X" is refused although ReadDecimal finds 1.5 in
  // it.
  if (!decimal || used == 0 || used != ansi.size()) return -err::InvalidNumber;
  BmxVariantSetDoubleValue(value, x);
  return 0;
}

}  // namespace brenmox
