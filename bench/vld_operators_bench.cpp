// Operator trees as the SELECT builder makes them, run over tables of the
// in-memory database ("MEMORY"), against SQLite running the same query on
// the same rows in an in-memory database (synchronous=OFF, its default
// cache). Sizes: 10,000 and 1,000,000 rows of A; B has 10,000 rows.
//   A(ID integer, BID integer, G integer (10 values), H integer (N/4
//     values), X integer, NAME varchar(16) (1,000 values)); B(ID integer
//     primary key, W varchar(16)).
//   join:      SELECT A.ID, B.W FROM A JOIN B ON A.BID = B.ID
//   few:       SELECT G, COUNT(*), SUM(X) FROM A GROUP BY G
//   many:      SELECT H, COUNT(*), SUM(X) FROM A GROUP BY H
//   top:       SELECT TOP 10 ID, X FROM A ORDER BY X   (LIMIT 10)
//   distinct:  SELECT DISTINCT NAME FROM A
//   subquery:  SELECT A.ID, (SELECT W FROM B WHERE B.ID = A.BID) FROM A
//              WHERE A.ID < 10000   (10,000 outer rows at either size)
// The nested query is run for every outer row as the statement layer runs
// a correlated one: a table-access operator over B (a component kept open
// from run to run, as a prepared statement keeps its tables) with the
// condition bound to the outer row, built at the first run and following
// the outer row from then on, its result read through its table.
// Each side runs the query to its last row and reads every column of it;
// ours builds the tree, executes the root (every operator but the table
// access materialises into a temporary table) and reads the root's result
// table. The two sides take turns pass by pass (six passes each, each
// side first in every other one). Counters: rows of the result; ratio,
// SQLite's first pass / our first pass (above 1: ours is faster): the
// statement run once on both sides, its preparation and first run counted
// on both, our first pass also making the temporary indexes on the base
// tables that later passes find again (SQLite has no index on the ordered
// columns of A): the figure the goal applies to; cpu_ratio, the same in
// this thread's processor time, which a loaded machine disturbs less;
// best_ratio and best_cpu_ratio, SQLite's best pass / our first pass (a
// first run of ours against a run of SQLite's in a warmed session); and
// warm_ratio and warm_cpu_ratio, SQLite's best pass / our best later pass
// (a query run again in the same session); ours_s and sqlite_s are the
// first passes, sqlite_best_s SQLite's best. A different number of result
// rows aborts the run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/fields.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"

