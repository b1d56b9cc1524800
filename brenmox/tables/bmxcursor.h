#pragma once
// TBmxCursor: the open table view behind a table handle of the engine
// interface. One relation slot of a local session seen through the
// cursor's own accessor, with an order, a range, a list of marked records,
// filters (by condition, subset and full-text words) and the editing
// protocol; engine errors come back as the interface's result codes
// (bmxcur::). A process-wide table keeps the cursors of handles 1 to 255.
//
// Marks: the cursor's mark list is what Mark, Search and the static filter
// fill; the accessor walks a second list (its bookmarks) under MarkZgr.
// While a filter is active the accessor walks the filter's matches, the
// accessor's previous list is kept aside and the cursor's own list starts
// empty.
//
// Concurrency: the handle table is shared by every session and guarded by
// a lock; a cursor is used by one thread at a time. Marking, GotoMark and
// export hold read locks, deleting marked records, search and replace and
// export write locks of the relations involved for the whole run, and
// release them on every path.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxspecs.h"

namespace brenmox {

class TBmxLocalSession;
class TBmxRelation;

// Result codes of the engine interface: rows of the interface's table.
namespace bmxcur {
inline constexpr int16_t InvalidExpression = bmxresult::InvalidExpression;
inline constexpr int16_t UnknownColumn = bmxresult::UnknownColumn;
inline constexpr int16_t NoRecord = bmxresult::NoRecord;
inline constexpr int16_t InvalidAccess = bmxresult::InvalidAccess;
inline constexpr int16_t NoIndex = bmxresult::NoIndex;
inline constexpr int16_t CannotDelete = bmxresult::CannotDeleteRecord;
inline constexpr int16_t CannotWrite = bmxresult::CannotWriteRecord;
inline constexpr int16_t NotAccessible = bmxresult::NotAccessible;
inline constexpr int16_t InvalidCondition = bmxresult::InvalidCondition;
inline constexpr int16_t TableLocked = bmxresult::TableLocked;
inline constexpr int16_t NotEditing = bmxresult::NotEditing;
inline constexpr int16_t ReplaceFailed = bmxresult::CannotExecuteSql;
inline constexpr int16_t EngineError = bmxresult::EngineError;
// An exception caught inside the cursor; not a row of the table.
inline constexpr int16_t Exception = -123;
inline constexpr int16_t ReadError = bmxresult::ReadError;
inline constexpr int16_t Unspecified = bmxresult::Unspecified;
}  // namespace bmxcur

// Progress of a run: (done, total); an answer other than 0 asks it to stop
// (DeleteMarkedRecords stops only on 1).
using TBmxCursorProgress = std::function<int16_t(int32_t done, int32_t total)>;
// Called after a record was deleted: (session handle, table handle,
// deleted record, the record that moved into its number or 0).
using TBmxCursorDeletedCallback = std::function<void(int16_t session, int16_t table, int32_t deleted, int32_t moved)>;

class TBmxCursor {
public:
  static constexpr int32_t MaxCursors = 255;

  TBmxCursor(TBmxLocalSession* session, uint16_t slot, std::string_view tag);
  // A second cursor on the source's relation: record order, before the
  // first record, no filters, range, marks or link.
  explicit TBmxCursor(const TBmxCursor& source);
  virtual ~TBmxCursor();
  TBmxCursor& operator=(const TBmxCursor&) = delete;

  // --- The handle table. RegisterCursor takes the cursor into the first
  // free entry and answers its handle, or 0 when all 255 are taken (the
  // cursor is then freed).
  static int16_t RegisterCursor(std::unique_ptr<TBmxCursor> cursor);
  static TBmxCursor* GetCursor(int16_t handle);
  // Closes and frees the cursor of the handle; false for an invalid one.
  static bool FreeCursor(int16_t handle);
  static bool ValidTableHdl(int16_t handle);
  static bool InvalidTableHdl(int16_t handle) { return !ValidTableHdl(handle); }

  // --- The editing protocol.
  virtual int16_t Open();
  virtual void Close();
  virtual int16_t Append();
  virtual int16_t AppendDuplicate();
  // Appends with the columns of the record-id index set from a text of
  // their values separated by ",": 0, or the refused text's failure (the
  // append is then cancelled).
  virtual int16_t AppendWithIdInfo(std::u16string_view idText);
  virtual int16_t AppendConfirm();
  virtual int16_t AppendCancel();
  virtual int16_t Edit();
  virtual int16_t EditConfirm();
  virtual int16_t EditCancel();
  virtual int16_t DeleteRecord();

  // --- Navigation. First answers 1, SetRecordNo the record number.
  int16_t First();
  int16_t Last();
  int16_t Next() { return MoveBy(1); }
  int16_t MoveBy(int32_t count);
  int32_t SetRecordNo(int32_t recordNo);
  int32_t GetRecordNo() const { return Accessor->GetRecordNo(); }
  int32_t GetPhysicalRecordNo() const { return Accessor->GetRecordNo(); }
  int32_t SetSequenceNo(int32_t n);
  int32_t GetSequenceNo() { return Accessor->GetSequenceNo(); }
  bool IsSequenced() const { return Accessor->GetIsSequenced(); }
  int32_t GetRecordCount();
  int32_t GetRowCount() { return Accessor->GetRecordCount(); }
  int16_t Refresh(bool checkOthers);
  int16_t CheckModifications();

