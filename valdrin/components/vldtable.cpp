/*
 * Drives one table through an engine cursor and turns index, key, range and master-detail requests
 * into cursor calls. CreateHandle takes a ready projection cursor or has MakeCursor open one, then
 * applies the stored index choice. Searches and ranges share a set of key buffers: values are
 * written to one while the state is dsSetKey, and GotoKey, GotoNearest or SetCursorRange hands it
 * to the cursor. A buffer's extension holds a modified flag in byte 0, an exclusive flag in byte 1
 * and the key field count from byte 2.
 */
#include "valdrin/components/vldtable.h"

#include <algorithm>
#include <cstring>

#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/params.h"
#include "platform/finally.h"
#include "valdrin/components/vlddlgwait.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {

using namespace platform;

namespace {

// Cuts blanks and control characters off both ends, so a string of nothing else becomes empty. The
// cast to uint8_t keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and
// being cut too.
std::string Trimmed(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<uint8_t>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

constexpr int32_t kSharedLockTries = 900;
constexpr int32_t kSharedLockDelay = 100;

}  // namespace

// --- construction ------------------------------------------------------------------------------------

TVldTable::TVldTable(TComponent* Owner)
    : TVldDataSet(Owner),
      FMasterLink(std::make_unique<TMasterDataLink>(this)),
      FExportToSqlOptions(std::make_unique<TVldExportToSqlOptions>()) {
  FMasterLink->OnMasterChange = [this](TObject*) { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this](TObject*) { MasterDisabled(); };
}

TVldTable::~TVldTable() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  FMasterLink->SetDataSource(nullptr);
}

// --- names and existence ---------------------------------------------------------------------------

void TVldTable::SetTableName(const std::string& Value) {
  if (IsLoading()) {
    FTableName = Value;
    return;
  }
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = Value;
  // The event reaches DataEvent below, which marks the index definitions as out of date; they
  // described the previous table.
  DataEvent(dePropertyChange, 0);
}

void TVldTable::SetTemporary(bool Value) {
  CheckInactive();
  FTemporary = Value;
  if (Value) SetDatabaseName("TEMP");
}

void TVldTable::CheckBlankTableName() const {
  if (Trimmed(FTableName).empty()) DatabaseError("Missing TableName property", this);
}

// An error of whatever kind reads as "does not exist". Without a database at hand, one is opened
// through the session and handed back with CloseDatabase on both ways out, so the session's count
// stays balanced.
bool TVldTable::Exists() {
  if (GetDatabaseName().empty()) return false;
  try {
    if (FDatabase) return FDatabase->TableExists(FTableName);
    TVldSession* session = Sessions().GetSessionByName(FSessionName);
    TVldDatabase* database = session->DoOpenDatabase(GetDatabaseName(), Owner());
    bool exists = false;
    try {
      exists = database->TableExists(FTableName);
    } catch (...) {
      session->CloseDatabase(database);
      throw;
    }
    session->CloseDatabase(database);
    return exists;
  } catch (...) {
    return false;
  }
}

// --- the cursor ---------------------------------------------------------------------------------------

bool TVldTable::TemporaryFilesChoice() const {
  if (GetInMemory()) return true;
  if (!FDatabase) return false;
  return FDatabase->GetTemporary() ? FDisableTempFiles : FDatabase->DisableTempFiles;
}

// Fields set up on the component may lack a definition. Only data fields get one, and a definition
// already present under that name is left as it is.
void TVldTable::AddMissingFieldDefsFromFields() {
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TField* field = Fields().Fields(i);
    if (field->FieldKind() != fkData || FieldDefs().Find(field->FieldName())) continue;
    FieldDefs().Add(field->FieldName(), field->DataType(), field->Size(), field->Required);
  }
}

