#include "valdrin/storage/vldpage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

template <class F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// A page store in memory that records what the cache asks of it.
class MemoryPageManager : public TVldPageManager {
public:
  explicit MemoryPageManager(int32_t capacity, uint16_t headerSize = 40) : TVldPageManager(capacity) {
    SetPageSizes(128, headerSize);
  }

  void InternalAddPage(TVldPage* page) override {
    if (RoomLeft == 0) throw EVldException(10470, "no room");
    if (RoomLeft > 0) --RoomLeft;
    page->PageNo = NextPageNo++;
    page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t pageNo) override {
    Removed.push_back(pageNo);
    Storage.erase(pageNo);
  }
  bool InternalReadPage(TVldPage* page) override {
    ++Reads;
    page->AllocPageBuffer();
    auto it = Storage.find(page->PageNo);
    if (it == Storage.end()) return false;
    std::memcpy(page->PageBuffer, it->second.data(), GetPageSize());
    page->Loaded = true;
    return true;
  }
  void InternalWritePage(TVldPage* page) override {
    Written.push_back(page->PageNo);
    Storage[page->PageNo].assign(page->PageBuffer, page->PageBuffer + GetPageSize());
  }

  // Stores a committed page with the given type and first data byte.
  void Seed(int32_t pageNo, uint16_t type, uint8_t value) {
    TVldPage page(this);
    page.PageNo = pageNo;
    page.AllocPageBuffer();
    if (GetPageHeaderSize() > 0) page.SetPageType(type);
    page.GetPageData()[0] = value;
    Storage[pageNo].assign(page.PageBuffer, page.PageBuffer + GetPageSize());
  }
  uint8_t StoredValue(int32_t pageNo) { return Storage.at(pageNo)[GetPageHeaderSize()]; }

  std::map<int32_t, std::vector<uint8_t>> Storage;
  std::vector<int32_t> Written, Removed;
  int32_t Reads = 0;
  int32_t NextPageNo = 100;
  int32_t RoomLeft = -1;  // pages storage still gives; -1 without limit
};

constexpr int32_t A = 0, B = 1;

TEST(VldPageCache, ChangesOfOneSessionStayInvisibleToAnotherUntilCommit) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 1);
  TVldPage* a = m.GetPage(A, 5, false, 10);
  a->GetPageData()[0] = 2;
  a->IsDirty = true;
  m.PutPage(a);

  TVldPage* b = m.GetPage(B, 5, false, 10);
  EXPECT_EQ(b->GetPageData()[0], 1) << "B must read the committed version";
  m.PutPage(b);
  EXPECT_EQ(m.StoredValue(5), 1);

  m.ApplyChanges(A);
  EXPECT_EQ(m.StoredValue(5), 2);
  const int32_t readsBefore = m.Reads;
  b = m.GetPage(B, 5, false, 10);
  EXPECT_EQ(b->GetPageData()[0], 2);
  EXPECT_EQ(m.Reads, readsBefore) << "the committed page is served from the shared cache";
  m.PutPage(b);
}

TEST(VldPageCache, RollbackDropsChangesAndGivesAddedNumbersBack) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 1);
  TVldPage* p = m.GetPage(A, 5, false, 10);
  p->GetPageData()[0] = 9;
  p->IsDirty = true;
  m.PutPage(p);
  TVldPage* added = m.AddPage(A, 12);
  const int32_t addedNo = added->PageNo;
  m.PutPage(added);
  m.RemovePage(A, 5);

  m.CancelChanges(A);
  EXPECT_EQ(m.Removed, std::vector<int32_t>{addedNo}) << "released numbers are simply forgotten";
  EXPECT_TRUE(m.Written.empty());
  p = m.GetPage(A, 5, false, 10);
  EXPECT_EQ(p->GetPageData()[0], 1);
  m.PutPage(p);
  m.ApplyChanges(A);
  EXPECT_TRUE(m.Written.empty());
}

TEST(VldPageCache, ReservedPagesAreHandedOutFirstAndTheRestGoBack) {
  MemoryPageManager m(10);
  m.ReservePages(A, 3);
  m.RoomLeft = 0;  // storage is full: only the reserve is left
  std::vector<int32_t> taken;
  for (int i = 0; i < 2; ++i) {
    TVldPage* page = m.AddPage(A, 12);
    EXPECT_EQ(page->GetPageType(), 12);
    EXPECT_TRUE(page->IsDirty);
    taken.push_back(page->PageNo);
    m.PutPage(page);
  }
  EXPECT_EQ(m.GetReservedPageCount(A), 1);
  m.ReleaseReservedPages(A);
  EXPECT_EQ(m.Removed, std::vector<int32_t>{100}) << "the one not taken went back";
  EXPECT_EQ(CodeOf([&] { m.AddPage(A, 12); }), 10470);
  m.ApplyChanges(A);
  std::sort(m.Written.begin(), m.Written.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(m.Written, taken);
}

TEST(VldPageCache, AReservationStorageCannotFillTakesNothing) {
  MemoryPageManager m(10);
  m.ReservePages(A, 1);
  m.RoomLeft = 2;
  EXPECT_EQ(CodeOf([&] { m.ReservePages(A, 5); }), 10470);
  EXPECT_EQ(m.GetReservedPageCount(A), 1) << "what was reserved before stays";
  EXPECT_EQ(m.Removed, (std::vector<int32_t>{102, 101}));
  m.CancelChanges(A);
  EXPECT_EQ(m.GetReservedPageCount(A), 0);
  EXPECT_EQ(m.Removed.back(), 100) << "a rollback gives the reserve back too";
}

TEST(VldPageCache, CommitReleasesRemovedPagesThenWritesInPageNumberOrder) {
  MemoryPageManager m(10);
  for (int32_t n : {7, 3, 5}) m.Seed(n, 10, 0);
  for (int32_t n : {7, 3, 5}) {
    TVldPage* p = m.GetPage(A, n, false, 10);
    p->IsDirty = true;
    m.PutPage(p);
  }
  m.RemovePage(A, 5);
  m.ApplyChanges(A);
  EXPECT_EQ(m.Removed, std::vector<int32_t>{5});
  EXPECT_EQ(m.Written, (std::vector<int32_t>{3, 7}));
  EXPECT_FALSE(m.HasUncommittedChanges(A));
}

TEST(VldPageCache, NewPageIsPrivateDirtyAndStampedWithItsType) {
  MemoryPageManager m(10);
  TVldPage* p = m.AddPage(A, 11);
  EXPECT_EQ(p->GetPageType(), 11);
  EXPECT_TRUE(p->IsDirty);
  EXPECT_EQ(p->UseCount, 1);
  EXPECT_GE(p->GetChangeCounter(), 0);
  EXPECT_LE(p->GetChangeCounter(), 0x3FFFFFFE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->PageBuffer), 4), "VLDP");
  EXPECT_EQ(p->GetNextPageNo(), -1);
  EXPECT_EQ(p->GetTableObjectID(), -1);
  const int32_t no = p->PageNo;
  m.PutPage(p);
  EXPECT_EQ(CodeOf([&] { m.PutPage(m.GetPage(B, no, false, 11)); }), 10471)
      << "B cannot see A's new page: storage has nothing there";
  m.ApplyChanges(A);
  TVldPage* b = m.GetPage(B, no, false, 11);
  EXPECT_EQ(b->GetPageType(), 11);
  m.PutPage(b);
}

