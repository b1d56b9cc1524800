#pragma once
// The page cache every data, index and memo file of every session goes
// through.
//
// - TBmxPageManager: one per process (ThePageManager). It keeps the registry
//   of database file systems (by path, reference counted), the table of open
//   storages (one per open file, reference counted) and the free page
//   buffers by size class, and holds the cache near a limit that is the sum
//   of the cache sizes the sessions register.
// - TBmxStorage: one open file with its hash of cached pages and its list of
//   modified pages. It is a write-back cache without a log: changes stay in
//   the cached pages until a client flushes them; undo drops them.
// - TBmxClientStorage: one file as one owner (a table data file, a B-tree,
//   a memo file) sees it. Every client storage of the process that opens the
//   same file of the same file-system object shares one TBmxStorage.
// - TBmxStoragePageSite: a window on one client page. It holds the cached
//   page locked, so the page cannot be dropped or reused under it.
// - TBmxStorageStream: a storage as a byte stream.
//
// Units: a tile is the file system's page size (8192 bytes for all our file
// systems) and the unit of file input and output. A client page is
// GetPageSize bytes; a cached page covers tiles-per-page tiles (1 when the
// client page is not larger than a tile), so several small client pages can
// share one cached page.
//
// Lock order: the manager's critical section is the innermost lock of the
// engine (after session, table and container locks). It is re-entrant. Every
// change of the manager's shared state (registry, storage table, hashes,
// modified lists, page states and lock counts, free lists, cache counters)
// happens under it. The bytes of a page are not guarded by it: the owners'
// own locks decide which session may write a page and when a shared
// storage is flushed; a window is used by one thread at a time.
//
// Teardown: FreePageManager frees the process-wide manager explicitly, after
// the session list has closed every session (FreeSessionList), so that no
// client storage or window is left that points into it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxblockpool.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvutils.h"
#include "brenmox/foundation/streambase.h"
#include "platform/exception.h"
#include "platform/threads.h"

namespace brenmox {

class TMrvLog;
class TBmxPageManager;
class TBmxClientStorage;

// 1-based position in the manager's storage table; 0 is no storage.
using TBmxStorageHdl = int32_t;

class EBmxPageManager : public platform::Exception {
public:
  using platform::Exception::Exception;
};
class EBmxPMStorageNotFound : public EBmxPageManager {
public:
  using EBmxPageManager::EBmxPageManager;
};
class EBmxPMStorageAccessDenied : public EBmxPageManager {
public:
  using EBmxPageManager::EBmxPageManager;
};
// The file system failed a read of the storage: nothing is known of the
// bytes, which may be whole, and a later read may work.
class EBmxPMReadFailed : public EBmxPageManager {
public:
  using EBmxPageManager::EBmxPageManager;
};

// Size classes of the free lists are multiples of this.
inline constexpr int32_t BmxTileCacheUnit = 8192;
// The largest page size a client may set. Page sizes are often read from a
// file header; a damaged one must not make every page a huge allocation.
inline constexpr int32_t BmxMaxPageSize = 1 << 20;
// Buckets of a storage's page hash: at least this many, else a tenth of the
// file's tiles.
inline constexpr int32_t BmxMinHashBuckets = 64;
// A cached page is read in parts of this many bytes, as its windows need
// them: a record read from a large page costs the part it lies in. A page
// wanted for a whole client page (an index page) is read whole, also when
// it holds several client pages, and so is a page touched a second time.
inline constexpr int32_t BmxPagePartSize = 1024;

// One cached page: tiles-per-page consecutive tiles of one storage.
class TBmxStoragePage {
public:
  explicit TBmxStoragePage(TBmxPageManager* manager) : Manager(manager) {}
  TBmxStoragePage(const TBmxStoragePage&) = delete;
  TBmxStoragePage& operator=(const TBmxStoragePage&) = delete;

  // The buffer, read whole first when a part of it or all of it is not
  // loaded (or invalid). Under the lock.
  uint8_t* GetMemory();
  void CheckLoaded();
  void Invalidate() {
    State.store(-1, std::memory_order_release);
    NoteMaybeUnused();
  }
  // A held page stays where it is on the list of eviction candidates (an
  // eviction passes over it). The last window to let go marks it used
  // again (a page put on the list as it was read or made is used again
  // from its second release on); an eviction that meets such a page at
  // the old end gives it a second round from the young end instead of
  // dropping it. Moving a page on the list
  // at every hold and release would touch two other pages' links each time
  // a window moves, which a B-tree descent does at every level and a walk
  // through a table in index order at every record.
  void Lock() { ++LockCount; }
  void Unlock() {
    if (--LockCount <= 0) NoteLetGo();
  }
  // Back to a blank free page (state, storage, tile, locks and links 0).
  void Reset();
  // Makes the buffer hold at least `size` bytes (keeping its content) and
  // sets the size. Under the lock: the cache size follows the buffer.
  void SetPageSize(int32_t size);

