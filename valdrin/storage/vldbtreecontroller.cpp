#include "valdrin/storage/vldbtreecontroller.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {

namespace {

[[noreturn]] void RaiseIntegrity(int32_t Code, int32_t PageNo, int32_t EntryNo) {
  throw EVldException(Code, "Index integrity error. PageNo=%d EntryNo=%d", {int64_t{PageNo}, int64_t{EntryNo}});
}

[[noreturn]] void RaiseTooDeep(int32_t PageNo) {
  throw EVldException(err::IndexKeyPathTooLong, "Index key path is too long. PageNo=%d", {int64_t{PageNo}});
}

// The child view of a descent without a path, one level deeper than its
// parent's, so that damaged links cannot make the descent endless.
TVldBTreePinnedPage GetChild(const TVldBTreePage& Parent, int32_t Session, int32_t PageNo) {
  if (Parent.Depth >= vldbtree::TVldKeyPath::kMaxLevels) RaiseTooDeep(PageNo);
  return TVldBTreePinnedPage(Parent, Session, PageNo, Parent.Depth + 1);
}

// The entry count of a page that must have entries: an inner page without
// any cannot be descended and is damaged.
int32_t CheckedInnerCount(const TVldBTreePage& Page) {
  const int32_t n = Page.GetEntryCount();
  if (n <= 0) RaiseDamagedIndexPage(Page.GetPageNo());
  return n;
}

// A binary search of the entries from Start to Count - 1 by Compare(i),
// the wanted key against entry i's; Tie(i) settles equal keys when Ties.
// On a key: kppOnKey and its entry (the first or last of equal ones when
// SearchType asks); else kppBeforeKey and the place the key would go.
template <class TCompare, class TTie>
int32_t SearchEntries(const TVldBTreePage::TEntries& Entries, int32_t Start, int32_t Count,
                      TVldKeySearchType SearchType, bool Ties, TCompare Compare, TTie Tie,
                      TVldKeyPathPosition& Where) {
  int32_t low = Start, high = Count - 1, mid = 0;
  int c = 1;
  while (low <= high) {
    mid = low + (high - low) / 2;
    // Each probe depends on the one before: the entries of both possible
    // next probes are asked for while this one is compared.
    __builtin_prefetch(Entries.Key(low + (mid - 1 - low) / 2));
    __builtin_prefetch(Entries.Key(mid + 1 + (high - mid - 1) / 2));
    c = Compare(mid);
    if (c == 0 && Ties) c = Tie(mid);
    if (c < 0) {
      high = mid - 1;
    } else if (c > 0) {
      low = mid + 1;
    } else {
      break;
    }
  }
  if (c == 0 && low <= high) {
    Where = kppOnKey;
    if (SearchType == kstFirst) {
      while (mid - 1 >= Start && Compare(mid - 1) == 0) --mid;
    } else if (SearchType == kstLast) {
      while (mid + 1 < Count && Compare(mid + 1) == 0) ++mid;
    }
    return mid;
  }
  Where = kppBeforeKey;
  return low;
}

// The first of Count entries from Low on that Before(i) does not pass,
// with one comparison per halving and no branch on its result (Count at
// least 1). Prefetch(Low, Half, Count) may ask for what the next halvings
// read.
template <class TBefore, class TPrefetch>
int32_t HalvingBound(int32_t Low, int32_t Count, TBefore Before, TPrefetch Prefetch) {
  while (Count > 1) {
    const int32_t half = Count / 2;
    Prefetch(Low, half, Count);
    Low = Before(Low + half - 1) ? Low + half : Low;
    Count -= half;
  }
  return Low + (Before(Low) ? 1 : 0);
}

std::vector<uint8_t> CopyKey(const TVldBTreePage& Page, int32_t i) {
  const uint8_t* key = Page.GetPKey(i);
  return std::vector<uint8_t>(key, key + Page.GetKeyPrefixSize());
}

// The entries of a page keyed by one ascending integer part of type T at
// Offset, searched for a key that is not null: a null entry sorts first.
template <class T>
struct TDirectKeys {
  const uint8_t* Base;  // the part's null byte in entry 0
  ptrdiff_t Stride;
  int32_t Count;
  T Wanted;

  bool Before(ptrdiff_t i) const {
    const uint8_t* v = Base + i * Stride;
    // Both read without a branch; a null entry's value bytes are ignored.
    return (v[0] != 0) | (keyref_detail::LoadValue<T>(v + 1) < Wanted);
  }
  bool Equal(int32_t i) const {
    const uint8_t* v = Base + i * Stride;
    return v[0] == 0 && keyref_detail::LoadValue<T>(v + 1) == Wanted;
  }
  // The first entry from Start whose key is not below Wanted (Count when
  // none is).
  int32_t LowerBound(int32_t Start) const {
    ptrdiff_t low = Start, count = ptrdiff_t{Count} - Start;
    if (count <= 0) return Start;
    // A mask rather than a branch: the outcome of each halving is a coin
    // toss.
    const auto halve = [&] {
      const ptrdiff_t half = count >> 1;
      low += half & -static_cast<ptrdiff_t>(Before(low + half - 1));
      count -= half;
    };
    // Each halving depends on the one before: while the candidates of the
    // next lie on other cache lines, both are asked for during this one.
    while (count > 1 && count * Stride > 128) {
      const ptrdiff_t half = count >> 1;
      __builtin_prefetch(Base + (low + (half >> 1)) * Stride);
      __builtin_prefetch(Base + (low + half + ((count - half) >> 1)) * Stride);
      halve();
    }
    while (count > 1) halve();
    return static_cast<int32_t>(low + static_cast<ptrdiff_t>(Before(low)));
  }
};

template <class T>
bool DescendEqual(TVldBTreePage& Top, int32_t Session, vldbtree::TVldKeyPath& Path, const uint8_t* Key,
                  int32_t Offset, TVldBTreeFoundReference* Reference) {
  const T wanted = keyref_detail::LoadValue<T>(Key + Offset + 1);
  // The page a level is searched on and its parent stay pinned; the
  // grandparent's slot takes the child. Raw slots: a descent that ends on
  // the page it began with builds none.
  struct TSlots {
    alignas(TVldBTreePinnedPage) unsigned char Storage[2][sizeof(TVldBTreePinnedPage)];
    bool Used[2] = {false, false};
    TVldBTreePinnedPage* At(int Slot) { return std::launder(reinterpret_cast<TVldBTreePinnedPage*>(Storage[Slot])); }
    void Release(int Slot) {
      if (!Used[Slot]) return;
      Used[Slot] = false;
      At(Slot)->~TVldBTreePinnedPage();
    }
    TVldBTreePage& Pin(int Slot, const TVldBTreePage& From, int32_t Session, int32_t PageNo) {
      Release(Slot);
      new (Storage[Slot]) TVldBTreePinnedPage(From, Session, PageNo);
      Used[Slot] = true;
      return **At(Slot);
    }
    ~TSlots() {
      Release(0);
      Release(1);
    }
  } pinned;
  int slot = 0;
  int32_t added = 0;
  const auto fail = [&] {
    for (; added > 0; --added) Path.DeleteLastItem();
    return false;
  };
  for (TVldBTreePage* page = &Top;;) {
    const TVldBTreePage::TEntries entries = page->GetEntries();
    const TDirectKeys<T> keys{entries.First + Offset, entries.Size, entries.Count, wanted};
    const int32_t n = entries.Count;
    // An empty page holds no key, as the general search answers for it.
    if (n == 0) return fail();
    if (page->GetIsLeaf()) {
      const int32_t position = keys.LowerBound(0);
      if (position >= n || !keys.Equal(position)) return fail();
      Path.AddItem(page->GetPageNo(), position, n);
      if (Reference) {
        if (Reference->Bytes && entries.ReferenceSize == Reference->Size) {
          std::memcpy(Reference->Bytes, entries.Reference(position), static_cast<size_t>(Reference->Size));
          Reference->Copied = true;
        }
        if (Reference->CheckNeighbour && position + 1 < n) {
          Reference->NeighbourDiffers = !keys.Equal(position + 1);
          Reference->NeighbourChecked = true;
        }
      }
      return true;
    }
    // Entry 0's key is never used when descending.
    const int32_t first = keys.LowerBound(1);
    if (first < n && keys.Equal(first)) {
      if (page->GetNodeController().FindByConditionInChildren(Session, true, Path, scEqual, Key, Reference)) return true;
      return fail();
    }
    Path.AddItem(page->GetPageNo(), first - 1, n);
    ++added;
    const int32_t child = LoadInt32LE(entries.Reference(first - 1));
    slot ^= 1;
    page = &pinned.Pin(slot, *page, Session, child);
  }
}

}  // namespace

