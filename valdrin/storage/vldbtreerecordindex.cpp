#include "valdrin/storage/vldbtreerecordindex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <typeinfo>
#include <unordered_set>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreebulkload.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

constexpr int32_t kReferenceSize = 6;
// How far ahead of an index step its record is prefetched.
constexpr int32_t kReadAheadEntries = 6;
// How far from a cursor's cached entry a step looks for the record it
// starts from before searching from the root.
constexpr int32_t kNearEntries = 64;
// How many entries of a leaf a step within it takes ahead for the steps
// that follow (TVldIndexPositionCache::Run).
constexpr int32_t kRunEntries = 32;

[[noreturn]] void RaiseNoTree(int32_t Code) { throw EVldException(Code, "Invalid page number"); }
[[noreturn]] void RaiseInvalidPosition(int32_t Code) { throw EVldException(Code, "Index error: invalid position"); }

// The pages a descent holds pinned below the root, one per level, released
// deepest first when it ends. Only the levels pinned are touched: the
// uniqueness check and the insert descend for every row written, and slots
// for the deepest tree possible would be cleared and checked each time.
class TPinnedDescent {
public:
  TPinnedDescent() = default;
  ~TPinnedDescent() {
    while (Count > 0) Slot(--Count)->~TVldBTreePinnedPage();
  }
  TPinnedDescent(const TPinnedDescent&) = delete;
  TPinnedDescent& operator=(const TPinnedDescent&) = delete;

  // Pins the page PageNo, a child of Parent, until the descent ends.
  TVldBTreePage& Pin(const TVldBTreePage& Parent, int32_t Session, int32_t PageNo) {
    if (Count >= kLevels) RaiseDamagedIndexPage(PageNo);
    auto* pinned = new (Storage + static_cast<size_t>(Count) * sizeof(TVldBTreePinnedPage))
        TVldBTreePinnedPage(Parent, Session, PageNo);
    ++Count;
    return **pinned;
  }

private:
  static constexpr int32_t kLevels = vldbtree::TVldKeyPath::kMaxLevels;
  TVldBTreePinnedPage* Slot(int32_t Level) {
    return std::launder(
        reinterpret_cast<TVldBTreePinnedPage*>(Storage + static_cast<size_t>(Level) * sizeof(TVldBTreePinnedPage)));
  }
  alignas(TVldBTreePinnedPage) unsigned char Storage[kLevels * sizeof(TVldBTreePinnedPage)];
  int32_t Count = 0;
};

// Restores the parts compared and the partial lengths of the key reference
// when an operation that changed them ends, also by an exception.
class TCompareSettings {
public:
  explicit TCompareSettings(TVldRecordKeyRef& KeyRef)
      : KeyRef(KeyRef),
        Count(KeyRef.CompareCount),
        PartialCount(KeyRef.PartialLengths.size()),
        AllWhole(std::all_of(KeyRef.PartialLengths.begin(), KeyRef.PartialLengths.end(),
                             [](int32_t Length) { return Length == -1; })) {
    // Whole values everywhere, the usual state, is restored without a copy.
    if (!AllWhole) Partial = KeyRef.PartialLengths;
  }
  ~TCompareSettings() {
    KeyRef.CompareCount = Count;
    if (AllWhole) {
      // In place when the count is unchanged, as it is after nearly every
      // search: the general assign is a call per search.
      if (KeyRef.PartialLengths.size() == PartialCount) {
        std::fill(KeyRef.PartialLengths.begin(), KeyRef.PartialLengths.end(), -1);
      } else {
        KeyRef.PartialLengths.assign(PartialCount, -1);
      }
    } else {
      KeyRef.PartialLengths = std::move(Partial);
    }
  }
  TCompareSettings(const TCompareSettings&) = delete;
  TCompareSettings& operator=(const TCompareSettings&) = delete;

private:
  TVldRecordKeyRef& KeyRef;
  int32_t Count;
  size_t PartialCount;
  bool AllWhole;
  std::vector<int32_t> Partial;
};

// The 6 bytes of a record identifier as a leaf entry holds them.
struct TRecordIDBytes {
  explicit TRecordIDBytes(const TVldPageItemID& ID) {
    StoreInt32LE(Bytes.data(), ID.PageNo);
    StoreUInt16LE(Bytes.data() + 4, ID.ItemNo);
  }
  const uint8_t* data() const { return Bytes.data(); }
  std::array<uint8_t, kReferenceSize> Bytes;
};

TVldPageItemID ReadRecordID(const uint8_t* P) { return {LoadInt32LE(P), LoadUInt16LE(P + 4)}; }

int32_t CursorSession(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session ? Cursor->Session->SessionID : VldEngineSessionID;
}

bool HasKey(const TVldScanSearchCondition& Condition) {
  return Condition.SearchCondition != scNone && Condition.KeyRecordBuffer != nullptr;
}

// The leaf level's page number of a path; Code for an empty path.
int32_t LeafPageNoOf(const vldbtree::TVldKeyPath& Path, int32_t Code) {
  if (Path.GetCount() <= 0) RaiseInvalidPosition(Code);
  return Path.GetItem(Path.GetCount() - 1).PageNo;
}

// The leaf level's page, pinned, checked to be a leaf holding the path's
// position; Code when it does not.
class TPathLeaf : public TVldBTreePinnedPage {
public:
  TPathLeaf(const TVldBTreePage& View, int32_t Session, const vldbtree::TVldKeyPath& Path, int32_t Code)
      : TVldBTreePinnedPage(View, Session, LeafPageNoOf(Path, Code)) {
    const int32_t position = Path.GetItem(Path.GetCount() - 1).Position;
    if (!(*this)->GetIsLeaf() || position < 0 || position >= (*this)->GetEntryCount()) RaiseInvalidPosition(Code);
  }
};

// Remembers the leaf pages a walk along a sibling chain has passed, so that
// a chain that loops ends with an error instead of running forever.
class TChainGuard {
public:
  void Visit(int32_t PageNo) {
    if (!Seen.insert(PageNo).second) RaiseDamagedIndexPage(PageNo);
  }

private:
  std::unordered_set<int32_t> Seen;
};

}  // namespace

TVldBTreeRecordIndex::TVldBTreeRecordIndex(TVldBaseIndexManager* IndexManager, TVldIndexTableAccess* Table)
    : TVldIndex(IndexManager), Table(Table) {}

TVldBTreeRecordIndex::~TVldBTreeRecordIndex() = default;

TVldPageManager* TVldBTreeRecordIndex::GetPageManager() const { return View ? &View->GetManager() : nullptr; }

void TVldBTreeRecordIndex::BuildKeyRef() {
  if (!Table) RaiseNilPointer(err::KeyRefDefsNil);
  auto keyRef = std::make_unique<TVldRecordKeyRef>();
  keyRef->Assign(*IndexDef, Table);
  keyRef->ReferenceSize = kReferenceSize;
  TVldPageManager* manager = Table->GetIndexPageManager(IndexDef->IsTemporary);
  if (!manager) RaiseNilPointer(err::KeyRefDefsNil);
  View.reset();
  InsertHint.Valid = false;
  AppendPlan.Known = false;
  AppendRun.Valid = false;
  KeyRef = std::move(keyRef);
  View = std::make_unique<TVldBTreePage>(manager, KeyRef.get());
}

// The arguments of one call are evaluated in no fixed order: the view is
// handed out only once the tree is known to be there.
const TVldBTreePage& TVldBTreeRecordIndex::CheckedView(int32_t Code) const {
  GetCheckedRootPageNo(Code);
  return *View;
}

int32_t TVldBTreeRecordIndex::GetCheckedRootPageNo(int32_t Code) const {
  if (!IndexDef || !KeyRef || !View || IndexDef->RootPageNo == -1) RaiseNoTree(Code);
  return IndexDef->RootPageNo;
}

TVldBTreeRecordIndex::TRootPage::TRootPage(const TVldBTreeRecordIndex& Index, int32_t Session, int32_t Code)
    : TVldBTreePinnedPage(Index.CheckedView(Code), Session, Index.GetCheckedRootPageNo(Code)) {
  // As GetRoot: a definition naming an inner page is damaged.
  if (!(*this)->GetIsRoot()) RaiseDamagedIndexPage(Index.IndexDef->RootPageNo);
}

TVldBTreePagePtr TVldBTreeRecordIndex::GetRoot(int32_t Session, int32_t Code) const {
  // The root's number is checked before the view is used: an index without
  // a tree has no view either.
  const int32_t rootPageNo = GetCheckedRootPageNo(Code);
  TVldBTreePagePtr root = View->GetIndexPage(Session, rootPageNo);
  // A definition that names an inner page would make every search see a
  // part of the tree only.
  if (!root->GetIsRoot()) RaiseDamagedIndexPage(IndexDef->RootPageNo);
  return root;
}

TVldBTreeRecordIndex::TShortKey::TShortKey(TVldRecordKeyRef& KeyRef, const void* RecordBuffer) {
  const size_t size = static_cast<size_t>(std::max(KeyRef.ShortKeySize, 1));
  if (size > Local.size()) {
    Heap.resize(size);
    Bytes = Heap.data();
  } else {
    Bytes = Local.data();
  }
  Bytes[0] = 0;  // the one byte of a key without parts
  KeyRef.MakeShortKeyFromRecordBuffer(RecordBuffer, Bytes);
}

// --- Creating and dropping -------------------------------------------------------

