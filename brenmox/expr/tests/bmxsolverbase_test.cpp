// Value arithmetic, conversion and comparison of the solver, as tables of
// cases, and checked against SQLite where the two agree on the meaning.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxdate.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;

// A time is stored in ticks but reckoned in minutes: Time(1, 30) passes 90 minutes to the
// conversion. The factor 60.0 makes the argument a double.
TBmxVariant Time(int32_t hours, int32_t minutes) {
  TBmxVariant v;
  BmxVariantSetTimeValue(v, MinutesToBmxTicks(hours * 60.0 + minutes));
  return v;
}
// A date variant holds a day count, not the packed calendar date. The count of 1.1.0001 is 367,
// which the cases below use as a fixed point.
TBmxVariant Date(int32_t year, int32_t month, int32_t day) {
  TBmxVariant v;
  BmxVariantSetDateValue(v, DatumInTage(MakeBmxDate(year, month, day)));
  return v;
}
// msecs counts from midnight, so 43200000 is noon and 21600000 is 06:00.
TBmxVariant Stamp(int32_t year, int32_t month, int32_t day, int32_t msecs) {
  TBmxVariant v;
  BmxVariantSetDateTimeValue(v, BmxMakeBmxTimeStamp(MakeBmxDate(year, month, day), msecs));
  return v;
}
// Needed because AddVariants and SubtractVariants put their result into the left operand, which
// would otherwise destroy the case's own value.
TBmxVariant Copy(const TBmxVariant& v) {
  TBmxVariant c;
  BmxVariantCopy(c, v);
  return c;
}
// Puts the kind in front of the value, so one string comparison checks both: "int 3" and "real 3"
// differ.
std::string Show(const TBmxVariant& v) {
  switch (v.Kind) {
    case bvkInteger: return "int " + std::to_string(BmxVariantGetInt64(v));
    case bvkReal: {
      char b[64];
      // Seventeen significant digits tell any two doubles apart. Expected reals in the tables must
      // therefore be exact binary fractions such as 0.75; 0.1 would be shown as
      // 0.10000000000000001.
      std::snprintf(b, sizeof b, "real %.17g", BmxVariantGetDouble(v));
      return b;
    }
    case bvkString: return "string " + platform::WideToAnsi(v.Text);
    case bvkTime: return "time " + BmxTicksToString(4, BmxVariantGetInt64(v));
    case bvkDate: return "date " + DatumToString(TageInDatum(int32_t(BmxVariantGetInt64(v))));
    case bvkDateTime: return "stamp " + BmxTimeStampToString(BmxVariantGetAsTimeStamp(v), 4);
    case bvkNull: return "null";
    default: return "kind " + std::to_string(v.Kind);
  }
}

// Each test gets its own session and solver. Solver is a reference into S and so has to be
// declared after it. ErrorText stays in the solver between calls, which is why the loops clear it
// before each case.
class SolverBase : public ::testing::Test {
protected:
  TTestSession S;
  TBmxCoreSolver& Solver = S.Solver();
};

// --- Addition and subtraction -------------------------------------------------------------------------

struct TArithmetic {
  const char* Name;
  TBmxVariant Left, Right;
  char Op;  // '+' '-' '*' '/' 'D' (DIV) 'M' (MOD)
  // 0 for success, otherwise the negative error code the solver returns.
  int16_t Result;
  std::string Expected;  // Show() of the result, or the error text
};

