// The link model: the session's relations as a tree under a primary
// relation, joined by static links, link columns and relation columns.

#include <algorithm>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxaliasrelation.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// A link column with this option is passed over when Recalc looks for relations that point up into
// the tree. FollowLinkColumns does not test it, so such a column can still pull in the relation it
// points to.
constexpr uint32_t kLinkWithoutJoin = 64;

// The wide vector starts zeroed, so items past the copied part read as column 0, which marks the
// end of a vector.
TLongIndexVector Widen(const TIndexVector& vector) {
  TLongIndexVector wide{};
  std::copy(vector.begin(), vector.end(), wide.begin());
  return wide;
}

// Only the leading items that fit are kept; longer index definitions lose their tail.
TIndexVector Narrow(const TLongIndexVector& vector) {
  TIndexVector narrow{};
  std::copy_n(vector.begin(), narrow.size(), narrow.begin());
  return narrow;
}

// Decided by the file extension alone, ignoring case. Recalc uses it to choose which kind of
// column the primary follows first.
bool IsRelTable(TBmxRelation& relation) {
  return StrCmpIAnsi(platform::ExtractFileExt(relation.GetFullName()), ".rel") == 0;
}

}  // namespace

void TBmxAdlModel::SetPrimaryRltnIdx(uint16_t slot) {
  Primary = slot;
  Recalc();
}

void TBmxAdlModel::SetOuterRelations(const TBmxRltnIdxSet& set) {
  Outer = set;
  Recalc();
}

// Parses the text into both halves, checks that they fit together and, unless checkOnly is set,
// stores the link and rebuilds the tree. Returns 0 or a negative error. The capacity test comes
// first, so a full list fails even a mere check. The list changes only after all tests have
// passed, so a failure leaves links and tree as they were.
int16_t TBmxAdlModel::SetStaticLink(std::u16string_view text, bool checkOnly) {
  TBmxServices* services = Session->GetServices();
  if (Links.size() >= std::size_t(MaxStaticLinks)) {
    services->SetLastError(err::NotEnoughMemory, "");
    return -err::NotEnoughMemory;
  }
  const std::string narrow = platform::WideToAnsi(text);
  auto link = std::make_unique<TStaticLink>();
  int16_t slotA = 0, slotB = 0;
  int16_t r = Session->SplitLink(1, narrow, link->VectorA, slotA);
  if (r < 0) return r;
  r = Session->SplitLink(2, narrow, link->VectorB, slotB);
  if (r < 0) return r;
  link->SlotA = uint16_t(slotA);
  link->SlotB = uint16_t(slotB);
  for (std::size_t i = 0; i < link->VectorA.size(); ++i) {
    const TIndexVectorItem& a = link->VectorA[i];
    const TIndexVectorItem& b = link->VectorB[i];
    // Column 0 ends a vector. Both sides must end at the same position: two columns against one
    // fails at the second item, where just one side is 0. Types are tested in both directions
    // because either relation may become the child.
    if (a.ColumnNo == 0 && b.ColumnNo == 0) break;
    if ((a.ColumnNo == 0) != (b.ColumnNo == 0) || !IsCompatibleColumnType(a.KeyType, b.KeyType) ||
        !IsCompatibleColumnType(b.KeyType, a.KeyType)) {
      services->SetLastError(err::InvalidJoin, narrow);
      return -err::InvalidJoin;
    }
  }
  if (checkOnly) return 0;
  Links.push_back(std::move(link));
  Recalc();
  return 0;
}

// Growth of the list, not the return value, decides whether the new link counts as temporary, so a
// rejected text leaves the count alone.
int16_t TBmxAdlModel::AppendStaticLink(std::u16string_view text) {
  const std::size_t before = Links.size();
  const int16_t r = SetStaticLink(text, false);
  if (Links.size() > before) ++TemporaryCount;
  return r;
}

// The mark is the number of temporary links to keep. With three temporary links and mark 1, the
// two newest are popped. Resetting the mark to 0 makes later direct calls of
// RemoveTemporaryStaticLinks drop them all.
void TBmxAdlModel::ReleaseLinks(uint16_t mark) {
  ReleaseMark = mark;
  RemoveTemporaryStaticLinks();
  ReleaseMark = 0;
}

void TBmxAdlModel::RemoveTemporaryStaticLinks() {
  while (TemporaryCount > ReleaseMark && !Links.empty()) {
    Links.pop_back();
    --TemporaryCount;
  }
}

