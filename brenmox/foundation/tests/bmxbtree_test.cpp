#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

// Little-endian readers for the raw bytes of pages and files.
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// A key: a 32-bit big-endian number followed by filler bytes that depend on
// it, so that byte order is number order and every byte of a key matters.
std::vector<uint8_t> Key(uint32_t n, int32_t length) {
  std::vector<uint8_t> k(size_t(length), 0);
  for (int32_t i = 0; i < length; ++i) {
    k[size_t(i)] = i < 4 ? uint8_t(n >> (8 * (3 - i))) : uint8_t(n * 31 + uint32_t(i));
  }
  return k;
}
uint32_t Number(const std::vector<uint8_t>& k) {
  return uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3];
}

class BTreeTest : public ::testing::Test {
protected:
  BTreeTest() {
    static std::atomic<int> counter{0};
    Dir = "\\btree" + std::to_string(++counter);
    Fs.ForcePath(Dir);
    Manager.RegisterClient(1, 4096);
  }
  ~BTreeTest() override {
    Trees.clear();
    Manager.UnregisterClient(1, CacheKilobytes);
  }
  // A cache of a handful of pages makes every operation evict, write early
  // and read back pages.
  void SetCache(int32_t kilobytes) {
    Manager.UnregisterClient(1, CacheKilobytes);
    CacheKilobytes = kilobytes;
    Manager.RegisterClient(1, CacheKilobytes);
  }

  std::u16string Name(const std::string& name) const {
    const std::string p = Dir + "\\" + name;
    return std::u16string(p.begin(), p.end());
  }
  TBmxBTree& MakeTree(int16_t level) {
    Trees.push_back(std::make_unique<TBmxBTree>(std::make_unique<TBmxClientStorage>(&Manager, &Fs, 1)));
    Trees.back()->SetVersion(level);
    return *Trees.back();
  }
  TBmxBTree& NewTree(int16_t level, int32_t pageSize, int32_t keyLength, const std::string& name = "t.ind",
                     int32_t userData = 0) {
    TBmxBTree& t = MakeTree(level);
    t.NewFile(Name(name), pageSize, keyLength, userData, nullptr);
    EXPECT_EQ(t.GetStatus(), 0);
    return t;
  }
  std::vector<uint8_t> FileBytes(const std::string& name) {
    const int32_t h = Fs.OpenFile(Dir + "\\" + name, fmOpenRead | fmShareDenyNone);
    EXPECT_GE(h, 0);
    std::vector<uint8_t> bytes(size_t(Fs.GetFileSize(h)));
    if (!bytes.empty()) Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs.CloseFile(h);
    return bytes;
  }
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    Fs.DeleteFile(Dir + "\\" + name);
    const int32_t h = Fs.CreateFile(Dir + "\\" + name);
    ASSERT_GE(h, 0);
    Fs.FileWrite(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs.CloseFile(h);
  }

  TMrvMemoryFileSystem Fs;
  std::string Dir;
  TBmxPageManager Manager;
  int32_t CacheKilobytes = 4096;
  std::vector<std::unique_ptr<TBmxBTree>> Trees;
};

// What an independent reading of the pages finds: the keys in order and the
// shape of the tree.
struct Shape {
  std::vector<std::vector<uint8_t>> Keys;  // empty when the walk was asked not to keep them
  size_t KeyCount = 0;
  std::vector<int32_t> RootItems;
  int32_t Height = 0;
  int32_t Pages = 0;  // reachable, root included
  std::string Error;  // the first broken rule
};

// Walks the tree's pages from the raw bytes, checking every structural rule:
// item counts between m and 2m below the root, every leaf at the same depth,
// keys in order within the bounds their parents give, and every page number
// either reachable exactly once or on the free list.
class RawWalker {
public:
  RawWalker(TBmxBTree& tree, int16_t level, bool keepKeys) : Tree(tree), Level(level), KeepKeys(keepKeys) {
    Site = tree.GetStorage()->CreatePage();
  }
  Shape Walk() {
    Shape s;
    Site->LoadPage(0);
    Height = Level >= 4 ? U16(Page(0) + 14) : U16(Page(0) + 6);
    PageCount = Level >= 4 ? int32_t(U32(Page(0) + 16)) : U16(Page(0) + 8);
    s.Height = Height;
    Seen.assign(size_t(PageCount) + 1, 0);
    if (Height > 0) Visit(1, 1, nullptr, nullptr, s);
    if (!s.Error.empty()) return s;
    if (Level >= 3) {
      int32_t free = Level >= 4 ? int32_t(U32(Page(0) + 24)) : int16_t(U16(Page(0) + Tree.GetPageSize() - 2));
      int32_t steps = 0;
      while (free != 0) {
        if (free < 2 || free > PageCount || Seen[size_t(free)]) return Fail(s, "bad free page");
        Seen[size_t(free)] = 2;
        const uint8_t* p = Page(free);
        if (Count(p) != 0) return Fail(s, "free page not empty");
        free = -Ptr(p, 0);
        if (++steps > PageCount) return Fail(s, "free list loops");
      }
      for (int32_t i = 1; i <= PageCount; ++i)
        if (Seen[size_t(i)] == 0 && Height > 0) return Fail(s, "lost page " + std::to_string(i));
    }
    return s;
  }

private:
  static Shape& Fail(Shape& s, const std::string& why) {
    if (s.Error.empty()) s.Error = why;
    return s;
  }
  const uint8_t* Page(int32_t n) {
    Site->LoadPage(n);
    return Site->GetMemory();
  }
  int32_t Ptr(const uint8_t* p, int32_t item) const {
    const int32_t w = Level >= 4 ? 4 : 2;
    const uint8_t* at = item == 0 ? p : p + (w + 2) + (item - 1) * (Tree.GetKeyLength() + w);
    return w == 4 ? int32_t(U32(at)) : int16_t(U16(at));
  }
  int32_t Count(const uint8_t* p) const { return U16(p + (Level >= 4 ? 4 : 2)); }
  const uint8_t* KeyAt(const uint8_t* p, int32_t item) const {
    const int32_t w = Level >= 4 ? 4 : 2;
    return p + (w + 2) + (item - 1) * (Tree.GetKeyLength() + w) + w;
  }
  // Keys compare as their bytes do (all of one length).
  bool Less(const uint8_t* a, const uint8_t* b) const { return std::memcmp(a, b, size_t(Tree.GetKeyLength())) < 0; }
  void Keep(Shape& s, const uint8_t* key) const {
    ++s.KeyCount;
    if (KeepKeys) s.Keys.emplace_back(key, key + Tree.GetKeyLength());
  }
  // low and high point into the pages of the parents, copied in their calls.
  void Visit(int32_t pageNo, int32_t depth, const uint8_t* low, const uint8_t* high, Shape& s) {
    if (!s.Error.empty()) return;
    if (pageNo < 1 || pageNo > PageCount || Seen[size_t(pageNo)]) {
      Fail(s, "bad or shared page " + std::to_string(pageNo));
      return;
    }
    Seen[size_t(pageNo)] = 1;
    ++s.Pages;
    // Copied: the window moves on while the children are visited.
    const uint8_t* mem = Page(pageNo);
    std::vector<uint8_t> p(mem, mem + Tree.GetPageSize());
    const int32_t n = Count(p.data());
    if (n > Tree.GetTwoM() || (depth > 1 && n < Tree.GetM())) {
      Fail(s, "count " + std::to_string(n) + " on page " + std::to_string(pageNo));
      return;
    }
    // keys[i] is the key of item i + 1.
    std::vector<const uint8_t*> keys;
    for (int32_t i = 1; i <= n; ++i) keys.push_back(KeyAt(p.data(), i));
    if (depth == 1)
      for (const uint8_t* k : keys)
        s.RootItems.push_back(int32_t(Number(std::vector<uint8_t>(k, k + Tree.GetKeyLength()))));
    for (int32_t i = 0; i < n; ++i) {
      if ((i == 0 && low && !Less(low, keys[0])) || (i > 0 && !Less(keys[size_t(i - 1)], keys[size_t(i)])) ||
          (i == n - 1 && high && !Less(keys[size_t(i)], high))) {
        Fail(s, "key order on page " + std::to_string(pageNo));
        return;
      }
    }
    if (depth == Height) {
      for (int32_t i = 0; i <= n; ++i)
        if (Ptr(p.data(), i) != 0) Fail(s, "leaf with a child");
      for (const uint8_t* k : keys) Keep(s, k);
      return;
    }
    for (int32_t i = 0; i <= n; ++i) {
      Visit(Ptr(p.data(), i), depth + 1, i == 0 ? low : keys[size_t(i - 1)], i == n ? high : keys[size_t(i)], s);
      if (i < n) Keep(s, keys[size_t(i)]);
    }
  }

  TBmxBTree& Tree;
  int16_t Level;
  bool KeepKeys;
  std::unique_ptr<TBmxStoragePageSite> Site;
  int32_t Height = 0;
  int32_t PageCount = 0;
  std::vector<uint8_t> Seen;  // 1 reachable, 2 free
};

// keepKeys false: the same walk and checks, only the number of keys kept
// (no copy of each key), for checks after every step of a long run.
Shape ShapeOf(TBmxBTree& tree, int16_t level, bool keepKeys = true) {
  return RawWalker(tree, level, keepKeys).Walk();
}

TEST_F(BTreeTest, ChoosesPageSizesThatHoldThirtyNineItems) {
  struct Case {
    int16_t Level;
    int32_t KeyLength;
    int32_t Expected;
  };
  const Case cases[] = {
      {4, 20, 4096},     // 170 items of 24 bytes fit
      {4, 200, 8192},    // 4096 holds 20 items of 204 bytes, 8192 holds 40
      {4, 101, 4096},    // 4096 div 105 is still 39
      {4, 102, 8192},    // 4096 div 106 is 38
      {3, 103, 4096},    // items are 2 bytes shorter below level 4
      {3, 104, 8192},
      {3, 1000, 16384},  // the level's largest page, though it holds 16
      {4, 5000, 262144},
  };
  for (const Case& c : cases) {
    TBmxBTree& t = MakeTree(c.Level);
    EXPECT_EQ(t.CalcPageSize(c.KeyLength, 0), c.Expected) << c.Level << "/" << c.KeyLength;
    EXPECT_EQ(t.CalcPageSize(c.KeyLength, 1000000), c.Expected) << "capacity changes nothing";
  }
}

TEST_F(BTreeTest, NewTreeAtLevelFourHasMOfEightyFive) {
  TBmxBTree& t = NewTree(4, 4096, 20);
  EXPECT_EQ(t.GetM(), 85);
  EXPECT_EQ(t.GetTwoM(), 170);
  EXPECT_EQ(t.GetHeight(), 0);
  EXPECT_EQ(t.GetPageCount(), 0);
  EXPECT_EQ(t.GetCapacity(), 2147483647);
}

TEST_F(BTreeTest, RefusesPageSizesOutsideTheLevelsRange) {
  struct Case {
    int16_t Level;
    int32_t PageSize;
    int32_t KeyLength;
  };
  const Case cases[] = {
      {4, 128, 8},      // below 256
      {3, 32768, 8},    // beyond 16384 below level 4
      {4, 256, 200},    // not two items of 204 bytes
      {4, 1000, 8},     // a size the page cache cannot hold
      {4, 1 << 24, 8},  // within the format's limit, beyond the cache's
  };
  int i = 0;
  for (const Case& c : cases) {
    TBmxBTree& t = MakeTree(c.Level);
    t.NewFile(Name("bad" + std::to_string(i++)), c.PageSize, c.KeyLength, 0, nullptr);
    EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusBadPageSize) << c.PageSize;
    EXPECT_FALSE(t.GetIsOpen());
  }
}

TEST_F(BTreeTest, WritesTheLevelFourHeaderByteForByte) {
  TBmxBTree& t = NewTree(4, 4096, 20, "h4.ind", 16);
  const uint8_t user[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  t.WriteUserData(2, user, 4);
  for (uint32_t i = 0; i < 171; ++i) ASSERT_EQ(t.InsertKey(Key(i, 20).data()), 0);
  t.Flush();
  ASSERT_EQ(t.GetStatus(), 0);
  const std::vector<uint8_t> f = FileBytes("h4.ind");
  // Page 0 and the three tree pages of one split.
  ASSERT_EQ(f.size(), 4u * 4096);
  const uint8_t expected[30] = {0xAF, 0x37, 0xE5, 0x00,  // magic
                                4,    0,                 // level
                                0x00, 0x10, 0,    0,     // page size 4096
                                20,   0,                 // key length
                                24,   0,                 // item size
                                2,    0,                 // height
                                3,    0,    0,    0,     // page count
                                85,   0,    170,  0,     // m, 2m
                                0,    0,    0,    0,     // no free page
                                0,    0};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 30), std::vector<uint8_t>(expected, expected + 30));
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 32, f.begin() + 36), std::vector<uint8_t>(user, user + 4));
  // Page 1, the root: the old root's content moved to page 3, the upper
  // half went to page 2, and key 85, the middle of the 171, rose between.

  const uint8_t* root = f.data() + 4096;
  EXPECT_EQ(U32(root), 3u);
  EXPECT_EQ(U16(root + 4), 1);
  EXPECT_EQ(U32(root + 6), 2u);
  EXPECT_EQ(std::vector<uint8_t>(root + 10, root + 30), Key(85, 20));
}

TEST_F(BTreeTest, WritesTheLowLevelHeaderWithTheFreePageAtTheEnd) {
  TBmxBTree& t = NewTree(3, 1024, 10, "h3.ind");
  // m = ((1024 - 4) div 12) div 2 = 42.
  ASSERT_EQ(t.GetM(), 42);
  for (uint32_t i = 0; i < 85; ++i) ASSERT_EQ(t.InsertKey(Key(i, 10).data()), 0);
  for (uint32_t i = 0; i < 85; i += 2) ASSERT_EQ(t.DeleteKey(Key(i, 10).data()), 0);
  t.Flush();
  const std::vector<uint8_t> f = FileBytes("h3.ind");
  const uint8_t expected[14] = {0x00, 0x04, 10, 0, 12, 0, 1, 0, 3, 0, 42, 0, 84, 0};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 14), std::vector<uint8_t>(expected, expected + 14));
  // The merge freed a page and the root shrank into page 1: both free.
  const int16_t firstFree = int16_t(U16(f.data() + 1022));
  EXPECT_EQ(t.GetNextPage(), firstFree);
  EXPECT_GT(firstFree, 1);
  const uint8_t* freePage = f.data() + 1024 * firstFree;
  EXPECT_EQ(U16(freePage + 2), 0);
  EXPECT_LE(int16_t(U16(freePage)), 0);
}

TEST_F(BTreeTest, FirstInsertMakesARootOfOneKey) {
  TBmxBTree& t = NewTree(4, 4096, 20);
  std::vector<uint8_t> out(20);
  EXPECT_EQ(t.FirstKey(out.data()), 2);
  ASSERT_EQ(t.InsertKey(Key(7, 20).data()), 0);
  EXPECT_EQ(t.GetHeight(), 1);
  EXPECT_EQ(t.GetPageCount(), 1);
  EXPECT_EQ(t.FirstKey(out.data()), 0);
  EXPECT_EQ(out, Key(7, 20));
  EXPECT_EQ(t.InsertKey(Key(7, 20).data()), 1) << "an equal key is refused";
  int32_t count = 0, errors = 0;
  t.Check(count, errors);
  EXPECT_EQ(count, 1);
}

TEST_F(BTreeTest, SplittingAFullRootGivesTwoLeavesOfM) {
  // Where the extra key lands decides which key rises: key m when it goes
  // below the middle, the new key itself at the middle, key m + 1 above.
  struct Case {
    uint32_t Extra;
    uint32_t Rises;
  };
  const Case cases[] = {{1, 168}, {171, 171}, {400, 172}};
  int i = 0;
  for (const Case& c : cases) {
    TBmxBTree& t = NewTree(4, 4096, 20, "split" + std::to_string(i++));
    for (uint32_t k = 0; k < 170; ++k) ASSERT_EQ(t.InsertKey(Key(k * 2 + (k >= 85 ? 2 : 0), 20).data()), 0);
    // Keys 0, 2, ..., 168 and 172, ..., 340: 170 of them, the root is full.
    ASSERT_EQ(t.GetHeight(), 1);
    ASSERT_EQ(t.InsertKey(Key(c.Extra, 20).data()), 0);
    const Shape s = ShapeOf(t, 4);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Height, 2);
    EXPECT_EQ(s.RootItems, std::vector<int32_t>{int32_t(c.Rises)}) << c.Extra;
    EXPECT_EQ(s.Pages, 3);
    EXPECT_EQ(s.Keys.size(), 171u);
  }
}

TEST_F(BTreeTest, DeletingTheOnlyKeyLeavesAnEmptyRoot) {
  TBmxBTree& t = NewTree(4, 4096, 20);
  ASSERT_EQ(t.InsertKey(Key(1, 20).data()), 0);
  EXPECT_EQ(t.DeleteKey(Key(2, 20).data()), 1);
  ASSERT_EQ(t.DeleteKey(Key(1, 20).data()), 0);
  EXPECT_EQ(t.GetHeight(), 1);
  std::vector<uint8_t> out(20);
  EXPECT_EQ(t.FirstKey(out.data()), 1);
  EXPECT_EQ(t.LastKey(out.data()), 1);
  EXPECT_EQ(t.DeleteKey(Key(1, 20).data()), 1);
}

TEST_F(BTreeTest, MergedPageBecomesTheFirstFreePageAndTheNextSplitReusesIt) {
  TBmxBTree& t = NewTree(4, 4096, 20);
  for (uint32_t k = 0; k < 171; ++k) ASSERT_EQ(t.InsertKey(Key(k, 20).data()), 0);
  ASSERT_EQ(t.GetPageCount(), 3);
  // Two leaves of 85; one fewer in the right leaf underflows it and both
  // fit one page: they merge and the root shrinks into page 1.
  ASSERT_EQ(t.DeleteKey(Key(170, 20).data()), 0);
  EXPECT_EQ(t.GetHeight(), 1);
  EXPECT_EQ(t.GetPageCount(), 3);
  const int32_t freed = t.GetNextPage();
  EXPECT_TRUE(freed == 2 || freed == 3);
  EXPECT_EQ(ShapeOf(t, 4).Error, "");
  // The root is full again (170): the next insert splits and takes both
  // free pages before making new ones.
  ASSERT_EQ(t.InsertKey(Key(500, 20).data()), 0);
  EXPECT_EQ(t.GetPageCount(), 3);
  EXPECT_EQ(t.GetNextPage(), 0);
  const Shape s = ShapeOf(t, 4);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Keys.size(), 171u);
}

// With a leaf key moved up in place of a deleted inner key, the underflow
// that follows must pick its neighbour through the child actually visited.
// Pages of at most two items (m = 1) make this happen at once: deleting the
// root's key 40 empties the leaf that gave up 50, and searching the new root
// for 40 would name the wrong child of it.
TEST_F(BTreeTest, DeletingAnInnerKeyRebalancesTheLeafItsSuccessorLeft) {
  TBmxBTree& t = NewTree(4, 256, 60);
  ASSERT_EQ(t.GetM(), 1);
  for (uint32_t k = 10; k <= 70; k += 10) ASSERT_EQ(t.InsertKey(Key(k, 60).data()), 0);
  Shape before = ShapeOf(t, 4);
  ASSERT_EQ(before.Error, "");
  ASSERT_EQ(before.Height, 3);
  ASSERT_EQ(before.RootItems, std::vector<int32_t>{40});
  // Every key in turn, on a fresh copy of the same tree.
  for (uint32_t k = 10; k <= 70; k += 10) {
    TBmxBTree& u = NewTree(4, 256, 60, "inner" + std::to_string(k));
    for (uint32_t j = 10; j <= 70; j += 10) ASSERT_EQ(u.InsertKey(Key(j, 60).data()), 0);
    ASSERT_EQ(u.DeleteKey(Key(k, 60).data()), 0) << k;
    const Shape s = ShapeOf(u, 4);
    EXPECT_EQ(s.Error, "") << "after deleting " << k;
    std::vector<uint32_t> got;
    for (const auto& key : s.Keys) got.push_back(Number(key));
    std::vector<uint32_t> want;
    for (uint32_t j = 10; j <= 70; j += 10)
      if (j != k) want.push_back(j);
    EXPECT_EQ(got, want) << "after deleting " << k;
  }
}

