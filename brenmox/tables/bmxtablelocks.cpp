// The engine table's locks: read, write and exclusive table locks counted
// per table object and held in the lock file, kept after their last end
// until the table has been idle for 10 ms; record locks; change detection
// after other sessions wrote; flushing through the journal; commit and
// rollback of a transaction.

#include <algorithm>
#include <vector>

#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablejournal.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxtable {

namespace {
constexpr uint32_t kIdleMilliseconds = 10;
constexpr uint32_t kRecordLockPause = 4 * TBmxLockFile::WaitDelay;
constexpr uint32_t kDirectoryFlushInterval = 1000;
}  // namespace

namespace {

// Whether two files of a flush lie in one directory.
bool FlushFilesShareDirectory(std::string_view a, std::string_view b) {
  return platform::ExtractFilePath(a) == platform::ExtractFilePath(b);
}

}  // namespace

int16_t TBmxTable::FailWith(int16_t number, std::string_view detail) {
  Error(number, detail);
  return int16_t(-number);
}

int16_t TBmxTable::LockFileFailure(const EBmxEngine& e) { return EngineFailure(e); }

bool TBmxTable::InTransaction() const { return Services->GetIsolationLevel() != tilNone; }

uint32_t TBmxTable::TableLockWait() const {
  const std::optional<int32_t>& wait = Services->RecordLockWait;
  return wait ? uint32_t(std::max(*wait, 0)) : TBmxLockFile::DefaultTableLockWait;
}

// --- Table locks --------------------------------------------------------------------------------

int16_t TBmxTable::BeginRead(bool wait) {
  platform::CriticalSectionLock guard(LockingSection);
  bool changed = false;
  if (ReadCount == 0 && WriteCount == 0 && HeldLock == tltNone) {
    if (LockFile && !InLockFileEntry) {
      try {
        if (!LockFile->LockTable(HeldLock, tltRead, !wait, TableLockWait())) return FailWith(err::TableLocked, GetName());
      } catch (const EBmxEngine& e) {
        return LockFileFailure(e);
      }
      changed = IsNetUpdateNeeded();
    }
    HeldLock = tltRead;
  }
  ++ReadCount;
  if (changed) UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
  return 0;
}

int16_t TBmxTable::BeginWrite(bool wait) {
  if (PendingError != 0) {
    const int16_t pending = PendingError;
    PendingError = 0;
    return FailWith(pending, GetName());
  }
  if (BrokenError != 0) return FailWith(BrokenError, GetName());
  // A statement whose changes were taken back writes no more rows; the
  // end of its write lock reports it.
  if (TakenBackError != 0 && WriteCount > 0) return FailWith(TakenBackError, GetName());
  platform::CriticalSectionLock guard(LockingSection);
  bool changed = false;
  if (WriteCount == 0) {
    if (HeldLock != tltWrite) {
      if (LockFile && !InLockFileEntry) {
        DoUnlock();
        try {
          if (!LockFile->LockTable(HeldLock, tltWrite, !wait, TableLockWait())) return FailWith(err::TableLocked, GetName());
        } catch (const EBmxEngine& e) {
          return LockFileFailure(e);
        }
        changed = IsNetUpdateNeeded();
      }
      HeldLock = tltWrite;
      OthersLockedKnown = false;
    }
    if (changed) {
      UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
      changed = false;
    }
    const int16_t logged = CheckRedoLog();
    if (logged < 0) return logged;
  }
  ++WriteCount;
  if (changed) UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
  return 0;
}

int16_t TBmxTable::BeginExclusive() {
  platform::CriticalSectionLock guard(LockingSection);
  bool changed = false;
  // Work under the exclusive lock may write or remove files outside the
  // journal (an index made or dropped), which a journal put back later
  // would not know of. A statement that wrote steps early is refused the
  // lock until it ends: completing its steps with a flush would put the
  // part of it done so far into the files for good, and a crash before
  // its end would leave half of it there. Its notes, kept or not, do not
  // reach the files; only its journal takes it back after a crash.
  if (ExclusiveCount == 0 && JournalSegments.Count > 0) {
    if (NotingStatement) return FailWith(err::TableLocked, GetName());
    if (const int16_t flushed = JournaledFlush(RedoLog.get(), false, {}); flushed < 0) return flushed;
  }
  if (ExclusiveCount == 0) {
    if (LockFile && !InLockFileEntry) {
      try {
        if (!LockFile->LockExclusive()) return FailWith(err::TableLocked, GetName());
      } catch (const EBmxEngine& e) {
        return LockFileFailure(e);
      }
      changed = IsNetUpdateNeeded();
    }
    ReleaseAllowed = false;
    DoUnlock();
  }
  ++ExclusiveCount;
  if (changed) UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
  return 0;
}

bool TBmxTable::EarlyRelease(int32_t ends) {
  if (EarlyReleaseDrawn) {
    EarlyReleaseDrawn = false;
    return true;
  }
  // The early release lets sessions that wait for the lock in; without a
  // lock file nobody can be waiting.
  if (EarlyReleaseOdds == 0 || !LockFile) return false;
  RandomState = RandomState * 1103515245u + 12345u;
  return (RandomState >> 8) % EarlyReleaseOdds < uint32_t(std::max(ends, 1));
}

bool TBmxTable::OthersWait() {
  platform::CriticalSectionLock guard(LockingSection);
  return LockFile && !InLockFileEntry && LockFile->HasWaiters();
}

bool TBmxTable::ReleaseKeptLockForWaiters() {
  platform::CriticalSectionLock guard(LockingSection);
  // Only a lock held beyond what the counts still need can go; asking the
  // lock file first would cost a lone reader two calls on every draw.
  const TBmxTableLockType needed = WriteCount >= 1 ? tltWrite : ReadCount > 0 ? tltRead : tltNone;
  if (needed >= HeldLock) return false;
  // A session that waits marks itself in the lock file before its first
  // pause, in this process or another: giving the lock back to nobody
  // would only cost a release, a new grant and the records read ahead.
  if (!OthersWait()) return false;
  const TBmxTableLockType held = HeldLock;
  DoUnlock();
  if (HeldLock == held) return false;
  ++EarlyReleasePauses;
  return true;
}

void TBmxTable::ReleaseForWaiters() {
  platform::CriticalSectionLock guard(LockingSection);
  if (ReleaseKeptLockForWaiters()) platform::Sleep(TBmxLockFile::WaitDelay);
}

void TBmxTable::EndRead() {
  platform::CriticalSectionLock guard(LockingSection);
  if (ReadCount == 1 && WriteCount == 0 && LockFile && Services->GetIsolationLevel() == tilRepeatableRead)
    ++ReadCount;
  if (ReadCount > 0) --ReadCount;
  // Inside an outer read the read lock is still needed: only a write lock
  // held beyond it can go.
  if (EarlyRelease()) ReleaseForWaiters();
  // An end inside an outer read or write (every record and key read of a
  // search) needs no clock: the idle time that gives a counted lock back is
  // measured from the outer end, which reads it. Only a write lock held
  // beyond an outer read is given back while the read goes on; it stays
  // while such reads do, so the unlock pass dates their last use instead.
  if (ReadCount > 0 || WriteCount > 0) {
    if (WriteCount == 0 && HeldLock == tltWrite) UsedSinceLastUse = true;
    return;
  }
  UsedSinceLastUse = false;
  LastUse = platform::GetTickCount();
}