  uint8_t* Buffer() { return Memory.get(); }
  int32_t GetState() const { return State.load(std::memory_order_acquire); }
  void SetState(int32_t state) {
    State.store(state, std::memory_order_release);
    if (state <= 0) NoteMaybeUnused();
  }
  // Under the lock, after every change that can leave a cached page with no
  // window: puts it on the manager's list of pages an eviction looks at, so
  // that it never has to walk the whole cache.
  void NoteMaybeUnused();
  void NoteLetGo();

  TBmxPageManager* Manager;
  // From the manager's pool of buffers, given back when the page goes.
  TBmxPooledBlock Memory;
  int32_t Capacity = 0;  // bytes allocated; what the cache size counts
  // 0 clean; > 0 modified (the client number of the first writer since the
  // last write-back); -1 invalid: to be read again, never found by lookup.
  // Written under the lock, read by a window's fast path without it.
  std::atomic<int32_t> State{0};
  TBmxStorageHdl StorageHdl = 0;
  int32_t FirstTile = 0;
  int32_t Size = 0;
  // Parts (of BmxPagePartSize bytes) not read from the file yet, bit k for
  // part k; 0 when the buffer holds the whole page. Cleared under the lock
  // after the part is read; a window's fast path reads it without.
  std::atomic<uint32_t> Missing{0};
  uint32_t GetMissing() const { return Missing.load(std::memory_order_acquire); }
  // Parts whose bytes may differ from what the file holds at their place:
  // changed through a window (the parts of its client page), changed
  // otherwise (every part), or not in the file at all (a page made anew,
  // or read where the file ended inside it). The others are the file's own
  // bytes, so a page written early to make room leaves them out: a random
  // change to an index of small client pages touches one of a tile's pages,
  // and the write takes that one alone. Meaningful while the page is
  // modified; cleared as the page is written or drops its changes. Set by
  // a window without the lock (a window holds its page, and no write
  // reads it meanwhile).
  std::atomic<uint32_t> Changed{0};
  uint32_t GetChanged() const { return Changed.load(std::memory_order_relaxed); }
  void NoteChanged(uint32_t parts) {
    if ((GetChanged() & parts) != parts) Changed.fetch_or(parts, std::memory_order_relaxed);
  }
  void ClearChanged() { Changed.store(0, std::memory_order_relaxed); }
  // The parts covering bytes [offset, offset + count) of the page.
  uint32_t PartsFor(int32_t offset, int32_t count) const;
  // True when those bytes are read.
  bool HasRange(int32_t offset, int32_t count) const {
    const uint32_t missing = GetMissing();
    return missing == 0 || count <= 0 || (missing & PartsFor(offset, count)) == 0;
  }
  TBmxStoragePage* NextInBucket = nullptr;
  int32_t LockCount = 0;  // windows holding the page
  // The storage's list of modified pages, the most recently first-modified
  // first; doubly linked so that a page written early leaves it at once.
  TBmxStoragePage* NextModified = nullptr;
  TBmxStoragePage* PrevModified = nullptr;
  bool OnModifiedList = false;
  // The manager's list of pages no window holds, the most recently released
  // first. A page on it may have been modified since; an eviction skips
  // those it may not drop.
  bool InUnusedList = false;
  // Releases since it was put on the list, -1 for a page listed as it was
  // read or made, before its first use; above 0 it was used again (see
  // Lock).
  int8_t Releases = 0;
  // Read for a few bytes of a client page (a record), not for the whole of
  // it: such a page waits on the manager's trial list, which keeps a small
  // share of the cache, until it is used again. Changed only while the page
  // is on no list.
  bool OnTrial = false;
  TBmxStoragePage* PrevUnused = nullptr;
  TBmxStoragePage* NextUnused = nullptr;
};

// Decides for each cached page of a storage whether it is dropped (true).
using TBmxTileCondition = bool (TBmxPageManager::*)(TBmxStoragePage* page, int32_t argument);

// One open file. Owned by the manager's table; all fields are changed under
// the manager's lock. Tile count and page size are atomics because client
// getters read them without it.
class TBmxStorage {
public:
  // Raises EBmxPageManager when the file's size cannot be trusted.
  TBmxStorage(TMrvFileSystem* fileSystem, int32_t fileHandle, std::u16string name);
  TBmxStorage(const TBmxStorage&) = delete;
  TBmxStorage& operator=(const TBmxStorage&) = delete;

