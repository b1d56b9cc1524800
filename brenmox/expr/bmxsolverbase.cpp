/*
 * Computes with the values of expressions and keeps the script objects they refer to. The
 * operators look at the kinds of both operands, treat null first, and return 0 or a negative error
 * number, in many cases with details in ErrorText. Conversion picks a helper by the source kind,
 * and ConvertVariant alone turns the helper's outcome into an error and a null destination.
 * Objects live in one list where the id is the index plus 1, so a freed entry stays as a gap.
 * Function numbers are split into a class and a member, and the call goes to the first object of
 * that class.
 */
#include "brenmox/expr/bmxsolverbase.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "brenmox/expr/bmxcoder.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxmath.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

// The largest day count a date or time stamp takes (31 December 9999).
constexpr int64_t kMaxDayCount = 3652425;
constexpr double kMinutesPerDay = 1440.0;

bool IsNumeric(int16_t kind) { return kind == bvkInteger || kind == bvkReal; }

int64_t I64(const TBmxVariant& v) { return BmxVariantGetInt64(v); }
double Dbl(const TBmxVariant& v) { return BmxVariantGetDouble(v); }
// An integer or a real as a double.
double AsDouble(const TBmxVariant& v) { return v.Kind == bvkReal ? Dbl(v) : double(I64(v)); }

// The first field comes from Word32, the second from the low 32 bits of Word64; the upper half is
// dropped.
TBmxTimeStamp Stamp(const TBmxVariant& v) { return {int32_t(v.Word32), int32_t(uint32_t(v.Word64))}; }

// Sums and differences wrap in 64 bits, as the engine's integers do.
int64_t WrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
// Computed unsigned, because signed overflow is undefined in C++.
int64_t WrapSub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
// Wraps as well: 2^62 times 4 gives 0.
int64_t WrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// x rounded half to even into 32 bits; false outside that range.
bool Round32(double x, int64_t& out) {
  if (!std::isfinite(x)) return false;
  // The limits are tested after rounding: 2147483647.4 becomes 2147483647 and fits, 2147483647.5
  // becomes 2147483648 and does not. Half to even, so 2.5 gives 2 and 3.5 gives 4, holds for the
  // default rounding mode of the process.
  const double r = std::nearbyint(x);
  if (r < -2147483648.0 || r > 2147483647.0) return false;
  out = int64_t(r);
  return true;
}

// x rounded half to even into 64 bits; false outside that range.
bool Round64(double x, int64_t& out) {
  if (!std::isfinite(x)) return false;
  const double r = std::nearbyint(x);
  // The upper limit is tested with >=, because 2^63 - 1 has no exact double and would become 2^63,
  // whose cast to int64_t is undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = int64_t(r);
  return true;
}

// A day number (day count plus fraction) as a time stamp; false outside
// the dates a time stamp holds.
bool DayNumberToStamp(double x, TBmxTimeStamp& ts) {
  // The bound is one day past the last one, so that the last day keeps its hours: 3652425.75
  // passes, 3652426 does not.
  if (!std::isfinite(x) || x < 0 || x >= double(kMaxDayCount + 1)) return false;
  ts = BmxDateTimeToBmxTimeStamp(x);
  return true;
}

// A time stamp moved by milliseconds; false when it leaves the dates a
// time stamp holds.
bool MoveStamp(const TBmxTimeStamp& ts, double msecs, TBmxTimeStamp& out) {
  int64_t delta = 0;
  // Bounding the distance first keeps the day arithmetic below small.
  if (!Round64(msecs, delta) || std::fabs(msecs) > double(kMaxDayCount + 2) * MSecsPerDay) return false;
  // A coarse test before TimeStampAdd. The division cuts toward zero, so with the 1 taken off,
  // days is the resulting day or the one before it, and no valid move is refused. One day past the
  // end still slips through: the last day moved by one day gives 3652425 + 1 - 1 = 3652425. The
  // final test on the moved stamp catches that.
  const int64_t days = DatumInTage(ts.Date) + (int64_t(ts.MSecs) + delta) / MSecsPerDay - 1;
  if (days < -1 || days > kMaxDayCount) return false;
  out = TimeStampAdd(ts, delta);
  return DatumInTage(out.Date) >= 0 && DatumInTage(out.Date) <= kMaxDayCount;
}

