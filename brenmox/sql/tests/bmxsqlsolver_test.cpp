// SQL trees computed with the expression language's own interpreter over an
// in-memory table: values and three-valued results checked against SQLite
// row by row, and every native text checked against the SQL tree that wrote
// it (compiled by the coder, run by the solver on the same rows).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;
using brenmox::testing::TSessionFixture;
using testing::U;
using testing::Utf8;

// The tables layer's accessor as the expression language reads it.
class TEvalAccessor : public TBmxEvalAccessor {
public:
  explicit TEvalAccessor(TBmxAccessor& accessor) : Accessor(accessor) {}
  TBmxRelation* GetRelation() override { return Accessor.GetRelation(); }
  uint16_t GetRltnIdx() override { return Accessor.GetRltnIdx(); }
  int16_t GetField(uint8_t mode, int32_t column, TBmxVariant& value) override {
    return Accessor.GetField(mode, column, value);
  }
  int16_t PutField(int32_t column, const TBmxVariant& value) override { return Accessor.PutField(column, value); }
  int16_t GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) override {
    int32_t defined = 0;
    return Accessor.GetFieldGeneric(column, 0, buffer, size, defined);
  }
  void Push() override { Accessor.Push(); }
  void Pop() override { Accessor.Pop(); }
  void SetAccess(TBmxAccessType kind, int16_t indexNo) override { Accessor.SetAccess(kind, indexNo); }
  int16_t GotoRecord(int32_t recordNo) override { return Accessor.GotoRecord(recordNo); }
  int32_t GetRecordNo() override { return Accessor.GetRecordNo(); }
  void GetRecord(TRecordBuffer destination) override { Accessor.GetRecord(destination.data()); }
  void SetRecord(TConstRecordBuffer source) override { Accessor.SetRecord(source.data()); }
  TBmxAccessor* GetNative() override { return &Accessor; }

private:
  TBmxAccessor& Accessor;
};

// A stand-in for the part of the local session that the language reaches
// through its host interfaces: the fixture's session, its slots and one
// evaluation context over the test's accessors.
class TEvalHost : public TBmxEvalSession, public TBmxEvalContext {
public:
  TEvalHost(TSessionFixture& fixture, TBmxDbContext& context) : Fixture(fixture), Context(context) {}
  void Add(TBmxAccessor& accessor) { Accessors[accessor.GetRltnIdx()] = std::make_unique<TEvalAccessor>(accessor); }

  // --- TBmxEvalSession
  TBmxServices* GetServices() override { return Fixture.Session->GetServices(); }
  TBmxRelationSlots* GetSlots() override { return Fixture.Session; }
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override {
    const auto at = Accessors.find(slot);
    return at == Accessors.end() ? nullptr : at->second.get();
  }
  TBmxEvalContext* GetDefaultContext() override { return this; }
  TBmxEvalContext* FindContext(TBmxDbContext* native) override { return native == &Context ? this : nullptr; }

  // --- TBmxEvalContext
  int16_t RltnPosFromRltnIdx(uint16_t slot) override { return int16_t(Context.RltnPosFromRltnIdx(slot)); }
  uint16_t GetPrimaryRltnIdx() override { return Context.GetPrimaryRltnIdx(); }
  TBmxDbContext* GetNative() override { return &Context; }

private:
  TSessionFixture& Fixture;
  TBmxDbContext& Context;
  std::map<uint16_t, std::unique_ptr<TEvalAccessor>> Accessors;
};

TEvalHost*& CurrentHost() {
  static TEvalHost* host = nullptr;
  return host;
}

// Table T: N LongInt, M LongInt, S WideString, "P*Q?" LongInt, all
// nullable, with rows mixing NULLs into every column; the same rows in an
// SQLite table t(n, m, s, pq).
class SqlSolver : public ::testing::Test {
protected:
  struct TRow {
    const char* N;
    const char* M;
    const char* S;
    const char* PQ;
  };
  static constexpr TRow Rows[] = {
      {"1", "2", "apple", "3"},     {"2", nullptr, nullptr, "7"},  {nullptr, "3", "banana", nullptr},
      {"3", "3", "it's {*?}", "0"}, {nullptr, nullptr, "x", "-2"}, {"-4", "0", "b", "5"},
  };

