#include "valdrin/storage/vldsmallrecordpage.h"

#include <algorithm>
#include <cstring>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

int32_t GetRecordsPerPage(int32_t PageDataSize, int32_t RecordSize) {
  if (PageDataSize <= 1 || RecordSize < 0) return 0;
  const double n = static_cast<double>(PageDataSize - 1) / (static_cast<double>(RecordSize) + 0.125);
  if (n < 1) return 0;
  // Slot numbers are 16-bit: more slots could not be named.
  return n > 65535 ? 65535 : static_cast<int32_t>(n);
}

TVldSmallRecordPage::TVldSmallRecordPage(TVldPage* Page, int32_t RecordsPerPage, int32_t RecordSize)
    : Page(Page), RecordSize(RecordSize), RecordsPerPage(RecordsPerPage) {
  BitmapSize = RecordsPerPage / 8 + (RecordsPerPage % 8 > 0 ? 1 : 0);
  const int64_t needed = static_cast<int64_t>(BitmapSize) + static_cast<int64_t>(RecordsPerPage) * RecordSize;
  if (!Page || !Page->PageBuffer || RecordsPerPage < 0 || RecordSize < 0 || Page->GetPageDataSize() < needed)
    throw EVldException(20140, "Invalid number of records on page");
}

bool TVldSmallRecordPage::IsSlotUsed(int32_t Slot) const {
  if (Slot < 0 || Slot >= RecordsPerPage) return false;
  return (Page->GetPageData()[Slot / 8] >> (Slot % 8) & 1) != 0;
}

void TVldSmallRecordPage::SetSlotUsed(int32_t Slot, bool Used) {
  uint8_t& byte = Page->GetPageData()[Slot / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (Slot % 8));
  byte = Used ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

uint8_t* TVldSmallRecordPage::SlotData(int32_t Slot) const {
  return Page->GetPageData() + BitmapSize + static_cast<int64_t>(Slot) * RecordSize;
}

bool TVldSmallRecordPage::FindUnusedRecordSlot(int32_t& Slot) const {
  for (int32_t i = 0; i < RecordsPerPage; ++i) {
    if (!IsSlotUsed(i)) {
      Slot = i;
      return true;
    }
  }
  return false;
}

int64_t TVldSmallRecordPage::GetRecordCount() const {
  int64_t count = 0;
  for (int32_t i = 0; i < RecordsPerPage; ++i) count += IsSlotUsed(i) ? 1 : 0;
  return count;
}

void TVldSmallRecordPage::AddRecord(const void* Buffer, TVldPageItemID& ID) {
  int32_t slot = 0;
  if (!FindUnusedRecordSlot(slot)) throw EVldException(20141, "Cannot add record to page. Page is full");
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

void TVldSmallRecordPage::GetFirstRecordID(TVldPageItemID& ID) const {
  for (int32_t i = 0; i < RecordsPerPage; ++i) {
    if (IsSlotUsed(i)) {
      ID = {Page->PageNo, static_cast<uint16_t>(i)};
      return;
    }
  }
  throw EVldException(20143, "Record not found. PageNo=%d, PageRecordCount=%d",
                      {int64_t{Page->PageNo}, GetRecordCount()});
}

void TVldSmallRecordPage::GetLastRecordID(TVldPageItemID& ID) const {
  for (int32_t i = RecordsPerPage - 1; i >= 0; --i) {
    if (IsSlotUsed(i)) {
      ID = {Page->PageNo, static_cast<uint16_t>(i)};
      return;
    }
  }
  throw EVldException(20144, "Record not found");
}

bool TVldSmallRecordPage::GetNextRecordID(TVldPageItemID& ID) const {
  for (int32_t i = ID.ItemNo + 1; i < RecordsPerPage; ++i) {
    if (IsSlotUsed(i)) {
      ID.ItemNo = static_cast<uint16_t>(i);
      return true;
    }
  }
  return false;
}

bool TVldSmallRecordPage::GetPriorRecordID(TVldPageItemID& ID) const {
  for (int32_t i = std::min<int32_t>(ID.ItemNo, RecordsPerPage) - 1; i >= 0; --i) {
    if (IsSlotUsed(i)) {
      ID.ItemNo = static_cast<uint16_t>(i);
      return true;
    }
  }
  return false;
}

void TVldSmallRecordPage::GetRecordID(int64_t Index, TVldPageItemID& ID) const {
  int64_t seen = 0;
  for (int32_t i = 0; i < RecordsPerPage && Index >= 0; ++i) {
    if (!IsSlotUsed(i)) continue;
    if (seen == Index) {
      ID = {Page->PageNo, static_cast<uint16_t>(i)};
      return;
    }
    ++seen;
  }
  throw EVldException(20146, "Record not found");
}

void TVldSmallRecordPage::GetRecNoOnPage(const TVldPageItemID& ID, int64_t& Count) const {
  Count = 0;
  const int32_t end = std::min<int32_t>(ID.ItemNo, RecordsPerPage);
  for (int32_t i = 0; i < end; ++i) Count += IsSlotUsed(i) ? 1 : 0;
}

}  // namespace valdrin
