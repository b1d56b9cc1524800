#pragma once
// Table and record locks between the sessions of one process and between
// processes.
//
// Every table has a locks file: a direct-access internal file of 12 x N bytes
// (N = session slots) whose bytes are byte-range lock targets shared by all
// processes. Byte t x N + s stands for lock type t (IS to U) held by session
// s; byte 5 x N + s doubles as session s's record-lock byte, and the six
// bytes at 6 x N + 6 x s hold the record that session has locked. X has no
// byte: it is the locks file's own file lock (byte 0 of its first page), kept
// for as long as X lasts. Every change of lock bytes happens under that file
// lock, so X also shuts everybody else out of the table.
//
// Within a process, TVldDatabaseTableLockManager keeps per session the list
// of locks it holds, with counts for repeated locks, and records locks that
// a stronger lock of the session already covers as "logical" entries that
// take no byte; they become physical when the covering lock goes.
//
// Lock order: the manager's critical section is taken after the database
// data's and the page manager's; it is left while a retry loop sleeps so
// that other sessions can release their locks. File locks are never waited
// for: every wait is a bounded retry loop on platform::GetClock().

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/threads.h"
#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

// The bytes of a direct-access internal file as the locks file uses them.
// Positions are stream positions (0 = first byte after the internal file
// header). The direct-access internal file implements this; tests put a
// plain file behind it.
class TVldLockBytesFile {
public:
  virtual ~TVldLockBytesFile() = default;

  // Creates a file of Size bytes for the engine's own session and answers its
  // first page number; the file is then open.
  virtual int32_t CreateFile(int32_t Size) = 0;
  virtual void OpenFile(int32_t StartPageNo) = 0;
  virtual void CloseFile() = 0;
  virtual void DeleteFile(int32_t StartPageNo) = 0;
  // -1 while closed.
  virtual int32_t GetStartPageNo() const = 0;
  virtual int32_t GetSize() = 0;
  virtual void ReadBuffer(void* Buffer, int32_t Count, int32_t Position) = 0;
  virtual void WriteBuffer(const void* Buffer, int32_t Count, int32_t Position) = 0;
  // The file lock. None of these wait; false when the byte is taken by
  // another handle or already by this one (locks are not re-entrant), and
  // false whenever the operating system refused, whatever the reason.
  virtual bool LockFile() = 0;
  virtual bool UnlockFile() = 0;
  virtual bool LockByte(int32_t Position) = 0;
  virtual bool UnlockByte(int32_t Position) = 0;
  virtual bool IsByteLocked(int32_t Position) = 0;
  virtual bool IsRegionLocked(int32_t Position, int32_t Count) = 0;
};

// What the locks live in: the database file the tables belong to. The disk
// page manager answers these.
class TVldLockFileHost {
public:
  virtual ~TVldLockFileHost() = default;
  // An exclusively opened database takes no table locks at all.
  virtual bool GetExclusive() const = 0;
  // A new, closed direct-access file of page type 7 ("TableLocks Page").
  virtual std::unique_ptr<TVldLockBytesFile> NewLockBytesFile() = 0;
};

// Whether every type compatible with A is also compatible with B.
bool IsLockStronger(TVldLockType A, TVldLockType B);

// --- TVldTableLocksFile -------------------------------------------------------

class TVldTableLocksFile {
public:
  explicit TVldTableLocksFile(TVldLockFileHost& Host);
  ~TVldTableLocksFile();
  TVldTableLocksFile(const TVldTableLocksFile&) = delete;
  TVldTableLocksFile& operator=(const TVldTableLocksFile&) = delete;

  // Creates the locks file of a new table for SessionCount slots and
  // answers its first page; the file stays open.
  int32_t CreateFile(int32_t SessionCount);
  // Opens the locks file of another table (closing the one open before).
  // A stored size that is not a positive multiple of 12 is a damaged file:
  // 20237 "Invalid database format".
  void OpenFile(int32_t StartPageNo);
  void CloseFile();
  void DeleteFile();
  bool GetIsOpened() const { return File != nullptr; }

  int32_t GetStartPageNo() const;
  int32_t GetSessionCount() const { return SessionCount; }

  int32_t GetTableLockByteNo(int32_t Session, TVldLockType LockType) const {
    return static_cast<int32_t>(LockType) * SessionCount + Session;
  }
  int32_t GetRecordLockByteNo(int32_t Session) const { return 5 * SessionCount + Session; }
  int32_t GetRecordLockRecordIDByteNo(int32_t Session) const { return 6 * SessionCount + 6 * Session; }

  bool LockTable(int32_t Session, TVldLockType LockType);
  bool UnlockTable(int32_t Session, TVldLockType LockType);
  bool IsTableLockedByAnyOtherSession(int32_t Session, TVldLockType LockType);
  bool IsTableLockAllowed(int32_t Session, TVldLockType LockType, bool Flag);
  bool LockRecord(int32_t Session, const TVldPageItemID& Record);
  bool UnlockRecord(int32_t Session, const TVldPageItemID& Record);
  bool IsRecordLockedByAnyOtherSession(int32_t Session, const TVldPageItemID& Record);
  bool LockFile();
  bool UnlockFile();

private:
  TVldLockBytesFile& Opened(int32_t Code);
  void CheckSession(int32_t Session) const;

