// Operator trees built by hand over small in-memory tables, run and
// compared with SQLite running the equivalent query on the same rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/fields.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"

namespace valdrin {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using Cell = std::optional<std::string>;  // nullopt is NULL; integers as text

struct TableSpec {
  const char* Name;
  std::vector<std::pair<const char*, bool>> Columns;  // name, is integer (else text)
  std::vector<std::vector<Cell>> Data;
};

const Cell N = std::nullopt;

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

}  // namespace
}  // namespace valdrin
