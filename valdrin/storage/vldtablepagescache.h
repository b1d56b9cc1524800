#pragma once
// When a cached page may be used without checking it against the file.
//
// In multi-user mode other processes may commit at any time, so a page taken
// from the shared cache is normally compared with the change counter stored
// in the file (one read per page access). While a session holds an S or RW
// lock on a table, no other process can commit changes to that table, so a
// page of that table that the session checked under the same lock and the
// same table change stamp is still current. The table pages cache manager
// keeps, per session and table, the lock counts and the change stamp; the
// disk table data reports locks, stamps and the table it works on; every
// page remembers per session the stamp under which it was last checked
// (TVldPage::GetTableState / SetTableState).
//
// Concurrency: used only under the callers' serialisation (the database
// data's and table data's critical sections); no locks of its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "valdrin/storage/vlddiskpagemanager.h"

namespace valdrin {

class TVldPage;

// One session's view of one table.
class TVldDTPCTableInfo {
public:
  explicit TVldDTPCTableInfo(int32_t TableObjectID) : TableObjectID(TableObjectID) {}

  void TableIsSLocked() { ++SLockCount; }
  void TableIsRWLocked() { ++RWLockCount; }
  // The last release of either kind forgets the stamp.
  void TableIsSUnlocked();
  void TableIsRWUnlocked();
  void Clear();
  bool GetIsMostUpdatedLoaded() const { return StampLoaded; }
  // Only the first stamp after the table was locked counts; one read while
  // neither S nor RW is held counts for nothing.
  void SetIsMostUpdatedLoaded(int32_t NewStamp);
  bool IsTableLockedFromModification() const { return SLockCount + RWLockCount > 0; }

  int32_t GetTableObjectID() const { return TableObjectID; }
  int32_t GetSLockCount() const { return SLockCount; }
  int32_t GetRWLockCount() const { return RWLockCount; }
  int32_t GetStamp() const { return Stamp; }

private:
  int32_t TableObjectID;
  int32_t SLockCount = 0;
  int32_t RWLockCount = 0;
  bool StampLoaded = false;
  int32_t Stamp = -1;
};

// One session: its tables and the stack of tables it is working on.
class TVldDTPCSessionInfo {
public:
  // Created and appended on first use.
  TVldDTPCTableInfo& GetTableInfo(int32_t Table);
  void BeginWorkWithTable(int32_t Table) { WorkTables.push_back(Table); }
  // Removes the first occurrence of the table.
  void EndWorkWithTable(int32_t Table);
  // False with no table in work. Otherwise the stamp of the table pushed
  // last, and whether it is locked from modification with its stamp loaded.
  bool GetWorkTableState(int32_t& Stamp);

private:
  std::vector<std::unique_ptr<TVldDTPCTableInfo>> Tables;
  std::vector<int32_t> WorkTables;
};

class TVldDiskTablePagesCacheManager {
public:
  // Infos are created on first use, also for the numbers below a requested
  // one. 20186 for a number below the engine's session.
  TVldDTPCSessionInfo& GetSessionInfo(int32_t Session);

  void TableIsSLocked(int32_t Session, int32_t Table) { GetSessionInfo(Session).GetTableInfo(Table).TableIsSLocked(); }
  void TableIsSUnlocked(int32_t Session, int32_t Table) {
    GetSessionInfo(Session).GetTableInfo(Table).TableIsSUnlocked();
  }
  void TableIsRWLocked(int32_t Session, int32_t Table) {
    GetSessionInfo(Session).GetTableInfo(Table).TableIsRWLocked();
  }
  void TableIsRWUnlocked(int32_t Session, int32_t Table) {
    GetSessionInfo(Session).GetTableInfo(Table).TableIsRWUnlocked();
  }
  bool GetIsMostUpdatedLoaded(int32_t Session, int32_t Table) {
    return GetSessionInfo(Session).GetTableInfo(Table).GetIsMostUpdatedLoaded();
  }
  void SetIsMostUpdatedLoaded(int32_t Session, int32_t Table, int32_t Stamp) {
    GetSessionInfo(Session).GetTableInfo(Table).SetIsMostUpdatedLoaded(Stamp);
  }
  void BeginWorkWithTable(int32_t Session, int32_t Table) { GetSessionInfo(Session).BeginWorkWithTable(Table); }
  void EndWorkWithTable(int32_t Session, int32_t Table) { GetSessionInfo(Session).EndWorkWithTable(Table); }
  bool GetWorkTableState(int32_t Session, int32_t& Stamp) { return GetSessionInfo(Session).GetWorkTableState(Stamp); }

  // The two decisions of the disk page manager. Outside multi-user mode
  // nothing is ever synchronised.
  bool IsSafeNotToSyncPage(bool MultiUser, int32_t Session, const TVldPage& Page);
  void UpdatePageTableState(bool MultiUser, int32_t Session, TVldPage& Page);

private:
  std::vector<std::unique_ptr<TVldDTPCSessionInfo>> Sessions;  // index = session + 2
};

// The disk page manager with its table pages cache manager in the two
// synchronisation slots of the page cache.
// Every database file's page manager is one of these (tests also use
// TVldDiskPageManager alone); the cache manager is not yet part of
// TVldDiskPageManager itself.
class TVldCoherentDiskPageManager : public TVldDiskPageManager {
public:
  using TVldDiskPageManager::TVldDiskPageManager;

  bool IsSafeNotToSyncPage(int32_t Session, TVldPage* Page) override {
    return TablePagesCache.IsSafeNotToSyncPage(GetMultiUser(), Session, *Page);
  }
  void UpdatePageTableState(int32_t Session, TVldPage* Page) override {
    TablePagesCache.UpdatePageTableState(GetMultiUser(), Session, *Page);
  }
  TVldDiskTablePagesCacheManager& GetTablePagesCacheManager() { return TablePagesCache; }

private:
  TVldDiskTablePagesCacheManager TablePagesCache;
};

}  // namespace valdrin