namespace {

using namespace valdrin;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The processor time of this thread: both sides run on it, so the ratio of
// these stays fair when other work shares the machine's cores.
double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Data {
  int64_t Rows = 0;
  sqlite3* Lite = nullptr;
};

std::unique_ptr<TVldTable> Component(const std::string& Name) {
  auto table = std::make_unique<TVldTable>(nullptr);
  table->SetDatabaseName("MEMORY");
  table->SetTableName(Name);
  return table;
}

void Exec(sqlite3* Db, const std::string& Sql) {
  char* error = nullptr;
  if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

platform::ScriptedUiService Ui;

std::unique_ptr<TVldSubqueryQuery> ParseNested(TVldDataSet* DataSet, TVldLexer& Lexer);

// Both sides get the same rows; the tables stay for every query of a size.
Data& Load(int64_t Rows) {
  static Data data;
  if (data.Rows == Rows) return data;
  if (data.Rows == 0) {
    StartVldComponents();
    platform::SetUiService(&Ui);
    SetVldExpressionServices(MakeVldExpressionServices(ParseNested));
  } else {
    for (const char* name : {"A", "B"}) Component(name)->DeleteTable();
    sqlite3_close(data.Lite);
  }
  data.Rows = Rows;
  sqlite3_open(":memory:", &data.Lite);
  Exec(data.Lite, "PRAGMA synchronous=OFF");
  Exec(data.Lite, "CREATE TABLE A(ID INTEGER, BID INTEGER, G INTEGER, H INTEGER, X INTEGER, NAME TEXT)");
  Exec(data.Lite, "CREATE TABLE B(ID INTEGER PRIMARY KEY, W TEXT)");

  auto a = Component("A");
  for (const char* name : {"ID", "BID", "G", "H", "X"}) a->FieldDefs().Add(name, platform::ftInteger);
  a->FieldDefs().Add("NAME", platform::ftString, 16);
  a->CreateTable();
  a->Open();
  auto b = Component("B");
  b->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  b->FieldDefs().Add("W", platform::ftString, 16);
  b->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  b->CreateTable();
  b->Open();

  std::mt19937 random(4711);
  Exec(data.Lite, "BEGIN");
  sqlite3_stmt* insertA = nullptr;
  sqlite3_prepare_v2(data.Lite, "INSERT INTO A VALUES (?, ?, ?, ?, ?, ?)", -1, &insertA, nullptr);
  const int64_t many = std::max<int64_t>(1, Rows / 4);
  for (int64_t i = 0; i < Rows; ++i) {
    const int32_t values[] = {static_cast<int32_t>(i), static_cast<int32_t>(random() % 10000),
                              static_cast<int32_t>(i % 10), static_cast<int32_t>(random() % many),
                              static_cast<int32_t>(random() % 1000000)};
    const std::string name = "name" + std::to_string(random() % 1000);
    a->Append();
    for (int k = 0; k < 5; ++k) {
      a->Fields().Fields(k)->SetAsInteger(values[k]);
      sqlite3_bind_int(insertA, k + 1, values[k]);
    }
    a->Fields().Fields(5)->SetAsString(name);
    sqlite3_bind_text(insertA, 6, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    a->Post();
    sqlite3_step(insertA);
    sqlite3_reset(insertA);
  }
  sqlite3_finalize(insertA);
  sqlite3_stmt* insertB = nullptr;
  sqlite3_prepare_v2(data.Lite, "INSERT INTO B VALUES (?, ?)", -1, &insertB, nullptr);
  for (int32_t i = 0; i < 10000; ++i) {
    const std::string w = "w" + std::to_string(random() % 100000);
    b->Append();
    b->Fields().Fields(0)->SetAsInteger(i);
    b->Fields().Fields(1)->SetAsString(w);
    b->Post();
    sqlite3_bind_int(insertB, 1, i);
    sqlite3_bind_text(insertB, 2, w.c_str(), static_cast<int>(w.size()), SQLITE_TRANSIENT);
    sqlite3_step(insertB);
    sqlite3_reset(insertB);
  }
  sqlite3_finalize(insertB);
  Exec(data.Lite, "COMMIT");
  return data;
}

std::unique_ptr<TVldAO> Scan(const std::string& Name) {
  return std::make_unique<TVldAOTable>(Name, "", nullptr, Component(Name));
}

TVldSelectListItem Column(const std::string& Table, const std::string& Name) {
  TVldSelectListItem item;
  item.TableName = Table;
  item.FieldName = Name;
  return item;
}

std::vector<std::unique_ptr<TVldLexer>> Lexers;

TVldSelectListItem Expr(const std::string& Text) {
  Lexers.push_back(std::make_unique<TVldLexer>(Text, nullptr));
  Lexers.back()->GetNextCommand();
  TVldSelectListItem item;
  item.IsExpression = true;
  item.Expression = std::make_unique<vldexpressions::TVldExpression>();
  item.Expression->ParseForValueExpression(nullptr, Lexers.back().get());
  return item;
}

using TTreeBuilder = std::function<std::unique_ptr<TVldAO>()>;

std::unique_ptr<TVldAO> Join() {
  TVldFields left, right;
  left.Append("A", "BID");
  right.Append("B", "ID");
  auto root = std::make_unique<TVldAOTableExpr>(
      std::make_unique<TVldAOJoin>(Scan("A"), Scan("B"), ajtInner, false, &left, &right, nullptr));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("A", "ID"));
  items.push_back(Column("B", "W"));
  root->SetResultFields(items, 1, false);
  return root;
}

std::unique_ptr<TVldAO> Group(const std::string& Field) {
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", Field));
  items.push_back(Expr("COUNT(*)"));
  items.push_back(Expr("SUM(X)"));
  TVldFields groupBy;
  groupBy.Append("", Field);
  auto root = std::make_unique<TVldAOGroupBy>(Scan("A"), &groupBy, items, 2);
  root->SetResultFields(items, 2, false);
  return root;
}

std::unique_ptr<TVldAO> Top() {
  auto root = std::make_unique<TVldAOTableExpr>(Scan("A"));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", "ID"));
  items.push_back(Column("", "X"));
  root->SetResultFields(items, 1, false);
  root->SetTopRowCount(-1, 10);
  root->SetIndex("X", "", "");
  return root;
}

std::unique_ptr<TVldAO> Distinct() {
  auto root = std::make_unique<TVldAOTableExpr>(Scan("A"));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("", "NAME"));
  root->SetResultFields(items, 0, true);
  return root;
}

// The nested query of the subquery case: its tokens are skipped where it
// is parsed (they run up to the parenthesis that closes it). As the
// statement layer runs a correlated query: the first run builds a
// table-access operator over the kept component of B with the condition
// bound to the outer row; every later run under the same outer operator
// keeps that plan, only follows the outer row, and a filter pinning B's
// unique key finds its row by that index alone.
class TNestedQuery final : public TVldSubqueryQuery, public TVldSubqueryResult {
public:
  bool AllConditionsApplied(TVldRelationalOperator*) override { return false; }  // reads A.BID
  TVldAdvancedFieldType GetFirstFieldType() override { return aftString; }
  int32_t GetFirstFieldSize() override { return 16; }
  TVldSubqueryResult& Execute(TVldDataSet*, TVldRelationalOperator* Parent, TVldCursor* ParentCursor) override {
    TVldAO* outer = dynamic_cast<TVldAO*>(Parent);
    FFirstKept = false;
    FCount = -1;
    if (FRoot && outer == FOuter && ParentCursor == FOuterCursor) {
      if (ParentCursor) FRoot->GetFilter()->AssignCursorBuffer(ParentCursor->CurrentRecordBuffer, true);
      Result().GetHandle()->DisableRecordBitmap();
      return *this;
    }
    if (!FKept) {
      FKept = Component("B");
      FKept->Open();
    }
    FRoot.reset();
    FOuter = outer;
    FOuterCursor = ParentCursor;
    FRoot = std::make_unique<TVldAOTable>("B", "", nullptr, *FKept);
    std::vector<TVldSelectListItem> items;
    items.push_back(Column("B", "W"));
    FRoot->SetResultFields(items, 0, false);
    TVldLexer lexer("B.ID = A.BID", nullptr);
    lexer.GetNextCommand();
    auto condition = std::make_unique<vldexpressions::TVldExpression>();
    condition->ParseForBooleanExpression(nullptr, &lexer);
    // As the SELECT builder places a WHERE clause: the part that reads
    // the outer row goes to the table with the outer operator beside it.
    condition->ApplyFilterParts(FRoot.get(), outer, ParentCursor, true, false);
    if (!condition->IsEmpty()) throw std::logic_error("the nested condition found no operator");
    FRoot->Execute(true, outer, ParentCursor);
    if (!FRoot->GetFilter() || Result().GetHandle()->SQLFilter != FRoot->GetFilter())
      throw std::logic_error("the nested query is not a filtered table");
    FUniqueKey = TVldAOTable::UniqueKeyValues(FRoot->GetFilter(), Result().GetHandle());
    return *this;
  }
  ~TNestedQuery() override {
    FRoot.reset();
    if (FKept) FKept->Close();
  }