// --- TVldBTreePageController --------------------------------------------------------

TVldBTreeKeyRef& TVldBTreePageController::GetKeyRef() const { return Page->GetKeyRef(); }
uint8_t* TVldBTreePageController::GetPKey(int32_t i) const { return Page->GetPKey(i); }
uint8_t* TVldBTreePageController::GetPReference(int32_t i) const { return Page->GetPReference(i); }

bool TVldBTreePageController::CanAddEntry() const {
  return static_cast<int64_t>(Page->GetEntryCount() + 1) * Page->GetEntrySize() + Page->GetEntriesOffset() <=
         Page->GetPageDataSize();
}

bool TVldBTreePageController::IsOverflow() const {
  return static_cast<int64_t>(Page->GetEntryCount()) * Page->GetEntrySize() + Page->GetEntriesOffset() >
         Page->GetPageDataSize();
}

bool TVldBTreePageController::CanUnderflow() const {
  return static_cast<int64_t>(Page->GetEntryCount()) * Page->GetEntrySize() <
         (Page->GetPageDataSize() - Page->GetEntriesOffset()) / 2;
}

bool TVldBTreePageController::CanMergeWithPage(const TVldBTreePage& Other) const {
  // An empty page always merges: nothing has to fit, and an empty inner
  // page left in the tree could not be descended.
  if (Page->GetEntryCount() == 0) return true;
  return static_cast<int64_t>(Page->GetEntryCount() + Other.GetEntryCount()) * Page->GetEntrySize() +
             Page->GetEntriesOffset() <
         Other.GetPageDataSize();
}

int TVldBTreePageController::CompareKeys(bool Resolve, int32_t Session, int32_t i, const uint8_t* Key) {
  const TVldBTreeKeyRef& keyRef = GetKeyRef();
  if (keyRef.SearchPlan && keyRef.SearchPlanFixed) return CompareByFixedKeyPlan(*keyRef.SearchPlan, Key, GetPKey(i));
  // Only record identifiers can settle ties; a child number of an inner
  // page or a page index's slot is no record.
  const uint8_t* record = Page->GetIsLeaf() && Page->GetReferenceSize() == 6 ? GetPReference(i) : nullptr;
  return GetKeyRef().CompareShortKeys(Key, GetPKey(i), Resolve, Session, nullptr, record);
}

int TVldBTreePageController::CompareReferences(const uint8_t* Reference, int32_t i) const {
  return TVldBTreeKeyRef::CompareReferences(Reference, GetPReference(i), Page->GetReferenceSize());
}

int32_t TVldBTreePageController::GetKeyPosition(bool Resolve, int32_t Session, const uint8_t* Key,
                                                const uint8_t* Reference, int32_t Start, TVldKeyPathPosition& Where,
                                                TVldKeySearchType SearchType) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) {
    Where = kppEOF;
    return 0;
  }
  // The page stays pinned and unchanged during the search: its layout is
  // read and checked once, and entries are addressed directly.
  const TVldBTreePage::TEntries entries = Page->GetEntries();
  TVldBTreeKeyRef& keyRef = GetKeyRef();
  // Only record identifiers can settle ties; a child number of an inner
  // page or a page index's slot is no record.
  const bool records = Page->GetIsLeaf() && entries.ReferenceSize == 6;
  // A leaf settles a tie of keys by the references alone, read in place.
  const bool leafTies = Reference && this == static_cast<TVldBTreePageController*>(&Page->GetLeafController());
  if (Start < 0) Start = 0;
  // Equal keys with a reference to place go by the references: a leaf's
  // read in place, an inner page's through its children.
  const auto tie = [&](int32_t i) {
    return leafTies ? TVldBTreeKeyRef::CompareReferences(Reference, entries.Reference(i), entries.ReferenceSize)
                    : CompareEntries(Resolve, Session, i, Reference, Key);
  };
  const auto search = [&](auto compare) {
    return SearchEntries(entries, Start, n, SearchType, Reference != nullptr, compare, tie, Where);
  };
  // A descent asks for the plan once, not on every page it reads.
  TVldFixedKeyPlan own;
  const bool fixed = keyRef.SearchPlan ? keyRef.SearchPlanFixed : keyRef.GetFixedKeyPlan(own);
  const TVldFixedKeyPlan& plan = keyRef.SearchPlan ? *keyRef.SearchPlan : own;
  if (!fixed) {
    return search([&](int32_t i) {
      return keyRef.CompareShortKeys(Key, entries.Key(i), Resolve, Session, nullptr,
                                     records ? entries.Reference(i) : nullptr);
    });
  }
  // The most common keys, one ascending integer, page number or date, are
  // compared inline; the order is the plan's own (a null sorts first).
  if (plan.Count == 1 && !plan.Parts[0].Descending) {
    const TVldFixedKeyPlan::TPart part = plan.Parts[0];
    const uint8_t* const base = entries.First + part.Offset;
    const uint8_t* const key = Key + part.Offset;
    const ptrdiff_t stride = entries.Size;
    if (part.Kind == TVldFixedKeyPlan::kPageNumber) {
      const int32_t wanted = LoadInt32LE(key);
      return search([&](int32_t i) {
        const int32_t v = LoadInt32LE(base + i * stride);
        return static_cast<int>(wanted > v) - static_cast<int>(wanted < v);
      });
    }
    const auto ordered = [&](auto type) {
      using T = decltype(type);
      const bool wantedNull = key[0] != 0;
      const T wanted = keyref_detail::LoadValue<T>(key + 1);
      if (!Reference && SearchType != kstAny) {
        // The first or last entry of a key is a bound of its run of equal
        // entries, found without a branch on each comparison: the place
        // halves as the entries before it do (a null sorts first).
        const auto before = [&](int32_t i, bool OrEqual) {
          const uint8_t* v = base + i * stride;
          const bool null = v[0] != 0;
          if (wantedNull) return OrEqual && null;
          if (null) return true;
          const T value = keyref_detail::LoadValue<T>(v + 1);
          return OrEqual ? value <= wanted : value < wanted;
        };
        const bool last = SearchType == kstLast;
        if (n - Start <= 0) {
          Where = kppBeforeKey;
          return Start;
        }
        const int32_t low = HalvingBound(
            Start, n - Start, [&](int32_t i) { return before(i, last); },
            [&](int32_t Low, int32_t Half, int32_t Count) {
              __builtin_prefetch(base + (Low + Half / 2) * stride);
              __builtin_prefetch(base + (Low + Half + (Count - Half) / 2) * stride);
            });
        // low: the first entry after (kstLast) or not before (kstFirst) the key.
        const int32_t candidate = last ? low - 1 : low;
        if (candidate >= Start && candidate < n && !before(candidate, false) && before(candidate, true)) {
          Where = kppOnKey;
          return candidate;
        }
        Where = kppBeforeKey;
        return low;
      }
      const auto order = [&](int32_t i) {
        const uint8_t* v = base + i * stride;
        const bool null = v[0] != 0;
        if (wantedNull || null) return wantedNull == null ? 0 : (wantedNull ? -1 : 1);
        const T value = keyref_detail::LoadValue<T>(v + 1);
        return static_cast<int>(wanted > value) - static_cast<int>(wanted < value);
      };
      if (Reference && SearchType == kstAny && n > Start) {
        // An insert or delete of one entry: a leaf orders its entries by
        // key and reference, so the first entry not before both is the
        // place, found with one comparison per halving. An inner page
        // settles a tie of keys by reading a child, so it takes this way
        // only when no entry has the key, the one case where the place is
        // the first entry above the key whichever way it is searched.
        const auto before = [&](int32_t i) {
          int c = order(i);
          if (c == 0 && leafTies)
            c = TVldBTreeKeyRef::CompareReferences(Reference, entries.Reference(i), entries.ReferenceSize);
          return c > 0;
        };
        // No prefetch: a page a row is written to is in the cache anyway,
        // and the halvings are short.
        const int32_t low = HalvingBound(Start, n - Start, before, [](int32_t, int32_t, int32_t) {});
        const bool tie = low < n && order(low) == 0;
        if (!tie) {
          Where = kppBeforeKey;
          return low;
        }
        if (leafTies) {
          if (TVldBTreeKeyRef::CompareReferences(Reference, entries.Reference(low), entries.ReferenceSize) == 0) {
            Where = kppOnKey;
          } else {
            Where = kppBeforeKey;
          }
          return low;
        }
      }
      return search([&, wantedNull, wanted](int32_t i) {
        const uint8_t* v = base + i * stride;
        const bool null = v[0] != 0;
        if (wantedNull || null) return wantedNull == null ? 0 : (wantedNull ? -1 : 1);
        const T value = keyref_detail::LoadValue<T>(v + 1);
        return static_cast<int>(wanted > value) - static_cast<int>(wanted < value);
      });
    };
    switch (static_cast<TVldBaseFieldType>(part.Kind)) {
      case bftSignedInt32:
      case bftDate:
      case bftTime:
        if (part.DataSize >= 4) return ordered(int32_t{});
        break;
      case bftSignedInt64:
        if (part.DataSize >= 8) return ordered(int64_t{});
        break;
      default:
        break;
    }
  }
  return search([&](int32_t i) { return CompareByFixedKeyPlan(plan, Key, entries.Key(i)); });
}

