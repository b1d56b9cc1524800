/*
 * Maps record identifiers to fixed-size slots of a page through the bitmap at the front of its
 * data area. Finding, stepping and counting work on the bitmap alone, and a slot's bytes are
 * reached by arithmetic. Searches for used slots and the counts read it through UsedBits, while
 * the free-slot searches read raw bytes and compare the slot they find with the slot count.
 * Methods that take an identifier look at its item number only, so the view must already lie over
 * the right page.
 */
#include "valdrin/storage/vldsmallrecordpage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

int32_t GetRecordsPerPage(int32_t PageDataSize, int32_t RecordSize) {
  if (PageDataSize <= 1 || RecordSize < 0) return 0;
  // A slot costs its record plus one bit, 0.125 byte, and the byte held back covers rounding the
  // bitmap up. For 4000 bytes and records of 100, 3999 / 100.125 gives 39 slots: 5 bitmap bytes
  // plus 3900.
  const double n = static_cast<double>(PageDataSize - 1) / (static_cast<double>(RecordSize) + 0.125);
  if (n < 1) return 0;
  // Slot numbers are 16-bit: more slots could not be named.
  return n > 65535 ? 65535 : static_cast<int32_t>(n);
}

TVldSmallRecordPage::TVldSmallRecordPage(TVldPage* Page, int32_t RecordsPerPage, int32_t RecordSize)
    : Page(Page), RecordSize(RecordSize), RecordsPerPage(RecordsPerPage) {
  BitmapSize = RecordsPerPage / 8 + (RecordsPerPage % 8 > 0 ? 1 : 0);
  const int64_t needed = static_cast<int64_t>(BitmapSize) + static_cast<int64_t>(RecordsPerPage) * RecordSize;
  // The page pointers are tested before the page is asked for its size. SlotData has no bounds
  // check and relies on this one having passed.
  if (!Page || !Page->PageBuffer || RecordsPerPage < 0 || RecordSize < 0 || Page->GetPageDataSize() < needed)
    throw EVldException(err::RecordPageCountInvalid, "Invalid number of records on page");
}

bool TVldSmallRecordPage::IsSlotUsed(int32_t Slot) const {
  if (Slot < 0 || Slot >= RecordsPerPage) return false;
  return (Page->GetPageData()[Slot / 8] >> (Slot % 8) & 1) != 0;
}

