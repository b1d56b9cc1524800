/*
 * Keeps the sessions of the process and the databases that hang on them. Starting builds a global
 * session list and a default session, and the accessors do this on first use. A session found by
 * name in that list opens or finds a database, counts its users and closes or deletes it when the
 * last one leaves. One global pointer says which session's handle the engine works with; sessions
 * switch it under the list's session lock, so work on a session belongs between LockSession and
 * UnlockSession. The rest turns engine status codes into exceptions, refreshes a detail query when
 * its master moves, and copies export options.
 */
#include "valdrin/components/vldmain.h"

#include <algorithm>
#include <mutex>

#include "platform/db/dataset.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin {

namespace {

// Names compare as the system's upper case of Windows-1252 text, so that
// the answer never depends on the process locale.
bool SameText(std::string_view A, std::string_view B) {
  // The case table maps one byte to one byte, so texts of different length cannot match. This test
  // also lets the loop index B by the size of A.
  if (A.size() != B.size()) return false;
  const TVldCharTable& upper = ToUpperChars();
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

// Guards start and stop. Being recursive, it lets the thread that holds it enter either function
// again without a deadlock.
std::recursive_mutex gStartLock;
// Null means not started; Sessions() and DefaultSession() test it to decide whether to start.
TVldSessionList* gSessions = nullptr;
// Not a second owner: the session is also in gSessions, whose CloseAll deletes it. The session's
// destructor clears this pointer.
TVldSession* gDefaultSession = nullptr;
bool gEngineStarted = false;
// Handle of the session now in use, or null. Switching it neither creates nor frees anything, but
// DoneEngine deletes whatever it points to at that moment.
TVldSessionComponentManager* gCurrentHandle = nullptr;

// Holds the list's session lock for one scope, so that it is released on a throw as well. Copying
// is barred because a copy would leave the lock twice.
class TSessionLockGuard {
public:
  explicit TSessionLockGuard(TVldSessionList& List) : Lock(List.GetSessionLock()) { Lock.Enter(); }
  ~TSessionLockGuard() { Lock.Leave(); }
  TSessionLockGuard(const TSessionLockGuard&) = delete;
  TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

private:
  platform::TCriticalSection& Lock;
};

// Given to the engine as its message handler; any kind other than Error is shown as a warning.
void ShowEngineMessage(TVldMessageKind Kind, const std::string& Text) {
  platform::Ui().MessageBox({Text, Kind == TVldMessageKind::Error ? "Error" : "Warning", platform::MsgButtons::Ok,
                             Kind == TVldMessageKind::Error ? platform::MsgIcon::Stop : platform::MsgIcon::Warning,
                             true});
}

}  // namespace

// --- Start and stop -------------------------------------------------------------------

void StartVldComponents() {
  std::lock_guard<std::recursive_mutex> lock(gStartLock);
  static std::once_flag registered;
  // Runs once per process, even when the components are stopped and started again, so these
  // registrations outlive StopVldComponents.
  std::call_once(registered, [] {
    RegisterVldStorageEngine();
    RegisterVldSQLExpressions();
    SetVldMessageHandler(ShowEngineMessage);
  });
  StartVldLocalEngine();
  static std::once_flag dataSets;
  // Has a flag of its own because it comes after the engine start, while the registrations above
  // come before it.
  std::call_once(dataSets, [] { RegisterVldDataSetServices(); });
  // Only a first start, or one after StopVldComponents, goes past this point; a repeated call
  // leaves the sessions as they are.
  if (gSessions) return;
  // The maintenance copies each table with the table component.
  SetVldTableCopier(CopyTableForMaintenance);
  IsDesignMode = false;
  gSessions = new TVldSessionList;
  // gSessions must be set by now: the constructor calls Sessions(), which would start everything
  // again while the pointer is null. As the first entry of an empty list, this session is marked
  // FDefault by AddSession.
  gDefaultSession = new TVldSession(nullptr);
  gDefaultSession->SetSessionName("Default");
}

void StopVldComponents() {
  std::lock_guard<std::recursive_mutex> lock(gStartLock);
  if (gSessions) {
    // gSessions keeps its value while the list's destructor runs, because the sessions deleted
    // there still use it to reach the lock and to remove themselves.
    delete gSessions;
    gSessions = nullptr;
    gDefaultSession = nullptr;
  }
  // Comes after the sessions are gone, since ending them closes their databases, which need the
  // engine.
  StopVldLocalEngine();
}

TVldSessionList& Sessions() {
  if (!gSessions) StartVldComponents();
  return *gSessions;
}

// Can return null: when the default session is destroyed while the list lives on, its destructor
// clears the pointer and no replacement is made here.
TVldSession* DefaultSession() {
  if (!gSessions) StartVldComponents();
  return gDefaultSession;
}

// --- Engine handle ------------------------------------------------------------------------

void InitEngine() {
  if (gEngineStarted) return;
  gEngineStarted = true;
  gCurrentHandle = new TVldSessionComponentManager;
}

// Deletes the current handle, which need not be the one InitEngine made. StartSession therefore
// makes the default session's handle current before it gets here.
void DoneEngine() {
  if (!gEngineStarted) return;
  gEngineStarted = false;
  delete gCurrentHandle;
  gCurrentHandle = nullptr;
}

// Throws until InitEngine has run, so a caller cannot mistake a stopped engine for a null handle.
TVldSessionComponentManager* GetEngineHandle() {
  if (!gEngineStarted) throw EVldException(err::EngineNotInitialized, "Database Engine is not initialized");
  return gCurrentHandle;
}

void SetCurrentHandle(TVldSessionComponentManager* Handle) { gCurrentHandle = Handle; }

TVldSessionComponentManager* CreateSessionHandle() { return new TVldSessionComponentManager; }

// Takes the pointer by reference to clear the caller's copy; null is harmless. gCurrentHandle is
// not touched, so the caller must move it off the freed handle.
void FreeSessionHandle(TVldSessionComponentManager*& Handle) {
  delete Handle;
  Handle = nullptr;
}

// --- Session list ------------------------------------------------------------------------------

TVldSessionList::TVldSessionList() = default;

TVldSessionList::~TVldSessionList() { CloseAll(); }

void TVldSessionList::AddSession(TVldSession* Session) {
  platform::TThreadList<TVldSession>::Locked lock(FList);
  // The test for an empty list and the insertion share one lock, so two threads cannot both become
  // the default session.
  if (lock.List().empty()) Session->FDefault = true;
  lock.List().push_back(Session);
}

void TVldSessionList::RemoveSession(TVldSession* Session) { FList.Remove(Session); }

// Works from the back, so the default session, added first, goes last. The list lock is held while
// each destructor calls RemoveSession on the same list, so that lock has to admit its holder
// again.
void TVldSessionList::CloseAll() {
  platform::TThreadList<TVldSession>::Locked lock(FList);
  // Each session leaves the list as it goes.
  while (!lock.List().empty()) {
    TVldSession* last = lock.List().back();
    delete last;
    // Covers a session that did not remove itself, as when gSessions was already null; without it
    // the loop would never end. Only the pointer values are compared, as the object is gone.
    if (!lock.List().empty() && lock.List().back() == last) lock.List().pop_back();
  }
}

int32_t TVldSessionList::GetCount() { return static_cast<int32_t>(FList.Count()); }

TVldSession* TVldSessionList::GetSession(int32_t Index) {
  // The lock covers the look-up alone. It does not keep the returned session alive.
  platform::TThreadList<TVldSession>::Locked lock(FList);
  if (Index < 0 || static_cast<size_t>(Index) >= lock.List().size())
    throw platform::EListError(platform::FormatText(platform::SListIndexError, {platform::IntToStr(Index)}));
  return lock.List()[static_cast<size_t>(Index)];
}

TVldSession* TVldSessionList::GetCurrentSession() {
  platform::TThreadList<TVldSession>::Locked lock(FList);
  // The test for a null FHandle matters: without it, any closed session would match while no
  // handle is current.
  for (TVldSession* session : lock.List())
    if (session->FHandle && session->FHandle == gCurrentHandle) return session;
  return nullptr;
}

TVldSession* TVldSessionList::FindSession(const std::string& SessionName) {
  // An empty name means the default session and may start the components.
  if (SessionName.empty()) return DefaultSession();
  platform::TThreadList<TVldSession>::Locked lock(FList);
  for (TVldSession* session : lock.List())
    if (SameText(session->GetSessionName(), SessionName)) return session;
  return nullptr;
}

// Like FindSession, but an unknown name throws. An empty name returns what DefaultSession() gives,
// even null, without an error.
TVldSession* TVldSessionList::GetSessionByName(const std::string& SessionName) {
  if (SessionName.empty()) return DefaultSession();
  TVldSession* session = FindSession(SessionName);
  if (!session) throw EVldException(err::InvalidSessionName, "Invalid session name '%s'", {SessionName});
  return session;
}

void TVldSessionList::GetSessionNames(platform::TStringList& List) {
  platform::TThreadList<TVldSession>::Locked lock(FList);
  List.BeginUpdate();
  try {
    List.Clear();
    for (TVldSession* session : lock.List()) List.Add(session->GetSessionName());
  } catch (...) {
    // Ends the update before passing the error on, or the caller's list would stay in its updating
    // state.
    List.EndUpdate();
    throw;
  }
  List.EndUpdate();
}

TVldSession* TVldSessionList::OpenSession(const std::string& SessionName) {
  TVldSession* session = FindSession(SessionName);
  if (!session) {
    // The new session has no owner. The unique_ptr frees it if SetSessionName refuses the name;
    // after release only the session list holds it, and CloseAll deletes it.
    auto made = std::make_unique<TVldSession>(nullptr);
    made->SetSessionName(SessionName);
    session = made.release();
  }
  session->SetActive(true);
  return session;
}

void TVldSessionList::SetCurrentSession(TVldSession* Session) { SetCurrentHandle(Session ? Session->FHandle : nullptr); }

// --- Session component -------------------------------------------------------------------------

platform::TComponent* TVldSession::ValidateAutoSession(platform::TComponent* AOwner, bool Enabling,
                                                       const TVldSession* Self) {
  // With Enabling true, one other session on the owner is enough to refuse. With false, only a
  // session that already has an automatic name refuses the newcomer, so two plainly named sessions
  // may share a form.
  if (!AOwner) return AOwner;
  for (int32_t i = 0; i < AOwner->ComponentCount(); ++i) {
    auto* other = dynamic_cast<TVldSession*>(AOwner->Components(i));
    if (!other || other == Self) continue;
    if (Enabling)
      platform::DatabaseError("Cannot enable AutoSessionName property with more than one session on a form or "
                              "data-module");
    if (other->FAutoSessionName)
      platform::DatabaseErrorFmt("Cannot add a session to the form or data-module while session '%s' has "
                                 "AutoSessionName enabled",
                                 {other->Name()});
  }
  return AOwner;
}

// The check runs as the base class's argument, so a refused session throws before it joins the
// owner or the session list.
TVldSession::TVldSession(platform::TComponent* Owner)
    : platform::TComponent(ValidateAutoSession(Owner, false, nullptr)) {
  Sessions().AddSession(this);
}

TVldSession::~TVldSession() {
  Destroying();
  try {
    SetActive(false);
  } catch (...) {
    // Stopping closes databases; a destructor cannot report what they raise.
  }
  // FSessionNumber keeps its value after automatic naming is turned off, and the bit may by then
  // belong to another session; FAutoSessionName tells whether it is still ours. gSessions is read
  // directly, since Sessions() could start the components again.
  if (FSessionNumber >= 0 && FAutoSessionName && gSessions) {
    TSessionLockGuard lock(*gSessions);
    gSessions->GetSessionNumbers().Set(FSessionNumber, false);
  }
  // Databases still attached (closed ones) stay behind without a session.
  const std::vector<TVldDatabase*> left = FDatabases;
  // Walks a copy, so a callee that changes FDatabases cannot upset the loop.
  for (TVldDatabase* database : left) database->SessionDestroyed(this);
  FDatabases.clear();
  if (gSessions) gSessions->RemoveSession(this);
  if (gDefaultSession == this) gDefaultSession = nullptr;
}

void TVldSession::CheckInactive() {
  if (GetActive()) platform::DatabaseError("Cannot perform this operation on an active session");
}

void TVldSession::SetActive(bool Value) {
  // While the component is being loaded the wish is only stored; Loaded() carries it out once the
  // other properties are set.
  if (IsLoading()) {
    FStreamedActive = Value;
    return;
  }
  if (Value == GetActive()) return;
  // Held through the whole change, because StartSession alters the current handle and the engine
  // state that other sessions share.
  TSessionLockGuard lock(Sessions());
  StartSession(Value);
}

void TVldSession::StartSession(bool Value) {
  if (Value) {
    // Runs before the name is tested, so a name set by the handler counts.
    if (OnStartup) OnStartup(this);
    if (FSessionName.empty()) platform::DatabaseError("Session name missing");
    // Another session brings up the default one first, which takes the session lock again on the
    // same thread. The default session stays active when this one stops.
    if (!FDefault) {
      if (TVldSession* first = DefaultSession(); first && first != this) first->SetActive(true);
    }
    // The default session uses the engine's own handle, others get one of their own; the stop
    // branch below frees them in matching ways.
    if (FDefault) {
      InitEngine();
      FHandle = GetEngineHandle();
    } else {
      FHandle = CreateSessionHandle();
    }
    return;
  }
  // Needed before DoneEngine, which deletes the current handle: with another session's handle
  // current, the wrong object would be freed.
  SetCurrentHandle(FHandle);
  const std::vector<TVldDatabase*> databases = FDatabases;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TVldDatabase* database = *it;
    // Ending one database may take others off the list, so a pointer in the copy could be dead.
    // Looking it up in the live list compares addresses only, and comes before any use of the
    // object.
    if (std::find(FDatabases.begin(), FDatabases.end(), database) == FDatabases.end()) continue;
    // Temporary databases were made by DoOpenDatabase and end with the session; the others belong
    // to someone else and are only closed.
    if (database->FTemporary)
      delete database;
    else
      database->Close();
  }
  if (FDefault) {
    DoneEngine();
  } else {
    FreeSessionHandle(FHandle);
    TVldSession* first = gDefaultSession;
    // The freed handle was current, so the pointer moves back to the default session's handle, or
    // to null if there is none.
    SetCurrentHandle(first ? first->FHandle : nullptr);
  }
  FHandle = nullptr;
}