// A time of day moved by minutes, wrapped into the day.
int64_t MoveTime(int64_t ticks, double minutes) {
  // The minutes are reduced to less than a day before they become ticks, so a huge number cannot
  // overflow. Adding TicksPerDay keeps the result from going negative: 00:10 moved by -30 minutes
  // gives 23:40, and 23:50 moved by 20 gives 00:10.
  const int64_t delta = MinutesToBmxTicks(std::fmod(minutes, kMinutesPerDay)) % TicksPerDay;
  return ((ticks % TicksPerDay) + delta + TicksPerDay) % TicksPerDay;
}

// A date moved by days; false outside the 32-bit day counts.
bool MoveDate(int64_t dayCount, int64_t days, int64_t& out) {
  // The sum wraps instead of overflowing, and the range test follows. out is set even when the
  // result is false.
  out = WrapAdd(dayCount, days);
  return out >= std::numeric_limits<int32_t>::min() && out <= std::numeric_limits<int32_t>::max();
}

std::u16string Wide(std::string_view s) { return platform::AnsiToWide(s); }

}  // namespace

// --- Construction ---------------------------------------------------------------------

TBmxSolver::TBmxSolver(int16_t session) : Session(session) {
  TEasyObjectClasses& classes = EasyObjectClasses();
  for (int32_t id = FirstClassId; id < FirstClassId + classes.GetCount(); ++id) {
    TEasyObjectClass* c = classes.GetClass(id);
    // Other classes get objects only through CreateObject.
    if (!c || c->GetName().empty() || c->GetName()[0] != ':') continue;
    std::unique_ptr<TEasyObject> object = c->CreateInstance(session, int16_t(id));
    if (!object) continue;
    Objects.push_back(std::move(object));
    Objects.back()->ObjectId = uint16_t(Objects.size());
  }
}

// Destroys the newest object first, so an object can still count on those created before it.
TBmxSolver::~TBmxSolver() {
  while (!Objects.empty()) Objects.pop_back();
}

void TBmxSolver::SetKindsText(int16_t a, std::string_view separator, int16_t b) {
  ErrorText = Wide(GetTypeName(a) + std::string(separator) + GetTypeName(b));
}

int16_t TBmxSolver::Mismatch(int16_t sourceKind, int16_t targetKind) {
  SetKindsText(sourceKind, "->", targetKind);
  return -err::TypeMismatch;
}

// Returns the former setting, so that a caller can put it back.
bool TBmxSolver::SetStrictTypes(bool on) {
  const bool previous = StrictTypes;
  StrictTypes = on;
  return previous;
}

// --- Addition and subtraction ----------------------------------------------------------

int16_t TBmxSolver::AddVariants(TBmxVariant& left, const TBmxVariant& right) {
  return AddOrSubtract(left, right, false);
}

int16_t TBmxSolver::SubtractVariants(TBmxVariant& left, const TBmxVariant& right) {
  return AddOrSubtract(left, right, true);
}