void TVldBTreeRecordIndex::CreateIndex(TVldCursor* Cursor, const TVldIndexDef& Def) {
  TVldIndex::CreateIndex(Cursor, Def);
  BuildKeyRef();
  const int32_t session = CursorSession(Cursor);
  {
    TVldBTreePagePtr root = View->AddIndexPage(session);
    root->InitAsRoot();
    root->MarkModified();
    IndexDef->RootPageNo = root->GetPageNo();
  }
  if (!Cursor) return;
  if (IndexDef->IsTemporary) {
    // Made for one statement over a table filled beforehand: built in one
    // pass rather than one descent and split per record.
    TVldBTreeBulkLoader loader(*View, *KeyRef, session);
    const int64_t records = Table->RecordCountHint();
    if (records > 0) loader.Reserve(static_cast<size_t>(records));
    Table->ForEachTableRecord(*Cursor, [&](const TVldPageItemID& RecordID, const void* RecordBuffer) {
      loader.Add(RecordID, RecordBuffer);
    });
    loader.Build(IndexDef->RootPageNo);
    return;
  }
  // A unique index over rows that already repeat a key would hold it twice
  // while every later insert of it is refused: such an index is not made,
  // and the pages it took are given back. A temporary table keeps no
  // uniqueness rule, so neither is its index checked here.
  const bool unique = (IndexDef->Unique || IndexDef->Primary) && !Cursor->IsTemporaryTable;
  try {
    Table->ForEachTableRecord(*Cursor, [&](const TVldPageItemID& RecordID, const void* RecordBuffer) {
      if (!InsertEntry(session, RecordID, RecordBuffer, unique))
        throw EVldException(IndexDef->Primary ? err::PrimaryKeyDuplicate : err::UniqueDuplicate,
                            "Cannot create index '%s'. Duplicate found", {IndexDef->Name});
    });
  } catch (...) {
    try {
      DropIndex(session);
    } catch (const EVldException&) {
      // The first error tells what went wrong.
    }
    throw;
  }
}

void TVldBTreeRecordIndex::CreateIndex(TVldCursor* Cursor, TVldIndexDef& Def) {
  CreateIndex(Cursor, static_cast<const TVldIndexDef&>(Def));
  Def.RootPageNo = IndexDef->RootPageNo;
}

void TVldBTreeRecordIndex::OpenIndex(const TVldIndexDef& Def) {
  TVldIndex::OpenIndex(Def);
  BuildKeyRef();
}

void TVldBTreeRecordIndex::DropIndex(int32_t Session) {
  AppendRun.Valid = false;
  {
    TVldBTreePagePtr root = GetRoot(Session, err::IndexDrop);
    root->FreeAllPages(Session, false);
  }
  // The pages are gone: a second drop must not release them again.
  IndexDef->RootPageNo = -1;
}

void TVldBTreeRecordIndex::EmptyIndex(int32_t Session) {
  AppendRun.Valid = false;
  TVldBTreePagePtr root = GetRoot(Session, err::IndexEmpty);
  root->FreeAllPages(Session, true);
  root->InitAsRoot();
  root->MarkModified();
}

void TVldBTreeRecordIndex::RebuildTemporaryIndex(TVldCursor* Cursor) {
  DropIndex(CursorSession(Cursor));
  TVldIndexDef def;
  def.Assign(*IndexDef);
  CreateIndex(Cursor, static_cast<const TVldIndexDef&>(def));
}

// --- Upkeep ---------------------------------------------------------------------------

bool TVldBTreeRecordIndex::InsertEntry(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer,
                                       bool Unique) {
  if (!RecordBuffer) RaiseNilPointer(err::IndexUpkeep);
  const int32_t rootNo = GetCheckedRootPageNo(err::IndexUpkeep);
  const TRecordIDBytes ref(RecordID);
  const bool unique = Unique && (IndexDef->Unique || IndexDef->Primary);
  if (AppendRun.Valid) {
    if (unique && AppendToRunLeaf(Session, rootNo, RecordBuffer, ref.data())) return true;
    AppendRun.Valid = false;
  }
  const TShortKey key(*KeyRef, RecordBuffer);
  TRootPage root(*this, Session, err::IndexUpkeep);
  if (unique) {
    // The search CanInsertRecord makes, from this root: a key after every
    // entry goes in at once, in the leaf the search has pinned; any other
    // key not found leaves its path for the insert below.
    // Rows inserted one after another find the settings as they are
    // wanted: nothing to change or to restore then.
    std::optional<TCompareSettings> settings;
    if (!HasDefaultCompareSettings()) {
      settings.emplace(*KeyRef);
      KeyRef->SetPartialCompare(nullptr, false);
      KeyRef->CompareCount = KeyRef->GetPartCount();
    }
    InsertHint.Valid = false;
    if (HintedAppend(Session, *root, key.data(), ref.data())) return true;
    if (FindEqualKeyForInsert(Session, *root, key.data())) return false;
  }
  const bool hinted = InsertHint.Valid;
  InsertHint.Valid = false;
  if (hinted && InsertWithHint(Session, *root, key.data(), ref.data())) return true;
  vldbtree::TVldKeyPath path;
  root->InsertLeafEntry(Session, key.data(), path, ref.data());
  return true;
}

bool TVldBTreeRecordIndex::HasDefaultCompareSettings() const {
  return KeyRef->CompareCount == KeyRef->GetPartCount() &&
         KeyRef->PartialLengths.size() == static_cast<size_t>(KeyRef->GetPartCount()) &&
         std::all_of(KeyRef->PartialLengths.begin(), KeyRef->PartialLengths.end(),
                     [](int32_t Length) { return Length == -1; });
}

bool TVldBTreeRecordIndex::HintedAppend(int32_t Session, TVldBTreePage& Root, const uint8_t* Key,
                                        const uint8_t* Reference) {
  // Only page numbers of the last hint are used: each level must lead by
  // its last child to the next, as the pages are now, down to a leaf.
  vldbtree::TVldKeyPath& hint = InsertHint.Path;
  const int32_t count = hint.GetCount();
  if (count <= 0 || InsertHint.Session != Session || InsertHint.RootPageNo != Root.GetPageNo() ||
      KeyRef->ShortKeySize != KeyRef->FullKeySize)
    return false;
  TPinnedDescent pinned;
  TVldBTreePage* page = &Root;
  int32_t last = 0;
  try {
    for (int32_t level = 0;; ++level) {
      vldbtree::TVldKeyPath::TVldKeyPathItem& item = hint.GetItem(level);
      const int32_t n = page->GetEntryCount();
      if (n <= 0 || page->GetPageNo() != item.PageNo || page->GetIsLeaf() != (level == count - 1)) return false;
      if (level == count - 1) {
        // Keys of a fixed layout (most often one number) compare in place,
        // by a plan made once for the whole keys an append compares.
        if (!AppendPlan.Known || AppendPlan.CompareCount != KeyRef->CompareCount) MakeAppendPlan();
        const int c = AppendPlan.Fixed ? CompareByAppendPlan(Key, page->GetPKey(n - 1))
                                       : page->GetLeafController().CompareKeys(false, Session, n - 1, Key);
        if (c <= 0) return false;
        last = n;
        break;
      }
      const int32_t childNo = page->GetNodeController().GetChildPageNo(n - 1);
      if (childNo != hint.GetItem(level + 1).PageNo) return false;
      // The level as a descent would record it; the page number is the
      // hint's already.
      item.Position = n - 1;
      item.EntryCount = n;
      page = &pinned.Pin(*page, Session, childNo);
    }
  } catch (const EVldException&) {
    // Pages a stale hint names are for a descent to judge.
    return false;
  }
  // The leaf is still pinned. The hint, cut back to the levels above, is
  // the path the insert takes and then ends with the new entry's own item;
  // the next append checks page numbers only, and a split it makes sends
  // that one to a search.
  hint.Truncate(count - 1);
  if (!Reference) {
    // Only an insert through the hint (no Reference here) compares its key.
    hint.AddItem(page->GetPageNo(), last, last);
    InsertHint.Key.assign(Key, Key + KeyRef->ShortKeySize);
    InsertHint.Valid = true;
    return true;
  }
  InsertHint.Valid = false;
  try {
    page->GetLeafController().InsertLeafEntryAt(Session, Key, hint, Reference, last);
  } catch (...) {
    hint.Clear();
    throw;
  }
  // Still pinned: when the leaf passed entries on to its left neighbour,
  // or split and kept the upper half, it is still the tree's last leaf (an
  // insert frees no page) and the run goes on from it.
  NoteAppendRun(Session, *page);
  return true;
}

void TVldBTreeRecordIndex::NoteAppendRun(int32_t Session, const TVldBTreePage& Leaf) {
  // A leaf without a right neighbour is the last of its tree.
  AppendRun.Valid = false;
  int64_t epoch = 0;
  int32_t counter = 0;
  if (!Table->GetChangeStamp(epoch, counter) || !Leaf.GetIsLeaf() || Leaf.GetRightPageNo() != -1) return;
  AppendRun = {true, Session, IndexDef->RootPageNo, epoch, counter, Leaf.GetPageNo(), Leaf.GetEntryCount()};
}

