/*
 * Rounds floating-point numbers at a given decimal digit by scaling with a power of ten, rounding
 * to a 64-bit integer and scaling back. The float, double and long double entry points share one
 * routine and differ in the relative error they pass as its tolerance. A value that cannot be
 * scaled or does not fit comes back unchanged instead of raising an error.
 */
#include "valdrin/foundation/vlddecimalrounding.h"

#include <cfenv>
#include <cmath>
#include <cstring>

namespace valdrin {

// An entry's position is the number LoadDecimalRoundingCtrlAbbrs pairs with its name, so
// reordering the table renumbers the modes.
const std::array<TDecimalRoundingCtrlStr, 10> DecimalRoundingCtrlStrs = {{
    {"None", "No rounding."},
    {"HalfEven", "Round to nearest or to even whole number (a.k.a Bankers) "},
    {"HalfPos", "Round to nearest or toward positive"},
    {"HalfNeg", "Round to nearest or toward negative"},
    {"HalfDown", "Round to nearest or toward zero"},
    {"HalfUp", "Round to nearest or away from zero"},
    {"RndNeg", "Round toward negative. (a.k.a. Floor) "},
    {"RndPos", "Round toward positive. (a.k.a. Ceil ) "},
    {"RndDown", "Round toward zero. (a.k.a. Trunc) "},
    {"RndUp", "Round away from zero."},
}};

namespace {

// 2^63: the first magnitude a 64-bit integer cannot hold.
constexpr long double kInt64Limit = 9223372036854775808.0L;

// Nearest integer, halves to even; false when it does not fit 64 bits.
bool RoundHalfEven(long double x, long double& result) {
  // Written as a negated comparison so that a NaN fails too.
  if (!(std::fabs(x) < kInt64Limit)) return false;
  const int saved = std::fegetround();
  // llrint follows the current rounding mode, so nearest is set for the call and the caller's mode
  // put back.
  if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  result = static_cast<long double>(std::llrint(x));
  if (saved != FE_TONEAREST) std::fesetround(saved);
  return true;
}

}  // namespace

long double DecimalRound(long double value, int32_t ndfd, double maxRelErr, tDecimalRoundingCtrl ctrl) {
  if (IsNAN(value) || ctrl == drNone) return value;
  long double p = 1.0L;
  const int64_t digits = ndfd < 0 ? -static_cast<int64_t>(ndfd) : ndfd;
  for (int64_t i = 0; i < digits && std::isfinite(p); ++i) p *= 10.0L;
  if (!std::isfinite(p)) return value;

  // The tolerance is scaled along with the value. It also settles exact halves: 2.5 + e rounds to
  // 3 and 2.5 - e to 2.
  long double e = std::fabs(value * static_cast<long double>(maxRelErr));
  long double y;
  if (ndfd < 0) {
    e /= p;
    y = value / p;
  } else {
    e *= p;
    y = value * p;
  }
  if (!std::isfinite(y)) return value;
  // A tolerance of half a unit or more means the digit asked for lies below
  // the precision of the value's format: there is nothing left to round, and
  // the modes would only push a whole number to its neighbour.
  if (e >= 0.5L) return value;

  long double i = 0;
  bool ok = true;
  switch (ctrl) {
    case drHalfEven:
      // The lower side is tried first and kept when even: 2.5 gives 2. An odd result is retried
      // from above, so 3.5 gives 3 and then 4, while 3.2 gives 3 both times.
      ok = RoundHalfEven(y - e, i);
      if (ok && std::fmod(i, 2.0L) != 0) ok = RoundHalfEven(y + e, i);
      break;
    case drHalfPos:
      ok = RoundHalfEven(y + e, i);
      break;
    case drHalfNeg:
      ok = RoundHalfEven(y - e, i);
      break;
    case drHalfDown:
      ok = RoundHalfEven(std::fabs(y) - e, i);
      break;
    case drHalfUp:
      ok = RoundHalfEven(std::fabs(y) + e, i);
      break;
    case drRndNeg:
      // Taking off a half turns rounding to nearest into rounding down: 2.7 becomes 2.2 and gives
      // 2. A whole 3 becomes 2.5, which only the added e keeps from going to 2.
      ok = RoundHalfEven(y + e - 0.5L, i);
      break;
    case drRndPos:
      ok = RoundHalfEven(y - e + 0.5L, i);
      break;
    case drRndDown:
      ok = RoundHalfEven(std::fabs(y) + e - 0.5L, i);
      break;
    case drRndUp:
      ok = RoundHalfEven(std::fabs(y) - e + 0.5L, i);
      break;
    default:
      return value;
  }
  if (!ok) return value;

  long double result = ndfd < 0 ? i * p : i / p;
  // These four modes rounded the magnitude, so the sign goes back on here.
  if ((ctrl == drHalfDown || ctrl == drHalfUp || ctrl == drRndDown || ctrl == drRndUp) && value < 0) result = -result;
  return result;
}

float DecimalRoundSgl(float v, int32_t ndfd, tDecimalRoundingCtrl ctrl) {
  return static_cast<float>(DecimalRound(v, ndfd, kDecimalRoundSglMaxRelErr, ctrl));
}

double DecimalRoundDbl(double v, int32_t ndfd, tDecimalRoundingCtrl ctrl) {
  return static_cast<double>(DecimalRound(v, ndfd, kDecimalRoundDblMaxRelErr, ctrl));
}

long double DecimalRoundExt(long double v, int32_t ndfd, tDecimalRoundingCtrl ctrl) {
  return DecimalRound(v, ndfd, kDecimalRoundExtMaxRelErr, ctrl);
}

// Halves each value until adding its half to 1 no longer changes the sum, which leaves the machine
// epsilon of that format.
void CalcEpsValues(float& sgl, double& dbl, long double& ext) {
  // volatile keeps each sum in its own format instead of a wider register.
  volatile float fs = 1.0f;
  while (true) {
    volatile float sum = 1.0f + fs / 2.0f;
    if (sum == 1.0f) break;
    fs = fs / 2.0f;
  }
  sgl = fs;
  volatile double ds = 1.0;
  while (true) {
    volatile double sum = 1.0 + ds / 2.0;
    if (sum == 1.0) break;
    ds = ds / 2.0;
  }
  dbl = ds;
  volatile long double es = 1.0L;
  while (true) {
    volatile long double sum = 1.0L + es / 2.0L;
    if (sum == 1.0L) break;
    es = es / 2.0L;
  }
  ext = es;
}

// Tests the exponent bits alone, so infinities count as well as NaN.
bool IsNAN(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits != 0 && (bits & 0x7F800000u) == 0x7F800000u;
}

bool IsNAN(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint32_t high = static_cast<uint32_t>(bits >> 32);
  return (high & 0x7FF00000u) == 0x7FF00000u;
}

bool IsNAN(long double v) { return !std::isfinite(v); }

uint16_t GetX87CW() {
#if defined(__x86_64__) || defined(__i386__)
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
#else
  return 0x037F;
#endif
}

// Off x86 the constant from GetX87CW passes the mask, as 0x037F & 0x0F20 is 0x0320, so there the
// fegetround test decides.
bool IsFpuCwOkForRounding() { return (GetX87CW() & 0x0F20) == 0x0320 && std::fegetround() == FE_TONEAREST; }

void LoadDecimalRoundingCtrlAbbrs(std::vector<std::pair<std::string, int>>& strings) {
  strings.clear();
  for (size_t i = 0; i < DecimalRoundingCtrlStrs.size(); ++i)
    strings.emplace_back(DecimalRoundingCtrlStrs[i].Abbr, static_cast<int>(i));
}

}  // namespace valdrin
