/*
 * Keeps a B-tree that maps page numbers to 16-bit fill values, and answers from it which page has
 * room, which page comes next and where a record number lies. The base class does the tree work,
 * while the derived classes decide through CanAddNewItem what a value means and when a page is
 * full. Searches fill a key path with one item per tree level (page, position, entry count), which
 * the stepping and value methods then read or move. CreateIndex or OpenIndex must set the root
 * number before entries can be reached. An insert usually runs in two steps, an offer from
 * FindPageForNewItem and then a raise of that entry's value, and the second step checks the offer
 * again because nothing is reserved in between.
 */
#include "valdrin/storage/vldbtreepageindex.h"

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

constexpr const char* kInvalidPosition = "Index error: invalid position";
constexpr const char* kInvalidIndexPageNo = "Index error: invalid page number";
constexpr const char* kInvalidPageNo = "Invalid page number";

// The tree calls take keys as raw byte pointers, so this object must live until such a call
// returns. Page number 258 becomes the bytes 2, 1, 0, 0.
struct PageKey {
  explicit PageKey(int32_t PageNo) { StoreInt32LE(Bytes, PageNo); }
  uint8_t Bytes[4];
};

// The cast keeps the low 16 bits only, so a value must lie in 0..65535 to read back unchanged.
struct PageValue {
  explicit PageValue(int32_t Value) { StoreUInt16LE(Bytes, static_cast<uint16_t>(Value)); }
  uint8_t Bytes[2];
};

}  // namespace

// View is built from KeyRef's raw pointer, so KeyRef has to be declared before View in the class:
// members are initialised in declaration order and destroyed in reverse, which keeps the key
// reference alive as long as View.
TVldBTreePageIndex::TVldBTreePageIndex(TVldPageManager* PageManager)
    : KeyRef(std::make_unique<TVldPageKeyRef>()),
      PageManager(PageManager),
      View(std::make_unique<TVldBTreePage>(PageManager, KeyRef.get())) {}

// Defined here because destroying the unique_ptr KeyRef needs the complete type, and the class
// header only forward declares it.
TVldBTreePageIndex::~TVldBTreePageIndex() = default;

// Each operation passes its own code, so the error tells which call met the index without a tree.
// It runs before a page is fetched, since a negative root number names no page.
void TVldBTreePageIndex::RequireTree(int32_t Code, const char* Message) const {
  if (RootPageNo_ < 0) throw EVldException(Code, Message);
}

TVldBTreePagePtr TVldBTreePageIndex::AddIndexPage(int32_t Session) const { return View->AddIndexPage(Session); }

TVldBTreePagePtr TVldBTreePageIndex::GetIndexPage(int32_t Session, int32_t PageNo) const {
  return View->GetIndexPage(Session, PageNo);
}

void TVldBTreePageIndex::CreateIndex(int32_t Session) {
  TVldBTreePagePtr root = AddIndexPage(Session);
  root->InitAsRoot();
  root->MarkModified();
  // Set last, so an exception while the page is being made leaves the former root number in place.
  RootPageNo_ = root->GetPageNo();
}

// Unlike the other operations, dropping an index that has no tree is accepted and does nothing.
void TVldBTreePageIndex::DropIndex(int32_t Session) {
  if (RootPageNo_ < 0) return;
  {
    // The inner block lets the root page go before its number is forgotten. If freeing throws, the
    // root number stays set.
    TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
    root->FreeAllPages(Session, false);
  }
  RootPageNo_ = -1;
}

void TVldBTreePageIndex::EmptyIndex(int32_t Session) {
  RequireTree(err::PageIndexNoTree, kInvalidIndexPageNo);
  TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
  // The pages below must be freed while the root still leads to them; initialising the root first
  // would lose the way. The root keeps its number, so a stored root number stays valid.
  root->FreeAllPages(Session, true);
  root->InitAsRoot();
  root->MarkModified();
}

