#include "brenmox/tables/bmxevaladapter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

int16_t TBmxLocalEvalAccessor::GetField(uint8_t mode, int32_t column, TBmxVariant& value) {
  const int16_t r = Native->GetField(int16_t(mode), column, value);
  if (r < 0 || mode == 3) return r;
  // Outside evaluation: 0 when the current index's key held the column.
  return Native->GetAccessType() == IndexZgr && r == 0 && Native->GetRecordNo() > 0 ? int16_t(0) : int16_t(1);
}

int16_t TBmxLocalEvalAccessor::GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) {
  TBmxNativeVariant native{};
  Native->GetFieldNative(column, native);
  std::memcpy(buffer, native.data(), std::size_t(std::clamp<int32_t>(size, 0, int32_t(native.size()))));
  return 0;
}

int16_t TBmxLocalEvalAccessor::GotoRecord(int32_t recordNo) {
  const int16_t r = Native->GotoRecord(recordNo);
  return r < 0 ? r : int16_t(0);
}

void TBmxLocalEvalAccessor::GetRecord(TRecordBuffer destination) {
  TBmxRelation* relation = Native->GetRelation();
  if (!relation || destination.size() < std::size_t(relation->GetRecordSize())) return;
  Native->GetRecord(destination.data());
}

void TBmxLocalEvalAccessor::SetRecord(TConstRecordBuffer source) {
  TBmxRelation* relation = Native->GetRelation();
  if (!relation || source.size() < std::size_t(relation->GetRecordSize())) return;
  Native->SetRecord(source.data());
}

TBmxEvalAccessor* TBmxLocalEvalContext::GetAccessor(uint16_t slot) {
  TBmxAccessor* native = Native->GetAccessor(slot);
  if (!native) return nullptr;
  auto& wrapper = Wrappers[native];
  if (!wrapper) wrapper = std::make_unique<TBmxLocalEvalAccessor>(native);
  return wrapper.get();
}

int16_t TBmxLocalEvalContext::RltnPosFromRltnIdx(uint16_t slot) { return int16_t(Native->RltnPosFromRltnIdx(slot)); }

uint16_t TBmxLocalEvalContext::GetPrimaryRltnIdx() { return Native->GetPrimaryRltnIdx(); }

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

void InstallLocalEvalSessionProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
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
