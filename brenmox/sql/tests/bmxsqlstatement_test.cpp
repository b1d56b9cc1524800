// Statements on engine tables: the text parsed into commands, parameters
// and their conversions, the stages, table locks, the schema statements
// and the data statements that need no row query.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::AppendRow;
using brenmox::testing::Rows;
using brenmox::testing::TDbSession;
using testing::U;

class Statements : public ::testing::Test {
protected:
  Statements() {
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      RegisterBmxSql();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(Dir / "db");
    ASSERT_EQ(S.Open(Dir / "db"), 0);
  }
  TBmxServices& Services() { return *S->GetServices(); }

  // Text, prepare and execute: the first negative stage result or the
  // row count.
  int32_t Run(std::string_view text) {
    TBmxStatement statement(S.Session);
    int32_t r = statement.SetText(U(text));
    if (r < 0) return r;
    if ((r = statement.Prepare()) < 0) return r;
    return statement.Execute();
  }
  int16_t Slot(std::string_view table) {
    return S->TryOpenTable(platform::AnsiToWide(table), u"", 0xF8FF, true, false);
  }
  bmxtable::TBmxTable* Table(std::string_view name) { return S.Table(Slot(name)); }
  TBmxFieldSpec Spec(std::string_view table, int32_t column) {
    TBmxFieldSpec spec{};
    Table(table)->GetFieldSpec(column, spec);
    return spec;
  }

  platform::testing::ScratchDir Dir;
  TBmxPageManager Manager;
  TDbSession S{Manager};
};

TEST_F(Statements, ColumnDefinitionsBecomeFieldSpecifications) {
  ASSERT_EQ(Run("CREATE TABLE t (a CHAR(10) NOT NULL DEFAULT 'x', b INTEGER, c AUTOINC, d AUTOINC('[a]'), "
                "e DECIMAL(3), f ENUM(red, green))"),
            0)
      << Services().GetLastErrorMsg();
  struct TExpected {
    const char* Name;
    int16_t Type;
    int32_t Size;
    uint8_t Options;
    const char* Default;
    const char* Specification;
  };
  const TExpected expected[] = {
      {"a", bctString, 10, 0, "'x'", ""},
      {"b", bctLongInt, 0, 0x20, "", ""},
      // The table keeps a counter text as the plain names of its columns.
      {"c", bctRecordId, 1, 0, "", "a"},
      {"d", bctRecordId, 1, 0, "", "a"},
      {"e", bctFloat, 3, 0x20, "", ""},
      {"f", bctEnum, 0, 0x20, "", "red,green"},
  };
  ASSERT_EQ(Table("t")->GetColumnCount(), 6);
  for (int32_t i = 0; i < 6; ++i) {
    const TExpected& e = expected[i];
    const TBmxFieldSpec spec = Spec("t", i + 1);
    SCOPED_TRACE(e.Name);
    EXPECT_STREQ(spec.Name, e.Name);
    EXPECT_EQ(spec.DataType, e.Type);
    if (e.Type == bctString || e.Type == bctFloat) {
      EXPECT_EQ(spec.Size, e.Size);
    }
    EXPECT_EQ(spec.Options & 0x20, e.Options);
    EXPECT_STREQ(spec.Specification, e.Specification);
    EXPECT_STREQ(spec.Expression, e.Default);
  }
  EXPECT_EQ(Table("t")->GetFileVersion(), 4);
  // A counter text names columns of the table, each inside its braces.
  struct TCase {
    const char* Text;
    int16_t Error;
  };
  for (const TCase& c : {TCase{"CREATE TABLE u (a INTEGER, n AUTOINC('[x]'))", 14},
                         TCase{"CREATE TABLE u (a INTEGER, n AUTOINC('[a}+{a]'))", 50}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), -60);
    EXPECT_EQ(Services().GetLastErrorNumber(), -c.Error);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Dir / "db") / "u.dat"));
  }
}

// A foreign key's parent table need not be open in the session: the
// statement opens it for itself and leaves the session as it found it.
TEST_F(Statements, ForeignKeysFindTheirParentTables) {
  ASSERT_EQ(Run("CREATE TABLE p (x INTEGER NOT NULL, PRIMARY KEY (x))"), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(binding::FindRltnIdx(S.Session, u"p"), 0);
  ASSERT_EQ(Run("CREATE TABLE c (a INTEGER, FOREIGN KEY (a) REFERENCES p (x))"), 0) << Services().GetLastErrorMsg();
  EXPECT_EQ(binding::FindRltnIdx(S.Session, u"p"), 0);
  ASSERT_EQ(Table("c")->GetIntegrityRuleCount(), 1);
  EXPECT_EQ(Table("c")->GetIntegrityRule(0)->GetParentTableName(), "p");
  // A parent the session has open stays open.
  const int16_t parent = Slot("p");
  ASSERT_GT(parent, 0);
  ASSERT_EQ(Run("CREATE TABLE d (a INTEGER, FOREIGN KEY (a) REFERENCES p (x))"), 0) << Services().GetLastErrorMsg();
  EXPECT_EQ(binding::FindRltnIdx(S.Session, u"p"), parent);
  // A parent that does not exist is still refused, and no table is left.
  EXPECT_EQ(Run("CREATE TABLE e (a INTEGER, FOREIGN KEY (a) REFERENCES nowhere (x))"), -60);
  EXPECT_EQ(Services().GetLastErrorNumber(), -88);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Dir / "db") / "e.dat"));
}

TEST_F(Statements, IndexesAreMadeFromColumnsOfTheTable) {
  // Every command of a text is prepared before the first runs: the table
  // must exist before a text that writes it.
  EXPECT_LT(Run("CREATE TABLE t (a INTEGER, b CHAR(8)); INSERT INTO t VALUES (2, 'x')"), 0);
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b CHAR(8))"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (2, 'x'); INSERT INTO t VALUES (1, 'y')"), 2);
  ASSERT_EQ(Run("CREATE UNIQUE INDEX ab ON t (a, b DESC)"), 0) << Services().GetLastErrorMsg();
  bmxtable::TBmxTable* table = Table("t");
  const int16_t index = table->GetIndexNo("ab");
  ASSERT_GE(index, 0);
  EXPECT_EQ(table->CalcIndexDefinition(table->GetIndexFile(uint8_t(index))->GetIV(), true, false, 0), "a, -b");
  EXPECT_EQ(Run("INSERT INTO t VALUES (2, 'x')"), -60);
  // Names must be columns, and a name cannot leave its braces.
  struct TCase {
    const char* Text;
    int16_t Error;
  };
  for (const TCase& c : {TCase{"CREATE INDEX x ON t (nope)", 14}, TCase{"CREATE INDEX x ON t (\"a}+{b\")", 50}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), -60);
    EXPECT_EQ(Services().GetLastErrorNumber(), -c.Error);
    EXPECT_LT(table->GetIndexNo("x"), 0);
  }
  EXPECT_EQ(Run("DROP INDEX t.ab"), 0);
  EXPECT_LT(table->GetIndexNo("ab"), 0);
  EXPECT_EQ(Run("DROP INDEX t.ab"), -60);
  EXPECT_EQ(Services().GetLastErrorNumber(), -6);
  EXPECT_EQ(Run("UPDATE INDEX t.nope"), -60);
  EXPECT_EQ(Services().GetLastErrorNumber(), -6);
}

TEST_F(Statements, InsertUpdateAndDeleteCountTheirRows) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b INTEGER, c CHAR(5))"), 0);
  EXPECT_EQ(Run("INSERT INTO t VALUES (1, 2); INSERT INTO t (c, a) VALUES ('z', 3)"), 2);
  EXPECT_EQ(Rows(*S, Slot("t")), (std::vector<std::vector<std::string>>{{"1", "2", ""}, {"3", "", "z"}}));
  EXPECT_EQ(Run("UPDATE t SET b = a * 10"), 2);
  EXPECT_EQ(Rows(*S, Slot("t")), (std::vector<std::vector<std::string>>{{"1", "10", ""}, {"3", "30", "z"}}));
  EXPECT_EQ(Run("DELETE FROM t"), 2);
  EXPECT_TRUE(Rows(*S, Slot("t")).empty());
  EXPECT_EQ(Run("DELETE FROM t"), 0);
}

// A comparison of a column with a constant is decided on the row's bytes;
// the same comparison of a computed operand ("0 + i", "'' + s") takes
// the general way. Both must give the same three-valued answer on every
// row, in both letter-case modes: NULLs, the types' bounds, reals against
// integers, 8-bit letters with capitals outside their own range. A query's
// walk of the table decides the same conditions on records read ahead,
// and must choose the same rows.
TEST_F(Statements, ConditionsOnTheRowsBytesAnswerAsTheGeneralEvaluation) {
  ASSERT_EQ(Run("CREATE TABLE f (si SMALLINT, i INTEGER, h BIGINT, y BYTE, d FLOAT, s CHAR(6), c CHAR(1), "
                "l CHAR(300))"),
            0);
  for (const char* insert : {"INSERT INTO f VALUES (-32768, -2147483648, -9223372036854775807, 0, -2.5, 'abc')",
                             "INSERT INTO f VALUES (32767, 2147483647, 9223372036854775807, 255, 1e300, 'ABCdef')",
                             "INSERT INTO f VALUES (0, 0, 0, 1, 0, '')", "INSERT INTO f VALUES (2, 3, 4, 2, 2.5, 'ab')",
                             "INSERT INTO f (s) VALUES ('\xC3\xA9" "clat')", "INSERT INTO f (s, i) VALUES ('\xC3\x89" "CLAT', 7)",
                             "INSERT INTO f (s, d) VALUES ('\xC3\xBF" "x', 3)", "INSERT INTO f (s) VALUES ('a%b_c')",
                             "INSERT INTO f (i) VALUES (5)"})
    ASSERT_EQ(Run(insert), 1) << insert << ": " << Services().GetLastErrorMsg();
  // Texts of one letter and texts whose length takes two bytes.
  const std::string longText(280, 'b');
  const std::vector<std::string> updates = {"UPDATE f SET c = 'a', l = 'ab" + longText + "' WHERE i = 0",
                                            "UPDATE f SET c = 'A', l = 'AB' WHERE i = 3",
                                            "UPDATE f SET l = '' WHERE i = 5",
                                            "UPDATE f SET c = '', l = 'a" + longText + "x' WHERE si = -32768"};
  for (const std::string& update : updates)
    ASSERT_EQ(Run(update.c_str()), 1) << update << ": " << Services().GetLastErrorMsg();
  const int16_t slot = Slot("f");
  ASSERT_GT(slot, 0);
  TBmxDbContext context(S.Session, false);
  TBmxAccessor* accessor = new TBmxAccessor(S->GetHandle(), uint16_t(slot), "InPlace");
  context.AddAccessor(accessor);
  // {column, condition with "@" for the column}
  const std::pair<const char*, const char*> cases[] = {
      {"si", "@ = -32768"},         {"si", "@ > 0"},           {"si", "@ <= 2"},
      {"si", "@ <> 32767"},         {"si", "@ BETWEEN -1 AND 2"},
      {"i", "@ = 2147483647"},      {"i", "@ >= -2147483648"}, {"i", "@ BETWEEN 3 AND 7"},
      {"i", "@ BETWEEN 7 AND 3"},   {"i", "@ = 5"},
      {"i", "@ < -2147483648"},     {"si", "@ <> 0"},
      {"h", "@ < 0"},               {"h", "@ = 9223372036854775807"},
      {"h", "@ > 9223372036854775807"}, {"h", "@ >= -9223372036854775807"},
      {"y", "@ >= 255"},            {"y", "@ < 1"},            {"y", "@ BETWEEN 1 AND 255"},
      {"d", "@ = -2.5"},            {"d", "@ > 1e299"},        {"d", "@ BETWEEN 0 AND 3"},
      {"d", "@ <= 2"},              {"s", "@ LIKE 'ab%'"},     {"s", "@ LIKE 'AB%'"},
      {"s", "@ LIKE 'ab'"},         {"s", "@ LIKE '%'"},       {"s", "@ LIKE ''"},
      {"s", "@ LIKE '\xC3\xA9" "CL%'"}, {"s", "@ LIKE '\xC3\xBF" "%'"}, {"s", "@ LIKE '\xC3\xBF" "X'"},
      {"s", "@ LIKE 'a_c%'"},       {"s", "@ LIKE 'a\\%b%' ESCAPE '\\'"},
      {"s", "@ NOT LIKE 'abc%'"},   {"s", "@ LIKE '\xCE\xA9%'"},   {"s", "@ LIKE 'abcdefg%'"},
      {"c", "@ LIKE 'a'"},          {"c", "@ LIKE 'a%'"},      {"c", "@ LIKE ''"},
      {"c", "@ NOT LIKE 'ab%'"},    {"l", "@ LIKE 'ab%'"},     {"l", "@ LIKE 'AB'"},
      {"l", "@ LIKE ''"},           {"l", "@ LIKE 'abbb%'"},   {"l", "@ NOT LIKE 'a%'"},
  };
  const auto isText = [](const std::string& column) { return column == "s" || column == "c" || column == "l"; };
  const auto replace = [](std::string text, const std::string& by) {
    text.replace(text.find('@'), 1, by);
    return text;
  };
  // 1 true, 0 false, -1 unknown.
  const auto answer = [&](const std::string& text, TBmxPrepareOptions options) {
    std::vector<int> answers;
    TSqlParser parser;
    parser.SetText(U(text));
    std::unique_ptr<TBmxSearchCondition> condition = parser.ParseSearchCondition(S.Session);
    condition->Prepare(&context, options);
    for (int16_t r = accessor->First(); r >= 0 && accessor->IsValidRecord(); r = accessor->Next()) {
      TBmxLevelArray levels;
      const TBmxBooleanResult result = condition->DoEvaluate(levels);
      answers.push_back(result == tbrTrue ? 1 : result == tbrFalse ? 0 : -1);
    }
    return answers;
  };
  for (const TBmxPrepareOptions options : {TBmxPrepareOptions(0), TBmxPrepareOptions(tpoCaseInsensitive)}) {
    for (const auto& [column, condition] : cases) {
      const std::string general = isText(column) ? "'' + " + std::string(column) : "0 + " + std::string(column);
      SCOPED_TRACE(replace(condition, column) + (options ? " ignoring case" : ""));
      const std::vector<int> fast = answer(replace(condition, column), options);
      EXPECT_EQ(fast.size(), 9u);
      EXPECT_EQ(fast, answer(replace(condition, general), options));
    }
  }
  const auto chosen = [&](const std::string& condition) {
    TBmxStatement query(S.Session);
    EXPECT_EQ(query.SetText(U("SELECT si, i, h, y, s FROM f WHERE " + condition)), 0);
    EXPECT_EQ(query.Prepare(), 0) << Services().GetLastErrorMsg();
    EXPECT_GE(query.Execute(), 0) << Services().GetLastErrorMsg();
    return Rows(*S, query.GetResultRltnIdx());
  };
  for (const auto& [column, condition] : cases) {
    const std::string general = isText(column) ? "'' + " + std::string(column) : "0 + " + std::string(column);
    SCOPED_TRACE("rows of " + replace(condition, column));
    EXPECT_EQ(chosen(replace(condition, column)), chosen(replace(condition, general)));
  }
  // What the letter case decides, stated apart: the capital of e acute is
  // E acute, the capital of y diaeresis lies outside the 8-bit range.
  const auto matches = [&](const char* condition, TBmxPrepareOptions options) {
    const std::vector<int> a = answer(condition, options);
    return int(std::count(a.begin(), a.end(), 1));
  };
  EXPECT_EQ(matches("s LIKE '\xC3\xA9" "cl%'", 0), 1);
  EXPECT_EQ(matches("s LIKE '\xC3\xA9" "cl%'", tpoCaseInsensitive), 2);
  EXPECT_EQ(matches("s LIKE '\xC3\xBF" "X'", 0), 0);
  EXPECT_EQ(matches("s LIKE '\xC3\xBF" "X'", tpoCaseInsensitive), 1);
  EXPECT_EQ(matches("i = 5", 0), 1);
  EXPECT_EQ(matches("NOT (i = 5)", 0), 5);  // the three rows without i are unknown either way
}

// Copied from a source table, values arrive as they were whether the
// columns store them alike (bytes go over) or not (values go over), NULLs
// included.
TEST_F(Statements, InsertSelectCopiesEveryValueAndNull) {
  ASSERT_EQ(Run("CREATE TABLE a (si SMALLINT, i INTEGER, h BIGINT, d FLOAT, s CHAR(6), w CHAR(3))"), 0);
  ASSERT_EQ(Run("CREATE TABLE c (si SMALLINT, i INTEGER, h BIGINT, d FLOAT, s CHAR(6), w CHAR(6))"), 0);
  ASSERT_EQ(Run("CREATE TABLE n (si INTEGER, i BIGINT, h BIGINT, d FLOAT, s CHAR(8), w CHAR(6))"), 0);
  ASSERT_EQ(Run("INSERT INTO a VALUES (-32768, 2147483647, -9223372036854775807, 2.5, '\xC3\xA9" "t\xC3\xA9', 'xyz');"
                "INSERT INTO a (i) VALUES (1);"
                "INSERT INTO a VALUES (7, 0, 1, -0.5, '', 'q')"),
            3);
  EXPECT_EQ(Run("INSERT INTO c SELECT * FROM a"), 3);
  EXPECT_EQ(Rows(*S, Slot("c")), Rows(*S, Slot("a")));
  EXPECT_EQ(Run("INSERT INTO n SELECT * FROM a WHERE i <> 1"), 2) << Services().GetLastErrorMsg();
  EXPECT_EQ(Rows(*S, Slot("n")), (std::vector<std::vector<std::string>>{
                                     {"-32768", "2147483647", "-9223372036854775807", "2.5000", "\xE9" "t\xE9", "xyz"},
                                     {"7", "0", "1", "-0.5000", "", "q"}}));
}

