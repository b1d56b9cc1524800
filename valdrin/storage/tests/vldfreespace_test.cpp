#include "valdrin/storage/vldfreespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "valdrin/storage/tests/vldteststore.h"

namespace valdrin {
namespace {

using testing::ErrorCodeOf;
using testing::TTestPageStore;

constexpr uint16_t kPfs = 3;
constexpr uint16_t kEam = 2;

TEST(FreeSpaceMapsTest, MapGeometryFollowsPageSizeAndExtent) {
  const struct {
    uint16_t PageSize, Extent;
    int64_t P, E, Q;
    std::vector<int32_t> MapPages, DataPages;
  } Cases[] = {
      {4096, 8, 32448, 16224, 129792, {0, 1, 32448, 64896, 129793, 259585}, {2, 3, 32447, 32449, 129792 + 2}},
      {48, 1, 64, 32, 32, {0, 1, 32, 64, 65, 96, 128, 129}, {2, 31, 33, 63, 66, 97}},
      {1024, 4, 7872, 3936, 15744, {0, 1, 7872, 15745, 23616}, {2, 7871, 7873, 15744 + 2}},
      // EAM pages 2^34 pages apart: only the first lies within page numbers.
      {65535, 65535, 523960, 261980, 17168859300, {0, 1, 523960, 2147188080}, {2, 523961, 2147188081, 2147483647}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.PageSize) + " bytes, extent " + std::to_string(Case.Extent));
    TTestPageStore Store(Case.PageSize, Case.Extent);
    auto& Maps = Store.Open();
    EXPECT_EQ(Maps.GetPagesPerPfs(), Case.P);
    EXPECT_EQ(Maps.GetExtentsPerEam(), Case.E);
    EXPECT_EQ(Maps.GetPagesPerEam(), Case.Q);
    for (int32_t PageNo : Case.MapPages) EXPECT_TRUE(Maps.IsPagePfsOrEam(PageNo)) << PageNo;
    for (int32_t PageNo : Case.DataPages) EXPECT_FALSE(Maps.IsPagePfsOrEam(PageNo)) << PageNo;
    // Every number of the first positions against the list of map pages
    // built from its definition.
    const int64_t Span = std::min<int64_t>(3 * Case.Q, 400000);
    std::set<int64_t> MapPages;
    for (int64_t K = -Span / Case.P - 1; K * Case.P <= Span; ++K) MapPages.insert(K * Case.P);
    for (int64_t K = -Span / Case.Q - 1; K * Case.Q <= Span; ++K)
      MapPages.insert(K * Case.Q % Case.P == 0 ? K * Case.Q + 1 : K * Case.Q);
    int Wrong = 0;
    for (int64_t PageNo = -Span; PageNo <= Span && Wrong < 5; ++PageNo) {
      if (Maps.IsPagePfsOrEam(static_cast<int32_t>(PageNo)) != (MapPages.count(PageNo) > 0)) {
        ADD_FAILURE() << PageNo;
        ++Wrong;
      }
    }
  }
}

TEST(FreeSpaceMapsTest, GrowthStepIsATenthOfTheFileButAtLeastAnExtent) {
  const struct {
    int32_t PageCount;
    uint16_t Extent;
    int32_t Step;
  } Cases[] = {
      {0, 8, 6}, {0, 64, 6}, {6, 8, 8}, {89, 8, 8}, {90, 8, 9}, {1000, 8, 100}, {1000, 200, 200}, {123457, 8, 12345},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.PageCount) + " pages, extent " + std::to_string(Case.Extent));
    TTestPageStore Store(4096, Case.Extent, 16, Case.PageCount, Case.PageCount - 1);
    auto& Maps = Store.Open();
    EXPECT_EQ(Maps.GetAddPagesStep(), Case.Step);
    EXPECT_EQ(Maps.GetDelPagesStep(), Case.Step);
  }
}

