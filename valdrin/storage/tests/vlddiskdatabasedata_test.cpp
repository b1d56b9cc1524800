/*
 * Runs database data objects against a real file in a scratch directory and checks how sessions
 * take slots, share or refuse the file, commit, roll back and let go. The fixture creates a
 * three-slot database before each test; a test then configures its own objects, connects sessions
 * and judges by session numbers, connection counts and native error codes. Another user of the
 * file is played by a second object in the same process or by a child process. The file stays open
 * until the last session of an object disconnects, so the order of disconnects is part of what is
 * tested.
 */
#include "valdrin/storage/vlddiskdatabasedata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddisklockfiles.h"
#include "valdrin/storage/vldlockmanager.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace valdrin {
namespace {

using platform::testing::HolderProcess;
using platform::testing::RunInChild;
using platform::testing::ScratchDir;

// Turns a thrown engine error into its number so that a test can compare it; 0 means the call
// returned normally. Exceptions of another type pass through and fail the test.
int32_t ErrorCodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EVldException& Error) {
    return Error.GetNativeError();
  }
  return 0;
}

// A session as the database data sees one: its number, its mode, its
// transaction, and a rollback that goes back to the database.
class TestSession final : public TVldBaseSession {
public:
  // The initialiser binds the member to the parameter of the same name. Only a reference is kept,
  // so the database data must outlive the session.
  TestSession(TVldDiskDatabaseData& Data, bool IsMultiUser) : Data(Data) { MultiUser = IsMultiUser; }
  // A negative number marks a session without a slot; 0 is a valid slot and counts as connected.
  bool GetConnected() override { return SessionID >= 0; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool Flush) override {
    // If this throws, the next line is skipped and InTransaction stays true, so a refused commit
    // leaves a transaction that can still be rolled back.
    Data.Commit(SessionID, Flush);
    InTransaction = false;
  }
  void Rollback() override {
    ++Rollbacks;
    Data.Rollback(SessionID);
    InTransaction = false;
  }
  void FlushBuffers() override {}

  // Lets a test see a rollback it did not ask for, such as the one DisconnectSession makes for a
  // session still in a transaction.
  int Rollbacks = 0;

private:
  TVldDiskDatabaseData& Data;
};

class DiskDatabaseDataTest : public ::testing::Test {
protected:
  // Creator goes out of scope at the end, so a test starts with nothing but the file on disk.
  void SetUp() override {
    TVldDiskDatabaseData Creator;
    Configure(Creator);
    Creator.CreateDatabase();
  }

  // Small values keep the limits near: with three slots, the fourth session is already refused.
  void Configure(TVldDiskDatabaseData& Data) const {
    Data.FileName = Name;
    Data.SlotCount = 3;
    Data.PageSize = 512;
    Data.PagesPerExtent = 8;
    Data.CacheCapacity = 16;
  }

  // A page the session adds and leaves uncommitted.
  static int32_t AddPage(TVldDiskDatabaseData& Data, const TestSession& Session) {
    TVldPage* Page = Data.GetPageManager()->AddPage(Session.SessionID, dptTableRecord);
    // The number is copied while the page is still held, because the pointer is not to be used
    // after PutPage.
    const int32_t PageNo = Page->PageNo;
    Data.GetPageManager()->PutPage(Page);
    return PageNo;
  }

  // Declaration order matters: Name is built from Dir and Scope refers to Clock, so each comes
  // after the member it uses. With the manual clock, waiting for a lock costs no real time.
  ScratchDir Dir;
  std::string Name = Dir / "shared.vdb";
  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
};