TEST(VldPageCache, PageHeldByOneSessionIsRefusedToAnother) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 0);
  TVldPage* a = m.GetPage(A, 5, false, 10);
  EXPECT_EQ(CodeOf([&] { m.GetPage(B, 5, false, 10); }), 20090);
  TVldPage* again = m.GetPage(A, 5, false, 10);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->UseCount, 2);
  m.PutPage(a);
  m.PutPage(a);
  TVldPage* b = m.GetPage(B, 5, false, 10);
  EXPECT_EQ(b, a);
  m.PutPage(b);
}

TEST(VldPageCache, TypeCheckOfAPageReadFromStorage) {
  struct Case {
    uint16_t asked;
    int32_t code;
  };
  for (const Case& c : {Case{10, 0}, Case{VldAnyPageType, 0}, Case{12, 20153}, Case{0, 20153}}) {
    MemoryPageManager m(10);
    m.Seed(5, 10, 0);
    EXPECT_EQ(CodeOf([&] { m.PutPage(m.GetPage(A, 5, false, c.asked)); }), c.code) << c.asked;
    EXPECT_EQ(m.GetSharedCache().GetCount(), c.code == 0 ? 1 : 0) << "a refused page is not cached";
  }
  MemoryPageManager headerless(10, 0);
  headerless.Seed(5, 0, 0);
  EXPECT_EQ(CodeOf([&] { headerless.PutPage(headerless.GetPage(A, 5, false, 12)); }), 0)
      << "pages without a header carry no type";
}

TEST(VldPageCache, InvalidSessionIsRefused) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 0);
  EXPECT_EQ(CodeOf([&] { m.GetPage(VldInvalidSessionID, 5, false, 10); }), 20186);
  EXPECT_EQ(CodeOf([&] { m.PutPage(m.GetPage(VldEngineSessionID, 5, false, 10)); }), 0);
}

TEST(VldPageCache, ZeroCapacityFreesCleanPagesAtReleaseAndCommittedPagesAfterWriting) {
  MemoryPageManager m(0);
  m.Seed(5, 10, 0);
  m.PutPage(m.GetPage(A, 5, false, 10));
  EXPECT_EQ(m.GetSharedCache().GetCount(), 0);
  m.PutPage(m.GetPage(A, 5, false, 10));
  EXPECT_EQ(m.Reads, 2);
  TVldPage* p = m.GetPage(A, 5, false, 10);
  p->IsDirty = true;
  m.PutPage(p);
  m.ApplyChanges(A);
  EXPECT_EQ(m.Written, std::vector<int32_t>{5});
  EXPECT_EQ(m.GetSharedCache().GetCount(), 0);
}

TEST(VldPageCache, PinnedPagesOverflowTheCacheAndTheSurplusGoesLeastRecentlyUsedFirst) {
  MemoryPageManager m(2);
  for (int32_t n = 1; n <= 4; ++n) m.Seed(n, 10, 0);
  std::vector<TVldPage*> pinned;
  for (int32_t n = 1; n <= 4; ++n) pinned.push_back(m.GetPage(A, n, false, 10));
  EXPECT_EQ(m.GetSharedCache().GetCount(), 4);
  // Release 3, 1, 4, 2: the use order is now 3 < 1 < 4 < 2; when 3 is
  // released the others are still pinned, so nothing can go yet.
  m.PutPage(pinned[2]);
  EXPECT_EQ(m.GetSharedCache().GetCount(), 3) << "page 3 was the only one free to go";
  m.PutPage(pinned[0]);
  EXPECT_EQ(m.GetSharedCache().GetCount(), 2);
  EXPECT_EQ(m.GetSharedCache().Find(1), nullptr);
  m.PutPage(pinned[3]);
  m.PutPage(pinned[1]);
  EXPECT_EQ(m.GetSharedCache().GetCount(), 2);
  EXPECT_NE(m.GetSharedCache().Find(4), nullptr);
  EXPECT_NE(m.GetSharedCache().Find(2), nullptr);
}