  // Tile count from the file's size; the hash grows to fit it.
  void Update();
  int32_t GetTileSize() const { return TileSize; }
  int32_t GetTilesPerPage() const;
  int32_t CalcHashCode(int32_t tile) const;
  // The first valid page starting at `tile`, or nullptr.
  TBmxStoragePage* FindTile(int32_t tile) const;
  // Appends the page at the end of its bucket's chain.
  void InsertPage(TBmxStoragePage* page);
  // False when the page is not in the hash.
  bool RemovePage(TBmxStoragePage* page);
  // Pushes a clean page onto the modified list; nothing for others.
  void ModifyPage(TBmxStoragePage* page);
  // Takes a page off the modified list; nothing when it is not on it.
  void UnlinkModified(TBmxStoragePage* page);
  void ClearModifications();
  // Forgets every bucket and the modified list without touching the pages.
  void ClearTileCache();
  // Unlinks every page the condition drops, then prunes the modified list
  // to the pages still modified.
  void DiscardPages(int32_t argument, TBmxTileCondition condition, TBmxPageManager* manager);
  // DiscardPages with TileOutsideStorageCondition: drops the pages from tile
  // `first` on, looking only where such pages can be when they are few (a
  // file that shrinks by a page at a time does not walk the whole cache).
  void DiscardTilesFrom(int32_t first, TBmxPageManager* manager);
  void SetPageSize(int32_t size) { PageSize.store(size, std::memory_order_release); }
  // Also grows the hash when the file has outgrown it.
  void SetTileCount(int32_t count);
  int32_t GetTileCount() const { return TileCount.load(std::memory_order_acquire); }
  int32_t GetPageSize() const { return PageSize.load(std::memory_order_acquire); }
  int32_t GetBucketCount() const { return int32_t(Buckets.size()); }
  TBmxStoragePage* GetModifiedHead() const { return ModifiedHead; }
  // Takes every page before `page` off the list (all of them when `page`
  // is not on it).
  void SetModifiedHead(TBmxStoragePage* page);
  // Every cached page, bucket by bucket (diagnostics and tests).
  std::vector<TBmxStoragePage*> CachedPages() const;

  // The tiles the file held when it was last flushed (or opened, or undone):
  // the committed file. Pages wholly beyond it are not part of it, so they
  // may be written before the flush when the cache needs room; an undo or
  // the last close without a flush cuts the file back to it.
  int32_t GetCommittedTiles() const { return CommittedTiles; }
  // True when pages beyond the committed file have been written since.
  bool HasEarlyWrites() const { return WrittenEnd > CommittedTiles; }
  // Notes that tiles up to `end` were written before the flush.
  void NoteEarlyWrite(int32_t end) { WrittenEnd = std::max(WrittenEnd, end); }
  // The tile count and the file now agree; what the file holds is committed.
  void NoteCommitted() {
    CommittedTiles = GetTileCount();
    WrittenEnd = 0;
  }
  // Cuts what was written beyond the committed file and beyond `tiles`, so
  // that no byte written before a flush outlives the pages it belonged to.
  void CutEarlyWrites(int32_t tiles);

  // Moves on with every change of the cached content (a write through a
  // window or a stream, pages dropped or read again): an owner that keeps a
  // position between calls trusts it only while this stays the same.
  uint64_t GetChangeCount() const { return ChangeCount.load(std::memory_order_acquire); }
  void NoteChange() { ChangeCount.fetch_add(1, std::memory_order_acq_rel); }

  std::u16string Name;
  TMrvFileSystem* FileSystem;
  bool ReadOnly = false;
  bool Exclusive = false;
  int32_t FileHandle;
  int32_t RefCount = 0;
  // The client (session) number of every open of the file, once per open.
  std::vector<int32_t> Openers;

private:
  void Rehash(int32_t bucketCount);
  void LinkPage(TBmxStoragePage* page);
  // The body of DiscardPages over the given buckets (all when null); the
  // highest first tile among the pages it kept, -1 when none.
  int32_t DiscardInBuckets(int32_t argument, TBmxTileCondition condition, TBmxPageManager* manager,
                           const std::vector<int32_t>* buckets);

  int32_t TileSize;
  std::atomic<int32_t> TileCount{0};
  std::atomic<int32_t> PageSize{0};
  std::vector<TBmxStoragePage*> Buckets;  // heads
  int32_t CachedCount = 0;                 // pages in the buckets
  int32_t HighestFirstTile = -1;           // no page in the buckets starts beyond it
  TBmxStoragePage* ModifiedHead = nullptr;
  int32_t CommittedTiles = 0;
  int32_t WrittenEnd = 0;  // the end of the tiles written before the flush
public:
  // Where the last page read from the file ended: a page read right after
  // it is read whole (a walk through the file), others part by part.
  int32_t LastReadEnd = -1;

private:
  std::atomic<uint64_t> ChangeCount{0};
};

// A registered database file system.
class TBmxFileSystemEntry {
public:
  TBmxFileSystemEntry(std::u16string path, std::unique_ptr<TMrvFileSystem> fileSystem)
      : Path(std::move(path)), FileSystem(std::move(fileSystem)) {}
  TBmxFileSystemEntry* AddReference() {
    ++RefCount;
    return this;
  }
  // True when the count fell below 1.
  bool ReleaseReference() { return --RefCount < 1; }