void TBmxAdlModel::ClearStaticLinks() {
  RemoveTemporaryStaticLinks();
  Links.clear();
  TemporaryCount = 0;
}

void TBmxAdlModel::DeleteStaticLinks(uint16_t slot) {
  // The temporary links are the topmost ones; their count follows removals
  // among them so that releasing them never takes a lasting link.
  const std::size_t firstTemporary = Links.size() - std::min<std::size_t>(TemporaryCount, Links.size());
  std::size_t temporaryRemoved = 0;
  // Walking downwards keeps the positions still to be visited valid after an erase, and keeps the
  // comparison with firstTemporary correct. With five links, two of them temporary, firstTemporary
  // is 3; removing positions 4 and 1 lowers the count by one.
  for (std::size_t i = Links.size(); i-- > 0;) {
    if (Links[i]->SlotA != slot && Links[i]->SlotB != slot) continue;
    if (i >= firstTemporary) ++temporaryRemoved;
    Links.erase(Links.begin() + std::ptrdiff_t(i));
  }
  TemporaryCount = uint16_t(TemporaryCount - temporaryRemoved);
  Recalc();
}

void TBmxAdlModel::TestStaticLinks() {
  for (std::size_t i = Links.size(); i-- > 0;) {
    if (Session->GetRelation(Links[i]->SlotA) && Session->GetRelation(Links[i]->SlotB)) continue;
    Links.erase(Links.begin() + std::ptrdiff_t(i));
    if (TemporaryCount > 0) --TemporaryCount;
  }
}

// Link numbers start at 1, the same numbering StaticPass stores as the data of a tree entry. A
// number out of range gives null.
const TBmxAdlModel::TStaticLink* TBmxAdlModel::GetStaticLink(int32_t n) const {
  if (n < 1 || n > int32_t(Links.size())) return nullptr;
  return Links[std::size_t(n) - 1].get();
}

// Builds text of the form "$A[columns]=$B[columns]", or an empty string if the number is out of
// range or either relation is gone.
std::string TBmxAdlModel::GetStaticLinkStr(int32_t n) {
  const TStaticLink* link = GetStaticLink(n);
  if (!link) return {};
  TBmxRelation* a = Session->GetRelation(link->SlotA);
  TBmxRelation* b = Session->GetRelation(link->SlotB);
  if (!a || !b) return {};
  return "$" + a->GetName() + "[" + a->CalcIndexDefinition(Widen(link->VectorA), true, false, 1) + "]=$" +
         b->GetName() + "[" + b->CalcIndexDefinition(Widen(link->VectorB), true, false, 1) + "]";
}

// Slots count from 1 while the table counts from 0. A slot beyond the table of the last Recalc
// gets a default entry, so the getters below need no range check.
TBmxAdlModel::TLinkEntry TBmxAdlModel::Entry(uint16_t slot) const {
  if (slot < 1 || slot > Table.size()) return {};
  return Table[std::size_t(slot) - 1];
}

int16_t TBmxAdlModel::GetParentRltnIdx(uint16_t slot) const { return Entry(slot).Parent; }
uint8_t TBmxAdlModel::GetLinkType(uint16_t slot) const { return Entry(slot).Type; }
int16_t TBmxAdlModel::GetLinkData(uint16_t slot) const { return Entry(slot).Data; }

// Finds the index by which the child is reached from its parent. The entry type selects the case:
// 1 is a static link whose columns must match an index of the child, 2 a link column in the child
// pointing to the parent, 3 a link column in the parent pointing to the child. Returns -1 if there
// is none.
int16_t TBmxAdlModel::GetOwnLinkIndexNo(uint16_t slot) {
  const TLinkEntry entry = Entry(slot);
  TBmxRelation* relation = Session->GetRelation(slot);
  if (!relation) return -1;
  switch (entry.Type) {
    case 1: {
      TIndexVector vector{};
      GetOwnLinkIndexVector(slot, vector);
      return relation->IndexNummer(vector, false, false);
    }
    case 2: {
      auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(entry.Data));
      return def && def->IndexNo != NoIndexNo ? int16_t(def->IndexNo) : int16_t(-1);
    }
    case 3: return 0;
    default: return -1;
  }
}

