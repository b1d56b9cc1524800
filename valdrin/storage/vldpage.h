#pragma once
// Pages of a page store and the cache that serves them to sessions.
//
// A page manager keeps one shared cache of committed pages for every session
// of a database and, per session, the pages that session changed but has not
// committed yet (its private list), the page numbers it allocated and the page
// numbers it released. Until a session commits (ApplyChanges) its changed
// pages are private: other sessions keep reading the committed version. A
// rollback (CancelChanges) throws them away. The derived managers (the
// database file, temporary and in-memory tables) supply the four storage
// operations InternalAddPage, InternalRemovePage, InternalReadPage and
// InternalWritePage.
//
// Pinning protocol: every GetPage and AddPage is matched by one PutPage. A page
// with a use count above 0 belongs to exactly one session; another session's
// GetPage of it fails (20090) until it is put back.
//
// Memory: the cache capacity bounds the pages a manager holds, committed and
// changed alike. When a released page takes it over the bound, clean pages
// of the shared cache go first, least recently used first. A manager that
// can spill (the database file) then writes a session's changed pages, least
// recently used first, to a private scratch file, never to storage: other
// sessions and processes keep reading the committed version, and a process
// that dies leaves nothing of them behind. The session reads them back from
// there, and its commit copies them into storage with its other pages, so a
// transaction needs memory for a handful of pages and a few bytes per page
// it changed, whatever its size.
//
// Concurrency: the manager does not lock itself. Callers serialise all calls
// of one manager (the database data's critical section, then a table data's);
// Lock/Unlock offer the manager's own critical section to callers that need
// it. Lock order: database data -> table data -> page manager.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/threads.h"

namespace valdrin {

class TVldStream;
class TVldPageManager;
class TVldSortedPageList;

// Session numbers every storage call names.
inline constexpr int32_t VldInvalidSessionID = -1;
inline constexpr int32_t VldEngineSessionID = -2;

// A page type argument of GetPage that accepts any stored type.
inline constexpr uint16_t VldAnyPageType = 255;

// The change counter of a page that was released or could not be read.
inline constexpr int32_t VldReleasedPageState = 0x7FFFFFFF;

// The 40-byte header at the start of every page of a manager whose header
// size is 40 (the database file). Little-endian; read and written field by
// field through TVldPage's accessors.
struct TVldDiskPageHeader {
  static constexpr uint16_t Size = 40;
  static constexpr int TagOffset = 0;             // "VLDP"
  static constexpr int ChangeCounterOffset = 4;   // int32
  static constexpr int PageTypeOffset = 8;        // uint16
  static constexpr int NextPageNoOffset = 10;     // int32, -1 none
  static constexpr int CRCOffset = 14;            // uint32
  static constexpr int CryptoAlgorithmOffset = 20;  // uint8
  static constexpr int TableObjectIDOffset = 22;  // int32, -1 none
  static constexpr int Reserved26Offset = 26;     // int32, -1
};

// One cached page: its number, its buffer (header then data) and its place in
// the cache. The buffer comes from the engine memory manager.
class TVldPage {
public:
  explicit TVldPage(TVldPageManager* pageManager);
  ~TVldPage();
  TVldPage(const TVldPage&) = delete;
  TVldPage& operator=(const TVldPage&) = delete;

  uint8_t* GetPageHeader() const { return PageBuffer; }
  inline uint8_t* GetPageData() const;
  inline uint16_t GetPageSize() const;
  inline uint16_t GetPageHeaderSize() const;
  inline uint16_t GetPageDataSize() const;
  // Bytes of the buffer (header included): the page size, or more once a
  // view enlarged it; 0 without a buffer.
  int32_t GetBufferSize() const { return PageBuffer == nullptr ? 0 : BufferSize; }

