// The evaluation context and the calculations and conditions evaluated
// against one.

#include <atomic>
#include <cstring>

#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/bmxaliasrelation.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

// --- TBmxDbContext ------------------------------------------------------------------------------

TBmxDbContext::TBmxDbContext(TBmxLocalSession* session, bool flag) : Session(session), Flag(flag) {}

// The accessor becomes the primary one and belongs to the context, which deletes it on Clear; one
// whose slot lies outside 1 to 254 is not taken.
TBmxDbContext::TBmxDbContext(TBmxLocalSession* session, TBmxAccessor* accessor) : Session(session), Flag(false) {
  AddAccessor(accessor);
}

TBmxDbContext::~TBmxDbContext() { Clear(); }

// Numbers come from one counter for the whole process, so no two contexts get the same stamp and a
// changed stamp tells of a changed context. Relaxed ordering is enough, since only uniqueness
// matters.
uint64_t TBmxDbContext::NewStamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void TBmxDbContext::AddAccessor(TBmxAccessor* accessor) {
  const uint16_t slot = accessor->GetRltnIdx();
  if (slot < 1 || slot > 254) return;
  Accessors[slot] = accessor;
  Stamp = NewStamp();
  // Order keeps the slots in the sequence they were added, apart from Accessors, which is indexed
  // by slot.
  if (Count < OrderSize) Order[std::size_t(Count++)] = int16_t(slot);
  // The first accessor added becomes the primary until someone sets another.
  if (Count == 1) Primary = slot;
}

void TBmxDbContext::DeleteAccessor(uint16_t slot) {
  if (slot < 1 || slot > 254) return;
  for (int32_t i = 0; i < Count; ++i) {
    if (Order[std::size_t(i)] != slot) continue;
    // Closes the gap and keeps the sequence: with 3, 7, 9 and slot 7 removed, one entry moves down
    // to give 3, 9, 9, and the freed last place is then zeroed.
    std::memmove(&Order[std::size_t(i)], &Order[std::size_t(i) + 1], sizeof(int16_t) * std::size_t(Count - i - 1));
    Order[std::size_t(--Count)] = 0;
    break;
  }
  TBmxAccessor* accessor = Accessors[slot];
  // The slot is emptied before the delete, so nothing reached from the destructor can find a
  // half-destroyed accessor here. Deleting an empty slot's null does nothing.
  Accessors[slot] = nullptr;
  Stamp = NewStamp();
  delete accessor;
}

// Deletes every accessor, each taken out of its slot first, and takes a new stamp even if the
// context was empty.
void TBmxDbContext::Clear() {
  for (TBmxAccessor*& accessor : Accessors) {
    TBmxAccessor* a = accessor;
    accessor = nullptr;
    delete a;
  }
  Order.fill(0);
  Count = 0;
  Primary = 0;
  Stamp = NewStamp();
}

// Lets go of the accessors without deleting them, for when they belong to someone else; after
// Clear they would be gone.
void TBmxDbContext::ForgetAll() {
  Accessors.fill(nullptr);
  Order.fill(0);
  Count = 0;
  Stamp = NewStamp();
}

TBmxAccessor* TBmxDbContext::GetAccessor(uint16_t slot) const { return slot <= 254 ? Accessors[slot] : nullptr; }

// Positions count from 0 in the order of adding; null for one outside the current count.
TBmxAccessor* TBmxDbContext::GetAccessorAt(int32_t position) const {
  if (position < 0 || position >= Count) return nullptr;
  return GetAccessor(uint16_t(Order[std::size_t(position)]));
}

int16_t TBmxDbContext::GetPrimaryRltnHdl() const { return Session->CalcRltnHdl(Primary); }

void TBmxDbContext::GetRltnIdxSet(TBmxRltnIdxSet& set) const {
  set.reset();
  for (int32_t i = 0; i < Count; ++i) IncludeRltnIdx(set, Order[std::size_t(i)]);
}

