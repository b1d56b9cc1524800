#pragma once
// The local engine: the engine session a database component connects
// through (TVldLocalSession), the cursor through which data sets and the
// SQL layer reach one table (TVldLocalCursor) and the stream that hands out
// one BLOB field (TVldLocalBLOBStream).
//
// Sessions: every engine session of the process that opens one database
// shares one database data object of DBDataList(). The database names
// "MEMORY" and "TEMP" (any case) select the process's in-memory and
// temporary databases, which are in the list from the package's start
// (StartVldLocalEngine) to its stop; any other name means a database file,
// found by file name and, in multi-user mode, by session name. The last
// session to leave a database file frees its data.
//
// Cursors: record changes answer a result code in Result instead of
// raising (0 done; -1 to -3 insert, update, delete failed; -4 / -5 the
// record was changed by another process; -6 / -7 it was deleted by
// another process; -8 an exception, whose text is in ErrorText; -9 / -10
// edit or delete of a temporary table; -12 the record is locked; -13 the
// table is locked). In multi-user mode edit, post and delete take table and
// record locks with bounded retries whose pauses come from the injectable
// clock: edit 900 x 100 ms, post 2250 x 40 ms, delete 900 x 100 ms, a
// record 15 x 100 ms, a BLOB stream 2250 x 40 ms. Edit and post read the
// stored record again to see whether another process changed it since it
// was read, instead of holding long locks.
//
// A cursor's record buffer is the record data (null-flag bitmap and
// fields, RecordDataSize bytes), the 6-byte record id (32-bit page number,
// 16-bit item number) at BookmarkOffset, one bookmark-flag byte, then the
// data set's calculated fields. The caller sets CurrentRecordBuffer and
// OldRecordBuffer (the record as it was when editing began) before each
// record change.
//
// Lock order: DBDataList()'s lock, then the database data's critical
// section (table binding and table-level operations), then a table data's
// lock (the same section), then the inter-process table and record locks.
// The post and delete retry loops leave the table data's lock while they
// sleep so that other cursors of the process can finish.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldsecurity.h"
#include "valdrin/storage/vlddiskblobmanager.h"

namespace valdrin {

class TVldBaseConstraintManager;
class TVldDatabaseData;
class TVldDiskDatabaseData;
class TVldDiskTableData;
class TVldTableData;

// Puts the in-memory and temporary databases into DBDataList() and gives
// the storage engine this layer's BLOB streams, its index-build cursor and
// the evaluation of expressions. Idempotent.
void StartVldLocalEngine();
// Frees every database data left in DBDataList(), the in-memory and
// temporary databases with their tables included.
void StopVldLocalEngine();

// --- Local session ----------------------------------------------------------------------

class TVldLocalSession : public TVldBaseSession {
public:
  TVldLocalSession();
  // Disconnects first.
  ~TVldLocalSession() override;

  bool GetConnected() override { return FDatabaseData != nullptr; }
  // Connecting finds or creates the database data and joins it (for a file
  // the first session opens it, checks the password and sets the session
  // number and the needs-repair and multi-user flags). A second session on
  // an encrypted file already open in the process must give its password
  // exactly: 20298. When joining fails the session stays bound to the data
  // until it is disconnected, so that the caller's clean-up frees it.
  void SetConnected(bool Value) override;
  bool GetSuppressDBHeaderErrors() override;
  void SetSuppressDBHeaderErrors(bool Value) override;
  // Writes a new database file; 20092 when the file is open in the process.
  void CreateDatabase() override;
  // The component deletes and renames the file itself.
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  // Of the database the session is connected to, or else of one the
  // process has open already (nothing otherwise).
  void GetTablesList(TVldStringList& List) override;
  bool TableExists(const std::string& TableName) override;
  // Work starts lazily: the flag alone marks the transaction.
  void StartTransaction() override { InTransaction = true; }
  // 20229 outside a transaction.
  void Commit(bool Flush) override;
  void Rollback() override;
  void FlushBuffers() override;

  // The component writes password and cipher before connecting and reads
  // the cipher back afterwards.
  TVldPassword* GetPassword() { return &FPassword; }
  void TruncateDatabase();
  int32_t GetDBFileConnectionsCount();
  // The format version of the open database file; 0 for the in-memory and
  // temporary databases.
  double GetFileVersion();

