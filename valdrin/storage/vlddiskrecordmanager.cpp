#include "valdrin/storage/vlddiskrecordmanager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldsmallrecordpage.h"

namespace valdrin {

namespace {

// Keeps a page pinned for the length of a scope.
class PinnedPage {
public:
  PinnedPage(TVldPageManager& Manager, TVldPage* Page) : Manager(Manager), Page(Page) {}
  ~PinnedPage() { Release(); }
  PinnedPage(const PinnedPage&) = delete;
  PinnedPage& operator=(const PinnedPage&) = delete;

  TVldPage* operator->() const { return Page; }
  TVldPage& operator*() const { return *Page; }
  TVldPage* Get() const { return Page; }
  void Release() {
    if (Page) Manager.PutPage(std::exchange(Page, nullptr));
  }
  // The pin passes to the caller.
  TVldPage* Detach() { return std::exchange(Page, nullptr); }

private:
  TVldPageManager& Manager;
  TVldPage* Page;
};

constexpr int32_t kHighestValidChangeCounter = 0x7FFFFFFD;
constexpr double kFirstCheckedVersion = 2.99;

}  // namespace

TVldDiskRecordManager::TVldDiskRecordManager(TVldPageManager* PageManager, TVldRecordPageOwner* Owner,
                                             TVldBaseFieldManager* FieldManager)
    : RecordPageIndex(std::make_unique<TVldBTreeRecordPageIndex>(PageManager)),
      PageManager(PageManager),
      FieldManager(FieldManager),
      Owner(Owner) {}

TVldDiskRecordManager::~TVldDiskRecordManager() {
  try {
    ReleaseHeldPin();
  } catch (...) {
  }
}

void TVldDiskRecordManager::Init(int32_t MemoryRecordSize, int32_t DiskRecordSize_, int32_t) {
  // Checked before the scratch record is allocated: sizes come from stored
  // definitions, and one that cannot fit a page must not ask for memory.
  const int32_t perPage = valdrin::GetRecordsPerPage(PageManager->GetPageDataSize(), DiskRecordSize_);
  if (perPage == 0)
    throw EVldException(err::RecordTooLarge,
                        "Cannot create table. Record is too large to fit in current database page. Please increase "
                        "page size of database file or decrease record size");
  RecordSize = MemoryRecordSize;
  DiskRecordSize = DiskRecordSize_;
  DiskRecordBuffer.assign(static_cast<size_t>(DiskRecordSize > 0 ? DiskRecordSize : 0), 0);
  RecordsPerPage = perPage;
  RecordPageIndex->SetRecordsPerPage(RecordsPerPage);
  RecordCount = 0;
  ChangeCounter = 0;
  ReleaseHeldPin();
  Held = {};
  ForgetOffer();
}

// --- stored pieces -----------------------------------------------------------------------

void TVldDiskRecordManager::LoadMostUpdated(const uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) {
  if (Offset < 0 || BufferSize < MostUpdatedSize || Offset > BufferSize - MostUpdatedSize)
    throw EVldException(err::RecordCountBlockOutside,
                        "Record count block of %d bytes does not fit at offset %d of %d bytes",
                        {int64_t{MostUpdatedSize}, int64_t{Offset}, int64_t{BufferSize}});
  const int32_t counter = LoadInt32LE(Buffer + Offset);
  if (counter != ChangeCounter) {
    // The table is as stored again: rows it does not hold are not counted.
    ReleaseHeldPin();
    Held = {};
    ForgetOffer();
  }
  ChangeCounter = counter;
  RecordCount = LoadInt32LE(Buffer + Offset + 4);
  Offset += MostUpdatedSize;
  CounterFromStore = true;
}

void TVldDiskRecordManager::SaveMostUpdated(uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) const {
  if (Offset < 0 || BufferSize < MostUpdatedSize || Offset > BufferSize - MostUpdatedSize)
    throw EVldException(err::RecordCountBlockOutside,
                        "Record count block of %d bytes does not fit at offset %d of %d bytes",
                        {int64_t{MostUpdatedSize}, int64_t{Offset}, int64_t{BufferSize}});
  StoreInt32LE(Buffer + Offset, ChangeCounter);
  StoreInt32LE(Buffer + Offset + 4, static_cast<int32_t>(RecordCount));
  Offset += MostUpdatedSize;
  CounterFromStore = true;
}

void TVldDiskRecordManager::LoadMetadata(TVldStream& Stream) {
  uint8_t bytes[4];
  if (Stream.Read(bytes, 4) != 4) throw EVldException(err::StreamCopyRead, "Error reading from stream");
  ReleaseHeldPin();
  Held = {};
  ForgetOffer();
  RecordPageIndex->OpenIndex(LoadInt32LE(bytes));
}

void TVldDiskRecordManager::SaveMetadata(TVldStream& Stream) const {
  uint8_t bytes[4];
  StoreInt32LE(bytes, RecordPageIndex->GetRootPageNo());
  if (Stream.Write(bytes, 4) != 4) throw EVldException(err::StreamCopyWrite, "Error writing to stream");
}

void TVldDiskRecordManager::CreateRecordPageIndex() {
  ReleaseHeldPin();
  Held = {};
  ForgetOffer();
  RecordPageIndex->CreateIndex(VldEngineSessionID);
}

// --- pages -------------------------------------------------------------------------------

bool TVldDiskRecordManager::IsRecordPageValid(const TVldPage& Page) const {
  if (Owner->GetSuppressDBHeaderErrors()) return true;
  if (Owner->GetFileVersion() < kFirstCheckedVersion) return true;
  return Page.GetChangeCounter() <= kHighestValidChangeCounter && Page.GetPageType() == VldRecordPageType &&
         Page.GetTableObjectID() == Owner->GetTableObjectID();
}

// --- changes -----------------------------------------------------------------------------

void TVldDiskRecordManager::AddRecordToPage(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) {
  // The count is stored in 32 bits: one record more would read back as a
  // negative count.
  if (RecordCount >= MaxRecordCount)
    throw EVldException(TableFullCode, "Cannot add record. Table has reached %d records", {MaxRecordCount});
  if (Held.Page || Held.Pending > 0) {
    if (Held.Page && Held.Session == Session && Held.Counter == ChangeCounter &&
        Held.RootPageNo == RecordPageIndex->GetRootPageNo() && AddToHeldPage(RecordBuffer, RecordID))
      return;
    SettleHeldPage();
  }
  int32_t pageNo = -1;
  bool newPage = false;
  TVldPage* fetched = nullptr;
  // Changed by this session before this row and not written since: its own
  // copy, which may stay pinned for the rows after this one.
  bool ownCopy = false;
  TVldBTreePageIndex::TRoom room;
  // The leaf listing the offered page stays pinned until its count is
  // raised: one pin of it per row, not two.
  TVldBTreePagePtr roomLeaf;
  TVldBTreePageIndex::TOfferedRoom offered;
  // Rows in a row fill one page: the page the last one went to is checked
  // on its leaf alone, without the way down from the root and the scan.
  const TLastOffer offer = LastOffer;
  // Taken, not forgotten: the epoch stays.
  LastOffer.Valid = false;
  if (offer.Valid && offer.Session == Session && offer.Counter == ChangeCounter &&
      offer.RootPageNo == RecordPageIndex->GetRootPageNo() &&
      RecordPageIndex->TakeOfferedRoom(Session, 1, offer.PageNo, {offer.LeafPageNo, offer.Position}, offered)) {
    pageNo = offer.PageNo;
    room = {offer.LeafPageNo, offer.Position};
    fetched = PageManager->GetPage(Session, pageNo, true, VldRecordPageType);
    ownCopy = fetched->IsDirty;
  } else if (RecordPageIndex->FindPageForNewRecord(Session, pageNo, &room, &roomLeaf)) {
    fetched = PageManager->GetPage(Session, pageNo, true, VldRecordPageType);
    ownCopy = fetched->IsDirty;
  } else {
    fetched = PageManager->AddPage(Session, VldRecordPageType);
    newPage = true;
  }
  PinnedPage page(*PageManager, fetched);
  pageNo = page->PageNo;
  TVldPageItemID added;
  bool slotTaken = false;
  try {
    if (newPage) {
      page->SetTableObjectID(Owner->GetTableObjectID());
      page->IsDirty = true;
    }
    FieldManager->MemRecordBufferToDiskRecordBuffer(RecordBuffer, RecordSize, DiskRecordBuffer.data(),
                                                    DiskRecordSize);
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    view.AddRecord(DiskRecordBuffer.data(), added);
    slotTaken = true;
    if (newPage) RecordPageIndex->AddRecord(Session, pageNo, 1);
    else if (offered.Leaf) RecordPageIndex->RaiseOfferedRoom(offered, 1);
    else RecordPageIndex->AddRecordAt(Session, pageNo, room, &roomLeaf);
  } catch (...) {
    // Take the row's page changes back so that the page and the index keep
    // agreeing: a slot the index does not count would never be found free
    // nor walked.
    if (slotTaken && !newPage) {
      TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
      view.DeleteRecord(added);
    }
    page.Release();
    if (newPage) PageManager->RemovePage(Session, pageNo);
    throw;
  }
  RecordID = added;
  ++RecordCount;
  ++ChangeCounter;
  // From the run's second row on: a run of one row (most INSERTs) has
  // nothing to gain from the hold.
  const bool runGoesOn = RunDepth > 0 && RunSession == Session && RunRows++ > 0;
  if (ownCopy && runGoesOn && page->IsDirty) {
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    int32_t slot = 0;
    if (view.FindUnusedRecordSlotFrom(added.ItemNo + 1, slot)) {
      Held = {page.Detach(), Session, ChangeCounter, RecordPageIndex->GetRootPageNo(), pageNo, room.LeafPageNo,
              room.Position, 0, slot};
      HeldView.emplace(view);
      return;
    }
  }
  page.Release();
  if (!newPage) LastOffer = {true, Session, ChangeCounter, RecordPageIndex->GetRootPageNo(), pageNo, room.LeafPageNo, room.Position};
}

bool TVldDiskRecordManager::AddToHeldPage(const void* RecordBuffer, TVldPageItemID& RecordID) {
  TVldSmallRecordPage& view = *HeldView;
  int32_t slot = 0;
  if (!view.FindUnusedRecordSlotFrom(Held.NextSlot, slot)) return false;
  // Straight into the free slot: a failed conversion leaves it free.
  FieldManager->MemRecordBufferToDiskRecordBuffer(RecordBuffer, RecordSize, view.FreeSlotData(slot), DiskRecordSize);
  view.TakeSlot(slot, RecordID);
  Held.NextSlot = slot + 1;
  ++Held.Pending;
  ++RecordCount;
  ++ChangeCounter;
  Held.Counter = ChangeCounter;
  return true;
}

void TVldDiskRecordManager::ReleaseHeldPin() {
  HeldView.reset();
  if (Held.Page) PageManager->PutPage(std::exchange(Held.Page, nullptr));
}

void TVldDiskRecordManager::SettleHeldPage() {
  const bool pinned = Held.Page != nullptr;
  ReleaseHeldPin();
  const THeldPage held = Held;
  if (held.Pending <= 0) {
    Held = {};
    // The next row of the session looks at the same page first.
    if (pinned && held.Counter == ChangeCounter)
      LastOffer = {true, held.Session, ChangeCounter, held.RootPageNo, held.PageNo, held.LeafPageNo, held.Position};
    return;
  }
  // A page is settled once for many rows: its count is raised by a search,
  // and the quick check of an offer stays the plain append's alone (where
  // it is built into the path of every row).
  RecordPageIndex->AddRecord(held.Session, held.PageNo, held.Pending);
  Held = {};
  // The next row of the session looks at the same page first (its offer is
  // checked when taken).
  if (held.Counter == ChangeCounter && RecordPageIndex->GetRootPageNo() == held.RootPageNo)
    LastOffer = {true, held.Session, ChangeCounter, held.RootPageNo, held.PageNo, held.LeafPageNo, held.Position};
}

void TVldDiskRecordManager::DropHeldPage(int32_t Session) {
  if (Held.Session != Session) return;
  ReleaseHeldPin();
  Held = {};
}

bool TVldDiskRecordManager::BeginAppendRun(int32_t Session) {
  if (RunDepth > 0 && RunSession != Session) return false;
  if (RunDepth == 0) RunRows = 0;
  RunSession = Session;
  ++RunDepth;
  return true;
}

void TVldDiskRecordManager::EndAppendRun(int32_t Session) {
  if (RunDepth <= 0 || RunSession != Session) return;
  if (--RunDepth == 0) RunSession = -1;
  if (RunDepth == 0) SettleHeldPage();
}

bool TVldDiskRecordManager::AddRecord(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) {
  LastError = {};
  try {
    AddRecordToPage(Session, RecordBuffer, RecordID);
    return true;
  } catch (const EVldException& e) {
    LastError = {e.GetNativeError(), e.what()};
  } catch (const std::exception& e) {
    LastError = {-1, e.what()};
  }
  return false;
}

bool TVldDiskRecordManager::UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) {
  PinnedPage page(*PageManager, PageManager->GetPage(Session, RecordID.PageNo, true, VldRecordPageType));
  FieldManager->MemRecordBufferToDiskRecordBuffer(RecordBuffer, RecordSize, DiskRecordBuffer.data(), DiskRecordSize);
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  if (!view.UpdateRecord(DiskRecordBuffer.data(), RecordID)) return false;
  ++ChangeCounter;
  return true;
}

