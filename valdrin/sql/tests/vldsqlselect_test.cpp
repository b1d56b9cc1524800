// SQL texts run through the processor on small in-memory tables and
// compared with SQLite running the same text on the same rows, and the
// processor's and SELECT's errors with their codes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/db/fields.h"
#include "platform/ui.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using Cell = std::optional<std::string>;  // nullopt is NULL

struct TableSpec {
  const char* Name;
  std::vector<std::pair<const char*, bool>> Columns;  // name, is integer (else text)
  std::vector<std::vector<Cell>> Data;
  int TextSize = 10;  // of its text columns
};

const Cell N = std::nullopt;

const TableSpec kA{"A",
                   {{"K", true}, {"V", false}},
                   {{"1", "a1"}, {"2", "a2"}, {"2", "B2"}, {N, "an"}, {"3", "a3"}, {"5", "a5"}, {"5", "A5b"},
                    {"5", "a5c"}, {"7", N}}};
const TableSpec kB{"B",
                   {{"K", true}, {"W", false}},
                   {{"2", "b2"}, {N, "bn"}, {"3", "b3"}, {"4", "b4"}, {"5", "b5"}, {"5", "b5b"}},
                   // Narrower than the others: texts copied into it from
                   // them fit by their own length.
                   6};
const TableSpec kC{"C",
                   {{"K", true}, {"V", false}},
                   {{"2", "a2"}, {"2", "a2"}, {"5", "x"}, {N, "an"}, {"8", "a8"}, {"1", "a1"}}};

std::string FormatDouble(double D) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", D);
  return text;
}

class SQLite {
public:
  SQLite() { sqlite3_open(":memory:", &Db); }
  ~SQLite() { sqlite3_close(Db); }
  void Exec(const std::string& Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + Sql);
    }
  }
  Rows Query(const std::string& Sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(Db)) + " in " + Sql);
    Rows rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: row.push_back("NULL"); break;
          case SQLITE_FLOAT: row.push_back(FormatDouble(sqlite3_column_double(stmt, i))); break;
          default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  sqlite3* Db = nullptr;
};

Rows Sorted(Rows R) {
  std::sort(R.begin(), R.end());
  return R;
}

// The seed of a generated run: VLD_SQL_SEED when set, else a fresh one for
// a long run asked for by hand (Rounds set), else the fixed one of the
// ordinary run.
uint32_t SeedFor(const char* Rounds, uint32_t Fixed) {
  if (const char* seed = std::getenv("VLD_SQL_SEED")) return static_cast<uint32_t>(std::strtoul(seed, nullptr, 10));
  return Rounds ? static_cast<uint32_t>(std::random_device{}()) : Fixed;
}

