/*
 * Tests the three system files of a database: the directory, the list of tables and the file of
 * session slots. The fixture writes a small database to a scratch directory, and the tests then
 * open it through OpenedFiles, which loads the directory first because it holds the start pages of
 * the other two files. Table lists are saved, applied and read back by a fresh handle, and damaged
 * bytes are patched straight into the file to see that opening refuses them. The slot tests use
 * several handles and child processes, since slots are shared between them.
 */
#include "valdrin/storage/vldsystemfiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddisklockfiles.h"

namespace valdrin {
namespace {

using platform::testing::HolderProcess;
using platform::testing::RunInChild;
using platform::testing::ScratchDir;

// Patch computes file positions from this value, so it must be the page size the database is
// created with.
constexpr uint16_t kPageSize = 512;

// Returns the native code of a thrown EVldException and 0 when the call succeeds, so a comparison
// with a nonzero code also proves that the call failed.
int32_t ErrorCodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EVldException& Error) {
    return Error.GetNativeError();
  }
  return 0;
}

// One process's handle on a database file with its three system files, made
// the way a new database makes them.
struct OpenedFiles {
  // The order of these members matters: they are constructed from top to bottom and destroyed in
  // reverse. Manager has to exist before the objects built on it, and Access before Sessions.
  TVldDiskPageManager Manager{16};
  TVldDiskDirectPageAccess Access{Manager};
  TVldSystemDirectory Directory{Manager};
  TVldActiveSessionsFile Sessions{Access};
  TVldTableListFile Tables{Manager};

  void Open(const std::string& Name, bool MultiUser = true) {
    bool NeedsRepair = false, ReadOnly = false;
    Manager.OpenDatabase(Name, {}, MultiUser, false, NeedsRepair, ReadOnly);
    // The directory must be loaded before the next two lines can ask it for start pages. A damaged
    // file may throw at any of these steps, which is what the damage test relies on.
    Directory.LoadDirectory();
    Sessions.OpenFile(Directory.GetFileFirstPageNo(dbftActiveSessionsList));
    Tables.OpenFile(Directory.GetFileFirstPageNo(dbftTablesList));
    Tables.Load();
  }
};

class SystemFilesTest : public ::testing::Test {
protected:
  void SetUp() override { Create(3); }

  // Builds the database from nothing. The directory is created before the other files because it
  // has to start at page 2. Each CreateFile returns a start page, which is entered in the
  // directory, so the directory is saved only after both entries are made. The changes are then
  // applied and the database closed, which leaves the tests to open it themselves.
  void Create(int32_t SlotCount) {
    TVldDiskPageManager Manager(16);
    Manager.CreateAndOpenDatabase(Name, {}, kPageSize, 8);
    TVldDiskDirectPageAccess Access(Manager);
    TVldSystemDirectory Directory(Manager);
    TVldActiveSessionsFile Sessions(Access);
    TVldTableListFile Tables(Manager);
    Directory.CreateDirectory();
    Directory.CreateFile(dbftActiveSessionsList, Sessions.CreateFile(SlotCount));
    Directory.CreateFile(dbftTablesList, Tables.CreateFile());
    Directory.SaveDirectory();
    Manager.ApplyChanges(VldEngineSessionID);
    Manager.CloseDatabase();
  }

  // Overwrites bytes of a page's data area (after the 40-byte page header).
  void Patch(int32_t PageNo, int32_t DataOffset, const std::vector<uint8_t>& Bytes) {
    platform::File File;
    ASSERT_TRUE(File.Open(Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                          platform::FileShare::DenyNone));
    // Page 0 starts at byte 380. Page 2 with data offset 1 gives 380 + 1024 + 40 + 1 = 1445. The
    // page number is widened first so that the product is formed in 64 bits.
    const int64_t At = 380 + int64_t{PageNo} * kPageSize + 40 + DataOffset;
    ASSERT_EQ(File.WriteAt(At, Bytes.data(), static_cast<int64_t>(Bytes.size())),
              static_cast<int64_t>(Bytes.size()));
  }

  static std::vector<uint8_t> Int32Bytes(int32_t Value) {
    std::vector<uint8_t> Bytes(4);
    StoreInt32LE(Bytes.data(), Value);
    return Bytes;
  }

  // Stored and uncompressed size of an internal file header, both n.
  static std::vector<uint8_t> Sizes(int32_t Value) {
    std::vector<uint8_t> Bytes(8);
    StoreInt32LE(Bytes.data(), Value);
    StoreInt32LE(Bytes.data() + 4, Value);
    return Bytes;
  }

  // Name is built from Dir and Scope from Clock, so each must stay below the member it uses.
  ScratchDir Dir;
  std::string Name = Dir / "system.vdb";
  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
};

