/*
 * Stores temporary tables: their index pages, records and BLOB values, held in memory up to a
 * share of the free memory and in temporary files beyond it. A record is found by its number
 * alone, which is its place in one memory block or, past the limit, in a spill file that is filled
 * through a small write buffer; BLOB values are appended to a stream and the record keeps their
 * position. The table object ties these stores together under the table lock. Inserts made outside
 * a transaction leave their index pages pending for one session, and these must be applied before
 * another session reads or a transaction's work begins, so that a rollback cannot reach them.
 */
#include "valdrin/storage/vldtempengine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>

#include "platform/tempfiles.h"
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

// Bytes that one store may hold in memory. Zero or less means that the share is worked out from
// the free memory.
int64_t VldTemporaryMemoryLimit = 0;

// With 800,000,000 bytes free the answer is 80,000,000. The page and record managers ask once,
// when they are built, so a later change moves no existing table's limit.
int64_t VldTemporaryMemoryBudget() {
  if (VldTemporaryMemoryLimit > 0) return VldTemporaryMemoryLimit;
  return MemoryManager().GetFreeMemorySize() / 10;
}

namespace {

// Block count (4 bytes), uncompressed size (8) and stored size (8), written in that order before
// the value's stored bytes.
constexpr int32_t kBlobHeaderSize = 20;

// A missing cursor or a cursor without a session counts as outside any transaction, so work done
// for it is applied at once.
bool InTransactionOf(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session && Cursor->Session->InTransaction;
}

// The error names the temporary directory, since a file that could not be created has no name to
// report. The stream takes the file over.
std::unique_ptr<TVldStream> NewSpillFile() {
  platform::File file = platform::CreateTempFile("VLD", ".tmp", true);
  if (!file.IsOpen())
    throw EVldException(err::FileStreamFailed, "Cannot create file. FileName = %s", {platform::TempDirectory()});
  return std::make_unique<TVldFileStream>(std::move(file), true);
}

// Record blocks of temporary tables that went, kept for the next ones: a
// query's result is made, read and dropped again and again, and the
// system hands freed large blocks back, so that every run would touch
// fresh pages (a page fault each) for its rows. At most kRecycledBlocks
// blocks and kRecycledBytes bytes are kept; a block taken is the smallest
// that holds what is asked. What is kept stays with the process beyond
// its page cache whatever the statements after it do, so it is bounded
// low: a larger block goes back to the system, since filling its rows
// costs far more than the page faults of a fresh one.
class TVldRecycledBlocks {
public:
  // Never destroyed: a table freed by a static object at exit still
  // gives its block back.
  static TVldRecycledBlocks& Get() {
    // The language makes the first call initialise this once even when two threads arrive
    // together; the lock inside covers only the use of the blocks.
    static TVldRecycledBlocks* const blocks = new TVldRecycledBlocks;
    return *blocks;
  }
  // A block of at least Bytes (its size in Size), else null.
  void* Take(size_t Bytes, size_t& Size) {
    std::lock_guard<std::mutex> guard(FLock);
    TBlock* best = nullptr;
    // With blocks of 1, 4 and 8 MB kept, a request for 3 MB gets the 4 MB one and leaves the
    // largest for a larger request.
    for (TBlock& block : FBlocks)
      if (block.Data && block.Size >= Bytes && (!best || block.Size < best->Size)) best = &block;
    if (!best) return nullptr;
    void* data = best->Data;
    // Pointer and size are copied out before the slot is cleared. From then on the block belongs
    // to the caller, who must free it or give it back, and FBytes no longer counts it.
    Size = best->Size;
    FBytes -= best->Size;
    *best = TBlock{};
    return data;
  }
  // Keeps Data (of Size bytes, from malloc) or frees it.
  void Give(void* Data, size_t Size) {
    if (!Data) return;
    {
      // The lock ends with this scope, so a block that is not kept is freed without holding up
      // other threads.
      std::lock_guard<std::mutex> guard(FLock);
      // A block above the whole allowance is turned away before the loop, or it would push out
      // kept blocks and still not fit.
      if (Size <= kRecycledBytes) {
        // The smallest blocks leave first to make room.
        while (FBytes + Size > kRecycledBytes || std::none_of(std::begin(FBlocks), std::end(FBlocks), Empty)) {
          // Example with 2, 3, 5 and 6 MB kept and 4 MB offered: 16 + 4 is too much, so the 2
          // goes; 14 + 4 still is, so the 3 goes; 11 + 4 fits, and a slot is free.
          TBlock* smallest = nullptr;
          for (TBlock& block : FBlocks)
            if (block.Data && (!smallest || block.Size < smallest->Size)) smallest = &block;
          // A kept block at least as large as the new one is worth more, so the new one gives way.
          // The loop can end here with the bytes or the slots still full.
          if (!smallest || smallest->Size >= Size) break;
          std::free(smallest->Data);
          FBytes -= smallest->Size;
          *smallest = TBlock{};
        }
        // Tested again because the loop may have broken off early. If the bytes fit but no slot is
        // empty, the search below finds none and the block falls through to the free.
        if (FBytes + Size <= kRecycledBytes)
          for (TBlock& block : FBlocks)
            if (!block.Data) {
              block = {Data, Size};
              FBytes += Size;
              return;
            }
      }
    }
    std::free(Data);
  }

private:
  static constexpr size_t kRecycledBlocks = 4;
  // 16 * 1,048,576 = 16,777,216 bytes, for all kept blocks together as well as for a single one.
  static constexpr size_t kRecycledBytes = size_t{16} << 20;
  struct TBlock {
    void* Data = nullptr;
    size_t Size = 0;
  };
  // The null pointer alone marks a free slot; taking or evicting a block resets the whole entry.
  static bool Empty(const TBlock& Block) { return !Block.Data; }
  // Guards the slots and FBytes together. Tables of different sessions share them, and the table
  // locks do not cover that.
  std::mutex FLock;
  TBlock FBlocks[kRecycledBlocks];
  // Sum of the sizes in the occupied slots. Every change of a slot must change it too, or the
  // limit drifts.
  size_t FBytes = 0;
};

}  // namespace

// --- TVldTemporaryPageManager ------------------------------------------------------------------

TVldTemporaryPageManager::TVldTemporaryPageManager(bool InMemoryOnly)
    : MemoryPageLimit(static_cast<int32_t>(std::min<int64_t>(VldTemporaryMemoryBudget() / kPageSize, INT32_MAX))),
      MemoryPages(std::make_unique<TVldMemoryPageManager>()),
      InMemoryOnly(InMemoryOnly) {
  SetPageSizes(kPageSize, 0);
}

TVldTemporaryPageManager::~TVldTemporaryPageManager() = default;

// A number past the end of the bitmap counts as not allocated, so the range is tested before the
// bit. Code lets reads and writes report different errors.
void TVldTemporaryPageManager::CheckAllocated(int32_t PageNo, int32_t Code) const {
  if (PageNo < 0 || PageNo >= Allocated.GetBitCount() || !Allocated.GetBit(PageNo))
    throw EVldException(Code, "Page allocation not released");
}

// Made on first need, so a table that stays within its limit opens no file.
void TVldTemporaryPageManager::CreateSpillFile() {
  if (!SpillFile) SpillFile = NewSpillFile();
}

