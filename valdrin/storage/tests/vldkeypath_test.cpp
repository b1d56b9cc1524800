// Positions in a B-tree: their order, their share of the tree and their
// numbers in index-ordered record bitmaps.

#include <gtest/gtest.h>

#include <functional>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {
namespace {

using vldbtree::TVldKeyPath;

// Returns the native code of the error f raises, or 0 if it returns normally, so a missing
// exception shows up as a wrong code.
int NativeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// Each triple is page number, position in the page and number of entries in the page, listed from
// the root down.
TVldKeyPath Path(std::initializer_list<std::array<int32_t, 3>> levels) {
  TVldKeyPath path;
  for (const auto& l : levels) path.AddItem(l[0], l[1], l[2]);
  return path;
}

TEST(KeyPath, ComparesPositionsLevelByLevelFromTheRoot) {
  const TVldKeyPath base = Path({{0, 1, 5}, {7, 3, 9}});
  EXPECT_EQ(base.Compare(Path({{0, 1, 5}, {7, 3, 9}})), 0);
  EXPECT_EQ(base.Compare(Path({{0, 1, 5}, {7, 4, 9}})), -1);
  // The root decides: 1 is after 0, so the leaf positions 3 and 8 no longer matter.
  EXPECT_EQ(base.Compare(Path({{0, 0, 5}, {7, 8, 9}})), 1);
  // Paths of different depth, or with different pages below equal positions, cannot be ordered and
  // raise an error.
  EXPECT_EQ(NativeError([&] { base.Compare(Path({{0, 1, 5}})); }), 20051);
  EXPECT_EQ(NativeError([&] { base.Compare(Path({{0, 1, 5}, {8, 3, 9}})); }), 20052);
}

TEST(KeyPath, TracksLevelsAndPages) {
  TVldKeyPath path = Path({{4, 0, 2}, {9, 1, 3}});
  EXPECT_EQ(path.GetCount(), 2);
  EXPECT_TRUE(path.PageExists(9));
  EXPECT_FALSE(path.PageExists(5));
  // After AddItem the current level lies one past the last item. The first DecLevel therefore
  // lands on page 9, the second on page 4, and two IncLevel calls lead back without any item being
  // lost.
  path.DecLevel();
  EXPECT_EQ(path.GetCurrentPageNo(), 9);
  path.DecLevel();
  EXPECT_EQ(path.GetCurrentPageNo(), 4);
  path.IncLevel();
  path.IncLevel();
  path.DeleteLastItem();
  EXPECT_EQ(path.GetCount(), 1);
  TVldKeyPath copy;
  copy.Assign(path);
  EXPECT_EQ(copy.Compare(path), 0);
  path.Clear();
  EXPECT_EQ(path.GetCount(), 0);
}

TEST(KeyPath, ApproximatePositionIsTheShareOfTheTreeBeforeIt) {
  // Entry 1 of 4 at the root plus 2/4 of that entry's page gives 1.5 / 4 = 0.375.
  EXPECT_DOUBLE_EQ(Path({{0, 1, 4}, {5, 2, 4}}).GetApproxRecNoInPercents(), (1 + 2 / 4.0) / 4);
  EXPECT_DOUBLE_EQ(Path({{0, 0, 3}}).GetApproxRecNoInPercents(), 0);
  EXPECT_DOUBLE_EQ(Path({{0, 2, 3}}).GetApproxRecNoInPercents(), 2 / 3.0);
  // A page with no entries yields 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(Path({{0, 0, 0}}).GetApproxRecNoInPercents(), 0);
}

TEST(KeyPath, BitmapNumbersRoundTripThroughPositions) {
  // With 9 entries per page every level is one decimal digit, position + 1.
  EXPECT_EQ(Path({{0, 0, 5}, {3, 2, 9}}).GetBitmapRecNoByIndexPosition(9), 13);
  EXPECT_EQ(Path({{0, 8, 9}, {3, 8, 9}, {4, 0, 1}}).GetBitmapRecNoByIndexPosition(9), 991);
  for (int32_t maxEntries : {1, 9, 200, 4000}) {
    for (int64_t number : {int64_t{1}, int64_t{13}, int64_t{991}, int64_t{123456789}}) {
      TVldKeyPath path;
      path.FillItemsByBitmapRecNo(number, maxEntries);
      EXPECT_EQ(path.GetBitmapRecNoByIndexPosition(maxEntries), number) << maxEntries << " " << number;
    }
  }
  TVldKeyPath path;
  path.FillItemsByBitmapRecNo(13, 9);
  // 13 has the digits 1 and 3, hence positions 0 and 2. A number says nothing about pages, so
  // their numbers are -1.
  ASSERT_EQ(path.GetCount(), 2);
  EXPECT_EQ(path.GetItem(0).Position, 0);
  EXPECT_EQ(path.GetItem(1).Position, 2);
  EXPECT_EQ(path.GetItem(1).PageNo, -1);
  EXPECT_EQ(NativeError([&] { path.FillItemsByBitmapRecNo(13, 0); }), 20051);
}

TEST(KeyPath, FactoryMakesTheStorageEnginesKeyPath) {
  std::unique_ptr<valdrin::TVldKeyPath> path = vldbtree::CreateKeyPath();
  EXPECT_NE(dynamic_cast<TVldKeyPath*>(path.get()), nullptr);
}

TEST(KeyPath, RefusesPathsDeeperThan32Levels) {
  TVldKeyPath path;
  // Fills the path to its limit without an error; the next item must be refused.
  for (int32_t i = 0; i < TVldKeyPath::kMaxLevels; ++i) path.AddItem(i, 0, 1);
  EXPECT_EQ(NativeError([&] { path.AddItem(99, 0, 1); }), 20036);
}

}  // namespace
}  // namespace valdrin
