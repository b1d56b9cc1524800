// A parsed filter evaluated over the rows of an in-memory table, against
// SQLite counting the same rows of an in-memory table without an index:
//   NAME LIKE '%5%' AND QTY * 2 > 50 AND PRICE + QTY < 900
// Ours: the rows are records of a table of the in-memory engine ("MEMORY")
// without an index; the filter is the cursor's, and the table data counts
// the cursor's view: its search reads each record into the scratch buffer
// the filter is bound to and asks the filter. The benchmark plays the
// cursor layer (it fills the records and hands them to the table data).
// SQLite: SELECT count(*) with the same condition.
// Counters: rows per second of each side, the ratio ours / SQLite (above 1:
// ours is faster), and the allocations per row of our count (the view's
// bitmap is one per pass), counted by wrapping the C library's allocator.
// A different count of matching rows aborts the run. Each side keeps its
// best of three passes; VLD_FILTER_PASSES sets our passes (more of them
// for a profile).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldmemengine.h"

// Counts the C library's allocations while Counting is set: the engine's
// memory manager and the standard library both allocate through it.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
std::atomic<bool> Counting{false};
std::atomic<int64_t> Allocations{0};
}  // namespace
extern "C" void* malloc(size_t size) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

namespace {

using namespace valdrin;

const char* const kFilter = "NAME LIKE '%5%' AND QTY * 2 > 50 AND PRICE + QTY < 900";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  std::string Name;
  int32_t Qty;
  int32_t Price;
};

std::vector<Row> MakeRows(int64_t count) {
  std::mt19937 random(1212);
  std::vector<Row> rows(static_cast<size_t>(count));
  for (Row& r : rows) {
    r.Name = "item" + std::to_string(random() % 100000);
    r.Qty = static_cast<int32_t>(random() % 100);
    r.Price = static_cast<int32_t>(random() % 1000);
  }
  return rows;
}

class BenchSession : public TVldBaseSession {
public:
  bool GetConnected() override { return SessionID >= 0; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override { InTransaction = false; }
  void Rollback() override { InTransaction = false; }
  void FlushBuffers() override {}
};

// The state of a cursor on the table; the benchmark does the cursor
// layer's work.
class TableCursor : public valdrin::testing::TVldStateCursor {
public:
  ~TableCursor() override {
    if (CurrentRecordBuffer) FreeRecordBuffer(CurrentRecordBuffer);
  }

  void Attach(TVldTableData& Table) {
    TableFieldDefs = std::make_unique<TVldFieldDefs>();
    TableFieldDefs->Assign(Table.GetFieldManager()->GetFieldDefs());
    Table.InitCursor(*this);
    KeyRecordBufferSize = RecordBufferSize;
    CurrentRecordBuffer = AllocateRecordBuffer();
    ApplyProjection({"NAME", "QTY", "PRICE"}, {"", "", ""});
  }
};

struct Side {
  double Seconds = 0;
  int64_t Matches = 0;
};

Side Ours(const std::vector<Row>& rows, int64_t& allocations) {
  TVldMemoryDatabaseData database;
  BenchSession session;
  database.ConnectSession(session);
  TableCursor cursor;
  cursor.Session = &session;
  cursor.TableName = "T";
  TVldTableData* table = database.FindOrCreateTableData(&cursor, "T");
  {
    TVldFieldDefs fields;
    const struct {
      const char* Name;
      TVldAdvancedFieldType Type;
      int32_t Size;
    } columns[] = {{"NAME", aftString, 16}, {"QTY", aftInteger, 0}, {"PRICE", aftInteger, 0}};
    for (const auto& c : columns) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = c.Name;
      def->SetFieldDefDataType(c.Type, c.Size);
    }
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    table->CreateTable(cursor, fields, indexes, constraints);
  }
  table->OpenTable(cursor);
  cursor.Attach(*table);
  for (const Row& row : rows) {
    std::memset(cursor.CurrentRecordBuffer, 0, static_cast<size_t>(cursor.RecordBufferSize));
    TVldVariant v;
    v.SetDataAsString(row.Name);
    cursor.SetFieldValue(v, 0, true);
    v.Clear();
    v.SetDataAsSignedInt32(row.Qty);
    cursor.SetFieldValue(v, 1, true);
    v.Clear();
    v.SetDataAsSignedInt32(row.Price);
    cursor.SetFieldValue(v, 2, true);
    if (!table->InsertRecord(cursor)) throw std::runtime_error("insert refused in ours");
  }
  auto filter = std::make_unique<vldexpressions::TVldExpression>();
  filter->ParseForFilter(&cursor, kFilter, false, false);
  cursor.FilterExpression = std::move(filter);
  cursor.CurrentIndexID = -1;
  // A first count gives the nodes their values' buffers.
  table->GetRecordCount(cursor);

  Side best;
  best.Seconds = 1e30;
  const char* passes = std::getenv("VLD_FILTER_PASSES");
  for (int pass = 0, count = passes ? std::atoi(passes) : 3; pass < count; ++pass) {
    // The view is worked out anew: every record is read and tested again.
    cursor.DisableRecordBitmap();
    Allocations = 0;
    Counting = true;
    const double start = Now();
    const int64_t matches = table->GetRecordCount(cursor);
    const double elapsed = Now() - start;
    Counting = false;
    allocations = Allocations;
    if (elapsed < best.Seconds) best = {elapsed, matches};
  }
  cursor.FilterExpression.reset();
  table->CloseTable(cursor);
  database.DisconnectSession(session);
  return best;
}

Side Sqlite(const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite3_exec(db, "CREATE TABLE t(name TEXT, qty INTEGER, price INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_text(insert, 1, r.Name.c_str(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, r.Qty);
    sqlite3_bind_int(insert, 3, r.Price);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  sqlite3_stmt* query = nullptr;
  const std::string sql = std::string("SELECT count(*) FROM t WHERE ") + kFilter;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr);
  Side best;
  best.Seconds = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const double start = Now();
    sqlite3_step(query);
    const int64_t matches = sqlite3_column_int64(query, 0);
    const double elapsed = Now() - start;
    sqlite3_reset(query);
    if (elapsed < best.Seconds) best = {elapsed, matches};
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return best;
}

void BM_FilterVsSqlite(benchmark::State& state) {
  const std::vector<Row> rows = MakeRows(state.range(0));
  Side ours, theirs;
  int64_t allocations = 0;
  for (auto _ : state) {
    ours = Ours(rows, allocations);
    theirs = Sqlite(rows);
  }
  if (ours.Matches != theirs.Matches) {
    state.SkipWithError(("matching rows differ: " + std::to_string(ours.Matches) + " against " +
                         std::to_string(theirs.Matches))
                            .c_str());
    return;
  }
  const double n = static_cast<double>(rows.size());
  state.counters["matches"] = static_cast<double>(ours.Matches);
  state.counters["ours_rows_per_s"] = n / ours.Seconds;
  state.counters["sqlite_rows_per_s"] = n / theirs.Seconds;
  state.counters["ratio"] = theirs.Seconds / ours.Seconds;
  state.counters["allocs_per_row"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_FilterVsSqlite)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
