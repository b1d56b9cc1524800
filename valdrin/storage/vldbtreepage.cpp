/*
 * Works on one B-tree page in place, through a short-lived view that joins a pinned cache page to
 * the tree's key layout. Fetching pins the page and checks its header before the view is handed
 * out, and the owning pointer or stack holder gives the pin back. Header and bulk entry operations
 * act directly on the page bytes, while searches and tree changes go to the leaf or node
 * controller chosen by the page's leaf flag. Apart from AppendAtLeafEnd, the byte-level writers
 * here do not mark the page changed, so their caller must.
 */
#include "valdrin/storage/vldbtreepage.h"

#include <algorithm>
#include <cstring>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbytes.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESS_VIEW_STORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, tested in a nested #if because a preprocessor
// lacking it could not parse the call.
#define TESS_VIEW_STORE_ASAN 1
#endif
#endif
#ifdef TESS_VIEW_STORE_ASAN
#include <sanitizer/asan_interface.h>
#define TESS_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TESS_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TESS_POISON(p, n) ((void)(p), (void)(n))
#define TESS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace valdrin {

namespace {


// Storage of freed views, kept per thread so that no lock is taken. A
// sanitizer build marks kept blocks unusable, so that a view used after
// its release is still caught.
class TViewStore {
public:
  static constexpr int kMaxBlocks = 16;
  ~TViewStore() {
    // Set before draining, so from here on operator new and delete of views bypass the store.
    Gone = true;
    while (Count > 0) ::operator delete(Take());
  }
  bool Has() const { return Count > 0; }
  bool Full() const { return Count >= kMaxBlocks; }
  // Last in, first out. The caller checks Has first, as an empty store would index below zero. The
  // block is made usable again before the constructor writes to it.
  void* Take() {
    void* block = Blocks[--Count];
    TESS_UNPOISON(block, sizeof(TVldBTreePage));
    return block;
  }
  // The caller checks Full first, since there is no bounds test here. The view's destructor has
  // already run by then, so the whole block can be marked unusable.
  void Give(void* Block) {
    TESS_POISON(Block, sizeof(TVldBTreePage));
    Blocks[Count++] = Block;
  }
  // Set once the thread's store is destroyed: views freed later, by
  // objects outliving it, go back to the heap.
  static thread_local bool Gone;

private:
  void* Blocks[kMaxBlocks] = {};
  int Count = 0;
};

// A plain bool with no destructor, kept outside the store object, so it can still be read after
// ViewStore has been destroyed.
thread_local bool TViewStore::Gone = false;
thread_local TViewStore ViewStore;

}  // namespace

// The size test keeps a larger derived class from receiving a block cut for the base. Gone is
// tested before ViewStore is touched.
void* TVldBTreePage::operator new(std::size_t Size) {
  if (Size == sizeof(TVldBTreePage) && !TViewStore::Gone && ViewStore.Has()) return ViewStore.Take();
  return ::operator new(Size);
}

// Kept blocks come from the global heap too, so a view made on one thread may be freed on another
// and simply joins that thread's store. The seventeenth block offered to a full store goes to the
// heap.
void TVldBTreePage::operator delete(void* Block, std::size_t Size) noexcept {
  if (Block && Size == sizeof(TVldBTreePage) && !TViewStore::Gone && !ViewStore.Full()) {
    ViewStore.Give(Block);
    return;
  }
  ::operator delete(Block);
}

void RaiseDamagedIndexPage(int32_t PageNo) {
  throw EVldException(err::IndexPageDamaged, "Index page is damaged. PageNo=%d", {int64_t{PageNo}});
}

// Page and manager are read out first because delete destroys the view that holds them. A view
// whose fetch failed has no page, and then just its storage is freed.
void TVldBTreePageRelease::operator()(TVldBTreePage* Page) const {
  if (!Page) return;
  TVldPage* page = Page->GetPage();
  TVldPageManager& manager = Page->GetManager();
  delete Page;
  if (page) manager.PutPage(page);
}

// The view starts without a page. KeyRef and PageManager are declared ahead of the controllers, so
// they are set before the controllers receive this view.
TVldBTreePage::TVldBTreePage(TVldPageManager* PageManager, TVldBTreeKeyRef* KeyRef)
    : TVldPageController(nullptr),
      KeyRef(KeyRef),
      PageManager(PageManager),
      LeafController(this),
      NodeController(this) {}

