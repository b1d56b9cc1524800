#pragma once
// Page indexes: small B-trees keyed by page number that tell a table which
// of its pages exist and how full each is, so that room is found and record
// numbers are converted without reading the pages themselves.
//
// Leaf entry: the page number (int32, the key, signed order) and a uint16
// value, the page's record count (record-page index) or its allocated bytes
// (BLOB-page index). Each page number occurs at most once.
//
// Values and positions come from index pages in the cache and are checked
// before use: a path position outside its leaf, or a leaf that is not one,
// gives EVldException 20035 like any damaged index page. Page views and
// paths are released on every path out of an operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {

class TVldPageManager;
class TVldBTreeKeyRef;

namespace vldbtree {
class TVldKeyPath;
}

class TVldBTreePageIndex {
public:
  explicit TVldBTreePageIndex(TVldPageManager* PageManager);
  virtual ~TVldBTreePageIndex();
  TVldBTreePageIndex(const TVldBTreePageIndex&) = delete;
  TVldBTreePageIndex& operator=(const TVldBTreePageIndex&) = delete;

  // Whether a page whose value is Value has room for an item of Size.
  virtual bool CanAddNewItem(int32_t Value, int32_t Size) const = 0;

  // A new empty root page (type 12); its number becomes the root.
  void CreateIndex(int32_t Session);
  void OpenIndex(int32_t RootPageNo) { RootPageNo_ = RootPageNo; }
  // Removes every page of the tree; the root becomes -1.
  void DropIndex(int32_t Session);
  // Removes every page but the root, which becomes an empty leaf root.
  void EmptyIndex(int32_t Session);
  // -1 while the index has no tree.
  int32_t GetRootPageNo() const { return RootPageNo_; }

  TVldBTreePagePtr AddIndexPage(int32_t Session) const;
  TVldBTreePagePtr GetIndexPage(int32_t Session, int32_t PageNo) const;

  // False when the index has no entry. 20115 / 20116 without a tree.
  bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  // One entry on / back; false at the end. 20099 / 20101 on an empty path,
  // 20100 / 20102 when a neighbour page is missing.
  bool GetNextPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetPriorPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  // The entry of PageNo; false when the page is not listed. 20117 without
  // a tree.
  bool GetPosition(int32_t Session, int32_t PageNo, vldbtree::TVldKeyPath& Path);
  // The value / page number of the entry at the path (20107 / 20108 /
  // 20103 on an empty path).
  int32_t GetPageValue(int32_t Session, const vldbtree::TVldKeyPath& Path);
  void SetPageValue(int32_t Session, const vldbtree::TVldKeyPath& Path, uint16_t Value);
  int32_t GetPageNo(int32_t Session, const vldbtree::TVldKeyPath& Path);

  // Where FindPageForNewItem found room: the leaf and position of the
  // page's entry, so that the value can be raised without a second search.
  struct TRoom {
    int32_t LeafPageNo = -1;
    int32_t Position = -1;
  };
  // A listed page with room for Size, looked for on the last and then the
  // first leaf page only; false when neither has one. With Leaf, the leaf
  // of the offer stays pinned there for AddPageItemAt.
  bool FindPageForNewItem(int32_t Session, int32_t Size, int32_t& PageNo, TRoom* Room = nullptr,
                          TVldBTreePagePtr* Leaf = nullptr);
  // An offer TakeOfferedRoom confirmed: its leaf pinned in the caller's
  // frame until RaiseOfferedRoom (or the end of the frame), and the
  // position of the entry.
  struct TOfferedRoom {
    std::optional<TVldBTreePinnedPage> Leaf;
    int32_t Position = -1;
  };
  // An offer of FindPageForNewItem taken again: true, with Room's leaf
  // pinned in Offered, when that leaf still lists PageNo at Room's
  // position with room for Size; false when anything differs (the caller
  // then searches).
  bool TakeOfferedRoom(int32_t Session, int32_t Size, int32_t PageNo, const TRoom& Room, TOfferedRoom& Offered);
  // Adds Size to the value of the entry TakeOfferedRoom confirmed, which
  // nothing changed since, and lets its leaf go.
  void RaiseOfferedRoom(TOfferedRoom& Offered, int32_t Size);
  // Lists PageNo with value Size, or adds Size to its value (20106 when it
  // has no room, 20118 without a tree).
  void AddPageItem(int32_t Session, int32_t Size, int32_t PageNo);
  // AddPageItem for a page FindPageForNewItem offered: the entry at Room is
  // used when it still is PageNo's, else the page is searched for. A pin
  // handed over in Leaf (FindPageForNewItem's) is used when it is Room's
  // leaf and let go in any case.
  void AddPageItemAt(int32_t Session, int32_t Size, int32_t PageNo, const TRoom& Room,
                     TVldBTreePagePtr* Leaf = nullptr);
  // Sets the value to NewValue (NewValue >= 0) or lowers it by Size; a
  // value of 0 unlists the page. 20110 / 20111 / 20112.
  void DeletePageItem(int32_t Session, int32_t Size, int32_t NewValue, int32_t PageNo);

