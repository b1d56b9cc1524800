// Conditions: the three-valued truth tables in both modes, the relation
// positions that decide a result over a join (checked against a walk of the
// whole product), skip fields inserted on the first run, IN lists, wildcard
// and similarity tests, errors, and the key range that analysis derives on
// the primary accessor's index (checked against a plain filter of every
// record).

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/tests/bmxlangcases.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;

using cases::F;
using cases::T;
using cases::U;

class Conditions : public ::testing::Test {
protected:
  std::string Code(std::u16string_view text) {
    std::string code;
    EXPECT_EQ(S.Compile(text, code, 1), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return code;
  }
  bool Passt(std::string& code, uint8_t mode, int16_t* error = nullptr, uint16_t* levels = nullptr) {
    int16_t e = 0;
    uint16_t l = 0;
    const bool r = S.Solver().X_Passt(0, code, mode, e, l);
    if (error) *error = e;
    if (levels) *levels = l;
    EXPECT_EQ(S.Solver().Values.GetCount(), 0);
    return r;
  }
  bool Holds(std::u16string_view text, uint8_t mode = 3) {
    std::string code = Code(text);
    int16_t error = 0;
    const bool r = Passt(code, mode, &error);
    EXPECT_EQ(error, 0) << platform::WideToAnsi(text);
    return r;
  }
  // The truth value in the ordinary three-valued logic: mode 2 answers
  // "not false", and NOT keeps undetermined undetermined.
  uint8_t Truth(std::u16string_view text) {
    std::string code = Code(text);
    if (!Passt(code, 2)) return F;
    std::string negated = Code(u"not (" + std::u16string(text) + u")");
    return Passt(negated, 2) ? U : T;
  }

  TTestSession S;
};

TEST_F(Conditions, TruthTablesOfThreeValuedLogic) {
  AddShopTables(S, true);
  const auto& Operand = cases::TruthOperand;
  for (const cases::TTruthRow& row : cases::TruthRows) {
    const std::u16string left = u"(" + Operand[row.Left] + u")";
    EXPECT_EQ(Truth(u"not " + left), row.Not) << int(row.Left);
    for (uint8_t right = 0; right < 3; ++right) {
      const std::u16string r = u"(" + Operand[right] + u")";
      EXPECT_EQ(Truth(left + u" and " + r), row.And[right]) << int(row.Left) << " and " << int(right);
      EXPECT_EQ(Truth(left + u" or " + r), row.Or[right]) << int(row.Left) << " or " << int(right);
    }
  }
}

TEST_F(Conditions, AnalysisTruthTablesAreUndeterminedOnlyThroughUndeterminedOperands) {
  AddShopTables(S, true);
  const auto& Operand = cases::TruthOperand;
  for (const cases::TAnalysisRow& row : cases::AnalysisRows) {
    const std::u16string left = u"(" + Operand[row.Left] + u")";
    EXPECT_EQ(Holds(u"not " + left, 0), row.Not) << int(row.Left);
    for (uint8_t right = 0; right < 3; ++right) {
      const std::u16string r = u"(" + Operand[right] + u")";
      EXPECT_EQ(Holds(left + u" and " + r, 0), row.And[right]) << int(row.Left) << " and " << int(right);
      EXPECT_EQ(Holds(left + u" or " + r, 0), row.Or[right]) << int(row.Left) << " or " << int(right);
    }
  }
  // A single determined comparison is not undetermined; mode 1 answers
  // false whatever the condition.
  EXPECT_FALSE(Holds(u"1 = 1", 0));
  EXPECT_FALSE(Holds(u"1 = 1", 1));
}

TEST_F(Conditions, ComparisonsOfEveryOperator) {
  AddShopTables(S, true);
  for (const cases::TComparison& c : cases::Comparisons) EXPECT_EQ(Holds(c.Text), c.Holds) << platform::WideToAnsi(c.Text);
}

TEST_F(Conditions, NullOperandsMakeComparisonsFalse) {
  AddShopTables(S, true);
  const bool strict = S.Solver().SetStrictTypes(true);
  EXPECT_FALSE(Holds(u"null = 1"));
  EXPECT_FALSE(Holds(u"null <> 1"));
  EXPECT_FALSE(Holds(u"not (null = 1) and null = 1"));
  S.Solver().SetStrictTypes(strict);
}

TEST_F(Conditions, ANullColumnReadsAsItsDefaultWhereverItStandsWithoutStrictTypes) {
  // One record whose columns are all null.
  TTestRelation& nulls = S.AddTable("Nulls", 5,
                                    {{"A", bctLongInt, 0, cdfMayBeNull},
                                     {"R", bctFloat, 2, cdfMayBeNull},
                                     {"S", bctString, 10, cdfMayBeNull}});
  std::vector<uint8_t> record = nulls.NewRecord();
  nulls.AppendRecord(record, nullptr);
  S.Accessor(1).First();
  struct TCase {
    const char16_t* Text;
    bool Loose, Strict;
  };
  const TCase cases[] = {
      {u"A < 5", true, false},          {u"A + 0 < 5", true, false},   {u"A = 0", true, false},
      {u"0 = A", true, false},          {u"A > 0", false, false},      {u"A from -1 upto 1", true, false},
      {u"A in [2, 0]", true, false},    {u"R <= 0", true, false},      {u"R * 1 <= 0", true, false},
      {u"S = ''", true, false},         {u"S + '' = ''", true, false}, {u"A < 5 and R = 0", true, false},
      {u"not (A <> 0)", true, true},    {u"A", false, false},
  };
  for (const bool plans : {true, false}) {
    S.Solver().SetPlansEnabled(plans);
    for (const bool strict : {false, true}) {
      const bool before = S.Solver().SetStrictTypes(strict);
      for (const TCase& c : cases) {
        // Twice: the second run has its skip fields and may take a plan.
        EXPECT_EQ(Holds(c.Text), strict ? c.Strict : c.Loose)
            << platform::WideToAnsi(c.Text) << (strict ? " strict" : "") << (plans ? "" : " without plans");
        std::string code = Code(c.Text);
        Passt(code, 3);
        EXPECT_EQ(Passt(code, 3), strict ? c.Strict : c.Loose) << platform::WideToAnsi(c.Text);
      }
      S.Solver().SetStrictTypes(before);
    }
  }
  S.Solver().SetPlansEnabled(true);
}

TEST_F(Conditions, FailuresAreErrorsWithTheirPlace) {
  AddShopTables(S, true);
  struct TCase {
    std::string Code;
    int16_t Error;
  };
  const std::string qty = Code(u"Qty");
  const TCase cases[] = {
      {qty + char(tgFrom) + char(tgInt8) + char(1), 48},          // FROM without UPTO
      {qty + char(tgInt8) + char(1), 56},                         // something after the condition
      {std::string(1, char(tgOpen)) + qty, 56},                   // no closing parenthesis
      {qty + char(tgHas) + char(tgInt8) + char(1), 45},           // contains on numbers
      {qty + char(tgIn) + char(tgInt8) + char(1), 56},            // IN without a list
      {qty + char(tgIn) + char(tgAll), 44},                       // IN ALL with a number
      {qty + char(tgLess) + Code(u"Name"), 44},                   // number against text
  };
  for (const TCase& c : cases) {
    std::string code = c.Code;
    int16_t error = 0;
    uint16_t levels = 77;
    EXPECT_FALSE(Passt(code, 3, &error, &levels));
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(S.Services->GetLastErrorNumber(), -c.Error);
  }
  // An empty condition holds.
  std::string empty;
  uint16_t levels = 0;
  EXPECT_TRUE(Passt(empty, 3, nullptr, &levels));
  EXPECT_EQ(levels, 4);  // three relations and one
}

TEST_F(Conditions, SkipFieldsAreInsertedOnTheFirstRunAndKept) {
  AddShopTables(S, true);
  std::string code = Code(u"Qty > 1 and Qty < 5 or Name = 'Cap' or Qty = 7 and Amount > 1");
  const size_t original = code.size();
  std::vector<bool> first, second;
  for (int16_t r = S.Accessor(1).First(); r == 0; r = S.Accessor(1).Next()) first.push_back(Passt(code, 3));
  // Two ANDs and two ORs, each with one field.
  EXPECT_EQ(code.size(), original + 4 * 3);
  // Every AND and OR of the code carries a field that spans its right operand.
  const std::string grown = code;
  for (int16_t r = S.Accessor(1).First(); r == 0; r = S.Accessor(1).Next()) second.push_back(Passt(code, 3));
  EXPECT_EQ(code, grown);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, (std::vector<bool>{true, true, true}));
  // The same runs as a condition with the fields already in place.
  std::string fresh = Code(u"Qty > 5 and Qty < 9 or Name = 'Pen'");
  S.Accessor(1).First();
  EXPECT_TRUE(Passt(fresh, 3));
  S.Accessor(1).Next();
  EXPECT_TRUE(Passt(fresh, 3));
  S.Accessor(1).Next();
  EXPECT_FALSE(Passt(fresh, 3));
  // Analysis inserts them too.
  std::string analysed = Code(u"Qty > 1 and Qty < 5");
  const size_t before = analysed.size();
  Passt(analysed, 0);
  EXPECT_EQ(analysed.size(), before + 3);
}