bool TVldBTreeRecordIndex::AppendToRunLeaf(int32_t Session, int32_t RootPageNo, const void* RecordBuffer,
                                           const uint8_t* Reference) {
  int64_t epoch = 0;
  int32_t counter = 0;
  // Keys of a fixed layout never use partial lengths: only the parts
  // compared must be all of them, as the plan was made for.
  if (AppendRun.Session != Session || AppendRun.RootPageNo != RootPageNo || !Table->GetChangeStamp(epoch, counter) ||
      epoch != AppendRun.Epoch || static_cast<int64_t>(counter) != static_cast<int64_t>(AppendRun.Counter) + 1 ||
      KeyRef->ShortKeySize != KeyRef->FullKeySize || !AppendPlan.Known ||
      AppendPlan.CompareCount != KeyRef->CompareCount || KeyRef->CompareCount != KeyRef->GetPartCount() ||
      (!AppendPlan.Fixed && !HasDefaultCompareSettings()))
    return false;
  // A key of one whole number is made here in place, as
  // MakeShortKeyFromRecordBuffer would make it; any other key by it.
  uint8_t whole[9] = {};
  std::optional<TShortKey> made;
  const uint8_t* key = whole;
  if (AppendPlan.Whole != 0) {
    const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
    if ((record[AppendPlan.FieldNo / 8] >> (AppendPlan.FieldNo % 8)) & 1) whole[0] = 1;
    else if (AppendPlan.Whole == 4) std::memcpy(whole + 1, record + AppendPlan.RecordOffset, 4);
    else std::memcpy(whole + 1, record + AppendPlan.RecordOffset, 8);
    KeyRef->LastRecordBuffer = RecordBuffer;
  } else {
    made.emplace(*KeyRef, RecordBuffer);
    key = made->data();
  }
  TVldPageManager& manager = View->GetManager();
  TVldPage* page = nullptr;
  try {
    page = manager.GetPage(Session, AppendRun.LeafPageNo, true, VldBTreePageType);
  } catch (const EVldException&) {
    // A leaf that cannot be had is for a descent to judge.
    return false;
  }
  struct TRelease {
    TVldPageManager& Manager;
    TVldPage* Page;
    ~TRelease() { Manager.PutPage(Page); }
  } release{manager, page};
  // What the run left: a last leaf, as full as the last append made it,
  // with room for one more and a key below this one at its end.
  int32_t size = 0;
  uint8_t* const slot = View->GetLeafEndSlot(*page, AppendRun.EntryCount, size);
  if (!slot) return false;
  const uint8_t* const last = slot - size;
  if (AppendPlan.Whole != 0 && (key[0] | last[0]) == 0) {
    using keyref_detail::LoadValue;
    if (AppendPlan.Whole == 4 ? LoadValue<int32_t>(key + 1) <= LoadValue<int32_t>(last + 1)
                              : LoadValue<int64_t>(key + 1) <= LoadValue<int64_t>(last + 1))
      return false;
  } else if (AppendPlan.Fixed) {
    if (CompareByAppendPlan(key, last) <= 0) return false;
  } else {
    try {
      if (KeyRef->CompareShortKeys(key, last, false, Session, nullptr, last + KeyRef->ShortKeySize) <= 0) return false;
    } catch (const EVldException&) {
      return false;
    }
  }
  View->AppendAtLeafEnd(*page, slot, size, key, Reference);
  InsertHint.Valid = false;
  AppendRun.Counter = counter;
  AppendRun.EntryCount += 1;
  return true;
}

int TVldBTreeRecordIndex::CompareByAppendPlan(const uint8_t* Key1, const uint8_t* Key2) const {
  if (AppendPlan.Whole != 0) {
    const int32_t at = AppendPlan.Plan.Parts[0].Offset;
    // Neither null: the values order as numbers.
    if ((Key1[at] | Key2[at]) == 0) {
      using keyref_detail::LoadValue;
      using keyref_detail::OrderOf;
      if (AppendPlan.Whole == 4) return OrderOf(LoadValue<int32_t>(Key1 + at + 1), LoadValue<int32_t>(Key2 + at + 1));
      return OrderOf(LoadValue<int64_t>(Key1 + at + 1), LoadValue<int64_t>(Key2 + at + 1));
    }
  }
  return CompareByFixedKeyPlan(AppendPlan.Plan, Key1, Key2);
}

void TVldBTreeRecordIndex::MakeAppendPlan() {
  AppendPlan.Fixed = KeyRef->GetFixedKeyPlan(AppendPlan.Plan);
  AppendPlan.CompareCount = KeyRef->CompareCount;
  AppendPlan.Whole = 0;
  // The key is then the part alone: a null byte and the number's bytes.
  if (AppendPlan.Fixed && AppendPlan.Plan.Count == 1 && KeyRef->GetPartCount() == 1 &&
      !AppendPlan.Plan.Parts[0].Descending && AppendPlan.Plan.Parts[0].Offset == 0 &&
      KeyRef->ShortKeySize == AppendPlan.Plan.Parts[0].DataSize + 1 && KeyRef->Parts[0].ShortTail == 0) {
    const TVldFixedKeyPlan::TPart& part = AppendPlan.Plan.Parts[0];
    switch (part.Kind) {
      case static_cast<uint8_t>(bftSignedInt32):
      case static_cast<uint8_t>(bftDate):
      case static_cast<uint8_t>(bftTime):
        if (part.DataSize == 4) AppendPlan.Whole = 4;
        break;
      case static_cast<uint8_t>(bftSignedInt64):
        if (part.DataSize == 8) AppendPlan.Whole = 8;
        break;
      default:
        break;
    }
    AppendPlan.RecordOffset = KeyRef->Parts[0].RecordOffset;
    AppendPlan.FieldNo = KeyRef->Parts[0].FieldNo;
  }
  AppendPlan.Known = true;
}

bool TVldBTreeRecordIndex::FindEqualKeyForInsert(int32_t Session, TVldBTreePage& Root, const uint8_t* Key) {
  if (HintedAppend(Session, Root, Key)) return false;
  // The descent of FindByCondition(scEqual) for a key that ties no
  // separator, which then leads to one child per level. Anything else (a
  // tie, an empty page) is left to FindByCondition itself.
  TPinnedDescent pinned;
  vldbtree::TVldKeyPath path;
  TVldBTreePage* page = &Root;
  const TVldSearchPlanScope plan(*KeyRef);
  for (int32_t level = 0;; ++level) {
    const int32_t n = page->GetEntryCount();
    if (n == 0) break;
    TVldKeyPathPosition where = kppUnknown;
    if (page->GetIsLeaf()) {
      const int32_t position = page->GetLeafController().GetKeyPosition(true, Session, Key, nullptr, 0, where, kstFirst);
      if (where == kppOnKey) return true;
      // Cut keys too: a cut key that ties a neighbour on its stored
      // prefix fails the hint's check of strict order on the stored keys
      // alone, and the insert searches; one that differs from both lies
      // where a descent would put it, whatever its full value.
      path.AddItem(page->GetPageNo(), position, n);
      InsertHint.Path.Assign(path);
      InsertHint.Session = Session;
      InsertHint.RootPageNo = Root.GetPageNo();
      InsertHint.Key.assign(Key, Key + KeyRef->ShortKeySize);
      InsertHint.Valid = true;
      return false;
    }
    TVldBTreeNodeController& node = page->GetNodeController();
    const int32_t first = node.GetKeyPosition(false, Session, Key, nullptr, 1, where, kstFirst);
    if (where == kppOnKey || first < 1 || first > n) break;
    path.AddItem(page->GetPageNo(), first - 1, n);
    page = &pinned.Pin(*page, Session, node.GetChildPageNo(first - 1));
  }
  vldbtree::TVldKeyPath found;
  return Root.FindByCondition(Session, true, found, scEqual, Key);
}

bool TVldBTreeRecordIndex::InsertWithHint(int32_t Session, TVldBTreePage& Root, const uint8_t* Key,
                                          const uint8_t* Reference) {
  // The hint holds where CanInsertRecord found room for the key. It is
  // used only when the pages still say so: every level links to the next,
  // from this root down to a leaf, and the key lies strictly between two
  // neighbouring entries of that leaf, or after the last entry of the last
  // leaf (every level's last child: keys rising from row to row). Such a
  // key belongs to that leaf alone, so the insert, splits included, is the
  // one a descent would make.
  const vldbtree::TVldKeyPath& hint = InsertHint.Path;
  const int32_t count = hint.GetCount();
  if (InsertHint.Session != Session || InsertHint.RootPageNo != Root.GetPageNo() || count <= 0 ||
      static_cast<int32_t>(InsertHint.Key.size()) != KeyRef->ShortKeySize ||
      std::memcmp(InsertHint.Key.data(), Key, InsertHint.Key.size()) != 0 || !HasDefaultCompareSettings())
    return false;
  TPinnedDescent pinned;
  vldbtree::TVldKeyPath path;
  TVldBTreePage* page = &Root;
  bool lastChildren = true;
  int32_t position = 0;
  try {
    for (int32_t level = 0;; ++level) {
      const auto& item = hint.GetItem(level);
      const int32_t n = page->GetEntryCount();
      if (page->GetPageNo() != item.PageNo || page->GetIsLeaf() != (level == count - 1)) return false;
      if (level == count - 1) {
        const int32_t p = item.Position;
        TVldBTreeLeafController& leaf = page->GetLeafController();
        const bool afterAll = lastChildren && p == n;
        if (p < 1 || (p >= n && !afterAll) || leaf.CompareKeys(false, Session, p - 1, Key) <= 0 ||
            (!afterAll && leaf.CompareKeys(false, Session, p, Key) >= 0))
          return false;
        position = p;
        break;
      }
      if (item.Position < 0 || item.Position >= n) return false;
      lastChildren = lastChildren && item.Position == n - 1;
      const int32_t childNo = page->GetNodeController().GetChildPageNo(item.Position);
      if (childNo != hint.GetItem(level + 1).PageNo) return false;
      path.AddItem(item.PageNo, item.Position, n);
      page = &pinned.Pin(*page, Session, childNo);
    }
  } catch (const EVldException&) {
    // A stale hint may lead to pages a descent would not visit: what they
    // hold is for the descent to find, or not.
    return false;
  }
  page->GetLeafController().InsertLeafEntryAt(Session, Key, path, Reference, position);
  return true;
}

bool TVldBTreeRecordIndex::DeleteEntry(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer) {
  AppendRun.Valid = false;
  if (!RecordBuffer) RaiseNilPointer(err::IndexDelete);
  TRootPage root(*this, Session, err::IndexUpkeep);
  const TShortKey key(*KeyRef, RecordBuffer);
  const TRecordIDBytes ref(RecordID);
  vldbtree::TVldKeyPath path;
  return root->DeleteLeafEntry(Session, key.data(), path, ref.data());
}

void TVldBTreeRecordIndex::InsertRecord(TVldCursor* Cursor) {
  if (!Cursor) RaiseNilPointer(err::IndexUpkeep);
  InsertEntry(CursorSession(Cursor), Cursor->CurrentRecordID, Cursor->CurrentRecordBuffer);
}

bool TVldBTreeRecordIndex::InsertRecordIfUnique(TVldCursor* Cursor) {
  if (!Cursor) RaiseNilPointer(err::IndexUpkeep);
  return InsertEntry(CursorSession(Cursor), Cursor->CurrentRecordID, Cursor->CurrentRecordBuffer, true);
}