namespace {

// The width of the one ascending integer or date part the keys order by,
// for a Key that is not null: 4 or 8, else 0 (the general search answers).
int32_t DirectPartWidth(const TVldBTreeKeyRef& KeyRef, const uint8_t* Key, int32_t& Offset) {
  TVldFixedKeyPlan own;
  const bool fixed = KeyRef.SearchPlan ? KeyRef.SearchPlanFixed : KeyRef.GetFixedKeyPlan(own);
  const TVldFixedKeyPlan& plan = KeyRef.SearchPlan ? *KeyRef.SearchPlan : own;
  if (!fixed || plan.Count != 1 || plan.Parts[0].Descending || plan.Parts[0].Kind == TVldFixedKeyPlan::kPageNumber)
    return 0;
  const TVldFixedKeyPlan::TPart part = plan.Parts[0];
  if (Key[part.Offset] != 0) return 0;
  Offset = part.Offset;
  switch (static_cast<TVldBaseFieldType>(part.Kind)) {
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      return part.DataSize >= 4 ? 4 : 0;
    case bftSignedInt64:
      return part.DataSize >= 8 ? 8 : 0;
    default:
      return 0;
  }
}

template <class T>
bool FindOnLeaf(const TVldBTreePage& Leaf, const uint8_t* Key, int32_t Offset, int32_t& Position, bool& Equal) {
  const TVldBTreePage::TEntries entries = Leaf.GetEntries();
  const TDirectKeys<T> keys{entries.First + Offset, entries.Size, entries.Count,
                            keyref_detail::LoadValue<T>(Key + Offset + 1)};
  const int32_t n = entries.Count;
  // A first entry below the key and a last one not below it: every entry
  // of the leaves before lies below the key, so the first one not below it
  // is on this leaf.
  if (n < 2 || !keys.Before(0) || keys.Before(n - 1)) return false;
  Position = keys.LowerBound(1);
  Equal = keys.Equal(Position);
  return true;
}

}  // namespace

bool TVldBTreePageController::FindFirstEqualDirect(int32_t Session, vldbtree::TVldKeyPath& Path, const uint8_t* Key,
                                                   TVldBTreeFoundReference* Reference, bool& Taken) {
  Taken = false;
  int32_t offset = 0;
  switch (DirectPartWidth(GetKeyRef(), Key, offset)) {
    case 4:
      Taken = true;
      return DescendEqual<int32_t>(*Page, Session, Path, Key, offset, Reference);
    case 8:
      Taken = true;
      return DescendEqual<int64_t>(*Page, Session, Path, Key, offset, Reference);
    default:
      return false;
  }
}

bool TVldBTreePageController::FindFirstEqualOnLeaf(const uint8_t* Key, int32_t& Position, bool& Equal) const {
  if (!Page->GetIsLeaf()) return false;
  int32_t offset = 0;
  switch (DirectPartWidth(GetKeyRef(), Key, offset)) {
    case 4:
      return FindOnLeaf<int32_t>(*Page, Key, offset, Position, Equal);
    case 8:
      return FindOnLeaf<int64_t>(*Page, Key, offset, Position, Equal);
    default:
      return false;
  }
}

void TVldBTreePageController::EnlargePageBuffer() {
  const int32_t needed = Page->GetPageSize() + Page->GetEntrySize();
  if (Page->GetDataCapacity() + Page->GetPage()->GetPageHeaderSize() < needed) Page->EnlargePageBuffer(needed);
}

void TVldBTreePageController::InsertEntry(const uint8_t* Key, const uint8_t* Reference, int32_t Position) {
  const int32_t n = Page->GetEntryCount();
  if (Position < 0 || Position > n || n >= 0xFFFF) RaiseDamagedIndexPage(Page->GetPageNo());
  if (!CanAddEntry()) EnlargePageBuffer();
  const int32_t size = Page->GetEntrySize();
  // Checks that the new last entry fits before anything moves; Position
  // lies within it.
  uint8_t* const end = Page->GetPKey(n);
  uint8_t* at = end - static_cast<ptrdiff_t>(n - Position) * size;
  if (Position < n) std::memmove(at + size, at, static_cast<size_t>(n - Position) * static_cast<size_t>(size));
  // The parts not given are zeros.
  const int32_t keySize = Page->GetKeyPrefixSize();
  const int32_t referenceSize = Page->GetReferenceSize();
  if (Key) vldbtree::CopyShort(at, Key, static_cast<size_t>(keySize));
  else std::memset(at, 0, static_cast<size_t>(keySize));
  if (Reference) vldbtree::CopyShort(at + keySize, Reference, static_cast<size_t>(referenceSize));
  else std::memset(at + keySize, 0, static_cast<size_t>(referenceSize));
  if (size > keySize + referenceSize)
    std::memset(at + keySize + referenceSize, 0, static_cast<size_t>(size - keySize - referenceSize));
  Page->SetEntryCount(n + 1);
}

