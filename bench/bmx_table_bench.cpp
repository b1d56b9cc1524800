// The engine table against SQLite on the same rows, step by step:
//
//   insert  1,000,000 rows (Key integer, Name text, Value integer) into a
//           table with a primary index on Key and a secondary one on Name;
//   lookup  100,000 rows by Key through the index;
//   scan    the rows of a range of Key in index order;
//   update  100,000 rows found by Key (Value changed);
//   delete  100,000 rows found by Key.
//
// Every step runs in one transaction and ends with its changes written:
// ours commits (a flush through the table's journal, without secure flush),
// SQLite commits with synchronous=OFF through prepared statements. Both
// have a 40 MB cache and 4096-byte pages. The counters "<step>_ratio" are
// our rows per second divided by SQLite's: above 1 means ours is faster.
// "<step>_cpu_ratio" divides the processor time of the two sides instead:
// on a loaded machine it shows what the elapsed times blur, and it is the
// figure the goal of >= 1.0 applies to.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tempfiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenmox::bmxtable::TBmxTable;

// In KiB: 40 * 1024 = 40960. RegisterClient gets it as it is, while the SQLite side passes it with
// a minus sign, because a positive cache_size would count pages instead of KiB.
constexpr int32_t kCacheKilobytes = 40 * 1024;
constexpr int32_t kPageSize = 4096;
// Width of the Name column; the generated names have 12 characters and so fit.
constexpr int32_t kNameLength = 20;

// Processor time of the whole process, summed over its threads. Both sides run in this process, so
// only the difference between two calls says anything about a step.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Elapsed and processor seconds of a step, and the bytes our page cache
// read from the files meanwhile.
struct Span {
  // ReadBytes stays 0 unless the caller fills it in; RunOurs does that for its steps, and the
  // SQLite spans keep the 0.
  double Wall = 0, Cpu = 0, ReadBytes = 0;
  Span& operator+=(const Span& other) {
    Wall += other.Wall;
    Cpu += other.Cpu;
    ReadBytes += other.ReadBytes;
    return *this;
  }
};

// Starts running when it is constructed, through the member initializers, and is restarted by
// assigning a fresh Stopwatch to it. Elapsed only reads the clocks, so it may be called
// repeatedly.
struct Stopwatch {
  Clock::time_point Wall = Clock::now();
  double Cpu = CpuSeconds();
  Span Elapsed() const { return {std::chrono::duration<double>(Clock::now() - Wall).count(), CpuSeconds() - Cpu}; }
};

// Turns a failed step into an exception, which ends the whole run: the benchmark functions catch
// it and pass its text to SkipWithError.
void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

struct Row {
  int32_t Key;
  std::string Name;
  int32_t Value;
};

// The rows, the keys looked up, updated and deleted, and the scanned range.
struct Workload {
  std::vector<Row> Rows;
  std::vector<int32_t> Lookups, Updates, Deletes;
  int32_t ScanLow = 0, ScanHigh = 0;
};

// The seed is fixed, so equal arguments give equal rows and key lists in every run. Needs changes
// <= count, since the key lists are cut from the first changes elements of a vector with count
// keys.
Workload MakeWorkload(int32_t count, int32_t changes) {
  std::mt19937 random{20240601};
  Workload w;
  std::vector<int32_t> keys(static_cast<std::size_t>(count));
  std::iota(keys.begin(), keys.end(), 1);
  // Keys are 1 to count without gaps, and this order becomes the insertion order, so the primary
  // index is filled at random places rather than at its end.
  std::shuffle(keys.begin(), keys.end(), random);
  w.Rows.resize(std::size_t(count));
  for (std::size_t i = 0; i < w.Rows.size(); ++i) {
    Row& r = w.Rows[i];
    r.Key = keys[i];
    r.Name.clear();
    // One capital and eleven small letters. Nothing prevents two rows from getting the same name,
    // so the index on Name has to accept duplicates on both sides.
    for (int c = 0; c < 12; ++c) r.Name += char(c == 0 ? 'A' + random() % 26 : 'a' + random() % 26);
    r.Value = int32_t(random());
  }
  // Takes the keys of the first n rows inserted and shuffles them again. Lookups and Updates
  // therefore hold the same set of different keys, each in an order of its own, and every key
  // exists in the table.
  auto pick = [&](int32_t n) {
    std::vector<int32_t> k(keys.begin(), keys.begin() + n);
    std::shuffle(k.begin(), k.end(), random);
    return k;
  };
  w.Lookups = pick(changes);
  w.Updates = pick(changes);
  // The deleted keys are all different, so that every one is there.
  std::vector<int32_t> all(keys);
  // Shuffling all keys before the cut spreads the deletes over the whole table instead of over the
  // rows inserted first, which is where pick takes its keys from.
  std::shuffle(all.begin(), all.end(), random);
  w.Deletes.assign(all.begin(), all.begin() + changes);
  // With count 1000000 and changes 100000 the range runs from 333333 to 433333. Both sides include
  // both ends.
  w.ScanLow = count / 3;
  w.ScanHigh = w.ScanLow + changes;
  return w;
}