// Below the limit the memory store picks the number, which may be a freed one. Once the high-water
// mark reaches the limit, pages are numbered at the end and live in the file: with limit and mark
// at 100 the next page is 100 and the mark becomes 101.
void TVldTemporaryPageManager::InternalAddPage(TVldPage* Page) {
  int32_t pageNo;
  if (!InMemoryOnly && HighWaterMark >= MemoryPageLimit) {
    pageNo = HighWaterMark++;
    CreateSpillFile();
    // Pages lie in the file at page number times page size, so the room for the numbers held in
    // memory stays unused at its front. The product is taken in 64 bits because it can pass 2 GB.
    const int64_t needed = int64_t{kPageSize} * HighWaterMark;
    // Half as much again is added so that the file is not resized for every page: a mark of 101
    // leaves room for about 151 pages.
    if (SpillFile->GetSize() < needed) SpillFile->SetSize(needed + needed / 2);
    // A spilled page has no copy in the memory store to point into, so a borrowed buffer is let go
    // and the page gets one of its own.
    if (!Page->PageBuffer || !Page->OwnBuffer) Page->SetPageBuffer(nullptr, false);
    if (!Page->PageBuffer) Page->AllocPageBuffer();
    Page->PageNo = pageNo;
  } else {
    MemoryPages->InternalAddPage(Page);
    pageNo = Page->PageNo;
    // The maximum is needed because the memory store may answer with a reused number below the
    // mark, and the mark must not go back.
    HighWaterMark = std::max(HighWaterMark, pageNo + 1);
  }
  // Doubling keeps resizes rare: page 64 in a bitmap of 64 bits makes it 128. The other operand
  // covers the empty bitmap, where doubling gives 0.
  if (pageNo >= Allocated.GetBitCount()) Allocated.SetSize(std::max(pageNo + 1, Allocated.GetBitCount() * 2));
  Allocated.SetBit(pageNo, true);
  ++PageCount;
}

// A page that is not allocated is passed over without an error, unlike in reads and writes, so
// removing one twice lowers the count once.
void TVldTemporaryPageManager::InternalRemovePage(int32_t PageNo) {
  if (PageNo < 0 || PageNo >= Allocated.GetBitCount() || !Allocated.GetBit(PageNo)) return;
  --PageCount;
  Allocated.SetBit(PageNo, false);
  // A spilled page number is not used again; a page in memory is.
  if (InMemory(PageNo)) MemoryPages->InternalRemovePage(PageNo);
}

bool TVldTemporaryPageManager::InternalReadPage(TVldPage* Page) {
  CheckAllocated(Page->PageNo, err::TempPageRead);
  if (InMemory(Page->PageNo)) return MemoryPages->InternalReadPage(Page);
  // Adding the first spilled page creates the file, so a spilled number without a file means that
  // the state is broken, not that the page is empty.
  if (!SpillFile) throw EVldException(30482, "Invalid pointer");
  // The read fills the buffer in place, so it must not go into one that the page only borrows.
  if (!Page->PageBuffer || !Page->OwnBuffer) {
    Page->SetPageBuffer(nullptr, false);
    Page->AllocPageBuffer();
  }
  SetStreamPosition(*SpillFile, err::TempPageRead, int64_t{Page->PageNo} * kPageSize);
  LoadDataFromStream(Page->PageBuffer, kPageSize, *SpillFile, err::TempPageRead);
  return true;
}

void TVldTemporaryPageManager::InternalWritePage(TVldPage* Page) {
  CheckAllocated(Page->PageNo, err::TempPageWrite);
  if (InMemory(Page->PageNo)) {
    MemoryPages->InternalWritePage(Page);
    return;
  }
  // Does nothing when the file exists, as it does once a page has been added beyond the limit.
  CreateSpillFile();
  SetStreamPosition(*SpillFile, err::TempPageWrite, int64_t{Page->PageNo} * kPageSize);
  SaveDataToStream(Page->PageBuffer, kPageSize, *SpillFile, err::TempPageWrite);
}

// --- TVldTemporaryRecordManager -----------------------------------------------------------------

TVldTemporaryRecordManager::TVldTemporaryRecordManager(int32_t Size, int32_t WriteBufferCount, int32_t Step,
                                                       bool MemoryOnly)
    : WriteBufferRecords(std::max(WriteBufferCount, 1)),
      MemoryLimit(Size > 0 ? VldTemporaryMemoryBudget() / Size : 0),
      GrowthStep(std::max(Step, 1)),
      InMemoryOnly(MemoryOnly) {
  // The initialisers run before this check, which is why the one for MemoryLimit tests Size itself
  // before it divides.
  if (Size <= 0) throw EVldException(err::TempRecordSizeInvalid, "Invalid record size = %d", {int64_t{Size}});
  RecordSize = Size;
  // Allocated in full at once, whether or not the table ever spills: 10 records of 100 bytes take
  // 1,000 bytes.
  WriteBuffer.resize(static_cast<size_t>(WriteBufferRecords) * static_cast<size_t>(RecordSize));
}

TVldTemporaryRecordManager::~TVldTemporaryRecordManager() { ReleaseMemory(); }

// Offers the block for reuse instead of freeing it. Callers that still need the records must copy
// them out first.
void TVldTemporaryRecordManager::ReleaseMemory() {
  if (!Memory) return;
  // This can be less than was allocated, as capacities are rounded down to whole records and
  // capped at the limit, but not more. The next taker therefore cannot be promised room that the
  // block lacks.
  const size_t bytes = static_cast<size_t>(MemoryCapacity) * static_cast<size_t>(RecordSize);
  TVldRecycledBlocks::Get().Give(Memory.release(), bytes);
  MemoryCapacity = 0;
}

// PageNo carries the low 32 bits and ItemNo the next 16: PageNo 5 with ItemNo 1 is 4,294,967,301.
// Going through uint32_t keeps a negative PageNo from spreading its sign over the upper bits.
int64_t TVldTemporaryRecordManager::RecordNumber(const TVldPageItemID& RecordID) {
  return int64_t{static_cast<uint32_t>(RecordID.PageNo)} | (int64_t{RecordID.ItemNo} << 32);
}

// The inverse of RecordNumber. From number 2,147,483,648 on PageNo comes out negative, and still
// converts back to the same number.
TVldPageItemID TVldTemporaryRecordManager::RecordIDOf(int64_t RecNo) {
  return {static_cast<int32_t>(static_cast<uint32_t>(RecNo)), static_cast<uint16_t>(RecNo >> 32)};
}

// Numbering starts again at 0, so record IDs handed out earlier now name nothing or a newer
// record. The write buffer keeps its allocation and only its count is reset.
void TVldTemporaryRecordManager::Empty(int32_t) {
  RecordCount = 0;
  RecordsInMemory = 0;
  RecordsInWriteBuffer = 0;
  ReleaseMemory();
  SpillFile.reset();
  // Views stamped before the emptying must see that the table changed.
  ++ChangeCounter;
}

// Writes out the buffered records, which are the last ones counted. It must run before a new
// record is counted, since the position is worked out from RecordCount.
void TVldTemporaryRecordManager::SaveTempPage() {
  if (RecordsInWriteBuffer == 0) return;
  if (RecordsInWriteBuffer > WriteBufferRecords)
    throw EVldException(10126, "Invalid record count = %d. Limit is %d",
                        {int64_t{RecordsInWriteBuffer}, int64_t{WriteBufferRecords}});
  // The file starts with record number MemoryLimit. With a limit of 1000, 1030 records and 10 of
  // them buffered, the first buffered record is 1020 and goes to place 20.
  const int64_t position = (RecordCount - MemoryLimit - RecordsInWriteBuffer) * RecordSize;
  SetStreamPosition(*SpillFile, 10128, position);
  const int64_t bytes = int64_t{RecordsInWriteBuffer} * RecordSize;
  if (SpillFile->Write(WriteBuffer.data(), bytes) != bytes) throw EVldException(10125, "Error writing to stream");
  // Reset only after the whole write succeeded, so that after a failure the records are still in
  // the buffer and the next call writes them to the same place.
  RecordsInWriteBuffer = 0;
}