  bool IsAppropriateDatabaseData(const TVldDatabaseData& Data) const;
  TVldDatabaseData* FindDatabaseData();
  TVldDatabaseData* CreateDatabaseData();
  TVldDatabaseData* FindOrCreateDatabaseData();
  TVldDatabaseData* GetDatabaseData() const { return FDatabaseData; }
  TVldDiskDatabaseData* GetDiskDatabaseData() const;

  // The session component whose engine handle owns this session (set by
  // the database component), for the ownership check of SetHandle.
  const void* OwnerHandle = nullptr;
  int32_t PageSize = 4096;
  int32_t PagesPerExtent = 8;

private:
  TVldDatabaseData* FDatabaseData = nullptr;
  TVldPassword FPassword;
  bool FSuppressDBHeaderErrors = false;
};

// --- Local BLOB stream ----------------------------------------------------------------------

// The data set's stream that wraps a cursor's BLOB stream. The cursor tells
// it when it lets the inner stream go first (closing or cancelling), after
// which the owner must not touch it.
class TVldBLOBStreamOwner {
public:
  virtual ~TVldBLOBStreamOwner() = default;
  virtual void InnerStreamReleased() = 0;
};

class TVldLocalBLOBStream final : public TVldStream, public TVldBlobValueStream {
public:
  // Takes over the block-compressed stream and the stream of its stored
  // bytes under it.
  TVldLocalBLOBStream(std::unique_ptr<TVldCompressedBLOBStream> Stream, std::unique_ptr<TVldStream> Data,
                      int32_t FieldNo, TVldBLOBOpenMode OpenMode, TVldCursor* Cursor);
  ~TVldLocalBLOBStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // 10115 / 10116 "Cannot write to read only stream" in bomRead; marks
  // the value changed.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;

  bool GetModified() override { return Modified; }
  int64_t GetBlockCount() override;
  int64_t GetUncompressedSize() override;
  TVldStream& GetStoredStream() override { return *FData; }

  TVldBLOBOpenMode FOpenMode;
  // The table field number.
  int32_t FFieldNo;
  TVldCursor* FCursor;
  TVldBLOBStreamOwner* FOwnerStream = nullptr;
  bool Modified = false;

private:
  std::unique_ptr<TVldStream> FData;  // under FStream, so freed after it
  std::unique_ptr<TVldCompressedBLOBStream> FStream;
};

// --- Local cursor ------------------------------------------------------------------------------

class TVldLocalCursor : public TVldCursor {
public:
  // Retry budgets of multi-user record changes.
  static constexpr int32_t EditLockTries = 900;
  static constexpr int32_t EditLockDelay = 100;
  static constexpr int32_t PostLockTries = 2250;
  static constexpr int32_t PostLockDelay = 40;
  static constexpr int32_t DeleteLockTries = 900;
  static constexpr int32_t DeleteLockDelay = 100;
  static constexpr int32_t RecordLockTries = 15;
  static constexpr int32_t RecordLockDelay = 100;
  static constexpr int32_t BlobLockTries = 2250;
  static constexpr int32_t BlobLockDelay = 40;

  TVldLocalCursor();
  // Closes the table first.
  ~TVldLocalCursor() override;

  // --- table-level operations: each closes the cursor's table first and
  // works under the database data's lock
  // Replaces a table of the same name.
  void CreateTable(TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs, TVldConstraintDefs& ConstraintDefs) override;
  // 20132 for a missing table.
  void DeleteTable() override;
  // Deletes the table and gives its name to the table Replacement; in a
  // database file both happen in one commit. 20132 for a missing table.
  void ReplaceTable(const std::string& Replacement);
  // Around the whole of a rebuild that ends in ReplaceTable: every commit
  // of the session's database in between is flushed, whatever the flush
  // setting, after what earlier commits left unflushed. End goes to the
  // database Begin reached.
  void BeginDurableWork();
  void EndDurableWork();
  // 20133 for a missing table.
  void EmptyTable() override;
  // 20134 missing table, 30451 new name taken, 30452 same name (a change
  // of case alone is allowed).
  void RenameTable(const std::string& NewName) override;

