#include "brenmox/foundation/bmxmath.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>


namespace brenmox {

int32_t lMin(int32_t n) noexcept {
  const int32_t r = n / 100;
  return r == 0 ? 1 : r;
}

namespace {

double RoundHalfEven(double x) noexcept {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// Writes x (finite) in fixed notation with that many decimals (none when
// negative) into `text` of 400 characters, as the number formatting does,
// without a heap string; answers the length.
size_t FixedInto(char* text, double x, int decimals) noexcept {
  const auto result = std::to_chars(text, text + 400, x, std::chars_format::fixed, std::max(decimals, 0));
  if (result.ec != std::errc()) {
    text[0] = '0';
    return 1;
  }
  return size_t(result.ptr - text);
}

double ParseDouble(const char* text, size_t size) noexcept {
  double value = 0;
  std::from_chars(text, text + size, value);
  return value;
}

// Adds one to the last digit of the number in text[0, size), carrying
// over the point and into a new leading digit; answers the new size.
size_t RoundUpLastDigit(char* text, size_t size) noexcept {
  size_t i = size;
  while (i > 0) {
    char& c = text[--i];
    if (c == '.') continue;
    if (c < '0' || c > '9') {
      ++i;
      break;
    }
    if (c != '9') {
      ++c;
      return size;
    }
    c = '0';
  }
  // Carried past the first digit (after a sign, if any): a leading 1.
  std::memmove(text + i + 1, text + i, size - i);
  text[i] = '1';
  return size + 1;
}

// x (finite, not whole) written with `places` decimals, trailing zeros
// dropped (and the point with them), into `text` of 400 characters.
// Where the shortest form that reads back as x has more decimals, it is
// cut and rounded there unless its next digit is 4 or 5: at 15
// significant digits the binary value lies less than a tenth of a unit
// from that form, so its exact rounding can differ only then, and the
// exact fixed formatting decides.
size_t WrittenTo15Digits(char* text, double x, int places) noexcept {
  const auto shortest = std::to_chars(text, text + 400, x, std::chars_format::fixed);
  size_t size = size_t(shortest.ptr - text);
  const char* point =
      shortest.ec == std::errc() ? static_cast<const char*>(std::memchr(text, '.', size)) : nullptr;
  if (point && size - size_t(point - text) - 1 <= size_t(places)) return size;
  const char next = point ? point[1 + places] : '5';
  if (next == '4' || next == '5') {
    size = FixedInto(text, x, places);
  } else {
    size = size_t(point - text) + 1 + size_t(places);
    if (next > '5') size = RoundUpLastDigit(text, size);
  }
  if (!std::memchr(text, '.', size)) return size;
  while (text[size - 1] == '0') --size;
  if (text[size - 1] == '.') --size;
  return size;
}

}  // namespace

int32_t RRound(double x) noexcept {
  if (std::isnan(x)) return INT32_MAX;
  const double r = RoundHalfEven(x);
  if (r > 2147483647.0) return INT32_MAX;
  if (r < -2147483647.0) return -INT32_MAX;
  return static_cast<int32_t>(r);
}

int64_t LRound(double x) noexcept {
  if (std::isnan(x)) return INT64_MAX;
  const double r = RoundHalfEven(x);
  // 2^63 is the first double beyond the range; every smaller one converts.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// Rounds the number as it is written with 15 significant digits (trailing
// zeros dropped), so that 1.005 goes up to 1.01 although its binary value
// lies below: a deciding 5 rounds up.
void Runde(double& x, int32_t decimals) {
  if (!std::isfinite(x)) return;
  if (decimals < 0) decimals = 0;
  // A whole number is written without a point: nothing to round.
  if (x == std::trunc(x)) return;
  // Else its whole part is below 2^52 and counts its digits exactly.
  uint64_t whole = uint64_t(std::trunc(std::fabs(x)));
  int digits = 1;
  for (; whole >= 10; whole /= 10) ++digits;
  const int places = 15 - digits;
  if (places <= 0) return;
  char text[400];
  size_t size = WrittenTo15Digits(text, x, places);
  const char* point = static_cast<const char*>(std::memchr(text, '.', size));
  // Written with 15 significant digits the number is whole (1e-300 is 0,
  // 2.0000000000000004 is 2): that whole number is the rounding.
  if (!point) {
    x = ParseDouble(text, size);
    return;
  }
  const size_t at = size_t(point - text);
  const size_t after = size - at - 1;
  if (after <= static_cast<size_t>(decimals)) return;
  // The digits kept, one more when the deciding digit is 5 or above. The
  // text holds at most 15 significant digits, so the nearest double of
  // what it keeps lies far closer to it than to the next rounding
  // boundary: its decimal rounding is the text's own.
  const size_t deciding = at + 1 + static_cast<size_t>(decimals);
  size = text[deciding] >= '5' ? RoundUpLastDigit(text, deciding) : deciding;
  x = ParseDouble(text, size);
}

}  // namespace brenmox