// Puts the record in memory while there is or can be room, else in the write buffer. Failures,
// exceptions included, are answered with false, and the counts change only after the copy, so a
// failed append adds no record.
bool TVldTemporaryRecordManager::AddRecord(int32_t, const void* RecordBuffer, TVldPageItemID& RecordID) {
  try {
    // A record ID has 48 bits, which bounds the numbers that can be given out.
    if (!RecordBuffer || RecordCount >= (int64_t{1} << 48) - 1) return false;
    bool toMemory = RecordsInMemory < MemoryCapacity;
    if (!toMemory && (InMemoryOnly || MemoryCapacity < MemoryLimit)) {
      // Whole growth steps, and at least half again what there is, so that
      // a long run of appends copies each record a bounded number of times.
      int64_t capacity = std::max({MemoryCapacity + GrowthStep, MemoryCapacity + MemoryCapacity / 2, MemoryCapacity + 1});
      // With a step of 1000, 0 grows to 1000, 1000 to 2000 and 4000 to 6000. The cap matters for
      // more than memory: reads look for number MemoryLimit and up in the file, so no such record
      // may be put in the block.
      if (!InMemoryOnly) capacity = std::min(capacity, MemoryLimit);
      if (!GrowMemory(capacity)) return false;  // the records held stay where they were
      toMemory = true;
    }
    if (toMemory) {
      // In this branch no record has spilled yet, so RecordCount is also the next free place in
      // the block.
      std::memcpy(Memory.get() + RecordCount * RecordSize, RecordBuffer, static_cast<size_t>(RecordSize));
      ++RecordsInMemory;
    } else {
      if (!SpillFile) SpillFile = NewSpillFile();
      // Spilled records go out a write buffer at a time.
      if (RecordsInWriteBuffer == WriteBufferRecords) SaveTempPage();
      std::memcpy(WriteBuffer.data() + int64_t{RecordsInWriteBuffer} * RecordSize, RecordBuffer,
                  static_cast<size_t>(RecordSize));
      ++RecordsInWriteBuffer;
    }
    // The ID is made from the count before it rises, so the first record is number 0.
    RecordID = RecordIDOf(RecordCount);
    ++RecordCount;
    // Other cursors' views and temporary indexes must see the new record.
    ++ChangeCounter;
    return true;
  } catch (...) {
    return false;
  }
}

// Makes room for at least Capacity records, from a kept block or by enlarging the present one. On
// false the old block and its capacity are untouched.
bool TVldTemporaryRecordManager::GrowMemory(int64_t Capacity) {
  // Only the records in use are copied to a kept block, not the unused room behind them.
  const size_t held = static_cast<size_t>(RecordsInMemory) * static_cast<size_t>(RecordSize);
  size_t size = 0;
  if (void* kept = TVldRecycledBlocks::Get().Take(static_cast<size_t>(Capacity) * static_cast<size_t>(RecordSize), size)) {
    // A kept block as large as the room asked for (or larger: all of it
    // is room, up to the limit).
    if (held > 0) std::memcpy(kept, Memory.get(), held);
    // Must follow the copy, because it gives the old block away. It also sets the capacity to 0,
    // which the end of the method puts right.
    ReleaseMemory();
    Memory.reset(static_cast<uint8_t*>(kept));
    // A request for 1,000 records of 100 bytes that gets a block of 250,000 bytes has room for
    // 2,500, before the cap.
    Capacity = static_cast<int64_t>(size / static_cast<size_t>(RecordSize));
    if (!InMemoryOnly) Capacity = std::min(Capacity, MemoryLimit);
  } else {
    void* grown = std::realloc(Memory.get(), static_cast<size_t>(Capacity) * static_cast<size_t>(RecordSize));
    // When realloc fails the old block is still valid and still owned. When it succeeds it has
    // dealt with the old pointer itself, so that pointer is released below without being freed a
    // second time.
    if (!grown) return false;
    (void)Memory.release();
    Memory.reset(static_cast<uint8_t*>(grown));
  }
  MemoryCapacity = Capacity;
  return true;
}

// Count is the total wanted, not an addition. Once records have spilled the block is at its limit,
// and there is nothing to reserve.
void TVldTemporaryRecordManager::ReserveRecords(int64_t Count) {
  if (!InMemoryOnly) Count = std::min(Count, MemoryLimit);
  if (Count <= MemoryCapacity || RecordsInMemory != RecordCount) return;
  // Guards the byte count that GrowMemory works out: a product that wrapped round would get a
  // small block recorded as a large one.
  if (static_cast<uint64_t>(Count) > std::numeric_limits<size_t>::max() / static_cast<size_t>(RecordSize)) return;
  try {
    GrowMemory(Count);
  } catch (...) {
    // Only a hint: the appends grow the block as they need.
  }
}

// Copies or takes over all records of Source as one block, which needs both stores to lie wholly
// in memory and to have records of one size. False leaves both as they were. Source is emptied
// only when its block is taken.
bool TVldTemporaryRecordManager::AppendRecordsOf(TVldTemporaryRecordManager& Source, bool TakeSource) {
  if (&Source == this || Source.RecordSize != RecordSize || Source.RecordsInMemory != Source.RecordCount ||
      RecordsInMemory != RecordCount)
    return false;
  const int64_t count = Source.RecordCount;
  if (count == 0) return true;
  const int64_t needed = RecordCount + count;
  // The total must fit within the limit too, since this path writes nothing to the spill file.
  if (needed >= (int64_t{1} << 48) - 1 || (!InMemoryOnly && needed > MemoryLimit)) return false;
  // Only an empty store can take the other's block; with records of its own it copies, even when
  // TakeSource is set.
  if (TakeSource && RecordCount == 0) {
    // The blocks change hands: no copy, and none of this one's pages
    // touched for the first time.
    std::swap(Memory, Source.Memory);
    std::swap(MemoryCapacity, Source.MemoryCapacity);
    // The stores may have different limits. A capacity above a store's own limit would let appends
    // put records in memory that reads then look for in the file.
    if (!InMemoryOnly) MemoryCapacity = std::min(MemoryCapacity, MemoryLimit);
    if (!Source.InMemoryOnly) Source.MemoryCapacity = std::min(Source.MemoryCapacity, Source.MemoryLimit);
    RecordsInMemory = RecordCount = count;
    Source.RecordsInMemory = Source.RecordCount = 0;
    ++ChangeCounter;
    // Source lost its records, so views of it must notice a change as well.
    ++Source.ChangeCounter;
    return true;
  }
  try {
    // Grows to exactly what is needed, without the extra half that single appends add. The order
    // of copy, release and reset is that of GrowMemory.
    if (needed > MemoryCapacity) {
      const size_t held = static_cast<size_t>(RecordsInMemory) * static_cast<size_t>(RecordSize);
      const size_t bytes = static_cast<size_t>(needed) * static_cast<size_t>(RecordSize);
      size_t size = 0;
      int64_t capacity = needed;
      if (void* kept = TVldRecycledBlocks::Get().Take(bytes, size)) {
        if (held > 0) std::memcpy(kept, Memory.get(), held);
        ReleaseMemory();
        Memory.reset(static_cast<uint8_t*>(kept));
        capacity = static_cast<int64_t>(size / static_cast<size_t>(RecordSize));
        if (!InMemoryOnly) capacity = std::min(capacity, MemoryLimit);
      } else {
        void* grown = std::realloc(Memory.get(), bytes);
        if (!grown) return false;  // the records held stay where they were
        (void)Memory.release();
        Memory.reset(static_cast<uint8_t*>(grown));
      }
      MemoryCapacity = capacity;
    }
  } catch (...) {
    return false;
  }
  // The records go in behind those held, so their new numbers are their old ones plus the count
  // before.
  std::memcpy(Memory.get() + RecordCount * RecordSize, Source.Memory.get(),
              static_cast<size_t>(count) * static_cast<size_t>(RecordSize));
  RecordsInMemory += count;
  RecordCount += count;
  // Other cursors' views must see the new records.
  ++ChangeCounter;
  return true;
}

