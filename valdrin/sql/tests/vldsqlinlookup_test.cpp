// A column IN a nested query that needs nothing of the enclosing row, where
// an index has the column first: the records are found by looking the
// query's keys up in the index rather than by reading the table. The rows
// are SQLite's, and they come in the order the read of the whole table
// gives them (the same query with the column as an expression, which no
// index serves), in a database file and in the in-memory database alike.
// So are the rows of the filters that read a whole table to give a nested
// query its answer.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

Rows Sorted(Rows R) {
  std::sort(R.begin(), R.end());
  return R;
}

class Lite {
public:
  Lite() { sqlite3_open(":memory:", &Db); }
  ~Lite() { sqlite3_close(Db); }
  Lite(const Lite&) = delete;
  Lite& operator=(const Lite&) = delete;
  void Exec(const std::string& Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + Sql);
    }
  }
  Rows Query(const std::string& Sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(Db)) + " in " + Sql);
    Rows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Row& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i)
        row.push_back(sqlite3_column_type(statement, i) == SQLITE_NULL
                          ? "NULL"
                          : reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
    }
    sqlite3_finalize(statement);
    return rows;
  }

private:
  sqlite3* Db = nullptr;
};

Rows Read(TVldTable& Table) {
  Rows rows;
  for (Table.First(); !Table.Eof(); Table.Next()) {
    Row& row = rows.emplace_back();
    for (int32_t i = 0; i < Table.FieldCount(); ++i) {
      platform::TField* field = Table.Fields().Fields(i);
      row.push_back(field->IsNull() ? "NULL" : field->AsString());
    }
  }
  return rows;
}

// Replaces every "@C" with what the column is in this run: the column
// itself, which an index may serve, or the column plus zero, which none
// does.
std::string WithColumns(std::string Sql, bool Indexed) {
  for (size_t at = Sql.find('@'); at != std::string::npos; at = Sql.find('@', at)) {
    const std::string column = Sql.substr(at + 1, Sql.find_first_of(" )", at) - at - 1);
    const std::string now = Indexed ? column : "(" + column + " + 0)";
    Sql.replace(at, column.size() + 1, now);
    at += now.size();
  }
  return Sql;
}

