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
//           serves, and every match read;
//   temp    S filled by appends, a temporary index made on K and every row
//           read in K order (SQLite: a TEMP table, CREATE INDEX, ORDER BY).
// The cursor layer is played by the benchmark: it fills record buffers,
// checks the constraints and hands rows and searches to the table data;
// the filter's condition is a C++ predicate where SQLite runs its own.
// SQLite runs through its full SQL path. After the steps, untimed, each
// side reads every row of T back in key order.
//
// Each side runs in a child process of its own (vld_bench_support.h), three
// times, turn about, each side first in turn; each step keeps its fastest
// time. Counters: rows (or keys) per second of ours, the ratio SQLite time
// / ours (above 1: ours is faster) of wall-clock and of processor time, and
// the peak resident memory of each side's process (MiB). Both sides fold
// every row they read into checksums, which must equal each other and the
// ones computed from the workload. SQLite's table keeps its rows apart from
// the unique index on ID, as ours does.
//
// Both sides get the same page cache, 65,536 pages of 4 KiB (256 MiB).
//
// Rows: 100,000 and 1,000,000 (select one with --benchmark_filter). For
// profiling, VLD_BENCH_ONLY=ours (or sqlite) runs one side alone and
// VLD_BENCH_ROUNDS=1 one round.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/vld_bench_support.h"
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
using vldbench::Stopwatch;
using vldbench::Timing;

// The number of searches stays the same at both table sizes, so the findkey rate is this count,
// not the row count, divided by the time.
constexpr size_t kLookups = 100000;
// Goes to ours as CacheCapacity and to SQLite as cache_size, where a positive number counts pages
// and a negative one would count KiB.
constexpr int32_t kCachePages = 65536;
constexpr int32_t kPhotoSize = 120;
constexpr int32_t kRounds = 3;

// The product is taken in uint32_t, where overflow wraps instead of being undefined. The result
// lies in 0..999: key 1 gives 2654435761 % 1000 = 761, and key 2 wraps to 1013904226 and gives
// 226.
int32_t GroupOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 2654435761u % 1000); }
// The result lies in 0..100002: key 1 gives 40503, key 3 gives 121509 - 100003 = 21506. From key
// 106041 on the product passes 32 bits and wraps, which is well defined for unsigned numbers.
int32_t ValueOf(int32_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key) * 40503u % 100003); }
// Must stay the same condition as the SQL text of the filter step in RunSqlite, or the two sides
// select different rows. Key 4 matches: its value is 62009, and 62009 % 7 = 3.
bool FilterHolds(int32_t value) { return value % 7 == 3; }
// The insert loops format the name themselves with "n%d"; this has to give the same text, since
// the expected AllSum is computed from it.
std::string NameOf(int32_t key) { return "n" + std::to_string(key); }

// Order-sensitive, so that rows read in the wrong order do not pass.
uint64_t Fold(uint64_t sum, int32_t a, int32_t b) {
  // Packs the pair into 64 bits, a above b, so Fold(0, 1, 2) gives 4294967298. The casts through
  // uint32_t keep a negative b from spreading its sign bits over a. Multiplying the old sum before
  // adding is what makes the order count.
  return sum * 1000003u + (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b));
}

// The same whatever the order (the filter reads rows in each side's own
// order of storage).
uint64_t Mix(uint64_t sum, int32_t a, int32_t b) {
  // Each pair is scrambled by itself and then added. Addition gives the same total in any order,
  // and a row read twice still changes it, where an exclusive or would cancel out.
  uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b)) * 0x9E3779B97F4A7C15ull;
  // Without this shift the two multiplications would amount to one, and the total would depend
  // only on the sum of the packed pairs: two rows that had swapped their values would go
  // unnoticed.
  x ^= x >> 29;
  return sum + x * 0xBF58476D1CE4E5B9ull;
}

