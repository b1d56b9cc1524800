#pragma once
// The index of one table as the engine sees it; the B-tree record index is
// its only kind. An index owns a copy of its definition and knows the index
// manager that keeps it in step with the table's records.
//
// Callers hold the table data's lock around every call.

#include <cstdint>
#include <functional>
#include <memory>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {

class TVldBaseIndexManager;
class TVldRecordBitmap;
class TVldCursor;

// A position of a record in an index, made and compared by the index.
class TVldIndexPosition {
public:
  virtual ~TVldIndexPosition() = default;
};

// The state an index keeps between the steps of one record search.
class TVldIndexSearchInfo {
public:
  virtual ~TVldIndexSearchInfo() = default;
  // The kind of index the state belongs to, told apart without a run-time
  // type lookup on every search: each kind names a tag of its own.
  const void* GetKind() const { return Kind; }

protected:
  explicit TVldIndexSearchInfo(const void* kind = nullptr) : Kind(kind) {}

private:
  const void* Kind;
};

class TVldIndex {
public:
  // The index keeps its own copy of IndexDef (when given) and uses
  // IndexManager (may be nil) without owning it.
  explicit TVldIndex(TVldBaseIndexManager* IndexManager, const TVldIndexDef* IndexDef = nullptr);
  virtual ~TVldIndex();
  TVldIndex(const TVldIndex&) = delete;
  TVldIndex& operator=(const TVldIndex&) = delete;

