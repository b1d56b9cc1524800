#pragma once
// TBmxBTree: a file of fixed-length keys kept in order as a B-tree, read and
// written in pages through a client storage of the page manager.
//
// Page 0 holds the header and, behind it, the owner's user data; pages 1 to
// page count are tree pages, page 1 always the root. Every page but the root
// holds between m and 2m items outside an operation. The layout depends on
// the table level the owner sets (SetVersion) before NewFile or Open; it is
// described in docs/formats/brenmox-btree.md.
//
// Contract:
// - Keys are KeyLength bytes; their order is the owner's, given by the
//   less-than function of SetCompareFunc (byte order until one is set). Two
//   keys are equal when neither is less; the tree holds no two equal keys.
// - Operations answer small codes (0 done, 1 no such key / key exists, 2
//   failure) and keep the engine error number of the last failure in the
//   status: 1 inconsistent page, 2 a page or the header cannot be read,
//   3 a write failed, 98 a page size out of range, 171 the page limit.
//   Nothing read from the file is trusted: a damaged file gives status 1 or
//   2 and result 2 (Open: -2), never a crash, a loop or a stray write.
// - Changes reach the file only through Flush; Undo drops them.
// - One thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"

namespace brenmox {

class TBmxEncryption;

class TBmxBTree {
public:
  // True when key A sorts before key B. The flag is the tree's compare flag,
  // handed by reference to every comparison; the owner gives it its meaning.
  using TLessFunc = std::function<bool(const uint8_t* keyA, const uint8_t* keyB, void* context, bool& flag)>;

  static constexpr int16_t StatusInconsistent = 1;
  static constexpr int16_t StatusReadError = 2;
  static constexpr int16_t StatusWriteError = 3;
  static constexpr int16_t StatusBadPageSize = 98;
  static constexpr int16_t StatusPageLimit = 171;
  // Path slots 1..30 are the pages from the root down; slot 0 is the work
  // page. A tree is never higher.
  static constexpr int32_t MaxHeight = 30;

  // The tree owns the client storage and frees it with itself.
  explicit TBmxBTree(std::unique_ptr<TBmxClientStorage> storage);
  // The same: the other tree is not consulted.
  TBmxBTree(const TBmxBTree* other, std::unique_ptr<TBmxClientStorage> storage);
  // Frees the storage without flushing: owners Close (and Flush) first.
  ~TBmxBTree();
  TBmxBTree(const TBmxBTree&) = delete;
  TBmxBTree& operator=(const TBmxBTree&) = delete;

  // The table level (1 to 5) that decides the file layout.
  void SetVersion(int16_t level) { TableLevel = level; }
  int16_t GetVersion() const { return TableLevel; }

  // The page size for a new tree of this level: at least 4096 and big
  // enough for one item, then doubled until a page holds 39 items or the
  // next size would pass the largest page size. The capacity is not used.
  int32_t CalcPageSize(int32_t keyLength, int32_t capacity) const;

  // Creates the file with page 0 only; the result is in the status.
  void NewFile(std::u16string_view fileName, int32_t pageSize, int32_t keyLength, int32_t userDataSize,
               TBmxEncryption* encryption);
  // 0, or the negated status after closing again.
  int16_t Open(std::u16string_view fileName, bool readOnly, bool exclusive, TBmxEncryption* encryption);
  // Whether the last Open failed because the file system failed a read,
  // not because what it read is no tree: the file may be whole.
  bool GetOpenReadFailed() const { return OpenReadFailed; }
  void Close();
  bool GetIsOpen() const;

