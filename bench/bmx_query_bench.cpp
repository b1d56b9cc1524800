// Queries of BrenmoxSQL through the planner, the query execution plan and
// the result set, against SQLite running the same query, in one run:
//
//   A (k, v) and B (k, w), 100,000 rows each (BMX_QUERY_BENCH_ROWS), every
//   k twice in B; on our side relations in memory with their keys in real
//   index files, on SQLite's an in-memory database: both sides have the
//   same indexes, on B's k and on A's v. Our relations hand their records
//   where they lie, as tables hand those they read ahead, and tell a
//   result when a record it kept was written since; our load's index
//   pages are written out before the queries run, as a committed load's
//   are (SQLite's side has nothing to write): a first run pays neither for
//   copying every record nor for writing the load's pages as it evicts
//   them.
//
// Each query is planned once (A a range on v, B a range on k bounded by
// A's row); timed is filling the result set (Recalc) and
// reading every row back, summed, against SQLite stepping its prepared
// statement. Queries: a join whose WHERE keeps 2% of A, one keeping half of
// A, and the half join sorted descending with TOP 10. The counter "ratio"
// is SQLite's time divided by ours (above 1: ours is faster) over the five
// runs; "first_ratio" and "first_cpu_ratio" (this thread's processor time)
// compare the query run once: ours parsed, planned and filled the first
// time, SQLite's prepared and stepped the first time. The goal of >= 1.0
// applies to first_cpu_ratio. "allocs/row" counts heap allocations per
// result row while filling and reading.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/sql/bmxqueryplanner.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"
#include "platform/text.h"

namespace {
std::atomic<int64_t> Allocations{0};
}  // namespace

// Counts every allocation of the process: the program's malloc stands in
// for the C library's (operator new of the C++ library calls it).
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace brenmox;
using bmxsql::TBmxResultSet;
using bmxsql::TBmxColumnOrigin;
using bmxsql::TBmxColumnOrigins;
using bmxsql::TBmxSqlCommand;
using bmxsql::TBmxSqlQuery;
using bmxsql::TBmxSqlSelectExpression;
using bmxsql::CreateQueryExecutionPlan;
using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds of the calling thread (both sides run on it).
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t RowCount() {
  const char* text = std::getenv("BMX_QUERY_BENCH_ROWS");
  return text ? std::max(100, std::atoi(text)) : 100000;
}

struct TQuery {
  const char* Name;
  const char* Ours;
  const char* Order;  // our sort order text, empty for none
  int32_t Top;
  const char* Sql;
};

const TQuery kQueries[] = {
    {"join_2pct", "SELECT A.K, B.W FROM A JOIN B ON A.K = B.K WHERE A.V < 2000", "", 0,
     "SELECT b.w FROM a JOIN b ON a.k = b.k WHERE a.v < 2000"},
    {"join_half", "SELECT A.K, B.W FROM A JOIN B ON A.K = B.K WHERE A.V < 50000", "", 0,
     "SELECT b.w FROM a JOIN b ON a.k = b.k WHERE a.v < 50000"},
    {"join_half_top10", "SELECT A.K, B.W FROM A JOIN B ON A.K = B.K WHERE A.V < 50000", "-B.W", 10,
     "SELECT b.w FROM a JOIN b ON a.k = b.k WHERE a.v < 50000 ORDER BY b.w DESC LIMIT 10"},
};