std::vector<TArithmetic> ArithmeticCases() {
  std::vector<TArithmetic> c;
  const auto add = [&](const char* name, TBmxVariant l, TBmxVariant r, char op, int16_t result, std::string expected) {
    c.push_back({name, std::move(l), std::move(r), op, result, std::move(expected)});
  };
  add("int+int", Int(5), Int(7), '+', 0, "int 12");
  add("int+real", Int(5), Real(2.5), '+', 0, "real 7.5");
  // Beside an integer a time counts as whole minutes: 10 + 90 = 100, and the result is an integer,
  // not a time.
  add("int+time in whole minutes", Int(10), Time(1, 30), '+', 0, "int 100");
  add("int+date", Int(3), Date(2006, 2, 1), '+', 0, "int " + std::to_string(DatumInTage(MakeBmxDate(2006, 2, 1)) + 3));
  // The result takes the stamp's kind although the integer is on the left. The 1 is one day, and
  // 3600000 ms is the 01:00 that stays.
  add("int+stamp moves the stamp", Int(1), Stamp(2006, 2, 1, 3600000), '+', 0, "stamp 02.02.2006_01:00:00.000");
  add("real+time in minutes", Real(0.5), Time(0, 2), '+', 0, "real 2.5");
  add("real+stamp moves by days", Real(0.5), Stamp(2006, 2, 1, 0), '+', 0, "stamp 01.02.2006_12:00:00.000");
  add("string+string", Text(u"a"), Text(u"b"), '+', 0, "string ab");
  // The text names the right operand's kind first and the left one's second. Integers are not
  // turned into text silently.
  add("string+int", Text(u"a"), Int(1), '+', -44, "Integer->String");
  // Times wrap at 1440 minutes: 1439 + 2 = 1441 leaves 1, which is 00:01.
  add("23:59 plus 2 minutes", Time(23, 59), Int(2), '+', 0, "time 00:01:00.000");
  add("time plus real minutes", Time(10, 0), Real(1.5), '+', 0, "time 10:01:30.000");
  // Wraps downwards too: 30 - 1441 = -1411, and adding 1440 gives 29 minutes.
  add("time minus 1441 minutes wraps", Time(0, 30), Int(1441), '-', 0, "time 00:29:00.000");
  add("time+time", Time(1, 0), Time(1, 0), '+', -44, "Time->Time");
  add("date+days", Date(2006, 2, 28), Int(1), '+', 0, "date 01.03.2006");
  // The amount is rounded, not the sum: 2.5 becomes the even 2, so 1 February moves to the 3rd.
  // The 0.5 subtracted further below becomes 0 in the same way and leaves the date as it is.
  add("date+real halves to even", Date(2006, 2, 1), Real(2.5), '+', 0, "date 03.02.2006");
  add("date+date", Date(2006, 2, 1), Date(2006, 2, 1), '+', -44, "Date->Date");
  add("stamp+int days", Stamp(2006, 12, 31, 0), Int(1), '+', 0, "stamp 01.01.2007_00:00:00.000");
  add("stamp+real days", Stamp(2006, 2, 1, 0), Real(0.25), '+', 0, "stamp 01.02.2006_06:00:00.000");
  // A null on either side makes the result null and is no error.
  add("null+int", Null(), Int(1), '+', 0, "null");
  add("int+null", Int(1), Null(), '+', 0, "null");
  // The integer is taken as a day count. The difference of one day comes back in milliseconds,
  // unlike stamp minus date or stamp minus stamp, which give days as a real.
  add("int-stamp in ms", Int(DatumInTage(MakeBmxDate(2006, 2, 2))), Stamp(2006, 2, 1, 0), '-', 0, "int 86400000");
  add("real-stamp as stamp", Real(DatumInTage(MakeBmxDate(2006, 2, 2)) + 0.5), Stamp(2006, 2, 1, 0), '-', 0,
      "stamp 12:00:00.000");
  add("time-time in minutes", Time(10, 30), Time(10, 0), '-', 0, "real 30");
  add("date-date in days", Date(2006, 3, 1), Date(2006, 2, 1), '-', 0, "int 28");
  add("date-real rounded", Date(2006, 3, 1), Real(0.5), '-', 0, "date 01.03.2006");
  add("stamp-date in days", Stamp(2006, 2, 2, 43200000), Date(2006, 2, 1), '-', 0, "real 1.5");
  add("stamp-stamp in days", Stamp(2006, 2, 2, 0), Stamp(2006, 2, 1, 21600000), '-', 0, "real 0.75");
  add("string-string", Text(u"ab"), Text(u"b"), '-', -44, "String->String");
  // An integer sum wraps from the largest to the smallest value and reports success, while a real
  // sum that overflows is refused with -43.
  add("wrapping integer sum", Int(std::numeric_limits<int64_t>::max()), Int(1), '+', 0,
      "int " + std::to_string(std::numeric_limits<int64_t>::min()));
  add("real overflow", Real(1e308), Real(1e308), '+', -43, "");
  // Multiplication and division.
  add("int*int", Int(-6), Int(7), '*', 0, "int -42");
  add("int*real", Int(3), Real(0.5), '*', 0, "real 1.5");
  // The date enters as its day count, 2 * 367 = 734, and the product is real even though both
  // factors are whole.
  add("int*date uses the day count", Int(2), Date(1, 1, 1), '*', 0, "real 734");
  add("string*int", Text(u"x"), Int(2), '*', -44, "");
  add("int*string is no silent 0", Int(2), Text(u"x"), '*', -44, "");
  add("1/2 is real", Int(1), Int(2), '/', 0, "real 0.5");
  add("int/0", Int(1), Int(0), '/', -178, "");
  add("real/0.0", Real(1), Real(0), '/', -178, "");
  add("7 DIV 2", Int(7), Int(2), 'D', 0, "int 3");
  // DIV cuts towards zero, so -3.5 becomes -3. MOD fits it and takes the dividend's sign: -3 * 2 +
  // -1 = -7.
  add("-7 DIV 2", Int(-7), Int(2), 'D', 0, "int -3");
  add("-7 MOD 2", Int(-7), Int(2), 'M', 0, "int -1");
  // Real operands are rounded before dividing: 7.6 becomes 8 and 8 DIV 2 is 4. Cutting the real
  // quotient 3.8 would give 3.
  add("7.6 DIV 2", Real(7.6), Int(2), 'D', 0, "int 4");
  add("7 DIV 2.4", Int(7), Real(2.4), 'D', 0, "int 3");
  // Both halves go to the even neighbour, 7.5 to 8 and 2.5 to 2, and 8 MOD 2 is 0.
  add("7.5 MOD 2.5 as 32-bit integers", Real(7.5), Real(2.5), 'M', 0, "int 0");
  add("DIV 0", Int(7), Int(0), 'D', -178, "");
  add("MOD 0.0", Int(7), Real(0.0), 'M', -178, "");
  // The zero test has to come after the rounding: 0.4 is not zero, but the divisor used is.
  add("DIV by a real that rounds to 0", Int(7), Real(0.4), 'D', -178, "");
  add("MOD by a real that rounds to 0", Real(7.0), Real(-0.3), 'M', -178, "");
  // The quotient would be 2^63, one more than a 64-bit integer holds, hence -43. The remainder is
  // exactly 0 and so is a valid result. In C++ both operations are undefined for these operands,
  // so neither may reach the plain operator.
  add("smallest integer DIV -1", Int(std::numeric_limits<int64_t>::min()), Int(-1), 'D', -43, "");
  add("smallest integer MOD -1", Int(std::numeric_limits<int64_t>::min()), Int(-1), 'M', 0, "int 0");
  // A real operand must fit into 32 bits once rounded; 1e12 is beyond 2147483647.
  add("real dividend beyond 32 bits", Real(1e12), Int(3), 'D', -43, "");
  add("DIV null", Int(7), Null(), 'D', 0, "null");
  return c;
}

