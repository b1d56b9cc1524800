/*
 * Passes a data set's events on to data links and keeps their active and editing flags and their
 * record windows in step with it. Sources and links hold plain pointers to each other, so binding,
 * unbinding and destruction have to update both sides. Events enter through the source's
 * DataEvent, which runs the source's handlers first and its links after them; binding and enabling
 * go through UpdateLinkStates instead. A master link turns what it hears into callbacks that let a
 * detail data set follow.
 */
#include "platform/db/datalinks.h"

#include <algorithm>

#include "platform/db/dataset.h"
#include "platform/db/dberrors.h"

namespace platform {

// --- TDataSource ---------------------------------------------------------------------------------

TDataSource::TDataSource(TComponent* Owner) : TComponent(Owner) {}

TDataSource::~TDataSource() {
  Destroying();
  if (FDataSet != nullptr) FDataSet->RemoveDataSource(this);
  FDataSet = nullptr;
  // The list is emptied before the links are told, so code run from ActiveChanged or
  // EditingChanged already finds a source without links.
  std::vector<TDataLink*> links = FDataLinks;
  FDataLinks.clear();
  for (TDataLink* link : links) {
    link->FDataSource = nullptr;
    link->UpdateState();
  }
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (Value != nullptr && Value->IsLinkedTo(this)) DatabaseError(SCircularDataLink, this);
  if (FDataSet != nullptr) {
    RemoveFreeNotification(FDataSet);
    FDataSet->RemoveDataSource(this);
  }
  // Set before AddDataSource, which may resize the record window and send an event back through
  // this source.
  FDataSet = Value;
  if (FDataSet != nullptr) {
    FreeNotification(FDataSet);
    FDataSet->AddDataSource(this);
  }
  // Comes last, when the data set has already sized its window for these links, so that
  // UpdateRange works on the final number of records.
  UpdateLinkStates();
}

void TDataSource::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateLinkStates();
}

TDataSetState TDataSource::State() const {
  return FDataSet != nullptr && FEnabled ? FDataSet->State() : dsInactive;
}

void TDataSource::Edit() {
  // State answers dsInactive without a data set, so dsBrowse also proves that FDataSet is not
  // null.
  if (AutoEdit && State() == dsBrowse) FDataSet->Edit();
}

bool TDataSource::IsLinkedTo(TDataSet* DataSet) const {
  const TDataSource* source = this;
  // Climbs from detail to master through GetDataSource. The limit of 1000 steps ends the walk if
  // the chain already contains a loop.
  for (int depth = 0; source != nullptr && depth < 1000; ++depth) {
    TDataSet* ds = source->FDataSet;
    if (ds == nullptr) return false;
    if (ds == DataSet) return true;
    source = ds->GetDataSource();
  }
  return false;
}

void TDataSource::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == FDataSet) SetDataSet(nullptr);
}

void TDataSource::AddDataLink(TDataLink* Link) {
  FDataLinks.push_back(Link);
  // The new link may want more records than the window holds, so the data set recounts.
  if (FDataSet != nullptr) FDataSet->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* Link) {
  FDataLinks.erase(std::remove(FDataLinks.begin(), FDataLinks.end(), Link), FDataLinks.end());
  if (FDataSet != nullptr) FDataSet->UpdateBufferCount();
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info) {
  if (!FEnabled) return;
  if (Event == deUpdateState) {
    TDataSetState now = State();
    if (now != FState) {
      FState = now;
      if (OnStateChange) OnStateChange(this);
    }
  } else if (Event == deFieldChange || Event == deRecordChange || Event == deDataSetChange ||
             Event == deDataSetScroll || Event == deLayoutChange) {
    if (OnDataChange)
      OnDataChange(this, Event == deFieldChange || Event == deRecordChange ? reinterpret_cast<TField*>(Info) : nullptr);
  } else if (Event == deUpdateRecord) {
    if (OnUpdateData) OnUpdateData(this);
  }
  // Works on a copy because a link may unbind itself or others while it handles the event; the
  // search skips links that have left the list meanwhile.
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks))
    if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end()) link->DataEvent(Event, Info);
}

// Called from the data set's destructor, which clears its own list. So this does not call
// RemoveDataSource, which would make a dying data set resize its window.
void TDataSource::DataSetGone(TDataSet* DataSet) {
  if (FDataSet != DataSet) return;
  RemoveFreeNotification(FDataSet);
  FDataSet = nullptr;
  UpdateLinkStates();
}

// Unlike DataEvent this also runs while the source is disabled; otherwise SetEnabled(false) could
// not turn the links inactive.
void TDataSource::UpdateLinkStates() {
  TDataSetState now = State();
  if (now != FState) {
    FState = now;
    if (OnStateChange) OnStateChange(this);
  }
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks)) link->UpdateState();
}

// --- TDataLink --------------------------------------------------------------------------------------

TDataLink::~TDataLink() {
  if (FDataSource != nullptr) {
    TDataSource* source = FDataSource;
    FDataSource = nullptr;
    source->RemoveDataLink(this);
  }
}

