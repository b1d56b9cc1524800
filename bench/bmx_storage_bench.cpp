// The storage layer (a table data file plus a B-tree of (key, record number)
// through the page manager, over the operating system's files) against
// SQLite's full SQL path (a table with a unique index on its integer
// column) on the same workload:
//
//   append  N records of 100 bytes in random key order, keeping the index,
//           in one transaction
//   lookup  100,000 random keys: index search, then the record
//   scan    every record in key order: index walk, then the record
//
// with a page cache of 200 % and of 10 % of the data. Each side runs in a
// process of its own (so its peak resident memory is its own), and the two
// take turns at going first. Each side closes its files after the append and
// opens them again for the lookups and the scan, so both start the reading
// steps from the same (operating-system) cache state. Both sides checksum
// every row they read back (key and whole payload); the run fails when the
// sums differ.
//
// Counters: "<step>_ratio" is SQLite's time over ours (above 1: ours is
// faster); "<side>_peak_MiB" the side's highest resident set above what it
// started with; "<side>_read_KiB_per_row" and "_written_KiB_per_row" the page
// input and output of the append per row (ours counts 8 KiB tiles, SQLite
// its 4 KiB pages).
//
// BMX_BENCH_SIDE=ours or =sqlite runs one side only (for profiling).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "bench/bmx_bench_sides.h"
#include "platform/tempfiles.h"

namespace {


constexpr int32_t kLookups = 100000;
// With the key and the string's length byte a record comes to about 100
// bytes on both sides.
constexpr int32_t kPayloadLength = 90;


// The same keys, payloads and lookup order for both sides.
struct Workload {
  std::vector<int32_t> Keys;     // in insertion order: a random permutation
  std::vector<int32_t> Lookups;  // keys that exist, in random order
  std::string Payload(int32_t key) const {
    std::string p(kPayloadLength, ' ');
    uint32_t x = uint32_t(key) * 2654435761u + 1;
    for (char& c : p) {
      x = x * 1103515245u + 12345u;
      c = char('a' + (x >> 16) % 26);
    }
    return p;
  }
};

const Workload& MakeWorkload(int32_t count) {
  static std::vector<std::unique_ptr<Workload>> made;
  for (auto& w : made)
    if (int32_t(w->Keys.size()) == count) return *w;
  auto w = std::make_unique<Workload>();
  std::mt19937 random{uint32_t(count)};
  // Distinct keys spread over the positive range, not dense: 7919 * i is a
  // bijection modulo 2^31 - 1 for i below it.
  w->Keys.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) w->Keys[size_t(i)] = int32_t(int64_t(i + 1) * 7919 % 2147483647);
  std::shuffle(w->Keys.begin(), w->Keys.end(), random);
  w->Lookups.resize(kLookups);
  for (auto& k : w->Lookups) k = w->Keys[random() % uint32_t(count)];
  made.push_back(std::move(w));
  return *made.back();
}

// A private directory under the user's temporary directory, removed with
// everything in it.
class BenchDirectory {
public:
  BenchDirectory() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temporary directory");
    std::string pattern = base + "/bmxbench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
    Path = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  std::string Path;
};

struct StepTimes {
  double Append = 0;
  double Lookup = 0;
  double Scan = 0;
  uint64_t Checksum = 0;  // both sides must read the same rows
  int64_t CacheBeforeCommit = 0;  // bytes the page cache held at the end of the append
  int64_t FileBytes = 0;          // on disk after the append
  int64_t AppendReadBytes = 0;    // page input and output of the append
  int64_t AppendWrittenBytes = 0;
};

// The checksum of one row: FNV-1a over the key's four bytes and the whole
// payload, the same on both sides.
uint64_t RowSum(int32_t key, const uint8_t* payload, size_t length) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (int i = 0; i < 4; ++i) mix(uint8_t(uint32_t(key) >> (8 * i)));
  for (size_t i = 0; i < length; ++i) mix(payload[i]);
  return h;
}

int64_t DirectoryBytes(const std::string& path) {
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    if (entry.is_regular_file()) total += int64_t(entry.file_size());
  return total;
}

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// --- The storage layer ------------------------------------------------------

// Index keys: the record's key and then its number, both big-endian (the
// key with its sign bit flipped) so that the tree's byte order is key order
// and equal keys could coexist.
void PutIndexKey(uint8_t* out, int32_t key, int32_t recordNo) {
  const uint32_t k = uint32_t(key) ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(k >> (8 * (3 - i)));
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(uint32_t(recordNo) >> (8 * (3 - i)));
}
int32_t IndexKeyOf(const uint8_t* in) {
  uint32_t k = 0;
  for (int i = 0; i < 4; ++i) k = k << 8 | in[i];
  return int32_t(k ^ 0x80000000u);
}
int32_t RecordNoOf(const uint8_t* in) {
  uint32_t r = 0;
  for (int i = 4; i < 8; ++i) r = r << 8 | in[i];
  return int32_t(r);
}

