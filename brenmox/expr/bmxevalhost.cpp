/*
 * Passes range and index-set requests of the expression language on to the native table accessor
 * or context behind each wrapper. Where GetNative gives null, range changes do nothing and the
 * index query answers -1. One function-local provider, shared by the process, turns session
 * numbers into sessions.
 */
#include "brenmox/expr/bmxevalhost.h"

#include <utility>

#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox {

int16_t TBmxEvalAccessor::GetRangeIndexNo() {
  TBmxAccessor* native = GetNative();
  return native && native->GetAccessType() == IndexZgr ? int16_t(native->GetIndexNo()) : int16_t(-1);
}

void TBmxEvalAccessor::SetRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* upper) {
  if (TBmxAccessor* native = GetNative()) native->SetRange(indexNo, lower, upper);
}

void TBmxEvalContext::GetRltnIdxSet(TBmxRltnIdxSet& set) {
  if (TBmxDbContext* native = GetNative()) {
    native->GetRltnIdxSet(set);
    return;
  }
  // Without a native context the set is rebuilt from slots 1 to 254 that have an accessor.
  set.reset();
  for (uint16_t slot = 1; slot <= 254; ++slot)
    if (GetAccessor(slot)) IncludeRltnIdx(set, slot);
}

void TBmxEvalAccessor::ClearRange() {
  if (TBmxAccessor* native = GetNative()) native->ClearRange();
}

namespace {
TBmxEvalSessionProvider& Provider() {
  static TBmxEvalSessionProvider provider;
  return provider;
}
}  // namespace

// Hands back the previous provider, so a caller can reinstall it later.
TBmxEvalSessionProvider SetBmxEvalSessionProvider(TBmxEvalSessionProvider provider) {
  return std::exchange(Provider(), std::move(provider));
}

TBmxEvalSession* GetBmxEvalSession(int16_t session) { return Provider() ? Provider()(session) : nullptr; }

}  // namespace brenmox
