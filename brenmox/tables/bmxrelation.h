#pragma once
// TBmxRelation: the abstract base of every relation (engine table, query
// result set, virtual relation). Everything above the relation layer reaches
// table data only through it. The base owns the column definitions, keeps
// the listeners and tells them about changes, maps index names to index
// numbers and index files, builds and compares index keys, rebuilds index
// files and gives typed access to the columns of record buffers. Storage,
// locking and record I/O are the virtual operations the subclasses
// implement.
//
// Also here: the process-wide relation handle table (TRelationList), the
// relation-handle set functions and the slot table of a local session
// (TBmxRelationSlots).
//
// Results are 16-bit: 0 or positive on success, the negated engine error
// number on failure with the session's last error set by the operation that
// failed. Record buffers are spans of the relation's record size; keys are
// byte buffers of an index's stored key size (record number, key bytes).
//
// Concurrency: a relation is used by one session, whose lock serialises
// calls into it. The relation takes no lock of its own; the file-level read
// and write locks are the subclass's WaitRead / WaitWrite / EndRead /
// EndWrite, which the index operations take around their work. Index
// files take them again for each key (the locks nest).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcolumnvalues.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxspecs.h"

namespace brenmox {

class TBmxBookmarkList;
class TBmxStack;
class TBmxEncryption;
class TBmxFulltextResult;
class TMrvFileSystem;
class TBmxRelation;
namespace bmxtable {
class TBmxTable;
}

using PRecordBuffer = uint8_t*;

enum TBmxAccessType : uint8_t { NummerZgr, MarkZgr, IndexZgr, NoZgr };
enum TCursorColumnKind : uint8_t { qckData, qckCalculated, qckAggregate };

// Progress of long operations: (done, total); the index rebuild ignores the
// answer.
using TBmxProgressFunc = std::function<int16_t(int32_t done, int32_t total)>;

using TCheckReferentialIntegrityEvent =
    std::function<int16_t(TBmxRelation& relation, const TBmxForeignKeyDef& rule, TRecordBuffer newRecord)>;
using TExecuteReferentialIntegrityRulesEvent = std::function<int16_t(
    TBmxRelation& relation, TRecordBuffer newRecord, TRecordBuffer originalRecord, bool before)>;
using TBmxTableLocksEvent = std::function<int16_t(const TBmxRltnIdxSet& slots, bool forWrite)>;

// What a relation tells its listeners (accessors, virtual relations). The
// relation takes no reference on a listener.
class IRelationListener {
public:
  virtual ~IRelationListener() = default;
  virtual std::string GetTag() = 0;
  // `movedRecordNo`: the record the deletion moved into the deleted
  // record's number, 0 when none.
  virtual void RowDeleted(int32_t recordNo, int32_t movedRecordNo) = 0;
  virtual void RowModified(int32_t recordNo) = 0;
  virtual void RelationChanged() = 0;
  virtual void RelationEmptied() = 0;
  // A listener that still needs the index clears `allowed`.
  virtual void CanDeleteIndex(uint8_t indexNo, bool& allowed) = 0;
  virtual void IndexDeleted(uint8_t indexNo) = 0;
  virtual bool IsEditingRecord(int32_t recordNo) = 0;
};

// Transfer forms of GetRecordField / SetRecordField.
inline constexpr int16_t rffNative = 0, rffInt32 = 1, rffReal = 2, rffText = 3, rffShortString = 4,
                         rffWideText = 5, rffInt64 = 6;

// The index numbers the relation keeps for its system indexes: 255 none.
inline constexpr uint8_t NoIndexNo = 255;
// Relation rights: the index-building bit.
inline constexpr uint16_t RightIndexBuilding = 8;

class TBmxRelation : public TObject, public IBmxKeyOrder, public IBmxIndexLocks {
public:
  explicit TBmxRelation(TBmxServices* services);
  ~TBmxRelation() override;
  TBmxRelation(const TBmxRelation&) = delete;
  TBmxRelation& operator=(const TBmxRelation&) = delete;