// Prepared INSERT...SELECT and UPDATE runs choose their rows from the table
// as it stands at each run: after another session edited, deleted and
// appended rows (with the lock given back in between), and after this
// session's own cursor changed rows while the statements' lock was still
// held. The rows chosen are checked against a model of the table kept by
// record number (a deletion moves the last record into the gap).
TEST_F(Statements, PreparedWritesChooseTheirRowsFromTheTableAsItStandsAtEachRun) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, g INTEGER); CREATE TABLE c (k INTEGER)"), 0);
  std::vector<std::pair<int32_t, int32_t>> model;  // k, g by record number; g < 0 for NULL
  std::mt19937 random(20261213);
  const auto gText = [](int32_t g) { return g < 0 ? std::string() : std::to_string(g); };
  for (int32_t k = 1; k <= 300; ++k) {
    const int32_t g = k % 7 == 0 ? -1 : int32_t(random() % 4);
    model.emplace_back(k, g);
    ASSERT_EQ(AppendRow(*S, Slot("t"), {std::to_string(k), gText(g)}), 0);
  }
  // Each WHERE with what it holds for (NULL never does, negated or not).
  struct TCase {
    const char* Where;
    bool (*Holds)(int32_t g);
  };
  const TCase cases[] = {
      {"g = 1", [](int32_t g) { return g == 1; }},
      {"g BETWEEN 1 AND 2", [](int32_t g) { return g >= 1 && g <= 2; }},
      {"NOT (g = 1)", [](int32_t g) { return g >= 0 && g != 1; }},
      {"g > -1", [](int32_t g) { return g >= 0; }},
      {"g = 0 OR g > 2", [](int32_t g) { return g == 0 || g > 2; }},
      {"g >= 1 AND g < 3 AND k > 0", [](int32_t g) { return g >= 1 && g < 3; }},
  };
  std::vector<std::unique_ptr<TBmxStatement>> inserts, updates;
  for (const TCase& c : cases) {
    for (auto* list : {&inserts, &updates}) {
      const std::string text = list == &inserts ? std::string("INSERT INTO c SELECT k FROM t WHERE ") + c.Where
                                                : std::string("UPDATE t SET k = k + 1000 WHERE ") + c.Where;
      list->push_back(std::make_unique<TBmxStatement>(S.Session));
      ASSERT_EQ(list->back()->SetText(U(text)), 0);
      ASSERT_EQ(list->back()->Prepare(), 0) << text << ": " << Services().GetLastErrorMsg();
    }
  }
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  TBmxAccessor writer(other.Handle, uint16_t(otherSlot), "other");
  TBmxAccessor own(S.Handle, uint16_t(Slot("t")), "own");
  const auto set = [&](TBmxAccessor& a, int32_t n, int32_t g) {
    ASSERT_EQ(a.GotoRecord(n), 0);
    ASSERT_EQ(a.Edit(), 0);
    ASSERT_EQ(a.SetAsStringA(2, gText(g), false), 0);
    ASSERT_EQ(a.Post(), 0);
    model[std::size_t(n - 1)].second = g;
  };
  const auto giveBack = [&](TDbSession& session, int16_t slot) {
    ASSERT_EQ(session->GetRelation(slot)->Flush(true), 0);
    session.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  };
  std::vector<std::string> copied;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t which = std::size_t(round) % std::size(cases);
    const TCase& c = cases[which];
    SCOPED_TRACE(c.Where);
    int32_t expected = 0;
    for (const auto& [k, g] : model)
      if (c.Holds(g)) {
        copied.push_back(std::to_string(k));
        ++expected;
      }
    ASSERT_EQ(inserts[which]->Execute(), expected) << Services().GetLastErrorMsg();
    std::vector<std::string> inC;
    for (const auto& row : Rows(*S, Slot("c"))) inC.push_back(row[0]);
    ASSERT_EQ(inC, copied);
    // Own changes under the lock the statement left held, then another
    // session's once it was given back; the next statement runs on both.
    for (int e = 0; e < 3; ++e) set(own, int32_t(random() % model.size()) + 1, int32_t(random() % 4));
    expected = 0;
    for (auto& [k, g] : model)
      if (c.Holds(g)) {
        k += 1000;
        ++expected;
      }
    ASSERT_EQ(updates[which]->Execute(), expected) << Services().GetLastErrorMsg();
    std::vector<std::vector<std::string>> rows;
    for (const auto& [k, g] : model) rows.push_back({std::to_string(k), gText(g)});
    ASSERT_EQ(Rows(*S, Slot("t")), rows);
    giveBack(S, Slot("t"));
    switch (random() % 3) {
      case 0:
        for (int e = 0; e < 4; ++e) set(writer, int32_t(random() % model.size()) + 1, int32_t(random() % 4) - 1);
        break;
      case 1: {
        const auto n = int32_t(random() % model.size()) + 1;
        ASSERT_EQ(writer.GotoRecord(n), 0);
        ASSERT_EQ(writer.DeleteRecord(), 0);
        model[std::size_t(n - 1)] = model.back();
        model.pop_back();
        break;
      }
      default:
        for (int e = 0; e < 3; ++e) {
          const int32_t k = 5000 + round * 10 + e, g = int32_t(random() % 3);
          ASSERT_EQ(AppendRow(*other, otherSlot, {std::to_string(k), gText(g)}), 0);
          model.emplace_back(k, g);
        }
    }
    giveBack(other, otherSlot);
  }
}

// A range of an index, in a statement prepared and run for the first time
// and in one prepared before, reads the table as another session left it:
// keys it gave to other records, records it deleted (the last one moving
// into the gap) and appended. The rows come in the index's order, records
// of one key in record-number order, as a model of the table kept by record
// number says.
TEST_F(Statements, RangesReadTheTableAsAnotherSessionLeftIt) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER)"), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(Run("CREATE INDEX tk ON t (k)"), 0) << Services().GetLastErrorMsg();
  std::vector<std::pair<int32_t, int32_t>> model;  // k, v by record number
  std::mt19937 random(20261218);
  for (int32_t n = 1; n <= 400; ++n) {
    model.emplace_back(int32_t(random() % 300), n);
    ASSERT_EQ(AppendRow(*S, Slot("t"), {std::to_string(model.back().first), std::to_string(n)}), 0);
  }
  const std::string text = "SELECT k, v FROM t WHERE k BETWEEN :a AND :b ORDER BY k";
  const auto prepare = [&](TBmxStatement& statement) {
    ASSERT_EQ(statement.SetText(U(text)), 0);
    statement.AddParameter(u"a", 0);
    statement.AddParameter(u"b", 0);
    statement.SetParamValue(u"a", u"0", 1);
    statement.SetParamValue(u"b", u"0", 1);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
  };
  const auto rows = [&](TBmxStatement& statement, int32_t low, int32_t high) {
    statement.SetParamValue(u"a", U(std::to_string(low)), 1);
    statement.SetParamValue(u"b", U(std::to_string(high)), 1);
    std::vector<std::pair<int32_t, int32_t>> found;
    EXPECT_GE(statement.Execute(), 0) << Services().GetLastErrorMsg();
    if (statement.GetResultRltnIdx() <= 0) return found;
    TBmxAccessor reader(S.Handle, uint16_t(statement.GetResultRltnIdx()), "reader");
    std::string k, v;
    for (int16_t step = reader.First(); step >= 0 && reader.IsValidRecord(); step = reader.Next()) {
      reader.GetAsStringA(1, k);
      reader.GetAsStringA(2, v);
      found.emplace_back(std::stoi(k), std::stoi(v));
    }
    return found;
  };
  const auto expected = [&](int32_t low, int32_t high) {
    std::vector<std::pair<int32_t, std::size_t>> keys;  // k, record number
    for (std::size_t n = 0; n < model.size(); ++n)
      if (model[n].first >= low && model[n].first <= high) keys.emplace_back(model[n].first, n);
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<int32_t, int32_t>> found;
    for (const auto& [k, n] : keys) found.push_back(model[n]);
    return found;
  };
  TBmxStatement prepared(S.Session);
  prepare(prepared);
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  TBmxAccessor writer(other.Handle, uint16_t(otherSlot), "other");
  const auto giveBack = [&](TDbSession& session, int16_t slot) {
    ASSERT_EQ(session->GetRelation(slot)->Flush(true), 0);
    session.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  };
  int32_t next = 1000;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    giveBack(S, Slot("t"));
    for (int e = 0; e < 6; ++e) {
      const auto n = int32_t(random() % model.size()) + 1;
      switch (random() % 3) {
        case 0: {
          const auto k = int32_t(random() % 300);
          ASSERT_EQ(writer.GotoRecord(n), 0);
          ASSERT_EQ(writer.Edit(), 0);
          ASSERT_EQ(writer.SetAsStringA(1, std::to_string(k), false), 0);
          ASSERT_EQ(writer.Post(), 0);
          model[std::size_t(n - 1)].first = k;
          break;
        }
        case 1:
          ASSERT_EQ(writer.GotoRecord(n), 0);
          ASSERT_EQ(writer.DeleteRecord(), 0);
          model[std::size_t(n - 1)] = model.back();
          model.pop_back();
          break;
        default:
          model.emplace_back(int32_t(random() % 300), ++next);
          ASSERT_EQ(AppendRow(*other, otherSlot, {std::to_string(model.back().first), std::to_string(next)}), 0);
      }
    }
    giveBack(other, otherSlot);
    const auto low = int32_t(random() % 300) - 20;
    const int32_t high = low + int32_t(random() % 120);
    TBmxStatement first(S.Session);
    prepare(first);
    EXPECT_EQ(rows(first, low, high), expected(low, high));
    EXPECT_EQ(rows(prepared, low, high), expected(low, high));
  }
}

TEST_F(Statements, ValuesThatDoNotFitTheColumnsAreRefused) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b INTEGER)"), 0);
  // The parser already refuses a column list of another length.
  struct TCase {
    const char* Text;
    int32_t Result;
    int16_t Error;
  };
  for (const TCase& c : {TCase{"INSERT INTO t VALUES (1, 2, 3)", -64, 57}, TCase{"INSERT INTO t (a) VALUES (1, 2)", -59, 150},
                         TCase{"INSERT INTO t (a, b) VALUES (1)", -64, 57}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), c.Result);
    EXPECT_EQ(Services().GetLastErrorNumber(), -c.Error);
  }
  EXPECT_TRUE(Rows(*S, Slot("t")).empty());
}

TEST_F(Statements, AlterTableEditsColumnsAndKeepsData) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER DEFAULT 7, b CHAR(5), n AUTOINC('[a]'))"), 0);
  ASSERT_EQ(Run("INSERT INTO t (a, b) VALUES (1, 'x')"), 1);
  ASSERT_EQ(Run("ALTER TABLE t ADD c INTEGER, MODIFY a SMALLINT, RENAME b TO bb"), 0) << Services().GetLastErrorMsg();
  bmxtable::TBmxTable* table = Table("t");
  ASSERT_EQ(table->GetColumnCount(), 4);
  EXPECT_EQ(Spec("t", 1).DataType, bctSmallInt);
  // MODIFY without DEFAULT keeps the column's default.
  EXPECT_STREQ(Spec("t", 1).Expression, "7");
  EXPECT_STREQ(Spec("t", 2).Name, "bb");
  EXPECT_STREQ(Spec("t", 4).Name, "c");
  EXPECT_EQ(Rows(*S, Slot("t"))[0][0], "1");
  EXPECT_EQ(Rows(*S, Slot("t"))[0][1], "x");
  // A column the table lacks (names compare exactly) changes nothing.
  EXPECT_EQ(Run("ALTER TABLE t DROP BB"), -60);
  EXPECT_EQ(Services().GetLastErrorNumber(), -14);
  EXPECT_EQ(Table("t")->GetColumnCount(), 4);
  EXPECT_EQ(Run("ALTER TABLE t DROP c"), 0);
  EXPECT_EQ(Table("t")->GetColumnCount(), 3);
}

TEST_F(Statements, AlterTableKeepsEncryptionKeyAndLanguage) {
  ASSERT_EQ(Run("CREATE TABLE v ENCRYPTION Blowfish PASSWORD 'open sesame' (a INTEGER)"), 0)
      << Services().GetLastErrorMsg();
  // The table needs its key to be opened by the statements that follow.
  ASSERT_GT(S->TryOpenTable(u"v", u"open sesame", 0xF8FF, true, false), 0);
  ASSERT_EQ(Run("INSERT INTO v VALUES (42)"), 1);
  ASSERT_EQ(Run("ALTER TABLE v ADD b INTEGER"), 0) << Services().GetLastErrorMsg();
  EXPECT_EQ(Table("v")->GetDataFile()->GetEncryptionType(), temBlowfish);
  S->CloseDb();
  ASSERT_EQ(S.Open(Dir / "db"), 0);
  EXPECT_LT(S->TryOpenTable(u"v", u"", 0xF8FF, true, false), 0);
  const int16_t slot = S->TryOpenTable(u"v", u"open sesame", 0xF8FF, true, false);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Rows(*S, slot), (std::vector<std::vector<std::string>>{{"42", ""}}));
}

TEST_F(Statements, PasswordsStayOutOfErrorTexts) {
  TBmxStatement statement(S.Session);
  EXPECT_EQ(statement.SetText(u"CREATE TABLE w ENCRYPTION Blowfish PASSWORD 'hush hush' (a TEXT)"), -59);
  const std::string message = Services().GetLastErrorMsg() + Services().GetLastErrorText();
  EXPECT_EQ(message.find("hush"), std::string::npos) << message;
  EXPECT_NE(Services().GetLastErrorText().find("PASSWORD '***'"), std::string::npos) << Services().GetLastErrorText();
  EXPECT_EQ(MaskPasswords(u"x password \"a\"\"b\" y PASSWORDS 'c' PASSWORD 'd"), u"x password \"***\" y PASSWORDS 'c' PASSWORD '***");
  // The password as the token the parser stopped at.
  EXPECT_EQ(statement.SetText(u"ALTER TABLE w ENCRYPTION Blowfish PASSWORD 'hush' 'hush'"), -59);
  EXPECT_EQ((Services().GetLastErrorMsg() + Services().GetLastErrorText()).find("hush"), std::string::npos)
      << Services().GetLastErrorMsg();
}

TEST_F(Statements, SyntaxErrorsKeepTheStatementsBeforeThem) {
  TBmxStatement statement(S.Session);
  EXPECT_EQ(statement.SetText(u"CREATE TABLE t (a INTEGER);\nINSERT INTO t VALUS (1)"), -59);
  EXPECT_EQ(statement.GetCommands().GetCommandCount(), 1);
  EXPECT_EQ(statement.GetErrorRow(), 2);
  EXPECT_GT(statement.GetErrorColumn(), 1);
  EXPECT_EQ(statement.Execute(), -46);
  EXPECT_EQ(statement.Prepare(), 0);
  EXPECT_EQ(statement.Execute(), 0);
  EXPECT_GT(Slot("t"), 0);
  // New text: its commands are not prepared, whatever the old ones were.
  ASSERT_EQ(statement.Prepare(), 0);
  ASSERT_EQ(statement.SetText(u"INSERT INTO t VALUES (1)"), 0);
  EXPECT_FALSE(statement.IsPrepared());
  EXPECT_EQ(statement.Execute(), -46);
  EXPECT_TRUE(Rows(*S, Slot("t")).empty());
}

TEST_F(Statements, ParameterValuesAreConverted) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b WCHAR(10), c LONGVARBINARY)"), 0);
  TBmxStatement statement(S.Session);
  ASSERT_EQ(statement.SetText(u"INSERT INTO t VALUES (:x, :y, :z)"), 0);
  EXPECT_EQ(statement.AddParameter(u"x", 0), 0);
  EXPECT_EQ(statement.AddParameter(u"y", 0), 0);
  EXPECT_EQ(statement.AddParameter(u"w", 0), 0);
  EXPECT_EQ(statement.AddParameter(u"z", int8_t(bctBlob)), 0);
  EXPECT_EQ(statement.AddParameter(u"X", 0), -71);
  TBmxSqlVariableList& params = statement.GetParams();
  struct TCase {
    const char16_t* Name;
    std::u16string Text;
    int32_t Length;
    int32_t Result;
    uint8_t Type;  // the parameter's column type afterwards
  };
  const TCase cases[] = {
      {u"x", u"12", 2, 0, bctHugeInt},
      {u"y", u"abc", 3, 0, bctWideString},
      {u"w", u"2.5", 3, 0, bctFloat},
      {u"x", u"abc", 3, -100, bctHugeInt},  // typed by its first value
      {u"x", u"", -1, 0, bctHugeInt},
      {u"z", u"ab", 4, 0, bctBlob},
      {u"z", u"ab", 5, -43, bctBlob},  // more bytes than the text holds
      {u"nope", u"1", 1, -43, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text) + " into " + platform::WideToAnsi(c.Name));
    EXPECT_EQ(statement.SetParamValue(c.Name, c.Text, c.Length), c.Result);
    if (c.Type) {
      EXPECT_EQ(params.FindVariable(c.Name)->GetColumnType(), c.Type);
    }
  }
  EXPECT_EQ(Services().GetLastErrorNumber(), -50);
  EXPECT_EQ(statement.SetParamValue(u"z", u"", 0), 0);
  EXPECT_TRUE(BmxVariantIsNull(params.FindVariable(u"z")->Value()));
  ASSERT_EQ(statement.SetParamValue(u"x", u"5", 1), 0);
  ASSERT_EQ(statement.SetParamValue(u"y", u"hello", 5), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
  EXPECT_EQ(statement.Execute(), 1) << Services().GetLastErrorMsg();
  // New values, no new preparation.
  ASSERT_EQ(statement.SetParamValue(u"x", u"6", 1), 0);
  EXPECT_EQ(statement.Execute(), 1);
  const auto rows = Rows(*S, Slot("t"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "5");
  EXPECT_EQ(rows[0][1], "hello");
  EXPECT_EQ(rows[1][0], "6");
}

TEST_F(Statements, WriteCommandsLockTheirTargetsAndSchemaCommandsNothing) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER); CREATE TABLE u (a INTEGER)"), 0);
  TBmxStatement schema(S.Session);
  ASSERT_EQ(schema.SetText(u"CREATE INDEX ia ON t (a); CREATE INDEX ib ON u (a)"), 0);
  ASSERT_EQ(schema.Prepare(), 0);
  ASSERT_EQ(schema.Execute(), 0);
  EXPECT_TRUE(schema.GetLastWriteLocks().empty());
  EXPECT_TRUE(schema.GetLastReadLocks().empty());

  TBmxStatement data(S.Session);
  ASSERT_EQ(data.SetText(u"INSERT INTO t VALUES (1); INSERT INTO u VALUES (2); INSERT INTO t VALUES (3); TABLE u"),
            0);
  ASSERT_EQ(data.Prepare(), 0);
  EXPECT_EQ(data.Execute(), 3);
  EXPECT_EQ(data.GetLastWriteLocks(), (std::vector<int16_t>{Slot("t"), Slot("u")}));
  EXPECT_EQ(data.GetLastReadLocks(), (std::vector<int16_t>{Slot("u")}));
  // A table locked for writing by another session refuses the statement.
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"u", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  TBmxRltnIdxVector held;
  held.fill(-1);
  held[0] = otherSlot;
  ASSERT_EQ(other->AcquireWriteLocks(held), 0);
  {
    // The statement waits its full time for the lock on a clock that does
    // not make the test wait. The sessions' unlock threads may still be in
    // a call of the clock when the scope ends: it outlives them.
    static platform::ManualClock clock;
    platform::ClockScope scope(clock);
    EXPECT_EQ(data.Execute(), -47);
    EXPECT_GE(clock.SleptMilliseconds(), 1000u);
  }
  other->ReleaseWriteLocks(held);
  other->CloseDb();
  EXPECT_EQ(data.Execute(), 3);
  EXPECT_EQ(Rows(*S, Slot("t")).size(), 4u);
}

// The rows of a result read their base records as they are read, some
// rows ahead at a time: another session's change made between two reads
// shows in the rows read after it, also in rows whose records were read
// ahead before it.
TEST_F(Statements, ResultRowsShowWhatAnotherSessionChangedBetweenTheirReads) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER)"), 0);
  for (int k = 1; k <= 40; ++k)
    ASSERT_EQ(Run("INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(k) + ")"), 1);
  ASSERT_EQ(Run("CREATE INDEX tk ON t (k)"), 0);
  TBmxStatement query(S.Session);
  ASSERT_EQ(query.SetText(u"SELECT k, v FROM t WHERE k BETWEEN 5 AND 30 ORDER BY k"), 0);
  ASSERT_EQ(query.Prepare(), 0);
  ASSERT_GE(query.Execute(), 0);
  const int16_t result = query.GetResultRltnIdx();
  ASSERT_GT(result, 0);
  TBmxAccessor rows(S->GetHandle(), uint16_t(result), "rows");
  const auto value = [&](int32_t column) {
    std::string text;
    rows.GetAsStringA(column, text);
    return text;
  };
  ASSERT_EQ(rows.First(), 0);
  ASSERT_EQ(value(2), "5");

  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  TBmxStatement update(other.Session);
  ASSERT_EQ(update.SetText(u"UPDATE t SET v = v + 100 WHERE k BETWEEN 6 AND 12 OR k = 29"), 0);
  ASSERT_EQ(update.Prepare(), 0);
  ASSERT_EQ(update.Execute(), 8);

  for (int k = 6; k <= 30; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(rows.Next(), 0);
    ASSERT_EQ(value(1), std::to_string(k));
    EXPECT_EQ(value(2), std::to_string((k <= 12 || k == 29) ? k + 100 : k));
  }
}

