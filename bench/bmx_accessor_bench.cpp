// The accessor of the local session against SQLite on the same rows:
//
//   locate  rows found by Key through the primary index (the accessor's
//           Locate with a key against a prepared SELECT ... WHERE k = ?);
//   range   the rows of a range of Key walked in index order through the
//           accessor's range (against SELECT ... WHERE k BETWEEN ? AND ?
//           ORDER BY k);
//   names   the rows of a range of Name walked through the secondary index
//           (against the same on SQLite's index of name).
//
// SQLite keeps its rows in the order of an INTEGER PRIMARY KEY, so its key
// range is one walk over neighbouring pages; ours keeps records in the order
// they came and reads each one the index names. The name range, through a
// secondary index on both sides, compares like with like.
//
// The table is made and filled through a local session over a directory
// database; both sides have a 40 MB cache and 4096-byte pages. The counters
// "<step>_ratio" are our rows per second divided by SQLite's: above 1 means
// ours is faster.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brenmox;

constexpr int32_t kCacheKilobytes = 40 * 1024;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

struct Row {
  int32_t Key;
  std::string Name;
  int32_t Value;
};

struct Workload {
  std::vector<Row> Rows;
  std::vector<int32_t> Lookups;
  int32_t Low = 0, High = 0;
  std::string NameLow = "M", NameHigh = "N";
};

Workload MakeWorkload(int32_t count, int32_t lookups) {
  std::mt19937 random{20240602};
  Workload w;
  std::vector<int32_t> keys(static_cast<std::size_t>(count));
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), random);
  for (int32_t k : keys) {
    Row r{k, {}, int32_t(random() % 1000000)};
    for (int c = 0; c < 12; ++c) r.Name += char(c == 0 ? 'A' + random() % 26 : 'a' + random() % 26);
    w.Rows.push_back(r);
  }
  w.Lookups.assign(keys.begin(), keys.begin() + lookups);
  std::shuffle(w.Lookups.begin(), w.Lookups.end(), random);
  w.Low = count / 3;
  w.High = w.Low + lookups;
  return w;
}

struct Times {
  double Locate = 0, Range = 0, Names = 0;
  int64_t Checksum = 0;
  int64_t NameRows = 0;
};