  // --- Virtual operations ---------------------------------------------------
  // The engine table this relation is, else nullptr: asked of every slot
  // at every run of a statement, where a dynamic cast would walk the class
  // tree comparing type names.
  virtual bmxtable::TBmxTable* AsEngineTable() { return nullptr; }
  virtual void ClearColumns();
  // Index files lie in this directory of the index file system; empty.
  virtual std::string GetIndexFilePath(TBmxIndexKind kind);
  virtual TBmxEncryption* GetEncryption() { return nullptr; }
  virtual bool GetActive() = 0;
  virtual bool GetReadOnly() = 0;
  virtual bool GetExclusive() = 0;
  virtual std::string GetFullName() = 0;
  virtual std::string GetName() = 0;
  // The table level 1 to 5.
  virtual int16_t GetFileVersion() = 0;
  virtual int32_t GetRecordSize() = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t GetConstraintCount() = 0;
  virtual TBmxCheckDef* GetConstraint(int32_t position) = 0;
  virtual int32_t GetIntegrityRuleCount() = 0;
  virtual TBmxForeignKeyDef* GetIntegrityRule(int32_t position) = 0;
  virtual void NotifyIndexDeleted(uint8_t /*indexNo*/) {}
  // Opens the files and loads ColumnDefs.
  virtual int16_t InternalOpen(bool flag) = 0;
  // Called by the subclass once ColumnDefs is filled.
  virtual void ColumnDefsLoaded();
  virtual int16_t InternalClose() { return 0; }
  virtual int16_t GetFirstIndexNo() { return 0; }
  virtual int16_t GetLastIndexNo() { return LastIndexNo; }
  // nullptr when the number is free.
  virtual TBmxIndexFile* GetIndexFile(uint8_t indexNo) = 0;
  // The lowest free index number after NewInd made its object, or -67.
  virtual int16_t AppendInd(std::string_view indexName);
  virtual void NewInd(uint8_t indexNo, std::string_view indexName) = 0;
  virtual void RemoveInd(uint8_t indexNo) = 0;
  virtual std::string CalcIndexFileName(std::string_view indexName);
  virtual void IndexAdded() {}
  // The session's lock file system.
  virtual TMrvFileSystem* GetIndexFileSystem(TBmxIndexKind kind);
  virtual int32_t GetBlobLength(int32_t column, int32_t block) = 0;
  virtual int32_t GetMemoLength(int32_t column, int32_t block) = 0;
  virtual int16_t ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                                 std::string& text) = 0;
  virtual int32_t GetBlobType(int32_t column, int32_t block) = 0;
  virtual int16_t ReadBlobData(int32_t column, int32_t block, std::string& data) = 0;
  virtual int16_t ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) = 0;
  virtual int16_t Check(TBmxRelation* report) = 0;
  virtual int16_t OpenForTranslate();
  virtual int16_t Close();
  virtual int16_t CloseForTranslate() { return 0; }
  virtual int16_t ClearDat() = 0;
  virtual int16_t Flush(bool flag) = 0;
  virtual int16_t Undo() = 0;
  virtual std::string GetBlobBaseDir(int32_t column) = 0;
  virtual void GetBaseField(int32_t column, std::string& tableName, std::string& columnName) = 0;
  // The number of records to size index pages for.
  virtual int32_t GetCapacity() = 0;
  virtual std::string GetPhysicalColumnName(int32_t column);
  virtual int32_t FindColumnReference(std::string_view columnName) = 0;
  // The key columns of the id-text index.
  virtual void GetIDIndexVector(TLongIndexVector& vector) = 0;
  virtual int16_t FindFirstIndexInfo(uint8_t indexNo, uint8_t* key);
  virtual int16_t FindNextIndexInfo(uint8_t indexNo, uint8_t* key);
  virtual int16_t FindLastIndexInfo(uint8_t indexNo, uint8_t* key);
  virtual int16_t FindPrevIndexInfo(uint8_t indexNo, uint8_t* key);
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t recordNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t recordNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  virtual int16_t SetAutoNum(TRecordBuffer record) = 0;
  virtual int16_t AdjustRecordId(TRecordBuffer record) = 0;
  virtual int16_t CancelAutoNum(int32_t recordId) = 0;
  // Not 0 when the record cannot be read.
  virtual int16_t ReadRecord(int32_t recordNo, TRecordBuffer record) = 0;
  // For a walk in record order inside an outer read: the records from
  // `recordNo` on that ReadRecord would serve from what it read ahead, one
  // after the other, their number in `count`; nullptr and 0 when there are
  // none at hand (ReadRecord reads the next ones). The bytes stay valid
  // until the relation reads or writes again.
  virtual const uint8_t* RecordsAhead(int32_t recordNo, int32_t& count) {
    (void)recordNo;
    count = 0;
    return nullptr;
  }
  // The bytes ReadRecord would give for `recordNo` into a buffer of `size`
  // bytes, where the relation holds them already (records read ahead),
  // without a copy; nullptr when it does not (ReadRecord reads the record
  // then). Served as a read of the record under the same rules. The bytes
  // stay valid until the relation is used again.
  virtual const uint8_t* RecordInPlace(int32_t recordNo, std::size_t size) {
    (void)recordNo;
    (void)size;
    return nullptr;
  }
  // What the records rest on now: while a later mark equals an earlier
  // trusted one, ReadRecord gives every record as it did when the earlier
  // one was taken (the same lock held all the while, no change of the
  // records' file since). An untrusted mark (no source) is equal to
  // nothing that can be trusted.
  struct TRecordsMark {
    const void* Source = nullptr;
    uint64_t Epoch = 0;
    uint64_t Changes = 0;
    bool Trusted() const { return Source != nullptr; }
    bool operator==(const TRecordsMark&) const = default;
  };
  virtual TRecordsMark RecordsMark() { return {}; }
  // Whether ReadRecord computes values that may fail (a query's computed
  // columns): a move onto such a record reads it, so the move reports the
  // failure rather than a later field read taking an unread record.
  virtual bool ReadMayFail() const { return false; }
  // The records that are about to be read, in the order they will be: a
  // relation may read some of them at once. Only a hint; every read still
  // answers what a read on its own would.
  virtual void ReadAheadRecords(std::span<const int32_t>) {}
  // The records from `recordNo` on, as many as `maxBytes` hold, read in
  // one pass for reads at random among them that follow (the records a
  // join looks up in its inner relation): ReadRecord and RecordInPlace
  // serve them as records read ahead, under the same rules. Only a hint;
  // the number of records read, 0 for none.
  virtual int32_t ReadAheadRun(int32_t recordNo, std::size_t maxBytes) {
    (void)recordNo;
    (void)maxBytes;
    return 0;
  }
  // Lets go of the memory such a run takes.
  virtual void ReleaseReadAhead() {}
  // The records `numbers` (ascending, each once), read in file order for
  // reads at random among them that follow, as a run of ReadAheadRun is;
  // what was read ahead before is let go. Only a hint; the number of
  // records read, 0 for none.
  virtual int32_t ReadAheadSet(std::span<const int32_t> numbers) {
    (void)numbers;
    return 0;
  }
  // Copies `count` records from `first` on, as ReadRecord gives them, into
  // `to` (`count` times the record size), leaving what the relation read
  // ahead for its own reads as it is: a look at the records a walk in
  // record order comes to next. The number copied, 0 where the relation
  // offers no such copy.
  virtual int32_t CopyStoredRecords(int32_t first, int32_t count, uint8_t* to) {
    (void)first;
    (void)count;
    (void)to;
    return 0;
  }
  virtual int16_t InitRecord(TRecordBuffer record) = 0;
  virtual int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) = 0;
  virtual int16_t ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                                int32_t recordNo);
  virtual int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) = 0;
  // Deletes the records `numbers` (ascending, each once) as DeleteRecord
  // on each of them from the highest down leaves the relation, in one go:
  // 0, below 0 a failure, or kDeleteRowByRow when the relation cannot do
  // it at once, having changed nothing: the caller then deletes them one
  // at a time.
  static constexpr int16_t kDeleteRowByRow = 1;
  virtual int16_t DeleteRecordSet(std::span<const int32_t> numbers) {
    (void)numbers;
    return kDeleteRowByRow;
  }
  virtual int16_t BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) = 0;
  virtual int32_t ReadNextRecordId() = 0;
  virtual int16_t WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) = 0;
  virtual int16_t WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) = 0;
  virtual int16_t WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) = 0;
  // The id text of the record with that record id.
  virtual void DoGetLinkString(int32_t recordId, std::u16string& text) = 0;
  // Positive when such a full-text index exists.
  virtual int16_t GetFullTextIndexNo(std::string_view indexName) = 0;
  virtual int16_t SearchFullText(std::u16string_view searchText, std::string_view indexName,
                                 TBmxFulltextResult* result, int16_t flag, const TBmxProgressFunc& progress) = 0;
  virtual int16_t NetUsers() = 0;
  virtual int16_t CountReadLocks() = 0;
  virtual int16_t CountWriteLocks() = 0;
  virtual int16_t CheckUpdate() = 0;
  virtual int16_t CheckRead() = 0;
  virtual int16_t CheckWrite() = 0;
  // Exclusive access; negative when impossible.
  virtual int16_t CheckExclusive() = 0;
  // Read and write locks; negative on failure.
  virtual int16_t WaitRead() = 0;
  virtual int16_t WaitWrite() = 0;
  virtual void EndRead() = 0;
  virtual int16_t EndWrite() = 0;
  virtual int16_t EndExclusive() = 0;
  virtual int16_t CheckEdit(int32_t recordNo, IRelationListener* listener) = 0;
  virtual int16_t SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) = 0;
  virtual int16_t EndEdit(int32_t recordNo) = 0;
  virtual int16_t UpdateTable(int64_t a, int32_t b, int16_t c) = 0;

  // --- Opening and closing ----------------------------------------------------
  // InternalOpen; on success TableName and the linked table names are
  // reduced to their standard names. A failure closes again.
  int16_t Open(bool flag);

  // --- Listeners and notifications -----------------------------------------------
  void AddAccessor(IRelationListener* listener);
  void RemoveAccessor(IRelationListener* listener);
  IRelationListener* GetClientAccessor(int32_t position) const { return Listeners[std::size_t(position)]; }
  int32_t GetClientAccessorCount() const { return int32_t(Listeners.size()); }
  int32_t GetCountAccessors() const { return int32_t(Listeners.size()); }
  // False holds notifications; the true that ends the last hold tells every
  // listener RelationChanged. Row notifications sent while held are lost.
  void EnableNotifications(bool enable);
  void NotifyRowDeleted(int32_t recordNo, int32_t movedRecordNo);
  void NotifyRowModified(int32_t recordNo);
  void NotifyRelationChanged();
  void NotifyRelationEmptied();

  // --- Session bookkeeping -----------------------------------------------------
  void SetRights(uint16_t rights) { Rights = rights; }
  uint16_t GetRights() const { return Rights; }
  void SetRltnIdx(uint16_t slot) { RltnIdx = slot; }
  uint16_t GetRltnIdx() const { return RltnIdx; }
  int16_t GetRltnHdl() const;
  TBmxServices* GetServices() const { return Services; }
  const std::string& GetTableName() const { return TableName; }
  // The session's last error with that number and detail.
  void Error(int16_t number, std::string_view detail);
  // WaitWrite or WaitRead; EndWrite or EndRead.
  int16_t AcquireLock(bool forWrite);
  void ReleaseLock(bool forWrite);
  // The same locks for the relation's index files.
  int16_t AcquireIndexLock(bool forWrite) override { return AcquireLock(forWrite); }
  void ReleaseIndexLock(bool forWrite) override { ReleaseLock(forWrite); }
  bool IndexReadCovered() override { return ReadCovered(); }
  // A read inside a read or write this session counts already, under the
  // lock those hold: a grant of its own would only count up and down.
  virtual bool ReadCovered() { return false; }

  // Kept by the local session: the link and relation columns are resolved
  // (Linked) and the slots their targets occupy; a temporary relation is
  // deleted with its files when it is closed.
  bool Linked = false;
  TBmxRltnIdxSet LinkedSlots;
  bool Temporary = false;

  TCheckReferentialIntegrityEvent OnCheckReferentialIntegrity;
  TExecuteReferentialIntegrityRulesEvent OnExecuteInsertIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent OnExecuteUpdateIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent OnExecuteDeleteIntegrityRules;
  // Whether a delete from this relation may have to ask or run a rule (a
  // restriction, a cascade) of some relation that refers to it; without
  // the event any relation may.
  std::function<bool(TBmxRelation& parent)> OnHasDeleteIntegrityRules;

  // --- Columns (numbered from 1; the number is not checked) ---------------------
  int32_t GetColumnCount() const { return ColumnDefs.GetCount(); }
  TBmxColumnDef* GetColumnDef(int32_t column) const { return ColumnDefs.GetColumnDef(column - 1); }
  TBmxColumnDefs& GetColumnDefs() { return ColumnDefs; }
  int16_t GetDataType(int32_t column) const { return GetColumnDef(column)->ColumnType; }
  const std::string& GetFieldName(int32_t column) const { return GetColumnDef(column)->Name; }
  int32_t GetFieldPos(int32_t column) const { return GetColumnDef(column)->Position; }
  int32_t GetFieldSize(int32_t column) const { return GetColumnDef(column)->Size; }
  // The column has a defined-flag byte (flag 8).
  bool GetNullable(int32_t column) const { return IsOptionSet(column, cdfNullByte); }
  bool GetCalculated(int32_t column) const { return IsOptionSet(column, cdfCalculated); }
  bool IsOptionSet(int32_t column, uint32_t mask) const { return (GetColumnDef(column)->Flags & mask) != 0; }
  // The linked table's name of a Link or Relation column, else empty.
  std::string GetLinkedTableName(int32_t column) const;
  bool HasCalculations(TBmxCalculationPurposes purposes) const { return (CalculationPurposes & purposes) != 0; }
  TBmxCalculationPurposes GetCalculationPurposes() const { return CalculationPurposes; }
  bool GetHasRecordId() const { return RecordIdColumn > 0; }
  int16_t GetRecordIdColumn() const { return RecordIdColumn; }
  // The first column of that name (exact with the session's exact-names
  // setting, else ignoring case), or 0.
  int32_t FindFieldNo(std::string_view name) const;
  int32_t FindField(std::string_view name) const { return RecNr(name); }
  // A number in full gives that column; else the name; else, with the
  // session's name fallback, the first column whose name begins with it.
  int32_t RecNr(std::string_view text) const;
  void GetFieldSpec(int32_t column, TBmxFieldSpec& spec);
  std::string GetEnumString(int32_t column, int32_t ordinal) const;
  int16_t GetEnumValue(int32_t column, std::string_view text) const;
  static std::string CalcEnumSpec(const TBmxEnumColumnDef& def) { return def.CalcEnumValueList(','); }

  // --- Record ids and links ------------------------------------------------------
  // 4 with the id; -1 and the smallest 32-bit value without a record-id
  // column.
  int16_t GetRecordId(TConstRecordBuffer record, int32_t& id) const;
  // -1 without a record-id column; else 0 (an id below 1 is stored null).
  int16_t SetRecordId(TRecordBuffer record, int32_t id);
  // The id of record `recordNo` under a read lock; -64 without a record-id
  // column.
  int32_t ReadRecordId(int32_t recordNo);
  // The record number of a record id through the record-id index, or 0.
  int32_t FindRecordId(int32_t recordId);
  // A record id found by its id text in the link index: found 2 for an
  // equal key, 1 for the next greater, 0 for none (answer 0).
  int32_t FindIdInfo(std::u16string_view idText, int16_t& found);
  int16_t GetLinkInfo(int32_t column, int32_t recordId, std::u16string& text);
  // The file name without directory and without ".dat".
  static std::string CalcStdTableName(std::string_view fileName);
  // The relation table of a Relation column's table.
  std::string CalcRelTableName(std::string_view tableName);

  // --- Field access ----------------------------------------------------------------
  bool GetInt16(TConstRecordBuffer record, int32_t column, int16_t& value) const;
  void SetInt16(TRecordBuffer record, int32_t column, bool isNull, int16_t value);
  bool GetInt32(TConstRecordBuffer record, int32_t column, int32_t& value) const;
  void SetInt32(TRecordBuffer record, int32_t column, bool isNull, int32_t value);
  bool GetInt64(TConstRecordBuffer record, int32_t column, int64_t& value) const;
  void SetInt64(TRecordBuffer record, int32_t column, bool isNull, int64_t value);
  bool GetUInt8(TConstRecordBuffer record, int32_t column, uint8_t& value) const;
  void SetUInt8(TRecordBuffer record, int32_t column, bool isNull, uint8_t value);
  bool GetDouble(TConstRecordBuffer record, int32_t column, double& value) const;
  void SetDouble(TRecordBuffer record, int32_t column, bool isNull, double value);
  bool GetLink(TConstRecordBuffer record, int32_t column, int32_t& value) const;
  void SetLink(TRecordBuffer record, int32_t column, bool isNull, int32_t value);
  bool GetTicks(TConstRecordBuffer record, int32_t column, int64_t& value) const;
  void SetTicks(TRecordBuffer record, int32_t column, bool isNull, int64_t value);
  bool GetTimeStamp(TConstRecordBuffer record, int32_t column, TBmxTimeStamp& value) const;
  void SetTimeStamp(TRecordBuffer record, int32_t column, bool isNull, const TBmxTimeStamp& value);
  bool GetGuid(TConstRecordBuffer record, int32_t column, TGUID& value) const;
  void SetGuid(TRecordBuffer record, int32_t column, bool isNull, const TGUID& value);
  bool GetAnsiString(TConstRecordBuffer record, int32_t column, std::string& value) const;
  void SetAnsiString(TRecordBuffer record, int32_t column, bool isNull, std::string_view value);
  bool GetWideString(TConstRecordBuffer record, int32_t column, std::u16string& value) const;
  void SetWideString(TRecordBuffer record, int32_t column, bool isNull, std::u16string_view value);

  void GetField(TConstRecordBuffer record, int32_t column, TBmxVariant& value);
  // 0 or positive, or -47 (null not allowed), -50 (unknown enumeration
  // text) or the solver's conversion result; nothing written on failure.
  // A kind the solver cannot convert raises ETypeMismatch.
  int16_t PutField(TRecordBuffer record, int32_t column, const TBmxVariant& value);
  bool GetFieldNative(TConstRecordBuffer record, int32_t column, TBmxNativeVariant& value) const;
  void SetFieldNative(TRecordBuffer record, int32_t column, bool isNull, const TBmxNativeVariant& value);
  // Copies a column of another relation's record (its definition and level)
  // into this relation's column of the same number.
  int16_t CopyField(TConstRecordBuffer source, const TBmxColumnDef& sourceDef, int32_t column,
                    TRecordBuffer destination, int16_t sourceLevel);

  // 1 when a value was found, else 0.
  int16_t GetAsStringA(TConstRecordBuffer record, int32_t column, std::string& text) const;
  int16_t GetAsStringW(TConstRecordBuffer record, int32_t column, std::u16string& text) const;
  // 0, or -55 with last error 55 ("<text> -> <type name>").
  int16_t SetAsStringA(TRecordBuffer record, int32_t column, bool isNull, std::string_view text);
  int16_t SetAsStringW(TRecordBuffer record, int32_t column, bool isNull, std::u16string_view text);

  // The record id to store in a Link column for the linked record the text
  // names (found, or appended): the id, 0 for an empty text or an
  // unresolved link, or a negative error (also when the append fails).
  int32_t ReplaceLink(int32_t column, std::u16string_view text);
  // Adds the pairs (the record in `record`, each record named in the "/"
  // list) to a Relation column's relation table: 0, or the first failure.
  int16_t ReplaceRel(TConstRecordBuffer record, int32_t column, std::u16string_view text);

  int16_t GetBlockIdx(TConstRecordBuffer record, int32_t column, int32_t& block) const;
  int16_t SetBlockIdx(TRecordBuffer record, int32_t column, int32_t block);
  int32_t GetBlobLength(TConstRecordBuffer record, int32_t column);
  int32_t GetBlobType(TConstRecordBuffer record, int32_t column);
  int32_t GetMemoLength(TConstRecordBuffer record, int32_t column);
  int16_t ReadBlobData(TConstRecordBuffer record, int32_t column, std::string& data);
  int16_t ReadBlobDataWide(TConstRecordBuffer record, int32_t column, std::u16string& text);
  int16_t ReadMemoString(TConstRecordBuffer record, int32_t column, std::string& text, int32_t maxLength,
                         bool singleLine);

  // A value of `kind` may be written into a column of `columnType`.
  bool TypeOkay(int16_t columnType, int16_t kind) const;

  // The column in one of the transfer forms (rff*): 0, or -14 for a refused
  // combination or a destination buffer too small for the form, with
  // nothing written. `defined` is 1 when the column has a value.
  int16_t GetRecordField(TConstRecordBuffer record, int32_t column, int16_t form, void* destination,
                         int32_t bufferSize, int32_t& defined);
  // The column from a value in a transfer form: 0, -14 (refused: nothing is
  // written, not even the defined flag), the time text reader's status, or
  // a link's or relation's failure.
  int16_t SetRecordField(TRecordBuffer record, int32_t column, int16_t form, const void* source, bool isNull);

  // --- Index keys --------------------------------------------------------------------
  // The key of `record` under `vector` with record number `recordNo`; the
  // key bytes are cleared first. An item that cannot be filled (a link
  // position without its relation, an expression that does not compile)
  // stays zero and its bytes are passed over.
  void CalcIndexInfo(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key, int32_t recordNo);
  // Whether CalcIndexInfo gives, here, the key a record was given when it
  // was written: an expression needs the session's coder and solver, a
  // column converted to another key type the solver, a link position its
  // linked relation open; a part taken from a variable holds whatever the
  // variable held then.
  bool CanCalcIndexInfo(const TLongIndexVector& vector);
  // True when CalcIndexInfo of `record` with `recordNo`, into `size` bytes
  // cleared before, gives `key` byte for byte, found without making the
  // key: every item is a column whose bytes the key takes as they lie in
  // the record. False says nothing: another kind of item, or bytes that
  // differ, are for CalcIndexInfo and the index's comparison to decide.
  bool KeyHoldsRecordBytes(TConstRecordBuffer record, const TLongIndexVector& vector, const uint8_t* key,
                           std::size_t size, int32_t recordNo);
  // CalcIndexInfo of `record` under the vector of `index`, into a key of its
  // stored size. A key whose items are all columns the key takes as they
  // lie in the record is made by the copies the index keeps
  // (TBmxKeyCopies), compiled again when the order's stamp moves: the
  // same bytes, without looking up each item's column for every record.
  void MakeIndexKey(TBmxIndexFile& index, TConstRecordBuffer record, uint8_t* key, int32_t recordNo);
  // False: keys are made and checked the general way, as a model of the
  // shortcuts to compare them with: MakeIndexKey leaves every key to
  // CalcIndexInfo, and a table checks a unique key by a search of its own
  // before any key goes in.
  void SetKeyShortcuts(bool allowed) { KeyShortcuts = allowed; }
  // What KeyHoldsRecordBytes compares for keys of `size` bytes under
  // `vector` and records of `recordSize` bytes, worked out once for a walk
  // of many keys (the column definitions stay as they are while the walk's
  // lock is held): the places of the items in the key and in the record.
  struct TKeyBytes {
    bool Usable = false;  // false: KeyHoldsRecordBytes answers false for every key
    std::size_t Size = 0;
    std::size_t ItemsEnd = 0;  // the key's bytes from here on stay cleared
    struct TItem {
      uint32_t Key = 0, Record = 0, Bytes = 0;
    };
    std::vector<TItem> Items;
    // KeyHoldsRecordBytes of a record of the size given and a key of the
    // size given.
    bool Holds(const uint8_t* record, const uint8_t* key, int32_t recordNo) const;
  };
  void MakeKeyBytes(const TLongIndexVector& vector, std::size_t recordSize, std::size_t size, TKeyBytes& plan);
  // The positions of linked records, for a writer that knows them (it has
  // just written the rows and the records they link): asked before the
  // linked table's record-id index, so that making a link index over many
  // rows costs no lookup per row. An answer of 0 or less means unknown.
  // Reset to an empty function once the keys are made.
  using TKnownLinkPositions = std::function<int32_t(uint16_t column, int32_t id)>;
  void SetKnownLinkPositions(TKnownLinkPositions known) { KnownLinkPositions = std::move(known); }
  // The keys of every row in index order, for a writer that made them (it
  // has just written all the rows): asked when an index is made anew. It
  // fills `keys` (one after the other, `keySize` bytes each) and answers
  // true, or answers false and the rows are read. Keys out of order are
  // not taken. Reset to an empty function once the index is made.
  using TSortedKeys =
      std::function<bool(uint8_t indexNo, const TLongIndexVector& vector, int32_t keySize, std::vector<uint8_t>& keys)>;
  void SetSortedKeys(TSortedKeys keys) { SortedKeys = std::move(keys); }
  void MachIndex(TConstRecordBuffer record, const TLongIndexVector& vector, TBmxIndexInfo& info,
                 int32_t recordNo);
  void WriteIndexInfo(uint8_t indexNo, const uint8_t* key, TRecordBuffer record);
  int16_t StringToIndex(uint8_t indexNo, std::u16string_view text, uint8_t* key, char16_t separator,
                        int32_t recordNo);
  int16_t VariantsToIndex(uint8_t indexNo, std::span<const TBmxVariant> values, int32_t last, int32_t recordNo,
                          uint8_t* key);
  int16_t CalcRangeInfo(TBmxAccessType access, uint8_t indexNo, std::u16string_view text, uint8_t* key,
                        char16_t separator, bool lowerBound);
  void CompleteIndexInfo(uint8_t* key, uint8_t indexNo, bool direction, int16_t depth);
  void GetMaximumValue(int16_t type, int32_t maxLength, TBmxVariant& value, bool flag);
  void GetMinimumValue(int16_t type, int32_t maxLength, TBmxVariant& value, bool nullable);
  bool GetBmxVariantFromIndex(const uint8_t* key, uint8_t indexNo, TBmxAccessType access, int32_t column,
                              TBmxVariant& value);

  // A comes before B; all items equal clears `unique` and orders by record
  // number. The comparison of index files and the sorter.
  bool IndexLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique, const TLongIndexVector& vector) override;
  bool CompileKeyPlan(const TLongIndexVector& vector, TBmxKeyPlan& plan) override;
  int32_t ComparePlanItem(const uint8_t* a, const uint8_t* b, const TBmxKeyPlan::TItem& item,
                          int16_t level) override;
  // -1, 0 or 1; the defined-flag byte is the byte at flagPosition - 1.
  int32_t CompareFields(const uint8_t* a, const uint8_t* b, bool nullable, int32_t size, int32_t flagPosition,
                        int16_t type);
  bool IsSameIndexKey(const uint8_t* keyA, const uint8_t* keyB, const TLongIndexVector& vector);
  bool IsSameIndexInfo(const uint8_t* keyA, const uint8_t* keyB, const TLongIndexVector& vector);
  bool Gleicher_Index(const TBmxIndexInfo& a, const TBmxIndexInfo& b, const TLongIndexVector& vector);
  // 0 when equal; else the bytes left from the first difference.
  int16_t IstGleich(const uint8_t* a, const uint8_t* b, bool nullable, int16_t type, int32_t size);
  bool RecordFieldsEqual(TConstRecordBuffer a, TConstRecordBuffer b);
  // True when every item of the index is a column stored in the record
  // itself and its bytes are the same in both records: the two records
  // then make the same key. False when that cannot be told without making
  // the keys (expressions, variables, linked positions, memo and blob
  // columns).
  bool SameKeyColumns(TConstRecordBuffer a, TConstRecordBuffer b, const TLongIndexVector& vector);
  int16_t TestFilterRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* key, const uint8_t* upper);
  static int32_t CompareFTKeys(const uint8_t* keyA, int32_t offsetA, const uint8_t* keyB, int32_t offsetB);
  static int32_t DataFileOnCompareKeys(const uint8_t* keyA, int32_t offsetA, const uint8_t* keyB,
                                       int32_t offsetB);

  // The record number whose key equals the key of `record`, 0, or a
  // negative search result.
  int32_t LocateRecord(TConstRecordBuffer record, uint8_t indexNo);
  void IndString(TConstRecordBuffer record, uint8_t indexNo, std::u16string& text);
  int16_t SortBookmarks(std::string_view definition, TBmxBookmarkList& list);
  int16_t InsertRecordIntoBookmarks(int32_t recordNo, TBmxBookmarkList& list, uint8_t indexNo);

  // --- Indexes -----------------------------------------------------------------------
  int16_t GetIndexCount() { return int16_t(GetLastIndexNo() + 1); }
  int16_t GetMaxIndexExpressionLength() { return GetFileVersion() >= 4 ? 255 : 40; }
  int16_t GetMaxIndLevelCount() { return GetFileVersion() >= 4 ? 256 : 10; }
  int32_t GetMaxIndSize() { return GetFileVersion() >= 4 ? 32767 : 512; }
  int16_t GetMaxIndexNo() { return GetFileVersion() >= 4 ? 49 : 14; }

  std::string CalcAdlIndexName(int16_t number);
  int16_t GetAdlIndexType(std::string_view name);
  // "sys_CK" for 100 to 199, "sys_FK" for 200 to 299; else `name` as it is.
  static void CalcConstraintIndexName(int32_t number, std::string& name);
  std::string CalcTmpIndexName(int32_t number);
  // Raises EConvertError for a name without its number.
  int32_t GetTmpIndexNumber(std::string_view name);
  TBmxIndexKind GetIndexKind(std::string_view name);
  int16_t GetSysIndexNo(int16_t n) const;
  uint8_t GetRecordIdIndexNo() const { return RecordIdIndexNo; }
  uint8_t GetLinkIndexNo() const { return LinkIndexNo; }
  uint8_t GetPrimaryIndexNo() const { return PrimaryIndexNo; }
  void SetSystemIndexNos(uint8_t recordIdIndex, uint8_t linkIndex, uint8_t primaryIndex);

  int16_t GetIndexNo(std::string_view name);
  int16_t FindIndex(std::string_view definition);
  int16_t FindIndexNo(const TLongIndexVector& vector, bool exact, bool create);
  int16_t IndexNummer(const TIndexVector& vector, bool exact, bool create);
  int16_t FindIndexField(int32_t column, uint8_t indexNo, int16_t& offset);
  bool IV_Okay(const TLongIndexVector& vector);
  static bool CanIndexColumnType(int16_t type);
  int16_t FindFreeIndexNo();

  int16_t AddIndex(std::string_view name, std::string_view definition, bool unique, int32_t capacity,
                   const TBmxProgressFunc& progress);
  int16_t NewIndex1(std::string_view name, const TLongIndexVector& vector, bool unique, int32_t capacity,
                    const TBmxProgressFunc& progress) {
    return NewIndex2(name, vector, unique, capacity, progress);
  }
  int16_t NewIndex2(std::string_view name, const TLongIndexVector& vector, bool unique, int32_t capacity,
                    const TBmxProgressFunc& progress);
  // A new temporary index under the first of the names "tmp001" to
  // "tmp099" that is free; a name that is taken is passed over without
  // setting the last error, which only the attempt made may set.
  int16_t CreateTempIndex(const TLongIndexVector& vector, bool unique);
  // Whether NewIndex2 would refuse the name as open on the relation or as
  // a file that exists.
  bool IndexNameTaken(std::string_view name);
  void DeleteIndex(uint8_t indexNo);
  int16_t CanDeleteIndex(uint8_t indexNo);
  bool RemoveUnneededTemporaryIndexes();
  // A query plan walks an index it holds by number, without an accessor
  // that would veto dropping it: while held, the index is neither dropped
  // (CanDeleteIndex answers IndexInUse) nor its name given to another. A
  // hold counts; it names the index, whose number moves down when an index
  // before it is dropped. HoldIndex answers 0, or IndexNotFound negated.
  int16_t HoldIndex(uint8_t indexNo);
  void ReleaseIndex(std::string_view indexName);
  bool IsIndexHeld(std::string_view indexName) const;

  bool CheckIndexOpen(uint8_t indexNo, bool quiet);
  int16_t OpenIndexFile(uint8_t indexNo, bool quiet);

  // Size mode 0 no sizes, 1 sizes where they differ from the column, 2
  // always.
  std::string CalcIndexDefinition(const TLongIndexVector& vector, bool plain, bool numbers, int16_t sizeMode);
  std::string IndDefStr(uint8_t indexNo, bool plain, bool numbers, int16_t sizeMode);

  // Builds an index's B-tree from every record (see bmxrebuild.cpp): 0 or a
  // negative error; -30 after all keys are in when a unique index met a
  // duplicate. `refresh` empties an existing file instead of making one.
  int16_t ErzeugeIndexFile(uint8_t indexNo, int32_t capacity, bool refresh, const TBmxProgressFunc& progress);

  // The scratch record (allocated by the subclass when it opens).
  std::vector<uint8_t>& GetRecordBuffer() { return RecordBuffer; }

