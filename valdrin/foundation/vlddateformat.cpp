/*
 * Parses a date pattern into a list of tokens and runs that list in either direction, to write a
 * date-time as text or to read one from text. Parsing looks words up in a table kept in the order
 * of the token enum, and whatever matches no word becomes literal text. The size and data type
 * queries walk the same list without needing a value.
 */
#include "valdrin/foundation/vlddateformat.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldstrutils.h"

namespace valdrin {

// GetReservedWord casts an index of this table to TDateFormatType and DebugGetTotenList indexes it
// by token type, so a word added or moved here needs the same change in the enum.
const char* const DateFormatReservedWords[26] = {
    "YYYY", "YY", "YEAR", "Q",   "MONTH", "MON", "MM", "M",  "RM", "DDD", "DD", "DAY", "DY",
    "DW",   "D",  "HH12", "HH24", "HH",   "H12", "H24", "H", "NN", "N",   "SS", "S",   "AMPM",
};

namespace {

std::string Number(int v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", digits, v);
  return b;
}

// Both tests depend on the enum order: date words run up to dfD, time words from dfHH12 to dfAMPM,
// and dfText after them is neither.
bool IsDateToken(TDateFormatType t) { return t <= dfD; }
bool IsTimeToken(TDateFormatType t) { return t >= dfHH12 && t <= dfAMPM; }

// The hour on a 12-hour clock: noon and midnight are 12.
int Hour12(int hour) {
  const int h = hour % 12;
  return h == 0 ? 12 : h;
}

int ParseField(std::string_view text) {
  int32_t v = 0;
  if (!platform::TryStrToInt(text, v))
    throw EVldConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

}  // namespace

int DateFormatReservedWordsMaxLength() {
  static const int length = [] {
    size_t n = 0;
    for (const char* w : DateFormatReservedWords) n = std::max(n, std::strlen(w));
    return static_cast<int>(n);
  }();
  return length;
}

TDateFormater::TDateFormater(std::string_view format) { ParseDateFormat(format); }

TDateFormatType TDateFormater::GetReservedWord(std::string_view text) {
  for (int i = 0; i < 26; ++i)
    if (SameAsciiTextIgnoringCase(DateFormatReservedWords[i], text)) return static_cast<TDateFormatType>(i);
  return dfText;
}

// Candidates at each position run from the longest word length down to one character, so HH24 is
// found before HH or H. Characters that start no word gather in pending until the next token.
// Unquoted letters can match inside a word: Today becomes the text To and a DAY token.
void TDateFormater::ParseDateFormat(std::string_view format) {
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) Tokens.push_back({dfText, pending});
    pending.clear();
  };
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      flush();
      const size_t close = format.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? format.size() : close;
      // An unclosed quote takes the rest of the pattern as its text.
      Tokens.push_back({dfText, std::string(format.substr(i + 1, end - i - 1))});
      i = close == std::string_view::npos ? format.size() : close + 1;
      continue;
    }
    const size_t left = format.size() - i;
    size_t length = std::min<size_t>(DateFormatReservedWordsMaxLength(), left);
    bool found = false;
    for (; length >= 1; --length) {
      const TDateFormatType t = GetReservedWord(format.substr(i, length));
      if (t != dfText) {
        flush();
        Tokens.push_back({t, std::string(format.substr(i, length))});
        i += length;
        found = true;
        break;
      }
    }
    if (!found) pending += format[i++];
  }
  flush();
}

std::string TDateFormater::ToString(double dateTime) const {
  static constexpr const char* kRoman[12] = {"I",   "II",   "III", "IV", "V",  "VI",
                                             "VII", "VIII", "IX",  "X",  "XI", "XII"};
  const platform::FormatSettings& settings = VldFormatSettings();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  bool haveDate = false;
  // Decodes the date at the first token that needs it, so a pattern of time words alone never
  // calls DecodeDate.
  auto date = [&] {
    if (!haveDate) {
      DecodeDate(dateTime, year, month, day);
      haveDate = true;
    }
  };
  DecodeTime(dateTime, hour, minute, second, ms);
  std::string out;
  for (const TDateFormatToken& token : Tokens) {
    switch (token.Type) {
      case dfYYYY:
      case dfYEAR:
        date();
        out += Number(year, 4);
        break;
      case dfYY:
        date();
        out += Number(year % 100, 2);
        break;
      case dfQ:
        date();
        out += std::to_string((month - 1) / 3 + 1);
        break;
      case dfMONTH:
        date();
        out += settings.LongMonthNames[month - 1];
        break;
      case dfMON:
        date();
        out += settings.ShortMonthNames[month - 1];
        break;
      case dfMM:
        date();
        out += Number(month, 2);
        break;
      case dfM:
        date();
        out += std::to_string(month);
        break;
      case dfRM:
        date();
        out += kRoman[month - 1];
        break;
      case dfDDD:
        // The remainder turns a day number of 7 into index 0 and leaves 1 to 6 as they are.
        out += settings.ShortDayNames[DayOfTheWeek(dateTime) % 7];
        break;
      case dfDD:
        date();
        out += Number(day, 2);
        break;
      case dfDAY:
        out += settings.LongDayNames[DayOfTheWeek(dateTime) % 7];
        break;
      case dfDY:
        out += std::to_string(DayOfTheYear(dateTime));
        break;
      case dfDW:
        out += std::to_string(DayOfTheWeek(dateTime));
        break;
      case dfD:
        date();
        out += std::to_string(day);
        break;
      case dfHH12:
      case dfHH:
        // HH and H without a suffix use the 12-hour clock, so 13:05 under HH:NN comes out as
        // 01:05.
        out += Number(Hour12(hour), 2);
        break;
      case dfHH24:
        out += Number(hour, 2);
        break;
      case dfH12:
      case dfH:
        out += std::to_string(Hour12(hour));
        break;
      case dfH24:
        out += std::to_string(hour);
        break;
      case dfNN:
        out += Number(minute, 2);
        break;
      case dfN:
        out += std::to_string(minute);
        break;
      case dfSS:
        out += Number(second, 2);
        break;
      case dfS:
        out += std::to_string(second);
        break;
      case dfAMPM:
        out += hour > 11 ? "PM" : "AM";
        break;
      case dfText:
        out += token.Text;
        break;
      default:
        throw platform::Exception("Unknown DateFormatType");
    }
  }
  return out;
}