int32_t TBmxDbContext::RltnPosFromRltnIdx(uint16_t slot) const {
  // Unused places hold 0, so searching past Count finds nothing for a real slot number; a slot not
  // in the context gives Count, one past the last position.
  for (int32_t i = 0; i < OrderSize; ++i)
    if (Order[std::size_t(i)] == slot) return i;
  return Count;
}

// Replaces the contents with new accessors of the context's own, one for each slot the session has
// in use, each placed on its first record.
void TBmxDbContext::Populate(uint16_t primary, std::string_view name) {
  Clear();
  for (int16_t slot = 1; slot <= 254; ++slot) {
    if (!Session->GetAccessor(slot)) continue;
    auto* accessor = new TBmxAccessor(Session->GetHandle(), uint16_t(slot), name);
    AddAccessor(accessor);
    accessor->First();
  }
  // Set last, because AddAccessor has made the first slot found the primary.
  Primary = primary;
}

void TBmxDbContext::Initialize() {
  for (int16_t slot = 1; slot <= 254; ++slot) {
    TBmxAccessor* accessor = Accessors[std::size_t(slot)];
    TBmxAccessor* source = Session->GetAccessor(slot);
    // Brings each accessor to the state of the session's accessor in the same slot. One that is
    // the session's own is skipped, as it would be copied onto itself.
    if (accessor && source && accessor != source) accessor->TakeOver(*source, tomCopy);
  }
}

bool TBmxDbContext::FindField(std::string_view name, bool widen, int32_t& column, int16_t& slot) {
  TBmxRltnIdxSet set;
  GetRltnIdxSet(set);
  // The context's own relations come first; the whole session is searched only when they lack the
  // name and the caller allows it.
  if (Session->FindField(name, set, column, slot)) return true;
  if (!widen) return false;
  TBmxRltnIdxSet all;
  Session->GetCurrentRltnSet(all);
  // Kept apart from the results, because a field found in a table outside the context is no answer
  // until a relation of the context is matched to it.
  int32_t tableColumn = 0;
  int16_t tableSlot = 0;
  if (!Session->FindField(name, all, tableColumn, tableSlot)) return false;
  // A relation of the context that shows that table under another name
  // answers for it.
  TBmxRelation* table = Session->GetRelation(tableSlot);
  for (int32_t i = 0; i < Count; ++i) {
    TBmxAccessor* accessor = GetAccessorAt(i);
    auto* alias = accessor ? dynamic_cast<TBmxVirtualRelation*>(accessor->GetRelation()) : nullptr;
    // The column number carries over unchanged, so it must lie within the alias's columns: column
    // 4 of a table in slot 2, shown by an alias in slot 9, is answered as column 4 of slot 9.
    if (alias && alias->GetBaseRelation() == table && tableColumn <= alias->GetColumnCount()) {
      slot = int16_t(accessor->GetRltnIdx());
      column = tableColumn;
      return true;
    }
  }
  return false;
}

// PopEasyState must take everything back in exactly the reverse order. The same slots must be
// filled at both calls, or an accessor would be popped without its push.
void TBmxDbContext::PushEasyState(TBmxStack& stack) {
  stack.Push(&Primary, sizeof Primary);
  stack.Push(Order.data(), sizeof(int16_t) * OrderSize);
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (Accessors[std::size_t(slot)]) Accessors[std::size_t(slot)]->Push();
  stack.Push(&Count, sizeof Count);
}

void TBmxDbContext::PopEasyState(TBmxStack& stack) {
  stack.Pop(&Count, sizeof Count);
  // Runs downward to mirror the push.
  for (int16_t slot = 254; slot >= 1; --slot)
    if (Accessors[std::size_t(slot)]) Accessors[std::size_t(slot)]->Pop();
  stack.Pop(Order.data(), sizeof(int16_t) * OrderSize);
  stack.Pop(&Primary, sizeof Primary);
  // The order may differ from the one before the pop, so anything remembered under the old stamp
  // no longer holds.
  Stamp = NewStamp();
}