protected:
  // The relation in `slot` of this relation's session, or nullptr.
  TBmxRelation* SessionRelation(int32_t slot) const;
  // The index, opened; nullptr when there is none or it does not open. Key
  // buffers of an index are sized once it is open.
  TBmxIndexFile* OpenedIndex(uint8_t indexNo);
  // Gives an index file the relation's lock and error callbacks and its key
  // order.
  void AttachIndexFile(TBmxIndexFile& index);
  TRecordBuffer Scratch() { return TRecordBuffer(RecordBuffer); }

  int32_t NotifyHoldCount = 0;
  std::vector<IRelationListener*> Listeners;
  // The holds of HoldIndex by index name.
  std::vector<std::pair<std::string, int32_t>> IndexHolds;
  std::string TableName;
  TBmxServices* Services;
  uint16_t Rights = 0;
  TBmxColumnDefs ColumnDefs;
  int16_t RecordIdColumn = 0;
  TBmxCalculationPurposes CalculationPurposes = 0;
  std::vector<uint8_t> RecordBuffer;
  uint8_t RecordIdIndexNo = NoIndexNo;
  uint8_t LinkIndexNo = NoIndexNo;
  uint8_t PrimaryIndexNo = NoIndexNo;
  int16_t LastIndexNo = -1;
  uint16_t RltnIdx = 0;
  TKnownLinkPositions KnownLinkPositions;
  TSortedKeys SortedKeys;
  bool KeyShortcuts = true;

