// Brenmox SQL statements against SQLite on the same tables:
//
//   point   SELECT v FROM t WHERE k = :k on an indexed key, new key each run
//           (1000 runs: one run alone is too short to time)
//   range   SELECT k, v FROM t WHERE k BETWEEN :a AND :b ORDER BY k
//           (100 runs)
//   group   SELECT g, COUNT(*), SUM(v), AVG(v) FROM t GROUP BY g
//   join    SELECT t.v, u.w FROM u INNER JOIN t ON u.k = t.k (t.k indexed;
//           50 runs: a run takes a few tenths of a millisecond)
//   like    SELECT k FROM t WHERE s LIKE 'abc%'
//   insert  INSERT INTO c SELECT k, v FROM t WHERE g = 1
//   update  UPDATE t SET v = v + 1 WHERE g = 2
//
// Every statement is prepared once and executed again (with new parameter
// values where it has any); the two sides take turns at going first (the
// side that goes first in a step's first run drawn for each run of the
// program, see RunStep). SQLite runs with synchronous=OFF and one
// transaction per step; ours without forced flushes; both with a 40 MB
// cache. The counter "ratio" is SQLite's time divided by ours: above 1
// means ours is faster. The first run of a step (where temporary indexes
// are made) and its preparation are reported apart as "first_ratio", and
// in CPU time of the thread as "first_cpu_ratio": the statement run once,
// the figure the goal of >= 1.0 applies to (by its median over several
// runs of the program, which draw the side going first); "cpu_ratio" is the ratio over
// all runs (the preparation included) in CPU time of the thread, which a
// loaded machine disturbs less than the wall clock. "ours_first_cpu_us"
// and "sqlite_first_cpu_us" are the two sides' CPU times of that one-off
// run: set beside the runs after it (ms_per_run), they show how much of it
// is caches left cold by the other side or the step before, which the side
// going first meets most.
//
// BMX_SQL_BENCH_ROWS overrides the row counts (default 100,000 and
// 1,000,000); BMX_SQL_BENCH_REPEAT multiplies the runs of every step (for
// profiling one step); BMX_SQL_BENCH_FIRST=ours or =sqlite runs that side
// first in every run instead of taking turns.
//
// `bench_bmx_sql --workload [rows ...]` runs the one-off workload instead
// (described below): the figures an application sees, each statement's
// preparation and first run included.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bmx_bench_sides.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brenmox;
using brenmox::bmxsql::TBmxStatement;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of the calling thread: on a loaded machine the wall clock
// counts the waits for a core, which hit both sides at random.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

struct TSides {
  std::filesystem::path Dir;
  TBmxPageManager Manager;
  std::unique_ptr<testing::TDbSession> Ours;
  sqlite3* Lite = nullptr;
  int32_t Rows = 0;

  ~TSides() {
    Ours.reset();
    if (Lite) sqlite3_close(Lite);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  void Lite_(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "";
      sqlite3_free(error);
      throw std::runtime_error("SQLite: " + message + " in " + sql);
    }
  }
  // The messages are made only for a failure: made for every run, they
  // would charge our side with work SQLite's side does not do.
  int32_t Run(TBmxStatement& s) {
    const int32_t r = s.Execute();
    if (r < 0) Require(false, "ours: " + std::to_string(r) + " " + (*Ours)->GetServices()->GetLastErrorMsg());
    return r;
  }
  std::unique_ptr<TBmxStatement> Prepare(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto s = std::make_unique<TBmxStatement>(Ours->Session);
    if (s->SetText(platform::AnsiToWide(sql)) != 0) Require(false, "text " + sql);
    for (const std::string& p : params) s->AddParameter(platform::AnsiToWide(p), 0);
    for (const std::string& p : params) s->SetParamValue(platform::AnsiToWide(p), u"0", 1);
    if (s->Prepare() != 0) Require(false, "prepare " + sql + ": " + (*Ours)->GetServices()->GetLastErrorMsg());
    return s;
  }
};

std::string Text(std::mt19937& random) {
  std::string s;
  for (int i = 0; i < 10; ++i) s += char('a' + random() % 4);
  return s;
}

