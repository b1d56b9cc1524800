#include "brenmox/foundation/bmxbtree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "brenmox/foundation/bmxerror.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr uint32_t kMagic = 0x00E537AF;
constexpr int32_t kHeaderSizeLow = 14;
constexpr int32_t kHeaderSizeHigh = 30;
// Trees of more pages answer an estimated key position.
constexpr int32_t kExactSequencePages = 1000;

// Little-endian fields of a page.
int32_t Load16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
int32_t Load32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}
void Store16(uint8_t* p, int32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(uint32_t(v) >> 8);
}
void Store32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}

// A copy of the key a step starts from: callers hand in one buffer for the
// key and the key found.
class TKeyCopy {
public:
  TKeyCopy(const void* key, int32_t length) {
    const std::size_t n = std::size_t(std::max(length, 0));
    if (n > Small.size()) Large.resize(n);
    std::memcpy(Data(), key, n);
  }
  const uint8_t* Data() const { return Large.empty() ? Small.data() : Large.data(); }
  uint8_t* Data() { return Large.empty() ? Small.data() : Large.data(); }

private:
  std::array<uint8_t, 256> Small{};
  std::vector<uint8_t> Large;
};

}  // namespace

TBmxBTree::TBmxBTree(std::unique_ptr<TBmxClientStorage> storage) : Storage(std::move(storage)) {}

TBmxBTree::TBmxBTree(const TBmxBTree*, std::unique_ptr<TBmxClientStorage> storage)
    : TBmxBTree(std::move(storage)) {}

TBmxBTree::~TBmxBTree() {
  // Windows first: they hold pages of the storage locked.
  for (TPathSlot& slot : Path) slot.Site.reset();
  for (auto& kept : Kept) kept.reset();
  HeaderSite.reset();
}

// --- Limits -----------------------------------------------------------------

int32_t TBmxBTree::MaxPages() const { return TableLevel >= 4 ? 1073741822 : 32766; }

int32_t TBmxBTree::MaxPageSize() const { return TableLevel >= 4 ? 16777216 : 16384; }

int32_t TBmxBTree::HeaderSize() const {
  if (TableLevel > 5) return 0;
  return TableLevel >= 4 ? kHeaderSizeHigh : kHeaderSizeLow;
}

int32_t TBmxBTree::GetCapacity() const {
  const int64_t pages = TableLevel >= 4 ? 2147483647 : 65535;
  return int32_t(std::min<int64_t>(int64_t(TwoM) * pages, 2147483647));
}

int64_t TBmxBTree::GetMaxItemCount() const {
  if (!Storage->IsOpen()) return 0;
  return int64_t(Storage->GetPageCount()) * TwoM;
}

uint64_t TBmxBTree::GetSize() const { return Storage->GetSize(); }

