#pragma once
// The page manager of a database file: the file's prologue (database header,
// crypto header, locked-bytes area, last object number), page offsets, page
// encryption with a CRC check, page change counters, the state byte that
// marks an interrupted commit, the byte-range locks on the prologue and
// database-wide object numbers. Layout: docs/formats/valdrin-database-file.md.
//
// One manager serves every session of one process that opens the file.
// Locks: the header lock (locked-bytes byte 4) guards every change of the
// header, the free-space maps and every commit between processes; within the
// process it is re-entrant through a depth count shared by all sessions,
// since byte-range locks belong to the file handle. Callers serialise calls
// (database data, then table data, then this manager's critical section).
// Waits for lock bytes use TryUsingTimeOut with 4,500 tries 20 ms apart.
//
// A commit is all or nothing against a process killed at any instant: the
// bytes of every page it overwrites go first to a journal beside the file
// (vldcommitjournal), and whoever takes the header lock next, or opens the
// file, finds the journal active and puts the old pages back. The header
// lock is held for the journal's whole life, so a journal is only ever
// played back after its writer has gone, and by one process. Order of
// writes: docs/formats/valdrin-commit-journal.md.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldsecurity.h"
#include "valdrin/storage/vldcommitjournal.h"
#include "valdrin/storage/vlddatabasefile.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldtakenpages.h"

namespace valdrin {

class TVldDiskPageManager;

// The 76-byte database header.
struct TVldDBHeader {
  static constexpr int Size = 76;
  std::array<uint8_t, 16> Signature{};
  int16_t HeaderSize = 76;
  double Version = 5.18;
  uint16_t PageSize = 0;
  uint16_t PagesPerExtent = 0;
  int32_t PageCount = 0;
  int32_t LastUsedPageNo = -1;
  int32_t CommitCounter = 0;
  uint8_t State = 2;      // 2 consistent, 1 a commit is being written
  uint8_t Encrypted = 0;  // nonzero: pages are encrypted
  // In bytes the format reserves (written as zeros by writers that do not
  // know it): ties the commit journal to this file and this commit. 0 until
  // the first commit that writes a journal; a new one at every commit.
  uint64_t JournalKey = 0;

  void Store(uint8_t* out) const;
  void Load(const uint8_t* in);
};

// The 280-byte crypto header.
struct TVldCryptoHeader {
  static constexpr int Size = 280;
  int16_t HeaderSize = 280;
  uint8_t CryptoAlgorithm = 0;
  std::array<uint8_t, 256> CheckBlock{};  // encrypted
  uint32_t CheckBlockCRC = 0;             // of the block before encryption

