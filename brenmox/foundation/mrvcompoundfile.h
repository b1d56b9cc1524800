#pragma once
// The single-file container: a whole database (data, index, memo and blob
// files) kept inside one operating-system file of fixed 8192-byte pages.
// docs/formats/bmxd-container.md gives the byte layout.
//
// Three layers live here:
// - TMrvVirtualFile / TMrvVirtualDirectory: one inner file or directory,
//   read and written through a cache of page slots;
// - TMrvCompoundFileImpl: the one object per container file and process that
//   owns the operating-system handle, the chain table, the root directory
//   and the sharing state (lock bytes 768 to 777, read and write phases, the
//   change counter, the commit thread);
// - TMrvCompoundFileIntf: a client's file-system face over it.
//
// Every value read from the container file is checked before it is used: a
// damaged container raises EBmxEngine (error 2, "Error while reading from
// file"), never reads or writes outside the file's pages. Opening for
// writing walks every chain the directories reach and refuses a container
// whose chains cross or run into the free list, so that damage is never
// spread by handing a live page out again.
//
// A writer killed at any instant leaves every committed file intact: the
// order in which a write phase's pages reach the disk is kept in one place,
// TMrvCompoundFileImpl::DoFlush, and described under "Crash ordering" in the
// format page. What a phase cut short leaves behind (pages no chain reaches,
// chains longer than their files) is given back by the next writer.
//
// Positions are 64-bit throughout. A container never grows past
// MrvMaxPageCount pages (just below 2 GiB), because readers of the format
// that compute positions in 32 bits would wrap beyond that; a write that
// would need more pages stops short with error 112 (disk full).
//
// Lock order: a face's operations take the implementation's critical section
// (through BeginRead / BeginWrite) and then, inside it, the byte-range locks
// on the container file. The process-wide list of open containers has its
// own mutex, taken before the critical section and never inside it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/uio.h>

#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace brenmox {

inline constexpr uint32_t MrvCompoundFileMagic = 0x39E47581u;
inline constexpr int32_t MrvCompoundFileVersion = 1;
inline constexpr int32_t MrvCompoundPageSize = 8192;
inline constexpr int32_t MrvCompoundHeaderSize = 28;
inline constexpr int32_t MrvFatOffset = 1024;  // chain-table entry 0
inline constexpr int32_t MrvDirectoryEntrySize = 109;
inline constexpr int32_t MrvMaxNameLength = 79;
inline constexpr int32_t MrvNoPage = INT32_MIN;  // 0x80000000
inline constexpr int64_t MrvMaxPageCount = int64_t{1} << 18;  // 2 GiB / 8192
inline constexpr int64_t MrvLockBytesStart = 768;
inline constexpr int64_t MrvLockBytesEnd = 778;  // one past the last lock byte
inline constexpr int32_t MrvLockRetries = 100;
inline constexpr uint32_t MrvCommitPeriodMs = 50;
// In header bytes 1020 to 1023, which no reader of the format reads: set
// while a commit is writing, so that a process finding it set knows that a
// writer died half-way ("work").
inline constexpr int64_t MrvPhaseMarkOffset = 1020;
inline constexpr uint32_t MrvPhaseMark = 0x6B726F77u;

class TMrvCompoundFileImpl;
class TMrvCompoundFileIntf;
class TMrvVirtualDirectory;

// Failures of the container itself. The code is 0 for the system's own
// messages; 112 marks "the container is full".
class EMrvCompoundFileError : public platform::Exception {
public:
  explicit EMrvCompoundFileError(std::string message, int16_t code = 0)
      : platform::Exception(std::move(message)), Code(code) {}
  int16_t GetCode() const noexcept { return Code; }

private:
  int16_t Code;
};

// Every write a container makes to its own file passes here, in the order it
// is made, so that a test can stop the writer at any one of them (as if the
// process were killed there) or make one fail half-way.
class TMrvContainerWriter {
public:
  virtual ~TMrvContainerWriter() = default;
  // Writes the parts one after another from `offset`: the bytes written, or
  // -1 with the last error set (a failed write may have written a part).
  virtual int64_t Write(platform::File& file, int64_t offset, const iovec* parts, int count);
  // Cuts or extends the file.
  virtual bool SetFileSize(platform::File& file, int64_t size);
  // Forces what was written to the disk: false with the last error.
  virtual bool Flush(platform::File& file);
};