// Opens a new cursor on the table and leaves it to the caller. CreateHandle keeps it as FHandle,
// while InitFieldDefs and UpdateIndexDefs use one briefly to read the definitions of a closed
// table.
std::unique_ptr<TVldLocalCursor> TVldTable::MakeCursor() {
  auto cursor = std::make_unique<TVldLocalCursor>();
  cursor->Session = FDatabase ? FDatabase->GetHandle() : nullptr;
  cursor->TableName = FTableName;
  cursor->Exclusive = Exclusive;
  cursor->ReadOnly = GetReadOnly() || (FDatabase && FDatabase->ReadOnly);
  cursor->IsTemporaryTable = FTemporary;
  cursor->InMemoryTemporaryStorage = TemporaryFilesChoice();
  cursor->CreateOnOpen = FNoDesignMode ? false : IsDesignMode;
  cursor->RepairOnOpen = FRepairMode;
  AddMissingFieldDefsFromFields();
  if (FTemporary || GetInMemory()) {
    if (FieldDefs().Count() == 0)
      ConvertAdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
    else
      ConvertFieldDefsToVldFieldDefs(FieldDefs(), EngineFieldDefs());
    if (IndexDefs().Count() > 0) {
      // The engine's index definitions are derived from AdvIndexDefs, so that list has to be
      // filled from IndexDefs first.
      ConvertIndexDefsToAdvIndexDefs(IndexDefs(), AdvIndexDefs());
      ConvertAdvIndexDefsToVldIndexDefs(AdvIndexDefs(), EngineIndexDefs(), FieldDefs());
    }
  }
  cursor->OpenTableByFieldDefs(EngineFieldDefs(), EngineIndexDefs(), ConstraintDefs());
  FReadOnly = cursor->ReadOnly;
  return cursor;
}

// A projection cursor is moved out and so serves for one open; the next open makes a cursor of its
// own unless a new projection was set. FHandle is assigned before UpdateIndexDefs, which then
// reads from it instead of opening a second cursor.
void TVldTable::CreateHandle() {
  CheckBlankTableName();
  IndexDefs().Updated = false;
  if (FProjectionCursor)
    FHandle = std::move(FProjectionCursor);
  else
    FHandle = MakeCursor();
  UpdateIndexDefs();
  const std::string index = GetIndexParams(FIndexSpec, FIndexByFields);
  if (!index.empty()) FHandle->SetIndexName(index);
}

void TVldTable::InitFieldDefs() {
  if (FHandle) {
    InternalInitFieldDefs();
    return;
  }
  SetDBFlag(dbfFieldList, true);
  TFinally release([this] { SetDBFlag(dbfFieldList, false); });
  CheckBlankTableName();
  // This cursor is local and goes when the method ends, so reading the definitions does not open
  // the table.
  std::unique_ptr<TVldLocalCursor> cursor = MakeCursor();
  cursor->InternalInitFieldDefs();
  ReadDefinitionsFromCursor(*cursor, true);
}

// Works at most once until Updated is cleared again. The definitions go from the cursor to
// AdvIndexDefs and from there to IndexDefs and RestructureIndexDefs. Updated is set last, so a
// failure on the way leaves the next call to try again.
void TVldTable::UpdateIndexDefs() {
  if (IndexDefs().Updated) return;
  SetDBFlag(dbfIndexList, true);
  TFinally release([this] { SetDBFlag(dbfIndexList, false); });
  FieldDefs().Update();
  std::unique_ptr<TVldLocalCursor> temporary;
  TVldLocalCursor* cursor = FHandle.get();
  if (!cursor) {
    temporary = MakeCursor();
    cursor = temporary.get();
  }
  ConvertVldIndexDefsToAdvIndexDefs(*cursor->GetIndexDefs(), AdvIndexDefs());
  ConvertAdvIndexDefsToIndexDefs(AdvIndexDefs(), IndexDefs());
  RestructureIndexDefs().Assign(AdvIndexDefs(), false);
  IndexDefs().Updated = true;
}

void TVldTable::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == dePropertyChange) IndexDefs().Updated = false;
  TVldDataSet::DataEvent(Event, Info);
}

void TVldTable::DefChanged(TObject*) { StoreDefs = true; }

void TVldTable::PrepareCursor() { CheckMasterRange(); }

// --- current index -----------------------------------------------------------------------------------

std::string TVldTable::GetIndexParams(const std::string& Spec, bool ByFields) {
  // Turns the stored index choice into an index name. A field list may use commas or semicolons:
  // "City,Name" is looked up as "City;Name". The definitions are read anew each time, since an
  // index may have been added since. An empty choice gives an empty name.
  if (Spec.empty()) return std::string();
  IndexDefs().Updated = false;
  UpdateIndexDefs();
  if (!ByFields) return Spec;
  std::string fields = Spec;
  std::replace(fields.begin(), fields.end(), ',', ';');
  return IndexDefs().FindIndexForFields(fields)->Name();
}

