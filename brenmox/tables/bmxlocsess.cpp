/*
 * Runs a database session whose open relations sit in numbered slots, from set-up through opening,
 * linking, locking and closing to teardown. Opening or closing a relation drops the cached
 * integrity rules and runs CheckFiles, which writes slot numbers into the column definitions.
 * CanCloseRelation later reads those numbers to tell whether another relation still needs a table,
 * so they must be fresh whenever slots have changed. Group locks turn a slot list or slot set into
 * relations and take them all or none. Teardown runs in a fixed order, because users, accessors
 * and relations depend on each other and on the services.
 */
#include "brenmox/tables/bmxlocsess.h"

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <tuple>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxaliasrelation.h"
#include "brenmox/tables/bmxcontainercheck.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"

namespace brenmox {

namespace {

// The context must be the very TBmxLocalSession pointer that Initialize registers. The class has
// several bases, so a pointer to one of them passed as void* would come back from this cast as a
// wrong address.
int16_t FindRltnIdxCallback(void* context, std::string_view name) {
  return static_cast<TBmxLocalSession*>(context)->FindRltnIdx(name);
}

int16_t CalcRltnHdlCallback(void* context, int16_t slot) {
  return static_cast<TBmxLocalSession*>(context)->CalcRltnHdl(slot);
}

// Sessions on different threads share one generator, hence the mutex. Zero is drawn again, so the
// answer lies from 1 to 2147483646 and fits a signed 32-bit number too.
uint32_t DrawConnectionId() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  std::uniform_int_distribution<uint32_t> distribution(0, 2147483646u);
  uint32_t id = 0;
  while (id == 0) id = distribution(generator);
  return id;
}

bool IsRelationTable(TBmxRelation& relation) {
  return StrCmpIAnsi(platform::ExtractFileExt(relation.GetFullName()), ".rel") == 0;
}

}  // namespace

// --- Construction ---------------------------------------------------------------------------------

TBmxLocalSession::TBmxLocalSession()
    : TBmxRelationSlots(nullptr),
      Context(std::make_unique<TBmxDbContext>(this, true)),
      AdlModel(std::make_unique<TBmxAdlModel>(this)) {
  RegisterBmxFulltext();
  RegisterContainerTableCheck();
}

TBmxLocalSession::~TBmxLocalSession() {
  // Users are told even when the session was never initialised. Uninitialize tells them again, but
  // finds the list already emptied here.
  TellUsers();
  if (OwnServices) Uninitialize();
}

// Removes the first matching entry; a user that is not in the list, such as one TellUsers has
// already taken out, changes nothing.
void TBmxLocalSession::RemoveUser(IBmxSessionUser* user) {
  if (auto it = std::find(Users.begin(), Users.end(), user); it != Users.end()) Users.erase(it);
}

// Each user leaves the list before it is called, so it may call RemoveUser from SessionEnds
// without disturbing the loop. The list is read afresh every round, so a user may also remove
// others.
void TBmxLocalSession::TellUsers() {
  while (!Users.empty()) {
    IBmxSessionUser* user = Users.back();
    Users.pop_back();
    user->SessionEnds();
  }
}

// The pointer stays owned by the session and is good until Uninitialize resets it.
TBmxLocalEvalSession* TBmxLocalSession::GetEvalSession() {
  if (!EvalSession) EvalSession = std::make_unique<TBmxLocalEvalSession>(*this);
  return EvalSession.get();
}

bool TBmxLocalSession::GetIsOpen() { return OwnServices && OwnServices->GetDataFileSystem() != nullptr; }

int16_t TBmxLocalSession::Initialize(int16_t sessionHandle) {
  InstallLocalEvalSessionProvider();
  OwnServices = std::make_unique<TBmxServices>(sessionHandle);
  Services = OwnServices.get();
  // The services keep this session's address as callback context, so the session must stay at its
  // address for as long as they may call back.
  OwnServices->SetRltnCallbacks(&FindRltnIdxCallback, this, &CalcRltnHdlCallback, this);
  OwnServices->ConnectionId = DrawConnectionId();
  OwnServices->ConnectionName = std::to_string(OwnServices->ConnectionId);
  OwnServices->SetLogLevel(0);
  return 0;
}