int32_t TBmxBTree::CalcPageSize(int32_t keyLength, int32_t) const {
  const int64_t itemSize = int64_t(keyLength) + (TableLevel >= 4 ? 4 : 2);
  // The page cache refuses larger pages, so a size beyond it could never be
  // created.
  const int64_t limit = std::min<int64_t>(MaxPageSize(), BmxMaxPageSize);
  int64_t size = 4096;
  while (size < itemSize + 8) size *= 2;
  while (size / itemSize < 39 && size * 2 <= limit) size *= 2;
  return int32_t(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

// --- Failures ---------------------------------------------------------------

void TBmxBTree::Fail(int16_t status) const {
  BmxEngineError(status, platform::WideToAnsi(Storage->GetFileName()));
}

void TBmxBTree::RequireOpen() const {
  if (!GetIsOpen()) Fail(StatusReadError);
}

template <class F>
int16_t TBmxBTree::Guarded(F&& operation, int16_t pageFailure) {
  try {
    const int16_t result = operation();
    EndedSerial = OpSerial;
    EndedChangeCount = Storage->IsOpen() ? Storage->GetStorage()->GetChangeCount() : 0;
    return result;
  } catch (const EBmxEngine& e) {
    Status = e.GetErrorCode();
  } catch (const EBmxPageManager&) {
    Status = pageFailure;
  }
  EndedSerial = 0;
  return 2;
}

// --- Header -----------------------------------------------------------------

void TBmxBTree::InitOffsets() {
  PointerSize = TableLevel >= 4 ? 4 : 2;
  ItemCountOffset = PointerSize;
  FirstItemOffset = PointerSize + 2;
  ItemSize = KeyLength + PointerSize;
  if (TableLevel >= 4) {
    HeightOffset = 14;
    PageCountOffset = 16;
    NextPageOffset = 24;
  } else {
    HeightOffset = 6;
    PageCountOffset = 8;
    NextPageOffset = PageSize - 2;
  }
}

void TBmxBTree::ReadHeader(bool whole) {
  RequireOpen();
  // Right after an operation that ended well, with nothing of the storage
  // changed since (no write, no page dropped, made invalid or read again,
  // which every other client's change comes as), the pages the path's
  // windows and page 0's window stand on hold the bytes they held: the
  // operation takes them as the last one left them instead of asking each
  // window again.
  const bool asLeft = EndedSerial != 0 && OpSerial == EndedSerial && Storage->IsOpen() &&
                      Storage->GetStorage()->GetChangeCount() == EndedChangeCount;
  ++OpSerial;
  uint8_t* keptHeader = nullptr;
  if (asLeft) {
    for (int32_t d = 0; d <= std::min(Height, MaxHeight); ++d)
      if (Path[d].Mem && Path[d].MemSerial == OpSerial - 1) Path[d].MemSerial = OpSerial;
    if (HeaderMem && HeaderMemSerial == OpSerial - 1) keptHeader = HeaderMem;
  }
  HeaderMem = nullptr;
  TBmxStoragePageSite& h = *HeaderSite;
  if (TableLevel >= 4) {
    // Height, page count and first free page lie within a few bytes: one
    // access to the header page, which every operation starts with.
    uint8_t copy[16];
    const int32_t span = NextPageOffset + 4 - HeightOffset;
    if (span > int32_t(sizeof copy)) Fail(StatusInconsistent);
    const uint8_t* fields = copy;
    if (keptHeader || whole) {
      HeaderMem = keptHeader ? keptHeader : h.GetMemory();
      HeaderMemSerial = OpSerial;
      fields = HeaderMem + HeightOffset;
    } else {
      h.CopyTo(HeightOffset, copy, 0, span);
    }
    Height = uint16_t(Load16(fields));
    PageCount = Load32(fields + (PageCountOffset - HeightOffset));
    FirstFree = Load32(fields + (NextPageOffset - HeightOffset));
  } else {
    Height = uint16_t(h.ReadInt16(HeightOffset));
    PageCount = uint16_t(h.ReadInt16(PageCountOffset));
    FirstFree = TableLevel >= 3 ? h.ReadInt16(NextPageOffset) : 0;
    if (whole) {
      HeaderMem = h.GetMemory();
      HeaderMemSerial = OpSerial;
    }
  }
  // Another process may have written the header since Open: every value is
  // checked again before a page number or a depth is taken from it.
  if (Height > MaxHeight || PageCount < 0 || PageCount > MaxPages() || (Height > 0 && PageCount < Height))
    Fail(StatusInconsistent);
  if (FirstFree < 0 || FirstFree == 1 || FirstFree > PageCount) Fail(StatusInconsistent);
  if (!Storage->HoldsPages(int64_t(PageCount) + 1)) Fail(StatusReadError);
}

void TBmxBTree::WriteHeader() {
  TBmxStoragePageSite& h = *HeaderSite;
  if (TableLevel >= 4) {
    h.WriteInt32(0, int32_t(kMagic));
    h.WriteInt16(4, TableLevel);
    h.WriteInt32(6, PageSize);
    h.WriteInt16(10, int16_t(KeyLength));
    h.WriteInt16(12, int16_t(ItemSize));
    h.WriteInt16(14, 0);
    h.WriteInt32(16, 0);
    h.WriteInt16(20, int16_t(M));
    h.WriteInt16(22, int16_t(TwoM));
    h.WriteInt32(24, 0);
    h.WriteInt16(28, 0);
  } else {
    h.WriteInt16(0, int16_t(PageSize));
    h.WriteInt16(2, int16_t(KeyLength));
    h.WriteInt16(4, int16_t(ItemSize));
    h.WriteInt16(6, 0);
    h.WriteInt16(8, 0);
    h.WriteInt16(10, int16_t(M));
    h.WriteInt16(12, int16_t(TwoM));
    h.WriteInt16(PageSize - 2, 0);
  }
}

void TBmxBTree::SetHeight(int32_t height) {
  HeaderSite->WriteInt16(HeightOffset, int16_t(height));
  Height = height;
}

void TBmxBTree::SetPageCount(int32_t count) {
  if (TableLevel >= 4)
    HeaderSite->WriteInt32(PageCountOffset, count);
  else
    HeaderSite->WriteInt16(PageCountOffset, int16_t(count));
  PageCount = count;
}

void TBmxBTree::SetNextPage(int32_t page) {
  if (TableLevel >= 4)
    HeaderSite->WriteInt32(NextPageOffset, page);
  else if (TableLevel >= 3)
    HeaderSite->WriteInt16(NextPageOffset, int16_t(page));
  FirstFree = TableLevel >= 3 ? page : 0;
}

int32_t TBmxBTree::GetHeight() {
  if (!GetIsOpen()) return 0;
  try {
    return uint16_t(HeaderSite->ReadInt16(HeightOffset));
  } catch (const EBmxPageManager&) {
    return 0;
  }
}

int32_t TBmxBTree::GetPageCount() {
  if (!GetIsOpen()) return 0;
  try {
    if (TableLevel >= 4) return HeaderSite->ReadInt32(PageCountOffset);
    return uint16_t(HeaderSite->ReadInt16(PageCountOffset));
  } catch (const EBmxPageManager&) {
    return 0;
  }
}

int32_t TBmxBTree::GetNextPage() {
  if (!GetIsOpen() || TableLevel < 3) return 0;
  try {
    return TableLevel >= 4 ? HeaderSite->ReadInt32(NextPageOffset) : HeaderSite->ReadInt16(NextPageOffset);
  } catch (const EBmxPageManager&) {
    return 0;
  }
}

// --- Creating, opening, closing ----------------------------------------------

void TBmxBTree::NewFile(std::u16string_view fileName, int32_t pageSize, int32_t keyLength, int32_t userDataSize,
                        TBmxEncryption* encryption) {
  Close();
  Status = 0;
  KeyLength = keyLength;
  Encryption = encryption;
  UserDataSize = userDataSize;
  PageSize = pageSize;
  if (TableLevel < 1 || TableLevel > 5 || keyLength <= 0 || pageSize < MinPageSize() ||
      pageSize > MaxPageSize()) {
    Status = StatusBadPageSize;
    return;
  }
  InitOffsets();
  M = ((pageSize - FirstItemOffset) / ItemSize) / 2;
  TwoM = 2 * M;
  // The user data must fit page 0 beside the header (and, below level 4,
  // before the free-page field at its end); item sizes and counts are
  // 16-bit fields of the header.
  const int32_t userDataEnd = TableLevel >= 4 ? pageSize : pageSize - 2;
  if (M <= 0 || ItemSize > 0xFFFF || TwoM > 0x7FFF || userDataSize < 0 ||
      int64_t(HeaderSize()) + userDataSize > userDataEnd) {
    Status = StatusBadPageSize;
    return;
  }
  try {
    Storage->SetFileName(fileName);
    Storage->SetPageSize(pageSize);
  } catch (const EBmxPageManager&) {
    Status = StatusBadPageSize;  // a size the page cache cannot hold
    return;
  }
  try {
    Storage->NewStorage();
    HeaderSite = Storage->CreatePage();
    HeaderSite->InitPage(0);
    WriteHeader();
    KeyBuffer.assign(size_t(KeyLength) + 4, 0);
  } catch (const EBmxPageManager&) {
    Status = StatusWriteError;
  } catch (const EBmxEngine&) {
    Status = StatusWriteError;
  }
  if (Status != 0) {
    const int16_t status = Status;
    Close();
    Status = status;
  }
}

int16_t TBmxBTree::Open(std::u16string_view fileName, bool readOnly, bool exclusive, TBmxEncryption* encryption) {
  Close();
  Status = 0;
  OpenReadFailed = false;
  Encryption = encryption;
  try {
    if (TableLevel < 1 || TableLevel > 5) Fail(StatusReadError);
    Storage->SetFileName(fileName);
    Storage->Open(readOnly, exclusive);
    HeaderSite = Storage->CreatePage();
    TBmxStoragePageSite& h = *HeaderSite;
    h.LoadPage(0);
    int32_t pageSize, keyLength, itemSize, m, twoM;
    if (TableLevel >= 4) {
      if (uint32_t(h.ReadInt32(0)) != kMagic || h.ReadInt16(4) != TableLevel) Fail(StatusReadError);
      pageSize = h.ReadInt32(6);
      keyLength = uint16_t(h.ReadInt16(10));
      itemSize = uint16_t(h.ReadInt16(12));
      m = h.ReadInt16(20);
      twoM = h.ReadInt16(22);
    } else {
      pageSize = uint16_t(h.ReadInt16(0));
      keyLength = uint16_t(h.ReadInt16(2));
      itemSize = uint16_t(h.ReadInt16(4));
      m = h.ReadInt16(10);
      twoM = h.ReadInt16(12);
    }
    // The geometry decides every offset inside a page: it must describe
    // pages that hold 2m whole items.
    if (pageSize < MinPageSize() || pageSize > MaxPageSize() || keyLength <= 0)
      Fail(StatusReadError);
    PageSize = pageSize;
    KeyLength = keyLength;
    InitOffsets();
    if (itemSize != ItemSize || m <= 0 || twoM != 2 * m ||
        int64_t(FirstItemOffset) + int64_t(twoM) * itemSize > pageSize)
      Fail(StatusReadError);
    M = m;
    TwoM = twoM;
    Storage->SetPageSize(pageSize);
    h.UnloadPage();
    h.LoadPage(0);
    KeyBuffer.assign(size_t(KeyLength) + 4, 0);
    ReadHeader();
  } catch (const EBmxEngine& e) {
    Status = e.GetErrorCode() == StatusInconsistent ? StatusReadError : e.GetErrorCode();
  } catch (const EBmxPMReadFailed&) {
    Status = StatusReadError;
    OpenReadFailed = true;
  } catch (const EBmxPageManager&) {
    Status = StatusReadError;
  }
  if (Status != 0) {
    const int16_t status = Status;
    Close();
    Status = status;
    return int16_t(-status);
  }
  return 0;
}

void TBmxBTree::Close() {
  ClearPath();
  HeaderSite.reset();
  if (Storage->IsOpen()) Storage->Close();
  KeyBuffer.clear();
  KeyBuffer.shrink_to_fit();
}

bool TBmxBTree::GetIsOpen() const { return Storage->IsOpen() && HeaderSite != nullptr; }

void TBmxBTree::SetCompareFunc(void* context, TLessFunc less) {
  CompareContext = context;
  CompareFunc = std::move(less);
}

// --- Path and pages ---------------------------------------------------------

void TBmxBTree::ClearPath() {
  CursorValid = false;
  ++OpSerial;
  for (TPathSlot& slot : Path) {
    slot.Site.reset();
    slot.PageNo = 0;
    slot.Pos = 0;
    slot.Mem = nullptr;
    slot.LastCount = 0;
  }
  for (auto& kept : Kept) kept.reset();
}

void TBmxBTree::UnloadPath() {
  CursorValid = false;
  ++OpSerial;
  for (TPathSlot& slot : Path) {
    if (slot.Site) slot.Site->UnloadPage();
    slot.PageNo = 0;
    slot.Mem = nullptr;
  }
  for (auto& kept : Kept)
    if (kept) kept->UnloadPage();
}

TBmxStoragePageSite& TBmxBTree::Site(int32_t slot) {
  TPathSlot& s = Path[slot];
  if (!s.Site) s.Site = Storage->CreatePage();
  return *s.Site;
}

void TBmxBTree::GetPage(int32_t pageNo, int32_t slot) {
  TPathSlot& s = Path[slot];
  // The window still on the page (the root and the upper levels of nearly
  // every descent): its bytes are taken for the operation at once, as Mem
  // would take them at the first access.
  if (s.Site && PlacedPageReuse) {
    if (uint8_t* mem = s.Site->PlacedMemory(pageNo)) {
      s.Mem = mem;
      s.MemSerial = OpSerial;
      s.PageNo = pageNo;
      return;
    }
  }
  Moved(slot);
  try {
    Site(slot).LoadPage(pageNo);
    s.PageNo = pageNo;
  } catch (const EBmxPageManager&) {
    s.Site->UnloadPage();
    s.PageNo = 0;
    Fail(StatusReadError);
  }
  if (!PlacedPageReuse) return;
  if (uint8_t* mem = s.Site->PlacedMemory()) {
    s.Mem = mem;
    s.MemSerial = OpSerial;
  }
}

void TBmxBTree::GetInnerPage(int32_t pageNo, int32_t slot) {
  TPathSlot& s = Path[slot];
  if (!s.Site || s.Site->GetPageNo() != pageNo) {
    int32_t k = 0;
    while (k < KeptInnerPages && !(Kept[k] && Kept[k]->GetPageNo() == pageNo)) ++k;
    const bool found = k < KeptInnerPages;
    if (!found) {
      // Not kept: the slot's window stays on its page in place of the kept
      // window used longest ago, which moves instead.
      k = KeptNext;
      KeptNext = (KeptNext + 1) % KeptInnerPages;
    }
    if (found || (s.Site && s.Site->GetPageNo() >= 0)) {
      std::swap(Kept[k], s.Site);
      s.PageNo = 0;
    }
  }
  GetPage(pageNo, slot);
}

void TBmxBTree::NewPageInSlot(int32_t pageNo, int32_t slot) {
  Moved(slot);
  Site(slot).InitPage(pageNo);
  Path[slot].PageNo = pageNo;
}

void TBmxBTree::CheckChild(int32_t pageNo, int32_t depth) const {
  if (pageNo < 2 || pageNo > PageCount) Fail(StatusInconsistent);
  // A child that is already on the path above would turn the descent into a
  // loop; the root is never anyone's child.
  for (int32_t d = 1; d < depth; ++d)
    if (Path[d].PageNo == pageNo) Fail(StatusInconsistent);
}

// Every offset below lies inside the page: item numbers are checked against
// 2m, and 2m items fit a page (checked when the tree was made or opened).

uint8_t* TBmxBTree::AskMem(int32_t slot) {
  TPathSlot& s = Path[slot];
  TBmxStoragePageSite& site = Site(slot);
  uint8_t* placed = PlacedPageReuse ? site.PlacedMemory() : nullptr;
  s.Mem = placed ? placed : site.GetMemory();
  s.MemSerial = OpSerial;
  return s.Mem;
}

void TBmxBTree::SetItemCount(int32_t slot, int32_t count) {
  Store16(Mem(slot) + ItemCountOffset, count);
  Touched(slot);
}

void TBmxBTree::SetPredPageNo(int32_t slot, int32_t item, int32_t pageNo) {
  if (item < 0 || item > TwoM) Fail(StatusInconsistent);
  uint8_t* p = Mem(slot) + (item == 0 ? 0 : ItemOffset(item));
  if (PointerSize == 4)
    Store32(p, pageNo);
  else
    Store16(p, pageNo);
  Touched(slot);
}

TBmxBTree::TItem TBmxBTree::GetItem(int32_t slot, int32_t item) {
  TItem result;
  result.Child = GetPredPageNo(slot, item);
  const uint8_t* key = GetKeyPtr(slot, item);
  result.Key.assign(key, key + KeyLength);
  return result;
}

void TBmxBTree::PutItem(int32_t slot, int32_t item, const TItem& value) {
  if (item < 1 || item > TwoM) {
    // Refused as the two steps refuse it.
    SetPredPageNo(slot, item, value.Child);
    PutKey(slot, item, value.Key);
    return;
  }
  // Child and key in one go, the page noted changed once: every insert
  // puts an item.
  uint8_t* p = Mem(slot) + ItemOffset(item);
  if (PointerSize == 4)
    Store32(p, value.Child);
  else
    Store16(p, value.Child);
  std::memcpy(p + PointerSize, value.Key.data(), size_t(KeyLength));
  Touched(slot);
}

void TBmxBTree::PutKey(int32_t slot, int32_t item, const std::vector<uint8_t>& key) {
  if (item < 1 || item > TwoM) Fail(StatusInconsistent);
  std::memcpy(Mem(slot) + ItemOffset(item) + PointerSize, key.data(), size_t(KeyLength));
  Touched(slot);
}

void TBmxBTree::MoveItems(int32_t fromSlot, int32_t fromItem, int32_t toSlot, int32_t toItem, int32_t count) {
  if (count <= 0) return;
  if (fromItem < 1 || toItem < 1 || fromItem + count - 1 > TwoM || toItem + count - 1 > TwoM)
    Fail(StatusInconsistent);
  const int32_t bytes = count * ItemSize;
  const uint8_t* from = Mem(fromSlot) + ItemOffset(fromItem);
  std::memmove(Mem(toSlot) + ItemOffset(toItem), from, size_t(bytes));
  Touched(toSlot);
}

void TBmxBTree::RemoveItem(int32_t slot, int32_t item) {
  const int32_t count = GetItemCount(slot);
  if (item < 1 || item > count) Fail(StatusInconsistent);
  MoveItems(slot, item + 1, slot, item, count - item);
  SetItemCount(slot, count - 1);
}

// --- Search -----------------------------------------------------------------

bool TBmxBTree::CallLess(const uint8_t* a, const uint8_t* b) {
  if (CompareFunc) return CompareFunc(a, b, CompareContext, CompareFlag);
  return std::memcmp(a, b, size_t(KeyLength)) < 0;
}

namespace {

template <class T>
T LoadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int32_t CompareValues(const uint8_t* a, const uint8_t* b) {
  const T x = LoadLE<T>(a), y = LoadLE<T>(b);
  return int32_t(x > y) - int32_t(x < y);
}

// The order of keys A and B under an inline order whose value is a T:
// -1 A first, 1 B first, 0 equal; a tie of the values clears `flag` and
// leaves the order to the tie values.
template <class T>
[[gnu::always_inline]] inline int32_t TypedOrder(const TBmxBTree::TInlineOrder& o, const uint8_t* a, const uint8_t* b,
                                                 bool& flag) {
  int32_t flagA = 1, flagB = 1;
  if (o.FlagOffset >= 0) {
    flagA = a[o.FlagOffset];
    flagB = b[o.FlagOffset];
  }
  int32_t result;
  if (o.NullsByFlag && (flagA == 0 || flagB == 0)) {
    result = (flagA > flagB) - (flagA < flagB);
  } else {
    result = CompareValues<T>(a + o.ValueOffset, b + o.ValueOffset);
    if (!o.NullsByFlag && result == 0) result = (flagA > flagB) - (flagA < flagB);
  }
  if (o.Descending) result = -result;
  if (result != 0) return result;
  flag = false;
  return CompareValues<int32_t>(a + o.TieOffset, b + o.TieOffset);
}

// Key A before key B under an inline order whose value is a T; a tie of
// the values clears `flag`.
template <class T>
[[gnu::always_inline]] inline bool TypedLess(const TBmxBTree::TInlineOrder& o, const uint8_t* a, const uint8_t* b, bool& flag) {
  return TypedOrder<T>(o, a, b, flag) < 0;
}

// The halving of a binary search of a page's keys, `itemSize` apart, over
// items lo to hi, which hold the first item not below `key` (or hi is the
// last item, all being below it): that item, found by `below(item's key)`,
// true for a key before `key`. Every round leaves fewer items to look at,
// so the search ends whatever the keys and the comparison answer.
template <class BelowF>
[[gnu::always_inline]] inline int32_t NarrowItems(const uint8_t* keys, int32_t lo, int32_t hi, int32_t itemSize,
                                                  BelowF&& below) {
  const auto keyOf = [&](uint32_t item) { return keys + std::ptrdiff_t(item - 1) * itemSize; };
  // Items are counted from 1 and never pass 2m: the midpoints are taken
  // unsigned, without the rounding of a signed halving.
  uint32_t l = uint32_t(lo), h = uint32_t(hi);
  while (l < h) {
    const uint32_t mid = (l + h) >> 1;
    // A search in a page waits on memory, not on comparing: the probes of
    // both halves are fetched while this one is compared.
    __builtin_prefetch(keyOf((l + mid) >> 1));
    __builtin_prefetch(keyOf((mid + 1 + h) >> 1));
    if (below(keyOf(mid)))
      l = mid + 1;
    else
      h = mid;
  }
  return int32_t(h);
}

// The binary search of a page's keys, `itemSize` apart, over items lo to
// hi, which hold the first item not below `key` (or hi is the last item,
// all being below it): the last item not above `key` (0 for none), `found`
// when it equals the key.
template <class LessF>
int32_t SearchItems(const uint8_t* keys, int32_t lo, int32_t hi, int32_t itemSize, const uint8_t* key, bool& found,
                    LessF&& less) {
  hi = NarrowItems(keys, lo, hi, itemSize, [&](const uint8_t* probe) __attribute__((always_inline)) {
    return less(probe, key);
  });
  const uint8_t* at = keys + std::ptrdiff_t(hi - 1) * itemSize;
  if (less(key, at)) return hi - 1;
  found = !less(at, key);
  return hi;
}

// How far `key`'s value lies on the way from `low`'s value to `high`'s
// (either direction; outside 0 to 1 beyond them); NaN for a null in any of
// them or one value at both ends.
template <class T>
double ShareOfWay(const TBmxBTree::TInlineOrder& o, const uint8_t* key, const uint8_t* low, const uint8_t* high) {
  if (o.FlagOffset >= 0 && (key[o.FlagOffset] == 0 || low[o.FlagOffset] == 0 || high[o.FlagOffset] == 0))
    return std::numeric_limits<double>::quiet_NaN();
  const double from = double(LoadLE<T>(low + o.ValueOffset));
  const double to = double(LoadLE<T>(high + o.ValueOffset));
  if (from == to) return std::numeric_limits<double>::quiet_NaN();
  return (double(LoadLE<T>(key + o.ValueOffset)) - from) / (to - from);
}

// The item (1 to n) a share of the way stands at, item i standing at
// (i - base) / span.
int32_t ItemAt(double share, int32_t base, int32_t span, int32_t n) {
  const double at = base + share * double(span);
  if (!(at > 1)) return 1;
  if (at >= double(n)) return n;
  return int32_t(at + 0.5);
}

// The item of a page of n keys under an inline order of T values where the
// key's value would stand if the page's values rose evenly: from the first
// key to the last, or, for a page reached from its parent, between the
// parent's items on either side of it (`low` and `high`, which its keys lie
// between), whose bytes the parent's search has read already. Keys of one
// integer column are often numbers handed out in turn, and then the item
// sought is at that place or next to it. 0 for no guess: a null in the key
// or at either end, or one value throughout.
// `shareOfParent` is ShareOfWay(key, low, high), worked out by the caller
// when both are given.
template <class T>
int32_t GuessItem(const TBmxBTree::TInlineOrder& o, const uint8_t* keys, int32_t n, int32_t itemSize,
                  const uint8_t* key, const uint8_t* low, const uint8_t* high, double shareOfParent) {
  // Evenly spread between the parent's items, item i stands i / (n + 1) of
  // the way; between the page's own ends, (i - 1) / (n - 1).
  int32_t span = n + 1, base = 0;
  double share = shareOfParent;
  if (!low || !high) {
    low = keys;
    high = keys + std::ptrdiff_t(n - 1) * itemSize;
    span = n - 1;
    base = 1;
    share = ShareOfWay<T>(o, key, low, high);
  }
  if (std::isnan(share)) return 0;
  return ItemAt(share, base, span, n);
}

// Pages of fewer items are searched by halving alone.
constexpr int32_t kGuessFrom = 16;
// The items on either side of a guess looked at before the search falls
// back to the half of the page beyond them.
constexpr int32_t kGuessReach = 4;

}  // namespace

bool TBmxBTree::InlineLess(const uint8_t* a, const uint8_t* b) {
  switch (Inline.Kind) {
    case TInlineOrder::Byte: return TypedLess<uint8_t>(Inline, a, b, CompareFlag);
    case TInlineOrder::Int16: return TypedLess<int16_t>(Inline, a, b, CompareFlag);
    case TInlineOrder::Int32: return TypedLess<int32_t>(Inline, a, b, CompareFlag);
    default: return TypedLess<int64_t>(Inline, a, b, CompareFlag);
  }
}

int32_t TBmxBTree::PageInd(int32_t slot, const uint8_t* key, bool& found, const uint8_t* low, const uint8_t* high) {
  // A text lead set for the operation decides most probes without a call.
  if (Lead.Active && Inline.Kind == TInlineOrder::None) return PageIndLead(slot, key, found);
  found = false;
  // A page reached from its parent: while its item count is read, the keys
  // around the place guessed for a page of the count last met at this
  // depth are fetched too (the pages of one level mostly hold alike
  // counts), so that the two waits on memory overlap.
  TPathSlot& path = Path[slot];
  // The key's share of the way from `low` to `high`, worked out once for
  // the fetch and for the guess (NaN: none).
  double shareOfParent = std::numeric_limits<double>::quiet_NaN();
  if (low && high && Inline.Kind != TInlineOrder::None) {
    switch (Inline.Kind) {
      case TInlineOrder::Byte: shareOfParent = ShareOfWay<uint8_t>(Inline, key, low, high); break;
      case TInlineOrder::Int16: shareOfParent = ShareOfWay<int16_t>(Inline, key, low, high); break;
      case TInlineOrder::Int32: shareOfParent = ShareOfWay<int32_t>(Inline, key, low, high); break;
      default: shareOfParent = ShareOfWay<int64_t>(Inline, key, low, high); break;
    }
  }
  if (low && high && Inline.Kind != TInlineOrder::None && path.LastCount >= kGuessFrom) {
    const double share = shareOfParent;
    if (!std::isnan(share)) {
      const int32_t last = std::min(path.LastCount, TwoM);
      const int32_t guess = ItemAt(share, 0, last + 1, last);
      const uint8_t* mem = Mem(slot);
      __builtin_prefetch(mem + ItemOffset(std::max(1, guess - kGuessReach)) + PointerSize);
      __builtin_prefetch(mem + ItemOffset(std::min(last, guess + kGuessReach)) + PointerSize);
    }
  }
  const int32_t n = GetItemCount(slot);
  path.LastCount = n;
  if (n == 0) return 0;
  // Items 1 to n lie inside the page (n is checked against 2m).
  const uint8_t* keys = Mem(slot) + ItemOffset(1) + PointerSize;
  // An inline order is searched with its comparison in the loop, from the
  // items around the place the key's value is guessed at: when the guess
  // holds, the page is read at three places (its first and last keys and
  // the guess) instead of at every halving, each a wait on memory. The
  // guess decides only where the search starts.
  const auto typed = [&](auto value) {
    using T = decltype(value);
    // In the search loop itself, not a call per probe; the order and the
    // flag are the search's own copies, kept in registers across the
    // probes, and the flag goes back to the tree at the end.
    const TInlineOrder order = Inline;
    bool flag = CompareFlag;
    const auto less = [&order, &flag](const uint8_t* a, const uint8_t* b) __attribute__((always_inline)) {
      return TypedLess<T>(order, a, b, flag);
    };
    int32_t lo = 1, hi = n;
    if (n >= kGuessFrom) {
      if (const int32_t guess = GuessItem<T>(order, keys, n, ItemSize, key, low, high, shareOfParent); guess > 0) {
        const int32_t a = std::max(1, guess - kGuessReach), b = std::min(n, guess + kGuessReach);
        const uint8_t* keyA = keys + std::ptrdiff_t(a - 1) * ItemSize;
        const uint8_t* keyB = keys + std::ptrdiff_t(b - 1) * ItemSize;
        __builtin_prefetch(keyB);
        if (!less(keyA, key)) {
          hi = a;
        } else if (less(keyB, key)) {
          lo = std::min(b + 1, n);
        } else {
          lo = a + 1;
          hi = b;
        }
      }
    }
    hi = NarrowItems(keys, lo, hi, ItemSize,
                     [&](const uint8_t* probe) __attribute__((always_inline)) { return less(probe, key); });
    // Whether the key lies before the item the halving ended at, and else
    // whether it equals it, in one comparison (which clears the flag where
    // the two asked in turn would).
    const int32_t last = TypedOrder<T>(order, key, keys + std::ptrdiff_t(hi - 1) * ItemSize, flag);
    CompareFlag = flag;
    if (last < 0) return hi - 1;
    found = last == 0;
    return hi;
  };
  int32_t r;
  switch (Inline.Kind) {
    case TInlineOrder::None:
      r = SearchItems(keys, 1, n, ItemSize, key, found,
                      [this](const uint8_t* a, const uint8_t* b) { return CallLess(a, b); });
      break;
    case TInlineOrder::Byte: r = typed(uint8_t{}); break;
    case TInlineOrder::Int16: r = typed(int16_t{}); break;
    case TInlineOrder::Int32: r = typed(int32_t{}); break;
    default: r = typed(int64_t{}); break;
  }
  return r;
}

int16_t TBmxBTree::SearchNode(const uint8_t* key) {
  Depth = 0;
  R = 0;
  if (Height == 0) return 1;
  int32_t page = 1;
  // The parent's items on either side of the page searched.
  const uint8_t* low = nullptr;
  const uint8_t* high = nullptr;
  for (int32_t d = 1; d <= Height; ++d) {
    if (d > 1) CheckChild(page, d);
    if (d > 1 && d < Height)
      GetInnerPage(page, d);
    else
      GetPage(page, d);
    bool found = false;
    const int32_t r = PageInd(d, key, found, low, high);
    Path[d].Pos = r;
    Depth = d;
    R = r;
    if (found) return 0;
    if (d < Height) {
      page = GetPredPageNo(d, r);
      // The count PageInd just read and checked.
      const int32_t n = Path[d].LastCount;
      low = r >= 1 ? GetKeyPtr(d, r) : nullptr;
      high = r < n ? GetKeyPtr(d, r + 1) : nullptr;
    }
  }
  return 1;
}

namespace {

// The searched key's side of the text lead, read once for all the probes
// of a search in a page.
struct TLeadKey {
  const uint8_t* Text = nullptr;  // its characters
  int32_t Length = 0;             // its length byte, as far as the room holds
  bool Null = false;              // a null there: every probe goes to the function
};

TLeadKey LeadKeyOf(const TBmxBTree::TTextLead& lead, const uint8_t* key) {
  TLeadKey k;
  k.Null = lead.FlagOffset >= 0 && key[lead.FlagOffset] == 0;
  k.Length = std::min<int32_t>(key[lead.Offset], lead.Room - 1);
  k.Text = key + lead.Offset + 1;
  return k;
}

// The weight by which the text lead orders a character where two texts
// part: one more than its code, a small letter taken for its capital; 0
// for a character it leaves to the function (a caret, and from 127 on).
// Two characters decide where both weights are not 0 and differ: the one
// of the smaller weight comes first.
constexpr std::array<uint8_t, 256> kLeadWeights = [] {
  std::array<uint8_t, 256> weights{};
  for (uint32_t c = 0; c < 127; ++c)
    if (c != '^') weights[c] = uint8_t((c - 'a' < 26u ? c - 32 : c) + 1);
  return weights;
}();

// LeadOrder(lead, probe, key) with the key's side read once: the run of
// equal characters is measured eight at a time, within the shorter text,
// and the characters where the texts part are weighed by kLeadWeights.
// `Flagged` is lead.FlagOffset >= 0 and `Wide` lead.Room > 8, fixed for a
// search so that its loop keeps no test of them; the key holds no null.
template <bool Flagged, bool Wide>
[[gnu::always_inline]] inline int32_t LeadOrderTo(const TBmxBTree::TTextLead& lead, const uint8_t* probe,
                                                  const TLeadKey& key) {
  if (Flagged && probe[lead.FlagOffset] == 0) return 0;
  const uint8_t* p = probe + lead.Offset;
  const int32_t lp = std::min<int32_t>(p[0], lead.Room - 1);
  const int32_t shorter = std::min(lp, key.Length);
  const uint8_t* text = p + 1;
  int32_t run = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // A room of eight characters or more holds eight bytes behind either
    // length byte, whatever the lengths: the first eight are compared at
    // once, and a difference past the shorter text counts for nothing.
    if constexpr (Wide) {
      const uint64_t differ = LoadLE<uint64_t>(text) ^ LoadLE<uint64_t>(key.Text);
      if (differ != 0) {
        run = std::min(int32_t(std::countr_zero(differ) >> 3), shorter);
        goto measured;
      }
      run = 8;
    }
    while (run + 8 <= shorter) {
      const uint64_t differ = LoadLE<uint64_t>(text + run) ^ LoadLE<uint64_t>(key.Text + run);
      if (differ != 0) {
        run += std::countr_zero(differ) >> 3;
        goto measured;
      }
      run += 8;
    }
  }
  while (run < shorter && text[run] == key.Text[run]) ++run;
measured:
  if (run >= shorter) return lp == key.Length && lead.TieOffset >= 0 ? 2 : 0;
  const uint32_t wa = kLeadWeights[text[run]], wb = kLeadWeights[key.Text[run]];
  if (wa == 0 || wb == 0 || wa == wb) return 0;
  return (wa < wb) != lead.Descending ? -1 : 1;
}

// PageIndLead's search of the n keys at `keys` for `key`, whose side of
// the lead is `side` (no null there): NarrowItems under the lead, `call`
// (the tree's CallLess) for a pair it leaves to the function and `flag`
// (the tree's compare flag) cleared at a tie, as the function would.
template <bool Flagged, bool Wide, class CallF>
int32_t SearchLead(const uint8_t* keys, int32_t n, int32_t itemSize, const TBmxBTree::TTextLead& lead,
                   const TLeadKey& side, const uint8_t* key, bool& found, bool& flag, CallF&& call) {
  const auto tieOf = [&](const uint8_t* k) { return LoadLE<int32_t>(k + lead.TieOffset); };
  const int32_t hi = NarrowItems(keys, 1, n, itemSize, [&](const uint8_t* probe) __attribute__((always_inline)) {
    const int32_t order = LeadOrderTo<Flagged, Wide>(lead, probe, side);
    if (order == 0) [[unlikely]]
      return call(probe, key);
    if (order == 2) {
      flag = false;
      return tieOf(probe) < tieOf(key);
    }
    return order < 0;
  });
  // Whether the key lies before the item the halving ended at, and else
  // whether it equals it: one look where the lead decides, the function's
  // two questions where it does not.
  const uint8_t* at = keys + std::ptrdiff_t(hi - 1) * itemSize;
  switch (LeadOrderTo<Flagged, Wide>(lead, at, side)) {
    case -1: return hi;
    case 1: return hi - 1;
    case 2:
      flag = false;
      if (tieOf(key) < tieOf(at)) return hi - 1;
      found = !(tieOf(at) < tieOf(key));
      return hi;
    default:
      if (call(key, at)) return hi - 1;
      found = !call(at, key);
      return hi;
  }
}

// The text lead's order of keys A and B: -1 or 1 where it decides, 2 where
// the texts are equal and the tie value decides, 0 where the less-than
// function has to.
[[gnu::always_inline]] inline int32_t LeadOrder(const TBmxBTree::TTextLead& lead, const uint8_t* a, const uint8_t* b) {
  if (lead.FlagOffset >= 0 && (a[lead.FlagOffset] == 0 || b[lead.FlagOffset] == 0)) return 0;
  const TLeadKey side = LeadKeyOf(lead, b);
  return lead.Room > 8 ? LeadOrderTo<false, true>(lead, a, side) : LeadOrderTo<false, false>(lead, a, side);
}

}  // namespace

void TBmxBTree::SetTextLead(const TTextLead& lead) {
  Lead = lead;
  // A lead that does not lie inside the key is not used.
  if (Lead.Active && (Lead.Offset < 0 || Lead.Room < 1 || Lead.Offset + Lead.Room > KeyLength ||
                      Lead.FlagOffset >= KeyLength || Lead.TieOffset > KeyLength - 4))
    Lead.Active = false;
}

[[gnu::always_inline]] inline bool TBmxBTree::LeadLessBy(const TTextLead& lead, const uint8_t* a, const uint8_t* b) {
  const int32_t order = LeadOrder(lead, a, b);
  if (order == 0) return CallLess(a, b);
  if (order == 2) {
    CompareFlag = false;
    return LoadLE<int32_t>(a + lead.TieOffset) < LoadLE<int32_t>(b + lead.TieOffset);
  }
  return order < 0;
}

bool TBmxBTree::LeadLess(const uint8_t* a, const uint8_t* b) {
  if (!Lead.Active) return Less(a, b);
  const TTextLead lead = Lead;
  return LeadLessBy(lead, a, b);
}

int32_t TBmxBTree::PageIndLead(int32_t slot, const uint8_t* key, bool& found) {
  found = false;
  const int32_t n = GetItemCount(slot);
  Path[slot].LastCount = n;
  if (n == 0) return 0;
  // Items 1 to n lie inside the page (n is checked against 2m).
  const uint8_t* keys = Mem(slot) + ItemOffset(1) + PointerSize;
  const TTextLead lead = Lead;
  const TLeadKey side = LeadKeyOf(lead, key);
  const auto call = [this](const uint8_t* a, const uint8_t* b) { return CallLess(a, b); };
  // A null in the key leaves every comparison to the function.
  if (side.Null) return SearchItems(keys, 1, n, ItemSize, key, found, call);
  // Every comparison of the search has the key on one side (it is the
  // caller's buffer, never a page's item): its length and characters are
  // read once, not at every probe.
  const bool flagged = lead.FlagOffset >= 0, wide = lead.Room > 8;
  if (flagged)
    return wide ? SearchLead<true, true>(keys, n, ItemSize, lead, side, key, found, CompareFlag, call)
                : SearchLead<true, false>(keys, n, ItemSize, lead, side, key, found, CompareFlag, call);
  return wide ? SearchLead<false, true>(keys, n, ItemSize, lead, side, key, found, CompareFlag, call)
              : SearchLead<false, false>(keys, n, ItemSize, lead, side, key, found, CompareFlag, call);
}

int16_t TBmxBTree::SearchAfterGap(const uint8_t* key) {
  const TGap gap = Gap;
  Gap.Valid = false;
  if (!gap.Valid || gap.Serial != EndedSerial || !PathAsLeft() || Height < 1 || gap.Height != Height) return -1;
  TPathSlot& leaf = Path[Height];
  if (!leaf.Site || leaf.PageNo != gap.Leaf || leaf.Site->GetPageNo() != gap.Leaf || leaf.Pos != gap.Pos) return -1;
  // A key after the leaf's last item stands in a page above it.
  const int32_t n = GetItemCount(Height);
  if (gap.Pos < 0 || gap.Pos >= n) return -1;
  if (std::memcmp(GetKeyPtr(Height, gap.Pos + 1), key, size_t(KeyLength)) != 0) return -1;
  Depth = Height;
  R = gap.Pos + 1;
  leaf.Pos = R;
  return 0;
}

int16_t TBmxBTree::SearchForChange(const uint8_t* key) {
  // An inline order has the search within a page of its own.
  if (!Lead.Active || Inline.Kind != TInlineOrder::None) return SearchNode(key);
  Depth = 0;
  R = 0;
  if (Height == 0) return 1;
  int32_t page = 1;
  for (int32_t d = 1; d <= Height; ++d) {
    if (d > 1) CheckChild(page, d);
    if (d > 1 && d < Height)
      GetInnerPage(page, d);
    else
      GetPage(page, d);
    bool found = false;
    const int32_t r = PageIndLead(d, key, found);
    Path[d].Pos = r;
    Depth = d;
    R = r;
    if (found) return 0;
    if (d < Height) page = GetPredPageNo(d, r);
  }
  return 1;
}

bool TBmxBTree::LeafMayHold(const uint8_t* key) {
  // The checks SearchFromPath starts with, before a page is touched.
  if (Height < 1 || Path[1].PageNo != 1) return false;
  const TPathSlot& leaf = Path[Height];
  // A page beyond the tree's pages is no longer in the file (another client
  // of the file cut it off since the path was left): reading it would fail
  // an operation that a search from the root does without it.
  if (!leaf.Site || leaf.PageNo < 1 || leaf.PageNo > PageCount || leaf.Site->GetPageNo() != leaf.PageNo)
    return false;
  const int32_t n = GetItemCount(Height);
  return n >= 1 && !LeadLess(key, GetKeyPtr(Height, 1)) && !LeadLess(GetKeyPtr(Height, n), key);
}

bool TBmxBTree::PathAsLeft() const {
  // Every operation starts by reading the header, which moves OpSerial on
  // by one; anything else that moves the path's windows moves it too.
  return EndedSerial != 0 && OpSerial == EndedSerial + 1 && Storage->IsOpen() &&
         Storage->GetStorage()->GetChangeCount() == EndedChangeCount;
}

int16_t TBmxBTree::SearchFromGap(const uint8_t* key, bool sameOperation) {
  const TGap gap = Gap;
  Gap.Valid = false;
  const bool current = sameOperation ? gap.Serial == OpSerial : gap.Serial == EndedSerial && PathAsLeft();
  if (!gap.Valid || !current || Height < 1 || gap.Height != Height) return -1;
  TPathSlot& leaf = Path[Height];
  if (!leaf.Site || leaf.PageNo != gap.Leaf || leaf.Site->GetPageNo() != gap.Leaf || leaf.Pos != gap.Pos) return -1;
  // The keys on either side of the gap: the leaf's own items, else the
  // nearest separators above it (none at either end of the tree).
  const int32_t n = GetItemCount(Height);
  if (gap.Pos < 0 || gap.Pos > n) return -1;
  const uint8_t* before = nullptr;
  const uint8_t* after = nullptr;
  if (gap.Pos >= 1) {
    before = GetKeyPtr(Height, gap.Pos);
  } else {
    for (int32_t d = Height - 1; d >= 1 && !before; --d)
      if (Path[d].Pos >= 1) before = GetKeyPtr(d, Path[d].Pos);
  }
  if (gap.Pos < n) {
    after = GetKeyPtr(Height, gap.Pos + 1);
  } else {
    for (int32_t d = Height - 1; d >= 1 && !after; --d)
      if (Path[d].Pos < GetItemCount(d)) after = GetKeyPtr(d, Path[d].Pos + 1);
  }
  // A key tied with a neighbour in its values may be tied with keys a
  // search would compare it with elsewhere: that is left to the search,
  // which clears the compare flag where it meets them.
  const bool flag = CompareFlag;
  CompareFlag = true;
  const bool inside = (!before || Less(before, key)) && (!after || Less(key, after));
  const bool tied = !CompareFlag;
  CompareFlag = flag;
  if (!inside || tied) return -1;
  Depth = Height;
  R = gap.Pos;
  return 1;
}

int16_t TBmxBTree::SearchFromPath(const uint8_t* key) {
  if (Height < 1 || Path[1].PageNo != 1) return -1;
  // The path must still be one: each page the child its parent's position
  // names, every window on its page.
  for (int32_t d = 1; d <= Height; ++d) {
    const TPathSlot& slot = Path[d];
    // Pages beyond the tree's pages are gone from the file (see LeafMayHold).
    if (!slot.Site || slot.PageNo < 1 || slot.PageNo > PageCount || slot.Site->GetPageNo() != slot.PageNo) return -1;
    if (d < Height && (slot.Pos < 0 || slot.Pos > GetItemCount(d) || GetPredPageNo(d, slot.Pos) != Path[d + 1].PageNo))
      return -1;
  }
  // The leaf holds the keys between the nearest separators above it. A key
  // outside them is left to a search from the root before any work in the
  // leaf: random keys fail here at one comparison.
  for (int32_t d = Height - 1; d >= 1; --d) {
    if (Path[d].Pos >= 1) {
      if (!Less(GetKeyPtr(d, Path[d].Pos), key)) return -1;
      break;
    }
  }
  for (int32_t d = Height - 1; d >= 1; --d) {
    if (Path[d].Pos < GetItemCount(d)) {
      if (!Less(key, GetKeyPtr(d, Path[d].Pos + 1))) return -1;
      break;
    }
  }
  const int32_t n = GetItemCount(Height);
  bool found = false;
  int32_t r = -1;
  // Keys in order land next to the key before them, which the last insert
  // left just after the leaf position: beyond it at the end of the leaf
  // (ascending), or just before it (descending).
  const int32_t q = Path[Height].Pos + 1;
  if (q >= 1 && q <= n) {
    const uint8_t* previous = GetKeyPtr(Height, q);
    if (Less(previous, key)) {
      if (q == n) r = n;
    } else if (Less(key, previous) && (q == 1 || Less(GetKeyPtr(Height, q - 1), key))) {
      r = q - 1;
    }
  }
  if (r < 0) r = PageInd(Height, key, found);
  Depth = Height;
  R = r;
  Path[Height].Pos = r;
  return found ? 0 : 1;
}

int32_t TBmxBTree::DescendFirst(int32_t pageNo, int32_t depth) {
  for (int32_t d = depth;; ++d) {
    CheckChild(pageNo, d);
    GetPage(pageNo, d);
    Path[d].Pos = 0;
    if (d == Height) return d;
    pageNo = GetPredPageNo(d, 0);
  }
}

int32_t TBmxBTree::DescendLast(int32_t pageNo, int32_t depth) {
  for (int32_t d = depth;; ++d) {
    CheckChild(pageNo, d);
    GetPage(pageNo, d);
    const int32_t n = GetItemCount(d);
    Path[d].Pos = n;
    if (d == Height) return d;
    pageNo = GetPredPageNo(d, n);
  }
}

void TBmxBTree::CopyKeyOut(int32_t slot, int32_t item, void* keyOut) {
  std::memcpy(keyOut, GetKeyPtr(slot, item), size_t(KeyLength));
}

int16_t TBmxBTree::NextUp(int32_t depth, void* keyOut) {
  for (int32_t d = depth; d >= 1; --d) {
    if (Path[d].Pos < GetItemCount(d)) {
      CopyKeyOut(d, Path[d].Pos + 1, keyOut);
      return 0;
    }
  }
  return 1;
}

int16_t TBmxBTree::FindKey(const void* key, void* keyOut) {
  return Guarded(
      [&]() -> int16_t {
        Gap.Valid = false;
        ReadHeader();
        const uint8_t* k = static_cast<const uint8_t*>(key);
        // A probe next to the last key worked on (a unique check before
        // keys inserted in order) is settled in the leaf the path stands on.
        int16_t near = -1;
        if (PathWorthTrying()) {
          near = SearchFromPath(k);
          NotePathTried(near >= 0);
        }
        const int16_t found = near < 0 ? SearchNode(k) : near;
        if (Height == 0) return 1;
        if (found == 0) {
          CopyKeyOut(Depth, R, keyOut);
          return 0;
        }
        // The gap the key would go in, for an insert that follows at once.
        if (Depth == Height) Gap = {true, OpSerial, Height, Path[Height].PageNo, R};
        const TKeyCopy from(key, KeyLength);
        const int16_t result = NextUp(Depth, keyOut);
        // The first key not below the one searched: one below it is a
        // damaged page, from which a walk would never get on.
        if (result == 0 && Beyond(keyOut, from.Data())) Fail(StatusInconsistent);
        return result;
      },
      StatusReadError);
}

int16_t TBmxBTree::FirstKey(void* keyOut) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0) return 2;
        GetPage(1, 1);
        Path[1].Pos = 0;
        const int32_t leaf = Height == 1 ? 1 : DescendFirst(GetPredPageNo(1, 0), 2);
        if (GetItemCount(leaf) == 0) {
          if (leaf != 1) Fail(StatusInconsistent);  // only the root may be empty
          return 1;
        }
        CopyKeyOut(leaf, 1, keyOut);
        SetCursor(1);
        return 0;
      },
      StatusReadError);
}