bool TVldBTreePageIndex::GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  RequireTree(err::PageIndexFirstPosition, kInvalidIndexPageNo);
  // A reused path may still hold the levels of an earlier search, so it is emptied before the
  // descent fills it.
  Path.Clear();
  TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
  return root->GetFirstPosition(Session, Path);
}

bool TVldBTreePageIndex::GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  RequireTree(err::PageIndexLastPosition, kInvalidIndexPageNo);
  Path.Clear();
  TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
  return root->GetLastPosition(Session, Path);
}

// Steps without a new search: the deepest level that still has an entry to its right moves on by
// one, and the levels below it restart at the first entry of their right neighbour. The path's own
// entry counts decide this, so the path must not be older than the last insert or unlisting. When
// it returns false the path is unchanged.
bool TVldBTreePageIndex::GetNextPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t count = Path.GetCount();
  if (count == 0) throw EVldException(err::PageIndexNextPosition, kInvalidPosition);
  // Example with two levels: the root stands at 0 of 3 and the leaf at 4 of 5. The leaf is at its
  // end, so level drops to 0, the root moves to 1 and the leaf continues at position 0 of the page
  // to its right.
  int32_t level = count - 1;
  while (level >= 0 && Path.GetItem(level).Position >= Path.GetItem(level).EntryCount - 1) --level;
  if (level < 0) return false;
  ++Path.GetItem(level).Position;
  // Every deeper level was at the end of its page: it continues on the
  // next page of its level.
  for (int32_t deeper = level + 1; deeper < count; ++deeper) {
    auto& item = Path.GetItem(deeper);
    int32_t right = -1;
    {
      // The block lets the current page go before its neighbour is fetched.
      TVldBTreePagePtr page = GetIndexPage(Session, item.PageNo);
      right = page->GetRightPageNo();
    }
    // The level above has just moved right, so a neighbour must exist here; without one the two
    // levels contradict each other.
    if (right < 0) throw EVldException(20100, kInvalidIndexPageNo);
    TVldBTreePagePtr next = GetIndexPage(Session, right);
    // An empty page has no entry 0 for the path to stand on.
    if (next->GetEntryCount() == 0) RaiseDamagedIndexPage(right);
    item.PageNo = right;
    item.Position = 0;
    item.EntryCount = next->GetEntryCount();
  }
  return true;
}

// The mirror of GetNextPosition: the deepest level with a position above 0 moves back, and the
// levels below it continue at the last entry of their left neighbour.
bool TVldBTreePageIndex::GetPriorPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t count = Path.GetCount();
  if (count == 0) throw EVldException(err::PageIndexPriorPosition, kInvalidPosition);
  int32_t level = count - 1;
  while (level >= 0 && Path.GetItem(level).Position < 1) --level;
  if (level < 0) return false;
  --Path.GetItem(level).Position;
  for (int32_t deeper = level + 1; deeper < count; ++deeper) {
    auto& item = Path.GetItem(deeper);
    int32_t left = -1;
    {
      TVldBTreePagePtr page = GetIndexPage(Session, item.PageNo);
      left = page->GetLeftPageNo();
    }
    if (left < 0) throw EVldException(20102, kInvalidIndexPageNo);
    TVldBTreePagePtr prior = GetIndexPage(Session, left);
    const int32_t n = prior->GetEntryCount();
    if (n == 0) RaiseDamagedIndexPage(left);
    item.PageNo = left;
    item.Position = n - 1;
    // Going back does not read this count, but a later GetNextPosition on the same path depends on
    // it.
    item.EntryCount = n;
  }
  return true;
}

bool TVldBTreePageIndex::GetPosition(int32_t Session, int32_t PageNo, vldbtree::TVldKeyPath& Path) {
  RequireTree(err::PageIndexPosition, kInvalidIndexPageNo);
  Path.Clear();
  const PageKey key(PageNo);
  TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
  return root->FindByCondition(Session, true, Path, scEqual, key.Bytes);
}