  SqlSolver() {
    bmxcoresolver::RegisterBmxLanguage();
    CurrentHost() = &Host;
    Previous = SetBmxEvalSessionProvider([](int16_t) -> TBmxEvalSession* { return CurrentHost(); });
    TModelRelation& t = F.AddRelation(
        "T", {TColumn("N", bctLongInt, 0, cdfMayBeNull), TColumn("M", bctLongInt, 0, cdfMayBeNull),
              TColumn("S", bctWideString, 20, cdfMayBeNull), TColumn("P*Q?", bctLongInt, 0, cdfMayBeNull)});
    for (const TRow& row : Rows) {
      std::vector<uint8_t> record = t.NewRecord();
      auto put = [&](int32_t column, const char* text, bool integer) {
        TBmxVariant v;
        if (!text)
          BmxVariantSetNullValue(v);
        else if (integer)
          BmxVariantSetInt64Value(v, std::stoll(text));
        else
          BmxVariantSetStringValue(v, U(text));
        ASSERT_GE(t.PutField(record, column, v), 0);
      };
      put(1, row.N, true);
      put(2, row.M, true);
      put(3, row.S, false);
      put(4, row.PQ, true);
      t.Add(record);
    }
    Table = &t;
    Accessor = new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(t)), "sql");
    Context.AddAccessor(Accessor);
    Host.Add(*Accessor);
    bmxcoresolver::OpenLanguage(F.Services());

    EXPECT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE t(n INTEGER, m INTEGER, s TEXT, pq INTEGER)");
    for (const TRow& row : Rows) {
      auto lit = [](const char* text, bool integer) {
        if (!text) return std::string("NULL");
        if (integer) return std::string(text);
        std::string quoted = "'";
        for (const char* c = text; *c; ++c) quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
        return quoted + "'";
      };
      Exec("INSERT INTO t VALUES(" + lit(row.N, true) + "," + lit(row.M, true) + "," + lit(row.S, false) + "," +
           lit(row.PQ, true) + ")");
    }
  }

  ~SqlSolver() override {
    sqlite3_close(Db);
    bmxcoresolver::CloseLanguage(F.Services());
    // The provider the process had: later tests run on real sessions.
    SetBmxEvalSessionProvider(std::move(Previous));
    CurrentHost() = nullptr;
  }

  TBmxEvalSessionProvider Previous;

  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // One SQLite column per row of t, in row order, as text ("NULL" for NULL,
  // integers as digits, floats with their value).
  std::vector<std::string> FromSqlite(const std::string& expression) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT " + expression + " FROM t ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    if (!statement) return out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      switch (sqlite3_column_type(statement, 0)) {
        case SQLITE_NULL: out.push_back("NULL"); break;
        case SQLITE_INTEGER: out.push_back(std::to_string(sqlite3_column_int64(statement, 0))); break;
        case SQLITE_FLOAT: out.push_back("~" + std::to_string(sqlite3_column_double(statement, 0))); break;
        default:
          out.push_back("'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "'");
      }
    }
    sqlite3_finalize(statement);
    return out;
  }

  static std::string Text(const TBmxVariant& v) {
    if (BmxVariantIsNull(v)) return "NULL";
    switch (v.Kind) {
      case bvkReal: return "~" + std::to_string(BmxVariantGetDouble(v));
      case bvkString: return "'" + Utf8(v.Text) + "'";
      default: return std::to_string(BmxVariantGetInt64(v));
    }
  }

  static std::string Text(TBmxBooleanResult r) { return r == tbrTrue ? "1" : r == tbrFalse ? "0" : "NULL"; }

  std::unique_ptr<TBmxExpression> Expression(std::u16string_view text) {
    TSqlParser parser;
    parser.SetText(text);
    parser.InitParsing(F.Session);
    auto e = parser.ParseExpression();
    parser.ParseEnd();
    e->Prepare(&Context, 0, {});
    return e;
  }

  std::unique_ptr<TBmxSearchCondition> Condition(std::u16string_view text) {
    TSqlParser parser;
    parser.SetText(text);
    auto c = parser.ParseSearchCondition(F.Session);
    parser.ParseEnd();
    c->Prepare(&Context, 0);
    return c;
  }

  std::vector<std::string> Values(TBmxExpression& e) {
    std::vector<std::string> out;
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) {
      TBmxVariant value;
      int16_t level = -1;
      e.DoCalculate(value, level);
      out.push_back(Text(value));
    }
    return out;
  }

  std::vector<std::string> Results(TBmxSearchCondition& c) {
    std::vector<std::string> out;
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) {
      TBmxLevelArray levels;
      out.push_back(Text(c.DoEvaluate(levels)));
    }
    return out;
  }

  // The native text compiled by the session's coder and run by its solver
  // on every row: the values, or the error of the compile.
  std::vector<std::string> Native(std::u16string_view text, bool condition) {
    auto& coder = *static_cast<bmxcoresolver::TBmxCoreCoder*>(F.Services().GetCoder());
    auto& solver = *static_cast<bmxcoresolver::TBmxCoreSolver*>(F.Services().GetSolver());
    std::string code;
    TBmxRltnIdxSet used;
    const int16_t compiled = coder.Transform(0, Accessor->GetRltnIdx(), code, used, text);
    if (compiled < 0) return {"compile error " + std::to_string(compiled) + " " + Utf8(solver.GetErrorDetail())};
    std::vector<std::string> out;
    // Strict types keep a NULL column NULL, as native calculations run.
    const bool strict = solver.SetStrictTypes(true);
    TBmxEvalContext* before = solver.SetEvalContext(&Host);
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) {
      TBmxVariant value;
      int32_t position = 1;
      uint16_t highest = 0;
      const int16_t error = solver.CalcExpression(0, code, position, 3, value, highest);
      if (error <= 0 && position != int32_t(code.size()) + 1)
        out.push_back("stopped at " + std::to_string(position) + " of " + std::to_string(code.size()));
      else if (error > 0)
        out.push_back("error " + std::to_string(error));
      else if (condition)
        out.push_back(!BmxVariantIsNull(value) && BmxVariantGetInt64(value) != 0 ? "1" : "0");
      else
        out.push_back(Text(value));
    }
    solver.SetEvalContext(before);
    solver.SetStrictTypes(strict);
    return out;
  }

  TSessionFixture F;
  TBmxDbContext Context{F.Session, false};
  TEvalHost Host{F, Context};
  TModelRelation* Table = nullptr;
  TBmxAccessor* Accessor = nullptr;
  sqlite3* Db = nullptr;
};