  void Store(uint8_t* out) const;
  void Load(const uint8_t* in);
};

// The 20-byte locked-bytes area: only its size is stored; locks on its bytes
// are what matters.
struct TVldLockedBytes {
  static constexpr int Size = 20;
  static constexpr int TablesLockOffset = 3;
  static constexpr int HeaderLockOffset = 4;
  int16_t AreaSize = 20;
};

// What the disk page manager asks of the free-space maps: page numbers for
// new pages, release of numbers, and which numbers are map pages (never
// encrypted, never served through the cache). The manager owns one while the
// file is open.
class TVldDiskFreeSpace {
public:
  virtual ~TVldDiskFreeSpace() = default;
  virtual int32_t GetPage() = 0;
  virtual void FreePage(int32_t pageNo) = 0;
  // count pages in the order GetPage would give them, appended to pages
  // (fewer when a later one fails); a run shares one header lock where the
  // maps can.
  virtual void GetPages(int32_t count, std::vector<int32_t>& pages) {
    for (int32_t i = 0; i < count; ++i) {
      try {
        pages.push_back(GetPage());
      } catch (...) {
        if (i == 0) throw;
        return;
      }
    }
  }
  // Whether GetPages takes a run at a lower cost than as many GetPage
  // calls: only then does the manager ask for runs.
  virtual bool TakesRuns() const { return false; }
  // FreePage of each page in turn.
  virtual void FreePages(const std::vector<int32_t>& pageNos) {
    for (int32_t pageNo : pageNos) FreePage(pageNo);
  }
  virtual bool IsPagePfsOrEam(int32_t pageNo) const = 0;
  // The map pages that FreePage(pageNo) may write, so that a commit can
  // journal them before it starts; any it does not name are journaled when
  // they are written.
  virtual void GetMapPagesOf(int32_t, std::vector<int32_t>&) const {}
  // The page count that FreePages(sortedPageNos) would leave once the file
  // is cut, or -1 when the maps cannot tell. A commit writes nothing to
  // the released pages beyond it, so their old bytes need no journal
  // record; a wrong answer costs records written late, never safety.
  virtual int32_t PageCountAfterFreeing(const std::vector<int32_t>&) { return -1; }
  // A commit was undone: map pages kept from earlier operations are stale.
  virtual void ForgetKeptPages() {}
  // Whether the maps mark pageNo used; false when they cannot tell (the
  // page is then left as it is, never freed twice).
  virtual bool IsPageMarkedUsed(int32_t) { return false; }
  // Those of the pages the maps mark used, in their order.
  virtual std::vector<int32_t> PagesMarkedUsed(const std::vector<int32_t>& pageNos) {
    std::vector<int32_t> used;
    for (int32_t pageNo : pageNos)
      if (IsPageMarkedUsed(pageNo)) used.push_back(pageNo);
    return used;
  }
};

using TVldDiskFreeSpaceFactory = std::function<std::unique_ptr<TVldDiskFreeSpace>(TVldDiskPageManager&)>;

class TVldDiskPageManager : public TVldPageManager {
public:
  TVldDiskPageManager();
  // A cache of exactly cacheCapacity pages (tests, benchmarks).
  explicit TVldDiskPageManager(int32_t cacheCapacity);
  ~TVldDiskPageManager() override;

  // How the free-space maps are made when a file is opened or created. The
  // default hands out the page after the last used one and grows the file.
  void SetFreeSpaceFactory(TVldDiskFreeSpaceFactory factory) { FreeSpaceFactory = std::move(factory); }
  TVldDiskFreeSpace* GetFreeSpaceManager() const { return FreeSpace.get(); }

  // A new file (an existing one is replaced) with no pages. 10461 when open.
  void CreateAndOpenDatabase(const std::string& fileName, const TVldPassword& password, uint16_t pageSize,
                             uint16_t pagesPerExtent);
  // Opens an existing file. A commit cut short is undone first from its
  // journal. needsRepair: the state byte still says a commit was cut short
  // (no journal could undo it), or a version below 2.99. A file that cannot
  // be written is opened read-only in single-user mode. 10462 when open,
  // 10470 wrong signature, 30445 wrong password, 20237 a prologue that does
  // not fit together, 20230 locked, 20300 a commit to undo in a file opened
  // for reading only.
  void OpenDatabase(const std::string& fileName, const TVldPassword& password, bool& multiUser, bool exclusive,
                    bool& needsRepair, bool& readOnly);
  void CloseDatabase();

  void LoadDBHeader();
  // checkExternalChange: in design mode, refuse (20196) when another
  // program committed since the header was read.
  void SaveDBHeader(bool checkExternalChange);
  void LoadCryptoHeader();
  void SaveCryptoHeader();
  void LoadLockedBytes();
  void SaveLockedBytes();

  const TVldDBHeader& GetDbHeader() const { return DBHeader; }
  TVldDBHeader& GetDbHeaderImage() { return DBHeader; }
  const TVldCryptoHeader& GetCryptoHeader() const { return CryptoHeader; }
  const TVldPassword& GetPassword() const { return Password; }
  bool GetEncrypted() const { return DBHeader.Encrypted != 0; }
  bool GetIsOpened() const { return DatabaseFile->GetOpened(); }
  bool GetExclusive() const { return Exclusive; }
  bool GetReadOnly() const { return DatabaseFile->GetAccessMode() == amReadOnly; }
  TVldDatabaseFile& GetDatabaseFile() { return *DatabaseFile; }
  int64_t GetFirstPagePosition() const { return FirstPagePosition; }
  int64_t GetHeaderPosition() const { return HeaderPosition; }

