/*
 * Checks a full-text result as a set of record numbers from 1 up to a fixed size: which numbers it
 * takes, how it combines with another result or a bit array, and what it does to a bookmark list.
 * Hits builds a result from record numbers and Live reads a list back in its order, so the
 * bookmark cases compare plain vectors.
 */
#include "brenmox/tables/bmxftresult.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"

namespace brenmox {
namespace {

std::vector<int32_t> Live(const TBmxBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) out.push_back(list.GetItem(i));
  return out;
}

std::unique_ptr<TBmxFulltextResult> Hits(int32_t size, const std::vector<int32_t>& records) {
  auto result = std::make_unique<TBmxFulltextResult>("ft", u"", size);
  for (const int32_t r : records) result->AppendReference(r);
  return result;
}

TEST(BmxFulltextResult, RecordsOutsideTheSizeAreNeitherKeptNorIncluded) {
  TBmxFulltextResult result("ft", u"text", 10);
  // Only 10 and 1 lie in 1 to 10, so two hits remain; removing 11 later changes nothing.
  for (const int32_t r : {0, -3, 11, 10, 1}) result.AppendReference(r, 5);
  EXPECT_FALSE(result.IsIncluded(11));
  EXPECT_FALSE(result.IsIncluded(0));
  EXPECT_TRUE(result.IsIncluded(10));
  EXPECT_TRUE(result.IsIncluded(1));
  EXPECT_EQ(result.GetHitCount(), 2);
  EXPECT_EQ(result.GetRelevance(1), 0);
  result.RemoveReference(11);
  result.RemoveReference(10);
  EXPECT_EQ(result.GetHitCount(), 1);
  // A negative size counts as 0, which leaves Fill nothing to set.
  TBmxFulltextResult empty("", u"", -4);
  EXPECT_EQ(empty.GetMaxRecordCount(), 0);
  empty.Fill();
  EXPECT_EQ(empty.GetHitCount(), 0);
}

TEST(BmxFulltextResult, CombiningWorksBitByBitOverTheShorterResult) {
  auto a = Hits(10, {1, 2, 3, 9});
  a->AndFTResult(*Hits(10, {2, 3, 4}));
  EXPECT_EQ(a->GetHitCount(), 2);
  a->OrFTResult(*Hits(10, {7}));
  EXPECT_TRUE(a->IsIncluded(7) && a->IsIncluded(2) && a->IsIncluded(3));
  EXPECT_EQ(a->GetHitCount(), 3);
  // "Or not" of an empty result sets every bit of this result's bytes, the
  // spare ones of the last byte included.
  auto b = Hits(10, {});
  // Ten records take two bytes, hence 16 set bits and not 10.
  b->OrNotFTResult(*Hits(10, {}));
  EXPECT_EQ(b->GetBits().nBits(), 16);
  // A shorter other result leaves the rest alone.
  auto c = Hits(20, {1, 15});
  // Eight records fill one byte: record 1 lies in it and is cleared, record 15 lies in the next
  // byte and stays.
  c->AndFTResult(*Hits(8, {}));
  EXPECT_FALSE(c->IsIncluded(1));
  EXPECT_TRUE(c->IsIncluded(15));
  auto d = Hits(12, {});
  TBmxBitArray bits(12, false);
  // Bits count from 0 and records from 1, so bits 4 and 6 become records 5 and 7.
  bits.SetBit(4);
  bits.SetBit(6);
  d->CopyFromBitArray(bits);
  EXPECT_TRUE(d->IsIncluded(5) && d->IsIncluded(7));
  bits.ResetBit(6);
  d->IntersectWithBitArray(bits);
  EXPECT_EQ(d->GetHitCount(), 1);
}

TEST(BmxFulltextResult, FillAndApplyToBookmarksInEveryMode) {
  TBmxFulltextResult all("", u"", 10);
  all.Fill();
  EXPECT_EQ(all.GetHitCount(), 10);
  TBmxBookmarkList list(4);
  list.Append(3);
  all.ApplyToBookmarks(list, 1);
  EXPECT_EQ(Live(list), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  struct Case {
    int16_t Mode;
    std::vector<int32_t> Before, Hits, After;
  };
  // Mode 1 replaces the list, mode 2 toggles (4 is there and goes, 5 is appended), mode 3 removes
  // the hits, mode 6 keeps only hits, and mode 4 changes nothing here.
  const std::vector<Case> cases = {
      {1, {9, 2}, {4, 7}, {4, 7}},
      {2, {2, 4, 7}, {4, 5}, {2, 7, 5}},
      {3, {2, 4, 7}, {4, 7, 8}, {2}},
      {6, {2, 4, 7}, {4, 7}, {4, 7}},
      {6, {2, 4, 12}, {4}, {4}},
      {4, {2, 4, 7}, {4}, {2, 4, 7}},
  };
  for (const Case& c : cases) {
    TBmxBookmarkList l(4);
    for (const int32_t r : c.Before) l.Append(r);
    Hits(10, c.Hits)->ApplyToBookmarks(l, c.Mode);
    EXPECT_EQ(Live(l), c.After) << "mode " << c.Mode;
  }
}

}  // namespace
}  // namespace brenmox
