// Operator trees built by hand over small in-memory tables, run and
// compared with SQLite running the equivalent query on the same rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/fields.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using Cell = std::optional<std::string>;  // nullopt is NULL; integers as text

struct TableSpec {
  const char* Name;
  std::vector<std::pair<const char*, bool>> Columns;  // name, is integer (else text)
  std::vector<std::vector<Cell>> Data;
  const char* UniqueIndexOn = nullptr;  // a column with a unique index
};

const Cell N = std::nullopt;

int32_t CodeOfCall(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EVldException& E) {
    return E.GetNativeError();
  }
  return 0;
}

// K INTEGER, V VARCHAR: three rows with K 5, two with K 2, a NULL key, and
// texts that differ only in case.
const TableSpec kA{"A",
                   {{"K", true}, {"V", false}},
                   {{"1", "a1"}, {"2", "a2"}, {"2", "B2"}, {N, "an"}, {"3", "a3"}, {"5", "a5"}, {"5", "A5b"},
                    {"5", "a5c"}, {"7", N}}};
const TableSpec kB{"B",
                   {{"K", true}, {"W", false}},
                   {{"2", "b2"}, {N, "bn"}, {"3", "b3"}, {"4", "b4"}, {"5", "b5"}, {"5", "b5b"}}};
const TableSpec kE{"E", {{"K", true}, {"W", false}}, {}};
// Shares rows with A, repeats one and has a NULL row of its own.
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

class Operators : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    SetVldExpressionServices(MakeVldExpressionServices(nullptr));
    for (const TableSpec* spec : {&kA, &kB, &kE, &kC}) Create(*spec);
  }
  void TearDown() override {
    for (const TableSpec* spec : {&kA, &kB, &kE, &kC}) {
      auto table = Component(spec->Name);
      table->DeleteTable();
    }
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
      else table->FieldDefs().Add(name, platform::ftString, 10);
      create += std::string(i ? ", " : "") + name + (integer ? " INTEGER" : " TEXT");
    }
    Lite.Exec(create + ")");
    if (Spec.UniqueIndexOn) table->IndexDefs().Add("UNIQUE_KEY", Spec.UniqueIndexOn, {platform::ixUnique});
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

  static std::unique_ptr<TVldAO> Scan(const std::string& Name, const std::string& Alias = "") {
    return std::make_unique<TVldAOTable>(Name, Alias, nullptr, Component(Name));
  }

  static std::unique_ptr<vldexpressions::TVldExpression> Parse(const std::string& Text, bool Condition) {
    Lexers.push_back(std::make_unique<TVldLexer>(Text, nullptr));
    Lexers.back()->GetNextCommand();
    auto expression = std::make_unique<vldexpressions::TVldExpression>();
    if (Condition) expression->ParseForBooleanExpression(nullptr, Lexers.back().get());
    else expression->ParseForValueExpression(nullptr, Lexers.back().get());
    return expression;
  }

  static TVldSelectListItem Column(const std::string& Table, const std::string& Name,
                                   const std::string& Alias = "") {
    TVldSelectListItem item;
    item.TableName = Table;
    item.FieldName = Name;
    item.Pseudonym = Alias;
    return item;
  }
  static TVldSelectListItem Expr(const std::string& Text, const std::string& Alias = "") {
    TVldSelectListItem item;
    item.IsExpression = true;
    item.Expression = Parse(Text, false);
    item.Pseudonym = Alias;
    return item;
  }

  // Executes the root and reads its result table's visible columns.
  static Rows Run(TVldAO& Root) {
    Root.Execute(true, nullptr, nullptr);
    return Read(*Root.GetResultTable());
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

  platform::ScriptedUiService Ui;
  SQLite Lite;
  static inline std::vector<std::unique_ptr<TVldLexer>> Lexers;
};

// --- joins --------------------------------------------------------------------------------------

struct JoinCase {
  const char* Left;
  const char* Right;
  TVldJoinType Type;
  const char* Condition;  // residual ON condition, "" for none
  bool Keys;              // joined on K = K
};

TEST_F(Operators, EveryJoinKindGivesTheRowsSQLiteGives) {
  const JoinCase cases[] = {
      {"A", "B", ajtInner, "", true},
      {"A", "B", ajtLeftOuter, "", true},
      {"A", "B", ajtRightOuter, "", true},
      {"A", "B", ajtFullOuter, "", true},
      {"B", "A", ajtFullOuter, "", true},
      {"A", "B", ajtCross, "", false},
      {"A", "B", ajtInner, "", false},  // no fields and no condition: a cross join
      {"A", "E", ajtLeftOuter, "", true},
      {"A", "E", ajtFullOuter, "", true},
      {"E", "B", ajtRightOuter, "", true},
      {"E", "B", ajtInner, "", true},
      {"A", "B", ajtLeftOuter, "B.W <> 'b5'", true},
      {"A", "B", ajtFullOuter, "B.W <> 'b5'", true},
      {"A", "B", ajtFullOuter, "A.V <> 'a5' AND B.W <> 'b5b'", true},
      {"A", "B", ajtRightOuter, "A.V <> 'A5b'", true},
      {"A", "B", ajtLeftOuter, "LENGTH(B.W) < LENGTH(A.V)", true},
      {"A", "B", ajtFullOuter, "LENGTH(B.W) < LENGTH(A.V)", true},
      {"A", "B", ajtRightOuter, "LENGTH(B.W) > LENGTH(A.V)", true},
      {"A", "B", ajtLeftOuter, "A.K < B.K", false},
      {"A", "B", ajtFullOuter, "A.K + 1 = B.K", false},
  };
  const char* names[] = {"CROSS JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(std::string(c.Left) + " " + names[c.Type] + " " + c.Right + " " + c.Condition);
    TVldFields leftFields, rightFields;
    if (c.Keys) {
      leftFields.Append(c.Left, "K");
      rightFields.Append(c.Right, "K");
    }
    std::unique_ptr<vldexpressions::TVldExpression> condition;
    if (*c.Condition) condition = Parse(c.Condition, true);
    auto join = std::make_unique<TVldAOJoin>(Scan(c.Left), Scan(c.Right), c.Type, false, &leftFields, &rightFields,
                                             std::move(condition));
    TVldAOTableExpr root(std::move(join));
    std::vector<TVldSelectListItem> all;
    root.SetResultFields(all, -1, false);
    const Rows got = Run(root);

    std::string on;
    if (c.Keys) on = std::string(c.Left) + ".K = " + c.Right + ".K";
    if (*c.Condition) on += (on.empty() ? "" : " AND ") + std::string(c.Condition);
    std::string sql = std::string("SELECT * FROM ") + c.Left + " " + names[c.Type] + " " + c.Right;
    if (c.Type != ajtCross && !on.empty()) sql += " ON " + on;
    if (c.Type == ajtInner && on.empty()) sql = std::string("SELECT * FROM ") + c.Left + " CROSS JOIN " + c.Right;
    EXPECT_EQ(Sorted(got), Sorted(Lite.Query(sql)));
  }
}

// --- set operations -----------------------------------------------------------------------------

// SELECT K, <second column> FROM Name as a query expression.
template <class... Item>
std::unique_ptr<TVldAO> Select(std::unique_ptr<TVldAO> Input, Item... Items) {
  std::vector<TVldSelectListItem> list;
  (list.push_back(std::move(Items)), ...);
  auto layer = std::make_unique<TVldAOTableExpr>(std::move(Input));
  layer->SetResultFields(list, static_cast<int32_t>(list.size()) - 1, false);
  return layer;
}

TEST_F(Operators, SetOperationsGiveTheRowsSQLiteGives) {
  struct Case {
    TVldUnionType Type;
    bool Distinct;
    const char* Sql;
  };
  const Case cases[] = {
      {autUnion, true, "UNION"},
      {autUnion, false, "UNION ALL"},
      {autIntersect, true, "INTERSECT"},
      {autExcept, true, "EXCEPT"},
  };
  for (const Case& c : cases) {
    for (auto [left, right] : {std::pair{"A", "C"}, std::pair{"C", "A"}, std::pair{"A", "E"}, std::pair{"E", "C"}}) {
      SCOPED_TRACE(std::string(left) + " " + c.Sql + " " + right);
      const std::string second = std::string(left) == "E" ? "W" : "V";
      const std::string secondRight = std::string(right) == "E" ? "W" : "V";
      TVldAOUnion root(Select(Scan(left), Column("", "K"), Column("", second)),
                       Select(Scan(right), Column("", "K"), Column("", secondRight)), c.Type, nullptr, nullptr,
                       false, c.Distinct, nullptr);
      const Rows got = Run(root);
      const Rows expected = Lite.Query(std::string("SELECT K, ") + second + " FROM " + left + " " + c.Sql +
                                       " SELECT K, " + secondRight + " FROM " + right);
      EXPECT_EQ(Sorted(got), Sorted(expected));
      if (c.Type == autUnion && !c.Distinct) {
        // The left input's rows come first.
        const Rows leftRows = Lite.Query(std::string("SELECT K, ") + second + " FROM " + left);
        EXPECT_EQ(Sorted(Rows(got.begin(), got.begin() + static_cast<long>(leftRows.size()))), Sorted(leftRows));
      }
    }
  }
}

