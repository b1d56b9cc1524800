#include "valdrin/storage/vldfreespace.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

constexpr uint16_t kEamPageType = dptEAM;
constexpr uint16_t kPfsPageType = dptPFS;

void CheckMapPageType(uint16_t Found, uint16_t Expected, int32_t Code) {
  // A type beyond the known ones has no name to report; it is still the
  // wrong type, not an unknown-type error.
  if (Found >= VldPageTypeCount) Found = dptUnknown;
  CheckPageType(Found, Expected, Code);
}

[[noreturn]] void InvalidFormat() { throw EVldException(err::DatabaseFormatInvalid, "Invalid database format"); }

// The first byte of a map page's Size bytes that is not 0xFF (every page
// or extent it stands for in use), else Size. A large file's maps start
// with long used stretches that every page taken from them would walk a
// byte at a time.
int32_t FirstNotFullByte(const uint8_t* Data, int32_t Size) {
  int32_t i = 0;
  for (; i + 8 <= Size; i += 8) {
    uint64_t Word;
    std::memcpy(&Word, Data + i, 8);
    if (Word != ~uint64_t{0}) break;
  }
  while (i < Size && Data[i] == 0xFF) ++i;
  return i;
}

}  // namespace

TVldDatabaseFreeSpaceManager::TVldDatabaseFreeSpaceManager(TVldFreeSpaceFile& File)
    : File(File), PageManager(File.GetFreeSpacePageManager()) {
  PagesPerExtent = File.GetPagesPerExtent();
  const int64_t DataSize = PageManager.GetPageDataSize();
  // Every map position below divides by these; a zero from a damaged header
  // would divide by zero or loop forever.
  if (PagesPerExtent <= 0 || DataSize <= 0) InvalidFormat();
  PagesPerPfs = 8 * DataSize;
  ExtentsPerEam = 4 * DataSize;
  PagesPerEam = ExtentsPerEam * PagesPerExtent;
  PfsMultiple = TMultipleTest(PagesPerPfs);
  EamMultiple = TMultipleTest(PagesPerEam);
  File.GetPageCountVariables(false, PageCount, LastUsedPageNo);
  CheckCountVariables(PageCount, LastUsedPageNo);
  SavedPageCount = PageCount;
  SavedLastUsedPageNo = LastUsedPageNo;
}

TVldDatabaseFreeSpaceManager::~TVldDatabaseFreeSpaceManager() = default;

void TVldDatabaseFreeSpaceManager::CheckCountVariables(int32_t Count, int32_t LastUsed) const {
  if (Count < 0 || LastUsed < -1 || LastUsed >= std::max(Count, 1)) InvalidFormat();
  if (LastUsed >= 0 && LastUsed >= Count) InvalidFormat();
}

int32_t TVldDatabaseFreeSpaceManager::CorrectEamPageNo(int64_t PageNo) const {
  return static_cast<int32_t>(PageNo % PagesPerPfs == 0 ? PageNo + 1 : PageNo);
}

TVldDatabaseFreeSpaceManager::TMultipleTest::TMultipleTest(int64_t Divisor) : Divisor(Divisor) {
  Small = Divisor <= UINT32_MAX;
  // For 1 the factor wraps to 0, and every number passes, as it should.
  if (Small) Factor = UINT64_MAX / static_cast<uint64_t>(Divisor) + 1;
}

bool TVldDatabaseFreeSpaceManager::IsPagePfsOrEam(int32_t PageNo) const {
  const int64_t N = PageNo;
  if (PfsMultiple.IsMultiple(N) || EamMultiple.IsMultiple(N)) return true;
  return PfsMultiple.IsMultiple(N - 1) && EamMultiple.IsMultiple(N - 1);
}

void TVldDatabaseFreeSpaceManager::CheckPageNoForSystemPages(int32_t PageNo) const {
  if (IsPagePfsOrEam(PageNo))
    throw EVldException(err::SystemPageDelete, "Cannot delete PFS or EAM page. PageNo=%d", {int64_t{PageNo}});
}

void TVldDatabaseFreeSpaceManager::GetMapPagesOf(int32_t PageNo, std::vector<int32_t>& Pages) const {
  if (PageNo < 0) return;
  Pages.push_back(static_cast<int32_t>(PageNo - PageNo % PagesPerPfs));
  Pages.push_back(GetEamPageNoOfPosition(static_cast<int32_t>(PageNo / PagesPerEam)));
}

