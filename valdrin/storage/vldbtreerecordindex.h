#pragma once
// A table index on a B-tree: leaf entries map the short key of a record to
// its 6-byte identifier, ordered by key and then by identifier. The index
// keeps itself in step with the table's inserts, rewrites and deletes,
// answers uniqueness, navigates in key order, converts between positions,
// record numbers and identifiers, runs range searches and estimates range
// sizes.
//
// Callers hold the table data's lock around every call; the index has no
// lock of its own. Every operation releases the pages it pinned and resets
// the compared part count and partial lengths it changed, also when it
// raises. Pages are read from the page cache as untrusted: counts,
// positions and sibling links are checked before use, and walks along the
// sibling chains stop with 20035 when a chain loops.
//
// An index without a tree (root page -1, also before CreateIndex or
// OpenIndex) raises "Invalid page number" with the code of the operation:
// 20119 drop, 20120 empty, 20121 / 20122 first / last position, 20123
// navigation, 20124 position of a record, 20125 range estimate, 20126
// uniqueness, 20127 upkeep, 20293 closest record.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldindex.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {

class TVldPageManager;

// What the index needs of its table; the index manager implements it for
// the table it serves (tests give a table of records in memory).
class TVldIndexTableAccess : public TVldKeyRecordSource {
public:
  // The page manager that holds the index's pages: the table's temporary
  // one for a temporary index, the database's otherwise.
  virtual TVldPageManager* GetIndexPageManager(bool Temporary) = 0;
  // One navigation step of the table's record manager (used with mode
  // grmCurrent to read the record an entry names).
  virtual void ReadRecord(int32_t Session, TVldNavigationInfo& NavigationInfo) = 0;
  // Opens a second cursor on the cursor's table under its session, reads
  // every record with grmNext until a read answers anything but grrOK and
  // calls Visit for each; the second cursor is freed on every path.
  virtual void ForEachTableRecord(TVldCursor& Cursor,
                                  const std::function<void(const TVldPageItemID& RecordID, const void* RecordBuffer)>&
                                      Visit) = 0;
  // About how many records ForEachTableRecord visits, for room made ahead
  // of them; -1 when not known.
  virtual int64_t RecordCountHint() { return -1; }
  // The cursor's record buffer as it was before editing.
  virtual const void* GetRecordBufferBeforeEdit(TVldCursor& Cursor) = 0;
  // A hint that ReadRecord will soon read this record; nothing by default.
  virtual void PrefetchRecord(const TVldPageItemID&) {}
  // The table's change stamp (TVldBaseRecordManager::GetChangeStamp); by
  // default none, and then no leaf is kept between appends.
  virtual bool GetChangeStamp(int64_t& Epoch, int32_t& Counter) {
    static_cast<void>(Epoch);
    static_cast<void>(Counter);
    return false;
  }
};

// What DISTINCT needs of a cursor's record bitmap in index order; the
// engine's record bitmap (vldrecordbitmap.h) answers it.
class TVldIndexOrderVisibility {
public:
  virtual ~TVldIndexOrderVisibility() = default;
  virtual bool IsRecordVisible(int32_t IndexID, const vldbtree::TVldKeyPath& Position) = 0;
  virtual void HideRecord(int32_t IndexID, const vldbtree::TVldKeyPath& Position) = 0;
};

// A position of this index: the key path from the root to a leaf entry.
class TVldBTreeIndexPosition : public TVldIndexPosition {
public:
  vldbtree::TVldKeyPath Path;
};

// The state of one range search between its steps.
class TVldBTreeSearchInfo : public TVldIndexSearchInfo {
public:
  static constexpr char kKind = 'B';
  TVldBTreeSearchInfo() : TVldIndexSearchInfo(&kKind) {}
  uint8_t Direction = 0;  // 1 = forward, once started
  bool Started = false;
  bool HasEndPosition = false;  // EndPosition holds the range's end
  vldbtree::TVldKeyPath EndPosition;
  vldbtree::TVldKeyPath CurrentPosition;
};