  // Writes the default header ("VLDP", counter 0, type 0, next -1, CRC 0,
  // cipher 0, owner -1, reserved -1); nothing when the header size is 0.
  void InitHeader();
  // A zero-filled page-size buffer with the default header.
  void AllocPageBuffer();
  void ClearPageBuffer();
  void FreeAndNilPageBuffer();
  // Room beyond the page for views that need it while they work: 20038 when
  // there is no buffer, 20039 when newSize is below the page size. A lent
  // buffer is replaced by an owned copy.
  void EnlargePageBuffer(int32_t newSize);
  // Lends an outside buffer (own = false) or hands over one of the memory
  // manager (own = true). An owned previous buffer is freed.
  void SetPageBuffer(uint8_t* buffer, bool own);

  // In multi-user mode on a database file: reads the stored change counter
  // and reloads the page when another writer changed it.
  void Synchronize();

  // The table change stamp under which the session last loaded or checked
  // the page; false when none was recorded.
  bool GetTableState(int32_t session, int32_t& state) const;
  void SetTableState(int32_t session, int32_t state);

  // Header fields; meaningful only when the header size is 40.
  int32_t GetChangeCounter() const;
  void SetChangeCounter(int32_t value);
  uint16_t GetPageType() const;
  void SetPageType(uint16_t value);
  int32_t GetNextPageNo() const;
  void SetNextPageNo(int32_t value);
  uint32_t GetCRC() const;
  void SetCRC(uint32_t value);
  uint8_t GetCryptoAlgorithm() const;
  void SetCryptoAlgorithm(uint8_t value);
  int32_t GetTableObjectID() const;
  void SetTableObjectID(int32_t value);

  TVldPageManager* PageManager;
  int32_t PageNo = -1;
  uint8_t* PageBuffer = nullptr;
  int32_t BufferSize = 0;  // of PageBuffer; kept by the buffer operations
  // Bytes allocated for an owned buffer (at least BufferSize): a buffer
  // grows in place within it.
  int32_t BufferCapacity = 0;
  static constexpr int32_t kBufferSlack = 128;
  bool OwnBuffer = true;
  bool IsDirty = false;
  int32_t UseCount = 0;
  TVldSortedPageList* HoldingList = nullptr;
  int32_t SessionID = VldInvalidSessionID;
  bool Loaded = false;
  bool Encryptable = true;
  // A newer committed version exists (or the number was released) while the
  // page was pinned: it is dropped instead of cached at its last PutPage.
  bool Stale = false;

  // Back to the state of a new page, its buffer kept: a page object and its
  // buffer serve the next read instead of being freed and allocated again.
  void ResetForReuse();

  // The place of the page in the use order of the list that holds it.
  TVldPage* LRUPrev = nullptr;  // older
  TVldPage* LRUNext = nullptr;  // newer
  int64_t UseStamp = 0;

  // The key layout (and its key size) under which a B-tree view last found
  // this page's header sound, so a page fetched again skips the check. Nil
  // whenever the bytes may have come from elsewhere: a read, a reload, a
  // buffer swap, a reuse of the object.
  const void* CheckedLayout = nullptr;
  int32_t CheckedKeySize = -1;

private:
  struct TableStateEntry {
    int32_t State = 0;
    bool IsSet = false;
  };
  // Index = session number + 2, so the engine's own session (-2) is entry 0.
  std::vector<TableStateEntry> TableStates;
};

// The base of page views (B-tree pages and the like): forwards to the viewed
// page, which it does not own.
class TVldPageController {
public:
  explicit TVldPageController(TVldPage* page = nullptr) : Page(page) {}
  virtual ~TVldPageController() = default;

  TVldPage* GetPage() const { return Page; }
  void SetPage(TVldPage* page) { Page = page; }