bool TVldDiskRecordManager::DeleteRecord(int32_t Session, TVldPageItemID& RecordID) {
  SettleHeldPage();
  const int32_t pageNo = RecordID.PageNo;
  int64_t remaining = 0;
  {
    PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldRecordPageType));
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    if (!view.DeleteRecord(RecordID)) return false;
    remaining = view.GetRecordCount();
  }
  --RecordCount;
  ++ChangeCounter;
  if (remaining == 0) PageManager->RemovePage(Session, pageNo);
  RecordPageIndex->DeleteRecord(Session, pageNo, static_cast<int32_t>(remaining));
  return true;
}

size_t TVldDiskRecordManager::DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count) {
  SettleHeldPage();
  const auto before = [](const TVldPageItemID& A, const TVldPageItemID& B) {
    return A.PageNo != B.PageNo ? A.PageNo < B.PageNo : A.ItemNo < B.ItemNo;
  };
  // A view's records come in store order already: only others are copied
  // to be sorted.
  const TVldPageItemID* ids = RecordIDs;
  std::vector<TVldPageItemID> sorted;
  if (!std::is_sorted(RecordIDs, RecordIDs + Count, before)) {
    sorted.assign(RecordIDs, RecordIDs + Count);
    std::sort(sorted.begin(), sorted.end(), before);
    ids = sorted.data();
  }
  size_t deleted = 0;
  for (size_t first = 0; first < Count;) {
    const int32_t pageNo = ids[first].PageNo;
    size_t end = first;
    while (end < Count && ids[end].PageNo == pageNo) ++end;
    int64_t remaining = 0;
    bool missing = false;
    size_t onPage = 0;
    {
      PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldRecordPageType));
      TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
      for (size_t i = first; i < end; ++i) {
        if (!view.DeleteRecord(ids[i])) {
          missing = true;
          break;
        }
        ++onPage;
        --RecordCount;
        ++ChangeCounter;
      }
      remaining = view.GetRecordCount();
    }
    if (onPage > 0) {
      if (remaining == 0) PageManager->RemovePage(Session, pageNo);
      RecordPageIndex->DeleteRecord(Session, pageNo, static_cast<int32_t>(remaining));
    }
    deleted += onPage;
    if (missing) break;
    first = end;
  }
  return deleted;
}

