// The lock file, the record-move file and the redo log: byte layouts, table
// and record locks between sessions (in one process through separate
// handles, and between processes), crash detection and take-over, and what
// damaged or torn files do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::HolderProcess;
using platform::testing::ScratchDir;

// --- helpers ---------------------------------------------------------------

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint8_t(v >> (8 * i)));
  return s;
}
std::string LE16(uint16_t v) { return std::string{char(uint8_t(v)), char(uint8_t(v >> 8))}; }

std::string HeaderBytes(int16_t state, int16_t waiting, int16_t upgraders, uint16_t slots, int16_t sessions,
                        uint32_t magic = TBmxLockFile::Magic, uint16_t version = 5) {
  return LE32(magic) + LE16(version) + LE32(0) + LE32(0) + LE16(0) + LE16(uint16_t(state)) +
         LE16(uint16_t(waiting)) + LE16(uint16_t(upgraders)) + LE16(slots) + LE16(uint16_t(sessions));
}

std::string SlotBytes(uint32_t id, const std::string& name, uint8_t held, uint8_t waited, int32_t record) {
  std::string s = LE32(id) + LE32(0) + char(uint8_t(name.size())) + name;
  s.resize(49, '\0');
  s += char(held);
  s += char(waited);
  s += LE32(uint32_t(record));
  s += char(uint8_t(255));
  return s;
}

// A clock that never waits and lets a test act between the tries of a
// waiting session, as another session would.
class ScriptedClock final : public platform::Clock {
public:
  uint32_t TickCount() override { return Inner.TickCount(); }
  void Sleep(uint32_t ms) override {
    Inner.Sleep(ms);
    ++Sleeps;
    if (OnSleep && !InHook) {
      InHook = true;
      OnSleep(Sleeps);
      InHook = false;
    }
  }
  platform::TDateTime NowUtc() override { return Inner.NowUtc(); }
  platform::TDateTime NowLocal() override { return Inner.NowLocal(); }

  platform::ManualClock Inner;
  std::function<void(uint64_t)> OnSleep;
  uint64_t Sleeps = 0;

private:
  bool InHook = false;
};

// A directory of the process's memory tree for one test; the tree is cleared
// afterwards. Sessions and logs of a test are declared after the box, so
// they are gone before it.
class MemoryBox {
public:
  MemoryBox() : Fs(std::make_unique<TMrvMemoryFileSystem>()) {
    static int counter = 0;
    Root = "\\locks" + std::to_string(++counter);
    Fs->ForcePath(Root);
  }
  ~MemoryBox() {
    Fs.reset();
    TMrvMemoryFileSystem().Clear();
  }
  std::string P(const std::string& name) const { return Root + "\\" + name; }
  std::string Get(const std::string& name) const { return ReadAll(*Fs, P(name)); }
  void Put(const std::string& name, const std::string& bytes) const {
    Fs->DeleteFile(P(name));
    const int32_t h = Fs->CreateFile(P(name));
    ASSERT_GE(h, 0);
    ASSERT_EQ(Fs->FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    Fs->CloseFile(h);
  }
  // Overwrites bytes inside an existing file that others may have open.
  void Patch(const std::string& name, int64_t at, const std::string& bytes) const {
    const int32_t h = Fs->OpenFile(P(name), fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0);
    ASSERT_EQ(Fs->FileWrite(h, at, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    Fs->CloseFile(h);
  }
  bool Exists(const std::string& name) const { return Fs->FileExists(P(name)); }

  static std::string ReadAll(TMrvFileSystem& fs, const std::string& path) {
    const int32_t h = fs.OpenFile(path, fmOpenRead | fmShareDenyNone);
    if (h < 0) return "<missing>";
    std::string bytes(size_t(fs.GetFileSize(h)), '\0');
    fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    fs.CloseFile(h);
    return bytes;
  }

  std::unique_ptr<TMrvMemoryFileSystem> Fs;
  std::string Root;
};

std::unique_ptr<TBmxLockFile> Session(MemoryBox& box, uint32_t id, const std::string& name = "") {
  auto s = std::make_unique<TBmxLockFile>(*box.Fs);
  s->SetConnection(id, 0, name.empty() ? "user" + std::to_string(id) : name);
  s->LogIn(box.P("orders"), false);
  return s;
}

int16_t EngineErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EBmxEngine& e) {
    return e.GetErrorCode();
  }
  return 0;
}

class LockFileTest : public ::testing::Test {
protected:
  ScriptedClock Clock;
  platform::ClockScope Scope{Clock};
  MemoryBox Box;
};

// --- lock file: layout and log-in ------------------------------------------

TEST_F(LockFileTest, FirstSessionWritesHeaderAndOneSlot) {
  auto a = Session(Box, 0x01020304, "Anna");
  const std::string expected =
      HeaderBytes(0, 0, 0, 1, 1) + SlotBytes(0x01020304, "Anna", 0, 0, 0);
  EXPECT_EQ(Box.Get("orders.net"), expected);
  EXPECT_EQ(Box.Get("orders.mov"), "");
  EXPECT_EQ(a->GetSlot(), 0);
}

TEST_F(LockFileTest, AlternateSetUsesItsOwnNames) {
  TBmxLockFile a(*Box.Fs);
  a.LogIn(Box.P("orders"), true);
  EXPECT_TRUE(Box.Exists("orders.rnt"));
  EXPECT_TRUE(Box.Exists("orders.rmv"));
  EXPECT_FALSE(Box.Exists("orders.net"));
}

TEST_F(LockFileTest, FreedSlotIsReusedAndLastSessionOutDeletesTheFiles) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  EXPECT_EQ(b->GetSlot(), 1);
  a->LogOut();
  auto c = Session(Box, 3);
  EXPECT_EQ(c->GetSlot(), 0);
  EXPECT_EQ(c->GetHeader().SlotCount, 2);
  EXPECT_EQ(c->GetSessionCount(), 2);
  b->LogOut();
  EXPECT_TRUE(Box.Exists("orders.net"));
  c->LogOut();
  EXPECT_FALSE(Box.Exists("orders.net"));
  EXPECT_FALSE(Box.Exists("orders.mov"));
}

TEST_F(LockFileTest, SessionWhoseIdIsZeroKeepsItsSlot) {
  // Its slot's id words are zero like a free slot's; only the locked
  // liveness byte tells that it is in use.
  auto zero = Session(Box, 0);
  auto other = Session(Box, 7);
  EXPECT_NE(other->GetSlot(), zero->GetSlot());
  EXPECT_EQ(other->GetSessionCount(), 2);
  EXPECT_TRUE(zero->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(other->LockTable(tltNone, tltRead, true));
}

// --- lock file: table locks ------------------------------------------------

TEST_F(LockFileTest, ReadersShareAndWriterIsExclusive) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  auto c = Session(Box, 3);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  EXPECT_EQ(c->ReadLockWaiters(), 0);
  EXPECT_EQ(c->GetHeader().LockState, 2);
  EXPECT_FALSE(c->LockTable(tltNone, tltWrite, true));
  a->UnlockTable(tltRead, tltNone);
  b->UnlockTable(tltRead, tltNone);
  ASSERT_TRUE(c->LockTable(tltNone, tltWrite, true));
  EXPECT_EQ(c->GetHeader().LockState, -1);
  EXPECT_FALSE(a->LockTable(tltNone, tltRead, true));
}

TEST_F(LockFileTest, AskingAgainForTheLockHeldCountsItOnce) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a->LockTable(tltRead, tltRead, true));
  EXPECT_EQ(a->GetHeader().LockState, 1);
  a->UnlockTable(tltRead, tltNone);
  // Counted twice, the table would now look read-locked by nobody.
  EXPECT_TRUE(b->LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(b->LockTable(tltWrite, tltWrite, true));
  EXPECT_EQ(Clock.Sleeps, 0u);
}