private:
  void CalcIndexInfo4(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key);
  // Fills `copies` for `vector`; false (and not usable) where a key item is
  // not a plain copy of a column.
  bool CompileKeyCopies(const TLongIndexVector& vector, TBmxKeyCopies& copies);
  void CalcIndexInfo3(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key);
  // Writes an expression's or a variable's value into a key item.
  void WriteKeyValue(TBmxVariant& value, const TIndexVectorItem& item, uint8_t* itemBytes, bool nullByte);
  int32_t LinkPositionValue(TConstRecordBuffer record, uint16_t column);
  int32_t CompareKeyValues(const uint8_t* a, const uint8_t* b, bool nullable, int32_t size, int32_t flagPosition,
                           int16_t type, int16_t level);
  int16_t SetAsStringCore(TRecordBuffer record, int32_t column, bool isNull, std::string_view text,
                          std::string& error);
  int16_t ConversionError(int32_t column, std::string_view text);
  int16_t GetWideForm(TConstRecordBuffer record, int32_t column, char16_t* destination, int32_t bufferSize,
                      bool& defined);
  int16_t AddPair(TBmxRelation& relTable, int32_t id, int32_t linkedId);
};

// Hands the keys of one sorted run to `insert` in the order of the bulk
// rebuild: the n smallest ascending; then, again and again, the n + 1 keys
// that follow the next n, and those n descending; keys still held back at
// the end of the run come last, descending. `next` puts the run's next key
// into `key` (false at its end); held keys are parked on `stack`
// (`keySize` bytes, counted in `pushed`). Stops, answering false, when
// `insert` answers false; keys may then still be parked.
bool FeedSortedRun(int32_t n, TBmxStack& stack, uint8_t* key, int32_t keySize, int32_t& pushed,
                   const std::function<bool()>& next, const std::function<bool()>& insert);