void TBmxLocalSession::Uninitialize() {
  // Statements let go of their tables while the tables are still there.
  TellUsers();
  if (!OwnServices) return;
  // The session goes: tables still held are freed while their file systems
  // are there to close them through.
  if (CloseDb() < 0) {
    // A refused close leaves relations in their slots. They are freed without asking whether they
    // are busy, and the database is then closed a second time.
    FreeAllRelations();
    CloseDb();
  }
  // RelationFreed tests the link model and the context for null, so relations can still be freed
  // after the link model has gone.
  EvalSession.reset();
  AdlModel.reset();
  // The accessors are freed while their relations still exist; the context object itself stays
  // until the slots are empty.
  if (Context) Context->Clear();
  FreeAllRelations();
  Context.reset();
  // The services go last, because relations are built with a pointer to them, as in
  // OpenVirtualRelation.
  OwnServices.reset();
  Services = nullptr;
}

void TBmxLocalSession::FreeAllRelations() {
  for (int16_t slot = 1; slot <= SlotCount; ++slot)
    if (TBmxRelationSlots::GetRelation(slot)) FreeRelation(slot);
}

TBmxLocalSession* TBmxLocalSession::GetLocalSession(int32_t handle) {
  // Both failures raise rather than answer nullptr: an unknown handle here, and a session of
  // another class after the cast below. Callers can use the result unchecked.
  if (!ExistsSessionHdl(handle)) throw platform::Exception("No session with handle " + std::to_string(handle));
  auto* session = dynamic_cast<TBmxLocalSession*>(GetSession(handle));
  if (!session) throw platform::Exception("Invalid class typecast");
  return session;
}

// Answers 0 before Initialize and after Uninitialize, when there are no services to ask.
int16_t TBmxLocalSession::GetHandle() const { return OwnServices ? OwnServices->GetSessionNumber() : int16_t(0); }

TBmxAccessor* TBmxLocalSession::GetAccessor(int32_t slot) const {
  // The range is tested before the cast to 16 bits; otherwise slot 65537 would turn into slot 1
  // and answer a stranger's accessor.
  return Context && slot >= 1 && slot <= 254 ? Context->GetAccessor(uint16_t(slot)) : nullptr;
}

bool TBmxLocalSession::ValidAccess(int32_t handle, int32_t column) {
  if (!TRelationList::IsValidRltnHdl(handle) || column == 0) return false;
  return column <= TRelationList::GetRelation(handle)->GetColumnCount();
}

// A set cancel flag answers at once without calling the probe. With neither a flag nor a probe the
// answer is false.
bool TBmxLocalSession::UserBreak() {
  if (Cancel) return true;
  return BreakProbe && BreakProbe();
}

// --- Slot hooks ---------------------------------------------------------------------------------

void TBmxLocalSession::RelationAdded(int16_t slot) {
  DropResolvedRules();
  // The walk starts at slot 1, not at the new slot, because relations opened earlier may have link
  // or relation columns that point to the newcomer.
  CheckFiles(1);
  AddDefaultAccessor(slot);
}

void TBmxLocalSession::AddDefaultAccessor(int16_t slot) {
  if (!Context) return;
  // A context takes a slot only once, so an accessor already there must go first. This lets the
  // method run twice for the same slot and leave one fresh accessor.
  if (Context->GetAccessor(uint16_t(slot))) Context->DeleteAccessor(uint16_t(slot));
  auto* accessor = new TBmxAccessor(GetHandle(), uint16_t(slot), DefaultAccessorTag);
  // The context owns the accessor from here on.
  Context->AddAccessor(accessor);
  accessor->First();
}

