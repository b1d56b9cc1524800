// The row layer of a database file against SQLite doing the same work in
// the same run: a table of (ID integer, V integer) with a unique index on
// ID. Steps, each timed on both sides:
//   insert  every row in shuffled key order, one commit at the end (SQLite:
//           one transaction);
//   commit  1,000 small transactions, each rewriting the value of 20 random
//           rows and committing: the commit journal's work on both sides;
//   lookup  100,000 random keys through the index, reading each row;
//   scan    every row in index order.
// SQLite runs through its full SQL path, each step in one transaction (the
// commit step in many), in its default rollback-journal mode. Two
// durabilities: without flushing (SQLite synchronous=OFF, ours committing
// without flush) and full (synchronous=FULL, ours flushing at every
// commit).
//
// Two caches, the same number of 4 KiB pages on both sides: large, 65,536
// pages (256 MiB), which holds the whole file at every size, and small, a
// tenth of the data (of SQLite's file after the insert, which is the
// smaller of the two), where the insert's transaction outgrows the cache
// and every side must write pages out before its commit.
//
// Each side runs in a child process of its own (vld_bench_support.h), three
// times, turn about, each side first in turn; each step keeps its fastest
// time. Counters: rows (or keys) per second of each side, the ratio SQLite
// time / ours (above 1: ours is faster) of wall-clock and of processor
// time, each side's processor and kernel time per row, the worst
// wall-clock and processor-time ratios of any one round, the lowest and
// highest load average the rounds started at, the pages of the index and
// of the rows in each side's file, the peak resident
// memory of each side's process (MiB, the largest of its runs; both hold
// the same workload arrays) and the size of each side's file. Both sides fold every row they read into checksums, which
// must equal each other and the ones computed from the workload, so the
// ratios only ever compare correct answers.
//
// Arguments: rows (100,000, 1,000,000 or 5,000,000), cache (0 large, 1
// small) and durability (0 none, 1 full); select with --benchmark_filter,
// e.g. BM_RowLayerVsSqlite/rows:1000000/cache:1/durable:0. For profiling,
// VLD_BENCH_ONLY=ours (or sqlite) runs one side alone and VLD_BENCH_ROUNDS=1
// one round; VLD_BENCH_ROUND_LOG=1 prints every round's times of both
// sides (ours/SQLite), or of the one side run alone, to the standard error.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/vld_bench_support.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vlddiskrecordmanager.h"
#include "valdrin/storage/vldfieldmanager.h"

namespace {

using namespace valdrin;
using vldbench::Stopwatch;
using vldbench::Timing;

constexpr uint16_t kPageSize = 4096;
constexpr int32_t kSession = 0;
constexpr int32_t kTableID = 77;
constexpr size_t kLookups = 100000;
constexpr int32_t kCommits = 1000;
constexpr int32_t kRowsPerCommit = 20;
constexpr int32_t kRounds = 3;
constexpr int32_t kLargeCachePages = 65536;
// SQLite's file holds about this many bytes per row once the insert is
// committed (the "file_MiB" counters show both files).
constexpr int64_t kDataBytesPerRow = 27;

int32_t CachePages(int32_t rows, bool small) {
  if (!small) return kLargeCachePages;
  return static_cast<int32_t>(std::max<int64_t>(int64_t{rows} * kDataBytesPerRow / kPageSize / 10, 64));
}

int32_t ValueOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 2654435761u >> 1); }

// Order-sensitive, so a scan in the wrong order does not pass.
uint64_t Fold(uint64_t sum, int32_t key, int32_t value) {
  return sum * 1000003u + (static_cast<uint64_t>(static_cast<uint32_t>(key)) << 32 | static_cast<uint32_t>(value));
}

struct Workload {
  std::vector<int32_t> InsertOrder;  // every key once, shuffled
  std::vector<int32_t> Updates;      // kCommits x kRowsPerCommit random existing keys
  std::vector<int32_t> Lookups;      // random existing keys
};