TEST_F(SolverBase, ArithmeticOfEveryPairOfKinds) {
  for (TArithmetic& c : ArithmeticCases()) {
    TBmxVariant left = Copy(c.Left);
    TBmxVariant result;
    Solver.ErrorText.clear();
    int16_t r = 0;
    // Addition and subtraction work in place, so their result is fetched from left; the other four
    // operations fill result themselves.
    switch (c.Op) {
      case '+': r = Solver.AddVariants(left, c.Right); BmxVariantCopy(result, left); break;
      case '-': r = Solver.SubtractVariants(left, c.Right); BmxVariantCopy(result, left); break;
      case '*': r = Solver.MultiplyVariants(left, c.Right, result); break;
      case '/': r = Solver.DivideVariants(left, c.Right, result); break;
      case 'D': r = Solver.DivVariants(left, c.Right, result); break;
      default: r = Solver.ModVariants(left, c.Right, result); break;
    }
    EXPECT_EQ(r, c.Result) << c.Name;
    if (r == 0) {
      EXPECT_EQ(Show(result), c.Expected) << c.Name;
    } else {
      EXPECT_EQ(platform::WideToAnsi(Solver.ErrorText), c.Expected) << c.Name;
    }
  }
}

TEST_F(SolverBase, StrictTypesRefuseRealOperandsOfDivAndMod) {
  Solver.SetStrictTypes(true);
  TBmxVariant result;
  // Strict typing refuses a real on either side, even the whole number 2.0 in the next call, and
  // leaves division of two integers as it was.
  EXPECT_EQ(Solver.DivVariants(Real(7.6), Int(2), result), -44);
  EXPECT_EQ(Solver.ModVariants(Int(7), Real(2.0), result), -44);
  EXPECT_EQ(Solver.DivVariants(Int(7), Int(2), result), 0);
  EXPECT_EQ(BmxVariantGetInt64(result), 3);
}

