#pragma once
// The record store of one table, as every kind of table implements it: the
// disk store on record pages, the append-only temporary store and the
// in-memory store. A store names its records by TVldPageItemID and steps
// through them in its own order by the navigation rules of
// TVldNavigationInfo (vldbaseengine.h).
//
// Callers hold the table data's lock (the database data's critical section)
// around every call; a store does not lock by itself.

#include <cstdint>
#include <functional>

#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {

class TVldBaseRecordManager {
public:
  TVldBaseRecordManager() = default;
  virtual ~TVldBaseRecordManager() = default;
  TVldBaseRecordManager(const TVldBaseRecordManager&) = delete;
  TVldBaseRecordManager& operator=(const TVldBaseRecordManager&) = delete;

  // Removes every record.
  virtual void Empty(int32_t Session) = 0;
  // Stores a record (RecordSize bytes) and tells its identifier.
  virtual bool AddRecord(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) = 0;
  // Rewrites a record; false when there is none.
  virtual bool UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) = 0;
  // Removes a record; false when there is none.
  virtual bool DeleteRecord(int32_t Session, TVldPageItemID& RecordID) = 0;
  // One navigation step in the store's own order.
  virtual void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo) = 0;
  // The steps that repeated GetRecordBuffer calls in NavigationInfo's mode
  // (grmNext or grmPrior) would take, each record read handed to Visit
  // until Visit answers false (NavigationInfo then names that record,
  // grrOK) or the records end (the result of the last step). Visit may read
  // this table but must not change it: a store may keep a page in hand
  // across the calls.
  virtual void WalkRecords(int32_t Session, TVldNavigationInfo& NavigationInfo, const std::function<bool()>& Visit) {
    for (;;) {
      GetRecordBuffer(Session, NavigationInfo);
      if (NavigationInfo.GetRecordResult != grrOK || !Visit()) return;
    }
  }
  // 0 when both name the same record, 1 when ID1 lies after ID2, -1 before.
  virtual int CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) = 0;
  // An estimate of the record's 1-based position, -1 when unknown.
  virtual int64_t GetApproximateRecNo(int32_t Session, const TVldPageItemID& RecordID) = 0;
  // A hint that the record will be read soon, so that a store can bring
  // its bytes towards the processor meanwhile. Reads nothing, checks
  // nothing and never fails; a store without a cheap way does nothing.
  virtual void PrefetchRecord(const TVldPageItemID&) const {}
  // What proves that the table changed only by what the holder saw: the
  // change counter, and an epoch that moves whenever the counter is read
  // back from storage with another value (a rollback, another session's or
  // process's changes) or the store starts anew. False for a store whose
  // counter never comes back from storage, which has no such proof.
  virtual bool GetChangeStamp(int64_t& Epoch, int32_t& Counter) const {
    static_cast<void>(Epoch);
    static_cast<void>(Counter);
    return false;
  }

  int64_t GetRecordCount() const { return RecordCount; }
  // Raised by one on every successful add, rewrite and delete of the stores
  // that change records in place (the append-only temporary store leaves
  // it); whoever caches a view of the table compares it to know when the
  // view is outdated.
  int32_t GetChangeCounter() const { return ChangeCounter; }
  int32_t GetRecordSize() const { return RecordSize; }

protected:
  int64_t RecordCount = 0;
  int32_t ChangeCounter = 0;
  // The size of the record buffer that cursors use.
  int32_t RecordSize = 0;
};

}  // namespace valdrin
