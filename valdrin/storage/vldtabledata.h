#pragma once
// The shared state of one open table: one object per table and open
// database, shared by every cursor of every session of the process. It owns
// the table's field, constraint, index and record managers, keeps the list
// of attached cursors and does what disk, temporary and in-memory tables
// share: managers made from definitions, renaming, emptying, index upkeep,
// record counts and record numbers of a cursor (also through a restricted
// view), stepping a cursor, Locate and FindKey, and the search under
// conditions that all of these go through (vldtablesearch.cpp).
//
// Record numbers seen by cursors count from 1; -1 means none. Every public
// operation that reads or changes shared state takes the table's lock, the
// database data's critical section (re-entrant). A search keeps the
// cursor's position saved, so a failed search leaves the cursor where it
// was.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {

class TVldBaseConstraintManager;
class TVldBaseFieldManager;
class TVldBaseIndexManager;
class TVldBaseRecordManager;
class TVldBlobValueStream;
class TVldDatabaseData;
class TVldIndex;
class TVldPageManager;
class TVldStream;
struct TVldSearchContinuation;
struct TVldKeptScanPlan;

namespace vldbtree {
class TVldKeyPath;
}
namespace vldbaseengine {
class TVldRecordBitmap;
}

// The session a cursor works for; the engine's own (-2) without a cursor.
int32_t CursorSessionID(const TVldCursor* Cursor);

class TVldTableData {
public:
  // Joins the database's table data list under its lock.
  TVldTableData(TVldDatabaseData& DatabaseData, std::string_view TableName);
  // Frees the field, index, constraint and record managers, then leaves the
  // list under the database's lock.
  virtual ~TVldTableData();
  TVldTableData(const TVldTableData&) = delete;
  TVldTableData& operator=(const TVldTableData&) = delete;

  // The table's lock is its database's critical section.
  void Lock();
  void Unlock();

  // --- managers and definitions
  virtual void CreateRecordManager() = 0;
  // Numbers the definitions and gives the field manager a copy, with its
  // offsets and autoincrement values; the kinds of table make the manager
  // object first.
  virtual void CreateFieldManager(TVldFieldDefs& FieldDefs);
  virtual void CreateIndexManager(TVldIndexDefs& IndexDefs);
  // 30058 for a foreign key or an unknown kind.
  virtual void CreateConstraintManager(TVldConstraintDefs& ConstraintDefs);
  virtual void InitCursor(TVldCursor& Cursor);
  virtual void ApplyChanges(int32_t Session, bool InTransaction);
  virtual void CancelChanges(int32_t Session, bool InTransaction);
  void FillDefsByObjectId(TVldMetaObjectDefs& Defs);
  // The memory record size; 10131 for a table without fields (unless the
  // design mode is on).
  int32_t GetRecordBufferSize() const;