// --- Calculations and conditions against a context -------------------------------------------------

namespace {

// A solver's context wins while it has one; otherwise the local session of the services' session
// number supplies its own.
TBmxDbContext* DefaultContextOf(TBmxServices* services) {
  if (TBmxCoreSolver* solver = services->GetSolver())
    if (TBmxDbContext* context = solver->GetContext()) return context;
  return TBmxLocalSession::GetLocalSession(services->GetSessionNumber())->GetContext();
}

// Sets a context's primary for a scope.
class TPrimaryScope {
public:
  TPrimaryScope(TBmxDbContext* context, uint16_t slot) : Context(context), Old(context->GetPrimaryRltnIdx()) {
    Context->SetPrimaryRltnIdx(slot);
  }
  // Restores the old primary when an exception leaves the scope, too.
  ~TPrimaryScope() { Context->SetPrimaryRltnIdx(Old); }
  TPrimaryScope(const TPrimaryScope&) = delete;
  TPrimaryScope& operator=(const TPrimaryScope&) = delete;

private:
  TBmxDbContext* Context;
  uint16_t Old;
};

// Lets a slot's accessor of a context read `record` for a scope.
class TRecordScope {
public:
  TRecordScope(TBmxDbContext* context, uint16_t slot, TConstRecordBuffer record)
      : Accessor(context->GetAccessor(slot)) {
    // SwitchRecBuffer wants a writable pointer, hence the cast. The record must outlive the scope,
    // since the accessor reads from it until the old buffer is put back.
    if (Accessor) Old = Accessor->SwitchRecBuffer(const_cast<uint8_t*>(record.data()));
  }
  ~TRecordScope() {
    // With no accessor in the slot nothing was switched, so there is nothing to put back.
    if (Accessor) Accessor->UnswitchRecBuffer(Old);
  }
  TRecordScope(const TRecordScope&) = delete;
  TRecordScope& operator=(const TRecordScope&) = delete;

private:
  TBmxAccessor* Accessor;
  uint8_t* Old = nullptr;
};

}  // namespace

TBmxDbContext* TBmxContextCalculation::GetDefaultContext() { return DefaultContextOf(Services); }

void TBmxContextCalculation::Prepare(uint16_t slot) {
  TBmxDbContext* context = GetDefaultContext();
  {
    // The slot is primary only while the expression is prepared; the inner block ends that before
    // the slot is noted, and an exception leaves PreparedSlot as it was.
    TPrimaryScope primary(context, slot);
    Prepare(context);
  }
  PreparedSlot = slot;
}

void TBmxContextCalculation::Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value) {
  Calculate(slot, record, value, GetDefaultContext());
}

void TBmxContextCalculation::Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value,
                                       TBmxDbContext* context) {
  // The given record stands in for the accessor's current one during this calculation alone; the
  // other slots keep their own records.
  TRecordScope scope(context, slot, record);
  Calculate(context, value);
}

TBmxDbContext* TBmxContextCondition::GetDefaultContext() { return DefaultContextOf(Services); }

void TBmxContextCondition::Prepare(uint16_t slot) {
  TBmxDbContext* context = GetDefaultContext();
  {
    TPrimaryScope primary(context, slot);
    Prepare(context);
  }
  PreparedSlot = slot;
}

bool TBmxContextCondition::Evaluate() { return Evaluate(GetDefaultContext()); }

bool TBmxContextCondition::Evaluate(uint16_t slot, TConstRecordBuffer record) {
  return Evaluate(slot, record, GetDefaultContext());
}

bool TBmxContextCondition::Evaluate(uint16_t slot, TConstRecordBuffer record, TBmxDbContext* context) {
  // Held until the result is computed, so the condition sees the given record and the accessor has
  // its own buffer back on return.
  TRecordScope scope(context, slot, record);
  return Evaluate(context);
}

}  // namespace brenmox
