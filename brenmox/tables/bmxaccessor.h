#pragma once
// TBmxAccessor: the engine's record pointer on one relation slot of a local
// session. It holds a current record number and a copy of that record,
// walks the relation by record number, through a list of marked records,
// along an index or not at all, restricts the walk to a key range and to
// the records a filter accepts, and follows the relation's events (rows
// deleted, moved, modified, the relation changed or emptied) so that it
// stays on its record or knows that the record is gone.
//
// The same class edits records: append, duplicate, edit, post, cancel,
// delete; it keeps memo, blob and wide-memo values of the edited record
// as pending values until the record is written, and copies records
// between accessors along a column mapping.
//
// The relation is reached through the session's slot table on every use;
// the accessor never holds it. The relation must stay in its slot for as
// long as the accessor exists.
//
// Results are 16-bit: 0 or a positive record number on success, -19 when
// there is no such record (not recorded as the session's last error by the
// moves), else the negated engine error number.
//
// Concurrency: an accessor is used by one thread at a time and has no lock
// of its own. It takes the relation's read lock around counting, sequence
// numbers and searches, and its write lock around replacing and deleting;
// every lock is released on every path.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox {

class TBmxLocalSession;
class TBmxAccessor;

enum TBmxEditState : uint8_t { esBrowse, esAppend, esEdit };
enum TBmxTakeOverMode : uint8_t { tomIgnore, tomMove, tomCopy };

// A filter condition: whether the accessor's current record is accepted.
class IBmxSearchCondition {
public:
  virtual ~IBmxSearchCondition() = default;
  virtual bool Evaluate() = 0;
};
using TBmxSearchConditionRef = std::shared_ptr<IBmxSearchCondition>;

using TBmxRecordDeletedEvent =
    std::function<void(TBmxAccessor& sender, int32_t deletedRecordNo, int32_t movedRecordNo)>;
using TBmxRelationChangedEvent = std::function<void()>;
using TBmxRelationEmptiedEvent = std::function<void()>;

// A column mapping: pair k maps source column Source[k] to destination
// column Destination[k] (k below Count, at most 1000).
struct TBmxTransferVector {
  static constexpr int32_t MaxPairs = 1000;
  uint16_t Count = 0;
  std::array<int16_t, MaxPairs> Source{};
  std::array<int16_t, MaxPairs> Destination{};
  // False when the vector is full.
  bool Add(int16_t source, int16_t destination);
};

class TBmxAccessor : public IRelationListener {
public:
  static constexpr int32_t MarksCapacity = 1000;

  // An accessor on `slot` of the session with that handle, registered with
  // the slot's relation; before the first record, record-number order.
  // Raises platform::Exception when the handle names no local session.
  TBmxAccessor(int16_t sessionHandle, uint16_t slot, std::string_view tag);
  // A fresh accessor on the source's session and slot (no tag, no
  // position, record-number order).
  explicit TBmxAccessor(const TBmxAccessor& source);
  ~TBmxAccessor() override;
  TBmxAccessor& operator=(const TBmxAccessor&) = delete;

  // --- Identity ------------------------------------------------------------------
  // The relation of the slot; nullptr once it has left the slot.
  TBmxRelation* GetRelation() const;
  TBmxServices* GetServices() const;
  TBmxLocalSession* GetSession() const { return Session; }
  int16_t GetSessionHandle() const { return SessionHandle; }
  uint16_t GetRltnIdx() const { return RltnIdx; }
  std::string GetTag() override { return Tag; }
  bool GetReadOnly() const { return GetRelation()->GetReadOnly(); }
  bool GetIsSequenced() const { return true; }
  uint8_t* GetCurrentIndexInfoPtr() { return CurrentKey.data(); }
  int32_t GetIndexInfoSize() const { return KeySize; }
  // Work key `n` of the current index; nullptr without index access.
  uint8_t* GetIndexWorkInfo(int32_t n);
  // The key of the current record under `vector`.
  void CalcIndexInfo(const TLongIndexVector& vector, uint8_t* key);

  // --- State ----------------------------------------------------------------------
  int32_t GetRecordNo() const { return RecordNo; }
  TBmxAccessType GetAccessType() const { return AccessType; }
  uint8_t GetIndexNo() const { return IndexNo; }
  TBmxEditState GetEditState() const { return EditState; }
  int32_t GetEditRecordNo() const { return EditRecordNo; }
  bool GetRecordDeleted() const { return RecordDeleted; }
  TBmxBookmarkList& GetBookmarks() { return *Marks; }
  TBmxBlobDataList& GetPendingBlobs() { return PendingBlobs; }

