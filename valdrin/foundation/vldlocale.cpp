/*
 * Converts dates, times, floats and currency amounts to and from text under one fixed set of
 * format settings. A date-time is a double whose whole part counts days and whose fraction is the
 * time of day. Text output decodes that double into calendar fields, while parsing checks the
 * fields and then encodes them. Day arithmetic runs through days since 1970 and through ordinals,
 * with kUnixOrdinal and kVldDateDelta shifting between the scales. Encoding and decoding throw
 * EVldConvertError on bad input, whereas the VldTry functions answer false.
 */
#include "valdrin/foundation/vldlocale.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "valdrin/foundation/vldconst.h"

namespace valdrin {
namespace {

constexpr int64_t kMaxOrdinal = 3652059;  // 9999-12-31

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so the leap day falls at its end and January and February
  // belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates toward zero; subtracting 399 first makes it round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * k + 2) / 5 gives the days before month k counted from March: 0, 31, 61, 92 and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with the same 400-year eras of 146097 days and years starting in
// March.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, they leave 145999 and so year 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(era * 400 + yoe + (month <= 2));
}

// 1970-01-01 is ordinal 719163 (day 1 = 0001-01-01).
constexpr int64_t kUnixOrdinal = 719163;

int64_t OrdinalOf(double dateTime) {
  // Has to come before the cast, since converting NaN or a value too large for int64_t is
  // undefined.
  if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e9) throw EVldConvertError("Invalid date");
  const int64_t ordinal = static_cast<int64_t>(std::trunc(dateTime)) + kVldDateDelta;
  if (ordinal < 1 || ordinal > kMaxOrdinal) throw EVldConvertError("Invalid date");
  return ordinal;
}

std::string TwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Reads 1..maxDigits digits at pos.
bool ReadNumber(std::string_view s, size_t& pos, int maxDigits, int& value) {
  int n = 0;
  int v = 0;
  while (pos < s.size() && IsDigit(s[pos]) && n < maxDigits) {
    v = v * 10 + (s[pos++] - '0');
    ++n;
  }
  // A digit still waiting after maxDigits is an error, so a five-digit year fails instead of being
  // split.
  if (n == 0 || (pos < s.size() && IsDigit(s[pos]))) return false;
  value = v;
  return true;
}

bool ParseDatePart(std::string_view s, size_t& pos, double& date) {
  int y, m, d;
  if (!ReadNumber(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadNumber(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadNumber(s, pos, 2, d)) return false;
  // Checked here so that EncodeDate, which throws on a bad date, is reached only with a valid one.
  // Years are taken literally: 24-1-1 is the year 24.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  date = EncodeDate(y, m, d);
  return true;
}

bool ParseTimePart(std::string_view s, size_t& pos, double& time) {
  int h, n, sec = 0, ms = 0;
  if (!ReadNumber(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return false;
  if (!ReadNumber(s, pos, 2, n)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!ReadNumber(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      const size_t start = pos;
      if (!ReadNumber(s, pos, 3, ms)) return false;
      // Scales a short fraction to milliseconds: .5 gives 500 and .05 gives 50.
      for (size_t k = pos - start; k < 3; ++k) ms *= 10;
    }
  }
  if (h > 23 || n > 59 || sec > 59) return false;
  time = EncodeTime(h, n, sec, ms);
  return true;
}

platform::FormatSettings MakeVldSettings() {
  platform::FormatSettings f = platform::EnglishFormatSettings();
  f.DecimalSeparator = '.';
  f.ThousandSeparator = ',';
  f.DateSeparator = '-';
  f.TimeSeparator = ':';
  f.ShortDateFormat = "yyyy-mm-dd";
  f.LongDateFormat = "yyyy-mm-dd";
  f.ShortTimeFormat = "hh:nn";
  f.LongTimeFormat = "hh:nn:ss";
  f.TimeAMString = "AM";
  f.TimePMString = "PM";
  return f;
}

}  // namespace

const platform::FormatSettings& VldFormatSettings() {
  static const platform::FormatSettings settings = MakeVldSettings();
  return settings;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for a bad month makes a check such as d > DaysInMonth(y, m) fail for d >= 1.
  if (m < 1 || m > 12) return 0;
  return kDays[m - 1] + (m == 2 && IsLeapYear(y) ? 1 : 0);
}

double EncodeDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m))
    throw EVldConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(y, m, d) + kUnixOrdinal - kVldDateDelta);
}

double EncodeTime(int h, int n, int s, int ms) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw EVldConvertError("Invalid argument to time encode");
  return (((h * 60.0 + n) * 60.0 + s) * 1000.0 + ms) / kVldMSecsPerDay;
}

void DecodeDate(double dt, int& y, int& m, int& d) {
  CivilFromDays(OrdinalOf(dt) - kUnixOrdinal, y, m, d);
}

