#include "valdrin/storage/vldpage.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/tempfiles.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

// --- TVldPage -----------------------------------------------------------------

TVldPage::TVldPage(TVldPageManager* pageManager) : PageManager(pageManager) {}

TVldPage::~TVldPage() {
  if (OwnBuffer) FreeAndNilPageBuffer();
}


void TVldPage::InitHeader() {
  if (PageBuffer == nullptr || GetPageHeaderSize() == 0) return;
  uint8_t* h = PageBuffer;
  std::memset(h, 0, TVldDiskPageHeader::Size);
  std::memcpy(h + TVldDiskPageHeader::TagOffset, "VLDP", 4);
  StoreInt32LE(h + TVldDiskPageHeader::NextPageNoOffset, -1);
  StoreInt32LE(h + TVldDiskPageHeader::TableObjectIDOffset, -1);
  StoreInt32LE(h + TVldDiskPageHeader::Reserved26Offset, -1);
}

void TVldPage::AllocPageBuffer() {
  if (OwnBuffer) FreeAndNilPageBuffer();
  // A little room past the page, so that a B-tree page taking the entry
  // that makes it split grows in place instead of moving to a new block.
  const int32_t capacity = GetPageSize() + kBufferSlack;
  PageBuffer = static_cast<uint8_t*>(MemoryManager().AllocMem(capacity));
  BufferSize = GetPageSize();
  BufferCapacity = capacity;
  OwnBuffer = true;
  InitHeader();
}

void TVldPage::ClearPageBuffer() {
  if (PageBuffer != nullptr) std::memset(PageBuffer, 0, GetPageSize());
}

void TVldPage::FreeAndNilPageBuffer() {
  if (PageBuffer == nullptr) return;
  if (OwnBuffer) {
    void* p = PageBuffer;
    MemoryManager().FreeAndNillMem(p);
  }
  PageBuffer = nullptr;
  BufferSize = 0;
  BufferCapacity = 0;
}

void TVldPage::EnlargePageBuffer(int32_t newSize) {
  CheckedLayout = nullptr;
  if (PageBuffer == nullptr) throw EVldException(err::PageBufferNil, "Invalid page buffer. Buffer is Nil");
  if (newSize < GetPageSize()) throw EVldException(err::PageModificationInvalid, "Invalid page modification");
  if (OwnBuffer) {
    if (newSize <= BufferCapacity) {
      BufferSize = newSize;
      return;
    }
    void* p = PageBuffer;
    MemoryManager().ReallocMem(p, newSize, false);
    PageBuffer = static_cast<uint8_t*>(p);
    BufferSize = newSize;
    BufferCapacity = newSize;
    return;
  }
  auto* owned = static_cast<uint8_t*>(MemoryManager().AllocMem(newSize));
  std::memcpy(owned, PageBuffer, GetPageSize());
  PageBuffer = owned;
  BufferSize = newSize;
  BufferCapacity = newSize;
  OwnBuffer = true;
}

void TVldPage::SetPageBuffer(uint8_t* buffer, bool own) {
  CheckedLayout = nullptr;
  if (buffer != PageBuffer && OwnBuffer) FreeAndNilPageBuffer();
  PageBuffer = buffer;
  // A lent buffer is exactly one page and may not be the memory manager's.
  BufferSize = buffer == nullptr ? 0
               : own ? static_cast<int32_t>(std::min<int64_t>(MemoryManager().GetMemoryBufferSize(buffer), INT32_MAX))
                     : GetPageSize();
  BufferCapacity = own ? BufferSize : 0;
  OwnBuffer = own;
}

void TVldPage::Synchronize() {
  CheckedLayout = nullptr;
  PageManager->SynchronizePage(this);
}

void TVldPage::ResetForReuse() {
  LRUPrev = LRUNext = nullptr;
  UseStamp = 0;
  PageNo = -1;
  IsDirty = false;
  UseCount = 0;
  HoldingList = nullptr;
  SessionID = VldInvalidSessionID;
  Loaded = false;
  Encryptable = true;
  Stale = false;
  TableStates.clear();
  CheckedLayout = nullptr;
}

bool TVldPage::GetTableState(int32_t session, int32_t& state) const {
  const int64_t index = int64_t{session} + 2;
  if (index < 0 || index >= static_cast<int64_t>(TableStates.size()) || !TableStates[index].IsSet) return false;
  state = TableStates[index].State;
  return true;
}

void TVldPage::SetTableState(int32_t session, int32_t state) {
  const int64_t index = int64_t{session} + 2;
  if (index < 0) return;
  if (index >= static_cast<int64_t>(TableStates.size())) TableStates.resize(index + 1);
  TableStates[index] = {state, true};
}

int32_t TVldPage::GetChangeCounter() const { return LoadInt32LE(PageBuffer + TVldDiskPageHeader::ChangeCounterOffset); }
void TVldPage::SetChangeCounter(int32_t value) { StoreInt32LE(PageBuffer + TVldDiskPageHeader::ChangeCounterOffset, value); }
uint16_t TVldPage::GetPageType() const { return LoadUInt16LE(PageBuffer + TVldDiskPageHeader::PageTypeOffset); }
void TVldPage::SetPageType(uint16_t value) { StoreUInt16LE(PageBuffer + TVldDiskPageHeader::PageTypeOffset, value); }
int32_t TVldPage::GetNextPageNo() const { return LoadInt32LE(PageBuffer + TVldDiskPageHeader::NextPageNoOffset); }
void TVldPage::SetNextPageNo(int32_t value) { StoreInt32LE(PageBuffer + TVldDiskPageHeader::NextPageNoOffset, value); }
uint32_t TVldPage::GetCRC() const { return LoadUInt32LE(PageBuffer + TVldDiskPageHeader::CRCOffset); }
void TVldPage::SetCRC(uint32_t value) { StoreUInt32LE(PageBuffer + TVldDiskPageHeader::CRCOffset, value); }
uint8_t TVldPage::GetCryptoAlgorithm() const { return PageBuffer[TVldDiskPageHeader::CryptoAlgorithmOffset]; }
void TVldPage::SetCryptoAlgorithm(uint8_t value) { PageBuffer[TVldDiskPageHeader::CryptoAlgorithmOffset] = value; }
int32_t TVldPage::GetTableObjectID() const { return LoadInt32LE(PageBuffer + TVldDiskPageHeader::TableObjectIDOffset); }
void TVldPage::SetTableObjectID(int32_t value) { StoreInt32LE(PageBuffer + TVldDiskPageHeader::TableObjectIDOffset, value); }

// --- TVldSortedPageList ---------------------------------------------------------

void TVldSortedPageList::Unlink(TVldPage* page) {
  // A walk that stands on this page continues from its older neighbour,
  // which keeps "the next larger stamp" correct whatever happens to it.
  if (LRUCursor == page) LRUCursor = page->LRUPrev;
  if (page->LRUPrev != nullptr) page->LRUPrev->LRUNext = page->LRUNext;
  else Oldest = page->LRUNext;
  if (page->LRUNext != nullptr) page->LRUNext->LRUPrev = page->LRUPrev;
  else Newest = page->LRUPrev;
  page->LRUPrev = page->LRUNext = nullptr;
}

void TVldSortedPageList::Append(TVldPage* page) {
  page->UseStamp = ++UseCounter;
  page->LRUPrev = Newest;
  page->LRUNext = nullptr;
  if (Newest != nullptr) Newest->LRUNext = page;
  else Oldest = page;
  Newest = page;
}

void TVldSortedPageList::IndexGrow() {
  std::vector<Slot> old = std::move(Index);
  const size_t size = old.empty() ? 64 : old.size() * 2;
  Index.assign(size, Slot{});
  IndexShift = 64 - std::countr_zero(size);
  const size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.Page == nullptr) continue;
    size_t i = HomeSlot(slot.PageNo);
    while (Index[i].Page != nullptr) i = (i + 1) & mask;
    Index[i] = slot;
  }
}

void TVldSortedPageList::IndexEraseAt(size_t hole) {
  const size_t mask = Index.size() - 1;
  // Backward shift: move later members of the probe run into the hole
  // whenever their home slot does not lie between the hole and them.
  for (size_t next = (hole + 1) & mask; Index[next].Page != nullptr; next = (next + 1) & mask) {
    const size_t home = HomeSlot(Index[next].PageNo);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    Index[hole] = Index[next];
    hole = next;
  }
  Index[hole] = Slot{};
  --Count;
  if (HeldCounter != nullptr) --*HeldCounter;
}