// P: 1,200 rows in the order of their ID: K with duplicates and nulls and
// an index, S a SMALLINT with an index, N without one, G a group. Q: the
// keys the nested queries give: duplicates, nulls, keys no row of P has
// and keys a SMALLINT cannot hold. F of R: keys that are no integers.
class InLookup : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    Query = std::make_unique<TVldTable>(nullptr);
    if (GetParam()) {
      Query->SetDatabaseName("MEMORY");
    } else {
      const std::string file = Dir / "inlookup.vdb";
      {
        TVldLocalSession creator;
        creator.DatabaseName = "Creator";
        creator.DatabaseFileName = file;
        creator.CreateDatabase();
      }
      Database = std::make_unique<TVldDatabase>(nullptr);
      Database->SetDatabaseName("InLookup");
      Database->SetDatabaseFileName(file);
      Database->SilentMode = true;
      Database->Open();
      Query->SetDatabaseName("InLookup");
    }
    Both("CREATE TABLE P (ID INTEGER PRIMARY KEY, K INTEGER, S SMALLINT, N INTEGER, G INTEGER, V VARCHAR(8))");
    Both("CREATE INDEX PK ON P (K)");
    Both("CREATE INDEX PS ON P (S)");
    for (int first = 0; first < 1200; first += 200) {
      std::string insert = "INSERT INTO P VALUES ";
      for (int id = first; id < first + 200; ++id) {
        const std::string k = id % 17 == 5 ? "NULL" : std::to_string(id * 7 % 401);
        const std::string s = id % 23 == 4 ? "NULL" : std::to_string((id % 300) * 97 - 9000);
        insert += (id > first ? ", (" : "(") + std::to_string(id) + ", " + k + ", " + s + ", " +
                  std::to_string(id % 151) + ", " + std::to_string(id % 5) + ", 'v" + std::to_string(id) + "')";
      }
      Both(insert);
    }
    Both("CREATE TABLE Q (ID INTEGER, K INTEGER)");
    Both("INSERT INTO Q VALUES (1, 7), (2, 7), (3, NULL), (4, 14), (5, 5000), (6, -3), (7, 1199), (8, 0), "
         "(9, 400), (10, 70000), (11, -40000), (12, 279), (13, NULL), (14, 21), (15, 8459), (16, -8030)");
    Both("CREATE TABLE R (ID INTEGER, F FLOAT)");
    Both("INSERT INTO R VALUES (1, 7.0), (2, 7.5), (3, 14), (4, NULL)");
  }
  void TearDown() override {
    Processor.reset();
    for (const char* table : {"P", "Q", "R"}) CodeOf(std::string("DROP TABLE ") + table);
    Query.reset();
    Database.reset();
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  Rows Run(const std::string& Text) {
    Processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    Processor->PrepareStatement(Text);
    Processor->OpenQuery();
    TVldTable* result = Processor->GetResultDataset();
    return result ? Read(*result) : Rows{};
  }
  int32_t CodeOf(const std::string& Text) {
    try {
      Run(Text);
    } catch (const EVldException& E) {
      return E.GetNativeError();
    }
    return 0;
  }
  void Both(const std::string& Sql) {
    ASSERT_NO_THROW(Run(Sql)) << Sql;
    SQLite.Exec(Sql);
  }
  // The rows of the query through the index and through the read of the
  // whole table: the same rows in the same order, and SQLite's rows.
  void Check(const std::string& Sql, const std::string& LiteSql = "") {
    SCOPED_TRACE(Sql);
    Rows indexed, scanned;
    ASSERT_NO_THROW(indexed = Run(WithColumns(Sql, true)));
    ASSERT_NO_THROW(scanned = Run(WithColumns(Sql, false)));
    EXPECT_EQ(indexed, scanned);
    EXPECT_EQ(Sorted(indexed), Sorted(SQLite.Query(LiteSql.empty() ? WithColumns(Sql, true) : LiteSql)));
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  Lite SQLite;
};

TEST_P(InLookup, RowsAndTheirOrderAreThoseOfTheReadOfTheTable) {
  const char* cases[] = {
      // The primary key; keys twice, null, absent from P.
      "SELECT ID, V FROM P WHERE @ID IN (SELECT K FROM Q)",
      // An index with duplicates and nulls of its own.
      "SELECT ID, K FROM P WHERE @K IN (SELECT K FROM Q)",
      // The first key's rows are not the first rows of the table.
      "SELECT ID, K FROM P WHERE @K IN (SELECT K FROM Q WHERE K > 100)",
      // A SMALLINT: keys beyond its range find nothing.
      "SELECT ID, S FROM P WHERE @S IN (SELECT K FROM Q)",
      // No index on the column.
      "SELECT ID FROM P WHERE N IN (SELECT K FROM Q)",
      // An empty answer; an answer of nulls only.
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q WHERE ID < 0)",
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q WHERE K IS NULL)",
      // Other conditions beside the IN, before and after it.
      "SELECT ID, G FROM P WHERE G <> 2 AND @K IN (SELECT K FROM Q) AND V <> 'v7'",
      "SELECT ID FROM P WHERE (@ID IN (SELECT K FROM Q) AND G > 0) AND N < 100",
      // Two INs over the same table.
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q) AND @ID IN (SELECT ID * 7 FROM P WHERE G = 1)",
      // Levels nested in each other, each over P.
      ("SELECT ID, V FROM P WHERE G <> 0 AND @ID IN (SELECT ID FROM P WHERE G <> 1 AND @ID IN "
       "(SELECT ID FROM P WHERE @K IN (SELECT K FROM Q)))"),
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM P WHERE @S IN (SELECT S FROM P WHERE @ID IN (SELECT K FROM Q)))",
      // Where no key search serves: OR, NOT, NOT IN, keys that are no
      // integers, a query that needs the enclosing row.
      "SELECT ID FROM P WHERE @ID IN (SELECT K FROM Q) OR G = 3",
      "SELECT ID FROM P WHERE NOT (@ID IN (SELECT K FROM Q WHERE K IS NOT NULL))",
      "SELECT ID FROM P WHERE @K NOT IN (SELECT K FROM Q WHERE K IS NOT NULL)",
      "SELECT ID FROM P WHERE @ID IN (SELECT F FROM R)",
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q WHERE Q.ID = P.G)",
      // Grouping and ordering over the rows found.
      "SELECT K, COUNT(*) FROM P WHERE @K IN (SELECT K FROM Q) GROUP BY K",
      "SELECT ID, V FROM P WHERE @ID IN (SELECT K FROM Q) ORDER BY N DESC, ID",
      // Answers of other shapes: made distinct, grouped, ordered, of a
      // SMALLINT column with negative keys and nulls, of an expression.
      "SELECT ID, K FROM P WHERE @K IN (SELECT DISTINCT K FROM Q)",
      "SELECT ID FROM P WHERE @ID IN (SELECT MIN(ID) FROM P WHERE G <> 2 GROUP BY N)",
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q GROUP BY K)",
      "SELECT ID FROM P WHERE @ID IN (SELECT K FROM Q ORDER BY K DESC)",
      "SELECT ID, S FROM P WHERE @S IN (SELECT S FROM P WHERE G = 1 AND N < 40)",
      "SELECT ID FROM P WHERE @ID IN (SELECT K + 1 FROM Q)",
      // The keys' level itself found through keys, with NOT IN beside it.
      ("SELECT ID FROM P WHERE @ID IN (SELECT ID FROM P WHERE @K IN (SELECT K FROM Q) AND "
       "@ID NOT IN (SELECT K FROM Q WHERE K IS NOT NULL))"),
      // The same nested query in a second run of its statement.
      "SELECT ID FROM P WHERE @K IN (SELECT K FROM Q WHERE K < 300) AND @K NOT IN (SELECT K FROM Q WHERE K > 20)",
  };
  for (const char* sql : cases) Check(sql);
}