void TVldSession::SetAutoSessionName(bool Value) {
  if (Value == FAutoSessionName) return;
  if (Value) {
    // Both checks throw before anything has changed, so a refusal takes no number.
    CheckInactive();
    ValidateAutoSession(Owner(), true, this);
    {
      TSessionLockGuard lock(Sessions());
      platform::TBits& numbers = Sessions().GetSessionNumbers();
      // Finding a free bit and setting it happen under one lock, so two sessions cannot get the
      // same number.
      FSessionNumber = numbers.OpenBit();
      numbers.Set(FSessionNumber, true);
    }
    FAutoSessionName = true;
    UpdateAutoSessionName();
  } else {
    if (FSessionNumber >= 0) {
      TSessionLockGuard lock(Sessions());
      // Gives the number back for reuse; the session keeps the name it had.
      Sessions().GetSessionNumbers().Set(FSessionNumber, false);
    }
    FAutoSessionName = false;
  }
}

void TVldSession::UpdateAutoSessionName() {
  // Lets SetSessionName past its ban on changing an automatic name. It is reset on a throw too, or
  // later callers would also get past.
  FUpdatingAutoSessionName = true;
  try {
    // Numbers count from 0 and names from 1: a component named Main with number 0 becomes
    // "Main_1".
    SetSessionName(Name() + "_" + std::to_string(FSessionNumber + 1));
  } catch (...) {
    FUpdatingAutoSessionName = false;
    throw;
  }
  FUpdatingAutoSessionName = false;
  SetSessionNames();
}

