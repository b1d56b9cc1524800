/*
 * Keeps tables in process memory: records lie in one growing array of fixed-size slots, index
 * pages in heap buffers, and BLOB values in a map that records refer to by a 64-bit handle. An
 * insert, update or delete takes the table guard, settles who owns the BLOB values, changes the
 * record store and the indexes, logs an undo step if the cursor runs a batch, and then commits the
 * pages. A record's slot number is its record ID, so batch undo must put a record back into the
 * slot it came from. The last part writes a table header and records to a stream and checks them
 * when reading back.
 */
#include "valdrin/storage/vldmemengine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldrecordbitmap.h"
#include "valdrin/storage/vldrowwriter.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin {

namespace {

constexpr char kSignature[4] = {'V', 'L', 'D', '1'};
// Four bytes of block count, eight of uncompressed size and eight of stored size: 4 + 8 + 8 = 20.
// SaveRecordToStream and LoadRecordFromStream both depend on this layout.
constexpr int32_t kBlobHeaderSize = 20;
// The table stream keeps the length of the name in a single byte, so 255 is the longest name it
// can carry.
constexpr int32_t kMaxNameLength = 255;

// A null cursor, or one without a session, counts as outside a transaction, so Commit applies its
// changes at once.
bool InTransactionOf(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session && Cursor->Session->InTransaction;
}

// Bytes between the current position and the end. The loaders compare sizes read from a stream
// with this before they allocate.
int64_t Remaining(TVldStream& Stream) { return Stream.GetSize() - Stream.GetPosition(); }

// The value goes through a little-endian byte buffer, so the stream does not depend on the byte
// order of the machine. Code is the error number for this particular value, which lets a failure
// name the field that could not be written.
void WriteInt32(TVldStream& Stream, int32_t Value, int32_t Code) {
  uint8_t bytes[4];
  StoreInt32LE(bytes, Value);
  SaveDataToStream(bytes, 4, Stream, Code);
}

void WriteUInt16(TVldStream& Stream, uint16_t Value, int32_t Code) {
  uint8_t bytes[2];
  StoreUInt16LE(bytes, Value);
  SaveDataToStream(bytes, 2, Stream, Code);
}

int32_t ReadInt32(TVldStream& Stream, int32_t Code) {
  uint8_t bytes[4];
  LoadDataFromStream(bytes, 4, Stream, Code);
  return LoadInt32LE(bytes);
}

uint16_t ReadUInt16(TVldStream& Stream, int32_t Code) {
  uint8_t bytes[2];
  LoadDataFromStream(bytes, 2, Stream, Code);
  return LoadUInt16LE(bytes);
}

[[noreturn]] void Damaged(int32_t Code, const char* What, int64_t Value) {
  throw EVldException(Code, "Damaged stream: %s = %d", {std::string(What), Value});
}

// A text read from a stream ends with its terminator, so that later length
// scans stay inside the field.
void TerminateTexts(const TVldFieldDefs& Defs, uint8_t* Record) {
  // The last unit of the field is overwritten whatever it holds: with a MemorySize of 11, byte 10
  // becomes zero and at most ten characters remain. Wide text needs both bytes of its last 16-bit
  // unit cleared.
  for (int32_t i = 0; i < Defs.GetCount(); ++i) {
    const TVldFieldDef& def = *Defs.GetFieldDef(i);
    uint8_t* field = Record + def.MemoryOffset;
    if ((def.BaseType == bftChar || def.BaseType == bftVarchar) && def.MemorySize >= 1) {
      field[def.MemorySize - 1] = 0;
    } else if (IsWideStringFieldType(def.BaseType) && def.MemorySize >= 2) {
      field[def.MemorySize - 1] = 0;
      field[def.MemorySize - 2] = 0;
    }
  }
}

}  // namespace

// --- TVldMemoryPageManager ---------------------------------------------------------------

TVldMemoryPageManager::TVldMemoryPageManager() { SetPageSizes(kPageSize, 0); }

TVldMemoryPageManager::~TVldMemoryPageManager() {
  // Cached pages only borrow the buffers; the base frees the pages later
  // without touching them.
  FreeBuffers();
}

// Every page that borrows one of these buffers dangles afterwards. The callers are the destructor
// and LoadFromStream, which refuses to run while pages are cached.
void TVldMemoryPageManager::FreeBuffers() {
  for (uint8_t*& buffer : Buffers) {
    if (buffer) MemoryManager().FreeMem(buffer);
    buffer = nullptr;
  }
  Buffers.clear();
}

// The range is tested before the bit, so any number may be asked about, also one read from damaged
// data.
bool TVldMemoryPageManager::IsPageAllocated(int32_t PageNo) const {
  return PageNo >= 0 && PageNo < Allocated.GetBitCount() && Allocated.GetBit(PageNo);
}

// Finds the buffer of a page in use, or throws with the caller's code, so that read and write
// failures can be told apart. The returned buffer still belongs to the page manager.
uint8_t* TVldMemoryPageManager::Slot(int32_t PageNo, int32_t Code) const {
  if (!IsPageAllocated(PageNo) || PageNo >= static_cast<int32_t>(Buffers.size()))
    throw EVldException(Code, "Page allocation not released");
  return Buffers[static_cast<size_t>(PageNo)];
}

// Takes a free page number inside the capacity if there is one, otherwise the number after
// Highest, and grows the bit map by GrowthStep when that number lies beyond it. Buffers grow
// separately and are kept when a page is removed, so a reused number gets its old buffer back.
void TVldMemoryPageManager::InternalAddPage(TVldPage* Page) {
  int32_t pageNo = 0;
  if (Capacity > 0 && !Allocated.FindBit(false, pageNo)) pageNo = Highest + 1;
  if (pageNo >= Capacity) {
    Capacity += GrowthStep;
    Allocated.SetSize(Capacity);
  }
  ++PageCount;
  if (pageNo < PageCount - 1 && Allocated.GetBit(pageNo)) throw EVldException(20037, "Page allocation not released");
  Allocated.SetBit(pageNo, true);
  if (pageNo >= static_cast<int32_t>(Buffers.size())) {
    const size_t length = std::max<size_t>(static_cast<size_t>(pageNo) + 1, Buffers.size() + GrowthStep);
    while (Buffers.size() < length) Buffers.push_back(static_cast<uint8_t*>(MemoryManager().AllocMem(kPageSize)));
  }
  // Highest rises here and is not lowered by InternalRemovePage, so it is the highest page ever
  // used and not necessarily one in use now.
  Highest = std::max(Highest, pageNo);
  Page->PageNo = pageNo;
  // False leaves ownership with Buffers; a page that freed its buffer would free it a second time
  // in FreeBuffers.
  Page->SetPageBuffer(Buffers[static_cast<size_t>(pageNo)], false);
}

// Clears the bit and keeps the buffer for the next page that gets this number. A page that is not
// allocated is ignored, so removing one twice does not disturb PageCount.
void TVldMemoryPageManager::InternalRemovePage(int32_t PageNo) {
  if (!IsPageAllocated(PageNo)) return;
  --PageCount;
  Allocated.SetBit(PageNo, false);
}

// Nothing is copied: the page is pointed at the stored buffer itself, and changes made through the
// page are in the store at once.
bool TVldMemoryPageManager::InternalReadPage(TVldPage* Page) {
  uint8_t* slot = Slot(Page->PageNo, err::MemPageRead);
  Page->SetPageBuffer(slot, false);
  return true;
}

// A page that was read or added here already works on the slot, so there is usually nothing to do.
// The copy serves a page that was given another buffer meanwhile.
void TVldMemoryPageManager::InternalWritePage(TVldPage* Page) {
  uint8_t* slot = Slot(Page->PageNo, err::MemPageWrite);
  if (Page->PageBuffer && Page->PageBuffer != slot) std::memcpy(slot, Page->PageBuffer, kPageSize);
}

// The order of the values is the one LoadFromStream expects. After the bit map come exactly
// Capacity pages, free ones included, because the loader reads that many without looking at the
// bits; a page without a buffer is written as zeros to keep the count right.
void TVldMemoryPageManager::SaveToStream(TVldStream* Stream) {
  if (!Stream) RaiseNilPointer(err::MemPagesWriteCapacity);
  WriteInt32(*Stream, Capacity, err::MemPagesWriteCapacity);
  WriteInt32(*Stream, Highest, err::MemPagesWriteHighest);
  WriteInt32(*Stream, GrowthStep, err::MemPagesWriteGrowthStep);
  WriteUInt16(*Stream, PageSize, err::MemPagesWritePageSize);
  WriteUInt16(*Stream, PageHeaderSize, err::MemPagesWriteHeaderSize);
  WriteInt32(*Stream, PageCount, err::MemPagesWritePageCount);
  Allocated.SaveToStream(*Stream);
  for (int32_t i = 0; i < Capacity; ++i) {
    const uint8_t* buffer = i < static_cast<int32_t>(Buffers.size()) ? Buffers[static_cast<size_t>(i)] : nullptr;
    if (buffer) {
      SaveDataToStream(buffer, kPageSize, *Stream, err::MemPagesWritePage);
    } else {
      const std::vector<uint8_t> zeros(kPageSize, 0);
      SaveDataToStream(zeros.data(), kPageSize, *Stream, err::MemPagesWritePage);
    }
  }
}