void TVldBTreePageController::DeleteEntry(int32_t Position) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) throw EVldException(err::IndexPageEmpty, "Index error: page is empty");
  if (Position < 0 || Position >= n) RaiseDamagedIndexPage(Page->GetPageNo());
  const int32_t size = Page->GetEntrySize();
  uint8_t* at = Page->GetPKey(Position);
  std::memmove(at, at + size, static_cast<size_t>(n - 1 - Position) * static_cast<size_t>(size));
  Page->SetEntryCount(n - 1);
}

void TVldBTreePageController::DeleteEntries(int32_t Position, int32_t Count) {
  const int32_t n = Page->GetEntryCount();
  if (Count <= 0) return;
  if (Position < 0 || Count > n - Position) RaiseDamagedIndexPage(Page->GetPageNo());
  const int32_t size = Page->GetEntrySize();
  uint8_t* at = Page->GetPKey(Position);
  std::memmove(at, at + static_cast<size_t>(Count) * static_cast<size_t>(size),
               static_cast<size_t>(n - Position - Count) * static_cast<size_t>(size));
  Page->SetEntryCount(n - Count);
}

void TVldBTreePageController::ReserveSplitPages(int32_t Session, const vldbtree::TVldKeyPath& Path) {
  // The page splits, and so does every full parent up the path: one new
  // page for each, two for a root.
  int32_t pages = 1;
  if (Page->GetIsRoot()) {
    pages = 2;
  } else {
    for (int32_t level = std::min(Path.GetCurrentLevel(), Path.GetCount()) - 1; level >= 0; --level) {
      TVldBTreePinnedPage parent(*Page, Session, Path.GetItem(level).PageNo);
      // A leaf on the path is damage the split itself will report.
      if (parent->GetIsLeaf() || parent->GetNodeController().CanAddEntry()) break;
      if (parent->GetIsRoot()) {
        pages += 2;
        break;
      }
      ++pages;
    }
  }
  TVldPageManager& manager = Page->GetManager();
  manager.ReservePages(Session, manager.GetReservedPageCount(Session) + pages);
}

void TVldBTreePageController::Split(int32_t Session, vldbtree::TVldKeyPath& Path) {
  if (!Page->CanHoldTwoEntries() || Page->GetEntryCount() < 3) RaiseDamagedIndexPage(Page->GetPageNo());
  if (Page->GetIsRoot()) {
    RootSplit(Session, Path);
  } else {
    NonRootSplit(Session, Path);
  }
}

void TVldBTreePageController::RootSplit(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t n = Page->GetEntryCount();
  const int32_t k = n / 2;
  TVldBTreePagePtr left = Page->AddIndexPage(Session);
  TVldBTreePagePtr right = Page->AddIndexPage(Session);
  left->CopyFrom(*Page, 0, k);
  right->CopyFrom(*Page, k, n - k);
  left->SetIsRoot(false);
  right->SetIsRoot(false);
  left->SetRightPageNo(right->GetPageNo());
  right->SetLeftPageNo(left->GetPageNo());
  left->MarkModified();
  right->MarkModified();
  Page->SetIsLeaf(false);
  Page->SetEntryCount(0);
  Page->MarkModified();
  const std::vector<uint8_t> rightKey = CopyKey(*right, 0);
  Page->InsertNodeEntry(Session, nullptr, Path, left->GetPageNo());
  Page->InsertNodeEntry(Session, rightKey.data(), Path, right->GetPageNo());
}

void TVldBTreePageController::NonRootSplit(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t n = Page->GetEntryCount();
  const int32_t k = n / 2;
  TVldBTreePagePtr added = Page->AddIndexPage(Session);
  added->CopyFrom(*Page, k, n - k);
  Page->SetEntryCount(k);
  const int32_t oldRight = Page->GetRightPageNo();
  added->SetRightPageNo(oldRight);
  added->SetLeftPageNo(Page->GetPageNo());
  if (oldRight != -1) {
    TVldBTreePinnedPage right(*Page, Session, oldRight);
    right->SetLeftPageNo(added->GetPageNo());
    right->MarkModified();
  }
  Page->SetRightPageNo(added->GetPageNo());
  Page->MarkModified();
  added->MarkModified();
  const std::vector<uint8_t> addedKey = CopyKey(*added, 0);
  const int32_t addedNo = added->GetPageNo();
  added.reset();
  Path.DecLevel();
  const int32_t parentNo = Path.GetCurrentPageNo();
  {
    TVldBTreePinnedPage parent(*Page, Session, parentNo);
    parent->InsertNodeEntry(Session, addedKey.data(), Path, addedNo);
  }
  Path.IncLevel();
}

bool TVldBTreePageController::TryMerge(int32_t Session, vldbtree::TVldKeyPath& Path) {
  if (Page->GetIsRoot()) return false;
  const int32_t left = Page->GetLeftPageNo();
  if (left != -1 && TryMergeWithPage(Session, left, Path)) return true;
  const int32_t right = Page->GetRightPageNo();
  if (right != -1 && TryMergeWithPage(Session, right, Path)) return true;
  return false;
}

bool TVldBTreePageController::TryMergeWithPage(int32_t Session, int32_t PageNo, vldbtree::TVldKeyPath& Path) {
  TVldBTreePinnedPage other(*Page, Session, PageNo);
  // A neighbour of another level or kind would take entries of another
  // size.
  if (other->GetIsLeaf() != Page->GetIsLeaf() || other->GetEntrySize() != Page->GetEntrySize())
    RaiseDamagedIndexPage(PageNo);
  if (!CanMergeWithPage(*other)) return false;
  if (PageNo == Page->GetLeftPageNo()) {
    MergeWithLeftPage(Session, *other, Path);
  } else {
    MergeWithRightPage(Session, *other, Path);
  }
  Page->RemoveIndexPage(Session, Page->GetPageNo());
  return true;
}

void TVldBTreePageController::MergeWithLeftPage(int32_t Session, TVldBTreePage& LeftPage, vldbtree::TVldKeyPath& Path) {
  const int32_t right = Page->GetRightPageNo();
  if (right != -1) {
    TVldBTreePinnedPage neighbour(*Page, Session, right);
    neighbour->SetLeftPageNo(Page->GetLeftPageNo());
    neighbour->MarkModified();
  }
  Path.DecLevel();
  if (!Page->GetIsLeaf() && Page->GetEntryCount() > 0) {
    std::vector<uint8_t> first(static_cast<size_t>(Page->GetKeyPrefixSize()));
    if (Page->GetFirstKey(Session, first.data())) Page->UpdateKey(0, first.data());
  }
  LeftPage.AppendFrom(*Page, 0, Page->GetEntryCount());
  LeftPage.SetRightPageNo(right);
  LeftPage.MarkModified();
  Page->MarkModified();
  {
    TVldBTreePinnedPage parent(*Page, Session, Path.GetCurrentPageNo());
    parent->DeleteNodeEntry(Session, Path, true);
  }
  Path.IncLevel();
}