void TVldBTreeRecordIndex::DeleteRecord(TVldCursor* Cursor) {
  if (!Cursor) RaiseNilPointer(err::IndexDelete);
  if (!DeleteEntry(CursorSession(Cursor), Cursor->CurrentRecordID, Cursor->CurrentRecordBuffer))
    throw EVldException(err::IndexDelete, "Index error: cannot delete entry. Entry not found");
}

void TVldBTreeRecordIndex::DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs,
                                         const void* const* RecordBuffers, size_t Count) {
  AppendRun.Valid = false;
  if (Count == 0) return;
  if (!RecordIDs || !RecordBuffers) RaiseNilPointer(err::IndexDelete);
  if (!KeyRef) RaiseNoTree(err::IndexDelete);
  // A key cut short of its value is told from its equals by reading the
  // record of the key searched for, which the key plan keeps one at a
  // time: such keys go one by one.
  if (!DeletesByKey()) {
    for (size_t i = 0; i < Count; ++i) {
      if (!RecordBuffers[i]) RaiseNilPointer(err::IndexDelete);
      if (!DeleteEntry(Session, RecordIDs[i], RecordBuffers[i]))
        throw EVldException(err::IndexDelete, "Index error: cannot delete entry. Entry not found");
    }
    return;
  }
  TDeleteRun run;
  ReserveDeleteRun(run, Count);
  AddToDeleteRun(run, RecordIDs, RecordBuffers, Count);
  DeleteRun(Session, run);
}

bool TVldBTreeRecordIndex::DeletesByKey() const {
  if (!KeyRef) RaiseNoTree(err::IndexDelete);
  const bool cut = std::any_of(KeyRef->Parts.begin(), KeyRef->Parts.end(),
                               [](const TVldBTreeKeyPart& Part) { return Part.ShortTail > 0; });
  return !cut && KeyRef->ShortKeySize == KeyRef->FullKeySize;
}

void TVldBTreeRecordIndex::ReserveDeleteRun(TDeleteRun& Run, size_t Count) const {
  if (!KeyRef) RaiseNoTree(err::IndexDelete);
  const size_t keySize = static_cast<size_t>(std::max(KeyRef->ShortKeySize, 1));
  Run.Keys.reserve(keySize * Count);
}

void TVldBTreeRecordIndex::AddToDeleteRun(TDeleteRun& Run, const TVldPageItemID* RecordIDs,
                                          const void* const* RecordBuffers, size_t Count) {
  AppendRun.Valid = false;
  if (Count == 0) return;
  if (!RecordIDs || !RecordBuffers) RaiseNilPointer(err::IndexDelete);
  if (!KeyRef) RaiseNoTree(err::IndexDelete);
  // Every part takes part, whole, as in the tree's own order.
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(nullptr, false);
  KeyRef->CompareCount = KeyRef->GetPartCount();
  const size_t keySize = static_cast<size_t>(std::max(KeyRef->ShortKeySize, 1));
  const size_t first = Run.Count;
  if (first == 0) Run.RecordIDs = RecordIDs;
  else if (RecordIDs != Run.RecordIDs + first)
    throw EVldException(err::IndexDelete, "Index error: a run's records are not one array");
  Run.Keys.resize(keySize * (first + Count));
  for (size_t i = 0; i < Count; ++i) {
    if (!RecordBuffers[i]) RaiseNilPointer(err::IndexDelete);
    KeyRef->MakeShortKeyFromRecordBuffer(RecordBuffers[i], Run.Keys.data() + (first + i) * keySize);
  }
  KeyRef->LastRecordBuffer = nullptr;
  Run.Count = first + Count;
}

void TVldBTreeRecordIndex::DeleteRun(int32_t Session, const TDeleteRun& Run) {
  AppendRun.Valid = false;
  const size_t Count = Run.Count;
  if (Count == 0) return;
  if (!KeyRef) RaiseNoTree(err::IndexDelete);
  const auto missing = [] {
    throw EVldException(err::IndexDelete, "Index error: cannot delete entry. Entry not found");
  };
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(nullptr, false);
  KeyRef->CompareCount = KeyRef->GetPartCount();
  KeyRef->LastRecordBuffer = nullptr;
  const size_t keySize = static_cast<size_t>(std::max(KeyRef->ShortKeySize, 1));
  const uint8_t* keys = Run.Keys.data();
  const TVldPageItemID* ids = Run.RecordIDs;
  if (!ids) RaiseNilPointer(err::IndexDelete);
  if (Count > UINT32_MAX) throw EVldException(err::IndexDelete, "Index error: too many entries in one delete");
  // The tree's order: keys, then references (page, then item). The order
  // is kept as positions in the run, and the entries the tree takes, with
  // their references, are made from it a window at a time.
  const auto before = [&](uint32_t A, uint32_t B) {
    const int c = KeyRef->CompareShortKeys(keys + A * keySize, keys + B * keySize, false, Session, nullptr, nullptr);
    if (c != 0) return c < 0;
    if (ids[A].PageNo != ids[B].PageNo) return ids[A].PageNo < ids[B].PageNo;
    return ids[A].ItemNo < ids[B].ItemNo;
  };
  std::vector<uint32_t> order(Count);
  for (size_t i = 0; i < Count; ++i) order[i] = static_cast<uint32_t>(i);
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  const size_t kWindow = std::max<size_t>(DeleteWindow, 1);
  std::vector<TVldBTreeEntryRef> entries(std::min(Count, kWindow));
  std::vector<uint8_t> references(entries.size() * kReferenceSize);
  for (size_t first = 0; first < Count; first += kWindow) {
    const size_t window = std::min(kWindow, Count - first);
    for (size_t i = 0; i < window; ++i) {
      uint8_t* reference = references.data() + i * kReferenceSize;
      const TVldPageItemID& id = ids[order[first + i]];
      StoreInt32LE(reference, id.PageNo);
      StoreUInt16LE(reference + 4, id.ItemNo);
      entries[i] = {keys + order[first + i] * keySize, reference};
    }
    for (size_t done = 0; done < window;) {
      TRootPage root(*this, Session, err::IndexUpkeep);
      vldbtree::TVldKeyPath path;
      const int32_t step = static_cast<int32_t>(window - done);
      const int32_t deleted = root->DeleteLeafEntries(Session, entries.data() + done, step, path);
      if (deleted <= 0) missing();
      done += static_cast<size_t>(deleted);
    }
  }
}

bool TVldBTreeRecordIndex::UpdateChangesKey(TVldCursor* Cursor) {
  if (!Cursor || !Table) RaiseNilPointer(err::IndexUpdate);
  const void* oldBuffer = Table->GetRecordBufferBeforeEdit(*Cursor);
  const void* newBuffer = Cursor->CurrentRecordBuffer;
  if (!oldBuffer || !newBuffer) RaiseNilPointer(err::IndexUpdate);
  if (!KeyRef) RaiseNoTree(err::IndexUpkeep);
  const int32_t parts = KeyRef->GetPartCount();
  return !KeyRef->SameKeyBytes(oldBuffer, newBuffer, parts) && CompareRecordBuffersByIndex(oldBuffer, newBuffer, parts) != 0;
}

void TVldBTreeRecordIndex::UpdateRecord(TVldCursor* Cursor, bool BeforeChange) {
  if (!UpdateChangesKey(Cursor)) return;
  const void* oldBuffer = Table->GetRecordBufferBeforeEdit(*Cursor);
  const void* newBuffer = Cursor->CurrentRecordBuffer;
  const int32_t session = CursorSession(Cursor);
  if (BeforeChange) {
    if (!DeleteEntry(session, Cursor->CurrentRecordID, oldBuffer))
      throw EVldException(err::IndexUpdate, "Index error: cannot delete entry. Entry not found");
  } else {
    InsertEntry(session, Cursor->CurrentRecordID, newBuffer);
  }
}

// --- Uniqueness ---------------------------------------------------------------------

bool TVldBTreeRecordIndex::CanInsertRecord(int32_t Session, const void* RecordBuffer) {
  TRootPage root(*this, Session, err::IndexUniqueness);
  if (!IndexDef->Unique && !IndexDef->Primary) return true;
  if (!RecordBuffer) RaiseNilPointer(err::IndexUniqueness);
  std::optional<TCompareSettings> settings;
  if (!HasDefaultCompareSettings()) {
    settings.emplace(*KeyRef);
    KeyRef->SetPartialCompare(nullptr, false);
    KeyRef->CompareCount = KeyRef->GetPartCount();
  }
  const TShortKey key(*KeyRef, RecordBuffer);
  InsertHint.Valid = false;
  return !FindEqualKeyForInsert(Session, *root, key.data());
}

bool TVldBTreeRecordIndex::CanUpdateRecord(int32_t Session, const void* OldBuffer, const void* NewBuffer) {
  if (!KeyRef) RaiseNoTree(err::IndexUniqueness);
  if (!OldBuffer || !NewBuffer) RaiseNilPointer(err::IndexUniqueness);
  const int32_t parts = KeyRef->GetPartCount();
  if (KeyRef->SameKeyBytes(OldBuffer, NewBuffer, parts) || CompareRecordBuffersByIndex(OldBuffer, NewBuffer, parts) == 0)
    return true;
  return CanInsertRecord(Session, NewBuffer);
}

int TVldBTreeRecordIndex::CompareRecordBuffersByIndex(const void* Buffer1, const void* Buffer2, int32_t FieldCount) {
  if (!KeyRef) RaiseNilPointer(err::CompareFirstBufferNil);
  if (!Buffer1) RaiseNilPointer(err::CompareFirstBufferNil);
  if (!Buffer2) RaiseNilPointer(err::CompareSecondBufferNil);
  // Most updates leave a key's columns as they were: equal bytes need no
  // keys built.
  if (KeyRef->SameKeyBytes(Buffer1, Buffer2, FieldCount)) return 0;
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(nullptr, false);
  KeyRef->CompareCount = FieldCount;
  std::vector<uint8_t> key1(static_cast<size_t>(std::max(KeyRef->FullKeySize, 1)));
  std::vector<uint8_t> key2(key1.size());
  KeyRef->MakeFullKeyFromRecordBuffer(Buffer1, key1.data());
  KeyRef->MakeFullKeyFromRecordBuffer(Buffer2, key2.data());
  return KeyRef->CompareFullKeys(key1.data(), key2.data());
}

