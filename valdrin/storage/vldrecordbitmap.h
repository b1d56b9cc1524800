#pragma once
// The records a cursor with a restricted view (a filter, a key range or
// DISTINCT) can see: one bit per possible record of the table, set for the
// visible ones. Once built, the bitmap answers record counts, record numbers
// and the search for the next visible record without evaluating the filter
// again; it is rebuilt when the table's change counter has moved since.
//
// Bit n stands for the table's bitmap record number n (every kind of table
// numbers the places of its records densely from 0), or, in index order,
// for the number of an index entry's key path. Both are 64-bit numbers; a
// bitmap holds at most MaxBitCount bits, and a view that needs more marks
// the bitmap too large: the table data then works the view out record by
// record, with the same rows.
//
// The foundation knows a record bitmap only as the interface its cursor
// owns; this is the engine's real one, so it lives in the unit's own
// namespace beside the foundation's interface. Callers hold the table
// data's lock.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbtreerecordindex.h"

namespace valdrin {
class TVldTableData;
struct TVldSearchContinuation;
struct TVldKeptScanPlan;
}

namespace valdrin::vldbaseengine {

// The visible records that follow the cursor's last step on that step's
// record page, read with it under one pin: the steps after it take them
// from here while the bitmap and the table stay as they were. Any change
// of the bitmap's bits drops them.
struct TVldViewReadAhead {
  // IDs[0] is the record the filling step landed on; Records holds the
  // bytes of each further one at its place.
  std::vector<TVldPageItemID> IDs;
  std::vector<uint8_t> Records;
  std::vector<void*> Targets;
  // The next one to hand out; none while Next is 0 or past the last.
  size_t Next = 0;
  int32_t ChangeCounter = -1;
  int32_t Session = -1;
  int32_t RecordSize = 0;
  void Drop() {
    IDs.clear();
    Next = 0;
  }
};

class TVldRecordBitmap final : public valdrin::TVldRecordBitmap, public TVldIndexOrderVisibility {
public:
  // The most bits a bitmap holds (the bit array's own limit); tests lower it.
  static inline int64_t MaxBitCount = std::numeric_limits<int32_t>::max();

  // 10425 "Nil pointer occured" without a table.
  explicit TVldRecordBitmap(TVldTableData* TableData);
  ~TVldRecordBitmap() override;

  int64_t GetSize() const { return Size; }
  // False, and the bitmap empty and too large, beyond MaxBitCount.
  bool SetSize(int64_t NewSize);
  // The table's change counter has moved since the bitmap was built, or
  // its cursor cleared it.
  bool GetOutdated() const;
  // Inactive and empty; a bitmap that was too large may try again. The
  // cursor's view changed (a range, an index): the bitmap is built again,
  // in the order of the cursor's index of then, before it is used.
  void Clear() override;
  // Inactive and empty, still too large when it was.
  void Reset();
  void SetAllBits();
  // Visible records (set bits).
  int64_t GetRecordCount() const { return Bits.GetNonZeroBitCountValue(); }

  // 1-based numbers among the visible records; -1 when the record's number
  // is not below the size.
  int64_t GetRecNoByRecordID(const TVldPageItemID& RecordID);
  int64_t GetRecNoByIndexPos(int32_t IndexID, const vldbtree::TVldKeyPath& Position);
  // 10428 when there is no RecNo-th visible record.
  TVldPageItemID GetRecordIDByRecNo(int64_t RecNo);
  void GetIndexPosByRecNo(int32_t IndexID, vldbtree::TVldKeyPath& Position, int64_t RecNo);

  bool IsRecordVisible(const TVldPageItemID& RecordID);
  bool IsRecordVisible(int32_t IndexID, const vldbtree::TVldKeyPath& Position) override;
  // By identifier on a bitmap in index order: the bitmap is dropped (an
  // entry number cannot be told from an identifier) and rebuilt on next use.
  void ShowRecord(const TVldPageItemID& RecordID);
  void HideRecord(const TVldPageItemID& RecordID);
  void ShowRecord(int32_t IndexID, const vldbtree::TVldKeyPath& Position);
  void HideRecord(int32_t IndexID, const vldbtree::TVldKeyPath& Position) override;

  // The nearest visible record after (Forward) or before FromRecordID; with
  // First, the first or last visible record.
  bool FindRecord(bool First, bool Forward, const TVldPageItemID& FromRecordID, TVldPageItemID& FoundRecordID);
  // The visible records after FromRecordID (with First, from the first
  // one) in their order, at most Max of them into IDs: how many. As many
  // forward FindRecord steps give, without finding the place again for
  // each.
  size_t NextRecords(bool First, const TVldPageItemID& FromRecordID, TVldPageItemID* IDs, size_t Max);
  // The same over index entries: from entry 0 with First, else from
  // FromPosition; the found entry's number becomes ResultPosition.
  bool FindRecord(bool First, bool Forward, vldbtree::TVldKeyPath& ResultPosition,
                  const vldbtree::TVldKeyPath& FromPosition, int32_t IndexID);

  TVldTableData& GetTableData() const { return *TableData; }
  bool GetTooLarge() const { return TooLarge; }

  bool Active = false;
  bool InIndexOrder = false;
  int32_t ChangeCounter = -1;
  // Where the cursor's last step through its view stopped; dropped with
  // the bitmap.
  std::unique_ptr<TVldSearchContinuation> Continuation;
  // The scan plan of the cursor's last search from the start under its SQL
  // filter; it stays when the bitmap is dropped (it names no record).
  std::unique_ptr<TVldKeptScanPlan> KeptScanPlan;
  // Records read ahead of the cursor's steps in store order.
  TVldViewReadAhead ReadAhead;

private:
  bool Cleared = false;
  // Makes bit n part of the bitmap; false (the bitmap too large) when it
  // cannot be.
  bool Reach(int64_t BitNo);
  void SetBitOf(int64_t BitNo, bool Value);
  void MarkTooLarge();
  bool Find(bool First, bool Forward, int64_t From, int64_t& Found) const;
  // Set bits before BitNo (below the size).
  int64_t SetBitsBefore(int64_t BitNo) const;

  TVldBitsArray Bits;  // its size is the capacity; bits past Size stay clear
  int64_t Size = 0;
  TVldTableData* TableData;
  bool TooLarge = false;
};

}  // namespace valdrin::vldbaseengine
