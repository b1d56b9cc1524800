#pragma once
// TDataSet: the toolkit's data set, our own form. A descendant supplies the
// records through the virtual protocol below (buffers, GetRecord,
// bookmarks, the Internal... operations, field data); the base keeps the
// state, the record-buffer window, the fields, the events and the data
// sources bound to it.
//
// Record buffers. The data set shows a window of up to BufferCount()
// records in a ring of BufferCount() + 1 buffers, each made once by
// AllocRecordBuffer when the data set opens (or when a data link asks for
// more) and freed by FreeRecordBuffer when it closes; scrolling reads one
// record into the spare buffer and turns the ring, so a step copies one
// record and allocates nothing. BufferCount() is the largest BufferCount of
// the data links bound to the data set, at least 1. ActiveRecord() is the
// index of the record the fields show; CurrentRecord() the index of the
// record the descendant's cursor stands on (-1 when unknown, after
// CursorPosChanged); UpdateCursorPos puts the cursor on the active record.
// TempBuffer() is the spare buffer, free between operations.
//
// States. Inactive; browse; edit and insert (a record being changed); set
// key (a key buffer being filled, for descendants with keys); block read
// (browse without notifications); and the temporary states of
// SetTempState / RestoreState, during which the fields read and write
// another buffer: calculated fields (CalcBuffer), filter, new value, old
// value and internal calculation. Data events are not passed to the data
// sources while a temporary state is in force or while controls are
// disabled; EnableControls then sends one state change (when the state
// differs from the one at DisableControls) and one data-set change.
//
// BOF and EOF. Open and First set BOF (and EOF for an empty data set),
// Last sets EOF; a move that stops early at an end sets the flag of that
// end and clears the other; any other repositioning (Resync: after
// posting, cancelling, deleting, refreshing, going to a bookmark) clears
// both unless the data set is empty.
//
// A descendant that is freed while open must close itself in its own
// destructor (Destroying(); Close();): by the time ~TDataSet runs its
// overrides are gone.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/component.h"
#include "platform/db/dbtypes.h"
#include "platform/db/fields.h"
#include "platform/variant.h"

namespace platform {

class EDatabaseError;
class TDataLink;
class TDataSource;
class TFieldDefs;
class TIndexDef;
class TIndexDefs;
class TParams;
class TStream;
class TStringList;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* DataSet, EDatabaseError& E, TDataAction& Action)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;
using TUpdateRecordEvent = std::function<void(TDataSet* DataSet, TUpdateKind UpdateKind, TUpdateAction& UpdateAction)>;

class TDataSet : public TComponent {
public:
  explicit TDataSet(TComponent* Owner);
  ~TDataSet() override;