TEST(FreeSpaceMapsTest, NewFileHandsOutPageTwoFirstAndFillsExtentsInOrder) {
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  EXPECT_EQ(Maps.GetPage(), 2);
  EXPECT_EQ(Store.StoredCount, 6);
  EXPECT_EQ(Store.StoredLastUsed, 2);
  EXPECT_EQ(Store.FileSize(), 6 * 4096);
  auto Pfs = Store.RawPage(0);
  auto Eam = Store.RawPage(1);
  EXPECT_EQ(LoadUInt16LE(&Pfs[8]), kPfs);
  EXPECT_EQ(LoadUInt16LE(&Eam[8]), kEam);
  EXPECT_EQ(Pfs[40], 0x07);  // pages 0, 1 and 2
  EXPECT_EQ(Eam[40], 0x01);  // extent 0 has room

  for (int32_t Expected = 3; Expected < 30; ++Expected) ASSERT_EQ(Maps.GetPage(), Expected);
  Pfs = Store.RawPage(0);
  Eam = Store.RawPage(1);
  EXPECT_EQ(Pfs[40], 0xFF);
  EXPECT_EQ(Pfs[41], 0xFF);
  EXPECT_EQ(Pfs[42], 0xFF);
  EXPECT_EQ(Pfs[43], 0x3F);
  // Extents 0 to 2 are full, extent 3 has pages 24 to 29 of 24 to 31.
  EXPECT_EQ(Eam[40], 0x3F | 0x40);
  EXPECT_EQ(Store.HeaderDepth, 0);
}

TEST(FreeSpaceMapsTest, PagesAreUniqueAndTheFileNeverEndsOnAMapPage) {
  // Small pages put a map page every 32 pages, so growth meets them often.
  TTestPageStore Store(48, 1);
  auto& Maps = Store.Open();
  std::set<int32_t> Seen;
  int32_t Grown = 0, PreviousCount = 0;
  for (int i = 0; i < 400; ++i) {
    const int32_t PageNo = Maps.GetPage();
    ASSERT_TRUE(Seen.insert(PageNo).second) << PageNo;
    ASSERT_FALSE(Maps.IsPagePfsOrEam(PageNo)) << PageNo;
    ASSERT_LT(PageNo, Store.StoredCount);
    ASSERT_FALSE(Maps.IsPagePfsOrEam(Store.StoredCount - 1)) << Store.StoredCount;
    if (Store.StoredCount != PreviousCount) ++Grown;
    PreviousCount = Store.StoredCount;
  }
  EXPECT_GT(Grown, 10);
  for (int32_t PageNo : Seen) EXPECT_TRUE(Maps.GetPageUsageFromPFS(PageNo)) << PageNo;
  for (int32_t PageNo = 0; PageNo < Store.StoredCount; ++PageNo) {
    if (Maps.IsPagePfsOrEam(PageNo)) {
      const auto Raw = Store.RawPage(PageNo);
      const uint16_t Type = LoadUInt16LE(&Raw[8]);
      EXPECT_TRUE(Type == kPfs || Type == kEam) << PageNo;
    }
  }
}

TEST(FreeSpaceMapsTest, FreedPagesAreReusedAndAFreeTailIsCutInWholeSteps) {
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  for (int32_t Expected = 2; Expected <= 60; ++Expected) ASSERT_EQ(Maps.GetPage(), Expected);
  const int32_t Count = Store.StoredCount;
  ASSERT_EQ(Count, 62);

  Maps.FreePage(10);
  EXPECT_EQ(Store.StoredLastUsed, 60);
  EXPECT_EQ(Maps.GetPage(), 10);

  // Freeing the highest page lowers the last used page; the file shrinks
  // once the free tail reaches a step (8 pages here).
  Maps.FreePage(60);
  EXPECT_EQ(Store.StoredLastUsed, 59);
  EXPECT_EQ(Store.StoredCount, Count);
  for (int32_t PageNo = 59; PageNo >= 54; --PageNo) Maps.FreePage(PageNo);
  EXPECT_EQ(Store.StoredLastUsed, 53);
  EXPECT_EQ(Store.StoredCount, 54);
  EXPECT_EQ(Store.FileSize(), 54 * 4096);
  EXPECT_EQ(Maps.GetPage(), 54);
  EXPECT_EQ(Store.HeaderDepth, 0);
}