// Combines right into left, and mostly the kind of left decides the outcome: integer 5 plus the
// date of day 100 is the integer 105, while that date plus 5 is the date of day 105. If either
// operand is null, left becomes null. On an error left keeps its value, as each check comes before
// the assignment.
int16_t TBmxSolver::AddOrSubtract(TBmxVariant& left, const TBmxVariant& right, bool subtract) {
  if (BmxVariantIsNull(left) || BmxVariantIsNull(right)) {
    BmxVariantSetNullValue(left);
    return 0;
  }
  const int16_t l = left.Kind, r = right.Kind;
  const auto mismatch = [&]() {
    // The right operand's kind, then the left's.
    SetKindsText(r, "->", l);
    return int16_t(-err::TypeMismatch);
  };
  const auto range = [&]() {
    ErrorText.clear();
    return int16_t(-err::RealOverflow);
  };
  // An infinite or undefined result becomes RealOverflow and does not reach a value.
  const auto real = [&](double x) {
    if (!std::isfinite(x)) return range();
    BmxVariantSetDoubleValue(left, x);
    return int16_t(0);
  };
  if (IsClassType(l)) return mismatch();
  switch (l) {
    case bvkInteger: {
      const int64_t a = I64(left);
      switch (r) {
        case bvkInteger: BmxVariantSetInt64Value(left, subtract ? WrapSub(a, I64(right)) : WrapAdd(a, I64(right))); return 0;
        case bvkReal: return real(subtract ? double(a) - Dbl(right) : double(a) + Dbl(right));
        case bvkTime: {
          // Beside an integer a time counts as minutes in an integer; beside a real, further down,
          // the minutes are kept as a real.
          const int64_t minutes = BmxTicksToBmxTime(I64(right));
          BmxVariantSetInt64Value(left, subtract ? WrapSub(a, minutes) : WrapAdd(a, minutes));
          return 0;
        }
        case bvkDate: BmxVariantSetInt64Value(left, subtract ? WrapSub(a, I64(right)) : WrapAdd(a, I64(right))); return 0;
        case bvkDateTime: {
          if (subtract) {
            TBmxTimeStamp ts;
            if (!DayNumberToStamp(double(a), ts)) return range();
            BmxVariantSetInt64Value(left, TimeStampDiff(ts, Stamp(right)));
            return 0;
          }
          TBmxTimeStamp ts;
          // Adding an integer to a time stamp this way round gives a time stamp too, moved by that
          // many days.
          if (!DayNumberToStamp(BmxTimeStampToBmxDateTime(Stamp(right)) + double(a), ts)) return range();
          BmxVariantSetDateTimeValue(left, ts);
          return 0;
        }
        default: return mismatch();
      }
    }
    case bvkReal: {
      const double a = Dbl(left);
      switch (r) {
        case bvkInteger: return real(subtract ? a - double(I64(right)) : a + double(I64(right)));
        case bvkReal: return real(subtract ? a - Dbl(right) : a + Dbl(right));
        case bvkTime: {
          const double minutes = BmxTicksToMinutes(I64(right));
          return real(subtract ? a - minutes : a + minutes);
        }
        case bvkDate: return real(subtract ? a - double(I64(right)) : a + double(I64(right)));
        case bvkDateTime: {
          const double day = BmxTimeStampToBmxDateTime(Stamp(right));
          TBmxTimeStamp ts;
          if (!DayNumberToStamp(subtract ? a - day : day + a, ts)) return range();
          BmxVariantSetDateTimeValue(left, ts);
          return 0;
        }
        default: return mismatch();
      }
    }
    case bvkString:
      // Texts can be joined but not subtracted. A number is not turned into text here, so a text
      // plus an integer is a mismatch.
      if (!subtract && r == bvkString) {
        left.Text.append(right.Text);
        return 0;
      }
      return mismatch();
    case bvkTime: {
      const int64_t t = I64(left);
      switch (r) {
        case bvkInteger:
        case bvkReal: {
          const double minutes = AsDouble(right);
          // Tested before MoveTime, whose fmod would yield no number for an infinite operand.
          if (!std::isfinite(minutes)) return range();
          BmxVariantSetTimeValue(left, MoveTime(t, subtract ? -minutes : minutes));
          return 0;
        }
        case bvkTime:
          if (!subtract) return mismatch();
          // The difference of two times is a real number of minutes and is not wrapped into the
          // day: 08:00 minus 09:30 gives -90.
          return real(BmxTicksToMinutes(WrapSub(t, I64(right))));
        default: return mismatch();
      }
    }
    case bvkDate: {
      const int64_t d = I64(left);
      int64_t days = 0, out = 0;
      switch (r) {
        case bvkInteger: days = I64(right); break;
        case bvkReal:
          // A real moves a date by whole days, rounded half to even: 2.5 moves it by 2 days, 3.5
          // by 4.
          if (!Round64(Dbl(right), days)) return range();
          break;
        case bvkDate:
          if (!subtract) return mismatch();
          BmxVariantSetInt64Value(left, WrapSub(d, I64(right)));
          return 0;
        default: return mismatch();
      }
      // Negated in unsigned arithmetic, because the smallest 64-bit integer has no positive
      // counterpart.
      if (!MoveDate(d, subtract ? int64_t(0 - uint64_t(days)) : days, out)) return range();
      BmxVariantSetDateValue(left, out);
      return 0;
    }
    case bvkDateTime: {
      const TBmxTimeStamp ts = Stamp(left);
      switch (r) {
        case bvkInteger:
        case bvkReal: {
          // A number added to a time stamp is days with a fraction: 0.5 moves it by twelve hours.
          const double msecs = AsDouble(right) * MSecsPerDay;
          TBmxTimeStamp out;
          if (!MoveStamp(ts, subtract ? -msecs : msecs, out)) return range();
          BmxVariantSetDateTimeValue(left, out);
          return 0;
        }
        case bvkDate:
          if (!subtract) return mismatch();
          // Differences with a time stamp on the left are real days: noon of a day minus the date
          // of that day gives 0.5.
          return real(BmxTimeStampToBmxDateTime(ts) - double(I64(right)));
        case bvkDateTime:
          if (!subtract) return mismatch();
          return real(BmxTimeStampToBmxDateTime(ts) - BmxTimeStampToBmxDateTime(Stamp(right)));
        default: return mismatch();
      }
    }
    default:
      // Kinds without arithmetic (empty, automation, marks, bytes, untyped)
      // stay as they are.
      return 0;
  }
}