  void SetPageNo(int32_t value) { Page->PageNo = value; }
  int32_t GetPageNo() const { return Page->PageNo; }
  uint16_t GetPageSize() const { return Page->GetPageSize(); }
  void SetPageBuffer(uint8_t* buffer, bool own) { Page->SetPageBuffer(buffer, own); }
  uint8_t* GetPageBuffer() const { return Page->PageBuffer; }
  void SetOwnBuffer(bool value) { Page->OwnBuffer = value; }
  bool GetOwnBuffer() const { return Page->OwnBuffer; }
  void SetIsDirty(bool value) { Page->IsDirty = value; }
  bool GetIsDirty() const { return Page->IsDirty; }
  void SetUseCount(int32_t value) { Page->UseCount = value; }
  int32_t GetUseCount() const { return Page->UseCount; }
  TVldPageManager* GetPageManager() const { return Page->PageManager; }
  uint8_t* GetPageData() const { return Page->GetPageData(); }
  uint16_t GetPageDataSize() const { return Page->GetPageDataSize(); }
  void EnlargePageBuffer(int32_t newSize) { Page->EnlargePageBuffer(newSize); }

protected:
  TVldPage* Page;
};

// Pages by number with a least-recently-used order. Lookup, insert, delete
// and use-stamp updates take constant time: an open-addressing index by page
// number that points straight at the pages, and a list ordered by use stamp
// threaded through the pages themselves (stamps only grow, so a touched page
// moves to the tail unless it is among the newest quarter already). A page is held by one list at a time. Ordered walks by
// page number sort on demand (commit, rollback). The list does not own its
// pages.
class TVldSortedPageList {
public:
  TVldSortedPageList() = default;
  TVldSortedPageList(const TVldSortedPageList&) = delete;
  TVldSortedPageList& operator=(const TVldSortedPageList&) = delete;

  int32_t GetCount() const { return Count; }
  // Gives the page the next use stamp. A number already in the list is
  // replaced (callers remove the old copy first).
  void Insert(TVldPage* page);
  // 20165 on an empty list, 20166 for a number not in it. The page is not
  // freed.
  void Delete(int32_t pageNo);
  TVldPage* Find(int32_t pageNo) const {
    if (Count == 0) return nullptr;
    const size_t mask = Index.size() - 1;
    for (size_t i = HomeSlot(pageNo);; i = (i + 1) & mask) {
      const Slot& slot = Index[i];
      if (slot.Page == nullptr) return nullptr;
      if (slot.PageNo == pageNo) return slot.Page;
    }
  }
  // Marks a use of the page: it moves to the newest end unless it already
  // lies among the newest quarter of the list. 20167 when the page is not
  // the one the list holds under its number.
  void UpdateLRU(TVldPage* page);
  // UpdateLRU for a page put back, the common case inline: a page among
  // the newest quarter, which is where a page used again and again stays,
  // costs a comparison of stamps and no lookup.
  // The caller vouches that the list holds the page (its HoldingList),
  // so the number is not looked up again.
  void Touch(TVldPage* page) {
    if (UseCounter - page->UseStamp < Count / 4) return;
    MoveToNewest(page);
  }
  // The least recently used page, nil when empty; the walk of FirstByLRU
  // is left where it stands.
  TVldPage* GetOldest() const { return Oldest; }
  // Counts the list's pages into *counter as well (nil: nowhere): the
  // manager keeps the sum over its lists without walking them.
  void SetHeldCounter(int64_t* counter) { HeldCounter = counter; }
  // The least recently used page (nil when empty); NextByLRU continues the
  // walk with the page of the next larger stamp. Deleting or touching pages
  // during a walk is allowed.
  TVldPage* FirstByLRU();
  TVldPage* NextByLRU();
  // Forgets every element; the pages are not freed.
  void Clear();
  // The pages in ascending page-number order.
  std::vector<TVldPage*> GetPagesInOrder() const;
  // The use stamp of a page in the list, -1 when absent (for tests).
  int64_t GetUseStamp(int32_t pageNo) const;
  template <class F>
  void ForEachPage(F&& f) const {
    for (const Slot& slot : Index)
      if (slot.Page != nullptr) f(slot.Page);
  }

private:
  void Unlink(TVldPage* page);
  void Append(TVldPage* page);
  // UpdateLRU's move once the page is known to be the list's own.
  void MoveToNewest(TVldPage* page);
  // Open-addressing index (linear probing, backward-shift deletion): a
  // lookup is one probe into a flat array in the common case. Every page
  // fetch looks here, often twice.
  struct Slot {
    int32_t PageNo = 0;
    TVldPage* Page = nullptr;  // nil: free
  };
  size_t HomeSlot(int32_t pageNo) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(pageNo)} * 0x9E3779B97F4A7C15ull) >> IndexShift);
  }
  // Erases the occupied slot at Hole.
  void IndexEraseAt(size_t hole);
  void IndexGrow();

  std::vector<Slot> Index;  // size a power of two, at most half full
  int IndexShift = 64;
  int32_t Count = 0;
  TVldPage* Oldest = nullptr;
  TVldPage* Newest = nullptr;
  int64_t UseCounter = 0;
  // The page the LRU walk last returned, or the one before it when that
  // was deleted or touched since; nil = before the oldest.
  TVldPage* LRUCursor = nullptr;
  int64_t* HeldCounter = nullptr;
};