// Flags of a directory entry.
inline constexpr uint8_t defDirectory = 0x01;
inline constexpr uint8_t defInternal = 0x02;

// One 109-byte directory entry, decoded.
struct TMrvDirectoryEntry {
  std::string Name;  // at most 79 characters; empty for a free entry
  uint8_t Flags = 0;
  int64_t Size = 0;
  double CreationTime = 0.0;
  double ModificationTime = 0.0;
  int32_t StartPage = -1;

  bool IsFree() const { return Name.empty(); }
  bool IsDirectory() const { return (Flags & defDirectory) != 0; }
  void Encode(uint8_t* out) const;  // exactly MrvDirectoryEntrySize bytes
  static TMrvDirectoryEntry Decode(const uint8_t* in);
};

// Flags of a page slot.
inline constexpr uint8_t fpfUnused = 0x01;
inline constexpr uint8_t fpfNew = 0x02;  // a fresh page: never read from the file
inline constexpr uint8_t fpfModified = 0x04;
inline constexpr uint8_t fpfLocked = 0x08;  // never dropped from the cache

struct TMrvPageSlot {
  int32_t PageNo = MrvNoPage;
  int64_t FilePos = INT64_MIN;  // position of the page's first byte in the inner file
  uint8_t Flags = fpfUnused;
  std::unique_ptr<uint8_t[]> Buffer;  // one page, zero-filled when made
};

// One open inner file (or directory, or the chain table, or the root).
//
// The file keeps the page numbers of its chain as far as it has followed it,
// so a position finds its page without walking the chain from the start, and
// a cache of at most MaxCachedSlots page slots (the container's cache size),
// least recently used dropped first. A page appended when the file grows gets its number at once; the
// rest of the cache stays.
class TMrvVirtualFile {
public:
  static constexpr size_t MaxCachedSlots = 512;

  // The chain table (start page 0) or the root directory (start page 1).
  TMrvVirtualFile(TMrvCompoundFileImpl& impl, int64_t size, int32_t startPage);
  // The inner file of entry `entryIndex` of `parent`.
  TMrvVirtualFile(TMrvVirtualDirectory& parent, int32_t entryIndex);
  virtual ~TMrvVirtualFile();
  TMrvVirtualFile(const TMrvVirtualFile&) = delete;
  TMrvVirtualFile& operator=(const TMrvVirtualFile&) = delete;

  virtual bool IsDirectory() const { return false; }

  void AddRef() { ++RefCount; }
  // True when the count reached 0.
  bool DecRefCount() { return --RefCount <= 0; }
  int32_t GetRefCount() const { return RefCount; }

  // Reads up to `count` bytes at `position`; nothing for a negative position
  // or one past the size.
  int32_t Read(void* buffer, int32_t count, int64_t position);
  // Writes at `position`, which may be at most the size (an inner file has
  // no holes); the size grows with a write past the end. Returns the bytes
  // written: fewer when the container is full.
  int32_t Write(const void* buffer, int32_t count, int64_t position);
  int64_t GetSize();
  bool EndOfFile(int64_t position) { return position >= GetSize(); }
  // Cuts or extends the chain to whole pages for `size` and records the
  // size in the entry.
  void SetSize(int64_t size);
  // Records start page and size in the entry; an inner file (not a
  // directory) also writes its modified pages back.
  void Flush();
  // Writes new and modified pages back; with `discard` drops every page not
  // locked in the cache.
  void CommitPageSlots(bool discard);
  // Forgets cached pages and, for a file with a parent, size and start page.
  void DiscardBuffers();
  void Rename(std::string_view newName);

  int32_t GetStartPage() const { return StartPage; }
  TMrvVirtualDirectory* GetParent() const { return Parent; }
  int32_t GetEntryIndex() const { return EntryIndex; }
  TMrvCompoundFileImpl& GetImpl() const { return Impl; }
  size_t GetCachedSlotCount() const { return Slots.size(); }
  bool HasModifiedSlots() const;

protected:
  friend class TMrvCompoundFileImpl;

