// The bulk index rebuild (a relation over a table data file, its index built
// from every record in sorted runs into a B-tree index file, through the
// page manager, over the operating system's files) against SQLite's CREATE
// INDEX on the same rows, in one run:
//
//   rows of (City text, Age integer, Name text), filled and closed first;
//   then, timed, an index on (City, Age, Name) is built from them;
//   then the index is walked in order and every key checksummed.
//
// Both sides get the same page size, the same cache (200 % and 10 % of the
// rows' 48 bytes each) and no syncing. Each side runs in a process of its
// own, so that its peak resident memory is its own, and the two take turns
// at going first; the run fails when the two walks differ.
//
// Counters: "ratio" is the rebuild's rows per second divided by SQLite's
// (above 1: ours is faster); "cpu_ratio" the same in the processor time of
// the side's process (every thread of it), which other work on the machine
// disturbs less: the figure the goal of >= 1.0 applies to; "<side>_peak_MiB"
// the side's highest resident set above what it started with (filling the
// table included).
//
// BMX_BENCH_SIDE=ours or =sqlite runs one side only (for profiling).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "bench/bmx_bench_sides.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tempfiles.h"

namespace {

using brenmox::testing::TColumn;

constexpr int32_t kPageSize = 4096;
constexpr int32_t kCityLength = 16;
constexpr int32_t kNameLength = 24;
// What the cache percentages are taken of: a row's bytes.
constexpr int64_t kRowBytes = 48;


void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The same rows for both sides: cities and ages repeat, names mostly not.
struct Row {
  std::string City;
  int32_t Age;
  std::string Name;
};

// The checksum of the keys in index order: FNV-1a over each key's city,
// age (four bytes, little-endian) and name, the same on both sides.
struct KeySum {
  uint64_t H = 14695981039346656037ull;
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) H = (H ^ p[i]) * 1099511628211ull;
  }
  void Key(std::string_view city, int32_t age, std::string_view name) {
    Bytes(city.data(), city.size());
    const uint8_t a[4] = {uint8_t(age), uint8_t(age >> 8), uint8_t(age >> 16), uint8_t(uint32_t(age) >> 24)};
    Bytes(a, 4);
    Bytes(name.data(), name.size());
  }
};

struct SideResult {
  double Seconds = 0;
  double CpuSeconds = 0;  // of the whole process, while the index is built
  int32_t Keys = 0;
  uint64_t Checksum = 0;
};

std::vector<Row> MakeRows(int32_t count) {
  std::mt19937 random{20240601};
  std::vector<std::string> cities(1000);
  for (std::size_t i = 0; i < cities.size(); ++i) {
    cities[i] = "City";
    for (int c = 0; c < 8; ++c) cities[i] += char('a' + random() % 26);
  }
  std::vector<Row> rows(static_cast<std::size_t>(count));
  for (Row& r : rows) {
    r.City = cities[random() % cities.size()];
    r.Age = int32_t(random() % 100);
    r.Name.clear();
    for (int c = 0; c < 12; ++c) r.Name += char(c == 0 ? 'A' + random() % 26 : 'a' + random() % 26);
  }
  return rows;
}

