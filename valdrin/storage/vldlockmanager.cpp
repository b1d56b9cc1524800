/*
 * Grants and releases table and record locks between sessions, keeping a lock in two places: the
 * session's list in memory and bytes in the table's lock file that other sessions test. A lock
 * covered by a stronger one of the same session is only listed (Physical is false) and goes to the
 * file before the covering lock is released. Locking and unlocking run under Section, and lock
 * bytes change while the file lock is held, so that test and set act as one step; X is that file
 * lock, kept. Busy files are retried after a pause, and a failed release puts the list entry back.
 */
#include "valdrin/storage/vldlockmanager.h"

#include <chrono>

#include "platform/clock.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

namespace {

// Bounds the loops over LocksCompatible: lock types run from 0 to 6, and a type's number also
// selects its row of session bytes in the lock file.
constexpr int32_t kLockTypeCount = 7;

// Enters the section unless the caller already holds it.
class SectionScope {
public:
  // Inside is true when a caller further up already holds the section; Held is then null and the
  // destructor leaves nothing.
  SectionScope(platform::TCriticalSection& Section, bool Inside) : Held(Inside ? nullptr : &Section) {
    if (Held) Held->Enter();
  }
  ~SectionScope() {
    if (Held) Held->Leave();
  }
  // A copy would leave the section a second time.
  SectionScope(const SectionScope&) = delete;
  SectionScope& operator=(const SectionScope&) = delete;

private:
  platform::TCriticalSection* Held;
};

// Six bytes, low byte first whatever the machine: page 258, item 7 becomes 02 01 00 00 07 00. The
// page goes through uint32_t so that a negative number shifts cleanly and GetRecord gets it back
// unchanged.
void PutRecord(uint8_t* Bytes, const TVldPageItemID& Record) {
  const auto Page = static_cast<uint32_t>(Record.PageNo);
  for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<uint8_t>(Page >> (8 * i));
  Bytes[4] = static_cast<uint8_t>(Record.ItemNo);
  Bytes[5] = static_cast<uint8_t>(Record.ItemNo >> 8);
}

TVldPageItemID GetRecord(const uint8_t* Bytes) {
  uint32_t Page = 0;
  for (int i = 0; i < 4; ++i) Page |= static_cast<uint32_t>(Bytes[i]) << (8 * i);
  TVldPageItemID Record;
  Record.PageNo = static_cast<int32_t>(Page);
  Record.ItemNo = static_cast<uint16_t>(Bytes[4] | (Bytes[5] << 8));
  return Record;
}

}  // namespace

// A is as strong as B when it conflicts with everything B conflicts with. Equal types pass too, so
// a caller that wants a different lock has to exclude the same type itself, as StrongerLockExists
// does.
bool IsLockStronger(TVldLockType A, TVldLockType B) {
  for (int32_t t = 0; t < kLockTypeCount; ++t)
    if (LocksCompatible[A][t] && !LocksCompatible[B][t]) return false;
  return true;
}

// --- TVldTableLocksFile -------------------------------------------------------

TVldTableLocksFile::TVldTableLocksFile(TVldLockFileHost& Host) : Host(Host) {}

TVldTableLocksFile::~TVldTableLocksFile() {
  try {
    CloseFile();
  } catch (...) {
    // Closing only drops the page list; nothing to report from a destructor.
  }
}

int32_t TVldTableLocksFile::CreateFile(int32_t Count) {
  CloseFile();
  if (Count <= 0)
    throw EVldException(err::LockSessionBeyondSlots,
                        "Cannot set table lock. Try to repair database or to increase number of allowed connections");
  auto NewFile = Host.NewLockBytesFile();
  // Twelve bytes per session: 10 sessions take 120 bytes. The file stays in a local until it is
  // created, so a failure here leaves this object closed.
  const int32_t Start = NewFile->CreateFile(12 * Count);
  File = std::move(NewFile);
  SessionCount = Count;
  return Start;
}