// The position is checked against the leaf's present entry count, not the count kept in the path,
// because the page may have changed since the path was filled. EmptyPathCode lets each caller
// report its own error.
TVldBTreePageIndex::LeafEntry TVldBTreePageIndex::ReadEntry(int32_t Session, const vldbtree::TVldKeyPath& Path,
                                                            int32_t EmptyPathCode) {
  if (Path.GetCount() == 0) throw EVldException(EmptyPathCode, kInvalidPosition);
  const auto& item = Path.GetItem(Path.GetCount() - 1);
  TVldBTreePagePtr leaf = GetIndexPage(Session, item.PageNo);
  if (!leaf->GetIsLeaf() || item.Position < 0 || item.Position >= leaf->GetEntryCount())
    RaiseDamagedIndexPage(item.PageNo);
  // Both numbers are copied out because the pointers lead into the page, which is let go on
  // return.
  return {LoadInt32LE(leaf->GetPKey(item.Position)), LoadUInt16LE(leaf->GetPReference(item.Position))};
}

int32_t TVldBTreePageIndex::GetPageValue(int32_t Session, const vldbtree::TVldKeyPath& Path) {
  return ReadEntry(Session, Path, err::PageIndexValue).Value;
}

int32_t TVldBTreePageIndex::GetPageNo(int32_t Session, const vldbtree::TVldKeyPath& Path) {
  return ReadEntry(Session, Path, err::PageIndexPageNo).PageNo;
}

// Overwrites the two value bytes in place. Key and tree shape stay as they are, so the path can
// still be used afterwards.
void TVldBTreePageIndex::SetPageValue(int32_t Session, const vldbtree::TVldKeyPath& Path, uint16_t Value) {
  if (Path.GetCount() == 0) throw EVldException(err::PageIndexSetValue, kInvalidPosition);
  const auto& item = Path.GetItem(Path.GetCount() - 1);
  TVldBTreePagePtr leaf = GetIndexPage(Session, item.PageNo);
  if (!leaf->GetIsLeaf() || item.Position < 0 || item.Position >= leaf->GetEntryCount())
    RaiseDamagedIndexPage(item.PageNo);
  StoreUInt16LE(leaf->GetPReference(item.Position), Value);
  leaf->MarkModified();
}

// Only makes an offer: no value changes until AddPageItemAt, AddPageItem or RaiseOfferedRoom is
// called. PageNo, Room and Leaf are written only when it returns true. False does not prove that
// the index is full, as leaves between the last and the first are not looked at.
bool TVldBTreePageIndex::FindPageForNewItem(int32_t Session, int32_t Size, int32_t& PageNo, TRoom* Room,
                                            TVldBTreePagePtr* Leaf) {
  RequireTree(err::PageIndexLastPosition, kInvalidIndexPageNo);
  auto offer = [&](TVldBTreePagePtr& Found, int32_t LeafNo, int32_t Position) {
    // The number has to be read before Found is moved to the caller, since the move leaves Found
    // empty.
    PageNo = LoadInt32LE(Found->GetPKey(Position));
    if (Room) *Room = {LeafNo, Position};
    if (Leaf) *Leaf = std::move(Found);
    return true;
  };
  // Every new item asks: the last leaf is reached by last children from
  // the root, each page read once, and searched where it was read.
  int32_t lastLeafNo = RootPageNo_;
  {
    TVldBTreePagePtr page = GetIndexPage(Session, lastLeafNo);
    // The root counts as level 1, so an inner page at kMaxLevels is refused. This also ends the
    // descent if damaged child numbers lead round in a circle.
    for (int32_t level = 1; !page->GetIsLeaf(); ++level) {
      const int32_t n = page->GetEntryCount();
      if (n <= 0 || level >= vldbtree::TVldKeyPath::kMaxLevels) RaiseDamagedIndexPage(lastLeafNo);
      lastLeafNo = page->GetNodeController().GetChildPageNo(n - 1);
      // Lets the parent go before the child is fetched; a plain assignment would hold both for a
      // moment.
      page.reset();
      page = GetIndexPage(Session, lastLeafNo);
    }
    // The leaf's layout is read once for the scan: full pages pass by
    // the dozen when new pages come out of number order.
    const TVldBTreePage::TEntries entries = page->GetEntries();
    // This is the case of a new index, whose root is an empty leaf: the caller has to bring a new
    // page.
    if (entries.Count == 0) return false;
    // Goes from the highest page number down. With 10 records per page and the values 10, 7, 10,
    // position 2 is full and position 1 is offered.
    for (int32_t i = entries.Count - 1; i >= 0; --i) {
      if (CanAddNewItem(LoadUInt16LE(entries.Reference(i)), Size)) return offer(page, lastLeafNo, i);
    }
  }
  vldbtree::TVldKeyPath path;
  if (!GetFirstPosition(Session, path)) return false;
  const int32_t firstLeafNo = path.GetItem(path.GetCount() - 1).PageNo;
  // With a single leaf the first is also the last and has been searched already.
  if (firstLeafNo == lastLeafNo) return false;
  TVldBTreePagePtr leaf = GetIndexPage(Session, firstLeafNo);
  if (!leaf->GetIsLeaf()) RaiseDamagedIndexPage(firstLeafNo);
  const TVldBTreePage::TEntries entries = leaf->GetEntries();
  for (int32_t i = 0; i < entries.Count; ++i) {
    if (CanAddNewItem(LoadUInt16LE(entries.Reference(i)), Size)) return offer(leaf, firstLeafNo, i);
  }
  return false;
}

