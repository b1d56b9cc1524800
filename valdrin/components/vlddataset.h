#pragma once
// The data-set component of the Valdrin engine: the platform's record-buffer
// protocol over one local cursor, the base of the table and query
// components.
//
// Record buffers are the cursor's: the record data, the 6-byte record id
// (the bookmark; BookmarkSize is 7, the seventh byte carries nothing), the
// bookmark-flag byte, then the calculated fields. A key buffer is the record
// data followed by the key extension: modified flag, exclusive flag and the
// key field count (32-bit, 0 meaning every field of the current index).
//
// The data set holds a database component exactly while one of its
// database-use flags is set (TVldDBFlag); opening sets dbfOpen, which opens
// or finds the database through the session and counts a reference.
//
// Field values move in the platform's native forms (platform/db/dbtypes.h);
// the engine's forms differ for date-times (day and milliseconds), time
// stamps, the narrow integer kinds and bytes: a bytes field keeps its Size
// bytes, and a varbytes field keeps its bytes with trailing zero bytes
// trimmed as its length (the engine keeps no length of its own).
//
// Record copies (InternalCopyRecords) log one message per failure, each
// ending in CR LF, and report progress as a percentage.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/dataset.h"
#include "platform/db/fielddefs.h"
#include "platform/db/streams.h"
#include "valdrin/components/vldadvdefs.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/storage/vldrowwriter.h"

namespace valdrin {

class TVldDataSet;
class TVldDiskTableData;

inline constexpr int32_t kVldKeyBufferCount = 6;

// The database-use flags of a data set.
enum TVldDBFlag : uint8_t {
  dbfOpen = 0,
  dbfPrepared = 1,
  dbfExecute = 2,
  dbfTable = 3,
  dbfFieldList = 4,
  dbfIndexList = 5,
  dbfProvider = 10,
  dbfRepair = 11,
};

using TVldDataSetNotifyEvent = std::function<void(platform::TObject* DataSet)>;

// The stream of one BLOB field that the data set hands out. It wraps the
// cursor's stream of the field; without one (the record changed or went
// away) every operation moves nothing. Destroying it closes the field's
// streams in the cursor and, when something was written, marks the field
// modified.
class TVldBLOBStream final : public TVldStream, public platform::TStream, public TVldBLOBStreamOwner {
public:
  // 10106 for a writing mode on a read-only data set. A write-mode stream
  // starts empty.
  TVldBLOBStream(platform::TField* Field, platform::TBlobStreamMode Mode);
  ~TVldBLOBStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;
  void Truncate();

  bool HasInnerStream() const { return FInner != nullptr; }
  void InnerStreamReleased() override { FInner = nullptr; }

private:
  platform::TField* FField;
  TVldDataSet* FDataSet;
  TVldLocalBLOBStream* FInner = nullptr;
  bool FModified = false;
};

class TVldDataSet : public platform::TDataSet, public TVldDatabaseUser {
public:
  explicit TVldDataSet(platform::TComponent* Owner);
  ~TVldDataSet() override;

  // --- the database the data set uses
  std::string GetCurrentVersion() const { return VldCurrentVersion(); }
  const std::string& GetDatabaseName() const { return FDatabaseName; }
  // "Cannot perform this operation on an open database" while a database
  // is held. "MEMORY" (any case) makes the data set in-memory.
  void SetDatabaseName(const std::string& Value);
  std::string GetSessionName() const override { return FSessionName; }
  void SetSessionName(const std::string& Value) override;
  void AssignSessionName(const std::string& Name) override { FSessionName = Name; }
  bool IsQuery() const override { return false; }
  void Disconnect() override { Close(); }
  bool GetInMemory() const { return FInMemory; }
  // True also names the database "MEMORY".
  void SetInMemory(bool Value);
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool StoreDefs = false;

