// Running sums: every aggregate over a column walked record by record,
// compared with Python's statistics module on the same values, nulls,
// MAXN and MINN, levels and intermediate sums, PICK's condition, nesting,
// and aggregates over one variable during a selection.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;

// Fixture for walks over table V. A test calls Fill first, compiles its aggregates with Code, lets
// Run feed the records to them one at a time, and then reads each total with Value. Evaluating a
// code afterwards reads what the walk accumulated, so Value can be called repeatedly, and also
// between a clear and a further update.
class Sums : public ::testing::Test {
protected:
  // Table V in slot 1: one nullable Float column X with the values given
  // (NaN stands for null).
  void Fill(const std::vector<double>& values) {
    Table = &S.AddTable("V", 5, {{"X", bctFloat, 4, cdfMayBeNull}, {"N", bctLongInt}});
    for (size_t i = 0; i < values.size(); ++i) {
      std::vector<uint8_t> record = Table->NewRecord();
      // Only NaN differs from itself, so this comparison picks out the values that stand for null.
      SetColumn(*Table, record, 1, values[i] != values[i] ? Null() : Real(values[i]));
      // N holds the record number from 1 on, which gives conditions such as N < 3 something to
      // select by.
      SetColumn(*Table, record, 2, Int(int64_t(i + 1)));
      Table->Add(record);
    }
    One.set(1);
  }
  std::string Code(std::u16string_view text) {
    std::string code;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function returning
    // void. After a failure the caller still gets whatever code was written.
    EXPECT_EQ(S.Compile(text, code, 1), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return code;
  }
  TBmxVariant Value(const std::string& code) {
    TBmxVariant v;
    EXPECT_EQ(S.Eval(code, v), 0);
    return v;
  }
  // One run over every record.
  void Run(const TBmxRltnIdxSet& set) {
    // The clear has to come before the walk. Without it a second Run would add to the first one's
    // totals, and a sum of 115.75 would become 231.5.
    S.Solver().ClearSummen(0, set, false);
    for (int16_t r = S.Accessor(1).First(); r == 0; r = S.Accessor(1).Next()) EXPECT_EQ(S.Solver().CheckSummen(set), 0);
  }

  TTestSession S;
  TTestRelation* Table = nullptr;
  TBmxRltnIdxSet One;
};

TEST_F(Sums, AggregatesAgreeWithPythonsStatistics) {
  // Python: d = [4, 8, 15, 16, 23, 42, -7, 3.5, 0.25, 11]; sum(d) 115.75,
  // statistics.fmean(d) 11.575, max 42, min -7, len 10, the third greatest
  // 16 and the third smallest 3.5.
  Fill({4, 8, 15, 16, 23, 42, -7, 3.5, 0.25, 11});
  const std::string sum = Code(u"Sum(X)"), avg = Code(u"Avg(X)"), max = Code(u"Max(X)"), min = Code(u"Min(X)"),
                    count = Code(u"Count(X)"), first = Code(u"First(X)"), last = Code(u"Last(X)"),
                    maxn = Code(u"MaxN(X)"), minn = Code(u"MinN(X)"), mean = Code(u"Mean(X)");
  S.Solver().SetStrictTypes(true);
  Run(One);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(Value(sum)), 115.75);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(Value(avg)), 11.575);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(Value(mean)), 11.575);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(max)), 42);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(min)), -7);
  EXPECT_EQ(BmxVariantGetInt64(Value(count)), 10);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(first)), 4);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(last)), 11);
  // In descending order the values begin 42, 23, 16, and in ascending order -7, 0.25, 3.5, so the
  // third place from each end is expected here.
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(maxn)), 16);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(minn)), 3.5);
  // A second run starts afresh.
  Run(One);
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(Value(sum)), 115.75);
  EXPECT_EQ(BmxVariantGetInt64(Value(count)), 10);
  // Two runs and all the evaluations must leave no entry behind in the solver's Values.
  EXPECT_EQ(S.Solver().Values.GetCount(), 0);
}