class OurTable {
public:
  OurTable(brenmox::TBmxPageManager& manager, brenmox::TMrvFileSystem& fs) {
    auto storage = std::make_unique<brenmox::TBmxClientStorage>(&manager, &fs, 1);
    storage->SetFileName(u"bench.dat");
    Data = std::make_unique<brenmox::TBmxDataFile1>(std::move(storage), [](int16_t number, std::string_view detail) {
      std::fprintf(stderr, "data file error %d %.*s\n", number, int(detail.size()), detail.data());
    });
    Data->SetTableLevel(5);
    Index = std::make_unique<brenmox::TBmxBTree>(std::make_unique<brenmox::TBmxClientStorage>(&manager, &fs, 1));
    Index->SetVersion(5);
  }
  ~OurTable() { Close(); }

  void Create() {
    Require(Data->AddColumn("Key", 16, 0, 0, "", u"") == 0, "AddColumn Key");
    Require(Data->AddColumn("Payload", 1, kPayloadLength, 0, "", u"") == 0, "AddColumn Payload");
    Require(Data->NewFile(nullptr, nullptr) == 0, "data NewFile");
    Index->NewFile(u"bench.idx", Index->CalcPageSize(8, 0), 8, 0, nullptr);
    Require(Index->GetStatus() == 0, "index NewFile");
    Prepare();
  }
  void Open() {
    Data->Open(true, false, nullptr, nullptr);
    Require(Index->Open(u"bench.idx", true, false, nullptr) == 0, "index Open");
    Prepare();
  }
  void Close() {
    if (Index->GetIsOpen()) Index->Close();
    if (Data->GetIsOpen()) Data->Close();
  }

  void Append(int32_t key, const std::string& payload) {
    std::fill(Record.begin(), Record.end(), uint8_t(0));
    std::memcpy(Record.data() + KeyAt, &key, 4);  // the host is little-endian, as the file
    Record[size_t(PayloadAt)] = uint8_t(payload.size());
    std::memcpy(Record.data() + PayloadAt + 1, payload.data(), payload.size());
    const int32_t recordNo = Data->InsertRecord(Record.data());
    Require(recordNo > 0, "InsertRecord");
    PutIndexKey(IndexKey, key, recordNo);
    Require(Index->InsertKey(IndexKey) == 0, "InsertKey");
  }
  void Commit() {
    Require(Data->Flush() == 0, "data Flush");
    Index->Flush();
    Require(Index->GetStatus() == 0, "index Flush");
  }

  // The checksum of the record with the key.
  uint64_t Lookup(int32_t key) {
    PutIndexKey(IndexKey, key, 0);
    Require(Index->FindKey(IndexKey, Found) == 0 && IndexKeyOf(Found) == key, "FindKey");
    return ReadFound();
  }
  uint64_t Scan(int32_t& count) {
    uint64_t sum = 0;
    count = 0;
    int16_t r = Index->FirstKey(Found);
    while (r == 0) {
      sum += ReadFound();
      ++count;
      std::memcpy(IndexKey, Found, 8);
      r = Index->NextKey(IndexKey, Found);
    }
    Require(r == 1, "NextKey");
    return sum;
  }
  int32_t RecordSize() const { return Data->GetRecordSize(); }

private:
  void Prepare() {
    Record.assign(size_t(Data->GetRecordSize()), 0);
    KeyAt = Data->GetColumnOffset(1);
    PayloadAt = Data->GetColumnOffset(2);
  }
  uint64_t ReadFound() {
    Require(Data->ReadRecord(RecordNoOf(Found), Record.data()) == 0, "ReadRecord");
    int32_t key;
    std::memcpy(&key, Record.data() + KeyAt, 4);
    Require(key == IndexKeyOf(Found), "record does not match its index key");
    Require(Record[size_t(PayloadAt)] == kPayloadLength, "payload length");
    return RowSum(key, Record.data() + PayloadAt + 1, kPayloadLength);
  }

  std::unique_ptr<brenmox::TBmxDataFile1> Data;
  std::unique_ptr<brenmox::TBmxBTree> Index;
  std::vector<uint8_t> Record;
  int32_t KeyAt = 0;
  int32_t PayloadAt = 0;
  uint8_t IndexKey[8] = {};
  uint8_t Found[8] = {};
};

