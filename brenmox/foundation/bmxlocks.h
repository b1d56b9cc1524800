#pragma once
// The multi-user files of one table: the lock file with its session slots,
// the record-move file, and the redo log that lets a crashed writer's
// changes be taken back. Byte layouts: docs/formats/brenmox-lock-and-redo.md.
//
// Lock order: a TBmxLockFile object is used by one thread at a time (the
// engine table's locking section is taken before any call). Between
// sessions and processes the only lock is the byte-range lock on bytes 0 to
// 3 of the lock file (the "entry"), held between Enter and the matching
// Leave, plus each session's liveness byte. The take-over callback runs
// inside the entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"

namespace brenmox {

class TMrvFileSystem;
class TBmxFileAccess;  // a file of a file system opened by name (bmxlocks.cpp)

enum TBmxTableLockType : uint8_t { tltNone, tltRead, tltWrite };

enum TBmxTableActionKind : uint8_t { takInsert, takUpdate, takDelete, takBlob, takWideMemo };

// The lock file's header as last read.
struct TBmxTableLockData {
  uint32_t Magic = 0;
  uint16_t Version = 0;
  uint64_t ChangeCount = 0;  // bumped by every release of the write lock
  uint16_t IndexCount = 0;
  int16_t LockState = 0;     // n > 0 readers, -1 one writer, 0 none
  int16_t WaitingCount = 0;
  int16_t UpgraderCount = 0;
  uint16_t SlotCount = 0;
  int16_t SessionCount = 0;
};

// The first 55 bytes of a session slot.
struct TBmxSessionLockData {
  uint32_t ConnectionId = 0;
  uint32_t SecondId = 0;
  std::string ConnectionName;  // at most 40 characters
  TBmxTableLockType HeldLock = tltNone;
  TBmxTableLockType WaitedLock = tltNone;
  int32_t LockedRecord = 0;    // 0: none
};

struct TBmxSessionUsage {
  std::string ConnectionName;
  uint32_t ConnectionId = 0;
  bool InUse = false;
  bool Flag1 = false;
  bool Flag2 = false;
  int32_t TableLock = 0;  // 1 read, -1 write, 0 none
  int32_t Reserved = 0;
  int32_t LockedRecord = 0;
};

// Who uses a table, as the lock file tells it.
struct TBmxTableUsage {
  int32_t SlotCount = 0;
  int32_t SessionCount = 0;
  int32_t TableLockState = 0;
  int32_t WaitingCount = 0;
  int32_t UpgraderCount = 0;
  uint32_t ChangeCount = 0;  // low 32 bits
  bool Flag1 = false;
  bool Flag2 = false;
  std::vector<TBmxSessionUsage> Sessions;  // one per slot
};

// Called when a crashed session's slot is cleared and no live session holds
// the table's write lock: the owner undoes the crashed writer's redo log.
// False when it could not (its table is not open, or the log could not be
// taken back): a crashed writer's slot then keeps the write lock.
using TBmxNetHijackEvent = std::function<bool()>;

// One session's log-in to the lock file and record-move file of one table.
//
// Every operation that reads or changes shared state enters the lock file
// by itself; errors are raised as EBmxEngine with the lock file's name:
// 1 a file cannot be opened in time, 2 a read fails or a field is cut off,
// 3 a write or the creation fails, 104 the lock file is held by an
// exclusive use of the table, 109 live slots hold read and write locks
// together, 110 the entry cannot be had within EnterTimeout, 185 the file
// is not a lock file of this version or a live slot is damaged.
class TBmxLockFile {
public:
  static constexpr uint32_t Magic = 0x834BCF55;
  static constexpr uint16_t Version = 5;
  static constexpr int32_t HeaderSize = 26;
  static constexpr int32_t SlotSize = 56;
  static constexpr int32_t SlotDataSize = 55;
  static constexpr int32_t MaxNameLength = 40;
  // Pause between tries, and how long a table lock is waited for before it
  // is refused when the session gives no wait of its own.
  static constexpr uint32_t WaitDelay = 5;
  static constexpr uint32_t DefaultTableLockWait = 20000;
  // How long entering, or opening the files at log-in, is retried before it
  // fails; a lock file that can never be opened or locked must not hang
  // its sessions.
  static constexpr uint32_t EnterTimeout = 20000;
  // A lock file whose opening is refused as a sharing violation for this
  // long is held by an exclusive use of the table, not by its creator
  // (which holds it only while it writes the header): the log-in fails
  // with 104 at once rather than after EnterTimeout.
  static constexpr uint32_t HeldExclusivelyAfter = 250;