TEST_F(LockFileTest, WaitingWriterIsCountedAndGetsTheLockWhenReadersLeave) {
  auto r1 = Session(Box, 1);
  auto r2 = Session(Box, 2);
  auto w = Session(Box, 3);
  ASSERT_TRUE(r1->LockTable(tltNone, tltRead, true));
  ASSERT_TRUE(r2->LockTable(tltNone, tltRead, true));
  int32_t waitersSeen = -1;
  Clock.OnSleep = [&](uint64_t n) {
    if (n == 1) {
      waitersSeen = r1->ReadLockWaiters();
      // A reader that sees a waiter gives its lock up.
      EXPECT_TRUE(r1->UnlockTableIfRequired(tltRead, tltNone));
    }
    if (n == 2) r2->UnlockTable(tltRead, tltNone);
  };
  EXPECT_TRUE(w->LockTable(tltNone, tltWrite, false));
  EXPECT_EQ(waitersSeen, 1);
  EXPECT_EQ(Clock.Sleeps, 2u);
  EXPECT_EQ(w->GetHeldLock(), tltWrite);
  EXPECT_EQ(w->ReadLockWaiters(), 0);
  EXPECT_FALSE(r1->UnlockTableIfRequired(tltNone, tltNone));
}

// A session that gives its lock back early asks whether anyone waits: only
// a session inside LockTable's wait counts, and its mark goes however the
// wait ends (granted, refused after its tries, or an entry that fails).
TEST_F(LockFileTest, OnlyASessionInsideItsWaitIsSeenAsWaiting) {
  auto r = Session(Box, 1);
  auto w = Session(Box, 2);
  auto idle = Session(Box, 3);
  ASSERT_TRUE(r->LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(r->HasWaiters());
  EXPECT_FALSE(w->LockTable(tltNone, tltWrite, true));  // refused at once: no wait
  EXPECT_FALSE(r->HasWaiters());

  enum class End { Granted, Refused, EntryFails };
  for (const End end : {End::Granted, End::Refused, End::EntryFails}) {
    SCOPED_TRACE(int(end));
    bool seenByHolder = false, seenByIdle = false;
    int32_t entryHandle = -1;
    const uint64_t firstSleep = Clock.Sleeps + 1;
    Clock.OnSleep = [&](uint64_t n) {
      if (n != firstSleep) return;
      seenByHolder = r->HasWaiters();
      seenByIdle = idle->HasWaiters();
      if (end == End::Granted) r->UnlockTable(tltRead, tltNone);
      if (end == End::EntryFails) {
        entryHandle = Box.Fs->OpenFile(Box.P("orders.net"), fmOpenReadWrite | fmShareDenyNone);
        ASSERT_EQ(Box.Fs->LockFile(entryHandle, 0, 4, true), 1);
      }
    };
    const int16_t error = EngineErrorOf([&] { EXPECT_EQ(w->LockTable(tltNone, tltWrite, false), end == End::Granted); });
    Clock.OnSleep = nullptr;
    EXPECT_EQ(error, end == End::EntryFails ? 110 : 0);
    EXPECT_TRUE(seenByHolder);
    EXPECT_TRUE(seenByIdle);
    EXPECT_FALSE(r->HasWaiters());
    EXPECT_FALSE(idle->HasWaiters());
    if (entryHandle >= 0) Box.Fs->CloseFile(entryHandle);
    if (end == End::Granted) {
      w->UnlockTable(tltWrite, tltNone);
      ASSERT_TRUE(r->LockTable(tltNone, tltRead, true));
    }
  }
}

TEST_F(LockFileTest, SoleReaderUpgradesAtOnceAndSecondReaderMakesItWaitAsUpgrader) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a->LockTable(tltRead, tltWrite, true));
  a->UnlockTable(tltWrite, tltRead);
  EXPECT_EQ(a->GetHeldLock(), tltRead);
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));

  TBmxTableUsage seen;
  Clock.OnSleep = [&](uint64_t n) {
    if (n != 1) return;
    b->GetLockInfo(seen);
    b->UnlockTable(tltRead, tltNone);
  };
  EXPECT_TRUE(a->LockTable(tltRead, tltWrite, false));
  EXPECT_EQ(seen.WaitingCount, 1);
  EXPECT_EQ(seen.UpgraderCount, 1);
  EXPECT_EQ(seen.TableLockState, 2);
  EXPECT_EQ(a->GetHeader().UpgraderCount, 0);
}

// A refused table lock is waited for as long as asked, then refused with
// nothing of the wait left in the file; a wait of 0 marks nobody waiting.
TEST_F(LockFileTest, RefusedTableLockGivesUpAfterItsWaitAndRemovesItsWaitMarks) {
  auto r = Session(Box, 1);
  auto w = Session(Box, 2);
  ASSERT_TRUE(r->LockTable(tltNone, tltRead, true));
  struct TCase {
    const char* Name;
    std::function<bool()> Lock;
    uint64_t Slept;
    bool Marked;
  } cases[] = {
      {"default", [&] { return w->LockTable(tltNone, tltWrite, false); }, TBmxLockFile::DefaultTableLockWait, true},
      {"short", [&] { return w->LockTable(tltNone, tltWrite, false, 200); }, 200, true},
      {"shorter than a pause", [&] { return w->LockTable(tltNone, tltWrite, false, 3); }, TBmxLockFile::WaitDelay, true},
      {"none", [&] { return w->LockTable(tltNone, tltWrite, false, 0); }, 0, false},
      {"not waiting", [&] { return w->LockTable(tltNone, tltWrite, true, 200); }, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t before = Clock.Inner.SleptMilliseconds();
    bool marked = false;
    Clock.OnSleep = [&](uint64_t) { marked = marked || r->HasWaiters() || r->ReadLockWaiters() > 0; };
    EXPECT_FALSE(c.Lock());
    Clock.OnSleep = nullptr;
    EXPECT_EQ(Clock.Inner.SleptMilliseconds() - before, c.Slept);
    EXPECT_EQ(marked, c.Marked);
    EXPECT_FALSE(r->HasWaiters());
    TBmxTableUsage usage;
    r->GetLockInfo(usage);
    EXPECT_EQ(usage.WaitingCount, 0);
    EXPECT_EQ(usage.TableLockState, 1);
    EXPECT_EQ(w->GetHeldLock(), tltNone);
  }
}

TEST_F(LockFileTest, ReleasingTheWriteLockIsAChangeForOthersOnly) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  a->UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(b->CheckUpdate());
  EXPECT_FALSE(a->CheckUpdate());
  EXPECT_EQ(b->GetTableChangeCount(), 1);
}

TEST_F(LockFileTest, ExclusiveOnlyForTheSoleSessionAndKeepsOthersOut) {
  auto a = Session(Box, 1);
  ASSERT_TRUE(a->LockExclusive());
  TBmxLockFile b(*Box.Fs);
  b.SetConnection(2, 0, "b");
  EXPECT_EQ(EngineErrorOf([&] { b.LogIn(Box.P("orders"), false); }), 110);
  EXPECT_GE(Clock.Inner.SleptMilliseconds(), TBmxLockFile::EnterTimeout);
  a->UnlockExclusive();
  b.LogIn(Box.P("orders"), false);
  EXPECT_FALSE(a->LockExclusive());
}

TEST_F(LockFileTest, GetLockInfoDescribesEverySlot) {
  auto a = Session(Box, 11, "Anna");
  auto b = Session(Box, 22, "Bert");
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  ASSERT_TRUE(b->LockRecord(9));
  b->LogOut();
  TBmxTableUsage usage;
  a->GetLockInfo(usage);
  EXPECT_EQ(usage.SlotCount, 2);
  EXPECT_EQ(usage.SessionCount, 1);
  EXPECT_EQ(usage.TableLockState, -1);
  ASSERT_EQ(usage.Sessions.size(), 2u);
  EXPECT_EQ(usage.Sessions[0].ConnectionName, "Anna");
  EXPECT_EQ(usage.Sessions[0].ConnectionId, 11u);
  EXPECT_TRUE(usage.Sessions[0].InUse);
  EXPECT_EQ(usage.Sessions[0].TableLock, -1);
  EXPECT_FALSE(usage.Sessions[1].InUse);
  EXPECT_EQ(usage.Sessions[1].LockedRecord, 0);
}

// --- lock file: record locks -----------------------------------------------

