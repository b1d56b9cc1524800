#pragma once
// The frame of the engine interface (brenmox.h) shared by its families:
// classifying handles, the statement-handle list, copying texts in and out
// and keeping exceptions inside.
//
// Handles are classified as local (1), remote (2) or invalid (-1); each
// family answers an invalid handle with its kind's code (-105 session, -17
// relation, -101 table, -104 statement). A classification allocates
// nothing; it takes no lock but the session list's, and the cursor table's
// only for a table handle its mirror does not hold.
//
// Lock order: the statement list's lock is never held while calling into a
// statement or a session, so it comes after every engine lock.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/tables/bmxcursor.h"
#include "platform/exception.h"

namespace brenmox {
class TBmxLocalSession;
class TBmxRemoteSession;
// The remote session of a handle, nullptr for any other (bmxremsess.h).
TBmxRemoteSession* RemoteSession(int16_t session);
class TBmxServices;
namespace bmxsql {
class TBmxStatement;
}
}  // namespace brenmox

namespace brenmox::bmxeng {

inline constexpr int16_t HdlLocal = 1;
inline constexpr int16_t HdlRemote = 2;
inline constexpr int16_t HdlInvalid = -1;
inline constexpr int16_t MaxStatements = 255;

// --- Handles -----------------------------------------------------------------------------------

// Below 256 the session of the table's relation (0 when the handle has no
// table); from 256 on the handle's high byte.
int16_t GetSessHdlFromTableHdl(int16_t table);
bool ValidCursorHdl(int16_t table);
int16_t ClassifySessionHdl(int16_t session);
int16_t ClassifyRelationHdl(int16_t relation);
int16_t ClassifyTableHdl(int16_t table);
int16_t ClassifyStatementHdl(int16_t statement);
bool ValidStatementHdl(int16_t statement);
// The local session of a handle that classified as local.
TBmxLocalSession* LocalSession(int16_t session);

// The cursor of a local table handle, or nullptr. Every cursor this
// interface registers and frees is mirrored in a table read without a
// lock, so that a call on a handle takes none; a handle the mirror does not
// know is looked up in the cursor table itself.
TBmxCursor* FindCursor(int16_t table) noexcept;
// Registers the cursor in the lowest free entry: its handle, or 0 when all
// 255 are taken (the cursor is then freed).
int16_t RegisterTableHandle(std::unique_ptr<TBmxCursor> cursor);
// Frees the handle's cursor: true when there was one.
bool FreeTableHandle(int16_t table);
// A result handle just made over a statement's result: the execution read
// the result's tables under a read lock a moment ago, so the handle's first
// move to its first record need not ask the lock files for other processes'
// changes again. Taking the mark clears it; a new or freed handle has none.
void MarkFreshResult(int16_t table) noexcept;
bool TakeFreshResult(int16_t table) noexcept;
// The column of the handle's relation with that name, as
// TBmxRelation::FindFieldNo finds it (0 when none); the last names asked
// through the handle are kept, so that reading the columns of every row by
// name compares one name per read. Only the handle's own thread calls it.
int32_t FindColumn(int16_t table, TBmxRelation& relation, const char* name);

// --- Statements --------------------------------------------------------------------------------

// Takes the statement into the lowest empty entry: its handle, or 0 when
// all 255 are taken (the statement is then freed).
int16_t AddStatement(int16_t session, std::unique_ptr<bmxsql::TBmxStatement> statement);
bmxsql::TBmxStatement* GetStatement(int16_t statement);
// The statement and its session in one look into the list; nullptr (and a
// session of 0) for an empty entry.
bmxsql::TBmxStatement* GetStatementOfSession(int16_t statement, int16_t& session) noexcept;
// The session the statement was made for; 0 for an empty entry.
int16_t GetStatementSession(int16_t statement);
bool DeleteStatement(int16_t statement);
// Every statement of the session, then every table handle of it.
void DeleteSessionStatements(int16_t session);
void DeleteSessionTables(int16_t session);
// Frees every statement left (at shutdown).
void FreeStatementList();

// --- Texts -------------------------------------------------------------------------------------

// Copies at most `max` characters and a zero; nothing for a null buffer or
// a maximum below 0.
void CopyOut(char* buffer, std::string_view text, int32_t max) noexcept;
void CopyOutW(TBmxWideChar* buffer, std::u16string_view text, int32_t max) noexcept;
// A null text reads as empty.
std::string TextIn(const char* text);
std::u16string TextInW(const TBmxWideChar* text);
// A text field of a record, up to its zero or the field's end.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}
template <std::size_t N>
std::u16string FieldTextW(const TBmxWideChar (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(field), n);
}
// Writes a text into a record field, cut to what it holds.
template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) noexcept {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
template <std::size_t N>
void SetFieldTextW(TBmxWideChar (&field)[N], std::u16string_view text) noexcept {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = TBmxWideChar(text[i]);
  field[n] = 0;
}

// --- Exceptions --------------------------------------------------------------------------------

// Records an exception as the session's last error (engine error 123 with
// its message), when the session is a local one. Never raises.
void RecordException(int16_t session, const char* message) noexcept;

// Runs `body` so that nothing it raises leaves: an allocation failure
// answers -2, any other exception -102 with the session's last error set.
template <class TResult, class TBody>
TResult Guarded(int16_t session, TBody&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TResult(bmxresult::OutOfMemory);
  } catch (const std::exception& e) {
    RecordException(session, e.what());
  } catch (...) {
    RecordException(session, "Unknown exception");
  }
  return TResult(bmxresult::EngineException);
}