// --- Multiplication and division ----------------------------------------------------------

namespace {
// The operand as a number for * and /: integers, reals and dates (their day
// count).
bool NumberOf(const TBmxVariant& v, double& x) {
  // Times, time stamps and texts are refused; x is then left alone.
  switch (v.Kind) {
    case bvkInteger:
    case bvkDate: x = double(I64(v)); return true;
    case bvkReal: x = Dbl(v); return true;
    default: return false;
  }
}
}  // namespace

// The left operand must be an integer or a real, while the right one may also be a date: 2 times a
// date works on its day count, a date times 2 is a mismatch. Two integers give an integer that
// wraps on overflow; any other pair gives a real, where overflow is an error.
int16_t TBmxSolver::MultiplyVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  if (BmxVariantIsNull(left) || BmxVariantIsNull(right)) {
    BmxVariantSetNullValue(result);
    return 0;
  }
  if (!IsNumeric(left.Kind)) return -err::TypeMismatch;
  if (left.Kind == bvkInteger && right.Kind == bvkInteger) {
    BmxVariantSetInt64Value(result, WrapMul(I64(left), I64(right)));
    return 0;
  }
  double b = 0;
  // A right operand that is no number is a mismatch, never a silent 0.
  if (!NumberOf(right, b)) return -err::TypeMismatch;
  const double x = AsDouble(left) * b;
  if (!std::isfinite(x)) {
    ErrorText.clear();
    return -err::RealOverflow;
  }
  BmxVariantSetDoubleValue(result, x);
  return 0;
}

// The result is a real even for two integers: 7 by 2 gives 3.5 and 6 by 2 gives 3.0. DivVariants
// is the one that gives integers.
int16_t TBmxSolver::DivideVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  if (BmxVariantIsNull(left) || BmxVariantIsNull(right)) {
    BmxVariantSetNullValue(result);
    return 0;
  }
  if (!IsNumeric(left.Kind) || !IsNumeric(right.Kind)) return -err::TypeMismatch;
  const double divisor = AsDouble(right);
  if (divisor == 0) return -err::DivisionByZero;
  const double x = AsDouble(left) / divisor;
  if (!std::isfinite(x)) {
    ErrorText.clear();
    return -err::RealOverflow;
  }
  BmxVariantSetDoubleValue(result, x);
  return 0;
}

int16_t TBmxSolver::DivVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  return IntegerDivision(left, right, result, false);
}

int16_t TBmxSolver::ModVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  return IntegerDivision(left, right, result, true);
}

// Shared by DIV and MOD. The quotient is cut toward zero and the remainder has the sign of the
// dividend: -7 and 2 give -3 and -1. Reals are rounded to integers first, so 7.5 DIV 2 computes 8
// / 2 = 4; with StrictTypes on they are a mismatch. A real must fit 32 bits after rounding, an
// integer operand may use all 64.
int16_t TBmxSolver::IntegerDivision(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result,
                                    bool remainder) {
  if (BmxVariantIsNull(left) || BmxVariantIsNull(right)) {
    BmxVariantSetNullValue(result);
    return 0;
  }
  if (!IsNumeric(left.Kind) || !IsNumeric(right.Kind)) return -err::TypeMismatch;
  const auto range = [&]() {
    ErrorText.clear();
    return int16_t(-err::RealOverflow);
  };
  int64_t dividend = 0, divisor = 0;
  if (right.Kind == bvkInteger) {
    divisor = I64(right);
    if (divisor == 0) return -err::DivisionByZero;
    if (left.Kind == bvkInteger) {
      dividend = I64(left);
    } else {
      if (StrictTypes) return -err::TypeMismatch;
      if (!Round32(Dbl(left), dividend)) return range();
    }
  } else {
    if (StrictTypes) return -err::TypeMismatch;
    // The divisor the division uses is the rounded one, so that is the one
    // that must not be 0.
    if (!Round32(Dbl(right), divisor)) return range();
    // A divisor of 0.4 has been rounded to 0 by now and ends here.
    if (divisor == 0) return -err::DivisionByZero;
    if (left.Kind == bvkInteger) dividend = I64(left);
    else if (!Round32(Dbl(left), dividend)) return range();
  }
  // The smallest integer divided by -1 has no 64-bit quotient.
  if (divisor == -1 && dividend == std::numeric_limits<int64_t>::min()) {
    // The remainder is 0, but it is set by hand because the % operator is undefined for this pair
    // too.
    if (!remainder) return range();
    BmxVariantSetInt64Value(result, 0);
    return 0;
  }
  BmxVariantSetInt64Value(result, remainder ? dividend % divisor : dividend / divisor);
  return 0;
}

