/*
 * Tests table and record locks as sessions of one process and two separate processes see them. The
 * manager keeps a lock list per session and places lock bytes in a locks file, here a plain file
 * behind a small test host. A second handle, or a forked lock server driven over pipes, checks
 * what is visible from outside. Retries run on a manual clock, so refusals cost no real waiting.
 * The table's locks file has to be created before the other handle looks at it or the server opens
 * it.
 */
#include "valdrin/storage/vldlockmanager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tempfiles.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldteststore.h"

namespace valdrin {
namespace {

// Lock bytes kept in a plain file: "page" p is the 4096 bytes at p x 4096;
// its byte 0 is the file lock, bytes 1 to 4 the size, the stream starts at
// byte 8. The locks are real byte-range locks of the handle, so sessions of
// one process share them and other processes see them, as with the database
// file.
constexpr int64_t kPage = 4096;
constexpr int64_t kStream = 8;

// Holds references to the host's file, page counter and failure flag, so it must not outlive the
// host. Its own state is just the start page, with -1 for closed.
class TPlainLockBytes final : public TVldLockBytesFile {
public:
  TPlainLockBytes(platform::File& F, int32_t& NextPage, const bool& FailByteUnlocks)
      : F(F), NextPage(NextPage), FailByteUnlocks(FailByteUnlocks) {}

  int32_t CreateFile(int32_t Size) override {
    // Takes the next page number from the host's shared counter, so each locks file gets a region
    // of its own. Only the size is written; the lock bytes are not initialised here.
    Start = NextPage++;
    uint8_t Bytes[4];
    // Stores the size low byte first, one byte at a time, matching GetSize and independent of the
    // machine's byte order.
    for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(Size) >> (8 * i));
    EXPECT_EQ(F.WriteAt(Base() + 1, Bytes, 4), 4);
    return Start;
  }
  void OpenFile(int32_t StartPageNo) override { Start = StartPageNo; }
  void CloseFile() override { Start = -1; }
  void DeleteFile(int32_t) override { Start = -1; }
  int32_t GetStartPageNo() const override { return Start; }
  int32_t GetSize() override {
    // Zeroed first, so a size that was not written reads as 0.
    uint8_t Bytes[4] = {};
    F.ReadAt(Base() + 1, Bytes, 4);
    uint32_t Size = 0;
    for (int i = 0; i < 4; ++i) Size |= static_cast<uint32_t>(Bytes[i]) << (8 * i);
    return static_cast<int32_t>(Size);
  }
  void ReadBuffer(void* Buffer, int32_t Count, int32_t Position) override {
    // The plain file may end before the requested bytes, and a short read would leave the rest of
    // the buffer undefined. Clearing it makes unwritten lock data read as zeros.
    std::memset(Buffer, 0, static_cast<size_t>(Count));
    F.ReadAt(Base() + kStream + Position, Buffer, static_cast<size_t>(Count));
  }
  void WriteBuffer(const void* Buffer, int32_t Count, int32_t Position) override {
    F.WriteAt(Base() + kStream + Position, Buffer, static_cast<size_t>(Count));
  }
  bool LockFile() override { return F.Lock(Base(), 1); }
  bool UnlockFile() override { return F.Unlock(Base(), 1); }
  bool LockByte(int32_t Position) override { return F.Lock(Base() + kStream + Position, 1); }
  // An operating-system failure leaves the byte locked and says so.
  bool UnlockByte(int32_t Position) override {
    // With the flag set the unlock is skipped altogether, so the byte really stays locked for
    // other handles. The flag is a reference, which lets a test switch it while the file is in
    // use.
    return !FailByteUnlocks && F.Unlock(Base() + kStream + Position, 1);
  }
  bool IsByteLocked(int32_t Position) override { return IsRegionLocked(Position, 1); }
  bool IsRegionLocked(int32_t Position, int32_t Count) override {
    if (Count <= 0) return false;
    const int64_t Offset = Base() + kStream + Position;
    // Probes by trying to lock the whole region: a refusal means another handle holds some byte of
    // it, and a granted probe is given back at once.
    if (!F.Lock(Offset, Count)) return true;
    F.Unlock(Offset, Count);
    return false;
  }

private:
  // Widened to 64 bits before the multiplication, so large page numbers do not overflow.
  int64_t Base() const { return static_cast<int64_t>(Start) * kPage; }
  platform::File& F;
  int32_t& NextPage;
  const bool& FailByteUnlocks;
  int32_t Start = -1;
};

// Supplies the manager with lock files that share one handle, and carries the switches the tests
// turn: Exclusive for a database opened exclusively and FailByteUnlocks for a failing unlock.
class TPlainHost final : public TVldLockFileHost {
public:
  explicit TPlainHost(const std::string& Path) {
    EXPECT_TRUE(F.Open(Path, platform::FileAccess::ReadWrite, platform::FileCreation::OpenAlways));
  }
  bool GetExclusive() const override { return Exclusive; }
  std::unique_ptr<TVldLockBytesFile> NewLockBytesFile() override {
    return std::make_unique<TPlainLockBytes>(F, NextPage, FailByteUnlocks);
  }
  // The byte of a table's locks file as another process sees it.
  static int64_t StreamOffset(int32_t Table, int32_t Position) { return Table * kPage + kStream + Position; }