// Hands the session's name to the database users and databases on the same owner. Those whose name
// differs only in case are left alone.
void TVldSession::SetSessionNames() {
  platform::TComponent* owner = Owner();
  if (!owner) return;
  for (int32_t i = 0; i < owner->ComponentCount(); ++i) {
    platform::TComponent* component = owner->Components(i);
    if (auto* user = dynamic_cast<TVldDatabaseUser*>(component)) {
      if (!SameText(user->GetSessionName(), FSessionName)) user->SetSessionName(FSessionName);
    } else if (auto* database = dynamic_cast<TVldDatabase*>(component)) {
      if (!SameText(database->GetSessionName(), FSessionName)) database->SetSessionName(FSessionName);
    }
  }
}

void TVldSession::SetSessionName(const std::string& Value) {
  if (FAutoSessionName && !FUpdatingAutoSessionName)
    platform::DatabaseError("Cannot modify SessionName while AutoSessionName is enabled");
  CheckInactive();
  if (!Value.empty()) {
    // An empty value skips this test, as FindSession would answer it with the default session;
    // StartSession refuses it later. Finding itself is no clash, so "Default" can become
    // "DEFAULT".
    TVldSession* other = gSessions ? gSessions->FindSession(Value) : nullptr;
    if (other && other != this) platform::DatabaseErrorFmt("Duplicate session name '%s'", {Value});
  }
  FSessionName = Value;
}

