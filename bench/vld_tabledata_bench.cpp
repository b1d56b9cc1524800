// Tables through the table data against SQLite doing the same work in the
// same run. A disk table T (ID integer, GRP integer, V integer, NAME text,
// PHOTO BLOB on every tenth row) with a unique primary key on ID and an
// index on GRP; a temporary table S (K integer, V integer). Steps, each
// timed on both sides:
//   insert  every row of T in shuffled key order, the primary key checked,
//           one transaction (SQLite: one transaction, synchronous=OFF);
//   findkey 100,000 random keys through the primary key, reading each row;
//   range   a range of 1% of the keys walked in key order;
//   filter  every row tested against a condition on V, which no index
//           serves, the matches counted;
//   temp    S filled by appends, a temporary index made on K and every row
//           read in K order (SQLite: a TEMP table, CREATE INDEX, ORDER BY).
// The cursor layer is played by the benchmark: it fills record buffers,
// checks the constraints and hands rows and searches to the table data;
// the filter's condition is a C++ predicate where SQLite runs its own.
// Counters: rows (or keys) per second of each side and the ratio ours /
// SQLite (above 1: ours is faster). Both sides fold what they read into a
// checksum; a mismatch aborts the run. SQLite's table keeps its rows apart
// from the unique index on ID, as ours does.
//
// Both sides get the same page cache, 65,536 pages of 4 KiB (256 MiB).
//
// Rows: 100,000 and 1,000,000 (select one with --benchmark_filter).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tempfiles.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtableservices.h"
#include "valdrin/storage/vldtempengine.h"

namespace {

using namespace valdrin;

constexpr size_t kLookups = 100000;
constexpr int32_t kCachePages = 65536;
constexpr int32_t kPhotoSize = 120;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t GroupOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 2654435761u % 1000); }
int32_t ValueOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 40503u % 100003); }
bool FilterHolds(int32_t value) { return value % 7 == 3; }

uint64_t Fold(uint64_t sum, int32_t a, int32_t b) {
  return sum * 1000003u + (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b));
}

struct ScratchDir {
  std::filesystem::path Path;
  ScratchDir() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temp directory");
    std::random_device seed;
    Path = std::filesystem::path(base) /
           ("vld-tabledata-bench-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(Path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct Workload {
  std::vector<int32_t> InsertOrder;
  std::vector<int32_t> Lookups;
  int32_t RangeLow = 0, RangeHigh = 0;
  std::vector<int32_t> TempKeys;
};

Workload MakeWorkload(int32_t rows) {
  Workload w;
  w.InsertOrder.resize(static_cast<size_t>(rows));
  std::iota(w.InsertOrder.begin(), w.InsertOrder.end(), 1);
  std::mt19937 random(20261213);
  std::shuffle(w.InsertOrder.begin(), w.InsertOrder.end(), random);
  std::uniform_int_distribution<int32_t> pick(1, rows);
  w.Lookups.resize(kLookups);
  for (auto& key : w.Lookups) key = pick(random);
  w.RangeLow = rows / 3;
  w.RangeHigh = w.RangeLow + rows / 100 - 1;
  w.TempKeys.resize(static_cast<size_t>(rows));
  for (auto& key : w.TempKeys) key = static_cast<int32_t>(random() % (static_cast<uint32_t>(rows) * 4));
  return w;
}

struct StepTimes {
  double Insert = 0, FindKey = 0, Range = 0, Filter = 0, Temp = 0;
  uint64_t FindSum = 0, RangeSum = 0, TempSum = 0;
  int64_t RangeRows = 0, FilterRows = 0, TempRows = 0;
};

// --- ours ------------------------------------------------------------------------------------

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

class BenchCursor : public TVldCursor {
public:
  ~BenchCursor() override {
    for (void** buffer : {&CurrentRecordBuffer, &OldRecordBuffer, &KeyRecordBuffer})
      if (*buffer) FreeRecordBuffer(*buffer);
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

  void Attach(TVldTableData& Table) {
    TableFieldDefs = std::make_unique<TVldFieldDefs>();
    TableFieldDefs->Assign(Table.GetFieldManager()->GetFieldDefs());
    Table.InitCursor(*this);
    KeyRecordBufferSize = RecordBufferSize;
    CurrentRecordBuffer = AllocateRecordBuffer();
    OldRecordBuffer = AllocateRecordBuffer();
    KeyRecordBuffer = AllocateRecordBuffer();
  }
};

// A filter condition evaluated as a predicate on the bound record.
class PredicateExpression : public TVldExpression {
public:
  explicit PredicateExpression(int32_t ValueOffset) : ValueOffset(ValueOffset) {}
  void AddNode(TVldExpressionNode*) override {}
  void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
  void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray&, int32_t) override {}
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
  void ParseForDefaultValueExpression(const std::string&) override {}
  void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override {}
  void AssignCursorBuffer(void* RecordBuffer, bool) override { Bound = static_cast<const uint8_t*>(RecordBuffer); }
  bool GetResult() override {
    int32_t value;
    std::memcpy(&value, Bound + ValueOffset, 4);
    return FilterHolds(value);
  }
  const uint8_t* Bound = nullptr;
  int32_t ValueOffset;
};

int32_t Offset(TVldTableData& Table, int32_t FieldNo) {
  return Table.GetFieldManager()->GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset;
}

void PutInt(void* Record, int32_t At, int32_t FieldNo, int32_t Value) {
  std::memcpy(static_cast<uint8_t*>(Record) + At, &Value, 4);
  SetNullFlag(false, FieldNo, Record);
}

int32_t GetInt(const void* Record, int32_t At) {
  int32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(Record) + At, 4);
  return value;
}