  // Both take a copy of IndexDef as the index's definition; the kinds of
  // index add the building (from the cursor's table) and the opening.
  virtual void CreateIndex(TVldCursor* Cursor, const TVldIndexDef& IndexDef);
  virtual void DropIndex(int32_t Session) = 0;
  virtual void EmptyIndex(int32_t Session) = 0;
  virtual void OpenIndex(const TVldIndexDef& IndexDef);
  virtual void RebuildTemporaryIndex(TVldCursor* Cursor) = 0;
  virtual void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                               TVldIndexPositionCache* PositionCache, int32_t ChangeCounter) = 0;
  virtual void GetClosestRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                                      TVldIndexPositionCache* PositionCache, int32_t ChangeCounter) = 0;
  // Whether the cursor's position cache leads to the entry of RecordID
  // without a search from the root, re-aiming the cache at that entry when
  // it lies near the one cached. A step from such a record needs neither a
  // read of it nor its key: its entry, and so the record, is there.
  virtual bool AimPositionCache(int32_t /*Session*/, const TVldPageItemID& /*RecordID*/,
                                TVldIndexPositionCache* /*PositionCache*/, int32_t /*ChangeCounter*/) {
    return false;
  }
  // The ids of the records that forward steps from RecordID reach in turn
  // while they stay in the leaf of its cached entry: up to Max of them into
  // IDs, the cache left on the last one given. 0 when the cache does not
  // lead to RecordID's entry or the entry is the leaf's last (the general
  // step goes on from there); nothing is read of the records.
  virtual size_t NextRecordIDsInLeaf(int32_t /*Session*/, const TVldPageItemID& /*RecordID*/,
                                     TVldIndexPositionCache* /*PositionCache*/, int32_t /*ChangeCounter*/,
                                     TVldPageItemID* /*IDs*/, size_t /*Max*/) {
    return 0;
  }
  virtual std::unique_ptr<TVldIndexPosition> CreateIndexPosition() = 0;
  virtual void FreeIndexPosition(std::unique_ptr<TVldIndexPosition>& Position) = 0;
  virtual bool GetIndexPosition(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer,
                                TVldIndexPosition& Position) = 0;
  virtual int CompareRecordPositionsInIndex(const TVldIndexPosition& Position1,
                                            const TVldIndexPosition& Position2) = 0;
  virtual int64_t GetRecNoByRecordID(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer) = 0;
  virtual TVldPageItemID GetRecordIDByRecNo(int32_t Session, int64_t RecNo) = 0;
  virtual void ApplyDistinctToRecordBitmap(int32_t Session, TVldRecordBitmap& Bitmap, int32_t FieldCount) = 0;
  virtual std::unique_ptr<TVldIndexSearchInfo> CreateSearchInfo() = 0;
  virtual void FreeSearchInfo(std::unique_ptr<TVldIndexSearchInfo>& SearchInfo) = 0;
  // EndCondition may be nil.
  virtual bool FindRecord(int32_t Session, bool Restart, bool Forward, const TVldScanSearchCondition& StartCondition,
                          const TVldScanSearchCondition* EndCondition, void* RecordBuffer, TVldPageItemID& RecordID,
                          TVldIndexSearchInfo& SearchInfo) = 0;
  // The first record in index order that Condition (of any kind) accepts,
  // as a restarted forward FindRecord without an end condition finds it.
  virtual bool FindFirstRecord(int32_t Session, const TVldScanSearchCondition& Condition, TVldPageItemID& RecordID);
  // FindFirstRecord for Count keys: Prepare(i) writes key i into the key
  // buffer of Condition, or answers false to pass the key over; Visit gets
  // each record found, in the order of the keys, and must not change the
  // index. Keys in ascending order are found fastest.
  virtual void FindFirstRecords(int32_t Session, const TVldScanSearchCondition& Condition, size_t Count,
                                const std::function<bool(size_t)>& Prepare,
                                const std::function<void(const TVldPageItemID&)>& Visit);
  // Every record of a forward range, handed to Visit in the order in which
  // a restarted forward FindRecord and the steps after it find them.
  virtual void CollectRange(int32_t Session, const TVldScanSearchCondition& StartCondition,
                            const TVldScanSearchCondition* EndCondition, void* RecordBuffer,
                            const std::function<void(const TVldPageItemID&)>& Visit);
  virtual int CompareRecordBuffersByIndex(const void* Buffer1, const void* Buffer2, int32_t FieldCount) = 0;
  virtual int CompareConditions(const TVldScanSearchCondition& Condition1,
                                const TVldScanSearchCondition& Condition2) = 0;
  virtual int64_t GetApproxRangeRecordCount(int32_t Session, int64_t TableRecordCount,
                                            const TVldScanSearchCondition* Condition1,
                                            const TVldScanSearchCondition* Condition2) = 0;
  virtual bool CanInsertRecord(int32_t Session, const void* RecordBuffer) = 0;
  virtual bool CanUpdateRecord(int32_t Session, const void* OldBuffer, const void* NewBuffer) = 0;
  virtual void InsertRecord(TVldCursor* Cursor) = 0;
  // InsertRecord for an index whose uniqueness the caller leaves to it:
  // false, with nothing changed, when a unique or primary index already
  // has the record's key (what CanInsertRecord would refuse).
  virtual bool InsertRecordIfUnique(TVldCursor* Cursor) = 0;
  virtual void DeleteRecord(TVldCursor* Cursor) = 0;
  // DeleteRecord for each of Count records, RecordIDs[i] stored as
  // RecordBuffers[i] holds it, in any order (20027 when one has no entry).
  virtual void DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs, const void* const* RecordBuffers,
                             size_t Count) = 0;
  virtual void UpdateRecord(TVldCursor* Cursor, bool BeforeChange) = 0;
  // Whether the cursor's edit changes this index's key: the record before
  // the edit against CurrentRecordBuffer. When it does not, neither of the
  // UpdateRecord calls has anything to do.
  virtual bool UpdateChangesKey(TVldCursor* Cursor) = 0;
  virtual int32_t GetMaxEntriesPerPage() = 0;
  virtual void GetRecordIDByIndexPosition(int32_t Session, const TVldIndexPosition& Position,
                                          TVldPageItemID& RecordID) = 0;

  // Nil until the index is created or opened.
  TVldIndexDef* GetIndexDef() const { return IndexDef.get(); }
  TVldBaseIndexManager* GetIndexManager() const { return IndexManager; }

protected:
  void TakeIndexDef(const TVldIndexDef& Source);

  std::unique_ptr<TVldIndexDef> IndexDef;
  TVldBaseIndexManager* IndexManager;
};

}  // namespace valdrin