TEST_F(DiskDatabaseDataTest, CreatedDatabaseIsLeftClosedAndTheFirstConnectOpensIt) {
  platform::File Probe;
  // No handle of the creator is left: even a deny-all opening succeeds.
  ASSERT_TRUE(Probe.Open(Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                         platform::FileShare::DenyAll));
  // The deny-all handle has to go first, or the probe itself would block the connect below.
  Probe.Close();

  TVldDiskDatabaseData Data;
  Configure(Data);
  Data.SlotCount = 99;  // taken from the file when it opens
  TestSession Session(Data, true);
  EXPECT_FALSE(Data.GetIsOpened());
  // Starts as true so that the false checked below must come from the connect.
  bool NeedsRepair = true;
  Data.ConnectSession(Session, false, NeedsRepair);
  EXPECT_TRUE(Data.GetIsOpened());
  EXPECT_FALSE(NeedsRepair);
  EXPECT_EQ(Data.SlotCount, 3);
  EXPECT_EQ(Data.PageSize, 512);
  // The old entry shows that the list is replaced, not appended to: a new database has no tables,
  // so nothing may remain.
  std::vector<std::string> Names{"stale"};
  Data.GetTablesList(Names);
  EXPECT_TRUE(Names.empty());
  EXPECT_EQ(ErrorCodeOf([&] { Data.CreateDatabase(); }), 10461);
  Data.DisconnectSession(Session);
  EXPECT_FALSE(Data.GetIsOpened());
}

TEST_F(DiskDatabaseDataTest, MultiUserSessionsOfOneProcessShareOneHandleWithTheirOwnSlots) {
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession A(Data, true), B(Data, true);
  Data.ConnectSession(A);
  TVldPageManager* Manager = Data.GetPageManager();
  Data.ConnectSession(B);
  // The same page manager after the second connect shows that B joined the open handle instead of
  // opening the file again.
  EXPECT_EQ(Data.GetPageManager(), Manager);
  EXPECT_EQ(A.SessionID, 0);
  EXPECT_EQ(B.SessionID, 1);
  EXPECT_EQ(Data.GetDBFileConnectionsCount(), 2);
  Data.DisconnectSession(A);
  EXPECT_TRUE(Data.GetIsOpened());
  EXPECT_EQ(Data.GetDBFileConnectionsCount(), 1);
  TestSession C(Data, true);
  Data.ConnectSession(C);
  // A gave back 0 while B kept 1, so the freed number is handed out again before 2 is used.
  EXPECT_EQ(C.SessionID, 0);
  TestSession Single(Data, false);
  // A single-user session cannot join a database that is already open for multi-user sessions.
  EXPECT_EQ(ErrorCodeOf([&] { Data.ConnectSession(Single); }), 20235);
  Data.DisconnectSession(B);
  Data.DisconnectSession(C);
  EXPECT_FALSE(Data.GetIsOpened());
}

TEST_F(DiskDatabaseDataTest, SessionsSharingTheProcessHoldKeepTheirChangesApart) {
  const struct {
    const char* What;
    bool MultiUser;
    bool Exclusive;
  } Modes[] = {{"single-user", false, false}, {"exclusive multi-user", true, true}, {"exclusive single-user", false, true}};
  for (const auto& Mode : Modes) {
    SCOPED_TRACE(Mode.What);
    TVldDiskDatabaseData Data;
    Configure(Data);
    TestSession A(Data, Mode.MultiUser), B(Data, Mode.MultiUser);
    bool NeedsRepair = false;
    Data.ConnectSession(A, Mode.Exclusive, NeedsRepair);
    Data.ConnectSession(B, Mode.Exclusive, NeedsRepair);
    EXPECT_EQ(A.SessionID, 0);
    EXPECT_EQ(B.SessionID, 1);
    A.StartTransaction();
    B.StartTransaction();
    AddPage(Data, A);
    const int32_t Kept = AddPage(Data, B);
    // Both sessions have uncommitted pages in one page manager, told apart by session number, so
    // this must drop A's page and leave B's.
    A.Rollback();
    EXPECT_FALSE(Data.GetPageManager()->HasUncommittedChanges(A.SessionID));
    ASSERT_TRUE(Data.GetPageManager()->HasUncommittedChanges(B.SessionID));
    B.Commit(false);
    // A can fetch the page B added, because B's commit made it visible to the other sessions.
    TVldPage* Page = Data.GetPageManager()->GetPage(A.SessionID, Kept, false, dptTableRecord);
    Data.GetPageManager()->PutPage(Page);
    // The slot count bounds the numbers of one process too.
    TestSession C(Data, Mode.MultiUser), D(Data, Mode.MultiUser);
    Data.ConnectSession(C);
    EXPECT_EQ(C.SessionID, 2);
    EXPECT_EQ(ErrorCodeOf([&] { Data.ConnectSession(D); }), 20094);
    for (TestSession* S : {&A, &B, &C}) Data.DisconnectSession(*S);
    EXPECT_FALSE(Data.GetIsOpened());
  }
}

