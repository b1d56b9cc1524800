/*
 * Keeps a window of record buffers over a cursor that descendants supply through the Internal and
 * GetRecord methods, and builds opening, navigation, editing and calculated fields on it. FBuffers
 * holds FBufferCount + 1 buffers: the first FRecordCount are the records shown, FActiveRecord is
 * the current one among them, and the buffer after them is spare for the next read. FCurrentRecord
 * tells which of them the cursor stands on, or -1 when that is unknown. Navigation and editing
 * first settle a pending edit through CheckBrowseMode, then move the cursor, refill the window and
 * report through DataEvent to the data sources.
 */
#include "platform/db/dataset.h"

#include <algorithm>
#include <cstring>

#include "platform/db/datalinks.h"
#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/fielddefs.h"
#include "platform/db/params.h"
#include "platform/db/streams.h"
#include "platform/db/stringlist.h"

namespace platform {

// The state is used directly as an index, so the names must stand in the order of the enum, and a
// new state needs an entry here.
const char* DataSetStateName(TDataSetState State) {
  static const char* const kNames[] = {"dsInactive", "dsBrowse",   "dsEdit",     "dsInsert",
                                       "dsSetKey",   "dsCalcFields", "dsFilter", "dsNewValue",
                                       "dsOldValue", "dsBlockRead", "dsInternalCalc"};
  return kNames[State];
}

TDataSet::TDataSet(TComponent* Owner)
    : TComponent(Owner), FFields(this), FFieldDefs(std::make_unique<TFieldDefs>(this)) {}

TDataSet::~TDataSet() {
  // Descendants close in their own destructors; what is left here must not
  // call their overrides.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources)) source->DataSetGone(this);
  FDataSources.clear();
  // The fields are cut loose before the list is cleared, so none keeps a pointer to the data set
  // being destroyed.
  for (int32_t i = 0; i < FFields.Count(); ++i) FFields.Fields(i)->FDataSet = nullptr;
  FFields.Clear();
}

// --- Opening and closing ------------------------------------------------------------------

void TDataSet::SetActive(bool Value) {
  // While the component is being loaded, the wish to open is only stored; Loaded carries it out
  // once the other properties are set.
  if (IsLoading()) {
    FStreamedActive = Value;
    return;
  }
  if (Value == Active()) return;
  if (Value) {
    DoBeforeOpen();
    try {
      // Taken before the cursor opens, because fields may be created during the opening;
      // afterwards the count no longer tells whether there were any before.
      FDefaultFields = FFields.Count() == 0;
      OpenCursor(false);
      FBuffers.clear();
      FBuffers.reserve(static_cast<size_t>(FBufferCount) + 1);
      // The loop includes FBufferCount itself, which gives the one spare buffer that reads go
      // into.
      for (int32_t i = 0; i <= FBufferCount; ++i) FBuffers.push_back(AllocRecordBuffer());
      ClearBuffers();
      InternalFirst();
      GetNextRecords();
      FBOF = true;
      FEOF = FRecordCount == 0;
    } catch (...) {
      // The state is still inactive here, so the links have heard nothing; only the buffers and
      // the cursor need undoing.
      CloseCursor();
      throw;
    }
    // The links turn active at this point and read records at once, so the window has to be filled
    // before.
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    DoBeforeClose();
    // The links must go inactive while the buffers still exist; CloseCursor frees them next.
    SetState(dsInactive);
    CloseCursor();
    DoAfterClose();
  }
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (FStreamedActive) {
    // Cleared first, so the stored wish is used up even if opening throws.
    FStreamedActive = false;
    SetActive(true);
  }
}

void TDataSet::OpenCursor(bool InfoQuery) {
  // An info query only fills the field definitions. FInternalOpenComplete stays false, so the
  // matching CloseCursor does not call InternalClose.
  if (InfoQuery) {
    InternalInitFieldDefs();
    return;
  }
  InternalOpen();
  FInternalOpenComplete = true;
}

void TDataSet::CloseCursor() {
  FreeBuffers();
  if (FInternalOpenComplete) {
    // Reset before InternalClose, so a failure there does not make a second CloseCursor close
    // again.
    FInternalOpenComplete = false;
    InternalClose();
  }
}

// Also resets the counters and FCalcBuffer, which may point at one of the buffers just freed.
void TDataSet::FreeBuffers() {
  for (TRecordBuffer& b : FBuffers)
    if (b != nullptr) FreeRecordBuffer(b);
  FBuffers.clear();
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FCalcBuffer = nullptr;
}

void TDataSet::InitFieldDefs() {
  // An open cursor can answer directly; otherwise one is opened for the query alone and closed
  // again, also on failure.
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    OpenCursor(true);
  } catch (...) {
    CloseCursor();
    throw;
  }
  CloseCursor();
}

void TDataSet::UpdateIndexDefs() {}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckCanModify() const {
  if (!GetCanModify()) DatabaseError(SDataSetReadOnly, this);
}

// --- States and events --------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState Value) {
  if (FState == Value) return;
  FState = Value;
  // Each real change of state starts unmodified, and this happens before the links hear of it.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// Switches the state without telling the links. FModified goes on a stack, since calculations may
// nest and must not make the record look edited. Each call needs a matching RestoreState, on the
// failure path too.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
  TDataSetState previous = FState;
  FTempModified.push_back(FModified);
  FState = Value;
  FModified = false;
  ++FTempDepth;
  return previous;
}