int16_t TBmxBTree::LastKey(void* keyOut) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0) return 2;
        GetPage(1, 1);
        const int32_t n = GetItemCount(1);
        Path[1].Pos = n;
        const int32_t leaf = Height == 1 ? 1 : DescendLast(GetPredPageNo(1, n), 2);
        const int32_t count = GetItemCount(leaf);
        if (count == 0) {
          if (leaf != 1) Fail(StatusInconsistent);
          return 1;
        }
        CopyKeyOut(leaf, count, keyOut);
        return 0;
      },
      StatusReadError);
}

void TBmxBTree::SetCursor(int32_t pos) {
  TPathSlot& leaf = Path[Height];
  CursorValid = Height > 0 && leaf.Site && leaf.Site->GetPageNo() == leaf.PageNo;
  CursorLeaf = leaf.PageNo;
  CursorPos = pos;
  CursorHeight = Height;
  CursorChangeCount = Storage->GetStorage()->GetChangeCount();
}

bool TBmxBTree::StepCursor(const uint8_t* key, void* keyOut) {
  if (!CursorValid) return false;
  CursorValid = false;
  if (Height != CursorHeight || Storage->GetStorage()->GetChangeCount() != CursorChangeCount) return false;
  TPathSlot& leaf = Path[Height];
  if (!leaf.Site || leaf.PageNo != CursorLeaf || leaf.Site->GetPageNo() != CursorLeaf) return false;
  // The last item of a leaf is followed by a key of a page above: that and
  // a key of the caller's own are left to a search.
  if (CursorPos < 1 || CursorPos >= GetItemCount(Height)) return false;
  const uint8_t* here = GetKeyPtr(Height, CursorPos);
  if (std::memcmp(here, key, size_t(KeyLength)) != 0) return false;
  // The comparison a search ends with when it meets the key.
  if (Less(here, key)) return false;
  CopyKeyOut(Height, CursorPos + 1, keyOut);
  SetCursor(CursorPos + 1);
  return true;
}