  // --- Access and order. The access names "Nummer" (record order) and
  // "Markierung" (the marks) compare ignoring case; others name an index.
  int16_t SetAccess(std::string_view accessName, bool marksAllowed);
  int16_t SetIndex(std::string_view indexName);
  // Only the index's columns of the two records matter.
  int16_t SetRange(TConstRecordBuffer low, TConstRecordBuffer high);
  void ClearRange() { Accessor->ClearRange(); }
  TBmxRltnIdxSet GetBrowseFiles() const { return BrowseSet; }

  // --- Columns and records.
  TBmxRelation* GetRelation() const;
  int32_t GetCountFields() const;
  int16_t GetDataType(int32_t column) const;
  std::string GetFieldName(int32_t column) const;
  int32_t FindField(std::string_view name) const;
  int32_t GetRecordSize() const;
  // -10 for a column outside the relation's.
  int16_t GetFieldSpec(int32_t column, TBmxFieldSpec& spec) const;
  int16_t GetEnumValue(int32_t column, std::string_view text) const;
  void GetBaseField(int32_t column, std::string& tableName, std::string& columnName) const;
  std::string GetPhysicalColumnName(int32_t column) const;
  // The link text of a record id of a Link column; -10 when the relation
  // cannot give one.
  int16_t GetLinkInfo(int32_t column, int32_t recordId, std::u16string& text) const;
  // The id of the linked table's record that a key text names, for a Link
  // or Relation column: -10 (error 49) for another column, -1 (error 88)
  // when the linked table is not open, -11 when no record has the key.
  int16_t FindLinkedRecordId(int32_t column, std::u16string_view keyText, int32_t& id);
  uint8_t* GetRecordPtr() { return Accessor->GetRecordPtr(); }
  // While appending or editing, a memo, blob or wide-memo column with a
  // pending value gets the block reference -1 in the copy; SetRecord turns
  // negative references back into 0. 0, or -201 with the read's error as
  // the last error when the current record cannot be read (the copy then
  // holds zeros).
  [[nodiscard]] int16_t GetRecord(TRecordBuffer destination);
  void SetRecord(TConstRecordBuffer source);
  int16_t SetFieldAsString(TRecordBuffer buffer, std::string_view fieldName, std::string_view text);
  int16_t SetFieldAsStringW(TRecordBuffer buffer, std::string_view fieldName, std::u16string_view text);
  bool IsEditingRecord(uint16_t slot, int32_t recordNo) const;
  bool CanModify() const;
  void AttachTable();
  void RestoreTable(TBmxDbContext& context);

  // --- Blob transfer in chunks.
  int32_t InitGetBlob(int32_t column, int32_t limit, int32_t& blobType);
  int16_t GetBlobChunk(int32_t offset, int32_t count, void* destination);
  int16_t PerformGetBlob(void* destination, int32_t count);
  void DoneGetBlob() { Accessor->DoneGetBlob(); }
  int16_t InitSetBlob(int32_t column, int32_t size);
  int16_t SetBlobChunk(int32_t offset, int32_t count, const void* source);
  int16_t SetBlob(int32_t column, const void* data, int32_t size);
  void DoneSetBlob() { Accessor->DoneSetBlob(); }

  // --- Marks, filters and search (the search modes: low four bits 1 add,
  // 2 flip, 3 remove, 4 or 5 go to the first match and stop, others count;
  // bit 4 compares texts ignoring case, bit 5 partially).
  int16_t TokenizeSelection(std::string& code, std::u16string_view text, const TBmxRltnIdxSet& relations);
  int32_t MarkRecords(const std::string& code, const TBmxCursorProgress& progress, TBmxBookmarkList& marks,
                      const TBmxBookmarkList* subset, uint16_t mode);
  int32_t Search(const std::string& code, const TBmxCursorProgress& progress, uint16_t mode);
  int32_t Mark(std::u16string_view text, const TBmxCursorProgress& progress, uint16_t mode);
  int16_t Unmark();
  int32_t GetMarks(std::vector<int32_t>& destination) const;
  int16_t GotoMark(int32_t direction, bool fromEnd);
  int16_t DeleteMarkedRecords(const TBmxCursorProgress& progress);
  int16_t SetStaticFilter(std::u16string_view text, uint16_t mode);
  // Forgets the static (expression or SQL) filter and the marks it made.
  void ClearStaticFilter() {
    StaticFilterCondition.clear();
    StaticFilterFlags = 0;
    Marks->Clear();
  }
  // An SQL search condition, turned into the engine's expression text and
  // set as the static filter.
  int16_t SetSQLFilter(std::u16string_view text, uint16_t mode);
  int16_t SetSubsetFilter(std::u16string_view text, uint16_t mode);
  int16_t SetWordFilter(std::string_view indexName, std::u16string_view words, int16_t applyMode);
  int16_t ActivateFilter(bool active);
  int32_t Recalc();
  void UpdateRecordInMarkLists(bool wasEdit);
  int32_t SearchAndReplace(std::u16string_view condition, std::u16string_view assignment,
                           const TBmxCursorProgress& progress);
  int32_t ExportInto(TBmxAccessor& target, const std::vector<int16_t>& columnMap, int16_t mode,
                     const TBmxCursorProgress& progress);