// The cursor is switched before the choice is stored, so if the lookup or the switch raises, the
// old choice stays. A master link gets its range set again, because its values now belong to other
// key fields. On a closed table the choice is just kept for CreateHandle.
void TVldTable::SetIndex(const std::string& Value, bool ByFields) {
  if (Active()) CheckBrowseMode();
  if (Value == FIndexSpec && ByFields == FIndexByFields) return;
  if (Active()) {
    SwitchToIndex(GetIndexParams(Value, ByFields));
    CheckMasterRange();
  }
  FIndexSpec = Value;
  FIndexByFields = ByFields;
  if (Active()) Resync({});
}

TField* TVldTable::IndexFields(int32_t I) {
  if (I < 0 || I >= IndexFieldCount()) DatabaseError(SFieldIndexError, this);
  // The map gives field numbers counted from 1 in index order. With a map of 3, 1, position 0
  // means the field whose FieldNo is 3. If the data set has no such field, the error names it from
  // the table's definitions, at number - 1.
  const int32_t number = IndexFieldMap()[static_cast<size_t>(I)];
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (Fields().Fields(i)->FieldNo() == number) return Fields().Fields(i);
  std::string name;
  if (FHandle && number > 0 && number <= FHandle->TableFieldDefs->GetCount())
    name = FHandle->TableFieldDefs->GetFieldDef(number - 1)->Name;
  DatabaseErrorFmt("Cannot access index field '%s'", {name}, this);
}

void TVldTable::SetIndexFields(int32_t I, TField* Value) { IndexFields(I)->Assign(Value); }

// --- index services ----------------------------------------------------------------------------------

std::string TVldTable::FindOrCreateIndex(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                         const TVldStringList& CaseRules, bool& Created) {
  if (!FHandle) RaiseNilPointer(10311);
  std::string name = FHandle->FindOrCreateIndex(FieldNames, Directions, CaseRules, Created);
  IndexDefs().Updated = false;
  return name;
}

bool TVldTable::IndexExists(const TVldStringList& FieldNames, const TVldStringList& Directions,
                            const TVldStringList& CaseRules) {
  if (!FHandle) RaiseNilPointer(10514);
  return FHandle->IndexExists(FieldNames, Directions, CaseRules);
}

void TVldTable::ApplyDistinct(const TVldStringList& FieldNames, const TVldStringList& Directions,
                              const TVldStringList& CaseRules) {
  if (!FHandle) RaiseNilPointer(err::TableHandleNil);
  FHandle->ApplyDistinct(FieldNames, Directions, CaseRules);
  // The cursor has settled on an index by now; SetIndexName brings the table's own choice in line
  // with it.
  IndexDefs().Updated = false;
  SetIndexName(FHandle->IndexName);
}

void TVldTable::ApplyDistinct(TVldDataSet* Other) {
  if (!FHandle || !Other || !Other->GetHandle()) RaiseNilPointer(err::TableHandleNil);
  IndexDefs().Updated = false;
  SetIndexName(Other->GetHandle()->IndexName);
  FHandle->DistinctFieldCount = Other->GetHandle()->DistinctFieldCount;
  FHandle->DisableRecordBitmap();
}

int64_t TVldTable::LastAutoincValue(int32_t FieldIndex) {
  CheckActive();
  if (!FHandle) RaiseNilPointer(err::TableHandleNil);
  return FHandle->LastAutoincValue(FieldIndex);
}

int64_t TVldTable::LastAutoincValue(const std::string& FieldName) {
  return LastAutoincValue(FieldByName(FieldName)->Index());
}

// --- master-detail -------------------------------------------------------------------------------------

void TVldTable::SetMasterSource(TDataSource* Value) {
  if (Value && IsLinkedTo(Value)) DatabaseError(SCircularDataLink, this);
  FMasterLink->SetDataSource(Value);
}

// Sets the range of a linked detail without moving to a record; the callers do the positioning.
// MasterChanged goes through ApplyRange instead, which also moves to the first record.
void TVldTable::CheckMasterRange() {
  if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
  SetLinkRanges(FMasterLink->Fields());
  SetCursorRange();
}