// Checks an earlier offer without a descent from the root. An EVldException met on the way counts
// as a lost offer, so the caller needs one fallback only.
bool TVldBTreePageIndex::TakeOfferedRoom(int32_t Session, int32_t Size, int32_t PageNo, const TRoom& Room,
                                         TOfferedRoom& Offered) {
  Offered.Leaf.reset();
  if (RootPageNo_ < 0 || !View || Room.LeafPageNo < 0 || Room.Position < 0) return false;
  try {
    // Built inside the caller's object, so the pin outlasts this call and RaiseOfferedRoom can
    // write through it.
    Offered.Leaf.emplace(*View, Session, Room.LeafPageNo);
    TVldBTreePage& leaf = **Offered.Leaf;
    // Each page number is listed once, so an entry of PageNo on a leaf is
    // the one a search would find.
    if (leaf.GetIsLeaf()) {
      const TVldBTreePage::TEntries entries = leaf.GetEntries();
      // The bound comes first because Key and Reference may only be asked for an entry that
      // exists; the lower bound was tested at the top.
      if (Room.Position < entries.Count && LoadInt32LE(entries.Key(Room.Position)) == PageNo &&
          CanAddNewItem(LoadUInt16LE(entries.Reference(Room.Position)), Size)) {
        Offered.Position = Room.Position;
        return true;
      }
    }
  } catch (const EVldException&) {
    // A page that is no longer what the offer met is for a search to judge.
  }
  // A leaf may have been pinned and then failed the tests; dropping it here means that false never
  // leaves a pin behind.
  Offered.Leaf.reset();
  return false;
}

// An offer serves once: the leaf is let go at the end, and a second call, or a call after a failed
// TakeOfferedRoom, finds no leaf and is reported as a full page.
void TVldBTreePageIndex::RaiseOfferedRoom(TOfferedRoom& Offered, int32_t Size) {
  if (!Offered.Leaf) throw EVldException(err::PageIndexPageFull, "Cannot add data item to page. Page is full");
  TVldBTreePage& leaf = **Offered.Leaf;
  uint8_t* const stored = leaf.GetPReference(Offered.Position);
  const int32_t value = LoadUInt16LE(stored);
  // Size is passed anew and may differ from the one that was confirmed, so room is tested again
  // before the write.
  if (!CanAddNewItem(value, Size))
    throw EVldException(err::PageIndexPageFull, "Cannot add data item to page. Page is full");
  StoreUInt16LE(stored, static_cast<uint16_t>(value + Size));
  leaf.MarkModified();
  Offered.Leaf.reset();
}