  void InternalInitFieldDefs() override;
  // 10028 for a missing table of the in-memory or temporary database
  // unless CreateOnOpen (which creates it from the definitions).
  void OpenTableByFieldDefs(TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                            TVldConstraintDefs& ConstraintDefs) override;
  void CloseTable() override;
  // Binds the cursor to a table the engine already holds (index builds,
  // SQL results).
  void OpenTable(TVldTableData& TableData);

  void LockTableData() override;
  void UnlockTableData() override;
  bool LockTable(TVldLockType LockType, int32_t Tries, int32_t Delay, bool Flag) override;
  bool UnlockTable(TVldLockType LockType, bool Flag) override;
  void RenameField(const std::string& OldName, const std::string& NewName) override;
  TVldIndexDefs* GetIndexDefs() override;
  // 20022 when the cursor knows an index of that name.
  void AddIndex(TVldIndexDef& IndexDef) override;
  // 20021 for an unknown name.
  void DeleteIndex(const std::string& IndexName) override;
  void DeleteAllIndexes() override;
  std::string FindOrCreateIndex(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                const TVldStringList& Cases, bool& IsCreated) override;
  bool IndexExists(const TVldStringList& FieldNames, const TVldStringList& Directions,
                   const TVldStringList& Cases) override;
  // Copies a field of this cursor's current record into field DestFieldNo
  // (a visible one) of Dest's current record. FromTableDefs: FieldNo counts
  // the table's fields, else the visible ones. 10501 / 10502 for bad
  // numbers.
  void CopyFieldValue(int32_t FieldNo, bool FromTableDefs, int32_t DestFieldNo, TVldCursor& Dest) override;
  void InternalInitRecord(void* RecordBuffer, bool ApplyDefaults) override;
  // Whether InternalInitRecord with defaults gives the same bytes every
  // time: no default is computed when it is applied.
  bool InitRecordIsFixed() const;
  void FreeRecordBuffer(void*& RecordBuffer) override;
  int64_t GetRecordCount() override;
  TVldGetRecordResult GetRecordBuffer(TVldGetRecordMode Mode) override;
  void SetRecNo(int64_t RecNo) override;
  int64_t GetRecNo() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInsert() override {}
  void InternalEdit() override;
  void InternalCancel(bool Inserting) override;
  void InternalPost(bool Inserting) override;
  // InternalPost of a new row of a disk table of one process, without
  // counters or BLOB streams, whose constraints are only keys and required
  // fields that the row fills: its keys are checked by the index inserts.
  // False, having changed nothing, for any other row or any refusal, which
  // InternalPost then makes and reports in full.
  bool PostNewKeyedRow();
  // Starts an edit of the stored record RecordID from the record as it is
  // now: it is read into CurrentRecordBuffer under the edit's table and
  // record locks, so that no compare with an earlier read is needed, and
  // its bytes are kept for the post's check. Result as InternalEdit's, -6
  // when the record is gone.
  // Scanned, when given, is the record as a scan of the same table data
  // read it (see BeginScannedRows): used in place of a read while the
  // table's change counter says that nothing changed since.
  // OldImage, when given, is the caller's buffer that gets a byte copy of
  // the record read here, left as it is until the post (whose OldRecordBuffer
  // it is): the post's check then needs no compare, as the table's change
  // counter still says that nothing has changed the record since.
  void InternalEditStored(const TVldPageItemID& RecordID, const void* Scanned = nullptr,
                          const void* OldImage = nullptr);
  // Rows edited one after another from the bytes Scan read of them. The
  // table's record change counter moves with every change of any process
  // (as the kept bytes of an edit rely on): taken here right after the
  // scan's first read, and moved by one with each row this cursor posts,
  // it names the state in which every scanned row was read. Equal to the
  // counter loaded at an edit's start, under its locks, nothing has
  // changed those rows but this cursor's own posts, each of which wrote
  // its row only; any other change (another process, a cascade into this
  // table, a failed post) ends the use of scanned bytes.
  void BeginScannedRows(const TVldLocalCursor& Scan);
  // After each successful post of a row begun by InternalEditStored.
  void ScannedRowPosted();
  // The rows of one statement, edited and posted one after another: in a
  // database of one process the table data's lock is taken here once, and
  // held until EndHeldRows, in place of a take and give-back at every step
  // of every row. Nothing in such a row waits for another session, so the
  // holder never keeps one from finishing. A shared file's rows keep their
  // own lock per step, given back during the pauses of their lock waits.
  // ChangedFields (visible field numbers), when given, are the only fields
  // the rows' edits change: while no index key holds one of them, the
  // posts do not compare the rows' keys.
  void BeginHeldRows(const std::vector<int32_t>* ChangedFields = nullptr);
  // Gives back what BeginHeldRows took; harmless when it took nothing.
  void EndHeldRows() noexcept;
  // Posts and edits of the held rows need not take the table data's lock.
  bool HoldsTableData() const { return FHeldTableData && FHeldTableData == FTableData; }
  // Deletes the stored records RecordIDs, found by the caller under a
  // table lock that keeps every other session's changes out since (so
  // they are not read again to be compared), with the locks InternalDelete
  // takes, in runs of rows that the indexes and record pages take together
  // (each index in its key order, a leaf at a time); the cursor is left
  // before the first record. Result as InternalDelete's; Deleted counts
  // the rows gone, all of them when Result is 0.
  void InternalDeleteFoundRows(const std::vector<TVldPageItemID>& RecordIDs, int64_t& Deleted);
  // The bytes of records a run of InternalDeleteFoundRows reads into
  // memory together (at least 256 rows, at most 65,536); tests lower it.
  static inline size_t DeleteRunBytes = size_t{8} << 20;
  // The rows of one such run for this cursor's records.
  size_t DeleteRunRows() const;
  // The records of the cursor's restricted view in store order, from its
  // record bitmap, without reading them; false when the view must be
  // stepped instead. Max and After list it a part at a time
  // (TVldTableData::ListViewRecords).
  bool ListViewRecords(std::vector<TVldPageItemID>& RecordIDs, size_t Max = SIZE_MAX,
                       const TVldPageItemID* After = nullptr);
  void InternalDelete() override;
  void ApplyDistinct(const TVldStringList& FieldNames, const TVldStringList& Directions,
                     const TVldStringList& Cases) override;
  void ActivateFilters(const std::string& FilterText, bool CaseInsensitive, bool PartialCompare) override;
  void DeactivateFilters() override;
  bool Locate(const std::string& FieldNames, const std::vector<platform::Variant>& KeyValues, bool CaseInsensitive,
              bool PartialKey) override;
  bool FindKey(TVldSearchCondition SearchCondition) override;
  // As TVldTableData::ReadRecordByUniqueKey: the visible record of a whole
  // key of a unique index, read into Buffer without moving the cursor.
  TVldGetRecordResult ReadRecordByUniqueKey(int32_t IndexID, const void* Key, void* Buffer, bool KeyDecidesSQLFilter);
  // As TVldTableData::ReadEveryRecord: every record of the table, read
  // into Buffer in turn, without moving the cursor.
  TVldGetRecordResult ReadEveryRecord(void* Buffer, const std::function<bool(const TVldPageItemID&)>& Visit);
  // As TVldTableData::ReadFilteredRecords: the records of the view under
  // the SQL filter, each read once.
  TVldGetRecordResult ReadFilteredRecords(const std::function<void(const void*, int32_t)>& Visit);
  // As TVldTableData::GetRecordsStamp: both change whenever the table's
  // records may have.
  void GetRecordsStamp(int32_t& Changes, int64_t& Records) const;
  // As TVldTableData::ReadViewAhead: the records grmNext would read next,
  // read without moving the cursor.
  size_t ReadViewAhead(TVldPageItemID* IDs, void* const* Buffers, size_t Max);
  // As TVldTableData::ReadRecordsAt, for an in-memory or temporary table;
  // 0 for any other.
  size_t ReadRecordsAt(const TVldPageItemID* RecordIDs, size_t Count, void* const* Buffers);
  // As TVldTableData::KnownViewCount: the view's records when known
  // without work, else -1.
  int64_t KnownViewCount();
  // As TVldTableData::StoreWalkState and ResumeStoreWalk.
  TVldStoreWalk StoreWalkState();
  bool ResumeStoreWalk(int32_t Changes);
  TVldGetRecordResult FindKeyAndRead(TVldSearchCondition SearchCondition) override;
  bool IsAnyRecordMatchCondition(const std::string& FieldName, TVldDataOperator Operator,
                                 const TVldVariant& Value) override;
  // FieldNo counts the visible fields (10110). In bomWrite or
  // bomReadWrite a second such stream of the field raises 10115. Nil when
  // a multi-user read of the record fails.
  TVldStream* InternalCreateBlobStream(bool Inserting, bool Editing, int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                       bool Browsing) override;
  // Writes what write streams of the field hold into the current record
  // and ends every stream of the field (10118 for a bad number).
  void InternalCloseBLOB(int32_t FieldNo) override;
  // Ends every stream (or only the write streams), writing them into the
  // current record first.
  void ClearBLOBStreams(bool OnlyWriteStreams) override;
  int64_t LastAutoincValue(int32_t FieldNo) override;
  // A batch ends with the statement that began it, all its changes kept or
  // all taken back. Inside a transaction the batch is the statement alone:
  // taken back, it leaves the transaction with what the statements before
  // it did (a table of a database file marks the session's pages at its
  // start). When a table of a database file cannot put its pages back, the
  // transaction is rolled back and 20088 says so.
  void BeginBatchUpdate() override;
  void EndBatchUpdate() override;
  void CancelBatchUpdate() override;
  // Whether the table can take back one statement inside a transaction.
  bool BatchInTransaction() const;
  bool CheckConstraints(bool Inserting) override;