  // The slot holding `position`. At the end of the file on a page boundary
  // a write gets a fresh page appended to the chain; a read raises
  // EInOutError "Invalid file position.".
  // `coming` is how many bytes from the page's start a write is about to
  // fill, so that a fresh page is cleared only behind them.
  TMrvPageSlot& GetPageSlot(bool forWriting, int64_t position, int64_t coming = 0);
  // The container page of page `index` of this file; -1 when the chain ends
  // before it. Raises EBmxEngine for a chain that leaves the container or
  // runs in a circle.
  int32_t PageOfIndex(int64_t index);
  // Loads (or makes fresh) the slot for page `index`, stored in `pageNo`.
  // A fresh slot is cleared from `zeroFrom` on.
  TMrvPageSlot& LoadPageSlot(int64_t index, int32_t pageNo, bool fresh, int64_t zeroFrom = 0);
  TMrvPageSlot* FindSlot(int64_t index);
  void DropSlot(int64_t index);
  void DropSlotsFrom(int64_t firstIndex);
  void ReadSizeFromEntry();
  void TrimCache();
  // Forgets the chain's pages from the `count`th on.
  void KeepChainPages(size_t count);

  TMrvCompoundFileImpl& Impl;
  TMrvVirtualDirectory* Parent = nullptr;
  int32_t EntryIndex = -1;
  int32_t StartPage = -1;
  int64_t Size = 0;
  bool SizeKnown = true;
  // Page numbers of the chain from its start, as far as followed;
  // ChainComplete once its end (-1) was seen.
  std::vector<int32_t> Pages;
  std::unordered_set<int32_t> PagesSeen;  // the same pages, to notice a chain in a circle
  bool ChainComplete = false;
  std::list<TMrvPageSlot> Slots;  // most recently used first
  std::vector<std::unique_ptr<uint8_t[]>> SparePages;  // buffers of dropped slots, for reuse
  std::unordered_map<int64_t, std::list<TMrvPageSlot>::iterator> SlotIndex;
  bool Committing = false;
  int32_t RefCount = 0;
};

class TMrvVirtualDirectory : public TMrvVirtualFile {
public:
  using TMrvVirtualFile::TMrvVirtualFile;

  bool IsDirectory() const override { return true; }

  int32_t EntryCount() { return int32_t(GetSize() / MrvDirectoryEntrySize); }
  TMrvDirectoryEntry ReadEntry(int32_t index);
  void WriteEntry(int32_t index, const TMrvDirectoryEntry& entry);
  // The first entry from `firstIndex` on that matches `pattern` (wildcards
  // "*" and "?", ignoring case; "*.*" takes names without a dot too). The
  // empty pattern finds free entries only. -1 when none.
  int32_t FindEntry(std::string_view pattern, int32_t firstIndex = 0);
  // The used entry named exactly `name` (ignoring case), or -1.
  int32_t FindName(std::string_view name);
  int32_t InsertVirtualFile(std::string_view name, uint8_t flags, int32_t startPage);
  // Raises EInOutError "File %s not found." when no entry has the name.
  void DeleteVirtualFile(std::string_view name);
  void UpdateEntry(int32_t index, int32_t startPage, int64_t size);
  // Raises EInOutError "File %s does not exist." when absent.
  int32_t GetStartPageNo(std::string_view name);
  bool IsEmpty() { return FindEntry("*") < 0; }
};

// The physical lock a container holds on its lock bytes.
enum TMrvPhysicalLockType : uint8_t { pltNone = 0, pltRead = 1, pltWrite = 2 };

// The one shared object per container file in a process.
class TMrvCompoundFileImpl {
public:
  TMrvCompoundFileImpl(std::string fileName, bool readOnly, bool exclusive);
  // A destructor cannot raise "Must close compound file before destroying
  // it.": an implementation still open (its last client failed half-way) is
  // taken down here without writing anything more.
  ~TMrvCompoundFileImpl();
  TMrvCompoundFileImpl(const TMrvCompoundFileImpl&) = delete;
  TMrvCompoundFileImpl& operator=(const TMrvCompoundFileImpl&) = delete;

  // Writes a new, empty container at the file name (8301 bytes).
  void NewFile();

