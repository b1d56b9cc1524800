#pragma once
// The in-memory database ("MEMORY"): tables whose records, BLOBs and index
// pages live in the process's memory only, shared by all sessions of the
// process, with full insert, rewrite and delete. Also the table stream, by
// which a table's header and records are written to and read from any
// stream (docs/formats/valdrin-table-stream.md), and the memory page
// manager, which the temporary page manager uses too.
//
// Records live in slots of one growing block; a record's identifier is
// (slot, 0). New records go to the slot after the highest occupied one;
// slots freed in the middle are not reused, so identifiers stay stable.
//
// A BLOB field of a record in memory holds the 8-byte handle of its value in
// the table (null flag clear), never a raw pointer: a value written through
// a cursor stays the cursor's until the record that names it is stored,
// belongs to that record afterwards and goes with it, so a record buffer
// that outlives its value (a cancelled edit, a copy, another cursor's stale
// buffer) never reaches freed memory; an unknown handle reads as no value.
//
// Everything read from a table stream is checked before use; damage raises
// the code of the item that was being read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {

// --- pages in memory ---------------------------------------------------------------

class TVldMemoryPageManager : public TVldPageManager {
public:
  static constexpr uint16_t kPageSize = 4096;
  static constexpr int32_t kGrowthStep = 50;

  TVldMemoryPageManager();
  ~TVldMemoryPageManager() override;

  // The first free number, or one past the highest; the page works on the
  // number's buffer, which it does not own.
  void InternalAddPage(TVldPage* Page) override;
  void InternalRemovePage(int32_t PageNo) override;
  // 10392 / 10393 for a number not in use.
  bool InternalReadPage(TVldPage* Page) override;
  void InternalWritePage(TVldPage* Page) override;

  // int32 capacity, int32 highest page number, int32 growth step, uint16
  // page size, uint16 header size, int32 page count, the allocation bits,
  // then every buffer. Write errors 10362 to 10368, read errors 10369 to
  // 10375, one per item in that order; a value that cannot be right raises
  // the code of its item.
  void SaveToStream(TVldStream* Stream) override;
  void LoadFromStream(TVldStream* Stream) override;

  int32_t GetCapacity() const { return Capacity; }
  int32_t GetHighest() const { return Highest; }
  bool IsPageAllocated(int32_t PageNo) const;

private:
  uint8_t* Slot(int32_t PageNo, int32_t Code) const;
  void FreeBuffers();

  TVldBitsArray Allocated;
  int32_t Capacity = 0;
  int32_t GrowthStep = kGrowthStep;
  int32_t Highest = -1;
  std::vector<uint8_t*> Buffers;
};

// --- records in memory -------------------------------------------------------------

class TVldMemoryRecordManager : public TVldBaseRecordManager {
public:
  // 10011 for a record size of 0 (unless the design mode is on).
  TVldMemoryRecordManager(int32_t RecordSize, int32_t GrowthStep);
  ~TVldMemoryRecordManager() override;

  void Empty(int32_t Session) override;
  bool AddRecord(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) override;
  // False for a slot that holds no record.
  bool UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) override;
  bool DeleteRecord(int32_t Session, TVldPageItemID& RecordID) override;
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo) override;
  // Forward walks go slot by slot over the array itself, one copy per
  // record; backward ones step as GetRecordBuffer does.
  void WalkRecords(int32_t Session, TVldNavigationInfo& NavigationInfo, const std::function<bool()>& Visit) override;
  int CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) override;
  // Between 1 and the record count; -1 on an empty table or outside the
  // occupied slots.
  int64_t GetApproximateRecNo(int32_t Session, const TVldPageItemID& RecordID) override;
  void PrefetchRecord(const TVldPageItemID& RecordID) const override;

  // The slot of the record with 0-based number N among the occupied slots;
  // -1 when there is none.
  int64_t FindRecord(int64_t N) const;
  // The 1-based number of the record in Slot among the occupied slots; -1
  // beyond the capacity.
  int64_t GetTablePositionByRecordID(int64_t Slot) const;
  // Room for N slots (a loaded table's records); 0 frees everything.
  void SetRecordCount(int64_t N);

  // The stored bytes of a slot that holds a record, else nil.
  const uint8_t* GetRecord(int32_t Slot) const;
  // Puts a deleted record back into its free Slot (below the capacity);
  // false when the slot holds a record.
  bool RestoreRecord(int32_t Slot, const void* RecordBuffer);
  bool IsSlotFree(int64_t Slot) const;
  int32_t GetCapacity() const { return Capacity; }
  int32_t GetLowest() const { return Lowest; }
  int32_t GetHighest() const { return Highest; }
  // True until the first delete: slots 0 to count - 1 are the records.
  bool GetNoFreeSlots() const { return NoFreeSlots; }