// Neither checks the range nor marks the page dirty; both are left to the calling method.
void TVldSmallRecordPage::SetSlotUsed(int32_t Slot, bool Used) {
  uint8_t& byte = Page->GetPageData()[Slot / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (Slot % 8));
  byte = Used ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

// With 39 slots of 100 bytes the bitmap takes 5, so slot 3 starts at 305.
uint8_t* TVldSmallRecordPage::SlotData(int32_t Slot) const {
  return Page->GetPageData() + BitmapSize + static_cast<int64_t>(Slot) * RecordSize;
}

// The bitmap is walked a byte at a time; bits of the last byte past the
// last slot are left out, so stray bits there never name a slot.
uint8_t TVldSmallRecordPage::UsedBits(int32_t ByteIndex) const {
  const uint8_t bits = Page->GetPageData()[ByteIndex];
  const int32_t slotsInByte = RecordsPerPage - ByteIndex * 8;
  if (slotsInByte >= 8) return bits;
  // With 39 slots, byte 4 holds only 7 of them and the mask is 0x7F.
  return static_cast<uint8_t>(bits & ((1u << slotsInByte) - 1));
}

int32_t TVldSmallRecordPage::FindUsedSlotFrom(int32_t First) const {
  if (First < 0) First = 0;
  if (First >= RecordsPerPage) return -1;
  int32_t byteIndex = First / 8;
  // Drops the slots before First. From 10 on, byte 1 loses its two low bits, so with slots 9 and
  // 12 used the answer is 12.
  uint32_t bits = UsedBits(byteIndex) & (0xFFu << (First % 8));
  while (bits == 0) {
    if (++byteIndex >= BitmapSize) return -1;
    bits = UsedBits(byteIndex);
  }
  return byteIndex * 8 + std::countr_zero(bits);
}

int32_t TVldSmallRecordPage::FindUsedSlotBefore(int32_t End) const {
  if (End > RecordsPerPage) End = RecordsPerPage;
  if (End <= 0) return -1;
  const int32_t last = End - 1;
  int32_t byteIndex = last / 8;
  // End itself is excluded. For End 13 the last candidate is slot 12, and 0xFF >> 3 keeps bits 0
  // to 4 of byte 1.
  uint32_t bits = UsedBits(byteIndex) & (0xFFu >> (7 - last % 8));
  while (bits == 0) {
    if (--byteIndex < 0) return -1;
    bits = UsedBits(byteIndex);
  }
  // The bits sit in a 32-bit value and are not zero here, so this is the index of the highest one
  // set: 0x12 has 27 leading zeros and gives bit 4.
  return byteIndex * 8 + 31 - std::countl_zero(bits);
}

bool TVldSmallRecordPage::FindUnusedRecordSlot(int32_t& Slot) const {
  // Pages fill from the front: the full part is passed eight bytes at a
  // time.
  int32_t byteIndex = 0;
  // Stops at the first group of 64 slots with a clear bit; the loop below then finds the byte
  // within it.
  for (; byteIndex + 8 <= BitmapSize; byteIndex += 8) {
    if (LoadUInt64LE(Page->GetPageData() + byteIndex) != ~uint64_t{0}) break;
  }
  for (; byteIndex < BitmapSize; ++byteIndex) {
    const uint8_t bits = Page->GetPageData()[byteIndex];
    if (bits == 0xFF) continue;
    const int32_t slot = byteIndex * 8 + std::countr_one(bits);
    // Bits are tried in rising order, so a clear bit past the last slot means that every real slot
    // is used.
    if (slot >= RecordsPerPage) return false;
    Slot = slot;
    return true;
  }
  return false;
}

bool TVldSmallRecordPage::FindUnusedRecordSlotFrom(int32_t From, int32_t& Slot) const {
  if (From < 0) From = 0;
  for (int32_t byteIndex = From / 8; byteIndex < BitmapSize; ++byteIndex) {
    // The slots before From are used: their bits count as set.
    uint32_t bits = Page->GetPageData()[byteIndex];
    // From 10 sets the two low bits of byte 1, so slots 8 and 9 are passed over even if they are
    // free.
    if (byteIndex == From / 8) bits |= (1u << (From % 8)) - 1;
    if (bits == 0xFF) continue;
    const int32_t slot = byteIndex * 8 + std::countr_one(bits);
    if (slot >= RecordsPerPage) return false;
    Slot = slot;
    return true;
  }
  return false;
}

// Takes the number as given, so it must come from a free-slot search on this page.
void TVldSmallRecordPage::TakeSlot(int32_t Slot, TVldPageItemID& ID) {
  SetSlotUsed(Slot, true);
  Page->IsDirty = true;
  ID = {Page->PageNo, static_cast<uint16_t>(Slot)};
}

int64_t TVldSmallRecordPage::GetRecordCount() const {
  int64_t count = 0;
  for (int32_t byteIndex = 0; byteIndex < BitmapSize; ++byteIndex) count += std::popcount(UsedBits(byteIndex));
  return count;
}

// Takes the lowest free slot, so a deleted record's identifier can come to name a new record.
void TVldSmallRecordPage::AddRecord(const void* Buffer, TVldPageItemID& ID) {
  int32_t slot = 0;
  if (!FindUnusedRecordSlot(slot)) throw EVldException(err::RecordPageFull, "Cannot add record to page. Page is full");
  SetSlotUsed(slot, true);
  std::memcpy(SlotData(slot), Buffer, static_cast<size_t>(RecordSize));
  Page->IsDirty = true;
  ID = {Page->PageNo, static_cast<uint16_t>(slot)};
}

bool TVldSmallRecordPage::UpdateRecord(const void* Buffer, const TVldPageItemID& ID) {
  if (!IsSlotUsed(ID.ItemNo)) return false;
  std::memcpy(SlotData(ID.ItemNo), Buffer, static_cast<size_t>(RecordSize));
  Page->IsDirty = true;
  return true;
}

bool TVldSmallRecordPage::DeleteRecord(const TVldPageItemID& ID) {
  if (!IsSlotUsed(ID.ItemNo)) return false;
  SetSlotUsed(ID.ItemNo, false);
  Page->IsDirty = true;
  return true;
}

bool TVldSmallRecordPage::GetRecordBuffer(const TVldPageItemID& ID, void* Dest) const {
  if (!IsSlotUsed(ID.ItemNo)) return false;
  std::memcpy(Dest, SlotData(ID.ItemNo), static_cast<size_t>(RecordSize));
  return true;
}

const uint8_t* TVldSmallRecordPage::GetRecordData(const TVldPageItemID& ID) const {
  return IsSlotUsed(ID.ItemNo) ? SlotData(ID.ItemNo) : nullptr;
}

void TVldSmallRecordPage::GetFirstRecordID(TVldPageItemID& ID) const {
  const int32_t slot = FindUsedSlotFrom(0);
  if (slot >= 0) {
    ID = {Page->PageNo, static_cast<uint16_t>(slot)};
    return;
  }
  throw EVldException(err::FirstRecordNotFound, "Record not found. PageNo=%d, PageRecordCount=%d",
                      {int64_t{Page->PageNo}, GetRecordCount()});
}

void TVldSmallRecordPage::GetLastRecordID(TVldPageItemID& ID) const {
  const int32_t slot = FindUsedSlotBefore(RecordsPerPage);
  if (slot < 0) throw EVldException(err::LastRecordNotFound, "Record not found");
  ID = {Page->PageNo, static_cast<uint16_t>(slot)};
}

// ID need not name a used slot, so stepping on from a record just deleted works. ID stays as it
// was when nothing follows.
bool TVldSmallRecordPage::GetNextRecordID(TVldPageItemID& ID) const {
  const int32_t slot = FindUsedSlotFrom(int32_t{ID.ItemNo} + 1);
  if (slot < 0) return false;
  ID.ItemNo = static_cast<uint16_t>(slot);
  return true;
}

bool TVldSmallRecordPage::GetPriorRecordID(TVldPageItemID& ID) const {
  const int32_t slot = FindUsedSlotBefore(ID.ItemNo);
  if (slot < 0) return false;
  ID.ItemNo = static_cast<uint16_t>(slot);
  return true;
}

// Skips whole bytes by their counts. For Index 5, with 4 records in byte 0 and bits 0b10110 in
// byte 1, one lower bit is dropped and bit 2 remains: slot 10.
void TVldSmallRecordPage::GetRecordID(int64_t Index, TVldPageItemID& ID) const {
  if (Index >= 0) {
    int64_t seen = 0;
    for (int32_t byteIndex = 0; byteIndex < BitmapSize; ++byteIndex) {
      uint32_t bits = UsedBits(byteIndex);
      const int count = std::popcount(bits);
      if (seen + count <= Index) {
        seen += count;
        continue;
      }
      // The wanted record is in this byte: drop the used slots before it.
      for (int64_t skip = Index - seen; skip > 0; --skip) bits &= bits - 1;
      ID = {Page->PageNo, static_cast<uint16_t>(byteIndex * 8 + std::countr_zero(bits))};
      return;
    }
  }
  throw EVldException(err::NextRecordNotFound, "Record not found");
}

// The reverse of GetRecordID: for a used slot, Count is its 0-based index. An item number past the
// last slot counts every record.
void TVldSmallRecordPage::GetRecNoOnPage(const TVldPageItemID& ID, int64_t& Count) const {
  Count = 0;
  const int32_t end = std::min<int32_t>(ID.ItemNo, RecordsPerPage);
  const int32_t wholeBytes = end / 8;
  for (int32_t byteIndex = 0; byteIndex < wholeBytes; ++byteIndex) Count += std::popcount(UsedBits(byteIndex));
  // The test also keeps the read inside the bitmap: with 16 slots and end 16, byte 2 would lie
  // past it.
  if (end % 8 != 0) Count += std::popcount(static_cast<uint32_t>(UsedBits(wholeBytes) & ((1u << (end % 8)) - 1)));
}

}  // namespace valdrin