int16_t TBmxTable::EndWrite() {
  platform::CriticalSectionLock guard(LockingSection);
  if (WriteCount == 1 && LockFile) {
    const TBmxIsolationLevel level = Services->GetIsolationLevel();
    if (level == tilDirtyRead) {
      ++ReadCount;
    } else if (level == tilReadCommited || level == tilRepeatableRead) {
      ++WriteCount;
    }
  }
  if (WriteCount > 0) --WriteCount;
  // Appends under this lock left the record count in memory (AppendLocked):
  // it goes to the header when the lock's last end comes, before anybody
  // else may read the table.
  int16_t kept = 0;
  if (WriteCount == 0 && DataFile && DataFile->HasKeptSize() && DataFile->WriteKeptSize() < 0)
    kept = FailWith(err::WriteError, FileName);
  if (EarlyRelease()) {
    // A flush inside an outer write keeps the write lock: with nobody
    // waiting it only cuts the statement's changes in two and writes the
    // pages it touches again later (an update of rows spread over the
    // table drew it in about every other run). While a transaction has
    // its redo log it never flushes: it would move the statement's changes
    // so far into the log, which is only taken back whole, and a failing
    // statement could no longer take back its own rows. Nor do the writes
    // of a take-back (a statement's, a rollback's; they run outside the
    // isolation level with the integrity checks suspended): a rollback's
    // files are written once, by its last flush, which ends the log. The
    // waiter gains nothing from the flush there: the lock stays until the
    // statement ends, at a read committed or repeatable read level until
    // the transaction does, and the release at that end flushes and lets
    // the waiter in. Nor does a statement that notes its changes: what it
    // wrote so far would reach the files without the rest, and a crash
    // before its end would leave half of it there; its changes beyond the
    // bound go early, through a journal that takes them back whole.
    if (WriteCount > 0) {
      if (!InTransaction() && !RedoLog && !IntegrityChecksSuspended && !NotingStatement && OthersWait())
        Flush(false);
    } else {
      ReleaseForWaiters();
    }
  }
  // A statement's changes beyond the bound go to the files early; a
  // failure there took the statement back, which the end after the
  // statement's reports.
  if (WriteCount > 0 && NotingStatement) {
    if (const int16_t early = MaybeWriteEarly(1); early < 0) return early;
    // Once a step is written, the journal takes the statement back whole:
    // the rows after it are not noted, and those noted before are let go,
    // so that a statement over many rows holds no image of each.
    GiveUpStatementNotes(0);
  }
  if (TakenBackError != 0 && !NotingStatement) {
    const int16_t error = TakenBackError;
    TakenBackError = 0;
    PendingError = 0;
    kept = FailWith(error, GetName());
  }
  // An end inside an outer write (every row of a statement, every
  // statement of a transaction) needs no clock: the write lock cannot go
  // idle while it is counted, and the outermost end, which leaves the count
  // at 0, dates the last use from which the idle time is measured.
  if (WriteCount > 0) return kept;
  UsedSinceLastUse = false;
  LastUse = platform::GetTickCount();
  // A change outside a transaction is written out when its outermost write
  // ends, so that what a call reported as done survives the process; the
  // lock itself is still kept until the table has been idle. Inside a
  // transaction the commit writes; under the exclusive lock its end does;
  // a take-back (integrity checks suspended) writes once, at its end.
  if (WriteCount == 0 && !InTransaction() && !RedoLog && !IntegrityChecksSuspended && ExclusiveCount == 0 &&
      HeldLock == tltWrite) {
    const int16_t flushed = Flush(false);
    if (flushed < 0) {
      // Reported here, to the call whose change it was, not again at the
      // next write; the changes stay in the cache for the next flush (or,
      // after steps written early, were taken back).
      PendingError = 0;
      TakenBackError = 0;
      return flushed;
    }
  }
  return kept;
}

int16_t TBmxTable::EndExclusive() {
  platform::CriticalSectionLock guard(LockingSection);
  if (ExclusiveCount == 1) {
    Flush(false);
    if (LockFile && !InLockFileEntry) {
      try {
        LockFile->UnlockExclusive();
      } catch (const EBmxEngine&) {
      }
    }
    RestartUnlockThread();
  }
  if (ExclusiveCount > 0) --ExclusiveCount;
  return 0;
}

void TBmxTable::DoUnlock() {
  platform::CriticalSectionLock guard(LockingSection);
  // A write lock taken over from a crashed writer stays until its redo log
  // is taken back: until then its uncommitted rows are in the files.
  const TBmxTableLockType needed = WriteCount >= 1 || (LockFile && LockFile->GetTakeBackOwed()) ? tltWrite
                                   : ReadCount > 0                                              ? tltRead
                                                                                               : tltNone;
  if (HeldLock == tltWrite && needed != tltWrite) {
    // Changes that could not be written keep the write lock: given back,
    // another session could write over what this cache still has to write.
    if (Flush(false) < 0) return;
  }
  // Once the lock is gone another session may write: records read ahead
  // under it are not trusted from here on.
  if (needed == tltNone && HeldLock != tltNone) DropReadAhead();
  if (needed < HeldLock && LockFile && !InLockFileEntry) {
    // Giving back the write lock raises the table's change counter for the
    // other sessions. This object saw every change up to its own grant, so
    // its own writes are no change to it: without following the counter, its
    // next lock would reread every file as if another session had written.
    const bool current = LockFile->GetTableChangeCount() <= LastChangeCount;
    try {
      LockFile->UnlockTable(HeldLock, needed);
      if (HeldLock == tltWrite && current) LastChangeCount = LockFile->GetTableChangeCount();
    } catch (const EBmxEngine&) {
    }
  }
  HeldLock = needed;
}

void TBmxTable::CheckUnlock(uint32_t tickCount) {
  if (!ReleaseAllowed || HeldLock == tltNone) return;
  if (tickCount - LastUse < kIdleMilliseconds) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) platform::Sleep(TBmxLockFile::WaitDelay);
    if (LockingSection.TryEnter()) {
      if (UsedSinceLastUse) {
        UsedSinceLastUse = false;
        LastUse = tickCount;
      } else {
        DoUnlock();
      }
      LockingSection.Leave();
      return;
    }
  }
}

void TBmxTable::RestartUnlockThread() {
  LastUse = platform::GetTickCount();
  ReleaseAllowed = true;
}

// --- Change detection ----------------------------------------------------------------------------------

bool TBmxTable::IsNetUpdateNeeded() {
  if (!LockFile) return false;
  if (LockFile->GetTableChangeCount() > LastChangeCount) return true;
  return int32_t(LastIndexNo - GetFirstIndexNo() + 1) < LockFile->GetTableIndexCount();
}

int16_t TBmxTable::CheckUpdate() {
  if (!LockFile) return 0;
  platform::CriticalSectionLock guard(LockingSection);
  try {
    if (!LockFile->CheckUpdate() && LockFile->GetTableChangeCount() <= LastChangeCount) return 0;
  } catch (const EBmxEngine& e) {
    return LockFileFailure(e);
  }
  UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
  return 1;
}

bool TBmxTable::HasModifiedPages() {
  if (DataFile && DataFile->HasKeptSize()) return true;
  for (TBmxClientStorage* client : FlushStorages()) {
    if (!client || !client->IsOpen()) continue;
    TBmxPageManager& manager = *client->GetPageManager();
    manager.Acquire();
    bool modified = false;
    for (TBmxStoragePage* page = client->GetStorage()->GetModifiedHead(); page && !modified;
         page = page->NextModified)
      modified = page->GetState() > 0;
    manager.Release();
    if (modified) return true;
  }
  return false;
}