// --- Conversion --------------------------------------------------------------------------------------------

struct TConversion {
  const char* Name;
  TBmxVariant Source;
  int16_t Kind;
  // Passed through to ConvertVariant; in this table it makes a difference for null sources.
  bool Strict;
  int16_t Result;
  std::string Expected;  // the destination's Show(), or the error text
};

std::vector<TConversion> ConversionCases() {
  std::vector<TConversion> c;
  const auto add = [&](const char* name, TBmxVariant s, int16_t kind, bool strict, int16_t result, std::string e) {
    c.push_back({name, std::move(s), kind, strict, result, std::move(e)});
  };
  add("int->real", Int(3), bvkReal, false, 0, "real 3");
  add("int->string", Int(-12), bvkString, false, 0, "string -12");
  add("int->time", Int(90), bvkTime, false, 0, "time 01:30:00.000");
  // A time must lie within one day, so 1439 is the last minute accepted. Conversion refuses 1440
  // where addition would wrap it.
  add("1440->time", Int(1440), bvkTime, false, -43, "");
  add("int->date", Int(732710), bvkDate, false, 0, "date " + DatumToString(TageInDatum(732710)));
  // With 1.1.0001 as day 367, 31.12.9999 is day 3652425, so this is the first count past the
  // calendar.
  add("3652426->date", Int(3652426), bvkDate, false, -43, "");
  add("int->stamp", Int(367), bvkDateTime, false, 0, "stamp 01.01.0001_00:00:00.000");
  add("int->automation", Int(1), bvkOleObject, false, -44, "Integer->OleObject");
  // Halves go to the even neighbour on both sides of zero: 2.5 to 2, and -3.5 to -4.
  add("real->int halves to even", Real(2.5), bvkInteger, false, 0, "int 2");
  add("real->int", Real(-3.5), bvkInteger, false, 0, "int -4");
  add("real->string", Real(2.25), bvkString, false, 0, "string 2.25");
  add("real->time", Real(1.5), bvkTime, false, 0, "time 00:01:30.000");
  add("real->time out of the day", Real(1440.0), bvkTime, false, -43, "");
  // A date has no time of day, so 367.6 is rounded to day 368, the 2nd of January. The stamp in
  // the next case keeps its fraction, and .5 becomes 12:00.
  add("real->date", Real(367.6), bvkDate, false, 0, "date 02.01.0001");
  add("real->stamp", Real(367.5), bvkDateTime, false, 0, "stamp 01.01.0001_12:00:00.000");
  add("real->int beyond 64 bits", Real(1e30), bvkInteger, false, -43, "");
  add("empty string->int", Text(u""), bvkInteger, false, 0, "null");
  add("empty string->real", Text(u""), bvkReal, false, 0, "null");
  add("empty string->date", Text(u""), bvkDate, false, 0, "null");
  add("empty string->time", Text(u""), bvkTime, false, 0, "null");
  add("empty string->stamp", Text(u""), bvkDateTime, false, 0, "null");
  add("string->int", Text(u"-42"), bvkInteger, false, 0, "int -42");
  // Text that is not a number is a type mismatch naming the two kinds. Malformed times, dates and
  // stamps have codes of their own, -140, -137 and -158, and report the offending text instead.
  add("'abc' as Integer is a mismatch", Text(u"abc"), bvkInteger, false, -44, "String->Integer");
  add("string->real with a point", Text(u"2.5"), bvkReal, false, 0, "real 2.5");
  add("string->real not wholly a number", Text(u"2.5x"), bvkReal, false, -44, "String->Real");
  add("string->time", Text(u"12:30"), bvkTime, false, 0, "time 12:30:00.000");
  add("bad time", Text(u"25:99"), bvkTime, false, -140, "25:99");
  add("string->date", Text(u"1.2.2006"), bvkDate, false, 0, "date 01.02.2006");
  add("bad date", Text(u"x.y.z"), bvkDate, false, -137, "x.y.z");
  add("bad stamp", Text(u"1.2.2006_99"), bvkDateTime, false, -158, "1.2.2006_99");
  add("time->int", Time(2, 30), bvkInteger, false, 0, "int 150");
  add("time->real", Time(0, 1), bvkReal, false, 0, "real 1");
  add("time->date", Time(0, 1), bvkDate, false, -44, "Time->Date");
  // A time has no date to give, so the stamp carries the time of day alone and is shown without a
  // date.
  add("time->stamp", Time(1, 0), bvkDateTime, false, 0, "stamp 01:00:00.000");
  add("date->int", Date(1, 1, 1), bvkInteger, false, 0, "int 367");
  add("date->string", Date(2006, 2, 1), bvkString, false, 0, "string 01.02.2006");
  add("date->time", Date(2006, 2, 1), bvkTime, false, -44, "Date->Time");
  add("date->stamp", Date(2006, 2, 1), bvkDateTime, false, 0, "stamp 01.02.2006_00:00:00.000");
  // Converting to an integer drops the time of day, here 5 ms. Converting to a real keeps it as a
  // fraction: 43200000 of 86400000 ms is 0.5.
  add("stamp->int", Stamp(1, 1, 1, 5), bvkInteger, false, 0, "int 367");
  add("stamp->real", Stamp(1, 1, 1, 43200000), bvkReal, false, 0, "real 367.5");
  add("stamp->time", Stamp(2006, 1, 1, 60000), bvkTime, false, 0, "time 00:01:00.000");
  add("stamp->date", Stamp(2006, 2, 1, 60000), bvkDate, false, 0, "date 01.02.2006");
  // Without strictness a null becomes the target kind's neutral value, 0 here; with it the null is
  // kept.
  add("null->int", Null(), bvkInteger, false, 0, "int 0");
  add("null->int strict", Null(), bvkInteger, true, 0, "null");
  add("null->string", Null(), bvkString, false, 0, "string ");
  return c;
}