// Everything is read into locals and checked first, and the members change after the last page has
// arrived. A damaged or short stream therefore leaves the manager as it was.
void TVldMemoryPageManager::LoadFromStream(TVldStream* Stream) {
  if (!Stream) RaiseNilPointer(err::MemPagesReadCapacity);
  // Cached pages point into Buffers, which are freed and replaced below, so loading is refused
  // while there are any or while a session is connected.
  if (SharedCache->GetCount() > 0 || !Sessions.empty())
    throw EVldException(err::MemPagesReadCapacity, "Cannot load pages into a page manager in use");
  const int32_t capacity = ReadInt32(*Stream, err::MemPagesReadCapacity);
  const int32_t highest = ReadInt32(*Stream, err::MemPagesReadHighest);
  const int32_t growthStep = ReadInt32(*Stream, err::MemPagesReadGrowthStep);
  const uint16_t pageSize = ReadUInt16(*Stream, err::MemPagesReadPageSize);
  const uint16_t headerSize = ReadUInt16(*Stream, err::MemPagesReadHeaderSize);
  const int32_t pageCount = ReadInt32(*Stream, err::MemPagesReadPageCount);
  if (capacity < 0) Damaged(err::MemPagesReadCapacity, "capacity", capacity);
  // A highest page of -1 stands for no page so far. With a capacity of 10 the values -1 to 9 pass;
  // with a capacity of 0 both -1 and 0 pass.
  if (highest < -1 || highest >= std::max(capacity, 1)) Damaged(err::MemPagesReadHighest, "highest page", highest);
  if (growthStep < 1) Damaged(err::MemPagesReadGrowthStep, "growth step", growthStep);
  if (pageSize != kPageSize) Damaged(err::MemPagesReadPageSize, "page size", pageSize);
  if (headerSize != 0) Damaged(err::MemPagesReadHeaderSize, "page header size", headerSize);
  if (pageCount < 0 || pageCount > capacity) Damaged(err::MemPagesReadPageCount, "page count", pageCount);
  TVldBitsArray allocated;
  allocated.LoadFromStream(*Stream);
  if (allocated.GetBitCount() != capacity) Damaged(err::MemPagesReadPages, "allocation bits", allocated.GetBitCount());
  // The count is stored beside the bits it can be derived from; if the two disagree, one of them
  // is damaged and neither can be used.
  if (allocated.GetNonZeroBitCount() != pageCount)
    Damaged(err::MemPagesReadPages, "pages in use", allocated.GetNonZeroBitCount());
  // Checked before anything is allocated: a damaged capacity must not ask
  // for more memory than the stream could fill.
  if (int64_t{capacity} * kPageSize > Remaining(*Stream)) Damaged(err::MemPagesReadPages, "capacity", capacity);
  std::vector<uint8_t*> buffers;
  try {
    for (int32_t i = 0; i < capacity; ++i) {
      buffers.push_back(static_cast<uint8_t*>(MemoryManager().AllocMem(kPageSize)));
      LoadDataFromStream(buffers.back(), kPageSize, *Stream, err::MemPagesReadPages);
    }
  } catch (...) {
    // The pages read so far belong to nobody yet, so they are given back here before the error
    // goes on.
    for (uint8_t* buffer : buffers) MemoryManager().FreeMem(buffer);
    throw;
  }
  FreeBuffers();
  Buffers = std::move(buffers);
  Capacity = capacity;
  Highest = highest;
  GrowthStep = growthStep;
  PageCount = pageCount;
  // Shrinking to nothing first keeps bits of the old map from surviving in the new one; then just
  // the loaded bits are set.
  Allocated.SetSize(0);
  Allocated.SetSize(capacity);
  for (int32_t i = 0; i < capacity; ++i)
    if (allocated.GetBit(i)) Allocated.SetBit(i, true);
}

// --- TVldMemoryRecordManager ---------------------------------------------------------------

TVldMemoryRecordManager::TVldMemoryRecordManager(int32_t Size, int32_t Step) : GrowthStep(std::max(Step, 1)) {
  // Slot offsets are multiples of the record size, so a size of zero or less is refused. In design
  // mode it is let through and becomes 0.
  if (Size <= 0 && !IsDesignMode)
    throw EVldException(err::MemRecordCountInvalid, "Invalid record size = %d", {int64_t{Size}});
  RecordSize = std::max(Size, 0);
  // A set bit in FreeBits means a free slot, so the live slots of a byte are its zero bits. For
  // 0xF8, binary 11111000, the table holds 3. FindRecord and GetTablePositionByRecordID use it to
  // count eight slots at a time.
  for (int b = 0; b < 256; ++b) {
    int zeros = 0;
    for (int bit = 0; bit < 8; ++bit) zeros += ((b >> bit) & 1) == 0;
    LiveSlots[b] = static_cast<uint8_t>(zeros);
  }
}

TVldMemoryRecordManager::~TVldMemoryRecordManager() = default;

// Gives the memory back instead of just resetting the counts, so the next insert starts again from
// capacity 0. Record pointers from GetRecord are invalid afterwards.
void TVldMemoryRecordManager::Empty(int32_t) {
  Slots.clear();
  Slots.shrink_to_fit();
  FreeBits.clear();
  FreeBits.shrink_to_fit();
  Capacity = 0;
  RecordCount = 0;
  Lowest = 0;
  Highest = 0;
  NoFreeSlots = true;
  // The counter goes on: a view stamped before the emptying must not look
  // current afterwards.
  ++ChangeCounter;
}

// A slot outside the capacity counts as free, which saves the callers a range check of their own.
// Slot 13 is bit 5 of byte 1.
bool TVldMemoryRecordManager::IsSlotFree(int64_t Slot) const {
  if (Slot < 0 || Slot >= Capacity) return true;
  return (FreeBits[static_cast<size_t>(Slot / 8)] >> (Slot % 8)) & 1;
}

// With a step of 1000 the capacity goes 1000, 2000, 3000, 4500: up to 2000 the step is at least as
// large, from then on the added half decides. MinCapacity wins when it is larger than both.
void TVldMemoryRecordManager::Grow(int64_t MinCapacity) {
  // Whole steps, and at least half again what there is, so that filling a
  // table copies each record a bounded number of times.
  int64_t capacity = std::max<int64_t>(Capacity + GrowthStep, Capacity + Capacity / 2);
  capacity = std::max(capacity, MinCapacity);
  // Record IDs carry the slot as a 32-bit number, so the capacity is cut to that range. It is an
  // error only when the slot needed now would no longer fit.
  if (capacity > std::numeric_limits<int32_t>::max()) capacity = std::numeric_limits<int32_t>::max();
  if (capacity < MinCapacity)
    throw EVldException(err::MemRecordCountInvalid, "Invalid record count = %d", {MinCapacity});
  // The resize can move the whole store, so a pointer from GetRecord must not be used across an
  // insert. New bytes of FreeBits start as 0xFF, which marks all their slots free.
  Slots.resize(static_cast<size_t>(capacity) * static_cast<size_t>(RecordSize));
  FreeBits.resize(static_cast<size_t>((capacity + 7) / 8), 0xFF);
  // The old last byte's bits past the old capacity were set; they stay so
  // until a record fills them.
  Capacity = static_cast<int32_t>(capacity);
}

// Appends after the highest live slot and leaves holes below it alone, so slot order stays
// insertion order. With slots 0 to 4 in use, deleting 2 sends the next record to slot 5, while
// deleting 4 sends it to slot 4. InsertRecord of the table predicts the slot by the same rule, so
// both must change together. Any exception, such as lack of memory, comes back as false.
bool TVldMemoryRecordManager::AddRecord(int32_t, const void* RecordBuffer, TVldPageItemID& RecordID) {
  try {
    if (!RecordBuffer) return false;
    const int64_t slot = RecordCount == 0 ? 0 : int64_t{Highest} + 1;
    if (slot >= Capacity) Grow(slot + 1);
    std::memcpy(Slots.data() + slot * RecordSize, RecordBuffer, static_cast<size_t>(RecordSize));
    FreeBits[static_cast<size_t>(slot / 8)] &= static_cast<uint8_t>(~(1u << (slot % 8)));
    if (RecordCount == 0) Lowest = static_cast<int32_t>(slot);
    Highest = static_cast<int32_t>(slot);
    ++RecordCount;
    ++ChangeCounter;
    // PageNo carries the slot and ItemNo is always 0 in this store.
    RecordID = {static_cast<int32_t>(slot), 0};
    return true;
  } catch (...) {
    return false;
  }
}

// Overwrites in place, so the record keeps its ID. A freed slot is refused, since writing there
// would leave a record that no walk can reach.
bool TVldMemoryRecordManager::UpdateRecord(int32_t, const void* RecordBuffer, const TVldPageItemID& RecordID) {
  const int32_t slot = RecordID.PageNo;
  if (!RecordBuffer || RecordCount == 0 || slot < Lowest || slot > Highest || IsSlotFree(slot)) return false;
  std::memcpy(Slots.data() + int64_t{slot} * RecordSize, RecordBuffer, static_cast<size_t>(RecordSize));
  ++ChangeCounter;
  return true;
}

// RecordID is changed too: when the highest record goes, PageNo becomes the new highest slot.
// Callers that still need the ID pass a copy. The bytes in the slot stay as they are; only the
// bit, the count and the bounds change.
bool TVldMemoryRecordManager::DeleteRecord(int32_t, TVldPageItemID& RecordID) {
  RecordID.ItemNo = 0;
  const int32_t slot = RecordID.PageNo;
  if (RecordCount == 0 || slot < Lowest || slot > Highest || IsSlotFree(slot)) return false;
  FreeBits[static_cast<size_t>(slot / 8)] |= static_cast<uint8_t>(1u << (slot % 8));
  --RecordCount;
  if (RecordCount > 0) {
    // Lowest and Highest must each name a live slot while there are records. The scans need no
    // limit of their own, because the count above zero guarantees that they meet one.
    if (slot == Lowest)
      while (IsSlotFree(Lowest)) ++Lowest;
    if (slot == Highest) {
      while (IsSlotFree(Highest)) --Highest;
      RecordID.PageNo = Highest;
    }
  } else {
    Lowest = 0;
    Highest = 0;
  }
  // From now on walks and position lookups have to test the bits. Filling the hole again does not
  // set this back to true; Empty does.
  NoFreeSlots = false;
  ++ChangeCounter;
  return true;
}