int16_t TBmxTable::UpdateTable(int64_t changeCount, int32_t, int16_t indexCount) {
  if (!GetActive() || Refreshing) return 0;
  Refreshing = true;
  const int16_t locked = BeginRead(true);
  if (locked < 0) {
    Refreshing = false;
    return locked;
  }
  // Rereading drops the cached pages, written or not. Changes of this
  // session still in the cache are written first, so that a refresh never
  // takes back what this session wrote; when they cannot be written the
  // cache stays as it is and the failure is reported. Only the holder of
  // the write lock can have such changes, and nobody else wrote since it
  // was granted; the file sizes this cache knows may be behind the files
  // otherwise, so only modified pages count here, never a size.
  if (HeldLock == tltWrite && HasModifiedPages()) {
    const int16_t flushed = Flush(false);
    if (flushed < 0) {
      Refreshing = false;
      EndRead();
      return flushed;
    }
  }
  const int32_t countBefore = GetRecordCount();
  DropReadAhead();
  DataFile->Invalidate();
  if (indexCount > int32_t(DataFile->IndexNames().size())) {
    DataFile->ReadIndexNames();
    CreateIndexes();
  }
  for (int16_t n = 0; n <= LastIndexNo; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index || !index->GetIsOpen()) continue;
    index->Update();
    if (index->GetBTree().GetStatus() != 0) Error(err::ReadFile, index->GetIndexName());
  }
  if (MemoFile && MemoFile->GetIsOpen()) MemoFile->Update();
  if (BlobFile && BlobFile->GetIsOpen()) BlobFile->Update();
  if (LockFile) {
    LastChangeCount = changeCount;
    std::vector<int32_t> formers;
    for (;;) {
      int32_t former = 0;
      int32_t deleted = 0;
      try {
        if (!LockFile->ReadRecordMove(former, deleted)) break;
      } catch (const EBmxEngine& e) {
        // A damaged move is skipped by the lock file; the listeners are
        // told that the relation changed in any case.
        Error(err::Unknown, platform::WideToAnsi(e.GetDescription()));
        continue;
      }
      if (former <= 0 || deleted <= 0) {
        Error(err::Unknown, GetName());
        continue;
      }
      NotifyRowDeleted(deleted, former);
      formers.push_back(former);
    }
    // Deleting the last record moves nothing and leaves no move behind:
    // what stood beyond the new end, and did not move, is gone.
    for (int32_t r = countBefore; r > GetRecordCount() && r > 0; --r)
      if (std::find(formers.begin(), formers.end(), r) == formers.end()) NotifyRowDeleted(r, 0);
  }
  NotifyRelationChanged();
  Refreshing = false;
  EndRead();
  return 0;
}

// --- Record locks ------------------------------------------------------------------------------------

int16_t TBmxTable::CheckEdit(int32_t recordNo, IRelationListener* listener) {
  for (IRelationListener* other : Listeners)
    if (other != listener && other->IsEditingRecord(recordNo)) return FailWith(err::RecordLocked, GetName());
  platform::CriticalSectionLock guard(LockingSection);
  if (LockFile && RecordLockCount == 0 && WriteCount > 0 && HeldLock == tltWrite && !OtherSessionLocked(recordNo)) {
    // Under this object's write lock no other session edits: one that asks
    // for a record lock finds the table locked and gives it back. A record
    // another session was editing before goes the way through the lock
    // file below. The edit holds the write lock until it ends: a count
    // more, which ends without the early release of a write lock's end
    // while the outer lock is still counted.
    ++WriteCount;
    EditUnderWrite = true;
  } else if (LockFile && RecordLockCount == 0) {
    // While another session's write lock keeps the edit out, this session
    // waits for the table as a blocking waiter does: marked in the lock file
    // (a session holding the lock beyond its needs gives it back at its
    // next early-release draw) and trying again after the same short
    // pause. A record another session edits is waited for unmarked, at the
    // longer pause: a lock given back would not end that edit. The mark
    // goes on every way out; a killed process's goes with its handle.
    struct TWaitMark {
      TBmxLockFile& File;
      ~TWaitMark() { File.UnmarkWaiting(); }
    } mark{*LockFile};
    const uint32_t start = platform::GetTickCount();
    for (;;) {
      bool granted = false;
      bool tableLocked = false;
      try {
        granted = LockFile->LockRecord(recordNo);
      } catch (const EBmxEngine& e) {
        return LockFileFailure(e);
      }
      if (granted) {
        // A session that holds the write lock may be editing this record as
        // its second one, which the lock file does not show: its edit ends
        // before this one may begin.
        if (BeginRead(false) < 0) {
          Services->ClearLastError();
          try {
            LockFile->UnlockRecord(recordNo);
          } catch (const EBmxEngine&) {
          }
          granted = false;
          tableLocked = true;
        } else {
          EndRead();
        }
      }
      if (granted) {
        LockFile->UnmarkWaiting();
        if (LockFile->GetTableChangeCount() > LastChangeCount)
          UpdateTable(LockFile->GetTableChangeCount(), 0, int16_t(LockFile->GetTableIndexCount()));
        break;
      }
      if (tableLocked)
        LockFile->MarkWaiting();
      else
        LockFile->UnmarkWaiting();
      const uint32_t wait = uint32_t(std::max(Services->RecordLockWait.value_or(0), 0));
      if (!platform::TicksElapsed(start, platform::GetTickCount(), wait)) {
        if (tableLocked)
          TBmxLockFile::Wait(TBmxLockFile::WaitDelay);
        else
          platform::Sleep(kRecordLockPause);
      }
      if (platform::TicksElapsed(start, platform::GetTickCount(), wait)) return FailWith(err::RecordLocked, GetName());
    }
    LockedRecord = recordNo;
  } else if (LockFile && EditedRecords.find(recordNo) == EditedRecords.end() && !EditWriteLock) {
    // The lock file holds one record lock per session and table. While a
    // second record is edited too, the write lock keeps other sessions
    // from changing either.
    if (BeginWrite(false) < 0) return FailWith(err::RecordLocked, GetName());
    EditWriteLock = true;
  }
  ++EditedRecords[recordNo];
  ++RecordLockCount;
  return 0;
}

int16_t TBmxTable::EndEdit(int32_t recordNo) {
  platform::CriticalSectionLock guard(LockingSection);
  if (RecordLockCount <= 0) return 0;
  auto it = EditedRecords.find(recordNo);
  if (it == EditedRecords.end()) it = EditedRecords.begin();
  if (--it->second <= 0) EditedRecords.erase(it);
  --RecordLockCount;
  if (!LockFile) return 0;
  if (EditUnderWrite) {
    if (RecordLockCount == 0) {
      EditUnderWrite = false;
      if (WriteCount > 1)
        --WriteCount;
      else
        EndWrite();
    }
  } else try {
    if (RecordLockCount == 0) {
      LockFile->UnlockRecord(LockedRecord);
      LockedRecord = 0;
    } else if (EditedRecords.find(LockedRecord) == EditedRecords.end()) {
      const int32_t next = EditedRecords.begin()->first;
      LockFile->SwitchRecordLock(LockedRecord, next);
      LockedRecord = next;
    }
  } catch (const EBmxEngine&) {
  }
  if (EditWriteLock && EditedRecords.size() <= 1) {
    EditWriteLock = false;
    EndWrite();
  }
  return 0;
}