TEST_F(BTreeTest, NavigatesByFindNextPrevAndSequenceNumbers) {
  TBmxBTree& t = NewTree(4, 256, 40);  // m = 2: several levels quickly
  for (uint32_t k = 1; k <= 200; ++k) ASSERT_EQ(t.InsertKey(Key(k * 10, 40).data()), 0);
  ASSERT_GE(t.GetHeight(), 3);
  std::vector<uint8_t> out(40);
  struct Case {
    uint32_t Given;
    int16_t Find;
    uint32_t Found;
    int32_t Sequence;
  };
  const Case cases[] = {{0, 0, 10, 1}, {10, 0, 10, 1}, {15, 0, 20, 2}, {1000, 0, 1000, 100},
                        {1995, 0, 2000, 200}, {2000, 0, 2000, 200}, {2001, 1, 0, 201}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.FindKey(Key(c.Given, 40).data(), out.data()), c.Find) << c.Given;
    if (c.Find == 0) {
      EXPECT_EQ(Number(out), c.Found) << c.Given;
    }
    EXPECT_EQ(t.GetKeySequenceNo(Key(c.Given, 40).data()), c.Sequence) << c.Given;
  }
  // Forward and backward over everything.
  uint32_t expected = 10;
  ASSERT_EQ(t.FirstKey(out.data()), 0);
  std::vector<uint8_t> next(40);
  for (;;) {
    EXPECT_EQ(Number(out), expected);
    if (t.NextKey(out.data(), next.data()) != 0) break;
    out = next;
    expected += 10;
  }
  EXPECT_EQ(expected, 2000u);
  ASSERT_EQ(t.LastKey(out.data()), 0);
  for (;;) {
    EXPECT_EQ(Number(out), expected);
    if (t.PrevKey(out.data(), next.data()) != 0) break;
    out = next;
    expected -= 10;
  }
  EXPECT_EQ(expected, 10u);
  EXPECT_EQ(t.NextKey(Key(15, 40).data(), out.data()), 1) << "an absent key has no neighbour";
  EXPECT_EQ(t.GetStatus(), 0);
}

// A walk in key order keeps its place between steps; whatever changes the
// tree in between (this tree, another tree on the same file, an undo) must
// show in the next step.
TEST_F(BTreeTest, WalkInKeyOrderSeesChangesMadeBetweenSteps) {
  enum class Change { None, InsertNextHere, DeleteNextHere, InsertNextByOtherTree, UndoInsertedNext };
  for (const Change change : {Change::None, Change::InsertNextHere, Change::DeleteNextHere,
                              Change::InsertNextByOtherTree, Change::UndoInsertedNext}) {
    const std::string name = "walk" + std::to_string(int(change)) + ".ind";
    TBmxBTree& t = NewTree(4, 4096, 40, name);
    for (uint32_t k = 1; k <= 600; ++k) ASSERT_EQ(t.InsertKey(Key(k * 10, 40).data()), 0);
    ASSERT_GE(t.GetHeight(), 2);
    t.Flush();
    TBmxBTree& other = MakeTree(4);
    ASSERT_EQ(other.Open(Name(name), false, false, nullptr), 0);
    std::vector<uint8_t> out(40), next(40);
    ASSERT_EQ(t.FirstKey(out.data()), 0);
    std::vector<uint32_t> seen;
    for (;;) {
      seen.push_back(Number(out));
      // Midway through a leaf, on the step from 2000 to what follows it.
      if (Number(out) == 2000) {
        switch (change) {
          case Change::None: break;
          case Change::InsertNextHere: ASSERT_EQ(t.InsertKey(Key(2005, 40).data()), 0); break;
          case Change::DeleteNextHere: ASSERT_EQ(t.DeleteKey(Key(2010, 40).data()), 0); break;
          case Change::InsertNextByOtherTree: ASSERT_EQ(other.InsertKey(Key(2005, 40).data()), 0); break;
          case Change::UndoInsertedNext:
            ASSERT_EQ(t.InsertKey(Key(2005, 40).data()), 0);
            ASSERT_EQ(t.NextKey(out.data(), next.data()), 0);
            ASSERT_EQ(Number(next), 2005u);
            t.Undo();
            break;
        }
      }
      if (t.NextKey(out.data(), next.data()) != 0) break;
      out = next;
    }
    std::vector<uint32_t> expected;
    for (uint32_t k = 1; k <= 600; ++k) expected.push_back(k * 10);
    if (change == Change::InsertNextHere || change == Change::InsertNextByOtherTree)
      expected.insert(std::find(expected.begin(), expected.end(), 2010u), 2005u);
    if (change == Change::DeleteNextHere) expected.erase(std::find(expected.begin(), expected.end(), 2010u));
    EXPECT_EQ(seen, expected) << int(change);
    EXPECT_EQ(t.GetStatus(), 0);
    other.Close();
    t.Close();
  }
}

TEST_F(BTreeTest, EstimatesSequenceNumbersInLargeTrees) {
  TBmxBTree& t = NewTree(4, 256, 60);  // m = 1: a page for about every key
  for (uint32_t k = 0; k < 1600; ++k) ASSERT_EQ(t.InsertKey(Key(k, 60).data()), 0);
  ASSERT_GT(t.GetPageCount(), 1000);
  // Estimated from the root alone: rough, but starting at 1 and never
  // going down as the keys go up.
  EXPECT_EQ(t.GetKeySequenceNo(Key(0, 60).data()), 1);
  int32_t previous = 1;
  for (uint32_t k = 0; k < 1600; k += 37) {
    const int32_t n = t.GetKeySequenceNo(Key(k, 60).data());
    EXPECT_GE(n, previous) << k;
    previous = n;
  }
  EXPECT_GT(previous, 1);
  EXPECT_EQ(t.GetStatus(), 0);
}

TEST_F(BTreeTest, ReopensWhatWasFlushed) {
  {
    TBmxBTree& t = NewTree(5, 512, 12, "re.ind", 8);
    const uint8_t user[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    t.WriteUserData(0, user, 8);
    for (uint32_t k = 0; k < 500; ++k) ASSERT_EQ(t.InsertKey(Key(k * 7 % 1000, 12).data()), 0);
    for (uint32_t k = 0; k < 500; k += 3) ASSERT_EQ(t.DeleteKey(Key(k * 7 % 1000, 12).data()), 0);
    t.Flush();
    ASSERT_EQ(t.GetStatus(), 0);
    t.Close();
  }
  TBmxBTree& r = MakeTree(5);
  ASSERT_EQ(r.Open(Name("re.ind"), false, false, nullptr), 0);
  EXPECT_EQ(r.GetPageSize(), 512);
  EXPECT_EQ(r.GetKeyLength(), 12);
  uint8_t user[8] = {};
  r.ReadUserData(0, user, 8);
  EXPECT_EQ(user[7], 8);
  int32_t count = 0, errors = 0;
  r.Check(count, errors);
  EXPECT_EQ(r.GetStatus(), 0);
  EXPECT_EQ(count, 500 - 167);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(ShapeOf(r, 5).Error, "");
  // The file holds exactly page 0 and the tree's pages (in whole tiles).
  EXPECT_EQ(r.GetSize() % 8192, 0u);
  EXPECT_GE(r.GetSize(), uint64_t(r.GetPageCount() + 1) * 512);
  EXPECT_LT(r.GetSize(), uint64_t(r.GetPageCount() + 1) * 512 + 8192);
}

TEST_F(BTreeTest, ReopensFromAnOperatingSystemFile) {
  platform::testing::ScratchDir dir;
  TMrvOSFileSystem os;
  os.SetBaseDirectory(dir.Path);
  {
    TBmxBTree t(std::make_unique<TBmxClientStorage>(&Manager, &os, 1));
    t.SetVersion(4);
    t.NewFile(u"os.ind", t.CalcPageSize(16, 0), 16, 0, nullptr);
    ASSERT_EQ(t.GetStatus(), 0);
    for (uint32_t k = 0; k < 2000; ++k) ASSERT_EQ(t.InsertKey(Key(k * 13 % 2000, 16).data()), 0);
    t.Flush();
    ASSERT_EQ(t.GetStatus(), 0);
    t.Close();
  }
  // The bytes on disk, read past the page cache.
  std::ifstream in(dir / "os.ind", std::ios::binary);
  std::vector<uint8_t> head(30);
  in.read(reinterpret_cast<char*>(head.data()), 30);
  EXPECT_EQ(U32(head.data()), 0x00E537AFu);
  EXPECT_EQ(U32(head.data() + 6), 4096u);
  TBmxBTree r(std::make_unique<TBmxClientStorage>(&Manager, &os, 1));
  r.SetVersion(4);
  ASSERT_EQ(r.Open(u"os.ind", true, false, nullptr), 0);
  int32_t count = 0, errors = 0;
  r.Check(count, errors);
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(r.GetHeight(), int32_t(U16(head.data() + 14)));
  r.Close();
}

TEST_F(BTreeTest, UndoDropsChangesSinceTheLastFlush) {
  TBmxBTree& t = NewTree(4, 4096, 8, "undo.ind");
  for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(t.InsertKey(Key(k, 8).data()), 0);
  t.Flush();
  for (uint32_t k = 300; k < 600; ++k) ASSERT_EQ(t.InsertKey(Key(k, 8).data()), 0);
  t.Undo();
  int32_t count = 0, errors = 0;
  t.Check(count, errors);
  EXPECT_EQ(count, 300);
  EXPECT_EQ(t.InsertKey(Key(450, 8).data()), 0);
}

TEST_F(BTreeTest, RefusesUserDataOutsideItsArea) {
  TBmxBTree& t = NewTree(3, 256, 8, "ud.ind");
  uint8_t b[4] = {9, 9, 9, 9};
  t.WriteUserData(256 - 14 - 2 - 4, b, 4);  // the last bytes before the free-page field
  EXPECT_EQ(t.GetStatus(), 0);
  t.WriteUserData(256 - 14 - 2 - 3, b, 4);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusWriteError);
  t.SetStatus(0);
  t.ReadUserData(-1, b, 1);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusReadError);
  EXPECT_EQ(t.GetNextPage(), 0) << "the free-page field is untouched";
}

TEST_F(BTreeTest, RunsOutOfPagesWithoutLosingKeys) {
  // Level 3 allows 32766 pages; pages of two items fill them soon.
  TBmxBTree& t = NewTree(3, 256, 100, "full.ind");
  ASSERT_EQ(t.GetM(), 1);
  uint32_t k = 0;
  int16_t result = 0;
  while ((result = t.InsertKey(Key(k, 100).data())) == 0) ++k;
  EXPECT_EQ(result, 2);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusPageLimit);
  EXPECT_LE(t.GetPageCount(), t.MaxPages());
  t.SetStatus(0);
  int32_t count = 0, errors = 0;
  t.Check(count, errors);
  EXPECT_EQ(t.GetStatus(), 0);
  EXPECT_EQ(count, int32_t(k)) << "every key inserted before the limit is still there";
  EXPECT_EQ(errors, 0);
}

// --- The model test ----------------------------------------------------------

// Index-like keys: a value of `valueBytes` followed by a 32-bit record
// number. The tree orders by value, then record number; the model is a
// multiset of the values alone, so equal values stand side by side as the
// index's duplicates do.
struct ModelCase {
  int16_t Level;
  int32_t PageSize;
  int32_t ValueBytes;
  int32_t Operations;
  int32_t CacheKilobytes = 4096;
};

class BTreeModelTest : public BTreeTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(BTreeModelTest, AgreesWithAMultisetThroughInsertsDeletesAndSearches) {
  const ModelCase c = GetParam();
  SetCache(c.CacheKilobytes);
  const int32_t keyLength = c.ValueBytes + 4;
  TBmxBTree* tree = &NewTree(c.Level, c.PageSize, keyLength, "model.ind");
  const int32_t vb = c.ValueBytes;
  // Values compare as big-endian numbers over their first bytes; the
  // record number decides between equal values.
  auto order = [vb](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
    const int v = std::memcmp(a, b, size_t(vb));
    if (v != 0) return v < 0;
    flag = false;  // met two equal values, as an index's uniqueness test does
    return std::memcmp(a + vb, b + vb, 4) < 0;
  };
  tree->SetCompareFunc(nullptr, order);
  auto makeKey = [&](uint32_t value, uint32_t record) {
    std::vector<uint8_t> k = Key(value, keyLength);
    for (int i = 0; i < 4; ++i) k[size_t(vb + i)] = uint8_t(record >> (8 * (3 - i)));
    return k;
  };
  auto valueOf = [&](const std::vector<uint8_t>& k) { return Number(k); };

  std::multiset<uint32_t> model;
  std::vector<std::vector<uint8_t>> present;  // the tree's keys, to pick deletions from
  std::mt19937 rng(uint32_t(c.Level * 1000 + c.ValueBytes));
  uint32_t nextRecord = 1;
  std::set<uint32_t> usedRecords{0};
  std::map<int16_t, int32_t> replaceResults;
  std::vector<uint8_t> out(static_cast<size_t>(keyLength));
  // What the file held at the last flush, for the undo.
  std::multiset<uint32_t> flushedModel;
  std::vector<std::vector<uint8_t>> flushedPresent;
  for (int32_t step = 0; step < c.Operations; ++step) {
    if (step % 400 == 399) {
      // Flushed, then every other time read back by a tree opened afresh.
      tree->Flush();
      ASSERT_EQ(tree->GetStatus(), 0) << step;
      flushedModel = model;
      flushedPresent = present;
      if (step % 800 == 399) {
        tree->Close();
        tree = &MakeTree(c.Level);
        ASSERT_EQ(tree->Open(Name("model.ind"), false, false, nullptr), 0) << step;
        tree->SetCompareFunc(nullptr, order);
      }
    } else if (step % 400 == 199 && step > 400) {
      // Everything since the flush is dropped: the tree is the flushed one.
      tree->Undo();
      model = flushedModel;
      present = flushedPresent;
    }
    TBmxBTree& t = *tree;
    const uint32_t op = rng() % 10;
    // Values from a small range make duplicates common.
    const uint32_t value = rng() % 400;
    if (op < 5 || present.empty()) {
      usedRecords.insert(nextRecord);
      const auto key = makeKey(value, nextRecord++);
      ASSERT_EQ(t.InsertKey(key.data()), 0) << step;
      model.insert(value);
      present.push_back(key);
      if (rng() % 8 == 0) {
        ASSERT_EQ(t.InsertKey(key.data()), 1) << "equal key, step " << step;
      }
    } else if (op < 8) {
      const size_t at = rng() % present.size();
      const auto key = present[at];
      // Half of the deletes follow a search for the key's value, as a
      // table finds a record before it deletes it: the delete then starts
      // from the leaf the search left, or from the root where the key is a
      // separator or lies in another leaf.
      if (rng() % 2 == 0) {
        ASSERT_EQ(t.FindKey(makeKey(valueOf(key), 0).data(), out.data()), 0) << step;
      }
      ASSERT_EQ(t.DeleteKey(key.data()), 0) << step;
      ASSERT_EQ(t.DeleteKey(key.data()), 1) << step;
      model.erase(model.find(valueOf(key)));
      present[at] = present.back();
      present.pop_back();
    } else if (op < 9) {
      // A key takes another record number, as a record moved by a delete
      // does: in place where it still sorts there, else through a delete
      // and an insert. Record numbers are never used twice.
      const size_t at = rng() % present.size();
      const auto key = present[at];
      uint32_t record = rng() % nextRecord;
      if (usedRecords.count(record)) record = nextRecord++;
      usedRecords.insert(record);
      const auto moved = makeKey(valueOf(key), record);
      const int16_t r = t.ReplaceKey(key.data(), moved.data());
      ASSERT_TRUE(r == 0 || r == 3) << step;
      ++replaceResults[r];
      if (r == 3) {
        ASSERT_FALSE(t.FindKey(moved.data(), out.data()) == 0 && out == moved) << "unchanged, step " << step;
        ASSERT_EQ(t.DeleteKey(key.data()), 0) << step;
        ASSERT_EQ(t.InsertKey(moved.data()), 0) << step;
      }
      ASSERT_EQ(t.ReplaceKey(key.data(), moved.data()), 1) << "the old key is gone, step " << step;
      present[at] = moved;
    } else {
      // The first key of a value: record number 0 sorts before all.
      const int16_t r = t.FindKey(makeKey(value, 0).data(), out.data());
      const auto it = model.lower_bound(value);
      if (it == model.end()) {
        ASSERT_EQ(r, 1) << step;
      } else {
        ASSERT_EQ(r, 0) << step;
        ASSERT_EQ(valueOf(out), *it) << step;
      }
    }
    ASSERT_EQ(t.GetStatus(), 0) << step;
    // The integrity walk, from the raw pages; the keys themselves are
    // compared every 50 steps.
    const bool compare = step % 50 == 0 || step == c.Operations - 1;
    const Shape s = ShapeOf(t, c.Level, compare);
    ASSERT_EQ(s.Error, "") << "step " << step;
    ASSERT_EQ(s.KeyCount, model.size()) << step;
    if (compare) {
      ASSERT_EQ(s.Keys.size(), model.size()) << step;
      std::vector<uint32_t> values;
      for (const auto& k : s.Keys) values.push_back(valueOf(k));
      ASSERT_TRUE(std::equal(values.begin(), values.end(), model.begin(), model.end())) << step;
      int32_t count = 0, errors = 0;
      t.Check(count, errors);
      ASSERT_EQ(count, int32_t(model.size()));
      ASSERT_EQ(errors, 0);
    }
  }
  // Both ways of renumbering ran.
  EXPECT_GT(replaceResults[0], 0);
  EXPECT_GT(replaceResults[3], 0);
  // Empty it completely, then reopen from the file.
  TBmxBTree& t = *tree;
  for (const auto& key : present) ASSERT_EQ(t.DeleteKey(key.data()), 0);
  EXPECT_EQ(ShapeOf(t, c.Level).Error, "");
  EXPECT_EQ(t.GetHeight(), 1);
  t.Flush();
  t.Close();
  TBmxBTree& r = MakeTree(c.Level);
  ASSERT_EQ(r.Open(Name("model.ind"), false, false, nullptr), 0);
  EXPECT_EQ(r.FirstKey(out.data()), 1);
}

INSTANTIATE_TEST_SUITE_P(KeySizesAndLevels, BTreeModelTest,
                         ::testing::Values(ModelCase{4, 256, 4, 4000},    // m = 10
                                           ModelCase{4, 256, 56, 4000},   // m = 1
                                           ModelCase{5, 512, 36, 3000},   // m = 5
                                           ModelCase{3, 256, 16, 4000},   // 16-bit pointers, free list
                                           ModelCase{2, 512, 96, 3000},   // freed pages stay unused
                                           ModelCase{4, 4096, 16, 3000},  // wide pages
                                           // Caches of two tiles: pages leave and come back all the
                                           // time, new ones by being written before the flush.
                                           ModelCase{4, 256, 4, 4000, 16}, ModelCase{3, 256, 16, 4000, 16},
                                           ModelCase{4, 4096, 16, 3000, 16}),
                         [](const auto& info) {
                           return "Level" + std::to_string(info.param.Level) + "Page" +
                                  std::to_string(info.param.PageSize) + "Value" +
                                  std::to_string(info.param.ValueBytes) +
                                  (info.param.CacheKilobytes < 64 ? "SmallCache" : "");
                         });

// --- Inserts that start from the last leaf -----------------------------------