void TBmxLocalSession::RelationFreed(int16_t slot) {
  DropResolvedRules();
  if (Context) Context->DeleteAccessor(uint16_t(slot));
  if (AdlModel) AdlModel->DeleteStaticLinks(uint16_t(slot));
}

bool TBmxLocalSession::IsVirtualRelationOf(TBmxRelation& relation, TBmxRelation& base) {
  auto* alias = dynamic_cast<TBmxVirtualRelation*>(&relation);
  return alias && alias->GetBaseRelation() == &base;
}

// --- Opening and closing relations ---------------------------------------------------------------

int16_t TBmxLocalSession::OpenVirtualRelation(std::string_view name, TBmxRelation& base) {
  // The slot number is only chosen here and is filled after Open has succeeded. On failure the
  // slot stays empty and the unique_ptr frees the relation.
  const int16_t slot = FindFreeRltnIdx();
  if (slot == 0) {
    Services->SetLastError(err::TooManyOpenTables, "");
    return -err::TooManyOpenTables;
  }
  auto relation = std::make_unique<TBmxVirtualRelation>(Services, &base, name);
  const int16_t result = relation->Open(false);
  if (result != 0) return result;
  SetRelation(slot, std::move(relation));
  AddDefaultAccessor(slot);
  CheckFiles(1);
  return slot;
}

// Answers 0 for an empty slot too, so 0 does not prove that a relation is there. It relies on the
// slot numbers CheckFiles wrote and sets no last error; CloseRelation does that.
int16_t TBmxLocalSession::CanCloseRelation(int32_t slot) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation) return 0;
  // One accessor is normal, the session's default one. A second means that somebody else still
  // stands on the relation.
  if (relation->GetCountAccessors() >= 2 || CountVirtualRelations(slot) > 0) return -err::TableStillBusy;
  for (int16_t s = 1, last = GetMaxRltnIdx(); s <= last; ++s) {
    TBmxRelation* other = TBmxRelationSlots::GetRelation(s);
    // A relation's own columns are skipped, so a reference to itself does not keep it open.
    if (!other || s == slot) continue;
    for (int32_t c = 1; c <= other->GetColumnCount(); ++c) {
      if (other->GetDataType(c) != bctRelation) continue;
      auto* def = dynamic_cast<TBmxAdlColumnDef*>(other->GetColumnDef(c));
      if (def && def->RelTableRltnIdx == slot) return -err::TableStillBusy;
    }
  }
  return 0;
}

int16_t TBmxLocalSession::CloseRelation(int32_t slot, bool closeRelated, bool free) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation) return 0;
  if (CanCloseRelation(slot) < 0) {
    // Temporary tables may be what keeps this relation busy, so those that can go are closed
    // before asking again. That call closes only slots CanCloseRelation has passed, so it does not
    // come back into this branch.
    CloseUnneededTables(true, false);
    if (CanCloseRelation(slot) < 0) {
      Services->SetLastError(err::TableStillBusy, relation->GetName());
      return -err::TableStillBusy;
    }
  }
  return CloseClosableRelation(slot, closeRelated, free);
}

int16_t TBmxLocalSession::CloseClosableRelation(int32_t slot, bool closeRelated, bool free) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (relation->Temporary) return CloseTemporaryRelation(int16_t(slot), closeRelated, free);
  // The relation tables are known only while the relation is open.
  std::vector<uint16_t> related;
  if (closeRelated) {
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      if (relation->GetDataType(c) != bctRelation) continue;
      if (auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c)); def && def->RelTableRltnIdx != 0)
        related.push_back(def->RelTableRltnIdx);
    }
  }
  DropResolvedRules();
  // The cached rules are dropped on both sides of the close: before it, so that none resolved
  // earlier is used, and after it, because a lookup during the close could fill the cache again.
  const int16_t result = relation->Close();
  DropResolvedRules();
  // A table closed whose last close failed to commit what it wrote is
  // closed all the same: the failure is the call's answer.
  if (result < 0 && relation->GetActive()) return result;
  for (uint16_t s : related)
    if (CanCloseRelation(s) == 0) CloseRelation(s, true, true);
  // With free false the closed relation keeps its slot.
  if (free) FreeRelation(slot);
  // Other relations may still carry the number of a slot that is now empty; recomputing the links
  // clears it.
  CheckFiles(1);
  return result < 0 ? result : int16_t(0);
}