// --- Positions ------------------------------------------------------------------------

bool TVldBTreeRecordIndex::GetFirstPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  TRootPage root(*this, Session, err::IndexFirstPosition);
  Path.Clear();
  return root->GetFirstPosition(Session, Path);
}

bool TVldBTreeRecordIndex::GetLastPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  TRootPage root(*this, Session, err::IndexLastPosition);
  Path.Clear();
  return root->GetLastPosition(Session, Path);
}

bool TVldBTreeRecordIndex::GetNextPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t count = Path.GetCount();
  if (count <= 0) RaiseInvalidPosition(err::IndexStepPathEmpty);
  if (!View) RaiseNoTree(err::IndexNavigation);
  int32_t level = count - 1;
  while (level >= 0 && Path.GetItem(level).Position >= Path.GetItem(level).EntryCount - 1) --level;
  if (level < 0) return false;
  if (level == count - 1) {
    // The next entry of the same leaf: no page to read, nothing to fail.
    ++Path.GetItem(level).Position;
    return true;
  }
  // Work on a copy so that a broken chain leaves the caller's path as it was.
  vldbtree::TVldKeyPath next;
  next.Assign(Path);
  ++next.GetItem(level).Position;
  for (int32_t l = level + 1; l < count; ++l) {
    auto& item = next.GetItem(l);
    int32_t rightNo;
    bool leaf;
    {
      TVldBTreePinnedPage page(*View, Session, item.PageNo);
      rightNo = page->GetRightPageNo();
      leaf = page->GetIsLeaf();
    }
    if (rightNo == -1) throw EVldException(err::IndexNextPageInvalid, "Index error: invalid page number");
    TVldBTreePinnedPage right(*View, Session, rightNo);
    const int32_t n = right->GetEntryCount();
    // A neighbour of another level, or an empty one, cannot be stepped onto.
    if (right->GetIsLeaf() != leaf || n <= 0 || rightNo == item.PageNo) RaiseDamagedIndexPage(rightNo);
    item = {rightNo, 0, n};
  }
  Path.Assign(next);
  return true;
}

bool TVldBTreeRecordIndex::GetPriorPosition(int32_t Session, vldbtree::TVldKeyPath& Path) {
  const int32_t count = Path.GetCount();
  if (count <= 0) RaiseInvalidPosition(err::IndexStepPathEmpty);
  if (!View) RaiseNoTree(err::IndexNavigation);
  int32_t level = count - 1;
  while (level >= 0 && Path.GetItem(level).Position < 1) --level;
  if (level < 0) return false;
  if (level == count - 1) {
    --Path.GetItem(level).Position;
    return true;
  }
  vldbtree::TVldKeyPath prior;
  prior.Assign(Path);
  --prior.GetItem(level).Position;
  for (int32_t l = level + 1; l < count; ++l) {
    auto& item = prior.GetItem(l);
    int32_t leftNo;
    bool leaf;
    {
      TVldBTreePinnedPage page(*View, Session, item.PageNo);
      leftNo = page->GetLeftPageNo();
      leaf = page->GetIsLeaf();
    }
    if (leftNo == -1) throw EVldException(err::IndexPriorPageInvalid, "Index error: invalid page number");
    TVldBTreePinnedPage left(*View, Session, leftNo);
    const int32_t n = left->GetEntryCount();
    if (left->GetIsLeaf() != leaf || n <= 0 || leftNo == item.PageNo) RaiseDamagedIndexPage(leftNo);
    item = {leftNo, n - 1, n};
  }
  Path.Assign(prior);
  return true;
}

bool TVldBTreeRecordIndex::GetPosition(int32_t Session, bool FromEnd, bool Forward, vldbtree::TVldKeyPath& Path) {
  if (FromEnd) return Forward ? GetFirstPosition(Session, Path) : GetLastPosition(Session, Path);
  return Forward ? GetNextPosition(Session, Path) : GetPriorPosition(Session, Path);
}

void TVldBTreeRecordIndex::GetRecordID(int32_t Session, const vldbtree::TVldKeyPath& Path, TVldPageItemID& RecordID) {
  if (!View) RaiseNoTree(err::IndexNavigation);
  TPathLeaf leaf(*View, Session, Path, err::IndexPositionInvalid);
  if (leaf->GetReferenceSize() != kReferenceSize) RaiseDamagedIndexPage(leaf->GetPageNo());
  RecordID = ReadRecordID(leaf->GetPReference(Path.GetItem(Path.GetCount() - 1).Position));
}

std::unique_ptr<TVldIndexPosition> TVldBTreeRecordIndex::CreateIndexPosition() {
  return std::make_unique<TVldBTreeIndexPosition>();
}

void TVldBTreeRecordIndex::FreeIndexPosition(std::unique_ptr<TVldIndexPosition>& Position) { Position.reset(); }

bool TVldBTreeRecordIndex::GetIndexPosition(int32_t Session, const TVldPageItemID& RecordID, const void* RecordBuffer,
                                            TVldIndexPosition& Position) {
  auto* position = dynamic_cast<TVldBTreeIndexPosition*>(&Position);
  if (!position) RaiseNilPointer(err::IndexPositionOfRecord);
  TRootPage root(*this, Session, err::IndexPositionOfRecord);
  vldbtree::TVldKeyPath& path = position->Path;
  path.Clear();
  const TRecordIDBytes ref(RecordID);
  if (!RecordBuffer) return root->FindEntry(Session, nullptr, path, ref.data());
  const TShortKey key(*KeyRef, RecordBuffer);
  return root->FindEntry(Session, key.data(), path, ref.data());
}

int TVldBTreeRecordIndex::CompareRecordPositionsInIndex(const TVldIndexPosition& Position1,
                                                        const TVldIndexPosition& Position2) {
  const auto* p1 = dynamic_cast<const TVldBTreeIndexPosition*>(&Position1);
  if (!p1) RaiseNilPointer(10384);
  const auto* p2 = dynamic_cast<const TVldBTreeIndexPosition*>(&Position2);
  if (!p2) RaiseNilPointer(10385);
  return p1->Path.Compare(p2->Path);
}

void TVldBTreeRecordIndex::GetRecordIDByIndexPosition(int32_t Session, const TVldIndexPosition& Position,
                                                      TVldPageItemID& RecordID) {
  const auto* position = dynamic_cast<const TVldBTreeIndexPosition*>(&Position);
  if (!position) RaiseNilPointer(err::IndexPositionInvalid);
  const vldbtree::TVldKeyPath& path = position->Path;
  const int32_t count = path.GetCount();
  if (count <= 0) RaiseInvalidPosition(err::IndexPositionInvalid);
  // Views on the stack: this runs once per row a scan or a search hands
  // back, and a view per level would be an allocation per level.
  TRootPage root(*this, Session, err::IndexNavigation);
  std::optional<TVldBTreePinnedPage> child;
  TVldBTreePage* page = &*root;
  for (int32_t level = 0; level < count; ++level) {
    const int32_t p = path.GetItem(level).Position;
    const bool last = level == count - 1;
    if (p < 0 || p >= page->GetEntryCount() || page->GetIsLeaf() != last)
      RaiseInvalidPosition(err::IndexPositionInvalid);
    if (last) {
      if (page->GetReferenceSize() != kReferenceSize) RaiseDamagedIndexPage(page->GetPageNo());
      RecordID = ReadRecordID(page->GetPReference(p));
      return;
    }
    const int32_t childNo = LoadInt32LE(page->GetPReference(p));
    child.reset();
    child.emplace(*View, Session, childNo);
    page = &**child;
  }
}

// --- Navigation -------------------------------------------------------------------------

void TVldBTreeRecordIndex::AnswerStep(int32_t Session, TVldNavigationInfo& Info, bool Found,
                                      const vldbtree::TVldKeyPath& Path, TVldIndexPositionCache* Cache,
                                      int32_t ChangeCounter) {
  if (!Found) {
    if (Info.GetRecordMode == grmPrior) {
      Info.GetRecordResult = grrBOF;
      Info.BeforeFirst = true;
      Info.AfterLast = false;
    } else {
      Info.GetRecordResult = grrEOF;
      Info.AfterLast = true;
      Info.BeforeFirst = false;
    }
    return;
  }
  TVldPageItemID id;
  {
    if (!View) RaiseNoTree(err::IndexNavigation);
    TPathLeaf leaf(*View, Session, Path, err::IndexPositionInvalid);
    if (leaf->GetReferenceSize() != kReferenceSize) RaiseDamagedIndexPage(leaf->GetPageNo());
    const int32_t position = Path.GetItem(Path.GetCount() - 1).Position;
    id = ReadRecordID(leaf->GetPReference(position));
    // Steps in key order read records scattered over the table: the one a
    // few entries further in the step's direction is asked for now, so
    // that its bytes are at hand when its own step comes.
    const int32_t ahead = position + (Info.GetRecordMode == grmPrior ? -kReadAheadEntries : kReadAheadEntries);
    if (ahead >= 0 && ahead < leaf->GetEntryCount()) Table->PrefetchRecord(ReadRecordID(leaf->GetPReference(ahead)));
  }
  ReadStepRecord(Session, Info, id);
  if (Cache) {
    auto* cached = static_cast<vldbtree::TVldCursorKeyPath*>(CachedPathOf(Cache));
    if (!cached) {
      auto made = std::make_unique<vldbtree::TVldCursorKeyPath>();
      cached = made.get();
      Cache->KeyPath = std::move(made);
    }
    cached->Assign(Path);
    Cache->IndexID = IndexDef->ObjectID;
    Cache->TableState = ChangeCounter;
    Cache->RecordID = id;
  }
}

void TVldBTreeRecordIndex::ReadStepRecord(int32_t Session, TVldNavigationInfo& Info, const TVldPageItemID& RecordID) {
  Info.GetRecordResult = grrOK;
  Info.BeforeFirst = false;
  Info.AfterLast = false;
  Info.RecordID = RecordID;
  const TVldGetRecordMode mode = Info.GetRecordMode;
  Info.GetRecordMode = grmCurrent;
  try {
    Table->ReadRecord(Session, Info);
  } catch (...) {
    Info.GetRecordMode = mode;
    throw;
  }
  Info.GetRecordMode = mode;
}