TEST(VldPageCache, AReadIntoAFullCacheTakesThePlaceOfTheLeastRecentlyUsedPage) {
  MemoryPageManager m(3);
  for (int32_t n = 1; n <= 6; ++n) m.Seed(n, 10, static_cast<uint8_t>(n));
  for (int32_t n = 1; n <= 3; ++n) m.PutPage(m.GetPage(A, n, false, 10));
  m.PutPage(m.GetPage(A, 1, false, 10));  // the use order is now 2 < 3 < 1
  TVldPage* four = m.GetPage(A, 4, false, 10);
  // Page 2 left when 4 was read, not after: even while 4 is pinned the
  // cache holds no more than its capacity.
  EXPECT_EQ(m.GetHeldPageCount(), 3);
  EXPECT_EQ(m.GetSharedCache().Find(2), nullptr);
  EXPECT_EQ(four->GetPageData()[0], 4);
  // The least recently used page pinned: it stays, and the cache holds one
  // page more until the pins allow the surplus to go.
  TVldPage* three = m.GetPage(A, 3, false, 10);
  m.PutPage(four);
  m.PutPage(m.GetPage(A, 1, false, 10));  // the use order is now 3 < 4 < 1, 3 pinned
  TVldPage* five = m.GetPage(A, 5, false, 10);
  EXPECT_EQ(m.GetHeldPageCount(), 3);
  EXPECT_EQ(m.GetSharedCache().Find(4), nullptr) << "the oldest unpinned page went";
  EXPECT_EQ(m.GetSharedCache().Find(3), three);
  TVldPage* six = m.GetPage(A, 6, false, 10);
  EXPECT_EQ(m.GetHeldPageCount(), 3);
  m.PutPage(six);
  m.PutPage(five);
  m.PutPage(three);
  EXPECT_EQ(m.GetHeldPageCount(), 3);
  for (int32_t n : {3, 5, 6}) {
    TVldPage* page = m.GetPage(A, n, false, 10);
    EXPECT_EQ(page->GetPageData()[0], n);
    m.PutPage(page);
  }
  EXPECT_EQ(m.Reads, 6);
}

TEST(VldPageCache, CommitWithAPinnedPageWritesNothing) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 0);
  m.Seed(6, 10, 0);
  TVldPage* changed = m.GetPage(A, 6, false, 10);
  changed->IsDirty = true;
  m.PutPage(changed);
  TVldPage* held = m.GetPage(A, 5, false, 10);
  EXPECT_EQ(CodeOf([&] { m.ApplyChanges(A); }), 20152);
  EXPECT_TRUE(m.Written.empty());
  m.PutPage(held);
  m.ApplyChanges(A);
  EXPECT_EQ(m.Written, std::vector<int32_t>{6});
}

TEST(VldPageCache, PinnedPrivatePageBlocksCommitAndRollbackBeforeAnythingHappens) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 0);
  m.Seed(6, 10, 0);
  for (int32_t n : {5, 6}) {
    TVldPage* p = m.GetPage(A, n, false, 10);
    p->IsDirty = true;
    m.PutPage(p);
  }
  TVldPage* held = m.GetPage(A, 6, false, 10);
  EXPECT_EQ(CodeOf([&] { m.ApplyChanges(A); }), 20086);
  EXPECT_TRUE(m.Written.empty()) << "page 5 must not be written when page 6 refuses";
  EXPECT_EQ(CodeOf([&] { m.CancelChanges(A); }), 20088);
  m.PutPage(held);
  m.CancelChanges(A);
}

TEST(VldPageCache, UncommittedPagesAreReportedBeforeTheManagerGoes) {
  MemoryPageManager m(10);
  m.PutPage(m.AddPage(A, 10));
  EXPECT_EQ(CodeOf([&] { m.CheckNoUncommittedPages(); }), 20097);
  m.ApplyChanges(A);
  EXPECT_EQ(CodeOf([&] { m.CheckNoUncommittedPages(); }), 0);
}

TEST(VldPageCache, ReaderHoldingTheOldVersionDuringACommitNeverServesItAfterwards) {
  MemoryPageManager m(10);
  m.Seed(5, 10, 1);
  TVldPage* a = m.GetPage(A, 5, false, 10);
  a->GetPageData()[0] = 2;
  a->IsDirty = true;
  m.PutPage(a);
  TVldPage* b = m.GetPage(B, 5, false, 10);  // the committed version, pinned
  m.ApplyChanges(A);
  EXPECT_EQ(b->GetPageData()[0], 1) << "B's pinned buffer stays valid";
  m.PutPage(b);
  TVldPage* c = m.GetPage(B, 5, false, 10);
  EXPECT_EQ(c->GetPageData()[0], 2);
  m.PutPage(c);
}

// A store whose changed pages may leave memory before their commit. The
// scratch file gets them XOR-ed, so a page read back without decoding
// would show.
class SpillingPageManager : public MemoryPageManager {
public:
  using MemoryPageManager::MemoryPageManager;

protected:
  bool CanSpillPages() const override { return true; }
  void EncodeSpilledPage(uint8_t* buffer, bool) override {
    for (int32_t i = 0; i < GetPageSize(); ++i) buffer[i] ^= 0xA5;
  }
};

