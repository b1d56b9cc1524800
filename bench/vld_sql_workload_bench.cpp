// The statements an application runs once, each as it runs them: prepared,
// run the first time, its temporary indexes and sorting included, through
// the SQL processor on a database file, against SQLite running the same
// statements on a file of its own.
//   A(ID integer primary key, K integer (indexed), GRP integer (100
//     values), X integer, NAME varchar(16)) and
//   B(ID integer primary key, AID integer (indexed, a random key of A),
//     V integer, W varchar(16)), N rows each.
// Steps, in this order, each on what the earlier ones left:
//   load:   2 x N prepared INSERTs with parameters in one transaction
//   point:  SELECT X, NAME FROM A WHERE ID = ?            (20,000 keys)
//   join:   SELECT A.GRP, COUNT(*), SUM(B.V) FROM B JOIN A ON A.ID = B.AID
//           GROUP BY A.GRP
//   top:    SELECT TOP 100 ID, NAME, X FROM A ORDER BY X  (LIMIT 100; X has
//           no index)
//   update: UPDATE A SET X = X + 1 WHERE GRP < 10         (10% of A)
//   delete: DELETE FROM B WHERE V < N / 10                (10% of B)
// Every step's time covers preparing the statement, its runs and, for the
// writes, the transaction around it (our COMMIT against synchronous=OFF).
// Both sides have a page cache of 4,000 KiB: ours is the default of 1,000
// pages of 4 KiB that a process gets when it has 64 MiB free, SQLite's is
// set by cache_size=-4000.
//
// A round runs every step on a new pair of files, each side in a child
// process of its own (vld_bench_support.h), each side first in every other
// round; three rounds. Counters per step: the ratio SQLite time / ours
// (above 1: ours is faster) of processor time (<step>_cpu_ratio, the figure
// the goal of >= 1.0 applies to) and of wall-clock time (<step>_ratio),
// each the median of the rounds; the peak resident memory of each side
// (MiB, the largest of the rounds). Each side reads every column of every
// result row; the row counts and the join's sum must agree.
//
// Rows: 200,000, and 1,000,000 with VLD_SQL_WORKLOAD_LARGE set. For
// profiling, VLD_BENCH_ONLY=ours (or sqlite) runs one side alone and
// VLD_BENCH_ROUNDS=1 one round.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/vld_bench_support.h"
#include "platform/db/fields.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace {

using namespace valdrin;

constexpr int32_t kPointKeys = 20000;
constexpr int32_t kRoundsDefault = 3;

enum TWorkStep : int32_t { wsLoad, wsPoint, wsJoin, wsTop, wsUpdate, wsDelete, wsCount };
const char* const kWorkStepNames[wsCount] = {"load", "point", "join", "top", "update", "delete"};

struct TWorkResult {
  vldbench::Timing Steps[wsCount];
  int64_t Rows[wsCount] = {};
  int64_t JoinSum = 0;
};

struct TWorkRow {
  int64_t Id, K, Grp, X;
  std::string Name;
};

struct TWorkData {
  std::vector<TWorkRow> A;
  std::vector<TWorkRow> B;  // Id, AID in K, V in X, W in Name
};

std::string WorkName(std::mt19937& Random) {
  static const char letters[] = "abcdefghij";
  std::string name;
  for (int i = 0; i < 8; ++i) name.push_back(letters[Random() % 10]);
  return name;
}

TWorkData MakeWorkData(int64_t Rows) {
  TWorkData data;
  std::mt19937 random(4711);
  std::vector<int64_t> keys(static_cast<size_t>(Rows));
  for (int64_t i = 0; i < Rows; ++i) keys[static_cast<size_t>(i)] = i;
  std::shuffle(keys.begin(), keys.end(), random);
  data.A.reserve(static_cast<size_t>(Rows));
  data.B.reserve(static_cast<size_t>(Rows));
  for (int64_t i = 0; i < Rows; ++i) {
    const int64_t x = static_cast<int64_t>(random() % 1000000);
    data.A.push_back({i, keys[static_cast<size_t>(i)], i % 100, x, WorkName(random)});
  }
  for (int64_t i = 0; i < Rows; ++i) {
    const int64_t aid = static_cast<int64_t>(random() % static_cast<uint32_t>(Rows));
    const int64_t v = static_cast<int64_t>(random() % static_cast<uint32_t>(Rows));
    data.B.push_back({i, aid, 0, v, WorkName(random)});
  }
  return data;
}

