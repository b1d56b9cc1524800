// SQL calls of the expression language's built-in functions: values row by
// row against SQLite where the two languages mean the same, calendar
// answers against Python's datetime, NULL arguments, and the errors the
// routines report.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxexpression.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;
using brenmox::testing::TSessionFixture;
using testing::U;
using testing::Utf8;

// Fills a model relation and an in-memory SQLite table with the same five rows, so that one
// expression can be worked out on both sides and the answers compared as text. Expression parses
// and prepares a text against the shared Context, Values then moves Accessor through the relation
// and calculates once per row, and FromSqlite collects the other side in rowid order. Lists are
// matched by position, so both tables must be filled in the same order and both sides must spell a
// value alike.
struct TRow {
  const char* N;
  const char* S;
};
// N is kept as text so that nullptr can stand for null and the same characters serve both stoll
// and the INSERT. S goes between single quotes unchanged, so it must not contain one. The expected
// lists below count on exactly five rows in this order.
constexpr TRow Rows[] = {{"1", "apple"}, {nullptr, "Mixed Case"}, {"-4", nullptr}, {"3", "papaya"}, {"25", "x"}};

class SqlBuiltins : public ::testing::Test {
protected:
  SqlBuiltins() {
    TModelRelation& t =
        F.AddRelation("T", {TColumn("N", bctLongInt, 0, cdfMayBeNull), TColumn("S", bctWideString, 20, cdfMayBeNull)});
    // The last test expects CurrentRecordId(T) to give 41, one less than this, so the two numbers
    // change together.
    t.NextId = 42;
    EXPECT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE t(n INTEGER, s TEXT)");
    for (const TRow& row : Rows) {
      std::vector<uint8_t> record = t.NewRecord();
      TBmxVariant v;
      if (row.N)
        BmxVariantSetInt64Value(v, std::stoll(row.N));
      else
        BmxVariantSetNullValue(v);
      EXPECT_GE(t.PutField(record, 1, v), 0);
      // The variant still holds N here, so a null S has to be set explicitly; otherwise the third
      // row would offer -4 as its text.
      if (row.S)
        BmxVariantSetStringValue(v, U(row.S));
      else
        BmxVariantSetNullValue(v);
      EXPECT_GE(t.PutField(record, 2, v), 0);
      t.Add(record);
      Exec(std::string("INSERT INTO t VALUES(") + (row.N ? row.N : "NULL") + "," +
           (row.S ? "'" + std::string(row.S) + "'" : std::string("NULL")) + ")");
    }
    Table = &t;
    Accessor = new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(t)), "sql");
    Context.AddAccessor(Accessor);
    bmxcoresolver::RegisterBmxLanguage();
    Host = std::make_unique<TBmxLocalEvalSession>(*F.Session);
    // The provider captures this and answers only for the fixture's own session handle; the one it
    // replaces is kept so that the destructor can put it back.
    Previous = SetBmxEvalSessionProvider(
        [this](int16_t session) -> TBmxEvalSession* { return session == F.Handle ? Host.get() : nullptr; });
    bmxcoresolver::OpenLanguage(F.Services());
  }
  ~SqlBuiltins() override {
    sqlite3_close(Db);
    bmxcoresolver::CloseLanguage(F.Services());
    SetBmxEvalSessionProvider(std::move(Previous));
  }

  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // The marks keep types apart: integer 3 gives 3, real 3 gives ~3.000000 and text 3 gives '3'.
  // Reals are compared to six decimals only.
  static std::string Text(const TBmxVariant& v) {
    if (BmxVariantIsNull(v)) return "NULL";
    switch (v.Kind) {
      case bvkReal: return "~" + std::to_string(BmxVariantGetDouble(v));
      case bvkString: return "'" + Utf8(v.Text) + "'";
      default: return std::to_string(BmxVariantGetInt64(v));
    }
  }

  // SQLite's answer per row, in the form of Text.
  std::vector<std::string> FromSqlite(const std::string& expression) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT " + expression + " FROM t ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // EXPECT_EQ does not stop the function, so a statement that failed to prepare must leave here;
    // the empty list then fails the caller's comparison too.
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

  std::unique_ptr<TBmxExpression> Expression(const std::string& text) {
    TSqlParser parser;
    parser.SetText(U(text));
    parser.InitParsing(F.Session);
    auto e = parser.ParseExpression();
    parser.ParseEnd();
    e->Prepare(&Context, 0, {});
    return e;
  }

  std::vector<std::string> Values(TBmxExpression& e) {
    std::vector<std::string> out;
    // Calculate is given no row: the expression reads whichever record Accessor stands on, and a
    // negative result from First or Next ends the walk.
    for (int16_t r = Accessor->First(); r >= 0; r = Accessor->Next()) {
      TBmxVariant v;
      e.Calculate(v);
      out.push_back(Text(v));
    }
    return out;
  }

  // Declared first because Context is initialised from F.Session, and because members are
  // destroyed in reverse order, so Host goes before the session it was built on.
  TSessionFixture F;
  TModelRelation* Table = nullptr;
  TBmxAccessor* Accessor = nullptr;
  TBmxDbContext Context{F.Session, false};
  std::unique_ptr<TBmxLocalEvalSession> Host;
  TBmxEvalSessionProvider Previous;
  sqlite3* Db = nullptr;
};