// Rounds of one session changing more pages than the cache holds (seeded
// ones and new ones, each several times) while another reads: the reader
// always sees the committed bytes, storage is untouched until the commit,
// memory stays within the capacity and the pages pinned, the commit writes
// each page once in page-number order with its last bytes, and a rollback
// leaves storage and the added numbers as if nothing happened.
TEST(VldPageCache, ChangesBeyondTheCapacityWaitOutsideMemoryUntilCommitOrRollback) {
  constexpr int32_t kCapacity = 4;
  SpillingPageManager m(kCapacity);
  std::map<int32_t, uint8_t> committed;
  for (int32_t n = 1; n <= 20; ++n) {
    m.Seed(n, 10, static_cast<uint8_t>(n));
    committed[n] = static_cast<uint8_t>(n);
  }
  std::mt19937 random(3512);
  auto pick = [&](int32_t bound) { return static_cast<int32_t>(random() % static_cast<uint32_t>(bound)); };
  for (int32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const bool commit = round % 3 != 2;
    std::map<int32_t, uint8_t> changed;
    std::vector<int32_t> added;
    m.Written.clear();
    m.Removed.clear();
    for (int32_t step = 0; step < 120; ++step) {
      const uint8_t value = static_cast<uint8_t>(pick(256));
      TVldPage* page = nullptr;
      if (pick(6) == 0) {
        page = m.AddPage(A, 10);
        added.push_back(page->PageNo);
        changed[page->PageNo] = page->GetPageData()[0];
      } else {
        const bool reread = !added.empty() && pick(2) == 0;
        const int32_t n = reread ? added[static_cast<size_t>(pick(static_cast<int32_t>(added.size())))] : 1 + pick(20);
        page = m.GetPage(A, n, false, 10);
        const auto known = changed.find(n);
        const uint8_t expected = known != changed.end() ? known->second : committed.at(n);
        ASSERT_EQ(page->GetPageData()[0], expected) << "page " << n;
      }
      if (pick(4) != 0) {
        page->GetPageData()[0] = value;
        page->IsDirty = true;
        changed[page->PageNo] = value;
      }
      m.PutPage(page);
      EXPECT_LE(m.GetHeldPageCount(), kCapacity);
      const int32_t other = 1 + pick(20);  // committed before this round
      TVldPage* seen = m.GetPage(B, other, false, 10);
      EXPECT_EQ(seen->GetPageData()[0], committed.at(other)) << "B reads page " << other;
      m.PutPage(seen);
    }
    EXPECT_TRUE(m.Written.empty()) << "nothing reaches storage before the commit";
    if (commit) {
      m.ApplyChanges(A);
      std::vector<int32_t> expectedWrites;
      for (const auto& [n, value] : changed) expectedWrites.push_back(n);
      EXPECT_EQ(m.Written, expectedWrites);
      for (const auto& [n, value] : changed) {
        EXPECT_EQ(m.StoredValue(n), value) << "page " << n;
        committed[n] = value;
      }
    } else {
      m.CancelChanges(A);
      EXPECT_TRUE(m.Written.empty());
      EXPECT_EQ(m.Removed, added) << "a rollback gives the added numbers back";
      for (const auto& [n, value] : committed) EXPECT_EQ(m.StoredValue(n), value) << "page " << n;
    }
    EXPECT_EQ(CodeOf([&] { m.CheckNoUncommittedPages(); }), 0);
    EXPECT_FALSE(m.HasUncommittedChanges(A));
  }
  EXPECT_GT(m.GetStatistics().SpillWrites, 0);
  EXPECT_GT(m.GetStatistics().SpillReads, 0);
}

// A walk that changes every page it reads in a transaction larger than the
// cache, consulting a page of its own (as a record walk consults the pages
// that index the record pages) before each: the changed pages leave for
// the scratch file while committed pages keep their share of the cache, so
// every page is read from storage once, memory stays within the capacity,
// and the commit writes each changed page.
TEST(VldPageCache, CommittedPagesKeepTheirShareWhileChangesFillTheCache) {
  constexpr int32_t kCapacity = 32, kPages = 100, kIndexPage = 500;
  SpillingPageManager m(kCapacity);
  for (int32_t n = 1; n <= kPages; ++n) m.Seed(n, 10, 1);
  m.Seed(kIndexPage, 10, 7);
  for (int32_t n = 1; n <= kPages; ++n) {
    TVldPage* index = m.GetPage(A, kIndexPage, false, 10);
    ASSERT_EQ(index->GetPageData()[0], 7);
    m.PutPage(index);
    TVldPage* page = m.GetPage(A, n, false, 10);
    ASSERT_EQ(page->GetPageData()[0], 1) << "page " << n;
    page->GetPageData()[0] = 2;
    page->IsDirty = true;
    m.PutPage(page);
    ASSERT_LE(m.GetHeldPageCount(), kCapacity) << "after page " << n;
  }
  EXPECT_EQ(m.Reads, kPages + 1) << "each page read from storage once";
  EXPECT_GT(m.GetStatistics().SpillWrites, 0);
  m.ApplyChanges(A);
  EXPECT_EQ(m.Written.size(), static_cast<size_t>(kPages));
  for (int32_t n = 1; n <= kPages; ++n) EXPECT_EQ(m.StoredValue(n), 2) << "page " << n;
}