size_t TVldDiskRecordManager::ReadRecords(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                                          void* const* Buffers) {
  size_t read = 0;
  while (read < Count) {
    const int32_t pageNo = RecordIDs[read].PageNo;
    PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldAnyPageType));
    if (!IsRecordPageValid(*page)) return read;
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    for (; read < Count && RecordIDs[read].PageNo == pageNo; ++read) {
      const uint8_t* record = view.GetRecordData(RecordIDs[read]);
      if (!record) return read;
      FieldManager->DiskRecordBufferToMemRecordBuffer(record, DiskRecordSize, Buffers[read], RecordSize);
    }
  }
  return read;
}

bool TVldDiskRecordManager::HoldsRecord(int32_t Session, const TVldPageItemID& RecordID) {
  PinnedPage page(*PageManager, PageManager->GetPage(Session, RecordID.PageNo, true, VldAnyPageType));
  if (!IsRecordPageValid(*page)) return false;
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  return view.GetRecordData(RecordID) != nullptr;
}

// --- navigation --------------------------------------------------------------------------

void TVldDiskRecordManager::Found(TVldNavigationInfo& Info, const TVldPageItemID& ID, const uint8_t* Disk) {
  Info.RecordID = ID;
  Info.BeforeFirst = false;
  Info.AfterLast = false;
  Info.GetRecordResult = grrOK;
  if (Info.RecordBuffer)
    FieldManager->DiskRecordBufferToMemRecordBuffer(Disk ? Disk : DiskRecordBuffer.data(), DiskRecordSize,
                                                    Info.RecordBuffer, RecordSize);
}

