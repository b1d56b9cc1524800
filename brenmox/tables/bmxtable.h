#pragma once
// bmxtable::TBmxTable: the engine table, the relation that stands for one
// stored table and binds its file set: the data file, one B-tree index file
// per index, the memo and blob block files, the full-text index files and,
// in multi-user use, the table's lock file, record-move file and redo log.
//
// What it does, by file:
// - bmxtable.cpp: the object, the file set and its names, creating the
//   files, opening (log-in to the lock file, recovery after a crash) and
//   closing, the indexes every table carries, the column definitions.
// - bmxtablerecords.cpp: appending, replacing, deleting and reading
//   records with everything that depends on a record (index keys,
//   full-text words, memo and blob chains, record ids, calculated columns,
//   checks, integrity rules, redo entries).
// - bmxtablelocks.cpp: table locks with counts and the lazy release,
//   record locks, change detection, flushing, commit and rollback.
// - bmxtablecheck.cpp: the check into a report table, rebuilding indexes,
//   emptying, discarding changes, renaming.
// - bmxtableindexes.cpp: creating, deleting, renaming and walking indexes;
//   the full-text indexes' lifecycle and search.
//
// Crash ordering (docs/formats/brenmox-table-journal.md): the page cache
// writes nothing until the table flushes, and every flush goes through the
// flush journal, so the files on disk always hold the state of a completed
// flush. A transaction's redo entries reach the redo log in the same flush
// as the changes they describe. Chains given up by a change go onto the
// free list only after the data file that no longer points to them is
// written.
//
// Results are 16-bit: 0 or a positive number on success, the negated
// engine error number on failure with the session's last error set.
//
// Lock order: the session's lock, then this table's locking section, then
// the lock file's entry (between processes), then the page manager. The
// session's unlock thread only try-enters the locking section.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/tables/bmxblobfile.h"
#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxtablejournal.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtablesession.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace brenmox {

class TBmxPageManager;
class TBmxStorage;

namespace bmxtable {

// Relation rights.
inline constexpr uint16_t RightAppend = 1;
inline constexpr uint16_t RightChange = 2;
inline constexpr uint16_t RightDelete = 4;
inline constexpr uint16_t RightIndex = 8;
inline constexpr uint16_t RightWriteMask = 15;
inline constexpr uint16_t RightExclusive = 0x100;
inline constexpr uint16_t RightSecureFlush = 0x200;
inline constexpr uint16_t RightSingleUse = 0x400;

inline constexpr int32_t MaxIndexNo = 50;

// Error numbers the engine table answers (bmxerrornumbers.h).
namespace err = ::brenmox::err;

// The check report's object types.
inline constexpr uint8_t ReportObjectTable = 2;
inline constexpr uint8_t ReportObjectIndex = 3;
inline constexpr uint8_t ReportObjectBlob = 4;

// One finding of a table's check: what it concerns (ReportObject...) and
// its name, the severity (1 a warning, 2 severe) and the text.
using TBmxCheckFindingFunc =
    std::function<void(uint8_t objectType, std::string_view objectName, uint8_t severity, std::string_view text)>;

class TBmxTable : public TBmxRelation {
public:
  explicit TBmxTable(TBmxServices* services);
  ~TBmxTable() override;
  TBmxTable* AsEngineTable() override { return this; }

  // --- Set up by the local session before the table opens -------------------
  void SetSession(IBmxTableSession* session) { Session = session; }
  IBmxTableSession* GetSession() const { return Session; }
  // The data file's complete path, as the session composed it.
  void SetFileName(std::string_view fileName);
  const std::string& GetFileName() const { return FileName; }
  void SetPassword(std::u16string_view password) { Password.assign(password); }
  const std::u16string& GetPassword() const { return Password; }
  // The single-file database's container file ("" for a directory
  // database); it is part of the lock and redo file names.
  void SetContainerFileName(std::string_view name) { ContainerFileName.assign(name); }
  // The page manager the storages belong to (the process's by default).
  void SetPageManager(TBmxPageManager* manager) { PageManager = manager; }
  // A scratch table: a session's own temporary table in its private
  // directory, made for one piece of work and deleted when it closes. No
  // one opens its files after a crash (a leftover is garbage under a random
  // name), so nothing guards them: its flushes write the changed pages
  // without a flush journal and force nothing, it writes nothing early,
  // and its opening looks for no journal or redo log left by a dead
  // writer. A write that fails still fails its call. Set before the table
  // is made or opened.
  void SetScratch(bool scratch) { ScratchTable = scratch; }
  bool GetScratch() const { return ScratchTable; }

  // Whether the files of a table called `table`, lying where this table
  // lies, get names the place can hold: the data file and the files named
  // like it (memo, blob, lock, record-move and redo files) for the table,
  // and with `indexes` the files of those indexes and full-text indexes.
  // A name counts with the "~" a restructure puts before it; an entry of a
  // single-file database holds 79 characters, a directory entry 255 bytes.
  // 0, or for a name too long the invalid-identifier error (the table's
  // name) or the invalid-index-name error (an index's name), with the
  // session's last error set.
  int16_t CheckFileNames(std::string_view table, const std::vector<std::string>& indexes);
  // The longest table name whose files (and with `indexes` from level 4 on
  // the files of those indexes) fit where this table lies: characters in a
  // single-file database, bytes in a directory. The invalid-identifier
  // error for a name too long states it.
  std::size_t LongestTableName(const std::vector<std::string>& indexes);
  // Whether the index `name`, kept in the data file's list of index names
  // as `listed` (with its extension where the level adds one), fits that
  // list's slot: 0, or the invalid-index-name error with the session's last
  // error set.
  int16_t CheckIndexListName(std::string_view name, std::string_view listed);
  // The name of the index the candidate key at `position` of a new table's
  // keys makes.
  static std::string CandidateKeyIndexName(const TBmxCandidateKeyDef& key, int32_t position);

