// SQL trees bound to an evaluation context over in-memory tables: column
// binding and reading, literals typed by the column they are compared
// with, parameters, and the SQL calculation and condition pair.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;
using brenmox::testing::TSessionFixture;
using testing::U;
using testing::Utf8;

// Table T: N LongInt, S WideString, E Enum(red, green, blue), all nullable;
// rows (1, 'apple', red), (2, NULL, green), (NULL, 'banana', NULL).
class SqlContext : public ::testing::Test {
protected:
  // The fixture adds no other relation before T and gives the context a single accessor, so T is
  // level 0 in the tests. The accessor is kept as a plain pointer to move the cursor; nothing in
  // the fixture deletes it.
  SqlContext() {
    TModelRelation& t = F.AddRelation("T", {TColumn("N", bctLongInt, 0, cdfMayBeNull),
                                            TColumn("S", bctWideString, 20, cdfMayBeNull),
                                            TColumn("E", bctEnum, 0, cdfMayBeNull, {"red", "green", "blue"})});
    AddRow(t, "1", "apple", "1");
    AddRow(t, "2", "", "2");
    AddRow(t, "", "banana", "");
    Table = &t;
    Slot = uint16_t(F.SlotOf(t));
    Context = std::make_unique<TBmxDbContext>(F.Session, false);
    Accessor = new TBmxAccessor(F.Handle, Slot, "sql");
    Context->AddAccessor(Accessor);
  }

  // An empty text stands for NULL, so no row made here can hold an empty string. Enum values go in
  // as ordinals counted from 1: "2" is green.
  static void AddRow(TModelRelation& t, const std::string& n, const std::string& s, const std::string& e) {
    std::vector<uint8_t> record = t.NewRecord();
    TBmxVariant v;
    auto put = [&](int32_t column, const std::string& text, bool integer) {
      if (text.empty())
        BmxVariantSetNullValue(v);
      else if (integer)
        BmxVariantSetInt64Value(v, std::stoll(text));
      else
        BmxVariantSetStringValue(v, U(text));
      // A failing ASSERT leaves only this lambda, so the remaining columns are still put and the
      // record is still added.
      ASSERT_GE(t.PutField(record, column, v), 0);
    };
    put(1, n, true);
    put(2, s, false);
    put(3, e, true);
    t.Add(record);
  }

  // Parses and binds in one go; anything thrown on the way reaches the caller. The parser dies on
  // return while the tree lives on, and the tree stays bound to Context, so it must not be used
  // after the fixture.
  std::unique_ptr<TBmxSearchCondition> Condition(std::string_view text, TBmxPrepareOptions options = 0) {
    TSqlParser parser;
    parser.SetText(U(text));
    auto c = parser.ParseSearchCondition(F.Session);
    c->Prepare(Context.get(), options);
    return c;
  }

  // ParseExpression takes no session, so InitParsing has to hand it over first;
  // ParseSearchCondition gets it as an argument instead.
  std::unique_ptr<TBmxExpression> Expression(std::string_view text) {
    TSqlParser parser;
    parser.SetText(U(text));
    parser.InitParsing(F.Session);
    auto e = parser.ParseExpression();
    e->Prepare(Context.get(), 0, {});
    return e;
  }

  // The results of a condition over the rows of T.
  std::vector<TBmxBooleanResult> Results(TBmxSearchCondition& c) {
    // One result per row, in the order the rows were added. The loop ends with the cursor past the
    // last row, so a test that reads columns afterwards has to call First again.
    std::vector<TBmxBooleanResult> results;
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) {
      TBmxLevelArray levels;
      results.push_back(c.DoEvaluate(levels));
    }
    return results;
  }

  // Declared before Context, and so destroyed after it: the context works on F.Session.
  TSessionFixture F;
  TModelRelation* Table = nullptr;
  uint16_t Slot = 0;
  std::unique_ptr<TBmxDbContext> Context;
  TBmxAccessor* Accessor = nullptr;
};

TEST_F(SqlContext, ColumnsBindToTheirRelationAndReadTheCurrentRow) {
  auto s = Expression("S");
  EXPECT_EQ(s->GetDataType(), bctWideString);
  auto qualified = Expression("T.N");
  EXPECT_EQ(qualified->GetDataType(), bctLongInt);
  ASSERT_EQ(Accessor->First(), 0);
  TBmxVariant value;
  // Starts at -1 so that the 0 expected below can only have been set by DoCalculate.
  int16_t level = -1;
  s->DoCalculate(value, level);
  EXPECT_EQ(Utf8(value.Text), "apple");
  EXPECT_EQ(level, 0);  // the first relation of the context
  // The same prepared expression follows the accessor: no new Prepare is needed to read the NULL
  // of row 2.
  ASSERT_EQ(Accessor->Next(), 0);
  s->Calculate(value);
  EXPECT_TRUE(BmxVariantIsNull(value));
  try {
    Expression("missing");
    FAIL();
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 50);
    EXPECT_EQ(Utf8(e.GetDescription()), "missing");
  }
}