  void SetCompareFunc(void* context, TLessFunc less);
  // An order the tree compares by itself, in place of the less-than
  // function: one little-endian integer of the key, optionally with a flag
  // byte that marks a null (0), then, for keys of equal values, a signed
  // 32-bit tie value, which also clears the compare flag as the owner's
  // function does. An owner whose order has that shape sets it for the
  // operations it knows it holds in and sets the kind None after them; the
  // function is not called while it is set. Searches in a page then
  // compare without a call.
  struct TInlineOrder {
    enum TKind : uint8_t { None, Byte, Int16, Int32, Int64 };
    TKind Kind = None;
    bool Descending = false;
    // The offset of the flag byte, -1 for none.
    int32_t FlagOffset = -1;
    // A null on either side is decided by the flags before the values are
    // looked at; otherwise the flags decide only between equal values.
    bool NullsByFlag = true;
    int32_t ValueOffset = 0;
    int32_t TieOffset = 0;
  };
  void SetInlineOrder(const TInlineOrder& order) { Inline = order; }
  TInlineOrder::TKind GetInlineOrderKind() const { return Inline.Kind; }
  // A text at the key's front that the searches in a page (and the checks
  // of DeleteKey and ReplaceKey against a leaf's ends and a key's
  // neighbours) compare by themselves before they call the less-than
  // function: a length byte at Offset, then the characters, Room bytes in
  // all, and, with FlagOffset >= 0, a flag byte that marks a null (0).
  // Where two keys hold no null there and their texts part at two
  // characters below 127, neither a caret, that differ even with a small
  // letter taken for its capital, the key with the smaller one comes first
  // (Descending: last); with TieOffset >= 0, two keys of the same length
  // byte and characters (no null there) are ordered by the signed 32-bit
  // value at TieOffset, which also clears the compare flag as the owner's
  // function does; every other pair goes to the function. An owner whose
  // order answers so sets it for an operation and clears it (Active false)
  // after it; the answers, pages and compare flag are the ones the
  // function alone gives.
  struct TTextLead {
    bool Active = false;
    bool Descending = false;
    int32_t Offset = 0;
    int32_t Room = 0;
    int32_t FlagOffset = -1;
    int32_t TieOffset = -1;
  };
  void SetTextLead(const TTextLead& lead);
  bool GetCompareFlag() const { return CompareFlag; }
  void SetCompareFlag(bool flag) { CompareFlag = flag; }

