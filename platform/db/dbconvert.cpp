/*
 * Converts dates, times and variants between native buffer numbers, text and plain C++ types. A
 * TDateTime is split into whole days and a day fraction for the native forms, or decoded into
 * calendar parts for text. Parsing runs the other way: the TryStrTo functions trim the text and
 * call ParseDate and ParseTime, and the StrTo functions wrap those and throw. The variant readers
 * lean on each other: VarToInt64 and VarToDouble pass on the kinds the other one reads, and text
 * kinds go through VarToStr first. No function keeps state between calls.
 */
#include "platform/db/dbconvert.h"

#include <cmath>
#include <limits>

#include "platform/db/dberrors.h"

namespace platform {

// --- Native forms -------------------------------------------------------------------

TNativeDayTime DateTimeToNativeDayTime(TDateTime Value) {
  double whole = 0;
  // The fraction carries the sign of the whole value, and its size alone is the time of day. For
  // -1.25 the parts are -1 and -0.25, which is 06:00 on the day before day zero, or 21600000 ms.
  double fraction = std::modf(Value, &whole);
  // NaN would pass both range comparisons, so it needs the isfinite test. The spare day at the
  // upper end leaves room for the carry below, which could otherwise push the day past 32 bits.
  if (!std::isfinite(Value) || whole + DateDelta + 1 > std::numeric_limits<int32_t>::max() ||
      whole + DateDelta - 1 < std::numeric_limits<int32_t>::min())
    throw EConvertError(FormatText(SInvalidDateTime, {FloatToStr(Value)}));
  auto ms = static_cast<int64_t>(std::llround(std::fabs(fraction) * MSecsPerDay));
  auto days = static_cast<int64_t>(whole) + DateDelta;
  // The fraction counts forward from midnight also before 1899, so a time
  // that rounds up to midnight is the start of the next day either way.
  if (ms >= MSecsPerDay) {
    ms -= MSecsPerDay;
    ++days;
  }
  return {static_cast<int32_t>(days), static_cast<int32_t>(ms)};
}

// Truncates and never rounds, so a time just short of midnight stays on its own day here, while
// DateTimeToNativeDayTime may carry it into the next.
int32_t DateTimeToNativeDate(TDateTime Value) {
  double whole = 0;
  std::modf(Value, &whole);
  if (!std::isfinite(Value) || whole + DateDelta > std::numeric_limits<int32_t>::max() ||
      whole + DateDelta < std::numeric_limits<int32_t>::min())
    throw EConvertError(FormatText(SInvalidDate, {FloatToStr(Value)}));
  return static_cast<int32_t>(static_cast<int64_t>(whole) + DateDelta);
}

int32_t DateTimeToNativeTime(TDateTime Value) {
  double whole = 0;
  double fraction = std::modf(Value, &whole);
  auto ms = static_cast<int64_t>(std::llround(std::fabs(fraction) * MSecsPerDay));
  // A fraction that rounds up to a full day becomes 0, which keeps the result below MSecsPerDay.
  // The day carry is dropped because only the time is returned.
  return static_cast<int32_t>(ms >= MSecsPerDay ? ms - MSecsPerDay : ms);
}

double DateTimeToNativeDateTime(TDateTime Value) {
  TNativeDayTime t = DateTimeToNativeDayTime(Value);
  // The cast comes before the multiplication because the product outgrows 32 bits after 24 days.
  return static_cast<double>(t.Date) * MSecsPerDay + t.Time;
}

TDateTime NativeDateToDateTime(int32_t Days) { return static_cast<double>(Days) - DateDelta; }

// The cast makes this a floating division: 21600000 ms gives 0.25, which is 06:00.
TDateTime NativeTimeToDateTime(int32_t Milliseconds) { return static_cast<double>(Milliseconds) / MSecsPerDay; }

TDateTime NativeDateTimeToDateTime(double Milliseconds) {
  // Rounding down rather than towards zero keeps the time part from going negative: -1 ms is day
  // -1 with 86399999 ms, not day 0 with -1 ms.
  double days = std::floor(Milliseconds / MSecsPerDay);
  double ms = Milliseconds - days * MSecsPerDay;
  // A plain sum of day and fraction would be wrong for negative days, where the fraction counts
  // away from zero: day -1 at 06:00 is -1.25, not -0.75.
  return ComposeDateTime(days - DateDelta, ms / MSecsPerDay);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime Value) {
  DateTimeParts p = DecodeDateTime(Value);
  TSQLTimeStamp t;
  t.Year = static_cast<int16_t>(p.Year);
  t.Month = static_cast<uint16_t>(p.Month);
  t.Day = static_cast<uint16_t>(p.Day);
  t.Hour = static_cast<uint16_t>(p.Hour);
  t.Minute = static_cast<uint16_t>(p.Minute);
  t.Second = static_cast<uint16_t>(p.Second);
  // Fractions holds whole milliseconds here, and SQLTimeStampToDateTime reads it back in the same
  // unit.
  t.Fractions = static_cast<uint32_t>(p.Millisecond);
  return t;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& Value) {
  TDateTime date = 0, time = 0;
  // The tests run in this order so that Fractions is known to be at most 999 before it is cast to
  // a signed type.
  if (!TryEncodeDate(Value.Year, Value.Month, Value.Day, date) ||
      Value.Fractions > 999 ||
      !TryEncodeTime(Value.Hour, Value.Minute, Value.Second, static_cast<int32_t>(Value.Fractions), time))
    throw EConvertError("Invalid SQL time stamp");
  return ComposeDateTime(date, time);
}

// --- Texts ---------------------------------------------------------------------------------

namespace {

// Pads the digits first and adds the sign last, so -5 at width 2 gives "-05". The width does not
// count the sign, and longer numbers are not cut.
std::string Pad(int64_t value, int width) {
  std::string s = std::to_string(value < 0 ? -value : value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return value < 0 ? "-" + s : s;
}

// Counts both cases of the letter as one run, so "dDd" is 3. Subtracting 32 gives the ASCII
// capital.
size_t RunLength(std::string_view f, size_t i, char lower) {
  size_t n = 0;
  while (i + n < f.size() && (f[i + n] == lower || f[i + n] == lower - 32)) ++n;
  return n;
}

// The length test comes first so that the loop cannot read past the end of s. An empty what
// matches at any position up to the end, which callers must allow for.
bool StartsWithNoCase(std::string_view s, size_t i, std::string_view what) {
  if (i + what.size() > s.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (AnsiUpperChar(s[i + k]) != AnsiUpperChar(what[k])) return false;
  return true;
}

bool FormatHasAmPm(std::string_view f) {
  for (size_t i = 0; i < f.size(); ++i)
    if (StartsWithNoCase(f, i, "am/pm") || StartsWithNoCase(f, i, "ampm")) return true;
  return false;
}

}  // namespace

std::string FormatDateTime(std::string_view Format, TDateTime Value, const FormatSettings& Settings) {
  DateTimeParts p = DecodeDateTime(Value);
  // The marker normally stands after the hour in a pattern, so the whole pattern is searched
  // before the first hour is written.
  bool twelve = FormatHasAmPm(Format);
  int hour = p.Hour;
  if (twelve) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1. The AM or PM choice below uses p.Hour,
    // which still has the 24-hour value.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  std::string out;
  size_t i = 0;
  while (i < Format.size()) {
    char c = Format[i];
    char lc = AnsiLowerChar(c);
    if (c == '\'' || c == '"') {
      size_t end = Format.find(c, i + 1);
      // An unclosed quote takes the rest of the pattern as literal text, and i then lands past the
      // end, which stops the loop.
      if (end == std::string_view::npos) end = Format.size();
      out.append(Format.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // The markers are tested before the single letters, since their "m" and "/" would otherwise be
    // read as a month and a date separator.
    if (StartsWithNoCase(Format, i, "am/pm")) {
      // The case of the first letter decides for the whole marker: "AM/PM" writes capitals,
      // "am/pm" small letters.
      bool upper = Format[i] == 'A';
      out += p.Hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (StartsWithNoCase(Format, i, "ampm")) {
      out += p.Hour < 12 ? Settings.TimeAMString : Settings.TimePMString;
      i += 4;
      continue;
    }
    size_t n = 0;
    switch (lc) {
      // The run length selects the form, and four or more letters give the long name. The name
      // tables start at 0 and DayOfWeek at 1, hence the subtraction.
      case 'd':
        n = RunLength(Format, i, 'd');
        if (n == 1) out += std::to_string(p.Day);
        else if (n == 2) out += Pad(p.Day, 2);
        else if (n == 3) out += Settings.ShortDayNames[static_cast<size_t>(p.DayOfWeek - 1)];
        else out += Settings.LongDayNames[static_cast<size_t>(p.DayOfWeek - 1)];
        break;
      // This letter is the month even directly after an hour; minutes are written only by "n".
      case 'm':
        n = RunLength(Format, i, 'm');
        if (n == 1) out += std::to_string(p.Month);
        else if (n == 2) out += Pad(p.Month, 2);
        else if (n == 3) out += Settings.ShortMonthNames[static_cast<size_t>(p.Month - 1)];
        else out += Settings.LongMonthNames[static_cast<size_t>(p.Month - 1)];
        break;
      case 'y':
        n = RunLength(Format, i, 'y');
        // One or two letters give the last two digits, so 2005 becomes "05"; three or more give at
        // least four digits.
        out += n <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
        break;
      case 'h':
        n = RunLength(Format, i, 'h');
        out += n == 1 ? std::to_string(hour) : Pad(hour, 2);
        break;
      case 'n':
        n = RunLength(Format, i, 'n');
        out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
        break;
      case 's':
        n = RunLength(Format, i, 's');
        out += n == 1 ? std::to_string(p.Second) : Pad(p.Second, 2);
        break;
      case 'z':
        n = RunLength(Format, i, 'z');
        // One or two letters write the bare number, so 7 ms is "7", and "zzz" writes "007". Text
        // meant to be parsed again needs three, because ParseTime reads the digits as a decimal
        // fraction.
        out += n < 3 ? std::to_string(p.Millisecond) : Pad(p.Millisecond, 3);
        break;
      case '/':
        out += Settings.DateSeparator;
        n = 1;
        break;
      case ':':
        out += Settings.TimeSeparator;
        n = 1;
        break;
      default:
        out += c;
        n = 1;
        break;
    }
    // Each branch of the switch leaves n at 1 or more, and the loop depends on that to advance. A
    // new case must set it too.
    i += n;
  }
  return out;
}

std::string DateToStr(TDateTime Value, const FormatSettings& Settings) {
  return FormatDateTime(Settings.ShortDateFormat, Value, Settings);
}

std::string TimeToStr(TDateTime Value, const FormatSettings& Settings) {
  return FormatDateTime(Settings.LongTimeFormat, Value, Settings);
}

std::string DateTimeToStr(TDateTime Value, const FormatSettings& Settings) {
  std::string s = DateToStr(Value, Settings);
  // The test is made on the rounded milliseconds, so a remainder of less than half a millisecond
  // also counts as midnight and adds no time.
  if (DateTimeToNativeTime(Value) != 0) s += ' ' + TimeToStr(Value, Settings);
  return s;
}

namespace {

// Removes control characters as well as blanks. The unsigned cast matters where char is signed:
// bytes from 128 up would be negative there and be trimmed as well.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Reads at most nine digits, which always fit 32 bits; a tenth digit makes the result false. On
// failure i may already have moved, so callers must give up rather than try again from it.
bool ReadNumber(std::string_view s, size_t& i, int32_t& value, int& digits) {
  value = 0;
  digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  return digits > 0 && (i == s.size() || s[i] < '0' || s[i] > '9');
}

bool ParseDate(std::string_view s, TDateTime& value, const FormatSettings& settings) {
  // The order of day, month and year as the short date pattern has them.
  std::string order;
  // Only the first occurrence of each letter counts, so "dd/mm/yyyy" gives "dmy" and "m/d/yy"
  // gives "mdy".
  for (char c : settings.ShortDateFormat) {
    char lc = AnsiLowerChar(c);
    if ((lc == 'd' || lc == 'm' || lc == 'y') && order.find(lc) == std::string::npos) order += lc;
  }
  // A pattern that lacks one of the three parts cannot give an order, so day, month, year is used.
  if (order.size() != 3) order = "dmy";
  int32_t parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != settings.DateSeparator) return false;
      ++i;
    }
    if (!ReadNumber(s, i, parts[k], digits[k])) return false;
  }
  if (i != s.size()) return false;
  int32_t day = 0, month = 0, year = 0;
  int yearDigits = 0;
  for (int k = 0; k < 3; ++k) {
    if (order[static_cast<size_t>(k)] == 'd') day = parts[k];
    if (order[static_cast<size_t>(k)] == 'm') month = parts[k];
    if (order[static_cast<size_t>(k)] == 'y') {
      year = parts[k];
      yearDigits = digits[k];
    }
  }
  // The count of digits decides, not the value: "49" is 2049 and "50" is 1950, but "0049" stays
  // year 49.
  if (yearDigits <= 2) year += year < 50 ? 2000 : 1900;
  return TryEncodeDate(year, month, day, value);
}

bool ParseTime(std::string_view s, TDateTime& value, const FormatSettings& settings) {
  int pm = -1;  // -1 no marker, 0 AM, 1 PM
  auto stripMarker = [&](const std::string& marker, int kind) {
    // An empty marker would match every text and wrongly set pm, so it is skipped. The size test
    // keeps the subtraction below from wrapping around.
    if (marker.empty() || s.size() < marker.size()) return;
    if (StartsWithNoCase(s, s.size() - marker.size(), marker)) {
      s = Trim(s.substr(0, s.size() - marker.size()));
      pm = kind;
    }
  };
  // The settings' own strings are tried before the plain ones, and the tests on pm make sure that
  // only one marker is removed.
  stripMarker(settings.TimeAMString, 0);
  if (pm < 0) stripMarker(settings.TimePMString, 1);
  if (pm < 0) stripMarker("AM", 0);
  if (pm < 0) stripMarker("PM", 1);
  int32_t h = 0, n = 0, sec = 0, ms = 0;
  int digits = 0;
  size_t i = 0;
  if (!ReadNumber(s, i, h, digits)) return false;
  if (i >= s.size() || s[i] != settings.TimeSeparator) return false;
  ++i;
  if (!ReadNumber(s, i, n, digits)) return false;
  if (i < s.size() && s[i] == settings.TimeSeparator) {
    ++i;
    if (!ReadNumber(s, i, sec, digits)) return false;
    if (i < s.size() && (s[i] == '.' || s[i] == settings.DecimalSeparator)) {
      ++i;
      // The digits are a decimal fraction of a second and are scaled to three places: ".5" goes 5,
      // 50, 500, and ".05" goes 5, 50.
      if (!ReadNumber(s, i, ms, digits) || digits > 3) return false;
      while (digits++ < 3) ms *= 10;
    }
  }
  if (i != s.size()) return false;
  if (pm >= 0) {
    if (h < 1 || h > 12) return false;
    // The remainder turns 12 into 0 first, so 12 AM is hour 0, 12 PM is hour 12 and 1 PM is hour
    // 13.
    h = (h % 12) + (pm == 1 ? 12 : 0);
  }
  return TryEncodeTime(h, n, sec, ms, value);
}

}  // namespace

bool TryStrToDate(std::string_view Text, TDateTime& Value, const FormatSettings& Settings) {
  // The parser writes to a local, so the caller's Value changes only on success.
  TDateTime v = 0;
  if (!ParseDate(Trim(Text), v, Settings)) return false;
  Value = v;
  return true;
}

bool TryStrToTime(std::string_view Text, TDateTime& Value, const FormatSettings& Settings) {
  TDateTime v = 0;
  if (!ParseTime(Trim(Text), v, Settings)) return false;
  Value = v;
  return true;
}

bool TryStrToDateTime(std::string_view Text, TDateTime& Value, const FormatSettings& Settings) {
  std::string_view s = Trim(Text);
  // Splitting at the first blank leaves a later one, as before an AM or PM marker, inside the time
  // part.
  size_t blank = s.find(' ');
  TDateTime date = 0, time = 0;
  // A single word is tried as a date and then as a time. A time alone yields just the day
  // fraction, which places it on day zero.
  if (blank == std::string_view::npos) {
    if (ParseDate(s, date, Settings)) {
      Value = date;
      return true;
    }
    if (ParseTime(s, time, Settings)) {
      Value = time;
      return true;
    }
    return false;
  }
  if (!ParseDate(s.substr(0, blank), date, Settings) || !ParseTime(Trim(s.substr(blank)), time, Settings))
    return false;
  Value = ComposeDateTime(date, time);
  return true;
}

TDateTime StrToDate(std::string_view Text, const FormatSettings& Settings) {
  TDateTime v = 0;
  // The message quotes the text as passed in, blanks included.
  if (!TryStrToDate(Text, v, Settings)) throw EConvertError(FormatText(SInvalidDate, {Text}));
  return v;
}

TDateTime StrToTime(std::string_view Text, const FormatSettings& Settings) {
  TDateTime v = 0;
  if (!TryStrToTime(Text, v, Settings)) throw EConvertError(FormatText(SInvalidTime, {Text}));
  return v;
}

TDateTime StrToDateTime(std::string_view Text, const FormatSettings& Settings) {
  TDateTime v = 0;
  if (!TryStrToDateTime(Text, v, Settings)) throw EConvertError(FormatText(SInvalidDateTime, {Text}));
  return v;
}

// --- Variants ---------------------------------------------------------------------------------

std::string VarTypeName(TVarType Type) {
  switch (Type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varString: return "String";
    // Matches only an array whose elements are variants; arrays of other element types come out as
    // "Unknown".
    case varArray | varVariant: return "Array";
    default: return "Unknown";
  }
}

bool VarIsNullOrEmpty(const Variant& Value) { return Value.IsNull() || Value.IsEmpty(); }

std::string BoolToStr(bool Value) { return Value ? "True" : "False"; }

bool RoundToInt64(double Value, int64_t& Result) {
  if (!std::isfinite(Value)) return false;
  double r = std::nearbyint(Value);  // the default rounding mode: half to even
  // The limits are minus and plus 2 to the 63rd. The lower one is itself a valid result, while the
  // upper one is one too large, hence the unequal comparisons. Casting a value outside them would
  // be undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  Result = static_cast<int64_t>(r);
  return true;
}

namespace {

// The noreturn mark lets the switches below end a case with this call, without a break or return
// after it.
[[noreturn]] void CastError(const Variant& v, const char* to) {
  throw EConvertError(FormatText(SInvalidVarCast, {VarTypeName(v.VarType()), to}));
}

// The result tells whether the text is one of the two words; the value itself goes to b, which is
// left alone otherwise.
bool TextToBool(std::string_view s, bool& b) {
  std::string up = AnsiUpperCase(Trim(s));
  if (up == "TRUE") {
    b = true;
    return true;
  }
  if (up == "FALSE") {
    b = false;
    return true;
  }
  return false;
}

}  // namespace

int64_t VarToInt64(const Variant& Value, const FormatSettings& Settings) {
  switch (Value.VarType()) {
    case varEmpty:
    case varNull: return 0;
    case varShortInt: return Value.AsShortInt();
    case varByte: return Value.AsByte();
    case varSmallint: return Value.AsSmallint();
    case varWord: return Value.AsWord();
    case varInteger: return Value.AsInteger();
    case varLongWord: return Value.AsLongWord();
    case varInt64: return Value.AsInt64();
    case varBoolean: return Value.AsBoolean() ? 1 : 0;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate: {
      int64_t r = 0;
      // Goes through VarToDouble, which handles these four kinds itself and so does not call back
      // here. A double of 2.5 gives 2, and 3.5 gives 4.
      if (!RoundToInt64(VarToDouble(Value, Settings), r)) CastError(Value, "Int64");
      return r;
    }
    case varString:
    case varOleStr: {
      std::string s = VarToStr(Value, Settings);
      int64_t r = 0;
      // Text is parsed as an integer directly, since a detour through double would lose digits
      // above 2 to the 53rd.
      if (TryStrToInt64(Trim(s), r)) return r;
      CastError(Value, "Int64");
    }
    // Must throw and not delegate: VarToDouble sends its unknown types here, so handing them back
    // would recurse without end.
    default: CastError(Value, "Int64");
  }
}

double VarToDouble(const Variant& Value, const FormatSettings& Settings) {
  switch (Value.VarType()) {
    case varSingle: return Value.AsSingle();
    case varDouble: return Value.AsDouble();
    // The currency is held as a scaled integer, and converting it before the division keeps the
    // decimals.
    case varCurrency: return static_cast<double>(Value.AsCurrency()) / CurrencyScale;
    case varDate: return Value.AsDate();
    case varString:
    case varOleStr: {
      std::string s = VarToStr(Value, Settings);
      double d = 0;
      if (TryStrToFloat(s, d, Settings)) return d;
      CastError(Value, "Double");
    }
    case varError:
    // Named here although VarToInt64 would refuse them too, so that the message gives Double as
    // the target.
    case varArray | varVariant: CastError(Value, "Double");
    default: return static_cast<double>(VarToInt64(Value, Settings));
  }
}

bool VarToBoolean(const Variant& Value, const FormatSettings& Settings) {
  switch (Value.VarType()) {
    case varBoolean: return Value.AsBoolean();
    case varString:
    case varOleStr: {
      std::string s = VarToStr(Value, Settings);
      bool b = false;
      // The words are tried before numbers, so "True" and "2" both read as true and "0" as false.
      if (TextToBool(s, b)) return b;
      double d = 0;
      if (TryStrToFloat(s, d, Settings)) return d != 0;
      CastError(Value, "Boolean");
    }
    case varError:
    case varArray | varVariant: CastError(Value, "Boolean");
    // Compares as a double and not as a rounded integer, so 0.4 is true.
    default: return VarToDouble(Value, Settings) != 0;
  }
}

TDateTime VarToDateTime(const Variant& Value, const FormatSettings& Settings) {
  switch (Value.VarType()) {
    case varDate: return Value.AsDate();
    case varString:
    case varOleStr: {
      std::string s = VarToStr(Value, Settings);
      TDateTime d = 0;
      if (TryStrToDateTime(s, d, Settings)) return d;
      CastError(Value, "Date");
    }
    // Booleans are refused explicitly, as the default branch would turn them into the dates 0 and
    // 1.
    case varBoolean:
    case varError:
    case varArray | varVariant: CastError(Value, "Date");
    default: return VarToDouble(Value, Settings);
  }
}

std::string VarToStr(const Variant& Value, const FormatSettings& Settings) {
  switch (Value.VarType()) {
    case varEmpty:
    case varNull: return std::string();
    case varString: return Value.AsString();
    case varOleStr: return WideToAnsi(Value.AsOleStr());
    case varBoolean: return BoolToStr(Value.AsBoolean());
    case varSingle: return FloatToStr(Value.AsSingle(), Settings);
    case varDouble: return FloatToStr(Value.AsDouble(), Settings);
    case varCurrency: return FloatToStr(static_cast<double>(Value.AsCurrency()) / CurrencyScale, Settings);
    case varDate: return DateTimeToStr(Value.AsDate(), Settings);
    case varError:
    case varArray | varVariant: CastError(Value, "String");
    // The integer kinds end up here, and VarToInt64 throws for a type it does not know.
    default: return IntToStr(VarToInt64(Value, Settings));
  }
}

std::u16string VarToWideStr(const Variant& Value, const FormatSettings& Settings) {
  // Wide text is returned directly, which spares it the trip through narrow text, where some
  // characters may have no form.
  if (Value.VarType() == varOleStr) return Value.AsOleStr();
  return AnsiToWide(VarToStr(Value, Settings));
}

}  // namespace platform