void TVldBTreePageController::MergeWithRightPage(int32_t Session, TVldBTreePage& RightPage, vldbtree::TVldKeyPath& Path) {
  const int32_t left = Page->GetLeftPageNo();
  if (left != -1) {
    TVldBTreePinnedPage neighbour(*Page, Session, left);
    neighbour->SetRightPageNo(Page->GetRightPageNo());
    neighbour->MarkModified();
  }
  Path.DecLevel();
  if (!RightPage.GetIsLeaf() && RightPage.GetEntryCount() > 0) {
    std::vector<uint8_t> first(static_cast<size_t>(RightPage.GetKeyPrefixSize()));
    if (RightPage.GetFirstKey(Session, first.data())) RightPage.UpdateKey(0, first.data());
  }
  RightPage.InsertFrom(*Page, 0, Page->GetEntryCount());
  RightPage.SetLeftPageNo(left);
  RightPage.MarkModified();
  Page->MarkModified();
  {
    TVldBTreePinnedPage parent(*Page, Session, Path.GetCurrentPageNo());
    parent->DeleteNodeEntry(Session, Path, false);
  }
  Path.IncLevel();
}

// --- TVldBTreeLeafController ----------------------------------------------------------

int TVldBTreeLeafController::CompareEntries(bool, int32_t, int32_t i, const uint8_t* Reference, const uint8_t*) {
  return CompareReferences(Reference, i);
}

void TVldBTreeLeafController::InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                              const uint8_t* Reference) {
  TVldKeyPathPosition where;
  InsertLeafEntryAt(Session, Key, Path, Reference, GetKeyPosition(true, Session, Key, Reference, 0, where, kstAny));
}

void TVldBTreeLeafController::InsertLeafEntryAt(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                                const uint8_t* Reference, int32_t Position) {
  InsertEntry(Key, Reference, Position);
  if (IsOverflow()) {
    MakeRoom(Session, Path, Position);
  } else {
    Page->MarkModified();
    Path.AddItem(Page->GetPageNo(), Position, Page->GetEntryCount());
  }
}

void TVldBTreeLeafController::MakeRoom(int32_t Session, vldbtree::TVldKeyPath& Path, int32_t Inserted) {
  // A plain split leaves both halves half full, and keys arriving in random
  // order fill them only to about two thirds on average; passing entries
  // to a neighbour with room first keeps leaves fuller, so a tree takes
  // fewer pages and a small cache holds more of it.
  //
  // The pages a split takes are reserved only once it is certain to
  // happen: a reservation is held until the transaction ends, so one made
  // for a move would pile up. Until the split starts, only the new entry
  // has changed this page, and it is taken out again when the file has no
  // room.
  const auto split = [&] {
    try {
      ReserveSplitPages(Session, Path);
    } catch (...) {
      DeleteEntry(Inserted);
      throw;
    }
    Split(Session, Path);
  };
  const int32_t level = Path.GetCurrentLevel() - 1;
  if (Page->GetIsRoot() || level < 0 || level >= Path.GetCount()) {
    split();
    return;
  }
  const vldbtree::TVldKeyPath::TVldKeyPathItem item = Path.GetItem(level);
  const int32_t pageNo = Page->GetPageNo();
  // The split links the old right neighbour back to the new page: the
  // right neighbour stays pinned from here, so the split finds it in the
  // cache instead of reading it a second time.
  std::optional<TVldBTreePinnedPage> right;
  {
    TVldBTreePinnedPage parent(*Page, Session, item.PageNo);
    const int32_t p = item.Position;
    const int32_t parentCount = parent->GetEntryCount();
    TVldBTreeNodeController& node = parent->GetNodeController();
    // Neighbours are used only when the parent vouches for them: both
    // must be its children next to this page, so that one separator of
    // the parent bounds the moved entries.
    const bool linked = !parent->GetIsLeaf() && p >= 0 && p < parentCount && node.GetChildPageNo(p) == pageNo;
    // A neighbour of another level or kind would take entries of another
    // size.
    const auto usable = [&](TVldBTreePage& Other) {
      return Other.GetIsLeaf() && Other.GetEntrySize() == Page->GetEntrySize() &&
             Other.GetKeyPrefixSize() == parent->GetKeyPrefixSize();
    };
    const int32_t rightNo = Page->GetRightPageNo();
    if (rightNo != -1) {
      right.emplace(*Page, Session, rightNo);
      if (linked && p + 1 < parentCount && node.GetChildPageNo(p + 1) == rightNo && usable(**right) &&
          ShareWithNeighbour(**right, false, *parent, p + 1))
        return;
    }
    const int32_t leftNo = Page->GetLeftPageNo();
    if (linked && p > 0 && leftNo != -1 && node.GetChildPageNo(p - 1) == leftNo) {
      TVldBTreePinnedPage left(*Page, Session, leftNo);
      if (usable(*left) && ShareWithNeighbour(*left, true, *parent, p)) return;
    }
  }
  split();
}

bool TVldBTreeLeafController::ShareWithNeighbour(TVldBTreePage& Neighbour, bool NeighbourIsLeft, TVldBTreePage& Parent,
                                                 int32_t SeparatorPosition) {
  const int32_t n = Page->GetEntryCount();
  const int32_t m = Neighbour.GetEntryCount();
  const int32_t moved = (n - m) / 2;
  if (moved < 1 ||
      static_cast<int64_t>(m + moved) * Neighbour.GetEntrySize() + Neighbour.GetEntriesOffset() >
          Neighbour.GetPageDataSize())
    return false;
  if (SeparatorPosition < 1 || SeparatorPosition >= Parent.GetEntryCount()) RaiseDamagedIndexPage(Parent.GetPageNo());
  if (NeighbourIsLeft) {
    Neighbour.AppendFrom(*Page, 0, moved);
    Page->CopyFrom(*Page, moved, n - moved);
  } else {
    Neighbour.InsertFrom(*Page, n - moved, moved);
    Page->SetEntryCount(n - moved);
  }
  TVldBTreePage& rightPage = NeighbourIsLeft ? *Page : Neighbour;
  const std::vector<uint8_t> separator = CopyKey(rightPage, 0);
  Parent.UpdateKey(SeparatorPosition, separator.data());
  Neighbour.MarkModified();
  Page->MarkModified();
  Parent.MarkModified();
  return true;
}

bool TVldBTreeLeafController::DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                              const uint8_t* Reference) {
  int32_t position = 0;
  if (!FindEntryOnPage(Session, Key, position, Reference)) return false;
  DeleteEntry(position);
  Page->MarkModified();
  if (CanUnderflow()) TryMerge(Session, Path);
  return true;
}

int32_t TVldBTreeLeafController::DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                                                   vldbtree::TVldKeyPath& Path) {
  // Entries that follow each other on the page go together: a run of
  // them is found entry by entry where the last one ended, without a
  // search, and leaves the page in one move.
  int32_t done = 0;
  int32_t runStart = 0;
  int32_t runLength = 0;
  while (done < Count) {
    const TVldBTreeEntryRef& entry = Entries[done];
    const int32_t next = runStart + runLength;
    if (runLength > 0 && next < Page->GetEntryCount() && CompareReferences(entry.Reference, next) == 0 &&
        CompareKeys(false, Session, next, entry.Key) == 0) {
      ++runLength;
      ++done;
      continue;
    }
    if (runLength > 0) {
      DeleteEntries(runStart, runLength);
      runLength = 0;
    }
    int32_t position = 0;
    if (!FindEntryOnPage(Session, entry.Key, position, entry.Reference)) break;
    runStart = position;
    runLength = 1;
    ++done;
  }
  if (runLength > 0) DeleteEntries(runStart, runLength);
  if (done == 0) return 0;
  Page->MarkModified();
  if (CanUnderflow()) TryMerge(Session, Path);
  return done;
}

