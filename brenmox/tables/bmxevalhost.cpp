/*
 * Gives the accessor and context interfaces their default behaviour by forwarding to the native
 * object behind them, and holds the one session provider. Without a native object, operations that
 * report a status answer kNoNative, void ones do nothing and queries give a neutral value such as
 * nullptr, 0 or false. An implementation without a native object therefore has to override what it
 * supports.
 */
#include "brenmox/tables/bmxevalhost.h"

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
  set.reset();
  // Without a native context each slot from 1 to 254 is asked for an accessor, so a context with
  // accessors at 2 and 5 yields just those two.
  for (uint16_t slot = 1; slot <= 254; ++slot)
    if (GetAccessor(slot)) IncludeRltnIdx(set, slot);
}

namespace {
// Negative, so that callers testing for a result below 0 take it as a failure.
constexpr int16_t kNoNative = -187;
}

int16_t TBmxEvalAccessor::First() { return GetNative() ? GetNative()->First() : kNoNative; }
int16_t TBmxEvalAccessor::Last() { return GetNative() ? GetNative()->Last() : kNoNative; }
int16_t TBmxEvalAccessor::Next() { return GetNative() ? GetNative()->Next() : kNoNative; }
int16_t TBmxEvalAccessor::Prior() { return GetNative() ? GetNative()->Prior() : kNoNative; }
void TBmxEvalAccessor::ToBoT() {
  if (TBmxAccessor* native = GetNative()) native->ToBoT();
}
int32_t TBmxEvalAccessor::GetRecordCount() {
  if (TBmxAccessor* native = GetNative()) return native->GetRecordCount();
  TBmxRelation* relation = GetRelation();
  return relation ? relation->GetRecordCount() : 0;
}
// The native state's number goes out unchanged, so its enumeration must keep the meanings the
// interface gives to 0, 1 and 2.
uint8_t TBmxEvalAccessor::GetEditMode() { return GetNative() ? uint8_t(GetNative()->GetEditState()) : uint8_t(0); }
int16_t TBmxEvalAccessor::Append() { return GetNative() ? GetNative()->Append() : kNoNative; }
int16_t TBmxEvalAccessor::Edit() { return GetNative() ? GetNative()->Edit() : kNoNative; }
int16_t TBmxEvalAccessor::Post() { return GetNative() ? GetNative()->Post() : kNoNative; }
int16_t TBmxEvalAccessor::Cancel() { return GetNative() ? GetNative()->Cancel() : kNoNative; }
int16_t TBmxEvalAccessor::DeleteRecord() { return GetNative() ? GetNative()->DeleteRecord() : kNoNative; }
int16_t TBmxEvalAccessor::AppendRecord() { return GetNative() ? GetNative()->AppendRecord() : kNoNative; }
int16_t TBmxEvalAccessor::WriteTo(int32_t recordNo) { return GetNative() ? GetNative()->WriteTo(recordNo) : kNoNative; }
int16_t TBmxEvalAccessor::InitRecord() { return GetNative() ? GetNative()->InitRecord(true) : kNoNative; }
int16_t TBmxEvalAccessor::GetAsStringW(int32_t column, std::u16string& text) {
  return GetNative() ? GetNative()->GetAsStringW(column, text) : kNoNative;
}
int16_t TBmxEvalAccessor::SetAsStringW(int32_t column, std::u16string_view text) {
  return GetNative() ? GetNative()->SetAsStringW(column, text, false) : kNoNative;
}
void TBmxEvalAccessor::SetBestAccess(const std::string& condition) {
  if (TBmxAccessor* native = GetNative()) native->SetBestAccess(condition);
}
IRelationListener* TBmxEvalAccessor::GetListener() { return GetNative(); }
TBmxFulltextResult* TBmxEvalAccessor::GetFullTextResult() {
  return GetNative() ? GetNative()->GetFullTextResult() : nullptr;
}
const uint8_t* TBmxEvalAccessor::GetCurrentKey() {
  return GetNative() ? GetNative()->GetCurrentIndexInfoPtr() : nullptr;
}
TConstRecordBuffer TBmxEvalAccessor::GetRecordBytes() {
  TBmxAccessor* native = GetNative();
  return native ? TConstRecordBuffer(native->GetRecordSpan()) : TConstRecordBuffer();
}
// A range, filter or full-text result answers false because the walk could then skip records. The
// relation test covers a wrapper whose relation differs from the native one's: the native order
// then says nothing about its records.
bool TBmxEvalAccessor::WalksRecordOrder() {
  TBmxAccessor* native = GetNative();
  return native && native->GetRelation() == GetRelation() && native->GetAccessType() == NummerZgr &&
         !native->HasRange() && !native->GetFilter() && !native->GetFullTextResult();
}
TBmxBookmarkList* TBmxEvalAccessor::GetMarks() { return GetNative() ? &GetNative()->GetBookmarks() : nullptr; }

void TBmxEvalAccessor::ClearRange() {
  if (TBmxAccessor* native = GetNative()) native->ClearRange();
}

namespace {
// A local static is built on first use, so a provider can be installed even during another unit's
// static initialisation.
TBmxEvalSessionProvider& Provider() {
  static TBmxEvalSessionProvider provider;
  return provider;
}
}  // namespace

// The caller can chain to the provider it gets back or reinstall it later.
TBmxEvalSessionProvider SetBmxEvalSessionProvider(TBmxEvalSessionProvider provider) {
  return std::exchange(Provider(), std::move(provider));
}

// Calling an empty std::function would throw, hence the test.
TBmxEvalSession* GetBmxEvalSession(int16_t session) { return Provider() ? Provider()(session) : nullptr; }

}  // namespace brenmox