// A hint to the processor before a likely read. Whether the slot is free does not matter, as
// nothing is interpreted; the first and the last byte are asked for because a record may straddle
// a cache line.
void TVldMemoryRecordManager::PrefetchRecord(const TVldPageItemID& RecordID) const {
  const int64_t slot = RecordID.PageNo;
  if (slot < 0 || slot >= Capacity || RecordSize <= 0) return;
  const uint8_t* record = Slots.data() + slot * RecordSize;
  __builtin_prefetch(record);
  __builtin_prefetch(record + RecordSize - 1);
}

// Null for a free slot and for one out of range. Otherwise the pointer leads into the store itself
// and is good until the store is next resized or emptied.
const uint8_t* TVldMemoryRecordManager::GetRecord(int32_t Slot) const {
  if (IsSlotFree(Slot)) return nullptr;
  return Slots.data() + int64_t{Slot} * RecordSize;
}

// Puts a deleted record back into its own slot, which AddRecord cannot do, so that index entries
// and earlier undo steps naming that slot are right again. It fails when the slot has been taken
// meanwhile or lies beyond the capacity.
bool TVldMemoryRecordManager::RestoreRecord(int32_t Slot, const void* RecordBuffer) {
  if (!RecordBuffer || Slot < 0 || Slot >= Capacity || !IsSlotFree(Slot)) return false;
  std::memcpy(Slots.data() + int64_t{Slot} * RecordSize, RecordBuffer, static_cast<size_t>(RecordSize));
  FreeBits[static_cast<size_t>(Slot / 8)] &= static_cast<uint8_t>(~(1u << (Slot % 8)));
  if (RecordCount == 0) {
    Lowest = Highest = Slot;
  } else {
    // The slot may lie outside the present bounds: with live slots 3 to 7, restoring slot 9 moves
    // Highest to 9, and slot 8 stays a hole.
    Lowest = std::min(Lowest, Slot);
    Highest = std::max(Highest, Slot);
  }
  ++RecordCount;
  ++ChangeCounter;
  return true;
}

// Copies the record and places Info on it. RecordBuffer may be null when just the position is
// wanted.
void TVldMemoryRecordManager::Read(int32_t Slot, TVldNavigationInfo& Info) const {
  const uint8_t* record = GetRecord(Slot);
  if (!record) throw EVldException(10019, "Error retrieving record");
  if (Info.RecordBuffer) std::memcpy(Info.RecordBuffer, record, static_cast<size_t>(RecordSize));
  Info.RecordID = {Slot, 0};
  Info.BeforeFirst = false;
  Info.AfterLast = false;
  Info.GetRecordResult = grrOK;
}

// Moves by one record or rereads the current one, stepping over free slots. When there is nothing
// to read, only GetRecordResult changes and the position in Info stays where it was.
void TVldMemoryRecordManager::GetRecordBuffer(int32_t, TVldNavigationInfo& Info) {
  if (RecordCount == 0) {
    Info.GetRecordResult = grrEOF;
    return;
  }
  const TVldGetRecordMode mode = Info.GetRecordMode;
  // Before the first record, next reads Lowest and prior reports the beginning; after the last
  // one, prior reads Highest and next reports the end. There is no current record in either place,
  // so grmCurrent is an error.
  if (Info.BeforeFirst || Info.AfterLast) {
    const bool first = Info.BeforeFirst;
    if (mode == grmCurrent) {
      Info.GetRecordResult = grrError;
    } else if (mode == (first ? grmPrior : grmNext)) {
      Info.GetRecordResult = first ? grrBOF : grrEOF;
    } else {
      Read(first ? Lowest : Highest, Info);
    }
    return;
  }
  const int64_t slot = Info.RecordID.PageNo;
  switch (mode) {
    case grmCurrent:
      if (slot < Lowest || slot > Highest || IsSlotFree(slot))
        Info.GetRecordResult = grrError;
      else
        Read(static_cast<int32_t>(slot), Info);
      return;
    case grmNext: {
      // The current record may have been deleted meanwhile; the search just starts behind its
      // slot. The maximum skips a free stretch at the front: from slot 0 with Lowest at 3 the
      // search begins at 3.
      int64_t next = std::max<int64_t>(slot + 1, Lowest);
      while (next <= Highest && IsSlotFree(next)) ++next;
      if (next > Highest)
        Info.GetRecordResult = grrEOF;
      else
        Read(static_cast<int32_t>(next), Info);
      return;
    }
    case grmPrior: {
      // The mirror image: from slot 20 with Highest at 9 the search begins at 9 and not at 19, so
      // it does not run through slots beyond the last record.
      int64_t prior = std::min<int64_t>(slot - 1, Highest);
      while (prior >= Lowest && IsSlotFree(prior)) --prior;
      if (prior < Lowest)
        Info.GetRecordResult = grrBOF;
      else
        Read(static_cast<int32_t>(prior), Info);
      return;
    }
  }
}

// A quick forward walk that calls Visit with each record copied into Info.RecordBuffer and ends
// when Visit answers false, leaving Info on that record. Cases this loop does not cover, such as
// another direction or a missing buffer, go to the base class.
void TVldMemoryRecordManager::WalkRecords(int32_t Session, TVldNavigationInfo& Info,
                                          const std::function<bool()>& Visit) {
  if (RecordCount == 0 || Info.GetRecordMode != grmNext || Info.AfterLast || !Info.RecordBuffer) {
    TVldBaseRecordManager::WalkRecords(Session, Info, Visit);
    return;
  }
  // Visit changes nothing of this table: the slots and their bounds stay.
  const int64_t highest = Highest;
  const size_t size = static_cast<size_t>(RecordSize);
  // Without free slots every slot between the bounds is live, and the bit test can be left out for
  // the whole walk.
  const bool dense = NoFreeSlots;
  int64_t slot = Info.BeforeFirst ? Lowest : std::max<int64_t>(int64_t{Info.RecordID.PageNo} + 1, Lowest);
  for (;; ++slot) {
    if (!dense)
      while (slot <= highest && IsSlotFree(slot)) ++slot;
    if (slot > highest) {
      Info.GetRecordResult = grrEOF;
      return;
    }
    std::memcpy(Info.RecordBuffer, Slots.data() + slot * RecordSize, size);
    Info.RecordID = {static_cast<int32_t>(slot), 0};
    Info.BeforeFirst = false;
    Info.AfterLast = false;
    Info.GetRecordResult = grrOK;
    if (!Visit()) return;
  }
}

// ItemNo is 0 for all records here, so the slots decide. They are compared and not subtracted,
// which cannot overflow.
int TVldMemoryRecordManager::CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) {
  return ID1.PageNo == ID2.PageNo ? 0 : (ID1.PageNo > ID2.PageNo ? 1 : -1);
}

// Estimates the one-based record number without counting bits; -1 when the slot is outside the
// bounds. With slots 0 to 9 all in use, slot 5 gives round(5 / 10 x 9) + 1 = 6. With 10 records
// spread over slots 0 to 99, slot 50 would give 496 and is cut to 10.
int64_t TVldMemoryRecordManager::GetApproximateRecNo(int32_t, const TVldPageItemID& RecordID) {
  const int32_t slot = RecordID.PageNo;
  if (RecordCount == 0 || slot < Lowest || slot > Highest) return -1;
  if (RecordCount == 1) return 1;
  const double share = static_cast<double>(slot - Lowest) / static_cast<double>(RecordCount);
  const int64_t estimate = std::llround(share * static_cast<double>(Highest - Lowest)) + 1;
  // Freed slots spread the occupied ones wider than the count; the estimate
  // must stay a record number all the same.
  return std::clamp<int64_t>(estimate, 1, RecordCount);
}

// Answers the slot of the record with the zero-based number N, or -1. With slots 0 to 8 in use
// except 2, N = 7 passes byte 0, which has 7 live slots, and finds slot 8 as the first live one of
// byte 1.
int64_t TVldMemoryRecordManager::FindRecord(int64_t N) const {
  if (N < 0 || N >= RecordCount) return -1;
  if (NoFreeSlots) return N;
  int64_t before = 0;
  for (size_t byte = 0; byte < FreeBits.size(); ++byte) {
    const int64_t live = LiveSlots[FreeBits[byte]];
    if (before + live <= N) {
      before += live;
      continue;
    }
    for (int bit = 0; bit < 8; ++bit) {
      if ((FreeBits[byte] >> bit) & 1) continue;
      if (before == N) return static_cast<int64_t>(byte) * 8 + bit;
      ++before;
    }
  }
  return -1;
}

// The reverse of FindRecord, but one-based: counts the live slots up to and including Slot. In the
// same example slot 8 gives 7 + 1 = 8. For a free slot the answer is the number of live records
// before it.
int64_t TVldMemoryRecordManager::GetTablePositionByRecordID(int64_t Slot) const {
  if (Slot < 0 || Slot >= Capacity) return -1;
  if (NoFreeSlots) return Slot + 1;
  int64_t live = 0;
  const size_t lastByte = static_cast<size_t>(Slot / 8);
  for (size_t byte = 0; byte < lastByte; ++byte) live += LiveSlots[FreeBits[byte]];
  for (int bit = 0; bit <= Slot % 8; ++bit) live += ((FreeBits[lastByte] >> bit) & 1) == 0;
  return live;
}