// The value a row holds after the update number `round` (0: as inserted).
int32_t UpdatedValueOf(int32_t key, int32_t round) { return ValueOf(key) ^ (round * 7919); }

Workload MakeWorkload(int32_t rows) {
  Workload w;
  w.InsertOrder.resize(static_cast<size_t>(rows));
  std::iota(w.InsertOrder.begin(), w.InsertOrder.end(), 1);
  std::mt19937 random(20261212);
  std::shuffle(w.InsertOrder.begin(), w.InsertOrder.end(), random);
  std::uniform_int_distribution<int32_t> pick(1, rows);
  w.Updates.resize(static_cast<size_t>(kCommits) * kRowsPerCommit);
  for (auto& key : w.Updates) key = pick(random);
  w.Lookups.resize(kLookups);
  for (auto& key : w.Lookups) key = pick(random);
  return w;
}

// What the lookups and the scan must read, from the workload alone.
struct Expected {
  uint64_t LookupSum = 0, ScanSum = 0;
};

Expected ExpectedSums(int32_t rows) {
  const Workload w = MakeWorkload(rows);
  std::vector<int32_t> lastRound(static_cast<size_t>(rows) + 1, 0);
  for (size_t i = 0; i < w.Updates.size(); ++i) lastRound[static_cast<size_t>(w.Updates[i])] = static_cast<int32_t>(i / kRowsPerCommit) + 1;
  auto value = [&](int32_t key) { return UpdatedValueOf(key, lastRound[static_cast<size_t>(key)]); };
  Expected e;
  for (int32_t key : w.Lookups) e.LookupSum = Fold(e.LookupSum, key, value(key));
  for (int32_t key = 1; key <= rows; ++key) e.ScanSum = Fold(e.ScanSum, key, value(key));
  return e;
}

// Pages a step read from the file (cache misses) and wrote to it, spills
// before a commit included.
struct PageIO {
  double Reads = 0, Writes = 0;
};

struct StepTimes {
  Timing Insert, Commit, Lookup, Scan;
  PageIO InsertIO, CommitIO, LookupIO, ScanIO;
  uint64_t LookupSum = 0, ScanSum = 0;
  int64_t ScanRows = 0;
  int64_t FileBytes = 0;
  // Pages of the index and of the rows once everything is written: how
  // full each side keeps its pages, which decides how many of them a
  // cache of a given size holds.
  int64_t IndexPages = 0, RowPages = 0;
};

// --- ours ----------------------------------------------------------------------------------------

class BenchOwner : public TVldRecordPageOwner {
public:
  int32_t GetTableObjectID() const override { return kTableID; }
  bool GetSuppressDBHeaderErrors() const override { return false; }
  double GetFileVersion() const override { return 5.18; }
  bool IsPageInUse(int32_t) override { return true; }
};

// The table as the index sees it: the field manager's definitions, records
// read through the record manager.
class BenchTable : public TVldIndexTableAccess {
public:
  BenchTable(TVldPageManager& pages, TVldBaseFieldManager& fields, TVldDiskRecordManager& records)
      : Pages(pages), Fields(fields), Records(records) {}

  const TVldFieldDefs* GetKeyFieldDefs() const override { return &Fields.GetFieldDefs(); }
  bool HasFieldManager() const override { return true; }
  TVldGetRecordResult ReadRecordForKey(int32_t session, const TVldPageItemID& id, void* buffer) override {
    TVldNavigationInfo info;
    info.GetRecordMode = grmCurrent;
    info.RecordID = id;
    info.RecordBuffer = buffer;
    Records.GetRecordBuffer(session, info);
    return info.GetRecordResult;
  }
  TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
  void ReadRecord(int32_t session, TVldNavigationInfo& info) override { Records.GetRecordBuffer(session, info); }
  void ForEachTableRecord(TVldCursor&, const std::function<void(const TVldPageItemID&, const void*)>&) override {
    // The index is created empty and filled row by row; no bulk build.
    throw std::logic_error("no bulk build in this benchmark");
  }
  const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return nullptr; }

private:
  TVldPageManager& Pages;
  TVldBaseFieldManager& Fields;
  TVldDiskRecordManager& Records;
};