// An insert starts from the leaf the operation before left when the key
// belongs there; the tree it builds must be the one a search from the root
// for every key builds, page for page. The reference tree is opened afresh
// for every key, so that it has no path to start from.
TEST_F(BTreeTest, InsertsFromTheLastLeafBuildTheTreeASearchFromTheRootBuilds) {
  constexpr int32_t kKeys = 1500;
  auto ascending = [](int32_t i) { return uint32_t(i); };
  struct Case {
    const char* Name;
    std::function<std::vector<uint32_t>()> Order;
  } cases[] = {
      {"ascending",
       [&] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys; ++i) v.push_back(ascending(i));
         return v;
       }},
      {"descending",
       [&] {
         std::vector<uint32_t> v;
         for (int32_t i = kKeys; i-- > 0;) v.push_back(uint32_t(i));
         return v;
       }},
      {"ten ascending, then ten descending, in turns",
       [&] {
         std::vector<uint32_t> v;
         for (int32_t b = 0; b < kKeys; b += 20) {
           for (int32_t i = 0; i < 10; ++i) v.push_back(uint32_t(b + i));
           for (int32_t i = 19; i >= 10; --i) v.push_back(uint32_t(b + i));
         }
         return v;
       }},
      {"two interleaved ascending runs",
       [&] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys / 2; ++i) {
           v.push_back(uint32_t(2 * i));
           v.push_back(uint32_t(kKeys + 2 * i + 1));
         }
         return v;
       }},
      {"random",
       [&] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys; ++i) v.push_back(uint32_t(i));
         std::shuffle(v.begin(), v.end(), std::mt19937(7));
         return v;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::vector<uint32_t> keys = c.Order();
    const std::string fast = "fast" + std::to_string(++n) + ".ind", slow = "slow" + std::to_string(n) + ".ind";
    TBmxBTree& a = NewTree(4, 256, 8, fast);  // m = 10: height 4
    for (uint32_t k : keys) ASSERT_EQ(a.InsertKey(Key(k, 8).data()), 0) << c.Name;
    for (uint32_t k : keys) ASSERT_EQ(a.InsertKey(Key(k, 8).data()), 1) << c.Name;
    a.Flush();
    TBmxBTree& empty = NewTree(4, 256, 8, slow);
    empty.Flush();
    empty.Close();
    for (uint32_t k : keys) {
      TBmxBTree& b = MakeTree(4);
      ASSERT_EQ(b.Open(Name(slow), false, false, nullptr), 0);
      ASSERT_EQ(b.InsertKey(Key(k, 8).data()), 0) << c.Name;
      b.Flush();
      b.Close();
      Trees.pop_back();
    }
    EXPECT_EQ(ShapeOf(a, 4).Error, "") << c.Name;
    EXPECT_EQ(ShapeOf(a, 4).Keys.size(), keys.size()) << c.Name;
    EXPECT_EQ(FileBytes(fast), FileBytes(slow)) << c.Name;
  }
}

// A search and a renumbering start from the leaf the operation before left
// where the key lies there: a table's unique check before each insert of
// keys in order, and the renumbering of records moved from the end in
// turn. Every answer, every key found and the file at the end must be
// those of a tree opened afresh for every operation (no path to start
// from). Keys are a value (two keys each) and a record number; a probe is
// the value with record number 0, which sorts before all of the value's
// keys.
TEST_F(BTreeTest, SearchesAndRenumberingsFromTheLastLeafAnswerAsFromTheRoot) {
  constexpr int32_t kKeys = 700;
  const auto key = [](uint32_t value, uint32_t record) {
    std::vector<uint8_t> k = Key(value, 8);
    for (int i = 0; i < 4; ++i) k[size_t(4 + i)] = uint8_t(record >> (8 * (3 - i)));
    return k;
  };
  struct Case {
    const char* Name;
    std::function<std::vector<uint32_t>()> Order;
  } cases[] = {
      {"ascending",
       [] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys; ++i) v.push_back(uint32_t(3 * (i / 2)));
         return v;
       }},
      {"descending",
       [] {
         std::vector<uint32_t> v;
         for (int32_t i = kKeys; i-- > 0;) v.push_back(uint32_t(3 * (i / 2)));
         return v;
       }},
      {"two interleaved ascending runs",
       [] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys / 2; ++i) {
           v.push_back(uint32_t(3 * (i / 2)));
           v.push_back(uint32_t(3 * (kKeys + i / 2)));
         }
         return v;
       }},
      {"random",
       [] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys; ++i) v.push_back(uint32_t(3 * (i / 2)));
         std::shuffle(v.begin(), v.end(), std::mt19937(11));
         return v;
       }},
      // Keys at random long enough for the path to be left out, then in
      // order, where it must be taken up again.
      {"random, then ascending",
       [] {
         std::vector<uint32_t> v;
         for (int32_t i = 0; i < kKeys; ++i) v.push_back(uint32_t(3 * (i / 2)));
         std::shuffle(v.begin(), v.begin() + kKeys / 2, std::mt19937(12));
         return v;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint32_t> values = c.Order();
    const std::string fast = "near" + std::to_string(++n) + ".ind", slow = "root" + std::to_string(n) + ".ind";
    TBmxBTree& a = NewTree(4, 256, 8, fast);  // m = 10: height 3 to 4
    TBmxBTree& empty = NewTree(4, 256, 8, slow);
    empty.Flush();
    empty.Close();
    // One operation on both trees: the answers and keys found must agree.
    std::vector<uint8_t> outA(8), outB(8);
    const auto both = [&](const std::function<int16_t(TBmxBTree&, std::vector<uint8_t>&)>& op, const std::string& what) {
      const int16_t ra = op(a, outA);
      TBmxBTree& b = MakeTree(4);
      ASSERT_EQ(b.Open(Name(slow), false, false, nullptr), 0);
      const int16_t rb = op(b, outB);
      b.Flush();
      b.Close();
      Trees.pop_back();
      ASSERT_EQ(ra, rb) << what;
      if (ra == 0) ASSERT_EQ(outA, outB) << what;
    };
    // The unique check before each insert: the value itself, the value
    // just above and the last value (found or not).
    for (std::size_t i = 0; i < values.size(); ++i) {
      const uint32_t v = values[i];
      const std::string at = std::to_string(v);
      for (const uint32_t probe : {v, v + 1, v + 3, values.front()})
        both([&](TBmxBTree& t, std::vector<uint8_t>& out) { return t.FindKey(key(probe, 0).data(), out.data()); },
             "probe " + std::to_string(probe) + " before " + at);
      both([&](TBmxBTree& t, std::vector<uint8_t>&) { return t.InsertKey(key(v, uint32_t(i + 1)).data()); },
           "insert " + at);
      if (HasFatalFailure()) return;
    }
    // Records moved in turn take new numbers: each key in place or, where
    // the new number no longer sorts there, refused for a delete and an
    // insert (answer 3).
    for (std::size_t i = 0; i < values.size(); ++i) {
      const uint32_t v = values[i];
      const uint32_t moved = i % 3 == 0 ? uint32_t(i + 1 + kKeys) : uint32_t(kKeys * 2 - i);
      both(
          [&](TBmxBTree& t, std::vector<uint8_t>&) {
            const int16_t r = t.ReplaceKey(key(v, uint32_t(i + 1)).data(), key(v, moved).data());
            if (r != 3) return r;
            if (t.DeleteKey(key(v, uint32_t(i + 1)).data()) != 0) return int16_t(-1);
            return t.InsertKey(key(v, moved).data()) == 0 ? int16_t(3) : int16_t(-2);
          },
          "renumber " + std::to_string(v));
      both([&](TBmxBTree& t, std::vector<uint8_t>& out) { return t.FindKey(key(v, moved).data(), out.data()); },
           "find renumbered " + std::to_string(v));
      if (HasFatalFailure()) return;
    }
    a.Flush();
    const Shape shape = ShapeOf(a, 4, true);
    EXPECT_EQ(shape.Error, "");
    EXPECT_EQ(shape.Keys.size(), values.size());
    EXPECT_EQ(FileBytes(fast), FileBytes(slow));
    // Deletes of two keys in three, in the case's order (for the ordered
    // ones the key mostly lies in the leaf the delete before left), each
    // after a delete of a key that is not there (a record number no key
    // holds, with its value, a value between two or one beyond all).
    // Leaves underflow, borrow and merge on the way.
    std::size_t left = values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i % 3 == 1) continue;
      const uint32_t v = values[i];
      const uint32_t moved = i % 3 == 0 ? uint32_t(i + 1 + kKeys) : uint32_t(kKeys * 2 - i);
      const uint32_t absent[] = {v, v + 1, 3 * kKeys * 2};
      const uint32_t nobody = uint32_t(3 * kKeys + i);
      both([&](TBmxBTree& t, std::vector<uint8_t>&) { return t.DeleteKey(key(absent[i % 3], nobody).data()); },
           "delete absent " + std::to_string(absent[i % 3]));
      both([&](TBmxBTree& t, std::vector<uint8_t>&) { return t.DeleteKey(key(v, moved).data()); },
           "delete " + std::to_string(v));
      if (HasFatalFailure()) return;
      --left;
    }
    a.Flush();
    const Shape after = ShapeOf(a, 4, true);
    EXPECT_EQ(after.Error, "");
    EXPECT_EQ(after.Keys.size(), left);
    EXPECT_EQ(FileBytes(fast), FileBytes(slow));
  }
}