// The sessions close before the engine's own statics go: a static map of
// sides destroyed at exit would close them after the session list.
std::map<int32_t, std::unique_ptr<TSides>>& MadeSides() {
  static std::map<int32_t, std::unique_ptr<TSides>> made;
  return made;
}

TSides& Sides(int32_t rows) {
  auto& slot = MadeSides()[rows];
  if (slot) return *slot;
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    bmxsql::RegisterBmxSql();
    return true;
  }();
  (void)registered;
  slot = std::make_unique<TSides>();
  TSides& s = *slot;
  s.Rows = rows;
  s.Dir = std::filesystem::temp_directory_path() / ("bmx_sql_bench_" + std::to_string(rows) + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(s.Dir / "db");
  s.Ours = std::make_unique<testing::TDbSession>(s.Manager);
  (*s.Ours)->SetCacheSize(40 * 1024);
  Require(s.Ours->Open(s.Dir / "db") == 0, "open");
  Require(sqlite3_open((s.Dir / "lite.db").c_str(), &s.Lite) == SQLITE_OK, "sqlite open");
  s.Lite_("PRAGMA synchronous=OFF; PRAGMA cache_size=-40960;");
  for (const char* sql : {"CREATE TABLE t (k INTEGER, v INTEGER, g INTEGER, s CHAR(10))",
                          "CREATE TABLE u (k INTEGER, w INTEGER)", "CREATE TABLE c (k INTEGER, v INTEGER)"}) {
    s.Lite_(sql);
    auto statement = s.Prepare(sql);
    s.Run(*statement);
  }
  std::mt19937 random{20261213};
  s.Lite_("BEGIN");
  auto insert = s.Prepare("INSERT INTO t VALUES (:k, :v, :g, :s)", {"k", "v", "g", "s"});
  sqlite3_stmt* lite = nullptr;
  sqlite3_prepare_v2(s.Lite, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &lite, nullptr);
  for (int32_t i = 1; i <= rows; ++i) {
    const int32_t v = int32_t(random() % 1000), g = int32_t(random() % 50);
    const std::string text = Text(random);
    insert->SetParamValue(u"k", platform::AnsiToWide(std::to_string(i)), 1);
    insert->SetParamValue(u"v", platform::AnsiToWide(std::to_string(v)), 1);
    insert->SetParamValue(u"g", platform::AnsiToWide(std::to_string(g)), 1);
    insert->SetParamValue(u"s", platform::AnsiToWide(text), int32_t(text.size()));
    s.Run(*insert);
    sqlite3_bind_int(lite, 1, i);
    sqlite3_bind_int(lite, 2, v);
    sqlite3_bind_int(lite, 3, g);
    sqlite3_bind_text(lite, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(lite);
    sqlite3_reset(lite);
  }
  sqlite3_finalize(lite);
  auto insertU = s.Prepare("INSERT INTO u VALUES (:k, :w)", {"k", "w"});
  for (int32_t i = 1; i <= 100; ++i) {
    const int32_t k = int32_t(random() % uint32_t(rows)) + 1;
    insertU->SetParamValue(u"k", platform::AnsiToWide(std::to_string(k)), 1);
    insertU->SetParamValue(u"w", platform::AnsiToWide(std::to_string(i)), 1);
    s.Run(*insertU);
    s.Lite_("INSERT INTO u VALUES (" + std::to_string(k) + ", " + std::to_string(i) + ")");
  }
  s.Lite_("COMMIT");
  s.Lite_("CREATE INDEX tk ON t (k)");
  auto index = s.Prepare("CREATE INDEX tk ON t (k)");
  s.Run(*index);
  return s;
}

// One step: `runs` executions on each side; ratio of the total times,
// without the first run, which is reported apart.
struct TStep {
  std::string Ours;
  std::vector<std::string> Params;  // each set to the run number
  std::string Lite;
  int Runs;
};

void RunStep(benchmark::State& state, const TStep& step) {
  const char* env = std::getenv("BMX_SQL_BENCH_ROWS");
  const int32_t rows = env ? std::atoi(env) : int32_t(state.range(0));
  TSides& s = Sides(rows);
  const char* repeat = std::getenv("BMX_SQL_BENCH_REPEAT");
  const int runs = step.Runs * std::max(1, repeat ? std::atoi(repeat) : 1);
  // Which side goes first changes from run to run and from step to step:
  // the side that runs first after the other meets caches the other one
  // filled, and the first run of a step after the tables were made or
  // another step ran pays for that most.
  // BMX_SQL_BENCH_FIRST=ours or =sqlite keeps one side first throughout
  // (to see what the order itself weighs). The side that goes first in the
  // first step is drawn anew for every run of the program: counted from a
  // fixed side, a step's first run (which the side going first pays for
  // most) would have the same side first in every run of the program, and
  // no median over runs would even that out. "ours_first" tells which side
  // went first in the step's first run.
  static int stepsRun = int(std::random_device{}() % 2);
  const char* first = std::getenv("BMX_SQL_BENCH_FIRST");
  const std::string fixedFirst = first ? first : "";
  const int firstSide = stepsRun++ % 2;
  const auto oursFirstIn = [&](int run) {
    if (fixedFirst == "ours") return true;
    if (fixedFirst == "sqlite") return false;
    return (run + firstSide) % 2 == 0;
  };
  for (auto _ : state) {
    // Preparation counts to the first run: it is where temporary indexes
    // are made.
    double oursFirst = 0, oursRest = 0, liteFirst = 0, liteRest = 0, oursCpu = 0, liteCpu = 0;
    double oursFirstCpu = 0, liteFirstCpu = 0;
    std::unique_ptr<TBmxStatement> ours;
    sqlite3_stmt* lite = nullptr;
    const auto prepareOurs = [&] {
      const auto start = Clock::now();
      const double cpu = ThreadCpuSeconds();
      ours = s.Prepare(step.Ours, step.Params);
      oursFirst += Seconds(start);
      const double used = ThreadCpuSeconds() - cpu;
      oursFirstCpu += used;
      oursCpu += used;
    };
    const auto prepareLite = [&] {
      const auto start = Clock::now();
      const double cpu = ThreadCpuSeconds();
      Require(sqlite3_prepare_v2(s.Lite, step.Lite.c_str(), -1, &lite, nullptr) == SQLITE_OK, "sqlite prepare");
      liteFirst += Seconds(start);
      const double used = ThreadCpuSeconds() - cpu;
      liteFirstCpu += used;
      liteCpu += used;
    };
    if (oursFirstIn(0)) {
      prepareOurs();
      prepareLite();
    } else {
      prepareLite();
      prepareOurs();
    }
    std::mt19937 random{7};
    for (int run = 0; run < runs; ++run) {
      const int32_t value = int32_t(random() % uint32_t(s.Rows)) + 1;
      for (const std::string& p : step.Params)
        ours->SetParamValue(platform::AnsiToWide(p), platform::AnsiToWide(std::to_string(p == "b" ? value + 1000 : value)), 1);
      int64_t oursRows = -1, liteRows = 0;
      const auto runOurs = [&] {
        const auto start = Clock::now();
        const double cpu = ThreadCpuSeconds();
        s.Run(*ours);
        // Reading the answer is part of the work on both sides.
        if (const int16_t slot = ours->GetResultRltnIdx(); slot > 0) {
          TBmxAccessor reader((*s.Ours)->GetHandle(), uint16_t(slot), "Bench_Read");
          std::string text;
          oursRows = 0;
          for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next(), ++oursRows)
            reader.GetAsStringA(1, text);
        }
        (run == 0 ? oursFirst : oursRest) += Seconds(start);
        const double used = ThreadCpuSeconds() - cpu;
        if (run == 0) oursFirstCpu += used;
        oursCpu += used;
      };
      const auto runLite = [&] {
        const auto start = Clock::now();
        const double cpu = ThreadCpuSeconds();
        s.Lite_("BEGIN");
        for (int i = 1; i <= sqlite3_bind_parameter_count(lite); ++i)
          sqlite3_bind_int(lite, i, i == 2 ? value + 1000 : value);
        for (; sqlite3_step(lite) == SQLITE_ROW; ++liteRows) benchmark::DoNotOptimize(sqlite3_column_text(lite, 0));
        sqlite3_reset(lite);
        s.Lite_("COMMIT");
        (run == 0 ? liteFirst : liteRest) += Seconds(start);
        const double used = ThreadCpuSeconds() - cpu;
        if (run == 0) liteFirstCpu += used;
        liteCpu += used;
      };
      if (oursFirstIn(run)) {
        runOurs();
        runLite();
      } else {
        runLite();
        runOurs();
      }
      // Both sides answer the same number of rows in every run (a plan
      // that changes between runs, by a temporary index made late, too).
      Require(oursRows < 0 || oursRows == liteRows,
              "rows: ours " + std::to_string(oursRows) + ", SQLite " + std::to_string(liteRows) + " in " + step.Ours);
    }
    sqlite3_finalize(lite);
    state.counters["ours_first"] = oursFirstIn(0) ? 1 : 0;
    state.counters["first_ratio"] = liteFirst / oursFirst;
    state.counters["first_cpu_ratio"] = liteFirstCpu / oursFirstCpu;
    state.counters["ours_first_cpu_us"] = 1e6 * oursFirstCpu;
    state.counters["sqlite_first_cpu_us"] = 1e6 * liteFirstCpu;
    state.counters["ratio"] = runs > 1 ? liteRest / oursRest : liteFirst / oursFirst;
    state.counters["cpu_ratio"] = liteCpu / oursCpu;
    state.counters["ours_ms_per_run"] = 1000 * (oursFirst + oursRest) / runs;
    state.counters["sqlite_ms_per_run"] = 1000 * (liteFirst + liteRest) / runs;
  }
}