  platform::File F;
  // Numbering starts at 1, so page 0 of the plain file stays unused.
  int32_t NextPage = 1;
  bool Exclusive = false;
  bool FailByteUnlocks = false;
};

// Valid session slots are 0 to 3; slot 4 is used as the first invalid one.
constexpr int32_t kSlots = 4;
// Indexed by the numeric value of TVldLockType, so the order must follow the enum, as must the
// rows and columns of LocksCompatible.
const char* const kTypeNames[] = {"IS", "S", "SIRW", "XIRW", "RW", "U", "X"};

// The order of the members matters, because they are constructed in it: the host opens the file
// that the manager and the locks file work on, and the clock must exist before the scope that
// installs it.
class LockManagerTest : public ::testing::Test {
protected:
  LockManagerTest()
      : Path(platform::TempDirectory() + "/vldlocks_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        Host(Path),
        Manager(kSlots, Host),
        File(Host),
        Scope(Clock) {
    Table = File.CreateFile(kSlots);
    // Another process's handle on the same file.
    EXPECT_TRUE(Other.Open(Path, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting));
  }
  // Handles are closed before the file is deleted.
  ~LockManagerTest() override {
    File.CloseFile();
    Other.Close();
    Host.F.Close();
    platform::DeleteFile(Path);
  }
  // Asks through the second handle, so it reports locks really placed in the file and not entries
  // in the manager's lists.
  bool OtherSeesLocked(int32_t Position) { return Other.IsRangeLockedByOther(TPlainHost::StreamOffset(Table, Position), 1); }
  bool OtherSeesFileLock() { return Other.IsRangeLockedByOther(Table * kPage, 1); }
  // One try by default, so a refusal returns at once; the 100 is the pause in milliseconds between
  // tries.
  bool Lock(int32_t Session, TVldLockType Type, int32_t Tries = 1) {
    return Manager.LockTable(Session, Type, false, false, 100, Tries, File);
  }
  bool Unlock(int32_t Session, TVldLockType Type) { return Manager.UnlockTable(Session, Type, false, false, File); }

  std::string Path;
  TPlainHost Host;
  TVldDatabaseTableLockManager Manager;
  TVldTableLocksFile File;
  platform::ManualClock Clock;
  platform::ClockScope Scope;
  platform::File Other;
  int32_t Table = -1;
};

// Runs the 49 pairs of held and requested types against the compatibility table, within one
// process. There both sessions share a file handle, so the conflicts have to be found by the
// manager itself.
TEST_F(LockManagerTest, SecondSessionGetsExactlyTheCompatibleLockTypes) {
  for (int32_t Held = 0; Held < 7; ++Held) {
    for (int32_t Asked = 0; Asked < 7; ++Asked) {
      SCOPED_TRACE(std::string("held ") + kTypeNames[Held] + ", asked " + kTypeNames[Asked]);
      const auto H = static_cast<TVldLockType>(Held);
      const auto A = static_cast<TVldLockType>(Asked);
      ASSERT_TRUE(Lock(0, H));
      EXPECT_EQ(Lock(1, A), LocksCompatible[Held][Asked]);
      if (LocksCompatible[Held][Asked]) {
        EXPECT_TRUE(Unlock(1, A));
      }
      EXPECT_TRUE(Unlock(0, H));
      // Empty lists after each pair show that a refused request left no entry and that the next
      // pair starts clean.
      EXPECT_EQ(Manager.GetLockList(0).GetCount(), 0);
      EXPECT_EQ(Manager.GetLockList(1).GetCount(), 0);
    }
  }
  EXPECT_NO_THROW(Manager.CheckNoLocks());
  // Nothing is left in the file either.
  for (int32_t Position = 0; Position < 12 * kSlots; ++Position) EXPECT_FALSE(OtherSeesLocked(Position));
  EXPECT_FALSE(OtherSeesFileLock());
}

TEST_F(LockManagerTest, StrengthFollowsTheCompatibilityTable) {
  const struct {
    TVldLockType A, B;
    bool Stronger;
  } Cases[] = {
      {ltX, ltIS, true},     {ltX, ltU, true},      {ltS, ltIS, true},   {ltIS, ltS, false},
      {ltXIRW, ltSIRW, true}, {ltXIRW, ltRW, false}, {ltRW, ltS, true},   {ltS, ltRW, false},  {ltU, ltIS, true},
      {ltIS, ltU, true},     {ltSIRW, ltSIRW, true}, {ltS, ltX, false},
  };
  // Stronger here includes equal: SIRW covers SIRW, and IS and U each cover the other. It is no
  // total order, since XIRW does not cover RW.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(kTypeNames[Case.A]) + " over " + kTypeNames[Case.B]);
    EXPECT_EQ(IsLockStronger(Case.A, Case.B), Case.Stronger);
  }
}

// XIRW is refused beside a foreign SIRW unless the third argument allows it.
TEST_F(LockManagerTest, XirwBesideAnotherSessionsSirwNeedsTheFlag) {
  ASSERT_TRUE(Lock(0, ltSIRW));
  EXPECT_FALSE(Manager.LockTable(1, ltXIRW, false, false, 100, 1, File));
  EXPECT_TRUE(Manager.LockTable(1, ltXIRW, true, false, 100, 1, File));
}

// A repeated lock raises the count of one entry and takes no second byte. The first release lowers
// the count from 2 to 1, so RW is still refused to session 1; the second frees the byte.
TEST_F(LockManagerTest, RepeatedLockIsCountedAndTheByteStaysUntilTheLastRelease) {
  ASSERT_TRUE(Lock(0, ltS));
  ASSERT_TRUE(Lock(0, ltS));
  ASSERT_EQ(Manager.GetLockList(0).GetCount(), 1);
  EXPECT_EQ(Manager.GetLockList(0).GetItem(0).Count, 2);
  const int32_t Byte = File.GetTableLockByteNo(0, ltS);
  EXPECT_TRUE(Unlock(0, ltS));
  EXPECT_TRUE(OtherSeesLocked(Byte));
  EXPECT_FALSE(Lock(1, ltRW));
  EXPECT_TRUE(Unlock(0, ltS));
  EXPECT_FALSE(OtherSeesLocked(Byte));
  EXPECT_TRUE(Lock(1, ltRW));
}

// Unlike S, which is counted, a second SIRW of the same session is refused.
TEST_F(LockManagerTest, SecondSirwOfOneSessionIsRefused) {
  ASSERT_TRUE(Lock(0, ltSIRW));
  EXPECT_FALSE(Lock(0, ltSIRW));
}

// X is held through the file lock. Further locks of the same session are then entered in its list
// only, marked as not physical, and must become real bytes when X is released.
TEST_F(LockManagerTest, ExclusiveLockCoversEverythingAndShutsOthersOut) {
  ASSERT_TRUE(Lock(0, ltX));
  EXPECT_TRUE(OtherSeesFileLock());
  EXPECT_TRUE(Lock(0, ltS));
  EXPECT_TRUE(Lock(0, ltIS));
  EXPECT_TRUE(Manager.LockRecord(0, File, 100, 1, TVldPageItemID{9, 3}));
  // Physical tells whether an entry has its own lock in the file; while X is held that is true for
  // X alone.
  for (int32_t i = 0; i < Manager.GetLockList(0).GetCount(); ++i) {
    const TVldTableLock& Entry = Manager.GetLockList(0).GetItem(i);
    EXPECT_EQ(Entry.Physical, Entry.LockType == ltX) << kTypeNames[Entry.LockType];
  }
  for (int32_t Position = 0; Position < 6 * kSlots; ++Position) EXPECT_FALSE(OtherSeesLocked(Position));
  EXPECT_FALSE(Lock(1, ltIS));
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 1, TVldPageItemID{9, 4}));

  // Releasing X puts the covered locks into the file before the file lock
  // goes, record included.
  EXPECT_TRUE(Unlock(0, ltX));
  EXPECT_FALSE(OtherSeesFileLock());
  EXPECT_TRUE(OtherSeesLocked(File.GetTableLockByteNo(0, ltS)));
  EXPECT_TRUE(OtherSeesLocked(File.GetTableLockByteNo(0, ltIS)));
  EXPECT_TRUE(OtherSeesLocked(File.GetRecordLockByteNo(0)));
  // The released X leaves the record lock in force: item 3 of page 9 is refused to session 1, item
  // 4 is granted. The surviving S likewise refuses RW and admits IS.
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 1, TVldPageItemID{9, 3}));
  EXPECT_TRUE(Manager.LockRecord(1, File, 100, 1, TVldPageItemID{9, 4}));
  EXPECT_FALSE(Lock(1, ltRW));
  EXPECT_TRUE(Lock(1, ltIS));
}

