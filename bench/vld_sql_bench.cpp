// SQL statements through the processor on a database file, against SQLite
// running the same statements, prepared once, on a file of its own:
//   T(ID integer primary key, UID integer (indexed), GRP integer (100
//     values), X integer, NAME varchar(16)) of N rows (100,000; with
//     VLD_SQL_BENCH_LARGE also 1,000,000); U(ID integer primary key, W
//     varchar(16)) of 10,000 rows.
//   bulk:    N prepared INSERTs with parameters in one transaction
//   point:   SELECT X, NAME FROM T WHERE ID = ?              (2,000 keys)
//   range:   SELECT ID, X FROM T WHERE ID BETWEEN ? AND ? + 999 ORDER BY X (20 ranges)
//   group:   SELECT GRP, COUNT(*), SUM(X), AVG(X) FROM T GROUP BY GRP
//   join:    SELECT T.ID, U.W FROM T JOIN U ON T.UID = U.ID WHERE T.ID < 20000
//   like:    SELECT COUNT(*) FROM T WHERE NAME LIKE 'ab%'
//   insel:   INSERT INTO T2 SELECT * FROM T WHERE ID < 20000
//   update:  UPDATE T SET X = X + 1 WHERE ID < 20000
//   delete:  DELETE FROM T2
//   delwhere: DELETE FROM T2 WHERE GRP < 100 (every row, one by one)
//   corr:    SELECT ID, (SELECT W FROM U WHERE U.ID = T.UID) FROM T WHERE ID < 10000
//   distinct: SELECT DISTINCT GRP FROM T
//   order:   SELECT ID, X FROM T ORDER BY X                  (every row)
//   groupw:  SELECT GRP, COUNT(*), SUM(X) FROM T WHERE X > 0 GROUP BY GRP
//            HAVING COUNT(*) > 1
//   nested2, nested4, nested8: a chain of uncorrelated IN sub-queries 2, 4
//            and 8 deep, each level over T:
//            SELECT ID, X FROM T WHERE GRP <> 0 AND ID IN
//              (SELECT ID FROM T WHERE GRP <> 1 AND ID IN ( ...
//                (SELECT ID FROM T WHERE X < 20000) ... ))
// The writes run in a transaction each, at matched durability: our COMMIT
// against synchronous=OFF, then our COMMIT FLUSH against synchronous=FULL.
// Each side reads every column of every result row; the row counts of the
// two sides must agree. Counters: seconds of each side (run once)
// and the ratio SQLite time / ours (above 1: ours is faster) of a statement
// run once, its preparation and first pass (ratio, and ratio_cpu in
// processor time: the figures the goal applies to), and of the best pass
// of a statement prepared before (warm_ratio, warm_ratio_cpu); the point
// step also reports the bulk insert that loaded the tables (bulk_*: each
// side's seconds, wall-clock and processor-time ratios; with
// VLD_SQL_BENCH_LARGE, the size of 1,000,000 rows).
// VLD_SQL_BENCH_PASSES sets the number of passes (3).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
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

void Exec(sqlite3* Db, const std::string& Sql) {
  char* error = nullptr;
  if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text + " in " + Sql);
  }
}

// A statement of one side, prepared once and run with integer parameters;
// a run answers the number of result rows (or rows changed).
class TOurs {
public:
  TOurs(TVldTable& Query, const std::string& Sql, int Params) : FProcessor(&Query) {
    for (int i = 0; i < Params; ++i) FProcessor.GetParams().AddCreated();
    FProcessor.PrepareStatement(Sql);
  }
  int64_t Run(std::initializer_list<int64_t> Values = {}, const char* Text = nullptr) {
    int32_t i = 0;
    for (int64_t value : Values) FProcessor.GetParams().GetValue(i++)->SetDataAsSignedInt32(static_cast<int32_t>(value));
    if (Text) FProcessor.GetParams().GetValue(i)->SetDataAsString(Text);
    FProcessor.OpenQuery();
    TVldTable* result = FProcessor.GetResultDataset();
    if (!result) return FProcessor.GetRowsAffected();
    int64_t rows = 0;
    for (result->First(); !result->Eof(); result->Next()) {
      for (int32_t f = 0; f < result->FieldCount(); ++f) benchmark::DoNotOptimize(result->Fields().Fields(f)->AsString());
      ++rows;
    }
    return rows;
  }

private:
  TVldLocalSQLProcessor FProcessor;
};