  // 0 inserted, 1 the key exists already, 2 failure.
  int16_t InsertKey(const void* key);
  // InsertKey for an owner that keeps in its user data the number of keys
  // (32-bit little-endian, at `countOffset`) and a byte that is not 0 while
  // no two keys compared equal but for their ties (at `flagOffset`): the
  // compare flag starts as that byte says, and the count goes up by one
  // when the key goes in, read and written in the access to page 0 the
  // insert makes anyway instead of one access each around it. `unique`
  // tells what the byte said (it is left as it is when the insert failed
  // before reading it); the owner writes the byte itself when the
  // comparisons cleared the flag. Answers as InsertKey; a range outside
  // the user data fails with status 2.
  int16_t InsertKeyCounted(const void* key, int32_t countOffset, int32_t flagOffset, bool& unique);
  // InsertKeyCounted of `key` after a unique check in the same operation:
  // the first key not below `probe` (the key's values with record number
  // 0) is looked up as FindKey looks it up, and when there is one that
  // `tied` holds equal in its values, or the probe itself is in the tree,
  // the tree is empty or anything fails before the insert begins, the
  // answer is 4 with nothing changed, for the owner to check and insert
  // the general way. Otherwise answers as InsertKeyCounted, the key going
  // into the gap the lookup found when it lies there.
  int16_t InsertKeyCountedUnlessTied(const void* probe, const void* key,
                                     const std::function<bool(const uint8_t*)>& tied, int32_t countOffset,
                                     int32_t flagOffset, bool& unique);
  // Fills an empty tree with `count` keys of KeyLength bytes laid end to
  // end, each above the one before in the tree's order: every page is made
  // once, from the leaves' keys up, instead of one insert per key. The tree
  // is the one the inserts would leave but for how full its pages are
  // (every page but the root holds m to 2m items, all leaves at one depth).
  // `pageMade` (may be empty) is called after every `pageStep` pages, to
  // let the owner write them out. 0 loaded, 1 the tree was not empty or
  // the keys were not ascending (nothing changed), 2 failure.
  int16_t LoadSorted(const uint8_t* keys, int64_t count, const std::function<void()>& pageMade = {},
                     int32_t pageStep = 256);
  // 0 deleted, 1 the key is not in the tree, 2 failure. The compare flag
  // is left undefined.
  int16_t DeleteKey(const void* key);
  // Deletes `count` keys of KeyLength bytes laid end to end, each above the
  // one before in the tree's order, leaving the pages DeleteKey leaves when
  // called for each in turn, byte for byte: the keys of one leaf that leave
  // it at least m items go out together, found by a step along the leaf
  // instead of a search each, and the rest (a key of an inner page, the one
  // that takes a leaf below m) as DeleteKey takes them. A key that is not
  // in the tree is passed over. `done` counts the keys dealt with, the
  // failing one not among them; `deleted` those that were in the tree.
  // 0 done, 2 failure.
  int16_t DeleteKeys(const uint8_t* keys, int64_t count, int64_t& done, int64_t& deleted);
  // Puts `newKey` where `oldKey` stands when it sorts between the keys
  // around it there, without moving any other key (a record that changes
  // its number but not its values keeps its place): 0 replaced, 1 `oldKey`
  // is not in the tree, 3 `newKey` belongs elsewhere (nothing changed: the
  // caller deletes and inserts), 2 failure. Without `fromPath` the search
  // for `oldKey` starts at the root, not at the leaf the last operation
  // left (for a caller that knows the key lies elsewhere): the answer and
  // the pages are the same either way.
  int16_t ReplaceKey(const void* oldKey, const void* newKey, bool fromPath = true);
  // DeleteKey(key), then ReplaceKey(oldKey, newKey) in the same operation,
  // leaving the pages the two calls in turn leave, byte for byte: a record's
  // delete, which moves another record into its number, in one index. The
  // old key is searched from the leaf the delete left where that leaf may
  // hold it, else from the root. `deleted` gets DeleteKey's answer (2 when
  // it failed, and then nothing is replaced); the result is ReplaceKey's.
  int16_t DeleteAndReplaceKey(const void* key, const void* oldKey, const void* newKey, int16_t& deleted);
  // ReplaceKey for `count` pairs of keys laid end to end, the old keys each
  // above the one before, leaving the pages the calls in turn leave, byte
  // for byte; the old keys of one leaf are found by a step along it. With
  // `moveInLeaf`, a new key that belongs elsewhere in its leaf (between the
  // keys around the leaf, not equal to one there, the leaf keeping m items
  // without the old key) moves there as DeleteKey of the old key and
  // InsertKey of the new one move it; an owner asks for that only where
  // those would leave its compare flag as it is (it is false). `moved[i]`
  // With `innerInPlace`, an old key of an inner page takes the new one in
  // its place where that sorts between its neighbours (the last key left
  // of it and the first right of it), where ReplaceKey leaves it to a
  // delete and an insert: the tree then holds the same keys in other pages
  // (in a run of neighbours renumbered in turn, the delete would raise
  // each next key into the inner page in its turn). `moved[i]` tells which
  // pairs were put in place in their leaf (0) and which elsewhere (1, to
  // be taken back by a delete and an insert). Stops at the first pair it
  // leaves to its caller: 0 all done, 1 oldKeys[done] is not in the tree,
  // 3 newKeys[done] belongs elsewhere (nothing changed for that pair), 2
  // failure; `done` pairs before it are done.
  int16_t ReplaceKeys(const uint8_t* oldKeys, const uint8_t* newKeys, int64_t count, bool moveInLeaf,
                      bool innerInPlace, int64_t& done, uint8_t* moved);
  // 0 with the smallest key not below `key` in keyOut, 1 when there is
  // none, 2 failure.
  int16_t FindKey(const void* key, void* keyOut);
  // 0, 1 for an empty root, 2 for a tree without pages or a failure.
  int16_t FirstKey(void* keyOut);
  int16_t LastKey(void* keyOut);
  // `key` must be in the tree: 0 with its neighbour, 1 when it is absent or
  // has no neighbour on that side, 2 failure.
  int16_t NextKey(const void* key, void* keyOut);
  int16_t PrevKey(const void* key, void* keyOut);
  // Visits the keys in order, from the smallest not below `key` (above it
  // with `after`), until `visit` answers false or the keys end: 0 done, 2
  // failure. One descent, then a step along the pages for each key, where
  // NextKey would search from the root again at every leaf end. `visit`
  // must not use the tree or any storage of its page manager: the walk's
  // pages are held by nothing but the walk. A key not above the one before
  // (a damaged file) ends the walk with status 1, so it never goes round.
  int16_t WalkKeys(const void* key, bool after, const std::function<bool(const uint8_t* key)>& visit);
  // The number of keys from `low` to `high`, both included, walked as
  // WalkKeys walks them, but a leaf that ends below `high` counted at once
  // from its item count: 0 done, 2 failure (the count so far is kept). Only
  // the ends of such a leaf are compared, so a walk still ends on any file.
  int16_t CountKeys(const void* low, const void* high, int64_t& count);
  // The key's position from 1 (the position it would take when absent); an
  // estimate from the root in trees of more than 1000 pages; 0 for a tree
  // without pages or a failure.
  int32_t GetKeySequenceNo(const void* key);
  // Walks every key in order: the count, and how many keys are not greater
  // than the key before them. A damaged structure (a page reached twice, a
  // count or child outside its range) sets the status.
  void Check(int32_t& keyCount, int32_t& orderErrors);