class TVldBTreeRecordIndex : public TVldIndex {
public:
  // Table is used, not owned, and must outlive the index.
  TVldBTreeRecordIndex(TVldBaseIndexManager* IndexManager, TVldIndexTableAccess* Table);
  ~TVldBTreeRecordIndex() override;

  // Builds the key reference, adds an empty root under the cursor's session
  // (-2 without a cursor) and, with a cursor, inserts every record of its
  // table. The new root number is in GetIndexDef(); the overload with a
  // changeable definition also stores it there.
  void CreateIndex(TVldCursor* Cursor, const TVldIndexDef& IndexDef) override;
  void CreateIndex(TVldCursor* Cursor, TVldIndexDef& IndexDef);
  void OpenIndex(const TVldIndexDef& IndexDef) override;
  // Removes every page; the index has no tree afterwards.
  void DropIndex(int32_t Session) override;
  // Removes every page but the root, which becomes an empty leaf. The
  // definition's change counter is left alone.
  void EmptyIndex(int32_t Session) override;
  void RebuildTemporaryIndex(TVldCursor* Cursor) override;

  // Navigation in key order. grmCurrent raises 20053. Before-first with
  // grmNext and after-last with grmPrior reach the first and last entry;
  // before-first with grmPrior answers grrBOF and after-last with grmNext
  // grrEOF, as for every record store; an empty index answers grrEOF. A
  // current record that is not in the index answers grrError. The record is
  // read through the table with mode grmCurrent.
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo, TVldIndexPositionCache* PositionCache,
                       int32_t ChangeCounter) override;
  // The first entry above (grmNext) or last entry below (grmPrior) the key
  // of the request's record buffer.
  void GetClosestRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                              TVldIndexPositionCache* PositionCache, int32_t ChangeCounter) override;
  bool AimPositionCache(int32_t Session, const TVldPageItemID& RecordID, TVldIndexPositionCache* PositionCache,
                        int32_t ChangeCounter) override;
  size_t NextRecordIDsInLeaf(int32_t Session, const TVldPageItemID& RecordID, TVldIndexPositionCache* PositionCache,
                             int32_t ChangeCounter, TVldPageItemID* IDs, size_t Max) override;

  std::unique_ptr<TVldIndexPosition> CreateIndexPosition() override;
  void FreeIndexPosition(std::unique_ptr<TVldIndexPosition>& Position) override;
  // The exact entry of the record (nil RecordBuffer: found by a scan).
  bool GetIndexPosition(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer,
                        TVldIndexPosition& Position) override;
  // Positions not made by this index raise 10384 / 10385.
  int CompareRecordPositionsInIndex(const TVldIndexPosition& Position1, const TVldIndexPosition& Position2) override;
  // 1-based, -1 when the record is not in the index.
  int64_t GetRecNoByRecordID(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer) override;
  // 20074 on an empty index, 20075 above the entry count, 20068 below 1.
  TVldPageItemID GetRecordIDByRecNo(int32_t Session, int64_t RecNo) override;
  // Hides every visible entry whose first FieldCount parts equal those of
  // the visible entry before it. The bitmap must answer in index order
  // (TVldIndexOrderVisibility), else 20076.
  void ApplyDistinctToRecordBitmap(int32_t Session, TVldRecordBitmap& Bitmap, int32_t FieldCount) override;
  std::unique_ptr<TVldIndexSearchInfo> CreateSearchInfo() override;
  void FreeSearchInfo(std::unique_ptr<TVldIndexSearchInfo>& SearchInfo) override;
  // One step of a range search. A start condition of kind scNone or without
  // a key buffer counts as none. 20077 for a search state of another index
  // kind, 20078 for a restart of a started search.
  bool FindRecord(int32_t Session, bool Restart, bool Forward, const TVldScanSearchCondition& StartCondition,
                  const TVldScanSearchCondition* EndCondition, void* RecordBuffer, TVldPageItemID& RecordID,
                  TVldIndexSearchInfo& SearchInfo) override;
  // One descent, without a search state or an end position.
  bool FindFirstRecord(int32_t Session, const TVldScanSearchCondition& Condition, TVldPageItemID& RecordID) override;
  // One root pin and one key setup for all keys; a key whose first entry
  // lies on the leaf the last search ended on is found there, without a
  // descent.
  void FindFirstRecords(int32_t Session, const TVldScanSearchCondition& Condition, size_t Count,
                        const std::function<bool(size_t)>& Prepare,
                        const std::function<void(const TVldPageItemID&)>& Visit) override;
  // The entries of a leaf are read with the leaf pinned once.
  void CollectRange(int32_t Session, const TVldScanSearchCondition& StartCondition,
                    const TVldScanSearchCondition* EndCondition, void* RecordBuffer,
                    const std::function<void(const TVldPageItemID&)>& Visit) override;
  int CompareRecordBuffersByIndex(const void* Buffer1, const void* Buffer2, int32_t FieldCount) override;
  // -1 when Condition1 is a lower bound, 1 when an upper bound, else 0.
  int CompareConditions(const TVldScanSearchCondition& Condition1, const TVldScanSearchCondition& Condition2) override;
  // Between 0 and TableRecordCount; a missing bound leaves that end open.
  int64_t GetApproxRangeRecordCount(int32_t Session, int64_t TableRecordCount,
                                    const TVldScanSearchCondition* Condition1,
                                    const TVldScanSearchCondition* Condition2) override;
  bool CanInsertRecord(int32_t Session, const void* RecordBuffer) override;
  bool CanUpdateRecord(int32_t Session, const void* OldBuffer, const void* NewBuffer) override;
  // Upkeep for the cursor's current record (its identifier and record
  // buffer). A nil cursor or buffer raises "Nil pointer occured" with the
  // operation's code (20127 insert, 20027 delete, 20250 update).
  void InsertRecord(TVldCursor* Cursor) override;
  // The uniqueness check of CanInsertRecord made in the insert's own
  // search: false, with nothing changed, when an entry has the key.
  bool InsertRecordIfUnique(TVldCursor* Cursor) override;
  // 20027 when the record has no entry.
  void DeleteRecord(TVldCursor* Cursor) override;
  // The entries go in key order, a leaf at a time.
  void DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs, const void* const* RecordBuffers,
                     size_t Count) override;
  // DeleteRecords in two steps, for a caller that reads the records a few
  // at a time: the keys and references of each part are added to a run,
  // which then goes as one batch. Only for an index whose keys hold their
  // values whole (DeletesByKey); the others compare against the records.
  // The run keeps the keys alone: the records' identifiers stay in the
  // caller's array, whose parts are added one after another (an error
  // otherwise), and which must outlive DeleteRun.
  struct TDeleteRun {
    std::vector<uint8_t> Keys;
    const TVldPageItemID* RecordIDs = nullptr;
    size_t Count = 0;
  };
  bool DeletesByKey() const;
  // Room for Count entries, so that the run does not grow part by part.
  void ReserveDeleteRun(TDeleteRun& Run, size_t Count) const;
  void AddToDeleteRun(TDeleteRun& Run, const TVldPageItemID* RecordIDs, const void* const* RecordBuffers,
                      size_t Count);
  // 20027 when an entry is missing.
  void DeleteRun(int32_t Session, const TDeleteRun& Run);
  // The entries DeleteRun hands the tree at a time.
  static inline size_t DeleteWindow = 4096;
  // Nothing when the full keys before and after editing are equal; else
  // BeforeChange deletes the old entry (20250 when missing), otherwise the
  // new one is inserted.
  void UpdateRecord(TVldCursor* Cursor, bool BeforeChange) override;
  bool UpdateChangesKey(TVldCursor* Cursor) override;
  int32_t GetMaxEntriesPerPage() override;
  // Follows the path's positions from the root (its page numbers are not
  // used); 20068 when a position does not lead to a leaf entry.
  void GetRecordIDByIndexPosition(int32_t Session, const TVldIndexPosition& Position,
                                  TVldPageItemID& RecordID) override;

  // The same operations on buffers, for callers without a cursor.
  // Unique: for a unique or primary index, false with nothing changed when
  // an entry has the record's key (as CanInsertRecord compares keys).
  bool InsertEntry(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer, bool Unique = false);
  // False when the record has no entry.
  bool DeleteEntry(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer);

  // Positions as key paths. First / last: false for an empty tree. Next /
  // prior: false at the end; 20069 for an empty path, 20070 / 20071 for a
  // broken sibling chain.
  bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetNextPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetPriorPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetPosition(int32_t Session, bool FromEnd, bool Forward, vldbtree::TVldKeyPath& Path);
  // The identifier of the path's leaf entry; 20068 for an empty path or a
  // position that is not an entry.
  void GetRecordID(int32_t Session, const vldbtree::TVldKeyPath& Path, TVldPageItemID& RecordID);

  TVldRecordKeyRef* GetKeyRef() const { return KeyRef.get(); }
  TVldPageManager* GetPageManager() const;
  int32_t GetRootPageNo() const { return IndexDef ? IndexDef->RootPageNo : -1; }