  int32_t RegisterClient();
  // True when that was the last client (the caller then closes and frees).
  bool UnregisterClient(int32_t client);

  // Opens the container: the file, a shared lock while the header is read
  // and checked, the commit thread. `client` holds the read section for
  // that time.
  void Open(int32_t client);
  void Close();
  bool GetIsOpen() const { return File.IsOpen(); }
  uint32_t GetFileMode() const;
  void CheckOpen(bool forWriting) const;

  // Sections. When one is begun the critical section stays entered until
  // the matching End; when it is refused (lock not had, or another client's
  // section in the way) nothing is held and the result is false.
  bool BeginRead(int32_t client);
  bool BeginWrite(int32_t client);
  void EndRead(int32_t client);
  void EndWrite(int32_t client);
  // First client other than `skip` holding a read (when `reads`) or write
  // (when `writes`) section; 0 when none.
  int32_t FindLock(bool reads, bool writes, int32_t skip) const;

  // Ends the read or write phase when no client needs it any more. Call
  // with the critical section held.
  void DoCommit();
  // Writes everything the write phase changed, in the crash-safe order;
  // the phase itself goes on. With secure flush (or `force`) each step of
  // the order reaches the disk before the next begins.
  void DoFlush(bool force = false);
  // Secure flush: every commit forces its steps to the disk.
  void SetSecureFlush(bool value) { SecureFlush = value; }
  // Commits what the write phase changed so far and forces it to the disk,
  // whatever the secure-flush setting. Raises EMrvCompoundFileError when a
  // write or flush fails.
  void CommitDurably();
  // Drops every cached page when another process changed the container.
  void DoUpdate();
  void DiscardBuffers();

  void Acquire() { Section.Enter(); }
  void Release() { Section.Leave(); }
  bool TryAcquire() { return Section.TryEnter(); }

  // 0, or -32 when the lock bytes could not be had.
  int32_t Lock(bool exclusive);
  void Unlock(bool exclusive);

  uint32_t GetChangeCounter();
  void SetChangeCounter(uint32_t value, bool markModified);

  // Header and chain table.
  int32_t GetFATEntry(int32_t page);
  void SetFATEntry(int32_t page, int32_t next);
  // The cached chain-table page holding `page`'s entry, loaded when needed;
  // `offset` receives the entry's place in it.
  TMrvPageSlot& FATEntrySlot(int32_t page, int64_t& offset);
  int32_t GetPageCount();
  void SetPageCount(int32_t count);
  int32_t GetRootDirSize();
  void SetRootDirSize(int32_t size);
  int32_t GetFirstFreePage();
  void SetFirstFreePage(int32_t page);
  int32_t GetFreePagesCount();
  bool IsPageInFreeList(int32_t page);
  void RemovePageFromFreeList(int32_t page);
  // The chain from `firstPage` onto the free list: pages taken in this
  // write phase at once, the others at commit (see SetSize).
  void AddPagesToFreeList(int32_t firstPage);
  // Appends `count` pages to the chain ending at `last` (a negative `last`
  // starts a new chain and receives its first page). Returns the new last
  // page. Raises EMrvCompoundFileError code 112 when the container would
  // outgrow MrvMaxPageCount; nothing is changed then.
  int32_t AppendFATEntries(int32_t& last, int32_t count);
  // Cuts or extends the chain from `start` to `pages` pages. Pages cut off
  // a chain the disk still uses are given back at the next commit, after
  // the directory entries that stop naming them.
  void SetSize(int32_t& start, int32_t pages);

  // Named inner files and directories; codes 0 or a negative error.
  int32_t CreateFile(int32_t client, std::string_view path, TMrvVirtualFile** created);
  int32_t CreateDir(int32_t client, std::string_view path);
  int32_t DeleteFile(int32_t client, std::string_view path);
  int32_t RemoveDir(int32_t client, std::string_view path);
  int32_t RenameFile(int32_t client, std::string_view oldPath, std::string_view newPath);
  int32_t FindFirstFile(int32_t client, std::string_view path, TMrvFindFileRec& rec, int32_t attributes);
  int32_t FindNextFile(int32_t client, TMrvFindFileRec& rec);
  TMrvVirtualFile* GetVirtualFile(std::string_view path);
  TMrvVirtualDirectory* GetVirtualDirectory(std::string_view path);
  // The directory of entry `index` of `parent` (none for a file's entry).
  TMrvVirtualDirectory* DirectoryAt(TMrvVirtualDirectory& parent, int32_t index);