class TTheirs {
public:
  TTheirs(sqlite3* Db, const std::string& Sql) : FDb(Db) {
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &FStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(Db)) + " in " + Sql);
  }
  ~TTheirs() { sqlite3_finalize(FStatement); }
  int64_t Run(std::initializer_list<int64_t> Values = {}, const char* Text = nullptr) {
    int i = 1;
    for (int64_t value : Values) sqlite3_bind_int64(FStatement, i++, value);
    if (Text) sqlite3_bind_text(FStatement, i, Text, -1, SQLITE_STATIC);
    int64_t rows = 0;
    int step;
    while ((step = sqlite3_step(FStatement)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(FStatement); ++c) benchmark::DoNotOptimize(sqlite3_column_text(FStatement, c));
      ++rows;
    }
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(FDb));
    sqlite3_reset(FStatement);
    return sqlite3_column_count(FStatement) ? rows : sqlite3_changes(FDb);
  }

private:
  sqlite3* FDb;
  sqlite3_stmt* FStatement = nullptr;
};

platform::ScriptedUiService Ui;

struct TSides {
  int64_t Rows = 0;
  std::unique_ptr<vldbench::ScratchDir> Dir;
  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  sqlite3* Lite = nullptr;
  vldbench::Timing BulkOurs, BulkTheirs;

  void Close() {
    Query.reset();
    Database.reset();
    if (Lite) sqlite3_close(Lite);
    Lite = nullptr;
    Dir.reset();
  }
};

std::string NameOf(std::mt19937& Random) {
  static const char letters[] = "abcdefghij";
  std::string name;
  for (int i = 0; i < 8; ++i) name.push_back(letters[Random() % 10]);
  return name;
}

// Both sides get the same rows, inserted by prepared statements with
// parameters in one transaction: that is the bulk step, timed here.
TSides& Load(int64_t Rows) {
  static TSides sides;
  static bool started = false;
  if (sides.Rows == Rows) return sides;
  if (!started) {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    started = true;
  }
  sides.Close();
  sides.Rows = Rows;
  sides.Dir = std::make_unique<vldbench::ScratchDir>("vldsqlbench");
  const std::string file = (sides.Dir->Path / "ours.vdb").string();
  {
    TVldLocalSession creator;
    creator.DatabaseName = "Creator";
    creator.DatabaseFileName = file;
    creator.CreateDatabase();
  }
  sides.Database = std::make_unique<TVldDatabase>(nullptr);
  sides.Database->SetDatabaseName("Bench");
  sides.Database->SetDatabaseFileName(file);
  sides.Database->SilentMode = true;
  sides.Database->Open();
  sides.Query = std::make_unique<TVldTable>(nullptr);
  sides.Query->SetDatabaseName("Bench");
  sqlite3_open((sides.Dir->Path / "theirs.db").c_str(), &sides.Lite);
  Exec(sides.Lite, "PRAGMA synchronous=OFF");

  const char* schema[] = {"CREATE TABLE T (ID INTEGER PRIMARY KEY, UID INTEGER, GRP INTEGER, X INTEGER, NAME VARCHAR(16))",
                          "CREATE INDEX TU ON T (UID)",
                          "CREATE TABLE T2 (ID INTEGER PRIMARY KEY, UID INTEGER, GRP INTEGER, X INTEGER, NAME VARCHAR(16))",
                          "CREATE TABLE U (ID INTEGER PRIMARY KEY, W VARCHAR(16))"};
  for (const char* sql : schema) {
    TOurs(*sides.Query, sql, 0).Run();
    Exec(sides.Lite, sql);
  }
  std::mt19937 random(4711);
  {
    TOurs ours(*sides.Query, "INSERT INTO U VALUES (?, ?)", 2);
    TTheirs theirs(sides.Lite, "INSERT INTO U VALUES (?, ?)");
    TOurs(*sides.Query, "START TRANSACTION", 0).Run();
    Exec(sides.Lite, "BEGIN");
    for (int64_t i = 0; i < 10000; ++i) {
      const std::string w = NameOf(random);
      ours.Run({i}, w.c_str());
      theirs.Run({i}, w.c_str());
    }
    TOurs(*sides.Query, "COMMIT", 0).Run();
    Exec(sides.Lite, "COMMIT");
  }
  struct TRow {
    int64_t Id, Uid, Grp, X;
    std::string Name;
  };
  std::vector<TRow> rows;
  rows.reserve(static_cast<size_t>(Rows));
  for (int64_t i = 0; i < Rows; ++i)
    rows.push_back({i, static_cast<int64_t>(random() % 10000), i % 100, static_cast<int64_t>(random() % 1000000),
                    NameOf(random)});
  const char* insert = "INSERT INTO T VALUES (?, ?, ?, ?, ?)";
  {
    vldbench::Stopwatch watch;
    TOurs ours(*sides.Query, insert, 5);
    TOurs(*sides.Query, "START TRANSACTION", 0).Run();
    for (const TRow& row : rows) ours.Run({row.Id, row.Uid, row.Grp, row.X}, row.Name.c_str());
    TOurs(*sides.Query, "COMMIT", 0).Run();
    sides.BulkOurs = watch.Stop();
  }
  {
    vldbench::Stopwatch watch;
    TTheirs theirs(sides.Lite, insert);
    Exec(sides.Lite, "BEGIN");
    for (const TRow& row : rows) theirs.Run({row.Id, row.Uid, row.Grp, row.X}, row.Name.c_str());
    Exec(sides.Lite, "COMMIT");
    sides.BulkTheirs = watch.Stop();
  }
  return sides;
}