void TVldTableLocksFile::OpenFile(int32_t StartPageNo) {
  CloseFile();
  auto NewFile = Host.NewLockBytesFile();
  NewFile->OpenFile(StartPageNo);
  const int32_t Size = NewFile->GetSize();
  // Every byte position below is derived from N; a size that yields no slot
  // can only come from a damaged file.
  if (Size < 12) {
    NewFile->CloseFile();
    throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
  }
  File = std::move(NewFile);
  // The session count is not stored but derived from the size: 120 bytes give 10 sessions. The row
  // offsets depend on it, so every user of the file computes the same positions.
  SessionCount = Size / 12;
}

void TVldTableLocksFile::CloseFile() {
  if (!File) return;
  // Moved out first, so that this object already counts as closed if the call below throws.
  auto Closing = std::move(File);
  SessionCount = 0;
  Closing->CloseFile();
}

void TVldTableLocksFile::DeleteFile() {
  if (!File) return;
  auto Deleting = std::move(File);
  SessionCount = 0;
  Deleting->DeleteFile(Deleting->GetStartPageNo());
}

// This page number also identifies the table in the lock lists, which is how the manager can
// reopen a lock file from a list entry alone.
int32_t TVldTableLocksFile::GetStartPageNo() const {
  if (!File) RaiseNilPointer(err::LocksFileNil);
  return File->GetStartPageNo();
}

// Code tells the caller's operation apart in the error raised for a file that is not open.
TVldLockBytesFile& TVldTableLocksFile::Opened(int32_t Code) {
  if (!File) RaiseNilPointer(Code);
  return *File;
}

void TVldTableLocksFile::CheckSession(int32_t Session) const {
  // A negative number would address another lock type's row.
  if (Session < 0 || Session >= SessionCount)
    throw EVldException(err::LockSessionBeyondSlots,
                        "Cannot set table lock. Try to repair database or to increase number of allowed connections");
}

bool TVldTableLocksFile::LockTable(int32_t Session, TVldLockType LockType) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilLockTable);
  CheckSession(Session);
  // X has no byte in the file; the manager expresses it by keeping the file lock. False here means
  // that nothing was locked, so callers must not pass X expecting success.
  if (LockType == ltX) return false;
  return F.LockByte(GetTableLockByteNo(Session, LockType));
}

bool TVldTableLocksFile::UnlockTable(int32_t Session, TVldLockType LockType) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilUnlockTable);
  CheckSession(Session);
  if (LockType == ltX) return false;
  return F.UnlockByte(GetTableLockByteNo(Session, LockType));
}

bool TVldTableLocksFile::IsTableLockedByAnyOtherSession(int32_t Session, TVldLockType LockType) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilTableLockedByOther);
  CheckSession(Session);
  if (LockType == ltX) return false;
  // Tests the row on both sides of the session's own byte, which must not count against it. With
  // 10 sessions, session 3 and lock type 2, the row starts at 20: bytes 20 to 22 are tested, 23 is
  // skipped, then 24 to 29. The first or last session has only one side.
  const int32_t Row = static_cast<int32_t>(LockType) * SessionCount;
  if (Session > 0 && F.IsRegionLocked(Row, Session)) return true;
  const int32_t After = SessionCount - Session - 1;
  return After > 0 && F.IsRegionLocked(Row + Session + 1, After);
}

// Needs the file lock, or the answer may be outdated before the caller acts on it. Another
// session's X is not found here, since X has no byte; it shows earlier, when the caller fails to
// get the file lock.
bool TVldTableLocksFile::IsTableLockAllowed(int32_t Session, TVldLockType LockType, bool Flag) {
  for (int32_t i = 0; i < kLockTypeCount; ++i) {
    const auto Held = static_cast<TVldLockType>(i);
    if (LocksCompatible[Held][LockType]) continue;
    // With the flag a session may turn its SIRW into XIRW next to other
    // sessions' SIRW locks (the commit of a transaction that read and wrote).
    if (Flag && LockType == ltXIRW && Held == ltSIRW) continue;
    if (IsTableLockedByAnyOtherSession(Session, Held)) return false;
  }
  return true;
}