StepTimes RunOurs(const Workload& w, int64_t cacheKilobytes) {
  BenchDirectory dir;
  brenmox::TBmxPageManager manager;
  brenmox::TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  manager.RegisterClient(1, int32_t(cacheKilobytes));
  StepTimes t;
  {
    OurTable table(manager, fs);
    auto start = bench_sides::Now();
    table.Create();
    for (int32_t key : w.Keys) table.Append(key, w.Payload(key));
    t.CacheBeforeCommit = manager.GetCacheSize();
    table.Commit();
    table.Close();
    t.Append = bench_sides::Since(start);
  }
  t.AppendReadBytes = manager.GetBytesRead();
  t.AppendWrittenBytes = manager.GetBytesWritten();
  t.FileBytes = DirectoryBytes(dir.Path);
  {
    OurTable table(manager, fs);
    table.Open();
    auto start = bench_sides::Now();
    for (int32_t key : w.Lookups) t.Checksum += table.Lookup(key);
    t.Lookup = bench_sides::Since(start);
    start = bench_sides::Now();
    int32_t count = 0;
    t.Checksum += table.Scan(count);
    t.Scan = bench_sides::Since(start);
    Require(count == int32_t(w.Keys.size()), "scan count");
  }
  manager.UnregisterClient(1, int32_t(cacheKilobytes));
  return t;
}

// --- SQLite -----------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = std::string(sql) + ": " + (message ? message : "?");
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

struct Statement {
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &S, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(S); }
  sqlite3_stmt* S = nullptr;
};