  // The record id and bookmark flag of a record buffer.
  TVldPageItemID GetBookmark(const void* RecordBuffer) const;
  void SetBookmark(void* RecordBuffer, const TVldPageItemID& RecordID, TVldBookmarkFlag Flag) const;
  TVldTableData* GetTableData() const { return FTableData; }
  const std::vector<std::unique_ptr<TVldLocalBLOBStream>>* GetBLOBStreams() const { return FBLOBStreams.get(); }

  bool Opened = false;
  bool ReadOnly = false;
  // The visible fields come from a projection and survive closing.
  bool Projected = false;
  // A missing table of the in-memory or temporary database is created on
  // opening and dropped on closing.
  bool CreateOnOpen = false;
  std::unique_ptr<TVldConstraintDefs> ConstraintDefs;
  int32_t Result = 0;
  std::string ErrorText;
  // Set while a data set appends rows in bulk to a table without an
  // autoincrement field: the inserts skip the autoincrement pass.
  bool NoAutoincFields = false;

  // Buffer layout (see the top of this file).
  int32_t RecordDataSize = 0;
  int32_t BookmarkOffset = 0;
  int32_t KeyFlagOffset = 0;
  int32_t BookmarkFlagOffset = 0;
  int32_t RecordSize = 0;
  int32_t BufferSize = 0;
  int32_t CalcFieldsOffset = 0;