TVldBTreePage::~TVldBTreePage() = default;

TVldBTreePinnedPage::TVldBTreePinnedPage(const TVldBTreePage& From, int32_t Session, int32_t PageNo, int32_t Depth)
    : View(&From.GetManager(), &From.GetKeyRef()) {
  if (PageNo < 0) RaiseDamagedIndexPage(PageNo);
  View.SetPage(View.GetManager().GetPage(Session, PageNo, true, VldBTreePageType));
  View.Depth = Depth;
  // A constructor that throws does not get its destructor run, so the pin taken above has to be
  // given back by hand.
  try {
    View.ValidateHeaderOnce();
  } catch (...) {
    View.GetManager().PutPage(View.GetPage());
    throw;
  }
}

// View is a member and outlives this body, so its page and manager are still readable here.
TVldBTreePinnedPage::~TVldBTreePinnedPage() {
  if (View.GetPage()) View.GetManager().PutPage(View.GetPage());
}

// The view is made before the page, so a failed allocation leaves no page pinned. Init leaves the
// key size at 0: the caller must set the layout, or copy a header in, before the page can pass
// ValidateHeader.
TVldBTreePagePtr TVldBTreePage::AddIndexPage(int32_t Session) const {
  TVldBTreePagePtr view(new TVldBTreePage(PageManager, KeyRef));
  TVldPage* page = PageManager->AddPage(Session, VldBTreePageType);
  view->SetPage(page);
  view->Init();
  return view;
}

TVldBTreePagePtr TVldBTreePage::GetIndexPage(int32_t Session, int32_t PageNo) const {
  if (PageNo < 0) RaiseDamagedIndexPage(PageNo);
  TVldBTreePagePtr view(new TVldBTreePage(PageManager, KeyRef));
  view->SetPage(PageManager->GetPage(Session, PageNo, true, VldBTreePageType));
  // If this raises, the owning pointer already holds the page and releases it.
  view->ValidateHeaderOnce();
  return view;
}

void TVldBTreePage::RemoveIndexPage(int32_t Session, int32_t PageNo) const { PageManager->RemovePage(Session, PageNo); }

void TVldBTreePage::ValidateHeader() const {
  const int32_t capacity = GetDataCapacity();
  const int32_t pageNo = GetPageNo();
  // Comes first because the fields read below lie within the first 18 bytes.
  if (capacity < kHeaderSize) RaiseDamagedIndexPage(pageNo);
  // Every entry must hold exactly one key of this tree: a page of another
  // layout would have its keys compared past their ends.
  if (GetKeyPrefixSize() != KeyRef->ShortKeySize) RaiseDamagedIndexPage(pageNo);
  const int64_t entries = GetEntriesOffset();
  const int64_t size = GetEntrySize();
  if (size <= 0 || entries > capacity) RaiseDamagedIndexPage(pageNo);
  // Computed in 64 bits, since a damaged count and key size can each reach 65535 and their product
  // exceeds 32 bits. For 100 entries of 16 bytes and no prefix area the need is 18 + 1600 = 1618
  // bytes.
  if (entries + static_cast<int64_t>(GetEntryCount()) * size > capacity) RaiseDamagedIndexPage(pageNo);
  if (!CanHoldTwoEntries()) RaiseDamagedIndexPage(pageNo);
}

// The mark is kept on the cache page, not on the view, so later views of the same page skip the
// check. It is set after ValidateHeader returns, so a page that fails is checked again at the next
// fetch.
void TVldBTreePage::ValidateHeaderOnce() const {
  if (Page != nullptr && Page->CheckedLayout == KeyRef && Page->CheckedKeySize == KeyRef->ShortKeySize) return;
  ValidateHeader();
  if (Page == nullptr) return;
  Page->CheckedLayout = KeyRef;
  Page->CheckedKeySize = KeyRef->ShortKeySize;
}

// Takes the larger of the two reference sizes whatever kind this page is. With 8-byte keys, 8-byte
// references and no suffixes or prefix area, the largest entry is 16 bytes and the page needs 18 +
// 32 = 50. It measures the page data size, not a buffer enlarged past it.
bool TVldBTreePage::CanHoldTwoEntries() const {
  const int64_t suffix = GetHasSuffixes() ? kSuffixPtrSize : 0;
  const int64_t largest =
      GetKeyPrefixSize() + suffix + std::max<int64_t>(KeyRef->ReferenceSize, kChildReferenceSize);
  return GetEntriesOffset() + 2 * largest <= GetPageDataSize();
}

