// The statement family of the engine interface: SQL text, preparation,
// parameters, execution and the result table handle.

#include <algorithm>
#include <climits>
#include <string>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

int16_t ClampResult(int32_t value) { return int16_t(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX)); }

// The dispatch of a statement function: a local statement runs `body`
// inside the guard, a remote one runs `remote`, an invalid one -104.
template <class TResult = int16_t, class TBody, class TRemote = TResult>
TResult OnStatement(int16_t statement, TBody&& body, TRemote remote = TRemote(rc::NotSupportedRemotely)) noexcept {
  if (statement >= 256)
    return ClassifyStatementHdl(statement) == HdlRemote ? RemoteBranch<TResult>(int16_t(statement / 256), remote)
                                                        : TResult(rc::InvalidStatementHandle);
  int16_t session = 0;
  bmxsql::TBmxStatement* s = GetStatementOfSession(statement, session);
  if (!s) return TResult(rc::InvalidStatementHandle);
  return Guarded<TResult>(session, [&]() -> TResult { return body(*s, session); });
}

}  // namespace

extern "C" {

int16_t BmxStmtSetSQLText(int16_t statement, const TBmxWideChar* text) {
  return OnStatement(
      statement, [&](bmxsql::TBmxStatement& s, int16_t) { return ClampResult(s.SetText(TextInW(text))); },
      Remote(4004, statement, text));
}

int16_t BmxStmtPrepare(int16_t statement, int16_t kind) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) -> int16_t {
    switch (kind) {
      case 0: s.SetRequestedCursorType(bmxsql::tctStatic); break;
      case 1: s.SetRequestedCursorType(bmxsql::tctKeySet); break;
      case 2: s.SetRequestedCursorType(bmxsql::tctLiveResult); break;
      default: break;
    }
    return s.Prepare() < 0 ? rc::CannotPrepareSql : int16_t(0);
  }, Remote(4007, statement, kind));
}

int16_t BmxStmtUnprepare(int16_t statement) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) {
    s.Unprepare();
    return int16_t(0);
  }, Remote(4003, statement));
}

int16_t BmxStmtIsPrepared(int16_t statement) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) { return int16_t(s.IsPrepared() ? 1 : 0); },
      Remote(4001, statement));
}

int32_t BmxStmtExecute(int16_t statement) {
  return OnStatement<int32_t>(statement, [&](bmxsql::TBmxStatement& s, int16_t) { return s.Execute(); },
      Remote(4008, statement));
}

int16_t BmxStmtCreateResultTableHdl(int16_t statement) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t session) -> int16_t {
    const int16_t slot = s.GetResultRltnIdx();
    if (slot < 1) return 0;
    TBmxLocalSession* local = LocalSession(session);
    if (!local) return rc::InvalidSessionHandle;
    auto cursor = std::make_unique<TBmxCursor>(local, uint16_t(slot), "ResultTable");
    cursor->Open();
    const uint8_t index = s.GetResultIndexNo();
    if (index < 128)
      if (TBmxIndexFile* file = cursor->GetRelation()->GetIndexFile(index)) cursor->SetIndex(file->GetIndexName());
    const int16_t handle = RegisterTableHandle(std::move(cursor));
    if (handle > 0) MarkFreshResult(handle);
    return handle > 0 ? handle : rc::OutOfMemory;
  }, Remote(4009, statement));
}

int16_t BmxStmtAddParam(int16_t statement, const char* name, int16_t dataType) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) {
    return ClampResult(s.AddParameter(platform::AnsiToWide(TextIn(name)), int8_t(std::clamp<int16_t>(dataType, -1, 127))));
  }, Remote(4005, statement, name, dataType));
}

int16_t BmxStmtSetParam(int16_t statement, const char* name, const TBmxWideChar* value, int32_t kind) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) {
    const std::u16string param = platform::AnsiToWide(TextIn(name));
    const bmxsql::TBmxSqlVariable* variable = s.GetParams().FindVariable(param);
    if (variable == nullptr || variable->GetColumnType() != bctBlob || kind < 0)
      return ClampResult(s.SetParamValue(
          param, value ? std::u16string_view(reinterpret_cast<const char16_t*>(value)) : std::u16string_view(), kind));
    // A blob's storage starts with a zero character and its bytes may hold
    // zeros: it is read by its size, not up to a zero character.
    if (value == nullptr) return ClampResult(s.SetParamValue(param, std::u16string_view(), kind));
    const auto* chars = reinterpret_cast<const char16_t*>(value);
    if (chars[0] != 0) {
      // Not a blob's text but a text for the blob column (its parameter
      // took the column's type): it stores the text's 8-bit characters
      // behind the format word of no known format, as SQL stores a text.
      const std::string bytes = platform::WideToAnsi(std::u16string_view(chars));
      std::u16string blob(1 + (bytes.size() + 1) / 2, u'\0');
      for (std::size_t i = 0; i < bytes.size(); ++i)
        blob[1 + i / 2] |= char16_t(i % 2 == 0 ? uint8_t(bytes[i]) : uint8_t(bytes[i]) << 8);
      return ClampResult(s.SetParamValue(param, blob, int32_t(std::min<std::size_t>(bytes.size() + 2, INT32_MAX))));
    }
    return ClampResult(s.SetParamValue(param, std::u16string_view(chars, (std::size_t(kind) + 1) / 2), kind));
  }, [&](TBmxRemoteSession& remote) -> int32_t {
    bmxremote::TRemoteArgs args = RemoteArgs(statement, name, value, kind);
    // A blob's text (a zero character, its kind, then its bytes) goes to
    // its size, as it is read here, zeros included, whether its parameter
    // was declared as a blob or takes the type of its column on the
    // server; any other text goes to its zero.
    if (value != nullptr && kind > 0 && value[0] == 0)
      args[3].Value = (int64_t(kind) + 1) / 2;
    return remote.Run(4006, args);
  });
}

int16_t BmxStmtClearParams(int16_t statement) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) {
    s.ClearParams();
    return int16_t(0);
  }, Remote(4011, statement));
}

int16_t BmxStmtGetErrorPos(int16_t statement, int32_t* row, int32_t* column) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) {
    if (row) *row = s.GetErrorRow();
    if (column) *column = s.GetErrorColumn();
    return int16_t(0);
  }, Remote(4000, statement, row, column));
}

int16_t BmxStmtSetCompat(int16_t statement, int16_t level) {
  return OnStatement(statement, [&](bmxsql::TBmxStatement& s, int16_t) { return ClampResult(s.SetCompat(level)); },
      Remote(4002, statement, level));
}

}  // extern "C"

}  // namespace brenmox::bmxeng