int16_t TBmxLocalSession::CloseTemporaryRelation(int16_t slot, bool closeRelated, bool free) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  // Closing a temporary engine table deletes it, and closeRelated decides whether its relation
  // tables are deleted along with it.
  if (dynamic_cast<bmxtable::TBmxTable*>(relation))
    return DeleteTable(slot, closeRelated ? rfmAll : rfmNone, {}, free);
  // A temporary relation that is no engine table has no files to delete.
  // Whether it may be closed was told already, and marking it changes
  // nothing of that.
  relation->Temporary = false;
  // With the mark cleared, CloseClosableRelation takes its ordinary path. Were it still set, the
  // two methods would call each other without end.
  return CloseClosableRelation(slot, closeRelated, free);
}

void TBmxLocalSession::CloseUnneededTables(bool temporaryOnly, bool systemTablesToo) {
  // Closing takes relations out, never puts one in: no slot above the
  // highest held now ever holds one here.
  for (int16_t slot = 1, last = GetMaxRltnIdx(); slot <= last; ++slot) {
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    // There is a single upward pass. A base table in slot 1 with a virtual relation in slot 2 is
    // busy at its turn and stays open, even though slot 2 is closed a moment later.
    if (!relation || CanCloseRelation(slot) != 0) continue;
    if (temporaryOnly && !relation->Temporary) continue;
    if (!systemTablesToo && StrCmpIAnsi(relation->GetName().substr(0, 4), "sys_") == 0) continue;
    CloseRelation(slot, true, true);
  }
}

void TBmxLocalSession::CloseFiles(const TBmxRltnIdxSet& set) {
  TBmxRltnIdxSet left = set;
  // Members can hold each other open, so the set is walked repeatedly. With a base in slot 1 and
  // its virtual relation in slot 2, the first round is refused slot 1 and closes 2, the second
  // closes 1, and the third finds 1 empty and ends. The limit of 254 rounds stops the loop when a
  // member can never be closed.
  for (int32_t round = 0; round < 254 && !IsEmptyRltnIdxSet(left); ++round) {
    for (int16_t slot = 1; slot <= 254; ++slot) {
      if (!InSetRltnIdx(left, slot)) continue;
      if (!TBmxRelationSlots::GetRelation(slot)) {
        ExcludeRltnIdx(left, slot);
        continue;
      }
      CloseRelation(slot, false, true);
    }
  }
  if (AdlModel) AdlModel->TestStaticLinks();
}

int16_t TBmxLocalSession::FindRelTable(std::string_view relTableName) {
  const int16_t slot = FindRltnIdx(relTableName);
  if (slot != 0) return slot;
  // The second search compares names without extension but accepts only ".rel" files, so a data
  // table of the same base name is not mistaken for the relation table.
  const std::string base = platform::ChangeFileExt(relTableName, "");
  for (int16_t s = 1, last = GetMaxRltnIdx(); s <= last; ++s) {
    TBmxRelation* r = TBmxRelationSlots::GetRelation(s);
    if (r && IsRelationTable(*r) && StrCmpIAnsi(r->GetName(), base) == 0) return s;
  }
  return 0;
}

uint16_t TBmxLocalSession::ResolveLinkTarget(int16_t slot, const std::string& target) {
  if (target == "@") return uint16_t(slot);
  if (target.empty()) return 0;
  // A negative answer is raised to 0 before the cast; -1 would otherwise become slot 65535.
  return uint16_t(std::max<int16_t>(FindRltnIdx(target), 0));
}