void TVldTable::UpdateRange() { SetLinkRanges(FMasterLink->Fields()); }

void TVldTable::MasterChanged() {
  CheckBrowseMode();
  UpdateRange();
  ApplyRange();
}

void TVldTable::MasterDisabled() { CancelRange(); }

// Makes the range start and end the same key, taken from the master's values. A master field
// holding 42 gives start 42, end 42 and count 1, so the detail shows the rows whose first index
// field is 42. FKeyBuffer and the dsSetKey state steer SetValue into the key buffer instead of the
// current record, and the guard puts both back even if a value is refused.
void TVldTable::SetLinkRanges(const std::vector<TField*>& MasterFields) {
  if (!FHandle) RaiseNilPointer(10299);
  void* start = GetKeyBuffer(kiRangeStart);
  {
    const TDataSetState saved = SetTempState(dsSetKey);
    void* previous = FKeyBuffer;
    FKeyBuffer = start;
    TFinally restore([&] {
      FKeyBuffer = previous;
      RestoreState(saved);
    });
    InitKeyBuffer(start);
    uint8_t* ext = KeyExtension(start);
    ext[0] = 1;
    for (size_t i = 0; i < MasterFields.size(); ++i)
      IndexFields(static_cast<int32_t>(i))->SetValue(MasterFields[i]->Value());
    const auto count = static_cast<int32_t>(MasterFields.size());
    // The count sits 2 bytes into the extension, where an int32 need not be aligned, so it is
    // copied in and out with memcpy.
    std::memcpy(ext + 2, &count, 4);
  }
  std::memcpy(GetKeyBuffer(kiRangeEnd), start, static_cast<size_t>(FHandle->KeyRecordBufferSize));
}

// A new detail record takes the master's values in its linked index fields, so that it falls
// within the current range. This comes before the base class step, which can therefore still
// change them.
void TVldTable::DoOnNewRecord() {
  if (FMasterLink->Active() && !FMasterLink->Fields().empty()) {
    const std::vector<TField*>& master = FMasterLink->Fields();
    for (size_t i = 0; i < master.size() && static_cast<int32_t>(i) < IndexFieldCount(); ++i)
      IndexFields(static_cast<int32_t>(i))->SetValue(master[i]->Value());
  }
  TVldDataSet::DoOnNewRecord();
  SetDefaultBlobFieldsValues();
}