void TVldDiskRecordManager::GetRecordBuffer(int32_t Session, TVldNavigationInfo& Info) {
  if (RecordCount == 0) {
    Info.GetRecordResult = grrEOF;
  } else if (Info.BeforeFirst) {
    FirstStep(Session, Info);
  } else if (Info.AfterLast) {
    LastStep(Session, Info);
  } else if (Info.GetRecordMode == grmNext) {
    NextStep(Session, Info);
  } else if (Info.GetRecordMode == grmPrior) {
    PriorStep(Session, Info);
  } else {
    CurrentStep(Session, Info);
  }
}

void TVldDiskRecordManager::FirstStep(int32_t Session, TVldNavigationInfo& Info) { EndStep(Session, Info, true); }

void TVldDiskRecordManager::LastStep(int32_t Session, TVldNavigationInfo& Info) { EndStep(Session, Info, false); }

// A step from before the first record (First) or after the last: the mode
// that moves away from the table ends at once, the one that moves into it
// lands on the first or last record of the first or last record page.
void TVldDiskRecordManager::EndStep(int32_t Session, TVldNavigationInfo& Info, bool First) {
  if (Info.GetRecordMode == grmCurrent) {
    Info.GetRecordResult = grrError;
    return;
  }
  if (Info.GetRecordMode == (First ? grmPrior : grmNext)) {
    Info.GetRecordResult = First ? grrBOF : grrEOF;
    return;
  }
  int32_t pageNo = -1;
  const bool listed = First ? RecordPageIndex->GetFirstRecordPage(Session, pageNo)
                            : RecordPageIndex->GetLastRecordPage(Session, pageNo);
  if (!listed) {
    Info.GetRecordResult = grrError;
    return;
  }
  PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldAnyPageType));
  if (!IsRecordPageValid(*page)) {
    Info.GetRecordResult = grrError;
    return;
  }
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  TVldPageItemID id;
  if (First) view.GetFirstRecordID(id);
  else view.GetLastRecordID(id);
  if (!view.GetRecordBuffer(id, DiskRecordBuffer.data()))
    throw EVldException(First ? err::FirstRecordNotFound : err::LastRecordNotFound, "Record not found");
  Found(Info, id);
}