vldbtree::TVldKeyPath* TVldBTreeRecordIndex::CachedPathOf(TVldIndexPositionCache* Cache) {
  valdrin::TVldKeyPath* path = Cache ? Cache->KeyPath.get() : nullptr;
  if (!path) return nullptr;
  // The engine's factory makes every cache's path, so its kind is known
  // after the first step of a walk: an exact type match is a pointer
  // comparison, where a cast would search the class tree on every step.
  // Only the cursor's kind of path (the factory's) is handed back.
  if (typeid(*path) == typeid(vldbtree::TVldCursorKeyPath)) return static_cast<vldbtree::TVldCursorKeyPath*>(path);
  return dynamic_cast<vldbtree::TVldCursorKeyPath*>(path);
}

bool TVldBTreeRecordIndex::StepInCachedLeaf(int32_t Session, TVldNavigationInfo& Info, TVldIndexPositionCache* Cache,
                                            int32_t ChangeCounter) {
  if (!Cache || !View || !IndexDef || Cache->IndexID != IndexDef->ObjectID || Cache->TableState != ChangeCounter ||
      GetRootPageNo() == -1)
    return false;
  auto* cached = static_cast<vldbtree::TVldCursorKeyPath*>(CachedPathOf(Cache));
  if (!cached || cached->GetCount() <= 0) return false;
  auto& item = cached->GetItem(cached->GetCount() - 1);
  const bool forward = Info.GetRecordMode == grmNext;
  if (cached->RunNext < cached->Run.size() && cached->RunForward == forward && Cache->RecordID == Info.RecordID &&
      cached->RunPageNo == item.PageNo && cached->RunPosition == item.Position) {
    // The leaf is as it was when the run was taken (same stamps): the
    // step takes the run's next record without reading the leaf.
    const TVldPageItemID id = cached->Run[cached->RunNext];
    const size_t ahead = cached->RunNext + static_cast<size_t>(kReadAheadEntries);
    if (ahead < cached->Run.size()) Table->PrefetchRecord(cached->Run[ahead]);
    ReadStepRecord(Session, Info, id);
    ++cached->RunNext;
    item.Position += forward ? 1 : -1;
    cached->RunPosition = item.Position;
    Cache->RecordID = id;
    return true;
  }
  cached->ClearRun();
  TVldPageItemID id;
  int32_t next;
  try {
    // The table has not changed since the path was taken, so the levels
    // above its leaf still lead there: the step that stays in the leaf
    // finds its start, its entry and the entry read ahead under one pin.
    TVldBTreePinnedPage leaf(*View, Session, item.PageNo);
    const TVldBTreePage::TEntries entries = leaf->GetEntries();
    const int32_t n = entries.Count;
    if (!leaf->GetIsLeaf() || entries.ReferenceSize != kReferenceSize || n != item.EntryCount) return false;
    int32_t start = item.Position;
    if (start < 0 || start >= n) return false;
    if (!(Cache->RecordID == Info.RecordID)) {
      start = -1;
      for (int32_t distance = 1; distance <= kNearEntries && start < 0; ++distance) {
        for (const int32_t p : {item.Position - distance, item.Position + distance}) {
          if (p < 0 || p >= n || !(ReadRecordID(entries.Reference(p)) == Info.RecordID)) continue;
          start = p;
          break;
        }
      }
      if (start < 0) return false;
    }
    next = start + (forward ? 1 : -1);
    if (next < 0 || next >= n) {
      // The step leaves the leaf: the general step does it from here.
      item.Position = start;
      Cache->RecordID = Info.RecordID;
      return false;
    }
    id = ReadRecordID(entries.Reference(next));
    const int32_t ahead = next + (forward ? kReadAheadEntries : -kReadAheadEntries);
    if (ahead >= 0 && ahead < n) Table->PrefetchRecord(ReadRecordID(entries.Reference(ahead)));
    const int32_t step = forward ? 1 : -1;
    for (int32_t p = next + step, taken = 0; p >= 0 && p < n && taken < kRunEntries; p += step, ++taken)
      cached->Run.push_back(ReadRecordID(entries.Reference(p)));
    cached->RunForward = forward;
  } catch (const EVldException&) {
    // An unreadable leaf is for the search from the root to report.
    cached->ClearRun();
    return false;
  }
  // As in the general step, the cache follows only a read that returned.
  try {
    ReadStepRecord(Session, Info, id);
  } catch (...) {
    cached->ClearRun();
    throw;
  }
  item.Position = next;
  cached->RunPageNo = item.PageNo;
  cached->RunPosition = next;
  Cache->RecordID = id;
  return true;
}

void TVldBTreeRecordIndex::GetRecordBuffer(int32_t Session, TVldNavigationInfo& Info, TVldIndexPositionCache* Cache,
                                           int32_t ChangeCounter) {
  if (Info.GetRecordMode == grmCurrent)
    throw EVldException(err::IndexGetCurrentMode, "Invalid 'get record' mode for index: grmCurrent");
  if (!Info.BeforeFirst && !Info.AfterLast && StepInCachedLeaf(Session, Info, Cache, ChangeCounter)) return;
  // A cached path was taken in this tree, the table unchanged since: its
  // root was checked then, and the step reads the leaf alone.
  const bool aimed = !Info.BeforeFirst && !Info.AfterLast && GetRootPageNo() != -1 &&
                     AimPositionCache(Session, Info.RecordID, Cache, ChangeCounter);
  if (!aimed) {
    TRootPage root(*this, Session, err::IndexNavigation);
  }
  const bool forward = Info.GetRecordMode == grmNext;
  vldbtree::TVldKeyPath path;
  bool found;
  if (Info.BeforeFirst || Info.AfterLast) {
    // Stepping further out from an end stays there, as in every record
    // store: only the step into the records reaches one.
    if ((Info.BeforeFirst && !forward) || (Info.AfterLast && forward)) {
      Info.GetRecordResult = forward ? grrEOF : grrBOF;
      return;
    }
    found = Info.BeforeFirst ? GetFirstPosition(Session, path) : GetLastPosition(Session, path);
    if (!found) {
      // An empty index answers grrEOF whatever the request.
      Info.GetRecordResult = grrEOF;
      Info.AfterLast = true;
      Info.BeforeFirst = false;
      return;
    }
  } else {
    if (aimed) {
      path.Assign(static_cast<const vldbtree::TVldKeyPath&>(*Cache->KeyPath));
    } else {
      TVldBTreeIndexPosition position;
      if (!GetIndexPosition(Session, Info.RecordID, Info.RecordBuffer, position)) {
        Info.GetRecordResult = grrError;
        return;
      }
      path.Assign(position.Path);
    }
    found = forward ? GetNextPosition(Session, path) : GetPriorPosition(Session, path);
  }
  AnswerStep(Session, Info, found, path, Cache, ChangeCounter);
}

bool TVldBTreeRecordIndex::AimPositionCache(int32_t Session, const TVldPageItemID& RecordID, TVldIndexPositionCache* Cache,
                                            int32_t ChangeCounter) {
  // A data set that read ahead moves its cursor back a few records and
  // steps from there: the entries it passed lie in the leaf it read last.
  if (!Cache || !View || !IndexDef || Cache->IndexID != IndexDef->ObjectID || Cache->TableState != ChangeCounter)
    return false;
  auto* cached = static_cast<vldbtree::TVldCursorKeyPath*>(CachedPathOf(Cache));
  if (!cached || cached->GetCount() <= 0) return false;
  if (Cache->RecordID == RecordID) return true;
  // The table has not changed since the path was taken, so every level
  // above its leaf still leads there; only the place in the leaf moves.
  auto& item = cached->GetItem(cached->GetCount() - 1);
  try {
    TVldBTreePinnedPage leaf(*View, Session, item.PageNo);
    const int32_t n = leaf->GetEntryCount();
    if (!leaf->GetIsLeaf() || leaf->GetReferenceSize() != kReferenceSize || n != item.EntryCount) return false;
    for (int32_t distance = 1; distance <= kNearEntries; ++distance) {
      for (const int32_t p : {item.Position - distance, item.Position + distance}) {
        if (p < 0 || p >= n || !(ReadRecordID(leaf->GetPReference(p)) == RecordID)) continue;
        item.Position = p;
        Cache->RecordID = RecordID;
        cached->ClearRun();
        return true;
      }
    }
  } catch (const EVldException&) {
    // An unreadable leaf is for the search from the root to report.
  }
  return false;
}

size_t TVldBTreeRecordIndex::NextRecordIDsInLeaf(int32_t Session, const TVldPageItemID& RecordID,
                                                 TVldIndexPositionCache* Cache, int32_t ChangeCounter,
                                                 TVldPageItemID* IDs, size_t Max) {
  if (!IDs || Max == 0 || GetRootPageNo() == -1 || !AimPositionCache(Session, RecordID, Cache, ChangeCounter))
    return 0;
  auto* cached = static_cast<vldbtree::TVldCursorKeyPath*>(CachedPathOf(Cache));
  auto& item = cached->GetItem(cached->GetCount() - 1);
  size_t count = 0;
  try {
    // Unchanged table: the leaf is the one the cache was aimed in, its
    // entries where they were.
    TVldBTreePinnedPage leaf(*View, Session, item.PageNo);
    const TVldBTreePage::TEntries entries = leaf->GetEntries();
    const int32_t n = entries.Count;
    if (!leaf->GetIsLeaf() || entries.ReferenceSize != kReferenceSize || n != item.EntryCount || item.Position < 0 ||
        item.Position >= n)
      return 0;
    for (int32_t p = item.Position + 1; p < n && count < Max; ++p) IDs[count++] = ReadRecordID(entries.Reference(p));
  } catch (const EVldException&) {
    // An unreadable leaf is for the general step to report.
    return 0;
  }
  if (count == 0) return 0;
  cached->ClearRun();
  item.Position += static_cast<int32_t>(count);
  Cache->RecordID = IDs[count - 1];
  return count;
}