int32_t TVldDatabaseFreeSpaceManager::GetAddPagesStep() const {
  if (PageCount == 0) return 6;
  return std::max(PageCount / 10, PagesPerExtent);
}

int32_t TVldDatabaseFreeSpaceManager::GetLastPfsPosition() const {
  return static_cast<int32_t>(std::max(PageCount - 1, 0) / PagesPerPfs);
}

int32_t TVldDatabaseFreeSpaceManager::GetLastEamPosition() const {
  return static_cast<int32_t>(std::max(PageCount - 1, 0) / PagesPerEam);
}

std::vector<int32_t> TVldDatabaseFreeSpaceManager::PfsPositionsForExtentPosition(int64_t Extent) const {
  std::vector<int32_t> Positions;
  const int64_t First = Extent * PagesPerExtent / PagesPerPfs;
  const int64_t Last = ((Extent + 1) * PagesPerExtent - 1) / PagesPerPfs;
  for (int64_t Position = First; Position <= Last && Position * PagesPerPfs < PageCount; ++Position)
    Positions.push_back(static_cast<int32_t>(Position));
  return Positions;
}

std::unique_ptr<TVldPage> TVldDatabaseFreeSpaceManager::NewPage(int32_t PageNo) {
  auto Page = std::make_unique<TVldPage>(&PageManager);
  Page->AllocPageBuffer();
  Page->PageNo = PageNo;
  Page->SessionID = VldEngineSessionID;
  return Page;
}

TVldDatabaseFreeSpaceManager::TMapPage TVldDatabaseFreeSpaceManager::ReadMapPage(int32_t PageNo, uint16_t PageType,
                                                                                 int32_t Code) {
  // Map page numbers are computed from the header's counts; one outside the
  // file means those counts are wrong.
  if (PageNo < 0 || PageNo >= PageCount) InvalidFormat();
  TMapPage Result;
  const auto Kept = KeptMapPages.find(PageNo);
  if (Kept != KeptMapPages.end()) {
    Result.Page = Kept->second.get();
  } else {
    auto Page = NewPage(PageNo);
    if (!PageManager.InternalReadPage(Page.get())) InvalidFormat();
    Result = Keep(std::move(Page));
  }
  CheckMapPageType(Result->GetPageType(), PageType, Code);
  return Result;
}

TVldDatabaseFreeSpaceManager::TMapPage TVldDatabaseFreeSpaceManager::Keep(std::unique_ptr<TVldPage> Page) {
  TMapPage Result;
  Result.Page = Page.get();
  // Only while the header lock is held: no other process changes a map then,
  // and this one changes them only through WriteAndFreePage.
  if (LockedWorkDepth > 0)
    KeptMapPages[Page->PageNo] = std::move(Page);
  else
    Result.Owned = std::move(Page);
  return Result;
}

void TVldDatabaseFreeSpaceManager::WriteAndFreePage(TMapPage& Page) {
  // Within a run the page stays changed in the kept copy, written once by
  // WriteHeldMapPages.
  if (Page->IsDirty && HoldMapWrites && !Page.Owned) {
    Page = {};
    return;
  }
  if (Page->IsDirty) {
    try {
      PageManager.InternalWritePage(Page.Page);
    } catch (...) {
      // The file's copy is unknown now: the page is read again next time.
      if (!Page.Owned) KeptMapPages.erase(Page->PageNo);
      Page = {};
      throw;
    }
    Page->IsDirty = false;
  }
  Page = {};
}

void TVldDatabaseFreeSpaceManager::WriteAndFreePage(std::unique_ptr<TVldPage>& Page) {
  TMapPage Written;
  Written.Page = Page.get();
  Written.Owned = std::move(Page);
  if (Written->IsDirty) {
    PageManager.InternalWritePage(Written.Page);
    Written->IsDirty = false;
  }
  // A page just written is as the file holds it.
  if (LockedWorkDepth > 0) Keep(std::move(Written.Owned));
}

void TVldDatabaseFreeSpaceManager::WriteHeldMapPages() {
  std::vector<TVldPage*> Changed;
  for (const auto& [PageNo, Page] : KeptMapPages)
    if (Page->IsDirty) Changed.push_back(Page.get());
  std::sort(Changed.begin(), Changed.end(), [](const TVldPage* A, const TVldPage* B) { return A->PageNo < B->PageNo; });
  for (TVldPage* Page : Changed) {
    PageManager.InternalWritePage(Page);
    Page->IsDirty = false;
  }
}