TEST_F(SqlBuiltins, StringAndNumberWordsAgreeWithSqlite) {
  struct TCase {
    std::string Ours, Sqlite;
  };
  // SQLite's abs keeps an integer, so * 1.0 brings it to the real form, ~4.000000 for -4. The CASE
  // guards are needed because char and printf return a text even for null. HexStr for N = 1 is
  // 301, hence '012D'. LTrim is given 'ap' but matched with ltrim(s, 'a'): "apple" must become
  // 'pple', whereas SQLite's own ltrim with 'ap' would strip down to 'le'.
  const TCase cases[] = {
      {"Length(S)", "length(s)"},
      {"ABS(N)", "abs(n) * 1.0"},
      {"Ascii(S)", "unicode(s)"},
      {"Chr(N + 64)", "CASE WHEN n IS NULL THEN NULL ELSE char(n + 64) END"},
      {"LeftStr(S, 3)", "substr(s, 1, 3)"},
      {"RightStr(S, 2)", "substr(s, -2)"},
      {"Pos('p', S)", "instr(s, 'p')"},
      {"NTimes(S, 2)", "s || s"},
      {"Exchange(S, 'p', 'P')", "replace(s, 'p', 'P')"},
      {"HexStr(N + 300, 4)", "CASE WHEN n IS NULL THEN NULL ELSE printf('%04X', n + 300) END"},
      {"Round(N / 3.0, 2)", "round(n / 3.0, 2)"},
      {"LTrim(S, 'ap')", "ltrim(s, 'a')"},
      {"RTrim(S, 'e')", "rtrim(s, 'e')"},
      {"Upper(LeftStr(S, 2)) || Lower('Q')", "upper(substr(s, 1, 2)) || 'q'"},
  };
  for (const TCase& c : cases) {
    auto e = Expression(c.Ours);
    EXPECT_EQ(Values(*e), FromSqlite(c.Sqlite)) << c.Ours;
  }
}

// Python: date(y, m, d).day / .month / .year, isocalendar()[1],
// isoweekday().
TEST_F(SqlBuiltins, CalendarWordsAgreeWithPythonsDatetime) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // 1 January 2010 still belongs to the last ISO week of 2009, and 30 December 2024 is already in
  // week 1 of 2025. 1 January 2000 was a Saturday, day 6 counting from Monday. No case reads a
  // column, so the same answer is expected on all five rows.
  const TCase cases[] = {
      {"Day(MakeDate(2024, 2, 29))", "29"},     {"Month(MakeDate(2024, 2, 29))", "2"},
      {"Year(MakeDate(2024, 2, 29))", "2024"},  {"Week(MakeDate(2010, 1, 1))", "53"},
      {"Week(MakeDate(2024, 12, 30))", "1"},    {"WeekDayNo(MakeDate(2000, 1, 1))", "6"},
      {"Hour(MakeTime(13, 45, 30, 250))", "13"}, {"Millisecond(MakeTime(13, 45, 30, 250))", "250"},
  };
  for (const TCase& c : cases) {
    auto e = Expression(c.Text);
    EXPECT_EQ(Values(*e), std::vector<std::string>(5, c.Expected)) << c.Text;
  }
}

TEST_F(SqlBuiltins, ANullArgumentGivesNullAndARefusedArgumentIsAnError) {
  auto e = Expression("Year(MakeDate(N + 2000, 1, 1))");
  EXPECT_EQ(Values(*e), (std::vector<std::string>{"2001", "NULL", "1996", "2003", "2025"}));
  struct TError {
    const char* Text;
    int16_t Code;
  };
  const TError errors[] = {{"MakeDate(2023, 2, 29)", 137}, {"MakeTime(25, 0, 0, 0)", 140},
                           {"CurrentRecordId(Nowhere)", 50}};
  for (const TError& c : errors) {
    // Parsing and preparing stay outside the try: the error is expected from Calculate, and an
    // exception thrown earlier fails the test.
    auto bad = Expression(c.Text);
    ASSERT_EQ(Accessor->First(), 0);
    TBmxVariant v;
    try {
      bad->Calculate(v);
      ADD_FAILURE() << c.Text << " gave " << Text(v);
    } catch (const EBmxEngine& error) {
      EXPECT_EQ(error.GetErrorCode(), c.Code) << c.Text;
    }
  }
  // The table's last record id.
  auto id = Expression("CurrentRecordId(T)");
  EXPECT_EQ(Values(*id), std::vector<std::string>(5, "41"));
}

}  // namespace
}  // namespace brenmox::bmxsql