class SqlText : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    for (const TableSpec* spec : {&kA, &kB, &kC}) Create(*spec);
  }
  void TearDown() override {
    Processor.reset();
    for (const TableSpec* spec : {&kA, &kB, &kC}) Component(spec->Name)->DeleteTable();
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  static std::unique_ptr<TVldTable> Component(const std::string& Name) {
    auto table = std::make_unique<TVldTable>(nullptr);
    table->SetDatabaseName("MEMORY");
    table->SetTableName(Name);
    return table;
  }

  void Create(const TableSpec& Spec) {
    auto table = Component(Spec.Name);
    std::string create = std::string("CREATE TABLE ") + Spec.Name + " (";
    for (size_t i = 0; i < Spec.Columns.size(); ++i) {
      const auto& [name, integer] = Spec.Columns[i];
      if (integer) table->FieldDefs().Add(name, platform::ftInteger);
      else table->FieldDefs().Add(name, platform::ftString, Spec.TextSize);
      create += std::string(i ? ", " : "") + name + (integer ? " INTEGER" : " TEXT");
    }
    Lite.Exec(create + ")");
    table->CreateTable();
    table->Open();
    for (const auto& row : Spec.Data) {
      table->Append();
      std::string insert = std::string("INSERT INTO ") + Spec.Name + " VALUES (";
      for (size_t i = 0; i < row.size(); ++i) {
        insert += i ? ", " : "";
        if (!row[i]) {
          insert += "NULL";
          continue;
        }
        table->Fields().Fields(static_cast<int32_t>(i))->SetAsString(*row[i]);
        insert += Spec.Columns[i].second ? *row[i] : "'" + *row[i] + "'";
      }
      table->Post();
      Lite.Exec(insert + ")");
    }
  }

  static Rows Read(TVldTable& Table) {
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

  // The rows of the text's last result; the processor stays for the
  // caller's checks.
  Rows Run(const std::string& Text) {
    Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
    Processor->PrepareStatement(Text);
    Processor->OpenQuery();
    TVldTable* result = Processor->GetResultDataset();
    return result ? Read(*result) : Rows{};
  }

  // The native code the text raises, 0 when it runs.
  int32_t CodeOf(const std::string& Text) {
    try {
      Run(Text);
    } catch (const EVldException& E) {
      LastMessage = E.what();
      return E.GetNativeError();
    } catch (const std::exception& E) {
      // An engine error of its own kind.
      LastMessage = E.what();
      return -1;
    }
    return 0;
  }

  platform::ScriptedUiService Ui;
  SQLite Lite;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  std::string LastMessage;
};

// Queries whose rows both engines agree on; Ordered compares in order.
// Texts compare ignoring case in this dialect: SQLite is asked to do the
// same where it matters (Lite, when given, is SQLite's text).
struct QueryCase {
  const char* Sql;
  bool Ordered;
  const char* Lite = nullptr;
};

TEST_F(SqlText, QueriesGiveTheRowsSQLiteGives) {
  const QueryCase cases[] = {
      {"SELECT * FROM A", false},
      {"SELECT K, V FROM A WHERE K > 2", false},
      {"SELECT V FROM A WHERE K = 5 ORDER BY V", true, "SELECT V FROM A WHERE K = 5 ORDER BY V COLLATE NOCASE"},
      {"SELECT K, V FROM A ORDER BY 2", true, "SELECT K, V FROM A ORDER BY 2 COLLATE NOCASE"},
      {"SELECT K, W FROM B ORDER BY 2 DESC", true},
      {"SELECT W FROM B ORDER BY K DESC, W", true},
      {"SELECT V FROM A WHERE K IS NOT NULL ORDER BY K DESC, V", true,
       "SELECT V FROM A WHERE K IS NOT NULL ORDER BY K DESC, V COLLATE NOCASE"},
      {"SELECT DISTINCT K FROM A", false},
      {"SELECT K + 1 AS P, V FROM A WHERE K < 4", false},
      // A term with a sign of its own after + or -.
      {"SELECT K - -1, 3 - -K, K + -2 * K, K - +1 FROM A", false},
      {"SELECT K FROM A WHERE K - -K - - 3 > 8", false},
      {"SELECT K, COUNT(*), MIN(V) FROM A GROUP BY K", false,
       "SELECT K, COUNT(*), MIN(V COLLATE NOCASE) FROM A GROUP BY K"},
      {"SELECT COUNT(*), SUM(K), MAX(K) FROM A", false},
      {"SELECT K, COUNT(*) FROM A GROUP BY K HAVING COUNT(*) > 1", false},
      // Without grouping the rows are the groups: HAVING filters them.
      {"SELECT K FROM A HAVING K > 3", false, "SELECT K FROM A WHERE K > 3"},
      {"SELECT DISTINCT K FROM A GROUP BY K, V", false},
      {"SELECT A.K, V, W FROM A, B WHERE A.K = B.K", false},
      {"SELECT A.V, B.W FROM A, B WHERE A.K = 2", false},
      {"SELECT A.K, V, W FROM A INNER JOIN B ON A.K = B.K", false},
      {"SELECT A.K, V, W FROM A JOIN B ON A.K = B.K AND B.W <> 'b5'", false},
      {"SELECT A.K, V, W FROM A LEFT JOIN B ON A.K = B.K", false},
      {"SELECT A.K, V, W FROM A LEFT OUTER JOIN B ON A.K = B.K AND B.W <> 'b5'", false},
      {"SELECT x.K, y.W FROM A x JOIN B y ON x.K = y.K WHERE y.W LIKE 'b5%'", false},
      {"SELECT V, W FROM A CROSS JOIN B WHERE A.K = 1", false},
      {"SELECT K, V FROM A UNION SELECT K, V FROM C", false},
      {"SELECT K, V FROM A UNION ALL SELECT K, V FROM C", false},
      {"SELECT K, V FROM A EXCEPT SELECT K, V FROM C", false},
      {"SELECT K, V FROM A INTERSECT SELECT K, V FROM C", false},
      {"SELECT K FROM A UNION SELECT K FROM B ORDER BY K", true},
      {"SELECT s.K FROM (SELECT K FROM A WHERE K > 2) s", false},
      {"SELECT V FROM A WHERE K IN (SELECT K FROM B)", false},
      {"SELECT V FROM A WHERE K NOT IN (SELECT K FROM B WHERE K IS NOT NULL)", false},
      {"SELECT V FROM A WHERE EXISTS (SELECT * FROM B WHERE B.K = A.K)", false},
      {"SELECT V FROM A WHERE NOT EXISTS (SELECT * FROM B WHERE B.K = A.K)", false},
      {"SELECT K, (SELECT MAX(W) FROM B WHERE B.K = A.K) FROM A", false},
      {"SELECT K FROM A WHERE K > (SELECT MIN(K) FROM B)", false},
      // TOP over columns of one name from both sides of a join.
      {"SELECT TOP 3 x.K, y.K FROM C x JOIN C y ON x.K > y.K ORDER BY x.K DESC, y.K", true,
       "SELECT x.K, y.K FROM C x JOIN C y ON x.K > y.K ORDER BY x.K DESC, y.K LIMIT 3"},
      {"SELECT TOP 3 x.K, y.K, x.V, y.W FROM C x JOIN B y ON x.K = y.K ORDER BY y.W DESC", true,
       "SELECT x.K, y.K, x.V, y.W FROM C x JOIN B y ON x.K = y.K ORDER BY y.W DESC LIMIT 3"},
      {"SELECT TOP 2 x.K, y.K FROM C x, C y WHERE x.K = 2 AND y.K = 2", false,
       "SELECT x.K, y.K FROM C x, C y WHERE x.K = 2 AND y.K = 2 LIMIT 2"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Rows got, expected;
    try {
      got = Run(c.Sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    expected = Lite.Query(c.Lite ? c.Lite : c.Sql);
    if (c.Ordered) EXPECT_EQ(got, expected);
    else EXPECT_EQ(Sorted(got), Sorted(expected));
  }
}

// A result ordered by integer columns comes sorted before it is stored,
// unless a sort column holds a null, the order is a text's or the result
// is not the caller's: every way gives SQLite's order. Each ORDER BY is
// total (the last column is the unique I) or ties only identical rows.
TEST_F(SqlText, ResultsOrderedByIntegerColumnsComeInSQLitesOrder) {
  TableSpec d{"D", {{"I", true}, {"G", true}, {"X", true}, {"S", false}}, {}};
  for (int i = 0; i < 40; ++i) {
    const int x = i == 7 ? 2147483647 : i == 8 ? -2147483647 : (i * 7919) % 61 - 30;
    d.Data.push_back({std::to_string(i), std::to_string(i % 4), i % 13 == 5 ? N : Cell(std::to_string(x)),
                      "s" + std::to_string((i * 31) % 17)});
  }
  Create(d);
  const QueryCase cases[] = {
      {"SELECT I, X FROM D WHERE X IS NOT NULL ORDER BY X, I", true},
      {"SELECT I, X FROM D WHERE X IS NOT NULL ORDER BY X DESC, I DESC", true},
      {"SELECT G, I FROM D ORDER BY G DESC, I", true},
      {"SELECT G FROM D ORDER BY G", true},
      {"SELECT I AS N, G FROM D ORDER BY N DESC", true},
      {"SELECT I, G FROM D ORDER BY 2, 1 DESC", true},
      // Sorted by a column the result does not show.
      {"SELECT S, G FROM D ORDER BY I DESC", true},
      // Nulls in the sort column: the result's index orders them.
      {"SELECT I, X FROM D ORDER BY X, I", true},
      {"SELECT I, X FROM D WHERE I BETWEEN 3 AND 30 ORDER BY X DESC, I", true},
      // A text decides first: the index orders the rows.
      {"SELECT S, I FROM D ORDER BY S, I DESC", true},
      {"SELECT G, COUNT(*), SUM(I) FROM D GROUP BY G ORDER BY G DESC", true},
      {"SELECT x.I, y.I FROM D x JOIN D y ON x.G = y.G WHERE x.I < 6 AND y.I < 10 ORDER BY x.I, y.I DESC", true},
      {"SELECT TOP 5 I, X FROM D WHERE X IS NOT NULL ORDER BY X DESC, I", true,
       "SELECT I, X FROM D WHERE X IS NOT NULL ORDER BY X DESC, I LIMIT 5"},
      // A query in FROM sorted its own way: the enclosing ORDER BY decides.
      {"SELECT s.I FROM (SELECT I, G FROM D WHERE G = 1 ORDER BY I DESC) s ORDER BY s.I", true},
      {"SELECT s.I, s.G FROM (SELECT I, G FROM D WHERE G < 2 ORDER BY G DESC, I) s ORDER BY s.I DESC", true},
      {"SELECT s.S FROM (SELECT S, I FROM D ORDER BY S DESC) s ORDER BY s.I", true},
      {"SELECT I FROM D WHERE G = 2 UNION SELECT G FROM D ORDER BY I", true},
      {"SELECT DISTINCT G, I - I FROM D ORDER BY G DESC", true},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      EXPECT_EQ(Run(c.Sql), Lite.Query(c.Lite ? c.Lite : c.Sql));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
  Processor.reset();
  {
    // Run again, a prepared range refills its result in place while it
    // sorts it, and has it ordered by an index while a null is in it.
    TVldLocalSQLProcessor processor(nullptr);
    processor.PrepareStatement("SELECT I, X FROM D WHERE I BETWEEN ? AND ? ORDER BY X DESC, I");
    while (processor.GetParams().GetCount() < 2) processor.GetParams().AddCreated();
    const std::pair<int, int> bounds[] = {{0, 4}, {10, 17}, {0, 39}, {19, 30}, {30, 10}, {6, 9}, {1, 3}, {21, 39}};
    for (const auto& [low, high] : bounds) {
      SCOPED_TRACE(std::to_string(low) + " to " + std::to_string(high));
      processor.GetParams().GetValue(0)->SetDataAsSignedInt32(low);
      processor.GetParams().GetValue(1)->SetDataAsSignedInt32(high);
      processor.OpenQuery();
      TVldTable* result = processor.GetResultDataset();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Read(*result), Lite.Query("SELECT I, X FROM D WHERE I BETWEEN " + std::to_string(low) + " AND " +
                                          std::to_string(high) + " ORDER BY X DESC, I"));
    }
  }
  Component("D")->DeleteTable();
}

// Many rows sorted on one integer column: negative, positive and extreme
// keys and long runs of equal ones. Rows of an equal key keep the order
// they are read in (here I's, the order they were inserted), ascending
// and descending, as SQLite gives them when I breaks the ties.
TEST_F(SqlText, ManyRowsOrderedByOneIntegerColumnKeepEqualKeysInTheirOrder) {
  TableSpec e{"E", {{"I", true}, {"X", true}, {"S", false}, {"G", true}, {"H", true}}, {}};
  for (int i = 0; i < 1500; ++i) {
    const int64_t spread = (int64_t{i} * 2654435761) % 4000001 - 2000000;
    const int64_t x = i % 97 == 3    ? 2147483647
                      : i % 89 == 4  ? -2147483648LL
                      : i % 5 == 0   ? i % 3 - 1
                      : i % 7 == 0   ? spread * 1000
                                     : spread;
    // Keys of a narrow range: few distinct ones, and ones next to the
    // highest and the lowest integers.
    const int64_t narrow = (int64_t{i} * 7919) % 37 - 18;
    const int64_t edge = i % 2 ? 2147483647 - (int64_t{i} * 13) % 1000 : -2147483648LL + (int64_t{i} * 17) % 900;
    e.Data.push_back({std::to_string(i), Cell(std::to_string(x)), "s" + std::to_string(i % 11),
                      Cell(std::to_string(narrow)), Cell(std::to_string(i % 3 ? edge : 2147483647 - i % 5))});
  }
  Create(e);
  const QueryCase cases[] = {
      {"SELECT I, X FROM E ORDER BY X", true, "SELECT I, X FROM E ORDER BY X, I"},
      {"SELECT I, X FROM E ORDER BY X DESC", true, "SELECT I, X FROM E ORDER BY X DESC, I"},
      {"SELECT S, I FROM E WHERE I BETWEEN 100 AND 1300 ORDER BY X DESC", true,
       "SELECT S, I FROM E WHERE I BETWEEN 100 AND 1300 ORDER BY X DESC, I"},
      {"SELECT I FROM E WHERE X BETWEEN -1 AND 1 ORDER BY X", true,
       "SELECT I FROM E WHERE X BETWEEN -1 AND 1 ORDER BY X, I"},
      {"SELECT I, G FROM E ORDER BY G", true, "SELECT I, G FROM E ORDER BY G, I"},
      {"SELECT G, S FROM E ORDER BY G DESC", true, "SELECT G, S FROM E ORDER BY G DESC, I"},
      {"SELECT I, H FROM E WHERE H > 0 ORDER BY H DESC", true, "SELECT I, H FROM E WHERE H > 0 ORDER BY H DESC, I"},
      {"SELECT I, H FROM E ORDER BY H", true, "SELECT I, H FROM E ORDER BY H, I"},
      // A join's rows ordered for the grouping above it.
      {"SELECT x.G, COUNT(*), SUM(y.X) FROM E x JOIN E y ON y.I = x.I GROUP BY x.G", true,
       "SELECT x.G, COUNT(*), SUM(y.X) FROM E x JOIN E y ON y.I = x.I GROUP BY x.G ORDER BY x.G"},
      // Fewer rows than the many: the same order.
      {"SELECT I, X FROM E WHERE I < 40 ORDER BY X DESC", true, "SELECT I, X FROM E WHERE I < 40 ORDER BY X DESC, I"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      EXPECT_EQ(Run(c.Sql), Lite.Query(c.Lite));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
  Processor.reset();
  Component("E")->DeleteTable();
}

// TOP over a table ordered by integer columns that no index serves keeps
// the first rows while it reads the table: the rows must be the first
// ones of the whole ordering, equal keys in the same order (by how the
// rows are stored), from the first row asked for; also once deleted rows
// have made room that later rows take, and with a null in the ordering.
TEST_F(SqlText, TopOfAnOrderWithoutIndexGivesTheFirstRowsOfTheWholeOrder) {
  TableSpec t{"T", {{"I", true}, {"X", true}, {"G", true}, {"S", false}}, {}};
  for (int i = 0; i < 1200; ++i) {
    const int x = i % 101 == 7 ? 2147483647 : i % 89 == 4 ? -2147483647 : (i * 7919) % 53 - 26;
    t.Data.push_back({std::to_string(i), std::to_string(x), std::to_string(i % 3), "s" + std::to_string(i % 7)});
  }
  Create(t);
  struct TopCase {
    const char* Top;  // what follows SELECT
    const char* Rest;
  };
  const TopCase cases[] = {
      {"TOP 10", "I, X FROM T ORDER BY X"},
      {"TOP 10", "I, X FROM T ORDER BY X DESC"},
      {"TOP 25", "S, I FROM T ORDER BY G DESC, X"},
      {"TOP 7, 20", "I, X FROM T ORDER BY X"},
      {"TOP 1", "I FROM T ORDER BY X DESC"},
      // The ordering column is not shown.
      {"TOP 30", "S, G FROM T ORDER BY X, G DESC"},
      {"TOP 15", "I, X FROM T WHERE G = 1 AND I > 100 ORDER BY X DESC"},
      // More rows asked for than there are, and from beyond the last.
      {"TOP 2000", "I, X FROM T WHERE I < 300 ORDER BY X"},
      {"TOP 5, 1500", "I, X FROM T ORDER BY X"},
      {"TOP 0", "I FROM T ORDER BY X"},
  };
  const auto check = [&](const char* When) {
    for (const TopCase& c : cases) {
      const std::string top = std::string("SELECT ") + c.Top + " " + c.Rest;
      SCOPED_TRACE(std::string(When) + ": " + top);
      try {
        long long count = 0, first = 1;
        if (std::sscanf(c.Top, "TOP %lld, %lld", &count, &first) < 1) FAIL();
        const Rows whole = Run(std::string("SELECT ") + c.Rest);
        Rows expected;
        for (size_t i = static_cast<size_t>(first - 1); i < whole.size() && static_cast<long long>(expected.size()) < count;
             ++i)
          expected.push_back(whole[i]);
        EXPECT_EQ(Run(top), expected);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
      }
    }
  };
  check("as inserted");
  // Room made by deleted rows, taken by rows that come after them.
  Run("DELETE FROM T WHERE G = 0 AND I < 600");
  Run("INSERT INTO T SELECT I + 5000, X, G, S FROM T WHERE I >= 1000");
  check("rows moved in");
  // A null in the ordering: the rows come through an index as before.
  Run("UPDATE T SET X = NULL WHERE G = 2 AND I < 400");
  check("a null among the keys");
  Processor.reset();
  Component("T")->DeleteTable();
}

// Groups over a join, whose rows the join sorts by the group's integer
// columns before it keeps them (a null among them leaves the order to an
// index of the join's result): the groups, their order and their
// aggregates are SQLite's.
TEST_F(SqlText, GroupsOverAJoinComeAsSQLiteGivesThem) {
  TableSpec p{"P", {{"ID", true}, {"G", true}, {"H", true}, {"S", false}}, {}};
  TableSpec q{"Q", {{"PID", true}, {"W", true}}, {}};
  for (int i = 0; i < 400; ++i)
    p.Data.push_back({std::to_string(i), std::to_string((i * 37) % 23 - 11), i % 41 == 3 ? N : Cell(std::to_string(i % 5)),
                      "s" + std::to_string(i % 9)});
  for (int i = 0; i < 900; ++i)
    q.Data.push_back({std::to_string((i * 7919) % 430), i % 13 == 0 ? N : Cell(std::to_string(i * 31 % 1000 - 500))});
  Create(p);
  Create(q);
  const QueryCase cases[] = {
      {"SELECT P.G, COUNT(*), SUM(Q.W), MIN(Q.W), MAX(Q.W) FROM Q JOIN P ON P.ID = Q.PID GROUP BY P.G", true},
      {"SELECT P.G, AVG(Q.W) FROM Q JOIN P ON P.ID = Q.PID GROUP BY P.G", true},
      {"SELECT P.G, P.H, COUNT(Q.W) FROM P JOIN Q ON P.ID = Q.PID GROUP BY P.G, P.H", true},
      // A null among the group values.
      {"SELECT P.H, COUNT(*), SUM(Q.W) FROM Q JOIN P ON P.ID = Q.PID GROUP BY P.H", true},
      {"SELECT Q.W, COUNT(*) FROM P JOIN Q ON P.ID = Q.PID WHERE P.G > 0 GROUP BY Q.W HAVING COUNT(*) > 1", true},
      {"SELECT P.H, COUNT(*) FROM P LEFT JOIN Q ON P.ID = Q.PID GROUP BY P.H", true},
      // A text decides: the join's result is indexed.
      {"SELECT P.S, SUM(Q.W) FROM Q JOIN P ON P.ID = Q.PID GROUP BY P.S", true},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      EXPECT_EQ(Run(c.Sql), Lite.Query(c.Lite ? c.Lite : c.Sql));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
  Processor.reset();
  Component("P")->DeleteTable();
  Component("Q")->DeleteTable();
}

struct ErrorCase {
  const char* Sql;
  int32_t Code;
  const char* InMessage;  // a part of the message: the token and its place
};

// A table given an alias answers to the alias only: beside the same table
// without one, the plain name means the unaliased table; on its own, the
// plain name names no table of the query.
TEST_F(SqlText, AnAliasedTableAnswersOnlyToItsAlias) {
  const QueryCase found[] = {
      {"SELECT C.K, X.K FROM C, C X WHERE C.K = X.K + 1", false},
      {"SELECT C.V, X.V FROM C X, C WHERE X.K = C.K AND C.V <> X.V", false},
      {"SELECT C.K, X.V FROM C JOIN C X ON C.K = X.K WHERE C.V = 'x'", false},
      {"SELECT C.K, X.K FROM C LEFT JOIN C X ON X.K = C.K + 3", false},
      {"SELECT C.V FROM C, C X WHERE X.K = 8 ORDER BY C.V", true},
      {"SELECT C.K, COUNT(*) FROM C, C X WHERE X.K = C.K GROUP BY C.K", false},
      {"SELECT C.K FROM C WHERE EXISTS (SELECT * FROM C X WHERE X.K = C.K + 3)", false},
      {"SELECT X.K, A.V FROM C X, A WHERE X.K = A.K", false},
  };
  for (const QueryCase& c : found) {
    SCOPED_TRACE(c.Sql);
    try {
      const Rows got = Run(c.Sql), expected = Lite.Query(c.Sql);
      if (c.Ordered) EXPECT_EQ(got, expected);
      else EXPECT_EQ(Sorted(got), Sorted(expected));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
  // Each fails as the same text with a qualifier naming no table does.
  const std::pair<const char*, int32_t> unknown[] = {
      {"SELECT C.K FROM C X", 30327},
      {"SELECT X.K FROM C X WHERE C.K = 2", 30144},
      {"SELECT X.K FROM C X ORDER BY C.K", 30195},
      {"SELECT X.V, A.V FROM C X, A WHERE C.K = A.K", 30144},
      {"SELECT X.K, A.V FROM C X JOIN A ON C.K = A.K", 20270},
      {"SELECT C.V, A.V FROM C X, A", 10305},
  };
  for (const auto& [sql, code] : unknown) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(Lite.Query(sql), std::runtime_error);
    EXPECT_EQ(CodeOf(sql), code) << LastMessage;
  }
}

TEST_F(SqlText, MalformedTextsFailWithTheirCodeAndPlace) {
  const ErrorCase cases[] = {
      {"", 30145, "Blank SQL command"},
      {" -- nothing\n", 30145, "Blank SQL command"},
      {"ALTER", 30152, "line 1, column 1"},
      {"ALTER INDEX x", 30151, "'INDEX' found at line 1, column 7"},
      {"DROP VIEW v", 30149, "'VIEW' found at line 1, column 6"},
      {"CREATE\n  VIEW v", 30147, "'VIEW' found at line 2, column 3"},
      {"GRANT ALL", 30153, "'GRANT' found at line 1, column 1"},
      {"42", 30154, "'42' found"},
      {"'text'", 30154, "'text' found"},
      {"SELECT K FROM A extra words", 20260, "'words' found at line 1, column 23"},
      {"SELECT K", 30184, "line 1, column 8"},
      {"SELECT K WHERE", 30184, "'WHERE' found at line 1, column 10"},
      {"SELECT K FROM A GROUP K", 30185, "'K' found"},
      {"SELECT K FROM A ORDER K", 30188, "'K' found"},
      {"SELECT TOP x K FROM A", 30158, "'x' found"},
      {"SELECT TOP 1, y K FROM A", 30159, "'y' found"},
      {"SELECT K FROM A ORDER BY 3", 20243, "3"},
      {"SELECT K FROM A ORDER BY Z", 30195, "Z"},
      {"SELECT K FROM A LEFT B", 30171, "'B' found"},
      {"SELECT K FROM A LEFT OUTER B", 30174, "'B' found"},
      {"SELECT K FROM A NATURAL FULL UNION", 30175, "'UNION' found"},
      {"SELECT K FROM A UNION SELECT K INTO X FROM B", 20272, "INTO"},
      // A password written without quotes is never shown, only its place.
      {"SELECT K FROM A PASSWORD s3cret", 30178, "'***' found at line 1, column 26"},
      {"UPDATE A PASSWORD s3cret SET K = 1", 30238, "'***' found at line 1, column 19"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(CodeOf(c.Sql), c.Code) << LastMessage;
    EXPECT_NE(LastMessage.find(c.InMessage), std::string::npos) << LastMessage;
  }
}

TEST_F(SqlText, DuplicateColumnsGetNumberedNamesAndKeepAliases) {
  Run("SELECT K, K, K AS Z, W AS K_2, K FROM B WHERE K = 3");
  TVldTable& result = *Processor->GetResultDataset();
  std::vector<std::string> names;
  for (int32_t i = 0; i < result.FieldCount(); ++i) names.push_back(result.Fields().Fields(i)->FieldName());
  // K_1 is the first free number; K_2 is taken by an alias, so the last
  // duplicate becomes K_3.
  EXPECT_EQ(names, (std::vector<std::string>{"K", "K_1", "Z", "K_2", "K_3"}));
}

TEST_F(SqlText, TopGivesTheRowCountFromTheFirstRowAndTakesParameters) {
  EXPECT_EQ(Run("SELECT TOP 2 W FROM B ORDER BY W").size(), 2u);
  EXPECT_EQ(Run("SELECT TOP 2, 3 W FROM B ORDER BY W"), (Rows{{"b4"}, {"b5"}}));
  Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  Processor->GetParams().AddCreated()->SetDataAsString("3");
  Processor->PrepareStatement("SELECT TOP ? W FROM B ORDER BY W");
  Processor->OpenQuery();
  EXPECT_EQ(Read(*Processor->GetResultDataset()), (Rows{{"b2"}, {"b3"}, {"b4"}}));
}

TEST_F(SqlText, OnlyTheLastCommandsResultIsHandedBack) {
  EXPECT_EQ(Run("SELECT K FROM A WHERE K = 1; SELECT W FROM B WHERE K = 3"), (Rows{{"b3"}}));
  EXPECT_EQ(Processor->GetRowsAffected(), 0);
  EXPECT_TRUE(Processor->GetReadOnlyResult());
  // A text that begins with a parenthesis is a query expression.
  EXPECT_EQ(Sorted(Run("(SELECT K FROM A WHERE K < 3) UNION SELECT K FROM B WHERE K = 4")),
            (Rows{{"1"}, {"2"}, {"4"}}));
}

// A data statement run on both engines, then the table compared.
struct ChangeCase {
  const char* Sql;
  int64_t RowsAffected;
  const char* Check;
  const char* Lite = nullptr;  // SQLite's text where the dialects differ
};

TEST_F(SqlText, DataStatementsChangeTheRowsAsSQLiteDoes) {
  const ChangeCase cases[] = {
      {"INSERT INTO B (K, W) VALUES (10, 'b10'), (11, 'b11')", 2, "SELECT * FROM B"},
      {"INSERT INTO B VALUES (12, 'b12')", 1, "SELECT * FROM B"},
      {"INSERT INTO B (W) VALUES ('only')", 1, "SELECT * FROM B"},
      {"INSERT INTO B SELECT K, V FROM C WHERE K > 4", 2, "SELECT * FROM B"},
      {"INSERT INTO B (W, K) SELECT V, K + 100 FROM A WHERE K < 3", 3, "SELECT * FROM B"},
      {"INSERT INTO B SELECT * FROM B", 6, "SELECT * FROM B"},
      // Rows written earlier by the statement are not seen by its query,
      // also where only a nested query reads the target.
      {"INSERT INTO B SELECT K, V FROM C WHERE NOT EXISTS (SELECT * FROM B WHERE B.W = C.V)", 6, "SELECT * FROM B"},
      {"INSERT INTO B SELECT K, V FROM C WHERE K > 1", 4, "SELECT * FROM B"},
      {"INSERT INTO B (W, K) SELECT V, K FROM C WHERE V <> 'x'", 5, "SELECT * FROM B"},
      {"INSERT INTO B SELECT K, V FROM C ORDER BY V", 6, "SELECT * FROM B"},
      {"UPDATE B SET W = 'x' WHERE K = 5", 2, "SELECT * FROM B"},
      {"UPDATE B SET B.K = K + 1, W = W || '!' WHERE K > 2", 4, "SELECT * FROM B",
       "UPDATE B SET K = K + 1, W = W || '!' WHERE K > 2"},
      {"UPDATE B SET W = (SELECT MAX(V) FROM C WHERE C.K = 5) WHERE K < 4", 2, "SELECT * FROM B"},
      {"UPDATE B SET K = 0", 6, "SELECT * FROM B"},
      {"UPDATE B SET W = (SELECT MAX(V) FROM C WHERE C.K = B.K)", 6, "SELECT * FROM B"},
      {"UPDATE B SET K = K * 10, W = W || K WHERE K > 2", 4, "SELECT * FROM B"},
      {"DELETE FROM B WHERE K = 5", 2, "SELECT * FROM B"},
      {"DELETE FROM B WHERE K IN (SELECT K FROM A WHERE V LIKE 'a%')", 4, "SELECT * FROM B"},
      {"DELETE FROM B", 6, "SELECT * FROM B"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TearDown();
    Lite.Exec("DROP TABLE A; DROP TABLE B; DROP TABLE C");
    SetUp();
    try {
      Run(c.Sql);
      EXPECT_EQ(Processor->GetRowsAffected(), c.RowsAffected);
      Lite.Exec(c.Lite ? c.Lite : c.Sql);
      EXPECT_EQ(Sorted(Run(c.Check)), Sorted(Lite.Query(c.Check)));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
}

TEST_F(SqlText, EveryValuesRowMustMatchTheColumnList) {
  // The second row is short: nothing of the statement is written.
  EXPECT_EQ(CodeOf("INSERT INTO B (K, W) VALUES (20, 'ok'), (21)"), 20259);
  EXPECT_NE(LastMessage.find("2 <> 1. Found at line 1, column 41"), std::string::npos) << LastMessage;
  EXPECT_EQ(CodeOf("INSERT INTO B (K, W) VALUES (20, 'ok', 3)"), 20259);
  EXPECT_EQ(Run("SELECT K FROM B WHERE K >= 20"), Rows{});
}

// A text run again and again on one processor takes each run's parameter
// values as a fresh text given them would, whatever their kinds: the rows
// of each run are also written to SQLite as literals and the tables
// compared at the end.
TEST_F(SqlText, ATextRunAgainTakesEachRunsParameterValues) {
  struct Value {
    enum { Integer, Text, Double, Null } Kind;
    const char* Literal;  // as SQLite reads it
  };
  struct RunCase {
    const char* Sql;  // "?" for each value, in order
    std::vector<Value> Values;
    const char* Lite;  // SQLite's text with the values put in
  };
  const auto give = [](TVldSQLParam& P, const Value& V) {
    P.Clear();
    switch (V.Kind) {
      case Value::Integer: P.SetDataAsSignedInt32(std::stoi(V.Literal)); break;
      case Value::Text: P.SetDataAsString(V.Literal); break;
      case Value::Double: P.SetDataAsDouble(std::stod(V.Literal)); break;
      case Value::Null: P.Clear(bftSignedInt32); break;
    }
  };
  const RunCase runs[] = {
      {"INSERT INTO B VALUES (?, ?)", {{Value::Integer, "20"}, {Value::Text, "x20"}}, "INSERT INTO B VALUES (20, 'x20')"},
      {"INSERT INTO B VALUES (?, ?)", {{Value::Integer, "21"}, {Value::Text, "x21"}}, "INSERT INTO B VALUES (21, 'x21')"},
      // The kinds change: the text is parsed again for them.
      {"INSERT INTO B VALUES (?, ?)", {{Value::Double, "22"}, {Value::Null, "NULL"}}, "INSERT INTO B VALUES (22, NULL)"},
      {"INSERT INTO B VALUES (?, ?)", {{Value::Null, "NULL"}, {Value::Text, "x24"}}, "INSERT INTO B VALUES (NULL, 'x24')"},
      {"INSERT INTO B VALUES (?, ?)", {{Value::Null, "NULL"}, {Value::Text, "x25"}}, "INSERT INTO B VALUES (NULL, 'x25')"},
      {"INSERT INTO B VALUES (?, ?)", {{Value::Double, "26"}, {Value::Null, "NULL"}}, "INSERT INTO B VALUES (26, NULL)"},
      {"INSERT INTO B VALUES (?, ?)", {{Value::Integer, "27"}, {Value::Text, "x27"}}, "INSERT INTO B VALUES (27, 'x27')"},
      // A parameter inside an expression, and literals beside parameters.
      {"INSERT INTO B VALUES (? + 100, 'e')", {{Value::Integer, "1"}}, "INSERT INTO B VALUES (101, 'e')"},
      {"INSERT INTO B VALUES (? + 100, 'e')", {{Value::Integer, "2"}}, "INSERT INTO B VALUES (102, 'e')"},
      {"INSERT INTO B (W, K) VALUES (?, -3), ('lit', ?)", {{Value::Text, "m1"}, {Value::Integer, "30"}},
       "INSERT INTO B (W, K) VALUES ('m1', -3), ('lit', 30)"},
      {"INSERT INTO B (W, K) VALUES (?, -3), ('lit', ?)", {{Value::Text, "m2"}, {Value::Integer, "31"}},
       "INSERT INTO B (W, K) VALUES ('m2', -3), ('lit', 31)"},
      // A parameter that names the table is read while parsing.
      {"INSERT INTO ? (K) VALUES (?)", {{Value::Text, "B"}, {Value::Integer, "40"}}, "INSERT INTO B (K) VALUES (40)"},
      {"INSERT INTO ? (K) VALUES (?)", {{Value::Text, "C"}, {Value::Integer, "41"}}, "INSERT INTO C (K) VALUES (41)"},
      // Queries take their new values too.
      {"INSERT INTO B SELECT K, V FROM C WHERE K = ?", {{Value::Integer, "2"}},
       "INSERT INTO B SELECT K, V FROM C WHERE K = 2"},
      {"INSERT INTO B SELECT K, V FROM C WHERE K = ?", {{Value::Integer, "8"}},
       "INSERT INTO B SELECT K, V FROM C WHERE K = 8"},
  };
  Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  for (const RunCase& run : runs) {
    SCOPED_TRACE(std::string(run.Sql) + " / " + run.Lite);
    Processor->PrepareStatement(run.Sql);
    TVldSQLParams& params = Processor->GetParams();
    while (params.GetCount() < static_cast<int32_t>(run.Values.size())) params.AddCreated();
    for (size_t i = 0; i < run.Values.size(); ++i) give(*params.GetValue(static_cast<int32_t>(i)), run.Values[i]);
    try {
      Processor->OpenQuery();
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
    Lite.Exec(run.Lite);
  }
  for (const char* check : {"SELECT * FROM B", "SELECT * FROM C"}) EXPECT_EQ(Sorted(Run(check)), Sorted(Lite.Query(check)));

  // Named parameters made anew for every run, as the query component
  // gives them; one missing fails as a fresh text would, writing nothing.
  Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  Processor->PrepareStatement("INSERT INTO B (W, K) VALUES (:w, :k)");
  for (int32_t k = 50; k < 53; ++k) {
    TVldSQLParams& params = Processor->GetParams();
    params.Clear();
    TVldSQLParam* w = params.AddCreated();
    w->Name = "w";
    w->SetDataAsString("n" + std::to_string(k));
    TVldSQLParam* key = params.AddCreated();
    key->Name = "K";
    key->SetDataAsSignedInt32(k);
    Processor->OpenQuery();
    EXPECT_EQ(Processor->GetRowsAffected(), 1);
  }
  Processor->GetParams().Clear();
  Processor->GetParams().AddCreated()->Name = "w";
  try {
    Processor->OpenQuery();
    ADD_FAILURE() << "a missing parameter was not noticed";
  } catch (const EVldException& E) {
    EXPECT_EQ(E.GetNativeError(), 30358);
  }
  EXPECT_EQ(Run("SELECT K, W FROM B WHERE K BETWEEN 50 AND 59 ORDER BY K"), (Rows{{"50", "n50"}, {"51", "n51"}, {"52", "n52"}}));
}

// A prepared INSERT keeps its table open from one run to the next, so its
// columns cannot change under it: a change made elsewhere is refused with
// the engine's code until the statement goes, and an INSERT prepared after
// it answers to the new columns.
TEST_F(SqlText, APreparedInsertKeepsItsColumnsUntilItGoes) {
  auto insert = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  insert->GetParams().AddCreated();
  insert->GetParams().AddCreated();
  insert->PrepareStatement("INSERT INTO C VALUES (?, ?)");
  for (int32_t k = 60; k < 62; ++k) {
    insert->GetParams().GetValue(0)->SetDataAsSignedInt32(k);
    insert->GetParams().GetValue(1)->SetDataAsString("v" + std::to_string(k));
    insert->OpenQuery();
  }
  EXPECT_EQ(CodeOf("ALTER TABLE C DROP (V)"), 30265);
  insert->GetParams().GetValue(0)->SetDataAsSignedInt32(62);
  insert->OpenQuery();
  insert.reset();
  EXPECT_EQ(CodeOf("ALTER TABLE C DROP (V)"), 0);
  insert = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  insert->GetParams().AddCreated()->SetDataAsSignedInt32(63);
  insert->GetParams().AddCreated()->SetDataAsString("v63");
  insert->PrepareStatement("INSERT INTO C VALUES (?, ?)");
  int32_t code = 0;
  try {
    insert->OpenQuery();
  } catch (const EVldException& E) {
    code = E.GetNativeError();
  }
  EXPECT_EQ(code, 20259);
  EXPECT_EQ(Run("SELECT * FROM C WHERE K >= 60 ORDER BY K"), (Rows{{"60"}, {"61"}, {"62"}}));
}

// Each new row of an INSERT starts from the table's defaults, whatever the
// row before it, an earlier run of the same prepared text or another
// statement on the same table set: a constant default is there, a column
// without one is null, a computed default is computed for every row.
TEST_F(SqlText, EveryInsertedRowStartsFromTheTablesDefaults) {
  // A clock a second further on at every reading: the time default of each
  // row is a time of its own.
  class TickingClock final : public platform::Clock {
  public:
    uint32_t TickCount() override { return 0; }
    void Sleep(uint32_t) override {}
    platform::TDateTime NowUtc() override { return 45000.0 + static_cast<double>(++Seconds) / 86400.0; }
    platform::TDateTime NowLocal() override { return NowUtc(); }

  private:
    int64_t Seconds = 0;
  } clock;
  platform::ClockScope clockScope(clock);
  ASSERT_EQ(CodeOf("CREATE TABLE D (ID INTEGER, N INTEGER DEFAULT 7, S VARCHAR(10) DEFAULT 'dflt', X INTEGER, "
                   "R VARCHAR(12) DEFAULT 'CURRENT_TIME')"),
            0)
      << LastMessage;
  auto prepared = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  prepared->GetParams().AddCreated();
  prepared->GetParams().AddCreated();
  prepared->PrepareStatement("INSERT INTO D (ID, X) VALUES (?, ?)");
  auto runPrepared = [&](int32_t Id, std::optional<int32_t> X) {
    prepared->GetParams().GetValue(0)->SetDataAsSignedInt32(Id);
    if (X) prepared->GetParams().GetValue(1)->SetDataAsSignedInt32(*X);
    else prepared->GetParams().GetValue(1)->SetNull();
    prepared->OpenQuery();
  };
  const char* statements[] = {
      "INSERT INTO D (ID, N, S, X) VALUES (1, 1, 'one', 10), (2, NULL, NULL, NULL), (3, 3, 'three', 30)",
      "INSERT INTO D (ID) VALUES (4), (5)",
      "INSERT INTO D (ID, X, S) SELECT K + 5, K, W FROM B WHERE K < 4",  // 7, 8
      "INSERT INTO D (ID) SELECT K + 10 FROM B WHERE K >= 4",           // 14, 15, 15
  };
  EXPECT_EQ(CodeOf(statements[0]), 0) << LastMessage;
  runPrepared(20, 200);
  runPrepared(21, std::nullopt);
  EXPECT_EQ(CodeOf(statements[1]), 0) << LastMessage;
  EXPECT_EQ(CodeOf(statements[2]), 0) << LastMessage;
  runPrepared(22, 220);
  EXPECT_EQ(CodeOf(statements[3]), 0) << LastMessage;
  runPrepared(23, std::nullopt);
  prepared.reset();
  EXPECT_EQ(Run("SELECT ID, N, S, X FROM D ORDER BY ID, S"),
            (Rows{{"1", "1", "one", "10"},
                  {"2", "NULL", "NULL", "NULL"},
                  {"3", "3", "three", "30"},
                  {"4", "7", "dflt", "NULL"},
                  {"5", "7", "dflt", "NULL"},
                  {"7", "7", "b2", "2"},
                  {"8", "7", "b3", "3"},
                  {"14", "7", "dflt", "NULL"},
                  {"15", "7", "dflt", "NULL"},
                  {"15", "7", "dflt", "NULL"},
                  {"20", "7", "dflt", "200"},
                  {"21", "7", "dflt", "NULL"},
                  {"22", "7", "dflt", "220"},
                  {"23", "7", "dflt", "NULL"}}));
  // The computed default is computed for each row.
  const Rows counted = Run("SELECT COUNT(*), COUNT(DISTINCT R) FROM D WHERE R IS NOT NULL");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0], (Row{"14", "14"}));
  EXPECT_EQ(CodeOf("DROP TABLE D"), 0);
}

TEST_F(SqlText, CommandsBeforeAFaultyOneHaveRun) {
  EXPECT_EQ(CodeOf("INSERT INTO B VALUES (30, 'x'); SELECT FROM"), 30160);
  EXPECT_EQ(Run("SELECT W FROM B WHERE K = 30"), (Rows{{"x"}}));
  // An INSERT then a SELECT: the rows of the INSERT, the SELECT's result.
  EXPECT_EQ(Run("INSERT INTO B VALUES (31, 'y'); SELECT W FROM B WHERE K > 29 ORDER BY K"), (Rows{{"x"}, {"y"}}));
  EXPECT_EQ(Processor->GetRowsAffected(), 1);
  // A run whose last command is an INSERT hands back no result.
  Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  Processor->PrepareStatement("SELECT * FROM B; INSERT INTO B VALUES (32, 'z')");
  EXPECT_EQ(Processor->OpenQuery(), nullptr);
  EXPECT_EQ(Processor->GetResultDataset(), nullptr);
}

TEST_F(SqlText, SchemaStatementsMakeTablesThatQueriesUse) {
  const char* script =
      "CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(12) NOT NULL, N INTEGER DEFAULT 5, "
      "UNIQUE INDEX BYNAME (NAME DESC NOCASE));"
      "INSERT INTO T (ID, NAME) VALUES (1, 'one'), (2, 'two');"
      "INSERT INTO T VALUES (3, 'three', 7)";
  Run(script);
  Lite.Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(12) NOT NULL, N INTEGER DEFAULT 5);"
            "INSERT INTO T (ID, NAME) VALUES (1, 'one'), (2, 'two'); INSERT INTO T VALUES (3, 'three', 7)");
  EXPECT_EQ(Run("SELECT * FROM T ORDER BY ID"), Lite.Query("SELECT * FROM T ORDER BY ID"));
  // The unique index refuses a second 'ONE' and the required column a
  // missing name.
  EXPECT_NE(CodeOf("INSERT INTO T VALUES (4, 'ONE', 1)"), 0);
  EXPECT_NE(CodeOf("INSERT INTO T (ID) VALUES (5)"), 0);
  EXPECT_EQ(CodeOf("CREATE TABLE T (X INTEGER)"), 30247);
  EXPECT_EQ(CodeOf("CREATE TABLE IF NOT EXISTS T (X INTEGER)"), 0);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{"3"}}));
  EXPECT_EQ(CodeOf("CREATE INDEX BYN ON T (N DESC)"), 0);
  EXPECT_EQ(Run("SELECT ID FROM T WHERE N > 4 ORDER BY N DESC, ID"), (Rows{{"3"}, {"1"}, {"2"}}));
  EXPECT_EQ(CodeOf("DROP INDEX T.BYN"), 0);
  EXPECT_EQ(CodeOf("TRUNCATE TABLE T"), 0);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{"0"}}));
  EXPECT_EQ(CodeOf("DROP TABLE T"), 0);
  // Dropping a table that is not there is no error.
  EXPECT_EQ(CodeOf("DROP TABLE T"), 0);
  EXPECT_EQ(CodeOf("DROP TABLE IF EXISTS T"), 0);
  EXPECT_EQ(CodeOf("SELECT * FROM T"), 10303);
}

TEST_F(SqlText, MalformedSchemaStatementsFailWithTheirCode) {
  const ErrorCase cases[] = {
      {"CREATE TABLE U (S VARCHAR)", 30233, "')' found"},
      {"CREATE TABLE U (S NOSUCHTYPE)", 30232, "'NOSUCHTYPE' at line 1, column 19"},
      {"CREATE TABLE U ()", 30227, "')' found"},
      {"CREATE TABLE U (A INTEGER NOT 5)", 2011, "'5' found"},
      {"CREATE TABLE U (A INTEGER) extra", 30246, "'extra' found"},
      {"CREATE TABLE IF EXISTS U (A INTEGER)", 30486, "'EXISTS' found"},
      {"DROP TABLE IF U", 30485, "'U' found"},
      {"DROP TABLE A B C", 30246, "'C' found"},
      {"CREATE INDEX I T (K)", 30271, "'T' found"},
      {"START WORK", 30460, "'WORK' found"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(CodeOf(c.Sql), c.Code) << LastMessage;
    EXPECT_NE(LastMessage.find(c.InMessage), std::string::npos) << LastMessage;
  }
}

TEST_F(SqlText, RollbackOnTheInMemoryDatabaseIsRefusedAndTheTransactionKeepsWhatItWrote) {
  // The in-memory engine changes its records at once and keeps no copy of
  // what they held: ROLLBACK says so instead of reporting an undo.
  EXPECT_EQ(CodeOf("START TRANSACTION; INSERT INTO B VALUES (40, 'kept'); DELETE FROM B WHERE K = 2; ROLLBACK"),
            20306);
  EXPECT_EQ(Run("SELECT K FROM B WHERE K = 40 OR K = 2"), (Rows{{"40"}}));
  EXPECT_EQ(CodeOf("COMMIT"), 20229) << "the transaction is over";
  Run("START TRANSACTION; INSERT INTO B VALUES (41, 'kept'); COMMIT FLUSH");
  EXPECT_EQ(Run("SELECT W FROM B WHERE K = 41"), (Rows{{"kept"}}));
}

TEST_F(SqlText, AlterTableChangesColumnsAndKeepsRows) {
  Run("CREATE TABLE T (ID INTEGER, NAME VARCHAR(8)); INSERT INTO T VALUES (1, 'one'), (2, 'two')");
  EXPECT_EQ(CodeOf("ALTER TABLE T ADD (N INTEGER DEFAULT 3, IF NOT EXISTS NAME VARCHAR(8))"), 0) << LastMessage;
  // Rows there before take the new column's default.
  EXPECT_EQ(Run("SELECT ID, NAME, N FROM T ORDER BY ID"), (Rows{{"1", "one", "3"}, {"2", "two", "3"}}));
  EXPECT_EQ(CodeOf("ALTER TABLE T ADD (NAME INTEGER)"), 30265);
  EXPECT_NE(LastMessage.find("already exists"), std::string::npos) << LastMessage;
  EXPECT_EQ(CodeOf("ALTER TABLE T MODIFY (NAME VARCHAR(20))"), 0) << LastMessage;
  EXPECT_EQ(CodeOf("INSERT INTO T VALUES (3, 'a longer name', 0)"), 0) << LastMessage;
  EXPECT_EQ(CodeOf("ALTER TABLE T DROP (N)"), 0) << LastMessage;
  // An unknown column leaves the table as it was.
  EXPECT_EQ(CodeOf("ALTER TABLE T DROP (NOPE)"), 30265);
  EXPECT_NE(LastMessage.find("'NOPE' not found"), std::string::npos) << LastMessage;
  EXPECT_EQ(CodeOf("ALTER TABLE T RENAME COLUMN NAME TO LABEL"), 0) << LastMessage;
  EXPECT_EQ(Run("SELECT * FROM T ORDER BY ID"), (Rows{{"1", "one"}, {"2", "two"}, {"3", "a longer name"}}));
  EXPECT_EQ(CodeOf("RENAME TABLE T TO T2"), 0) << LastMessage;
  EXPECT_EQ(CodeOf("RENAME T2 TO T3"), 0) << LastMessage;
  EXPECT_EQ(Run("SELECT LABEL FROM T3 WHERE ID = 2"), (Rows{{"two"}}));
  EXPECT_EQ(CodeOf("ALTER TABLE T3 RENAME TO T"), 0) << LastMessage;
  EXPECT_EQ(CodeOf("ALTER TABLE T WIDEN (X)"), 30253);
  EXPECT_EQ(CodeOf("DROP TABLE T"), 0);
}

TEST_F(SqlText, SelectIntoWritesTheResultToANewTable) {
  const char* cases[] = {
      "SELECT * INTO N FROM A WHERE K > 2",
      "SELECT K, V INTO MEMORY N FROM A WHERE K > 2",
      "SELECT DISTINCT K, V INTO N FROM A WHERE K > 2 ORDER BY K",
      "SELECT * INTO N FROM (SELECT K, V FROM A WHERE K > 2 UNION ALL SELECT K, V FROM C WHERE K > 7) s",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(CodeOf(sql), 0) << LastMessage;
    EXPECT_EQ(Sorted(Run("SELECT K, V FROM N")), Sorted(Lite.Query(
        std::string(sql).find("UNION") != std::string::npos
            ? "SELECT K, V FROM A WHERE K > 2 UNION ALL SELECT K, V FROM C WHERE K > 7"
            : "SELECT K, V FROM A WHERE K > 2")));
    Processor.reset();
    EXPECT_EQ(CodeOf("DROP TABLE N"), 0) << LastMessage;
  }
}

// A text read from a wider column and written into a narrower one fits by
// its own length, not by the wider column's room: INSERT ... SELECT, UPDATE
// from a column of the row or from a query, and a parameter holding a
// column's value, for every text type. A text longer than its column is
// refused (20056) and nothing of its statement is written. Where the value
// fits, the table is what SQLite makes of the same statements.
TEST_F(SqlText, ATextFromAWiderColumnFitsANarrowerOneByItsOwnLength) {
  const char* tables =
      "CREATE TABLE E (K INTEGER, W VARCHAR(10), F CHAR(10), WW WIDEVARCHAR(10), WF WIDECHAR(10));"
      "INSERT INTO E VALUES (1, 'b2', 'b2', 'b2', 'b2'), (2, 'abcdefgh', 'abcdefgh', 'abcdefgh', 'abcdefgh'),"
      " (3, 'abcdefghij', 'abcdefghij', 'abcdefghij', 'abcdefghij');"
      "CREATE TABLE D (K INTEGER, S VARCHAR(8), C CHAR(8), WS WIDEVARCHAR(8), WC WIDECHAR(8), W VARCHAR(10),"
      " WW WIDEVARCHAR(10));"
      "INSERT INTO D (K, W, WW) SELECT K, W, WW FROM E";
  Run(tables);
  Lite.Exec(tables);
  struct Case {
    const char* Sql;
    int32_t Code;
  };
  const Case cases[] = {
      {"INSERT INTO D (K, S) SELECT K + 10, W FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, C) SELECT K + 20, F FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, WS) SELECT K + 30, WW FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, WC) SELECT K + 40, WF FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, S, C, WS, WC) SELECT K + 50, F, W, WF, WW FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, S, WS) SELECT K + 60, UPPER(W), LOWER(WW) FROM E WHERE K < 3", 0},
      {"INSERT INTO D (K, S) SELECT K + 70, W FROM E WHERE K = 3", 20056},
      {"INSERT INTO D (K, C) SELECT K + 70, F FROM E WHERE K = 3", 20056},
      {"INSERT INTO D (K, WS) SELECT K + 70, WW FROM E WHERE K = 3", 20056},
      {"INSERT INTO D (K, WC) SELECT K + 70, WF FROM E WHERE K = 3", 20056},
      {"INSERT INTO D (K, S) VALUES (70, 'abcdefghi')", 20056},
      {"UPDATE D SET S = W, C = W, WS = WW, WC = WW WHERE K < 3", 0},
      {"UPDATE D SET S = W WHERE K = 3", 20056},
      {"UPDATE D SET WS = WW WHERE K = 3", 20056},
      {"UPDATE D SET S = (SELECT F FROM E WHERE E.K = D.K - 10), WS = (SELECT WF FROM E WHERE E.K = D.K - 10)"
       " WHERE K BETWEEN 11 AND 12",
       0},
      {"UPDATE D SET S = (SELECT W FROM E WHERE K = 3) WHERE K = 1", 20056},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(CodeOf(c.Sql), c.Code) << LastMessage;
    if (c.Code == 0) Lite.Exec(c.Sql);
    EXPECT_EQ(Sorted(Run("SELECT * FROM D")), Sorted(Lite.Query("SELECT * FROM D")));
  }

  // Parameters holding the values of E's wider columns, as read from them.
  auto source = Component("E");
  source->Open();
  Processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  Processor->PrepareStatement("INSERT INTO D (K, S, C, WS, WC) VALUES (?, ?, ?, ?, ?)");
  for (source->First(); !source->Eof(); source->Next()) {
    TVldSQLParams& params = Processor->GetParams();
    while (params.GetCount() < 5) params.AddCreated();
    for (int32_t i = 0; i < 5; ++i) source->GetFieldValue(*params.GetValue(i), i, false);
    const int32_t key = params.GetValue(0)->GetDataAsSignedInt32();
    params.GetValue(0)->SetDataAsSignedInt32(key + 80);
    int32_t code = 0;
    try {
      Processor->OpenQuery();
    } catch (const EVldException& E) {
      code = E.GetNativeError();
    }
    SCOPED_TRACE(key);
    EXPECT_EQ(code, key < 3 ? 0 : 20056);
  }
  source.reset();
  Lite.Exec("INSERT INTO D (K, S, C, WS, WC) SELECT K + 80, W, F, WW, WF FROM E WHERE K < 3");
  EXPECT_EQ(Sorted(Run("SELECT * FROM D")), Sorted(Lite.Query("SELECT * FROM D")));
  Processor.reset();
  Run("DROP TABLE D; DROP TABLE E");
}

// A column shown beside groups that it is not one of, or a group column
// that is not there, is refused, and the message names it.
TEST_F(SqlText, AColumnOutsideTheGroupsIsRefusedByName) {
  const struct {
    const char* Sql;
    int32_t Code;
    const char* Named;
  } cases[] = {
      {"SELECT K, V FROM A GROUP BY K", 10342, "Field name = 'V'"},
      {"SELECT x.K, y.W, COUNT(*) FROM A x JOIN B y ON x.K = y.K GROUP BY x.K", 10342, "Field name = 'W'"},
      {"SELECT s.K, s.V FROM (SELECT K, V FROM C) s GROUP BY s.K", 10342, "Field name = 'V'"},
      {"SELECT COUNT(*) FROM A GROUP BY K, NOPE", 20245, "FieldName = 'NOPE', i = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(CodeOf(c.Sql), c.Code);
    EXPECT_NE(LastMessage.find(c.Named), std::string::npos) << LastMessage;
    EXPECT_EQ(LastMessage.find("%"), std::string::npos) << LastMessage;
  }
}

// A column named without its table, from a query in FROM that joins two
// tables, is the query's column of that name, as it is named with the
// query's alias: the other table's column of the same name, left out of
// the query's list, does not answer beside it (in grouping, ordering,
// HAVING, WHERE), whichever side of an outer join the list takes.
TEST_F(SqlText, AnUnqualifiedColumnOfAJoinInFromIsTheQuerysColumn) {
  const char* cases[] = {
      "SELECT K, COUNT(*) FROM (SELECT x.K FROM A x JOIN B y ON x.K = y.K) s GROUP BY K",
      "SELECT K, COUNT(*) FROM (SELECT x.K FROM A x, C y WHERE x.K = y.K) s GROUP BY K",
      "SELECT K, COUNT(*) FROM (SELECT x.K AS K FROM A x JOIN B y ON x.K = y.K) s GROUP BY K",
      "SELECT K, COUNT(*) FROM (SELECT x.K FROM A x JOIN B y ON x.K = y.K) s GROUP BY K HAVING K > 2",
      "SELECT K, COUNT(*) FROM (SELECT y.K FROM A x LEFT JOIN B y ON x.K = y.K) s GROUP BY K",
      "SELECT K, COUNT(*) FROM (SELECT y.K FROM A x FULL JOIN B y ON x.K = y.K) s GROUP BY K HAVING COUNT(*) > 1",
      "SELECT K, COUNT(*) FROM (SELECT x.K FROM A x LEFT JOIN B y ON x.K = y.K) s GROUP BY K",
      "SELECT K FROM (SELECT y.K FROM A x LEFT JOIN B y ON x.K = y.K) s WHERE K IS NULL",
      "SELECT K FROM (SELECT x.K FROM A x JOIN B y ON x.K = y.K) s WHERE K > 2",
      "SELECT MAX(K), COUNT(K) FROM (SELECT y.K FROM A x RIGHT JOIN B y ON x.K = y.K) s",
  };
  // Ordered by the column: in SQLite's order.
  const char* ordered[] = {
      "SELECT K FROM (SELECT y.K FROM A x RIGHT JOIN B y ON x.K = y.K) s ORDER BY K",
      "SELECT K, W FROM (SELECT x.K, y.W FROM A x JOIN B y ON x.K = y.K) s ORDER BY K DESC, W",
      "SELECT K, COUNT(*) FROM (SELECT y.K FROM A x JOIN B y ON x.K = y.K) s GROUP BY K ORDER BY K DESC",
  };
  for (const char* sql : ordered) {
    SCOPED_TRACE(sql);
    Rows got;
    try {
      got = Run(sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    EXPECT_EQ(got, Lite.Query(sql));
  }
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    Rows got;
    try {
      got = Run(sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
  }
}

// Chains of IN nested 1 to 12 deep, on a small table and on a larger one:
// each level needs nothing of the levels around it, so each runs once for
// the statement however deep it lies, and every depth gives SQLite's rows.
// (A level computed again for every parse or row of the levels above it
// makes the deeper chains take minutes.)
TEST_F(SqlText, NestedInChainsOfAnyDepthGiveSQLitesRows) {
  std::string large = "CREATE TABLE L (K INTEGER, V VARCHAR(10)); INSERT INTO L VALUES ";
  for (int i = 0; i < 600; ++i)
    large += (i ? ", (" : "(") + (i % 50 == 7 ? std::string("NULL") : std::to_string(i * 37 % 211)) + ", 'l" +
             std::to_string(i % 9) + "')";
  ASSERT_EQ(CodeOf(large), 0) << LastMessage;
  Lite.Exec(large);
  for (const char* table : {"A", "L"}) {
    for (int depth = 1; depth <= 12; ++depth) {
      // Each level drops one key and keeps or leaves out the next level's
      // keys; the deepest keeps a range.
      // (A null key fails the <> of its level in both dialects; a NOT IN
      // reads no null.) SQLite's parser does not take the deeper chains
      // whole: it gets each level's keys as a table of their own.
      std::string chain = std::string("K < ") + std::to_string(table[0] == 'A' ? 6 : 180);
      std::string lite = chain;
      for (int level = depth; level >= 1; --level) {
        const bool keepOut = level % 3 == 2;
        const std::string head = "K <> " + std::to_string(level * 13 % (table[0] == 'A' ? 7 : 200)) + " AND K " +
                                 (keepOut ? "NOT " : "") + "IN (SELECT K FROM ";
        const std::string nulls = keepOut ? "K IS NOT NULL AND " : "";
        chain = head + table + " WHERE " + nulls + chain + ")";
        const std::string keys = "S" + std::to_string(level);
        Lite.Exec("DROP TABLE IF EXISTS " + keys + "; CREATE TABLE " + keys + " AS SELECT K FROM " + table +
                  " WHERE " + nulls + lite);
        lite = head + keys + ")";
      }
      const std::string sql = std::string("SELECT K, V FROM ") + table + " WHERE " + chain;
      SCOPED_TRACE(sql);
      Rows got;
      ASSERT_NO_THROW(got = Run(sql));
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(std::string("SELECT K, V FROM ") + table + " WHERE " + lite)));
    }
  }
  Processor.reset();
  EXPECT_EQ(CodeOf("DROP TABLE L"), 0) << LastMessage;
}

// An IN of an integer over a nested query's keys of another kind, or with
// nulls among them, gives SQLite's rows as one over integer keys does.
TEST_F(SqlText, InOverNestedKeysOfEveryKindGivesSQLitesRows) {
  const std::string make = "CREATE TABLE M (F FLOAT, I INTEGER, J SMALLINT); INSERT INTO M VALUES (2.0, 2, 3), "
                           "(5.5, NULL, 5), (NULL, 7, NULL), (3.0, 3, 1)";
  ASSERT_EQ(CodeOf(make), 0) << LastMessage;
  Lite.Exec(make);
  for (const char* sql : {"SELECT K FROM A WHERE K IS NOT NULL AND K IN (SELECT F FROM M)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K IN (SELECT I FROM M)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K IN (SELECT J FROM M)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K NOT IN (SELECT I FROM M WHERE I IS NOT NULL)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K NOT IN (SELECT F FROM M WHERE F IS NOT NULL)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K + 0.5 IN (SELECT F FROM M)",
                          "SELECT K FROM A WHERE K IS NOT NULL AND K IN (SELECT I + J FROM M)"}) {
    SCOPED_TRACE(sql);
    Rows got;
    ASSERT_NO_THROW(got = Run(sql));
    EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
  }
  Processor.reset();
  EXPECT_EQ(CodeOf("DROP TABLE M"), 0) << LastMessage;
}

// IN over a nested query that needs nothing of the enclosing row: its
// keys are read once and each row's value is looked for among them. Keys
// and values of every integer width (the other side of another width,
// beyond its range too) and of fractions, duplicates, nulls on either
// side, an empty answer, NOT IN, IN under OR and NOT, against SQLite; a
// null among the keys leaves NOT IN as a list of the same values leaves
// it; and a prepared text run again after the nested query's table
// changed.
TEST_F(SqlText, InOverAnUncorrelatedQueryTestsEachValueAsSQLiteDoes) {
  struct TypeCase {
    const char* KeyType;    // of S.K, the nested query's column
    const char* ValueType;  // of P.K, the values looked for
    const char* Keys;       // S.K, numbered from 1
    const char* Values;     // P.K, numbered from 1
  };
  const TypeCase types[] = {
      {"INTEGER", "INTEGER", "7, -5, 7, NULL, 0, 2147483647, -5", "7, -5, 6, NULL, 2147483647, 0, -2147483648"},
      {"SMALLINT", "INTEGER", "-32768, 7, 7, NULL, 32767", "-32768, 7, 6, NULL, 32767, 98304, -5"},
      {"INTEGER", "SMALLINT", "-32768, 7, 98304, NULL, 32767", "-32768, 7, 6, NULL, 32767, 0"},
      {"LARGEINT", "INTEGER", "5000000000, 7, -5, NULL, 4294967303, 7", "7, -5, 6, NULL, 705032704, 2147483647"},
      {"INTEGER", "LARGEINT", "7, -5, NULL, 705032704", "5000000000, 7, -5, NULL, 705032704, 4294967303"},
      {"CARDINAL", "LARGEINT", "0, 7, 2147483648, 4294967295, NULL, 7", "0, 7, -1, 4294967295, NULL, 2147483648"},
      {"LARGEINT", "CARDINAL", "0, 7, -1, 4294967295, 4294967296, NULL", "0, 7, 1, 4294967295, NULL, 2147483648"},
      // Keys or values of fractions: each pair compares as fractions.
      {"FLOAT", "INTEGER", "7.0, -5, 2.5, NULL, 7, 0.125", "7, -5, 2, NULL, 6, 0"},
      {"FLOAT", "LARGEINT", "5000000000, -5, 2.5, NULL, 0", "5000000000, -5, 2, NULL, 705032704, 0"},
      {"FLOAT", "FLOAT", "7.5, -5, 0.25, NULL, 7.5, 0", "7.5, -5, 0.5, NULL, 0.25, 3"},
      {"INTEGER", "FLOAT", "7, -5, 3, NULL, 3", "7.0, 7.5, -5, NULL, 3, 0.001"},
  };
  const auto split = [](const std::string& List) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= List.size()) {
      size_t end = List.find(',', start);
      if (end == std::string::npos) end = List.size();
      std::string item = List.substr(start, end - start);
      item.erase(0, item.find_first_not_of(' '));
      items.push_back(item);
      start = end + 1;
    }
    return items;
  };
  const auto rowsOf = [&](const std::string& List) {
    std::string rows;
    int no = 1;
    for (const std::string& item : split(List))
      rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(no++) + ", " + item + ")";
    return rows;
  };
  // Each against SQLite; none asks NOT IN of keys with a null among them,
  // or of a null value, whose answers the dialects give differently.
  const char* queries[] = {
      "SELECT N, K FROM P WHERE K IN (SELECT K FROM S)",
      "SELECT N FROM P WHERE K IN (SELECT K FROM S WHERE N > 2)",
      "SELECT N FROM P WHERE K NOT IN (SELECT K FROM S WHERE K IS NOT NULL)",
      "SELECT N FROM P WHERE K IN (SELECT K FROM S WHERE N < 0)",
      "SELECT N FROM P WHERE K IS NOT NULL AND K NOT IN (SELECT K FROM S WHERE N < 0)",
      "SELECT N FROM P WHERE N = 3 OR K IN (SELECT K FROM S)",
      "SELECT N FROM P WHERE NOT (K IN (SELECT K FROM S WHERE K IS NOT NULL))",
      "SELECT N FROM P WHERE K IN (SELECT K FROM S) AND K IN (SELECT K FROM S WHERE N <> 2)",
      "SELECT N FROM P WHERE N IN (SELECT N FROM S WHERE K IN (SELECT K FROM P WHERE N > 1))",
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(std::string(t.KeyType) + " keys, " + t.ValueType + " values");
    const std::string fillS = "INSERT INTO S VALUES " + rowsOf(t.Keys);
    const std::string fillP = "INSERT INTO P VALUES " + rowsOf(t.Values);
    for (const std::string& sql : {"CREATE TABLE S (N INTEGER, K " + std::string(t.KeyType) + ")",
                                   "CREATE TABLE P (N INTEGER, K " + std::string(t.ValueType) + ")", fillS, fillP})
      ASSERT_EQ(CodeOf(sql), 0) << sql << LastMessage;
    for (const std::string& sql : {std::string("CREATE TABLE S (N INTEGER, K INTEGER)"),
                                   std::string("CREATE TABLE P (N INTEGER, K INTEGER)"), fillS, fillP})
      Lite.Exec(sql);
    for (const char* sql : queries) {
      SCOPED_TRACE(sql);
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
    }
    // With a null among the keys, NOT IN over the query answers as NOT IN
    // over a list of the same values.
    std::string list;
    for (const std::string& key : split(t.Keys)) list += (list.empty() ? "" : ", ") + key;
    Rows overQuery, overList;
    ASSERT_NO_THROW(overQuery = Run("SELECT N FROM P WHERE K NOT IN (SELECT K FROM S)"));
    ASSERT_NO_THROW(overList = Run("SELECT N FROM P WHERE K NOT IN (" + list + ")"));
    EXPECT_EQ(Sorted(overQuery), Sorted(overList));
    // Prepared once and run again after the nested query's table changed:
    // the second run reads the keys as they are then.
    const char* prepared = "SELECT N FROM P WHERE K IN (SELECT K FROM S WHERE N > 1)";
    auto processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
    processor->PrepareStatement(prepared);
    for (const char* change : {"", "DELETE FROM S WHERE N = 2", "INSERT INTO S VALUES (9, 6)", "DELETE FROM S"}) {
      SCOPED_TRACE(std::string("after: ") + change);
      if (*change) {
        ASSERT_EQ(CodeOf(change), 0) << LastMessage;
        Lite.Exec(change);
      }
      Rows got;
      try {
        processor->OpenQuery();
        if (TVldTable* result = processor->GetResultDataset()) got = Read(*result);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(prepared)));
    }
    processor.reset();
    Processor.reset();
    for (const char* table : {"S", "P"}) {
      EXPECT_EQ(CodeOf(std::string("DROP TABLE ") + table), 0) << LastMessage;
      Lite.Exec(std::string("DROP TABLE ") + table);
    }
  }
}

// Queries made at random from forms both dialects read alike: filters,
// joins with conditions on both sides, grouping with HAVING, DISTINCT,
// aggregates of expressions, IN, set operations, arithmetic, TOP under an
// ORDER BY of several columns, and texts compared with = and LIKE (texts
// order by a collation here, by bytes in SQLite: no text decides an order),
// texts with nulls compared and matched, rows a LEFT join finds no partner
// for, nested queries (chains up to six deep of uncorrelated IN and
// correlated EXISTS), arithmetic and string functions over nulls, and
// queries in FROM over joins, compared as multisets or, under ORDER BY of
// the whole row, in order.
// VLD_SQL_ROUNDS asks for a longer run; a failure names its seed, and
// VLD_SQL_SEED runs that seed again.
TEST_F(SqlText, GeneratedQueriesGiveTheRowsSQLiteGives) {
  const char* env = std::getenv("VLD_SQL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 300;
  const uint32_t seed = SeedFor(env, 20261213u);
  std::mt19937 random(seed);
  auto pick = [&](int N) { return static_cast<int>(random() % static_cast<uint32_t>(N)); };
  auto number = [&] { return std::to_string(pick(9)); };
  const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  auto condition = [&](const std::string& Column) {
    std::string c = Column + " " + ops[pick(6)] + " " + number();
    switch (pick(5)) {
      case 0: c += " AND " + Column + " " + ops[pick(6)] + " " + number(); break;
      case 3:
        // On B an index answers the range, alone or narrowed by a bound.
        c = Column + " BETWEEN " + number() + " AND " + number();
        if (pick(2)) c += " AND " + Column + " " + ops[pick(6)] + " " + number();
        break;
      case 1: c += " OR " + Column + " IS NULL"; break;
      // A comparison with a null is false here, not unknown, so NOT of it
      // is true: NOT is asked only of rows that have a value.
      case 2: c = Column + " IS NOT NULL AND NOT (" + c + ")"; break;
      default: break;
    }
    return c;
  };
  const char* tables[] = {"A", "B", "C"};
  // The text column of each table (B's is W).
  auto text = [](const std::string& Table) { return std::string(Table == "B" ? "W" : "V"); };
  // A condition on a text column of a row that has one (a null text is
  // empty here). = and LIKE count case here; SQLite's LIKE does not, its
  // GLOB does.
  auto textCondition = [&](const std::string& Column, std::string& Lite) {
    const char* values[] = {"'a2'", "'B2'", "'a5'", "'A5b'", "'an'", "'b5'", "'x'"};
    const char* patterns[][2] = {{"'a%'", "'a*'"}, {"'A5%'", "'A5*'"}, {"'%2'", "'*2'"}, {"'b_'", "'b?'"},
                                 {"'%5%'", "'*5*'"}, {"'_n'", "'?n'"}, {"'%'", "'*'"}};
    const std::string has = Column + " IS NOT NULL AND ";
    std::string c, l;
    switch (pick(3)) {
      case 0: c = l = has + Column + (pick(2) ? " = " : " <> ") + values[pick(7)]; break;
      case 1: {
        const auto& p = patterns[pick(7)];
        c = has + Column + " LIKE " + p[0];
        l = has + Column + " GLOB " + p[1];
        break;
      }
      default: {
        const auto& p = patterns[pick(7)];
        c = has + "NOT (" + Column + " LIKE " + p[0] + ")";
        l = has + "NOT (" + Column + " GLOB " + p[1] + ")";
        break;
      }
    }
    Lite += l;
    return c;
  };
  const char* aggregates[] = {"COUNT(*)", "COUNT(K)", "SUM(K)", "SUM(K * 2)", "SUM(K + 1)", "MIN(K - 3)",
                              "MAX(K * K)", "AVG(K)", "COUNT(DISTINCT K)", "SUM(DISTINCT K)"};
  auto aggregate = [&] { return std::string(aggregates[pick(10)]); };
  auto joinKind = [&] {
    const char* kinds[] = {"", "LEFT ", "RIGHT ", "FULL "};
    return std::string(kinds[pick(4)]);
  };
  auto inList = [&] {
    std::string list = number();
    for (int n = pick(4); n > 0; --n) list += ", " + number();
    return list;
  };
  const char* allTables[] = {"A", "B", "C", "D"};
  // Nested queries Depth deep below the level of Outer: each level an IN
  // of the next level's keys (which needs nothing of the levels around it)
  // or an EXISTS of rows whose key is the enclosing level's; the deepest
  // ends in a plain condition. (A null's IN is kept out, as above.)
  std::function<std::string(const std::string&, int, int)> chain = [&](const std::string& Outer, int Level,
                                                                         int Depth) {
    const std::string alias = "q" + std::to_string(Level);
    const std::string from = std::string(allTables[pick(4)]) + " " + alias;
    const std::string inner = Level == Depth ? condition(alias + ".K") : chain(alias, Level + 1, Depth);
    if (pick(2))
      return Outer + ".K IS NOT NULL AND " + Outer + ".K " + (pick(3) ? "" : "NOT ") + "IN (SELECT " + alias +
             ".K FROM " + from + " WHERE " + alias + ".K IS NOT NULL AND (" + inner + "))";
    return std::string(pick(3) ? "" : "NOT ") + "EXISTS (SELECT * FROM " + from + " WHERE " + alias + ".K = " +
           Outer + ".K AND (" + inner + "))";
  };
  ASSERT_EQ(CodeOf("CREATE INDEX BK ON B (K)"), 0) << LastMessage;
  // D's keys are unique and indexed, and it has enough rows that a join
  // looking them up reads them into memory once.
  std::string d = "CREATE TABLE D (K INTEGER, G INTEGER, V VARCHAR(10)); INSERT INTO D VALUES ";
  for (int i = 0; i < 40; ++i)
    d += (i ? ", (" : "(") + std::to_string(i * 7 % 40 - 8) + ", " +
         (i % 6 == 1 ? "NULL" : std::to_string(i % 7)) + ", 'd" + std::to_string(i % 5) + "')";
  ASSERT_EQ(CodeOf(d), 0) << LastMessage;
  Lite.Exec(d);
  ASSERT_EQ(CodeOf("CREATE UNIQUE INDEX DK ON D (K)"), 0) << LastMessage;
  for (int round = 0; round < rounds; ++round) {
    const std::string t = allTables[pick(4)], u = allTables[pick(4)];
    std::string sql, lite;
    bool ordered = false;
    switch (pick(54)) {
      case 0: sql = "SELECT K FROM " + t + " WHERE " + condition("K"); break;
      case 1:
        sql = "SELECT K FROM " + t + " WHERE " + condition("K") + " ORDER BY K" + (pick(2) ? " DESC" : "");
        ordered = true;
        break;
      case 2:
        sql = "SELECT K, COUNT(*), SUM(K), MIN(K), MAX(K) FROM " + t + " WHERE " + condition("K") + " GROUP BY K";
        break;
      case 3:
        sql = "SELECT x.K, y.K FROM " + t + " x " + (pick(2) ? "LEFT " : "") + "JOIN " + u +
              " y ON x.K = y.K WHERE " + condition("x.K");
        break;
      case 4:
        // A null's IN over an empty result is null here, not a match.
        sql = "SELECT K FROM " + t + " WHERE K IS NOT NULL AND K " + (pick(2) ? "NOT " : "") + "IN (SELECT K FROM " + u +
              " WHERE K IS NOT NULL AND (" + condition("K") + "))";
        break;
      case 5:
        sql = "SELECT K FROM " + t + " x WHERE " + (pick(2) ? "NOT " : "") + "EXISTS (SELECT * FROM " + u +
              " y WHERE y.K = x.K AND " + condition("y.K") + ")";
        break;
      case 6: {
        const char* set[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
        sql = "SELECT K FROM " + t + " WHERE " + condition("K") + " " + set[pick(4)] + " SELECT K FROM " + u +
              " WHERE " + condition("K");
        break;
      }
      case 7:
        // Conditions on both sides, in ON and in WHERE.
        sql = "SELECT x.K, y.K FROM " + t + " x " + joinKind() + "JOIN " + u + " y ON x.K = y.K AND (" +
              condition("y.K") + ") WHERE (" + condition("x.K") + ")" +
              (pick(2) ? " AND (y.K IS NULL OR " + condition("y.K") + ")" : "");
        break;
      case 8: {
        // Grouped, filtered by its aggregates.
        const std::string having = aggregate() + " " + ops[pick(6)] + " " + number();
        sql = "SELECT K, " + aggregate() + ", " + aggregate() + " FROM " + t + " WHERE " + condition("K") +
              " GROUP BY K HAVING " + having + (pick(2) ? " OR K " + std::string(ops[pick(6)]) + " " + number() : "");
        break;
      }
      case 9:
        sql = std::string("SELECT DISTINCT ") +
              (pick(2) ? "K FROM " + t + " WHERE " + condition("K")
                       : "x.K, y.K FROM " + t + " x " + joinKind() + "JOIN " + u +
                             " y ON x.K = y.K WHERE " + condition("x.K"));
        break;
      case 10:
        sql = "SELECT " + aggregate() + ", " + aggregate() + ", " + aggregate() + " FROM " + t + " WHERE " +
              condition("K");
        break;
      case 11:
        // A null's IN over a list is null here too: the rows that have a value.
        sql = "SELECT K FROM " + t + " WHERE K IS NOT NULL AND K " + (pick(2) ? "NOT " : "") + "IN (" + inList() +
              ")" + (pick(2) ? " AND " + condition("K") : "");
        break;
      case 12:
        sql = "SELECT K * 2 + 1, K - " + number() + ", (K + 1) * (K - 2), -K FROM " + t + " WHERE " + condition("K");
        break;
      case 13: {
        // Both keys settle every row's place (rows that tie are alike),
        // nulls first going up and last going down in both.
        const bool top = pick(2);
        const std::string n = std::to_string(1 + pick(6));
        const std::string dir1 = pick(2) ? " DESC" : "", dir2 = pick(2) ? " DESC" : "";
        const std::string body = "x.K, y.K FROM " + t + " x JOIN " + u + " y ON x.K " + ops[pick(6)] +
                                 " y.K WHERE " + condition("x.K") + " ORDER BY x.K" + dir1 + ", y.K" + dir2;
        sql = "SELECT " + (top ? "TOP " + n + " " : "") + body;
        lite = "SELECT " + body + (top ? " LIMIT " + n : "");
        ordered = true;
        break;
      }
      case 14: {
        std::string l;
        const std::string head = "SELECT K, " + text(t) + " FROM " + t + " WHERE ";
        l = head;
        sql = head + textCondition(text(t), l);
        if (pick(2)) {
          const std::string k = " AND (" + condition("K") + ")";
          sql += k;
          l += k;
        }
        lite = l;
        break;
      }
      case 15:
        // Grouped over a join: a LEFT join's padded rows count in COUNT(*), not in COUNT(y.K).
        sql = "SELECT x.K, COUNT(*), COUNT(y.K), SUM(y.K * 2), MAX(y.K) FROM " + t + " x " + joinKind() +
              "JOIN " + u + " y ON x.K = y.K WHERE " + condition("x.K") + " GROUP BY x.K" +
              (pick(2) ? " HAVING COUNT(*) " + std::string(ops[pick(6)]) + " " + std::to_string(pick(4)) : "");
        break;
      case 16:
        sql = "SELECT K, (SELECT COUNT(*) FROM " + u + " y WHERE y.K = x.K), (SELECT MAX(y.K) FROM " + u +
              " y WHERE y.K " + ops[pick(6)] + " x.K) FROM " + t + " x WHERE " + condition("K");
        break;
      case 17:
        sql = "SELECT COALESCE(K, " + number() + "), CASE WHEN K > " + number() + " THEN K * 10 ELSE -1 END, " +
              "SUM(CASE WHEN K " + ops[pick(6)] + " " + number() + " THEN 1 ELSE 0 END) FROM " + t + " WHERE " +
              condition("K") + " GROUP BY K";
        break;
      case 18:
        sql = "SELECT s.K, COUNT(*) FROM (SELECT K FROM " + t + " WHERE " + condition("K") + ") s WHERE " +
              condition("s.K") + " GROUP BY s.K";
        break;
      case 19:
        sql = "SELECT K FROM " + t + " WHERE K * 2 " + ops[pick(6)] + " K + " + number() + " AND K - " + number() +
              " " + ops[pick(6)] + " " + number();
        break;
      case 20:
        sql = "SELECT x.K, y.K, z.K FROM " + t + " x JOIN " + u + " y ON x.K = y.K " + joinKind() +
              "JOIN " + tables[pick(3)] + " z ON y.K " + ops[pick(6)] + " z.K WHERE " + condition("x.K");
        break;
      case 21:
        sql = "SELECT DISTINCT K FROM " + t + " WHERE " + condition("K") + " ORDER BY K" + (pick(2) ? " DESC" : "");
        ordered = true;
        break;
      case 22:
        sql = "SELECT K FROM " + t + " WHERE " + condition("K") + " UNION SELECT K FROM " + u + " WHERE " +
              condition("K") + " ORDER BY K" + (pick(2) ? " DESC" : "");
        ordered = true;
        break;
      case 23:
        sql = "SELECT K, COUNT(*) FROM " + t + " WHERE " + condition("K") + " GROUP BY K ORDER BY K" +
              (pick(2) ? " DESC" : "");
        ordered = true;
        break;
      case 24:
        // Texts equal by = join alike in both.
        sql = "SELECT x.K, y.K, x." + text(t) + " FROM " + t + " x JOIN " + u + " y ON x." + text(t) + " = y." +
              text(u) + " WHERE " + condition("x.K");
        break;
      case 25:
        sql = "SELECT " + text(t) + ", COUNT(*), SUM(K), COUNT(K) FROM " + t + " WHERE " + text(t) +
              " IS NOT NULL AND (" + condition("K") + ") GROUP BY " + text(t);
        break;
      case 26:
        sql = "SELECT COUNT(" + text(t) + "), COUNT(*) FROM " + t + " WHERE " + condition("K");
        break;
      case 27:
        sql = "SELECT K FROM " + t + " x WHERE " + (pick(2) ? "NOT " : "") + "EXISTS (SELECT * FROM " + u +
              " y WHERE y.K " + ops[pick(6)] + " x.K + " + number() + " AND " + condition("y.K") + ")";
        break;
      case 28:
        // D's G repeats and has nulls: groups, a join on it and a TOP
        // under an order that D's unique K makes total.
        sql = "SELECT G, COUNT(*), MIN(K), SUM(K + G), COUNT(G) FROM D WHERE " + condition("K") + " GROUP BY G" +
              (pick(2) ? " HAVING COUNT(*) " + std::string(ops[pick(6)]) + " " + std::to_string(pick(4)) : "");
        break;
      case 29:
        sql = "SELECT x.K, y.K, y.G FROM " + t + " x " + joinKind() + "JOIN D y ON x.K = y.G WHERE " +
              condition("x.K") + (pick(2) ? " AND y.K " + std::string(ops[pick(6)]) + " " + number() : "");
        break;
      case 30: {
        const std::string n = std::to_string(1 + pick(12));
        const std::string body = "G, K FROM D WHERE " + condition("K") + " ORDER BY G" + (pick(2) ? " DESC" : "") +
                                 ", K" + (pick(2) ? " DESC" : "");
        const bool top = pick(3) != 0;
        sql = "SELECT " + (top ? "TOP " + n + " " : "") + body;
        lite = "SELECT " + body + (top ? " LIMIT " + n : "");
        ordered = true;
        break;
      }
      case 31: {
        // A text column's null rows answer as its empty text.
        const std::string v = text(t), e = "COALESCE(" + text(t) + ", '')";
        const char* values[] = {"''", "'a2'", "'an'", "'a5'", "'b'", "'x'"};
        const char* patterns[][2] = {{"'a%'", "'a*'"}, {"'%2'", "'*2'"}, {"'_n'", "'?n'"}, {"'%'", "'*'"}};
        const std::string value = values[pick(6)];
        const auto& p = patterns[pick(4)];
        const std::string op = ops[pick(6)];
        std::string c, l;
        switch (pick(4)) {
          case 0: c = v + " " + op + " " + value, l = e + " " + op + " " + value + " COLLATE NOCASE"; break;
          case 1: c = v + " LIKE " + p[0], l = e + " GLOB " + p[1]; break;
          case 2: c = v + " NOT LIKE " + p[0], l = "NOT (" + e + " GLOB " + p[1] + ")"; break;
          default:
            // BETWEEN of a null is null here as in SQLite; texts fold case.
            c = v + " BETWEEN 'a2' AND " + value;
            l = v + " COLLATE NOCASE BETWEEN 'a2' AND " + value;
            break;
        }
        const std::string k = pick(2) ? " AND (" + condition("K") + ")" : "";
        sql = "SELECT K, " + v + " FROM " + t + " WHERE " + c + k;
        lite = "SELECT K, " + v + " FROM " + t + " WHERE " + l + k;
        break;
      }
      case 32:
        // The rows of one table that the other lacks.
        sql = "SELECT x.K FROM " + t + " x LEFT JOIN " + u + " y ON x.K = y.K" +
              (pick(2) ? " AND (" + condition("y.K") + ")" : "") + " WHERE y.K IS NULL AND (" + condition("x.K") + ")";
        break;
      case 33: {
        const std::string w = allTables[pick(4)];
        if (pick(2)) {
          sql = "SELECT K FROM " + t + " WHERE K IS NOT NULL AND K IN (SELECT K FROM " + u +
                " y WHERE K IS NOT NULL AND " + (pick(2) ? "NOT " : "") + "EXISTS (SELECT * FROM " + w +
                " z WHERE z.K " + ops[pick(6)] + " y.K AND " + condition("z.K") + "))";
        } else {
          sql = "SELECT b.K, COUNT(*) FROM (SELECT K FROM (SELECT K FROM " + t + " WHERE " + condition("K") +
                ") a WHERE " + condition("K") + ") b WHERE K IN (SELECT K FROM " + w + ") GROUP BY b.K";
        }
        break;
      }
      case 34: {
        // Arithmetic where either side may be null (no divisor is 0).
        const std::string divisor = std::to_string(1 + pick(8));
        sql = "SELECT x.K + y.K, x.K * y.K - " + number() + ", y.K - -x.K, (x.K - y.K) / " + divisor +
              ", COALESCE(y.K, x.K, -1) FROM " + t + " x " + joinKind() + "JOIN " + u + " y ON x.K " + ops[pick(6)] +
              " y.K WHERE " + condition("x.K");
        break;
      }
      case 35: {
        // String functions both have; a null text is the empty text here.
        const std::string v = text(t), e = "COALESCE(" + text(t) + ", '')";
        const std::string from = std::to_string(1 + pick(3)), count = std::to_string(pick(3));
        const std::string where = " FROM " + t + " WHERE " + condition("K");
        sql = "SELECT K, UPPER(" + v + "), LOWER(" + v + "), SUBSTRING(" + v + ", " + from + ", " + count +
              "), TRIM(" + v + "), LENGTH(" + v + "), " + v + " || 'z'" + where;
        lite = "SELECT K, UPPER(" + v + "), LOWER(" + v + "), NULLIF(SUBSTR(" + v + ", " + from + ", " + count +
               "), ''), TRIM(" + v + "), LENGTH(" + e + "), " + e + " || 'z'" + where;
        break;
      }
      case 36: {
        // Ordered with nulls: first going up, last going down in both.
        const std::string dir = pick(2) ? " DESC" : "";
        sql = "SELECT y.K, x.K FROM " + t + " x LEFT JOIN " + u + " y ON x.K = y.K WHERE " + condition("x.K") +
              " ORDER BY y.K" + dir + ", x.K" + (pick(2) ? " DESC" : "");
        ordered = true;
        break;
      }
      case 37: {
        // A query in FROM over a join, its column named without the alias.
        const std::string inner = "(SELECT " + std::string(pick(2) ? "x" : "y") + ".K FROM " + t + " x " + joinKind() +
                                  "JOIN " + u + " y ON x.K = y.K) s WHERE " + condition("K");
        if (pick(2)) {
          sql = "SELECT K, COUNT(*) FROM " + inner + " GROUP BY K" +
                (pick(2) ? " HAVING COUNT(*) " + std::string(ops[pick(6)]) + " " + std::to_string(pick(4)) : "");
        } else {
          sql = "SELECT K FROM " + inner + " ORDER BY K" + (pick(2) ? " DESC" : "");
          ordered = true;
        }
        break;
      }
      case 39: {
        // Set operations over two columns that repeat and hold nulls.
        const char* set[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
        const std::string op = set[pick(4)];
        if (pick(2)) {
          sql = "SELECT G, V FROM D WHERE " + condition("K") + " " + op + " SELECT G, V FROM D WHERE " +
                condition("K");
        } else {
          // The columns of a set operation's side have names of their own.
          sql = "SELECT x.K AS P, y.K AS Q FROM " + t + " x LEFT JOIN " + u + " y ON x.K = y.K WHERE " +
                condition("x.K") + " " + op + " SELECT y.K AS P, x.K AS Q FROM " + u + " x LEFT JOIN " + t + " y ON x.K " + ops[pick(6)] +
                " y.K WHERE " + condition("x.K");
        }
        break;
      }
      case 40:
        // DISTINCT over several columns, nulls among them.
        sql = pick(2) ? "SELECT DISTINCT G, V FROM D WHERE " + condition("K")
                      : "SELECT DISTINCT x.K, y.G, y.V FROM " + t + " x LEFT JOIN D y ON x.K = y.G WHERE " +
                            condition("x.K");
        break;
      case 41:
        // Aggregates over no rows: COUNT is 0, the others null; grouped,
        // no group at all; a correlated query over no rows, null.
        switch (pick(3)) {
          case 0:
            sql = "SELECT COUNT(*), COUNT(K), SUM(K), MIN(K), MAX(K), AVG(K), COUNT(DISTINCT K) FROM " + t +
                  " WHERE K > 50" + (pick(2) ? " OR K < -50" : "");
            break;
          case 1:
            sql = "SELECT K, COUNT(*), SUM(K) FROM " + t + " WHERE K > 50 GROUP BY K";
            break;
          default:
            sql = "SELECT K, (SELECT SUM(y.K) FROM " + u + " y WHERE y.K > x.K + 40), (SELECT COUNT(*) FROM " + u +
                  " y WHERE y.K > x.K + 40) FROM " + t + " x WHERE " + condition("K");
            break;
        }
        break;
      case 42: {
        // CASE of several branches, none of them for a null unless asked,
        // with no ELSE (null) or one; the simple form too.
        const std::string n = number(), m = number();
        const std::string searched = "CASE WHEN K < " + n + " THEN K * 3 WHEN K = " + m + " THEN 100" +
                                     (pick(2) ? " WHEN K IS NULL THEN -7" : "") + (pick(2) ? " ELSE K - 1" : "") +
                                     " END";
        const std::string simple = "CASE K WHEN " + n + " THEN 1 WHEN " + m + " THEN 2" +
                                   (pick(2) ? " ELSE 0" : "") + " END";
        if (pick(2)) {
          sql = "SELECT K, " + searched + ", " + simple + " FROM " + t + " WHERE " + condition("K");
        } else {
          // Groups are named by columns here: the CASE comes from a query in FROM.
          sql = "SELECT S, COUNT(*), SUM(R) FROM (SELECT " + simple + " AS S, " + searched + " AS R FROM " + t +
                " WHERE " + condition("K") + ") q GROUP BY S";
        }
        break;
      }
      case 43: {
        // IN and BETWEEN whose list or bounds hold nulls: a null item or
        // bound matches nothing in both. (NOT of them differs: a comparison
        // with a null is false here, not unknown, so NOT IN a list with a
        // null keeps rows that SQLite drops; it is left out.)
        if (pick(2)) {
          sql = "SELECT K FROM " + t + " WHERE K IS NOT NULL AND K IN (" + inList() + ", NULL" +
                (pick(2) ? ", " + number() : "") + ")";
        } else {
          sql = "SELECT x.K, y.K FROM " + t + " x LEFT JOIN " + u + " y ON x.K = y.K + 1 WHERE x.K BETWEEN " +
                (pick(2) ? "y.K AND " + number() : number() + " AND y.K + 2");
        }
        break;
      }
      case 44: {
        // Keys that tie, settled by a last key: D's unique K. (An ORDER BY
        // names columns of the result here, so the expression is one.)
        const std::string n = std::to_string(1 + pick(12));
        const std::string body = "K, COALESCE(G, 4) AS H FROM D WHERE " + condition("K") + " ORDER BY H" +
                                 (pick(2) ? " DESC" : "") + ", K" + (pick(2) ? " DESC" : "");
        const bool top = pick(2);
        sql = "SELECT " + (top ? "TOP " + n + " " : "") + body;
        lite = "SELECT " + body + (top ? " LIMIT " + n : "");
        ordered = true;
        break;
      }
      case 45: {
        // Three sides, read from the left: UNION and EXCEPT rank alike in
        // both (INTERSECT binds tighter here, not in SQLite, so it stays out).
        const char* set[] = {"UNION", "UNION ALL", "EXCEPT"};
        const std::string w = allTables[pick(4)];
        sql = "SELECT K FROM " + t + " WHERE " + condition("K") + " " + set[pick(3)] + " SELECT K FROM " + u +
              " WHERE " + condition("K") + " " + set[pick(3)] + " SELECT K FROM " + w + " WHERE " + condition("K");
        break;
      }
      case 46:
        // A scalar query in WHERE, null when it finds no row.
        sql = "SELECT K FROM " + t + " x WHERE x.K " + ops[pick(6)] + " (SELECT " +
              (pick(2) ? "MAX(y.K)" : "MIN(y.K) + 1") + " FROM " + u + " y WHERE " + condition("y.K") + ")";
        break;
      case 47:
        // IN over a query whose rows hold nulls: a value matches its equal.
        sql = "SELECT K FROM " + t + " WHERE K IS NOT NULL AND K IN (SELECT " + (pick(2) ? "y.K" : "y.G") +
              " FROM D y WHERE " + condition("y.K") + ")";
        break;
      case 48:
        // Groups of two columns, either of which may be null.
        sql = pick(2) ? "SELECT G, V, COUNT(*), SUM(K) FROM D WHERE " + condition("K") + " GROUP BY G, V"
                      : "SELECT x.K, y.G, COUNT(*), COUNT(y.K) FROM " + t + " x LEFT JOIN D y ON x.K = y.G WHERE " +
                            condition("x.K") + " GROUP BY x.K, y.G";
        break;
      case 49: {
        // CASE in a condition, and a join whose ON has an OR.
        if (pick(2)) {
          sql = "SELECT K FROM " + t + " WHERE CASE WHEN K > " + number() + " THEN K ELSE " + number() + " END " +
                ops[pick(6)] + " " + number();
        } else {
          sql = "SELECT x.K, y.K FROM " + t + " x " + joinKind() + "JOIN " + u + " y ON x.K = y.K OR x.K = y.K + " +
                number() + " WHERE " + condition("x.K");
        }
        break;
      }
      case 50: {
        // DISTINCT under TOP: the first rows of the distinct ones, in an
        // order both columns settle (D's texts are lower case).
        const std::string n = std::to_string(1 + pick(8));
        const std::string body = "G, V FROM D WHERE " + condition("K") + " ORDER BY G" + (pick(2) ? " DESC" : "") +
                                 ", V" + (pick(2) ? " DESC" : "");
        sql = "SELECT DISTINCT TOP " + n + " " + body;
        lite = "SELECT DISTINCT " + body + " LIMIT " + n;
        ordered = true;
        break;
      }
      case 51:
      case 52:
      case 53:
        sql = "SELECT K FROM " + t + " q0 WHERE " + chain("q0", 1, 1 + pick(6));
        break;
      default:
        sql = "SELECT COUNT(*), COUNT(K), SUM(K) FROM " + t + " WHERE " + condition("K");
        break;
    }
    if (pick(24) == 0) {
      // Now and then a write to A, B or C (B's index on K follows), after
      // which the table holds what SQLite's holds.
      const std::string x = tables[pick(3)], y = tables[pick(3)];
      // Rows go and come: a table keeps between a few and a few dozen.
      const int count = std::stoi(Lite.Query("SELECT COUNT(*) FROM " + x)[0][0]);
      const char* keys[] = {"K + 1", "K - 1", "9 - K", "NULL", "K * 2"};
      switch (count > 24 ? pick(2) : count < 4 ? 1 + pick(2) : pick(3)) {
        case 0: sql = "DELETE FROM " + x + " WHERE " + condition("K"); break;
        case 1: sql = std::string("UPDATE ") + x + " SET K = " + keys[pick(5)] + " WHERE " + condition("K"); break;
        default:
          sql = "INSERT INTO " + x + " (K, " + text(x) + ") SELECT K, " + text(y) + " FROM " + y + " WHERE " +
                condition("K");
          break;
      }
      if (CodeOf(sql) != 0) {
        ADD_FAILURE() << "seed " << seed << ", round " << round << ": " << sql << ": " << LastMessage;
        continue;
      }
      Lite.Exec(sql);
      lite = sql = "SELECT * FROM " + x;
      ordered = false;
    }
    Rows got;
    try {
      got = Run(sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << "seed " << seed << ", round " << round << ": " << sql << ": " << E.what();
      continue;
    }
    const Rows expected = Lite.Query(lite.empty() ? sql : lite);
    if (ordered) EXPECT_EQ(got, expected) << "seed " << seed << ", round " << round << ": " << sql;
    else EXPECT_EQ(Sorted(got), Sorted(expected)) << "seed " << seed << ", round " << round << ": " << sql;
  }
  Processor.reset();
  EXPECT_EQ(CodeOf("DROP TABLE D"), 0) << LastMessage;
}

// A prepared text keeps its tables (and a query its plan's tables) from
// one run to the next: every run, with its own parameter values and
// whatever other statements changed in between, gives the rows SQLite
// gives for the same values. Each text is run by a processor of its own,
// kept for the whole sequence, and by one processor shared by all texts
// (a new text there replaces the last one's tables).
TEST_F(SqlText, APreparedTextRunAgainGivesWhatAFreshRunGives) {
  struct Statement {
    const char* Sql;
    int Params;
    bool Write;
    // A scalar query that finds two rows for some outer row: the run
    // fails as a fresh run fails (SQLite takes the first row instead).
    bool MayFail = false;
    // Its ORDER BY settles the order of every row: compared as it comes.
    bool Ordered = false;
  };
  const Statement statements[] = {
      {"SELECT K, V FROM A WHERE K = ?", 1, false},
      {"SELECT K + ?, V FROM A WHERE K >= ? AND V IS NOT NULL", 2, false},
      {"SELECT V FROM A WHERE K IN (?, ?) OR K - 3 = ?", 3, false},
      {"SELECT K FROM A WHERE K = ? + 3 OR ? * K > 6", 2, false},
      {"SELECT K, (SELECT W FROM B WHERE B.K = A.K) FROM A WHERE K < ?", 1, false, true},
      {"SELECT K, (SELECT COUNT(*) FROM B WHERE B.K = A.K AND B.K > ?) FROM A", 1, false},
      {"SELECT x.K FROM C x WHERE x.K > ? AND EXISTS (SELECT * FROM B y WHERE y.K = x.K + ?)", 2, false},
      {"SELECT K, V FROM A WHERE K BETWEEN ? AND ? ORDER BY K", 2, false},
      // A sorted result is emptied and filled again in place, its index
      // with it: the order must follow this run's rows, not the last's.
      {"SELECT K, W FROM B WHERE K BETWEEN ? AND ? ORDER BY W DESC", 2, false, false, true},
      {"SELECT K, W FROM B WHERE K >= ? ORDER BY W", 1, false, false, true},
      // Sorted by a column it does not show: a result made anew each run.
      {"SELECT K FROM B WHERE K >= ? ORDER BY W DESC", 1, false, false, true},
      // B has an index on K: the range answers BETWEEN, for the values of
      // this run and, correlated, of each outer row.
      {"SELECT K, W FROM B WHERE K BETWEEN ? AND ? AND K <> ?", 3, false},
      {"SELECT x.K, (SELECT COUNT(*) FROM B y WHERE y.K BETWEEN x.K AND ?) FROM A x", 1, false},
      {"SELECT K, W FROM B WHERE W LIKE 'b5%' AND K >= ?", 1, false},
      {"SELECT x.K, y.W FROM A x JOIN B y ON x.K = y.K WHERE x.K > ?", 1, false},
      {"SELECT x.K, y.V FROM C x JOIN C y ON x.K = y.K WHERE y.K < ?", 1, false},
      {"SELECT s.K FROM (SELECT K FROM B WHERE K >= ?) s WHERE s.K <= ?", 2, false},
      {"SELECT s.K FROM (SELECT DISTINCT K FROM A WHERE K < ?) s", 1, false},
      {"SELECT K, COUNT(*) FROM A WHERE K > ? GROUP BY K", 1, false},
      {"SELECT K FROM A WHERE K < ? UNION SELECT K FROM B WHERE K > ?", 2, false},
      {"SELECT K FROM B WHERE K IN (SELECT K FROM C WHERE K > ?)", 1, false},
      {"SELECT * FROM C WHERE K = ?", 1, false},
      {"UPDATE C SET K = ? WHERE K = ?", 2, true},
      {"DELETE FROM A WHERE K = ?", 1, true},
      {"INSERT INTO A VALUES (?, 'i')", 1, true},
      // C's texts, lower case and one to a key whatever its updates, order
      // alike in both dialects in B.
      {"INSERT INTO B SELECT K, V FROM C WHERE K = ?", 1, true},
  };
  constexpr int kStatements = static_cast<int>(std::size(statements));
  const char* env = std::getenv("VLD_SQL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 300;
  const uint32_t seed = SeedFor(env, 20261214u);
  std::mt19937 random(seed);
  const auto pick = [&](int N) { return static_cast<int>(random() % static_cast<uint32_t>(N)); };

  ASSERT_EQ(CodeOf("CREATE INDEX BK ON B (K)"), 0) << LastMessage;
  std::vector<std::unique_ptr<TVldLocalSQLProcessor>> own(kStatements);
  auto shared = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  for (int round = 0; round < rounds; ++round) {
    const int which = pick(kStatements);
    const Statement& statement = statements[which];
    // A null now and then for a query: its kind differs, so the text is
    // parsed again. (A null compares as a value here, so such a query is
    // checked against a fresh run only, and a write never gets one.)
    std::vector<std::optional<int>> values;
    bool null = false;
    for (int i = 0; i < statement.Params; ++i) {
      null = null || (!statement.Write && pick(12) == 0);
      values.push_back(null ? std::nullopt : std::optional(pick(9)));
    }
    std::string shown = statement.Sql;
    for (const auto& value : values) shown += value ? " " + std::to_string(*value) : " NULL";
    const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + shown;

    std::unique_ptr<TVldLocalSQLProcessor>& processor = pick(2) ? own[static_cast<size_t>(which)] : shared;
    if (!processor) processor = std::make_unique<TVldLocalSQLProcessor>(nullptr);
    processor->PrepareStatement(statement.Sql);
    TVldSQLParams& params = processor->GetParams();
    while (params.GetCount() < statement.Params) params.AddCreated();
    for (int i = 0; i < statement.Params; ++i) {
      TVldSQLParam& param = *params.GetValue(i);
      param.Clear(bftSignedInt32);
      if (values[static_cast<size_t>(i)]) param.SetDataAsSignedInt32(*values[static_cast<size_t>(i)]);
    }
    Rows got;
    int64_t changed = 0;
    int32_t failed = 0;
    try {
      processor->OpenQuery();
      if (TVldTable* result = processor->GetResultDataset()) got = Read(*result);
      changed = processor->GetRowsAffected();
    } catch (const EVldException& E) {
      if (!statement.MayFail) ADD_FAILURE() << where << ": " << E.what();
      failed = E.GetNativeError();
    } catch (const std::exception& E) {
      ADD_FAILURE() << where << ": " << E.what();
      continue;
    }

    if (!statement.Write) {
      // The same text and values through a processor of their own.
      TVldLocalSQLProcessor fresh(nullptr);
      for (int i = 0; i < statement.Params; ++i) {
        TVldSQLParam& param = *fresh.GetParams().AddCreated();
        param.Clear(bftSignedInt32);
        if (values[static_cast<size_t>(i)]) param.SetDataAsSignedInt32(*values[static_cast<size_t>(i)]);
      }
      fresh.PrepareStatement(statement.Sql);
      int32_t freshFailed = 0;
      Rows freshRows;
      try {
        fresh.OpenQuery();
        if (TVldTable* result = fresh.GetResultDataset()) freshRows = Read(*result);
      } catch (const EVldException& E) {
        freshFailed = E.GetNativeError();
      }
      EXPECT_EQ(failed, freshFailed) << where;
      if (statement.Ordered) EXPECT_EQ(got, freshRows) << where;
      else EXPECT_EQ(Sorted(got), Sorted(freshRows)) << where;
      if (null || failed) continue;
    }
    sqlite3_stmt* lite = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Lite.Db, statement.Sql, -1, &lite, nullptr), SQLITE_OK) << where;
    for (int i = 0; i < statement.Params; ++i) {
      if (values[static_cast<size_t>(i)]) sqlite3_bind_int(lite, i + 1, *values[static_cast<size_t>(i)]);
      else sqlite3_bind_null(lite, i + 1);
    }
    Rows expected;
    while (sqlite3_step(lite) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(lite); ++c)
        row.push_back(sqlite3_column_type(lite, c) == SQLITE_NULL ? "NULL"
                                                                  : reinterpret_cast<const char*>(sqlite3_column_text(lite, c)));
      expected.push_back(row);
    }
    sqlite3_finalize(lite);
    if (statement.Write) EXPECT_EQ(changed, sqlite3_changes(Lite.Db)) << where;
    else if (statement.Ordered) EXPECT_EQ(got, expected) << where;
    else EXPECT_EQ(Sorted(got), Sorted(expected)) << where;
  }
  own.clear();
  shared.reset();
  for (const char* check : {"SELECT * FROM A", "SELECT * FROM B", "SELECT * FROM C"})
    EXPECT_EQ(Sorted(Run(check)), Sorted(Lite.Query(check))) << "seed " << seed << ": " << check;
}

// A query whose filter pins every column of a unique index to non-null
// values looks for no second row, also when it runs for each outer row or
// again with new parameters: each run still gets the rows SQLite gives.
TEST_F(SqlText, AQueryThatPinsAUniqueKeyGivesTheRowsSQLiteGives) {
  const char* rows = "INSERT INTO P VALUES (1, 1, 'p11'), (1, 2, 'p12'), (2, 1, 'p21'), (3, 2, 'p32'), (7, 1, 'p71')";
  Run(std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W VARCHAR(10), UNIQUE INDEX BYIDJ (ID, J));") + rows);
  Lite.Exec(std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W TEXT, UNIQUE (ID, J));") + rows);
  for (const char* sql : {
           "SELECT K, (SELECT W FROM P WHERE P.ID = A.K AND P.J = 1) FROM A WHERE K IN (1, 2, 7)",
           "SELECT K, V, (SELECT W FROM P WHERE J = 2 AND ID = A.K - 2) FROM A WHERE K IN (3, 5)",
           "SELECT K, V FROM A WHERE K < 3 AND (SELECT W FROM P WHERE P.ID = A.K AND P.J = 1) > 'p1'",
           "SELECT x.ID, (SELECT y.W FROM P y WHERE y.ID = x.ID AND y.J = x.J) FROM P x",
           "SELECT W FROM P WHERE J = 2 AND ID = 1",
           "SELECT W, J FROM P WHERE ID = 1 AND J > 0",
           "SELECT W FROM P WHERE ID = 1 AND J = 1 OR ID = 2 AND J = 1",
       })
    EXPECT_EQ(Sorted(Run(sql)), Sorted(Lite.Query(sql))) << sql;
  // Prepared once; a null leaves the key unpinned and is parsed anew. (The
  // prepared query keeps P open until it goes.)
  auto point = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  point->GetParams().AddCreated();
  point->GetParams().AddCreated();
  point->PrepareStatement("SELECT W, ID FROM P WHERE ID = ? AND J = ?");
  const std::optional<int> values[][2] = {{1, 1}, {1, 2}, {4, 1}, {7, 1}, {std::nullopt, 1}, {3, 2}, {1, std::nullopt}, {2, 1}};
  for (const auto& pair : values) {
    std::string lite = "SELECT W, ID FROM P WHERE ID = ";
    for (int i = 0; i < 2; ++i) {
      TVldSQLParam& param = *point->GetParams().GetValue(i);
      param.Clear(bftSignedInt32);
      if (pair[i]) param.SetDataAsSignedInt32(*pair[i]);
      lite += (pair[i] ? std::to_string(*pair[i]) : "NULL") + (i == 0 ? " AND J = " : "");
    }
    point->OpenQuery();
    TVldTable* result = point->GetResultDataset();
    ASSERT_NE(result, nullptr) << lite;
    EXPECT_EQ(Read(*result), Lite.Query(lite)) << lite;
  }
  point.reset();
  Run("DROP TABLE P");
}

// A join whose one side has a filter of its own reads that side alone and
// looks the other side's rows up by key through an index that begins with
// its join columns (unique or not, one column or two, the leading column
// of a longer one), also for a left join and when the filtered side is the
// right one; a join that the lookup cannot serve (columns of other types,
// filters on both sides, an input that is a join) merges as before.
// Null keys, keys without a partner and repeated keys on either side; each
// against SQLite, in order under an ORDER BY of whole rows, and a prepared
// text run again with new bounds.
TEST_F(SqlText, AJoinLookingRowsUpByKeyGivesTheRowsSQLiteGives) {
  const char* rowsU = "INSERT INTO U VALUES (1, 'u1'), (2, 'u2'), (3, 'u3'), (7, 'u7'), (8, 'u8')";
  const char* rowsO =
      "INSERT INTO O VALUES (1, 1, 1, 1, 3), (2, 2, 1, 2, 1), (3, 1, 2, 1, 2), (4, NULL, 1, NULL, 5), "
      "(5, 9, 1, 9, 1), (6, 7, 1, 7, 2), (7, 1, 1, 1, 4), (8, 3, 2, 3, 1), (9, 2, 2, 2, NULL)";
  const char* rowsP = "INSERT INTO P VALUES (1, 1, 'p11'), (1, 2, 'p12'), (2, 1, 'p21'), (3, 2, 'p32'), (7, 1, 'p71')";
  for (const std::string& sql :
       {std::string("CREATE TABLE U (ID INTEGER PRIMARY KEY, W VARCHAR(10));") + rowsU,
        std::string("CREATE TABLE O (NO INTEGER, PID INTEGER, J INTEGER, S SMALLINT, Q INTEGER);"
                    "CREATE INDEX OPID ON O (PID);") + rowsO,
        std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W VARCHAR(10), UNIQUE INDEX BYIDJ (ID, J));") + rowsP})
    ASSERT_EQ(CodeOf(sql), 0) << LastMessage;
  Lite.Exec(std::string("CREATE TABLE U (ID INTEGER PRIMARY KEY, W TEXT);") + rowsU);
  Lite.Exec(std::string("CREATE TABLE O (NO INTEGER, PID INTEGER, J INTEGER, S SMALLINT, Q INTEGER);"
                        "CREATE INDEX OPID ON O (PID);") + rowsO);
  Lite.Exec(std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W TEXT, UNIQUE (ID, J));") + rowsP);
  const QueryCase cases[] = {
      {"SELECT O.NO, U.W FROM O JOIN U ON O.PID = U.ID WHERE O.NO < 7", false},
      {"SELECT O.NO, U.W FROM U JOIN O ON U.ID = O.PID WHERE O.Q > 1", false},
      {"SELECT U.ID, O.NO, O.Q FROM U JOIN O ON U.ID = O.PID WHERE U.W <> 'u2'", false},
      {"SELECT O.NO, U.W FROM O LEFT JOIN U ON O.PID = U.ID WHERE O.NO > 1", false},
      {"SELECT U.W, O.NO FROM U LEFT JOIN O ON U.ID = O.PID WHERE U.ID >= 2", false},
      {"SELECT O.NO, P.W FROM O JOIN P ON O.PID = P.ID AND O.J = P.J WHERE O.Q <= 3", false},
      {"SELECT O.NO, P.W FROM O LEFT JOIN P ON P.J = O.J AND P.ID = O.PID WHERE O.NO > 2", false},
      {"SELECT O.NO, P.W FROM O JOIN P ON O.PID = P.ID WHERE O.NO <> 3", false},
      {"SELECT O.NO, U.W FROM O JOIN U ON O.S = U.ID WHERE O.NO < 8", false},
      {"SELECT O.NO, U.W FROM O JOIN U ON O.PID = U.ID WHERE O.NO < 7 AND U.W <> 'u3'", false},
      {"SELECT O.NO, U.W FROM O, U WHERE O.PID = U.ID AND O.Q > 1", false},
      {"SELECT x.NO, y.NO FROM O x JOIN O y ON x.PID = y.PID WHERE x.NO < 4", false},
      {"SELECT O.NO, U.W, P.W FROM O JOIN U ON O.PID = U.ID JOIN P ON U.ID = P.ID WHERE O.Q > 1", false},
      {"SELECT O.NO, U.W FROM O JOIN U ON O.PID = U.ID WHERE O.Q IN (SELECT z.Q FROM O z WHERE z.NO > 5)", false},
      {"SELECT U.W, COUNT(*), SUM(O.Q) FROM O JOIN U ON O.PID = U.ID WHERE O.NO > 0 GROUP BY U.W", false},
      {"SELECT DISTINCT U.W FROM O JOIN U ON O.PID = U.ID WHERE O.Q > 0", false},
      {"SELECT COUNT(*) FROM U JOIN O ON U.ID = O.PID WHERE U.ID < 8", false},
      {"SELECT O.NO, U.W FROM O JOIN U ON O.PID = U.ID WHERE O.NO < 9 ORDER BY U.W DESC, O.NO", true},
      {"SELECT U.ID, O.NO FROM U LEFT JOIN O ON U.ID = O.PID WHERE U.ID > 1 ORDER BY U.ID, O.NO", true},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Rows got;
    try {
      got = Run(c.Sql);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    const Rows expected = Lite.Query(c.Sql);
    if (c.Ordered) EXPECT_EQ(got, expected);
    else EXPECT_EQ(Sorted(got), Sorted(expected));
  }
  {
    TVldLocalSQLProcessor query(nullptr);
    query.GetParams().AddCreated();
    const char* text = "SELECT O.NO, U.W FROM O JOIN U ON O.PID = U.ID WHERE O.NO < ?";
    query.PrepareStatement(text);
    for (const int bound : {7, 0, 10, 3}) {
      SCOPED_TRACE(bound);
      query.GetParams().GetValue(0)->SetDataAsSignedInt32(bound);
      query.OpenQuery();
      std::string literal = text;
      literal.replace(literal.find('?'), 1, std::to_string(bound));
      EXPECT_EQ(Sorted(Read(*query.GetResultDataset())), Sorted(Lite.Query(literal)));
    }
  }
  Processor.reset();
  for (const char* table : {"U", "O", "P"}) EXPECT_EQ(CodeOf(std::string("DROP TABLE ") + table), 0) << LastMessage;
}

// The key a joined row is looked up by is written as its column keeps it,
// whatever the width and sign of the integer type both sides share: the
// type's extremes, negative keys, keys beyond 32 bits, nulls and keys
// without a partner, through a unique and a non-unique index, for an inner
// and a left join; each against SQLite.
TEST_F(SqlText, AJoinOnIntegerKeysOfEveryWidthLooksTheRowsUpAsSQLiteFindsThem) {
  struct TypeCase {
    const char* Type;
    const char* Keys;  // the keys of the looked-up side
    const char* Probes;  // the keys the driving side looks for
  };
  const TypeCase types[] = {
      {"SMALLINT", "-32768, -5, 0, 7, 32767", "-32768, -5, 6, 7, 32767, NULL, 7"},
      {"INTEGER", "-2147483648, -5, 0, 7, 2147483647", "-2147483648, -5, 6, 7, 2147483647, NULL, 7"},
      {"LARGEINT", "-5000000000, -5, 7, 4294967303, 5000000000", "-5000000000, -5, 6, 7, 5000000000, NULL, 7"},
      {"CARDINAL", "0, 5, 7, 2147483648, 4294967295", "0, 5, 6, 7, 4294967295, NULL, 2147483648"},
  };
  const auto valuesOf = [](const std::string& List, const char* Prefix) {
    std::string rows;
    size_t start = 0;
    int no = 1;
    while (start <= List.size()) {
      size_t end = List.find(',', start);
      if (end == std::string::npos) end = List.size();
      std::string key = List.substr(start, end - start);
      key.erase(0, key.find_first_not_of(' '));
      rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(no) + ", " + key + ", '" + Prefix +
              std::to_string(no) + "')";
      ++no;
      start = end + 1;
    }
    return rows;
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.Type);
    for (const bool unique : {true, false}) {
      SCOPED_TRACE(unique ? "unique" : "not unique");
      const std::string type = t.Type;
      const std::string index = unique ? "CREATE UNIQUE INDEX LUK ON LU (K)" : "CREATE INDEX LUK ON LU (K)";
      const std::string lu = "CREATE TABLE LU (NO INTEGER, K " + type + ", W VARCHAR(10))";
      const std::string lo = "CREATE TABLE LO (NO INTEGER, K " + type + ", V VARCHAR(10))";
      const std::string fillU = "INSERT INTO LU VALUES " + valuesOf(t.Keys, "u");
      const std::string fillO = "INSERT INTO LO VALUES " + valuesOf(t.Probes, "o");
      for (const std::string& sql : {lu, lo, index, fillU, fillO}) ASSERT_EQ(CodeOf(sql), 0) << sql << LastMessage;
      for (const std::string& sql : {std::string("CREATE TABLE LU (NO INTEGER, K INTEGER, W TEXT)"),
                                     std::string("CREATE TABLE LO (NO INTEGER, K INTEGER, V TEXT)"), index, fillU,
                                     fillO})
        Lite.Exec(sql);
      for (const char* sql : {"SELECT LO.NO, LU.W FROM LO JOIN LU ON LO.K = LU.K WHERE LO.NO < 7",
                              "SELECT LO.NO, LU.W FROM LO LEFT JOIN LU ON LO.K = LU.K WHERE LO.NO > 1",
                              "SELECT LO.NO, LU.NO FROM LU JOIN LO ON LU.K = LO.K WHERE LO.V <> 'o3'"}) {
        SCOPED_TRACE(sql);
        Rows got;
        try {
          got = Run(sql);
        } catch (const std::exception& E) {
          ADD_FAILURE() << E.what();
          continue;
        }
        EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
      }
      for (const char* table : {"LU", "LO"}) {
        EXPECT_EQ(CodeOf(std::string("DROP TABLE ") + table), 0) << LastMessage;
        Lite.Exec(std::string("DROP TABLE ") + table);
      }
    }
  }
}

// A correlated query whose filter pins a unique key finds its row for each
// outer row by that index alone: keys of every integer width, outer values
// of another width (beyond the key's range too), fractions, nulls and keys
// without a row; filters that ask more than the key (another column, an
// outer column, the key column twice), EXISTS; and a prepared text run
// again after the looked-up table changed. Each against SQLite.
TEST_F(SqlText, ACorrelatedQueryFindsThePinnedKeysRowAsSQLiteFindsIt) {
  struct TypeCase {
    const char* Type;
    const char* Keys;    // K of the looked-up rows, numbered from 1
    const char* Probes;  // K of the outer rows, numbered from 1
  };
  const TypeCase types[] = {
      {"SMALLINT", "-32768, -5, 0, 7, 32767", "-32768, -5, 6, 7, 32767, NULL, 7"},
      {"INTEGER", "-2147483648, -5, 0, 7, 2147483647", "-2147483648, -5, 6, 7, 2147483647, NULL, 7"},
      {"LARGEINT", "-5000000000, -5, 7, 4294967303, 5000000000", "-5000000000, -5, 6, 7, 5000000000, NULL, 7"},
      {"CARDINAL", "0, 5, 7, 2147483648, 4294967295", "0, 5, 6, 7, 4294967295, NULL, 2147483648"},
  };
  // Per outer row: a wide value and a fraction to look the key up by.
  const char* wide[] = {"7", "5000000000", "-5", "NULL", "0", "-2147483648", "2147483648"};
  const char* fraction[] = {"7.0", "7.5", "-5", "NULL", "0.25", "5", "2147483647"};
  const auto split = [](const std::string& List) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= List.size()) {
      size_t end = List.find(',', start);
      if (end == std::string::npos) end = List.size();
      std::string item = List.substr(start, end - start);
      item.erase(0, item.find_first_not_of(' '));
      items.push_back(item);
      start = end + 1;
    }
    return items;
  };
  const char* queries[] = {
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K) FROM LO",
      "SELECT LO.N, (SELECT LU.N FROM LU WHERE LO.K = LU.K) + 1 FROM LO",
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.B) FROM LO",
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.F) FROM LO",
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K AND LU.W <> 'u4') FROM LO",
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K AND LO.N > 2) FROM LO",
      "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K AND LU.K = LO.B) FROM LO",
      "SELECT LO.N FROM LO WHERE EXISTS (SELECT * FROM LU WHERE LU.K = LO.K)",
      "SELECT LO.N FROM LO WHERE NOT EXISTS (SELECT * FROM LU WHERE LU.K = LO.B AND LU.N < 5)",
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.Type);
    const std::vector<std::string> keys = split(t.Keys), probes = split(t.Probes);
    std::string fillU = "INSERT INTO LU VALUES ", fillO = "INSERT INTO LO VALUES ";
    for (size_t i = 0; i < keys.size(); ++i)
      fillU += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + keys[i] + ", 'u" + std::to_string(i + 1) + "')";
    for (size_t i = 0; i < probes.size(); ++i)
      fillO += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + probes[i] + ", " + wide[i] + ", " + fraction[i] + ")";
    const std::string type = t.Type;
    for (const std::string& sql :
         {"CREATE TABLE LU (N INTEGER, K " + type + ", W VARCHAR(10))", std::string("CREATE UNIQUE INDEX LUK ON LU (K)"),
          "CREATE TABLE LO (N INTEGER, K " + type + ", B LARGEINT, F FLOAT)", fillU, fillO})
      ASSERT_EQ(CodeOf(sql), 0) << sql << LastMessage;
    for (const std::string& sql :
         {std::string("CREATE TABLE LU (N INTEGER, K INTEGER, W TEXT)"), std::string("CREATE UNIQUE INDEX LUK ON LU (K)"),
          std::string("CREATE TABLE LO (N INTEGER, K INTEGER, B INTEGER, F REAL)"), fillU, fillO})
      Lite.Exec(sql);
    for (const char* sql : queries) {
      SCOPED_TRACE(sql);
      Rows got;
      try {
        got = Run(sql);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
    }
    // Prepared once and run again after each change of the looked-up rows.
    auto prepared = std::make_unique<TVldLocalSQLProcessor>(nullptr);
    const char* again = "SELECT LO.N, (SELECT LU.W FROM LU WHERE LU.K = LO.K) FROM LO";
    prepared->PrepareStatement(again);
    for (const std::string& change : {std::string(""), std::string("DELETE FROM LU WHERE N = 2"),
                                      std::string("UPDATE LU SET W = 'z4' WHERE N = 4"),
                                      "INSERT INTO LU VALUES (9, " + probes[2] + ", 'u9')",
                                      std::string("UPDATE LU SET K = NULL WHERE N = 1")}) {
      SCOPED_TRACE(change);
      if (!change.empty()) {
        ASSERT_EQ(CodeOf(change), 0) << LastMessage;
        Lite.Exec(change);
      }
      prepared->OpenQuery();
      TVldTable* result = prepared->GetResultDataset();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Sorted(Read(*result)), Sorted(Lite.Query(again)));
    }
    prepared.reset();
    Processor.reset();
    for (const char* table : {"LU", "LO"}) {
      EXPECT_EQ(CodeOf(std::string("DROP TABLE ") + table), 0) << LastMessage;
      Lite.Exec(std::string("DROP TABLE ") + table);
    }
  }
}

