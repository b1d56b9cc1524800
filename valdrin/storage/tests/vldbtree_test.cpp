// B-tree pages and controllers on fixed shapes: splits at the exact point
// of overflow, searches at the ends of the tree, the integrity check on
// damaged links and the refusal of damaged page headers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"

namespace valdrin {
namespace {

using testing::MemoryPageManager;
using testing::WalkLeaves;

constexpr int32_t kSession = 0;

int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// Keys of 24 bytes ordered by the signed integer in their first four, with
// record identifiers as references: 30-byte leaf entries.
class WideIntegerKeyRef : public TVldPageKeyRef {
public:
  WideIntegerKeyRef() {
    ShortKeySize = FullKeySize = 24;
    Parts[0].ShortSize = Parts[0].FullSize = 24;
    ReferenceSize = 6;
  }
};

class BTreeTest : public ::testing::Test {
protected:
  void Open(uint16_t pageSize) {
    Manager = std::make_unique<MemoryPageManager>(pageSize);
    View = std::make_unique<TVldBTreePage>(Manager.get(), &KeyRef);
    TVldBTreePagePtr root = View->AddIndexPage(kSession);
    root->InitAsRoot();
    root->MarkModified();
    RootNo = root->GetPageNo();
    root.reset();
    Manager->ApplyChanges(kSession);
  }

  void TearDown() override { View.reset(); }

  static std::vector<uint8_t> Key(int32_t v) {
    std::vector<uint8_t> key(24);
    StoreInt32LE(key.data(), v);
    return key;
  }

  void Insert(int32_t v, uint16_t item = 0) {
    vldbtree::TVldKeyPath path;
    Root()->InsertLeafEntry(kSession, Key(v).data(), path, testing::RecordID(v, item).data());
    Manager->ApplyChanges(kSession);
  }

  TVldBTreePagePtr Root() { return View->GetIndexPage(kSession, RootNo); }
  TVldBTreePagePtr Page(int32_t pageNo) { return View->GetIndexPage(kSession, pageNo); }

  void CheckIntegrity() {
    vldbtree::TVldKeyPath path;
    Root()->CheckIntegrity(kSession, path);
  }