// An integer sum, difference or product beyond 64 bits is the range error
// 43 wherever the query computes it: in the select list (read with the
// row), in WHERE and ORDER BY (at execute), with DISTINCT; never a NULL
// read as the row's value. Rows whose values fit read as before, also
// those ahead of a row that fails.
// A row whose base record cannot be read (its table locked for writing by
// another session past the wait) fails with the lock's error; it never
// shows the columns of the row read before it.
TEST_F(Statements, AJoinedRowWhoseRecordIsLockedAwayFailsInsteadOfRepeatingTheRowBefore) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER); CREATE TABLE u (k INTEGER, w INTEGER)"), 0);
  for (int k = 1; k <= 3; ++k)
    ASSERT_EQ(Run("INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(10 * k) +
                  "); INSERT INTO u VALUES (" + std::to_string(k) + ", " + std::to_string(100 * k) + ")"),
              2);
  TBmxStatement query(S.Session);
  query.SetRequestedCursorType(tctStatic);
  ASSERT_EQ(query.SetText(u"SELECT t.k, t.v, u.w FROM t, u WHERE t.k = u.k"), 0);
  ASSERT_EQ(query.Prepare(), 0);
  ASSERT_GE(query.Execute(), 0) << Services().GetLastErrorMsg();
  TBmxAccessor rows(S->GetHandle(), uint16_t(query.GetResultRltnIdx()), "rows");
  const auto value = [&](int32_t column) {
    std::string text;
    rows.GetAsStringA(column, text);
    return text;
  };
  ASSERT_EQ(rows.First(), 0);
  ASSERT_EQ(value(3), "100");

  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"u", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  TBmxRltnIdxVector held;
  held.fill(-1);
  held[0] = otherSlot;
  ASSERT_EQ(other->AcquireWriteLocks(held), 0);
  {
    static platform::ManualClock clock;
    platform::ClockScope scope(clock);
    const int16_t next = rows.Next();
    if (next >= 0) {
      // Where the walk moved on, the row has no values of another row.
      EXPECT_NE(value(3), "100");
      EXPECT_NE(value(2), "10");
    }
    EXPECT_EQ(next, -bmxtable::err::TableLocked) << Services().GetLastErrorMsg();
  }
  other->ReleaseWriteLocks(held);
  other->CloseDb();
  // With the lock given back the rows read whole again.
  ASSERT_EQ(rows.GotoRecord(2), 0);
  EXPECT_EQ(value(2), "20");
  EXPECT_EQ(value(3), "200");
}

TEST_F(Statements, IntegerOverflowInAQueryIsARangeError) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v BIGINT)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 9223372036854775807)"), 1);
  ASSERT_EQ(Run("INSERT INTO t VALUES (2, -9223372036854775807 - 1)"), 1);
  ASSERT_EQ(Run("INSERT INTO t VALUES (3, 5)"), 1);
  // The first negative result of execute or of reading the rows (move,
  // then each column), and the values read before it.
  const auto query = [&](std::string_view text, std::vector<std::string>& values) -> int32_t {
    TBmxStatement statement(S.Session);
    int32_t r = statement.SetText(U(text));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    if (r < 0) return r;
    TBmxAccessor reader(S->GetHandle(), uint16_t(statement.GetResultRltnIdx()), "Test_Overflow");
    const uint8_t index = statement.GetResultIndexNo();
    reader.SetAccess(index < 128 ? IndexZgr : NummerZgr, index < 128 ? index : 0);
    const int32_t columns = reader.GetRelation()->GetColumnCount();
    int16_t step = reader.First();
    for (; step >= 0 && reader.IsValidRecord(); step = reader.Next()) {
      for (int32_t c = 1; c <= columns; ++c) {
        TBmxVariant value;
        if (const int16_t got = reader.GetBmxVariant(c, value); got < 0) return got;
        values.push_back(BmxVariantIsNull(value) ? "NULL" : std::to_string(BmxVariantGetInt64(value)));
      }
    }
    // Past the last row a move finds no record.
    return step == -err::RecNotFound ? 0 : step;
  };
  struct TCase {
    const char* Sql;
    int32_t Result;
    std::vector<std::string> Values;
  };
  // Execute fails with -60 where it computes the value; a row read fails
  // with -43 itself. The session's last error is the range error.
  const TCase cases[] = {
      {"SELECT v + 1 FROM t WHERE k = 1", -43, {}},
      {"SELECT v - 1 FROM t WHERE k = 2", -43, {}},
      {"SELECT v * 2 FROM t WHERE k = 1", -43, {}},
      {"SELECT v * -1 FROM t WHERE k = 2", -43, {}},
      {"SELECT 1 - v FROM t WHERE k = 2", -43, {}},
      {"SELECT k FROM t WHERE v + 1 > 0", -60, {}},
      {"SELECT k FROM t WHERE v * 2 < 0", -60, {}},
      {"SELECT k, v + 1 AS w FROM t ORDER BY w", -60, {}},
      {"SELECT k, v - 1 FROM t ORDER BY 2 DESC", -60, {}},
      {"SELECT k, v * 2 FROM t ORDER BY k", -60, {}},
      {"SELECT DISTINCT v + 1 FROM t", -60, {}},
      {"SELECT DISTINCT v * 3 FROM t WHERE k = 2", -60, {}},
      // The rows before the one that fails read their values.
      {"SELECT k, 0 - v FROM t", -43, {"1", "-9223372036854775807"}},
      {"SELECT k, v - 1 FROM t", -43, {"1", "9223372036854775806"}},
      // Sums at the limits that fit, and rows that never overflow.
      {"SELECT v - 1, v + 0 FROM t WHERE k = 1", 0, {"9223372036854775806", "9223372036854775807"}},
      {"SELECT v + 1, v * 1 FROM t WHERE k = 2", 0, {"-9223372036854775807", "-9223372036854775808"}},
      {"SELECT k, v * 2 FROM t WHERE k = 3", 0, {"3", "10"}},
      {"SELECT DISTINCT k + 1 AS w FROM t ORDER BY w", 0, {"2", "3", "4"}},
      {"SELECT k, k * 2 AS w FROM t ORDER BY w DESC", 0, {"3", "6", "2", "4", "1", "2"}},
      {"SELECT k FROM t WHERE v + 0 > 0 ORDER BY k", 0, {"1", "3"}},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Services().ClearLastError();
    std::vector<std::string> values;
    EXPECT_EQ(query(c.Sql, values), c.Result) << Services().GetLastErrorMsg();
    EXPECT_EQ(values, c.Values);
    EXPECT_EQ(Services().GetLastErrorNumber(), c.Result < 0 ? -43 : 0);
  }
}

// A statement that fails inside a transaction takes back its own changes
// also while another session waits for its tables: every row written
// draws the early release, and none of the statement's rows is flushed
// into the redo log for the waiter (a log is only taken back whole). Each
// statement changes rows 1 to 3 and fails on row 4 (out of range); the
// commit keeps what the transaction did before it and nothing of it.
TEST_F(Statements, AFailingStatementTakesBackItsRowsWhileAnotherSessionWaits) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v BIGINT)"), 0);
  ASSERT_EQ(Run("CREATE TABLE u (k INTEGER, v INTEGER)"), 0);
  ASSERT_EQ(Run("CREATE TABLE w (k INTEGER)"), 0);
  for (const char* insert : {"INSERT INTO t VALUES (1, 1)", "INSERT INTO t VALUES (2, 2)",
                             "INSERT INTO t VALUES (3, 3)", "INSERT INTO t VALUES (4, 9223372036854775807)"})
    ASSERT_EQ(Run(insert), 1);
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  std::vector<bmxtable::TBmxTable*> waiters;
  for (const char16_t* name : {u"t", u"u", u"w"}) {
    waiters.push_back(other.Table(other->TryOpenTable(name, u"", 0xF8FF, true, false)));
    ASSERT_NE(waiters.back(), nullptr);
  }
  for (const char* name : {"t", "u", "w"}) Table(name)->SetEarlyReleaseOdds(1);
  // The rows of a query, in order of their first column.
  const auto rows = [&](const char* sql) {
    TBmxStatement query(S.Session);
    std::vector<std::vector<std::string>> found;
    if (query.SetText(U(sql)) < 0 || query.Prepare() < 0 || query.Execute() < 0) return found;
    found = Rows(*S, query.GetResultRltnIdx());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return std::stoll(a[0]) < std::stoll(b[0]); });
    return found;
  };
  // Each statement with the error of its row 4.
  const std::pair<const char*, int16_t> cases[] = {
      {"UPDATE t SET v = v + 1", -43},
      // Rows 1 to 3 fit the narrower column of u, row 4 does not.
      {"INSERT INTO u SELECT k, v FROM t", -81},
      {"DELETE FROM t WHERE v + 1 > 0", -43},
  };
  int32_t kept = 0;
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    for (bmxtable::TBmxTable* waiter : waiters) ASSERT_TRUE(waiter->GetLockFile()->MarkWaiting());
    ASSERT_EQ(S->BeginTransaction(), 0);
    ASSERT_EQ(Run("INSERT INTO w VALUES (" + std::to_string(++kept) + ")"), 1);
    Services().ClearLastError();
    EXPECT_LT(Run(sql), 0);
    EXPECT_EQ(Services().GetLastErrorNumber(), error) << Services().GetLastErrorMsg();
    for (bmxtable::TBmxTable* waiter : waiters) waiter->GetLockFile()->UnmarkWaiting();
    ASSERT_EQ(S->EndTransaction(true), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(rows("SELECT k, v FROM t"),
              (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "9223372036854775807"}}));
    EXPECT_TRUE(rows("SELECT k FROM u").empty());
    EXPECT_EQ(rows("SELECT k FROM w").size(), std::size_t(kept));
  }
}

// Runs a step of another session at every pause that the thread given
// makes, in that thread, so that the other session acts while this one
// waits; the pauses of other threads (the sessions' unlock threads) only
// pass. It lives for the whole process: an unlock thread may still be in
// one of its pauses when a test ends.
class TSteppingClock : public platform::Clock {
public:
  uint32_t TickCount() override { return platform::DefaultClock().TickCount(); }
  void Sleep(uint32_t milliseconds) override {
    platform::DefaultClock().Sleep(milliseconds);
    if (Stepping || Owner.load() != std::this_thread::get_id()) return;
    Stepping = true;  // the step's own pauses only pass
    Step();
    Stepping = false;
  }
  TDateTime NowUtc() override { return platform::DefaultClock().NowUtc(); }
  TDateTime NowLocal() override { return platform::DefaultClock().NowLocal(); }
  void SetStep(std::function<void()> step) {
    Step = std::move(step);
    Owner = Step ? std::this_thread::get_id() : std::thread::id();
  }

private:
  std::atomic<std::thread::id> Owner;
  std::function<void()> Step;
  bool Stepping = false;
};

// A writer keeps its write lock past a transaction while nobody waits for
// it. A reader that waits for the table while the writer goes on, ending a
// transaction at one pause of the reader's wait and beginning the next at
// the following one, gets in at the end of the first transaction: the
// writer gives the kept lock back once its transaction is over, whatever
// the early release draws, and the reader reads what it committed.
TEST_F(Statements, AWaitingReaderGetsInAtTheEndOfAWritersTransaction) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 0)"), 1);
  Table("t")->SetEarlyReleaseOdds(0);
  int32_t committed = 0;
  const auto begin = [&] {
    ASSERT_EQ(S->BeginTransaction(), 0);
    ASSERT_EQ(Run("UPDATE t SET v = v + 1"), 1) << Services().GetLastErrorMsg();
  };
  const auto commit = [&] {
    ASSERT_EQ(S->EndTransaction(true), 0) << Services().GetLastErrorMsg();
    ++committed;
  };
  // The session's unlock thread gives an idle lock back after 10 ms, which a
  // busy machine can let pass between the commit and the look at the lock.
  S->DisableUnlockThread();
  begin();
  commit();
  EXPECT_EQ(Table("t")->GetHeldLock(), tltWrite);
  S->EnableUnlockThread();

  TDbSession reader{Manager};
  ASSERT_EQ(reader.Open(Dir / "db"), 0);
  reader->GetServices()->RecordLockWait = 1000;
  bmxtable::TBmxTable* read = reader.Table(reader->TryOpenTable(u"t", u"", 0xF8FF, true, false));
  ASSERT_NE(read, nullptr);
  // The writer goes on while the reader waits, up to 20 transactions.
  static TSteppingClock stepping;
  int32_t steps = 0;
  stepping.SetStep([&] {
    if (steps == 40 || read->GetHeldLock() != tltNone) return;
    if (steps++ % 2 == 0)
      commit();
    else
      begin();
  });
  begin();
  std::vector<std::vector<std::string>> rows;
  {
    platform::ClockScope scope(stepping);
    TBmxStatement query(reader.Session);
    query.SetRequestedCursorType(tctStatic);
    ASSERT_EQ(query.SetText(u"SELECT v FROM t"), 0);
    ASSERT_EQ(query.Prepare(), 0);
    ASSERT_GE(query.Execute(), 0) << reader->GetServices()->GetLastErrorMsg();
    rows = Rows(*reader, query.GetResultRltnIdx());
  }
  stepping.SetStep(nullptr);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(committed, 2);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(committed)}}));
  EXPECT_NE(Table("t")->GetHeldLock(), tltWrite);
  if (steps % 2 == 1) commit();
}