struct TStep {
  const char* Name;
  const char* Sql;
  int Params;   // each run binds i, i * 37 % N, ... for i of Runs
  int Runs;
  bool Write;   // inside a transaction, at the durability asked for
  const char* Undo = nullptr;  // run after each pass, untimed
};

// A chain of Depth uncorrelated IN sub-queries over T: each level drops
// one group of the next level's keys, the deepest keeps about 2% of them.
std::string NestedIn(int Depth) {
  std::string sql = "SELECT ID FROM T WHERE X < 20000";
  for (int level = Depth - 1; level >= 1; --level)
    sql = "SELECT ID FROM T WHERE GRP <> " + std::to_string(level) + " AND ID IN (" + sql + ")";
  return "SELECT ID, X FROM T WHERE GRP <> 0 AND ID IN (" + sql + ")";
}
const std::string kNested2 = NestedIn(2), kNested4 = NestedIn(4), kNested8 = NestedIn(8);

const TStep kSteps[] = {
    {"point", "SELECT X, NAME FROM T WHERE ID = ?", 1, 2000, false},
    {"range", "SELECT ID, X FROM T WHERE ID BETWEEN ? AND ? ORDER BY X", 2, 20, false},
    {"group", "SELECT GRP, COUNT(*), SUM(X), AVG(X) FROM T GROUP BY GRP", 0, 1, false},
    {"join", "SELECT T.ID, U.W FROM T JOIN U ON T.UID = U.ID WHERE T.ID < 20000", 0, 1, false},
    {"like", "SELECT COUNT(*) FROM T WHERE NAME LIKE 'ab%'", 0, 1, false},
    {"corr", "SELECT ID, (SELECT W FROM U WHERE U.ID = T.UID) FROM T WHERE ID < 10000", 0, 1, false},
    {"insel", "INSERT INTO T2 SELECT * FROM T WHERE ID < 20000", 0, 1, true, "DELETE FROM T2"},
    {"update", "UPDATE T SET X = X + 1 WHERE ID < 20000", 0, 1, true},
    {"delete", "DELETE FROM T2", 0, 1, true, "INSERT INTO T2 SELECT * FROM T WHERE ID < 20000"},
    {"delwhere", "DELETE FROM T2 WHERE GRP < 100", 0, 1, true, "INSERT INTO T2 SELECT * FROM T WHERE ID < 20000"},
    {"distinct", "SELECT DISTINCT GRP FROM T", 0, 1, false},
    {"order", "SELECT ID, X FROM T ORDER BY X", 0, 1, false},
    {"groupw", "SELECT GRP, COUNT(*), SUM(X) FROM T WHERE X > 0 GROUP BY GRP HAVING COUNT(*) > 1", 0, 1, false},
    {"nested2", kNested2.c_str(), 0, 1, false},
    {"nested4", kNested4.c_str(), 0, 1, false},
    {"nested8", kNested8.c_str(), 0, 1, false},
};