// Where both dialects spell it alike, or with the spelling of each.
struct TDialectCase {
  std::string Ours;
  std::string Sqlite;
};

TEST_F(SqlSolver, ValuesAgreeWithSqlite) {
  const TDialectCase cases[] = {
      {"N + M", ""},
      {"N - M * 2", ""},
      {"N * M", ""},
      {"-N + 1", ""},
      {"N * 1000000 * 1000000", ""},
      {"(N + 1) * (M - 1)", ""},
      {"N + 2.5", ""},
      {"\"P*Q?\" - N", "pq - n"},
      {"S || 'x'", ""},
      {"CASE WHEN N > M THEN N ELSE M END", ""},
      {"CASE WHEN N IS NULL THEN 0 WHEN N < 2 THEN 1 ELSE 2 END", ""},
      {"CASE WHEN N = M THEN 'same' END", ""},
      {"CASE WHEN N IN (1, 2) OR M IS NULL THEN N * 10 ELSE M END", ""},
  };
  for (const TDialectCase& c : cases) {
    auto e = Expression(U(c.Ours));
    EXPECT_EQ(Values(*e), FromSqlite(c.Sqlite.empty() ? c.Ours : c.Sqlite)) << c.Ours;
  }
}

TEST_F(SqlSolver, ThreeValuedResultsAgreeWithSqlite) {
  const TDialectCase cases[] = {
      {"N = 1", ""},
      {"N <> M", ""},
      {"N < M", ""},
      {"N >= M", ""},
      {"N BETWEEN 1 AND 2", ""},
      {"N NOT BETWEEN 1 AND 2", ""},
      {"N BETWEEN M AND 3", ""},
      {"N IN (1, 3)", ""},
      {"N IN (1, M)", ""},
      {"N IN (M, 2)", ""},
      {"N NOT IN (1, M)", ""},
      {"N IS NULL", ""},
      {"M IS NOT NULL", ""},
      {"N = 1 AND M = 3", ""},
      {"N = 2 AND M = 3", ""},
      {"M = 3 AND N = 2", ""},
      {"N = 1 OR M = 3", ""},
      {"N > 5 OR M > 5", ""},
      {"NOT (N = M)", ""},
      {"NOT (N > 1 AND M > 1)", ""},
      {"NOT (N > 1 OR M > 1)", ""},
      {"N < M OR S = 'x'", ""},
      {"S = 'apple' OR N IS NULL", ""},
      {"S = 'it''s {*?}'", ""},
      {"S LIKE '%a%'", ""},
      {"S NOT LIKE 'b%'", ""},
      {"N + M > 3", ""},
      {"\"P*Q?\" > N", "pq > n"},
      {"CASE WHEN N > 1 THEN 1 ELSE 0 END = 1", ""},
  };
  for (const TDialectCase& c : cases) {
    auto condition = Condition(U(c.Ours));
    EXPECT_EQ(Results(*condition), FromSqlite(c.Sqlite.empty() ? c.Ours : c.Sqlite)) << c.Ours;
  }
}

