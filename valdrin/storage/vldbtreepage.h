#pragma once
// A view of one B-tree page (page type 12) of the page cache.
//
// Data area after the page header, little-endian:
//   0 IsRoot (1)   1 IsLeaf (1)   2 LeftPageNo (int32, -1 none)
//   6 RightPageNo (int32, -1 none)   10 HasKeys (1)   11 HasSuffixes (1)
//   12 KeyPrefixSize (uint16)   14 EntryCount (uint16)
//   16 PagePrefixSize (uint16)   18 page prefix area, then the entries.
// An entry is the short key (KeyPrefixSize bytes), the reference (the key
// reference's size on a leaf, a 4-byte child page number on an inner page)
// and, with HasSuffixes, a 6-byte suffix pointer. The engine writes neither
// suffixes nor a prefix area, but reads both.
//
// Pages of one level are chained left to right in key order. Entry i of an
// inner page points at child i and carries a key no greater than the
// child's smallest key; the key of entry 0 is never used when descending.
// The root keeps its page number for the life of the tree.
//
// A view is short-lived: made around a pinned page and freed, releasing the
// page, when it goes out of scope (TVldBTreePagePtr, or TVldBTreePinnedPage
// for a view on the stack). Every header field is
// checked when a page is fetched (ValidateHeader) and entry positions
// whenever they are used, so a damaged page raises 20035 and is never read
// or written outside its buffer. Positions and counts are not cached
// between calls: the buffer may move when a page is enlarged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "valdrin/storage/vldbtreecontroller.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

class TVldBTreePage;

namespace vldbtree {

// A copy of a few bytes, as keys of numbers and record identifiers are,
// made in place: every entry written copies two of them.
inline void CopyShort(uint8_t* Dest, const uint8_t* Source, size_t Size) {
  if (Size >= 8 && Size <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, Source, 8);
    std::memcpy(&tail, Source + Size - 8, 8);
    std::memcpy(Dest, &head, 8);
    std::memcpy(Dest + Size - 8, &tail, 8);
  } else if (Size >= 4 && Size < 8) {
    uint32_t head, tail;
    std::memcpy(&head, Source, 4);
    std::memcpy(&tail, Source + Size - 4, 4);
    std::memcpy(Dest, &head, 4);
    std::memcpy(Dest + Size - 4, &tail, 4);
  } else {
    std::memmove(Dest, Source, Size);
  }
}

}  // namespace vldbtree

// 20035 for a damaged index page.
[[noreturn]] void RaiseDamagedIndexPage(int32_t PageNo);

// Releases the page and frees the view.
struct TVldBTreePageRelease {
  void operator()(TVldBTreePage* Page) const;
};
using TVldBTreePagePtr = std::unique_ptr<TVldBTreePage, TVldBTreePageRelease>;

inline constexpr uint16_t VldBTreePageType = 12;

class TVldBTreePage : public TVldPageController {
public:
  static constexpr int32_t kHeaderSize = 18;
  static constexpr int32_t kSuffixPtrSize = 6;
  static constexpr int32_t kChildReferenceSize = 4;

  // A view without a page; fetch pages through it.
  TVldBTreePage(TVldPageManager* PageManager, TVldBTreeKeyRef* KeyRef);
  ~TVldBTreePage() override;
  TVldBTreePage(const TVldBTreePage&) = delete;
  TVldBTreePage& operator=(const TVldBTreePage&) = delete;
  // A view of GetIndexPage or AddIndexPage comes and goes with every pin:
  // the thread keeps a few freed views' storage for the next ones instead
  // of returning it to the heap each time.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;

  // A new page of type 12 with a view, Init applied.
  TVldBTreePagePtr AddIndexPage(int32_t Session) const;
  // The page fetched expecting type 12, its header checked (20035).
  TVldBTreePagePtr GetIndexPage(int32_t Session, int32_t PageNo) const;
  void RemoveIndexPage(int32_t Session, int32_t PageNo) const;

  // 20035 when the header's sizes and count do not fit the page or the
  // tree's key reference.
  void ValidateHeader() const;
  // ValidateHeader unless the page was found sound under this key layout
  // since its bytes were last read: the tree's own changes keep it so.
  void ValidateHeaderOnce() const;
  // Whether two entries of either kind fit, leaf or inner: a page that
  // holds fewer could never be split into pages that fit.
  bool CanHoldTwoEntries() const;