  TVldDatabase* GetDatabase() const { return FDatabase; }
  TVldLocalSession* GetDBHandle() const;
  TVldSession* GetDBSession() const;
  void GetDatabaseNameList(platform::TStringList& List) const;
  // Sets or clears a database-use flag; the first flag set opens the
  // database, the last one cleared releases it.
  virtual void SetDBFlag(int32_t Flag, bool Value);
  bool GetDBFlag(int32_t Flag) const { return (FDBFlags >> Flag) & 1u; }

  // The engine cursor; nil while closed.
  TVldLocalCursor* GetHandle() const { return FHandle.get(); }
  // Hands the open cursor to another data set (a query showing this data
  // set's rows), which must give it back through TakeBackCursor before
  // this data set closes or goes: its record buffers came from it. Nil
  // when the data set has no cursor.
  std::unique_ptr<TVldLocalCursor> LendCursor();
  void TakeBackCursor(std::unique_ptr<TVldLocalCursor> Cursor);

  // --- definitions
  platform::TIndexDefs& IndexDefs() { return *FIndexDefs; }
  void SetIndexDefs(const platform::TIndexDefs& Value);
  bool FieldDefsStored() const { return StoreDefs && const_cast<TVldDataSet*>(this)->FieldDefs().Count() > 0; }
  bool IndexDefsStored() const { return StoreDefs && FIndexDefs->Count() > 0; }
  TVldFieldDefs& EngineFieldDefs() { return *FEngineFieldDefs; }
  TVldIndexDefs& EngineIndexDefs() { return *FEngineIndexDefs; }
  TVldConstraintDefs& ConstraintDefs() { return *FConstraintDefs; }
  TVldAdvFieldDefs& AdvFieldDefs() { return *FAdvFieldDefs; }
  TVldAdvIndexDefs& AdvIndexDefs() { return *FAdvIndexDefs; }
  TVldAdvFieldDefs& RestructureFieldDefs() { return *FRestructureFieldDefs; }
  TVldAdvIndexDefs& RestructureIndexDefs() { return *FRestructureIndexDefs; }

  // --- current index and keys
  int32_t IndexFieldCount() const { return FIndexFieldCount; }
  // 1-based numbers of the cursor's table fields.
  const std::vector<int32_t>& IndexFieldMap() const { return FIndexFieldMap; }
  bool IsIndexApplied() const;
  bool IsRangeApplied() const;
  bool IsDistinctApplied() const;