void BM_Point(benchmark::State& state) {
  // A lookup takes some 20 microseconds: a thousand keys make each side's
  // timed part long enough that one pause of the thread or the statement's
  // preparation does not decide the ratio.
  RunStep(state, {"SELECT v FROM t WHERE k = :a", {"a"}, "SELECT v FROM t WHERE k = ?", 1000});
}
void BM_Range(benchmark::State& state) {
  RunStep(state, {"SELECT k, v FROM t WHERE k BETWEEN :a AND :b ORDER BY k", {"a", "b"},
                  "SELECT k, v FROM t WHERE k BETWEEN ? AND ? ORDER BY k", 100});
}
void BM_Group(benchmark::State& state) {
  RunStep(state, {"SELECT g, COUNT(*), SUM(v), AVG(v) FROM t GROUP BY g", {},
                  "SELECT g, COUNT(*), SUM(v), AVG(v) FROM t GROUP BY g", 3});
}
void BM_Join(benchmark::State& state) {
  RunStep(state, {"SELECT t.v, u.w FROM u INNER JOIN t ON u.k = t.k", {},
                  "SELECT t.v, u.w FROM u INNER JOIN t ON u.k = t.k", 50});
}
void BM_Like(benchmark::State& state) {
  RunStep(state, {"SELECT k FROM t WHERE s LIKE 'abc%'", {}, "SELECT k FROM t WHERE s LIKE 'abc%'", 3});
}
void BM_InsertSelect(benchmark::State& state) {
  RunStep(state, {"INSERT INTO c SELECT k, v FROM t WHERE g = 1", {}, "INSERT INTO c SELECT k, v FROM t WHERE g = 1", 3});
}
void BM_Update(benchmark::State& state) {
  RunStep(state, {"UPDATE t SET v = v + 1 WHERE g = 2", {}, "UPDATE t SET v = v + 1 WHERE g = 2", 3});
}