  std::u16string Path;
  std::unique_ptr<TMrvFileSystem> FileSystem;
  int32_t RefCount = 0;
};

class TBmxPageManager {
public:
  TBmxPageManager();
  // Frees the registry with its file systems, the storages still open and
  // every page. No client storage or window may outlive it.
  ~TBmxPageManager();
  TBmxPageManager(const TBmxPageManager&) = delete;
  TBmxPageManager& operator=(const TBmxPageManager&) = delete;

  void Acquire() { Section.Enter(); }
  void Release() { Section.Leave(); }

  // --- File-system registry. A caller that must not race another thread
  // opening the same database holds Acquire() across Find / Add / Get.
  // Registers the file system under the path with no reference and answers
  // it; when the path is registered already the new object is freed and the
  // registered one answered, so that one database never gets two.
  TMrvFileSystem* AddFileSystem(std::u16string_view path, std::unique_ptr<TMrvFileSystem> fileSystem);
  TBmxFileSystemEntry* FindFileSystemEntry(std::u16string_view path);
  TMrvFileSystem* FindFileSystem(std::u16string_view path);
  // As FindFileSystem, taking a reference.
  TMrvFileSystem* GetFileSystem(std::u16string_view path);
  TBmxFileSystemEntry* GetFileSystemEntry(const TMrvFileSystem* fileSystem);
  // Drops a reference; the last closes the file system and frees it.
  // Raises when it is not registered, or when storages on it are still open
  // at the last reference (the entry then stays, without references).
  void ReleaseFileSystem(TMrvFileSystem* fileSystem);
  int32_t GetFileSystemCount();

  // --- Storages.
  // The storage of the file, opened when no open storage has it, with one
  // more reference for the client. An open storage is answered whatever
  // flags it has, except across clients where one open is exclusive: as
  // the system refuses a second handle then, this raises
  // EBmxPMStorageAccessDenied (a sharing violation).
  TBmxStorageHdl OpenStorage(TMrvFileSystem* fileSystem, std::u16string_view name, bool readOnly,
                             bool exclusive, int32_t client = 0);
  // Creates the file and answers a new storage with one reference.
  TBmxStorageHdl CreateStorage(TMrvFileSystem* fileSystem, std::u16string_view name, int32_t client = 0);
  // Puts the storage into the highest empty slot, else appends it.
  TBmxStorageHdl AddStorage(std::unique_ptr<TBmxStorage> storage);
  TBmxStorageHdl FindStorage(const TMrvFileSystem* fileSystem, std::u16string_view name);
  TBmxStorage* GetStorage(TBmxStorageHdl handle);
  // Drops a reference; the last drops every page of the storage (unwritten
  // changes included), closes the file and empties the slot.
  void CloseStorage(int32_t client, TBmxStorageHdl handle);
  // Closes the file and opens it again by name, read/write and shared.
  void UpdateStorageDir(TBmxStorageHdl handle);
  int32_t GetStorageSlotCount();

  // --- Pages (under the lock; the callers are client storages and windows).
  // The cached page starting at firstTile, loaded when missing.
  TBmxStoragePage* ReadStorageTile(int32_t client, TBmxStorageHdl handle, int32_t firstTile,
                                   int32_t tileCount);
  // The same, with only the parts covering bytes [offset, offset + count)
  // of the page sure to be read (none for a count of 0).
  TBmxStoragePage* ReadStorageTile(int32_t client, TBmxStorageHdl handle, int32_t firstTile,
                                   int32_t tileCount, int32_t offset, int32_t count);
  // Reads the parts of a cached page covering [offset, offset + count) that
  // are not loaded yet.
  void LoadPageRange(TBmxStoragePage* page, int32_t offset, int32_t count);
  // A new zero-filled page for tiles the file does not hold yet; the
  // storage's tile count grows to cover it.
  TBmxStoragePage* NewStorageTile(int32_t client, TBmxStorageHdl handle, int32_t firstTile,
                                  int32_t tileCount);
  // Reads a page from the file, not looking in the cache and not inserting.
  TBmxStoragePage* LoadTile(int32_t client, TBmxStorageHdl handle, int32_t tileCount,
                            int32_t firstTile);
  void ReloadTile(TBmxStoragePage* page);
  // Lists the page as modified and notes `parts` of it changed (all of
  // them unless a window names those of its client page).
  TBmxStorage* ModifyPage(TBmxStoragePage* page, uint32_t parts = ~0u);
  TBmxStoragePage* GetNewStorageTile(int32_t size);
  void ReturnStorageTile(TBmxStoragePage* page);
  std::vector<std::unique_ptr<TBmxStoragePage>>& GetTileCache(int32_t size);