class TData {
public:
  explicit TData(int32_t rows) {
    bmxcoresolver::RegisterBmxLanguage();
    Host = std::make_unique<TBmxLocalEvalSession>(*F.Session);
    SetBmxEvalSessionProvider(
        [this](int16_t session) -> TBmxEvalSession* { return session == F.Handle ? Host.get() : nullptr; });
    bmxcoresolver::OpenLanguage(F.Services());
    A = &F.AddRelation("A", {TColumn("K", bctLongInt), TColumn("V", bctLongInt)});
    B = &F.AddRelation("B", {TColumn("K", bctLongInt), TColumn("W", bctLongInt)});
    Require(A->AddIndex("ByV", "V", false, rows, nullptr) >= 0, "index");
    Require(B->AddIndex("ByK", "K", false, rows, nullptr) >= 0, "index");
    Require(sqlite3_open(":memory:", &Db) == SQLITE_OK, "sqlite");
    Exec("CREATE TABLE a(k INTEGER, v INTEGER); CREATE TABLE b(k INTEGER, w INTEGER); BEGIN");
    sqlite3_stmt* insertA = nullptr;
    sqlite3_stmt* insertB = nullptr;
    Require(sqlite3_prepare_v2(Db, "INSERT INTO a VALUES(?, ?)", -1, &insertA, nullptr) == SQLITE_OK, "prepare");
    Require(sqlite3_prepare_v2(Db, "INSERT INTO b VALUES(?, ?)", -1, &insertB, nullptr) == SQLITE_OK, "prepare");
    std::mt19937 random(7);
    auto add = [&](TModelRelation& t, sqlite3_stmt* insert, int32_t x, int32_t y) {
      std::vector<uint8_t> record = t.NewRecord();
      t.SetInt32(record, 1, false, x);
      t.SetInt32(record, 2, false, y);
      Require(t.AppendRecord(record, nullptr) >= 0, "append");
      sqlite3_bind_int(insert, 1, x);
      sqlite3_bind_int(insert, 2, y);
      Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
    };
    for (int32_t i = 0; i < rows; ++i) add(*A, insertA, int32_t(random() % uint32_t(rows / 2)), int32_t(random() % 100000));
    for (int32_t i = 0; i < rows; ++i) add(*B, insertB, i / 2, int32_t(random() % 1000000));
    sqlite3_finalize(insertA);
    sqlite3_finalize(insertB);
    // Our load ends written out, as an application's committed load is:
    // SQLite's in-memory side has nothing to write either, and the first
    // query would otherwise pay for writing the load's pages as it evicts
    // them.
    for (TModelRelation* t : {A, B})
      for (int16_t n = t->GetFirstIndexNo(); n <= t->GetLastIndexNo(); ++n)
        if (TBmxIndexFile* index = t->GetIndexFile(uint8_t(n))) index->Flush();
    Exec("COMMIT; CREATE INDEX b_k ON b(k); CREATE INDEX a_v ON a(v); ANALYZE");
  }
  ~TData() { sqlite3_close(Db); }

  void Exec(const char* sql) { Require(sqlite3_exec(Db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

  // The query parsed, prepared and planned into a result set.
  [[gnu::noinline]] bmxsql::TBmxResultSet& Prepare(const TQuery& q) {
    bmxsql::TSqlParser parser;
    parser.SetText(platform::AnsiToWide(q.Ours));
    Commands.push_back(parser.ParseFirstStatement(F.Session));
    auto* query = dynamic_cast<TBmxSqlQuery*>(Commands.back().get());
    Require(query != nullptr, "parse");
    TBmxSqlSelectExpression* select = query->GetTableExpression()->GetSelectExpression();
    auto context = std::make_unique<TBmxDbContext>(F.Session, false);
    context->AddAccessor(new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(*A)), "bench"));
    context->AddAccessor(new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(*B)), "bench"));
    TBmxDbContext* ctx = context.get();
    auto result = std::make_unique<TBmxResultSet>(F.Session, "Result");
    result->SetContext(std::move(context));
    select->PreparePhase1(ctx, 0);
    select->PreparePhase2(ctx, 0, {});
    Require(CreateQueryExecutionPlan(*select, *result) >= 0, "plan");
    result->GetPlan()->SetSearchCondition(select->GetSearchCondition());
    TBmxColumnDefs columns;
    TBmxColumnOrigins origins;
    for (auto [t, c] : {std::pair<TModelRelation*, int32_t>{A, 1}, {B, 2}}) {
      columns.Add(t->GetColumnDef(c)->Clone());
      origins.push_back(std::make_unique<TBmxColumnOrigin>());
      origins.back()->BaseRltnIdx = uint16_t(F.SlotOf(*t));
      origins.back()->BaseFieldNo = c;
    }
    result->SetSchema(columns, std::move(origins));
    Require(result->SetSortOrder(q.Order) == 0, "order");
    result->SetTopCount(q.Top);
    Require(result->Open(false) == 0, "open");
    Results.push_back(std::move(result));
    return *Results.back();
  }

  testing::TSessionFixture F;
  std::unique_ptr<TBmxLocalEvalSession> Host;
  TModelRelation* A = nullptr;
  TModelRelation* B = nullptr;
  sqlite3* Db = nullptr;
  std::vector<std::unique_ptr<TBmxSqlCommand>> Commands;
  std::vector<std::unique_ptr<TBmxResultSet>> Results;
};