void TVldDiskRecordManager::NextStep(int32_t Session, TVldNavigationInfo& Info) {
  TVldPageItemID id = Info.RecordID;
  {
    PinnedPage page(*PageManager, PageManager->GetPage(Session, id.PageNo, true, VldAnyPageType));
    if (!IsRecordPageValid(*page)) {
      Info.GetRecordResult = grrEOF;
      return;
    }
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    if (view.GetNextRecordID(id)) {
      const uint8_t* record = view.GetRecordData(id);
      if (!record) throw EVldException(err::NextStepRecordNotFound, "Record not found");
      Found(Info, id, record);
      return;
    }
  }
  int32_t next = -1;
  if (!RecordPageIndex->GetNextRecordPage(Session, id.PageNo, next)) {
    Info.GetRecordResult = grrEOF;
    return;
  }
  // A walk that leaves the cache reads the record pages ahead of it a span
  // at a time: one call to the file instead of one per page.
  if (const int32_t span = PageManager->GetReadAheadSpan(); span > 1 && !PageManager->IsPageInMemory(Session, next)) {
    ReadAheadPages.clear();
    const auto limit = static_cast<int32_t>(std::min<int64_t>(int64_t{next} + span, INT32_MAX));
    RecordPageIndex->GetRecordPagesBelow(Session, next, limit, ReadAheadPages);
    PageManager->ReadAhead(Session, ReadAheadPages, VldRecordPageType);
  }
  PinnedPage page(*PageManager, PageManager->GetPage(Session, next, true, VldRecordPageType));
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  TVldPageItemID found;
  if (view.GetRecordCount() == 0) throw EVldException(err::NextRecordNotFound, "Record not found");
  view.GetFirstRecordID(found);
  if (!view.GetRecordBuffer(found, DiskRecordBuffer.data()))
    throw EVldException(err::NextRecordNotFound, "Record not found");
  Found(Info, found);
}