void TVldSortedPageList::Insert(TVldPage* page) {
  // One probe finds either the page's old copy, which is replaced, or the
  // free slot it takes: a read into the cache costs one walk of the index.
  if ((static_cast<size_t>(Count) + 1) * 2 > Index.size()) IndexGrow();
  const size_t mask = Index.size() - 1;
  for (size_t i = HomeSlot(page->PageNo);; i = (i + 1) & mask) {
    Slot& slot = Index[i];
    if (slot.Page == nullptr) {
      slot = {page->PageNo, page};
      ++Count;
      if (HeldCounter != nullptr) ++*HeldCounter;
      break;
    }
    if (slot.PageNo == page->PageNo) {
      Unlink(slot.Page);
      slot.Page = page;
      break;
    }
  }
  Append(page);
}

void TVldSortedPageList::Delete(int32_t pageNo) {
  if (Count == 0) throw EVldException(err::SortedPageListEmpty, "TSortedPageList.Delete - no elements in array!");
  // The slot found is the one erased: an eviction walks the index once.
  const size_t mask = Index.size() - 1;
  size_t i = HomeSlot(pageNo);
  while (Index[i].Page != nullptr && Index[i].PageNo != pageNo) i = (i + 1) & mask;
  if (Index[i].Page == nullptr) {
    throw EVldException(err::SortedPageListMissing,
                        "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                        {int64_t{pageNo}, int64_t{GetCount()}});
  }
  Unlink(Index[i].Page);
  IndexEraseAt(i);
}

void TVldSortedPageList::UpdateLRU(TVldPage* page) {
  if (Find(page->PageNo) != page) throw EVldException(err::PageNotInLRU, "Page not found");
  MoveToNewest(page);
}

void TVldSortedPageList::MoveToNewest(TVldPage* page) {
  // A page among the newest quarter stays where it is: relinking it touches
  // two neighbours, often pages cold in the processor's cache, for an order
  // that would only matter once three quarters of the list had been used
  // after it. Its stamp is kept, so it still ages and moves later.
  if (UseCounter - page->UseStamp < Count / 4) return;
  if (page == Newest) {
    // Already the most recent: a new stamp, and no neighbour to touch.
    page->UseStamp = ++UseCounter;
    if (LRUCursor == page) LRUCursor = page->LRUPrev;
    return;
  }
  Unlink(page);
  Append(page);
}

TVldPage* TVldSortedPageList::FirstByLRU() {
  LRUCursor = Oldest;
  return Oldest;
}

TVldPage* TVldSortedPageList::NextByLRU() {
  TVldPage* next = LRUCursor == nullptr ? Oldest : LRUCursor->LRUNext;
  if (next == nullptr) return nullptr;
  LRUCursor = next;
  return next;
}

void TVldSortedPageList::Clear() {
  if (HeldCounter != nullptr) *HeldCounter -= Count;
  Index.clear();
  IndexShift = 64;
  Count = 0;
  Oldest = Newest = LRUCursor = nullptr;
}

std::vector<TVldPage*> TVldSortedPageList::GetPagesInOrder() const {
  std::vector<TVldPage*> pages;
  pages.reserve(static_cast<size_t>(Count));
  ForEachPage([&](TVldPage* page) { pages.push_back(page); });
  std::sort(pages.begin(), pages.end(), [](const TVldPage* a, const TVldPage* b) { return a->PageNo < b->PageNo; });
  return pages;
}

int64_t TVldSortedPageList::GetUseStamp(int32_t pageNo) const {
  const TVldPage* page = Find(pageNo);
  return page == nullptr ? -1 : page->UseStamp;
}

// --- TVldSpilledPageMap ---------------------------------------------------------

void TVldSpilledPageMap::Grow() {
  std::vector<Entry> old = std::move(Entries);
  const size_t size = old.empty() ? 64 : old.size() * 2;
  Entries.assign(size, Entry{});
  Shift = 64 - std::countr_zero(size);
  const size_t mask = size - 1;
  for (const Entry& entry : old) {
    if (entry.PageNo == kFree) continue;
    size_t i = HomeSlot(entry.PageNo);
    while (Entries[i].PageNo != kFree) i = (i + 1) & mask;
    Entries[i] = entry;
  }
}

TVldSpilledPage& TVldSpilledPageMap::operator[](int32_t pageNo) {
  if (pageNo < 0) throw EVldException(err::PageNoInvalid, "Invalid PageNo = %d", {int64_t{pageNo}});
  if ((Count + 1) * 2 > Entries.size()) Grow();
  const size_t mask = Entries.size() - 1;
  for (size_t i = HomeSlot(pageNo);; i = (i + 1) & mask) {
    Entry& entry = Entries[i];
    if (entry.PageNo == pageNo) return entry.Value;
    if (entry.PageNo == kFree) {
      entry = Entry{pageNo, TVldSpilledPage{}};
      ++Count;
      return entry.Value;
    }
  }
}

void TVldSpilledPageMap::erase(int32_t pageNo) {
  if (Count == 0) return;
  const size_t mask = Entries.size() - 1;
  size_t hole = HomeSlot(pageNo);
  while (Entries[hole].PageNo != kFree && Entries[hole].PageNo != pageNo) hole = (hole + 1) & mask;
  if (Entries[hole].PageNo == kFree) return;
  // Backward shift: later members of the probe run move into the hole
  // whenever their home slot does not lie between the hole and them.
  for (size_t next = (hole + 1) & mask; Entries[next].PageNo != kFree; next = (next + 1) & mask) {
    const size_t home = HomeSlot(Entries[next].PageNo);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    Entries[hole] = Entries[next];
    hole = next;
  }
  Entries[hole] = Entry{};
  --Count;
}

void TVldSpilledPageMap::clear() {
  if (Count == 0) return;
  // A transaction that spilled once is likely to spill again: the table
  // keeps its size unless it grew large.
  if (Entries.size() > 4096) {
    // Its memory goes back now, not at the next spill.
    std::vector<Entry>().swap(Entries);
    Shift = 64;
  } else {
    std::fill(Entries.begin(), Entries.end(), Entry{});
  }
  Count = 0;
}

// --- TVldPageSpillFile ----------------------------------------------------------

// The scratch file of changed pages that left memory before their commit:
// slots of one page each, given out in runs of adjacent slots and taken
// back one by one. The file has no name (deleted when created), so it ends
// with the process whatever happens, and nobody else can open it.
//
// A system call costs far more than copying a page, so pages leave in
// batches, each run of slots with one write. A batch takes a run of free
// slots as long as itself where there is one; otherwise the file grows by
// the batch while it holds no more than twice the slots in use, and past
// that the batch takes the longest runs there are.
class TVldPageSpillFile {
public:
  explicit TVldPageSpillFile(int32_t pageSize) : PageSize(pageSize) {}

  // The first slot of a run of Count (1 to Wanted) slots, now in use. The
  // search goes on from where the last run was taken and looks at a few
  // runs only, so a file of many short runs costs no walk over all of them.
  int32_t TakeRun(int32_t wanted, int32_t& count) {
    int32_t bestFirst = -1, bestCount = 0;
    const int32_t start = Cursor < SlotCount ? Cursor : 0;
    int32_t at = start;
    bool wrapped = false;
    for (int32_t looked = 0; FreeCount > 0 && looked < kRunsLooked; ++looked) {
      int32_t first = 0, length = 0;
      if (at >= SlotCount || !NextFreeRun(at, first, length) || (wrapped && first >= start)) {
        if (wrapped || start == 0) break;
        wrapped = true;
        at = 0;
        continue;
      }
      if (length >= wanted) {
        bestFirst = first;
        bestCount = wanted;
        break;
      }
      if (length > bestCount) {
        bestFirst = first;
        bestCount = length;
      }
      at = first + length;
    }
    const int32_t inUse = SlotCount - FreeCount;
    if (bestCount < wanted && (bestCount == 0 || int64_t{SlotCount} + wanted <= 2 * (int64_t{inUse} + wanted))) {
      bestFirst = SlotCount;
      bestCount = wanted;
      SlotCount += wanted;
      FreeBits.resize((static_cast<size_t>(SlotCount) + 63) / 64, 0);
    } else {
      for (int32_t slot = bestFirst; slot < bestFirst + bestCount; ++slot) SetFree(slot, false);
      FreeCount -= bestCount;
      Cursor = bestFirst + bestCount;
    }
    count = bestCount;
    return bestFirst;
  }
  void Give(int32_t slot) {
    SetFree(slot, true);
    if (++FreeCount == SlotCount) Reset();
  }
  // Pages[0 .. Count) into the slots from First on, with one call unless
  // the system writes less than asked.
  void WriteRun(int32_t first, const uint8_t* const* pages, int32_t count) {
    Open();
    const size_t total = static_cast<size_t>(count) * static_cast<size_t>(PageSize);
    size_t done = 0;
    while (done < total) {
      std::array<iovec, kMaxRun> parts;
      const size_t page = done / static_cast<size_t>(PageSize), within = done % static_cast<size_t>(PageSize);
      int parted = 0;
      for (size_t i = page; i < static_cast<size_t>(count); ++i, ++parted) {
        const size_t skip = i == page ? within : 0;
        parts[static_cast<size_t>(parted)] = {const_cast<uint8_t*>(pages[i]) + skip, static_cast<size_t>(PageSize) - skip};
      }
      const ssize_t n = ::pwritev(File.Handle(), parts.data(), parted, Offset(first) + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EVldException(err::FileStreamFailed, "Cannot write file. FileName = %s", {File.Path()});
      done += static_cast<size_t>(n);
    }
  }
  void Read(int32_t slot, uint8_t* bytes) { ReadRun(slot, bytes, 1); }
  // Count adjacent slots from First on into bytes, with one call.
  void ReadRun(int32_t first, uint8_t* bytes, int32_t count) {
    const int64_t total = int64_t{count} * PageSize;
    if (!File.IsOpen() || File.ReadAt(Offset(first), bytes, static_cast<size_t>(total)) != total) {
      throw EVldException(err::FileStreamFailed, "Cannot read file. FileName = %s", {File.Path()});
    }
  }

  static constexpr int32_t kMaxRun = 16;

private:
  static constexpr int32_t kRunsLooked = 32;

  int64_t Offset(int32_t slot) const { return int64_t{slot} * PageSize; }
  void SetFree(int32_t slot, bool free) {
    uint64_t& word = FreeBits[static_cast<size_t>(slot) / 64];
    const uint64_t bit = uint64_t{1} << (slot % 64);
    word = free ? word | bit : word & ~bit;
  }
  // The first run of free slots at or after At.
  bool NextFreeRun(int32_t at, int32_t& first, int32_t& length) const {
    const size_t words = FreeBits.size();
    size_t w = static_cast<size_t>(at) / 64;
    uint64_t bits = FreeBits[w] & (~uint64_t{0} << (at % 64));
    while (bits == 0) {
      if (++w == words) return false;
      bits = FreeBits[w];
    }
    first = static_cast<int32_t>(w * 64) + std::countr_zero(bits);
    // Bits beyond the last slot are never set, so a run ends there.
    uint64_t used = ~FreeBits[w] & (~uint64_t{0} << (first % 64));
    while (used == 0) {
      if (++w == words) {
        length = SlotCount - first;
        return true;
      }
      used = ~FreeBits[w];
    }
    length = std::min(SlotCount, static_cast<int32_t>(w * 64) + std::countr_zero(used)) - first;
    return true;
  }
  void Open() {
    if (File.IsOpen()) return;
    File = platform::CreateTempFile("VLD", ".tmp", true);
    if (!File.IsOpen())
      throw EVldException(err::FileStreamFailed, "Cannot create file. FileName = %s", {platform::TempDirectory()});
    // Read back once per miss of a large transaction; nobody else sees it.
    File.StopAccessTimeUpdates();
  }
  // Nothing is spilled any more: the disk space goes back.
  void Reset() {
    FreeBits.clear();
    SlotCount = 0;
    FreeCount = 0;
    Cursor = 0;
    if (File.IsOpen()) File.SetSize(0);
  }

  int32_t PageSize;
  platform::File File;
  std::vector<uint64_t> FreeBits;  // one bit per slot, set while it is free
  int32_t SlotCount = 0;
  int32_t FreeCount = 0;
  int32_t Cursor = 0;  // where the search for a free run starts
};

// --- TVldPageManager ------------------------------------------------------------

namespace {

// Page objects kept for reuse after eviction: enough to absorb a run of
// reads (a read-ahead spans at most 16 pages), little enough to stay out of
// the memory bound's way.
constexpr size_t kSparePageLimit = 16;

// The share of the cache that committed pages keep while a session's
// changed pages, which can leave for the scratch file, fill the rest: the
// pages a walk read ahead, and the pages that index the records, are still
// there when the walk gets to them.
int64_t SharedPageFloor(int64_t Capacity) { return Capacity / 8; }

int32_t CapacityFromFreeMemory() {
  const int64_t pages = MemoryManager().GetFreeMemorySize() / 65536;
  return static_cast<int32_t>(std::clamp<int64_t>(pages, 0, 1000));
}

}  // namespace

// The pages of a session as a statement found them: an image for each page
// it fetched that was a changed page of the session then, and a mark for
// each it met committed or added itself.
struct TVldStatementSavepoint {
  struct TImage {
    std::unique_ptr<uint8_t[]> Bytes;  // nil when in the scratch file or none
    int32_t Slot = -1;                 // in the scratch file
    bool Changed = false;              // false: drop the session's copy
    bool Encryptable = true;
  };
  std::unordered_map<int32_t, TImage> Pages;
  size_t InMemory = 0;
  size_t AddedMark = 0;
  size_t RemovedMark = 0;
};

TVldSessionPageInfo::TVldSessionPageInfo() = default;
TVldSessionPageInfo::~TVldSessionPageInfo() = default;

TVldPageManager::TVldPageManager() : TVldPageManager(CapacityFromFreeMemory()) {}

TVldPageManager::TVldPageManager(int32_t cacheCapacity)
    : CacheCapacity(std::max(cacheCapacity, 0)), SharedCache(std::make_unique<TVldSortedPageList>()) {
  SharedCache->SetHeldCounter(&HeldPages);
}

TVldPageManager::~TVldPageManager() {
  for (auto& info : Sessions) {
    info->PrivatePages->ForEachPage([](TVldPage* page) { delete page; });
  }
  SharedCache->ForEachPage([](TVldPage* page) { delete page; });
}

int64_t TVldPageManager::GetHeldPageCount() const { return HeldPages; }

void TVldPageManager::EncodeSpilledPage(uint8_t*, bool) {}

std::unique_ptr<TVldPage> TVldPageManager::NewPageObject() {
  if (SparePages.empty()) return std::make_unique<TVldPage>(this);
  std::unique_ptr<TVldPage> page = std::move(SparePages.back());
  SparePages.pop_back();
  return page;
}

std::unique_ptr<TVldPage> TVldPageManager::PageObjectForRead() {
  // The same bound as TrimToCapacity's: a manager that cannot spill counts
  // the shared cache alone.
  const int64_t held = CanSpillPages() ? HeldPages : SharedCache->GetCount();
  // Committed pages down to their share stay: the trim after the read
  // sends changed pages to the scratch file instead.
  if (held < CacheCapacity || (CanSpillPages() && !SpillBroken &&
                               SharedCache->GetCount() <= SharedPageFloor(CacheCapacity)))
    return NewPageObject();
  // Pinned pages are passed over, as the trim passes them; a descent pins
  // a handful at most, so a few steps find the page the trim would take.
  TVldPage* victim = SharedCache->GetOldest();
  for (int steps = 0; victim != nullptr && victim->UseCount > 0 && steps < 8; ++steps) victim = victim->LRUNext;
  if (victim == nullptr || victim->UseCount > 0 || victim->IsDirty || !victim->OwnBuffer ||
      victim->PageBuffer == nullptr || victim->BufferCapacity < PageSize)
    return NewPageObject();
  SharedCache->Delete(victim->PageNo);
  victim->BufferSize = PageSize;
  victim->ResetForReuse();
  return std::unique_ptr<TVldPage>(victim);
}

std::unique_ptr<TVldPage> TVldPageManager::PageObjectForReadAhead(int64_t pending) {
  // PageObjectForRead's choice, counting the pages taken already for the
  // same read, and none where it would go past the capacity.
  const int64_t held = (CanSpillPages() ? HeldPages : SharedCache->GetCount()) + pending;
  if (held < CacheCapacity || (CanSpillPages() && !SpillBroken &&
                               SharedCache->GetCount() <= SharedPageFloor(CacheCapacity)))
    return NewPageObject();
  TVldPage* victim = SharedCache->GetOldest();
  for (int steps = 0; victim != nullptr && victim->UseCount > 0 && steps < 8; ++steps) victim = victim->LRUNext;
  if (victim == nullptr || victim->UseCount > 0 || victim->IsDirty || !victim->OwnBuffer ||
      victim->PageBuffer == nullptr || victim->BufferCapacity < PageSize)
    return nullptr;
  SharedCache->Delete(victim->PageNo);
  victim->BufferSize = PageSize;
  victim->ResetForReuse();
  return std::unique_ptr<TVldPage>(victim);
}

void TVldPageManager::DisposePage(TVldPage* page) {
  // A page with an owned buffer of at least a page serves a read as one
  // page (a buffer a split enlarged included).
  if (SparePages.size() < kSparePageLimit && page->OwnBuffer && page->PageBuffer != nullptr &&
      page->BufferCapacity >= PageSize) {
    page->BufferSize = PageSize;
    page->ResetForReuse();
    SparePages.emplace_back(page);
    return;
  }
  delete page;
}

void TVldPageManager::CheckNoUncommittedPages() const {
  for (const auto& info : Sessions) {
    if (info->PrivatePages->GetCount() > 0 || !info->SpilledPages.empty()) {
      throw EVldException(err::PageFreeUncommitted, "Cannot free non-commited pages");
    }
  }
}

int32_t TVldPageManager::GetPageCount() { return PageCount; }
bool TVldPageManager::IsSafeNotToSyncPage(int32_t, TVldPage*) { return false; }
void TVldPageManager::UpdatePageTableState(int32_t, TVldPage*) {}
void TVldPageManager::LoadFromStream(TVldStream*) {}
void TVldPageManager::SaveToStream(TVldStream*) {}
void TVldPageManager::SynchronizePage(TVldPage*) {}

int32_t TVldPageManager::NewChangeCounter() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 0x3FFFFFFE)(generator);
}