  // Empties the tree (height, page count and free list 0).
  void Clear();
  // Writes the changes; the file shrinks to the tree's pages. Status 3 on
  // failure. Nothing for a read-only storage.
  void Flush();
  void Undo();
  // Forgets the cached pages after another process may have changed them.
  void Update();
  void UpdateDir();

  // Bytes of page 0 at HeaderSize() + offset; a range outside the user data
  // area sets status 2 (read) or 3 (write) and copies nothing.
  void ReadUserData(int32_t offset, void* buffer, int32_t count);
  void WriteUserData(int32_t offset, const void* buffer, int32_t count);

  // Whether a descent takes a page from a window still standing on it
  // without asking the window (on by default). Answers, pages and files
  // are the same either way; off, every level asks its window, which
  // tests compare against.
  void SetPlacedPageReuse(bool on) { PlacedPageReuse = on; }

  int16_t GetStatus() const { return Status; }
  void SetStatus(int16_t status) { Status = status; }
  // The header's values as they stand (0 when closed or unreadable).
  int32_t GetHeight();
  // The height the last operation read from the header (0 before the
  // first): a hint only, which another client may have changed since.
  int32_t GetLastHeight() const { return Height; }
  int32_t GetPageCount();
  // The first free page; 0 below level 3.
  int32_t GetNextPage();
  uint64_t GetSize() const;
  int32_t GetCapacity() const;
  int64_t GetMaxItemCount() const;
  int32_t GetPageSize() const { return PageSize; }
  int32_t GetKeyLength() const { return KeyLength; }
  int32_t GetM() const { return M; }
  int32_t GetTwoM() const { return TwoM; }
  int32_t GetUserDataSize() const { return UserDataSize; }
  TBmxClientStorage* GetStorage() const { return Storage.get(); }

