/*
 * Turns the small integer handles of the C interface into sessions, statements and cursors, and
 * holds the interface functions that need little more than that. Owning lists keep the objects,
 * while mirrors of atomics let most calls find a statement or cursor without a lock, so each
 * change made here to a list must reach its mirror too. A typical call builds its remote variant,
 * classifies the handle, then answers an error code, runs the remote variant, or runs its local
 * body inside Guarded. Deleting a handle clears its mirror entry before the object is freed.
 */
#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/foundation/bmxcrypt.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxcursor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox::bmxeng {

namespace {

// An entry with a null Statement is free for reuse. Entries are emptied in place and not erased,
// because a handle is the entry's position plus 1 and must not shift.
struct TStatementEntry {
  std::unique_ptr<bmxsql::TBmxStatement> Statement;
  int16_t Session = 0;
};

std::mutex& StatementLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TStatementEntry>& Statements() {
  static std::vector<TStatementEntry> list;
  return list;
}

// The statements of the list and their sessions, read without its lock;
// written under it whenever an entry is filled or emptied.
struct TMirroredStatement {
  std::atomic<bmxsql::TBmxStatement*> Statement{nullptr};
  std::atomic<int16_t> Session{0};
};

// Sized one larger than the number of handles so that a handle is the index itself; entry 0 stays
// unused.
std::array<TMirroredStatement, MaxStatements + 1>& StatementMirror() {
  static std::array<TMirroredStatement, MaxStatements + 1> mirror;
  return mirror;
}

// Called with the statement list's lock held, so there is one writer at a time. The mirror does
// not own the statement; the list does.
void MirrorStatement(std::size_t handle, bmxsql::TBmxStatement* statement, int16_t session) {
  if (handle < 1 || handle > std::size_t(MaxStatements)) return;
  TMirroredStatement& entry = StatementMirror()[handle];
  if (statement) {
    // The session goes in before the pointer is released, so a reader that acquires a non-null
    // pointer also sees the session belonging to it.
    entry.Session.store(session, std::memory_order_relaxed);
    entry.Statement.store(statement, std::memory_order_release);
  } else {
    // On clearing the order is reversed: the pointer goes first, so that the session is not zeroed
    // while the entry still offers a statement.
    entry.Statement.store(nullptr, std::memory_order_release);
    entry.Session.store(0, std::memory_order_relaxed);
  }
}

// Entry h: the cursor of local table handle h, and whether it is a result
// handle not yet moved to its first record.
struct TColumnLookup {
  // Null marks an unused entry. It matches no lookup, since a lookup compares it with the address
  // of a real relation.
  const TBmxRelation* Relation = nullptr;
  int32_t Column = 0;
  uint8_t Length = 0;
  // Holds at most 46 bytes, because FindColumn does not keep longer names. It is compared by
  // Length, not by a terminating zero.
  char Name[47] = {};
};

// The cursor pointer is borrowed from TBmxCursor's own table, so it must be cleared before that
// table frees the cursor.
struct TMirroredHandle {
  std::atomic<TBmxCursor*> Cursor{nullptr};
  std::atomic<bool> FreshResult{false};
  // Used by the thread of the handle's session alone; emptied whenever the
  // handle is registered or freed.
  std::array<TColumnLookup, 8> Columns{};
  // The entry of Columns to overwrite next, taken in turn. It need not be reset with the entries,
  // as any starting point works.
  uint8_t NextColumn = 0;
};

std::array<TMirroredHandle, TBmxCursor::MaxCursors + 1>& HandleMirror() {
  static std::array<TMirroredHandle, TBmxCursor::MaxCursors + 1> mirror;
  return mirror;
}

}  // namespace

// The mirror answers first. The slower TBmxCursor::GetCursor is asked only when the entry is
// empty, which also finds cursors registered without RegisterTableHandle. An exception there reads
// as no cursor.
TBmxCursor* FindCursor(int16_t table) noexcept {
  if (table < 1 || table > TBmxCursor::MaxCursors) return nullptr;
  if (TBmxCursor* cursor = HandleMirror()[std::size_t(table)].Cursor.load(std::memory_order_acquire)) return cursor;
  try {
    return TBmxCursor::GetCursor(table);
  } catch (...) {
    return nullptr;
  }
}