bool TBmxBTree::Beyond(const void* from, const void* to) {
  // Keeps the comparison's flag: it tells an insertion about equal keys.
  const bool flag = CompareFlag;
  const bool beyond = Less(static_cast<const uint8_t*>(from), static_cast<const uint8_t*>(to));
  CompareFlag = flag;
  return beyond;
}

int16_t TBmxBTree::NextKey(const void* key, void* keyOut) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        const TKeyCopy from(key, KeyLength);
        const auto step = [&]() -> int16_t {
          if (StepCursor(static_cast<const uint8_t*>(key), keyOut)) return 0;
          if (SearchNode(static_cast<const uint8_t*>(key)) != 0) return 1;
          if (Depth < Height) {
            const int32_t leaf = DescendFirst(GetPredPageNo(Depth, R), Depth + 1);
            if (GetItemCount(leaf) == 0) Fail(StatusInconsistent);
            CopyKeyOut(leaf, 1, keyOut);
            SetCursor(1);
            return 0;
          }
          const int16_t result = NextUp(Depth, keyOut);
          if (result == 0 && Path[Height].Pos < GetItemCount(Height)) SetCursor(Path[Height].Pos + 1);
          return result;
        };
        const int16_t result = step();
        // A step that does not move past its key would let a walk over keys
        // out of order (a damaged page) go round for ever.
        if (result == 0 && !Beyond(from.Data(), keyOut)) Fail(StatusInconsistent);
        return result;
      },
      StatusReadError);
}