  // A table of the "TEMP" database or one made temporary: a new record
  // takes no defaults and a post checks no constraints.
  bool IsTemporary() const {
    if (IsTemporaryTable) return true;
    RememberTableKind();
    return FKindTemporary;
  }

private:
  TVldDatabaseData& SessionDatabaseData();
  TVldDiskTableData* DiskTable() const {
    RememberTableKind();
    return FKindDisk;
  }
  bool IsMemoryOrTemporary() const;
  bool MultiUser() const;
  int32_t SessionID() const;
  bool InTransaction() const;
  void RefreshIndexAndConstraintDefs();
  TVldStringList TableFieldNames(const TVldStringList& FieldNames) const;
  int32_t TableFieldNo(int32_t VisibleFieldNo) const;
  // Reads the stored record RecordID into a scratch buffer and answers
  // whether it is there and, when it is, equal to Expected.
  bool ReadStoredRecord(const TVldPageItemID& RecordID, const void* Expected, bool& Equal);
  // The same answer from the bytes InternalEditStored kept, when the table
  // has not changed since they were read (its record change counter, which
  // every process's change moves, is the one of that read): false when
  // they cannot tell.
  bool KeptStoredRecord(const TVldPageItemID& RecordID, const void* Expected, bool& Equal);
  // Takes a disk table lock with one try per attempt, leaving the table
  // data's lock during each pause.
  bool LockTableWithPauses(TVldDiskTableData& Disk, TVldLockType LockType, int32_t Tries, int32_t Delay);
  void CloseBLOBEntry(TVldLocalBLOBStream& Stream, bool WriteBack);
  void ReleaseBLOBStreams(bool OnlyWriteStreams, bool WriteBack);
  void SetTableData(TVldTableData* TableData);
  // The kind of the table data, looked up once per table data rather than
  // at every row posted or read.
  void RememberTableKind() const {
    if (!FKindKnown || FKindOf != FTableData) LearnTableKind();
  }
  void LearnTableKind() const;
  // Whether no index key, and whether no constraint, of the held table
  // names a field the held rows change: answered again whenever the index,
  // constraint or field definitions change.
  struct THeldRowsAnswer {
    const void* IndexDefs = nullptr;
    const void* ConstraintDefs = nullptr;
    uint64_t IndexStamp = 0, ConstraintStamp = 0, FieldStamp = 0;
    int32_t IndexCount = -1, ConstraintCount = -1;
    bool KeysKept = false;
    bool ConstraintsKept = false;
  };
  // Nil unless the rows are held with their changed fields known.
  const THeldRowsAnswer* HeldRowsAnswer();
  [[gnu::noinline]] const THeldRowsAnswer& WorkOutHeldRowsAnswer(const TVldIndexDefs& IndexDefs,
                                                                 const TVldConstraintDefs& ConstraintDefs,
                                                                 const TVldFieldDefs& FieldDefs);