TEST_F(DiskDatabaseDataTest, SingleUserProcessHoldsEverySlotAgainstOtherProcesses) {
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession A(Data, false), B(Data, false);
  Data.ConnectSession(A);
  Data.ConnectSession(B);
  EXPECT_TRUE(Data.GetSingleUserConnected());
  EXPECT_FALSE(Data.ReadOnly);
  // Two sessions but three connections: the process has taken all the slots of the file, so the
  // count follows the slot count and not the sessions.
  EXPECT_EQ(Data.GetDBFileConnectionsCount(), 3);
  const auto OtherProcessConnects = [&] {
    return RunInChild([&] {
      TVldDiskDatabaseData Other;
      Configure(Other);
      TestSession S(Other, true);
      // Only error 20094 gives 1; a connect that works or fails with another code gives 0 and so
      // fails the check.
      return ErrorCodeOf([&] { Other.ConnectSession(S); }) == 20094 ? 1 : 0;
    });
  };
  EXPECT_EQ(OtherProcessConnects(), 1);
  // The slots stay until the last session of the process leaves.
  Data.DisconnectSession(A);
  EXPECT_EQ(OtherProcessConnects(), 1);
  Data.DisconnectSession(B);
  // With both sessions gone the slots are free again, and a multi-user session elsewhere gets the
  // first one.
  EXPECT_EQ(RunInChild([&] {
    TVldDiskDatabaseData Other;
    Configure(Other);
    TestSession S(Other, true);
    Other.ConnectSession(S);
    return S.SessionID == 0 ? 1 : 0;
  }),
            1);
}

TEST_F(DiskDatabaseDataTest, SingleUserConnectWhileAnotherProcessHoldsASlotOpensReadOnly) {
  HolderProcess Holder;
  // Start hands back the callable's result, so 0 says that the child connected and got the first
  // slot.
  ASSERT_EQ(Holder.Start([&] {
    auto* Other = new TVldDiskDatabaseData;  // kept until the process is killed
    Configure(*Other);
    auto* S = new TestSession(*Other, true);
    Other->ConnectSession(*S);
    return S->SessionID;
  }),
            0);
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession Session(Data, false);
  Data.ConnectSession(Session);
  // The connect does not fail when it cannot have the file to itself; it falls back to read-only
  // and reports that no single-user hold was gained.
  EXPECT_TRUE(Data.ReadOnly);
  EXPECT_FALSE(Data.GetSingleUserConnected());
  EXPECT_EQ(Data.GetDBFileConnectionsCount(), 1);
  Data.DisconnectSession(Session);
}

TEST_F(DiskDatabaseDataTest, DisconnectInATransactionRollsBackBeforeTheNumberGoesToAnotherSession) {
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession Staying(Data, true), Leaving(Data, true);
  Data.ConnectSession(Staying);
  Data.ConnectSession(Leaving);
  Leaving.StartTransaction();
  AddPage(Data, Leaving);
  // Still in its transaction, the session is rolled back by the disconnect through its own
  // Rollback, which is why the counter reads 1.
  Data.DisconnectSession(Leaving);
  EXPECT_EQ(Leaving.Rollbacks, 1);
  TestSession Next(Data, true);
  Data.ConnectSession(Next);
  // Next inherits number 1 from Leaving. Uncommitted pages are kept by session number, so without
  // the earlier rollback Next would own Leaving's page.
  EXPECT_EQ(Next.SessionID, 1);
  EXPECT_FALSE(Data.GetPageManager()->HasUncommittedChanges(Next.SessionID));

  // The last one also closes the file.
  Data.DisconnectSession(Next);
  Staying.StartTransaction();
  AddPage(Data, Staying);
  Data.DisconnectSession(Staying);
  EXPECT_EQ(Staying.Rollbacks, 1);
  EXPECT_FALSE(Staying.InTransaction);
  EXPECT_FALSE(Data.GetIsOpened());
}