TEST_F(LockFileTest, RecordLockedByAnotherSessionIsRefusedAfterOneShortRetry) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_EQ(Clock.Inner.SleptMilliseconds(), 5u);
  EXPECT_TRUE(b->LockRecord(6));
  EXPECT_EQ(b->GetLockedRecord(), 6);

  // The record moved: the lock follows it.
  a->SwitchRecordLock(5, 9);
  EXPECT_EQ(a->GetLockedRecord(), 9);
  EXPECT_FALSE(b->LockRecord(9));
  EXPECT_TRUE(b->LockRecord(5));
  b->SwitchRecordLock(5, 12);
  EXPECT_FALSE(a->LockRecord(12));
  a->UnlockRecord(9);
  EXPECT_TRUE(b->LockRecord(9));
}

// --- lock file: crashed sessions ----------------------------------------------

// Adds a slot whose owner is gone: nobody holds its liveness byte.
void AddDeadSlot(MemoryBox& box, TBmxLockFile& someone, uint8_t held, int32_t record = 0) {
  const TBmxTableLockData h = someone.GetHeader();
  const int32_t slot = h.SlotCount;
  box.Patch("orders.net", TBmxLockFile::SlotOffset(slot), SlotBytes(99, "gone", held, 0, record));
  const int16_t state = held == tltWrite ? -1 : held == tltRead ? int16_t(h.LockState + 1) : h.LockState;
  box.Patch("orders.net", 16, LE16(uint16_t(state)));
  box.Patch("orders.net", 22, LE16(uint16_t(slot + 1)) + LE16(uint16_t(h.SessionCount + 1)));
}

TEST_F(LockFileTest, CrashedWriterIsClearedAndTakenOver) {
  auto a = Session(Box, 1);
  int takeOvers = 0;
  a->SetOnHijack([&] { ++takeOvers; return true; });
  AddDeadSlot(Box, *a, tltWrite, 4);
  EXPECT_FALSE(a->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(a->CheckSessions());
  EXPECT_EQ(takeOvers, 1);
  EXPECT_EQ(a->GetHeader().LockState, 0);
  EXPECT_EQ(a->GetSessionCount(), 1);
  EXPECT_TRUE(a->LockRecord(4));
  EXPECT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(a->CheckSessions());
  EXPECT_EQ(takeOvers, 1);
}

// A crashed writer never released its write lock: clearing its slot is
// that release, and tells the other sessions to reread. So does a crashed
// reader's, which may have been a dirty-read transaction whose redo log was
// just taken back into the files. An idle session's slot changed no file.
TEST_F(LockFileTest, ClearingACrashedLockHoldersSlotTellsTheOtherSessionsToReread) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  for (const auto& [held, reread] : {std::pair{tltWrite, true}, {tltRead, true}, {tltNone, false}}) {
    SCOPED_TRACE(int(held));
    EXPECT_FALSE(b->CheckUpdate());
    AddDeadSlot(Box, *b, held);
    EXPECT_TRUE(a->CheckSessions());
    EXPECT_EQ(b->CheckUpdate(), reread);
    // b takes its turn as the writer, and sees the counter where it left it.
    ASSERT_TRUE(b->LockTable(tltNone, tltWrite, true));
    b->UnlockTable(tltWrite, tltNone);
  }
}

// Whatever its wait, a waiting writer ends it by clearing a crashed
// writer's slot, a wait of 0 included.
TEST_F(LockFileTest, WaitingWriterClearsACrashedWriterAfterItsWait) {
  auto a = Session(Box, 1);
  int takeOvers = 0;
  a->SetOnHijack([&] { ++takeOvers; return true; });
  for (const uint32_t wait : {TBmxLockFile::DefaultTableLockWait, 200u, 0u}) {
    SCOPED_TRACE(wait);
    AddDeadSlot(Box, *a, tltWrite);
    const uint64_t before = Clock.Inner.SleptMilliseconds();
    EXPECT_TRUE(a->LockTable(tltNone, tltWrite, false, wait));
    EXPECT_EQ(Clock.Inner.SleptMilliseconds() - before, wait);
    EXPECT_EQ(a->GetHeldLock(), tltWrite);
    a->UnlockTable(tltWrite, tltNone);
  }
  EXPECT_EQ(takeOvers, 3);
}

TEST_F(LockFileTest, TakeOverNeverRunsWhileALiveSessionWrites) {
  auto writer = Session(Box, 1);
  auto other = Session(Box, 2);
  int takeOvers = 0;
  other->SetOnHijack([&] { ++takeOvers; return true; });
  ASSERT_TRUE(writer->LockTable(tltNone, tltWrite, true));
  // A reader crashed; the live writer's redo log must stay untouched.
  AddDeadSlot(Box, *other, tltNone);
  EXPECT_TRUE(other->CheckSessions());
  EXPECT_FALSE(other->TakeOver());
  EXPECT_EQ(takeOvers, 0);
  writer->UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(other->TakeOver());
  EXPECT_EQ(takeOvers, 1);
}

// --- lock file: damaged files ----------------------------------------------

struct DamagedLockFile {
  const char* Name;
  std::string Bytes;
  int16_t Error;
};

void PrintTo(const DamagedLockFile& c, std::ostream* os) { *os << c.Name; }

class DamagedLockFileTest : public LockFileTest, public ::testing::WithParamInterface<DamagedLockFile> {};