// A changed page written out of memory before its commit: its place in the
// manager's scratch file and what the page object held beside its bytes.
// Four bytes, since a transaction far larger than the cache keeps one per
// page it changed.
struct TVldSpilledPage {
  int32_t Slot : 31 = -1;
  bool Encryptable : 1 = true;
};
static_assert(sizeof(TVldSpilledPage) == 4);

// The session's spilled pages by page number. Every miss of a transaction
// that outgrew the cache asks here first, and every spill writes here: an
// open-addressing table (linear probing, backward-shift deletion) answers
// with one probe into a flat array in the common case. A reference it
// returns stays good until the next insertion.
class TVldSpilledPageMap {
public:
  bool empty() const { return Count == 0; }
  size_t size() const { return Count; }
  // Nil when the page is not spilled.
  const TVldSpilledPage* Find(int32_t pageNo) const {
    if (Count == 0) return nullptr;
    const size_t mask = Entries.size() - 1;
    for (size_t i = HomeSlot(pageNo);; i = (i + 1) & mask) {
      const Entry& entry = Entries[i];
      if (entry.PageNo == kFree) return nullptr;
      if (entry.PageNo == pageNo) return &entry.Value;
    }
  }
  bool contains(int32_t pageNo) const { return Find(pageNo) != nullptr; }
  // The entry of the page, added with slot -1 when it had none. Page
  // numbers are never negative.
  TVldSpilledPage& operator[](int32_t pageNo);
  // Nothing when the page is not spilled.
  void erase(int32_t pageNo);
  void clear();
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& entry : Entries)
      if (entry.PageNo != kFree) f(entry.PageNo, entry.Value);
  }

private:
  // Eight bytes: a free slot is marked by a page number no page has.
  static constexpr int32_t kFree = -1;
  struct Entry {
    int32_t PageNo = kFree;
    TVldSpilledPage Value;
  };
  size_t HomeSlot(int32_t pageNo) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(pageNo)} * 0x9E3779B97F4A7C15ull) >> Shift);
  }
  void Grow();

  std::vector<Entry> Entries;  // size a power of two, at most half full
  int Shift = 64;
  size_t Count = 0;
};

struct TVldStatementSavepoint;

// Everything one session holds in a manager.
struct TVldSessionPageInfo {
  int32_t SessionID = VldInvalidSessionID;
  // Changed, uncommitted pages in memory. A page here is dirty, or a clean
  // copy of a spilled page read back.
  std::unique_ptr<TVldSortedPageList> PrivatePages;
  std::vector<int32_t> AddedPages;
  std::vector<int32_t> RemovedPages;
  // Taken from storage by ReservePages, not yet handed out by AddPage.
  std::vector<std::unique_ptr<TVldPage>> ReservedPages;
  // Taken from storage in one run (GetPageRunLimit above 1), not yet
  // handed out by AddPage or ReservePages; the last is the next to go.
  // Given back with the reserved pages by a commit or cancel.
  std::vector<std::unique_ptr<TVldPage>> RunPages;
  // The length of the next run: 1 after every commit or cancel, doubling
  // with each run up to the manager's limit, so that a change of a page or
  // two takes no more.
  int32_t NextPageRun = 1;
  // Changed pages whose latest version lies in the scratch file, by page
  // number (a copy may be in PrivatePages as well).
  TVldSpilledPageMap SpilledPages;
  // Set while a statement of the session's transaction can still be taken
  // back on its own (BeginSavepoint).
  std::unique_ptr<TVldStatementSavepoint> Savepoint;

