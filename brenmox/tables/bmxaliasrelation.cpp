/*
 * Presents a base relation under another name, with column definitions of its own and its own list
 * of listeners. The constructor registers it as an accessor of the base and the destructor signs
 * it off, so the base must outlive it. Opening takes columns, rights and record layout from the
 * base, which must be readable by then. The remaining methods pass row, index and relation events
 * on to the listeners.
 */
#include "brenmox/tables/bmxaliasrelation.h"

#include <algorithm>
#include <array>

#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

TBmxVirtualRelation::TBmxVirtualRelation(TBmxServices* services, TBmxRelation* base, std::string_view name)
    : TBmxRelation(services), Name(name), Base(base) {
  Base->AddAccessor(this);
}

TBmxVirtualRelation::~TBmxVirtualRelation() { Base->RemoveAccessor(this); }

TBmxLocalSession* TBmxVirtualRelation::GetSession() const {
  return TBmxLocalSession::GetLocalSession(Services->GetSessionNumber());
}

int16_t TBmxVirtualRelation::InternalOpen(bool) {
  // Columns are cloned only while there are none, so a second open keeps those already present.
  if (GetColumnCount() == 0) {
    ClearColumns();
    for (int32_t c = 1; c <= Base->GetColumnCount(); ++c) ColumnDefs.Add(Base->GetColumnDef(c)->Clone());
    ColumnDefsLoaded();
  }
  Rights = Base->GetRights();
  RecordIdColumn = Base->GetRecordIdColumn();
  // At least one byte is allocated, so the buffer has a valid address even if the base reports
  // size 0.
  RecordBuffer.assign(std::size_t(std::max(Base->GetRecordSize(), 1)), 0);
  Active = true;
  return 0;
}

int16_t TBmxVirtualRelation::Close() {
  const int16_t result = TBmxRelation::Close();
  // A refused close leaves the relation active.
  if (result == 0) Active = false;
  return result;
}

void TBmxVirtualRelation::RowDeleted(int32_t recordNo, int32_t movedRecordNo) {
  for (IRelationListener* l : std::vector<IRelationListener*>(Listeners)) l->RowDeleted(recordNo, movedRecordNo);
}

void TBmxVirtualRelation::RowModified(int32_t recordNo) {
  // Told once per record a statement writes: a few listeners are copied on
  // the stack (a listener may leave the list while it is told).
  constexpr std::size_t kOnStack = 8;
  if (Listeners.size() > kOnStack) {
    for (IRelationListener* l : std::vector<IRelationListener*>(Listeners)) l->RowModified(recordNo);
    return;
  }
  std::array<IRelationListener*, kOnStack> told{};
  // The count is taken once, so the loop covers the copied listeners even if the list shrinks
  // meanwhile. Eight listeners still fit here; nine take the heap copy above.
  const std::size_t count = Listeners.size();
  std::copy(Listeners.begin(), Listeners.end(), told.begin());
  for (std::size_t i = 0; i < count; ++i) told[i]->RowModified(recordNo);
}

void TBmxVirtualRelation::RelationChanged() {
  for (IRelationListener* l : std::vector<IRelationListener*>(Listeners)) l->RelationChanged();
}

void TBmxVirtualRelation::RelationEmptied() {
  for (IRelationListener* l : std::vector<IRelationListener*>(Listeners)) l->RelationEmptied();
}

void TBmxVirtualRelation::CanDeleteIndex(uint8_t indexNo, bool& allowed) {
  // All listeners share one flag and each is asked, whatever the earlier ones answered. The list
  // itself is walked, so none may join or leave during the call.
  for (IRelationListener* l : Listeners) l->CanDeleteIndex(indexNo, allowed);
}

void TBmxVirtualRelation::IndexDeleted(uint8_t indexNo) {
  for (IRelationListener* l : std::vector<IRelationListener*>(Listeners)) l->IndexDeleted(indexNo);
}

bool TBmxVirtualRelation::IsEditingRecord(int32_t recordNo) {
  // The first listener that is editing the record settles the answer; with no listeners it is
  // false.
  for (IRelationListener* l : Listeners)
    if (l->IsEditingRecord(recordNo)) return true;
  return false;
}

}  // namespace brenmox
