#include "valdrin/storage/vldbtreebulkload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

constexpr size_t kReferenceSize = 6;
// A page's entry count is 16 bits wide, and an insert needs one more.
constexpr size_t kMaxEntriesPerPage = 0xFFFE;

size_t PagesFor(size_t Entries, size_t Capacity) { return (Entries + Capacity - 1) / Capacity; }

// A value of a fixed part as an unsigned number in the part's order (the
// order CompareFixedPart gives, nulls aside); false for the kinds with no
// such number (floats, whose NaN ties with every value).
bool OrderedValue(uint8_t Kind, int32_t DataSize, const uint8_t* Value, uint64_t& Out) {
  using keyref_detail::LoadValue;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (Kind) {
    case bftSignedInt8:
      if (DataSize < 1) return false;
      Out = static_cast<uint64_t>(int64_t{LoadValue<int8_t>(Value)}) ^ kSign;
      return true;
    case bftUnsignedInt8:
      if (DataSize < 1) return false;
      Out = Value[0];
      return true;
    case bftSignedInt16:
      if (DataSize < 2) return false;
      Out = static_cast<uint64_t>(int64_t{LoadValue<int16_t>(Value)}) ^ kSign;
      return true;
    case bftUnsignedInt16:
      if (DataSize < 2) return false;
      Out = LoadValue<uint16_t>(Value);
      return true;
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      if (DataSize < 4) return false;
      Out = static_cast<uint64_t>(int64_t{LoadValue<int32_t>(Value)}) ^ kSign;
      return true;
    case bftUnsignedInt32:
      if (DataSize < 4) return false;
      Out = LoadValue<uint32_t>(Value);
      return true;
    case bftSignedInt64:
      if (DataSize < 8) return false;
      Out = static_cast<uint64_t>(LoadValue<int64_t>(Value)) ^ kSign;
      return true;
    case bftDateTime: {
      if (DataSize < 8) return false;
      const uint32_t high = static_cast<uint32_t>(LoadValue<int32_t>(Value)) ^ 0x80000000u;
      const uint32_t low = static_cast<uint32_t>(LoadValue<int32_t>(Value + 4)) ^ 0x80000000u;
      Out = (uint64_t{high} << 32) | low;
      return true;
    }
    case bftLogical:
      if (DataSize < 2) return false;
      Out = LoadValue<uint16_t>(Value) != 0 ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// One entry of a key of one such part, sorted without going back to the
// entries: null flag and value, then the record identifier.
struct TNumberEntry {
  uint64_t Value;
  int32_t PageNo;
  uint16_t ItemNo;
  bool NotNull;
  uint32_t Index;
};

// Writes Count entries, made by Source(i, Out) for i in [0, Count), into
// Pages new pages of one level chained left to right, each holding an
// equal share; appends each page's first key and number, as an entry of
// the level above, to Upper.
template <typename TSource>
void WriteLevel(const TVldBTreePage& View, int32_t Session, bool Leaf, size_t Count, size_t Pages, size_t KeySize,
                const TSource& Source, std::vector<uint8_t>& Upper, std::vector<int32_t>& Added) {
  TVldBTreePagePtr previous;
  size_t next = 0;
  for (size_t p = 0; p < Pages; ++p) {
    const size_t share = Count / Pages + (p < Count % Pages ? 1 : 0);
    TVldBTreePagePtr page = View.AddIndexPage(Session);
    Added.push_back(page->GetPageNo());
    page->SetIsLeaf(Leaf);
    page->SetHasKeys(true);
    page->SetKeyPrefixSize(static_cast<int32_t>(KeySize));
    page->SetLeftPageNo(previous ? previous->GetPageNo() : -1);
    page->SetEntryCount(static_cast<int32_t>(share));
    // Checks that the last entry fits the buffer before anything is written.
    page->GetPKey(static_cast<int32_t>(share) - 1);
    const size_t size = static_cast<size_t>(page->GetEntrySize());
    uint8_t* at = page->GetPKey(0);
    for (size_t i = 0; i < share; ++i, at += size) Source(next + i, at);
    const uint8_t* first = page->GetPKey(0);
    Upper.insert(Upper.end(), first, first + KeySize);
    uint8_t child[4];
    StoreInt32LE(child, page->GetPageNo());
    Upper.insert(Upper.end(), child, child + 4);
    page->MarkModified();
    if (previous) {
      previous->SetRightPageNo(page->GetPageNo());
      previous->MarkModified();
    }
    previous = std::move(page);
    next += share;
  }
}

}  // namespace

TVldBTreeBulkLoader::TVldBTreeBulkLoader(const TVldBTreePage& View, TVldRecordKeyRef& KeyRef, int32_t Session,
                                         size_t FullKeyMemoryLimit)
    : FullKeyMemoryLimit(FullKeyMemoryLimit),
      View(View),
      KeyRef(KeyRef),
      Session(Session),
      KeySize(static_cast<size_t>(std::max(KeyRef.ShortKeySize, 0))),
      EntrySize(KeySize + kReferenceSize),
      Cut(std::any_of(KeyRef.Parts.begin(), KeyRef.Parts.end(),
                      [](const TVldBTreeKeyPart& Part) { return Part.ShortTail > 0; })),
      KeepFullKeys(Cut),
      FullKeySize(static_cast<size_t>(std::max(KeyRef.FullKeySize, 0))) {}

void TVldBTreeBulkLoader::Add(const TVldPageItemID& RecordID, const void* RecordBuffer) {
  const size_t at = Entries.size();
  Entries.resize(at + EntrySize);
  uint8_t* entry = Entries.data() + at;
  KeyRef.MakeShortKeyFromRecordBuffer(RecordBuffer, entry);
  StoreInt32LE(entry + KeySize, RecordID.PageNo);
  StoreUInt16LE(entry + KeySize + 4, RecordID.ItemNo);
  if (KeepFullKeys) {
    if ((Count + 1) * FullKeySize > FullKeyMemoryLimit) {
      KeepFullKeys = false;
      std::vector<uint8_t>().swap(FullKeys);
    } else {
      FullKeys.resize((Count + 1) * FullKeySize);
      KeyRef.MakeFullKeyFromRecordBuffer(RecordBuffer, FullKeys.data() + Count * FullKeySize);
    }
  }
  ++Count;
}

bool TVldBTreeBulkLoader::Less(size_t A, size_t B) {
  const uint8_t* a = KeyOf(A);
  const uint8_t* b = KeyOf(B);
  int c = KeyRef.CompareShortKeys(a, b, false, Session, nullptr, nullptr);
  if (c == 0 && Cut) {
    // The insert path settles a tie of cut keys on the full keys.
    c = KeepFullKeys ? KeyRef.CompareFullKeys(FullKeys.data() + A * FullKeySize, FullKeys.data() + B * FullKeySize)
                     : KeyRef.CompareShortKeys(a, b, true, Session, ReferenceOf(A), ReferenceOf(B));
  }
  if (c == 0) c = TVldBTreeKeyRef::CompareReferences(ReferenceOf(A), ReferenceOf(B), kReferenceSize);
  return c < 0;
}

void TVldBTreeBulkLoader::Reserve(size_t Records) {
  // A wrong guess costs room or a regrowth, never an entry.
  const size_t bound = std::min(Records, kMaxReservedEntryBytes / std::max(EntrySize, size_t{1}));
  Entries.reserve(bound * EntrySize);
  if (KeepFullKeys && FullKeySize > 0 && bound <= FullKeyMemoryLimit / FullKeySize) FullKeys.reserve(bound * FullKeySize);
}

void TVldBTreeBulkLoader::Build(int32_t RootPageNo) {
  // The entries in key order: the sorted numbers where the key is one
  // number, else a sorted list of their places.
  std::vector<size_t> order;
  TVldFixedKeyPlan plan;
  const bool fixed = !Cut && KeyRef.GetFixedKeyPlan(plan);
  std::vector<TNumberEntry> numbers;
  if (fixed && plan.Count == 1 && Count <= UINT32_MAX) {
    // Most temporary indexes are over one integer or date column: such
    // keys sort as numbers held beside their identifiers.
    const TVldFixedKeyPlan::TPart& part = plan.Parts[0];
    numbers.resize(Count);
    for (size_t i = 0; i < Count; ++i) {
      const uint8_t* key = KeyOf(i) + part.Offset;
      TNumberEntry& number = numbers[i];
      number.NotNull = key[0] == 0;
      number.Value = 0;
      if (number.NotNull && !OrderedValue(part.Kind, part.DataSize, key + 1, number.Value)) {
        std::vector<TNumberEntry>().swap(numbers);
        break;
      }
      number.PageNo = LoadInt32LE(ReferenceOf(i));
      number.ItemNo = LoadUInt16LE(ReferenceOf(i) + 4);
      number.Index = static_cast<uint32_t>(i);
    }
  }
  if (!numbers.empty()) {
    const bool descending = plan.Parts[0].Descending;
    auto less = [descending](const TNumberEntry& A, const TNumberEntry& B) {
      if (A.NotNull != B.NotNull || A.Value != B.Value) {
        const bool below = A.NotNull != B.NotNull ? B.NotNull : A.Value < B.Value;
        return descending ? !below : below;
      }
      if (A.PageNo != B.PageNo) return A.PageNo < B.PageNo;
      return A.ItemNo < B.ItemNo;
    };
    if (!std::is_sorted(numbers.begin(), numbers.end(), less)) std::sort(numbers.begin(), numbers.end(), less);
  } else if (fixed) {
    order.resize(Count);
    std::iota(order.begin(), order.end(), size_t{0});
    // Merge sorts here: a key that orders inconsistently (a NaN ties with
    // everything) gives some order, never a read outside the array.
    auto less = [&](size_t A, size_t B) {
      const int c = CompareByFixedKeyPlan(plan, KeyOf(A), KeyOf(B));
      if (c != 0) return c < 0;
      return TVldBTreeKeyRef::CompareReferences(ReferenceOf(A), ReferenceOf(B), kReferenceSize) < 0;
    };
    // A table filled in key order, as materialised ordered results are,
    // needs no sort.
    if (!std::is_sorted(order.begin(), order.end(), less)) std::stable_sort(order.begin(), order.end(), less);
  } else {
    order.resize(Count);
    std::iota(order.begin(), order.end(), size_t{0});
    auto less = [this](size_t A, size_t B) { return Less(A, B); };
    if (!std::is_sorted(order.begin(), order.end(), less)) std::stable_sort(order.begin(), order.end(), less);
  }
  // Sorted numbers name their entries themselves.
  auto leafEntry = [&](size_t I, uint8_t* Out) {
    std::memcpy(Out, KeyOf(numbers.empty() ? order[I] : numbers[I].Index), EntrySize);
  };

  TVldBTreePinnedPage root(View, Session, RootPageNo);
  if (!root->GetIsRoot() || !root->GetIsLeaf() || root->GetEntryCount() != 0) RaiseDamagedIndexPage(RootPageNo);
  if (Count == 0) return;
  const size_t room = static_cast<size_t>(std::max(root->GetPageDataSize() - root->GetEntriesOffset(), 0));
  const size_t leafCapacity = std::min(room / EntrySize, kMaxEntriesPerPage);
  const size_t innerSize = KeySize + TVldBTreePage::kChildReferenceSize;
  const size_t innerCapacity = std::min(room / innerSize, kMaxEntriesPerPage);
  // The root was checked to hold two entries of either kind when fetched.
  if (leafCapacity < 2 || innerCapacity < 2) RaiseDamagedIndexPage(RootPageNo);

  if (Count <= leafCapacity) {
    root->SetEntryCount(static_cast<int32_t>(Count));
    uint8_t* at = root->GetPKey(0);
    root->GetPKey(static_cast<int32_t>(Count) - 1);
    for (size_t i = 0; i < Count; ++i, at += EntrySize) leafEntry(i, at);
    root->MarkModified();
    return;
  }

  // The pages of each level below the root, leaves first.
  std::vector<size_t> levels{PagesFor(Count, leafCapacity)};
  while (levels.back() > innerCapacity) levels.push_back(PagesFor(levels.back(), innerCapacity));
  TVldPageManager& manager = View.GetManager();
  const size_t total = std::accumulate(levels.begin(), levels.end(), size_t{0});
  manager.ReservePages(Session, manager.GetReservedPageCount(Session) + static_cast<int32_t>(total));

  std::vector<int32_t> added;
  added.reserve(total);
  try {
    std::vector<uint8_t> upper, lower;
    WriteLevel(View, Session, true, Count, levels[0], KeySize, leafEntry, upper, added);
    for (size_t level = 1; level < levels.size(); ++level) {
      lower.swap(upper);
      upper.clear();
      const size_t n = lower.size() / innerSize;
      auto innerEntry = [&](size_t I, uint8_t* Out) { std::memcpy(Out, lower.data() + I * innerSize, innerSize); };
      WriteLevel(View, Session, false, n, levels[level], KeySize, innerEntry, upper, added);
    }
    const size_t n = upper.size() / innerSize;
    root->SetIsLeaf(false);
    root->SetEntryCount(static_cast<int32_t>(n));
    root->GetPKey(static_cast<int32_t>(n) - 1);
    std::memcpy(root->GetPKey(0), upper.data(), upper.size());
    root->MarkModified();
  } catch (...) {
    for (const int32_t pageNo : added) View.RemoveIndexPage(Session, pageNo);
    root->InitAsRoot();
    root->MarkModified();
    throw;
  }
}

}  // namespace valdrin