// --- Relation handles ------------------------------------------------------------------

// The process-wide table of relation references by handle. A handle is
// (session - 1) * 256 + slot; handles 1 to 25408 are valid (session 100
// has slots 1 to 64 only). It owns nothing: sessions store and empty the
// entries of their own handles under their session lock.
class TRelationList {
public:
  static constexpr int32_t TableSize = 25601;
  static constexpr int32_t MaxValidHandle = 25408;

  // A slot of 0 or below is returned unchanged (errors pass through).
  static int16_t CalcRltnHdl(int32_t session, int32_t slot);
  static int16_t GetRltnIdx(int32_t handle) { return int16_t(handle & 255); }
  static int16_t GetSessionHandle(int32_t handle) { return int16_t((handle >> 8) + 1); }
  // nullptr for a handle outside the table.
  static TBmxRelation* GetRelation(int32_t handle);
  static void SetRelation(int32_t handle, TBmxRelation* relation);
  static void RemoveRelation(int32_t handle);
  static TBmxRelation* GetSessionRelation(int32_t session, int32_t slot) {
    return GetRelation(CalcRltnHdl(session, slot));
  }
  static int16_t GetTemporaryHandle(int32_t session) { return CalcRltnHdl(session, 254); }
  // 1 to 25408, an entry, and an active relation.
  static bool IsValidRltnHdl(int32_t handle);
  static bool IsValidRelation(int32_t session, int32_t slot) { return IsValidRltnHdl(CalcRltnHdl(session, slot)); }
};