  // The file system is not owned and must outlive the object. Lock files
  // belong on an operating-system file system: the liveness test relies on
  // byte-range locks that die with their process.
  explicit TBmxLockFile(TMrvFileSystem& fileSystem);
  // Logs out; failures are swallowed.
  ~TBmxLockFile();
  TBmxLockFile(const TBmxLockFile&) = delete;
  TBmxLockFile& operator=(const TBmxLockFile&) = delete;

  // Given by the owner before LogIn.
  void SetConnection(uint32_t connectionId, uint32_t secondId, std::string_view connectionName);
  void SetOnHijack(TBmxNetHijackEvent event) { OnHijack = std::move(event); }

  // Opens or creates "<base>.net" and "<base>.mov" (".rnt" and ".rmv" for
  // the alternate set) and takes a slot. Raises on failure with nothing
  // left open. When a crashed session's slot still holds the write lock
  // (and a take-over callback is set), the new slot takes that write lock
  // over in the same entry: GetTakeBackOwed() is then true until the
  // session gives the write lock back, which it does only once the crashed
  // writer's redo log is taken back.
  void LogIn(std::string_view baseName, bool alternateSet);
  // Gives the slot up; the last session out deletes both files inside its
  // entry (an opener checks, once entered, that its lock file still has its
  // name, and opens it again when not). A session
  // that still owes a take-back leaves its slot holding the write lock, as
  // a crashed writer's, for the next session to take over.
  void LogOut();
  bool GetTakeBackOwed() const { return TakeBackOwed; }
  // The owed take-back is done; the write lock goes back as any other.
  void SetTakeBackDone() { TakeBackOwed = false; }
  bool GetLoggedIn() const;

  // Nested entry into the lock file. Enter raises 110 when the entry is
  // not had within EnterTimeout, 185 for a wrong magic or version.
  void Enter();
  void Leave();

  // True when granted. Unless doNotWait, a refused lock is tried again
  // after each pause until waitMilliseconds have passed, marked in the file
  // as waiting meanwhile, and once more when a dead session's slot was
  // cleared; a wait of 0 makes only that last try.
  bool LockTable(TBmxTableLockType held, TBmxTableLockType wanted, bool doNotWait,
                 uint32_t waitMilliseconds = DefaultTableLockWait);
  bool UnlockTable(TBmxTableLockType held, TBmxTableLockType keep);
  // Unlocks only when some session waits for a table lock.
  bool UnlockTableIfRequired(TBmxTableLockType held, TBmxTableLockType keep);
  // While LockTable waits (and while a record-lock edit finds the table
  // write-locked) the session holds its slot's byte of a range that lies
  // beyond the file's content and is never written; the byte-range lock dies
  // with its process, so a crashed waiter leaves no mark. HasWaiters tests
  // the range, but for this session's own byte, without entering the lock
  // file: true when some other session waits (or the range could not be
  // tested), so that a session that gives its lock back early pauses only
  // for someone.
  static constexpr int64_t WaitMarkOffset = int64_t{1} << 40;
  static constexpr int64_t WaitMarkLength = 65536;  // one byte per possible slot
  bool MarkWaiting();
  void UnmarkWaiting();
  bool HasWaiters();
  // Inside an entry: gives up `held` and keeps a read lock when asked.
  void PerformUnlock(TBmxTableLockType held, TBmxTableLockType keep);
  // The grant tests and releases on the header and slot images; the caller
  // is entered and writes the images.
  bool PutReadLock();
  bool PutWriteLock();
  bool UpgradeLock();
  void RemoveReadLock();
  void RemoveWriteLock();
  TBmxTableLockType GetHeldLock() const { return HeldLock; }

  // True when this is the only session; the entry is then kept until
  // UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();

