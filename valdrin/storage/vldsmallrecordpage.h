#pragma once
// A view of one record page (page type 10) of a table in the database file,
// laid over the page while it is pinned.
//
// Data area: a slot bitmap of B = ceil(N / 8) bytes (slot i is bit i mod 8
// of byte i div 8, least significant first; set = the slot holds a record),
// then N slots of R bytes, each the disk form of one record. Deleting a
// record only clears its bit.
//
// Record identifiers come from callers and from other pages; a slot number
// at or past N names no slot and is answered like a free slot, so no slot
// outside the page is ever read or written.

#include <cstdint>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldPage;

inline constexpr uint16_t VldRecordPageType = 10;

// Slots per page: trunc((D - 1) / (R + 0.125)), the most slots whose
// records and bitmap fit D bytes; 0 when not even one record fits.
int32_t GetRecordsPerPage(int32_t PageDataSize, int32_t RecordSize);

class TVldSmallRecordPage {
public:
  // 20140 when the bitmap and the slots do not fit the page data area.
  TVldSmallRecordPage(TVldPage* Page, int32_t RecordsPerPage, int32_t RecordSize);

  bool FindUnusedRecordSlot(int32_t& Slot) const;
  // The first free slot at or after From, where every slot before From is
  // known used: the slot FindUnusedRecordSlot would give.
  bool FindUnusedRecordSlotFrom(int32_t From, int32_t& Slot) const;
  // Where the record of a free slot goes before TakeSlot.
  uint8_t* FreeSlotData(int32_t Slot) const { return SlotData(Slot); }
  // The free slot Slot (filled through FreeSlotData) holds a record now.
  void TakeSlot(int32_t Slot, TVldPageItemID& ID);
  int64_t GetRecordCount() const;
  // 20141 when the page has no free slot.
  void AddRecord(const void* Buffer, TVldPageItemID& ID);
  bool UpdateRecord(const void* Buffer, const TVldPageItemID& ID);
  bool DeleteRecord(const TVldPageItemID& ID);
  bool GetRecordBuffer(const TVldPageItemID& ID, void* Dest) const;
  // The record's bytes in the page, nil for a free slot; valid while the
  // page stays pinned and unchanged.
  const uint8_t* GetRecordData(const TVldPageItemID& ID) const;
  // 20143 / 20144 on a page without records.
  void GetFirstRecordID(TVldPageItemID& ID) const;
  void GetLastRecordID(TVldPageItemID& ID) const;
  bool GetNextRecordID(TVldPageItemID& ID) const;
  bool GetPriorRecordID(TVldPageItemID& ID) const;
  // The Index-th record (0-based) in slot order; 20146 when there is none.
  void GetRecordID(int64_t Index, TVldPageItemID& ID) const;
  // The records in slots before ID's.
  void GetRecNoOnPage(const TVldPageItemID& ID, int64_t& Count) const;

  int32_t GetRecordsPerPage() const { return RecordsPerPage; }
  int32_t GetBitmapSize() const { return BitmapSize; }

private:
  bool IsSlotUsed(int32_t Slot) const;
  // Bitmap byte ByteIndex with the bits past the last slot cleared.
  uint8_t UsedBits(int32_t ByteIndex) const;
  // The first used slot at or after First / the last one before End; -1
  // when there is none.
  int32_t FindUsedSlotFrom(int32_t First) const;
  int32_t FindUsedSlotBefore(int32_t End) const;
  void SetSlotUsed(int32_t Slot, bool Used);
  uint8_t* SlotData(int32_t Slot) const;

  TVldPage* Page;  // not owned
  int32_t RecordSize;
  int32_t RecordsPerPage;
  int32_t BitmapSize;
};

}  // namespace valdrin