// Three tables joined in the context's order; for every combination of
// records, a false result must stay false for every combination that agrees
// on the relations up to L, and a true one true up to H.
TEST_F(Conditions, DecidingRelationPositionsHoldOverTheWholeProduct) {
  std::vector<TTestRelation*> tables;
  for (const char* name : {"A", "B", "C"}) {
    TTestRelation& r = S.AddTable(name, 5, {{"X", bctLongInt}});
    for (int32_t i = 0; i < 4; ++i) {
      std::vector<uint8_t> record = r.NewRecord();
      SetColumn(r, record, 1, Int((i * 3 + name[0]) % 5));
      r.Add(record);
    }
    tables.push_back(&r);
  }
  const char16_t* conditions[] = {
      u"A.X > 1 and B.X < 3",
      u"A.X = 2 or C.X = B.X",
      u"not (B.X > A.X) and (C.X = 1 or A.X < 2)",
      u"A.X + B.X + C.X > 5 or A.X = 0",
      u"B.X in [1, A.X] and not C.X = 4",
      u"1 = 2 or C.X >= 2 and A.X <> 3",
  };
  for (const char16_t* text : conditions) {
    std::string code = Code(text);
    std::map<std::array<int32_t, 3>, std::pair<bool, uint16_t>> results;
    for (int32_t a = 1; a <= 4; ++a)
      for (int32_t b = 1; b <= 4; ++b)
        for (int32_t c = 1; c <= 4; ++c) {
          S.Accessor(1).GotoRecord(a);
          S.Accessor(2).GotoRecord(b);
          S.Accessor(3).GotoRecord(c);
          uint16_t levels = 0;
          int16_t error = 0;
          const bool holds = Passt(code, 3, &error, &levels);
          ASSERT_EQ(error, 0);
          results[{a, b, c}] = {holds, levels};
        }
    for (const auto& [combination, result] : results) {
      const int32_t decisive = result.first ? result.second >> 8 : result.second & 0xFF;
      ASSERT_LE(decisive, 4);
      for (const auto& [other, otherResult] : results) {
        bool agrees = true;
        for (int32_t k = 0; k < std::min(decisive, 3); ++k) agrees = agrees && other[size_t(k)] == combination[size_t(k)];
        if (agrees) {
          EXPECT_EQ(otherResult.first, result.first)
              << platform::WideToAnsi(text) << " at " << combination[0] << combination[1] << combination[2]
              << " decisive " << decisive;
        }
      }
    }
  }
}