  TBmxDataFile1* GetDataFile() const { return DataFile.get(); }
  TBmxMemoFile* GetMemoFile() const { return MemoFile.get(); }
  TBmxBlobFile* GetBlobFile() const { return BlobFile.get(); }
  TBmxLockFile* GetLockFile() const { return LockFile.get(); }
  bool GetIsRelationTable() const { return RelationTable; }
  // What a reader derives from the records and keeps between its calls (the
  // classic full-text search's record ids by position). It dies with the
  // table; its owner checks it against the data file's change count.
  std::shared_ptr<const void> ReaderCache;

  // --- The file set -----------------------------------------------------------
  // Makes the storages of a table about to be created, at that level.
  void InitDataFile(int16_t level);
  void CreateStorages(TMrvFileSystem* fileSystem);
  // Creates the data file (columns added to GetDataFile() beforehand) and,
  // as it needs them, the memo, blob and index files; on failure every file
  // written is discarded. 0 or a negated error.
  int16_t NewFile(TMrvObjectList* candidateKeys, const TBmxNamedDefs* integrityRules);
  // Shared use logs in to the table's lock file. Exclusive use of a table
  // inside a single-file container, whose inner files have no share modes
  // of their own, holds that lock file without sharing, creating it (empty)
  // when it is missing: the open fails while a session of any process is
  // logged in, and no session logs in until the table is closed, when a
  // lock file it created goes again.
  int16_t LogIn();
  void LogOut();
  // Undoes what a crashed session left: the flush journal, then the redo
  // log of its transaction. False when the table is not open or either
  // failed: the crashed writer's lock then stays in the lock file.
  bool LockFileHijack();
  void NormIndFiles(TMrvObjectList& candidateKeys);
  void CreateIndexes();
  int16_t WriteIndNames();
  void InitColumns();
  std::string GetPhysicalDirectory();
  std::string GetLockFileBaseName();
  std::string GetRedoFileBaseName();
  std::string GetJournalFileName();
  void GetUsage(TBmxTableUsage& usage);
  void SetIdIndexVector(const TLongIndexVector& vector);
  int32_t GetCandidateKeyCount() const { return PrimaryIndexNo != NoIndexNo ? 1 : 0; }
  std::unique_ptr<TBmxCandidateKeyDef> CreateCandidateKey();
  bool HasRelTable(std::string_view name);
  void AddCheck(std::unique_ptr<TBmxCheckDef> check);
  void WriteVersion() {}
  int16_t OpenForTranslate() override;
  int16_t CloseForTranslate() override;

  // --- TBmxRelation: state and definitions -----------------------------------
  bool GetActive() override;
  bool GetReadOnly() override { return (Rights & RightWriteMask) == 0; }
  bool GetExclusive() override { return (Rights & RightExclusive) != 0; }
  std::string GetFullName() override;
  std::string GetName() override;
  // The columns are read with the files (which moves the lock epoch) and
  // the collation is the services'.
  uint64_t KeyPlanStamp() override {
    return uint64_t(LockEpoch.load(std::memory_order_acquire)) << 2 | (Services->HasDriverCollation() ? 2u : 0u) | 1u;
  }
  int16_t GetFileVersion() override;
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override;
  int32_t GetCapacity() override;
  TBmxEncryption* GetEncryption() override;
  int32_t GetConstraintCount() override { return Checks.GetCount(); }
  TBmxCheckDef* GetConstraint(int32_t position) override;
  int32_t GetIntegrityRuleCount() override { return Rules.GetCount(); }
  TBmxForeignKeyDef* GetIntegrityRule(int32_t position) override;
  std::string GetIndexFilePath(TBmxIndexKind kind) override;
  TMrvFileSystem* GetIndexFileSystem(TBmxIndexKind kind) override;
  std::string GetBlobBaseDir(int32_t column) override;
  void GetBaseField(int32_t column, std::string& tableName, std::string& columnName) override;
  int32_t FindColumnReference(std::string_view columnName) override;
  void GetIDIndexVector(TLongIndexVector& vector) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t recordNo) override;
  int32_t GetPrevRecordNo(int32_t recordNo) override;
  int32_t GetLastRecordNo() override;
  int16_t NetUsers() override;

  int16_t InternalOpen(bool quiet) override;
  int16_t InternalClose() override;

  // --- Indexes ------------------------------------------------------------------
  TBmxIndexFile* GetIndexFile(uint8_t indexNo) override;
  void NewInd(uint8_t indexNo, std::string_view indexName) override;
  void RemoveInd(uint8_t indexNo) override;
  void IndexAdded() override;
  void NotifyIndexDeleted(uint8_t indexNo) override;
  int16_t CreateIndex(std::string_view name, std::string_view definition, bool unique, int32_t capacity,
                      const TBmxProgressFunc& progress);
  int16_t DelInd(uint8_t indexNo);
  int16_t RenameIndex(uint8_t indexNo, std::string_view newName);
  // -2 record marks, -1 record number order, else the index number (or a
  // negative error when there is none).
  int16_t DecodeAccessName(std::string_view accessName);

  // --- Full-text indexes (numbered from 1) -------------------------------------
  int16_t AddFullTextIndex(std::string_view name);
  int16_t NewFullTextIndex(std::string_view name, std::string_view columns, std::string_view dictionary,
                           const TBmxProgressFunc& progress);
  int16_t CreateFullTextIndex(std::string_view name, std::string_view columns, std::string_view dictionary,
                              const TBmxProgressFunc& progress);
  int16_t OpenFullTextIndex(int16_t number);
  bool CheckFullTextIndexOpen(int16_t number);
  int16_t CheckDictionaryOpen(int16_t number);
  int16_t TranslateFullTextDefinition(int16_t number);
  int16_t RefreshFullTextIndex(int16_t number, const TBmxProgressFunc& progress);
  int16_t RefreshAllFulltextIndexes();
  int16_t DeleteFulltextIndex(int16_t number);
  IBmxFulltextIndex* GetFullTextIndex(int16_t number) const;
  int16_t GetFullTextIndexCount() const { return int16_t(FulltextIndexes.size()); }
  int16_t GetFullTextIndexNo(std::string_view indexName) override;
  int16_t SearchFullText(std::u16string_view searchText, std::string_view indexName, TBmxFulltextResult* result,
                         int16_t kind, const TBmxProgressFunc& progress) override;