#define SQL_STEP(name) BENCHMARK(name)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)
SQL_STEP(BM_Point);
SQL_STEP(BM_Range);
SQL_STEP(BM_Group);
SQL_STEP(BM_Join);
SQL_STEP(BM_Like);
SQL_STEP(BM_InsertSelect);
SQL_STEP(BM_Update);

// --- The one-off workload --------------------------------------------------------------------
//
// `bench_bmx_sql --workload [rows ...]` (default 200000; 1000000 is the
// long size, given by hand) runs the steps an application spends its time
// in, each statement prepared and run once as an application runs it:
//
//   load    2 x N rows into a (id primary key, x indexed, y, g, s) and
//           b (id primary key, aid indexed, z), one prepared INSERT per
//           table, all in one transaction
//   point   SELECT y FROM a WHERE id = :k, 20,000 keys, one preparation
//   join    SELECT a.g, COUNT(*), SUM(b.z) FROM b INNER JOIN a ON
//           b.aid = a.id GROUP BY a.g
//   top     SELECT TOP 100 id, y FROM a ORDER BY y (y has no index)
//   update  UPDATE a SET y = y + 1 WHERE g = 3 (a tenth of the rows)
//   delete  DELETE FROM a WHERE g = 5 (a tenth of the rows)
//
// Each side runs in a process of its own (its peak resident memory is its
// own), with a cache of 4,000 KiB; SQLite with synchronous=OFF and its
// statements in autocommit except the load. Every figure includes the
// preparation and the first run: the goal (ratio >= 1) applies to "ratio",
// SQLite's processor time divided by ours, median of three rounds. The
// sides take turns at going first from round to round.
// BMX_SQL_WORKLOAD_SIDE=ours or =sqlite runs one side alone, once, for
// profiling.