TEST_F(SqlContext, NullTestsLikeAndHasReadColumnsThreeValued) {
  using R = std::vector<TBmxBooleanResult>;
  // The expected lists follow the rows: S is apple, NULL, banana and N is 1, 2, NULL. IS NULL and
  // IS NOT NULL answer true or false even on NULL, while LIKE and HAS give unknown.
  EXPECT_EQ(Results(*Condition("S IS NULL")), (R{tbrFalse, tbrTrue, tbrFalse}));
  EXPECT_EQ(Results(*Condition("N IS NOT NULL")), (R{tbrTrue, tbrTrue, tbrFalse}));
  EXPECT_EQ(Results(*Condition("S LIKE '%an%'")), (R{tbrFalse, tbrUnknown, tbrTrue}));
  // Case counts by default, so 'apple' does not match 'A%' and the negation is true. With
  // tpoCaseInsensitive below it matches, and the first result turns false.
  EXPECT_EQ(Results(*Condition("S NOT LIKE 'A%'")), (R{tbrTrue, tbrUnknown, tbrTrue}));
  EXPECT_EQ(Results(*Condition("S NOT LIKE 'A%'", tpoCaseInsensitive)), (R{tbrFalse, tbrUnknown, tbrTrue}));
  EXPECT_EQ(Results(*Condition("S HAS 'pl'")), (R{tbrTrue, tbrUnknown, tbrFalse}));
  // Row 2 is unknown OR false, which stays unknown; row 3 is false OR true, which is true.
  EXPECT_EQ(Results(*Condition("S LIKE 'x%' OR N IS NULL")), (R{tbrFalse, tbrUnknown, tbrTrue}));
  auto c = Condition("S LIKE 'b%'");
  ASSERT_EQ(Accessor->First(), 0);
  EXPECT_EQ(c->Evaluate2(), 0);  // false, decided by the first relation
}

TEST_F(SqlContext, LiteralsAndParametersTakeTheTypeOfTheColumnTheyMeet) {
  auto c = Condition("E = 'green'");
  const auto* literal =
      dynamic_cast<const TBmxSimpleFactor*>(c->GetTerm()->GetFactor()->GetRight()->GetSingleFactor());
  EXPECT_EQ(literal->GetDataType(), bctEnum);
  EXPECT_EQ(Utf8(c->GetSqlExpression()), "E = 'green'");
  // The SQL text keeps the quoted name, while the engine's text holds its ordinal: green is the
  // second of red, green, blue, hence 2.
  EXPECT_EQ(Utf8(c->GetBmxExpression()), "${E} = 2");
  // A literal that is none of the enum's values is an error, not a comparison that is merely
  // false.
  EXPECT_THROW(Condition("E = 'purple'"), EBmxEngine);

  TSqlParser parser;
  parser.SetText(u"N = :p");
  auto withParameter = parser.ParseSearchCondition(F.Session);
  TBmxSqlVariableList variables;
  // The list is attached before Prepare, the step that brings in the context and with it the
  // LongInt type of N.
  dynamic_cast<TBmxSimpleFactor*>(withParameter->GetTerm()->GetFactor()->GetRight()->GetSingleFactor())
      ->SetVariables(&variables);
  withParameter->Prepare(Context.get(), 0);
  ASSERT_NE(variables.FindVariable(u"p"), nullptr);
  EXPECT_EQ(variables.FindVariable(u"p")->GetColumnType(), bctLongInt);
}