TEST_F(Statements, TableQueriesShowTheTableAndLeaveWithThePreparation) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), 2);
  TBmxStatement statement(S.Session);
  ASSERT_EQ(statement.SetText(u"TABLE t"), 0);
  ASSERT_EQ(statement.Prepare(), 0);
  ASSERT_EQ(statement.Execute(), 0);
  const int16_t result = statement.GetResultRltnIdx();
  ASSERT_GT(result, 0);
  EXPECT_EQ(S->GetRelation(result)->GetName().rfind("TableResultSet", 0), 0u);
  EXPECT_EQ(Rows(*S, result).size(), 2u);
  statement.Unprepare();
  EXPECT_EQ(S->GetRelation(result), nullptr);
  // With ORDER BY the view names an index of the table in that order.
  ASSERT_EQ(Run("INSERT INTO t VALUES (0)"), 1);
  TBmxStatement ordered(S.Session);
  ASSERT_EQ(ordered.SetText(u"TABLE t ORDER BY a"), 0);
  ASSERT_EQ(ordered.Prepare(), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(ordered.Execute(), 0);
  ASSERT_LT(ordered.GetResultIndexNo(), 128);
  TBmxAccessor reader(S->GetHandle(), uint16_t(ordered.GetResultRltnIdx()), "Test_Ordered");
  reader.SetAccess(IndexZgr, ordered.GetResultIndexNo());
  std::vector<std::string> values;
  std::string text;
  for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next()) {
    reader.GetAsStringA(1, text);
    values.push_back(text);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(Statements, ResultColumnsAreNamedByLabelsAndMadeUnique) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER, b INTEGER)"), 0);
  ASSERT_EQ(Run("CREATE TABLE u (a INTEGER, c CHAR(3))"), 0);
  const std::string long40(40, 'n');
  struct TCase {
    std::string Sql;
    std::vector<std::string> Names;
  };
  const TCase cases[] = {
      {"SELECT a AS x, b AS x, a FROM t", {"x", "x_1", "a"}},
      {"SELECT a AS " + long40 + ", b AS " + long40 + " FROM t", {long40, long40.substr(0, 38) + "_1"}},
      {"SELECT * FROM t, u", {"a", "b", "a_1", "c"}},
      {"SELECT u.*, t.b FROM t, u", {"a", "c", "b"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBmxStatement statement(S.Session);
    ASSERT_EQ(statement.SetText(U(c.Sql)), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
    TBmxRelation* result = S->GetRelation(statement.GetResultRltnIdx());
    ASSERT_NE(result, nullptr);
    std::vector<std::string> names;
    for (int32_t i = 1; i <= result->GetColumnCount(); ++i) names.push_back(result->GetFieldName(i));
    EXPECT_EQ(names, c.Names);
  }
  // A qualifier that names no table of the query.
  EXPECT_EQ(Run("SELECT v.* FROM t"), -50);
  EXPECT_EQ(Services().GetLastErrorNumber(), -50);
}

// A query's order over its result's own columns is read without the
// expression compiler: every such text gives the items the compiler gives,
// and any other text is left to the compiler.
TEST_F(Statements, OrdersOverResultColumnsReadAsTheCompilerReadsThem) {
  ASSERT_EQ(Run("CREATE TABLE t (i INTEGER, c CHAR(10), w WCHAR(6), d DATE, f FLOAT, b BOOLEAN, s SMALLINT, "
                "g BIGINT, tm TIME, ts TIMESTAMP, e ENUM(red, green), m LONGVARCHAR)"),
            0)
      << Services().GetLastErrorMsg();
  TBmxStatement statement(S.Session);
  ASSERT_EQ(statement.SetText(u"SELECT * FROM t WHERE i > 0"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
  auto* set = dynamic_cast<TBmxResultSet*>(S->GetRelation(statement.GetResultRltnIdx()));
  ASSERT_NE(set, nullptr);
  const std::string n = set->GetName();
  const std::string read[] = {
      "{" + n + ".i}",
      "-{" + n + ".c}",
      "{" + n + ".w},-{" + n + ".d},{" + n + ".f}",
      "{" + n + ".b},{" + n + ".s},-{" + n + ".g}",
      "{" + n + ".tm},-{" + n + ".ts},{" + n + ".e}",
      "{" + n + ".I},{" + n + ".C}",
  };
  for (const std::string& text : read) {
    SCOPED_TRACE(text);
    TLongIndexVector own{};
    EXPECT_TRUE(set->ReadOwnColumnOrder(text, own));
    ASSERT_EQ(set->CompileSortOrder(text), 0) << Services().GetLastErrorMsg();
    EXPECT_TRUE(set->GetSortOrder() == own);
    EXPECT_NE(own[0].ColumnNo, 0);
  }
  const std::string compiled[] = {
      "{" + n + ".m}",     "{" + n + ".nope}", "{t.i}",  "{" + n + ".i},", "{i}", n + ".i",
      "{" + n + ".i}{" + n + ".c}", "{" + n + ".i},,{" + n + ".c}", "{" + n + ".i", "(@{" + n + ".i})", "",
  };
  for (const std::string& text : compiled) {
    SCOPED_TRACE(text);
    TLongIndexVector own{};
    EXPECT_FALSE(set->ReadOwnColumnOrder(text, own));
  }
  // The order of a statement reads its result back in that order.
  ASSERT_EQ(Run("INSERT INTO t (i, c) VALUES (1, 'b'); INSERT INTO t (i, c) VALUES (2, 'a'); "
                "INSERT INTO t (i, c) VALUES (3, 'b')"),
            3);
  TBmxStatement ordered(S.Session);
  ASSERT_EQ(ordered.SetText(u"SELECT i, c FROM t WHERE i > 0 ORDER BY c DESC, i"), 0);
  ASSERT_EQ(ordered.Prepare(), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(ordered.Execute(), 0);
  EXPECT_EQ(Rows(*S, ordered.GetResultRltnIdx()),
            (std::vector<std::vector<std::string>>{{"1", "b"}, {"3", "b"}, {"2", "a"}}));
}

// What a prepared query finds out about its own tree once (whether it holds
// a full-text search, whether a sub-query reads the enclosing row) leaves
// every run to read the tables as they stand then: a run after changes
// answers what a statement prepared after them answers.
TEST_F(Statements, PreparedQueriesSearchAgainOnEveryRun) {
  ASSERT_EQ(Run("CREATE TABLE dict LEVEL 5 (Word CHAR(24), Id AUTOINC)"), 0) << Services().GetLastErrorMsg();
  ASSERT_GE(Run("CREATE INDEX ByWord ON dict (Word)"), 0);
  ASSERT_EQ(Run("CREATE TABLE docs LEVEL 5 (id INTEGER, body CHAR(60))"), 0);
  ASSERT_EQ(Run("INSERT INTO docs VALUES (1, 'green apple pie'); INSERT INTO docs VALUES (2, 'red cherry'); "
                "INSERT INTO docs VALUES (4, 'apple juice')"),
            3);
  ASSERT_GE(Run("CREATE FULLTEXTINDEX fi ON docs (body) DICTIONARY dict"), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(Run("CREATE TABLE u (id INTEGER, n INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO u VALUES (1, 5)"), 1);
  struct TCase {
    const char* Sql;
    std::vector<std::vector<std::string>> First, Later;
  };
  const TCase cases[] = {
      {"SELECT id FROM docs WHERE CONTAINS('apple' IN docs.*)", {{"1"}, {"4"}}, {{"4"}}},
      {"SELECT id FROM docs WHERE NOT CONTAINS('apple' IN docs.*) AND id > 0", {{"2"}}, {{"2"}, {"3"}}},
      {"SELECT id FROM docs WHERE id > 1", {{"2"}, {"4"}}, {{"2"}, {"3"}, {"4"}}},
      {"SELECT id FROM docs WHERE id IN (SELECT id FROM u WHERE u.n > docs.id)", {{"1"}}, {{"3"}}},
  };
  const auto rows = [&](TBmxStatement& statement) {
    std::vector<std::vector<std::string>> r = Rows(*S, statement.GetResultRltnIdx());
    std::sort(r.begin(), r.end());
    return r;
  };
  std::vector<std::unique_ptr<TBmxStatement>> statements;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    auto& statement = statements.emplace_back(std::make_unique<TBmxStatement>(S.Session));
    ASSERT_EQ(statement->SetText(U(c.Sql)), 0);
    ASSERT_EQ(statement->Prepare(), 0) << Services().GetLastErrorMsg();
    ASSERT_EQ(statement->Execute(), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(rows(*statement), c.First);
  }
  ASSERT_EQ(Run("DELETE FROM docs WHERE id = 1"), 1);
  ASSERT_EQ(Run("INSERT INTO docs VALUES (3, 'plum'); INSERT INTO u VALUES (3, 9)"), 2);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(cases[i].Sql);
    ASSERT_EQ(statements[i]->Execute(), 0) << Services().GetLastErrorMsg();
    TBmxStatement fresh(S.Session);
    ASSERT_EQ(fresh.SetText(U(cases[i].Sql)), 0);
    ASSERT_EQ(fresh.Prepare(), 0) << Services().GetLastErrorMsg();
    ASSERT_EQ(fresh.Execute(), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(rows(*statements[i]), cases[i].Later);
    EXPECT_EQ(rows(fresh), cases[i].Later);
  }
}

TEST_F(Statements, PreparingAgainKeepsTheWhereCondition) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO t VALUES (1); "
                "INSERT INTO t VALUES (3)"),
            4);
  TBmxStatement update(S.Session);
  ASSERT_EQ(update.SetText(u"UPDATE t SET a = a + 10 WHERE a = 1"), 0);
  TBmxStatement remove(S.Session);
  ASSERT_EQ(remove.SetText(u"DELETE FROM t WHERE a = 11"), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(update.Prepare(), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(update.Execute(), round == 0 ? 2 : 0);
    update.Unprepare();
    ASSERT_EQ(remove.Prepare(), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(remove.Execute(), round == 0 ? 2 : 0);
    // Preparing again without unpreparing first.
    ASSERT_EQ(remove.Prepare(), 0);
    EXPECT_EQ(remove.Execute(), 0);
    EXPECT_EQ(Rows(*S, Slot("t")), (std::vector<std::vector<std::string>>{{"3"}, {"2"}}));
  }
}

TEST_F(Statements, DropTableRemovesTheTable) {
  ASSERT_EQ(Run("CREATE TABLE t (a INTEGER)"), 0);
  EXPECT_EQ(Run("DROP TABLE t"), 0) << Services().GetLastErrorMsg();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Dir / "db") / "t.dat"));
  EXPECT_LT(Run("DROP TABLE t"), 0);
}

// A live TABLE query narrowed to the records that a full-text search of
// one of its relation fields finds; an empty restriction closes the
// result.
TEST_F(Statements, LiveQueryKeepsTheRecordsARelationFieldSearchFinds) {
  using brenmox::testing::FieldSpec;
  ASSERT_EQ(S->CreateTable(u"Words", "", temNone, u"", 3, 10,
                           {FieldSpec("Word", bctString, 30), FieldSpec("Freq", bctSmallInt), FieldSpec("Id", bctRecordId, 1)},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << Services().GetLastErrorMsg();
  ASSERT_EQ(S->CreateTable(u"Posts", "", temNone, u"", 3, 10,
                           {FieldSpec("Title", bctString, 40), FieldSpec("Id", bctRecordId, 1),
                            FieldSpec("Labels", bctRelation, 0, "Words")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << Services().GetLastErrorMsg();
  const int16_t posts = S->OpenTable(u"Posts", u"", 15, true, false, false, false);
  ASSERT_GT(posts, 0) << Services().GetLastErrorMsg();
  ASSERT_GE(Run("CREATE INDEX ByWord ON Words (Word)"), 0) << Services().GetLastErrorMsg();
  for (const char* title : {"red apple", "green pear", "Red cherry", "blue plum"})
    ASSERT_EQ(AppendRow(*S, posts, {title}), 0);
  int32_t built = 0;
  ASSERT_GE(S->CreateFullTextIndex(posts, "Labels", u"Title", 0, nullptr, {}, 0, 0, u"_0123456789", &built), 0)
      << Services().GetLastErrorMsg();

  TBmxStatement statement(S.Session);
  ASSERT_EQ(statement.SetText(u"TABLE Posts"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(statement.Execute(), 0) << Services().GetLastErrorMsg();
  auto* query = dynamic_cast<TBmxQuery*>(statement.GetCommands().GetCommand(0));
  ASSERT_TRUE(query);
  const int16_t slot = query->GetResultRltnIdx();
  ASSERT_GT(slot, 0);
  const auto hits = [&]() {
    std::vector<int32_t> found;
    const TBmxFulltextResult* result = S->GetAccessor(slot)->GetFullTextResult();
    for (int32_t n = 1; result && n <= 4; ++n)
      if (result->IsIncluded(n)) found.push_back(n);
    return found;
  };
  struct TCase {
    const char16_t* Restriction;
    std::vector<int32_t> Hits;
  };
  for (const TCase& c : {TCase{u"Labels=red", {1, 3}}, TCase{u"Labels=pear,green", {2}}, TCase{u"labels=plum", {4}},
                         TCase{u"Labels=nothing", {}}}) {
    SCOPED_TRACE(platform::WideToAnsi(c.Restriction));
    EXPECT_EQ(query->ExecuteLiveQuery(nullptr, "", "", u"", c.Restriction, ""), 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(hits(), c.Hits);
  }
  // A field that is no relation field has no relation table.
  EXPECT_EQ(query->ExecuteLiveQuery(nullptr, "", "", u"", u"Title=red", ""), -1);
  EXPECT_EQ(Services().GetLastErrorNumber(), -154);
  EXPECT_EQ(query->ExecuteLiveQuery(nullptr, "", "", u"", u"", ""), 0);
  EXPECT_EQ(query->GetResultRltnIdx(), 0);
  EXPECT_EQ(statement.GetResultRltnIdx(), 0);

  // A SELECT result holds record numbers: it has no full text to search.
  TBmxStatement select(S.Session);
  ASSERT_EQ(select.SetText(u"SELECT Title, Labels FROM Posts"), 0);
  ASSERT_EQ(select.Prepare(), 0) << Services().GetLastErrorMsg();
  ASSERT_EQ(select.Execute(), 0) << Services().GetLastErrorMsg();
  auto* rows = dynamic_cast<TBmxQuery*>(select.GetCommands().GetCommand(0));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->ExecuteLiveQuery(nullptr, "", "", u"", u"Labels=red", ""), -117);
  EXPECT_EQ(Services().GetLastErrorNumber(), -117);
}

// EXCEPT and INTERSECT read each operand through an index of all its
// comparable columns: an index the table has is taken, else one is made,
// once however often the statement runs.
TEST_F(Statements, ExceptAndIntersectTakeAnIndexTheOperandHas) {
  for (const char* text : {"CREATE TABLE a (x INTEGER, y CHAR(4), note LONGVARCHAR)", "CREATE TABLE b (x INTEGER, y CHAR(4))",
                           "CREATE INDEX whole ON a (x, y)", "INSERT INTO a (x, y) VALUES (1, 'p')",
                           "INSERT INTO a (x, y) VALUES (2, 'q')", "INSERT INTO a (x, y) VALUES (2, 'q')",
                           "INSERT INTO b VALUES (2, 'q')"})
    ASSERT_GE(Run(text), 0) << text << ": " << Services().GetLastErrorMsg();
  const auto temporaries = [&](std::string_view table) {
    int count = 0;
    bmxtable::TBmxTable* t = Table(table);
    for (int16_t n = t->GetFirstIndexNo(); n <= t->GetLastIndexNo(); ++n)
      if (TBmxIndexFile* index = t->GetIndexFile(uint8_t(n)); index && t->GetIndexKind(index->GetIndexName()) == tikTemporary)
        ++count;
    return count;
  };
  struct TCase {
    const char* Text;
    std::vector<std::string> Rows;
  };
  for (const TCase& c : {TCase{"TABLE a EXCEPT CORRESPONDING BY (x, y) TABLE b", {"1|p"}},
                         TCase{"TABLE a INTERSECT ALL CORRESPONDING BY (x, y) TABLE b", {"2|q", "2|q"}}}) {
    SCOPED_TRACE(c.Text);
    TBmxStatement statement(S.Session);
    ASSERT_EQ(statement.SetText(U(c.Text)), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
    for (int run = 0; run < 2; ++run) {
      ASSERT_GE(statement.Execute(), 0) << Services().GetLastErrorMsg();
      std::vector<std::string> rows;
      for (const auto& row : Rows(*S, statement.GetResultRltnIdx())) rows.push_back(row[0] + "|" + row[1]);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Rows);
      EXPECT_EQ(temporaries("a"), 0);
      EXPECT_EQ(temporaries("b"), 1);
    }
  }
}

// A statement run again finds the indexes it made for its result: they
// do not pile up with every run. Its result table, made empty by the
// preparation, is filled as it stands the first time and emptied before
// every later run: each run answers the same rows.
TEST_F(Statements, ResultIndexesAreMadeOncePerStatement) {
  for (const char* text : {"CREATE TABLE a (x INTEGER, y CHAR(4))", "INSERT INTO a VALUES (1, 'p')",
                           "INSERT INTO a VALUES (1, 'p')", "INSERT INTO a VALUES (2, 'q')"})
    ASSERT_GE(Run(text), 0);
  for (const char* text : {"SELECT DISTINCT x, y FROM a", "SELECT DISTINCT x FROM a ORDER BY x DESC",
                           "SELECT x, COUNT(*) FROM a GROUP BY x ORDER BY x", "TABLE a UNION TABLE a ORDER BY y",
                           "TABLE a EXCEPT TABLE a"}) {
    SCOPED_TRACE(text);
    TBmxStatement statement(S.Session);
    ASSERT_EQ(statement.SetText(U(text)), 0);
    ASSERT_EQ(statement.Prepare(), 0);
    int16_t indexes = -1;
    std::vector<std::vector<std::string>> first;
    for (int run = 0; run < 3; ++run) {
      ASSERT_GE(statement.Execute(), 0) << Services().GetLastErrorMsg();
      const int16_t now = S->GetRelation(statement.GetResultRltnIdx())->GetLastIndexNo();
      const std::vector<std::vector<std::string>> rows = Rows(*S, statement.GetResultRltnIdx());
      if (run > 0) {
        EXPECT_EQ(now, indexes);
        EXPECT_EQ(rows, first);
      } else {
        first = rows;
      }
      indexes = now;
    }
  }
}

// Closing a database while a prepared statement still holds one of its
// tables is refused (175) and leaves the database open and working: the
// table would otherwise be closed later through file systems already gone.
TEST_F(Statements, ADatabaseStaysOpenWhileAPreparedStatementHoldsItsTable) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 1)"), 1);
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  auto update = std::make_unique<TBmxStatement>(other.Session);
  ASSERT_EQ(update->SetText(u"UPDATE t SET v = v + 1"), 0);
  ASSERT_EQ(update->Prepare(), 0);
  ASSERT_EQ(update->Execute(), 1);
  EXPECT_EQ(other->CloseDb(), -175);
  EXPECT_TRUE(other->GetIsOpen());
  ASSERT_EQ(update->Execute(), 1);
  update.reset();
  EXPECT_EQ(other->CloseDb(), 0);
  EXPECT_FALSE(other->GetIsOpen());
  EXPECT_EQ(Rows(*S, Slot("t")), (std::vector<std::vector<std::string>>{{"1", "3"}}));
}

// A statement kept after its session: the session's end lets go of the
// statement's tables while they are there, and the statement then answers
// -46 instead of reaching freed memory (ASan would stop the run otherwise).
TEST_F(Statements, AStatementLeftAfterItsSessionFailsInsteadOfReachingIt) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, v INTEGER)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 1)"), 1);
  for (const bool uninitialiseFirst : {false, true}) {
    SCOPED_TRACE(uninitialiseFirst ? "uninitialised, then destroyed" : "destroyed");
    auto other = std::make_unique<TDbSession>(Manager);
    ASSERT_EQ(other->Open(Dir / "db"), 0);
    TBmxStatement kept(other->Session);
    TBmxStatement read(other->Session);
    ASSERT_EQ(kept.SetText(u"UPDATE t SET v = v + 1"), 0);
    ASSERT_EQ(kept.Prepare(), 0);
    ASSERT_EQ(kept.Execute(), 1);
    ASSERT_EQ(read.SetText(u"SELECT * FROM t"), 0);
    ASSERT_EQ(read.Prepare(), 0);
    ASSERT_GE(read.Execute(), 0);
    if (uninitialiseFirst) (*other)->Uninitialize();
    other.reset();
    EXPECT_FALSE(kept.IsPrepared());
    EXPECT_EQ(kept.Execute(), -46);
    EXPECT_EQ(kept.Prepare(), -46);
    EXPECT_EQ(kept.SetText(u"DELETE FROM t"), -46);
    EXPECT_EQ(read.Execute(), -46);
  }
  // Both updates were made and nothing after the sessions went.
  EXPECT_EQ(Rows(*S, Slot("t")), (std::vector<std::vector<std::string>>{{"1", "3"}}));
}


// A text compared with a number, whether a sub-query's rows or another
// column, is a type mismatch: the statement fails with that error and its
// message naming the kinds compared, not a bare failure with no message.
// The same comparisons of like kinds answer.
TEST_F(Statements, ATextComparedWithANumberIsATypeMismatchWithItsMessage) {
  ASSERT_EQ(Run("CREATE TABLE t (i INTEGER)"), 0);
  ASSERT_EQ(Run("CREATE TABLE u (s VARCHAR(10), i INTEGER)"), 0);
  ASSERT_GE(Run("INSERT INTO t VALUES (1)"), 0);
  ASSERT_GE(Run("INSERT INTO u VALUES ('a', 1)"), 0);
  const std::string textWithNumber = "Type mismatch: String<->Integer", numberWithText = "Type mismatch: Integer<->String";
  const struct {
    const char* Text;
    std::string Message;  // empty: the statement answers with Rows
    std::vector<std::vector<std::string>> Rows;
  } cases[] = {
      {"SELECT s FROM u WHERE s NOT IN (SELECT i FROM t)", textWithNumber, {}},
      {"SELECT s FROM u WHERE s IN (SELECT i FROM t)", textWithNumber, {}},
      {"SELECT s FROM u WHERE i NOT IN (SELECT s FROM u)", numberWithText, {}},
      {"SELECT s FROM u WHERE s = i", "Type mismatch: LongInt->string", {}},
      {"SELECT s FROM u WHERE i = s", "Type mismatch: string->LongInt", {}},
      {"SELECT s FROM u WHERE s IN (SELECT s FROM u)", "", {{"a"}}},
      {"SELECT s FROM u WHERE i NOT IN (SELECT i FROM t)", "", {}},
      {"SELECT s FROM u WHERE i IN (SELECT i FROM t)", "", {{"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Services().ClearLastError();
    TBmxStatement statement(S.Session);
    statement.SetRequestedCursorType(tctStatic);
    int32_t r = statement.SetText(U(c.Text));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    if (c.Message.empty()) {
      ASSERT_GE(r, 0) << Services().GetLastErrorMsg();
      EXPECT_EQ(Rows(*S, statement.GetResultRltnIdx()), c.Rows);
    } else {
      EXPECT_LT(r, 0);
      EXPECT_EQ(Services().GetLastErrorNumber(), -44);
      EXPECT_EQ(Services().GetLastErrorMsg(), c.Message);
    }
  }
}

// The names of a database's files and entries: a directory's files, or the
// entries of a single-file database's container.
std::vector<std::string> EntriesOf(const std::string& location, bool singleFile) {
  std::vector<std::string> names;
  if (!singleFile) {
    for (const auto& entry : std::filesystem::directory_iterator(location)) names.push_back(entry.path().filename().string());
    return names;
  }
  TMrvCompoundFileIntf container;
  container.SetFileName(location);
  container.SetReadOnly(true);
  container.Open();
  TMrvFindFileRec rec;
  for (bool found = container.FindFirstFile("\\*", 0, rec); found; found = container.FindNextFile(rec))
    names.push_back(rec.Name);
  container.FindFileClose(rec);
  container.Close();
  return names;
}

// A table or index name that would make a file name longer than its place
// holds (a directory entry 255 bytes, an entry of a single-file database 79
// characters, each with room for the "~" of a restructure) is refused with
// the name's own error before any file is made, where SQL names it and in
// a rename; no file or entry of a refused name ("z...") is left. The
// longest names that fit make tables whose memo, lock and index files are
// files of their own.
TEST(LongNames, NamesTooLongForTheirFilesAreRefusedBeforeAnyFileIsMade) {
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
    return true;
  }();
  (void)registered;
  constexpr int16_t kBadTableName = 173, kBadIndexName = 176;
  struct TPlace {
    bool SingleFile;
    std::size_t Entry;  // the characters an entry's name holds
    std::size_t Table;  // the longest table name: "~" name ".dat" ("~db!" name ".jnl" in db.bmxd)
    std::size_t Index;  // the longest index name of table t: the 44 characters its table's list keeps
  };
  for (const TPlace place : {TPlace{false, 255, 250, 44}, TPlace{true, 79, 71, 44}}) {
    SCOPED_TRACE(place.SingleFile ? "single file" : "directory");
    platform::testing::ScratchDir dir;
    const std::string location = place.SingleFile ? dir / "db.bmxd" : dir / "db";
    const std::string table(place.Table, 'm'), index(place.Index, 'i');
    const std::string tableTooLong(place.Table + 1, 'z'), indexTooLong(place.Index + 1, 'z'), huge(300, 'z');
    {
      TBmxPageManager manager;
      TDbSession s(manager);
      if (place.SingleFile)
        ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(location), 0, temNone, u""), 0);
      else
        std::filesystem::create_directories(location);
      ASSERT_EQ(s.Open(location), 0);
      struct TCase {
        std::string Sql;
        int16_t Error;  // 0: the statement runs
      } cases[] = {
          {"CREATE TABLE " + huge + " (k INTEGER)", kBadTableName},
          {"CREATE TABLE " + tableTooLong + " (k INTEGER, m LONGVARCHAR)", kBadTableName},
          {"CREATE TABLE " + table + " (k INTEGER, m LONGVARCHAR)", 0},
          {"INSERT INTO " + table + " VALUES (7, 'memo text')", 0},
          {"CREATE INDEX zzz ON " + table + " (k)", kBadIndexName},
          {"CREATE TABLE t (k INTEGER, CONSTRAINT " + huge + " PRIMARY KEY (k))", kBadIndexName},
          {"CREATE TABLE t (k INTEGER, PRIMARY KEY (k))", 0},
          {"INSERT INTO t VALUES (1)", 0},
          {"CREATE INDEX " + index + " ON t (k)", 0},
          {"CREATE INDEX " + indexTooLong + " ON t (k)", kBadIndexName},
          {"CREATE INDEX " + huge + " ON t (k)", kBadIndexName},
          {"ALTER TABLE t ADD CONSTRAINT " + indexTooLong + " UNIQUE (k)", kBadIndexName},
      };
      for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sql.substr(0, 60));
        s->GetServices()->ClearLastError();
        TBmxStatement statement(s.Session);
        int32_t r = statement.SetText(U(c.Sql));
        if (r >= 0) r = statement.Prepare();
        if (r >= 0) r = statement.Execute();
        if (c.Error == 0) {
          EXPECT_GE(r, 0) << s->GetServices()->GetLastErrorMsg();
        } else {
          EXPECT_LT(r, 0);
          EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -c.Error) << s->GetServices()->GetLastErrorMsg();
        }
      }
      // The message of a name refused for its length states the longest
      // name the place holds, not the 40 characters of a column name.
      const auto message = [&](const std::string& name, std::size_t longest) {
        return "\"" + name + "\" is not a valid identifier (maximum length is " + std::to_string(longest) +
               " and column names for level 3 and below may not contain spaces or other special characters)";
      };
      const struct {
        std::string Sql, Message;
      } messages[] = {
          {"CREATE TABLE " + tableTooLong + " (k INTEGER)", message(tableTooLong, place.Table)},
          {"CREATE TABLE " + huge + " (k INTEGER)", message(huge, place.Table)},
      };
      for (const auto& c : messages) {
        SCOPED_TRACE(c.Sql.substr(0, 60));
        s->GetServices()->ClearLastError();
        TBmxStatement statement(s.Session);
        int32_t r = statement.SetText(U(c.Sql));
        if (r >= 0) r = statement.Prepare();
        if (r >= 0) r = statement.Execute();
        EXPECT_LT(r, 0);
        EXPECT_EQ(s->GetServices()->GetLastErrorMsg(), c.Message);
      }
      // A rename to a name whose files do not fit keeps the table; the
      // longest name states the room t's index files leave ("~" new "!"
      // index ".ind", the index by the 44 characters its table keeps of
      // its name, which a rename names the file after).
      EXPECT_EQ(s->RenameTable(u"t", platform::AnsiToWide(tableTooLong), u""), -kBadTableName);
      EXPECT_EQ(s->GetServices()->GetLastErrorMsg(), message(tableTooLong, place.Entry - 1 - (1 + 44 + 4)));
      EXPECT_EQ(s->RenameTable(u"t", platform::AnsiToWide(huge), u""), -kBadTableName);
      // The tables made hold their rows, the memo text in its own file.
      TBmxStatement query(s.Session);
      query.SetRequestedCursorType(tctStatic);
      ASSERT_EQ(query.SetText(U("SELECT k, m FROM " + table)), 0);
      ASSERT_EQ(query.Prepare(), 0);
      ASSERT_GE(query.Execute(), 0) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(Rows(*s, query.GetResultRltnIdx()), (std::vector<std::vector<std::string>>{{"7", "memo text"}}));
      TBmxStatement keys(s.Session);
      keys.SetRequestedCursorType(tctStatic);
      ASSERT_EQ(keys.SetText(u"SELECT k FROM t WHERE k = 1"), 0);
      ASSERT_EQ(keys.Prepare(), 0);
      ASSERT_GE(keys.Execute(), 0) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(Rows(*s, keys.GetResultRltnIdx()), (std::vector<std::vector<std::string>>{{"1"}}));
    }
    const std::vector<std::string> entries = EntriesOf(location, place.SingleFile);
    for (const std::string& name : entries) {
      EXPECT_EQ(name.find("zzz"), std::string::npos) << name;
      EXPECT_LT(name.size(), place.Entry) << name;
    }
    for (const std::string& file : {table + ".dat", table + ".mmo", "t!" + index + ".ind"})
      EXPECT_NE(std::find(entries.begin(), entries.end(), file), entries.end()) << file;
  }
}

// A table keeps its index names in slots of 44 characters: a longer name is
// refused before any file is made, so no index comes back under a cut name,
// lost or mixed up with another whose name begins alike. The indexes made
// keep their names through a reopen, a rename of the table and another
// reopen, answer queries, and DROP INDEX finds each by its name.
TEST(LongNames, IndexNamesLongerThanTheTableKeepsAreRefused) {
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
    return true;
  }();
  (void)registered;
  constexpr int16_t kBadIndexName = 176;
  platform::testing::ScratchDir dir;
  const std::string location = dir / "db";
  std::filesystem::create_directories(location);
  const std::string stem(43, 'i');
  const std::string a = stem + "a", b = stem + "b";  // 44 characters each
  const std::string a2 = a + "2", long60(60, 'z');
  const auto run = [](TDbSession& s, const std::string& sql) {
    s->GetServices()->ClearLastError();
    TBmxStatement statement(s.Session);
    int32_t r = statement.SetText(U(sql));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    return r;
  };
  const auto query = [](TDbSession& s, const std::string& sql) {
    TBmxStatement statement(s.Session);
    statement.SetRequestedCursorType(tctStatic);
    EXPECT_EQ(statement.SetText(U(sql)), 0);
    EXPECT_EQ(statement.Prepare(), 0);
    EXPECT_GE(statement.Execute(), 0) << s->GetServices()->GetLastErrorMsg();
    return Rows(*s, statement.GetResultRltnIdx());
  };
  using TRows = std::vector<std::vector<std::string>>;
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0);
    ASSERT_GE(run(s, "CREATE TABLE t (k INTEGER, v INTEGER, w INTEGER)"), 0);
    ASSERT_GE(run(s, "INSERT INTO t VALUES (1, 30, 200)"), 0);
    ASSERT_GE(run(s, "INSERT INTO t VALUES (2, 20, 100)"), 0);
    ASSERT_GE(run(s, "INSERT INTO t VALUES (3, 10, 300)"), 0);
    const struct {
      std::string Sql;
      int16_t Error;  // 0: the statement runs
    } cases[] = {
        {"CREATE INDEX " + a + " ON t (v)", 0},
        {"CREATE INDEX " + b + " ON t (w)", 0},
        {"CREATE INDEX " + a2 + " ON t (w)", kBadIndexName},
        {"CREATE INDEX " + long60 + " ON t (k)", kBadIndexName},
        {"CREATE TABLE u (k INTEGER, CONSTRAINT " + long60 + " PRIMARY KEY (k))", kBadIndexName},
        {"ALTER TABLE t ADD CONSTRAINT " + long60 + " UNIQUE (k)", kBadIndexName},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Sql.substr(0, 70));
      const int32_t r = run(s, c.Sql);
      if (c.Error == 0) {
        EXPECT_GE(r, 0) << s->GetServices()->GetLastErrorMsg();
      } else {
        EXPECT_LT(r, 0);
        EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -c.Error) << s->GetServices()->GetLastErrorMsg();
      }
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(location))
    EXPECT_EQ(entry.path().filename().string().find("zzz"), std::string::npos) << entry.path();
  // Each index answers by its own name and column, after a reopen and after
  // a rename of its table.
  const auto check = [&](TDbSession& s, const std::string& table) {
    bmxtable::TBmxTable* opened = s.Table(s->TryOpenTable(platform::AnsiToWide(table), u"", 0xF8FF, true, false));
    ASSERT_NE(opened, nullptr);
    for (const std::string& name : {a, b}) EXPECT_GE(opened->GetIndexNo(name), 0) << name;
    EXPECT_LT(opened->GetIndexNo(a2), 0);
    EXPECT_EQ(query(s, "SELECT k FROM " + table + " WHERE v = 20"), (TRows{{"2"}}));
    EXPECT_EQ(query(s, "SELECT k, w FROM " + table + " WHERE w > 150 ORDER BY w"), (TRows{{"1", "200"}, {"3", "300"}}));
  };
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0);
    check(s, "t");
    EXPECT_EQ(s->RenameTable(u"t", u"renamed", u""), 0) << s->GetServices()->GetLastErrorMsg();
  }
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0);
    check(s, "renamed");
    for (const std::string& name : {a, b}) {
      SCOPED_TRACE(name);
      EXPECT_GE(run(s, "DROP INDEX renamed." + name), 0) << s->GetServices()->GetLastErrorMsg();
    }
    EXPECT_EQ(query(s, "SELECT k FROM renamed WHERE v = 20"), (TRows{{"2"}}));
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(location))
    files.push_back(entry.path().filename().string());
  for (const std::string& name : files) EXPECT_EQ(name.find(stem), std::string::npos) << name;
}

