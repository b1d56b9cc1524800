// Value expressions of the Brenmox expression language evaluated by the
// solver row by row, against SQLite evaluating the same expressions in a
// prepared "SELECT sum(...)" over the same rows, in one run:
//
//   1,000,000 rows of (a integer, b integer, c real, s text of 20
//   characters); on our side a relation in memory walked by an accessor,
//   on SQLite's an in-memory database (the whole table in its cache);
//   then, timed, each expression over every row, summed.
//
// Expressions: a * 2 + b - c; a DIV 7 + a MOD 7; s + 'x' (its length
// summed); a CHOICE over a MOD 3 (SQLite: CASE); the built-in functions
// Upper, LeftStr, Pos, Year and Round (SQLite: upper, substr, instr,
// strftime, round; texts by their summed length). The counter "ratio" is our
// rows per second divided by SQLite's: above 1 means ours is faster;
// "cpu_ratio" (and the conditions' "cpu_first_ratio", "cpu_later_ratio")
// divide processor times of the running thread instead. The counter
// "allocs/row" counts heap allocations per evaluated row.
//
// Conditions over the same rows, counted by the condition's walk over the
// accessor's records (as a native filter counts them) against SQLite's prepared
// "SELECT count(*) FROM t WHERE ..." of the same meaning: a > 500000;
// a FROM 10 UPTO 20 AND b = 3; a * 2 + b > c; b IN [1, ..., 10]; s LIKE
// 'M*' (SQLite: LIKE 'M%', both ignoring case); a > 10 AND a < 200000
// (two bounds of one column). The first run over freshly
// compiled code inserts the skip fields; the later runs read them. Neither
// side has an index here.
//
// The value expressions on an engine table of a real database (in a child
// process of its own, 200 MiB cache), summed by the solver's walk over the
// session's accessor, against SQLite's prepared sum over its table in a
// file of the same directory with the same cache, three times each.
//
// The same conditions on an engine table (in a child process each),
// counted by the condition's walk over the session's accessor, without
// and with indexes on a, b and s on both sides (SQLite's table in memory
// here): with them ours counts as COUNTRECS does (from the index keys
// alone where an index decides the condition, else over the access order
// and range the condition's analysis finds best), SQLite by its planner's
// choice. "scan_ratio", "scan_later_ratio", "index_ratio" and
// "index_later_ratio" compare the first run without an index, a later
// one, the first run with the indexes (their pages still to be read into
// our cache; ten times, the index files closed and opened again before
// each) and a later
// one (ten times, as SQLite's indexed count); the "cpu_" counters divide
// processor times
// instead; "in_place_scan" and "in_place_index" are the share of records
// decided where the table read them ahead.
//
// The rows count can be set with BMX_EXPR_BENCH_ROWS.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <time.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bmx_bench_sides.h"
#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/tests/bmxdbfixture.h"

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
using brenmox::testing::TColumn;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of this thread: on a machine busy with other work the
// ratios of processor times stay fair where elapsed times do not.
double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t RowCount() {
  const char* text = std::getenv("BMX_EXPR_BENCH_ROWS");
  return text ? std::max(1, std::atoi(text)) : 1000000;
}

struct TRow {
  int64_t A, B;
  double C;
  std::string S;
};

std::vector<TRow> MakeRows(int32_t count) {
  std::mt19937_64 random{20240622};
  std::vector<TRow> rows(static_cast<size_t>(count));
  for (TRow& r : rows) {
    r.A = int64_t(random() % 2000000) - 1000000;
    r.B = int64_t(random() % 1000);
    r.C = double(random() % 100000) / 100.0;
    r.S.clear();
    for (int i = 0; i < 20; ++i) r.S += char('a' + random() % 26);
  }
  return rows;
}

struct TExpression {
  const char* Name;
  const char16_t* Ours;
  const char* Sql;
};

constexpr TExpression kExpressions[] = {
    {"arithmetic", u"a * 2 + b - c", "SELECT sum(a * 2 + b - c) FROM t"},
    {"div_mod", u"a DIV 7 + a MOD 7", "SELECT sum(a / 7 + a % 7) FROM t"},
    {"concat", u"s + 'x'", "SELECT sum(length(s || 'x')) FROM t"},
    {"choice", u"Choice(b MOD 3 + 1, a, b * 2, c)",
     "SELECT sum(CASE b % 3 + 1 WHEN 1 THEN a WHEN 2 THEN b * 2 ELSE c END) FROM t"},
    {"upper", u"Upper(s)", "SELECT sum(length(upper(s))) FROM t"},
    {"leftstr", u"LeftStr(s, 5)", "SELECT sum(length(substr(s, 1, 5))) FROM t"},
    {"pos", u"Pos('ab', s)", "SELECT sum(instr(s, 'ab')) FROM t"},
    {"year", u"Year(MakeDate(1970 + b MOD 50, 1, 1))",
     "SELECT sum(CAST(strftime('%Y', printf('%04d-01-01', 1970 + b % 50)) AS INTEGER)) FROM t"},
    {"round", u"Round(c / 7, 2)", "SELECT sum(round(c / 7, 2)) FROM t"},
};