TEST_F(Sums, NullsMakeTheSumNullAndAreNotCounted) {
  const double null = std::numeric_limits<double>::quiet_NaN();
  Fill({1, null, 2});
  const std::string sum = Code(u"Sum(X)"), count = Code(u"Count(X)"), avg = Code(u"Avg(X)"),
                    first = Code(u"First(X)"), last = Code(u"Last(X)");
  // Set before the walk, because the records are read during Run and the null has to arrive there
  // as a null.
  S.Solver().SetStrictTypes(true);
  Run(One);
  EXPECT_TRUE(BmxVariantIsNull(Value(sum)));
  EXPECT_EQ(BmxVariantGetInt64(Value(count)), 2);
  // The divisor is the number of values present, not of records: (1 + 2) / 2 = 1.5, where three
  // records would give 1.
  EXPECT_DOUBLE_EQ(BmxVariantGetDouble(Value(avg)), 1.5);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(first)), 1);
  EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(Value(last)), 2);
}

TEST_F(Sums, ThirdGreatestAndSmallest) {
  struct TCase {
    std::vector<double> Values;
    double MaxN;
    double MinN;
  };
  // For {5, 9, 7, 3} the descending order 9, 7, 5 gives MaxN 5 and the ascending order 3, 5, 7
  // gives MinN 7. Equal values each take a place of their own, so {2, 2, 2, 1} gives 2 both ways.
  const TCase cases[] = {
      {{5, 9, 7, 3}, 5, 7},
      {{-5, -3, -1}, -5, -1},  // below the kinds' default value
      {{2, 2, 2, 1}, 2, 2},
      {{1, 2}, 0, 0},  // no third value: the default stays
  };
  for (const TCase& c : cases) {
    // A new session for each case gives every table slot 1 and keeps the aggregates of one case
    // out of the next.
    TTestSession s;
    TTestRelation& t = s.AddTable("V", 5, {{"X", bctFloat}});
    for (double x : c.Values) {
      std::vector<uint8_t> record = t.NewRecord();
      SetColumn(t, record, 1, Real(x));
      t.Add(record);
    }
    std::string maxn, minn;
    ASSERT_EQ(s.Compile(u"MaxN(X)", maxn, 1), 0);
    ASSERT_EQ(s.Compile(u"MinN(X)", minn, 1), 0);
    TBmxRltnIdxSet one;
    one.set(1);
    s.Solver().ClearSummen(0, one, false);
    for (int16_t r = s.Accessor(1).First(); r == 0; r = s.Accessor(1).Next()) ASSERT_EQ(s.Solver().CheckSummen(one), 0);
    TBmxVariant v;
    ASSERT_EQ(s.Eval(maxn, v), 0);
    EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(v), c.MaxN) << c.Values.size();
    ASSERT_EQ(s.Eval(minn, v), 0);
    EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(v), c.MinN) << c.Values.size();
  }
}