// Order[i] is the present number of the record that is to stand at place i: A, B, C with {2, 0, 1}
// becomes C, A, B. It works in place, with one record set aside.
bool TVldTemporaryRecordManager::ReorderRecords(const std::vector<uint32_t>& Order) {
  if (RecordsInMemory != RecordCount || static_cast<int64_t>(Order.size()) != RecordCount ||
      RecordCount >= int64_t{UINT32_MAX})
    return false;
  if (RecordCount == 0) return true;
  const size_t count = Order.size(), size = static_cast<size_t>(RecordSize);
  // Every number once, or nothing moves.
  std::vector<bool> placed(count);
  // As many entries as records, each in range and none twice, make a full permutation. Checking
  // this first keeps the loop below from running past the block or losing a record.
  for (uint32_t from : Order) {
    if (from >= count || placed[from]) return false;
    placed[from] = true;
  }
  // Each cycle of the permutation in turn: the record of its first place
  // waits aside while the others move down the cycle.
  std::fill(placed.begin(), placed.end(), false);
  std::vector<uint8_t> held(size);
  uint8_t* const records = Memory.get();
  for (size_t start = 0; start < count; ++start) {
    // Places already filled by an earlier cycle, and records that stay where they are, need no
    // move.
    if (placed[start] || Order[start] == start) continue;
    std::memcpy(held.data(), records + start * size, size);
    size_t at = start;
    for (;;) {
      placed[at] = true;
      const size_t from = Order[at];
      // The cycle is closed. In the example A waits aside, C goes to place 0, B to place 2, and
      // place 1 then asks for the record from the start, which is A.
      if (from == start) {
        std::memcpy(records + at * size, held.data(), size);
        break;
      }
      std::memcpy(records + at * size, records + from * size, size);
      at = from;
    }
  }
  // Other cursors' views must see the records moved.
  ++ChangeCounter;
  return true;
}

// Records here are only appended. Changing one is refused with false, as is deleting one, so a
// number keeps its record until the store is emptied, taken over or reordered.
bool TVldTemporaryRecordManager::UpdateRecord(int32_t, const void*, const TVldPageItemID&) { return false; }

bool TVldTemporaryRecordManager::DeleteRecord(int32_t, TVldPageItemID&) { return false; }

// The limit, not the number of records in memory, decides where a record is looked for, which
// matches where appends put it.
void TVldTemporaryRecordManager::ReadRecord(void* Buffer, int64_t RecNo) {
  if (RecNo < 0 || RecNo >= RecordCount) throw EVldException(err::TempRecordRetrieve, "Error retrieving record");
  if (!InMemoryOnly && RecNo >= MemoryLimit) {
    // The record may still be in the write buffer, so the buffer goes to the file first. With a
    // limit of 1000, record 1020 is then read from place 20.
    SaveTempPage();
    const int64_t position = (RecNo - MemoryLimit) * RecordSize;
    SetStreamPosition(*SpillFile, 10129, position);
    LoadDataFromStream(Buffer, RecordSize, *SpillFile, err::TempRecordRead);
    return;
  }
  if (RecNo >= RecordsInMemory) throw EVldException(err::TempRecordRetrieve, "Error retrieving record");
  std::memcpy(Buffer, Memory.get() + RecNo * RecordSize, static_cast<size_t>(RecordSize));
}

// Works out the record number that the move leads to, reads it when a buffer is given, and then
// moves Info. An empty store answers end of file whatever the mode.
void TVldTemporaryRecordManager::GetRecordBuffer(int32_t, TVldNavigationInfo& Info) {
  if (RecordCount == 0) {
    Info.GetRecordResult = grrEOF;
    return;
  }
  int64_t target = -1;
  // Outside the records there is no current one. A step further out stays there, and a step
  // inwards lands on the first or the last record.
  if (Info.BeforeFirst || Info.AfterLast) {
    const bool first = Info.BeforeFirst;
    if (Info.GetRecordMode == grmCurrent) {
      Info.GetRecordResult = grrError;
      return;
    }
    if (Info.GetRecordMode == (first ? grmPrior : grmNext)) {
      Info.GetRecordResult = first ? grrBOF : grrEOF;
      return;
    }
    target = first ? 0 : RecordCount - 1;
  } else {
    const int64_t n = RecordNumber(Info.RecordID);
    switch (Info.GetRecordMode) {
      case grmCurrent:
        // The ID can be older than an emptying, so a number beyond the records is possible and is
        // reported as an error.
        if (n >= RecordCount) {
          Info.GetRecordResult = grrError;
          return;
        }
        target = n;
        break;
      case grmNext:
        if (n + 1 >= RecordCount) {
          Info.GetRecordResult = grrEOF;
          return;
        }
        target = n + 1;
        break;
      case grmPrior:
        // A number equal to the count is let through and leads to the last record; one beyond that
        // answers as the beginning does.
        if (n <= 0 || n > RecordCount) {
          Info.GetRecordResult = grrBOF;
          return;
        }
        target = n - 1;
        break;
    }
  }
  // Read before Info changes, so that a read that throws leaves the position where it was.
  if (Info.RecordBuffer) ReadRecord(Info.RecordBuffer, target);
  Info.RecordID = RecordIDOf(target);
  Info.BeforeFirst = false;
  Info.AfterLast = false;
  Info.GetRecordResult = grrOK;
}

// Compares the joined numbers, since ItemNo is the upper part and comparing PageNo first would
// give the wrong order. The result is the order of the records in the store.
int TVldTemporaryRecordManager::CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) {
  const int64_t a = RecordNumber(ID1);
  const int64_t b = RecordNumber(ID2);
  return a == b ? 0 : (a > b ? 1 : -1);
}

// Counts from 1, so record number 0 answers 1, and an ID beyond the records answers -1.
int64_t TVldTemporaryRecordManager::GetApproximateRecNo(int32_t, const TVldPageItemID& RecordID) {
  const int64_t n = RecordNumber(RecordID);
  return n < RecordCount ? n + 1 : -1;
}

// --- TVldTemporaryDatabaseData -----------------------------------------------------------------

TVldTemporaryDatabaseData::TVldTemporaryDatabaseData() { FileName = "TEMP"; }

TVldTableData* TVldTemporaryDatabaseData::CreateTableData(TVldCursor*, std::string_view TableName) {
  Lock();
  try {
    // Buffers 10 spilled records at a time and grows memory by at least 1000. No smart pointer
    // holds the table; DeleteTable frees it.
    auto* table = new TVldTemporaryTableData(*this, TableName, 10, 1000);  // joins the list
    Unlock();
    return table;
  } catch (...) {
    // The database lock is not scoped here, so a failed construction must release it by hand
    // before the error goes on.
    Unlock();
    throw;
  }
}

int32_t TVldTemporaryDatabaseData::GetNewObjectId() {
  Lock();
  // Copied while the lock is held, because another thread may raise the counter right after the
  // unlock.
  const int32_t id = ++ObjectCounter;
  Unlock();
  return id;
}

// --- TVldTemporaryTableData --------------------------------------------------------------------

TVldTemporaryTableData::TVldTemporaryTableData(TVldDatabaseData& Database, std::string_view Name,
                                               int32_t WriteBufferCount, int32_t Step)
    : TVldTableData(Database, Name), WriteBufferRecords(WriteBufferCount), GrowthStep(Step) {}

// An exception must not leave a destructor, so errors stop here. Virtual calls still reach this
// class's own methods, as this part of the object is alive until the body ends.
TVldTemporaryTableData::~TVldTemporaryTableData() {
  try {
    CommitPending();
    EmptyTable(nullptr);
    DeleteAllIndexes(nullptr);
    if (PageManager) PageManager->ApplyChanges(VldEngineSessionID);
  } catch (...) {
    // Memory and files that go with the object anyway.
  }
  // Outside the try, so the managers are freed even when a step before failed.
  FreeManagers();
}

TVldTemporaryRecordManager* TVldTemporaryTableData::GetTemporaryRecordManager() const {
  // Unchecked cast, valid because CreateRecordManager makes no other kind. It gives null while the
  // table has no record manager.
  return static_cast<TVldTemporaryRecordManager*>(RecordManager.get());
}