  int32_t MaxPages() const;
  int32_t MaxPageSize() const;
  int32_t MinPageSize() const { return 256; }
  int32_t HeaderSize() const;

private:
  struct TItem {
    int32_t Child = 0;
    std::vector<uint8_t> Key;
  };
  struct TPathSlot {
    int32_t PageNo = 0;
    int32_t Pos = 0;  // the child index taken (0 leftmost) or the item found
    std::unique_ptr<TBmxStoragePageSite> Site;
    // The page's bytes as the window gave them in operation MemSerial.
    uint8_t* Mem = nullptr;
    uint64_t MemSerial = 0;
    // The item count of the page last searched in this slot (a hint only).
    int32_t LastCount = 0;
  };

  // Runs an operation, turning a damaged file or a page-manager failure into
  // the status and result 2.
  template <class F>
  int16_t Guarded(F&& operation, int16_t pageFailure);
  [[noreturn]] void Fail(int16_t status) const;
  void RequireOpen() const;

  void InitOffsets();
  bool HasMagic() const { return TableLevel >= 4; }
  // Starts an operation: reads and checks height, page count and first free
  // page. With `whole`, HeaderMem is set to the bytes of page 0 for the
  // operation (one access for the header and the user data).
  void ReadHeader(bool whole = false);
  void WriteHeader();
  void SetHeight(int32_t height);
  void SetPageCount(int32_t count);
  void SetNextPage(int32_t page);

  void ClearPath();
  void UnloadPath();
  TBmxStoragePageSite& Site(int32_t slot);
  // The bytes of the page in a slot. The window is asked once per
  // operation, so that a page another client made invalid between two
  // operations is read again; within one operation the tree's pages are
  // its own (its owner's locks), and every item access goes straight to
  // the bytes. Writers mark the page with Touched.
  // The accessors below run several times for every page an operation
  // passes through: they are kept inline, and only their rare paths (a
  // window asked again, a damaged count) are calls.
  [[gnu::always_inline]] uint8_t* Mem(int32_t slot) {
    TPathSlot& s = Path[slot];
    if (s.MemSerial != OpSerial || !s.Mem) [[unlikely]]
      return AskMem(slot);
    return s.Mem;
  }
  // Mem's window asked for the page's bytes in this operation.
  uint8_t* AskMem(int32_t slot);
  void Touched(int32_t slot) { Path[slot].Site->Modify(); }
  // The slot's window moved: its bytes are asked for again.
  void Moved(int32_t slot) { Path[slot].Mem = nullptr; }
  void GetPage(int32_t pageNo, int32_t slot);
  // GetPage for an inner page below the root: a window kept standing on it
  // since an earlier descent takes the slot, and the slot's window, moving
  // off its page, is kept in its turn.
  void GetInnerPage(int32_t pageNo, int32_t slot);
  void NewPageInSlot(int32_t pageNo, int32_t slot);
  // A child page number read from the page at depth - 1: in range, not the
  // root and not a page already on the path.
  void CheckChild(int32_t pageNo, int32_t depth) const;

  int32_t ItemOffset(int32_t item) const { return FirstItemOffset + (item - 1) * ItemSize; }
  [[gnu::always_inline]] int32_t GetItemCount(int32_t slot) {
    const uint8_t* p = Mem(slot) + ItemCountOffset;
    const int32_t count = int32_t(p[0]) | (int32_t(p[1]) << 8);
    if (count > TwoM) [[unlikely]]
      Fail(StatusInconsistent);
    return count;
  }
  void SetItemCount(int32_t slot, int32_t count);
  // Item 0: the leftmost child.
  [[gnu::always_inline]] int32_t GetPredPageNo(int32_t slot, int32_t item) {
    if (item < 0 || item > TwoM) [[unlikely]]
      Fail(StatusInconsistent);
    const uint8_t* p = Mem(slot) + (item == 0 ? 0 : ItemOffset(item));
    if (PointerSize == 4)
      return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
  }
  void SetPredPageNo(int32_t slot, int32_t item, int32_t pageNo);
  [[gnu::always_inline]] const uint8_t* GetKeyPtr(int32_t slot, int32_t item) {
    if (item < 1 || item > TwoM) [[unlikely]]
      Fail(StatusInconsistent);
    return Mem(slot) + ItemOffset(item) + PointerSize;
  }
  TItem GetItem(int32_t slot, int32_t item);
  void PutItem(int32_t slot, int32_t item, const TItem& value);
  void PutKey(int32_t slot, int32_t item, const std::vector<uint8_t>& key);
  // Copies `count` items; source and destination may be one page.
  void MoveItems(int32_t fromSlot, int32_t fromItem, int32_t toSlot, int32_t toItem, int32_t count);
  void RemoveItem(int32_t slot, int32_t item);

