/*
 * Keeps lock counts and one change stamp per session and table, and from them decides whether a
 * cached page needs comparing with the file. Lock calls raise the counts, SetIsMostUpdatedLoaded
 * then records a stamp, and BeginWorkWithTable names the table whose state GetWorkTableState
 * reports. UpdatePageTableState writes that stamp on a page, and IsSafeNotToSyncPage later accepts
 * the page while the stamps agree. A lock has to be counted before its stamp is set, or the stamp
 * is ignored.
 */
#include "valdrin/storage/vldtablepagescache.h"

#include <algorithm>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

// --- TVldDTPCTableInfo ----------------------------------------------------------------

void TVldDTPCTableInfo::TableIsSUnlocked() {
  // Holding at zero keeps a surplus unlock from making the count negative, which would cancel an
  // RW lock in the sum below.
  if (SLockCount > 0) --SLockCount;
  if (SLockCount + RWLockCount == 0) Clear();
}

void TVldDTPCTableInfo::TableIsRWUnlocked() {
  if (RWLockCount > 0) --RWLockCount;
  if (SLockCount + RWLockCount == 0) Clear();
}

void TVldDTPCTableInfo::Clear() {
  StampLoaded = false;
  Stamp = -1;
}

void TVldDTPCTableInfo::SetIsMostUpdatedLoaded(int32_t NewStamp) {
  // Read while nothing kept other processes from committing (a table being
  // opened), the header data may be outdated by the time the session locks
  // the table: trusted then, it would hide their commits from the session's
  // first change, which would write over them.
  if (StampLoaded || !IsTableLockedFromModification()) return;
  StampLoaded = true;
  Stamp = NewStamp;
}

// --- TVldDTPCSessionInfo ----------------------------------------------------------------

TVldDTPCTableInfo& TVldDTPCSessionInfo::GetTableInfo(int32_t Table) {
  for (auto& Info : Tables)
    if (Info->GetTableObjectID() == Table) return *Info;
  Tables.push_back(std::make_unique<TVldDTPCTableInfo>(Table));
  // Each info has its own heap block, so references handed out earlier survive the vector's
  // growth.
  return *Tables.back();
}

void TVldDTPCSessionInfo::EndWorkWithTable(int32_t Table) {
  auto It = std::find(WorkTables.begin(), WorkTables.end(), Table);
  if (It != WorkTables.end()) WorkTables.erase(It);
}

bool TVldDTPCSessionInfo::GetWorkTableState(int32_t& Stamp) {
  if (WorkTables.empty()) return false;
  const auto& Info = GetTableInfo(WorkTables.back());
  Stamp = Info.GetStamp();
  return Info.IsTableLockedFromModification() && Info.GetIsMostUpdatedLoaded();
}

// --- TVldDiskTablePagesCacheManager -------------------------------------------------------

TVldDTPCSessionInfo& TVldDiskTablePagesCacheManager::GetSessionInfo(int32_t Session) {
  if (Session < VldEngineSessionID) throw EVldException(err::InvalidSessionID, "Invalid Session ID");
  // Widened first, so the largest session number cannot overflow when 2 is added; session 0 gets
  // index 2.
  const auto Index = static_cast<size_t>(int64_t{Session} + 2);
  while (Sessions.size() <= Index) Sessions.push_back(std::make_unique<TVldDTPCSessionInfo>());
  return *Sessions[Index];
}

bool TVldDiskTablePagesCacheManager::IsSafeNotToSyncPage(bool MultiUser, int32_t Session, const TVldPage& Page) {
  if (!MultiUser) return true;
  int32_t Stamp = -1;
  if (!GetWorkTableState(Session, Stamp)) return false;
  int32_t PageStamp = -1;
  return Page.GetTableState(Session, PageStamp) && PageStamp == Stamp;
}

void TVldDiskTablePagesCacheManager::UpdatePageTableState(bool MultiUser, int32_t Session, TVldPage& Page) {
  if (!MultiUser) return;
  int32_t Stamp = -1;
  if (GetWorkTableState(Session, Stamp)) Page.SetTableState(Session, Stamp);
}

}  // namespace valdrin