// A session has one record slot per table, so a second record would overwrite the first. The
// caller holds the file lock, otherwise another session could see the byte locked while the slot
// still names an older record.
bool TVldTableLocksFile::LockRecord(int32_t Session, const TVldPageItemID& Record) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilLockRecord);
  CheckSession(Session);
  if (!F.LockByte(GetRecordLockByteNo(Session))) return false;
  uint8_t Bytes[6];
  PutRecord(Bytes, Record);
  try {
    F.WriteBuffer(Bytes, 6, GetRecordLockRecordIDByteNo(Session));
  } catch (...) {
    // Without its record the byte would lock nothing anybody can see.
    F.UnlockByte(GetRecordLockByteNo(Session));
    throw;
  }
  return true;
}

// The record is not needed: the session number alone determines the slot. Its six bytes stay
// behind, but are ignored while the lock byte is free.
bool TVldTableLocksFile::UnlockRecord(int32_t Session, const TVldPageItemID&) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilUnlockRecord);
  CheckSession(Session);
  return F.UnlockByte(GetRecordLockByteNo(Session));
}

bool TVldTableLocksFile::IsRecordLockedByAnyOtherSession(int32_t Session, const TVldPageItemID& Record) {
  TVldLockBytesFile& F = Opened(err::LocksFileNilRecordLockedByOther);
  CheckSession(Session);
  const int32_t Row = GetRecordLockByteNo(0);
  // Two region tests at most settle the case where no other session has a record lock; only after
  // a hit are the slots read one by one and their records compared.
  const bool Before = Session > 0 && F.IsRegionLocked(Row, Session);
  const int32_t After = SessionCount - Session - 1;
  if (!Before && !(After > 0 && F.IsRegionLocked(Row + Session + 1, After))) return false;
  for (int32_t s = 0; s < SessionCount; ++s) {
    if (s == Session || !F.IsByteLocked(GetRecordLockByteNo(s))) continue;
    uint8_t Bytes[6];
    F.ReadBuffer(Bytes, 6, GetRecordLockRecordIDByteNo(s));
    if (GetRecord(Bytes) == Record) return true;
  }
  return false;
}

bool TVldTableLocksFile::LockFile() { return Opened(err::LocksFileNil).LockFile(); }

bool TVldTableLocksFile::UnlockFile() { return Opened(err::LocksFileNil).UnlockFile(); }

// --- TVldTableLockList ------------------------------------------------------------

bool TVldTableLockList::FindLock(TVldLockType LockType, int32_t Table, int32_t& Index) const {
  for (size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].LockType == LockType && Items[i].Table == Table) {
      Index = static_cast<int32_t>(i);
      return true;
    }
  }
  Index = -1;
  return false;
}

bool TVldTableLockList::FindLock(TVldLockType LockType, int32_t Table, bool Flag, int32_t& Index) const {
  for (size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].LockType == LockType && Items[i].Table == Table && Items[i].Flag == Flag) {
      Index = static_cast<int32_t>(i);
      return true;
    }
  }
  Index = -1;
  return false;
}

bool TVldTableLockList::LockExists(TVldLockType LockType, int32_t Table) const {
  int32_t Index;
  return FindLock(LockType, Table, Index);
}

bool TVldTableLockList::LockExists(TVldLockType LockType, int32_t Table, bool Flag) const {
  int32_t Index;
  return FindLock(LockType, Table, Flag, Index);
}

// Keeps one entry per lock type and table. On a repeat only Count rises; the Flag and Physical
// passed in are dropped in favour of those of the first lock.
void TVldTableLockList::AddLock(TVldLockType LockType, int32_t Table, bool Flag, bool Physical) {
  int32_t Index;
  if (FindLock(LockType, Table, Index)) {
    ++Items[static_cast<size_t>(Index)].Count;
    return;
  }
  TVldTableLock Entry;
  Entry.LockType = LockType;
  Entry.Table = Table;
  Entry.Count = 1;
  Entry.Physical = Physical;
  Entry.Flag = Flag;
  Items.push_back(Entry);
}

