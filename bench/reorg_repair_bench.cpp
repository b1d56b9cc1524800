// The reorganisation's repair of one table against SQLite's VACUUM plus
// REINDEX on the same rows and indexes, in one run:
//
//   a table of (Id integer, Name text, Note memo) with a unique index on Id
//   and an index on Name, filled first (not timed);
//   ours, timed: the table opened for exclusive use in a single-file
//   database, RepairTable (the table rebuilt with its own definitions,
//   every index made anew), then each index rebuilt again with
//   UpdateIndex, as the reorganisation run does;
//   SQLite, timed: VACUUM, then REINDEX.
//
// Durability is the same on both sides: ours forces the rebuilt table's
// files and the container to the disk before the new table takes the old
// one's place; SQLite runs with its default synchronous=FULL and rollback
// journal, so each statement's commit reaches the disk. Each side checks
// afterwards that every row is there.
//
// Counters: "seconds" of the side (ours split into "repair_seconds" and
// "update_index_seconds", and its processor time "cpu_seconds"); on the SQLite run "ratio", ours over SQLite's
// time (goal: at most 1.5).
//
// REORG_BENCH_ROWS sets the rows (default 1,000,000).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "platform/db/stringlist.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of the process (all its threads).
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t Rows() {
  const char* env = std::getenv("REORG_BENCH_ROWS");
  return env ? std::max(1000, std::atoi(env)) : 1000000;
}

// The same rows on both sides: names in no particular order, memos of 40
// to 160 bytes.
std::string NameOf(int32_t i) {
  const uint32_t h = uint32_t(i) * 2654435761u;
  return "name-" + std::to_string(h % 1000003u) + "-" + std::to_string(i);
}
std::string NoteOf(int32_t i) { return std::string(size_t(40 + i % 121), char('a' + i % 26)); }

std::filesystem::path BenchDir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("reorg_repair_bench_" + std::to_string(getpid()));
  return dir;
}

double gOursSeconds = 0;

void BM_OursRepairAndUpdateIndex(benchmark::State& state) {
  const int32_t rows = Rows();
  const std::filesystem::path dir = BenchDir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "OLKEDaten6.bmxd").string();
  for (auto _ : state) {
    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("BENCHREPAIR");
    db.SetLocation(path);
    db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    db.CreateDatabase();
    db.Open();
    {
      brenmox::bmxdataset::TBmxTable t(nullptr);
      t.SetDatabaseName("BENCHREPAIR");
      t.SetTableName("Kunden");
      t.FieldDefsBmx().Add("Id", brenmox::dtInteger, true);
      t.FieldDefsBmx().Add("Name", brenmox::dtString, false, 40);
      t.FieldDefsBmx().Add("Note", brenmox::dtMemo);
      t.IndexDefs().Add("ById", "Id", {platform::ixUnique});
      t.IndexDefs().Add("ByName", "Name", {});
      t.CreateTable();
      t.SetExclusive(true);
      t.Open();
      db.StartTransaction();
      for (int32_t i = 0; i < rows; ++i) {
        t.Append();
        t.Fields()[0]->SetAsInteger(i);
        t.Fields()[1]->SetAsString(NameOf(i));
        t.Fields()[2]->SetAsString(NoteOf(i));
        t.Post();
      }
      db.Commit();
      t.Close();
    }
    brenmox::bmxdataset::TBmxTable t(nullptr);
    t.SetDatabaseName("BENCHREPAIR");
    t.SetTableName("Kunden");
    t.SetExclusive(true);
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    t.Open();
    t.RepairTable();
    const double repaired = Seconds(start);
    platform::TStringList indexes;
    t.GetIndexNames(indexes);
    for (int32_t i = 0; i < indexes.Count(); ++i) t.UpdateIndex(indexes[i]);
    const double seconds = Seconds(start);
    state.counters["repair_seconds"] = repaired;
    state.counters["update_index_seconds"] = seconds - repaired;
    state.counters["cpu_seconds"] = CpuSeconds() - cpuStart;
    state.SetIterationTime(seconds);
    gOursSeconds = seconds;
    state.counters["seconds"] = seconds;
    Require(t.RecordCount() == rows, "every record after the repair");
    t.Close();
    db.Close();
  }
  std::filesystem::remove_all(dir);
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

void BM_SqliteVacuumReindex(benchmark::State& state) {
  const int32_t rows = Rows();
  const std::filesystem::path dir = BenchDir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "lite.db").string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    Require(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    Exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE; PRAGMA page_size=4096");
    Exec(db, "CREATE TABLE Kunden (Id INTEGER NOT NULL, Name TEXT, Note TEXT)");
    Exec(db, "CREATE UNIQUE INDEX ById ON Kunden (Id); CREATE INDEX ByName ON Kunden (Name)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Kunden VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < rows; ++i) {
      const std::string name = NameOf(i), note = NoteOf(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, note.c_str(), int(note.size()), SQLITE_TRANSIENT);
      Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    const auto start = Clock::now();
    Exec(db, "VACUUM");
    Exec(db, "REINDEX Kunden");
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    if (gOursSeconds > 0) state.counters["ratio"] = gOursSeconds / seconds;
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM Kunden", -1, &count, nullptr);
    Require(sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == rows, "every row after VACUUM");
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_OursRepairAndUpdateIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteVacuumReindex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
