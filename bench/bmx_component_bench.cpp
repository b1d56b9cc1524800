// The table component against SQLite on the same data: Items (Id, OrderNo,
// Amount) with an index on Id and one on OrderNo, Orders (No, Name) with an
// index on No, ten items per order.
//
//   Locate        Locate("Id", key) on the table component, reading Amount
//                 of the record found, against a prepared point select
//                 "SELECT Amount FROM Items WHERE Id = ?".
//   MasterDetail  every order in turn as master, its items read through a
//                 detail table linked by the engine, against an indexed join
//                 "SELECT o.No, i.Amount FROM Orders o JOIN Items i ON
//                 i.OrderNo = o.No ORDER BY o.No".
//
// "ratio" is SQLite's time over ours (goal: at least 1).
// BMX_COMPONENT_BENCH_ROWS sets the items (default 100,000; 1,000,000 for
// the full run); BMX_COMPONENT_BENCH_LOCATES the Locates (default 20,000).
//
// The batch move against the engine's file import of the same rows is
// measured by bench_bmx_batchmove.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "platform/db/datalinks.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenmox::bmxdataset::TBmxTable;

// Fills an engine database and an SQLite file with identical rows once, then times the same reads
// on both. Each timed function opens its own connection, keeps opening and preparing outside the
// clock, and adds the amounts it reads to a sum. The benchmark functions compare the two sums, so
// a side that reads wrong rows fails instead of looking fast. The data is built on first use,
// shared by both benchmarks and deleted at program exit.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// An unset variable gives the fallback; a set one is raised to at least 100. Text that is not a
// number reads as 0 and so also becomes 100.
int32_t EnvCount(const char* name, int32_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::max(100, std::atoi(env)) : fallback;
}

// Returns the table still closed, so callers can define fields or set an index and master link
// before opening. The database name must equal the one set on the caller's TBmxDatabase, since
// nothing else here connects the two.
std::unique_ptr<TBmxTable> Table(const std::string& Database, const std::string& Name) {
  auto t = std::make_unique<TBmxTable>(nullptr);
  t->SetDatabaseName(Database);
  t->SetTableName(Name);
  return t;
}

// Owns the scratch directory with both databases, and the list of keys that both Locate sides look
// up in the same order.
struct TData {
  std::filesystem::path Dir;
  std::string Path;
  std::string Lite;
  int32_t Items = 0;
  int32_t Orders = 0;
  std::vector<int32_t> Keys;