// Returns true only when the entry is gone and had been physical, that is, when the caller must
// now change the file. An entry with Count 2 drops to 1 and gives false, unless RemoveAll is set.
bool TVldTableLockList::RemoveLock(TVldLockType LockType, int32_t Table, bool RemoveAll) {
  int32_t Index;
  if (!FindLock(LockType, Table, Index))
    throw EVldException(err::LockNotFound, "Cannot remove table lock. Lock not found");
  TVldTableLock& Entry = Items[static_cast<size_t>(Index)];
  --Entry.Count;
  if (Entry.Count > 0 && !RemoveAll) return false;
  const bool Physical = Entry.Physical;
  Items.erase(Items.begin() + Index);
  return Physical;
}

bool TVldTableLockList::StrongerLockExists(TVldLockType LockType, int32_t Table) const {
  for (const TVldTableLock& Entry : Items)
    if (Entry.Table == Table && Entry.LockType != LockType && IsLockStronger(Entry.LockType, LockType)) return true;
  return false;
}

// Picks the entries that the given lock may have been covering, so that they can be written to the
// file before it goes.
bool TVldTableLockList::IsWeakerNonPhysicalLock(int32_t Index, TVldLockType LockType) const {
  const TVldTableLock& Entry = GetItem(Index);
  return !Entry.Physical && IsLockStronger(LockType, Entry.LockType);
}

void TVldTableLockList::CheckEmpty() const {
  if (!Items.empty()) throw EVldException(20201, "Some table locks still exist");
}

// --- TVldDatabaseTableLockManager ---------------------------------------------

TVldDatabaseTableLockManager::TVldDatabaseTableLockManager(int32_t SessionCount, TVldLockFileHost& Host)
    : Lists(static_cast<size_t>(SessionCount > 0 ? SessionCount : 0)),
      Host(Host),
      RandomState(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) |
                  1u) {}

// The bounds check for all access to the lists. The constructor fixes their number, so the
// returned reference stays good across pauses, unlike indexes into a list.
TVldTableLockList& TVldDatabaseTableLockManager::List(int32_t Session) {
  if (Session < 0 || Session >= static_cast<int32_t>(Lists.size()))
    throw EVldException(err::LockSessionBeyondSlots,
                        "Cannot set table lock. Try to repair database or to increase number of allowed connections");
  return Lists[static_cast<size_t>(Session)];
}

const TVldTableLockList& TVldDatabaseTableLockManager::GetLockList(int32_t Session) const {
  return const_cast<TVldDatabaseTableLockManager*>(this)->List(Session);
}

void TVldDatabaseTableLockManager::CheckNoLocks() const {
  for (const TVldTableLockList& Locks : Lists) Locks.CheckEmpty();
}

// A xorshift generator. Its state must never be zero, or it would stay zero; the constructor sets
// the lowest bit for that. The result lies in 0 .. Limit - 1, and a Limit of 0 gives 0 instead of
// a division by zero.
uint32_t TVldDatabaseTableLockManager::RandomBelow(uint32_t Limit) {
  if (Limit == 0) return 0;
  RandomState ^= RandomState << 13;
  RandomState ^= RandomState >> 7;
  RandomState ^= RandomState << 17;
  return static_cast<uint32_t>(RandomState % Limit);
}

// Lets other threads in while waiting, since one of them may hold the lock being waited for. With
// Inside the section belongs to the caller and stays held. Without it the lists may change
// meanwhile, so no index or entry reference may be kept across this call.
void TVldDatabaseTableLockManager::PauseOutside(bool Inside, uint32_t Milliseconds) {
  if (!Inside) Section.Leave();
  platform::Sleep(Milliseconds);
  if (!Inside) Section.Enter();
}