TEST_F(SolverBase, ConversionOfEveryPairOfKinds) {
  for (TConversion& c : ConversionCases()) {
    // Starts with a value that no case expects, so a conversion that leaves its destination alone
    // is noticed. After a failure the destination must be null, not the old 99.
    TBmxVariant destination = Int(99);
    Solver.ErrorText.clear();
    const int16_t r = Solver.ConvertVariant(destination, c.Source, c.Kind, c.Strict);
    EXPECT_EQ(r, c.Result) << c.Name;
    if (r == 0) {
      EXPECT_EQ(Show(destination), c.Expected) << c.Name;
    } else {
      EXPECT_EQ(platform::WideToAnsi(Solver.ErrorText), c.Expected) << c.Name;
      EXPECT_TRUE(BmxVariantIsNull(destination)) << c.Name;
    }
  }
}

TEST_F(SolverBase, ConversionInPlaceAndOfObjects) {
  TBmxVariant v = Real(2.5);
  // Source and destination are the same variant, so the value has to be read before the
  // destination is cleared or its kind changed.
  EXPECT_EQ(Solver.ConvertVariant(v, v, bvkString, false), 0);
  EXPECT_EQ(v.Text, u"2.5");
  const int16_t id = Solver.CreateObject(RegisterExceptionClass());
  ASSERT_GT(id, 0);
  TBmxVariant object;
  // An object value consists of its class and the id that CreateObject returned; as text it shows
  // the id, and it can be converted to the general object kind.
  BmxVariantSetObjectValue(object, RegisterExceptionClass(), uint32_t(id));
  TBmxVariant out;
  EXPECT_EQ(Solver.ConvertVariant(out, object, bvkString, false), 0);
  EXPECT_EQ(out.Text, u"Object#" + platform::AnsiToWide(std::to_string(id)));
  EXPECT_EQ(Solver.ConvertVariant(out, object, bvkObject, false), 0);
  EXPECT_EQ(out.Kind, bvkObject);
  EXPECT_EQ(Solver.ConvertVariant(out, object, bvkTime, false), -44);
  // The tables layer's form raises for a pair no conversion joins.
  EXPECT_THROW(Solver.ConvertVariant(out, Text(u"abc"), true, bvkInteger), ETypeMismatch);
  EXPECT_EQ(Solver.ConvertVariant(out, Null(), true, bvkInteger), 0);
  EXPECT_TRUE(BmxVariantIsNull(out));
}

