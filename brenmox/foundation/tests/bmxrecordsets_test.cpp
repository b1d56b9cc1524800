/*
 * Checks three containers for sets of records: bit arrays, linked mark lists and bookmark lists.
 * Bits count from 0 and record numbers from 1, so a conversion between them shifts by one.
 * Bookmark lists use 0 as a hole, which keeps its slot until the list is trimmed or compressed.
 * Most tests make a few changes and then compare the full contents, so damaged links, counts or
 * spare bits show up too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxmarks.h"

namespace brenmox {
namespace {

// Copies the raw bytes, spare bits of the last byte included, so a test can see what size-limited
// access would hide.
std::vector<uint8_t> Bytes(const TBmxBitArray& bits) {
  return std::vector<uint8_t>(bits.GetData(), bits.GetData() + bits.GetByteCount());
}

TEST(BmxBitArray, GrowsToHoldABitSetBeyondItsEnd) {
  TBmxBitArray bits(8, true);
  // Growth goes by whole bytes: bit 100 lies in byte 12, so 13 bytes are needed and the size
  // becomes 13 * 8 = 104, not 101.
  bits.SetBit(100);
  EXPECT_EQ(bits.GetByteCount(), 13);
  EXPECT_EQ(bits.GetSize(), 104);
  EXPECT_TRUE(bits.TestBit(100));
  for (int i = 8; i < 100; ++i) EXPECT_FALSE(bits.TestBit(i)) << i;
  EXPECT_FALSE(bits.TestBit(-1));
  EXPECT_FALSE(bits.TestBit(1 << 30));
  // With bit 100 gone the count must be 0, which also proves that the bytes added by growing were
  // zeroed.
  bits.ResetBit(100);
  EXPECT_EQ(bits.nBits(), 0);
}

TEST(BmxBitArray, FixedArraysIgnoreBitsOutsideThem) {
  TBmxBitArray bits(10, false);
  bits.SetBit(10);
  bits.SetBit(-3);
  bits.SetBit(1000);
  EXPECT_EQ(bits.GetByteCount(), 2);
  EXPECT_EQ(bits.nBits(), 0);
}

TEST(BmxBitArray, FillSetsOnlyRealBitsWhileInvertTouchesSpareOnes) {
  TBmxBitArray bits(10, false);
  bits.Fill();
  EXPECT_EQ(Bytes(bits), (std::vector<uint8_t>{255, 3}));
  EXPECT_EQ(bits.nBits(), 10);
  bits.ResetBit(0);
  // The bytes are 254 and 3 before this and 1 and 252 after it. The six spare bits 10 to 15 are
  // now set and nBits counts them as well, hence 1 + 6 = 7 in an array of ten bits.
  bits.InvertBits();
  EXPECT_EQ(Bytes(bits), (std::vector<uint8_t>{1, 252}));
  EXPECT_EQ(bits.nBits(), 7);
  bits.Clear();
  EXPECT_EQ(bits.nBits(), 0);
}

// The count agrees with the bits one by one, in arrays shorter and longer
// than a word and with a tail beyond the last whole word.
TEST(BmxBitArray, CountsTheBitsThatTestSet) {
  std::mt19937 random(20261213);
  for (const int32_t size : {1, 63, 64, 65, 127, 1000, 50001}) {
    TBmxBitArray bits(size, false);
    // Random positions repeat, so the number of SetBit calls says nothing about the count; the
    // loop below finds it bit by bit.
    for (int32_t i = 0; i < size / 3 + 1; ++i) bits.SetBit(int32_t(random() % uint32_t(size)));
    // The last bit makes sure that the tail holds something to count.
    bits.SetBit(size - 1);
    int32_t set = 0;
    for (int32_t i = 0; i < size; ++i) set += bits.TestBit(i) ? 1 : 0;
    EXPECT_EQ(bits.nBits(), set) << size;
    bits.Fill();
    EXPECT_EQ(bits.nBits(), size) << size;
  }
}

TEST(BmxBitArray, CombinesOverTheShorterArrayOnly) {
  struct Case {
    void (*Op)(TBmxBitArray&, const TBmxBitArray&);
    std::vector<uint8_t> Expected;
  };
  const Case cases[] = {
      {TBmxBitArray::AndBitArray, {0x0C & 0x0A, 0xF0}},
      {TBmxBitArray::OrBitArray, {0x0C | 0x0A, 0xF0}},
      {TBmxBitArray::AndNotBitArray, {0x0C & ~0x0A & 0xFF, 0xF0}},
      {TBmxBitArray::OrNotBitArray, {(0x0C | ~0x0A) & 0xFF, 0xF0}},
      {TBmxBitArray::AssignBitArray, {0x0A, 0xF0}},
  };
  // The first argument is also the target. For the low byte the five results are 0x08, 0x0E, 0x04,
  // 0xFD and 0x0A; the high byte 0xF0 has no partner in b and has to survive each operation,
  // assignment included.
  for (const Case& c : cases) {
    TBmxBitArray a(16, false);
    TBmxBitArray b(8, false);
    a.GetData()[0] = 0x0C;
    a.GetData()[1] = 0xF0;
    b.GetData()[0] = 0x0A;
    c.Op(a, b);
    EXPECT_EQ(Bytes(a), c.Expected);
  }
}

TEST(BmxBitArray, WrapsAForeignBufferWithoutOwningIt) {
  uint8_t buffer[2] = {0, 0};
  {
    // The first argument is the highest bit index here, not a size as in the other constructor.
    // The inner scope destroys the wrapper before the buffer is read, where bit 9 appears as value
    // 2 in byte 1.
    TBmxBitArray bits(9, buffer);  // bits 0..9
    EXPECT_EQ(bits.GetSize(), 10);
    EXPECT_EQ(bits.GetByteCount(), 2);
    bits.SetBit(9);
    bits.SetBit(10);  // beyond: ignored, the buffer cannot grow
  }
  EXPECT_EQ(buffer[1], 2);
}

TEST(BmxBitArray, SaveSlotsKeepTheLatestCopy) {
  TBmxBitArray bits(16, false);
  bits.SetBit(1);
  bits.ToSysBits(3);
  bits.SetBit(2);
  // Saving wraps the slot number over 16 slots: 19 becomes 3 and -1 becomes 15.
  bits.ToSysBits(19);  // slot 3 again; the first copy is freed
  bits.ToSysBits(-1);  // slot 15
  TBmxBitArray back(16, false);
  back.FromSysBits(3);
  EXPECT_TRUE(back.TestBit(1));
  EXPECT_TRUE(back.TestBit(2));
  TBmxBitArray untouched(16, false);
  untouched.SetBit(7);
  untouched.FromSysBits(4);   // empty slot
  // Loading does not wrap. If it did, 99 would become slot 3 and bring in bits 1 and 2, and the
  // count would not stay 1.
  untouched.FromSysBits(99);  // no such slot
  EXPECT_EQ(untouched.nBits(), 1);
  back.Clear();
  back.FromSysBits(15);
  EXPECT_EQ(back.nBits(), 2);
  // The slots belong to the class, not to an array, so copies would otherwise stay behind for
  // later tests.
  TBmxBitArray::ClearSysBits();
}

class MarkList : public ::testing::Test {
protected:
  // Starts empty for each test; its nodes are released in the destructor, even when an assertion
  // ends the test early.
  TMarkList List;
  ~MarkList() override { DeleteMarks(List); }

  // SetMark appends at the end and keeps duplicates; 0 means success.
  void Set(std::vector<int32_t> values) {
    for (int32_t v : values) ASSERT_EQ(SetMark(List, v), 0);
  }
  // Follows the links from First and ignores Count, so a broken chain is noticed even if the count
  // is right.
  std::vector<int32_t> Values() const {
    std::vector<int32_t> out;
    for (TMarkNode* n = List.First; n != nullptr; n = n->Next) out.push_back(n->Value);
    return out;
  }
};

// Status 0 means found, -1 that there is no such neighbour or the list is empty, and -2 that the
// starting value itself is not in the list. The returned value alone cannot tell these apart, as 0
// is returned on failure.
TEST_F(MarkList, NavigatesWithStatusCodes) {
  int32_t status = 0;
  EXPECT_EQ(FindFirstMark(List, status), 0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(FindNextMark(List, 5, status), 0);
  EXPECT_EQ(status, -1);
  Set({5, 7, 9});
  EXPECT_EQ(FindFirstMark(List, status), 5);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(FindLastMark(List, status), 9);
  EXPECT_EQ(FindNextMark(List, 7, status), 9);
  EXPECT_EQ(status, 0);
  FindNextMark(List, 9, status);
  EXPECT_EQ(status, -1);
  FindNextMark(List, 8, status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(FindPrevMark(List, 7, status), 5);
  FindPrevMark(List, 5, status);
  EXPECT_EQ(status, -1);
  FindPrevMark(List, 6, status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(FindMarkIdx(List, 9), 2);
  EXPECT_EQ(FindMarkPred(List, 9)->Value, 7);
  EXPECT_EQ(FindMarkPred(List, 5), nullptr);
  EXPECT_EQ(GetMarkValue(List, 1), 7);
  EXPECT_EQ(GetMarkValue(List, 3), 0);
}

TEST_F(MarkList, InsertsRemovesAndFlipsKeepingFirstAndLastRight) {
  ASSERT_NE(InsertMark(List, 2, 0), nullptr);  // into the empty list
  EXPECT_EQ(List.First, List.Last);
  // Position 5 is past the end of a one-node list: null comes back and nothing is inserted.
  EXPECT_EQ(InsertMark(List, 9, 5), nullptr);
  ASSERT_NE(InsertMark(List, 3, 1), nullptr);  // after node 0: the new last
  EXPECT_EQ(List.Last->Value, 3);
  InsertMark(List, 1, 0);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3}));
  DeleteMark(List, 3);
  EXPECT_EQ(List.Last->Value, 2);
  // Flipping removes a value that is present and appends one that is not: {1, 2} becomes {1}, then
  // {1, 8}.
  EXPECT_EQ(FlipMark(List, 2), 0);
  EXPECT_EQ(FlipMark(List, 8), 0);
  ReplaceMark(List, 8, 4);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(List.Count, 2);
  ResetMark(List, 1);
  ResetMark(List, 4);
  EXPECT_EQ(List.First, nullptr);
  EXPECT_EQ(List.Last, nullptr);
  EXPECT_EQ(List.Count, 0);
}

TEST_F(MarkList, SortsAscendingAndCombinesWithBitArrays) {
  std::mt19937 random(9);
  std::vector<int32_t> values;
  // 500 draws from 100 values must repeat, so sorting has to keep duplicates.
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<int32_t>(random() % 100));
  Set(values);
  SortMarks(List);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(Values(), values);
  EXPECT_EQ(List.Last->Value, values.back());

  TBmxBitArray bits(8, false);
  bits.SetBit(0);
  bits.SetBit(2);
  // Operation 1 replaces the old contents: bits 0 and 2 become values 1 and 3.
  CombineBitArrayAndMarkList(bits, List, 1);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 3}));
  SetMark(List, 2);
  SetMark(List, -4);
  // Operation 6 drops 2, whose bit 1 is clear, and -4, which has no bit at all. Last must move
  // back from the removed tail to 3.
  CombineBitArrayAndMarkList(bits, List, 6);
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(List.Last->Value, 3);

  TMarkList copy;
  // The 42 must vanish, since copying replaces the target's contents.
  SetMark(copy, 42);
  CopyMarkList(List, copy);
  EXPECT_EQ(copy.Count, 2);
  EXPECT_EQ(copy.First->Value, 1);
  DeleteMarks(copy);
}

TEST(BmxBookmarkList, StartsWith1024SlotsAndDoublesWhenFull) {
  TBmxBookmarkList list(5000);
  EXPECT_EQ(list.GetCapacity(), 1024);
  for (int32_t r = 1; r <= 1024; ++r) list.Append(r);
  EXPECT_EQ(list.GetCapacity(), 1024);
  list.Append(1025);
  EXPECT_EQ(list.GetCapacity(), 2048);
  list.SetCapacity(5000);
  EXPECT_EQ(list.GetCapacity(), 5000);
  // Shrinking cuts the capacity to the used slots, here 1025.
  list.Shrink();
  EXPECT_EQ(list.GetCapacity(), 1025);
}

TEST(BmxBookmarkList, DeletingTheLastLiveEntryTrimsTrailingHoles) {
  TBmxBookmarkList list(0);
  for (int32_t r : {5, 7, 9}) list.Append(r);
  // Leaves 5, 0, 9: GetUsed counts slots, holes included, while GetCount counts live entries.
  // Deleting 9 next also trims the hole before it, so one slot remains.
  list.Delete(7);
  EXPECT_EQ(list.GetUsed(), 3);
  EXPECT_EQ(list.GetCount(), 2);
  list.Delete(9);
  EXPECT_EQ(list.GetUsed(), 1);
  EXPECT_EQ(list.GetCount(), 1);
  list.DeleteAt(0);
  list.DeleteAt(0);  // already gone: nothing changes
  EXPECT_EQ(list.GetUsed(), 0);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(BmxBookmarkList, FindsAroundHoles) {
  TBmxBookmarkList list(0);
  for (int32_t r : {5, 6, 9}) list.Append(r);
  list.SetItem(1, 0);  // a hole in the middle
  // FindSequence gives the position among live entries, so 9 is at 1, though it sits in slot 2.
  // Find gives the slot, and finds a hole when asked for 0.
  EXPECT_EQ(list.FindSequence(9), 1);
  EXPECT_EQ(list.FindSequence(6), -1);
  EXPECT_EQ(list.Find(0), 1);
  EXPECT_EQ(list.FindFirst(), 0);
  EXPECT_EQ(list.FindNext(0), 2);
  EXPECT_EQ(list.FindNext(2), -1);
  EXPECT_EQ(list.FindPrev(2), 0);
  EXPECT_EQ(list.FindPrev(0), -1);
  EXPECT_EQ(list.FindNext(-1), -1);
  EXPECT_EQ(list.FindLast(), 2);
  // Flipping 5 leaves a hole in slot 0, and 4 is appended, giving 0, 0, 9, 4. WriteTo skips the
  // holes, so room for the two live entries is enough.
  list.Flip(5);
  list.Flip(4);
  EXPECT_EQ(list.FindFirst(), 2);
  std::vector<int32_t> written(2);
  list.WriteTo(written.data());
  EXPECT_EQ(written, (std::vector<int32_t>{9, 4}));
}

TEST(BmxBookmarkList, CompressesCopiesAndIntersects) {
  TBmxBookmarkList list(0);
  for (int32_t r : {3, 1, 4, 2}) list.Append(r);
  // The list goes from 3, 1, 4, 2 to 3, 8, 1, 4, 2; deleting record 1 leaves a hole that Compress
  // closes without changing the order.
  list.InsertAt(1, 8);
  list.Delete(1);
  list.Compress();
  EXPECT_EQ(list.GetUsed(), 4);
  EXPECT_EQ(list.GetItem(1), 8);

  TBmxBitArray bits(8, false);
  for (int32_t r : {3, 4}) bits.SetBit(r - 1);
  list.IntersectWithBitArray(bits);
  EXPECT_EQ(list.GetCount(), 2);
  TBmxBookmarkList copy(0);
  copy.CopyFrom(list);
  EXPECT_EQ(copy.GetUsed(), 2);
  EXPECT_EQ(copy.GetItem(0), 3);
  EXPECT_EQ(copy.GetItem(1), 4);
  copy.CopyFromBitArray(bits);
  EXPECT_EQ(copy.GetUsed(), 2);
  EXPECT_EQ(copy.GetItem(1), 4);
}

TEST(BmxBookmarkList, SortsLargeAlreadySortedListsWithoutDeepRecursion) {
  // Marked records usually come in order; a first-slot pivot would recurse
  // once per entry here and overflow the stack.
  for (bool descending : {false, true}) {
    TBmxBookmarkList list(0);
    const int32_t n = 2000000;
    for (int32_t i = 1; i <= n; ++i) list.Append(descending ? n + 1 - i : i);
    list.Sort();
    // ASSERT stops at the first wrong entry instead of reporting up to two million.
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(list.GetItem(i), i + 1);
  }
}

TEST(BmxBookmarkList, SortPutsHolesFirstAndMatchesAPlainSort) {
  std::mt19937 random(3);
  TBmxBookmarkList list(0);
  std::vector<int32_t> expected;
  for (int i = 0; i < 1000; ++i) {
    const int32_t r = 1 + static_cast<int32_t>(random() % 300);
    list.Append(r);
    expected.push_back(r);
  }
  // Both sides get the same hole; as 0 it is below the records 1 to 300 and sorts to the front.
  list.SetItem(10, 0);
  expected[10] = 0;
  list.Sort();
  std::sort(expected.begin(), expected.end());
  for (int32_t i = 0; i < list.GetUsed(); ++i) ASSERT_EQ(list.GetItem(i), expected[static_cast<size_t>(i)]);
}

}  // namespace
}  // namespace brenmox