const char* const kWorkSchema[] = {
    "CREATE TABLE A (ID INTEGER PRIMARY KEY, K INTEGER, GRP INTEGER, X INTEGER, NAME VARCHAR(16))",
    "CREATE INDEX AK ON A (K)",
    "CREATE TABLE B (ID INTEGER PRIMARY KEY, AID INTEGER, V INTEGER, W VARCHAR(16))",
    "CREATE INDEX BA ON B (AID)",
};
const char* const kWorkJoin = "SELECT A.GRP, COUNT(*), SUM(B.V) FROM B JOIN A ON A.ID = B.AID GROUP BY A.GRP";
const char* const kWorkUpdate = "UPDATE A SET X = X + 1 WHERE GRP < 10";

std::string WorkDelete(int64_t Rows) { return "DELETE FROM B WHERE V < " + std::to_string(Rows / 10); }

// Runs Body between two readings of the clocks into Result.Steps[Step].
template <class Body>
void TimeWorkStep(TWorkResult& Result, TWorkStep Step, Body&& Run) {
  vldbench::Stopwatch watch;
  Result.Rows[Step] = Run();
  Result.Steps[Step] = watch.Stop();
}

// --- ours --------------------------------------------------------------------------------------

class TOurStatement {
public:
  TOurStatement(TVldTable& Query, const std::string& Sql, int Params) : FProcessor(&Query) {
    for (int i = 0; i < Params; ++i) FProcessor.GetParams().AddCreated();
    FProcessor.PrepareStatement(Sql);
  }
  // The rows of the result, or the rows changed; Sum gets the sum of the
  // third column of a result that has one.
  int64_t Run(std::initializer_list<int64_t> Values = {}, const char* Text = nullptr, int64_t* Sum = nullptr) {
    int32_t i = 0;
    for (int64_t value : Values) FProcessor.GetParams().GetValue(i++)->SetDataAsSignedInt32(static_cast<int32_t>(value));
    if (Text) FProcessor.GetParams().GetValue(i)->SetDataAsString(Text);
    FProcessor.OpenQuery();
    TVldTable* result = FProcessor.GetResultDataset();
    if (!result) return FProcessor.GetRowsAffected();
    int64_t rows = 0;
    for (result->First(); !result->Eof(); result->Next()) {
      for (int32_t f = 0; f < result->FieldCount(); ++f) benchmark::DoNotOptimize(result->Fields().Fields(f)->AsString());
      if (Sum && result->FieldCount() > 2) *Sum += result->Fields().Fields(2)->AsLargeInt();
      ++rows;
    }
    return rows;
  }

private:
  TVldLocalSQLProcessor FProcessor;
};

platform::ScriptedUiService WorkUi;

TWorkResult RunOurWork(int64_t Rows, const std::filesystem::path& Dir) {
  const TWorkData data = MakeWorkData(Rows);
  StartVldComponents();
  platform::SetUiService(&WorkUi);
  InstallVldSQLStatementServices();
  const std::string file = (Dir / "ours.vdb").string();
  {
    TVldLocalSession creator;
    creator.DatabaseName = "Creator";
    creator.DatabaseFileName = file;
    creator.CreateDatabase();
  }
  TVldDatabase database(nullptr);
  database.SetDatabaseName("Work");
  database.SetDatabaseFileName(file);
  database.SilentMode = true;
  database.Open();
  TVldTable query(nullptr);
  query.SetDatabaseName("Work");
  for (const char* sql : kWorkSchema) TOurStatement(query, sql, 0).Run();

  TWorkResult result;
  auto inTransaction = [&](auto&& Body) {
    TOurStatement(query, "START TRANSACTION", 0).Run();
    const int64_t rows = Body();
    TOurStatement(query, "COMMIT", 0).Run();
    return rows;
  };
  TimeWorkStep(result, wsLoad, [&] {
    return inTransaction([&] {
      TOurStatement a(query, "INSERT INTO A VALUES (?, ?, ?, ?, ?)", 5);
      TOurStatement b(query, "INSERT INTO B VALUES (?, ?, ?, ?)", 4);
      int64_t rows = 0;
      for (const TWorkRow& row : data.A) rows += a.Run({row.Id, row.K, row.Grp, row.X}, row.Name.c_str());
      for (const TWorkRow& row : data.B) rows += b.Run({row.Id, row.K, row.X}, row.Name.c_str());
      return rows;
    });
  });
  TimeWorkStep(result, wsPoint, [&] {
    TOurStatement point(query, "SELECT X, NAME FROM A WHERE ID = ?", 1);
    int64_t rows = 0;
    for (int64_t i = 0; i < kPointKeys; ++i) rows += point.Run({i * 7919 % Rows});
    return rows;
  });
  TimeWorkStep(result, wsJoin, [&] { return TOurStatement(query, kWorkJoin, 0).Run({}, nullptr, &result.JoinSum); });
  TimeWorkStep(result, wsTop, [&] { return TOurStatement(query, "SELECT TOP 100 ID, NAME, X FROM A ORDER BY X", 0).Run(); });
  TimeWorkStep(result, wsUpdate, [&] { return inTransaction([&] { return TOurStatement(query, kWorkUpdate, 0).Run(); }); });
  TimeWorkStep(result, wsDelete,
               [&] { return inTransaction([&] { return TOurStatement(query, WorkDelete(Rows), 0).Run(); }); });
  return result;
}