bool TVldBTreePage::GetIsRoot() const { return Data()[kIsRootOffset] != 0; }
void TVldBTreePage::SetIsRoot(bool Value) { Data()[kIsRootOffset] = Value ? 1 : 0; }
void TVldBTreePage::SetIsLeaf(bool Value) { Data()[kIsLeafOffset] = Value ? 1 : 0; }
int32_t TVldBTreePage::GetLeftPageNo() const { return LoadInt32LE(Data() + kLeftPageNoOffset); }
void TVldBTreePage::SetLeftPageNo(int32_t Value) { StoreInt32LE(Data() + kLeftPageNoOffset, Value); }
int32_t TVldBTreePage::GetRightPageNo() const { return LoadInt32LE(Data() + kRightPageNoOffset); }
void TVldBTreePage::SetRightPageNo(int32_t Value) { StoreInt32LE(Data() + kRightPageNoOffset, Value); }
bool TVldBTreePage::GetHasKeys() const { return Data()[kHasKeysOffset] != 0; }
void TVldBTreePage::SetHasKeys(bool Value) { Data()[kHasKeysOffset] = Value ? 1 : 0; }
void TVldBTreePage::SetHasSuffixes(bool Value) { Data()[kHasSuffixesOffset] = Value ? 1 : 0; }
void TVldBTreePage::SetKeyPrefixSize(int32_t Value) {
  StoreUInt16LE(Data() + kKeyPrefixSizeOffset, static_cast<uint16_t>(Value));
}
// Stored in 16 bits, so the value must stay within 0 to 65535; 65536 would be stored as 0.
void TVldBTreePage::SetEntryCount(int32_t Value) {
  StoreUInt16LE(Data() + kEntryCountOffset, static_cast<uint16_t>(Value));
}
void TVldBTreePage::SetPagePrefixSize(int32_t Value) {
  StoreUInt16LE(Data() + kPagePrefixSizeOffset, static_cast<uint16_t>(Value));
}

// Clears the header but not the entry bytes behind it. The neighbours need -1 because a zero would
// name page 0. The leaf flag is now 0, so the page reads as an inner page until SetIsLeaf.
void TVldBTreePage::Init() {
  std::memset(Data(), 0, kHeaderSize);
  SetLeftPageNo(-1);
  SetRightPageNo(-1);
}

// Makes an empty tree: a root that is also a leaf, with the entry count left at 0 by Init. The key
// size must equal ShortKeySize or ValidateHeader rejects the page.
void TVldBTreePage::InitAsRoot() {
  Init();
  SetIsRoot(true);
  SetIsLeaf(true);
  SetHasKeys(true);
  SetHasSuffixes(false);
  SetPagePrefixSize(0);
  SetKeyPrefixSize(KeyRef->ShortKeySize);
}

uint8_t* TVldBTreePage::GetLeafEndSlot(TVldPage& Page, int32_t Count, int32_t& EntrySize) const {
  // A count of 65535 is refused because one more entry would wrap the 16-bit count to 0.
  if (Page.PageBuffer == nullptr || Count <= 0 || Count >= 0xFFFF) return nullptr;
  if (Page.CheckedLayout != KeyRef || Page.CheckedKeySize != KeyRef->ShortKeySize) {
    // The check a pin makes (a leaf a split just made has had none).
    TVldBTreePage view(PageManager, KeyRef);
    // A temporary view borrows the caller's pin; destroying it does not put the page back.
    view.SetPage(&Page);
    try {
      view.ValidateHeaderOnce();
    } catch (const EVldException&) {
      // Damage is answered with null instead of an exception, so the caller takes its ordinary
      // path.
      return nullptr;
    }
  }
  const uint8_t* const data = Page.GetPageData();
  // Comparing with the caller's Count catches a leaf that has changed since the caller last
  // counted it.
  if (data[kIsLeafOffset] == 0 || LoadInt32LE(data + kRightPageNoOffset) != -1 ||
      LoadUInt16LE(data + kEntryCountOffset) != Count)
    return nullptr;
  const int64_t size = EntrySizeOf(data);
  // End of the slot after the last entry. With Count 3, 16-byte entries and no prefix area, end is
  // 18 + 4 * 16 = 82 and the slot starts at 66, right behind entries 0 to 2.
  const int64_t end = kHeaderSize + LoadUInt16LE(data + kPagePrefixSizeOffset) + (static_cast<int64_t>(Count) + 1) * size;
  if (end > Page.GetPageDataSize() || end > static_cast<int64_t>(Page.GetBufferSize()) - Page.GetPageHeaderSize())
    return nullptr;
  EntrySize = static_cast<int32_t>(size);
  return Page.GetPageData() + (end - size);
}

