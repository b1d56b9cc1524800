#pragma once
// TBmxResultSet: the relation that holds a query's result. Each row is the
// list of base record numbers, one per accessor of its evaluation context
// (context order), and a row's fields are copied from the base relations'
// records (or computed) when the row is read. So everything that walks
// relations walks a query result like a table. The one exception is a
// cache: the fill may keep the result records of its first rows as it
// makes them from the records it found (see Kept), and a read takes a
// kept row only while its base relations read as they did then.
//
// Rows live in one flat array of 32-bit numbers (row n at (n - 1) * width):
// filling, sorting and deleting allocate nothing per row beyond the
// array's growth.
//
// Deletions in any base relation keep the rows consistent: engine tables
// keep their record numbers dense by moving the last record into the
// deleted one's number, so every row on the deleted record goes and every
// row on the moved record follows it, in each relation of the result.
//
// A result over exactly one relation that may be modified is live: edits
// through it go to that relation through the context's primary accessor.
// Any other result is read-only (open flags 8).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenmox/sql/bmxqueryexecplan.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox::bmxsql {

// Where a result column's value comes from.
struct TBmxColumnOrigin {
  TCursorColumnKind Kind = qckData;
  // qckCalculated: evaluated against the result's context per row.
  std::unique_ptr<TBmxContextCalculation> Calculation;
  // qckData: the base relation's slot and its column number.
  uint16_t BaseRltnIdx = 0;
  int32_t BaseFieldNo = 0;
};
using TBmxColumnOrigins = std::vector<std::unique_ptr<TBmxColumnOrigin>>;

class TBmxResultSet : public TBmxRelation {
public:
  static constexpr int16_t TableLevel = 5;
  static constexpr int32_t Capacity = 100000;
  static constexpr int32_t PhysicalRecordNo = -9999;
  // Open flags of a result over several relations: no modification right.
  static constexpr uint16_t ReadOnlyFlags = 8;

  TBmxResultSet(TBmxLocalSession* session, std::string_view name);
  ~TBmxResultSet() override;

