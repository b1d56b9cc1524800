#pragma once
// The dispatch of the session and relation families, shared by the units
// that hold their functions.

#include <cstdint>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"

namespace brenmox::bmxeng {

enum class TSessionNeeds { Exists, Open };

// The dispatch of a session function: a local session runs `body` (with
// nothing escaping), a remote one `remote` (a value, or a call on the
// remote session), an invalid one -105. A
// function that needs the database open answers -105 while it is closed.
template <class TResult = int16_t, class TBody, class TRemote = TResult>
TResult OnSession(int16_t session, TSessionNeeds needs, TBody&& body,
                  TRemote remote = TRemote(bmxresult::NotSupportedRemotely)) {
  switch (ClassifySessionHdl(session)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<TResult>(session, remote);
    default: return TResult(bmxresult::InvalidSessionHandle);
  }
  return Guarded<TResult>(session, [&]() -> TResult {
    TBmxLocalSession* local = LocalSession(session);
    if (!local || !local->GetServices()) return TResult(bmxresult::InvalidSessionHandle);
    if (needs == TSessionNeeds::Open && !local->GetIsOpen()) return TResult(bmxresult::InvalidSessionHandle);
    return body(*local);
  });
}

enum class TRelationNeeds { Relation, EngineTable };

struct TRelationCall {
  TBmxLocalSession& Session;
  TBmxRelation& Relation;
  int16_t Slot;
  // Null for a relation that is no engine table.
  bmxtable::TBmxTable* Table;
};

// The dispatch of a relation function: a local relation runs `body`, a
// remote one runs `remote` (-107 when the function has no command), an
// invalid one `invalid` (-17 unless the
// function says otherwise). A function on engine tables answers -17 for
// other relations.
template <class TResult = int16_t, class TBody, class TRemote = TResult>
TResult OnRelation(int16_t relation, TRelationNeeds needs, TBody&& body,
                   TResult invalid = TResult(bmxresult::InvalidRelationHandle),
                   TRemote remote = TRemote(bmxresult::NotSupportedRemotely)) {
  switch (ClassifyRelationHdl(relation)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<TResult>(TRelationList::GetSessionHandle(relation), remote);
    default: return invalid;
  }
  const int16_t session = TRelationList::GetSessionHandle(relation);
  return Guarded<TResult>(session, [&]() -> TResult {
    TBmxLocalSession* local = LocalSession(session);
    TBmxRelation* r = TRelationList::GetRelation(relation);
    if (!local || !r) return invalid;
    auto* table = dynamic_cast<bmxtable::TBmxTable*>(r);
    if (needs == TRelationNeeds::EngineTable && !table) return TResult(bmxresult::InvalidRelationHandle);
    TRelationCall call{*local, *r, TRelationList::GetRltnIdx(relation), table};
    return body(call);
  });
}

}  // namespace brenmox::bmxeng
