// Numeric words (group 202) and the operations behind them.

#include <cfenv>
#include <cmath>
#include <mutex>
#include <random>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/foundation/bmxmath.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

double EasyRound(double x, int64_t precision) {
  if (precision > 0) {
    Runde(x, int32_t(std::min<int64_t>(precision, 15)));
    return x;
  }
  return std::nearbyint(x);  // the default rounding mode: halves to even
}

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
  const uint32_t bound = uint32_t(uint64_t(high));
  if (bound == 0 || int32_t(bound) < 0) return 0;
  std::lock_guard<std::mutex> guard(lock);
  return int64_t(std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator));
}

void DoubleFunction(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  double x = 0;
  if (!solver.ReadRealParam(x, '(', true, 0) || !solver.SkipKlammerZu()) return;
  const bool em = solver.GetEM();
  const auto setReal = [&](double r) { BmxVariantSetDoubleValue(value, r); };
  switch (sub) {
    case 1: return setReal(std::fabs(x));
    case 2: return setReal(x - std::trunc(x));
    case 3: {
      const double t = std::trunc(x);
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return solver.SetError(43);
      return BmxVariantSetInt64Value(value, int64_t(t));
    }
    case 5: return setReal(std::sin(x));
    case 6: return setReal(std::cos(x));
    case 7:
      if (!(x > 0)) {
        if (em) solver.SetError(43);
        return setReal(0);
      }
      return setReal(std::log(x));
    case 8: {
      const double r = std::exp(x);
      if (!std::isfinite(r)) {
        solver.SetError(43);
        return setReal(0);
      }
      return setReal(r);
    }
    case 9:
      if (!(x >= 0)) {
        if (em) solver.SetError(43);
        return setReal(0);
      }
      return setReal(std::sqrt(x));
    case 27: return setReal(std::atan(x));
    case 28: return setReal(std::ceil(x));
    case 29: return setReal(std::floor(x));
    default: return;
  }
}

void IntegerFunction(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  int64_t n = 0;
  if (!solver.ReadIntegerParam(n, '(', true, 0) || !solver.SkipKlammerZu()) return;
  switch (sub) {
    case 4:
      BmxVariantSetInt64Value(value, RandomBelow(n));
      solver.HighestRltnPos = std::max<uint16_t>(solver.HighestRltnPos, 1);
      solver.TestFC();
      return;
    case 10: return BmxVariantSetStringValue(value, EasyChr(n));
    case 11: return BmxVariantSetStringValue(value, EasyDigitStr(double(n)));
    case 17: return BmxVariantSetStringValue(value, solver.GetEM() ? EasyGetDir(n) : std::u16string());
    case 24: return BmxVariantSetInt64Value(value, 1);
    case 25: return BmxVariantSetStringValue(value, ProgramParameter(n));
    case 26:
      if (solver.Mode == 3) {
        if (TBmxServices* services = solver.GetServices()) services->ReadRecords = n != 0;
      }
      return;
    default: return;
  }
}

void NumericFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  switch (sub) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 27: case 28: case 29:
      return DoubleFunction(solver, sub, value);
    case 4: case 10: case 11: case 17: case 24: case 25: case 26:
      return IntegerFunction(solver, sub, value);
    default:
      return;
  }
}

}  // namespace

void RegisterNumericGroup() { bmxcoresolver::SetBmxTagHandler(202, &NumericFunction); }

}  // namespace brenmox::bmxfunctions