bool TBmxTable::OtherSessionLocked(int32_t recordNo) {
  if (!OthersLockedKnown) {
    TBmxTableUsage usage;
    try {
      LockFile->GetLockInfo(usage);
    } catch (const EBmxEngine&) {
      return true;
    }
    OthersLockedRecords.clear();
    for (std::size_t slot = 0; slot < usage.Sessions.size(); ++slot)
      if (int32_t(slot) != LockFile->GetSlot() && usage.Sessions[slot].LockedRecord != 0)
        OthersLockedRecords.push_back(usage.Sessions[slot].LockedRecord);
    OthersLockedKnown = true;
  }
  return std::find(OthersLockedRecords.begin(), OthersLockedRecords.end(), recordNo) != OthersLockedRecords.end();
}

int16_t TBmxTable::SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) {
  platform::CriticalSectionLock guard(LockingSection);
  // A moved record takes other sessions' locks with it: its new number
  // counts as locked too, as long as the old one does. The list stays
  // known, so that a statement that moves a record per row reads the
  // lock file once, not once per row.
  if (OthersLockedKnown && oldRecordNo != newRecordNo &&
      std::find(OthersLockedRecords.begin(), OthersLockedRecords.end(), oldRecordNo) != OthersLockedRecords.end() &&
      std::find(OthersLockedRecords.begin(), OthersLockedRecords.end(), newRecordNo) == OthersLockedRecords.end())
    OthersLockedRecords.push_back(newRecordNo);
  auto it = EditedRecords.find(oldRecordNo);
  if (it != EditedRecords.end()) {
    const int32_t count = it->second;
    EditedRecords.erase(it);
    EditedRecords[newRecordNo] += count;
  }
  if (LockFile && LockedRecord == oldRecordNo && RecordLockCount > 0) {
    try {
      LockFile->SwitchRecordLock(oldRecordNo, newRecordNo);
    } catch (const EBmxEngine& e) {
      return LockFileFailure(e);
    }
    LockedRecord = newRecordNo;
  }
  return 0;
}

// --- Flushing ----------------------------------------------------------------------------------------------

std::vector<TBmxClientStorage*> TBmxTable::FlushStorages() {
  std::vector<TBmxClientStorage*> storages;
  if (MemoFile && MemoFile->GetIsOpen()) storages.push_back(MemoFile->GetStorage());
  if (BlobFile && BlobFile->GetIsOpen()) storages.push_back(BlobFile->GetStorage());
  for (int16_t n = 0; n <= LastIndexNo; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (index && index->GetIsOpen() && !index->GetReadOnly()) storages.push_back(index->GetBTree().GetStorage());
  }
  for (auto& ft : FulltextIndexes)
    if (ft && ft->GetIsOpen()) ft->GetStorages(storages);
  if (DataFile && DataFile->GetIsOpen()) storages.push_back(DataFile->GetClientStorage());
  return storages;
}

int16_t TBmxTable::WritePendingActions() {
  if (PendingActions.empty()) return 0;
  if (!RedoLog) return 0;
  // Written in pieces of a bounded size, each in one append.
  constexpr std::size_t kPieceBytes = 1 << 20;
  std::vector<TBmxRedoLog::TAction> piece;
  std::size_t bytes = 0;
  try {
    for (const TPendingAction& a : PendingActions) {
      piece.push_back({a.Kind, a.Number, a.Kind == takInsert ? nullptr : a.Image,
                       a.Kind == takInsert ? nullptr : &a.GetBlobs()});
      bytes += a.ImageSize + 16;
      for (const TBmxBlobData& b : a.GetBlobs()) bytes += b.Content.size() + 2 * b.WideContent.size() + 9;
      if (bytes >= kPieceBytes) {
        RedoLog->LogActions(piece, true);
        piece.clear();
        bytes = 0;
      }
    }
    RedoLog->LogActions(piece, true);
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  }
  return 0;
}

int16_t TBmxTable::JournaledFlush(TBmxRedoLog* log, bool endsRollback, const std::function<bool()>& finish,
                                  int64_t logLength, bool logErasedNext) {
  // A statement that gave up its notes can be taken back by its journal
  // alone: until it ends, a flush (another session waiting, a refresh)
  // writes one more step and keeps the journal. Its write lock stays
  // while it is counted; were it ended before the statement, the flush
  // fails, which keeps the lock and the journal, rather than leave a
  // statement that can no longer be taken back.
  if (NotingStatement && StatementNotesGivenUp && JournalSegments.Count > 0 && !log && !endsRollback && !finish) {
    if (WriteCount <= 0) return FailWith(err::WriteFile, GetName());
    const int16_t result = FlushThroughJournal(nullptr, false, {}, -1, false, true);
    if (result < 0) TakeBackEarlyWrites(int16_t(-result));
    return result;
  }
  const bool segmented = JournalSegments.Count > 0;
  const int16_t result = FlushThroughJournal(log, endsRollback, finish, logLength, logErasedNext, false);
  // Pages written early are in the files already and no longer in the
  // cache: a flush that fails after them cannot keep its changes for
  // another try, and takes them back whole.
  if (result < 0 && segmented) TakeBackEarlyWrites(int16_t(-result));
  return result;
}