void SqlStep(benchmark::State& State) {
  const int64_t rows = State.range(0);
  const TStep& step = kSteps[State.range(1)];
  const bool flush = State.range(2) != 0;
  TSides& sides = Load(rows);
  State.SetLabel(std::string(step.Name) + (step.Write ? (flush ? " flush/FULL" : " commit/OFF") : ""));
  Exec(sides.Lite, flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  // Preparing is timed: a statement run once pays for it.
  vldbench::Stopwatch prepareOursWatch;
  TOurs ours(*sides.Query, step.Sql, step.Params);
  const vldbench::Timing prepareOurs = prepareOursWatch.Stop();
  vldbench::Stopwatch prepareTheirsWatch;
  TTheirs theirs(sides.Lite, step.Sql);
  const vldbench::Timing prepareTheirs = prepareTheirsWatch.Stop();
  TOurs begin(*sides.Query, "START TRANSACTION", 0), commit(*sides.Query, flush ? "COMMIT FLUSH" : "COMMIT", 0);
  if (std::string(step.Name) == "delete" || std::string(step.Name) == "delwhere") {
    // The rows the first pass deletes.
    TOurs(*sides.Query, "DELETE FROM T2", 0).Run();
    Exec(sides.Lite, "DELETE FROM T2");
    TOurs(*sides.Query, step.Undo, 0).Run();
    Exec(sides.Lite, step.Undo);
  }
  vldbench::Timing bestOurs{1e30, 1e30}, bestTheirs{1e30, 1e30}, firstOurs, firstTheirs;
  int64_t countOurs = 0, countTheirs = 0;
  // More passes by hand (VLD_SQL_BENCH_PASSES) let a profile see the step
  // rather than the loading of the tables.
  const char* passesText = std::getenv("VLD_SQL_BENCH_PASSES");
  const int passes = passesText ? std::max(1, std::atoi(passesText)) : 3;
  for (auto _ : State) {
    for (int pass = 0; pass < passes; ++pass) {
      for (int side = 0; side < 2; ++side) {
        // Each side runs first in turn.
        const bool oursNow = (side == 0) == (pass % 2 == 0);
        vldbench::Stopwatch watch;
        int64_t count = 0;
        if (step.Write) {
          if (oursNow) begin.Run();
          else Exec(sides.Lite, "BEGIN");
        }
        for (int i = 0; i < step.Runs; ++i) {
          const int64_t key = (static_cast<int64_t>(i) * 7919) % rows;
          if (step.Params == 1) count += oursNow ? ours.Run({key}) : theirs.Run({key});
          else if (step.Params == 2) count += oursNow ? ours.Run({key, key + 999}) : theirs.Run({key, key + 999});
          else count += oursNow ? ours.Run() : theirs.Run();
        }
        if (step.Write) {
          if (oursNow) commit.Run();
          else Exec(sides.Lite, "COMMIT");
        }
        const vldbench::Timing took = watch.Stop();
        vldbench::KeepFastest(oursNow ? bestOurs : bestTheirs, took);
        if (pass == 0) (oursNow ? firstOurs : firstTheirs) = took;
        (oursNow ? countOurs : countTheirs) = count;
        if (step.Undo) {
          if (oursNow) TOurs(*sides.Query, step.Undo, 0).Run();
          else Exec(sides.Lite, step.Undo);
        }
      }
      if (countOurs != countTheirs)
        State.SkipWithError(("rows differ: " + std::to_string(countOurs) + " vs " + std::to_string(countTheirs)).c_str());
    }
  }
  // A statement run once: preparing it and its first pass.
  const double onceOurs = prepareOurs.Wall + firstOurs.Wall, onceTheirs = prepareTheirs.Wall + firstTheirs.Wall;
  State.counters["ours_s"] = onceOurs;
  State.counters["sqlite_s"] = onceTheirs;
  State.counters["ratio"] = vldbench::Ratio(onceTheirs, onceOurs);
  State.counters["ratio_cpu"] = vldbench::Ratio(prepareTheirs.Cpu + firstTheirs.Cpu, prepareOurs.Cpu + firstOurs.Cpu);
  // The statement prepared and run again: the best pass of each side.
  State.counters["warm_ratio"] = vldbench::Ratio(bestTheirs.Wall, bestOurs.Wall);
  State.counters["warm_ratio_cpu"] = vldbench::Ratio(bestTheirs.Cpu, bestOurs.Cpu);
  State.counters["rows"] = static_cast<double>(countOurs);
  if (std::string(step.Name) == "point") {
    State.counters["bulk_ratio"] = vldbench::Ratio(sides.BulkTheirs.Wall, sides.BulkOurs.Wall);
    State.counters["bulk_ratio_cpu"] = vldbench::Ratio(sides.BulkTheirs.Cpu, sides.BulkOurs.Cpu);
    State.counters["bulk_ours_s"] = sides.BulkOurs.Wall;
    State.counters["bulk_sqlite_s"] = sides.BulkTheirs.Wall;
  }
}

void Sizes(benchmark::internal::Benchmark* B) {
  std::vector<int64_t> sizes{100000};
  if (std::getenv("VLD_SQL_BENCH_LARGE")) sizes.push_back(1000000);
  for (int64_t size : sizes)
    for (int64_t step = 0; step < static_cast<int64_t>(std::size(kSteps)); ++step)
      for (int64_t flush : {0, 1}) {
        if (!kSteps[step].Write && flush) continue;
        B->Args({size, step, flush});
      }
}

BENCHMARK(SqlStep)->Apply(Sizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