TEST_F(SystemFilesTest, NewDatabaseHasDirectoryAtPageTwoWithSessionsFileThenTableList) {
  OpenedFiles Files;
  Files.Open(Name);
  ASSERT_EQ(Files.Directory.GetItems().size(), 2u);
  EXPECT_EQ(Files.Directory.GetItems()[0].FileType, dbftActiveSessionsList);
  EXPECT_EQ(Files.Directory.GetItems()[1].FileType, dbftTablesList);
  const int32_t SessionsPage = Files.Directory.GetFileFirstPageNo(dbftActiveSessionsList);
  const int32_t TablesPage = Files.Directory.GetFileFirstPageNo(dbftTablesList);
  EXPECT_GT(SessionsPage, VldSystemDirectoryPageNo);
  EXPECT_GT(TablesPage, SessionsPage);
  // A file type without an entry gives -1 instead of an error.
  EXPECT_EQ(Files.Directory.GetFileFirstPageNo(dbftUnknown), -1);
  EXPECT_EQ(Files.Sessions.GetSlotCount(), 3);
  EXPECT_TRUE(Files.Tables.GetItems().empty());
}

TEST_F(SystemFilesTest, DirectoryThatWouldNotStartAtPageTwoIsRefused) {
  TVldDiskPageManager Manager(16);
  Manager.CreateAndOpenDatabase(Dir / "other.vdb", {}, kPageSize, 8);
  TVldInternalDBTransactedAccessFile First(Manager, dptTableMetaData);
  // With page 2 taken, the directory would begin on a later page, and creating it must fail.
  First.CreateFile(VldEngineSessionID);  // takes page 2
  TVldSystemDirectory Directory(Manager);
  EXPECT_EQ(ErrorCodeOf([&] { Directory.CreateDirectory(); }), 30392);
  Manager.CancelChanges(VldEngineSessionID);
}

TEST_F(SystemFilesTest, TableListIsStoredAndReadBackInOrderOfCreation) {
  // Longer than a stored name can be: the list keeps the first 255 characters.
  const std::string LongName(300, 'L');
  {
    OpenedFiles Files;
    Files.Open(Name);
    Files.Tables.AddTable(7, "Customers", 10, 11, 12);
    Files.Tables.AddTable(9, "orders", 13, 14, 15);
    Files.Tables.AddTable(12, LongName, 16, 17, 18);
    // Save alone is not the end of the write; the changes are applied under the engine's session
    // before the handle goes out of scope. The second handle then has only the file to read from.
    Files.Tables.Save();
    Files.Manager.ApplyChanges(VldEngineSessionID);
  }
  OpenedFiles Files;
  Files.Open(Name);
  std::vector<std::string> Names;
  Files.Tables.GetTablesList(Names);
  EXPECT_EQ(Names, (std::vector<std::string>{"Customers", "orders", std::string(255, 'L')}));
  int32_t ObjectID = 0, MetaData = 0, MostUpdated = 0, Locks = 0;
  // Lookup ignores case, while the list returns the name as it was written, "orders".
  Files.Tables.OpenTable("ORDERS", ObjectID, MetaData, MostUpdated, Locks);
  EXPECT_EQ(std::vector<int32_t>({ObjectID, MetaData, MostUpdated, Locks}), std::vector<int32_t>({9, 13, 14, 15}));
  // The full 300-character name still finds the entry that was cut to 255.
  Files.Tables.OpenTable(LongName, ObjectID, MetaData, MostUpdated, Locks);
  EXPECT_EQ(ObjectID, 12);
}

TEST_F(SystemFilesTest, TableListOperationsKeepNamesAndReportTheirOwnErrors) {
  OpenedFiles Files;
  Files.Open(Name);
  TVldTableListFile& Tables = Files.Tables;
  Tables.AddTable(1, "Parts", 3, 4, 5);
  Tables.AddTable(2, "Stock", 6, 7, 8);
  // Names that differ only in case count as the same table, so the second "Parts" is refused.
  EXPECT_EQ(ErrorCodeOf([&] { Tables.AddTable(3, "pARTS", 0, 0, 0); }), 30395);
  int32_t A = 0, B = 0, C = 0, D = 0;
  EXPECT_EQ(ErrorCodeOf([&] { Tables.OpenTable("Missing", A, B, C, D); }), 30396);
  EXPECT_EQ(ErrorCodeOf([&] { Tables.RenameTable("Missing", "X"); }), 30397);
  EXPECT_EQ(ErrorCodeOf([&] { Tables.RemoveTable("Missing"); }), 30405);
  // The fixture has already opened this file object, and opening it a second time is an error of
  // its own.
  EXPECT_EQ(ErrorCodeOf([&] { Tables.OpenFile(Files.Directory.GetFileFirstPageNo(dbftTablesList)); }), 30393);

  // A rename to an existing name is not refused; lookups find the first.
  Tables.RenameTable("stock", "PARTS");
  // Both entries now answer to "parts". Lookup and removal take the first, so table 1 is found and
  // removed, and table 2 is found after that.
  Tables.OpenTable("parts", A, B, C, D);
  EXPECT_EQ(A, 1);
  Tables.RemoveTable("Parts");
  Tables.OpenTable("parts", A, B, C, D);
  EXPECT_EQ(A, 2);
  EXPECT_EQ(Tables.GetItems().size(), 1u);
}

