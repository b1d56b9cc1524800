#pragma once
// One table of a database file as every cursor of the process shares it. It
// creates, deletes, empties and renames the table, opens its parts for the
// first cursor and frees them with the last, and carries out every insert,
// rewrite and delete of a row, keeping records, BLOBs, indexes, constraints
// and the table's header data consistent. In multi-user mode it takes the
// table locks each operation needs and reloads the header data that other
// processes may have changed before it reads.
//
// A table owns three internal files of the database file, named in the
// database's table list: its locks file, its metadata file (definitions and
// the roots of its page indexes, zlib-compressed) and its most-updated file
// (autoincrement values, change counter and record count, written with
// every change). See docs/formats/valdrin-table-files.md.
//
// A row change that the store or an index refuses leaves the table as it
// was: an insert takes back the BLOBs it stored, a rewrite keeps the old
// record's index entries and BLOBs.
//
// Lock order: the table's lock (the database data's critical section),
// then the database's table-list lock for structure work and first opens,
// then the page manager's, then the lock manager's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/storage/vlddiskrecordmanager.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {

class TVldDiskBlobManager;
class TVldDiskDatabaseData;
class TVldInternalDBTransactedAccessFile;
class TVldTableLocksFile;
class TVldTemporaryPageManager;

// What the caller of an update of a record it found knows for certain.
struct TVldFoundUpdate {
  // It holds the table data's lock for longer (its statement's rows): the
  // lock is not taken again.
  bool LockHeld = false;
  // Under that lock, the records hold no BLOB.
  bool WithoutBlobs = false;
  // The edit changed no field of any index key.
  bool KeysKept = false;
};

class TVldDiskTableData : public TVldTableData, public TVldRecordPageOwner {
public:
  // Retry budgets of the table locks.
  static constexpr int32_t OpenLockTries = 50;
  static constexpr int32_t OpenLockDelay = 100;
  static constexpr int32_t ReadLockTries = 2250;
  static constexpr int32_t ReadLockDelay = 40;

  TVldDiskTableData(TVldDiskDatabaseData& DatabaseData, std::string_view TableName);
  ~TVldDiskTableData() override;
  // Frees the object when no cursor is attached; true when it did.
  bool FreeIfNoCursorsConnected();