TEST_P(DamagedLockFileTest, LogInFailsCleanlyAndLeavesNothingOpen) {
  Box.Put("orders.net", GetParam().Bytes);
  TBmxLockFile a(*Box.Fs);
  a.SetConnection(1, 0, "a");
  EXPECT_EQ(EngineErrorOf([&] { a.LogIn(Box.P("orders"), false); }), GetParam().Error);
  EXPECT_FALSE(a.GetLoggedIn());
  // Nothing holds the file: it can be deleted as the message says.
  EXPECT_TRUE(Box.Fs->DeleteFile(Box.P("orders.net")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLockFileTest,
    ::testing::Values(
        DamagedLockFile{"WrongMagic", HeaderBytes(0, 0, 0, 0, 0, 0x834BCF56), 185},
        DamagedLockFile{"WrongVersion", HeaderBytes(0, 0, 0, 0, 0, TBmxLockFile::Magic, 4), 185},
        // Short, but not the start of a header of this version.
        DamagedLockFile{"ShortForeignBytes", "hello", 185},
        DamagedLockFile{"ShortOtherVersion", HeaderBytes(0, 0, 0, 0, 0, TBmxLockFile::Magic, 4).substr(0, 6), 185},
        // A whole header without magic that is not all zero was written by
        // something, not torn.
        DamagedLockFile{"NoMagicButCounters", HeaderBytes(0, 0, 0, 1, 1, 0, 0), 185}),
    [](const auto& info) { return std::string(info.param.Name); });

// What a creator killed during its header write can leave behind.
struct UnwrittenLockFile {
  const char* Name;
  std::string Bytes;
};

void PrintTo(const UnwrittenLockFile& c, std::ostream* os) { *os << c.Name; }

class UnwrittenLockFileTest : public LockFileTest, public ::testing::WithParamInterface<UnwrittenLockFile> {};

TEST_P(UnwrittenLockFileTest, IsInitialisedAgainWhenNobodyHoldsIt) {
  Box.Put("orders.net", GetParam().Bytes);
  auto a = Session(Box, 9, "Nina");
  EXPECT_EQ(a->GetSlot(), 0);
  EXPECT_EQ(Box.Get("orders.net"), HeaderBytes(0, 0, 0, 1, 1) + SlotBytes(9, "Nina", 0, 0, 0));
  auto b = Session(Box, 10);
  EXPECT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(b->LockTable(tltNone, tltRead, true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwrittenLockFileTest,
    ::testing::Values(UnwrittenLockFile{"Empty", ""},
                      UnwrittenLockFile{"HalfAHeader", HeaderBytes(0, 0, 0, 0, 0).substr(0, 13)},
                      UnwrittenLockFile{"MagicOnly", LE32(TBmxLockFile::Magic)},
                      UnwrittenLockFile{"ZerosForAHeader", std::string(26, '\0')},
                      UnwrittenLockFile{"MagicThenZeros", LE32(TBmxLockFile::Magic) + std::string(22, '\0')},
                      UnwrittenLockFile{"ZerosForHeaderAndSlot", std::string(82, '\0')}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LockFileTest, UnwrittenFileOfALiveHolderIsNeverReset) {
  Box.Put("orders.net", "");
  // Another handle holds a liveness byte: somebody lives in this file.
  const int32_t h = Box.Fs->OpenFile(Box.P("orders.net"), fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Box.Fs->LockFile(h, TBmxLockFile::SlotOffset(3) + 55, TBmxLockFile::SlotOffset(3) + 56, true), 1);
  TBmxLockFile a(*Box.Fs);
  a.SetConnection(1, 0, "a");
  EXPECT_EQ(EngineErrorOf([&] { a.LogIn(Box.P("orders"), false); }), 185);
  EXPECT_EQ(Box.Get("orders.net"), "");
  Box.Fs->CloseFile(h);
  a.LogIn(Box.P("orders"), false);
  EXPECT_EQ(a.GetSessionCount(), 1);
}

// The memory file system of a process that dies at a write: that write gets
// half of its bytes out, and from then on nothing reaches the files.
class DyingFileSystem final : public TMrvMemoryFileSystem {
public:
  int32_t WritesLeft = -1;
  bool Dead = false;

  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Dead) return -1;
    if (WritesLeft == 0) {
      Dead = true;
      TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    if (WritesLeft > 0) --WritesLeft;
    return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (!Dead) TMrvMemoryFileSystem::SetFileSize(handle, size);
  }
  bool DeleteFile(std::string_view name) override { return !Dead && TMrvMemoryFileSystem::DeleteFile(name); }
};

TEST_F(LockFileTest, FirstSessionDyingAtAnyWriteLeavesAFileTheNextOneOpens) {
  for (int32_t stop = 0;; ++stop) {
    SCOPED_TRACE("write " + std::to_string(stop));
    bool died = false;
    {
      DyingFileSystem fs;
      fs.WritesLeft = stop;
      TBmxLockFile first(fs);
      first.SetConnection(1, 0, "dying");
      try {
        first.LogIn(Box.P("orders"), false);
        // Its log-out's writes count as well.
      } catch (const EBmxEngine&) {
      }
      // Gone with its handles at the end of the scope, as a killed process.
      died = fs.Dead;
    }
    auto next = Session(Box, 3);
    EXPECT_TRUE(next->LockTable(tltNone, tltWrite, true));
    auto other = Session(Box, 4);
    EXPECT_FALSE(other->LockTable(tltNone, tltRead, true));
    next.reset();
    other.reset();
    if (!died) break;
    Box.Fs->DeleteFile(Box.P("orders.net"));
    Box.Fs->DeleteFile(Box.P("orders.mov"));
    ASSERT_LT(stop, 50);
  }
}

TEST_F(LockFileTest, SlotCountBeyondTheFileIsCutToTheWholeSlots) {
  // Three slots announced, one and a half present.
  Box.Put("orders.net", HeaderBytes(0, 0, 0, 3, 0) + std::string(56 + 20, '\0'));
  auto a = Session(Box, 1);
  EXPECT_EQ(a->GetSlot(), 0);
  EXPECT_EQ(a->GetHeader().SlotCount, 1);
  EXPECT_EQ(Box.Get("orders.net").size(), 82u);
}

TEST_F(LockFileTest, AbsurdHeaderCountersAreRebuiltFromLiveSlots) {
  auto a = Session(Box, 1);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  // State -7, 300 waiting, 2 upgraders: nothing a session can have written.
  Box.Patch("orders.net", 16, LE16(uint16_t(-7)) + LE16(300) + LE16(2));
  auto b = Session(Box, 2);
  EXPECT_EQ(b->GetHeader().LockState, 1);
  EXPECT_EQ(b->GetHeader().WaitingCount, 0);
  EXPECT_EQ(b->GetHeader().UpgraderCount, 0);
  EXPECT_FALSE(b->LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(b->LockTable(tltNone, tltRead, true));
}

TEST_F(LockFileTest, LiveSlotsThatContradictEachOtherAreAnError) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  // b's slot on disk now claims the write lock next to a's read lock.
  Box.Patch("orders.net", TBmxLockFile::SlotOffset(b->GetSlot()) + 49, std::string(1, char(tltWrite)));
  EXPECT_EQ(EngineErrorOf([&] { a->CheckSessions(); }), 109);
  // A live slot with values no session writes is refused, not believed.
  Box.Patch("orders.net", TBmxLockFile::SlotOffset(b->GetSlot()) + 49, std::string(1, char(7)));
  EXPECT_EQ(EngineErrorOf([&] { a->CheckSessions(); }), 185);
}

TEST_F(LockFileTest, EnteringGivesUpWithTheLockErrorWhenTheEntryStaysTaken) {
  auto a = Session(Box, 1);
  const int32_t h = Box.Fs->OpenFile(Box.P("orders.net"), fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Box.Fs->LockFile(h, 0, 4, true), 1);
  EXPECT_EQ(EngineErrorOf([&] { a->LockTable(tltNone, tltRead, true); }), 110);
  EXPECT_GE(Clock.Inner.SleptMilliseconds(), TBmxLockFile::EnterTimeout);
  Box.Fs->CloseFile(h);
  EXPECT_TRUE(a->LockTable(tltNone, tltRead, true));
}

// --- record-move file ------------------------------------------------------

TEST_F(LockFileTest, MovesAreReadOnlyByOtherSessionsAndOnlyThoseAfterLogIn) {
  auto a = Session(Box, 1);
  a->AddRecordMove(10, 3);
  auto b = Session(Box, 2);
  int32_t former = 0, deleted = 0;
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
  a->AddRecordMove(20, 4);
  EXPECT_EQ(Box.Get("orders.mov"), LE32(3) + LE32(10) + LE32(4) + LE32(20));
  ASSERT_TRUE(b->ReadRecordMove(former, deleted));
  EXPECT_EQ(former, 20);
  EXPECT_EQ(deleted, 4);
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
  EXPECT_FALSE(a->ReadRecordMove(former, deleted));
}

TEST_F(LockFileTest, TornAndDamagedMovesAreNotReplayed) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  // A crash left half a move behind.
  Box.Patch("orders.mov", 0, LE32(7));
  int32_t former = 0, deleted = 0;
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
  a->AddRecordMove(30, 5);
  EXPECT_EQ(Box.Get("orders.mov").size(), 8u);
  ASSERT_TRUE(b->ReadRecordMove(former, deleted));
  EXPECT_EQ(former, 30);
  Box.Patch("orders.mov", 8, LE32(0) + LE32(uint32_t(-4)));
  EXPECT_EQ(EngineErrorOf([&] { b->ReadRecordMove(former, deleted); }), 2);
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
}

// Moves made under one write lock follow one another; a torn move found
// when the lock is taken is overwritten, and the next holder of the lock
// appends after what the previous one wrote.
TEST_F(LockFileTest, MovesUnderAWriteLockFollowOneAnotherAndTheNextHolderAppendsAfterThem) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  Box.Patch("orders.mov", 0, LE32(7));
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  a->AddRecordMove(10, 3);
  a->AddRecordMove(20, 4);
  a->AddRecordMove(30, 5);
  ASSERT_TRUE(a->UnlockTable(tltWrite, tltNone));
  ASSERT_TRUE(b->LockTable(tltNone, tltWrite, true));
  int32_t former = 0, deleted = 0;
  for (const int32_t expected : {10, 20, 30}) {
    ASSERT_TRUE(b->ReadRecordMove(former, deleted));
    EXPECT_EQ(former, expected);
  }
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
  b->AddRecordMove(40, 6);
  ASSERT_TRUE(b->UnlockTable(tltWrite, tltNone));
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  ASSERT_TRUE(a->ReadRecordMove(former, deleted));
  EXPECT_EQ(former, 40);
  a->AddRecordMove(50, 7);
  ASSERT_TRUE(a->UnlockTable(tltWrite, tltNone));
  EXPECT_EQ(Box.Get("orders.mov"),
            LE32(3) + LE32(10) + LE32(4) + LE32(20) + LE32(5) + LE32(30) + LE32(6) + LE32(40) + LE32(7) + LE32(50));
  ASSERT_TRUE(b->ReadRecordMove(former, deleted));
  EXPECT_EQ(former, 50);
  EXPECT_EQ(deleted, 7);
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
}

// Moves kept under a write lock are in the file, whole and in order, when
// the lock is given back: more of them than one append takes, and a
// session that reads them after taking its lock finds each one.
TEST_F(LockFileTest, ManyMovesUnderAWriteLockAreAllInTheFileWhenTheLockGoes) {
  auto a = Session(Box, 1);
  auto b = Session(Box, 2);
  constexpr int32_t kMoves = 20000;
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  for (int32_t n = 1; n <= kMoves; ++n) a->AddRecordMove(kMoves + n, n);
  ASSERT_TRUE(a->UnlockTable(tltWrite, tltNone));
  EXPECT_EQ(Box.Get("orders.mov").size(), std::size_t(kMoves) * 8);
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  int32_t former = 0, deleted = 0, wrong = 0;
  for (int32_t n = 1; n <= kMoves; ++n)
    if (!b->ReadRecordMove(former, deleted) || former != kMoves + n || deleted != n) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(b->ReadRecordMove(former, deleted));
}

// --- between processes -----------------------------------------------------

class LockFileProcessTest : public ::testing::Test {
protected:
  LockFileProcessTest() { Fs.SetBaseDirectory(Dir.Path); }

  // What a child does to log in; the objects live until the child is killed.
  static TBmxLockFile* ChildSession(const std::string& dir, uint32_t id) {
    auto* fs = new TMrvOSFileSystem();
    fs->SetBaseDirectory(dir);
    auto* s = new TBmxLockFile(*fs);
    s->SetConnection(id, 0, "child");
    s->LogIn("orders", false);
    return s;
  }

  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
  ScratchDir Dir;
  TMrvOSFileSystem Fs;
};

TEST_F(LockFileProcessTest, TableAndRecordLocksHoldBetweenProcesses) {
  const std::string dir = Dir.Path;
  HolderProcess child;
  ASSERT_EQ(child.Start([&] {
              try {
                TBmxLockFile* s = ChildSession(dir, 77);
                if (!s->LockTable(tltNone, tltRead, true)) return 1;
                return s->LockRecord(4) ? 0 : 2;
              } catch (...) {
                return 3;
              }
            }),
            0);
  TBmxLockFile parent(Fs);
  parent.SetConnection(1, 0, "parent");
  parent.LogIn("orders", false);
  EXPECT_EQ(parent.GetSessionCount(), 2);
  EXPECT_FALSE(parent.LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(parent.LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(parent.LockRecord(4));
  EXPECT_TRUE(parent.LockRecord(5));
  EXPECT_FALSE(parent.CheckSessions());
  EXPECT_FALSE(parent.LockExclusive());

  child.Kill();
  EXPECT_TRUE(parent.CheckSessions());
  EXPECT_EQ(parent.GetSessionCount(), 1);
  EXPECT_TRUE(parent.LockTable(tltRead, tltWrite, true));
  EXPECT_TRUE(parent.LockRecord(4));
  parent.LogOut();
  // The crashed child left the files; the last live session removed them.
  EXPECT_FALSE(Fs.FileExists("orders.net"));
}

TEST_F(LockFileProcessTest, KilledWriterIsDetectedAndItsRedoLogUndoneByTheNextOpener) {
  const std::string dir = Dir.Path;
  constexpr int32_t kRecordSize = 16;
  const std::string oldImage = "old record image";
  HolderProcess writer;
  ASSERT_EQ(writer.Start([&] {
              try {
                TBmxLockFile* s = ChildSession(dir, 55);
                if (!s->LockTable(tltNone, tltWrite, true)) return 1;
                auto* log = new TBmxRedoLog(*new TMrvOSFileSystem(), dir + "/orders", false, kRecordSize);
                if (log->NewFile() != 0) return 2;
                log->LogInsert(3);
                log->LogUpdate(2, reinterpret_cast<const uint8_t*>(oldImage.data()),
                               {TBmxBlobData{1, "old memo", u""}});
                return 0;
              } catch (...) {
                return 3;
              }
            }),
            0);

  // What a table does when it takes a crashed writer's place.
  std::vector<std::string> undone;
  auto undo = [&] {
    TBmxRedoLog log(Fs, "orders", false, kRecordSize);
    if (log.Open() != 0) return false;
    while (log.ReadPriorAction()) {
      std::string action = std::to_string(log.GetActionKind()) + ":" + std::to_string(log.GetActionNumber());
      if (log.GetActionKind() == takUpdate) {
        action += ":" + std::string(log.GetRecordImage().begin(), log.GetRecordImage().end());
        action += ":" + log.GetBlobs().at(0).Content;
      }
      undone.push_back(action);
    }
    return log.Erase();
  };

  TBmxLockFile first(Fs);
  first.SetConnection(1, 0, "first");
  first.SetOnHijack(undo);
  first.LogIn("orders", false);
  EXPECT_FALSE(first.TakeOver());
  EXPECT_FALSE(first.LockTable(tltNone, tltRead, true));
  // Without the lock file's word, the log of a living writer stays shut.
  EXPECT_NE(TBmxRedoLog(Fs, "orders", false, kRecordSize).Open(), 0);
  EXPECT_TRUE(undone.empty());

  writer.Kill();
  TBmxLockFile next(Fs);
  next.SetConnection(2, 0, "next");
  next.SetOnHijack(undo);
  next.LogIn("orders", false);
  EXPECT_EQ(undone, (std::vector<std::string>{"1:2:" + oldImage + ":old memo", "0:3"}));
  EXPECT_FALSE(Fs.FileExists("orders.tra"));
  EXPECT_EQ(next.GetSessionCount(), 2);
  EXPECT_TRUE(next.LockTable(tltNone, tltWrite, true));
}

// A file system whose first write gets half of its bytes out and then
// stops the process where it stands, after telling the parent so.
class StoppingFileSystem final : public TMrvOSFileSystem {
public:
  explicit StoppingFileSystem(int reportFd) : ReportFd(reportFd) {}
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    TMrvOSFileSystem::FileWrite(handle, position, buffer, count / 2);
    const char c = 1;
    (void)!::write(ReportFd, &c, 1);
    for (;;) ::pause();
  }

private:
  int ReportFd;
};

TEST_F(LockFileProcessTest, CreatorKilledDuringItsHeaderWriteLeavesAFileTheNextOneOpens) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    StoppingFileSystem fs(fds[1]);
    fs.SetBaseDirectory(Dir.Path);
    TBmxLockFile s(fs);
    s.SetConnection(55, 0, "creator");
    try {
      s.LogIn("orders", false);
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const int reported = platform::testing::ReadByteWithin(fds[0], platform::testing::kChildTimeoutMs);
  ::close(fds[0]);
  if (reported != 1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the creator did not reach its header write";
  }

  // While the creator lives it holds the file without sharing: the file is
  // not reset under it. Held so for longer than a creation takes, it is
  // refused as held by an exclusive use of the table (104).
  TBmxLockFile next(Fs);
  next.SetConnection(2, 0, "next");
  EXPECT_EQ(EngineErrorOf([&] { next.LogIn("orders", false); }), 104);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(MemoryBox::ReadAll(Fs, "orders.net").size(), size_t(TBmxLockFile::HeaderSize / 2));
  next.LogIn("orders", false);
  EXPECT_EQ(next.GetSlot(), 0);
  EXPECT_EQ(MemoryBox::ReadAll(Fs, "orders.net"), HeaderBytes(0, 0, 0, 1, 1) + SlotBytes(2, "next", 0, 0, 0));
  EXPECT_TRUE(next.LockTable(tltNone, tltWrite, true));
}

// --- deleting the files while another session opens them -----------------

// What the two sides of one race tell each other.
struct RaceSignals {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool OpenerReached = false;  // opened the raced file, or found the entry taken
  bool Removed = false;

  void Set(bool RaceSignals::*flag) {
    std::lock_guard<std::mutex> guard(Mutex);
    this->*flag = true;
    Changed.notify_all();
  }
  // False when the flag stayed unset for the whole wait.
  bool WaitFor(bool RaceSignals::*flag) {
    std::unique_lock<std::mutex> guard(Mutex);
    return Changed.wait_for(guard, std::chrono::seconds(20), [&] { return this->*flag; });
  }
};

bool EndsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The deleter's file system: the first removal of the raced file's name
// runs a hook first, as if another session's open came just after the
// system found nobody else holding the file; the name is then removed
// whatever the hook opened.
class RacedRemoval final : public TMrvOSFileSystem {
public:
  RacedRemoval(std::string suffix, std::string linuxPath) : Suffix(std::move(suffix)), LinuxPath(std::move(linuxPath)) {}
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    const int32_t handle = TMrvOSFileSystem::OpenFile(name, mode);
    if (handle >= 0 && EndsWith(name, Suffix)) Raced.push_back(handle);
    return handle;
  }
  bool DeleteFile(std::string_view name) override {
    if (!EndsWith(name, Suffix) || !BeforeRemoval) return TMrvOSFileSystem::DeleteFile(name);
    return RemoveAfterHook();
  }
  bool DeleteOpenFile(int32_t handle) override {
    if (std::find(Raced.begin(), Raced.end(), handle) == Raced.end() || !BeforeRemoval)
      return TMrvOSFileSystem::DeleteOpenFile(handle);
    return RemoveAfterHook();
  }
  std::function<void()> BeforeRemoval;

private:
  bool RemoveAfterHook() {
    const auto hook = std::move(BeforeRemoval);
    BeforeRemoval = nullptr;
    hook();
    return ::unlink(LinuxPath.c_str()) == 0;
  }
  std::string Suffix;
  std::string LinuxPath;
  std::vector<int32_t> Raced;
};

// The opener's file system: tells when it has opened the raced file (and
// then waits until the name is removed) or when it finds the lock file's
// entry taken, whichever comes first.
class RacingOpen final : public TMrvOSFileSystem {
public:
  RacingOpen(std::string suffix, RaceSignals& signals) : Suffix(std::move(suffix)), Signals(signals) {}
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    const int32_t handle = TMrvOSFileSystem::OpenFile(name, mode);
    if (handle >= 0 && EndsWith(name, Suffix) && !Told) {
      Told = true;
      Signals.Set(&RaceSignals::OpenerReached);
      Signals.WaitFor(&RaceSignals::Removed);
    }
    return handle;
  }
  int32_t LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override {
    const int32_t result = TMrvOSFileSystem::LockFile(handle, start, end, exclusive);
    if (result != 1 && start == 0 && end == 4 && !Told) {
      Told = true;
      Signals.Set(&RaceSignals::OpenerReached);
    }
    return result;
  }

private:
  std::string Suffix;
  RaceSignals& Signals;
  bool Told = false;
};

class LockFileDeletionRaceTest : public ::testing::TestWithParam<const char*> {
protected:
  ScratchDir Dir;
};

// The last session out deletes both files while a second session opens
// them; a third one logging in afterwards must share the second one's lock
// file and move file, not get fresh ones beside a session whose files have
// no name any more.
TEST_P(LockFileDeletionRaceTest, AnOpenBetweenTheCheckAndTheRemovalNeverLeavesTwoSetsOfFiles) {
  const std::string suffix = GetParam();
  RacedRemoval lastFs(suffix, Dir.Path + "/orders" + suffix);
  lastFs.SetBaseDirectory(Dir.Path);
  TBmxLockFile last(lastFs);
  last.SetConnection(1, 0, "last");
  last.LogIn("orders", false);

  RaceSignals signals;
  RacingOpen openerFs(suffix, signals);
  openerFs.SetBaseDirectory(Dir.Path);
  TBmxLockFile opener(openerFs);
  opener.SetConnection(2, 0, "opener");
  std::thread openerThread;
  int16_t openerError = -1;
  lastFs.BeforeRemoval = [&] {
    openerThread = std::thread([&] { openerError = EngineErrorOf([&] { opener.LogIn("orders", false); }); });
    EXPECT_TRUE(signals.WaitFor(&RaceSignals::OpenerReached));
  };
  last.LogOut();
  signals.Set(&RaceSignals::Removed);
  ASSERT_TRUE(openerThread.joinable()) << "the files were not deleted";
  openerThread.join();
  ASSERT_EQ(openerError, 0);

  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(Dir.Path);
  TBmxLockFile third(fs);
  third.SetConnection(3, 0, "third");
  third.LogIn("orders", false);
  EXPECT_EQ(third.GetSessionCount(), 2);
  ASSERT_TRUE(opener.LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(third.LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(third.LockTable(tltNone, tltRead, true));
  third.AddRecordMove(5, 9);
  int32_t former = 0;
  int32_t deleted = 0;
  ASSERT_TRUE(opener.ReadRecordMove(former, deleted));
  EXPECT_EQ(former, 5);
  EXPECT_EQ(deleted, 9);
}

INSTANTIATE_TEST_SUITE_P(EitherFile, LockFileDeletionRaceTest, ::testing::Values(".net", ".mov"),
                         [](const auto& info) { return std::string(info.param + 1); });

int SoakRounds() {
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 1;
}

// Processes logging in and out of one table without a pause, so that the
// last one out keeps deleting the files while others open them, beside two
// writers that each add to a counter under the table's write lock, logging
// in and out for every addition: no addition may be lost. TESS_SOAK_ROUNDS
// lengthens the run.
TEST(LockFileStress, WritersNeverShareTheWriteLockWhileOthersLogInAndOut) {
  ScratchDir dir;
  const std::string counterPath = dir.Path + "/counter";
  {
    platform::File counter;
    ASSERT_TRUE(counter.Open(counterPath, platform::FileAccess::ReadWrite, platform::FileCreation::CreateNew));
    const int64_t zero = 0;
    ASSERT_EQ(counter.WriteAt(0, &zero, sizeof zero), int64_t(sizeof zero));
  }
  const int rounds = SoakRounds();
  constexpr int kWriters = 2;
  constexpr int kChurners = 3;
  constexpr int kAdditions = 100;
  constexpr int kLogIns = 200;
  // What a child does; its exit code tells how it went.
  auto child = [&](uint32_t id, bool writer) {
    ::alarm(600);  // a hang ends the child, and the test with it
    try {
      TMrvOSFileSystem fs;
      fs.SetBaseDirectory(dir.Path);
      platform::File counter;
      if (!counter.Open(counterPath, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting)) return 2;
      const int count = (writer ? kAdditions : kLogIns) * rounds;
      for (int i = 0; i < count; ++i) {
        TBmxLockFile session(fs);
        session.SetConnection(id, uint32_t(i), writer ? "writer" : "churner");
        session.LogIn("orders", false);
        if (writer) {
          if (!session.LockTable(tltNone, tltWrite, false, 120000)) return 3;
          int64_t value = 0;
          if (counter.ReadAt(0, &value, sizeof value) != int64_t(sizeof value)) return 4;
          sched_yield();
          ++value;
          if (counter.WriteAt(0, &value, sizeof value) != int64_t(sizeof value)) return 4;
          if (!session.UnlockTable(tltWrite, tltNone)) return 5;
        }
        session.LogOut();
      }
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child %u: %s\n", id, e.what());
      return 6;
    }
  };
  std::vector<pid_t> children;
  for (int c = 0; c < kWriters + kChurners; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child(uint32_t(100 + c), c < kWriters));
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
  }
  platform::File counter;
  ASSERT_TRUE(counter.Open(counterPath, platform::FileAccess::Read, platform::FileCreation::OpenExisting));
  int64_t value = 0;
  ASSERT_EQ(counter.ReadAt(0, &value, sizeof value), int64_t(sizeof value));
  EXPECT_EQ(value, int64_t(kWriters) * kAdditions * rounds);
  // The last one out took both files with it.
  EXPECT_FALSE(platform::FileExists(dir.Path + "/orders.net"));
  EXPECT_FALSE(platform::FileExists(dir.Path + "/orders.mov"));
}

// --- redo log --------------------------------------------------------------

class RedoLogTest : public ::testing::Test {
protected:
  static constexpr int32_t kRecordSize = 100;
  std::unique_ptr<TBmxRedoLog> NewLog(int32_t recordSize = kRecordSize) {
    auto log = std::make_unique<TBmxRedoLog>(*Box.Fs, Box.P("orders"), false, recordSize);
    EXPECT_EQ(log->NewFile(), 0);
    return log;
  }
  std::unique_ptr<TBmxRedoLog> OpenLog(int32_t recordSize = kRecordSize) {
    auto log = std::make_unique<TBmxRedoLog>(*Box.Fs, Box.P("orders"), false, recordSize);
    EXPECT_EQ(log->Open(), 0);
    return log;
  }
  // "kind:number" for each action read, newest first, with the blobs it
  // carries as "[column=text]".
  static std::vector<std::string> ReadBack(TBmxRedoLog& log) {
    std::vector<std::string> out;
    while (log.ReadPriorAction()) {
      std::string s = std::to_string(log.GetActionKind()) + ":" + std::to_string(log.GetActionNumber());
      for (const TBmxBlobData& b : log.GetBlobs()) {
        if (b.ColumnNo <= 0) continue;
        s += "[" + std::to_string(b.ColumnNo) + "=" + b.Content;
        for (char16_t c : b.WideContent) s += char(c);
        s += "]";
      }
      out.push_back(s);
    }
    return out;
  }

  MemoryBox Box;
};

TEST_F(RedoLogTest, NewLogIsItsHeaderAndReadsNothing) {
  auto log = NewLog();
  EXPECT_EQ(Box.Get("orders.tra"), std::string("\xB0\xC0\xD0\xE0\0\0\0\0", 8));
  EXPECT_FALSE(log->ReadPriorAction());
  EXPECT_EQ(log->GetPosition(), 8);
}

TEST_F(RedoLogTest, RecordsHaveTheirDocumentedBytes) {
  auto log = NewLog();
  log->LogInsert(7);
  EXPECT_EQ(Box.Get("orders.tra").substr(8), std::string("\x00\x07\0\0\0\x05\0\0\0", 9));

  std::string image(kRecordSize, '\0');
  for (int i = 0; i < kRecordSize; ++i) image[size_t(i)] = char(i);
  log->LogUpdate(5, reinterpret_cast<const uint8_t*>(image.data()),
                 {TBmxBlobData{3, "twelve bytes", u""}});
  const std::string bytes = Box.Get("orders.tra");
  ASSERT_EQ(bytes.size(), 8u + 9u + 109u + 21u);
  const std::string update = bytes.substr(17, 109);
  EXPECT_EQ(update, std::string("\x01\x05\0\0\0", 5) + image + std::string("\x69\0\0\0", 4));  // 105
  const std::string blob = bytes.substr(17 + 109);
  EXPECT_EQ(blob, std::string("\x03\x03\0\0\0", 5) + "twelve bytes" + std::string("\x11\0\0\0", 4));  // 17

  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->GetActionKind(), takUpdate);
  EXPECT_EQ(log->GetActionNumber(), 5);
  EXPECT_EQ(std::string(log->GetRecordImage().begin(), log->GetRecordImage().end()), image);
  ASSERT_EQ(log->GetBlobs().size(), 3u);
  EXPECT_EQ(log->GetBlobs()[2].ColumnNo, 3);
  EXPECT_EQ(log->GetBlobs()[2].Content, "twelve bytes");
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->GetActionKind(), takInsert);
  EXPECT_TRUE(log->GetBlobs().empty());
  EXPECT_FALSE(log->ReadPriorAction());
}

