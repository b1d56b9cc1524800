/*
 * Keeps an index's private copy of its definition and supplies the default record searches on top
 * of the virtual FindRecord. A search borrows its state from CreateSearchInfo and hands it back
 * through FreeSearchInfo, so a derived index need only supply those three to get the first-record,
 * many-keys and whole-range forms.
 */
#include "valdrin/storage/vldindex.h"

namespace valdrin {

TVldIndex::TVldIndex(TVldBaseIndexManager* IndexManager, const TVldIndexDef* Def) : IndexManager(IndexManager) {
  if (Def) TakeIndexDef(*Def);
}

TVldIndex::~TVldIndex() = default;

void TVldIndex::TakeIndexDef(const TVldIndexDef& Source) {
  // Handed its own definition, the index keeps the object, so pointers from GetIndexDef stay
  // valid; any other source replaces it.
  if (IndexDef.get() == &Source) return;
  // The copy is finished before it takes over, so an Assign that throws leaves the old definition
  // in place.
  auto copy = std::make_unique<TVldIndexDef>();
  copy->Assign(Source);
  IndexDef = std::move(copy);
}

bool TVldIndex::FindFirstRecord(int32_t Session, const TVldScanSearchCondition& Condition, TVldPageItemID& RecordID) {
  std::unique_ptr<TVldIndexSearchInfo> info = CreateSearchInfo();
  const bool found = FindRecord(Session, true, true, Condition, nullptr, nullptr, RecordID, *info);
  FreeSearchInfo(info);
  return found;
}

void TVldIndex::FindFirstRecords(int32_t Session, const TVldScanSearchCondition& Condition, size_t Count,
                                 const std::function<bool(size_t)>& Prepare,
                                 const std::function<void(const TVldPageItemID&)>& Visit) {
  TVldPageItemID id;
  for (size_t i = 0; i < Count; ++i)
    if (Prepare(i) && FindFirstRecord(Session, Condition, id)) Visit(id);
}

void TVldIndex::CollectRange(int32_t Session, const TVldScanSearchCondition& StartCondition,
                             const TVldScanSearchCondition* EndCondition, void* RecordBuffer,
                             const std::function<void(const TVldPageItemID&)>& Visit) {
  std::unique_ptr<TVldIndexSearchInfo> info = CreateSearchInfo();
  try {
    TVldPageItemID id;
    // Only the first call restarts; later ones continue from the position kept in info, until
    // FindRecord answers false.
    for (bool restart = true; FindRecord(Session, restart, true, StartCondition, EndCondition, RecordBuffer, id, *info);
         restart = false)
      Visit(id);
  } catch (...) {
    // Visit may throw as well as FindRecord, and the state goes back to the index either way.
    FreeSearchInfo(info);
    throw;
  }
  FreeSearchInfo(info);
}

void TVldIndex::CreateIndex(TVldCursor*, const TVldIndexDef& Def) { TakeIndexDef(Def); }

void TVldIndex::OpenIndex(const TVldIndexDef& Def) { TakeIndexDef(Def); }

}  // namespace valdrin