private:
  void Grow(int64_t MinCapacity);
  void Read(int32_t Slot, TVldNavigationInfo& Info) const;

  std::vector<uint8_t> Slots;     // capacity x record size
  std::vector<uint8_t> FreeBits;  // set: the slot holds no record; bits past the capacity set too
  int32_t Capacity = 0;
  int32_t GrowthStep;
  int32_t Lowest = 0;
  int32_t Highest = 0;
  uint8_t LiveSlots[256];
  bool NoFreeSlots = true;
};

// --- the in-memory database and its tables ------------------------------------------

class TVldMemoryDatabaseData : public TVldDatabaseData {
public:
  TVldMemoryDatabaseData();
  ~TVldMemoryDatabaseData() override;

  // Every session of the in-memory database has the number 0.
  void ConnectSession(TVldBaseSession& Session) override;
  TVldTableData* CreateTableData(TVldCursor* Cursor, std::string_view TableName) override;
  int32_t GetNewObjectId() override;
  int32_t GetObjectCounter() const { return ObjectCounter; }
  // A table stream's counter above this one's becomes this one's.
  void RaiseObjectCounter(int32_t Value);

private:
  int32_t ObjectCounter = 0;
};

// The 43-byte head of a table stream.
struct TVldTableStreamHeader {
  static constexpr int32_t Size = 43;
  static constexpr double Version = 5.18;
  static constexpr double MinVersion = 0.99;
  static constexpr double MaxVersion = 5.1801;
};

class TVldMemoryTableData : public TVldTableData {
public:
  TVldMemoryTableData(TVldDatabaseData& DatabaseData, std::string_view TableName, int32_t GrowthStep);
  ~TVldMemoryTableData() override;

  void CreateRecordManager() override;
  void CreateFieldManager(TVldFieldDefs& FieldDefs) override;
  void CreateIndexManager(TVldIndexDefs& IndexDefs) override;
  // 30040 for a foreign key or an unknown kind.
  void CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) override;
  // 10025 without fields (unless the design mode is on).
  void CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                   TVldConstraintDefs& ConstraintDefs) override;
  // The object frees itself unless IgnoreOpenCursors keeps it for the
  // cursors still attached.
  void DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) override;
  void EmptyTable(TVldCursor* Cursor) override;
  void OpenTable(TVldCursor& Cursor) override;
  void CloseTable(TVldCursor& Cursor) override;
  void AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) override;
  void DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) override;

  bool InsertRecord(TVldCursor& Cursor) override;
  bool UpdateRecord(TVldCursor& Cursor) override;
  bool DeleteRecord(TVldCursor& Cursor) override;
  int64_t InternalGetRecordCount(TVldCursor& Cursor) override;
  void InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) override;
  int64_t InternalGetRecNo(TVldCursor& Cursor) override;
  int64_t LastAutoincValue(int32_t FieldNo, TVldBaseSession& Session) override;

  int64_t GetBitmapRecordCount(int32_t Session) override;
  int64_t GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) override;
  TVldPageItemID GetRecordIDByBitmapRecNo(int64_t RecNo) override;

  // Values written but not yet stored with a record are dropped.
  void ClearBlobsCacheInRecordBuffer(void* RecordBuffer) override;
  void WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo, TVldBlobValueStream& Stream) override;
  void ClearBLOBFieldInRecordBuffer(void* RecordBuffer, int32_t FieldNo) override;
  // 10420 for a field without block size; 10112 for a value that is gone.
  std::unique_ptr<TVldStream> InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB, int32_t FieldNo,
                                                       TVldBLOBOpenMode OpenMode) override;
  void GetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         TVldPartialTemporaryBLOBDescriptor& Descriptor, std::vector<uint8_t>& Data) override;
  void SetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                         const std::vector<uint8_t>& Data) override;
  void FreeDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                          std::vector<uint8_t>& Data) override;

  // --- the table stream
  // The header, the name (cut to 255 characters) and the database's object
  // counter; Descriptor's start position becomes the stream position after
  // them. Errors 10156, 10157, 10416.
  void SaveTableHeader(TVldStream& Stream, TVldBLOBDescriptor& Descriptor);
  // 10160 short or damaged header, 10161 signature, 10162 / 10443 version
  // above 5.18 / below 0.99, 10163 name, 10417 object counter.
  void LoadTableHeader(TVldStream& Stream, TVldBLOBDescriptor& Descriptor);
  // The record with its BLOBs inline; RecordBuffer's BLOB fields then hold
  // stream positions instead of handles. Errors 10196 to 10200.
  void SaveRecordToStream(void* RecordBuffer, TVldStream& Stream);
  // The record and its BLOBs, which become values of the buffer waiting to
  // be stored. Errors 10201 to 10204.
  void LoadRecordFromStream(void* RecordBuffer, TVldStream& Stream);
  int64_t GetLoadedRecordCount() const { return LoadedRecordCount; }

  // The changes a cursor makes while it is in a batch (InBatchUpdate, in
  // or out of a transaction) can be taken back until the batch ends, so that
  // a statement that fails on a row leaves the table as it found it. The
  // values of BLOB fields its changes drop are kept until then.
  // KeepBatchChanges makes them final, UndoBatchChanges takes them back,
  // the newest first, the indexes with them.
  void KeepBatchChanges(const TVldCursor& Cursor);
  void UndoBatchChanges(TVldCursor& Cursor);

  TVldMemoryRecordManager* GetMemoryRecordManager() const;
  // Values held for the table (stored and waiting), for tests.
  size_t GetBlobValueCount() const { return Blobs.size(); }

