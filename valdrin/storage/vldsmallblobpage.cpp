/*
 * Keeps small BLOBs packed one behind another in a page's data area and finds them by number. No
 * table of offsets is stored, so a lookup goes through Walk, which steps from header to header by
 * stored size and checks each before relying on it. AddBlob writes at the end offset Walk reports,
 * DeleteBlob closes the gap it leaves, and ReadBlob copies the bytes out into a cache.
 */
#include "valdrin/storage/vldsmallblobpage.h"

#include <cstring>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

// Written field by field at offsets 0, 2, 6 and 14, because the struct in memory may hold padding
// that the 22 stored bytes do not have. Load must mirror these offsets.
void TVldDiskBLOBHeader::Store(uint8_t* Out) const {
  StoreUInt16LE(Out, BlobNo);
  StoreInt32LE(Out + 2, BlockCount);
  StoreInt64LE(Out + 6, StoredSize);
  StoreInt64LE(Out + 14, UncompressedSize);
}

void TVldDiskBLOBHeader::Load(const uint8_t* In) {
  BlobNo = LoadUInt16LE(In);
  BlockCount = LoadInt32LE(In + 2);
  StoredSize = LoadInt64LE(In + 6);
  UncompressedSize = LoadInt64LE(In + 14);
}

void RaiseDamagedBlobPage(int32_t PageNo) {
  throw EVldException(err::BlobPageDamaged, "Blob page is damaged. PageNo=%d", {int64_t{PageNo}});
}

int32_t TVldSmallBlobPage::DataSize() const {
  const int32_t D = Page->GetPageDataSize();
  // Not even the count fits: nothing on this page can be trusted.
  if (D < 2) RaiseDamagedBlobPage(Page->PageNo);
  return D;
}

uint16_t TVldSmallBlobPage::GetBlobCount() const {
  DataSize();
  return LoadUInt16LE(Page->GetPageData());
}

// Does not mark the page dirty; AddBlob and DeleteBlob do that after calling it.
void TVldSmallBlobPage::SetBlobCount(uint16_t Value) {
  DataSize();
  StoreUInt16LE(Page->GetPageData(), Value);
}

// With StopAt at 0 or more it returns that BLOB and checks nothing behind it. With StopAt -1 it
// checks the whole page and remembers the BLOB numbered BlobNo; a BlobNo of -1 matches none, as
// stored numbers are unsigned. BLOBs of 10 and 5 bytes start at 2 and 34, and End becomes 61.
TVldSmallBlobPage::Located TVldSmallBlobPage::Walk(int32_t BlobNo, int32_t StopAt, int32_t& End) const {
  const int32_t D = DataSize();
  const uint8_t* data = Page->GetPageData();
  const int32_t count = LoadUInt16LE(data);
  // Every BLOB takes at least its header, so a count that cannot fit is
  // caught before the walk starts.
  if (int64_t{count} * VldBlobHeaderSize > D - 2) RaiseDamagedBlobPage(Page->PageNo);
  Located found;
  int64_t offset = 2;
  // Two BLOBs with one number would make a record reach the wrong value.
  std::vector<bool> seen(0x10000, false);
  for (int32_t k = 0; k < count; ++k) {
    if (offset + VldBlobHeaderSize > D) RaiseDamagedBlobPage(Page->PageNo);
    TVldDiskBLOBHeader header;
    header.Load(data + offset);
    // Compared with the room left instead of added to the offset, so a huge stored size cannot
    // overflow the sum.
    if (header.StoredSize < 0 || header.StoredSize > D - offset - VldBlobHeaderSize) {
      RaiseDamagedBlobPage(Page->PageNo);
    }
    if (seen[header.BlobNo]) RaiseDamagedBlobPage(Page->PageNo);
    seen[header.BlobNo] = true;
    if (k == StopAt) {
      found.Offset = static_cast<int32_t>(offset);
      found.Header = header;
      End = static_cast<int32_t>(offset);
      return found;
    }
    if (found.Offset < 0 && header.BlobNo == BlobNo) {
      found.Offset = static_cast<int32_t>(offset);
      found.Header = header;
    }
    offset += VldBlobHeaderSize + header.StoredSize;
  }
  if (StopAt >= 0) RaiseDamagedBlobPage(Page->PageNo);
  End = static_cast<int32_t>(offset);
  return found;
}

int32_t TVldSmallBlobPage::BlobHeader(int32_t K) const {
  if (K < 0 || K >= GetBlobCount()) RaiseDamagedBlobPage(Page->PageNo);
  int32_t end = 0;
  return Walk(-1, K, end).Offset;
}