void TVldSession::SetName(const std::string& NewName) {
  platform::TComponent::SetName(NewName);
  // The automatic name is built from the component's name, so it has to follow a rename.
  if (FAutoSessionName) UpdateAutoSessionName();
}

void TVldSession::Loaded() {
  platform::TComponent::Loaded();
  // Names are handed out before the session opens, so the components on the owner already point to
  // it by then.
  if (FAutoSessionName) SetSessionNames();
  if (FStreamedActive) SetActive(true);
}

void TVldSession::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  platform::TComponent::Notification(AComponent, Operation);
  if (Operation != platform::opInsert || !FAutoSessionName || AComponent == this) return;
  if (auto* user = dynamic_cast<TVldDatabaseUser*>(AComponent)) {
    user->AssignSessionName(FSessionName);
  } else if (auto* database = dynamic_cast<TVldDatabase*>(AComponent)) {
    // A connected database stays with its session. A closed one leaves its old session's list
    // before joining this one, so it is never in both.
    if (database->FSession != this && !database->GetConnected()) {
      if (database->FSession) database->FSession->RemoveDatabase(database);
      database->FSession = this;
      database->FSessionName = FSessionName;
      AddDatabase(database);
    }
  }
}

// Enters the lock and makes this session current, opening it if needed. If that throws, the lock
// is already released and the caller must not call UnlockSession.
void TVldSession::LockSession() {
  platform::TCriticalSection& lock = Sessions().GetSessionLock();
  lock.Enter();
  try {
    MakeCurrent();
  } catch (...) {
    lock.Leave();
    throw;
  }
}