// Writes defaults for blob and clob fields through a blob stream. A field whose DefaultValue is
// null is skipped even if it has an expression. An expression that raises falls back to the stored
// default, while one that yields null gives an empty text.
void TVldTable::SetDefaultBlobFieldsValues() {
  if (!FHandle || !FHandle->TableFieldDefs) return;
  const TVldFieldDefs& defs = *FHandle->TableFieldDefs;
  // Every field, the last one included.
  for (int32_t i = 0; i < defs.GetCount() && i < FieldCount(); ++i) {
    const TVldFieldDef& def = *defs.GetFieldDef(i);
    if ((def.BaseType != bftBlob && def.BaseType != bftClob) || def.DefaultValue.GetIsNull()) continue;
    std::string text;
    if (def.DefaultValueExpression) {
      try {
        const TVldVariant* value = def.DefaultValueExpression->GetValue(true);
        text = value && !value->GetIsNull() ? value->GetDataAsString() : std::string();
      } catch (...) {
        text = def.DefaultValue.GetDataAsString();
      }
    } else {
      text = def.DefaultValue.GetDataAsString();
    }
    std::unique_ptr<TStream> stream = CreateBlobStream(Fields().Fields(i), bmWrite);
    stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
}

// --- keys ----------------------------------------------------------------------------------------------

void TVldTable::CheckSetKeyMode() {
  if (State() != dsSetKey) DatabaseError(SNotEditing, this);
}

bool TVldTable::GetKeyExclusive() {
  if (!FHandle) RaiseNilPointer(10282);
  CheckSetKeyMode();
  return KeyExtension(FKeyBuffer)[1] != 0;
}

void TVldTable::SetKeyExclusive(bool Value) {
  if (!FHandle) RaiseNilPointer(10283);
  CheckSetKeyMode();
  KeyExtension(FKeyBuffer)[1] = Value ? 1 : 0;
}

// A count of 0 means that the whole key takes part; GotoKey, GotoNearest and SetCursorRange
// replace it with IndexFieldCount().
int32_t TVldTable::GetKeyFieldCount() {
  if (!FHandle) RaiseNilPointer(10284);
  CheckSetKeyMode();
  int32_t count;
  std::memcpy(&count, KeyExtension(FKeyBuffer) + 2, 4);
  return count;
}

void TVldTable::SetKeyFieldCount(int32_t Value) {
  if (!FHandle) RaiseNilPointer(10285);
  CheckSetKeyMode();
  std::memcpy(KeyExtension(FKeyBuffer) + 2, &Value, 4);
}

// Starts key editing on one of the buffers. The old contents go to kiSave before a possible clear,
// so that Cancel can bring them back. From here on field assignments land in FKeyBuffer, until
// Post or Cancel returns to browsing.
void TVldTable::SetKeyBuffer(TVldKeyIndex Index, bool Clear) {
  if (!FHandle) RaiseNilPointer(10286);
  CheckBrowseMode();
  FKeyBuffer = GetKeyBuffer(Index);
  std::memcpy(GetKeyBuffer(kiSave), FKeyBuffer, static_cast<size_t>(FHandle->KeyRecordBufferSize));
  if (Clear) InitKeyBuffer(FKeyBuffer);
  SetState(dsSetKey);
  SetModified(KeyExtension(FKeyBuffer)[0] != 0);
  DataEvent(deDataSetChange, 0);
}

// The Set forms begin with a cleared buffer, the Edit forms with the values entered last.
void TVldTable::SetKey() { SetKeyBuffer(kiLookup, true); }
void TVldTable::EditKey() { SetKeyBuffer(kiLookup, false); }
void TVldTable::SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
void TVldTable::SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
void TVldTable::EditRangeStart() { SetKeyBuffer(kiRangeStart, false); }
void TVldTable::EditRangeEnd() { SetKeyBuffer(kiRangeEnd, false); }

// Fills a key buffer in one go, without the user-visible dsSetKey state. Values go to the index
// fields by position, and their number becomes the key field count: one value on a two-field index
// compares the first field alone. More values than index fields raise in IndexFields.
void TVldTable::SetKeyFields(TVldKeyIndex Index, const std::vector<Variant>& Values) {
  if (!FHandle) RaiseNilPointer(err::NoActiveIndex);
  if (!IsIndexApplied()) DatabaseError("No index currently active", this);
  const TDataSetState saved = SetTempState(dsSetKey);
  void* previous = FKeyBuffer;
  FKeyBuffer = GetKeyBuffer(Index);
  TFinally restore([&] {
    FKeyBuffer = previous;
    RestoreState(saved);
  });
  InitKeyBuffer(FKeyBuffer);
  for (size_t i = 0; i < Values.size(); ++i) IndexFields(static_cast<int32_t>(i))->AssignValue(Values[i]);
  uint8_t* ext = KeyExtension(FKeyBuffer);
  const auto count = static_cast<int32_t>(Values.size());
  std::memcpy(ext + 2, &count, 4);
  // Modified() is read before the guard restores the state, while it still tells about the key
  // just written.
  ext[0] = Modified() ? 1 : 0;
}

// With Commit the buffer keeps its new values; without it the copy that SetKeyBuffer put into
// kiSave comes back, extension included.
void TVldTable::PostKeyBuffer(bool Commit) {
  if (!FHandle) RaiseNilPointer(10288);
  DataEvent(deCheckBrowseMode, 0);
  if (Commit)
    KeyExtension(FKeyBuffer)[0] = Modified() ? 1 : 0;
  else
    std::memcpy(FKeyBuffer, GetKeyBuffer(kiSave), static_cast<size_t>(FHandle->KeyRecordBufferSize));
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TVldTable::Post() {
  // The base class handles record edits first; a key being edited is then finished here.
  TVldDataSet::Post();
  if (State() == dsSetKey) PostKeyBuffer(true);
}

void TVldTable::Cancel() {
  TVldDataSet::Cancel();
  if (State() == dsSetKey) PostKeyBuffer(false);
}

// Body runs even if the lock was not granted after the given tries; release is limited to a lock
// that was taken. FHandle is tested again because Body may have closed the table.
void TVldTable::UnderSharedLock(const std::function<void()>& Body) {
  const bool locked = FHandle->LockTable(ltS, kSharedLockTries, kSharedLockDelay, false);
  TFinally release([&] {
    if (locked && FHandle) FHandle->UnlockTable(ltS, false);
  });
  Body();
}

// Looks for an exact match of the kiLookup key. FindKeyInPlace may settle it alone: 1 means found,
// 0 not found, and a negative result sends the search down the normal path. There BeforeScroll
// fires before the search, while AfterScroll fires only on a hit.
bool TVldTable::GotoKey() {
  if (!FHandle) RaiseNilPointer(10290);
  CheckBrowseMode();
  void* key = GetKeyBuffer(kiLookup);
  int32_t count;
  std::memcpy(&count, KeyExtension(key) + 2, 4);
  FHandle->KeyRecordBuffer = key;
  FHandle->KeyFieldCount = count == 0 ? IndexFieldCount() : count;
  // A data set that nothing observes (a join's probe) takes the record in
  // place, under the lock its search holds.
  const int32_t inPlace = FindKeyInPlace(scEqual);
  if (inPlace >= 0) return inPlace == 1;
  DoBeforeScroll();
  CursorPosChanged();
  FHandle->CurrentRecordBuffer = TempBuffer();
  const bool found = FHandle->FindKey(scEqual);
  if (!found) return false;
  UnderSharedLock([this] { Resync({rmExact, rmCenter}); });
  DoAfterScroll();
  return true;
}

// Goes to the first record at or after the key, or strictly after it if the key is exclusive. In
// an ascending index with 10, 20 and 30, a key of 20 finds 20, or 30 when exclusive. A key of 35
// finds nothing, and the table moves to its last record.
void TVldTable::GotoNearest() {
  if (!FHandle) RaiseNilPointer(10291);
  CheckBrowseMode();
  CursorPosChanged();
  void* key = GetKeyBuffer(kiLookup);
  int32_t count;
  std::memcpy(&count, KeyExtension(key) + 2, 4);
  FHandle->KeyRecordBuffer = key;
  FHandle->KeyFieldCount = count == 0 ? IndexFieldCount() : count;
  FHandle->CurrentRecordBuffer = TempBuffer();
  const bool found = FHandle->FindKey(KeyExtension(key)[1] ? scGreater : scGreaterEqual);
  UnderSharedLock([&] {
    if (!found) {
      Last();
      return;
    }
    Resync({rmCenter});
  });
}

bool TVldTable::FindKey(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, KeyValues);
  return GotoKey();
}

// Does the work of FindKey for integer keys without making a Variant per value. It fills kiLookup
// directly and ends in the same GotoKey. Count must lie between 1 and IndexFieldCount(), which
// also keeps the reads of the index map within bounds.
bool TVldTable::FindIntegerKey(const int64_t* Values, int32_t Count) {
  if (!FHandle) RaiseNilPointer(err::NoActiveIndex);
  CheckBrowseMode();
  if (!IsIndexApplied()) DatabaseError("No index currently active", this);
  if (Count <= 0 || Count > IndexFieldCount()) DatabaseError(SFieldIndexError, this);
  void* key = GetKeyBuffer(kiLookup);
  InitKeyBuffer(key);
  const TVldFieldDefs& defs = *FHandle->FieldDefs;
  const TVldFieldDefs* tableDefs = FHandle->TableFieldDefs.get();
  const std::vector<int32_t>& map = IndexFieldMap();
  // A plain integer goes into the key's record bytes as they are, as
  // SetFieldData would store it, once its place is known to be inside.
  const auto place = [&](const TVldFieldDef& Def, const void* Value) {
    // Answers false, having written nothing, when the value cannot go in as raw bytes: for types
    // listed here, or when the cursor's and the table's definitions differ in type or size. The
    // offset must lie behind the null flags and the end within the record; the sum is taken in 64
    // bits so that it cannot overflow.
    const int32_t baseNo = Def.BaseFieldNo;
    if (!tableDefs || baseNo < 0 || baseNo >= tableDefs->GetCount() || Def.AdvancedType == aftShortint ||
        Def.AdvancedType == aftCardinal || Def.AdvancedType == aftSingle || Def.AdvancedType == aftExtended)
      return false;
    const TVldFieldDef& stored = *tableDefs->GetFieldDef(baseNo);
    if (stored.BaseType != Def.BaseType || stored.MemorySize != Def.MemorySize ||
        stored.AdvancedType != Def.AdvancedType || stored.MemoryOffset < NullFlagsSize(tableDefs->GetCount()) ||
        int64_t{stored.MemoryOffset} + stored.MemorySize > FHandle->RecordDataSize)
      return false;
    SetNullFlag(false, baseNo, key);
    std::memcpy(static_cast<uint8_t*>(key) + stored.MemoryOffset, Value, static_cast<size_t>(stored.MemorySize));
    return true;
  };
  for (int32_t i = 0; i < Count; ++i) {
    const int32_t fieldNo = map[static_cast<size_t>(i)] - 1;
    const TVldFieldDef* def = fieldNo >= 0 && fieldNo < defs.GetCount() ? defs.GetFieldDef(fieldNo) : nullptr;
    const int64_t value = Values[i];
    bool written = false;
    if (def && def->BaseType == bftSignedInt32 && def->MemorySize == 4 && value >= INT32_MIN && value <= INT32_MAX &&
        def->AdvancedType != aftShortint) {
      const auto narrow = static_cast<int32_t>(value);
      if (!place(*def, &narrow)) FHandle->SetFieldData(fieldNo, &narrow, key);
      written = true;
    } else if (def && def->BaseType == bftSignedInt64 && def->MemorySize == 8 && def->AdvancedType != aftCardinal) {
      if (!place(*def, &value)) FHandle->SetFieldData(fieldNo, &value, key);
      written = true;
    }
    // One value that does not fit sends the whole key through FindKey, such as 5,000,000,000 for a
    // 32-bit field, whose limit is 2,147,483,647. Parts already written do no harm, as
    // SetKeyFields initializes the buffer again.
    if (!written) {
      std::vector<Variant> keys(Values, Values + Count);
      return FindKey(keys);
    }
  }
  uint8_t* ext = KeyExtension(key);
  std::memcpy(ext + 2, &Count, 4);
  // The direct writes bypass the fields and so do not set Modified(); the flag is set by hand.
  ext[0] = 1;
  return GotoKey();
}

void TVldTable::FindNearest(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, KeyValues);
  GotoNearest();
}