// A renumbering told that its key lies elsewhere searches from the root at
// once: it must answer, and leave the file, as the one that tries the leaf
// the last search left first, wherever that search stood.
TEST_F(BTreeTest, ARenumberingFromTheRootAnswersAsOneFromTheLastLeaf) {
  constexpr int32_t kKeys = 600;
  const auto key = [](uint32_t value, uint32_t record) {
    std::vector<uint8_t> k = Key(value, 8);
    for (int i = 0; i < 4; ++i) k[size_t(4 + i)] = uint8_t(record >> (8 * (3 - i)));
    return k;
  };
  TBmxBTree& near = NewTree(4, 256, 8, "near.ind");  // m = 10: height 3 to 4
  TBmxBTree& root = NewTree(4, 256, 8, "root.ind");
  // Values 0, 3, 6, ... each twice (records i and i + kKeys), inserted in
  // a shuffled order so that the tree has inner keys of every kind.
  std::vector<uint32_t> order(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) order[size_t(i)] = uint32_t(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (const uint32_t i : order)
    for (TBmxBTree* t : {&near, &root}) {
      ASSERT_EQ(t->InsertKey(key(3 * (i / 2), i + 1).data()), 0);
    }
  std::vector<uint8_t> out(8);
  std::map<int16_t, int32_t> answers;
  // Where the search before the renumbering stands, as a distance in
  // values from the key renumbered, and the record number it takes.
  struct Case {
    const char* What;
    int32_t SearchOffset;
    std::function<uint32_t(uint32_t)> NewRecord;
  } cases[] = {
      {"search on the key, number keeps the place", 0, [](uint32_t r) { return r + 5 * kKeys; }},
      {"search on the key, number sorts before its equal", 0, [](uint32_t) { return 0u; }},
      {"search on a neighbour", 3, [](uint32_t r) { return r + 6 * kKeys; }},
      {"search far away", 900, [](uint32_t r) { return r + 7 * kKeys; }},
      {"no search since the last change", -1, [](uint32_t r) { return r + 8 * kKeys; }},
  };
  std::vector<uint32_t> records(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) records[size_t(i)] = uint32_t(i + 1);
  for (int32_t i = 0; i < kKeys; i += 7) {
    const Case& c = cases[size_t(i / 7) % std::size(cases)];
    SCOPED_TRACE(std::string(c.What) + ", item " + std::to_string(i));
    const uint32_t value = 3 * uint32_t(i / 2);
    const std::vector<uint8_t> old = key(value, records[size_t(i)]);
    const uint32_t record = c.NewRecord(records[size_t(i)]);
    const std::vector<uint8_t> moved = key(value, record);
    int16_t answer[2];
    for (const bool fromPath : {true, false}) {
      TBmxBTree& t = fromPath ? near : root;
      if (c.SearchOffset >= 0) t.FindKey(key(value + uint32_t(c.SearchOffset), 0).data(), out.data());
      const int16_t r = t.ReplaceKey(old.data(), moved.data(), fromPath);
      answer[fromPath] = r;
      if (r == 3) {
        ASSERT_EQ(t.DeleteKey(old.data()), 0);
        ASSERT_EQ(t.InsertKey(moved.data()), 0);
      }
      ASSERT_EQ(t.ReplaceKey(old.data(), moved.data(), fromPath), 1) << "the old key is gone";
    }
    ASSERT_EQ(answer[0], answer[1]);
    ++answers[answer[0]];
    records[size_t(i)] = record;
  }
  // Both ways of renumbering ran.
  EXPECT_GT(answers[0], 0);
  EXPECT_GT(answers[3], 0);
  near.Flush();
  root.Flush();
  EXPECT_EQ(ShapeOf(root, 4, true).Error, "");
  EXPECT_EQ(FileBytes("near.ind"), FileBytes("root.ind"));
}

// A delete right after the lookup of its record's value (record number 0,
// which stops just before the value's first key) takes the key next to
// where the lookup stopped. Whatever the lookup found, wherever it stopped
// and whatever ran in between, every answer and the file must be those of
// a tree that takes the same deletes without the lookups.
TEST_F(BTreeTest, ADeleteAfterTheLookupOfItsValueLeavesWhatADeleteAloneLeaves) {
  constexpr uint32_t kValues = 500;
  const auto key = [](uint32_t value, uint32_t record) {
    std::vector<uint8_t> k = Key(value, 8);
    for (int i = 0; i < 4; ++i) k[size_t(4 + i)] = uint8_t(record >> (8 * (3 - i)));
    return k;
  };
  TBmxBTree& looked = NewTree(4, 256, 8, "looked.ind");  // m = 10: height 3 to 4
  TBmxBTree& alone = NewTree(4, 256, 8, "alone.ind");
  // Every value twice (records v + 1 and v + 1 + kValues), in a shuffled
  // order, so that keys stand first, last and inside leaves and pages.
  std::vector<uint32_t> values(kValues);
  for (uint32_t v = 0; v < kValues; ++v) values[v] = v;
  std::shuffle(values.begin(), values.end(), std::mt19937(23));
  for (const uint32_t v : values)
    for (TBmxBTree* t : {&looked, &alone}) {
      ASSERT_EQ(t->InsertKey(key(v, v + 1).data()), 0);
      ASSERT_EQ(t->InsertKey(key(v, v + 1 + kValues).data()), 0);
    }
  struct Case {
    const char* What;
    uint32_t Probe;      // the record number of the lookup
    int32_t ProbeShift;  // the value looked up, from the deleted one
    bool InsertBetween;  // another key goes in between
    bool Absent;         // the key deleted is not there
  } cases[] = {
      {"lookup of the value, first key", 0, 0, false, false},
      {"lookup of the value, second key", 0, 0, false, false},
      {"lookup of the key itself", 1, 0, false, false},
      {"lookup of another value", 0, 7, false, false},
      {"an insert in between", 0, 0, true, false},
      {"an absent key after its lookup", 0, 0, false, true},
  };
  std::vector<uint8_t> out(8);
  std::map<int16_t, int32_t> answers;
  for (uint32_t step = 0; step < kValues; ++step) {
    const Case& c = cases[step % std::size(cases)];
    SCOPED_TRACE(std::string(c.What) + ", step " + std::to_string(step));
    const uint32_t v = values[step];
    const bool second = std::string(c.What).find("second") != std::string::npos;
    const uint32_t record = c.Absent ? 3 * kValues : second ? v + 1 + kValues : v + 1;
    const std::vector<uint8_t> deleted = key(v, record);
    const std::vector<uint8_t> probe = c.Probe == 0 ? key(v + uint32_t(c.ProbeShift), 0) : deleted;
    looked.FindKey(probe.data(), out.data());
    int16_t answer[2];
    for (TBmxBTree* t : {&looked, &alone}) {
      if (c.InsertBetween) ASSERT_EQ(t->InsertKey(key(v, 2 * kValues + step).data()), 0);
      answer[t == &alone] = t->DeleteKey(deleted.data());
    }
    ASSERT_EQ(answer[0], answer[1]);
    ++answers[answer[0]];
  }
  EXPECT_GT(answers[0], 0);
  EXPECT_GT(answers[1], 0);
  for (TBmxBTree* t : {&looked, &alone}) {
    int32_t count = 0, errors = 0;
    t->Check(count, errors);
    EXPECT_EQ(errors, 0);
    t->Flush();
  }
  EXPECT_EQ(FileBytes("looked.ind"), FileBytes("alone.ind"));
}

// Deletes and renumberings whose searches compare a text at the key's
// front by themselves must answer, and leave the file, as those that ask
// the owner's function for every comparison. Keys are laid out as an
// index's: the record number at 0, the text's length byte at 4 and up to
// ten characters, a null flag at 15. The owner's order weighs a caret and
// the characters from 127 on below every other character, and a small
// letter as its capital, so that a tree that decided such a pair itself
// would put keys out of place. Texts equal but for case, equal texts and
// nulls leave ties to the record number.
TEST_F(BTreeTest, ChangesThatCompareTheLeadingTextAnswerAsTheOwnersOrder) {
  struct Case {
    const char* What;
    bool Descending;
    bool NullsFirst;  // a null decides before the text; else only between equal texts
    int32_t Room;     // the length byte and the characters
    int32_t Stem;     // characters every text starts with, one of three stems
  } cases[] = {
      {"ascending, nulls first", false, true, 11, 0},
      {"descending, nulls first", true, true, 11, 0},
      {"ascending, nulls between equal texts", false, false, 11, 0},
      // Long texts that part after a shared stem: at, before and after
      // every eighth character, and in the last one the room holds.
      {"long texts parting after seven characters", false, true, 28, 7},
      {"long texts parting after eight characters, descending", true, true, 28, 8},
      {"long texts parting after fifteen characters", false, false, 28, 15},
      {"long texts parting after sixteen characters", false, true, 28, 16},
      {"long texts parting at the end of the room", true, false, 28, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const int32_t kRoom = c.Room, kFlag = 4 + c.Room, kKeyLength = 5 + c.Room;
    int64_t calls[2] = {0, 0};
    const auto weight = [](uint8_t ch) -> int32_t {
      if (ch == '^') return 0;
      if (ch >= 127) return 1 + (ch - 127);
      return 200 + (ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    };
    const auto order = [&, c](int side) {
      return [&, c, side](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
        ++calls[side];
        int32_t result = 0;
        const int32_t fa = a[kFlag], fb = b[kFlag];
        if (c.NullsFirst && (fa == 0 || fb == 0)) {
          result = (fa > fb) - (fa < fb);
        } else {
          const int32_t la = std::min<int32_t>(a[4], kRoom - 1), lb = std::min<int32_t>(b[4], kRoom - 1);
          for (int32_t i = 0; i < std::min(la, lb) && result == 0; ++i)
            result = (weight(a[5 + i]) > weight(b[5 + i])) - (weight(a[5 + i]) < weight(b[5 + i]));
          if (result == 0) result = (la > lb) - (la < lb);
          if (result == 0) result = std::memcmp(a + 5, b + 5, size_t(la));
          if (result == 0) result = (fa > fb) - (fa < fb);
          result = (result > 0) - (result < 0);
        }
        if (c.Descending) result = -result;
        if (result != 0) return result < 0;
        flag = false;
        int32_t ra, rb;
        std::memcpy(&ra, a, 4);
        std::memcpy(&rb, b, 4);
        return ra < rb;
      };
    };
    const std::string suffix = std::string(c.Descending ? "d" : "a") + (c.NullsFirst ? "n" : "e") +
                               std::to_string(c.Room) + "-" + std::to_string(c.Stem);
    const std::string names[2] = {"lead" + suffix, "call" + suffix};
    TBmxBTree* trees[2];
    for (int side = 0; side < 2; ++side) {
      // m = 6: height 3 to 4.
      trees[side] = &NewTree(4, kKeyLength > 16 ? 512 : 256, kKeyLength, names[side] + ".ind");
      trees[side]->SetCompareFunc(nullptr, order(side));
    }
    // Texts over letters of both cases, a caret, characters from 127 on and
    // an underscore: many share their first characters or differ in case
    // alone; every fifteenth is a null.
    const char alphabet[] = {'a', 'A', 'b', 'B', 'c', '^', '_', char(0xC4), char(0x7F), 'Z'};
    std::mt19937 random(17);
    const auto key = [&](uint32_t record) {
      std::vector<uint8_t> k(size_t(kKeyLength), 0);
      std::memcpy(k.data(), &record, 4);
      std::mt19937 text(record % 700);  // records 700 apart share their text
      // A stem of letters in either case, the same for a third of the texts
      // but for the case of one letter.
      const uint32_t stem = c.Stem > 0 ? text() % 3 : 0;
      const int32_t length = c.Stem + int32_t(text() % uint32_t(kRoom - c.Stem));
      k[4] = uint8_t(length);
      for (int32_t i = 0; i < length; ++i)
        k[size_t(5 + i)] = uint8_t(i < c.Stem ? (i == int32_t(stem) * 2 ? 'k' : 'K') + (i % 3)
                                              : alphabet[text() % std::size(alphabet)]);
      k[size_t(kFlag)] = record % 15 == 0 ? 0 : 1;
      return k;
    };
    constexpr uint32_t kRecords = 1500;
    std::vector<uint32_t> records(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) records[i] = i + 1;
    std::shuffle(records.begin(), records.end(), random);
    for (const uint32_t r : records)
      for (TBmxBTree* t : trees) ASSERT_EQ(t->InsertKey(key(r).data()), 0);
    calls[0] = calls[1] = 0;
    std::vector<std::vector<uint8_t>> keys(kRecords + 1);  // per record number, its key
    for (uint32_t r = 1; r <= kRecords; ++r) keys[r] = key(r);
    TBmxBTree::TTextLead lead;
    lead.Active = true;
    lead.Descending = c.Descending;
    lead.Offset = 4;
    lead.Room = kRoom;
    lead.FlagOffset = c.NullsFirst ? kFlag : -1;
    // Equal texts: the record number decides where no flag comes between.
    lead.TieOffset = c.NullsFirst ? 0 : -1;
    // As a table deletes: the record's key goes, the last record's key
    // takes the deleted number (in place, or out and in again); now and
    // then a key that is not there.
    std::map<int16_t, int32_t> answers;
    uint32_t last = kRecords;
    for (int32_t step = 0; step < 700; ++step) {
      const uint32_t gone = 1 + uint32_t(random() % last);
      const bool absent = step % 50 == 7;
      const std::vector<uint8_t> deleted = absent ? key(kRecords + 1 + gone) : keys[gone];
      const std::vector<uint8_t> moved = keys[last];
      std::vector<uint8_t> renumbered = moved;
      std::memcpy(renumbered.data(), &gone, 4);
      int16_t answer[2][3];
      for (int side = 0; side < 2; ++side) {
        TBmxBTree& t = *trees[side];
        if (side == 0) t.SetTextLead(lead);
        answer[side][0] = t.DeleteKey(deleted.data());
        answer[side][1] = answer[side][2] = -1;
        if (!absent && gone != last) {
          answer[side][1] = t.ReplaceKey(moved.data(), renumbered.data(), step % 3 != 0);
          if (answer[side][1] == 3) answer[side][2] = t.DeleteKey(moved.data());
        }
        if (side == 0) t.SetTextLead({});
        if (answer[side][2] == 0) ASSERT_EQ(t.InsertKey(renumbered.data()), 0);
      }
      ASSERT_EQ(std::vector<int16_t>(answer[0], answer[0] + 3), std::vector<int16_t>(answer[1], answer[1] + 3))
          << "step " << step;
      ++answers[answer[0][0]];
      ++answers[answer[0][1]];
      if (absent) continue;
      keys[gone] = renumbered;
      --last;
    }
    // Deletes that found their key and missed it, renumberings in place and
    // elsewhere all ran.
    EXPECT_GT(answers[0], 0);
    EXPECT_GT(answers[1], 0);
    EXPECT_GT(answers[3], 0);
    // The leading text spared the owner's function comparisons (the
    // texts here often leave the order to it).
    EXPECT_LT(calls[0], calls[1]);
    for (TBmxBTree* t : trees) {
      int32_t count = 0, errors = 0;
      t->Check(count, errors);
      EXPECT_EQ(t->GetStatus(), 0);
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(count, int32_t(last));
      t->Flush();
    }
    EXPECT_EQ(FileBytes(names[0] + ".ind"), FileBytes(names[1] + ".ind"));
  }
}

// Lookups, inserts, deletes and renumberings whose searches weigh by
// themselves the characters where two texts part must find what the
// collation finds. The
// owner's order here is the collation over whole texts (a null first where
// nulls decide, the record number between texts it holds equal), with no
// shortcut of its own. The texts mix letters of both cases, folded letters
// in either case, a sharp s beside "ss", carets, trailing blanks, empty
// texts and long texts sharing their first characters, and many are held
// by several records. Every answer must be the one the list of records
// gives and the same with and without the lead, on trees closed and opened
// again now and then; both files must end byte for byte alike, their keys
// in the collation's order.
TEST_F(BTreeTest, TextKeySearchesFindWhatTheCollationFinds) {
  struct Case {
    const char* What;
    int32_t Room;  // the length byte and the characters
    bool Descending;
    bool NullsFirst;  // a null decides before the text; else only between equal texts
  } cases[] = {
      {"seven characters, ascending", 8, false, true},
      {"seven characters, descending, nulls between equal texts", 8, true, false},
      {"eight characters", 9, false, true},
      {"twenty-four characters, ascending", 25, false, true},
      {"twenty-four characters, descending", 25, true, true},
      {"twenty-four characters, nulls between equal texts", 25, false, false},
  };
  int32_t caseNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const int32_t kRoom = c.Room, kFlag = 4 + c.Room, kKeyLength = 5 + c.Room;
    const auto order = [c, kRoom, kFlag](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
      int32_t result = 0;
      const int32_t fa = a[kFlag], fb = b[kFlag];
      if (c.NullsFirst && (fa == 0 || fb == 0)) {
        result = (fa > fb) - (fa < fb);
      } else {
        const int32_t la = std::min<int32_t>(a[4], kRoom - 1), lb = std::min<int32_t>(b[4], kRoom - 1);
        result = StrCmpL(reinterpret_cast<const char*>(a + 5), reinterpret_cast<const char*>(b + 5), la, lb, 0);
        if (result == 0) result = (fa > fb) - (fa < fb);
        result = (result > 0) - (result < 0);
      }
      if (c.Descending) result = -result;
      if (result != 0) return result < 0;
      flag = false;
      return int32_t(U32(a)) < int32_t(U32(b));
    };
    // A pool of texts: stems that collate alike or nearly so, cut to the
    // room, with tails over an alphabet of both cases, folded letters, a
    // sharp s, a caret, blanks and the characters around 127.
    const std::string stems[] = {"Strasse", "Strasse", "STRASSE", "Stra\xDF" "e", "Stra\xDF" "enbahnhaltestelle",
                                 "Strassenbahnhaltestelle", "\xC4rger", "\xE4rger", "Aerger", "", "^", "  "};
    const char alphabet[] = {'a', 'A', 'b', 'B', 's', 'S', 'z', 'Z', '0', ' ', '^', '~', '\x7F',
                             '\xDF', '\xE4', '\xC4', '\xF6', '\xD6'};
    std::mt19937 random(1234 + caseNo);
    std::vector<std::string> pool;
    while (pool.size() < 300) {
      std::string text = random() % 4 == 0 ? std::string() : stems[random() % std::size(stems)];
      const uint32_t tail = random() % 5;
      for (uint32_t i = 0; i < tail; ++i) text += alphabet[random() % std::size(alphabet)];
      if (random() % 6 == 0) text += random() % 2 ? " " : "  ";
      text.resize(std::min<size_t>(text.size(), size_t(kRoom - 1)));
      pool.push_back(text);
    }
    // The key of a record holding pool text `text`: every seventeenth a null.
    const auto key = [&](uint32_t record, uint32_t text) {
      std::vector<uint8_t> k(size_t(kKeyLength), 0);
      Put32(k.data(), record);
      const std::string& t = pool[text % pool.size()];
      k[4] = uint8_t(t.size());
      std::memcpy(k.data() + 5, t.data(), t.size());
      k[size_t(kFlag)] = text % 17 == 3 ? 0 : 1;
      return k;
    };
    TBmxBTree::TTextLead lead;
    lead.Active = true;
    lead.Descending = c.Descending;
    lead.Offset = 4;
    lead.Room = kRoom;
    lead.FlagOffset = c.NullsFirst ? kFlag : -1;
    lead.TieOffset = c.NullsFirst ? 0 : -1;
    const std::string names[2] = {"lead" + std::to_string(caseNo) + ".ind", "call" + std::to_string(caseNo) + ".ind"};
    ++caseNo;
    TBmxBTree* trees[2];
    for (int side = 0; side < 2; ++side) {
      // m = 6 or 7: height 3 to 4 with the keys below.
      trees[side] = &NewTree(4, kKeyLength > 16 ? 512 : 256, kKeyLength, names[side]);
      trees[side]->SetCompareFunc(nullptr, order);
    }
    constexpr uint32_t kRecords = 1500;
    std::vector<uint32_t> textOf(kRecords + 1);  // per record number, its pool text
    std::vector<uint32_t> shuffled(kRecords);
    for (uint32_t r = 1; r <= kRecords; ++r) {
      textOf[r] = random();
      shuffled[r - 1] = r;
    }
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    trees[0]->SetTextLead(lead);
    for (const uint32_t r : shuffled)
      for (TBmxBTree* t : trees) ASSERT_EQ(t->InsertKey(key(r, textOf[r]).data()), 0);
    trees[0]->SetTextLead({});
    std::map<int16_t, int32_t> answers;
    uint32_t last = kRecords;
    for (int32_t step = 0; step < 900; ++step) {
      if (step % 150 == 149) {
        for (int side = 0; side < 2; ++side) {
          trees[side]->Flush();
          trees[side]->Close();
          ASSERT_EQ(trees[side]->Open(Name(names[side]), false, false, nullptr), 0);
          trees[side]->SetCompareFunc(nullptr, order);
        }
      }
      // The record's key goes and the last record's key takes its number;
      // now and then a key that is not there: a record's text under a
      // number no record has, or the record's text with a letter no text
      // holds added (or put in place of its last character), where it is
      // not a null (whose text counts for nothing where nulls decide).
      const uint32_t gone = 1 + uint32_t(random() % last);
      const bool absent = step % 40 == 7 || step % 40 == 23;
      const bool otherText = step % 40 == 23 && key(gone, textOf[gone])[size_t(kFlag)] != 0;
      std::vector<uint8_t> deleted = key(absent && !otherText ? kRecords + 1 + gone : gone, textOf[gone]);
      if (otherText) {
        const int32_t length = deleted[4];
        if (length < kRoom - 1) deleted[4] = uint8_t(length + 1);
        deleted[size_t(5 + std::min(length, kRoom - 2))] = 'q';
      }
      const std::vector<uint8_t> moved = key(last, textOf[last]);
      const std::vector<uint8_t> renumbered = key(gone, textOf[last]);
      const bool renumbers = !absent && gone != last;
      const bool together = step % 3 == 0;
      // A lookup of the smallest key not below the record's text (under
      // record number 0, as a search by value asks) and of the key itself.
      std::vector<uint8_t> found[2][2];
      int16_t foundAnswer[2][2];
      const std::vector<uint8_t> byValue = key(0, textOf[gone]);
      int16_t answer[2][3];
      for (int side = 0; side < 2; ++side) {
        TBmxBTree& t = *trees[side];
        if (side == 0) t.SetTextLead(lead);
        for (int which = 0; which < 2; ++which) {
          found[side][which].assign(size_t(kKeyLength), 0);
          foundAnswer[side][which] = t.FindKey((which == 0 ? byValue : deleted).data(), found[side][which].data());
        }
        answer[side][1] = answer[side][2] = -1;
        if (renumbers && together) {
          answer[side][1] = t.DeleteAndReplaceKey(deleted.data(), moved.data(), renumbered.data(), answer[side][0]);
        } else {
          answer[side][0] = t.DeleteKey(deleted.data());
          if (renumbers) answer[side][1] = t.ReplaceKey(moved.data(), renumbered.data(), step % 2 == 0);
        }
        if (answer[side][1] == 3) answer[side][2] = t.DeleteKey(moved.data());
        if (answer[side][2] == 0) ASSERT_EQ(t.InsertKey(renumbered.data()), 0);
        if (side == 0) t.SetTextLead({});
      }
      for (int which = 0; which < 2; ++which) {
        ASSERT_EQ(foundAnswer[0][which], foundAnswer[1][which]) << "step " << step;
        ASSERT_EQ(found[0][which], found[1][which]) << "step " << step;
      }
      // The record's own key is found where it is there.
      if (!absent) ASSERT_EQ(found[0][1], deleted) << "step " << step;
      ASSERT_EQ(std::vector<int16_t>(answer[0], answer[0] + 3), std::vector<int16_t>(answer[1], answer[1] + 3))
          << "step " << step;
      // A key is there exactly when its record holds it.
      ASSERT_EQ(answer[0][0], absent ? 1 : 0) << "step " << step;
      if (answer[0][1] == 3) ASSERT_EQ(answer[0][2], 0) << "step " << step;
      ++answers[answer[0][1]];
      if (absent) continue;
      textOf[gone] = textOf[last];
      --last;
    }
    // Renumberings in place and elsewhere both ran.
    EXPECT_GT(answers[0], 0);
    EXPECT_GT(answers[3], 0);
    for (int side = 0; side < 2; ++side) {
      TBmxBTree& t = *trees[side];
      int32_t count = 0, errors = 0;
      t.Check(count, errors);
      EXPECT_EQ(t.GetStatus(), 0);
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(count, int32_t(last));
      // The keys in the collation's order, one for every record.
      std::vector<uint8_t> before;
      std::vector<bool> seen(last + 1, false);
      bool flag = true;
      std::vector<uint8_t> first(static_cast<size_t>(kKeyLength));
      ASSERT_EQ(t.FirstKey(first.data()), 0);
      ASSERT_EQ(t.WalkKeys(first.data(), false,
                           [&](const uint8_t* k) {
                             const uint32_t record = U32(k);
                             EXPECT_TRUE(record >= 1 && record <= last && !seen[record]) << record;
                             if (record >= 1 && record <= last) seen[record] = true;
                             EXPECT_EQ(std::vector<uint8_t>(k, k + kKeyLength), key(record, textOf[record]));
                             if (!before.empty()) EXPECT_TRUE(order(before.data(), k, nullptr, flag));
                             before.assign(k, k + kKeyLength);
                             return true;
                           }),
                0);
      EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), int64_t(last));
      t.Flush();
    }
    EXPECT_EQ(FileBytes(names[0]), FileBytes(names[1]));
  }
}