// A text written into a blob column, as a literal, a text parameter, a
// computed text or a text column's value, stores the text's 8-bit
// characters, as a memo column does (an 8-bit character is one byte); the
// column reads back as those bytes and casts back to the text.
TEST_F(Statements, TextWrittenIntoABlobColumnStoresItsCharacters) {
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER, b LONGVARBINARY, m LONGVARCHAR)"), 0);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 'hello', 'hello'); INSERT INTO t (b, k) VALUES ('\xC3\x84pfel', 2)"), 2)
      << Services().GetLastErrorMsg();
  ASSERT_EQ(Run("INSERT INTO t VALUES (3, '', 'x'); INSERT INTO t (k) VALUES (4); INSERT INTO t VALUES (5, 'x', 'y')"), 3)
      << Services().GetLastErrorMsg();
  {
    TBmxStatement statement(S.Session);
    ASSERT_EQ(statement.SetText(u"INSERT INTO t (k, b) VALUES (6, :p)"), 0);
    ASSERT_EQ(statement.AddParameter(u"p", 0), 0);
    ASSERT_EQ(statement.SetParamValue(u"p", u"param text", 10), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetLastErrorMsg();
    ASSERT_EQ(statement.Execute(), 1) << Services().GetLastErrorMsg();
  }
  ASSERT_EQ(Run("UPDATE t SET b = 'sum ' + 'of texts' WHERE k = 5"), 1) << Services().GetLastErrorMsg();
  ASSERT_EQ(Run("INSERT INTO t (k, b) SELECT k + 10, m FROM t WHERE k = 1"), 1) << Services().GetLastErrorMsg();
  // A blob's bytes follow its format word (0: of no known format).
  const std::string format(2, '\0');
  const std::vector<std::string> stored = {format + "hello", format + "\xC4pfel", "", "", format + "sum of texts",
                                           format + "param text", format + "hello"};
  const auto rows = Rows(*S, Slot("t"));
  ASSERT_EQ(rows.size(), stored.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], stored[i]) << rows[i][0];
  TBmxAccessor accessor(S->GetHandle(), uint16_t(Slot("t")), "Test_Blob");
  accessor.SetAccess(NummerZgr, 0);
  ASSERT_GE(accessor.First(), 0);
  int32_t blobFormat = -1;
  EXPECT_EQ(accessor.InitGetBlob(2, -1, blobFormat), 5);
  EXPECT_EQ(blobFormat, 0);
  accessor.DoneGetBlob();

  const struct {
    const char* Text;
    std::vector<std::vector<std::string>> Rows;
  } queries[] = {
      {"SELECT k, b FROM t WHERE k < 3", {{"1", format + "hello"}, {"2", format + "\xC4pfel"}}},
      {"SELECT CAST(b AS VARCHAR(20)) FROM t WHERE k = 2", {{"\xC4pfel"}}},
      {"SELECT k FROM t WHERE CAST(b AS VARCHAR(20)) = 'sum of texts'", {{"5"}}},
      {"SELECT k FROM t WHERE CAST(b AS VARCHAR(20)) = m", {{"1"}}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.Text);
    TBmxStatement statement(S.Session);
    statement.SetRequestedCursorType(tctStatic);
    int32_t r = statement.SetText(U(q.Text));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    ASSERT_GE(r, 0) << Services().GetLastErrorMsg();
    EXPECT_EQ(Rows(*S, statement.GetResultRltnIdx()), q.Rows);
  }
}


