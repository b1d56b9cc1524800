#include "brenmox/foundation/bmxmath.h"

#include <charconv>
#include <cmath>
#include <string>

#include "brenmox/foundation/bmxstring.h"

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

double ParseDouble(const std::string& text) noexcept {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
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

void Runde(double& x, int32_t decimals) {
  if (!std::isfinite(x)) return;
  if (decimals < 0) decimals = 0;
  std::string text = RealStr(x);
  const size_t point = text.find('.');
  if (point == std::string::npos) return;
  const size_t after = text.size() - point - 1;
  if (after <= static_cast<size_t>(decimals)) return;
  // Push a deciding 5 up to 6 so that the fixed formatting below, which
  // rounds the binary value, cannot fall back to the lower neighbour.
  const size_t deciding = point + 1 + static_cast<size_t>(decimals);
  if (text[deciding] >= '5') text[deciding] = '6';
  text.resize(deciding + 1);
  x = ParseDouble(BmxFloatToStr(ParseDouble(text), static_cast<int16_t>(decimals)));
}

}  // namespace brenmox
