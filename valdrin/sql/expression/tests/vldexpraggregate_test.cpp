// Aggregates over the rows of a group, each row read from a record buffer
// of its own that is freed once the row is taken (so that a value kept
// across rows shows whether it owns its bytes), and nested queries run
// through queries of the tests' own: an uncorrelated one runs once, a
// correlated one follows the enclosing row, and the results are checked
// for their shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/sql/expression/tests/vldsqltestsupport.h"
#include "valdrin/sql/expression/vldexpraggregate.h"

namespace valdrin {
namespace {

using testing::Show;
using testing::TRecordListCursor;
using vldexpressions::TVldExpression;

// The value of a text in a table of cases: "NULL", or a number or a text
// by the column's type.
void SetFromText(TVldVariant& Value, TVldAdvancedFieldType Type, const std::string& Text) {
  Value.Clear();
  if (Text == "NULL") return;
  switch (Type) {
    case aftInteger:
      Value.SetDataAsSignedInt32(std::stoi(Text));
      break;
    case aftLargeint:
      Value.SetDataAsSignedInt64(std::stoll(Text));
      break;
    case aftDouble:
      Value.SetDataAsDouble(std::stod(Text));
      break;
    default:
      Value.SetDataAsString(Text);
  }
}

std::vector<std::string> Split(const std::string& Text) {
  std::vector<std::string> items;
  std::stringstream in(Text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

// Aggregates as the statement layer makes them, nested queries by Factory.
class WithServices : public ::testing::Test {
protected:
  void Install(TVldSubqueryFactory Factory) { SetVldExpressionServices(MakeVldExpressionServices(std::move(Factory))); }
  WithServices() { Install(nullptr); }
  ~WithServices() override { SetVldExpressionServices({}); }
};

// --- Aggregates ----------------------------------------------------------------------------------

class Aggregates : public WithServices {
protected:
  // The expression over a column V of the type, parsed and bound to a
  // cursor over the rows.
  std::unique_ptr<TVldExpression> Bind(const std::string& Text, TRecordListCursor& Cursor) {
    auto expression = std::make_unique<TVldExpression>();
    TVldLexer& lexer = Lexers.emplace_back(Text, nullptr);
    lexer.GetNextCommand();
    expression->Cursor = &Cursor;
    expression->ParseForValueExpression(nullptr, &lexer);
    return expression;
  }

  // One group: every row in a record buffer of its own, freed as soon as
  // the row is accumulated.
  static void Group(TVldExpression& Expression, TRecordListCursor& Cursor) {
    Expression.Init();
    for (const std::vector<uint8_t>& record : Cursor.Records) {
      auto buffer = std::make_unique<std::vector<uint8_t>>(record);
      Expression.AssignCursorBuffer(buffer->data(), false);
      Expression.Accumulate();
      Expression.AssignCursorBuffer(Cursor.CurrentRecordBuffer, false);
      std::fill(buffer->begin(), buffer->end(), 0x5A);
    }
  }

  static void Fill(TRecordListCursor& Cursor, TVldAdvancedFieldType Type, const std::string& Rows) {
    for (const std::string& text : Split(Rows)) {
      TVldVariant value;
      SetFromText(value, Type, text);
      Cursor.Set(Cursor.AddRecord(), "V", value);
    }
  }

  std::deque<TVldLexer> Lexers;
};

TEST_F(Aggregates, EachAggregateHasItsValueAndType) {
  const struct {
    const char* Text;
    TVldAdvancedFieldType Type;
    const char* Rows;
    const char* Value;
    TVldAdvancedFieldType ResultType;
  } cases[] = {
      {"SUM(V)", aftInteger, "1,2,NULL", "int64:3", aftLargeint},
      // Beyond 32 bits without wrapping: the sum is kept in its own type.
      {"SUM(V)", aftInteger, "2000000000,2000000000,-5", "int64:3999999995", aftLargeint},
      {"SUM(V)", aftDouble, "1.5,2.25", "dbl:3.75", aftDouble},
      {"SUM(V)", aftInteger, "", "NULL", aftLargeint},
      {"SUM(V)", aftInteger, "NULL,NULL", "NULL", aftLargeint},
      {"AVG(V)", aftInteger, "1,2", "dbl:1.5", aftDouble},
      {"AVG(V)", aftInteger, "NULL", "NULL", aftDouble},
      {"MIN(V)", aftString, "b,A", "str:A", aftString},
      {"MAX(V)", aftString, "NULL,a,C,b", "str:C", aftString},
      {"MIN(V)", aftInteger, "3,NULL,1", "int:1", aftInteger},
      {"MAX(V)", aftInteger, "", "NULL", aftInteger},
      {"COUNT(V)", aftInteger, "1,NULL,1", "int:2", aftInteger},
      {"COUNT(*)", aftInteger, "1,NULL,1", "int:3", aftInteger},
      {"COUNT(*)", aftInteger, "", "int:0", aftInteger},
      // DISTINCT takes each value once per group.
      {"COUNT(DISTINCT V)", aftInteger, "1,1,2,NULL,2", "int:2", aftInteger},
      {"SUM(DISTINCT V)", aftInteger, "1,1,2", "int64:3", aftLargeint},
      {"AVG(DISTINCT V)", aftInteger, "1,1,4", "dbl:2.5", aftDouble},
      {"MAX(DISTINCT V)", aftInteger, "1,1,4", "int:4", aftInteger},
      {"COUNT(DISTINCT V)", aftString, "a,A,a", "int:2", aftInteger},
      {"SUM(V) + COUNT(*)", aftInteger, "1,2", "int64:5", aftLargeint},
      {"MAX(UPPER(V))", aftString, "b,a,c", "str:C", aftString},
  };
  for (const auto& c : cases) {
    TRecordListCursor cursor({{"V", c.Type, c.Type == aftString ? 10 : 0}});
    Fill(cursor, c.Type, c.Rows);
    auto expression = Bind(c.Text, cursor);
    SCOPED_TRACE(std::string(c.Text) + " over " + c.Rows);
    EXPECT_TRUE(expression->IsAggregated());
    EXPECT_EQ(expression->GetDataType(), c.ResultType);
    Group(*expression, cursor);
    EXPECT_EQ(Show(expression->GetValue(true)), c.Value);
    // The next group starts afresh, DISTINCT's values included.
    Group(*expression, cursor);
    EXPECT_EQ(Show(expression->GetValue(true)), c.Value);
  }
}

TEST_F(Aggregates, ValuesThatAreNoNumbersAndSumsBeyondTheirTypeAreRefused) {
  const struct {
    const char* Text;
    TVldAdvancedFieldType Type;
    const char* Rows;
    int32_t Code;
  } cases[] = {
      {"SUM(V)", aftString, "a", 30132},
      {"AVG(V)", aftString, "a", 30133},
      {"SUM(V)", aftLargeint, "9223372036854775807,1", 30135},
      {"SUM(V)", aftLargeint, "-9223372036854775807,-2", 30135},
  };
  for (const auto& c : cases) {
    TRecordListCursor cursor({{"V", c.Type, c.Type == aftString ? 10 : 0}});
    Fill(cursor, c.Type, c.Rows);
    auto expression = Bind(c.Text, cursor);
    EXPECT_EQ(CodeOf([&] { Group(*expression, cursor); }), c.Code) << c.Text << " over " << c.Rows;
  }
  TVldExprNodeAggregated notAnAggregate(doADD, std::make_unique<TVldExprNodeConst>(), false);
  EXPECT_EQ(CodeOf([&] { notAnAggregate.Accumulate(); }), 30134);
}

TEST_F(Aggregates, CountAllCanBeGivenWithoutReadingTheRows) {
  TRecordListCursor cursor({{"V", aftInteger, 0}});
  auto both = Bind("COUNT(*)", cursor);
  EXPECT_TRUE(both->IsAggregatedCountAll());
  EXPECT_FALSE(Bind("COUNT(V)", cursor)->IsAggregatedCountAll());
  both->Init();
  both->SetCountAll(1000000);
  EXPECT_EQ(Show(both->GetValue(true)), "int:1000000");
  EXPECT_EQ(CodeOf([&] { both->SetCountAll(int64_t{1} << 31); }), 30135);
}

// A CASE or COALESCE value read again after its record buffer is gone is
// the value it had: a copy, not a view of the old bytes.
TEST_F(Aggregates, ComputedValuesOutliveTheirRecord) {
  for (const char* text : {"CASE WHEN V > 'a' THEN V ELSE 'none' END", "COALESCE(V, 'none')", "MAX(V)", "MIN(V)"}) {
    TRecordListCursor cursor({{"V", aftString, 10}});
    Fill(cursor, aftString, "kept");
    auto expression = Bind(text, cursor);
    expression->Init();
    auto buffer = std::make_unique<std::vector<uint8_t>>(cursor.Records[0]);
    expression->AssignCursorBuffer(buffer->data(), false);
    if (expression->IsAggregated()) expression->Accumulate();
    else expression->GetValue(true);
    std::fill(buffer->begin(), buffer->end(), 0x5A);
    buffer.reset();
    EXPECT_EQ(Show(&expression->RootNode->Value), "str:kept") << text;
  }
}

// --- Operators seen by nested nodes --------------------------------------------------------------

class TOperator : public TVldRelationalOperator {
public:
  explicit TOperator(bool Grouping) : Grouping(Grouping) {}
  int32_t FieldExists(const std::string&, const std::string&, bool, TVldIntegerArray*, bool, bool) override {
    return 1;
  }
  std::string GetFieldName(int32_t, bool) override { return {}; }
  TVldAdvancedFieldType GetFieldType(int32_t) override { return aftInteger; }
  int32_t GetFieldSize(int32_t) override { return 0; }
  int32_t GetFieldPrecision(int32_t) override { return 0; }
  void GetFieldValue(TVldVariant&, int32_t, bool, bool) override {}
  bool IsGrouping() override { return Grouping; }
  void SetFilter(std::unique_ptr<TVldExpression>) override {}
  bool Grouping;
};

TEST_F(Aggregates, OnlyAGroupingOperatorEvaluatesAnAggregate) {
  TRecordListCursor cursor({{"V", aftInteger, 0}});
  TOperator plain(false), grouping(true);
  for (const char* text : {"COUNT(*)", "SUM(V) + 1"}) {
    auto expression = Bind(text, cursor);
    EXPECT_FALSE(expression->RootNode->CanBeAssigned(&plain, nullptr, false, nullptr)) << text;
    EXPECT_TRUE(expression->RootNode->CanBeAssigned(&grouping, nullptr, false, nullptr)) << text;
    EXPECT_FALSE(expression->RootNode->CanBeAssigned(nullptr, nullptr, false, nullptr)) << text;
  }
}

// --- Nested queries --------------------------------------------------------------------------------

// What a nested query of the tests gives, and what was asked of it.
struct TScript {
  bool Correlated = false;
  int32_t Fields = 1;
  // The rows for the enclosing row the cursor shows (nil: no cursor).
  std::function<std::vector<std::vector<std::string>>(TVldCursor*)> Rows;
  bool Fail = false;
  int Parses = 0;
  int Plans = 0;
  int Runs = 0;
  int Locates = 0;
  TVldRelationalOperator* PlannedUnder = nullptr;
  TVldRelationalOperator* RunUnder = nullptr;
  void* EnclosingRecord = nullptr;
};

class TTestResult : public TVldSubqueryResult {
public:
  explicit TTestResult(TScript& Script) : Script(Script) {}
  int32_t GetFieldCount() override { return Script.Fields; }
  int64_t GetRecordCount() override { return static_cast<int64_t>(Rows.size()); }
  void GetFirstRowValue(int32_t FieldNo, TVldVariant& Value) override {
    SetFromText(Value, aftInteger, Rows.at(0).at(static_cast<size_t>(FieldNo)));
  }
  bool Locate(const TVldVariant& Value) override {
    ++Script.Locates;
    return IsAnyRecordMatchCondition(doEQ, Value);
  }
  bool IsAnyRecordMatchCondition(TVldDataOperator Operator, const TVldVariant& Value) override {
    for (const auto& row : Rows) {
      TVldVariant first;
      SetFromText(first, aftInteger, row.at(0));
      const TVldCompareResult c = first.Compare(Value, true, false, false);
      const bool match = c == cmprEqual   ? Operator == doEQ || Operator == doGE || Operator == doLE
                         : c == cmprLower ? Operator == doLT || Operator == doLE || Operator == doNE
                         : c == cmprGreater ? Operator == doGT || Operator == doGE || Operator == doNE
                                            : false;
      if (match) return true;
    }
    return false;
  }
  std::vector<std::vector<std::string>> Rows;

private:
  TScript& Script;
};

class TTestQuery : public TVldSubqueryQuery {
public:
  explicit TTestQuery(TScript& Script) : Script(Script), Result(Script) {}
  bool AllConditionsApplied(TVldRelationalOperator* Parent) override {
    ++Script.Plans;
    Script.PlannedUnder = Parent;
    return !Script.Correlated;
  }
  TVldAdvancedFieldType GetFirstFieldType() override { return aftSmallint; }
  int32_t GetFirstFieldSize() override { return 2; }
  TVldSubqueryResult& Execute(TVldDataSet*, TVldRelationalOperator* Parent, TVldCursor* ParentCursor) override {
    ++Script.Runs;
    Script.RunUnder = Parent;
    Script.EnclosingRecord = ParentCursor ? ParentCursor->CurrentRecordBuffer : nullptr;
    if (Script.Fail) throw EVldException(77001, "the nested query failed");
    Result.Rows = Script.Rows(ParentCursor);
    return Result;
  }

private:
  TScript& Script;
  TTestResult Result;
};

class Subqueries : public WithServices {
protected:
  Subqueries() {
    Install([this](TVldDataSet*, TVldLexer& Lexer) {
      ++Script.Parses;
      // The query's tokens run up to the parenthesis that closes the text
      // around it.
      int depth = 0;
      TToken token;
      for (bool more = Lexer.GetCurrentToken(token); more; more = Lexer.GetNextToken(token)) {
        if (token.TokenType == tktLeftParenthesis) ++depth;
        if (token.TokenType == tktRightParenthesis && depth-- == 0) break;
      }
      return std::make_unique<TTestQuery>(Script);
    });
  }

  void Rows(std::vector<std::vector<std::string>> Fixed) {
    Script.Rows = [Fixed](TVldCursor*) { return Fixed; };
  }

  // The filter, bound to the cursor, evaluated on each of its records in
  // turn: "T", "F" or "N" (null) per record.
  std::string Truths(const std::string& Text) {
    TVldExpression expression;
    expression.ParseForFilter(&Cursor, Text, false, false);
    std::string out;
    for (std::vector<uint8_t>& record : Cursor.Records) {
      expression.AssignCursorBuffer(record.data(), false);
      const TVldVariant* value = expression.GetValue(true);
      out += value->GetIsNull() ? "N" : value->GetDataAsBoolean() ? "T" : "F";
    }
    return out;
  }

  // A constant condition evaluated once: "T", "F", "N", or the error code.
  std::string Once(const std::string& Text) {
    TVldExpression expression;
    try {
      expression.ParseForFilter(nullptr, Text, false, false);
      const TVldVariant* value = expression.GetValue(true);
      return value->GetIsNull() ? "N" : value->GetDataAsBoolean() ? "T" : "F";
    } catch (const EVldException& e) {
      return std::to_string(e.GetNativeError());
    }
  }

  // A value expression evaluated once: its value, or the error code.
  std::string Value(const std::string& Text) {
    TVldLexer lexer(Text, nullptr);
    lexer.GetNextCommand();
    TVldExpression expression;
    try {
      expression.ParseForValueExpression(nullptr, &lexer);
      return Show(expression.GetValue(true));
    } catch (const EVldException& e) {
      return std::to_string(e.GetNativeError());
    }
  }

  void Outer(const std::string& Values) {
    Cursor.Records.clear();
    for (const std::string& text : Split(Values)) {
      TVldVariant value;
      SetFromText(value, aftInteger, text);
      Cursor.Set(Cursor.AddRecord(), "V", value);
    }
  }

  TScript Script;
  TRecordListCursor Cursor{{{"V", aftInteger, 0}}};
};

TEST_F(Subqueries, AnUncorrelatedInRunsOnceAndRepeatsNoSearchForTheSameValue) {
  Rows({{"1"}, {"3"}});
  Outer("1,1,2,3,1,NULL");
  EXPECT_EQ(Truths("V IN (SELECT a FROM t)"), "TTFTTN");
  EXPECT_EQ(Script.Runs, 1);
  // 1, (1 again), 2, 3, 1: the null is in no result without a search.
  EXPECT_EQ(Script.Locates, 4);
  // Parsed once to find its end and once more to run.
  EXPECT_EQ(Script.Parses, 2);
  EXPECT_EQ(Script.Plans, 1);
  EXPECT_EQ(Script.PlannedUnder, nullptr);
  EXPECT_EQ(Truths("V NOT IN (SELECT a FROM t)"), "FFTFFN");
}

TEST_F(Subqueries, ACorrelatedScalarFollowsTheEnclosingRow) {
  Script.Correlated = true;
  Outer("1,2,3,4");
  std::vector<void*> seen;
  Script.Rows = [&](TVldCursor* Enclosing) -> std::vector<std::vector<std::string>> {
    TVldVariant v;
    Enclosing->GetFieldValue(v, 0, true);
    seen.push_back(Enclosing->CurrentRecordBuffer);
    const int32_t outer = v.GetDataAsSignedInt32();
    if (outer == 2) return {};
    return {{std::to_string(outer * 10)}};
  };
  TVldLexer lexer("(SELECT b FROM t WHERE t.a = V) + 0", nullptr);
  lexer.GetNextCommand();
  TVldExpression expression;
  expression.ParseForValueExpression(nullptr, &lexer);
  expression.AssignCursor(&Cursor, nullptr, nullptr);
  const int parses = Script.Parses;
  void* own = Cursor.CurrentRecordBuffer;
  std::vector<std::string> values;
  for (std::vector<uint8_t>& record : Cursor.Records) {
    expression.AssignCursorBuffer(record.data(), false);
    values.push_back(Show(expression.GetValue(true)));
    EXPECT_EQ(Cursor.CurrentRecordBuffer, own);
  }
  // In a select list an empty result is null.
  EXPECT_EQ(values, (std::vector<std::string>{"int:10", "NULL", "int:30", "int:40"}));
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], Cursor.Records[i].data());
  EXPECT_EQ(Script.Runs, 4);
  // Parsed once more to run, then run again for every row.
  EXPECT_EQ(Script.Parses, parses + 1);

  // A failing run gives the cursor its own record back.
  Script.Fail = true;
  expression.AssignCursorBuffer(Cursor.Records[0].data(), false);
  EXPECT_EQ(CodeOf([&] { expression.GetValue(true); }), 77001);
  EXPECT_EQ(Cursor.CurrentRecordBuffer, own);
}

TEST_F(Subqueries, ResultsOfTheWrongShapeAreRefused) {
  const struct {
    const char* Text;
    bool Condition;
    int32_t Fields;
    std::vector<std::vector<std::string>> Rows;
    const char* Expected;
  } cases[] = {
      {"(SELECT a FROM t) = 1", true, 1, {{"1"}}, "T"},
      {"(SELECT a FROM t) = 1", true, 1, {{"1"}, {"2"}}, "20247"},
      {"(SELECT a FROM t) = 1", true, 1, {}, "20249"},
      {"(SELECT a, b FROM t) = 1", true, 2, {{"1", "2"}}, "20246"},
      {"3 IN (SELECT a, b FROM t)", true, 2, {{"3", "2"}}, "20246"},
      {"(SELECT a FROM t)", false, 1, {}, "NULL"},
      // A value, too, is one row's: a second one is refused, not dropped.
      {"(SELECT a FROM t)", false, 1, {{"7"}, {"8"}}, "20247"},
      {"(SELECT a, b FROM t)", false, 2, {{"7", "8"}}, "20246"},
  };
  for (const auto& c : cases) {
    Script.Fields = c.Fields;
    Rows(c.Rows);
    EXPECT_EQ(c.Condition ? Once(c.Text) : Value(c.Text), c.Expected) << c.Text;
  }
}

TEST_F(Subqueries, QuantifiedComparisonsAndExists) {
  const struct {
    const char* Text;
    std::vector<std::vector<std::string>> Rows;
    const char* Expected;
  } cases[] = {
      // Every row of an empty result passes, and none does.
      {"5 > ALL (SELECT a FROM t)", {}, "T"},
      {"5 > ANY (SELECT a FROM t)", {}, "F"},
      {"5 > ALL (SELECT a FROM t)", {{"1"}, {"2"}}, "T"},
      {"5 > ALL (SELECT a FROM t)", {{"1"}, {"5"}}, "F"},
      {"5 > ANY (SELECT a FROM t)", {{"7"}, {"4"}}, "T"},
      {"5 > SOME (SELECT a FROM t)", {{"7"}, {"5"}}, "F"},
      {"5 = ALL (SELECT a FROM t)", {{"5"}, {"5"}}, "T"},
      {"5 <> ANY (SELECT a FROM t)", {{"5"}}, "F"},
      {"5 <= ALL (SELECT a FROM t)", {{"5"}, {"9"}}, "T"},
      // A null passes no test of a result that has rows.
      {"NULL > ALL (SELECT a FROM t)", {{"1"}, {"2"}}, "F"},
      {"NULL <> ALL (SELECT a FROM t)", {{"1"}}, "F"},
      {"NULL < ANY (SELECT a FROM t)", {{"1"}}, "F"},
      {"NULL > ALL (SELECT a FROM t)", {}, "T"},
      {"EXISTS (SELECT a FROM t)", {}, "F"},
      {"EXISTS (SELECT a FROM t)", {{"NULL"}}, "T"},
      {"NOT EXISTS (SELECT a FROM t)", {}, "T"},
  };
  for (const auto& c : cases) {
    Rows(c.Rows);
    EXPECT_EQ(Once(c.Text), c.Expected) << c.Text;
  }
}

TEST_F(Subqueries, ARowSubqueryGivesItsFirstRowsValues) {
  Script.Fields = 2;
  for (const auto& [rows, shown] : std::vector<std::pair<std::vector<std::vector<std::string>>, std::string>>{
           {{{"1", "2"}, {"3", "4"}}, "int:1 int:2 none"}, {{}, "NULL NULL none"}}) {
    Rows(rows);
    TVldLexer lexer("(SELECT a, b FROM t)", nullptr);
    lexer.GetNextCommand();
    TVldExpression expression;
    expression.ParseForRowSubqueryExpression(nullptr, &lexer);
    expression.ResetSubqueryFieldValues();
    EXPECT_EQ(Show(expression.GetSubqueryFieldValue(0)) + " " + Show(expression.GetSubqueryFieldValue(1)) + " " +
                  Show(expression.GetSubqueryFieldValue(2)),
              shown);
  }
}

TEST_F(Subqueries, TheQueryDecidesCorrelationTypeAndWhereItRuns) {
  Rows({{"1"}});
  TVldLexer lexer("(SELECT a FROM t WHERE t.b = X) = 1", nullptr);
  lexer.GetNextCommand();
  Script.Correlated = true;
  TVldExpression expression;
  expression.ParseForBooleanExpression(nullptr, &lexer);
  auto& subquery = dynamic_cast<TVldExprNodeSubquery&>(*expression.RootNode->Operands[0]);
  EXPECT_TRUE(subquery.IsCorrelated);
  // Parsing the query again for its type or its placing leaves the lexer
  // where it stood.
  const int32_t position = lexer.GetCurrentTokenNo();
  EXPECT_EQ(subquery.GetDataType(), aftSmallint);
  EXPECT_EQ(subquery.GetDataSize(), 2);
  TOperator op(false);
  EXPECT_FALSE(subquery.CanBeAssigned(&op, nullptr, false, nullptr));
  EXPECT_EQ(Script.PlannedUnder, &op);
  EXPECT_EQ(lexer.GetCurrentTokenNo(), position);
  // Bound to an operator, the query runs under it.
  expression.AssignAO(&op, nullptr, nullptr);
  EXPECT_TRUE(expression.GetResult());
  EXPECT_EQ(Script.RunUnder, &op);
}

// A filter keeps the text its nested queries parse again when they run.
TEST_F(Subqueries, AFilterWithANestedQueryRunsAfterItsTextIsGone) {
  Rows({{"2"}});
  Outer("1,2");
  TVldExpression expression;
  {
    std::string text = "V IN (SELECT a FROM t)";
    expression.ParseForFilter(&Cursor, text, false, false);
    text.assign(text.size(), '#');
  }
  std::string truths;
  for (std::vector<uint8_t>& record : Cursor.Records) {
    expression.AssignCursorBuffer(record.data(), false);
    truths += expression.GetResult() ? "T" : "F";
  }
  EXPECT_EQ(truths, "FT");
}

}  // namespace
}  // namespace valdrin