  void SetDesignMode(bool value) { DesignMode = value; }
  bool GetDesignMode() const { return DesignMode; }

  // 10471 for a page number that names no page position.
  int64_t GetPageOffset(int32_t pageNo) const;

  int32_t GetPageCount() override;
  void RemovePage(int32_t session, int32_t pageNo) override;
  void InternalAddPage(TVldPage* page) override;
  void InternalRemovePage(int32_t pageNo) override;
  // Every page marked released, then all freed in the maps under one hold
  // of the header lock.
  void InternalRemovePages(const std::vector<int32_t>& pageNos) override;
  // Writes the release mark into each page (none of them map pages).
  void MarkReleasedPages(const std::vector<int32_t>& pageNos);
  // New pages come from the maps in runs of up to 32, one header lock each.
  int32_t GetPageRunLimit() const override { return FreeSpace && FreeSpace->TakesRuns() ? 32 : 1; }
  void InternalAddPages(int32_t count, std::vector<int32_t>& pageNos) override;
  bool InternalReadPage(TVldPage* page) override;
  // One read of the span the pages lie in, straight into their buffers.
  bool InternalReadPages(TVldPage* const* pages, size_t count) override;
  // 64 KiB: a scan's next pages in one call, few of them not its own.
  int32_t ReadAheadLimit() const override { return 16; }
  void InternalWritePage(TVldPage* page) override;
  // Commits with the flush setting: ApplyChanges(session, GetFlushWrites()).
  void ApplyChanges(int32_t session) override;
  // Commits the session's changes, all or nothing. With flush the journal is
  // on the disk before any page is overwritten, the pages before the header
  // says the commit is complete, and that before the call returns. 20213
  // when the header lock cannot be had, 20239 while the file needs repair.
  // When it fails, the file is put back as it was and the session's
  // transaction stays as it was, to be committed again or rolled back. The
  // flush argument becomes the flush setting; inside durable work (below)
  // the commit is flushed whatever it says.
  void ApplyChanges(int32_t session, bool flush);
  // Commits with flushing whatever the flush setting, which stays as it
  // was: for the rare, large structure changes that replace one thing by
  // another (a table rebuilt beside the old one taking its place).
  void ApplyChangesFlushed(int32_t session);
  // What earlier commits left unflushed reaches the disk now.
  void FlushCommittedChanges();
  // The rare, large structure changes that build something beside the old
  // one before it takes the old one's place (a restructure): from
  // BeginDurableWork to its EndDurableWork every commit, and every growth
  // of the file ahead of a header that counts it, is flushed whatever the
  // flush setting, which stays as it was; what earlier commits left
  // unflushed reaches the disk first. Nests.
  void BeginDurableWork();
  void EndDurableWork();
  bool InDurableWork() const { return DurableWork > 0; }
  // Whether writes are ordered against a power loss: commits flush as
  // above, the file's growth (new map pages among it) reaches the disk
  // before a header that counts it, and a header that counts fewer pages
  // before the file is cut. Off at opening; until the first commit names
  // the setting, the file's growth and cuts are ordered as if it were on,
  // so that the pages the first transaction takes are covered when that
  // commit turns out to be flushed.
  void SetFlushWrites(bool value) {
    FlushWrites = value;
    FlushSettingKnown = true;
  }
  bool GetFlushWrites() const { return FlushWrites; }
  void SynchronizePage(TVldPage* page) override;
  // Outside multi-user mode no other writer exists: a cached page is
  // never checked against the file.
  bool IsSafeNotToSyncPage(int32_t, TVldPage*) override { return !MultiUser; }

