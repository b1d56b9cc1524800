/*
 * Wraps the tables layer's accessors, contexts and sessions in the interfaces the expression
 * language works through. A call enters at the session, which looks up the wrapper of a context,
 * which looks up the wrapper of an accessor, which forwards to its native object. Wrappers are
 * kept in maps keyed by native pointer, so repeated lookups answer the same object. The provider
 * at the end leads from a session number to its wrapper and must be installed before the language
 * asks for a local session.
 */
#include "brenmox/tables/bmxevaladapter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

// Errors and mode 3 results pass unchanged. Otherwise a native 0 during an index walk on record 7
// stays 0, while the same 0 on a new record (number 0) or in another access order becomes 1.
int16_t TBmxLocalEvalAccessor::GetField(uint8_t mode, int32_t column, TBmxVariant& value) {
  const int16_t r = Native->GetField(int16_t(mode), column, value);
  if (r < 0 || mode == 3) return r;
  // Outside evaluation: 0 when the current index's key held the column.
  return Native->GetAccessType() == IndexZgr && r == 0 && Native->GetRecordNo() > 0 ? int16_t(0) : int16_t(1);
}

int16_t TBmxLocalEvalAccessor::GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) {
  TBmxNativeVariant native{};
  Native->GetFieldNative(column, native);
  // A negative size copies nothing, and a size beyond the native value is cut to its length; later
  // bytes of the buffer stay as they were.
  std::memcpy(buffer, native.data(), std::size_t(std::clamp<int32_t>(size, 0, int32_t(native.size()))));
  return 0;
}

int16_t TBmxLocalEvalAccessor::GotoRecord(int32_t recordNo) {
  const int16_t r = Native->GotoRecord(recordNo);
  return r < 0 ? r : int16_t(0);
}

void TBmxLocalEvalAccessor::GetRecord(TRecordBuffer destination) {
  TBmxRelation* relation = Native->GetRelation();
  // A destination shorter than the record is left untouched rather than partly filled.
  if (!relation || destination.size() < std::size_t(relation->GetRecordSize())) return;
  Native->GetRecord(destination.data());
}

void TBmxLocalEvalAccessor::SetRecord(TConstRecordBuffer source) {
  TBmxRelation* relation = Native->GetRelation();
  if (!relation || source.size() < std::size_t(relation->GetRecordSize())) return;
  Native->SetRecord(source.data());
}

TBmxLocalEvalContext::TBmxLocalEvalContext(TBmxDbContext* native) : Native(native), Stamp(TBmxDbContext::NewStamp()) {}

TBmxEvalAccessor* TBmxLocalEvalContext::GetAccessor(uint16_t slot) {
  TBmxAccessor* native = Native->GetAccessor(slot);
  if (!native) return nullptr;
  // Keyed by the accessor, not the slot: a slot that gets another native accessor gets another
  // wrapper, and the earlier one stays in the map.
  auto& wrapper = Wrappers[native];
  if (!wrapper) wrapper = std::make_unique<TBmxLocalEvalAccessor>(native);
  return wrapper.get();
}

int16_t TBmxLocalEvalContext::RltnPosFromRltnIdx(uint16_t slot) { return int16_t(Native->RltnPosFromRltnIdx(slot)); }

uint16_t TBmxLocalEvalContext::GetPrimaryRltnIdx() { return Native->GetPrimaryRltnIdx(); }

void TBmxLocalEvalContext::SetPrimaryRltnIdx(uint16_t slot) { Native->SetPrimaryRltnIdx(slot); }

// If the native stamp goes from 5 to 6, one new stamp is drawn here and then repeated until the
// native one changes again.
uint64_t TBmxLocalEvalContext::GetStamp() {
  if (Native->GetStamp() != NativeStamp) {
    NativeStamp = Native->GetStamp();
    Stamp = TBmxDbContext::NewStamp();
  }
  return Stamp;
}

TBmxLocalEvalSession::TBmxLocalEvalSession(TBmxLocalSession& session) : Session(session) {}
TBmxLocalEvalSession::~TBmxLocalEvalSession() = default;

TBmxServices* TBmxLocalEvalSession::GetServices() { return Session.GetServices(); }
TBmxRelationSlots* TBmxLocalEvalSession::GetSlots() { return &Session; }

TBmxEvalAccessor* TBmxLocalEvalSession::GetAccessor(uint16_t slot) { return GetDefaultContext()->GetAccessor(slot); }

TBmxEvalContext* TBmxLocalEvalSession::GetDefaultContext() { return FindContext(Session.GetContext()); }

TBmxEvalContext* TBmxLocalEvalSession::FindContext(TBmxDbContext* native) {
  if (!native) return nullptr;
  auto& wrapper = Contexts[native];
  if (!wrapper) wrapper = std::make_unique<TBmxLocalEvalContext>(native);
  return wrapper.get();
}