  bool Less(const uint8_t* a, const uint8_t* b) {
    return Inline.Kind != TInlineOrder::None ? InlineLess(a, b) : CallLess(a, b);
  }
  bool CallLess(const uint8_t* a, const uint8_t* b);
  // Whether `to` lies after `from` in the tree's order, leaving the
  // comparison's flag as it was.
  bool Beyond(const void* from, const void* to);
  bool InlineLess(const uint8_t* a, const uint8_t* b);
  // The last item of the page in `slot` not above `key` (0 for none),
  // `found` when it equals the key. `low` and `high`, when both are given,
  // are the keys the page's keys lie between (its parent's items around
  // it): a search under an inline order starts where they place the key.
  int32_t PageInd(int32_t slot, const uint8_t* key, bool& found, const uint8_t* low = nullptr,
                  const uint8_t* high = nullptr);
  // 0 found (Depth, R at the key), 1 not found (Depth the leaf, R the last
  // item not above the key).
  int16_t SearchNode(const uint8_t* key);
  // SearchNode for the key a delete or a renumber looks for: the same
  // answer, path and compare flag, with the text lead (when set) decided
  // in the search loop instead of by a call for every probe.
  int16_t SearchForChange(const uint8_t* key);
  // SearchNode's answer for a delete right after a FindKey that found no
  // key and left the path at a gap of a leaf (a lookup by value with record
  // number 0 before the record's delete): when nothing ran and nothing
  // changed in between and the leaf's item after the gap holds `key`'s
  // bytes, that item, which a search from the root reaches along the same
  // path. -1 when a search is needed. Consumes the gap.
  int16_t SearchAfterGap(const uint8_t* key);
  // PageInd without the guesses of an inline order, under the text lead
  // (PageInd's search while the lead is set and no inline order).
  int32_t PageIndLead(int32_t slot, const uint8_t* key, bool& found);
  // Less, the text lead tried first.
  bool LeadLess(const uint8_t* a, const uint8_t* b);
  // Less under the text lead `lead` (a copy of Lead the caller keeps at
  // hand), the function asked where the lead does not decide.
  bool LeadLessBy(const TTextLead& lead, const uint8_t* a, const uint8_t* b);
  // SearchNode's answer from the path the last operation left, when that
  // path still runs from the root to a leaf whose key range holds the key
  // (keys inserted in order mostly land in the leaf of the one before);
  // -1 when a search from the root is needed.
  int16_t SearchFromPath(const uint8_t* key);
  // The insert of Pending's key after ReadHeader (`gapOfThisOperation`:
  // after a lookup of the same operation, which left the gap).
  int16_t InsertAfterHeader(bool gapOfThisOperation = false);
  // SearchNode's answer for an insert right after a FindKey that found no
  // key and left the path at a gap of a leaf (a unique check before its
  // insert): when nothing ran and nothing changed in between and `key`
  // sorts strictly between the two keys around that gap, tied with
  // neither, it goes there, and every search from the root would have
  // ended there too, with the compare flag left as it is. -1 when the
  // gap cannot be taken. `sameOperation`: the lookup ran in this very
  // operation, which has changed nothing since.
  int16_t SearchFromGap(const uint8_t* key, bool sameOperation = false);
  // False when the slot at the path's end holds no item from `key` to `key`
  // (first item above it, or last item below it): a key to be deleted is
  // then not in that leaf, and SearchFromPath, which checks the whole path
  // and the separators above the leaf by the less-than function, would
  // only lead to a search from the root. A hint: true proves nothing.
  bool LeafMayHold(const uint8_t* key);
  // Whether a lookup, walk, delete or renumber tries the path the last
  // operation left before a search from the root. That pays where keys come in order
  // (most land in the leaf of the one before) and costs a walk over the
  // path and a comparison or two where they come at random: after a few
  // misses in a row the path is tried only now and then, until a key lands
  // in its leaf again. Either way the search ends at the same item.
  bool PathWorthTrying() {
    if (PathMisses < kPathMissesBeforePause) return true;
    return (++PathSkips & (kPathTryEvery - 1)) == 0;
  }
  void NotePathTried(bool landed) {
    if (landed)
      PathMisses = 0;
    else if (PathMisses < kPathMissesBeforePause)
      ++PathMisses;
  }
  static constexpr int32_t kPathMissesBeforePause = 4;
  static constexpr uint32_t kPathTryEvery = 8;  // a power of two
  // True when the path is as the last operation left it: no other
  // operation ran and nothing of the storage changed since it ended.
  bool PathAsLeft() const;
  // DeleteKey and ReplaceKey after ReadHeader.
  int16_t DeleteAfterHeader(const uint8_t* key);
  int16_t ReplaceAfterHeader(const uint8_t* oldKey, const uint8_t* newKey, bool fromPath);
  // Removes the item found at (h, r) as DeleteKey does: an inner key gives
  // way to its successor, and a page left below m borrows or merges.
  void DeleteAt(int32_t h, int32_t r);
  // The first item from `from` to `n` of the leaf (slot Height) not below
  // `key`, `found` when it equals the key, the items before `from` lying
  // below it; 0 when the leaf's last item is below the key.
  int32_t LeafFind(int32_t from, int32_t n, const uint8_t* key, bool& found);
  // Takes the items at `items` (ascending) out of the page of `n` items in
  // `slot`, leaving the bytes RemoveItem leaves when called for each from
  // the first on.
  void RemoveLeafItems(int32_t slot, int32_t n, const std::vector<int32_t>& items);
  // The keys around the leaf the path stands on: the nearest separators
  // above it (nullptr where the leaf lies at the tree's edge).
  void LeafBounds(const uint8_t*& low, const uint8_t*& high);
  // Down from the child `pageNo` at `depth` to a leaf along the first
  // (or last) children; answers the leaf's depth.
  int32_t DescendFirst(int32_t pageNo, int32_t depth);
  int32_t DescendLast(int32_t pageNo, int32_t depth);
  void CopyKeyOut(int32_t slot, int32_t item, void* keyOut);
  // Notes the leaf position just answered (slot Height, item `pos`).
  void SetCursor(int32_t pos);
  // The key after `key` from the noted leaf position when nothing changed
  // since and `key` is the one there; false when a search is needed.
  bool StepCursor(const uint8_t* key, void* keyOut);
  // The key after the path's position going up from `depth`, 1 for none.
  int16_t NextUp(int32_t depth, void* keyOut);