TEST_F(SqlContext, CommandsFindColumnsAmongTheirTables) {
  TModelRelation& u = F.AddRelation("U", {TColumn("K", bctLongInt), TColumn("N", bctFloat, 2)});
  int16_t slot = 0, column = 0;
  EXPECT_TRUE(TBmxSqlCommand::FindColumnName(F.Session, u"K", {u"T", u"U"}, slot, column));
  EXPECT_EQ(slot, F.SlotOf(u));
  EXPECT_EQ(column, 1);
  // Both tables have an N. Unqualified, the name goes to T, which is listed first; qualified as
  // U.{N} it goes to U.
  EXPECT_TRUE(TBmxSqlCommand::FindColumnName(F.Session, u"N", {u"T", u"U"}, slot, column));
  EXPECT_EQ(slot, Slot);
  EXPECT_TRUE(TBmxSqlCommand::FindColumnName(F.Session, u"U.{N}", {u"T", u"U"}, slot, column));
  EXPECT_EQ(slot, F.SlotOf(u));
  // U exists in the session but is not in the list passed, so even its qualified column is not
  // found.
  EXPECT_FALSE(TBmxSqlCommand::FindColumnName(F.Session, u"U.N", {u"T"}, slot, column));

  TSqlParser parser;
  parser.SetText(u"SELECT * FROM T x, U WHERE x.N = 1");
  auto query = parser.ParseFirstStatement(F.Session);
  auto* select = dynamic_cast<TBmxSqlSelectExpression*>(
      dynamic_cast<TBmxSqlQuery*>(query.get())->GetTableExpression()->GetTableTerm()->GetTablePrimitive());
  uint8_t type = 0;
  // The query was only parsed, never prepared; the column type is available already.
  select->GetBmxColumnType(u"K", type);
  EXPECT_EQ(type, bctLongInt);
  EXPECT_TRUE(select->IsAllowedTableName(u"T"));
  EXPECT_TRUE(select->IsAllowedTableName(u"x"));
  EXPECT_TRUE(select->IsAllowedTableName(u"T.dat"));
  EXPECT_FALSE(select->IsAllowedTableName(u"V"));
}

TEST_F(SqlContext, SqlConditionsAndCalculationsComeFromTheFactories) {
  // Has to run before the factories are asked for SQL texts.
  RegisterBmxSql();
  auto condition = TBmxCondition::CreateCondition(F.Session->GetServices(), u"S LIKE 'b%'", 5);
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->GetSyntax(), tesBrenmoxSQL);
  try {
    // Evaluating before Prepare throws, and the error's description is the condition's own text.
    condition->Evaluate(Slot, Table->Records[0]);
    FAIL();
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 7);
    EXPECT_EQ(Utf8(e.GetDescription()), "S LIKE 'b%'");
  }
  condition->Prepare(Slot);
  EXPECT_FALSE(condition->Evaluate(Slot, Table->Records[0]));
  EXPECT_TRUE(condition->Evaluate(Slot, Table->Records[2]));
  // A clone of a prepared condition evaluates without a Prepare of its own, and can still be
  // prepared again.
  const std::unique_ptr<TBmxCondition> clone = condition->Clone();
  EXPECT_TRUE(clone->Evaluate(Slot, Table->Records[2]));
  clone->Prepare(Slot);
  EXPECT_FALSE(clone->Evaluate(Slot, Table->Records[0]));

  // A condition tolerates words after its end; the calculation "S trailing" below is refused with
  // a parser error.
  auto trailing = TBmxCondition::CreateCondition(F.Session->GetServices(), u"S IS NULL trailing words", 5);
  EXPECT_NO_THROW(trailing->Prepare(Slot));
  // Creation does not look up columns, so the unknown name shows only in Prepare. After that
  // failure Evaluate keeps throwing.
  auto failing = TBmxCondition::CreateCondition(F.Session->GetServices(), u"nothing IS NULL", 5);
  EXPECT_THROW(failing->Prepare(Slot), EBmxEngine);
  EXPECT_THROW(failing->Evaluate(Slot, Table->Records[0]), EBmxEngine);

  auto calculation = TBmxCalculation::CreateCalculation(F.Session->GetServices(), u"S", 5);
  ASSERT_NE(calculation, nullptr);
  EXPECT_EQ(calculation->GetKind(), tesBrenmoxSQL);
  calculation->Prepare(Slot);
  EXPECT_EQ(calculation->GetPreparedSlot(), Slot);
  TBmxVariant value;
  calculation->Calculate(Slot, Table->Records[2], value);
  EXPECT_EQ(Utf8(value.Text), "banana");
  auto extra = TBmxCalculation::CreateCalculation(F.Session->GetServices(), u"S trailing", 5);
  EXPECT_THROW(extra->Prepare(Slot), ESqlParser);

  // Behind "@" a text is in the engine's own syntax, whatever the level.
  auto native = TBmxCondition::CreateCondition(F.Session->GetServices(), u"@S LIKE 'b%'", 5);
  EXPECT_TRUE(native == nullptr || native->GetSyntax() == tesBrenmoxPL);
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Three tables joined row by row as a query plan walks them: a false result
// moves the relation its level names on and starts the later ones again.
class SqlJoinWalk : public ::testing::Test {
protected:
  SqlJoinWalk() {
    const std::vector<std::vector<std::string>> rows = {
        {"a", "b", ""}, {"ab", "x", "bx", "", "b"}, {"b", "xb", "", "abx"}};
    for (std::size_t t = 0; t < rows.size(); ++t) {
      TModelRelation& r = F.AddRelation(std::string(1, char('A' + t)), {TColumn("S", bctWideString, 10, cdfMayBeNull)});
      for (const std::string& s : rows[t]) {
        std::vector<uint8_t> record = r.NewRecord();
        TBmxVariant v;
        if (s.empty())
          BmxVariantSetNullValue(v);
        else
          BmxVariantSetStringValue(v, U(s));
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_GE(r.PutField(record, 1, v), 0);
        r.Add(record);
      }
      Counts.push_back(int32_t(rows[t].size()));
      Accessors.push_back(new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(r)), "walk"));
      // The order of adding sets the levels: A is 0, B is 1, C is 2. Walk relies on Accessors,
      // Counts and levels sharing these indexes.
      Context.AddAccessor(Accessors.back());
    }
  }

  using TRow = std::array<int32_t, 3>;

  // The rows for which the condition holds; with `skip`, after a result
  // that is not true the relation at its level moves on.
  std::vector<TRow> Walk(TBmxSearchCondition& condition, bool skip, int32_t& evaluations) {
    std::vector<TRow> found;
    // Record numbers count from 1, so a counter is past its end when it exceeds the relation's
    // count.
    TRow at{1, 1, 1};
    evaluations = 0;
    for (;;) {
      for (int p = 0; p < 3; ++p) EXPECT_EQ(Accessors[std::size_t(p)]->GotoRecord(at[std::size_t(p)]), 0);
      ++evaluations;
      // A negative result means true; otherwise it is the level of the relation to move on.
      const int16_t level = condition.Evaluate2();
      if (level < 0) found.push_back(at);
      // Picks the relation to advance: the last one after a match, without skip, or for a level
      // outside 0 to 2. At {1, 1, 1}, level 1 leads to {1, 2, 1}, leaving out the other three rows
      // of C.
      int p = skip && level >= 0 && level < 3 ? level : 2;
      for (int q = p + 1; q < 3; ++q) at[std::size_t(q)] = 1;
      // Carries like an odometer: {1, 5, 4} overflows C, then B, and becomes {2, 1, 1}. Once A
      // overflows too, p is -1 and the walk is over.
      while (p >= 0 && ++at[std::size_t(p)] > Counts[std::size_t(p)]) {
        at[std::size_t(p)] = 1;
        --p;
      }
      if (p < 0) return found;
    }
  }

  // Must stay ahead of Context, whose initializer reads F.Session.
  TSessionFixture F;
  TBmxDbContext Context{F.Session, false};
  std::vector<TBmxAccessor*> Accessors;
  std::vector<int32_t> Counts;
};