  bool LockRecord(int32_t recordNo);
  void UnlockRecord(int32_t recordNo);
  void SwitchRecordLock(int32_t oldRecordNo, int32_t newRecordNo);
  int32_t GetLockedRecord() const { return SlotImage.LockedRecord; }

  // Clears the slots of sessions whose liveness byte is no longer locked
  // and recounts the header; true when a slot was cleared. A crashed
  // session that held the write lock, or a read lock (a dirty-read
  // transaction keeps its log with one), may have left its redo log: its
  // slot is cleared only after the take-over callback took the log back (or
  // when no callback is set, or a live session took its write lock over);
  // otherwise the slot stays and keeps the table write-locked, or beside
  // live readers keeps its read lock.
  bool CheckSessions();
  // Runs the take-over callback inside an entry unless a live session holds
  // the write lock (its redo log is still being written). True when it ran,
  // here or in the CheckSessions it starts with.
  bool TakeOver();

  bool CheckUpdate();
  int64_t GetTableChangeCount() const { return int64_t(Header.ChangeCount); }
  int32_t GetTableIndexCount() const { return Header.IndexCount; }
  int32_t GetSessionCount() const { return Header.SessionCount; }
  int32_t GetTableRecordCount() const { return 0; }
  int32_t ReadLockWaiters();
  void WriteIndexCount(int32_t count);
  bool CheckForUpgradeDeadLock() const { return false; }
  void GetLockInfo(TBmxTableUsage& usage);

  // Appends a move: the record `formerRecordNo` now stands at `deletedRecordNo`.
  // Under the write lock nobody else reads the moves, so they are kept and
  // appended together (in pieces of a bounded size) before this session
  // next enters the lock file, which every release of the lock does: a
  // failed append fails that call.
  void AddRecordMove(int32_t formerRecordNo, int32_t deletedRecordNo);
  // The next move recorded by another session since log-in; false when none
  // is complete yet. Raises 2 for a stored number below 1.
  bool ReadRecordMove(int32_t& formerRecordNo, int32_t& deletedRecordNo);

  const TBmxTableLockData& GetHeader() const { return Header; }
  int32_t GetSlot() const { return OwnSlot; }
  const std::string& GetLockFileName() const { return LockFileName; }
  const std::string& GetMoveFileName() const { return MoveFileName; }
  static constexpr int32_t SessionDataOffset() { return HeaderSize; }
  static constexpr int64_t SlotOffset(int32_t slot) { return HeaderSize + int64_t(slot) * SlotSize; }

  // Pauses ms plus a random 0 .. ms/4 - 1 through the process clock.
  static void Wait(uint32_t milliseconds);

private:
  // Inside the entry, before a log-in: gives a file whose header was never
  // written whole (its creator died while writing it) a fresh header, when
  // no other handle holds any of its locks. True when it did.
  bool InitialiseUnwrittenFile();
  void ReadTableLockData();
  void WriteTableLockData();
  // The raw 55 bytes of a slot.
  void ReadSlotBytes(int32_t slot, uint8_t* bytes);
  void WriteSessionLockData(int32_t slot, const TBmxSessionLockData& data);
  void WriteOwnSlot() { WriteSessionLockData(OwnSlot, SlotImage); }
  bool HeaderCountersPlausible() const;
  // Liveness of another slot: its byte can be locked only when its owner is
  // gone. A lock taken for the test is given back at once.
  bool IsSlotAlive(int32_t slot);
  bool TryLockLiveness(int32_t slot);
  void UnlockLiveness(int32_t slot);
  bool GrantTableLock(TBmxTableLockType held, TBmxTableLockType wanted);
  bool GrantRecordLock(int32_t recordNo);
  void OpenShared(TBmxFileAccess& file, const std::string& name, bool writeHeader);
  // Before a log-in: enters the freshly opened lock file, unless it lost its
  // name (its last session deleted it) before the entry was had; false then,
  // without the entry.
  bool EnterNamedFile();
  // The rest of entering once bytes 0 to 3 are locked.
  void EnterLocked();
  // Inside the entry of the last session out: deletes the move file and the
  // lock file through the handles still open. False when the file system
  // cannot delete an open file; CloseFiles then deletes them by name once
  // they are closed.
  bool DeleteFilesInside();
  void CloseFiles(bool deleteThem);
  [[noreturn]] void Fail(int16_t errorCode) const;