constexpr int kWorkloadSteps = 6;
constexpr const char* kWorkloadNames[kWorkloadSteps] = {"load", "point", "join", "top", "update", "delete"};
constexpr int kPointLookups = 20000;
constexpr uint32_t kWorkloadCacheKiB = 4000;

struct TWorkloadTimes {
  double Cpu[kWorkloadSteps] = {};
  double Wall[kWorkloadSteps] = {};
  // What each step answered or changed, compared between the sides.
  int64_t Check[kWorkloadSteps] = {};
  // The peak resident memory so far after each step (KiB).
  int64_t PeakKiB[kWorkloadSteps] = {};
  int64_t RowsLeft = 0;
};

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct TWorkloadData {
  struct TRowA {
    int32_t X, Y, G;
    char S[13];
  };
  struct TRowB {
    int32_t Aid, Z;
  };
  std::vector<TRowA> A;
  std::vector<TRowB> B;
  std::vector<int32_t> Keys;

  explicit TWorkloadData(int32_t rows) {
    std::mt19937 random{20261216};
    A.resize(std::size_t(rows));
    B.resize(std::size_t(rows));
    for (TRowA& r : A) {
      r.X = int32_t(random() % uint32_t(rows));
      r.Y = int32_t(random() % 1000000u);
      r.G = int32_t(random() % 10u);
      for (int i = 0; i < 12; ++i) r.S[i] = char('a' + random() % 26);
      r.S[12] = 0;
    }
    for (TRowB& r : B) {
      r.Aid = int32_t(random() % uint32_t(rows)) + 1;
      r.Z = int32_t(random() % 1000u);
    }
    Keys.resize(kPointLookups);
    for (int32_t& k : Keys) k = int32_t(random() % uint32_t(rows)) + 1;
  }
};

// Times one step of a side: processor time of the process (the engine's
// own threads count) and the wall clock.
template <class F>
void TimeStep(TWorkloadTimes& t, int step, F&& work) {
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  t.Check[step] = work();
  t.Wall[step] = Seconds(start);
  t.Cpu[step] = ProcessCpuSeconds() - cpu;
  t.PeakKiB[step] = bench_sides::StatusKiB("VmHWM");
}

const char* const kWorkloadTables[] = {
    "CREATE TABLE a (id INTEGER NOT NULL, x INTEGER, y INTEGER, g INTEGER, s CHAR(12), PRIMARY KEY (id))",
    "CREATE TABLE b (id INTEGER NOT NULL, aid INTEGER, z INTEGER, PRIMARY KEY (id))", "CREATE INDEX ax ON a (x)",
    "CREATE INDEX baid ON b (aid)"};
const char* const kWorkloadJoin = "SELECT a.g, COUNT(*), SUM(b.z) FROM b INNER JOIN a ON b.aid = a.id GROUP BY a.g";