// --- Comparison --------------------------------------------------------------------------------------------

TEST_F(SolverBase, ComparisonOfEveryPairOfKinds) {
  // Result is 1 for less, 2 for equal, 3 for greater and 0 when the values have no order, as with
  // a null. Negative numbers are errors, and Text is compared only for those.
  struct TCase {
    const char* Name;
    TBmxVariant Left, Right;
    TStrCmpOptions Options;
    int16_t Result;
    std::string Text;
  };
  TCase cases[] = {
      {"3 = 3.0", Int(3), Real(3.0), 0, 2, ""},
      {"2 = day count 2", Int(2), [] {
         // Date() starts from a calendar date, whereas this case needs the bare day count 2, below
         // the 367 of 1.1.0001.
         TBmxVariant d;
         BmxVariantSetDateValue(d, 2);
         return d;
       }(), 0, 2, ""},
      {"int < real", Int(1), Real(1.5), 0, 1, ""},
      {"real > int", Real(2.5), Int(2), 0, 3, ""},
      {"int vs time in whole minutes", Int(90), Time(1, 30), 0, 2, ""},
      {"time vs real minutes", Time(0, 1), Real(0.5), 0, 3, ""},
      {"time vs time", Time(1, 0), Time(2, 0), 0, 1, ""},
      {"date vs date", Date(2006, 2, 1), Date(2006, 1, 1), 0, 3, ""},
      {"date vs stamp", Date(2006, 2, 1), Stamp(2006, 2, 1, 1), 0, 1, ""},
      {"stamp vs date", Stamp(2006, 2, 1, 0), Date(2006, 2, 1), 0, 2, ""},
      {"date vs time", Date(2006, 2, 1), Time(1, 0), 0, -44, "Date<->Time"},
      {"time vs date", Time(1, 0), Date(2006, 2, 1), 0, -44, "Time<->Date"},
      {"string vs int", Text(u"1"), Int(1), 0, -44, "String<->Integer"},
      {"abc = Abc without case", Text(u"abc"), Text(u"Abc"), 0, 2, ""},
      {"abc vs Abc with case", Text(u"abc"), Text(u"Abc"), scoCaseSensitive, 3, ""},
      {"null vs int", Null(), Int(1), 0, 0, ""},
      {"int vs null", Int(1), Null(), 0, 0, ""},
      {"stamp outside a stamp's dates", Int(-5), Stamp(2006, 2, 1, 0), 0, 0, ""},
  };
  for (TCase& c : cases) {
    Solver.ErrorText.clear();
    EXPECT_EQ(Solver.CompareVariants(c.Left, c.Right, c.Options), c.Result) << c.Name;
    if (c.Result < 0) {
      EXPECT_EQ(platform::WideToAnsi(Solver.ErrorText), c.Text) << c.Name;
    }
  }
  TBmxVariant ole, nullOle, other;
  auto object = std::make_shared<IBmxAutomationObject>();
  BmxVariantSetOleObjectValue(ole, object);
  BmxVariantSetOleObjectValue(other, std::make_shared<IBmxAutomationObject>());
  BmxVariantSetOleObjectValue(nullOle, nullptr);
  // Automation objects are compared by identity: the same object is equal, and two different ones
  // are merely not equal. Against null they do have an order, unlike other kinds: an object is
  // greater, and an empty reference is equal.
  EXPECT_EQ(Solver.CompareVariants(ole, ole, 0), 2);
  EXPECT_NE(Solver.CompareVariants(ole, other, 0), 2);
  EXPECT_EQ(Solver.CompareVariants(ole, Null(), 0), 3);
  EXPECT_EQ(Solver.CompareVariants(nullOle, Null(), 0), 2);
  // A variant that was never given a value raises an exception instead of returning a code.
  EXPECT_THROW(Solver.CompareVariants(TBmxVariant(), Int(1), 0), std::exception);
}