// Takes the state to return to from the caller but the modified flag from the stack, so calls must
// be undone in reverse order.
void TDataSet::RestoreState(TDataSetState Value) {
  FState = Value;
  if (FTempDepth > 0) --FTempDepth;
  if (!FTempModified.empty()) {
    FModified = FTempModified.back();
    FTempModified.pop_back();
  }
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  // A scroll or a check of the browse mode tells only the data sources.
  if (FDataSources.empty() && Event != deFieldChange && Event != dePropertyChange && Event != deLayoutChange) return;
  if (Event == deFieldChange) {
    auto* field = reinterpret_cast<TField*>(Info);
    // Calculated and lookup fields hold nothing to post, so a change in them does not mark the
    // record as modified.
    if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) FModified = true;
    // A changed data field may feed calculated ones, so these are computed again before the
    // field's own Change and the links run. Key values being entered in dsSetKey are no record and
    // are left out.
    if (FState != dsSetKey && field->FieldKind() == fkData) {
      if (FInternalCalcFields)
        RefreshInternalCalcFields(ActiveBuffer());
      else if (FCalcFieldsSize != 0 && AutoCalcFields)
        CalculateFields(ActiveBuffer());
    }
    field->Change();
  } else if (Event == dePropertyChange) {
    FFieldDefs->Updated = false;
  }
  // The work on the record above is done in any case; only passing the event on to the sources is
  // held back during calculations and block reads.
  if (FTempDepth > 0 || FState == dsBlockRead) return;
  if (FDisableCount != 0) {
    // Events are dropped while controls are disabled, but a layout change is remembered because
    // EnableControls must then send that stronger event.
    if (Event == deLayoutChange) FEnableEvent = deLayoutChange;
    return;
  }
  if (FDataSources.empty()) return;
  // A copy, since a handler may add or remove data sources.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources)) source->DataEvent(Event, Info);
}

void TDataSet::DisableControls() {
  // Only the outermost call records the state; nested calls just count.
  if (FDisableCount == 0) {
    FDisableState = FState;
    FEnableEvent = deDataSetChange;
  }
  ++FDisableCount;
}

// Only the call that brings the count to zero sends anything. Whatever happened in between is
// summed up in at most two events: one if the state differs from that at the first
// DisableControls, and one for the data if the data set was open then and still is.
void TDataSet::EnableControls() {
  if (FDisableCount == 0) return;
  if (--FDisableCount != 0) return;
  if (FState != FDisableState) DataEvent(deUpdateState, 0);
  if (FState != dsInactive && FDisableState != dsInactive) DataEvent(FEnableEvent, 0);
}

// Climbs from the given source through the masters until it meets this data set; the depth limit
// ends a chain that loops.
bool TDataSet::IsLinkedTo(TDataSource* DataSource) const {
  const TDataSet* dataSet = nullptr;
  for (int depth = 0; DataSource != nullptr && depth < 1000; ++depth) {
    dataSet = DataSource->DataSet();
    if (dataSet == nullptr) return false;
    if (dataSet == this) return true;
    DataSource = dataSet->GetDataSource();
  }
  return false;
}

void TDataSet::AddDataSource(TDataSource* Source) {
  if (std::find(FDataSources.begin(), FDataSources.end(), Source) == FDataSources.end())
    FDataSources.push_back(Source);
  // The source may bring links that want a larger window, so the size is worked out again.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* Source) {
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source), FDataSources.end());
  UpdateBufferCount();
}

// --- The record window ------------------------------------------------------------------------------

void TDataSet::UpdateBufferCount() {
  int32_t count = 1;
  for (TDataSource* source : FDataSources)
    for (TDataLink* link : source->FDataLinks) count = std::max(count, link->BufferCount());
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int32_t Value) {
  if (Value < 1) Value = 1;
  if (Value == FBufferCount) return;
  // Without buffers the size is only noted, and SetActive allocates that many when it opens.
  if (!Active() || FBuffers.empty()) {
    FBufferCount = Value;
    return;
  }
  if (Value > FBufferCount) {
    while (static_cast<int32_t>(FBuffers.size()) < Value + 1) FBuffers.push_back(AllocRecordBuffer());
    // Set before reading, because GetNextRecord and GetPriorRecord go by FBufferCount to tell
    // whether the window is full.
    FBufferCount = Value;
    // In other states reading would move the cursor away from the record being edited, so the new
    // room stays empty for now.
    if (FRecordCount > 0 && FState == dsBrowse) {
      // Fill the new room after the records shown, then before them.
      GetNextRecords();
      GetPriorRecords();
    }
  } else {
    // Drops records until the rest fit and never the active one. Going from 5 to 3 with record 4
    // active, two rotations take records from the front and the active index ends at 2. With
    // record 1 active, the last two are dropped instead.
    while (FRecordCount > Value) {
      if (FActiveRecord >= Value) {
        std::rotate(FBuffers.begin(), FBuffers.begin() + 1, FBuffers.end());
        --FActiveRecord;
      } else {
        // The last record leaves the window: its buffer becomes free.
      }
      --FRecordCount;
    }
    FBufferCount = Value;
    // Trims to the new size plus the spare; the buffers at the back hold no shown record by now.
    while (static_cast<int32_t>(FBuffers.size()) > Value + 1) {
      FreeRecordBuffer(FBuffers.back());
      FBuffers.pop_back();
    }
  }
  // Indexes may now mean other records, so the next SetCurrentRecord must really move the cursor.
  FCurrentRecord = -1;
  DataEvent(deDataSetChange, 0);
}

void TDataSet::SetActiveRecordIndex(int32_t Value) {
  // Values outside the window are ignored. Index 0 is accepted even when the window is empty,
  // which matches FActiveRecord after ClearBuffers.
  if (Value >= 0 && Value < std::max(FRecordCount, 1)) FActiveRecord = Value;
}

// The buffer just after the shown records, valid only until the next read uses it. Null when the
// data set has no buffers.
TRecordBuffer TDataSet::TempBuffer() const {
  if (FBuffers.empty()) return nullptr;
  return FBuffers[static_cast<size_t>(FRecordCount)];
}