int32_t TVldSmallBlobPage::GetEndOffset() const {
  int32_t end = 0;
  Walk(-1, -1, end);
  return end;
}

void TVldSmallBlobPage::Validate() const { GetEndOffset(); }

uint16_t TVldSmallBlobPage::GetNewBlobID() const {
  // The loop below steps by stored sizes without checks of its own and relies on this full check
  // first.
  Validate();
  const int32_t count = GetBlobCount();
  const uint8_t* data = Page->GetPageData();
  std::vector<bool> used(0x10000, false);
  int64_t offset = 2;
  for (int32_t k = 0; k < count; ++k) {
    TVldDiskBLOBHeader header;
    header.Load(data + offset);
    used[header.BlobNo] = true;
    offset += VldBlobHeaderSize + header.StoredSize;
  }
  // The first free number from the count upward, after 65534 from 0 on.
  int32_t c = count;
  // With numbers 1, 2 and 3 on the page the search starts at 3, finds it used and gives 4,
  // although 0 is free too.
  for (int32_t tries = 0; c != 0xFFFF && used[c] && tries < 0xFFFF; ++tries) c = (c == 0xFFFE) ? 0 : c + 1;
  if (c == 0xFFFF || used[c]) throw EVldException(20172, "Invalid blob field ID");
  return static_cast<uint16_t>(c);
}

void TVldSmallBlobPage::AddBlob(const TVldDiskBLOBCache& Cache, TVldPageItemID& ID) {
  const int32_t D = DataSize();
  const int32_t end = GetEndOffset();
  const uint16_t number = GetNewBlobID();
  const int64_t size = static_cast<int64_t>(Cache.Data.size());
  // With 100 data bytes and an end at 61, 39 are left, so at most 17 stored bytes fit beside the
  // header.
  if (size + VldBlobHeaderSize > D - end) RaiseDamagedBlobPage(Page->PageNo);
  uint8_t* data = Page->GetPageData();
  TVldDiskBLOBHeader header;
  header.BlobNo = number;
  header.BlockCount = Cache.BlockCount;
  header.StoredSize = size;
  header.UncompressedSize = Cache.UncompressedSize;
  header.Store(data + end);
  if (size > 0) std::memcpy(data + end + VldBlobHeaderSize, Cache.Data.data(), static_cast<size_t>(size));
  SetBlobCount(static_cast<uint16_t>(GetBlobCount() + 1));
  Page->IsDirty = true;
  ID.PageNo = Page->PageNo;
  ID.ItemNo = number;
}

void TVldSmallBlobPage::DeleteBlob(const TVldPageItemID& ID, int32_t& Freed) {
  const int32_t D = DataSize();
  int32_t end = 0;
  const Located at = Walk(ID.ItemNo, -1, end);
  if (at.Offset < 0) throw EVldException(err::BlobFieldNotFound, "Cannot find blob field");
  const int32_t length = static_cast<int32_t>(at.Header.StoredSize) + VldBlobHeaderSize;
  uint8_t* data = Page->GetPageData();
  // Everything behind it up to the end of the data area moves down, so the
  // tail of the area stays as it was shifted (zeros on a fresh page).
  std::memmove(data + at.Offset, data + at.Offset + length, static_cast<size_t>(D - at.Offset - length));
  // The shift leaves old bytes in the last length positions. Removing 32 bytes at offset 2 from an
  // area of 100 moves 34..99 to 2..67, and 68..99 are cleared here.
  std::memset(data + D - length, 0, static_cast<size_t>(length));
  SetBlobCount(static_cast<uint16_t>(GetBlobCount() - 1));
  Page->IsDirty = true;
  Freed = length;
}

// The walk goes on to the last BLOB even after a match, so damage behind the wanted one raises
// instead of returning its value.
bool TVldSmallBlobPage::ReadBlob(TVldDiskBLOBCache& Cache, const TVldPageItemID& ID) const {
  int32_t end = 0;
  const Located at = Walk(ID.ItemNo, -1, end);
  if (at.Offset < 0) return false;
  const uint8_t* data = Page->GetPageData() + at.Offset + VldBlobHeaderSize;
  Cache.BlockCount = at.Header.BlockCount;
  Cache.UncompressedSize = at.Header.UncompressedSize;
  Cache.Modified = false;
  Cache.Data.assign(data, data + at.Header.StoredSize);
  return true;
}

}  // namespace valdrin