private:
  void BuildKeyRef();
  // The pinned root page; "Invalid page number" with Code when there is no
  // tree, 20035 when the page is no root.
  TVldBTreePagePtr GetRoot(int32_t Session, int32_t Code) const;
  int32_t GetCheckedRootPageNo(int32_t Code) const;
  const TVldBTreePage& CheckedView(int32_t Code) const;
  // The same root on the stack, for the operations that do not pass their
  // root on.
  class TRootPage : public TVldBTreePinnedPage {
  public:
    TRootPage(const TVldBTreeRecordIndex& Index, int32_t Session, int32_t Code);
  };
  // The short key of a record buffer, on the stack unless it is long.
  class TShortKey {
  public:
    TShortKey(TVldRecordKeyRef& KeyRef, const void* RecordBuffer);
    TShortKey(const TShortKey&) = delete;
    TShortKey& operator=(const TShortKey&) = delete;
    const uint8_t* data() const { return Bytes; }

  private:
    // Not cleared: the key's parts cover it whole.
    std::array<uint8_t, 128> Local;
    std::vector<uint8_t> Heap;
    uint8_t* Bytes;
  };
  bool FindByCondition(int32_t Session, bool First, const TVldScanSearchCondition& Condition,
                       vldbtree::TVldKeyPath& Path, int32_t Code, TVldBTreeFoundReference* Reference = nullptr);
  // Whether Match, a match of the equality Condition, is its last one in
  // the direction of the search: the entry beyond it has another key or
  // there is none. False also when that cannot be told cheaply.
  bool IsLastMatch(int32_t Session, const TVldScanSearchCondition& Condition, const vldbtree::TVldKeyPath& Match,
                   bool Forward);
  void AnswerStep(int32_t Session, TVldNavigationInfo& Info, bool Found, const vldbtree::TVldKeyPath& Path,
                  TVldIndexPositionCache* Cache, int32_t ChangeCounter);
  // Index-order walks: the step's record read into Info; the cache's key
  // path as the engine's own (nil for none or another kind); and a step
  // from the cached position that stays in its leaf, made under a single
  // pin of that leaf (false, the cache still sound, for any other step).
  void ReadStepRecord(int32_t Session, TVldNavigationInfo& Info, const TVldPageItemID& RecordID);
  static vldbtree::TVldKeyPath* CachedPathOf(TVldIndexPositionCache* Cache);
  bool StepInCachedLeaf(int32_t Session, TVldNavigationInfo& Info, TVldIndexPositionCache* Cache,
                        int32_t ChangeCounter);

  // Whether the key reference compares every part over whole values, as
  // CanInsertRecord has it compare.
  bool HasDefaultCompareSettings() const;
  // FindByCondition(scEqual) of the root for CanInsertRecord; remembers in
  // InsertHint where the key would go when it is not found.
  bool FindEqualKeyForInsert(int32_t Session, TVldBTreePage& Root, const uint8_t* Key);
  // True, with InsertHint set, when the leaf of the last hint is still the
  // tree's last leaf and Key comes after its last entry: then no entry has
  // Key and the key goes there, found without a search from the root.
  // With a Reference the entry is inserted there at once (the hint then
  // only serves the next append).
  bool HintedAppend(int32_t Session, TVldBTreePage& Root, const uint8_t* Key, const uint8_t* Reference = nullptr);
  // Inserts through InsertHint when the pages still confirm it; false,
  // with nothing changed, otherwise.
  bool InsertWithHint(int32_t Session, TVldBTreePage& Root, const uint8_t* Key, const uint8_t* Reference);

  // A unique index's CanInsertRecord is mostly followed by the insert of
  // the same key: the path its search took, checked against the pages
  // before it is used, spares the insert a second search from the root.
  // Used once, by the next InsertEntry.
  struct TInsertHint {
    bool Valid = false;
    int32_t Session = 0;
    int32_t RootPageNo = -1;
    vldbtree::TVldKeyPath Path;
    std::vector<uint8_t> Key;
  };

  // The fixed-layout plan HintedAppend compares keys by, made once for
  // the parts compared: the parts of the key reference do not change
  // after BuildKeyRef.
  struct TAppendPlan {
    bool Known = false;
    bool Fixed = false;
    int32_t CompareCount = -1;
    // 4 or 8 when the key is one ascending signed whole number of that
    // size (the common key of a row number): made from the record's field
    // (RecordOffset, FieldNo) and compared without the plan's loop; else 0.
    int32_t Whole = 0;
    int32_t RecordOffset = 0;
    int32_t FieldNo = 0;
    TVldFixedKeyPlan Plan;
  };
  void MakeAppendPlan();
  // Key1 against Key2 as CompareByFixedKeyPlan orders them by the plan.
  int CompareByAppendPlan(const uint8_t* Key1, const uint8_t* Key2) const;

  // The leaf the last rising append of a unique index went to. The next
  // append of the same session goes straight to it, without the root or a
  // descent, while the table's change stamp shows that nothing but that
  // row's own record changed since: the same epoch and the counter one
  // higher (records are added before their entries). Every other change
  // of the tree through this index forgets it; a rollback or another
  // process's change moves the epoch. The leaf is still checked to be a
  // last leaf holding as many entries as the append left in it.
  struct TAppendRun {
    bool Valid = false;
    int32_t Session = -1;
    int32_t RootPageNo = -1;
    int64_t Epoch = 0;
    int32_t Counter = 0;
    int32_t LeafPageNo = -1;
    int32_t EntryCount = 0;
  };
  // True when the entry went into the run's leaf; false, with nothing
  // changed, when the run cannot vouch for it.
  // The record's key is made only once the run may take it.
  bool AppendToRunLeaf(int32_t Session, int32_t RootPageNo, const void* RecordBuffer, const uint8_t* Reference);
  // Starts a run at Leaf, which just took an append after its last entry.
  void NoteAppendRun(int32_t Session, const TVldBTreePage& Leaf);

  TVldIndexTableAccess* Table;
  std::unique_ptr<TVldRecordKeyRef> KeyRef;
  TInsertHint InsertHint;
  TAppendPlan AppendPlan;
  TAppendRun AppendRun;
  // The page being worked on: a view that fetches the index's pages.
  std::unique_ptr<TVldBTreePage> View;
};

}  // namespace valdrin