protected:
  bool GetDenseBitmapNumbers() override;
  // Straight from the slots, as grmCurrent reads each.
  size_t ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                         void* const* Buffers) override;

private:
  struct TBlobValue {
    int32_t BlockCount = 0;
    int64_t UncompressedSize = 0;
    std::vector<uint8_t> Data;  // the stored (compressed) bytes
    // The record and field that own the value; -1 while it waits for one.
    int32_t OwnerSlot = -1;
    int32_t OwnerField = -1;
  };

  // One change of a batch: the slot, and the record before the change
  // (none for an added record).
  struct TUndoStep {
    enum TKind : uint8_t { Added, Changed, Removed } Kind;
    int32_t Slot;
    std::vector<uint8_t> Before;
  };

  // Whether Cursor's changes go into the batch's undo steps.
  bool LogsChangesOf(const TVldCursor& Cursor);
  void ForgetBatch();

  void DoCreateConstraintManager(TVldConstraintDefs& ConstraintDefs, int32_t Code);
  void Commit(TVldCursor* Cursor);
  bool IsBlobField(int32_t FieldNo) const;
  const TVldFieldDef& BlobFieldDef(int32_t FieldNo) const;
  uint64_t GetHandle(const void* RecordBuffer, int32_t FieldNo) const;
  void SetHandle(void* RecordBuffer, int32_t FieldNo, uint64_t Handle) const;
  TBlobValue* FindBlob(uint64_t Handle) const;
  uint64_t AddBlob(std::unique_ptr<TBlobValue> Value);
  void FreeBlob(uint64_t Handle);
  // Drops the buffer's values that wait for a record.
  void FreeWaitingBlobs(void* RecordBuffer);
  // Gives each value of the buffer to record Slot; a value another record
  // owns is copied first, so that no two records share one.
  void PrepareBlobsForRecord(void* RecordBuffer, int32_t Slot);
  void AdoptBlobs(const void* RecordBuffer, int32_t Slot);
  // Drops the values that StoredRecord, the record of Slot, owns.
  void FreeRecordBlobs(int32_t Slot, const void* StoredRecord);

  std::unique_ptr<TVldMemoryPageManager> OwnPageManager;
  int64_t LoadedRecordCount = 0;
  int32_t GrowthStep;
  std::unordered_map<uint64_t, std::unique_ptr<TBlobValue>> Blobs;
  uint64_t LastBlobHandle = 0;
  const TVldCursor* BatchCursor = nullptr;
  std::vector<TUndoStep> UndoSteps;
  std::vector<uint64_t> HeldBlobs;
};

}  // namespace valdrin