template <class Body>
void TVldDatabaseFreeSpaceManager::WithMapWritesHeld(Body&& Work) {
  // A run that fails drops its unwritten changes: the kept pages go when
  // the header lock is given up after a failure.
  struct Hold {
    bool& Flag;
    explicit Hold(bool& F) : Flag(F) { Flag = true; }
    ~Hold() { Flag = false; }
  };
  {
    Hold Scope(HoldMapWrites);
    Work();
  }
  WriteHeldMapPages();
}

void TVldDatabaseFreeSpaceManager::ReReadPageCountVariables() {
  int32_t Count = 0, LastUsed = -1;
  File.GetPageCountVariables(true, Count, LastUsed);
  CheckCountVariables(Count, LastUsed);
  PageCount = SavedPageCount = Count;
  LastUsedPageNo = SavedLastUsedPageNo = LastUsed;
}

void TVldDatabaseFreeSpaceManager::ReWritePageCountVariables() {
  if (PageCount == SavedPageCount && LastUsedPageNo == SavedLastUsedPageNo) return;
  File.SetPageCountVariables(PageCount, LastUsedPageNo);
  SavedPageCount = PageCount;
  SavedLastUsedPageNo = LastUsedPageNo;
}

template <class Body>
auto TVldDatabaseFreeSpaceManager::UnderHeaderLock(int32_t Code, Body&& Work) {
  const bool Locked = TryUsingTimeOut(HeaderLockTries, HeaderLockPause, [this] { return File.LockDBHeader(); });
  if (!Locked) throw EVldException(Code, "Database is locked");
  // Map pages read under the lock are kept until it is given up (an
  // allocation reads the same PFS page up to once per page of its extent),
  // or for good while no other process can change them.
  struct LockedWork {
    TVldDatabaseFreeSpaceManager& Maps;
    bool Done = false;
    explicit LockedWork(TVldDatabaseFreeSpaceManager& M) : Maps(M) {
      if (Maps.LockedWorkDepth++ == 0 && !Maps.File.GetMapsPrivate()) Maps.KeptMapPages.clear();
    }
    ~LockedWork() {
      if (--Maps.LockedWorkDepth > 0) return;
      // After a failure the file may hold other bytes than the copies.
      if (!Done || !Maps.File.GetMapsPrivate()) Maps.KeptMapPages.clear();
    }
  };
  try {
    LockedWork Scope(*this);
    ReReadPageCountVariables();
    // Kept pages stand for the file as the last operation left it; a file
    // cut or grown since then (TruncateDatabase) may hold other bytes.
    if (PageCount != KeptForPageCount) KeptMapPages.clear();
    auto Result = Work();
    ReWritePageCountVariables();
    KeptForPageCount = PageCount;
    Scope.Done = true;
    File.UnlockDBHeader();
    return Result;
  } catch (...) {
    // The counts describe the maps as far as they were changed; keep them
    // in step even when a later step failed.
    try {
      ReWritePageCountVariables();
    } catch (...) {
    }
    File.UnlockDBHeader();
    throw;
  }
}

int32_t TVldDatabaseFreeSpaceManager::GetPage(int32_t) {
  return UnderHeaderLock(err::FreeSpaceGetPageLock, [&] {
    int32_t PageNo = FindAndReusePage();
    if (PageNo == -1) PageNo = AddNewPageAndExtentFile();
    if (PageNo > LastUsedPageNo) LastUsedPageNo = PageNo;
    return PageNo;
  });
}

void TVldDatabaseFreeSpaceManager::GetPages(int32_t Count, std::vector<int32_t>& Pages) {
  if (Count <= 0) return;
  const size_t Before = Pages.size();
  try {
    UnderHeaderLock(err::FreeSpaceGetPageLock, [&] {
      // Each map page is written once for the run, before the header that
      // counts its pages.
      WithMapWritesHeld([&] {
        for (int32_t i = 0; i < Count; ++i) {
          try {
            int32_t PageNo = FindAndReusePage();
            if (PageNo == -1) PageNo = AddNewPageAndExtentFile();
            if (PageNo > LastUsedPageNo) LastUsedPageNo = PageNo;
            Pages.push_back(PageNo);
          } catch (...) {
            // The pages marked so far are the caller's; the header counts
            // them when the lock is given up.
            if (Pages.size() == Before) throw;
            break;
          }
        }
        File.BeforeMarking(Pages.data() + Before, Pages.size() - Before);
      });
      return 0;
    });
  } catch (...) {
    // Pages marked but not handed out stay marked: space lost, as after a
    // process killed between an allocation and its commit.
    Pages.resize(Before);
    throw;
  }
}