// Inside a transaction the session's own page changes stay private until the transaction ends, but
// what was pending from before is applied either way.
void TVldTemporaryTableData::Commit(TVldCursor* Cursor) {
  CommitPending();
  if (PageManager && !InTransactionOf(Cursor)) PageManager->ApplyChanges(CursorSessionID(Cursor));
}

// Applies the index pages that inserts outside a transaction left private to their session.
// Callers often hold the table lock already, so the guard must let the same thread take it again.
void TVldTemporaryTableData::CommitPending() {
  if (PendingSession == kNoPendingSession) return;
  TVldTableGuard lock(*this);
  const int32_t session = PendingSession;
  if (PageManager) PageManager->ApplyChanges(session);
  // Cleared only after the pages are applied, so that after an exception the work still counts as
  // pending.
  PendingSession = kNoPendingSession;
}

// With session 5 pending, a read by session 5 applies nothing, while a read by session 7 applies
// the pages first so that it finds the rows.
void TVldTemporaryTableData::CommitPendingFor(const TVldCursor& Reader) {
  if (PendingSession != kNoPendingSession && PendingSession != CursorSessionID(&Reader)) CommitPending();
}

int32_t TVldTemporaryTableData::PendingPageBound() const {
  // Pages waiting for their commit stay in memory whatever the engine's
  // share, so a small share commits more often.
  constexpr int32_t kMostPending = 64;
  const int32_t limit = OwnPageManager ? OwnPageManager->GetMemoryPageLimit() : 0;
  // A limit of 2 pages gives 4, 30 gives 30 and 1000 gives 64. Without a page manager of its own
  // the table gets 4.
  return std::clamp(limit, 4, kMostPending);
}

void TVldTemporaryTableData::CreateRecordManager() {
  // The record size is fixed here, so the fields must be set up first, and InMemoryStorage must
  // have its final value.
  RecordManager = std::make_unique<TVldTemporaryRecordManager>(GetRecordBufferSize(), WriteBufferRecords, GrowthStep,
                                                               InMemoryStorage);
}

void TVldTemporaryTableData::CreateFieldManager(TVldFieldDefs& FieldDefs) {
  ReplaceFieldManager();
  TVldTableData::CreateFieldManager(FieldDefs);
}

void TVldTemporaryTableData::CreateIndexManager(TVldIndexDefs& IndexDefs) {
  // The index manager is given PageManager as it stands now, so the page manager has to be in
  // place first.
  IndexManager = std::make_unique<TVldBaseIndexManager>(*this, PageManager);
  TVldTableData::CreateIndexManager(IndexDefs);
}

void TVldTemporaryTableData::CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) {
  ConstraintManager = std::make_unique<TVldBaseConstraintManager>(*this);
  TVldTableData::CreateConstraintManager(ConstraintDefs);
}

void TVldTemporaryTableData::CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                                         TVldConstraintDefs& ConstraintDefs) {
  TVldTableGuard lock(*this);
  // Checked before anything is replaced, so a refused call leaves the table as it was.
  if (FieldDefs.GetCount() == 0)
    throw EVldException(err::TempTableNoFields, "Error creating table - no fields were specified");
  if (!Cursor.TableName.empty()) TableName = Cursor.TableName;
  // The page manager, the record manager and the BLOB file are all chosen by this flag, so it is
  // set before any of them is made.
  InMemoryStorage = Cursor.InMemoryTemporaryStorage;
  // The old managers go before the page manager they may refer to is replaced.
  FreeManagers();
  OwnPageManager = std::make_unique<TVldTemporaryPageManager>(InMemoryStorage);
  PageManager = OwnPageManager.get();
  CreateFieldManager(FieldDefs);
  CreateIndexManager(IndexDefs);
  CreateConstraintManager(ConstraintDefs);
  CreateRecordManager();
  InitCursor(Cursor);
  CreateBLOBFile();
  // Comes after the record store and the cursor are set up, and the commit after it applies the
  // pages that the new indexes took.
  IndexManager->CreateIndexesByIndexDefs(&Cursor);
  Commit(&Cursor);
}

void TVldTemporaryTableData::CreateBLOBFile() {
  BlobFile.reset();
  // A table without BLOB fields has no BLOB file, so the methods for BLOB values must allow for a
  // null one.
  if (!HasBlobFields()) return;
  if (InMemoryStorage)
    BlobFile = std::make_unique<TVldMemoryStream>(nullptr, 1048576);
  else
    BlobFile = std::make_unique<TVldTemporaryStream>(false);
}

// Destroys the object itself, so the caller must not touch the table after the call, unless open
// cursors were to be ignored and some remain.
void TVldTemporaryTableData::DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) {
  TVldTableData::DeleteTable(Cursor, IgnoreOpenCursors);
  if (IgnoreOpenCursors && !Cursors.empty()) return;
  delete this;
}

// Page changes are applied at once under the engine's session, whatever session asks; the cursor
// is not used.
void TVldTemporaryTableData::EmptyTable(TVldCursor*) {
  TVldTableGuard lock(*this);
  // Pending pages are settled first, so that no session is left with private pages of indexes that
  // are about to be emptied.
  CommitPending();
  BlobFile.reset();
  // A table that was never created has no index manager and nothing to empty. The destructor can
  // come here in that state.
  if (!IndexManager) return;
  TVldTableData::EmptyTable(nullptr);
  if (RecordManager) RecordManager->Empty(VldEngineSessionID);
  if (PageManager) PageManager->ApplyChanges(VldEngineSessionID);
  CreateBLOBFile();
}

void TVldTemporaryTableData::OpenTable(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  CommitPendingFor(Cursor);
  if (!Cursor.TableName.empty()) TableName = Cursor.TableName;
  TVldTableData::OpenTable(Cursor);
}

void TVldTemporaryTableData::AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  TVldTableData::AddIndex(IndexDef, Cursor);
  Commit(&Cursor);
}

void TVldTemporaryTableData::DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) {
  TVldTableGuard lock(*this);
  TVldTableData::DeleteIndex(IndexObjectNo, Cursor);
  Commit(Cursor);
}

bool TVldTemporaryTableData::InsertRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10134);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(10135);
  return InsertRecordLocked(Cursor, CursorSessionID(&Cursor), InTransactionOf(&Cursor));
}

// Stores rows that lie Stride bytes apart and answers how many were stored, stopping at the first
// that fails. Rows stored before the failure stay.
size_t TVldTemporaryTableData::InsertRecords(TVldCursor& Cursor, const uint8_t* Rows, size_t Count, size_t Stride) {
  if (Count == 0) return 0;
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(10134);
  if (!Rows) RaiseNilPointer(10135);
  // Neither changes while the lock is held: the session and its
  // transaction belong to the caller's thread.
  const int32_t session = CursorSessionID(&Cursor);
  const bool inTransaction = InTransactionOf(&Cursor);
  size_t stored = 0;
  // Without an index or a bitmap of the cursor's view (a query's result)
  // a row is its record and the session's pending state.
  if (IndexManager->GetIndexDefs().GetCount() == 0 && !CursorBitmap(Cursor).Active) {
    // The same steps as InsertRecordLocked without the index and bitmap work. The two must be kept
    // alike in how they treat the pending session.
    for (; stored < Count; ++stored) {
      const uint8_t* row = Rows + stored * Stride;
      if (inTransaction || PendingSession != session) CommitPending();
      TVldPageItemID id;
      if (!RecordManager->AddRecord(session, row, id)) break;
      Cursor.CurrentRecordID = id;
      if (!inTransaction) PendingSession = session;
      if (!inTransaction && PageManager) {
        const TVldSessionPageInfo* info = PageManager->GetSessionInfo(session);
        if (!info) PendingSession = kNoPendingSession;
        else if (info->PrivatePages->GetCount() >= PendingPageBound()) CommitPending();
      }
    }
    // The cursor is left on the last row stored or, after a failure, on the row that failed: 5 of
    // 5 gives row 4, a stop at row 2 gives row 2. It points into the caller's memory, which must
    // outlive that use.
    Cursor.CurrentRecordBuffer = const_cast<uint8_t*>(Rows + std::min(stored, Count - 1) * Stride);
    // When nothing was stored the cursor has no new record and keeps its place before the first or
    // after the last.
    if (stored > 0) {
      Cursor.BeforeFirst = false;
      Cursor.AfterLast = false;
    }
    return stored;
  }
  for (; stored < Count; ++stored) {
    Cursor.CurrentRecordBuffer = const_cast<uint8_t*>(Rows + stored * Stride);
    if (!InsertRecordLocked(Cursor, session, inTransaction)) break;
  }
  return stored;
}