int16_t TBmxBTree::WalkKeys(const void* key, bool after, const std::function<bool(const uint8_t*)>& visit) {
  const bool flag = CompareFlag;
  const int16_t result = Guarded(
      [&]() -> int16_t {
        ReadHeader();
        const uint8_t* from = static_cast<const uint8_t*>(key);
        if (Height == 0) return 0;
        // The key emitted last: on the stack for the usual key sizes, a walk
        // being short more often than not (a join partner's first keys).
        std::array<uint8_t, 256> small{};
        std::vector<uint8_t> large;
        if (std::size_t(KeyLength) > small.size()) large.resize(std::size_t(KeyLength));
        uint8_t* const previous = large.empty() ? small.data() : large.data();
        bool first = true;
        // Emits the item, checking that the keys rise; false to stop.
        const auto emit = [&](int32_t slot, int32_t item) {
          const uint8_t* k = GetKeyPtr(slot, item);
          if (!first && !Less(previous, k)) Fail(StatusInconsistent);
          // The first key lies past the start (or on it): one before it is a
          // damaged page, from which walk after walk would start again.
          if (first && (after ? !Beyond(from, k) : Beyond(k, from))) Fail(StatusInconsistent);
          first = false;
          std::memcpy(previous, k, std::size_t(KeyLength));
          return visit(k);
        };
        // A walk from a key inside the leaf the last operation ended in (the
        // next outer row of a join on keys that rise or repeat) starts
        // there, as a lookup does, and leaves the path a descent leaves.
        // Only while nothing ran and nothing changed since that operation,
        // and only for a key between the leaf's first and last items: a key
        // elsewhere (outer keys in no order) costs the leaf's two ends, not
        // the whole path's checks, before the descent; after a few such
        // keys in a row the leaf is looked at only now and then (see
        // PathWorthTrying).
        const auto inLastLeaf = [&] {
          if (!PathAsLeft() || Path[1].PageNo != 1) return false;
          const TPathSlot& leaf = Path[Height];
          if (!leaf.Site || leaf.PageNo < 1 || leaf.Site->GetPageNo() != leaf.PageNo) return false;
          const int32_t n = GetItemCount(Height);
          return n >= 1 && !Less(GetKeyPtr(Height, n), from) && !Less(from, GetKeyPtr(Height, 1));
        };
        int16_t near = -1;
        if (PathWorthTrying()) {
          near = inLastLeaf() ? SearchFromPath(from) : int16_t(-1);
          NotePathTried(near >= 0);
        }
        // The walk stands after item `pos` of the page in slot `d`: at an
        // inner page that is the item whose right child comes next.
        int32_t d, pos;
        if ((near < 0 ? SearchNode(from) : near) == 0) {
          d = Depth;
          pos = R;
          if (!after && !emit(d, pos)) return 0;
        } else {
          // Not found: the leaf's last item not above the key.
          d = Height;
          pos = R;
        }
        while (true) {
          if (d < Height) {
            // Down the right child of the item just passed to its first leaf.
            Path[d].Pos = pos;
            d = DescendFirst(GetPredPageNo(d, pos), d + 1);
            pos = 0;
            if (GetItemCount(d) == 0) Fail(StatusInconsistent);  // only the root may be empty
          }
          const int32_t n = GetItemCount(d);
          while (pos < n) {
            ++pos;
            if (!emit(d, pos)) return 0;
          }
          // The leaf is done: up to the first page with an item left.
          int32_t up = d - 1;
          while (up >= 1 && Path[up].Pos >= GetItemCount(up)) --up;
          if (up < 1) return 0;
          d = up;
          pos = Path[up].Pos + 1;
          if (!emit(d, pos)) return 0;
        }
      },
      StatusReadError);
  CompareFlag = flag;
  return result;
}

int16_t TBmxBTree::CountKeys(const void* low, const void* high, int64_t& count) {
  count = 0;
  const bool flag = CompareFlag;
  const int16_t result = Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0) return 0;
        const uint8_t* to = static_cast<const uint8_t*>(high);
        std::vector<uint8_t> previous(static_cast<std::size_t>(KeyLength), 0);
        bool first = true;
        // The keys must rise, as in WalkKeys; false past `high`.
        const auto rises = [&](const uint8_t* k) {
          if (!first && !Less(previous.data(), k)) Fail(StatusInconsistent);
          first = false;
        };
        const auto one = [&](int32_t slot, int32_t item) {
          const uint8_t* k = GetKeyPtr(slot, item);
          rises(k);
          if (Less(to, k)) return false;
          std::memcpy(previous.data(), k, std::size_t(KeyLength));
          ++count;
          return true;
        };
        int32_t d, pos;
        if (SearchNode(static_cast<const uint8_t*>(low)) == 0) {
          d = Depth;
          pos = R;
          if (!one(d, pos)) return 0;
        } else {
          d = Height;
          pos = R;
        }
        while (true) {
          if (d < Height) {
            Path[d].Pos = pos;
            d = DescendFirst(GetPredPageNo(d, pos), d + 1);
            pos = 0;
            if (GetItemCount(d) == 0) Fail(StatusInconsistent);
          }
          const int32_t n = GetItemCount(d);
          if (n - pos >= 2) {
            const uint8_t* from = GetKeyPtr(d, pos + 1);
            const uint8_t* last = GetKeyPtr(d, n);
            if ((!first && !Less(previous.data(), from)) || !Less(from, last)) Fail(StatusInconsistent);
            if (!Less(to, last)) {
              count += n - pos;
              first = false;
              std::memcpy(previous.data(), last, std::size_t(KeyLength));
              pos = n;
            }
          }
          while (pos < n) {
            ++pos;
            if (!one(d, pos)) return 0;
          }
          int32_t up = d - 1;
          while (up >= 1 && Path[up].Pos >= GetItemCount(up)) --up;
          if (up < 1) return 0;
          d = up;
          pos = Path[up].Pos + 1;
          if (!one(d, pos)) return 0;
        }
      },
      StatusReadError);
  CompareFlag = flag;
  return result;
}