// Checks nothing itself: Slot and EntrySize must come from GetLeafEndSlot for this page with no
// change in between, and the caller must ensure the key belongs at the end.
void TVldBTreePage::AppendAtLeafEnd(TVldPage& Page, uint8_t* Slot, int32_t EntrySize, const uint8_t* Key,
                                    const uint8_t* Reference) const {
  uint8_t* const data = Page.GetPageData();
  const size_t keySize = LoadUInt16LE(data + kKeyPrefixSizeOffset);
  const size_t referenceSize = KeyRef->ReferenceSize;
  vldbtree::CopyShort(Slot, Key, keySize);
  vldbtree::CopyShort(Slot + keySize, Reference, referenceSize);
  // With an 8-byte key, an 8-byte reference and 22-byte entries, this clears bytes 16 to 21, the
  // suffix pointer, which would otherwise keep stale bytes.
  if (static_cast<size_t>(EntrySize) > keySize + referenceSize)
    std::memset(Slot + keySize + referenceSize, 0, static_cast<size_t>(EntrySize) - keySize - referenceSize);
  StoreUInt16LE(data + kEntryCountOffset, static_cast<uint16_t>(LoadUInt16LE(data + kEntryCountOffset) + 1));
  Page.IsDirty = true;
}

// GetPKey checks against the buffer, not the entry count, so a slot just past the last entry can
// be filled before the count is raised. memmove allows Key to point into this same page.
void TVldBTreePage::UpdateKey(int32_t i, const uint8_t* Key) {
  std::memmove(GetPKey(i), Key, static_cast<size_t>(GetKeyPrefixSize()));
}

// The number of bytes follows the leaf flag, so that flag must be right before references are
// written.
void TVldBTreePage::UpdateReference(int32_t i, const uint8_t* Reference) {
  std::memmove(GetPReference(i), Reference, static_cast<size_t>(GetReferenceSize()));
}

// Replaces this page, header included, with a run of Source's entries. From 5 and Count 5 of a
// 10-entry page become entries 0 to 4 here. Root flag and neighbour links are copied too, so the
// caller must set those that should differ.
void TVldBTreePage::CopyFrom(const TVldBTreePage& Source, int32_t From, int32_t Count) {
  const int32_t offset = Source.GetEntriesOffset();
  const int32_t size = Source.GetEntrySize();
  if (From < 0 || Count < 0 || From + Count > Source.GetEntryCount() ||
      offset + static_cast<int64_t>(Count) * size > GetDataCapacity())
    RaiseDamagedIndexPage(GetPageNo());
  // Brings over header and prefix area, and with them Source's entry count, which is corrected at
  // the end.
  std::memmove(Data(), Source.Data(), static_cast<size_t>(offset));
  if (Count > 0)
    std::memmove(Data() + offset, Source.Data() + offset + static_cast<int64_t>(From) * size,
                 static_cast<size_t>(Count) * static_cast<size_t>(size));
  SetEntryCount(Count);
}

// Both pages need the same entry size, though each uses its own entries offset. With 3 entries
// here and Count 2, the new ones become entries 3 and 4. Keys are not compared, so keeping the
// order is up to the caller.
void TVldBTreePage::AppendFrom(const TVldBTreePage& Source, int32_t From, int32_t Count) {
  const int32_t n = GetEntryCount();
  const int32_t size = GetEntrySize();
  if (From < 0 || Count < 0 || From + Count > Source.GetEntryCount() || Source.GetEntrySize() != size ||
      GetEntriesOffset() + static_cast<int64_t>(n + Count) * size > GetDataCapacity())
    RaiseDamagedIndexPage(GetPageNo());
  if (Count > 0)
    std::memmove(Data() + GetEntriesOffset() + static_cast<int64_t>(n) * size,
                 Source.Data() + Source.GetEntriesOffset() + static_cast<int64_t>(From) * size,
                 static_cast<size_t>(Count) * static_cast<size_t>(size));
  SetEntryCount(n + Count);
}