  // --- Master-detail links. The link text is an equate join
  // "$detail[columns]=$master[columns]" (side 1 this cursor's relation);
  // "[]" on one side names a Relation column of the other side's relation.
  // SetLink keeps the arguments so that recalculation links again.
  int16_t SetLink(int16_t masterHandle, int32_t masterRecordNo, std::string_view indexText,
                  std::u16string_view linkText);
  int16_t LinkTo(int16_t masterHandle, int32_t masterRecordNo, std::string_view indexText,
                 std::u16string_view linkText);
  // Starts an append whose link columns come from the master's current
  // record.
  int16_t AppendLinked(int16_t masterHandle);
  // With a link text, adds it as a static link of the relation's session
  // (-1 with the last error set when it is refused); then the relation
  // becomes the link model's primary relation.
  static int16_t ChangePrimaryRltn(int16_t relationHandle, std::u16string_view linkText);
  static int16_t ResetPrimaryRltn(int16_t relationHandle);

  // --- State.
  int16_t GetTableHandle() const { return TableHandle; }
  int16_t GetSessionHandle() const { return SessionHandle; }
  uint16_t GetRltnIdx() const { return RltnIdx; }
  TBmxAccessor& GetAccessor() { return *Accessor; }
  TBmxBookmarkList& GetMarkList() { return *Marks; }
  TBmxBookmarkList& GetSavedList() { return *SavedList; }
  bool GetFilterActive() const { return FilterActive; }
  bool GetDirty() const { return Dirty; }
  void ClearDirty() { Dirty = false; }
  void SetFixed(bool fixed) { Fixed = fixed; }
  const std::string& GetOrderText() const { return OrderText; }
  // The master of the link set by SetLink; 0 when none.
  int16_t GetLinkMasterHandle() const { return LinkMasterHandle; }
  // A view of a relation table appends entries for the current record of
  // its owner's handle; 0 for other cursors.
  int16_t GetRelationOwner() const { return RelationOwner; }
  void SetRelationOwner(int16_t owner) { RelationOwner = owner; }
  TBmxCursorDeletedCallback OnRecordDeleted;

private:
  void ConnectEvents();
  void RecordDeleted(int32_t deleted, int32_t moved);
  TBmxServices* Services() const;
  TBmxAccessor* DefaultAccessor() const;
  // Moves off a record that is no longer valid for the order: Next, else
  // Prior, else First (when `first`), else before the first record.
  void MoveToValidRecord(bool first);
  // The index whose definition is the order text; NoIndexNo when none.
  uint8_t OrderIndex();
  void SortByOrder(TBmxBookmarkList& list);
  // Puts the record into a list or takes it out after an append or edit.
  void PutIntoList(TBmxBookmarkList& list, int32_t recordNo, bool wasEdit);
  void TakeOutOfList(TBmxBookmarkList& list, int32_t recordNo, bool wasEdit, bool moveOn);
  bool ConditionHolds(const std::string& code, uint16_t mode);
  int16_t AfterPost();
  int16_t EnterRelationColumn(uint16_t slot, std::string_view column);
  void LinkRecords(uint16_t masterSlot, int32_t masterRecordNo, std::string_view indexText);

  TBmxLocalSession* Session;
  uint16_t RltnIdx;
  int16_t SessionHandle;
  std::unique_ptr<TBmxAccessor> Accessor;
  std::string OrderText;
  std::string SubsetCondition;
  uint16_t SubsetFlags = 0;
  TBmxRltnIdxSet BrowseSet;
  TBmxRltnIdxSet WatchedSet;
  bool Dirty = false;
  bool Fixed = false;
  std::unique_ptr<TBmxBookmarkList> Marks;
  std::string StaticFilterCondition;
  std::u16string WordFilter;
  std::string WordFilterIndex;
  bool HasWordFilter = false;
  uint16_t StaticFilterFlags = 0;
  bool FilterActive = false;
  std::unique_ptr<TBmxBookmarkList> SavedList;
  TBmxAccessType SavedAccessType = NummerZgr;
  uint8_t SavedIndex = NoIndexNo;
  int16_t TableHandle = 0;
  int16_t LinkMasterHandle = 0;
  int32_t LinkMasterRecordNo = 0;
  std::u16string LinkText;
  std::string LinkIndexText;
  int16_t AppendMasterHandle = 0;
  int16_t RelationOwner = 0;
  bool Linking = false;
};

// The string comparison options of a search mode: case-sensitive unless
// bit 4 is set, partial with bit 5.
TStrCmpOptions StrCmpOptionsFromMode(uint16_t mode);

}  // namespace brenmox