  void CreateRecordManager() override;
  void CreateFieldManager(TVldFieldDefs& FieldDefs) override;
  void CreateIndexManager(TVldIndexDefs& IndexDefs) override;
  // 30040 for a foreign key or an unknown kind.
  void CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) override;
  void CreateBlobManager();
  // 20142 for a table without fields.
  int32_t GetDiskRecordBufferSize() const;
  void ApplyChanges(int32_t Session, bool InTransaction) override;
  void CancelChanges(int32_t Session, bool InTransaction) override;
  // The pages of a row's change made outside a batch: outside a
  // transaction they are committed at once, and a commit that is refused
  // (the file needs repair, a write fails, the header lock cannot be had)
  // takes them back before its error passes on, so that neither this
  // session nor a later commit of it sees the refused change.
  void ApplyRowChange(int32_t Session, bool InTransaction);

  // 20128 without fields; nothing of the table stays behind on failure.
  void CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                   TVldConstraintDefs& ConstraintDefs) override;
  void DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) override;
  // Deletes this table and gives its name to the table Replacement, in one
  // commit: the file holds either both tables as they were or the
  // replacement alone under this name. On failure nothing has changed.
  void ReplaceTable(const std::string& Replacement, TVldCursor* Cursor);
  void EmptyTable(TVldCursor* Cursor) override;
  void RenameTable(const std::string& NewName, TVldCursor* Cursor) override;
  // 20242 / 20208 / 20209 when exclusive use or the table lock is refused.
  void OpenTable(TVldCursor& Cursor) override;
  void CloseTable(TVldCursor& Cursor) override;
  void RenameField(const std::string& OldName, const std::string& NewName) override;
  void AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) override;
  void DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) override;

  int64_t GetBitmapRecordCount(int32_t Session) override;
  int64_t GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) override;
  TVldPageItemID GetRecordIDByBitmapRecNo(int64_t RecNo) override;
  // The records of a page in the bitmap numbers above (PageNo times it
  // plus ItemNo), so that a walk over many numbers need not ask for each;
  // 0 without a record manager.
  int64_t GetBitmapRecordsPerPage() const;

  void ClearBlobsCacheInRecordBuffer(void* RecordBuffer) override;
  void WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo, TVldBlobValueStream& Stream) override;
  // Drops the field's cached value unless it was changed.
  void ClearBLOBFieldInRecordBuffer(void* RecordBuffer, int32_t FieldNo) override;
  // Drops every cached value of the buffer, changed or not.
  void ClearModifiedBLOBFieldsInRecordBuffer(void* RecordBuffer);
  // 20149 for a field without block size, 20248 for a damaged size.
  std::unique_ptr<TVldStream> InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB, int32_t FieldNo,
                                                       TVldBLOBOpenMode OpenMode) override;
  void GetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         TVldPartialTemporaryBLOBDescriptor& Descriptor, std::vector<uint8_t>& Data) override;
  void SetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                         const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                         const std::vector<uint8_t>& Data) override;
  void FreeDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                          std::vector<uint8_t>& Data) override;

  // 20135 / 20136 without record manager or record buffer.
  bool InsertRecord(TVldCursor& Cursor) override;
  // The rows the cursor's session appends until EndAppendRun are a run
  // (TVldDiskRecordManager::BeginAppendRun): false when they cannot be,
  // and then EndAppendRun is not called.
  bool BeginAppendRun(TVldCursor& Cursor);
  void EndAppendRun(TVldCursor& Cursor);
  // InsertRecord where the indexes listed in UniqueByIndex (object numbers
  // of primary and unique indexes) check in their own inserts that no
  // entry has the record's key, rather than in a search of their own
  // before it. A duplicate leaves nothing behind, as an insert refused by
  // its check does. LockHeld: the caller holds the table's lock for the
  // whole call (a post holds it already), so it is not taken again.
  enum class TInsertOutcome { Inserted, NotAdded, Duplicate };
  TInsertOutcome InsertRecordCheckingUniqueness(TVldCursor& Cursor, const std::vector<int32_t>& UniqueByIndex,
                                                bool LockHeld = false);
  // 20138 / 20139.
  bool UpdateRecord(TVldCursor& Cursor) override;
  // UpdateRecord of a record the caller found stored a moment ago, under
  // the same table-data lock and the same write lock.
  bool UpdateFoundRecord(TVldCursor& Cursor, TVldFoundUpdate How = {});
  // DeleteRecord of Count records found a moment ago under the same locks,
  // as one batch, without placing the cursor on a neighbour (it is left
  // before the first record): every record is read first (only the index
  // keys are kept when there are no BLOBs and no key is cut short), then each index
  // drops their entries in its key order a leaf at a time, then the
  // records go a record page at a time, then their BLOBs. False, with
  // nothing changed, when a record cannot be read; false after the index
  // changes when a record is gone from its page (a damaged table).
  bool DeleteFoundRecords(TVldCursor& Cursor, const TVldPageItemID* RecordIDs, size_t Count);
  // The bytes of records DeleteFoundRecords holds at a time when it keeps
  // only their keys.
  static inline size_t DeletePartBytes = size_t{64} << 10;
  // Under the shared read's lock, with the stored counters reloaded, as
  // any read of the table in multi-user mode; false when that lock cannot
  // be had (the caller steps, and meets the lock there).
  bool ListViewRecords(TVldCursor& Cursor, std::vector<TVldPageItemID>& RecordIDs, size_t Max = SIZE_MAX,
                       const TVldPageItemID* After = nullptr) override;
  // 20137.
  bool DeleteRecord(TVldCursor& Cursor) override;
  // Deletes every record of the table at once, as deleting them one by one
  // would (autoincrement values stay), and answers their number. The
  // caller holds the locks a row-by-row delete would need and makes sure
  // no other cursor of the process has the table open; the change is
  // applied as a row's would be (at the end of the batch or the
  // transaction, or at once). 20137 without record manager.
  int64_t DeleteAllRecords(TVldCursor& Cursor);

  // Multi-user reads take the table's S lock (2250 tries, 40 ms) and reload
  // the header data first; a refused lock answers grrError here and raises
  // "Table is locked" (20214 to 20220) in the others.
  TVldGetRecordResult GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode) override;
  bool Locate(TVldCursor& Cursor, TVldExpression* Expression) override;
  bool FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition) override;
  TVldGetRecordResult ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID, const void* Key, void* Buffer,
                                            bool KeyDecidesSQLFilter) override;
  TVldGetRecordResult ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                      const std::function<bool(const TVldPageItemID&)>& Visit) override;
  TVldGetRecordResult ReadFilteredRecords(TVldCursor& Cursor, const std::function<void(const void*, int32_t)>& Visit) override;
  // Under one S lock and one reload of the header data (0 when the lock
  // is refused).
  size_t ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) override;
  // One S lock and one reload of the header data for the search and the
  // read (20215 when the lock is refused).
  TVldGetRecordResult FindKeyAndRead(TVldCursor& Cursor, TVldSearchCondition SearchCondition) override;
  void SetRecNo(TVldCursor& Cursor, int64_t RecNo) override;
  int64_t GetRecNo(TVldCursor& Cursor) override;
  void InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) override;
  int64_t InternalGetRecNo(TVldCursor& Cursor) override;
  int64_t InternalGetRecordCount(TVldCursor& Cursor) override;
  int64_t LastAutoincValue(int32_t FieldNo, TVldBaseSession& Session) override;
  void Rollback(int32_t SessionID) override;
  void BeforeCommit(int32_t SessionID) override;
  // A statement of Session's transaction that an error takes back on its
  // own: from BeginStatement on, the session's pages keep what they held
  // (a page manager savepoint) and the table's counters in memory are
  // kept. EndStatement keeps the statement's changes in the transaction;
  // UndoStatement puts the session's pages back as the statement found
  // them and reads the table's state (row count, counters, cached pages
  // and offers) back from them, as a rollback does. An error there (a
  // scratch file that cannot be read) may leave the pages half put back:
  // the caller then rolls the transaction back.
  void BeginStatement(int32_t Session);
  void EndStatement(int32_t Session);
  void UndoStatement(int32_t Session);

  // --- files and header data
  void CreateTableFiles();
  void OpenTableFiles(int32_t MetadataPage, int32_t MostUpdatedPage, int32_t LocksPage);
  void DeleteTableFiles();
  void RemoveTable(TVldCursor* Cursor, bool IgnoreOpenCursors, const std::string* Replacement);
  void FreeTableFiles();
  // Damage in the stored definitions raises their codes; sizes that cannot
  // be right raise 20237 "Invalid database format".
  void LoadMetadataFile(int32_t Session);
  void SaveMetadataFile(int32_t Session);
  // 20176 without the file, 20164 for a block that cannot be right.
  void LoadMostUpdated(int32_t Session);
  void SaveMostUpdated(int32_t Session);
  // 10512 for a record as large as the page data area.
  void RebuildRecordPageIndex(int32_t Session);
  void ValidateRecordPageIndex(TVldCursor& Cursor);
  void ValidateAndRepairMostUpdatedAndRecordPageIndex(TVldCursor& Cursor);

  // --- locks (true at once outside multi-user mode)
  bool LockTable(int32_t Session, TVldLockType LockType, int32_t Tries, int32_t Delay, bool Flag);
  bool UnlockTable(int32_t Session, TVldLockType LockType, bool Flag);
  bool LockRecord(int32_t Session, const TVldPageItemID& RecordID, int32_t Tries, int32_t Delay);
  bool UnlockRecord(int32_t Session, const TVldPageItemID& RecordID);

  // --- TVldRecordPageOwner
  int32_t GetTableObjectID() const override { return ObjectID; }
  bool GetSuppressDBHeaderErrors() const override { return false; }
  double GetFileVersion() const override;
  bool IsPageInUse(int32_t PageNo) override;

  int32_t GetObjectID() const { return ObjectID; }
  bool GetIsOpen() const { return MetadataFile != nullptr; }
  TVldDiskRecordManager* GetDiskRecordManager() const;
  TVldDiskBlobManager* GetBlobManager() const { return BlobManager.get(); }
  TVldTemporaryPageManager* GetTemporaryPageManager() const { return TemporaryPages.get(); }
  int32_t GetLastChangeCounter() const { return LastChangeCounter; }
  // LoadMostUpdated unless the values in memory are those stored: no other
  // process can have changed them (single-user, or the file's stamp says
  // they are current), every change since the last save or load was saved
  // (the record change counter is the saved one; nothing was cancelled or
  // rolled back since) and no autoincrement value can have run ahead of a
  // row that was not stored.
  void RefreshMostUpdated(int32_t Session);