// The first item of a page creates its entry with Size as the value, and later ones add to it: for
// page 12, two calls with Size 1 leave first 1 and then 2. CanAddNewItem is asked only when the
// page is already listed.
void TVldBTreePageIndex::AddPageItem(int32_t Session, int32_t Size, int32_t PageNo) {
  RequireTree(err::PageIndexNoTree, kInvalidIndexPageNo);
  vldbtree::TVldKeyPath path;
  if (!GetPosition(Session, PageNo, path)) {
    const PageKey key(PageNo);
    const PageValue value(Size);
    // The failed search may have left levels in the path, and the insert starts from the root
    // again.
    path.Clear();
    TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
    root->InsertLeafEntry(Session, key.Bytes, path, value.Bytes);
    return;
  }
  // The same path serves for the read and the write below, which holds because nothing changes the
  // tree in between.
  const int32_t value = GetPageValue(Session, path);
  if (!CanAddNewItem(value, Size))
    throw EVldException(err::PageIndexPageFull, "Cannot add data item to page. Page is full");
  SetPageValue(Session, path, static_cast<uint16_t>(value + Size));
}

void TVldBTreePageIndex::AddPageItemAt(int32_t Session, int32_t Size, int32_t PageNo, const TRoom& Room,
                                       TVldBTreePagePtr* Leaf) {
  TVldBTreePagePtr leaf;
  // Taken over before the first check that can throw, so the caller's pin ends with this call
  // whichever way it is left.
  if (Leaf) leaf = std::move(*Leaf);
  RequireTree(err::PageIndexNoTree, kInvalidIndexPageNo);
  if (Room.LeafPageNo >= 0) {
    // Each page number is listed once, so an entry of PageNo on a leaf is
    // the one a search would find.
    if (!leaf || leaf->GetPageNo() != Room.LeafPageNo) {
      // A pin on some other leaf is dropped before Room's leaf is fetched.
      leaf.reset();
      leaf = GetIndexPage(Session, Room.LeafPageNo);
    }
    // A page that is not a leaf is given an empty entry list, so the position test below fails and
    // the call falls through to the search.
    const TVldBTreePage::TEntries entries =
        leaf->GetIsLeaf() ? leaf->GetEntries() : TVldBTreePage::TEntries{nullptr, 0, 0, 0, 0};
    if (Room.Position >= 0 && Room.Position < entries.Count && LoadInt32LE(entries.Key(Room.Position)) == PageNo) {
      uint8_t* const stored = entries.Reference(Room.Position);
      const int32_t value = LoadUInt16LE(stored);
      // A full page is an error here and no reason to search, because the search would arrive at
      // this same entry.
      if (!CanAddNewItem(value, Size))
        throw EVldException(err::PageIndexPageFull, "Cannot add data item to page. Page is full");
      StoreUInt16LE(stored, static_cast<uint16_t>(value + Size));
      leaf->MarkModified();
      return;
    }
  }
  // The search below may split pages: it holds none of its own.
  leaf.reset();
  AddPageItem(Session, Size, PageNo);
}