StepTimes RunOurs(const Workload& w, const std::filesystem::path& dir) {
  StepTimes t;
  const std::string file = (dir / "rows.vdb").string();
  {
    TVldDiskDatabaseData maker;
    maker.FileName = file;
    maker.CacheCapacity = kCachePages;
    maker.CreateDatabase();
  }
  TVldDiskDatabaseData database;
  database.FileName = file;
  database.CacheCapacity = kCachePages;
  BenchSession session;
  database.ConnectSession(session);
  BenchCursor cursor;
  cursor.Session = &session;
  cursor.TableName = "T";
  TVldTableData* table = database.FindOrCreateTableData(&cursor, "T");
  {
    TVldFieldDefs fields;
    const auto field = [&](const char* Name, TVldAdvancedFieldType Type, int32_t Size) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = Name;
      def->SetFieldDefDataType(Type, Size);
    };
    field("ID", aftInteger, 0);
    field("GRP", aftInteger, 0);
    field("V", aftInteger, 0);
    field("NAME", aftString, 16);
    field("PHOTO", aftBlob, 0);
    TVldIndexDefs indexes;
    TVldIndexDef* pk = indexes.AddCreated();
    pk->Name = "PK";
    pk->Primary = true;
    pk->AssignByNames({"ID"}, {""}, {""});
    TVldIndexDef* group = indexes.AddCreated();
    group->Name = "IX_GRP";
    group->AssignByNames({"GRP"}, {""}, {""});
    TVldConstraintDefs constraints;
    AddConstraintForIndex(*pk, constraints);
    table->CreateTable(cursor, fields, indexes, constraints);
  }
  table->OpenTable(cursor);
  cursor.Attach(*table);
  const int32_t id = Offset(*table, 0), grp = Offset(*table, 1), v = Offset(*table, 2), name = Offset(*table, 3);
  const std::vector<uint8_t> photo(kPhotoSize, 0x5A);

  double start = Now();
  session.StartTransaction();
  for (const int32_t key : w.InsertOrder) {
    void* record = cursor.CurrentRecordBuffer;
    std::memset(record, 0, static_cast<size_t>(cursor.RecordBufferSize));
    PutInt(record, id, 0, key);
    PutInt(record, grp, 1, GroupOf(key));
    PutInt(record, v, 2, ValueOf(key));
    std::snprintf(static_cast<char*>(record) + name, 17, "n%d", key);
    if (key % 10 == 0) {
      std::unique_ptr<TVldStream> stream = table->InternalCreateBlobStream(cursor, true, 4, bomWrite);
      stream->Write(photo.data(), kPhotoSize);
      table->WriteBLOBFieldToRecordBuffer(cursor, 4, dynamic_cast<TVldBlobValueStream&>(*stream));
    } else {
      SetNullFlag(true, 4, record);
    }
    table->GetConstraintManager()->CheckConstraints(session.SessionID, record, nullptr, true, {}, true);
    if (!table->InsertRecord(cursor)) throw std::runtime_error("insert refused in ours");
  }
  database.Commit(session.SessionID, false);
  session.Commit(false);
  t.Insert = Now() - start;

  cursor.CurrentIndexID = table->GetIndexManager()->GetIndexDefs().GetIndexDefByName("PK")->ObjectID;
  cursor.KeyFieldCount = 1;
  start = Now();
  for (const int32_t key : w.Lookups) {
    PutInt(cursor.KeyRecordBuffer, id, 0, key);
    if (!table->FindKey(cursor, scEqual) || table->GetRecordBuffer(cursor, grmCurrent) != grrOK ||
        GetInt(cursor.CurrentRecordBuffer, id) != key)
      throw std::runtime_error("lookup missed in ours");
    t.FindSum = Fold(t.FindSum, key, GetInt(cursor.CurrentRecordBuffer, v));
  }
  t.FindKey = Now() - start;

  std::vector<uint8_t> low(static_cast<size_t>(cursor.RecordBufferSize)), high(low.size());
  PutInt(low.data(), id, 0, w.RangeLow);
  PutInt(high.data(), id, 0, w.RangeHigh);
  start = Now();
  cursor.ApplyRange(low.data(), high.data(), 1, 1, false, false);
  cursor.BeforeFirst = true;
  cursor.AfterLast = false;
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    t.RangeSum = Fold(t.RangeSum, GetInt(cursor.CurrentRecordBuffer, id), GetInt(cursor.CurrentRecordBuffer, v));
    ++t.RangeRows;
  }
  t.Range = Now() - start;
  cursor.ResetRange();

  start = Now();
  cursor.CurrentIndexID = -1;
  cursor.FilterExpression = std::make_unique<PredicateExpression>(v);
  t.FilterRows = table->GetRecordCount(cursor);
  t.Filter = Now() - start;
  cursor.FilterExpression.reset();
  cursor.DisableRecordBitmap();
  table->CloseTable(cursor);

  // The temporary table, kept in memory as SQLite keeps its TEMP tables.
  TVldTemporaryDatabaseData temporary;
  BenchSession tempSession;
  temporary.ConnectSession(tempSession);
  BenchCursor scratch;
  scratch.Session = &tempSession;
  scratch.TableName = "S";
  scratch.InMemoryTemporaryStorage = true;
  TVldTableData* s = temporary.FindOrCreateTableData(&scratch, "S");
  {
    TVldFieldDefs fields;
    for (const char* column : {"K", "V"}) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = column;
      def->SetFieldDefDataType(aftInteger, 0);
    }
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    s->CreateTable(scratch, fields, indexes, constraints);
  }
  s->OpenTable(scratch);
  scratch.Attach(*s);
  const int32_t k = Offset(*s, 0), sv = Offset(*s, 1);
  start = Now();
  for (const int32_t key : w.TempKeys) {
    PutInt(scratch.CurrentRecordBuffer, k, 0, key);
    PutInt(scratch.CurrentRecordBuffer, sv, 1, ValueOf(key));
    if (!s->InsertRecord(scratch)) throw std::runtime_error("append refused in ours");
  }
  bool created = false;
  const std::string indexName = s->FindOrCreateIndex(scratch, {"K"}, {"ASC"}, {""}, created);
  scratch.CurrentIndexID = s->GetIndexManager()->GetIndexDefs().GetIndexDefByName(indexName)->ObjectID;
  scratch.BeforeFirst = true;
  scratch.AfterLast = false;
  while (s->GetRecordBuffer(scratch, grmNext) == grrOK) {
    t.TempSum = Fold(t.TempSum, GetInt(scratch.CurrentRecordBuffer, k), GetInt(scratch.CurrentRecordBuffer, sv));
    ++t.TempRows;
  }
  t.Temp = Now() - start;
  s->CloseTable(scratch);
  temporary.DisconnectSession(tempSession);
  database.DisconnectSession(session);
  return t;
}