// A relation column keeps its pairs in a relation table named after the
// column alone: a second table with a relation column of that name is
// refused before any of its files is written, and the first table keeps
// its relation table.
TEST_F(Statements, ATableWhoseRelationTableNameIsTakenIsRefusedWhole) {
  using brenmox::testing::FieldSpec;
  ASSERT_EQ(S->CreateTable(u"Words", "", temNone, u"", 3, 10, {FieldSpec("Word", bctString, 30), FieldSpec("Id", bctRecordId, 1)},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << Services().GetLastErrorMsg();
  ASSERT_EQ(S->CreateTable(u"Posts", "", temNone, u"", 3, 10,
                           {FieldSpec("Title", bctString, 40), FieldSpec("Id", bctRecordId, 1),
                            FieldSpec("Labels", bctRelation, 0, "Words")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << Services().GetLastErrorMsg();
  const auto files = [&]() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir / "db")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files();
  EXPECT_EQ(S->CreateTable(u"Notes", "", temNone, u"", 3, 10,
                           {FieldSpec("Text", bctString, 40), FieldSpec("Id", bctRecordId, 1),
                            FieldSpec("Labels", bctRelation, 0, "Words")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            -72);
  EXPECT_NE(Services().GetLastErrorMsg().find("Labels.rel"), std::string::npos) << Services().GetLastErrorMsg();
  EXPECT_EQ(files(), before);
  EXPECT_LT(S->OpenTable(u"Notes", u"", 15, true, false, false, false), 0);
  EXPECT_NE(std::find(before.begin(), before.end(), "Labels.rel"), before.end());
  EXPECT_GT(S->OpenTable(u"Posts", u"", 15, true, false, false, false), 0) << Services().GetLastErrorMsg();
}

// An UPDATE with a row condition writes each row into its base record
// directly; a table with a memo column still goes through the result's own
// replacement. Both ways must leave the same rows, the same index order
// and a table whose check finds nothing: rows that move within the index
// walked for them, a changed primary key, a unique index refusing a row
// half-way (autocommit takes the statement back whole; inside a
// transaction the statement's own rows go, the earlier ones stay), and a
// rollback.
TEST_F(Statements, UpdatesWrittenIntoTheBaseRecordsAnswerAsThroughTheResult) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;  // "{t}" stands for the table
    const char* Ending;                   // "", "COMMIT" or "ROLLBACK"
    bool LastFails;
  };
  const std::vector<TCase> cases = {
      {"rows move forward in the index walked", {"UPDATE {t} SET v = v + 7 WHERE v >= 20"}, "", false},
      {"rows move backward in the index walked", {"UPDATE {t} SET v = v - 9 WHERE v BETWEEN 10 AND 40"}, "", false},
      {"primary key changed", {"UPDATE {t} SET id = id + 1000, g = g + 1 WHERE g = 2"}, "", false},
      {"unique key swapped", {"UPDATE {t} SET k = 1000 - k WHERE id > 0"}, "", false},
      {"unique key refused half-way",
       {"UPDATE {t} SET k = CASE WHEN id = 15 THEN 3 ELSE k + 500 END WHERE id >= 10"}, "", true},
      {"rolled back", {"UPDATE {t} SET v = v * 2, k = k + 100 WHERE g = 1"}, "ROLLBACK", false},
      {"refused inside a transaction",
       {"UPDATE {t} SET g = 9 WHERE g = 3", "UPDATE {t} SET k = CASE WHEN id = 29 THEN 2 ELSE k + 700 END WHERE g < 2"},
       "COMMIT", true},
  };
  const auto with = [](std::string text, const std::string& table) {
    for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
    return text;
  };
  // The ids in the order of each index, then every row (without the memo).
  const auto state = [&](const std::string& table) {
    const int16_t slot = Slot(table);
    std::vector<std::vector<std::string>> seen;
    TBmxAccessor reader(S->GetHandle(), uint16_t(slot), "Test_Walk");
    for (int16_t index = 0; index <= reader.GetRelation()->GetLastIndexNo(); ++index) {
      reader.SetAccess(IndexZgr, uint8_t(index));
      std::vector<std::string> order;
      std::string text;
      for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next()) {
        reader.GetAsStringA(1, text);
        order.push_back(text);
      }
      seen.push_back(order);
    }
    for (std::vector<std::string> row : Rows(*S, slot)) {
      row.resize(4);
      seen.push_back(row);
    }
    return seen;
  };
  const auto checkClean = [&](const std::string& table) {
    brenmox::testing::TTestRelation report(S->GetServices(), &Manager, S.Handle, "CheckResults", 5,
                                           {{"TableName", bctString, 40},
                                            {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                            {"ObjectName", bctString, 40},
                                            {"Severity", bctByte},
                                            {"Description", bctString, 255}},
                                           "");
    EXPECT_EQ(Table(table)->Check(&report), 0) << table;
    EXPECT_TRUE(report.Records.empty()) << table;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> tables = {"t", "tm"};
    for (const std::string& t : tables) {
      Run("DROP TABLE " + t);
      const std::string memo = t == "tm" ? ", m LONGVARCHAR" : "";
      ASSERT_EQ(Run("CREATE TABLE " + t + " (id INTEGER NOT NULL, k INTEGER, v INTEGER, g INTEGER" + memo +
                    ", PRIMARY KEY (id))"),
                0)
          << Services().GetLastErrorMsg();
      ASSERT_GE(Run("CREATE UNIQUE INDEX " + t + "k ON " + t + " (k)"), 0) << Services().GetLastErrorMsg();
      ASSERT_GE(Run("CREATE INDEX " + t + "v ON " + t + " (v)"), 0) << Services().GetLastErrorMsg();
      for (int id = 1; id <= 60; ++id)
        ASSERT_EQ(Run("INSERT INTO " + t + " (id, k, v, g" + (memo.empty() ? "" : ", m") + ") VALUES (" +
                      std::to_string(id) + ", " + std::to_string(id - 1) + ", " + std::to_string(id * 37 % 50) + ", " +
                      std::to_string(id % 4) + (memo.empty() ? "" : ", 'text'") + ")"),
                  1);
    }
    const auto before = state("t");
    ASSERT_EQ(before, state("tm"));
    std::vector<int32_t> answers[2];
    for (std::size_t n = 0; n < tables.size(); ++n) {
      const std::string& t = tables[n];
      if (*c.Ending) ASSERT_EQ(S->BeginTransaction(), 0);
      for (const std::string& text : c.Statements) answers[n].push_back(Run(with(text, t)));
      if (*c.Ending) ASSERT_EQ(S->EndTransaction(std::string(c.Ending) == "COMMIT"), 0);
    }
    EXPECT_EQ(answers[0], answers[1]);
    for (std::size_t i = 0; i < answers[0].size(); ++i)
      EXPECT_EQ(answers[0][i] < 0, c.LastFails && i + 1 == answers[0].size()) << i;
    const auto after = state("t");
    EXPECT_EQ(after, state("tm"));
    // What each case must have left of the rows before it.
    if (std::string(c.Ending) == "ROLLBACK" || (c.LastFails && c.Statements.size() == 1))
      EXPECT_EQ(after, before);
    else
      EXPECT_NE(after, before);
    checkClean("t");
    checkClean("tm");
  }
}

// An UPDATE whose rows a walk of the table in record order finds, each
// decided on its own bytes, writes each row as the walk meets it; a table
// with a memo column still writes them after the walk, through the
// result. Both must change the same rows once each, in the same order:
// rows whose written column the condition tests, rows moving both ways in
// an index, a moved primary key, unique keys refused half-way (taken back
// whole, or inside a transaction the statement's rows alone), a rollback.
// A condition that an index decides keeps the walk of that index and the
// writing after it.
TEST_F(Statements, UpdatesWrittenAsTheirWalkFindsThemAnswerAsAfterTheWalk) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;  // "{t}" stands for the table
    const char* Ending;                   // "", "COMMIT" or "ROLLBACK"
    bool LastFails;
    bool InWalk;  // the plain table's rows written during the walk
  };
  const std::vector<TCase> cases = {
      {"the tested column written", {"UPDATE {t} SET g = g + 1 WHERE g < 3"}, "", false, true},
      {"rows move forward in an index", {"UPDATE {t} SET v = v + 7 WHERE g = 1"}, "", false, true},
      {"rows move both ways in an index", {"UPDATE {t} SET v = 49 - v WHERE g = 1 OR g = 3"}, "", false, true},
      {"primary key moved past the last row", {"UPDATE {t} SET id = id + 60 WHERE g <> 1"}, "", false, true},
      {"primary key refused at a row not yet written", {"UPDATE {t} SET id = id + 1 WHERE g = 2"}, "", true, true},
      {"unique key swapped", {"UPDATE {t} SET k = 1000 - k WHERE g >= 0"}, "", false, true},
      {"unique key refused half-way",
       {"UPDATE {t} SET k = CASE WHEN id = 15 THEN 3 ELSE k + 500 END WHERE g <> 0"}, "", true, true},
      {"no row found", {"UPDATE {t} SET v = 0 WHERE g = 7"}, "", false, true},
      {"rolled back", {"UPDATE {t} SET v = v * 2, k = k + 100 WHERE g = 2"}, "ROLLBACK", false, true},
      {"refused inside a transaction",
       {"UPDATE {t} SET g = 9 WHERE g = 3", "UPDATE {t} SET k = CASE WHEN id = 29 THEN 2 ELSE k + 700 END WHERE g < 2"},
       "COMMIT", true, true},
      {"an index walked for the rows", {"UPDATE {t} SET v = v + 7 WHERE v >= 20"}, "", false, false},
  };
  const auto with = [](std::string text, const std::string& table) {
    for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
    return text;
  };
  // The answer of a statement and whether its rows were written during the
  // walk that found them.
  const auto run = [&](const std::string& text, bool& inWalk) -> int32_t {
    inWalk = false;
    TBmxStatement statement(S.Session);
    int32_t r = statement.SetText(U(text));
    if (r >= 0) r = statement.Prepare();
    if (r < 0) return r;
    r = statement.Execute();
    TBmxCommandList* subs = statement.GetCommands().GetCommand(0)->GetSubCommands();
    auto* query = subs && subs->GetCommandCount() > 0 ? dynamic_cast<TBmxQuery*>(subs->GetCommand(0)) : nullptr;
    const int16_t slot = query ? query->GetResultRltnIdx() : int16_t(0);
    auto* result = slot > 0 ? dynamic_cast<TBmxResultSet*>(S->GetRelation(uint16_t(slot))) : nullptr;
    inWalk = result && result->GetRowsWritten();
    return r;
  };
  // The ids in the order of each index, then every row (without the memo).
  const auto state = [&](const std::string& table) {
    const int16_t slot = Slot(table);
    std::vector<std::vector<std::string>> seen;
    TBmxAccessor reader(S->GetHandle(), uint16_t(slot), "Test_Walk");
    for (int16_t index = 0; index <= reader.GetRelation()->GetLastIndexNo(); ++index) {
      reader.SetAccess(IndexZgr, uint8_t(index));
      std::vector<std::string> order;
      std::string text;
      for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next()) {
        reader.GetAsStringA(1, text);
        order.push_back(text);
      }
      seen.push_back(order);
    }
    for (std::vector<std::string> row : Rows(*S, slot)) {
      row.resize(4);
      seen.push_back(row);
    }
    return seen;
  };
  const auto checkClean = [&](const std::string& table) {
    brenmox::testing::TTestRelation report(S->GetServices(), &Manager, S.Handle, "CheckResults", 5,
                                           {{"TableName", bctString, 40},
                                            {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                            {"ObjectName", bctString, 40},
                                            {"Severity", bctByte},
                                            {"Description", bctString, 255}},
                                           "");
    EXPECT_EQ(Table(table)->Check(&report), 0) << table;
    EXPECT_TRUE(report.Records.empty()) << table;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> tables = {"w", "wm"};
    for (const std::string& t : tables) {
      Run("DROP TABLE " + t);
      const std::string memo = t == "wm" ? ", m LONGVARCHAR" : "";
      ASSERT_EQ(Run("CREATE TABLE " + t + " (id INTEGER NOT NULL, k INTEGER, v INTEGER, g INTEGER" + memo +
                    ", PRIMARY KEY (id))"),
                0)
          << Services().GetLastErrorMsg();
      ASSERT_GE(Run("CREATE UNIQUE INDEX " + t + "k ON " + t + " (k)"), 0) << Services().GetLastErrorMsg();
      ASSERT_GE(Run("CREATE INDEX " + t + "v ON " + t + " (v)"), 0) << Services().GetLastErrorMsg();
      for (int id = 1; id <= 60; ++id)
        ASSERT_EQ(Run("INSERT INTO " + t + " (id, k, v, g" + (memo.empty() ? "" : ", m") + ") VALUES (" +
                      std::to_string(id) + ", " + std::to_string(id - 1) + ", " + std::to_string(id * 37 % 50) + ", " +
                      std::to_string(id % 4) + (memo.empty() ? "" : ", 'text'") + ")"),
                  1);
    }
    const auto before = state("w");
    ASSERT_EQ(before, state("wm"));
    std::vector<int32_t> answers[2];
    for (std::size_t n = 0; n < tables.size(); ++n) {
      const std::string& t = tables[n];
      if (*c.Ending) ASSERT_EQ(S->BeginTransaction(), 0);
      for (const std::string& text : c.Statements) {
        bool inWalk = false;
        answers[n].push_back(run(with(text, t), inWalk));
        EXPECT_EQ(inWalk, c.InWalk && t == "w") << t << ": " << text;
      }
      if (*c.Ending) ASSERT_EQ(S->EndTransaction(std::string(c.Ending) == "COMMIT"), 0);
    }
    EXPECT_EQ(answers[0], answers[1]);
    for (std::size_t i = 0; i < answers[0].size(); ++i)
      EXPECT_EQ(answers[0][i] < 0, c.LastFails && i + 1 == answers[0].size()) << i;
    const auto after = state("w");
    EXPECT_EQ(after, state("wm"));
    // What each case must have left of the rows before it.
    if (std::string(c.Ending) == "ROLLBACK" || (c.LastFails && c.Statements.size() == 1) ||
        std::string(c.Name) == "no row found")
      EXPECT_EQ(after, before);
    else
      EXPECT_NE(after, before);
    checkClean("w");
    checkClean("wm");
  }
}

// "SET c = c + n" on an integer column is worked on the record's bytes;
// "SET c = (c) + n" takes the general way. Both must answer alike: the
// count or the error (a sum out of the column's range at a later row
// takes back the rows before it), NULL kept NULL, the values from the row
// before any column is written, the rows left behind.
TEST_F(Statements, IntegerStepsOnTheRecordAnswerAsTheGeneralWay) {
  struct TCase {
    const char* Name;
    const char* Set;  // "{a}" stands for the column a, "{b}" for b
    const char* Where;
    bool Fails;
  };
  const TCase cases[] = {
      {"a NULL kept", "a = {a} + 1", "g = 1", false},
      {"out of range at the second row", "a = {a} + 1", "g = 2", true},
      {"below the range at a later row", "a = {a} - 1", "g >= 2", true},
      {"a literal beyond the column", "a = {a} + 3000000000", "g = 1", true},
      {"a negative literal", "a = {a} + -7", "g <> 3", false},
      {"two columns, one NULL", "a = {a} + 1, b = {b} - 2", "g <> 2", false},
      {"each from the row before", "a = {a} + 1, b = {a} - 1", "id > 0", true},
      {"out of range at the last row", "b = {b} + 1", "id > 0", true},
      {"a column added nothing", "b = {b} + 0, a = {a} - 100", "g = 1", false},
  };
  const auto with = [](std::string text, bool general) {
    for (const char* column : {"a", "b"}) {
      const std::string mark = std::string("{") + column + "}";
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), general ? std::string("(") + column + ")" : std::string(column));
    }
    return text;
  };
  const auto fill = [&](const std::string& table) {
    Run("DROP TABLE " + table);
    ASSERT_EQ(Run("CREATE TABLE " + table + " (id INTEGER NOT NULL, a INTEGER, b INTEGER, g INTEGER, PRIMARY KEY (id))"),
              0)
        << Services().GetLastErrorMsg();
    ASSERT_GE(Run("CREATE INDEX " + table + "a ON " + table + " (a)"), 0) << Services().GetLastErrorMsg();
    for (const char* row : {"1, 5, -3, 1", "2, NULL, 7, 1", "3, 2147483646, 0, 2", "4, 2147483647, 1, 2",
                            "5, -2147483648, NULL, 3", "6, 0, 2147483647, 3"})
      ASSERT_EQ(Run("INSERT INTO " + table + " VALUES (" + row + ")"), 1) << Services().GetLastErrorMsg();
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int32_t answers[2] = {};
    int16_t errors[2] = {};
    std::vector<std::vector<std::string>> rows[2];
    std::vector<std::vector<std::string>> before;
    for (const bool general : {false, true}) {
      const std::string table = general ? "ngeneral" : "nbytes";
      fill(table);
      before = Rows(*S, Slot(table));
      Services().ClearLastError();
      answers[general] = Run("UPDATE " + table + " SET " + with(c.Set, general) + " WHERE " + c.Where);
      errors[general] = Services().GetLastErrorNumber();
      rows[general] = Rows(*S, Slot(table));
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0] < 0, c.Fails) << answers[0];
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(rows[0], rows[1]);
    if (c.Fails)
      EXPECT_EQ(rows[0], before);
    else
      EXPECT_NE(rows[0], before);
  }
  // The values themselves, for one statement.
  fill("nbytes");
  ASSERT_EQ(Run("UPDATE nbytes SET a = a + 1, b = b - 2 WHERE g <> 2"), 4) << Services().GetLastErrorMsg();
  EXPECT_EQ(Rows(*S, Slot("nbytes")), (std::vector<std::vector<std::string>>{{"1", "6", "-5", "1"},
                                                                         {"2", "", "5", "1"},
                                                                         {"3", "2147483646", "0", "2"},
                                                                         {"4", "2147483647", "1", "2"},
                                                                         {"5", "-2147483647", "", "3"},
                                                                         {"6", "1", "2147483645", "3"}}));
}

TEST_F(Statements, InsertsRefusedForADuplicateKeyLeaveTheFilesOfTheRowsTakenAlone) {
  // One prepared INSERT per row, as an application loads a table: rows
  // whose key is there already are refused half way through, in a
  // transaction or each on its own. The files must come out as those of
  // the rows taken, inserted alone into a second database: the records,
  // and every index file byte for byte. Keys of one column ascending (each
  // row's unique check and insert meet in the last leaf), of two columns
  // one descending, and at random, with an index that is not unique.
  struct Case {
    const char* Name;
    const char* Create;
    bool Transaction;
    std::function<int32_t(int32_t)> Key;
  } cases[] = {
      {"ascending, in a transaction", "CREATE TABLE t (k INTEGER NOT NULL, c CHAR(6), x INTEGER, PRIMARY KEY (k))", true,
       [](int32_t i) { return i; }},
      {"ascending, each alone", "CREATE TABLE t (k INTEGER NOT NULL, c CHAR(6), x INTEGER, PRIMARY KEY (k))", false,
       [](int32_t i) { return i; }},
      {"two columns, in a transaction",
       "CREATE TABLE t (k INTEGER NOT NULL, c CHAR(6) NOT NULL, x INTEGER, PRIMARY KEY (c, k))", true,
       [](int32_t i) { return 5000 - i; }},
      {"random, in a transaction", "CREATE TABLE t (k INTEGER NOT NULL, c CHAR(6), x INTEGER, PRIMARY KEY (k))", true,
       [](int32_t i) { return i * 7919 % 1009; }},
  };
  constexpr int32_t kRows = 900;
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::filesystem::path dirA = Dir / ("dup" + std::to_string(++n)), dirB = Dir / ("alone" + std::to_string(n));
    std::filesystem::create_directories(dirA);
    std::filesystem::create_directories(dirB);
    TDbSession a{Manager}, b{Manager};
    ASSERT_EQ(a.Open(dirA), 0);
    ASSERT_EQ(b.Open(dirB), 0);
    std::vector<std::unique_ptr<TBmxStatement>> inserts;
    for (TDbSession* session : {&a, &b}) {
      for (const char* text : {c.Create, "CREATE INDEX tx ON t (x)"}) {
        TBmxStatement ddl(session->Session);
        ASSERT_EQ(ddl.SetText(U(text)), 0);
        ASSERT_EQ(ddl.Prepare(), 0);
        ASSERT_GE(ddl.Execute(), 0);
      }
      inserts.push_back(std::make_unique<TBmxStatement>(session->Session));
      TBmxStatement& insert = *inserts.back();
      ASSERT_EQ(insert.SetText(u"INSERT INTO t VALUES (:k, :c, :x)"), 0);
      for (const char16_t* p : {u"k", u"c", u"x"}) {
        ASSERT_EQ(insert.AddParameter(p, 0), 0);
        ASSERT_EQ(insert.SetParamValue(p, u"0", 1), 0);
      }
      ASSERT_EQ(insert.Prepare(), 0);
      if (c.Transaction) {
        ASSERT_EQ((*session)->BeginTransaction(), 0);
      }
    }
    const auto row = [](TBmxStatement& insert, int32_t k, int32_t i) {
      const std::u16string text = platform::AnsiToWide(std::to_string(k));
      const std::u16string tag = platform::AnsiToWide("c" + std::to_string(k % 7));
      const std::u16string x = platform::AnsiToWide(std::to_string(i % 13));
      insert.SetParamValue(u"k", text, 1);
      insert.SetParamValue(u"c", tag, int32_t(tag.size()));
      insert.SetParamValue(u"x", x, 1);
      return insert.Execute();
    };
    // Every fifth row repeats the key of a row before it.
    std::vector<int32_t> taken;
    int32_t refused = 0;
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t k = i % 5 == 4 ? c.Key(i - 1 - i % 3) : c.Key(i);
      const bool known = std::find(taken.begin(), taken.end(), k) != taken.end();
      const int32_t r = row(*inserts[0], k, i);
      if (known) {
        ASSERT_LT(r, 0) << k;
        EXPECT_EQ(a->GetServices()->GetLastErrorNumber(), -err::DuplicateKey) << k;
        ++refused;
        continue;
      }
      ASSERT_EQ(r, 1) << k;
      ASSERT_EQ(row(*inserts[1], k, i), 1) << k;
      taken.push_back(k);
    }
    EXPECT_GT(refused, kRows / 10);
    inserts.clear();
    for (TDbSession* session : {&a, &b}) {
      if (c.Transaction) {
        ASSERT_EQ((*session)->EndTransaction(true), 0);
      }
      bmxtable::TBmxTable* t = session->Table((*session)->TryOpenTable(u"t", u"", 0xF8FF, true, false));
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->GetRecordCount(), int32_t(taken.size()));
      ASSERT_EQ(t->Flush(false), 0);
    }
    // The table's files of the first database against their namesakes:
    // the data file from its records on (its header holds a check string
    // of its own), every index file whole.
    bmxtable::TBmxTable* t = a.Table(a->TryOpenTable(u"t", u"", 0xF8FF, true, false));
    const auto dataStart = std::size_t(t->GetDataFile()->GetDataStart());
    int32_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dirA)) {
      const std::string name = entry.path().filename().string();
      if (name != "t.dat" && !(name.rfind("t!", 0) == 0 && entry.path().extension() == ".ind")) continue;
      std::ifstream inA(entry.path(), std::ios::binary), inB(dirB / name, std::ios::binary);
      ASSERT_TRUE(inB.good()) << name;
      std::string bytesA(std::istreambuf_iterator<char>(inA), {}), bytesB(std::istreambuf_iterator<char>(inB), {});
      if (name == "t.dat") {
        bytesA.erase(0, std::min(dataStart, bytesA.size()));
        bytesB.erase(0, std::min(dataStart, bytesB.size()));
      }
      EXPECT_EQ(bytesA.size(), bytesB.size()) << name;
      EXPECT_TRUE(bytesA == bytesB) << name;
      ++compared;
    }
    EXPECT_GE(compared, 3);
  }
}

