#pragma once
// The temporary database ("TEMP"): tables for intermediate results that
// live while the process runs. Records are fixed-size buffers appended one
// after the other; those beyond the share of memory the engine allows
// itself are spilled to a temporary file, and so are index pages beyond
// their share. Temporary tables are append-only: records are never
// rewritten or deleted.
//
// Temporary files are made in the user's private temporary directory and
// removed at once, so they vanish when closed, also when the process dies.
// A table whose cursor asks for in-memory storage never makes one.
//
// The temporary page manager also holds the temporary indexes of disk
// tables.
//
// Commits: a temporary table belongs to the session that fills it and no
// other process ever reads its pages, so a row appended outside a
// transaction does not commit its index pages at once. They stay the
// session's private pages, which that session's own cursors read straight
// away, and are committed together: when they reach a bound, before any
// other session reads the table or the session commits or rolls back,
// before a change of the table's structure, and when a cursor closes.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {

// The memory the temporary engine may use for one table's records, and
// again for one page manager's pages, in bytes; 0 (the default) takes a
// tenth of the free memory. Read when a record or page manager is made.
extern int64_t VldTemporaryMemoryLimit;
// The bytes that limit stands for now.
int64_t VldTemporaryMemoryBudget();

class TVldTemporaryPageManager : public TVldPageManager {
public:
  static constexpr uint16_t kPageSize = 4096;

  explicit TVldTemporaryPageManager(bool InMemoryOnly);
  ~TVldTemporaryPageManager() override;

  void InternalAddPage(TVldPage* Page) override;
  void InternalRemovePage(int32_t PageNo) override;
  // 10396 / 10397 for a number not in use; 30482 for a spilled page
  // without spill file.
  bool InternalReadPage(TVldPage* Page) override;
  void InternalWritePage(TVldPage* Page) override;

  int32_t GetMemoryPageLimit() const { return MemoryPageLimit; }
  bool GetHasSpillFile() const { return SpillFile != nullptr; }

private:
  bool InMemory(int32_t PageNo) const { return InMemoryOnly || PageNo < MemoryPageLimit; }
  void CheckAllocated(int32_t PageNo, int32_t Code) const;
  void CreateSpillFile();

  TVldBitsArray Allocated;
  int32_t HighWaterMark = 0;
  std::unique_ptr<TVldStream> SpillFile;
  int32_t MemoryPageLimit;
  std::unique_ptr<TVldMemoryPageManager> MemoryPages;
  bool InMemoryOnly;
};

class TVldTemporaryRecordManager : public TVldBaseRecordManager {
public:
  // 10124 for a record size of 0.
  TVldTemporaryRecordManager(int32_t RecordSize, int32_t WriteBufferRecords, int32_t GrowthStep, bool InMemoryOnly);
  ~TVldTemporaryRecordManager() override;

  void Empty(int32_t Session) override;
  bool AddRecord(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) override;
  // Temporary tables are append-only: both answer false.
  bool UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) override;
  bool DeleteRecord(int32_t Session, TVldPageItemID& RecordID) override;
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo) override;
  int CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) override;
  int64_t GetApproximateRecNo(int32_t Session, const TVldPageItemID& RecordID) override;

  // Record RecNo (0-based) into Buffer; failures raise.
  void ReadRecord(void* Buffer, int64_t RecNo);
  // The record after RecordID into Buffer and RecordID set to it, as
  // GetRecordBuffer's grmNext reads it; false, nothing changed, after the
  // last one.
  bool ReadNextRecord(TVldPageItemID& RecordID, void* Buffer) {
    const int64_t next = RecordNumber(RecordID) + 1;
    if (next >= RecordCount) return false;
    if (next < RecordsInMemory && (InMemoryOnly || next < MemoryLimit))
      std::memcpy(Buffer, Memory.get() + next * RecordSize, static_cast<size_t>(RecordSize));
    else
      ReadRecord(Buffer, next);
    RecordID = RecordIDOf(next);
    return true;
  }
  // Every record of Source, of this record size, appended after this
  // one's own in one copy, where both hold all their records in memory
  // and this one stays within its share; false, nothing changed, where
  // not (or where the room cannot be had). With TakeSource, for a source
  // about to go: where this one holds no record yet, the source's block
  // becomes this one's without a copy and the source is left empty (the
  // block this one had, its own).
  bool AppendRecordsOf(TVldTemporaryRecordManager& Source, bool TakeSource = false);
  // Room for Count records in memory made at once, within the memory
  // limit, where every record is held in memory and the room is short: a
  // fill that knows about how many rows it brings grows the block once
  // instead of step by step, each step moving the records to fresh pages.
  // Room is not touched before a record is written to it. Only a hint:
  // where the room cannot be had, nothing changes.
  void ReserveRecords(int64_t Count);
  // The records, RecordSize bytes apart, where every one is held in
  // memory; nil where not (or where there are none).
  const uint8_t* HeldRecords() const { return RecordCount > 0 && RecordsInMemory == RecordCount ? Memory.get() : nullptr; }
  // The records put in the order Order gives (Order[I] is the number of
  // the record that becomes number I), by moving them in place: Order is
  // a permutation of the record numbers. False, nothing changed, where not
  // every record is in memory or Order is not of their count.
  bool ReorderRecords(const std::vector<uint32_t>& Order);

  // Identifiers hold the record number's low 48 bits.
  static int64_t RecordNumber(const TVldPageItemID& RecordID);
  static TVldPageItemID RecordIDOf(int64_t RecNo);

  int64_t GetMemoryLimit() const { return MemoryLimit; }
  bool GetHasSpillFile() const { return SpillFile != nullptr; }