StepTimes RunOurs(const Workload& w, const std::filesystem::path& dir, bool durable, int32_t cachePages) {
  StepTimes t;
  TVldDiskPageManager pages(cachePages);
  pages.CreateAndOpenDatabase((dir / "rows.vdb").string(), {}, kPageSize, 8);

  TVldBaseFieldManager fields(nullptr);
  for (const char* name : {"ID", "V"}) {
    TVldFieldDef& def = *fields.GetFieldDefs().AddCreated();
    def.Name = name;
    def.ObjectID = fields.GetFieldDefs().GetCount() + 100;
    def.SetFieldDefDataType(aftInteger, 0);
  }
  fields.RecalcFieldOffsets();
  fields.InitLastAutoIncValues();
  const int32_t memSize = fields.GetFieldDefs().GetMemoryRecordBufferSize();
  const int32_t idOffset = fields.GetFieldDefs().GetFieldDef(0)->MemoryOffset;
  const int32_t valueOffset = fields.GetFieldDefs().GetFieldDef(1)->MemoryOffset;

  BenchOwner owner;
  TVldDiskRecordManager records(&pages, &owner, &fields);
  records.Init(memSize, fields.GetFieldDefs().GetDiskRecordBufferSize(), 2);
  records.CreateRecordPageIndex();
  BenchTable table(pages, fields, records);

  TVldIndexDef def;
  def.Name = "ID_IDX";
  def.ObjectID = 7;
  def.Unique = true;
  TVldIndexColumn& column = *def.Columns.emplace_back(std::make_unique<TVldIndexColumn>());
  column.FieldName = "ID";
  column.MaxIndexedSize = 20;
  TVldBTreeRecordIndex index(nullptr, &table);
  index.CreateIndex(nullptr, def);
  pages.ApplyChanges(VldEngineSessionID);

  std::vector<uint8_t> row(static_cast<size_t>(memSize), 0);
  TVldPageStatistics last = pages.GetStatistics();
  auto io = [&] {
    const TVldPageStatistics& now = pages.GetStatistics();
    PageIO step{static_cast<double>(now.Reads + now.SpillReads - last.Reads - last.SpillReads),
                static_cast<double>(now.Writes + now.SpillWrites - last.Writes - last.SpillWrites)};
    last = now;
    return step;
  };
  auto put = [&](int32_t offset, int32_t value) { std::memcpy(row.data() + offset, &value, 4); };
  auto get = [&](int32_t offset) {
    int32_t value = 0;
    std::memcpy(&value, row.data() + offset, 4);
    return value;
  };

  Stopwatch watch;
  for (int32_t key : w.InsertOrder) {
    put(idOffset, key);
    put(valueOffset, ValueOf(key));
    if (!index.CanInsertRecord(kSession, row.data())) throw std::runtime_error("duplicate key in ours");
    TVldPageItemID id;
    if (!records.AddRecord(kSession, row.data(), id)) throw std::runtime_error(records.GetLastError().Message);
    index.InsertEntry(kSession, id, row.data());
  }
  pages.ApplyChanges(kSession, durable);
  t.Insert = watch.Stop();
  t.InsertIO = io();

  std::vector<uint8_t> keyRow(static_cast<size_t>(memSize), 0);
  // The row of a key through the index, read into `row`.
  auto find = [&](int32_t key) {
    std::memcpy(keyRow.data() + idOffset, &key, 4);
    TVldScanSearchCondition equal(true);
    equal.SearchCondition = scEqual;
    equal.KeyRecordBuffer = keyRow.data();
    equal.KeyFieldCount = 1;
    std::unique_ptr<TVldIndexSearchInfo> info = index.CreateSearchInfo();
    TVldPageItemID id;
    const bool found = index.FindRecord(kSession, true, true, equal, &equal, nullptr, id, *info);
    index.FreeSearchInfo(info);
    if (!found || table.ReadRecordForKey(kSession, id, row.data()) != grrOK || get(idOffset) != key)
      throw std::runtime_error("lookup missed in ours");
    return id;
  };

  watch = Stopwatch();
  for (int32_t round = 0; round < kCommits; ++round) {
    for (int32_t i = 0; i < kRowsPerCommit; ++i) {
      const int32_t key = w.Updates[static_cast<size_t>(round) * kRowsPerCommit + i];
      TVldPageItemID id = find(key);
      put(valueOffset, UpdatedValueOf(key, round + 1));
      if (!records.UpdateRecord(kSession, row.data(), id)) throw std::runtime_error("update missed in ours");
    }
    pages.ApplyChanges(kSession, durable);
  }
  t.Commit = watch.Stop();
  t.CommitIO = io();

  watch = Stopwatch();
  for (int32_t key : w.Lookups) {
    find(key);
    t.LookupSum = Fold(t.LookupSum, key, get(valueOffset));
  }
  t.Lookup = watch.Stop();
  t.LookupIO = io();

  watch = Stopwatch();
  vldbtree::TVldKeyPath path;
  if (index.GetFirstPosition(kSession, path)) {
    do {
      TVldPageItemID id;
      index.GetRecordID(kSession, path, id);
      if (table.ReadRecordForKey(kSession, id, row.data()) != grrOK) throw std::runtime_error("scan read failed");
      t.ScanSum = Fold(t.ScanSum, get(idOffset), get(valueOffset));
      ++t.ScanRows;
    } while (index.GetNextPosition(kSession, path));
  }
  t.Scan = watch.Stop();
  t.ScanIO = io();

  // Each page's type, from its header in the file (untimed).
  for (int32_t pageNo = 0, count = pages.GetDbHeader().PageCount; pageNo < count; ++pageNo) {
    uint8_t type[2];
    pages.ReadPageRegion(type, pageNo, 2, TVldDiskPageHeader::PageTypeOffset);
    const int kind = type[0] | type[1] << 8;
    if (kind == dptTableIndex) ++t.IndexPages;
    if (kind == dptTableRecord) ++t.RowPages;
  }
  pages.CloseDatabase();
  t.FileBytes = vldbench::FileSize(dir / "rows.vdb");
  return t;
}