// A listed X that is not physical does not hold the file lock, so it does not count.
bool TVldDatabaseTableLockManager::HoldsX(const TVldTableLockList& Locks, int32_t Table) const {
  int32_t Index;
  return Locks.FindLock(ltX, Table, Index) && Locks.GetItem(Index).Physical;
}

// A session that holds X keeps the file lock already; taking it again would
// fail on its own handle and stall the session against itself.
bool TVldDatabaseTableLockManager::TakeFileLock(const TVldTableLockList& Locks, TVldTableLocksFile& File) {
  if (HoldsX(Locks, File.GetStartPageNo())) return true;
  return File.LockFile();
}

void TVldDatabaseTableLockManager::ReleaseFileLock(const TVldTableLockList& Locks, TVldTableLocksFile& File) {
  if (HoldsX(Locks, File.GetStartPageNo())) return;
  File.UnlockFile();
}

// Tries the cheap ways first: repeat a listed lock, then lean on a stronger one, and only then go
// to the file. False means that it was not granted within Tries attempts, or that SIRW was already
// held. With Inside the caller must already hold Section.
bool TVldDatabaseTableLockManager::LockTable(int32_t Session, TVldLockType LockType, bool Flag, bool Inside,
                                             int32_t Pause, int32_t Tries, TVldTableLocksFile& File) {
  if (Host.GetExclusive()) return true;
  SectionScope Scope(Section, Inside);
  TVldTableLockList& Locks = List(Session);
  const int32_t Table = File.GetStartPageNo();

  int32_t Index;
  if (Locks.FindLock(LockType, Table, Index)) {
    // SIRW is not counted: a second request is refused, so callers check for it first, as
    // AddSIRWLocksToULocks does.
    if (LockType == ltSIRW) return false;
    ++Locks.GetItem(Index).Count;
    return true;
  }
  if (Locks.StrongerLockExists(LockType, Table)) {
    // Listed without touching the file, because the stronger lock already keeps out everyone this
    // one would.
    Locks.AddLock(LockType, Table, true, false);
    return true;
  }

  // The wait varies between half and nearly the full Pause: 100 gives 50 to 99 ms. The random part
  // keeps sessions that collided from retrying in step.
  const uint32_t Half = Pause > 0 ? static_cast<uint32_t>(Pause) / 2 : 0;
  for (int32_t Attempt = 0; Attempt < Tries; ++Attempt) {
    if (File.LockFile()) {
      bool Granted = false;
      try {
        // Test and set both happen under the file lock, so two sessions cannot both find the table
        // free and take conflicting locks.
        if (File.IsTableLockAllowed(Session, LockType, Flag)) {
          if (LockType != ltX && !File.LockTable(Session, LockType))
            throw EVldException(err::CannotSetTableLock, "Cannot set table lock");
          Granted = true;
        }
      } catch (...) {
        File.UnlockFile();
        throw;
      }
      // X is the file lock itself: it stays held for as long as X lasts.
      if (!(Granted && LockType == ltX)) File.UnlockFile();
      if (Granted) {
        Locks.AddLock(LockType, Table, Flag, true);
        return true;
      }
    }
    if (Attempt + 1 < Tries) PauseOutside(Inside, Half + RandomBelow(Half));
  }
  return false;
}