Times RunOurs(const Workload& w) {
  platform::testing::ScratchDir dir;
  testing::TStandInLanguage language;
  TBmxPageManager manager;
  testing::TDbSession s(manager);
  s->SetCacheSize(kCacheKilobytes);
  std::filesystem::create_directories(dir / "db");
  Require(s.Open(dir / "db", dofExclusive) == 0, "open");
  TBmxNamedDefs keys;
  keys.Add(std::make_unique<TBmxCandidateKeyDef>("", "Key", true));
  Require(s->CreateTable(u"Bench", "", temNone, u"", 5, int32_t(w.Rows.size()),
                         {testing::FieldSpec("Key", bctLongInt), testing::FieldSpec("Name", bctString, 20),
                          testing::FieldSpec("Value", bctLongInt)},
                         &keys, nullptr, nullptr, rfmNone, nullptr) == 0,
          "create");
  const int16_t slot = s->OpenTable(u"Bench", u"", 15, true, false, false, false);
  Require(slot > 0, "open table");
  bmxtable::TBmxTable& table = *s.Table(slot);
  Require(table.CreateIndex("ByName", "Name", false, 0, nullptr) > 0, "index");
  {
    std::vector<uint8_t> record(std::size_t(table.GetRecordSize()));
    Require(s->BeginTransaction() == 0, "begin");
    for (const Row& r : w.Rows) {
      std::fill(record.begin(), record.end(), uint8_t(0));
      table.SetInt32(record, 1, false, r.Key);
      table.SetAnsiString(record, 2, false, r.Name);
      table.SetInt32(record, 3, false, r.Value);
      Require(table.AppendRecord(record, nullptr) > 0, "append");
    }
    Require(s->EndTransaction(true) == 0, "commit");
  }
  const uint8_t primary = table.GetPrimaryIndexNo();
  const int16_t byName = table.GetIndexNo("ByName");
  Times t;
  TBmxAccessor a(s.Handle, uint16_t(slot), "Bench");
  std::vector<uint8_t> probe(std::size_t(table.GetRecordSize()));
  TBmxLongIndexInfo key(std::size_t(table.GetIndexFile(primary)->GetStoredKeySize()) + 8);
  auto value = [&]() {
    int32_t v = 0;
    table.GetInt32(a.GetRecordSpan(), 3, v);
    return v;
  };

  auto start = Clock::now();
  a.SetAccess(IndexZgr, primary);
  for (int32_t k : w.Lookups) {
    table.SetInt32(probe, 1, false, k);
    table.CalcIndexInfo(probe, table.GetIndexFile(primary)->GetIV(), key.data(), 0);
    bool exact = true;
    Require(a.LocateRecord2(primary, key.data(), exact) > 0, "locate");
    t.Checksum += value();
  }
  t.Locate = Seconds(start);

  start = Clock::now();
  a.SetRange(primary, platform::AnsiToWide(std::to_string(w.Low)), platform::AnsiToWide(std::to_string(w.High)), u';');
  for (int16_t r = a.First(); r >= 0 && a.IsValidRecord(); r = a.Next()) t.Checksum += value();
  t.Range = Seconds(start);

  start = Clock::now();
  a.SetAccess(IndexZgr, byName);
  a.SetRange(uint8_t(byName), platform::AnsiToWide(w.NameLow), platform::AnsiToWide(w.NameHigh), u';');
  for (int16_t r = a.First(); r >= 0 && a.IsValidRecord(); r = a.Next()) {
    t.Checksum += value();
    ++t.NameRows;
  }
  t.Names = Seconds(start);
  return t;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "sqlite3_exec";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

Times RunSqlite(const Workload& w) {
  platform::testing::ScratchDir dir;
  sqlite3* db = nullptr;
  Require(sqlite3_open((dir / "bench.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "PRAGMA cache_size=-" + std::to_string(kCacheKilobytes));
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER NOT NULL)");
  Exec(db, "CREATE INDEX t_name ON t(name)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
  for (const Row& r : w.Rows) {
    sqlite3_bind_int(insert, 1, r.Key);
    sqlite3_bind_text(insert, 2, r.Name.data(), int(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, r.Value);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  Times t;

  auto start = Clock::now();
  sqlite3_stmt* lookup = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM t WHERE k = ?", -1, &lookup, nullptr);
  for (int32_t k : w.Lookups) {
    sqlite3_bind_int(lookup, 1, k);
    Require(sqlite3_step(lookup) == SQLITE_ROW, "lookup");
    t.Checksum += sqlite3_column_int(lookup, 0);
    sqlite3_reset(lookup);
  }
  sqlite3_finalize(lookup);
  t.Locate = Seconds(start);

  start = Clock::now();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM t WHERE k BETWEEN ? AND ? ORDER BY k", -1, &scan, nullptr);
  sqlite3_bind_int(scan, 1, w.Low);
  sqlite3_bind_int(scan, 2, w.High);
  while (sqlite3_step(scan) == SQLITE_ROW) t.Checksum += sqlite3_column_int(scan, 0);
  sqlite3_finalize(scan);
  t.Range = Seconds(start);

  start = Clock::now();
  sqlite3_stmt* names = nullptr;
  // The accessor's bounds are the texts themselves: "N" ends before "Na".
  sqlite3_prepare_v2(db, "SELECT value FROM t WHERE name >= ? AND name <= ? ORDER BY name", -1, &names, nullptr);
  sqlite3_bind_text(names, 1, w.NameLow.data(), int(w.NameLow.size()), SQLITE_STATIC);
  sqlite3_bind_text(names, 2, w.NameHigh.data(), int(w.NameHigh.size()), SQLITE_STATIC);
  while (sqlite3_step(names) == SQLITE_ROW) {
    t.Checksum += sqlite3_column_int(names, 0);
    ++t.NameRows;
  }
  sqlite3_finalize(names);
  t.Names = Seconds(start);
  sqlite3_close(db);
  return t;
}

void BM_AccessorVsSqlite(benchmark::State& state) {
  const Workload w = MakeWorkload(int32_t(state.range(0)), int32_t(state.range(1)));
  Times ours, theirs;
  try {
    for (auto _ : state) {
      const Times o = RunOurs(w);
      const Times s = RunSqlite(w);
      if (o.Checksum != s.Checksum || o.NameRows != s.NameRows) {
        state.SkipWithError(("the two sides read different rows: " + std::to_string(o.NameRows) + " vs " +
                             std::to_string(s.NameRows))
                                .c_str());
        return;
      }
      ours.Locate += o.Locate, ours.Range += o.Range, ours.Names += o.Names;
      theirs.Locate += s.Locate, theirs.Range += s.Range, theirs.Names += s.Names;
      ours.NameRows = o.NameRows;
      state.SetIterationTime(o.Locate + o.Range + o.Names);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations());
  auto report = [&](const char* step, double rows, double our, double their) {
    state.counters[std::string(step) + "_ours_per_s"] = rows * n / our;
    state.counters[std::string(step) + "_sqlite_per_s"] = rows * n / their;
    state.counters[std::string(step) + "_ratio"] = their / our;
  };
  report("locate", double(w.Lookups.size()), ours.Locate, theirs.Locate);
  report("range", double(w.High - w.Low + 1), ours.Range, theirs.Range);
  report("names", double(ours.NameRows), ours.Names, theirs.Names);
}
BENCHMARK(BM_AccessorVsSqlite)
    ->ArgNames({"rows", "lookups"})
    ->Args({1000000, 100000})
    ->Args({200000, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