// The caller holds the table lock and has checked the record manager and the buffer. False means
// that the store refused the record, and the cursor's position has not moved.
bool TVldTemporaryTableData::InsertRecordLocked(TVldCursor& Cursor, int32_t Session, bool InTransaction) {
  // Pending appends of another session, or of this one before its
  // transaction began, are committed work and must not share its rollback.
  if (InTransaction || PendingSession != Session) CommitPending();
  TVldPageItemID id;
  if (!RecordManager->AddRecord(Session, Cursor.CurrentRecordBuffer, id)) return false;
  // The bitmap update and the index insert are handed only the cursor, so they can learn the new
  // record's ID only from it.
  Cursor.CurrentRecordID = id;
  UpdateCursorBitmapForRecord(Cursor);
  if (!InTransaction) PendingSession = Session;
  // A query's result, row after row, has no index.
  if (IndexManager->GetIndexDefs().GetCount() > 0) IndexManager->InsertRecord(Cursor);
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  if (!InTransaction && PageManager) {
    const TVldSessionPageInfo* info = PageManager->GetSessionInfo(Session);
    // A session that holds no page of the table has nothing to commit (a
    // table without an index, such as a query's result, row after row).
    if (!info) PendingSession = kNoPendingSession;
    else if (info->PrivatePages->GetCount() >= PendingPageBound()) CommitPending();
  }
  return true;
}

// Rows counts additional records, while the record manager wants a total, hence the sum.
void TVldTemporaryTableData::ReserveRecords(int64_t Rows) {
  TVldTableGuard lock(*this);
  if (auto* records = dynamic_cast<TVldTemporaryRecordManager*>(RecordManager.get()); records && Rows > 0)
    records->ReserveRecords(records->GetRecordCount() + Rows);
}

// Copies whole records as bytes, so it refuses whatever would need work per row: an index, an
// active bitmap, a transaction or a different layout. On false no record has moved.
bool TVldTemporaryTableData::AppendRecordsOf(TVldCursor& Cursor, TVldTemporaryTableData& Source, bool TakeSource) {
  if (&Source == this || InTransactionOf(&Cursor)) return false;
  // Both tables' locks, always taken in one order.
  TVldTemporaryTableData& first = std::less<>()(this, &Source) ? *this : Source;
  TVldTemporaryTableData& second = &first == this ? Source : *this;
  TVldTableGuard firstLock(first);
  TVldTableGuard secondLock(second);
  auto* records = dynamic_cast<TVldTemporaryRecordManager*>(RecordManager.get());
  auto* sourceRecords = dynamic_cast<TVldTemporaryRecordManager*>(Source.RecordManager.get());
  if (!records || !sourceRecords || !FieldManager || !Source.FieldManager || !IndexManager ||
      IndexManager->GetIndexDefs().GetCount() > 0 || CursorBitmap(Cursor).Active)
    return false;
  const TVldFieldDefs& fields = FieldManager->GetFieldDefs();
  const TVldFieldDefs& sourceFields = Source.FieldManager->GetFieldDefs();
  if (fields.GetCount() != sourceFields.GetCount()) return false;
  for (int32_t i = 0; i < fields.GetCount(); ++i) {
    const TVldFieldDef& a = *fields.GetFieldDef(i);
    const TVldFieldDef& b = *sourceFields.GetFieldDef(i);
    // Type, offset and size must agree field by field, since nothing is converted. A BLOB field
    // holds a position in the source's own BLOB file, which means nothing in this table.
    if (a.BaseType != b.BaseType || IsBLOBFieldType(a.BaseType) || a.MemoryOffset != b.MemoryOffset ||
        a.MemorySize != b.MemorySize)
      return false;
  }
  const int32_t session = CursorSessionID(&Cursor);
  if (PendingSession != session) CommitPending();
  const int64_t before = records->GetRecordCount();
  // Records taken from a table with an index would leave its entries
  // behind.
  const bool take = TakeSource && Source.IndexManager && Source.IndexManager->GetIndexDefs().GetCount() == 0;
  if (!records->AppendRecordsOf(*sourceRecords, take)) return false;
  // An empty source succeeds without adding anything, and the cursor then stays where it is.
  if (records->GetRecordCount() > before) {
    Cursor.CurrentRecordID = TVldTemporaryRecordManager::RecordIDOf(records->GetRecordCount() - 1);
    Cursor.BeforeFirst = false;
    Cursor.AfterLast = false;
  }
  return true;
}

// Gives direct access to the records when store order is the cursor's whole view. The lock ends
// with the call: it makes pointer and count agree, but the caller must finish before anything
// changes the records.
const uint8_t* TVldTemporaryTableData::HeldRecords(TVldCursor& Cursor, size_t& Count, size_t& RecordSize) {
  TVldTableGuard lock(*this);
  Count = 0;
  RecordSize = 0;
  TVldTemporaryRecordManager* records = GetTemporaryRecordManager();
  if (!records || !IndexManager || IndexManager->GetIndexDefs().GetCount() > 0 || CursorBitmap(Cursor).Active)
    return nullptr;
  const uint8_t* held = records->HeldRecords();
  if (!held) return nullptr;
  Count = static_cast<size_t>(records->GetRecordCount());
  RecordSize = static_cast<size_t>(records->GetRecordSize());
  return held;
}

bool TVldTemporaryTableData::ReorderRecords(TVldCursor& Cursor, const std::vector<uint32_t>& Order) {
  TVldTableGuard lock(*this);
  TVldTemporaryRecordManager* records = GetTemporaryRecordManager();
  // Indexes and bitmaps refer to records by number, and a reorder gives the numbers to other
  // records. The cursor's own ID is not adjusted either.
  if (!records || !IndexManager || IndexManager->GetIndexDefs().GetCount() > 0 || CursorBitmap(Cursor).Active)
    return false;
  return records->ReorderRecords(Order);
}

void TVldTemporaryTableData::CloseTable(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  CommitPending();
  TVldTableData::CloseTable(Cursor);
}

void TVldTemporaryTableData::ApplyChanges(int32_t Session, bool InTransaction) {
  TVldTableGuard lock(*this);
  CommitPending();
  TVldTableData::ApplyChanges(Session, InTransaction);
}

// What is pending was inserted outside a transaction and counts as done. Applying it first keeps
// the cancel, like the rollback below, from dropping those pages.
void TVldTemporaryTableData::CancelChanges(int32_t Session, bool InTransaction) {
  TVldTableGuard lock(*this);
  CommitPending();
  TVldTableData::CancelChanges(Session, InTransaction);
}

void TVldTemporaryTableData::Rollback(int32_t SessionID) {
  TVldTableGuard lock(*this);
  CommitPending();
  TVldTableData::Rollback(SessionID);
}

TVldGetRecordResult TVldTemporaryTableData::GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  TVldTableGuard lock(*this);
  CommitPendingFor(Cursor);
  // A result read through in store order, every record in view, steps by
  // the record number alone.
  if (Mode == grmNext && Cursor.CurrentIndexID == -1 && !Cursor.BeforeFirst && !Cursor.AfterLast &&
      Cursor.CurrentRecordBuffer && !Cursor.IsViewRestricted() && RecordManager)
    return GetTemporaryRecordManager()->ReadNextRecord(Cursor.CurrentRecordID, Cursor.CurrentRecordBuffer) ? grrOK
                                                                                                            : grrEOF;
  return TVldTableData::GetRecordBuffer(Cursor, Mode);
}