TEST_F(Operators, IntersectAndExceptWithAllKeepOrDropEveryLeftRowOfAValueTheRightHas) {
  // A has K 2 twice and 5 three times; C has 2 twice and 5 once. Every left
  // row whose value the right input has stays (INTERSECT ALL) or goes
  // (EXCEPT ALL), however often the right input has it.
  TVldAOUnion intersect(Select(Scan("A"), Column("", "K")), Select(Scan("C"), Column("", "K")), autIntersect,
                        nullptr, nullptr, false, false, nullptr);
  EXPECT_EQ(Run(intersect), (Rows{{"NULL"}, {"1"}, {"2"}, {"2"}, {"5"}, {"5"}, {"5"}}));
  TVldAOUnion except(Select(Scan("A"), Column("", "K")), Select(Scan("C"), Column("", "K")), autExcept, nullptr,
                     nullptr, false, false, nullptr);
  EXPECT_EQ(Run(except), (Rows{{"3"}, {"7"}}));
}

TEST_F(Operators, SetOperationsPairColumnsByPositionOrByName) {
  // By position the result is named after the left input.
  TVldAOUnion byPosition(Select(Scan("A"), Column("", "V"), Column("", "K")),
                         Select(Scan("B"), Column("", "W"), Column("", "K")), autUnion, nullptr, nullptr, false,
                         true, nullptr);
  byPosition.Execute(true, nullptr, nullptr);
  EXPECT_EQ(byPosition.GetResultTable()->Fields().Fields(0)->FieldName(), "V");
  EXPECT_EQ(Sorted(Read(*byPosition.GetResultTable())),
            Sorted(Lite.Query("SELECT V, K FROM A UNION SELECT W, K FROM B")));
  // CORRESPONDING pairs K with K and leaves V and W out.
  TVldAOUnion corresponding(Select(Scan("A"), Column("", "V"), Column("", "K")),
                            Select(Scan("B"), Column("", "K"), Column("", "W")), autUnion, nullptr, nullptr, true,
                            true, nullptr);
  EXPECT_EQ(Sorted(Run(corresponding)), Sorted(Lite.Query("SELECT K FROM A UNION SELECT K FROM B")));
  // CORRESPONDING BY names absent from one side: none left is an error.
  TVldFields by;
  by.Append("", "W");
  EXPECT_EQ(CodeOfCall([&] {
              TVldAOUnion none(Select(Scan("A"), Column("", "V"), Column("", "K")),
                               Select(Scan("B"), Column("", "K"), Column("", "W")), autUnion, nullptr, nullptr,
                               true, true, &by);
            }),
            10339);
  TVldFields empty;
  EXPECT_EQ(CodeOfCall([&] {
              TVldAOUnion none(Select(Scan("A"), Column("", "K")), Select(Scan("B"), Column("", "K")), autUnion,
                               nullptr, nullptr, true, true, &empty);
            }),
            10337);
}

// --- grouping -----------------------------------------------------------------------------------

TEST_F(Operators, GroupingGivesEveryAggregateAsSQLiteDoes) {
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", "K"));
  items.push_back(Expr("COUNT(*)"));
  items.push_back(Expr("COUNT(V)"));
  items.push_back(Expr("SUM(K)"));
  items.push_back(Expr("AVG(K)"));
  items.push_back(Expr("MIN(V)"));
  items.push_back(Expr("MAX(V)"));
  items.push_back(Expr("COUNT(DISTINCT V)"));
  TVldFields groupBy;
  groupBy.Append("", "K");
  TVldAOGroupBy root(Scan("A"), &groupBy, items, static_cast<int32_t>(items.size()) - 1);
  root.SetResultFields(items, static_cast<int32_t>(items.size()) - 1, false);
  // Texts compare ignoring case, as SQLite's NOCASE collation does.
  EXPECT_EQ(Sorted(Run(root)),
            Sorted(Lite.Query("SELECT K, COUNT(*), COUNT(V), SUM(K), AVG(K), MIN(V COLLATE NOCASE), "
                              "MAX(V COLLATE NOCASE), COUNT(DISTINCT V) FROM A GROUP BY K")));
}

TEST_F(Operators, AggregatesWithoutGroupByGiveOneRowAndGroupsOfNothingGiveNone) {
  struct Case {
    const char* Table;
    bool GroupBy;
    const char* Sql;
  };
  const Case cases[] = {
      {"A", false, "SELECT COUNT(*), SUM(K), MIN(V COLLATE NOCASE), AVG(K) FROM A"},
      {"E", false, "SELECT COUNT(*), SUM(K), MIN(W COLLATE NOCASE), AVG(K) FROM E"},
      {"E", true, "SELECT COUNT(*), SUM(K), MIN(W COLLATE NOCASE), AVG(K) FROM E GROUP BY K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::string text = std::string(c.Table) == "E" ? "W" : "V";
    std::vector<TVldSelectListItem> items;
    items.push_back(Expr("COUNT(*)"));
    items.push_back(Expr("SUM(K)"));
    items.push_back(Expr("MIN(" + text + ")"));
    items.push_back(Expr("AVG(K)"));
    TVldFields groupBy;
    if (c.GroupBy) groupBy.Append("", "K");
    TVldAOGroupBy root(Scan(c.Table), &groupBy, items, 3);
    root.SetResultFields(items, 3, false);
    EXPECT_EQ(Run(root), Lite.Query(c.Sql));
  }
}

// A table of the in-memory engine with few groups is grouped in memory
// and gets no index of its group field; one with more groups than
// kFewGroups is read through that index, which stays for later runs,
// even where its groups past that number show only in its last rows,
// unless its groups come in runs of rows long enough to keep them a small
// share of the rows read. Either way the groups come as SQLite gives
// them and as the read in the order of the group field gives them, in the
// order of their values, the NULL group first.
TEST_F(Operators, AnInMemoryTableIsGroupedInMemoryOnlyWhileItsGroupsAreFew) {
  const int few = static_cast<int>(TVldAOGroupBy::kFewGroups);
  const int share = static_cast<int>(TVldAOGroupBy::kFewGroupsShare);
  const struct {
    int Groups;
    int Late;  // groups that show only in the last rows, one row each
    int Run;   // rows of a group one after another (0: groups spread)
    bool Indexed;
  } cases[] = {
      {1, 0, 0, false},           {few, 0, 0, false},
      {few + 1, 0, 0, true},      {few + 1, 1, 0, true},
      {few + 100, 100, 0, true},  {few + 100, 0, share + 1, false},
      {few + 3000, 3000, share, true},
      // Past kFewGroups * kFewGroupsShare rows, groups that show only in
      // the last rows: too few to come to a kFewGroupsShare of the rows
      // read, and enough to.
      {few + 200, 200, share + 1, false}, {few + 1000, 1000, share + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Groups) + " groups, " + std::to_string(c.Late) + " of them late, runs of " +
                 std::to_string(c.Run));
    TableSpec spec{"M", {{"G", true}, {"X", true}}, {}};
    const int early = c.Groups - c.Late;
    const int rows = (c.Run ? c.Run * early : 2 * few + 300) + c.Late;
    for (int i = 0; i < rows; ++i) {
      const int g = i >= rows - c.Late ? early + (i - (rows - c.Late)) : c.Run ? i / c.Run : (i * 7919) % early;
      spec.Data.push_back({g == 0 && early > 1 ? N : Cell(std::to_string(g * 3 - 5000)), std::to_string(i % 97 - 40)});
    }
    Create(spec);
    TVldFields groupBy;
    groupBy.Append("", "G");
    const auto run = [&] {
      std::vector<TVldSelectListItem> items;
      items.push_back(Column("", "G"));
      items.push_back(Expr("COUNT(*)"));
      items.push_back(Expr("SUM(X)"));
      items.push_back(Expr("AVG(X)"));
      TVldAOGroupBy root(Scan("M"), &groupBy, items, 3);
      root.SetResultFields(items, 3, false);
      return Run(root);
    };
    const Rows grouped = run();
    EXPECT_EQ(grouped, Lite.Query("SELECT G, COUNT(*), SUM(X), AVG(X) FROM M GROUP BY G"));
    auto table = Component("M");
    table->Open();
    EXPECT_EQ(table->IndexExists({"G"}, {"ASC"}, {"CASE"}), c.Indexed);
    table->Close();
    {
      // A temporary memory far below the rows' size: read in the order of
      // G from the start.
      const std::shared_ptr<void> unlimited(nullptr, [](void*) { VldTemporaryMemoryLimit = 0; });
      VldTemporaryMemoryLimit = 4096;
      EXPECT_EQ(run(), grouped);
    }
    table->DeleteTable();
    Lite.Exec("DROP TABLE M");
  }
}

TEST_F(Operators, CountAllAloneIsTheInputsRecordCount) {
  std::vector<TVldSelectListItem> items;
  items.push_back(Expr("COUNT(*)", "N1"));
  items.push_back(Expr("COUNT(*)", "N2"));
  TVldAOGroupBy root(Scan("A"), nullptr, items, 1);
  root.SetResultFields(items, 1, false);
  EXPECT_EQ(Run(root), (Rows{{"9", "9"}}));
  // With a WHERE part on the table the count is of the rows that pass it.
  auto table = Scan("A");
  table->SetFilter(Parse("K > 2", true));
  std::vector<TVldSelectListItem> one;
  one.push_back(Expr("COUNT(*)"));
  TVldAOGroupBy filtered(std::move(table), nullptr, one, 0);
  filtered.SetResultFields(one, 0, false);
  EXPECT_EQ(Run(filtered), Lite.Query("SELECT COUNT(*) FROM A WHERE K > 2"));
}