// S and the record lock were taken before X, so their bytes are in the file. Releasing them while
// the session itself holds the file lock must succeed without a pause, and must leave X in place.
TEST_F(LockManagerTest, SessionHoldingXReleasesItsOwnEarlierLocksWithoutWaitingForItself) {
  ASSERT_TRUE(Lock(0, ltS));
  ASSERT_TRUE(Manager.LockRecord(0, File, 100, 1, TVldPageItemID{5, 1}));
  ASSERT_TRUE(Lock(0, ltX));
  EXPECT_TRUE(Unlock(0, ltS));
  EXPECT_TRUE(Manager.UnlockRecord(0, File, TVldPageItemID{5, 1}));
  EXPECT_EQ(Clock.SleepCalls(), 0u);
  EXPECT_FALSE(OtherSeesLocked(File.GetTableLockByteNo(0, ltS)));
  EXPECT_FALSE(OtherSeesLocked(File.GetRecordLockByteNo(0)));
  EXPECT_TRUE(OtherSeesFileLock());
  EXPECT_TRUE(Unlock(0, ltX));
  EXPECT_FALSE(OtherSeesFileLock());
}

TEST_F(LockManagerTest, RecordLocksOfTwoSessions) {
  const TVldPageItemID Record{12, 7};
  ASSERT_TRUE(Manager.LockRecord(0, File, 100, 1, Record));
  // A session can hold one record lock per table here: the second record is refused even though
  // nobody else has it.
  EXPECT_FALSE(Manager.LockRecord(0, File, 100, 1, TVldPageItemID{12, 8}));
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 1, Record));
  EXPECT_TRUE(Manager.LockRecord(2, File, 100, 1, TVldPageItemID{12, 8}));
  EXPECT_TRUE(Manager.UnlockRecord(0, File, Record));
  EXPECT_TRUE(Manager.LockRecord(1, File, 100, 1, Record));
  // Releasing a record lock that is not held returns false, while UnlockTable raises an error in
  // that case.
  EXPECT_FALSE(Manager.UnlockRecord(3, File, Record));
}