  WideIntegerKeyRef KeyRef;
  std::unique_ptr<MemoryPageManager> Manager;
  std::unique_ptr<TVldBTreePage> View;
  int32_t RootNo = -1;
};

TEST_F(BTreeTest, FullRootLeafSplitsIntoTwoLeavesUnderTheSameRootPage) {
  Open(4096);  // 4056 data bytes: 134 entries of 30 bytes fit, 135 do not
  for (int32_t v = 0; v < 134; ++v) Insert(v);
  {
    TVldBTreePagePtr root = Root();
    EXPECT_TRUE(root->GetIsLeaf());
    EXPECT_EQ(root->GetEntryCount(), 134);
    EXPECT_EQ(root->GetEntrySize(), 30);
  }
  Insert(134);
  TVldBTreePagePtr root = Root();
  ASSERT_FALSE(root->GetIsLeaf());
  EXPECT_TRUE(root->GetIsRoot());
  ASSERT_EQ(root->GetEntryCount(), 2);
  EXPECT_EQ(Key(0).size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(root->GetPKey(0), root->GetPKey(0) + 24), std::vector<uint8_t>(24, 0));
  EXPECT_EQ(std::vector<uint8_t>(root->GetPKey(1), root->GetPKey(1) + 24), Key(67));
  TVldBTreePagePtr left = Page(LoadInt32LE(root->GetPReference(0)));
  TVldBTreePagePtr right = Page(LoadInt32LE(root->GetPReference(1)));
  EXPECT_EQ(left->GetEntryCount(), 67);
  EXPECT_EQ(right->GetEntryCount(), 68);
  EXPECT_EQ(left->GetRightPageNo(), right->GetPageNo());
  EXPECT_EQ(right->GetLeftPageNo(), left->GetPageNo());
  EXPECT_FALSE(left->GetIsRoot());
  root.reset();
  left.reset();
  right.reset();
  CheckIntegrity();
}

TEST_F(BTreeTest, SearchesAtTheEndsOfTheTree) {
  Open(256);
  for (int32_t v = 0; v < 300; v += 3) Insert(v);
  struct Case {
    TVldSearchCondition Condition;
    bool First;
    int32_t Probe;
    std::optional<int32_t> Found;
  };
  const Case cases[] = {
      {scGreater, true, 297, std::nullopt}, {scGreaterEqual, true, 297, 297}, {scGreaterEqual, false, 297, 297},
      {scLower, false, 0, std::nullopt},    {scLowerEqual, true, 0, 0},       {scLower, false, 1, 0},
      {scEqual, true, 150, 150},            {scEqual, true, 151, std::nullopt}, {scGreater, true, 151, 153},
      {scLowerEqual, false, 151, 150},      {scNone, false, 0, 297},           {scNone, true, 0, 0},
  };
  for (const Case& c : cases) {
    vldbtree::TVldKeyPath path;
    const bool found = Root()->FindByCondition(kSession, c.First, path, c.Condition, Key(c.Probe).data());
    ASSERT_EQ(found, c.Found.has_value()) << int(c.Condition) << " " << c.Probe;
    if (!found) continue;
    const auto& leaf = path.GetItem(path.GetCount() - 1);
    EXPECT_EQ(LoadInt32LE(Page(leaf.PageNo)->GetPKey(leaf.Position)), *c.Found) << int(c.Condition) << " " << c.Probe;
  }
  vldbtree::TVldKeyPath first, last;
  ASSERT_TRUE(Root()->GetFirstPosition(kSession, first));
  ASSERT_TRUE(Root()->GetLastPosition(kSession, last));
  EXPECT_EQ(first.Compare(last), -1);
  std::vector<uint8_t> key(24), ref(6);
  ASSERT_TRUE(Root()->GetLastEntry(kSession, key.data(), ref.data()));
  EXPECT_EQ(LoadInt32LE(key.data()), 297);
  EXPECT_EQ(ref, testing::RecordID(297, 0));
}

TEST_F(BTreeTest, ASearchHandsBackTheReferenceOfTheEntryItFound) {
  Open(256);  // several levels
  for (int32_t v = 0; v < 300; v += 3) Insert(v, static_cast<uint16_t>(v % 7));
  // Three entries of key 600, told apart by their references.
  for (uint16_t item : {5, 1, 3}) Insert(600, item);
  struct Case {
    TVldSearchCondition Condition;
    bool First;
    int32_t Probe;
    std::optional<std::vector<uint8_t>> Reference;
  };
  const auto ref = [](int32_t V, uint16_t Item) { return testing::RecordID(V, Item); };
  const Case cases[] = {
      {scEqual, true, 150, ref(150, 150 % 7)},   {scEqual, true, 151, std::nullopt},
      {scGreater, true, 151, ref(153, 153 % 7)}, {scLowerEqual, false, 151, ref(150, 150 % 7)},
      {scEqual, true, 600, ref(600, 1)},         {scEqual, false, 600, ref(600, 5)},
      {scNone, true, 0, ref(0, 0)},              {scGreater, true, 600, std::nullopt},
  };
  for (const Case& c : cases) {
    vldbtree::TVldKeyPath path;
    std::vector<uint8_t> bytes(6, 0xEE);
    TVldBTreeFoundReference reference{bytes.data(), 6};
    const bool found = Root()->FindByCondition(kSession, c.First, path, c.Condition, Key(c.Probe).data(), &reference);
    ASSERT_EQ(found, c.Reference.has_value()) << int(c.Condition) << " " << c.Probe;
    EXPECT_EQ(reference.Copied, found) << int(c.Condition) << " " << c.Probe;
    if (!found) {
      EXPECT_EQ(bytes, std::vector<uint8_t>(6, 0xEE));
      continue;
    }
    EXPECT_EQ(bytes, *c.Reference) << int(c.Condition) << " " << c.Probe;
    const auto& leaf = path.GetItem(path.GetCount() - 1);
    const uint8_t* stored = Page(leaf.PageNo)->GetPReference(leaf.Position);
    EXPECT_EQ(bytes, std::vector<uint8_t>(stored, stored + 6));
  }
  // A place of another size than the leaves' references is left as it is.
  std::vector<uint8_t> small(4, 0xEE);
  TVldBTreeFoundReference other{small.data(), 4};
  vldbtree::TVldKeyPath path;
  ASSERT_TRUE(Root()->FindByCondition(kSession, true, path, scEqual, Key(150).data(), &other));
  EXPECT_FALSE(other.Copied);
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));
}