  void AddVirtualFile(std::unique_ptr<TMrvVirtualFile> file);
  // Drops one reference; the last one writes the file back and frees it.
  void ReleaseVirtualFile(TMrvVirtualFile* file);
  void FreeVirtualFile(TMrvVirtualFile* file);
  bool HasOpenFiles() const;

  // Raises EBmxEngine: the container file is damaged.
  [[noreturn]] void Damaged(std::string_view what) const;

  // What a walk of every chain the directories reach finds.
  struct TSurvey {
    std::string Damage;  // why writing is unsafe (chains cross, a live page on the free list, ...); empty when not
    bool Leftovers = false;  // pages no chain reaches, chains longer than their files, a broken free list
    std::vector<uint8_t> Used;  // per page: 1 when a reached chain holds it
    std::vector<int32_t> TrimAfter;  // last pages of chains longer than their files
    // Empty files holding a page: their directory (entry indices from the
    // root) and entry.
    std::vector<std::pair<std::vector<int32_t>, int32_t>> EmptyWithPage;
  };
  TSurvey Survey();
  // Whether the free list must be rebuilt before a page is handed out.
  bool GetRepairWanted() const { return RepairWanted; }
  // An implementation that only checks: opening neither refuses a damaged
  // container nor repairs one.
  void SetCheckOnly(bool value) { CheckOnly = value; }
  // The page slots each open inner file may cache (MaxCachedSlots unless
  // set; at least 2): a handful makes every phase drop and write pages.
  void SetCacheSlots(size_t slots) { CacheSlots = std::max<size_t>(slots, 2); }
  size_t GetCacheSlots() const { return CacheSlots; }

  const std::string& GetFileName() const { return FileName; }
  int32_t GetPageSize() const { return MrvCompoundPageSize; }
  bool GetReadOnly() const { return ReadOnly; }
  bool GetExclusive() const { return Exclusive; }
  TMrvPhysicalLockType GetLockState() const { return LockState; }
  int32_t GetLastSharedByte() const { return LastSharedByte; }
  TMrvVirtualFile& Fat() { return *Files[0]; }
  TMrvVirtualDirectory& Root() { return static_cast<TMrvVirtualDirectory&>(*Files[1]); }
  platform::File& GetFile() { return File; }
  // Where the writes go; nullptr gives the file itself back.
  void SetWriter(TMrvContainerWriter* writer);
  // Reads page `page` straight from the file (page 0 without the lock
  // bytes); short pages at the end of the file are filled with zeros.
  void LoadPage(int32_t page, uint8_t* buffer);
  void WritePage(int32_t page, const uint8_t* buffer, int32_t startPage);
  // Writes the slots' pages back and marks them clean.
  void WritePages(std::vector<TMrvPageSlot*>& slots, int32_t startPage);
  // Writes (page, bytes) pairs, neighbours together; sorts `pages`.
  void WriteRuns(std::vector<std::pair<int32_t, const uint8_t*>>& pages, int32_t startPage);

private:
  friend class TMrvVirtualFile;
  friend class TMrvCompoundFileIntf;

  struct ClientSections {
    int16_t Reads = -1;
    int16_t Writes = -1;
  };

  ClientSections& ClientOf(int32_t client);
  void ReadHeaderAndSetUp();
  void CheckHeader(const uint8_t* page0, int64_t fileSize) const;
  bool TryLockOnce(bool exclusive);
  void PauseBeforeRetry();
  void DoEndRead();
  void DoEndWrite();
  void StopCommitThread();
  void FreeAllFiles();
  uint32_t ReadMarkFromDisk();
  // Gives back what a write phase cut short left behind; inside a write
  // phase. Raises EBmxEngine when the container is damaged.
  void Repair();
  void RepairFrom(const TSurvey& survey);