// A record's delete moves the table's last record into its number: the
// deleted key goes and the last record's key takes the deleted number. Done
// in one operation, the answers and the file must be those of the delete
// and the renumbering as two operations on a tree reopened for each, which
// shares nothing with the operation before it. Keys are laid out as an
// index's: the record number at 0, then a value (a 32-bit integer, or a
// length byte and up to ten characters) and a null flag.
TEST_F(BTreeTest, ADeleteThatRenumbersInOneGoLeavesWhatTheTwoOperationsLeave) {
  struct Case {
    const char* What;
    bool Text;
    bool Descending;
    bool NullsFirst;   // a null decides before the value; else only between equal values
    uint32_t Values;   // distinct values: fewer give more ties
  } cases[] = {
      {"integers, ascending", false, false, true, 100000},
      {"integers, descending, many ties", false, true, true, 40},
      {"integers, nulls between equal values", false, false, false, 300},
      {"texts, ascending", true, false, true, 700},
      {"texts, descending, many ties", true, true, true, 30},
      {"texts, nulls between equal texts", true, false, false, 700},
  };
  const auto weight = [](uint8_t ch) -> int32_t {
    if (ch == '^') return 0;
    if (ch >= 127) return 1 + (ch - 127);
    return 200 + (ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  };
  int32_t caseNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const int32_t kRoom = 11;
    const int32_t kFlag = c.Text ? 4 + kRoom : 8;
    const int32_t kKeyLength = kFlag + 1;
    const auto order = [&, c](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
      int32_t result = 0;
      const int32_t fa = a[kFlag], fb = b[kFlag];
      if (c.NullsFirst && (fa == 0 || fb == 0)) {
        result = (fa > fb) - (fa < fb);
      } else {
        if (c.Text) {
          const int32_t la = std::min<int32_t>(a[4], kRoom - 1), lb = std::min<int32_t>(b[4], kRoom - 1);
          for (int32_t i = 0; i < std::min(la, lb) && result == 0; ++i)
            result = (weight(a[5 + i]) > weight(b[5 + i])) - (weight(a[5 + i]) < weight(b[5 + i]));
          if (result == 0) result = (la > lb) - (la < lb);
          if (result == 0) result = std::memcmp(a + 5, b + 5, size_t(la));
        } else {
          int32_t va, vb;
          std::memcpy(&va, a + 4, 4);
          std::memcpy(&vb, b + 4, 4);
          result = (va > vb) - (va < vb);
        }
        if (result == 0) result = (fa > fb) - (fa < fb);
        result = (result > 0) - (result < 0);
      }
      if (c.Descending) result = -result;
      if (result != 0) return result < 0;
      flag = false;
      int32_t ra, rb;
      std::memcpy(&ra, a, 4);
      std::memcpy(&rb, b, 4);
      return ra < rb;
    };
    // The orders an index sets for its operations: an integer compared in
    // the search loop, or the text's lead.
    TBmxBTree::TInlineOrder inlineOrder;
    TBmxBTree::TTextLead lead;
    if (c.Text) {
      lead.Active = true;
      lead.Descending = c.Descending;
      lead.Offset = 4;
      lead.Room = kRoom;
      lead.FlagOffset = c.NullsFirst ? kFlag : -1;
      lead.TieOffset = c.NullsFirst ? 0 : -1;
    } else {
      inlineOrder.Kind = TBmxBTree::TInlineOrder::Int32;
      inlineOrder.Descending = c.Descending;
      inlineOrder.FlagOffset = kFlag;
      inlineOrder.NullsByFlag = c.NullsFirst;
      inlineOrder.ValueOffset = 4;
      inlineOrder.TieOffset = 0;
    }
    const char alphabet[] = {'a', 'A', 'b', 'B', 'c', '^', '_', char(0xC4), char(0x7F), 'Z'};
    // The value of a record: records `Values` apart share it; every
    // thirteenth is a null.
    const auto key = [&](uint32_t record, uint32_t valueOf) {
      std::vector<uint8_t> k(size_t(kKeyLength), 0);
      std::memcpy(k.data(), &record, 4);
      const uint32_t v = valueOf % c.Values;
      if (c.Text) {
        std::mt19937 text(v);
        const int32_t length = int32_t(text() % uint32_t(kRoom));
        k[4] = uint8_t(length);
        for (int32_t i = 0; i < length; ++i) k[size_t(5 + i)] = uint8_t(alphabet[text() % std::size(alphabet)]);
      } else {
        const int32_t value = int32_t(v * 2654435761u % 1000003u) - 500000;
        std::memcpy(k.data() + 4, &value, 4);
      }
      k[size_t(kFlag)] = valueOf % 13 == 5 ? 0 : 1;
      return k;
    };
    const std::string names[2] = {"once" + std::to_string(caseNo) + ".ind", "twice" + std::to_string(caseNo) + ".ind"};
    ++caseNo;
    TBmxBTree* trees[2];
    for (int side = 0; side < 2; ++side) {
      // m = 6 to 10: height 3 to 4 with the keys below.
      trees[side] = &NewTree(4, 256, kKeyLength, names[side]);
      trees[side]->SetCompareFunc(nullptr, order);
    }
    constexpr uint32_t kRecords = 1200;
    std::mt19937 random(caseNo * 101);
    std::vector<uint32_t> shuffled(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) shuffled[i] = i + 1;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // Per record number, the record standing there (its value).
    std::vector<uint32_t> valueAt(kRecords + 1);
    for (uint32_t r = 1; r <= kRecords; ++r) valueAt[r] = r;
    for (const uint32_t r : shuffled)
      for (TBmxBTree* t : trees) ASSERT_EQ(t->InsertKey(key(r, r).data()), 0);
    const auto operation = [&](int side, auto&& run) {
      TBmxBTree& t = *trees[side];
      t.SetInlineOrder(inlineOrder);
      if (c.Text) t.SetTextLead(lead);
      const auto result = run(t);
      t.SetTextLead({});
      t.SetInlineOrder({});
      return result;
    };
    const auto reopen = [&](TBmxBTree& t, const std::string& name) {
      t.Flush();
      t.Close();
      ASSERT_EQ(t.Open(Name(name), false, false, nullptr), 0);
    };
    enum TPick { pkRandom, pkLast, pkJustMoved, pkSameValueAsLast, pkNeighbourOfLast, pkAbsent };
    const TPick picks[] = {pkRandom, pkSameValueAsLast, pkJustMoved, pkRandom, pkNeighbourOfLast, pkLast, pkAbsent};
    std::map<int16_t, int32_t> answers;
    uint32_t last = kRecords, justMoved = 0;
    for (int32_t step = 0; last > 1; ++step) {
      const TPick pick = picks[size_t(step) % std::size(picks)];
      uint32_t gone = 1 + uint32_t(random() % last);
      if (pick == pkLast) gone = last;
      if (pick == pkJustMoved && justMoved >= 1 && justMoved < last) gone = justMoved;
      // A record of the last one's value, or of a value next to it: their
      // keys mostly share its leaf.
      if (pick == pkSameValueAsLast || pick == pkNeighbourOfLast) {
        const uint32_t wanted = (valueAt[last] + (pick == pkNeighbourOfLast ? 1 : 0)) % c.Values;
        for (uint32_t r = last - 1; r >= 1; --r)
          if (valueAt[r] % c.Values == wanted) {
            gone = r;
            break;
          }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ", record " + std::to_string(gone) + " of " +
                   std::to_string(last));
      const bool absent = pick == pkAbsent;
      const std::vector<uint8_t> deleted = absent ? key(kRecords + 1 + gone, valueAt[gone]) : key(gone, valueAt[gone]);
      const std::vector<uint8_t> moved = key(last, valueAt[last]);
      // A key that is not there leaves the records where they are: the
      // last one's key is renumbered to its own number.
      const std::vector<uint8_t> renumbered = absent ? moved : key(gone, valueAt[last]);
      const bool moves = gone != last;
      int16_t answer[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
      // In one go, on the tree kept open throughout.
      answer[0][1] = operation(0, [&](TBmxBTree& t) {
        if (!moves) return answer[0][0] = t.DeleteKey(deleted.data());
        return t.DeleteAndReplaceKey(deleted.data(), moved.data(), renumbered.data(), answer[0][0]);
      });
      if (!moves) answer[0][1] = -1;
      // As two operations, each on the tree opened again.
      reopen(*trees[1], names[1]);
      answer[1][0] = operation(1, [&](TBmxBTree& t) { return t.DeleteKey(deleted.data()); });
      if (moves) {
        reopen(*trees[1], names[1]);
        answer[1][1] = operation(1, [&](TBmxBTree& t) { return t.ReplaceKey(moved.data(), renumbered.data()); });
      }
      for (int side = 0; side < 2; ++side) {
        // Where the new number does not keep the key's place: out and in.
        if (answer[side][1] == 3)
          answer[side][2] = operation(side, [&](TBmxBTree& t) { return t.DeleteKey(moved.data()); });
        if (answer[side][1] == 3 || answer[side][1] == 1)
          ASSERT_EQ(operation(side, [&](TBmxBTree& t) { return t.InsertKey(renumbered.data()); }), 0);
      }
      ASSERT_EQ(std::vector<int16_t>(answer[0], answer[0] + 3), std::vector<int16_t>(answer[1], answer[1] + 3));
      ++answers[answer[0][0]];
      ++answers[answer[0][1]];
      if (absent) continue;
      justMoved = moves ? gone : 0;
      valueAt[gone] = valueAt[last];
      --last;
      if (step % 97 == 0 || last == 1) {
        trees[0]->Flush();
        trees[1]->Flush();
        ASSERT_EQ(FileBytes(names[0]), FileBytes(names[1]));
      }
    }
    // Deletes that found their key and missed it, renumberings in place
    // and elsewhere all ran.
    EXPECT_GT(answers[0], 0);
    EXPECT_GT(answers[1], 0);
    EXPECT_GT(answers[3], 0);
    for (TBmxBTree* t : trees) {
      int32_t count = 0, errors = 0;
      t->Check(count, errors);
      EXPECT_EQ(t->GetStatus(), 0);
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(count, 1);
    }
  }
}

// A unique check searches for the value with record number 0 just before
// the value's key goes in; the insert then takes the gap the search left,
// where nothing ran and nothing changed in between. Keys are laid out as an
// index's: the record number at 0, the value at 4, both 32-bit. Every
// insert must answer, leave the compare flag and, at the end, the file as
// a tree that takes the same inserts without the searches before them.
TEST_F(BTreeTest, AnInsertAfterTheSearchOfItsValueLeavesWhatAnInsertAloneLeaves) {
  constexpr int32_t kKeys = 900;
  struct Step {
    int32_t Value;
    int32_t Record;
    // What runs between the search and the insert: nothing, another
    // insert, a delete of the key inserted before, or a flush.
    enum { Nothing, Insert, Delete, Flush } Between = Nothing;
  };
  const auto runOf = [](const std::function<int32_t(int32_t)>& value) {
    std::vector<Step> v;
    for (int32_t i = 0; i < kKeys; ++i) v.push_back({value(i), i + 1});
    return v;
  };
  std::vector<int32_t> shuffled(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) shuffled[std::size_t(i)] = i * 7 - 3000;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  struct Case {
    const char* Name;
    bool Inline;
    bool Descending;
    std::vector<Step> Steps;
  } cases[] = {
      // Splits of the leaf the search stood on every m inserts.
      {"ascending", false, false, runOf([](int32_t i) { return i; })},
      {"ascending, inline order", true, false, runOf([](int32_t i) { return i; })},
      {"descending", false, false, runOf([](int32_t i) { return kKeys - i; })},
      {"descending order, ascending values", true, true, runOf([](int32_t i) { return i; })},
      {"random", false, false, runOf([&](int32_t i) { return shuffled[std::size_t(i)]; })},
      {"random, inline order", true, false, runOf([&](int32_t i) { return shuffled[std::size_t(i)]; })},
      // Every value twice or three times: the search finds the value's
      // first key, the insert goes behind it and the flag clears.
      {"repeated values", false, false, runOf([](int32_t i) { return (i * 37 % 300) - 150; })},
      {"repeated values, inline order", true, false, runOf([](int32_t i) { return (i * 37 % 300) - 150; })},
      {"changes between search and insert", true, false, [&] {
         std::vector<Step> v = runOf([&](int32_t i) { return shuffled[std::size_t(i)]; });
         for (std::size_t i = 0; i < v.size(); ++i) {
           if (i % 4 == 1) v[i].Between = Step::Insert;
           if (i % 4 == 2) v[i].Between = Step::Delete;
           if (i % 4 == 3) v[i].Between = Step::Flush;
         }
         return v;
       }()},
  };
  const auto key = [](int32_t value, int32_t record) {
    std::vector<uint8_t> k(8);
    Put32(k.data(), uint32_t(record));
    Put32(k.data() + 4, uint32_t(value));
    return k;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string gapName = "gap" + std::to_string(++n) + ".ind", plainName = "plain" + std::to_string(n) + ".ind";
    TBmxBTree& gap = NewTree(4, 256, 8, gapName);  // m = 10: height 4
    TBmxBTree& plain = NewTree(4, 256, 8, plainName);
    for (TBmxBTree* t : {&gap, &plain}) {
      // The owner's order: the value, then the record number; equal
      // values clear the flag.
      const bool descending = c.Descending;
      t->SetCompareFunc(nullptr, [descending](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
        const int32_t va = int32_t(U32(a + 4)), vb = int32_t(U32(b + 4));
        if (va != vb) return descending ? vb < va : va < vb;
        flag = false;
        return int32_t(U32(a)) < int32_t(U32(b));
      });
      if (c.Inline) {
        TBmxBTree::TInlineOrder order;
        order.Kind = TBmxBTree::TInlineOrder::Int32;
        order.Descending = c.Descending;
        order.ValueOffset = 4;
        order.TieOffset = 0;
        t->SetInlineOrder(order);
      }
    }
    std::vector<uint8_t> out(8);
    int32_t extra = 1000000;
    std::vector<uint8_t> last;
    for (const Step& s : c.Steps) {
      const std::vector<uint8_t> k = key(s.Value, s.Record);
      // The search: the first key of the value or the one after the gap.
      const int16_t found = gap.FindKey(key(s.Value, 0).data(), out.data());
      ASSERT_NE(found, 2);
      switch (s.Between) {
        case Step::Insert: {
          const std::vector<uint8_t> other = key(-s.Value - 1, ++extra);
          for (TBmxBTree* t : {&gap, &plain}) {
            t->SetCompareFlag(true);
            ASSERT_EQ(t->InsertKey(other.data()), 0);
          }
          break;
        }
        case Step::Delete:
          for (TBmxBTree* t : {&gap, &plain}) {
            ASSERT_EQ(t->DeleteKey(last.data()), 0);
          }
          break;
        case Step::Flush: gap.Flush(); break;
        case Step::Nothing: break;
      }
      gap.SetCompareFlag(true);
      plain.SetCompareFlag(true);
      const int16_t inserted = gap.InsertKey(k.data());
      ASSERT_EQ(inserted, plain.InsertKey(k.data())) << s.Value;
      ASSERT_EQ(inserted, 0) << s.Value;
      ASSERT_EQ(gap.GetCompareFlag(), plain.GetCompareFlag()) << s.Value;
      // The key now in the tree is found, and a second insert refused.
      ASSERT_EQ(gap.FindKey(k.data(), out.data()), 0) << s.Value;
      ASSERT_EQ(out, k);
      ASSERT_EQ(gap.InsertKey(k.data()), 1) << s.Value;
      ASSERT_EQ(plain.InsertKey(k.data()), 1) << s.Value;
      last = k;
    }
    gap.Flush();
    plain.Flush();
    int32_t count = 0, orderErrors = 0;
    gap.Check(count, orderErrors);
    EXPECT_EQ(gap.GetStatus(), 0);
    EXPECT_EQ(orderErrors, 0);
    EXPECT_GT(gap.GetHeight(), 2);
    EXPECT_EQ(FileBytes(gapName), FileBytes(plainName));
  }
}

// An owner's count and unique flag kept by the insert itself leave the
// file, the answers and the flag that reading them before an insert and
// writing them after it leave, where that tree is opened afresh for every
// insert (every search from the root). The counted tree keeps its path
// and the pages the operation before left, and, as a table's unique check
// does, may search the key's value first; keys in order, out of order, a
// random run followed by one in order, values that repeat (the flag
// clears), keys inserted twice (refused, nothing counted), deletes of the
// key before on the same page; both the owner's order and an inline one,
// at table levels 4 and 3.
TEST_F(BTreeTest, ACountedInsertLeavesWhatAnInsertBetweenCountReadsLeaves) {
  constexpr int32_t kKeys = 900;
  struct Step {
    int32_t Value;
    int32_t Record;
    bool Again = false;         // the same key inserted a second time
    bool DeleteBefore = false;  // the key inserted before is deleted first
  };
  const auto runOf = [](int32_t count, const std::function<int32_t(int32_t)>& value) {
    std::vector<Step> v;
    for (int32_t i = 0; i < count; ++i) v.push_back({value(i), i + 1});
    return v;
  };
  std::vector<int32_t> shuffled(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) shuffled[std::size_t(i)] = i * 7 - 3000;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  const auto randomThenAscending = [&] {
    std::vector<Step> v = runOf(kKeys / 2, [&](int32_t i) { return shuffled[std::size_t(i)]; });
    for (int32_t i = 0; i < kKeys / 2; ++i) v.push_back({100000 + i, kKeys + i});
    return v;
  };
  const auto withAgain = [&](std::vector<Step> v) {
    // The first, a middle and the last key go in twice.
    for (std::size_t at : {std::size_t(0), v.size() / 2, v.size() - 1}) {
      Step again = v[at];
      again.Again = true;
      v.insert(v.begin() + std::ptrdiff_t(at) + 1, again);
    }
    return v;
  };
  const auto withDeletes = [&](std::vector<Step> v) {
    for (std::size_t i = 3; i < v.size(); i += 5) v[i].DeleteBefore = true;
    return v;
  };
  struct Case {
    const char* Name;
    int16_t Level;
    bool Inline;
    bool Descending;
    bool SearchFirst;
    std::vector<Step> Steps;
  } cases[] = {
      {"ascending", 4, false, false, true, runOf(kKeys, [](int32_t i) { return i; })},
      {"ascending, inline order, no search", 4, true, false, false, runOf(kKeys, [](int32_t i) { return i; })},
      {"descending values", 4, true, false, true, runOf(kKeys, [](int32_t i) { return kKeys - i; })},
      {"descending order", 4, false, true, true, runOf(kKeys, [](int32_t i) { return i; })},
      {"random", 4, false, false, false, runOf(kKeys, [&](int32_t i) { return shuffled[std::size_t(i)]; })},
      {"random, then ascending, inline order", 4, true, false, true, randomThenAscending()},
      {"repeated values", 4, false, false, true, runOf(kKeys, [](int32_t i) { return (i * 37 % 300) - 150; })},
      {"repeated values, inline order", 4, true, false, false,
       runOf(kKeys, [](int32_t i) { return (i * 37 % 300) - 150; })},
      {"keys inserted twice", 4, true, false, true, withAgain(runOf(kKeys, [](int32_t i) { return i * 3; }))},
      {"keys inserted twice, random", 4, false, false, false,
       withAgain(runOf(kKeys, [&](int32_t i) { return shuffled[std::size_t(i)]; }))},
      {"deletes before inserts", 4, true, false, true, withDeletes(runOf(kKeys, [](int32_t i) { return i; }))},
      {"level 3, random then ascending", 3, false, false, true, randomThenAscending()},
  };
  const auto key = [](int32_t value, int32_t record) {
    std::vector<uint8_t> k(8);
    Put32(k.data(), uint32_t(record));
    Put32(k.data() + 4, uint32_t(value));
    return k;
  };
  const auto setOrder = [](TBmxBTree& t, const Case& c) {
    const bool descending = c.Descending;
    t.SetCompareFunc(nullptr, [descending](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
      const int32_t va = int32_t(U32(a + 4)), vb = int32_t(U32(b + 4));
      if (va != vb) return descending ? vb < va : va < vb;
      flag = false;
      return int32_t(U32(a)) < int32_t(U32(b));
    });
    if (c.Inline) {
      TBmxBTree::TInlineOrder order;
      order.Kind = TBmxBTree::TInlineOrder::Int32;
      order.Descending = c.Descending;
      order.ValueOffset = 4;
      order.TieOffset = 0;
      t.SetInlineOrder(order);
    }
  };
  // The owner's data: the count at 0, the flag at 4.
  const uint8_t start[5] = {0, 0, 0, 0, 1};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string countedName = "counted" + std::to_string(++n) + ".ind";
    const std::string plainName = "plain" + std::to_string(n) + ".ind";
    TBmxBTree& counted = NewTree(c.Level, 256, 8, countedName, 8);  // m = 10: height 4
    counted.WriteUserData(0, start, 5);
    setOrder(counted, c);
    TBmxBTree& empty = NewTree(c.Level, 256, 8, plainName, 8);
    empty.WriteUserData(0, start, 5);
    empty.Flush();
    empty.Close();
    Trees.pop_back();
    std::vector<uint8_t> out(8), last;
    int32_t inserted = 0, counts = 0;
    for (const Step& s : c.Steps) {
      const std::vector<uint8_t> k = key(s.Value, s.Record);
      TBmxBTree& plain = MakeTree(c.Level);
      ASSERT_EQ(plain.Open(Name(plainName), false, false, nullptr), 0);
      setOrder(plain, c);
      if (s.DeleteBefore && !last.empty()) {
        ASSERT_EQ(plain.DeleteKey(last.data()), 0);
        ASSERT_EQ(counted.DeleteKey(last.data()), 0);
      }
      // The plain owner: count and flag read before, written after.
      uint8_t user[5] = {};
      plain.ReadUserData(0, user, 5);
      const bool plainUnique = user[4] != 0;
      plain.SetCompareFlag(plainUnique);
      const int16_t expected = plain.InsertKey(k.data());
      if (expected == 0) {
        Put32(user, U32(user) + 1);
        plain.WriteUserData(0, user, 4);
      }
      if (plain.GetCompareFlag() != plainUnique) {
        const uint8_t flag = plain.GetCompareFlag() ? 1 : 0;
        plain.WriteUserData(4, &flag, 1);
      }
      const bool plainFlag = plain.GetCompareFlag();
      plain.Flush();
      plain.Close();
      Trees.pop_back();

      if (c.SearchFirst) ASSERT_NE(counted.FindKey(key(s.Value, 0).data(), out.data()), 2);
      bool unique = !plainUnique;  // overwritten by what the tree reads
      const int16_t result = counted.InsertKeyCounted(k.data(), 0, 4, unique);
      ASSERT_EQ(result, expected) << s.Value;
      ASSERT_EQ(result, s.Again ? 1 : 0) << s.Value;
      ASSERT_EQ(unique, plainUnique) << s.Value;
      ASSERT_EQ(counted.GetCompareFlag(), plainFlag) << s.Value;
      if (counted.GetCompareFlag() != unique) {
        const uint8_t flag = counted.GetCompareFlag() ? 1 : 0;
        counted.WriteUserData(4, &flag, 1);
      }
      if (result == 0) ++counts;
      if (s.DeleteBefore && !last.empty()) --inserted;
      if (result == 0) ++inserted;
      if (!s.Again) last = k;
    }
    counted.Flush();
    uint8_t user[5] = {};
    counted.ReadUserData(0, user, 5);
    EXPECT_EQ(int32_t(U32(user)), counts);
    int32_t keys = 0, orderErrors = 0;
    counted.Check(keys, orderErrors);
    EXPECT_EQ(counted.GetStatus(), 0);
    EXPECT_EQ(orderErrors, 0);
    EXPECT_EQ(keys, inserted);
    EXPECT_GT(counted.GetHeight(), 2);
    EXPECT_EQ(FileBytes(countedName), FileBytes(plainName));
  }
}

// A counted insert checks that the owner's fields lie in page 0 behind the
// header, as ReadUserData does, changing nothing where they do not, and
// counts nothing for a key that is there already.
TEST_F(BTreeTest, ACountedInsertRefusesFieldsOutsideTheUserData) {
  TBmxBTree& t = NewTree(4, 256, 8, "t.ind", 8);
  const uint8_t start[5] = {7, 0, 0, 0, 1};
  t.WriteUserData(0, start, 5);
  bool unique = false;
  for (const auto& [countAt, flagAt] : {std::pair{250, 4}, std::pair{0, 256}, std::pair{-1, 4}, std::pair{0, -1}}) {
    EXPECT_EQ(t.InsertKeyCounted(Key(1, 8).data(), countAt, flagAt, unique), 2) << countAt << " " << flagAt;
    EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusReadError);
    t.SetStatus(0);
  }
  EXPECT_FALSE(unique);
  EXPECT_EQ(t.GetHeight(), 0);
  EXPECT_EQ(t.InsertKeyCounted(Key(1, 8).data(), 0, 4, unique), 0);
  EXPECT_TRUE(unique);
  EXPECT_EQ(t.InsertKeyCounted(Key(1, 8).data(), 0, 4, unique), 1);
  uint8_t user[5] = {};
  t.ReadUserData(0, user, 5);
  EXPECT_EQ(U32(user), 8u);
}

// --- Runs of keys ---------------------------------------------------------------