TEST(FreeSpaceMapsTest, OneFreedPageAfterALongUsedStretchIsTheOneReused) {
  // The maps are searched a word of bytes at a time: a freed page is found
  // wherever it lies against those words and against a map's bytes that
  // fill no whole word (52-byte pages: 12 map bytes).
  const struct {
    uint16_t PageSize, Extent;
    int32_t Pages;
  } Cases[] = {{4096, 8, 700}, {52, 1, 300}, {48, 1, 200}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.PageSize) + " bytes, extent " + std::to_string(Case.Extent));
    TTestPageStore Store(Case.PageSize, Case.Extent);
    auto& Maps = Store.Open();
    std::vector<int32_t> Pages;
    for (int32_t i = 0; i < Case.Pages; ++i) Pages.push_back(Maps.GetPage());
    // Hand out the file's spare pages too, so that only the freed page is free.
    std::vector<int32_t> Spare;
    while (Store.StoredLastUsed + 1 < Store.StoredCount) Spare.push_back(Maps.GetPage());
    for (size_t At = 0; At < Pages.size(); At += At < 80 ? 1 : 7) {
      const int32_t PageNo = Pages[At];
      Maps.FreePage(PageNo);
      ASSERT_EQ(Maps.GetPage(), PageNo) << "page " << PageNo;
    }
  }
}

TEST(FreeSpaceMapsTest, MapPageCutOffByTruncationComesBackOnRegrowth) {
  // Extent 1: an EAM page every 32 pages, inside PFS page 0's range.
  TTestPageStore Store(48, 1);
  auto& Maps = Store.Open();
  std::vector<int32_t> Pages;
  while (Store.StoredCount <= 45) Pages.push_back(Maps.GetPage());
  for (auto It = Pages.rbegin(); It != Pages.rend() && *It > 12; ++It) Maps.FreePage(*It);
  ASSERT_LE(Store.StoredCount, 32);  // EAM page 32 is gone, PFS page 0 stays
  std::set<int32_t> Seen;
  while (Store.StoredCount <= 45) {
    const int32_t PageNo = Maps.GetPage();
    ASSERT_TRUE(Seen.insert(PageNo).second);
    ASSERT_FALSE(Maps.IsPagePfsOrEam(PageNo));
  }
  EXPECT_EQ(LoadUInt16LE(&Store.RawPage(32)[8]), kEam);
}