TDataSet* TDataLink::DataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == FDataSource) return;
  if (DataSourceFixed) DatabaseError("DataSource cannot be changed");
  // Only a link that serves a detail data set can close a loop, so others skip the test.
  if (Value != nullptr && GetDetailDataSet() != nullptr && Value->IsLinkedTo(GetDetailDataSet()))
    DatabaseError(SCircularDataLink);
  if (FDataSource != nullptr) {
    TDataSource* old = FDataSource;
    FDataSource = nullptr;
    old->RemoveDataLink(this);
  }
  // Set before AddDataLink, because the data set may grow its window there and send this link an
  // event that needs DataSet().
  FDataSource = Value;
  if (FDataSource != nullptr) FDataSource->AddDataLink(this);
  UpdateState();
}

void TDataLink::SetBufferCount(int32_t Value) {
  if (Value < 1) Value = 1;
  if (Value == FBufferCount) return;
  FBufferCount = Value;
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
  // Needed when another link already asks for more records: the data set's window then keeps its
  // size and sends no event that would move this one.
  if (FActive) UpdateRange();
}

int32_t TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  if (!FActive || ds == nullptr) return 0;
  // Converts from the data set's window to the link's: with active record 7 and FFirstRecord 5 the
  // answer is 2.
  return ds->ActiveRecord() - FFirstRecord;
}

void TDataLink::SetActiveRecord(int32_t Value) {
  TDataSet* ds = DataSet();
  if (FActive && ds != nullptr) ds->SetActiveRecordIndex(FFirstRecord + Value);
}

int32_t TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!FActive || ds == nullptr) return 0;
  return std::min(FBufferCount, ds->BufferedRecordCount() - FFirstRecord);
}

bool TDataLink::Edit() {
  // The data set's change of state comes back through UpdateState before this call returns, so
  // FEditing already holds the result.
  if (!ReadOnly && !FEditing && FDataSource != nullptr) FDataSource->Edit();
  return FEditing;
}

void TDataLink::UpdateRecord() {
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

// Moves the window just far enough to hold the active record. With 3 records per window,
// FFirstRecord 0 and active record 5 it starts at 3 and covers 3 to 5. If only 4 records are
// buffered and record 3 is active, a start of 3 is pulled back to 1.
void TDataLink::UpdateRange() {
  TDataSet* ds = DataSet();
  if (ds == nullptr) return;
  int32_t active = ds->ActiveRecord();
  int32_t count = ds->BufferedRecordCount();
  if (active < FFirstRecord) FFirstRecord = active;
  if (active >= FFirstRecord + FBufferCount) FFirstRecord = active - FBufferCount + 1;
  // No gap at the end while records exist before the window.
  FFirstRecord = std::min(FFirstRecord, std::max(count - FBufferCount, 0));
  FFirstRecord = std::max(FFirstRecord, 0);
}

void TDataLink::UpdateState() {
  TDataSet* ds = DataSet();
  bool active = FDataSource != nullptr && FDataSource->Enabled() && ds != nullptr && ds->Active();
  if (active != FActive) {
    // Flag and range are set before ActiveChanged, so an override can already read the records.
    FActive = active;
    FFirstRecord = 0;
    if (active) UpdateRange();
    ActiveChanged();
  }
  TDataSetState state = FActive ? ds->State() : dsInactive;
  bool editing = FActive && !ReadOnly && (state == dsEdit || state == dsInsert || state == dsSetKey);
  if (editing != FEditing) {
    FEditing = editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
      // Changes made by this link's own UpdateData are not echoed back to it.
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(Info));
      break;
    case deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case deDataSetScroll:
      // Info counts the records that left the front of the data set's window, negative when
      // records entered there. Subtracting it keeps the link on the same records: with
      // FFirstRecord 2 and Info 1 they now start at 1. UpdateRange then corrects the start if the
      // active record fell outside.
      FFirstRecord -= static_cast<int32_t>(Info);
      UpdateRange();
      DataSetScrolled(static_cast<int32_t>(Info));
      break;
    case deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField*>(Info)); break;
    default: break;
  }
}

// --- TMasterDataLink -------------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& Value) {
  if (Value == FFieldNames) return;
  FFieldNames = Value;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(FFields, FFieldNames);
    } catch (...) {
      // GetFieldList may have added some fields before a later name failed; a partial key must not
      // be used.
      FFields.clear();
      throw;
    }
  }
  // A closed detail has no range to follow or cancel: it takes the master's
  // key when it opens. Telling it now would only fail, and this runs from
  // the source's destructor too, where a failure ends the process.
  if (FDetailDataSet != nullptr && !FDetailDataSet->Active()) return;
  if (Active() && !FFields.empty()) {
    if (OnMasterChange) OnMasterChange(this);
  } else if (OnMasterDisable) {
    OnMasterDisable(this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // The master is about to leave its record, so the detail first posts or cancels its own pending
  // edit.
  if (FDetailDataSet != nullptr && FDetailDataSet->Active()) FDetailDataSet->CheckBrowseMode();
}

// The field objects may have been replaced, so the names are resolved again.
void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* Field) {
  // Entering edit mode or filling a key shows no other record; a closed
  // detail follows the master when it opens.
  if (FDetailDataSet != nullptr && !FDetailDataSet->Active()) return;
  // A null Field also arrives through the default DataSetChanged, which is how a scroll of the
  // master reaches the detail.
  TDataSetState state = DataSource()->State();
  if (Field == nullptr && state != dsSetKey && state != dsEdit && !FFields.empty() && OnMasterChange)
    OnMasterChange(this);
}

}  // namespace platform