// Inserts of keys in no order, under an inline order, once the compare flag
// has cleared, go to the root at once instead of checking the last leaf's
// range first. Every answer, every compare flag after an insert, every key
// a lookup finds and the file at the end must be those of a tree opened
// afresh for every operation (every search from the root): keys random,
// ascending, descending, random then ascending again, repeated values,
// nulls, a descending order, deletes of the key before (on the same page),
// lookups between the inserts, keys inserted twice, and text keys under
// the owner's order alone. Pages of 14 items split at every place.
TEST_F(BTreeTest, InsertsOutOfOrderLeaveWhatInsertsFromTheRootLeave) {
  constexpr int32_t kKeys = 900;
  struct Step {
    int32_t Value;
    int32_t Record;
    bool Null = false;
    bool Again = false;         // the key inserted a second time
    bool DeleteBefore = false;  // the key inserted before is deleted first
    bool LookupBefore = false;  // a value is looked up first
  };
  std::vector<int32_t> shuffled(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) shuffled[std::size_t(i)] = i * 7 - 3000;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(23));
  const auto runOf = [](int32_t count, const std::function<int32_t(int32_t)>& value) {
    std::vector<Step> v;
    for (int32_t i = 0; i < count; ++i) v.push_back({value(i), i + 1});
    return v;
  };
  const auto random = [&](int32_t i) { return shuffled[std::size_t(i)]; };
  const auto every = [](std::vector<Step> v, std::size_t step, std::size_t from, bool Step::*what) {
    for (std::size_t i = from; i < v.size(); i += step) v[i].*what = true;
    return v;
  };
  const auto randomThenAscending = [&] {
    std::vector<Step> v = runOf(kKeys / 2, random);
    for (int32_t i = 0; i < kKeys / 2; ++i) v.push_back({100000 + i, kKeys + i + 1});
    return v;
  };
  const auto withAgain = [](std::vector<Step> v) {
    for (std::size_t at : {std::size_t(0), v.size() / 3, v.size() / 2, v.size() - 1}) {
      Step again = v[at];
      again.Again = true;
      again.DeleteBefore = again.LookupBefore = false;
      v.insert(v.begin() + std::ptrdiff_t(at) + 1, again);
    }
    return v;
  };
  enum TKeys { Integer, Text };
  struct Case {
    const char* Name;
    TKeys Keys;
    bool Inline;
    bool Descending;
    bool FlagAtStart;  // the compare flag the owner's data holds at first
    std::vector<Step> Steps;
  } cases[] = {
      {"random, flag cleared", Integer, true, false, false, runOf(kKeys, random)},
      {"random, flag set", Integer, true, false, true, runOf(kKeys, random)},
      {"ascending", Integer, true, false, false, runOf(kKeys, [](int32_t i) { return i; })},
      {"descending", Integer, true, false, false, runOf(kKeys, [](int32_t i) { return kKeys - i; })},
      {"random, then ascending", Integer, true, false, false, randomThenAscending()},
      // The flag clears at the first tie, found by one search or the other.
      {"repeated values", Integer, true, false, true, runOf(kKeys, [](int32_t i) { return (i * 37 % 300) - 150; })},
      {"nulls among random values", Integer, true, false, false, every(runOf(kKeys, random), 5, 2, &Step::Null)},
      {"nulls, flag set", Integer, true, false, true, every(runOf(kKeys, random), 7, 3, &Step::Null)},
      {"descending order, random values", Integer, true, true, false, runOf(kKeys, random)},
      {"deletes of the key before", Integer, true, false, false, every(runOf(kKeys, random), 3, 2, &Step::DeleteBefore)},
      {"lookups between inserts", Integer, true, false, false, every(runOf(kKeys, random), 2, 1, &Step::LookupBefore)},
      {"keys inserted twice", Integer, true, false, false, withAgain(runOf(kKeys, random))},
      {"the owner's order alone", Integer, false, false, false, runOf(kKeys, random)},
      {"text keys", Text, false, false, false, runOf(kKeys, random)},
      {"text keys with ties", Text, false, false, true, runOf(kKeys, [](int32_t i) { return i * 37 % 300; })},
  };
  // Keys of 12 bytes: the record number (the tie), then an integer value
  // and a byte that is 0 for a null, or a text of 8 characters.
  const auto key = [](const Case& c, const Step& s) {
    std::vector<uint8_t> k(12, 0);
    Put32(k.data(), uint32_t(s.Record));
    if (c.Keys == Text) {
      const std::string text = std::to_string(s.Value + 100000);
      std::memcpy(k.data() + 4, text.data(), std::min<std::size_t>(text.size(), 8));
    } else if (!s.Null) {
      Put32(k.data() + 4, uint32_t(s.Value));
      k[8] = 1;
    }
    return k;
  };
  const auto setOrder = [](TBmxBTree& t, const Case& c) {
    const bool descending = c.Descending;
    if (c.Keys == Text) {
      t.SetCompareFunc(nullptr, [](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
        if (const int order = std::memcmp(a + 4, b + 4, 8); order != 0) return order < 0;
        flag = false;
        return int32_t(U32(a)) < int32_t(U32(b));
      });
      return;
    }
    t.SetCompareFunc(nullptr, [descending](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
      int32_t order;
      if (a[8] == 0 || b[8] == 0)
        order = int32_t(a[8]) - int32_t(b[8]);
      else
        order = (int32_t(U32(a + 4)) > int32_t(U32(b + 4))) - (int32_t(U32(a + 4)) < int32_t(U32(b + 4)));
      if (descending) order = -order;
      if (order != 0) return order < 0;
      flag = false;
      return int32_t(U32(a)) < int32_t(U32(b));
    });
    if (c.Inline) {
      TBmxBTree::TInlineOrder order;
      order.Kind = TBmxBTree::TInlineOrder::Int32;
      order.Descending = descending;
      order.FlagOffset = 8;
      order.ValueOffset = 4;
      order.TieOffset = 0;
      t.SetInlineOrder(order);
    }
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string keptName = "kept" + std::to_string(++n) + ".ind", rootName = "root" + std::to_string(n) + ".ind";
    TBmxBTree& kept = NewTree(4, 256, 12, keptName);  // m = 7: height 4 and more
    setOrder(kept, c);
    TBmxBTree& empty = NewTree(4, 256, 12, rootName);
    empty.Flush();
    empty.Close();
    Trees.pop_back();
    bool keptFlag = c.FlagAtStart, rootFlag = c.FlagAtStart;
    std::vector<uint8_t> last, outKept(12), outRoot(12);
    int32_t inserted = 0;
    for (const Step& s : c.Steps) {
      const std::vector<uint8_t> k = key(c, s);
      TBmxBTree& root = MakeTree(4);
      ASSERT_EQ(root.Open(Name(rootName), false, false, nullptr), 0);
      setOrder(root, c);
      if (s.DeleteBefore && !last.empty()) {
        ASSERT_EQ(kept.DeleteKey(last.data()), 0);
        ASSERT_EQ(root.DeleteKey(last.data()), 0);
        --inserted;
      }
      if (s.LookupBefore) {
        Step probe = s;
        probe.Value = s.Value * 3 + 1;
        probe.Record = 0;
        const std::vector<uint8_t> p = key(c, probe);
        const int16_t found = kept.FindKey(p.data(), outKept.data());
        ASSERT_EQ(found, root.FindKey(p.data(), outRoot.data()));
        if (found == 0) ASSERT_EQ(outKept, outRoot);
      }
      kept.SetCompareFlag(keptFlag);
      root.SetCompareFlag(rootFlag);
      const int16_t result = kept.InsertKey(k.data());
      ASSERT_EQ(result, root.InsertKey(k.data())) << s.Value;
      ASSERT_EQ(result, s.Again ? 1 : 0) << s.Value;
      keptFlag = kept.GetCompareFlag();
      rootFlag = root.GetCompareFlag();
      ASSERT_EQ(keptFlag, rootFlag) << s.Value;
      root.Flush();
      root.Close();
      Trees.pop_back();
      if (result == 0) ++inserted;
      if (!s.Again) last = k;
    }
    kept.Flush();
    int32_t keys = 0, orderErrors = 0;
    kept.Check(keys, orderErrors);
    EXPECT_EQ(kept.GetStatus(), 0);
    EXPECT_EQ(orderErrors, 0);
    EXPECT_EQ(keys, inserted);
    EXPECT_GE(kept.GetHeight(), 3);
    EXPECT_EQ(FileBytes(keptName), FileBytes(rootName));
    // Every key is found where it stands.
    TBmxBTree& root = MakeTree(4);
    ASSERT_EQ(root.Open(Name(rootName), false, false, nullptr), 0);
    setOrder(root, c);
    int32_t walked = 0;
    for (int16_t r = root.FirstKey(outRoot.data()); r == 0; r = root.NextKey(outRoot.data(), outRoot.data())) {
      ASSERT_EQ(kept.FindKey(outRoot.data(), outKept.data()), 0);
      ASSERT_EQ(outKept, outRoot);
      ++walked;
    }
    EXPECT_EQ(walked, inserted);
  }
}

// The engine's collation is not transitive among texts where a sharp s and
// folded letters meet ("ßäA", "ssäA", "ssÄa" go round in a circle), so where
// such a key lands depends on the keys an insert compares it with. Inserts
// under the owner's order alone keep the comparisons they made: keys in no
// order leave the file they left, whatever the inserts of another order
// skip. The digest is that of the file those inserts made.
TEST_F(BTreeTest, InsertsUnderTheCollationKeepTheirBytes) {
  TBmxBTree& t = NewTree(4, 256, 13, "collated.ind");  // m = 7
  t.SetCompareFunc(nullptr, [](const uint8_t* a, const uint8_t* b, void*, bool& flag) {
    const int32_t order = StrCmpL(reinterpret_cast<const char*>(a + 5), reinterpret_cast<const char*>(b + 5), a[4],
                                  b[4], 0);
    if (order != 0) return order < 0;
    flag = false;
    return int32_t(U32(a)) < int32_t(U32(b));
  });
  const char* const pieces[] = {"a", "A", "\xe4", "\xc4", "\xdf", "ss", "s", "^"};
  std::mt19937 rng(41);
  t.SetCompareFlag(false);
  std::string text;
  std::vector<std::vector<uint8_t>> keys;
  for (uint32_t record = 1; record <= 1500; ++record) {
    if (record % 4 != 0) {
      text.clear();
      for (uint32_t n = 1 + rng() % 4; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    } else {
      // Every fourth text is the one before with its sharp s made an s and
      // letters folded or unfolded: it lands next to it, mostly in the leaf
      // the one before went to, after three inserts elsewhere.
      for (char& c : text) {
        if (c == '\xdf') c = 's';
        else if (c == 'a') c = '\xe4';
        else if (c == '\xc4') c = 'A';
      }
    }
    text = text.substr(0, 8);
    std::vector<uint8_t> k(13, 0);
    Put32(k.data(), record);
    k[4] = uint8_t(text.size());
    std::memcpy(k.data() + 5, text.data(), text.size());
    ASSERT_EQ(t.InsertKey(k.data()), 0) << record;
    keys.push_back(std::move(k));
  }
  t.Flush();
  // Every key is found where the order puts it.
  std::vector<uint8_t> out(13);
  for (const std::vector<uint8_t>& k : keys) {
    ASSERT_EQ(t.FindKey(k.data(), out.data()), 0);
    EXPECT_EQ(out, k) << "record " << U32(k.data());
  }
  uint64_t digest = 14695981039346656037ull;
  for (uint8_t b : FileBytes("collated.ind")) digest = (digest ^ b) * 1099511628211ull;
  EXPECT_EQ(digest, 0xfaebca7807dc5c32ull);
}

// A key of a value and a record number, both big-endian: byte order sorts by
// value, then by record, as an index keeps equal values apart.
std::vector<uint8_t> RecordKey(uint32_t value, uint32_t record) {
  std::vector<uint8_t> k = Key(value, 8);
  for (int i = 0; i < 4; ++i) k[size_t(4 + i)] = uint8_t(record >> (8 * (3 - i)));
  return k;
}

// Deleting or renumbering a run of keys at once leaves the file that the
// single-key operations leave when called for each key in turn, byte for
// byte, and a valid tree: runs across leaf boundaries, runs that empty
// leaves and lower the tree, the whole tree, absent keys among the run,
// keys out of order; renumbered keys in place, moved within their leaf
// past equal values in either direction, or left to a delete and an
// insert; 32- and 16-bit page numbers. Renumbered keys of inner pages put
// in place leave the same keys in a valid tree.
TEST_F(BTreeTest, RunsOfKeysLeaveTheFileOfTheSingleKeyOperations) {
  constexpr int32_t kKeys = 700;
  // Values i / 3 (three records each, records kKeys + 1 + i), inserted in
  // a shuffled order.
  const auto stored = [](int32_t i) { return RecordKey(uint32_t(i / 3), uint32_t(kKeys + 1 + i)); };
  const auto range = [](int32_t from, int32_t to, int32_t step = 1) {
    std::vector<int32_t> v;
    for (int32_t i = from; i < to; i += step) v.push_back(i);
    return v;
  };
  struct TDeleteCase {
    const char* What;
    std::vector<int32_t> Items;  // stored keys by number; -1 - i: an absent key next to key i
  };
  std::vector<int32_t> absent = range(200, 260);
  for (int32_t i = 200; i < 260; i += 7) absent.push_back(-1 - i);
  std::sort(absent.begin(), absent.end(), [&](int32_t a, int32_t b) {
    const auto key = [&](int32_t x) { return x >= 0 ? stored(x) : RecordKey(uint32_t((-1 - x) / 3), 1); };
    return key(a) < key(b);
  });
  std::vector<int32_t> down = range(300, 420);
  std::reverse(down.begin(), down.end());
  const std::vector<TDeleteCase> deletes = {
      {"a run across leaf boundaries", range(100, 160)},
      {"every third key", range(0, kKeys, 3)},
      {"a run that empties leaves and lowers the tree", range(0, kKeys * 4 / 5)},
      {"the whole tree", range(0, kKeys)},
      {"absent keys among the run", absent},
      {"descending keys", down},
      {"a key twice", {5, 5, 9}},
  };
  const auto keyOf = [&](int32_t item) { return item >= 0 ? stored(item) : RecordKey(uint32_t((-1 - item) / 3), 1); };
  int n = 0;
  for (const int16_t level : {int16_t(4), int16_t(3)}) {
    // Two trees built alike: one takes the run at once, the other each key
    // in turn.
    const auto build = [&](const std::string& name) -> TBmxBTree& {
      TBmxBTree& t = NewTree(level, 256, 8, name);  // m = 10 (level 4) or 12
      std::vector<int32_t> order = range(0, kKeys);
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      for (const int32_t i : order) EXPECT_EQ(t.InsertKey(stored(i).data()), 0);
      return t;
    };
    for (const TDeleteCase& c : deletes) {
      SCOPED_TRACE(std::string(c.What) + ", level " + std::to_string(level));
      const std::string runName = "run" + std::to_string(++n) + ".ind", oneName = "one" + std::to_string(n) + ".ind";
      TBmxBTree& run = build(runName);
      TBmxBTree& one = build(oneName);
      std::vector<uint8_t> keys;
      int64_t expectDeleted = 0;
      for (const int32_t item : c.Items) {
        const std::vector<uint8_t> k = keyOf(item);
        keys.insert(keys.end(), k.begin(), k.end());
        const int16_t r = one.DeleteKey(k.data());
        ASSERT_NE(r, 2);
        expectDeleted += r == 0;
      }
      int64_t done = -1, deleted = -1;
      ASSERT_EQ(run.DeleteKeys(keys.data(), int64_t(c.Items.size()), done, deleted), 0);
      EXPECT_EQ(done, int64_t(c.Items.size()));
      EXPECT_EQ(deleted, expectDeleted);
      run.Flush();
      one.Flush();
      const Shape shape = ShapeOf(run, level);
      EXPECT_EQ(shape.Error, "");
      EXPECT_EQ(shape.Keys, ShapeOf(one, level).Keys);
      EXPECT_EQ(shape.KeyCount, size_t(kKeys - expectDeleted));
      EXPECT_EQ(FileBytes(runName), FileBytes(oneName));
    }

    // Renumbering: the records of a third of the keys take new numbers,
    // below every stored one (moving before the equal values) or above
    // them (after), or keep their value's place.
    struct TRenumberCase {
      const char* What;
      std::vector<int32_t> Items;
      std::function<uint32_t(int32_t)> NewRecord;
      bool MoveInLeaf;
      enum { AllInPlace, SomeMoveInLeaf, SomeOutAndIn } Expect;
    };
    const std::vector<TRenumberCase> renumbers = {
        {"in place", range(0, kKeys, 3), [](int32_t i) { return uint32_t(kKeys + 1 + i) - 1; }, true,
         TRenumberCase::AllInPlace},
        {"before their equal values", range(2, kKeys, 3), [](int32_t i) { return uint32_t(i + 1); }, true,
         TRenumberCase::SomeMoveInLeaf},
        {"after their equal values", range(0, kKeys, 3), [](int32_t i) { return uint32_t(3 * kKeys + i); }, true,
         TRenumberCase::SomeMoveInLeaf},
        {"a run across leaves, moved both ways", range(100, 400),
         [](int32_t i) { return i % 2 ? uint32_t(i + 1) : uint32_t(3 * kKeys + i); }, true,
         TRenumberCase::SomeMoveInLeaf},
        {"moves left to deletes and inserts", range(100, 400),
         [](int32_t i) { return i % 2 ? uint32_t(i + 1) : uint32_t(3 * kKeys + i); }, false,
         TRenumberCase::SomeOutAndIn},
        {"absent and out of order", {-5, 40, 41, 30, -61, 62, 90},
         [](int32_t i) { return uint32_t(5 * kKeys + i + 9); }, true, TRenumberCase::SomeOutAndIn},
    };
    for (const TRenumberCase& c : renumbers) {
      // Keys of inner pages left to a delete and an insert (the same file
      // as the single-key operations), or replaced in place (the same keys
      // in a valid tree).
      for (const bool innerInPlace : {false, true}) {
        SCOPED_TRACE(std::string(c.What) + ", level " + std::to_string(level) +
                     (innerInPlace ? ", inner keys in place" : ""));
        const std::string runName = "ren" + std::to_string(++n) + ".ind",
                          oneName = "single" + std::to_string(n) + ".ind";
        TBmxBTree& run = build(runName);
        TBmxBTree& one = build(oneName);
        std::vector<uint8_t> olds, news;
        for (const int32_t item : c.Items) {
          const std::vector<uint8_t> o = keyOf(item);
          const std::vector<uint8_t> k = RecordKey(uint32_t((item >= 0 ? item : -1 - item) / 3), c.NewRecord(item));
          olds.insert(olds.end(), o.begin(), o.end());
          news.insert(news.end(), k.begin(), k.end());
          // As a table renumbers one record: in place, else out and in
          // again (only in again for an old key that is missing).
          const int16_t r = one.ReplaceKey(o.data(), k.data());
          ASSERT_NE(r, 2);
          if (r == 3) ASSERT_EQ(one.DeleteKey(o.data()), 0);
          if (r != 0) ASSERT_EQ(one.InsertKey(k.data()), 0);
        }
        const auto count = int64_t(c.Items.size());
        std::vector<uint8_t> moved(c.Items.size(), 9);
        int32_t inPlace = 0, elsewhere = 0, outAndIn = 0;
        for (int64_t j = 0; j < count;) {
          int64_t done = -1;
          const int16_t r = run.ReplaceKeys(olds.data() + 8 * j, news.data() + 8 * j, count - j, c.MoveInLeaf,
                                            innerInPlace, done, moved.data() + j);
          ASSERT_TRUE(r == 0 || r == 1 || r == 3) << r;
          for (int64_t t = j; t < j + done; ++t) (moved[size_t(t)] ? elsewhere : inPlace)++;
          j += done;
          if (r == 0) {
            ASSERT_EQ(j, count);
            break;
          }
          if (r == 3) ASSERT_EQ(run.DeleteKey(olds.data() + 8 * j), 0);
          ASSERT_EQ(run.InsertKey(news.data() + 8 * j), 0);
          ++outAndIn;
          ++j;
        }
        if (c.Expect == TRenumberCase::AllInPlace) {
          // Only the keys of inner pages are not replaced in their leaf.
          EXPECT_EQ(innerInPlace ? outAndIn : elsewhere, 0);
          EXPECT_GT(innerInPlace ? elsewhere : outAndIn, 0);
        }
        if (c.Expect == TRenumberCase::SomeMoveInLeaf) EXPECT_GT(elsewhere, 0);
        if (c.Expect == TRenumberCase::SomeOutAndIn) EXPECT_GT(outAndIn, 0);
        if (!c.MoveInLeaf && !innerInPlace) EXPECT_EQ(elsewhere, 0);
        run.Flush();
        one.Flush();
        const Shape shape = ShapeOf(run, level);
        EXPECT_EQ(shape.Error, "");
        EXPECT_EQ(shape.Keys, ShapeOf(one, level).Keys);
        if (!innerInPlace) EXPECT_EQ(FileBytes(runName), FileBytes(oneName));
      }
    }
  }
}

// --- Loading keys in order -----------------------------------------------------

// A tree loaded from ascending keys at once is a valid tree of exactly
// those keys (raw walk: counts between m and 2m, leaves at one depth, key
// order), reopens from its file, and takes inserts and deletes afterwards
// as a tree built by inserts does (against a set). Sizes around full pages
// and full levels, 16- and 32-bit page numbers, a cache of two tiles that
// the owner flushes while the pages are made.
TEST_F(BTreeTest, LoadsAscendingKeysIntoAValidTreeThatTakesChangesAfterwards) {
  struct Case {
    int16_t Level;
    int32_t PageSize;
    int32_t KeyLength;
    int32_t Keys;
    int32_t CacheKilobytes = 4096;
  } cases[] = {
      {4, 256, 8, 1},   {4, 256, 8, 20},   {4, 256, 8, 21},    // m = 10: one full leaf, one key more
      {4, 256, 8, 440}, {4, 256, 8, 441},  {4, 256, 8, 9260},  // full two levels, one more; full three
      {4, 256, 8, 9261}, {4, 256, 56, 500},                    // m = 1
      {3, 256, 16, 3000}, {2, 512, 96, 700},                   // 16-bit page numbers
      {4, 4096, 16, 20000}, {4, 256, 8, 5000, 16},             // owner flushes into a small cache
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + ", page " + std::to_string(c.PageSize) + ", key " +
                 std::to_string(c.KeyLength) + ", keys " + std::to_string(c.Keys));
    SetCache(c.CacheKilobytes);
    const std::string name = "load" + std::to_string(++n) + ".ind";
    TBmxBTree& t = NewTree(c.Level, c.PageSize, c.KeyLength, name);
    std::vector<uint8_t> keys;
    std::set<uint32_t> model;
    for (int32_t i = 0; i < c.Keys; ++i) {
      const std::vector<uint8_t> k = Key(uint32_t(3 * i + 1), c.KeyLength);
      keys.insert(keys.end(), k.begin(), k.end());
      model.insert(uint32_t(3 * i + 1));
    }
    int32_t flushes = 0;
    ASSERT_EQ(t.LoadSorted(keys.data(), c.Keys, [&] { t.Flush(), ++flushes; }, 4), 0);
    if (c.CacheKilobytes < 64) {
      EXPECT_GT(flushes, 0);
    }
    t.Flush();
    ASSERT_EQ(t.GetStatus(), 0);
    Shape s = ShapeOf(t, c.Level);
    ASSERT_EQ(s.Error, "");
    ASSERT_EQ(s.Keys.size(), size_t(c.Keys));
    for (int32_t i = 0; i < c.Keys; ++i) ASSERT_EQ(Number(s.Keys[size_t(i)]), uint32_t(3 * i + 1));
    // No page is left over: every page of the file is reached.
    EXPECT_EQ(s.Pages, t.GetPageCount());
    t.Close();
    TBmxBTree& r = MakeTree(c.Level);
    ASSERT_EQ(r.Open(Name(name), false, false, nullptr), 0);
    std::vector<uint8_t> out(size_t(c.KeyLength));
    ASSERT_EQ(r.FindKey(Key(3 * uint32_t(c.Keys / 2), c.KeyLength).data(), out.data()), 0);
    EXPECT_EQ(Number(out), 3 * uint32_t(c.Keys / 2) + 1);
    std::mt19937 rng{uint32_t(n)};
    for (int32_t step = 0; step < 600; ++step) {
      const uint32_t v = rng() % uint32_t(3 * c.Keys + 3);
      const std::vector<uint8_t> k = Key(v, c.KeyLength);
      if (rng() % 2) {
        ASSERT_EQ(r.InsertKey(k.data()), model.insert(v).second ? 0 : 1) << step;
      } else {
        ASSERT_EQ(r.DeleteKey(k.data()), model.erase(v) ? 0 : 1) << step;
      }
    }
    s = ShapeOf(r, c.Level);
    ASSERT_EQ(s.Error, "");
    std::vector<uint32_t> values;
    for (const auto& k : s.Keys) values.push_back(Number(k));
    EXPECT_TRUE(std::equal(values.begin(), values.end(), model.begin(), model.end()));
  }
}