// The columns on the child's side of its link. They stay all zero for a relation without a parent
// or without the needed index.
void TBmxAdlModel::GetOwnLinkIndexVector(uint16_t slot, TIndexVector& vector) {
  vector = TIndexVector{};
  const TLinkEntry entry = Entry(slot);
  TBmxRelation* relation = Session->GetRelation(slot);
  if (!relation) return;
  switch (entry.Type) {
    case 1: {
      const TStaticLink* link = GetStaticLink(entry.Data);
      // A static link has no fixed direction; the side that names this slot is the child's.
      // GetParentLinkIndexVector takes the opposite side.
      if (link) vector = link->SlotA == slot ? link->VectorA : link->VectorB;
      break;
    }
    case 2: {
      auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(entry.Data));
      if (def && def->IndexNo != NoIndexNo && relation->GetIndexFile(def->IndexNo))
        vector = Narrow(relation->GetIndexFile(def->IndexNo)->GetIV());
      break;
    }
    case 3:
      if (TBmxIndexFile* index = relation->GetIndexFile(relation->GetRecordIdIndexNo()))
        vector = Narrow(index->GetIV());
      break;
    default: break;
  }
}

// The counterpart of GetOwnLinkIndexVector: the columns on the parent's side, still asked for by
// the child's slot because the link is stored with the child.
void TBmxAdlModel::GetParentLinkIndexVector(uint16_t slot, TIndexVector& vector) {
  vector = TIndexVector{};
  const TLinkEntry entry = Entry(slot);
  TBmxRelation* parent = Session->GetRelation(uint16_t(entry.Parent));
  if (!parent) return;
  switch (entry.Type) {
    case 1: {
      const TStaticLink* link = GetStaticLink(entry.Data);
      if (link) vector = link->SlotA == slot ? link->VectorB : link->VectorA;
      break;
    }
    case 2:
      if (TBmxIndexFile* index = parent->GetIndexFile(parent->GetRecordIdIndexNo())) vector = Narrow(index->GetIV());
      break;
    case 3:
      // The parent's link column itself is the join key, so a vector of one item is made from its
      // number, size and type; the zeroed second item ends it.
      vector[0] = {uint16_t(entry.Data), uint16_t(parent->GetFieldSize(entry.Data)),
                   uint8_t(parent->GetDataType(entry.Data))};
      break;
    default: break;
  }
}

// Returns 1 with the text, 0 if the child does not hang directly under this parent, or a negative
// error if the child's index is missing or not open.
int16_t TBmxAdlModel::GetChildIndexDesc(uint16_t child, uint16_t parent, std::string& text) {
  text.clear();
  if (GetParentRltnIdx(child) != parent || parent == 0) return 0;
  TBmxRelation* relation = Session->GetRelation(child);
  const int16_t own = GetOwnLinkIndexNo(child);
  // GetOwnLinkIndexNo gives -1 for a missing relation, so the pointer is not used in that case.
  TBmxIndexFile* index = own >= 0 ? relation->GetIndexFile(uint8_t(own)) : nullptr;
  if (!index || !index->GetIsOpen()) return -err::DamagedIndex;
  TIndexVector vector{};
  GetOwnLinkIndexVector(child, vector);
  text = relation->CalcIndexDefinition(Widen(vector), true, false, 1);
  return 1;
}

// The text describes the parent's columns, but the index tested is still the child's, so it
// succeeds and fails together with GetChildIndexDesc.
int16_t TBmxAdlModel::GetParentIndexDesc(uint16_t child, uint16_t parent, std::string& text) {
  text.clear();
  if (GetParentRltnIdx(child) != parent || parent == 0) return 0;
  TBmxRelation* relation = Session->GetRelation(child);
  const int16_t own = GetOwnLinkIndexNo(child);
  TBmxIndexFile* index = own >= 0 ? relation->GetIndexFile(uint8_t(own)) : nullptr;
  if (!index || !index->GetIsOpen()) return -err::DamagedIndex;
  TIndexVector vector{};
  GetParentLinkIndexVector(child, vector);
  text = Session->GetRelation(parent)->CalcIndexDefinition(Widen(vector), true, false, 1);
  return 1;
}

// Returns 0 both on success and when the two are not linked; only a filled text tells them apart.
// The second call's result can be ignored because it repeats tests that have just passed.
int16_t TBmxAdlModel::GetEquateJoinStr(uint16_t child, uint16_t parent, std::string& text) {
  text.clear();
  std::string own, other;
  const int16_t r = GetChildIndexDesc(child, parent, own);
  if (r <= 0) return r;
  GetParentIndexDesc(child, parent, other);
  text = " " + Session->GetRelation(child)->GetName() + "[" + own + "]= " + Session->GetRelation(parent)->GetName() +
         "[" + other + "]";
  return 0;
}

// --- Building the tree ---------------------------------------------------------------------------------