int16_t RegisterTableHandle(std::unique_ptr<TBmxCursor> cursor) {
  // Taken before the move, since the unique_ptr is empty afterwards. It is used only if a valid
  // handle comes back.
  TBmxCursor* raw = cursor.get();
  const int16_t handle = TBmxCursor::RegisterCursor(std::move(cursor));
  if (handle >= 1 && handle <= TBmxCursor::MaxCursors) {
    TMirroredHandle& entry = HandleMirror()[std::size_t(handle)];
    entry.FreshResult.store(false, std::memory_order_relaxed);
    entry.Columns.fill(TColumnLookup{});
    // Published last with release, so that a thread that finds the cursor also finds the mark and
    // the column entries already reset.
    entry.Cursor.store(raw, std::memory_order_release);
  }
  return handle;
}

bool FreeTableHandle(int16_t table) {
  if (table >= 1 && table <= TBmxCursor::MaxCursors) {
    TMirroredHandle& entry = HandleMirror()[std::size_t(table)];
    // Cleared before FreeCursor below; otherwise the mirror would go on handing out a pointer to a
    // freed cursor.
    entry.Cursor.store(nullptr, std::memory_order_release);
    entry.FreshResult.store(false, std::memory_order_relaxed);
    entry.Columns.fill(TColumnLookup{});
  }
  return TBmxCursor::FreeCursor(table);
}

int32_t FindColumn(int16_t table, TBmxRelation& relation, const char* name) {
  // A null name is treated as an empty one. Names too long for a kept entry, and handles outside
  // the mirror, go straight to the relation and are not remembered.
  const std::string_view wanted = name ? std::string_view(name) : std::string_view();
  if (table < 1 || table > TBmxCursor::MaxCursors || wanted.size() >= sizeof(TColumnLookup::Name))
    return relation.FindFieldNo(wanted);
  TMirroredHandle& entry = HandleMirror()[std::size_t(table)];
  const int32_t count = relation.GetColumnCount();
  // A kept answer holds while the column still bears exactly that name: a
  // name that equals a column's name byte for byte names that column under
  // either comparison of column names.
  for (const TColumnLookup& kept : entry.Columns)
    if (kept.Relation == &relation && kept.Length == wanted.size() && kept.Column <= count &&
        std::memcmp(kept.Name, wanted.data(), wanted.size()) == 0 && relation.GetFieldName(kept.Column) == wanted)
      return kept.Column;
  const int32_t column = relation.FindFieldNo(wanted);
  // Only an exact spelling is kept. If the relation finds column "Name" when asked for "NAME", the
  // column is returned but not stored, because the byte comparison above could not confirm it next
  // time.
  if (column >= 1 && relation.GetFieldName(column) == wanted) {
    TColumnLookup& kept = entry.Columns[entry.NextColumn];
    // Wraps around the eight entries: after entry 7, (7 + 1) % 8 gives 0, so the oldest answer is
    // replaced.
    entry.NextColumn = uint8_t((entry.NextColumn + 1) % entry.Columns.size());
    kept.Relation = &relation;
    kept.Column = column;
    kept.Length = uint8_t(wanted.size());
    std::memcpy(kept.Name, wanted.data(), wanted.size());
  }
  return column;
}

void MarkFreshResult(int16_t table) noexcept {
  if (table >= 1 && table <= TBmxCursor::MaxCursors)
    HandleMirror()[std::size_t(table)].FreshResult.store(true, std::memory_order_relaxed);
}

bool TakeFreshResult(int16_t table) noexcept {
  if (table < 1 || table > TBmxCursor::MaxCursors) return false;
  // Exchange reads and clears in one step, so one mark is reported to one caller only.
  return HandleMirror()[std::size_t(table)].FreshResult.exchange(false, std::memory_order_relaxed);
}

// --- Handles -----------------------------------------------------------------------------------