void TVldDatabaseFreeSpaceManager::FreePages(const std::vector<int32_t>& PageNos) {
  if (PageNos.empty()) return;
  for (int32_t PageNo : PageNos) CheckPageNoForSystemPages(PageNo);
  UnderHeaderLock(err::FreeSpaceLock, [&] {
    // Each map page is written once for the run, before the file is cut.
    WithMapWritesHeld([&] {
      for (int32_t PageNo : PageNos) SetPageUsage(PageNo, false);
    });
    LastUsedPageNo = FindLastUsedPageNo();
    TruncateFile();
    return 0;
  });
}

int32_t TVldDatabaseFreeSpaceManager::PageCountAfterFreeing(const std::vector<int32_t>& SortedPageNos) {
  return UnderHeaderLock(err::FreeSpaceLock, [&] {
    // The same cut as TruncateFile's, from the last page that would stay
    // used: the walk down covers only the free tail it would make.
    int32_t Last = LastUsedPageNo;
    while (Last >= 0 && (IsPagePfsOrEam(Last) || std::binary_search(SortedPageNos.begin(), SortedPageNos.end(), Last) ||
                         !GetPageUsageFromPFS(Last)))
      --Last;
    const int32_t FreeTail = PageCount - Last - 1;
    const int32_t Step = GetDelPagesStep();
    return FreeTail < Step ? PageCount : PageCount - FreeTail / Step * Step;
  });
}

bool TVldDatabaseFreeSpaceManager::IsPageMarkedUsed(int32_t PageNo) {
  return UnderHeaderLock(err::FreeSpaceLock,
                         [&] { return PageNo >= 0 && PageNo < PageCount && GetPageUsageFromPFS(PageNo); });
}

std::vector<int32_t> TVldDatabaseFreeSpaceManager::PagesMarkedUsed(const std::vector<int32_t>& PageNos) {
  return UnderHeaderLock(err::FreeSpaceLock, [&] {
    std::vector<int32_t> Used;
    for (int32_t PageNo : PageNos)
      if (PageNo >= 0 && PageNo < PageCount && !IsPagePfsOrEam(PageNo) && GetPageUsageFromPFS(PageNo)) Used.push_back(PageNo);
    return Used;
  });
}

void TVldDatabaseFreeSpaceManager::FreePage(int32_t PageNo) {
  CheckPageNoForSystemPages(PageNo);
  UnderHeaderLock(err::FreeSpaceLock, [&] {
    SetPageUsage(PageNo, false);
    LastUsedPageNo = FindLastUsedPageNo();
    TruncateFile();
    return 0;
  });
}

void TVldDatabaseFreeSpaceManager::SetPageUsage(int32_t PageNo, bool Used) {
  SetPageUsageToPFS(PageNo, Used);
  SetPageUsageToEAM(PageNo, Used);
}

void TVldDatabaseFreeSpaceManager::SetPageUsageToPFS(int32_t PageNo, bool Used) {
  if (PageNo < 0 || PageNo >= PageCount)
    throw EVldException(err::PfsPageNotAddressed, "Page: %d cannot be addressed. TotalPageCount=%d",
                        {int64_t{PageNo}, int64_t{PageCount}});
  const int64_t Offset = PageNo % PagesPerPfs;
  auto Page = ReadMapPage(static_cast<int32_t>(PageNo - Offset), kPfsPageType, err::PfsPageReadForUpdate);
  uint8_t& Byte = Page->GetPageData()[Offset / 8];
  const auto Bit = static_cast<uint8_t>(1u << (Offset % 8));
  if (Used && (Byte & Bit)) throw EVldException(err::PageAlreadyUsed, "Page: %d already used", {int64_t{PageNo}});
  if (!Used && !(Byte & Bit)) throw EVldException(err::PageAlreadyFree, "Page: %d already free", {int64_t{PageNo}});
  Byte = static_cast<uint8_t>(Used ? Byte | Bit : Byte & ~Bit);
  Page->IsDirty = true;
  WriteAndFreePage(Page);
}