// Relation index sets through a handle's slot (the session part is dropped).
void IncludeRltnHdl(TBmxRltnIdxSet& set, int32_t handle);
void ExcludeRltnHdl(TBmxRltnIdxSet& set, int32_t handle);
bool InSetRltnHdl(const TBmxRltnIdxSet& set, int32_t handle);
TBmxRltnIdxSet MakeRltnIdxSetFromHdl(int32_t handle);

// The slot table of a local session: slots 1 to 254 hold its relations
// (owned), each registered in the handle table and in the open-slot set.
// The local session derives from it and fills in the hooks: its lock, the
// closing of unneeded tables, the default accessor and static links of a
// slot.
class TBmxRelationSlots {
public:
  static constexpr int32_t SlotCount = 256;

  explicit TBmxRelationSlots(TBmxServices* services);
  virtual ~TBmxRelationSlots();
  TBmxRelationSlots(const TBmxRelationSlots&) = delete;
  TBmxRelationSlots& operator=(const TBmxRelationSlots&) = delete;

  int16_t CalcRltnHdl(int32_t slot) const;
  static int16_t GetRltnIdx(int32_t handle) { return TRelationList::GetRltnIdx(handle); }
  // nullptr outside 1 to 256 and for an empty slot.
  TBmxRelation* GetRelation(int32_t slot) const;
  bool IsValidRltnIdx(int32_t slot) const { return GetRelation(slot) != nullptr; }
  bool IsActiveRltnIdx(int32_t slot) const;
  // The lowest empty slot among 1 to 254, or 0.
  int16_t FindFreeRltnIdx() const;
  int16_t GetFreeRltnIdx() const { return FindFreeRltnIdx(); }
  int16_t GetMaxRltnIdx() const;
  int16_t GetRelationCount() const;
  void GetCurrentRltnSet(TBmxRltnIdxSet& set) const;
  const TBmxRltnIdxSet& GetOpenRltnSet() const { return OpenSlots; }
  bool TestFiles(const TBmxRltnIdxSet& set) const;