// The count of pages held, which the trim after every put back compares
// with the capacity, always equals the pages the lists hold: through reads,
// new pages, releases, spills, commits and rollbacks of two sessions, in a
// store that spills and in one that does not.
// A statement's savepoint inside a transaction, taken back: the pages the
// transaction changed before it (one of them pinned across it and changed
// without another fetch, another changed in the shared cache and still
// pinned there), committed pages, a page it added, pages added and
// released after it. Every page reads as it did at the savepoint, the
// numbers added since go back to storage and those released since are
// kept, nothing reaches storage, and the commit writes exactly what the
// transaction did before the savepoint. With a cache of four pages the
// pages and their images leave memory first.
TEST(VldPageCache, ASavepointTakenBackLeavesTheTransactionAsItWasThere) {
  for (const int32_t capacity : {128, 4}) {
    SCOPED_TRACE("cache of " + std::to_string(capacity));
    SpillingPageManager m(capacity);
    constexpr int32_t kPages = 40;
    for (int32_t n = 0; n < kPages; ++n) m.Seed(n, 10, 1);
    const auto set = [&](int32_t n, uint8_t v) {
      TVldPage* p = m.GetPage(A, n, false, 10);
      p->GetPageData()[0] = v;
      p->IsDirty = true;
      m.PutPage(p);
    };
    const auto value = [&](int32_t n) {
      TVldPage* p = m.GetPage(A, n, false, 10);
      const uint8_t v = p->GetPageData()[0];
      m.PutPage(p);
      return v;
    };
    for (int32_t n = 0; n < kPages; n += 2) set(n, 2);
    TVldPage* early = m.AddPage(A, 10);
    early->GetPageData()[0] = 2;
    const int32_t earlyNo = early->PageNo;
    m.PutPage(early);
    m.RemovePage(A, kPages - 1);
    TVldPage* held = m.GetPage(A, 0, false, 10);
    constexpr int32_t kHeldShared = 37;
    TVldPage* heldShared = m.GetPage(A, kHeldShared, false, 10);
    heldShared->GetPageData()[0] = 4;
    heldShared->IsDirty = true;

    m.BeginSavepoint(A);
    held->GetPageData()[0] = 3;
    m.PutPage(held);
    heldShared->GetPageData()[0] = 5;
    m.PutPage(heldShared);
    for (int32_t n = 1; n < kPages - 1; ++n) set(n, 3);
    set(earlyNo, 3);
    std::vector<int32_t> late;
    for (int i = 0; i < 3; ++i) {
      TVldPage* p = m.AddPage(A, 10);
      p->GetPageData()[0] = 3;
      late.push_back(p->PageNo);
      m.PutPage(p);
    }
    m.RemovePage(A, 1);
    m.RemovePage(A, earlyNo);
    TVldPage* pinned = m.GetPage(A, 2, false, 10);
    EXPECT_EQ(CodeOf([&] { m.RollBackToSavepoint(A); }), 20088);
    EXPECT_EQ(pinned->GetPageData()[0], 3) << "a refused rollback changes nothing";
    m.PutPage(pinned);
    m.RollBackToSavepoint(A);
    EXPECT_FALSE(m.HasSavepoint(A));
    EXPECT_EQ(m.Removed, late);
    const auto before = [&](int32_t n) { return n == kHeldShared ? 4 : n % 2 == 0 ? 2 : 1; };
    for (int32_t n = 0; n < kPages - 1; ++n) EXPECT_EQ(value(n), before(n)) << n;
    EXPECT_EQ(value(earlyNo), 2);
    EXPECT_TRUE(m.Written.empty());
    EXPECT_LE(m.GetHeldPageCount(), std::max(capacity, 1));

    m.ApplyChanges(A);
    std::vector<int32_t> written;
    for (int32_t n = 0; n < kPages - 1; ++n)
      if (before(n) != 1) written.push_back(n);
    written.push_back(earlyNo);
    EXPECT_EQ(m.Written, written);
    late.push_back(kPages - 1);
    EXPECT_EQ(m.Removed, late);
    for (int32_t n = 0; n < kPages - 1; ++n) EXPECT_EQ(m.StoredValue(n), before(n)) << n;
    EXPECT_EQ(m.StoredValue(earlyNo), 2);
  }
}

// A savepoint's statement that is kept, and one the transaction's commit
// or rollback ends: their changes stay with the transaction's.
TEST(VldPageCache, ASavepointKeptOrEndedByTheTransactionTakesNothingBack) {
  for (const bool commit : {false, true}) {
    MemoryPageManager m(16);
    m.Seed(5, 10, 1);
    const auto set = [&](uint8_t v) {
      TVldPage* p = m.GetPage(A, 5, false, 10);
      p->GetPageData()[0] = v;
      p->IsDirty = true;
      m.PutPage(p);
    };
    m.BeginSavepoint(A);
    set(2);
    m.EndSavepoint(A);
    m.RollBackToSavepoint(A);  // none left: nothing happens
    m.BeginSavepoint(A);
    set(3);
    if (commit) {
      m.ApplyChanges(A);
    } else {
      m.CancelChanges(A);
    }
    EXPECT_FALSE(m.HasSavepoint(A));
    m.RollBackToSavepoint(A);
    EXPECT_EQ(m.StoredValue(5), commit ? 3 : 1);
  }
}

TEST(VldPageCache, TheHeldPageCountIsThePagesTheListsHold) {
  struct Case {
    const char* Name;
    bool Spills;
    int32_t Capacity;
  };
  const Case cases[] = {{"spilling, small", true, 3}, {"spilling, roomy", true, 40}, {"memory, small", false, 3},
                        {"memory, none", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<MemoryPageManager> owner =
        c.Spills ? std::make_unique<SpillingPageManager>(c.Capacity) : std::make_unique<MemoryPageManager>(c.Capacity);
    MemoryPageManager& m = *owner;
    for (int32_t n = 1; n <= 30; ++n) m.Seed(n, 10, static_cast<uint8_t>(n));
    auto listed = [&] {
      int64_t held = m.GetSharedCache().GetCount();
      for (int32_t session : {A, B})
        if (TVldSessionPageInfo* info = m.GetSessionInfo(session)) held += info->PrivatePages->GetCount();
      return held;
    };
    std::mt19937 random(77);
    auto pick = [&](int32_t bound) { return static_cast<int32_t>(random() % static_cast<uint32_t>(bound)); };
    std::vector<TVldPage*> pinned;
    std::map<int32_t, int32_t> pinnedBy;  // page number -> session
    std::map<int32_t, std::vector<int32_t>> added;  // uncommitted new pages by session
    for (int32_t step = 0; step < 600; ++step) {
      SCOPED_TRACE(step);
      const int32_t session = pick(2) == 0 ? A : B;
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
          const int32_t n = 1 + pick(30);
          const auto holder = pinnedBy.find(n);
          if (holder != pinnedBy.end() && holder->second != session) break;
          TVldPage* page = m.GetPage(session, n, false, 10);
          if (pick(3) == 0) page->IsDirty = true;
          if (pick(3) == 0) {
            pinned.push_back(page);
            pinnedBy[n] = session;
          } else {
            m.PutPage(page);
          }
          break;
        }
        case 3: {
          TVldPage* page = m.AddPage(session, 10);
          added[session].push_back(page->PageNo);
          m.PutPage(page);
          break;
        }
        case 4:
          if (!pinned.empty()) {
            TVldPage* page = pinned.back();
            pinned.pop_back();
            if (std::count(pinned.begin(), pinned.end(), page) == 0) pinnedBy.erase(page->PageNo);
            m.PutPage(page);
          }
          break;
        case 5:
          if (!added[session].empty()) {
            m.RemovePage(session, added[session].back());
            added[session].pop_back();
          }
          break;
        case 6:
          if (pinned.empty()) {
            m.ApplyChanges(session);
            added[session].clear();
          }
          break;
        case 7:
          if (pinned.empty()) {
            m.CancelChanges(session);
            added[session].clear();
          }
          break;
      }
      ASSERT_EQ(m.GetHeldPageCount(), listed());
    }
    for (TVldPage* page : pinned) m.PutPage(page);
    m.CancelChanges(A);
    m.CancelChanges(B);
    EXPECT_EQ(m.GetHeldPageCount(), listed());
    if (c.Spills) {
      EXPECT_LE(m.GetHeldPageCount(), c.Capacity);
    }
  }
}