  TMrvFileSystem& FileSystem;
  uint32_t ConnectionId = 0;
  uint32_t SecondId = 0;
  std::string ConnectionName;
  std::unique_ptr<TBmxFileAccess> LockStream;
  std::unique_ptr<TBmxFileAccess> MoveStream;
  std::string LockFileName;
  std::string MoveFileName;
  uint64_t LastSeenChangeCount = 0;
  TBmxTableLockData Header;
  TBmxTableLockType HeldLock = tltNone;
  int32_t OwnSlot = -1;
  TBmxSessionLockData SlotImage;
  int64_t MoveReadPosition = 0;
  // Where the next move goes while this session holds the write lock (-1:
  // taken from the file's size): no one else appends meanwhile, so a
  // statement that moves a record per row asks for the size once.
  int64_t MoveAppendPosition = -1;
  // Moves made under the write lock not yet in the file, and where they go.
  std::vector<uint8_t> PendingMoves;
  int64_t PendingMovesAt = 0;
  void WritePendingMoves();
  int32_t EntryCount = 0;
  bool HijackRan = false;
  bool WaitMarked = false;
  // This session's write lock was taken over from a crashed writer whose
  // redo log is not taken back yet.
  bool TakeBackOwed = false;
  // Crashed writers' slots the last scan kept.
  std::vector<int32_t> KeptDeadWriters;
  TBmxNetHijackEvent OnHijack;
};

// The redo log of one table: every change a session makes during a
// transaction, appended so that it can be read back newest first.
//
// A failed append raises EBmxEngine 3 with the log's name and leaves the
// file as it was before the append, so the change it logs must not be made.
// Open trusts no stored length: records are checked while the log is walked
// back from its end, and a torn last record (a crash while appending) is
// cut off.
class TBmxRedoLog {
public:
  static constexpr uint32_t Magic = 0xE0D0C0B0;
  static constexpr int32_t HeaderSize = 8;
  // Column numbers of blob records; a table has at most this many columns.
  static constexpr int32_t MaxColumnNo = 1000;

  // "<base>.tra" (".rtr" for the alternate set) on the file system, which
  // is not owned. No file is touched yet.
  TBmxRedoLog(TMrvFileSystem& fileSystem, std::string_view baseName, bool alternateSet,
              int32_t recordSize);
  // Closes the file.
  ~TBmxRedoLog();
  TBmxRedoLog(const TBmxRedoLog&) = delete;
  TBmxRedoLog& operator=(const TBmxRedoLog&) = delete;

  // Creates (or empties) the log, kept open without sharing, and writes its
  // header. 0, or the negated stream error (-3 when it cannot be created);
  // a header that could not be written whole is not left behind.
  int16_t NewFile();
  // Opens an existing log without sharing for reading it back. 0; -1 when it
  // cannot be opened (missing, or its writer still has it) or its header is
  // not a redo log header; -2 when it is shorter than its header or cannot
  // be read.
  int16_t Open();
  // After a failed Open: the file opened and is shorter than its header, so
  // its writer died before the header was in and it logs nothing.
  bool GetHeaderMissing() const { return HeaderMissing; }
  void Close();
  // Closes and deletes the file. A file that cannot be deleted is cut to
  // its header instead, so that it logs nothing. False when neither
  // worked: the log still holds every entry; false too when secure flush
  // could not force the deletion or cut to the disk.
  bool Erase();

