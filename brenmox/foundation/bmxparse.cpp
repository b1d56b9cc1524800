/*
 * Reads the expression language piece by piece at 1-based positions that the readers move forward,
 * and puts link texts together or takes them apart. ReplaceIdentifier drives NextTokenW over a
 * whole text and copies everything but the wanted name, while StringToNumber picks a converter by
 * counting separators. Results come back through reference parameters; the number converter and
 * the link splitter report failure as a negative code.
 */
#include "brenmox/foundation/bmxparse.h"

#include <cmath>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxstring.h"

namespace brenmox {

namespace {

template <class Text>
void SkipBlanks(Text text, int32_t& pos) {
  while (pos >= 1 && std::size_t(pos) <= text.size() && (text[std::size_t(pos) - 1] == ' ' ||
                                                         text[std::size_t(pos) - 1] == '\t'))
    ++pos;
}

bool IsDigitW(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsNumberCharW(char16_t c) { return IsDigitW(c) || c == u'.' || c == u':' || c == u'_'; }

// Keeps one byte per character, so the length stays that of the wide text. Anything from 256 up
// becomes '?', which is neither a digit nor a separator.
std::string Narrow(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i] < 256 ? char(text[i]) : '?';
  return out;
}

}  // namespace

void Skip(std::string_view text, int32_t& pos) { SkipBlanks(text, pos); }
void SkipL(std::string_view text, int32_t& pos) { SkipBlanks(text, pos); }
void SkipW(std::u16string_view text, int32_t& pos) { SkipBlanks(text, pos); }

int16_t NextTokenW(std::u16string_view text, int32_t& pos, std::u16string& token) {
  token.clear();
  SkipW(text, pos);
  if (pos < 1 || std::size_t(pos) > text.size()) return tkEnd;
  const char16_t c = text[std::size_t(pos) - 1];
  switch (c) {
    case u'!': case u'$': case u'+': case u',': case u'-': case u'.': case u':': case u';': case u'?':
      token.assign(1, c);
      ++pos;
      return tkSign;
    case u'\'': case u'"': {
      // A 1-based position used as a 0-based index already names the next character. For 'abc' at
      // position 1 the search starts at index 1, finds the closing quote at index 4 and leaves
      // position 5, the quote itself.
      const std::size_t start = std::size_t(pos);  // the character after the quote
      std::size_t end = text.find(c, start);
      if (end == std::u16string_view::npos) end = text.size();
      token.assign(text.substr(start, end - start));
      pos = int32_t(end) + 1;
      return tkString;
    }
    default: break;
  }
  if (FirstLetterW(c)) {
    std::size_t end = std::size_t(pos);
    while (end < text.size() && LetterW(text[end])) ++end;
    token.assign(text.substr(std::size_t(pos) - 1, end - std::size_t(pos) + 1));
    pos = int32_t(end) + 1;
    return tkName;
  }
  // A character of no other class also answers tkEnd, but it is consumed and handed over in the
  // token. An empty token is what marks the real end of the text.
  if (!IsDigitW(c)) {
    token.assign(1, c);
    ++pos;
    return tkEnd;
  }
  std::size_t end = std::size_t(pos);
  while (end < text.size() && IsNumberCharW(text[end])) ++end;
  token.assign(text.substr(std::size_t(pos) - 1, end - std::size_t(pos) + 1));
  pos = int32_t(end) + 1;
  return tkNumber;
}

void LiesWord(std::string_view text, int32_t& pos, uint16_t& number) {
  number = 0;
  uint32_t value = 0;
  while (pos >= 1 && std::size_t(pos) <= text.size()) {
    const char c = text[std::size_t(pos) - 1];
    if (c < '0' || c > '9') break;
    // Testing before multiplying bounds the result at 6499 * 10 + 9 = 64999, which fits 16 bits.
    // Further digits are only passed over: 65535 gives 6553.
    if (value < 6500) value = value * 10 + uint32_t(c - '0');
    ++pos;
  }
  number = uint16_t(value);
}

void LiesWordL(std::string_view text, int32_t& pos, uint16_t& number) { LiesWord(text, pos, number); }

int16_t StringToNumber(std::u16string_view text, double& real, int64_t& integer) {
  constexpr int16_t kIncompleteExpression = 41;
  constexpr int16_t kInvalidNumber = 46;
  constexpr int16_t kInvalidTimeStamp = 158;
  const std::string upper = ToUpperL(Narrow(text));
  int32_t dots = 0, colons = 0, underscores = 0;
  for (char c : upper) {
    dots += c == '.';
    colons += c == ':';
    underscores += c == '_';
  }
  // The underscore is tested first, so a text that also holds dots and colons goes to the time
  // stamp reader and not to the date or time reader.
  if (underscores > 0) {
    TBmxTimeStamp ts;
    if (StringToBmxTimeStamp(upper, ts) != 0) return -kInvalidTimeStamp;
    real = BmxTimeStampToBmxDateTime(ts);
    return 0;
  }
  if (dots == 2) {
    int32_t packed = 0;
    // A packed date of 0 counts as an error even when the converter reports success.
    if (StringToDatum(upper, packed) != 0 || packed == 0) return -kInvalidTimeStamp;
    integer = DatumInTage(packed);
    return 1;
  }
  if (colons > 0) {
    // A time alone is the fraction of its day.
    int32_t msecs = 0;
    if (StringToBmxMSecs(upper, msecs) != 0) return -kInvalidTimeStamp;
    // Six hours are 21600000 milliseconds and give 0.25.
    real = double(msecs) / MSecsPerDay;
    return 0;
  }
  if (dots >= 3) return -kIncompleteExpression;
  const std::u16string wide(upper.begin(), upper.end());
  int64_t n = 0;
  // Whole numbers are tried before reals, so a text that both converters accept comes back as an
  // integer with result 1.
  if (StringToInt(wide, n) == 0) {
    integer = n;
    return 1;
  }
  double x = 0;
  if (StringToFloat(wide, x) == 0) {
    real = x;
    return 0;
  }
  return -kInvalidNumber;
}

bool IsValidIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 40 || !FirstLetter(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!FirstLetter(c) && !Digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::u16string ReplaceIdentifier(std::u16string_view text, std::u16string_view oldName,
                                 std::u16string_view newName) {
  std::u16string result;
  std::u16string token;
  int32_t pos = 1;
  while (std::size_t(pos) <= text.size()) {
    // Blanks are copied: dropping them would join neighbouring names.
    const int32_t blanksStart = pos;
    SkipW(text, pos);
    result.append(text.substr(std::size_t(blanksStart) - 1, std::size_t(pos - blanksStart)));
    if (std::size_t(pos) > text.size()) break;
    const int32_t start = pos;
    // Moves at least one character on whatever it finds, which is what makes the loop end.
    const int16_t kind = NextTokenW(text, pos, token);
    // A quoted text ends on its closing quote: take the quote with it, so
    // that the text after it is read as tokens again and not as the start
    // of another quoted text.
    if (kind == tkString && std::size_t(pos) <= text.size()) ++pos;
    // Names are compared whole: replacing A leaves AB alone, and an A inside quotes arrives as
    // tkString and is copied.
    if (kind == tkName && token == oldName)
      result.append(newName);
    else
      result.append(text.substr(std::size_t(start) - 1, std::size_t(pos - start)));
  }
  return result;
}

std::string ComposeEquateJoin(std::string_view table1, std::string_view table2, std::string_view columns1,
                              std::string_view columns2) {
  std::string s = " ";
  s.append(table1).append("[").append(columns1).append("]= ");
  s.append(table2).append("[").append(columns2).append("]");
  return s;
}

int16_t SplitEquateJoin(int32_t side, std::string_view text, std::string& table, std::string& columns) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return -1;
  // The left side starts after the leading blank or "$", the right side two characters after the
  // start of "=". In " T1[a]= T2[b]" the "=" has index 6, so the right side starts at index 8 with
  // T2. The min calls keep the start within the text, as substr throws beyond it.
  std::string_view part = side == 1 ? text.substr(std::min<std::size_t>(1, text.size()))
                                    : text.substr(std::min(equals + 2, text.size()));
  if (!part.empty() && part[0] == '$') part.remove_prefix(1);
  const std::size_t open = part.find('[');
  if (open == std::string_view::npos) return -2;
  table.assign(part.substr(0, open));
  // Without a closing bracket the column list runs to the end of the text.
  const std::size_t close = part.find(']', open + 1);
  columns.assign(part.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  return 0;
}

}  // namespace brenmox