// --- ranges --------------------------------------------------------------------------------------------

bool TVldTable::SetCursorRange() {
  if (!FHandle) RaiseNilPointer(10296);
  void* start = GetKeyBuffer(kiRangeStart);
  void* end = GetKeyBuffer(kiRangeEnd);
  void* curStart = GetKeyBuffer(kiCurRangeStart);
  void* curEnd = GetKeyBuffer(kiCurRangeEnd);
  // The comparison below goes byte by byte, so the string fields are tidied first; stale bytes
  // could make equal ranges look different.
  for (void* buffer : {start, end, curStart, curEnd}) FHandle->ClearStringFieldsGarbage(buffer);
  const auto size = static_cast<size_t>(FHandle->KeyRecordBufferSize);
  // False tells ApplyRange that this range is in force already, and the current record stays where
  // it is.
  if (std::memcmp(start, curStart, size) == 0 && std::memcmp(end, curEnd, size) == 0) return false;
  std::memcpy(curStart, start, size);
  std::memcpy(curEnd, end, size);
  int32_t startCount, endCount;
  std::memcpy(&startCount, KeyExtension(curStart) + 2, 4);
  std::memcpy(&endCount, KeyExtension(curEnd) + 2, 4);
  // The cursor keeps the buffers it is given: the current-range copies,
  // which only a new range changes.
  FHandle->ApplyRange(curStart, curEnd, startCount == 0 ? IndexFieldCount() : startCount,
                      endCount == 0 ? IndexFieldCount() : endCount, KeyExtension(curStart)[1] != 0,
                      KeyExtension(curEnd)[1] != 0);
  return true;
}

