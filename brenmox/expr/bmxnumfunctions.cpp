// Numeric words (group 202) and the operations behind them.

#include <cfenv>
#include <cmath>
#include <mutex>
#include <random>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxmath.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

// A precision above 0 is capped at 15 before it is narrowed, so a huge int64_t cannot wrap to a
// negative digit count. Zero or less rounds to a whole number: 2.5 gives 2 and 3.5 gives 4.
double EasyRound(double x, int64_t precision) {
  if (precision > 0) {
    Runde(x, int32_t(std::min<int64_t>(precision, 15)));
    return x;
  }
  return std::nearbyint(x);  // the default rounding mode: halves to even
}

// Fraction and sign are both dropped: -12.9 is truncated to -12, negated to 12 and answered as
// "12".
std::u16string EasyDigitStr(double x) {
  int32_t n = RRound(std::trunc(x));
  if (n < 0) n = -n;
  return platform::AnsiToWide(ZahlString(n));
}

namespace {

// The process-wide generator, seeded once.
int64_t RandomBelow(int64_t high) {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  // Only the low 32 bits of high count: 2^32 + 5 gives a bound of 5 and so a result from 0 to 4. A
  // bound of 0, or one with its top bit set, answers 0 without drawing; 0 must be caught because
  // bound - 1 would wrap below.
  const uint32_t bound = uint32_t(uint64_t(high));
  if (bound == 0 || int32_t(bound) < 0) return 0;
  // The generator's state is shared by all threads, so each draw holds the lock.
  std::lock_guard<std::mutex> guard(lock);
  return int64_t(std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator));
}

// Serves the words that take one real argument. When the argument or the closing bracket cannot be
// read, value stays as it was.
void DoubleFunction(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  double x = 0;
  if (!solver.ReadRealParam(x, '(', true, 0) || !solver.SkipKlammerZu()) return;
  const bool em = solver.GetEM();
  const auto setReal = [&](double r) { BmxVariantSetDoubleValue(value, r); };
  switch (sub) {
    case numericword::Abs: return setReal(std::fabs(x));
    // The fraction keeps the sign of x: -2.75 gives -0.75.
    case numericword::Frac: return setReal(x - std::trunc(x));
    case numericword::Int: {
      const double t = std::trunc(x);
      // The cast to int64_t is undefined outside this range, so it is tested first. The upper
      // bound is exclusive because 2^63 itself does not fit, and the negated form also catches
      // NaN.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return solver.SetError(err::RealOverflow);
      return BmxVariantSetInt64Value(value, int64_t(t));
    }
    case numericword::Sin: return setReal(std::sin(x));
    case numericword::Cos: return setReal(std::cos(x));
    case numericword::Log:
      // Written as a negation so that NaN takes this branch too. The error is set only while
      // GetEM() is true; the result is 0 either way.
      if (!(x > 0)) {
        if (em) solver.SetError(err::RealOverflow);
        return setReal(0);
      }
      return setReal(std::log(x));
    case numericword::Exp: {
      const double r = std::exp(x);
      // Unlike Log and Sqrt, an overflow here is reported whatever GetEM() says.
      if (!std::isfinite(r)) {
        solver.SetError(err::RealOverflow);
        return setReal(0);
      }
      return setReal(r);
    }
    case numericword::Sqrt:
      if (!(x >= 0)) {
        if (em) solver.SetError(err::RealOverflow);
        return setReal(0);
      }
      return setReal(std::sqrt(x));
    case numericword::Arctan: return setReal(std::atan(x));
    case numericword::Ceil: return setReal(std::ceil(x));
    case numericword::Floor: return setReal(std::floor(x));
    default: return;
  }
}

// Serves the words that take one integer argument; as in DoubleFunction, a failed read leaves
// value alone.
void IntegerFunction(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  int64_t n = 0;
  if (!solver.ReadIntegerParam(n, '(', true, 0) || !solver.SkipKlammerZu()) return;
  switch (sub) {
    case numericword::Random:
      BmxVariantSetInt64Value(value, RandomBelow(n));
      solver.HighestRltnPos = std::max<uint16_t>(solver.HighestRltnPos, 1);
      solver.TestFC();
      return;
    case numericword::Chr: return BmxVariantSetStringValue(value, EasyChr(n));
    case numericword::DigitStr: return BmxVariantSetStringValue(value, EasyDigitStr(double(n)));
    case numericword::GetDir: return BmxVariantSetStringValue(value, solver.GetEM() ? EasyGetDir(n) : std::u16string());
    // The argument has no influence on the result, but it has been read so that the read position
    // stands behind the bracket.
    case numericword::DelMemo: return BmxVariantSetInt64Value(value, 1);
    case numericword::ParamStr: return BmxVariantSetStringValue(value, ProgramParameter(n));
    case numericword::ReadRecords:
      // The switch is set only in mode 3 and when services exist. Value is not written in either
      // case.
      if (solver.Mode == 3) {
        if (TBmxServices* services = solver.GetServices()) services->ReadRecords = n != 0;
      }
      return;
    default: return;
  }
}

// Reads the sub-code and picks the reader by argument type. A new word needs a case here and
// another in the function that serves it, or it falls into a default that leaves value unchanged.
// An unknown sub-code reads no argument.
void NumericFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  switch (sub) {
    case numericword::Abs:
    case numericword::Frac:
    case numericword::Int:
    case numericword::Sin:
    case numericword::Cos:
    case numericword::Log:
    case numericword::Exp:
    case numericword::Sqrt:
    case numericword::Arctan:
    case numericword::Ceil:
    case numericword::Floor: return DoubleFunction(solver, sub, value);
    case numericword::Random:
    case numericword::Chr:
    case numericword::DigitStr:
    case numericword::GetDir:
    case numericword::DelMemo:
    case numericword::ParamStr:
    case numericword::ReadRecords: return IntegerFunction(solver, sub, value);
    default:
      return;
  }
}

}  // namespace

void RegisterNumericGroup() { bmxcoresolver::SetBmxTagHandler(202, &NumericFunction); }

}  // namespace brenmox::bmxfunctions