  // --- Records -------------------------------------------------------------------
  using TBmxRelation::GetBlobLength;
  using TBmxRelation::GetBlobType;
  using TBmxRelation::GetMemoLength;
  using TBmxRelation::ReadBlobData;
  using TBmxRelation::ReadBlobDataWide;
  using TBmxRelation::ReadMemoString;
  int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) override;
  // Appends `rows` (whole records of GetRecordSize() bytes each, without
  // blobs) in order, each as AppendRecord would, with the write lock taken
  // and the listeners told once for the batch. Stops at the first row that
  // fails: the rows before it stay, as a loop of AppendRecord leaves them.
  // Rows that make no keys, full-text entries or checks are written all
  // at once, the record count after them: a write that fails there leaves
  // none of the batch. So are rows into an empty table whose indexes are
  // empty and take equal keys, each index then loaded from their keys at
  // once. Returns the number of the last row appended (0 for
  // none) or an error.
  int32_t AppendRecords(std::span<uint8_t> rows);
  int16_t ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                        int32_t recordNo) override;
  int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) override;
  // The records go at once when the table has no memo, blob or full-text
  // columns and no integrity rule can be involved, none of them is edited
  // elsewhere, and every one exists: each is read once, every index loses
  // their keys in its own order and renumbers a record that moves (into
  // the gap of a deleted one, from the end) once from its first number to
  // its last, and the data file gets each record's last image once. The
  // files end as the deletes one by one leave them, but for how the index
  // pages are filled; the redo entries, record moves and notifications are
  // theirs, in their order. A failure before the data file's count is
  // written puts every key back and answers kDeleteRowByRow, so that the
  // deletes one by one meet it where they do.
  int16_t DeleteRecordSet(std::span<const int32_t> numbers) override;
  int16_t ReadRecord(int32_t recordNo, TRecordBuffer record) override;
  const uint8_t* RecordsAhead(int32_t recordNo, int32_t& count) override;
  const uint8_t* RecordInPlace(int32_t recordNo, std::size_t size) override;
  TRecordsMark RecordsMark() override;
  void ReadAheadRecords(std::span<const int32_t> numbers) override;
  int32_t ReadAheadRun(int32_t recordNo, std::size_t maxBytes) override;
  void ReleaseReadAhead() override;
  int32_t ReadAheadSet(std::span<const int32_t> numbers) override;
  int32_t CopyStoredRecords(int32_t first, int32_t count, uint8_t* to) override;
  int16_t InitRecord(TRecordBuffer record) override;
  int16_t ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                         std::string& text) override;
  int32_t GetMemoLength(int32_t column, int32_t block) override;
  int16_t ReadBlobData(int32_t column, int32_t block, std::string& data) override;
  int16_t ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) override;
  int32_t GetBlobLength(int32_t column, int32_t block) override;
  int32_t GetBlobType(int32_t column, int32_t block) override;
  int16_t WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) override;
  int16_t WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) override;
  int16_t WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) override;
  int16_t SetAutoNum(TRecordBuffer record) override;
  int16_t CancelAutoNum(int32_t recordId) override;
  int16_t AdjustRecordId(TRecordBuffer record) override;
  int32_t ReadNextRecordId() override;
  int16_t SetNextRecordId(int32_t nextId);
  int16_t RecalcAutoInc();
  int16_t BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) override;
  void DoGetLinkString(int32_t recordId, std::u16string& text) override;

  // --- Check and repair ----------------------------------------------------------
  // The findings go to the report table as rows.
  int16_t Check(TBmxRelation* report) override;
  // The same findings, one call each, in the same order.
  int16_t Check(const TBmxCheckFindingFunc& onFinding);
  void CheckBlockedBinaryFile(const TBmxCheckFindingFunc& onFinding, int16_t columnType, TBmxBlockedBinaryFile* file);
  int16_t AddReportRow(std::string_view tableName, uint8_t objectType, std::vector<uint8_t>& reportRecord,
                       TBmxRelation* report, std::string_view text, uint8_t severity, std::string_view objectName);
  int16_t RegenIndex(const TBmxProgressFunc& progress);
  int16_t CreateFastRelIndex(uint8_t indexNo, bool withWeight);
  // A bulk load into a table its caller keeps write-locked: the records
  // appended after DeferIndexUpkeep enter no index one by one;
  // FillDeferredIndexes then makes every index anew from all records in
  // key order (each page written once), as CreateFastRelIndex makes its
  // index, and checks uniqueness there. Upkeep stays deferred until a fill
  // succeeds.
  void DeferIndexUpkeep() { IndexUpkeepDeferred = true; }
  int16_t FillDeferredIndexes();
  bool IsFastRelationIndex(const TLongIndexVector& intended, const TLongIndexVector& stored) const;
  int16_t ClearDat() override;
  int16_t Undo() override;
  int16_t Rename(std::string_view newName);

  // --- Locks, change detection, transactions -----------------------------------
  int16_t WaitRead() override { return BeginRead(true); }
  int16_t CheckRead() override { return BeginRead(false); }
  int16_t WaitWrite() override { return BeginWrite(true); }
  int16_t CheckWrite() override { return BeginWrite(false); }
  int16_t CheckExclusive() override { return BeginExclusive(); }
  void EndRead() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CountReadLocks() override { return int16_t(ReadCount); }
  int16_t CountWriteLocks() override { return int16_t(WriteCount); }
  // Not where a write lock is kept beyond an outer read: the ends of the
  // reads inside it are what gives that lock to a waiting session.
  bool ReadCovered() override {
    const TBmxTableLockType held = HeldLock.load(std::memory_order_relaxed);
    return WriteCount > 0 ? held == tltWrite : ReadCount > 0 && held == tltRead;
  }
  int16_t CheckUpdate() override;
  int16_t UpdateTable(int64_t changeCount, int32_t recordCount, int16_t indexCount) override;
  int16_t CheckEdit(int32_t recordNo, IRelationListener* listener) override;
  int16_t EndEdit(int32_t recordNo) override;
  int16_t SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) override;
  int16_t Flush(bool flag) override;

  int16_t BeginRead(bool wait);
  int16_t BeginWrite(bool wait);
  int16_t BeginExclusive();
  void DoUnlock();
  // The unlock thread's call every 5 ms with the current tick count.
  void CheckUnlock(uint32_t tickCount);
  bool IsNetUpdateNeeded();
  void RestartUnlockThread();
  void StopUnlockThread() { ReleaseAllowed = false; }
  void AcquireLockingMutex() { LockingSection.Enter(); }
  bool TryAcquireLockingMutex() { return LockingSection.TryEnter(); }
  void ReleaseLockingMutex() { LockingSection.Leave(); }
  // Starts the transaction's redo log at its first write lock.
  int16_t CheckRedoLog();
  // Writes the transaction's changes and ends it: 0 or a negated error.
  int16_t CommitModifications();
  // Takes the transaction's changes back: 0 or the failure (the redo log is
  // then kept, and the files keep their last flushed state).
  int16_t UndoModifications();
  // Commits a transaction over the tables: the tables that changed commit
  // together through one commit record (bmxtablecommit.h) when there are
  // several whose logs share a file system, each on its own otherwise.
  // 0, or the first failure; a failure before the record is written takes
  // every changed table back.
  static int16_t CommitTransaction(const std::vector<TBmxTable*>& tables);
  // Whether the running transaction changed anything in the table.
  bool HasTransactionChanges();
  // A point in the running transaction's changes, for a statement that
  // fails to go back to.
  struct TChangeMark {
    bool Valid = false;
    std::size_t Pending = 0;
    int32_t RunEnd = 0;
    // The last change noted before the mark is a run of appends, which
    // the statement's own appends may have joined.
    bool RunOfAppends = false;
    int64_t LogPosition = -1;
    std::size_t ImageBlocks = 0;
    std::size_t ImageBytes = 0;
  };
  TChangeMark MarkChanges();
  // Takes back the transaction's changes since `mark`: 1 when taken back,
  // 0 when they cannot be taken back alone, or the failure of the undo.
  // Changes a flush since the mark wrote into the redo log are taken back
  // by changes the log notes in turn. Where they cannot be, the
  // transaction can no longer commit: its commit takes it back whole and
  // fails (GetUntakenStatement).
  int16_t UndoChangesSince(const TChangeMark& mark);
  // Whether a statement's changes stay in the running transaction although
  // the statement failed: its commit is refused then.
  bool GetUntakenStatement() const { return UntakenStatement; }
  // Outside a transaction, the changes of one statement are noted in
  // memory until EndStatementChanges keeps them or takes them back. False
  // (nothing noted) inside a transaction and for a table whose old values
  // memory alone cannot give back (memo, blob and full-text columns).
  bool BeginStatementChanges();
  // A statement's changes that hold more than `bytes` of the cache are
  // written ahead of its flush, through the journal: 0 for the cache limit
  // (the default), below 0 never.
  void SetEarlyWriteBound(int64_t bytes) { EarlyWriteBytes = bytes; }
  // Steps written early since the last flush.
  int32_t GetEarlyWriteSteps() const { return JournalSegments.Count; }
  // How many keys DeleteRecordSet hands an index at once; between two such
  // parts a statement's changes may be written early. 0: all at once.
  void SetDeleteSetPart(int32_t keys) { DeleteSetPartKeys = keys; }
  // How many bytes of record images DeleteRecordSet holds in memory (the
  // deleted records and those that move into their places). Beyond, in a
  // statement that its journal can take back whole, each image is read
  // from the data file when it is needed.
  void SetDeleteSetHeldBytes(std::size_t bytes) { DeleteSetHeldBytes = bytes; }
  // Keeps or takes back the changes noted since BeginStatementChanges: 0,
  // or the failure of the undo or of the write that keeps them. A take-back
  // that fails leaves the table refusing writes (GetBrokenError) unless the
  // files held nothing of the statement.
  int16_t EndStatementChanges(bool keep);
  // Changes noted (in a transaction or a statement) that its end has yet
  // to keep or take back; a run of appends counts once.
  std::size_t GetNotedChangeCount() const { return PendingActions.size(); }
  TBmxTableLockType GetHeldLock() const { return HeldLock; }
  int32_t CountExclusiveLocks() const { return ExclusiveCount; }
  int32_t GetRecordLockCount() const { return RecordLockCount; }
  bool GetReleaseAllowed() const { return ReleaseAllowed; }
  bool HasRedoLog() const { return RedoLog != nullptr; }
  // Odds of the early release when a lock ends (1 in n; 0 never). A drawn
  // release gives the lock back only while another session waits for it.
  void SetEarlyReleaseOdds(uint32_t odds) { EarlyReleaseOdds = odds; }
  // How often an early release gave the lock back to a waiting session
  // and paused for it.
  uint32_t GetEarlyReleasePauses() const { return EarlyReleasePauses; }
  // Gives back the lock held beyond what the counts still need, only when
  // another session waits for it: true when it went. The end of a
  // transaction calls it for every table, whatever the early release would
  // draw, and pauses for the waiters (WaitersLeft).
  bool ReleaseKeptLockForWaiters();
  // Whether another session waits for this table's lock.
  bool WaitersLeft() { return OthersWait(); }

  // The error that keeps the table from being written after a rollback or
  // a flush could not be finished (0: none); reopening clears it.
  int16_t GetBrokenError() const { return BrokenError; }
  // The id index ("sys_Id") is unique.
  void SetUniqueId(bool unique) { UniqueId = unique; }

  void ColumnDefsLoaded() override;