TEST(FreeSpaceMapsTest, UsageErrors) {
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  Maps.GetPage();
  Maps.GetPage();
  const struct {
    const char* Name;
    int32_t Code;
    std::function<void()> Call;
  } Cases[] = {
      {"free twice", 30427, [&] { Maps.FreePage(2); Maps.FreePage(2); }},
      {"use a used page", 30425, [&] { Maps.SetPageUsageToPFS(3, true); }},
      {"free the PFS page", 30434, [&] { Maps.FreePage(0); }},
      {"free the EAM page", 30434, [&] { Maps.FreePage(1); }},
      {"page beyond the file", 30430, [&] { Maps.SetPageUsageToPFS(6, true); }},
      {"extent beyond the file", 30431, [&] { Maps.SetPageUsageToEAM(-1, true); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ErrorCodeOf(Case.Call), Case.Code);
    EXPECT_EQ(Store.HeaderDepth, 0);
  }
}

TEST(FreeSpaceMapsTest, PageWhosePfsPageLiesAboveTheLastUsedPageIsFreeWithoutARead) {
  TTestPageStore Store(48, 1);
  auto& Maps = Store.Open();
  while (Store.StoredCount <= 70) Maps.GetPage();
  // A file whose used pages end below PFS page 64 but that still reaches
  // beyond it (the tail not yet cut).
  Store.StoredLastUsed = 40;
  Maps.ReReadPageCountVariables();
  ASSERT_GT(Maps.GetPageCount(), 66);
  const int64_t Reads = Store.Reads;
  EXPECT_FALSE(Maps.GetPageUsageFromPFS(66));
  EXPECT_EQ(Store.Reads, Reads);
}

// Under the header lock an allocation reads each map page once; the next
// allocation reads them again, so a change another process made between the
// two is seen.
TEST(FreeSpaceMapsTest, MapPagesAreReadOncePerLockedOperationAndAgainInTheNext) {
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  for (int32_t i = 0; i < 20; ++i) Maps.GetPage();
  const int32_t Given = Maps.GetPage();
  int64_t Reads = Store.Reads;
  ASSERT_EQ(Maps.GetPage(), Given + 1);
  EXPECT_EQ(Store.Reads - Reads, 2);  // the EAM page and the PFS page

  // Another process takes the next page between two allocations.
  const int32_t Taken = Given + 2;
  uint8_t Byte = Store.RawPage(0)[40 + Taken / 8];
  Byte = static_cast<uint8_t>(Byte | 1u << (Taken % 8));
  Store.PutRaw(0, 40 + Taken / 8, &Byte, 1);
  Reads = Store.Reads;
  EXPECT_EQ(Maps.GetPage(), Given + 3);
  EXPECT_EQ(Store.Reads - Reads, 2);
  EXPECT_EQ(Store.HeaderDepth, 0);
}

// With maps no other process can change, the pages are kept from one
// operation to the next: the same page numbers and the same file bytes as
// when every operation reads them, across growth, reuse and truncation.
TEST(FreeSpaceMapsTest, PrivateMapsKeptAcrossOperationsGiveTheSameFile) {
  TTestPageStore Shared(48, 1), Private(48, 1);
  Private.PrivateMaps = true;
  auto& SharedMaps = Shared.Open();
  auto& PrivateMaps = Private.Open();
  std::vector<int32_t> SharedPages, PrivatePages;
  auto Both = [&](const std::function<void(TVldDatabaseFreeSpaceManager&, std::vector<int32_t>&)>& Step) {
    Step(SharedMaps, SharedPages);
    Step(PrivateMaps, PrivatePages);
    ASSERT_EQ(PrivatePages, SharedPages);
    ASSERT_EQ(Private.StoredCount, Shared.StoredCount);
    ASSERT_EQ(Private.StoredLastUsed, Shared.StoredLastUsed);
  };
  const auto Grow = [](TVldDatabaseFreeSpaceManager& Maps, std::vector<int32_t>& Pages) {
    for (int i = 0; i < 60; ++i) Pages.push_back(Maps.GetPage());
  };
  const auto FreeTail = [](TVldDatabaseFreeSpaceManager& Maps, std::vector<int32_t>& Pages) {
    for (auto It = Pages.rbegin(); It != Pages.rend() && *It > 12; ++It) Maps.FreePage(*It);
    for (int32_t PageNo : {3, 5, 7}) Maps.FreePage(PageNo);
    Pages.clear();
  };
  Both(Grow);
  Both(FreeTail);
  Both(Grow);
  for (int32_t PageNo = 0; PageNo < Shared.StoredCount; ++PageNo)
    EXPECT_EQ(Private.RawPage(PageNo), Shared.RawPage(PageNo)) << PageNo;

  int64_t Reads = Private.Reads;
  PrivateMaps.GetPage();
  EXPECT_EQ(Private.Reads, Reads);
  // A failed operation drops the kept pages: the file may differ from them.
  EXPECT_EQ(ErrorCodeOf([&] { PrivateMaps.FreePage(Private.StoredCount + 5); }), 30430);
  Reads = Private.Reads;
  PrivateMaps.GetPage();
  EXPECT_GT(Private.Reads, Reads);
  EXPECT_EQ(Private.HeaderDepth, 0);
}

// Runs taken or given back under one header lock leave the pages, the
// counts and every byte of the file that one page at a time leaves (but the
// map pages' change counters, which count their writes), across growth over
// map pages, reuse of freed pages and a cut of the free tail; each run
// takes the lock once and writes each map page it changes once.
TEST(FreeSpaceMapsTest, RunsLeaveTheFileThatOnePageAtATimeLeaves) {
  struct LockCountingStore : TTestPageStore {
    using TTestPageStore::TTestPageStore;
    int64_t Locks = 0;
    std::map<int32_t, int> Writes;  // per page, since the run began
    int32_t CountAtLock = 0;
    bool LockDBHeader() override {
      ++Locks;
      Writes.clear();
      CountAtLock = StoredCount;
      return TTestPageStore::LockDBHeader();
    }
    void InternalWritePage(TVldPage* Page) override {
      ++Writes[Page->PageNo];
      TTestPageStore::InternalWritePage(Page);
    }
    // A map page the run creates is written when it is made, before the
    // header counts it, and once more with the run's marks.
    void ExpectEachPageWrittenOnce() {
      for (const auto& [PageNo, Count] : Writes)
        EXPECT_LE(Count, PageNo >= CountAtLock ? 2 : 1) << "map page " << PageNo;
    }
  };
  TTestPageStore Single(48, 1);
  LockCountingStore Runs(48, 1);
  auto& SingleMaps = Single.Open();
  auto& RunMaps = Runs.Open();
  std::vector<int32_t> SinglePages, RunPages;
  const auto Take = [&](int32_t Count) {
    for (int32_t i = 0; i < Count; ++i) SinglePages.push_back(SingleMaps.GetPage());
    const size_t Before = RunPages.size();
    const int64_t Locks = Runs.Locks;
    RunMaps.GetPages(Count, RunPages);
    EXPECT_EQ(Runs.Locks - Locks, Count > 0 ? 1 : 0);
    Runs.ExpectEachPageWrittenOnce();
    ASSERT_EQ(RunPages.size(), Before + static_cast<size_t>(Count));
  };
  const auto Give = [&](const std::vector<int32_t>& PageNos) {
    for (int32_t PageNo : PageNos) SingleMaps.FreePage(PageNo);
    const int64_t Locks = Runs.Locks;
    RunMaps.FreePages(PageNos);
    EXPECT_EQ(Runs.Locks - Locks, PageNos.empty() ? 0 : 1);
    Runs.ExpectEachPageWrittenOnce();
  };
  const auto Same = [&](const char* Step) {
    SCOPED_TRACE(Step);
    EXPECT_EQ(RunPages, SinglePages);
    EXPECT_EQ(Runs.StoredCount, Single.StoredCount);
    EXPECT_EQ(Runs.StoredLastUsed, Single.StoredLastUsed);
    EXPECT_EQ(Runs.FileSize(), Single.FileSize());
    for (int32_t PageNo = 0; PageNo < Single.StoredCount; ++PageNo) {
      std::vector<uint8_t> Run = Runs.RawPage(PageNo), One = Single.RawPage(PageNo);
      if (RunMaps.IsPagePfsOrEam(PageNo)) {
        const int At = TVldDiskPageHeader::ChangeCounterOffset;
        EXPECT_LE(LoadInt32LE(&Run[At]), LoadInt32LE(&One[At])) << PageNo;
        std::fill_n(Run.begin() + At, 4, 0);
        std::fill_n(One.begin() + At, 4, 0);
      }
      EXPECT_EQ(Run, One) << PageNo;
    }
    EXPECT_EQ(Runs.HeaderDepth, 0);
  };
  Take(1);
  Take(5);
  Take(32);
  Take(70);  // past several map pages and growth steps
  Same("growth");
  std::vector<int32_t> Tail(SinglePages.end() - 40, SinglePages.end());
  Tail.insert(Tail.end(), {3, 5, 17, 40});
  Give(Tail);
  Same("a tail and holes given back");
  Take(8);   // the holes first, then the end again
  Take(32);
  Same("reuse");
  Give({});
  Take(0);
  Same("empty runs");
  // A run that names a map page is refused before any page is freed.
  EXPECT_EQ(ErrorCodeOf([&] { RunMaps.FreePages({SinglePages.back(), 0}); }), 30434);
  EXPECT_TRUE(RunMaps.GetPageUsageFromPFS(SinglePages.back()));
  // A run that meets a page already free leaves every page of it marked
  // used, in the file as well.
  const std::vector<int32_t> Used(RunPages.end() - 3, RunPages.end());
  RunMaps.FreePage(Used[1]);
  EXPECT_EQ(ErrorCodeOf([&] { RunMaps.FreePages({Used[0], Used[1], Used[2]}); }), 30427);
  EXPECT_TRUE(RunMaps.GetPageUsageFromPFS(Used[0]));
  EXPECT_TRUE(RunMaps.GetPageUsageFromPFS(Used[2]));
  const std::vector<uint8_t> Pfs = Runs.RawPage(static_cast<int32_t>(Used[0] - Used[0] % RunMaps.GetPagesPerPfs()));
  const int64_t Bit = Used[0] % RunMaps.GetPagesPerPfs();
  EXPECT_TRUE((Pfs[40 + Bit / 8] >> (Bit % 8)) & 1);
  EXPECT_EQ(Runs.HeaderDepth, 0);
}

TEST(FreeSpaceMapsTest, HeaderLockRefusedAfterItsTriesOnTheInjectedClock) {
  platform::ManualClock Clock;
  platform::ClockScope Scope(Clock);
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  Maps.GetPage();
  Store.RefuseHeaderLock = true;
  EXPECT_EQ(ErrorCodeOf([&] { Maps.GetPage(); }), 20231);
  EXPECT_EQ(Clock.SleepCalls(), 4499u);
  EXPECT_EQ(Clock.SleptMilliseconds(), 4499u * 20u);
  EXPECT_EQ(ErrorCodeOf([&] { Maps.FreePage(2); }), 20232);
}

TEST(FreeSpaceMapsTest, DamagedHeaderCountsAreRefused) {
  const struct {
    const char* Name;
    uint16_t Extent;
    int32_t Count, LastUsed;
  } Cases[] = {
      {"no pages per extent", 0, 0, -1},
      {"negative page count", 8, -6, -1},
      {"last used beyond the file", 8, 6, 6},
      {"last used below -1", 8, 6, -2},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTestPageStore Store(4096, Case.Extent, 16, Case.Count, Case.LastUsed);
    EXPECT_EQ(ErrorCodeOf([&] { Store.Open(); }), 20237);
  }
  // Damage that appears while the file is open is found at the next reload.
  TTestPageStore Store(4096, 8);
  auto& Maps = Store.Open();
  Maps.GetPage();
  Store.StoredLastUsed = 1000;
  EXPECT_EQ(ErrorCodeOf([&] { Maps.GetPage(); }), 20237);
  EXPECT_EQ(Store.HeaderDepth, 0);
}

TEST(FreeSpaceMapsTest, DamagedMapPagesGiveTheirErrors) {
  const struct {
    const char* Name;
    int32_t Page;
    int32_t Code;
    bool Free;
  } Cases[] = {
      {"EAM page of another type on allocation", 1, 30423, false},
      {"PFS page of another type on release", 0, 30424, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTestPageStore Store(4096, 8);
    auto& Maps = Store.Open();
    Maps.GetPage();
    Maps.GetPage();
    uint8_t Type[2];
    StoreUInt16LE(Type, 10);
    Store.PutRaw(Case.Page, 8, Type, 2);
    EXPECT_EQ(ErrorCodeOf([&] {
                if (Case.Free)
                  Maps.FreePage(2);
                else
                  Maps.GetPage();
              }),
              Case.Code);
    EXPECT_EQ(Store.HeaderDepth, 0);
  }
}

}  // namespace
}  // namespace valdrin