// Only leaves the lock; the current handle stays where LockSession put it.
void TVldSession::UnlockSession() { Sessions().GetSessionLock().Leave(); }

void TVldSession::MakeCurrent() {
  if (FHandle)
    SetCurrentHandle(FHandle);
  else
    SetActive(true);
}

// Has a side effect: it makes the session current, and opens a closed one.
TVldSessionComponentManager* TVldSession::GetHandle() {
  MakeCurrent();
  return FHandle;
}

void TVldSession::AddDatabase(TVldDatabase* Database) {
  // A database is listed once however often it is added, but the dbAdd event is sent each time.
  if (std::find(FDatabases.begin(), FDatabases.end(), Database) == FDatabases.end()) FDatabases.push_back(Database);
  DBNotification(dbAdd, Database);
}

void TVldSession::RemoveDatabase(TVldDatabase* Database) {
  {
    TSessionLockGuard lock(Sessions());
    FDatabases.erase(std::remove(FDatabases.begin(), FDatabases.end(), Database), FDatabases.end());
  }
  // Sent after this method's own guard is released, with the database already off the list.
  DBNotification(dbRemove, Database);
}

void TVldSession::DBNotification(TVldDatabaseEvent DBEvent, void* Param) {
  if (OnDBNotify) OnDBNotify(DBEvent, Param);
}