TEST_F(RedoLogTest, ActionsReadBackNewestFirstWithTheirBlobs) {
  const std::string image(kRecordSize, 'x');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  {
    auto log = NewLog();
    log->LogInsert(1);
    log->LogUpdate(2, img, {TBmxBlobData{0, "never logged", u""}, TBmxBlobData{2, "", u""}});
    log->LogDelete(3, img, {TBmxBlobData{1, "ignored 8-bit", u"wide"}, TBmxBlobData{4, "memo", u""}});
  }
  // The wide text wins over the 8-bit one and is stored as UTF-16LE.
  EXPECT_NE(Box.Get("orders.tra").find(std::string("\x04\x01\0\0\0w\0i\0d\0e\0\x0D\0\0\0", 17)),
            std::string::npos);
  auto log = OpenLog();
  EXPECT_EQ(ReadBack(*log), (std::vector<std::string>{"2:3[1=wide][4=memo]", "1:2[2=]", "0:1"}));
}

TEST_F(RedoLogTest, OpenRefusesWhatIsNotARedoLog) {
  struct Case {
    const char* Name;
    std::string Bytes;
    int16_t Result;
  };
  const Case cases[] = {
      {"wrong magic", std::string("\xB1\xC0\xD0\xE0\0\0\0\0", 8), -1},
      {"stopper word not zero", std::string("\xB0\xC0\xD0\xE0\x01\0\0\0", 8), -1},
      {"shorter than its header", std::string("\xB0\xC0\xD0", 3), -2},
  };
  for (const Case& c : cases) {
    Box.Put("orders.tra", c.Bytes);
    TBmxRedoLog log(*Box.Fs, Box.P("orders"), false, kRecordSize);
    EXPECT_EQ(log.Open(), c.Result) << c.Name;
    EXPECT_FALSE(log.IsOpen()) << c.Name;
  }
  Box.Fs->DeleteFile(Box.P("orders.tra"));
  EXPECT_EQ(TBmxRedoLog(*Box.Fs, Box.P("orders"), false, kRecordSize).Open(), -1);
}