struct Connection {
  Connection(const std::string& path, int64_t cacheKilobytes) {
    if (sqlite3_open(path.c_str(), &Db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    Exec(Db, "PRAGMA synchronous=OFF");
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(cacheKilobytes);
    Exec(Db, cache.c_str());
  }
  ~Connection() { sqlite3_close(Db); }
  sqlite3* Db = nullptr;
};

uint64_t RowChecksum(sqlite3_stmt* s, int32_t key) {
  const auto* payload = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
  Require(sqlite3_column_bytes(s, 1) == kPayloadLength && sqlite3_column_int(s, 0) == key, "row");
  return RowSum(key, payload, kPayloadLength);
}

// Pages the connection read from and wrote to the database file, in bytes.
void PageTraffic(sqlite3* db, int64_t& read, int64_t& written) {
  int current = 0, highest = 0;
  Statement pageSize(db, "PRAGMA page_size");
  Require(sqlite3_step(pageSize.S) == SQLITE_ROW, "page_size");
  const int64_t size = sqlite3_column_int64(pageSize.S, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  read = int64_t(current) * size;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  written = int64_t(current) * size;
}

StepTimes RunSqlite(const Workload& w, int64_t cacheKilobytes) {
  BenchDirectory dir;
  const std::string path = dir.Path + "/bench.db";
  StepTimes t;
  {
    Connection c(path, cacheKilobytes);
    auto start = bench_sides::Now();
    Exec(c.Db, "CREATE TABLE t(k INTEGER NOT NULL, v TEXT NOT NULL)");
    Exec(c.Db, "CREATE UNIQUE INDEX t_k ON t(k)");
    Exec(c.Db, "BEGIN");
    {
      Statement insert(c.Db, "INSERT INTO t(k, v) VALUES(?, ?)");
      for (int32_t key : w.Keys) {
        const std::string payload = w.Payload(key);
        sqlite3_bind_int(insert.S, 1, key);
        sqlite3_bind_text(insert.S, 2, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
        Require(sqlite3_step(insert.S) == SQLITE_DONE, "insert");
        sqlite3_reset(insert.S);
      }
    }
    Exec(c.Db, "COMMIT");
    t.Append = bench_sides::Since(start);
    PageTraffic(c.Db, t.AppendReadBytes, t.AppendWrittenBytes);
  }
  t.FileBytes = DirectoryBytes(dir.Path);
  {
    Connection c(path, cacheKilobytes);
    // One read transaction for the reading steps, as the storage layer takes
    // no lock per call either. In autocommit mode every statement would also
    // lock the file, look for a journal and check page 1, which costs SQLite
    // several times the lookup itself.
    Exec(c.Db, "BEGIN");
    Statement select(c.Db, "SELECT k, v FROM t WHERE k = ?");
    auto start = bench_sides::Now();
    for (int32_t key : w.Lookups) {
      sqlite3_bind_int(select.S, 1, key);
      Require(sqlite3_step(select.S) == SQLITE_ROW, "lookup");
      t.Checksum += RowChecksum(select.S, key);
      sqlite3_reset(select.S);
    }
    t.Lookup = bench_sides::Since(start);
    Statement scan(c.Db, "SELECT k, v FROM t ORDER BY k");
    start = bench_sides::Now();
    int32_t count = 0;
    int rc;
    while ((rc = sqlite3_step(scan.S)) == SQLITE_ROW) {
      t.Checksum += RowChecksum(scan.S, sqlite3_column_int(scan.S, 0));
      ++count;
    }
    Require(rc == SQLITE_DONE && count == int32_t(w.Keys.size()), "scan");
    t.Scan = bench_sides::Since(start);
    sqlite3_reset(scan.S);
    sqlite3_reset(select.S);
    Exec(c.Db, "COMMIT");
  }
  return t;
}

// --- The comparison ---------------------------------------------------------

// Which sides run: both unless BMX_BENCH_SIDE names one.
bool SideWanted(const char* name) {
  const char* only = std::getenv("BMX_BENCH_SIDE");
  return only == nullptr || *only == '\0' || std::strcmp(only, name) == 0;
}

struct Totals {
  StepTimes Times;
  int64_t PeakKiB = 0;  // the highest of the runs, above each run's start
  int64_t StartKiB = 0;
  int Runs = 0;
  void Add(const StepTimes& t, const bench_sides::Memory& m) {
    Times.Append += t.Append, Times.Lookup += t.Lookup, Times.Scan += t.Scan;
    Times.CacheBeforeCommit = std::max(Times.CacheBeforeCommit, t.CacheBeforeCommit);
    Times.FileBytes = t.FileBytes;
    Times.AppendReadBytes += t.AppendReadBytes, Times.AppendWrittenBytes += t.AppendWrittenBytes;
    PeakKiB = std::max(PeakKiB, m.PeakKiB - m.StartKiB);
    StartKiB = m.StartKiB;
    ++Runs;
  }
};

// Arguments: record count, and the cache as a percentage of the data's size
// (records times 100 bytes).
void BM_StorageVsSqlite(benchmark::State& state) {
  const auto count = int32_t(state.range(0));
  const int64_t dataKilobytes = int64_t(count) * 100 / 1024;
  const int64_t cacheKilobytes = std::max<int64_t>(256, dataKilobytes * state.range(1) / 100);
  const Workload& w = MakeWorkload(count);
  const bool runOurs = SideWanted("ours"), runSqlite = SideWanted("sqlite");
  Totals ours, theirs;
  int64_t iteration = 0;
  try {
    for (auto _ : state) {
      StepTimes o, s;
      bench_sides::Memory om, sm;
      auto runO = [&]() {
        if (runOurs)
          o = bench_sides::RunInChild<StepTimes>([&]() { return RunOurs(w, cacheKilobytes); }, om);
      };
      auto runS = [&]() {
        if (runSqlite)
          s = bench_sides::RunInChild<StepTimes>([&]() { return RunSqlite(w, cacheKilobytes); }, sm);
      };
      // Each side goes first in turn, so neither always meets the file cache
      // the other left behind.
      if (iteration++ % 2 == 0) {
        runO();
        runS();
      } else {
        runS();
        runO();
      }
      if (runOurs && runSqlite && o.Checksum != s.Checksum) {
        state.SkipWithError("the two sides read different data");
        return;
      }
      if (runOurs) ours.Add(o, om);
      if (runSqlite) theirs.Add(s, sm);
      state.SetIterationTime(runOurs ? o.Append + o.Lookup + o.Scan : s.Append + s.Lookup + s.Scan);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations());
  const double rows = double(count) * n;
  state.counters["cache_KiB"] = double(cacheKilobytes);
  if (runOurs && runSqlite) {
    state.counters["append_ratio"] = theirs.Times.Append / ours.Times.Append;
    state.counters["lookup_ratio"] = theirs.Times.Lookup / ours.Times.Lookup;
    state.counters["scan_ratio"] = theirs.Times.Scan / ours.Times.Scan;
  }
  auto report = [&](const char* side, const Totals& t) {
    const std::string p = side;
    state.counters[p + "_append_s"] = t.Times.Append / n;
    state.counters[p + "_lookup_s"] = t.Times.Lookup / n;
    state.counters[p + "_scan_s"] = t.Times.Scan / n;
    state.counters[p + "_peak_MiB"] = double(t.PeakKiB) / 1024;
    state.counters[p + "_start_MiB"] = double(t.StartKiB) / 1024;
    state.counters[p + "_file_MiB"] = double(t.Times.FileBytes) / 1048576;
    state.counters[p + "_read_KiB_per_row"] = double(t.Times.AppendReadBytes) / 1024 / rows;
    state.counters[p + "_written_KiB_per_row"] = double(t.Times.AppendWrittenBytes) / 1024 / rows;
  };
  if (runOurs) {
    report("ours", ours);
    state.counters["ours_cache_at_commit_MiB"] = double(ours.Times.CacheBeforeCommit) / 1048576;
  }
  if (runSqlite) report("sqlite", theirs);
}
// An even number of iterations, for the turns.
BENCHMARK(BM_StorageVsSqlite)
    ->ArgNames({"records", "cache_pct"})
    ->Args({1000000, 200})
    ->Args({1000000, 10})
    ->Args({5000000, 200})
    ->Args({5000000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