TEST_F(SystemFilesTest, DamagedSystemFilesGiveInvalidDatabaseFormat) {
  int32_t SessionsPage = -1, TablesPage = -1;
  {
    OpenedFiles Files;
    Files.Open(Name);
    Files.Tables.AddTable(4, "T", 10, 11, 12);
    Files.Tables.Save();
    Files.Manager.ApplyChanges(VldEngineSessionID);
    SessionsPage = Files.Sessions.GetStartPageNo();
    TablesPage = Files.Directory.GetFileFirstPageNo(dbftTablesList);
  }
  ASSERT_GT(TablesPage, 0);
  // One patch to the file. First entries start at data offset 10, behind the internal header. A
  // directory entry takes 5 bytes, a type byte and a page number, so 7 is no whole number of
  // entries and the two real entries take 10. A table entry takes 272 bytes, with the object
  // number at 256 and a page number at 264. The sizes beyond the chain, 5 << 20 and 272 * 1000,
  // are exact multiples, so only the length of the chain can rule them out.
  struct Damage {
    const char* What;
    int32_t PageNo;
    int32_t DataOffset;
    std::vector<uint8_t> Bytes;
  };
  // The internal file header takes the first 10 data bytes: size byte,
  // stored size, uncompressed size, compression.
  const std::vector<Damage> Cases = {
      {"directory size not a whole entry", 2, 1, Sizes(7)},
      {"directory sizes that disagree", 2, 1, Int32Bytes(5)},
      {"directory size beyond its chain", 2, 1, Sizes(5 << 20)},
      {"directory compressed", 2, 9, {1}},
      {"directory entry of unknown type", 2, 10, {9}},
      {"directory entry with a negative page", 2, 11, Int32Bytes(-5)},
      {"table list size not a whole entry", TablesPage, 1, Sizes(271)},
      {"table list size beyond its chain", TablesPage, 1, Sizes(272 * 1000)},
      {"table list entry without a name", TablesPage, 10, {0}},
      {"table list entry with a negative object number", TablesPage, 10 + 256, Int32Bytes(-3)},
      {"table list entry with a page below -1", TablesPage, 10 + 264, Int32Bytes(-7)},
      {"sessions file without slots", SessionsPage, 1, Int32Bytes(0)},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Called on the spot, so this holds the bytes of the whole file before the patch and not a
    // function.
    const auto Pristine = [&] {
      platform::File File;
      File.Open(Name, platform::FileAccess::Read, platform::FileCreation::OpenExisting, platform::FileShare::DenyNone);
      std::vector<uint8_t> All(static_cast<size_t>(File.Size()));
      File.ReadAt(0, All.data(), static_cast<int64_t>(All.size()));
      return All;
    }();
    Patch(Case.PageNo, Case.DataOffset, Case.Bytes);
    OpenedFiles Files;
    EXPECT_EQ(ErrorCodeOf([&] { Files.Open(Name); }), 20237);
    platform::File File;
    File.Open(Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
              platform::FileShare::DenyNone);
    // Puts the old bytes back so that the next case meets its own damage alone. Patch overwrites
    // bytes inside existing pages, so writing from position 0 covers the change.
    File.WriteAt(0, Pristine.data(), static_cast<int64_t>(Pristine.size()));
  }
  OpenedFiles Files;
  // An undamaged file still opens, which shows that the failures above came from the patches and
  // that the last one was undone.
  EXPECT_NO_THROW(Files.Open(Name));
}

TEST_F(SystemFilesTest, MultiUserSlotsAreTakenInOrderWithinOneProcessAndRunOut) {
  OpenedFiles Files;
  Files.Open(Name);
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 0);
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 1);
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 2);
  // Three slots were created, so a fourth connect has nothing left to take.
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.MultiUserConnect(); }), 20094);
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 3);
  Files.Sessions.MultiUserDisconnect(1);
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 2);
  // The lowest free slot is taken, so the one given back in the middle is used again.
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 1);
  // A slot this handle does not hold cannot be given back.
  Files.Sessions.MultiUserDisconnect(1);
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.MultiUserDisconnect(1); }), 20095);
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.MultiUserDisconnect(99); }), 20095);
}