// Follows the remembered path again from the root and compares page number, leaf state and child
// at each level. A leaf that was freed, moved or reused elsewhere is thus not mistaken for part of
// this tree. A hit leaves LastFound as it was, so only entries within one place of the remembered
// one are found.
bool TVldBTreePageIndex::FindNearLastFound(int32_t Session, int32_t PageNo, int32_t& LeafPageNo,
                                           int32_t& Position) {
  const vldbtree::TVldKeyPath& last = LastFound.Path;
  const int32_t count = last.GetCount();
  if (!LastFound.Valid || LastFound.Session != Session || LastFound.RootPageNo != RootPageNo_ || count <= 0)
    return false;
  try {
    TVldBTreePagePtr page = GetIndexPage(Session, RootPageNo_);
    for (int32_t level = 0;; ++level) {
      const auto& item = last.GetItem(level);
      const int32_t n = page->GetEntryCount();
      // Only the deepest remembered level may be a leaf. This ends the loop at count - 1 and keeps
      // the access to level + 1 below within the path.
      if (page->GetPageNo() != item.PageNo || page->GetIsLeaf() != (level == count - 1)) return false;
      if (level == count - 1) {
        // Each page number is listed once: the entry holding it on a leaf
        // of this tree is the one a search would find.
        for (const int32_t at : {item.Position, item.Position + 1, item.Position - 1}) {
          // The remembered position often fits the following page too: with pages 38, 40 and 41 at
          // positions 3, 4 and 5, unlisting 40 moves 41 to position 4. If 40 stays listed, 41 is
          // found at position + 1.
          if (at >= 0 && at < n && LoadInt32LE(page->GetPKey(at)) == PageNo) {
            LeafPageNo = item.PageNo;
            Position = at;
            return true;
          }
        }
        return false;
      }
      if (item.Position < 0 || item.Position >= n) return false;
      const int32_t child = page->GetNodeController().GetChildPageNo(item.Position);
      if (child != last.GetItem(level + 1).PageNo) return false;
      page = GetIndexPage(Session, child);
    }
  } catch (const EVldException&) {
    // Pages that no longer are what the last search met are for a search
    // to judge.
    return false;
  }
}

// Works in two ways: NewValue >= 0 replaces the value, and a negative NewValue subtracts Size from
// it. A result above 0 is written in place, while 0 removes the entry through the tree. PageNo
// must be listed.
void TVldBTreePageIndex::DeletePageItem(int32_t Session, int32_t Size, int32_t NewValue, int32_t PageNo) {
  RequireTree(err::PageIndexDeleteNoTree, kInvalidPageNo);
  int32_t leafNo = -1, position = -1;
  if (!FindNearLastFound(Session, PageNo, leafNo, position)) {
    vldbtree::TVldKeyPath path;
    // Cleared before the search and set again only after all fields are stored, so an exception in
    // between cannot leave a half-filled memory that looks valid.
    LastFound.Valid = false;
    if (!GetPosition(Session, PageNo, path)) throw EVldException(err::PageIndexDeleteItem, kInvalidPageNo);
    const auto& item = path.GetItem(path.GetCount() - 1);
    leafNo = item.PageNo;
    position = item.Position;
    LastFound.Path.Assign(path);
    LastFound.Session = Session;
    LastFound.RootPageNo = RootPageNo_;
    LastFound.Valid = true;
  }
  // Kept outside the block because the removal below needs the old value after the leaf has been
  // let go.
  int32_t current = 0;
  {
    TVldBTreePagePtr leaf = GetIndexPage(Session, leafNo);
    // Both ways of finding the entry end here, so key and position are confirmed on the leaf
    // before anything is written.
    if (!leaf->GetIsLeaf() || position < 0 || position >= leaf->GetEntryCount() ||
        LoadInt32LE(leaf->GetPKey(position)) != PageNo)
      RaiseDamagedIndexPage(leafNo);
    current = LoadUInt16LE(leaf->GetPReference(position));
    int32_t value = NewValue;
    if (NewValue < 0) {
      // Taking more than the page holds would wrap the 16-bit value into a
      // huge one and hide the page's real state: refuse it like an empty
      // page.
      if (current == 0 || Size > current) throw EVldException(err::PageIndexPageEmpty, "Index error: page is empty");
      // With 900 bytes allocated, a Size of 200 leaves 700, and a Size of 900 gives 0 and unlists
      // the page.
      value = current - Size;
    }
    if (value != 0) {
      StoreUInt16LE(leaf->GetPReference(position), static_cast<uint16_t>(value));
      leaf->MarkModified();
      return;
    }
  }
  const PageKey key(PageNo);
  // Carries the value still stored in the leaf, not the new one, so it matches the entry being
  // removed.
  const PageValue reference(current);
  vldbtree::TVldKeyPath path;
  TVldBTreePagePtr root = GetIndexPage(Session, RootPageNo_);
  // LastFound is left alone although the tree may change shape here; FindNearLastFound compares it
  // with the pages before using it.
  root->DeleteLeafEntry(Session, key.Bytes, path, reference.Bytes);
}