TVldDatabase* TVldSession::FindDatabase(const std::string& DatabaseName) {
  LockSession();
  TVldDatabase* found = nullptr;
  for (TVldDatabase* database : FDatabases) {
    // A database without a name is skipped unless it is temporary, so an empty DatabaseName can
    // match only a temporary one.
    if ((!database->FDatabaseName.empty() || database->FTemporary) && SameText(database->FDatabaseName, DatabaseName)) {
      found = database;
      break;
    }
  }
  UnlockSession();
  return found;
}

// Prefers a shared database on the caller's own form. If two forms each have a "Main", a table on
// the first gets the first form's; failing that, FindDatabase takes any match by name.
TVldDatabase* TVldSession::DoFindDatabase(const std::string& DatabaseName, platform::TComponent* AOwner) {
  LockSession();
  TVldDatabase* found = nullptr;
  if (AOwner) {
    for (TVldDatabase* database : FDatabases) {
      if (database->Owner() == AOwner && database->HandleShared && SameText(database->FDatabaseName, DatabaseName)) {
        found = database;
        break;
      }
    }
  }
  UnlockSession();
  if (found) return found;
  return FindDatabase(DatabaseName);
}

// Returns a handle only from an open, shared database, and unlike FindDatabase does not open the
// session.
TVldLocalSession* TVldSession::FindDatabaseHandle(const std::string& DatabaseName) {
  for (TVldDatabase* database : FDatabases)
    if (database->FHandle && SameText(database->FDatabaseName, DatabaseName) && database->HandleShared)
      return database->FHandle;
  return nullptr;
}

TVldDatabase* TVldSession::DoOpenDatabase(const std::string& DatabaseName, platform::TComponent* AOwner) {
  LockSession();
  struct Unlock {
    TVldSession* S;
    ~Unlock() { S->UnlockSession(); }
  } unlock{this};
  TVldDatabase* database = DoFindDatabase(DatabaseName, AOwner);
  // Declared after the unlock guard, so it is destroyed first: if Open throws, a new temporary
  // database is deleted while the lock is still held.
  std::unique_ptr<TVldDatabase> made;
  if (!database) {
    made = std::make_unique<TVldDatabase>(this);
    made->SetDatabaseName(DatabaseName);
    made->SetKeepConnection(KeepConnections);
    made->FTemporary = true;
    made->SilentMode = true;
    database = made.get();
  }
  database->Open();
  // Counted only after Open succeeds, so a failed open leaves no user behind. CloseDatabase takes
  // the count back.
  ++database->FRefCount;
  made.release();
  return database;
}

void TVldSession::CloseDatabase(TVldDatabase* Database) {
  if (!Database) return;
  if (Database->FRefCount > 0) --Database->FRefCount;
  // With two users the first close goes from 2 to 1 and stops here; the second reaches 0 and goes
  // on, unless FKeepConnection holds the database open. A kept temporary one waits for
  // DropConnections.
  if (Database->FRefCount != 0 || Database->FKeepConnection) return;
  if (!Database->FTemporary)
    Database->Close();
  else if (!Database->IsDestroying())
    delete Database;
}

void TVldSession::DropConnections() {
  // Each delete can change FDatabases, hence the copy.
  const std::vector<TVldDatabase*> databases = FDatabases;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it)
    if ((*it)->FTemporary && (*it)->FRefCount == 0) delete *it;
}

void TVldSession::GetDatabaseNames(platform::TStringList& List) {
  platform::TStringList names;
  for (TVldDatabase* database : FDatabases) names.Add(database->FDatabaseName);
  names.Sort();
  List.Assign(&names);
}