  // --- field values
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(platform::TField* Field, void* Buffer) override;
  // A read in the native form goes straight to the two-argument read; a
  // browsing read of a field read straight from the record takes that read
  // here, with no call between.
  bool GetFieldData(platform::TField* Field, void* Buffer, bool NativeFormat) override;
  void SetFieldData(platform::TField* Field, const void* Buffer) override;
  void DataConvert(platform::TField* Field, const void* Source, void* Dest, bool ToNative) override;
  // Engine-typed values of the current record for the SQL layer; FieldNo
  // counts the table's fields with ByTableField, the visible ones
  // otherwise.
  void GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableField);
  void SetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableField);
  void CopyFieldValue(int32_t FieldNo, bool ByTableField, TVldDataSet* Dest, int32_t DestFieldNo);
  std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField* Field,
                                                      platform::TBlobStreamMode Mode) override;
  void CloseBlob(platform::TField* Field) override;
  // The cursor's stream for the field of the current state's record; nil
  // when the cursor's re-read failed.
  TVldLocalBLOBStream* InternalCreateBlobStream(platform::TField* Field, platform::TBlobStreamMode Mode);
  bool GetCurrentRecord(platform::TRecordBuffer Buffer) override;

  // --- rows appended in bulk (the SQL layer's result tables): each row is
  // built in a buffer of the data set's own and handed to the cursor,
  // without the record window, its events or a re-read per row. The data
  // set must be open and browsing; between BeginAppendRows and
  // EndAppendRows fields are set only through SetFieldValue and
  // CopyFieldValue, on the row being built. EndAppendRows (also after a
  // failure) frees the buffer and puts the data set on its first row.
  void BeginAppendRows();
  // Clears the row buffer for the next row.
  void StartAppendedRow();
  // Stores the row; Check's exception when the cursor refuses it.
  void PostAppendedRow();
  // As PostAppendedRow, except that the rows of a temporary table that
  // takes them itself are kept and stored a run at a time, under one
  // taking of the table's lock: for a caller that reads nothing of the
  // table until it calls FlushAppendedRows. EndAppendRows drops rows still
  // kept (only a run cut short by an error leaves any).
  void QueueAppendedRow();
  // Stores the rows QueueAppendedRow kept, in their order; Check's
  // exception when the table refuses one.
  void FlushAppendedRows();
  // Whether the row being built (also one of Append's insert state) is
  // accepted by the table's unique indexes.
  bool AppendedRowIsUnique();
  // ToFirstRow false leaves the window as it was before the rows came, for
  // a caller that moves the data set before it reads it again.
  void EndAppendRows(bool ToFirstRow = true);
  bool IsAppendingRows() const { return FAppendBuffer != nullptr; }
  // The row being built and its size in bytes: a caller that appends rows
  // in an order of its own keeps their bytes and puts them back here
  // before PostAppendedRow (rows without a BLOB field only).
  platform::TRecordBuffer AppendedRowBuffer() const { return FAppendBuffer; }
  // While rows are appended: every record of Source's table appended as
  // it is stored, in one copy, where both are temporary tables with
  // records of the same fields at the same places, this one has no index,
  // and Source walks its table whole in store order (no index, filter,
  // range or DISTINCT). False, nothing appended, where not. With
  // TakeSource, for a source about to be dropped, its records may move
  // here rather than be copied, leaving it empty.
  bool AppendAllRowsOf(TVldDataSet& Source, bool TakeSource = false);
  // Of a temporary table being appended to: about Rows rows are coming,
  // room for them may be made at once. Only a hint.
  void ExpectAppendedRows(int64_t Rows);
  // While rows are appended to a temporary table without an index that
  // holds every one in memory, none of them queued: the stored rows,
  // Stride bytes apart (each laid out as the row buffer's record data),
  // and their count; nil where not. ReorderAppendedRows puts them in the
  // order Order gives (Order[I]: the row that becomes the I-th), in
  // place; false, nothing changed, where it cannot. For a caller that
  // orders the rows it appended without keeping a copy of them.
  const uint8_t* AppendedRows(size_t& Count, size_t& Stride);
  bool ReorderAppendedRows(const std::vector<uint32_t>& Order);
  int32_t AppendedRowSize() const;
  // Names the data set's way of starting new rows, worked out by the first
  // BeginAppendRows after it opened: unique in the process, it changes
  // whenever the data set closes or changes cursor (0 before that). A
  // caller keeps what it worked out from the table's definitions for as
  // long as this stays the same.
  uint64_t AppendSetupSerial() const { return FAppendSetup.Ready ? FAppendSetup.Serial : 0; }
  // --- rows updated in bulk (UPDATE), in the same way: each row is read
  // once, under its edit's locks, into the data set's own buffer, changed
  // there through SetFieldValue and posted, without the record window, its
  // events or a re-read after the post. EndUpdateRows (also after a
  // failure) frees the buffers and puts the data set on its first row.
  // ChangedFields (visible field numbers), when given, are the only fields
  // the rows' edits change.
  void BeginUpdateRows(const std::vector<int32_t>* ChangedFields = nullptr);
  // Reads the row of Bookmark and starts its edit; Check's exception when
  // the cursor refuses it (the row is gone, locked, ...).
  // Scanned: the row as Scan (a data set on the same table, see
  // TVldLocalCursor::BeginScannedRows) read it, or nil.
  void StartUpdatedRow(const platform::TBookmark& Bookmark, const void* Scanned = nullptr);
  // The same for the row of record id RecordID.
  void StartUpdatedRow(const TVldPageItemID& RecordID, const void* Scanned = nullptr);
  void BeginScannedRows(const TVldDataSet& Scan);
  // The current row's buffer in browse state; nil without one.
  [[gnu::always_inline]] const void* BrowsedRowBuffer() const { return GetActiveRecordBuffer(); }
  // The row being updated, as read until SetFieldValue changes it.
  platform::TRecordBuffer UpdatedRowBuffer() const { return FUpdateBuffer; }
  // Stores the row; Check's exception when the cursor refuses it.
  void PostUpdatedRow();
  // Ends the edit of a row that is not to be posted.
  void CancelUpdatedRow();
  void EndUpdateRows();
  // One column copied row after row from this data set's current record
  // into field DestFieldNo (a visible one) of Dest's row: the numbers and
  // the two definitions are checked once, when it is prepared. FieldNo
  // counts the table's fields. A column of the same type and size that is
  // no BLOB moves as bytes; any other goes through CopyFieldValue.
  struct TVldColumnCopy {
    int32_t FieldNo = -1;
    int32_t DestFieldNo = -1;
    bool Bytes = false;
    int32_t SourceField = -1, DestField = -1;  // the cursors' table fields
    int32_t SourceOffset = 0, DestOffset = 0, Size = 0;
  };
  TVldColumnCopy PrepareColumnCopy(int32_t FieldNo, TVldDataSet& Dest, int32_t DestFieldNo);
  void CopyColumn(const TVldColumnCopy& Copy, TVldDataSet& Dest);
  // A column of Bytes kind from the record bytes From (of the source's
  // cursor) into the row To (of the destination's).
  // Inline: a result's fill copies each column of each row so.
  [[gnu::always_inline]] static void CopyColumnBytes(const TVldColumnCopy& Copy, const void* From, void* To) {
    TVldRowWriter(To).CopyField(Copy.DestField, Copy.DestOffset, From, Copy.SourceField, Copy.SourceOffset,
                                Copy.Size);
  }
  // An integer field of the current record read in place, for the
  // comparisons of the SQL layer's operators: FieldNo counts the table's
  // fields; Valid is false for any other kind of field (or a bad number).
  struct TVldIntegerField {
    bool Valid = false;
    TVldBaseFieldType Type = bftUnknown;
    int32_t Field = -1, Offset = 0, Size = 0;
  };
  TVldIntegerField PrepareIntegerField(int32_t FieldNo);
  // False when the field is null or there is no current record. Inline:
  // the operators' merges read a key per row.
  [[gnu::always_inline]] bool ReadIntegerField(const TVldIntegerField& Field, int64_t& Value) const {
    return ReadIntegerFieldOf(GetActiveRecordBuffer(), Field, Value);
  }
  // The same for a record of the data set's cursor held elsewhere (nil:
  // false).
  [[gnu::always_inline]] static bool ReadIntegerFieldOf(const uint8_t* Record, const TVldIntegerField& Field,
                                                        int64_t& Value) {
    if (!Field.Valid || !Record) return false;
    if (TVldRowWriter::IsNull(Record, Field.Field)) return false;
    const uint8_t* at = Record + Field.Offset;
    switch (Field.Type) {
      case bftSignedInt32: Value = ReadInteger<int32_t>(at); break;
      case bftSignedInt64: Value = ReadInteger<int64_t>(at); break;
      case bftSignedInt8: Value = ReadInteger<int8_t>(at); break;
      case bftUnsignedInt8: Value = ReadInteger<uint8_t>(at); break;
      case bftSignedInt16: Value = ReadInteger<int16_t>(at); break;
      case bftUnsignedInt16: Value = ReadInteger<uint16_t>(at); break;
      case bftUnsignedInt32: Value = ReadInteger<uint32_t>(at); break;
      default: Value = ReadInteger<int64_t>(at); break;
    }
    return true;
  }
  // A text field (narrow or wide, fixed or varying length) of the current
  // record read in place: its bytes up to the terminator, or all of its
  // room when none is there. FieldNo counts the table's fields; Valid is
  // false for any other kind of field (or a bad number).
  struct TVldTextField {
    bool Valid = false;
    bool Wide = false;
    TVldBaseFieldType Type = bftUnknown;
    int32_t Field = -1, Offset = 0, Size = 0;
  };
  TVldTextField PrepareTextField(int32_t FieldNo);
  // False when the field is null or there is no current record; else Text
  // shows Length bytes inside the record, valid until the record moves. A
  // stored empty text is no null here, as it is none in the cursor's value.
  bool ReadTextField(const TVldTextField& Field, const char*& Text, int32_t& Length) const;

  // --- the input scan of an operator: Next for a data set that nothing
  // observes (no data source, no scroll events, no calculated fields, no
  // BLOB fields, browsing a window of one record past its first). The next
  // record is read as Next reads it and put into the window's one buffer,
  // without the window's bookkeeping and events: the data set ends where
  // Next leaves it, also after the step that finds the end (Eof), which
  // reads no further. Every other data set (and the first step after
  // First, which clears Bof) takes Next. False at the end (Eof).
  bool ScanNext();
  // The key search of a probe: FindKey on the cursor's key buffer and the
  // found record read under one hold of the table, for a data set that
  // nothing observes in the sense of ScanNext. The record is read into the
  // spare buffer and put into the window's one buffer; a key that no
  // record has leaves the data set as it was. 1 found, 0 not found, -1 for
  // any other data set (nothing done: the caller takes its ordinary way).
  int32_t FindKeyInPlace(TVldSearchCondition Condition);
  // A probe's record taken from a copy of the table's records read
  // earlier (Record: a record buffer of the cursor with its bookmark set),
  // put into the window's one buffer of a data set that nothing observes in
  // the sense of FindKeyInPlace, which it leaves as FindKeyInPlace would
  // but for the cursor, which is set to the record again when it is next
  // used. False for any other data set (nothing done).
  bool PlaceRecordInPlace(const void* Record);
  // The record of RecordID read through the cursor and put into the
  // window's one buffer, as FindKeyInPlace puts the record it finds, for a
  // data set that nothing observes in that sense, also at its first row or
  // past its end (a join places the rows of an input so, in an order of
  // its own). 1 read, 0 when the cursor refuses it (gone, or hidden by the
  // view), -1 for any other data set (nothing done).
  int32_t ReadRecordInPlace(const TVldPageItemID& RecordID);
  // The same for the record of RecordID already read (Record: its bytes as
  // the cursor reads them, see TVldLocalCursor::ReadRecordsAt). False for
  // any other data set (nothing done).
  bool PlaceReadRecord(const void* Record, const TVldPageItemID& RecordID);

  // --- record copying
  // Every record of this data set into Dest (errors ignored); the log.
  std::string CopyRecords(platform::TDataSet* Dest);
  bool InternalCopyRecords(platform::TDataSet* Source, platform::TDataSet* Dest, std::string& Log, bool& Continue,
                           bool IgnoreErrors, bool MatchByObjectId, const TVldProgressEvent& Progress,
                           int32_t MinProgress, int32_t MaxProgress);

  // --- navigation, bookmarks and searches
  bool BookmarkValid(const platform::TBookmark& Bookmark) override;
  int32_t CompareBookmarks(const platform::TBookmark& Bookmark1, const platform::TBookmark& Bookmark2) override;
  bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
              platform::TLocateOptions Options) override;
  platform::Variant Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                           const std::string& ResultFields) override;
  void SetRecNo(int32_t Value) override;

  // --- filters
  void SetFilterText(const std::string& Value) override;
  void SetFiltered(bool Value) override;
  void SetFilterOptions(platform::TFilterOptions Value) override;
  void SetOnFilterRecord(const platform::TFilterRecordEvent& Value) override;
  bool IsOnFilterRecordApplied() const { return Filtered() && static_cast<bool>(OnFilterRecord()); }
  // The cursor's filter-record question for one record.
  bool InternalFilterRecord(void* RecordBuffer);

  // --- SQL layer hooks
  void SetSQLFilter(TVldExpression* Expression, TVldRelationalOperator* RelationalOperator, TVldCursor* Cursor);
  // Restricts the visible fields to FieldNames, shown as Aliases (an empty
  // alias keeps the name), by reopening the data set over its own cursor.
  void ApplyProjection(const TVldStringList& FieldNames, const TVldStringList& Aliases);

  // --- provider hooks
  void PSEndTransaction(bool Commit) override;
  int32_t PSExecuteStatement(const std::string& ASQL, platform::TParams* AParams) override;
  std::string PSGetQuoteChar() override { return "`"; }
  bool PSInTransaction() override;
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() override { return true; }
  void PSReset() override;
  void PSStartTransaction() override;
  bool PSUpdateRecord(platform::TUpdateKind UpdateKind, platform::TDataSet* Delta) override;

  // Runs the statement of PSExecuteStatement; the query component installs
  // it. Without one the call raises 30037.
  using TStatementRunner = std::function<int32_t(TVldDataSet& DataSet, const std::string& SQL, platform::TParams* Params)>;
  static void SetStatementRunner(TStatementRunner Runner);

  // The table component's answers; a plain data set is neither.
  virtual bool IsTableComponent() const { return false; }
  // The name copy messages give the data set.
  virtual std::string CopyMessageTableName() const;

  // Keeps the cursor's create-on-open flag off (set by restructuring).
  bool FNoDesignMode = false;

  using TDataSet::ActiveBuffer;
  using TDataSet::CursorPosChanged;
  using TDataSet::Resync;
  using TDataSet::UpdateCursorPos;