void TVldTable::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) UnderSharedLock([this] { First(); });
}

void TVldTable::CancelRange() {
  CheckBrowseMode();
  // The cursor is put on the current record before the range goes, so that Resync can show the
  // same record among the rows now visible.
  UpdateCursorPos();
  if (ResetCursorRange()) UnderSharedLock([this] { Resync({}); });
}

void TVldTable::SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues) {
  CheckBrowseMode();
  // Both ends are complete before ApplyRange looks at them. With {10} and {20} on a two-field
  // index, both counts are 1 and the second field does not limit the range.
  SetKeyFields(kiRangeStart, StartValues);
  SetKeyFields(kiRangeEnd, EndValues);
  ApplyRange();
}

// --- provider ------------------------------------------------------------------------------------------

namespace {

// An index is of use to the provider only if the data set has its fields; the definitions may name
// others.
bool AllFieldsExist(TDataSet& DataSet, const std::string& Fields) {
  for (const std::string& name : SplitFieldNames(Fields))
    if (!DataSet.FindField(name)) return false;
  return true;
}

}  // namespace

// Prefers the index in use, then a primary one, then a unique one, provided its fields are present
// in the data set. An error while looking up the current index just moves on to the scan. The
// caller gets a copy, which stays valid when IndexDefs is rebuilt; null means no index qualifies.
std::unique_ptr<TIndexDef> TVldTable::PSGetDefaultOrder() {
  TIndexDef* chosen = nullptr;
  try {
    IndexDefs().Update();
    if (!GetIndexName().empty())
      chosen = IndexDefs().Find(GetIndexName());
    else if (!GetIndexFieldNames().empty())
      chosen = IndexDefs().FindIndexForFields(GetIndexFieldNames());
    if (chosen && !AllFieldsExist(*this, chosen->Fields)) chosen = nullptr;
  } catch (...) {
    chosen = nullptr;
  }
  if (!chosen) {
    for (int32_t i = 0; i < IndexDefs().Count() && !chosen; ++i)
      if (IndexDefs()[i]->Options.Contains(ixPrimary) && AllFieldsExist(*this, IndexDefs()[i]->Fields))
        chosen = IndexDefs()[i];
    for (int32_t i = 0; i < IndexDefs().Count() && !chosen; ++i)
      if (IndexDefs()[i]->Options.Contains(ixUnique) && AllFieldsExist(*this, IndexDefs()[i]->Fields))
        chosen = IndexDefs()[i];
  }
  if (!chosen) return nullptr;
  auto copy = std::make_unique<TIndexDef>(nullptr);
  copy->Assign(chosen);
  return copy;
}

