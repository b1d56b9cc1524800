// The dialect's conformance file (tests/data/conformance.txt) run through
// the processor on the in-memory engine and on a database file; and what
// only a database file shows: tables of another database file named in the
// text, parameters that would name one, and the retries of an UPDATE whose
// batch keeps failing.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/sql/vldsqlprocessor.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

struct TCase {
  int32_t Line = 0;  // of the file, where the case begins
  std::string Sql;
  Rows Expected;
  bool Unordered = false;
  bool HasAffected = false;
  int64_t Affected = 0;
  bool DiskOnly = false;
  bool MemoryOnly = false;
  bool Fails = false;
  bool AnyError = false;
  int32_t Code = 0;
  std::string InMessage;
};

std::vector<TCase> ReadCases(const std::string& FileName) {
  std::ifstream in(FileName);
  std::vector<TCase> cases;
  TCase current;
  bool open = false;
  int32_t number = 0;
  auto finish = [&] {
    if (open) cases.push_back(current);
    current = TCase{};
    open = false;
  };
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) {
      finish();
      continue;
    }
    if (line[0] == '#') continue;
    if (!open) current.Line = number;
    open = true;
    if (line.rfind("= ", 0) == 0) {
      Row row;
      std::string rest = line.substr(2);
      for (size_t at; (at = rest.find(" | ")) != std::string::npos; rest.erase(0, at + 3)) row.push_back(rest.substr(0, at));
      row.push_back(rest);
      current.Expected.push_back(row);
    } else if (line == "@disk") {
      current.DiskOnly = true;
    } else if (line == "@memory") {
      current.MemoryOnly = true;
    } else if (line == "~") {
      current.Unordered = true;
    } else if (line.rfind("+ ", 0) == 0) {
      current.HasAffected = true;
      current.Affected = std::stoll(line.substr(2));
    } else if (line.rfind("! ", 0) == 0) {
      current.Fails = true;
      std::istringstream error(line.substr(2));
      std::string code;
      error >> code;
      current.AnyError = code == "any";
      if (!current.AnyError) current.Code = std::stoi(code);
      std::getline(error >> std::ws, current.InMessage);
    } else {
      current.Sql += (current.Sql.empty() ? "" : "\n") + line;
    }
  }
  finish();
  return cases;
}

std::string FormatDouble(double D) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", D);
  return text;
}

// The rows SQLite gives for Sql, in the form Read gives ours.
Rows LiteRows(sqlite3* Lite, const std::string& Sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(Lite, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(Lite)) + " in " + Sql);
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) row.push_back("NULL");
      else if (sqlite3_column_type(stmt, i) == SQLITE_FLOAT) row.push_back(FormatDouble(sqlite3_column_double(stmt, i)));
      else row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

Rows Read(TVldTable& Table) {
  Rows rows;
  for (Table.First(); !Table.Eof(); Table.Next()) {
    Row row;
    for (int32_t i = 0; i < Table.FieldCount(); ++i) {
      platform::TField* field = Table.Fields().Fields(i);
      if (field->IsNull()) row.push_back("NULL");
      else if (field->DataType() == platform::ftFloat) row.push_back(FormatDouble(field->AsFloat()));
      else row.push_back(field->AsString());
    }
    rows.push_back(row);
  }
  return rows;
}