class BenchDirectory {
public:
  BenchDirectory() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temporary directory");
    std::string pattern = base + "/bmxtable-XXXXXX";
    // mkdtemp writes the generated name over the X characters in place, so it needs a writable
    // buffer, and pattern holds the final path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
    Path = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    // The overload with an error code reports a failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::filesystem::remove_all(Path, ignored);
  }
  // A copy would remove the same directory a second time, while the other object may still be
  // using it.
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  std::string Path;
};

// Seconds per step.
struct Times {
  Span Insert, Lookup, Scan, Update, Delete;
  // Sum of the values read by the lookup and scan steps, both of which run before the updates. It
  // must be equal on both sides of a run.
  int64_t Checksum = 0;
};

// --- Ours --------------------------------------------------------------------------------------------

class Ours {
public:
  // Creates the file through a short-lived table object, then opens it through a second one that
  // the relation slots own. The index on Name is added while the table is still empty, so each
  // later insert has to maintain it. All of this happens before RunOurs starts its first
  // stopwatch.
  explicit Ours(const std::string& dir) : Services(1) {
    Fs.SetBaseDirectory(dir);
    Manager.RegisterClient(1, kCacheKilobytes);
    Services.SetDataFileSystem(&Fs);
    Services.SetLockFileSystem(&Fs);
    Services.SetOSFileSystem(&Fs);
    Services.SetCoder(std::make_unique<brenmox::testing::TTestCoder>(1));
    Slots = std::make_unique<brenmox::TBmxRelationSlots>(&Services);
    {
      TBmxTable t(&Services);
      t.SetPageManager(&Manager);
      t.SetFileName("bench.dat");
      t.InitDataFile(5);
      // The order of the AddColumn calls fixes the column numbers used below: 1 is Key, 2 is Name
      // and 3 is Value.
      Require(t.GetDataFile()->AddColumn("Key", 16, 0, 0, "", u"") == 0, "AddColumn");
      Require(t.GetDataFile()->AddColumn("Name", 1, kNameLength, 0, "", u"") == 0, "AddColumn");
      Require(t.GetDataFile()->AddColumn("Value", 16, 0, 0, "", u"") == 0, "AddColumn");
      brenmox::TMrvObjectList keys(true);
      keys.Add(new brenmox::TBmxCandidateKeyDef("", "Key", true));
      Require(t.NewFile(&keys, nullptr) == 0, "NewFile");
    }
    auto table = std::make_unique<TBmxTable>(&Services);
    table->SetPageManager(&Manager);
    table->SetFileName("bench.dat");
    table->SetRights(15 | brenmox::bmxtable::RightExclusive);
    // The plain pointer is taken before ownership moves into Slots; it stays usable until Slots is
    // reset in the destructor.
    Table = table.get();
    Require(Slots->AddRelation(std::move(table)) > 0, "slot");
    Require(Table->Open(false) == 0, "Open");
    Require(Table->CreateIndex("ByName", "Name", false, 0, nullptr) == 1, "CreateIndex");
    // The buffers can only be sized here, because the record size is asked from the opened table.
    Record.assign(std::size_t(Table->GetRecordSize()), 0);
    Probe.assign(std::size_t(Table->GetRecordSize()), 0);
  }
  // The order matters: the table is closed while Slots still owns it, then Slots is released, and
  // only then does the page manager lose its client, with the same size it was registered with.
  ~Ours() {
    Table->Close();
    Slots.reset();
    Manager.UnregisterClient(1, kCacheKilobytes);
  }

  // Only raises the isolation level of the shared services. Changes made without this call, as in
  // AutocommitOurs, run at tilNone.
  void Begin() { Services.SetIsolationLevel(brenmox::tilReadCommited); }
  // Counterpart of Begin. The changes are committed first, then the level returns to tilNone, and
  // the write is ended and flushed after that, so a step timed up to here includes its flush.
  void Commit() {
    Require(Table->CommitModifications() == 0, "commit");
    Services.SetIsolationLevel(brenmox::tilNone);
    Table->EndWrite();
    Require(Table->Flush(false) == 0, "flush");
  }