// --- Conversion ---------------------------------------------------------------------------

namespace {

// What the conversion of a value to another kind came to: the value made,
// or why not (for a text, the error of the text that is no time or date).
enum class TVariantConversion { Done, Mismatch, OutOfRange, InvalidTime, InvalidDate, InvalidTimeStamp };

// The helpers fill out and name the outcome but set no error text; ConvertVariant does that. An
// integer is minutes for a time (90 gives 01:30, 1439 is the last one) and a day count for a date
// or a time stamp, which then lies at midnight.
TVariantConversion ConvertIntegerVariant(int64_t n, int16_t kind, TBmxVariant& out) {
  switch (kind) {
    case bvkReal: BmxVariantSetDoubleValue(out, double(n)); break;
    case bvkString: BmxVariantSetStringValue(out, Wide(std::to_string(n))); break;
    case bvkTime:
      if (n < 0 || n > 1439) return TVariantConversion::OutOfRange;
      BmxVariantSetTimeValue(out, MinutesToBmxTicks(double(n)));
      break;
    case bvkDate:
      if (n < 0 || n > kMaxDayCount) return TVariantConversion::OutOfRange;
      BmxVariantSetDateValue(out, n);
      break;
    case bvkDateTime:
      if (n < 0 || n > kMaxDayCount) return TVariantConversion::OutOfRange;
      BmxVariantSetDateTimeValue(out, CombineTimeStamp(int32_t(n), 0));
      break;
    default: return TVariantConversion::Mismatch;
  }
  return TVariantConversion::Done;
}

TVariantConversion ConvertRealVariant(double x, int16_t kind, TBmxVariant& out) {
  switch (kind) {
    case bvkInteger: {
      int64_t n = 0;
      if (!Round64(x, n)) return TVariantConversion::OutOfRange;
      BmxVariantSetInt64Value(out, n);
      break;
    }
    case bvkString: BmxVariantSetStringValue(out, Wide(RealStr(x))); break;
    case bvkTime:
      // Written as a negated test so that a value that is no number fails it as well.
      if (!(x >= 0 && x < kMinutesPerDay)) return TVariantConversion::OutOfRange;
      BmxVariantSetTimeValue(out, MinutesToBmxTicks(x));
      break;
    case bvkDate: {
      int64_t n = 0;
      // The range is tested on the unrounded value, so -0.3 is refused although it would round to
      // day 0.
      if (!(x >= 0 && x <= double(kMaxDayCount)) || !Round64(x, n) || n > kMaxDayCount)
        return TVariantConversion::OutOfRange;
      BmxVariantSetDateValue(out, n);
      break;
    }
    case bvkDateTime: {
      TBmxTimeStamp ts;
      if (!DayNumberToStamp(x, ts)) return TVariantConversion::OutOfRange;
      BmxVariantSetDateTimeValue(out, ts);
      break;
    }
    default: return TVariantConversion::Mismatch;
  }
  return TVariantConversion::Done;
}

TVariantConversion ConvertTextVariant(const std::u16string& text, int16_t kind, TBmxVariant& out) {
  const std::string ansi = platform::WideToAnsi(text);
  switch (kind) {
    case bvkInteger: {
      // Not wholly an integer: a mismatch, as for a real.
      int64_t n = 0;
      if (StringToInt(text, n) != 0) return TVariantConversion::Mismatch;
      BmxVariantSetInt64Value(out, n);
      break;
    }
    case bvkReal: {
      // "." is the decimal point whatever the process locale says.
      size_t used = 0;
      const double x = ReadDecimal(ansi, used);
      // The number must take up the whole text: 12x is a mismatch, not 12.
      if (used == 0 || used != ansi.size() || !std::isfinite(x)) return TVariantConversion::Mismatch;
      BmxVariantSetDoubleValue(out, x);
      break;
    }
    case bvkTime: {
      int64_t ticks = 0;
      // Texts that are no time, date or time stamp get outcomes of their own, so that the error
      // can name what was expected.
      if (StringToBmxTicks(ansi, ticks) != 0) return TVariantConversion::InvalidTime;
      BmxVariantSetTimeValue(out, ticks);
      break;
    }
    case bvkDate: {
      int32_t packed = 0;
      if (StringToDatum(ansi, packed) != 0) return TVariantConversion::InvalidDate;
      BmxVariantSetDateValue(out, DatumInTage(packed));
      break;
    }
    case bvkDateTime: {
      TBmxTimeStamp ts;
      if (StringToBmxTimeStamp(ansi, ts) != 0) return TVariantConversion::InvalidTimeStamp;
      BmxVariantSetDateTimeValue(out, ts);
      break;
    }
    default: return TVariantConversion::Mismatch;
  }
  return TVariantConversion::Done;
}

// Times, dates and time stamps: every conversion they have is exact.
TVariantConversion ConvertTemporalVariant(const TBmxVariant& source, int16_t kind, TBmxVariant& out) {
  // A time has no date to give and a date no time, so those two pairs are mismatches. From a time
  // stamp, an integer or a date takes the day and a time takes the time of day.
  switch (source.Kind) {
    case bvkTime: {
      const int64_t ticks = I64(source);
      switch (kind) {
        case bvkInteger: BmxVariantSetInt64Value(out, BmxTicksToBmxTime(ticks)); break;
        case bvkReal: BmxVariantSetDoubleValue(out, BmxTicksToMinutes(ticks)); break;
        case bvkString: BmxVariantSetStringValue(out, Wide(BmxMSecsToString(BmxTicksToMSecs(ticks), 3))); break;
        case bvkDateTime: BmxVariantSetDateTimeValue(out, BmxTicksToBmxTimeStamp(ticks)); break;
        default: return TVariantConversion::Mismatch;
      }
      break;
    }
    case bvkDate: {
      const int64_t days = I64(source);
      switch (kind) {
        case bvkInteger: BmxVariantSetInt64Value(out, days); break;
        case bvkReal: BmxVariantSetDoubleValue(out, double(days)); break;
        case bvkString: BmxVariantSetStringValue(out, Wide(DatumToString(TageInDatum(int32_t(days))))); break;
        case bvkDateTime: BmxVariantSetDateTimeValue(out, CombineTimeStamp(int32_t(days), 0)); break;
        default: return TVariantConversion::Mismatch;
      }
      break;
    }
    default: {
      const TBmxTimeStamp ts = Stamp(source);
      switch (kind) {
        case bvkInteger: BmxVariantSetInt64Value(out, DatumInTage(ts.Date)); break;
        case bvkReal: BmxVariantSetDoubleValue(out, BmxTimeStampToBmxDateTime(ts)); break;
        case bvkString: BmxVariantSetStringValue(out, Wide(BmxTimeStampToString(ts, 3))); break;
        case bvkTime: BmxVariantSetTimeValue(out, MSecsToBmxTicks(ts.MSecs)); break;
        case bvkDate: BmxVariantSetDateValue(out, DatumInTage(ts.Date)); break;
        default: return TVariantConversion::Mismatch;
      }
      break;
    }
  }
  return TVariantConversion::Done;
}

}  // namespace

