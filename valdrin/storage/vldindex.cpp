#include "valdrin/storage/vldindex.h"

namespace valdrin {

TVldIndex::TVldIndex(TVldBaseIndexManager* IndexManager, const TVldIndexDef* Def) : IndexManager(IndexManager) {
  if (Def) TakeIndexDef(*Def);
}

TVldIndex::~TVldIndex() = default;

void TVldIndex::TakeIndexDef(const TVldIndexDef& Source) {
  if (IndexDef.get() == &Source) return;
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

void TVldIndex::CreateIndex(TVldCursor*, const TVldIndexDef& Def) { TakeIndexDef(Def); }

void TVldIndex::OpenIndex(const TVldIndexDef& Def) { TakeIndexDef(Def); }

}  // namespace valdrin