  void Insert(const Row& r) {
    // Record is shared with the reading methods, so it is cleared first to keep bytes of an
    // earlier row out of the new one.
    std::fill(Record.begin(), Record.end(), uint8_t(0));
    Table->SetInt32(Record, 1, false, r.Key);
    Table->SetAnsiString(Record, 2, false, r.Name);
    Table->SetInt32(Record, 3, false, r.Value);
    Require(Table->AppendRecord(Record, nullptr) > 0, "append");
  }

  // The record number of a key through the primary index, 0 when absent.
  int32_t Find(int32_t key) {
    brenmox::TBmxIndexFile* index = Table->GetIndexFile(0);
    // The wanted key and the search position need separate buffers, because Suche_Index works on
    // the one it is given and the result is compared with the original afterwards. Scan uses work
    // area 1, so the two methods do not disturb each other.
    uint8_t* wanted = index->GetWorkInfo(0);
    uint8_t* found = index->GetWorkInfo(2);
    // The key is built in Probe, so a search leaves the contents of Record alone.
    Table->SetInt32(Probe, 1, false, key);
    Table->CalcIndexInfo(Probe, index->GetIV(), wanted, 0);
    brenmox::CopyLongIndexInfo(found, wanted, index->GetStoredKeySize());
    if (index->Suche_Index(found) != 0) return 0;
    // A successful search alone is not taken as a hit: the entry must also carry the wanted key,
    // otherwise the caller gets 0 as for an absent key.
    return Table->IsSameIndexKey(found, wanted, index->GetIV()) ? brenmox::GetKeyRecordNo(found) : 0;
  }

  int32_t ValueOf(int32_t recordNo) {
    Require(Table->ReadRecord(recordNo, Record) == 0, "read");
    int32_t v = 0;
    Table->GetInt32(Record, 3, v);
    return v;
  }

  int64_t Scan(int32_t low, int32_t high) {
    brenmox::TBmxIndexFile* index = Table->GetIndexFile(0);
    // k is both the start key and the cursor: the search positions it at the low end, and each
    // Naechster_Index call moves it on in place.
    uint8_t* k = index->GetWorkInfo(1);
    Table->SetInt32(Probe, 1, false, low);
    Table->CalcIndexInfo(Probe, index->GetIV(), k, 0);
    int64_t sum = 0;
    // The scan reads under one read lock, as a statement does.
    Require(Table->WaitRead() == 0, "read lock");
    for (int16_t r = index->Suche_Index(k); r == 0; r = index->Naechster_Index(k)) {
      Require(Table->ReadRecord(brenmox::GetKeyRecordNo(k), Record) == 0, "read");
      int32_t key = 0, value = 0;
      Table->GetInt32(Record, 1, key);
      // The end of the range is tested on the key in the record, not on the index entry, so the
      // first record beyond high is still read before the loop stops. A key equal to high is
      // counted, as with BETWEEN on the SQLite side.
      if (key > high) break;
      Table->GetInt32(Record, 3, value);
      sum += value;
    }
    Table->EndRead();
    return sum;
  }

  void Update(int32_t key, int32_t value) {
    const int32_t n = Find(key);
    Require(n > 0, "update: key not found");
    // ReplaceRecord takes the old and the new image together, so the old one gets a buffer of its
    // own. The new image starts as a full copy, which leaves Key and Name unchanged.
    std::vector<uint8_t> old(Record.size());
    Require(Table->ReadRecord(n, old) == 0, "read");
    Record = old;
    Table->SetInt32(Record, 3, false, value);
    Require(Table->ReplaceRecord(old, Record, nullptr, n) == 0, "replace");
  }

  void Delete(int32_t key) {
    // An absent key stops the run here, so the row count checked after the delete step can be
    // exact.
    const int32_t n = Find(key);
    Require(n > 0, "delete: key not found");
    Require(Table->DeleteRecord(Record, n) == 0, "delete");
  }

  int32_t Count() { return Table->GetRecordCount(); }
  // A running total of the page manager; RunOurs takes differences to get the bytes of one step.
  int64_t BytesRead() { return Manager.GetBytesRead(); }

private:
  // Members are destroyed in reverse order, so the file system and the page manager outlive the
  // services and slots that were given pointers to them.
  brenmox::TMrvOSFileSystem Fs;
  brenmox::TBmxPageManager Manager;
  brenmox::TBmxServices Services;
  std::unique_ptr<brenmox::TBmxRelationSlots> Slots;
  TBmxTable* Table = nullptr;
  std::vector<uint8_t> Record, Probe;
};