// --- SQLite --------------------------------------------------------------------------------------

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

struct Statement {
  sqlite3_stmt* S = nullptr;
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &S, nullptr), db); }
  ~Statement() { sqlite3_finalize(S); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

StepTimes RunSqlite(const Workload& w, const std::filesystem::path& dir, bool durable, int32_t cachePages) {
  StepTimes t;
  sqlite3* raw = nullptr;
  const std::string name = (dir / "rows.sqlite").string();
  if (sqlite3_open(name.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + name);
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto exec = [&](const char* sql) { Check(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), db.get()); };
  exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  exec("PRAGMA page_size=4096");
  exec(("PRAGMA cache_size=" + std::to_string(cachePages)).c_str());
  exec("CREATE TABLE t(id INTEGER NOT NULL, v INTEGER NOT NULL)");
  exec("CREATE UNIQUE INDEX t_id ON t(id)");
  auto io = [&] {
    int misses = 0, writes = 0, high = 0;
    sqlite3_db_status(db.get(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    sqlite3_db_status(db.get(), SQLITE_DBSTATUS_CACHE_WRITE, &writes, &high, 1);
    return PageIO{static_cast<double>(misses), static_cast<double>(writes)};
  };
  io();

  Stopwatch watch;
  {
    exec("BEGIN");
    Statement insert(db.get(), "INSERT INTO t(id, v) VALUES(?, ?)");
    for (int32_t key : w.InsertOrder) {
      sqlite3_bind_int(insert.S, 1, key);
      sqlite3_bind_int(insert.S, 2, ValueOf(key));
      Check(sqlite3_step(insert.S), db.get(), SQLITE_DONE);
      sqlite3_reset(insert.S);
    }
    exec("COMMIT");
  }
  t.Insert = watch.Stop();
  t.InsertIO = io();

  watch = Stopwatch();
  {
    Statement update(db.get(), "UPDATE t SET v = ? WHERE id = ?");
    for (int32_t round = 0; round < kCommits; ++round) {
      exec("BEGIN");
      for (int32_t i = 0; i < kRowsPerCommit; ++i) {
        const int32_t key = w.Updates[static_cast<size_t>(round) * kRowsPerCommit + i];
        sqlite3_bind_int(update.S, 1, UpdatedValueOf(key, round + 1));
        sqlite3_bind_int(update.S, 2, key);
        Check(sqlite3_step(update.S), db.get(), SQLITE_DONE);
        if (sqlite3_changes(db.get()) != 1) throw std::runtime_error("update missed in sqlite");
        sqlite3_reset(update.S);
      }
      exec("COMMIT");
    }
  }
  t.Commit = watch.Stop();
  t.CommitIO = io();

  watch = Stopwatch();
  {
    // One read transaction, as for the inserts: in autocommit mode every
    // statement would take and drop the file lock, which ours never does.
    exec("BEGIN");
    Statement lookup(db.get(), "SELECT v FROM t WHERE id = ?");
    for (int32_t key : w.Lookups) {
      sqlite3_bind_int(lookup.S, 1, key);
      Check(sqlite3_step(lookup.S), db.get(), SQLITE_ROW);
      t.LookupSum = Fold(t.LookupSum, key, sqlite3_column_int(lookup.S, 0));
      sqlite3_reset(lookup.S);
    }
    exec("COMMIT");
  }
  t.Lookup = watch.Stop();
  t.LookupIO = io();

  watch = Stopwatch();
  {
    Statement scan(db.get(), "SELECT id, v FROM t INDEXED BY t_id ORDER BY id");
    int rc;
    while ((rc = sqlite3_step(scan.S)) == SQLITE_ROW) {
      t.ScanSum = Fold(t.ScanSum, sqlite3_column_int(scan.S, 0), sqlite3_column_int(scan.S, 1));
      ++t.ScanRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Scan = watch.Stop();
  t.ScanIO = io();
  {
    // Untimed; SQLite builds without the page statistics table leave the
    // counts at 0.
    sqlite3_stmt* raw = nullptr;
    const char* sql = "SELECT name, count(*) FROM dbstat GROUP BY name";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) == SQLITE_OK) {
      while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        if (name != nullptr && std::strcmp(name, "t_id") == 0) t.IndexPages = sqlite3_column_int64(raw, 1);
        if (name != nullptr && std::strcmp(name, "t") == 0) t.RowPages = sqlite3_column_int64(raw, 1);
      }
    }
    sqlite3_finalize(raw);
  }
  db.reset();
  t.FileBytes = vldbench::FileSize(name);
  return t;
}

// -------------------------------------------------------------------------------------------------

void BM_RowLayerVsSqlite(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  const bool small = state.range(1) != 0;
  const bool durable = state.range(2) != 0;
  const int32_t cachePages = CachePages(rows, small);
  const Expected expected = ExpectedSums(rows);
  StepTimes ours, theirs;
  // Each round's pair, for the worst ratio of any one round.
  std::vector<StepTimes> oursRuns, theirsRuns;
  double oursPeak = 0, theirsPeak = 0;
  // The machine's one-minute load average at the start of each round.
  double loadLow = 0, loadHigh = 0;
  auto keepFastest = [](StepTimes& best, const StepTimes& run, bool first) {
    if (first) {
      best = run;
      return;
    }
    for (auto step : {&StepTimes::Insert, &StepTimes::Commit, &StepTimes::Lookup, &StepTimes::Scan})
      vldbench::KeepFastest(best.*step, run.*step);
  };
  auto check = [&](const StepTimes& t, const char* side) {
    if (t.LookupSum != expected.LookupSum || t.ScanSum != expected.ScanSum || t.ScanRows != rows)
      throw std::runtime_error(std::string(side) + " read back other rows than it wrote");
  };
  for (auto _ : state) {
    try {
      for (int32_t round = 0, rounds = vldbench::Rounds(kRounds); round < rounds; ++round) {
        vldbench::ScratchDir dir("vld-storage-bench-");
        double load = 0;
        if (::getloadavg(&load, 1) == 1) {
          loadLow = round == 0 ? load : std::min(loadLow, load);
          loadHigh = std::max(loadHigh, load);
        }
        auto runOurs = [&] {
          vldbench::SideRun run;
          const StepTimes t = vldbench::RunInChild<StepTimes>(
              [&] { return RunOurs(MakeWorkload(rows), dir.Path, durable, cachePages); }, run);
          check(t, "ours");
          keepFastest(ours, t, round == 0);
          oursRuns.push_back(t);
          oursPeak = std::max(oursPeak, run.PeakMiB);
        };
        auto runSqlite = [&] {
          vldbench::SideRun run;
          const StepTimes t = vldbench::RunInChild<StepTimes>(
              [&] { return RunSqlite(MakeWorkload(rows), dir.Path, durable, cachePages); }, run);
          check(t, "sqlite");
          keepFastest(theirs, t, round == 0);
          theirsRuns.push_back(t);
          theirsPeak = std::max(theirsPeak, run.PeakMiB);
        };
        // Each side goes first in turn, so that neither always meets the
        // file system's state the other left.
        if (vldbench::OnlySide() == 'o') {
          runOurs();
        } else if (vldbench::OnlySide() == 's') {
          runSqlite();
        } else if (round % 2 == 0) {
          runOurs();
          runSqlite();
        } else {
          runSqlite();
          runOurs();
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  auto rate = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  auto report = [&](const char* step, double count, const Timing& mine, const Timing& peer) {
    const std::string name(step);
    state.counters[name + "_ours/s"] = rate(count, mine.Wall);
    state.counters[name + "_sqlite/s"] = rate(count, peer.Wall);
    state.counters[name + "_ratio"] = vldbench::Ratio(peer.Wall, mine.Wall);
    state.counters[name + "_cpu_ratio"] = vldbench::Ratio(peer.Cpu, mine.Cpu);
    // Processor time per row (or key) in microseconds, and the kernel's
    // part of it: where each side's time goes.
    state.counters[name + "_cpu_us_ours"] = mine.Cpu / count * 1e6;
    state.counters[name + "_cpu_us_sqlite"] = peer.Cpu / count * 1e6;
    state.counters[name + "_sys_us_ours"] = mine.Sys / count * 1e6;
    state.counters[name + "_sys_us_sqlite"] = peer.Sys / count * 1e6;
  };
  // The goal holds in every round, not only for the fastest times. The
  // processor-time ratio of the rounds beside the wall-clock one: a round
  // whose wall clock falls while its processor time does not waited for
  // the machine (other processes, the disk), not for more work of its side.
  auto reportWorst = [&](const char* step, Timing StepTimes::*field) {
    if (oursRuns.size() != theirsRuns.size() || oursRuns.empty()) return;
    double worst = 0, worstCpu = 0;
    for (size_t r = 0; r < oursRuns.size(); ++r) {
      const double ratio = vldbench::Ratio((theirsRuns[r].*field).Wall, (oursRuns[r].*field).Wall);
      const double cpu = vldbench::Ratio((theirsRuns[r].*field).Cpu, (oursRuns[r].*field).Cpu);
      worst = r == 0 ? ratio : std::min(worst, ratio);
      worstCpu = r == 0 ? cpu : std::min(worstCpu, cpu);
    }
    state.counters[std::string(step) + "_ratio_worst_round"] = worst;
    state.counters[std::string(step) + "_cpu_ratio_worst_round"] = worstCpu;
  };
  // Pages read and written per row (or key) of a step.
  auto reportIO = [&](const char* step, double count, const PageIO& mine, const PageIO& peer) {
    const std::string name(step);
    state.counters[name + "_reads/row_ours"] = mine.Reads / count;
    state.counters[name + "_reads/row_sqlite"] = peer.Reads / count;
    state.counters[name + "_writes/row_ours"] = mine.Writes / count;
    state.counters[name + "_writes/row_sqlite"] = peer.Writes / count;
  };
  const double updates = static_cast<double>(kCommits) * kRowsPerCommit;
  report("insert", rows, ours.Insert, theirs.Insert);
  report("commit", updates, ours.Commit, theirs.Commit);
  report("lookup", static_cast<double>(kLookups), ours.Lookup, theirs.Lookup);
  report("scan", rows, ours.Scan, theirs.Scan);
  reportWorst("insert", &StepTimes::Insert);
  reportWorst("commit", &StepTimes::Commit);
  reportWorst("lookup", &StepTimes::Lookup);
  reportWorst("scan", &StepTimes::Scan);
  reportIO("insert", rows, ours.InsertIO, theirs.InsertIO);
  reportIO("commit", updates, ours.CommitIO, theirs.CommitIO);
  reportIO("lookup", static_cast<double>(kLookups), ours.LookupIO, theirs.LookupIO);
  reportIO("scan", rows, ours.ScanIO, theirs.ScanIO);
  // Every round's times, for judging the rounds one by one.
  if (std::getenv("VLD_BENCH_ROUND_LOG") != nullptr && oursRuns.size() == theirsRuns.size()) {
    for (size_t r = 0; r < oursRuns.size(); ++r) {
      for (auto [step, field] : {std::pair{"insert", &StepTimes::Insert}, std::pair{"commit", &StepTimes::Commit},
                                 std::pair{"lookup", &StepTimes::Lookup}, std::pair{"scan", &StepTimes::Scan}}) {
        const Timing& mine = oursRuns[r].*field;
        const Timing& peer = theirsRuns[r].*field;
        std::fprintf(stderr,
                     "round %zu %-6s wall %.3f/%.3f s (ratio %.3f) cpu %.3f/%.3f s (ratio %.3f) sys %.3f/%.3f s\n", r + 1,
                     step, mine.Wall, peer.Wall, vldbench::Ratio(peer.Wall, mine.Wall), mine.Cpu, peer.Cpu,
                     vldbench::Ratio(peer.Cpu, mine.Cpu), mine.Sys, peer.Sys);
      }
    }
  } else if (std::getenv("VLD_BENCH_ROUND_LOG") != nullptr) {
    // One side alone (VLD_BENCH_ONLY): its own times round by round.
    const std::vector<StepTimes>& runs = oursRuns.empty() ? theirsRuns : oursRuns;
    for (size_t r = 0; r < runs.size(); ++r) {
      for (auto [step, field] : {std::pair{"insert", &StepTimes::Insert}, std::pair{"commit", &StepTimes::Commit},
                                 std::pair{"lookup", &StepTimes::Lookup}, std::pair{"scan", &StepTimes::Scan}}) {
        const Timing& t = runs[r].*field;
        std::fprintf(stderr, "round %zu %-6s wall %.3f s cpu %.3f s sys %.3f s\n", r + 1, step, t.Wall, t.Cpu, t.Sys);
      }
    }
  }
  state.counters["cache_pages"] = cachePages;
  state.counters["peak_MiB_ours"] = oursPeak;
  state.counters["peak_MiB_sqlite"] = theirsPeak;
  state.counters["index_pages_ours"] = static_cast<double>(ours.IndexPages);
  state.counters["index_pages_sqlite"] = static_cast<double>(theirs.IndexPages);
  state.counters["row_pages_ours"] = static_cast<double>(ours.RowPages);
  state.counters["row_pages_sqlite"] = static_cast<double>(theirs.RowPages);
  state.counters["load_low"] = loadLow;
  state.counters["load_high"] = loadHigh;
  state.counters["file_MiB_ours"] = static_cast<double>(ours.FileBytes) / (1 << 20);
  state.counters["file_MiB_sqlite"] = static_cast<double>(theirs.FileBytes) / (1 << 20);
}

BENCHMARK(BM_RowLayerVsSqlite)
    ->ArgsProduct({{100000, 1000000, 5000000}, {0, 1}, {0, 1}})
    ->ArgNames({"rows", "cache", "durable"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