int16_t TBmxTable::FlushThroughJournal(TBmxRedoLog* log, bool endsRollback, const std::function<bool()>& finish,
                                       int64_t logLength, bool logErasedNext, bool early) {
  if (!GetActive()) return 0;
  // Keys an index holds back go into its pages before the pages are
  // listed: one that cannot fails the flush with nothing written.
  for (int16_t n = 0; n <= LastIndexNo; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (index && index->HasHeldKeys() && index->PutHeldKeys() < 0)
      return FailWith(err::InsertIndex, index->GetIndexName());
  }
  // The record count appends kept in memory is part of what the flush
  // writes, after the records; a step written early leaves it for the last.
  if (!early && DataFile && DataFile->WriteKeptSize() < 0) return FailWith(err::WriteError, FileName);
  if (!early)
    for (auto& ft : FulltextIndexes)
      if (ft && ft->GetIsOpen()) ft->PrepareFlush();
  const std::vector<TBmxClientStorage*> storages = early ? EarlyWriteStorages() : FlushStorages();
  const bool pending = !early && !endsRollback && !PendingActions.empty() && log;
  // The journal of steps written early goes with the last, changes or not.
  const bool segmented = early || JournalSegments.Count > 0;
  if (!TBmxFlushJournal::HasChanges(storages) && !pending && !endsRollback && (early || !segmented)) return 0;
  TMrvFileSystem* fs = DataFileSystem();
  if (!fs) return FailWith(err::WriteFile, GetName());
  // A scratch table's files are not read after a crash: its pages are
  // written as they are, unguarded and unforced. Inside a transaction its
  // log still goes with the journal, so that the two describe one state.
  if (ScratchTable && !log && !endsRollback && !early && !segmented) return FlushScratch(*fs, storages);
  const std::string journal = GetJournalFileName();
  const int64_t logSize = !log ? 0 : logLength >= 0 ? logLength : log->GetPosition();
  const TBmxFlushOrder order = FlushOrder(log);
  if (TBmxFlushJournal::Write(*fs, journal, storages, log ? log->GetFileName() : std::string(), logSize,
                              endsRollback ? TBmxFlushJournal::FlagEndsRollback : 0, order, &JournalSegments,
                              early) != 0)
    return FailWith(err::WriteFile, journal);
  // Closing the journal may have committed it (a container commits then):
  // a journal whose commit failed guards nothing, and no page is written.
  if (fs->TakeCloseFailure() != 0) {
    if (!segmented) fs->DeleteFile(journal);
    return FailWith(err::WriteFile, journal);
  }
  // The pages the flush writes, so that a flush that fails can give them
  // their unwritten state back. They are held until then: once written they
  // are clean, and another session making room in the shared cache could
  // drop them, and their changes with them, before a failure is known.
  struct TDirtyPage {
    TBmxPageManager* Manager;
    TBmxStoragePage* Page;
    int32_t Client;
  };
  std::vector<TDirtyPage> dirty;
  struct THeldPages {
    std::vector<TDirtyPage>& Pages;
    ~THeldPages() {
      for (std::size_t i = 0; i < Pages.size();) {
        TBmxPageManager* manager = Pages[i].Manager;
        manager->Acquire();
        for (; i < Pages.size() && Pages[i].Manager == manager; ++i) Pages[i].Page->Unlock();
        manager->Release();
      }
    }
  } held{dirty};
  // With secure flush, the files the flush changes (pages written or size
  // changed), each with its size before: only those are forced.
  std::vector<std::pair<TBmxStorage*, int64_t>> changed;
  for (TBmxClientStorage* client : storages) {
    TBmxPageManager* manager = client->GetPageManager();
    manager->Acquire();
    const bool modified = client->GetStorage()->GetModifiedHead() != nullptr;
    for (TBmxStoragePage* page = client->GetStorage()->GetModifiedHead(); page; page = page->NextModified)
      if (page->GetState() > 0) {
        dirty.push_back({manager, page, page->GetState()});
        page->Lock();
      }
    manager->Release();
    TBmxStorage* s = client->IsOpen() ? client->GetStorage() : nullptr;
    if (order.GetForces() && s && !s->ReadOnly) {
      int64_t size = -1;
      try {
        size = modified ? -1 : s->FileSystem->GetFileSize(s->FileHandle);
      } catch (const platform::Exception&) {
      }
      changed.emplace_back(s, size);
    }
  }
  int16_t result = pending ? WritePendingActions() : int16_t(0);
  if (result >= 0) {
    try {
      for (TBmxClientStorage* storage : storages) {
        if (early) {
          storage->WriteChanges();
        } else {
          storage->Flush();
        }
      }
    } catch (const platform::Exception&) {
      result = FailWith(err::WriteFile, GetName());
    }
  }
  // The pages, and the log's entries that describe them, are on the disk
  // before the journal or the log that guards them goes. A file whose pages
  // were not written and whose size stayed has nothing to force.
  for (const auto& c : changed) {
    if (result < 0) break;
    TBmxStorage* s = c.first;
    if (c.second >= 0) {
      int64_t size = -2;
      try {
        size = s->FileSystem->GetFileSize(s->FileHandle);
      } catch (const platform::Exception&) {
      }
      if (size == c.second) continue;
    }
    if (!order.Written(*s->FileSystem, s->FileHandle)) result = FailWith(err::WriteFile, platform::WideToAnsi(s->Name));
  }
  // The journal's directory was forced once it was written: a log beside
  // it has its name on the disk since.
  if (result >= 0 && log && log->IsOpen() &&
      !log->ForceAppends(order.GetForces() && FlushFilesShareDirectory(journal, log->GetFileName())))
    result = FailWith(err::WriteFile, log->GetFileName());
  if (result >= 0 && finish && !finish()) result = FailWith(err::WriteFile, log ? log->GetFileName() : GetName());
  // A step written early keeps its journal for the steps after it; the
  // caller takes everything back when one fails.
  if (early || (result < 0 && segmented)) return result;
  // A journal left behind whole would put the old bytes back at the next
  // opening. That of a rollback's last flush with a log is the exception:
  // with its log gone or emptied it tells that the flush completed.
  // Before the log's deletion, the commit that follows at once, the
  // journal's deletion need not be forced by itself when the log held
  // nothing before this flush: after a power loss either file alone takes
  // back the same, the whole transaction, and the log's forced deletion
  // forces the directory both lie in.
  const bool unforcedRemoval = logErasedNext && log && logSize <= TBmxRedoLog::HeaderSize &&
                               FlushFilesShareDirectory(journal, log->GetFileName());
  if (result >= 0 && !(unforcedRemoval && fs->DeleteFile(journal)) &&
      !TBmxFlushJournal::Remove(*fs, journal, order) && !(endsRollback && log))
    result = FailWith(err::WriteFile, journal);
  if (result >= 0 && fs->TakeCloseFailure() != 0) result = FailWith(err::WriteFile, journal);
  if (result < 0) {
    // The files may be written in part: they go back to the last flush
    // before anything else touches them, and the log to what described
    // it. The changes stay in the cache, unwritten, for another try.
    if (log) log->Close();
    const int16_t restored = TBmxFlushJournal::Recover(*fs, journal, storages);
    if (log) log->Open();
    for (const TDirtyPage& d : dirty) {
      d.Manager->Acquire();
      if (d.Page->GetState() == 0) {
        d.Manager->ModifyPage(d.Page);
        d.Page->SetState(d.Client);
      }
      d.Manager->Release();
    }
    if (restored < 0) BrokenError = err::WriteFile;
    return result;
  }
  if (pending) ClearPendingActions();
  if (NotingStatement) StatementFilesClean = false;
  JournalSegments = {};
  // What a statement changed before this flush is in the files now: taking
  // the statement back by dropping its cached changes would keep that part,
  // so it writes nothing early from here on.
  EarlyWritesAllowed = false;
  return 0;
}

int16_t TBmxTable::FlushScratch(TMrvFileSystem& fs, const std::vector<TBmxClientStorage*>& storages) {
  // A page whose write fails stays changed in the cache, as do those not
  // yet written: the cache still shows the whole table, and a later flush
  // tries them again.
  try {
    for (TBmxClientStorage* storage : storages) storage->Flush();
  } catch (const platform::Exception&) {
    return FailWith(err::WriteFile, GetName());
  }
  if (fs.TakeCloseFailure() != 0) return FailWith(err::WriteFile, GetName());
  if (NotingStatement) StatementFilesClean = false;
  EarlyWritesAllowed = false;
  return 0;
}

std::vector<TBmxClientStorage*> TBmxTable::EarlyWriteStorages() {
  // A temporary index may be removed before the flush: its pages wait for
  // it, so that no journal names a file gone meanwhile.
  std::vector<TBmxClientStorage*> storages;
  if (DataFile && DataFile->GetIsOpen()) storages.push_back(DataFile->GetClientStorage());
  for (int16_t n = 0; n <= LastIndexNo; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (index && index->GetIsOpen() && !index->GetReadOnly() && GetIndexKind(index->GetIndexName()) != tikTemporary)
      storages.push_back(index->GetBTree().GetStorage());
  }
  return storages;
}

int64_t TBmxTable::EarlyWriteBound() {
  if (EarlyWriteBytes != 0) return std::max<int64_t>(EarlyWriteBytes, 0);
  // The cache limit: the changed pages a statement holds beyond it are
  // written, so that a statement over many rows holds no more memory than
  // the cache it was given. The pages it changes between two steps are
  // written once per step; random changes over a table far larger than the
  // cache touch some pages again after their step, which a larger bound
  // (SetEarlyWriteBound) writes less often.
  return PageManager ? PageManager->GetCacheLimit() : 0;
}