// An ORDER BY column named by a parameter may name another column on the
// next run: the kept table must not keep the last run's order.
TEST_F(SqlText, APreparedQueryOrderedByAParameterTakesEachRunsColumn) {
  ASSERT_EQ(CodeOf("CREATE INDEX BYK ON C (K)"), 0);
  auto query = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  query->GetParams().AddCreated();
  query->PrepareStatement("SELECT K, V FROM C ORDER BY ?");
  for (const char* column : {"K", "V", "K", "V"}) {
    SCOPED_TRACE(column);
    query->GetParams().GetValue(0)->SetDataAsString(column);
    query->OpenQuery();
    const Rows got = Read(*query->GetResultDataset());
    EXPECT_EQ(got, Run(std::string("SELECT K, V FROM C ORDER BY ") + column));
  }
}

// A query run again searches with the conditions its last run made,
// written with the values of this run: bounds that met for the last
// values (x >= 5 and x <= 5, one equality) or crossed (an empty range) say
// nothing of the next ones. Each run against the same text run by SQLite.
TEST_F(SqlText, APreparedRangeTakesEachRunsBoundsWhateverTheLastRunsBoundsWere) {
  ASSERT_EQ(CodeOf("CREATE INDEX BK ON B (K)"), 0) << LastMessage;
  const char* texts[] = {"SELECT K, W FROM B WHERE K BETWEEN ? AND ?", "SELECT K, W FROM B WHERE K >= ? AND K <= ?",
                         "SELECT K, V FROM A WHERE K BETWEEN ? AND ? ORDER BY K",
                         "SELECT x.K, (SELECT COUNT(*) FROM B y WHERE y.K BETWEEN x.K - 1 + ? AND ?) FROM A x"};
  const std::pair<int, int> bounds[] = {{5, 5}, {0, 8}, {8, 0}, {2, 7}, {4, 4}, {1, 9}, {3, 3}, {3, 5}};
  for (const char* text : texts) {
    TVldLocalSQLProcessor query(nullptr);
    query.GetParams().AddCreated();
    query.GetParams().AddCreated();
    query.PrepareStatement(text);
    for (const auto& [low, high] : bounds) {
      SCOPED_TRACE(std::string(text) + " with " + std::to_string(low) + ", " + std::to_string(high));
      query.GetParams().GetValue(0)->SetDataAsSignedInt32(low);
      query.GetParams().GetValue(1)->SetDataAsSignedInt32(high);
      query.OpenQuery();
      const Rows got = Read(*query.GetResultDataset());
      std::string literal = text;
      for (const int value : {low, high}) literal.replace(literal.find('?'), 1, std::to_string(value));
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(literal)));
    }
  }
}