// Five tries mean four pauses, because there is none after the last refusal. With a delay of 100
// each pause lasts 50 to 99 milliseconds, between 200 and 396 in total.
TEST_F(LockManagerTest, RefusedLockRetriesOnTheInjectedClock) {
  ASSERT_TRUE(Lock(0, ltX));
  EXPECT_FALSE(Lock(1, ltS, 5));
  EXPECT_EQ(Clock.SleepCalls(), 4u);
  // Each pause is half the delay plus a random part below the other half.
  EXPECT_GE(Clock.SleptMilliseconds(), 4u * 50u);
  EXPECT_LT(Clock.SleptMilliseconds(), 4u * 100u);

  const uint32_t Before = Clock.TickCount();
  // With 1000 tries the total wait must lie between 999 and 1000 pauses of 100 milliseconds. The
  // manual clock advances by that much without real delay.
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 1000, TVldPageItemID{1, 1}));
  // A record lock waits at most pause x tries in all.
  EXPECT_LE(Clock.TickCount() - Before, 100u * 1000u);
  EXPECT_GE(Clock.TickCount() - Before, 100u * 999u);
}

// Separates two outcomes: a lock refused for incompatibility returns false, but a session's own
// byte already taken by someone else raises an error. Either way the file lock used during the
// attempt has to be given up, or other sessions would be shut out.
TEST_F(LockManagerTest, ByteTakenElsewhereIsALockFailureAndFreesTheFileLock) {
  // Another process working under the same slot holds session 1's S byte.
  ASSERT_TRUE(Other.Lock(TPlainHost::StreamOffset(Table, File.GetTableLockByteNo(1, ltS)), 1));
  try {
    Lock(1, ltS);
    ADD_FAILURE() << "no exception";
  } catch (const EVldException& E) {
    EXPECT_EQ(E.GetNativeError(), 20203);
    EXPECT_NE(std::string(E.what()).find("Cannot set table lock"), std::string::npos);
  }
  // No entry may remain for a lock that was not obtained.
  EXPECT_EQ(Manager.GetLockList(1).GetCount(), 0);
  EXPECT_FALSE(OtherSeesFileLock());
  // Session 2 uses another byte, so the trouble with slot 1 does not affect it.
  EXPECT_TRUE(Lock(2, ltS));

  ASSERT_TRUE(Other.Lock(TPlainHost::StreamOffset(Table, File.GetRecordLockByteNo(3)), 1));
  try {
    Manager.LockRecord(3, File, 100, 1, TVldPageItemID{2, 2});
    ADD_FAILURE() << "no exception";
  } catch (const EVldException& E) {
    EXPECT_EQ(E.GetNativeError(), 20205);
  }
  EXPECT_FALSE(OtherSeesFileLock());
}

