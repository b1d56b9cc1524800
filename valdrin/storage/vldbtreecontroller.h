#pragma once
// The operations on a B-tree. Every B-tree page view owns a leaf and a node
// controller and hands each call to the one that fits its IsLeaf flag, so a
// single call on the root page recurses down to the leaves.
//
// Paths: Path receives one level per page passed on the way down. A leaf
// does not record itself before it splits or merges; a split or merge steps
// the path up to reach the parent and down again afterwards. After a split
// or merge the path no longer leads to an entry; callers search again.
//
// Pages read from the page cache are untrusted: entry counts, sizes, child
// numbers and path positions are checked before use (a damaged page gives
// EVldException 20035, a page pointing back at an ancestor 20036 or 20032),
// and a page fetched inside an operation is released on every path.

#include <cstdint>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

namespace vldbtree {
class TVldKeyPath;
}

class TVldBTreePage;
class TVldBTreeKeyRef;

enum TVldKeyPathPosition : uint8_t { kppUnknown, kppOnKey, kppBeforeKey, kppAfterKey, kppBOF, kppEOF };

// One entry of a batch: its key and reference.
struct TVldBTreeEntryRef {
  const uint8_t* Key;
  const uint8_t* Reference;
};

// Where a search hands back the reference of the entry it found: Size
// bytes at Bytes, Copied once written.
struct TVldBTreeFoundReference {
  uint8_t* Bytes = nullptr;
  int32_t Size = 0;
  bool Copied = false;
  // Asked by an equality search that would otherwise step beyond its match
  // to learn whether the match is its key's last: the leaf tells while it
  // is pinned, when the entry beyond lies on it.
  bool CheckNeighbour = false;
  bool NeighbourChecked = false;
  bool NeighbourDiffers = false;
};

class TVldBTreePageController {
public:
  explicit TVldBTreePageController(TVldBTreePage* Page) : Page(Page) {}
  virtual ~TVldBTreePageController() = default;
  TVldBTreePageController(const TVldBTreePageController&) = delete;
  TVldBTreePageController& operator=(const TVldBTreePageController&) = delete;

  // Orders a search key and reference against entry i when their keys are
  // equal.
  virtual int CompareEntries(bool Resolve, int32_t Session, int32_t i, const uint8_t* Reference,
                             const uint8_t* Key) = 0;
  virtual void InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) = 0;
  // True when the entry was found and deleted.
  virtual bool DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) = 0;
  // Deletes Entries[0] and then each next one of the Count that lies on
  // the same leaf, stopping at the first that does not; merges the leaf
  // once at the end. The number deleted; 0 when Entries[0] does not exist.
  // Entries in key order stand where the last one was deleted, so a batch
  // descends once per leaf instead of once per entry.
  virtual int32_t DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                                    vldbtree::TVldKeyPath& Path) = 0;
  // Removes every page of the subtree; the root itself only without
  // KeepRoot.
  virtual void FreeAllPages(int32_t Session, bool KeepRoot) = 0;
  // Raises the integrity errors 20028 - 20034, 20194.
  virtual void CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path) = 0;
  // True when the exact entry exists; a nil Key finds the reference by a
  // scan.
  virtual bool FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) = 0;
  virtual bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) = 0;
  virtual bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) = 0;
  // The first (First) or last entry in key order whose key stands in the
  // relation Condition to Key (entry key Condition Key). A Reference given
  // receives the found entry's reference, read from the leaf while the
  // descent holds it, when the leaf's references are of its size.
  virtual bool FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition,
                               const uint8_t* Key, TVldBTreeFoundReference* Reference) = 0;
  // Copies of the smallest or largest key (and reference) below the page;
  // false when the subtree holds no entry.
  virtual bool GetFirstKey(int32_t Session, uint8_t* Key) = 0;
  virtual bool GetLastKey(int32_t Session, uint8_t* Key) = 0;
  virtual bool GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) = 0;
  virtual bool GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) = 0;

  TVldBTreeKeyRef& GetKeyRef() const;
  uint8_t* GetPKey(int32_t i) const;
  uint8_t* GetPReference(int32_t i) const;

  // Space rules with D the page data size, H the entries' offset, E the
  // entry size and n the entry count.
  bool CanAddEntry() const;    // (n + 1) E + H <= D
  bool IsOverflow() const;     // n E + H > D
  bool CanUnderflow() const;   // n E < (D - H) / 2
  bool CanMergeWithPage(const TVldBTreePage& Other) const;

  int CompareKeys(bool Resolve, int32_t Session, int32_t i, const uint8_t* Key);
  int CompareReferences(const uint8_t* Reference, int32_t i) const;
  // Binary search from Start; see the class comment of the page for how
  // inner pages and leaves call it.
  int32_t GetKeyPosition(bool Resolve, int32_t Session, const uint8_t* Key, const uint8_t* Reference, int32_t Start,
                         TVldKeyPathPosition& Where, TVldKeySearchType SearchType);
  // What FindByCondition(First, scEqual) of this page finds, by a descent
  // without a call per level or per probe when the keys order by one
  // ascending integer or date part and Key is not null: the lookup of a
  // row by its key. Taken is false, and nothing is changed, when the keys
  // do not allow it; a separator equal to Key hands its page to the
  // general search, whose run of equal keys may span several children.
  bool FindFirstEqualDirect(int32_t Session, vldbtree::TVldKeyPath& Path, const uint8_t* Key,
                            TVldBTreeFoundReference* Reference, bool& Taken);
  // On a leaf keyed as FindFirstEqualDirect needs it: when the leaf alone
  // tells where the first entry not below Key is (its first entry lies
  // below Key and its last does not), true with Position that entry and
  // Equal whether its key is Key. False when the search has to descend
  // from the root: a sorted run of lookups stays on the leaf it found last.
  bool FindFirstEqualOnLeaf(const uint8_t* Key, int32_t& Position, bool& Equal) const;

  // A nil Key leaves the new entry's key zeroed.
  void InsertEntry(const uint8_t* Key, const uint8_t* Reference, int32_t Position);
  // 20025 on an empty page.
  void DeleteEntry(int32_t Position);
  // Count entries from Position on, in one move.
  void DeleteEntries(int32_t Position, int32_t Count);
  // Room for one entry beyond the page, which a page holds until it splits.
  void EnlargePageBuffer();

  // Reserves, on top of what the session holds already, the new pages an
  // insert into this full page will take when it splits up the Path, so
  // that a file without room refuses the insert before anything changes.
  void ReserveSplitPages(int32_t Session, const vldbtree::TVldKeyPath& Path);
  void Split(int32_t Session, vldbtree::TVldKeyPath& Path);
  void RootSplit(int32_t Session, vldbtree::TVldKeyPath& Path);
  void NonRootSplit(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool TryMerge(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool TryMergeWithPage(int32_t Session, int32_t PageNo, vldbtree::TVldKeyPath& Path);
  void MergeWithLeftPage(int32_t Session, TVldBTreePage& LeftPage, vldbtree::TVldKeyPath& Path);
  void MergeWithRightPage(int32_t Session, TVldBTreePage& RightPage, vldbtree::TVldKeyPath& Path);

protected:
  TVldBTreePage* Page;
};

class TVldBTreeLeafController : public TVldBTreePageController {
public:
  using TVldBTreePageController::TVldBTreePageController;

  int CompareEntries(bool Resolve, int32_t Session, int32_t i, const uint8_t* Reference, const uint8_t* Key) override;
  void InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  // As InsertLeafEntry, at a Position the caller has found as its search
  // would.
  void InsertLeafEntryAt(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference,
                         int32_t Position);
  bool DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  int32_t DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                            vldbtree::TVldKeyPath& Path) override;
  void FreeAllPages(int32_t Session, bool KeepRoot) override;
  void CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition,
                       const uint8_t* Key, TVldBTreeFoundReference* Reference) override;
  bool GetFirstKey(int32_t Session, uint8_t* Key) override;
  bool GetLastKey(int32_t Session, uint8_t* Key) override;
  bool GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) override;
  bool GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) override;

  // The entry with this key (nil: any key) and reference on this page.
  bool FindEntryOnPage(int32_t Session, const uint8_t* Key, int32_t& Position, const uint8_t* Reference);
  bool FindFirstByCondition(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition);
  bool FindLastByCondition(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition);