void DecodeTime(double dt, int& h, int& n, int& s, int& ms) {
  if (!std::isfinite(dt)) throw EVldConvertError("Invalid time");
  // The fraction is the time of day also for days before 1899-12-30, whose
  // values are negative: -1.25 is 1899-12-29 06:00.
  double total = std::nearbyint(std::fabs(dt - std::trunc(dt)) * kVldMSecsPerDay);
  // Rounding may reach a full day in the last half millisecond. DecodeDate truncates and would
  // stay on the old date, so the time is held at 23:59:59.999 instead of wrapping to midnight.
  if (total >= kVldMSecsPerDay) total = kVldMSecsPerDay - 1;
  int64_t t = static_cast<int64_t>(total);
  ms = static_cast<int>(t % 1000);
  t /= 1000;
  s = static_cast<int>(t % 60);
  t /= 60;
  n = static_cast<int>(t % 60);
  h = static_cast<int>(t / 60);
}

int DayOfTheWeek(double dt) {
  // Ordinal 1 (0001-01-01) was a Monday.
  return static_cast<int>((OrdinalOf(dt) - 1) % 7) + 1;
}

int DayOfTheYear(double dt) {
  int y, m, d;
  DecodeDate(dt, y, m, d);
  return static_cast<int>(OrdinalOf(dt) - (DaysFromCivil(y, 1, 1) + kUnixOrdinal)) + 1;
}

std::string VldDateToStr(double dt) {
  int y, m, d;
  DecodeDate(dt, y, m, d);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, m, d);
  return b;
}

std::string VldTimeToStr(double dt) {
  int h, n, s, ms;
  DecodeTime(dt, h, n, s, ms);
  // Milliseconds are dropped, not rounded.
  return TwoDigits(h) + ":" + TwoDigits(n) + ":" + TwoDigits(s);
}

std::string VldDateTimeToStr(double dt) { return VldDateToStr(dt) + " " + VldTimeToStr(dt); }

bool VldTryStrToDate(std::string_view text, double& value) {
  text = TrimBlanks(text);
  size_t pos = 0;
  double d;
  // The whole trimmed text must be used up; on failure value stays untouched.
  if (!ParseDatePart(text, pos, d) || pos != text.size()) return false;
  value = d;
  return true;
}

bool VldTryStrToTime(std::string_view text, double& value) {
  text = TrimBlanks(text);
  size_t pos = 0;
  double t;
  if (!ParseTimePart(text, pos, t) || pos != text.size()) return false;
  value = t;
  return true;
}

// The time is optional, the date is not; at least one space, not a tab, must separate them.
bool VldTryStrToDateTime(std::string_view text, double& value) {
  text = TrimBlanks(text);
  size_t pos = 0;
  double d, t = 0;
  if (!ParseDatePart(text, pos, d)) return false;
  if (pos < text.size()) {
    if (text[pos] != ' ') return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!ParseTimePart(text, pos, t)) return false;
  }
  if (pos != text.size()) return false;
  // Before day 0 the time moves the value away from zero, as DecodeTime expects: 1899-12-29 06:00
  // has d = -1 and t = 0.25, giving -1.25.
  value = d < 0 ? d - t : d + t;
  return true;
}

std::string VldFloatToStr(double v) { return platform::FloatToStr(v, VldFormatSettings()); }

bool VldTryStrToFloat(std::string_view text, double& v) { return platform::TryStrToFloat(text, v, VldFormatSettings()); }

bool VldTryStrToExtended(std::string_view text, long double& v) {
  double check;
  if (!VldTryStrToFloat(text, check)) return false;  // the grammar
  text = TrimBlanks(text);
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string normal(text);
  long double parsed = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), parsed);
  if (ec != std::errc() || end != normal.data() + normal.size()) return false;
  v = parsed;
  return true;
}

double VldRoundCurrency(double v) {
  if (!std::isfinite(v)) return v;
  // Rounds to four decimals, halves away from zero: 2.71828 scales to 27182.8, rounds to 27183 and
  // returns 2.7183. Non-finite values and those scaled beyond 9.2e18 come back unchanged.
  const long double scaled = static_cast<long double>(v) * 10000.0L;
  if (std::fabs(scaled) > 9.2e18L) return v;
  return static_cast<double>(std::round(scaled) / 10000.0L);
}

std::string VldCurrToStr(double v) {
  if (!std::isfinite(v)) throw EVldConvertError("Invalid currency value");
  char b[400];
  std::snprintf(b, sizeof b, "%.4f", VldRoundCurrency(v));
  std::string s = b;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point halts the stripping of zeros, so 100.0000 becomes 100 and keeps its own zeros.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative amount such as -0.00001 rounds to negative zero and would otherwise print its
  // sign.
  if (s == "-0") s = "0";
  return s;
}

bool VldTryStrToCurr(std::string_view text, double& v) {
  double parsed;
  if (!VldTryStrToFloat(text, parsed)) return false;
  // Extra decimals in the text are rounded away, not refused.
  v = VldRoundCurrency(parsed);
  return true;
}

std::string VldBoolToStr(bool v) { return v ? "True" : "False"; }

}  // namespace valdrin