// Reads up to Max following records without moving the cursor, and answers how many were read;
// IDs[i] belongs to Buffers[i].
size_t TVldTemporaryTableData::ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers,
                                             size_t Max) {
  TVldTableGuard lock(*this);
  CommitPendingFor(Cursor);
  // A result read through in store order, every record in view: the
  // records GetRecordBuffer's grmNext would step to, by their numbers.
  if (Cursor.CurrentIndexID == -1 && !Cursor.BeforeFirst && !Cursor.AfterLast && !Cursor.IsViewRestricted() &&
      RecordManager) {
    if (!IDs || !Buffers) return 0;
    TVldTemporaryRecordManager& records = *GetTemporaryRecordManager();
    // A copy is stepped along, because the cursor must stay on its present record.
    TVldPageItemID id = Cursor.CurrentRecordID;
    size_t count = 0;
    try {
      while (count < Max && records.ReadNextRecord(id, Buffers[count])) IDs[count++] = id;
    } catch (...) {
      // A record that cannot be read is for the cursor's own step to meet
      // (and report) when it gets there.
    }
    return count;
  }
  return TVldTableData::ReadViewAhead(Cursor, IDs, Buffers, Max);
}

// As in the reading methods after it, another session's pending pages are applied first, so that a
// search through an index finds those rows.
bool TVldTemporaryTableData::Locate(TVldCursor& Cursor, TVldExpression* Expression) {
  CommitPendingFor(Cursor);
  return TVldTableData::Locate(Cursor, Expression);
}

bool TVldTemporaryTableData::FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition) {
  CommitPendingFor(Cursor);
  return TVldTableData::FindKey(Cursor, SearchCondition);
}

TVldGetRecordResult TVldTemporaryTableData::ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID,
                                                                  const void* Key, void* Buffer,
                                                                  bool KeyDecidesSQLFilter) {
  CommitPendingFor(Cursor);
  return TVldTableData::ReadRecordByUniqueKey(Cursor, IndexID, Key, Buffer, KeyDecidesSQLFilter);
}

TVldGetRecordResult TVldTemporaryTableData::ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                                            const std::function<bool(const TVldPageItemID&)>& Visit) {
  CommitPendingFor(Cursor);
  return TVldTableData::ReadEveryRecord(Cursor, Buffer, Visit);
}

TVldGetRecordResult TVldTemporaryTableData::ReadFilteredRecords(TVldCursor& Cursor,
                                                                const std::function<void(const void*, int32_t)>& Visit) {
  CommitPendingFor(Cursor);
  return TVldTableData::ReadFilteredRecords(Cursor, Visit);
}

void TVldTemporaryTableData::SetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  CommitPendingFor(Cursor);
  TVldTableData::SetRecNo(Cursor, RecNo);
}

// The record store only appends, so updates and deletes are refused here as they are there.
bool TVldTemporaryTableData::UpdateRecord(TVldCursor&) { return false; }

bool TVldTemporaryTableData::DeleteRecord(TVldCursor&) { return false; }

int64_t TVldTemporaryTableData::InternalGetRecordCount(TVldCursor&) {
  if (!RecordManager) RaiseNilPointer(10133);
  return RecordManager->GetRecordCount();
}

void TVldTemporaryTableData::InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  if (!RecordManager) RaiseNilPointer(10136);
  // Callers count from 1 and the store from 0: 5 becomes 4, and 1, 0 or a negative number means
  // the first record. There is no upper check.
  Cursor.CurrentRecordID = TVldTemporaryRecordManager::RecordIDOf(RecNo <= 1 ? 0 : RecNo - 1);
}

int64_t TVldTemporaryTableData::InternalGetRecNo(TVldCursor& Cursor) {
  if (!RecordManager) RaiseNilPointer(10137);
  return TVldTemporaryRecordManager::RecordNumber(Cursor.CurrentRecordID) + 1;
}

// Bitmaps have one place per record in the store and use its numbers as they are, from 0, unlike
// the record numbers above, which start at 1.
int64_t TVldTemporaryTableData::GetBitmapRecordCount(int32_t) {
  return RecordManager ? RecordManager->GetRecordCount() : 0;
}

int64_t TVldTemporaryTableData::GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) {
  return TVldTemporaryRecordManager::RecordNumber(RecordID);
}

TVldPageItemID TVldTemporaryTableData::GetRecordIDByBitmapRecNo(int64_t RecNo) {
  return TVldTemporaryRecordManager::RecordIDOf(RecNo);
}

// --- BLOB values ---------------------------------------------------------------------------------

const TVldFieldDef& TVldTemporaryTableData::BlobFieldDef(int32_t FieldNo) const {
  // Checks that the number names a BLOB field before a position is read or written at its offset.
  // Some callers want only this check and drop the result.
  const TVldFieldDefs* defs = FieldManager ? &FieldManager->GetFieldDefs() : nullptr;
  if (!defs || FieldNo < 0 || FieldNo >= defs->GetCount() || !IsBLOBFieldType(defs->GetFieldDef(FieldNo)->BaseType))
    throw EVldException(err::TempBlobField, "Invalid field number - FieldNo = %d", {int64_t{FieldNo}});
  return *defs->GetFieldDef(FieldNo);
}

int64_t TVldTemporaryTableData::GetPosition(const void* RecordBuffer, int32_t FieldNo) const {
  return TVldRowWriter::BlobReference<int64_t>(RecordBuffer, BlobFieldDef(FieldNo).MemoryOffset);
}

void TVldTemporaryTableData::SetPosition(void* RecordBuffer, int32_t FieldNo, int64_t Position) const {
  TVldRowWriter(RecordBuffer).SetBlobReference(BlobFieldDef(FieldNo).MemoryOffset, Position);
}

// Leaves the stream at the value's first stored byte, so callers can read on without seeking.
// Code1 is for a missing file or a bad position, Code2 for a failed read or sizes that make no
// sense.
TVldPartialTemporaryBLOBDescriptor TVldTemporaryTableData::ReadBlobHeader(int64_t Position, int32_t Code1,
                                                                          int32_t Code2) {
  if (!BlobFile) RaiseNilPointer(Code1);
  // The whole header must fit: in a stream of 100 bytes the last valid position is 80, and in an
  // empty one none is valid.
  if (Position < 0 || Position > BlobFile->GetSize() - kBlobHeaderSize)
    throw EVldException(Code1, "Cannot set stream position to %d. Position = %d, Size = %d",
                        {Position, BlobFile->GetPosition(), BlobFile->GetSize()});
  SetStreamPosition(*BlobFile, Code1, Position);
  uint8_t bytes[kBlobHeaderSize];
  LoadDataFromStream(bytes, kBlobHeaderSize, *BlobFile, Code2);
  TVldPartialTemporaryBLOBDescriptor header;
  header.BlockCount = static_cast<int32_t>(LoadUInt32LE(bytes));
  header.UncompressedSize = LoadInt64LE(bytes + 4);
  header.StoredSize = LoadInt64LE(bytes + 12);
  const int64_t rest = BlobFile->GetSize() - BlobFile->GetPosition();
  // Callers size their buffers by StoredSize, so it must be shown to lie within the stream before
  // they do.
  if (header.StoredSize < 0 || header.StoredSize > rest || header.UncompressedSize < 0)
    throw EVldException(Code2,
                        "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
                        {BlobFile->GetPosition(), BlobFile->GetSize(), header.StoredSize, rest});
  return header;
}