// Sets the room for N records; RecordCount itself does not change. Cutting off live records is
// refused, and the slots past Highest can go.
void TVldMemoryRecordManager::SetRecordCount(int64_t N) {
  if (N < 0 || N > std::numeric_limits<int32_t>::max())
    throw EVldException(err::MemRecordCountInvalid, "Invalid record count = %d", {N});
  if (N < Capacity && RecordCount > 0 && Highest >= N)
    throw EVldException(err::MemRecordCountInvalid, "Invalid record count = %d", {N});
  Slots.resize(static_cast<size_t>(N) * static_cast<size_t>(RecordSize));
  FreeBits.resize(static_cast<size_t>((N + 7) / 8), 0xFF);
  Capacity = static_cast<int32_t>(N);
  // Bits past the new capacity read as free.
  if (Capacity % 8 != 0) FreeBits.back() |= static_cast<uint8_t>(0xFF << (Capacity % 8));
}

// --- TVldMemoryDatabaseData ---------------------------------------------------------------

TVldMemoryDatabaseData::TVldMemoryDatabaseData() { FileName = "MEMORY"; }

TVldMemoryDatabaseData::~TVldMemoryDatabaseData() {
  // The base destructor frees what is left; each table data empties itself
  // as it goes.
}

// Each session gets ID 0 before the base call, so the base already sees that number.
void TVldMemoryDatabaseData::ConnectSession(TVldBaseSession& Session) {
  Session.SessionID = 0;
  TVldDatabaseData::ConnectSession(Session);
}

// Built under the database lock because the constructor enters the table in the shared list. The
// lock is released on the failure path as well, or the next caller would wait forever. The caller
// gets a bare pointer; DeleteTable is what destroys the object.
TVldTableData* TVldMemoryDatabaseData::CreateTableData(TVldCursor*, std::string_view TableName) {
  Lock();
  try {
    auto* table = new TVldMemoryTableData(*this, TableName, 1000);  // joins the list
    Unlock();
    return table;
  } catch (...) {
    Unlock();
    throw;
  }
}

// Counted up under the lock, so two sessions cannot get the same number.
int32_t TVldMemoryDatabaseData::GetNewObjectId() {
  Lock();
  const int32_t id = ++ObjectCounter;
  Unlock();
  return id;
}

// Keeps new object IDs clear of those in a loaded table. With the counter at 5, a stream that says
// 40 makes the next ID 41; one that says 3 changes nothing.
void TVldMemoryDatabaseData::RaiseObjectCounter(int32_t Value) {
  Lock();
  if (ObjectCounter < Value) ObjectCounter = Value;
  Unlock();
}

// --- TVldMemoryTableData ---------------------------------------------------------------------

TVldMemoryTableData::TVldMemoryTableData(TVldDatabaseData& Database, std::string_view Name, int32_t Step)
    : TVldTableData(Database, Name), OwnPageManager(std::make_unique<TVldMemoryPageManager>()), GrowthStep(Step) {
  // The base class works through the bare pointer while OwnPageManager owns the object, so the two
  // must not be set apart from each other.
  PageManager = OwnPageManager.get();
  InMemoryStorage = true;
}

// The managers are freed in the body because they use the page manager, which is a member and goes
// after the body has run. Errors are swallowed, as a destructor must not throw.
TVldMemoryTableData::~TVldMemoryTableData() {
  try {
    EmptyTable(nullptr);
    DeleteAllIndexes(nullptr);
    PageManager->ApplyChanges(VldEngineSessionID);
  } catch (...) {
    // Everything here is memory that goes with the object anyway.
  }
  FreeManagers();
  Blobs.clear();
}

// The cast holds because CreateRecordManager makes no other type. The result is null until that
// has run, so callers check RecordManager first.
TVldMemoryRecordManager* TVldMemoryTableData::GetMemoryRecordManager() const {
  return static_cast<TVldMemoryRecordManager*>(RecordManager.get());
}

// Stops at the first ID without a live record and answers how many were read, so the answer is
// also the index of the failing ID: with five IDs and the third one gone it is 2.
size_t TVldMemoryTableData::ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                                            void* const* Buffers) {
  TVldMemoryRecordManager* records = GetMemoryRecordManager();
  if (!records) return TVldTableData::ReadRecordsByID(Session, RecordIDs, Count, Buffers);
  const size_t size = static_cast<size_t>(records->GetRecordSize());
  size_t read = 0;
  for (; read < Count; ++read) {
    const uint8_t* record = records->GetRecord(RecordIDs[read].PageNo);
    if (!record) break;
    std::memcpy(Buffers[read], record, size);
  }
  return read;
}

// Applies changed pages at once unless the cursor's session is in a transaction, whose end has to
// do it. The record store has no part in this: its changes take effect when they are made.
void TVldMemoryTableData::Commit(TVldCursor* Cursor) {
  if (!InTransactionOf(Cursor)) PageManager->ApplyChanges(CursorSessionID(Cursor));
}

void TVldMemoryTableData::CreateRecordManager() {
  RecordManager = std::make_unique<TVldMemoryRecordManager>(GetRecordBufferSize(), GrowthStep);
}

void TVldMemoryTableData::CreateFieldManager(TVldFieldDefs& FieldDefs) {
  ReplaceFieldManager();
  TVldTableData::CreateFieldManager(FieldDefs);
}

void TVldMemoryTableData::CreateIndexManager(TVldIndexDefs& IndexDefs) {
  IndexManager = std::make_unique<TVldBaseIndexManager>(*this, PageManager);
  TVldTableData::CreateIndexManager(IndexDefs);
}

void TVldMemoryTableData::CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) {
  DoCreateConstraintManager(ConstraintDefs, err::ConstraintNotImplemented);
}

// The old manager goes first, so after a failure the table has none. Foreign keys and types past
// ctCheck are refused with the caller's code, before a new manager exists. The definitions passed
// in are changed as well: they get this table's name, cut to 255 characters.
void TVldMemoryTableData::DoCreateConstraintManager(TVldConstraintDefs& ConstraintDefs, int32_t Code) {
  ConstraintManager.reset();
  FillDefsByObjectId(ConstraintDefs);
  for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    TVldConstraintDef& def = *ConstraintDefs.GetConstraintDef(i);
    if (def.ConstraintType == ctFK || def.ConstraintType > ctCheck) throw EVldException(Code, "Not implemented yet");
    def.TableName = TableName.substr(0, kMaxNameLength);
  }
  ConstraintManager = std::make_unique<TVldBaseConstraintManager>(*this);
  ConstraintManager->GetConstraintDefs().Assign(ConstraintDefs);
  ConstraintManager->LinkObjectIds();
  ConstraintManager->FillConstraintAutoNames();
}

// The record manager needs the record size and the cursor needs the managers, so they are built in
// this order. CreateIndexesByIndexDefs comes last because it works with the initialised cursor.
void TVldMemoryTableData::CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                                      TVldConstraintDefs& ConstraintDefs) {
  TVldTableGuard lock(*this);
  if (FieldDefs.GetCount() == 0 && !IsDesignMode)
    throw EVldException(err::MemTableNoFields, "Error creating table - no fields were specified");
  // A cursor without a name leaves the name the table was constructed with.
  if (!Cursor.TableName.empty()) TableName = Cursor.TableName;
  CreateFieldManager(FieldDefs);
  CreateIndexManager(IndexDefs);
  CreateConstraintManager(ConstraintDefs);
  CreateRecordManager();
  InitCursor(Cursor);
  IndexManager->CreateIndexesByIndexDefs(&Cursor);
  Commit(&Cursor);
}

// Destroys the object itself, so the pointer must not be used after the call. If open cursors were
// ignored and some are left, the object stays alive for them. No table guard is held here, because
// its destructor would touch the table after the deletion.
void TVldMemoryTableData::DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) {
  TVldTableData::DeleteTable(Cursor, IgnoreOpenCursors);
  if (IgnoreOpenCursors && !Cursors.empty()) return;
  delete this;
}

void TVldMemoryTableData::EmptyTable(TVldCursor*) {
  TVldTableGuard lock(*this);
  // Nothing of a batch before the emptying can be taken back.
  ForgetBatch();
  // ForgetBatch dropped just the handles of held values; the values themselves go with
  // Blobs.clear().
  TVldTableData::EmptyTable(nullptr);
  Blobs.clear();
  if (RecordManager) RecordManager->Empty(VldEngineSessionID);
  PageManager->ApplyChanges(VldEngineSessionID);
}

// The batch is recognised by the address of its cursor. It must be ended before the cursor goes,
// or a later cursor at the same address would be taken for its owner.
void TVldMemoryTableData::CloseTable(TVldCursor& Cursor) {
  // A batch whose cursor goes keeps its changes.
  KeepBatchChanges(Cursor);
  TVldTableData::CloseTable(Cursor);
}

void TVldMemoryTableData::OpenTable(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!Cursor.TableName.empty()) TableName = Cursor.TableName;
  TVldTableData::OpenTable(Cursor);
}

void TVldMemoryTableData::AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  TVldTableData::AddIndex(IndexDef, Cursor);
  Commit(&Cursor);
}

void TVldMemoryTableData::DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) {
  TVldTableGuard lock(*this);
  TVldTableData::DeleteIndex(IndexObjectNo, Cursor);
  Commit(Cursor);
}