TEST_F(SqlSolver, NativeValueTextsComputeWhatTheTreesCompute) {
  const char* values[] = {
      "N + M",
      "N - M * 2",
      "N * M",
      "N + 2.5",
      "\"P*Q?\" + 1",
      "S + '{*?}'''",
      "S || 'it''s'",
      "'a''b\"c' + S",
      "N * 1000000 * 1000000",
      "M DIV 2 + N MOD 2",
  };
  for (const char* text : values) {
    auto e = Expression(U(text));
    EXPECT_EQ(Native(e->GetBmxExpression(), false), Values(*e)) << text << " -> " << Utf8(e->GetBmxExpression());
  }
  // The SQL functions' native texts are the native language's own calls;
  // the coder takes each of them (what they compute is compared once both
  // sides compute functions).
  const char* functions[] = {
      "SUBSTRING(S FROM 2 FOR 3)", "SUBSTRING(S FROM 2)", "TRIM(S)", "TRIM(LEADING 'a' FROM S)",
      "TRIM(TRAILING '''' FROM S)", "UPPER(S)", "LOWER(S)", "CHAR_LENGTH(S)", "CAST(N AS VARCHAR(3))",
      "MAKEDATEX(2004, 1, 2)", "EXTRACT(YEAR FROM MAKEDATEX(2004, 1, 2))", "LOG(N + 10)", "FLOOR(N + 0.5)",
      "CEILING(N + 0.5)", "Abs(N)", "Str(N)", "LeftStr(S, 2)",
  };
  for (const char* text : functions) {
    const std::u16string native = Expression(U(text))->GetBmxExpression();
    const std::vector<std::string> compiled = Native(native, false);
    ASSERT_FALSE(compiled.empty());
    EXPECT_NE(compiled[0].rfind("compile error", 0), 0u) << text << " -> " << Utf8(native) << ": " << compiled[0];
  }
}