// A file system that stops keeping what is written once its budget of bytes
// is spent, while telling the writer all went well: the disk as a crash at
// that moment leaves it.
class CrashAfter : public TMrvMemoryFileSystem {
public:
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Budget < 0) return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
    const int32_t kept = int32_t(std::min<int64_t>(count, Budget));
    if (kept > 0) TMrvMemoryFileSystem::FileWrite(handle, position, buffer, kept);
    Budget -= kept;
    return count;
  }
  int64_t Budget = -1;
};

TEST_F(RedoLogTest, CrashAtAnyPointOfAnAppendLeavesTheEarlierActionsOnly) {
  const std::string image(kRecordSize, 'i');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  // The blob's first bytes read like a length that would close an empty
  // blob record: a tear just after them must not pass for a whole action.
  const std::string tricky("\x05\0\0\0bin", 7);
  std::string good;
  {
    auto log = NewLog();
    log->LogInsert(1);
    log->LogUpdate(2, img, {TBmxBlobData{1, "memo", u""}});
    good = Box.Get("orders.tra");
  }
  CrashAfter crashing;
  for (int64_t budget = 0;; ++budget) {
    Box.Put("orders.tra", good);
    {
      TBmxRedoLog log(crashing, Box.P("orders"), false, kRecordSize);
      ASSERT_EQ(log.Open(), 0);
      crashing.Budget = budget;
      log.LogDelete(3, img, {TBmxBlobData{2, tricky, u""}, TBmxBlobData{5, "", u"wide"}});
      crashing.Budget = -1;
    }
    const bool whole = Box.Get("orders.tra").size() > good.size() &&
                       Box.Get("orders.tra")[good.size()] == char(takDelete);
    auto log = OpenLog();
    std::vector<std::string> expected{"1:2[1=memo]", "0:1"};
    if (whole) expected.insert(expected.begin(), "2:3[2=" + tricky + "][5=wide]");
    EXPECT_EQ(ReadBack(*log), expected) << budget;
    log->Close();
    if (whole) break;
    EXPECT_EQ(Box.Get("orders.tra"), good) << budget;
  }
}