// Stores the record first and enters it in the indexes second, with a way back if an index refuses
// it. False means that the store could not take the record; its BLOB values then still wait in the
// buffer.
bool TVldMemoryTableData::InsertRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10010);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(10018);
  TVldMemoryRecordManager& records = *GetMemoryRecordManager();
  const int32_t session = CursorSessionID(&Cursor);
  // The slot AddRecord is about to choose, worked out beforehand because the BLOB values must be
  // ready for it before the record is copied.
  const int64_t slot = records.GetRecordCount() == 0 ? 0 : int64_t{records.GetHighest()} + 1;
  // This may put new handles into the buffer. Done after AddRecord, the store would keep the old
  // handles and two records would share a value.
  PrepareBlobsForRecord(Cursor.CurrentRecordBuffer, static_cast<int32_t>(slot));
  TVldPageItemID id;
  if (!records.AddRecord(session, Cursor.CurrentRecordBuffer, id)) return false;
  Cursor.CurrentRecordID = id;
  AdoptBlobs(Cursor.CurrentRecordBuffer, id.PageNo);
  UpdateCursorBitmapForRecord(Cursor);
  try {
    IndexManager->InsertRecord(Cursor);
  } catch (...) {
    // A record no index can hold must not stay in the store: the indexes
    // that took it give it back, and so does the store.
    for (int32_t i = 0; i < IndexManager->GetIndexDefs().GetCount(); ++i) {
      auto* index = dynamic_cast<TVldBTreeRecordIndex*>(
          IndexManager->OpenIndex(IndexManager->GetIndexDefs().GetIndexDef(i)->ObjectID));
      // An index that never took the record may throw here; that must not keep the others from
      // giving up their entry.
      try {
        if (index) index->DeleteEntry(session, id, Cursor.CurrentRecordBuffer);
      } catch (...) {
      }
    }
    // The values wait for a record again, as before the insert.
    const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBlobField(i) || CheckNullFlag(i, Cursor.CurrentRecordBuffer)) continue;
      // With no owner set, a corrected record can be inserted from the same buffer, or the buffer
      // can be cleared and its values freed.
      if (TBlobValue* value = FindBlob(GetHandle(Cursor.CurrentRecordBuffer, i))) value->OwnerSlot = value->OwnerField = -1;
    }
    // DeleteRecord changes the ID it is given, so it gets a copy.
    TVldPageItemID gone = id;
    records.DeleteRecord(session, gone);
    throw;
  }
  // Logged after the indexes have accepted the record, so a failed insert leaves no step to undo.
  if (LogsChangesOf(Cursor)) UndoSteps.push_back({TUndoStep::Added, id.PageNo, {}});
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  Commit(&Cursor);
  return true;
}

// Replaces a record in its slot. The old bytes are saved in between, because they are needed to
// find the values that are no longer used and to undo the change in a batch.
bool TVldMemoryTableData::UpdateRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10014);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(10017);
  TVldMemoryRecordManager& records = *GetMemoryRecordManager();
  const int32_t slot = Cursor.CurrentRecordID.PageNo;
  // A record that is gone is not rewritten, and its index entries stay.
  if (records.GetRecordCount() == 0 || slot < records.GetLowest() || slot > records.GetHighest() ||
      records.IsSlotFree(slot))
    return false;
  PrepareBlobsForRecord(Cursor.CurrentRecordBuffer, slot);
  const bool logs = LogsChangesOf(Cursor);
  // The index manager is called twice: with true while the store still holds the old record, and
  // with false once it holds the new one. The store update has to stay between the two calls.
  IndexManager->UpdateRecord(Cursor, true);
  std::vector<uint8_t> old(records.GetRecord(slot), records.GetRecord(slot) + records.GetRecordSize());
  if (!records.UpdateRecord(CursorSessionID(&Cursor), Cursor.CurrentRecordBuffer, Cursor.CurrentRecordID))
    return false;
  IndexManager->UpdateRecord(Cursor, false);
  // The old values the new record no longer names go; the new ones are the
  // record's from now on.
  {
    const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBlobField(i) || CheckNullFlag(i, old.data())) continue;
      // If the field held handle 7 and still does, the value stays. If it now holds 9 or is null,
      // value 7 is freed, or kept in HeldBlobs during a batch so that undo can return it.
      const uint64_t before = GetHandle(old.data(), i);
      const bool kept = !CheckNullFlag(i, Cursor.CurrentRecordBuffer) && GetHandle(Cursor.CurrentRecordBuffer, i) == before;
      if (kept) continue;
      // A batch keeps the value until it ends.
      if (logs) HeldBlobs.push_back(before);
      else FreeBlob(before);
    }
  }
  // Moves the old bytes away, so it must come after the loop that reads their handles.
  if (logs) UndoSteps.push_back({TUndoStep::Changed, slot, std::move(old)});
  AdoptBlobs(Cursor.CurrentRecordBuffer, slot);
  UpdateCursorBitmapForRecord(Cursor);
  Commit(&Cursor);
  return true;
}

// Finds the record the cursor will stand on afterwards, then deletes from the indexes, the store
// and the cursor's bitmap in that order. The neighbour must be looked up first, while the current
// record still has its place in the cursor's order.
bool TVldMemoryTableData::DeleteRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10013);
  const TVldPageItemID id = Cursor.CurrentRecordID;
  bool hasNeighbour = false;
  TVldPageItemID neighbour;
  {
    // The search reads records, and a scratch buffer takes them so that the caller's buffer keeps
    // its contents. The pointer and the position are put back on both paths, also when the search
    // throws.
    TVldScratchRecord scratch(Cursor);
    void* own = Cursor.CurrentRecordBuffer;
    TVldSavedPosition saved(Cursor);
    Cursor.CurrentRecordBuffer = scratch.Get();
    try {
      if (GetRecordBuffer(Cursor, grmNext) == grrOK) {
        hasNeighbour = true;
      } else {
        // The next record is preferred, then the prior one. The failed step may have moved the
        // cursor, so the second search starts again from the saved position.
        saved.Restore();
        hasNeighbour = GetRecordBuffer(Cursor, grmPrior) == grrOK;
      }
      neighbour = Cursor.CurrentRecordID;
    } catch (...) {
      Cursor.CurrentRecordBuffer = own;
      saved.Restore();
      throw;
    }
    Cursor.CurrentRecordBuffer = own;
    saved.Restore();
    Cursor.CurrentRecordID = id;
  }
  IndexManager->DeleteRecord(Cursor);
  const int32_t counterBefore = RecordManager->GetChangeCounter();
  // A copy, because the store changes the ID when the highest record goes, while id is still
  // needed for the undo step and the bitmap.
  TVldPageItemID target = id;
  // The record's values go with it, once it is gone.
  std::vector<uint8_t> stored;
  // Taken from the store and not from the cursor's buffer, which may hold edited values. The copy
  // supplies the handles to free and the bytes that undo puts back.
  if (const uint8_t* record = GetMemoryRecordManager()->GetRecord(id.PageNo))
    stored.assign(record, record + RecordManager->GetRecordSize());
  if (!RecordManager->DeleteRecord(CursorSessionID(&Cursor), target)) return false;
  if (LogsChangesOf(Cursor)) {
    // The values stay the record's until the batch ends.
    if (HasBlobFields() && !stored.empty()) {
      const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
      for (int32_t i = 0; i < defs.GetCount(); ++i) {
        if (!IsBlobField(i) || CheckNullFlag(i, stored.data())) continue;
        const TBlobValue* value = FindBlob(GetHandle(stored.data(), i));
        if (value && value->OwnerSlot == id.PageNo && value->OwnerField == i)
          HeldBlobs.push_back(GetHandle(stored.data(), i));
      }
    }
    UndoSteps.push_back({TUndoStep::Removed, id.PageNo, std::move(stored)});
  } else if (!stored.empty()) {
    FreeRecordBlobs(id.PageNo, stored.data());
  }
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (bitmap.Active) {
    bitmap.HideRecord(id);
    // The bitmap is marked current again only if it was current before this deletion. With the
    // counter going from 41 to 42, a bitmap stamped 41 becomes 42, while one stamped 39 stays
    // behind and is still known to be out of date.
    if (bitmap.ChangeCounter == counterBefore && !Cursor.IsDistinctApplied())
      bitmap.ChangeCounter = RecordManager->GetChangeCounter();
  }
  // No neighbour in either direction leaves the cursor nothing to stand on, so it goes before the
  // first record.
  if (!hasNeighbour) {
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
  } else {
    Cursor.BeforeFirst = false;
    Cursor.AfterLast = false;
    Cursor.CurrentRecordID = neighbour;
  }
  Commit(&Cursor);
  return true;
}

int64_t TVldMemoryTableData::InternalGetRecordCount(TVldCursor&) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10009);
  return RecordManager->GetRecordCount();
}

// RecNo counts from one and FindRecord from zero. A number outside the table leaves the cursor
// where it is. Just the record ID changes; the record is not read.
void TVldMemoryTableData::InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10074);
  const int64_t slot = GetMemoryRecordManager()->FindRecord(RecNo - 1);
  if (slot != -1) Cursor.CurrentRecordID = {static_cast<int32_t>(slot), 0};
}

int64_t TVldMemoryTableData::InternalGetRecNo(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10033);
  return GetMemoryRecordManager()->GetTablePositionByRecordID(Cursor.CurrentRecordID.PageNo);
}

int64_t TVldMemoryTableData::LastAutoincValue(int32_t FieldNo, TVldBaseSession& Session) {
  TVldTableGuard lock(*this);
  return FieldManager ? FieldManager->GetLastAutoinc(Session, FieldNo) : 0;
}

int64_t TVldMemoryTableData::GetBitmapRecordCount(int32_t) {
  return RecordManager ? RecordManager->GetRecordCount() : 0;
}

// The number of a record in a bitmap is its slot, from zero and with gaps where records were
// deleted. GetRecordIDByBitmapRecNo relies on this to turn it back without a search.
int64_t TVldMemoryTableData::GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) { return RecordID.PageNo; }