// An empty index makes no call to Visit. The path is used again after each call, so Visit must not
// add or unlist pages of this index.
void TVldBTreePageIndex::ForEachEntry(int32_t Session, const std::function<bool(int32_t, int32_t)>& Visit) {
  vldbtree::TVldKeyPath path;
  if (!GetFirstPosition(Session, path)) return;
  // A flag is used because no page number is set aside to mean "before the first entry".
  bool first = true;
  int32_t previous = 0;
  do {
    const LeafEntry entry = ReadEntry(Session, path, err::PageIndexValue);
    // Page numbers rise strictly along the leaves; anything else means the
    // leaf chain is damaged and might even lead round in a circle.
    if (!first && entry.PageNo <= previous) RaiseDamagedIndexPage(path.GetItem(path.GetCount() - 1).PageNo);
    first = false;
    previous = entry.PageNo;
    if (!Visit(entry.PageNo, entry.Value)) return;
  } while (GetNextPosition(Session, path));
}

// --- TVldBTreeRecordPageIndex -----------------------------------------------------------

bool TVldBTreeRecordPageIndex::CanAddNewItem(int32_t Value, int32_t) const { return Value < RecordsPerPage; }

bool TVldBTreeRecordPageIndex::GetFirstRecordPage(int32_t Session, int32_t& PageNo) {
  vldbtree::TVldKeyPath path;
  // PageNo keeps its old content when the index is empty, so the caller must look at the result
  // first.
  if (!GetFirstPosition(Session, path)) return false;
  PageNo = GetPageNo(Session, path);
  return true;
}

bool TVldBTreeRecordPageIndex::GetLastRecordPage(int32_t Session, int32_t& PageNo) {
  vldbtree::TVldKeyPath path;
  if (!GetLastPosition(Session, path)) return false;
  PageNo = GetPageNo(Session, path);
  return true;
}

bool TVldBTreeRecordPageIndex::GetNextRecordPage(int32_t Session, int32_t PageNo, int32_t& Next) {
  vldbtree::TVldKeyPath path;
  if (!GetPosition(Session, PageNo, path)) throw EVldException(err::PageIndexNextRecordPage, kInvalidPageNo);
  if (!GetNextPosition(Session, path)) return false;
  const int32_t next = GetPageNo(Session, path);
  // The next entry must have a higher number; without this check a damaged leaf chain could send a
  // caller that walks page by page round in a circle. Next is written only after it.
  if (next <= PageNo) RaiseDamagedIndexPage(path.GetItem(path.GetCount() - 1).PageNo);
  Next = next;
  return true;
}

// Searches once and then steps along the leaves. With pages 3, 5, 9 and 12 listed, PageNo 5 and
// Limit 12 append 5 and 9. A PageNo at or above Limit appends nothing but must still be listed.
void TVldBTreeRecordPageIndex::GetRecordPagesBelow(int32_t Session, int32_t PageNo, int32_t Limit,
                                                   std::vector<int32_t>& Pages) {
  vldbtree::TVldKeyPath path;
  if (!GetPosition(Session, PageNo, path)) throw EVldException(err::PageIndexNextRecordPage, kInvalidPageNo);
  int32_t pageNo = PageNo;
  while (pageNo < Limit) {
    Pages.push_back(pageNo);
    if (!GetNextPosition(Session, path)) return;
    const int32_t next = GetPageNo(Session, path);
    // The strict rise also guarantees that the loop reaches Limit or the end of the index.
    if (next <= pageNo) RaiseDamagedIndexPage(path.GetItem(path.GetCount() - 1).PageNo);
    pageNo = next;
  }
}