  TVldSessionPageInfo();
  ~TVldSessionPageInfo();
  TVldSessionPageInfo(const TVldSessionPageInfo&) = delete;
  TVldSessionPageInfo& operator=(const TVldSessionPageInfo&) = delete;
};

// What one commit of a session stores: the session's entry, its changed
// pages in memory and those only in the scratch file, each in page-number
// order, those it released left out.
struct TVldCommitSet {
  TVldSessionPageInfo* Info = nullptr;
  std::vector<TVldPage*> Pages;
  std::vector<std::pair<int32_t, TVldSpilledPage>> Spilled;
};

// Counts of what a manager did, for benchmarks and tests.
struct TVldPageStatistics {
  int64_t Fetches = 0;      // GetPage calls
  int64_t Reads = 0;        // committed pages read from storage
  int64_t Writes = 0;       // pages written to storage by commits
  int64_t SpillWrites = 0;  // changed pages written to the scratch file
  int64_t SpillReads = 0;   // and read back from it
  int64_t SpillWriteCalls = 0;  // writes to the scratch file, each of a run of pages
};

class TVldPageSpillFile;

class TVldPageManager {
public:
  // The shared cache keeps min(free memory / 65,536, 1,000) pages, free
  // memory as the engine memory manager reports it at construction.
  TVldPageManager();
  // A cache of exactly cacheCapacity pages (tests, benchmarks).
  explicit TVldPageManager(int32_t cacheCapacity);
  // Frees every page, committed or not. Call CheckNoUncommittedPages first
  // where losing uncommitted pages is an error.
  virtual ~TVldPageManager();

  const TVldPageStatistics& GetStatistics() const { return Statistics; }
  // Pages in memory: the shared cache and every session's private pages.
  int64_t GetHeldPageCount() const;
  TVldPageManager(const TVldPageManager&) = delete;
  TVldPageManager& operator=(const TVldPageManager&) = delete;

  // 20097 when a session still has uncommitted pages.
  void CheckNoUncommittedPages() const;

  void Lock() { CriticalSection.lock(); }
  void Unlock() { CriticalSection.unlock(); }

  virtual int32_t GetPageCount();
  virtual bool IsSafeNotToSyncPage(int32_t session, TVldPage* page);
  virtual void UpdatePageTableState(int32_t session, TVldPage* page);
  virtual void LoadFromStream(TVldStream* stream);
  virtual void SaveToStream(TVldStream* stream);
  // Gives a new page its number and a buffer.
  virtual void InternalAddPage(TVldPage* page) = 0;
  // Releases a page number in storage.
  virtual void InternalRemovePage(int32_t pageNo) = 0;
  // InternalRemovePage of each page, in turn or as one step.
  virtual void InternalRemovePages(const std::vector<int32_t>& pageNos) {
    for (int32_t pageNo : pageNos) InternalRemovePage(pageNo);
  }
  // The longest run of page numbers AddPage takes from storage at once (1:
  // one page at a time through InternalAddPage).
  virtual int32_t GetPageRunLimit() const { return 1; }
  // Numbers for count new pages, appended to pageNos in the order they are
  // to be used; fewer when storage runs short after the first. Called only
  // when GetPageRunLimit is above 1. The session they are for is
  // AddingForSession.
  virtual void InternalAddPages(int32_t count, std::vector<int32_t>& pageNos);
  // Fills the page's buffer from storage; false when it could not be read.
  virtual bool InternalReadPage(TVldPage* page) = 0;
  // Stores the page's buffer.
  virtual void InternalWritePage(TVldPage* page) = 0;
  // Fills the buffers of count pages, their numbers ascending and spanning
  // at most ReadAheadLimit pages, with one read of storage; false when it
  // cannot, which leaves the buffers' contents undefined. The base reads no
  // runs.
  virtual bool InternalReadPages(TVldPage* const* pages, size_t count) {
    static_cast<void>(pages);
    static_cast<void>(count);
    return false;
  }
  // The longest span InternalReadPages takes; 0 when it reads no runs.
  virtual int32_t ReadAheadLimit() const { return 0; }
  // Records the number as released by the session; nothing else happens until
  // commit or rollback.
  virtual void RemovePage(int32_t session, int32_t pageNo);
  // A pinned page: the session's private copy (from memory or the scratch
  // file), or the committed one from the shared cache or storage. pageType 255 accepts any type; another type that
  // differs from the stored one raises 20153. A page storage cannot read
  // raises 10471 and is not cached.
  virtual TVldPage* GetPage(int32_t session, int32_t pageNo, bool synchronize, uint16_t pageType);
  // Whether GetPage would find the page in memory (the session's changed
  // pages, its scratch file or the shared cache) instead of reading it.
  bool IsPageInMemory(int32_t session, int32_t pageNo);
  // For a caller about to fetch pageNos (ascending, within
  // GetReadAheadSpan of the first) one after another: those GetPage would
  // read from storage go into the shared cache unpinned, read with as few
  // calls to storage as the manager can make. What it cannot place without
  // evicting a pinned or changed page, a page of another type than
  // pageType and whatever storage will not give are left to GetPage, which
  // reports what is wrong with them. Never raises.
  void ReadAhead(int32_t session, const std::vector<int32_t>& pageNos, uint16_t pageType);
  // The most page numbers one ReadAhead spans: 0 where storage reads no
  // runs, and never more than an eighth of the cache, so that a scan's
  // read-ahead takes only pages that have waited longest.
  int32_t GetReadAheadSpan() const;
  // Commits the session's released, added and changed pages.
  virtual void ApplyChanges(int32_t session);
  // Reloads a cached page when storage holds a newer version (TVldPage::
  // Synchronize). Only the database file in multi-user mode does anything.
  virtual void SynchronizePage(TVldPage* page);