TWorkloadTimes WorkloadOurs(int32_t rows, const std::filesystem::path& dir) {
  bmxcoresolver::RegisterBmxLanguage();
  bmxsql::RegisterBmxSql();
  const TWorkloadData data(rows);
  TWorkloadTimes t;
  TSides s;
  s.Dir = dir;
  s.Rows = rows;
  std::filesystem::create_directories(dir / "db");
  s.Ours = std::make_unique<testing::TDbSession>(s.Manager);
  (*s.Ours)->SetCacheSize(kWorkloadCacheKiB);
  Require(s.Ours->Open(dir / "db") == 0, "open");
  for (const char* sql : kWorkloadTables) s.Run(*s.Prepare(sql));
  // Every row of the answer is read, as an application reads it.
  const auto readAll = [&](TBmxStatement& statement, int column, int64_t& sum) {
    int64_t count = 0;
    if (const int16_t slot = statement.GetResultRltnIdx(); slot > 0) {
      TBmxAccessor reader((*s.Ours)->GetHandle(), uint16_t(slot), "Bench_Read");
      std::string text;
      for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next(), ++count) {
        reader.GetAsStringA(column, text);
        sum += std::atoll(text.c_str());
      }
    }
    return count;
  };
  const auto text = [](int64_t v) { return platform::AnsiToWide(std::to_string(v)); };
  TimeStep(t, 0, [&] {
    Require((*s.Ours)->BeginTransaction() == 0, "begin");
    auto insertA = s.Prepare("INSERT INTO a VALUES (:id, :x, :y, :g, :s)", {"id", "x", "y", "g", "s"});
    for (int32_t i = 0; i < rows; ++i) {
      const TWorkloadData::TRowA& r = data.A[std::size_t(i)];
      insertA->SetParamValue(u"id", text(i + 1), 1);
      insertA->SetParamValue(u"x", text(r.X), 1);
      insertA->SetParamValue(u"y", text(r.Y), 1);
      insertA->SetParamValue(u"g", text(r.G), 1);
      insertA->SetParamValue(u"s", platform::AnsiToWide(r.S), 12);
      s.Run(*insertA);
    }
    auto insertB = s.Prepare("INSERT INTO b VALUES (:id, :aid, :z)", {"id", "aid", "z"});
    for (int32_t i = 0; i < rows; ++i) {
      const TWorkloadData::TRowB& r = data.B[std::size_t(i)];
      insertB->SetParamValue(u"id", text(i + 1), 1);
      insertB->SetParamValue(u"aid", text(r.Aid), 1);
      insertB->SetParamValue(u"z", text(r.Z), 1);
      s.Run(*insertB);
    }
    Require((*s.Ours)->EndTransaction(true) == 0, "commit");
    return int64_t(2) * rows;
  });
  TimeStep(t, 1, [&] {
    auto point = s.Prepare("SELECT y FROM a WHERE id = :k", {"k"});
    int64_t sum = 0;
    for (const int32_t k : data.Keys) {
      point->SetParamValue(u"k", text(k), 1);
      s.Run(*point);
      readAll(*point, 1, sum);
    }
    return sum;
  });
  TimeStep(t, 2, [&] {
    auto join = s.Prepare(kWorkloadJoin);
    s.Run(*join);
    int64_t sum = 0;
    readAll(*join, 3, sum);
    return sum;
  });
  TimeStep(t, 3, [&] {
    auto top = s.Prepare("SELECT TOP 100 y, id FROM a ORDER BY y");
    s.Run(*top);
    int64_t sum = 0;
    return readAll(*top, 1, sum) * 1000000000 + sum;
  });
  TimeStep(t, 4, [&] { return int64_t(s.Run(*s.Prepare("UPDATE a SET y = y + 1 WHERE g = 3"))); });
  TimeStep(t, 5, [&] { return int64_t(s.Run(*s.Prepare("DELETE FROM a WHERE g = 5"))); });
  auto count = s.Prepare("SELECT COUNT(*), SUM(y) FROM a");
  s.Run(*count);
  int64_t sum = 0;
  readAll(*count, 2, sum);
  t.RowsLeft = sum;
  return t;
}