// The load takes only an empty tree (also one emptied by deletes) and keys
// strictly ascending in the tree's own order; otherwise nothing changes.
TEST_F(BTreeTest, LoadRefusesKeysOutOfOrderAndATreeThatHoldsKeys) {
  TBmxBTree& t = NewTree(4, 256, 8);
  // Descending numbers: the tree's order, not the bytes', decides.
  t.SetCompareFunc(nullptr, [](const uint8_t* a, const uint8_t* b, void*, bool&) {
    return Number(std::vector<uint8_t>(a, a + 4)) > Number(std::vector<uint8_t>(b, b + 4));
  });
  const auto run = [](std::initializer_list<uint32_t> numbers) {
    std::vector<uint8_t> keys;
    for (uint32_t v : numbers) {
      const std::vector<uint8_t> k = Key(v, 8);
      keys.insert(keys.end(), k.begin(), k.end());
    }
    return keys;
  };
  for (const auto& bad : {run({1, 2}), run({5, 5}), run({9, 8, 8, 7}), run({9, 7, 8})})
    EXPECT_EQ(t.LoadSorted(bad.data(), int64_t(bad.size() / 8)), 1);
  EXPECT_EQ(t.GetHeight(), 0);
  EXPECT_EQ(t.GetPageCount(), 0);
  const std::vector<uint8_t> good = run({30, 20, 10});
  ASSERT_EQ(t.LoadSorted(good.data(), 3), 0);
  EXPECT_EQ(t.LoadSorted(good.data(), 3), 1);
  for (uint32_t v : {30u, 20u, 10u}) ASSERT_EQ(t.DeleteKey(Key(v, 8).data()), 0);
  ASSERT_EQ(t.GetHeight(), 1);
  ASSERT_EQ(t.LoadSorted(good.data(), 3), 0);
  int32_t count = 0, errors = 0;
  t.Check(count, errors);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(errors, 0);
}