void TBmxLocalSession::CheckFiles(int32_t firstSlot) {
  // Every statement opens and closes relations, each time asking here: the
  // walk ends at the highest slot held instead of going through every one.
  for (int16_t slot = int16_t(std::max(firstSlot, 1)), last = GetMaxRltnIdx(); slot <= last; ++slot) {
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    if (!relation) continue;
    // Links are rebuilt from nothing on each call, so a target that has closed since leaves no
    // trace.
    relation->Linked = false;
    relation->LinkedSlots.reset();
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      // Only relation and link columns take part: the type is told before
      // the column's definition is looked at.
      const int16_t type = relation->GetDataType(c);
      if (type != bctRelation && type != bctLink) continue;
      auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c));
      if (!def) continue;
      if (type == bctRelation) {
        def->LinkedRltnIdx = 0;
        def->RelTableRltnIdx = 0;
        def->IndexNo = NoIndexNo;
        const int16_t relSlot = FindRelTable(relation->CalcRelTableName(def->Name));
        // A relation column whose relation table is not open does not mark the relation as linked.
        // A link column below does so even when its target is not open.
        if (relSlot == 0) continue;
        TBmxRelation* relTable = TBmxRelationSlots::GetRelation(relSlot);
        def->RelTableRltnIdx = uint16_t(relSlot);
        if (relTable->GetColumnCount() >= 2) {
          auto* second = dynamic_cast<TBmxAdlColumnDef*>(relTable->GetColumnDef(2));
          const std::string target = second ? second->LinkedTableName : std::string();
          // In the relation table's second column "@" means the table that owns the relation
          // column. ResolveLinkTarget would take it for the relation table itself, so that case is
          // settled here: with the owner in slot 3 and the relation table in slot 7, the link goes
          // to 3.
          def->LinkedRltnIdx = target == "@" ? uint16_t(slot) : ResolveLinkTarget(relSlot, target);
        }
        const int16_t sysIndex = relTable->GetSysIndexNo(1);
        // The range is tested before narrowing to 8 bits, so a negative answer or one too large
        // becomes NoIndexNo instead of some other index's number.
        def->IndexNo = sysIndex >= 0 && sysIndex < NoIndexNo ? uint8_t(sysIndex) : NoIndexNo;
        if (def->LinkedRltnIdx != 0) {
          TBmxRelation* linked = TBmxRelationSlots::GetRelation(def->LinkedRltnIdx);
          if (linked) def->LinkedTableName = linked->GetName();
        }
        relation->Linked = true;
      } else if (type == bctLink) {
        def->RelTableRltnIdx = 0;
        relation->Linked = true;
        def->LinkedRltnIdx = ResolveLinkTarget(slot, def->LinkedTableName);
        def->IndexNo = NoIndexNo;
        for (int16_t n = relation->GetFirstIndexNo(); n <= relation->GetLastIndexNo(); ++n) {
          // The first index number may be negative, and such numbers must not reach the cast to 8
          // bits.
          TBmxIndexFile* index = n >= 0 ? relation->GetIndexFile(uint8_t(n)) : nullptr;
          if (!index) continue;
          const TLongIndexVector& vector = index->GetIV();
          // The descending bit is masked off, so a descending index on the column counts as well
          // as an ascending one.
          if ((vector[0].ColumnNo & ~IndexDescendingBit) != c) continue;
          // Only an index on this column alone, or one followed by a link position, will do. The
          // first such index wins.
          if (vector[1].ColumnNo == 0 || vector[1].KeyType == bctLinkPosition) {
            def->IndexNo = uint8_t(n);
            break;
          }
        }
        // Only targets of link columns enter LinkedSlots; those of relation columns are found
        // through the column definitions.
        if (def->LinkedRltnIdx != 0) IncludeRltnIdx(relation->LinkedSlots, def->LinkedRltnIdx);
      }
    }
  }
}