bool TBmxTable::MayWriteEarly(int32_t held) const {
  // Only between the statement's rows (or the steps of one that works on
  // many at once), never inside an operation another one runs. A row
  // edited under the write lock counts that lock once more until its edit
  // ends, which is no end of a write lock.
  return EarlyWritesAllowed && !ScratchTable && NotingStatement &&
         WriteCount == StatementWriteBase + held + (EditUnderWrite ? 1 : 0) && ExclusiveCount == 0 &&
         !InTransaction() && !RedoLog;
}

int16_t TBmxTable::MaybeWriteEarly(int32_t held, bool force) {
  if (!MayWriteEarly(held)) return 0;
  if (force) {
    const int16_t result = FlushThroughJournal(nullptr, false, {}, -1, false, true);
    if (result < 0) TakeBackEarlyWrites(int16_t(-result));
    return result;
  }
  // Rows are asked about one by one: after an answer below the bound the
  // next few are let pass.
  if (held == 1 && EarlyWriteSkip > 0) {
    --EarlyWriteSkip;
    return 0;
  }
  const int64_t bound = EarlyWriteBound();
  if (bound <= 0) return 0;
  // The whole cache within the bound holds no more than that of this
  // table's changes; only beyond it are they counted. Asked again after a
  // few rows, which change a few pages each.
  if (PageManager->GetCacheSize() <= bound) {
    EarlyWriteSkip = 16;
    return 0;
  }
  int64_t changed = 0;
  for (TBmxClientStorage* client : EarlyWriteStorages()) {
    TBmxPageManager& manager = *client->GetPageManager();
    manager.Acquire();
    for (TBmxStoragePage* page = client->GetStorage()->GetModifiedHead(); page; page = page->NextModified)
      if (page->GetState() > 0) changed += page->Size;
    manager.Release();
  }
  if (changed <= bound) {
    // The cache is full of other pages: counted again a while later.
    EarlyWriteSkip = 64;
    return 0;
  }
  const int16_t result = FlushThroughJournal(nullptr, false, {}, -1, false, true);
  if (result < 0) TakeBackEarlyWrites(int16_t(-result));
  return result;
}

void TBmxTable::TakeBackEarlyWrites(int16_t error) {
  // The journal puts back what every step wrote, the files are then as the
  // last flush left them, and the cache forgets what it holds of them: the
  // changes since (the statement's, as nothing was pending before it) are
  // gone.
  int16_t restored = 0;
  if (TMrvFileSystem* fs = DataFileSystem()) restored = TBmxFlushJournal::Recover(*fs, GetJournalFileName(), FlushStorages());
  JournalSegments = {};
  EarlyWritesAllowed = false;
  // Nothing of the statement is left: what it changes from here on is
  // noted again.
  StatementNotesGivenUp = false;
  ClearPendingActions();
  DiscardCachedChanges();
  ForgetCachedPages();
  if (restored < 0) BrokenError = err::WriteFile;
  if (error != 0) TakenBackError = error;
  NotifyRelationChanged();
}

TBmxFlushOrder TBmxTable::FlushOrder(const TBmxRedoLog* log) const {
  // A log taken back after a crash is forced as a repair is, whatever the
  // setting of the table that found it.
  return TBmxFlushOrder::Secure((Rights & RightSecureFlush) != 0 || (log && log->GetSecureFlush()));
}

int16_t TBmxTable::Flush(bool) {
  platform::CriticalSectionLock guard(LockingSection);
  if (JournaledFlush(RedoLog.get(), false, {}) < 0) {
    PendingError = err::WriteFile;
    return -err::WriteFile;
  }
  // Secure flush forced the files to the disk in the flush itself; closing
  // and reopening them adds nothing to that.
  if (FlushCounter >= kDirectoryFlushInterval) {
    try {
      if (DataFile && DataFile->GetIsOpen()) DataFile->UpdateDir();
      for (int16_t n = 0; n <= LastIndexNo; ++n)
        if (TBmxIndexFile* index = GetIndexFile(uint8_t(n)); index && index->GetIsOpen()) index->UpdateDir();
      for (auto& ft : FulltextIndexes)
        if (ft && ft->GetIsOpen()) ft->UpdateDir();
      if (BlobFile) BlobFile->UpdateDir();
      if (MemoFile) MemoFile->UpdateDir();
    } catch (const platform::Exception&) {
      // A file that cannot be opened again answers as a failed flush, not
      // as an exception through the caller.
      PendingError = err::WriteFile;
      return FailWith(err::WriteFile, GetName());
    }
    // Closing them may have committed a container's write phase.
    if (const int16_t failed = CloseFailure(StorageFileSystems()); failed < 0) {
      PendingError = err::WriteFile;
      return failed;
    }
    FlushCounter = 0;
  } else {
    ++FlushCounter;
  }
  PendingError = 0;
  return 0;
}

// --- Transactions --------------------------------------------------------------------------------------------

int16_t TBmxTable::CheckRedoLog() {
  if (!InTransaction() || RedoLog || !GetActive()) return 0;
  TMrvFileSystem* fs = DataFileSystem();
  if (!fs) return 0;
  const std::string base = GetRedoFileBaseName();
  // A log left by a session that is gone is taken back before a new one
  // is started over it: the write lock held now means nobody writes it.
  if (fs->FileExists(base + std::string(MultiUserExtensions(RelationTable).Redo))) {
    const int16_t undone = TakeBackLeftLog(*fs, base);
    if (undone < 0) return undone;
  }
  auto log = std::make_unique<TBmxRedoLog>(*fs, base, RelationTable, GetRecordSize());
  log->SetSecureFlush((Rights & RightSecureFlush) != 0);
  if (log->NewFile() != 0) return FailWith(err::WriteFile, log->GetFileName());
  RedoLog = std::move(log);
  UntakenStatement = false;
  return 0;
}

int16_t TBmxTable::CommitModifications() {
  platform::CriticalSectionLock guard(LockingSection);
  if (!RedoLog && PendingActions.empty()) return 0;
  // Everything the transaction changed is written before its log goes: a
  // crash before that point takes the transaction back.
  const int16_t flushed = JournaledFlush(RedoLog.get(), false, {}, -1, true);
  if (flushed < 0) return flushed;
  // The log's removal is the commit: a log left behind would take the
  // transaction back at the next take-over. When it can be neither deleted
  // nor emptied the commit fails, and the log stays open for the rollback.
  if (RedoLog && !RedoLog->Erase()) {
    const std::string name = RedoLog->GetFileName();
    if (RedoLog->Open() != 0) RedoLog.reset();
    return FailWith(err::WriteFile, name);
  }
  RedoLog.reset();
  return 0;
}

int16_t TBmxTable::UndoModifications() {
  platform::CriticalSectionLock guard(LockingSection);
  if (!RedoLog && PendingActions.empty()) return 0;
  const TBmxIsolationLevel level = Services->GetIsolationLevel();
  Services->SetIsolationLevel(tilNone);
  const int16_t result = RollBack(std::move(RedoLog), true);
  Services->SetIsolationLevel(level);
  return result;
}

TBmxTable::TChangeMark TBmxTable::MarkChanges() {
  platform::CriticalSectionLock guard(LockingSection);
  TChangeMark mark;
  if (!InTransaction() || !GetActive()) return mark;
  mark.Valid = true;
  mark.Pending = PendingActions.size();
  mark.RunEnd = PendingActions.empty() ? 0 : PendingActions.back().RunEnd;
  mark.RunOfAppends = !PendingActions.empty() && PendingActions.back().Kind == takInsert;
  mark.LogPosition = RedoLog ? RedoLog->GetPosition() : -1;
  mark.ImageBlocks = PendingImages.GetBlockCount();
  mark.ImageBytes = PendingImages.GetUsed();
  return mark;
}