TVldPageItemID TVldMemoryTableData::GetRecordIDByBitmapRecNo(int64_t RecNo) {
  return {static_cast<int32_t>(RecNo), 0};
}

// True while no deletion has left a gap in the slots, so that the numbers run without holes.
bool TVldMemoryTableData::GetDenseBitmapNumbers() {
  return RecordManager && GetMemoryRecordManager()->GetNoFreeSlots();
}

// --- BLOB values -------------------------------------------------------------------------------

bool TVldMemoryTableData::IsBlobField(int32_t FieldNo) const {
  if (!FieldManager) return false;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  return FieldNo >= 0 && FieldNo < defs.GetCount() && IsBLOBFieldType(defs.GetFieldDef(FieldNo)->BaseType);
}

// Throws for a number out of range and for a field of another type. Some methods call it just for
// this check and ignore the result.
const TVldFieldDef& TVldMemoryTableData::BlobFieldDef(int32_t FieldNo) const {
  if (!IsBlobField(FieldNo))
    throw EVldException(err::BlobFieldNumberInvalid, "Invalid field number - FieldNo = %d", {int64_t{FieldNo}});
  return *FieldManager->GetFieldDefs().GetFieldDef(FieldNo);
}

// The field holds a key into Blobs while the record is in memory. In a saved record the same eight
// bytes hold a stream position, which LoadRecordFromStream turns back into a handle.
uint64_t TVldMemoryTableData::GetHandle(const void* RecordBuffer, int32_t FieldNo) const {
  return TVldRowWriter::BlobReference<uint64_t>(RecordBuffer, BlobFieldDef(FieldNo).MemoryOffset);
}

void TVldMemoryTableData::SetHandle(void* RecordBuffer, int32_t FieldNo, uint64_t Handle) const {
  TVldRowWriter(RecordBuffer).SetBlobReference(BlobFieldDef(FieldNo).MemoryOffset, Handle);
}

TVldMemoryTableData::TBlobValue* TVldMemoryTableData::FindBlob(uint64_t Handle) const {
  const auto it = Blobs.find(Handle);
  return it == Blobs.end() ? nullptr : it->second.get();
}

// Handles are counted up and not used again, so an outdated handle finds nothing instead of
// somebody else's value.
uint64_t TVldMemoryTableData::AddBlob(std::unique_ptr<TBlobValue> Value) {
  const uint64_t handle = ++LastBlobHandle;
  Blobs.emplace(handle, std::move(Value));
  return handle;
}

void TVldMemoryTableData::FreeBlob(uint64_t Handle) { Blobs.erase(Handle); }

// Not a plain question: the first change inside a batch makes this cursor the owner of the undo
// log, and it stays so until ForgetBatch.
bool TVldMemoryTableData::LogsChangesOf(const TVldCursor& Cursor) {
  if (!Cursor.InBatchUpdate) return false;
  // One batch at a time: another cursor's batch changes stay final.
  if (BatchCursor && BatchCursor != &Cursor) return false;
  BatchCursor = &Cursor;
  return true;
}

// Frees no values. Held ones must be freed by the caller beforehand, or have an owner again as
// after an undo.
void TVldMemoryTableData::ForgetBatch() {
  BatchCursor = nullptr;
  UndoSteps.clear();
  UndoSteps.shrink_to_fit();
  HeldBlobs.clear();
}

// Makes a batch final. The values in HeldBlobs belonged to records that were changed or deleted,
// and as undo is no longer possible nothing needs them. A cursor that does not own the batch
// changes nothing.
void TVldMemoryTableData::KeepBatchChanges(const TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (BatchCursor != &Cursor) return;
  for (const uint64_t handle : HeldBlobs) FreeBlob(handle);
  ForgetBatch();
}

// Takes back all logged changes of this cursor's batch. A record added and then changed has its
// change reverted first and is removed after that, so each step finds the index entries it
// expects.
void TVldMemoryTableData::UndoBatchChanges(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (BatchCursor != &Cursor) return;
  // Without a store or indexes there is nothing to restore, but the log must still go, so that a
  // later batch does not meet these steps.
  if (!RecordManager || !IndexManager) {
    ForgetBatch();
    return;
  }
  TVldMemoryRecordManager& records = *GetMemoryRecordManager();
  const int32_t session = CursorSessionID(&Cursor);
  std::vector<TVldBTreeRecordIndex*> indexes;
  for (int32_t i = 0; i < IndexManager->GetIndexDefs().GetCount(); ++i)
    if (auto* index = dynamic_cast<TVldBTreeRecordIndex*>(
            IndexManager->OpenIndex(IndexManager->GetIndexDefs().GetIndexDef(i)->ObjectID)))
      indexes.push_back(index);
  // Steps in the reverse order of the changes: each one meets the table as
  // its change left it.
  const auto each = [&](const auto& Do) {
    for (TVldBTreeRecordIndex* index : indexes) {
      try {
        Do(*index);
      } catch (...) {
      }
    }
  };
  // The values a record holds that Other (nil: none) does not hold in the
  // same field go.
  const auto freeNewBlobs = [&](int32_t Slot, const uint8_t* Record, const uint8_t* Other) {
    if (!HasBlobFields()) return;
    const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBlobField(i) || CheckNullFlag(i, Record)) continue;
      const uint64_t handle = GetHandle(Record, i);
      if (Other && !CheckNullFlag(i, Other) && GetHandle(Other, i) == handle) continue;
      // A value is freed only if this very record and field own it; the handle alone does not
      // prove that.
      const TBlobValue* value = FindBlob(handle);
      if (value && value->OwnerSlot == Slot && value->OwnerField == i) FreeBlob(handle);
    }
  };
  for (auto step = UndoSteps.rbegin(); step != UndoSteps.rend(); ++step) {
    const TVldPageItemID id{step->Slot, 0};
    const uint8_t* stored = records.GetRecord(step->Slot);
    std::vector<uint8_t> now;
    // A copy, because the steps below overwrite or free the slot while the indexes and the BLOB
    // check still need the present bytes. Empty means that the slot has no record.
    if (stored) now.assign(stored, stored + records.GetRecordSize());
    switch (step->Kind) {
      case TUndoStep::Added: {
        if (now.empty()) break;
        // The entries are looked up by the present contents of the record, so they must go before
        // the record does.
        each([&](TVldBTreeRecordIndex& Index) { Index.DeleteEntry(session, id, now.data()); });
        freeNewBlobs(step->Slot, now.data(), nullptr);
        TVldPageItemID gone = id;
        records.DeleteRecord(session, gone);
        break;
      }
      case TUndoStep::Changed: {
        if (now.empty()) break;
        each([&](TVldBTreeRecordIndex& Index) {
          Index.DeleteEntry(session, id, now.data());
          Index.InsertEntry(session, id, step->Before.data());
        });
        // If the batch replaced value 7 by 9, value 9 is freed here, while 7 was held back and
        // becomes the record's own again through AdoptBlobs.
        freeNewBlobs(step->Slot, now.data(), step->Before.data());
        records.UpdateRecord(session, step->Before.data(), id);
        AdoptBlobs(step->Before.data(), step->Slot);
        break;
      }
      case TUndoStep::Removed: {
        // If the slot has been taken in the meantime the record cannot return, and its index
        // entries must not return either.
        if (!records.RestoreRecord(step->Slot, step->Before.data())) break;
        each([&](TVldBTreeRecordIndex& Index) { Index.InsertEntry(session, id, step->Before.data()); });
        AdoptBlobs(step->Before.data(), step->Slot);
        break;
      }
    }
  }
  // The held values are named by restored records again, so their handles are dropped without
  // freeing them.
  ForgetBatch();
  Commit(&Cursor);
}

// Frees the values in a buffer that no stored record owns, which is what an OwnerSlot of -1 says.
// The handles stay in the buffer but lead to nothing afterwards.
void TVldMemoryTableData::FreeWaitingBlobs(void* RecordBuffer) {
  if (!RecordBuffer || !HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (!IsBlobField(i) || CheckNullFlag(i, RecordBuffer)) continue;
    const TBlobValue* value = FindBlob(GetHandle(RecordBuffer, i));
    if (value && value->OwnerSlot == -1) FreeBlob(GetHandle(RecordBuffer, i));
  }
}

// Gives each field of the buffer a value the record in Slot may own. A waiting value, or one this
// record and field already own, is used as it is; one owned elsewhere is copied, since two records
// sharing a value would lose it when either is deleted.
void TVldMemoryTableData::PrepareBlobsForRecord(void* RecordBuffer, int32_t Slot) {
  if (!HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (!IsBlobField(i) || CheckNullFlag(i, RecordBuffer)) continue;
    const TBlobValue* value = FindBlob(GetHandle(RecordBuffer, i));
    if (!value) {
      // A value that is gone (its record deleted meanwhile) is no value.
      SetNullFlag(true, i, RecordBuffer);
      SetHandle(RecordBuffer, i, 0);
      continue;
    }
    if (value->OwnerSlot == -1 || (value->OwnerSlot == Slot && value->OwnerField == i)) continue;
    // This happens when a record is read from slot 3 and inserted again as slot 8: the owner is
    // slot 3, so slot 8 gets its own copy, which waits until AdoptBlobs.
    auto copy = std::make_unique<TBlobValue>(*value);
    copy->OwnerSlot = -1;
    copy->OwnerField = -1;
    SetHandle(RecordBuffer, i, AddBlob(std::move(copy)));
  }
}

// Called once the store has taken the record; a value adopted earlier would name an owner that
// does not exist if the store refused.
void TVldMemoryTableData::AdoptBlobs(const void* RecordBuffer, int32_t Slot) {
  if (!HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (!IsBlobField(i) || CheckNullFlag(i, RecordBuffer)) continue;
    if (TBlobValue* value = FindBlob(GetHandle(RecordBuffer, i))) {
      value->OwnerSlot = Slot;
      value->OwnerField = i;
    }
  }
}