  // --- Cache size.
  void RegisterClient(int32_t client, int32_t kilobytes);
  void UnregisterClient(int32_t client, int32_t kilobytes);
  // Makes room before a page buffer of `size` bytes is taken (0: only
  // brings the cache under its limit): spare buffers are freed first, then
  // the pages no window has held for the longest time are dropped. A page
  // with unwritten changes is dropped only when it lies wholly beyond the
  // committed file, after it has been written; the others stay, whatever
  // the limit, and the limit is then a target only.
  void CheckCacheLimit(int32_t size);
  void CheckCacheLimit() { CheckCacheLimit(0); }
  void FreeStorageCache();
  void DiscardUnusedPages(int32_t unused = 0);
  int64_t GetCacheLimit();
  int64_t GetCacheSize();
  // Memory an operation holds beside the cache for a while (the records a
  // join reads ahead, the keys of a delete of many rows) is counted within
  // the cache limit while it is held: the limit goes down by the bytes
  // lent, at most half of it, the cache gives up pages as far as it may,
  // and the memory they held goes back to the system for the operation's
  // own to take its place. Answers the bytes lent, which ReturnCache gives
  // back to the limit. GetCacheLimit answers the limit less what is lent.
  int64_t LendCache(int64_t bytes);
  void ReturnCache(int64_t bytes);
  // Free pages of every size class.
  int32_t GetFreePageCount();
  // Bytes of page buffers freed from the cache and kept for the next pages
  // (at most the cache limit), and how many buffers were made anew.
  int64_t GetKeptBufferBytes();
  int64_t GetBuffersMade();
  // Bytes the manager has read from files into pages and written from pages
  // to files since it was made (for measurements).
  int64_t GetBytesRead();
  int64_t GetBytesWritten();

  // --- Conditions of TBmxStorage::DiscardPages.
  bool PageCloseCondition(TBmxStoragePage* page, int32_t argument);
  bool PageInvalidateCondition(TBmxStoragePage* page, int32_t argument);
  bool PageUndoCondition(TBmxStoragePage* page, int32_t argument);
  bool PageUnusedCondition(TBmxStoragePage* page, int32_t argument);
  bool TileOutsideStorageCondition(TBmxStoragePage* page, int32_t argument);