void TVldBTreeRecordIndex::GetClosestRecordBuffer(int32_t Session, TVldNavigationInfo& Info,
                                                  TVldIndexPositionCache* Cache, int32_t ChangeCounter) {
  if (Info.GetRecordMode == grmCurrent)
    throw EVldException(err::IndexGetCurrentMode, "Invalid 'get record' mode for index: grmCurrent");
  std::optional<TRootPage> root;
  root.emplace(*this, Session, err::IndexClosestRecord);
  if (!Info.RecordBuffer) RaiseNilPointer(err::IndexClosestRecord);
  const bool forward = Info.GetRecordMode == grmNext;
  bool found;
  vldbtree::TVldKeyPath path;
  {
    TCompareSettings settings(*KeyRef);
    KeyRef->SetPartialCompare(nullptr, false);
    KeyRef->CompareCount = KeyRef->GetPartCount();
    const TShortKey key(*KeyRef, Info.RecordBuffer);
    found = (*root)->FindByCondition(Session, forward, path, forward ? scGreater : scLower, key.data());
  }
  root.reset();
  AnswerStep(Session, Info, found, path, Cache, ChangeCounter);
}

// --- Record numbers ---------------------------------------------------------------------

int64_t TVldBTreeRecordIndex::GetRecNoByRecordID(int32_t Session, const TVldPageItemID& RecordID,
                                                 const void* RecordBuffer) {
  TVldBTreeIndexPosition position;
  if (!GetIndexPosition(Session, RecordID, RecordBuffer, position)) return -1;
  const vldbtree::TVldKeyPath& path = position.Path;
  const auto& leafItem = path.GetItem(path.GetCount() - 1);
  int64_t recNo = int64_t{leafItem.Position} + 1;
  TChainGuard guard;
  int32_t pageNo = leafItem.PageNo;
  guard.Visit(pageNo);
  for (;;) {
    int32_t leftNo;
    {
      TVldBTreePinnedPage page(*View, Session, pageNo);
      leftNo = page->GetLeftPageNo();
    }
    if (leftNo == -1) break;
    guard.Visit(leftNo);
    TVldBTreePinnedPage left(*View, Session, leftNo);
    if (!left->GetIsLeaf()) RaiseDamagedIndexPage(leftNo);
    recNo += left->GetEntryCount();
    pageNo = leftNo;
  }
  return recNo;
}

TVldPageItemID TVldBTreeRecordIndex::GetRecordIDByRecNo(int32_t Session, int64_t RecNo) {
  vldbtree::TVldKeyPath path;
  if (!GetFirstPosition(Session, path))
    throw EVldException(20074, "Cannot retrieve record from empty index");
  if (RecNo < 1) RaiseInvalidPosition(err::IndexPositionInvalid);
  int32_t pageNo = path.GetItem(path.GetCount() - 1).PageNo;
  int64_t before = 0;
  TChainGuard guard;
  while (pageNo != -1) {
    guard.Visit(pageNo);
    TVldBTreePinnedPage page(*View, Session, pageNo);
    if (!page->GetIsLeaf() || page->GetReferenceSize() != kReferenceSize) RaiseDamagedIndexPage(pageNo);
    const int32_t n = page->GetEntryCount();
    if (before + n >= RecNo) return ReadRecordID(page->GetPReference(static_cast<int32_t>(RecNo - before - 1)));
    before += n;
    pageNo = page->GetRightPageNo();
  }
  throw EVldException(err::IndexRecNoBeyondCount, "Cannot set RecNo greater than RecordCount");
}

// --- DISTINCT ---------------------------------------------------------------------------

void TVldBTreeRecordIndex::ApplyDistinctToRecordBitmap(int32_t Session, TVldRecordBitmap& Bitmap, int32_t FieldCount) {
  auto* visibility = dynamic_cast<TVldIndexOrderVisibility*>(&Bitmap);
  if (!visibility) throw EVldException(err::IndexDistinctNil, "Pointer is nil");
  vldbtree::TVldKeyPath path;
  if (!GetFirstPosition(Session, path)) return;
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(nullptr, false);
  KeyRef->CompareCount = FieldCount;
  const int32_t indexID = IndexDef->ObjectID;
  std::vector<uint8_t> lastKey(static_cast<size_t>(std::max(KeyRef->ShortKeySize, 1)));
  std::vector<uint8_t> lastRef(kReferenceSize);
  std::vector<uint8_t> key(lastKey.size()), ref(kReferenceSize);
  bool haveLast = false;
  TChainGuard guard;
  int32_t leafNo = -1;
  do {
    const auto& item = path.GetItem(path.GetCount() - 1);
    if (item.PageNo != leafNo) {
      leafNo = item.PageNo;
      guard.Visit(leafNo);
    }
    if (!visibility->IsRecordVisible(indexID, path)) continue;
    {
      TPathLeaf leaf(*View, Session, path, err::IndexPositionInvalid);
      std::memcpy(key.data(), leaf->GetPKey(item.Position), static_cast<size_t>(KeyRef->ShortKeySize));
      std::memcpy(ref.data(), leaf->GetPReference(item.Position), kReferenceSize);
    }
    if (haveLast &&
        KeyRef->CompareShortKeys(lastKey.data(), key.data(), true, Session, lastRef.data(), ref.data()) == 0) {
      visibility->HideRecord(indexID, path);
    } else {
      lastKey.swap(key);
      lastRef.swap(ref);
      haveLast = true;
    }
  } while (GetNextPosition(Session, path));
}

// --- Range search -------------------------------------------------------------------------

std::unique_ptr<TVldIndexSearchInfo> TVldBTreeRecordIndex::CreateSearchInfo() {
  return std::make_unique<TVldBTreeSearchInfo>();
}

void TVldBTreeRecordIndex::FreeSearchInfo(std::unique_ptr<TVldIndexSearchInfo>& SearchInfo) { SearchInfo.reset(); }

bool TVldBTreeRecordIndex::FindByCondition(int32_t Session, bool First, const TVldScanSearchCondition& Condition,
                                           vldbtree::TVldKeyPath& Path, int32_t Code,
                                           TVldBTreeFoundReference* Reference) {
  TRootPage root(*this, Session, Code);
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(Condition.KeyRecordBuffer, Condition.PartialKey);
  KeyRef->CompareCount = Condition.KeyFieldCount;
  const TShortKey key(*KeyRef, Condition.KeyRecordBuffer);
  const TVldSearchPlanScope plan(*KeyRef);
  Path.Clear();
  return root->FindByCondition(Session, First, Path, Condition.SearchCondition, key.data(), Reference);
}

bool TVldBTreeRecordIndex::IsLastMatch(int32_t Session, const TVldScanSearchCondition& Condition,
                                       const vldbtree::TVldKeyPath& Match, bool Forward) {
  try {
    vldbtree::TVldKeyPath beyond;
    beyond.Assign(Match);
    if (!(Forward ? GetNextPosition(Session, beyond) : GetPriorPosition(Session, beyond))) return true;
    TPathLeaf leaf(*View, Session, beyond, err::IndexPositionInvalid);
    const int32_t position = beyond.GetItem(beyond.GetCount() - 1).Position;
    // Compared as the search compares entries of a leaf.
    const uint8_t* record = leaf->GetReferenceSize() == kReferenceSize ? leaf->GetPReference(position) : nullptr;
    TCompareSettings settings(*KeyRef);
    KeyRef->SetPartialCompare(Condition.KeyRecordBuffer, Condition.PartialKey);
    KeyRef->CompareCount = Condition.KeyFieldCount;
    const TShortKey key(*KeyRef, Condition.KeyRecordBuffer);
    return KeyRef->CompareShortKeys(key.data(), leaf->GetPKey(position), true, Session, nullptr, record) != 0;
  } catch (const EVldException&) {
    // A broken sibling chain or an unreadable record: the search from the
    // root decides, as it did without this shortcut.
    return false;
  }
}

bool TVldBTreeRecordIndex::FindRecord(int32_t Session, bool Restart, bool Forward,
                                      const TVldScanSearchCondition& StartCondition,
                                      const TVldScanSearchCondition* EndCondition, void* RecordBuffer,
                                      TVldPageItemID& RecordID, TVldIndexSearchInfo& SearchInfo) {
  auto* info = SearchInfo.GetKind() == &TVldBTreeSearchInfo::kKind ? static_cast<TVldBTreeSearchInfo*>(&SearchInfo)
                                                                    : nullptr;
  if (!info) throw EVldException(20077, "Pointer is nil");
  if (Restart && info->Started) throw EVldException(err::IndexFindParamsInvalid, "Index error: invalid params");
  const bool hasStart = HasKey(StartCondition);
  vldbtree::TVldKeyPath& current = info->CurrentPosition;
  // Set when the current position already stands on the record to answer.
  bool onAnswer = Restart;
  // What the leaf of the match told while the search had it pinned: its
  // record, and whether the next entry holds another key.
  std::array<uint8_t, kReferenceSize> matchBytes{};
  TVldBTreeFoundReference matched{matchBytes.data(), kReferenceSize};
  matched.CheckNeighbour = Restart && StartCondition.SearchCondition == scEqual;
  if (Restart || !info->Started) {
    if (hasStart) {
      vldbtree::TVldKeyPath match;
      if (!FindByCondition(Session, Forward, StartCondition, match, err::IndexNavigation, &matched)) return false;
      if (Restart) {
        current.Assign(match);
      } else {
        TVldBTreeIndexPosition record;
        if (!GetIndexPosition(Session, RecordID, RecordBuffer, record)) return false;
        const int c = record.Path.Compare(match);
        if (Forward ? c < 0 : c > 0) {
          // The record lies before the range: the next answer is the match
          // itself, also when it is the index's first (last) entry.
          current.Assign(match);
          onAnswer = true;
        } else {
          current.Assign(record.Path);
        }
      }
    } else if (Restart) {
      if (!(Forward ? GetFirstPosition(Session, current) : GetLastPosition(Session, current))) return false;
    } else {
      TVldBTreeIndexPosition record;
      if (!GetIndexPosition(Session, RecordID, RecordBuffer, record)) return false;
      current.Assign(record.Path);
    }
  }
  if (!info->Started && hasStart) {
    const TVldScanSearchCondition& bound = EndCondition && HasKey(*EndCondition) ? *EndCondition : StartCondition;
    vldbtree::TVldKeyPath& end = info->EndPosition;
    info->HasEndPosition = false;
    // An equality search that starts where its own condition matched ends
    // there too when the neighbour beyond the match has another key, and
    // always when the whole key of a primary index is asked (it holds each
    // key once and no null).
    const TVldIndexDef* def = GetIndexDef();
    const bool wholePrimaryKey = def && def->Primary && !bound.PartialKey && def->GetColumnCount() > 0 &&
                                 bound.KeyFieldCount == def->GetColumnCount();
    if (Restart && &bound == &StartCondition && bound.SearchCondition == scEqual &&
        (wholePrimaryKey || (matched.NeighbourChecked ? matched.NeighbourDiffers
                                                      : IsLastMatch(Session, bound, current, Forward)))) {
      end.Assign(current);
    } else if (!FindByCondition(Session, !Forward, bound, end, err::IndexNavigation)) {
      return false;
    }
    info->HasEndPosition = true;
  }
  if (!onAnswer) {
    if (!(Forward ? GetNextPosition(Session, current) : GetPriorPosition(Session, current))) return false;
  }
  if (info->HasEndPosition) {
    const int c = current.Compare(info->EndPosition);
    if (Forward ? c > 0 : c < 0) return false;
  }
  // Standing on the match of a restarted search, whose record the search
  // copied from the leaf.
  if (Restart && hasStart && matched.Copied) RecordID = ReadRecordID(matchBytes.data());
  else GetRecordID(Session, current, RecordID);
  if (!info->Started) {
    info->Direction = Forward ? 1 : 0;
    info->Started = true;
  }
  return true;
}