// A store whose changed pages may leave memory, straight from their
// buffers or XOR-ed on the way.
class RunSpillingPageManager : public MemoryPageManager {
public:
  RunSpillingPageManager(int32_t capacity, bool encode) : MemoryPageManager(capacity), Encode(encode) {}

protected:
  bool CanSpillPages() const override { return true; }
  bool EncodesSpilledPages() const override { return Encode; }
  void EncodeSpilledPage(uint8_t* buffer, bool) override {
    if (Encode)
      for (int32_t i = 0; i < GetPageSize(); ++i) buffer[i] ^= 0x5A;
  }

private:
  bool Encode;
};

// Transactions changing many times more pages than the cache holds, in
// random order, again and again: pages leave for the scratch file in runs
// written with one call each (and come back and leave again, so the file's
// slots are freed and taken all over), yet every read gives each byte the
// page last got, every commit stores exactly the changed pages with those
// bytes and a rollback leaves storage alone.
TEST(VldPageCache, ChangedPagesLeaveInRunsAndComeBackWithTheirLastBytes) {
  struct Case {
    const char* Name;
    int32_t Capacity;
    bool Encode;
    int64_t MinPagesPerWrite;  // pages the writes to the scratch file carry on average, at least
  };
  for (const Case& c : {Case{"plain", 40, false, 4}, Case{"encoded", 40, true, 4}, Case{"tiny cache", 5, false, 1}}) {
    SCOPED_TRACE(c.Name);
    RunSpillingPageManager m(c.Capacity, c.Encode);
    constexpr int32_t kPages = 300;
    const int32_t dataSize = m.GetPageSize() - m.GetPageHeaderSize();
    std::map<int32_t, uint8_t> committed;
    for (int32_t n = 1; n <= kPages; ++n) {
      m.Seed(n, 10, 0);
      std::fill(m.Storage[n].begin() + m.GetPageHeaderSize(), m.Storage[n].end(), static_cast<uint8_t>(n));
      committed[n] = static_cast<uint8_t>(n);
    }
    std::mt19937 random(35);
    auto pick = [&](int32_t bound) { return static_cast<int32_t>(random() % static_cast<uint32_t>(bound)); };
    for (int32_t round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      const bool commit = round != 3;
      std::map<int32_t, uint8_t> changed;
      std::vector<int32_t> added;
      m.Written.clear();
      m.Removed.clear();
      for (int32_t step = 0; step < 2500; ++step) {
        TVldPage* page = nullptr;
        uint8_t expected = 0;
        if (pick(20) == 0) {
          page = m.AddPage(A, 10);
          std::fill(page->GetPageData(), page->GetPageData() + dataSize, uint8_t{0});
          added.push_back(page->PageNo);
          changed[page->PageNo] = 0;
        } else {
          const bool reread = !added.empty() && pick(3) == 0;
          const int32_t n =
              reread ? added[static_cast<size_t>(pick(static_cast<int32_t>(added.size())))] : 1 + pick(kPages);
          page = m.GetPage(A, n, false, 10);
          const auto known = changed.find(n);
          expected = known != changed.end() ? known->second : committed.at(n);
        }
        const uint8_t* data = page->GetPageData();
        ASSERT_EQ(std::count(data, data + dataSize, expected), dataSize) << "page " << page->PageNo;
        if (pick(4) != 0) {
          const auto value = static_cast<uint8_t>(pick(256));
          std::fill(page->GetPageData(), page->GetPageData() + dataSize, value);
          page->IsDirty = true;
          changed[page->PageNo] = value;
        }
        m.PutPage(page);
        ASSERT_LE(m.GetHeldPageCount(), c.Capacity);
      }
      EXPECT_TRUE(m.Written.empty()) << "nothing reaches storage before the commit";
      if (commit) {
        m.ApplyChanges(A);
        std::vector<int32_t> expectedWrites;
        for (const auto& [n, value] : changed) expectedWrites.push_back(n);
        EXPECT_EQ(m.Written, expectedWrites);
        for (const auto& [n, value] : changed) committed[n] = value;
      } else {
        m.CancelChanges(A);
        EXPECT_TRUE(m.Written.empty());
        EXPECT_EQ(m.Removed, added);
      }
      for (const auto& [n, value] : committed) {
        const std::vector<uint8_t>& stored = m.Storage.at(n);
        ASSERT_EQ(std::count(stored.begin() + m.GetPageHeaderSize(), stored.end(), value), dataSize) << "page " << n;
      }
      EXPECT_FALSE(m.HasUncommittedChanges(A));
    }
    const TVldPageStatistics& s = m.GetStatistics();
    EXPECT_GT(s.SpillReads, 0);
    EXPECT_GT(s.SpillWriteCalls, 0);
    EXPECT_GE(s.SpillWrites, c.MinPagesPerWrite * s.SpillWriteCalls)
        << s.SpillWrites << " pages in " << s.SpillWriteCalls << " writes";
  }
}

// A store that hands out new page numbers in runs of up to Limit.
class RunTakingPageManager : public MemoryPageManager {
public:
  RunTakingPageManager(int32_t capacity, int32_t limit) : MemoryPageManager(capacity), Limit(limit) {}
  int32_t GetPageRunLimit() const override { return Limit; }

private:
  int32_t Limit;
};