void TVldPageManager::SetPageSizes(uint16_t pageSize, uint16_t headerSize) {
  PageSize = pageSize;
  PageHeaderSize = headerSize;
  PageDataSize = static_cast<uint16_t>(pageSize - headerSize);
}

int32_t TVldPageManager::AddNewSession(int32_t session) {
  auto info = std::make_unique<TVldSessionPageInfo>();
  info->SessionID = session;
  info->PrivatePages = std::make_unique<TVldSortedPageList>();
  info->PrivatePages->SetHeldCounter(&HeldPages);
  Sessions.push_back(std::move(info));
  const auto index = static_cast<int32_t>(Sessions.size() - 1);
  SessionIndex[session] = index;
  return index;
}

bool TVldPageManager::FindSession(int32_t session, int32_t& index) const {
  auto it = SessionIndex.find(session);
  if (it == SessionIndex.end()) return false;
  index = it->second;
  return true;
}

TVldSessionPageInfo* TVldPageManager::GetSessionInfo(int32_t session) {
  int32_t index;
  return FindSession(session, index) ? Sessions[index].get() : nullptr;
}

TVldSessionPageInfo& TVldPageManager::SessionInfo(int32_t session) {
  if (LastSessionInfo != nullptr && LastSessionInfo->SessionID == session) return *LastSessionInfo;
  int32_t index;
  if (!FindSession(session, index)) index = AddNewSession(session);
  LastSessionInfo = Sessions[index].get();
  return *LastSessionInfo;
}