private:
  void SaveTempPage();
  // The block grown (or taken from the kept ones) to at least Capacity
  // records, the records held kept; false, nothing changed, where it
  // cannot be had.
  bool GrowMemory(int64_t Capacity);

  int32_t WriteBufferRecords;
  std::vector<uint8_t> WriteBuffer;
  int32_t RecordsInWriteBuffer = 0;
  // Grown by realloc: a large block moves by remapping its pages rather
  // than by copying the records, and new room is not cleared first. A
  // block let go is kept for the next temporary table (TVldRecycledBlocks),
  // so that a query run again writes into pages it already has.
  void ReleaseMemory();
  std::unique_ptr<uint8_t, void (*)(void*)> Memory{nullptr, std::free};
  int64_t RecordsInMemory = 0;
  int64_t MemoryCapacity = 0;
  std::unique_ptr<TVldStream> SpillFile;
  int64_t MemoryLimit;
  int32_t GrowthStep;
  bool InMemoryOnly;
};

class TVldTemporaryDatabaseData : public TVldDatabaseData {
public:
  TVldTemporaryDatabaseData();
  TVldTableData* CreateTableData(TVldCursor* Cursor, std::string_view TableName) override;
  int32_t GetNewObjectId() override;

private:
  int32_t ObjectCounter = 0;
};

class TVldTemporaryTableData : public TVldTableData {
public:
  TVldTemporaryTableData(TVldDatabaseData& DatabaseData, std::string_view TableName, int32_t WriteBufferRecords,
                         int32_t GrowthStep);
  ~TVldTemporaryTableData() override;