bool ValidCursorHdl(int16_t table) { return FindCursor(table) != nullptr; }

int16_t GetSessHdlFromTableHdl(int16_t table) {
  // A handle from 256 on carries its session in the high part: 773 / 256 gives session 3, and the
  // remaining 5 is not looked at here.
  if (table >= 256) return int16_t(table / 256);
  TBmxCursor* cursor = FindCursor(table);
  return cursor ? cursor->GetSessionHandle() : int16_t(0);
}

// The classifiers run outside every function's guard: nothing they meet may
// leave them, and a handle they cannot look at is invalid.
int16_t ClassifySessionHdl(int16_t session) {
  try {
    auto& list = SessionList();
    list.Acquire();
    int16_t kind = HdlInvalid;
    // The check, the lookup and the cast share one Acquire, so they judge the same session. A
    // session that exists but is not a TBmxLocalSession counts as remote.
    if (list.ExistsSessionHdl(session))
      kind = dynamic_cast<TBmxLocalSession*>(list.GetSession(session)) ? HdlLocal : HdlRemote;
    list.Release();
    return kind;
  } catch (...) {
    return HdlInvalid;
  }
}

int16_t ClassifyRelationHdl(int16_t relation) {
  // Above session 100's slot 64 no handle is valid, remote or local.
  if (relation < 1 || relation > TRelationList::MaxValidHandle) return HdlInvalid;
  const int16_t session = TRelationList::GetSessionHandle(relation);
  try {
    auto& list = SessionList();
    list.Acquire();
    int16_t kind = HdlInvalid;
    // For a remote session the relation itself is not checked here; only a local one is confirmed
    // with IsValidRltnHdl.
    if (list.ValidSessionHdl(session)) {
      if (!dynamic_cast<TBmxLocalSession*>(list.GetSession(session)))
        kind = HdlRemote;
      else if (TRelationList::IsValidRltnHdl(relation))
        kind = HdlLocal;
    }
    list.Release();
    return kind;
  } catch (...) {
    return HdlInvalid;
  }
}

int16_t ClassifyTableHdl(int16_t table) {
  if (table < 1) return HdlInvalid;
  if (table < 256) return ValidCursorHdl(table) ? HdlLocal : HdlInvalid;
  // Only the session part is checked, so a remote answer does not promise that the table exists
  // there. A high part naming a local session is invalid, because local table handles stay below
  // 256.
  return ClassifySessionHdl(int16_t(table / 256)) == HdlRemote ? HdlRemote : HdlInvalid;
}

int16_t ClassifyStatementHdl(int16_t statement) {
  if (statement < 1) return HdlInvalid;
  if (statement >= 256) return ClassifySessionHdl(int16_t(statement / 256)) == HdlRemote ? HdlRemote : HdlInvalid;
  return ValidStatementHdl(statement) ? HdlLocal : HdlInvalid;
}

bool ValidStatementHdl(int16_t statement) {
  int16_t session = 0;
  return GetStatementOfSession(statement, session) != nullptr;
}

TBmxLocalSession* LocalSession(int16_t session) {
  // The cast gives nullptr for a session of another kind, so callers that have not classified the
  // handle must test the result.
  return dynamic_cast<TBmxLocalSession*>(GetSession(session));
}

// --- Statements --------------------------------------------------------------------------------

int16_t AddStatement(int16_t session, std::unique_ptr<bmxsql::TBmxStatement> statement) {
  std::lock_guard<std::mutex> guard(StatementLock());
  auto& list = Statements();
  // Looks for the lowest gap first. With handles 1 and 3 in use, i stops at 1 and the new
  // statement gets handle 2; the list grows only when it has no gap.
  std::size_t i = 0;
  while (i < list.size() && list[i].Statement) ++i;
  if (i >= std::size_t(MaxStatements)) return 0;
  if (i == list.size()) list.emplace_back();
  list[i].Statement = std::move(statement);
  list[i].Session = session;
  MirrorStatement(i + 1, list[i].Statement.get(), session);
  return int16_t(i + 1);
}