// --- SQLite ------------------------------------------------------------------------------------

void WorkExec(sqlite3* Db, const std::string& Sql) {
  char* error = nullptr;
  if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text + " in " + Sql);
  }
}

class TTheirStatement {
public:
  TTheirStatement(sqlite3* Db, const std::string& Sql) : FDb(Db) {
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &FStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(Db)) + " in " + Sql);
  }
  ~TTheirStatement() { sqlite3_finalize(FStatement); }
  TTheirStatement(const TTheirStatement&) = delete;
  TTheirStatement& operator=(const TTheirStatement&) = delete;
  int64_t Run(std::initializer_list<int64_t> Values = {}, const char* Text = nullptr, int64_t* Sum = nullptr) {
    int i = 1;
    for (int64_t value : Values) sqlite3_bind_int64(FStatement, i++, value);
    if (Text) sqlite3_bind_text(FStatement, i, Text, -1, SQLITE_STATIC);
    int64_t rows = 0;
    int step;
    const int columns = sqlite3_column_count(FStatement);
    while ((step = sqlite3_step(FStatement)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(FStatement, c));
      if (Sum && columns > 2) *Sum += sqlite3_column_int64(FStatement, 2);
      ++rows;
    }
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(FDb));
    sqlite3_reset(FStatement);
    return columns ? rows : sqlite3_changes(FDb);
  }

private:
  sqlite3* FDb;
  sqlite3_stmt* FStatement = nullptr;
};