void TVldDiskRecordManager::WalkRecords(int32_t Session, TVldNavigationInfo& Info,
                                        const std::function<bool()>& Visit) {
  const bool forward = Info.GetRecordMode == grmNext;
  if (!forward && Info.GetRecordMode != grmPrior) {
    TVldBaseRecordManager::WalkRecords(Session, Info, Visit);
    return;
  }
  // The ordinary step finds each page's first record (it knows the ends of
  // the table and pages that went away); the rest of the page is read with
  // the page pinned once instead of fetched again per record.
  for (;;) {
    GetRecordBuffer(Session, Info);
    if (Info.GetRecordResult != grrOK || !Visit()) return;
    const int32_t counter = ChangeCounter;
    PinnedPage page(*PageManager, PageManager->GetPage(Session, Info.RecordID.PageNo, true, VldAnyPageType));
    if (!IsRecordPageValid(*page)) continue;
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    TVldPageItemID id = Info.RecordID;
    while (forward ? view.GetNextRecordID(id) : view.GetPriorRecordID(id)) {
      const uint8_t* record = view.GetRecordData(id);
      if (!record) throw EVldException(err::NextStepRecordNotFound, "Record not found");
      Found(Info, id, record);
      if (!Visit()) return;
      // A change under the walk ends the page: the ordinary step goes on.
      if (ChangeCounter != counter) break;
    }
  }
}

void TVldDiskRecordManager::PriorStep(int32_t Session, TVldNavigationInfo& Info) {
  TVldPageItemID id = Info.RecordID;
  {
    PinnedPage page(*PageManager, PageManager->GetPage(Session, id.PageNo, true, VldAnyPageType));
    if (!IsRecordPageValid(*page)) {
      // The page went away under the cursor: land on the last record.
      page.Release();
      Info.GetRecordResult = grrError;
      LastStep(Session, Info);
      return;
    }
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    if (view.GetPriorRecordID(id)) {
      if (!view.GetRecordBuffer(id, DiskRecordBuffer.data())) throw EVldException(20147, "Record not found");
      Found(Info, id);
      return;
    }
  }
  int32_t prior = -1;
  if (!RecordPageIndex->GetPriorRecordPage(Session, id.PageNo, prior)) {
    Info.GetRecordResult = grrBOF;
    return;
  }
  PinnedPage page(*PageManager, PageManager->GetPage(Session, prior, true, VldRecordPageType));
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  TVldPageItemID found;
  if (view.GetRecordCount() == 0) throw EVldException(err::PriorRecordNotFound, "Record not found");
  view.GetLastRecordID(found);
  if (!view.GetRecordBuffer(found, DiskRecordBuffer.data()))
    throw EVldException(err::PriorRecordNotFound, "Record not found");
  Found(Info, found);
}

void TVldDiskRecordManager::CurrentStep(int32_t Session, TVldNavigationInfo& Info) {
  const TVldPageItemID id = Info.RecordID;
  PinnedPage page(*PageManager, PageManager->GetPage(Session, id.PageNo, true, VldAnyPageType));
  if (!IsRecordPageValid(*page)) {
    Info.GetRecordResult = grrError;
    return;
  }
  // The record goes from the pinned page straight into the caller's
  // buffer, without a stop in the disk record buffer.
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  const uint8_t* record = view.GetRecordData(id);
  if (!record) {
    Info.GetRecordResult = grrError;
    return;
  }
  Found(Info, id, record);
}