bool TVldBTreeRecordIndex::FindFirstRecord(int32_t Session, const TVldScanSearchCondition& Condition,
                                           TVldPageItemID& RecordID) {
  vldbtree::TVldKeyPath path;
  // The search reads the found entry's reference from the leaf it stands
  // on, instead of pinning that leaf again by the path.
  std::array<uint8_t, kReferenceSize> bytes{};
  TVldBTreeFoundReference reference{bytes.data(), kReferenceSize};
  if (!(HasKey(Condition) ? FindByCondition(Session, true, Condition, path, err::IndexNavigation, &reference)
                          : GetFirstPosition(Session, path)))
    return false;
  if (reference.Copied) RecordID = ReadRecordID(bytes.data());
  else GetRecordID(Session, path, RecordID);
  return true;
}

void TVldBTreeRecordIndex::FindFirstRecords(int32_t Session, const TVldScanSearchCondition& Condition, size_t Count,
                                            const std::function<bool(size_t)>& Prepare,
                                            const std::function<void(const TVldPageItemID&)>& Visit) {
  // Only an equality on a whole key can be told from a leaf's entries
  // alone; a partial key's lengths also change with each key.
  if (!HasKey(Condition) || Condition.SearchCondition != scEqual || Condition.PartialKey) {
    TVldIndex::FindFirstRecords(Session, Condition, Count, Prepare, Visit);
    return;
  }
  TRootPage root(*this, Session, err::IndexNavigation);
  TCompareSettings settings(*KeyRef);
  KeyRef->SetPartialCompare(Condition.KeyRecordBuffer, false);
  KeyRef->CompareCount = Condition.KeyFieldCount;
  const TVldSearchPlanScope plan(*KeyRef);
  // The leaf the last descent ended on, pinned until the next one ends
  // elsewhere.
  std::optional<TVldBTreePinnedPage> leaf;
  int32_t leafNo = -1;
  vldbtree::TVldKeyPath path;
  for (size_t i = 0; i < Count; ++i) {
    if (!Prepare(i)) continue;
    const TShortKey key(*KeyRef, Condition.KeyRecordBuffer);
    if (leaf) {
      int32_t position = 0;
      bool equal = false;
      if ((*leaf)->GetLeafController().FindFirstEqualOnLeaf(key.data(), position, equal)) {
        if (equal) Visit(ReadRecordID((*leaf)->GetPReference(position)));
        continue;
      }
    }
    std::array<uint8_t, kReferenceSize> bytes{};
    TVldBTreeFoundReference reference{bytes.data(), kReferenceSize};
    path.Clear();
    if (!root->FindByCondition(Session, true, path, scEqual, key.data(), &reference)) continue;
    TVldPageItemID id;
    if (reference.Copied) id = ReadRecordID(bytes.data());
    else GetRecordID(Session, path, id);
    Visit(id);
    const int32_t found = LeafPageNoOf(path, err::IndexNavigation);
    if (found == leafNo) continue;
    leaf.reset();
    leafNo = -1;
    leaf.emplace(*View, Session, found);
    // Only a leaf with record references of the usual size is searched in
    // place; any other page leaves every key to the descent.
    if ((*leaf)->GetIsLeaf() && (*leaf)->GetReferenceSize() == kReferenceSize) {
      leafNo = found;
    } else {
      leaf.reset();
    }
  }
}

void TVldBTreeRecordIndex::CollectRange(int32_t Session, const TVldScanSearchCondition& StartCondition,
                                        const TVldScanSearchCondition* EndCondition, void* RecordBuffer,
                                        const std::function<void(const TVldPageItemID&)>& Visit) {
  // FindRecord finds the range's first record and its end, and each step
  // onto the next leaf; the entries after the first of a leaf are read
  // while it stays pinned, not by a pin of the leaf per entry.
  TVldBTreeSearchInfo info;
  TVldPageItemID id;
  if (!FindRecord(Session, true, true, StartCondition, EndCondition, RecordBuffer, id, info)) return;
  vldbtree::TVldKeyPath& current = info.CurrentPosition;
  for (;;) {
    Visit(id);
    {
      TPathLeaf leaf(*View, Session, current, err::IndexPositionInvalid);
      if (leaf->GetReferenceSize() != kReferenceSize) RaiseDamagedIndexPage(leaf->GetPageNo());
      auto& item = current.GetItem(current.GetCount() - 1);
      const int32_t last = std::min(item.EntryCount, leaf->GetEntryCount()) - 1;
      while (item.Position < last) {
        ++item.Position;
        if (info.HasEndPosition && current.Compare(info.EndPosition) > 0) return;
        Visit(ReadRecordID(leaf->GetPReference(item.Position)));
      }
    }
    if (!FindRecord(Session, false, true, StartCondition, EndCondition, RecordBuffer, id, info)) return;
  }
}

int TVldBTreeRecordIndex::CompareConditions(const TVldScanSearchCondition& Condition1,
                                            const TVldScanSearchCondition&) {
  switch (Condition1.SearchCondition) {
    case scGreater:
    case scGreaterEqual:
      return -1;
    case scLower:
    case scLowerEqual:
      return 1;
    default:
      return 0;
  }
}

int64_t TVldBTreeRecordIndex::GetApproxRangeRecordCount(int32_t Session, int64_t TableRecordCount,
                                                        const TVldScanSearchCondition* Condition1,
                                                        const TVldScanSearchCondition* Condition2) {
  { TRootPage root(*this, Session, err::IndexRangeEstimate); }
  if (TableRecordCount <= 0) return 0;
  const TVldScanSearchCondition* lower = Condition1;
  const TVldScanSearchCondition* upper = Condition2;
  if (Condition1 && Condition2) {
    if (CompareConditions(*Condition1, *Condition2) >= 0) std::swap(lower, upper);
  } else {
    // One bound: it closes its own end; an equality closes both.
    const TVldScanSearchCondition* only = Condition1 ? Condition1 : Condition2;
    lower = upper = nullptr;
    if (only) {
      const int side = CompareConditions(*only, *only);
      if (side <= 0) lower = only;
      if (side >= 0) upper = only;
    }
  }
  if (lower && !HasKey(*lower)) lower = nullptr;
  if (upper && !HasKey(*upper)) upper = nullptr;
  // Both searches compare the lower bound's parts, so that they measure one
  // and the same key prefix.
  const int32_t parts = lower ? lower->KeyFieldCount : (upper ? upper->KeyFieldCount : KeyRef->GetPartCount());
  vldbtree::TVldKeyPath first, last;
  bool found;
  if (lower) {
    TVldScanSearchCondition bound(true);
    bound.SearchCondition = lower->SearchCondition;
    bound.KeyRecordBuffer = lower->KeyRecordBuffer;
    bound.KeyFieldCount = parts;
    bound.PartialKey = lower->PartialKey;
    found = FindByCondition(Session, true, bound, first, err::IndexRangeEstimate);
  } else {
    found = GetFirstPosition(Session, first);
  }
  if (!found) return 0;
  if (upper) {
    TVldScanSearchCondition bound(true);
    bound.SearchCondition = upper->SearchCondition;
    bound.KeyRecordBuffer = upper->KeyRecordBuffer;
    bound.KeyFieldCount = parts;
    bound.PartialKey = upper->PartialKey;
    found = FindByCondition(Session, false, bound, last, err::IndexRangeEstimate);
  } else {
    found = GetLastPosition(Session, last);
  }
  if (!found) return 0;
  const double p1 = first.GetApproxRecNoInPercents();
  const double p2 = last.GetApproxRecNoInPercents();
  const double estimate = std::round((p2 - p1) * static_cast<double>(TableRecordCount));
  if (!(estimate > 0)) return 0;
  if (estimate >= static_cast<double>(TableRecordCount)) return TableRecordCount;
  return static_cast<int64_t>(estimate);
}

int32_t TVldBTreeRecordIndex::GetMaxEntriesPerPage() {
  if (!View || !KeyRef) RaiseNoTree(err::IndexNavigation);
  return View->GetManager().GetPageDataSize() / (KeyRef->ShortKeySize + 4);
}

}  // namespace valdrin