int16_t TBmxTable::UndoChangesSince(const TChangeMark& mark) {
  platform::CriticalSectionLock guard(LockingSection);
  if (!mark.Valid || !InTransaction() || !GetActive()) return 0;
  if (!RedoLog) return PendingActions.size() == mark.Pending ? int16_t(1) : int16_t(0);
  const int64_t unwritten = mark.LogPosition >= 0 ? mark.LogPosition : int64_t(TBmxRedoLog::HeaderSize);
  if (RedoLog->GetPosition() != unwritten || PendingActions.size() < mark.Pending)
    return UndoLoggedChangesSince(mark, unwritten);
  const bool runGrew = mark.Pending > 0 && PendingActions[mark.Pending - 1].Kind == takInsert &&
                       PendingActions[mark.Pending - 1].RunEnd > mark.RunEnd;
  if (PendingActions.size() == mark.Pending && !runGrew) return 1;
  const TBmxIsolationLevel level = Services->GetIsolationLevel();
  Services->SetIsolationLevel(tilNone);
  IntegrityChecksSuspended = true;
  int16_t result = 0;
  for (std::size_t i = PendingActions.size(); i-- > mark.Pending && result >= 0;) {
    result = UndoPendingAction(PendingActions[i]);
  }
  // Appends that joined the run noted before the mark go from its old end.
  if (result >= 0 && runGrew) result = UndoAction(takInsert, mark.RunEnd + 1, {}, {});
  IntegrityChecksSuspended = false;
  Services->SetIsolationLevel(level);
  if (result < 0) return result;
  PendingActions.resize(mark.Pending);
  PendingImages.Truncate(mark.ImageBlocks, mark.ImageBytes);
  if (runGrew) PendingActions.back().RunEnd = mark.RunEnd;
  NotifyRelationChanged();
  return 1;
}

int16_t TBmxTable::UndoLoggedChangesSince(const TChangeMark& mark, int64_t unwritten) {
  // A flush since the mark (one a caller or a cursor asked for, the end
  // of an exclusive lock) wrote the changes noted before the mark and the
  // statement's so far into the log, which is only ever taken back whole.
  // The statement's changes go back all the same: those noted since that
  // flush unnoted, as without it; those in the log by changes the log
  // notes in turn, so that a rollback still finds every step to take
  // back, in order, and a commit keeps none of the statement.
  struct TLogged {
    TBmxTableActionKind Kind;
    int32_t Number;
    std::vector<uint8_t> Image;
    TBmxBlobDataList Blobs;
  };
  std::vector<TLogged> logged;  // newest first
  const int64_t end = RedoLog->GetPosition();
  bool readable = end > unwritten && RedoLog->IsOpen();
  if (readable) {
    try {
      while (RedoLog->GetPosition() > unwritten && RedoLog->ReadPriorAction())
        logged.push_back({RedoLog->GetActionKind(), RedoLog->GetActionNumber(),
                          RedoLog->GetActionKind() == takInsert ? std::vector<uint8_t>{} : RedoLog->GetRecordImage(),
                          RedoLog->GetBlobs()});
    } catch (const EBmxEngine& e) {
      EngineFailure(e);
      readable = false;
    }
    readable = readable && RedoLog->GetPosition() == unwritten && logged.size() >= mark.Pending;
    RedoLog->ResumeAt(end);
  }
  if (!readable) {
    UntakenStatement = true;
    return 0;
  }
  // The oldest entries past the mark are the changes noted before it.
  logged.resize(logged.size() - mark.Pending);
  const TBmxIsolationLevel level = Services->GetIsolationLevel();
  IntegrityChecksSuspended = true;
  Services->SetIsolationLevel(tilNone);
  int16_t result = 0;
  std::size_t left = PendingActions.size();
  for (; left > 0 && result >= 0; --left) result = UndoPendingAction(PendingActions[left - 1]);
  Services->SetIsolationLevel(level);
  // Those undone go; one whose undo failed stays for the rollback.
  if (result >= 0) {
    ClearPendingActions();
  } else {
    PendingActions.resize(left + 1);
  }
  for (std::size_t i = 0; i < logged.size() && result >= 0; ++i)
    result = UndoAction(logged[i].Kind, logged[i].Number, std::move(logged[i].Image), logged[i].Blobs);
  // Appends that joined the run noted before the mark go from its old end.
  if (result >= 0 && mark.RunOfAppends && GetRecordCount() > mark.RunEnd)
    result = UndoAction(takInsert, mark.RunEnd + 1, {}, {});
  IntegrityChecksSuspended = false;
  NotifyRelationChanged();
  if (result < 0) {
    UntakenStatement = true;
    return result;
  }
  return 1;
}

bool TBmxTable::BeginStatementChanges() {
  platform::CriticalSectionLock guard(LockingSection);
  if (InTransaction() || !GetActive() || RedoLog || !PendingActions.empty() || HasFulltextIndexes()) return false;
  for (int32_t c = 1; c <= GetColumnCount(); ++c)
    if (IsBlobColumn(c)) return false;
  NotingStatement = true;
  // Steps written early are taken back by dropping every cached change:
  // only a statement that starts with none (nothing else unwritten under
  // an outer write lock) may write them.
  // Inside a single-file database the journal is a file of the container,
  // which commits it as a whole when it closes: steps are not appended
  // there, and the statement's changes wait for its flush as before.
  StatementFilesClean = JournalSegments.Count == 0 && !HasModifiedPages();
  EarlyWritesAllowed = EarlyWriteBytes >= 0 && StatementFilesClean && RecordLockCount == 0 &&
                       !dynamic_cast<TMrvCompoundFileIntf*>(DataFileSystem());
  EarlyWriteSkip = 0;
  StatementWriteBase = WriteCount;
  StatementNotesGivenUp = false;
  return true;
}

int16_t TBmxTable::EndStatementChanges(bool keep) {
  platform::CriticalSectionLock guard(LockingSection);
  if (!NotingStatement) return 0;
  NotingStatement = false;
  EarlyWritesAllowed = false;
  if (JournalSegments.Count > 0) {
    // Written in part already: the journal takes it back whole, or the
    // rest is written now, so that its journal is gone when the statement
    // is (a failure takes it back and fails the end of its write lock).
    ClearPendingActions();
    if (keep && TakenBackError == 0) return JournaledFlush(RedoLog.get(), false, {});
    TakeBackEarlyWrites(0);
    return BrokenError != 0 ? FailWith(BrokenError, GetName()) : int16_t(0);
  }
  int16_t result = 0;
  if (!keep && !PendingActions.empty()) {
    IntegrityChecksSuspended = true;
    for (auto it = PendingActions.rbegin(); it != PendingActions.rend() && result >= 0; ++it)
      result = UndoPendingAction(*it);
    IntegrityChecksSuspended = false;
    if (result < 0) {
      // The cache holds part of the statement now. Where the files hold
      // nothing of it (nothing was unwritten when it began, nothing was
      // flushed since), dropping the cache finishes the take-back.
      // Otherwise nothing of this cache may reach the files, where it
      // would leave half a statement: it is dropped, and the table takes
      // no more writes until it is opened again.
      DiscardCachedChanges();
      ForgetCachedPages();
      if (StatementFilesClean) {
        Services->ClearLastError();
        result = 0;
      } else {
        BrokenError = int16_t(-result);
      }
    }
    NotifyRelationChanged();
  }
  ClearPendingActions();
  return result;
}