// Empties the window but keeps the buffers allocated. Both end flags are set because an empty
// window is at both ends.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// Moves the cursor to the record in the given buffer. The bookmark flag decides how: a new record
// standing at one of the ends has no place of its own, so the cursor goes to that end instead.
void TDataSet::SetCurrentRecord(int32_t Index) {
  // Saves a move of the cursor when it already stands there; code that moves it by other means has
  // to reset FCurrentRecord first.
  if (FCurrentRecord == Index) return;
  TRecordBuffer buffer = FBuffers[static_cast<size_t>(Index)];
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  FCurrentRecord = Index;
}

void TDataSet::UpdateCursorPos() {
  // With an empty window there is nothing to go to, and the cursor stays where it is.
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Reads the record after the last one shown into the spare buffer. In a full window the first
// record drops out and its buffer becomes the new spare. On failure the window keeps its records.
bool TDataSet::GetNextRecord() {
  if (FRecordCount > 0) SetCurrentRecord(FRecordCount - 1);
  if (GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], gmNext, true) != grOK) {
    // A failed read may have left the cursor off the record it stood on, so the remembered
    // position no longer holds.
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == FBufferCount) {
    // The first record leaves the window; its buffer becomes the spare.
    if (FBuffers.size() == 2)
      std::swap(FBuffers[0], FBuffers[1]);
    else
      std::rotate(FBuffers.begin(), FBuffers.begin() + 1, FBuffers.end());
    // The records moved down by one, so this keeps the same record active. When the active record
    // was itself the first, it has left the window and index 0 now means its successor.
    if (FActiveRecord > 0) --FActiveRecord;
  } else {
    ++FRecordCount;
  }
  FCurrentRecord = FRecordCount - 1;
  return true;
}

// The mirror of GetNextRecord. It reads into the very last buffer, which is free whether the
// window is full or not, and then rotates that buffer to the front.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  if (GetRecord(FBuffers[static_cast<size_t>(FBufferCount)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  // The buffer read goes to the front; when the window was full its last
  // record leaves it.
  std::rotate(FBuffers.begin(), FBuffers.begin() + FBufferCount, FBuffers.begin() + FBufferCount + 1);
  bool wasEmpty = FRecordCount == 0;
  if (FRecordCount < FBufferCount) ++FRecordCount;
  // Follows the active record to its new index, but not past the end. In a full window of 4, index
  // 1 becomes 2, while 3 stays 3 and now means the record before. In an empty window the new
  // record becomes active at 0.
  if (!wasEmpty) FActiveRecord = std::min(FActiveRecord + 1, FRecordCount - 1);
  FCurrentRecord = 0;
  return true;
}

// Reads forward until the window is full or a read fails. It never pushes a record out, because it
// stops as soon as the window is full.
int32_t TDataSet::GetNextRecords() {
  int32_t n = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++n;
  return n;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t n = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++n;
  return n;
}

