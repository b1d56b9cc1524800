// The slot arithmetic and bitmap of record pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldsmallrecordpage.h"

namespace valdrin {
namespace {

// Runs the callable and returns the native error code of the EVldException it throws, or 0 when it
// returns normally. Exceptions of another type pass through and fail the test.
int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// The expected counts follow trunc((D - 1) / (R + 0.125)): each slot costs its record bytes plus
// one bitmap bit, and one byte is held back because the bitmap is rounded up to whole bytes. With
// R = 0 only the bits count, so 87 / 0.125 gives 696.
TEST(RecordsPerPage, CountsTheSlotsThatFitWithTheirBitmap) {
  struct Case {
    int32_t DataSize, RecordSize, Expected;
  };
  const Case cases[] = {
      {4056, 100, 40},   // trunc(4055 / 100.125)
      {4056, 4056, 0},   // as large as the data area
      {4056, 4055, 0},   // D - 1 < R + 0.125
      {4056, 4054, 1},
      {4056, 7, 569},    // 72 bitmap bytes + 3983 slot bytes = 4055
      {88, 0, 696},
      {1, 10, 0},
  };
  for (const Case& c : cases) {
    const int32_t n = GetRecordsPerPage(c.DataSize, c.RecordSize);
    EXPECT_EQ(n, c.Expected) << c.DataSize << " " << c.RecordSize;
    if (n > 0) {
      // Adds the bitmap, rounded up to whole bytes, to the slot bytes. For 40 records of 100 bytes
      // that is 5 + 4000 = 4005, within 4056. The product is widened to 64 bits before it is
      // formed.
      EXPECT_LE(n / 8 + (n % 8 > 0) + int64_t{n} * c.RecordSize, c.DataSize);
    }
  }
}

class SmallRecordPageTest : public ::testing::Test {
protected:
  static constexpr int32_t kRecordSize = 10;

  // N comes from the same function the first test checks: trunc(87 / 10.125) is 8 slots, which
  // need a one-byte bitmap.
  void SetUp() override {
    Page = Manager.AddPage(0, VldRecordPageType);
    N = GetRecordsPerPage(Manager.GetPageDataSize(), kRecordSize);
  }
  void TearDown() override { Manager.PutPage(Page); Manager.CancelChanges(0); }

  static std::vector<uint8_t> Record(uint8_t fill) { return std::vector<uint8_t>(kRecordSize, fill); }