  // The file's state byte says a commit was cut short and no journal could
  // undo it: it is open for reading, and commits and page allocations are
  // refused with 20239 until it is repaired. A repair first sets Repairing:
  // its own commits then go through and leave the file marked, until
  // MarkRepaired writes the consistent state.
  bool GetNeedsRepair() const { return NeedsRepair; }
  // 20239 while the file needs repair and no repair is under way.
  void CheckWritesAllowed() const;
  void SetRepairing(bool value) { Repairing = value; }
  void MarkRepaired();
  const std::string& GetJournalFileName() const { return Journal->GetFileName(); }
  // Test doubles: every change of the database file and of its journal is
  // announced to the gate first. Not owned.
  void SetWriteGate(TVldFileWriteGate* gate);

  // The stored change counter; 0x7FFFFFFF outside multi-user mode. 10474
  // when it cannot be read.
  int32_t InternalReadPageState(int32_t pageNo);
  void InternalWritePageState(int32_t pageNo, int32_t value);

  // Bytes inside a page straight from or to the file.
  void ReadPageRegion(void* buffer, int32_t pageNo, int32_t count, int32_t offset);
  void WritePageRegion(const void* buffer, int32_t pageNo, int32_t count, int32_t offset);

  bool LockPageByte(int32_t pageNo, int32_t offset);
  bool UnlockPageByte(int32_t pageNo, int32_t offset);
  bool IsPageByteLocked(int32_t pageNo, int32_t offset);
  bool IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count);

  bool LockTables();
  bool UnlockTables();
  // For a session that has just locked a table in multi-user mode and reads
  // its pages next: a commit that a process killed half-way left in the
  // file (its header still says a commit is being written) is undone from
  // its journal first. A commit that a live process is writing holds the
  // header lock, which is waited for (20213 when it cannot be had); it
  // touches no table the caller has locked.
  void UndoCommitLeftHalfWritten();
  bool LockDBHeader();
  bool UnlockDBHeader();
  bool LockLastObjectID();
  bool UnlockLastObjectID();
  int32_t GetHeaderLockDepth() const { return HeaderLockDepth; }

  // A new database-wide object number. On a read-only file nothing is
  // stored; the number comes from a counter of this process that starts
  // above the stored value, so it never repeats within the process.
  int32_t GetNextObjectID();
  void InitObjectID();

  void ExtendFile(int32_t pageCount);
  // Cuts pageCount pages off the end. The header is saved first, so a file
  // never ends before the pages its header counts; during a commit the cut
  // waits until the commit is complete, since undoing the commit needs the
  // file's old length.
  void TruncateFile(int32_t pageCount);
  // Under the header lock (20236 when it cannot be had).
  void TruncateDatabase();

  static bool IsFileReadOnly(const std::string& fileName, bool& multiUser);

  // The maps chose pages for the run InternalAddPages takes: listed as
  // this process's before their marks are written (vldtakenpages).
  void ListTakenPages(const int32_t* pages, size_t count);

protected:
  // Brackets a file operation in design mode, where no handle stays open
  // between operations.
  class FileScope {
  public:
    explicit FileScope(TVldDiskPageManager& manager);
    ~FileScope();
    FileScope(const FileScope&) = delete;
    FileScope& operator=(const FileScope&) = delete;

  private:
    TVldDiskPageManager& Manager;
  };

  // The database header's lock held for a scope: taken with the usual
  // retries, given back however the scope is left. An empty hold did not
  // get the lock.
  class THeaderHold {
  public:
    explicit THeaderHold(TVldDiskPageManager* manager) : Manager(manager) {}
    THeaderHold(THeaderHold&& other) noexcept : Manager(other.Manager) { other.Manager = nullptr; }
    THeaderHold& operator=(THeaderHold&&) = delete;
    ~THeaderHold() {
      if (Manager) Manager->UnlockDBHeader();
    }
    explicit operator bool() const { return Manager != nullptr; }

