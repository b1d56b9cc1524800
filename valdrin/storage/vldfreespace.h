#pragma once
// Which page numbers of a database file are in use.
//
// Two kinds of map pages live among the ordinary pages. A PFS page holds one
// bit per page (1 = used) for the P = 8 x D pages from its own number on
// (D = page data size). An EAM page holds two bits per extent of X pages:
// 3 = every page of the extent is used, 1 = it may have a free page, 0 = not
// written yet. PFS page k is page k x P; EAM page k is page k x Q
// (Q = 4 x D x X), moved one up when that is a PFS page. So page 0 is the
// first PFS page, page 1 the first EAM page and page 2 the first page handed
// out.
//
// Map pages are read and written at once, straight in the file, under the
// header lock and outside the page cache and the sessions' transactions, so
// no session or process ever holds a stale copy. Within one operation under
// the lock a map page is read from the file once; the copy is dropped when
// the lock is given up, unless no other process can change the maps
// (TVldFreeSpaceFile::GetMapsPrivate), and always after a failure. Page
// count and last used page are cached copies of the header fields, reloaded
// at the start of every GetPage/FreePage and written back at its end (also
// when it fails).

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace valdrin {

class TVldPage;
class TVldPageManager;

// What the maps need of the database file; the disk page manager answers
// these. Map pages move through the page manager's InternalReadPage and
// InternalWritePage, which never encrypt them.
class TVldFreeSpaceFile {
public:
  virtual ~TVldFreeSpaceFile() = default;
  virtual TVldPageManager& GetFreeSpacePageManager() = 0;
  virtual uint16_t GetPagesPerExtent() = 0;
  // The header lock; re-entrant within the process, never waits.
  virtual bool LockDBHeader() = 0;
  virtual void UnlockDBHeader() = 0;
  // Page count and last used page of the header image; with Reload the
  // header is read from the file first.
  virtual void GetPageCountVariables(bool Reload, int32_t& PageCount, int32_t& LastUsedPageNo) = 0;
  // Puts both into the header image and saves the header.
  virtual void SetPageCountVariables(int32_t PageCount, int32_t LastUsedPageNo) = 0;
  // Grows the file by Count pages and answers the header's new page count.
  virtual int32_t ExtendFile(int32_t Count) = 0;
  // Cuts Count pages off the end, saves the header and answers the new count.
  virtual int32_t TruncateFile(int32_t Count) = 0;
  // True while no other process can change the maps (the file is held so
  // that no other opener may write it); map pages may then be kept from one
  // operation to the next.
  virtual bool GetMapsPrivate() { return false; }
  // A run of GetPages chose these pages; their marks are written next,
  // still under the header lock.
  virtual void BeforeMarking(const int32_t*, size_t) {}
};

class TVldDatabaseFreeSpaceManager {
public:
  // Takes X, page count and last used page from the header image. Values no
  // consistent file can hold (X = 0, a page count below 0, a last used page
  // outside the file) raise 20237 "Invalid database format".
  explicit TVldDatabaseFreeSpaceManager(TVldFreeSpaceFile& File);

  // A free page number, marked used; the file grows when there is none.
  // 20231 "Database is locked" when the header lock cannot be had.
  int32_t GetPage(int32_t Unused = 0);
  // Count pages as Count calls of GetPage would hand them out, in that
  // order, under one hold of the header lock. When a later one fails, those
  // already marked are added and the error is dropped; an error that
  // passes on leaves Pages as it was.
  void GetPages(int32_t Count, std::vector<int32_t>& Pages);
  // Marks the page free and cuts free pages off the end of the file.
  // 20232 when the header lock cannot be had, 30434 for a map page.
  void FreePage(int32_t PageNo);
  // FreePage of each page in turn under one hold of the header lock, each
  // changed map page written once, the file cut once after the last. A
  // failure while marking leaves every page of the run marked used.
  void FreePages(const std::vector<int32_t>& PageNos);
  // The page count FreePages(SortedPageNos) would leave, the maps and the
  // file untouched: a commit that knows which released pages the cut
  // takes away writes nothing to them. 20232 when the header lock cannot
  // be had.
  int32_t PageCountAfterFreeing(const std::vector<int32_t>& SortedPageNos);
  // Whether the maps mark the page used (false for a page beyond the
  // file). 20232 when the header lock cannot be had.
  bool IsPageMarkedUsed(int32_t PageNo);
  // Those of the pages the maps mark used, in their order, under one hold
  // of the header lock. 20232 when it cannot be had.
  std::vector<int32_t> PagesMarkedUsed(const std::vector<int32_t>& PageNos);

  bool IsPagePfsOrEam(int32_t PageNo) const;
  void CheckPageNoForSystemPages(int32_t PageNo) const;
  // The map pages that marking PageNo used or free writes: its PFS page and
  // the EAM page of its extent.
  void GetMapPagesOf(int32_t PageNo, std::vector<int32_t>& Pages) const;
  // Drops the map pages kept from earlier operations: the file's maps were
  // put back to older bytes behind the manager's back (a commit undone).
  void ForgetKeptPages() { KeptMapPages.clear(); }
  void SetPageUsage(int32_t PageNo, bool Used);
  void SetPageUsageToPFS(int32_t PageNo, bool Used);
  void SetPageUsageToEAM(int32_t PageNo, bool Used);
  bool GetPageUsageFromPFS(int32_t PageNo);
  int32_t FindAndReusePage();
  int32_t FindLastUsedPageNo();
  int32_t AddNewPageAndExtentFile();
  void TruncateFile();

  int32_t GetAddPagesStep() const;
  int32_t GetDelPagesStep() const { return GetAddPagesStep(); }
  int32_t CorrectEamPageNo(int64_t PageNo) const;
  int32_t GetPfsPageNoOfPosition(int32_t Position) const { return static_cast<int32_t>(Position * PagesPerPfs); }
  int32_t GetEamPageNoOfPosition(int32_t Position) const { return CorrectEamPageNo(Position * PagesPerEam); }
  int32_t GetLastPfsPosition() const;
  int32_t GetLastEamPosition() const;
  // The PFS positions that cover extent Extent, cut at the page count.
  std::vector<int32_t> PfsPositionsForExtentPosition(int64_t Extent) const;

  void ReReadPageCountVariables();
  void ReWritePageCountVariables();

  int32_t GetPagesPerExtent() const { return PagesPerExtent; }
  int64_t GetPagesPerPfs() const { return PagesPerPfs; }
  int64_t GetExtentsPerEam() const { return ExtentsPerEam; }
  int64_t GetPagesPerEam() const { return PagesPerEam; }
  int32_t GetLastUsedPageNo() const { return LastUsedPageNo; }
  int32_t GetPageCount() const { return PageCount; }
  bool GetSuppressHeaderErrors() const { return SuppressHeaderErrors; }
  void SetSuppressHeaderErrors(bool Value) { SuppressHeaderErrors = Value; }

  ~TVldDatabaseFreeSpaceManager();

  // Header lock waits: 4,500 tries 20 ms apart.
  static constexpr int32_t HeaderLockTries = 4500;
  static constexpr uint32_t HeaderLockPause = 20;

private:
  // A map page as read: one kept under the header lock, or one of the caller
  // alone outside it.
  struct TMapPage {
    TVldPage* Page = nullptr;
    std::unique_ptr<TVldPage> Owned;
    TVldPage* operator->() const { return Page; }
  };
  std::unique_ptr<TVldPage> NewPage(int32_t PageNo);
  TMapPage ReadMapPage(int32_t PageNo, uint16_t PageType, int32_t Code);
  TMapPage Keep(std::unique_ptr<TVldPage> Page);
  // Writes a changed page and lets go of it.
  void WriteAndFreePage(TMapPage& Page);
  void WriteAndFreePage(std::unique_ptr<TVldPage>& Page);
  // Runs Work with the writes of changed map pages held back, then writes
  // each changed kept page once, in page-number order.
  template <class Body>
  void WithMapWritesHeld(Body&& Work);
  void WriteHeldMapPages();
  void CheckCountVariables(int32_t Count, int32_t LastUsed) const;
  int32_t SearchEamPage(int32_t Position);
  template <class Body>
  auto UnderHeaderLock(int32_t Code, Body&& Work);

  // Whether a page number is a multiple of a fixed divisor, by one
  // multiplication instead of a division: the page manager asks for every
  // page it serves whether it is a map page.
  class TMultipleTest {
  public:
    TMultipleTest() = default;
    explicit TMultipleTest(int64_t Divisor);
    bool IsMultiple(int64_t N) const {
      if (N < 0 || N > UINT32_MAX) return N % Divisor == 0;
      // A number below 2^32 is a multiple of d < 2^32 exactly when
      // N * ceil(2^64 / d), taken mod 2^64, is below ceil(2^64 / d).
      if (Small) return static_cast<uint64_t>(N) * Factor <= Factor - 1;
      return N == 0;
    }

  private:
    int64_t Divisor = 1;
    uint64_t Factor = 0;
    bool Small = true;
  };

  TVldFreeSpaceFile& File;
  TVldPageManager& PageManager;
  int32_t PagesPerExtent;  // X
  int64_t PagesPerPfs;     // P
  int64_t ExtentsPerEam;   // E
  int64_t PagesPerEam;     // Q
  TMultipleTest PfsMultiple, EamMultiple;
  int32_t LastUsedPageNo = -1;
  int32_t PageCount = 0;
  int32_t SavedPageCount = 0;
  int32_t SavedLastUsedPageNo = -1;
  bool SuppressHeaderErrors = false;
  // Map pages as read or written while the header lock is held, by number,
  // as they are in the file.
  int32_t LockedWorkDepth = 0;
  int32_t KeptForPageCount = -1;
  bool HoldMapWrites = false;
  std::unordered_map<int32_t, std::unique_ptr<TVldPage>> KeptMapPages;
};

}  // namespace valdrin