  bool GetIsRoot() const;
  void SetIsRoot(bool Value);
  bool GetIsLeaf() const { return Data()[kIsLeafOffset] != 0; }
  void SetIsLeaf(bool Value);
  int32_t GetLeftPageNo() const;
  void SetLeftPageNo(int32_t Value);
  int32_t GetRightPageNo() const;
  void SetRightPageNo(int32_t Value);
  bool GetHasKeys() const;
  void SetHasKeys(bool Value);
  bool GetHasSuffixes() const { return Data()[kHasSuffixesOffset] != 0; }
  void SetHasSuffixes(bool Value);
  int32_t GetKeyPrefixSize() const { return LoadUInt16LE(Data() + kKeyPrefixSizeOffset); }
  void SetKeyPrefixSize(int32_t Value);
  int32_t GetEntryCount() const { return LoadUInt16LE(Data() + kEntryCountOffset); }
  void SetEntryCount(int32_t Value);
  int32_t GetPagePrefixSize() const { return LoadUInt16LE(Data() + kPagePrefixSizeOffset); }
  void SetPagePrefixSize(int32_t Value);
  int32_t GetReferenceSize() const { return GetIsLeaf() ? KeyRef->ReferenceSize : kChildReferenceSize; }
  int32_t GetEntrySize() const { return EntrySizeOf(Data()); }
  int32_t GetEntriesOffset() const { return kHeaderSize + GetPagePrefixSize(); }
  static int32_t GetSuffixPtrSize() { return kSuffixPtrSize; }
  // Bytes of the buffer behind the page header: the page data size, or
  // more while the page holds one entry too many.
  int32_t GetDataCapacity() const {
    if (!Page || !Page->PageBuffer) return 0;
    return std::max(Page->GetBufferSize() - Page->GetPageHeaderSize(), 0);
  }

  void Init();
  void InitAsRoot();
  void CopyFrom(const TVldBTreePage& Source, int32_t From, int32_t Count);
  void AppendFrom(const TVldBTreePage& Source, int32_t From, int32_t Count);
  void InsertFrom(const TVldBTreePage& Source, int32_t From, int32_t Count);

  // Entry i, 0 <= i < the capacity's entry room (20035 outside).
  // Every probe of a search and every move of entries asks for these:
  // they read the page's layout once per call.
  uint8_t* GetPKey(int32_t i) const {
    uint8_t* const data = Data();
    const int64_t size = EntrySizeOf(data);
    const int64_t offset = kHeaderSize + LoadUInt16LE(data + kPagePrefixSizeOffset) + static_cast<int64_t>(i) * size;
    if (i < 0 || offset + size > GetDataCapacity()) RaiseDamagedIndexPage(GetPageNo());
    return data + offset;
  }
  uint8_t* GetPReference(int32_t i) const { return GetPKey(i) + GetKeyPrefixSize(); }
  void UpdateKey(int32_t i, const uint8_t* Key);
  void UpdateReference(int32_t i, const uint8_t* Reference);
  void MarkModified() { SetIsDirty(true); }