  TVldTableData* FTableData = nullptr;
  mutable bool FKindKnown = false;
  mutable const TVldTableData* FKindOf = nullptr;
  mutable TVldDiskTableData* FKindDisk = nullptr;
  mutable bool FKindTemporary = false;
  mutable bool FKindMemory = false;
  TVldDatabaseData* FDatabaseData = nullptr;
  // The database whose durable work this cursor began and has not ended.
  TVldDatabaseData* FDurableWork = nullptr;
  std::unique_ptr<std::vector<std::unique_ptr<TVldLocalBLOBStream>>> FBLOBStreams;
  // The indexes that check a new row's uniqueness in their inserts (kept
  // between posts).
  std::vector<int32_t> FUniqueByIndex;
  // What a new row's constraints ask of it when they are only keys and
  // required fields: the null flags that must not be set (a primary key's
  // columns must not all be null), and the indexes that check uniqueness in
  // their inserts. Worked out again whenever the constraint or field
  // definitions change; not Plain when any constraint needs more (a range
  // check, a field not found), which the full check then makes.
  struct TNewRowChecks {
    const void* ConstraintDefs = nullptr;
    const void* FieldDefs = nullptr;
    uint64_t ConstraintStamp = 0, FieldStamp = 0;
    int32_t ConstraintCount = -1;
    bool Plain = false;
    // Groups of field numbers, each ended by -1: a group is refused when
    // every one of its fields is null.
    std::vector<int32_t> NotAllNull;
    std::vector<int32_t> UniqueByIndex;
  };
  TNewRowChecks FNewRowChecks;
  // The checks of a new row of Constraints' table; nil when they are not
  // Plain.
  const TNewRowChecks* NewRowChecks(const TVldBaseConstraintManager& Constraints);
  [[gnu::noinline]] const TNewRowChecks* WorkOutNewRowChecks(const TVldConstraintDefs& ConstraintDefs,
                                                             const TVldFieldDefs& FieldDefs);
  TVldPageItemID FLockedRecordID;
  std::vector<uint8_t> FKeptRecord;
  TVldPageItemID FKeptRecordID;
  int32_t FKeptChangeCounter = 0;
  bool FKeptValid = false;
  // The open batch is a statement inside the session's transaction.
  bool FBatchInTransaction = false;
  // The caller's copy of the kept record (InternalEditStored's OldImage).
  const void* FKeptOldImage = nullptr;
  int32_t FScanCounter = 0;
  int32_t FScanPostBase = -1;
  bool FScanValid = false;
  // The table data whose lock BeginHeldRows took, or nil; and whether its
  // records hold no BLOB (their definitions cannot change while it is held).
  TVldTableData* FHeldTableData = nullptr;
  bool FHeldWithoutBlobs = false;
  // The checks of the held table's new rows, once the first keyed row
  // worked them out (nil before).
  const TNewRowChecks* FHeldNewRowChecks = nullptr;
  // The table fields the held rows change (when known), and the last
  // answer of HeldRowsAnswer with the definitions it was made from.
  std::vector<int32_t> FHeldFields;
  bool FHeldFieldsKnown = false;
  THeldRowsAnswer FHeldAnswer;
};

}  // namespace valdrin