class BenchDirectory {
public:
  BenchDirectory() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temporary directory");
    std::string pattern = base + "/bmxrebuild-XXXXXX";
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

// --- Ours ----------------------------------------------------------------------------------

const std::vector<TColumn> kColumns = {
    {"City", brenmox::bctString, kCityLength}, {"Age", brenmox::bctLongInt}, {"Name", brenmox::bctString, kNameLength}};

std::unique_ptr<brenmox::TBmxDataFile1> MakeDataFile(brenmox::TBmxPageManager& manager, brenmox::TMrvFileSystem& fs) {
  auto storage = std::make_unique<brenmox::TBmxClientStorage>(&manager, &fs, 1);
  storage->SetFileName(u"People.dat");
  auto data = std::make_unique<brenmox::TBmxDataFile1>(std::move(storage), [](int16_t number, std::string_view detail) {
    std::fprintf(stderr, "data file error %d %.*s\n", number, int(detail.size()), detail.data());
  });
  data->SetTableLevel(5);
  return data;
}

// The relation over the data file: records are read from its pages.
class FileRelation : public brenmox::testing::TTestRelation {
public:
  FileRelation(brenmox::TBmxServices* services, brenmox::TBmxPageManager* manager, brenmox::TBmxDataFile1& data)
      : TTestRelation(services, manager, 1, "People", 5, kColumns, ""), Data(data) {
    for (int32_t c = 1; c <= GetColumnCount(); ++c) GetColumnDef(c)->Position = Data.GetColumnOffset(c);
    GetRecordBuffer().assign(std::size_t(Data.GetRecordSize()), 0);
  }
  int32_t GetRecordSize() override { return Data.GetRecordSize(); }
  int32_t GetRecordCount() override { return Data.GetRecordCount(); }
  int16_t ReadRecord(int32_t recordNo, brenmox::TRecordBuffer record) override {
    return Data.ReadRecord(recordNo, record.data()) == 0 ? int16_t(0) : int16_t(-2);
  }

private:
  brenmox::TBmxDataFile1& Data;
};

SideResult RunOurs(const std::vector<Row>& rows, int64_t cacheKilobytes) {
  SideResult result;
  BenchDirectory dir;
  brenmox::TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  brenmox::TBmxPageManager manager;
  manager.RegisterClient(1, int32_t(cacheKilobytes));
  {
    auto data = MakeDataFile(manager, fs);
    Require(data->AddColumn("City", 1, kCityLength, 0, "", u"") == 0, "AddColumn City");
    Require(data->AddColumn("Age", 16, 0, 0, "", u"") == 0, "AddColumn Age");
    Require(data->AddColumn("Name", 1, kNameLength, 0, "", u"") == 0, "AddColumn Name");
    Require(data->NewFile(nullptr, nullptr) == 0, "NewFile");
    std::vector<uint8_t> record(std::size_t(data->GetRecordSize()), 0);
    const int32_t city = data->GetColumnOffset(1), age = data->GetColumnOffset(2), name = data->GetColumnOffset(3);
    for (const Row& r : rows) {
      std::fill(record.begin(), record.end(), uint8_t(0));
      record[std::size_t(city)] = uint8_t(r.City.size());
      std::memcpy(record.data() + city + 1, r.City.data(), r.City.size());
      std::memcpy(record.data() + age, &r.Age, 4);
      record[std::size_t(name)] = uint8_t(r.Name.size());
      std::memcpy(record.data() + name + 1, r.Name.data(), r.Name.size());
      Require(data->InsertRecord(record.data()) > 0, "InsertRecord");
    }
    Require(data->Flush() == 0, "Flush");
    data->Close();
  }
  {
    auto data = MakeDataFile(manager, fs);
    data->Open(true, false, nullptr, nullptr);
    brenmox::TBmxServices services(1);
    services.SetLockFileSystem(&fs);
    FileRelation relation(&services, &manager, *data);
    brenmox::TLongIndexVector vector{};
    vector[0] = {1, uint16_t(kCityLength + 1), uint8_t(brenmox::bctString)};
    vector[1] = {2, 4, uint8_t(brenmox::bctLongInt)};
    vector[2] = {3, uint16_t(kNameLength + 1), uint8_t(brenmox::bctString)};
    auto start = bench_sides::Now();
    const double cpu = ProcessCpuSeconds();
    const int16_t indexNo = relation.NewIndex2("ByCityAgeName", vector, false, 0, nullptr);
    result.CpuSeconds = ProcessCpuSeconds() - cpu;
    result.Seconds = bench_sides::Since(start);
    Require(indexNo >= 0, "NewIndex2");
    brenmox::TBmxIndexFile& index = *relation.GetIndexFile(uint8_t(indexNo));
    Require(index.GetBTree().GetPageSize() == kPageSize, "page size");
    // Read back: every key in order. A key is the record number, then the
    // city (length byte and 16 characters), the age and the name.
    KeySum sum;
    std::vector<uint8_t> key(size_t(index.GetStoredKeySize()), 0);
    const size_t cityAt = 4, ageAt = cityAt + 1 + kCityLength, nameAt = ageAt + 4;
    for (int16_t r = relation.FindFirstIndexInfo(uint8_t(indexNo), key.data()); r == 0;
         r = relation.FindNextIndexInfo(uint8_t(indexNo), key.data())) {
      int32_t age;
      std::memcpy(&age, key.data() + ageAt, 4);
      sum.Key(std::string_view(reinterpret_cast<const char*>(key.data() + cityAt + 1), key[cityAt]), age,
              std::string_view(reinterpret_cast<const char*>(key.data() + nameAt + 1), key[nameAt]));
      ++result.Keys;
    }
    Require(result.Keys == index.GetItemCount(), "the walk and the key count differ");
    result.Checksum = sum.H;
    index.Schliesse_Index();
    data->Close();
  }
  manager.UnregisterClient(1, int32_t(cacheKilobytes));
  return result;
}

// --- SQLite --------------------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "sqlite3_exec";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

struct Connection {
  Connection(const std::string& path, int64_t cacheKilobytes) {
    if (sqlite3_open(path.c_str(), &Db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    Exec(Db, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
    Exec(Db, "PRAGMA synchronous=OFF");
    Exec(Db, ("PRAGMA cache_size=-" + std::to_string(cacheKilobytes)).c_str());
  }
  ~Connection() { sqlite3_close(Db); }
  sqlite3* Db = nullptr;
};

SideResult RunSqlite(const std::vector<Row>& rows, int64_t cacheKilobytes) {
  SideResult result;
  BenchDirectory dir;
  const std::string path = dir.Path + "/bench.db";
  {
    Connection c(path, cacheKilobytes);
    Exec(c.Db, "CREATE TABLE people(city TEXT NOT NULL, age INTEGER NOT NULL, name TEXT NOT NULL)");
    Exec(c.Db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    Require(sqlite3_prepare_v2(c.Db, "INSERT INTO people VALUES(?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK,
            "prepare");
    for (const Row& r : rows) {
      sqlite3_bind_text(insert, 1, r.City.data(), int(r.City.size()), SQLITE_STATIC);
      sqlite3_bind_int(insert, 2, r.Age);
      sqlite3_bind_text(insert, 3, r.Name.data(), int(r.Name.size()), SQLITE_STATIC);
      Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(c.Db, "COMMIT");
  }
  {
    Connection c(path, cacheKilobytes);
    auto start = bench_sides::Now();
    const double cpu = ProcessCpuSeconds();
    Exec(c.Db, "CREATE INDEX people_ix ON people(city, age, name)");
    result.CpuSeconds = ProcessCpuSeconds() - cpu;
    result.Seconds = bench_sides::Since(start);
    // Read back: the index's columns in its order (a covering scan).
    sqlite3_stmt* walk = nullptr;
    Require(sqlite3_prepare_v2(c.Db,
                               "SELECT city, age, name FROM people INDEXED BY people_ix ORDER BY city, age, name",
                               -1, &walk, nullptr) == SQLITE_OK,
            "prepare walk");
    KeySum sum;
    int rc;
    while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
      sum.Key(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(walk, 0)),
                               size_t(sqlite3_column_bytes(walk, 0))),
              sqlite3_column_int(walk, 1),
              std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(walk, 2)),
                               size_t(sqlite3_column_bytes(walk, 2))));
      ++result.Keys;
    }
    sqlite3_finalize(walk);
    Require(rc == SQLITE_DONE, "walk");
    result.Checksum = sum.H;
  }
  return result;
}

bool SideWanted(const char* name) {
  const char* only = std::getenv("BMX_BENCH_SIDE");
  return only == nullptr || *only == '\0' || std::strcmp(only, name) == 0;
}

// Arguments: rows, and the cache as a percentage of the rows' bytes.
void BM_RebuildVsCreateIndex(benchmark::State& state) {
  const auto count = int32_t(state.range(0));
  const int64_t cacheKilobytes = std::max<int64_t>(256, int64_t(count) * kRowBytes / 1024 * state.range(1) / 100);
  const std::vector<Row> rows = MakeRows(count);
  const bool runOurs = SideWanted("ours"), runSqlite = SideWanted("sqlite");
  double ours = 0, theirs = 0, oursCpu = 0, theirsCpu = 0;
  int64_t oursPeak = 0, theirsPeak = 0;
  int64_t iteration = 0;
  try {
    for (auto _ : state) {
      SideResult o, s;
      bench_sides::Memory om, sm;
      auto runO = [&]() {
        if (runOurs) o = bench_sides::RunInChild<SideResult>([&]() { return RunOurs(rows, cacheKilobytes); }, om);
      };
      auto runS = [&]() {
        if (runSqlite)
          s = bench_sides::RunInChild<SideResult>([&]() { return RunSqlite(rows, cacheKilobytes); }, sm);
      };
      // Each side goes first in turn.
      if (iteration++ % 2 == 0) {
        runO();
        runS();
      } else {
        runS();
        runO();
      }
      if ((runOurs && o.Keys != count) || (runSqlite && s.Keys != count)) {
        state.SkipWithError("an index does not hold every row");
        return;
      }
      if (runOurs && runSqlite && o.Checksum != s.Checksum) {
        state.SkipWithError("the two indexes hold different keys or orders");
        return;
      }
      ours += o.Seconds;
      theirs += s.Seconds;
      oursCpu += o.CpuSeconds;
      theirsCpu += s.CpuSeconds;
      oursPeak = std::max(oursPeak, om.PeakKiB - om.StartKiB);
      theirsPeak = std::max(theirsPeak, sm.PeakKiB - sm.StartKiB);
      state.SetIterationTime(runOurs ? o.Seconds : s.Seconds);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = double(state.iterations());
  state.counters["cache_KiB"] = double(cacheKilobytes);
  if (runOurs) {
    state.counters["ours_rows_per_s"] = double(count) * n / ours;
    state.counters["ours_peak_MiB"] = double(oursPeak) / 1024;
  }
  if (runSqlite) {
    state.counters["sqlite_rows_per_s"] = double(count) * n / theirs;
    state.counters["sqlite_peak_MiB"] = double(theirsPeak) / 1024;
  }
  if (runOurs && runSqlite) {
    state.counters["ratio"] = theirs / ours;
    state.counters["cpu_ratio"] = theirsCpu / oursCpu;
  }
}
// An even number of iterations, for the turns.
BENCHMARK(BM_RebuildVsCreateIndex)
    ->ArgNames({"rows", "cache_pct"})
    ->Args({1000000, 200})
    ->Args({1000000, 10})
    ->Args({5000000, 200})
    ->Args({5000000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