bool TBmxLocalEvalSession::GetUserBreak() { return Session.UserBreak(); }

uint16_t TBmxLocalEvalSession::GetPrimaryRltnIdx() {
  return Session.GetAdlModel() ? Session.GetAdlModel()->GetPrimaryRltnIdx() : uint16_t(0);
}

void TBmxLocalEvalSession::SetPrimaryRltnIdx(uint16_t slot) {
  if (Session.GetAdlModel()) Session.GetAdlModel()->SetPrimaryRltnIdx(slot);
}

namespace {

// A link aggregate's walk: the session's query plan over its link model,
// with the primary relation fixed to its current record. The plan puts the
// context into its own order; the walk gives the order back when it ends.
class TPlanLinkScan : public TBmxLinkScan {
public:
  TPlanLinkScan(TBmxLocalSession& session, std::unique_ptr<TBmxQueryExecutionPlan> plan)
      : Session(session), Plan(std::move(plan)) {}
  // Native is set only after Init has found a model and the primary's accessor, so a scan that got
  // no further leaves the order alone. The context must outlive the scan, which writes to it here.
  ~TPlanLinkScan() override {
    if (Native) Native->SetOrder(SavedOrder);
  }
  int16_t Init(TBmxEvalContext* context, uint16_t primary, const TBmxRltnIdxSet& slots) override {
    TBmxDbContext* native = context ? context->GetNative() : nullptr;
    TBmxAdlModel* model = Session.GetAdlModel();
    TBmxAccessor* master = native ? native->GetAccessor(primary) : nullptr;
    if (!model || !master) return -err::TableNameExpected;
    Native = native;
    // Must come before the plan is initialised; a second Init on the same scan would save the
    // plan's order instead.
    SavedOrder = native->GetOrder();
    TBmxRltnIdxSet all = slots;
    IncludeRltnIdx(all, primary);
    // Exceptions end here as negative codes. Fixed is still 0 after a failed first Init, so
    // FindNext then finds nothing.
    try {
      Plan->InitFromAdlModel(model, native, all);
    } catch (const EBmxEngine& e) {
      return int16_t(-e.GetErrorCode());
    } catch (const platform::Exception&) {
      return -err::IndexNotFound;
    }
    Fixed = master->GetRecordNo();
    Plan->SetFixedRecord(primary, Fixed);
    return 0;
  }
  void Reset() override {
    if (Fixed > 0) Plan->Reset();
  }
  // A primary on a new record (0) or before the first (-1) gives an empty walk.
  bool FindNext() override { return Fixed > 0 && Plan->FindNext(); }

private:
  TBmxLocalSession& Session;
  std::unique_ptr<TBmxQueryExecutionPlan> Plan;
  TBmxDbContext* Native = nullptr;
  TBmxDbContext::TOrder SavedOrder{};
  int32_t Fixed = 0;
};

}  // namespace

std::unique_ptr<TBmxLinkScan> TBmxLocalEvalSession::CreateLinkScan() {
  const TBmxLanguageFactory& factory = GetBmxLanguageFactory();
  std::unique_ptr<TBmxQueryExecutionPlan> plan =
      factory.CreateQueryExecutionPlan ? factory.CreateQueryExecutionPlan(&Session) : nullptr;
  if (!plan) return nullptr;
  return std::make_unique<TPlanLinkScan>(Session, std::move(plan));
}

int16_t TBmxLocalEvalSession::SetRecord(TBmxEvalAccessor& source, TBmxEvalAccessor& target) {
  TBmxAccessor* from = source.GetNative();
  TBmxAccessor* to = target.GetNative();
  // One accessor on both sides is refused because InitRecord would empty the record before it
  // could be copied.
  if (!from || !to || from == to) return -err::TableNameExpected;
  TBmxTransferVector vector;
  Session.GetTakeOver(from->GetRltnIdx(), to->GetRltnIdx(), vector, false);
  const int16_t r = to->InitRecord(true);
  return r < 0 ? r : to->TransferRecordFrom(*from, vector);
}

void InstallLocalEvalSessionProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The replaced provider is known only once the exchange returns, so the lambda holds a shared
    // slot that is filled afterwards.
    auto previous = std::make_shared<TBmxEvalSessionProvider>();
    *previous = SetBmxEvalSessionProvider([previous](int16_t number) -> TBmxEvalSession* {
      if (ExistsSessionHdl(number))
        if (auto* local = dynamic_cast<TBmxLocalSession*>(SessionList().GetSession(number)))
          return local->GetEvalSession();
      return *previous ? (*previous)(number) : nullptr;
    });
  });
}

}  // namespace brenmox