int TVldDiskRecordManager::CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) {
  if (ID1.PageNo != ID2.PageNo) return ID1.PageNo < ID2.PageNo ? -1 : 1;
  if (ID1.ItemNo != ID2.ItemNo) return ID1.ItemNo < ID2.ItemNo ? -1 : 1;
  return 0;
}

int64_t TVldDiskRecordManager::GetApproximateRecNo(int32_t, const TVldPageItemID&) { return RecordCount / 2; }

// --- record numbers ----------------------------------------------------------------------

void TVldDiskRecordManager::SetRecNo(int32_t Session, TVldPageItemID& RecordID, int64_t RecNo) {
  SettleHeldPage();
  int32_t pageNo = -1;
  int64_t position = 0;
  RecordPageIndex->GetRecordByRecNo(Session, pageNo, position, RecNo - 1);
  PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldRecordPageType));
  TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
  TVldPageItemID id;
  view.GetRecordID(position, id);
  RecordID = id;
}

void TVldDiskRecordManager::GetRecNo(int32_t Session, const TVldPageItemID& RecordID, int64_t& RecNo) {
  SettleHeldPage();
  int64_t onPage = 0;
  {
    PinnedPage page(*PageManager, PageManager->GetPage(Session, RecordID.PageNo, true, VldRecordPageType));
    TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
    view.GetRecNoOnPage(RecordID, onPage);
  }
  int64_t number = 0;
  RecordPageIndex->GetRecNoByRecord(Session, RecordID.PageNo, number, onPage);
  RecNo = number + 1;
}

// --- whole table -------------------------------------------------------------------------

void TVldDiskRecordManager::Empty(int32_t Session) {
  // Every page goes: the held one's count does not matter any more.
  ReleaseHeldPin();
  Held = {};
  std::vector<int32_t> pages;
  RecordPageIndex->ForEachEntry(Session, [&](int32_t PageNo, int32_t) {
    pages.push_back(PageNo);
    return true;
  });
  for (const int32_t pageNo : pages) PageManager->RemovePage(Session, pageNo);
  RecordPageIndex->EmptyIndex(Session);
  RecordCount = 0;
  // The counter only grows: cached bitmaps and temporary indexes compare
  // against it, and a reset would let them pass as current again.
  ++ChangeCounter;
}

void TVldDiskRecordManager::Delete(int32_t Session) {
  ForgetOffer();
  Empty(Session);
  RecordPageIndex->DropIndex(Session);
}

void TVldDiskRecordManager::RebuildRecordPageIndex(int32_t Session) {
  // The pages are counted again, the held one with the rest.
  ReleaseHeldPin();
  Held = {};
  ForgetOffer();
  RecordPageIndex->CreateIndex(Session);
  RecordCount = 0;
  const int32_t pageCount = PageManager->GetPageCount();
  const int32_t tableID = Owner->GetTableObjectID();
  for (int32_t pageNo = 1; pageNo < pageCount; ++pageNo) {
    int64_t count = 0;
    try {
      PinnedPage page(*PageManager, PageManager->GetPage(Session, pageNo, true, VldRecordPageType));
      if (page->GetTableObjectID() != tableID || !IsRecordPageValid(*page) || !Owner->IsPageInUse(pageNo)) continue;
      TVldSmallRecordPage view(page.Get(), RecordsPerPage, DiskRecordSize);
      count = view.GetRecordCount();
    } catch (const EVldException&) {
      continue;  // unreadable or of another kind: not one of ours
    }
    // A page without records holds nothing to find; listing it with a
    // count of 0 would offer a value the index never keeps.
    if (count == 0) continue;
    RecordPageIndex->AddRecord(Session, pageNo, static_cast<int32_t>(count));
    RecordCount += count;
  }
}

void TVldDiskRecordManager::ValidateRecordPageIndex(int32_t Session) {
  SettleHeldPage();
  RecordPageIndex->Validate(Session, RecordCount);
}

}  // namespace valdrin