  // --- Positioning -----------------------------------------------------------------
  int16_t First();
  int16_t Last();
  int16_t Next();
  int16_t Prior();
  int16_t FirstUnfiltered();
  int16_t LastUnfiltered();
  int16_t NextUnfiltered();
  int16_t PriorUnfiltered();
  int16_t GotoRecord(int32_t recordNo);
  // GotoRecord for a record the caller knows the relation holds (from 1 to
  // its count, the relation unchanged since the caller learnt that): the
  // same move without asking the relation for its count.
  void GotoKnownRecord(int32_t recordNo);
  // Before the first record.
  void ToBoT();
  int16_t MoveBy(int32_t count);
  // The new current record number, or a negative result.
  int32_t GotoSequenceNo(int32_t n);
  int32_t GetSequenceNo();
  bool IsValidRecord();
  int32_t GetRecordCount();
  // The work buffer while the current record is the edited one, else the
  // current record buffer (read first when it is not valid). A failed read
  // leaves the buffer zeroed, never holding another record's bytes, and
  // ReadFailure() tells its error.
  uint8_t* GetRecordPtr();
  // The error of the read of the last GetRecordPtr or PeekRecordPtr (a
  // negative result), or 0 when it had the record's bytes.
  int16_t ReadFailure() const { return LastReadFailure; }
  TRecordBuffer GetRecordSpan();
  int32_t GetRecordSize() const { return RecordSize; }
  // The current record's bytes for reading at once: where the buffers hold
  // no copy of it and the relation has it at hand, its bytes there (not
  // copied; valid until the relation is used again), else GetRecordPtr().
  const uint8_t* PeekRecordPtr();
  // For a caller that takes the current record's number from an index
  // step and reads the record later by its number: checks now that the
  // record carries the key the index entry holds for it (the record is
  // read unless it was already). 0, or the error of a damaged index (or
  // of the read). With `bytes`, the record's bytes that were checked go
  // there (as PeekRecordPtr gives them), nullptr when none were.
  int16_t CheckIndexRecord(const uint8_t** bytes = nullptr);
  int16_t UpdateRecBuf();
  // Instead of First and Next over an index range with a lower bound, from
  // before the first record, unfiltered, while this session holds a lock of
  // the relation: hands `row` every record of the range in index order, with
  // its number and its bytes (valid until `row` returns), each checked to
  // carry the key that led to it, until `row` answers false. 1 done, 0 when
  // the accessor is not in that state (nothing handed), else the error Next
  // would have met (a damaged index, a failed read). Leaves the accessor
  // before the first record.
  int16_t WalkRange(const std::function<bool(int32_t recordNo, const uint8_t* bytes)>& row);
  // Moves onto the record the current key names, read from the index:
  // -95 when it names no record of the relation.
  int16_t KeyRecord(TBmxRelation& relation);
  // Moves onto the record an entry of the current index names, `key` being
  // the entry (its record number included) as a caller read it from the
  // index before: the record is read and must carry that key, as after a
  // step through the index (CheckIndexRecord). 0, or the error of a damaged
  // index or of the read.
  int16_t GotoIndexEntry(const uint8_t* key);
  void InvalidateRecBuf() { RecBufValid = false; }
  // Stands on record `recordNo` with `bytes` (RecordSize of them, the
  // record as its relation stores it, read by the caller) as the current
  // record, as if the record had been read. False, with nothing changed,
  // while editing, with a buffer lent in or walking an index (whose key a
  // read sets as well): the caller reads the record then.
  bool TakeRecord(int32_t recordNo, const uint8_t* bytes);
  bool GetRecBufValid() const { return RecBufValid; }
  // Browsing and on no record (before the first, after the last, or the
  // missing side of an outer join) with no record lent in: its columns
  // have no values, whatever the buffers still hold.
  bool StandsOnNoRecord() const { return RecordNo < 1 && EditState == esBrowse && Switches.empty(); }

  // 1 found, 0 not found (position kept), -95 index not open.
  int16_t LocateRecord(uint8_t indexNo, std::u16string_view keyText, char16_t separator);
  // The first record in index order not below `key` that is valid for this
  // accessor: its number, 0 when none, or a negative lock result. With
  // `exact` asked only a record with equal key columns counts; otherwise
  // `exact` tells whether the key found equals `key`.
  int32_t LocateRecord2(uint8_t indexNo, const uint8_t* key, bool& exact);
  int16_t FirstLinked(TBmxAccessor& master, const TLongIndexVector& vector, uint8_t indexNo);
  int16_t NextLinked(const TLongIndexVector& vector, uint8_t indexNo);