// Runs the five steps on one table, each building on the state the previous one left: the reading
// steps see the inserted values, and the deletes come last. Row counts are checked between
// stopwatches, outside the measured spans.
Times RunOurs(const Workload& w) {
  BenchDirectory dir;
  Times t;
  // Declared after dir, so the table is closed before the directory with its files is removed.
  Ours db(dir.Path);
  int64_t read = db.BytesRead();
  // Ends a step: takes the times first, then the bytes read since the last call, and moves the
  // baseline. If the total goes from 1000 to 5000 during the inserts and to 5600 during the
  // lookups, the steps get 4000 and 600.
  const auto stop = [&](const Stopwatch& watch) {
    Span span = watch.Elapsed();
    span.ReadBytes = double(db.BytesRead() - read);
    read = db.BytesRead();
    return span;
  };
  Stopwatch start;
  db.Begin();
  for (const Row& r : w.Rows) db.Insert(r);
  db.Commit();
  t.Insert = stop(start);
  Require(db.Count() == int32_t(w.Rows.size()), "row count");

  start = Stopwatch();
  for (int32_t key : w.Lookups) t.Checksum += db.ValueOf(db.Find(key));
  t.Lookup = stop(start);

  start = Stopwatch();
  t.Checksum += db.Scan(w.ScanLow, w.ScanHigh);
  t.Scan = stop(start);

  start = Stopwatch();
  db.Begin();
  // The new value depends on the key alone, so both sides can compute it independently. The
  // largest, 3 * 1000000, fits in 32 bits.
  for (int32_t key : w.Updates) db.Update(key, key * 3);
  db.Commit();
  t.Update = stop(start);

  start = Stopwatch();
  db.Begin();
  for (int32_t key : w.Deletes) db.Delete(key);
  db.Commit();
  t.Delete = stop(start);
  // Works because the deleted keys are all different: 1000000 rows less 100000 leave 900000.
  Require(db.Count() == int32_t(w.Rows.size() - w.Deletes.size()), "rows after delete");
  return t;
}

// --- SQLite --------------------------------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied into a string before sqlite3_free
    // releases it, and only then thrown.
    const std::string text = message ? message : "sqlite3_exec";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// The caller owns the statement and must finalize it before sqlite3_close, which refuses to close
// a connection with open statements. The SQL text itself serves as the error message.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  Require(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
  return s;
}