// A whole row of T: key, group, value, name and whether it has a photo of
// the right bytes.
uint64_t FoldRow(uint64_t sum, int32_t id, int32_t grp, int32_t v, const std::string& name, bool photo) {
  uint64_t h = 1469598103934665603ull;
  // The cast to uint8_t gives the same hash whether char is signed or not.
  for (const char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  sum = Fold(sum, id, grp);
  // Only the low 32 bits of the name's hash fit into the pair.
  sum = Fold(sum, v, static_cast<int32_t>(h));
  return Fold(sum, photo ? 1 : 0, 0);
}

// All inputs of one run. RangeLow and RangeHigh are both part of the range, and the vectors are
// used in the order in which they stand.
struct Workload {
  std::vector<int32_t> InsertOrder;
  std::vector<int32_t> Lookups;
  int32_t RangeLow = 0, RangeHigh = 0;
  std::vector<int32_t> TempKeys;
};

// The generator has a fixed seed, so the parent, which computes the expected sums, and each child
// get the same workload without passing it around. All draws come from one generator: adding or
// moving one changes everything drawn after it.
Workload MakeWorkload(int32_t rows) {
  Workload w;
  w.InsertOrder.resize(static_cast<size_t>(rows));
  // Keys 1 to rows, each once, so the shuffled inserts never break the primary key.
  std::iota(w.InsertOrder.begin(), w.InsertOrder.end(), 1);
  std::mt19937 random(20261213);
  std::shuffle(w.InsertOrder.begin(), w.InsertOrder.end(), random);
  std::uniform_int_distribution<int32_t> pick(1, rows);
  w.Lookups.resize(kLookups);
  // Drawn with repetition, but always from the keys that exist, so a search that finds nothing is
  // an error on either side.
  for (auto& key : w.Lookups) key = pick(random);
  w.RangeLow = rows / 3;
  // Both ends count, hence the -1: 100,000 rows give 33333 to 34332, which is 1,000 keys.
  w.RangeHigh = w.RangeLow + rows / 100 - 1;
  w.TempKeys.resize(static_cast<size_t>(rows));
  // Keys from 0 to 4 * rows - 1 may repeat, so the index on K has to accept duplicates.
  for (auto& key : w.TempKeys) key = static_cast<int32_t>(random() % (static_cast<uint32_t>(rows) * 4));
  return w;
}

// What one run brings back: the fastest-time candidates and the evidence of what was read.
// ExpectedSums fills only the evidence. The insert step has no sum of its own; its rows are proved
// by AllSum and AllRows.
struct StepTimes {
  Timing Insert, FindKey, Range, Filter, Temp;
  // FilterSum is built with Mix and the others with Fold, so the filter alone may deliver its rows
  // in any order.
  uint64_t FindSum = 0, RangeSum = 0, FilterSum = 0, TempSum = 0, AllSum = 0;
  int64_t RangeRows = 0, FilterRows = 0, TempRows = 0, AllRows = 0;
};

// What every step must read, from the workload alone.
StepTimes ExpectedSums(int32_t rows) {
  // Follows the steps of RunOurs and RunSqlite without a database. A change to what a step reads,
  // or to the order in which it reads, has to be made here as well.
  const Workload w = MakeWorkload(rows);
  StepTimes e;
  // A key drawn twice is folded twice, just as both sides search for it twice.
  for (const int32_t key : w.Lookups) e.FindSum = Fold(e.FindSum, key, ValueOf(key));
  for (int32_t key = w.RangeLow; key <= w.RangeHigh; ++key) {
    e.RangeSum = Fold(e.RangeSum, key, ValueOf(key));
    ++e.RangeRows;
  }
  for (int32_t key = 1; key <= rows; ++key) {
    if (FilterHolds(ValueOf(key))) {
      e.FilterSum = Mix(e.FilterSum, key, ValueOf(key));
      ++e.FilterRows;
    }
    e.AllSum = FoldRow(e.AllSum, key, GroupOf(key), ValueOf(key), NameOf(key), key % 10 == 0);
    ++e.AllRows;
  }
  std::vector<std::pair<int32_t, size_t>> temp(w.TempKeys.size());
  // Pairing each key with its position sorts equal keys by the order of appending: 5, 3, 5 becomes
  // (3,1), (5,0), (5,2). V depends on the key alone, so rows with equal keys add the same pair and
  // their order among themselves does not change TempSum.
  for (size_t i = 0; i < temp.size(); ++i) temp[i] = {w.TempKeys[i], i};
  std::sort(temp.begin(), temp.end());
  for (const auto& [key, order] : temp) e.TempSum = Fold(e.TempSum, key, ValueOf(key));
  e.TempRows = static_cast<int64_t>(temp.size());
  return e;
}

// --- ours ------------------------------------------------------------------------------------

class BenchSession : public TVldBaseSession {
public:
  // The state comes from the session ID alone; SetConnected is empty and cannot change it.
  bool GetConnected() override { return SessionID >= 0; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  // The three transaction methods only switch the flag. The data is committed by the database's
  // own Commit, which RunOurs calls before this session's.
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override { InTransaction = false; }
  void Rollback() override { InTransaction = false; }
  void FlushBuffers() override {}
};

// Holds the state that the table data works on: buffers, current index, range, filter and
// position. Attach and the destructor do real work; the other overrides are empty or return a
// fixed answer, because RunOurs calls the table data directly and passes the cursor along.
class BenchCursor : public TVldCursor {
public:
  ~BenchCursor() override {
    // The buffers exist only after Attach, so a cursor that was never attached frees nothing.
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
  // Locks are granted without being taken; each child process works with a single session per
  // database.
  bool LockTable(TVldLockType, int32_t, int32_t, bool) override { return true; }
  bool UnlockTable(TVldLockType, bool) override { return true; }
  void AddIndex(TVldIndexDef&) override {}
  void DeleteIndex(const std::string&) override {}
  void DeleteAllIndexes() override {}
  // Makes no index. The temporary index of S comes from the method of the same name on the table
  // data.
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
  // Checks nothing. The insert loop checks the primary key through the table's constraint manager
  // before each insert.
  bool CheckConstraints(bool) override { return true; }

  // To be called once, after OpenTable: the buffer pointers are overwritten without freeing what
  // they held. The buffers are allocated last, after InitCursor has run and the key buffer's size
  // has been set.
  void Attach(TVldTableData& Table) {
    TableFieldDefs = std::make_unique<TVldFieldDefs>();
    TableFieldDefs->Assign(Table.GetFieldManager()->GetFieldDefs());
    Table.InitCursor(*this);
    // The key buffer is as large as a record, so a key is written into it at the same field
    // offsets as into a row.
    KeyRecordBufferSize = RecordBufferSize;
    CurrentRecordBuffer = AllocateRecordBuffer();
    OldRecordBuffer = AllocateRecordBuffer();
    KeyRecordBuffer = AllocateRecordBuffer();
  }
};

// A filter condition evaluated as a predicate on the bound record.
class PredicateExpression : public TVldExpression {
public:
  // ValueOffset is the byte position of V in the record buffer, as returned by Offset.
  explicit PredicateExpression(int32_t ValueOffset) : ValueOffset(ValueOffset) {}
  void AddNode(TVldExpressionNode*) override {}
  void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
  // Adds no scan condition, so this expression offers nothing for an index to serve and the rows
  // have to be tested one by one.
  void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray&, int32_t) override {}
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
  void ParseForDefaultValueExpression(const std::string&) override {}
  void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override {}
  // Keeps the address and copies nothing, so GetResult sees whatever the buffer holds at that
  // moment. A buffer must be bound before the first GetResult.
  void AssignCursorBuffer(void* RecordBuffer, bool) override { Bound = static_cast<const uint8_t*>(RecordBuffer); }
  bool GetResult() override {
    int32_t value;
    // Copying the bytes works at any offset, where reading through an int32_t pointer would need
    // an aligned address. The null flag is not consulted, since every row of T has a V.
    std::memcpy(&value, Bound + ValueOffset, 4);
    return FilterHolds(value);
  }
  const uint8_t* Bound = nullptr;
  int32_t ValueOffset;
};

// FieldNo counts from 0 in the order in which the fields were added.
int32_t Offset(TVldTableData& Table, int32_t FieldNo) {
  return Table.GetFieldManager()->GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset;
}

// At and FieldNo must belong to the same field: the first places the value, the second clears its
// null flag. Without clearing, a value written over a null would still count as null.
void PutInt(void* Record, int32_t At, int32_t FieldNo, int32_t Value) {
  std::memcpy(static_cast<uint8_t*>(Record) + At, &Value, 4);
  SetNullFlag(false, FieldNo, Record);
}

// Does not look at the null flag, so it suits only the integer fields, which are filled in every
// row.
int32_t GetInt(const void* Record, int32_t At) {
  int32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(Record) + At, 4);
  return value;
}

// Creates the file, then runs insert, findkey, range, filter, the untimed read of all rows and
// finally the temporary table. One cursor serves every step on T, so each step must set the index,
// range, filter and position it needs and remove what would disturb the next.
StepTimes RunOurs(const Workload& w, const std::filesystem::path& dir) {
  StepTimes t;
  const std::string file = (dir / "rows.vdb").string();
  {
    // The scope destroys this object before a second one opens the same file.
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
  // Not deleted here: the pointer was obtained from the database object, which is declared earlier
  // and outlives its use.
  TVldTableData* table = database.FindOrCreateTableData(&cursor, "T");
  {
    TVldFieldDefs fields;
    // The order of the calls below fixes the field numbers used in the rest of the function: ID 0,
    // GRP 1, V 2, NAME 3, PHOTO 4.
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
    // Turns the primary key into a constraint as well; the constraint check before each insert
    // works from these definitions.
    AddConstraintForIndex(*pk, constraints);
    table->CreateTable(cursor, fields, indexes, constraints);
  }
  table->OpenTable(cursor);
  cursor.Attach(*table);
  // Looked up once, so that the timed loops do not search the field definitions for every row.
  const int32_t id = Offset(*table, 0), grp = Offset(*table, 1), v = Offset(*table, 2), name = Offset(*table, 3);
  const std::vector<uint8_t> photo(kPhotoSize, 0x5A);

  Stopwatch watch;
  session.StartTransaction();
  for (const int32_t key : w.InsertOrder) {
    void* record = cursor.CurrentRecordBuffer;
    // The buffer is reused for every row. Without clearing, a row would start with the null flags
    // and the photo field of the row before it.
    std::memset(record, 0, static_cast<size_t>(cursor.RecordBufferSize));
    PutInt(record, id, 0, key);
    PutInt(record, grp, 1, GroupOf(key));
    PutInt(record, v, 2, ValueOf(key));
    // 17 bytes are the 16 characters of NAME and the closing zero; the longest name, n1000000,
    // takes 8 characters.
    std::snprintf(static_cast<char*>(record) + name, 17, "n%d", key);
    if (key % 10 == 0) {
      // The photo is written to the stream first and then put into the record buffer, and both
      // must be done before InsertRecord takes the row. The cast to a reference throws if the
      // stream is of another type.
      std::unique_ptr<TVldStream> stream = table->InternalCreateBlobStream(cursor, true, 4, bomWrite);
      stream->Write(photo.data(), kPhotoSize);
      table->WriteBLOBFieldToRecordBuffer(cursor, 4, dynamic_cast<TVldBlobValueStream&>(*stream));
    } else {
      SetNullFlag(true, 4, record);
    }
    // Runs before the insert and inside the timed part, to match the work of SQLite's unique
    // index.
    table->GetConstraintManager()->CheckConstraints(session.SessionID, record, nullptr, true, {}, true);
    if (!table->InsertRecord(cursor)) throw std::runtime_error("insert refused in ours");
  }
  // Still inside the timed part, as SQLite's COMMIT is. The second call only clears the session's
  // flag.
  database.Commit(session.SessionID, false);
  session.Commit(false);
  t.Insert = watch.Stop();

  // Selects the index that searches and walks follow. Its ID is looked up by name in the table's
  // own definitions.
  cursor.CurrentIndexID = table->GetIndexManager()->GetIndexDefs().GetIndexDefByName("PK")->ObjectID;
  cursor.KeyFieldCount = 1;
  watch = Stopwatch();
  for (const int32_t key : w.Lookups) {
    PutInt(cursor.KeyRecordBuffer, id, 0, key);
    // The order matters: FindKey places the cursor, GetRecordBuffer fills the current buffer, and
    // only then can the key in it be compared. The conditions stop at the first failure, so a
    // stale buffer is never compared.
    if (!table->FindKey(cursor, scEqual) || table->GetRecordBuffer(cursor, grmCurrent) != grrOK ||
        GetInt(cursor.CurrentRecordBuffer, id) != key)
      throw std::runtime_error("lookup missed in ours");
    t.FindSum = Fold(t.FindSum, key, GetInt(cursor.CurrentRecordBuffer, v));
  }
  t.FindKey = watch.Stop();

  // Full-size record buffers again, because the bounds are written at ID's offset in the record.
  std::vector<uint8_t> low(static_cast<size_t>(cursor.RecordBufferSize)), high(low.size());
  PutInt(low.data(), id, 0, w.RangeLow);
  PutInt(high.data(), id, 0, w.RangeHigh);
  watch = Stopwatch();
  cursor.ApplyRange(low.data(), high.data(), 1, 1, false, false);
  // Puts the cursor ahead of the first row, so that the first grmNext delivers it. Otherwise the
  // walk would start from wherever the last search left the cursor.
  cursor.BeforeFirst = true;
  cursor.AfterLast = false;
  // Any result but grrOK ends the walk. If it stops too early, RangeRows and RangeSum no longer
  // match the expected ones.
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    t.RangeSum = Fold(t.RangeSum, GetInt(cursor.CurrentRecordBuffer, id), GetInt(cursor.CurrentRecordBuffer, v));
    ++t.RangeRows;
  }
  t.Range = watch.Stop();
  // Lifted so that the following passes are not confined to the 1% of keys; this is outside the
  // timed part.
  cursor.ResetRange();

  watch = Stopwatch();
  // No index is current for this pass, so the rows do not come in key order and are summed with
  // Mix.
  cursor.CurrentIndexID = -1;
  cursor.FilterExpression = std::make_unique<PredicateExpression>(v);
  cursor.BeforeFirst = true;
  cursor.AfterLast = false;
  // The loop does not test the rows itself. One that got past the filter without matching would
  // change both FilterSum and FilterRows.
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    t.FilterSum = Mix(t.FilterSum, GetInt(cursor.CurrentRecordBuffer, id), GetInt(cursor.CurrentRecordBuffer, v));
    ++t.FilterRows;
  }
  t.Filter = watch.Stop();
  // The next pass has to see every row, so the filter goes first.
  cursor.FilterExpression.reset();
  cursor.DisableRecordBitmap();

  // Every row back, in key order.
  cursor.CurrentIndexID = table->GetIndexManager()->GetIndexDefs().GetIndexDefByName("PK")->ObjectID;
  cursor.BeforeFirst = true;
  cursor.AfterLast = false;
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    const void* record = cursor.CurrentRecordBuffer;
    const char* text = static_cast<const char*>(record) + name;
    bool photoRead = false;
    // A null photo leaves photoRead false. If a row that should have one, such as key 10, came
    // back with null, AllSum would differ.
    if (!CheckNullFlag(4, record)) {
      TVldPartialTemporaryBLOBDescriptor descriptor{};
      std::vector<uint8_t> data;
      // The bytes are compared before they are handed back, and handed back before the exception,
      // so the comparison never sees released data.
      table->GetDirectBlobData(cursor, 4, cursor.CurrentRecordBuffer, descriptor, data);
      photoRead = data == photo;
      table->FreeDirectBlobData(cursor, 4, cursor.CurrentRecordBuffer, data);
      if (!photoRead) throw std::runtime_error("a photo read back other bytes in ours");
    }
    t.AllSum = FoldRow(t.AllSum, GetInt(record, id), GetInt(record, grp), GetInt(record, v),
                       std::string(text, strnlen(text, 17)), photoRead);
    ++t.AllRows;
  }
  table->CloseTable(cursor);

  // The temporary table, kept in memory as SQLite keeps its TEMP tables.
  TVldTemporaryDatabaseData temporary;
  BenchSession tempSession;
  temporary.ConnectSession(tempSession);
  BenchCursor scratch;
  scratch.Session = &tempSession;
  scratch.TableName = "S";
  // Set before the cursor is passed to FindOrCreateTableData, which receives it along with the
  // table name.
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
    // Created without indexes, so the appends maintain none; the index is built afterwards over
    // all rows, as on the SQLite side.
    s->CreateTable(scratch, fields, indexes, constraints);
  }
  s->OpenTable(scratch);
  scratch.Attach(*s);
  const int32_t k = Offset(*s, 0), sv = Offset(*s, 1);
  watch = Stopwatch();
  for (const int32_t key : w.TempKeys) {
    // No clearing is needed here: both fields of S are overwritten for every row.
    PutInt(scratch.CurrentRecordBuffer, k, 0, key);
    PutInt(scratch.CurrentRecordBuffer, sv, 1, ValueOf(key));
    if (!s->InsertRecord(scratch)) throw std::runtime_error("append refused in ours");
  }
  bool created = false;
  // The name of the index is returned by the call and used to find its ID; created is not read
  // afterwards.
  const std::string indexName = s->FindOrCreateIndex(scratch, {"K"}, {"ASC"}, {""}, created);
  scratch.CurrentIndexID = s->GetIndexManager()->GetIndexDefs().GetIndexDefByName(indexName)->ObjectID;
  scratch.BeforeFirst = true;
  scratch.AfterLast = false;
  while (s->GetRecordBuffer(scratch, grmNext) == grrOK) {
    t.TempSum = Fold(t.TempSum, GetInt(scratch.CurrentRecordBuffer, k), GetInt(scratch.CurrentRecordBuffer, sv));
    ++t.TempRows;
  }
  t.Temp = watch.Stop();
  s->CloseTable(scratch);
  temporary.DisconnectSession(tempSession);
  database.DisconnectSession(session);
  return t;
}