bool TVldBTreeLeafController::FindEntryOnPage(int32_t Session, const uint8_t* Key, int32_t& Position,
                                              const uint8_t* Reference) {
  const int32_t n = Page->GetEntryCount();
  if (!Key) {
    for (int32_t i = 0; i < n; ++i) {
      if (CompareReferences(Reference, i) == 0) {
        Position = i;
        return true;
      }
    }
    return false;
  }
  TVldKeyPathPosition where;
  int32_t position = GetKeyPosition(true, Session, Key, Reference, 0, where, kstFirst);
  if (where != kppOnKey) return false;
  while (CompareReferences(Reference, position) != 0) {
    ++position;
    if (position >= n || CompareKeys(false, Session, position, Key) != 0) return false;
  }
  Position = position;
  return true;
}

void TVldBTreeLeafController::FreeAllPages(int32_t Session, bool KeepRoot) {
  if (!(Page->GetIsRoot() && KeepRoot)) Page->RemoveIndexPage(Session, Page->GetPageNo());
}

void TVldBTreeLeafController::CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath&) {
  TVldBTreeKeyRef& keyRef = GetKeyRef();
  const bool exact = keyRef.ShortKeySize == keyRef.FullKeySize;
  const int32_t n = Page->GetEntryCount();
  for (int32_t i = 0; i + 1 < n; ++i) {
    const int c = keyRef.CompareShortKeys(GetPKey(i), GetPKey(i + 1), false, Session, nullptr, nullptr);
    const bool ordered =
        exact ? (c < 0 || (c == 0 && TVldBTreeKeyRef::CompareReferences(GetPReference(i), GetPReference(i + 1),
                                                                         Page->GetReferenceSize()) < 0))
              : c <= 0;
    if (!ordered) RaiseIntegrity(err::IndexIntegrity, Page->GetPageNo(), i);
  }
}

bool TVldBTreeLeafController::FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                        const uint8_t* Reference) {
  int32_t position = 0;
  if (!FindEntryOnPage(Session, Key, position, Reference)) return false;
  Path.AddItem(Page->GetPageNo(), position, Page->GetEntryCount());
  return true;
}

bool TVldBTreeLeafController::GetFirstPosition(int32_t, vldbtree::TVldKeyPath& Path) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  Path.AddItem(Page->GetPageNo(), 0, n);
  return true;
}

bool TVldBTreeLeafController::GetLastPosition(int32_t, vldbtree::TVldKeyPath& Path) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  Path.AddItem(Page->GetPageNo(), n - 1, n);
  return true;
}

bool TVldBTreeLeafController::FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path,
                                              TVldSearchCondition Condition, const uint8_t* Key,
                                              TVldBTreeFoundReference* Reference) {
  if (First && Condition == scEqual && Key) {
    bool taken = false;
    const bool direct = FindFirstEqualDirect(Session, Path, Key, Reference, taken);
    if (taken) return direct;
  }
  const bool found = First ? FindFirstByCondition(Session, Key, Path, Condition)
                           : FindLastByCondition(Session, Key, Path, Condition);
  if (!found || !Reference) return found;
  const int32_t position = Path.GetItem(Path.GetCount() - 1).Position;
  if (Reference->Bytes && Page->GetReferenceSize() == Reference->Size) {
    std::memcpy(Reference->Bytes, GetPReference(position), static_cast<size_t>(Reference->Size));
    Reference->Copied = true;
  }
  const int32_t beyond = First ? position + 1 : position - 1;
  if (Reference->CheckNeighbour && Condition == scEqual && Key && beyond >= 0 && beyond < Page->GetEntryCount()) {
    try {
      Reference->NeighbourDiffers = CompareKeys(true, Session, beyond, Key) != 0;
      Reference->NeighbourChecked = true;
    } catch (const EVldException&) {
      // An unreadable record behind a cut key: the caller's own search
      // decides.
    }
  }
  return found;
}

bool TVldBTreeLeafController::FindFirstByCondition(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                                   TVldSearchCondition Condition) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  TVldKeyPathPosition where = kppUnknown;
  int32_t position = 0;
  bool found = false;
  if (!Key) Condition = scNone;
  switch (Condition) {
    case scNone:
      found = true;
      break;
    case scEqual:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst);
      found = where == kppOnKey;
      break;
    case scLower:
      found = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst) - 1 >= 0;
      break;
    case scGreater:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstLast);
      if (where == kppOnKey) ++position;
      found = position < n;
      break;
    case scLowerEqual: {
      int32_t p = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst);
      if (where != kppOnKey) --p;
      found = p >= 0;
      break;
    }
    case scGreaterEqual:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst);
      found = position < n;
      break;
  }
  if (found) Path.AddItem(Page->GetPageNo(), position, n);
  return found;
}

bool TVldBTreeLeafController::FindLastByCondition(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                                  TVldSearchCondition Condition) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  TVldKeyPathPosition where = kppUnknown;
  int32_t position = n - 1;
  bool found = false;
  if (!Key) Condition = scNone;
  switch (Condition) {
    case scNone:
      found = true;
      break;
    case scEqual:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstLast);
      found = where == kppOnKey;
      break;
    case scLower:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst) - 1;
      found = position >= 0;
      break;
    case scGreater: {
      int32_t p = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstLast);
      if (where == kppOnKey) ++p;
      found = p < n;
      break;
    }
    case scLowerEqual:
      position = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstLast);
      if (where != kppOnKey) --position;
      found = position >= 0;
      break;
    case scGreaterEqual:
      found = GetKeyPosition(true, Session, Key, nullptr, 0, where, kstAny) < n;
      break;
  }
  if (found) Path.AddItem(Page->GetPageNo(), position, n);
  return found;
}

bool TVldBTreeLeafController::GetFirstKey(int32_t, uint8_t* Key) {
  if (Page->GetEntryCount() == 0) return false;
  std::memcpy(Key, GetPKey(0), static_cast<size_t>(Page->GetKeyPrefixSize()));
  return true;
}

bool TVldBTreeLeafController::GetLastKey(int32_t, uint8_t* Key) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  std::memcpy(Key, GetPKey(n - 1), static_cast<size_t>(Page->GetKeyPrefixSize()));
  return true;
}

bool TVldBTreeLeafController::GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  if (!GetFirstKey(Session, Key)) return false;
  std::memcpy(Reference, GetPReference(0), static_cast<size_t>(Page->GetReferenceSize()));
  return true;
}

bool TVldBTreeLeafController::GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  if (!GetLastKey(Session, Key)) return false;
  std::memcpy(Reference, GetPReference(Page->GetEntryCount() - 1), static_cast<size_t>(Page->GetReferenceSize()));
  return true;
}

// --- TVldBTreeNodeController ----------------------------------------------------------

int32_t TVldBTreeNodeController::GetChildPageNo(int32_t i) const { return LoadInt32LE(GetPReference(i)); }

int TVldBTreeNodeController::CompareEntries(bool, int32_t Session, int32_t i, const uint8_t* Reference,
                                            const uint8_t* Key) {
  TVldBTreeKeyRef& keyRef = GetKeyRef();
  // The first entry of the child's subtree, from its leaf: only a leaf
  // entry carries a record reference to order by.
  TVldBTreePinnedPage child = GetChild(*Page, Session, GetChildPageNo(i));
  std::vector<uint8_t> key(static_cast<size_t>(Page->GetKeyPrefixSize()));
  std::vector<uint8_t> reference(std::max<size_t>(keyRef.ReferenceSize, 1));
  if (!child->GetFirstEntry(Session, key.data(), reference.data())) return 1;
  const bool records = keyRef.ReferenceSize == 6;
  int c = keyRef.CompareShortKeys(Key, key.data(), true, Session, records ? Reference : nullptr,
                                  records ? reference.data() : nullptr);
  if (c == 0) c = TVldBTreeKeyRef::CompareReferences(Reference, reference.data(), keyRef.ReferenceSize);
  return c;
}