  // Dispatch to the leaf or node controller.
  void InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference);
  bool DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference);
  int32_t DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                            vldbtree::TVldKeyPath& Path);
  bool FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference);
  bool GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition,
                       const uint8_t* Key, TVldBTreeFoundReference* Reference = nullptr);
  void FreeAllPages(int32_t Session, bool KeepRoot);
  void CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path);
  bool GetFirstKey(int32_t Session, uint8_t* Key);
  bool GetLastKey(int32_t Session, uint8_t* Key);
  bool GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference);
  bool GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference);
  // Node only: 20020 / 20024 "Internal index error" on a leaf.
  void InsertNodeEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, int32_t ChildPageNo);
  void DeleteNodeEntry(int32_t Session, vldbtree::TVldKeyPath& Path, bool FromLeftMerge);

  // The entries area read once for a loop over entries: the first entry,
  // the entry, key and reference sizes and the entry count. 20035 when the
  // count's entries do not fit the buffer. Valid while the page stays
  // pinned and no entry is added or removed.
  struct TEntries {
    uint8_t* First;
    int32_t Size;
    int32_t KeySize;
    int32_t ReferenceSize;
    int32_t Count;
    uint8_t* Key(int32_t i) const { return First + static_cast<ptrdiff_t>(i) * Size; }
    uint8_t* Reference(int32_t i) const { return Key(i) + KeySize; }
  };
  // In line: every page of a search asks for it once.
  TEntries GetEntries() const {
    TEntries entries;
    const int32_t offset = GetEntriesOffset();
    entries.KeySize = GetKeyPrefixSize();
    entries.ReferenceSize = GetReferenceSize();
    entries.Size = entries.KeySize + entries.ReferenceSize + (GetHasSuffixes() ? kSuffixPtrSize : 0);
    entries.Count = GetEntryCount();
    if (offset + static_cast<int64_t>(entries.Count) * entries.Size > GetDataCapacity())
      RaiseDamagedIndexPage(GetPageNo());
    entries.First = Data() + offset;
    return entries;
  }

  // A rising run of appends writes straight onto the end of the tree's
  // last leaf, which the caller holds pinned as a bare page: no view is
  // made and no general insert runs per row. The slot after the last of
  // Count entries of Page, when Page is a leaf whose header is sound under
  // this view's key layout (checked as a pin checks it), has no right
  // neighbour, holds exactly Count > 0 entries and has room for one more
  // within its page data (never a buffer enlarged past it); nil otherwise,
  // and then a descent decides. EntrySize: the size of the leaf's entries
  // (the last one lies EntrySize bytes before the slot).
  uint8_t* GetLeafEndSlot(TVldPage& Page, int32_t Count, int32_t& EntrySize) const;
  // Fills that slot (the parts after key and reference as zeros), counts
  // the entry and marks the page changed.
  void AppendAtLeafEnd(TVldPage& Page, uint8_t* Slot, int32_t EntrySize, const uint8_t* Key,
                       const uint8_t* Reference) const;

  TVldBTreePageController& GetController() const;
  TVldBTreeNodeController& GetNodeController() const { return NodeController; }
  TVldBTreeLeafController& GetLeafController() const { return LeafController; }
  TVldBTreeKeyRef& GetKeyRef() const { return *KeyRef; }
  TVldPageManager& GetManager() const { return *PageManager; }

  // Descents (first/last key, freeing) count their depth here so that a
  // child pointing back at an ancestor cannot recurse without end.
  mutable int32_t Depth = 0;

private:
  static constexpr int kIsRootOffset = 0;
  static constexpr int kIsLeafOffset = 1;
  static constexpr int kLeftPageNoOffset = 2;
  static constexpr int kRightPageNoOffset = 6;
  static constexpr int kHasKeysOffset = 10;
  static constexpr int kHasSuffixesOffset = 11;
  static constexpr int kKeyPrefixSizeOffset = 12;
  static constexpr int kEntryCountOffset = 14;
  static constexpr int kPagePrefixSizeOffset = 16;

  uint8_t* Data() const { return GetPageData(); }
  int32_t EntrySizeOf(const uint8_t* Header) const {
    const int32_t reference = Header[kIsLeafOffset] != 0 ? KeyRef->ReferenceSize : kChildReferenceSize;
    return LoadUInt16LE(Header + kKeyPrefixSizeOffset) + reference +
           (Header[kHasSuffixesOffset] != 0 ? kSuffixPtrSize : 0);
  }

  TVldBTreeKeyRef* KeyRef;  // not owned
  TVldPageManager* PageManager;
  // Part of the view, so that a view costs no allocation of its own.
  mutable TVldBTreeLeafController LeafController;
  mutable TVldBTreeNodeController NodeController;
};

// A view on the stack around a page fetched as GetIndexPage does it (type
// 12, header checked); the page is released when the holder goes out of
// scope. For descents, which would otherwise allocate a view per level.
class TVldBTreePinnedPage {
public:
  // Depth: see TVldBTreePage::Depth.
  TVldBTreePinnedPage(const TVldBTreePage& From, int32_t Session, int32_t PageNo, int32_t Depth = 0);
  ~TVldBTreePinnedPage();
  TVldBTreePinnedPage(const TVldBTreePinnedPage&) = delete;
  TVldBTreePinnedPage& operator=(const TVldBTreePinnedPage&) = delete;

  TVldBTreePage* operator->() { return &View; }
  TVldBTreePage& operator*() { return View; }

private:
  TVldBTreePage View;
};

}  // namespace valdrin