  TVldLockFileHost& Host;
  std::unique_ptr<TVldLockBytesFile> File;
  int32_t SessionCount = 0;
};

// --- Lock lists -----------------------------------------------------------------

struct TVldTableLock {
  TVldLockType LockType = ltIS;
  int32_t Table = -1;  // first page of the table's locks file
  int32_t Count = 0;
  bool Physical = false;
  bool Flag = false;
  // The record of a U entry (a record lock); kept so that a record lock
  // covered by X can be written to the file when X goes.
  TVldPageItemID Record;
};

class TVldTableLockList {
public:
  bool FindLock(TVldLockType LockType, int32_t Table, int32_t& Index) const;
  bool FindLock(TVldLockType LockType, int32_t Table, bool Flag, int32_t& Index) const;
  bool LockExists(TVldLockType LockType, int32_t Table) const;
  bool LockExists(TVldLockType LockType, int32_t Table, bool Flag) const;
  void AddLock(TVldLockType LockType, int32_t Table, bool Flag, bool Physical);
  // Answers whether the entry that went was physical; false while the
  // entry stays. 20202 when there is no such entry.
  bool RemoveLock(TVldLockType LockType, int32_t Table, bool RemoveAll);
  // The session holds on Table an entry of another type at least as strong.
  bool StrongerLockExists(TVldLockType LockType, int32_t Table) const;
  void SetPhysicalLock(int32_t Index) { Items.at(static_cast<size_t>(Index)).Physical = true; }
  bool IsWeakerNonPhysicalLock(int32_t Index, TVldLockType LockType) const;
  // 20201 "Some table locks still exist" when entries are left; called
  // where the list is given up (a destructor must not throw).
  void CheckEmpty() const;

  int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  const TVldTableLock& GetItem(int32_t Index) const { return Items.at(static_cast<size_t>(Index)); }
  TVldTableLock& GetItem(int32_t Index) { return Items.at(static_cast<size_t>(Index)); }

private:
  std::vector<TVldTableLock> Items;
};

// --- TVldDatabaseTableLockManager ---------------------------------------------

class TVldDatabaseTableLockManager {
public:
  TVldDatabaseTableLockManager(int32_t SessionCount, TVldLockFileHost& Host);

  void Lock() { Section.Enter(); }
  void Unlock() { Section.Leave(); }

  // Conflicts are not errors: these answer false once their tries are
  // spent. Pause is in milliseconds. Inside: the caller holds the section.
  bool LockTable(int32_t Session, TVldLockType LockType, bool Flag, bool Inside, int32_t Pause,
                 int32_t Tries, TVldTableLocksFile& File);
  bool UnlockTable(int32_t Session, TVldLockType LockType, bool RemoveAll, bool OnlyIfHeld,
                   TVldTableLocksFile& File);
  bool LockRecord(int32_t Session, TVldTableLocksFile& File, int32_t Pause, int32_t Tries,
                  const TVldPageItemID& Record);
  bool UnlockRecord(int32_t Session, TVldTableLocksFile& File, const TVldPageItemID& Record);
  // RW on every table the session changed under XIRW, before a commit
  // writes its pages.
  bool AddRWLocksBeforeCommit(int32_t Session);
  // After commit or rollback: back record locks by SIRW, then drop the
  // transaction locks (XIRW, RW).
  bool ClearTransactionLocks(int32_t Session);

  const TVldTableLockList& GetLockList(int32_t Session) const;
  int32_t GetSessionCount() const { return static_cast<int32_t>(Lists.size()); }
  // 20201 when any session still holds locks.
  void CheckNoLocks() const;

  // Attempts made by the fixed-budget loops (releases, commit locks).
  static constexpr int32_t ReleaseTries = 4500;
  static constexpr int32_t ReleasePause = 20;
  static constexpr int32_t CommitLockTries = 900;
  static constexpr int32_t CommitLockPause = 100;

private:
  TVldTableLockList& List(int32_t Session);
  bool HoldsX(const TVldTableLockList& Locks, int32_t Table) const;
  bool TakeFileLock(const TVldTableLockList& Locks, TVldTableLocksFile& File);
  void ReleaseFileLock(const TVldTableLockList& Locks, TVldTableLocksFile& File);
  bool SetPhysicalLockForWeakerLocks(int32_t Session, TVldLockType LockType, TVldTableLocksFile& File);
  bool AddSIRWLocksToULocks(int32_t Session);
  void PauseOutside(bool Inside, uint32_t Milliseconds);
  uint32_t RandomBelow(uint32_t Limit);

  std::vector<TVldTableLockList> Lists;
  platform::TCriticalSection Section;
  TVldLockFileHost& Host;
  uint64_t RandomState;
};

}  // namespace valdrin