// Random columns of few distinct values (so that ties are common), some
// nulls among them (read as nulls under strict types): every aggregate
// against the values sorted.
TEST(SumsModel, RandomColumnsAgreeWithTheSortedValues) {
  // The fixed seed makes each run repeat the same columns. The standard defines the output of
  // mt19937, and plain % is used instead of a distribution, whose results may differ between
  // libraries.
  std::mt19937 random(91);
  for (int round = 0; round < 150; ++round) {
    TTestSession s;
    TTestRelation& t = s.AddTable("V", 5, {{"X", bctFloat, 4, cdfMayBeNull}});
    s.Solver().SetStrictTypes(true);
    std::vector<double> present;
    bool nulls = false;
    // Zero to eight records, so empty columns and columns with fewer than three values come up as
    // well.
    const int count = int(random() % 9);
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> record = t.NewRecord();
      if (random() % 5 == 0) {
        SetColumn(t, record, 1, Null());
        nulls = true;
      } else {
        // Multiples of 1.5 from -4.5 to 4.5. They and their small sums are exact in binary, so
        // rounding cannot cause a difference.
        const double x = double(int(random() % 7) - 3) * 1.5;
        present.push_back(x);
        SetColumn(t, record, 1, Real(x));
      }
      t.Add(record);
    }
    const char16_t* words[] = {u"MaxN(X)", u"MinN(X)", u"Max(X)", u"Min(X)", u"Count(X)", u"Sum(X)"};
    std::vector<std::string> codes;
    for (const char16_t* word : words) {
      codes.emplace_back();
      ASSERT_EQ(s.Compile(word, codes.back(), 1), 0);
    }
    TBmxRltnIdxSet one;
    one.set(1);
    s.Solver().ClearSummen(0, one, false);
    for (int16_t r = s.Accessor(1).First(); r == 0; r = s.Accessor(1).Next()) ASSERT_EQ(s.Solver().CheckSummen(one), 0);
    std::vector<double> sorted = present;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    double sum = 0;
    for (const double x : present) sum += x;
    // Without a third (or any) value the kind's default stays: 0.
    const double expected[] = {n >= 3 ? sorted[n - 3] : 0, n >= 3 ? sorted[2] : 0, n ? sorted[n - 1] : 0,
                               n ? sorted[0] : 0,           double(n),              sum};
    std::string values;
    for (const double x : present) values += std::to_string(x) + " ";
    for (size_t w = 0; w < std::size(words); ++w) {
      TBmxVariant v;
      ASSERT_EQ(s.Eval(codes[w], v), 0);
      // Comparing with a string view compares the characters; two char16_t pointers would only be
      // compared by address.
      if (words[w] == std::u16string_view(u"Sum(X)") && nulls) {
        EXPECT_TRUE(BmxVariantIsNull(v)) << values;  // a null makes the sum null
        continue;
      }
      EXPECT_DOUBLE_EQ(BmxVariantGetAsExtended(v), expected[w]) << platform::WideToAnsi(words[w]) << " of " << values;
    }
  }
}

TEST_F(Sums, LevelsAndIntermediateSumsClearApart) {
  Fill({1, 2, 3});
  const std::string sum2 = Code(u"Sum[2](X)"), max2 = Code(u"Max[2](X)"), first = Code(u"First(X)"),
                    sum3 = Code(u"Sum[3](X)"), zsum = Code(u"ZSum(X)"), zcount = Code(u"ZCount(X)"),
                    sum = Code(u"Sum(X)");
  Run(One);
  const auto number = [&](const std::string& code) { return BmxVariantGetAsExtended(Value(code)); };
  EXPECT_EQ(number(sum2), 6);
  EXPECT_EQ(number(zcount), 3);
  // Clears level 2 alone. Sum[2] and Max[2] fall back to 0, while the aggregates of level 3 and
  // the intermediate ones keep their 6.
  S.Solver().ClearSummen(2, One, false);
  EXPECT_EQ(number(sum2), 0);
  EXPECT_EQ(number(max2), 0);
  EXPECT_EQ(number(first), 1);  // FIRST, LAST and PICK stay
  EXPECT_EQ(number(sum3), 6);   // another level stays
  EXPECT_EQ(number(zsum), 6);
  // With true the call reaches the intermediate sums instead: ZSum and ZCount become 0, and the
  // ordinary sums stay.
  S.Solver().ClearSummen(0, One, true);
  EXPECT_EQ(number(zsum), 0);
  EXPECT_EQ(number(zcount), 0);
  EXPECT_EQ(number(sum), 6);
  EXPECT_EQ(number(sum3), 6);
}