  int32_t GetFieldCount() override { return Result().FieldCount(); }
  // The rows are counted in one walk, which keeps the first row's value
  // for the read that follows.
  int64_t GetRecordCount() override {
    if (FCount >= 0) return FCount;
    // As the statement layer answers: the unique key the filter pins
    // finds its row in its index.
    if (!FUniqueKey.empty()) {
      const int32_t rows = FRoot->LookUpPinnedRow();
      if (rows >= 0) {
        FCount = rows;
        if (rows > 0) {
          FRoot->GetLookedUpValue(0, FFirst);
          FFirstKept = true;
        }
        return FCount;
      }
    }
    FCount = 0;
    // Pinned to non-null values, a unique key has no second row.
    const bool one = !FUniqueKey.empty() && std::none_of(FUniqueKey.begin(), FUniqueKey.end(), [](TVldExprNode* Value) {
      return Value->GetDataValue()->GetIsNull();
    });
    for (Result().First(); !Result().Eof(); Result().Next()) {
      if (FCount++ > 0) continue;
      FFirst.Clear();
      Result().GetFieldValue(FFirst, 0, false);
      FFirstKept = true;
      if (one) break;
    }
    return FCount;
  }
  void GetFirstRowValue(int32_t FieldNo, TVldVariant& Value) override {
    if (FFirstKept && FieldNo == 0) {
      Value.Assign(FFirst, true);
      return;
    }
    Result().First();
    Result().GetFieldValue(Value, FieldNo, false);
  }
  bool Locate(const TVldVariant&) override { throw std::logic_error("not a scalar query's call"); }
  bool IsAnyRecordMatchCondition(TVldDataOperator, const TVldVariant&) override {
    throw std::logic_error("not a scalar query's call");
  }

private:
  TVldTable& Result() { return *FRoot->GetResultTable(); }
  std::unique_ptr<TVldTable> FKept;
  std::unique_ptr<TVldAOTable> FRoot;
  TVldAO* FOuter = nullptr;
  TVldCursor* FOuterCursor = nullptr;
  std::vector<TVldExprNode*> FUniqueKey;
  TVldVariant FFirst;
  bool FFirstKept = false;
  int64_t FCount = -1;
};

std::unique_ptr<TVldSubqueryQuery> ParseNested(TVldDataSet*, TVldLexer& Lexer) {
  int depth = 0;
  TToken token;
  for (bool more = Lexer.GetCurrentToken(token); more; more = Lexer.GetNextToken(token)) {
    if (token.TokenType == tktLeftParenthesis) ++depth;
    if (token.TokenType == tktRightParenthesis && depth-- == 0) break;
  }
  return std::make_unique<TNestedQuery>();
}

std::unique_ptr<TVldAO> Subquery() {
  auto root = std::make_unique<TVldAOTableExpr>(Scan("A"));
  std::vector<TVldSelectListItem> items;
  items.push_back(Column("A", "ID"));
  items.push_back(Expr("(SELECT W FROM B WHERE B.ID = A.BID)"));
  root->SetResultFields(items, 1, false);
  TVldLexer lexer("A.ID < 10000", nullptr);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression condition;
  condition.ParseForBooleanExpression(nullptr, &lexer);
  condition.ApplyFilterParts(root.get(), nullptr, nullptr, true, false);
  if (!condition.IsEmpty()) throw std::logic_error("the outer condition found no operator");
  return root;
}

// One pass of ours: builds the tree, executes it and reads its result.
// Both passes stay out of line, so that a profile can single them out.
[[gnu::noinline]] int64_t RunOurs(const TTreeBuilder& Build, double& Seconds, double& CpuSeconds) {
  const double start = Now(), cpuStart = CpuNow();
  std::unique_ptr<TVldAO> root = Build();
  root->Execute(true, nullptr, nullptr);
  TVldTable& result = *root->GetResultTable();
  int64_t rows = 0;
  int64_t sink = 0;
  for (result.First(); !result.Eof(); result.Next()) {
    for (int32_t i = 0; i < result.FieldCount(); ++i) sink += static_cast<int64_t>(result.Fields().Fields(i)->AsString().size());
    ++rows;
  }
  benchmark::DoNotOptimize(sink);
  root.reset();
  Seconds = Now() - start;
  CpuSeconds = CpuNow() - cpuStart;
  return rows;
}

// One pass of SQLite: prepares the statement, steps it to its end and
// reads every column.
[[gnu::noinline]] int64_t RunSqlite(sqlite3* Db, const std::string& Sql, double& Seconds, double& CpuSeconds) {
  const double start = Now(), cpuStart = CpuNow();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(Sql);
  int64_t rows = 0;
  int64_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      sink += text ? static_cast<int64_t>(std::char_traits<char>::length(reinterpret_cast<const char*>(text))) : 0;
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(sink);
  Seconds = Now() - start;
  CpuSeconds = CpuNow() - cpuStart;
  return rows;
}

// Passes of each side; they alternate, each side going first in turn, so
// that a burst of load on a shared machine falls on both sides alike.
constexpr int kPasses = 6;

void Compare(benchmark::State& State, const TTreeBuilder& Build, const std::string& Sql) {
  Data& data = Load(State.range(0));
  double ours = 0, oursFirst = 0, oursFirstCpu = 0, lite = 0, oursCpu = 0, liteCpu = 0, liteFirst = 0,
         liteFirstCpu = 0;
  int64_t ourRows = 0, liteRows = 0;
  for (auto _ : State) {
    ours = lite = oursCpu = liteCpu = 1e30;
    for (int pass = 0; pass < kPasses; ++pass) {
      double seconds = 0, cpu = 0;
      const auto runOurs = [&] {
        ourRows = RunOurs(Build, seconds, cpu);
        ours = std::min(ours, seconds);
        if (pass == 0) {
          oursFirst = seconds;
          oursFirstCpu = cpu;
        } else {
          oursCpu = std::min(oursCpu, cpu);
        }
      };
      const auto runLite = [&] {
        liteRows = RunSqlite(data.Lite, Sql, seconds, cpu);
        lite = std::min(lite, seconds);
        liteCpu = std::min(liteCpu, cpu);
        if (pass == 0) {
          liteFirst = seconds;
          liteFirstCpu = cpu;
        }
      };
      if (pass % 2 == 0) {
        runOurs();
        runLite();
      } else {
        runLite();
        runOurs();
      }
    }
  }
  if (ourRows != liteRows) {
    State.SkipWithError(("rows differ: ours " + std::to_string(ourRows) + ", SQLite " + std::to_string(liteRows)).c_str());
    return;
  }
  State.counters["rows"] = static_cast<double>(ourRows);
  State.counters["ours_s"] = oursFirst;
  State.counters["sqlite_s"] = liteFirst;
  State.counters["sqlite_best_s"] = lite;
  // What a query run once costs, as an application sees it, on both
  // sides: our first pass (the tree built, the temporary indexes of the
  // base tables made) against SQLite's first (prepared and run). The goal
  // applies to these two.
  State.counters["ratio"] = liteFirst / oursFirst;
  State.counters["cpu_ratio"] = liteFirstCpu / oursFirstCpu;
  // Our first pass against SQLite's best, a run in a warmed session.
  State.counters["best_ratio"] = lite / oursFirst;
  State.counters["best_cpu_ratio"] = liteCpu / oursFirstCpu;
  // The same with our best pass, which finds the temporary indexes the
  // first one made: what a query run again in the same session costs.
  State.counters["warm_ratio"] = lite / ours;
  State.counters["warm_cpu_ratio"] = liteCpu / oursCpu;
}

void BM_Join(benchmark::State& State) { Compare(State, Join, "SELECT A.ID, B.W FROM A JOIN B ON A.BID = B.ID"); }
void BM_GroupFew(benchmark::State& State) {
  Compare(State, [] { return Group("G"); }, "SELECT G, COUNT(*), SUM(X) FROM A GROUP BY G");
}
void BM_GroupMany(benchmark::State& State) {
  Compare(State, [] { return Group("H"); }, "SELECT H, COUNT(*), SUM(X) FROM A GROUP BY H");
}
void BM_Top10(benchmark::State& State) { Compare(State, Top, "SELECT ID, X FROM A ORDER BY X LIMIT 10"); }
void BM_Distinct(benchmark::State& State) { Compare(State, Distinct, "SELECT DISTINCT NAME FROM A"); }
void BM_Subquery(benchmark::State& State) {
  Compare(State, Subquery, "SELECT A.ID, (SELECT W FROM B WHERE B.ID = A.BID) FROM A WHERE A.ID < 10000");
}

}  // namespace

// Every query of a size runs before the next size is loaded.
int main(int argc, char** argv) {
  for (int64_t rows : {int64_t{10000}, int64_t{1000000}}) {
    const std::pair<const char*, void (*)(benchmark::State&)> queries[] = {
        {"join", BM_Join}, {"group_few", BM_GroupFew}, {"group_many", BM_GroupMany}, {"top10", BM_Top10},
        {"distinct", BM_Distinct}, {"subquery", BM_Subquery}};
    for (auto [name, function] : queries)
      benchmark::RegisterBenchmark(name, function)->Arg(rows)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