// Converts source to kind and stores it in destination. The value is built in out and copied at
// the end; an error sets destination to null and returns a negative number. Null stays null with
// strict, else it becomes the default value of kind, and this is decided even before equal kinds
// are copied.
int16_t TBmxSolver::ConvertVariant(TBmxVariant& destination, const TBmxVariant& source, int16_t kind, bool strict) {
  const int16_t from = source.Kind;
  if (from == bvkNull) {
    if (strict) BmxVariantSetNullValue(destination);
    else BmxVariantSetDefaultValue(destination, kind);
    return 0;
  }
  if (from == kind) {
    BmxVariantCopy(destination, source);
    return 0;
  }
  TBmxVariant out;
  const auto fail = [&](int16_t error) {
    BmxVariantSetNullValue(destination);
    return error;
  };
  const auto mismatch = [&]() { return fail(Mismatch(from, kind)); };
  // Kind 10 is an integer that the engine keeps apart (bits); integers
  // become it and it becomes an integer unchanged.
  if ((from == bvkInteger && kind == 10) || (from == 10 && kind == bvkInteger)) {
    BmxVariantCopy(destination, source);
    destination.Kind = kind;
    return 0;
  }
  if (IsClassType(from)) {
    const uint32_t id = source.Word32;
    if (kind == bvkInteger) BmxVariantSetInt64Value(out, id);
    else if (kind == bvkReal) BmxVariantSetDoubleValue(out, double(id));
    else if (kind == bvkString) BmxVariantSetStringValue(out, Wide("Object#" + std::to_string(id)));
    else if (IsClassType(kind)) {
      // Object id 0 refers to no object and passes as any class. Another id must belong to an
      // object whose class is the target or has it as a base class.
      if (id != 0) {
        const int16_t objectClass = GetObjectClassId(int32_t(id));
        const int16_t target = EasyTypeToClassId(kind);
        if (objectClass != target && !TBmxCoder::IsBaseClass(objectClass, target)) return mismatch();
      }
      BmxVariantCopy(out, source);
      out.Kind = kind;
    } else {
      return mismatch();
    }
    BmxVariantCopy(destination, out);
    return 0;
  }
  TVariantConversion made = TVariantConversion::Done;
  switch (from) {
    case bvkInteger: made = ConvertIntegerVariant(I64(source), kind, out); break;
    case bvkReal: made = ConvertRealVariant(Dbl(source), kind, out); break;
    case bvkString:
      // An empty text becomes null without an error. The test relies on the numbering of the
      // kinds, those it covers lying between bvkInteger and bvkDateTime.
      if (source.Text.empty() && kind >= bvkInteger && kind <= bvkDateTime) {
        BmxVariantSetNullValue(destination);
        return 0;
      }
      made = ConvertTextVariant(source.Text, kind, out);
      break;
    case bvkTime:
    case bvkDate:
    case bvkDateTime: made = ConvertTemporalVariant(source, kind, out); break;
    case bvkOleObject: return mismatch();
    default:
      // Empty, marks, bytes and untyped values have no conversions; the
      // destination is left as it is.
      return 0;
  }
  switch (made) {
    case TVariantConversion::Done: break;
    case TVariantConversion::Mismatch: return mismatch();
    case TVariantConversion::OutOfRange: ErrorText.clear(); return fail(-err::RealOverflow);
    // The text that could not be read goes into ErrorText before fail sets the destination to
    // null.
    case TVariantConversion::InvalidTime: ErrorText = source.Text; return fail(-err::InvalidTime);
    case TVariantConversion::InvalidDate: ErrorText = source.Text; return fail(-err::InvalidDate);
    case TVariantConversion::InvalidTimeStamp: ErrorText = source.Text; return fail(-err::InvalidDateTime);
  }
  BmxVariantCopy(destination, out);
  return 0;
}