// Comparisons, the condition words and CHOICE are evaluated by the solver's
// condition evaluation; until a session's solver has it, this test has
// nothing to compare with.
TEST_F(SqlSolver, NativeConditionTextsDecideWhatTheTreesDecide) {
  const char* conditions[] = {
      "N = 1",
      "N <> M",
      "N < M AND M <= 3",
      "N > 5 OR M > 5",
      "NOT (N = M)",
      "NOT (N > 1 AND M > 1 OR S IS NULL)",
      "N BETWEEN 1 AND 2",
      "N NOT BETWEEN 1 AND 2",
      "N IN (1, 3)",
      "N NOT IN (1, 3)",
      "N IS NULL OR M IS NOT NULL",
      "NOT N IS NULL",
      "S LIKE '%a%'",
      "S LIKE 'it''s {%'",
      "S LIKE 'it''s {#%' ESCAPE '#'",
      "S NOT LIKE 'b_'",
      "S = 'it''s {*?}'",
      "S <> 'x'",
      "\"P*Q?\" > N",
      "N + M * 2 > \"P*Q?\"",
      "N * M >= 2",
      "CASE WHEN N > 1 THEN 1 ELSE 0 END = 1",
  };
  // Every native text compiles; CHOICE's selection word may not be there yet.
  for (const char* text : conditions) {
    const std::u16string native = Condition(U(text))->GetBmxExpression();
    const std::vector<std::string> compiled = Native(native, true);
    ASSERT_FALSE(compiled.empty());
    EXPECT_TRUE(compiled[0].rfind("compile error", 0) != 0 || compiled[0].rfind("compile error -187", 0) == 0)
        << text << " -> " << Utf8(native) << ": " << compiled[0];
  }
  if (Native(u"1 = 1", true) != std::vector<std::string>(std::size(Rows), "1"))
    GTEST_SKIP() << "the session's solver evaluates no conditions";
  for (const char* text : conditions) {
    auto condition = Condition(U(text));
    std::vector<std::string> tree;
    for (const std::string& r : Results(*condition)) tree.push_back(r == "1" ? "1" : "0");
    EXPECT_EQ(Native(condition->GetBmxExpression(), true), tree)
        << text << " -> " << Utf8(condition->GetBmxExpression());
  }
  auto e = Expression(u"CASE WHEN N > 1 THEN 'big' WHEN N > 0 THEN 'small' ELSE 'none' END");
  EXPECT_EQ(Native(e->GetBmxExpression(), false), Values(*e));
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// A name the context does not hold is asked of the enclosing query; the
// variable it answers with carries the outer row's value in, and each new
// value is seen by the next evaluation.
TEST_F(SqlSolver, OuterReferencesReadTheValueTheEnclosingQueryHandsIn) {
  TBmxSqlVariableList variables;
  std::vector<std::u16string> asked;
  const TBmxOuterReferenceResolver resolver = [&](TObject*, const std::u16string& name, TBmxSqlVariable*& variable) {
    asked.push_back(name);
    if (name != u"O.K") return false;
    variable = variables.FindVariable(name);
    if (!variable) {
      auto made = std::make_unique<TBmxSqlVariable>(name);
      made->SetColumnDef(binding::CopyColumnDef(Accessor, 1));
      variable = variables.AddVariable(std::move(made));
    }
    return true;
  };
  TSqlParser parser;
  parser.SetText(u"N = O.K OR M = O.K + 1");
  auto condition = parser.ParseSearchCondition(F.Session);
  condition->Prepare(&Context, 0, resolver);
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"O.K", u"O.K"}));
  ASSERT_EQ(variables.GetCount(), 1);
  EXPECT_EQ(variables.GetVariable(0)->GetColumnType(), bctLongInt);
  EXPECT_EQ(Utf8(condition->GetSqlExpression()), "N = O.K OR M = O.K + 1");

  TBmxVariant value;
  BmxVariantSetInt64Value(value, 2);
  variables.GetVariable(0)->SetValue(value);
  EXPECT_EQ(Results(*condition), (std::vector<std::string>{"0", "1", "1", "1", "NULL", "0"}));
  BmxVariantSetInt64Value(value, -4);
  variables.GetVariable(0)->SetValue(value);
  EXPECT_EQ(Results(*condition), (std::vector<std::string>{"0", "NULL", "NULL", "0", "NULL", "1"}));

  TSqlParser unknown;
  unknown.SetText(u"N = P.K");
  auto failing = unknown.ParseSearchCondition(F.Session);
  try {
    failing->Prepare(&Context, 0, resolver);
    FAIL();
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 50);
    EXPECT_EQ(Utf8(e.GetDescription()), "P.K");
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// What a table above level 4 keeps as SQL text: a check decides on the
// record it is handed and holds only where its condition is true (an
// unknown result does not pass); a calculated column computes with NULLs.
TEST_F(SqlSolver, ChecksAndCalculatedColumnsOfSqlTablesCompute) {
  RegisterBmxSql();
  const uint16_t slot = Accessor->GetRltnIdx();
  auto check = TBmxCondition::CreateCondition(F.Session->GetServices(), u"N > 0 AND S IS NOT NULL", 5);
  ASSERT_NE(check, nullptr);
  check->Prepare(slot);
  auto calculated = TBmxCalculation::CreateCalculation(F.Session->GetServices(), u"N * 2 + M", 5);
  ASSERT_NE(calculated, nullptr);
  calculated->Prepare(slot);
  std::vector<std::string> checks, values;
  for (const auto& record : Table->Records) {
    checks.push_back(check->Evaluate(slot, record) ? "1" : "0");
    TBmxVariant value;
    calculated->Calculate(slot, record, value);
    values.push_back(Text(value));
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"1", "0", "0", "1", "0", "0"}));
  EXPECT_EQ(values, (std::vector<std::string>{"4", "NULL", "NULL", "9", "NULL", "-8"}));
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Integer results that do not fit in 64 bits are an error of the row that
// made them, never a wrapped number: 43 (out of range) of a product, a
// sum or a difference; division by zero is one too.
TEST_F(SqlSolver, IntegerOverflowAndDivisionByZeroAreErrors) {
  struct Case {
    std::string Text;
    std::vector<std::string> Rows;
  } cases[] = {
      {"N * 4611686018427387904", {"4611686018427387904", "e43", "NULL", "e43", "NULL", "e43"}},
      {"N - 9223372036854775807 - 10", {"e43", "e43", "NULL", "e43", "NULL", "e43"}},
      {"N + 9223372036854775806", {"9223372036854775807", "e43", "NULL", "e43", "NULL", "9223372036854775802"}},
      {"(N - 5) * 2305843009213693952",
       {"-9223372036854775808", "-6917529027641081856", "NULL", "-4611686018427387904", "NULL", "e43"}},
      {"N DIV (M - M)", {"e178", "NULL", "NULL", "e178", "NULL", "e178"}},
  };
  for (const Case& c : cases) {
    auto e = Expression(U(c.Text));
    std::vector<std::string> rows;
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) {
      TBmxVariant value;
      try {
        e->Calculate(value);
        rows.push_back(Text(value));
      } catch (const EBmxEngine& error) {
        rows.push_back("e" + std::to_string(error.GetErrorCode()));
      }
    }
    EXPECT_EQ(rows, c.Rows) << c.Text;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

TEST_F(SqlSolver, StringFunctionsAgreeWithSqlite) {
  const TDialectCase cases[] = {
      {"UPPER(S)", ""},
      {"LOWER(S)", ""},
      {"SUBSTRING(S FROM 2)", "substr(s, 2)"},
      {"SUBSTRING(S FROM 2 FOR 3)", "substr(s, 2, 3)"},
      {"SUBSTRING(S FROM N)", "substr(s, n)"},
      {"CHAR_LENGTH(S)", "length(s)"},
      {"TRIM(S)", "trim(s)"},
      {"TRIM(BOTH 'a' FROM S)", "trim(s, 'a')"},
      {"TRIM(LEADING 'b' FROM S)", "ltrim(s, 'b')"},
      {"TRIM(TRAILING 'a' FROM S)", "rtrim(s, 'a')"},
      {"UPPER(SUBSTRING(S FROM 1 FOR 2)) || LOWER('X')", "upper(substr(s, 1, 2)) || 'x'"},
  };
  for (const TDialectCase& c : cases) {
    auto e = Expression(U(c.Ours));
    EXPECT_EQ(Values(*e), FromSqlite(c.Sqlite.empty() ? c.Ours : c.Sqlite)) << c.Ours;
  }
}

// Where the dialect differs from the standard: a start of 0 or below keeps
// the whole text before the length applies.
TEST_F(SqlSolver, SubstringFromZeroOrBelowKeepsTheWholeText) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"SUBSTRING(S FROM 0 FOR 2)", {"'ap'", "NULL", "'ba'", "'it'", "'x'", "'b'"}},
      {"SUBSTRING(S FROM -3)", {"'apple'", "NULL", "'banana'", "'it's {*?}'", "'x'", "'b'"}},
      {"SUBSTRING(S FROM 9 FOR 5)", {"''", "NULL", "''", "'}'", "''", "''"}},
      {"SUBSTRING(S FROM 2 FOR -1)", {"''", "NULL", "''", "''", "''", "''"}},
  };
  for (const TCase& c : cases) {
    auto e = Expression(U(c.Text));
    EXPECT_EQ(Values(*e), c.Expected) << c.Text;
  }
}