// Rebuilds the window around the record at the cursor, after an edit, a refresh or a jump. The
// cursor must already be placed. Existing buffer contents are not reused.
void TDataSet::Resync(TResyncMode Mode) {
  TRecordBuffer target = FBuffers[static_cast<size_t>(FRecordCount)];
  if (Mode.Contains(rmExact)) {
    CursorPosChanged();
    // In exact mode a missing record is an error and no neighbour takes its place; the old window
    // is still intact at this point.
    if (GetRecord(target, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(target, gmCurrent, false) != grOK && GetRecord(target, gmNext, false) != grOK &&
             GetRecord(target, gmPrior, false) != grOK) {
    // Neither the record nor a neighbour can be read, so the window becomes empty.
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // Where the active record should stand: in the middle with rmCenter, so index 4 for 9 buffers,
  // otherwise at the index it had. It must be read before FActiveRecord is reset below.
  int32_t wanted = Mode.Contains(rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
  // The record just read becomes the first and only one, and the buffer it replaces serves as a
  // spare.
  std::swap(FBuffers[0], FBuffers[static_cast<size_t>(FRecordCount)]);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
  try {
    // Every prior record read pushes the active one down by one. If the data has too few records
    // before it, the active record ends up higher than wanted.
    while (FActiveRecord < wanted && GetPriorRecord()) {
    }
    GetNextRecords();
  } catch (...) {
    // The window was already changed, so the links must draw what there is before the error goes
    // on.
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

// --- Navigation -------------------------------------------------------------------------------------

void TDataSet::First() {
  // Settles a pending edit while its record is still in the window; if posting fails, the position
  // stays as it was.
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    // The flags are set to fit the records read so far, so that the links see a consistent window
    // even though the error goes on.
    FBOF = true;
    FEOF = FRecordCount == 0;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecords();
  } catch (...) {
    FEOF = true;
    FBOF = FRecordCount == 0;
    // Filling backwards from an empty window leaves index 0 active, so the last record has to be
    // chosen here.
    FActiveRecord = std::max(FRecordCount - 1, 0);
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FEOF = true;
  FBOF = FRecordCount == 0;
  FActiveRecord = std::max(FRecordCount - 1, 0);
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Steps inside the window first and reads records only at its edges. The answer counts the steps
// really made and is negative for neither direction. Example: in a full window of 3 with index 2
// active, a distance of 2 reads two records, leaves index 2 active and sends a scroll of 2.
int32_t TDataSet::MoveBy(int32_t Distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  DoBeforeScroll();
  // A move past an end already reached does nothing, but the scroll events around it still run.
  if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    int32_t scrolled = 0;
    try {
      while (Distance > 0) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else {
          // Has to be asked before reading. Only a full window loses its first record and shifts
          // the indexes; otherwise the record is just added at the end.
          bool shifts = FRecordCount == FBufferCount;
          if (!GetNextRecord()) {
            // The end flag is set only by a failed read, so standing on the last record is not yet
            // the end.
            FEOF = true;
            break;
          }
          if (shifts) ++scrolled;
          FActiveRecord = FRecordCount - 1;
        }
        --Distance;
        ++moved;
      }
      while (Distance < 0) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else {
          if (!GetPriorRecord()) {
            FBOF = true;
            break;
          }
          // A record added at the front moves the indexes even when the window was not full, so
          // every one is counted.
          --scrolled;
          // GetPriorRecord kept the old record active; this steps to the new one.
          FActiveRecord = 0;
        }
        ++Distance;
        ++moved;
      }
    } catch (...) {
      // The records read before the failure have already shifted the window, so the links must
      // follow.
      DataEvent(deDataSetScroll, scrolled);
      throw;
    }
    if (moved != 0) DataEvent(deDataSetScroll, scrolled);
  }
  DoAfterScroll();
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // The refresh and the Resync after it start from the cursor, which reading may have left on
  // another record of the window.
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  DoAfterRefresh();
}

TBookmark TDataSet::GetBookmark() {
  if (!Active() || FRecordCount == 0 || FBookmarkSize <= 0) return {};
  // A record being inserted or a marker for an end has no bookmark yet, so the answer is empty.
  if (GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return {};
  TBookmark b(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  // An empty bookmark, as GetBookmark gives for an empty data set, leaves the position alone and
  // does not settle the edit.
  if (Bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(Bookmark.data());
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// The first flag is set when the search starts from an end, the second when it runs forward. The
// base FindRecord finds nothing.
bool TDataSet::FindFirst() { return FindRecord(true, true); }
bool TDataSet::FindLast() { return FindRecord(true, false); }
bool TDataSet::FindNext() { return FindRecord(false, true); }
bool TDataSet::FindPrior() { return FindRecord(false, false); }

// --- Editing --------------------------------------------------------------------------------------

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  // There is no record to edit, so editing an empty data set starts a new one.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  // Brings the calculated fields up to date before the links are told about the edit state and
  // show the record.
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  // A handler that throws here would leave a half-made record, so the insert is cancelled and the
  // window is read again before the error goes on.
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    InternalCancel();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Defaults filled in by OnNewRecord are not the user's changes. CheckBrowseMode can thus cancel
  // a new record nobody touched instead of posting it.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Places the cursor on the active record, since reading may have left it at an edge of the
  // window.
  UpdateCursorPos();
  // The new record takes the place of the active one, which moves down; in
  // a full window the last record leaves it. The new buffer remembers where
  // it stands by the bookmark of the record it precedes.
  TBookmark before;
  // Stays true when the active buffer is only an end marker, in which case there is no record to
  // stand before.
  bool atEnd = true;
  if (FRecordCount > 0) {
    TRecordBuffer active = ActiveBuffer();
    TBookmarkFlag flag = GetBookmarkFlag(active);
    if (flag == bfCurrent || flag == bfInserted) {
      atEnd = false;
      if (FBookmarkSize > 0) {
        before.resize(static_cast<size_t>(FBookmarkSize));
        GetBookmarkData(active, before.data());
      }
    }
  }
  bool wasEmpty = FRecordCount == 0;
  // The slot whose buffer becomes the new record: the spare when there is room, otherwise the last
  // one shown. In a full window of 4 with index 1 active, the buffer at 3 moves to 1 and those at
  // 1 and 2 move down to 2 and 3.
  int32_t last = FRecordCount < FBufferCount ? FRecordCount : FBufferCount - 1;
  if (FRecordCount < FBufferCount) ++FRecordCount;
  std::rotate(FBuffers.begin() + FActiveRecord, FBuffers.begin() + last, FBuffers.begin() + last + 1);
  TRecordBuffer buffer = ActiveBuffer();
  // Must come before the flags and bookmark below, because InitRecord marks the buffer as
  // bfInserted.
  InitRecord(buffer);
  if (wasEmpty)
    SetBookmarkFlag(buffer, bfBOF);
  else if (atEnd)
    SetBookmarkFlag(buffer, bfEOF);
  else if (!before.empty())
    SetBookmarkData(buffer, before.data());
  // The buffers changed places, so the remembered cursor index is no longer right.
  FCurrentRecord = -1;
  FBOF = false;
  FEOF = false;
  InsertOrUndo({});
}

// Runs InternalInsert with the new buffer already in the window. Back is the record to return to;
// when it is empty, the window is rebuilt from wherever the cursor stands.
void TDataSet::InsertOrUndo(const TBookmark& Back) {
  try {
    InternalInsert();
  } catch (...) {
    // The new buffer must not stay in the window as if it were a record;
    // the window shows again the record that was active.
    try {
      if (!Back.empty()) {
        InternalGotoBookmark(Back.data());
        Resync({rmExact, rmCenter});
      } else {
        Resync({});
      }
    } catch (...) {
    }
    // Passes on the error from InternalInsert; one raised while restoring the window is dropped in
    // its favour.
    throw;
  }
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  // Taken before the window is cleared, since an append moves away from the active record and a
  // failure has to find it again.
  TBookmark back = GetBookmark();
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  // This flag makes SetCurrentRecord go to the end of the data, so GetPriorRecords fills in the
  // last records above the new one. With 5 buffers up to four of them appear and the new record
  // ends at index 4.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FActiveRecord = 0;
  FBOF = false;
  FEOF = false;
  GetPriorRecords();
  InsertOrUndo(back);
}

// Throws when nothing is being edited. In dsSetKey it collects the pending values and returns with
// the state unchanged.
void TDataSet::Post() {
  CheckActive();
  UpdateRecord();
  if (FState != dsEdit && FState != dsInsert) return;
  // Gives detail data sets the chance to settle their own edits before the master record is
  // written.
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(dsBrowse);
  // Posting may have moved the record or changed its values, so the window is built again around
  // the cursor.
  Resync({});
  DoAfterPost();
}

void TDataSet::Cancel() {
  // Outside an edit or insert there is nothing to undo, so calling this needlessly does no harm
  // and raises no events.
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync({});
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // A record still being inserted does not exist in the data yet, so deleting it means cancelling
  // it.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  // InternalDelete works on the record at the cursor, so the cursor must be on the active one.
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  // When the deleted record can no longer be read, Resync takes the next one, or the previous one
  // if it was last.
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

// Called before anything that leaves the record. Afterwards no edit or insert is open, or an error
// has stopped the caller.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      // Collects what controls still hold, which can set FModified; tested earlier, unsaved input
      // would be cancelled.
      UpdateRecord();
      if (FModified)
        Post();
      else
        Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::UpdateRecord() {
  // The same three states are the ones in which a link counts as editing.
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(SNotEditing, this);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::ClearFields() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(SNotEditing, this);
  DataEvent(deCheckBrowseMode, 0);
  InternalInitRecord(ActiveBuffer());
  if (FState != dsSetKey) GetCalcFields(ActiveBuffer());
  DataEvent(deRecordChange, 0);
}

// Runs the operation until it succeeds or the error handler gives up. Without a handler the action
// stays daFail and the error goes on to the caller; any answer other than fail or abort tries
// again. Only EDatabaseError is offered to the handler, others pass straight through.
void TDataSet::CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent) {
  for (;;) {
    try {
      Operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (ErrorEvent) ErrorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
    }
  }
}

// Stops at the first empty field and moves the focus there before raising the error. Read-only
// fields are left out because the user could not fill them.
void TDataSet::CheckRequiredFields() {
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField* f = FFields.Fields(i);
    if (f->Required && !f->ReadOnly && f->FieldKind() == fkData && f->IsNull()) {
      f->FocusControl();
      DatabaseErrorFmt(SFieldRequired, {f->DisplayName()});
    }
  }
}

void TDataSet::SetBlockReadSize(int32_t Value) {
  if (Value > 0) {
    if (FState == dsBrowse) {
      CheckBrowseMode();
      // From here DataEvent holds back everything from the data sources, this change of state
      // included, which makes reading many records cheaper.
      SetState(dsBlockRead);
    }
  } else if (FState == dsBlockRead) {
    SetState(dsBrowse);
    // The links heard nothing while reading in blocks.
    DataEvent(deDataSetChange, 0);
  }
  // Negative sizes are stored as 0.
  FBlockReadSize = std::max(Value, 0);
}

// --- Fields ----------------------------------------------------------------------------------------

void TDataSet::GetFieldList(std::vector<TField*>& List, const std::string& FieldNames) const {
  List.clear();
  // Keeps the order of the names, on which the pairing of fields and values in SetFieldValues
  // depends.
  for (const std::string& name : SplitFieldNames(FieldNames)) List.push_back(FFields.FieldByName(name));
}

void TDataSet::GetFieldNames(TStringList& List) const {
  List.BeginUpdate();
  List.Clear();
  for (int32_t i = 0; i < FFields.Count(); ++i) List.Add(FFields.Fields(i)->FieldName());
  List.EndUpdate();
}

// One name gives the plain value, several give an array in the order of the names.
Variant TDataSet::FieldValues(const std::string& FieldNames) const {
  std::vector<TField*> fields;
  GetFieldList(fields, FieldNames);
  if (fields.size() == 1) return fields[0]->Value();
  std::vector<Variant> values;
  for (TField* f : fields) values.push_back(f->Value());
  return Variant::FromArray(std::move(values));
}

void TDataSet::SetFieldValues(const std::string& FieldNames, const Variant& Value) {
  std::vector<TField*> fields;
  GetFieldList(fields, FieldNames);
  // A single field also accepts an array of one value, which the loop at the end handles.
  if (fields.size() == 1 && !Value.IsArray()) {
    fields[0]->SetValue(Value);
    return;
  }
  // Checked before the first assignment, so a wrong number of values changes no field.
  if (!Value.IsArray() || Value.AsArray().size() != fields.size())
    throw EConvertError(FormatText(SInvalidVarCast, {VarTypeName(Value.VarType()), "Array"}));
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->SetValue(Value.AsArray()[i]);
}

void TDataSet::CreateFields() {
  for (int32_t i = 0; i < FFieldDefs->Count(); ++i) {
    TFieldDef* def = FFieldDefs->Items(i);
    // Hidden columns get no field, and a definition whose field already exists keeps that one, so
    // calling this twice creates no duplicates.
    if (def->Attributes.Contains(faHiddenCol)) continue;
    if (FFields.FindField(def->Name()) != nullptr) continue;
    def->CreateField(this);
  }
}

void TDataSet::DestroyFields() {
  while (FFields.Count() > 0) {
    TField* f = FFields.Fields(FFields.Count() - 1);
    // Taken out of the list and detached before the delete, so neither side is left with a pointer
    // to the other. Working from the end also keeps the loop independent of positions.
    FFields.Remove(f);
    f->FDataSet = nullptr;
    delete f;
  }
}

namespace {

// Lets a field differ from its definition only within one family: an ftInteger field fits an
// ftAutoInc column, but not an ftFloat one.
bool Compatible(TFieldType FieldType, TFieldType DefType) {
  if (FieldType == DefType) return true;
  auto isText = [](TFieldType t) { return t == ftString || t == ftFixedChar || t == ftGuid; };
  auto isBlob = [](TFieldType t) {
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftParadoxOle || t == ftDBaseOle ||
           t == ftTypedBinary || t == ftOraBlob || t == ftOraClob;
  };
  auto isInt = [](TFieldType t) { return t == ftInteger || t == ftAutoInc; };
  auto isFloat = [](TFieldType t) { return t == ftFloat || t == ftCurrency || t == ftBCD || t == ftFMTBcd; };
  return (isText(FieldType) && isText(DefType)) || (isBlob(FieldType) && isBlob(DefType)) ||
         (isInt(FieldType) && isInt(DefType)) || (isFloat(FieldType) && isFloat(DefType));
}

}  // namespace

void TDataSet::BindFields(bool Binding) {
  // Recounted from zero on each binding, so repeated opening does not add to old totals.
  FCalcFieldsSize = 0;
  FBlobFieldCount = 0;
  FInternalCalcFields = false;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField* f = FFields.Fields(i);
    if (!Binding) {
      f->FFieldNo = 0;
      f->FOffset = 0;
      continue;
    }
    if (f->FieldKind() == fkCalculated || f->FieldKind() == fkLookup) {
      if (f->FieldKind() == fkLookup &&
          (f->LookupDataSet == nullptr || f->KeyFields.empty() || f->LookupKeyFields.empty() ||
           f->LookupResultField.empty()))
        DatabaseErrorFmt(SLookupInfoError, {f->DisplayName()}, this);
      // Marks a field with no column behind it; its value lives in the calculated area of the
      // record buffer.
      f->FFieldNo = -1;
      // Calculated and lookup fields are laid out one after another, each taking its data size
      // plus one byte. Sizes 4 and 8 give offsets 0 and 5 and a total of 14.
      f->FOffset = FCalcFieldsSize;
      FCalcFieldsSize += f->DataSize() + 1;
      continue;
    }
    TFieldDef* def = FFieldDefs->Find(f->FieldName());
    if (def == nullptr) DatabaseErrorFmt(SFieldNotFound, {f->DisplayName()}, this);
    if (!Compatible(f->DataType(), def->DataType))
      DatabaseErrorFmt(SFieldTypeMismatch, {f->DisplayName(), FieldTypeName(def->DataType), FieldTypeName(f->DataType())},
                       this);
    f->FFieldNo = def->FieldNo;
    f->FOffset = 0;
    if (f->FieldKind() == fkInternalCalc) FInternalCalcFields = true;
    // For a blob the offset is its running number among the blob fields, not a position in bytes.
    if (f->IsBlob()) f->FOffset = FBlobFieldCount++;
  }
}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
  if (FCalcFieldsSize > 0) CalculateFields(Buffer);
}

// Computes the calculated and lookup fields of the given buffer, which need not be the active one.
// FCalcBuffer points the field access at it for that time, and the former value is put back
// because calculations can nest.
void TDataSet::CalculateFields(TRecordBuffer Buffer) {
  TRecordBuffer savedCalc = FCalcBuffer;
  FCalcBuffer = Buffer;
  TDataSetState saved = SetTempState(dsCalcFields);
  try {
    // Old results must go first: a lookup that finds nothing assigns nothing, so the field then
    // stays cleared.
    ClearCalcFields(Buffer);
    // Lookups run before OnCalcFields, so the handler can use their results.
    for (int32_t i = 0; i < FFields.Count(); ++i)
      if (FFields.Fields(i)->FieldKind() == fkLookup) CalculateLookupField(FFields.Fields(i));
    DoOnCalcFields();
  } catch (...) {
    // The temporary state must end on failure too, or the links would stay cut off from all later
    // events.
    RestoreState(saved);
    FCalcBuffer = savedCalc;
    throw;
  }
  RestoreState(saved);
  FCalcBuffer = savedCalc;
}

// Fetches the value from the other data set by key. A closed source or any empty part of the key
// means no lookup.
void TDataSet::CalculateLookupField(TField* Field) {
  TDataSet* source = Field->LookupDataSet;
  if (source == nullptr || !source->Active()) return;
  Variant keys = FieldValues(Field->KeyFields);
  if (VarIsNullOrEmpty(keys)) return;
  if (keys.IsArray())
    for (const Variant& k : keys.AsArray())
      if (VarIsNullOrEmpty(k)) return;
  Variant value = source->Lookup(Field->LookupKeyFields, keys, Field->LookupResultField);
  if (!VarIsNullOrEmpty(value)) Field->SetValue(value);
}

// Unlike CalculateFields this neither clears the fields nor does lookups; it only runs the
// handler, in dsInternalCalc.
void TDataSet::RefreshInternalCalcFields(TRecordBuffer Buffer) {
  TRecordBuffer savedCalc = FCalcBuffer;
  FCalcBuffer = Buffer;
  TDataSetState saved = SetTempState(dsInternalCalc);
  try {
    DoOnCalcFields();
  } catch (...) {
    RestoreState(saved);
    FCalcBuffer = savedCalc;
    throw;
  }
  RestoreState(saved);
  FCalcBuffer = savedCalc;
}

// --- Field data ----------------------------------------------------------------------------------

namespace {

// These types have a native form in the record that differs from the value the caller works with,
// so they go through DataConvert.
bool HasValueForm(TFieldType Type) {
  return Type == ftDate || Type == ftTime || Type == ftDateTime || Type == ftTimeStamp || Type == ftWideString;
}

}  // namespace

bool TDataSet::GetFieldData(TField*, void*) { return false; }

namespace {

// Room for a field's native form: on the stack for the small ones (dates
// and times), on the heap for long wide strings.
class NativeRoom {
public:
  explicit NativeRoom(const TField* Field) {
    // The two extra bytes hold the zero that ends a wide string. Data of up to 62 bytes therefore
    // stays on the stack.
    size_t size = static_cast<size_t>(std::max(Field->DataSize(), 0)) + 2;
    if (size > sizeof(FSmall)) {
      FLarge.assign(size, 0);
      FData = FLarge.data();
    }
  }
  uint8_t* Data() { return FData; }

private:
  uint8_t FSmall[64] = {};
  std::vector<uint8_t> FLarge;
  uint8_t* FData = FSmall;
};

}  // namespace

bool TDataSet::GetFieldData(TField* Field, void* Buffer, bool NativeFormat) {
  // A null buffer carries no value to convert, so the call goes straight to the descendant's
  // method.
  if (NativeFormat || Buffer == nullptr || !HasValueForm(Field->DataType())) return GetFieldData(Field, Buffer);
  NativeRoom native(Field);
  // A field without a value returns before the conversion, so the caller's buffer stays untouched.
  if (!GetFieldData(Field, native.Data())) return false;
  DataConvert(Field, native.Data(), Buffer, false);
  return true;
}

void TDataSet::SetFieldData(TField*, const void*) {}

void TDataSet::SetFieldData(TField* Field, const void* Buffer, bool NativeFormat) {
  if (NativeFormat || Buffer == nullptr || !HasValueForm(Field->DataType())) {
    SetFieldData(Field, Buffer);
    return;
  }
  NativeRoom native(Field);
  // Converts into separate room, so the caller's value is not changed.
  DataConvert(Field, Buffer, native.Data(), true);
  SetFieldData(Field, native.Data());
}

void TDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
  switch (Field->DataType()) {
    case ftDate: {
      if (ToNative) {
        int32_t days = DateTimeToNativeDate(*static_cast<const TDateTime*>(Source));
        // Native values are copied as bytes because the source or target in a record buffer need
        // not be aligned for their type.
        std::memcpy(Dest, &days, sizeof days);
      } else {
        int32_t days = 0;
        std::memcpy(&days, Source, sizeof days);
        *static_cast<TDateTime*>(Dest) = NativeDateToDateTime(days);
      }
      return;
    }
    case ftTime: {
      if (ToNative) {
        int32_t ms = DateTimeToNativeTime(*static_cast<const TDateTime*>(Source));
        std::memcpy(Dest, &ms, sizeof ms);
      } else {
        int32_t ms = 0;
        std::memcpy(&ms, Source, sizeof ms);
        *static_cast<TDateTime*>(Dest) = NativeTimeToDateTime(ms);
      }
      return;
    }
    case ftDateTime: {
      if (ToNative) {
        double ms = DateTimeToNativeDateTime(*static_cast<const TDateTime*>(Source));
        std::memcpy(Dest, &ms, sizeof ms);
      } else {
        double ms = 0;
        std::memcpy(&ms, Source, sizeof ms);
        *static_cast<TDateTime*>(Dest) = NativeDateTimeToDateTime(ms);
      }
      return;
    }
    case ftTimeStamp: {
      if (ToNative) {
        TSQLTimeStamp t = DateTimeToSQLTimeStamp(*static_cast<const TDateTime*>(Source));
        std::memcpy(Dest, &t, sizeof t);
      } else {
        TSQLTimeStamp t;
        std::memcpy(&t, Source, sizeof t);
        *static_cast<TDateTime*>(Dest) = SQLTimeStampToDateTime(t);
      }
      return;
    }
    case ftWideString: {
      size_t limit = static_cast<size_t>(std::max(Field->Size(), 0));
      if (ToNative) {
        const auto& text = *static_cast<const std::u16string*>(Source);
        // Longer text is cut to the field's size without an error: with size 3, a text of 5 units
        // writes 6 bytes and then the two zero bytes.
        size_t n = std::min(text.size(), limit);
        auto* out = static_cast<uint8_t*>(Dest);
        std::memcpy(out, text.data(), n * 2);
        std::memset(out + n * 2, 0, 2);
      } else {
        const auto* in = static_cast<const uint8_t*>(Source);
        std::u16string text;
        // A text that fills the whole field is ended by the limit, a shorter one by its zero unit.
        for (size_t i = 0; i < limit; ++i) {
          char16_t c = 0;
          std::memcpy(&c, in + i * 2, 2);
          if (c == 0) break;
          text += c;
        }
        *static_cast<std::u16string*>(Dest) = std::move(text);
      }
      return;
    }
    // The remaining types have the same form on both sides, so their bytes are copied as they are.
    default: std::memcpy(Dest, Source, static_cast<size_t>(Field->DataSize())); return;
  }
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

void TDataSet::CloseBlob(TField*) {}

void TDataSet::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
}

bool TDataSet::GetCurrentRecord(TRecordBuffer) { return false; }

// --- Searching ---------------------------------------------------------------------------------------

bool TDataSet::Locate(const std::string&, const Variant&, TLocateOptions) { return false; }

// The base class cannot search. A lookup field with such a source stays empty, since
// CalculateLookupField ignores a null result.
Variant TDataSet::Lookup(const std::string&, const Variant&, const std::string&) { return Variant::Null(); }

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int32_t TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

void TDataSet::FreeBookmark(TBookmark& Bookmark) { Bookmark.clear(); }

bool TDataSet::IsSequenced() { return true; }

bool TDataSet::FindRecord(bool, bool) { return false; }

// These setters only store the value; applying a filter is left to descendants.
void TDataSet::SetFilterText(const std::string& Value) { FFilterText = Value; }
void TDataSet::SetFiltered(bool Value) { FFiltered = Value; }
void TDataSet::SetFilterOptions(TFilterOptions Value) { FFilterOptions = Value; }
void TDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) { FOnFilterRecord = Value; }
void TDataSet::SetRecNo(int32_t) {}

// --- Protocol defaults ----------------------------------------------------------------------------------

TRecordBuffer TDataSet::AllocRecordBuffer() { return nullptr; }
void TDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) { Buffer = nullptr; }
int32_t TDataSet::GetRecordSize() { return 0; }
void TDataSet::InternalInitRecord(TRecordBuffer) {}

// Prepares a buffer for a new record. The flag comes last, and Insert and Append may replace it
// with an end marker.
void TDataSet::InitRecord(TRecordBuffer Buffer) {
  InternalInitRecord(Buffer);
  ClearCalcFields(Buffer);
  SetBookmarkFlag(Buffer, bfInserted);
}

// With this default each read fails, so a data set that does not override it opens empty.
TGetResult TDataSet::GetRecord(TRecordBuffer, TGetMode, bool) { return grError; }
void TDataSet::GetBookmarkData(TRecordBuffer, void*) {}
void TDataSet::SetBookmarkData(TRecordBuffer, const void*) {}
// By default each buffer counts as an ordinary record, which SetCurrentRecord hands to
// InternalSetToRecord.
TBookmarkFlag TDataSet::GetBookmarkFlag(TRecordBuffer) { return bfCurrent; }
void TDataSet::SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) {}
void TDataSet::InternalFirst() {}
void TDataSet::InternalLast() {}
void TDataSet::InternalGotoBookmark(const void*) {}
void TDataSet::InternalSetToRecord(TRecordBuffer) {}
void TDataSet::InternalOpen() {}
void TDataSet::InternalClose() {}
void TDataSet::InternalInitFieldDefs() {}
// Makes InitFieldDefs take the way through a temporary info query unless a descendant says
// otherwise.
bool TDataSet::IsCursorOpen() const { return false; }
void TDataSet::InternalHandleException() { HandleApplicationException(std::current_exception()); }
void TDataSet::InternalInsert() {}
void TDataSet::InternalEdit() {}
void TDataSet::InternalCancel() {}
// An override that does not call this must check the required fields itself.
void TDataSet::InternalPost() { CheckRequiredFields(); }
void TDataSet::InternalDelete() {}
void TDataSet::InternalAddRecord(const void*, bool) {}
void TDataSet::InternalRefresh() {}
void TDataSet::ClearCalcFields(TRecordBuffer) {}
bool TDataSet::GetCanModify() const { return true; }
bool TDataSet::GetIsIndexField(TField*) const { return false; }
TFieldClass TDataSet::GetFieldClass(TFieldType FieldType) { return DefaultFieldClass(FieldType); }
// The value -1 stands for a count that is not known, unlike 0 for an empty data set.
int32_t TDataSet::GetRecordCount() { return -1; }
int32_t TDataSet::GetRecNo() { return -1; }
void TDataSet::DefChanged(TObject*) {}