  // Calls Visit(PageNo, Value) for every entry in page-number order until
  // it returns false.
  void ForEachEntry(int32_t Session, const std::function<bool(int32_t PageNo, int32_t Value)>& Visit);

protected:
  TVldPageManager* GetPageManager() const { return PageManager; }

private:
  struct LeafEntry {
    int32_t PageNo;
    int32_t Value;
  };
  // The entry the path's deepest level stands on, checked against its leaf.
  LeafEntry ReadEntry(int32_t Session, const vldbtree::TVldKeyPath& Path, int32_t EmptyPathCode);
  void RequireTree(int32_t Code, const char* Message) const;
  // The leaf and position of PageNo's entry from the entry found last, when
  // the pages as they are now still lead there: from the root by the same
  // children down to a leaf that holds PageNo at that position or next to
  // it. Rows taken off one record page after another find their page's
  // entry again without a search.
  bool FindNearLastFound(int32_t Session, int32_t PageNo, int32_t& LeafPageNo, int32_t& Position);

  int32_t RootPageNo_ = -1;
  struct TFound {
    bool Valid = false;
    int32_t Session = -1;
    int32_t RootPageNo = -1;
    vldbtree::TVldKeyPath Path;
  } LastFound;
  std::unique_ptr<TVldBTreeKeyRef> KeyRef;
  TVldPageManager* PageManager;  // not owned
  std::unique_ptr<TVldBTreePage> View;  // fetches pages; holds none itself
};

// The table's record pages with the number of records on each.
class TVldBTreeRecordPageIndex : public TVldBTreePageIndex {
public:
  using TVldBTreePageIndex::TVldBTreePageIndex;

  bool CanAddNewItem(int32_t Value, int32_t Size) const override;

  void SetRecordsPerPage(int32_t Value) { RecordsPerPage = Value; }
  int32_t GetRecordsPerPage() const { return RecordsPerPage; }

  bool FindPageForNewRecord(int32_t Session, int32_t& PageNo, TRoom* Room = nullptr,
                            TVldBTreePagePtr* Leaf = nullptr) {
    return FindPageForNewItem(Session, 1, PageNo, Room, Leaf);
  }
  void AddRecord(int32_t Session, int32_t PageNo, int32_t Count) { AddPageItem(Session, Count, PageNo); }
  void AddRecordAt(int32_t Session, int32_t PageNo, const TRoom& Room, TVldBTreePagePtr* Leaf = nullptr) {
    AddPageItemAt(Session, 1, PageNo, Room, Leaf);
  }
  // Count is the page's remaining record count; 0 unlists the page.
  void DeleteRecord(int32_t Session, int32_t PageNo, int32_t Count) { DeletePageItem(Session, 0, Count, PageNo); }
  int32_t GetPageRecordCount(int32_t Session, const vldbtree::TVldKeyPath& Path) { return GetPageValue(Session, Path); }
  bool GetFirstRecordPage(int32_t Session, int32_t& PageNo);
  bool GetLastRecordPage(int32_t Session, int32_t& PageNo);
  // 20104 / 20105 when PageNo is not listed.
  bool GetNextRecordPage(int32_t Session, int32_t PageNo, int32_t& Next);
  bool GetPriorRecordPage(int32_t Session, int32_t PageNo, int32_t& Prior);
  // The listed pages from PageNo (listed, 20104 otherwise) up to below
  // Limit, ascending, appended to Pages: the pages a forward walk fetches
  // next.
  void GetRecordPagesBelow(int32_t Session, int32_t PageNo, int32_t Limit, std::vector<int32_t>& Pages);
  // RecNo 0-based; 20113 past the last record.
  void GetRecordByRecNo(int32_t Session, int32_t& PageNo, int64_t& PositionOnPage, int64_t RecNo);
  // 20114 when PageNo is not listed.
  void GetRecNoByRecord(int32_t Session, int32_t PageNo, int64_t& RecNo, int64_t PositionOnPage);
  // 20292 when the listed record counts do not add up to RecordCount.
  void Validate(int32_t Session, int64_t RecordCount);

private:
  int32_t RecordsPerPage = 0;
};

// The table's small-BLOB pages with the bytes allocated on each.
class TVldBTreeBlobPageIndex : public TVldBTreePageIndex {
public:
  using TVldBTreePageIndex::TVldBTreePageIndex;

  // Value + Size < page data size - 2.
  bool CanAddNewItem(int32_t Value, int32_t Size) const override;

  bool FindPageForNewBlob(int32_t Session, int32_t Size, int32_t& PageNo) {
    return FindPageForNewItem(Session, Size, PageNo);
  }
  void AddBlob(int32_t Session, int32_t Size, int32_t PageNo) { AddPageItem(Session, Size, PageNo); }
  void DeleteBlob(int32_t Session, int32_t Size, int32_t PageNo) { DeletePageItem(Session, Size, -1, PageNo); }
  // -1 when the page is not listed.
  int32_t GetBlobPageAllocatedSpace(int32_t Session, int32_t PageNo);
};

}  // namespace valdrin