// Without key fields from the base class, the first usable unique index supplies them. Failing
// that, the field names are joined into one key, as in "Id;Name;City". An index is accepted
// unchecked while the data set has no fields yet.
std::string TVldTable::PSGetKeyFields() {
  std::string result = TVldDataSet::PSGetKeyFields();
  if (!result.empty() || !Exists()) return result;
  IndexDefs().Update();
  for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
    TIndexDef* def = IndexDefs()[i];
    if (!def->Options.Contains(ixUnique)) continue;
    if (FieldCount() == 0 || AllFieldsExist(*this, def->Fields)) return def->Fields;
  }
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (i) result += ';';
    result += Fields().Fields(i)->FieldName();
  }
  return result;
}

std::unique_ptr<TIndexDefs> TVldTable::PSGetIndexDefs(TIndexOptions IndexTypes) {
  return SelectIndexDefs(IndexDefs(), IndexTypes);
}

void TVldTable::PSSetCommandText(const std::string& CommandText) {
  if (!CommandText.empty()) SetTableName(CommandText);
}

void TVldTable::PSSetParams(TParams& AParams) {
  // Named parameters go to the field of that name, unnamed ones to the index field at the
  // parameter's own position.
  const auto assign = [&] {
    for (int32_t i = 0; i < AParams.Count(); ++i) {
      TParam* param = AParams[i];
      if (!param->Name.empty())
        FieldByName(param->Name)->SetValue(param->Value());
      else
        IndexFields(i)->SetValue(param->Value());
    }
  };
  if (AParams.Count() > 0) {
    Open();
    // The same values are written to both ends of the range, which selects the records equal to
    // the parameters. assign writes to whichever buffer FKeyBuffer points to, so it has to run
    // once after each Set call.
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  PSReset();
}

}  // namespace valdrin