  // A new pinned, dirty page of the session, private until commit. A page
  // the session reserved is handed out first.
  TVldPage* AddPage(int32_t session, uint16_t pageType);
  // Takes pages from storage now so that the session's next AddPage calls
  // (up to count in all) cannot fail for want of room: a change that must
  // not stop half-way, such as a B-tree split running up to the root,
  // reserves what it may need before it touches anything. All or nothing:
  // when storage refuses one, those taken by this call go back and the
  // error stands.
  void ReservePages(int32_t session, int32_t count);
  // Gives back to storage what the session reserved and did not take.
  void ReleaseReservedPages(int32_t session);
  // Takes the session's next run of pages, at least atLeast of them, from
  // storage into its RunPages (fewer when storage runs short after the
  // first).
  void ReserveNextPageRun(TVldSessionPageInfo& info, int32_t atLeast = 1);
  int32_t GetReservedPageCount(int32_t session);
  // Releases one pin. At the last pin a changed page moves to its session's
  // private list; a clean one is touched in the LRU order. Then the pages
  // held are brought back within the capacity (see the top of this file).
  // Never raises: a scratch file that cannot be written leaves the pages in
  // memory.
  void PutPage(TVldPage* page);
  // Drops the session's changed pages and gives its allocated numbers back.
  void CancelChanges(int32_t session);

  // A statement inside a transaction that an error must take back alone:
  // BeginSavepoint marks the session's pages as they stand (an earlier
  // savepoint of the session is forgotten). Until the savepoint ends, each
  // page the session fetches keeps the bytes it held at the savepoint,
  // taken at its first fetch (in memory, or in the scratch file once the
  // images outgrow the cache), and the pages it adds and releases are
  // noted. RollBackToSavepoint puts every such page back as it was,
  // gives back the pages added since and forgets those released since:
  // the transaction holds what it held at the savepoint. No page of the
  // session may be pinned then (20088, nothing changed). EndSavepoint keeps
  // the statement's changes in the transaction. A commit or a cancel ends
  // the savepoint too. Nothing in storage changes but the maps of the
  // pages given back, as when a transaction is cancelled.
  void BeginSavepoint(int32_t session);
  void EndSavepoint(int32_t session);
  void RollBackToSavepoint(int32_t session);
  bool HasSavepoint(int32_t session);

  int32_t AddNewSession(int32_t session);
  bool FindSession(int32_t session, int32_t& index) const;
  static bool FindPage(const TVldSortedPageList* list, int32_t pageNo, TVldPage*& page);
  static void RemovePageIfExists(TVldSortedPageList* list, int32_t pageNo);