void TVldBTreeNodeController::InsertLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                              const uint8_t* Reference) {
  const int32_t n = CheckedInnerCount(*Page);
  TVldKeyPathPosition where;
  int32_t position = GetKeyPosition(false, Session, Key, Reference, 1, where, kstAny);
  if (where == kppBeforeKey) --position;
  Path.AddItem(Page->GetPageNo(), position, n);
  TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(position));
  child->InsertLeafEntry(Session, Key, Path, Reference);
}

bool TVldBTreeNodeController::DeleteLeafEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                              const uint8_t* Reference) {
  const int32_t n = CheckedInnerCount(*Page);
  TVldKeyPathPosition where;
  int32_t position = GetKeyPosition(false, Session, Key, Reference, 1, where, kstAny);
  if (where == kppBeforeKey) --position;
  Path.AddItem(Page->GetPageNo(), position, n);
  TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(position));
  return child->DeleteLeafEntry(Session, Key, Path, Reference);
}

int32_t TVldBTreeNodeController::DeleteLeafEntries(int32_t Session, const TVldBTreeEntryRef* Entries, int32_t Count,
                                                   vldbtree::TVldKeyPath& Path) {
  if (Count <= 0) return 0;
  const int32_t n = CheckedInnerCount(*Page);
  TVldKeyPathPosition where;
  int32_t position = GetKeyPosition(false, Session, Entries[0].Key, Entries[0].Reference, 1, where, kstAny);
  if (where == kppBeforeKey) --position;
  Path.AddItem(Page->GetPageNo(), position, n);
  TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(position));
  return child->DeleteLeafEntries(Session, Entries, Count, Path);
}

void TVldBTreeNodeController::InsertNodeEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                              int32_t ChildPageNo) {
  const int32_t n = Page->GetEntryCount();
  const int32_t position = n > 1 ? Path.GetItem(Path.GetCurrentLevel()).Position + 1 : n;
  if (position < 0 || position > n) RaiseDamagedIndexPage(Page->GetPageNo());
  uint8_t reference[4];
  StoreInt32LE(reference, ChildPageNo);
  InsertEntry(Key, reference, position);
  if (IsOverflow()) {
    Split(Session, Path);
  } else {
    Page->MarkModified();
  }
}

void TVldBTreeNodeController::UpdateKeyAtLevel(int32_t Session, int32_t PageNo, int32_t Position,
                                               const uint8_t* Key) {
  if (PageNo == Page->GetPageNo()) {
    Page->UpdateKey(Position, Key);
    Page->MarkModified();
    return;
  }
  TVldBTreePinnedPage page(*Page, Session, PageNo);
  if (Position < 0 || Position >= page->GetEntryCount()) RaiseDamagedIndexPage(PageNo);
  page->UpdateKey(Position, Key);
  page->MarkModified();
}

void TVldBTreeNodeController::DeleteNodeEntry(int32_t Session, vldbtree::TVldKeyPath& Path, bool FromLeftMerge) {
  const int32_t level = Path.GetCurrentLevel();
  const int32_t p = Path.GetItem(level).Position;
  const int32_t n = Page->GetEntryCount();
  if (p < 0 || p >= n) RaiseDamagedIndexPage(Page->GetPageNo());
  if (FromLeftMerge) {
    // The child that went away held this node's smallest keys: the
    // separator that leads here from above now is entry 1's key.
    if (p == 0 && n > 1) {
      const std::vector<uint8_t> key = CopyKey(*Page, 1);
      for (int32_t l = level - 1; l >= 0; --l) {
        const vldbtree::TVldKeyPath::TVldKeyPathItem item = Path.GetItem(l);
        if (item.Position >= 1) {
          UpdateKeyAtLevel(Session, item.PageNo, item.Position, key.data());
          break;
        }
      }
    }
  } else {
    // The child went into its right neighbour, which now starts with the
    // child's keys: lower the separator of that neighbour.
    const std::vector<uint8_t> key = CopyKey(*Page, p);
    for (int32_t l = level; l >= 0; --l) {
      const vldbtree::TVldKeyPath::TVldKeyPathItem item = Path.GetItem(l);
      int32_t count;
      if (l == level) {
        count = n;
      } else {
        TVldBTreePinnedPage page(*Page, Session, item.PageNo);
        count = page->GetEntryCount();
      }
      if (item.Position < count - 1) {
        UpdateKeyAtLevel(Session, item.PageNo, item.Position + 1, key.data());
        break;
      }
    }
  }
  DeleteEntry(p);
  Page->MarkModified();
  if (CanUnderflow()) {
    const bool merged = TryMerge(Session, Path);
    if (!merged && Page->GetIsRoot()) {
      // A tree loses at most its depth; more rounds mean the pages link
      // back into each other.
      for (int32_t round = 0; !Page->GetIsLeaf() && Page->GetEntryCount() == 1; ++round) {
        if (round >= vldbtree::TVldKeyPath::kMaxLevels) RaiseTooDeep(Page->GetPageNo());
        DecreaseTreeDepth(Session);
      }
    }
  }
}

void TVldBTreeNodeController::DecreaseTreeDepth(int32_t Session) {
  const int32_t childNo = GetChildPageNo(0);
  if (childNo == Page->GetPageNo()) RaiseDamagedIndexPage(childNo);
  {
    TVldBTreePinnedPage child(*Page, Session, childNo);
    Page->CopyFrom(*child, 0, child->GetEntryCount());
  }
  Page->SetIsRoot(true);
  Page->SetLeftPageNo(-1);
  Page->SetRightPageNo(-1);
  Page->MarkModified();
  Page->RemoveIndexPage(Session, childNo);
}

void TVldBTreeNodeController::FreeAllPages(int32_t Session, bool KeepRoot) {
  if (Page->GetPageNo() != -1) {
    const int32_t n = Page->GetEntryCount();
    for (int32_t i = 0; i < n; ++i) {
      TVldBTreePinnedPage child = GetChild(*Page, Session, GetChildPageNo(i));
      child->FreeAllPages(Session, KeepRoot);
    }
  }
  if (!(Page->GetIsRoot() && KeepRoot)) Page->RemoveIndexPage(Session, Page->GetPageNo());
}