  // --- Diagnostics. The log is not owned.
  void SetLog(TMrvLog* log);
  void Log(int16_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Logs `what` at level 3 and raises EBmxPageManager "what: why".
  [[noreturn]] void Error(std::string_view what, std::string_view why);
  // The same for a read the file system failed: EBmxPMReadFailed.
  [[noreturn]] void ReadFailed(std::string_view what);
  void NotYetImplemented() {}

private:
  TBmxStorage& StorageOf(TBmxStorageHdl handle);
  void FreePage(std::unique_ptr<TBmxStoragePage> page);
  void ReadInto(TBmxStoragePage* page, TBmxStorage& storage, int32_t from, int32_t count, const char* what);
  // A page taken for `size` bytes at firstTile, nothing read yet.
  TBmxStoragePage* TakePage(TBmxStorage& storage, TBmxStorageHdl handle, int32_t firstTile, int32_t size);
  void LinkUnused(TBmxStoragePage* page);
  void UnlinkUnused(TBmxStoragePage* page);
  // Frees one free buffer, keeping the last one of `keepClass` (the class
  // about to be taken); false when there is none to free.
  bool FreeSpareBuffer(size_t keepClass);
  // Drops the page no window has held for the longest time that may go,
  // writing it first when it must; false when none may.
  bool EvictOldestUnused();
  // Writes a modified page whole; false when the write fell short.
  bool WritePage(TBmxStorage& storage, TBmxStoragePage* page);
  // Writes a changed page that lies beyond the committed file to make room
  // for others, in one call with the changed neighbours beyond it that no
  // window holds and whose read bytes continue its own; those are clean
  // after it. The parts at either end of that call that hold the file's own
  // bytes (TBmxStoragePage::Changed) stay out of it. False when the write fell short: every page stays changed,
  // and what reached the file is noted as written early.
  bool WriteEarly(TBmxStorage& storage, TBmxStoragePage* page);
  // Writes pages[0] and the pages after it that continue it in the file,
  // whole, in one write; answers how many went (0 when the write failed).
  std::size_t WriteRun(TBmxStorage& storage, const std::vector<TBmxStoragePage*>& pages, std::size_t first);
  friend class TBmxStoragePage;
  friend class TBmxClientStorage;

  // Buffers of pages the cache freed (FreePage), for the next pages it
  // takes: a buffer allocated anew costs the system a fault and a zero-fill
  // per 4 KiB on first touch, and a statement whose changes hold the cache
  // over its limit frees and takes a buffer for nearly every page it reads.
  // Kept within the cache limit, which it follows (see UpdateBufferBound):
  // the cache's bytes and these together stay within the most the cache
  // held plus a buffer per size class. Declared first: every page gives
  // its buffer back here as it goes, the last ones in the destructor.
  TBmxBlockPool Buffers{0};
  int64_t BuffersMade = 0;
  void UpdateBufferBound();
  std::vector<std::unique_ptr<TBmxFileSystemEntry>> FileSystems;
  std::vector<std::unique_ptr<TBmxStorage>> Storages;  // slot = handle - 1
  std::vector<std::vector<std::unique_ptr<TBmxStoragePage>>> TileCaches;  // by size / 8192
  platform::TCriticalSection Section;
  TMrvLog* AttachedLog = nullptr;
  int64_t CacheLimit = 0;  // bytes; the sum of many sessions overflows 32 bits
  int64_t Lent = 0;        // bytes of the sessions' limits lent (LendCache)
  int64_t CacheSize = 0;   // bytes of every buffer allocated, used or free
  int64_t BytesRead = 0;
  std::vector<uint8_t> SpareRead;  // see LoadPageRange
  std::vector<TBmxStoragePage*> EarlyRun;  // see WriteEarly
  std::vector<TMrvWriteSpan> RunSpans;      // see WriteEarly and WriteRun
  int64_t BytesWritten = 0;
  // Every cached page no window holds is on one of these lists, the most
  // recently released at the head; evictions take from the tails. Held
  // pages may be on them too (see TBmxStoragePage::Lock). Pages read for a
  // record (TBmxStoragePage::OnTrial) are on the trial list: while it holds
  // more than its share of the cache, its oldest page goes first, so that
  // records read once at random (a lookup, a walk in index order) do not
  // push out the index pages that every lookup passes through. A trial
  // page used again moves to the main list when an eviction meets it.
  struct TUnusedList {
    TBmxStoragePage* Head = nullptr;
    TBmxStoragePage* Tail = nullptr;
    int64_t Bytes = 0;  // the capacity of its pages
  };
  TUnusedList& ListOf(const TBmxStoragePage* page) { return page->OnTrial ? TrialUnused : MainUnused; }
  TUnusedList MainUnused;
  TUnusedList TrialUnused;
public:
  // The share of the cache limit the trial list keeps before its pages go
  // first.
  static constexpr int64_t TrialShareDivisor = 8;
};

// The process-wide manager, made on first use.
TBmxPageManager& ThePageManager();
// Frees it. The package's shutdown calls it after FreeSessionList; a later
// ThePageManager() makes a new one.
void FreePageManager();

class TBmxStoragePageSite;

class TBmxClientStorage {
public:
  TBmxClientStorage(TBmxPageManager* pageManager, TMrvFileSystem* fileSystem, int32_t clientNumber);
  // A closed client of the other's manager, file system and client number.
  explicit TBmxClientStorage(const TBmxClientStorage* other);
  ~TBmxClientStorage();
  TBmxClientStorage(const TBmxClientStorage&) = delete;
  TBmxClientStorage& operator=(const TBmxClientStorage&) = delete;

  void SetFileName(std::u16string_view name) { FileName.assign(name); }
  const std::u16string& GetFileName() const { return FileName; }

  // Opens the file's storage and settles the page size: a storage that has
  // one imposes it, else the client's is taken, else the tile size.
  void Open(bool readOnly, bool exclusive);
  void NewStorage();
  // Unwritten changes stay in the storage while other clients hold it.
  void Close();
  bool IsOpen() const { return StorageHdl != 0; }
  TBmxStorage* GetStorage() const { return Storage; }
  TBmxStorageHdl GetStorageHdl() const { return StorageHdl; }
  bool GetReadOnly() const;
  bool GetExclusive() const;
  int32_t GetClientNumber() const { return ClientNumber; }
  TBmxPageManager* GetPageManager() const { return PageManager; }
  TMrvFileSystem* GetFileSystem() const { return FileSystem; }
  TBmxStoragePageSite* GetOwnPage() const { return OwnPage.get(); }