TEST_F(SqlJoinWalk, RestartLevelsNeverSkipARowOfTheProduct) {
  // The OR texts matter most: a false side on B alone must not move B on. With A 'a' and B 'x', C
  // 'b' fails "B.S LIKE '%b%' OR C.S HAS A.S", but C 'abx' later satisfies it.
  for (const char* text : {"C.S HAS B.S", "B.S HAS 'x' AND C.S HAS B.S", "B.S LIKE '%b%' OR C.S HAS A.S",
                           "NOT (C.S HAS B.S) AND A.S IS NOT NULL", "B.S IS NULL OR C.S LIKE B.S",
                           "A.S HAS 'a' AND (B.S HAS 'x' OR C.S IS NULL)"}) {
    TSqlParser parser;
    parser.SetText(U(text));
    auto condition = parser.ParseSearchCondition(F.Session);
    condition->Prepare(&Context, 0);
    int32_t plain = 0, skipped = 0;
    // The full walk over all 60 combinations is the reference; the skipping walk must find the
    // same rows in the same order, with no more evaluations.
    const std::vector<TRow> all = Walk(*condition, false, plain);
    const std::vector<TRow> walked = Walk(*condition, true, skipped);
    EXPECT_EQ(walked, all) << text;
    EXPECT_LE(skipped, plain) << text;
    EXPECT_EQ(plain, 3 * 5 * 4) << text;
  }
  // A predicate of the second relation alone moves that relation on.
  TSqlParser parser;
  parser.SetText(u"B.S HAS 'q' AND C.S HAS B.S");
  auto condition = parser.ParseSearchCondition(F.Session);
  condition->Prepare(&Context, 0);
  int32_t evaluations = 0;
  EXPECT_TRUE(Walk(*condition, true, evaluations).empty());
  // No B row has a 'q', and the NULL one is not true either, so C never leaves its first row: 15
  // evaluations instead of 60.
  EXPECT_EQ(evaluations, 3 * 5);
}

}  // namespace
}  // namespace brenmox::bmxsql