// Differs from the overload above only in the order of the last two parameters, so the argument
// types pick the one that is called. A mismatch is thrown as ETypeMismatch; other errors, such as
// RealOverflow, are returned.
int16_t TBmxSolver::ConvertVariant(TBmxVariant& destination, const TBmxVariant& value, bool nullable,
                                   int16_t targetKind) {
  const int16_t result = ConvertVariant(destination, value, targetKind, nullable);
  if (result == -err::TypeMismatch) throw ETypeMismatch("Type mismatch: " + platform::WideToAnsi(ErrorText));
  return result;
}

// --- Script objects -------------------------------------------------------------------------

int16_t TBmxSolver::CreateObject(int16_t classId) {
  TEasyObjectClass* c = EasyObjectClasses().GetClass(classId);
  if (!c) return 0;
  size_t slot = Objects.size();
  if (Objects.size() >= size_t(MaxObjects)) {
    // Looks for the first gap; reaching the end means that the list is full.
    for (slot = 0; slot < Objects.size() && Objects[slot]; ++slot) {
    }
    if (slot == Objects.size()) return 0;
  }
  std::unique_ptr<TEasyObject> object = c->CreateInstance(Session, classId);
  if (!object) return 0;
  object->ObjectId = uint16_t(slot + 1);
  if (slot == Objects.size()) Objects.push_back(std::move(object));
  else Objects[slot] = std::move(object);
  return int16_t(slot + 1);
}