  // --- table operations
  virtual void CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                           TVldConstraintDefs& ConstraintDefs) = 0;
  // 20017 while cursors are attached (unless IgnoreOpenCursors).
  virtual void DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors);
  virtual void EmptyTable(TVldCursor* Cursor);
  // 10150 while cursors are attached.
  virtual void RenameTable(const std::string& NewName, TVldCursor* Cursor);
  virtual void OpenTable(TVldCursor& Cursor);
  virtual void CloseTable(TVldCursor& Cursor);
  // 30343 for an unknown field, 30344 for a name taken.
  virtual void RenameField(const std::string& OldName, const std::string& NewName);
  virtual void AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor);
  virtual void DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor);
  void EmptyIndex(int32_t IndexObjectNo, int32_t Session);
  void EmptyAllIndexes(int32_t Session);
  void DeleteAllIndexes(TVldCursor* Cursor);
  // The name of an index over the columns, made temporary when none
  // exists. 10324 when the answered index has no definition.
  std::string FindOrCreateIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                                const TVldStringList& DescendingMarks, const TVldStringList& CaseMarks,
                                bool& Created);
  bool IndexExists(TVldCursor& Cursor, const TVldStringList& FieldNames, const TVldStringList& DescendingMarks,
                   const TVldStringList& CaseMarks);
  bool IsUniqueConstraintFailed(int32_t Session, int32_t IndexObjectNo, const void* RecordBuffer,
                                const void* OldRecordBuffer, bool IsInsert, const TVldPageItemID& RecordID);

  // --- bitmap numbers
  virtual int64_t GetBitmapRecordCount(int32_t Session) = 0;
  virtual int64_t GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) = 0;
  virtual TVldPageItemID GetRecordIDByBitmapRecNo(int64_t RecNo) = 0;

  // --- BLOBs
  virtual void ClearBlobsCacheInRecordBuffer(void* RecordBuffer);
  virtual void WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo, TVldBlobValueStream& Stream) = 0;
  virtual void ClearBLOBFieldInRecordBuffer(void* RecordBuffer, int32_t FieldNo);
  virtual void ClearBLOBFieldsInRecordBuffer(void* RecordBuffer);
  // The stream for the field of the cursor's record (see TVldTableServices).
  virtual std::unique_ptr<TVldStream> InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB, int32_t FieldNo,
                                                               TVldBLOBOpenMode OpenMode) = 0;
  // The field's stored bytes and their header; a null field gives a zeroed
  // descriptor and no bytes.
  virtual void GetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                                 TVldPartialTemporaryBLOBDescriptor& Descriptor, std::vector<uint8_t>& Data) = 0;
  virtual void SetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                                 const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                 const std::vector<uint8_t>& Data) = 0;
  virtual void FreeDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                                  std::vector<uint8_t>& Data) = 0;

  // --- rows (the cursor's current record buffer and identifier)
  virtual bool InsertRecord(TVldCursor& Cursor) = 0;
  virtual bool DeleteRecord(TVldCursor& Cursor) = 0;
  virtual bool UpdateRecord(TVldCursor& Cursor) = 0;

  // --- stepping, counts, record numbers
  virtual TVldGetRecordResult GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode);
  // 10272 without an expression.
  virtual bool Locate(TVldCursor& Cursor, TVldExpression* Expression);
  virtual bool FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition);
  // The record whose key in the unique index IndexID (an object id) is the
  // whole of Key (a key buffer of the cursor), looked up in that index
  // alone whatever the cursor's order, and read into Buffer (a record
  // buffer of the cursor): grrOK when the cursor's view shows it (its
  // range and filters tested on it), grrEOF when there is none or the view
  // hides it, grrError when the index is gone or is no unique one, the view
  // is a DISTINCT one, or the record cannot be read. The cursor does not
  // move. KeyDecidesSQLFilter: the caller knows that the cursor's SQL filter
  // asks nothing but this key, which is then not tested again.
  virtual TVldGetRecordResult ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID, const void* Key,
                                                    void* Buffer, bool KeyDecidesSQLFilter);
  // Every record of the table, in the store's order, read into Buffer (a
  // record buffer of the cursor) and handed to Visit with its record id,
  // which returns false to stop: the records a unique-key lookup with KeyDecidesSQLFilter would
  // find. grrOK when walked, grrError when the cursor's view hides records
  // by more than its SQL filter (a range, DISTINCT, a filter expression or
  // callback). The cursor does not move.
  virtual TVldGetRecordResult ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                              const std::function<bool(const TVldPageItemID&)>& Visit);
  // Every record of the cursor's view under its SQL filter alone, found by
  // one search from the start in the store's order that reads each record
  // once: Visit gets each record and the size of its buffer (valid during
  // the call) in the order of the view. grrOK when searched;
  // grrError, with nothing visited, when the view hides records by more
  // than its SQL filter, walks an index, or its search would go through an
  // index range (the cursor's own steps read the view then). The cursor
  // does not move.
  virtual TVldGetRecordResult ReadFilteredRecords(TVldCursor& Cursor, const std::function<void(const void*, int32_t)>& Visit);
  // Whether the records may have changed since a stamp taken earlier: the
  // store's change counter and its record count (the append-only temporary
  // store counts its appends only in the latter).
  struct TRecordsStamp {
    int32_t Changes = 0;
    int64_t Records = 0;
    bool operator==(const TRecordsStamp&) const = default;
  };
  TRecordsStamp GetRecordsStamp() const;
  // The records that grmNext would read in turn from the cursor's record,
  // for a view worked out as a bitmap in the store's order, a view whose
  // last step left a search to go on from its record, or for a cursor
  // with no restriction walked in an index's order (and, of a temporary
  // table, in the store's order): up to Max of
  // them, their ids into IDs and their bytes into Buffers (record buffers
  // of the cursor), a record page once for the records next to each other
  // on it. The number read; 0 for any other view, for a cursor before the
  // first record or past the last, or when the table is locked. The cursor
  // does not move.
  virtual size_t ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max);
  // The records RecordIDs into Buffers (record buffers of the cursor) as
  // grmCurrent reads each, whatever the cursor's view, under the table's
  // lock: how many were read before the first that is not there. For
  // tables whose records need no lock of the file (in-memory and
  // temporary tables); the cursor does not move.
  size_t ReadRecordsAt(TVldCursor& Cursor, const TVldPageItemID* RecordIDs, size_t Count, void* const* Buffers);
  // Of an unrestricted cursor walked in an index's order: the records
  // grmNext would read in turn, as ReadViewAhead gives them, the cursor's
  // index position cache left on the last one read.
  size_t ReadIndexAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max);
  // The number of records a restricted view shows when its bitmap holds
  // them already, else -1 (nothing is worked out for it).
  int64_t KnownViewCount(TVldCursor& Cursor);
  // How the cursor's view is walked (TVldStoreWalk).
  TVldStoreWalk StoreWalkState(TVldCursor& Cursor);
  // Such a walk goes on from the cursor's record after Changes changes of
  // the table since its last read, each a record its caller rewrote in
  // place (none added, removed or moved, none ahead of the walk touched);
  // false, with nothing changed, for any other view or when the table's
  // change counter moved by other than Changes.
  bool ResumeStoreWalk(TVldCursor& Cursor, int32_t Changes);
  // FindKey and the read of the record found into the cursor's current
  // buffer under one hold of the table: grrEOF when no record has the key.
  virtual TVldGetRecordResult FindKeyAndRead(TVldCursor& Cursor, TVldSearchCondition SearchCondition);
  int64_t GetRecordCount(TVldCursor& Cursor);
  virtual void SetRecNo(TVldCursor& Cursor, int64_t RecNo);
  virtual int64_t GetRecNo(TVldCursor& Cursor);
  virtual void InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) = 0;
  virtual int64_t InternalGetRecNo(TVldCursor& Cursor) = 0;
  virtual int64_t InternalGetRecordCount(TVldCursor& Cursor) = 0;
  virtual int64_t LastAutoincValue(int32_t FieldNo, TVldBaseSession& Session);
  // Undoes what the session's rolled-back transaction left in memory:
  // outdated temporary indexes of the session's cursors are rebuilt.
  virtual void Rollback(int32_t SessionID);
  // Called by the commit of SessionID before its changes are applied:
  // whatever the table keeps in memory for that transaction is written
  // into it now, so that it joins the same all-or-nothing unit.
  virtual void BeforeCommit(int32_t SessionID) { (void)SessionID; }

  // --- visibility and stepping (no lock of their own)
  bool IsRecordInRange(TVldCursor& Cursor);
  bool IsRecordInDistinct(TVldCursor& Cursor);
  // TestSQLFilter false: the SQL filter is taken to hold.
  bool IsRecordVisible(TVldCursor& Cursor, bool TestSQLFilter = true);
  // 10015 / 10380 / 10016 without record manager, index manager or buffer.
  void InternalGetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                               TVldIndexPositionCache* PositionCache, int32_t ChangeCounter);
  TVldGetRecordResult InternalFindOrGetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode, bool CollectAll);
  // The record a search has just put Cursor on, read into its buffer as
  // GetRecordBuffer(grmCurrent) reads it; a view of every record asks
  // nothing but the record manager.
  TVldGetRecordResult ReadFoundRecord(TVldCursor& Cursor);
  // The record manager's grmCurrent read of RecordID into Buffer.
  TVldGetRecordResult ReadRecord(int32_t Session, const TVldPageItemID& RecordID, void* Buffer);

  // --- record bitmaps
  // The cursor's engine bitmap, made on first use.
  vldbaseengine::TVldRecordBitmap& CursorBitmap(TVldCursor& Cursor);
  bool InitRecordBitmap(vldbaseengine::TVldRecordBitmap& Bitmap, int32_t IndexID);
  // -1 when the number does not fit 64 bits.
  int64_t GetBitmapRecNoByIndexPosition(int32_t IndexID, const vldbtree::TVldKeyPath& Position);
  void GetIndexPositionByBitmapRecNo(int32_t IndexID, vldbtree::TVldKeyPath& Position, int64_t RecNo);
  // 20253 when the index cannot place a record that was read.
  bool GetIndexPositionByRecordID(int32_t Session, int32_t IndexID, vldbtree::TVldKeyPath& Position,
                                  const TVldPageItemID& RecordID);
  void GetRecordIDByIndexPosition(int32_t Session, int32_t IndexID, const vldbtree::TVldKeyPath& Position,
                                  TVldPageItemID& RecordID);
  void RefreshCursorRecordBitmap(TVldCursor& Cursor);
  void BuildCursorRecordBitmap(TVldCursor& Cursor);
  bool FindRecordByBitmapScan(int32_t Session, bool Restart, bool Forward, const TVldPageItemID& FromRecordID,
                              TVldPageItemID& FoundRecordID, vldbaseengine::TVldRecordBitmap& Bitmap,
                              int32_t IndexID);
  // Shows or hides the cursor's current record in its active bitmap by its
  // visibility.
  void UpdateCursorBitmapForRecord(TVldCursor& Cursor);
  // Every record of the cursor's restricted view in store order, listed
  // from its record bitmap (built when it is not) without reading a
  // record or moving the cursor. False, with nothing listed, when the
  // view is not one a bitmap in store order can hold (no restriction,
  // DISTINCT, a bitmap in index order or too large): the caller steps.
  // A caller that works through the view a part at a time asks for at
  // most Max records, and for each further part gives the last record of
  // the part before as After: that part comes from the same bitmap, never
  // from one built again (false when it was dropped or has gone out of
  // date since).
  virtual bool ListViewRecords(TVldCursor& Cursor, std::vector<TVldPageItemID>& RecordIDs,
                               size_t Max = SIZE_MAX, const TVldPageItemID* After = nullptr);

  // --- search under conditions (vldtablesearch.cpp)
  bool FindRecord(TVldCursor& Cursor, TVldExpression* Expression, const TVldScanSearchCondition* KeyCondition,
                  bool Restart, bool Forward, TVldPageItemID* RecordID, vldbaseengine::TVldRecordBitmap* Bitmap,
                  bool CollectAll);
  void PrepareConditions(TVldCursor& Cursor, TVldScanSearchConditionArray& Conditions,
                         const TVldScanSearchCondition* KeyCondition, TVldExpression* Expression, bool Forward);
  void OptimizeSearchConditions(TVldScanSearchConditionArray& Conditions, bool& Incompatible);
  void MergeAndCheckSearchConditionsCompatibility(TVldScanSearchCondition& Condition1,
                                                  TVldScanSearchCondition& Condition2, bool& Incompatible,
                                                  bool& Merged);
  bool IsEqualConditions(const TVldScanSearchCondition& Condition1, const TVldScanSearchCondition& Condition2);
  void RemoveDuplicateConditions(TVldScanSearchConditionArray& Conditions);
  // A search that restarts scans from the start, so its scan is costed
  // from there and not from the record the cursor stands on.
  void ChooseScanConditions(int32_t Session, TVldScanSearchConditionArray& Conditions, int32_t CurrentIndex,
                            const TVldPageItemID& CurrentRecordID, bool Forward, bool FilterCallback,
                            int32_t& Cond1, int32_t& Cond2, bool Restart = false);
  bool ChooseScanConditionsByHeuristics(TVldScanSearchConditionArray& Conditions, int32_t CurrentIndex,
                                        int32_t& Cond1, int32_t& Cond2);
  void ChooseScanConditionsWithMinScanCost(int32_t Session, TVldScanSearchConditionArray& Conditions,
                                           int32_t CurrentIndex, const TVldPageItemID& CurrentRecordID,
                                           bool FilterCallback, int32_t& Cond1, int32_t& Cond2,
                                           bool Restart = false);
  bool IsIndexUnique(int32_t IndexObjectNo);
  bool IsRecordMatchCondition(const TVldScanSearchCondition& Condition, const void* RecordBuffer);
  bool IsRecordMatchConditions(TVldScanSearchConditionArray& Conditions, int32_t Skip1, int32_t Skip2,
                               TVldCursor* FilterCursor, void* RecordBuffer, const TVldPageItemID& RecordID);
  bool NeedToCheckOtherConditions(TVldScanSearchConditionArray& Conditions, int32_t Skip1, int32_t Skip2,
                                  bool FilterCallback);

  // --- parts
  const std::string& GetTableName() const { return TableName; }
  TVldDatabaseData& GetDatabaseData() const { return DatabaseData; }
  TVldPageManager* GetPageManager() const { return PageManager; }
  TVldBaseFieldManager* GetFieldManager() const { return FieldManager.get(); }
  TVldBaseIndexManager* GetIndexManager() const { return IndexManager.get(); }
  TVldBaseConstraintManager* GetConstraintManager() const { return ConstraintManager.get(); }
  TVldBaseRecordManager* GetRecordManager() const { return RecordManager.get(); }
  const std::vector<TVldCursor*>& GetCursors() const { return Cursors; }
  bool GetInMemoryStorage() const { return InMemoryStorage; }
  // Whether any field is a BLOB.
  bool HasBlobFields() const;

  bool RepairOnOpen = false;

  // The scan strategies and what they share, for vldtablesearch.cpp.
  struct TScan;