private:
  // Brings this overflowing leaf back within its page: entries move into a
  // neighbour under the same parent when one has room, else the leaf
  // splits. Inserted: the position of the entry that overflowed it.
  void MakeRoom(int32_t Session, vldbtree::TVldKeyPath& Path, int32_t Inserted);
  // Moves entries into Neighbour until both hold about as many, and sets
  // the parent's separator at SeparatorPosition to the right page's new
  // first key. False, with nothing changed, when Neighbour has no room.
  bool ShareWithNeighbour(TVldBTreePage& Neighbour, bool NeighbourIsLeft, TVldBTreePage& Parent,
                          int32_t SeparatorPosition);
};

class TVldBTreeNodeController : public TVldBTreePageController {
public:
  using TVldBTreePageController::TVldBTreePageController;

  int CompareEntries(bool Resolve, int32_t Session, int32_t i, const uint8_t* Reference, const uint8_t* Key) override;
  void InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  bool DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  int32_t DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                            vldbtree::TVldKeyPath& Path) override;
  void FreeAllPages(int32_t Session, bool KeepRoot) override;
  void CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) override;
  bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) override;
  bool FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition,
                       const uint8_t* Key, TVldBTreeFoundReference* Reference) override;
  bool GetFirstKey(int32_t Session, uint8_t* Key) override;
  bool GetLastKey(int32_t Session, uint8_t* Key) override;
  bool GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) override;
  bool GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) override;

  // Adds the entry of a new child next to the child the path stands on.
  void InsertNodeEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, int32_t ChildPageNo);
  // Removes the entry of the child the path stands on, which merged into
  // its left (FromLeftMerge) or right neighbour.
  void DeleteNodeEntry(int32_t Session, vldbtree::TVldKeyPath& Path, bool FromLeftMerge);
  // Copies the root's only child into the root page and removes the child.
  void DecreaseTreeDepth(int32_t Session);
  // The children From .. To that can hold an entry in relation Condition
  // to Key.
  void GetChildPagesToCheck(int32_t Session, const uint8_t* Key, int32_t& From, int32_t& To,
                            TVldSearchCondition Condition);
  int32_t GetChildPageNo(int32_t i) const;
  // FindByCondition over the children that can hold the entry, each
  // searched in turn.
  bool FindByConditionInChildren(int32_t Session, bool First, vldbtree::TVldKeyPath& Path,
                                 TVldSearchCondition Condition, const uint8_t* Key,
                                 TVldBTreeFoundReference* Reference);

private:
  // Overwrites the key of entry Position on the page at a path level.
  void UpdateKeyAtLevel(int32_t Session, int32_t PageNo, int32_t Position, const uint8_t* Key);
};

}  // namespace valdrin