void TBmxSolver::DeleteObject(int16_t objectId) {
  // The entry is emptied but not removed, since the ids of the later objects depend on their
  // places.
  if (IsValidObjectId(objectId)) Objects[size_t(objectId - 1)].reset();
}

bool TBmxSolver::IsValidObjectId(int32_t objectId) const {
  return objectId >= 1 && objectId <= int32_t(Objects.size()) && Objects[size_t(objectId - 1)];
}

TEasyObject* TBmxSolver::GetEasyObject(int32_t objectId) const {
  return IsValidObjectId(objectId) ? Objects[size_t(objectId - 1)].get() : nullptr;
}

// Gives 0 for an id that has no object.
int16_t TBmxSolver::GetObjectClassId(int32_t objectId) const {
  const TEasyObject* o = GetEasyObject(objectId);
  return o ? o->ClassId : int16_t(0);
}

TEasyObject* TBmxSolver::FindFirstObjectWithClass(int16_t classId) const {
  for (const auto& o : Objects)
    if (o && o->ClassId == classId) return o.get();
  return nullptr;
}

int16_t TBmxSolver::FindClass(std::string_view name) const { return EasyObjectClasses().FindClass(name); }

// A function number is the class's distance from FirstClassId times FunctionsPerClass, plus the
// member number less 1. So 2 * FunctionsPerClass + 4 stands for member 5 of class FirstClassId +
// 2. A negative number gives empty attributes.
TMemberAttributes TBmxSolver::GetFunctionAttributes(int32_t functionId) const {
  if (functionId < 0) return {};
  return EasyObjectClasses().GetMemberAttributes(FirstClassId + functionId / FunctionsPerClass,
                                                 functionId % FunctionsPerClass + 1);
}

int16_t TBmxSolver::GetFunctionObjectId(int32_t functionId) const {
  if (functionId < 0) return 0;
  const TEasyObject* o = FindFirstObjectWithClass(int16_t(FirstClassId + functionId / FunctionsPerClass));
  return o ? int16_t(o->ObjectId) : int16_t(0);
}

// Calls a function that is written without an object, on the first object of its class. Errors are
// positive here, unlike in the arithmetic above.
int16_t TBmxSolver::ExecuteFunction(int32_t functionId, TUserStackEntry* entries, bool flag) {
  const int16_t objectId = GetFunctionObjectId(functionId);
  if (objectId == 0) return err::ObjectExpected;
  const int32_t rest = functionId % FunctionsPerClass;
  // The last number of a class's range stands for member 0, which has no number under the usual
  // member - 1 scheme.
  const uint16_t member = rest == FunctionsPerClass - 1 ? uint16_t(0) : uint16_t(rest + 1);
  // The second entry carries the id of the object the member is called on.
  if (entries) entries[1].Value = uint64_t(uint32_t(objectId));
  return CallMember(objectId, member, entries, flag, false);
}

int16_t TBmxSolver::CallMember(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag,
                               bool propertyRead) {
  TEasyObject* o = GetEasyObject(objectId);
  if (!o) return err::ObjectExpected;
  return o->CallMember(member, entries, flag, propertyRead);
}

int16_t TBmxSolver::ExecuteMethod(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag) {
  return CallMember(objectId, member, entries, flag, false);
}

int16_t TBmxSolver::SetPropertyValue(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag) {
  // Makes the same call as ExecuteMethod; only GetPropertyValue sets the propertyRead flag.
  return CallMember(objectId, member, entries, flag, false);
}

int16_t TBmxSolver::GetPropertyValue(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag) {
  return CallMember(objectId, member, entries, flag, true);
}

TMemberAttributes TBmxSolver::GetMemberAttributes(int16_t classId, int32_t member) const {
  return EasyObjectClasses().GetMemberAttributes(classId, member);
}

// Asks the object for its last error text through member 0. The empty string is pushed first, as
// the place for the result, and the object id after it, so they come off in the reverse order. The
// result of the call is not looked at: for an id without an object the pushed empty string comes
// back. Longer texts are cut to 255 characters.
std::string TBmxSolver::GetLastObjectErrorDesc(int16_t objectId) {
  TUserStackBuilder stack;
  stack.NewStack();
  stack.PushString(u"");
  stack.PushInt32(objectId);
  CallMember(objectId, 0, stack.GetEntries(), true, false);
  stack.PopInt32();
  std::string text = platform::WideToAnsi(stack.PopString());
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace brenmox::bmxcoresolver