// If the file keeps the byte, the list must keep the entry, otherwise the manager would believe a
// lock gone that others still run into. Once unlocking works again the same calls succeed, and
// nothing is left over.
TEST_F(LockManagerTest, ByteThatCannotBeReleasedIsAnErrorAndStaysHeld) {
  ASSERT_TRUE(Lock(0, ltS));
  ASSERT_TRUE(Manager.LockRecord(0, File, 100, 1, TVldPageItemID{8, 1}));
  Host.FailByteUnlocks = true;
  EXPECT_EQ(testing::ErrorCodeOf([&] { Unlock(0, ltS); }), 20204);
  EXPECT_EQ(testing::ErrorCodeOf([&] { Manager.UnlockRecord(0, File, TVldPageItemID{8, 1}); }), 20206);
  // The list still tells the truth about the file, and nothing else is stuck.
  EXPECT_TRUE(Manager.GetLockList(0).LockExists(ltS, Table));
  EXPECT_TRUE(Manager.GetLockList(0).LockExists(ltU, Table));
  EXPECT_TRUE(OtherSeesLocked(File.GetTableLockByteNo(0, ltS)));
  EXPECT_FALSE(OtherSeesFileLock());
  EXPECT_FALSE(Lock(1, ltRW));
  Host.FailByteUnlocks = false;
  EXPECT_TRUE(Unlock(0, ltS));
  EXPECT_TRUE(Manager.UnlockRecord(0, File, TVldPageItemID{8, 1}));
  EXPECT_NO_THROW(Manager.CheckNoLocks());
}

// Walks through a commit: XIRW during the transaction, RW added for the write, then both cleared.
// The record lock had relied on XIRW without a byte of its own, so it must be made physical when
// XIRW goes.
TEST_F(LockManagerTest, CommitLocksAreAddedAndClearedWithTheTransaction) {
  ASSERT_TRUE(Manager.LockTable(0, ltXIRW, false, false, 100, 1, File));
  ASSERT_TRUE(Manager.LockRecord(0, File, 100, 1, TVldPageItemID{3, 3}));  // logical under XIRW
  ASSERT_TRUE(Manager.AddRWLocksBeforeCommit(0));
  EXPECT_TRUE(Manager.GetLockList(0).LockExists(ltRW, Table));
  EXPECT_TRUE(OtherSeesLocked(File.GetTableLockByteNo(0, ltRW)));

  ASSERT_TRUE(Manager.ClearTransactionLocks(0));
  const TVldTableLockList& Locks = Manager.GetLockList(0);
  EXPECT_FALSE(Locks.LockExists(ltRW, Table));
  EXPECT_FALSE(Locks.LockExists(ltXIRW, Table));
  // The record lock outlives the transaction, backed by SIRW, both now in the file.
  EXPECT_TRUE(Locks.LockExists(ltU, Table));
  EXPECT_TRUE(Locks.LockExists(ltSIRW, Table));
  EXPECT_TRUE(OtherSeesLocked(File.GetRecordLockByteNo(0)));
  EXPECT_TRUE(OtherSeesLocked(File.GetTableLockByteNo(0, ltSIRW)));
  EXPECT_FALSE(OtherSeesLocked(File.GetTableLockByteNo(0, ltRW)));
  EXPECT_FALSE(OtherSeesLocked(File.GetTableLockByteNo(0, ltXIRW)));
  // Session 1 is still refused the record, so the change from logical to physical left it
  // protected.
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 1, TVldPageItemID{3, 3}));
}