TEST_F(Operators, GroupingRefusesColumnsOutsideItsGroups) {
  auto build = [&](std::vector<TVldSelectListItem> Items, const std::string& GroupField) {
    return CodeOfCall([&] {
      TVldFields groupBy;
      groupBy.Append("", GroupField);
      TVldAOGroupBy root(Scan("A"), &groupBy, Items, static_cast<int32_t>(Items.size()) - 1);
      root.SetResultFields(Items, static_cast<int32_t>(Items.size()) - 1, false);
    });
  };
  std::vector<TVldSelectListItem> plain;
  plain.push_back(Column("", "K"));
  plain.push_back(Column("", "V"));
  EXPECT_EQ(build(std::move(plain), "K"), 10342);
  std::vector<TVldSelectListItem> mixed;
  mixed.push_back(Column("", "K"));
  mixed.push_back(Expr("SUM(K) + LENGTH(V)"));
  EXPECT_EQ(build(std::move(mixed), "K"), 20269);
  std::vector<TVldSelectListItem> aliased;
  aliased.push_back(Column("", "K", "KEY"));
  aliased.push_back(Expr("COUNT(*)", "N"));
  EXPECT_EQ(build(std::move(aliased), "N"), 20245);
  std::vector<TVldSelectListItem> byAlias;
  byAlias.push_back(Column("", "K", "KEY"));
  byAlias.push_back(Expr("COUNT(*)", "N"));
  EXPECT_EQ(build(std::move(byAlias), "KEY"), 0);
}

// --- TOP, DISTINCT, ORDER BY ------------------------------------------------------------------------

TEST_F(Operators, TopOrderAndDistinctGiveTheRowsSQLiteGives) {
  struct Case {
    int64_t FirstRow, RowCount;
    const char* Order;
    const char* Desc;
    bool Distinct;
    const char* Sql;
  };
  const Case cases[] = {
      {-1, 3, "K;V", "", false, "SELECT K, V FROM A ORDER BY K, V COLLATE NOCASE LIMIT 3"},
      {3, 2, "K;V", "", false, "SELECT K, V FROM A ORDER BY K, V COLLATE NOCASE LIMIT 2 OFFSET 2"},
      {-1, 4, "K;V", "K;V", false, "SELECT K, V FROM A ORDER BY K DESC, V COLLATE NOCASE DESC LIMIT 4"},
      {-1, -1, "K;V", "K", false, "SELECT K, V FROM A ORDER BY K DESC, V COLLATE NOCASE"},
      {-1, -1, "V;K", "K", false, "SELECT K, V FROM A ORDER BY V COLLATE NOCASE, K DESC"},
      {-1, -1, "", "", true, "SELECT DISTINCT K FROM A"},
      {-1, 100, "", "", true, "SELECT DISTINCT K FROM A"},  // TOP is ignored with DISTINCT
      // An integer ordering with a null among its keys: equal keys in the
      // order the rows were stored.
      {-1, 4, "K", "", false, "SELECT K, V FROM A ORDER BY K, rowid LIMIT 4"},
      {2, 5, "K", "", false, "SELECT K, V FROM A ORDER BY K, rowid LIMIT 5 OFFSET 1"},
  };
  // The engine orders texts ignoring case, as NOCASE does; no two texts
  // of the table differ in case only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", "K"));
    if (!c.Distinct) items.push_back(Column("", "V"));
    TVldAOTableExpr root(Scan("A"));
    root.SetResultFields(items, static_cast<int32_t>(items.size()) - 1, c.Distinct);
    if (c.RowCount != -1) root.SetTopRowCount(c.FirstRow, c.RowCount);
    if (*c.Order) root.SetIndex(c.Order, c.Desc, "");
    const Rows got = Run(root);
    if (c.Distinct) EXPECT_EQ(Sorted(got), Sorted(Lite.Query(c.Sql)));
    else EXPECT_EQ(got, Lite.Query(c.Sql));
  }
}

// TOP over a table ordered by integer columns without an index keeps the
// first rows as it reads the table: they are the first ones of the whole
// ordering, equal keys in the order the rows were stored.
TEST_F(Operators, TopOfAnIntegerOrderGivesTheFirstRowsOfTheWholeOrder) {
  TableSpec t{"T", {{"K", true}, {"G", true}, {"V", false}}, {}};
  for (int i = 0; i < 700; ++i)
    t.Data.push_back({std::to_string((i * 7919) % 37 - 18), std::to_string(i % 4), "v" + std::to_string(i)});
  Create(t);
  struct Case {
    int64_t FirstRow, RowCount;
    const char* Order;
    const char* Desc;
  };
  const Case cases[] = {{-1, 10, "K", ""}, {-1, 25, "K", "K"}, {4, 30, "G;K", "G"}, {-1, 1, "K;G", "K;G"},
                        {690, 50, "K", ""}, {-1, 800, "G", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Order) + " / " + c.Desc + " from " + std::to_string(c.FirstRow) + " count " +
                 std::to_string(c.RowCount));
    const auto build = [&](bool Top) {
      std::vector<TVldSelectListItem> items;
      items.push_back(Column("", "V"));
      items.push_back(Column("", "K"));
      items.push_back(Column("", "G"));
      auto root = std::make_unique<TVldAOTableExpr>(Scan("T"));
      root->SetResultFields(items, 2, false);
      if (Top) root->SetTopRowCount(c.FirstRow, c.RowCount);
      root->SetIndex(c.Order, c.Desc, "");
      return root;
    };
    const Rows whole = Run(*build(false));
    const size_t first = c.FirstRow > 1 ? static_cast<size_t>(c.FirstRow - 1) : 0;
    Rows expected;
    for (size_t i = first; i < whole.size() && expected.size() < static_cast<size_t>(c.RowCount); ++i)
      expected.push_back(whole[i]);
    EXPECT_EQ(Run(*build(true)), expected);
  }
  Component("T")->DeleteTable();
}

TEST_F(Operators, DistinctOverUnorderedRowsLeavesNoDuplicate) {
  // K * 0 repeats 0 on both sides of the row whose K is NULL; V repeats
  // in rows that are not neighbours once C's rows follow A's.
  const struct {
    const char* Table;
    const char* Expression;
    const char* Sql;
  } cases[] = {{"A", "K * 0", "SELECT DISTINCT K * 0 FROM A"}, {"C", "K - K", "SELECT DISTINCT K - K FROM C"}};
  for (const auto& c : cases) {
    std::vector<TVldSelectListItem> items;
    items.push_back(Expr(c.Expression, "Z"));
    TVldAOTableExpr root(Scan(c.Table));
    root.SetResultFields(items, 0, true);
    EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query(c.Sql))) << c.Sql;
  }
  auto root = std::make_unique<TVldAOTableExpr>(std::make_unique<TVldAOUnion>(
      Select(Scan("A"), Column("", "V")), Select(Scan("C"), Column("", "V")), autUnion, nullptr, nullptr, false,
      false, nullptr));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", "V"));
  root->SetResultFields(items, 0, true);
  EXPECT_EQ(Sorted(Run(*root)), Sorted(Lite.Query("SELECT DISTINCT V FROM (SELECT V FROM A UNION ALL SELECT V FROM C)")));
}

// Many keys, each met again only far from where it was first met, so
// that the keys seen outgrow their first table several times: integers,
// texts with case variants, NULLs, and both together, read in place and
// as variants through an expression, against SQLite.
TEST_F(Operators, DistinctOverManyKeysRepeatedFarApartGivesWhatSQLiteGives) {
  {
    auto table = Component("M");
    table->FieldDefs().Add("K", platform::ftInteger);
    table->FieldDefs().Add("V", platform::ftString, 10);
    table->CreateTable();
    table->Open();
    Lite.Exec("CREATE TABLE M (K INTEGER, V TEXT)");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Lite.Db, "INSERT INTO M VALUES (?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (int i = 0; i < 2000; ++i) {
      const bool nullKey = i % 97 == 0, nullText = i % 89 == 0;
      const int key = (i * 7919) % 600;
      const std::string text = (i % 5 == 0 ? "V" : "v") + std::to_string((i * 13) % 450);
      table->Append();
      if (!nullKey) table->Fields().Fields(0)->SetAsInteger(key);
      if (!nullText) table->Fields().Fields(1)->SetAsString(text);
      table->Post();
      if (nullKey) sqlite3_bind_null(insert, 1);
      else sqlite3_bind_int(insert, 1, key);
      if (nullText) sqlite3_bind_null(insert, 2);
      else sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  const struct {
    std::vector<const char*> Columns;
    std::vector<const char*> Expressions;  // the same values as variants
    const char* Sql;
  } cases[] = {
      {{"K"}, {"K + 0"}, "SELECT DISTINCT K FROM M"},
      {{"V"}, {"V || ''"}, "SELECT DISTINCT V FROM M"},
      {{"K", "V"}, {"K + 0", "V || ''"}, "SELECT DISTINCT K, V FROM M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    const Rows expected = Sorted(Lite.Query(c.Sql));
    for (int path = 0; path < 2; ++path) {
      std::vector<TVldSelectListItem> items;
      for (size_t i = 0; i < c.Columns.size(); ++i)
        items.push_back(path == 0 ? Column("", c.Columns[i]) : Expr(c.Expressions[i], c.Columns[i]));
      TVldAOTableExpr root(Scan("M"));
      root.SetResultFields(items, static_cast<int32_t>(items.size()) - 1, true);
      EXPECT_EQ(Sorted(Run(root)), expected) << "path " << path;
    }
  }
  Component("M")->DeleteTable();
}

// Integer columns read in place for the DISTINCT key: NULL keys, and the
// null side of an outer join, are one value each.
TEST_F(Operators, DistinctIntegersOverAnOuterJoinGiveTheRowsSQLiteGives) {
  const struct {
    TVldJoinType Type;
    const char* Sql;
  } cases[] = {{ajtLeftOuter, "SELECT DISTINCT A.K, B.K FROM A LEFT JOIN B ON A.K = B.K"},
               {ajtFullOuter, "SELECT DISTINCT A.K, B.K FROM A FULL JOIN B ON A.K = B.K"},
               {ajtInner, "SELECT DISTINCT A.K, B.K FROM A JOIN B ON A.K = B.K"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    TVldFields leftFields, rightFields;
    leftFields.Append("A", "K");
    rightFields.Append("B", "K");
    TVldAOTableExpr root(
        std::make_unique<TVldAOJoin>(Scan("A"), Scan("B"), c.Type, false, &leftFields, &rightFields, nullptr));
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("A", "K"));
    items.push_back(Column("B", "K"));
    root.SetResultFields(items, 1, true);
    EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query(c.Sql)));
  }
}

