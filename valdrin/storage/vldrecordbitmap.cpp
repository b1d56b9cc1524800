/*
 * Translates record identifiers and index positions into bit numbers through the table data, and
 * answers visibility, ranking and navigation from one bit array. Writes that show a record go
 * through Reach, which grows the array with room to spare, so Size and not the array's bit count
 * is the logical end. Lookups treat a number outside Size as not visible. Single steps share Find,
 * while NextRecords reads the array's bytes directly to fill a batch. A number beyond the limit
 * empties the bitmap and leaves it marked too large until Clear.
 */
#include "valdrin/storage/vldrecordbitmap.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldsearchcontinuation.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin::vldbaseengine {

TVldRecordBitmap::TVldRecordBitmap(TVldTableData* TableData) : TableData(TableData) {
  if (!TableData) RaiseNilPointer(err::RecordBitmapNil);
}

TVldRecordBitmap::~TVldRecordBitmap() = default;

bool TVldRecordBitmap::SetSize(int64_t NewSize) {
  if (NewSize < 0 || NewSize > MaxBitCount) {
    MarkTooLarge();
    return false;
  }
  // Bits past the new size must not stay set, and a shrink gives the room
  // back; the capacity is exact afterwards.
  ReadAhead.Drop();
  Bits.SetSize(static_cast<int32_t>(NewSize));
  Size = NewSize;
  return true;
}

// Without a record manager there is no counter to compare, so the bitmap counts as outdated.
bool TVldRecordBitmap::GetOutdated() const {
  const TVldBaseRecordManager* records = TableData->GetRecordManager();
  return Cleared || !records || records->GetChangeCounter() != ChangeCounter;
}

void TVldRecordBitmap::Clear() {
  Reset();
  TooLarge = false;
  // Must follow Reset, which lowers this flag; with the order swapped, GetOutdated could report
  // the emptied bitmap as current while the change counter still matches.
  Cleared = true;
}

// Leaves TooLarge, InIndexOrder, ChangeCounter and KeptScanPlan as they were.
void TVldRecordBitmap::Reset() {
  Cleared = false;
  Continuation.reset();
  ReadAhead.Drop();
  Active = false;
  Bits.SetSize(0);
  Size = 0;
}

void TVldRecordBitmap::MarkTooLarge() {
  Reset();
  TooLarge = true;
}

void TVldRecordBitmap::SetAllBits() {
  ReadAhead.Drop();
  // Growth in Reach can leave spare capacity, for example 1024 bits for a Size of 10. Trimming
  // first keeps SetAllBits from setting bits past Size, which Find and GetRecordCount would then
  // take for visible records.
  if (Bits.GetBitCount() != Size) Bits.SetSize(static_cast<int32_t>(Size));
  Bits.SetAllBits();
}

bool TVldRecordBitmap::Reach(int64_t BitNo) {
  // Size is never negative, so a negative number ends here with false and does not mark the bitmap
  // too large.
  if (BitNo < Size) return BitNo >= 0;
  if (BitNo < 0 || BitNo >= MaxBitCount) {
    MarkTooLarge();
    return false;
  }
  if (BitNo >= Bits.GetBitCount()) {
    // Grown in steps, not bit by bit: a walk in index order shows entry
    // numbers that only rise.
    const int64_t doubled = std::max<int64_t>(int64_t{Bits.GetBitCount()} * 2, 1024);
    // With 1024 bits held, bit 1500 gives 2048 and bit 5000 gives 5001; the limit caps both.
    const int64_t capacity = std::min(std::max(BitNo + 1, doubled), MaxBitCount);
    Bits.SetSize(static_cast<int32_t>(capacity));
  }
  Size = BitNo + 1;
  return true;
}

void TVldRecordBitmap::SetBitOf(int64_t BitNo, bool Value) {
  ReadAhead.Drop();
  // On failure for a number past the limit the bitmap is already empty, so there is no bit left to
  // write.
  if (!Reach(BitNo)) return;
  Bits.SetBit(static_cast<int32_t>(BitNo), Value);
}

// With bits 2, 5 and 7 set, bit 5 has position 1 and one set bit before it; clear bit 6 also has
// position 1, but two set bits before it, hence the added one.
int64_t TVldRecordBitmap::SetBitsBefore(int64_t BitNo) const {
  const auto bit = static_cast<int32_t>(BitNo);
  // The rank counts the bit itself when it is set.
  return int64_t{Bits.GetBitPositionByBitNo(bit)} + (Bits.GetBit(bit) ? 0 : 1);
}