// Called with the entry of LockType already off the list but its lock still in force in the file.
// Writes the entries it covered to the file, so that no moment arises in which other sessions see
// the table without them. True when there was nothing to write; false when some lock could not be
// written.
bool TVldDatabaseTableLockManager::SetPhysicalLockForWeakerLocks(int32_t Session, TVldLockType LockType,
                                                                 TVldTableLocksFile& File) {
  TVldTableLockList& Locks = List(Session);
  const int32_t Table = File.GetStartPageNo();
  bool Any = false;
  for (int32_t i = 0; i < Locks.GetCount(); ++i)
    if (Locks.GetItem(i).Table == Table && Locks.IsWeakerNonPhysicalLock(i, LockType)) Any = true;
  if (!Any) return true;

  // When X is being released, the session still has the file lock, and its entry is gone from the
  // list, so HoldsX could not tell. Taking it again would fail on its own handle.
  if (LockType != ltX) {
    bool Taken = false;
    for (int32_t Attempt = 0; Attempt < ReleaseTries && !Taken; ++Attempt) {
      Taken = TakeFileLock(Locks, File);
      if (!Taken && Attempt + 1 < ReleaseTries) PauseOutside(false, ReleasePause);
    }
    if (!Taken) return false;
  }
  bool Result = true;
  try {
    for (int32_t i = 0; i < Locks.GetCount(); ++i) {
      TVldTableLock& Entry = Locks.GetItem(i);
      if (Entry.Table != Table || !Locks.IsWeakerNonPhysicalLock(i, LockType)) continue;
      // A record lock goes to the file with its record, or other sessions
      // would compare against whatever record the slot held before.
      const bool Locked = Entry.LockType == ltU ? File.LockRecord(Session, Entry.Record)
                                                : File.LockTable(Session, Entry.LockType);
      if (Locked)
        Locks.SetPhysicalLock(i);
      else
        Result = false;
    }
  } catch (...) {
    if (LockType != ltX) ReleaseFileLock(Locks, File);
    throw;
  }
  if (LockType != ltX) ReleaseFileLock(Locks, File);
  return Result;
}

// The entry leaves the list first, the weaker locks are made physical next, and the file is
// released last. If that fails, the entry is put back and the result is false or the exception
// passes on. Without OnlyIfHeld a lock that is not listed raises an error.
bool TVldDatabaseTableLockManager::UnlockTable(int32_t Session, TVldLockType LockType, bool RemoveAll,
                                               bool OnlyIfHeld, TVldTableLocksFile& File) {
  if (Host.GetExclusive()) return true;
  SectionScope Scope(Section, false);
  TVldTableLockList& Locks = List(Session);
  const int32_t Table = File.GetStartPageNo();

  int32_t Index;
  const bool Held = Locks.FindLock(LockType, Table, Index);
  if (OnlyIfHeld && !Held) return true;
  // A copy, because RemoveLock erases the entry and Restore needs its Flag and Record.
  const TVldTableLock Saved = Held ? Locks.GetItem(Index) : TVldTableLock{};
  // Nothing to do in the file if the lock is still counted or was only listed.
  if (!Locks.RemoveLock(LockType, Table, RemoveAll)) return true;

  auto Restore = [&] {
    Locks.AddLock(LockType, Table, Saved.Flag, true);
    int32_t Again;
    if (Locks.FindLock(LockType, Table, Again)) Locks.GetItem(Again).Record = Saved.Record;
  };

  bool Released = false;
  try {
    if (SetPhysicalLockForWeakerLocks(Session, LockType, File)) {
      for (int32_t Attempt = 0; Attempt < ReleaseTries && !Released; ++Attempt) {
        if (LockType == ltX) {
          // Giving up the file lock is the whole release of X.
          Released = File.UnlockFile();
        } else if (TakeFileLock(Locks, File)) {
          const bool Unlocked = File.UnlockTable(Session, LockType);
          ReleaseFileLock(Locks, File);
          if (!Unlocked) throw EVldException(err::CannotUnlockTable, "Cannot unlock table");
          Released = true;
        }
        if (!Released && Attempt + 1 < ReleaseTries) PauseOutside(false, ReleasePause);
      }
    }
  } catch (...) {
    Restore();
    throw;
  }
  if (!Released) Restore();
  return Released;
}