  // --- Access order and restriction -------------------------------------------------
  // 0, or -95 when the index does not open (the access order stays).
  int16_t SetAccess(TBmxAccessType accessType, int16_t indexNo);
  // Chooses the index that serves the compiled condition best and sets the
  // range the condition implies.
  void SetBestAccess(const std::string& condition);
  // A missing key clears that bound.
  void SetRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* upper);
  // Texts of key columns (index order) or record numbers; an empty text
  // leaves its bound as it is. Always 0.
  int16_t SetRange(uint8_t indexNo, std::u16string_view lowerText, std::u16string_view upperText,
                   char16_t separator);
  void ClearRange();
  bool HasRange() const;
  void GetRange(TBmxLongIndexInfo& lower, TBmxLongIndexInfo& upper) const;
  const TBmxLongIndexInfo& GetRangeLowerBound() const { return Lower; }
  const TBmxLongIndexInfo& GetRangeUpperBound() const { return Upper; }
  // 1 when `key` lies outside the bounds that are set.
  int16_t TestRange(uint8_t indexNo, const uint8_t* key, bool upper, bool lower);

  void SetFilter(TBmxSearchConditionRef condition) { Filter = std::move(condition); }
  void ExchangeFilter(TBmxSearchConditionRef condition, TBmxSearchConditionRef& old);
  const TBmxSearchConditionRef& GetFilter() const { return Filter; }
  // 1 accepted, 0 rejected, or the negated engine error of the filter.
  int16_t RecordAccepted();

  void SetBookmarks(std::unique_ptr<TBmxBookmarkList> list);
  std::unique_ptr<TBmxBookmarkList> ExchangeBookmarks(std::unique_ptr<TBmxBookmarkList> list);
  int16_t SortBookmarks(std::string_view indexText);

  // The full-text result of the last search. Shared because its type lives
  // in the full-text layer; the accessor is its only owner.
  void AddFullTextResult(std::shared_ptr<TBmxFulltextResult> result) { FullTextResult = std::move(result); }
  TBmxFulltextResult* GetFullTextResult() const { return FullTextResult.get(); }
  void ClearFullTextResults() { FullTextResult.reset(); }
  // Before the first record, marks cleared, full-text result freed.
  void Reset();

  // --- State transfer ---------------------------------------------------------------
  // Saves range, key, access order, position on the session's byte stack;
  // Pop takes them back. Pairs in last-in first-out order.
  void Push();
  void Pop();
  void TakeOver(TBmxAccessor& source, TBmxTakeOverMode mode);

  // --- Editing ---------------------------------------------------------------------------
  int16_t Append();
  int16_t AppendDuplicate();
  int16_t Edit();
  int16_t Post();
  int16_t Cancel();
  int16_t DeleteRecord();
  int16_t AppendRecord();
  int16_t ReplaceRecord(TConstRecordBuffer original);
  int16_t WriteTo(int32_t recordNo);
  int16_t InitRecord(bool defaults);
  void ResetWorkBuffer();
  bool IsEditingRecord(int32_t recordNo) override;
  void GetRecord(uint8_t* destination);
  void SetRecord(const uint8_t* source);
  int16_t GetRecordId(int32_t& id);
  int16_t SetRecordId(int32_t id);
  // Lets `buffer` stand for the record read by expressions; answers the
  // buffer it replaced, which UnswitchRecBuffer puts back.
  uint8_t* SwitchRecBuffer(uint8_t* buffer);
  void UnswitchRecBuffer(uint8_t* old);

  // --- Column values ------------------------------------------------------------------------
  // Mode 3 reads the record, never the index key. 0 from the key, 1 from
  // the record (0 in mode 3).
  int16_t GetField(int16_t mode, int32_t column, TBmxVariant& value);
  int16_t GetBmxVariant(int32_t column, TBmxVariant& value);
  int16_t PutField(int32_t column, const TBmxVariant& value);
  int16_t SetBmxVariant(int32_t column, const TBmxVariant& value);
  int16_t SetLargeField(int32_t column, const TBmxVariant& value);
  int16_t GetAsStringA(int32_t column, std::string& text);
  int16_t GetAsStringW(int32_t column, std::u16string& text);
  int16_t SetAsStringA(int32_t column, std::string_view text, bool isNull);
  int16_t SetAsStringW(int32_t column, std::u16string_view text, bool isNull);
  bool GetFieldNative(int32_t column, TBmxNativeVariant& value);
  void SetFieldNative(int32_t column, bool isNull, const TBmxNativeVariant& value);
  int16_t GetFieldGeneric(int32_t column, int16_t form, void* destination, int32_t size, int32_t& defined);
  int16_t SetFieldGeneric(int32_t column, int16_t form, const void* source, bool isNull);

  // --- Memo, blob and wide memo --------------------------------------------------------------
  int16_t GetMemo(int32_t column, std::string& text, int32_t maxLength);
  int16_t GetBlob(int32_t column, std::string& data, int32_t maxLength);
  int16_t GetWideMemo(int32_t column, std::u16string& text, int32_t maxChars);
  int16_t SetMemo(int32_t column, std::string_view text);
  // `data` is the stored form: a 16-bit blob type, then the bytes.
  int16_t SetBlob(int32_t column, std::string_view data);
  int16_t SetWideMemo(int32_t column, std::u16string_view text);
  int32_t GetBlobSize(int32_t column);
  int32_t GetBlobType(int32_t column);
  // The length in bytes (blob: without its type), or a negative result.
  int32_t InitGetBlob(int32_t column, int32_t limit, int32_t& blobType);
  // False when the range lies outside the value.
  bool GetBlobChunk(int32_t offset, int32_t count, void* destination);
  void DoneGetBlob();
  int16_t InitSetBlob(int32_t column, int32_t size);
  bool SetBlobChunk(int32_t offset, int32_t count, const void* source);
  void DoneSetBlob();
  // The column of the chunked transfer in progress, 0 when none (a post or
  // cancel that took its value ends it too), and whether it writes.
  int32_t GetBlobTransferColumn() const { return BlobColumn != 0 && FindPendingBlob(BlobColumn) >= 0 ? BlobColumn : 0; }
  bool GetBlobTransferWrites() const { return GetBlobTransferColumn() != 0 && BlobWriting; }
  bool HasPendingBlob(int32_t column) const;
  int32_t FindPendingBlob(int32_t column) const;
  TBmxBlobData& GetPendingBlob(int32_t column);

  // --- Record transfer ------------------------------------------------------------------------
  int16_t AssignFieldFrom(int32_t column, TBmxAccessor& source, int32_t sourceColumn);
  int16_t AssignRecordFrom(TBmxAccessor& source, bool withRecordId);
  int16_t AssignRecordFrom(TBmxAccessor& source, const TBmxTransferVector& vector, bool withRecordId);
  int16_t TransferRecordFrom(TBmxAccessor& source, const TBmxTransferVector& vector);
  int16_t TransferRecordFromPass(TBmxAccessor& source, const TBmxTransferVector& vector, int32_t pass);

  // --- IRelationListener ------------------------------------------------------------------------
  void RowDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override;
  void RowModified(int32_t recordNo) override;
  void RelationChanged() override;
  void RelationEmptied() override;
  void CanDeleteIndex(uint8_t indexNo, bool& allowed) override;
  void IndexDeleted(uint8_t indexNo) override;

  TBmxRecordDeletedEvent OnRecordDeleted;
  TBmxRelationChangedEvent OnRelationChanged;
  TBmxRelationEmptiedEvent OnRelationEmptied;