// S is compatible with XIRW but not with the RW needed at commit. The manager uses up its
// CommitLockTries, pausing between them, and then reports failure with neither a list entry nor a
// byte for RW.
TEST_F(LockManagerTest, CommitLockRefusedLeavesNoRwBehind) {
  ASSERT_TRUE(Manager.LockTable(0, ltXIRW, false, false, 100, 1, File));
  ASSERT_TRUE(Lock(1, ltS));
  EXPECT_FALSE(Manager.AddRWLocksBeforeCommit(0));
  EXPECT_FALSE(Manager.GetLockList(0).LockExists(ltRW, Table));
  EXPECT_FALSE(OtherSeesLocked(File.GetTableLockByteNo(0, ltRW)));
  EXPECT_EQ(Clock.SleepCalls(), static_cast<uint64_t>(TVldDatabaseTableLockManager::CommitLockTries - 1));
}

TEST_F(LockManagerTest, ExclusiveDatabaseGrantsEveryLockWithoutTouchingTheFile) {
  // In exclusive mode two sessions can both get X, the lists stay empty, and even unlocking
  // something that was not locked succeeds.
  Host.Exclusive = true;
  ASSERT_TRUE(Lock(0, ltX));
  EXPECT_TRUE(Lock(1, ltX));
  EXPECT_FALSE(OtherSeesFileLock());
  EXPECT_EQ(Manager.GetLockList(0).GetCount(), 0);
  EXPECT_TRUE(Unlock(1, ltS));
}

TEST_F(LockManagerTest, UnknownSessionsAndUnknownLocksAreErrors) {
  const struct {
    const char* Name;
    int32_t Code;
    std::function<void()> Call;
  } Cases[] = {
      {"slot N", 20200, [&] { Lock(kSlots, ltS); }},
      {"negative slot", 20200, [&] { Lock(-2, ltS); }},
      {"file slot N", 20200, [&] { File.LockTable(kSlots, ltS); }},
      {"unheld lock", 20202, [&] { Unlock(0, ltS); }},
  };
  // Slot 4 is one past the last of the four. An invalid slot and the release of a lock that is not
  // held raise different codes, and the file checks the slot range itself as well.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      Case.Call();
      ADD_FAILURE() << "no exception";
    } catch (const EVldException& E) {
      EXPECT_EQ(E.GetNativeError(), Case.Code);
    }
  }
  EXPECT_TRUE(Manager.UnlockTable(0, ltS, false, true, File));  // only if held
}

// Each operation on a closed locks file has its own code, which is how the caller can tell them
// apart; the message text searched for is the same and must match letter for letter.
TEST_F(LockManagerTest, ClosedLocksFileNamesTheOperation) {
  TVldTableLocksFile Closed(Host);
  const TVldPageItemID Record{1, 1};
  const struct {
    int32_t Code;
    std::function<void()> Call;
  } Cases[] = {
      {10483, [&] { Closed.GetStartPageNo(); }},
      {10489, [&] { Closed.LockTable(0, ltS); }},
      {10494, [&] { Closed.UnlockTable(0, ltS); }},
      {10490, [&] { Closed.IsTableLockedByAnyOtherSession(0, ltS); }},
      {10491, [&] { Closed.LockRecord(0, Record); }},
      {10492, [&] { Closed.UnlockRecord(0, Record); }},
      {10493, [&] { Closed.IsRecordLockedByAnyOtherSession(0, Record); }},
  };
  for (const auto& Case : Cases) {
    try {
      Case.Call();
      ADD_FAILURE() << "no exception for " << Case.Code;
    } catch (const EVldException& E) {
      EXPECT_EQ(E.GetNativeError(), Case.Code);
      EXPECT_NE(std::string(E.what()).find("Nil pointer occured"), std::string::npos);
    }
  }
}