TEST_F(BTreeTest, FindsTheEntryOfOneReferenceAmongManyWithTheSameKey) {
  Open(256);
  for (uint16_t item = 0; item < 40; ++item) {
    vldbtree::TVldKeyPath path;
    Root()->InsertLeafEntry(kSession, Key(7).data(), path, testing::RecordID(7, static_cast<uint16_t>(39 - item)).data());
    Manager->ApplyChanges(kSession);
  }
  CheckIntegrity();
  for (uint16_t item : {0, 17, 39}) {
    vldbtree::TVldKeyPath path;
    ASSERT_TRUE(Root()->FindEntry(kSession, Key(7).data(), path, testing::RecordID(7, item).data()));
    const auto& leaf = path.GetItem(path.GetCount() - 1);
    TVldBTreePagePtr page = Page(leaf.PageNo);
    EXPECT_EQ(std::vector<uint8_t>(page->GetPReference(leaf.Position), page->GetPReference(leaf.Position) + 6),
              testing::RecordID(7, item));
  }
  vldbtree::TVldKeyPath path;
  EXPECT_FALSE(Root()->FindEntry(kSession, Key(7).data(), path, testing::RecordID(7, 40).data()));
}

TEST_F(BTreeTest, ThinLeafMergesIntoItsLeftNeighbourWhenThatHasRoom) {
  Open(256);  // 216 data bytes: 6 leaf entries
  for (int32_t v = 0; v < 7; ++v) Insert(v);  // leaves of 3 and 4 entries
  int32_t depth = 0;
  EXPECT_EQ(WalkLeaves(*View, kSession, RootNo, depth).size(), 7u);
  EXPECT_EQ(depth, 2);
  vldbtree::TVldKeyPath path;
  ASSERT_TRUE(Root()->DeleteLeafEntry(kSession, Key(6).data(), path, testing::RecordID(6, 0).data()));
  ASSERT_TRUE(Root()->DeleteLeafEntry(kSession, Key(5).data(), path, testing::RecordID(5, 0).data()));
  Manager->ApplyChanges(kSession);
  // The right leaf (3 .. 4) went into the left one and the tree shrank.
  TVldBTreePagePtr root = Root();
  EXPECT_TRUE(root->GetIsLeaf());
  EXPECT_EQ(root->GetEntryCount(), 5);
  root.reset();
  EXPECT_EQ(Manager->Storage.size(), 1u);
  CheckIntegrity();
}

TEST_F(BTreeTest, FreeAllPagesKeepsOnlyTheRootWhenAsked) {
  Open(256);
  for (int32_t v = 0; v < 100; ++v) Insert(v);
  EXPECT_GT(Manager->Storage.size(), 5u);
  Root()->FreeAllPages(kSession, true);
  Manager->ApplyChanges(kSession);
  EXPECT_EQ(Manager->Storage.size(), 1u);
  EXPECT_EQ(Manager->Storage.count(RootNo), 1u);
}

