/*
 * Checks the array, the linked list, the rounding helpers and the GUID and memory tools against
 * fixed answers. The array tests mostly fill a TDynArray through Insert, with CompareInts as its
 * comparer, and read it back by index, count or search. The list tests share a fixture that
 * appends at the end and collects the values by following the node links, so contents and current
 * position can be checked apart. The number tests run tables of inputs with their expected
 * results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "brenmox/foundation/bmxclass.h"
#include "brenmox/foundation/bmxmath.h"
#include "brenmox/foundation/bmxtools.h"

namespace brenmox {
namespace {

// Compares instead of subtracting, because a difference such as INT32_MIN - 1 would overflow. The
// stored item comes first and the key second, so item 10 against key 25 gives -1.
int32_t CompareInts(const void* item, const void* key) {
  const int32_t a = *static_cast<const int32_t*>(item);
  const int32_t b = *static_cast<const int32_t*>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Compare and SortOrder are set before the first Insert, so that the values go in by that order.
// Duplicates keeps its default here, which makes a repeated value throw; pass distinct values.
TDynArray SortedInts(std::vector<int32_t> values) {
  TDynArray array(4, sizeof(int32_t));
  array.Compare = CompareInts;
  array.SortOrder = dasoAscending;
  for (int32_t v : values) array.Insert(&v);
  return array;
}

TEST(DynArray, DoublesItsCapacityWhenAppendingToAFullBlock) {
  TDynArray array(10, 88);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(array.Append(), i);
  EXPECT_EQ(array.GetCapacity(), 10);
  // Append answers the index of the new item. Items 0 to 9 fill the block exactly, and the
  // eleventh makes it grow from 10 to 20.
  EXPECT_EQ(array.Append(), 10);
  EXPECT_EQ(array.GetCapacity(), 20);
  EXPECT_EQ(array.GetCount(), 11);
}

// For an absent key the index is the place probed last, not the place to insert at: 25 would
// belong at 2 in {10, 20}, yet the answer is 1. With midpoints rounded down, 35 is compared with
// 30 at index 2, then with 40 at index 3, where the search ends.
TEST(DynArray, FindItemAnswersTheLastProbeOfTheBinarySearch) {
  struct Case {
    std::vector<int32_t> Items;
    int32_t Key;
    bool Found;
    int32_t Index;
  };
  const Case cases[] = {
      {{10, 20}, 25, false, 1},
      {{10, 20}, 20, true, 1},
      {{10, 20}, 10, true, 0},
      {{10, 20}, 5, false, 0},
      {{}, 5, false, 0},
      {{10, 20, 30, 40, 50}, 35, false, 3},
  };
  for (const Case& c : cases) {
    TDynArray array = SortedInts(c.Items);
    // No search can answer -7, so the check also shows that FindItem writes the index for an empty
    // array.
    int32_t index = -7;
    EXPECT_EQ(array.FindItem(index, &c.Key), c.Found) << c.Key;
    EXPECT_EQ(index, c.Index) << c.Key;
  }
}

// Without a SortOrder the items stay in the order of insertion and the second 7 is accepted. A
// search then answers the first match, index 0, or the count, 3, when nothing matches; IndexOf
// turns that miss into -1.
TEST(DynArray, UnsortedFindItemAnswersTheCountWhenAbsent) {
  TDynArray array(2, sizeof(int32_t));
  array.Compare = CompareInts;
  for (int32_t v : {7, 3, 7}) array.Insert(&v);
  int32_t index = 0;
  const int32_t seven = 7, four = 4;
  EXPECT_TRUE(array.FindItem(index, &seven));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(array.FindItem(index, &four));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(array.IndexOf(&four), -1);
}

TEST(DynArray, RefusesDuplicatesInASortedArrayAndStaysUnchanged) {
  TDynArray array = SortedInts({1, 2, 3});
  const int32_t two = 2;
  try {
    array.Insert(&two);
    FAIL() << "duplicate accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed.");
  }
  EXPECT_EQ(array.GetCount(), 3);
  // The flag takes effect for later insertions, so the same value that was just refused now goes
  // in as a fourth item.
  array.Duplicates = true;
  array.Insert(&two);
  EXPECT_EQ(array.GetCount(), 4);
}

TEST(DynArray, InsertAtAndDeleteMoveTheFollowingItems) {
  TDynArray array(1, sizeof(int32_t));
  array.Compare = CompareInts;
  for (int32_t v : {1, 3}) array.Insert(&v);
  const int32_t two = 2;
  // The block starts with room for one item, so these insertions also have to grow it. The
  // contents go from {1, 3} to {1, 2, 3}, and deleting index 0 leaves {2, 3}.
  array.InsertAt(1, &two);
  array.Delete(0);
  std::vector<int32_t> items(static_cast<size_t>(array.GetCount()));
  for (int32_t i = 0; i < array.GetCount(); ++i) array.GetItem(i, &items[static_cast<size_t>(i)]);
  EXPECT_EQ(items, (std::vector<int32_t>{2, 3}));
  array.SetCapacity(1);
  EXPECT_EQ(array.GetCount(), 1);  // never more items than the block holds
}

// The test framework builds a new fixture for each test, so List starts out empty.
class DoubleLinkedList : public ::testing::Test {
protected:
  TDoubleLinkedList List{sizeof(int32_t)};

  void Add(std::vector<int32_t> values) {
    // The position equal to the count lies past the last node. Insert puts a value before the
    // current position, so starting here appends the values in their given order.
    List.SetPosition(List.GetCount());
    for (int32_t v : values) List.Insert(&v);
  }
  std::vector<int32_t> Values() {
    std::vector<int32_t> out;
    // GetNthItem has to answer null one step after the last node, or this loop would not end.
    for (auto* n = List.GetFirstNode(); n != nullptr; n = TDoubleLinkedList::GetNthItem(n, 1)) {
      out.push_back(*static_cast<int32_t*>(TDoubleLinkedList::NodeData(n)));
    }
    return out;
  }
  // Call this while the position is on a node; past the end GetData is null and must not be
  // dereferenced.
  int32_t Current() { return *static_cast<int32_t*>(List.GetData()); }
};

TEST_F(DoubleLinkedList, InsertIntoAnEmptyListLeavesThePositionPastTheEnd) {
  Add({5});
  EXPECT_EQ(List.GetCount(), 1);
  EXPECT_EQ(List.GetPosition(), 1);
  EXPECT_EQ(List.GetData(), nullptr);
  EXPECT_TRUE(List.IsCorrectlyLinked());
}

// The place past the end is one more stop in a ring. With three items, Next goes 2, 3, 0 and
// Previous goes from 0 back to 3, then to 2.
TEST_F(DoubleLinkedList, NextPastTheEndReturnsToTheFirstNode) {
  Add({1, 2, 3});
  List.Last();
  EXPECT_EQ(Current(), 3);
  List.Next();
  EXPECT_EQ(List.GetData(), nullptr);
  EXPECT_EQ(List.GetPosition(), 3);
  List.Next();
  EXPECT_EQ(Current(), 1);
  List.Previous();
  EXPECT_EQ(List.GetPosition(), 3);
  List.Previous();
  EXPECT_EQ(Current(), 3);
}

TEST_F(DoubleLinkedList, InsertGoesBeforeTheCurrentNodeAndDeleteMovesToTheNext) {
  Add({1, 3});
  List.SetPosition(1);
  const int32_t two = 2;
  List.Insert(&two);
  // The position follows the node, not the number: 3 was current at index 1, and the new item in
  // front pushes it to index 2.
  EXPECT_EQ(List.GetPosition(), 2);
  EXPECT_EQ(Current(), 3);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3}));
  List.SetPosition(1);
  List.Delete();
  // Here the number stays and the node changes: 2 is removed at index 1 and its follower 3 takes
  // that place.
  EXPECT_EQ(List.GetPosition(), 1);
  EXPECT_EQ(Current(), 3);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 3}));
  EXPECT_TRUE(List.IsCorrectlyLinked());
}

TEST_F(DoubleLinkedList, SetPositionOutsideTheListGoesPastTheEndInsteadOfCycling) {
  Add({1, 2, 3});
  List.SetPosition(2);
  EXPECT_EQ(Current(), 3);
  List.SetPosition(7);
  EXPECT_EQ(List.GetPosition(), 3);
  // This is the telling case. In a ring of four stops, cycling would also bring 7 to 3, but it
  // would bring -2 to 2.
  List.SetPosition(-2);
  EXPECT_EQ(List.GetPosition(), 3);
  List.SetPosition(1);
  EXPECT_EQ(Current(), 2);
}

TEST_F(DoubleLinkedList, SortIsStable) {
  // Items are value * 10 + tag; equal values compare equal.
  Add({30, 10, 20, 11});
  // The function answers whether a belongs after b. Division by 10 makes 10 and 11 equal, and the
  // strict comparison answers false for them both ways, so 10, added first, must stay in front.
  List.Sort([](const void* a, const void* b) {
    return *static_cast<const int32_t*>(a) / 10 > *static_cast<const int32_t*>(b) / 10;
  });
  EXPECT_EQ(Values(), (std::vector<int32_t>{10, 11, 20, 30}));
  EXPECT_EQ(List.GetPosition(), 0);
  EXPECT_EQ(Current(), 10);
  EXPECT_TRUE(List.IsCorrectlyLinked());
}

TEST(BmxMath, RoundsAsTheEngineDoes) {
  struct Case {
    double X;
    int32_t R;
  };
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Values out of range are held
  // at the limits, the lower one being -INT32_MAX and not INT32_MIN, and NaN gives the upper
  // limit.
  const Case rounds[] = {{2.5, 2},        {3.5, 4},           {-2.5, -2},       {0.49, 0},
                         {1e12, INT32_MAX}, {-1e12, -INT32_MAX}, {NAN, INT32_MAX}, {-2147483647.0, -2147483647}};
  for (const Case& c : rounds) EXPECT_EQ(RRound(c.X), c.R) << c.X;
  EXPECT_EQ(LRound(2.5), 2);
  EXPECT_EQ(LRound(-3.5), -4);
  EXPECT_EQ(LRound(1e19), INT64_MAX);
  EXPECT_EQ(LRound(-1e19), INT64_MIN);

  struct Rounding {
    double X;
    int32_t Decimals;
    double Expected;
  };
  // Runde takes halves away from zero and judges them by the decimal form: 1.005 is stored
  // slightly below its written value, yet becomes 1.01. A negative count acts like 0 decimals
  // here.
  const Rounding runde[] = {{2.345, 2, 2.35}, {-2.345, 2, -2.35}, {2.3449, 2, 2.34}, {2.5, 0, 3.0},
                            {1.005, 2, 1.01}, {7.0, 2, 7.0},      {0.125, 2, 0.13}, {2.34, 3, 2.34},
                            // Halves below zero, a carry into the whole part, a
                            // negative count, a whole part of 16 digits.
                            {-0.125, 2, -0.13}, {9.9999, 2, 10.0}, {-9.995, 2, -10.0}, {2.675, 2, 2.68},
                            {1.15, -1, 1.0}, {4503599627370495.5, 3, 4503599627370495.5},
                            // Whole once written with 15 significant digits.
                            {1e-300, 2, 0.0}, {-4e-16, 3, -0.0}, {2.0000000000000004, 2, 2.0},
                            {0.9999999999999999, 1, 1.0}};
  for (const Rounding& c : runde) {
    // Runde changes its argument in place, so it gets a copy of the constant table value.
    double x = c.X;
    Runde(x, c.Decimals);
    EXPECT_DOUBLE_EQ(x, c.Expected) << c.X;
  }
  EXPECT_EQ(lMin(99), 1);
  EXPECT_EQ(lMin(250), 2);
}

TEST(BmxTools, ComparesGuidsFieldByFieldInTheStoredOrder) {
  TGUID a, b;
  a.D4[2] = 1;  // byte 10
  b.D4[2] = 2;
  EXPECT_EQ(CompareGuids(a, b), -1);
  b.D4[7] = 0;
  a.D4[7] = 1;  // byte 15 outranks byte 10
  EXPECT_EQ(CompareGuids(a, b), 1);
  TGUID c, d;
  c.D4[0] = 0xFF;  // bytes 8 and 9 form one little-endian number: 0x00FF
  d.D4[1] = 0x01;  // 0x0100
  EXPECT_EQ(CompareGuids(c, d), -1);
  // D1 outranks bytes 8 and 9: c is still smaller there, but its larger D1 turns the answer from
  // -1 to 1.
  c.D1 = 2;
  EXPECT_EQ(CompareGuids(c, d), 1);
  EXPECT_EQ(CompareGuids(d, d), 0);
}

TEST(BmxTools, AllocatesAndFreesBlocks) {
  void* block = nullptr;
  Allocate(block, 100);
  ASSERT_NE(block, nullptr);
  DeAllocate(block);
  EXPECT_EQ(block, nullptr);
  // The first call set the pointer to null, so this one checks that freeing a null block is
  // accepted.
  DeAllocate(block);
  EXPECT_EQ(MaxAvail(), 2147483646);
}

}  // namespace
}  // namespace brenmox