void TVldBTreeNodeController::CheckIntegrity(int32_t Session, vldbtree::TVldKeyPath& Path) {
  TVldBTreeKeyRef& keyRef = GetKeyRef();
  const int32_t pageNo = Page->GetPageNo();
  const int32_t n = Page->GetEntryCount();
  if (n == 0) RaiseIntegrity(err::IndexIntegrity, pageNo, 0);
  for (int32_t i = 0; i < n; ++i) {
    if (Path.PageExists(pageNo))
      throw EVldException(err::IndexCircularLinks, "Index integrity error. Circular links. PageNo=%d EntryNo=%d",
                          {int64_t{pageNo}, int64_t{i}});
    Path.AddItem(pageNo, i, n);
    {
      TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(i));
      if (i > 0 && child->GetLeftPageNo() != GetChildPageNo(i - 1))
        throw EVldException(err::IndexLeftLinkInvalid, "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d",
                            {int64_t{pageNo}, int64_t{i}});
      if (i < n - 1 && child->GetRightPageNo() != GetChildPageNo(i + 1))
        throw EVldException(err::IndexRightLinkInvalid,
                            "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d",
                            {int64_t{pageNo}, int64_t{i}});
      child->CheckIntegrity(Session, Path);
    }
    Path.DeleteLastItem();
  }
  const bool exact = keyRef.ShortKeySize == keyRef.FullKeySize;
  const size_t keySize = static_cast<size_t>(Page->GetKeyPrefixSize());
  std::vector<uint8_t> lastKey(keySize), firstKey(keySize);
  std::vector<uint8_t> lastRef(std::max<size_t>(keyRef.ReferenceSize, 1)), firstRef(lastRef.size());
  for (int32_t i = 1; i + 1 < n; ++i) {
    if (keyRef.CompareShortKeys(GetPKey(i), GetPKey(i + 1), false, Session, nullptr, nullptr) > 0)
      RaiseIntegrity(err::IndexKeysOutOfOrder, pageNo, i);
    bool hasLast, hasFirst;
    {
      TVldBTreePinnedPage before(*Page, Session, GetChildPageNo(i - 1));
      hasLast = before->GetLastEntry(Session, lastKey.data(), lastRef.data());
    }
    {
      TVldBTreePinnedPage after(*Page, Session, GetChildPageNo(i + 1));
      hasFirst = after->GetFirstEntry(Session, firstKey.data(), firstRef.data());
    }
    if (hasLast && keyRef.CompareShortKeys(lastKey.data(), GetPKey(i), false, Session, nullptr, nullptr) > 0)
      RaiseIntegrity(err::IndexKeyAboveLeftChild, pageNo, i);
    if (hasFirst && keyRef.CompareShortKeys(firstKey.data(), GetPKey(i + 1), false, Session, nullptr, nullptr) < 0)
      RaiseIntegrity(err::IndexKeyBelowRightChild, pageNo, i);
    if (exact && hasLast && hasFirst &&
        keyRef.CompareShortKeys(lastKey.data(), firstKey.data(), false, Session, nullptr, nullptr) == 0 &&
        TVldBTreeKeyRef::CompareReferences(lastRef.data(), firstRef.data(), keyRef.ReferenceSize) >= 0)
      RaiseIntegrity(err::IndexDuplicateAcrossChildren, pageNo, i);
  }
}

bool TVldBTreeNodeController::FindEntry(int32_t Session, const uint8_t* Key, vldbtree::TVldKeyPath& Path,
                                        const uint8_t* Reference) {
  const int32_t n = CheckedInnerCount(*Page);
  int32_t from = 0, to = n - 1;
  GetChildPagesToCheck(Session, Key, from, to, scEqual);
  for (int32_t i = from; i <= to; ++i) {
    Path.AddItem(Page->GetPageNo(), i, n);
    TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(i));
    if (child->FindEntry(Session, Key, Path, Reference)) return true;
    Path.DeleteLastItem();
  }
  return false;
}

bool TVldBTreeNodeController::GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t n = CheckedInnerCount(*Page);
  Path.AddItem(Page->GetPageNo(), 0, n);
  TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(0));
  return child->GetFirstPosition(Session, Path);
}

bool TVldBTreeNodeController::GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t n = CheckedInnerCount(*Page);
  Path.AddItem(Page->GetPageNo(), n - 1, n);
  TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(n - 1));
  return child->GetLastPosition(Session, Path);
}

void TVldBTreeNodeController::GetChildPagesToCheck(int32_t Session, const uint8_t* Key, int32_t& From, int32_t& To,
                                                   TVldSearchCondition Condition) {
  const int32_t n = Page->GetEntryCount();
  From = 0;
  To = n - 1;
  if (!Key) return;
  TVldKeyPathPosition where = kppUnknown;
  // Without resolution a separator whose stored prefix ties the search key
  // may stand on either side of it, so strict conditions must also look
  // into the children around such separators.
  const TVldBTreeKeyRef& keyRef = GetKeyRef();
  if (keyRef.ShortKeySize != keyRef.FullKeySize) {
    if (Condition == scLower) Condition = scLowerEqual;
    if (Condition == scGreater) Condition = scGreaterEqual;
  }
  switch (Condition) {
    case scNone:
      break;
    case scEqual: {
      const int32_t first = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstFirst);
      if (where == kppOnKey) {
        From = std::max(first - 1, 0);
        To = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstLast);
      } else {
        From = To = first - 1;
      }
      break;
    }
    case scLower:
      To = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstFirst) - 1;
      break;
    case scGreater:
      From = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstLast);
      if (where == kppBeforeKey) --From;
      break;
    case scLowerEqual:
      To = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstLast);
      if (where == kppBeforeKey) --To;
      break;
    case scGreaterEqual:
      From = GetKeyPosition(false, Session, Key, nullptr, 1, where, kstFirst) - 1;
      break;
  }
  From = std::clamp(From, 0, std::max(n - 1, 0));
  To = std::clamp(To, -1, n - 1);
}

bool TVldBTreeNodeController::FindByCondition(int32_t Session, bool First, vldbtree::TVldKeyPath& Path,
                                              TVldSearchCondition Condition, const uint8_t* Key,
                                              TVldBTreeFoundReference* Reference) {
  if (First && Condition == scEqual && Key) {
    bool taken = false;
    const bool direct = FindFirstEqualDirect(Session, Path, Key, Reference, taken);
    if (taken) return direct;
  }
  return FindByConditionInChildren(Session, First, Path, Condition, Key, Reference);
}

bool TVldBTreeNodeController::FindByConditionInChildren(int32_t Session, bool First, vldbtree::TVldKeyPath& Path,
                                                        TVldSearchCondition Condition, const uint8_t* Key,
                                                        TVldBTreeFoundReference* Reference) {
  const int32_t n = CheckedInnerCount(*Page);
  int32_t from = 0, to = n - 1;
  GetChildPagesToCheck(Session, Key, from, to, Condition);
  for (int32_t step = 0; step <= to - from; ++step) {
    const int32_t i = First ? from + step : to - step;
    Path.AddItem(Page->GetPageNo(), i, n);
    TVldBTreePinnedPage child(*Page, Session, GetChildPageNo(i));
    if (child->FindByCondition(Session, First, Path, Condition, Key, Reference)) return true;
    Path.DeleteLastItem();
  }
  return false;
}

bool TVldBTreeNodeController::GetFirstKey(int32_t Session, uint8_t* Key) {
  if (Page->GetEntryCount() == 0) return false;
  return GetChild(*Page, Session, GetChildPageNo(0))->GetFirstKey(Session, Key);
}

bool TVldBTreeNodeController::GetLastKey(int32_t Session, uint8_t* Key) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  return GetChild(*Page, Session, GetChildPageNo(n - 1))->GetLastKey(Session, Key);
}

bool TVldBTreeNodeController::GetFirstEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  if (Page->GetEntryCount() == 0) return false;
  return GetChild(*Page, Session, GetChildPageNo(0))->GetFirstEntry(Session, Key, Reference);
}

bool TVldBTreeNodeController::GetLastEntry(int32_t Session, uint8_t* Key, uint8_t* Reference) {
  const int32_t n = Page->GetEntryCount();
  if (n == 0) return false;
  return GetChild(*Page, Session, GetChildPageNo(n - 1))->GetLastEntry(Session, Key, Reference);
}

}  // namespace valdrin