// Clears only the slot numbers in the column definitions; Linked, LinkedSlots and IndexNo keep
// their values until CheckFiles runs. Until then CanCloseRelation sees no relation table as
// needed.
void TBmxLocalSession::UncheckFiles(int32_t firstSlot) {
  for (int16_t slot = int16_t(std::max(firstSlot, 1)); slot <= 254; ++slot) {
    if (!TRelationList::IsValidRltnHdl(CalcRltnHdl(slot))) continue;
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      if (auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c))) {
        def->LinkedRltnIdx = 0;
        def->RelTableRltnIdx = 0;
      }
    }
  }
}

void TBmxLocalSession::AllFiles(TBmxAdlModel& model, const TBmxRltnIdxSet& set, TBmxRltnIdxSet& result) {
  result = set;
  for (int16_t slot = 1; slot <= 254; ++slot) {
    if (!InSetRltnIdx(set, slot)) continue;
    int16_t x = slot;
    // The walk adds a slot only while that slot has a parent. If 5 hangs under 3 and 3 under 1,
    // the set {5} gives {5, 3}, and the root 1 stays out unless it was a member already. The depth
    // limit ends the walk should the parents form a ring.
    for (int32_t depth = 0; depth < 254 && x > 0 && model.GetParentRltnIdx(uint16_t(x)) != 0; ++depth) {
      IncludeRltnIdx(result, x);
      x = model.GetParentRltnIdx(uint16_t(x));
    }
  }
}

std::string TBmxLocalSession::CalcTemporaryTableName(std::string_view name) {
  // The number is appended to the original name each time, so failed tries do not pile up digits.
  // A name not yet in use in the session comes back unchanged.
  std::string result(name);
  while (FindRltnIdx(result) != 0) result = std::string(name) + std::to_string(DrawConnectionId() - 1);
  return result;
}

// --- Group locks and the transaction ------------------------------------------------------------------

int16_t TBmxLocalSession::GroupLock(std::span<TBmxRelation* const> relations, bool forWrite) {
  // Locks are taken in the order given. If the third of four fails, the second and then the first
  // are released, and the third's error is the answer. An empty group answers 0.
  int16_t result = 0;
  for (std::size_t i = 0; i < relations.size(); ++i) {
    result = forWrite ? relations[i]->WaitWrite() : relations[i]->WaitRead();
    if (result >= 0) continue;
    // Nothing stays locked when the group cannot be had.
    for (std::size_t k = i; k-- > 0;) {
      if (forWrite)
        relations[k]->EndWrite();
      else
        relations[k]->EndRead();
    }
    return result;
  }
  return result;
}

namespace {

// The relations of a slot list, held without a list of their own made for
// every statement.
struct TListedRelations {
  // Only the first Count items are set. The array has as many places as the slot list, so it
  // cannot overflow. A span made from it must not outlive it; the callers here use it within one
  // expression.
  std::array<TBmxRelation*, std::tuple_size_v<TBmxRltnIdxVector>> Items;
  std::size_t Count = 0;
  TBmxRelation* const* begin() const { return Items.data(); }
  TBmxRelation* const* end() const { return Items.data() + Count; }
  operator std::span<TBmxRelation* const>() const { return {Items.data(), Count}; }
};

TListedRelations ListRelations(TBmxRelationSlots& slots, const TBmxRltnIdxVector& list) {
  TListedRelations relations;
  for (int16_t slot : list) {
    // A negative entry ends the list and a zero is passed over: 3, 0, 5, -1, 7 yields the
    // relations of 3 and 5. A slot named twice is listed twice, so it is locked twice and must be
    // released with the same list.
    if (slot < 0) break;
    if (slot == 0) continue;
    if (TBmxRelation* r = slots.GetRelation(slot)) relations.Items[relations.Count++] = r;
  }
  return relations;
}

// _Find_first and _Find_next are libstdc++ extensions of std::bitset; both answer the set's size
// when no further bit is set, which ends the loop.
std::vector<TBmxRelation*> SetRelations(TBmxRelationSlots& slots, const TBmxRltnIdxSet& set) {
  std::vector<TBmxRelation*> relations;
  // A statement's set holds a few of the slots: only those are visited,
  // in the order of their numbers.
  for (std::size_t slot = set._Find_first(); slot < set.size(); slot = set._Find_next(slot))
    if (slot >= 1 && slot <= 254)
      if (TBmxRelation* r = slots.GetRelation(int32_t(slot))) relations.push_back(r);
  return relations;
}

}  // namespace