// Takes the session's single U lock on the table. Returns false if it already has one, if another
// session holds the same record, or if the attempts or the time run out.
bool TVldDatabaseTableLockManager::LockRecord(int32_t Session, TVldTableLocksFile& File, int32_t Pause,
                                              int32_t Tries, const TVldPageItemID& Record) {
  // Read before entering the section, so that time spent waiting for it counts against the budget.
  const uint32_t Start = platform::GetTickCount();
  SectionScope Scope(Section, false);
  TVldTableLockList& Locks = List(Session);
  const int32_t Table = File.GetStartPageNo();

  auto Remember = [&](bool Physical) {
    Locks.AddLock(ltU, Table, false, Physical);
    int32_t Index;
    if (Locks.FindLock(ltU, Table, Index)) Locks.GetItem(Index).Record = Record;
  };

  if (Locks.LockExists(ltU, Table)) return false;
  // Either lock makes a file entry needless. Only XIRW with Flag false counts, as one taken with
  // the flag may stand beside other sessions' SIRW locks. The record is still remembered, for the
  // day the covering lock goes first.
  if (Locks.LockExists(ltX, Table) || Locks.LockExists(ltXIRW, Table, false)) {
    Remember(false);
    return true;
  }
  // Pause 100 and Tries 5 allow 500 ms in all, however long the single attempts take.
  const uint32_t Budget = static_cast<uint32_t>(Pause > 0 ? Pause : 0) * static_cast<uint32_t>(Tries > 0 ? Tries : 0);
  for (int32_t Attempt = 0; Attempt < Tries; ++Attempt) {
    if (File.LockFile()) {
      bool Locked = false;
      try {
        if (!File.IsRecordLockedByAnyOtherSession(Session, Record)) {
          if (!File.LockRecord(Session, Record)) throw EVldException(err::CannotLockRecord, "Cannot lock record");
          Locked = true;
        }
      } catch (...) {
        File.UnlockFile();
        throw;
      }
      File.UnlockFile();
      if (Locked) {
        Remember(true);
        return true;
      }
    }
    // Checked before the pause to spare a useless sleep, and again after it so that no attempt
    // starts past the budget.
    if (Attempt + 1 >= Tries || platform::TicksElapsed(Start, platform::GetTickCount(), Budget)) break;
    PauseOutside(false, static_cast<uint32_t>(Pause > 0 ? Pause : 0));
    if (platform::TicksElapsed(Start, platform::GetTickCount(), Budget)) break;
  }
  return false;
}

// False if the session has no U lock on the table or the file lock could not be had. A lock that
// was only listed is dropped without touching the file.
bool TVldDatabaseTableLockManager::UnlockRecord(int32_t Session, TVldTableLocksFile& File,
                                                const TVldPageItemID& Record) {
  SectionScope Scope(Section, false);
  TVldTableLockList& Locks = List(Session);
  const int32_t Table = File.GetStartPageNo();

  int32_t Index;
  if (!Locks.FindLock(ltU, Table, Index)) return false;
  // Copied before the removal, so that Restore can put the record back along with the entry.
  const TVldTableLock Saved = Locks.GetItem(Index);
  if (!Locks.RemoveLock(ltU, Table, true)) return true;

  // The byte stays locked until this succeeds, so the entry stays too.
  auto Restore = [&] {
    Locks.AddLock(ltU, Table, Saved.Flag, true);
    int32_t Again;
    if (Locks.FindLock(ltU, Table, Again)) Locks.GetItem(Again).Record = Saved.Record;
  };
  for (int32_t Attempt = 0; Attempt < ReleaseTries; ++Attempt) {
    if (TakeFileLock(Locks, File)) {
      bool Unlocked = false;
      try {
        Unlocked = File.UnlockRecord(Session, Record);
      } catch (...) {
        ReleaseFileLock(Locks, File);
        Restore();
        throw;
      }
      ReleaseFileLock(Locks, File);
      if (!Unlocked) {
        Restore();
        throw EVldException(err::CannotUnlockRecord, "Cannot unlock record");
      }
      return true;
    }
    if (Attempt + 1 < ReleaseTries) PauseOutside(false, ReleasePause);
  }
  Restore();
  return false;
}