  void CreateRecordManager() override;
  void CreateFieldManager(TVldFieldDefs& FieldDefs) override;
  void CreateIndexManager(TVldIndexDefs& IndexDefs) override;
  void CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) override;
  // 10132 without fields.
  void CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                   TVldConstraintDefs& ConstraintDefs) override;
  void DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) override;
  // The BLOB file starts afresh, ready for new values.
  void EmptyTable(TVldCursor* Cursor) override;
  void OpenTable(TVldCursor& Cursor) override;
  void AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) override;
  void DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) override;

  bool InsertRecord(TVldCursor& Cursor) override;
  // Count rows, Stride bytes apart from Rows on, inserted in their order as
  // InsertRecord inserts each, under one taking of the table's lock. Answers
  // how many went in: short of Count where a row is refused (the rows after
  // it are not tried). Cursor's record buffer is left at the last row tried.
  size_t InsertRecords(TVldCursor& Cursor, const uint8_t* Rows, size_t Count, size_t Stride);
  // Every record of Source appended as its own, in store order, by one
  // copy of their bytes, for Cursor outside a transaction: only where both
  // tables have records of the same fields at the same places, this one
  // has no index and Cursor's view keeps no bitmap, and both hold their
  // records in memory. False, nothing changed, where not; the caller then
  // inserts the rows one by one. With TakeSource, for a source about to
  // be dropped: its records may move here rather than be copied (as the
  // record manager's AppendRecordsOf), where the source has no index.
  bool AppendRecordsOf(TVldCursor& Cursor, TVldTemporaryTableData& Source, bool TakeSource = false);
  // Room for about Rows records more, made before they are inserted
  // (TVldTemporaryRecordManager::ReserveRecords).
  void ReserveRecords(int64_t Rows);
  // For a table without an index whose records Cursor's view keeps no
  // bitmap of (a query's result being filled): its records where it holds
  // every one in memory, RecordSize apart (nil where not), and their
  // count; and those records put in the order Order gives, as
  // TVldTemporaryRecordManager::ReorderRecords (false, nothing changed,
  // where not). The caller reads nothing of the table in between.
  const uint8_t* HeldRecords(TVldCursor& Cursor, size_t& Count, size_t& RecordSize);
  bool ReorderRecords(TVldCursor& Cursor, const std::vector<uint32_t>& Order);
  bool UpdateRecord(TVldCursor& Cursor) override;
  void CloseTable(TVldCursor& Cursor) override;
  void ApplyChanges(int32_t Session, bool InTransaction) override;
  void CancelChanges(int32_t Session, bool InTransaction) override;
  void Rollback(int32_t SessionID) override;
  TVldGetRecordResult GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode) override;
  size_t ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) override;
  bool Locate(TVldCursor& Cursor, TVldExpression* Expression) override;
  bool FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition) override;
  TVldGetRecordResult ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID, const void* Key, void* Buffer,
                                            bool KeyDecidesSQLFilter) override;
  TVldGetRecordResult ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                      const std::function<bool(const TVldPageItemID&)>& Visit) override;
  TVldGetRecordResult ReadFilteredRecords(TVldCursor& Cursor, const std::function<void(const void*, int32_t)>& Visit) override;
  void SetRecNo(TVldCursor& Cursor, int64_t RecNo) override;
  // Whether appended rows wait for their index pages to be committed.
  bool GetHasPendingCommit() const { return PendingSession != kNoPendingSession; }
  bool DeleteRecord(TVldCursor& Cursor) override;
  int64_t InternalGetRecordCount(TVldCursor& Cursor) override;
  void InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) override;
  int64_t InternalGetRecNo(TVldCursor& Cursor) override;

  int64_t GetBitmapRecordCount(int32_t Session) override;
  int64_t GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) override;
  TVldPageItemID GetRecordIDByBitmapRecNo(int64_t RecNo) override;

  // 10144 without BLOB file.
  void WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo, TVldBlobValueStream& Stream) override;
  std::unique_ptr<TVldStream> InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB, int32_t FieldNo,
                                                       TVldBLOBOpenMode OpenMode) override;
  void GetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         TVldPartialTemporaryBLOBDescriptor& Descriptor, std::vector<uint8_t>& Data) override;
  void SetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                         const std::vector<uint8_t>& Data) override;
  void FreeDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                          std::vector<uint8_t>& Data) override;

  TVldTemporaryRecordManager* GetTemporaryRecordManager() const;
  TVldTemporaryPageManager* GetTemporaryPageManager() const { return OwnPageManager.get(); }

protected:
  bool GetDenseBitmapNumbers() override { return true; }

private:
  static constexpr int32_t kNoPendingSession = INT32_MIN;

  void Commit(TVldCursor* Cursor);
  // InsertRecord's work with the lock held.
  bool InsertRecordLocked(TVldCursor& Cursor, int32_t Session, bool InTransaction);
  // Commits what appends left pending; Reader is the session about to read,
  // which needs no commit to see its own pages.
  void CommitPending();
  void CommitPendingFor(const TVldCursor& Reader);
  int32_t PendingPageBound() const;
  void CreateBLOBFile();
  const TVldFieldDef& BlobFieldDef(int32_t FieldNo) const;
  int64_t GetPosition(const void* RecordBuffer, int32_t FieldNo) const;
  void SetPosition(void* RecordBuffer, int32_t FieldNo, int64_t Position) const;
  // The 20-byte head of the value at Position; Code1 for a position outside
  // the file, Code2 for a short read.
  TVldPartialTemporaryBLOBDescriptor ReadBlobHeader(int64_t Position, int32_t Code1, int32_t Code2);
  // Appends a head and its bytes; the head's position.
  int64_t AppendBlob(const TVldPartialTemporaryBLOBDescriptor& Header, TVldStream* Bytes,
                     const std::vector<uint8_t>* Data, int32_t PositionCode, int32_t WriteCode);

  std::unique_ptr<TVldStream> BlobFile;
  int32_t WriteBufferRecords;
  int32_t GrowthStep;
  std::unique_ptr<TVldTemporaryPageManager> OwnPageManager;
  int32_t PendingSession = kNoPendingSession;
};

}  // namespace valdrin