// Reads the owning list under its lock, unlike GetStatementOfSession, which reads the mirror. The
// pointer remains owned by the list and is valid only until the statement is deleted.
bmxsql::TBmxStatement* GetStatement(int16_t statement) {
  std::lock_guard<std::mutex> guard(StatementLock());
  const auto& list = Statements();
  if (statement < 1 || std::size_t(statement) > list.size()) return nullptr;
  return list[std::size_t(statement) - 1].Statement.get();
}

bmxsql::TBmxStatement* GetStatementOfSession(int16_t statement, int16_t& session) noexcept {
  session = 0;
  if (statement < 1 || statement > MaxStatements) return nullptr;
  const TMirroredStatement& entry = StatementMirror()[std::size_t(statement)];
  bmxsql::TBmxStatement* found = entry.Statement.load(std::memory_order_acquire);
  // The session is read only after a statement was found; an empty entry leaves it at 0.
  if (found) session = entry.Session.load(std::memory_order_relaxed);
  return found;
}

int16_t GetStatementSession(int16_t statement) {
  try {
    std::lock_guard<std::mutex> guard(StatementLock());
    const auto& list = Statements();
    if (statement < 1 || std::size_t(statement) > list.size()) return 0;
    const auto& entry = list[std::size_t(statement) - 1];
    return entry.Statement ? entry.Session : int16_t(0);
  } catch (...) {
    return 0;
  }
}

bool DeleteStatement(int16_t statement) {
  // Declared outside the locked block so that the statement outlives the lock and is destroyed
  // when the function returns.
  std::unique_ptr<bmxsql::TBmxStatement> gone;
  {
    std::lock_guard<std::mutex> guard(StatementLock());
    auto& list = Statements();
    if (statement < 1 || std::size_t(statement) > list.size()) return false;
    auto& entry = list[std::size_t(statement) - 1];
    MirrorStatement(std::size_t(statement), nullptr, 0);
    gone = std::move(entry.Statement);
    entry.Session = 0;
  }
  // Freed outside the list's lock: the statement lets go of its tables.
  return gone != nullptr;
}

void DeleteSessionStatements(int16_t session) {
  // The list's lock is taken anew inside each call and not held across the loop, because the mutex
  // is not recursive and DeleteStatement locks it itself.
  for (int16_t h = 1; h <= MaxStatements; ++h)
    if (GetStatementSession(h) == session) DeleteStatement(h);
}

void DeleteSessionTables(int16_t session) {
  for (int16_t h = 1; h <= TBmxCursor::MaxCursors; ++h) {
    TBmxCursor* cursor = FindCursor(h);
    if (cursor && cursor->GetSessionHandle() == session) FreeTableHandle(h);
  }
}

void FreeStatementList() {
  std::vector<TStatementEntry> gone;
  {
    std::lock_guard<std::mutex> guard(StatementLock());
    for (std::size_t h = 1; h <= std::size_t(MaxStatements); ++h) MirrorStatement(h, nullptr, 0);
    // The swap leaves an empty list behind, and the statements are destroyed with the local vector
    // once the lock has been released.
    gone.swap(Statements());
  }
}

// --- Texts -------------------------------------------------------------------------------------