// Writes header and bytes at the end and answers the header's position. Older values are not
// overwritten, so the bytes of a replaced value stay until the table is emptied.
int64_t TVldTemporaryTableData::AppendBlob(const TVldPartialTemporaryBLOBDescriptor& Header, TVldStream* Bytes,
                                           const std::vector<uint8_t>* Data, int32_t PositionCode,
                                           int32_t WriteCode) {
  const int64_t position = BlobFile->GetSize();
  SetStreamPosition(*BlobFile, PositionCode, position);
  uint8_t bytes[kBlobHeaderSize];
  StoreUInt32LE(bytes, static_cast<uint32_t>(Header.BlockCount));
  StoreInt64LE(bytes + 4, Header.UncompressedSize);
  StoreInt64LE(bytes + 12, Header.StoredSize);
  SaveDataToStream(bytes, kBlobHeaderSize, *BlobFile, WriteCode);
  if (Bytes) {
    // Copied in pieces of at most 1,048,576 bytes: 2,500,000 bytes go as two full pieces and one
    // of 402,848.
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(Header.StoredSize, 1 << 20)));
    int64_t done = 0;
    Bytes->SetPosition(0);
    while (done < Header.StoredSize) {
      const int64_t piece = std::min<int64_t>(Header.StoredSize - done, static_cast<int64_t>(block.size()));
      LoadDataFromStream(block.data(), piece, *Bytes, WriteCode);
      SaveDataToStream(block.data(), piece, *BlobFile, WriteCode);
      done += piece;
    }
  } else if (Data && Header.StoredSize > 0) {
    SaveDataToStream(Data->data(), Header.StoredSize, *BlobFile, WriteCode);
  }
  return position;
}

void TVldTemporaryTableData::WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo,
                                                          TVldBlobValueStream& Stream) {
  TVldTableGuard lock(*this);
  if (!BlobFile) RaiseNilPointer(err::TempBlobField);
  // An unchanged stream leaves the record's reference and null flag alone and adds no second copy
  // to the file.
  if (!Stream.GetModified()) return;
  void* record = Cursor.CurrentRecordBuffer;
  if (!record) RaiseNilPointer(err::TempBlobField);
  BlobFieldDef(FieldNo);
  if (Stream.GetUncompressedSize() == 0) {
    // Position 0 is also where the first value of an empty file goes, so only the null flag tells
    // the two apart. Both must be set together.
    SetPosition(record, FieldNo, 0);
    SetNullFlag(true, FieldNo, record);
    return;
  }
  TVldPartialTemporaryBLOBDescriptor header;
  header.BlockCount = static_cast<int32_t>(Stream.GetBlockCount());
  header.UncompressedSize = Stream.GetUncompressedSize();
  header.StoredSize = Stream.GetStoredStream().GetSize();
  const int64_t before = Stream.GetStoredStream().GetPosition();
  const int64_t position = AppendBlob(header, &Stream.GetStoredStream(), nullptr, 10422, 10145);
  // The copy rewound and read the caller's stream, so its place is put back.
  Stream.GetStoredStream().SetPosition(before);
  // Set only after the append succeeded, so that a failed write leaves the record with its former
  // value.
  SetPosition(record, FieldNo, position);
  SetNullFlag(false, FieldNo, record);
}

// Hands out a stream over a copy of the stored bytes, so that reading or changing it does not move
// or alter the shared BLOB file.
std::unique_ptr<TVldStream> TVldTemporaryTableData::InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB,
                                                                             int32_t FieldNo,
                                                                             TVldBLOBOpenMode OpenMode) {
  TVldTableGuard lock(*this);
  const TVldFieldDef& field = BlobFieldDef(FieldNo);
  auto data = std::make_unique<TVldTemporaryStream>(InMemoryStorage);
  TVldBLOBDescriptor descriptor;
  descriptor.BlockSize = field.BLOBBlockSize;
  descriptor.CompressionAlgorithm = field.BLOBCompressionAlgorithm;
  descriptor.CompressionLevel = field.BLOBCompressionLevel;
  void* record = Cursor.CurrentRecordBuffer;
  // The stored value is not read when it is about to be replaced or does not exist. The null flag
  // must be tested, since a null field's position refers to no value.
  const bool empty = NewBLOB || OpenMode == bomWrite || !record || CheckNullFlag(FieldNo, record);
  if (!empty) {
    const TVldPartialTemporaryBLOBDescriptor header =
        ReadBlobHeader(GetPosition(record, FieldNo), 10141, err::TempBlobCopy);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(header.StoredSize, 1), 1 << 20)));
    int64_t done = 0;
    while (done < header.StoredSize) {
      const int64_t piece = std::min<int64_t>(header.StoredSize - done, static_cast<int64_t>(block.size()));
      // Goes on from where ReadBlobHeader left the file. Only this loop moves it, as the table
      // lock is held.
      LoadDataFromStream(block.data(), piece, *BlobFile, err::TempBlobCopy);
      SaveDataToStream(block.data(), piece, *data, err::TempBlobCopy);
      done += piece;
    }
    data->SetPosition(0);
    descriptor.BlockCount = header.BlockCount;
    descriptor.UncompressedSize = header.UncompressedSize;
  }
  // The BLOB stream keeps a plain pointer to data. Moving the two owners on afterwards is fine,
  // because the object they own stays at its address.
  auto blob = std::make_unique<TVldCompressedBLOBStream>(data.get(), false, empty, descriptor);
  // A registered factory takes precedence and gets the cursor as well; without one the plain table
  // stream is made.
  if (const auto& create = VldTableServices().CreateLocalBlobStream)
    return create(&Cursor, FieldNo, OpenMode, std::move(blob), std::move(data));
  return std::make_unique<TVldTableBlobStream>(FieldNo, OpenMode, std::move(blob), std::move(data));
}

// Answers the bytes as stored, without decompressing them. A null field gives an empty descriptor
// and no data, because both are cleared first.
void TVldTemporaryTableData::GetDirectBlobData(TVldCursor&, int32_t FieldNo, void* RecordBuffer,
                                               TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                               std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  Descriptor = {};
  Data.clear();
  BlobFieldDef(FieldNo);
  if (!RecordBuffer || CheckNullFlag(FieldNo, RecordBuffer)) return;
  const int64_t position = BlobFile ? BlobFile->GetPosition() : 0;
  Descriptor = ReadBlobHeader(GetPosition(RecordBuffer, FieldNo), 10509, err::TempDirectBlobRead);
  Data.resize(static_cast<size_t>(Descriptor.StoredSize));
  if (Descriptor.StoredSize > 0)
    LoadDataFromStream(Data.data(), Descriptor.StoredSize, *BlobFile, err::TempDirectBlobRead);
  // A missing file has already raised an error in ReadBlobHeader, so the pointer is valid here.
  // Restoring the position hides the read from other users of the stream.
  BlobFile->SetPosition(position);
}

void TVldTemporaryTableData::SetDirectBlobData(TVldCursor&, int32_t FieldNo, void* RecordBuffer,
                                               const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                               const std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  if (!BlobFile) RaiseNilPointer(err::TempSetDirectBlobNil);
  BlobFieldDef(FieldNo);
  if (!RecordBuffer) RaiseNilPointer(err::TempSetDirectBlobNil);
  if (Descriptor.UncompressedSize == 0) {
    SetPosition(RecordBuffer, FieldNo, 0);
    SetNullFlag(true, FieldNo, RecordBuffer);
    return;
  }
  TVldPartialTemporaryBLOBDescriptor header = Descriptor;
  // The copy reads StoredSize bytes from Data, so a descriptor that says 500 with only 300 bytes
  // present is cut to 300.
  header.StoredSize = std::min<int64_t>(Descriptor.StoredSize, static_cast<int64_t>(Data.size()));
  const int64_t position = AppendBlob(header, nullptr, &Data, 10507, 10508);
  SetPosition(RecordBuffer, FieldNo, position);
  SetNullFlag(false, FieldNo, RecordBuffer);
}

void TVldTemporaryTableData::FreeDirectBlobData(TVldCursor&, int32_t, void*, std::vector<uint8_t>& Data) {
  Data.clear();
  // Clearing alone keeps the vector's capacity; this asks for the memory back too. The record and
  // the BLOB file are not touched.
  Data.shrink_to_fit();
}

}  // namespace valdrin
