// A scan of every record of a table, reading every field: through the data
// set component (TBmxDataSet, typed field reads), through the C interface
// (record buffer and BmxTableGetRecordField per column), and SQLite
// stepping a prepared SELECT and reading every column.
//
//   Scan      "dataset_ratio" and "capi_ratio" are SQLite's time over ours
//             (goal: at least 1 for the data set).
//
// BMX_DATASET_BENCH_ROWS sets the rows (default 100,000; 1,000,000 for the
// full run).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one table of eight typed columns in three ways and compares the seconds each full scan
// takes. The engine table and its SQLite twin are filled from the same computed values on first
// use and then shared. Each scan opens its own access, starts the clock only when it is ready to
// read, and checks its row count against the fill. The data set path needs a small class that
// supplies the cursor, and that class also writes the rows during the fill.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// A set variable is raised to at least 1000, and text that is not a number counts as 0 and so
// gives 1000 as well.
int32_t Rows() {
  const char* env = std::getenv("BMX_DATASET_BENCH_ROWS");
  return env ? std::max(1000, std::atoi(env)) : 100000;
}

::TBmxFieldSpec Column(const char* name, int16_t type, int32_t size = 0) {
  ::TBmxFieldSpec spec;
  std::memset(&spec, 0, sizeof spec);
  // strncpy fills 40 bytes, padding with zeros, but adds no terminator to a name of 40 characters
  // or more; the names used here are far shorter.
  std::strncpy(spec.Name, name, 40);
  spec.DataType = type;
  spec.Size = size;
  spec.Options = 0x20;
  return spec;
}

// The bench's own data set: opens its cursor on one table.
class TScanTable : public brenmox::TBmxDataSet {
public:
  using TBmxDataSet::TBmxDataSet;
  // Closing happens here because once this destructor has finished, virtual calls no longer reach
  // the overrides of this class.
  ~TScanTable() override {
    Destroying();
    Close();
  }

protected:
  // Works in two steps: the database component opens the relation, then a cursor is created on it.
  // The cursor number, once checked, is what the data set works with.
  void CreateHandle() override {
    brenmox::TBmxDatabase* db = GetDatabase();
    const int16_t relation = db->OpenTable("Scan", u"", false, {brenmox::tarAppend, brenmox::tarEdit}, brenmox::tfmDefault);
    const int16_t handle = BmxTableCreate(relation, "Scan");
    Check(handle, "cursor");
    SetHandle(handle);
  }
};

// Creates both databases in the constructor and removes their directory in the destructor;
// afterwards the scans only read them.
struct TData {
  std::filesystem::path Dir;
  std::string Path;
  std::string Lite;
  int32_t RowCount = 0;