// Texts read in place for DISTINCT and GROUP BY keys: NULLs, texts at
// their declared length, case variants, wide texts, repeats that
// are not neighbours and the null side of an outer join. Checked against
// SQLite and, for DISTINCT, against the same rows reached through an
// expression, whose values come as variants.
TEST_F(Operators, TextKeysOfDistinctAndGroupingGiveWhatSQLiteGives) {
  const char* const narrow[] = {"abcdefghij", "", nullptr, "ab", "abcdefghij", "AB", "", nullptr, "ab", "x"};
  const char16_t* const wide[] = {u"wxyz", u"", nullptr, u"wa", u"wxyz", u"WA", u"", nullptr, u"wa", u"wxyz"};
  {
    auto table = Component("T");
    table->FieldDefs().Add("V", platform::ftString, 10);
    table->FieldDefs().Add("W", platform::ftWideString, 4);
    table->CreateTable();
    table->Open();
    Lite.Exec("CREATE TABLE T (V TEXT, W TEXT)");
    for (size_t i = 0; i < std::size(narrow); ++i) {
      table->Append();
      // A field given an empty text holds NULL, as the platform's fields
      // do: SQLite is given the same.
      std::string v = narrow[i] && *narrow[i] ? std::string("'") + narrow[i] + "'" : "NULL";
      std::string w = "NULL";
      if (narrow[i]) table->Fields().Fields(0)->SetAsString(narrow[i]);
      if (wide[i]) {
        table->Fields().Fields(1)->SetAsWideString(wide[i]);
        if (*wide[i]) w = "'" + platform::WideToUtf8(wide[i]) + "'";
      }
      table->Post();
      Lite.Exec("INSERT INTO T VALUES (" + v + ", " + w + ")");
    }
  }
  struct Case {
    std::vector<const char*> Columns;
    std::vector<const char*> Expressions;  // the same values as variants
    const char* Sql;
  };
  const Case cases[] = {
      {{"V"}, {"V || ''"}, "SELECT DISTINCT V FROM T"},
      {{"W"}, {"W || ''"}, "SELECT DISTINCT W FROM T"},
      {{"V", "W"}, {"V || ''", "W || ''"}, "SELECT DISTINCT V, W FROM T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    Rows got[2];
    for (int path = 0; path < 2; ++path) {
      std::vector<TVldSelectListItem> items;
      for (size_t i = 0; i < c.Columns.size(); ++i)
        items.push_back(path == 0 ? Column("", c.Columns[i]) : Expr(c.Expressions[i], c.Columns[i]));
      TVldAOTableExpr root(Scan("T"));
      root.SetResultFields(items, static_cast<int32_t>(items.size()) - 1, true);
      got[path] = Sorted(Run(root));
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], Sorted(Lite.Query(c.Sql)));
  }
  for (const char* key : {"V", "W"}) {
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", key));
    items.push_back(Expr("COUNT(*)"));
    TVldFields groupBy;
    groupBy.Append("", key);
    TVldAOGroupBy root(Scan("T"), &groupBy, items, 1);
    root.SetResultFields(items, 1, false);
    EXPECT_EQ(Sorted(Run(root)),
              Sorted(Lite.Query(std::string("SELECT ") + key + ", COUNT(*) FROM T GROUP BY " + key)))
        << key;
  }
  // The padded side of an outer join is one NULL text, whatever row of
  // the other side pads it.
  TVldFields l, r;
  l.Append("A", "K");
  r.Append("B", "K");
  TVldAOTableExpr root(std::make_unique<TVldAOJoin>(Scan("A"), Scan("B"), ajtLeftOuter, false, &l, &r, nullptr));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("B", "W"));
  root.SetResultFields(items, 0, true);
  EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query("SELECT DISTINCT B.W FROM A LEFT JOIN B ON A.K = B.K")));
  Component("T")->DeleteTable();
}

// Texts of letters and digits alone are one DISTINCT value exactly when
// their bytes are; a text with a character the collation ignores equals
// one without it, before or after it, among other texts or not. Read in
// place, the rows must be those the same values give as variants, which
// the index alone sorts out.
TEST_F(Operators, DistinctTextsTheCollationCallsEqualAreOneValueInEitherOrder) {
  const struct {
    std::vector<const char*> Texts;
    size_t Distinct;
  } cases[] = {
      {{"ab", "a\x01" "b", "AB", "ab"}, 2},
      {{"a\x01" "b", "ab", "AB", "ab"}, 2},
      {{"x1", "ab", "x2", "a\x01" "b", "x1", "Ab"}, 4},
      {{"ab", "Ab", "aB", "AB", "ab", "b", "b0"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Texts));
    {
      auto table = Component("D");
      table->FieldDefs().Add("V", platform::ftString, 10);
      table->CreateTable();
      table->Open();
      for (const char* text : c.Texts) {
        table->Append();
        table->Fields().Fields(0)->SetAsString(text);
        table->Post();
      }
    }
    Rows got[2];
    for (int path = 0; path < 2; ++path) {
      std::vector<TVldSelectListItem> items;
      items.push_back(path == 0 ? Column("", "V") : Expr("V || ''", "V"));
      TVldAOTableExpr root(Scan("D"));
      root.SetResultFields(items, 0, true);
      got[path] = Sorted(Run(root));
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0].size(), c.Distinct);
    Component("D")->DeleteTable();
  }
}

// SUM, AVG and COUNT of an integer column take its values from the
// input's record in place: NULLs, groups of nothing but NULLs, narrow and
// 64-bit columns, DISTINCT aggregates and HAVING beside them, no GROUP BY.
TEST_F(Operators, AggregatesOfIntegerColumnsGiveWhatSQLiteGives) {
  auto make = [&](const std::vector<std::vector<Cell>>& Data) {
    if (auto old = Component("N"); old->Exists()) old->DeleteTable();
    Lite.Exec("DROP TABLE IF EXISTS N");
    auto table = Component("N");
    table->FieldDefs().Add("G", platform::ftInteger);
    table->FieldDefs().Add("S", platform::ftSmallint);
    table->FieldDefs().Add("L", platform::ftLargeint);
    table->CreateTable();
    table->Open();
    Lite.Exec("CREATE TABLE N (G INTEGER, S INTEGER, L INTEGER)");
    for (const auto& row : Data) {
      table->Append();
      std::string insert = "INSERT INTO N VALUES (";
      for (size_t i = 0; i < row.size(); ++i) {
        insert += std::string(i ? ", " : "") + (row[i] ? *row[i] : "NULL");
        if (row[i]) table->Fields().Fields(static_cast<int32_t>(i))->SetAsString(*row[i]);
      }
      table->Post();
      Lite.Exec(insert + ")");
    }
  };
  make({{"1", "3", "5"},
        {"1", N, N},
        {"1", "-7", "9000000000"},
        {"2", N, N},
        {"2", N, N},
        {N, "4", "-2"},
        {N, "4", "1"},
        {"3", "32767", "4611686018427387904"},
        {"3", "32767", "4000000000000000000"},
        {"3", "-32768", "-1"}});
  struct Case {
    bool GroupBy;
    const char* Having;  // "" for none
    const char* Sql;
  };
  const Case cases[] = {
      {true, "", "GROUP BY G"},
      {true, "SUM(S) > 0", "GROUP BY G HAVING SUM(S) > 0"},
      {false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::vector<TVldSelectListItem> items;
    if (c.GroupBy) items.push_back(Column("", "G"));
    for (const char* text : {"SUM(S)", "AVG(S)", "COUNT(S)", "SUM(L)", "AVG(L)", "COUNT(L)", "COUNT(*)",
                             "SUM(DISTINCT S)", "COUNT(DISTINCT S)", "SUM(S) + COUNT(L)"})
      items.push_back(Expr(text));
    const int32_t high = static_cast<int32_t>(items.size()) - 1;
    TVldFields groupBy;
    if (c.GroupBy) groupBy.Append("", "G");
    TVldAOGroupBy root(Scan("N"), &groupBy, items, high);
    root.SetResultFields(items, high, false);
    if (*c.Having) root.SetFilter(Parse(c.Having, true));
    EXPECT_EQ(Sorted(Run(root)),
              Sorted(Lite.Query(std::string("SELECT ") + (c.GroupBy ? "G, " : "") +
                                "SUM(S), AVG(S), COUNT(S), SUM(L), AVG(L), COUNT(L), COUNT(*), SUM(DISTINCT S), "
                                "COUNT(DISTINCT S), SUM(S) + COUNT(L) FROM N " + c.Sql)));
  }
  // A sum that leaves 64 bits is an error on both sides, not a wrapped
  // number.
  make({{"1", "1", "4611686018427387904"}, {"1", "1", "4611686018427387904"}});
  for (bool groupBy : {true, false}) {
    std::vector<TVldSelectListItem> items;
    items.push_back(Expr("SUM(L)"));
    TVldFields fields;
    if (groupBy) fields.Append("", "G");
    TVldAOGroupBy root(Scan("N"), &fields, items, 0);
    root.SetResultFields(items, 0, false);
    EXPECT_EQ(CodeOfCall([&] { Run(root); }), 30135);
  }
  // Also when that group comes second, its rows between those of a group
  // whose sum fits, and other aggregates take the same rows.
  make({{"1", "1", "5"}, {"2", "1", "4611686018427387904"}, {"1", "2", "7"}, {"2", "1", "4611686018427387904"}});
  {
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", "G"));
    for (const char* text : {"COUNT(*)", "AVG(S)", "SUM(L)"}) items.push_back(Expr(text));
    TVldFields fields;
    fields.Append("", "G");
    TVldAOGroupBy root(Scan("N"), &fields, items, 3);
    root.SetResultFields(items, 3, false);
    EXPECT_EQ(CodeOfCall([&] { Run(root); }), 30135);
  }
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(Lite.Db, "SELECT SUM(L) FROM N", -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ERROR);
  sqlite3_finalize(stmt);
  Component("N")->DeleteTable();
}

// --- columns ------------------------------------------------------------------------------------

TEST_F(Operators, JoinedColumnsGetUniqueNames) {
  TVldFields l1, r1, l2, r2;
  l1.Append("A", "K");
  r1.Append("B", "K");
  auto inner = std::make_unique<TVldAOJoin>(Scan("A"), Scan("B"), ajtInner, false, &l1, &r1, nullptr);
  std::vector<std::string> names;
  for (int32_t i = 0; i < inner->GetFieldLinkCount(); ++i) names.push_back(inner->GetFieldLink(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"K", "V", "K_1", "W"}));
  l2.Append("A", "K");
  r2.Append("C", "K");
  TVldAOJoin outer(std::move(inner), Scan("C"), ajtInner, false, &l2, &r2, nullptr);
  names.clear();
  for (int32_t i = 0; i < outer.GetFieldLinkCount(); ++i) names.push_back(outer.GetFieldLink(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"K", "V", "K_1", "W", "K_12", "V_1"}));
}