bool TVldPageManager::HasUncommittedChanges(int32_t session) const {
  int32_t index;
  if (!FindSession(session, index)) return false;
  const auto& info = *Sessions[index];
  return info.PrivatePages->GetCount() > 0 || !info.SpilledPages.empty() || !info.AddedPages.empty() ||
         !info.RemovedPages.empty();
}

bool TVldPageManager::FindPage(const TVldSortedPageList* list, int32_t pageNo, TVldPage*& page) {
  page = list == nullptr ? nullptr : list->Find(pageNo);
  return page != nullptr;
}

void TVldPageManager::RemovePageIfExists(TVldSortedPageList* list, int32_t pageNo) {
  TVldPage* page = nullptr;
  if (!FindPage(list, pageNo, page)) return;
  if (page->UseCount > 0) {
    // Someone still works on this page; freeing it would pull the buffer
    // from under them. It goes when its last pin is released.
    page->Stale = true;
    return;
  }
  list->Delete(pageNo);
  delete page;
}

TVldPage* TVldPageManager::LoadSpilledPage(TVldSessionPageInfo& info, int32_t pageNo, const TVldSpilledPage& spilled,
                                           uint16_t pageType) {
  std::unique_ptr<TVldPage> page = NewPageObject();
  ReadSpilledPageInto(spilled, pageNo, *page);
  if (PageHeaderSize > 0 && pageType != VldAnyPageType && page->GetPageType() != pageType) {
    throw EVldException(err::PageTypeMismatch,
                        "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                        {int64_t{pageType}, int64_t{page->GetPageType()}});
  }
  // A clean copy: the scratch file holds the same bytes, so it can go
  // again without a write unless it is changed.
  page->SessionID = info.SessionID;
  page->IsDirty = false;
  page->HoldingList = info.PrivatePages.get();
  info.PrivatePages->Insert(page.get());
  return page.release();
}

void TVldPageManager::ReadSpilledPageInto(const TVldSpilledPage& spilled, int32_t pageNo, TVldPage& page) {
  if (!SpillFile)
    throw EVldException(err::FileStreamFailed, "Cannot read file. FileName = %s", {platform::TempDirectory()});
  if (page.PageBuffer == nullptr || !page.OwnBuffer || page.GetBufferSize() < PageSize) page.AllocPageBuffer();
  page.PageNo = pageNo;
  page.Encryptable = spilled.Encryptable;
  page.CheckedLayout = nullptr;
  SpillFile->Read(spilled.Slot, page.PageBuffer);
  EncodeSpilledPage(page.PageBuffer, false);
  ++Statistics.SpillReads;
}

TVldPage* TVldPageManager::GetPage(int32_t session, int32_t pageNo, bool synchronize, uint16_t pageType) {
  if (session == VldInvalidSessionID) throw EVldException(err::InvalidSessionID, "Invalid Session ID");
  // A run of fetches names one session: its entry is the one found last.
  TVldSessionPageInfo& info = LastSessionInfo != nullptr && LastSessionInfo->SessionID == session
                                  ? *LastSessionInfo
                                  : SessionInfo(session);
  ++Statistics.Fetches;
  TVldPage* page = info.PrivatePages->Find(pageNo);
  if (page == nullptr && !info.SpilledPages.empty()) {
    if (const TVldSpilledPage* spilled = info.SpilledPages.Find(pageNo)) page = LoadSpilledPage(info, pageNo, *spilled, pageType);
  }
  if (page == nullptr) {
    page = SharedCache->Find(pageNo);
    if (page != nullptr) {
      // Checked before synchronising: reloading a page that another session
      // holds pinned would overwrite what it is in the middle of changing.
      if (page->UseCount > 0 && page->SessionID != session) {
        throw EVldException(err::PageUsedByOtherSession, "Page is used by other session");
      }
      // A page the session holds already was checked when it was pinned.
      // Checked again, a reload would overwrite what the holder may have
      // changed in it, and a failed check would stop a change of several
      // pages (a B-tree split or merge) half-way through.
      if (synchronize && page->UseCount == 0 && !IsSafeNotToSyncPage(session, page)) {
        page->Synchronize();
        UpdatePageTableState(session, page);
      }
    } else {
      CheckPageToRead(pageNo);
      std::unique_ptr<TVldPage> fresh = PageObjectForRead();
      fresh->PageNo = pageNo;
      fresh->SessionID = session;
      ++Statistics.Reads;
      const size_t changed = static_cast<size_t>(info.PrivatePages->GetCount()) + info.SpilledPages.size();
      struct SmallChangeScope {
        bool& Flag;
        ~SmallChangeScope() { Flag = false; }
      } smallChange{ReadForSmallChange};
      ReadForSmallChange = changed < kSmallChangePages &&
                           (changed > 0 || !info.AddedPages.empty() || !info.RemovedPages.empty());
      // A page that storage cannot give is never handed out as a page of
      // zeros: it names a page outside the store or a failing device.
      if (!InternalReadPage(fresh.get()))
        throw EVldException(err::PageNoInvalid, "Invalid PageNo = %d", {int64_t{pageNo}});
      if (PageHeaderSize > 0 && pageType != VldAnyPageType && fresh->GetPageType() != pageType) {
        throw EVldException(err::PageTypeMismatch,
                            "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                            {int64_t{pageType}, int64_t{fresh->GetPageType()}});
      }
      // Cached only once it is known good, so a damaged page never lingers.
      page = fresh.release();
      page->HoldingList = SharedCache.get();
      SharedCache->Insert(page);
      UpdatePageTableState(session, page);
    }
  }
  if (page->UseCount > 0 && page->SessionID != session) {
    throw EVldException(err::PageUsedByOtherSession, "Page is used by other session");
  }
  if (info.Savepoint) [[unlikely]]
    KeepSavepointImage(info, *page);
  page->SessionID = session;
  if (page->UseCount == 0 && page->HoldingList == SharedCache.get()) ++SharedCachePins;
  ++page->UseCount;
  return page;
}

bool TVldPageManager::IsPageInMemory(int32_t session, int32_t pageNo) {
  TVldSessionPageInfo& info = LastSessionInfo != nullptr && LastSessionInfo->SessionID == session
                                  ? *LastSessionInfo
                                  : SessionInfo(session);
  return info.PrivatePages->Find(pageNo) != nullptr ||
         (!info.SpilledPages.empty() && info.SpilledPages.Find(pageNo) != nullptr) ||
         SharedCache->Find(pageNo) != nullptr;
}

int32_t TVldPageManager::GetReadAheadSpan() const { return std::min(ReadAheadLimit(), CacheCapacity / 8); }

void TVldPageManager::ReadAhead(int32_t session, const std::vector<int32_t>& pageNos, uint16_t pageType) {
  const int32_t span = GetReadAheadSpan();
  if (span < 2 || pageNos.size() < 2) return;
  std::vector<std::unique_ptr<TVldPage>> pages;
  try {
    std::vector<int32_t> wanted;
    for (int32_t pageNo : pageNos) {
      if (pageNo < pageNos.front() || pageNo - pageNos.front() >= span) break;
      if (!wanted.empty() && pageNo <= wanted.back()) break;
      if (IsPageInMemory(session, pageNo)) continue;
      // A number GetPage would refuse ends the run here; GetPage raises
      // the error when the caller gets there.
      try {
        CheckPageToRead(pageNo);
      } catch (...) {
        break;
      }
      wanted.push_back(pageNo);
    }
    // One page alone is no gain over the read GetPage makes.
    if (wanted.size() < 2) return;
    for (int32_t pageNo : wanted) {
      std::unique_ptr<TVldPage> page = PageObjectForReadAhead(static_cast<int64_t>(pages.size()));
      if (!page) break;
      page->PageNo = pageNo;
      page->SessionID = session;
      if (page->PageBuffer == nullptr) page->AllocPageBuffer();
      pages.push_back(std::move(page));
    }
    std::vector<TVldPage*> raw;
    raw.reserve(pages.size());
    for (auto& page : pages) raw.push_back(page.get());
    if (pages.size() < 2 || !InternalReadPages(raw.data(), raw.size())) {
      for (auto& page : pages) DisposePage(page.release());
      return;
    }
    Statistics.Reads += static_cast<int64_t>(pages.size());
    for (auto& page : pages) {
      if (PageHeaderSize > 0 && pageType != VldAnyPageType && page->GetPageType() != pageType) {
        DisposePage(page.release());
        continue;
      }
      TVldPage* cached = page.release();
      cached->Loaded = false;
      cached->HoldingList = SharedCache.get();
      SharedCache->Insert(cached);
      UpdatePageTableState(session, cached);
    }
  } catch (...) {
    // Memory, most likely: the pages not cached yet go, and GetPage reads
    // them as ever.
    for (auto& page : pages) {
      if (page) DisposePage(page.release());
    }
  }
}

void TVldPageManager::PutPage(TVldPage* page) {
  if (page->UseCount > 0 && --page->UseCount == 0 && page->HoldingList == SharedCache.get() && SharedCachePins > 0) {
    --SharedCachePins;
  }
  if (page->UseCount > 0) return;
  page->Loaded = false;
  TVldSessionPageInfo* owner = nullptr;
  if (page->HoldingList == SharedCache.get()) {
    if (page->IsDirty) {
      SharedCache->Delete(page->PageNo);
      TVldSessionPageInfo& info = SessionInfo(page->SessionID);
      RemovePageIfExists(info.PrivatePages.get(), page->PageNo);
      page->HoldingList = info.PrivatePages.get();
      page->Stale = false;
      info.PrivatePages->Insert(page);
      owner = &info;
    } else if (page->Stale) {
      SharedCache->Delete(page->PageNo);
      DisposePage(page);
      return;
    } else {
      SharedCache->Touch(page);
      // The common case, a clean page put back into a cache within its
      // bound: nothing to trim.
      if (HeldPages <= CacheCapacity) return;
    }
  } else if (page->HoldingList != nullptr) {
    // A private page: its place in the order in which changed pages leave.
    page->HoldingList->Touch(page);
    owner = &SessionInfo(page->SessionID);
  }
  TrimToCapacity(owner);
}

void TVldPageManager::EvictUnpinned() {
  if (SharedCache->GetCount() <= CacheCapacity) return;
  TVldPage* page = SharedCache->FirstByLRU();
  while (page != nullptr && SharedCache->GetCount() > CacheCapacity) {
    TVldPage* next = SharedCache->NextByLRU();
    if (page->UseCount == 0) {
      SharedCache->Delete(page->PageNo);
      DisposePage(page);
    }
    page = next;
  }
}

void TVldPageManager::TrimToCapacity(TVldSessionPageInfo* preferred) {
  // The common case after a pin of a cached page: nothing to do.
  if (HeldPages <= CacheCapacity) return;
  if (!CanSpillPages()) {
    // Changed pages cannot leave memory here: they do not count against
    // the cache, which keeps its own capacity of committed pages.
    EvictUnpinned();
    return;
  }
  int64_t held = GetHeldPageCount();
  if (held <= CacheCapacity) return;
  // Committed pages keep their share of the cache (SharedPageFloor): the
  // oldest changed pages leave for the scratch file instead. Changed pages
  // that cannot leave give that share up.
  const auto evictShared = [&](int64_t Floor) {
    int64_t shared = SharedCache->GetCount();
    TVldPage* page = SharedCache->FirstByLRU();
    while (page != nullptr && held > CacheCapacity && shared > Floor) {
      TVldPage* next = SharedCache->NextByLRU();
      if (page->UseCount == 0) {
        SharedCache->Delete(page->PageNo);
        DisposePage(page);
        --held;
        --shared;
      }
      page = next;
    }
  };
  evictShared(SpillBroken ? 0 : SharedPageFloor(CacheCapacity));
  if (held <= CacheCapacity || !CanSpillPages() || SpillBroken) return;
  if (preferred != nullptr && SpillPrivatePages(*preferred, held)) return;
  for (auto& info : Sessions) {
    if (info.get() != preferred && SpillPrivatePages(*info, held)) return;
  }
  evictShared(0);
}

bool TVldPageManager::SpillPrivatePages(TVldSessionPageInfo& info, int64_t& held) {
  TVldSortedPageList& list = *info.PrivatePages;
  // Pinned pages are passed over; every page is looked at once at most.
  int32_t budget = list.GetCount();
  TVldPage* page = list.FirstByLRU();
  while (page != nullptr && held > CacheCapacity && budget-- > 0) {
    TVldPage* next = list.NextByLRU();
    if (page->UseCount == 0) {
      if (page->IsDirty && !SpillBatch(info, page)) return false;
      list.Delete(page->PageNo);
      DisposePage(page);
      --held;
    }
    page = next;
  }
  return held <= CacheCapacity;
}

bool TVldPageManager::SpillBatch(TVldSessionPageInfo& info, TVldPage* first) {
  // The oldest pages leave next anyway: written now, they stay as clean
  // copies of what the scratch file holds and later leave without a write
  // (or are written again if they change first). Only a few pages past the
  // batch's size are looked at, so a list of pinned or clean pages costs
  // no walk.
  constexpr int32_t kBatch = TVldPageSpillFile::kMaxRun;
  std::array<TVldPage*, kBatch> batch;
  int32_t count = 0;
  int32_t looked = 0;
  for (TVldPage* page = first; page != nullptr && count < kBatch && looked < 2 * kBatch; page = page->LRUNext, ++looked) {
    if (page->UseCount == 0 && page->IsDirty) batch[static_cast<size_t>(count++)] = page;
  }
  const bool encode = EncodesSpilledPages();
  try {
    if (!SpillFile) SpillFile = std::make_unique<TVldPageSpillFile>(PageSize);
    std::array<const uint8_t*, kBatch> bytes;
    if (encode) SpillBuffer.resize(static_cast<size_t>(count) * PageSize);
    for (int32_t i = 0; i < count; ++i) {
      TVldPage& page = *batch[static_cast<size_t>(i)];
      if (page.GetBufferSize() < PageSize)
        throw EVldException(err::PageBufferNil, "Invalid page buffer. Buffer is Nil");
      // Its older copy, if any, goes: the batch takes slots side by side.
      TVldSpilledPage& spilled = info.SpilledPages[page.PageNo];
      if (spilled.Slot >= 0) SpillFile->Give(spilled.Slot);
      spilled.Slot = -1;
      spilled.Encryptable = page.Encryptable;
      if (encode) {
        uint8_t* copy = SpillBuffer.data() + static_cast<size_t>(i) * PageSize;
        std::memcpy(copy, page.PageBuffer, PageSize);
        EncodeSpilledPage(copy, true);
        bytes[static_cast<size_t>(i)] = copy;
      } else {
        bytes[static_cast<size_t>(i)] = page.PageBuffer;
      }
    }
    for (int32_t done = 0; done < count;) {
      int32_t run = 0;
      const int32_t slot = SpillFile->TakeRun(count - done, run);
      for (int32_t k = 0; k < run; ++k) info.SpilledPages[batch[static_cast<size_t>(done + k)]->PageNo].Slot = slot + k;
      SpillFile->WriteRun(slot, bytes.data() + done, run);
      Statistics.SpillWrites += run;
      ++Statistics.SpillWriteCalls;
      done += run;
    }
  } catch (...) {
    // The pages stay in memory, changed; so does every later one until the
    // transaction ends.
    for (int32_t i = 0; i < count; ++i) {
      const int32_t pageNo = batch[static_cast<size_t>(i)]->PageNo;
      if (const TVldSpilledPage* spilled = info.SpilledPages.Find(pageNo)) {
        if (spilled->Slot >= 0 && SpillFile) SpillFile->Give(spilled->Slot);
        info.SpilledPages.erase(pageNo);
      }
    }
    SpillBroken = true;
    return false;
  }
  for (int32_t i = 0; i < count; ++i) batch[static_cast<size_t>(i)]->IsDirty = false;
  return true;
}

void TVldPageManager::ForgetSpilledPages(TVldSessionPageInfo& info) {
  if (SpillFile) {
    info.SpilledPages.ForEach([&](int32_t, const TVldSpilledPage& spilled) { SpillFile->Give(spilled.Slot); });
  }
  info.SpilledPages.clear();
  SpillBroken = false;
}

void TVldPageManager::ReservePages(int32_t session, int32_t count) {
  TVldSessionPageInfo& info = SessionInfo(session);
  const size_t before = info.ReservedPages.size();
  const bool runs = GetPageRunLimit() > 1;
  try {
    while (static_cast<int64_t>(info.ReservedPages.size()) < count) {
      if (runs) {
        if (info.RunPages.empty())
          ReserveNextPageRun(info, count - static_cast<int32_t>(info.ReservedPages.size()));
        info.ReservedPages.push_back(std::move(info.RunPages.back()));
        info.RunPages.pop_back();
        continue;
      }
      auto page = std::make_unique<TVldPage>(this);
      page->SessionID = session;
      InternalAddPage(page.get());
      if (page->PageNo == -1) throw EVldException(err::PageNumberInvalid, "Invalid page number");
      info.ReservedPages.push_back(std::move(page));
    }
  } catch (...) {
    while (info.ReservedPages.size() > before) {
      if (runs) {
        // Back to the run it came from, given back with it.
        info.RunPages.push_back(std::move(info.ReservedPages.back()));
        info.ReservedPages.pop_back();
        continue;
      }
      const int32_t pageNo = info.ReservedPages.back()->PageNo;
      info.ReservedPages.pop_back();
      InternalRemovePage(pageNo);
    }
    throw;
  }
}

void TVldPageManager::ReleaseReservedPages(int32_t session) {
  int32_t index;
  if (!FindSession(session, index)) return;
  TVldSessionPageInfo& info = *Sessions[index];
  info.NextPageRun = 1;
  if (info.ReservedPages.empty() && info.RunPages.empty()) return;
  std::vector<int32_t> pageNos;
  pageNos.reserve(info.ReservedPages.size() + info.RunPages.size());
  for (const auto* list : {&info.ReservedPages, &info.RunPages})
    for (auto it = list->rbegin(); it != list->rend(); ++it) pageNos.push_back((*it)->PageNo);
  // Taken off first: a release that fails half-way leaves the rest marked
  // used (space lost), never handed out twice.
  info.ReservedPages.clear();
  info.RunPages.clear();
  InternalRemovePages(pageNos);
}

void TVldPageManager::InternalAddPages(int32_t count, std::vector<int32_t>& pageNos) {
  for (int32_t i = 0; i < count; ++i) {
    TVldPage page(this);
    InternalAddPage(&page);
    pageNos.push_back(page.PageNo);
  }
}

void TVldPageManager::ReserveNextPageRun(TVldSessionPageInfo& info, int32_t atLeast) {
  const int32_t limit = std::max(GetPageRunLimit(), 1);
  const int32_t count = std::max(std::clamp(info.NextPageRun, 1, limit), atLeast);
  std::vector<int32_t> pageNos;
  pageNos.reserve(static_cast<size_t>(count));
  AddingForSession = info.SessionID;
  InternalAddPages(count, pageNos);
  if (pageNos.empty() || std::find(pageNos.begin(), pageNos.end(), -1) != pageNos.end())
    throw EVldException(err::PageNumberInvalid, "Invalid page number");
  info.NextPageRun = std::min(std::max(info.NextPageRun, 1) * 2, limit);
  // The last reserved is handed out first: the run goes in backwards, so
  // that its pages are used in the order storage gave them.
  std::vector<std::unique_ptr<TVldPage>> run;
  try {
    run.reserve(pageNos.size());
    for (auto it = pageNos.rbegin(); it != pageNos.rend(); ++it) {
      // Page objects that left the cache serve again with their buffers:
      // a long transaction adds a page for about every page that leaves,
      // and fresh page-size blocks cost more than clearing a kept one.
      std::unique_ptr<TVldPage> page = NewPageObject();
      page->SessionID = info.SessionID;
      page->PageNo = *it;
      if (page->PageBuffer != nullptr) {
        page->ClearPageBuffer();
        page->InitHeader();
      } else {
        page->AllocPageBuffer();
      }
      run.push_back(std::move(page));
    }
    info.RunPages.reserve(info.RunPages.size() + run.size());
  } catch (...) {
    try {
      InternalRemovePages(pageNos);
    } catch (...) {
    }
    throw;
  }
  for (auto& page : run) info.RunPages.push_back(std::move(page));
}

int32_t TVldPageManager::GetReservedPageCount(int32_t session) {
  int32_t index;
  return FindSession(session, index) ? static_cast<int32_t>(Sessions[index]->ReservedPages.size()) : 0;
}

TVldPage* TVldPageManager::AddPage(int32_t session, uint16_t pageType) {
  TVldSessionPageInfo& info = SessionInfo(session);
  std::unique_ptr<TVldPage> page;
  if (!info.ReservedPages.empty()) {
    page = std::move(info.ReservedPages.back());
    info.ReservedPages.pop_back();
  } else if (GetPageRunLimit() > 1) {
    if (info.RunPages.empty()) ReserveNextPageRun(info);
    page = std::move(info.RunPages.back());
    info.RunPages.pop_back();
  } else {
    page = std::make_unique<TVldPage>(this);
    page->SessionID = session;
    InternalAddPage(page.get());
    if (page->PageNo == -1) throw EVldException(err::PageNumberInvalid, "Invalid page number");
  }
  page->UseCount = 1;
  page->IsDirty = true;
  page->Loaded = false;
  page->CheckedLayout = nullptr;
  if (PageHeaderSize > 0) {
    page->SetPageType(pageType);
    page->SetChangeCounter(NewChangeCounter());
  }
  RemovePageIfExists(SharedCache.get(), page->PageNo);
  RemovePageIfExists(info.PrivatePages.get(), page->PageNo);
  if (const TVldSpilledPage* spilled = info.SpilledPages.Find(page->PageNo)) {
    SpillFile->Give(spilled->Slot);
    info.SpilledPages.erase(page->PageNo);
  }
  page->HoldingList = info.PrivatePages.get();
  info.PrivatePages->Insert(page.get());
  info.AddedPages.push_back(page->PageNo);
  if (info.Savepoint) info.Savepoint->Pages.try_emplace(page->PageNo);
  return page.release();
}

void TVldPageManager::RemovePage(int32_t session, int32_t pageNo) {
  SessionInfo(session).RemovedPages.push_back(pageNo);
}

void TVldPageManager::ApplyChanges(int32_t session) {
  TVldCommitSet commit;
  if (!PrepareCommit(session, commit)) return;
  StoreSessionChanges(commit);
  PublishSessionChanges(commit);
}

bool TVldPageManager::PrepareCommit(int32_t session, TVldCommitSet& commit) {
  // The whole cache is walked only while some page of it is pinned: a
  // commit of a large cache would otherwise pay for every page it holds.
  bool pinned = false;
  if (SharedCachePins > 0) {
    SharedCache->ForEachPage([&](TVldPage* page) {
      if (page->SessionID == session && page->UseCount > 0) pinned = true;
    });
  }
  if (pinned) throw EVldException(err::SessionPagesNotReleased, "Some session pages not released");
  int32_t index;
  if (!FindSession(session, index)) return false;
  TVldSessionPageInfo& info = *Sessions[index];
  std::vector<TVldPage*> pages = info.PrivatePages->GetPagesInOrder();
  ReleaseReservedPages(session);
  // Every page is checked before the first one is stored, so a refused
  // commit leaves storage as it was.
  for (TVldPage* page : pages) {
    if (!page->IsDirty && !info.SpilledPages.contains(page->PageNo)) throw EVldException(20085, "Invalid page");
    if (page->UseCount > 0) throw EVldException(err::PageWriteUsed, "Cannot write used page");
  }
  commit.Info = &info;
  // A page released in the same transaction is not written.
  std::vector<int32_t> removed = info.RemovedPages;
  std::sort(removed.begin(), removed.end());
  auto isRemoved = [&](int32_t pageNo) { return std::binary_search(removed.begin(), removed.end(), pageNo); };
  std::erase_if(pages, [&](const TVldPage* page) { return isRemoved(page->PageNo); });
  commit.Spilled.clear();
  // Sized once: a transaction far larger than the cache has a great many.
  commit.Spilled.reserve(info.SpilledPages.size());
  info.SpilledPages.ForEach([&](int32_t pageNo, const TVldSpilledPage& spilled) {
    if (!isRemoved(pageNo) && info.PrivatePages->Find(pageNo) == nullptr) commit.Spilled.emplace_back(pageNo, spilled);
  });
  std::sort(commit.Spilled.begin(), commit.Spilled.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  commit.Pages = std::move(pages);
  return true;
}

void TVldPageManager::StoreSessionChanges(const TVldCommitSet& commit) {
  InternalRemovePages(commit.Info->RemovedPages);
  // One page-number order over the pages in memory and those in the
  // scratch file, which pass through one page object in turn.
  std::unique_ptr<TVldPage> copy;
  struct Writes {
    TVldPageManager& M;
    bool Done = false;
    ~Writes() {
      if (!Done) M.AbandonPageWrites();
    }
  } writes{*this};
  BeginPageWrites(commit.Pages.size() + commit.Spilled.size());
  // Pages of the scratch file that go straight into the room the manager
  // holds the next writes in: a page object that borrows that room.
  TVldPage lent(this);
  struct Lent {
    TVldPage& Page;
    ~Lent() { Page.SetPageBuffer(nullptr, false); }
  } lentScope{lent};
  const auto& spilled = commit.Spilled;
  // Scratch-file slots read ahead of their pages' turn: slot stagedFirst
  // on, stagedCount of them.
  std::vector<uint8_t> staged;
  int32_t stagedFirst = 0, stagedCount = 0;
  size_t i = 0, j = 0;
  while (i < commit.Pages.size() || j < spilled.size()) {
    if (j == spilled.size() || (i < commit.Pages.size() && commit.Pages[i]->PageNo < spilled[j].first)) {
      InternalWritePage(commit.Pages[i++]);
      ++Statistics.Writes;
      continue;
    }
    // A run of pages adjacent both in number and in the scratch file (a
    // scan's changes leave it in that order) is read with one call. No page
    // in memory lies between pages of adjacent numbers.
    const int32_t pageNo = spilled[j].first;
    const int32_t slot = spilled[j].second.Slot;
    int32_t run = 1;
    while (j + static_cast<size_t>(run) < spilled.size() && run < kCommitReadRun &&
           spilled[j + static_cast<size_t>(run)].first == pageNo + run &&
           spilled[j + static_cast<size_t>(run)].second.Slot == slot + run)
      ++run;
    int32_t room = 0;
    uint8_t* at = SpillFile && !EncodesSpilledPages() ? PageWriteRoom(pageNo, run, room) : nullptr;
    if (at == nullptr || room <= 0) {
      if (!copy) copy = NewPageObject();
      ReadSpilledPageInto(spilled[j].second, pageNo, *copy);
      InternalWritePage(copy.get());
      ++Statistics.Writes;
      ++j;
      continue;
    }
    room = std::min(room, run);
    if (slot >= stagedFirst && slot + room <= stagedFirst + stagedCount) {
      std::memcpy(at, staged.data() + static_cast<size_t>(slot - stagedFirst) * PageSize,
                  static_cast<size_t>(room) * PageSize);
    } else {
      // Runs of the file cut by pages the commit leaves alone lie side by
      // side in the scratch file all the same (a scan changed them in
      // order): the slots of the next few runs come in with this one's, in
      // one call, and wait here for their turn. A run longer than the room
      // the writes have left is read a room at a time, straight into it.
      int32_t stretch = run;
      while (j + static_cast<size_t>(stretch) < spilled.size() && stretch < kCommitReadRun &&
             spilled[j + static_cast<size_t>(stretch)].second.Slot == slot + stretch)
        ++stretch;
      if (stretch > run && room == run) {
        if (staged.empty()) staged.resize(static_cast<size_t>(kCommitReadRun) * PageSize);
        stagedCount = 0;
        SpillFile->ReadRun(slot, staged.data(), stretch);
        stagedFirst = slot;
        stagedCount = stretch;
        std::memcpy(at, staged.data(), static_cast<size_t>(room) * PageSize);
      } else {
        SpillFile->ReadRun(slot, at, room);
      }
    }
    for (int32_t k = 0; k < room; ++k, ++j) {
      lent.SetPageBuffer(at + static_cast<size_t>(k) * PageSize, false);
      lent.PageNo = pageNo + k;
      lent.Encryptable = spilled[j].second.Encryptable;
      ++Statistics.SpillReads;
      InternalWritePage(&lent);
      ++Statistics.Writes;
    }
  }
  EndPageWrites();
  writes.Done = true;
  if (copy) DisposePage(copy.release());
}

void TVldPageManager::PublishSessionChanges(const TVldCommitSet& commit) {
  TVldSessionPageInfo& info = *commit.Info;
  for (int32_t pageNo : info.RemovedPages) {
    RemovePageIfExists(info.PrivatePages.get(), pageNo);
    RemovePageIfExists(SharedCache.get(), pageNo);
  }
  info.RemovedPages.clear();
  info.AddedPages.clear();
  DropSavepoint(info);
  // What lay in the scratch file only is in storage now: a copy of the
  // older version in the shared cache must not be served again.
  for (const auto& [pageNo, spilled] : commit.Spilled) RemovePageIfExists(SharedCache.get(), pageNo);
  ForgetSpilledPages(info);
  for (TVldPage* page : commit.Pages) {
    page->IsDirty = false;
    info.PrivatePages->Delete(page->PageNo);
    TVldPage* cached = SharedCache->Find(page->PageNo);
    if (cached != nullptr && cached->UseCount > 0) {
      // Another session reads the old version right now: it is dropped when
      // released, and the next reader loads the new one from storage.
      cached->Stale = true;
      delete page;
      continue;
    }
    if (SharedCache->GetCount() < CacheCapacity || cached != nullptr) {
      if (cached != nullptr) {
        SharedCache->Delete(cached->PageNo);
        delete cached;
      }
      page->HoldingList = SharedCache.get();
      SharedCache->Insert(page);
    } else {
      DisposePage(page);
    }
  }
  info.PrivatePages->Clear();
  TrimToCapacity(nullptr);
}

void TVldPageManager::CancelChanges(int32_t session) {
  int32_t index;
  if (!FindSession(session, index)) return;
  TVldSessionPageInfo& info = *Sessions[index];
  const std::vector<TVldPage*> pages = info.PrivatePages->GetPagesInOrder();
  for (TVldPage* page : pages) {
    if (!page->IsDirty && !info.SpilledPages.contains(page->PageNo)) {
      throw EVldException(20087, "Invalid index page");
    }
    if (page->UseCount > 0) throw EVldException(err::PageRemoveUsed, "Cannot remove used page");
  }
  ReleaseReservedPages(session);
  DropSavepoint(info);
  for (TVldPage* page : pages) DisposePage(page);
  info.PrivatePages->Clear();
  ForgetSpilledPages(info);
  InternalRemovePages(info.AddedPages);
  info.RemovedPages.clear();
  info.AddedPages.clear();
}

// --- statement savepoints --------------------------------------------------------------------

void TVldPageManager::BeginSavepoint(int32_t session) {
  TVldSessionPageInfo& info = SessionInfo(session);
  DropSavepoint(info);
  auto savepoint = std::make_unique<TVldStatementSavepoint>();
  savepoint->AddedMark = info.AddedPages.size();
  savepoint->RemovedMark = info.RemovedPages.size();
  info.Savepoint = std::move(savepoint);
  // A page the session holds pinned already may change without another
  // fetch: its image is taken now.
  std::vector<TVldPage*> pinned;
  info.PrivatePages->ForEachPage([&](TVldPage* page) {
    if (page->UseCount > 0) pinned.push_back(page);
  });
  if (SharedCachePins > 0) {
    SharedCache->ForEachPage([&](TVldPage* page) {
      if (page->UseCount > 0 && page->SessionID == session) pinned.push_back(page);
    });
  }
  try {
    for (TVldPage* page : pinned) KeepSavepointImage(info, *page);
  } catch (...) {
    DropSavepoint(info);
    throw;
  }
}

bool TVldPageManager::HasSavepoint(int32_t session) {
  int32_t index;
  return FindSession(session, index) && Sessions[index]->Savepoint != nullptr;
}

void TVldPageManager::KeepSavepointImage(TVldSessionPageInfo& info, TVldPage& page) {
  TVldStatementSavepoint& savepoint = *info.Savepoint;
  const auto [it, added] = savepoint.Pages.try_emplace(page.PageNo);
  if (!added) return;
  // A committed page: the session's copy goes. One the session changed in
  // the shared cache and holds pinned since before the savepoint keeps its
  // bytes as a changed page does.
  if (page.HoldingList != info.PrivatePages.get() && !page.IsDirty) return;
  TVldStatementSavepoint::TImage& image = it->second;
  try {
    if (page.PageBuffer == nullptr || page.GetBufferSize() < PageSize)
      throw EVldException(err::PageBufferNil, "Invalid page buffer. Buffer is Nil");
    image.Encryptable = page.Encryptable;
    // Beyond the cache's worth of images in memory the rest wait in the
    // scratch file, as changed pages do.
    bool written = false;
    if (CanSpillPages() && !SpillBroken && savepoint.InMemory >= static_cast<size_t>(std::max(CacheCapacity, 16))) {
      try {
        if (!SpillFile) SpillFile = std::make_unique<TVldPageSpillFile>(PageSize);
        const uint8_t* bytes = page.PageBuffer;
        if (EncodesSpilledPages()) {
          SpillBuffer.resize(PageSize);
          std::memcpy(SpillBuffer.data(), page.PageBuffer, PageSize);
          EncodeSpilledPage(SpillBuffer.data(), true);
          bytes = SpillBuffer.data();
        }
        int32_t run = 0;
        const int32_t slot = SpillFile->TakeRun(1, run);
        try {
          SpillFile->WriteRun(slot, &bytes, 1);
        } catch (...) {
          SpillFile->Give(slot);
          throw;
        }
        image.Slot = slot;
        written = true;
      } catch (...) {
        // Kept in memory instead.
      }
    }
    if (!written) {
      image.Bytes = std::make_unique<uint8_t[]>(PageSize);
      std::memcpy(image.Bytes.get(), page.PageBuffer, PageSize);
      ++savepoint.InMemory;
    }
    image.Changed = true;
  } catch (...) {
    savepoint.Pages.erase(it);
    throw;
  }
}

void TVldPageManager::DropSavepoint(TVldSessionPageInfo& info) {
  if (!info.Savepoint) return;
  if (SpillFile) {
    for (const auto& [pageNo, image] : info.Savepoint->Pages)
      if (image.Slot >= 0) SpillFile->Give(image.Slot);
  }
  info.Savepoint.reset();
}

void TVldPageManager::EndSavepoint(int32_t session) {
  int32_t index;
  if (FindSession(session, index)) DropSavepoint(*Sessions[index]);
}

void TVldPageManager::RollBackToSavepoint(int32_t session) {
  int32_t index;
  if (!FindSession(session, index) || !Sessions[index]->Savepoint) return;
  TVldSessionPageInfo& info = *Sessions[index];
  TVldStatementSavepoint& savepoint = *info.Savepoint;
  // Checked before anything changes: a pinned page is someone's work in
  // progress.
  bool pinned = false;
  info.PrivatePages->ForEachPage([&](TVldPage* page) {
    if (page->UseCount > 0) pinned = true;
  });
  if (SharedCachePins > 0) {
    SharedCache->ForEachPage([&](TVldPage* page) {
      if (page->UseCount > 0 && page->SessionID == session) pinned = true;
    });
  }
  if (pinned) throw EVldException(err::PageRemoveUsed, "Cannot remove used page");
  // Each page in turn: its newer versions go, and the image it had comes
  // back as a changed page in memory.
  for (auto& [pageNo, image] : savepoint.Pages) {
    if (const TVldSpilledPage* spilled = info.SpilledPages.Find(pageNo)) {
      if (SpillFile && spilled->Slot >= 0) SpillFile->Give(spilled->Slot);
      info.SpilledPages.erase(pageNo);
    }
    TVldPage* page = info.PrivatePages->Find(pageNo);
    if (!image.Changed) {
      if (page != nullptr) {
        info.PrivatePages->Delete(pageNo);
        DisposePage(page);
      }
      continue;
    }
    if (page == nullptr) {
      std::unique_ptr<TVldPage> fresh = NewPageObject();
      if (fresh->PageBuffer == nullptr || !fresh->OwnBuffer || fresh->GetBufferSize() < PageSize)
        fresh->AllocPageBuffer();
      fresh->PageNo = pageNo;
      fresh->SessionID = session;
      fresh->HoldingList = info.PrivatePages.get();
      info.PrivatePages->Insert(fresh.get());
      page = fresh.release();
    }
    if (image.Bytes) {
      std::memcpy(page->PageBuffer, image.Bytes.get(), PageSize);
    } else {
      TVldSpilledPage spilled;
      spilled.Slot = image.Slot;
      spilled.Encryptable = image.Encryptable;
      ReadSpilledPageInto(spilled, pageNo, *page);
    }
    page->Encryptable = image.Encryptable;
    page->IsDirty = true;
    page->Loaded = false;
    page->Stale = false;
    page->CheckedLayout = nullptr;
  }
  std::vector<int32_t> added(info.AddedPages.begin() + static_cast<std::ptrdiff_t>(savepoint.AddedMark),
                             info.AddedPages.end());
  info.AddedPages.resize(savepoint.AddedMark);
  info.RemovedPages.resize(savepoint.RemovedMark);
  DropSavepoint(info);
  // The numbers the statement took go back to storage, as a cancelled
  // transaction's do (a release that fails leaves them marked used).
  if (!added.empty()) InternalRemovePages(added);
  TrimToCapacity(&info);
}

}  // namespace valdrin