TEST_F(LockManagerTest, LocksFileWithoutRoomForASlotIsDamaged) {
  // A slot takes 12 bytes, so 0 and 11 hold no complete slot and -12 is no valid size, though it
  // divides evenly.
  for (int32_t Size : {0, 11, -12}) {
    SCOPED_TRACE(Size);
    // The raw class writes a size the manager would not choose, each on a new page of the shared
    // file.
    TPlainLockBytes Raw(Host.F, Host.NextPage, Host.FailByteUnlocks);
    const int32_t Start = Raw.CreateFile(Size);
    TVldTableLocksFile Damaged(Host);
    try {
      Damaged.OpenFile(Start);
      ADD_FAILURE() << "opened";
    } catch (const EVldException& E) {
      EXPECT_EQ(E.GetNativeError(), 20237);
    }
    EXPECT_FALSE(Damaged.GetIsOpened());
  }
  // The fixture's own file still opens, and its slot count comes back from the stored size.
  TVldTableLocksFile Reopened(Host);
  Reopened.OpenFile(Table);
  EXPECT_EQ(Reopened.GetSessionCount(), kSlots);
}

// --- Between processes ------------------------------------------------------

struct TCommand {
  // Commands go through the pipe as raw bytes. Both ends come from one fork of the same program,
  // so the layout agrees. Type is used by the table commands, Page and Item by the record
  // commands.
  char Op;  // 'L' lock table, 'U' unlock table, 'R' lock record, 'r' unlock record, 'Q' quit
  uint8_t Type;
  int32_t Page;
  uint16_t Item;
};

// Limits each wait for pipe data to 20 seconds of real time, so a stuck partner ends as a failure
// and not as a hang.
constexpr int kWaitMs = 20000;

// A pipe may deliver fewer bytes than asked for, so this reads until Count is reached. A timeout,
// a closed pipe or an error returns false, possibly with part of the buffer filled.
bool ReadFully(int Fd, void* Buffer, size_t Count) {
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    pollfd Poll{Fd, POLLIN, 0};
    if (::poll(&Poll, 1, kWaitMs) <= 0) return false;
    const ssize_t Got = ::read(Fd, P, Count);
    if (Got <= 0) return false;
    P += Got;
    Count -= static_cast<size_t>(Got);
  }
  return true;
}

// The other process: session 0 of its own manager on its own handle.
[[noreturn]] void RunLockServer(const std::string& Path, int32_t Table, int In, int Out) {
  // The exit code tells the parent what happened: 0 after Q, 2 when no command could be read, 3
  // when the reply could not be written, 4 on an exception. _exit ends the child without running
  // the exit handlers and test teardown inherited from the parent.
  int Code = 0;
  try {
    // The file is opened anew after the fork. Locks belong to the handle, so the inherited one
    // would share the parent's locks and show no conflict.
    TPlainHost Host(Path);
    TVldDatabaseTableLockManager Manager(kSlots, Host);
    TVldTableLocksFile File(Host);
    File.OpenFile(Table);
    for (;;) {
      TCommand C{};
      if (!ReadFully(In, &C, sizeof C)) {
        Code = 2;
        break;
      }
      if (C.Op == 'Q') break;
      const auto Type = static_cast<TVldLockType>(C.Type);
      bool Ok = false;
      switch (C.Op) {
        // One try, so the server answers at once and leaves waiting to the side under test.
        case 'L': Ok = Manager.LockTable(0, Type, false, false, 100, 1, File); break;
        case 'U': Ok = Manager.UnlockTable(0, Type, false, false, File); break;
        case 'R': Ok = Manager.LockRecord(0, File, 100, 1, TVldPageItemID{C.Page, C.Item}); break;
        case 'r': Ok = Manager.UnlockRecord(0, File, TVldPageItemID{C.Page, C.Item}); break;
        default: break;
      }
      // Exactly one reply byte per command keeps the two processes in step; an unknown command is
      // answered with 0.
      const char Reply = Ok ? 1 : 0;
      if (::write(Out, &Reply, 1) != 1) {
        Code = 3;
        break;
      }
    }
  } catch (...) {
    Code = 4;
  }
  ::_exit(Code);
}