int16_t TBmxBTree::PrevKey(const void* key, void* keyOut) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        const TKeyCopy from(key, KeyLength);
        const auto step = [&]() -> int16_t {
          if (SearchNode(static_cast<const uint8_t*>(key)) != 0) return 1;
          if (Depth < Height) {
            const int32_t leaf = DescendLast(GetPredPageNo(Depth, R - 1), Depth + 1);
            const int32_t count = GetItemCount(leaf);
            if (count == 0) Fail(StatusInconsistent);
            CopyKeyOut(leaf, count, keyOut);
            return 0;
          }
          if (R > 1) {
            CopyKeyOut(Depth, R - 1, keyOut);
            return 0;
          }
          // Going up: at each parent the key before the child taken.
          for (int32_t d = Depth - 1; d >= 1; --d) {
            if (Path[d].Pos >= 1) {
              CopyKeyOut(d, Path[d].Pos, keyOut);
              return 0;
            }
          }
          return 1;
        };
        const int16_t result = step();
        if (result == 0 && !Beyond(keyOut, from.Data())) Fail(StatusInconsistent);
        return result;
      },
      StatusReadError);
}

// --- Free pages -------------------------------------------------------------

int32_t TBmxBTree::ReadNewNextPage() {
  if (TableLevel >= 3 && FirstFree > 0) {
    const int32_t page = FirstFree;
    for (int32_t d = 1; d <= Height; ++d)
      if (Path[d].PageNo == page) Fail(StatusInconsistent);
    GetPage(page, 0);
    // A page on the free list is empty; anything else is a live page the
    // list must not hand out a second time.
    const int32_t next = -GetPredPageNo(0, 0);
    if (uint16_t(Site(0).ReadInt16(ItemCountOffset)) != 0 || next < 0 || next == 1 || next > PageCount ||
        next == page)
      Fail(StatusInconsistent);
    SetNextPage(next);
    return page;
  }
  if (PageCount >= MaxPages()) Fail(StatusPageLimit);
  SetPageCount(PageCount + 1);
  return PageCount;
}

bool TBmxBTree::TempPageAvailable(int32_t needed) {
  int64_t available = int64_t(MaxPages()) - PageCount;
  if (available >= needed) return true;
  if (TableLevel < 3) return false;
  // The list is checked here as ReadNewNextPage will take it, so that a
  // damaged list stops the insert before anything has changed.
  int32_t page = FirstFree;
  for (int32_t i = 0; i < needed && page > 0; ++i) {
    if (page == 1 || page > PageCount) Fail(StatusInconsistent);
    for (int32_t d = 1; d <= Height; ++d)
      if (Path[d].PageNo == page) Fail(StatusInconsistent);
    ++available;
    GetPage(page, 0);
    if (uint16_t(Site(0).ReadInt16(ItemCountOffset)) != 0) Fail(StatusInconsistent);
    page = -GetPredPageNo(0, 0);
    if (page < 0) Fail(StatusInconsistent);
  }
  return available >= needed;
}

void TBmxBTree::FreePage(int32_t pageNo, int32_t slot) {
  SetItemCount(slot, 0);
  // Below level 3 a freed page stays unused until the index is rebuilt.
  if (TableLevel < 3) return;
  SetPredPageNo(slot, 0, -FirstFree);
  SetNextPage(pageNo);
}

// --- Insert -----------------------------------------------------------------

int16_t TBmxBTree::InsertKey(const void* key) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        // The tree's own item: its buffer is kept from insert to insert.
        Pending.Key.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + KeyLength);
        return InsertAfterHeader();
      },
      StatusReadError);
}

int16_t TBmxBTree::InsertKeyCounted(const void* key, int32_t countOffset, int32_t flagOffset, bool& unique) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader(true);
        const int32_t end = TableLevel >= 4 ? PageSize : PageSize - 2;
        const int64_t base = HeaderSize();
        if (countOffset < 0 || flagOffset < 0 || base + countOffset + 4 > end || base + flagOffset + 1 > end)
          Fail(StatusReadError);
        uint8_t* count = HeaderMem + base + countOffset;
        const uint32_t counted = uint32_t(Load32(count));
        unique = HeaderMem[base + flagOffset] != 0;
        CompareFlag = unique;
        Pending.Key.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + KeyLength);
        const int16_t result = InsertAfterHeader();
        if (result == 0) {
          // Page 0 is held by its window for the whole operation: the bytes
          // read above are still where they were.
          Store32(count, int32_t(counted + 1));
          HeaderSite->Modify();
        }
        return result;
      },
      StatusReadError);
}

int16_t TBmxBTree::InsertKeyCountedUnlessTied(const void* probe, const void* key,
                                              const std::function<bool(const uint8_t*)>& tied, int32_t countOffset,
                                              int32_t flagOffset, bool& unique) {
  bool inserting = false;
  const int16_t result = Guarded(
      [&]() -> int16_t {
        Gap.Valid = false;
        ReadHeader(true);
        const int32_t end = TableLevel >= 4 ? PageSize : PageSize - 2;
        const int64_t base = HeaderSize();
        if (countOffset < 0 || flagOffset < 0 || base + countOffset + 4 > end || base + flagOffset + 1 > end)
          Fail(StatusReadError);
        if (Height == 0) return 4;
        // The lookup of FindKey.
        const uint8_t* p = static_cast<const uint8_t*>(probe);
        const int16_t near = SearchFromPath(p);
        const int16_t found = near < 0 ? SearchNode(p) : near;
        if (found == 0 || Depth != Height) return 4;
        Gap = {true, OpSerial, Height, Path[Height].PageNo, R};
        const uint8_t* next = nullptr;
        for (int32_t d = Depth; d >= 1 && !next; --d)
          if (Path[d].Pos < GetItemCount(d)) next = GetKeyPtr(d, Path[d].Pos + 1);
        if (next && Beyond(next, p)) Fail(StatusInconsistent);
        if (next && tied(next)) return 4;
        // The insert of InsertKeyCounted.
        inserting = true;
        uint8_t* count = HeaderMem + base + countOffset;
        const uint32_t counted = uint32_t(Load32(count));
        unique = HeaderMem[base + flagOffset] != 0;
        CompareFlag = unique;
        Pending.Key.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + KeyLength);
        const int16_t inserted = InsertAfterHeader(true);
        if (inserted == 0) {
          Store32(count, int32_t(counted + 1));
          HeaderSite->Modify();
        }
        return inserted;
      },
      StatusReadError);
  return result == 2 && !inserting ? int16_t(4) : result;
}

int16_t TBmxBTree::InsertAfterHeader(bool gapOfThisOperation) {
  TItem& u = Pending;
  u.Child = 0;
  if (Height == 0) {
    SetPageCount(1);
    SetNextPage(0);
    NewPageInSlot(1, 1);
    SetPredPageNo(1, 0, 0);
    SetItemCount(1, 0);
    PutItem(1, 1, u);
    SetItemCount(1, 1);
    SetHeight(1);
    return 0;
  }
  int16_t near = SearchFromGap(u.Key.data(), gapOfThisOperation);
  // Keys that arrive in no order (an index of a column the rows do not
  // follow) fail the last leaf's range at once, and checking it costs a
  // walk over the path and a comparison or two on every insert. Once
  // searches from the root keep landing in other leaves, the check is left
  // out while an inline order is set and the compare flag is already
  // cleared: the tree then compares by a total order of its own, so a
  // search from the root ends at the same place as the check would, and
  // no comparison can change the flag. An insert landing in the leaf of
  // the one before brings the check back.
  const bool skipPath = InsertsElsewhere >= 2 && Inline.Kind != TInlineOrder::None && !CompareFlag;
  if (near < 0 && !skipPath) near = SearchFromPath(u.Key.data());
  if (near >= 0) {
    InsertsElsewhere = 0;
  } else {
    const int32_t leafBefore = Path[Height].Site ? Path[Height].PageNo : 0;
    near = SearchNode(u.Key.data());
    if (Path[Height].PageNo == leafBefore)
      InsertsElsewhere = 0;
    else if (InsertsElsewhere < 2)
      ++InsertsElsewhere;
  }
  if (near == 0) return 1;
  // Every page number the splits will need is made sure of before the
  // first page changes: running out half way would cut a page in two
  // and lose the keys of its upper half.
  int32_t needed = 0, d = Height;
  while (d >= 1 && GetItemCount(d) == TwoM) {
    ++needed;
    --d;
  }
  if (d == 0) {
    ++needed;  // the old root moves to a page of its own
    if (Height >= MaxHeight) Fail(StatusInconsistent);
  }
  if (needed > 0 && !TempPageAvailable(needed)) Fail(StatusPageLimit);

  d = Height;
  int32_t r = R;
  for (;;) {
    const int32_t n = GetItemCount(d);
    if (n < TwoM) {
      MoveItems(d, r + 1, d, r + 2, n - r);
      PutItem(d, r + 1, u);
      SetItemCount(d, n + 1);
      return 0;
    }
    const int32_t newPage = ReadNewNextPage();
    NewPageInSlot(newPage, 0);
    TItem v;
    if (r > M) {
      const int32_t rr = r - M;
      v = GetItem(d, M + 1);
      MoveItems(d, M + 2, 0, 1, rr - 1);
      PutItem(0, rr, u);
      MoveItems(d, M + rr + 1, 0, rr + 1, M - rr);
    } else if (r == M) {
      v = u;
      MoveItems(d, M + 1, 0, 1, M);
    } else {
      v = GetItem(d, M);
      MoveItems(d, r + 1, d, r + 2, M - 1 - r);
      PutItem(d, r + 1, u);
      MoveItems(d, M + 1, 0, 1, M);
    }
    SetItemCount(d, M);
    SetItemCount(0, M);
    SetPredPageNo(0, 0, v.Child);
    v.Child = newPage;
    std::swap(u, v);
    if (d == 1) {
      const int32_t oldRoot = ReadNewNextPage();
      NewPageInSlot(oldRoot, 0);
      Site(0).CopyFrom(Site(1), 0, 0, PageSize);
      SetPredPageNo(1, 0, oldRoot);
      PutItem(1, 1, u);
      SetItemCount(1, 1);
      SetHeight(Height + 1);
      return 0;
    }
    --d;
    r = Path[d].Pos;
  }
}

// --- Loading in order ---------------------------------------------------------

int64_t TBmxBTree::MostKeys(int32_t height) const {
  // (2m + 1)^height - 1: every page full.
  int64_t most = 0;
  for (int32_t h = 0; h < height; ++h) {
    if (most > (std::numeric_limits<int64_t>::max() - TwoM) / (TwoM + 1)) return std::numeric_limits<int64_t>::max();
    most = most * (TwoM + 1) + TwoM;
  }
  return most;
}

int32_t TBmxBTree::LoadSubtree(const uint8_t* keys, int64_t first, int64_t n, int32_t height, bool root,
                               const std::function<void()>& pageMade, int32_t pageStep, int64_t& made) {
  const auto putChild = [this](uint8_t* at, int32_t child) {
    if (PointerSize == 4)
      Store32(at, child);
    else
      Store16(at, child);
  };
  // The children first, so that page numbers are taken in the order the
  // pages are made and a file written part way grows without holes.
  std::vector<int32_t> pages;
  int64_t children = 0, share = 0, larger = 0;
  if (height > 1) {
    // As few children as hold the keys, but at least m + 1 below the root
    // (2 at the root), the keys shared evenly among them: each child then
    // gets enough keys for pages of m items at every level below it.
    const int64_t below = MostKeys(height - 1);
    children = below == std::numeric_limits<int64_t>::max() ? 2 : (n + 1 + below) / (below + 1);
    children = std::max<int64_t>(children, root ? 2 : M + 1);
    if (children - 1 > TwoM || children - 1 > n) Fail(StatusInconsistent);
    const int64_t inChildren = n - (children - 1);
    share = inChildren / children;
    larger = inChildren % children;
    pages.reserve(size_t(children));
    int64_t at = first;
    for (int64_t c = 0; c < children; ++c) {
      const int64_t size = share + (c < larger ? 1 : 0);
      pages.push_back(LoadSubtree(keys, at, size, height - 1, false, pageMade, pageStep, made));
      at += size + 1;
    }
  } else if (n > TwoM || (!root && n < M)) {
    Fail(StatusInconsistent);
  }
  int32_t pageNo = 1;
  if (!root) {
    if (PageCount >= MaxPages()) Fail(StatusPageLimit);
    SetPageCount(PageCount + 1);
    pageNo = PageCount;
  }
  NewPageInSlot(pageNo, 0);
  uint8_t* p = Mem(0);
  if (height == 1) {
    putChild(p, 0);
    for (int64_t i = 0; i < n; ++i) {
      uint8_t* item = p + ItemOffset(int32_t(i) + 1);
      putChild(item, 0);
      std::memcpy(item + PointerSize, keys + (first + i) * KeyLength, size_t(KeyLength));
    }
    Store16(p + ItemCountOffset, int32_t(n));
  } else {
    putChild(p, pages[0]);
    int64_t at = first;
    for (int64_t c = 1; c < children; ++c) {
      at += share + (c - 1 < larger ? 1 : 0);
      uint8_t* item = p + ItemOffset(int32_t(c));
      putChild(item, pages[size_t(c)]);
      std::memcpy(item + PointerSize, keys + at * KeyLength, size_t(KeyLength));
      ++at;
    }
    Store16(p + ItemCountOffset, int32_t(children - 1));
  }
  Touched(0);
  if (pageMade && ++made % std::max(pageStep, 1) == 0) pageMade();
  return pageNo;
}

