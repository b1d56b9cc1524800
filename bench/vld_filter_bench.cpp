// A parsed filter evaluated over the rows of an in-memory table, against
// SQLite counting the same rows of an in-memory table without an index:
//   NAME LIKE '%5%' AND QTY * 2 > 50 AND PRICE + QTY < 900
// Ours: the rows are record buffers one after another in memory, as the
// in-memory engine's slots hold them; each is copied into the scratch
// buffer the filter is bound to and the filter is asked, as the table's
// search does. SQLite: SELECT count(*) with the same condition.
// Counters: rows per second of each side, the ratio ours / SQLite (above 1:
// ours is faster), and the allocations per row of our evaluation, counted
// by wrapping the C library's allocator. A different count of matching
// rows aborts the run. Each side keeps its best of three passes;
// VLD_FILTER_PASSES sets our passes (more of them for a profile).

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
#include "valdrin/sql/vldexpressions.h"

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

// A cursor that only describes the table; the filter needs no more of it.
class TableCursor : public TVldCursor {
public:
  TableCursor() {
    const struct {
      const char* Name;
      TVldAdvancedFieldType Type;
      int32_t Size;
    } columns[] = {{"NAME", aftString, 16}, {"QTY", aftInteger, 0}, {"PRICE", aftInteger, 0}};
    for (const auto& c : columns) {
      TVldFieldDef* def = TableFieldDefs->AddCreated();
      def->Name = c.Name;
      def->SetFieldDefDataType(c.Type, c.Size);
    }
    TableFieldDefs->RecalcFieldOffsets();
    RecordBufferSize = TableFieldDefs->GetMemoryRecordBufferSize();
    ApplyProjection({"NAME", "QTY", "PRICE"}, {"", "", ""});
  }
  void CreateTable(TVldFieldDefs&, TVldIndexDefs&, TVldConstraintDefs&) override {}
  void DeleteTable() override {}
  void EmptyTable() override {}
  void RenameTable(const std::string&) override {}
  void InternalInitFieldDefs() override {}
  void OpenTableByFieldDefs(TVldFieldDefs&, TVldIndexDefs&, TVldConstraintDefs&) override {}
  void CloseTable() override {}
  void LockTableData() override {}
  void UnlockTableData() override {}
  bool LockTable(TVldLockType, int32_t, int32_t, bool) override { return true; }
  bool UnlockTable(TVldLockType, bool) override { return true; }
  void AddIndex(TVldIndexDef&) override {}
  void DeleteIndex(const std::string&) override {}
  void DeleteAllIndexes() override {}
  std::string FindOrCreateIndex(const TVldStringList&, const TVldStringList&, const TVldStringList&,
                                bool& IsCreated) override {
    IsCreated = false;
    return {};
  }
  bool IndexExists(const TVldStringList&, const TVldStringList&, const TVldStringList&) override { return false; }
  void CopyFieldValue(int32_t, bool, int32_t, TVldCursor&) override {}
  void InternalInitRecord(void*, bool) override {}
  int64_t GetRecordCount() override { return 0; }
  TVldGetRecordResult GetRecordBuffer(TVldGetRecordMode) override { return grrEOF; }
  void SetRecNo(int64_t) override {}
  int64_t GetRecNo() override { return 0; }
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalInsert() override {}
  void InternalEdit() override {}
  void InternalCancel(bool) override {}
  void InternalPost(bool) override {}
  void InternalDelete() override {}
  void ApplyDistinct(const TVldStringList&, const TVldStringList&, const TVldStringList&) override {}
  void ActivateFilters(const std::string&, bool, bool) override {}
  void DeactivateFilters() override {}
  bool Locate(const std::string&, const std::vector<platform::Variant>&, bool, bool) override { return false; }
  bool FindKey(TVldSearchCondition) override { return false; }
  bool IsAnyRecordMatchCondition(const std::string&, TVldDataOperator, const TVldVariant&) override { return false; }
  TVldStream* InternalCreateBlobStream(bool, bool, int32_t, TVldBLOBOpenMode, bool) override { return nullptr; }
  void InternalCloseBLOB(int32_t) override {}
  void ClearBLOBStreams(bool) override {}
  int64_t LastAutoincValue(int32_t) override { return 0; }
  void BeginBatchUpdate() override {}
  void EndBatchUpdate() override {}
  void CancelBatchUpdate() override {}
  bool CheckConstraints(bool) override { return true; }
};

struct Side {
  double Seconds = 0;
  int64_t Matches = 0;
};

Side Ours(const std::vector<Row>& rows, int64_t& allocations) {
  TableCursor cursor;
  std::vector<uint8_t> table(static_cast<size_t>(cursor.RecordBufferSize) * rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    void* record = table.data() + i * static_cast<size_t>(cursor.RecordBufferSize);
    TVldVariant v;
    v.SetDataAsString(rows[i].Name);
    cursor.SetFieldValue(v, 0, true, record);
    v.Clear();
    v.SetDataAsSignedInt32(rows[i].Qty);
    cursor.SetFieldValue(v, 1, true, record);
    v.Clear();
    v.SetDataAsSignedInt32(rows[i].Price);
    cursor.SetFieldValue(v, 2, true, record);
  }
  vldexpressions::TVldExpression filter;
  filter.ParseForFilter(&cursor, kFilter, false, false);
  std::vector<uint8_t> scratch(static_cast<size_t>(cursor.RecordBufferSize), 0);
  filter.AssignCursorBuffer(scratch.data(), false);
  // The first row gives the nodes their values' buffers.
  filter.GetResult();

  Side best;
  best.Seconds = 1e30;
  const size_t size = scratch.size();
  const char* passes = std::getenv("VLD_FILTER_PASSES");
  for (int pass = 0, count = passes ? std::atoi(passes) : 3; pass < count; ++pass) {
    Allocations = 0;
    Counting = true;
    const double start = Now();
    int64_t matches = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::memcpy(scratch.data(), table.data() + i * size, size);
      matches += filter.GetResult();
    }
    const double elapsed = Now() - start;
    Counting = false;
    allocations = Allocations;
    if (elapsed < best.Seconds) best = {elapsed, matches};
  }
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
