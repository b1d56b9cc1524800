/*
 * Checks two kinds of internal file kept in a database's pages, a compressed stream and a table's
 * lock file, each in a plain and an encrypted database. Content is written and committed through
 * one page manager, the database is closed, and new managers find the file again by its start page
 * number alone. The lock test then lets two managers on the same database compete, so that a
 * refusal can reach the other side only through the file.
 */
#include "valdrin/storage/vlddisklockfiles.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;

// Small enough that a lock file of 100 slots does not fit in one page.
constexpr uint16_t kPageSize = 1024;

class DiskInternalFileTest : public ::testing::Test {
protected:
  void Create(const TVldPassword& Password = {}) {
    TVldDiskPageManager Manager(16);
    Manager.CreateAndOpenDatabase(Name, Password, kPageSize, 8);
    Manager.CloseDatabase();
  }
  // MultiUser, NeedsRepair and ReadOnly are passed as variables because the opening can change
  // them. A failed ASSERT here leaves only this helper, not the calling test.
  static void Open(TVldDiskPageManager& Manager, const std::string& Name, const TVldPassword& Password = {}) {
    bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
    Manager.OpenDatabase(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    ASSERT_FALSE(NeedsRepair);
  }

  ScratchDir Dir;
  std::string Name = Dir / "tables.vdb";
  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
};

TEST_F(DiskInternalFileTest, CompressedStreamSurvivesReopeningPlainAndEncryptedDatabases) {
  // The fixed seed gives the same bytes in every run.
  std::mt19937 Random(11);
  std::vector<uint8_t> Data(20000);
  // Every 50th byte is random and the rest cycle through 'a' to 'g', so the data compresses well
  // without being one repeated pattern.
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = i % 50 == 0 ? static_cast<uint8_t>(Random()) : 'a' + i % 7;
  for (const TVldPassword& Password : {TVldPassword{}, TVldPassword{"stored key", craTwofish_128}}) {
    SCOPED_TRACE(Password.Password.empty() ? "plain" : "encrypted");
    Create(Password);
    int32_t Start = -1;
    {
      TVldDiskPageManager Manager(16);
      Open(Manager, Name, Password);
      TVldInternalDBTransactedAccessFile File(Manager, dptTableMetaData);
      File.CreateFile(0);
      File.WriteFile(0, Data.data(), 6, acaZLIB, static_cast<int32_t>(Data.size()));
      // Must name the session that created and wrote the file, 0; otherwise its pages would not
      // reach the database before the close.
      Manager.ApplyChanges(0);
      Start = File.GetStartPageNo();
      EXPECT_EQ(Start, 2);  // the first page after the PFS and EAM pages
      Manager.CloseDatabase();
    }
    // A new manager has an empty cache, so what is read below must come from the disk.
    TVldDiskPageManager Manager(16);
    Open(Manager, Name, Password);
    TVldInternalDBTransactedAccessFile File(Manager, dptTableMetaData);
    File.OpenFile(Start);
    int32_t Stored = 0, Uncompressed = 0;
    uint8_t Compression = 0;
    bool Loaded = false;
    File.GetFileSize(0, Stored, Uncompressed, Compression, Loaded, true);
    EXPECT_TRUE(Loaded);
    EXPECT_EQ(Compression, acaZLIB);
    EXPECT_EQ(Uncompressed, static_cast<int32_t>(Data.size()));
    // 20,000 bytes must shrink below 10,000, which shows that the stored form really is the
    // compressed one.
    EXPECT_LT(Stored, Uncompressed / 2);
    std::vector<uint8_t> Back(Data.size());
    File.ReadFile(0, Back.data(), static_cast<int32_t>(Back.size()), true);
    EXPECT_EQ(Back, Data);
    Manager.CloseDatabase();
  }
}

TEST_F(DiskInternalFileTest, TableLocksHoldBetweenTwoHandlesOfOneDatabaseFile) {
  for (const TVldPassword& Password : {TVldPassword{}, TVldPassword{"stored key", craBlowfish}}) {
    SCOPED_TRACE(Password.Password.empty() ? "plain" : "encrypted");
    constexpr int32_t Slots = 100;  // 1,200 bytes: two pages
    Create(Password);
    int32_t Table = -1;
    {
      TVldDiskPageManager Manager(16);
      Open(Manager, Name, Password);
      TVldDiskLockFileHost Host(Manager);
      TVldTableLocksFile Locks(Host);
      Table = Locks.CreateFile(Slots);
      // Committed under the engine's session, which owns lock file pages, so that other openers
      // can find the file.
      Manager.ApplyChanges(VldEngineSessionID);
      Manager.CloseDatabase();
    }
    // Two openers of the file, as two processes would be.
    TVldDiskPageManager ManagerA(16), ManagerB(16);
    Open(ManagerA, Name, Password);
    Open(ManagerB, Name, Password);
    TVldDiskLockFileHost HostA(ManagerA), HostB(ManagerB);
    TVldTableLocksFile LocksA(HostA), LocksB(HostB);
    LocksA.OpenFile(Table);
    LocksB.OpenFile(Table);
    // OpenFile was given only the start page, so the slot count has to come from the stored file.
    EXPECT_EQ(LocksB.GetSessionCount(), Slots);
    // Each lock manager keeps its own list, so A and B learn of each other's locks only through
    // the shared file.
    TVldDatabaseTableLockManager A(Slots, HostA), B(Slots, HostB);

    // A shared lock refuses ltRW but admits ltIS. Numbers from both ends of the slot range, 99 and
    // 1, are used so that the whole lock file takes part.
    ASSERT_TRUE(A.LockTable(99, ltS, false, false, 100, 1, LocksA));
    EXPECT_FALSE(B.LockTable(1, ltRW, false, false, 100, 3, LocksB));
    EXPECT_TRUE(B.LockTable(1, ltIS, false, false, 100, 1, LocksB));
    // A record lock covers one item of one page: item 12 of page 300 is refused to the other
    // handle, while item 13 is granted.
    ASSERT_TRUE(A.LockRecord(98, LocksA, 100, 1, TVldPageItemID{300, 12}));
    EXPECT_FALSE(B.LockRecord(2, LocksB, 100, 2, TVldPageItemID{300, 12}));
    EXPECT_TRUE(B.LockRecord(3, LocksB, 100, 1, TVldPageItemID{300, 13}));
    // These three releases leave session 3's record lock as the only lock, so it alone must cause
    // the refusal of ltX that follows.
    EXPECT_TRUE(A.UnlockRecord(98, LocksA, TVldPageItemID{300, 12}));
    EXPECT_TRUE(A.UnlockTable(99, ltS, false, false, LocksA));
    EXPECT_TRUE(B.UnlockTable(1, ltIS, false, false, LocksB));
    // A record lock is a U lock on the table, which X does not admit.
    EXPECT_FALSE(B.LockTable(4, ltX, false, false, 100, 1, LocksB));
    EXPECT_TRUE(B.UnlockRecord(3, LocksB, TVldPageItemID{300, 13}));

    ASSERT_TRUE(B.LockTable(4, ltX, false, false, 100, 1, LocksB));
    // An exclusive table lock keeps out even ltIS; the same request succeeds once the lock is
    // released.
    EXPECT_FALSE(A.LockTable(0, ltIS, false, false, 100, 2, LocksA));
    EXPECT_TRUE(B.UnlockTable(4, ltX, false, false, LocksB));
    EXPECT_TRUE(A.LockTable(0, ltIS, false, false, 100, 1, LocksA));
    EXPECT_TRUE(A.UnlockTable(0, ltIS, false, false, LocksA));
    // Both managers must end with nothing held, or a release above missed its lock.
    A.CheckNoLocks();
    B.CheckNoLocks();
    LocksA.CloseFile();
    LocksB.CloseFile();
    ManagerA.CloseDatabase();
    ManagerB.CloseDatabase();
  }
}

}  // namespace
}  // namespace valdrin