  void LogInsert(int32_t recordNo);
  // oldImage holds the record size bytes from before the change.
  void LogUpdate(int32_t recordNo, const uint8_t* oldImage, const TBmxBlobDataList& blobs);
  void LogDelete(int32_t recordNo, const uint8_t* oldImage, const TBmxBlobDataList& blobs);
  // Blob records for every entry with a column number above 0.
  void LogBlobs(const TBmxBlobDataList& blobs);
  // Several actions in one append: after a crash or a failed write the log
  // holds all of them or none. Image and blobs as LogUpdate and LogDelete
  // take them (none for an insert).
  struct TAction {
    TBmxTableActionKind Kind = takInsert;
    int32_t Number = 0;
    const uint8_t* Image = nullptr;
    const TBmxBlobDataList* Blobs = nullptr;
  };
  // `guarded`: the append belongs to a table's flush whose journal is on
  // the disk and records the log's length from before it, so that a crash
  // before the journal goes cuts a torn append off. Such an append goes
  // out in one write and is forced by ForceAppends, which the flush calls
  // before its journal goes.
  void LogActions(const std::vector<TAction>& actions, bool guarded = false);
  // With secure flush: forces what NewFile and guarded appends left
  // unforced (the bytes; the log's name too unless `nameForced`, when its
  // directory was forced since the log was made). False when a flush
  // failed, as a failed write.
  bool ForceAppends(bool nameForced);
  // The mark of a transaction over several tables, appended once all its
  // changes are written: the transaction's tag and the name of its commit
  // record. Raises EBmxEngine 3 as any append. A reader back skips it.
  void LogCommitMark(uint64_t tag, std::string_view recordName);
  // The mark that ends the log as Open found it: tag 0 when the log does
  // not end in one.
  uint64_t GetCommitTag() const { return CommitTag; }
  const std::string& GetCommitRecordName() const { return CommitRecordName; }
  // The tag of the mark that ends the log `name`, which is only read: 0
  // when it ends in none or is missing, -1 when it cannot be opened
  // (its writer still has it) or read.
  static int32_t ReadCommitTag(TMrvFileSystem& fileSystem, const std::string& name, uint64_t& tag);

  // Steps back over the newest action not yet read; false at the header.
  // Afterwards the kind, number, image (update and delete) and the blob list
  // (entry n - 1 for column n) describe it. Raises EBmxEngine 2 when the
  // record found is damaged.
  bool ReadPriorAction();
  // Back to `end`, where the log ended before ReadPriorAction walked back
  // over its newest actions: appends go on after them again.
  void ResumeAt(int64_t end) { Position = end; }

  TBmxTableActionKind GetActionKind() const { return ActionKind; }
  int32_t GetActionNumber() const { return ActionNumber; }
  const std::vector<uint8_t>& GetRecordImage() const { return Image; }
  const TBmxBlobDataList& GetBlobs() const { return Blobs; }
  int64_t GetPosition() const { return Position; }
  int32_t GetRecordSize() const { return RecordSize; }
  const std::string& GetFileName() const { return FileName; }
  bool IsOpen() const;
  // With secure flush the log guards what its table's flush overwrites
  // (bmxflushorder.h): an unguarded append and a commit mark reach the disk
  // before they return; a new log and guarded appends reach it through
  // ForceAppends before the flush journal that covers them goes; Erase
  // forces the log's removal. An append that cannot be forced fails as a
  // write does.
  void SetSecureFlush(bool secureFlush) { SecureFlush = secureFlush; }
  bool GetSecureFlush() const { return SecureFlush; }

private:
  struct TRecordInfo;
  void Append(TBmxTableActionKind kind, int32_t number, const uint8_t* image,
              const TBmxBlobDataList* blobs);
  void AddAction(std::vector<uint8_t>& bytes, TBmxTableActionKind kind, int32_t number, const uint8_t* image,
                 const TBmxBlobDataList* blobs) const;
  void WriteAppend(std::vector<uint8_t>& bytes, bool guarded = false);
  // The record whose length word ends at `end`, checked; false when it is
  // not a record this log could have written.
  bool RecordEndingAt(int64_t end, TRecordInfo& info);
  // The end of the longest run of whole records from the header on.
  int64_t FindValidEnd(int64_t size);

  std::unique_ptr<TBmxFileAccess> Stream;
  std::string FileName;
  int32_t RecordSize;
  int64_t Position = 0;
  // Set when a read failed while checking records: a failing disk is not a
  // torn log and must not get it cut.
  bool ReadFailed = false;
  bool HeaderMissing = false;
  bool SecureFlush = false;
  // Written but not forced yet: the bytes, the name (a new log).
  bool BytesUnforced = false;
  bool NameUnforced = false;
  TBmxTableActionKind ActionKind = takInsert;
  int32_t ActionNumber = 0;
  std::vector<uint8_t> Image;
  TBmxBlobDataList Blobs;
  uint64_t CommitTag = 0;
  std::string CommitRecordName;
};

}  // namespace brenmox