// The methods from here on run the matching handler if one is assigned. An error from a Before
// handler stops the operation, because it is called ahead of the change.
void TDataSet::DoBeforeOpen() { if (BeforeOpen) BeforeOpen(this); }
void TDataSet::DoAfterOpen() { if (AfterOpen) AfterOpen(this); }
void TDataSet::DoBeforeClose() { if (BeforeClose) BeforeClose(this); }
void TDataSet::DoAfterClose() { if (AfterClose) AfterClose(this); }
void TDataSet::DoBeforeInsert() { if (BeforeInsert) BeforeInsert(this); }
void TDataSet::DoAfterInsert() { if (AfterInsert) AfterInsert(this); }
void TDataSet::DoBeforeEdit() { if (BeforeEdit) BeforeEdit(this); }
void TDataSet::DoAfterEdit() { if (AfterEdit) AfterEdit(this); }
void TDataSet::DoBeforePost() { if (BeforePost) BeforePost(this); }
void TDataSet::DoAfterPost() { if (AfterPost) AfterPost(this); }
void TDataSet::DoBeforeCancel() { if (BeforeCancel) BeforeCancel(this); }
void TDataSet::DoAfterCancel() { if (AfterCancel) AfterCancel(this); }
void TDataSet::DoBeforeDelete() { if (BeforeDelete) BeforeDelete(this); }
void TDataSet::DoAfterDelete() { if (AfterDelete) AfterDelete(this); }
void TDataSet::DoBeforeScroll() { if (BeforeScroll) BeforeScroll(this); }
void TDataSet::DoAfterScroll() { if (AfterScroll) AfterScroll(this); }
void TDataSet::DoBeforeRefresh() { if (BeforeRefresh) BeforeRefresh(this); }
void TDataSet::DoAfterRefresh() { if (AfterRefresh) AfterRefresh(this); }
void TDataSet::DoOnCalcFields() { if (OnCalcFields) OnCalcFields(this); }
void TDataSet::DoOnNewRecord() { if (OnNewRecord) OnNewRecord(this); }