// Levels over a table of many index leaves: keys absent from the index
// (below its first entry, above its last, in gaps left by deletes),
// duplicates and nulls, keys on the first and the last leaf and keys that
// cross every leaf; levels that read their whole table, that find their
// rows through keys, that go through an index range, made distinct, of a
// column other than the table's first and of a SMALLINT; NOT IN beside
// them; and a prepared query run again after its tables changed.
TEST_P(InLookup, LevelsOverManyIndexLeavesGiveTheRowsOfTheReadOfTheTable) {
  Both("CREATE TABLE W (ID INTEGER PRIMARY KEY, K INTEGER, S SMALLINT, G INTEGER, X INTEGER)");
  Both("CREATE INDEX WK ON W (K)");
  for (int first = 0; first < 6000; first += 300) {
    std::string insert = "INSERT INTO W VALUES ";
    for (int id = first; id < first + 300; ++id) {
      const std::string k = id % 13 == 7 ? "NULL" : std::to_string(id * 11 % 4999);
      const std::string s = id % 19 == 2 ? "NULL" : std::to_string(id % 700 - 350);
      insert += (id > first ? ", (" : "(") + std::to_string(id * 2) + ", " + k + ", " + s + ", " +
                std::to_string(id % 7) + ", " + std::to_string(id * 7919 % 6000) + ")";
    }
    Both(insert);
  }
  Both("DELETE FROM W WHERE ID > 3000 AND ID < 3400");
  Both("CREATE TABLE WQ (ID INTEGER, K INTEGER)");
  Both("INSERT INTO WQ VALUES (1, -5), (2, 0), (3, 1), (4, 2), (5, 2), (6, NULL), (7, 3200), (8, 3202), "
       "(9, 11998), (10, 11999), (11, 12000), (12, 40000), (13, 4998), (14, 1500), (15, NULL), (16, 7)");
  const char* cases[] = {
      // Keys absent, at both ends, twice, null, in the gap.
      "SELECT ID, G FROM W WHERE @ID IN (SELECT K FROM WQ)",
      "SELECT ID, K FROM W WHERE @K IN (SELECT K FROM WQ)",
      // A level that reads its whole table under the lookups: keys across
      // every leaf, some levels finding their rows through keys.
      "SELECT ID, X FROM W WHERE G <> 0 AND @ID IN (SELECT ID FROM W WHERE X < 900)",
      ("SELECT ID, X FROM W WHERE G <> 0 AND @ID IN (SELECT ID FROM W WHERE G <> 1 AND @ID IN "
       "(SELECT ID FROM W WHERE G <> 2 AND @ID IN (SELECT ID FROM W WHERE X < 2500)))"),
      // The keys of a column other than the first, with nulls and
      // duplicates, and of a SMALLINT.
      "SELECT ID FROM W WHERE @ID IN (SELECT K FROM W WHERE G = 3 AND @ID IN (SELECT ID FROM W WHERE X > 5000))",
      "SELECT ID, S FROM W WHERE @ID IN (SELECT S FROM W WHERE G <> 4)",
      // Every row a level's answer: more keys than a lookup pays for.
      "SELECT ID FROM W WHERE G = 5 AND @ID IN (SELECT ID FROM W WHERE G <> 6 AND @ID IN (SELECT ID FROM W))",
      // A level through an index range, a level made distinct, an empty
      // level.
      "SELECT ID FROM W WHERE @ID IN (SELECT ID FROM W WHERE ID < 700 AND G <> 2)",
      "SELECT ID FROM W WHERE @ID IN (SELECT DISTINCT K FROM W WHERE G = 1)",
      "SELECT ID FROM W WHERE @ID IN (SELECT ID FROM W WHERE X < 0 AND @ID IN (SELECT K FROM WQ))",
      // NOT IN beside the levels.
      ("SELECT ID FROM W WHERE @ID IN (SELECT ID FROM W WHERE X < 3000) AND "
       "@ID NOT IN (SELECT ID FROM W WHERE G = 2 AND @ID IN (SELECT K FROM WQ WHERE K IS NOT NULL))"),
  };
  for (const char* sql : cases) Check(sql);
  const std::string prepared =
      "SELECT ID, X FROM W WHERE G <> 0 AND ID IN (SELECT ID FROM W WHERE G <> 1 AND ID IN "
      "(SELECT ID FROM W WHERE X < 1200))";
  auto processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
  processor->PrepareStatement(prepared);
  for (const char* change : {"", "UPDATE W SET X = X + 1000 WHERE G = 3", "DELETE FROM W WHERE ID < 2000",
                             "INSERT INTO W VALUES (20001, 1, 1, 5, 5), (20003, 2, 2, 6, 6)", "DELETE FROM W"}) {
    SCOPED_TRACE(std::string("after: ") + change);
    if (*change) Both(change);
    Rows got;
    ASSERT_NO_THROW({
      processor->OpenQuery();
      if (TVldTable* result = processor->GetResultDataset()) got = Read(*result);
    });
    EXPECT_EQ(got, Run(WithColumns("SELECT ID, X FROM W WHERE G <> 0 AND @ID IN (SELECT ID FROM W WHERE G <> 1 AND "
                                   "@ID IN (SELECT ID FROM W WHERE X < 1200))",
                                   false)));
    EXPECT_EQ(Sorted(got), Sorted(SQLite.Query(prepared)));
  }
  processor.reset();
  CodeOf("DROP TABLE W");
  CodeOf("DROP TABLE WQ");
}