TEST_F(BTreeTest, NodeOperationsOnALeafAndDeletesFromAnEmptyPageRaise) {
  Open(256);
  vldbtree::TVldKeyPath path;
  path.AddItem(RootNo, 0, 0);
  EXPECT_EQ(NativeError([&] { Root()->InsertNodeEntry(kSession, Key(1).data(), path, 5); }), 20020);
  EXPECT_EQ(NativeError([&] { Root()->DeleteNodeEntry(kSession, path, true); }), 20024);
  EXPECT_EQ(NativeError([&] { Root()->GetLeafController().DeleteEntry(0); }), 20025);
  EXPECT_FALSE(Root()->DeleteLeafEntry(kSession, Key(1).data(), path, testing::RecordID(1, 0).data()));
}

// A page store that has room for a given number of new pages only.
class TightPageManager : public MemoryPageManager {
public:
  using MemoryPageManager::MemoryPageManager;
  void InternalAddPage(TVldPage* page) override {
    if (RoomLeft == 0) throw EVldException(10470, "No room for a new page");
    if (RoomLeft > 0) --RoomLeft;
    MemoryPageManager::InternalAddPage(page);
  }
  int32_t RoomLeft = -1;  // -1: no limit
};

// Every insert first meets a store with room for 0, 1, 2 ... new pages
// until it goes in: splits of a root leaf, of a leaf, and of a leaf with
// its full parents up to the root, each short of one page or more. An
// insert refused for want of a page leaves the tree as it was, with no
// page taken.
TEST(BTreeSplitWithoutRoom, InsertRefusedForWantOfAPageLeavesTheTreeAsItWas) {
  WideIntegerKeyRef keyRef;
  TightPageManager manager(256);  // 6 leaf entries, 7 inner entries a page
  TVldBTreePage view(&manager, &keyRef);
  int32_t rootNo;
  {
    TVldBTreePagePtr root = view.AddIndexPage(kSession);
    root->InitAsRoot();
    root->MarkModified();
    rootNo = root->GetPageNo();
  }
  manager.ApplyChanges(kSession);
  int refusals = 0, mostPagesRefused = 0;
  for (int32_t i = 0; i < 400; ++i) {
    const int32_t v = (i * 7919) % 400;  // every key once, in scattered order
    const std::vector<uint8_t> key = [&] {
      std::vector<uint8_t> k(24);
      StoreInt32LE(k.data(), v);
      return k;
    }();
    const auto before = manager.Storage;
    int32_t depthBefore = 0;
    const size_t entriesBefore = WalkLeaves(view, kSession, rootNo, depthBefore).size();
    for (int32_t room = 0;; ++room) {
      SCOPED_TRACE(::testing::Message() << "key " << v << " room " << room);
      manager.RoomLeft = room;
      vldbtree::TVldKeyPath path;
      const int code = NativeError([&] {
        view.GetIndexPage(kSession, rootNo)->InsertLeafEntry(kSession, key.data(), path, testing::RecordID(v, 0).data());
      });
      manager.RoomLeft = -1;
      manager.ApplyChanges(kSession);
      if (code == 0) break;
      ASSERT_EQ(code, 10470);
      ASSERT_EQ(manager.Storage, before);
      int32_t depth = 0;
      ASSERT_EQ(WalkLeaves(view, kSession, rootNo, depth).size(), entriesBefore);
      ASSERT_EQ(depth, depthBefore);
      ++refusals;
      mostPagesRefused = std::max(mostPagesRefused, room + 1);
    }
  }
  vldbtree::TVldKeyPath path;
  view.GetIndexPage(kSession, rootNo)->CheckIntegrity(kSession, path);
  int32_t depth = 0;
  EXPECT_EQ(WalkLeaves(view, kSession, rootNo, depth).size(), 400u);
  EXPECT_GE(depth, 4);
  EXPECT_GT(refusals, 50);
  // A leaf, its parent and an inner root split together need four pages.
  EXPECT_GE(mostPagesRefused, 4);
}

// Damage done to the committed pages of a two-level tree of 20 entries, and
// the code the integrity check answers with.
struct Damage {
  const char* Name;
  std::function<void(MemoryPageManager&, int32_t root, int32_t left, int32_t middle)> Apply;
  int Code;
};