// Adds RW to the tables the session holds XIRW on, all or none: if one table fails, the RW locks
// are given back and the result is false.
bool TVldDatabaseTableLockManager::AddRWLocksBeforeCommit(int32_t Session) {
  SectionScope Scope(Section, false);
  TVldTableLockList& Locks = List(Session);
  if (Locks.GetCount() == 0) return true;

  // Collected first, because LockTable appends to the list being walked.
  std::vector<int32_t> Tables;
  for (int32_t i = 0; i < Locks.GetCount(); ++i) {
    const TVldTableLock& Entry = Locks.GetItem(i);
    if (Entry.LockType == ltXIRW && !Locks.StrongerLockExists(ltRW, Entry.Table)) Tables.push_back(Entry.Table);
  }
  TVldTableLocksFile File(Host);
  bool Ok = true;
  for (int32_t Table : Tables) {
    File.OpenFile(Table);
    // Inside is true as the section is held here; it stays held through the pauses too, so no
    // other thread changes the lists between two tables.
    if (!LockTable(Session, ltRW, true, true, CommitLockPause, CommitLockTries, File)) {
      Ok = false;
      break;
    }
  }
  if (Ok) return true;

  // Gathers the RW entries before UnlockTable erases from the list. Each is released once; any RW
  // that still stands afterwards raises 20234 rather than leaving a half-done commit unnoticed.
  std::vector<int32_t> Held;
  for (int32_t i = 0; i < Locks.GetCount(); ++i)
    if (Locks.GetItem(i).LockType == ltRW) Held.push_back(Locks.GetItem(i).Table);
  for (int32_t Table : Held) {
    File.OpenFile(Table);
    UnlockTable(Session, ltRW, false, true, File);
  }
  for (int32_t i = 0; i < Locks.GetCount(); ++i)
    if (Locks.GetItem(i).LockType == ltRW) throw EVldException(20234, "Some table locks still exist");
  return false;
}

// Gives each table with a U lock an SIRW as well. The caller must hold Section, since the list is
// read without entering it and LockTable is told so. On failure the SIRW locks added so far
// remain.
bool TVldDatabaseTableLockManager::AddSIRWLocksToULocks(int32_t Session) {
  TVldTableLockList& Locks = List(Session);
  std::vector<int32_t> Tables;
  for (int32_t i = 0; i < Locks.GetCount(); ++i) {
    const TVldTableLock& Entry = Locks.GetItem(i);
    // Tables that already have SIRW are left out, because LockTable would answer false and look
    // like a failure.
    if (Entry.LockType == ltU && !Locks.LockExists(ltSIRW, Entry.Table)) Tables.push_back(Entry.Table);
  }
  TVldTableLocksFile File(Host);
  for (int32_t Table : Tables) {
    File.OpenFile(Table);
    if (!LockTable(Session, ltSIRW, true, true, CommitLockPause, CommitLockTries, File)) return false;
  }
  return true;
}

// Ends a transaction's XIRW and RW locks while U locks and their SIRW stay. UnlockTable enters
// Section again from here, so the section must admit the thread that already holds it.
bool TVldDatabaseTableLockManager::ClearTransactionLocks(int32_t Session) {
  SectionScope Scope(Section, false);
  // Comes before any release: an SIRW covered by XIRW or RW is then written to the file by the
  // UnlockTable that drops the covering lock. If it fails, no transaction lock has been dropped.
  if (!AddSIRWLocksToULocks(Session)) return false;
  TVldTableLockList& Locks = List(Session);
  // Copies of the entries, since UnlockTable erases them from the list and shifts the rest.
  std::vector<TVldTableLock> Transaction;
  for (int32_t i = 0; i < Locks.GetCount(); ++i) {
    const TVldTableLock& Entry = Locks.GetItem(i);
    if (Entry.LockType == ltXIRW || Entry.LockType == ltRW) Transaction.push_back(Entry);
  }
  TVldTableLocksFile File(Host);
  bool Ok = true;
  // A failure does not stop the loop, so the other tables are still released; the result then is
  // false.
  for (const TVldTableLock& Entry : Transaction) {
    File.OpenFile(Entry.Table);
    if (!UnlockTable(Session, Entry.LockType, true, true, File)) Ok = false;
  }
  return Ok;
}

}  // namespace valdrin