// A tree given an inline order compares keys by itself: the owner's
// function is never called, and the keys come out, are found and clear the
// compare flag as the order describes (null first where nulls are decided
// by the flag, else the flag only between equal values; a descending value
// reversed; equal values by the tie value, which clears the flag).
TEST_F(BTreeTest, AnInlineOrderKeepsItsOrderWithoutCallingTheOwner) {
  using O = TBmxBTree::TInlineOrder;
  struct Case {
    const char* Name;
    O::TKind Kind;
    int32_t Size;
    bool Flag;
    bool NullsByFlag;
    bool Descending;
  };
  const Case cases[] = {
      {"Byte", O::Byte, 1, false, true, false},          {"ByteDescFlag", O::Byte, 1, true, true, true},
      {"Int16Flag", O::Int16, 2, true, true, false},     {"Int16FlagLow", O::Int16, 2, true, false, true},
      {"Int32", O::Int32, 4, false, true, false},        {"Int32FlagDesc", O::Int32, 4, true, true, true},
      {"Int32FlagLow", O::Int32, 4, true, false, false}, {"Int64Flag", O::Int64, 8, true, true, false},
      {"Int64Desc", O::Int64, 8, false, true, true},
  };
  struct Entry {
    bool Null;
    int64_t Value;
    int32_t Tie;
  };
  std::mt19937 rng(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Tie at 0, the value at 4, the flag behind it.
    const int32_t keyLength = 4 + c.Size + (c.Flag ? 1 : 0);
    TBmxBTree& t = NewTree(4, 256, keyLength, std::string(c.Name) + ".ind");
    int32_t calls = 0;
    t.SetCompareFunc(nullptr, [&calls](const uint8_t*, const uint8_t*, void*, bool&) {
      ++calls;
      return false;
    });
    O order;
    order.Kind = c.Kind;
    order.Descending = c.Descending;
    order.FlagOffset = c.Flag ? 4 + c.Size : -1;
    order.NullsByFlag = c.NullsByFlag;
    order.ValueOffset = 4;
    order.TieOffset = 0;
    t.SetInlineOrder(order);
    int64_t low = 0, high = 255;
    switch (c.Size) {
      case 2: low = INT16_MIN, high = INT16_MAX; break;
      case 4: low = INT32_MIN, high = INT32_MAX; break;
      case 8: low = INT64_MIN, high = INT64_MAX; break;
      default: break;
    }
    // The extremes and values around 0 and the byte boundaries, distinct.
    std::vector<int64_t> values;
    for (const int64_t v : {low, low + 1, int64_t(-2), int64_t(-1), int64_t(0), int64_t(1), int64_t(2), int64_t(127),
                            int64_t(128), high - 1, high})
      if (v >= low && v <= high && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
    const auto keyOf = [&](const Entry& e) {
      std::vector<uint8_t> k(std::size_t(keyLength), 0);
      for (int i = 0; i < 4; ++i) k[std::size_t(i)] = uint8_t(uint32_t(e.Tie) >> (8 * i));
      for (int i = 0; i < c.Size; ++i) k[std::size_t(4 + i)] = uint8_t(uint64_t(e.Value) >> (8 * i));
      if (c.Flag) k[std::size_t(4 + c.Size)] = e.Null ? 0 : 1;
      return k;
    };
    const auto model = [&](const Entry& a, const Entry& b) {
      const int fa = a.Null ? 0 : 1, fb = b.Null ? 0 : 1;
      int r;
      if (c.NullsByFlag && (a.Null || b.Null)) {
        r = fa - fb;
      } else {
        r = a.Value < b.Value ? -1 : a.Value > b.Value ? 1 : 0;
        if (r == 0) r = fa - fb;
      }
      if (c.Descending) r = -r;
      return r != 0 ? r < 0 : a.Tie < b.Tie;
    };
    const auto randomEntry = [&](int32_t tie) {
      return Entry{c.Flag && rng() % 6 == 0, values[rng() % values.size()], tie};
    };

    // Distinct keys loaded at once keep the flag; a repeated value clears it.
    for (const bool repeat : {false, true}) {
      std::vector<Entry> load;
      for (const int64_t v : values) load.push_back(Entry{false, v, int32_t(load.size()) + 1});
      if (repeat) load.push_back(Entry{false, values[4], 100});
      std::sort(load.begin(), load.end(), model);
      std::vector<uint8_t> bytes;
      for (const Entry& e : load) {
        const std::vector<uint8_t> k = keyOf(e);
        bytes.insert(bytes.end(), k.begin(), k.end());
      }
      t.Clear();
      t.SetCompareFlag(true);
      ASSERT_EQ(t.LoadSorted(bytes.data(), int64_t(load.size())), 0);
      EXPECT_EQ(t.GetCompareFlag(), !repeat);
    }

    // Inserts and deletes, then the walk and searches against the model.
    t.Clear();
    std::vector<Entry> present;
    for (int32_t step = 0; step < 700; ++step) {
      if (rng() % 4 == 0 && !present.empty()) {
        const std::size_t at = rng() % present.size();
        ASSERT_EQ(t.DeleteKey(keyOf(present[at]).data()), 0) << step;
        present.erase(present.begin() + std::ptrdiff_t(at));
      } else {
        const Entry e = randomEntry(step + 1);
        ASSERT_EQ(t.InsertKey(keyOf(e).data()), 0) << step;
        present.push_back(e);
      }
    }
    std::sort(present.begin(), present.end(), model);
    std::vector<int32_t> expected, walked;
    for (const Entry& e : present) expected.push_back(e.Tie);
    std::vector<uint8_t> out(static_cast<std::size_t>(keyLength), 0);
    for (int16_t r = t.FirstKey(out.data()); r == 0; r = t.NextKey(out.data(), out.data()))
      walked.push_back(int32_t(uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24));
    EXPECT_EQ(walked, expected);
    for (int32_t probe = 0; probe < 200; ++probe) {
      const Entry e = randomEntry(int32_t(rng() % 800));
      const auto it = std::lower_bound(present.begin(), present.end(), e, model);
      const int16_t r = t.FindKey(keyOf(e).data(), out.data());
      if (it == present.end()) {
        EXPECT_EQ(r, 1) << probe;
      } else {
        ASSERT_EQ(r, 0) << probe;
        EXPECT_EQ(out, keyOf(*it)) << probe;
      }
    }
    int32_t count = 0, errors = 0;
    t.Check(count, errors);
    EXPECT_EQ(count, int32_t(present.size()));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(calls, 0);
  }
}

// A search under an inline order starts where the key's value would stand
// if the page's values rose evenly; wherever that is, it finds what a
// search by halving finds. Values evenly spread (with and without gaps),
// at random, crowded at one end with a few far away, repeated with ties,
// with nulls, descending and at the type's extremes; trees loaded at once
// and grown by inserts; keys searched that are in the tree, between its
// keys and beyond both ends.
TEST_F(BTreeTest, ASearchStartedAtTheGuessedPlaceFindsWhatHalvingFinds) {
  using O = TBmxBTree::TInlineOrder;
  enum TSpread { Even, Gaps, Random, Crowded, Repeated, Extremes };
  struct Case {
    const char* Name;
    O::TKind Kind;
    int32_t Size;
    TSpread Spread;
    bool Flag;
    bool Descending;
    bool Load;
  };
  const Case cases[] = {
      {"EvenLoaded", O::Int32, 4, Even, false, false, true},
      {"EvenInserted", O::Int32, 4, Even, true, false, false},
      {"GapsDesc", O::Int64, 8, Gaps, false, true, true},
      {"RandomInt16", O::Int16, 2, Random, true, false, false},
      {"CrowdedInt64", O::Int64, 8, Crowded, true, false, true},
      {"CrowdedDescInserted", O::Int32, 4, Crowded, false, true, false},
      {"RepeatedByte", O::Byte, 1, Repeated, false, false, false},
      {"RepeatedNulls", O::Int32, 4, Repeated, true, false, true},
      {"ExtremesInt64", O::Int64, 8, Extremes, true, false, false},
      {"ExtremesInt32Desc", O::Int32, 4, Extremes, false, true, true},
  };
  struct Entry {
    bool Null;
    int64_t Value;
    int32_t Tie;
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t keyLength = 4 + c.Size + (c.Flag ? 1 : 0);
    TBmxBTree& t = NewTree(4, 4096, keyLength, std::string("guess") + c.Name + ".ind");
    O order;
    order.Kind = c.Kind;
    order.Descending = c.Descending;
    order.FlagOffset = c.Flag ? 4 + c.Size : -1;
    order.ValueOffset = 4;
    t.SetInlineOrder(order);
    const int64_t low = c.Size == 1 ? 0 : c.Size == 2 ? INT16_MIN : c.Size == 4 ? INT32_MIN : INT64_MIN;
    const int64_t high = c.Size == 1 ? 255 : c.Size == 2 ? INT16_MAX : c.Size == 4 ? INT32_MAX : INT64_MAX;
    const auto valueAt = [&](int32_t i) -> int64_t {
      switch (c.Spread) {
        case Even: return 1000 + i;
        case Gaps: return int64_t(i) * 7 + (i % 5 == 0 ? 3 : 0);
        case Random: return int64_t(rng() % 60000) - 30000;
        case Crowded: return i % 97 == 0 ? int64_t(rng() % 1000000000) : int64_t(rng() % 300);
        case Repeated: return int64_t(rng() % 12);
        case Extremes: {
          const int64_t pick[] = {low, low + 1, -1, 0, 1, high - 1, high};
          return i % 3 == 0 ? pick[rng() % 7] : int64_t(rng() % 100000) - 50000;
        }
      }
      return 0;
    };
    const auto keyOf = [&](const Entry& e) {
      std::vector<uint8_t> k(std::size_t(keyLength), 0);
      for (int i = 0; i < 4; ++i) k[std::size_t(i)] = uint8_t(uint32_t(e.Tie) >> (8 * i));
      for (int i = 0; i < c.Size; ++i) k[std::size_t(4 + i)] = uint8_t(uint64_t(e.Value) >> (8 * i));
      if (c.Flag) k[std::size_t(4 + c.Size)] = e.Null ? 0 : 1;
      return k;
    };
    const auto model = [&](const Entry& a, const Entry& b) {
      int r = a.Null || b.Null ? int(!a.Null) - int(!b.Null) : a.Value < b.Value ? -1 : a.Value > b.Value ? 1 : 0;
      if (c.Descending) r = -r;
      return r != 0 ? r < 0 : a.Tie < b.Tie;
    };
    std::vector<Entry> present;
    for (int32_t i = 0; i < 6000; ++i) {
      int64_t v = std::clamp(valueAt(i), low, high);
      present.push_back(Entry{c.Flag && rng() % 9 == 0, v, i + 1});
    }
    std::sort(present.begin(), present.end(), model);
    if (c.Load) {
      std::vector<uint8_t> bytes;
      for (const Entry& e : present) {
        const std::vector<uint8_t> k = keyOf(e);
        bytes.insert(bytes.end(), k.begin(), k.end());
      }
      ASSERT_EQ(t.LoadSorted(bytes.data(), int64_t(present.size())), 0);
    } else {
      std::vector<Entry> shuffled = present;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (const Entry& e : shuffled) ASSERT_EQ(t.InsertKey(keyOf(e).data()), 0);
    }
    ASSERT_GE(t.GetHeight(), 2);
    std::vector<uint8_t> out(std::size_t(keyLength), 0);
    // Keys of the tree, the same values with the lowest and highest ties,
    // values next to them, and beyond both ends.
    std::vector<Entry> probes;
    for (int32_t i = 0; i < 1500; ++i) {
      const Entry& e = present[rng() % present.size()];
      const uint32_t step = rng() % 3;
      const int64_t near = step == 0 && e.Value > low ? e.Value - 1 : step == 2 && e.Value < high ? e.Value + 1 : e.Value;
      probes.push_back(e);
      probes.push_back(Entry{e.Null, near, i % 2 == 0 ? 0 : INT32_MAX});
    }
    for (const int64_t v : {low, high}) {
      probes.push_back(Entry{false, v, 0});
      probes.push_back(Entry{false, v, INT32_MAX});
      probes.push_back(Entry{c.Flag, v, 0});
    }
    for (const Entry& probe : probes) {
      const auto it = std::lower_bound(present.begin(), present.end(), probe, model);
      const int16_t r = t.FindKey(keyOf(probe).data(), out.data());
      if (it == present.end()) {
        EXPECT_EQ(r, 1) << probe.Value << " " << probe.Tie;
      } else {
        ASSERT_EQ(r, 0) << probe.Value << " " << probe.Tie;
        EXPECT_EQ(out, keyOf(*it)) << probe.Value << " " << probe.Tie;
      }
    }
    // A walk from a key between two of the tree's sees the rest in order.
    const Entry from = probes[7];
    const auto start = std::lower_bound(present.begin(), present.end(), from, model);
    std::vector<std::vector<uint8_t>> expected, walked;
    for (auto it = start; it != present.end(); ++it) expected.push_back(keyOf(*it));
    ASSERT_EQ(t.WalkKeys(keyOf(from).data(), false, [&](const uint8_t* k) {
      walked.emplace_back(k, k + keyLength);
      return true;
    }), 0);
    EXPECT_EQ(walked, expected);
  }
}

// --- Damaged files -----------------------------------------------------------

// A walk in one descent sees what FindKey and then NextKey at every key
// see, from keys in the tree and between them, with and without the start
// key, in trees of one to several levels with keys deleted here and there.
TEST_F(BTreeTest, WalkSeesWhatRepeatedNextKeySees) {
  struct Case {
    int32_t PageSize;
    uint32_t Keys;
  };
  const Case cases[] = {{256, 0}, {256, 3}, {256, 400}, {512, 2000}, {4096, 5000}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::string name = "walkkeys" + std::to_string(c.PageSize) + "_" + std::to_string(c.Keys) + ".ind";
    TBmxBTree& t = NewTree(4, c.PageSize, 12, name);
    std::vector<uint32_t> numbers;
    for (uint32_t k = 1; k <= c.Keys; ++k) numbers.push_back(k * 4);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (const uint32_t n : numbers) ASSERT_EQ(t.InsertKey(Key(n, 12).data()), 0);
    for (std::size_t i = 0; i < numbers.size() / 5; ++i) ASSERT_EQ(t.DeleteKey(Key(numbers[i], 12).data()), 0);
    std::vector<uint8_t> out(12), next(12);
    for (int round = 0; round < 60; ++round) {
      const uint32_t from = uint32_t(rng() % (4 * c.Keys + 8));
      const bool after = rng() % 2 == 0;
      const std::size_t limit = rng() % 3 == 0 ? std::size_t(rng() % 50) : SIZE_MAX;
      std::vector<uint32_t> expected;
      int16_t r = t.FindKey(Key(from, 12).data(), out.data());
      if (r == 0 && after && Number(out) == from) r = t.NextKey(out.data(), out.data());
      while (r == 0 && expected.size() < limit) {
        expected.push_back(Number(out));
        r = t.NextKey(out.data(), next.data());
        out = next;
      }
      std::vector<uint32_t> walked;
      ASSERT_EQ(t.WalkKeys(Key(from, 12).data(), after, [&](const uint8_t* key) {
        if (walked.size() >= limit) return false;
        walked.push_back(Number(std::vector<uint8_t>(key, key + 12)));
        return walked.size() < limit;
      }), 0);
      EXPECT_EQ(walked, expected) << c.PageSize << " " << c.Keys << " from " << from << " after " << after;
    }
    EXPECT_EQ(t.GetStatus(), 0);
    t.Close();
  }
}

// A count from one key to another equals the keys a walk meets between
// them, whole leaves counted at once or not.
TEST_F(BTreeTest, CountKeysCountsWhatAWalkMeets) {
  const std::pair<int32_t, uint32_t> cases[] = {{256, 0}, {256, 5}, {256, 700}, {512, 3000}, {4096, 6000}};
  std::mt19937 rng(17);
  for (const auto& [pageSize, keys] : cases) {
    TBmxBTree& t = NewTree(4, pageSize, 12, "count" + std::to_string(pageSize) + "_" + std::to_string(keys) + ".ind");
    std::vector<uint32_t> numbers;
    for (uint32_t k = 1; k <= keys; ++k) numbers.push_back(k * 4);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (const uint32_t n : numbers) ASSERT_EQ(t.InsertKey(Key(n, 12).data()), 0);
    for (std::size_t i = 0; i < numbers.size() / 4; ++i) ASSERT_EQ(t.DeleteKey(Key(numbers[i], 12).data()), 0);
    for (int round = 0; round < 80; ++round) {
      const uint32_t low = uint32_t(rng() % (4 * keys + 8));
      const uint32_t high = round % 4 == 0 ? low : uint32_t(rng() % (4 * keys + 8));
      int64_t walked = 0;
      ASSERT_EQ(t.WalkKeys(Key(low, 12).data(), false, [&](const uint8_t* key) {
        if (Number(std::vector<uint8_t>(key, key + 12)) > high) return false;
        ++walked;
        return true;
      }), 0);
      int64_t counted = -1;
      ASSERT_EQ(t.CountKeys(Key(low, 12).data(), Key(high, 12).data(), counted), 0);
      EXPECT_EQ(counted, walked) << pageSize << " " << keys << " from " << low << " to " << high;
    }
    EXPECT_EQ(t.GetStatus(), 0);
    t.Close();
  }
}

// Another process replaces the file by a smaller tree of the same height,
// and another tree of the file forgets the cached pages: the leaf this
// tree's last search ended in lies beyond the file now. The next delete
// and insert find their keys from the root instead of failing on the page
// that is gone.
TEST_F(BTreeTest, ChangesAfterTheFileWasCutBelowTheLastPathFindTheirKeys) {
  TBmxBTree& t = NewTree(4, 256, 8, "cut.ind");
  for (uint32_t k = 0; k < 600; ++k) ASSERT_EQ(t.InsertKey(Key(k, 8).data()), 0);
  t.Flush();
  TBmxBTree& smaller = NewTree(4, 256, 8, "smaller.ind");
  for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(smaller.InsertKey(Key(k * 2, 8).data()), 0);
  smaller.Flush();
  ASSERT_EQ(smaller.GetHeight(), t.GetHeight());
  smaller.Close();
  std::vector<uint8_t> out(8);
  ASSERT_EQ(t.FindKey(Key(599, 8).data(), out.data()), 0);  // the path ends in the last leaf
  TBmxBTree& other = MakeTree(4);
  ASSERT_EQ(other.Open(Name("cut.ind"), false, false, nullptr), 0);
  const std::vector<uint8_t> bytes = FileBytes("smaller.ind");
  const int32_t h = Fs.OpenFile(Dir + "\\cut.ind", fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(h, 0);
  Fs.SetFileSize(h, int64_t(bytes.size()));
  ASSERT_EQ(Fs.FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  Fs.CloseFile(h);
  other.Update();
  other.Close();
  EXPECT_EQ(t.DeleteKey(Key(10, 8).data()), 0);
  EXPECT_EQ(t.InsertKey(Key(11, 8).data()), 0);
  EXPECT_EQ(t.GetStatus(), 0);
  ASSERT_EQ(t.FindKey(Key(9, 8).data(), out.data()), 0);
  EXPECT_EQ(Number(out), 11u);
  t.Flush();
  const Shape shape = ShapeOf(t, 4, true);
  EXPECT_EQ(shape.Error, "");
  EXPECT_EQ(shape.Keys.size(), 300u);
}

// A descent takes a page straight from a window still standing on it. Every
// way a page can change under such a window must send the descent back to
// the window: the answers and the file are those of a tree that asks the
// window at every level, and the searches find what a model holds.
TEST_F(BTreeTest, PagesTakenFromStandingWindowsFollowEveryChangeOfTheFile) {
  constexpr int32_t kKeyLength = 8;
  struct Run {
    std::vector<int64_t> Answers;  // per search: the key found, -1 none, -2 failure
    std::vector<uint8_t> File;
  };
  // Between two rounds of searches, the file's pages change while the
  // searching tree's windows stand on them. `keys` is what the tree holds.
  struct Case {
    const char* Name;
    std::function<void(TBmxBTree& tree, const std::string& file, std::set<uint32_t>& keys)> Change;
  };
  const auto insertAll = [](TBmxBTree& t, std::set<uint32_t>& keys, uint32_t from, uint32_t to, uint32_t step) {
    for (uint32_t n = from; n < to; n += step)
      if (keys.insert(n).second) ASSERT_EQ(t.InsertKey(Key(n, kKeyLength).data()), 0);
  };
  const auto deleteEvery = [](TBmxBTree& t, std::set<uint32_t>& keys, uint32_t modulus, uint32_t remainder) {
    for (auto it = keys.begin(); it != keys.end();) {
      if (*it % modulus != remainder) {
        ++it;
        continue;
      }
      ASSERT_EQ(t.DeleteKey(Key(*it, kKeyLength).data()), 0);
      it = keys.erase(it);
    }
  };
  const Case cases[] = {
      {"pages freed by merges and reused by splits",
       [&](TBmxBTree& t, const std::string&, std::set<uint32_t>& keys) {
         deleteEvery(t, keys, 4, 1);
         deleteEvery(t, keys, 4, 2);
         deleteEvery(t, keys, 4, 3);
         insertAll(t, keys, 1, 6000, 7);
       }},
      {"another tree of the same file changes its pages",
       [&](TBmxBTree&, const std::string& file, std::set<uint32_t>& keys) {
         TBmxBTree& other = MakeTree(4);
         ASSERT_EQ(other.Open(Name(file), false, false, nullptr), 0);
         deleteEvery(other, keys, 3, 0);
         insertAll(other, keys, 2, 9000, 11);
         other.Flush();
         other.Close();
       }},
      {"pages evicted by the work of another file in a small cache",
       [&](TBmxBTree& t, const std::string& file, std::set<uint32_t>& keys) {
         SetCache(8);
         TBmxBTree& other = NewTree(4, 256, kKeyLength, "evict_" + file);
         std::set<uint32_t> otherKeys;
         insertAll(other, otherKeys, 0, 3000, 1);
         other.Flush();
         deleteEvery(t, keys, 5, 0);
         insertAll(other, otherKeys, 3000, 4000, 1);
         other.Flush();
         other.Close();
       }},
      {"another process rewrites the file and another tree of it forgets its pages",
       [&](TBmxBTree&, const std::string& file, std::set<uint32_t>& keys) {
         TBmxBTree& writer = NewTree(4, 256, kKeyLength, "rewrite_" + file);
         std::set<uint32_t> written;
         insertAll(writer, written, 5, 7000, 13);
         writer.Flush();
         writer.Close();
         TBmxBTree& other = MakeTree(4);
         ASSERT_EQ(other.Open(Name(file), false, false, nullptr), 0);
         const std::vector<uint8_t> bytes = FileBytes("rewrite_" + file);
         const int32_t h = Fs.OpenFile(Dir + "\\" + file, fmOpenReadWrite | fmShareDenyNone);
         ASSERT_GE(h, 0);
         Fs.SetFileSize(h, int64_t(bytes.size()));
         ASSERT_EQ(Fs.FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
         Fs.CloseFile(h);
         other.Update();
         other.Close();
         keys = written;
       }},
      {"another tree of the same file takes its changes back",
       [&](TBmxBTree&, const std::string& file, std::set<uint32_t>& keys) {
         TBmxBTree& other = MakeTree(4);
         ASSERT_EQ(other.Open(Name(file), false, false, nullptr), 0);
         std::set<uint32_t> changed = keys;
         deleteEvery(other, changed, 2, 0);
         insertAll(other, changed, 3, 8000, 5);
         other.Undo();
         other.Close();
       }},
      {"changes taken back",
       [&](TBmxBTree& t, const std::string&, std::set<uint32_t>& keys) {
         std::set<uint32_t> changed = keys;
         deleteEvery(t, changed, 2, 0);
         insertAll(t, changed, 3, 8000, 5);
         t.Undo();
       }},
      {"another tree of the same file shrinks it",
       [&](TBmxBTree&, const std::string& file, std::set<uint32_t>& keys) {
         TBmxBTree& other = MakeTree(4);
         ASSERT_EQ(other.Open(Name(file), false, false, nullptr), 0);
         for (uint32_t r = 0; r < 19; ++r) deleteEvery(other, keys, 20, r);
         other.Flush();
         other.Close();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ++n;
    const auto run = [&](bool reuse) {
      Run result;
      SetCache(4096);
      const std::string file = "standing" + std::to_string(n) + (reuse ? "a" : "b") + ".ind";
      TBmxBTree& t = NewTree(4, 256, kKeyLength, file);  // m = 10: three to four levels
      t.SetPlacedPageReuse(reuse);
      std::set<uint32_t> keys;
      std::vector<uint32_t> numbers;
      for (uint32_t k = 0; k < 1500; ++k) numbers.push_back(k * 4);
      std::shuffle(numbers.begin(), numbers.end(), std::mt19937(5));
      for (const uint32_t k : numbers) {
        keys.insert(k);
        EXPECT_EQ(t.InsertKey(Key(k, kKeyLength).data()), 0);
      }
      t.Flush();
      std::mt19937 rng(7);
      std::vector<uint8_t> out(kKeyLength);
      const auto searches = [&](int count) {
        for (int i = 0; i < count; ++i) {
          const uint32_t probe = uint32_t(rng() % 10000);
          const int16_t r = t.FindKey(Key(probe, kKeyLength).data(), out.data());
          const auto expected = keys.lower_bound(probe);
          result.Answers.push_back(r == 0 ? int64_t(Number(out)) : r == 1 ? -1 : -2);
          EXPECT_EQ(result.Answers.back(), expected == keys.end() ? -1 : int64_t(*expected))
              << "probe " << probe << (reuse ? " reusing windows" : " asking windows");
        }
      };
      searches(300);
      c.Change(t, file, keys);
      // A delete goes down from the root without a look at the path the
      // last search left (a search checks that path first, which asks its
      // windows again), and so do the inserts after the searches.
      deleteEvery(t, keys, 7, 3);
      searches(300);
      insertAll(t, keys, 2, 10000, 17);
      searches(300);
      t.Flush();
      EXPECT_EQ(t.GetStatus(), 0);
      EXPECT_EQ(ShapeOf(t, 4, false).Error, "");
      t.Close();
      result.File = FileBytes(file);
      return result;
    };
    const Run reused = run(true);
    const Run asked = run(false);
    EXPECT_EQ(reused.Answers, asked.Answers);
    EXPECT_EQ(reused.File, asked.File);
    if (HasFailure()) return;
  }
}

class BTreeDamageTest : public BTreeTest {
protected:
  // A level-4 tree of three levels in 256-byte pages (m = 2), flushed.
  std::vector<uint8_t> GoodImage() {
    TBmxBTree& t = NewTree(4, 256, 40, "good.ind");
    for (uint32_t k = 1; k <= 60; ++k) EXPECT_EQ(t.InsertKey(Key(k, 40).data()), 0);
    EXPECT_GE(t.GetHeight(), 3);
    t.Flush();
    t.Close();
    return FileBytes("good.ind");
  }
  // Opens the image and runs every operation; none may crash, and the
  // result is either success or a failure with a status.
  int16_t Exercise(const std::vector<uint8_t>& image, int16_t level = 4) {
    WriteFile("bad.ind", image);
    TBmxBTree& t = MakeTree(level);
    const int16_t opened = t.Open(Name("bad.ind"), false, false, nullptr);
    if (opened != 0) return opened;
    std::vector<uint8_t> out(40);
    int16_t worst = 0;
    auto note = [&](int16_t r) {
      if (r == 2) {
        EXPECT_NE(t.GetStatus(), 0);
        worst = 2;
      }
    };
    int32_t count = 0, errors = 0;
    t.Check(count, errors);
    if (t.GetStatus() != 0) worst = 2;
    note(t.FirstKey(out.data()));
    note(t.LastKey(out.data()));
    for (uint32_t k = 0; k <= 62; k += 3) {
      note(t.FindKey(Key(k, 40).data(), out.data()));
      note(t.NextKey(Key(k, 40).data(), out.data()));
      note(t.PrevKey(Key(k, 40).data(), out.data()));
      t.GetKeySequenceNo(Key(k, 40).data());
      note(t.DeleteKey(Key(k, 40).data()));
      note(t.InsertKey(Key(k + 100, 40).data()));
    }
    int32_t walked = 0;
    note(t.WalkKeys(Key(0, 40).data(), false, [&](const uint8_t*) { return ++walked < 1000; }));
    EXPECT_LT(walked, 1000);
    int64_t counted = 0;
    note(t.CountKeys(Key(0, 40).data(), Key(1000, 40).data(), counted));
    t.Close();
    return worst;
  }
};

TEST_F(BTreeDamageTest, OpensTheUndamagedImage) {
  EXPECT_EQ(Exercise(GoodImage()), 0);
}

TEST_F(BTreeDamageTest, RefusesHeadersThatDoNotFit) {
  const std::vector<uint8_t> good = GoodImage();
  struct Case {
    const char* What;
    size_t Offset;
    uint32_t Value;
    int Width;
  };
  const Case cases[] = {
      {"magic", 0, 0x00E537AE, 4},     {"level", 4, 5, 2},           {"page size", 6, 128, 4},
      {"huge page size", 6, 1u << 30, 4}, {"key length", 10, 0, 2},  {"item size", 12, 50, 2},
      {"m", 20, 0, 2},                 {"2m", 22, 200, 2},           {"page size not a cache size", 6, 300, 4},
      {"height", 14, 31, 2},           {"page count", 16, 5000, 4},  {"negative page count", 16, 0x80000000u, 4},
      {"free page", 24, 9999, 4},      {"free page is the root", 24, 1, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    if (c.Width == 4)
      Put32(image.data() + c.Offset, c.Value);
    else
      Put16(image.data() + c.Offset, uint16_t(c.Value));
    TBmxBTree& t = MakeTree(4);
    WriteFile("bad.ind", image);
    EXPECT_EQ(t.Open(Name("bad.ind"), false, false, nullptr), -2) << c.What;
    EXPECT_EQ(t.GetStatus(), 2) << c.What;
    EXPECT_FALSE(t.GetIsOpen()) << c.What;
  }
  // A truncated file and a missing one.
  TBmxBTree& t = MakeTree(4);
  WriteFile("bad.ind", std::vector<uint8_t>(good.begin(), good.begin() + 20));
  EXPECT_EQ(t.Open(Name("bad.ind"), false, false, nullptr), -2);
  EXPECT_EQ(t.Open(Name("missing.ind"), false, false, nullptr), -2);
  // A level-4 file opened as level 3: its header does not add up.
  EXPECT_EQ(MakeTree(3).Open(Name("good.ind"), false, false, nullptr), -2);
}

TEST_F(BTreeDamageTest, ReportsDamagedPagesAsInconsistent) {
  const std::vector<uint8_t> good = GoodImage();
  const uint32_t rootLeft = U32(good.data() + 256);
  struct Case {
    const char* What;
    size_t Offset;
    uint32_t Value;
    int Width;
  };
  const Case cases[] = {
      {"root count beyond 2m", 256 + 4, 5, 2},
      {"child loops to the root", 256 + 0, 1, 4},
      {"child beyond the pages", 256 + 0, 4000, 4},
      {"negative child", 256 + 0, 0xFFFFFFFEu, 4},
      {"inner child loops to its parent", 256 * rootLeft + 0, rootLeft, 4},
      {"inner count beyond 2m", 256 * rootLeft + 4, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    if (c.Width == 4)
      Put32(image.data() + c.Offset, c.Value);
    else
      Put16(image.data() + c.Offset, uint16_t(c.Value));
    WriteFile("bad.ind", image);
    TBmxBTree& t = MakeTree(4);
    ASSERT_EQ(t.Open(Name("bad.ind"), false, false, nullptr), 0) << c.What;
    int32_t count = 0, errors = 0;
    t.Check(count, errors);
    EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusInconsistent) << c.What;
    t.Close();
    EXPECT_EQ(Exercise(image), 2) << c.What;
  }
}

TEST_F(BTreeDamageTest, FindsAPageSharedByTwoParents) {
  std::vector<uint8_t> image = GoodImage();
  // The root's second child made to point at its first.
  const uint32_t first = U32(image.data() + 256);
  Put32(image.data() + 256 + 6, first);
  WriteFile("bad.ind", image);
  TBmxBTree& t = MakeTree(4);
  ASSERT_EQ(t.Open(Name("bad.ind"), false, false, nullptr), 0);
  int32_t count = 0, errors = 0;
  t.Check(count, errors);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusInconsistent);
  // A walk meets the shared page's keys a second time and stops there.
  t.SetStatus(0);
  int32_t walked = 0;
  EXPECT_EQ(t.WalkKeys(Key(0, 40).data(), false, [&](const uint8_t*) { return ++walked < 1000; }), 2);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusInconsistent);
  EXPECT_LT(walked, 60);
  // So does a count, whole leaves at a time.
  t.SetStatus(0);
  int64_t counted = 0;
  EXPECT_EQ(t.CountKeys(Key(0, 40).data(), Key(1000, 40).data(), counted), 2);
  EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusInconsistent);
  EXPECT_LT(counted, 60);
}

// Keys out of order in a page: a walk by steps from key to key (as an
// index walk of a table goes, each step from the key before) must never be
// led back to keys it passed, and ends with the damage reported.
TEST_F(BTreeDamageTest, StepsOverKeysOutOfOrderEndWithTheDamageInsteadOfGoingBack) {
  const std::vector<uint8_t> good = GoodImage();
  // The first leaf: down the leftmost children from the root.
  uint32_t leaf = 1;
  for (int d = 1; d < 3; ++d) leaf = U32(good.data() + 256 * leaf);
  const size_t item = 4 + 40;
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    // Else the walk may also end short: a search led past the key it
    // steps from finds no key to step from.
    bool Reported;
  };
  const Case cases[] = {
      {"a leaf's keys swapped",
       [&](std::vector<uint8_t>& b) {
         uint8_t* first = b.data() + 256 * leaf + 6 + 4;
         std::swap_ranges(first, first + 40, first + item);
       },
       true},
      {"a root key lowered below its left subtree",
       [&](std::vector<uint8_t>& b) {
         const std::vector<uint8_t> low = Key(0, 40);
         std::copy(low.begin(), low.end(), b.data() + 256 + 6 + 4);
       },
       false},
      {"a leaf's last key raised above its parent's",
       [&](std::vector<uint8_t>& b) {
         const uint32_t n = uint16_t(b[256 * leaf + 4] | b[256 * leaf + 5] << 8);
         const std::vector<uint8_t> high = Key(1000, 40);
         std::copy(high.begin(), high.end(), b.data() + 256 * leaf + 6 + (n - 1) * item + 4);
       },
       false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    c.Damage(image);
    WriteFile("bad.ind", image);
    TBmxBTree& t = MakeTree(4);
    ASSERT_EQ(t.Open(Name("bad.ind"), false, false, nullptr), 0) << c.What;
    std::vector<uint8_t> key(40), next(40);
    int32_t steps = 0;
    int16_t r = t.FirstKey(key.data());
    while (r == 0 && steps < 1000) {
      r = t.NextKey(key.data(), next.data());
      if (r == 0) {
        EXPECT_LT(std::memcmp(key.data(), next.data(), 40), 0) << c.What << " step " << steps;
        key = next;
      }
      ++steps;
    }
    EXPECT_NE(r, 0) << c.What;
    if (c.Reported) {
      EXPECT_EQ(r, 2) << c.What;
      EXPECT_EQ(t.GetStatus(), TBmxBTree::StatusInconsistent) << c.What;
    }
    EXPECT_LE(steps, 60) << c.What;
    // Backwards the same.
    t.SetStatus(0);
    steps = 0;
    r = t.LastKey(key.data());
    while (r == 0 && steps < 1000) {
      r = t.PrevKey(key.data(), next.data());
      if (r == 0) key = next;
      ++steps;
    }
    EXPECT_NE(r, 0) << c.What;
    EXPECT_LE(steps, 60) << c.What;
    t.Close();
  }
}

TEST_F(BTreeDamageTest, SurvivesEveryByteOfTheImageFlipped) {
  const std::vector<uint8_t> good = GoodImage();
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> image = good;
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) image[rng() % image.size()] ^= uint8_t(1u << (rng() % 8));
    Exercise(image);  // must neither crash nor loop
  }
}

}  // namespace
}  // namespace brenmox