// --- Index rating --------------------------------------------------------------------------------------------------

class IndexRating : public Conditions {
protected:
  IndexRating() {
    Items = &S.AddTable("Items", 5, {{"A", bctLongInt}, {"B", bctLongInt}, {"S", bctString, 20}});
    for (int32_t i = 0; i < cases::RatingItemCount; ++i) {
      std::vector<uint8_t> record = Items->NewRecord();
      SetColumn(*Items, record, 1, Int(cases::RatingItemA(i)));
      SetColumn(*Items, record, 2, Int(cases::RatingItemB(i)));
      SetColumn(*Items, record, 3, Text(platform::AnsiToWide(cases::RatingItemS(i))));
      Items->AppendRecord(record, nullptr);
    }
    for (const cases::TRatingIndex& index : cases::RatingIndexes)
      EXPECT_GE(Items->AddIndex(index.Name, index.Definition, false, 0, nullptr), 0);
    ByAB = Items->GetIndexNo("ByAB");
  }

  // Rates the condition on an index, then walks the range: the priority and
  // the records in the range that pass.
  std::pair<int16_t, std::set<int32_t>> Rate(std::u16string_view text, int16_t indexNo) {
    TTestAccessor& a = S.Accessor(1);
    a.SetAccess(IndexZgr, indexNo);
    a.ClearRange();
    std::string code = Code(text);
    TBmxCoreSolver& solver = S.Solver();
    solver.ActivateIndexRating(true);
    solver.ClearPriority();
    EXPECT_EQ(solver.TestSelektion(0, code, 0), 0);
    solver.ActivateIndexRating(false);
    const int16_t priority = solver.GetPriority();
    std::set<int32_t> passed;
    for (int16_t r = a.First(); r == 0; r = a.Next())
      if (Passt(code, 3)) passed.insert(a.GetRecordNo());
    a.ClearRange();
    return {priority, passed};
  }
  // Every record, in record order, through the condition.
  std::set<int32_t> Filter(std::u16string_view text) {
    TTestAccessor& a = S.Accessor(1);
    a.SetAccess(NummerZgr, -1);
    std::string code = Code(text);
    std::set<int32_t> passed;
    for (int16_t r = a.First(); r == 0; r = a.Next())
      if (Passt(code, 3)) passed.insert(a.GetRecordNo());
    return passed;
  }