class LockManagerProcessTest : public LockManagerTest {
protected:
  // The base constructor has already created the table's file, so the child finds it by Path and
  // Table. Each side closes the pipe ends it does not use; otherwise the child would hold its own
  // input open and miss its closing.
  void SetUp() override {
    int ToChild[2], FromChild[2];
    ASSERT_EQ(::pipe(ToChild), 0);
    ASSERT_EQ(::pipe(FromChild), 0);
    Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      RunLockServer(Path, Table, ToChild[0], FromChild[1]);
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    ToServer = ToChild[1];
    FromServer = FromChild[0];
  }
  // Asks the server to quit, closes the pipes and collects the child, so no process outlives the
  // test.
  void TearDown() override {
    if (Child > 0) {
      Send({'Q', 0, 0, 0});
      ::close(ToServer);
      ::close(FromServer);
      int Status = 0;
      // Bounded: the server leaves when its input closes or a read times out.
      bool Reaped = false;
      // Up to 2000 checks 10 milliseconds apart, about 20 seconds. The poll without descriptors is
      // a real pause, as the manual clock does not advance on its own.
      for (int i = 0; i < 2000 && !Reaped; ++i) {
        Reaped = ::waitpid(Child, &Status, WNOHANG) == Child;
        if (!Reaped) ::poll(nullptr, 0, 10);
      }
      if (!Reaped) {
        ::kill(Child, SIGKILL);
        ::waitpid(Child, &Status, 0);
        ADD_FAILURE() << "lock server did not stop";
      } else {
        // Errors inside the child are visible here only, through its exit code.
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
      }
    }
  }
  // Kept apart from Ask because the ASSERT macros need a function that returns void.
  void Send(const TCommand& C) { ASSERT_EQ(::write(ToServer, &C, sizeof C), static_cast<ssize_t>(sizeof C)); }
  // Returns the server's verdict. Without an answer the test is marked as failed and the result is
  // false.
  bool Ask(const TCommand& C) {
    Send(C);
    char Reply = 0;
    EXPECT_TRUE(ReadFully(FromServer, &Reply, 1)) << "no answer from the lock server";
    return Reply == 1;
  }

  pid_t Child = -1;
  int ToServer = -1;
  int FromServer = -1;
};

// The same 49 pairs as within one process, but the held lock is now in another manager's list, so
// it can be noticed only through the file.
TEST_F(LockManagerProcessTest, OtherProcessGetsExactlyTheCompatibleLockTypes) {
  for (int32_t Held = 0; Held < 7; ++Held) {
    ASSERT_TRUE(Ask({'L', static_cast<uint8_t>(Held), 0, 0})) << kTypeNames[Held];
    for (int32_t Asked = 0; Asked < 7; ++Asked) {
      SCOPED_TRACE(std::string("held ") + kTypeNames[Held] + ", asked " + kTypeNames[Asked]);
      const auto A = static_cast<TVldLockType>(Asked);
      // The clock is shared by the whole test, so the pauses of one request are measured as a
      // difference: three tries give two pauses if refused and none if granted.
      const uint64_t SleptBefore = Clock.SleepCalls();
      const bool Granted = Lock(1, A, 3);
      EXPECT_EQ(Granted, LocksCompatible[Held][Asked]);
      // A refusal spends its tries on the injected clock, never waiting.
      EXPECT_EQ(Clock.SleepCalls() - SleptBefore, Granted ? 0u : 2u);
      if (Granted) {
        EXPECT_TRUE(Unlock(1, A));
      }
    }
    ASSERT_TRUE(Ask({'U', static_cast<uint8_t>(Held), 0, 0}));
  }
  EXPECT_FALSE(OtherSeesFileLock());
}

// Page 40, item 2 is locked by the server, so it is refused here while item 3 is free. After the
// release the roles change, and the last request shows the conflict in the other direction.
TEST_F(LockManagerProcessTest, RecordLockedInAnotherProcessIsRefusedUntilReleased) {
  ASSERT_TRUE(Ask({'R', 0, 40, 2}));
  EXPECT_FALSE(Manager.LockRecord(1, File, 100, 3, TVldPageItemID{40, 2}));
  EXPECT_TRUE(Manager.LockRecord(2, File, 100, 3, TVldPageItemID{40, 3}));
  ASSERT_TRUE(Ask({'r', 0, 40, 2}));
  EXPECT_TRUE(Manager.LockRecord(1, File, 100, 3, TVldPageItemID{40, 2}));
  EXPECT_FALSE(Ask({'R', 0, 40, 2}));
}

}  // namespace
}  // namespace valdrin