// StoredRecord must be a copy of the stored bytes, not an edited buffer, whose handles may be
// others. Values owned by another record or field are left alone.
void TVldMemoryTableData::FreeRecordBlobs(int32_t Slot, const void* StoredRecord) {
  if (!HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (!IsBlobField(i) || CheckNullFlag(i, StoredRecord)) continue;
    const uint64_t handle = GetHandle(StoredRecord, i);
    const TBlobValue* value = FindBlob(handle);
    if (value && value->OwnerSlot == Slot && value->OwnerField == i) FreeBlob(handle);
  }
}

void TVldMemoryTableData::ClearBlobsCacheInRecordBuffer(void* RecordBuffer) {
  TVldTableGuard lock(*this);
  FreeWaitingBlobs(RecordBuffer);
}

// Sets the field to null in the buffer. If the value belongs to a stored record, UpdateRecord
// releases it when the buffer is posted, so cancelling the edit loses nothing.
void TVldMemoryTableData::ClearBLOBFieldInRecordBuffer(void* RecordBuffer, int32_t FieldNo) {
  TVldTableGuard lock(*this);
  if (!HasBlobFields() || !RecordBuffer || CheckNullFlag(FieldNo, RecordBuffer)) return;
  const uint64_t handle = GetHandle(RecordBuffer, FieldNo);
  const TBlobValue* value = FindBlob(handle);
  if (!value) RaiseNilPointer(err::BlobFieldNumberInvalid);
  // A stored record's value stays until the record lets go of it.
  if (value->OwnerSlot == -1) FreeBlob(handle);
  SetHandle(RecordBuffer, FieldNo, 0);
  SetNullFlag(true, FieldNo, RecordBuffer);
}

// Turns an edited stream into a new waiting value and puts its handle into the buffer. A stream
// that was not modified leaves the field alone, and an empty one makes it null.
void TVldMemoryTableData::WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo,
                                                       TVldBlobValueStream& Stream) {
  TVldTableGuard lock(*this);
  if (!Stream.GetModified()) return;
  void* record = Cursor.CurrentRecordBuffer;
  if (!record) RaiseNilPointer(err::BlobFieldNumberInvalid);
  BlobFieldDef(FieldNo);
  // Frees the value being replaced only while it waits; one that a record owns must survive in
  // case the edit is not posted.
  const auto dropOld = [&] {
    if (CheckNullFlag(FieldNo, record)) return;
    const uint64_t old = GetHandle(record, FieldNo);
    const TBlobValue* value = FindBlob(old);
    if (value && value->OwnerSlot == -1) FreeBlob(old);
  };
  if (Stream.GetUncompressedSize() == 0) {
    dropOld();
    SetHandle(record, FieldNo, 0);
    SetNullFlag(true, FieldNo, record);
    return;
  }
  TVldStream& stored = Stream.GetStoredStream();
  // The bytes are kept in their stored form, together with the block count and the uncompressed
  // size that are needed to read them back, so nothing is unpacked here.
  const int64_t size = stored.GetSize();
  auto value = std::make_unique<TBlobValue>();
  value->BlockCount = static_cast<int32_t>(Stream.GetBlockCount());
  value->UncompressedSize = Stream.GetUncompressedSize();
  value->Data.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // The caller's position in the stream is put back before the result is checked, so a failed read
  // does not move it either.
  const int64_t position = stored.GetPosition();
  stored.SetPosition(0);
  const int64_t read = size > 0 ? stored.Read(value->Data.data(), size) : 0;
  stored.SetPosition(position);
  if (read != size)
    throw EVldException(10117,
                        "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
                        {int64_t{0}, size, size, read});
  // The old value goes after the new one has been read in full, so an error above leaves the field
  // as it was.
  dropOld();
  SetHandle(record, FieldNo, AddBlob(std::move(value)));
  SetNullFlag(false, FieldNo, record);
}

// The stream works on a copy of the value, so writing to it does not reach the record.
// WriteBLOBFieldToRecordBuffer does that with the finished stream.
std::unique_ptr<TVldStream> TVldMemoryTableData::InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB,
                                                                          int32_t FieldNo,
                                                                          TVldBLOBOpenMode OpenMode) {
  TVldTableGuard lock(*this);
  const TVldFieldDef& field = BlobFieldDef(FieldNo);
  if (field.BLOBBlockSize == 0) throw EVldException(10420, "Stream block size = 0 is not allowed");
  auto data = std::make_unique<TVldTemporaryStream>(true);
  TVldBLOBDescriptor descriptor;
  descriptor.BlockSize = field.BLOBBlockSize;
  descriptor.CompressionAlgorithm = field.BLOBCompressionAlgorithm;
  descriptor.CompressionLevel = field.BLOBCompressionLevel;
  void* record = Cursor.CurrentRecordBuffer;
  // In write mode the old contents are not loaded, as they will be replaced. No buffer and a null
  // field also start empty.
  const bool empty = NewBLOB || OpenMode == bomWrite || !record || CheckNullFlag(FieldNo, record);
  if (!empty) {
    const TBlobValue* value = FindBlob(GetHandle(record, FieldNo));
    if (!value) RaiseNilPointer(err::MemBlobCopy);
    if (!value->Data.empty())
      SaveDataToStream(value->Data.data(), static_cast<int64_t>(value->Data.size()), *data, err::MemBlobCopy);
    data->SetPosition(0);
    descriptor.BlockCount = value->BlockCount;
    descriptor.UncompressedSize = value->UncompressedSize;
  }
  // False leaves the data stream with its owner here; it is handed on together with the BLOB
  // stream, which reads from it and must not outlive it.
  auto blob = std::make_unique<TVldCompressedBLOBStream>(data.get(), false, empty, descriptor);
  if (const auto& create = VldTableServices().CreateLocalBlobStream)
    return create(&Cursor, FieldNo, OpenMode, std::move(blob), std::move(data));
  return std::make_unique<TVldTableBlobStream>(FieldNo, OpenMode, std::move(blob), std::move(data));
}

// Both results are reset first, so a null field or a missing buffer answers an empty descriptor
// and no data. The bytes come out as stored, without being unpacked.
void TVldMemoryTableData::GetDirectBlobData(TVldCursor&, int32_t FieldNo, void* RecordBuffer,
                                            TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                            std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  Descriptor = {};
  Data.clear();
  BlobFieldDef(FieldNo);
  if (!RecordBuffer || CheckNullFlag(FieldNo, RecordBuffer)) return;
  const TBlobValue* value = FindBlob(GetHandle(RecordBuffer, FieldNo));
  if (!value) RaiseNilPointer(err::MemDirectBlobNil);
  Descriptor.BlockCount = value->BlockCount;
  Descriptor.UncompressedSize = value->UncompressedSize;
  Descriptor.StoredSize = static_cast<int64_t>(value->Data.size());
  Data = value->Data;
}

void TVldMemoryTableData::SetDirectBlobData(TVldCursor&, int32_t FieldNo, void* RecordBuffer,
                                            const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                            const std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  BlobFieldDef(FieldNo);
  if (!RecordBuffer) RaiseNilPointer(err::MemDirectBlobNil);
  if (!CheckNullFlag(FieldNo, RecordBuffer)) {
    const uint64_t old = GetHandle(RecordBuffer, FieldNo);
    const TBlobValue* value = FindBlob(old);
    if (value && value->OwnerSlot == -1) FreeBlob(old);
  }
  // A stored size of zero means no value, whatever Data contains.
  if (Descriptor.StoredSize == 0) {
    SetHandle(RecordBuffer, FieldNo, 0);
    SetNullFlag(true, FieldNo, RecordBuffer);
    return;
  }
  auto value = std::make_unique<TBlobValue>();
  value->BlockCount = Descriptor.BlockCount;
  value->UncompressedSize = Descriptor.UncompressedSize;
  // The shorter of the two lengths decides: with a stored size of 100 and 80 bytes of data, 80 are
  // taken, so the copy does not read past the end.
  value->Data.assign(Data.begin(), Data.begin() + std::min<int64_t>(Descriptor.StoredSize,
                                                                      static_cast<int64_t>(Data.size())));
  SetHandle(RecordBuffer, FieldNo, AddBlob(std::move(value)));
  SetNullFlag(false, FieldNo, RecordBuffer);
}

// Releases the caller's copy from GetDirectBlobData; the value in the table is not touched.
void TVldMemoryTableData::FreeDirectBlobData(TVldCursor&, int32_t, void*, std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  Data.clear();
  Data.shrink_to_fit();
}

// --- the table stream ------------------------------------------------------------------------------