int64_t TVldRecordBitmap::GetRecNoByRecordID(const TVldPageItemID& RecordID) {
  const int64_t n = TableData->GetBitmapRecNoByRecordID(RecordID);
  if (n < 0 || n >= Size) return -1;
  // A hidden record below Size also gets a number, the one it would have if shown: with bits 2, 5
  // and 7 set, both 6 and 7 give 3.
  return SetBitsBefore(n) + 1;
}

int64_t TVldRecordBitmap::GetRecNoByIndexPos(int32_t IndexID, const vldbtree::TVldKeyPath& Position) {
  const int64_t n = TableData->GetBitmapRecNoByIndexPosition(IndexID, Position);
  if (n < 0 || n >= Size) return -1;
  return SetBitsBefore(n) + 1;
}

TVldPageItemID TVldRecordBitmap::GetRecordIDByRecNo(int64_t RecNo) {
  if (RecNo < 1 || RecNo > GetRecordCount())
    throw EVldException(err::BitNumberInvalid, "Invalid bit number = %d, bit count = %d", {RecNo, GetRecordCount()});
  // Record numbers start at 1 and bit positions at 0.
  return TableData->GetRecordIDByBitmapRecNo(Bits.GetBitNoByBitPosition(static_cast<int32_t>(RecNo - 1)));
}

void TVldRecordBitmap::GetIndexPosByRecNo(int32_t IndexID, vldbtree::TVldKeyPath& Position, int64_t RecNo) {
  if (RecNo < 1 || RecNo > GetRecordCount())
    throw EVldException(err::BitNumberInvalid, "Invalid bit number = %d, bit count = %d", {RecNo, GetRecordCount()});
  TableData->GetIndexPositionByBitmapRecNo(IndexID, Position,
                                           Bits.GetBitNoByBitPosition(static_cast<int32_t>(RecNo - 1)));
}

bool TVldRecordBitmap::IsRecordVisible(const TVldPageItemID& RecordID) {
  const int64_t n = TableData->GetBitmapRecNoByRecordID(RecordID);
  return n >= 0 && n < Size && Bits.GetBit(static_cast<int32_t>(n));
}

bool TVldRecordBitmap::IsRecordVisible(int32_t IndexID, const vldbtree::TVldKeyPath& Position) {
  const int64_t n = TableData->GetBitmapRecNoByIndexPosition(IndexID, Position);
  return n >= 0 && n < Size && Bits.GetBit(static_cast<int32_t>(n));
}

void TVldRecordBitmap::ShowRecord(const TVldPageItemID& RecordID) {
  if (InIndexOrder) {
    Reset();
    return;
  }
  SetBitOf(TableData->GetBitmapRecNoByRecordID(RecordID), true);
}

void TVldRecordBitmap::HideRecord(const TVldPageItemID& RecordID) {
  if (InIndexOrder) {
    Reset();
    return;
  }
  ReadAhead.Drop();
  const int64_t n = TableData->GetBitmapRecNoByRecordID(RecordID);
  // A bit past the size is clear already.
  if (n >= 0 && n < Size) Bits.SetBit(static_cast<int32_t>(n), false);
}

void TVldRecordBitmap::ShowRecord(int32_t IndexID, const vldbtree::TVldKeyPath& Position) {
  SetBitOf(TableData->GetBitmapRecNoByIndexPosition(IndexID, Position), true);
}

// Unlike showing, hiding never grows the bitmap.
void TVldRecordBitmap::HideRecord(int32_t IndexID, const vldbtree::TVldKeyPath& Position) {
  ReadAhead.Drop();
  const int64_t n = TableData->GetBitmapRecNoByIndexPosition(IndexID, Position);
  if (n >= 0 && n < Size) Bits.SetBit(static_cast<int32_t>(n), false);
}

bool TVldRecordBitmap::Find(bool First, bool Forward, int64_t From, int64_t& Found) const {
  bool fromLimit = First;
  int32_t start = 0;
  if (!First) {
    // A start outside the bitmap: forward there is nothing after it,
    // backward the search starts at the last bit (and the other way round
    // before bit 0).
    if (From >= Size) {
      if (Forward) return false;
      fromLimit = true;
    } else if (From < 0) {
      if (!Forward) return false;
      fromLimit = true;
    } else {
      start = static_cast<int32_t>(From);
    }
  }
  int32_t bit = 0;
  // Bits past the size are clear, so whatever is found lies below it.
  if (!Bits.Find(fromLimit, Forward, bit, start)) return false;
  Found = bit;
  return true;
}