// --- SQLite -------------------------------------------------------------------------------------

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  // The message is read from the connection, which holds the text of its latest error. Callers
  // that step a statement pass SQLITE_ROW or SQLITE_DONE as the expected code.
  if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Owns one prepared statement and finalizes it at the end of the scope. Copying is forbidden
// because two owners would finalize the same statement. Each one must go before the connection
// does, since sqlite3_close refuses to close while statements remain; the inner blocks of
// RunSqlite see to that.
struct Statement {
  sqlite3_stmt* S = nullptr;
  // If preparing fails the constructor throws and the destructor does not run; nothing leaks,
  // since SQLite then leaves the pointer null.
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &S, nullptr), db); }
  ~Statement() { sqlite3_finalize(S); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

StepTimes RunSqlite(const Workload& w, const std::filesystem::path& dir) {
  StepTimes t;
  sqlite3* raw = nullptr;
  const std::string file = (dir / "rows.sqlite").string();
  // SQLite usually hands out a connection even when opening fails, and it has to be closed too;
  // closing a null one does nothing.
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + file);
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto exec = [&](const char* sql) { Check(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), db.get()); };
  exec("PRAGMA synchronous=OFF");
  // Takes effect only while the database is still empty, so it has to come before the first CREATE
  // TABLE.
  exec("PRAGMA page_size=4096");
  exec(("PRAGMA cache_size=" + std::to_string(kCachePages)).c_str());
  exec("PRAGMA temp_store=MEMORY");
  // The rows in a table of their own and the key in an index beside it, as
  // ours keeps them (an INTEGER PRIMARY KEY would make the key the row's
  // own address instead).
  exec("CREATE TABLE t(id INTEGER NOT NULL, grp INTEGER, v INTEGER, name TEXT, photo BLOB)");
  // Made before the rows, so every insert checks the key and maintains both indexes, as in ours.
  exec("CREATE UNIQUE INDEX t_id ON t(id)");
  exec("CREATE INDEX t_grp ON t(grp)");
  const std::vector<uint8_t> photo(kPhotoSize, 0x5A);

  Stopwatch watch;
  {
    exec("BEGIN");
    Statement insert(db.get(), "INSERT INTO t(id, grp, v, name, photo) VALUES(?, ?, ?, ?, ?)");
    char name[24];
    for (const int32_t key : w.InsertOrder) {
      sqlite3_bind_int(insert.S, 1, key);
      sqlite3_bind_int(insert.S, 2, GroupOf(key));
      sqlite3_bind_int(insert.S, 3, ValueOf(key));
      std::snprintf(name, sizeof name, "n%d", key);
      // SQLITE_STATIC means that SQLite keeps the pointer and copies nothing. That holds because
      // name is rewritten only in the next turn, after this row has been stepped and the statement
      // reset.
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
  t.Insert = watch.Stop();

  watch = Stopwatch();
  {
    // One transaction around all searches, so that SQLite does not take and release its read lock
    // for each of them.
    exec("BEGIN");
    Statement lookup(db.get(), "SELECT v FROM t WHERE id = ?");
    for (const int32_t key : w.Lookups) {
      sqlite3_bind_int(lookup.S, 1, key);
      Check(sqlite3_step(lookup.S), db.get(), SQLITE_ROW);
      t.FindSum = Fold(t.FindSum, key, sqlite3_column_int(lookup.S, 0));
      // A statement must be reset before new values can be bound to it.
      sqlite3_reset(lookup.S);
    }
    exec("COMMIT");
  }
  t.FindKey = watch.Stop();

  watch = Stopwatch();
  {
    // INDEXED BY makes preparing fail if the index cannot be used, so the step cannot quietly turn
    // into a scan of the whole table.
    Statement range(db.get(), "SELECT id, v FROM t INDEXED BY t_id WHERE id BETWEEN ? AND ? ORDER BY id");
    sqlite3_bind_int(range.S, 1, w.RangeLow);
    sqlite3_bind_int(range.S, 2, w.RangeHigh);
    int rc;
    while ((rc = sqlite3_step(range.S)) == SQLITE_ROW) {
      t.RangeSum = Fold(t.RangeSum, sqlite3_column_int(range.S, 0), sqlite3_column_int(range.S, 1));
      ++t.RangeRows;
    }
    // The loop ends on any code but SQLITE_ROW; this tells the normal end from an error halfway.
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Range = watch.Stop();

  watch = Stopwatch();
  {
    Statement filter(db.get(), "SELECT id, v FROM t WHERE v % 7 = 3");
    int rc;
    while ((rc = sqlite3_step(filter.S)) == SQLITE_ROW) {
      t.FilterSum = Mix(t.FilterSum, sqlite3_column_int(filter.S, 0), sqlite3_column_int(filter.S, 1));
      ++t.FilterRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Filter = watch.Stop();

  watch = Stopwatch();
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
    // The rowid orders equal keys by their appending, the same order as in ExpectedSums.
    Statement read(db.get(), "SELECT k, v FROM s INDEXED BY s_k ORDER BY k, rowid");
    int rc;
    while ((rc = sqlite3_step(read.S)) == SQLITE_ROW) {
      t.TempSum = Fold(t.TempSum, sqlite3_column_int(read.S, 0), sqlite3_column_int(read.S, 1));
      ++t.TempRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  t.Temp = watch.Stop();

  // Every row back, in key order.
  {
    Statement all(db.get(), "SELECT id, grp, v, name, photo FROM t INDEXED BY t_id ORDER BY id");
    int rc;
    while ((rc = sqlite3_step(all.S)) == SQLITE_ROW) {
      bool photoRead = false;
      if (sqlite3_column_type(all.S, 4) != SQLITE_NULL) {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(all.S, 4));
        // The length is compared first, so the copy of kPhotoSize bytes is made only when the
        // value has that many.
        photoRead = sqlite3_column_bytes(all.S, 4) == kPhotoSize && std::vector<uint8_t>(bytes, bytes + kPhotoSize) == photo;
        if (!photoRead) throw std::runtime_error("a photo read back other bytes in sqlite");
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(all.S, 3));
      t.AllSum = FoldRow(t.AllSum, sqlite3_column_int(all.S, 0), sqlite3_column_int(all.S, 1),
                         sqlite3_column_int(all.S, 2), text ? text : "", photoRead);
      ++t.AllRows;
    }
    Check(rc, db.get(), SQLITE_DONE);
  }
  return t;
}

// ----------------------------------------------------------------------------------------------------

void BM_TableDataVsSqlite(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  const StepTimes expected = ExpectedSums(rows);
  StepTimes ours, theirs;
  double oursPeak = 0, theirsPeak = 0;
  const auto steps = {&StepTimes::Insert, &StepTimes::FindKey, &StepTimes::Range, &StepTimes::Filter,
                      &StepTimes::Temp};
  // The first round is taken whole, sums included; later rounds only improve the times one step at
  // a time. The best times may therefore come from different rounds.
  auto keepFastest = [&](StepTimes& best, const StepTimes& run, bool first) {
    if (first) {
      best = run;
      return;
    }
    for (auto step : steps) vldbench::KeepFastest(best.*step, run.*step);
  };
  // Compares everything a run has read with the expected values. The exception ends the benchmark
  // through the catch below, so no figures are reported for wrong results.
  auto check = [&](const StepTimes& t, const char* side) {
    if (t.FindSum != expected.FindSum || t.RangeSum != expected.RangeSum || t.RangeRows != expected.RangeRows ||
        t.FilterSum != expected.FilterSum || t.FilterRows != expected.FilterRows || t.TempSum != expected.TempSum ||
        t.TempRows != expected.TempRows || t.AllSum != expected.AllSum || t.AllRows != expected.AllRows)
      throw std::runtime_error(std::string(side) + " read back other rows than it wrote");
  };
  for (auto _ : state) {
    try {
      for (int32_t round = 0, rounds = vldbench::Rounds(kRounds); round < rounds; ++round) {
        // A new directory for each round, so both sides start from an empty database; within a
        // round their files have different names.
        vldbench::ScratchDir dir("vld-tabledata-bench-");
        auto runOurs = [&] {
          vldbench::SideRun run;
          const StepTimes t =
              vldbench::RunInChild<StepTimes>([&] { return RunOurs(MakeWorkload(rows), dir.Path); }, run);
          // Checked before its times are considered, so a run with wrong rows never supplies a
          // fastest time.
          check(t, "ours");
          keepFastest(ours, t, round == 0);
          oursPeak = std::max(oursPeak, run.PeakMiB);
        };
        auto runSqlite = [&] {
          vldbench::SideRun run;
          const StepTimes t =
              vldbench::RunInChild<StepTimes>([&] { return RunSqlite(MakeWorkload(rows), dir.Path); }, run);
          check(t, "sqlite");
          keepFastest(theirs, t, round == 0);
          theirsPeak = std::max(theirsPeak, run.PeakMiB);
        };
        if (vldbench::OnlySide() == 'o') {
          runOurs();
        } else if (vldbench::OnlySide() == 's') {
          runSqlite();
        } else if (round % 2 == 0) {
          // Even rounds start with ours and odd ones with SQLite, so neither side always runs on a
          // machine warmed up by the other.
          runOurs();
          runSqlite();
        } else {
          runSqlite();
          runOurs();
        }
      }
    } catch (const std::exception& e) {
      // After reporting an error the benchmark loop has to be left; the return also skips the
      // counters.
      state.SkipWithError(e.what());
      return;
    }
  }
  // A time of zero gives a rate of 0 instead of a division by zero.
  auto rate = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  auto report = [&](const char* step, double count, const Timing& mine, const Timing& peer) {
    const std::string name(step);
    // With 100,000 rows in 0.5 s for ours and 1.0 s for SQLite, the rate is 200,000 and the ratio
    // 2.
    state.counters[name + "_ours/s"] = rate(count, mine.Wall);
    state.counters[name + "_ratio"] = vldbench::Ratio(peer.Wall, mine.Wall);
    state.counters[name + "_cpu_ratio"] = vldbench::Ratio(peer.Cpu, mine.Cpu);
  };
  const double n = rows;
  report("insert", n, ours.Insert, theirs.Insert);
  report("findkey", static_cast<double>(kLookups), ours.FindKey, theirs.FindKey);
  report("range", static_cast<double>(expected.RangeRows), ours.Range, theirs.Range);
  // Counts the rows tested, not the matches, because testing every row is the work of this step.
  report("filter", n, ours.Filter, theirs.Filter);
  report("temp", n, ours.Temp, theirs.Temp);
  state.counters["peak_MiB_ours"] = oursPeak;
  state.counters["peak_MiB_sqlite"] = theirsPeak;
}

// A single iteration, because the rounds inside already repeat the work. The time the library
// prints covers whole rounds with child processes and checks; the results are in the counters.
BENCHMARK(BM_TableDataVsSqlite)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