TWorkloadTimes WorkloadLite(int32_t rows, const std::filesystem::path& dir) {
  const TWorkloadData data(rows);
  TWorkloadTimes t;
  TSides s;
  s.Dir = dir;
  std::filesystem::create_directories(dir);
  Require(sqlite3_open((dir / "lite.db").c_str(), &s.Lite) == SQLITE_OK, "sqlite open");
  s.Lite_("PRAGMA synchronous=OFF; PRAGMA cache_size=-" + std::to_string(kWorkloadCacheKiB) + ";");
  for (const char* sql : kWorkloadTables) s.Lite_(sql);
  const auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Require(sqlite3_prepare_v2(s.Lite, sql, -1, &statement, nullptr) == SQLITE_OK, std::string("prepare ") + sql);
    return statement;
  };
  const auto step = [&](sqlite3_stmt* statement) {
    const int r = sqlite3_step(statement);
    Require(r == SQLITE_ROW || r == SQLITE_DONE, std::string("SQLite: ") + sqlite3_errmsg(s.Lite));
    return r == SQLITE_ROW;
  };
  TimeStep(t, 0, [&] {
    s.Lite_("BEGIN");
    sqlite3_stmt* insertA = prepare("INSERT INTO a VALUES (?, ?, ?, ?, ?)");
    for (int32_t i = 0; i < rows; ++i) {
      const TWorkloadData::TRowA& r = data.A[std::size_t(i)];
      sqlite3_bind_int(insertA, 1, i + 1);
      sqlite3_bind_int(insertA, 2, r.X);
      sqlite3_bind_int(insertA, 3, r.Y);
      sqlite3_bind_int(insertA, 4, r.G);
      sqlite3_bind_text(insertA, 5, r.S, 12, SQLITE_TRANSIENT);
      step(insertA);
      sqlite3_reset(insertA);
    }
    sqlite3_finalize(insertA);
    sqlite3_stmt* insertB = prepare("INSERT INTO b VALUES (?, ?, ?)");
    for (int32_t i = 0; i < rows; ++i) {
      const TWorkloadData::TRowB& r = data.B[std::size_t(i)];
      sqlite3_bind_int(insertB, 1, i + 1);
      sqlite3_bind_int(insertB, 2, r.Aid);
      sqlite3_bind_int(insertB, 3, r.Z);
      step(insertB);
      sqlite3_reset(insertB);
    }
    sqlite3_finalize(insertB);
    s.Lite_("COMMIT");
    return int64_t(2) * rows;
  });
  TimeStep(t, 1, [&] {
    sqlite3_stmt* point = prepare("SELECT y FROM a WHERE id = ?");
    int64_t sum = 0;
    for (const int32_t k : data.Keys) {
      sqlite3_bind_int(point, 1, k);
      while (step(point)) sum += std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(point, 0)));
      sqlite3_reset(point);
    }
    sqlite3_finalize(point);
    return sum;
  });
  TimeStep(t, 2, [&] {
    sqlite3_stmt* join = prepare(kWorkloadJoin);
    int64_t sum = 0;
    while (step(join)) sum += std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(join, 2)));
    sqlite3_finalize(join);
    return sum;
  });
  TimeStep(t, 3, [&] {
    sqlite3_stmt* top = prepare("SELECT y, id FROM a ORDER BY y LIMIT 100");
    int64_t sum = 0, count = 0;
    for (; step(top); ++count) sum += std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(top, 0)));
    sqlite3_finalize(top);
    return count * 1000000000 + sum;
  });
  const auto change = [&](const char* sql) {
    sqlite3_stmt* statement = prepare(sql);
    step(statement);
    sqlite3_finalize(statement);
    return int64_t(sqlite3_changes(s.Lite));
  };
  TimeStep(t, 4, [&] { return change("UPDATE a SET y = y + 1 WHERE g = 3"); });
  TimeStep(t, 5, [&] { return change("DELETE FROM a WHERE g = 5"); });
  sqlite3_stmt* count = prepare("SELECT COUNT(*), SUM(y) FROM a");
  step(count);
  t.RowsLeft = sqlite3_column_int64(count, 1);
  sqlite3_finalize(count);
  return t;
}

double Median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