void TBmxTable::DiscardCachedChanges() {
  if (!GetActive()) return;
  DropReadAhead();
  DataFile->Undo();
  DataFile->Invalidate();
  if (MemoFile->GetIsOpen()) MemoFile->Undo();
  if (BlobFile->GetIsOpen()) BlobFile->Undo();
  for (int16_t n = 0; n <= LastIndexNo; ++n)
    if (TBmxIndexFile* index = GetIndexFile(uint8_t(n)); index && index->GetIsOpen()) index->Undo();
  for (auto& ft : FulltextIndexes)
    if (ft && ft->GetIsOpen()) ft->Undo();
}

int16_t TBmxTable::RollBack(std::unique_ptr<TBmxRedoLog> log, bool withPending) {
  UntakenStatement = false;
  IntegrityChecksSuspended = true;
  int16_t result = 0;
  if (withPending) {
    for (auto it = PendingActions.rbegin(); it != PendingActions.rend() && result >= 0; ++it)
      result = UndoPendingAction(*it);
  }
  ClearPendingActions();
  // The length the files go with until the rollback's last flush is done:
  // reading the log back moves its position to the header.
  const int64_t logEnd = log ? log->GetPosition() : 0;
  if (result >= 0 && log) {
    try {
      while (result >= 0 && log->ReadPriorAction())
        result = UndoAction(log->GetActionKind(), log->GetActionNumber(), log->GetRecordImage(), log->GetBlobs());
    } catch (const EBmxEngine& e) {
      result = EngineFailure(e);
    }
  }
  IntegrityChecksSuspended = false;
  if (result >= 0) {
    // The last flush of a rollback ends with the log deleted (or emptied);
    // its journal tells a later reader which of the two states the files
    // are in. A log that stays full would take the transaction back a
    // second time, over whatever is written after: the files then go back
    // to the state it describes, and the rollback fails.
    TBmxRedoLog* raw = log.get();
    result = JournaledFlush(raw, true, [raw] { return !raw || raw->Erase(); }, logEnd);
    if (result >= 0) {
      NotifyRelationChanged();
      return 0;
    }
  }
  // The log stays for the next try (the next opener's take-over), and the
  // files keep the state it describes. Until then nothing is written.
  DiscardCachedChanges();
  if (log) log->Close();
  BrokenError = int16_t(-result);
  NotifyRelationChanged();
  return result;
}

int16_t TBmxTable::UndoPendingAction(const TPendingAction& action) {
  return UndoAction(action.Kind, action.Number,
                    action.Image ? std::vector<uint8_t>(action.Image, action.Image + action.ImageSize)
                                 : std::vector<uint8_t>{},
                    action.GetBlobs());
}

const TBmxBlobDataList& TBmxTable::TPendingAction::GetBlobs() const {
  static const TBmxBlobDataList none;
  return Blobs ? *Blobs : none;
}

void TBmxTable::ClearPendingActions() {
  PendingActions.clear();
  PendingImages.Clear();
}

const uint8_t* TBmxTable::TImageStore::Add(std::span<const uint8_t> bytes, std::size_t size) {
  const std::size_t copied = std::min(bytes.size(), size);
  if (Blocks.empty() || Blocks.back().Size - Used < size) {
    if (size <= kBlockBytes && !Spares.empty()) {
      Blocks.push_back(std::move(Spares.back()));
      Spares.pop_back();
    } else {
      const std::size_t blockSize = std::max(kBlockBytes, size);
      Blocks.push_back({std::make_unique_for_overwrite<uint8_t[]>(blockSize), blockSize});
    }
    Used = 0;
  }
  uint8_t* image = Blocks.back().Bytes.get() + Used;
  std::copy_n(bytes.data(), copied, image);
  std::fill(image + copied, image + size, uint8_t(0));
  Used += size;
  return image;
}

const uint8_t* TBmxTable::TImageStore::Adopt(std::unique_ptr<uint8_t[]> bytes, std::size_t size) {
  const uint8_t* images = bytes.get();
  Blocks.push_back({std::move(bytes), size});
  // Full: the next image starts a block of its own.
  Used = size;
  return images;
}

void TBmxTable::TImageStore::Truncate(std::size_t blocks, std::size_t used) {
  // A point the store has not reached (it was emptied since) leaves it.
  if (blocks > Blocks.size() || (blocks == Blocks.size() && used > Used)) return;
  KeepSpares(blocks);
  Used = blocks == 0 ? 0 : used;
}

void TBmxTable::TImageStore::Clear() {
  KeepSpares(0);
  Used = 0;
}

void TBmxTable::TImageStore::KeepSpares(std::size_t from) {
  for (std::size_t b = from; b < Blocks.size() && Spares.size() < kSpareBlocks; ++b)
    if (Blocks[b].Size == kBlockBytes) Spares.push_back(std::move(Blocks[b]));
  Blocks.resize(std::min(from, Blocks.size()));
}

int16_t TBmxTable::UndoAction(TBmxTableActionKind kind, int32_t number, std::vector<uint8_t> image,
                              const TBmxBlobDataList& blobs) {
  TRecordBuffer scratch = Scratch();
  auto clearChains = [&](std::vector<uint8_t>& record, TConstRecordBuffer from) {
    for (int32_t c = 1; c <= GetColumnCount(); ++c) {
      if (!IsBlobColumn(c)) continue;
      int32_t block = 0;
      if (!from.empty()) GetBlockIdx(from, c, block);
      SetBlockIdx(record, c, block);
    }
  };
  if (image.size() < std::size_t(GetRecordSize())) image.resize(std::size_t(GetRecordSize()), 0);
  switch (kind) {
    case takInsert: {
      // Every record from the inserted number on goes: in the order the
      // log is read that is this one record, and a run of appends noted
      // once goes whole. A record no longer there was taken back already.
      for (int32_t r = GetRecordCount(); r >= number; --r) {
        const int16_t read = ReadRecord(r, scratch);
        if (read < 0) return read;
        const int16_t deleted = DeleteRecord(scratch, r);
        if (deleted < 0) return deleted;
      }
      return 0;
    }
    case takUpdate: {
      if (number < 1 || number > GetRecordCount()) return FailWith(err::RecordNotFound, GetName());
      const int16_t read = ReadRecord(number, scratch);
      if (read < 0) return read;
      // The old texts go into new chains of the current record.
      clearChains(image, scratch);
      TBmxBlobDataList texts = blobs;
      return ReplaceRecord(scratch, image, &texts, number);
    }
    case takDelete: {
      clearChains(image, {});
      TBmxBlobDataList texts = blobs;
      if (GetRecordCount() < number) {
        const int16_t appended = AppendRecord(image, &texts);
        return appended < 0 ? appended : int16_t(0);
      }
      // The deletion moved the last record into this number: it goes back
      // to the end with its own chains.
      const int16_t read = ReadRecord(number, scratch);
      if (read < 0) return read;
      std::vector<uint8_t> moved(scratch.begin(), scratch.end());
      const int16_t replaced = ReplaceRecord(moved, image, &texts, number);
      if (replaced < 0) return replaced;
      const int16_t appended = AppendRecord(moved, nullptr);
      return appended < 0 ? appended : int16_t(0);
    }
    default: return 0;
  }
}

}  // namespace brenmox::bmxtable