Times RunSqlite(const Workload& w) {
  BenchDirectory dir;
  Times t;
  sqlite3* db = nullptr;
  Require(sqlite3_open((dir.Path + "/bench.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
  // Must come before the first table is created: SQLite fixes the page size when it first writes
  // the database.
  Exec(db, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKilobytes)).c_str());
  // INTEGER PRIMARY KEY makes k the row's own id, so SQLite finds a row by key directly in the
  // table's tree, without a separate index.
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER NOT NULL)");
  Exec(db, "CREATE INDEX t_name ON t(name)");

  Stopwatch start;
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?, ?, ?)");
  for (const Row& r : w.Rows) {
    sqlite3_bind_int(insert, 1, r.Key);
    // SQLITE_STATIC makes SQLite use the string without copying it. That holds because the names
    // live in w.Rows, which stays unchanged for the whole run.
    sqlite3_bind_text(insert, 2, r.Name.data(), int(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, r.Value);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    // A statement must be reset before new values can be bound to it for the next row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  t.Insert = start.Elapsed();

  start = Stopwatch();
  sqlite3_stmt* lookup = Prepare(db, "SELECT value FROM t WHERE k = ?");
  for (int32_t key : w.Lookups) {
    sqlite3_bind_int(lookup, 1, key);
    Require(sqlite3_step(lookup) == SQLITE_ROW, "lookup");
    t.Checksum += sqlite3_column_int(lookup, 0);
    sqlite3_reset(lookup);
  }
  sqlite3_finalize(lookup);
  t.Lookup = start.Elapsed();

  start = Stopwatch();
  // ORDER BY k asks for the same key order in which our side walks its index.
  sqlite3_stmt* scan = Prepare(db, "SELECT value FROM t WHERE k BETWEEN ? AND ? ORDER BY k");
  sqlite3_bind_int(scan, 1, w.ScanLow);
  sqlite3_bind_int(scan, 2, w.ScanHigh);
  while (sqlite3_step(scan) == SQLITE_ROW) t.Checksum += sqlite3_column_int(scan, 0);
  sqlite3_finalize(scan);
  t.Scan = start.Elapsed();

  start = Stopwatch();
  Exec(db, "BEGIN");
  sqlite3_stmt* update = Prepare(db, "UPDATE t SET value = ? WHERE k = ?");
  for (int32_t key : w.Updates) {
    sqlite3_bind_int(update, 1, key * 3);
    sqlite3_bind_int(update, 2, key);
    Require(sqlite3_step(update) == SQLITE_DONE, "update");
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  Exec(db, "COMMIT");
  t.Update = start.Elapsed();

  start = Stopwatch();
  Exec(db, "BEGIN");
  sqlite3_stmt* remove = Prepare(db, "DELETE FROM t WHERE k = ?");
  for (int32_t key : w.Deletes) {
    sqlite3_bind_int(remove, 1, key);
    Require(sqlite3_step(remove) == SQLITE_DONE, "delete");
    sqlite3_reset(remove);
  }
  sqlite3_finalize(remove);
  Exec(db, "COMMIT");
  t.Delete = start.Elapsed();
  sqlite3_close(db);
  return t;
}

// Each iteration builds both databases from nothing on the same workload. Our side has finished
// and removed its files before SQLite starts, since everything it uses is local to RunOurs.
void BM_TableStepsVsSqlite(benchmark::State& state) {
  const auto rows = int32_t(state.range(0));
  const auto changes = int32_t(state.range(1));
  const Workload w = MakeWorkload(rows, changes);
  Times ours, theirs;
  try {
    for (auto _ : state) {
      const Times o = RunOurs(w);
      const Times s = RunSqlite(w);
      // Compared before anything is added to the totals; SkipWithError does not leave the loop by
      // itself, hence the return.
      if (o.Checksum != s.Checksum) {
        state.SkipWithError("the two sides read different values");
        return;
      }
      ours.Insert += o.Insert, ours.Lookup += o.Lookup, ours.Scan += o.Scan, ours.Update += o.Update,
          ours.Delete += o.Delete;
      theirs.Insert += s.Insert, theirs.Lookup += s.Lookup, theirs.Scan += s.Scan, theirs.Update += s.Update,
          theirs.Delete += s.Delete;
      // The time the framework shows is our elapsed time alone, summed over the five steps.
      // SQLite's figures appear only in the counters.
      state.SetIterationTime(o.Insert.Wall + o.Lookup.Wall + o.Scan.Wall + o.Update.Wall + o.Delete.Wall);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations());
  // The spans are totals over all iterations, so the row count is multiplied by n as well. In the
  // ratios it cancels out: 2 s for ours against 3 s for SQLite gives 1.5.
  auto report = [&](const char* step, double rowsPerRun, const Span& our, const Span& their) {
    state.counters[std::string(step) + "_ours_per_s"] = rowsPerRun * n / our.Wall;
    state.counters[std::string(step) + "_sqlite_per_s"] = rowsPerRun * n / their.Wall;
    state.counters[std::string(step) + "_ratio"] = their.Wall / our.Wall;
    state.counters[std::string(step) + "_cpu_ratio"] = their.Cpu / our.Cpu;
    state.counters[std::string(step) + "_ours_read_bytes_per_row"] = our.ReadBytes / (rowsPerRun * n);
  };
  report("insert", rows, ours.Insert, theirs.Insert);
  report("lookup", changes, ours.Lookup, theirs.Lookup);
  report("scan", changes, ours.Scan, theirs.Scan);
  report("update", changes, ours.Update, theirs.Update);
  report("delete", changes, ours.Delete, theirs.Delete);
}
// --- Autocommit ----------------------------------------------------------------------------------------
//
// Single-row changes outside a transaction on a table of `rows` rows: each
// insert and each update is its own call, and what it changed is handed to
// the operating system before it returns (what survives a killed process).
// SQLite runs the same statements in autocommit with synchronous=OFF. The
// counters "autocommit_<step>_ratio" are our rows per second divided by
// SQLite's.

struct AutocommitTimes {
  Span Insert, Update;
};

// Loads the table in one transaction outside the measured time. Commit leaves the isolation level
// at tilNone, so the timed inserts and updates that follow each stand alone.
AutocommitTimes AutocommitOurs(const Workload& w, const std::vector<Row>& added) {
  BenchDirectory dir;
  AutocommitTimes t;
  Ours db(dir.Path);
  db.Begin();
  for (const Row& r : w.Rows) db.Insert(r);
  db.Commit();
  Stopwatch start;
  for (const Row& r : added) db.Insert(r);
  t.Insert = start.Elapsed();
  start = Stopwatch();
  // A factor other than the 3 of the stepwise benchmark changes nothing in the work done; SQLite
  // must only use the same one.
  for (int32_t key : w.Updates) db.Update(key, key * 5);
  t.Update = start.Elapsed();
  Require(db.Count() == int32_t(w.Rows.size() + added.size()), "rows after autocommit inserts");
  return t;
}

AutocommitTimes AutocommitSqlite(const Workload& w, const std::vector<Row>& added) {
  BenchDirectory dir;
  AutocommitTimes t;
  sqlite3* db = nullptr;
  Require(sqlite3_open((dir.Path + "/bench.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
  Exec(db, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheKilobytes)).c_str());
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER NOT NULL)");
  Exec(db, "CREATE INDEX t_name ON t(name)");
  sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?, ?, ?)");
  // One prepared statement serves both the bulk load and the timed inserts, so the latter contain
  // no preparation. The update statement, by contrast, is prepared inside its measured time.
  const auto put = [&](const Row& r) {
    sqlite3_bind_int(insert, 1, r.Key);
    sqlite3_bind_text(insert, 2, r.Name.data(), int(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, r.Value);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  };
  Exec(db, "BEGIN");
  for (const Row& r : w.Rows) put(r);
  Exec(db, "COMMIT");
  Stopwatch start;
  // COMMIT has put the connection back into autocommit mode, so every put from here on is a
  // transaction of its own.
  for (const Row& r : added) put(r);
  t.Insert = start.Elapsed();
  sqlite3_finalize(insert);
  start = Stopwatch();
  sqlite3_stmt* update = Prepare(db, "UPDATE t SET value = ? WHERE k = ?");
  for (int32_t key : w.Updates) {
    sqlite3_bind_int(update, 1, key * 5);
    sqlite3_bind_int(update, 2, key);
    Require(sqlite3_step(update) == SQLITE_DONE, "update");
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  t.Update = start.Elapsed();
  sqlite3_close(db);
  return t;
}

void BM_AutocommitVsSqlite(benchmark::State& state) {
  const auto rows = int32_t(state.range(0));
  const auto changes = int32_t(state.range(1));
  const Workload w = MakeWorkload(rows, changes);
  // New rows with keys above the table's.
  std::vector<Row> added(w.Rows.begin(), w.Rows.begin() + changes);
  // With 100000 rows the existing keys end at 100000, so the shifted ones begin above that and
  // cannot collide. The names are copied unchanged, so each added row repeats a name already in
  // the index.
  for (Row& r : added) r.Key += rows;
  AutocommitTimes ours, theirs;
  try {
    for (auto _ : state) {
      const AutocommitTimes o = AutocommitOurs(w, added);
      const AutocommitTimes s = AutocommitSqlite(w, added);
      ours.Insert += o.Insert, ours.Update += o.Update;
      theirs.Insert += s.Insert, theirs.Update += s.Update;
      state.SetIterationTime(o.Insert.Wall + o.Update.Wall);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations());
  // Both steps handle the same number of rows, so changes is captured instead of being passed in.
  auto report = [&](const char* step, const Span& our, const Span& their) {
    state.counters[std::string("autocommit_") + step + "_ours_per_s"] = changes * n / our.Wall;
    state.counters[std::string("autocommit_") + step + "_sqlite_per_s"] = changes * n / their.Wall;
    state.counters[std::string("autocommit_") + step + "_ratio"] = their.Wall / our.Wall;
    state.counters[std::string("autocommit_") + step + "_cpu_ratio"] = their.Cpu / our.Cpu;
  };
  report("insert", ours.Insert, theirs.Insert);
  report("update", ours.Update, theirs.Update);
}
// One iteration loads 100000 rows on each side and then times 5000 single inserts and 5000 single
// updates.
BENCHMARK(BM_AutocommitVsSqlite)
    ->ArgNames({"rows", "changes"})
    ->Args({100000, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// In both sizes the changes are a tenth of the rows. The iteration count is fixed, so the
// framework does not repeat the costly loading to reach a minimum time.
BENCHMARK(BM_TableStepsVsSqlite)
    ->ArgNames({"rows", "changes"})
    ->Args({1000000, 100000})
    ->Args({200000, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