void TVldDatabaseFreeSpaceManager::SetPageUsageToEAM(int32_t PageNo, bool) {
  if (PageNo < 0 || PageNo >= PageCount)
    throw EVldException(err::EamPageNotAddressed, "Page: %d cannot be addressed. TotalPageCount=%d",
                        {int64_t{PageNo}, int64_t{PageCount}});
  const int64_t Extent = PageNo / PagesPerExtent;
  auto Page = ReadMapPage(GetEamPageNoOfPosition(static_cast<int32_t>(PageNo / PagesPerEam)), kEamPageType, 30428);
  bool SeenUsed = false, SeenFree = false;
  for (int64_t N = Extent * PagesPerExtent; N < (Extent + 1) * PagesPerExtent && !(SeenUsed && SeenFree); ++N) {
    if (GetPageUsageFromPFS(static_cast<int32_t>(N)))
      SeenUsed = true;
    else
      SeenFree = true;
  }
  const uint8_t Value = SeenUsed && !SeenFree ? 3 : 1;
  const int64_t InPage = Extent % ExtentsPerEam;
  uint8_t& Byte = Page->GetPageData()[InPage / 4];
  const int Shift = static_cast<int>(2 * (InPage % 4));
  const auto Updated = static_cast<uint8_t>((Byte & ~(3u << Shift)) | (Value << Shift));
  if (Updated == Byte) return;
  Byte = Updated;
  Page->IsDirty = true;
  WriteAndFreePage(Page);
}

bool TVldDatabaseFreeSpaceManager::GetPageUsageFromPFS(int32_t PageNo) {
  const int64_t Offset = PageNo % PagesPerPfs;
  const int64_t PfsPageNo = PageNo - Offset;
  if (PfsPageNo > LastUsedPageNo) return false;
  auto Page = ReadMapPage(static_cast<int32_t>(PfsPageNo), kPfsPageType, err::PfsPageNotAddressed);
  return (Page->GetPageData()[Offset / 8] >> (Offset % 8)) & 1;
}

int32_t TVldDatabaseFreeSpaceManager::SearchEamPage(int32_t Position) {
  auto Eam = ReadMapPage(GetEamPageNoOfPosition(Position), kEamPageType, err::EamPageRead);
  const uint8_t* Data = Eam->GetPageData();
  const int32_t DataSize = PageManager.GetPageDataSize();
  int64_t Extent = -1;
  for (int32_t i = FirstNotFullByte(Data, DataSize); i < DataSize && Extent < 0; ++i) {
    if (Data[i] == 0xFF) continue;
    for (int j = 0; j < 4; ++j) {
      if (((Data[i] >> (2 * j + 1)) & 1) == 0) {
        Extent = Position * ExtentsPerEam + 4 * i + j;
        break;
      }
    }
    break;
  }
  Eam = {};
  if (Extent < 0) return -1;
  for (int32_t PfsPosition : PfsPositionsForExtentPosition(Extent)) {
    auto Pfs = ReadMapPage(GetPfsPageNoOfPosition(PfsPosition), kPfsPageType, err::EamPageRead);
    const uint8_t* Bits = Pfs->GetPageData();
    for (int32_t i = FirstNotFullByte(Bits, DataSize); i < DataSize; ++i) {
      if (Bits[i] == 0xFF) continue;
      int Bit = 0;
      while ((Bits[i] >> Bit) & 1) ++Bit;
      const int64_t PageNo = PfsPosition * PagesPerPfs + 8 * i + Bit;
      return PageNo < PageCount ? static_cast<int32_t>(PageNo) : -1;
    }
  }
  return -1;
}

int32_t TVldDatabaseFreeSpaceManager::FindAndReusePage() {
  if (LastUsedPageNo == -1) return -1;
  const int32_t Last = GetLastEamPosition();
  int32_t PageNo = SearchEamPage(Last);
  for (int32_t Position = 0; Position < Last && PageNo == -1; ++Position) PageNo = SearchEamPage(Position);
  if (PageNo != -1) SetPageUsage(PageNo, true);
  return PageNo;
}

int32_t TVldDatabaseFreeSpaceManager::FindLastUsedPageNo() {
  if (LastUsedPageNo == -1) return -1;
  const int32_t DataSize = PageManager.GetPageDataSize();
  for (int32_t Position = GetLastPfsPosition(); Position >= 0; --Position) {
    auto Pfs = ReadMapPage(GetPfsPageNoOfPosition(Position), kPfsPageType, 30432);
    const uint8_t* Bits = Pfs->GetPageData();
    for (int32_t i = DataSize - 1; i >= 0; --i) {
      if (Bits[i] == 0) continue;
      for (int Bit = 7; Bit >= 0; --Bit) {
        if (!((Bits[i] >> Bit) & 1)) continue;
        const int64_t PageNo = Position * PagesPerPfs + 8 * i + Bit;
        // A mark beyond the page count is left by a growth whose header
        // never reached the file (its writer died): no page of the file.
        if (PageNo >= PageCount) continue;
        if (!IsPagePfsOrEam(static_cast<int32_t>(PageNo))) return static_cast<int32_t>(PageNo);
      }
    }
  }
  return -1;
}