bool TVldBTreeRecordPageIndex::GetPriorRecordPage(int32_t Session, int32_t PageNo, int32_t& Prior) {
  vldbtree::TVldKeyPath path;
  if (!GetPosition(Session, PageNo, path)) throw EVldException(err::PageIndexPriorRecordPage, kInvalidPageNo);
  if (!GetPriorPosition(Session, path)) return false;
  const int32_t prior = GetPageNo(Session, path);
  // Going back, the numbers must fall strictly, the reverse of the check in GetNextRecordPage.
  if (prior >= PageNo) RaiseDamagedIndexPage(path.GetItem(path.GetCount() - 1).PageNo);
  Prior = prior;
  return true;
}

// Adds up record counts until the page holding RecNo is reached. With page 3 holding 10 records
// and page 5 holding 4, RecNo 12 gives page 5, position 2. A negative RecNo raises the same error
// as one past the end.
void TVldBTreeRecordPageIndex::GetRecordByRecNo(int32_t Session, int32_t& PageNo, int64_t& PositionOnPage,
                                                int64_t RecNo) {
  bool found = false;
  if (RecNo >= 0) {
    int64_t total = 0;
    ForEachEntry(Session, [&](int32_t pageNo, int32_t value) {
      // Strictly greater, because RecNo is 0-based: RecNo 10 in the example is the first record of
      // page 5, not an eleventh one on page 3.
      if (total + value > RecNo) {
        PageNo = pageNo;
        PositionOnPage = RecNo - total;
        found = true;
        return false;
      }
      total += value;
      return true;
    });
  }
  if (!found) throw EVldException(err::PageIndexRecNoBeyondCount, "Cannot set RecNo greater than RecordCount");
}

// The inverse of GetRecordByRecNo: the counts of all pages before PageNo plus the position, so
// page 5, position 2 gives 10 + 2 = 12. PositionOnPage is added as given, without comparing it
// with the page's count.
void TVldBTreeRecordPageIndex::GetRecNoByRecord(int32_t Session, int32_t PageNo, int64_t& RecNo,
                                                int64_t PositionOnPage) {
  bool found = false;
  int64_t total = 0;
  ForEachEntry(Session, [&](int32_t pageNo, int32_t value) {
    if (pageNo == PageNo) {
      found = true;
      return false;
    }
    // Entries come in rising order, so once a higher number appears PageNo cannot follow and the
    // walk stops early.
    if (pageNo > PageNo) return false;
    total += value;
    return true;
  });
  if (!found) throw EVldException(err::PageIndexRecNoOfRecord, kInvalidPageNo);
  RecNo = total + PositionOnPage;
}

// Compares the sum only; a damaged leaf or a break in page order is raised by ForEachEntry during
// the walk.
void TVldBTreeRecordPageIndex::Validate(int32_t Session, int64_t RecordCount) {
  int64_t total = 0;
  ForEachEntry(Session, [&](int32_t, int32_t value) {
    total += value;
    return true;
  });
  if (total != RecordCount)
    throw EVldException(err::PageIndexValidate,
                        "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=%d, "
                        "MostUpdated.RecordCount=%d",
                        {total, RecordCount});
}

// --- TVldBTreeBlobPageIndex -------------------------------------------------------------

bool TVldBTreeBlobPageIndex::CanAddNewItem(int32_t Value, int32_t Size) const {
  // The limit itself is excluded: with a data size of 4000 and 3900 bytes allocated, an item of 97
  // fits (3997 < 3998) and one of 98 does not. The cast keeps the comparison signed.
  return Value + Size < static_cast<int32_t>(GetPageManager()->GetPageDataSize()) - 2;
}

int32_t TVldBTreeBlobPageIndex::GetBlobPageAllocatedSpace(int32_t Session, int32_t PageNo) {
  vldbtree::TVldKeyPath path;
  // -1 cannot be confused with a stored value, as those are read from 16 unsigned bits.
  if (!GetPosition(Session, PageNo, path)) return -1;
  return GetPageValue(Session, path);
}

}  // namespace valdrin