protected:
  // The records RecordIDs into Buffers as grmCurrent reads each: how many
  // were read before the first that is not there.
  virtual size_t ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                                 void* const* Buffers);

protected:
  // Frees the managers in the destructor's order; for kinds of table whose
  // page manager goes before the base destructor runs.
  void FreeManagers();
  // A field manager of the base class in place of the old one.
  void ReplaceFieldManager();
  void RequireRecordManager(int32_t Code) const;
  // Whether the bitmap numbers 0 to the record count - 1 are exactly the
  // table's records, so that a view of every record is every bit.
  virtual bool GetDenseBitmapNumbers() { return false; }

  TVldPageManager* PageManager = nullptr;
  TVldDatabaseData& DatabaseData;
  std::string TableName;
  std::unique_ptr<TVldBaseFieldManager> FieldManager;
  std::unique_ptr<TVldBaseConstraintManager> ConstraintManager;
  std::unique_ptr<TVldBaseIndexManager> IndexManager;
  std::unique_ptr<TVldBaseRecordManager> RecordManager;
  std::vector<TVldCursor*> Cursors;
  bool InMemoryStorage = false;

private:
  bool FindRecordByScan(TScan& Scan);
  bool KeptIndexesExist(const TVldKeptScanPlan& Plan);
  bool ContinuationFits(const TVldSearchContinuation& Continuation, TVldCursor& Cursor, bool Forward);
  bool ContinueSearch(TVldCursor& Cursor, TVldSearchContinuation& Continuation, TVldPageItemID& Found);
  // ReadViewAhead of a restricted view without a bitmap whose last step
  // left a continuation: the records its next steps would find, the
  // continuation moved on to the last of them.
  size_t ContinueSearchAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max);
  bool FindRecordByScanWithoutCondition(TScan& Scan);
  // A search from the start in store order whose conditions hold only
  // where a field equals one of a few fixed keys: the records of each key
  // found through an index on the field, tested and shown in the bitmap,
  // which then holds the view. False, with nothing done, when no such
  // conditions or no index serve or the keys are too many for the table;
  // Found then answers as the search.
  bool FindRecordByIndexKeys(TScan& Scan, bool& Found);
  bool FindRecordByScanWithConditionAndConditionIndex(TScan& Scan);
  // FindKey's equality on the cursor's own index when every record is in
  // its view: the index's first entry of the key, as the general search
  // would choose and find it.
  bool FindKeyInCurrentIndex(TVldCursor& Cursor, const TVldScanSearchCondition& Condition, TVldPageItemID& Found);
  bool FindRecordByScanWithConditionAndWithoutCurrentIndex(TScan& Scan);
  bool FindRecordByScanWithConditionAndNonConditionIndex(TScan& Scan);
  // Steps through the cursor's view from its start without moving the
  // cursor, until Visit answers false; the number of records visited.
  // Serves counts and record numbers of a view whose bitmap is too large.
  int64_t WalkView(TVldCursor& Cursor, const std::function<bool(const TVldPageItemID&)>& Visit);
  void RebuildTemporaryIndexes(int32_t Session);
};

