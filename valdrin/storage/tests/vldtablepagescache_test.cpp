#include "valdrin/storage/vldtablepagescache.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/storage/vlddiskengine.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;

constexpr int32_t kTable = 40;
constexpr int32_t kOtherTable = 41;

// Counts the checks against the file that the cache decides to make.
class CountingPageManager final : public TVldCoherentDiskPageManager {
public:
  CountingPageManager() : TVldCoherentDiskPageManager(16) {}
  void SynchronizePage(TVldPage* Page) override {
    ++Synchronized;
    TVldCoherentDiskPageManager::SynchronizePage(Page);
  }
  int Synchronized = 0;
};

class TablePagesCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    TVldDiskPageManager Writer(16);
    Writer.CreateAndOpenDatabase(Name, {}, 512, 8);
    for (int i = 0; i < 2; ++i) {
      TVldPage* Page = Writer.AddPage(0, dptTableRecord);
      Pages[i] = Page->PageNo;
      Writer.PutPage(Page);
    }
    Writer.ApplyChanges(0);
    Writer.CloseDatabase();
  }

  void Open(bool MultiUser) {
    bool NeedsRepair = false, ReadOnly = false;
    Manager.OpenDatabase(Name, {}, MultiUser, false, NeedsRepair, ReadOnly);
  }

  // Synchronising reads of a page by the session; answers how many of them
  // were checked against the file.
  int Read(int32_t Session, int32_t PageNo, int Times = 1) {
    const int Before = Manager.Synchronized;
    for (int i = 0; i < Times; ++i) Manager.PutPage(Manager.GetPage(Session, PageNo, true, dptTableRecord));
    return Manager.Synchronized - Before;
  }

  TVldDiskTablePagesCacheManager& Cache() { return Manager.GetTablePagesCacheManager(); }

  ScratchDir Dir;
  std::string Name = Dir / "coherence.vdb";
  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
  int32_t Pages[2] = {-1, -1};
  CountingPageManager Manager;
};

TEST_F(TablePagesCacheTest, OutsideMultiUserModeNoPageIsSynchronised) {
  Open(false);
  Read(0, Pages[0]);  // the first read loads the page from the file
  EXPECT_EQ(Read(0, Pages[0], 3), 0);
  EXPECT_EQ(Read(1, Pages[0], 2), 0);
}

TEST_F(TablePagesCacheTest, SessionWithoutATableLockAlwaysSynchronises) {
  Open(true);
  Read(0, Pages[0]);
  EXPECT_EQ(Read(0, Pages[0], 3), 3);
  Cache().BeginWorkWithTable(0, kTable);
  EXPECT_EQ(Read(0, Pages[0], 2), 2);
  // A stamp read before the lock (a table being opened) may be outdated by
  // then: it is not kept.
  Cache().SetIsMostUpdatedLoaded(0, kTable, 7);
  // Locked, but the table's stamp is not loaded yet.
  Cache().TableIsSLocked(0, kTable);
  EXPECT_FALSE(Cache().GetIsMostUpdatedLoaded(0, kTable));
  EXPECT_EQ(Read(0, Pages[0], 2), 2);
}

TEST_F(TablePagesCacheTest, PageCheckedUnderTheCurrentStampIsUsedWithoutAnotherCheck) {
  Open(true);
  Read(0, Pages[0]);
  Cache().TableIsSLocked(0, kTable);
  Cache().SetIsMostUpdatedLoaded(0, kTable, 7);
  Cache().BeginWorkWithTable(0, kTable);
  EXPECT_EQ(Read(0, Pages[0], 2), 1);
  // Another session has its own stamps.
  EXPECT_EQ(Read(1, Pages[0], 2), 2);
  Cache().EndWorkWithTable(0, kTable);
  EXPECT_EQ(Read(0, Pages[0]), 1);  // no table in work

  // The last release forgets the stamp: checks again until it is loaded.
  Cache().BeginWorkWithTable(0, kTable);
  Cache().TableIsSUnlocked(0, kTable);
  EXPECT_FALSE(Cache().GetIsMostUpdatedLoaded(0, kTable));
  EXPECT_EQ(Read(0, Pages[0], 2), 2);
  Cache().TableIsRWLocked(0, kTable);
  Cache().SetIsMostUpdatedLoaded(0, kTable, 7);
  Cache().SetIsMostUpdatedLoaded(0, kTable, 8);  // only the first stamp counts
  // Stamped with 7 before: still current.
  EXPECT_EQ(Read(0, Pages[0], 2), 0);
  // A page stamped under an older value is checked once.
  Cache().TableIsRWUnlocked(0, kTable);
  Cache().TableIsRWLocked(0, kTable);
  Cache().SetIsMostUpdatedLoaded(0, kTable, 9);
  EXPECT_EQ(Read(0, Pages[0], 3), 1);
}

TEST_F(TablePagesCacheTest, TablePushedLastDecides) {
  Open(true);
  Read(0, Pages[0]);
  Read(0, Pages[1]);
  Cache().TableIsSLocked(0, kTable);
  Cache().SetIsMostUpdatedLoaded(0, kTable, 3);
  Cache().BeginWorkWithTable(0, kTable);
  EXPECT_EQ(Read(0, Pages[0], 2), 1);
  Cache().BeginWorkWithTable(0, kOtherTable);  // not locked
  EXPECT_EQ(Read(0, Pages[0], 2), 2);
  Cache().EndWorkWithTable(0, kOtherTable);
  EXPECT_EQ(Read(0, Pages[0], 2), 0);
  int32_t Stamp = -1;
  EXPECT_TRUE(Cache().GetWorkTableState(0, Stamp));
  EXPECT_EQ(Stamp, 3);
}

TEST(VldDiskTablePagesCacheManager, SessionInfosAreMadeForEveryNumberUpToTheOneAsked) {
  TVldDiskTablePagesCacheManager Cache;
  Cache.TableIsSLocked(5, kTable);
  Cache.TableIsSLocked(5, kTable);
  Cache.TableIsSUnlocked(5, kTable);
  Cache.SetIsMostUpdatedLoaded(5, kTable, 11);
  EXPECT_TRUE(Cache.GetSessionInfo(5).GetTableInfo(kTable).IsTableLockedFromModification());
  EXPECT_EQ(Cache.GetSessionInfo(5).GetTableInfo(kTable).GetStamp(), 11);
  EXPECT_FALSE(Cache.GetSessionInfo(VldEngineSessionID).GetTableInfo(kTable).IsTableLockedFromModification());
  // Unbalanced releases never drive a count below zero.
  Cache.TableIsSUnlocked(5, kTable);
  Cache.TableIsSUnlocked(5, kTable);
  Cache.TableIsSLocked(5, kTable);
  EXPECT_EQ(Cache.GetSessionInfo(5).GetTableInfo(kTable).GetSLockCount(), 1);
  int32_t Stamp = 0;
  EXPECT_FALSE(Cache.GetWorkTableState(3, Stamp));
}

}  // namespace
}  // namespace valdrin