  // --- Opening and closing ---------------------------------------------------
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return FState != dsInactive; }
  // While loading the value is only remembered; Loaded applies it.
  virtual void SetActive(bool Value);
  void Loaded() override;
  TDataSetState State() const { return FState; }
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  bool IsEmpty() const { return FRecordCount == 0; }
  bool Modified() const { return FModified; }
  bool Found() const { return FFound; }
  bool CanModify() const { return GetCanModify(); }

  // --- Navigation --------------------------------------------------------------
  void First();
  void Last();
  void Next() {
    if (!StepForward()) MoveBy(1);
  }
  void Prior() { MoveBy(-1); }
  // Answers how many records it moved (never more than asked).
  int32_t MoveBy(int32_t Distance);
  void Refresh();
  int32_t RecordCount() { return GetRecordCount(); }
  int32_t RecNo() { return GetRecNo(); }
  // The bookmark of the active record; empty when there is none.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& Bookmark);
  bool FindFirst();
  bool FindLast();
  bool FindNext();
  bool FindPrior();

  // --- Editing ---------------------------------------------------------------------
  // Edit on an empty data set inserts.
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  // Leaves edit and insert by posting (when modified) or cancelling, and
  // ends a key edit; raises on a closed data set.
  void CheckBrowseMode();
  // Asks the data links to write pending control values into the fields.
  void UpdateRecord();
  void ClearFields();

  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount != 0; }

  // --- Fields --------------------------------------------------------------------------
  TFields& Fields() { return FFields; }
  int32_t FieldCount() const { return FFields.Count(); }
  TField* FieldByName(const std::string& FieldName) const { return FFields.FieldByName(FieldName); }
  TField* FindField(const std::string& FieldName) const { return FFields.FindField(FieldName); }
  // The fields named in a ";"-separated list, in its order; a name that is
  // no field raises "Field 'X' not found".
  void GetFieldList(std::vector<TField*>& List, const std::string& FieldNames) const;
  void GetFieldNames(TStringList& List) const;
  // One field's value, or an array of values for a ";"-separated list.
  Variant FieldValues(const std::string& FieldNames) const;
  void SetFieldValues(const std::string& FieldNames, const Variant& Value);
  TFieldDefs& FieldDefs() { return *FFieldDefs; }
  // The fields of the last open were made from the field definitions, not
  // given by the application.
  bool DefaultFields() const { return FDefaultFields; }
  int32_t CalcFieldsSize() const { return FCalcFieldsSize; }
  int32_t BlobFieldCount() const { return FBlobFieldCount; }
  bool AutoCalcFields = true;
  // The data set's class for a field of a type (GetFieldClass).
  TFieldClass FieldClassOf(TFieldType Type) { return GetFieldClass(Type); }

  // Fills FieldDefs from the descendant: with an open cursor directly,
  // otherwise by opening the cursor for its information only.
  virtual void InitFieldDefs();
  // Fills the index definitions (descendants with indexes); the base does
  // nothing.
  virtual void UpdateIndexDefs();

  // --- Field data (called by the fields) ----------------------------------------------
  // Native form, as the record buffer holds it; false when the field is
  // null (Buffer may be nullptr to ask only that).
  virtual bool GetFieldData(TField* Field, void* Buffer);
  // With NativeFormat false the value form (dbtypes.h) is converted by
  // DataConvert.
  virtual bool GetFieldData(TField* Field, void* Buffer, bool NativeFormat);
  // Buffer nullptr makes the field null. A descendant checks the state
  // (edit, insert, set key or a temporary state), calls Field->Validate,
  // writes and sends deFieldChange.
  virtual void SetFieldData(TField* Field, const void* Buffer);
  virtual void SetFieldData(TField* Field, const void* Buffer, bool NativeFormat);
  // Converts between the value form and the native form (ToNative: from
  // value to native) for the types that have two forms; copies otherwise.
  virtual void DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative);
  // A stream over the BLOB field of the active record; the caller owns it.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  // A BLOB stream of the field is going away; nothing in the base.
  virtual void CloseBlob(TField* Field);
  // The record the active buffer shows, read afresh into Buffer.
  virtual bool GetCurrentRecord(TRecordBuffer Buffer);

  // --- Searching -------------------------------------------------------------------------
  virtual bool Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options);
  virtual Variant Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields);
  virtual bool BookmarkValid(const TBookmark& Bookmark);
  // -1, 0, 1; an empty bookmark counts as none.
  virtual int32_t CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2);
  virtual void FreeBookmark(TBookmark& Bookmark);
  virtual bool IsSequenced();

  // --- Filters: the base setters store the value --------------------------------------
  const std::string& Filter() const { return FFilterText; }
  void SetFilter(const std::string& Value) { SetFilterText(Value); }
  virtual void SetFilterText(const std::string& Value);
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool Value);
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions Value);
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(const TFilterRecordEvent& Value);
  virtual void SetRecNo(int32_t Value);

  // Browse without notifications while reading many records at once.
  int32_t BlockReadSize() const { return FBlockReadSize; }
  void SetBlockReadSize(int32_t Value);

  // --- Data sources -------------------------------------------------------------------------
  // Tells the data sources (and through them the data links) of an event;
  // see the class comment for when they are not told. deFieldChange also
  // marks the record modified (data fields), recalculates the calculated
  // fields and runs the field's OnChange.
  virtual void DataEvent(TDataEvent Event, intptr_t Info);
  // Whether DataSource is bound to this data set, directly or through a
  // chain of master data sources.
  bool IsLinkedTo(TDataSource* DataSource) const;
  // Whether any data source is bound to this data set (and is told of its
  // events).
  bool HasDataSources() const { return !FDataSources.empty(); }
  // The master data source of a detail data set; none in the base.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // The master's fields and this data set's fields that a master-detail
  // link pairs; both empty in the base.
  virtual void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);

  // --- Provider hooks: plain virtual operations with neutral answers ------------------
  virtual void PSEndTransaction(bool Commit);
  virtual int32_t PSExecuteStatement(const std::string& ASQL, TParams* AParams);
  // name=value lines.
  virtual void PSGetAttributes(TStringList& List);
  virtual std::string PSGetQuoteChar();
  virtual std::exception_ptr PSGetUpdateException(std::exception_ptr E, std::exception_ptr Prev);
  virtual bool PSInTransaction();
  virtual bool PSIsSQLBased();
  virtual bool PSIsSQLSupported();
  virtual void PSReset();
  virtual void PSStartTransaction();
  virtual bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta);
  // nullptr in the base.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder();
  // The fields with pfInKey, ";"-separated.
  virtual std::string PSGetKeyFields();
  virtual std::string PSGetTableName();
  // nullptr in the base.
  virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions IndexTypes);
  virtual void PSSetParams(TParams& AParams);
  virtual void PSSetCommandText(const std::string& CommandText);
  virtual void PSExecute();
  virtual TParams* PSGetParams();

  // --- Events ------------------------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;
  TUpdateRecordEvent OnUpdateRecord;