TEST_F(Operators, NaturalJoinJoinsOnEveryCommonColumn) {
  TVldAOJoin join(Scan("A"), Scan("C"), ajtInner, true, nullptr, nullptr, nullptr);
  EXPECT_TRUE(join.IsMergeMode());
  TVldAOTableExpr root(std::make_unique<TVldAOJoin>(Scan("A"), Scan("C"), ajtInner, true, nullptr, nullptr, nullptr));
  std::vector<TVldSelectListItem> all;
  root.SetResultFields(all, -1, false);
  EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query("SELECT A.K, A.V, C.K, C.V FROM A JOIN C ON A.K = C.K AND A.V = C.V")));
}

TEST_F(Operators, ColumnErrorsHaveTheirCodes) {
  struct Case {
    std::function<void()> Call;
    int32_t Code;
  };
  const Case cases[] = {
      {[] {
         TVldAOTableExpr root(Scan("A"));
         std::vector<TVldSelectListItem> items;
         items.push_back(Column("", "NOPE"));
         root.SetResultFields(items, 0, false);
       },
       10305},
      {[] {
         auto table = Scan("A", "X");
         std::vector<TVldSelectListItem> items;
         items.push_back(Column("Y", "K"));
         table->SetResultFields(items, 0, false);
       },
       30327},
      {[] {
         TVldFields l, r;
         l.Append("A", "K");
         r.Append("A", "V");
         TVldAOJoin join(Scan("A"), Scan("B"), ajtInner, false, &l, &r, nullptr);
       },
       10334},
      {[] {
         TVldFields l, r;
         l.Append("A", "K");
         TVldAOJoin join(Scan("A"), Scan("B"), ajtInner, false, &l, &r, nullptr);
       },
       10330},
      {[] {
         TVldFields l, r;
         l.Append("A", "NOPE");
         r.Append("B", "K");
         TVldAOJoin join(Scan("A"), Scan("B"), ajtInner, false, &l, &r, nullptr);
       },
       10331},
      {[] {
         TVldAOTableExpr root(Scan("A"));
         std::vector<TVldSelectListItem> items;
         items.push_back(Column("", "K"));
         items.push_back(Column("", "V"));
         root.SetResultFields(items, 1, false);
         root.GetFieldNameByVisibleNumber(2);
       },
       20243},
      {[] {
         TVldAOTableExpr root(Scan("A"));
         std::vector<TVldSelectListItem> items;
         items.push_back(Column("", "K"));
         root.SetResultFields(items, 0, false);
         root.GetFieldNameByVisibleNumber(-1);
       },
       20243},
      {[] { TVldAOTable table("NOSUCH", "", nullptr, Component("NOSUCH")); }, 10303},
      {[] {
         // A column left out of the result has no source once its
         // operator is materialised.
         TVldAOTableExpr root(Scan("A"));
         std::vector<TVldSelectListItem> items;
         items.push_back(Column("", "K"));
         root.SetResultFields(items, 0, false);
         root.Execute(true, nullptr, nullptr);
         int32_t hidden = -1;
         ASSERT_TRUE(root.FindFieldInFieldLinks("V", hidden));
         TVldVariant value;
         root.GetFieldValue(value, hidden, false, false);
       },
       10310},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CodeOfCall(cases[i].Call), cases[i].Code);
  }
}

TEST_F(Operators, QualifiedColumnsAndExpressionsAreNamed) {
  auto table = Scan("A", "X");
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("X", "K"));
  items.push_back(Column("X", "V", "TEXT"));
  items.push_back(Expr("K * 2"));
  TVldAOTableExpr root(std::move(table));
  root.SetResultFields(items, 2, false);
  root.Execute(true, nullptr, nullptr);
  TVldTable& result = *root.GetResultTable();
  ASSERT_EQ(result.FieldCount(), 3);
  EXPECT_EQ(result.Fields().Fields(0)->FieldName(), "K");
  EXPECT_EQ(result.Fields().Fields(1)->FieldName(), "TEXT");
  EXPECT_EQ(result.Fields().Fields(2)->FieldName().rfind("Expr", 0), 0u);
  EXPECT_EQ(Sorted(Read(result)), Sorted(Lite.Query("SELECT K, V, K * 2 FROM A")));
}

// --- temporary tables ---------------------------------------------------------------------------

TEST_F(Operators, ResultTablesHaveTheirOwnNamesAndGoWithTheirOperators) {
  std::vector<std::string> names;
  {
    auto first = Select(Scan("A"), Column("", "K"));
    auto second = Select(Scan("B"), Column("", "K"));
    first->Execute(true, nullptr, nullptr);
    second->Execute(true, nullptr, nullptr);
    names = {first->GetResultTable()->GetTableName(), second->GetResultTable()->GetTableName()};
    EXPECT_NE(names[0], names[1]);
    for (const std::string& name : names) {
      EXPECT_EQ(name.rfind("TEMPORARY_TABLE_", 0), 0u);
      auto probe = std::make_unique<TVldTable>(nullptr);
      probe->SetTemporary(true);
      probe->SetTableName(name);
      EXPECT_TRUE(probe->Exists());
    }
  }
  for (const std::string& name : names) {
    auto probe = std::make_unique<TVldTable>(nullptr);
    probe->SetTemporary(true);
    probe->SetTableName(name);
    EXPECT_FALSE(probe->Exists()) << name;
  }
}

// --- conditions, input order, locks, INTO ------------------------------------------------------

TEST_F(Operators, ConditionsOnTablesJoinsAndGroupsFilterTheirRows) {
  // WHERE parts on a table and on the join above it.
  {
    TVldFields l, r;
    l.Append("A", "K");
    r.Append("B", "K");
    auto left = Scan("A");
    left->SetFilter(Parse("A.K > 1", true));
    left->SetFilter(Parse("A.V <> 'a5'", true));
    auto join = std::make_unique<TVldAOJoin>(std::move(left), Scan("B"), ajtInner, false, &l, &r, nullptr);
    join->SetFilter(Parse("A.V <> 'A5b' OR B.W <> 'b5'", true));
    TVldAOTableExpr root(std::move(join));
    std::vector<TVldSelectListItem> all;
    root.SetResultFields(all, -1, false);
    EXPECT_EQ(Sorted(Run(root)),
              Sorted(Lite.Query("SELECT * FROM A JOIN B ON A.K = B.K WHERE A.K > 1 AND A.V <> 'a5' AND "
                                "(A.V <> 'A5b' OR B.W <> 'b5')")));
  }
  // HAVING parts on the grouping.
  {
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", "K"));
    items.push_back(Expr("SUM(K)"));
    TVldFields groupBy;
    groupBy.Append("", "K");
    TVldAOGroupBy root(Scan("A"), &groupBy, items, 1);
    root.SetResultFields(items, 1, false);
    root.SetFilter(Parse("COUNT(*) > 1", true));
    EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query("SELECT K, SUM(K) FROM A GROUP BY K HAVING COUNT(*) > 1")));
  }
  // A lone COUNT(*) under a HAVING part of its own reads the rows.
  for (const char* having : {"SUM(K) > 100", "SUM(K) > 10"}) {
    std::vector<TVldSelectListItem> items;
    items.push_back(Expr("COUNT(*)"));
    TVldAOGroupBy root(Scan("A"), nullptr, items, 0);
    root.SetResultFields(items, 0, false);
    root.SetFilter(Parse(having, true));
    EXPECT_EQ(Run(root), Lite.Query(std::string("SELECT COUNT(*) FROM A HAVING ") + having)) << having;
  }
}

// Records which input stands on the left when the join starts to run
// (the join itself goes once the layer above has its rows).
class RecordingJoin : public TVldAOJoin {
public:
  using TVldAOJoin::TVldAOJoin;
  void InternalFirst() override {
    *LeftRows = FLeft->GetRecordCount();
    TVldAOJoin::InternalFirst();
  }
  int64_t* LeftRows = nullptr;
};