  TTestRelation* Items = nullptr;
  int16_t ByAB = -1;
};

TEST_F(IndexRating, RatesTheRangeAndKeepsEveryRecordThatPasses) {
  for (const cases::TRatingCase& c : cases::RatingCases) {
    S.Services->CmpOptions = c.Options;
    const int16_t indexNo = Items->GetIndexNo(c.Index);
    ASSERT_GE(indexNo, 0);
    const auto [priority, ranged] = Rate(c.Text, indexNo);
    EXPECT_EQ(priority, c.Priority) << platform::WideToAnsi(c.Text);
    const std::set<int32_t> all = Filter(c.Text);
    EXPECT_EQ(ranged, all) << platform::WideToAnsi(c.Text);
    EXPECT_FALSE(all.empty()) << platform::WideToAnsi(c.Text);
    // Whether a range was left: the walk saw fewer records than the table.
    TTestAccessor& a = S.Accessor(1);
    a.SetAccess(IndexZgr, indexNo);
    std::string code = Code(c.Text);
    S.Solver().ActivateIndexRating(true);
    S.Solver().TestSelektion(0, code, 0);
    S.Solver().ActivateIndexRating(false);
    EXPECT_EQ(a.HasRange(), c.Ranged) << platform::WideToAnsi(c.Text);
    a.ClearRange();
  }
}

TEST_F(IndexRating, NothingIsRatedWithoutTheFlagOrOffTheIndexOrder) {
  TTestAccessor& a = S.Accessor(1);
  std::string code = Code(u"A = 5");
  a.SetAccess(IndexZgr, ByAB);
  S.Solver().ClearPriority();
  EXPECT_EQ(S.Solver().TestSelektion(0, code, 0), 0);
  EXPECT_EQ(S.Solver().GetPriority(), 0);
  EXPECT_FALSE(a.HasRange());
  a.SetAccess(NummerZgr, -1);
  S.Solver().ActivateIndexRating(true);
  EXPECT_EQ(S.Solver().TestSelektion(0, code, 0), 0);
  S.Solver().ActivateIndexRating(false);
  EXPECT_EQ(S.Solver().GetPriority(), 0);
  EXPECT_FALSE(a.HasRange());
}

}  // namespace
}  // namespace brenmox::testing