// The rows in a relation of the test session, and SQLite's table.
class TData {
public:
  explicit TData(int32_t count) : Rows(MakeRows(count)) {
    testing::TTestRelation& t =
        Session.AddTable("t", 5, {{"a", bctHugeInt}, {"b", bctHugeInt}, {"c", bctFloat}, {"s", bctString, 20}});
    Relation = &t;
    TBmxVariant v;
    std::vector<uint8_t> record = t.NewRecord();
    t.Records.reserve(Rows.size());
    for (const TRow& r : Rows) {
      BmxVariantSetInt64Value(v, r.A);
      t.PutField(record, 1, v);
      BmxVariantSetInt64Value(v, r.B);
      t.PutField(record, 2, v);
      BmxVariantSetDoubleValue(v, r.C);
      t.PutField(record, 3, v);
      BmxVariantSetStringValue(v, std::u16string(r.S.begin(), r.S.end()));
      t.PutField(record, 4, v);
      t.Add(record);
    }
    Require(sqlite3_open(":memory:", &Db) == SQLITE_OK, "sqlite open");
    sqlite3_exec(Db, "PRAGMA cache_size = -1000000", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "CREATE TABLE t (a INTEGER, b INTEGER, c REAL, s TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (const TRow& r : Rows) {
      sqlite3_bind_int64(insert, 1, r.A);
      sqlite3_bind_int64(insert, 2, r.B);
      sqlite3_bind_double(insert, 3, r.C);
      sqlite3_bind_text(insert, 4, r.S.data(), int(r.S.size()), SQLITE_STATIC);
      Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TData() { sqlite3_close(Db); }

  std::vector<TRow> Rows;
  testing::TTestSession Session;
  testing::TTestRelation* Relation = nullptr;
  sqlite3* Db = nullptr;
};

TData& Data() {
  static TData* data = new TData(RowCount());
  return *data;
}

// Our side: compile once, then walk the rows and evaluate.
double OursOnce(const TExpression& e, int64_t& allocations) {
  TData& d = Data();
  std::string code;
  Require(d.Session.Compile(e.Ours, code, 1) == 0, "compile");
  bmxcoresolver::TBmxCoreSolver& solver = d.Session.Solver();
  testing::TTestAccessor& accessor = d.Session.Accessor(1);
  const int32_t rows = d.Relation->GetRecordCount();
  TBmxVariant value;
  double sum = 0;
  // Executing mode, as a program runs them (MakeDate checks its date only
  // then); the expressions change nothing.
  const bool executing = solver.GetExecuting();
  solver.SetExecuting(true);
  const int64_t before = Allocations.load();
  // As a scan of the language computes its expression: the plan and the
  // context found once.
  bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(solver, code);
  for (int32_t r = 1; r <= rows; ++r) {
    accessor.GotoRecord(r);
    uint16_t highest = 0;
    if (scan.Calculate(value, highest) > 0) throw std::runtime_error("evaluation");
    sum += value.Kind == bvkString ? double(value.Text.size()) : BmxVariantGetAsExtended(value);
  }
  allocations = Allocations.load() - before;
  solver.SetExecuting(executing);
  return sum;
}

double SqliteOnce(const TExpression& e) {
  sqlite3_stmt* statement = nullptr;
  Require(sqlite3_prepare_v2(Data().Db, e.Sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
  Require(sqlite3_step(statement) == SQLITE_ROW, "step");
  const double sum = sqlite3_column_double(statement, 0);
  sqlite3_finalize(statement);
  return sum;
}

void BM_Expression(benchmark::State& state) {
  const TExpression& e = kExpressions[state.range(0)];
  state.SetLabel(e.Name);
  const double rows = double(Data().Relation->GetRecordCount());
  double ours = 0, theirs = 0, oursCpu = 0, theirsCpu = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    double cpu = CpuNow();
    const double a = OursOnce(e, allocations);
    ours += Seconds(start);
    oursCpu += CpuNow() - cpu;
    start = Clock::now();
    cpu = CpuNow();
    const double b = SqliteOnce(e);
    theirs += Seconds(start);
    theirsCpu += CpuNow() - cpu;
    // Both sides computed the same sum.
    if (std::abs(a - b) > 1e-6 * std::max(1.0, std::abs(b))) state.SkipWithError("different sums");
    benchmark::DoNotOptimize(a);
  }
  const double n = double(state.iterations());
  state.counters["ours_rows_per_s"] = rows * n / ours;
  state.counters["sqlite_rows_per_s"] = rows * n / theirs;
  state.counters["ratio"] = theirs / ours;
  state.counters["cpu_ratio"] = theirsCpu / oursCpu;
  state.counters["allocs/row"] = double(allocations) / rows;
}
BENCHMARK(BM_Expression)->DenseRange(0, int(std::size(kExpressions)) - 1)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr TExpression kConditions[] = {
    {"greater", u"a > 500000", "SELECT count(*) FROM t WHERE a > 500000"},
    {"from_upto_and", u"a from 10 upto 20 and b = 3", "SELECT count(*) FROM t WHERE a BETWEEN 10 AND 20 AND b = 3"},
    {"arithmetic", u"a * 2 + b > c", "SELECT count(*) FROM t WHERE a * 2 + b > c"},
    {"in_list", u"b in [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "SELECT count(*) FROM t WHERE b IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)"},
    {"like", u"s like 'M*'", "SELECT count(*) FROM t WHERE s LIKE 'M%'"},
    {"two_bounds", u"a > 10 and a < 200000", "SELECT count(*) FROM t WHERE a > 10 AND a < 200000"},
};

// Our side: the rows for which the condition holds.
double OursCount(std::string& code, int64_t& allocations) {
  TData& d = Data();
  bmxcoresolver::TBmxCoreSolver& solver = d.Session.Solver();
  testing::TTestAccessor& accessor = d.Session.Accessor(1);
  int64_t count = 0;
  const int64_t before = Allocations.load();
  // As a native filter counts them: the condition's walk over the
  // accessor's records, the plan found once.
  bmxcoresolver::TBmxCoreSolver::TConditionScan scan(solver, code);
  const int16_t error = scan.WalkRecords(accessor, [&](int32_t) {
    ++count;
    return true;
  });
  if (error > 0) throw std::runtime_error("condition");
  allocations = Allocations.load() - before;
  return double(count);
}

void BM_Condition(benchmark::State& state) {
  const TExpression& e = kConditions[state.range(0)];
  state.SetLabel(e.Name);
  const double rows = double(Data().Relation->GetRecordCount());
  double first = 0, later = 0, theirs = 0, firstCpu = 0, laterCpu = 0, theirsCpu = 0;
  int64_t allocations = 0;
  int64_t laterRuns = 0;
  for (auto _ : state) {
    std::string code;
    Require(Data().Session.Compile(e.Ours, code, 1) == 0, "compile");
    Clock::time_point start = Clock::now();
    double cpu = CpuNow();
    const double a = OursCount(code, allocations);
    first += Seconds(start);
    firstCpu += CpuNow() - cpu;
    start = Clock::now();
    cpu = CpuNow();
    const double a2 = OursCount(code, allocations);
    later += Seconds(start);
    laterCpu += CpuNow() - cpu;
    ++laterRuns;
    start = Clock::now();
    cpu = CpuNow();
    const double b = SqliteOnce(e);
    theirs += Seconds(start);
    theirsCpu += CpuNow() - cpu;
    if (a != b || a2 != b) state.SkipWithError("different counts");
  }
  const double n = double(state.iterations());
  state.counters["sqlite_rows_per_s"] = rows * n / theirs;
  state.counters["first_ratio"] = theirs / first;
  state.counters["later_ratio"] = theirs / later * double(laterRuns) / n;
  state.counters["cpu_first_ratio"] = theirsCpu / firstCpu;
  state.counters["cpu_later_ratio"] = theirsCpu / laterCpu * double(laterRuns) / n;
  state.counters["allocs/row"] = double(allocations) / rows;
}
BENCHMARK(BM_Condition)->DenseRange(0, int(std::size(kConditions)) - 1)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- On an engine table ----------------------------------------------------------------------------------------

// The rows in an engine table of a real database, made in a scratch
// directory with a 200 MiB cache.
class TEngineTable {
public:
  explicit TEngineTable(const std::vector<TRow>& rows) {
    bmxcoresolver::RegisterBmxLanguage();
    Session->SetCacheSize(kCacheKiB);
    std::filesystem::create_directories(Dir / "db");
    Require(Session.Open(Dir / "db", dofExclusive) == 0, "open");
    Require(Session->CreateTable(u"t", "", temNone, u"", 5, int32_t(rows.size()),
                                 {testing::FieldSpec("a", bctHugeInt), testing::FieldSpec("b", bctHugeInt),
                                  testing::FieldSpec("c", bctFloat), testing::FieldSpec("s", bctString, 20)},
                                 nullptr, nullptr, nullptr, rfmNone, nullptr) == 0,
            "create");
    Slot = Session->OpenTable(u"t", u"", 15, true, false, false, false);
    Require(Slot > 0, "open table");
    bmxtable::TBmxTable& table = *Session.Table(Slot);
    std::vector<uint8_t> record(size_t(table.GetRecordSize()));
    Require(Session->BeginTransaction() == 0, "begin");
    for (const TRow& r : rows) {
      std::fill(record.begin(), record.end(), uint8_t(0));
      table.SetInt64(record, 1, false, r.A);
      table.SetInt64(record, 2, false, r.B);
      table.SetDouble(record, 3, false, r.C);
      table.SetAnsiString(record, 4, false, r.S);
      Require(table.AppendRecord(record, nullptr) > 0, "append");
    }
    Require(Session->EndTransaction(true) == 0, "commit");
    Session->GetContext()->SetPrimaryRltnIdx(uint16_t(Slot));
    Accessor().SetAccess(NummerZgr, -1);
    Accessor().ClearRange();
  }

  static constexpr uint32_t kCacheKiB = 200 * 1024;

  bmxtable::TBmxTable& Table() { return *Session.Table(Slot); }
  TBmxAccessor& Accessor() { return *Session->GetAccessor(uint16_t(Slot)); }
  bmxcoresolver::TBmxCoreSolver& Solver() {
    return *static_cast<bmxcoresolver::TBmxCoreSolver*>(Session->GetServices()->GetSolver());
  }
  // The accessor as the solver's context reads it.
  TBmxEvalAccessor& EvalAccessor() {
    TBmxEvalAccessor* accessor = Solver().GetEvalAccessor(uint16_t(Slot));
    Require(accessor != nullptr, "accessor");
    return *accessor;
  }
  std::string Compile(const char16_t* text) {
    auto& coder = *static_cast<bmxcoresolver::TBmxCoreCoder*>(Session->GetServices()->GetCoder());
    std::string code;
    TBmxRltnIdxSet used;
    Require(coder.Transform(0, uint16_t(Slot), code, used, text) == 0, "compile");
    return code;
  }

  platform::testing::ScratchDir Dir;
  TBmxPageManager Manager;
  testing::TDbSession Session{Manager};
  int16_t Slot = 0;
};

// SQLite's table t with the rows, in `db`.
void FillSqlite(sqlite3* db, const std::vector<TRow>& rows) {
  sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b INTEGER, c REAL, s TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  for (const TRow& r : rows) {
    sqlite3_bind_int64(insert, 1, r.A);
    sqlite3_bind_int64(insert, 2, r.B);
    sqlite3_bind_double(insert, 3, r.C);
    sqlite3_bind_text(insert, 4, r.S.data(), int(r.S.size()), SQLITE_STATIC);
    Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite commit");
}

// Elapsed and processor time of one timed part.
struct TTimed {
  double Seconds = 0, Cpu = 0;
};

template <class Work>
auto Timed(TTimed& t, Work&& work) {
  const Clock::time_point start = Clock::now();
  const double cpu = CpuNow();
  auto result = work();
  t.Seconds += Seconds(start);
  t.Cpu += CpuNow() - cpu;
  return result;
}

// SQLite's single number of a prepared query.
double SqliteNumber(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Require(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
  Require(sqlite3_step(statement) == SQLITE_ROW, "step");
  const double number = sqlite3_column_double(statement, 0);
  sqlite3_finalize(statement);
  return number;
}

// The value expressions summed over the engine table by the solver's walk
// of the accessor, against SQLite's prepared sum over its table in a file
// of the same directory with the same cache; each side three times.
constexpr int kValueRounds = 3;
constexpr size_t kExpressionCount = std::size(kExpressions);

struct TValueTimes {
  TTimed Ours[kExpressionCount], Sqlite[kExpressionCount];
  double AllocationsPerRow[kExpressionCount] = {};
  bool Same[kExpressionCount] = {};
  double Rows = 0;
};

TValueTimes ValuesOnTable() {
  const std::vector<TRow> rows = MakeRows(RowCount());
  TValueTimes t;
  t.Rows = double(rows.size());
  TEngineTable ours(rows);
  sqlite3* db = nullptr;
  Require(sqlite3_open((ours.Dir / "lite.db").c_str(), &db) == SQLITE_OK, "sqlite open");
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(TEngineTable::kCacheKiB);
  sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  FillSqlite(db, rows);
  bmxcoresolver::TBmxCoreSolver& solver = ours.Solver();
  TBmxEvalAccessor& accessor = ours.EvalAccessor();
  solver.SetExecuting(true);
  for (size_t i = 0; i < kExpressionCount; ++i) {
    const TExpression& e = kExpressions[i];
    const std::string code = ours.Compile(e.Ours);
    bool same = true;
    for (int round = 0; round < kValueRounds; ++round) {
      const int64_t before = Allocations.load();
      const double a = Timed(t.Ours[i], [&] {
        double sum = 0;
        bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(solver, code);
        const int16_t error = scan.WalkRecords(accessor, [&](int32_t, const TBmxVariant& value) {
          sum += value.Kind == bvkString ? double(value.Text.size()) : BmxVariantGetAsExtended(value);
          return true;
        });
        Require(error <= 0, "evaluation");
        return sum;
      });
      t.AllocationsPerRow[i] = double(Allocations.load() - before) / t.Rows;
      const double b = Timed(t.Sqlite[i], [&] { return SqliteNumber(db, e.Sql); });
      same = same && std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(b));
    }
    t.Same[i] = same;
  }
  sqlite3_close(db);
  return t;
}

// Computed once, in a child process of its own, for every expression.
const TValueTimes& ValueTimes() {
  static const TValueTimes times = [] {
    bench_sides::Memory memory;
    return bench_sides::RunInChild<TValueTimes>([] { return ValuesOnTable(); }, memory);
  }();
  return times;
}

void BM_ExpressionOnTable(benchmark::State& state) {
  const size_t i = size_t(state.range(0));
  state.SetLabel(kExpressions[i].Name);
  for (auto _ : state) {
    try {
      if (!ValueTimes().Same[i]) state.SkipWithError("different sums");
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  const TValueTimes& t = ValueTimes();
  const double rows = t.Rows * kValueRounds;
  state.counters["ours_rows_per_s"] = rows / t.Ours[i].Seconds;
  state.counters["sqlite_rows_per_s"] = rows / t.Sqlite[i].Seconds;
  state.counters["ratio"] = t.Sqlite[i].Seconds / t.Ours[i].Seconds;
  state.counters["cpu_ratio"] = t.Sqlite[i].Cpu / t.Ours[i].Cpu;
  state.counters["allocs/row"] = t.AllocationsPerRow[i];
}
BENCHMARK(BM_ExpressionOnTable)
    ->DenseRange(0, int(kExpressionCount) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

constexpr int kIndexedRounds = 10;

struct TTableTimes {
  TTimed ScanFirst, ScanLater, Indexed, IndexedLater;
  TTimed SqliteScan, SqliteIndexed;
  bool Same = true;
  double Rows = 0;
  // Records decided where the table read them ahead, per record walked,
  // in the scans without and with the indexes.
  double InPlaceScan = 0, InPlaceIndexed = 0;
};

TTableTimes TableSide(const TExpression& e) {
  const std::vector<TRow> rows = MakeRows(RowCount());
  TTableTimes t;
  t.Rows = double(rows.size());
  TEngineTable ours(rows);
  sqlite3* db = nullptr;
  Require(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
  sqlite3_exec(db, "PRAGMA cache_size = -1000000", nullptr, nullptr, nullptr);
  FillSqlite(db, rows);

  bmxcoresolver::TBmxCoreSolver& solver = ours.Solver();
  TBmxEvalAccessor& accessor = ours.EvalAccessor();
  std::string code = ours.Compile(e.Ours);
  // The condition's scan over the accessor's records, as a native filter
  // counts them.
  const auto count = [&] {
    double n = 0;
    bmxcoresolver::TBmxCoreSolver::TConditionScan scan(solver, code);
    const int16_t error = scan.WalkRecords(accessor, [&](int32_t) {
      ++n;
      return true;
    });
    if (error > 0) throw std::runtime_error("condition");
    return n;
  };

  const double expected = Timed(t.SqliteScan, [&] { return SqliteNumber(db, e.Sql); });
  int64_t inPlace = solver.GetInPlaceRecords();
  t.Same = Timed(t.ScanFirst, count) == expected;
  t.Same = Timed(t.ScanLater, count) == expected && t.Same;
  t.InPlaceScan = double(solver.GetInPlaceRecords() - inPlace) / (2 * t.Rows);
  inPlace = solver.GetInPlaceRecords();

  for (const char* column : {"a", "b", "s"}) {
    Require(ours.Table().CreateIndex(std::string("By") + column, column, false, 0, nullptr) >= 0, "index");
    sqlite3_exec(db, (std::string("CREATE INDEX by_") + column + " ON t (" + column + ")").c_str(), nullptr, nullptr,
                 nullptr);
  }
  sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
  // With the indexes the condition is counted as COUNTRECS counts it:
  // from the index keys alone where an index decides it, else over the
  // access order and range the analysis finds best.
  ours.Accessor().First();
  const auto countRecs = [&] {
    TBmxVariant counted;
    Require(solver.CompleteFileOp(tgCountRecs, code, counted) == 0, "count");
    return double(BmxVariantGetInt64(counted));
  };
  // A count from the index keys alone takes a few milliseconds a side,
  // which one delay of a busy machine would decide: each part runs
  // kIndexedRounds times. Before each first run the index files are
  // closed and opened again, untimed, as the build leaves them, so that
  // their pages are read into our cache again (the first round also meets
  // the relation as the builds left it).
  bmxtable::TBmxTable& table = ours.Table();
  for (int round = 0; round < kIndexedRounds; ++round) {
    for (int16_t n = std::max<int16_t>(table.GetFirstIndexNo(), 0); n <= table.GetLastIndexNo() && round > 0; ++n)
      if (TBmxIndexFile* index = table.GetIndexFile(uint8_t(n)); index && index->GetIsOpen()) {
        Require(index->Schliesse_Index() >= 0, "close index");
        Require(table.CheckIndexOpen(uint8_t(n), true), "open index");
      }
    t.Same = t.Same && Timed(t.Indexed, countRecs) == expected;
  }
  // Again, with the index pages in the cache.
  for (int round = 0; round < kIndexedRounds; ++round)
    t.Same = t.Same && Timed(t.IndexedLater, countRecs) == expected;
  t.InPlaceIndexed = double(solver.GetInPlaceRecords() - inPlace) / (2 * kIndexedRounds * t.Rows);
  for (int round = 0; round < kIndexedRounds; ++round)
    t.Same = t.Same && Timed(t.SqliteIndexed, [&] { return SqliteNumber(db, e.Sql); }) == expected;
  sqlite3_close(db);
  return t;
}

void BM_ConditionOnTable(benchmark::State& state) {
  const TExpression& e = kConditions[state.range(0)];
  state.SetLabel(e.Name);
  TTableTimes t;
  for (auto _ : state) {
    bench_sides::Memory memory;
    try {
      t = bench_sides::RunInChild<TTableTimes>([&] { return TableSide(e); }, memory);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    if (!t.Same) state.SkipWithError("different counts");
  }
  state.counters["scan_ratio"] = t.SqliteScan.Seconds / t.ScanFirst.Seconds;
  state.counters["scan_later_ratio"] = t.SqliteScan.Seconds / t.ScanLater.Seconds;
  state.counters["index_ratio"] = t.SqliteIndexed.Seconds / t.Indexed.Seconds;
  state.counters["index_later_ratio"] = t.SqliteIndexed.Seconds / t.IndexedLater.Seconds;
  state.counters["cpu_scan_ratio"] = t.SqliteScan.Cpu / t.ScanFirst.Cpu;
  state.counters["cpu_scan_later_ratio"] = t.SqliteScan.Cpu / t.ScanLater.Cpu;
  state.counters["cpu_index_ratio"] = t.SqliteIndexed.Cpu / t.Indexed.Cpu;
  state.counters["cpu_index_later_ratio"] = t.SqliteIndexed.Cpu / t.IndexedLater.Cpu;
  state.counters["sqlite_index_rows_per_s"] = t.Rows * kIndexedRounds / t.SqliteIndexed.Seconds;
  state.counters["in_place_scan"] = t.InPlaceScan;
  state.counters["in_place_index"] = t.InPlaceIndexed;
}
BENCHMARK(BM_ConditionOnTable)->DenseRange(0, int(std::size(kConditions)) - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