  // The slot it took, or -94 when none is free after closing unneeded
  // tables both ways.
  int16_t AddRelation(std::unique_ptr<TBmxRelation> relation);
  void SetRelation(int32_t slot, std::unique_ptr<TBmxRelation> relation);
  // Empties the slot and frees its relation, its accessor and static links.
  void FreeRelation(int32_t slot);
  // Takes the relation out (the caller owns it); accessor and static links
  // stay.
  std::unique_ptr<TBmxRelation> RemoveRelation(int32_t slot);

  int16_t FindRltnIdx(std::string_view name);
  // Moves on whenever a slot of any session takes or gives up a relation
  // and whenever a table's name changes: the slot FindRltnIdx finds for a
  // name stays the answer while this stays.
  static uint64_t GetNamesEpoch() { return NamesEpoch.load(std::memory_order_acquire); }
  static void MoveNamesEpoch() { NamesEpoch.fetch_add(1, std::memory_order_acq_rel); }
  TBmxRelation* FindRelation(std::string_view name);
  static bool IsTableNameEqual(std::string_view a, std::string_view b);
  bool FindField(std::string_view name, const TBmxRltnIdxSet& set, int32_t& column, int16_t& slot);
  int16_t CountVirtualRelations(int32_t slot);
  void LinkedRltnSet(const TBmxRltnIdxSet& set, TBmxRltnIdxSet& result);
  // Each of the chain's n + 1 items (slot byte, 16-bit column) names an
  // active relation and one of its columns.
  bool TestChain(const uint8_t* chain, int32_t n);

protected:
  virtual void Lock() {}
  virtual void Unlock() {}
  // Closes tables that are not needed; `first` selects the first way.
  virtual void CloseUnneededTables(bool /*first*/) {}
  // A relation entered the slot: links re-checked, default accessor made.
  virtual void RelationAdded(int16_t /*slot*/) {}
  // The slot is being freed: its accessor and static links go.
  virtual void RelationFreed(int16_t /*slot*/) {}
  // The directory of the table's data file when it is an engine table.
  virtual bool GetTableDirectory(TBmxRelation& relation, std::string& directory);
  // Whether `relation` is a virtual relation over `base`.
  virtual bool IsVirtualRelationOf(TBmxRelation& /*relation*/, TBmxRelation& /*base*/) { return false; }

  TBmxServices* Services;

private:
  struct TLockGuard;
  void Store(int16_t slot, std::unique_ptr<TBmxRelation> relation);

  // Drops HighestSlot to the highest slot still held.
  void LowerHighestSlot();

  std::array<std::unique_ptr<TBmxRelation>, SlotCount> Slots;
  TBmxRltnIdxSet OpenSlots;
  // No slot above it holds a relation: a search by name stops there.
  int16_t HighestSlot = 0;
  static inline std::atomic<uint64_t> NamesEpoch{1};
};

}  // namespace brenmox