// A nested query that fails fails the statement only where its answer is
// asked for; looking its keys up first changes nothing of that.
TEST_P(InLookup, ANestedQueryThatFailsFailsWhereItDidBefore) {
  for (const char* sql : {"SELECT ID FROM P WHERE G = 9 AND @ID IN (SELECT K, ID FROM Q)",
                          "SELECT ID FROM P WHERE @ID IN (SELECT K, ID FROM Q)"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(CodeOf(WithColumns(sql, true)), CodeOf(WithColumns(sql, false)));
  }
  EXPECT_EQ(CodeOf("SELECT ID FROM P WHERE G = 9 AND ID IN (SELECT K, ID FROM Q)"), 0);
  EXPECT_NE(CodeOf("SELECT ID FROM P WHERE ID IN (SELECT K, ID FROM Q)"), 0);
}

// Changes through a key search, and a prepared query run again after its
// tables changed: each run finds the rows as they are then.
TEST_P(InLookup, ChangesAndPreparedRunsSeeTheTablesAsTheyAreThen) {
  Both("UPDATE P SET V = 'u' WHERE K IN (SELECT K FROM Q WHERE ID > 4)");
  Both("DELETE FROM P WHERE ID IN (SELECT K * 2 FROM Q)");
  Check("SELECT * FROM P WHERE G <> 4", "SELECT * FROM P WHERE G <> 4");
  const std::string prepared = "SELECT ID, K, V FROM P WHERE K IN (SELECT K FROM Q WHERE ID > 2)";
  auto processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
  processor->PrepareStatement(prepared);
  for (const char* change : {"", "INSERT INTO P VALUES (5000, 14, 1, 1, 1, 'n1'), (5001, 21, 2, 2, 2, 'n2')",
                             "DELETE FROM Q WHERE K = 14", "INSERT INTO Q VALUES (20, 35)",
                             "UPDATE P SET K = 35 WHERE ID < 40", "DELETE FROM P WHERE K = 21", "DELETE FROM Q"}) {
    SCOPED_TRACE(std::string("after: ") + change);
    if (*change) Both(change);
    Rows got;
    ASSERT_NO_THROW({
      processor->OpenQuery();
      if (TVldTable* result = processor->GetResultDataset()) got = Read(*result);
    });
    EXPECT_EQ(got, Run("SELECT ID, K, V FROM P WHERE (K + 0) IN (SELECT K FROM Q WHERE ID > 2)"));
    EXPECT_EQ(Sorted(got), Sorted(SQLite.Query(prepared)));
  }
}

// The filter of a level that reads its whole table: a column of each kind
// of integer compared with a written constant on either side, with nulls
// in the column, gives the rows the comparison of the values gives (the
// column as an expression) and SQLite's.
TEST_P(InLookup, ColumnAgainstConstantGivesTheRowsOfTheValues) {
  Both("CREATE TABLE C (ID INTEGER, I8 SHORTINT, I16 SMALLINT, I32 INTEGER, I64 LARGEINT, U8 BYTE, U16 WORD, "
       "U32 CARDINAL)");
  std::string insert = "INSERT INTO C VALUES ";
  for (int id = 0; id < 60; ++id) {
    const auto value = [&](int64_t Range, int64_t Low) {
      return id % 7 == 3 ? std::string("NULL") : std::to_string(id * 37 % 61 * (Range / 61) + Low);
    };
    insert += (id ? ", (" : "(") + std::to_string(id) + ", " + value(200, -100) + ", " + value(60000, -30000) +
              ", " + value(4000000, -2000000) + ", " + value(90000000000, -5000000000) + ", " + value(250, 0) +
              ", " + value(65000, 0) + ", " + value(4000000000, 0) + ")";
  }
  Both(insert);
  const char* columns[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32"};
  const char* constants[] = {"0", "-7", "12", "100", "-2000000", "30000", "3000000000"};
  const char* operators[] = {"=", "<>", "<", ">", "<=", ">="};
  for (const char* column : columns) {
    for (const char* op : operators) {
      for (const char* constant : constants) {
        const std::string c = std::string("@") + column;
        Check("SELECT ID FROM C WHERE " + c + " " + op + " " + constant);
        Check("SELECT ID FROM C WHERE " + std::string(constant) + " " + op + " " + c);
      }
    }
  }
  CodeOf("DROP TABLE C");
}

INSTANTIATE_TEST_SUITE_P(Engines, InLookup, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "Memory" : "File"; });

}  // namespace
}  // namespace valdrin
