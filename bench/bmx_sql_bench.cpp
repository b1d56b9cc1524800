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
// values where it has any); the two sides take turns at going first. SQLite runs with synchronous=OFF and one
// transaction per step; ours without forced flushes; both with a 40 MB
// cache. The counter "ratio" is SQLite's time divided by ours: above 1
// means ours is faster. The first run of a step (where temporary indexes
// are made) and its preparation are reported apart as "first_ratio";
// "cpu_ratio" is the same over all runs in CPU time of the thread, which a
// loaded machine disturbs less than the wall clock.
//
// BMX_SQL_BENCH_ROWS overrides the row counts (default 100,000 and
// 1,000,000); BMX_SQL_BENCH_REPEAT multiplies the runs of every step (for
// profiling one step); BMX_SQL_BENCH_FIRST=ours or =sqlite runs that side
// first in every run instead of taking turns.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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
  // (to see what the order itself weighs).
  static int stepsRun = 0;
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
    std::unique_ptr<TBmxStatement> ours;
    sqlite3_stmt* lite = nullptr;
    const auto prepareOurs = [&] {
      const auto start = Clock::now();
      const double cpu = ThreadCpuSeconds();
      ours = s.Prepare(step.Ours, step.Params);
      oursFirst += Seconds(start);
      oursCpu += ThreadCpuSeconds() - cpu;
    };
    const auto prepareLite = [&] {
      const auto start = Clock::now();
      const double cpu = ThreadCpuSeconds();
      Require(sqlite3_prepare_v2(s.Lite, step.Lite.c_str(), -1, &lite, nullptr) == SQLITE_OK, "sqlite prepare");
      liteFirst += Seconds(start);
      liteCpu += ThreadCpuSeconds() - cpu;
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
        oursCpu += ThreadCpuSeconds() - cpu;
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
        liteCpu += ThreadCpuSeconds() - cpu;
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
    state.counters["first_ratio"] = liteFirst / oursFirst;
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  MadeSides().clear();
  benchmark::Shutdown();
  return 0;
}