void CopyOut(char* buffer, std::string_view text, int32_t max) noexcept {
  // The maximum does not count the terminating zero, so the buffer needs room for max + 1
  // characters. With max 5, "Customer" becomes "Custo" and a zero, six in all; with max 0 only the
  // zero is written.
  if (!buffer || max < 0) return;
  const std::size_t n = std::min(text.size(), std::size_t(max));
  if (n > 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

void CopyOutW(TBmxWideChar* buffer, std::u16string_view text, int32_t max) noexcept {
  if (!buffer || max < 0) return;
  const std::size_t n = std::min(text.size(), std::size_t(max));
  for (std::size_t i = 0; i < n; ++i) buffer[i] = TBmxWideChar(text[i]);
  buffer[n] = 0;
}

std::string TextIn(const char* text) { return text ? std::string(text) : std::string(); }

std::u16string TextInW(const TBmxWideChar* text) {
  if (!text) return {};
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

// --- Exceptions --------------------------------------------------------------------------------

void RecordException(int16_t session, const char* message) noexcept {
  try {
    // Does nothing for a remote or invalid session, since the last error is kept in the services
    // of a local one.
    if (ClassifySessionHdl(session) != HdlLocal) return;
    if (TBmxLocalSession* local = LocalSession(session))
      if (TBmxServices* services = local->GetServices()) services->SetLastError(err::Exception, message ? message : "");
  } catch (...) {
    // The call already fails; a last error that cannot be set is lost.
  }
}

// --- Global functions ------------------------------------------------------------------------------

extern "C" {

int16_t BmxGetVersion(void) { return 7016; }

int16_t BmxGetCurrentTableLevel(void) { return 5; }

int16_t BmxGetErrorMsg(int16_t code, char* buffer, int16_t maxLength) {
  // The caller's buffer must hold maxLength + 1 bytes. The answer is 0 even when nothing could be
  // written.
  CopyOut(buffer, bmxresult::ResultMessage(code), maxLength);
  return 0;
}

void BmxEncrypt(void* buffer, int32_t key, int32_t length) {
  if (!buffer || length <= 0) return;
  Guarded<int16_t>(0, [&] {
    // Only the low 16 bits of the key count: 65537 works like 1. BmxDecrypt cuts its key the same
    // way, so the two agree.
    BmxFastEncrypt(buffer, std::size_t(length), uint16_t(key));
    return int16_t(0);
  });
}

void BmxDecrypt(void* buffer, int32_t key, int32_t length) {
  if (!buffer || length <= 0) return;
  Guarded<int16_t>(0, [&] {
    BmxFastDecrypt(buffer, std::size_t(length), uint16_t(key));
    return int16_t(0);
  });
}

void BmxScrambleString(char* text) {
  if (!text) return;
  Guarded<int16_t>(0, [&] {
    std::string s(text);
    ScrambleString(s);
    // Writes back the characters without a zero; the caller's own zero still ends the text. This
    // relies on ScrambleString keeping the length, as a longer result would overrun the buffer.
    std::memcpy(text, s.data(), s.size());
    return int16_t(0);
  });
}

int32_t BmxGetSysArrayLength(const void* array) {
  // A null array has length 0. A negative answer is an error code from the guard, not a length.
  return array ? Guarded<int32_t>(0, [&] { return GetSysArrayLength(array); }) : 0;
}

int16_t BmxSetSysArrayLength(void** array, int16_t itemKind, int32_t length) {
  if (!array) return bmxresult::OutOfMemory;
  return Guarded<int16_t>(0, [&] {
    if (length <= 0) {
      // No items: the array goes, as an empty engine array is none.
      if (*array) FreeSysArray(*array, usdWideString);
      *array = nullptr;
      return int16_t(0);
    }
    // The new array is made before the old one is touched, so when this fails the caller still has
    // its old array unchanged.
    void* fresh = SetSysArrayLength(itemKind, length);
    if (!fresh) return bmxresult::OutOfMemory;
    void* old = *array;
    // Only items that fit both arrays are carried over: shrinking from 5 to 3 keeps 3, and growing
    // from 3 to 5 keeps 3. The items are read as itemKind, so the old array must be of the same
    // kind.
    const int32_t keep = std::min(old ? GetSysArrayLength(old) : 0, GetSysArrayLength(fresh));
    if (keep > 0) {
      if (itemKind == usdWideString) {
        // Each text gets a buffer of its own; the old array frees its own.
        for (int32_t i = 0; i < keep; ++i) {
          TUserStackEntry from{}, to{};
          // An item of a text array is a pointer, so it is wrapped in a stack entry to be read by
          // GetSysStringValue, and the new pointer is put back into the fresh array the same way.
          std::memcpy(&from.Value, static_cast<const uint8_t*>(old) + std::size_t(i) * sizeof(void*), sizeof(void*));
          SetSysStringValue(to, GetSysStringValue(from));
          std::memcpy(static_cast<uint8_t*>(fresh) + std::size_t(i) * sizeof(void*), &to.Value, sizeof(void*));
        }
      } else {
        // The other kinds take 8 bytes an item, so keeping 3 items copies 24 bytes.
        std::memcpy(fresh, old, std::size_t(keep) * 8);
      }
    }
    // Freed as whatever it was made as (the registry knows); a text array's
    // buffers go with it.
    if (old) FreeSysArray(old, usdWideString);
    *array = fresh;
    return int16_t(0);
  });
}

int16_t BmxSetSysStringValue(TBmxWideChar** text, const TBmxWideChar* value) {
  if (!text) return bmxresult::OutOfMemory;
  return Guarded<int16_t>(0, [&] {
    TUserStackEntry entry{};
    static_assert(sizeof(void*) <= sizeof entry.Value);
    // The caller's pointer is loaded into a stack entry, changed there and stored back, because
    // SetSysStringValue may leave a different pointer in it. The variable behind text must
    // therefore be initialized before the call.
    std::memcpy(&entry.Value, text, sizeof(void*));
    SetSysStringValue(entry, TextInW(value));
    std::memcpy(text, &entry.Value, sizeof(void*));
    return int16_t(0);
  });
}

int16_t BmxShutDown(void) {
  // If counting fails, the guard's negative code ends up here and the loop below does not run.
  const int16_t count = Guarded<int16_t>(0, [] { return int16_t(SessionList().GetCount()); });
  int16_t result = 0;
  // Runs downwards from a count taken beforehand. The result is that of the last delete made, or 0
  // when there was no session to delete.
  for (int16_t h = count; h >= 1; --h)
    if (ClassifySessionHdl(h) != HdlInvalid) result = BmxSessDelete(h);
  return result;
}

// --- Statements and table handles ----------------------------------------------------------------

int16_t BmxSessCreateStatement(int16_t session) {
  // Prepared before the handle is classified, but run only in the remote case. The other
  // dispatching functions below follow the same pattern.
  auto remote = Remote(1042, session);
  switch (ClassifySessionHdl(session)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<int16_t>(session, remote);
    default: return bmxresult::InvalidSessionHandle;
  }
  return Guarded<int16_t>(session, [&] {
    auto statement = std::make_unique<bmxsql::TBmxStatement>(LocalSession(session));
    const int16_t handle = AddStatement(session, std::move(statement));
    return handle > 0 ? handle : bmxresult::OutOfMemory;
  });
}

int16_t BmxStmtDelete(int16_t statement) {
  auto remote = Remote(4010, statement);
  switch (ClassifyStatementHdl(statement)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<int16_t>(int16_t(statement / 256), remote);
    default: return bmxresult::InvalidStatementHandle;
  }
  // The session is looked up before the body runs, since the emptied entry would report 0 and an
  // exception could no longer be recorded for it.
  return Guarded<int16_t>(GetStatementSession(statement), [&] {
    DeleteStatement(statement);
    return int16_t(0);
  });
}

int16_t BmxTableDelete(int16_t table) {
  auto remote = Remote(3001, table);
  switch (ClassifyTableHdl(table)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<int16_t>(int16_t(table / 256), remote);
    default: return bmxresult::InvalidTableHandle;
  }
  // Session, temporary flag and slot are all read before FreeTableHandle, because the cursor they
  // come from is gone afterwards.
  const int16_t session = GetSessHdlFromTableHdl(table);
  return Guarded<int16_t>(session, [&] {
    TBmxCursor* cursor = FindCursor(table);
    TBmxRelation* relation = cursor ? cursor->GetRelation() : nullptr;
    const bool temporary = relation && relation->Temporary;
    const int32_t slot = cursor ? cursor->GetRltnIdx() : 0;
    FreeTableHandle(table);
    // A query result or temporary table that nothing shows any more goes;
    // one its statement still holds stays without a look at the others.
    if (temporary)
      if (TBmxLocalSession* local = LocalSession(session))
        if (local->CanCloseRelation(slot) == 0) local->CloseUnneededTables(true, true);
    return int16_t(0);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