protected:
  friend class TVldBLOBStream;

  // Next for a window nothing observes (see ScanNext); a descendant that
  // reacts to scroll or browse-mode events itself must not leave it here.
  bool StepForward() override;

  virtual void CreateHandle() {}
  virtual void DestroyHandle();
  virtual void PrepareCursor() {}
  void OpenDatabase();
  void CloseDatabase(TVldDatabase* Database);
  void CheckDBSessionName();
  void ActivateFilters();
  void DeactivateFilters();
  void SetFilterData(const std::string& Text, platform::TFilterOptions Options);
  bool LocateRecord(const std::string& KeyFields, const platform::Variant& KeyValues,
                    platform::TLocateOptions Options);

  // Key buffers
  void* GetKeyBuffer(TVldKeyIndex Index) const { return FKeyBuffers[Index]; }
  void* InitKeyBuffer(void* Buffer);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  // True when a range was in force.
  bool ResetCursorRange();
  void GetIndexInfo();
  void SwitchToIndex(const std::string& IndexName);
  uint8_t* KeyExtension(void* KeyBuffer) const;
  // Copies the platform field definitions, the advanced ones and the
  // engine ones from the cursor's definitions.
  void ReadDefinitionsFromCursor(TVldLocalCursor& Cursor, bool WithPlatformDefs);

  // The record buffer of the current state; browsing, the state of nearly
  // every read, is answered inline.
  platform::TRecordBuffer GetActiveRecordBuffer() const {
    if (!FAppendBuffer && !FUpdateBuffer && State() == platform::dsBrowse)
      return BufferedRecordCount() == 0 ? nullptr : ActiveBuffer();
    return StateRecordBuffer();
  }
  platform::TRecordBuffer StateRecordBuffer() const;
  template <typename T>
  static int64_t ReadInteger(const uint8_t* At) {
    T value;
    std::memcpy(&value, At, sizeof value);
    return static_cast<int64_t>(value);
  }

  // The platform protocol
  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
  int32_t GetRecordSize() override;
  void InternalInitRecord(platform::TRecordBuffer Buffer) override;
  void InitRecord(platform::TRecordBuffer Buffer) override;
  platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) override;
  void GetBookmarkData(platform::TRecordBuffer Buffer, void* Data) override;
  void SetBookmarkData(platform::TRecordBuffer Buffer, const void* Data) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer Buffer) override;
  void SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(platform::TRecordBuffer Buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return FHandle != nullptr; }
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(const void* Buffer, bool Append) override;
  void InternalRefresh() override;
  void ClearCalcFields(platform::TRecordBuffer Buffer) override;
  bool GetCanModify() const override;
  bool GetIsIndexField(platform::TField* Field) const override;
  bool FindRecord(bool Restart, bool GoForward) override;
  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;