// --- SQLite -------------------------------------------------------------------------------------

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

StepTimes RunSqlite(const Workload& w, const std::filesystem::path& dir) {
  StepTimes t;
  sqlite3* raw = nullptr;
  const std::string file = (dir / "rows.sqlite").string();
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + file);
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto exec = [&](const char* sql) { Check(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), db.get()); };
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA page_size=4096");
  exec(("PRAGMA cache_size=" + std::to_string(kCachePages)).c_str());
  exec("PRAGMA temp_store=MEMORY");
  // The rows in a table of their own and the key in an index beside it, as
  // ours keeps them (an INTEGER PRIMARY KEY would make the key the row's
  // own address instead).
  exec("CREATE TABLE t(id INTEGER NOT NULL, grp INTEGER, v INTEGER, name TEXT, photo BLOB)");
  exec("CREATE UNIQUE INDEX t_id ON t(id)");
  exec("CREATE INDEX t_grp ON t(grp)");
  const std::vector<uint8_t> photo(kPhotoSize, 0x5A);

  double start = Now();
  {
    exec("BEGIN");
    Statement insert(db.get(), "INSERT INTO t(id, grp, v, name, photo) VALUES(?, ?, ?, ?, ?)");
    char name[24];
    for (const int32_t key : w.InsertOrder) {
      sqlite3_bind_int(insert.S, 1, key);
      sqlite3_bind_int(insert.S, 2, GroupOf(key));
      sqlite3_bind_int(insert.S, 3, ValueOf(key));
      std::snprintf(name, sizeof name, "n%d", key);
      sqlite3_bind_text(insert.S, 4, name, -1, SQLITE_STATIC);
      if (key % 10 == 0)
        sqlite3_bind_blob(insert.S, 5, photo.data(), kPhotoSize, SQLITE_STATIC);
      else
        sqlite3_bind_null(insert.S, 5);
      Check(sqlite3_step(insert.S), db.get(), SQLITE_DONE);
      sqlite3_reset(insert.S);
    }
    exec("COMMIT");
  }
  t.Insert = Now() - start;

  start = Now();
  {
    exec("BEGIN");
    Statement lookup(db.get(), "SELECT v FROM t WHERE id = ?");
    for (const int32_t key : w.Lookups) {
      sqlite3_bind_int(lookup.S, 1, key);
      Check(sqlite3_step(lookup.S), db.get(), SQLITE_ROW);
      t.FindSum = Fold(t.FindSum, key, sqlite3_column_int(lookup.S, 0));
      sqlite3_reset(lookup.S);
    }
    exec("COMMIT");
  }
  t.FindKey = Now() - start;

  start = Now();
  {
    Statement range(db.get(), "SELECT id, v FROM t INDEXED BY t_id WHERE id BETWEEN ? AND ? ORDER BY id");
    sqlite3_bind_int(range.S, 1, w.RangeLow);
    sqlite3_bind_int(range.S, 2, w.RangeHigh);
    int rc;
    while ((rc = sqlite3_step(range.S)) == SQLITE_ROW) {
      t.RangeSum = Fold(t.RangeSum, sqlite3_column_int(range.S, 0), sqlite3_column_int(range.S, 1));
      ++t.RangeRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Range = Now() - start;

  start = Now();
  {
    Statement filter(db.get(), "SELECT count(*) FROM t WHERE v % 7 = 3");
    Check(sqlite3_step(filter.S), db.get(), SQLITE_ROW);
    t.FilterRows = sqlite3_column_int64(filter.S, 0);
  }
  t.Filter = Now() - start;

  start = Now();
  {
    exec("CREATE TEMP TABLE s(k INTEGER, v INTEGER)");
    exec("BEGIN");
    Statement append(db.get(), "INSERT INTO s(k, v) VALUES(?, ?)");
    for (const int32_t key : w.TempKeys) {
      sqlite3_bind_int(append.S, 1, key);
      sqlite3_bind_int(append.S, 2, ValueOf(key));
      Check(sqlite3_step(append.S), db.get(), SQLITE_DONE);
      sqlite3_reset(append.S);
    }
    exec("COMMIT");
    exec("CREATE INDEX s_k ON s(k)");
    Statement read(db.get(), "SELECT k, v FROM s INDEXED BY s_k ORDER BY k, rowid");
    int rc;
    while ((rc = sqlite3_step(read.S)) == SQLITE_ROW) {
      t.TempSum = Fold(t.TempSum, sqlite3_column_int(read.S, 0), sqlite3_column_int(read.S, 1));
      ++t.TempRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Temp = Now() - start;
  return t;
}

// ----------------------------------------------------------------------------------------------------

void BM_TableDataVsSqlite(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  const Workload w = MakeWorkload(rows);
  StepTimes ours, theirs;
  for (auto _ : state) {
    ScratchDir dir;
    ours = RunOurs(w, dir.Path);
    theirs = RunSqlite(w, dir.Path);
  }
  if (ours.FindSum != theirs.FindSum || ours.RangeSum != theirs.RangeSum || ours.RangeRows != theirs.RangeRows ||
      ours.FilterRows != theirs.FilterRows || ours.TempSum != theirs.TempSum || ours.TempRows != rows ||
      theirs.TempRows != rows) {
    state.SkipWithError("the two sides read different data");
    return;
  }
  auto rate = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  auto ratio = [](double theirsSeconds, double oursSeconds) {
    return theirsSeconds > 0 && oursSeconds > 0 ? theirsSeconds / oursSeconds : 0.0;
  };
  const double n = rows;
  state.counters["insert_ours/s"] = rate(n, ours.Insert);
  state.counters["insert_ratio"] = ratio(theirs.Insert, ours.Insert);
  state.counters["findkey_ours/s"] = rate(static_cast<double>(w.Lookups.size()), ours.FindKey);
  state.counters["findkey_ratio"] = ratio(theirs.FindKey, ours.FindKey);
  state.counters["range_ours/s"] = rate(static_cast<double>(ours.RangeRows), ours.Range);
  state.counters["range_ratio"] = ratio(theirs.Range, ours.Range);
  state.counters["filter_ours/s"] = rate(n, ours.Filter);
  state.counters["filter_ratio"] = ratio(theirs.Filter, ours.Filter);
  state.counters["temp_ours/s"] = rate(n, ours.Temp);
  state.counters["temp_ratio"] = ratio(theirs.Temp, ours.Temp);
}

BENCHMARK(BM_TableDataVsSqlite)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