int RunWorkload(const std::vector<int32_t>& sizes) {
  constexpr int kRounds = 3;
  // BMX_SQL_WORKLOAD_SIDE=ours or =sqlite runs that side alone in this
  // process, once (for profiling it).
  const char* alone = std::getenv("BMX_SQL_WORKLOAD_SIDE");
  for (const int32_t rows : sizes) {
    if (alone) {
      const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                        ("bmx_sql_workload_" + std::to_string(rows) + "_" + std::to_string(getpid()));
      const TWorkloadTimes t = std::string(alone) == "sqlite" ? WorkloadLite(rows, dir) : WorkloadOurs(rows, dir);
      for (int i = 0; i < kWorkloadSteps; ++i)
        std::printf("%-8s %10.1f ms  peak %8lld KiB  %lld\n", kWorkloadNames[i], 1000 * t.Cpu[i],
                    static_cast<long long>(t.PeakKiB[i]), static_cast<long long>(t.Check[i]));
      continue;
    }
    std::vector<TWorkloadTimes> ours(kRounds), lite(kRounds);
    bench_sides::Memory oursMemory, liteMemory;
    for (int round = 0; round < kRounds; ++round) {
      const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                        ("bmx_sql_workload_" + std::to_string(rows) + "_" + std::to_string(getpid()));
      const auto runOurs = [&] {
        bench_sides::Memory m;
        ours[std::size_t(round)] = bench_sides::RunInChild<TWorkloadTimes>([&] { return WorkloadOurs(rows, dir); }, m);
        oursMemory.PeakKiB = std::max(oursMemory.PeakKiB, m.PeakKiB);
        oursMemory.StartKiB = m.StartKiB;
      };
      const auto runLite = [&] {
        bench_sides::Memory m;
        lite[std::size_t(round)] = bench_sides::RunInChild<TWorkloadTimes>([&] { return WorkloadLite(rows, dir); }, m);
        liteMemory.PeakKiB = std::max(liteMemory.PeakKiB, m.PeakKiB);
        liteMemory.StartKiB = m.StartKiB;
      };
      if (round % 2 == 0) {
        runOurs();
        runLite();
      } else {
        runLite();
        runOurs();
      }
      for (int i = 0; i < kWorkloadSteps; ++i)
        if (ours[std::size_t(round)].Check[i] != lite[std::size_t(round)].Check[i])
          std::printf("MISMATCH %s: ours %lld, SQLite %lld\n", kWorkloadNames[i],
                      static_cast<long long>(ours[std::size_t(round)].Check[i]),
                      static_cast<long long>(lite[std::size_t(round)].Check[i]));
      if (ours[std::size_t(round)].RowsLeft != lite[std::size_t(round)].RowsLeft)
        std::printf("MISMATCH rows left: ours %lld, SQLite %lld\n",
                    static_cast<long long>(ours[std::size_t(round)].RowsLeft),
                    static_cast<long long>(lite[std::size_t(round)].RowsLeft));
    }
    std::printf("\n%d rows per table, cache %u KiB, 3 rounds (processor time, median; ratio = SQLite / ours)\n", rows,
                kWorkloadCacheKiB);
    std::printf("%-8s %10s %10s %8s %8s %8s %8s  %s\n", "step", "ours ms", "SQLite ms", "ratio", "min", "max",
                "wall", "rounds");
    for (int i = 0; i < kWorkloadSteps; ++i) {
      double r[kRounds], w[kRounds];
      for (int k = 0; k < kRounds; ++k) {
        r[k] = lite[std::size_t(k)].Cpu[i] / ours[std::size_t(k)].Cpu[i];
        w[k] = lite[std::size_t(k)].Wall[i] / ours[std::size_t(k)].Wall[i];
      }
      const double o = Median3(ours[0].Cpu[i], ours[1].Cpu[i], ours[2].Cpu[i]);
      const double l = Median3(lite[0].Cpu[i], lite[1].Cpu[i], lite[2].Cpu[i]);
      std::printf("%-8s %10.1f %10.1f %8.2f %8.2f %8.2f %8.2f  %.2f %.2f %.2f\n", kWorkloadNames[i], 1000 * o, 1000 * l,
                  Median3(r[0], r[1], r[2]), std::min({r[0], r[1], r[2]}), std::max({r[0], r[1], r[2]}),
                  Median3(w[0], w[1], w[2]), r[0], r[1], r[2]);
    }
    std::printf("peak resident: ours %lld KiB, SQLite %lld KiB (at start %lld / %lld KiB)\n",
                static_cast<long long>(oursMemory.PeakKiB), static_cast<long long>(liteMemory.PeakKiB),
                static_cast<long long>(oursMemory.StartKiB), static_cast<long long>(liteMemory.StartKiB));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--workload") {
    std::vector<int32_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes.push_back(200000);
    try {
      return RunWorkload(sizes);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  MadeSides().clear();
  benchmark::Shutdown();
  return 0;
}
