/*
 * Drives the sorter, which orders raw byte elements by a relation the caller supplies, together
 * with the stack it keeps its nesting on. A sort runs from InitSort through ToSort, SortStart and
 * FromSort until SortEmpty, and ends with ExitSort, which must match its InitSort. Because the
 * order of equal keys is part of the promise, results are compared with ReferenceOrder, a plain
 * recursive model. The last two tests use the stack alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"

namespace brenmox {
namespace {

// An element of the tests: a key that decides the order and an id that
// tells equal keys apart.
struct Item {
  int32_t Key;
  int32_t Id;
};

// A strict "comes before": equal keys give false both ways, which leaves ties to the sorter's own
// order.
bool KeyBefore(const void* x, const void* y, void*, bool&) {
  return static_cast<const Item*>(x)->Key < static_cast<const Item*>(y)->Key;
}

std::vector<Item> SortItems(TBmxSorter& sorter, const std::vector<Item>& items) {
  for (const Item& item : items) sorter.ToSort(&item, sizeof item);
  sorter.SortStart(KeyBefore);
  std::vector<Item> out;
  // Reading moves a position through the sorted chain, and SortEmpty turns true once the last
  // element has been read.
  while (!sorter.SortEmpty()) {
    Item item{};
    sorter.FromSort(&item);
    out.push_back(item);
  }
  return out;
}

std::vector<int32_t> Ids(const std::vector<Item>& items) {
  std::vector<int32_t> ids;
  for (const Item& i : items) ids.push_back(i.Id);
  return ids;
}

// The order the sorter promises, written down as plainly as it is told:
// deal the chain alternately into A and B, sort both, merge taking B's head
// only when it must come before A's head.
std::vector<Item> ReferenceOrder(const std::vector<Item>& chain) {
  // Ends the recursion. Without it a chain of one element would be dealt into a again and again.
  if (chain.size() < 2) return chain;
  std::vector<Item> a, b;
  for (size_t i = 0; i < chain.size(); ++i) (i % 2 == 0 ? a : b).push_back(chain[i]);
  a = ReferenceOrder(a);
  b = ReferenceOrder(b);
  std::vector<Item> out;
  // On a tie the merge takes a's head, so equal elements from a come out ahead of those from b.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) out.push_back(b[j].Key < a[i].Key ? b[j++] : a[i++]);
  while (i < a.size()) out.push_back(a[i++]);
  while (j < b.size()) out.push_back(b[j++]);
  return out;
}

TEST(BmxSorter, OrdersElementsByTheCallersRelation) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  const auto out = SortItems(sorter, {{5, 0}, {3, 1}, {4, 2}, {1, 3}, {2, 4}});
  std::vector<int32_t> keys;
  for (const Item& i : out) keys.push_back(i.Key);
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  sorter.ExitSort();
  // Whatever InitSort put on the stack must be gone again after the matching ExitSort.
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(BmxSorter, GivesEqualKeysTheOrderOfTheDealAndMerge) {
  struct Case {
    int Count;
    std::vector<int32_t> Ids;
  };
  // For five equal keys the deal gives A = 1, 3, 5 and B = 2, 4. A is dealt again into 1, 5 and 3
  // and merges to 1, 5, 3; B stays 2, 4. Ties take A first, so the result is 1, 5, 3, 2, 4.
  const Case cases[] = {
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 3, 2}},
      {4, {1, 3, 2, 4}},
      {5, {1, 5, 3, 2, 4}},
  };
  for (const Case& c : cases) {
    TBmxStack stack;
    TBmxSorter sorter(stack);
    sorter.InitSort();
    std::vector<Item> items;
    for (int i = 1; i <= c.Count; ++i) items.push_back({7, i});
    EXPECT_EQ(Ids(SortItems(sorter, items)), c.Ids) << c.Count << " equal keys";
    EXPECT_EQ(Ids(ReferenceOrder(items)), c.Ids) << c.Count << " equal keys";
    sorter.ExitSort();
  }
}

TEST(BmxSorter, SortingAgainStartsFromThePresentOrder) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  std::vector<Item> items;
  // Odd ids get key 1 and even ids key 0. The first sort gives 2, 6, 4, 1, 5, 3, 7 and the second,
  // dealing that chain afresh, 2, 4, 6, 5, 7, 3, 1. Sorting sorted data therefore still moves
  // ties.
  for (int i = 1; i <= 7; ++i) items.push_back({i % 2, i});
  for (const Item& item : items) sorter.ToSort(&item, sizeof item);
  sorter.SortStart(KeyBefore);
  sorter.SortStart(KeyBefore);
  std::vector<Item> out;
  Item item{};
  while (!sorter.SortEmpty()) {
    sorter.FromSort(&item);
    out.push_back(item);
  }
  EXPECT_EQ(Ids(out), Ids(ReferenceOrder(ReferenceOrder(items))));

  // An element added after sorting comes behind the sorted ones.
  const Item late{-1, 99};
  // Key -1 would come first if it were sorted in; it is read last because ToSort appends to the
  // chain.
  sorter.ToSort(&late, sizeof late);
  // Reading does not use the elements up, so going back to the start delivers the whole chain a
  // second time.
  sorter.ToStart();
  std::vector<Item> again;
  while (!sorter.SortEmpty()) {
    sorter.FromSort(&item);
    again.push_back(item);
  }
  out.push_back(late);
  EXPECT_EQ(Ids(again), Ids(out));
  sorter.ExitSort();
}

TEST(BmxSorter, MatchesTheDealAndMergeOrderOnRandomKeysWithManyTies) {
  // A fixed seed repeats the same rounds in each run, so a failing length can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    const int n = static_cast<int>(random() % 3000);
    // At most 20 different keys for up to 2999 elements makes ties the normal case. A round may
    // also draw n = 0, the empty sort.
    const int distinct = 1 + static_cast<int>(random() % 20);
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) items.push_back({static_cast<int32_t>(random() % distinct), i});
    TBmxStack stack;
    TBmxSorter sorter(stack);
    sorter.InitSort();
    ASSERT_EQ(Ids(SortItems(sorter, items)), Ids(ReferenceOrder(items))) << "n = " << n;
    sorter.ExitSort();
  }
}

TEST(BmxSorter, SortsVariableLengthKeysAsStableSortDoesForDistinctKeys) {
  std::mt19937 random(777);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    // One to 40 random bytes plus at most five digits give 45 bytes, and 47 with the length
    // prefix, which fits the 64-byte buffer used for reading.
    std::string key(1 + random() % 40, '\0');
    for (char& c : key) c = static_cast<char>(random());
    keys.push_back(key + std::to_string(i));  // distinct
  }
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  // Keys stored with a 16-bit length prefix, as callers of the sorter do.
  for (const std::string& k : keys) {
    std::string element(2, '\0');
    // The low byte goes first, matching how the view below puts the length together.
    element[0] = static_cast<char>(k.size());
    element[1] = static_cast<char>(k.size() >> 8);
    element += k;
    sorter.ToSort(element.data(), static_cast<int16_t>(element.size()));
  }
  // Bytes are read as unsigned so that a length byte above 127 would not turn negative. The view
  // points into the element and lasts no longer than it does.
  const auto view = [](const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::string_view(reinterpret_cast<const char*>(b + 2), b[0] | (b[1] << 8));
  };
  // string_view compares characters as unsigned bytes, just as std::string does in the stable_sort
  // below, so both orders agree for bytes above 127.
  sorter.SortStart([&](const void* x, const void* y, void*, bool&) { return view(x) < view(y); });
  std::vector<std::string> sorted;
  char buffer[64];
  while (!sorter.SortEmpty()) {
    // FromSort is not told how large the buffer is, so the size has to be checked first, with an
    // assertion that stops the test.
    ASSERT_LE(sorter.NextSize(), static_cast<int32_t>(sizeof buffer));
    sorter.FromSort(buffer);
    sorted.emplace_back(view(buffer));
  }
  std::vector<std::string> expected = keys;
  std::stable_sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  sorter.ExitSort();
}

TEST(BmxSorter, NestedSortLeavesTheOuterSortAsItWas) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  int outerContext = 0;
  sorter.InitSortVar(&outerContext);
  for (int32_t k : {30, 10, 20}) {
    // This item dies at the end of each pass, so the sorter must hold a copy of its bytes.
    Item item{k, k};
    sorter.ToSort(&item, sizeof item);
  }
  sorter.SortStart(KeyBefore);
  Item first{};
  sorter.FromSort(&first);
  ASSERT_EQ(first.Key, 10);

  // A second InitSort opens an empty sort with a context of its own, while the outer one stands
  // with 10 read and 20 next.
  sorter.InitSort();
  EXPECT_TRUE(sorter.SortEmpty());
  EXPECT_NE(sorter.GetContext(), &outerContext);
  const auto inner = SortItems(sorter, {{2, 2}, {1, 1}});
  EXPECT_EQ(inner.size(), 2u);
  sorter.ExitSort();

  EXPECT_EQ(sorter.GetContext(), &outerContext);
  EXPECT_FALSE(sorter.AtEnd());
  Item next{};
  // The outer reading position survived the inner sort: 20 follows, and ToStart leads back to 10.
  sorter.FromSort(&next);
  EXPECT_EQ(next.Key, 20);
  sorter.ToStart();
  sorter.FromSort(&next);
  EXPECT_EQ(next.Key, 10);
  sorter.ExitSort();
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(BmxSorter, ReadingPastTheLastElementSetsAtEndAndLeavesTheBuffer) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  Item item{1, 1};
  sorter.ToSort(&item, sizeof item);
  sorter.SortStart(KeyBefore);
  sorter.FromSort(&item);
  EXPECT_FALSE(sorter.AtEnd());
  Item untouched{99, 99};
  // AtEnd reports a failed read, not that the last element was reached: it is still false after
  // the only element was read and becomes true on this extra call.
  sorter.FromSort(&untouched);
  EXPECT_TRUE(sorter.AtEnd());
  EXPECT_EQ(untouched.Key, 99);
  EXPECT_EQ(untouched.Id, 99);
  sorter.ExitSort();
}

TEST(BmxSorter, WideTextsRoundTripIncludingTheEmptyText) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  sorter.WStrToSort(u"");
  // Even an empty text makes an element, made up of its two length bytes.
  EXPECT_EQ(sorter.NextSize(), 2);
  sorter.WStrToSort(u"Stra\u00DFe \u20AC");
  // Nothing ever comes before anything else, so the two texts keep the order in which they were
  // added.
  sorter.SortStart([](const void*, const void*, void*, bool&) { return false; });
  std::u16string text = u"x";
  sorter.WStrFromSort(text);
  EXPECT_EQ(text, u"");
  sorter.WStrFromSort(text);
  EXPECT_EQ(text, u"Stra\u00DFe \u20AC");
  // 16383 units take 32766 bytes; with the two length bytes that is 32768, one more than a signed
  // 16-bit size can hold.
  EXPECT_THROW(sorter.WStrToSort(std::u16string(16383, u'a')), EBmxSortError);
  sorter.ExitSort();
}

TEST(BmxSorter, SortsFurtherBatchesAfterClearSort) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  EXPECT_EQ(Ids(SortItems(sorter, {{2, 2}, {1, 1}})), (std::vector<int32_t>{1, 2}));
  // Empties the chain without ending the sort, so the next batch needs no new InitSort.
  sorter.ClearSort();
  EXPECT_TRUE(sorter.SortEmpty());
  EXPECT_EQ(Ids(SortItems(sorter, {{9, 9}, {3, 3}, {5, 5}})), (std::vector<int32_t>{3, 5, 9}));
  sorter.ExitSort();
}

TEST(BmxSorter, ThrowingComparisonLeavesEveryElementToExitSort) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  sorter.InitSort();
  for (int32_t k = 0; k < 100; ++k) {
    Item item{100 - k, k};
    sorter.ToSort(&item, sizeof item);
  }
  int calls = 0;
  EXPECT_THROW(sorter.SortStart([&](const void*, const void*, void*, bool&) -> bool {
    // Ordering 100 elements takes at least 99 comparisons, so the 50th falls in the middle of the
    // sort.
    if (++calls == 50) throw std::runtime_error("comparison failed");
    return false;
  }),
               std::runtime_error);
  // The elements are still there, in the order they were added.
  sorter.ToStart();
  Item item{};
  sorter.FromSort(&item);
  EXPECT_EQ(item.Id, 0);
  sorter.ExitSort();  // frees all of them (the sanitizer checks)
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(BmxSorter, RefusesANegativeElementSizeAndAnUnbalancedExit) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  EXPECT_THROW(sorter.ToSort("x", -1), EBmxSortError);
  sorter.InitSort();
  const int32_t foreign = 5;
  // A foreign block above the sorter's own makes ExitSort throw and change nothing: once it is
  // popped, the same ExitSort succeeds. The one after that has no InitSort left to match.
  stack.Push(&foreign, sizeof foreign);
  EXPECT_THROW(sorter.ExitSort(), EBmxStackError);
  stack.Pop();
  sorter.ExitSort();
  EXPECT_THROW(sorter.ExitSort(), EBmxStackError);
}

TEST(BmxStack, UnwindsExactlyTheBlocksPushedSinceAPosition) {
  TBmxStack stack;
  const int32_t a = 1, b = 2, c = 3;
  stack.Push(&a, sizeof a);
  const auto position = stack.GetStackPosition();
  // Push returns the position from before the push, the value UnwindStack needs to remove that
  // block and those above it.
  EXPECT_EQ(stack.Push(&b, sizeof b), position);
  stack.PushAnsiStr("abc");
  stack.Push(&c, sizeof c);
  stack.UnwindStack(position);
  EXPECT_EQ(stack.GetStackPosition(), position);
  int32_t back = 0;
  stack.Pop(&back, sizeof back);
  EXPECT_EQ(back, 1);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(BmxStack, TextsComeBackAndAShortBlockIsRefused) {
  TBmxStack stack;
  // The length is given because the text contains a zero byte, at which a plain literal would end.
  stack.PushAnsiStr(std::string("a\0b\xE4", 4));
  EXPECT_EQ(stack.StackGetTopSize(), 8u);
  std::string text;
  stack.PopAnsiStr(text);
  EXPECT_EQ(text, std::string("a\0b\xE4", 4));

  const uint16_t small = 7;
  stack.Push(&small, sizeof small);
  uint32_t big = 0;
  // A block smaller than the request is refused and stays on the stack, so the plain Pop below
  // still finds it.
  EXPECT_THROW(stack.Pop(&big, sizeof big), EBmxStackError);
  EXPECT_THROW(stack.PopAnsiStr(text), EBmxStackError);
  stack.Pop();
  EXPECT_THROW(stack.Pop(), EBmxStackError);
  // Blocks left on a stack go with it (the sanitizer checks).
  stack.PushAnsiStr("left behind");
}

}  // namespace
}  // namespace brenmox
