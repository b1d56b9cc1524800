/*
 * Checks decimal rounding of binary floating point values in each rounding mode. The routine
 * accepts a small relative error around a tie, so that a value such as 2.675 rounds as the decimal
 * text suggests and not as its stored bits do. Fixed cases cover ties, signs and negative digit
 * counts, and Python's exact decimal arithmetic supplies the answers for a larger generated set.
 * The remaining tests cover values that must come back unchanged, the allowance of each format and
 * the table of mode names.
 */
#include "valdrin/foundation/vlddecimalrounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "python_oracle.h"

namespace valdrin {
namespace {

// The double nearest to 2.675 lies slightly below it, so plain scaling would see less than a half
// and give 2.67. Treated as the tie 267.5, half-even picks 268 and half-down 267. Negative digits
// round left of the point: 1250 at -2 is the tie 12.5, which half-even turns into 1200.
TEST(VldDecimalRound, ToleratesTheRepresentationErrorOfTies) {
  struct Case {
    double Value;
    int Digits;
    tDecimalRoundingCtrl Mode;
    double Expected;
  };
  const Case cases[] = {
      {2.675, 2, drHalfUp, 2.68},    {2.675, 2, drHalfDown, 2.67},  {2.675, 2, drHalfEven, 2.68},
      {2.5, 0, drHalfEven, 2},       {3.5, 0, drHalfEven, 4},       {-2.5, 0, drHalfUp, -3},
      {-2.5, 0, drHalfDown, -2},     {2.5, 0, drHalfPos, 3},        {-2.5, 0, drHalfPos, -2},
      {2.5, 0, drHalfNeg, 2},        {-2.5, 0, drHalfNeg, -3},      {1234.5, -2, drHalfUp, 1200},
      {1234.5, -2, drRndUp, 1300},   {-1.2, 0, drRndNeg, -2},       {-1.2, 0, drRndPos, -1},
      {-1.8, 0, drRndDown, -1},      {-1.2, 0, drRndUp, -2},        {3.0, 0, drRndNeg, 3},
      {3.0, 0, drRndPos, 3},         {3.0, 0, drRndUp, 3},          {0.285, 2, drRndDown, 0.28},
      {1.005, 2, drHalfUp, 1.01},    {-0.125, 2, drHalfEven, -0.12}, {1250, -2, drHalfEven, 1200},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(DecimalRoundDbl(c.Value, c.Digits, c.Mode), c.Expected)
        << c.Value << " digits " << c.Digits << " mode " << int(c.Mode);
}

TEST(VldDecimalRound, AgreesWithPythonDecimalAwayFromTies) {
  if (!testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  // Decimal texts with at most 12 significant digits: the nearest double is
  // far outside the tolerance band of any other decimal result, so the
  // double rounding must give what exact decimal rounding gives.
  std::ostringstream cases;
  std::vector<std::pair<std::string, int>> inputs;
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced. This
  // generator must not start at zero, since shifts and exclusive-ors of zero stay zero.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 400; ++i) {
    // The remainder is 0 to 6, which gives -2 to 4 digits.
    const int digits = static_cast<int>(next() % 7) - 2;  // -2 .. 4
    const int scale = static_cast<int>(next() % 6);        // fraction digits of the value
    const int64_t mantissa = static_cast<int64_t>(next() % 100000000000ull) * ((next() & 1) ? -1 : 1);
    std::string text = std::to_string(std::llabs(mantissa));
    if (scale > 0) {
      // Pads with zeros so that a digit is left before the point: 7 with scale 3 becomes "0007"
      // and then "0.007".
      if (text.size() <= static_cast<size_t>(scale)) text.insert(0, scale + 1 - text.size(), '0');
      text.insert(text.size() - scale, ".");
    }
    // The sign goes in last, because the padding above counts digits only.
    if (mantissa < 0) text.insert(0, "-");
    inputs.emplace_back(text, digits);
  }
  // Exact ties and values on the digit grid, where the band keeps them put.
  for (const char* t : {"2.5", "-2.5", "0.125", "-0.375", "1234.5", "1250", "2.675", "1.005", "3", "-7.25"})
    for (int d : {-1, 0, 1, 2}) inputs.emplace_back(t, d);
  for (const auto& [text, digits] : inputs) cases << text << ' ' << digits << '\n';

  // Python has no modes for ties toward positive or negative, so the script picks half-up or
  // half-down by the sign of the value. The list of modes must keep the order of the enumeration
  // from drHalfEven to drRndUp, since the results are matched by position alone. The raised
  // precision leaves room for every digit that quantize has to keep.
  const std::vector<std::string> lines = testing::RunPython(
      "import sys\n"
      "from decimal import Decimal, getcontext, ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, \\\n"
      "    ROUND_FLOOR, ROUND_CEILING, ROUND_DOWN, ROUND_UP\n"
      "getcontext().prec = 60\n"
      "def q(v, d, mode):\n"
      "    return v.quantize(Decimal(1).scaleb(-d), rounding=mode)\n"
      "for line in open(sys.argv[1]):\n"
      "    t, d = line.split()\n"
      "    v, d = Decimal(t), int(d)\n"
      "    pos = ROUND_HALF_UP if v >= 0 else ROUND_HALF_DOWN\n"
      "    neg = ROUND_HALF_DOWN if v >= 0 else ROUND_HALF_UP\n"
      "    modes = [ROUND_HALF_EVEN, pos, neg, ROUND_HALF_DOWN, ROUND_HALF_UP,\n"
      "             ROUND_FLOOR, ROUND_CEILING, ROUND_DOWN, ROUND_UP]\n"
      "    print(' '.join(repr(float(q(v, d, m))) for m in modes))\n",
      cases.str());
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const double value = std::strtod(inputs[i].first.c_str(), nullptr);
    std::istringstream expected(lines[i]);
    // Starts after drNone, which does not round, and takes one word of the line per mode.
    for (int mode = drHalfEven; mode <= drRndUp; ++mode) {
      std::string e;
      expected >> e;
      const double want = std::strtod(e.c_str(), nullptr);
      const double got = DecimalRoundDbl(value, inputs[i].second, static_cast<tDecimalRoundingCtrl>(mode));
      EXPECT_DOUBLE_EQ(got, want) << inputs[i].first << " digits " << inputs[i].second << " mode "
                                  << DecimalRoundingCtrlStrs[mode].Abbr;
    }
  }
}

TEST(VldDecimalRound, SpecialValuesAndUnscalableValuesComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(DecimalRoundDbl(inf, 2, drHalfUp), inf);
  EXPECT_EQ(DecimalRoundDbl(-inf, 2, drRndPos), -inf);
  EXPECT_TRUE(std::isnan(DecimalRoundDbl(std::nan(""), 2, drHalfUp)));
  EXPECT_EQ(DecimalRoundDbl(2.675, 2, drNone), 2.675);
  // Scaling beyond 64-bit integers would have no defined result.
  EXPECT_EQ(DecimalRoundDbl(1e300, 2, drHalfUp), 1e300);
  // Scaled by 1000 this would be 1e20, past the 64-bit limit of about 9.22e18, so the value is
  // returned as it is.
  EXPECT_EQ(DecimalRoundDbl(1e17, 3, drRndUp), 1e17);
  // Ten to the power of 100000 overflows a double, and the negative power on the next line becomes
  // zero; neither can be used as a scale.
  EXPECT_EQ(DecimalRoundDbl(123.456, 100000, drHalfEven), 123.456);
  EXPECT_EQ(DecimalRoundDbl(123.456, -100000, drHalfEven), 123.456);
  // The smallest int32_t has no positive counterpart, so negating the digit count would overflow.
  EXPECT_EQ(DecimalRoundDbl(123.456, std::numeric_limits<int32_t>::min(), drHalfEven), 123.456);
  // Just inside the 64-bit range. Doubles of this size are 1024 apart, so the value is already
  // whole.
  EXPECT_EQ(DecimalRoundDbl(9.2e18, 0, drHalfUp), 9.2e18);
}

TEST(VldDecimalRound, TypedWrappersUseTheirFormatsAllowance) {
  // The float nearest to 2.675 is off by about 5e-8, far more than the allowance for a double
  // would forgive, so each wrapper needs the allowance of its own format.
  EXPECT_FLOAT_EQ(DecimalRoundSgl(2.675f, 2, drHalfUp), 2.68f);
  EXPECT_FLOAT_EQ(DecimalRoundSgl(2.665f, 2, drHalfDown), 2.66f);
  EXPECT_EQ(DecimalRoundExt(2.675L, 2, drHalfUp), 268.0L / 100.0L);
}

TEST(VldDecimalRound, EpsilonsAndNotANumberTests) {
  float s;
  double d;
  long double e;
  CalcEpsValues(s, d, e);
  EXPECT_EQ(s, std::numeric_limits<float>::epsilon());
  EXPECT_EQ(d, std::numeric_limits<double>::epsilon());
  EXPECT_EQ(e, std::numeric_limits<long double>::epsilon());
  // The ratio is compared with 1 because both numbers are so tiny that an absolute tolerance of
  // 1e-9 would accept nearly anything.
  EXPECT_NEAR(kDecimalRoundDblMaxRelErr / (2.46875 * d), 1.0, 1e-9);
  EXPECT_NEAR(kDecimalRoundSglMaxRelErr / (2.46875 * s), 1.0, 1e-9);
  EXPECT_NEAR(kDecimalRoundExtMaxRelErr / (2.46875 * static_cast<double>(e)), 1.0, 1e-9);
  // Despite its name the test is also true for infinities of either sign.
  EXPECT_TRUE(IsNAN(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(IsNAN(std::nan("")));
  EXPECT_TRUE(IsNAN(-std::numeric_limits<long double>::infinity()));
  EXPECT_FALSE(IsNAN(1.0f));
  EXPECT_FALSE(IsNAN(0.0));
  EXPECT_FALSE(IsNAN(std::numeric_limits<double>::max()));
  EXPECT_TRUE(IsFpuCwOkForRounding());
}

TEST(VldDecimalRound, ModeNamesLoadInModeOrder) {
  // The entry put in beforehand must be gone afterwards: loading replaces the list instead of
  // adding to it.
  std::vector<std::pair<std::string, int>> names{{"stale", 99}};
  LoadDecimalRoundingCtrlAbbrs(names);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[0], (std::pair<std::string, int>{"None", 0}));
  EXPECT_EQ(names[5], (std::pair<std::string, int>{"HalfUp", 5}));
  EXPECT_EQ(names[9], (std::pair<std::string, int>{"RndUp", 9}));
  EXPECT_STREQ(DecimalRoundingCtrlStrs[drRndPos].Dscr, "Round toward positive. (a.k.a. Ceil ) ");
}

}  // namespace
}  // namespace valdrin

namespace valdrin {
namespace {

TEST(VldDecimalRound, DigitsBelowTheFormatsPrecisionLeaveTheValueAlone) {
  // 1e11 with four decimals asks for the 16th significant digit of a double.
  EXPECT_EQ(DecimalRoundDbl(1e11, 4, drHalfUp), 1e11);
  EXPECT_EQ(DecimalRoundDbl(-1e11, 4, drRndUp), -1e11);
  EXPECT_EQ(DecimalRoundDbl(123456789012.0, 3, drHalfEven), 123456789012.0);
}

}  // namespace
}  // namespace valdrin