bool TVldRecordBitmap::FindRecord(bool First, bool Forward, const TVldPageItemID& FromRecordID,
                                  TVldPageItemID& FoundRecordID) {
  int64_t found = 0;
  // With First the starting identifier is not looked up, so it need not name a record.
  const int64_t from = First ? 0 : TableData->GetBitmapRecNoByRecordID(FromRecordID);
  if (!Find(First, Forward, from, found)) return false;
  FoundRecordID = TableData->GetRecordIDByBitmapRecNo(found);
  return true;
}

size_t TVldRecordBitmap::NextRecords(bool First, const TVldPageItemID& FromRecordID, TVldPageItemID* IDs,
                                     size_t Max) {
  int64_t bit = 0;
  if (!First) {
    const int64_t from = TableData->GetBitmapRecNoByRecordID(FromRecordID);
    if (from >= Size) return 0;
    // A starting number of -1 begins at bit 0, matching a forward Find.
    bit = std::max<int64_t>(from + 1, 0);
  }
  // Bits past the size are clear.
  const int64_t end = std::min<int64_t>(Size, Bits.GetBitCount());
  const int64_t bytes = (end + 7) / 8;
  const uint8_t* data = Bits.GetData();
  // A disk table's numbers are a page's records one after another: the
  // page of a number is worked out once for all of its records rather than
  // asked of the table, a division each, for every one.
  int64_t perPage = 0;
  // The exact type is compared, so a class derived from the disk table still goes through its own
  // numbering call.
  if (typeid(*TableData) == typeid(TVldDiskTableData))
    perPage = static_cast<const TVldDiskTableData*>(TableData)->GetBitmapRecordsPerPage();
  // The empty range makes the first bit found work out its page.
  int64_t pageFirst = 0, pageEnd = 0;
  int32_t pageNo = 0;
  size_t count = 0;
  while (count < Max && bit < end) {
    int64_t byte = bit / 8;
    // Drops the bits already passed: bit 13 reads byte 1 shifted right by 5.
    const uint32_t bits = static_cast<uint32_t>(data[byte]) >> (bit % 8);
    if (bits == 0) {
      // Clear stretches go by eight bytes at a time.
      ++byte;
      // The bound keeps the eight-byte read inside the bytes in use; a shorter tail is stepped
      // through byte by byte.
      while (byte + 8 <= bytes) {
        uint64_t word;
        std::memcpy(&word, data + byte, 8);
        if (word != 0) break;
        byte += 8;
      }
      bit = byte * 8;
      continue;
    }
    // The count is undefined for zero, which the branch above has ruled out. At bit 13 with byte
    // value 0x80, the shifted value is 4, so bit becomes 15.
    bit += __builtin_ctz(bits);
    // The last byte may also hold places at or past the end.
    if (bit >= end) break;
    if (perPage <= 0) {
      IDs[count++] = TableData->GetRecordIDByBitmapRecNo(bit);
    } else {
      if (bit < pageFirst || bit >= pageEnd) {
        // With 50 records per page, bit 120 gives page 2, range 100 to 150 and item 20; later bits
        // below 150 skip the division.
        pageNo = static_cast<int32_t>(bit / perPage);
        pageFirst = int64_t{pageNo} * perPage;
        pageEnd = pageFirst + perPage;
      }
      IDs[count++] = {pageNo, static_cast<uint16_t>(bit - pageFirst)};
    }
    ++bit;
  }
  return count;
}

bool TVldRecordBitmap::FindRecord(bool First, bool Forward, vldbtree::TVldKeyPath& ResultPosition,
                                  const vldbtree::TVldKeyPath& FromPosition, int32_t IndexID) {
  int64_t found = 0;
  const int64_t from = First ? 0 : TableData->GetBitmapRecNoByIndexPosition(IndexID, FromPosition);
  if (!Find(First, Forward, from, found)) return false;
  TableData->GetIndexPositionByBitmapRecNo(IndexID, ResultPosition, found);
  return true;
}

}  // namespace valdrin::vldbaseengine