TWorkResult RunTheirWork(int64_t Rows, const std::filesystem::path& Dir) {
  const TWorkData data = MakeWorkData(Rows);
  sqlite3* lite = nullptr;
  if (sqlite3_open((Dir / "theirs.db").c_str(), &lite) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(lite, sqlite3_close);
  WorkExec(lite, "PRAGMA synchronous=OFF");
  WorkExec(lite, "PRAGMA cache_size=-4000");
  for (const char* sql : kWorkSchema) WorkExec(lite, sql);

  TWorkResult result;
  auto inTransaction = [&](auto&& Body) {
    WorkExec(lite, "BEGIN");
    const int64_t rows = Body();
    WorkExec(lite, "COMMIT");
    return rows;
  };
  TimeWorkStep(result, wsLoad, [&] {
    return inTransaction([&] {
      TTheirStatement a(lite, "INSERT INTO A VALUES (?, ?, ?, ?, ?)");
      TTheirStatement b(lite, "INSERT INTO B VALUES (?, ?, ?, ?)");
      int64_t rows = 0;
      for (const TWorkRow& row : data.A) rows += a.Run({row.Id, row.K, row.Grp, row.X}, row.Name.c_str());
      for (const TWorkRow& row : data.B) rows += b.Run({row.Id, row.K, row.X}, row.Name.c_str());
      return rows;
    });
  });
  TimeWorkStep(result, wsPoint, [&] {
    TTheirStatement point(lite, "SELECT X, NAME FROM A WHERE ID = ?");
    int64_t rows = 0;
    for (int64_t i = 0; i < kPointKeys; ++i) rows += point.Run({i * 7919 % Rows});
    return rows;
  });
  TimeWorkStep(result, wsJoin, [&] { return TTheirStatement(lite, kWorkJoin).Run({}, nullptr, &result.JoinSum); });
  TimeWorkStep(result, wsTop, [&] { return TTheirStatement(lite, "SELECT ID, NAME, X FROM A ORDER BY X LIMIT 100").Run(); });
  TimeWorkStep(result, wsUpdate, [&] { return inTransaction([&] { return TTheirStatement(lite, kWorkUpdate).Run(); }); });
  TimeWorkStep(result, wsDelete,
               [&] { return inTransaction([&] { return TTheirStatement(lite, WorkDelete(Rows)).Run(); }); });
  return result;
}

double MedianOf(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t middle = Values.size() / 2;
  return Values.size() % 2 ? Values[middle] : (Values[middle - 1] + Values[middle]) / 2;
}

void BM_SqlWorkloadVsSqlite(benchmark::State& State) {
  const int64_t rows = State.range(0);
  std::vector<TWorkResult> ours, theirs;
  double oursPeak = 0, theirsPeak = 0;
  for (auto _ : State) {
    try {
      for (int32_t round = 0, rounds = vldbench::Rounds(kRoundsDefault); round < rounds; ++round) {
        vldbench::ScratchDir dir("vld-sql-workload-");
        auto runOurs = [&] {
          vldbench::SideRun run;
          ours.push_back(vldbench::RunInChild<TWorkResult>([&] { return RunOurWork(rows, dir.Path); }, run));
          oursPeak = std::max(oursPeak, run.PeakMiB);
        };
        auto runTheirs = [&] {
          vldbench::SideRun run;
          theirs.push_back(vldbench::RunInChild<TWorkResult>([&] { return RunTheirWork(rows, dir.Path); }, run));
          theirsPeak = std::max(theirsPeak, run.PeakMiB);
        };
        if (vldbench::OnlySide() == 'o') {
          runOurs();
        } else if (vldbench::OnlySide() == 's') {
          runTheirs();
        } else if (round % 2 == 0) {
          runOurs();
          runTheirs();
        } else {
          runTheirs();
          runOurs();
        }
        if (!ours.empty() && !theirs.empty()) {
          const TWorkResult& mine = ours.back();
          const TWorkResult& peer = theirs.back();
          for (int32_t s = 0; s < wsCount; ++s)
            if (mine.Rows[s] != peer.Rows[s])
              throw std::runtime_error(std::string(kWorkStepNames[s]) + ": rows differ, " + std::to_string(mine.Rows[s]) +
                                       " vs " + std::to_string(peer.Rows[s]));
          if (mine.JoinSum != peer.JoinSum) throw std::runtime_error("join: sums differ");
        }
      }
    } catch (const std::exception& e) {
      State.SkipWithError(e.what());
      return;
    }
  }
  std::printf("%-8s %10s %10s %9s %9s %9s\n", "step", "ours_s", "sqlite_s", "cpu_ratio", "ratio", "rows");
  for (int32_t s = 0; s < wsCount; ++s) {
    std::vector<double> cpu, wall, oursCpu, theirsCpu;
    for (size_t r = 0; r < ours.size() && r < theirs.size(); ++r) {
      cpu.push_back(vldbench::Ratio(theirs[r].Steps[s].Cpu, ours[r].Steps[s].Cpu));
      wall.push_back(vldbench::Ratio(theirs[r].Steps[s].Wall, ours[r].Steps[s].Wall));
    }
    for (const TWorkResult& r : ours) oursCpu.push_back(r.Steps[s].Cpu);
    for (const TWorkResult& r : theirs) theirsCpu.push_back(r.Steps[s].Cpu);
    const std::string name(kWorkStepNames[s]);
    State.counters[name + "_cpu_ratio"] = MedianOf(cpu);
    State.counters[name + "_ratio"] = MedianOf(wall);
    std::printf("%-8s %10.4f %10.4f %9.2f %9.2f %9lld\n", name.c_str(), MedianOf(oursCpu), MedianOf(theirsCpu),
                MedianOf(cpu), MedianOf(wall), static_cast<long long>(ours.empty() ? 0 : ours.back().Rows[s]));
  }
  std::printf("peak MiB: ours %.1f, sqlite %.1f\n", oursPeak, theirsPeak);
  std::fflush(stdout);
  State.counters["peak_MiB_ours"] = oursPeak;
  State.counters["peak_MiB_sqlite"] = theirsPeak;
}

void WorkSizes(benchmark::internal::Benchmark* B) {
  B->Arg(200000);
  if (std::getenv("VLD_SQL_WORKLOAD_LARGE")) B->Arg(1000000);
}

BENCHMARK(BM_SqlWorkloadVsSqlite)->Apply(WorkSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