int32_t TVldDatabaseFreeSpaceManager::AddNewPageAndExtentFile() {
  const bool Empty = LastUsedPageNo == -1;
  const int32_t OldLastPfs = Empty ? -1 : GetLastPfsPosition();
  const int32_t OldLastEam = Empty ? -1 : GetLastEamPosition();

  int32_t Candidate = LastUsedPageNo + 1;
  while (IsPagePfsOrEam(Candidate)) ++Candidate;
  int32_t Count = GetAddPagesStep();
  if (Candidate >= PageCount + Count) Count = Candidate - PageCount + 1;
  // The file never ends on a map page.
  while (IsPagePfsOrEam(PageCount + Count - 1)) ++Count;
  const int32_t NewCount = File.ExtendFile(Count);
  if (NewCount < PageCount + Count) InvalidFormat();
  const int32_t OldCount = PageCount;
  PageCount = NewCount;

  std::vector<int32_t> NewPfs, NewEam;
  for (int32_t Position = OldLastPfs + 1; Position <= GetLastPfsPosition(); ++Position) {
    auto Page = NewPage(GetPfsPageNoOfPosition(Position));
    Page->SetPageType(kPfsPageType);
    Page->GetPageData()[0] = 1;
    Page->IsDirty = true;
    NewPfs.push_back(Page->PageNo);
    WriteAndFreePage(Page);
  }
  for (int32_t Position = OldLastEam + 1; Position <= GetLastEamPosition(); ++Position) {
    auto Page = NewPage(GetEamPageNoOfPosition(Position));
    Page->SetPageType(kEamPageType);
    Page->GetPageData()[0] = 1;
    Page->IsDirty = true;
    NewEam.push_back(Page->PageNo);
    WriteAndFreePage(Page);
  }
  LastUsedPageNo = Candidate;
  // Marks on the new pages were left by a growth whose header never reached
  // the file (its writer died): nobody has those pages.
  for (int32_t PageNo = OldCount; PageNo < PageCount; ++PageNo) {
    if (IsPagePfsOrEam(PageNo) || PageNo == Candidate) continue;
    if (GetPageUsageFromPFS(PageNo)) SetPageUsage(PageNo, false);
  }
  for (int32_t PageNo : NewEam) {
    // An EAM page cut off by an earlier truncation may still have its bit
    // set in a PFS page that survived; it is the same page again, not a
    // page used twice.
    const int64_t Offset = PageNo % PagesPerPfs;
    auto Pfs = ReadMapPage(static_cast<int32_t>(PageNo - Offset), kPfsPageType, err::PfsPageReadForUpdate);
    uint8_t& Byte = Pfs->GetPageData()[Offset / 8];
    const auto Bit = static_cast<uint8_t>(1u << (Offset % 8));
    if (Byte & Bit) continue;
    Byte = static_cast<uint8_t>(Byte | Bit);
    Pfs->IsDirty = true;
    WriteAndFreePage(Pfs);
  }
  for (int32_t PageNo : NewPfs) SetPageUsageToEAM(PageNo, true);
  // A page after the last used one is marked used only by an allocation
  // that was cut short before its header was saved: nobody has the page,
  // and it is handed out again rather than refused for ever.
  if (GetPageUsageFromPFS(Candidate))
    SetPageUsageToEAM(Candidate, true);
  else
    SetPageUsage(Candidate, true);
  return Candidate;
}

void TVldDatabaseFreeSpaceManager::TruncateFile() {
  const int32_t FreeTail = PageCount - LastUsedPageNo - 1;
  const int32_t Step = GetDelPagesStep();
  if (FreeTail < Step) return;
  const int32_t Cut = FreeTail / Step * Step;
  const int32_t NewCount = File.TruncateFile(Cut);
  if (NewCount < 0 || NewCount > PageCount) InvalidFormat();
  PageCount = NewCount;
  std::erase_if(KeptMapPages, [&](const auto& Entry) { return Entry.first >= PageCount; });
}

}  // namespace valdrin