int16_t TBmxBTree::LoadSorted(const uint8_t* keys, int64_t count, const std::function<void()>& pageMade,
                              int32_t pageStep) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (count < 0 || (count > 0 && !keys)) return 1;
        // An emptied tree keeps a root of no items.
        if (Height > 1) return 1;
        if (Height == 1) {
          GetPage(1, 1);
          if (GetItemCount(1) != 0) return 1;
        }
        for (int64_t i = 1; i < count; ++i)
          if (!Less(keys + (i - 1) * KeyLength, keys + i * KeyLength)) return 1;
        if (count == 0) return 0;
        int32_t height = 1;
        while (MostKeys(height) < count) ++height;
        if (height > MaxHeight) Fail(StatusPageLimit);
        UnloadPath();
        // The pages of an emptied tree are no longer reachable: the tree is
        // laid anew from page 1, as after Clear.
        SetNextPage(0);
        SetPageCount(1);
        SetHeight(height);
        try {
          int64_t made = 0;
          LoadSubtree(keys, 0, count, height, true, pageMade, pageStep, made);
        } catch (...) {
          UnloadPath();
          SetHeight(0);
          SetPageCount(0);
          SetNextPage(0);
          throw;
        }
        UnloadPath();
        return 0;
      },
      StatusWriteError);
}

// --- Delete -----------------------------------------------------------------

int16_t TBmxBTree::DeleteKey(const void* key) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        return DeleteAfterHeader(static_cast<const uint8_t*>(key));
      },
      StatusReadError);
}

int16_t TBmxBTree::DeleteAfterHeader(const uint8_t* key) {
  if (Height == 0) return 1;
  // A delete mostly follows the search that found its key: its record's
  // lookup by value, which stopped just before it, or a search that ended
  // in its leaf.
  int16_t near = SearchAfterGap(key);
  if (near < 0 && PathWorthTrying()) {
    if (LeafMayHold(key)) near = SearchFromPath(key);
    NotePathTried(near >= 0);
  }
  const int16_t found = near < 0 ? SearchForChange(key) : near;
  if (found != 0) return found;
  DeleteAt(Depth, R);
  return 0;
}

int16_t TBmxBTree::DeleteAndReplaceKey(const void* key, const void* oldKey, const void* newKey,
                                       int16_t& deleted) {
  deleted = 2;
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        deleted = DeleteAfterHeader(static_cast<const uint8_t*>(key));
        // The path stands on the leaf the delete left: the old key is
        // searched from there when that leaf may hold it, which the first
        // and last keys of the leaf tell at one or two comparisons.
        const auto* old = static_cast<const uint8_t*>(oldKey);
        bool fromPath = false;
        if (PathWorthTrying()) {
          fromPath = LeafMayHold(old);
          NotePathTried(fromPath);
        }
        return ReplaceAfterHeader(old, static_cast<const uint8_t*>(newKey), fromPath);
      },
      StatusReadError);
}

void TBmxBTree::DeleteAt(int32_t h, int32_t r) {
  // The neighbour pages the rebalancing below takes items from or merges
  // with, read before anything changes: a page that cannot be read fails
  // the delete with the tree as it was, not halfway through. As the loop
  // below goes up: a page left below m borrows from its neighbour, or
  // merges with it and takes an item from its parent.
  const auto readNeighbours = [this](int32_t depth) {
    int32_t count = GetItemCount(depth) - 1;
    while (depth > 1 && count < M) {
      const int32_t p = depth - 1;
      const int32_t c = Path[p].Pos;
      const int32_t parentCount = GetItemCount(p);
      if (parentCount == 0 || c > parentCount) Fail(StatusInconsistent);
      const int32_t neighbour = GetPredPageNo(p, c == 0 ? 1 : c - 1);
      CheckChild(neighbour, depth);
      if (neighbour == Path[depth].PageNo) Fail(StatusInconsistent);
      GetPage(neighbour, 0);
      if (count + GetItemCount(0) >= TwoM) return;
      depth = p;
      count = parentCount - 1;
    }
  };
  if (h < Height) {
    // An inner key gives way to its successor, the first key of the subtree
    // right of it, which leaves its leaf instead. The path keeps the child
    // taken at every level, so the underflow below finds its neighbours
    // through the pages actually visited, not through a search for a key
    // that is no longer where it was.
    const int32_t leaf = DescendFirst(GetPredPageNo(h, r), h + 1);
    if (GetItemCount(leaf) == 0) Fail(StatusInconsistent);
    readNeighbours(leaf);
    TItem successor = GetItem(leaf, 1);
    PutKey(h, r, successor.Key);
    h = leaf;
    r = 1;
  } else {
    readNeighbours(h);
  }
  RemoveItem(h, r);

  while (h > 1 && GetItemCount(h) < M) {
    const int32_t p = h - 1;
    const int32_t c = Path[p].Pos;
    const int32_t parentCount = GetItemCount(p);
    if (parentCount == 0 || c > parentCount) Fail(StatusInconsistent);
    int32_t neighbour, separator;
    bool pageIsLeft;
    if (c == 0) {
      neighbour = GetPredPageNo(p, 1);
      separator = 1;
      pageIsLeft = true;
    } else {
      neighbour = GetPredPageNo(p, c - 1);
      separator = c;
      pageIsLeft = false;
    }
    CheckChild(neighbour, h);
    if (neighbour == Path[h].PageNo) Fail(StatusInconsistent);
    GetPage(neighbour, 0);
    const int32_t pageCount = GetItemCount(h);
    const int32_t neighbourCount = GetItemCount(0);
    const int32_t left = pageIsLeft ? h : 0;
    const int32_t right = pageIsLeft ? 0 : h;
    if (pageCount + neighbourCount < TwoM) {
      const int32_t leftCount = GetItemCount(left);
      const int32_t rightCount = GetItemCount(right);
      TItem down = GetItem(p, separator);
      down.Child = GetPredPageNo(right, 0);
      PutItem(left, leftCount + 1, down);
      MoveItems(right, 1, left, leftCount + 2, rightCount);
      SetItemCount(left, leftCount + rightCount + 1);
      FreePage(Path[right].PageNo, right);
      RemoveItem(p, separator);
      h = p;
      continue;
    }
    const int32_t count = GetItemCount(h);
    TItem down = GetItem(p, separator);
    if (pageIsLeft) {
      down.Child = GetPredPageNo(0, 0);
      PutItem(h, count + 1, down);
      SetItemCount(h, count + 1);
      TItem up = GetItem(0, 1);
      PutKey(p, separator, up.Key);
      SetPredPageNo(0, 0, up.Child);
      RemoveItem(0, 1);
    } else {
      down.Child = GetPredPageNo(h, 0);
      MoveItems(h, 1, h, 2, count);
      PutItem(h, 1, down);
      SetItemCount(h, count + 1);
      TItem up = GetItem(0, neighbourCount);
      PutKey(p, separator, up.Key);
      SetPredPageNo(h, 0, up.Child);
      SetItemCount(0, neighbourCount - 1);
    }
    break;
  }

  if (Height > 1 && GetItemCount(1) == 0) {
    // The root lost its last item: its only child becomes the root.
    const int32_t child = GetPredPageNo(1, 0);
    CheckChild(child, 2);
    GetPage(child, 0);
    Site(1).CopyFrom(Site(0), 0, 0, PageSize);
    FreePage(child, 0);
    SetHeight(Height - 1);
  }
}

int16_t TBmxBTree::ReplaceKey(const void* oldKey, const void* newKey, bool fromPath) {
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        return ReplaceAfterHeader(static_cast<const uint8_t*>(oldKey), static_cast<const uint8_t*>(newKey), fromPath);
      },
      StatusReadError);
}

int16_t TBmxBTree::ReplaceAfterHeader(const uint8_t* old, const uint8_t* k, bool fromPath) {
  if (Height == 0) return 1;
  // Records renumbered in turn (the last ones moving into deleted
  // numbers) have their keys next to each other in an index in their
  // order: the path mostly stands on the leaf already.
  const int16_t near = fromPath ? SearchFromPath(old) : int16_t(-1);
  const int16_t found = near < 0 ? SearchForChange(old) : near;
  if (found != 0) return found;
  // A key of an inner page has its neighbours in the leaves below it:
  // rare enough to be left to a delete and an insert.
  if (Depth < Height) return 3;
  const int32_t n = GetItemCount(Height);
  const int32_t r = R;
  // The neighbours in order: in the leaf, else the nearest separator on
  // the path above (as NextKey and PrevKey find them).
  const uint8_t* before = nullptr;
  const uint8_t* after = nullptr;
  if (r > 1) {
    before = GetKeyPtr(Height, r - 1);
  } else {
    for (int32_t d = Height - 1; d >= 1 && !before; --d)
      if (Path[d].Pos >= 1) before = GetKeyPtr(d, Path[d].Pos);
  }
  if (r < n) {
    after = GetKeyPtr(Height, r + 1);
  } else {
    for (int32_t d = Height - 1; d >= 1 && !after; --d)
      if (Path[d].Pos < GetItemCount(d)) after = GetKeyPtr(d, Path[d].Pos + 1);
  }
  if ((before && !LeadLess(before, k)) || (after && !LeadLess(k, after))) return 3;
  std::memcpy(Mem(Height) + ItemOffset(r) + PointerSize, k, size_t(KeyLength));
  Touched(Height);
  return 0;
}

// --- Runs of keys -------------------------------------------------------------

int32_t TBmxBTree::LeafFind(int32_t from, int32_t n, const uint8_t* key, bool& found) {
  found = false;
  if (from < 1 || from > n || n > TwoM) return 0;
  const uint8_t* keys = Mem(Height) + ItemOffset(1) + PointerSize;
  const auto keyOf = [&](int32_t item) { return keys + std::ptrdiff_t(item - 1) * ItemSize; };
  if (Less(keyOf(n), key)) return 0;
  // Keys of a run mostly lie a few items apart: steps that double from
  // `from` on, then a halving between the last two. Item n is not below the
  // key, so both end.
  int32_t lo = from, hi = from;
  for (int32_t step = 1; Less(keyOf(hi), key); step *= 2) {
    lo = hi + 1;
    hi = std::min(n, hi + step);
  }
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (Less(keyOf(mid), key))
      lo = mid + 1;
    else
      hi = mid;
  }
  found = !Less(key, keyOf(lo));
  return lo;
}

void TBmxBTree::RemoveLeafItems(int32_t slot, int32_t n, const std::vector<int32_t>& items) {
  if (items.empty()) return;
  if (n > TwoM || items.front() < 1 || items.back() > n) Fail(StatusInconsistent);
  for (std::size_t i = 1; i < items.size(); ++i)
    if (items[i] <= items[i - 1]) Fail(StatusInconsistent);
  // Marked before the bytes change, so that nothing can fail after.
  Touched(slot);
  uint8_t* page = Mem(slot);
  // Removing items one at a time, from the first on, leaves each slot past
  // the new count holding what was then the last item: the page's last
  // item of now, whether it goes or stays.
  std::vector<uint8_t> lastItem(page + ItemOffset(n), page + ItemOffset(n) + ItemSize);
  int32_t to = items.front();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int32_t from = items[i] + 1;
    const int32_t end = i + 1 < items.size() ? items[i + 1] : n + 1;
    if (end > from)
      std::memmove(page + ItemOffset(to), page + ItemOffset(from), std::size_t(end - from) * std::size_t(ItemSize));
    to += end - from;
  }
  for (int32_t item = to; item <= n; ++item)
    std::memcpy(page + ItemOffset(item), lastItem.data(), std::size_t(ItemSize));
  Store16(page + ItemCountOffset, to - 1);
}