  private:
    TVldDiskPageManager* Manager;
  };
  // Takes the header lock or fails with errorCode, "Database is locked".
  [[nodiscard]] THeaderHold HoldDBHeader(int32_t errorCode);
  // Takes the header lock if it can be had; an empty hold when not.
  [[nodiscard]] THeaderHold TryHoldDBHeader();

  void InitHeaders();
  bool IsMapPage(int32_t pageNo) const;
  // Map pages are never served through the cache.
  void CheckPageToRead(int32_t pageNo) override;
  // Changed pages may wait in the scratch file: never in the database
  // file, which holds committed pages only (and, during a commit, pages its
  // journal can undo).
  bool CanSpillPages() const override { return true; }
  // Encrypted in the scratch file as in the database file.
  void EncodeSpilledPage(uint8_t* buffer, bool encode) override;
  bool EncodesSpilledPages() const override { return GetEncrypted(); }
  void BeginPageWrites(size_t Pages) override;
  // The free end of the held run, after the writes the next page needs
  // first; nil for an encrypted file, whose pages are copied to be
  // encrypted.
  uint8_t* PageWriteRoom(int32_t pageNo, int32_t Count, int32_t& Room) override;
  void EndPageWrites() override;
  void AbandonPageWrites() noexcept override;
  // whole: every held byte; otherwise those before the last aligned
  // position they reach (all of them when they reach none).
  void WriteHeldRun(bool whole);
  // Where the page goes in the held run, once the held bytes that cannot
  // share a write with it are written.
  uint8_t* HeldRoomFor(int32_t pageNo);
  void CheckOpenedFor(int32_t code) const;

  // Whoever takes the header lock and finds an active journal that belongs
  // to the header plays it back: a commit was cut short. A state byte that
  // still says a commit is being written, with no such journal, leaves the
  // file needing repair. Must hold the header lock.
  enum class TResolution { Clean, RolledBack, NeedsRepair };
  TResolution ResolveInterruptedCommit();
  // The journal's pages and header written back, the file cut to its old
  // length; the caches of this process forget what they held of it.
  void RollBack(const TVldJournalHeader& header, const std::vector<int32_t>& pageNos);
  void WriteUndoneHeader(const TVldJournalHeader& header);
  bool JournalBelongsHere(const TVldJournalHeader& header, const TVldDBHeader& found,
                          const std::vector<int32_t>& pageNos);
  // Called before any write inside a page while a commit may overwrite
  // pages: a page the journal does not hold yet gets its image added first.
  void BeforePageWrite(int32_t pageNo);
  void WriteJournal(const TVldCommitSet& commit, const TVldDBHeader& start);
  // The bytes of pages read for a small change (ReadForSmallChange), as the
  // file holds them, kept for the journal of the commit that follows. Only
  // without other writers (!MultiUser); an image is good while the file's
  // change count is the one it was read under.
  void KeepReadImage(int32_t pageNo, const uint8_t* bytes);
  bool CopyKeptImage(int32_t pageNo, uint8_t* out) const;
  void TruncateFileNow(int32_t pageCount, bool flushHeaderFirst);
  void NewJournal();
  // The list of pages this process takes for its transactions
  // (vldtakenpages), for a file opened for writing.
  void NewTakenPages();
  // Gives back the pages that writers which died had taken and not
  // committed, as their lists name them: only pages whose bytes show that
  // no commit wrote them since (a page of zeros, or one marked released).
  void TakeOverDeadWriters();
  // handed: the session's pages that its list moved to the commit.
  void CommitSession(int32_t session, bool flush, std::vector<TVldTakenPages::TRun>& handed);