class BTreeDamageTest : public BTreeTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(BTreeDamageTest, IntegrityCheckOrFetchReportsTheDamage) {
  Open(256);
  for (int32_t v = 0; v < 20; ++v) Insert(v);
  int32_t left, middle;
  {
    TVldBTreePagePtr root = Root();
    ASSERT_GE(root->GetEntryCount(), 3);
    left = LoadInt32LE(root->GetPReference(0));
    middle = LoadInt32LE(root->GetPReference(1));
  }
  CheckIntegrity();
  Manager->ApplyChanges(kSession);
  // Forget the cached copies so the damaged bytes are read.
  View.reset();
  GetParam().Apply(*Manager, RootNo, left, middle);
  auto fresh = std::make_unique<MemoryPageManager>(256);
  fresh->Storage = Manager->Storage;
  fresh->NextPageNo = Manager->NextPageNo;
  Manager = std::move(fresh);
  View = std::make_unique<TVldBTreePage>(Manager.get(), &KeyRef);
  EXPECT_EQ(NativeError([&] { CheckIntegrity(); }), GetParam().Code);
  // Nothing stays pinned whatever was raised.
  EXPECT_NO_THROW(Manager->ApplyChanges(kSession));
}

// A manager that reloads every cached page on its next fetch, as one does
// when another writer may have committed.
class ReloadingPageManager : public MemoryPageManager {
public:
  using MemoryPageManager::MemoryPageManager;
  void SynchronizePage(TVldPage* page) override { ASSERT_TRUE(InternalReadPage(page)); }
};

// The same damage, committed by another writer while this one holds every
// page cached and already checked: the reloaded bytes are checked afresh.
TEST_P(BTreeDamageTest, DamageReloadedIntoCachedPagesIsReported) {
  Manager = std::make_unique<ReloadingPageManager>(256);
  View = std::make_unique<TVldBTreePage>(Manager.get(), &KeyRef);
  {
    TVldBTreePagePtr root = View->AddIndexPage(kSession);
    root->InitAsRoot();
    root->MarkModified();
    RootNo = root->GetPageNo();
  }
  Manager->ApplyChanges(kSession);
  for (int32_t v = 0; v < 20; ++v) Insert(v);
  Manager->ApplyChanges(kSession);
  int32_t left, middle;
  {
    TVldBTreePagePtr root = Root();
    ASSERT_GE(root->GetEntryCount(), 3);
    left = LoadInt32LE(root->GetPReference(0));
    middle = LoadInt32LE(root->GetPReference(1));
  }
  CheckIntegrity();
  GetParam().Apply(*Manager, RootNo, left, middle);
  EXPECT_EQ(NativeError([&] { CheckIntegrity(); }), GetParam().Code);
  EXPECT_NO_THROW(Manager->ApplyChanges(kSession));
}

const Damage kDamages[] = {
    {"LeftLinkOfSecondChild", [](MemoryPageManager& m, int32_t, int32_t, int32_t mid) { StoreInt32LE(m.StoredData(mid) + 2, 77); }, 20033},
    {"RightLinkOfFirstChild", [](MemoryPageManager& m, int32_t, int32_t l, int32_t) { StoreInt32LE(m.StoredData(l) + 6, -1); }, 20034},
    {"ChildPointsBackAtTheRoot",
     [](MemoryPageManager& m, int32_t r, int32_t l, int32_t) {
       uint8_t* page = m.StoredData(l);
       page[1] = 0;  // an inner page whose only child is the root
       StoreUInt16LE(page + 14, 1);
       StoreInt32LE(page + 18 + 24, r);
     },
     20032},
    {"LeafEntriesOutOfOrder", [](MemoryPageManager& m, int32_t, int32_t l, int32_t) { StoreInt32LE(m.StoredData(l) + 18, 1000); }, 20028},
    {"EntryCountPastThePage", [](MemoryPageManager& m, int32_t, int32_t l, int32_t) { StoreUInt16LE(m.StoredData(l) + 14, 0xFFFF); }, 20035},
    {"KeySizeOfAnotherTree", [](MemoryPageManager& m, int32_t, int32_t l, int32_t) { StoreUInt16LE(m.StoredData(l) + 12, 4); }, 20035},
    {"PrefixAreaPastThePage", [](MemoryPageManager& m, int32_t r, int32_t, int32_t) { StoreUInt16LE(m.StoredData(r) + 16, 5000); }, 20035},
    {"ChildNumberNegative", [](MemoryPageManager& m, int32_t r, int32_t, int32_t) { StoreInt32LE(m.StoredData(r) + 18 + 24, -9); }, 20035},
};