// Fields are found by position, not by searching: each token takes its characters where the
// previous one stopped, and text left after the last token is ignored.
double TDateFormater::ToDate(std::string_view text) const {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  auto take = [&](size_t n) {
    const std::string_view field = pos < text.size() ? text.substr(pos, n) : std::string_view();
    // Moves on by the full width even at the end of the text, where the field comes back shorter
    // or empty.
    pos += n;
    return field;
  };
  // One digit, or two when the character after the first is a digit too.
  auto oneOrTwo = [&] {
    const bool two = pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9';
    return ParseField(take(two ? 2 : 1));
  };
  for (const TDateFormatToken& token : Tokens) {
    switch (token.Type) {
      case dfYYYY:
      case dfYEAR:
        year = ParseField(take(4));
        break;
      case dfYY: {
        const int y = ParseField(take(2));
        // Two-digit years below 30 belong to the 2000s: 29 reads as 2029 and 30 as 1930.
        year = y < 30 ? 2000 + y : 1900 + y;
        break;
      }
      case dfQ:
        // Gives the first month of the quarter, 3 * 3 - 2 = 7 for the third; the day has to come
        // from another token.
        month = 3 * ParseField(take(1)) - 2;
        break;
      case dfMM:
        month = ParseField(take(2));
        break;
      case dfM:
        month = oneOrTwo();
        break;
      case dfDD:
        day = ParseField(take(2));
        break;
      case dfD:
        day = oneOrTwo();
        break;
      case dfHH24:
        hour = ParseField(take(2));
        break;
      case dfHH12:
      case dfHH:
      case dfH12:
      case dfH24:
      case dfH:
        hour = oneOrTwo();
        break;
      case dfNN:
        minute = ParseField(take(2));
        break;
      case dfN:
        minute = oneOrTwo();
        break;
      case dfSS:
        second = ParseField(take(2));
        break;
      case dfS:
        second = oneOrTwo();
        break;
      case dfAMPM: {
        // Works on the hour read so far, so the hour token has to come before this one in the
        // pattern.
        const std::string word = platform::AnsiUpperCase(take(2));
        // "12 AM" is midnight and "12 PM" noon; other hours gain 12 after
        // noon. An hour written as 0 with PM also reads as noon.
        if (word == "PM") {
          if (hour != 12) hour += 12;
        } else if (word == "AM") {
          if (hour == 12) hour = 0;
        } else {
          throw EVldException(err::AmPmWordExpected, "AM/PM word expected, but '%s' found", {word});
        }
        break;
      }
      default:
        // Literal text is passed over by its length without being compared, so DD.MM reads 24/12
        // as well as 24.12.
        take(token.Text.size());
        break;
    }
  }
  const double date = (year == 0 || month == 0 || day == 0) ? 0.0 : EncodeDate(year, month, day);
  const double time = EncodeTime(hour, minute, second, 0);
  // Before day 0 the fraction still counts forward from midnight, so the time is subtracted: day
  // -2 at 06:00 is -2.25. Adding it would give -1.75, which is 18:00 on day -1.
  return date < 0 ? date - time : date + time;
}

// Adds a fixed width for each pattern word and the byte length of each literal: DD.MM.YYYY HH24:NN
// gives 2 + 1 + 2 + 1 + 4 + 1 + 2 + 1 + 2 = 16.
int32_t TDateFormater::GetStringMaxSize() const {
  int32_t size = 0;
  for (const TDateFormatToken& token : Tokens) {
    switch (token.Type) {
      case dfYYYY:
      case dfYEAR:
      case dfRM:
        size += 4;
        break;
      case dfQ:
        size += 1;
        break;
      case dfMONTH:
        size += 9;
        break;
      case dfMON:
      case dfDDD:
      case dfDY:
        size += 3;
        break;
      case dfDAY:
        size += 12;
        break;
      case dfText:
        size += static_cast<int32_t>(token.Text.size());
        break;
      default:
        // Words without a case of their own count 2, also where the number may come out with one
        // digit.
        if (token.Type > dfText) throw platform::Exception("Unknown DateFormatType");
        size += 2;
        break;
    }
  }
  return size;
}

// A pattern with both kinds of word, and one with neither, such as pure literal text, end in
// aftDateTime.
TVldAdvancedFieldType TDateFormater::GetDataType() const {
  bool hasDate = false, hasTime = false;
  for (const TDateFormatToken& token : Tokens) {
    hasDate = hasDate || IsDateToken(token.Type);
    hasTime = hasTime || IsTimeToken(token.Type);
  }
  if (hasTime && !hasDate) return aftTime;
  if (hasDate && !hasTime) return aftDate;
  return aftDateTime;
}

std::string TDateFormater::DebugGetTotenList() const {
  std::string out;
  int n = 0;
  for (const TDateFormatToken& token : Tokens) {
    out += std::to_string(++n);
    // dfText has to be tested first, because its value 26 lies just past the end of the word
    // table.
    if (token.Type == dfText) out += " <dfText> = '";
    else out += std::string(" <df") + DateFormatReservedWords[token.Type] + "> = '";
    out += token.Text + "'\r\n";
  }
  return out;
}

}  // namespace valdrin