// A correlated query keeps its plan from one outer row to the next and
// writes each row's value into its index key: a value the integer column
// cannot hold (a fraction, one beyond its range) makes the plan anew, and
// the next whole value takes the index again.
TEST_F(SqlText, ACorrelatedSearchTakesEachOuterValueWhetherTheIndexCanHoldItOrNot) {
  ASSERT_EQ(CodeOf("CREATE INDEX BK ON B (K)"), 0) << LastMessage;
  ASSERT_EQ(CodeOf("CREATE TABLE E (F FLOAT)"), 0) << LastMessage;
  Lite.Exec("CREATE TABLE E (F REAL)");
  for (const char* value : {"2", "2.5", "5", "5.5", "3", "-1e12", "4", "1e12", "5", "4.75", "2"}) {
    const std::string insert = std::string("INSERT INTO E VALUES (") + value + ")";
    ASSERT_EQ(CodeOf(insert), 0) << LastMessage;
    Lite.Exec(insert);
  }
  const char* texts[] = {"SELECT e.F, (SELECT COUNT(*) FROM B y WHERE y.K = e.F) FROM E e",
                         "SELECT e.F, (SELECT COUNT(*) FROM B y WHERE y.K BETWEEN e.F AND 5) FROM E e",
                         "SELECT e.F, (SELECT COUNT(*) FROM B y WHERE y.K >= e.F AND y.K <= e.F + 1) FROM E e"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Rows got;
    try {
      got = Run(text);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    EXPECT_EQ(Sorted(got), Sorted(Lite.Query(text)));
  }
  Processor.reset();
  EXPECT_EQ(CodeOf("DROP TABLE E"), 0) << LastMessage;
}

// A prepared query keeps its table open, so the table's columns cannot
// change under it: another statement's change is refused with the
// engine's code until the query goes or its own processor changes the
// schema, after which the query answers to the new columns.
TEST_F(SqlText, APreparedQueryKeepsItsTableUntilItGoesOrChangesTheSchema) {
  auto query = std::make_unique<TVldLocalSQLProcessor>(nullptr);
  query->PrepareStatement("SELECT * FROM C WHERE K = 2");
  query->OpenQuery();
  EXPECT_EQ(Read(*query->GetResultDataset()), (Rows{{"2", "a2"}, {"2", "a2"}}));
  EXPECT_EQ(CodeOf("ALTER TABLE C ADD (Z INTEGER)"), 30265);
  query->OpenQuery();
  EXPECT_EQ(Read(*query->GetResultDataset()), (Rows{{"2", "a2"}, {"2", "a2"}}));
  query->PrepareStatement("ALTER TABLE C ADD (Z INTEGER)");
  query->OpenQuery();
  query->PrepareStatement("SELECT * FROM C WHERE K = 2");
  query->OpenQuery();
  EXPECT_EQ(Read(*query->GetResultDataset()), (Rows{{"2", "a2", "NULL"}, {"2", "a2", "NULL"}}));
  query.reset();
  EXPECT_EQ(CodeOf("ALTER TABLE C DROP (Z)"), 0);
}

// A scalar query stands for one value wherever it is written: a second row
// is an error in every place. No row is an error where the query is an
// operand of a predicate and a null elsewhere, as SQLite's null. Code 0:
// the rows SQLite gives.
TEST_F(SqlText, AScalarQueryGivesOneValueOrItsErrorWhereverItStands) {
  const char* rows = "INSERT INTO P VALUES (1, 1, 'p11'), (1, 2, 'p12'), (2, 1, 'p21'), (3, 2, 'p32')";
  Run(std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W VARCHAR(10));") + rows);
  Lite.Exec(std::string("CREATE TABLE P (ID INTEGER, J INTEGER, W TEXT);") + rows);
  const struct {
    const char* Sql;
    int32_t Code;
  } cases[] = {
      // Two rows.
      {"SELECT x.J, (SELECT W FROM P y WHERE y.ID = x.ID) FROM P x", 20247},
      {"SELECT K, (SELECT W FROM P WHERE ID = 1) FROM A", 20247},
      {"SELECT K + (SELECT J FROM P WHERE ID = 1) FROM A", 20247},
      {"SELECT K FROM A WHERE K = (SELECT J FROM P WHERE ID = 1)", 20247},
      {"SELECT K FROM A WHERE K = (SELECT J FROM P WHERE ID = 1) + 0", 20247},
      {"SELECT K FROM A WHERE (SELECT J FROM P WHERE ID = A.K) IS NULL", 20247},
      {"SELECT K, COUNT(*) FROM A GROUP BY K HAVING COUNT(*) > (SELECT J FROM P WHERE ID = 1)", 20247},
      {"UPDATE A SET K = (SELECT J FROM P WHERE ID = 1) WHERE K = 7", 20247},
      {"INSERT INTO A VALUES ((SELECT J FROM P WHERE ID = 1), 'i')", 20247},
      // No row.
      {"SELECT K, (SELECT W FROM P WHERE ID = 9) FROM A", 0},
      {"SELECT K, K + (SELECT J FROM P WHERE ID = A.K + 1) FROM A WHERE K > 1", 0},
      {"SELECT K FROM A WHERE K = (SELECT J FROM P WHERE ID = 9) + 0", 0},
      {"SELECT K FROM A WHERE K = (SELECT J FROM P WHERE ID = 9)", 20249},
      {"SELECT K FROM A WHERE (SELECT J FROM P WHERE ID = 9) = K", 20249},
      {"SELECT K FROM A WHERE (SELECT J FROM P WHERE ID = 9) IS NULL", 20249},
      {"SELECT K FROM A WHERE (SELECT J FROM P WHERE ID = 9) + 0 IS NULL", 0},
      {"SELECT x.ID FROM P x WHERE (SELECT W FROM P y WHERE y.ID = x.ID + 1 AND y.J = x.J) = 'p21'", 20249},
      // One row.
      {"SELECT x.ID, x.J, (SELECT W FROM P y WHERE y.ID = x.ID AND y.J = x.J) FROM P x", 0},
      {"SELECT K FROM A WHERE K = (SELECT ID FROM P WHERE W = 'p32')", 0},
      {"SELECT K, K * (SELECT J FROM P WHERE ID = 3) FROM A", 0},
      {"SELECT K FROM A WHERE (SELECT J FROM P WHERE ID = 3) + 1 = K", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    const int32_t code = CodeOf(c.Sql);
    EXPECT_EQ(code, c.Code) << LastMessage;
    if (code == 0 && c.Code == 0) {
      Rows got = Run(c.Sql);
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query(c.Sql)));
    }
  }
  // The refused writes wrote nothing.
  EXPECT_EQ(Sorted(Run("SELECT * FROM A")), Sorted(Lite.Query("SELECT * FROM A")));
  Run("DROP TABLE P");
}