  int32_t GetPageSize() const { return PageSize; }
  // A size must divide the tile size or be a multiple of it, and not exceed
  // BmxMaxPageSize (a page size is often read from a file header): else
  // EBmxPageManager.
  void SetPageSize(int32_t size);
  uint64_t GetSize() const;
  // Raises when the file holds more pages than a 32-bit count.
  int32_t GetPageCount() const;
  // GetPageCount() >= count, raising where it does, without its division:
  // every B-tree operation and every record read or written asks it.
  bool HoldsPages(int64_t count) const;
  void SetPageCount(int32_t count);

  std::unique_ptr<TBmxStoragePageSite> CreatePage();
  std::unique_ptr<TBmxStoragePageSite> NewPage(int32_t pageNo);
  std::unique_ptr<TBmxStoragePageSite> ReadPage(int32_t pageNo);

  // Writes every unwritten change of the storage, whoever made it.
  void Flush();
  // Writes them as Flush does, but what the file held at the last flush
  // stays its committed content: the file is not cut back to it by an undo
  // or a close, and pages beyond it only are written to make room. For
  // writes the owner's journal can take back (see bmxtablejournal.h).
  void WriteChanges();
  // Drops every unwritten change of the storage; held pages read again.
  void Undo();
  // Forgets the cached content (another process may have changed the file).
  void Invalidate();
  void UpdateDir();

  // Bypass the cache; the file system's result as it is.
  int32_t ReadDirect(int64_t position, void* buffer, int32_t count);
  int32_t WriteDirect(int64_t position, const void* buffer, int32_t count);

private:
  void CheckOpen(const char* what) const;
  void Settle(bool opened);
  // Flush and WriteChanges without their lock and the committed size.
  void WriteModified();

  TBmxPageManager* PageManager;
  TMrvFileSystem* FileSystem;
  int32_t PageSize = 0;
  int32_t ClientNumber;
  TBmxStorageHdl StorageHdl = 0;
  TBmxStorage* Storage = nullptr;  // alive while this client holds a reference
  std::u16string FileName;
  std::unique_ptr<TBmxStoragePageSite> OwnPage;
  // Every window made on this client: closing unloads them, so no window
  // keeps a page of a storage this client no longer holds; destroying the
  // client detaches them.
  std::vector<TBmxStoragePageSite*> Sites;
  friend class TBmxStoragePageSite;
};

// A window on one client page. Offsets are relative to the client page and
// checked against its size: an offset or count from a damaged file raises
// EBmxPageManager instead of reaching outside the page.
class TBmxStoragePageSite {
public:
  explicit TBmxStoragePageSite(TBmxClientStorage* clientStorage);
  ~TBmxStoragePageSite();
  TBmxStoragePageSite(const TBmxStoragePageSite&) = delete;
  TBmxStoragePageSite& operator=(const TBmxStoragePageSite&) = delete;

  // Stands on an existing page; "Loading page: Invalid page no" outside
  // 0 .. page count - 1.
  void LoadPage(int32_t pageNo);
  // As LoadPage, reading only the bytes [offset, offset + count) of the page
  // for now: a record read from a large page costs the part it lies in. The
  // rest is read when an access reaches it.
  void LoadPagePart(int32_t pageNo, int32_t offset, int32_t count);
  // Stands on a page, creating it beyond the storage's end.
  void InitPage(int32_t pageNo);
  void UnloadPage();
  void EnsurePageLoaded(bool create);

  int32_t GetPageNo() const { return PageNo; }
  int32_t GetOffset() const { return Offset; }
  // The client page's bytes while the window still stands where it was
  // placed, on a valid page read whole: what GetMemory answers then, without
  // a call. nullptr when GetMemory has work to do.
  uint8_t* PlacedMemory() const {
    const TBmxClientStorage* client = ClientStorage;
    if (!client || !StandsPlaced(*client) || Page->GetMissing() != 0) return nullptr;
    return Page->Buffer() + Offset;
  }
  // PlacedMemory when the window stands on `pageNo` and that page still
  // starts inside the file: what LoadPage(pageNo) followed by GetMemory
  // answers then. A B-tree descent asks this at every level, and between
  // random lookups most windows are still where the last one left them.
  uint8_t* PlacedMemory(int32_t pageNo) const {
    const TBmxClientStorage* client = ClientStorage;
    if (!client || pageNo != PageNo) return nullptr;
    const int32_t size = client->GetPageSize();
    if (size <= 0 || uint64_t(pageNo) * uint64_t(size) >= client->GetSize()) return nullptr;
    return PlacedMemory();
  }
  TBmxStoragePage* GetCachedPage() const { return Page; }
  uint8_t* GetMemory();
  int32_t GetPageSize() const;
  int32_t GetTileSize() const;