// Page objects and buffers that left the cache serve new pages and reads
// again, some of them grown past the page by a split: a new page shows
// zeros and the default header only, a read shows the stored bytes, and
// each is exactly one page long, whatever the object held before.
TEST(VldPageCache, NewAndReadPagesShowNothingOfThePageTheirObjectHeldBefore) {
  struct Case {
    const char* Name;
    int32_t RunLimit;
    int32_t Growth;  // bytes a page grows past its size before it leaves (0: none)
  };
  for (const Case& c : {Case{"one page at a time", 1, 0}, Case{"runs", 8, 0}, Case{"runs, grown in place", 8, 3},
                        Case{"runs, grown past the room", 8, TVldPage::kBufferSlack + 40}}) {
    SCOPED_TRACE(c.Name);
    RunTakingPageManager m(4, c.RunLimit);
    const int32_t size = m.GetPageSize();
    const int32_t header = m.GetPageHeaderSize();
    for (int32_t n = 1; n <= 40; ++n) {
      m.Seed(n, 10, 0);
      std::fill(m.Storage[n].begin() + header, m.Storage[n].end(), static_cast<uint8_t>(n));
    }
    for (int32_t round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      const int32_t n = 1 + round % 40;
      TVldPage* read = m.GetPage(A, n, false, 10);
      ASSERT_EQ(read->GetBufferSize(), size);
      ASSERT_EQ(std::count(read->GetPageData(), read->GetPageData() + size - header, static_cast<uint8_t>(n)),
                size - header);
      if (c.Growth > 0) {
        read->EnlargePageBuffer(size + c.Growth);
        std::fill(read->PageBuffer + size, read->PageBuffer + size + c.Growth, uint8_t{0xEE});
        ASSERT_EQ(read->GetBufferSize(), size + c.Growth);
        ASSERT_EQ(read->GetPageData()[0], static_cast<uint8_t>(n)) << "growing keeps the bytes";
      }
      m.PutPage(read);
      TVldPage* added = m.AddPage(A, 11);
      ASSERT_EQ(added->GetBufferSize(), size);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(added->PageBuffer), 4), "VLDP");
      EXPECT_EQ(added->GetPageType(), 11);
      EXPECT_EQ(added->GetNextPageNo(), -1);
      EXPECT_EQ(added->GetTableObjectID(), -1);
      ASSERT_EQ(std::count(added->GetPageData(), added->GetPageData() + size - header, uint8_t{0}), size - header);
      std::fill(added->GetPageData(), added->GetPageData() + size - header, uint8_t{0xAB});
      m.PutPage(added);
      if (round % 10 == 9) m.ApplyChanges(A);
    }
    m.ApplyChanges(A);
  }
}

TEST(VldSortedPageList, WalksByLeastRecentUseWhilePagesAreDeletedAndTouched) {
  MemoryPageManager m(10);
  std::vector<std::unique_ptr<TVldPage>> pages;
  TVldSortedPageList list;
  for (int32_t n : {30, 10, 20, 40}) {
    pages.push_back(std::make_unique<TVldPage>(&m));
    pages.back()->PageNo = n;
    list.Insert(pages.back().get());
  }
  list.UpdateLRU(pages[1].get());  // 10 becomes the most recent
  std::vector<int32_t> order;
  for (TVldPage* p = list.FirstByLRU(); p != nullptr; p = list.NextByLRU()) {
    order.push_back(p->PageNo);
    if (p->PageNo == 20) {
      list.Delete(20);
      list.UpdateLRU(pages[0].get());  // 30, already walked, comes round again
    }
  }
  EXPECT_EQ(order, (std::vector<int32_t>{30, 20, 40, 10, 30}));
  std::vector<int32_t> byNumber;
  for (TVldPage* p : list.GetPagesInOrder()) byNumber.push_back(p->PageNo);
  EXPECT_EQ(byNumber, (std::vector<int32_t>{10, 30, 40}));
}