public:
  void SetActive(bool Value) override;

protected:
  std::unique_ptr<TVldLocalCursor> FHandle;
  // Kept across the reopening of ApplyProjection.
  std::unique_ptr<TVldLocalCursor> FProjectionCursor;
  bool FKeepProjectionCursor = false;
  std::string FSessionName;
  std::string FDatabaseName;
  platform::TRecordBuffer FFilterBuffer = nullptr;
  int32_t FIndexFieldCount = 0;
  std::vector<int32_t> FIndexFieldMap;
  int32_t FKeySize = 0;
  uint16_t FDBFlags = 0;
  TVldDatabase* FDatabase = nullptr;
  bool FInMemory = false;
  bool FReadOnly = false;
  platform::TRecordBuffer FOldBuffer = nullptr;
  void* FKeyBuffers[kVldKeyBufferCount] = {};
  void* FKeyBuffer = nullptr;
  bool FBlobRefreshing = false;
  // A find applies OnFilterRecord also to an unfiltered data set.
  bool FFindingRecord = false;

private:
  platform::TRecordBuffer FAppendBuffer = nullptr;
  // The temporary table that takes the appended rows itself, when a row
  // has nothing for the cursor's post to do (no counter, no BLOB): set by
  // BeginAppendRows for its run, else nil.
  TVldTableData* FAppendTemporary = nullptr;
  // The disk table whose append run (TVldDiskTableData::BeginAppendRun)
  // these rows make, if any.
  TVldDiskTableData* FAppendRun = nullptr;
  int64_t FAppendRows = 0;
  // Rows kept by QueueAppendedRow: FAppendQueued of them, each the
  // cursor's record buffer size, stored when FAppendQueueRows are kept.
  std::vector<uint8_t> FAppendQueue;
  size_t FAppendQueued = 0;
  size_t FAppendQueueRows = 0;
  // How a new row starts, worked out by the first BeginAppendRows after
  // the data set opened and kept until it closes (a prepared INSERT run
  // row by row begins and ends its rows each time).
  struct TAppendSetup {
    bool Ready = false;
    uint64_t Serial = 0;
    bool NoAutoincFields = false;
    // A temporary table's new row starts as every field null: the bytes of
    // the null flags and of the record (-1: not such a table).
    int32_t NullBytes = -1, RecordBytes = 0;
    // Else, when every new row starts alike (no computed default), the
    // bytes of a fresh row made once by the cursor; empty: the cursor makes
    // each row.
    std::vector<uint8_t> Template;
    // Without BLOB fields the row buffer outlives EndAppendRows, for the
    // next rows.
    bool KeepBuffer = false;
    platform::TRecordBuffer KeptBuffer = nullptr;
  };
  TAppendSetup FAppendSetup;
  void PrepareAppendSetup();
  void ForgetAppendSetup();
  platform::TRecordBuffer FUpdateBuffer = nullptr;
  // The old image's buffer of the last updated row, kept for the next row
  // until EndUpdateRows.
  platform::TRecordBuffer FUpdateOldSpare = nullptr;
  // The cursor ScanNext last judged, and whether its records hold no BLOB
  // (whose buffers keep BLOB caches of their own and are not copied).
  const TVldLocalCursor* FScanJudged = nullptr;
  bool FScanWithoutBlobs = false;
  // How GetFieldData reads each data field: an integer or a text stored as
  // the engine's field transfer gives it straight from the record, any
  // other the general way; worked out at the field's first read. The plans hold
  // for one cursor with the definitions it had then (their lists and the
  // change stamps of those lists): a different cursor or definitions, a
  // change to either list, an open, a close or a projection forgets them.
  struct TPlainRead {
    const platform::TField* Field = nullptr;  // the field planned; none yet
    bool Plain = false;                       // false: the general way
    bool Integer = false;
    platform::TFieldType Type = platform::ftUnknown;
    const TVldFieldDef* Def = nullptr;
    int32_t Base = 0, Offset = 0;
    size_t Size = 0, Copied = 0;
    // An integer's stored bytes and whether it is signed, and the bytes of
    // its native form.
    uint8_t Stored = 0, Native = 0;
    bool Signed = false;
  };
  // The plan of a field whose plan holds for the cursor as it stands; none
  // when the field is read the general way or has no plan yet.
  const TPlainRead* HeldPlainRead(const platform::TField& Field) const;
  static bool ReadPlain(const TPlainRead& Plan, const uint8_t* Record, void* Buffer);
  std::vector<TPlainRead> FPlainReads;
  const TVldLocalCursor* FPlainReadsCursor = nullptr;
  const TVldFieldDefs* FPlainReadsDefs = nullptr;
  const TVldFieldDefs* FPlainReadsTableDefs = nullptr;
  uint64_t FPlainReadsStamp = 0;
  uint64_t FPlainReadsTableStamp = 0;
  void ForgetPlainReads();
  const TPlainRead& PlainReadOf(const platform::TField& Field, int32_t FieldNo, const TVldFieldDef& Def);
  // The records ScanNext read ahead of the cursor in a view stepped in the
  // store's order or in a walk of every record in an index's order
  // (TVldTableData::ReadViewAhead), each taken in turn while
  // the cursor stands on the one before and the table shows no change; a
  // positioning step of the data set drops them.
  struct TReadAhead;
  std::unique_ptr<TReadAhead> FReadAhead;
  // The next record read ahead into Active, the cursor set to it; false
  // when none serves (nothing done).
  bool TakeReadAhead(platform::TRecordBuffer Active);
  void DropReadAhead();

  // Whether nothing observes the data set's window (see ScanNext).
  // CursorAway: the cursor may stand elsewhere than the window's record.
  bool WindowUnobserved(bool CursorAway = false);
  // ScanNext's step for a window WindowUnobserved answers for.
  bool StepUnobserved();
  // Whether a record may be put into the window as ReadRecordInPlace puts
  // it.
  bool WindowPlaceable();

  void FreeOldBuffer();
  // An updated row's old buffer goes to FUpdateOldSpare (or, with one kept
  // already, is freed).
  void ParkUpdatedOldBuffer();
  void FreeUpdatedOldSpare();
  // Marks the BLOB fields that hold wide text (see TBlobField::WideText).
  void MarkWideTextBlobs();
  // Puts the cursor on the record of a buffer's bookmark.
  void PositionCursorOn(platform::TRecordBuffer Buffer);
  int64_t RecordNumberOf(const platform::TBookmark& Bookmark);

  std::unique_ptr<platform::TIndexDefs> FIndexDefs;
  std::unique_ptr<TVldFieldDefs> FEngineFieldDefs;
  std::unique_ptr<TVldIndexDefs> FEngineIndexDefs;
  std::unique_ptr<TVldConstraintDefs> FConstraintDefs;
  std::unique_ptr<TVldAdvFieldDefs> FAdvFieldDefs;
  std::unique_ptr<TVldAdvIndexDefs> FAdvIndexDefs;
  std::unique_ptr<TVldAdvFieldDefs> FRestructureFieldDefs;
  std::unique_ptr<TVldAdvIndexDefs> FRestructureIndexDefs;
};

// Registers the data set's filter-record event with the table layer
// (StartVldComponents runs it).
void RegisterVldDataSetServices();

}  // namespace valdrin