INSTANTIATE_TEST_SUITE_P(Damages, BTreeDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.Name); });

TEST_F(BTreeTest, PageWithSuffixPointersIsReadWithLongerEntries) {
  Open(256);
  {
    TVldBTreePagePtr root = Root();
    root->SetHasSuffixes(true);
    EXPECT_EQ(root->GetEntrySize(), 24 + 6 + 6);
    for (int32_t v = 0; v < 4; ++v) {
      root->GetLeafController().InsertEntry(Key(v * 10).data(), testing::RecordID(v, 1).data(), v);
      std::fill(root->GetPReference(v) + 6, root->GetPReference(v) + 12, uint8_t{0xEE});
    }
    root->MarkModified();
  }
  Manager->ApplyChanges(kSession);
  for (int32_t v = 0; v < 4; ++v) {
    vldbtree::TVldKeyPath path;
    ASSERT_TRUE(Root()->FindByCondition(kSession, true, path, scEqual, Key(v * 10).data()));
    EXPECT_EQ(path.GetItem(0).Position, v);
    ASSERT_TRUE(Root()->FindEntry(kSession, Key(v * 10).data(), path, testing::RecordID(v, 1).data()));
  }
  CheckIntegrity();
}

}  // namespace
}  // namespace valdrin

namespace valdrin {
namespace {

// Views come and go with every pin and their storage is reused: more
// views than the thread keeps, held at once over a cache far smaller
// than them and released out of order, each still show their own page,
// and every page reads back as written after the cache dropped it.
TEST(BTreeViews, ViewsHeldTogetherAcrossEvictionKeepTheirOwnPages) {
  MemoryPageManager manager(128, 4);
  TVldPageKeyRef keyRef;
  const TVldBTreePage view(&manager, &keyRef);
  constexpr int kPages = 40;
  std::vector<int32_t> numbers;
  for (int i = 0; i < kPages; ++i) {
    TVldBTreePagePtr page = view.AddIndexPage(kSession);
    page->InitAsRoot();
    page->SetLeftPageNo(1000 + i);
    page->MarkModified();
    numbers.push_back(page->GetPageNo());
  }
  manager.ApplyChanges(kSession);
  for (int round = 0; round < 3; ++round) {
    std::vector<TVldBTreePagePtr> held;
    for (int i = 0; i < kPages; ++i) held.push_back(view.GetIndexPage(kSession, numbers[static_cast<size_t>(i)]));
    for (size_t i = static_cast<size_t>(round) % 2; i < held.size(); i += 2) held[i].reset();
    for (int i = 0; i < kPages; ++i) {
      const size_t at = static_cast<size_t>(i);
      if (!held[at]) held[at] = view.GetIndexPage(kSession, numbers[at]);
      ASSERT_EQ(held[at]->GetPageNo(), numbers[at]) << "round " << round;
      ASSERT_EQ(held[at]->GetLeftPageNo(), 1000 + i) << "round " << round;
    }
    std::reverse(held.begin(), held.end());
    held.clear();
    for (int i = 0; i < kPages; ++i) {
      TVldBTreePagePtr page = view.GetIndexPage(kSession, numbers[static_cast<size_t>(i)]);
      ASSERT_EQ(page->GetLeftPageNo(), 1000 + i) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace valdrin