class SqlOnEngine : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    CreateFile(Dir / "main.vdb");
    Database = std::make_unique<TVldDatabase>(nullptr);
    Database->SetDatabaseName("Main");
    Database->SetDatabaseFileName(Dir / "main.vdb");
    Database->SilentMode = true;
    Database->Open();
    Query = std::make_unique<TVldTable>(nullptr);
    Query->SetDatabaseName(OnDisk() ? "Main" : "MEMORY");
  }
  void TearDown() override {
    Processor.reset();
    Query.reset();
    Database.reset();
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }
  bool OnDisk() const { return GetParam(); }

  static void CreateFile(const std::string& FileName, const std::string& Password = "") {
    TVldLocalSession creator;
    creator.DatabaseName = "Creator";
    creator.DatabaseFileName = FileName;
    creator.GetPassword()->Password = Password;
    creator.CreateDatabase();
  }

  Rows Run(const std::string& Text) {
    Processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    Processor->GetParams().Clear();
    for (const std::string& value : Params) Processor->GetParams().AddCreated()->SetDataAsString(value);
    Processor->AllowParameterDatabaseFiles = AllowFiles;
    Processor->PrepareStatement(Text);
    Processor->OpenQuery();
    TVldTable* result = Processor->GetResultDataset();
    return result ? Read(*result) : Rows{};
  }
  // Whether another thread takes the lock of table Name's data within a
  // generous while: a statement that kept it leaves that thread blocked.
  bool LockTakenByAnotherThread(const std::string& Name) {
    TVldTable other(nullptr);
    other.SetDatabaseName(OnDisk() ? "Main" : "MEMORY");
    other.SetTableName(Name);
    other.Open();
    TVldTableData* data = other.GetHandle()->GetTableData();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread([data, taken] {
      data->Lock();
      data->Unlock();
      taken->store(true);
    }).detach();
    for (int i = 0; i < 3000 && !taken->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other.Close();
    return taken->load();
  }
  // The native code the text raises (-1 for an error of another kind), 0
  // when it runs.
  int32_t CodeOf(const std::string& Text) {
    LastMessage.clear();
    try {
      Run(Text);
    } catch (const EVldException& E) {
      LastMessage = E.what();
      return E.GetNativeError();
    } catch (const std::exception& E) {
      LastMessage = E.what();
      return -1;
    }
    return 0;
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  std::vector<std::string> Params;
  bool AllowFiles = false;
  std::string LastMessage;
};

INSTANTIATE_TEST_SUITE_P(Engines, SqlOnEngine, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Disk" : "Memory"; });

TEST_P(SqlOnEngine, TheConformanceFileGivesWhatItExpects) {
  const std::vector<TCase> cases = ReadCases(std::string(TESSARINE_SOURCE_DIR) + "/valdrin/sql/tests/data/conformance.txt");
  ASSERT_GT(cases.size(), 0u);
  for (const TCase& c : cases) {
    if ((c.DiskOnly && !OnDisk()) || (c.MemoryOnly && OnDisk())) continue;
    SCOPED_TRACE("conformance.txt:" + std::to_string(c.Line) + ": " + c.Sql);
    Rows got;
    int32_t code = 0;
    std::string message;
    bool failed = false;
    try {
      got = Run(c.Sql);
    } catch (const EVldException& E) {
      failed = true;
      code = E.GetNativeError();
      message = E.what();
    } catch (const std::exception& E) {
      failed = true;
      code = -1;
      message = E.what();
    }
    if (c.Fails) {
      EXPECT_TRUE(failed) << "ran without an error";
      EXPECT_EQ(code, c.AnyError ? -1 : c.Code) << message;
      EXPECT_NE(message.find(c.InMessage), std::string::npos) << message;
      continue;
    }
    if (failed) {
      ADD_FAILURE() << message;
      continue;
    }
    Rows expected = c.Expected;
    if (c.Unordered) {
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(got, expected);
    if (c.HasAffected) {
      EXPECT_EQ(Processor->GetRowsAffected(), c.Affected);
    }
  }
}

// Grouped rows come as SQLite gives them, in the order of the group
// values, whether the rows are grouped in memory or the table is read in
// the order of its group fields (a temporary memory far below the rows'
// size): nulls, negative values, columns of several integer sizes, groups
// of one row and several group fields, aggregates that take integers in
// place (in the select list and in HAVING, over columns selected or not)
// and others.
TEST_P(SqlOnEngine, GroupsComeAsSQLiteGivesThemWhateverTheTemporaryMemory) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const auto liteRows = [&](const std::string& Sql) { return LiteRows(lite, Sql); };
  const std::string create = "CREATE TABLE T (ID INTEGER, G INTEGER, H SMALLINT, B LARGEINT, X INTEGER, S VARCHAR(8))";
  Run(create);
  sqlite3_exec(lite, create.c_str(), nullptr, nullptr, nullptr);
  std::string values;
  const auto flush = [&] {
    if (values.empty()) return;
    const std::string insert = "INSERT INTO T VALUES " + values;
    Run(insert);
    ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    values.clear();
  };
  for (int i = 0; i < 3000; ++i) {
    const auto cell = [](bool Null, int64_t V) { return Null ? std::string("NULL") : std::to_string(V); };
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              cell(i % 17 == 3, (i * 7919) % 53 - 26) + ", " + cell(i % 29 == 1, (i * 31) % 7 - 3) + ", " +
              cell(i % 11 == 4, (i % 5) * 3000000000LL - 6000000000LL) + ", " + cell(i % 13 == 6, (i * 613) % 1001 - 500) +
              ", 's" + std::to_string(i % 9) + "')";
    if (i % 200 == 199) flush();
  }
  flush();
  const char* queries[] = {
      "SELECT G, COUNT(*), SUM(X), AVG(X) FROM T GROUP BY G",
      "SELECT H, COUNT(X), SUM(X) FROM T GROUP BY H",
      "SELECT B, G, COUNT(*), SUM(X) FROM T GROUP BY B, G",
      "SELECT COUNT(*), SUM(X), G FROM T WHERE X > 0 GROUP BY G",
      "SELECT ID, SUM(X) FROM T WHERE ID < 40 GROUP BY ID",
      "SELECT X, COUNT(*) FROM T GROUP BY X",
      "SELECT G, MIN(X), MAX(S), COUNT(*) FROM T GROUP BY G",
      "SELECT G, SUM(X) + 1, COUNT(*) * 2 FROM T GROUP BY G",
      "SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > 55",
      "SELECT H, SUM(X) FROM T WHERE X <> 0 GROUP BY H HAVING COUNT(*) > 300 AND H > -3",
      "SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > (SELECT COUNT(*) FROM T WHERE ID < 55)",
      "SELECT G, SUM(X) FROM T GROUP BY G ORDER BY G DESC",
      "SELECT S, SUM(X) FROM T GROUP BY S",
      "SELECT G, COUNT(*) FROM T WHERE ID < 0 GROUP BY G",
      // An aggregate in HAVING over a column that is not selected.
      "SELECT H, SUM(X) FROM T GROUP BY H HAVING SUM(X) > 0",
      "SELECT H, COUNT(*) FROM T GROUP BY H HAVING SUM(ID) > 450000",
      "SELECT G, SUM(X) FROM T GROUP BY G HAVING MAX(X) > 490 AND MIN(B) < 0",
  };
  for (const int64_t limit : {int64_t{0}, int64_t{4096}}) {
    VldTemporaryMemoryLimit = limit;
    for (const char* sql : queries) {
      SCOPED_TRACE(std::string(sql) + (limit ? ", little temporary memory" : ""));
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(got, liteRows(sql));
    }
  }
  VldTemporaryMemoryLimit = 0;
  sqlite3_close(lite);
  Run("DROP TABLE T");
}

// Grouped rows come as SQLite gives them whatever the number of groups of
// a table of 200 rows: one group, 63 to 65 groups with a NULL group among
// them, and a group per row, by integer columns of several sizes alone and
// together.
TEST_P(SqlOnEngine, GroupsComeAsSQLiteGivesThemWhateverTheirNumber) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const char* queries[] = {
      "SELECT S, COUNT(*), SUM(X) FROM T GROUP BY S",
      "SELECT I, COUNT(X), AVG(X), MIN(X) FROM T GROUP BY I",
      "SELECT L, S, COUNT(*) FROM T GROUP BY L, S",
      "SELECT S, SUM(X) FROM T WHERE X > -50 GROUP BY S HAVING COUNT(*) > 1",
  };
  for (const int groups : {1, 63, 64, 65, 200}) {
    const std::string create = "CREATE TABLE T (ID INTEGER, S SMALLINT, I INTEGER, L LARGEINT, X INTEGER)";
    Run(create);
    ASSERT_EQ(sqlite3_exec(lite, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string values;
    for (int i = 0; i < 200; ++i) {
      // Every value of the groups, the last one NULL.
      const int g = (i * 37) % groups;
      const bool null = groups > 1 && g == groups - 1;
      const auto cell = [&](int64_t V) { return null ? std::string("NULL") : std::to_string(V); };
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + cell(g - 30) + ", " +
                cell(int64_t{g} * 1000 - 30000) + ", " + cell(int64_t{g % 7} * 3000000000LL - 6000000000LL) + ", " +
                std::to_string((i * 613) % 201 - 100) + ")";
    }
    const std::string insert = "INSERT INTO T VALUES " + values;
    Run(insert);
    ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* sql : queries) {
      SCOPED_TRACE(std::string(sql) + ", " + std::to_string(groups) + " groups");
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(got, LiteRows(lite, sql));
    }
    Run("DROP TABLE T");
    ASSERT_EQ(sqlite3_exec(lite, "DROP TABLE T", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(lite);
}

// Around the most groups a table of the in-memory engine is grouped in
// memory with, grouped rows come as the read in the order of the group
// fields gives them (a temporary memory far below the rows' size forces
// that read) and as SQLite gives them: one group short of that number,
// that number, one more, and groups past it that show only in the last
// rows of the table. A NULL group is among them; group fields of several
// integer sizes alone and together; every aggregate, DISTINCT ones, and
// HAVING over a column selected or not.
TEST_P(SqlOnEngine, GroupsComeAsTheOrderedReadGivesThemAroundTheMostGroupsKeptInMemory) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const int few = static_cast<int>(TVldAOGroupBy::kFewGroups);
  const char* queries[] = {
      "SELECT S, COUNT(*), SUM(X), AVG(X) FROM T GROUP BY S",
      // The filtered rows first: the order of I made for them serves the
      // next query's every row.
      "SELECT I, SUM(X) FROM T WHERE X > -50 GROUP BY I HAVING COUNT(*) > 1",
      "SELECT I, COUNT(X), MIN(X), MAX(X) FROM T GROUP BY I",
      "SELECT L, S, COUNT(*), SUM(X) FROM T GROUP BY L, S",
      "SELECT S, COUNT(DISTINCT X), SUM(DISTINCT X) FROM T GROUP BY S",
      "SELECT L, COUNT(*) FROM T GROUP BY L HAVING SUM(X) > 0",
  };
  const struct {
    int Groups;
    int Late;  // groups that show only in the last rows
  } cases[] = {{few - 1, 0}, {few, 0}, {few + 1, 0}, {few + 40, 40}, {few + 1, 1}};
  const int rows = 2 * few + 500;
  for (const auto& c : cases) {
    const std::string create = "CREATE TABLE T (ID INTEGER, S SMALLINT, I INTEGER, L LARGEINT, X INTEGER)";
    Run(create);
    ASSERT_EQ(sqlite3_exec(lite, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string values;
    const auto flush = [&] {
      const std::string insert = "INSERT INTO T VALUES " + values;
      Run(insert);
      ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      values.clear();
    };
    const int early = c.Groups - c.Late;
    for (int i = 0; i < rows; ++i) {
      // Every early group within the first rows, the last of them NULL.
      const int g = i >= rows - c.Late ? early + (i - (rows - c.Late)) : (i * 7919) % early;
      const bool null = g == early - 1;
      const auto cell = [&](int64_t V) { return null ? std::string("NULL") : std::to_string(V); };
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + cell(g - 2000) + ", " +
                cell(int64_t{g} * 1000 - 300000) + ", " + cell(int64_t{g % 9} * 3000000000LL - 12000000000LL + g) +
                ", " + std::to_string((i * 613) % 201 - 100) + ")";
      if (i % 500 == 499) flush();
    }
    if (!values.empty()) flush();
    for (const char* sql : queries) {
      SCOPED_TRACE(std::string(sql) + ", " + std::to_string(c.Groups) + " groups, " + std::to_string(c.Late) +
                   " of them late");
      Rows grouped, ordered;
      try {
        grouped = Run(sql);
        VldTemporaryMemoryLimit = 4096;
        ordered = Run(sql);
        VldTemporaryMemoryLimit = 0;
      } catch (const std::exception& E) {
        VldTemporaryMemoryLimit = 0;
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(grouped, ordered);
      EXPECT_EQ(grouped, LiteRows(lite, sql));
    }
    Run("DROP TABLE T");
    ASSERT_EQ(sqlite3_exec(lite, "DROP TABLE T", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(lite);
}

// DISTINCT rows and ordered rows come as SQLite gives them, over a table
// whose records outgrow the page cache (a wide column makes it so), with
// ample temporary memory and with far too little for the rows: integers,
// texts, nulls, several columns, a filter, an order; the distinct rows of
// a walk in the store's order in the order their first rows came.
// TOP over an ascending integer ordering that no index serves keeps the
// first rows while it reads the table: on either engine they are the first
// ones of the whole ordering, equal keys in the order the rows are stored,
// also once deleted rows left room that later rows take and with rows
// spread over many record pages.
TEST_P(SqlOnEngine, TopOfAnUnindexedOrderGivesTheFirstRowsOfTheWholeOrder) {
  Run("CREATE TABLE T (ID INTEGER, X INTEGER, G SMALLINT, FILL VARCHAR(200))");
  const std::string pad(150, 'p');
  std::string values;
  for (int i = 0; i < 3000; ++i) {
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              std::to_string((i * 7919) % 41 - 20) + ", " + std::to_string(i % 5) + ", '" + pad + "')";
    if (i % 500 == 499) {
      Run("INSERT INTO T VALUES " + values);
      values.clear();
    }
  }
  const struct {
    const char* Top;
    const char* Rest;
    size_t First, Count;
  } cases[] = {
      {"TOP 20", "ID, X FROM T ORDER BY X", 0, 20},
      {"TOP 15, 40", "ID, G FROM T ORDER BY G, X", 39, 15},
      {"TOP 30", "ID FROM T WHERE G > 2 ORDER BY X", 0, 30},
      {"TOP 5000", "ID, X FROM T WHERE ID < 900 ORDER BY X", 0, 5000},
  };
  const auto check = [&](const char* When) {
    for (const auto& c : cases) {
      const std::string top = std::string("SELECT ") + c.Top + " " + c.Rest;
      SCOPED_TRACE(std::string(When) + ": " + top);
      const Rows whole = Run(std::string("SELECT ") + c.Rest);
      Rows expected;
      for (size_t i = c.First; i < whole.size() && expected.size() < c.Count; ++i) expected.push_back(whole[i]);
      EXPECT_EQ(Run(top), expected);
    }
  };
  check("as inserted");
  Run("DELETE FROM T WHERE G = 1 AND ID < 2000");
  Run("INSERT INTO T SELECT ID + 10000, X, G, FILL FROM T WHERE ID >= 2500");
  check("rows moved in");
}

TEST_P(SqlOnEngine, DistinctAndOrderedRowsComeAsSQLiteGivesThemWhateverTheTemporaryMemory) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const std::string create =
      "CREATE TABLE T (ID INTEGER, G INTEGER, H SMALLINT, X INTEGER, S VARCHAR(8), PAD VARCHAR(400))";
  Run(create);
  sqlite3_exec(lite, create.c_str(), nullptr, nullptr, nullptr);
  const std::string pad(380, 'p');
  std::string values;
  const auto flush = [&] {
    if (values.empty()) return;
    const std::string insert = "INSERT INTO T VALUES " + values;
    Run(insert);
    ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    values.clear();
  };
  const int rows = 12000;
  for (int i = 0; i < rows; ++i) {
    const auto cell = [](bool Null, int64_t V) { return Null ? std::string("NULL") : std::to_string(V); };
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              cell(i % 17 == 3, (i * 7919) % 53 - 26) + ", " + cell(i % 29 == 1, (i * 31) % 7 - 3) + ", " +
              cell(i % 13 == 6, (i * 7919) % rows - rows / 2) + ", " +
              (i % 23 == 5 ? std::string("NULL") : "'s" + std::to_string((i * 13) % 9) + "'") + ", '" + pad + "')";
    if (i % 500 == 499) flush();
  }
  flush();
  const char* queries[] = {
      "SELECT DISTINCT G FROM T",
      "SELECT DISTINCT H FROM T",
      "SELECT DISTINCT S FROM T",
      "SELECT DISTINCT G, H FROM T",
      "SELECT DISTINCT S, H FROM T WHERE G > 0",
      "SELECT DISTINCT G FROM T WHERE X < 0 ORDER BY G DESC",
      "SELECT DISTINCT H, S FROM T ORDER BY S, H",
      "SELECT ID, X FROM T ORDER BY X, ID",
      "SELECT ID, X FROM T ORDER BY X DESC, ID",
      "SELECT X, G FROM T WHERE G < 0 ORDER BY G, X",
      "SELECT S, ID FROM T WHERE ID < 3000 ORDER BY S, ID DESC",
      "SELECT ID FROM T ORDER BY X, ID",
  };
  for (const int64_t limit : {int64_t{0}, int64_t{4096}}) {
    VldTemporaryMemoryLimit = limit;
    for (const char* sql : queries) {
      SCOPED_TRACE(std::string(sql) + (limit ? ", little temporary memory" : ""));
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(got, LiteRows(lite, sql));
    }
  }
  VldTemporaryMemoryLimit = 0;
  sqlite3_close(lite);
  Run("DROP TABLE T");
}

// A join on an integer column that one side has no index on gives the
// rows and the order of the merge through an index of that column (which
// the join makes when the temporary memory is too small for the rows it
// would keep otherwise): repeated keys on both sides, NULL keys, keys
// without a match, rows spread over many record pages and rows that took
// the places of deleted ones, a filter on either side, inner and left
// joins with either side driving.
TEST_P(SqlOnEngine, JoinsOnAColumnWithoutAnIndexGiveTheMergesRowsWhateverTheTemporaryMemory) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const auto both = [&](const std::string& Sql) {
    Run(Sql);
    ASSERT_EQ(sqlite3_exec(lite, Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << Sql;
  };
  const auto indexed = [&](const char* Name) {
    TVldTable table(nullptr);
    table.SetDatabaseName(OnDisk() ? "Main" : "MEMORY");
    table.SetTableName(Name);
    table.Open();
    return table.IndexExists({"K"}, {"ASC"}, {"CASE"});
  };
  const struct {
    const char* Sql;
    const char* Probe;  // the side looked up, which gets no index
  } cases[] = {
      {"SELECT P.ID, D.ID, D.W FROM P JOIN D ON P.K = D.K", "P"},
      {"SELECT D.ID, P.ID FROM D JOIN P ON D.K = P.K", "P"},
      {"SELECT D.ID, D.W, P.ID FROM D LEFT JOIN P ON D.K = P.K", "P"},
      {"SELECT P.ID, D.W FROM P LEFT JOIN D ON P.K = D.K", "D"},
      {"SELECT P.ID, D.ID FROM P JOIN D ON P.K = D.K WHERE P.ID > 700", "P"},
      {"SELECT P.ID, D.ID FROM D JOIN P ON P.K = D.K WHERE D.ID < 30", "P"},
  };
  const std::string pad(150, 'p');
  // The same tables anew for each run: an index a run leaves may change
  // the next run's plan.
  const auto fill = [&] {
    both("CREATE TABLE P (ID INTEGER, K INTEGER, G INTEGER, FILL VARCHAR(200))");
    both("CREATE TABLE D (ID INTEGER, K INTEGER, W VARCHAR(8))");
    std::string values;
    for (int i = 0; i < 1500; ++i) {
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                (i % 31 == 4 ? std::string("NULL") : std::to_string((i * 7919) % 97)) + ", " + std::to_string(i % 7) +
                ", '" + pad + "')";
      if (i % 300 == 299) {
        both("INSERT INTO P VALUES " + values);
        values.clear();
      }
    }
    for (int i = 0; i < 60; ++i)
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                (i % 17 == 5 ? std::string("NULL") : std::to_string(i % 45 * 3)) + ", 'w" + std::to_string(i) + "')";
    both("INSERT INTO D VALUES " + values);
    both("DELETE FROM P WHERE G = 3 AND ID < 800");
    both("INSERT INTO P SELECT ID + 5000, K, G, FILL FROM P WHERE ID >= 1300");
  };
  const auto drop = [&] {
    both("DROP TABLE P");
    both("DROP TABLE D");
  };
  const auto run = [&](const char* Sql) {
    try {
      return Run(Sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
    return Rows{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    fill();
    VldTemporaryMemoryLimit = 0;
    const Rows looked = run(c.Sql);
    EXPECT_FALSE(indexed(c.Probe));
    Rows sorted = looked, expected = LiteRows(lite, c.Sql);
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    drop();
    fill();
    VldTemporaryMemoryLimit = 4096;
    const Rows merged = run(c.Sql);
    VldTemporaryMemoryLimit = 0;
    EXPECT_EQ(looked, merged);
    drop();
  }
  VldTemporaryMemoryLimit = 0;
  sqlite3_close(lite);
}

// Groups of a join's rows come as SQLite gives them, whether they are
// kept in memory as the join gives its rows, or the join's result is made
// and read in the order of the group fields (a group field that is a
// text, or more groups than a small temporary memory holds, found on the
// way): joins found through an index, through a lookup of the filtered
// side's keys, through the keys of a side without an index, with a
// filter over both sides, written as a list of
// tables, nulls in the group fields and in the aggregates' columns, group
// fields of both sides, HAVING. A sum that overflows fails the statement
// whichever way its group is read.
TEST_P(SqlOnEngine, GroupsOfAJoinComeAsSQLiteGivesThemWhateverTheTemporaryMemory) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const auto both = [&](const std::string& Sql) {
    Run(Sql);
    ASSERT_EQ(sqlite3_exec(lite, Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << Sql;
  };
  both("CREATE TABLE P (ID INTEGER PRIMARY KEY, G INTEGER, H SMALLINT, X INTEGER, S VARCHAR(8))");
  both("CREATE TABLE D (ID INTEGER PRIMARY KEY, PID INTEGER, V INTEGER, B LARGEINT)");
  both("CREATE INDEX DP ON D (PID)");
  const auto cell = [](bool Null, int64_t V) { return Null ? std::string("NULL") : std::to_string(V); };
  std::string values;
  for (int i = 0; i < 700; ++i) {
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              cell(i % 23 == 5, (i * 7919) % 41 - 20) + ", " + cell(i % 31 == 2, i % 6) + ", " +
              cell(i % 13 == 7, (i * 613) % 1001 - 500) + ", 's" + std::to_string(i % 7) + "')";
    if (i % 100 == 99) {
      both("INSERT INTO P VALUES " + values);
      values.clear();
    }
  }
  for (int i = 0; i < 2500; ++i) {
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              cell(i % 37 == 9, (i * 104729) % 760) + ", " + cell(i % 19 == 3, (i * 31) % 997 - 498) + ", " +
              cell(false, (i % 4) * 3000000000LL) + ")";
    if (i % 250 == 249) {
      both("INSERT INTO D VALUES " + values);
      values.clear();
    }
  }
  const char* queries[] = {
      "SELECT P.G, COUNT(*), SUM(D.V) FROM D JOIN P ON P.ID = D.PID GROUP BY P.G",
      "SELECT P.G, COUNT(D.V), AVG(D.V), SUM(P.X) FROM P JOIN D ON P.ID = D.PID GROUP BY P.G",
      "SELECT P.H, D.V, COUNT(*) FROM D JOIN P ON P.ID = D.PID GROUP BY P.H, D.V",
      "SELECT D.PID, COUNT(*), SUM(D.B) FROM D JOIN P ON P.ID = D.PID GROUP BY D.PID",
      "SELECT P.G, COUNT(*), SUM(D.V) FROM D JOIN P ON P.ID = D.PID WHERE P.X > D.V GROUP BY P.G",
      "SELECT P.H, SUM(D.V) FROM D JOIN P ON P.ID = D.PID WHERE D.ID < 300 GROUP BY P.H",
      "SELECT P.G, COUNT(*) FROM P, D WHERE P.ID = D.PID AND P.H = 2 GROUP BY P.G",
      "SELECT P.G, COUNT(*) FROM D JOIN P ON P.ID = D.PID GROUP BY P.G HAVING SUM(D.V) > 0",
      "SELECT P.H, COUNT(*) FROM D JOIN P ON P.ID = D.PID GROUP BY P.H HAVING COUNT(*) > 400",
      "SELECT P.S, COUNT(*), SUM(D.V) FROM D JOIN P ON P.ID = D.PID GROUP BY P.S",
      "SELECT P.G, COUNT(*) FROM D JOIN P ON P.ID = D.PID WHERE D.V > 10000 GROUP BY P.G",
      "SELECT P.G, COUNT(*), SUM(D.B) FROM D JOIN P ON P.X = D.V GROUP BY P.G",
      "SELECT D.ID, COUNT(*), SUM(P.X) FROM D JOIN P ON P.X = D.V GROUP BY D.ID",
  };
  // No limit; one that holds the keys of a join on columns without an
  // index but not a group per row; one that holds neither.
  for (const int64_t limit : {int64_t{0}, int64_t{100000}, int64_t{4096}}) {
    VldTemporaryMemoryLimit = limit;
    for (const char* sql : queries) {
      SCOPED_TRACE(std::string(sql) + (limit ? ", little temporary memory" : ""));
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(got, LiteRows(lite, sql));
    }
  }
  both("UPDATE D SET B = 9000000000000000000 WHERE PID = 17");
  for (const int64_t limit : {int64_t{0}, int64_t{4096}})
    for (const char* sql : {"SELECT P.G, SUM(D.B) FROM D JOIN P ON P.ID = D.PID GROUP BY P.G",
                            "SELECT D.PID, SUM(D.B) FROM D JOIN P ON P.ID = D.PID GROUP BY D.PID"}) {
      SCOPED_TRACE(std::string(sql) + (limit ? ", little temporary memory" : ""));
      VldTemporaryMemoryLimit = limit;
      EXPECT_EQ(CodeOf(sql), err::AggregateOverflow) << LastMessage;
    }
  VldTemporaryMemoryLimit = 0;
  sqlite3_close(lite);
  Run("DROP TABLE D");
  Run("DROP TABLE P");
}

TEST_P(SqlOnEngine, AFailedUpdateChangesNoRowTwice) {
  Run("CREATE TABLE U (ID INTEGER PRIMARY KEY, V INTEGER, K INTEGER NOT NULL);"
      "INSERT INTO U VALUES (1, 10, 0), (2, 20, 0), (3, 30, 0)");
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  // The third row fails: both engines take the whole batch back, and
  // neither tries again, since no other session's lock was in the way.
  EXPECT_NE(CodeOf("UPDATE U SET V = V + 1, K = CASE WHEN ID = 3 THEN NULL ELSE K END"), 0);
  EXPECT_EQ(Processor->GetRowsAffected(), 0);
  EXPECT_EQ(Run("SELECT V FROM U ORDER BY ID"), (Rows{{"10"}, {"20"}, {"30"}}));
  EXPECT_EQ(clock.SleptMilliseconds(), 0u);
  Run("DROP TABLE U");
}

// Rows an update finds through its filter are each changed once, from the
// stored row, also when the change moves them within an index's order or
// out of the filter; a refused row leaves what the batch or transaction
// rules say.
TEST_P(SqlOnEngine, AnUpdateThroughAFilterChangesEachFoundRowOnce) {
  struct Case {
    const char* Sql;
    int64_t Affected;  // -1: refused
    Rows Expected;     // ID, V, K ordered by ID; empty: as loaded
    bool DiskOnly = false;
  };
  const Rows loaded{{"1", "10", "1"}, {"2", "20", "2"}, {"3", "30", "3"}, {"4", "40", "4"},
                    {"5", "50", "5"}, {"6", "60", "6"}, {"7", "70", "7"}, {"8", "80", "8"}};
  const auto with = [&](std::initializer_list<Row> Changed) {
    Rows rows = loaded;
    for (const Row& row : Changed) {
      const auto at = std::find_if(rows.begin(), rows.end(), [&](const Row& R) { return R[0] == row[0]; });
      if (at != rows.end()) *at = row;
      else rows.push_back(row);
    }
    return rows;
  };
  const Case cases[] = {
      {"UPDATE U SET V = V + 1 WHERE ID < 4", 3, with({{"1", "11", "1"}, {"2", "21", "2"}, {"3", "31", "3"}})},
      {"UPDATE U SET V = V + 100 WHERE V > 40", 4,
       with({{"5", "150", "5"}, {"6", "160", "6"}, {"7", "170", "7"}, {"8", "180", "8"}})},
      {"UPDATE U SET V = V + 25 WHERE V < 30", 2, with({{"1", "35", "1"}, {"2", "45", "2"}})},
      {"UPDATE U SET K = K * 2 WHERE K BETWEEN 3 AND 4 OR V = 80", 3,
       with({{"3", "30", "6"}, {"4", "40", "8"}, {"8", "80", "16"}})},
      {"UPDATE U SET K = 0 WHERE W = 'x'", 0, {}},
      {"UPDATE U SET K = 0 WHERE ID > 8", 0, {}},
      {"UPDATE U SET ID = ID + 10 WHERE ID > 5", 3,
       {{"1", "10", "1"}, {"2", "20", "2"}, {"3", "30", "3"}, {"4", "40", "4"}, {"5", "50", "5"},
        {"16", "60", "6"}, {"17", "70", "7"}, {"18", "80", "8"}}},
      // 7 would take 8's key: refused before any row changed.
      {"UPDATE U SET ID = ID + 1 WHERE ID > 6", -1, {}},
      // A file's batch takes back the rows before the refused one.
      {"UPDATE U SET V = V + 1, K = CASE WHEN ID = 5 THEN NULL ELSE K END WHERE ID > 2", -1, {}, true},
      // Inside a transaction the statement's rows are taken back alone, on
      // both engines.
      {"START TRANSACTION; UPDATE U SET V = V + 1, K = CASE WHEN ID = 5 THEN NULL ELSE K END WHERE ID > 2", -1, {}},
  };
  // A file's refused batch is tried again after pauses.
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  Run("CREATE TABLE U (ID INTEGER PRIMARY KEY, V INTEGER, K INTEGER NOT NULL, W VARCHAR(8))");
  Run("CREATE INDEX UV ON U (V)");
  for (const Case& c : cases) {
    if (c.DiskOnly && !OnDisk()) continue;
    SCOPED_TRACE(c.Sql);
    Run("DELETE FROM U");
    for (const Row& row : loaded) Run("INSERT INTO U (ID, V, K) VALUES (" + row[0] + ", " + row[1] + ", " + row[2] + ")");
    const int32_t code = CodeOf(c.Sql);
    const bool inTransaction = std::string(c.Sql).rfind("START", 0) == 0;
    if (c.Affected < 0) {
      EXPECT_NE(code, 0);
      if (!inTransaction) {
        EXPECT_EQ(Processor->GetRowsAffected(), 0);
      }
    } else {
      ASSERT_EQ(code, 0) << LastMessage;
      EXPECT_EQ(Processor->GetRowsAffected(), c.Affected);
    }
    if (inTransaction) Run("COMMIT");
    EXPECT_EQ(Run("SELECT ID, V, K FROM U ORDER BY ID"), c.Expected.empty() ? loaded : c.Expected);
    // The index on V agrees with the rows.
    EXPECT_EQ(Run("SELECT ID FROM U WHERE V >= 0 ORDER BY V, ID"), Run("SELECT ID FROM U ORDER BY V, ID"));
  }
  Run("DROP TABLE U");
}

// An update of a column by a constant stores what the expression gives for
// each row: the column's width wrapping at its ends, a null kept null, and
// alike whether the constant is of the column's type or not, on the left
// or the right.
TEST_P(SqlOnEngine, AnUpdateOfAColumnByAConstantStoresWhatTheExpressionGives) {
  struct Case {
    const char* Column;
    const char* Value;
  };
  const Case cases[] = {
      {"I", "I + 1"},          {"I", "I - 1"},          {"I", "3 + I"},
      {"I", "1 - I"},          {"I", "I + I"},          {"I", "I * 2"},
      {"L", "L + 1"},          {"L", "L - 5000000000"}, {"L", "5000000000 + L"},
  };
  Run("CREATE TABLE N (ID INTEGER PRIMARY KEY, I INTEGER, L LARGEINT)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    Run("DELETE FROM N");
    Run("INSERT INTO N VALUES (1, 2147483647, 5000000000), (2, -2147483648, -5000000000), (3, NULL, NULL),"
        " (4, 7, 7)");
    const Rows expected = Run(std::string("SELECT ") + c.Value + " FROM N ORDER BY ID");
    ASSERT_EQ(CodeOf(std::string("UPDATE N SET ") + c.Column + " = " + c.Value), 0);
    EXPECT_EQ(Processor->GetRowsAffected(), 4);
    EXPECT_EQ(Run(std::string("SELECT ") + c.Column + " FROM N ORDER BY ID"), expected);
  }
  Run("DROP TABLE N");
}

// An edit answers to the constraints of the fields it changes: a changed
// key that another row holds, or a NULL into a NOT NULL field, refuses the
// statement and leaves every row and index as it was; edits that keep the
// keys, or set them to the values they had, go through.
TEST_P(SqlOnEngine, AnUpdateIsRefusedByTheConstraintsOfTheFieldsItChanges) {
  struct Case {
    const char* Sql;
    std::string Error;  // empty: accepted
    int64_t Affected;
    Rows Expected;      // empty: as loaded
  };
  const Rows loaded{{"1", "10", "1", "a"}, {"2", "20", "2", "b"}, {"3", "30", "3", "c"}};
  const std::string primary = "Primary Key constraint 'C_PK$ID' violated. Duplicate found.";
  const std::string unique = "Constraint unique 'C_Unique$C' violated. Duplicate found.";
  const std::string null = "Value in field 'N' cannot be null";
  const Case cases[] = {
      {"UPDATE D SET S = 'x'", "", 3, {{"1", "10", "1", "x"}, {"2", "20", "2", "x"}, {"3", "30", "3", "x"}}},
      {"UPDATE D SET ID = ID, C = C, N = N, S = 'y' WHERE ID = 2", "", 1,
       {{"1", "10", "1", "a"}, {"2", "20", "2", "y"}, {"3", "30", "3", "c"}}},
      {"UPDATE D SET C = 10, S = 'x' WHERE ID = 2", unique, 0, {}},
      {"UPDATE D SET ID = 1, S = 'x' WHERE ID = 2", primary, 0, {}},
      {"UPDATE D SET N = NULL, S = 'x' WHERE ID = 3", null, 0, {}},
      {"UPDATE D SET C = 40, N = NULL WHERE ID = 3", null, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    Run("CREATE TABLE D (ID INTEGER PRIMARY KEY, C INTEGER, N INTEGER NOT NULL, S VARCHAR(8))");
    Run("CREATE UNIQUE INDEX DC ON D (C)");
    Run("INSERT INTO D VALUES (1, 10, 1, 'a'), (2, 20, 2, 'b'), (3, 30, 3, 'c')");
    const int32_t code = CodeOf(c.Sql);
    if (c.Error.empty()) {
      ASSERT_EQ(code, 0) << LastMessage;
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(LastMessage.find(c.Error), std::string::npos) << LastMessage;
    }
    EXPECT_EQ(Processor->GetRowsAffected(), c.Affected);
    const Rows expected = c.Expected.empty() ? loaded : c.Expected;
    EXPECT_EQ(Run("SELECT * FROM D ORDER BY ID"), expected);
    for (const Row& row : expected) {
      EXPECT_EQ(Run("SELECT ID FROM D WHERE C = " + row[1]), (Rows{{row[0]}}));
      EXPECT_EQ(Run("SELECT S FROM D WHERE ID = " + row[0]), (Rows{{row[3]}}));
    }
    Run("DROP TABLE D");
  }
}

// An update of rows found through a filter over many record pages reads
// them ahead a page at a time: each row changes once, from its stored
// values, also when an edit moves a row's key among the rows still to come.
TEST_P(SqlOnEngine, AnUpdateOfRowsOverManyPagesChangesEachOnceFromItsStoredValues) {
  std::map<int64_t, int64_t> model;  // ID -> V
  Run("CREATE TABLE M (ID INTEGER PRIMARY KEY, V INTEGER, NAME VARCHAR(20))");
  for (int64_t id = 0; id < 1500; ++id) {
    model[id] = id * 3;
    Run("INSERT INTO M VALUES (" + std::to_string(id) + ", " + std::to_string(id * 3) + ", 'name " +
        std::to_string(id) + "')");
  }
  struct Case {
    const char* Sql;
    int64_t Affected;
    void (*Change)(std::map<int64_t, int64_t>&);
  };
  const Case cases[] = {
      {"UPDATE M SET V = V + 1 WHERE ID < 1200", 1200,
       [](std::map<int64_t, int64_t>& M) {
         for (auto& [id, v] : M)
           if (id < 1200) ++v;
       }},
      {"UPDATE M SET V = 0 - V WHERE ID > 1000 AND ID < 1400", 399,
       [](std::map<int64_t, int64_t>& M) {
         for (auto& [id, v] : M)
           if (id > 1000 && id < 1400) v = -v;
       }},
      // Each moved key lands beyond the rows still to come: met once.
      {"UPDATE M SET ID = ID + 5000, V = V + ID WHERE ID BETWEEN 100 AND 899", 800,
       [](std::map<int64_t, int64_t>& M) {
         std::map<int64_t, int64_t> moved;
         for (auto at = M.begin(); at != M.end();) {
           if (at->first >= 100 && at->first <= 899) {
             moved[at->first + 5000] = at->second + at->first;
             at = M.erase(at);
           } else {
             ++at;
           }
         }
         M.merge(moved);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    ASSERT_EQ(CodeOf(c.Sql), 0) << LastMessage;
    EXPECT_EQ(Processor->GetRowsAffected(), c.Affected);
    c.Change(model);
    Rows expected;
    for (const auto& [id, v] : model) expected.push_back({std::to_string(id), std::to_string(v)});
    EXPECT_EQ(Run("SELECT ID, V FROM M ORDER BY ID"), expected);
  }
  Run("DROP TABLE M");
}

// A new row whose key another row holds is refused with the error of the
// first constraint it breaks, in the constraints' order; the rows before
// it go back with it, in a transaction as outside one (a transaction keeps
// what its earlier statements did), and the refused row leaves no entry in
// any index: its own values fit once the clash is gone.
TEST_P(SqlOnEngine, ARowRefusedAsADuplicateReportsTheFirstBrokenConstraintAndLeavesNoTrace) {
  struct Case {
    const char* What;
    std::string Setup;  // run first, in the same transaction
    std::string Sql;
    std::string Error;  // what the message says
    Rows Before;        // the statement's rows before the refused one
    std::string Again;  // the refused row with its clash removed: it goes in
    Row AgainRow;
  };
  // Keys rising from row to row: appended after the last entry of each
  // index, up to a last row whose C repeats the one before it.
  std::string rising = "INSERT INTO E VALUES ";
  Rows risingRows;
  for (int i = 100; i < 400; ++i) {
    rising += (i > 100 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i * 10) + ", " + std::to_string(i % 7) +
              ", 'r')";
    risingRows.push_back({std::to_string(i), std::to_string(i * 10), std::to_string(i % 7), "r"});
  }
  rising += ", (400, 3990, 1, 'z')";
  const std::string primary = "Primary Key constraint 'C_PK$ID' violated. Duplicate found. - Native error: 30319";
  const std::string unique = "Constraint unique 'C_Unique$C' violated. Duplicate found. - Native error: 30320";
  const std::string null = "Field 'N' must have a value";
  const Case cases[] = {
      {"primary key", "", "INSERT INTO D VALUES (4, 40, 4, 'd'), (2, 50, 5, 'e'), (6, 60, 6, 'f')", primary,
       {{"4", "40", "4", "d"}}, "", {}},
      {"unique index", "", "INSERT INTO D VALUES (4, 40, 4, 'd'), (5, 20, 5, 'e')", unique, {{"4", "40", "4", "d"}},
       "INSERT INTO D VALUES (5, 25, 5, 'e')", {"5", "25", "5", "e"}},
      {"both keys: the primary key comes first", "", "INSERT INTO D VALUES (1, 20, 5, 'e')", primary, {}, "", {}},
      {"a key and a NULL", "", "INSERT INTO D VALUES (4, 40, 4, 'd'), (3, 50, NULL, 'e')", null,
       {{"4", "40", "4", "d"}}, "", {}},
      {"a key repeated within the statement", "", "INSERT INTO D VALUES (7, 70, 7, 'g'), (8, 70, 8, 'h')", unique,
       {{"7", "70", "7", "g"}}, "INSERT INTO D VALUES (8, 80, 8, 'h')", {"8", "80", "8", "h"}},
      {"from a query, in the middle", "INSERT INTO E VALUES (11, 110, 1, 'x'), (12, 30, 2, 'y'), (13, 130, 3, 'z')",
       "INSERT INTO D SELECT * FROM E", unique, {{"11", "110", "1", "x"}}, "INSERT INTO D VALUES (12, 35, 2, 'y')",
       {"12", "35", "2", "y"}},
      {"from a query, appending, the last key repeated", rising, "INSERT INTO D SELECT * FROM E", unique, risingRows,
       "INSERT INTO D VALUES (400, 3995, 1, 'z')", {"400", "3995", "1", "z"}},
      // A filtered query's rows are read ahead of their inserts.
      {"from a filtered query, in the middle", "INSERT INTO E VALUES (11, 110, 1, 'x'), (12, 30, 2, 'y'), (13, 130, 3, 'z')",
       "INSERT INTO D SELECT * FROM E WHERE ID > 10", unique, {{"11", "110", "1", "x"}},
       "INSERT INTO D VALUES (12, 35, 2, 'y')", {"12", "35", "2", "y"}},
      {"from a filtered query, appending, the last key repeated", rising, "INSERT INTO D SELECT * FROM E WHERE ID >= 100",
       unique, risingRows, "INSERT INTO D VALUES (400, 3995, 1, 'z')", {"400", "3995", "1", "z"}},
      {"from a filtered query, a NULL", "INSERT INTO E VALUES (11, 110, 1, 'x'), (12, 120, NULL, 'y')",
       "INSERT INTO D SELECT * FROM E WHERE C > 100", null, {{"11", "110", "1", "x"}}, "", {}},
  };
  const Rows loaded{{"1", "10", "1", "a"}, {"2", "20", "2", "b"}, {"3", "30", "3", "c"}};
  for (const bool inTransaction : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (inTransaction ? ", in a transaction" : ""));
      Run("CREATE TABLE D (ID INTEGER PRIMARY KEY, C INTEGER, N INTEGER NOT NULL, S VARCHAR(8))");
      Run("CREATE UNIQUE INDEX DC ON D (C)");
      Run("CREATE INDEX DN ON D (N)");
      Run("CREATE TABLE E (ID INTEGER PRIMARY KEY, C INTEGER, N INTEGER, S VARCHAR(8))");
      Run("INSERT INTO D VALUES (1, 10, 1, 'a'), (2, 20, 2, 'b'), (3, 30, 3, 'c')");
      if (inTransaction) Run("START TRANSACTION");
      if (!c.Setup.empty()) Run(c.Setup);
      EXPECT_NE(CodeOf(c.Sql), 0);
      EXPECT_NE(LastMessage.find(c.Error), std::string::npos) << LastMessage;
      // The rows' hold of the table ended with the refusal.
      EXPECT_TRUE(LockTakenByAnotherThread("D"));
      // The statement's rows before the refused one are taken back, in a
      // transaction as outside one.
      if (OnDisk()) {
        EXPECT_EQ(Processor->GetRowsAffected(), 0);
      }
      Rows expected = loaded;
      if (!c.Again.empty()) {
        EXPECT_EQ(CodeOf(c.Again), 0) << LastMessage;
        expected.push_back(c.AgainRow);
      }
      if (inTransaction) Run("COMMIT");
      std::sort(expected.begin(), expected.end(),
                [](const Row& A, const Row& B) { return std::stoi(A[0]) < std::stoi(B[0]); });
      EXPECT_EQ(Run("SELECT * FROM D ORDER BY ID"), expected);
      // Every index holds each row once.
      for (const Row& row : expected) {
        EXPECT_EQ(Run("SELECT S FROM D WHERE ID = " + row[0]), (Rows{{row[3]}})) << row[0];
        EXPECT_EQ(Run("SELECT ID FROM D WHERE C = " + row[1]), (Rows{{row[0]}})) << row[0];
      }
      EXPECT_EQ(Run("SELECT ID FROM D WHERE C >= 0 ORDER BY C"), Run("SELECT ID FROM D ORDER BY C"));
      EXPECT_EQ(Run("SELECT ID FROM D WHERE N >= 0 ORDER BY N, ID"), Run("SELECT ID FROM D ORDER BY N, ID"));
      EXPECT_EQ(Run("SELECT COUNT(*) FROM D"), (Rows{{std::to_string(expected.size())}}));
      Run("DROP TABLE D");
      Run("DROP TABLE E");
    }
  }
}

// The rows of a filtered query go in as the query gives them, column by
// column into the named columns, NULLs and all, over many record pages; a
// column left out takes its default. So do those of a query whose result
// is a copy (an order of its own).
TEST_P(SqlOnEngine, AnInsertFromAFilteredQueryCopiesEveryRowItGives) {
  Run("CREATE TABLE S (ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(12), C INTEGER)");
  Run("CREATE TABLE D (B VARCHAR(12), ID INTEGER PRIMARY KEY, C INTEGER, X INTEGER DEFAULT 9)");
  std::string values;
  for (int i = 0; i < 1500; ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", " + (i % 5 == 0 ? "NULL" : std::to_string(i * 3 % 41)) + ", " +
              (i % 7 == 0 ? "NULL" : "'b" + std::to_string(i) + "'") + ", " + std::to_string(i % 11) + ")";
  }
  Run("INSERT INTO S VALUES " + values);
  for (std::string where : {"ID BETWEEN 100 AND 1300", "C <> 4 AND ID > 2", "ID > 20 ORDER BY C DESC, ID"}) {
    SCOPED_TRACE(where);
    Run("DELETE FROM D");
    Run("INSERT INTO D (ID, C, B) SELECT ID, A, B FROM S WHERE " + where);
    where = where.substr(0, where.find(" ORDER BY"));
    const Rows given = Run(std::string("SELECT ID, A, B FROM S WHERE ") + where + " ORDER BY ID");
    EXPECT_GT(given.size(), 1000u);
    EXPECT_EQ(Run("SELECT ID, C, B FROM D ORDER BY ID"), given);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM D WHERE X = 9"), (Rows{{std::to_string(given.size())}}));
  }
}

// A query's rows go into a table laid out as its source, or unlike it in
// one way (a column's type, size or place, a column more, a BLOB), as the
// values the query gives: NULLs, texts and numbers alike, whether the query
// is filtered or reads the whole table. A NULL the target refuses refuses
// the statement, and a file's batch leaves no row of it.
TEST_P(SqlOnEngine, AnInsertFromAQueryGivesTheQuerysValuesWhateverTheTargetsLayout) {
  struct Case {
    const char* What;
    const char* Target;   // the columns of D
    const char* Columns;  // the INSERT's column list
    const char* Extra;    // D's column the query gives no value ("" for none)
    const char* ExtraValue;  // what it holds in every row
    bool Refused = false;
  };
  const Case cases[] = {
      {"the same layout", "ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(8), C INTEGER", "", "", ""},
      {"another type", "ID INTEGER PRIMARY KEY, A FLOAT, B VARCHAR(8), C INTEGER", "", "", ""},
      {"another size", "ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(12), C INTEGER", "", "", ""},
      {"another order", "ID INTEGER PRIMARY KEY, B VARCHAR(8), A INTEGER, C INTEGER", "(ID, A, B, C)", "", ""},
      {"a column more", "ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(8), C INTEGER, E INTEGER DEFAULT 5",
       "(ID, A, B, C)", "E", "5"},
      {"a NULL refused", "ID INTEGER PRIMARY KEY, A INTEGER NOT NULL, B VARCHAR(8), C INTEGER", "", "", "", true},
      {"a BLOB", "ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(8), C INTEGER, M BLOB", "(ID, A, B, C)", "M",
       "NULL"},
  };
  Run("CREATE TABLE S (ID INTEGER PRIMARY KEY, A INTEGER, B VARCHAR(8), C INTEGER)");
  std::string values;
  for (int i = 0; i < 600; ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", " + (i % 9 == 4 ? "NULL" : std::to_string(i * 7 % 53)) + ", " +
              (i % 5 == 0 ? "NULL" : "'s" + std::to_string(i) + "'") + ", " + std::to_string(i % 13) + ")";
  }
  Run("INSERT INTO S VALUES " + values);
  for (const Case& c : cases) {
    for (const std::string where : {"", " WHERE ID >= 3"}) {
      SCOPED_TRACE(std::string(c.What) + where);
      Run(std::string("CREATE TABLE D (") + c.Target + ")");
      const int32_t code = CodeOf(std::string("INSERT INTO D ") + c.Columns + " SELECT * FROM S" + where);
      if (c.Refused) {
        EXPECT_NE(code, 0);
        EXPECT_NE(LastMessage.find("'A'"), std::string::npos) << LastMessage;
        if (OnDisk()) {
          EXPECT_EQ(Run("SELECT COUNT(*) FROM D"), (Rows{{"0"}}));
        }
      } else {
        ASSERT_EQ(code, 0) << LastMessage;
        const int64_t affected = Processor->GetRowsAffected();
        const Rows given = Run("SELECT * FROM S" + where + " ORDER BY ID");
        EXPECT_EQ(affected, static_cast<int64_t>(given.size()));
        Rows expected = given;
        if (*c.Extra)
          for (Row& row : expected) row.push_back(c.ExtraValue);
        const std::string extra = *c.Extra ? std::string(", ") + c.Extra : "";
        EXPECT_EQ(Run("SELECT ID, A, B, C" + extra + " FROM D ORDER BY ID"), expected);
        // The key's index holds every row.
        EXPECT_EQ(Run("SELECT B FROM D WHERE ID = 7"), (Rows{{"s7"}}));
      }
      Run("DROP TABLE D");
    }
  }
  Run("DROP TABLE S");
}

TEST_P(SqlOnEngine, PreparedTextsRunAgainWithNewValuesSeeWhatOthersWroteBetweenRuns) {
  Run("CREATE TABLE K (ID INTEGER PRIMARY KEY, V VARCHAR(8))");
  {
    // Each keeps its table open from one run to the next.
    TVldLocalSQLProcessor insert(Query.get()), update(Query.get());
    for (int i = 0; i < 2; ++i) {
      insert.GetParams().AddCreated();
      update.GetParams().AddCreated();
    }
    insert.PrepareStatement("INSERT INTO K VALUES (?, ?)");
    update.PrepareStatement("UPDATE K SET V = ? WHERE ID = ?");
    const auto runInsert = [&](int32_t Id, const std::string& V) {
      insert.GetParams().GetValue(0)->SetDataAsSignedInt32(Id);
      insert.GetParams().GetValue(1)->SetDataAsString(V);
      insert.OpenQuery();
      return insert.GetRowsAffected();
    };
    const auto runUpdate = [&](const std::string& V, int32_t Id) {
      update.GetParams().GetValue(0)->SetDataAsString(V);
      update.GetParams().GetValue(1)->SetDataAsSignedInt32(Id);
      update.OpenQuery();
      return update.GetRowsAffected();
    };
    for (int32_t id = 1; id <= 4; ++id) {
      EXPECT_EQ(runInsert(id, "v" + std::to_string(id)), 1);
      if (id > 1) {
        EXPECT_EQ(runUpdate("u" + std::to_string(id - 1), id - 1), 1);
      }
    }
    // Rows written and removed by other statements between two runs.
    Run("DELETE FROM K WHERE ID = 2; INSERT INTO K VALUES (5, 'other')");
    EXPECT_THROW(runInsert(5, "again"), std::exception) << "the key another statement wrote is taken";
    EXPECT_EQ(runInsert(2, "back"), 1) << "the key another statement freed is free";
    EXPECT_EQ(runUpdate("seen", 5), 1);
    EXPECT_EQ(Run("SELECT ID, V FROM K ORDER BY ID"),
              (Rows{{"1", "u1"}, {"2", "back"}, {"3", "u3"}, {"4", "v4"}, {"5", "seen"}}));

    // A text that changes the schema after writing runs again: its own kept
    // table does not stand in the way.
    TVldLocalSQLProcessor script(Query.get());
    script.GetParams().AddCreated()->SetDataAsSignedInt32(7);
    script.PrepareStatement("CREATE TABLE S (A INTEGER); INSERT INTO S VALUES (?); DROP TABLE S");
    for (int run = 0; run < 3; ++run) EXPECT_NO_THROW(script.OpenQuery()) << "run " << run;
    // Nor does its last result when it writes that result's table again.
    TVldLocalSQLProcessor into(Query.get());
    into.GetParams().AddCreated();
    into.PrepareStatement("SELECT ID, V INTO KI FROM K WHERE ID > ?");
    for (int32_t low : {0, 3}) {
      into.GetParams().GetValue(0)->SetDataAsSignedInt32(low);
      EXPECT_NO_THROW(into.OpenQuery()) << "above " << low;
    }
    EXPECT_EQ(Run("SELECT ID FROM KI ORDER BY ID"), (Rows{{"4"}, {"5"}}));
  }
  Run("DROP TABLE K; DROP TABLE KI");
}

// A correlated query run for many more outer rows than its table has rows
// answers from the table's records read whole (keys of 32 and 64 bits,
// missing keys, null keys on either side; keys close together, keys just
// too far apart to be filed by their distance, keys spread wide and keys
// from near the least to near the most of 64 bits): the same rows as a
// lookup per outer row, also when the text runs again after the table
// changed; and an UPDATE whose nested query reads the rows it is
// rewriting sees each row as rewritten so far (as SQLite does).
TEST_P(SqlOnEngine, ACorrelatedQueryOverManyOuterRowsAnswersAsItsTableIsNow) {
  struct TLayout {
    const char* Type;
    int64_t Scale;   // the keys' and outer values' distance from Offset, times this
    int64_t Offset;
  };
  const TLayout layouts[] = {
      {"INTEGER", 1, 0},
      {"LARGEINT", 1, 5000000000},
      {"INTEGER", 3, 0},
      {"INTEGER", 10000000, -7},
      {"LARGEINT", 50000000000000000, 0},
  };
  for (const TLayout& layout : layouts) {
    const int64_t offset = layout.Offset, scale = layout.Scale;
    SCOPED_TRACE(std::string(layout.Type) + " scale " + std::to_string(scale));
    const std::string type = layout.Type;
    const auto keyOf = [&](int64_t Distance) { return Distance * scale + offset; };
    // The looked-up rows: key of each number, none for the 13th (a unique
    // index takes one null).
    std::map<int64_t, std::string> byKey;
    std::string fillU, fillO;
    for (int n = 1; n <= 60; ++n) {
      const std::string key = n == 13 ? "NULL" : std::to_string(keyOf(3 * n - 50));
      if (n != 13) byKey[keyOf(3 * n - 50)] = "u" + std::to_string(n);
      fillU += (n > 1 ? ", (" : "(") + std::to_string(n) + ", " + key + ", 'u" + std::to_string(n) + "')";
    }
    std::vector<std::optional<int64_t>> outer;
    for (int n = 1; n <= 400; ++n) {
      outer.push_back(n % 17 == 0 ? std::nullopt : std::optional<int64_t>(keyOf(n * 7 % 230 - 60)));
      fillO += (n > 1 ? ", (" : "(") + std::to_string(n) + ", " +
               (outer.back() ? std::to_string(*outer.back()) : std::string("NULL")) + ")";
    }
    ASSERT_EQ(CodeOf("CREATE TABLE LU (N INTEGER, K " + type + ", W VARCHAR(10)); CREATE UNIQUE INDEX LUK ON LU (K);"
                     "CREATE TABLE LO (N INTEGER, K " + type + "); INSERT INTO LU VALUES " + fillU +
                     "; INSERT INTO LO VALUES " + fillO),
              0)
        << LastMessage;
    const auto expected = [&](bool Exists) {
      Rows rows;
      for (size_t i = 0; i < outer.size(); ++i) {
        const auto found = outer[i] ? byKey.find(*outer[i]) : byKey.end();
        if (Exists && found != byKey.end()) rows.push_back({std::to_string(i + 1)});
        if (!Exists) rows.push_back({std::to_string(i + 1), found == byKey.end() ? "NULL" : found->second});
      }
      return rows;
    };
    EXPECT_EQ(Run("SELECT LO.N FROM LO WHERE EXISTS (SELECT * FROM LU WHERE LU.K = LO.K) ORDER BY LO.N"),
              expected(true));
    // Prepared once, run again after each change of the looked-up rows.
    auto again = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    again->PrepareStatement("SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K) FROM LO ORDER BY LO.N");
    const int64_t missing = keyOf(3 * 61 - 50);
    ASSERT_TRUE(std::find(outer.begin(), outer.end(), std::optional<int64_t>(missing)) != outer.end());
    for (const std::string& change :
         {std::string(""), std::string("DELETE FROM LU WHERE N = 20"), std::string("UPDATE LU SET W = 'z' WHERE N = 21"),
          "INSERT INTO LU VALUES (61, " + std::to_string(missing) + ", 'u61')"}) {
      SCOPED_TRACE(change);
      if (!change.empty()) {
        ASSERT_EQ(CodeOf(change), 0) << LastMessage;
      }
      if (change.find("DELETE") == 0) byKey.erase(keyOf(3 * 20 - 50));
      if (change.find("UPDATE") == 0) byKey[keyOf(3 * 21 - 50)] = "z";
      if (change.find("INSERT") == 0) byKey[missing] = "u61";
      again->OpenQuery();
      ASSERT_NE(again->GetResultDataset(), nullptr);
      EXPECT_EQ(Read(*again->GetResultDataset()), expected(false));
    }
    again.reset();
    // Each row reads the one before it, rewritten already: a null runs down
    // the whole chain. (The row added last may stand in the place the
    // deleted one left, so it goes first.)
    ASSERT_EQ(CodeOf("DELETE FROM LU WHERE N = 61"), 0) << LastMessage;
    ASSERT_EQ(CodeOf("UPDATE LU SET W = (SELECT V.W FROM LU V WHERE V.K = LU.K - " + std::to_string(3 * scale) + ")"), 0)
        << LastMessage;
    EXPECT_EQ(Run("SELECT COUNT(*) FROM LU WHERE W IS NOT NULL"), (Rows{{"0"}}));
    ASSERT_EQ(CodeOf("DROP TABLE LU; DROP TABLE LO"), 0) << LastMessage;
  }
}

// A join whose filtered side has many more rows than the table it looks
// rows up in by a unique key answers from that table's records read whole
// once the lookups reach a share of them (keys of 32 and 64 bits, missing
// keys, null keys on either side; an inner and a left join, either side
// driving, read ahead of its cursor a record page at a time): the same
// rows as a lookup per row, also when the text runs again after the
// looked-up table changed; and a scan read ahead whose table takes rows
// meanwhile copies each row it started with once.
TEST_P(SqlOnEngine, AJoinOverManyMoreRowsThanItsLookedUpTableFindsEachRowAsItsTableIsNow) {
  for (const int64_t offset : {int64_t{0}, int64_t{5000000000}}) {
    const std::string type = offset ? "LARGEINT" : "INTEGER";
    SCOPED_TRACE(type);
    // The looked-up rows: key of each number, none for the 13th.
    std::map<int64_t, std::pair<int, std::string>> byKey;
    std::string fillU, fillO;
    for (int n = 1; n <= 60; ++n) {
      const std::string key = n == 13 ? "NULL" : std::to_string(3 * n - 50 + offset);
      if (n != 13) byKey[3 * n - 50 + offset] = {n, "u" + std::to_string(n)};
      fillU += (n > 1 ? ", (" : "(") + std::to_string(n) + ", " + key + ", 'u" + std::to_string(n) + "')";
    }
    std::vector<std::optional<int64_t>> driving;
    for (int n = 1; n <= 400; ++n) {
      driving.push_back(n % 17 == 0 ? std::nullopt : std::optional<int64_t>(n * 7 % 230 - 60 + offset));
      fillO += (n > 1 ? ", (" : "(") + std::to_string(n) + ", " +
               (driving.back() ? std::to_string(*driving.back()) : std::string("NULL")) + ")";
    }
    ASSERT_EQ(CodeOf("CREATE TABLE LU (N INTEGER, K " + type + ", W VARCHAR(10)); CREATE UNIQUE INDEX LUK ON LU (K);"
                     "CREATE TABLE LO (N INTEGER, K " + type + "); CREATE INDEX LON ON LO (N);"
                     "INSERT INTO LU VALUES " + fillU + "; INSERT INTO LO VALUES " + fillO),
              0)
        << LastMessage;
    // Each driving row above the bound with its partner's column (Which:
    // 0 the number, 1 the text), or NULL for a left join.
    const auto expected = [&](int Bound, int Which, bool Left) {
      Rows rows;
      for (size_t i = 0; i < driving.size(); ++i) {
        if (static_cast<int>(i) + 1 <= Bound) continue;
        const auto found = driving[i] ? byKey.find(*driving[i]) : byKey.end();
        if (found == byKey.end() && !Left) continue;
        rows.push_back({std::to_string(i + 1),
                        found == byKey.end() ? "NULL"
                                             : (Which == 0 ? std::to_string(found->second.first) : found->second.second)});
      }
      return rows;
    };
    struct JoinCase {
      const char* Sql;
      int Which;
      bool Left;
    };
    const JoinCase cases[] = {
        {"SELECT LO.N, LU.W FROM LO JOIN LU ON LO.K = LU.K WHERE LO.N > ? ORDER BY LO.N", 1, false},
        {"SELECT LO.N, LU.N FROM LU JOIN LO ON LU.K = LO.K WHERE LO.N > ? ORDER BY LO.N", 0, false},
        {"SELECT LO.N, LU.W FROM LO LEFT JOIN LU ON LO.K = LU.K WHERE LO.N > ? ORDER BY LO.N", 1, true},
    };
    for (const JoinCase& c : cases) {
      SCOPED_TRACE(c.Sql);
      for (const int bound : {0, 380}) {
        SCOPED_TRACE(bound);
        std::string sql = c.Sql;
        sql.replace(sql.find('?'), 1, std::to_string(bound));
        EXPECT_EQ(Run(sql), expected(bound, c.Which, c.Left));
      }
    }
    // Prepared once, run again after each change of the looked-up rows.
    auto again = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    again->PrepareStatement("SELECT LO.N, LU.W FROM LO LEFT JOIN LU ON LO.K = LU.K WHERE LO.N > 0 ORDER BY LO.N");
    const int64_t missing = 3 * 61 - 50 + offset;
    ASSERT_TRUE(std::find(driving.begin(), driving.end(), std::optional<int64_t>(missing)) != driving.end());
    for (const std::string& change :
         {std::string(""), std::string("DELETE FROM LU WHERE N = 20"), std::string("UPDATE LU SET W = 'z' WHERE N = 21"),
          "INSERT INTO LU VALUES (61, " + std::to_string(missing) + ", 'u61')"}) {
      SCOPED_TRACE(change);
      if (!change.empty()) {
        ASSERT_EQ(CodeOf(change), 0) << LastMessage;
      }
      if (change.find("DELETE") == 0) byKey.erase(3 * 20 - 50 + offset);
      if (change.find("UPDATE") == 0) byKey[3 * 21 - 50 + offset].second = "z";
      if (change.find("INSERT") == 0) byKey[missing] = {61, "u61"};
      again->OpenQuery();
      ASSERT_NE(again->GetResultDataset(), nullptr);
      EXPECT_EQ(Read(*again->GetResultDataset()), expected(0, 1, true));
    }
    again.reset();
    // The driving side read ahead of its cursor while rows join it: each
    // row there at the start is copied once.
    ASSERT_EQ(CodeOf("INSERT INTO LO SELECT LO.N + 1000, LO.K FROM LO WHERE LO.N > 0"), 0) << LastMessage;
    EXPECT_EQ(Run("SELECT COUNT(*), MIN(N), MAX(N) FROM LO WHERE N > 1000"), (Rows{{"400", "1001", "1400"}}));
    ASSERT_EQ(CodeOf("DROP TABLE LU; DROP TABLE LO"), 0) << LastMessage;
  }
}

// A prepared INSERT keeps its table open between runs: another statement
// cannot change or drop that table under it (the change is refused and the
// next run writes the table it knows), and once the text is gone the change
// goes through and the text prepared again writes the table as it is now.
TEST_P(SqlOnEngine, ATableAPreparedInsertKeepsCannotChangeUnderItAndIsWrittenAsItIsNowOnceFreed) {
  struct TCase {
    const char* Change;
    bool Fails;     // the run of the text prepared again after the change
    Rows Expected;  // SELECT * FROM G ORDER BY ID at the end
  };
  const TCase cases[] = {
      {"ALTER TABLE G ADD (N INTEGER DEFAULT 3)", false,
       {{"1", "a", "5", "3"}, {"2", "b", "5", "3"}, {"3", "c", "5", "3"}}},
      {"ALTER TABLE G DROP (W)", false, {{"1", "a"}, {"2", "b"}, {"3", "c"}}},
      {"ALTER TABLE G DROP (V)", true, {{"1", "5"}, {"2", "5"}}},
      {"DROP TABLE G; CREATE TABLE G (ID INTEGER PRIMARY KEY, N INTEGER DEFAULT 9, V VARCHAR(8))", false,
       {{"3", "9", "c"}}},
      {"DROP TABLE G; CREATE TABLE G (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL)", true, {}},
  };
  const auto runInsert = [](TVldLocalSQLProcessor& Insert, int32_t Id, const char* V) {
    Insert.GetParams().GetValue(0)->SetDataAsSignedInt32(Id);
    Insert.GetParams().GetValue(1)->SetDataAsString(V);
    Insert.OpenQuery();
    return Insert.GetRowsAffected();
  };
  const auto prepare = [](TVldLocalSQLProcessor& Insert) {
    Insert.GetParams().AddCreated();
    Insert.GetParams().AddCreated();
    Insert.PrepareStatement("INSERT INTO G (ID, V) VALUES (?, ?)");
  };
  for (const TCase& c : cases) {
    Run("CREATE TABLE G (ID INTEGER PRIMARY KEY, V VARCHAR(8), W INTEGER DEFAULT 5)");
    {
      TVldLocalSQLProcessor insert(Query.get());
      prepare(insert);
      EXPECT_EQ(runInsert(insert, 1, "a"), 1) << c.Change;
      EXPECT_NE(CodeOf(c.Change), 0) << c.Change;
      EXPECT_EQ(runInsert(insert, 2, "b"), 1) << c.Change;
      EXPECT_EQ(Run("SELECT * FROM G ORDER BY ID"), (Rows{{"1", "a", "5"}, {"2", "b", "5"}})) << c.Change;
    }
    EXPECT_EQ(CodeOf(c.Change), 0) << c.Change << ": " << LastMessage;
    {
      TVldLocalSQLProcessor insert(Query.get());
      prepare(insert);
      if (c.Fails) {
        EXPECT_THROW(runInsert(insert, 3, "c"), std::exception) << c.Change;
      } else {
        EXPECT_EQ(runInsert(insert, 3, "c"), 1) << c.Change;
      }
    }
    EXPECT_EQ(Run("SELECT * FROM G ORDER BY ID"), c.Expected) << c.Change;
    Run("DROP TABLE G");
  }
}

// Rows of an INSERT go to a table without a BLOB field straight through its
// cursor, and through the data set's insert state otherwise: the two ways
// give the same rows, defaults and refusals, statement after statement.
TEST_P(SqlOnEngine, InsertsGiveTheSameRowsAndRefusalsWhetherTheTableHasABlobFieldOrNot) {
  const char* const steps[] = {
      "INSERT INTO %T (ID, K) VALUES (1, 10)",
      "INSERT INTO %T (ID, V, K, N) VALUES (2, NULL, 20, NULL)",
      "INSERT INTO %T (ID, V) VALUES (3, 'x')",
      "INSERT INTO %T (ID, K) VALUES (1, 5)",
      "INSERT INTO %T (ID, K, V) VALUES (3, 30, 'c'), (4, 40, 'd')",
      "INSERT INTO %T (ID, K) VALUES (5, 50), (1, 60), (6, 60)",
      "INSERT INTO %T (ID, K) SELECT ID + 10, K FROM %T WHERE ID < 3",
      "INSERT INTO %T (ID, V) SELECT ID + 20, V FROM %T",
      "INSERT INTO %T (ID, K) SELECT ID + 30, K FROM %T WHERE ID < 5 UNION ALL SELECT 31, 0 FROM %T WHERE ID = 1",
      "START TRANSACTION; INSERT INTO %T (ID, K) SELECT ID + 40, K FROM %T WHERE ID < 3; ROLLBACK",
      "INSERT INTO %T SELECT ID + 50, V, K, N FROM P WHERE ID < 5",
      "UPDATE %T SET N = N + 1 WHERE ID > 50",
      "INSERT INTO %T (ID, K) VALUES (60, 1)",
      "DELETE FROM %T WHERE ID = 60",
      "INSERT INTO %T (ID, K) VALUES (60, 2)",
  };
  Run("CREATE TABLE P (ID INTEGER PRIMARY KEY, V VARCHAR(8) DEFAULT 'dv', K INTEGER NOT NULL, N INTEGER DEFAULT 7)");
  Run("CREATE TABLE PB (ID INTEGER PRIMARY KEY, V VARCHAR(8) DEFAULT 'dv', K INTEGER NOT NULL, N INTEGER DEFAULT 7, "
      "B BLOB)");
  const auto on = [](std::string Text, const std::string& Table) {
    for (size_t at; (at = Text.find("%T")) != std::string::npos;) Text.replace(at, 2, Table);
    return Text;
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const int32_t plain = CodeOf(on(step, "P"));
    const std::string plainMessage = LastMessage;
    const int64_t plainRows = plain == 0 ? Processor->GetRowsAffected() : -1;
    const int32_t blob = CodeOf(on(step, "PB"));
    EXPECT_EQ(plain, blob);
    EXPECT_EQ(plainMessage, LastMessage);
    if (plain == 0 && blob == 0) {
      EXPECT_EQ(plainRows, Processor->GetRowsAffected());
    }
    EXPECT_EQ(Run("SELECT ID, V, K, N FROM P ORDER BY ID"), Run("SELECT ID, V, K, N FROM PB ORDER BY ID"));
  }
  // What both hold in the end on a file, whose failed batches and rollback
  // took their rows back (a failed insert of several rows of VALUES too).
  if (OnDisk()) {
    EXPECT_EQ(Run("SELECT ID, V, K, N FROM P ORDER BY ID"),
              (Rows{{"1", "dv", "10", "7"},
                    {"2", "NULL", "20", "NULL"},
                    {"3", "c", "30", "7"},
                    {"4", "d", "40", "7"},
                    {"11", "dv", "10", "7"},
                    {"12", "dv", "20", "7"},
                    {"51", "dv", "10", "8"},
                    {"52", "NULL", "20", "NULL"},
                    {"53", "c", "30", "8"},
                    {"54", "d", "40", "8"},
                    {"60", "dv", "2", "7"}}));
  }
  EXPECT_EQ(CodeOf("INSERT INTO P (ID, V) VALUES (99, 'x')"), CodeOf("INSERT INTO PB (ID, V) VALUES (99, 'x')"));
  EXPECT_NE(LastMessage.find("Field 'K' must have a value"), std::string::npos) << LastMessage;
  Run("DROP TABLE P; DROP TABLE PB");
}

// What a database file gives beyond the in-memory engine.
class SqlOnFile : public SqlOnEngine {};
INSTANTIATE_TEST_SUITE_P(Engines, SqlOnFile, ::testing::Values(true), [](const auto&) { return "Disk"; });

TEST_P(SqlOnFile, ATableOfAnotherFileNamedInTheTextIsReadAndWritten) {
  const std::string other = Dir / "other.vdb";
  CreateFile(other, "s3cret");
  const std::string file = "'" + other + "'";
  Run("CREATE TABLE " + file + ".R PASSWORD 's3cret' (ID INTEGER, NAME VARCHAR(8));"
      "INSERT INTO " + file + ".R PASSWORD 's3cret' VALUES (1, 'one'), (2, 'two');"
      "CREATE TABLE L (ID INTEGER, TAG VARCHAR(8)); INSERT INTO L VALUES (2, 'local')");
  EXPECT_EQ(Run("SELECT r.NAME, L.TAG FROM " + file + ".R r PASSWORD 's3cret' JOIN L ON r.ID = L.ID"),
            (Rows{{"two", "local"}}));
  Run("UPDATE " + file + ".R PASSWORD 's3cret' SET NAME = 'uno' WHERE ID = 1");
  EXPECT_EQ(Processor->GetRowsAffected(), 1);
  Run("DELETE FROM " + file + ".R PASSWORD 's3cret' WHERE ID = 2");
  EXPECT_EQ(Processor->GetRowsAffected(), 1);
  // The table is in the other file, not in the query's own database.
  EXPECT_EQ(CodeOf("SELECT * FROM R"), 10303);
  EXPECT_EQ(Run("SELECT ID, NAME FROM " + file + ".R PASSWORD 's3cret'"), (Rows{{"1", "uno"}}));
  // A wrong password fails, and its text shows in no message.
  EXPECT_NE(CodeOf("SELECT * FROM " + file + ".R PASSWORD 'guess'"), 0);
  EXPECT_EQ(LastMessage.find("guess"), std::string::npos) << LastMessage;
  Run("DROP TABLE " + file + ".R PASSWORD 's3cret'");
  EXPECT_NE(CodeOf("SELECT * FROM " + file + ".R PASSWORD 's3cret'"), 0);
}

TEST_P(SqlOnFile, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas) {
  const std::string path = Dir / "notes.txt";
  const std::string text(3000, 'x');
  std::ofstream(path) << text;
  for (const char* form : {"SELECT * FROM '%'.T", "INSERT INTO '%'.T VALUES (1)", "CREATE TABLE '%'.T (A INTEGER)",
                           "DROP TABLE '%'.T", "DELETE FROM '%'.T", "SELECT * FROM '%.missing'.T"}) {
    std::string sql = form;
    sql.replace(sql.find('%'), 1, path);
    SCOPED_TRACE(sql);
    EXPECT_NE(CodeOf(sql), 0);
    std::ifstream in(path);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, text);
  }
  EXPECT_FALSE(std::ifstream(path + ".missing").good());
}

TEST_P(SqlOnFile, AParameterNamesATableOfTheQuerysOwnDatabaseUnlessFilesAreAllowed) {
  const std::string other = Dir / "other.vdb";
  CreateFile(other);
  Run("CREATE TABLE '" + other + "'.R (ID INTEGER); INSERT INTO '" + other + "'.R VALUES (7);"
      "CREATE TABLE R (ID INTEGER); INSERT INTO R VALUES (1)");
  Params = {"R"};
  EXPECT_EQ(Run("SELECT ID FROM ?"), (Rows{{"1"}}));
  // A value that looks like a file and a table names a table, which the
  // query's database does not have.
  Params = {other + ".R"};
  EXPECT_EQ(CodeOf("SELECT ID FROM ?"), 10303);
  // A parameter before "." would name a database file.
  Params = {other, "R"};
  const char* texts[] = {"SELECT ID FROM ?.?", "INSERT INTO ?.? VALUES (8)", "UPDATE ?.? SET ID = 0",
                         "DELETE FROM ?.?", "DROP TABLE ?.?"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CodeOf(text), 20261) << LastMessage;
    EXPECT_EQ(LastMessage.find(other), std::string::npos) << LastMessage;
  }
  EXPECT_EQ(Run("SELECT ID FROM '" + other + "'.R"), (Rows{{"7"}}));
  AllowFiles = true;
  EXPECT_EQ(Run("SELECT ID FROM ?.?"), (Rows{{"7"}}));
}

TEST_P(SqlOnFile, AnUpdateWhoseBatchFailsOnAKeyIsNotRetriedAndCountsNoRowOfTheCancelledAttempt) {
  Run("CREATE TABLE U (ID INTEGER PRIMARY KEY, V INTEGER); INSERT INTO U VALUES (1, 10), (2, 20), (3, 30)");
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  // The second row would take the key the first one took: another attempt
  // would fail on it the same way.
  EXPECT_NE(CodeOf("UPDATE U SET ID = 9 WHERE ID < 3"), 0);
  EXPECT_EQ(Processor->GetRowsAffected(), 0);
  EXPECT_EQ(clock.SleptMilliseconds(), 0u);
  EXPECT_EQ(Run("SELECT ID, V FROM U ORDER BY ID"), (Rows{{"1", "10"}, {"2", "20"}, {"3", "30"}}));
  // An INSERT ... SELECT that fails half-way leaves none of its rows.
  EXPECT_NE(CodeOf("INSERT INTO U SELECT ID + 3, V FROM U UNION ALL SELECT 4, 0 FROM U WHERE ID = 1"), 0);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM U"), (Rows{{"3"}}));
}

// INSERT ... SELECT after statements that took their changes back (a
// batch that failed half-way, a rollback, a failed row) counts and numbers
// the table as stored, and moves each column whole whether the two fields
// share their type (NULLs included) or the value is converted.
TEST_P(SqlOnFile, InsertSelectAfterChangesTakenBackSeesTheTableAsStored) {
  Run("CREATE TABLE S (ID INTEGER PRIMARY KEY, N VARCHAR(8), F FLOAT, I INTEGER);"
      "INSERT INTO S VALUES (1, 'a', 1.5, 10), (2, NULL, NULL, NULL), (3, 'ccc', -2.25, 30)");
  Run("CREATE TABLE D (ID INTEGER PRIMARY KEY, N VARCHAR(8), F FLOAT, I VARCHAR(6))");
  Run("CREATE TABLE A (ID AUTOINC PRIMARY KEY, K INTEGER)");
  struct Case {
    const char* Name;
    std::vector<std::string> Steps;  // a step starting with '!' must fail
    Rows Expected;                   // SELECT COUNT(*), MIN(ID), MAX(ID) FROM D
  };
  const Case cases[] = {
      {"plain", {"INSERT INTO D SELECT * FROM S"}, {{"3", "1", "3"}}},
      {"after a failed batch",
       {"!INSERT INTO D SELECT ID + 10, N, F, I FROM S UNION ALL SELECT 11, 'x', 0, 0 FROM S WHERE ID = 1",
        "INSERT INTO D SELECT ID + 20, N, F, I FROM S"},
       {{"3", "21", "23"}}},
      {"after a rollback",
       {"START TRANSACTION", "INSERT INTO D SELECT ID + 30, N, F, I FROM S", "DELETE FROM D WHERE ID < 32",
        "ROLLBACK", "INSERT INTO D SELECT ID + 40, N, F, I FROM S"},
       {{"3", "41", "43"}}},
      {"after a failed row", {"INSERT INTO D SELECT * FROM S", "!INSERT INTO D VALUES (2, 'dup', 0, '0')",
                              "INSERT INTO D SELECT ID + 50, N, F, I FROM S WHERE ID > 1"},
       {{"5", "1", "53"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Run("DELETE FROM D");
    for (const std::string& step : c.Steps) {
      if (step[0] == '!') EXPECT_NE(CodeOf(step.substr(1)), 0) << step;
      else Run(step);
    }
    EXPECT_EQ(Run("SELECT COUNT(*), MIN(ID), MAX(ID) FROM D"), c.Expected);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM D WHERE ID > 0"), (Rows{{c.Expected[0][0]}}));
  }
  EXPECT_EQ(Run("SELECT ID, N, F, I FROM D WHERE ID < 4 OR ID > 51 ORDER BY ID"),
            (Rows{{"1", "a", "1.5", "10"}, {"2", "NULL", "NULL", "NULL"}, {"3", "ccc", "-2.25", "30"},
                  {"52", "NULL", "NULL", "NULL"}, {"53", "ccc", "-2.25", "30"}}));
  // A batch that fails on a row refused before it is stored, after rows
  // that were stored: the next statement counts none of them.
  Run("CREATE TABLE E (ID INTEGER PRIMARY KEY, K INTEGER NOT NULL)");
  EXPECT_NE(CodeOf("INSERT INTO E SELECT ID, I FROM S"), 0);
  Run("INSERT INTO E SELECT ID + 10, ID FROM S");
  EXPECT_EQ(Run("SELECT COUNT(*), MIN(ID) FROM E"), (Rows{{"3", "11"}}));
  {
    TVldTable table(nullptr);
    table.SetDatabaseName("Main");
    table.SetTableName("E");
    table.Open();
    EXPECT_EQ(table.RecordCount(), 3);
  }
  // Autoincrement values go on from the last one stored, also after rows
  // that were taken back.
  Run("INSERT INTO A (K) SELECT ID FROM S");
  EXPECT_NE(CodeOf("INSERT INTO A (K) SELECT ID FROM S UNION ALL SELECT 1 / 0 FROM S"), 0);
  Run("START TRANSACTION; INSERT INTO A (K) SELECT ID FROM S; ROLLBACK");
  Run("INSERT INTO A (K) SELECT ID + 100 FROM S WHERE ID = 1");
  EXPECT_EQ(Run("SELECT COUNT(*), MAX(K) FROM A"), (Rows{{"4", "101"}}));
  Run("DROP TABLE S; DROP TABLE D; DROP TABLE A; DROP TABLE E");
}

// A DELETE chooses its rows from the table as it was before it: a
// condition that reads the table itself is not answered again after each
// row goes, in a transaction or not.
TEST_P(SqlOnFile, ADeleteChoosesItsRowsFromTheTableAsItWasBeforeIt) {
  struct Case {
    std::string Text;
    Rows Left;
  };
  const Case cases[] = {
      {"DELETE FROM Q WHERE ID = (SELECT MIN(ID) FROM Q)", {{"2"}, {"3"}, {"4"}}},
      {"START TRANSACTION; DELETE FROM Q WHERE ID = (SELECT MIN(ID) FROM Q); COMMIT", {{"2"}, {"3"}, {"4"}}},
      {"DELETE FROM Q WHERE V < (SELECT AVG(V) FROM Q)", {{"3"}, {"4"}}},
      {"DELETE FROM Q WHERE ID IN (SELECT ID + 1 FROM Q)", {{"1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Run("CREATE TABLE Q (ID INTEGER PRIMARY KEY, V INTEGER); INSERT INTO Q VALUES (1, 10), (2, 20), (3, 30), (4, 40)");
    Run(c.Text);
    EXPECT_EQ(Run("SELECT ID FROM Q ORDER BY ID"), c.Left);
    Run("DROP TABLE Q");
  }
}

// A DELETE with WHERE takes its rows out of every index and record page in
// runs (each index in its own key order, which the rows' store order is
// not for K and NAME): what is left reads alike through the records and
// through each index, the rows deleted can all be stored again under
// their unique keys, and a rollback keeps every row. Runs are kept small
// here so that a statement takes several.
TEST_P(SqlOnFile, ADeleteWithWhereLeavesEveryIndexHoldingExactlyTheRowsLeft) {
  const size_t runBytes = TVldLocalCursor::DeleteRunBytes;
  TVldLocalCursor::DeleteRunBytes = 1;
  struct TRestore {
    size_t Bytes;
    ~TRestore() { TVldLocalCursor::DeleteRunBytes = Bytes; }
  } restore{runBytes};
  constexpr int kRows = 600;
  struct Row {
    int Id;
    bool NullK;
    int K;
    std::string Name;
    bool Blob;
  };
  std::vector<Row> all;
  for (int i = 0; i < kRows; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%04d", i * 389 % kRows);
    all.push_back({i, i % 11 == 0, i * 7919 % 1001 - 500, name, i % 5 == 0});
  }
  const auto values = [](const std::vector<Row>& Of) {
    std::string text;
    for (const Row& r : Of)
      text += (text.empty() ? "(" : ", (") + std::to_string(r.Id) + ", " +
              (r.NullK ? "NULL" : std::to_string(r.K)) + ", '" + r.Name + "', " + (r.Blob ? "'bytes'" : "NULL") + ")";
    return text;
  };
  struct Case {
    const char* Where;
    bool (*Deletes)(const Row&);
  };
  const Case cases[] = {
      {"ID >= 100 AND ID < 450", [](const Row& r) { return r.Id >= 100 && r.Id < 450; }},
      {"K < 0", [](const Row& r) { return !r.NullK && r.K < 0; }},
      {"K IS NULL", [](const Row& r) { return r.NullK; }},
      {"NAME < 'n0300'", [](const Row& r) { return r.Name < "n0300"; }},
      {"ID IN (SELECT ID * 2 FROM X)", [](const Row& r) { return r.Id % 2 == 0; }},
      {"ID > -1", [](const Row&) { return true; }},
  };
  for (const char* mode : {"alone", "committed", "rolled back"}) {
    for (const Case& c : cases) {
      // A rollback takes back what the first two delete as it takes back any.
      if (std::string(mode) == "rolled back" && &c > &cases[1]) break;
      SCOPED_TRACE(std::string(mode) + ": " + c.Where);
      Run("CREATE TABLE X (ID INTEGER PRIMARY KEY, K INTEGER, NAME VARCHAR(12), B BLOB)");
      Run("CREATE INDEX XK ON X (K)");
      Run("CREATE UNIQUE INDEX XN ON X (NAME)");
      Run("INSERT INTO X VALUES " + values(all));
      const std::string mode_ = mode;
      if (mode_ != "alone") Run("START TRANSACTION");
      Run(std::string("DELETE FROM X WHERE ") + c.Where);
      const int64_t affected = Processor->GetRowsAffected();
      if (mode_ == "committed") Run("COMMIT");
      if (mode_ == "rolled back") Run("ROLLBACK");
      std::vector<Row> left, gone;
      for (const Row& r : all) (mode_ != "rolled back" && c.Deletes(r) ? gone : left).push_back(r);
      EXPECT_EQ(affected, static_cast<int64_t>(std::count_if(all.begin(), all.end(), c.Deletes)));
      Rows expected;
      int blobs = 0;
      for (const Row& r : left) {
        expected.push_back({std::to_string(r.Id), r.NullK ? "NULL" : std::to_string(r.K), r.Name});
        blobs += r.Blob;
      }
      EXPECT_EQ(Run("SELECT ID, K, NAME FROM X ORDER BY ID"), expected);
      EXPECT_EQ(Run("SELECT COUNT(*) FROM X WHERE B IS NOT NULL"), (Rows{{std::to_string(blobs)}}));
      // Narrow ranges read through the indexes.
      for (const int k : {-500, -3, 0, 7, 500}) {
        Rows ids;
        for (const Row& r : left)
          if (!r.NullK && r.K == k) ids.push_back({std::to_string(r.Id)});
        EXPECT_EQ(Run("SELECT ID FROM X WHERE K = " + std::to_string(k) + " ORDER BY ID"), ids) << k;
      }
      Rows names;
      for (const Row& r : left)
        if (r.Name >= "n0290" && r.Name <= "n0310") names.push_back({r.Name});
      std::sort(names.begin(), names.end());
      EXPECT_EQ(Run("SELECT NAME FROM X WHERE NAME BETWEEN 'n0290' AND 'n0310' ORDER BY NAME"), names);
      EXPECT_EQ(Run("SELECT COUNT(*) FROM X WHERE ID BETWEEN 400 AND 499"),
                (Rows{{std::to_string(std::count_if(left.begin(), left.end(),
                                                    [](const Row& r) { return r.Id >= 400 && r.Id < 500; }))}}));
      // No unique key of a deleted row is left behind.
      if (!gone.empty()) Run("INSERT INTO X VALUES " + values(gone));
      EXPECT_EQ(Run("SELECT COUNT(*), COUNT(K), MIN(NAME), MAX(NAME) FROM X"),
                (Rows{{std::to_string(kRows), "545", "n0000", "n0599"}}));
      Run("DROP TABLE X");
    }
  }
  // With another component on the table, a DELETE of every row goes row
  // by row through the same runs.
  Run("CREATE TABLE X (ID INTEGER PRIMARY KEY, K INTEGER, NAME VARCHAR(12), B BLOB)");
  Run("CREATE INDEX XK ON X (K)");
  Run("INSERT INTO X VALUES " + values(all));
  {
    TVldTable other(nullptr);
    other.SetDatabaseName("Main");
    other.SetTableName("X");
    other.Open();
    Run("DELETE FROM X");
    EXPECT_EQ(Processor->GetRowsAffected(), kRows);
  }
  EXPECT_EQ(Run("SELECT COUNT(*) FROM X WHERE K BETWEEN -500 AND 500"), (Rows{{"0"}}));
  Run("INSERT INTO X VALUES " + values(all));
  EXPECT_EQ(Run("SELECT COUNT(*) FROM X"), (Rows{{std::to_string(kRows)}}));
  Run("DROP TABLE X");
}


// Values of several pages, so that a BLOB is stored apart from its row.
std::string LongText(char Fill, int Size) { return std::string(static_cast<size_t>(Size), Fill); }

// UPDATE gives BLOB and memo columns the values SQLite gives them: a text,
// NULL, another column's value, an expression, a subquery's value, a long
// value, alongside indexed and unique columns; the same rows committed,
// and none of it after a rollback. INSERT ... SELECT copies them too.
TEST_P(SqlOnEngine, UpdatesOfBlobAndMemoColumnsGiveWhatSQLiteGives) {
  const std::string longB = LongText('L', 9000), longC = LongText('q', 20000);
  std::string rows;
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i);
    const std::string b = i % 4 == 0 ? "NULL" : i % 9 == 0 ? "'" + longB + n + "'" : "'b" + n + "'";
    rows += (i > 1 ? ", (" : "(") + n + ", " + std::to_string(i * 7 % 11) + ", 's" + n + "', " + b + ", " +
            (i % 3 == 0 ? "NULL" : "'c" + n + "'") + ", " + (i % 5 == 0 ? "NULL" : "'m" + n + "'") + ")";
  }
  const std::string fill = "INSERT INTO T VALUES " + rows;
  struct Case {
    std::string Sql;
    const char* Check = "SELECT ID, K, S, B, C, M FROM T ORDER BY ID";
  };
  const Case cases[] = {
      {"UPDATE T SET B = 'text' WHERE ID = 3"},
      {"UPDATE T SET B = 'every row'"},
      {"UPDATE T SET B = NULL WHERE ID < 10"},
      {"UPDATE T SET B = C WHERE ID > 5"},
      // Both values read the row as it was.
      {"UPDATE T SET B = C, C = B"},
      {"UPDATE T SET B = S || '/' || S, M = 'memo ' || S WHERE ID >= 12"},
      {"UPDATE T SET B = (SELECT U.C FROM T AS U WHERE U.ID = T.ID + 1)"},
      {"UPDATE T SET C = B WHERE B IS NOT NULL AND ID < 20"},
      // Indexed and unique columns change with the BLOB; the indexes find
      // the rows by their new values.
      {"UPDATE T SET M = 'memo', K = K + 100 WHERE K < 5"},
      {"UPDATE T SET M = 'memo', K = K + 100 WHERE K < 5", "SELECT ID, M FROM T WHERE K >= 100 ORDER BY K, ID"},
      {"UPDATE T SET S = S || 'x', B = '" + longC + "' WHERE ID > 20"},
      {"UPDATE T SET S = S || 'x', B = '" + longC + "' WHERE ID > 20", "SELECT ID, S FROM T WHERE S >= 's25' ORDER BY S"},
      {"UPDATE T SET B = '" + longB + "' WHERE ID = 9"},
      {"INSERT INTO T2 SELECT ID, B, M FROM T WHERE ID > 6", "SELECT ID, B, M FROM T2 ORDER BY ID"},
  };
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  for (const char* mode : {"alone", "committed", "rolled back"}) {
    // The in-memory database keeps a transaction's changes.
    if (!OnDisk() && std::string(mode) == "rolled back") break;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.Sql.substr(0, 80));
      CodeOf("DROP TABLE T");
      CodeOf("DROP TABLE T2");
      Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, K INTEGER, S VARCHAR(12), B BLOB, C BLOB, M MEMO)");
      Run("CREATE INDEX TK ON T (K)");
      Run("CREATE UNIQUE INDEX TS ON T (S)");
      Run("CREATE TABLE T2 (ID INTEGER PRIMARY KEY, B BLOB, M MEMO)");
      Run(fill);
      sqlite3_exec(lite, "DROP TABLE IF EXISTS T; DROP TABLE IF EXISTS T2", nullptr, nullptr, nullptr);
      ASSERT_EQ(sqlite3_exec(lite,
                             "CREATE TABLE T (ID INTEGER PRIMARY KEY, K INTEGER, S VARCHAR(12), B BLOB, C BLOB, M TEXT);"
                             "CREATE INDEX TK ON T (K); CREATE UNIQUE INDEX TS ON T (S);"
                             "CREATE TABLE T2 (ID INTEGER PRIMARY KEY, B BLOB, M TEXT)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      const std::string mode_ = mode;
      if (mode_ != "alone") Run("START TRANSACTION");
      EXPECT_EQ(CodeOf(c.Sql), 0) << LastMessage;
      const int64_t affected = Processor->GetRowsAffected();
      if (mode_ == "committed") Run("COMMIT");
      if (mode_ == "rolled back") Run("ROLLBACK");
      if (mode_ != "rolled back") {
        ASSERT_EQ(sqlite3_exec(lite, c.Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(lite);
        EXPECT_EQ(affected, sqlite3_changes(lite));
      }
      EXPECT_EQ(Run(c.Check), LiteRows(lite, c.Check));
    }
  }
  sqlite3_close(lite);
  // An empty value is stored as an INSERT stores it.
  EXPECT_EQ(CodeOf("UPDATE T SET B = '', M = '' WHERE ID = 1"), 0) << LastMessage;
  Run("INSERT INTO T (ID, S, B, M) VALUES (100, 'e', '', '')");
  EXPECT_EQ(Run("SELECT B, M FROM T WHERE ID = 1"), Run("SELECT B, M FROM T WHERE ID = 100"));
}

// An UPDATE of a BLOB column that fails on a later row (a unique key met
// again, a required column left null) takes back the values it wrote,
// alone or inside a transaction rolled back, and the pages of the values
// it wrote go back too: failing again and again, or replacing long values
// again and again, the database file stays as large as it was, and opened
// again it reads every row.
TEST_P(SqlOnEngine, AFailingBlobUpdateTakesItsValuesBackAndLeavesNoPagesBehind) {
  const std::string file = Dir / "main.vdb";
  const auto size = [&] { return OnDisk() ? std::filesystem::file_size(file) : 0; };
  // The values the in-memory table holds, stored or waiting for a row.
  const auto memoryValues = [&]() -> int64_t {
    TVldTable table(nullptr);
    table.SetDatabaseName("MEMORY");
    table.SetTableName("T");
    table.Open();
    const auto* data = dynamic_cast<const TVldMemoryTableData*>(table.GetHandle()->GetTableData());
    return data ? static_cast<int64_t>(data->GetBlobValueCount()) : -1;
  };
  std::string rows;
  for (int i = 1; i <= 20; ++i) {
    const std::string n = std::to_string(i);
    const std::string b = i % 3 == 0 ? "NULL" : i % 2 ? "'" + LongText('L', 9000) + n + "'" : "'b" + n + "'";
    rows += (i > 1 ? ", (" : "(") + n + ", " + n + ", 's" + n + "', " + b + ")";
  }
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL, S VARCHAR(12), B BLOB, UNIQUE INDEX BYS (S))");
  Run("INSERT INTO T VALUES " + rows);
  const Rows before = Run("SELECT ID, V, S, B FROM T ORDER BY ID");
  const std::string failing[] = {
      // Row 2 takes the key row 1 took.
      "UPDATE T SET B = '" + LongText('n', 12000) + "' || S, S = 'same'",
      // The last row finds no next row's value.
      "UPDATE T SET B = 'short', V = (SELECT U.V FROM T AS U WHERE U.ID = T.ID + 1)",
      "UPDATE T SET B = NULL, S = 'same' WHERE ID > 5",
  };
  uintmax_t settled = 0;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& statement : failing) {
      const bool inTransaction = OnDisk() && round % 2 == 1;
      SCOPED_TRACE(std::to_string(round) + (inTransaction ? " in a transaction: " : ": ") + statement.substr(0, 60));
      if (inTransaction) Run("START TRANSACTION");
      EXPECT_NE(CodeOf(statement), 0);
      if (inTransaction) Run("ROLLBACK");
      EXPECT_EQ(Run("SELECT ID, V, S, B FROM T ORDER BY ID"), before);
    }
    if (round == 1) settled = size();
  }
  EXPECT_EQ(size(), settled);
  // Every third row's value is null.
  if (!OnDisk()) { EXPECT_EQ(memoryValues(), 20 - 6); }
  // Long values replaced by other long values, and by null, free their
  // pages: a round writes some 180 KB, the file grows by less than one
  // round over the last four.
  uintmax_t replacing = 0;
  for (int round = 0; round < 8; ++round) {
    Run("UPDATE T SET B = '" + LongText(round % 2 ? 'x' : 'y', 15000) + "' || S WHERE ID > 4");
    Run("UPDATE T SET B = NULL WHERE ID > 16");
    if (round == 3) replacing = size();
  }
  EXPECT_LE(size(), replacing + 100 * 1024);
  Rows after = before;
  for (auto& row : after) {
    const int id = std::stoi(row[0]);
    if (id > 16) row[3] = "NULL";
    else if (id > 4) row[3] = LongText('x', 15000) + row[2];
  }
  EXPECT_EQ(Run("SELECT ID, V, S, B FROM T ORDER BY ID"), after);
  if (!OnDisk()) {
    // Rows 5 to 16, and 1, 2 and 4.
    EXPECT_EQ(memoryValues(), 12 + 3);
    return;
  }
  Processor.reset();
  Query.reset();
  Database.reset();
  Database = std::make_unique<TVldDatabase>(nullptr);
  Database->SetDatabaseName("Main");
  Database->SetDatabaseFileName(file);
  Database->SilentMode = true;
  Database->Open();
  Query = std::make_unique<TVldTable>(nullptr);
  Query->SetDatabaseName("Main");
  EXPECT_EQ(Run("SELECT ID, V, S, B FROM T ORDER BY ID"), after);
  EXPECT_EQ(Run("SELECT ID FROM T WHERE S = 's7'"), (Rows{{"7"}}));
}

}  // namespace
}  // namespace valdrin