TEST_F(SolverBase, CompatibleAndComparableKinds) {
  // Rows read target, source, strict, expected. The first two say that a value of kind 2 may go
  // into kind 1 only when typing is not strict.
  struct TCase {
    int16_t Target, Source;
    bool Strict, Expected;
  } cases[] = {
      {1, 2, true, false}, {1, 2, false, true}, {3, 1, false, false}, {1, 10, true, true},  {2, 6, false, true},
      {2, 6, true, false}, {6, 4, true, true},  {4, 2, true, false},  {4, 2, false, true},  {254, 3, true, true},
      {1, 255, true, true}, {0, 1, false, false}, {8, 8, true, true}, {9, 1, false, false}, {11, 11, true, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Solver.IsCompatibleType(c.Target, c.Source, c.Strict), c.Expected)
        << c.Target << " <- " << c.Source << (c.Strict ? " strict" : "");
  EXPECT_TRUE(Solver.IsComparableType(2, 1));
  EXPECT_FALSE(Solver.IsComparableType(3, 1));
  const int16_t exception = RegisterExceptionClass();
  // A registered class fits the general object kind, but a general object does not fit a
  // particular class, as it might be of another one.
  EXPECT_TRUE(Solver.IsCompatibleType(bvkObject, exception, true));
  EXPECT_FALSE(Solver.IsCompatibleType(exception, bvkObject, true));
  EXPECT_TRUE(Solver.IsCompatibleType(exception, exception, true));
}

TEST_F(SolverBase, TypeFunctions) {
  EXPECT_EQ(GetTypeName(RegisterExceptionClass()), "Exception");
  EXPECT_EQ(GetTypeName(999), "<Unknown type>");
  EXPECT_EQ(DataTypeToEasyType(11), 3);
  EXPECT_EQ(DataTypeToEasyType(14), 254);
  // The two mappings are not inverse: data type 11 gives easy type 3, which leads back to 18. A
  // type without a counterpart gives -1 here and 0 for class ids, while an unknown class id
  // raises.
  EXPECT_EQ(EasyTypeToDataType(3), 18);
  EXPECT_EQ(EasyTypeToDataType(7), -1);
  EXPECT_EQ(ClassIdToEasyType(32), 7);
  EXPECT_EQ(EasyTypeToClassId(7), 32);
  EXPECT_EQ(EasyTypeToClassId(5), 0);
  EXPECT_THROW(ClassIdToEasyType(500), std::exception);
}

TEST_F(SolverBase, ObjectIdsAreReusedOnlyWhenTheListIsFull) {
  const int16_t cls = RegisterExceptionClass();
  const int32_t start = Solver.GetObjectCount();
  const int16_t first = Solver.CreateObject(cls);
  const int16_t second = Solver.CreateObject(cls);
  // The freed id is not handed out while the list can still grow, so an id kept by mistake does
  // not soon name a different object.
  Solver.DeleteObject(first);
  EXPECT_FALSE(Solver.IsValidObjectId(first));
  EXPECT_EQ(Solver.CreateObject(cls), second + 1);  // appended, not reused
  while (Solver.GetObjectCount() < bmxcoresolver::MaxObjects) ASSERT_GT(Solver.CreateObject(cls), 0);
  // The list is now at MaxObjects, and the freed entry still counts towards that length. Only here
  // is its id used again; with no free entry left, CreateObject returns 0.
  EXPECT_EQ(Solver.CreateObject(cls), first);
  EXPECT_EQ(Solver.CreateObject(cls), 0);
  EXPECT_GE(start, 0);
}

// --- Against SQLite ---------------------------------------------------------------------------------------------

class SqliteCheck {
public:
  // One prepared statement computes all results for a pair of operands. Columns 0 to 4 are sum,
  // difference, product, quotient and remainder, and 5 to 7 are less, equal and greater. A CASE
  // without ELSE gives null for a zero divisor.
  SqliteCheck() {
    sqlite3_open(":memory:", &Db);
    sqlite3_prepare_v2(Db,
                       "SELECT ?1 + ?2, ?1 - ?2, ?1 * ?2, CASE WHEN ?2 <> 0 THEN ?1 / ?2 END, "
                       "CASE WHEN ?2 <> 0 THEN ?1 % ?2 END, ?1 < ?2, ?1 = ?2, ?1 > ?2",
                       -1, &Statement, nullptr);
  }
  ~SqliteCheck() {
    // The statement must go first, because sqlite3_close refuses to close a connection that still
    // has one.
    sqlite3_finalize(Statement);
    sqlite3_close(Db);
  }
  // Binding by kind matters, since SQLite divides two integers as integers, 7 / 2 = 3, and
  // otherwise as reals. Parameters count from 1, result columns from 0. Any kind but integer is
  // bound as a real.
  void Bind(int i, const TBmxVariant& v) {
    if (v.Kind == bvkInteger) sqlite3_bind_int64(Statement, i, BmxVariantGetInt64(v));
    else sqlite3_bind_double(Statement, i, BmxVariantGetDouble(v));
  }
  sqlite3* Db = nullptr;
  sqlite3_stmt* Statement = nullptr;
};

TEST_F(SolverBase, IntegerAndRealArithmeticAgreesWithSqlite) {
  SqliteCheck sql;
  std::mt19937_64 random(22);
  // The bounds keep a product within 4e18, below the 64-bit limit of about 9.2e18. Beyond it
  // SQLite would go over to reals, and the two sides could no longer be compared as integers.
  std::uniform_int_distribution<int64_t> integers(-2000000000, 2000000000);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int round = 0; round < 2000; ++round) {
    const bool realLeft = pick(random) == 0, realRight = pick(random) == 0;
    int64_t a = integers(random), b = integers(random);
    // Leaves -12 to 12.
    if (pick(random) == 0) b = b % 13;  // small divisors, zero among them
    const TBmxVariant left = realLeft ? Real(double(a) / 7.0) : Int(a);
    const TBmxVariant right = realRight ? Real(double(b) / 3.0) : Int(b);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(sql.Statement);
    sql.Bind(1, left);
    sql.Bind(2, right);
    ASSERT_EQ(sqlite3_step(sql.Statement), SQLITE_ROW);
    // Reads the column in the kind the solver produced. Reals are compared exactly, as both sides
    // perform the same double operation.
    const auto column = [&](int i, const TBmxVariant& ours) {
      if (ours.Kind == bvkInteger) {
        EXPECT_EQ(BmxVariantGetInt64(ours), sqlite3_column_int64(sql.Statement, i));
      } else {
        EXPECT_EQ(BmxVariantGetDouble(ours), sqlite3_column_double(sql.Statement, i));
      }
    };
    TBmxVariant sum = Copy(left), difference = Copy(left), product, quotient, result;
    ASSERT_EQ(Solver.AddVariants(sum, right), 0);
    column(0, sum);
    ASSERT_EQ(Solver.SubtractVariants(difference, right), 0);
    column(1, difference);
    ASSERT_EQ(Solver.MultiplyVariants(left, right, product), 0);
    column(2, product);
    // b is tested only for an integer operand; a real one is tested by its own value.
    const bool zero = realRight ? BmxVariantGetDouble(right) == 0 : b == 0;
    if (!zero) {
      // With two integers the solver's "/" gives a real, 1 / 2 = 0.5, where SQLite gives 0, so DIV
      // is compared instead. With a real operand only the quotient is compared: MOD rounds its
      // operands, while SQLite's "%" cuts them.
      if (!realLeft && !realRight) {
        // SQLite's integer "/" and "%" are the dialect's DIV and MOD.
        ASSERT_EQ(Solver.DivVariants(left, right, result), 0);
        column(3, result);
        ASSERT_EQ(Solver.ModVariants(left, right, result), 0);
        column(4, result);
      } else {
        ASSERT_EQ(Solver.DivideVariants(left, right, quotient), 0);
        column(3, quotient);
      }
    }
    // Each comparison column is checked for true and for false, so exactly one of the codes 1, 2
    // and 3 can pass.
    const int16_t order = Solver.CompareVariants(left, right, 0);
    EXPECT_EQ(order == 1, sqlite3_column_int(sql.Statement, 5) == 1);
    EXPECT_EQ(order == 2, sqlite3_column_int(sql.Statement, 6) == 1);
    EXPECT_EQ(order == 3, sqlite3_column_int(sql.Statement, 7) == 1);
  }
}

}  // namespace
}  // namespace brenmox::testing