// --- Provider hooks -----------------------------------------------------------------------------------

void TDataSet::PSEndTransaction(bool) {}
int32_t TDataSet::PSExecuteStatement(const std::string&, TParams*) { return 0; }
void TDataSet::PSGetAttributes(TStringList&) {}
std::string TDataSet::PSGetQuoteChar() { return "\""; }
// Hands back the first error as it came; the second is not used here.
std::exception_ptr TDataSet::PSGetUpdateException(std::exception_ptr E, std::exception_ptr) { return E; }
bool TDataSet::PSInTransaction() { return false; }
bool TDataSet::PSIsSQLBased() { return false; }
bool TDataSet::PSIsSQLSupported() { return false; }
void TDataSet::PSReset() {}
void TDataSet::PSStartTransaction() {}
// The answer false tells that the update was not carried out here.
bool TDataSet::PSUpdateRecord(TUpdateKind, TDataSet*) { return false; }
std::unique_ptr<TIndexDef> TDataSet::PSGetDefaultOrder() { return nullptr; }

// Joins the names of the key fields in field order with semicolons, for example "A;B". Empty when
// no field is marked pfInKey.
std::string TDataSet::PSGetKeyFields() {
  std::string keys;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField* f = FFields.Fields(i);
    if (!f->ProviderFlags.Contains(pfInKey)) continue;
    if (!keys.empty()) keys += ';';
    keys += f->FieldName();
  }
  return keys;
}

std::string TDataSet::PSGetTableName() { return std::string(); }
std::unique_ptr<TIndexDefs> TDataSet::PSGetIndexDefs(TIndexOptions) { return nullptr; }
void TDataSet::PSSetParams(TParams&) {}
void TDataSet::PSSetCommandText(const std::string&) {}
void TDataSet::PSExecute() {}
TParams* TDataSet::PSGetParams() { return nullptr; }

}  // namespace platform