  TData() {
    Dir = std::filesystem::temp_directory_path() / ("bmx_dataset_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    Path = (Dir / "db").string();
    Lite = (Dir / "lite.db").string();
    RowCount = Rows();
    const int16_t s = BmxCreateSession("");
    Require(BmxSessCreateDatabase(s, dbtDbDirectory, Path.c_str(), tmlUnmanaged, temNone, u"") == 0, "create");
    Require(BmxSessOpenDb(s, Path.c_str(), nullptr, u"", 40 * 1024, 0) == 0, "open");
    // This order is relied on throughout: it gives Fields()[0] to [7] in the data set, columns 1
    // to 8 in the C interface, and the column order of the SQLite table.
    const ::TBmxFieldSpec fields[] = {Column("Name", bctString, 20), Column("Qty", bctInteger),
                                      Column("Real", bctFloat, 2),   Column("Day", bctDate),
                                      Column("Stamp", bctDateTime),  Column("Big", bctLargeInt),
                                      Column("Wide", bctWideString, 20), Column("Flag", bctBoolean)};
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.TableName, "Scan");
    info.TableLevel = 5;
    info.EncryptionMethod = temNone;
    // The literal 8 must match the number of entries in fields.
    Require(BmxSessCreateTable(s, &info, u"", 8, fields, 0, nullptr, 0, nullptr, 0, nullptr) == 0, "table");
    // The creating session is closed and deleted before the component opens the same database for
    // the fill.
    BmxSessCloseDb(s);
    BmxSessDelete(s);

    sqlite3* lite = nullptr;
    Require(sqlite3_open(Lite.c_str(), &lite) == SQLITE_OK, "sqlite");
    // BEGIN at the end of the script puts all inserts into one transaction, committed after the
    // loop.
    sqlite3_exec(lite,
                 "PRAGMA synchronous=OFF; CREATE TABLE Scan (Name TEXT, Qty INTEGER, Real REAL, Day INTEGER, "
                 "Stamp REAL, Big INTEGER, Wide TEXT, Flag INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO Scan VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);

    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("BenchFill");
    db.SetLocation(Path);
    TScanTable ds(nullptr);
    ds.SetDatabaseName("BenchFill");
    ds.Open();
    db.StartTransaction();
    for (int32_t i = 0; i < RowCount; ++i) {
      const std::string name = "name" + std::to_string(i);
      // Quarters have an exact binary form, so both sides store the same number without rounding.
      const double real = i * 0.25;
      // Whole days running from 40000 to 42999 and then starting over.
      const platform::TDateTime day = 40000 + i % 3000;
      // Adds a time of day to the date: i = 7 gives 40001.5, and most other values have a fraction
      // that is not exact.
      const platform::TDateTime stamp = 40000.5 + (i % 5000) / 7.0;
      // The cast comes before the multiplication because the product leaves the 32-bit range from
      // i = 2148 on.
      const int64_t big = int64_t(i) * 1000003;
      const std::u16string wide = u"w" + platform::AnsiToWide(std::to_string(i));
      ds.Append();
      ds.Fields()[0]->SetAsString(name);
      ds.Fields()[1]->SetAsInteger(i);
      ds.Fields()[2]->SetAsFloat(real);
      ds.Fields()[3]->SetAsDateTime(day);
      ds.Fields()[4]->SetAsDateTime(stamp);
      ds.Fields()[5]->SetAsLargeInt(big);
      ds.Fields()[6]->SetAsWideString(wide);
      ds.Fields()[7]->SetAsBoolean(i % 2 == 0);
      ds.Post();
      sqlite3_bind_text(insert, 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, i);
      sqlite3_bind_double(insert, 3, real);
      // The day has no fraction, so the conversion to an integer loses nothing.
      sqlite3_bind_int(insert, 4, int(day));
      sqlite3_bind_double(insert, 5, stamp);
      sqlite3_bind_int64(insert, 6, big);
      // The length is in bytes, two for each UTF-16 unit: "w12" has three units and is bound with
      // 6.
      sqlite3_bind_text16(insert, 7, wide.c_str(), int(wide.size() * 2), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 8, i % 2 == 0);
      Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(insert);
    }
    db.Commit();
    sqlite3_finalize(insert);
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(lite);
  }
  ~TData() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
};

TData& Data() {
  // The first caller pays for the fill; BM_Scan calls this before its loop, so the fill is not
  // measured.
  static TData data;
  return data;
}

double ScanDataSet(const TData& d) {
  brenmox::TBmxDatabase db(nullptr);
  db.SetDatabaseName("BenchScan");
  db.SetLocation(d.Path);
  // Declared after the database component, so it is closed and destroyed before it.
  TScanTable ds(nullptr);
  ds.SetDatabaseName("BenchScan");
  ds.Open();
  std::vector<platform::TField*> f;
  // The field pointers are collected before the clock starts, so the loop measures moving and
  // reading, not finding fields.
  for (int32_t i = 0; i < ds.FieldCount(); ++i) f.push_back(ds.Fields()[i]);
  const auto start = Clock::now();
  int64_t rows = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    // DoNotOptimize keeps the compiler from dropping a read whose result is otherwise unused. Each
    // field is read with the accessor of its own type.
    benchmark::DoNotOptimize(f[0]->AsString());
    benchmark::DoNotOptimize(f[1]->AsInteger());
    benchmark::DoNotOptimize(f[2]->AsFloat());
    benchmark::DoNotOptimize(f[3]->AsDateTime());
    benchmark::DoNotOptimize(f[4]->AsDateTime());
    benchmark::DoNotOptimize(f[5]->AsLargeInt());
    benchmark::DoNotOptimize(f[6]->AsWideString());
    benchmark::DoNotOptimize(f[7]->AsBoolean());
    ++rows;
  }
  const double seconds = Seconds(start);
  Require(rows == d.RowCount, "data set rows");
  return seconds;
}