  TData() {
    // The process id keeps two runs at the same time out of each other's directory.
    Dir = std::filesystem::temp_directory_path() / ("bmx_component_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    Path = (Dir / "db").string();
    Lite = (Dir / "lite.db").string();
    Items = EnvCount("BMX_COMPONENT_BENCH_ROWS", 100000);
    Orders = std::max(1, Items / 10);
    // This session serves only to create the empty database and is deleted before the components
    // open it.
    const int16_t s = BmxCreateSession("");
    Require(BmxSessCreateDatabase(s, dbtDbDirectory, Path.c_str(), tmlUnmanaged, temNone, u"") == 0, "create");
    BmxSessDelete(s);

    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("BenchFill");
    db.SetLocation(Path);
    auto orders = Table("BenchFill", "Orders");
    // The order of the definitions decides which field Fields()[0], [1] and so on mean during the
    // fill.
    orders->FieldDefsBmx().Add("No", brenmox::dtInteger);
    orders->FieldDefsBmx().Add("Name", brenmox::dtString, false, 20);
    orders->IndexDefs().Add("ByNo", "No", {platform::ixUnique});
    orders->CreateTable();
    auto items = Table("BenchFill", "Items");
    items->FieldDefsBmx().Add("Id", brenmox::dtInteger);
    items->FieldDefsBmx().Add("OrderNo", brenmox::dtInteger);
    items->FieldDefsBmx().Add("Amount", brenmox::dtInteger);
    items->IndexDefs().Add("ById", "Id", {platform::ixUnique});
    items->IndexDefs().Add("ByOrder", "OrderNo", {});
    items->CreateTable();

    sqlite3* lite = nullptr;
    Require(sqlite3_open(Lite.c_str(), &lite) == SQLITE_OK, "sqlite");
    // The script ends with BEGIN, so all inserts below share one transaction, which the later
    // COMMIT closes.
    sqlite3_exec(lite,
                 "PRAGMA synchronous=OFF; CREATE TABLE Orders (No INTEGER, Name TEXT); "
                 "CREATE TABLE Items (Id INTEGER, OrderNo INTEGER, Amount INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* addOrder = nullptr;
    sqlite3_stmt* addItem = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO Orders VALUES (?, ?)", -1, &addOrder, nullptr);
    sqlite3_prepare_v2(lite, "INSERT INTO Items VALUES (?, ?, ?)", -1, &addItem, nullptr);

    orders->Open();
    items->Open();
    // One transaction spans the orders and the items, both opened before it starts.
    db.StartTransaction();
    for (int32_t o = 1; o <= Orders; ++o) {
      const std::string name = "order" + std::to_string(o);
      orders->Append();
      orders->Fields()[0]->SetAsInteger(o);
      orders->Fields()[1]->SetAsString(name);
      orders->Post();
      sqlite3_bind_int(addOrder, 1, o);
      sqlite3_bind_text(addOrder, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      Require(sqlite3_step(addOrder) == SQLITE_DONE, "sqlite order");
      sqlite3_reset(addOrder);
    }
    // Items arrive in no order of their orders.
    for (int32_t i = 0; i < Items; ++i) {
      const int32_t id = i + 1;
      // With 10,000 orders, i = 0, 1, 2 give orders 1, 7920 and 5839. 7919 shares no factor with
      // 10,000, so every 10,000 consecutive items touch each order once, which makes ten items per
      // order at the default size. The product needs 64 bits: at a million items it passes 7.9
      // billion.
      const int32_t order = int32_t((int64_t(i) * 7919) % Orders) + 1;
      // Amounts repeat within 0 to 999; i = 33 gives 1023 % 1000 = 23.
      const int32_t amount = (i * 31) % 1000;
      items->Append();
      items->Fields()[0]->SetAsInteger(id);
      items->Fields()[1]->SetAsInteger(order);
      items->Fields()[2]->SetAsInteger(amount);
      items->Post();
      sqlite3_bind_int(addItem, 1, id);
      sqlite3_bind_int(addItem, 2, order);
      sqlite3_bind_int(addItem, 3, amount);
      Require(sqlite3_step(addItem) == SQLITE_DONE, "sqlite item");
      sqlite3_reset(addItem);
    }
    db.Commit();
    sqlite3_finalize(addOrder);
    sqlite3_finalize(addItem);
    // SQLite gets its indexes after the load, with the same columns and uniqueness as ours: unique
    // on No and Id, plain on OrderNo.
    sqlite3_exec(lite,
                 "COMMIT; CREATE UNIQUE INDEX OrdersByNo ON Orders(No); CREATE UNIQUE INDEX ItemsById ON Items(Id); "
                 "CREATE INDEX ItemsByOrder ON Items(OrderNo)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(lite);

    // The fixed seed repeats the same key sequence from run to run for the same row count.
    std::mt19937 random(42);
    // The range matches the ids 1 to Items, so every lookup must find a record; a key may be drawn
    // more than once.
    std::uniform_int_distribution<int32_t> pick(1, Items);
    Keys.resize(size_t(EnvCount("BMX_COMPONENT_BENCH_LOCATES", 20000)));
    for (int32_t& k : Keys) k = pick(random);
  }
  ~TData() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
};

TData& Data() {
  // Built on the first call, which the benchmarks make before their measuring loop, so the fill is
  // in no timing. It is destroyed after main returns, when the engine has already been shut down.
  static TData data;
  return data;
}

double LocateOurs(const TData& d, int64_t& sum) {
  brenmox::TBmxDatabase db(nullptr);
  db.SetDatabaseName("BenchLocate");
  db.SetLocation(d.Path);
  auto items = Table("BenchLocate", "Items");
  items->Open();
  // Looked up once; the field object reads whatever record the table stands on, so it serves every
  // Locate.
  platform::TField* amount = items->FieldByName("Amount");
  const auto start = Clock::now();
  for (int32_t key : d.Keys) {
    Require(items->Locate("Id", platform::Variant(key), {}), "locate");
    sum += amount->AsInteger();
  }
  // The time is taken before the locals are destroyed, so closing the table and database is not
  // counted.
  return Seconds(start);
}

double LocateSQLite(const TData& d, int64_t& sum) {
  sqlite3* lite = nullptr;
  Require(sqlite3_open(d.Lite.c_str(), &lite) == SQLITE_OK, "sqlite");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(lite, "SELECT Amount FROM Items WHERE Id = ?", -1, &select, nullptr);
  const auto start = Clock::now();
  for (int32_t key : d.Keys) {
    sqlite3_bind_int(select, 1, key);
    Require(sqlite3_step(select) == SQLITE_ROW, "sqlite locate");
    sum += sqlite3_column_int(select, 0);
    // One row is fetched per key; the reset ends that read and lets the next key be bound.
    sqlite3_reset(select);
  }
  const double seconds = Seconds(start);
  sqlite3_finalize(select);
  sqlite3_close(lite);
  return seconds;
}

double WalkOurs(const TData& d, int64_t& sum) {
  brenmox::TBmxDatabase db(nullptr);
  db.SetDatabaseName("BenchWalk");
  db.SetLocation(d.Path);
  auto orders = Table("BenchWalk", "Orders");
  // Walking the orders by No matches the ORDER BY of the SQLite join.
  orders->SetIndexName("ByNo");
  orders->Open();
  platform::TDataSource source(nullptr);
  // The source is declared between the two tables, so the detail table is destroyed first, then
  // the source, then the master.
  source.SetDataSet(orders.get());
  auto items = Table("BenchWalk", "Items");
  items->SetIndexName("ByOrder");
  // The detail table follows the current order through this link: No of the master is matched with
  // OrderNo, the column of the index ByOrder.
  items->SetMasterSource(&source);
  items->SetMasterFields("No");
  items->SetDetailFields("OrderNo");
  items->Open();
  platform::TField* amount = items->FieldByName("Amount");
  int64_t rows = 0;
  const auto start = Clock::now();
  // Each step of the master changes which items the detail table shows, so the inner loop starts
  // again with First.
  for (orders->First(); !orders->Eof(); orders->Next())
    for (items->First(); !items->Eof(); items->Next()) {
      sum += amount->AsInteger();
      ++rows;
    }
  const double seconds = Seconds(start);
  // Every item belongs to exactly one order, so the walk must see each once. An unlinked detail
  // table would give 100,000 x 10,000 rows instead.
  Require(rows == d.Items, "detail rows " + std::to_string(rows));
  return seconds;
}

double WalkSQLite(const TData& d, int64_t& sum) {
  sqlite3* lite = nullptr;
  Require(sqlite3_open(d.Lite.c_str(), &lite) == SQLITE_OK, "sqlite");
  sqlite3_stmt* join = nullptr;
  sqlite3_prepare_v2(lite, "SELECT o.No, i.Amount FROM Orders o JOIN Items i ON i.OrderNo = o.No ORDER BY o.No", -1,
                     &join, nullptr);
  int64_t rows = 0;
  const auto start = Clock::now();
  // The loop ends on any result other than a row, an error included; the row count check below
  // notices a walk that stopped early.
  while (sqlite3_step(join) == SQLITE_ROW) {
    sum += sqlite3_column_int(join, 1);
    ++rows;
  }
  const double seconds = Seconds(start);
  sqlite3_finalize(join);
  sqlite3_close(lite);
  Require(rows == d.Items, "sqlite join rows");
  return seconds;
}

void BM_Locate(benchmark::State& state) {
  TData& d = Data();
  for (auto _ : state) {
    int64_t ours = 0, theirs = 0;
    const double bmx = LocateOurs(d, ours);
    const double sqlite = LocateSQLite(d, theirs);
    Require(ours == theirs, "locate sums differ");
    // Time over time: 0.2 s for SQLite against 0.1 s for ours gives 2. The library's own time
    // covers both sides and their opening, so the counters carry the comparison.
    state.counters["ratio"] = sqlite / bmx;
    state.counters["locates_per_s"] = double(d.Keys.size()) / bmx;
    state.counters["sqlite_per_s"] = double(d.Keys.size()) / sqlite;
  }
}
BENCHMARK(BM_Locate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MasterDetail(benchmark::State& state) {
  TData& d = Data();
  for (auto _ : state) {
    int64_t ours = 0, theirs = 0;
    const double bmx = WalkOurs(d, ours);
    const double sqlite = WalkSQLite(d, theirs);
    Require(ours == theirs, "walk sums differ");
    state.counters["ratio"] = sqlite / bmx;
    // Rates count detail rows, not orders: 100,000 items in 0.05 s are 2,000,000 per second.
    state.counters["rows_per_s"] = d.Items / bmx;
    state.counters["sqlite_rows_per_s"] = d.Items / sqlite;
  }
}
BENCHMARK(BM_MasterDetail)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the engine can be shut down after the last
// benchmark. Initialize takes out the flags it knows; one left over ends the program with 1 before
// anything runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  BmxShutDown();
  benchmark::Shutdown();
  return 0;
}