// A comparison with ALL or ANY of a query's rows gives the rows SQLite
// gives for the same test written with MIN, MAX or IN; a null key passes
// neither quantifier over rows, and every key passes ALL of none.
TEST_F(SqlText, AQuantifiedComparisonGivesTheRowsOfItsSQLiteForm) {
  const struct {
    const char* Condition;
    const char* Lite;
  } cases[] = {
      {"K > ALL (SELECT K FROM C WHERE K < 3)", "K > (SELECT MAX(K) FROM C WHERE K < 3)"},
      {"K <= ALL (SELECT K FROM B WHERE K > 3)", "K <= (SELECT MIN(K) FROM B WHERE K > 3)"},
      {"K <> ALL (SELECT K FROM C WHERE K IS NOT NULL)", "K NOT IN (SELECT K FROM C WHERE K IS NOT NULL)"},
      {"K = ANY (SELECT K FROM B)", "K IN (SELECT K FROM B)"},
      {"K >= SOME (SELECT K FROM C WHERE K > 4)", "K >= (SELECT MIN(K) FROM C WHERE K > 4)"},
      {"K > ALL (SELECT K FROM C WHERE K > 100)", "1 = 1"},
      {"K < ANY (SELECT K FROM C WHERE K > 100)", "1 = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Condition);
    Rows got;
    try {
      got = Run(std::string("SELECT K FROM A WHERE ") + c.Condition);
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      continue;
    }
    EXPECT_EQ(Sorted(got), Sorted(Lite.Query(std::string("SELECT K FROM A WHERE ") + c.Lite)));
  }
}

// A text column's null is its empty text here (an empty text is stored
// as null, and "V = ''" asks for the null rows): compared with a text, or
// matched by LIKE, a null row answers as SQLite's empty text does, the same
// whether an index on the column or a scan finds the rows. Ordering
// comparisons here follow the case-folding collation (NOCASE in SQLite);
// = and LIKE count case (GLOB in SQLite).
TEST_F(SqlText, ANullTextComparesAsTheEmptyTextByIndexAndByScan) {
  const struct {
    const char* Condition;
    const char* Lite;  // with @ for the column read as its empty text
  } cases[] = {
      {"V = ''", "@ = ''"},
      {"V <> ''", "@ <> ''"},
      {"V >= ''", "@ >= ''"},
      {"V < ''", "@ < ''"},
      {"V = 'an'", "@ = 'an'"},
      {"V <> 'an'", "@ <> 'an'"},
      {"V < 'b'", "@ < 'b' COLLATE NOCASE"},
      {"V <= 'a3'", "@ <= 'a3' COLLATE NOCASE"},
      {"V > 'a3'", "@ > 'a3' COLLATE NOCASE"},
      {"V >= 'a5'", "@ >= 'a5' COLLATE NOCASE"},
      {"V > 'a' AND V < 'a5'", "@ > 'a' COLLATE NOCASE AND @ < 'a5' COLLATE NOCASE"},
      {"NOT (V >= 'a3')", "NOT (@ >= 'a3' COLLATE NOCASE)"},
      {"V LIKE 'a%'", "@ GLOB 'a*'"},
      {"V NOT LIKE 'a%'", "NOT (@ GLOB 'a*')"},
      {"V LIKE '%'", "@ GLOB '*'"},
      {"V NOT LIKE '_n'", "NOT (@ GLOB '?n')"},
      {"V LIKE '%5%'", "@ GLOB '*5*'"},
  };
  ASSERT_EQ(CodeOf("INSERT INTO A VALUES (9, '')"), 0) << LastMessage;
  Lite.Exec("INSERT INTO A VALUES (9, NULL)");
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_EQ(CodeOf("CREATE INDEX AV ON A (V)"), 0) << LastMessage;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Condition) + (indexed ? ", indexed" : ", scanned"));
      std::string lite = c.Lite;
      for (size_t at = lite.find('@'); at != std::string::npos; at = lite.find('@', at))
        lite.replace(at, 1, "COALESCE(V, '')");
      Rows got;
      try {
        got = Run(std::string("SELECT K FROM A WHERE ") + c.Condition);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      EXPECT_EQ(Sorted(got), Sorted(Lite.Query("SELECT K FROM A WHERE " + lite)));
    }
  }
}