void TVldMemoryTableData::SaveTableHeader(TVldStream& Stream, TVldBLOBDescriptor& Descriptor) {
  // Writes signature at 0, version at 4, record count at 12, uncompressed size at 20, block count
  // at 28, block size at 36, algorithm at 40, level at 41 and name length at 42. The name and an
  // eight-byte object counter follow, and StartPosition is set to the place right behind them.
  TVldTableGuard lock(*this);
  uint8_t header[TVldTableStreamHeader::Size] = {};
  std::memcpy(header, kSignature, 4);
  StoreDoubleLE(header + 4, TVldTableStreamHeader::Version);
  StoreInt64LE(header + 12, RecordManager ? RecordManager->GetRecordCount() : 0);
  StoreInt64LE(header + 20, Descriptor.UncompressedSize);
  StoreInt64LE(header + 28, Descriptor.BlockCount);
  StoreInt32LE(header + 36, Descriptor.BlockSize);
  header[40] = Descriptor.CompressionAlgorithm;
  header[41] = Descriptor.CompressionLevel;
  // A longer name is cut, never wrapped by its length's low byte.
  const size_t length = std::min<size_t>(TableName.size(), kMaxNameLength);
  header[42] = static_cast<uint8_t>(length);
  SaveDataToStream(header, TVldTableStreamHeader::Size, Stream, err::TableStreamWriteHeader);
  if (length > 0) SaveDataToStream(TableName.data(), static_cast<int64_t>(length), Stream, err::TableStreamWriteName);
  const auto* memory = dynamic_cast<const TVldMemoryDatabaseData*>(&DatabaseData);
  uint8_t counter[8];
  // A table outside a memory database writes 0, which raises no counter when it is loaded.
  StoreInt64LE(counter, memory ? memory->GetObjectCounter() : 0);
  SaveDataToStream(counter, 8, Stream, err::TableStreamWriteObjectCounter);
  Descriptor.StartPosition = Stream.GetPosition();
}

// Reads what SaveTableHeader writes. The name, the object counter and the caller's descriptor
// change after all checks have passed, so a refused header leaves them alone; the stream position
// has moved all the same.
void TVldMemoryTableData::LoadTableHeader(TVldStream& Stream, TVldBLOBDescriptor& Descriptor) {
  TVldTableGuard lock(*this);
  uint8_t header[TVldTableStreamHeader::Size];
  LoadDataFromStream(header, TVldTableStreamHeader::Size, Stream, err::TableStreamReadHeader);
  if (std::memcmp(header, kSignature, 4) != 0)
    throw EVldException(err::TableStreamSignatureInvalid, "Invalid file format. Found signature: '%s', expected: '%s'",
                        {std::string(reinterpret_cast<const char*>(header), 4), std::string(kSignature, 4)});
  const double version = LoadDoubleLE(header + 4);
  if (version < TVldTableStreamHeader::MinVersion)
    throw EVldException(err::TableStreamBlobVersionInvalid, "Invalid version number = %f. Should be <= %f",
                        {version, TVldTableStreamHeader::Version});
  // A version that is no number is above every version.
  if (!(version <= TVldTableStreamHeader::MaxVersion))
    throw EVldException(err::TableStreamVersionInvalid, "Invalid version number = %f. Should be <= %f",
                        {std::isnan(version) ? 0.0 : version, TVldTableStreamHeader::Version});
  const int64_t recordCount = LoadInt64LE(header + 12);
  TVldBLOBDescriptor read;
  read.UncompressedSize = LoadInt64LE(header + 20);
  read.BlockCount = LoadInt64LE(header + 28);
  read.BlockSize = LoadInt32LE(header + 36);
  read.CompressionAlgorithm = header[40];
  read.CompressionLevel = header[41];
  // Record counts and slots are 32-bit numbers in the store, so a larger count could not be loaded
  // and is refused here.
  if (recordCount < 0 || recordCount > std::numeric_limits<int32_t>::max())
    Damaged(err::TableStreamReadHeader, "record count", recordCount);
  if (read.UncompressedSize < 0) Damaged(err::TableStreamReadHeader, "uncompressed size", read.UncompressedSize);
  if (read.BlockCount < 0) Damaged(err::TableStreamReadHeader, "block count", read.BlockCount);
  if (read.BlockSize < 0) Damaged(err::TableStreamReadHeader, "block size", read.BlockSize);
  if (read.CompressionAlgorithm > acaPPM)
    Damaged(err::TableStreamReadHeader, "compression algorithm", read.CompressionAlgorithm);
  if (read.CompressionLevel > 9) Damaged(err::TableStreamReadHeader, "compression level", read.CompressionLevel);
  const uint8_t length = header[42];
  std::string name(length, '\0');
  if (length > 0) LoadDataFromStream(name.data(), length, Stream, err::TableStreamReadName);
  uint8_t counter[8];
  LoadDataFromStream(counter, 8, Stream, err::TableStreamReadObjectCounter);
  const int64_t objectCounter = LoadInt64LE(counter);
  if (objectCounter < 0 || objectCounter > std::numeric_limits<int32_t>::max())
    Damaged(err::TableStreamReadObjectCounter, "object counter", objectCounter);
  TableName = name;
  if (auto* memory = dynamic_cast<TVldMemoryDatabaseData*>(&DatabaseData))
    memory->RaiseObjectCounter(static_cast<int32_t>(objectCounter));
  read.StartPosition = Stream.GetPosition();
  Descriptor = read;
  LoadedRecordCount = recordCount;
}

// Writes the record followed by its BLOB values. In a table with BLOB fields the handles in
// RecordBuffer are replaced by stream positions, so the caller must pass a copy it does not need
// as a record afterwards.
void TVldMemoryTableData::SaveRecordToStream(void* RecordBuffer, TVldStream& Stream) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::TableStreamSaveRecord);
  const int32_t size = RecordManager->GetRecordSize();
  if (!HasBlobFields()) {
    SaveDataToStream(RecordBuffer, size, Stream, err::TableStreamSaveRecord);
    return;
  }
  struct TPending {
    uint8_t Header[kBlobHeaderSize];
    const TBlobValue* Value;
  };
  // Remembers each value, because its handle is overwritten before the value is written.
  std::vector<TPending> pending;
  // The positions are worked out before anything is written. A record of 100 bytes at position
  // 1000 with values of 50 and 30 bytes puts the first at 1100 and the second at 1100 + 20 + 50 =
  // 1170.
  int64_t position = Stream.GetPosition() + size;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (!IsBlobField(i) || CheckNullFlag(i, RecordBuffer)) continue;
    const TBlobValue* value = FindBlob(GetHandle(RecordBuffer, i));
    if (!value) RaiseNilPointer(10196);
    TPending item{};
    item.Value = value;
    StoreUInt32LE(item.Header, static_cast<uint32_t>(value->BlockCount));
    StoreInt64LE(item.Header + 4, value->UncompressedSize);
    StoreInt64LE(item.Header + 12, static_cast<int64_t>(value->Data.size()));
    pending.push_back(item);
    SetHandle(RecordBuffer, i, static_cast<uint64_t>(position));
    position += kBlobHeaderSize + static_cast<int64_t>(value->Data.size());
  }
  SaveDataToStream(RecordBuffer, size, Stream, err::TableStreamWriteRecord);
  for (const TPending& item : pending) {
    SaveDataToStream(item.Header, kBlobHeaderSize, Stream, err::TableStreamWriteBlobHeader);
    if (!item.Value->Data.empty())
      SaveDataToStream(item.Value->Data.data(), static_cast<int64_t>(item.Value->Data.size()), Stream,
                       err::TableStreamWriteBlobData);
  }
}

// Reads a record and turns the stream positions in its BLOB fields into handles of new values. On
// success the stream stands behind the last value read, which is where SaveRecordToStream put the
// next record.
void TVldMemoryTableData::LoadRecordFromStream(void* RecordBuffer, TVldStream& Stream) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::TableStreamLoadRecord);
  const int32_t size = RecordManager->GetRecordSize();
  LoadDataFromStream(RecordBuffer, size, Stream, err::TableStreamLoadRecord);
  auto* record = static_cast<uint8_t*>(RecordBuffer);
  TerminateTexts(FieldManager->GetFieldDefs(), record);
  if (!HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  // The values added so far, so that they can be freed if a later field fails; nothing else would
  // refer to them.
  std::vector<std::pair<int32_t, uint64_t>> loaded;
  try {
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBlobField(i) || CheckNullFlag(i, record)) continue;
      const auto position = static_cast<int64_t>(GetHandle(record, i));
      // Cleared first: a failure below must not leave a stream position
      // standing where a handle is expected.
      SetHandle(record, i, 0);
      SetNullFlag(true, i, record);
      // A whole header must fit behind the position: in a stream of 500 bytes, 480 is the last
      // position accepted.
      if (position < 0 || position > Stream.GetSize() - kBlobHeaderSize)
        Damaged(err::TableStreamBlobPosition, "BLOB position", position);
      SetStreamPosition(Stream, err::TableStreamBlobPosition, position);
      uint8_t header[kBlobHeaderSize];
      LoadDataFromStream(header, kBlobHeaderSize, Stream, err::TableStreamReadBlobHeader);
      auto value = std::make_unique<TBlobValue>();
      value->BlockCount = static_cast<int32_t>(LoadUInt32LE(header));
      value->UncompressedSize = LoadInt64LE(header + 4);
      const int64_t stored = LoadInt64LE(header + 12);
      if (value->UncompressedSize < 0) Damaged(err::TableStreamReadBlobHeader, "BLOB size", value->UncompressedSize);
      // Compared with what the stream can still supply before the buffer is sized, so a damaged
      // length cannot ask for a huge allocation.
      if (stored < 0 || stored > Remaining(Stream)) Damaged(err::TableStreamReadBlobData, "BLOB stored size", stored);
      value->Data.resize(static_cast<size_t>(stored));
      if (stored > 0) LoadDataFromStream(value->Data.data(), stored, Stream, err::TableStreamReadBlobData);
      const uint64_t handle = AddBlob(std::move(value));
      loaded.emplace_back(i, handle);
      SetHandle(record, i, handle);
      SetNullFlag(false, i, record);
    }
  } catch (...) {
    // No field may keep a stream position where a handle is expected.
    for (const auto& [field, handle] : loaded) FreeBlob(handle);
    // All BLOB fields become null, including those not reached yet, which still hold positions.
    // The caller gets a record that can be cleared like any other.
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBlobField(i)) continue;
      SetHandle(record, i, 0);
      SetNullFlag(true, i, record);
    }
    throw;
  }
}

}  // namespace valdrin