TEST_F(Operators, InnerAndFullJoinsRunWithTheSmallerInputOnTheLeft) {
  const struct {
    TVldJoinType Type;
    int64_t LeftRows;
  } cases[] = {{ajtInner, 6}, {ajtFullOuter, 6}, {ajtLeftOuter, 9}, {ajtRightOuter, 9}};
  for (const auto& c : cases) {
    TVldFields l, r;
    l.Append("A", "K");
    r.Append("B", "K");
    auto join = std::make_unique<RecordingJoin>(Scan("A"), Scan("B"), c.Type, false, &l, &r, nullptr);
    int64_t leftRows = -1;
    join->LeftRows = &leftRows;
    TVldAOTableExpr root(std::move(join));
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("A", "V"));
    items.push_back(Column("B", "W"));
    root.SetResultFields(items, 1, false);
    root.Execute(true, nullptr, nullptr);
    EXPECT_EQ(leftRows, c.LeftRows) << int(c.Type);
    // The columns keep the written order.
    EXPECT_EQ(root.GetResultTable()->Fields().Fields(0)->FieldName(), "V");
  }
}

// Records the second column of the input on the left when the join starts.
class SideRecordingJoin : public TVldAOJoin {
public:
  using TVldAOJoin::TVldAOJoin;
  void InternalFirst() override {
    *LeftColumn = FLeft->GetFieldNameByColumnNo(1);
    TVldAOJoin::InternalFirst();
  }
  std::string* LeftColumn = nullptr;
};

// Between inputs of as many rows, an inner or full join runs with the one
// whose join field has a unique index on the left, whichever side it was
// written on: its rows never share a key. Outer joins keep their sides.
// Either way the rows are SQLite's, also where the side whose key is
// unique drives a left or right join.
TEST_F(Operators, BetweenInputsOfAsManyRowsTheOneWithAUniqueKeyGoesOnTheLeft) {
  const TableSpec unique{"U",
                         {{"K", true}, {"UV", false}},
                         {{"1", "u1"}, {"2", "u2"}, {"3", "u3"}, {"5", "u5"}, {N, "un"}, {"9", "u9"}},
                         "K"};
  const TableSpec repeated{"D",
                           {{"K", true}, {"DV", false}},
                           {{"5", "d5"}, {"2", "d2"}, {"5", "d5b"}, {N, "dn"}, {"2", "d2b"}, {"5", "d5c"}}};
  Create(unique);
  Create(repeated);
  const std::shared_ptr<void> drop(nullptr, [](void*) {
    for (const char* name : {"U", "D"}) Component(name)->DeleteTable();
  });
  const struct {
    const char* Left;
    const char* Right;
    TVldJoinType Type;
    const char* Condition;
    const char* LeftColumn;  // of the input on the left once the join runs
  } cases[] = {
      {"D", "U", ajtInner, "", "UV"},
      {"U", "D", ajtInner, "", "UV"},
      {"D", "U", ajtFullOuter, "", "UV"},
      {"U", "D", ajtFullOuter, "", "UV"},
      {"D", "U", ajtLeftOuter, "", "DV"},
      {"D", "U", ajtRightOuter, "", "DV"},
      {"U", "D", ajtLeftOuter, "", "UV"},
      {"U", "D", ajtRightOuter, "", "UV"},
      {"U", "D", ajtLeftOuter, "D.DV <> 'd5b'", "UV"},
      {"D", "U", ajtInner, "U.UV <> 'u2'", "UV"},
      {"D", "D", ajtInner, "", "DV"},
  };
  const char* names[] = {"CROSS JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (const auto& c : cases) {
    const bool self = std::string(c.Left) == c.Right;
    const std::string left = c.Left, right = self ? std::string("D2") : c.Right;
    std::string sql = "SELECT * FROM " + left + " " + names[c.Type] + " " + c.Right + (self ? " D2" : "") + " ON " +
                      left + ".K = " + right + ".K";
    if (*c.Condition) sql += std::string(" AND ") + c.Condition;
    SCOPED_TRACE(sql);
    TVldFields leftFields, rightFields;
    leftFields.Append(left, "K");
    rightFields.Append(right, "K");
    std::unique_ptr<vldexpressions::TVldExpression> condition;
    if (*c.Condition) condition = Parse(c.Condition, true);
    auto join = std::make_unique<SideRecordingJoin>(Scan(c.Left), Scan(c.Right, self ? "D2" : ""), c.Type, false,
                                                    &leftFields, &rightFields, std::move(condition));
    std::string leftColumn;
    join->LeftColumn = &leftColumn;
    TVldAOTableExpr root(std::move(join));
    std::vector<TVldSelectListItem> all;
    root.SetResultFields(all, -1, false);
    EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query(sql)));
    EXPECT_EQ(leftColumn, c.LeftColumn);
  }
}

// A join on one integer key whose probe side has no index on it looks the
// probe's rows up in memory instead of making that index: the rows and
// their order are those of the merge through the index, which it falls
// back to when the rows it would keep exceed the temporary engine's
// budget. The tables hold repeated keys on both sides, NULL keys, keys
// without a match, and rows posted after deletes, which take the places
// of the deleted ones (equal keys then come in the order of their places,
// not of their posting).
TEST_F(Operators, AJoinWithoutAnIndexOnItsProbeGivesTheMergesRowsInTheMergesOrder) {
  const TableSpec probe{"P",
                        {{"K", true}, {"PV", false}},
                        {{"5", "p1"}, {"2", "p2"}, {"9", "p3"}, {"5", "p4"}, {N, "p5"}, {"2", "p6"}, {"7", "p7"},
                         {"5", "p8"}, {"1", "p9"}, {"2", "p10"}, {"4", "p11"}, {"5", "p12"}}};
  const TableSpec unique{"U",
                         {{"K", true}, {"UV", false}},
                         {{"5", "u5"}, {"2", "u2"}, {N, "un"}, {"8", "u8"}, {"1", "u1"}},
                         "K"};
  const TableSpec repeated{"R",
                           {{"K", true}, {"RV", false}},
                           {{"5", "r5"}, {N, "rn"}, {"2", "r2"}, {"5", "r5b"}, {"6", "r6"}}};
  const TableSpec empty{"Z", {{"K", true}, {"ZV", false}}, {}};
  const struct {
    const char* Left;
    const char* Right;
    TVldJoinType Type;
    const char* Probe;  // the side looked up, which gets no index
  } cases[] = {
      {"P", "U", ajtInner, "P"},      // the smaller side, with a unique key, drives from the right
      {"U", "P", ajtInner, "P"},      // ... and from the left
      {"P", "R", ajtInner, "P"},      // neither side has an index: the driving one gets its own
      {"R", "P", ajtInner, "P"},      // ... on the left, its keys repeated, NULL and out of order
      {"R", "P", ajtLeftOuter, "P"},  // driving rows without a match, padded
      {"P", "R", ajtLeftOuter, "R"},  // the larger side drives a left join
      {"U", "P", ajtLeftOuter, "P"},
      {"P", "Z", ajtLeftOuter, "Z"},  // nothing to look up
      {"Z", "P", ajtInner, "P"},      // nothing drives
      {"P", "Z", ajtInner, "P"},
  };
  const char* names[] = {"CROSS JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  const auto run = [&](const char* Left, const char* Right, TVldJoinType Type) {
    TVldFields leftFields, rightFields;
    leftFields.Append(Left, "K");
    rightFields.Append(Right, "K");
    TVldAOTableExpr root(
        std::make_unique<TVldAOJoin>(Scan(Left), Scan(Right), Type, false, &leftFields, &rightFields, nullptr));
    std::vector<TVldSelectListItem> all;
    root.SetResultFields(all, -1, false);
    return Run(root);
  };
  const auto indexed = [](const char* Name) {
    auto table = Component(Name);
    table->Open();
    return table->IndexExists({"K"}, {"ASC"}, {"CASE"});
  };
  const std::shared_ptr<void> unlimited(nullptr, [](void*) { VldTemporaryMemoryLimit = 0; });
  // The same tables anew for each run: an index a run leaves may change
  // the next run's plan.
  const auto fill = [&] {
    for (const TableSpec* spec : {&probe, &unique, &repeated, &empty}) Create(*spec);
    auto table = Component("P");
    table->Open();
    for (table->First(); !table->Eof();) {
      const std::string value = table->Fields().Fields(1)->AsString();
      if (value == "p2" || value == "p4" || value == "p9") table->Delete();
      else table->Next();
    }
    for (const char* value : {"q2", "q5", "q5b"}) {
      table->Append();
      table->Fields().Fields(0)->SetAsInteger(value[1] - '0');
      table->Fields().Fields(1)->SetAsString(value);
      table->Post();
      Lite.Exec(std::string("INSERT INTO P VALUES (") + value[1] + ", '" + value + "')");
    }
    Lite.Exec("DELETE FROM P WHERE PV IN ('p2', 'p4', 'p9')");
  };
  const auto drop = [&] {
    for (const TableSpec* spec : {&probe, &unique, &repeated, &empty}) {
      Component(spec->Name)->DeleteTable();
      Lite.Exec(std::string("DROP TABLE ") + spec->Name);
    }
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT * FROM ") + c.Left + " " + names[c.Type] + " " + c.Right + " ON " +
                            c.Left + ".K = " + c.Right + ".K";
    SCOPED_TRACE(sql);
    fill();
    VldTemporaryMemoryLimit = 0;
    const Rows looked = run(c.Left, c.Right, c.Type);
    EXPECT_FALSE(indexed(c.Probe));
    EXPECT_EQ(Sorted(looked), Sorted(Lite.Query(sql)));
    drop();
    // A budget too small for the kept rows: the merge through an index.
    fill();
    VldTemporaryMemoryLimit = 1;
    const Rows merged = run(c.Left, c.Right, c.Type);
    VldTemporaryMemoryLimit = 0;
    EXPECT_TRUE(indexed(c.Probe));
    EXPECT_EQ(looked, merged);
    drop();
  }
}