  uint16_t GetPageSize() const { return PageSize; }
  uint16_t GetPageHeaderSize() const { return PageHeaderSize; }
  uint16_t GetPageDataSize() const { return PageDataSize; }
  int32_t GetCacheCapacity() const { return CacheCapacity; }
  bool GetMultiUser() const { return MultiUser; }
  void SetMultiUser(bool value) { MultiUser = value; }
  TVldSortedPageList& GetSharedCache() { return *SharedCache; }
  // Nil when the session has no entry.
  TVldSessionPageInfo* GetSessionInfo(int32_t session);
  bool HasUncommittedChanges(int32_t session) const;

protected:
  // Sets page size, header size and data size together.
  void SetPageSizes(uint16_t pageSize, uint16_t headerSize);
  TVldSessionPageInfo& SessionInfo(int32_t session);
  // A random change counter for a new page, 0 to 0x3FFFFFFE.
  virtual int32_t NewChangeCounter();
  // Refuses a page number that GetPage must never read from storage; asked
  // only when the page is in no list of this manager, since a number in one
  // came through this check or from storage's own allocation.
  virtual void CheckPageToRead(int32_t pageNo) { static_cast<void>(pageNo); }
  // Whether changed pages may leave memory for the scratch file before
  // their commit. Off in the base: a manager whose storage is memory gains
  // nothing by it.
  virtual bool CanSpillPages() const { return false; }
  // Turns a page's bytes into what the scratch file keeps (encode) and back;
  // a manager of encrypted storage keeps them encrypted there too.
  virtual void EncodeSpilledPage(uint8_t* buffer, bool encode);
  // Whether EncodeSpilledPage may change the bytes; a manager that knows it
  // does not lets its pages go to the scratch file straight from their
  // buffers, without a copy.
  virtual bool EncodesSpilledPages() const { return true; }
  // The page of a commit that lies in the scratch file only, read into a
  // page object of this manager for InternalWritePage.
  void ReadSpilledPageInto(const TVldSpilledPage& spilled, int32_t pageNo, TVldPage& page);
  // Bracket the page writes of one commit, which come in ascending page
  // order: a manager may hold InternalWritePage's bytes back and write runs
  // of adjacent pages with one call each. Every write has been made once
  // EndPageWrites returns; after a failure AbandonPageWrites drops what is
  // held back (the commit is undone as a whole anyway). Pages: how many
  // pages the commit writes.
  virtual void BeginPageWrites(size_t Pages) { static_cast<void>(Pages); }
  // Between BeginPageWrites and EndPageWrites: where the manager would hold
  // the bytes of the next pages written, from pageNo on, with room for
  // Room of the Count adjacent pages asked for (at least one), or nil where
  // it holds no copies or changes the bytes on the way. InternalWritePage of
  // a page whose buffer is that room takes the bytes where they lie: pages
  // of the scratch file are read straight into it, without a copy.
  virtual uint8_t* PageWriteRoom(int32_t pageNo, int32_t Count, int32_t& Room) {
    static_cast<void>(pageNo);
    static_cast<void>(Count);
    Room = 0;
    return nullptr;
  }
  // The longest run of scratch-file pages a commit reads with one call.
  static constexpr int32_t kCommitReadRun = 32;
  virtual void EndPageWrites() {}
  virtual void AbandonPageWrites() noexcept {}

  // ApplyChanges in three steps, for managers that do more around storing
  // a commit. PrepareCommit checks that the session's pages may be stored
  // (20152, 20085, 20086), gives back what the session reserved and fills
  // the set; false when the session has no entry. StoreSessionChanges
  // releases and writes the pages in storage and changes nothing in memory
  // but the pages' change counters, so a failed store leaves the session's
  // transaction as it was. PublishSessionChanges then drops the released
  // pages and moves the written ones into the shared cache.
  bool PrepareCommit(int32_t session, TVldCommitSet& commit);
  void StoreSessionChanges(const TVldCommitSet& commit);
  void PublishSessionChanges(const TVldCommitSet& commit);