  // --- Set-up (by SQL execution) ------------------------------------------------------
  void SetContext(std::unique_ptr<TBmxDbContext> context);
  // Every accessor of the context reports deletions to RecordDeleted; the
  // read-lock set becomes the context's slots.
  void SetQueryExecutionPlan(std::unique_ptr<TBmxQueryExecutionPlan> plan);
  // One origin per column; lays the columns out one after the other.
  void SetSchema(TBmxColumnDefs& columns, TBmxColumnOrigins origins);
  // A native index text over the context's relations (or this relation's
  // own columns): 0, or -50 when an item names no result column (the later
  // items are still taken). An empty text clears the order.
  int16_t SetSortOrder(std::string_view orderText);
  // SetSortOrder through the expression compiler, whatever the text holds.
  int16_t CompileSortOrder(std::string_view orderText);
  // The sort items of an order text that names only this set's own
  // columns, as the query writes it ("{name.column}", "-" before one that
  // descends, "," between), read without the expression compiler: false
  // for any other text, and for a column no index can hold, which the
  // compiler reads (and refuses) as before.
  bool ReadOwnColumnOrder(std::string_view orderText, TLongIndexVector& order) const;
  void SetTopCount(int32_t count) { TopCount = count; }
  int32_t GetTopCount() const { return TopCount; }
  void SetFullTextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result);
  // Fills the rows from the plan: 0 or a negative error.
  int16_t Recalc();
  // While set, a fill of rows over several relations that keeps the plan's
  // order (no sort) hands each row to `found` as the plan finds it, with
  // the accessors still standing on the row's records, so that a caller
  // working through every row needs no second read of them; an answer of
  // false ends the fill there. GetRowsHanded tells whether the last fill
  // handed its rows so. With `keep` false the rows handed are not kept
  // (a caller that needs only some of them notes their record numbers,
  // GetHandedNumbers): such a fill leaves no rows, where a large join would
  // keep a number per relation for every row. With `oneRelation` a fill
  // of one relation's rows that does not keep them hands them too. A fill
  // that does not hand its rows keeps them all.
  void SetRowFound(std::function<bool(int32_t row)> found, bool keep = true, bool oneRelation = false) {
    RowFound = std::move(found);
    KeepHandedRows = keep;
    HandOneRelation = oneRelation;
  }
  bool GetRowsHanded() const { return RowsHanded; }
  // While a row is handed: its record numbers, one per relation of the
  // context (-1 where it has none).
  const int32_t* GetHandedNumbers() const { return HandedNumbers; }
  int32_t GetRowWidth() const { return Width; }
  // Puts the accessors on the records `numbers` (as GetHandedNumbers gave
  // them) and reads the row they make into `record`.
  int16_t ReadRowOf(const int32_t* numbers, TRecordBuffer record);
  // While set, a fill that walks its one relation whole in record order,
  // deciding each row on its record's bytes, with no sort and no TOP
  // count, hands each row to `write` as it finds it: the row's number in
  // the result (appended already), its record's number and the record's
  // bytes, which last until `write` returns. The result is live (it has
  // the relation's rights) from the first row on. `write` may write that
  // record and read the relation; the walk goes on from the next record,
  // so a row written is met once. An answer of false ends the fill there,
  // with the rows so far. GetRowsWritten tells whether the last fill
  // handed its rows so; any other fill hands none.
  void SetRowWriter(std::function<bool(int32_t row, int32_t recordNo, const uint8_t* bytes)> write) {
    RowWriter = std::move(write);
  }
  bool GetRowsWritten() const { return RowsWritten; }
  // While false, a fill keeps no records of its rows (see Kept): for a
  // caller that takes the rows' record numbers alone, as a DELETE does.
  void SetKeepRecords(bool keep) { KeepRecords = keep; }
  // The plan finds its rows in the sort order already (one relation
  // walked over an index that starts with the sort's columns).
  bool PlanDeliversSortOrder() const;

  // --- Queries ---------------------------------------------------------------------------
  TBmxDbContext* GetContext() const { return Context.get(); }
  TBmxQueryExecutionPlan* GetPlan() const { return Plan.get(); }
  TBmxAccessor* GetAccessor(uint16_t slot) const { return Context ? Context->GetAccessor(slot) : nullptr; }
  TBmxRelation* GetPrimaryBaseRelation() const;
  // The relation behind a qckData column, else nullptr.
  TBmxRelation* GetBaseRelation(int32_t column) const;
  TBmxColumnOrigin* GetColumnOrigin(int32_t column) const;
  // -10 outside the columns; 0 (slot 0, field = column) for a column that
  // is not qckData; 1 with the base slot and field otherwise.
  int16_t GetBaseFieldNo(int32_t column, uint16_t& slot, int32_t& field) const;
  int32_t GetPhysicalRecordNo() const { return PhysicalRecordNo; }
  const TLongIndexVector& GetSortOrder() const { return SortOrder; }
  // The first base record number of the row, -1 outside the rows.
  int32_t RecNoToBaseRecNo(int32_t row) const;
  // The base record number of row `row` for context position `position`.
  int32_t GetRowRecordNo(int32_t row, int32_t position) const;
  bool IsLive();
  void CheckLiveResultSet() {}

  // --- Rows ------------------------------------------------------------------------------
  // The result record from the accessors' current records: 0, or the
  // negated number of the last calculation that failed.
  int16_t GetRecord(TRecordBuffer record);
  int16_t PutRecord(TConstRecordBuffer record, TBmxBlobDataList* blobs);
  void RecordDeleted(TBmxAccessor& accessor, int32_t deletedRecordNo, int32_t movedRecordNo);
  int16_t CalcAggregatedRecordFields();
  void Clear();
  bool CompareSingleRecNo(int32_t rowA, int32_t rowB) const {
    return Rows[std::size_t(rowA - 1) * Width] < Rows[std::size_t(rowB - 1) * Width];
  }
  [[noreturn]] void NotYetImplemented();
  [[noreturn]] void Search() { NotYetImplemented(); }
  [[noreturn]] void Update() { NotYetImplemented(); }
  [[noreturn]] void RelationEmptied() { NotYetImplemented(); }

  // --- TBmxRelation ----------------------------------------------------------------------
  void ClearColumns() override;
  bool GetActive() override { return Active; }
  bool GetReadOnly() override;
  bool GetExclusive() override;
  std::string GetFullName() override { return Name; }
  std::string GetName() override { return Name; }
  int16_t GetFileVersion() override { return TableLevel; }
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override { return RowCount; }
  int32_t GetConstraintCount() override;
  TBmxCheckDef* GetConstraint(int32_t position) override;
  int32_t GetIntegrityRuleCount() override { return 0; }
  TBmxForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t InternalOpen(bool flag) override;
  void ColumnDefsLoaded() override;
  int16_t InternalClose() override;
  TBmxIndexFile* GetIndexFile(uint8_t) override { return nullptr; }
  [[noreturn]] void NewInd(uint8_t, std::string_view) override { NotYetImplemented(); }
  [[noreturn]] void RemoveInd(uint8_t) override { NotYetImplemented(); }
  int32_t GetBlobLength(int32_t column, int32_t block) override;
  int32_t GetMemoLength(int32_t column, int32_t block) override;
  int16_t ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                         std::string& text) override;
  int32_t GetBlobType(int32_t column, int32_t block) override;
  int16_t ReadBlobData(int32_t column, int32_t block, std::string& data) override;
  int16_t ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) override;
  int16_t Check(TBmxRelation*) override { return 0; }
  int16_t OpenForTranslate() override { return 0; }
  int16_t CloseForTranslate() override { return 0; }
  int16_t ClearDat() override;
  int16_t Flush(bool flag) override;
  [[noreturn]] int16_t Undo() override { NotYetImplemented(); }
  std::string GetBlobBaseDir(int32_t column) override;
  void GetBaseField(int32_t column, std::string& tableName, std::string& columnName) override;
  int32_t GetCapacity() override { return Capacity; }
  std::string GetPhysicalColumnName(int32_t column) override;
  int32_t FindColumnReference(std::string_view columnName) override;
  void GetIDIndexVector(TLongIndexVector& vector) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t recordNo) override;
  int32_t GetPrevRecordNo(int32_t recordNo) override;
  int32_t GetLastRecordNo() override;
  [[noreturn]] int16_t SetAutoNum(TRecordBuffer) override { NotYetImplemented(); }
  [[noreturn]] int16_t AdjustRecordId(TRecordBuffer) override { NotYetImplemented(); }
  int16_t CancelAutoNum(int32_t recordId) override;
  int16_t ReadRecord(int32_t recordNo, TRecordBuffer record) override;
  bool ReadMayFail() const override;
  int16_t InitRecord(TRecordBuffer record) override;
  int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) override;
  int16_t ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                        int32_t recordNo) override;
  int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) override;
  int16_t BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) override;
  int32_t ReadNextRecordId() override { return 0; }
  int16_t WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) override;
  int16_t WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) override;
  int16_t WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) override;
  [[noreturn]] void DoGetLinkString(int32_t, std::u16string&) override { NotYetImplemented(); }
  int16_t GetFullTextIndexNo(std::string_view) override { return 0; }
  [[noreturn]] int16_t SearchFullText(std::u16string_view, std::string_view, TBmxFulltextResult*, int16_t,
                                      const TBmxProgressFunc&) override {
    NotYetImplemented();
  }
  [[noreturn]] int16_t NetUsers() override { NotYetImplemented(); }
  int16_t CountReadLocks() override;
  int16_t CountWriteLocks() override;
  int16_t CheckUpdate() override;
  [[noreturn]] int16_t CheckRead() override { NotYetImplemented(); }
  int16_t CheckWrite() override;
  int16_t CheckExclusive() override;
  int16_t WaitRead() override;
  int16_t WaitWrite() override;
  void EndRead() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t recordNo, IRelationListener* listener) override;
  int16_t SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) override;
  int16_t EndEdit(int32_t recordNo) override;
  [[noreturn]] int16_t UpdateTable(int64_t, int32_t, int16_t) override { NotYetImplemented(); }