private:
  // A change of a transaction not yet in its redo log; a run of appends is
  // one entry (RunEnd its last number).
  // A statement notes every row it changes: the entry is kept small, its
  // blob contents (rare) out of line.
  struct TPendingAction {
    TBmxTableActionKind Kind = takInsert;
    int32_t Number = 0;
    int32_t RunEnd = 0;
    // The record's old bytes, kept in PendingImages (none for appends).
    uint32_t ImageSize = 0;
    const uint8_t* Image = nullptr;
    std::unique_ptr<TBmxBlobDataList> Blobs;  // null: none
    const TBmxBlobDataList& GetBlobs() const;
  };
  // The old records of the pending changes, one after the other in blocks
  // that stay where they are: a statement that notes every row it changes
  // keeps each row's image without an allocation of its own.
  class TImageStore {
  public:
    // A copy of `bytes` followed by zeros up to `size` bytes.
    const uint8_t* Add(std::span<const uint8_t> bytes, std::size_t size);
    // Takes `bytes` (`size` bytes, images one after the other) as a block
    // of its own, without a copy, and answers where they now lie.
    const uint8_t* Adopt(std::unique_ptr<uint8_t[]> bytes, std::size_t size);
    std::size_t GetBlockCount() const { return Blocks.size(); }
    std::size_t GetUsed() const { return Used; }
    // Gives up every image added after the store had `blocks` blocks, the
    // last with `used` bytes.
    void Truncate(std::size_t blocks, std::size_t used);
    void Clear();

  private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    // Blocks given up are kept for the next statement, up to this many: a
    // statement per row of a tenth of a table would else touch fresh
    // memory for every image.
    static constexpr std::size_t kSpareBlocks = 16;
    struct TBlock {
      std::unique_ptr<uint8_t[]> Bytes;
      std::size_t Size = 0;
    };
    void KeepSpares(std::size_t from);
    std::vector<TBlock> Blocks;
    std::vector<TBlock> Spares;
    std::size_t Used = 0;
  };
  // A memo or blob column given a new chain by a change.
  struct TChainChange {
    int32_t Column = 0;
    int32_t Old = 0;
    int32_t New = 0;
  };

  // bmxtable.cpp
  std::unique_ptr<TBmxClientStorage> NewStorage(TMrvFileSystem* fileSystem);
  TMrvFileSystem* DataFileSystem();
  void CloseFiles();
  void UnloadIndexes();
  int16_t OpenParentTables(bool quiet);
  void ReadConstraints();
  int16_t EngineFailure(const EBmxEngine& e);
  // Puts back what a flush journal left, before the files are opened (or,
  // when they are, forgetting their cached pages afterwards).
  int16_t RecoverJournal();
  void ForgetCachedPages();
  int16_t UndoCrashedTransaction();
  // Takes back the redo log a session that is gone left at the base name;
  // the caller holds the write lock or runs inside the lock file's entry.
  // A log that logs nothing (its header never written) is deleted; one
  // that cannot be opened or read stays, and the failure is returned.
  int16_t TakeBackLeftLog(TMrvFileSystem& fs, const std::string& base);

  // bmxtablerecords.cpp
  // The stored record, read without the session's read-records switch.
  int16_t ReadStored(int32_t recordNo, TRecordBuffer record);
  // Records read ahead of a walk in record order (see ReadRecord) or of a
  // list of reads (ReadAheadRecords): true when `recordNo` was served from
  // them.
  bool ReadAhead(int32_t recordNo, TRecordBuffer record);
  // Where ReadAhead finds the record's bytes (`size` bytes asked for), or
  // nullptr; a record found counts as read.
  const uint8_t* AheadRecord(int32_t recordNo, std::size_t size);
  void FillReadAhead(int32_t recordNo);
  // A run read by ReadAheadRun is there and still trusted as far as the
  // lock goes.
  bool HoldsLongRun() const;
  // Whatever the read-ahead holds is no longer trusted.
  void DropReadAhead() { LockEpoch.fetch_add(1, std::memory_order_acq_rel); }
  // `old`: the record's values before a replace, when there are any.
  int16_t CheckIndexUniqueness(TConstRecordBuffer record, int32_t recordNo, TConstRecordBuffer old = {});
  int16_t CheckOwnConstraints(TConstRecordBuffer record);
  int16_t CheckReferentialIntegrity(TRecordBuffer record);
  // Whether a row change goes through index n: 1 when it is open (opened
  // now if need be); 0 when it is passed over (no index in that slot, or
  // one whose stored definition does not fit the table, which the repair
  // makes anew); else the error number, negated, of an index that could
  // not be opened (a read failure): the row change fails with it, for an
  // index left without the row's key would answer searches wrongly. No
  // error is reported here.
  int16_t IndexForRowChange(int16_t n);
  // The record's keys into (out of) every index; a failure puts back what
  // was done and answers error 4 (5). `after`: the keys of the indexes up
  // to that one are in already (AddUniqueKeyFirst).
  int16_t AddRecordToIndexes(TConstRecordBuffer record, int32_t recordNo, int16_t after = -1);
  // The bytes of keys each index that refuses no equal keys may hold back
  // from its tree for a run of inserts (TBmxIndexFile::HoldKey); 0: every
  // key goes in at once.
  int64_t HeldKeyBound();
  // The first index when it is the only one that refuses equal keys and
  // every index is open, else -1.
  int16_t UniqueFirstIndex();
  // For an append that nothing but a duplicate key of the first index can
  // refuse (see AppendLocked): that index's key checked and added in one
  // tree operation, as CheckIndexUniqueness would check it and
  // AddRecordToIndexes add it. 1 where both are left to them (nothing
  // done), 0 added, or AddRecordToIndexes' failure.
  int16_t AddUniqueKeyFirst(TBmxIndexFile& index, TConstRecordBuffer record, int32_t recordNo);
  int16_t RemoveRecordFromIndexes(TConstRecordBuffer record, int32_t recordNo);
  // The record's keys follow it from number `from` to `to`; on failure every
  // index holds them under `from` again.
  int16_t RenumberRecordInIndexes(TConstRecordBuffer record, int32_t from, int32_t to);
  // In one index, the key of `record` under number `from` moves to `to`;
  // false with the error in `failure` when it could not (the key stays).
  bool RenumberKey(TBmxIndexFile& index, TConstRecordBuffer record, int32_t from, int32_t to, int16_t& failure);
  // RemoveRecordFromIndexes(record, recordNo), then RenumberRecordInIndexes
  // (moved, from, recordNo), one index at a time, each index searched once
  // for both where the keys lie close; on failure every index holds the
  // keys it held before.
  int16_t DeleteAndRenumberInIndexes(TConstRecordBuffer record, int32_t recordNo, TConstRecordBuffer moved,
                                     int32_t from);
  // A failure puts the old keys back and answers its error.
  int16_t ReplaceRecordToIndexes(TConstRecordBuffer newRecord, TConstRecordBuffer oldRecord, int32_t recordNo);
  // New chains for the listed columns; the old ones stay until
  // FreeOldChains. A failure takes the new ones back.
  int16_t WriteBlobs(TRecordBuffer record, const TBmxBlobDataList* blobs, std::vector<TChainChange>& written);
  int16_t WriteChain(TRecordBuffer record, int32_t column, std::string_view bytes, bool freeOld);
  void DropChains(TRecordBuffer record, std::vector<TChainChange>& changes);
  void FreeOldChains(const std::vector<TChainChange>& changes);
  TBmxBlockedBinaryFile* ChainFile(int32_t column);
  void LoadRecordBlobs(TConstRecordBuffer record, bool fulltextOnly, const TBmxBlobDataList* listed,
                       bool listedOnly, TBmxBlobDataList& contents);
  void LoadRecordStrings(TConstRecordBuffer record, TBmxFulltextTexts& texts);
  bool HasFulltextIndexes() const;
  bool FulltextIncludes(int32_t column) const;
  void StartFulltextScan(int32_t recordNo);
  void AddRecordToFullTextIndexes(TConstRecordBuffer record, const TBmxBlobDataList* blobs, int32_t recordNo);
  void RemoveRecordFromFullTextIndexes(TConstRecordBuffer record, const TBmxBlobDataList* blobs, int32_t recordNo);
  void UndoFulltextScan();
  // Applies the scan to every open full-text index. When one fails, those
  // applied before it get `inverse` (fed after StartScan) applied, so that
  // no index keeps the change; false then, with the failure in `failure`.
  bool ApplyFulltextScanWhole(const std::function<void(IBmxFulltextIndex&)>& inverse, std::exception_ptr& failure);
  void FeedFulltextIndex(IBmxFulltextIndex& index, TConstRecordBuffer record, const TBmxBlobDataList* blobs,
                         int32_t recordNo, bool remove);
  // The engine error of a failure caught earlier, reported again.
  int16_t ReportFailure(const std::exception_ptr& failure);
  // An append with the write lock held; `notify` tells the listeners.
  int32_t AppendLocked(TRecordBuffer record, TBmxBlobDataList* blobs, bool notify);
  // Rows into an empty table whose indexes are all empty and take equal
  // keys, under the write lock: the rows written at once and each index
  // loaded from their keys in its order. The last row's number, an error,
  // or 0 when the rows must go one by one (nothing done).
  int32_t AppendLoadingIndexes(std::span<uint8_t> rows);
  void LogModification(TBmxTableActionKind kind, int32_t recordNo, const TBmxBlobDataList* contents,
                       TConstRecordBuffer record);
  // Whether changes are noted now (a transaction with its redo log, or a
  // statement that may have to be taken back).
  bool NotingChanges() const;
  // Once a statement that holds its own write lock around an operation
  // over many rows has written a step early, its journal takes it back
  // whole (EndStatementChanges, TakeBackEarlyWrites): its notes are given
  // up, and it notes nothing more. Asked with `held` write locks of the
  // caller's own counted beyond the statement's: 1 inside an operation
  // over many rows, 0 between two rows.
  void GiveUpStatementNotes(int32_t held);
  // Notes the delete of `recordNo` whose old bytes already lie in
  // PendingImages (see TImageStore::Adopt).
  void LogStoredDelete(int32_t recordNo, const uint8_t* image);
  bool InTransaction() const;
  // How long a table lock is waited for: the session's record-lock wait
  // when it gives one.
  uint32_t TableLockWait() const;
  int16_t FailWith(int16_t number, std::string_view detail);
  // The file systems of the table's open files.
  std::vector<TMrvFileSystem*> StorageFileSystems();
  // Fails with a write error when a close on one of `fileSystems` failed
  // since it was last asked (TMrvFileSystem::TakeCloseFailure).
  int16_t CloseFailure(const std::vector<TMrvFileSystem*>& fileSystems);
  // Frees the chains of the record's memo, blob and wide memo columns;
  // damage is passed over.
  int16_t FreeRecordChains(TConstRecordBuffer record);
  bool IsBlobColumn(int32_t column) const;

  // bmxtablelocks.cpp
  int16_t LockFileFailure(const EBmxEngine& e);
  // The draw of the early release (or the one a read-ahead record drew);
  // `ends` draws at once (the ends of that many reads) hit as often as
  // that many draws one by one.
  bool EarlyRelease(int32_t ends = 1);
  // Whether another session waits for a table lock (its mark in the lock
  // file); asked only after a draw.
  bool OthersWait();
  // The early release of a drawn end: gives back what the counts no longer
  // need, only for a waiting session, and pauses to let it in.
  void ReleaseForWaiters();
  // The storages a flush writes.
  std::vector<TBmxClientStorage*> FlushStorages();
  bool HasModifiedPages();
  // Writes the table's changes through the journal, with the pending redo
  // entries into `log`; `endsRollback` marks the flush that ends with the
  // log deleted (by `finish`, run once the files are written; false when
  // it failed, and the files then go back to what the log describes).
  // `logLength` is the log's length the files go with (-1: where it is
  // appended; a rollback has read it back to its header by then).
  // `logErasedNext`: the caller deletes the log right after, with its
  // directory forced (a commit).
  int16_t JournaledFlush(TBmxRedoLog* log, bool endsRollback, const std::function<bool()>& finish,
                         int64_t logLength = -1, bool logErasedNext = false);
  // The body of JournaledFlush; `early` writes a step of a statement's
  // changes ahead of its flush (MaybeWriteEarly): a segment of the journal,
  // then the pages, with the journal kept for the steps after it.
  int16_t FlushThroughJournal(TBmxRedoLog* log, bool endsRollback, const std::function<bool()>& finish,
                              int64_t logLength, bool logErasedNext, bool early);
  // The flush of a scratch table outside a transaction: the storages'
  // changed pages written, without a journal.
  int16_t FlushScratch(TMrvFileSystem& fs, const std::vector<TBmxClientStorage*>& storages);
  // The storages a step written early writes: the data file and the
  // indexes that are not temporary.
  std::vector<TBmxClientStorage*> EarlyWriteStorages();
  // The bound of SetEarlyWriteBound in bytes; 0: never.
  int64_t EarlyWriteBound();
  // While a statement that started with nothing unwritten notes its
  // changes, and they hold more of the cache than the bound, they are
  // written early through the journal; the cache may then drop them. Asked
  // with `held` write locks counted beyond those the statement started
  // with (its own, and an operation's over many rows). 0, or the failure,
  // after which the statement is taken back.
  // `force`: a step is written whatever the bound, when the statement may
  // write one.
  int16_t MaybeWriteEarly(int32_t held, bool force = false);
  // Whether the statement may write a step early now (see MaybeWriteEarly):
  // a failure from here on is then taken back whole by TakeBackEarlyWrites.
  bool MayWriteEarly(int32_t held) const;
  // Puts back what the steps written early wrote, and drops every cached
  // change: the files and the cache are as the last flush left them.
  // `error` (an engine error number, 0 for none) is reported by the end of
  // the write lock after the statement.
  void TakeBackEarlyWrites(int16_t error);
  // When this table's flushes force their files to the disk: with secure
  // flush, and for a flush with a dead writer's log.
  TBmxFlushOrder FlushOrder(const TBmxRedoLog* log) const;
  int16_t WritePendingActions();
  // Forgets every pending change.
  void ClearPendingActions();
  // One action of a rollback, taken back.
  int16_t UndoPendingAction(const TPendingAction& action);
  int16_t UndoAction(TBmxTableActionKind kind, int32_t number, std::vector<uint8_t> image,
                     const TBmxBlobDataList& blobs);
  int16_t RollBack(std::unique_ptr<TBmxRedoLog> log, bool withPending);
  // bmxtablecommit.cpp
  // Ends the transaction of a dead writer's log: finishes its commit when
  // the log is marked and its commit record is whole, else takes it back.
  int16_t EndDeadTransaction(std::unique_ptr<TBmxRedoLog> log);
  // Steps of CommitTransaction for tables that commit together on `fs`.
  int16_t CommitTogether(const std::vector<TBmxTable*>& changed, TMrvFileSystem& fs);
  void DiscardCachedChanges();

  // bmxtablecheck.cpp
  // The delete rules for every record before the table is emptied: the
  // refusal of a restricting rule or a failing cascade, else 0.
  int16_t ExecuteClearIntegrityRules();
  void DropIndexFile(TBmxIndexFile& index);

  // bmxtableindexes.cpp
  std::unique_ptr<TBmxIndexFile> MakeIndexFile(std::string_view indexName);
  std::string FulltextFileName(std::string_view indexName);
  int16_t RemoveFullTextEntry(int16_t number);

  IBmxTableSession* Session = nullptr;
  TBmxPageManager* PageManager = nullptr;
  std::string FileName;
  // The name part of FileName, kept with it: looking a table up by name
  // asks every open table for its name.
  std::string Name;
  std::u16string Password;
  std::string ContainerFileName;
  TBmxNamedDefs Checks;
  TBmxNamedDefs Rules;
  std::vector<std::unique_ptr<IBmxFulltextIndex>> FulltextIndexes;
  std::unique_ptr<TBmxRedoLog> RedoLog;
  // In blocks that stay where they are: a statement that notes every row
  // it changes grows this by the row, and a vector's growth copied all of
  // it into new memory again and again.
  std::deque<TPendingAction> PendingActions;
  TImageStore PendingImages;
  bool IntegrityChecksSuspended = false;
  bool NotingStatement = false;
  // The statement's notes were given up once its journal held a step (see
  // GiveUpStatementNotes): its journal alone takes it back from then on.
  bool StatementNotesGivenUp = false;
  // Steps of the noted statement written early (see MaybeWriteEarly).
  TBmxFlushJournal::TSegments JournalSegments;
  int64_t EarlyWriteBytes = 0;
  // A part of 256 keys changes at most 256 index pages (2 MiB of 8 KiB
  // pages) beyond the bound before the next step may write them.
  int32_t DeleteSetPartKeys = 256;
  // Twice this at most (the deleted records and those that move) beside
  // the cache: a delete of a tenth of a table of some ten thousand rows
  // and more reads its images where they lie.
  std::size_t DeleteSetHeldBytes = std::size_t(256) << 10;
  bool EarlyWritesAllowed = false;
  uint32_t EarlyWriteSkip = 0;
  // The write locks counted when the statement began to note its changes.
  int32_t StatementWriteBase = 0;
  // The files hold nothing of the noted statement: the cache held no
  // unwritten change when it began, and nothing was flushed since.
  bool StatementFilesClean = false;
  // The failure that took a statement's changes back, until the end of
  // its write lock reports it.
  int16_t TakenBackError = 0;
  // See GetUntakenStatement; cleared when the transaction's changes go.
  bool UntakenStatement = false;
  // UndoChangesSince for changes of which some are in the redo log.
  int16_t UndoLoggedChangesSince(const TChangeMark& mark, int64_t unwritten);
  bool IndexUpkeepDeferred = false;
  uint32_t FlushCounter = 0;
  std::array<std::unique_ptr<TBmxIndexFile>, MaxIndexNo + 1> Indexes;
  // Whether another session held `recordNo` locked when this object took
  // its write lock (true when the lock file cannot tell).
  bool OtherSessionLocked(int32_t recordNo);
  int32_t RecordLockCount = 0;
  // Records edited through this table object and how many edits each has;
  // the lock file holds one of them, a second one holds the write lock.
  // Most often one record at a time, edited and ended once per row of a
  // statement: a sorted array that keeps its memory, where a tree made and
  // freed a node per edit.
  class TEditedRecords {
  public:
    using TItem = std::pair<int32_t, int32_t>;
    using iterator = std::vector<TItem>::iterator;
    iterator begin() { return Items.begin(); }
    iterator end() { return Items.end(); }
    bool empty() const { return Items.empty(); }
    std::size_t size() const { return Items.size(); }
    iterator find(int32_t recordNo) {
      const iterator at = LowerBound(recordNo);
      return at != Items.end() && at->first == recordNo ? at : Items.end();
    }
    void erase(iterator at) { Items.erase(at); }
    int32_t& operator[](int32_t recordNo) {
      iterator at = LowerBound(recordNo);
      if (at == Items.end() || at->first != recordNo) at = Items.insert(at, TItem{recordNo, 0});
      return at->second;
    }

  private:
    iterator LowerBound(int32_t recordNo) {
      return std::lower_bound(Items.begin(), Items.end(), recordNo,
                              [](const TItem& item, int32_t key) { return item.first < key; });
    }
    std::vector<TItem> Items;
  };
  TEditedRecords EditedRecords;
  int32_t LockedRecord = 0;
  bool EditWriteLock = false;
  // The first edit stands on this object's write lock, counted once more,
  // in place of a record lock in the lock file.
  bool EditUnderWrite = false;
  // The records other sessions held locked when this object last took the
  // write lock: while it holds it, none can lock another one. A record
  // moved by a delete adds its new number.
  std::vector<int32_t> OthersLockedRecords;
  bool OthersLockedKnown = false;
  platform::TCriticalSection LockingSection;
  std::unique_ptr<TBmxLockFile> LockFile;
  // The lock file held without sharing by an exclusive use (see LogIn).
  std::unique_ptr<platform::File> ExclusiveLockFile;
  // The exclusive use created that lock file: its name goes at the close.
  bool ExclusiveLockFileMade = false;
  int32_t ReadCount = 0;
  int32_t WriteCount = 0;
  int32_t ExclusiveCount = 0;
  // Read by the session's unlock thread before it try-enters the section.
  std::atomic<TBmxTableLockType> HeldLock{tltNone};
  std::atomic<bool> ReleaseAllowed{false};
  std::atomic<uint32_t> LastUse{0};
  // A read ended inside an outer read while the write lock is held beyond
  // what is counted: that lock's idle time starts at the next unlock pass.
  bool UsedSinceLastUse = false;
  int16_t PendingError = 0;
  int16_t BrokenError = 0;
  bool UniqueId = false;
  bool ScratchTable = false;
  // The lock file's change counter at the grant of the lock under which
  // this table last read its files (or lower): a lock granted at a higher
  // counter reads the table again. A counter read at an entry made after
  // that lock went back may count commits the table has not read.
  int64_t LastChangeCount = 0;
  bool Refreshing = false;
  // Set while the lock file runs the take-over inside its entry: locks are
  // counted without asking the lock file again.
  bool InLockFileEntry = false;
  bool RelationTable = false;
  uint32_t EarlyReleaseOdds = 3000;
  uint32_t RandomState = 0;
  uint32_t EarlyReleasePauses = 0;
  // A read served from the read-ahead drew the early release while another
  // session waited: the next end gives the lock back.
  bool EarlyReleaseDrawn = false;
  // Moves on whenever this object's lock is given back (another session
  // may write from then on) and whenever its files are reread or dropped.
  std::atomic<uint32_t> LockEpoch{0};
  // The records after the last one read in record order, read under the
  // same lock: trusted while the lock epoch and the data file's change
  // count stay (no own write, refresh, undo or lock given back since).
  struct TReadAheadRecords {
    std::vector<uint8_t> Bytes;
    int32_t First = 0;
    int32_t Count = 0;
    // Read for a list: the number of each record held, in list order (the
    // run is First to First + Count - 1 when empty), and the entry the
    // next read of the list is expected at.
    std::vector<int32_t> Numbers;
    int32_t Expected = 0;
    // The length of run asked for by the last fill, and the record after
    // the run it read.
    int32_t Want = 0;
    int32_t Next = 0;
    uint32_t Epoch = 0;
    uint64_t Changes = 0;
    const TBmxStorage* Storage = nullptr;
    // Read by ReadAheadRun or ReadAheadSet, for reads at random among its
    // records.
    bool Long = false;
    // Read by ReadAheadSet: a bit per record number from SetFirst on, set
    // for the records held, and per word of bits the records held before
    // it; the k-th set bit is the k-th record held (Numbers stays empty).
    bool Sorted = false;
    int32_t SetFirst = 0;
    std::vector<uint64_t> SetBits;
    std::vector<uint32_t> SetRanks;
  } Ahead;
  int32_t LastReadNo = 0;
  std::unique_ptr<TBmxMemoFile> MemoFile;
  std::unique_ptr<TBmxBlobFile> BlobFile;
  std::unique_ptr<TBmxDataFile1> DataFile;
};

}  // namespace bmxtable
}  // namespace brenmox