  // A page number for a new page: the first free page, else a new one.
  int32_t ReadNewNextPage();
  // True when `needed` new page numbers can be had without passing the page
  // limit: checked before a split changes anything.
  bool TempPageAvailable(int32_t needed);
  void FreePage(int32_t pageNo, int32_t slot);

  // LoadSorted's subtree of `height` levels over keys [first, first + n):
  // its page number (the root's is 1; it may hold fewer than m items).
  int32_t LoadSubtree(const uint8_t* keys, int64_t first, int64_t n, int32_t height, bool root,
                      const std::function<void()>& pageMade, int32_t pageStep, int64_t& made);
  // The most keys a subtree of `height` levels holds (saturated).
  int64_t MostKeys(int32_t height) const;

  // In-order walk below the page in slot `depth`; `visit` answers false to
  // stop. `seen` marks every page reached.
  bool Walk(int32_t depth, std::vector<bool>& seen, const std::function<bool(const uint8_t*)>& visit);

  std::unique_ptr<TBmxClientStorage> Storage;
  std::unique_ptr<TBmxStoragePageSite> HeaderSite;
  TPathSlot Path[MaxHeight + 1];
  // Windows left standing on inner pages that random lookups pass through
  // again and again (every page between the root and the leaves of a tree
  // of a few hundred thousand keys): taking one back costs no manager lock
  // and no hash lookup. They hold their pages as the path's windows do, so
  // they are let go with the path; a page another client changed or made
  // invalid meanwhile is seen through the window as the path would see it.
  static constexpr int32_t KeptInnerPages = 8;
  std::unique_ptr<TBmxStoragePageSite> Kept[KeptInnerPages];
  int32_t KeptNext = 0;  // the kept window given up next
  bool PlacedPageReuse = true;