  int8_t ReadInt8(int32_t offset);
  int16_t ReadInt16(int32_t offset);
  int32_t ReadInt32(int32_t offset);
  void WriteInt16(int32_t offset, int16_t value);
  void WriteInt32(int32_t offset, int32_t value);
  // A 16-bit character count followed by the characters.
  void ReadWPWideString(int32_t offset, std::u16string& result);
  void WriteWPWideString(int32_t offset, std::u16string_view text);
  void CopyTo(int32_t pageOffset, void* destination, int32_t destinationOffset, int32_t count);
  void CopyFrom(const void* source, int32_t sourceOffset, int32_t pageOffset, int32_t count);
  void CopyFrom(TBmxStoragePageSite& source, int32_t sourceOffset, int32_t pageOffset, int32_t count);
  // Within the page; the ranges may overlap.
  void Copy(int32_t sourceOffset, int32_t destinationOffset, int32_t count);
  // Notes the page changed; the parts of this window's client page are the
  // ones noted (TBmxStoragePage::Changed).
  void Modify();
  // Copies the whole page to another number and stands there.
  void MovePage(int32_t pageNo);

private:
  // The client page's bytes [offset, offset + count), loaded and checked.
  // Every access of a B-tree operation after its first finds the window
  // still on the page it was placed on, with the page read: that is
  // answered here, without a call.
  uint8_t* Range(int32_t offset, int32_t count) {
    const TBmxClientStorage* client = ClientStorage;
    if (client && offset >= 0 && count >= 0 && int64_t(offset) + count <= client->GetPageSize() &&
        StandsPlaced(*client) && Page->GetMissing() == 0)
      return Page->Buffer() + Offset + offset;
    return LoadRange(offset, count);
  }
  // Range when the window must stand on its page first, or read part of
  // it, or the range is refused.
  uint8_t* LoadRange(int32_t offset, int32_t count);
  // EnsurePageLoaded, reading only [from, from + count) of the client page
  // when the page must be read.
  void Stand(bool create, int32_t from, int32_t count);
  // Notes what Page and Offset now stand for.
  void Place();
  // The parts of the cached page this window's client page covers, worked
  // out once for each place the window stands on: a B-tree insert notes
  // its page changed at every item it moves.
  uint32_t ClientParts() { return PartsPage == Page ? Parts : PlaceParts(); }
  uint32_t PlaceParts();
  // Page and Offset are still what Place worked out and the page is valid:
  // standing there again needs neither arithmetic nor the manager.
  bool StandsPlaced(const TBmxClientStorage& client) const {
    const TBmxStorage* storage = client.GetStorage();
    return Page && Page == PlacedPage && PageNo == PlacedPageNo && PageNo >= 0 && storage &&
           client.GetPageSize() == PlacedClientPageSize && storage->GetPageSize() == PlacedStoragePageSize &&
           Page->GetState() >= 0;
  }
  TBmxClientStorage& Client() const;
  friend class TBmxClientStorage;

  TBmxClientStorage* ClientStorage;
  int32_t PageNo = -1;
  int32_t Offset = 0;
  TBmxStoragePage* Page = nullptr;
  // What Page and Offset were worked out for: while page number and both
  // page sizes are unchanged, an access needs no placement arithmetic.
  TBmxStoragePage* PlacedPage = nullptr;
  int32_t PlacedPageNo = -1;
  int32_t PlacedClientPageSize = 0;
  int32_t PlacedStoragePageSize = 0;
  // What ClientParts answers while the window stands where Place put it
  // (Place forgets it).
  TBmxStoragePage* PartsPage = nullptr;
  uint32_t Parts = 0;
};

// A storage as a byte stream; it keeps no page locked between calls.
class TBmxStorageStream : public TStream {
public:
  TBmxStorageStream(TBmxPageManager* pageManager, TMrvFileSystem* fileSystem,
                    std::u16string_view fileName, int32_t unused, int32_t clientNumber);
  explicit TBmxStorageStream(TBmxClientStorage* clientStorage);
  ~TBmxStorageStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Clamped to 0 .. size; an unknown origin gives -1.
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t newSize) override;
  int32_t ReadAt(void* buffer, int64_t position, int32_t count, bool unused = false);
  int32_t WriteAt(const void* buffer, int64_t position, int32_t count, bool unused = false);
  int32_t GetPageSize();

private:
  // Under the lock: the page for the position, or nullptr past the end.
  TBmxStoragePage* CheckPageLoaded(int64_t position, bool forWriting);
  int32_t Transfer(void* readTo, const void* writeFrom, int32_t count);

  TBmxPageManager* PageManager;
  TMrvFileSystem* FileSystem;
  std::u16string FileName;
  int32_t ClientNumber;
  TBmxStorageHdl StorageHdl = 0;
  int64_t Position = 0;
};

}  // namespace brenmox