int16_t TBmxLocalSession::AcquireReadLocks(const TBmxRltnIdxVector& list) {
  return GroupLock(ListRelations(*this, list), false);
}

int16_t TBmxLocalSession::AcquireWriteLocks(const TBmxRltnIdxVector& list) {
  return GroupLock(ListRelations(*this, list), true);
}

// The list is resolved to relations again here, so it must name the same slots as when the locks
// were taken, with the same relations still in them.
int16_t TBmxLocalSession::ReleaseReadLocks(const TBmxRltnIdxVector& list) {
  for (TBmxRelation* r : ListRelations(*this, list)) r->EndRead();
  return 0;
}

int16_t TBmxLocalSession::ReleaseWriteLocks(const TBmxRltnIdxVector& list) {
  // Every lock ends; the first change that could not be written out is the
  // answer.
  int16_t result = 0;
  for (TBmxRelation* r : ListRelations(*this, list))
    if (const int16_t ended = r->EndWrite(); ended < 0 && result >= 0) result = ended;
  return result;
}

int16_t TBmxLocalSession::WaitReadFiles(const TBmxRltnIdxSet& set) { return GroupLock(SetRelations(*this, set), false); }

int16_t TBmxLocalSession::WaitWriteFiles(const TBmxRltnIdxSet& set) { return GroupLock(SetRelations(*this, set), true); }

int16_t TBmxLocalSession::EndReadFiles(const TBmxRltnIdxSet& set) {
  for (TBmxRelation* r : SetRelations(*this, set)) r->EndRead();
  return 0;
}

int16_t TBmxLocalSession::EndWriteFiles(const TBmxRltnIdxSet& set) {
  for (TBmxRelation* r : SetRelations(*this, set)) {
    const int16_t result = r->EndWrite();
    if (result != 0) return result;
  }
  return 0;
}

int16_t TBmxLocalSession::BeginTransaction() {
  // The isolation level doubles as the mark of a running transaction, so transactions do not nest.
  // No lock is taken here.
  if (Services->GetIsolationLevel() != tilNone) {
    Services->SetLastError(err::TransactionRunning, "");
    return -err::TransactionRunning;
  }
  Services->SetIsolationLevel(tilReadCommited);
  return 0;
}

// --- Classic full text -----------------------------------------------------------------------------------

int16_t TBmxLocalSession::CreateFullTextIndex(int32_t slot, std::string_view relationColumn,
                                              std::u16string_view columns, uint16_t options,
                                              const TBmxProgressFunc& progress, std::string_view stopWordFile,
                                              int32_t maximumFrequency, int32_t memoryLimit,
                                              std::u16string_view extraWordCharacters, int32_t* built) {
  if (!TBmxRelationSlots::GetRelation(slot)) return -err::TableNotOpen;
  // The stop words are passed on by address and must live until the build returns.
  const TBmxStopWords stopWords = ReadContraIndex(Services->GetDataFileSystem(), stopWordFile);
  TBmxFtBuildResult result;
  const int16_t r = BuildFullTextIndex(Services->GetSessionNumber(), uint16_t(slot), relationColumn, columns,
                                       extraWordCharacters, &stopWords, maximumFrequency, options, memoryLimit,
                                       progress, result);
  // The build's own answer is handed out even when the build fails, so the return value must be
  // looked at first.
  if (built) *built = result.Result;
  return r;
}

}  // namespace brenmox