private:
  // The primary relation, or nullptr; its accessor, or nullptr.
  TBmxRelation* Primary() const { return GetPrimaryBaseRelation(); }
  TBmxAccessor* PrimaryAccessor() const { return Context ? Context->GetPrimaryAccessor() : nullptr; }
  // The base record number of the row for the primary accessor, or -1.
  int32_t PrimaryRecNo(int32_t row) const;
  // The base relation and field of a column for the blob operations; false
  // for a column that has none.
  bool BaseOf(int32_t column, TBmxRelation*& relation, int32_t& field) const;
  void InstallNotifications(bool on);
  void AppendRow(const int32_t* numbers) { Rows.insert(Rows.end(), numbers, numbers + Width); ++RowCount; }
  // Positions the accessors on the row's records (no record for 0 or less).
  // With `known` the records are known to be there (the row is kept and
  // the relations of its records unchanged since the fill found them).
  void PositionRow(int32_t row, bool known = false);
  void PositionNumbers(const int32_t* numbers, bool known = false);
  // Lets the base relations read the records of the rows from `row` on in
  // one go: the rows are most often read in turn.
  void ReadRowsAhead(int32_t row);
  int16_t RecordEngineError(const EBmxEngine& e);
  // The columns copied from base records, made once for a result record
  // size and kept until the schema, the context (its stamp) or the base
  // relations change: per base accessor the columns it gives, those stored
  // alike (same type and data size) as plain byte copies.
  struct TColumnCopy {
    int32_t Column = 0;
    int32_t BaseField = 0;
    // A plain copy: Size bytes from From to To; the null bytes at FromNull
    // and ToNull (-1: none).
    bool Plain = false;
    uint32_t From = 0, To = 0, Size = 0;
    int32_t FromNull = -1, ToNull = -1;
  };
  // Plain copies of columns that lie one after the other in both records,
  // flag bytes between them included, as one move.
  struct TCopyRun {
    uint32_t From = 0, To = 0, Size = 0;
  };
  struct TCopySource {
    TBmxAccessor* Accessor = nullptr;
    TBmxRelation* Base = nullptr;
    int32_t BaseRecordSize = 0;
    std::vector<TColumnCopy> Columns;
    // Made from Columns: the moves of the plain ones, their flag bytes
    // (set after the moves), and the columns that take CopyField's way.
    std::vector<TCopyRun> Runs;
    std::vector<TColumnCopy> Flags;
    std::vector<TColumnCopy> Others;
  };
  struct TCopyPlan {
    bool Made = false;
    std::size_t RecordSize = 0;
    const TBmxDbContext* Context = nullptr;
    uint64_t Stamp = 0;
    std::vector<TCopySource> Sources;
    // Columns computed per row.
    std::vector<int32_t> Calculated;
  } CopyPlan;
  void MakeCopyPlan(std::size_t recordSize);
  // The way back of PutRecord, made once for a result record size and a
  // primary record size and kept as long as the copy plan: per column of
  // the primary relation the base field, the result's flag byte, and for
  // columns stored alike the bytes CopyField would move.
  struct TPutColumn {
    int32_t Column = 0;
    int32_t BaseField = 0;
    int32_t Flag = 0;
    bool Nullable = false;
    bool Plain = false;
    uint32_t From = 0, To = 0, Size = 0;
    int32_t FromNull = -1, ToNull = -1;
  };
  struct TPutPlan {
    bool Made = false;
    std::size_t RecordSize = 0;
    std::size_t TargetSize = 0;
    const TBmxDbContext* Context = nullptr;
    uint64_t Stamp = 0;
    const TBmxRelation* Base = nullptr;
    int32_t BaseRecordSize = 0;
    int32_t BaseColumnCount = 0;
    std::vector<TPutColumn> Columns;
  } PutPlan;
  void MakePutPlan(TBmxRelation& base, std::size_t recordSize, std::size_t targetSize);
  bool PutPlanHolds(TBmxRelation& base, std::size_t recordSize, std::size_t targetSize);
  // The steps of Recalc, over what one fill works with.
  struct TFill;
  bool FillKeyLess(TFill& f, const uint8_t* a, const uint8_t* b);
  // Offers the row of `numbers`, whose key is in the fill's key, to the
  // heap of the TOP best rows: false when memory runs out.
  bool OfferTop(TFill& f, const int32_t* numbers);
  // The walks of one relation over its records' bytes: 1 done, 0 when the
  // plan is not of that kind, else a negative error.
  int16_t ScanFill(TFill& f);
  // The plan's walk: every row appended, handed, offered or sorted; 0 or a
  // negative error.
  int16_t WalkFill(TFill& f);
  // The rows kept by the heap, or those of the sort, in their order.
  void EmitSorted(TFill& f);
  // Ends the sort and the read, and leaves the accessors on no record.
  void EndFill(TFill& f);
  // Puts the columns `source` gives into `record`, from its base record's
  // bytes.
  void CopySourceColumns(const TCopySource& source, const uint8_t* bytes, TRecordBuffer record);
  // Whether every column of a row is a copy of a column of the one
  // relation of the context (none computed), so that a record's bytes
  // make the row.
  bool CopiesOneRelation(TRecordBuffer record);
  // Whether the plan still describes the base relations.
  bool CopyPlanHolds(std::size_t recordSize);

  TBmxLocalSession* Session;
  std::string Name;
  int32_t TopCount = 0;
  std::function<bool(int32_t row)> RowFound;
  bool KeepHandedRows = true;
  bool HandOneRelation = false;
  const int32_t* HandedNumbers = nullptr;
  bool RowsHanded = false;
  std::function<bool(int32_t row, int32_t recordNo, const uint8_t* bytes)> RowWriter;
  bool RowsWritten = false;
  bool KeepRecords = true;
  TBmxColumnOrigins Origins;
  std::unique_ptr<TBmxDbContext> Context;
  std::unique_ptr<TBmxQueryExecutionPlan> Plan;
  TLongIndexVector SortOrder{};
  bool Active = false;
  // Row n (from 1) is Rows[(n - 1) * Width .. n * Width).
  std::vector<int32_t> Rows;
  int32_t Width = 0;
  int32_t RowCount = 0;
  // The result records of the first rows as the fill made them, kept while
  // every base relation they come from reads as it did then (the marks of
  // its records): such a row is read from here, not from its base records
  // again. At most kKeptBytes of them.
  static constexpr std::size_t kKeptBytes = std::size_t(2) << 20;
  std::vector<uint8_t> Kept;
  int32_t KeptRows = 0;
  std::size_t KeptSize = 0;
  // The marks of the copy plan's sources, in its order.
  std::vector<TRecordsMark> KeptMarks;
  void DropKept();
  // Whether the fill can keep its rows' records: their marks taken.
  bool BeginKeep();
  // Keeps the record of the row just appended (its accessors on it, or
  // the bytes of its one base record): false when it is not kept.
  bool KeepRow(const uint8_t* bytes);
  // The marks still hold: else the rows kept are dropped.
  bool KeptHold();
  // The row read last and the first row after those last read ahead.
  int32_t LastReadRow = 0;
  int32_t RowsAheadEnd = 0;
  int32_t RowsAheadWant = 8;
  std::vector<int32_t> AheadNumbers;
  TBmxRltnIdxSet ReadLockSet;
};

}  // namespace brenmox::bmxsql