void TVldBTreePage::InsertFrom(const TVldBTreePage& Source, int32_t From, int32_t Count) {
  const int32_t n = GetEntryCount();
  const int32_t size = GetEntrySize();
  if (From < 0 || Count < 0 || From + Count > Source.GetEntryCount() || Source.GetEntrySize() != size ||
      GetEntriesOffset() + static_cast<int64_t>(n + Count) * size > GetDataCapacity())
    RaiseDamagedIndexPage(GetPageNo());
  if (Count == 0) return;
  uint8_t* entries = Data() + GetEntriesOffset();
  // Opens the gap first; the ranges may overlap, hence memmove. With 4 entries of 16 bytes and
  // Count 1, 64 bytes move up by 16. Source must be another page, as its entries are read after
  // this shift.
  std::memmove(entries + static_cast<int64_t>(Count) * size, entries, static_cast<size_t>(n) * static_cast<size_t>(size));
  std::memmove(entries, Source.Data() + Source.GetEntriesOffset() + static_cast<int64_t>(From) * size,
               static_cast<size_t>(Count) * static_cast<size_t>(size));
  SetEntryCount(n + Count);
}

// Reads the leaf flag at each call, so changing the flag switches controllers at once. The
// reference is to a member of this view and ends with it.
TVldBTreePageController& TVldBTreePage::GetController() const {
  if (GetIsLeaf()) return LeafController;
  return NodeController;
}

void TVldBTreePage::InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) {
  GetController().InsertLeafEntry(Session, Key, Path, Reference);
}

bool TVldBTreePage::DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) {
  return GetController().DeleteLeafEntry(Session, Key, Path, Reference);
}

int32_t TVldBTreePage::DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                                         vldbtree::TVldKeyPath& Path) {
  return GetController().DeleteLeafEntries(Session, Entries, Count, Path);
}

bool TVldBTreePage::FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, const uint8_t* Reference) {
  return GetController().FindEntry(Session, Key, Path, Reference);
}

bool TVldBTreePage::GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  return GetController().GetFirstPosition(Session, Path);
}

bool TVldBTreePage::GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  return GetController().GetLastPosition(Session, Path);
}

bool TVldBTreePage::FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path, TVldSearchCondition Condition,
                                    const uint8_t* Key, TVldBTreeFoundReference* Reference) {
  // An empty page answers here, leaving Path and Reference untouched, so the caller must not read
  // a result after false.
  if (GetEntryCount() == 0) return false;
  return GetController().FindByCondition(Session, First, Path, Condition, Key, Reference);
}

void TVldBTreePage::FreeAllPages(int32_t Session, bool KeepRoot) { GetController().FreeAllPages(Session, KeepRoot); }

void TVldBTreePage::CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path) { GetController().CheckIntegrity(Session, Path); }

bool TVldBTreePage::GetFirstKey(int32_t Session, uint8_t* Key) { return GetController().GetFirstKey(Session, Key); }

bool TVldBTreePage::GetLastKey(int32_t Session, uint8_t* Key) { return GetController().GetLastKey(Session, Key); }

bool TVldBTreePage::GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  return GetController().GetFirstEntry(Session, Key, Reference);
}

bool TVldBTreePage::GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  return GetController().GetLastEntry(Session, Key, Reference);
}

void TVldBTreePage::InsertNodeEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path, int32_t ChildPageNo) {
  // Leaf entries hold a record reference where a child page number would go, so a leaf is refused
  // before the node controller can touch it.
  if (GetIsLeaf()) throw EVldException(err::IndexInsertNodeEntry, "Internal index error");
  NodeController.InsertNodeEntry(Session, Key, Path, ChildPageNo);
}

void TVldBTreePage::DeleteNodeEntry(int32_t Session, vldbtree::TVldKeyPath& Path, bool FromLeftMerge) {
  if (GetIsLeaf()) throw EVldException(err::IndexDeleteNodeEntry, "Internal index error");
  NodeController.DeleteNodeEntry(Session, Path, FromLeftMerge);
}

}  // namespace valdrin