TEST_F(SystemFilesTest, OutsideMultiUserModeConnectTakesNoSlot) {
  OpenedFiles Files;
  Files.Open(Name, false);
  // Here 0 is returned both times and no slot is counted as taken, so outside multi-user mode the
  // result does not identify a connection.
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 0);
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 0);
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 0);
}

TEST_F(SystemFilesTest, SlotsAreSharedWithOtherProcessesAndFreedWhenTheyEnd) {
  HolderProcess Holder;
  ASSERT_EQ(Holder.Start([&] {
    // Deleting this object would end its hold on the slots when the function returns, while the
    // test needs them held until the kill.
    auto* Held = new OpenedFiles;  // kept until the process is killed
    Held->Open(Name);
    const int32_t First = Held->Sessions.MultiUserConnect();
    // Packs both slot numbers into one result: slots 0 and 1 give 0 * 10 + 1 = 1.
    return First * 10 + Held->Sessions.MultiUserConnect();
  }),
            1);
  OpenedFiles Files;
  Files.Open(Name);
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 2);
  // Single-user access needs every slot, and two are held elsewhere. That is an ordinary refusal,
  // reported as false and not as an exception.
  EXPECT_FALSE(Files.Sessions.SingleUserConnect());
  EXPECT_EQ(Files.Sessions.MultiUserConnect(), 2);
  // The holder has slots 0 and 1 and this process has slot 2, so a third process finds none free.
  EXPECT_EQ(RunInChild([&] {
    OpenedFiles Other;
    Other.Open(Name);
    return ErrorCodeOf([&] { Other.Sessions.MultiUserConnect(); }) == 20094 ? 1 : 0;
  }),
            1);

  Holder.Kill();  // the operating system drops the dead process's slots
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 1);
  // This handle's own slot has to go first, so that all three are free for the single-user
  // connect, which then counts as three connections.
  Files.Sessions.MultiUserDisconnect(2);
  ASSERT_TRUE(Files.Sessions.SingleUserConnect());
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 3);
  // While one handle has single-user access, another process is kept out both ways: a multi-user
  // connect throws and a single-user connect returns false.
  EXPECT_EQ(RunInChild([&] {
    OpenedFiles Other;
    Other.Open(Name);
    const bool Refused = ErrorCodeOf([&] { Other.Sessions.MultiUserConnect(); }) == 20094;
    return Refused && !Other.Sessions.SingleUserConnect() ? 1 : 0;
  }),
            1);
  Files.Sessions.SingleUserDisconnect();
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 0);
}

TEST_F(SystemFilesTest, RefusedSessionsFileLockIsALockFailureThatChangesNoSlot) {
  OpenedFiles Files;
  Files.Open(Name);
  ASSERT_EQ(Files.Sessions.MultiUserConnect(), 0);
  // Another handle of this process holds the file lock.
  OpenedFiles Other;
  Other.Open(Name);
  // Locks the sessions file through a separate file object on the same start page, to stand in the
  // way of the lock that Files needs for its slot operations.
  TVldInternalDBDirectAccessFile Lock(Other.Access, dptActiveSessionList);
  Lock.OpenFile(Other.Sessions.GetStartPageNo());
  ASSERT_TRUE(Lock.LockFile());
  const uint64_t SleptBefore = Clock.SleptMilliseconds();
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.MultiUserConnect(); }), 20098);
  // The connect keeps retrying before it gives up. The time slept is read from the fixture's clock
  // and must come to 4499 * 20 = 89,980 milliseconds.
  EXPECT_EQ(Clock.SleptMilliseconds() - SleptBefore, uint64_t{4499} * 20);
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.MultiUserDisconnect(0); }), 20098);
  // A lock that cannot be had throws, unlike occupied slots, for which this call returns false.
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.SingleUserConnect(); }), 20098);
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.SingleUserDisconnect(); }), 20098);
  // Counting the connections needs the file lock too, so it fails in the same way.
  EXPECT_EQ(ErrorCodeOf([&] { Files.Sessions.GetDBFileConnectionsCount(); }), 20098);
  ASSERT_TRUE(Lock.UnlockFile());
  // Slot 0 is still held and the lock was given back after every failure.
  EXPECT_EQ(Files.Sessions.GetDBFileConnectionsCount(), 1);
  // Slot 0 still belongs to Files, so the other handle gets slot 1.
  EXPECT_EQ(Other.Sessions.MultiUserConnect(), 1);
}

}  // namespace
}  // namespace valdrin