// A null parameter (of a number's type or of none) or NULL itself as an
// operand of arithmetic gives null, as SQLite gives; with a value the same
// text gives SQLite's rows.
TEST_F(SqlText, ANullParameterInArithmeticGivesNull) {
  for (const char* sql : {
           "SELECT K FROM A WHERE K = ? + 3",
           "SELECT K FROM A WHERE ? * 2 IS NULL",
           "SELECT K FROM A WHERE K > ? - 1 OR K IS NULL",
           "SELECT K, ? + K FROM A",
           "SELECT K FROM A WHERE ? / 2 + 1 < K",
           "SELECT K, NULL * K, ? + 1 FROM A WHERE NULL + 1 IS NULL",
       }) {
    for (const auto& [value, type] : {std::pair{std::optional<int>(), bftSignedInt32},
                                      std::pair{std::optional<int>(), bftUnknown},
                                      std::pair{std::optional<int>(2), bftSignedInt32}}) {
      const std::string shown =
          std::string(sql) + (value ? " with 2" : type == bftUnknown ? " with an untyped NULL" : " with NULL");
      SCOPED_TRACE(shown);
      TVldLocalSQLProcessor processor(nullptr);
      TVldSQLParam& param = *processor.GetParams().AddCreated();
      param.Clear(type);
      if (value) param.SetDataAsSignedInt32(*value);
      Rows got;
      try {
        processor.PrepareStatement(sql);
        processor.OpenQuery();
        if (TVldTable* result = processor.GetResultDataset()) got = Read(*result);
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        continue;
      }
      sqlite3_stmt* lite = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(Lite.Db, sql, -1, &lite, nullptr), SQLITE_OK);
      if (value) sqlite3_bind_int(lite, 1, *value);
      else sqlite3_bind_null(lite, 1);
      Rows expected;
      while (sqlite3_step(lite) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(lite); ++c)
          row.push_back(sqlite3_column_type(lite, c) == SQLITE_NULL
                            ? "NULL"
                            : reinterpret_cast<const char*>(sqlite3_column_text(lite, c)));
        expected.push_back(row);
      }
      sqlite3_finalize(lite);
      EXPECT_EQ(Sorted(got), Sorted(expected));
    }
  }
}

// NULL is an operand on either side of each operator, alone or inside a
// longer sum, in a select list and in a condition: the arithmetic gives
// null, as SQLite gives.
TEST_F(SqlText, NullOnEitherSideOfAnOperatorGivesNull) {
  for (const std::string op : {"+", "-", "*", "/"}) {
    for (const std::string& value : {"NULL " + op + " K", "K " + op + " NULL", "1 + K " + op + " NULL"}) {
      for (const std::string& sql : {"SELECT K, " + value + " FROM A", "SELECT K FROM A WHERE " + value + " IS NULL",
                                     "SELECT K FROM A WHERE " + value + " = K OR K IS NULL"}) {
        SCOPED_TRACE(sql);
        Rows got;
        try {
          got = Run(sql);
        } catch (const std::exception& E) {
          ADD_FAILURE() << E.what();
          continue;
        }
        EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
      }
    }
  }
}

}  // namespace
}  // namespace valdrin