// A prepared INSERT run again and again keeps what it found out about its
// table from run to run (where the table sits, how its keys sort). Between
// two runs the table changes, or a change is refused while the statement
// holds the table: each later run must write into that table, keep every
// key of it in order and counted, and refuse a duplicate key.
TEST_F(Statements, APreparedInsertFollowsItsTableThroughChangesBetweenRuns) {
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const auto run = [](TDbSession& session, const std::string& text) {
    TBmxStatement statement(session.Session);
    int32_t r = statement.SetText(U(text));
    if (r >= 0) r = statement.Prepare();
    return r < 0 ? r : statement.Execute();
  };
  struct TCase {
    const char* Name;
    bool Transaction;
    // Changes the table (named by the argument) between the runs: the
    // number of rows it adds.
    std::function<int32_t(const std::string&)> Change;
  };
  const TCase cases[] = {
      {"nothing", true, [](const std::string&) { return 0; }},
      {"an index made in this session", false,
       [&](const std::string& t) {
         EXPECT_GE(run(S, "CREATE INDEX " + t + "w ON " + t + " (v DESC, k)"), 0) << Services().GetLastErrorMsg();
         return 0;
       }},
      {"an index made in another session", true,
       [&](const std::string& t) {
         EXPECT_GE(run(other, "CREATE UNIQUE INDEX " + t + "u ON " + t + " (k, v)"), 0)
             << other->GetServices()->GetLastErrorMsg();
         return 0;
       }},
      {"rows added by another session", true,
       [&](const std::string& t) {
         for (int32_t k = 1001; k <= 1005; ++k)
           EXPECT_EQ(run(other, "INSERT INTO " + t + " VALUES (" + std::to_string(k) + ", 'o')"), 1);
         return 5;
       }},
      {"a new column and a rename, refused while the statement holds the table", false,
       [&](const std::string& t) {
         EXPECT_LT(run(S, "ALTER TABLE " + t + " ADD w INTEGER, MODIFY v CHAR(12)"), 0);
         EXPECT_LT(S->RenameTable(U(t), U(t + "old"), u""), 0);
         return 0;
       }},
  };
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string t = "t" + std::to_string(++n);
    ASSERT_GE(run(S, "CREATE TABLE " + t + " (k INTEGER NOT NULL, v CHAR(6), PRIMARY KEY (k))"), 0);
    ASSERT_GE(run(S, "CREATE INDEX " + t + "v ON " + t + " (v)"), 0);
    TBmxStatement insert(S.Session);
    ASSERT_EQ(insert.SetText(U("INSERT INTO " + t + " VALUES (:k, :v)")), 0);
    for (const char16_t* p : {u"k", u"v"}) {
      ASSERT_EQ(insert.AddParameter(p, 0), 0);
      ASSERT_EQ(insert.SetParamValue(p, u"0", 1), 0);
    }
    ASSERT_EQ(insert.Prepare(), 0) << Services().GetLastErrorMsg();
    const auto row = [&](int32_t k) {
      const std::u16string key = U(std::to_string(k)), value = U("v" + std::to_string(k % 17));
      insert.SetParamValue(u"k", key, int32_t(key.size()));
      insert.SetParamValue(u"v", value, int32_t(value.size()));
      return insert.Execute();
    };
    // Keys from both ends, so that each run inserts before and after keys
    // of the other.
    const auto half = [&](int32_t from, int32_t count) {
      if (c.Transaction) ASSERT_EQ(S->BeginTransaction(), 0);
      for (int32_t i = 0; i < count; ++i) ASSERT_EQ(row(i % 2 == 0 ? from + i : 1000 - from - i), 1) << i;
      if (c.Transaction) ASSERT_EQ(S->EndTransaction(true), 0);
    };
    half(1, 40);
    const int32_t added = c.Change(t);
    half(41, 40);
    const int32_t expected = 80 + added;
    // A key taken by the first run, by the second, and by the other session.
    for (const int32_t k : {1, 958, 1003}) {
      if (k == 1003 && added == 0) continue;
      EXPECT_LT(row(k), 0) << k;
      EXPECT_EQ(Services().GetLastErrorNumber(), -err::DuplicateKey) << k;
    }
    bmxtable::TBmxTable* table = Table(t);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetRecordCount(), expected);
    // Every index holds a key for every row, in order.
    for (int16_t i = table->GetFirstIndexNo(); i <= table->GetLastIndexNo(); ++i) {
      TBmxIndexFile* index = table->GetIndexFile(uint8_t(i));
      if (!index) continue;
      SCOPED_TRACE(index->GetIndexName());
      EXPECT_EQ(index->GetItemCount(), expected);
      int32_t walked = 0;
      std::vector<uint8_t> previous;
      bool ordered = true;
      std::vector<uint8_t> start(std::size_t(index->GetStoredKeySize()) + 4, 0);
      ASSERT_EQ(index->Erster_Index(start.data()), 0);
      ASSERT_EQ(index->WalkKeys(start.data(), false, [&](const uint8_t* key) {
                  std::vector<uint8_t> now(key, key + index->GetStoredKeySize());
                  bool unique = true;
                  if (!previous.empty() && !index->KeyLess(previous.data(), now.data(), unique)) ordered = false;
                  previous = std::move(now);
                  ++walked;
                  return true;
                }),
                0);
      EXPECT_TRUE(ordered);
      EXPECT_EQ(walked, expected);
    }
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// A DELETE of many rows leaves the table's data file byte for byte, and
// every index's entries, as deleting the same records one by one does; in
// a transaction the rollback takes them all back.
TEST_F(Statements, ADeleteOfManyRowsLeavesWhatDeletesOneByOneLeave) {
  const char* const create = "CREATE TABLE t (id INTEGER NOT NULL, x INTEGER, g INTEGER, s CHAR(8), PRIMARY KEY (id))";
  TDbSession other{Manager};
  std::filesystem::create_directories(Dir / "db2");
  ASSERT_EQ(other.Open(Dir / "db2"), 0);
  const auto run = [](TDbSession& session, const std::string& text) {
    TBmxStatement statement(session.Session);
    int32_t r = statement.SetText(U(text));
    if (r >= 0) r = statement.Prepare();
    return r < 0 ? r : statement.Execute();
  };
  constexpr int32_t kRows = 400;
  const auto g = [](int32_t id) { return id * 7 % 10; };
  const auto x = [](int32_t id) { return id * 31 % 97; };  // many equal values
  for (TDbSession* session : {&S, &other}) {
    ASSERT_EQ(run(*session, create), 0);
    ASSERT_GE(run(*session, "CREATE INDEX tx ON t (x)"), 0);
    ASSERT_EQ((*session)->BeginTransaction(), 0);
    for (int32_t id = 1; id <= kRows; ++id)
      ASSERT_EQ(run(*session, "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(x(id)) + ", " +
                                  std::to_string(g(id)) + ", 's" + std::to_string(id) + "')"),
                1);
    ASSERT_EQ((*session)->EndTransaction(true), 0);
  }
  const auto table = [](TDbSession& session) {
    return session.Table(session->TryOpenTable(u"t", u"", 0xF8FF, true, false));
  };
  // The data file's records, to its end (its header holds a check string
  // of each table's own; the record counts are compared on their own).
  const auto bytes = [](bmxtable::TBmxTable& t, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string all(std::istreambuf_iterator<char>(in), {});
    const auto start = std::size_t(t.GetDataFile()->GetDataStart());
    return start < all.size() ? all.substr(start) : std::string();
  };
  // Every index's keys in order, and what the table's check finds.
  const auto entries = [](bmxtable::TBmxTable& t) {
    std::vector<std::string> all;
    for (int16_t n = t.GetFirstIndexNo(); n <= t.GetLastIndexNo(); ++n) {
      if (!t.CheckIndexOpen(uint8_t(n), true)) continue;
      std::vector<uint8_t> key(std::size_t(t.GetIndexFile(uint8_t(n))->GetStoredKeySize()), 0);
      for (int16_t r = t.FindFirstIndexInfo(uint8_t(n), key.data()); r == 0;
           r = t.FindNextIndexInfo(uint8_t(n), key.data()))
        all.emplace_back(key.begin(), key.end());
      all.emplace_back("end of index");
    }
    t.Check([&](uint8_t, std::string_view name, uint8_t, std::string_view text) {
      all.push_back("finding " + std::string(name) + ": " + std::string(text));
    });
    return all;
  };
  // The records whose g is one of `values`, as the table stands.
  const auto matching = [&](bmxtable::TBmxTable& t, std::vector<int32_t> values) {
    std::vector<int32_t> numbers;
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
      EXPECT_EQ(t.ReadRecord(n, record), 0);
      int32_t value = 0;
      t.GetInt32(record, 3, value);
      if (std::find(values.begin(), values.end(), value) != values.end()) numbers.push_back(n);
    }
    return numbers;
  };
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"g = 5", {5}}, {"g = 1 OR g = 8", {1, 8}}, {"g < 3", {0, 1, 2}}, {"g = 9", {9}}};
  for (const bool rollback : {true, false}) {
    for (const auto& [condition, values] : cases) {
      SCOPED_TRACE(std::string(condition) + (rollback ? ", rolled back" : ""));
      bmxtable::TBmxTable* a = table(S);
      bmxtable::TBmxTable* b = table(other);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      const std::vector<std::string> before = entries(*a);
      const std::vector<int32_t> numbers = matching(*b, values);
      ASSERT_FALSE(numbers.empty());
      if (rollback) {
        ASSERT_EQ(S->BeginTransaction(), 0);
        ASSERT_EQ(other->BeginTransaction(), 0);
      }
      EXPECT_EQ(run(S, std::string("DELETE FROM t WHERE ") + condition), int32_t(numbers.size()));
      ASSERT_EQ(b->WaitWrite(), 0);
      std::vector<uint8_t> record(std::size_t(b->GetRecordSize()), 0);
      for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) ASSERT_EQ(b->DeleteRecord(record, *n), 0);
      ASSERT_EQ(b->EndWrite(), 0);
      EXPECT_EQ(entries(*a), entries(*b));
      if (rollback) {
        ASSERT_EQ(S->EndTransaction(false), 0);
        ASSERT_EQ(other->EndTransaction(false), 0);
        EXPECT_EQ(entries(*a), before);
      }
      ASSERT_EQ(a->Flush(false), 0);
      ASSERT_EQ(b->Flush(false), 0);
      EXPECT_TRUE(bytes(*a, std::filesystem::path(Dir / "db") / "t.dat") ==
                  bytes(*b, std::filesystem::path(Dir / "db2") / "t.dat"));
      EXPECT_EQ(a->GetRecordCount(), b->GetRecordCount());
    }
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// UPDATEs that write many wide rows: a statement refused after hundreds of
// rows takes back every one of them (alone, or inside a transaction whose
// other statements stay), and keys move only where their columns changed.
// A row an UPDATE writes goes from the base record into the result's
// record and back. Every column it does not assign must keep its bytes, in
// every type and at the types' bounds, NULL or not, with texts of every
// length; the assigned ones take their new values. Both ways are asked:
// the rows written into the base records as they are found, and (a table
// with a memo column) the result's own replacement.
TEST_F(Statements, UpdatedRowsKeepTheBytesOfEveryColumnNotAssigned) {
  const std::string columns =
      "id INTEGER NOT NULL, si SMALLINT, i INTEGER, h BIGINT, y BYTE, d FLOAT, e DECIMAL(3), s CHAR(6), c CHAR(1), "
      "l CHAR(300), f ENUM(red, green), a CHAR(10) NOT NULL DEFAULT 'x'";
  const std::string longText(280, 'q');
  const std::vector<std::string> rows = {
      "(1, -32768, -2147483648, -9223372036854775807, 0, -2.5, 1.25, 'abc', 'z', '" + longText + "', 'red', 'k')",
      "(2, 32767, 2147483646, 9223372036854775807, 255, 1e300, -7.5, 'ABCdef', '', '', 'green', 'kkkkkkkkkk')",
      "(3, 0, 0, 0, 1, 0, 0, '', 'a', 'ab', NULL, 'e')",
      "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'n')",
      "(5, 2, NULL, 4, NULL, 2.5, NULL, 'caf\xC3\xA9', NULL, 'x', 'red', 'y')",
  };
  // {assignment, the columns it writes}
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"i = i + 1", {"i"}},
      {"s = 'new'", {"s"}},
      {"si = NULL, l = 'long'", {"si", "l"}},
      {"h = 5, f = 'green', c = 'Q'", {"h", "f", "c"}},
      {"d = d * 2, e = NULL", {"d", "e"}},
      {"a = 'b'", {"a"}},
  };
  // Every record's bytes, by record number.
  const auto records = [&](const std::string& table) {
    std::vector<std::vector<uint8_t>> seen;
    TBmxAccessor reader(S->GetHandle(), uint16_t(Slot(table)), "Test_Bytes");
    for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next()) {
      const TRecordBuffer bytes = reader.GetRecordSpan();
      seen.emplace_back(bytes.begin(), bytes.end());
    }
    return seen;
  };
  for (const auto& [assignment, written] : cases) {
    SCOPED_TRACE(assignment);
    for (const std::string table : {"bw", "bwm"}) {
      SCOPED_TRACE(table);
      Run("DROP TABLE " + table);
      const std::string memo = table == "bwm" ? ", m LONGVARCHAR" : "";
      ASSERT_EQ(Run("CREATE TABLE " + table + " (" + columns + memo + ", PRIMARY KEY (id))"), 0)
          << Services().GetLastErrorMsg();
      for (const std::string& row : rows) {
        std::string values = row;
        if (!memo.empty()) values.insert(values.size() - 1, ", 'memo'");
        ASSERT_EQ(Run("INSERT INTO " + table + " VALUES " + values), 1) << values << ": " << Services().GetLastErrorMsg();
      }
      const auto before = records(table);
      ASSERT_EQ(before.size(), rows.size());
      ASSERT_EQ(Run("UPDATE " + table + " SET " + assignment + " WHERE id > 0"), int32_t(rows.size()))
          << Services().GetLastErrorMsg();
      const auto after = records(table);
      ASSERT_EQ(after.size(), before.size());
      // The bytes the assignment may change.
      bmxtable::TBmxTable& base = *Table(table);
      std::vector<bool> mayChange(before.front().size(), false);
      for (const std::string& name : written) {
        const int32_t column = base.FindField(name);
        ASSERT_GT(column, 0) << name;
        const TBmxColumnDef& def = *base.GetColumnDef(column);
        for (int32_t b = def.Position; b < def.Position + def.Size; ++b) mayChange[std::size_t(b)] = true;
      }
      for (std::size_t r = 0; r < before.size(); ++r)
        for (std::size_t b = 0; b < mayChange.size(); ++b)
          if (!mayChange[b]) EXPECT_EQ(after[r][b], before[r][b]) << "record " << r + 1 << ", byte " << b;
    }
  }
  // The assigned values arrive: the statements above, once more on one row.
  ASSERT_EQ(Run("UPDATE bw SET si = NULL, l = 'long', h = 5, s = 'new' WHERE id = 2"), 1);
  TBmxStatement query(S.Session);
  ASSERT_GE(query.SetText(u"SELECT si, l, h, s, i FROM bw WHERE id = 2"), 0);
  ASSERT_GE(query.Prepare(), 0);
  ASSERT_GE(query.Execute(), 0);
  const std::vector<std::vector<std::string>> answer = Rows(*S, query.GetResultRltnIdx());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer.front(), (std::vector<std::string>{"", "long", "5", "new", "2147483646"}));
}

// Each case runs on one session, and on a twin session without the refused
// statements; the data files must then hold the same bytes, every index
// the same keys, and the table's check must find nothing.
TEST_F(Statements, UpdatesOfManyRowsTakeBackExactlyWhatARefusedStatementWrote) {
  TDbSession other{Manager};
  std::filesystem::create_directories(Dir / "db2");
  ASSERT_EQ(other.Open(Dir / "db2"), 0);
  const auto run = [](TDbSession& session, const std::string& text) {
    TBmxStatement statement(session.Session);
    int32_t r = statement.SetText(U(text));
    if (r >= 0) r = statement.Prepare();
    return r < 0 ? r : statement.Execute();
  };
  const auto table = [](TDbSession& session) {
    return session.Table(session->TryOpenTable(u"t", u"", 0xF8FF, true, false));
  };
  const auto bytes = [](bmxtable::TBmxTable& t, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string all(std::istreambuf_iterator<char>(in), {});
    const auto start = std::size_t(t.GetDataFile()->GetDataStart());
    return start < all.size() ? all.substr(start) : std::string();
  };
  const auto entries = [](bmxtable::TBmxTable& t) {
    std::vector<std::string> all;
    for (int16_t n = t.GetFirstIndexNo(); n <= t.GetLastIndexNo(); ++n) {
      if (!t.CheckIndexOpen(uint8_t(n), true)) continue;
      std::vector<uint8_t> key(std::size_t(t.GetIndexFile(uint8_t(n))->GetStoredKeySize()), 0);
      for (int16_t r = t.FindFirstIndexInfo(uint8_t(n), key.data()); r == 0;
           r = t.FindNextIndexInfo(uint8_t(n), key.data()))
        all.emplace_back(key.begin(), key.end());
      all.emplace_back("end of index");
    }
    t.Check([&](uint8_t, std::string_view name, uint8_t, std::string_view text) {
      all.push_back("finding " + std::string(name) + ": " + std::string(text));
    });
    return all;
  };
  // Rows of about 270 bytes: the old rows one statement keeps fill several
  // blocks of its store. Row 7 (g = 7, k = 6) is never written by the
  // refused statements, whose row 500 asks for its k.
  constexpr int32_t kRows = 600;
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, bool>> Statements;  // the text, refused
    const char* Ending;                                    // "", "COMMIT" or "ROLLBACK"
  };
  const std::string refused = "UPDATE t SET k = CASE WHEN id = 500 THEN 6 ELSE k + 5000 END, s = 'refused' WHERE g <> 7";
  const std::vector<TCase> cases = {
      {"refused after hundreds of rows", {{refused, true}}, ""},
      // The old rows of the refused statement go into the blocks the kept
      // one's gave up.
      {"refused after a kept statement", {{"UPDATE t SET v = v + 1, s = 'first' WHERE g < 5", false}, {refused, true}},
       ""},
      {"refused between two kept statements of a transaction",
       {{"UPDATE t SET v = v + 1, s = 'first' WHERE g < 5", false},
        {refused, true},
        {"UPDATE t SET g = g + 1, s = 'third' WHERE id > 300", false}},
       "COMMIT"},
      {"refused inside a transaction rolled back",
       {{"UPDATE t SET v = v + 1, s = 'first' WHERE g < 5", false}, {refused, true}}, "ROLLBACK"},
      {"columns outside every key, and one column of a two-column key",
       {{"UPDATE t SET s = 'plain', v = v WHERE g = 3", false}, {"UPDATE t SET v = 2000 - v WHERE g = 4", false},
        {"UPDATE t SET g = 9 - g WHERE v < 20", false}},
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (TDbSession* session : {&S, &other}) {
      run(*session, "DROP TABLE t");
      ASSERT_EQ(run(*session, "CREATE TABLE t (id INTEGER NOT NULL, k INTEGER, v INTEGER, g INTEGER, s CHAR(250), "
                              "PRIMARY KEY (id))"),
                0);
      ASSERT_GE(run(*session, "CREATE UNIQUE INDEX tk ON t (k)"), 0);
      ASSERT_GE(run(*session, "CREATE INDEX tgv ON t (g, v)"), 0);
      ASSERT_EQ((*session)->BeginTransaction(), 0);
      for (int32_t id = 1; id <= kRows; ++id)
        ASSERT_EQ(run(*session, "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id - 1) + ", " +
                                    std::to_string(id * 37 % 50) + ", " + std::to_string(id % 10) + ", 'row " +
                                    std::to_string(id) + "')"),
                  1);
      ASSERT_EQ((*session)->EndTransaction(true), 0);
    }
    bmxtable::TBmxTable* a = table(S);
    bmxtable::TBmxTable* b = table(other);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<std::string> before = entries(*a);
    ASSERT_EQ(a->Flush(false), 0);
    const std::string beforeBytes = bytes(*a, std::filesystem::path(Dir / "db") / "t.dat");
    if (*c.Ending) {
      ASSERT_EQ(S->BeginTransaction(), 0);
      ASSERT_EQ(other->BeginTransaction(), 0);
    }
    for (const auto& [text, refusal] : c.Statements) {
      const int32_t answer = run(S, text);
      EXPECT_EQ(answer < 0, refusal) << text;
      if (!refusal) EXPECT_EQ(run(other, text), answer) << text;
    }
    if (*c.Ending) {
      ASSERT_EQ(S->EndTransaction(std::string(c.Ending) == "COMMIT"), 0);
      ASSERT_EQ(other->EndTransaction(std::string(c.Ending) == "COMMIT"), 0);
    }
    const std::vector<std::string> after = entries(*a);
    EXPECT_EQ(after, entries(*b));
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& e) { return e.starts_with("finding"); }),
              0);
    ASSERT_EQ(a->Flush(false), 0);
    ASSERT_EQ(b->Flush(false), 0);
    const std::string afterBytes = bytes(*a, std::filesystem::path(Dir / "db") / "t.dat");
    EXPECT_TRUE(afterBytes == bytes(*b, std::filesystem::path(Dir / "db2") / "t.dat"));
    EXPECT_EQ(a->GetRecordCount(), b->GetRecordCount());
    const bool unchanged = std::string(c.Ending) == "ROLLBACK" || c.Statements.size() == 1;
    EXPECT_EQ(after == before && afterBytes == beforeBytes, unchanged);
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// A prepared INSERT writes a value that is a parameter alone from where the
// parameter holds it; every other value is computed. Both ways must store
// what the value means in the column's type: texts of every kind of
// character, NULL, a sign, and a parameter whose type is not the column's.
TEST_F(Statements, ParametersWrittenAsTheyAreHeldStoreWhatTheyMean) {
  ASSERT_EQ(Run("CREATE TABLE p (n INTEGER, r FLOAT, c CHAR(8), w WCHAR(8), m INTEGER NOT NULL)"), 0);
  TBmxStatement insert(S.Session);
  ASSERT_EQ(insert.SetText(u"INSERT INTO p VALUES (:n, :r, :c, :w, -:m)"), 0);
  for (const char16_t* p : {u"n", u"r", u"c", u"w", u"m"}) {
    ASSERT_EQ(insert.AddParameter(p, 0), 0);
    ASSERT_EQ(insert.SetParamValue(p, u"0", 1), 0);
  }
  ASSERT_EQ(insert.Prepare(), 0) << Services().GetLastErrorMsg();
  struct Case {
    const char16_t* N;  // nullptr: NULL
    const char16_t* R;
    std::u16string C;
    std::u16string W;
    const char16_t* M;
    bool Taken;
    std::vector<std::string> Row;  // as Rows shows it
  } cases[] = {
      {u"12", u"2", u"plain", u"wide", u"3", true, {"12", "2.0000", "plain", "wide", "-3"}},
      {nullptr, nullptr, u"", u"", u"0", true, {"", "", "", "", "0"}},
      {u"-7", u"2.5", u"gr\u00fcn \u20ac", u"\u03a9mega", u"-4", true, {"-7", "2.5000", "gr\xfcn \x80", "?mega", "4"}},
      {u"1", u"1", u"\u03a9 longer than eight", u"12345678901", u"1", true, {"1", "1.0000", "? longer", "12345678", "-1"}},
      {u"5", u"5", u"x", u"y", nullptr, false, {}},
  };
  std::vector<std::vector<std::string>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.C));
    const auto set = [&](const char16_t* name, const char16_t* text) {
      ASSERT_EQ(insert.SetParamValue(name, text ? text : u"", text ? int32_t(std::u16string_view(text).size()) : -1), 0);
    };
    set(u"n", c.N);
    set(u"r", c.R);
    set(u"c", c.C.c_str());
    set(u"w", c.W.c_str());
    set(u"m", c.M);
    const int32_t r = insert.Execute();
    if (!c.Taken) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(Services().GetLastErrorNumber(), -err::NullNotAllowed);
      continue;
    }
    ASSERT_EQ(r, 1) << Services().GetLastErrorMsg();
    expected.push_back(c.Row);
  }
  const auto rows = Rows(*S, Slot("p"));
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(rows[i][k], expected[i][k]) << k;
  }
}

// The bytes of every record of a table, in record order.
std::vector<std::vector<uint8_t>> RecordBytes(TBmxLocalSession& session, int16_t slot) {
  std::vector<std::vector<uint8_t>> records;
  TBmxAccessor accessor(session.GetHandle(), uint16_t(slot), "Test_RecordBytes");
  accessor.SetAccess(NummerZgr, 0);
  for (int16_t r = accessor.First(); r >= 0 && accessor.IsValidRecord(); r = accessor.Next()) {
    const TRecordBuffer record = accessor.GetRecordSpan();
    records.emplace_back(record.begin(), record.end());
  }
  return records;
}