// A merge on one integer key reads both sides' keys in place, whatever
// the key's width and sign: negative keys, keys past 32 bits, the top of
// an unsigned 16-bit key, NULLs and repeated keys on both sides, with the
// unique side driving or probing, against SQLite. Keys spread thinly or
// close together (a driving side whose keys are their own buckets), with
// probe keys below, inside and above the driving side's range.
TEST_F(Operators, JoinsOnIntegerKeysOfEveryWidthGiveTheRowsSQLiteGives) {
  const struct {
    platform::TFieldType Type;
    std::vector<Cell> LeftKeys, RightKeys;
  } widths[] = {
      {platform::ftSmallint, {"-32768", "-2", "-2", N, "0", "7", "32767"}, {"-32768", "-2", N, "7", "32767", "5"}},
      {platform::ftWord, {"0", "1", "1", N, "40000", "65535"}, {"65535", "1", N, "40000", "2"}},
      {platform::ftInteger, {"-2147483648", "-5", "-5", N, "3", "2147483647"}, {"2147483647", "-5", N, "3", "9"}},
      {platform::ftLargeint,
       {"-9000000000", "4294967296", "4294967296", N, "-1", "9000000000"},
       {"4294967296", "-9000000000", N, "-1", "8"}},
      {platform::ftInteger, {"-3", "-1", "-1", N, "0", "2", "7", "-9"}, {"-2", "-1", N, "0", "2", "-3"}},
      {platform::ftLargeint,
       {"4294967296", "4294967296", "4294967293", "1", N, "4294967295"},
       {"4294967295", "4294967294", "4294967296", N}},
  };
  const char* names[] = {"CROSS JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (const auto& width : widths) {
    // P: repeated keys; Q: the same width, its keys under a unique index.
    const auto make = [&](const char* Name, const std::vector<Cell>& Keys, bool Unique) {
      auto table = Component(Name);
      table->FieldDefs().Add("K", width.Type);
      table->FieldDefs().Add("V", platform::ftInteger);
      if (Unique) table->IndexDefs().Add("UNIQUE_KEY", "K", {platform::ixUnique});
      table->CreateTable();
      table->Open();
      Lite.Exec(std::string("CREATE TABLE ") + Name + " (K INTEGER, V INTEGER)");
      int32_t v = 0;
      for (const Cell& key : Keys) {
        table->Append();
        if (key) table->Fields().Fields(0)->SetAsString(*key);
        table->Fields().Fields(1)->SetAsInteger(++v);
        table->Post();
        Lite.Exec(std::string("INSERT INTO ") + Name + " VALUES (" + (key ? *key : "NULL") + ", " +
                  std::to_string(v) + ")");
      }
    };
    make("P", width.LeftKeys, false);
    make("Q", width.RightKeys, true);
    const std::shared_ptr<void> drop(nullptr, [this](void*) {
      for (const char* name : {"P", "Q"}) {
        Component(name)->DeleteTable();
        Lite.Exec(std::string("DROP TABLE ") + name);
      }
    });
    for (const auto& [left, right] : {std::pair{"P", "Q"}, std::pair{"Q", "P"}, std::pair{"P", "P"}}) {
      for (TVldJoinType type : {ajtInner, ajtLeftOuter, ajtRightOuter}) {
        const bool self = std::string(left) == right;
        const std::string rightName = self ? "P2" : right;
        const std::string sql = std::string("SELECT * FROM ") + left + " " + names[type] + " " + right +
                                (self ? " P2" : "") + " ON " + left + ".K = " + rightName + ".K";
        SCOPED_TRACE(std::to_string(static_cast<int>(width.Type)) + ": " + sql);
        TVldFields leftFields, rightFields;
        leftFields.Append(left, "K");
        rightFields.Append(rightName, "K");
        auto join = std::make_unique<TVldAOJoin>(Scan(left), Scan(right, self ? "P2" : ""), type, false, &leftFields,
                                                 &rightFields, nullptr);
        TVldAOTableExpr root(std::move(join));
        std::vector<TVldSelectListItem> all;
        root.SetResultFields(all, -1, false);
        EXPECT_EQ(Sorted(Run(root)), Sorted(Lite.Query(sql)));
      }
    }
  }
}

// Records how many columns the join's own result holds once it has run.
class CountingJoin : public TVldAOJoin {
public:
  using TVldAOJoin::TVldAOJoin;
  void Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) override {
    TVldAOJoin::Execute(IsRoot, ParentAO, ParentCursor);
    *Columns = GetResultTable()->FieldCount();
  }
  int32_t* Columns = nullptr;
};

// The join keeps in its result only the columns asked of it from above:
// its join fields reach the result when a select list, an ordering, a
// grouping or a join above names them, and DISTINCT pushed into a joined
// input still tells its rows apart by the join fields.
TEST_F(Operators, JoinsGiveTheRowsSQLiteGivesWhicheverColumnsAreAskedOfThem) {
  const auto split = [](const std::string& Text) {
    std::vector<std::pair<std::string, std::string>> columns;
    size_t from = 0;
    while (from < Text.size()) {
      size_t end = Text.find(',', from);
      if (end == std::string::npos) end = Text.size();
      const std::string item = Text.substr(from, end - from);
      const size_t dot = item.find('.');
      columns.emplace_back(item.substr(0, dot), item.substr(dot + 1));
      from = end + 1;
    }
    return columns;
  };
  const struct {
    TVldJoinType Type;
    const char* Right;
    const char* Select;
    const char* Order;  // ordered through the columns' names, as ORDER BY does
    bool Distinct;
    int32_t JoinColumns;  // posted by the join
    const char* Sql;
  } cases[] = {
      {ajtInner, "B", "A.V,B.W", "", false, 2, "SELECT A.V, B.W FROM A JOIN B ON A.K = B.K"},
      {ajtInner, "B", "A.V,B.W", "A.K,A.V,B.W", false, 3,
       "SELECT A.V, B.W FROM A JOIN B ON A.K = B.K ORDER BY A.K, A.V COLLATE NOCASE, B.W"},
      {ajtLeftOuter, "B", "A.V,B.W", "B.K,A.V,B.W", false, 3,
       "SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K ORDER BY B.K, A.V COLLATE NOCASE, B.W"},
      {ajtRightOuter, "B", "B.K,A.V", "", false, 2, "SELECT B.K, A.V FROM A RIGHT JOIN B ON A.K = B.K"},
      {ajtFullOuter, "B", "A.K,B.W", "", false, 2, "SELECT A.K, B.W FROM A FULL JOIN B ON A.K = B.K"},
      {ajtFullOuter, "E", "A.V", "", false, 1, "SELECT A.V FROM A FULL JOIN E ON A.K = E.K"},
      {ajtInner, "E", "A.V", "", false, 1, "SELECT A.V FROM A JOIN E ON A.K = E.K"},
      {ajtInner, "C", "A.V", "", true, 1, "SELECT DISTINCT A.V FROM A JOIN C ON A.K = C.K"},
      {ajtInner, "C", "C.V", "", true, 1, "SELECT DISTINCT C.V FROM A JOIN C ON A.K = C.K"},
      {ajtLeftOuter, "C", "C.V", "", true, 1, "SELECT DISTINCT C.V FROM A LEFT JOIN C ON A.K = C.K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    TVldFields l, r;
    l.Append("A", "K");
    r.Append(c.Right, "K");
    auto join = std::make_unique<CountingJoin>(Scan("A"), Scan(c.Right), c.Type, false, &l, &r, nullptr);
    int32_t joinColumns = -1;
    join->Columns = &joinColumns;
    TVldAOTableExpr root(std::move(join));
    std::vector<TVldSelectListItem> items;
    for (const auto& [table, field] : split(c.Select)) items.push_back(Column(table, field));
    root.SetResultFields(items, static_cast<int32_t>(items.size()) - 1, c.Distinct);
    std::string order;
    for (const auto& [table, field] : split(c.Order)) {
      TVldIntegerArray found(0, 100, 10);
      ASSERT_EQ(root.FieldExists(field, table, true, &found, false, false), 1) << table << "." << field;
      order += (order.empty() ? "" : ";") + root.GetFieldName(found[0], true);
    }
    if (!order.empty()) root.SetIndex(order, "", "");
    const Rows got = Run(root);
    if (order.empty()) EXPECT_EQ(Sorted(got), Sorted(Lite.Query(c.Sql)));
    else EXPECT_EQ(got, Lite.Query(c.Sql));
    EXPECT_EQ(joinColumns, c.JoinColumns);
  }
  // A join above reads the lower join's join field without showing it.
  TVldFields l1, r1, l2, r2;
  l1.Append("A", "K");
  r1.Append("B", "K");
  l2.Append("B", "K");
  r2.Append("C", "K");
  auto lower = std::make_unique<TVldAOJoin>(Scan("A"), Scan("B"), ajtInner, false, &l1, &r1, nullptr);
  auto upper = std::make_unique<TVldAOJoin>(std::move(lower), Scan("C"), ajtLeftOuter, false, &l2, &r2, nullptr);
  TVldAOTableExpr root(std::move(upper));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("A", "V"));
  items.push_back(Column("C", "V"));
  root.SetResultFields(items, 1, false);
  EXPECT_EQ(Sorted(Run(root)),
            Sorted(Lite.Query("SELECT A.V, C.V FROM A JOIN B ON A.K = B.K LEFT JOIN C ON B.K = C.K")));
}