protected:
  // The record store of the table, over its field manager.
  virtual std::unique_ptr<TVldDiskRecordManager> NewRecordManager();

private:
  // A BLOB value stored for a row change that may still be refused.
  struct TStoredBlob {
    int32_t FieldNo;
    TVldPageItemID Old;
    TVldPageItemID New;
  };

  bool MultiUser() const;
  // Whether some index of the table lives on its temporary pages (asked
  // at every row written inside a transaction: the answer is kept with
  // the index list's change stamp). Under the table's lock.
  bool HasTemporaryIndex() const;
  [[gnu::noinline]] bool LearnTemporaryIndex(uint64_t Stamp) const;
  // HasBlobFields for a row written, kept as TemporaryIndexAnswer is (with
  // the field list's stamp). Under the table's lock.
  bool RowsHaveBlobs() const;
  mutable uint64_t BlobsAnswer = 0;
  // (stamp + 1) << 1 | answer of the last HasTemporaryIndex, 0 for none.
  mutable uint64_t TemporaryIndexAnswer = 0;
  void DoCreateConstraintManager(TVldConstraintDefs& ConstraintDefs);
  void FreeParts();
  // A record page is pinned once for the records next to each other on it.
  size_t ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                         void* const* Buffers) override;
  // Runs Body for a read; in multi-user mode under the S lock with the
  // header data reloaded. Code: the "Table is locked" code, 0 for an answer
  // of grrError.
  template <class F>
  auto SharedRead(TVldCursor& Cursor, int32_t Code, F&& Body);
  // A forward step of a cursor through its view's bitmap in store order
  // taken from the records read ahead by the step before, when they still
  // stand (false: the step is to be taken as usual).
  bool TakeReadAhead(TVldCursor& Cursor, TVldGetRecordMode Mode);
  // After a forward step landed: the further visible records of its page
  // read under one pin for the steps to come.
  void FillReadAhead(TVldCursor& Cursor, TVldGetRecordMode Mode);
  // The changed values of the buffer stored anew; the buffer names them,
  // the old values stay until KeepBlobs.
  std::vector<TStoredBlob> StoreBlobs(int32_t Session, void* Buffer);
  // The row change stands: old values go, caches are released.
  void KeepBlobs(int32_t Session, void* Buffer, const std::vector<TStoredBlob>& Stored);
  // The row change was refused: the new values go and the buffer names the
  // old ones again, its changed values still waiting.
  void DropBlobs(int32_t Session, void* Buffer, const std::vector<TStoredBlob>& Stored);
  // What a refused insert must not leave behind.
  void UndoInsert(TVldCursor& Cursor, const std::vector<TStoredBlob>& Stored);
  TInsertOutcome AddRecordAndEntries(TVldCursor& Cursor, const std::vector<int32_t>* UniqueByIndex,
                                     bool LockHeld = false);
  // The index and record writes of an update whose record is known stored;
  // How's hints as UpdateFoundRecord's.
  bool RewriteRecord(TVldCursor& Cursor, int32_t Session, TVldFoundUpdate How = {});
  // After a delete that failed half-way: each of the records that is
  // still stored gets back every index entry it lost, so that the indexes
  // name the stored records and nothing else. Buffers hold the records as
  // they were read before the delete; nil buffers: each record still
  // stored is read again, into a buffer of BufferSize bytes. False when
  // that could not be done (a page that cannot be read); the caller's
  // error stands either way.
  bool RestoreIndexEntries(int32_t Session, const TVldPageItemID* RecordIDs, const void* const* RecordBuffers,
                           size_t Count, size_t BufferSize = 0) noexcept;
  // The index, record and BLOB removals of a delete.
  bool RemoveRecord(TVldCursor& Cursor, int32_t Session);
  // The counters after a row change of Cursor's session: written, or
  // left pending inside a transaction that already holds them.
  void SaveCountersOfChange(TVldCursor& Cursor, int32_t Session);
  // Writes pending counters into their transaction.
  void FlushPendingCounters();

  TVldDiskDatabaseData& Disk;
  int32_t ObjectID = -1;
  std::unique_ptr<TVldTableLocksFile> LocksFile;
  std::unique_ptr<TVldInternalDBTransactedAccessFile> MetadataFile;
  std::unique_ptr<TVldInternalDBTransactedAccessFile> MostUpdatedFile;
  std::unique_ptr<TVldDiskBlobManager> BlobManager;
  std::unique_ptr<TVldTemporaryPageManager> TemporaryPages;
  bool Exclusive = false;
  bool StructureWork = false;
  int32_t LastChangeCounter = -1;
  // The values in memory were saved or loaded (by MostUpdatedSession) and
  // no change was taken back since.
  bool MostUpdatedAsStored = false;
  int32_t MostUpdatedSession = -1;  // whose view the values in memory are
  // Inside a transaction only its first change writes the counters (so
  // that their page joins it as before); later ones leave them pending in
  // memory until the commit, a close, or a read or write of them by
  // another session. CountersSession: the session whose transaction holds
  // the written counters; CountersPending: the values in memory are newer
  // than what it holds.
  int32_t CountersSession = -1;
  bool CountersPending = false;
  // The counters in memory at BeginStatement while they were pending
  // (the stored block's form), for UndoStatement; empty otherwise.
  std::vector<uint8_t> StatementCounters;
  int8_t AutoincFields = -1;  // unknown, none, some
};

}  // namespace valdrin