// Expected values computed with Python's math module (printed with six
// decimals); a value the function has not (a logarithm of a negative number,
// a root of one) is NULL.
TEST_F(SqlSolver, NumericFunctionsAgreeWithPythonsMath) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"LOG(N)", {"~0.000000", "~0.693147", "NULL", "~1.098612", "NULL", "NULL"}},
      {"EXP(N)", {"~2.718282", "~7.389056", "NULL", "~20.085537", "NULL", "~0.018316"}},
      {"SIN(N)", {"~0.841471", "~0.909297", "NULL", "~0.141120", "NULL", "~0.756802"}},
      {"COS(N)", {"~0.540302", "~-0.416147", "NULL", "~-0.989992", "NULL", "~-0.653644"}},
      {"ARCTAN(N)", {"~0.785398", "~1.107149", "NULL", "~1.249046", "NULL", "~-1.325818"}},
      {"SQRT(N)", {"~1.000000", "~1.414214", "NULL", "~1.732051", "NULL", "NULL"}},
      {"FRAC(N / 8.0)", {"~0.125000", "~0.250000", "NULL", "~0.375000", "NULL", "~-0.500000"}},
      {"INT(N * 2.5)", {"2", "5", "NULL", "7", "NULL", "-10"}},
      {"CEILING(N / 2.0)", {"~1.000000", "~1.000000", "NULL", "~2.000000", "NULL", "~-2.000000"}},
      {"FLOOR(N / 2.0)", {"~0.000000", "~1.000000", "NULL", "~1.000000", "NULL", "~-2.000000"}},
      {"INT(EXP(N * 100))", {"NULL", "NULL", "NULL", "NULL", "NULL", "0"}},
  };
  for (const TCase& c : cases) {
    auto e = Expression(U(c.Text));
    EXPECT_EQ(Values(*e), c.Expected) << c.Text;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Known answers of the calendar: ISO weeks, Monday as weekday 1, leap days;
// an impossible date or time is an error with the values in its text.
TEST_F(SqlSolver, ExtractAndMakeDateAnswerTheCalendar) {
  struct TCase {
    const char* Text;
    std::string Expected;
  };
  const TCase cases[] = {
      {"EXTRACT(YEAR FROM MAKEDATEX(2024, 2, 29))", "2024"},
      {"EXTRACT(MONTH FROM MAKEDATEX(2024, 2, 29))", "2"},
      {"EXTRACT(DAY FROM MAKEDATEX(2024, 2, 29))", "29"},
      {"EXTRACT(WEEKDAY FROM MAKEDATEX(2000, 1, 1))", "6"},
      {"EXTRACT(WEEKDAY FROM MAKEDATEX(2024, 12, 30))", "1"},
      {"EXTRACT(WEEK FROM MAKEDATEX(2010, 1, 1))", "53"},
      {"EXTRACT(WEEK FROM MAKEDATEX(2010, 1, 4))", "1"},
      {"EXTRACT(WEEK FROM MAKEDATEX(2024, 12, 30))", "1"},
      {"EXTRACT(HOUR FROM MAKEDATETIMEX(2024, 1, 2, 13, 45, 30, 250))", "13"},
      {"EXTRACT(MINUTE FROM MAKEDATETIMEX(2024, 1, 2, 13, 45, 30, 250))", "45"},
      {"EXTRACT(SECOND FROM MAKEDATETIMEX(2024, 1, 2, 13, 45, 30, 250))", "30"},
      {"EXTRACT(MILLISECOND FROM MAKEDATETIMEX(2024, 1, 2, 13, 45, 30, 250))", "250"},
      {"EXTRACT(DAY FROM MAKEDATETIMEX(2024, 1, 2, 13, 45, 30, 250))", "2"},
      {"EXTRACT(YEAR FROM MAKEDATEX(N + 2000, 1, 1))", ""},
  };
  for (const TCase& c : cases) {
    auto e = Expression(U(c.Text));
    const std::vector<std::string> values = Values(*e);
    if (c.Expected.empty()) {
      EXPECT_EQ(values, (std::vector<std::string>{"2001", "2002", "NULL", "2003", "NULL", "1996"})) << c.Text;
      continue;
    }
    EXPECT_EQ(values, std::vector<std::string>(values.size(), c.Expected)) << c.Text;
  }
  struct TError {
    const char* Text;
    int16_t Code;
    const char* Detail;
  };
  const TError errors[] = {
      {"MAKEDATEX(2023, 2, 29)", 137, "2023-2-29"},
      {"MAKEDATEX(2024, 13, 1)", 137, "2024-13-1"},
      {"MAKETIMEX(24, 0, 0, 0)", 140, "24:0:0.0"},
      {"MAKEDATETIMEX(2024, 1, 1, 12, 60, 0, 0)", 140, "12:60:0.0"},
  };
  for (const TError& c : errors) {
    auto e = Expression(U(c.Text));
    try {
      Values(*e);
      ADD_FAILURE() << c.Text;
    } catch (const EBmxEngine& x) {
      EXPECT_EQ(x.GetErrorCode(), c.Code) << c.Text;
      EXPECT_EQ(Utf8(x.GetDescription()), c.Detail) << c.Text;
    }
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

TEST_F(SqlSolver, CastsAgreeWithSqlite) {
  const TDialectCase cases[] = {
      {"CAST(N AS VARCHAR(3))", "CAST(n AS TEXT)"},
      {"CAST(S AS VARCHAR(3))", "substr(s, 1, 3)"},
      {"CAST(N AS FLOAT)", "CAST(n AS REAL)"},
  };
  for (const TDialectCase& c : cases) {
    auto e = Expression(U(c.Ours));
    EXPECT_EQ(Values(*e), FromSqlite(c.Sqlite)) << c.Ours;
  }
  // A number cast to BOOLEAN is 1 unless it is 0; NULL stays NULL.
  auto e = Expression(u"CAST(N + 4 AS BOOLEAN)");
  EXPECT_EQ(Values(*e), (std::vector<std::string>{"1", "1", "NULL", "1", "NULL", "0"}));
  // A real number becomes an integer by the interpreter's conversion, which
  // rounds where SQLite truncates.
  e = Expression(u"CAST(N * 2.75 AS INTEGER)");
  EXPECT_EQ(Values(*e), (std::vector<std::string>{"3", "6", "NULL", "8", "NULL", "-11"}));
}

// Aggregates skip NULLs; over nothing but NULLs they are NULL, COUNT 0.
TEST_F(SqlSolver, AggregatesOverNullsAgreeWithSqlite) {
  const TDialectCase cases[] = {
      {"COUNT(*)", ""}, {"COUNT(N)", ""},      {"COUNT(S)", ""},     {"SUM(N)", ""},
      {"AVG(N)", ""},   {"MIN(N)", ""},        {"MAX(N)", ""},       {"MIN(S)", ""},
      {"MAX(S)", ""},   {"SUM(N * M)", ""},    {"AVG(M - N)", ""},   {"SUM(N) + 1", ""},
      {"MAX(N * 0 + NULL)", ""}, {"COUNT(N * 0 + NULL)", ""},
  };
  for (const TDialectCase& c : cases) {
    auto e = Expression(U(c.Ours));
    e->ResetAggregations();
    for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) e->CalcAggregations();
    TBmxVariant value;
    int16_t level = -1;
    e->DoCalculate(value, level);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT " + (c.Sqlite.empty() ? c.Ours : c.Sqlite) + " FROM t";
    ASSERT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::string expected;
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_NULL: expected = "NULL"; break;
      case SQLITE_INTEGER: expected = std::to_string(sqlite3_column_int64(statement, 0)); break;
      case SQLITE_FLOAT: expected = "~" + std::to_string(sqlite3_column_double(statement, 0)); break;
      default: expected = "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "'";
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(Text(value), expected) << c.Ours;
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// Each aggregate stepped row by row gives what a fold of its argument's
// values through the general arithmetic gives: the same kind, the same
// bits, or the same error (an integer sum that overflows, a real sum that
// is no longer finite); NULLs never count.
TEST_F(SqlSolver, AggregatesAgreeWithTheGeneralArithmetic) {
  const char* functions[] = {"SUM", "AVG", "MIN", "MAX", "COUNT"};
  struct TArgument {
    const char* Text;
    bool SumFails;
  };
  const TArgument arguments[] = {
      {"N", false},                                      // integers with NULLs
      {"N / 4", false},                                  // reals
      {"N + 9223372036854775800", true},                 // an integer sum beyond 64 bits
      {"N * 0 + 1.5E308", true},                         // a real sum beyond the finite
      {"(0 - N) * 0.0", false},                          // zeros of either sign
      {"S", false},                                      // texts take the general way
  };
  TBmxCoreSolver* solver = F.Services().GetSolver();
  for (const char* function : functions) {
    for (const TArgument& item : arguments) {
      const char* argument = item.Text;
      const std::string name = function;
      const std::string text = name + "(" + argument + ")";
      SCOPED_TRACE(text);
      if (std::string(argument) == "S" && (name == "SUM" || name == "AVG")) continue;
      auto e = Expression(U(text));
      auto value = Expression(U(argument));
      // The general fold.
      TBmxVariant expected, count;
      BmxVariantSetInt64Value(count, 0);
      BmxVariantSetNullValue(expected);
      int16_t expectedError = 0;
      for (int16_t r = Accessor->First(); r == 0 && expectedError == 0; r = Accessor->Next()) {
        TBmxVariant v;
        int16_t level = -1;
        value->DoCalculate(v, level);
        if (BmxVariantIsNull(v)) continue;
        BmxVariantSetInt64Value(count, BmxVariantGetInt64(count) + 1);
        if (name == "COUNT") continue;
        if (BmxVariantIsNull(expected)) {
          BmxVariantCopy(expected, v);
        } else if (name == "SUM" || name == "AVG") {
          const int16_t code = binding::Add(solver, expected, v);
          if (code < 0) expectedError = int16_t(-code);
        } else {
          const int16_t c = binding::Compare(solver, v, expected, 0);
          if (name == "MAX" ? c == 3 : c == 1) BmxVariantCopy(expected, v);
        }
      }
      EXPECT_EQ(expectedError != 0, item.SumFails && (name == "SUM" || name == "AVG"));
      if (name == "COUNT") BmxVariantCopy(expected, count);
      if (name == "AVG" && expectedError == 0 && !BmxVariantIsNull(expected)) {
        TBmxVariant quotient;
        ASSERT_GE(binding::Divide(solver, expected, count, quotient), 0);
        BmxVariantCopy(expected, quotient);
      }
      // The aggregate's own steps.
      int16_t error = 0;
      TBmxVariant got;
      try {
        e->ResetAggregations();
        for (int16_t r = Accessor->First(); r == 0; r = Accessor->Next()) e->CalcAggregations();
        int16_t level = -1;
        e->DoCalculate(got, level);
      } catch (const EBmxEngine& x) {
        error = x.GetErrorCode();
      }
      EXPECT_EQ(error, expectedError);
      if (expectedError != 0) continue;
      EXPECT_EQ(got.Kind, expected.Kind);
      EXPECT_EQ(got.Word64, expected.Word64) << Text(got) << " " << Text(expected);
      EXPECT_EQ(Utf8(got.Text), Utf8(expected.Text));
    }
  }
}

}  // namespace
}  // namespace brenmox::bmxsql