TEST_F(RedoLogTest, ABatchOfActionsIsAppendedWholeOrNotAtAll) {
  const std::string image(kRecordSize, 'i');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  std::string good;
  {
    auto log = NewLog();
    log->LogInsert(1);
    good = Box.Get("orders.tra");
  }
  const TBmxBlobDataList memo = {TBmxBlobData{2, "memo", u""}};
  const TBmxBlobDataList none;
  CrashAfter crashing;
  for (int64_t budget = 0;; ++budget) {
    Box.Put("orders.tra", good);
    {
      TBmxRedoLog log(crashing, Box.P("orders"), false, kRecordSize);
      ASSERT_EQ(log.Open(), 0);
      crashing.Budget = budget;
      log.LogActions({{takInsert, 7, nullptr, nullptr}, {takUpdate, 4, img, &memo}, {takDelete, 2, img, &none}});
      crashing.Budget = -1;
    }
    const bool whole = Box.Get("orders.tra").size() > good.size() &&
                       Box.Get("orders.tra")[good.size()] == char(takInsert);
    auto log = OpenLog();
    std::vector<std::string> expected{"0:1"};
    if (whole) expected = {"2:2", "1:4[2=memo]", "0:7", "0:1"};
    EXPECT_EQ(ReadBack(*log), expected) << budget;
    log->Close();
    if (whole) break;
    EXPECT_EQ(Box.Get("orders.tra"), good) << budget;
  }
}