TEST_F(Operators, TablesOfATreeAreOpenedLockedAndReleased) {
  TVldFields l, r;
  l.Append("A", "K");
  r.Append("B", "K");
  TVldAOJoin join(Scan("A"), Scan("B"), ajtInner, false, &l, &r, nullptr);
  EXPECT_TRUE(join.OpenTables());
  EXPECT_TRUE(join.LockTables());
  EXPECT_TRUE(join.LockTables());  // a held lock is not taken twice
  EXPECT_TRUE(join.UnlockTables());
  EXPECT_TRUE(join.UnlockTables());
  join.CloseTables();
  EXPECT_FALSE(join.GetLeft()->GetResultTable()->Active());
  EXPECT_TRUE(join.OpenTables());
}

TEST_F(Operators, AnIntoTargetKeepsTheResultUnderItsName) {
  {
    TVldAOTableExpr root(Scan("A"));
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", "V", "TEXT"));
    root.SetResultFields(items, 0, false);
    root.SetResultTable(false, true, "MEMORY", "INTO_TARGET");
    root.Execute(true, nullptr, nullptr);
    EXPECT_EQ(root.GetResultTable()->GetTableName(), "INTO_TARGET");
  }
  auto target = Component("INTO_TARGET");
  ASSERT_TRUE(target->Exists());
  target->Open();
  EXPECT_EQ(Sorted(Read(*target)), Sorted(Lite.Query("SELECT V FROM A")));
  target->Close();
  target->DeleteTable();
}

TEST_F(Operators, ASingleTableIsItsOwnResultWithItsOrderDistinctAndProjection) {
  {
    // SELECT * FROM C: the table itself with every field.
    auto table = Scan("C");
    std::vector<TVldSelectListItem> star(1);
    star[0].AllFields = true;
    table->SetResultFields(star, 0, false);
    table->Execute(true, nullptr, nullptr);
    EXPECT_EQ(table->GetResultTable()->GetTableName(), "C");
    EXPECT_EQ(Sorted(Read(*table->GetResultTable())), Sorted(Lite.Query("SELECT * FROM C")));
  }
  {
    auto table = Scan("C");
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("C", "V", "TEXT"));
    items.push_back(Column("", "K"));
    table->SetResultFields(items, 1, true);
    table->SetIndex("K", "K", "");
    table->Execute(true, nullptr, nullptr);
    EXPECT_EQ(table->GetResultTable()->Fields().Fields(0)->FieldName(), "TEXT");
    EXPECT_EQ(Sorted(Read(*table->GetResultTable())), Sorted(Lite.Query("SELECT DISTINCT V, K FROM C")));
  }
  {
    auto table = Scan("A");
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("", "K"));
    items.push_back(Column("", "V"));
    table->SetResultFields(items, 1, false);
    table->SetIndex("K;V", "K", "");
    table->SetFilter(Parse("K IS NOT NULL", true));
    table->Execute(true, nullptr, nullptr);
    EXPECT_EQ(Read(*table->GetResultTable()),
              Lite.Query("SELECT K, V FROM A WHERE K IS NOT NULL ORDER BY K DESC, V COLLATE NOCASE"));
  }
}

// A filtered table read to its end gives every row its filter lets
// through, in store order as in an index's range, over hundreds of rows
// (many batches read ahead), with deleted rows among them and matches
// few, many, none or only at the ends.
TEST_F(Operators, AFilteredTableGivesEveryMatchingRowOverManyRows) {
  TableSpec big{"F", {{"K", true}, {"V", false}}, {}};
  for (int32_t i = 0; i < 700; ++i)
    big.Data.push_back({std::to_string((i * 37) % 700), i % 5 == 0 ? Cell(N) : Cell("v" + std::to_string(i % 9))});
  struct TRemove {
    ~TRemove() { Operators::Component("F")->DeleteTable(); }
  } remove;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "unique index on K" : "no index");
    if (indexed) {
      Component("F")->DeleteTable();
      Lite.Exec("DROP TABLE F");
      big.UniqueIndexOn = "K";
    }
    Create(big);
    // Gaps in the store: every third of the first rows goes.
    auto table = Component("F");
    table->Open();
    for (int32_t k = 0; k < 90; k += 3) {
      const int32_t key = (k * 37) % 700;
      ASSERT_TRUE(table->Locate("K", platform::Variant(key), {}));
      table->Delete();
      Lite.Exec("DELETE FROM F WHERE K = " + std::to_string(key));
    }
    table->Close();
    // Indexed, also in the index's order, where the filter's range of
    // the index is walked on from step to step.
    for (const bool ordered : {false, indexed})
      // A text compared with a text takes a null for a value below every
      // text, which SQLite is told in so many words.
      for (const auto& [filter, lite] : std::initializer_list<std::pair<const char*, const char*>>{
               {"F.K > 100", nullptr},
               {"F.K < 20 OR F.K > 690", nullptr},
               {"F.V > 'v4'", nullptr},
               {"F.K >= 0", nullptr},
               {"F.K > 1000", nullptr},
               {"F.K = 699", nullptr},
               {"F.K > 100 AND F.V = 'v2'", nullptr},
               {"F.V IS NULL", nullptr},
               {"F.V <> 'v4'", "F.V <> 'v4' OR F.V IS NULL"},
               {"F.V < 'v4'", "F.V < 'v4' OR F.V IS NULL"},
               {"NOT (F.V >= 'v4')", "F.V < 'v4' OR F.V IS NULL"},
               {"F.K > 600 AND F.V <> 'v1'", "F.K > 600 AND (F.V <> 'v1' OR F.V IS NULL)"},
               {"F.V NOT LIKE 'v1%'", "F.V NOT LIKE 'v1%' OR F.V IS NULL"},
               {"F.V NOT IN ('v1', 'v2')", nullptr},
               {"F.V BETWEEN 'v2' AND 'v5'", nullptr}}) {
        SCOPED_TRACE(std::string(filter) + (ordered ? " ordered" : ""));
        auto scan = Scan("F");
        std::vector<TVldSelectListItem> items;
        items.push_back(Column("F", "K"));
        items.push_back(Column("F", "V"));
        scan->SetResultFields(items, 1, false);
        scan->SetFilter(Parse(filter, true));
        if (ordered) scan->SetIndex("K", "", "");
        TVldAOTableExpr root(std::move(scan));
        std::vector<TVldSelectListItem> all;
        root.SetResultFields(all, -1, false);
        const Rows expected =
            Lite.Query(std::string("SELECT K, V FROM F WHERE ") + (lite ? lite : filter) + " ORDER BY K");
        if (ordered) EXPECT_EQ(Run(root), expected);
        else EXPECT_EQ(Sorted(Run(root)), Sorted(expected));
      }
  }
}

// An operator's filtered input stepped as operators step it (ScanNext)
// meets the rows that the window's full step (MoveBy) meets, also when another component adds
// matching rows while the walk is under way: before its matches were read
// ahead, amid them, and after they ran out with the rest of the table
// still to go.
TEST_F(Operators, AFilteredInputScanMeetsRowsAddedDuringTheWalk) {
  for (const int32_t change : {-1, 3, 20, 39}) {
    SCOPED_TRACE("rows added before step " + std::to_string(change));
    std::vector<int64_t> walks[2];
    for (int mode = 0; mode < 2; ++mode) {
      {
        auto table = Component("G");
        table->FieldDefs().Add("K", platform::ftInteger);
        table->CreateTable();
        table->Open();
        // The matches lead; a long tail of rows follows that none matches.
        for (int32_t k = 0; k < 300; ++k) {
          table->Append();
          table->Fields().Fields(0)->SetAsInteger(k);
          table->Post();
        }
      }
      struct TRemove {
        ~TRemove() { Operators::Component("G")->DeleteTable(); }
      } remove;
      auto scan = std::make_unique<TVldAOTable>("G", "", nullptr, Component("G"));
      std::vector<TVldSelectListItem> star(1);
      star[0].AllFields = true;
      scan->SetResultFields(star, 0, false);
      scan->SetFilter(Parse("G.K < 40", true));
      scan->Execute(true, nullptr, nullptr);
      TVldTable& t = *scan->GetResultTable();
      t.First();
      for (int32_t step = 0; !t.Eof(); ++step) {
        ASSERT_LT(step, 100);
        walks[mode].push_back(t.Fields().Fields(0)->AsInteger());
        if (step == change) {
          auto other = Component("G");
          other->Open();
          for (const int32_t k : {7, 500, 5}) {
            other->Append();
            other->Fields().Fields(0)->SetAsInteger(k);
            other->Post();
          }
        }
        if (mode == 1) t.ScanNext();
        else t.MoveBy(1);
      }
    }
    EXPECT_EQ(walks[0], walks[1]);
    EXPECT_EQ(walks[0].size(), change < 0 ? 40u : 42u);
  }
}

TEST_F(Operators, AnOrderingWithoutAnIndexOfTheTableIsSortedAboveIt) {
  auto table = Scan("A");
  table->SetIndex("V", "V", "");
  TVldAOTableExpr root(std::move(table));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", "K"));
  root.SetResultFields(items, 0, false);
  const Rows got = Run(root);
  EXPECT_EQ(got, Lite.Query("SELECT K FROM A ORDER BY V COLLATE NOCASE DESC"));
  auto base = Component("A");
  base->Open();
  EXPECT_FALSE(base->IndexExists({"V"}, {"DESC"}, {"CASE"}));
}

}  // namespace
}  // namespace valdrin