void TBmxAdlModel::Attach(uint16_t child, int16_t parent, uint8_t type, int16_t data) {
  if (child < 1 || child > Table.size()) return;
  Table[std::size_t(child) - 1] = {parent, type, data};
  // A slot moves from Remaining to Attached and is in one set at a time. Callers test Remaining
  // first, so the first link to claim a relation decides its parent.
  Remaining.reset(child);
  Attached.set(child);
}

bool TBmxAdlModel::LinksResolved(uint16_t slot) {
  TBmxRelation* relation = Session->GetRelation(slot);
  return relation && relation->Linked;
}

// Tries to hang x under y. False means the link does not apply yet and may be tried again in a
// later round. True means it is used up, even if x has no index on the link's columns; x then
// stays in Remaining for another link or a link column.
bool TBmxAdlModel::AttachStatic(TStaticLink& link, uint16_t x, uint16_t y, const TIndexVector& xVector,
                                int32_t number) {
  if (!Remaining.test(x) || !Attached.test(y)) return false;
  link.Unused = false;
  TBmxRelation* relation = Session->GetRelation(x);
  if (!relation || relation->IndexNummer(xVector, false, false) < 0) return true;
  Attach(x, int16_t(y), 1, int16_t(number));
  return true;
}

// Repeats over the unused links because one attachment can enable another. With primary 1 and
// links 1-2 and 2-3 stored in that order, the first round skips 2-3, then attaches 2; the second
// attaches 3. It stops after a round that uses no link, or after as many rounds as there are
// occupied slots.
bool TBmxAdlModel::StaticPass(bool includeVirtual) {
  TBmxRltnIdxSet occupied;
  Session->GetCurrentRltnSet(occupied);
  const std::size_t rounds = occupied.count();
  bool any = false;
  bool marked = true;
  for (std::size_t round = 0; round < rounds && marked && Remaining.any(); ++round) {
    marked = false;
    // Newest links go first, so they win when several could attach the same relation.
    for (std::size_t i = Links.size(); i-- > 0;) {
      TStaticLink& link = *Links[i];
      if (!link.Unused) continue;
      if (!includeVirtual && (Virtual.test(link.SlotA) || Virtual.test(link.SlotB))) continue;
      const int32_t number = int32_t(i) + 1;
      if (AttachStatic(link, link.SlotA, link.SlotB, link.VectorA, number) ||
          AttachStatic(link, link.SlotB, link.SlotA, link.VectorB, number))
        marked = true;
    }
    any = any || marked;
  }
  return any;
}

// Attaches the relations that this one's link columns point to. All direct targets are claimed
// before any is followed, so a direct link wins over a longer path. If two columns share a target,
// the lower column number gets it.
void TBmxAdlModel::FollowLinkColumns(uint16_t slot) {
  if (!Remaining.any() || !LinksResolved(slot)) return;
  TBmxRelation* relation = Session->GetRelation(slot);
  std::vector<uint16_t> attached;
  for (int32_t c = 1; c <= relation->GetColumnCount() && Remaining.any(); ++c) {
    if (relation->GetDataType(c) != bctLink) continue;
    auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c));
    if (!def || def->LinkedRltnIdx == 0 || !Remaining.test(def->LinkedRltnIdx)) continue;
    Attach(def->LinkedRltnIdx, int16_t(slot), 3, int16_t(c));
    attached.push_back(def->LinkedRltnIdx);
  }
  for (auto it = attached.rbegin(); it != attached.rend() && Remaining.any(); ++it) Follow(*it, true);
}

// A relation column joins through a table in between, so it attaches two relations, and both must
// still be free. If slot 3 has such a column with table 7 and target 9, then 7 hangs under 3 by
// its column 1, and 9 hangs under 7, whose column 2 points to it.
void TBmxAdlModel::FollowRelationColumns(uint16_t slot) {
  if (!Remaining.any() || !LinksResolved(slot)) return;
  TBmxRelation* relation = Session->GetRelation(slot);
  std::vector<uint16_t> attached;
  for (int32_t c = 1; c <= relation->GetColumnCount() && Remaining.any(); ++c) {
    if (relation->GetDataType(c) != bctRelation) continue;
    auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c));
    if (!def) continue;
    const uint16_t table = def->RelTableRltnIdx;
    const uint16_t target = def->LinkedRltnIdx;
    if (table == 0 || target == 0 || !Remaining.test(table) || !Remaining.test(target)) continue;
    Attach(target, int16_t(table), 3, 2);
    Attach(table, int16_t(slot), 2, 1);
    attached.push_back(target);
  }
  for (auto it = attached.rbegin(); it != attached.rend() && Remaining.any(); ++it) Follow(*it, true);
}