TEST_F(DiskDatabaseDataTest, TableListChangesReachOtherHandlesAfterTheEngineCommits) {
  TVldDiskDatabaseData Writer, Reader;
  Configure(Writer);
  Configure(Reader);
  TestSession W(Writer, true), R(Reader, true);
  Writer.ConnectSession(W);
  Reader.ConnectSession(R);
  EXPECT_NE(W.SessionID, R.SessionID);  // two handles, two slots
  // Changes to the table list follow a fixed order: lock the list, change it, commit, unlock.
  // Unlocking before the commit would let another handle take the lock while the changes are still
  // unwritten.
  Writer.LockTables();
  Writer.AddTable(Writer.GetNewObjectId(), "Orders", 5, 6, 7);
  Writer.AddTable(Writer.GetNewObjectId(), "Lines", 8, 9, 10);
  // Table names are matched without regard to case: "lines" finds "Lines", and "ORDERS" below
  // removes "Orders".
  Writer.RenameTable("lines", "OrderLines");
  Writer.RemoveTable("ORDERS");
  // The list changes belong to the engine's session number, not to W, so committing W would not
  // write them.
  Writer.Commit(VldEngineSessionID, true);
  Writer.UnlockTables();
  std::vector<std::string> Names;
  Reader.GetTablesList(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"OrderLines"});
  int32_t ObjectID = 0, MetaData = 0, MostUpdated = 0, Locks = 0;
  Reader.OpenTable("orderlines", ObjectID, MetaData, MostUpdated, Locks);
  // These are the numbers given when "Lines" was added, so the rename changed the name and kept
  // the rest.
  EXPECT_EQ(std::vector<int32_t>({MetaData, MostUpdated, Locks}), std::vector<int32_t>({8, 9, 10}));
  EXPECT_GT(ObjectID, 0);
  Writer.DisconnectSession(W);
  Reader.DisconnectSession(R);
}

TEST_F(DiskDatabaseDataTest, CommitRefusedWhileAnotherProcessReadsAChangedTableKeepsNoCommitLocks) {
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession Session(Data, true);
  Data.ConnectSession(Session);
  TVldDiskLockFileHost Host(*Data.GetDiskPageManager());
  TVldTableLocksFile Locks(Host);
  const int32_t Table = Locks.CreateFile(Data.SlotCount);
  // The lock file's pages are also written under the engine's session; until this commit the child
  // process could not open them.
  Data.Commit(VldEngineSessionID, false);

  HolderProcess Reader;
  // The child keeps a shared lock on the table until it is killed; 1 means the lock was granted.
  ASSERT_EQ(Reader.Start([&] {
    auto* Other = new TVldDiskDatabaseData;  // kept until the process is killed
    Configure(*Other);
    auto* S = new TestSession(*Other, true);
    Other->ConnectSession(*S);
    auto* OtherHost = new TVldDiskLockFileHost(*Other->GetDiskPageManager());
    auto* File = new TVldTableLocksFile(*OtherHost);
    File->OpenFile(Table);
    return Other->GetLockManager()->LockTable(S->SessionID, ltS, false, false, 20, 1, *File) ? 1 : 0;
  }),
            1);

  Session.StartTransaction();
  // This lock is granted beside the child's shared lock. The conflict shows only at the commit,
  // which needs ltRW.
  ASSERT_TRUE(Data.GetLockManager()->LockTable(Session.SessionID, ltXIRW, false, false, 20, 1, Locks));
  AddPage(Data, Session);
  EXPECT_EQ(ErrorCodeOf([&] { Session.Commit(false); }), 20233);
  // Held is a reference into the lock manager, so the checks after the rollback see the current
  // list and not a copy.
  const TVldTableLockList& Held = Data.GetLockManager()->GetLockList(Session.SessionID);
  EXPECT_FALSE(Held.LockExists(ltRW, Table));
  // The refused commit gives up its own locks but keeps the changed pages, so the session can
  // still choose to roll back.
  EXPECT_TRUE(Data.GetPageManager()->HasUncommittedChanges(Session.SessionID));
  Session.Rollback();
  EXPECT_EQ(Held.GetCount(), 0);
  EXPECT_FALSE(Data.GetPageManager()->HasUncommittedChanges(Session.SessionID));
  Reader.Kill();
  Data.DisconnectSession(Session);
}