TEST_F(Sums, OnlyAggregatesWithinTheSetAreUpdated) {
  Fill({1, 2, 3});
  TTestRelation& other = S.AddTable("W", 5, {{"Y", bctLongInt}});
  std::vector<uint8_t> record = other.NewRecord();
  SetColumn(other, record, 1, Int(100));
  other.Add(record);
  // W stands on its record with Y = 100, so a total of 0 for Sum(W.Y) comes from the set passed to
  // CheckSummen and not from a missing record.
  S.Accessor(2).First();
  const std::string overV = Code(u"Sum(X)"), overW = Code(u"Sum(W.Y)"), both = Code(u"Sum(X + W.Y)"),
                    constant = Code(u"Count(1)"), ofSums = Code(u"Sum(Sum(X))");
  TBmxRltnIdxSet all;
  all.set(1);
  all.set(2);
  S.Solver().ClearSummen(0, all, false);
  // The aggregate of aggregates goes with slot 0, so it is cleared by a set that includes that
  // slot.
  S.Solver().ClearSummen(0, IncludeRltnIdxFunc(all, 0), false);
  for (int16_t r = S.Accessor(1).First(); r == 0; r = S.Accessor(1).Next()) S.Solver().CheckSummen(One);
  const auto number = [&](const std::string& code) { return BmxVariantGetAsExtended(Value(code)); };
  EXPECT_EQ(number(overV), 6);
  EXPECT_EQ(number(overW), 0);
  EXPECT_EQ(number(both), 0);
  EXPECT_EQ(number(constant), 3);  // reads no relation: within every set
  // An aggregate of aggregates takes its step only with slot 0 in the set.
  EXPECT_EQ(number(ofSums), 0);
  // One step with slot 0 adds the finished Sum(X), 6, to the outer sum. V still stands on its last
  // record, yet Sum(X) stays 6 and does not become 9, so this step leaves the inner sum alone.
  S.Solver().CheckSummen(IncludeRltnIdxFunc(One, 0));
  EXPECT_EQ(number(ofSums), 6);
  EXPECT_EQ(number(overV), 6);
}

TEST_F(Sums, PickTakesTheLastValueWhoseConditionHolds) {
  Fill({10, 20, 30, 40});
  const std::string pick = Code(u"Pick(X, N < 3)");
  Run(One);
  // N < 3 holds for records 1 and 2, so Pick takes 10 and then 20; records 3 and 4 fail the
  // condition and do not replace it.
  EXPECT_EQ(BmxVariantGetAsExtended(Value(pick)), 20);
}

TEST_F(Sums, ANestedUpdateAndASelectionChangeNothing) {
  Fill({1, 2, 3});
  const std::string sum = Code(u"Sum(X)");
  // While SumsNesting is above zero CheckSummen still returns 0, as Run expects, but adds nothing.
  S.Vars().SumsNesting = 1;
  Run(One);
  S.Vars().SumsNesting = 0;
  EXPECT_EQ(BmxVariantGetAsExtended(Value(sum)), 0);

  const uint16_t v = uint16_t(S.Vars().NewVariable("v", false, bvkInteger));
  ASSERT_GT(v, 0);
  const std::string overVariable = Code(u"Sum(v)");
  Run(One);
  EXPECT_EQ(BmxVariantGetAsExtended(Value(overVariable)), 0);
  // The variable counted as 0 in the walk before, so the single step that follows brings its sum
  // to exactly 5.
  S.Vars().SetValueAsVariant(v, Int(5));
  S.Solver().CheckSummen(One);
  EXPECT_EQ(BmxVariantGetAsExtended(Value(overVariable)), 5);
  // During a selection a sum over a variable is neither updated nor cleared: another step would
  // have made it 10, and the clear would have made it 0.
  S.Solver().Selecting = true;
  S.Solver().CheckSummen(One);
  S.Solver().ClearSummen(0, One, false);
  EXPECT_EQ(BmxVariantGetAsExtended(Value(overVariable)), 5);
  EXPECT_EQ(BmxVariantGetAsExtended(Value(sum)), 0);  // cleared: it reads a column
  S.Solver().Selecting = false;
}

}  // namespace
}  // namespace brenmox::testing