  // Bookkeeping of the write phase for the crash ordering (DoFlush).
  bool IsFresh(int32_t page) const;
  void NoteEntryChange(int32_t page);
  // Frees the chain from `first`: fresh pages at once, the others at commit.
  void ReleaseChain(int32_t first);
  // A chain about to grow after `last`: when `last` was cut inside a chain
  // the disk still uses, the cut is committed first, since one entry cannot
  // reach the disk both before and after the directories.
  void BeforeGrowing(int32_t last);
  void PushFreePages(const std::vector<int32_t>& pages);
  void FreeReleasedPages();
  void DropFreePagesAtTheEnd();
  void WriteMark(uint32_t value);
  // One step of the commit order on the disk (with `force`); raises
  // EMrvCompoundFileError when the flush fails.
  void ForceStep(bool force);
  // Writes the changed pages of the chain table, page 0 last. With
  // `cutsAsOnDisk` an entry cut where the disk still follows it goes out
  // with the value the disk has (its page stays changed) and the header
  // carries the mark; without, the header's mark is cleared. With `force`
  // the other pages are on the disk before page 0 is written.
  void WriteChainTable(bool cutsAsOnDisk, bool force);
  void ResetPhase();

  std::string FileName;
  bool ReadOnly;
  bool Exclusive;
  platform::File File;
  TMrvContainerWriter* Writer;
  std::vector<std::unique_ptr<TMrvVirtualFile>> Files;  // 0 chain table, 1 root
  std::vector<ClientSections> Clients;
  int32_t LastSharedByte = int32_t(MrvLockBytesStart);
  TMrvPhysicalLockType LockState = pltNone;
  // The ranges of lock bytes held, each as (offset, length).
  std::vector<std::pair<int64_t, int64_t>> HeldLocks;
  std::unique_ptr<platform::TThread> CommitThread;
  platform::TCriticalSection Section;

  bool CheckOnly = false;
  bool SecureFlush = false;
  size_t CacheSlots = TMrvVirtualFile::MaxCachedSlots;
  bool RepairWanted = false;
  bool MarkOnDisk = false;
  // The page count the disk had when the phase began (or at its last
  // commit): pages from there on are fresh.
  int32_t CommittedPageCount = 0;
  std::unordered_set<int32_t> TakenFromFreeList;  // fresh pages below CommittedPageCount
  std::unordered_map<int32_t, int32_t> FirstEntries;  // chain entries changed: their value on the disk
  std::unordered_set<int32_t> CutEntries;  // ends of chains cut where the disk still follows them
  std::vector<int32_t> ReleasedPages;  // cut off chains the disk still uses
  bool FreedPages = false;  // pages went to the free list: the container may end earlier
};

using TMrvCompoundFileDefectEvent = std::function<void(const std::string& path, const std::string& message)>;

// A check of what one inner file holds, beyond the container's own
// structure: the table layer fills it with the check of a table's indexes
// against its records. PerformCheck calls it for each inner file the
// directories name, with a read-only face on the container it holds
// exclusively; `file` is the inner file's name for that face, `path` the
// file's path as the container's own reports give it. Every finding goes to
// `report`. It must not raise.
using TMrvInnerFileCheck = std::function<void(TMrvFileSystem& container, const std::string& file,
                                              const std::string& path, const TMrvCompoundFileDefectEvent& report)>;

// The file-system face of a container for one client (one session).
class TMrvCompoundFileIntf : public TMrvFileSystem {
public:
  TMrvCompoundFileIntf();
  ~TMrvCompoundFileIntf() override;

  void SetFileName(std::string_view name);
  const std::string& GetFileName() const { return FileName; }
  void SetReadOnly(bool value) { ReadOnly = value; }
  void SetExclusive(bool value) { Exclusive = value; }
  // Secure flush: every commit of the container forces its steps to the
  // disk. Once on for a container, it stays on for every face of it.
  void SetSecureFlush(bool value);
  bool GetReadOnly() const { return ReadOnly; }
  // Raises EInOutError "Compound file is already open." while open.
  void SetSharedAccess(bool value);