double ScanCInterface(const TData& d) {
  const int16_t s = BmxCreateSession("");
  Require(BmxSessOpenDb(s, d.Path.c_str(), nullptr, u"", 40 * 1024, 0) == 0, "open");
  const int16_t relation = BmxSessOpenTable(s, u"Scan", u"", 0xF8F0, 1, 0);
  const int16_t table = BmxTableCreate(relation, "Scan");
  Require(table > 0, "table");
  // Record size and column count hold for the whole scan and are asked for once.
  const int16_t size = BmxTableGetRecordSize(table);
  const int16_t columns = BmxTableGetNumFields(table);
  std::vector<uint8_t> record(static_cast<size_t>(size));
  // One buffer receives every column in turn; the text columns are declared with a size of 20, so
  // 256 bytes leave ample room.
  uint8_t value[256];
  const auto start = Clock::now();
  int64_t rows = 0;
  // A negative result ends the loop, at the first record too, so an empty table gives no passes.
  // The row count check then tells a complete scan from one that stopped early.
  for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) {
    BmxTableGetRecord(table, record.data(), size);
    // Columns count from 1 in this interface, so the last one is included.
    for (int16_t c = 1; c <= columns; ++c) {
      int32_t length = 0;
      BmxTableGetRecordField(table, record.data(), 0, c, 0, value, sizeof value, &length);
      benchmark::DoNotOptimize(value);
    }
    ++rows;
  }
  const double seconds = Seconds(start);
  Require(rows == d.RowCount, "C interface rows");
  // Released in reverse order of creation: cursor, database, session.
  BmxTableDelete(table);
  BmxSessCloseDb(s);
  BmxSessDelete(s);
  return seconds;
}

double ScanSQLite(const TData& d) {
  sqlite3* lite = nullptr;
  Require(sqlite3_open(d.Lite.c_str(), &lite) == SQLITE_OK, "sqlite");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(lite, "SELECT Name, Qty, Real, Day, Stamp, Big, Wide, Flag FROM Scan", -1, &select, nullptr);
  const auto start = Clock::now();
  int64_t rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    // SQLite's pointer is valid only until the statement moves on, so the text is copied, and the
    // copy is part of the measured time. The fill binds a value to every column, so the pointer is
    // not null for want of data.
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))));
    benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
    benchmark::DoNotOptimize(sqlite3_column_double(select, 2));
    benchmark::DoNotOptimize(sqlite3_column_int(select, 3));
    benchmark::DoNotOptimize(sqlite3_column_double(select, 4));
    benchmark::DoNotOptimize(sqlite3_column_int64(select, 5));
    // A database created through sqlite3_open stores text as UTF-8 by default, so this read also
    // includes a conversion to UTF-16 for each row.
    benchmark::DoNotOptimize(std::u16string(static_cast<const char16_t*>(sqlite3_column_text16(select, 6))));
    benchmark::DoNotOptimize(sqlite3_column_int(select, 7));
    ++rows;
  }
  const double seconds = Seconds(start);
  sqlite3_finalize(select);
  sqlite3_close(lite);
  Require(rows == d.RowCount, "sqlite rows");
  return seconds;
}

void BM_Scan(benchmark::State& state) {
  TData& d = Data();
  for (auto _ : state) {
    const double dataset = ScanDataSet(d);
    const double capi = ScanCInterface(d);
    const double sqlite = ScanSQLite(d);
    // SQLite's time is the numerator in both ratios: 0.3 s against 0.2 s for the data set gives
    // 1.5, meaning the data set is faster.
    state.counters["dataset_ratio"] = sqlite / dataset;
    state.counters["capi_ratio"] = sqlite / capi;
    state.counters["dataset_rows_per_s"] = d.RowCount / dataset;
    state.counters["capi_rows_per_s"] = d.RowCount / capi;
    state.counters["sqlite_rows_per_s"] = d.RowCount / sqlite;
  }
}
BENCHMARK(BM_Scan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the last scan has closed its sessions and components; the static data, which by
  // then holds only paths and a count, is destroyed later at exit.
  BmxShutDown();
  benchmark::Shutdown();
  return 0;
}