  platform::TCriticalSection CriticalSection;
  // The session whose run InternalAddPages takes.
  int32_t AddingForSession = VldInvalidSessionID;
  int32_t CacheCapacity = 0;
  std::unique_ptr<TVldSortedPageList> SharedCache;
  std::vector<std::unique_ptr<TVldSessionPageInfo>> Sessions;
  std::unordered_map<int32_t, int32_t> SessionIndex;
  // The entry SessionInfo found last: a run of page calls names one
  // session. Entries are never removed, so the pointer stays good.
  TVldSessionPageInfo* LastSessionInfo = nullptr;
  uint16_t PageSize = 0;
  uint16_t PageHeaderSize = 0;
  uint16_t PageDataSize = 0;
  int32_t PageCount = 0;
  bool MultiUser = false;
  // Pins held on pages of the shared cache, by every session.
  int64_t SharedCachePins = 0;
  // Pages of the shared cache and of every session's private list, kept by
  // the lists themselves (SetHeldCounter).
  int64_t HeldPages = 0;
  TVldPageStatistics Statistics;
  // Set while GetPage reads a page for a session in the middle of a change
  // of fewer than kSmallChangePages pages, which may well change this page
  // too: a manager whose commits must keep the pages' old bytes may keep
  // what it read, so the commit need not read it again.
  static constexpr size_t kSmallChangePages = 32;
  bool ReadForSmallChange = false;

private:
  void EvictUnpinned();
  // Brings the pages held back within the capacity: clean pages of the
  // shared cache first, then (where the manager can spill) the sessions'
  // changed pages, those of Preferred first.
  void TrimToCapacity(TVldSessionPageInfo* preferred);
  bool SpillPrivatePages(TVldSessionPageInfo& info, int64_t& held);
  // Writes First and the changed, unpinned pages next to leave after it to
  // the scratch file; false when the file failed.
  bool SpillBatch(TVldSessionPageInfo& info, TVldPage* first);
  TVldPage* LoadSpilledPage(TVldSessionPageInfo& info, int32_t pageNo, const TVldSpilledPage& spilled,
                            uint16_t pageType);
  void ForgetSpilledPages(TVldSessionPageInfo& info);
  // GetPage's note of a page the savepoint has not met yet: its bytes when
  // it is a changed page of the session, none when it is committed.
  // Kept out of GetPage's own code, which every page fetch runs.
  [[gnu::noinline, gnu::cold]] void KeepSavepointImage(TVldSessionPageInfo& info, TVldPage& page);
  void DropSavepoint(TVldSessionPageInfo& info);
  // A page object for a read: a recycled one when there is one.
  std::unique_ptr<TVldPage> NewPageObject();
  // NewPageObject for a read into the shared cache. At the capacity the
  // least recently used unpinned page of the shared cache, which the trim
  // after the read would evict, leaves now and lends its object and
  // buffer: a read into a full cache costs one eviction and no hand-over
  // through the spare pages, and memory never holds a page more.
  std::unique_ptr<TVldPage> PageObjectForRead();
  // The same for one of several pages a read-ahead fills, pending of them
  // taken already; none (nullptr) where the cache would go past its
  // capacity.
  std::unique_ptr<TVldPage> PageObjectForReadAhead(int64_t pending);
  // Frees a page no list holds any more, or keeps it for the next read.
  void DisposePage(TVldPage* page);

  std::unique_ptr<TVldPageSpillFile> SpillFile;
  std::vector<uint8_t> SpillBuffer;
  // A scratch file failed: nothing more is spilled until the next commit or
  // rollback.
  bool SpillBroken = false;
  std::vector<std::unique_ptr<TVldPage>> SparePages;
};

// On every key comparison's path: kept inline.
uint8_t* TVldPage::GetPageData() const { return PageBuffer + PageManager->GetPageHeaderSize(); }
uint16_t TVldPage::GetPageSize() const { return PageManager->GetPageSize(); }
uint16_t TVldPage::GetPageHeaderSize() const { return PageManager->GetPageHeaderSize(); }
uint16_t TVldPage::GetPageDataSize() const { return PageManager->GetPageDataSize(); }

}  // namespace valdrin