TEST_F(DiskDatabaseDataTest, TableOperationsNeedAnOpenDatabaseAndAFreeTablesLock) {
  TVldDiskDatabaseData Data;
  Configure(Data);
  int32_t A = 0, B = 0, C = 0, D = 0;
  // Each of these operations reports a closed database with its own code; LockTables uses 20210
  // both here and when the lock is taken.
  EXPECT_EQ(ErrorCodeOf([&] { Data.OpenTable("T", A, B, C, D); }), 20129);
  EXPECT_EQ(ErrorCodeOf([&] { Data.RemoveTable("T"); }), 20130);
  EXPECT_EQ(ErrorCodeOf([&] { Data.RenameTable("T", "U"); }), 20131);
  EXPECT_EQ(ErrorCodeOf([&] { Data.LockTables(); }), 20210);

  TVldDiskDatabaseData Other;
  Configure(Other);
  TestSession S(Data, true), T(Other, true);
  Data.ConnectSession(S);
  Other.ConnectSession(T);
  Other.LockTables();
  EXPECT_EQ(ErrorCodeOf([&] { Data.LockTables(); }), 20210);
  // Data never got the lock, so it cannot release it, and the failed attempt leaves the lock with
  // Other.
  EXPECT_EQ(ErrorCodeOf([&] { Data.UnlockTables(); }), 20211);
  Other.UnlockTables();
  Data.LockTables();
  Data.UnlockTables();
  Data.DisconnectSession(S);
  Other.DisconnectSession(T);
}

TEST_F(DiskDatabaseDataTest, DamagedSystemDirectoryFailsTheConnectAndClosesEverything) {
  {
    platform::File File;
    ASSERT_TRUE(File.Open(Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                          platform::FileShare::DenyNone));
    // The directory's first entry names a page far outside the file.
    uint8_t Entry[5] = {dbftActiveSessionsList};
    // 1 << 20 is page 1,048,576, while the new file holds only a few pages. The number fills the
    // four bytes after the type byte.
    StoreInt32LE(Entry + 1, 1 << 20);
    // The position is 380 bytes of prologue, two pages of 512, the 40-byte header of page 2 and 10
    // bytes of its data: 1,454 in all.
    ASSERT_EQ(File.WriteAt(380 + 2 * 512 + 40 + 10, Entry, 5), 5);
  }
  TVldDiskDatabaseData Data;
  Configure(Data);
  TestSession Session(Data, true);
  // The damage is found only after the file was opened, so the failing connect has to undo its own
  // work: close the file and drop the session.
  EXPECT_EQ(ErrorCodeOf([&] { Data.ConnectSession(Session); }), 20237);
  EXPECT_FALSE(Data.GetIsOpened());
  EXPECT_TRUE(Data.GetSessions().empty());
  // A deny-all opening succeeds only if the failed connect left no handle behind.
  platform::File Probe;
  EXPECT_TRUE(Probe.Open(Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                         platform::FileShare::DenyAll));
}

}  // namespace
}  // namespace valdrin
