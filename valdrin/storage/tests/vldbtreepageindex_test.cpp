// Page indexes: the room tests of both kinds, where a page with room is
// looked for, record numbers summed over the listed pages, and the refusals
// of values that do not fit.

#include "valdrin/storage/vldbtreepageindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {
namespace {

using testing::MemoryPageManager;

constexpr int32_t kSession = 0;

int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

std::vector<std::pair<int32_t, int32_t>> Entries(TVldBTreePageIndex& Index) {
  std::vector<std::pair<int32_t, int32_t>> out;
  Index.ForEachEntry(kSession, [&](int32_t pageNo, int32_t value) {
    out.emplace_back(pageNo, value);
    return true;
  });
  return out;
}

TEST(PageIndexRoom, RecordAndBlobIndexesApplyTheirOwnLimit) {
  MemoryPageManager manager(4096);  // data area 4056 bytes
  TVldBTreeRecordPageIndex records(&manager);
  records.SetRecordsPerPage(40);
  TVldBTreeBlobPageIndex blobs(&manager);
  struct Case {
    TVldBTreePageIndex* Index;
    int32_t Value;
    int32_t Size;
    bool Fits;
  };
  const Case cases[] = {
      {&records, 39, 1, true},   {&records, 40, 1, false}, {&records, 0, 1, true},
      {&blobs, 4000, 53, true},  // 4053 < 4054
      {&blobs, 4000, 54, false}, {&blobs, 0, 4053, true},  {&blobs, 0, 4054, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Index->CanAddNewItem(c.Value, c.Size), c.Fits) << c.Value << " + " << c.Size;
}

class RecordPageIndexTest : public ::testing::Test {
protected:
  // 512-byte pages: a leaf holds about 70 entries, so a few hundred pages
  // make a tree of several leaves.
  RecordPageIndexTest() : Manager(512), Index(&Manager) {
    Index.SetRecordsPerPage(10);
    Index.CreateIndex(kSession);
  }

  // Pages 1000, 1002, ... each with Count records.
  void Fill(int32_t Pages, int32_t Count) {
    for (int32_t i = 0; i < Pages; ++i) Index.AddRecord(kSession, 1000 + 2 * i, Count);
  }

  MemoryPageManager Manager;
  TVldBTreeRecordPageIndex Index;
};

TEST_F(RecordPageIndexTest, WalksPagesInOrderBothWaysAcrossLeaves) {
  Fill(300, 3);
  vldbtree::TVldKeyPath path;
  ASSERT_TRUE(Index.GetFirstPosition(kSession, path));
  ASSERT_GT(path.GetCount(), 1) << "the tree should have inner pages";
  int32_t pageNo = -1;
  ASSERT_TRUE(Index.GetFirstRecordPage(kSession, pageNo));
  std::vector<int32_t> forward{pageNo};
  int32_t next = -1;
  while (Index.GetNextRecordPage(kSession, forward.back(), next)) forward.push_back(next);
  ASSERT_EQ(forward.size(), 300u);
  for (int32_t i = 0; i < 300; ++i) EXPECT_EQ(forward[i], 1000 + 2 * i);

  ASSERT_TRUE(Index.GetLastRecordPage(kSession, pageNo));
  std::vector<int32_t> backward{pageNo};
  int32_t prior = -1;
  while (Index.GetPriorRecordPage(kSession, backward.back(), prior)) backward.push_back(prior);
  EXPECT_EQ(std::vector<int32_t>(backward.rbegin(), backward.rend()), forward);
}

TEST_F(RecordPageIndexTest, OffersOnlyPagesOfTheLastAndFirstLeaf) {
  Fill(300, 10);  // every page full
  int32_t pageNo = -1;
  EXPECT_FALSE(Index.FindPageForNewRecord(kSession, pageNo));

  // A page in the middle of the index is not looked at.
  Index.DeleteRecord(kSession, 1000 + 2 * 150, 9);
  EXPECT_FALSE(Index.FindPageForNewRecord(kSession, pageNo));

  Index.DeleteRecord(kSession, 1002, 9);
  ASSERT_TRUE(Index.FindPageForNewRecord(kSession, pageNo));
  EXPECT_EQ(pageNo, 1002);

  // The last leaf is looked at first, from its end.
  Index.DeleteRecord(kSession, 1000 + 2 * 297, 5);
  ASSERT_TRUE(Index.FindPageForNewRecord(kSession, pageNo));
  EXPECT_EQ(pageNo, 1000 + 2 * 297);
}

// The value of an offered page is raised at the entry the offer names, or,
// when that entry no longer is the page's, wherever the page is listed; no
// other entry changes.
TEST_F(RecordPageIndexTest, RaisesTheOfferedPageWhateverTheOfferedEntryHolds) {
  Fill(300, 10);
  const int32_t offered = 1000 + 2 * 298;
  Index.DeleteRecord(kSession, offered, 4);
  int32_t pageNo = -1;
  TVldBTreePageIndex::TRoom room;
  ASSERT_TRUE(Index.FindPageForNewRecord(kSession, pageNo, &room));
  ASSERT_EQ(pageNo, offered);
  ASSERT_NE(room.LeafPageNo, Index.GetRootPageNo()) << "the tree should have inner pages";
  struct Case {
    const char* Name;
    TVldBTreePageIndex::TRoom Room;
  };
  const Case cases[] = {
      {"the offer as made", room},
      {"no entry named", {}},
      {"the neighbour's entry", {room.LeafPageNo, room.Position - 1}},
      {"a position past the leaf", {room.LeafPageNo, 10000}},
      {"a negative position", {room.LeafPageNo, -3}},
      {"an inner page", {Index.GetRootPageNo(), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<int32_t, int32_t>> expected = Entries(Index);
    for (auto& [page, value] : expected)
      if (page == offered) ++value;
    Index.AddRecordAt(kSession, offered, c.Room);
    EXPECT_EQ(Entries(Index), expected);
  }
  // Full by now: refused like any other addition, nothing changes.
  const auto before = Entries(Index);
  EXPECT_EQ(NativeError([&] { Index.AddRecordAt(kSession, offered, room); }), 20106);
  EXPECT_EQ(Entries(Index), before);
}

// An offer can keep its leaf pinned for the raise that follows: the pin is
// used when it is the leaf the offer names and let go in every case, also
// when the raise must search (and may split pages) instead.
TEST_F(RecordPageIndexTest, AnOffersKeptLeafServesItsRaiseAndIsLetGo) {
  Fill(300, 10);
  const int32_t offered = 1000 + 2 * 298;
  Index.DeleteRecord(kSession, offered, 4);
  struct Case {
    const char* Name;
    int32_t PageNo;        // the page raised
    bool NeighbourEntry;   // the room names the entry before the offer's
    bool KeepRoot;         // the pin handed over is the root's, not the leaf's
  };
  const Case cases[] = {
      {"the offer with its leaf", offered, false, false},
      {"a pin of another page", offered, false, true},
      {"a room gone stale", offered, true, false},
      {"a page not listed yet, after a stale room", 1001, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int32_t pageNo = -1;
    TVldBTreePageIndex::TRoom room;
    TVldBTreePagePtr leaf;
    ASSERT_TRUE(Index.FindPageForNewRecord(kSession, pageNo, &room, &leaf));
    ASSERT_EQ(pageNo, offered);
    ASSERT_TRUE(leaf);
    ASSERT_EQ(leaf->GetPageNo(), room.LeafPageNo);
    ASSERT_NE(room.LeafPageNo, Index.GetRootPageNo()) << "the tree should have inner pages";
    if (c.NeighbourEntry) --room.Position;
    if (c.KeepRoot) {
      leaf.reset();
      leaf = Index.GetIndexPage(kSession, Index.GetRootPageNo());
    }
    std::vector<std::pair<int32_t, int32_t>> expected = Entries(Index);
    bool listed = false;
    for (auto& [page, value] : expected)
      if (page == c.PageNo) listed = (++value, true);
    if (!listed) {
      expected.emplace_back(c.PageNo, 1);
      std::sort(expected.begin(), expected.end());
    }
    Index.AddRecordAt(kSession, c.PageNo, room, &leaf);
    EXPECT_FALSE(leaf);
    EXPECT_EQ(Entries(Index), expected);
  }
}

TEST_F(RecordPageIndexTest, RecordNumbersRoundTripOverAllPages) {
  const int32_t counts[] = {3, 10, 1, 7, 10};
  int64_t total = 0;
  for (int32_t i = 0; i < 5; ++i) {
    Index.AddRecord(kSession, 20 + i, counts[i]);
    total += counts[i];
  }
  int64_t recNo = 0;
  for (int32_t i = 0; i < 5; ++i) {
    for (int32_t k = 0; k < counts[i]; ++k, ++recNo) {
      int32_t pageNo = -1;
      int64_t position = -1;
      Index.GetRecordByRecNo(kSession, pageNo, position, recNo);
      EXPECT_EQ(pageNo, 20 + i);
      EXPECT_EQ(position, k);
      int64_t back = -1;
      Index.GetRecNoByRecord(kSession, pageNo, back, position);
      EXPECT_EQ(back, recNo);
    }
  }
  int32_t pageNo = -1;
  int64_t position = -1;
  EXPECT_EQ(NativeError([&] { Index.GetRecordByRecNo(kSession, pageNo, position, total); }), 20113);
  EXPECT_EQ(NativeError([&] { Index.GetRecordByRecNo(kSession, pageNo, position, -1); }), 20113);
  int64_t number = 0;
  EXPECT_EQ(NativeError([&] { Index.GetRecNoByRecord(kSession, 99, number, 0); }), 20114);
}

TEST_F(RecordPageIndexTest, RemainingCountOfZeroUnlistsThePage) {
  Fill(3, 4);
  Index.DeleteRecord(kSession, 1002, 0);
  EXPECT_EQ(Entries(Index), (std::vector<std::pair<int32_t, int32_t>>{{1000, 4}, {1004, 4}}));
  int32_t next = -1;
  EXPECT_EQ(NativeError([&] { Index.GetNextRecordPage(kSession, 1002, next); }), 20104);
  EXPECT_EQ(NativeError([&] { Index.GetPriorRecordPage(kSession, 1002, next); }), 20105);
  EXPECT_EQ(NativeError([&] { Index.DeleteRecord(kSession, 1002, 0); }), 20111);
}

// Rows taken off page after page (as a DELETE or a walk in store order
// does), in several orders and with pages listed and unlisted in between,
// leave the entries a model keeps, across leaves that split and merge.
TEST_F(RecordPageIndexTest, RowsTakenOffPageAfterPageLeaveTheModelsEntries) {
  struct Order {
    const char* Name;
    std::function<int32_t(int32_t)> Page;  // the i-th of 300 pages to empty
    bool ListNewPages;                      // list a new page after each emptied one
  };
  const Order orders[] = {
      {"ascending", [](int32_t i) { return i; }, false},
      {"descending", [](int32_t i) { return 299 - i; }, false},
      {"by sevens", [](int32_t i) { return i * 7 % 300; }, false},
      {"ascending with pages listed meanwhile", [](int32_t i) { return i; }, true},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.Name);
    Index.EmptyIndex(kSession);
    Fill(300, 10);
    std::map<int32_t, int32_t> model;
    for (int32_t i = 0; i < 300; ++i) model[1000 + 2 * i] = 10;
    int32_t step = 0;
    for (int32_t i = 0; i < 300; ++i) {
      const int32_t pageNo = 1000 + 2 * order.Page(i);
      for (int32_t left = 9; left >= 0; --left) {
        Index.DeleteRecord(kSession, pageNo, left);
        if (left > 0) model[pageNo] = left;
        else model.erase(pageNo);
        if (++step % 7 == 0) {
          ASSERT_EQ(Entries(Index), (std::vector<std::pair<int32_t, int32_t>>(model.begin(), model.end())))
              << "page " << pageNo << ", " << left << " left";
        }
      }
      if (order.ListNewPages) {
        // Between the emptied ones and beyond the last, so that leaves
        // split where the deletes go on.
        const int32_t fresh = i % 2 ? 1001 + 2 * order.Page(i) : 5000 + i;
        Index.AddRecord(kSession, fresh, 3);
        model[fresh] = 3;
      }
    }
    EXPECT_EQ(Entries(Index), (std::vector<std::pair<int32_t, int32_t>>(model.begin(), model.end())));
    EXPECT_EQ(NativeError([&] { Index.DeleteRecord(kSession, 1000, 0); }), 20111);
  }
}

TEST_F(RecordPageIndexTest, RefusesToOverfillAListedPageAndKeepsItsValue) {
  Index.AddRecord(kSession, 7, 9);
  Index.AddRecord(kSession, 7, 1);
  EXPECT_EQ(NativeError([&] { Index.AddRecord(kSession, 7, 1); }), 20106);
  EXPECT_EQ(Entries(Index), (std::vector<std::pair<int32_t, int32_t>>{{7, 10}}));
}

TEST_F(RecordPageIndexTest, ValidateComparesTheSumWithTheStoredCount) {
  Fill(100, 4);
  EXPECT_NO_THROW(Index.Validate(kSession, 400));
  try {
    Index.Validate(kSession, 401);
    FAIL() << "no error";
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 20292);
    EXPECT_NE(std::string(e.what()).find("RecordPageIndex.RecordCount=400, MostUpdated.RecordCount=401"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(RecordPageIndexTest, EmptyAndDropLeaveNoEntries) {
  Fill(200, 2);
  Index.EmptyIndex(kSession);
  EXPECT_TRUE(Entries(Index).empty());
  int32_t pageNo = -1;
  EXPECT_FALSE(Index.GetFirstRecordPage(kSession, pageNo));
  Index.AddRecord(kSession, 5, 1);
  EXPECT_EQ(Entries(Index).size(), 1u);
  Index.DropIndex(kSession);
  EXPECT_EQ(Index.GetRootPageNo(), -1);
}

TEST(PageIndexErrors, OperationsWithoutATreeOrPositionAreRefused) {
  MemoryPageManager manager(512);
  TVldBTreeBlobPageIndex index(&manager);
  vldbtree::TVldKeyPath path;
  int32_t pageNo = -1;
  struct Case {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  };
  const Case cases[] = {
      {"first", [&] { index.GetFirstPosition(kSession, path); }, 20115},
      {"last", [&] { index.GetLastPosition(kSession, path); }, 20116},
      {"position", [&] { index.GetPosition(kSession, 1, path); }, 20117},
      {"add", [&] { index.AddBlob(kSession, 10, 1); }, 20118},
      {"delete", [&] { index.DeleteBlob(kSession, 10, 1); }, 20110},
      {"find", [&] { index.FindPageForNewBlob(kSession, 10, pageNo); }, 20116},
      {"next on empty path", [&] { index.GetNextPosition(kSession, path); }, 20099},
      {"prior on empty path", [&] { index.GetPriorPosition(kSession, path); }, 20101},
      {"value on empty path", [&] { index.GetPageValue(kSession, path); }, 20107},
      {"set value on empty path", [&] { index.SetPageValue(kSession, path, 1); }, 20108},
      {"page on empty path", [&] { index.GetPageNo(kSession, path); }, 20103},
  };
  for (const Case& c : cases) EXPECT_EQ(NativeError(c.Call), c.Code) << c.What;
}

TEST(BlobPageIndex, TracksAllocatedBytesAndRefusesToTakeMoreThanHeld) {
  MemoryPageManager manager(4096);
  TVldBTreeBlobPageIndex index(&manager);
  index.CreateIndex(kSession);
  index.AddBlob(kSession, 4000, 12);
  int32_t pageNo = -1;
  ASSERT_TRUE(index.FindPageForNewBlob(kSession, 53, pageNo));
  EXPECT_EQ(pageNo, 12);
  EXPECT_FALSE(index.FindPageForNewBlob(kSession, 54, pageNo));
  index.AddBlob(kSession, 50, 12);
  EXPECT_EQ(index.GetBlobPageAllocatedSpace(kSession, 12), 4050);
  // More than the page holds would wrap the 16-bit value.
  EXPECT_EQ(NativeError([&] { index.DeleteBlob(kSession, 4051, 12); }), 20112);
  EXPECT_EQ(index.GetBlobPageAllocatedSpace(kSession, 12), 4050);
  index.DeleteBlob(kSession, 4000, 12);
  EXPECT_EQ(index.GetBlobPageAllocatedSpace(kSession, 12), 50);
  index.DeleteBlob(kSession, 50, 12);
  EXPECT_EQ(index.GetBlobPageAllocatedSpace(kSession, 12), -1);
  EXPECT_EQ(index.GetBlobPageAllocatedSpace(kSession, 99), -1);
}

TEST(PageIndexDamage, APathPastItsLeafIsReportedAsDamage) {
  MemoryPageManager manager(512);
  TVldBTreeRecordPageIndex index(&manager);
  index.SetRecordsPerPage(10);
  index.CreateIndex(kSession);
  index.AddRecord(kSession, 3, 1);
  vldbtree::TVldKeyPath path;
  ASSERT_TRUE(index.GetFirstPosition(kSession, path));
  path.GetItem(0).Position = 5;
  EXPECT_EQ(NativeError([&] { index.GetPageValue(kSession, path); }), 20035);
  EXPECT_EQ(NativeError([&] { index.SetPageValue(kSession, path, 2); }), 20035);
}

}  // namespace
}  // namespace valdrin