  testing::MemoryPageManager Manager{128};  // 88 data bytes: 8 slots of 10 bytes
  TVldPage* Page = nullptr;
  int32_t N = 0;
};

TEST_F(SmallRecordPageTest, AddsIntoTheLowestFreeSlotAndReadsBack) {
  ASSERT_EQ(N, 8);
  TVldSmallRecordPage view(Page, N, kRecordSize);
  EXPECT_EQ(view.GetBitmapSize(), 1);
  // Each record is filled with its own slot number, and the slots must be handed out as 0 to 7
  // without gaps. Afterwards the single bitmap byte, the first byte of the page data, has all
  // eight bits set.
  for (uint8_t i = 0; i < 8; ++i) {
    TVldPageItemID id;
    view.AddRecord(Record(i).data(), id);
    EXPECT_EQ(id.ItemNo, i);
    EXPECT_EQ(id.PageNo, Page->PageNo);
  }
  EXPECT_EQ(Page->GetPageData()[0], 0xFF);
  TVldPageItemID full;
  EXPECT_EQ(NativeError([&] { view.AddRecord(Record(9).data(), full); }), 20141);

  ASSERT_TRUE(view.DeleteRecord({Page->PageNo, 3}));
  // Deleting a slot that is already free returns false instead of throwing, and it must not lower
  // the count a second time.
  EXPECT_FALSE(view.DeleteRecord({Page->PageNo, 3}));
  EXPECT_EQ(view.GetRecordCount(), 7);
  TVldPageItemID reused;
  // Slot 3 is now the only free one, so the new record has to land there and replace the old
  // bytes.
  view.AddRecord(Record(0x33).data(), reused);
  EXPECT_EQ(reused.ItemNo, 3);
  std::vector<uint8_t> read(kRecordSize);
  ASSERT_TRUE(view.GetRecordBuffer({Page->PageNo, 3}, read.data()));
  EXPECT_EQ(read, Record(0x33));
  ASSERT_TRUE(view.UpdateRecord(Record(0x44).data(), {Page->PageNo, 5}));
  ASSERT_TRUE(view.GetRecordBuffer({Page->PageNo, 5}, read.data()));
  EXPECT_EQ(read, Record(0x44));
}

TEST_F(SmallRecordPageTest, StepsThroughUsedSlotsInSlotOrder) {
  TVldSmallRecordPage view(Page, N, kRecordSize);
  TVldPageItemID id;
  // An empty page has no first or last record, and each of the two calls reports this with its own
  // error code.
  EXPECT_EQ(NativeError([&] { view.GetFirstRecordID(id); }), 20143);
  EXPECT_EQ(NativeError([&] { view.GetLastRecordID(id); }), 20144);
  for (int i = 0; i < 6; ++i) view.AddRecord(Record(1).data(), id);
  view.DeleteRecord({Page->PageNo, 0});
  view.DeleteRecord({Page->PageNo, 2});
  view.DeleteRecord({Page->PageNo, 5});
  // Used: 1, 3, 4.
  view.GetFirstRecordID(id);
  EXPECT_EQ(id.ItemNo, 1);
  ASSERT_TRUE(view.GetNextRecordID(id));
  EXPECT_EQ(id.ItemNo, 3);
  ASSERT_TRUE(view.GetNextRecordID(id));
  EXPECT_EQ(id.ItemNo, 4);
  // A step past the last used slot returns false and leaves the ID where it was, so a caller can
  // still step back from it.
  EXPECT_FALSE(view.GetNextRecordID(id));
  EXPECT_EQ(id.ItemNo, 4);
  view.GetLastRecordID(id);
  EXPECT_EQ(id.ItemNo, 4);
  ASSERT_TRUE(view.GetPriorRecordID(id));
  EXPECT_EQ(id.ItemNo, 3);
  // The position counts used slots from zero: 0, 1 and 2 name slots 1, 3 and 4. Position 3 equals
  // the record count and is refused.
  view.GetRecordID(2, id);
  EXPECT_EQ(id.ItemNo, 4);
  EXPECT_EQ(NativeError([&] { view.GetRecordID(3, id); }), 20146);
  int64_t count = -1;
  // Counts the used slots before the given one. Slots 1 and 3 come before slot 4, so the result is
  // 2.
  view.GetRecNoOnPage({Page->PageNo, 4}, count);
  EXPECT_EQ(count, 2);
}

TEST_F(SmallRecordPageTest, SlotNumbersPastThePageNameNoRecord) {
  // A damaged bitmap says every bit is set, also the spare bits past N.
  Page->GetPageData()[0] = 0xFF;
  // The view is told of 6 slots, so bits 6 and 7 of the bitmap lie past its end although they are
  // set.
  TVldSmallRecordPage view(Page, 6, kRecordSize);
  std::vector<uint8_t> read(kRecordSize);
  EXPECT_FALSE(view.GetRecordBuffer({Page->PageNo, 7}, read.data()));
  EXPECT_FALSE(view.UpdateRecord(read.data(), {Page->PageNo, 60000}));
  EXPECT_FALSE(view.DeleteRecord({Page->PageNo, 6}));
  EXPECT_EQ(view.GetRecordCount(), 6);
  // Stepping back from a number far past the page must land on the last real slot, 5, and not on
  // set bit 7.
  TVldPageItemID id{Page->PageNo, 65535};
  ASSERT_TRUE(view.GetPriorRecordID(id));
  EXPECT_EQ(id.ItemNo, 5);
  // Nine slots of 10 bytes with a two-byte bitmap need 92 bytes, but the page has 88, so the
  // constructor throws.
  EXPECT_EQ(NativeError([&] { TVldSmallRecordPage tooMany(Page, 9, kRecordSize); }), 20140);
}

// The bitmap walks against the list of used slots they should find, over a
// page whose 77 one-byte slots need a bitmap of ten bytes, the last one only
// partly: set bits past slot 76 are damage and must never count.
TEST(SmallRecordPageBitmap, WalksFindExactlyTheUsedSlotsAcrossBitmapBytes) {
  testing::MemoryPageManager manager{128};  // 88 data bytes
  constexpr int32_t kSlots = 77;
  ASSERT_EQ(GetRecordsPerPage(manager.GetPageDataSize(), 1), kSlots);
  std::vector<int32_t> all(kSlots);
  for (int32_t i = 0; i < kSlots; ++i) all[i] = i;
  std::vector<int32_t> allButLast(all.begin(), all.end() - 1);
  std::vector<int32_t> allBut40 = all;
  allBut40.erase(allBut40.begin() + 40);
  struct Case {
    const char* Name;
    std::vector<int32_t> Used;  // ascending
    bool StrayBits;             // bits past the last slot set as well
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"empty with stray bits", {}, true},
      {"only the first slot", {0}, false},
      {"only the last slot", {76}, true},
      {"around byte borders", {7, 8, 15, 16, 63, 64, 72}, false},
      {"full", all, true},
      {"full but the last slot", allButLast, true},
      {"full but slot 40", allBut40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVldPage* page = manager.AddPage(0, VldRecordPageType);
    TVldSmallRecordPage view(page, kSlots, 1);
    ASSERT_EQ(view.GetBitmapSize(), 10);
    uint8_t* bitmap = page->GetPageData();
    // Sets the bitmap bits directly, lowest bit first, so that a case can hold any pattern. Slot
    // 15 is bit 7 of byte 1 and slot 72 is bit 0 of byte 9.
    for (const int32_t slot : c.Used) bitmap[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    if (c.StrayBits) bitmap[9] |= 0xE0;  // slots 77..79 do not exist
    auto used = [&](int32_t slot) { return std::find(c.Used.begin(), c.Used.end(), slot) != c.Used.end(); };

    EXPECT_EQ(view.GetRecordCount(), static_cast<int64_t>(c.Used.size()));
    int32_t free = -1;
    int32_t expectedFree = -1;
    // Finds the lowest free slot by plain search. It stays -1 when all 77 are used, and then the
    // view must report no free slot even with stray bits set.
    for (int32_t i = 0; i < kSlots && expectedFree < 0; ++i)
      if (!used(i)) expectedFree = i;
    EXPECT_EQ(view.FindUnusedRecordSlot(free), expectedFree >= 0);
    if (expectedFree >= 0) {
      EXPECT_EQ(free, expectedFree);
    }

    TVldPageItemID id;
    std::vector<int32_t> forward, backward;
    if (!c.Used.empty()) {
      view.GetFirstRecordID(id);
      // The ID already names a used slot when the loop starts, so it is recorded before each step.
      do forward.push_back(id.ItemNo);
      while (view.GetNextRecordID(id));
      view.GetLastRecordID(id);
      // Inserting at the front turns the descending walk into an ascending list that can be
      // compared with Used directly.
      do backward.insert(backward.begin(), id.ItemNo);
      while (view.GetPriorRecordID(id));
    } else {
      EXPECT_EQ(NativeError([&] { view.GetFirstRecordID(id); }), 20143);
      EXPECT_EQ(NativeError([&] { view.GetLastRecordID(id); }), 20144);
    }
    EXPECT_EQ(forward, c.Used);
    EXPECT_EQ(backward, c.Used);

    for (size_t k = 0; k < c.Used.size(); ++k) {
      view.GetRecordID(static_cast<int64_t>(k), id);
      EXPECT_EQ(id.ItemNo, c.Used[k]) << k;
    }
    EXPECT_EQ(NativeError([&] { view.GetRecordID(static_cast<int64_t>(c.Used.size()), id); }), 20146);
    EXPECT_EQ(NativeError([&] { view.GetRecordID(-1, id); }), 20146);
    // Runs past slot 76 on purpose: for 77 to 80 the count must be the number of used slots,
    // without the stray bits. With only slot 76 used, slot 76 gives 0 and slot 77 gives 1.
    for (int32_t slot = 0; slot <= 80; ++slot) {
      int64_t before = -1;
      view.GetRecNoOnPage({page->PageNo, static_cast<uint16_t>(slot)}, before);
      EXPECT_EQ(before, std::count_if(c.Used.begin(), c.Used.end(), [&](int32_t s) { return s < slot; })) << slot;
    }
    manager.PutPage(page);
    manager.CancelChanges(0);
  }
}

}  // namespace
}  // namespace valdrin