private:
  void Register();
  // Sizes the record buffers to the relation's records (cleared when the
  // size changes).
  void FitRecordSize();
  void AdjustIndexInfos();
  bool KeyInRange(const uint8_t* key);
  // The index walked under IndexZgr, opened; nullptr when it does not open.
  TBmxIndexFile* CurrentIndex();
  // A new record in `buffer`: defaults and calculated columns.
  int16_t DoInitRecord(uint8_t* buffer);
  // Records a failure as the session's last error with the relation's name.
  int16_t RecordError(int16_t result);
  // The next or previous key of the current index into the current key;
  // 1 at the end.
  int16_t IndexStep(bool forward);
  // The next key from the keys read ahead (see Ahead): 0 with it in the
  // current key, 1 at the end of the index, -1 when they cannot tell (none
  // read, the index changed since, the current key moved elsewhere, no
  // lock keeps other sessions out).
  int16_t StepAhead(TBmxRelation& relation, TBmxIndexFile& index);
  // Reads up to `want` keys from `from` (above it with `after`) into the
  // keys ahead and hands out the first: the same answers as StepAhead.
  int16_t WalkAhead(TBmxRelation& relation, TBmxIndexFile& index, const uint8_t* from, bool after, int32_t want);
  // The first key of a range that holds one key at most (both bounds name
  // the same items, of an index that holds no two keys alike): one lookup
  // instead of a walk, the keys ahead left to end the range after it. 0
  // with the key in range in the current key, 1 when the range is empty,
  // -1 when the range or the index is not of that kind, below -1 failure.
  int16_t LookupSingle(TBmxIndexFile& index);
  // Whether keys read ahead can stand for the index: a lock of this
  // session keeps other sessions from writing.
  static bool AheadAllowed(TBmxRelation& relation);
  int16_t FilterLoop(int16_t result, int16_t (TBmxAccessor::*step)());
  // Whether GetRecordPtr addresses the work buffer.
  bool OnWorkBuffer() const { return RecordNo >= 0 && RecordNo == EditRecordNo; }
  void FreePendingBlob(int32_t position);
  int32_t PendingLength(const TBmxBlobData& entry, int16_t type, int32_t* blobType) const;

  TBmxLocalSession* Session;
  int16_t SessionHandle;
  std::string Tag;
  uint16_t RltnIdx;
  int32_t RecordSize = 0;
  int32_t RecordNo = -1;
  int32_t SequenceNo = -1;
  bool RecBufValid = false;
  int16_t LastReadFailure = 0;
  std::vector<uint8_t> RecBufStore;
  std::vector<uint8_t> WorkBufStore;
  // The current record buffer and the work buffer: the stores, or outside
  // buffers that stand in for them (SwitchRecBuffer).
  uint8_t* CurBuf = nullptr;
  uint8_t* WorkPtr = nullptr;
  // Which buffer each open SwitchRecBuffer replaced (true: the work buffer).
  std::vector<bool> Switches;
  int32_t EditRecordNo = -1;
  TBmxBlobDataList PendingBlobs;
  int32_t SavedRecordNo = -1;
  TBmxEditState EditState = esBrowse;
  bool RecordDeleted = false;
  int32_t KeySize = 4;
  TBmxLongIndexInfo CurrentKey;
  uint8_t IndexNo = NoIndexNo;
  TBmxAccessType AccessType = NummerZgr;
  TBmxSearchConditionRef Filter;
  std::unique_ptr<TBmxBookmarkList> Marks;
  TBmxLongIndexInfo Lower;
  TBmxLongIndexInfo Upper;
  std::shared_ptr<TBmxFulltextResult> FullTextResult;
  int32_t BlobColumn = 0;
  bool BlobWriting = false;
  bool BlobFromFile = false;
  // Keys that follow the current key in the current index, read in one
  // walk of the tree while the table's lock was held: key 0 is the key they
  // follow, Used the next to hand out. They stand for the index only while
  // its pages have not changed (the page cache's change count, which a
  // write and a reread after another session's change both move) and a
  // lock of this session keeps other sessions from writing.
  struct TAhead {
    std::vector<uint8_t> Keys;
    int32_t Count = 0;
    int32_t Used = 0;
    // Keys asked for by the next walk: a short range or a single step
    // reads little, a long walk soon reads a leaf's worth at a time.
    int32_t Want = 8;
    // The walk ended at the index's last key, or (EndAtBound) before the
    // first key above Upper as it stood for the walk.
    bool End = false;
    bool EndAtBound = false;
    uint8_t IndexNo = NoIndexNo;
    const TBmxIndexFile* Index = nullptr;
    uint64_t ChangeCount = 0;
    // Keys before this one (counted as Used counts) are known not to lie
    // above Upper as it stood for the walk (a copy).
    int32_t InRange = 0;
    std::vector<uint8_t> Upper;
  } Ahead;
  // What WalkRange compares of a record with its key, made per walk.
  TBmxRelation::TKeyBytes RangeKeyBytes;
  // The key StepAhead handed out last is known to be within the range.
  bool AheadKeyInRange = false;
  // Whether the index LookupSingle asked last holds no two keys alike, as
  // its pages stood at the change count (see TAhead).
  struct TUniqueSeen {
    const TBmxIndexFile* Index = nullptr;
    uint64_t ChangeCount = 0;
    bool Unique = false;
  } UniqueSeen;
  // The record whose key the last index move read from the index, until
  // its record is read: the record must have that key (else the index is
  // damaged, and a walk from the record's own key would start over). 0
  // when no such key waits; events and other moves clear it.
  int32_t KeyFromIndexRecordNo = 0;
};

// Lets the slot's default accessor stand on `buffer` while the relation
// computes its calculated columns for `purposes` into it.
int16_t CalcCalculatedFields(int16_t sessionHandle, uint16_t slot, TRecordBuffer buffer,
                             TBmxCalculationPurposes purposes);
// The same for a session at hand (an accessor's own), without looking its
// handle up.
int16_t CalcCalculatedFields(TBmxLocalSession& session, uint16_t slot, TRecordBuffer buffer,
                             TBmxCalculationPurposes purposes);

}  // namespace brenmox