void TBmxAdlModel::Follow(uint16_t slot, bool relationFirst) {
  if (relationFirst) {
    FollowRelationColumns(slot);
    FollowLinkColumns(slot);
  } else {
    FollowLinkColumns(slot);
    FollowRelationColumns(slot);
  }
}

// Rebuilds the whole tree from scratch. The order of the steps is the order of precedence, since
// an attached relation is not moved again: static links, columns leading out of the primary,
// static links with virtual relations, columns leading into the tree, and static links once more.
void TBmxAdlModel::Recalc() {
  Attached.reset();
  Remaining.reset();
  Virtual.reset();
  const int16_t last = Session->GetMaxRltnIdx();
  Table.assign(std::size_t(std::max<int16_t>(last, 0)), TLinkEntry{});
  for (int16_t slot = 1; slot <= last; ++slot) {
    TBmxRelation* relation = Session->GetRelation(slot);
    if (!relation || !relation->GetActive() || slot == Primary) continue;
    // Virtual relations are held back so that the first static pass and the columns followed from
    // the primary cannot claim them.
    if (dynamic_cast<TBmxVirtualRelation*>(relation))
      Virtual.set(std::size_t(slot));
    else
      Remaining.set(std::size_t(slot));
  }
  if (Primary != 0) Attached.set(Primary);
  for (auto& link : Links) link->Unused = true;
  StaticPass(false);
  TBmxRelation* primary = Session->GetRelation(Primary);
  // With a virtual primary only static links between it and the other relations count; no columns
  // are followed.
  if (Primary == 0 || !primary || dynamic_cast<TBmxVirtualRelation*>(primary)) return;

  // A ".rel" primary lets its link columns claim their targets before its relation columns can;
  // other primaries do the reverse.
  Follow(Primary, !IsRelTable(*primary));
  Remaining |= Virtual;
  Virtual.reset();
  StaticPass(true);

  // Link columns that point into the tree: first to the primary, then to
  // any attached relation.
  for (int kind = 0; kind < 2; ++kind) {
    bool attachedAny = true;
    // Repeats because a relation attached in one sweep can be the target of another. If 3 points
    // to the primary and 2 points to 3, the first kind attaches 3 and the second attaches 2.
    while (attachedAny && Remaining.any()) {
      attachedAny = false;
      for (int16_t slot = 1; slot <= 254 && Remaining.any(); ++slot) {
        if (!Remaining.test(std::size_t(slot)) || !LinksResolved(uint16_t(slot))) continue;
        TBmxRelation* relation = Session->GetRelation(slot);
        if (dynamic_cast<TBmxVirtualRelation*>(relation)) continue;
        for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
          if (relation->GetDataType(c) != bctLink || relation->IsOptionSet(c, kLinkWithoutJoin)) continue;
          auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c));
          // The child is reached through its column's index, so a link column without one cannot
          // join here.
          if (!def || int8_t(def->IndexNo) < 0 || def->LinkedRltnIdx == 0) continue;
          const uint16_t target = def->LinkedRltnIdx;
          if (kind == 0 ? target != Primary : !Attached.test(target)) continue;
          if (GetParentRltnIdx(uint16_t(slot)) != 0 || !Remaining.test(std::size_t(slot))) continue;
          Attach(uint16_t(slot), int16_t(target), 2, int16_t(c));
          attachedAny = true;
          // The new member may lead to further relations, which are claimed before the search goes
          // on.
          Follow(uint16_t(slot), true);
          break;
        }
      }
    }
  }
  // Relations attached through columns may have made further static links usable.
  StaticPass(true);

  // The outer relations take their ancestors along.
  bool grew = true;
  // One sweep can miss a parent with a lower slot. If 5 is outer, its parent is 3 and that one's
  // parent is 2, the first sweep adds 3, the second adds 2, and the third finds nothing and ends
  // the loop.
  while (grew) {
    grew = false;
    for (int16_t slot = 1; slot <= 254; ++slot) {
      if (!Outer.test(std::size_t(slot))) continue;
      const int16_t parent = GetParentRltnIdx(uint16_t(slot));
      if (parent > 0 && !Outer.test(std::size_t(parent))) {
        Outer.set(std::size_t(parent));
        grew = true;
      }
    }
  }
}

}  // namespace brenmox