void TVldSession::GetTableNames(const std::string& DatabaseName, platform::TStringList& List) {
  List.BeginUpdate();
  try {
    List.Clear();
    // An empty database name is no error: the caller's list is left cleared.
    if (!DatabaseName.empty()) {
      TVldDatabase* database = OpenDatabase(DatabaseName);
      try {
        TVldStringList names;
        database->GetHandle()->GetTablesList(names);
        for (const std::string& name : names) List.Add(name);
      } catch (...) {
        // Both the failing and the normal path close the database, so its user count returns to
        // what it was.
        CloseDatabase(database);
        throw;
      }
      CloseDatabase(database);
    }
  } catch (...) {
    List.EndUpdate();
    throw;
  }
  List.EndUpdate();
}

// --- Engine result codes ---------------------------------------------------------

const char* VldEngineErrorText(int32_t Code) {
  // Code -8 has no text here because its text comes from the caller; EngineErrorTextOf handles it.
  // Other unlisted codes give an empty text.
  switch (Code) {
    case -1: return "Error adding record";
    case -2: return "Error updating record";
    case -3: return "Error deleting record";
    case -4: return "Error updating record - record was modified by other process";
    case -5: return "Error deleting record - record was modified by other process";
    case -6: return "Error updating record - record was deleted by other process";
    case -7: return "Error deleting record - record was deleted by other process";
    case -9: return "Cannot update record in temporary mode";
    case -10: return "Cannot delete record in temporary mode";
    case -11: return "Cannot cancel operation in temporary mode";
    case -12: return "Record is locked";
    case -13: return "Table is locked";
    default: return "";
  }
}

namespace {

std::string EngineErrorTextOf(int32_t Code, const std::string& Message) {
  return Code == -8 ? Message : std::string(VldEngineErrorText(Code));
}

}  // namespace

// Message counts only for code -8. Code -12 gives "Valdrin Engine Error # -12 Record is locked"
// whatever Message holds.
EVldEngineError::EVldEngineError(int32_t Code, const std::string& Message)
    : platform::EDatabaseError("Valdrin Engine Error # " + platform::IntToStr(Code) + " " +
                               EngineErrorTextOf(Code, Message)),
      ErrorCode(Code),
      ErrorText(EngineErrorTextOf(Code, Message)) {}

void DbiError(int32_t Code, const std::string& Message) { throw EVldEngineError(Code, Message); }

// Zero is success; any other status, positive ones too, throws.
void Check(int32_t Status, const std::string& Message) {
  if (Status != 0) DbiError(Status, Message);
}

std::string VldCurrentVersion() {
  // Fixed-point with two decimals and a point, whatever the text settings.
  return "5.18 ";
}

// --- Query data link -----------------------------------------------------------------

platform::TDataSet* TVldQueryDataLink::GetDetailDataSet() { return FQuery ? FQuery->GetQueryDataSet() : nullptr; }

// True only when FQuery is set, so the callers below may use it without a test of their own.
bool TVldQueryDataLink::QueryActive() {
  platform::TDataSet* query = GetDetailDataSet();
  return query && query->Active();
}

void TVldQueryDataLink::ActiveChanged() {
  if (QueryActive()) FQuery->RefreshParams();
}

void TVldQueryDataLink::CheckBrowseMode() {
  // Settles a pending edit in the detail query before the master goes on.
  if (QueryActive()) FQuery->GetQueryDataSet()->CheckBrowseMode();
}

void TVldQueryDataLink::RecordChanged(platform::TField* Field) {
  // A null Field stands for a change of the whole record, such as a move to another row. An edit
  // to a single field does not refresh the parameters.
  if (!Field && QueryActive()) FQuery->RefreshParams();
}

// --- SQL-script export options ----------------------------------------------------------

void TVldExportToSqlOptions::Assign(platform::TPersistent* Source) {
  // A source of another type, or null, fails the cast and is left to the base class.
  if (auto* options = dynamic_cast<TVldExportToSqlOptions*>(Source)) {
    Structure = options->Structure;
    AddDropTable = options->AddDropTable;
    BlobSettings = options->BlobSettings;
    Data = options->Data;
    FieldNamesInInserts = options->FieldNamesInInserts;
    return;
  }
  platform::TPersistent::Assign(Source);
}

}  // namespace valdrin