  int16_t TableLevel = 4;
  int16_t Status = 0;
  bool OpenReadFailed = false;
  int32_t PageSize = 0;
  int32_t KeyLength = 0;
  int32_t ItemSize = 0;
  int32_t M = 0;
  int32_t TwoM = 0;
  int32_t UserDataSize = 0;
  int32_t PointerSize = 4;
  int32_t ItemCountOffset = 4;
  int32_t FirstItemOffset = 6;
  // Header offsets of height, page count and first free page.
  int32_t HeightOffset = 14;
  int32_t PageCountOffset = 16;
  int32_t NextPageOffset = 24;

  // Raised by every operation (ReadHeader) and when windows are unloaded.
  uint64_t OpSerial = 1;
  // The header's values for the running operation (ReadHeader).
  int32_t Height = 0;
  int32_t PageCount = 0;
  int32_t FirstFree = 0;
  // Page 0's bytes as its window gave them (ReadHeader(true)) in operation
  // HeaderMemSerial, or taken on by ReadHeader from the operation before.
  uint8_t* HeaderMem = nullptr;
  uint64_t HeaderMemSerial = 0;
  // The position SearchNode ended at.
  int32_t Depth = 0;
  int32_t R = 0;

  // The last operation that ended without a failure (OpSerial as it
  // ended) and the storage's change count then.
  uint64_t EndedSerial = 0;
  uint64_t EndedChangeCount = 0;
  // The gap a FindKey that found nothing left the path at (see
  // SearchFromGap): valid for the operation right after it only.
  struct TGap {
    bool Valid = false;
    uint64_t Serial = 0;
    int32_t Height = 0;
    int32_t Leaf = 0;
    int32_t Pos = 0;
  };
  TGap Gap;

  // The leaf item the last key answered came from, so that a walk in key
  // order steps along the leaf instead of searching from the root for every
  // key. Trusted only while the storage's change count is the one noted.
  bool CursorValid = false;
  int32_t CursorLeaf = 0;
  int32_t CursorPos = 0;
  int32_t CursorHeight = 0;
  uint64_t CursorChangeCount = 0;
  bool CompareFlag = false;
  void* CompareContext = nullptr;
  TLessFunc CompareFunc;
  TInlineOrder Inline;
  TTextLead Lead;
  TBmxEncryption* Encryption = nullptr;  // kept: index pages are stored plain
  std::vector<uint8_t> KeyBuffer;
  TItem Pending;  // the item an insert carries up the tree
  // Inserts in a row (up to 2) that a search from the root placed in a
  // leaf other than the one the path stood on (see InsertAfterHeader).
  int32_t InsertsElsewhere = 0;
  // Lookups, walks, deletes and renumbers in a row whose key the leaf the
  // path stood on could not hold (see PathWorthTrying).
  int32_t PathMisses = 0;
  uint32_t PathSkips = 0;
};

}  // namespace brenmox