  std::unique_ptr<TVldDiskFreeSpace> FreeSpace;
  TVldDiskFreeSpaceFactory FreeSpaceFactory;
  std::unique_ptr<TVldDatabaseFile> DatabaseFile;
  TVldDBHeader DBHeader;
  TVldCryptoHeader CryptoHeader;
  TVldPassword Password;
  TVldLockedBytes LockedBytes;
  int32_t HeaderLockDepth = 0;
  int64_t HeaderLockPosition = -1;  // the byte the current header lock holds
  bool Exclusive = false;
  bool DesignMode = false;
  bool NeedsRepair = false;
  bool Repairing = false;
  bool FlushWrites = false;
  bool FlushSettingKnown = false;
  // The last commit completed without flushing.
  bool UnflushedCommits = false;
  // Growth and cuts of the file outside commits are ordered against a
  // power loss.
  bool OrderSizeChanges() const { return FlushWrites || !FlushSettingKnown || DurableWork > 0; }
  // Open BeginDurableWork calls.
  std::atomic<int32_t> DurableWork{0};
  // The file grew since it was last flushed.
  bool UnflushedGrowth = false;
  // Prologue positions are known: a header lock taken now checks the state
  // byte at the next header load.
  bool FileReady = false;
  bool HeaderCheckPending = false;
  bool Resolving = false;
  std::unique_ptr<TVldCommitJournal> Journal;
  std::unique_ptr<TVldTakenPages> Taken;
  std::vector<int32_t> Listing;  // the run being taken
  TVldFileWriteGate* WriteGate = nullptr;
  // The commit being written.
  struct TCommitWork {
    bool Active = false;         // from the journal's start to the complete state
    bool PagesMayChange = false;  // the journal is active
    bool Durable = false;
    int64_t OldFileLength = 0;
    int64_t OldPageLimit = 0;  // pages below it lie wholly inside the old file
    // Pages whose old bytes need no image: in the journal already, or
    // allocated by the transaction itself. Ascending.
    std::vector<int32_t> Covered;
    int32_t DeferredTruncation = 0;
    // Released pages whose old bytes the journal read (ascending, at most
    // as many as a run of writes holds) and those bytes, in that order: the
    // release mark goes into the copy and adjacent pages go out in one
    // write, instead of one small write per page.
    std::vector<int32_t> ReleasedKept;
    std::vector<uint8_t> ReleasedImages;
  } Work;
  // A commit's pages are written in runs of adjacent pages, one call each,
  // from a copy held here: pages start 380 bytes into the file, so a page
  // spans two blocks of the operating system's file cache, and a file
  // written page by page is cached in single blocks, which every later page
  // read then pays two lookups and two copies for. A run written at once
  // is cached in larger blocks, one per read. The copy also keeps an
  // encrypted page's bytes readable in memory while it is written. The
  // buffer holds at most 32 pages, so that a
  // commit needs little memory beyond the cache; when it is full, what
  // lies before the last 64 KiB boundary is written and the rest moves to
  // its front, so a long run is written in aligned pieces all the same.
  // The buffer holds no more pages than the commit writes; a small one (at
  // most 32 pages) stays for the next commit, so that a stream of small
  // commits allocates nothing.
  bool HoldWrites = false;
  int64_t HeldPosition = 0;  // in the file, of the buffer's first byte
  size_t HeldBytes = 0;
  size_t HeldRunBytes = 0;
  std::unique_ptr<uint8_t[]> HeldRun;
  // The kept images, oldest replaced first: a small commit's pages,
  // whose old bytes the journal would otherwise read back one call each.
  struct TKeptImage {
    int32_t PageNo = -1;
    uint64_t FileChanges = 0;
  };
  std::vector<TKeptImage> KeptImages;
  // Where a read of a span puts the pages nobody asked for.
  std::vector<uint8_t> SkippedPage;
  std::unique_ptr<uint8_t[]> KeptImageBytes;
  uint16_t KeptImagePageSize = 0;
  size_t NextKeptImage = 0;
  int64_t HeaderPosition = 0;
  int64_t CryptoHeaderPosition = 76;
  int64_t LockedBytesPosition = 356;
  int64_t LastObjectIDPosition = 376;
  int64_t FirstPagePosition = 380;
};

}  // namespace valdrin