// Pages used again while among the newest quarter keep their place (no
// relinking for an order that cannot matter yet); older ones move to the
// newest end, and a page left alone still ages towards the oldest end.
TEST(VldSortedPageList, MovesOnlyPagesPastTheNewestQuarterOnUse) {
  MemoryPageManager m(10);
  std::vector<std::unique_ptr<TVldPage>> pages;
  TVldSortedPageList list;
  for (int32_t n = 1; n <= 16; ++n) {
    pages.push_back(std::make_unique<TVldPage>(&m));
    pages.back()->PageNo = n;
    list.Insert(pages.back().get());
  }
  const auto order = [&] {
    std::vector<int32_t> result;
    for (TVldPage* p = list.FirstByLRU(); p != nullptr; p = list.NextByLRU()) result.push_back(p->PageNo);
    return result;
  };
  list.UpdateLRU(pages[14].get());  // 15: second newest, stays
  list.UpdateLRU(pages[12].get());  // 13: fourth newest, stays
  EXPECT_EQ(order(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  list.UpdateLRU(pages[11].get());  // 12: fifth newest, moves
  list.UpdateLRU(pages[1].get());   // 2 moves
  list.UpdateLRU(pages[2].get());   // 3 moves
  list.UpdateLRU(pages[3].get());   // 4 moves: 13 is now past the newest quarter
  list.UpdateLRU(pages[12].get());  // so 13 moves this time
  EXPECT_EQ(order(), (std::vector<int32_t>{1, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 12, 2, 3, 4, 13}));
}

// Many numbers that share probe runs (multiples of a power of two, and
// negatives) inserted, deleted and looked up in random order against a
// std::map; deletions from the middle of runs must not hide later members,
// and a number inserted again replaces its page in the index and the use
// order alike.
TEST(VldSortedPageList, FindsExactlyWhatItHoldsThroughGrowthAndDeletions) {
  MemoryPageManager m(10);
  std::mt19937 random(7);
  std::vector<int32_t> numbers;
  for (int32_t i = 0; i < 400; ++i) numbers.push_back(i % 3 == 0 ? i * 1024 : (i % 3 == 1 ? -i : i));
  std::map<int32_t, std::unique_ptr<TVldPage>> model;
  TVldSortedPageList list;
  for (int step = 0; step < 20000; ++step) {
    const int32_t n = numbers[random() % numbers.size()];
    auto it = model.find(n);
    if (it == model.end()) {
      auto page = std::make_unique<TVldPage>(&m);
      page->PageNo = n;
      list.Insert(page.get());
      model.emplace(n, std::move(page));
    } else if (random() % 3 == 0) {
      // A new copy under a number held: the old one leaves the use order.
      auto page = std::make_unique<TVldPage>(&m);
      page->PageNo = n;
      list.Insert(page.get());
      it->second = std::move(page);
    } else if (random() % 2 == 0) {
      list.Delete(n);
      model.erase(it);
    }
    if (step % 97 == 0) {
      for (int32_t k : numbers) {
        auto found = model.find(k);
        ASSERT_EQ(list.Find(k), found == model.end() ? nullptr : found->second.get()) << "page " << k;
      }
      ASSERT_EQ(list.GetCount(), static_cast<int32_t>(model.size()));
      std::set<const TVldPage*> walked;
      for (TVldPage* page = list.FirstByLRU(); page != nullptr; page = list.NextByLRU()) {
        ASSERT_TRUE(walked.insert(page).second) << "page " << page->PageNo << " walked twice";
        ASSERT_EQ(model.at(page->PageNo).get(), page) << "page " << page->PageNo;
      }
      ASSERT_EQ(walked.size(), model.size());
    }
  }
  list.Clear();
  EXPECT_EQ(list.Find(numbers[0]), nullptr);
}

// Spilled pages by number: entries added, changed and erased at random
// (erasing runs the backward shift through clusters and across the end of
// the table), every one checked against an ordered map along the way.
TEST(VldSpilledPageMap, HoldsExactlyWhatTheModelHoldsThroughGrowthErasesAndClears) {
  std::mt19937 random(11);
  std::vector<int32_t> numbers;
  for (int32_t i = 0; i < 500; ++i) numbers.push_back(i % 4 == 0 ? i * 4096 : i);
  std::map<int32_t, int32_t> model;
  TVldSpilledPageMap map;
  auto check = [&] {
    for (int32_t n : numbers) {
      const auto found = model.find(n);
      const TVldSpilledPage* entry = map.Find(n);
      ASSERT_EQ(entry != nullptr, found != model.end()) << "page " << n;
      if (entry != nullptr) {
        ASSERT_EQ(entry->Slot, found->second) << "page " << n;
      }
    }
    std::map<int32_t, int32_t> walked;
    map.ForEach([&](int32_t n, const TVldSpilledPage& entry) { EXPECT_TRUE(walked.emplace(n, entry.Slot).second); });
    ASSERT_EQ(walked, model);
    ASSERT_EQ(map.size(), model.size());
  };
  for (int round = 0; round < 3; ++round) {
    for (int step = 0; step < 20000; ++step) {
      const int32_t n = numbers[random() % numbers.size()];
      if (random() % 3 == 0) {
        map.erase(n);
        model.erase(n);
      } else {
        TVldSpilledPage& entry = map[n];
        EXPECT_EQ(entry.Slot, model.contains(n) ? model[n] : -1) << "a new entry has no slot yet";
        entry.Slot = step;
        model[n] = step;
      }
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(check());
      }
    }
    ASSERT_NO_FATAL_FAILURE(check());
    map.clear();
    model.clear();
    ASSERT_TRUE(map.empty());
    ASSERT_NO_FATAL_FAILURE(check());
  }
}

TEST(VldSortedPageList, RefusesToDeleteOrTouchWhatItDoesNotHold) {
  MemoryPageManager m(10);
  TVldSortedPageList list;
  TVldPage page(&m);
  page.PageNo = 1;
  EXPECT_EQ(CodeOf([&] { list.Delete(1); }), 20165);
  EXPECT_EQ(CodeOf([&] { list.UpdateLRU(&page); }), 20167);
  list.Insert(&page);
  EXPECT_EQ(CodeOf([&] { list.Delete(2); }), 20166);
  EXPECT_EQ(list.FirstByLRU(), &page);
  list.Delete(1);
  EXPECT_EQ(list.FirstByLRU(), nullptr);
}

TEST(VldPage, EnlargingKeepsTheContentAndTakesOverALentBuffer) {
  MemoryPageManager m(10);
  TVldPage page(&m);
  EXPECT_EQ(CodeOf([&] { page.EnlargePageBuffer(256); }), 20038);
  std::vector<uint8_t> lent(128, 0xAB);
  page.SetPageBuffer(lent.data(), false);
  EXPECT_EQ(CodeOf([&] { page.EnlargePageBuffer(127); }), 20039);
  page.EnlargePageBuffer(256);
  EXPECT_TRUE(page.OwnBuffer);
  EXPECT_NE(page.PageBuffer, lent.data());
  EXPECT_EQ(page.PageBuffer[127], 0xAB);
  page.PageBuffer[255] = 1;
  page.EnlargePageBuffer(512);
  EXPECT_EQ(page.PageBuffer[127], 0xAB);
  EXPECT_EQ(page.PageBuffer[255], 1);
}

TEST(VldPage, TableStatesAreKeptPerSessionIncludingTheEngineSession) {
  MemoryPageManager m(10);
  TVldPage page(&m);
  int32_t state = 0;
  EXPECT_FALSE(page.GetTableState(VldEngineSessionID, state));
  page.SetTableState(3, 77);
  page.SetTableState(VldEngineSessionID, 5);
  EXPECT_TRUE(page.GetTableState(3, state));
  EXPECT_EQ(state, 77);
  EXPECT_TRUE(page.GetTableState(VldEngineSessionID, state));
  EXPECT_EQ(state, 5);
  EXPECT_FALSE(page.GetTableState(2, state));
}

}  // namespace
}  // namespace valdrin