// The remote branch of a dispatch: a value to answer, or a call to run on
// the handle's remote session (see Remote in bmxremsess.h).
template <class TResult, class TRemote>
TResult RemoteBranch(int16_t session, TRemote& remote) noexcept {
  if constexpr (std::is_invocable_v<TRemote&, TBmxRemoteSession&>) {
    TBmxRemoteSession* s = RemoteSession(session);
    // A session of another kind has nothing to carry the call.
    return s ? TResult(remote(*s)) : TResult(bmxresult::NotSupportedRemotely);
  } else {
    return TResult(remote);
  }
}

// --- Table handles -----------------------------------------------------------------------------

// The dispatch of a table function: a local handle runs `body` with its
// cursor inside the guard, a remote one runs `remote` (or answers -107
// when the function has no command), an invalid one -101. One look into the handle
// mirror, no lock, nothing allocated.
template <class TResult = int16_t, class TBody, class TRemote = TResult>
TResult OnTable(int16_t table, TBody&& body, TRemote remote = TRemote(bmxresult::NotSupportedRemotely)) noexcept {
  if (table >= 256)
    return ClassifyTableHdl(table) == HdlRemote ? RemoteBranch<TResult>(int16_t(table / 256), remote)
                                                : TResult(bmxresult::InvalidTableHandle);
  TBmxCursor* cursor = FindCursor(table);
  if (!cursor) return TResult(bmxresult::InvalidTableHandle);
  return Guarded<TResult>(cursor->GetSessionHandle(), [&]() -> TResult { return body(*cursor); });
}

// Lets the expression words DbfToDat and DatToDbf convert through the
// engine interface (called before the first session is made).
void RegisterConversionWords();

// How an export or import loop reports progress. The interface's own
// functions report every n/100 rows and the import ignores the answer; the
// whole-table dBase conversions report every n/20 records and stop on 1.
struct TTransferPacing {
  int32_t Divisor = 100;
  // Import only: progress as (records read, Records) instead of bytes of
  // the foreign file, and an answer of 1 cancels the import.
  bool CountRecords = false;
  int32_t Records = 0;
};

int16_t ExportToDBasePaced(int16_t table, const char* fileName, ::TBmxCharSet charSet, const int16_t* columnMap,
                           const char* condition, ::TBmxProgressCallback progress, const TTransferPacing& pacing);
int16_t ImportFromDBasePaced(int16_t table, const char* fileName, ::TBmxBatchMode mode, ::TBmxCharSet charSet,
                             const int16_t* columnMap, const char* condition, uint8_t takeRecordIds,
                             ::TBmxProgressCallback progress, int32_t* errorCount, const TTransferPacing& pacing);

// The progress callback of the interface as the engine's.
TBmxCursorProgress CursorProgress(::TBmxProgressCallback callback);

}  // namespace brenmox::bmxeng