// The SQL literal of a text: quoted, quotes doubled; NULL for none.
std::u16string SqlLiteralOf(const char16_t* text) {
  if (!text) return u"NULL";
  std::u16string quoted = u"'";
  for (const char16_t* c = text; *c; ++c) quoted += *c == u'\'' ? std::u16string(u"''") : std::u16string(1, *c);
  return quoted + u"'";
}

// Feeds the same values, row by row, to a prepared INSERT with parameters
// into `bound` and to INSERTs of them as literals into `literal` (a table
// of the same columns), which convert and write them the general way.
struct TTwoWayLoad {
  TBmxLocalSession* Session;
  TBmxStatement Prepared;
  std::u16string LiteralHead;
  std::u16string LiteralColumns;

  TTwoWayLoad(TBmxLocalSession* session, std::u16string_view bound, std::u16string_view literal,
              std::u16string_view columns, std::u16string_view values, const std::vector<std::u16string>& params)
      : Session(session), Prepared(session), LiteralHead(u"INSERT INTO " + std::u16string(literal)),
        LiteralColumns(columns.empty() ? std::u16string() : u" (" + std::u16string(columns) + u")") {
    const std::u16string text = u"INSERT INTO " + std::u16string(bound) + LiteralColumns + u" VALUES (" +
                                std::u16string(values) + u")";
    EXPECT_EQ(Prepared.SetText(text), 0);
    // As an application declares them: untyped, typed by a first value,
    // then by the column each is written into.
    for (const std::u16string& p : params) {
      EXPECT_EQ(Prepared.AddParameter(p, 0), 0);
      EXPECT_EQ(Prepared.SetParamValue(p, u"0", 1), 0);
    }
    EXPECT_EQ(Prepared.Prepare(), 0) << Session->GetServices()->GetLastErrorMsg();
  }
  // Each way's result and error number.
  struct TResult {
    int32_t Result;
    int16_t Error;
  };
  TResult Bound(const std::vector<std::pair<std::u16string, const char16_t*>>& values) {
    for (const auto& [name, text] : values) {
      const int32_t set =
          Prepared.SetParamValue(name, text ? text : u"", text ? int32_t(std::u16string_view(text).size()) : -1);
      if (set < 0) return {set, Session->GetServices()->GetLastErrorNumber()};
    }
    const int32_t r = Prepared.Execute();
    return {r, r < 0 ? Session->GetServices()->GetLastErrorNumber() : int16_t(0)};
  }
  TResult Literal(const std::vector<const char16_t*>& values) {
    std::u16string text = LiteralHead + LiteralColumns + u" VALUES (";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? u", " : u"") + SqlLiteralOf(values[i]);
    TBmxStatement statement(Session);
    int32_t r = statement.SetText(text + u")");
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    return {r, r < 0 ? Session->GetServices()->GetLastErrorNumber() : int16_t(0)};
  }
};

TEST_F(Statements, PreparedInsertsStoreTheBytesThatLiteralInsertsStore) {
  const std::string columns =
      "(i INTEGER, s SMALLINT, y BYTE, h BIGINT, f FLOAT, c CHAR(6), w WCHAR(6), b BOOLEAN, d DATE, t TIME, "
      "ts TIMESTAMP, m LONGVARCHAR, wm LONGVARWCHAR, g GUID, r INTEGER NOT NULL)";
  ASSERT_EQ(Run("CREATE TABLE bound " + columns), 0);
  ASSERT_EQ(Run("CREATE TABLE literal " + columns), 0);
  const std::vector<std::u16string> names = {u"i", u"s", u"y", u"h", u"f", u"c", u"w", u"b",
                                             u"d", u"t", u"ts", u"m", u"wm", u"g", u"r"};
  std::u16string values;
  for (const std::u16string& n : names) values += (values.empty() ? u":" : u", :") + n;
  TTwoWayLoad load(S.Session, u"bound", u"literal", u"", values, names);
  // One column's value per row; the others NULL, the required one 1.
  struct TCase {
    std::size_t Column;
    const char16_t* Text;  // nullptr: NULL
    bool Taken;
  };
  const TCase cases[] = {
      {0, u"12", true},
      {0, u"-2147483648", true},
      {0, u"2147483648", false},  // out of the column's range
      {0, u"12x", false},         // no number
      {0, u"", false},
      {0, u"-", false},
      {0, u"0012", true},
      {0, u"+7", true},
      {0, u"1234567890123456789", false},  // beyond the quick reading's digits
      {0, nullptr, true},
      {1, u"-32768", true},
      {1, u"32768", false},
      {2, u"255", true},
      {2, u"256", false},
      {2, u"-1", false},
      {3, u"-9223372036854775807", true},
      {3, u"123456789012345678", true},
      {3, u"99999999999999999999", false},
      {4, u"2.5", true},
      {4, u"-1e300", true},
      {4, u"abc", false},
      {5, u"abc", true},
      {5, u"abcdefgh", true},  // cut to the column's length
      {5, u"gr\u00fcn \u20ac", true},
      {5, u"\u03a9", true},  // no 8-bit character for it
      {5, u"", true},
      {5, u"it's", true},
      {6, u"\u03a9mega+", true},
      {6, u"", true},
      {7, u"True", true},
      {7, u"Nein", true},
      {7, u"maybe", false},
      {8, u"2004-12-31", true},
      {8, u"no date", false},
      {9, u"12:34:56", true},
      {10, u"1.1.2004_12:00", true},
      {11, u"a memo's text", true},
      {12, u"wide \u03a9 memo", true},
      {13, u"{01234567-89AB-CDEF-0123-456789ABCDEF}", true},
      {13, u"{nope}", false},
      {14, nullptr, false},  // required
      {14, u"abc", false},
  };
  int32_t taken = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(names[c.Column]) + " = " + (c.Text ? platform::WideToAnsi(c.Text) : "NULL"));
    std::vector<std::pair<std::u16string, const char16_t*>> bound;
    std::vector<const char16_t*> literal;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const char16_t* text = k == c.Column ? c.Text : k + 1 == names.size() ? u"1" : nullptr;
      bound.emplace_back(names[k], text);
      literal.push_back(text);
    }
    const auto viaParameters = load.Bound(bound);
    const auto viaLiterals = load.Literal(literal);
    EXPECT_EQ(viaParameters.Result >= 0, c.Taken) << viaParameters.Result;
    EXPECT_EQ(viaLiterals.Result >= 0, c.Taken) << viaLiterals.Result;
    if (!c.Taken) EXPECT_EQ(viaParameters.Error, viaLiterals.Error);
    if (c.Taken) ++taken;
  }
  const auto boundRecords = RecordBytes(*S, Slot("bound"));
  const auto literalRecords = RecordBytes(*S, Slot("literal"));
  ASSERT_EQ(boundRecords.size(), std::size_t(taken));
  ASSERT_EQ(literalRecords.size(), boundRecords.size());
  for (std::size_t i = 0; i < boundRecords.size(); ++i) EXPECT_EQ(boundRecords[i], literalRecords[i]) << "row " << i;
  EXPECT_EQ(Rows(*S, Slot("bound")), Rows(*S, Slot("literal")));
}

// One parameter written into columns of other types: each parameter
// takes the type of the last column it is written into, the others take
// its value the general way, converted. The rows and refusals are those of
// literals (whose conversion may fail with another error number).
TEST_F(Statements, ParametersWrittenIntoColumnsOfOtherTypesStoreWhatLiteralsStore) {
  const std::string columns = "(a INTEGER, b CHAR(4), c BIGINT, d WCHAR(3), e FLOAT)";
  ASSERT_EQ(Run("CREATE TABLE bound " + columns), 0);
  ASSERT_EQ(Run("CREATE TABLE literal " + columns), 0);
  TTwoWayLoad load(S.Session, u"bound", u"literal", u"a, b, c, d, e", u":p, :p, :q, :q, :p", {u"p", u"q"});
  struct TCase {
    const char16_t* P;
    const char16_t* Q;
    bool Taken;
  };
  const TCase cases[] = {
      {u"12", u"34", true},
      {u"-5", u"123456", true},  // d keeps three characters
      {u"abc", u"1", false},     // p is a real: no text
      {u"7", u"x", false},       // c refuses a text
      {nullptr, u"9", true},
      {u"8", nullptr, true},
      {u"123456", u"-1", true},
  };
  int32_t taken = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.P ? platform::WideToAnsi(c.P) : "NULL") + ", " +
                 (c.Q ? platform::WideToAnsi(c.Q) : "NULL"));
    const auto viaParameters = load.Bound({{u"P", c.P}, {u"q", c.Q}});
    const auto viaLiterals = load.Literal({c.P, c.P, c.Q, c.Q, c.P});
    EXPECT_EQ(viaParameters.Result >= 0, c.Taken) << viaParameters.Result;
    EXPECT_EQ(viaLiterals.Result >= 0, c.Taken) << viaLiterals.Result;
    if (c.Taken) ++taken;
  }
  const auto boundRecords = RecordBytes(*S, Slot("bound"));
  ASSERT_EQ(boundRecords.size(), std::size_t(taken));
  EXPECT_EQ(boundRecords, RecordBytes(*S, Slot("literal")));
  EXPECT_EQ(Rows(*S, Slot("bound")), Rows(*S, Slot("literal")));
}

// The rows of a load, one after another through one prepared INSERT: a
// value of the kind the row before wrote into a column goes the same way
// again, and any other (a NULL, a value out of the column's range, a row
// refused for its key) takes the general way for that row and hands the
// way back to the rows after it. Records, rows and refusals are those of
// literal INSERTs.
TEST_F(Statements, RowsOfAPreparedLoadStoreWhatLiteralInsertsStoreRowAfterRow) {
  const std::string columns = "(k INTEGER NOT NULL, x INTEGER, s CHAR(5), f FLOAT, h BIGINT, PRIMARY KEY (k))";
  ASSERT_EQ(Run("CREATE TABLE bound " + columns), 0);
  ASSERT_EQ(Run("CREATE TABLE literal " + columns), 0);
  TTwoWayLoad load(S.Session, u"bound", u"literal", u"", u":k, :x, :s, :f, :h", {u"k", u"x", u"s", u"f", u"h"});
  struct TCase {
    const char16_t* K;
    const char16_t* X;  // nullptr: NULL
    const char16_t* S;
    const char16_t* F;
    const char16_t* H;
    bool Taken;
  };
  const TCase cases[] = {
      {u"1", u"10", u"aa", u"1.5", u"100", true},
      {u"2", u"20", u"bb", u"2.5", u"200", true},
      {u"3", nullptr, u"cc", u"3.5", u"300", true},
      {u"4", u"40", nullptr, u"4.5", u"400", true},
      {u"5", u"50", u"toolong", u"5.5", u"500", true},
      {u"6", u"2147483648", u"ff", u"6.5", u"600", false},  // x out of its range
      {u"7", u"70", u"gg", u"7.5", u"700", true},
      {u"2", u"80", u"hh", u"8.5", u"800", false},  // the key of row 2
      {u"9", u"-2147483648", u"", u"-0.5", u"-9223372036854775807", true},
      {u"10", u"100", u"jj", nullptr, nullptr, true},
      {u"11", u"110", u"kk", u"11.5", u"1100", true},
      {u"12", u"120", u"ll", u"12.5", u"1200", true},
  };
  int32_t taken = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.K));
    const auto viaParameters = load.Bound({{u"k", c.K}, {u"x", c.X}, {u"s", c.S}, {u"f", c.F}, {u"h", c.H}});
    const auto viaLiterals = load.Literal({c.K, c.X, c.S, c.F, c.H});
    EXPECT_EQ(viaParameters.Result >= 0, c.Taken) << viaParameters.Result;
    EXPECT_EQ(viaLiterals.Result >= 0, c.Taken) << viaLiterals.Result;
    if (!c.Taken) EXPECT_EQ(viaParameters.Error, viaLiterals.Error);
    if (c.Taken) ++taken;
  }
  const auto boundRecords = RecordBytes(*S, Slot("bound"));
  ASSERT_EQ(boundRecords.size(), std::size_t(taken));
  EXPECT_EQ(boundRecords, RecordBytes(*S, Slot("literal")));
  EXPECT_EQ(Rows(*S, Slot("bound")), Rows(*S, Slot("literal")));
}

// Appends keep the data file's record count in memory while their write
// lock lasts: the count on the disk stays that of the last write until the
// commit (or, outside a transaction, the end of each statement) writes the
// count of every row taken; a rollback leaves the one before. A row
// refused half way counts in none of them.
TEST_F(Statements, AppendedRowsReachTheCountOnTheDiskWithTheirWriteLocksEnd) {
  struct Case {
    const char* Name;
    bool Transaction;
    bool Commit;
  } cases[] = {{"committed", true, true}, {"rolled back", true, false}, {"each alone", false, false}};
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "load" + std::to_string(++n);
    ASSERT_EQ(Run("CREATE TABLE " + table + " (k INTEGER NOT NULL, s CHAR(20), PRIMARY KEY (k))"), 0);
    ASSERT_EQ(Run("INSERT INTO " + table + " VALUES (0, 'first')"), 1);
    bmxtable::TBmxTable* t = Table(table);
    ASSERT_NE(t, nullptr);
    const std::filesystem::path file = Dir / ("db/" + table + ".dat");
    const int64_t countAt = t->GetDataFile()->GetTableLevel() == 5 ? 7 : 10;
    const auto diskCount = [&] {
      std::ifstream in(file, std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      EXPECT_GE(bytes.size(), std::size_t(countAt + 4));
      if (bytes.size() < std::size_t(countAt + 4)) return -1;
      return int32_t(uint8_t(bytes[std::size_t(countAt)]) | uint8_t(bytes[std::size_t(countAt) + 1]) << 8 |
                     uint8_t(bytes[std::size_t(countAt) + 2]) << 16 | uint8_t(bytes[std::size_t(countAt) + 3]) << 24);
    };
    ASSERT_EQ(diskCount(), 1);
    TBmxStatement insert(S.Session);
    ASSERT_EQ(insert.SetText(U("INSERT INTO " + table + " VALUES (:k, :s)")), 0);
    for (const char16_t* p : {u"k", u"s"}) {
      ASSERT_EQ(insert.AddParameter(p, 0), 0);
      ASSERT_EQ(insert.SetParamValue(p, u"0", 1), 0);
    }
    ASSERT_EQ(insert.Prepare(), 0);
    if (c.Transaction) {
      ASSERT_EQ(S->BeginTransaction(), 0);
    }
    int32_t taken = 1;
    for (int32_t i = 1; i <= 700; ++i) {
      // Every hundredth row repeats the key before it and is refused.
      const int32_t k = i % 100 == 0 ? i - 1 : i;
      ASSERT_EQ(insert.SetParamValue(u"k", platform::AnsiToWide(std::to_string(k)), 1), 0);
      const std::u16string s = platform::AnsiToWide("row " + std::to_string(k));
      ASSERT_EQ(insert.SetParamValue(u"s", s, int32_t(s.size())), 0);
      const int32_t r = insert.Execute();
      if (k != i) {
        ASSERT_LT(r, 0) << i;
        continue;
      }
      ASSERT_EQ(r, 1) << i;
      ++taken;
      ASSERT_EQ(t->GetRecordCount(), taken) << i;
      if (i % 50 == 1) {
        EXPECT_EQ(diskCount(), c.Transaction ? 1 : taken) << i;
      }
    }
    if (c.Transaction) {
      ASSERT_EQ(S->EndTransaction(c.Commit), 0);
    }
    const int32_t kept = c.Transaction && !c.Commit ? 1 : taken;
    EXPECT_EQ(t->GetRecordCount(), kept);
    EXPECT_EQ(diskCount(), kept);
    const auto rows = Rows(*S, Slot(table));
    ASSERT_EQ(int32_t(rows.size()), kept);
    EXPECT_EQ(rows.back()[1], kept == 1 ? "first" : "row 699");
  }
}

// A write lock kept past its use goes after ten idle milliseconds, counted
// from the end of its outermost use: the ends of a statement's rows inside
// it, and of the statements inside a transaction, do not date it; the end
// of each statement alone does, and so does the commit or rollback. Until
// then, whatever the clock says, the lock stays and another session sees
// none of the transaction's rows.
TEST_F(Statements, AKeptWriteLockIsIdleFromTheEndOfItsOutermostUse) {
  struct Case {
    const char* Name;
    bool Transaction;
    bool Commit;
  } cases[] = {{"each alone", false, false}, {"committed", true, true}, {"rolled back", true, false}};
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))"), 0);
  bmxtable::TBmxTable* t = Table("t");
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  TDbSession other{Manager};
  ASSERT_EQ(other.Open(Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  // The unlock threads would give the locks back on their own as the clock
  // moves; the test asks for every release itself.
  S->DisableUnlockThread();
  other->DisableUnlockThread();
  // The other session's rows, after it looked for changes; its read lock
  // goes right after.
  const auto otherRows = [&] {
    EXPECT_GE(other.Table(otherSlot)->CheckUpdate(), 0);
    const std::size_t n = Rows(*other, otherSlot).size();
    other.Table(otherSlot)->CheckUnlock(platform::GetTickCount() + 1000);
    return n;
  };
  // The clock goes on from the ticks the locks were last dated by. Only
  // this thread moves it: an unlock thread still on its way to the session
  // lock sleeps in real time, else its sleep would age the lock between the
  // statement's end and the reading of the clock here.
  class TestThreadClock final : public platform::Clock {
  public:
    uint32_t TickCount() override { return Manual.TickCount(); }
    void Sleep(uint32_t milliseconds) override {
      if (std::this_thread::get_id() == Owner)
        Manual.Sleep(milliseconds);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    platform::TDateTime NowUtc() override { return Manual.NowUtc(); }
    platform::TDateTime NowLocal() override { return Manual.NowLocal(); }
    void Advance(uint32_t milliseconds) { Manual.Advance(milliseconds); }
    platform::ManualClock Manual;
    std::thread::id Owner;
  };
  // Kept for the process: a thread may still be in its sleep when the scope
  // ends.
  static TestThreadClock clock;
  clock.Owner = std::this_thread::get_id();
  clock.Manual.SetTickCount(platform::GetTickCount());
  platform::ClockScope scope(clock);
  TBmxStatement insert(S.Session);
  ASSERT_EQ(insert.SetText(u"INSERT INTO t VALUES (:k, :v)"), 0);
  for (const char16_t* p : {u"k", u"v"}) {
    ASSERT_EQ(insert.AddParameter(p, 0), 0);
    ASSERT_EQ(insert.SetParamValue(p, u"0", 1), 0);
  }
  ASSERT_EQ(insert.Prepare(), 0);
  // Gives the lock back once idle long enough, from `ended` on.
  const auto expectIdleFrom = [&](uint32_t ended) {
    t->CheckUnlock(ended + 9);
    EXPECT_EQ(t->GetHeldLock(), tltWrite);
    t->CheckUnlock(ended + 10);
    EXPECT_EQ(t->GetHeldLock(), tltNone);
  };
  int32_t k = 0;
  int32_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Transaction) {
      ASSERT_EQ(S->BeginTransaction(), 0);
    }
    for (int32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(insert.SetParamValue(u"k", platform::AnsiToWide(std::to_string(++k)), 1), 0);
      ASSERT_EQ(insert.Execute(), 1) << Services().GetLastErrorMsg();
      if (!c.Transaction) {
        ++kept;
        expectIdleFrom(platform::GetTickCount());
      }
      clock.Advance(50);
      if (c.Transaction) {
        t->CheckUnlock(platform::GetTickCount() + 1000);
        EXPECT_EQ(t->GetHeldLock(), tltWrite);
      }
    }
    if (c.Transaction) {
      ASSERT_EQ(S->EndTransaction(c.Commit), 0) << Services().GetLastErrorMsg();
      if (c.Commit) kept += 3;
      expectIdleFrom(platform::GetTickCount());
    }
    EXPECT_EQ(otherRows(), std::size_t(kept));
    EXPECT_EQ(Rows(*S, Slot("t")).size(), std::size_t(kept));
    t->CheckUnlock(platform::GetTickCount() + 1000);
  }
  other->EnableUnlockThread();
  S->EnableUnlockThread();
}

}  // namespace
}  // namespace brenmox::bmxsql