TData& Data() {
  static TData* data = new TData(RowCount());
  return *data;
}

// Fills the result and reads every row: the sum of W and the row count.
// Each side's run (and our preparation) is a function of its own, so that
// a profile can tell them apart.
[[gnu::noinline]] double OursOnce(TBmxResultSet& result, int64_t& rows, int64_t& allocations) {
  std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
  const int64_t before = Allocations.load();
  Require(result.Recalc() == 0, "recalc");
  double sum = 0;
  rows = result.GetRecordCount();
  for (int32_t row = 1; row <= result.GetRecordCount(); ++row) {
    Require(result.ReadRecord(row, record) == 0, "read");
    int32_t w = 0;
    result.GetInt32(record, 2, w);
    sum += w;
  }
  allocations = Allocations.load() - before;
  return sum;
}

[[gnu::noinline]] double SqliteOnce(const char* sql, int64_t& rows) {
  sqlite3_stmt* statement = nullptr;
  Require(sqlite3_prepare_v2(Data().Db, sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
  double sum = 0;
  rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    sum += sqlite3_column_int(statement, 0);
    ++rows;
  }
  sqlite3_finalize(statement);
  return sum;
}

void BM_Query(benchmark::State& state) {
  const TQuery& q = kQueries[state.range(0)];
  state.SetLabel(q.Name);
  TData& data = Data();
  // Parsing and planning count to our first run, as SQLite's preparation
  // counts to each of its runs.
  Clock::time_point start = Clock::now();
  double cpu = ThreadCpuSeconds();
  TBmxResultSet& result = data.Prepare(q);
  double oursFirst = Seconds(start), oursFirstCpu = ThreadCpuSeconds() - cpu;
  double ours = 0, theirs = 0, theirsFirst = 0, theirsFirstCpu = 0;
  int64_t allocations = 0, rows = 0, sqliteRows = 0;
  bool first = true;
  for (auto _ : state) {
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    const double a = OursOnce(result, rows, allocations);
    const double oursRun = Seconds(start), oursRunCpu = ThreadCpuSeconds() - cpu;
    ours += oursRun;
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    const double b = SqliteOnce(q.Sql, sqliteRows);
    const double theirsRun = Seconds(start), theirsRunCpu = ThreadCpuSeconds() - cpu;
    theirs += theirsRun;
    if (first) {
      oursFirst += oursRun;
      oursFirstCpu += oursRunCpu;
      theirsFirst = theirsRun;
      theirsFirstCpu = theirsRunCpu;
      first = false;
    }
    if (a != b || rows != sqliteRows) state.SkipWithError("different results");
    benchmark::DoNotOptimize(a);
  }
  state.counters["rows"] = double(rows);
  state.counters["ratio"] = theirs / ours;
  state.counters["first_ratio"] = theirsFirst / oursFirst;
  state.counters["first_cpu_ratio"] = theirsFirstCpu / oursFirstCpu;
  state.counters["allocs/row"] = rows ? double(allocations) / double(rows) : 0;
}
BENCHMARK(BM_Query)->DenseRange(0, int(std::size(kQueries)) - 1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