// The mark of a transaction over several tables: torn anywhere, the log is
// unmarked and holds the actions before it; whole, the log names the tag
// and the record, for Open and for a reader of the last record alone, and
// reading back skips the mark.
TEST_F(RedoLogTest, ACommitMarkIsWholeOrAbsentAndChangesNothingTakenBack) {
  const std::string image(kRecordSize, 'i');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  const uint64_t tag = 0x0123456789ABCDEFull;
  const std::string record = Box.P("0123456789abcdef.cmt");
  std::string good;
  {
    auto log = NewLog();
    log->LogInsert(1);
    log->LogUpdate(2, img, {TBmxBlobData{1, "memo", u""}});
    good = Box.Get("orders.tra");
  }
  CrashAfter crashing;
  for (int64_t budget = 0;; ++budget) {
    SCOPED_TRACE(budget);
    Box.Put("orders.tra", good);
    {
      TBmxRedoLog log(crashing, Box.P("orders"), false, kRecordSize);
      ASSERT_EQ(log.Open(), 0);
      EXPECT_EQ(log.GetCommitTag(), 0u);
      crashing.Budget = budget;
      log.LogCommitMark(tag, record);
      crashing.Budget = -1;
    }
    const bool whole = Box.Get("orders.tra").size() > good.size() && Box.Get("orders.tra")[good.size()] == 5;
    uint64_t read = 1;
    EXPECT_EQ(TBmxRedoLog::ReadCommitTag(*Box.Fs, Box.P("orders.tra"), read), 0);
    EXPECT_EQ(read, whole ? tag : 0u);
    auto log = OpenLog();
    EXPECT_EQ(log->GetCommitTag(), whole ? tag : 0u);
    EXPECT_EQ(log->GetCommitRecordName(), whole ? record : "");
    EXPECT_EQ(ReadBack(*log), (std::vector<std::string>{"1:2[1=memo]", "0:1"}));
    log->Close();
    if (whole) break;
    EXPECT_EQ(Box.Get("orders.tra"), good);
  }
}

TEST_F(RedoLogTest, TornUpdateWhoseImageLooksLikeRecordsIsNotTrusted) {
  // The old image holds bytes that spell an insert record and a length; cut
  // right after them, the tail looks like records but does not lead back to
  // the header.
  std::string image(kRecordSize, '\0');
  const std::string fake = std::string("\x00\x09\0\0\0\x05\0\0\0", 9);
  image.replace(20, fake.size(), fake);
  std::string good;
  {
    auto log = NewLog();
    log->LogInsert(1);
    good = Box.Get("orders.tra");
    log->LogUpdate(2, reinterpret_cast<const uint8_t*>(image.data()), {});
  }
  const std::string full = Box.Get("orders.tra");
  Box.Put("orders.tra", full.substr(0, good.size() + 5 + 20 + fake.size()));
  auto log = OpenLog();
  EXPECT_EQ(ReadBack(*log), (std::vector<std::string>{"0:1"}));
}

// A file system whose writes fail once armed, after writing part of the data.
class FailingWrites : public TMrvMemoryFileSystem {
public:
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (!Fail) return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
    const int32_t part = count / 2;
    TMrvMemoryFileSystem::FileWrite(handle, position, buffer, part);
    SetLastError(112);
    return part;
  }
  bool Fail = false;
};

TEST_F(RedoLogTest, FailedAppendFailsTheChangeAndLeavesTheLogWhole) {
  FailingWrites fs;
  const std::string image(kRecordSize, 'z');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  std::string before;
  {
    TBmxRedoLog log(fs, Box.P("orders"), false, kRecordSize);
    ASSERT_EQ(log.NewFile(), 0);
    log.LogInsert(1);
    before = MemoryBox::ReadAll(*Box.Fs, Box.P("orders.tra"));
    fs.Fail = true;
    EXPECT_EQ(EngineErrorOf([&] { log.LogUpdate(2, img, {TBmxBlobData{1, "memo", u""}}); }), 3);
    EXPECT_EQ(EngineErrorOf([&] { log.LogInsert(3); }), 3);
    fs.Fail = false;
    log.LogInsert(4);
  }
  auto log = OpenLog();
  EXPECT_EQ(ReadBack(*log), (std::vector<std::string>{"0:4", "0:1"}));
  EXPECT_EQ(before.size() + 9, MemoryBox::ReadAll(*Box.Fs, Box.P("orders.tra")).size());
}

// A file system whose reads past the header fail, as a failing disk's do.
class FailingReads : public TMrvMemoryFileSystem {
public:
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override {
    if (position >= TBmxRedoLog::HeaderSize) {
      SetLastError(23);
      return -1;
    }
    return TMrvMemoryFileSystem::FileRead(handle, position, buffer, count);
  }
};

TEST_F(RedoLogTest, UnreadableLogIsReportedAndLeftAlone) {
  {
    auto log = NewLog();
    log->LogInsert(1);
    log->LogInsert(2);
  }
  const std::string before = Box.Get("orders.tra");
  FailingReads disk;
  TBmxRedoLog log(disk, Box.P("orders"), false, kRecordSize);
  EXPECT_EQ(log.Open(), -2);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(Box.Get("orders.tra"), before);
}

TEST_F(RedoLogTest, ActionsTheReaderWouldRefuseAreNeverWritten) {
  auto log = NewLog();
  log->LogInsert(1);
  const std::string before = Box.Get("orders.tra");
  const std::string image(kRecordSize, 'r');
  const auto* img = reinterpret_cast<const uint8_t*>(image.data());
  EXPECT_EQ(EngineErrorOf([&] { log->LogInsert(0); }), 3);
  EXPECT_EQ(EngineErrorOf([&] { log->LogDelete(-2, img, {}); }), 3);
  EXPECT_EQ(EngineErrorOf([&] { log->LogUpdate(2, img, {TBmxBlobData{1001, "x", u""}}); }), 57);
  EXPECT_EQ(Box.Get("orders.tra"), before);
  log->LogUpdate(2, img, {TBmxBlobData{1000, "last column", u""}});
  EXPECT_EQ(ReadBack(*log), (std::vector<std::string>{"1:2[1000=last column]", "0:1"}));
}

TEST_F(RedoLogTest, LogOfALiveWriterCannotBeOpenedOnOperatingSystemFiles) {
  ScratchDir dir;
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  TBmxRedoLog writer(fs, "orders", true, 8);
  ASSERT_EQ(writer.NewFile(), 0);
  writer.LogInsert(1);
  EXPECT_TRUE(fs.FileExists("orders.rtr"));
  TBmxRedoLog reader(fs, "orders", true, 8);
  EXPECT_EQ(reader.Open(), -1);
  writer.Close();
  EXPECT_EQ(reader.Open(), 0);
  EXPECT_EQ(ReadBack(reader), (std::vector<std::string>{"0:1"}));
}

}  // namespace
}  // namespace brenmox