protected:
  // --- The record-buffer protocol --------------------------------------------------------
  virtual TRecordBuffer AllocRecordBuffer();
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer);
  virtual int32_t GetRecordSize();
  virtual void InternalInitRecord(TRecordBuffer Buffer);
  // InternalInitRecord, ClearCalcFields and the flag bfInserted.
  virtual void InitRecord(TRecordBuffer Buffer);
  // Reads the current, next or prior record into Buffer and moves the
  // cursor there; grBOF / grEOF at the ends; with DoCheck an error raises.
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck);
  virtual void GetBookmarkData(TRecordBuffer Buffer, void* Data);
  virtual void SetBookmarkData(TRecordBuffer Buffer, const void* Data);
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer);
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value);
  virtual void InternalFirst();
  virtual void InternalLast();
  virtual void InternalGotoBookmark(const void* Bookmark);
  virtual void InternalSetToRecord(TRecordBuffer Buffer);
  virtual void InternalOpen();
  virtual void InternalClose();
  virtual void InternalInitFieldDefs();
  virtual bool IsCursorOpen() const;
  // Hands the exception being handled to the application's handler
  // (HandleApplicationException).
  virtual void InternalHandleException();
  virtual void InternalInsert();
  virtual void InternalEdit();
  virtual void InternalCancel();
  // The base checks the required fields.
  virtual void InternalPost();
  virtual void InternalDelete();
  virtual void InternalAddRecord(const void* Buffer, bool Append);
  virtual void InternalRefresh();
  virtual void ClearCalcFields(TRecordBuffer Buffer);
  // Calculates the calculated and lookup fields of Buffer in the
  // calculated-fields state (lookups, then OnCalcFields).
  virtual void CalculateFields(TRecordBuffer Buffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer Buffer);
  virtual bool GetCanModify() const;
  virtual bool GetIsIndexField(TField* Field) const;
  virtual TFieldClass GetFieldClass(TFieldType FieldType);
  virtual bool FindRecord(bool Restart, bool GoForward);
  // InfoQuery: the cursor is opened for its field definitions only.
  virtual void OpenCursor(bool InfoQuery);
  virtual void CloseCursor();
  virtual int32_t GetRecordCount();
  virtual int32_t GetRecNo();
  virtual void DefChanged(TObject* Sender);

  virtual void DoBeforeOpen();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoAfterClose();
  virtual void DoBeforeInsert();
  virtual void DoAfterInsert();
  virtual void DoBeforeEdit();
  virtual void DoAfterEdit();
  virtual void DoBeforePost();
  virtual void DoAfterPost();
  virtual void DoBeforeCancel();
  virtual void DoAfterCancel();
  virtual void DoBeforeDelete();
  virtual void DoAfterDelete();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void DoBeforeRefresh();
  virtual void DoAfterRefresh();
  virtual void DoOnCalcFields();
  virtual void DoOnNewRecord();
  // Next taken by a descendant's own means where nothing could tell it from
  // MoveBy(1): no data source, scroll event or calculated field sees the
  // window, and the step leaves the data set as MoveBy(1) would (EOF at the
  // end). False: nothing done, MoveBy takes the step.
  virtual bool StepForward() { return false; }

  // --- Helpers for descendants -----------------------------------------------------------
  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify() const;
  void SetState(TDataSetState Value);
  TDataSetState SetTempState(TDataSetState Value);
  void RestoreState(TDataSetState Value);
  void SetModified(bool Value) { FModified = Value; }
  void SetFound(bool Value) { FFound = Value; }
  void SetBookmarkSize(int32_t Value) { FBookmarkSize = Value; }
  int32_t BookmarkSize() const { return FBookmarkSize; }
  // Rereads the window around the cursor's record: rmExact insists on that
  // record (else "Record not found"), otherwise the next or prior one
  // stands in; rmCenter puts it in the middle of the window, otherwise at
  // the active record's index.
  void Resync(TResyncMode Mode);
  void UpdateCursorPos();
  void CursorPosChanged() { FCurrentRecord = -1; }
  // A forward step of a descendant's own that found no next record, as
  // Next ends when its read fails: past the last record, the window kept,
  // the cursor's place to be set again. A browsing data set whose scroll
  // events nothing watches; no event is sent, as Next sends none then.
  void EndForwardStep() {
    CursorPosChanged();
    FBOF = false;
    FEOF = true;
  }
  // Read for every field of every row: answered in line.
  TRecordBuffer ActiveBuffer() const {
    return FBuffers.empty() ? nullptr : FBuffers[static_cast<size_t>(FActiveRecord)];
  }
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  TRecordBuffer TempBuffer() const;
  int32_t ActiveRecord() const { return FActiveRecord; }
  int32_t CurrentRecord() const { return FCurrentRecord; }
  int32_t BufferCount() const { return FBufferCount; }
  // The records in the window.
  int32_t BufferedRecordCount() const { return FRecordCount; }
  TRecordBuffer Buffers(int32_t Index) const { return FBuffers[static_cast<size_t>(Index)]; }
  // Calculates Buffer's calculated fields when there are any.
  void GetCalcFields(TRecordBuffer Buffer);
  void CreateFields();
  void DestroyFields();
  // Binding gives data fields their numbers from the field definitions
  // (raising for a missing or mismatched definition) and calculated and
  // lookup fields their offsets; unbinding clears them.
  void BindFields(bool Binding);
  // Runs Operation; an EDatabaseError goes to ErrorEvent, whose answer
  // raises it again (daFail), ends quietly with EAbort (daAbort) or runs
  // the operation again (daRetry).
  void CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent);
  void CheckRequiredFields();
  bool InternalOpenComplete() const { return FInternalOpenComplete; }

private:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;
  friend class TDefCollection;

  void SetBufferCount(int32_t Value);
  void UpdateBufferCount();
  void SetActiveRecordIndex(int32_t Value);
  void ClearBuffers();
  void FreeBuffers();
  void SetCurrentRecord(int32_t Index);
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  void BeginInsertAppend();
  void InsertOrUndo(const TBookmark& Back);
  void EndInsertAppend();
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);
  void CalculateLookupField(TField* Field);

  TDataSetState FState = dsInactive;
  bool FBOF = true;
  bool FEOF = true;
  bool FModified = false;
  bool FFound = false;
  bool FStreamedActive = false;
  bool FDefaultFields = false;
  bool FInternalOpenComplete = false;
  bool FInternalCalcFields = false;
  std::vector<TRecordBuffer> FBuffers;
  int32_t FBufferCount = 1;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  TRecordBuffer FCalcBuffer = nullptr;
  int32_t FBookmarkSize = 0;
  int32_t FCalcFieldsSize = 0;
  int32_t FBlobFieldCount = 0;
  int32_t FDisableCount = 0;
  TDataSetState FDisableState = dsInactive;
  TDataEvent FEnableEvent = deDataSetChange;
  int32_t FTempDepth = 0;
  std::vector<bool> FTempModified;
  int32_t FBlockReadSize = 0;
  std::string FFilterText;
  bool FFiltered = false;
  TFilterOptions FFilterOptions;
  TFilterRecordEvent FOnFilterRecord;
  TFields FFields;
  std::unique_ptr<TFieldDefs> FFieldDefs;
  std::vector<TDataSource*> FDataSources;
};

// The state's name ("dsBrowse"), for messages and tests.
const char* DataSetStateName(TDataSetState State);

}  // namespace platform