// Holds the table's lock for a scope.
class TVldTableGuard {
public:
  explicit TVldTableGuard(TVldTableData& Table) : Table(&Table) { Table.Lock(); }
  // Takes nothing when the caller holds the lock already, for longer than
  // the scope (the rows of one statement).
  TVldTableGuard(TVldTableData& Table, bool Held) : Table(Held ? nullptr : &Table) {
    if (!Held) Table.Lock();
  }
  ~TVldTableGuard() {
    if (Table) Table->Unlock();
  }
  TVldTableGuard(const TVldTableGuard&) = delete;
  TVldTableGuard& operator=(const TVldTableGuard&) = delete;

private:
  TVldTableData* Table;
};

// A cursor's position (its two flags and its record) saved for a scope, as
// SavePosition keeps it, without a block of its own; Restore puts it back.
class TVldSavedPosition {
public:
  explicit TVldSavedPosition(TVldCursor& Cursor)
      : Cursor(Cursor), BeforeFirst(Cursor.BeforeFirst), AfterLast(Cursor.AfterLast), RecordID(Cursor.CurrentRecordID) {}
  TVldSavedPosition(const TVldSavedPosition&) = delete;
  TVldSavedPosition& operator=(const TVldSavedPosition&) = delete;
  void Restore() {
    Cursor.BeforeFirst = BeforeFirst;
    Cursor.AfterLast = AfterLast;
    Cursor.CurrentRecordID = RecordID;
  }

private:
  TVldCursor& Cursor;
  bool BeforeFirst;
  bool AfterLast;
  TVldPageItemID RecordID;
};

// A record buffer of the cursor's size for a scope.
class TVldScratchRecord {
public:
  explicit TVldScratchRecord(TVldCursor& Cursor) : Cursor(Cursor), Buffer(Cursor.AllocateRecordBuffer()) {}
  ~TVldScratchRecord() { Cursor.FreeRecordBuffer(Buffer); }
  TVldScratchRecord(const TVldScratchRecord&) = delete;
  TVldScratchRecord& operator=(const TVldScratchRecord&) = delete;
  void* Get() const { return Buffer; }

private:
  TVldCursor& Cursor;
  void* Buffer;
};

}  // namespace valdrin