  int32_t GetPageSize() override;
  void SetPageSize(int32_t size) override { PageSize = size; }
  void SetLastError(uint32_t error) override { LastError = error; }
  // Returns the code and clears it.
  uint32_t GetLastError() override;
  void Open() override;
  void Close() override;
  int32_t CreateFile(std::string_view name) override;
  int32_t OpenFile(std::string_view name, uint32_t mode) override;
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override;
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override;
  int64_t GetFileSize(int32_t handle) override;
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t position) override;
  void CloseFile(int32_t handle) override;
  // A lock on an inner file is a section of the whole container (write when
  // exclusive), held until UnlockFile; the byte range plays no part.
  int32_t LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool UnlockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) override;
  bool CreateDir(std::string_view name) override;
  bool RemoveDir(std::string_view name) override;
  bool FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) override;
  bool FindNextFile(TMrvFindFileRec& rec) override;
  void FindFileClose(TMrvFindFileRec& rec) override;
  bool DeleteFile(std::string_view name) override;
  bool RenameFile(std::string_view oldName, std::string_view newName) override;
  std::string ExpandFileName(std::string_view name) override;
  // The container commits what its write phase changed so far and forces it
  // to the disk (bmxd-container.md, "Crash ordering"): inner files have no
  // flush of their own. False with the last error when a write or flush
  // failed, or when a commit made on closing a file failed since the last
  // call.
  bool FlushFile(int32_t handle) override;
  bool FlushDirectory(std::string_view name) override;
  // The failure of a commit made on closing a file, not yet reported by a
  // flush, delete or rename.
  uint32_t TakeCloseFailure() override;

  bool BeginRead();
  bool BeginWrite();
  void EndRead();
  void EndWrite();

  // Whether the file is a container: its first four bytes are the magic, or
  // another process holds it without sharing so that it cannot be read.
  static bool IsCompoundFile(std::string_view fileName);
  // Writes a new, empty container at the face's file name.
  void NewFile();
  // Rebuilds the container without free pages; the old one is kept as
  // name.bak.ext.
  void Compress();
  void ExportFile(std::string_view innerName, std::string_view targetFileName);
  void ExportFiles(std::string_view innerMask, std::string_view targetPrefix, bool flag);
  // Checks the closed container for defects; returns their number. With an
  // inner-file check set, what each inner file holds is checked too.
  int32_t PerformCheck(const TMrvCompoundFileDefectEvent& onDefect);
  // Sets the check PerformCheck runs over each inner file (process-wide;
  // none, the default, checks the container's structure only).
  static void SetInnerFileCheck(TMrvInnerFileCheck check);

  uint32_t GetFileMode() const;
  bool GetIsOpen() const { return Impl != nullptr && Impl->GetIsOpen(); }
  bool HasOpenFiles() const;
  void CheckOpen(bool forWriting) const;
  bool CheckHandle(int32_t handle);
  void ClearLastError() { LastError = 0; }
  int32_t CreateFileHandle(TMrvVirtualFile* file);
  TMrvVirtualFile* GetVirtualFile(int32_t handle);

  // Inspection for tools.
  int32_t GetPageCount();
  int32_t GetFreeListPage();
  int32_t GetFreePagesCount();
  int32_t GetSuccessorPage(int32_t page);
  int32_t GetFirstPageNo(std::string_view innerName);
  void GetPageData(int32_t page, std::vector<uint8_t>& data);

  TMrvCompoundFileImpl* GetImpl() const { return Impl; }
  int32_t GetClient() const { return Client; }

private:
  // The inner-file checks of PerformCheck over `impl`, which it holds open.
  void CheckInnerFiles(TMrvCompoundFileImpl& impl, const std::vector<std::pair<std::string, std::string>>& files,
                       const TMrvCompoundFileDefectEvent& report);

  TMrvCompoundFileImpl* Impl = nullptr;
  std::unique_ptr<TMrvCompoundFileImpl> OwnImpl;  // when shared access is off
  int32_t Client = 0;
  bool ReadOnly = false;
  bool Exclusive = false;
  std::vector<TMrvVirtualFile*> Handles;
  uint32_t LastError = 0;
  int32_t PageSize = MrvCompoundPageSize;
  std::string FileName;
  bool SharedAccess = true;
  bool SecureFlush = false;
  // A commit that failed where no result could tell it (a file's close).
  uint32_t CommitFailure = 0;
};

}  // namespace brenmox