void TBmxBTree::LeafBounds(const uint8_t*& low, const uint8_t*& high) {
  low = nullptr;
  high = nullptr;
  for (int32_t d = Height - 1; d >= 1 && !low; --d)
    if (Path[d].Pos >= 1) low = GetKeyPtr(d, Path[d].Pos);
  for (int32_t d = Height - 1; d >= 1 && !high; --d)
    if (Path[d].Pos < GetItemCount(d)) high = GetKeyPtr(d, Path[d].Pos + 1);
}

int16_t TBmxBTree::DeleteKeys(const uint8_t* keys, int64_t count, int64_t& done, int64_t& deleted) {
  done = 0;
  deleted = 0;
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        const auto keyOf = [&](int64_t i) { return keys + i * KeyLength; };
        std::vector<int32_t> items;
        while (done < count) {
          // DeleteKey answers 1 for every key of a tree without pages.
          if (Height == 0) {
            done = count;
            return 0;
          }
          const uint8_t* key = keyOf(done);
          const int16_t near = SearchFromPath(key);
          const int16_t found = near < 0 ? SearchNode(key) : near;
          if (found != 0) {
            ++done;
            continue;
          }
          const int32_t leaf = Height;
          // The fewest items a leaf keeps without borrowing or merging.
          const int32_t keep = leaf > 1 ? M : 0;
          const int32_t n = GetItemCount(leaf);
          if (Depth < Height || n - 1 < keep) {
            DeleteAt(Depth, R);
            ++done;
            ++deleted;
            continue;
          }
          // The keys after it that lie in this leaf, up to the one that
          // would take the leaf below m (left to DeleteAt).
          items.assign(1, R);
          int64_t next = done + 1;
          while (next < count && n - int32_t(items.size()) > keep && items.back() < n) {
            const uint8_t* k = keyOf(next);
            // A key out of order is searched from the root.
            if (!Less(keyOf(next - 1), k)) break;
            bool hit = false;
            const int32_t at = LeafFind(items.back() + 1, n, k, hit);
            if (at == 0) break;  // beyond the leaf
            // Between two keys of the leaf: not in the tree.
            if (hit) items.push_back(at);
            ++next;
          }
          RemoveLeafItems(leaf, n, items);
          Path[leaf].Pos = items.back() - int32_t(items.size() - 1);
          deleted += int64_t(items.size());
          done = next;
        }
        return 0;
      },
      StatusReadError);
}

int16_t TBmxBTree::ReplaceKeys(const uint8_t* oldKeys, const uint8_t* newKeys, int64_t count, bool moveInLeaf,
                               bool innerInPlace, int64_t& done, uint8_t* moved) {
  done = 0;
  return Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0) return count > 0 ? 1 : 0;
        const auto oldOf = [&](int64_t i) { return oldKeys + i * KeyLength; };
        const auto newOf = [&](int64_t i) { return newKeys + i * KeyLength; };
        while (done < count) {
          const uint8_t* old = oldOf(done);
          const int16_t near = SearchFromPath(old);
          const int16_t found = near < 0 ? SearchNode(old) : near;
          if (found != 0) return found;
          if (Depth < Height) {
            if (!innerInPlace) return 3;
            // Its neighbours are the last key of the subtree left of it and
            // the first key of the one right of it.
            const int32_t d = Depth, r = R;
            const uint8_t* k = newOf(done);
            const int32_t leftLeaf = DescendLast(GetPredPageNo(d, r - 1), d + 1);
            const int32_t leftCount = GetItemCount(leftLeaf);
            if (leftCount == 0) Fail(StatusInconsistent);
            const TKeyCopy before(GetKeyPtr(leftLeaf, leftCount), KeyLength);
            Path[d].Pos = r;
            const int32_t rightLeaf = DescendFirst(GetPredPageNo(d, r), d + 1);
            if (GetItemCount(rightLeaf) == 0) Fail(StatusInconsistent);
            if (!Less(before.Data(), k) || !Less(k, GetKeyPtr(rightLeaf, 1))) return 3;
            Touched(d);
            std::memcpy(Mem(d) + ItemOffset(r) + PointerSize, k, std::size_t(KeyLength));
            if (moved) moved[done] = 1;
            ++done;
            continue;
          }
          const int32_t leaf = Height;
          const int32_t n = GetItemCount(leaf);
          const uint8_t* low;
          const uint8_t* high;
          LeafBounds(low, high);
          uint8_t* page = Mem(leaf);
          const auto keyOf = [&](int32_t item) { return page + ItemOffset(item) + PointerSize; };
          int32_t q = R;
          for (;;) {
            const uint8_t* k = newOf(done);
            // In place, as ReplaceKey does, where the new key sorts between
            // the keys around the old one.
            const uint8_t* before = q > 1 ? keyOf(q - 1) : low;
            const uint8_t* after = q < n ? keyOf(q + 1) : high;
            int32_t from = q + 1;
            if ((!before || Less(before, k)) && (!after || Less(k, after))) {
              Touched(leaf);
              std::memcpy(page + ItemOffset(q) + PointerSize, k, std::size_t(KeyLength));
              if (moved) moved[done] = 0;
            } else {
              // Elsewhere in the leaf: where DeleteKey and InsertKey would
              // put it, with no page but this one changing.
              if (!moveInLeaf || (leaf > 1 && n - 1 < M) || (low && !Less(low, k)) || (high && !Less(k, high)))
                return 3;
              bool hit = false;
              const int32_t at = LeafFind(1, n, k, hit);
              if (hit) return 3;
              // Before item `at` (after the last item for 0).
              const int32_t to = at == 0 ? n : (at > q ? at - 1 : at);
              Touched(leaf);
              const auto bytes = [&](int32_t items) { return std::size_t(items) * std::size_t(ItemSize); };
              if (to < q)
                std::memmove(page + ItemOffset(to + 1), page + ItemOffset(to), bytes(q - to));
              else if (to > q)
                std::memmove(page + ItemOffset(q), page + ItemOffset(q + 1), bytes(to - q));
              uint8_t* item = page + ItemOffset(to);
              if (PointerSize == 4)
                Store32(item, 0);
              else
                Store16(item, 0);
              std::memcpy(item + PointerSize, k, std::size_t(KeyLength));
              if (moved) moved[done] = 1;
              from = std::min(q, to);
            }
            Path[leaf].Pos = q;
            ++done;
            if (done >= count) return 0;
            // The next old key in this leaf, found by a step along it; one
            // out of order or beyond the leaf is searched from the root.
            const uint8_t* nextOld = oldOf(done);
            if (!Less(oldOf(done - 1), nextOld)) break;
            bool hit = false;
            const int32_t at = LeafFind(from, n, nextOld, hit);
            if (at == 0) break;
            if (!hit) return 1;  // between two keys of the leaf
            q = at;
          }
        }
        return 0;
      },
      StatusReadError);
}

// --- Walks ------------------------------------------------------------------

bool TBmxBTree::Walk(int32_t depth, std::vector<bool>& seen, const std::function<bool(const uint8_t*)>& visit) {
  const int32_t n = GetItemCount(depth);
  for (int32_t i = 0; i <= n; ++i) {
    if (depth < Height) {
      const int32_t child = GetPredPageNo(depth, i);
      CheckChild(child, depth + 1);
      // A page reached twice is shared by two parents or part of a loop.
      if (seen[size_t(child)]) Fail(StatusInconsistent);
      seen[size_t(child)] = true;
      GetPage(child, depth + 1);
      if (!Walk(depth + 1, seen, visit)) return false;
      // The child's walk used the deeper slots only; this page is still here.
    }
    if (i < n && !visit(GetKeyPtr(depth, i + 1))) return false;
  }
  return true;
}

void TBmxBTree::Check(int32_t& keyCount, int32_t& orderErrors) {
  keyCount = 0;
  orderErrors = 0;
  Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0) return 0;
        std::vector<bool> seen(size_t(PageCount) + 1, false);
        seen[1] = true;
        GetPage(1, 1);
        std::vector<uint8_t> previous(static_cast<size_t>(KeyLength));
        Walk(1, seen, [&](const uint8_t* key) {
          if (keyCount > 0 && !Less(previous.data(), key)) ++orderErrors;
          std::memcpy(previous.data(), key, size_t(KeyLength));
          ++keyCount;
          return true;
        });
        return 0;
      },
      StatusReadError);
}

int32_t TBmxBTree::GetKeySequenceNo(const void* key) {
  int32_t result = 0;
  Guarded(
      [&]() -> int16_t {
        ReadHeader();
        if (Height == 0 || PageCount == 0) return 0;
        const uint8_t* k = static_cast<const uint8_t*>(key);
        if (PageCount > kExactSequencePages) {
          GetPage(1, 1);
          bool found = false;
          const int32_t r = PageInd(1, k, found);
          const int32_t n = GetItemCount(1);
          if (n == 0) return 0;
          const double estimate = double(PageCount) * 1.5 * M * r / n;
          result = int32_t(std::min<double>(std::llround(estimate), 2147483646.0)) + 1;
          return 0;
        }
        // Counted: the keys below the given one, in order.
        std::vector<bool> seen(size_t(PageCount) + 1, false);
        seen[1] = true;
        GetPage(1, 1);
        int32_t before = 0;
        Walk(1, seen, [&](const uint8_t* stored) {
          if (!Less(stored, k)) return false;
          ++before;
          return true;
        });
        result = before + 1;
        return 0;
      },
      StatusReadError);
  return result;
}

// --- Whole-file operations --------------------------------------------------

void TBmxBTree::Clear() {
  Guarded(
      [&]() -> int16_t {
        RequireOpen();
        UnloadPath();
        SetHeight(0);
        SetPageCount(0);
        SetNextPage(0);
        return 0;
      },
      StatusWriteError);
}

void TBmxBTree::Flush() {
  if (!GetIsOpen() || Storage->GetReadOnly()) return;
  try {
    Storage->Flush();
    if (Status == 0) {
      const int32_t pages = GetPageCount();
      // Only ever a cut: a page count larger than the file (damage written
      // by another process) must not grow it. No window may hold a page
      // beyond the cut.
      if (pages >= 0 && pages < MaxPages() && Storage->GetPageCount() > pages + 1) {
        UnloadPath();
        Storage->SetPageCount(pages + 1);
        Storage->Flush();
      }
    }
  } catch (const EBmxPageManager&) {
    Status = StatusWriteError;
  }
}

void TBmxBTree::Undo() {
  if (!GetIsOpen()) return;
  try {
    UnloadPath();
    Storage->Undo();
  } catch (const EBmxPageManager&) {
    Status = StatusReadError;
  }
}

void TBmxBTree::Update() {
  if (!GetIsOpen()) return;
  try {
    UnloadPath();
    Storage->Invalidate();
  } catch (const EBmxPageManager&) {
    Status = StatusReadError;
  }
}

void TBmxBTree::UpdateDir() {
  if (!GetIsOpen()) return;
  try {
    UnloadPath();
    HeaderSite->UnloadPage();
    Storage->UpdateDir();
    HeaderSite->LoadPage(0);
  } catch (const EBmxPageManager&) {
    Status = StatusReadError;
  }
}

void TBmxBTree::ReadUserData(int32_t offset, void* buffer, int32_t count) {
  const int32_t end = TableLevel >= 4 ? PageSize : PageSize - 2;
  if (!GetIsOpen() || offset < 0 || count < 0 || int64_t(HeaderSize()) + offset + count > end) {
    Status = StatusReadError;
    return;
  }
  // Nothing to copy (an expression of no characters): the buffer may be none.
  if (count == 0) return;
  try {
    HeaderSite->CopyTo(HeaderSize() + offset, buffer, 0, count);
  } catch (const EBmxPageManager&) {
    Status = StatusReadError;
  }
}

void TBmxBTree::WriteUserData(int32_t offset, const void* buffer, int32_t count) {
  const int32_t end = TableLevel >= 4 ? PageSize : PageSize - 2;
  if (!GetIsOpen() || offset < 0 || count < 0 || int64_t(HeaderSize()) + offset + count > end) {
    Status = StatusWriteError;
    return;
  }
  try {
    HeaderSite->CopyFrom(buffer, 0, HeaderSize() + offset, count);
  } catch (const EBmxPageManager&) {
    Status = StatusWriteError;
  }
}

}  // namespace brenmox
