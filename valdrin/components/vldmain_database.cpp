// The database component of unit vldmain: connecting with password
// retries and repair offers, the file as a whole, transactions, and the
// maintenance that rewrites a database into a copy beside it.

#include <algorithm>
#include <exception>

#include "platform/db/stringlist.h"
#include "platform/files.h"
#include "platform/finally.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "valdrin/components/vlddlgwait.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldpassworddialog.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vlddatabasefile.h"

namespace valdrin {

using platform::TFinally;

namespace {

// The table copier that maintenance uses is a function-local static, built on first use, so
// another unit's static initializer can already install one. It starts out empty, and
// InternalCopyDatabase raises ServiceNotImplemented while it is.
TVldTableCopier& Copier() {
  static TVldTableCopier copier;
  return copier;
}

// Where a product's users turn when a file cannot be converted.
constexpr const char* kSupportContact = "technical support.";

// Error paths call this without knowing whether the copy was created yet, or was already renamed
// into place, so a missing file is passed over.
void DeleteCopy(const std::string& FileName) {
  if (platform::FileExists(FileName)) platform::DeleteFile(FileName);
}

// A byte copy of Source, written through to the disk.
void CopyFileBytes(const std::string& Source, const std::string& Dest) {
  platform::File in;
  if (!in.Open(Source, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               platform::FileShare::DenyWrite))
    throw EVldException(err::CopyFileOpen, "Cannot open file '%s'", {Source});
  platform::File out;
  // CreateNew refuses an existing Dest, so an earlier backup is not overwritten even if the name
  // was taken after the caller found it free.
  if (!out.Open(Dest, platform::FileAccess::Write, platform::FileCreation::CreateNew))
    throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {Dest});
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const int64_t got = in.Read(buffer.data(), buffer.size());
    if (got < 0) throw EVldException(err::CopyFileOpen, "Cannot open file '%s'", {Source});
    if (got == 0) break;
    if (out.Write(buffer.data(), static_cast<size_t>(got)) != got)
      throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {Dest});
  }
  // ReplaceWithCopy gives up the original once this returns, so bytes still waiting in a cache do
  // not count as a finished copy.
  if (!out.Flush()) throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {Dest});
}

}  // namespace

void SetVldTableCopier(TVldTableCopier NewCopier) { Copier() = std::move(NewCopier); }

// What one maintenance operation reports to: the user's three events (each
// replaces its default when assigned) and the wait window's message.
struct TVldDatabase::TMaintenance {
  // These members refer to the component's own events instead of copying them, so the struct is
  // for use within the maintenance call that builds it.
  const platform::TNotifyEvent& Before;
  const TVldProgressEvent& Progress;
  const platform::TNotifyEvent& After;
  const char* Message;
  // The repair shows its window at once and on every step.
  bool ShowAtOnce;
};

// The session is the owner itself if it is one, else the first component on the owner with
// AutoSessionName set, else the default session. Its name is stored beside the pointer because
// CheckSessionName later looks the session up again by name.
TVldDatabase::TVldDatabase(platform::TComponent* Owner) : platform::TComponent(Owner) {
  TVldSession* session = dynamic_cast<TVldSession*>(Owner);
  if (!session && Owner) {
    // A session with AutoSessionName on the owner gives its name to every
    // database put beside it.
    for (int32_t i = 0; i < Owner->ComponentCount() && !session; ++i) {
      auto* other = dynamic_cast<TVldSession*>(Owner->Components(i));
      if (other && other->GetAutoSessionName()) session = other;
    }
  }
  if (!session) session = DefaultSession();
  FSessionName = session->GetSessionName();
  FSession = session;
  session->AddDatabase(this);
  if (Owner && Owner->IsDesigning()) IsDesignMode = true;
}

// Close runs while the session link still stands, because it notifies the session and walks its
// databases. After that the component leaves the session's list.
TVldDatabase::~TVldDatabase() {
  Destroying();
  try {
    Close();
  } catch (...) {
    // Closing frees the engine session; a destructor cannot report.
  }
  if (FSession) {
    TVldSession* session = FSession;
    FSession = nullptr;
    session->RemoveDatabase(this);
    RemoveFreeNotification(session);
  }
}

// Reached from Notification when the session is being removed. Close comes before FSession is
// cleared, since it still needs the session for the dbClose notice and for finding databases that
// borrowed this handle.
void TVldDatabase::SessionDestroyed(TVldSession* Session) {
  if (FSession != Session) return;
  try {
    Close();
  } catch (...) {
    // The session goes whatever its databases raise.
  }
  // A database left by a session of its own joins the default session
  // when it opens next.
  if (!Session->IsDefault()) FSessionName.clear();
  FSession = nullptr;
  RemoveFreeNotification(Session);
}

// --- checks ---------------------------------------------------------------------------------------

void TVldDatabase::CheckActive() {
  if (!FHandle) platform::DatabaseError("Cannot perform this operation on a closed database", this);
}

// At design time an open database is closed quietly so that a property can change; at run time the
// caller gets an error. CheckConnected raises in both cases.
void TVldDatabase::CheckInactive() {
  if (!FHandle) return;
  if (IsDesigning())
    Close();
  else
    platform::DatabaseError("Cannot perform this operation on an open database", this);
}

void TVldDatabase::CheckConnected() {
  if (FHandle) platform::DatabaseError("Cannot perform this operation on an open database", this);
}

void TVldDatabase::CheckDatabaseName() {
  if (FDatabaseName.empty() && !FTemporary) platform::DatabaseError("Database name missing", this);
}

// Brings FSession in line with FSessionName. With Required the session is fetched through
// GetSessionByName and activated; without it, a name that FindSession does not know changes
// nothing for now, and the next open tries again.
void TVldDatabase::CheckSessionName(bool Required) {
  TVldSession* session = Required ? Sessions().GetSessionByName(FSessionName) : Sessions().FindSession(FSessionName);
  if (session && session != FSession) {
    if (FSession) {
      FSession->RemoveDatabase(this);
      RemoveFreeNotification(FSession);
    }
    FSession = session;
    session->FreeNotification(this);
    session->AddDatabase(this);
    try {
      // The name was checked against the old session and may be taken in the new one. It is then
      // cleared and the error passed on, while the move to the new session stands.
      ValidateName(FDatabaseName);
    } catch (...) {
      FDatabaseName.clear();
      throw;
    }
  }
  if (Required && FSession) FSession->SetActive(true);
}

// Keeps names unique within a session, except between two databases that both have HandleShared. A
// temporary database with no references left gives up its name by being deleted; another holder
// makes this raise. The session lock covers both the search and the deletion.
void TVldDatabase::ValidateName(const std::string& Name) {
  if (Name.empty() || !FSession) return;
  TVldSession* session = FSession;
  session->LockSession();
  TFinally unlock([session] { session->UnlockSession(); });
  TVldDatabase* other = session->FindDatabase(Name);
  if (!other || other == this || (other->HandleShared && HandleShared)) return;
  if (!other->FTemporary || other->FRefCount > 0)
    platform::DatabaseErrorFmt("Duplicate database name '%s'", {Name}, this);
  delete other;
}

// --- names and properties ----------------------------------------------------------------------------

void TVldDatabase::SetDatabaseName(const std::string& Value) {
  if (IsLoading()) {
    FDatabaseName = Value;
    return;
  }
  if (Value == FDatabaseName) return;
  CheckInactive();
  ValidateName(Value);
  FDatabaseName = Value;
}

// Unlike SetDatabaseName, this closes an open connection at run time too instead of raising.
void TVldDatabase::SetDatabaseFileName(const std::string& Value) {
  if (IsLoading()) {
    FDatabaseFileName = Value;
    return;
  }
  if (Value == FDatabaseFileName) return;
  SetConnected(false);
  FDatabaseFileName = Value;
}

void TVldDatabase::SetSessionName(const std::string& Value) {
  if (IsLoading()) {
    FSessionName = Value;
    return;
  }
  CheckInactive();
  if (Value == FSessionName) return;
  FSessionName = Value;
  if (!IsDestroying()) CheckSessionName(false);
}

void TVldDatabase::SetKeepConnection(bool Value) {
  FKeepConnection = Value;
  if (!Value && FRefCount == 0) Close();
}

bool TVldDatabase::GetExists() const { return platform::FileExists(FDatabaseFileName); }

bool TVldDatabase::GetInTransaction() const { return FHandle && FHandle->InTransaction; }

std::string TVldDatabase::GetCurrentVersion() const { return VldCurrentVersion(); }

void TVldDatabase::AddDataSet(TVldDatabaseUser* DataSet) {
  if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end()) FDataSets.push_back(DataSet);
}

void TVldDatabase::RemoveDataSet(TVldDatabaseUser* DataSet) {
  FDataSets.erase(std::remove(FDataSets.begin(), FDataSets.end(), DataSet), FDataSets.end());
}

// Queries are disconnected before the other data sets. The search starts anew after each one,
// because taking an entry off the vector invalidates its iterators.
void TVldDatabase::CloseDataSets() {
  // A data set that does not leave when told to is taken off the list, so
  // the walk ends.
  auto disconnect = [this](TVldDatabaseUser* DataSet) {
    DataSet->Disconnect();
    RemoveDataSet(DataSet);
  };
  for (;;) {
    auto query = std::find_if(FDataSets.begin(), FDataSets.end(), [](TVldDatabaseUser* d) { return d->IsQuery(); });
    if (query == FDataSets.end()) break;
    disconnect(*query);
  }
  while (!FDataSets.empty()) disconnect(FDataSets.back());
}

// --- connection ------------------------------------------------------------------------------------

void TVldDatabase::SetConnected(bool Value) {
  if (IsLoading()) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == GetConnected()) return;
  if (Value)
    Open();
  else
    Close();
}

// Builds an engine session from the properties without opening it; callers follow with
// SetConnected(true) or CreateDatabase. The password is copied here, which is why DoOpen needs a
// new handle for another password. The component owns the result, so Close will free it.
void TVldDatabase::CreateHandle() {
  auto handle = std::make_unique<TVldLocalSession>();
  handle->DatabaseName = FDatabaseName;
  handle->DatabaseFileName = FDatabaseFileName;
  handle->GetPassword()->Password = FPassword;
  handle->GetPassword()->CryptoAlgorithm = CryptoAlgorithm;
  handle->PageSize = PageSize;
  handle->PagesPerExtent = PagesPerExtent;
  handle->MaxConnections = MaxConnections;
  handle->ReadOnly = ReadOnly;
  handle->Exclusive = Exclusive;
  handle->MultiUser = MultiUser;
  if (MultiUser) handle->SessionName = FSessionName;
  handle->OwnerHandle = FSession ? FSession->GetHandle() : nullptr;
  FHandle = handle.release();
  FAcquiredHandle = false;
}

// FHandle is cleared first, so the component counts as closed while the engine session shuts down,
// and the guard frees that session even if SetConnected throws. A null handle is accepted, so
// error paths may call this again.
void TVldDatabase::DestroyHandle() {
  TVldLocalSession* handle = FHandle;
  FHandle = nullptr;
  if (!handle) return;
  TFinally free([handle] { delete handle; });
  handle->SetConnected(false);
}

// Borrows an engine session owned elsewhere; null just closes. The handle must belong to this
// component's session, and FAcquiredHandle makes Close drop the pointer without freeing it.
void TVldDatabase::SetHandle(TVldLocalSession* Handle) {
  if (GetConnected()) Close();
  if (!Handle) return;
  CheckDatabaseName();
  CheckSessionName(true);
  if (Handle->OwnerHandle != FSession->GetHandle())
    platform::DatabaseError("Database handle owned by a different session", this);
  FHandle = Handle;
  FSession->DBNotification(dbOpen, this);
  FAcquiredHandle = true;
}

bool TVldDatabase::OpenFromExistingDB() {
  TVldLocalSession* handle = FSession ? FSession->FindDatabaseHandle(FDatabaseName) : nullptr;
  if (!handle) return false;
  FHandle = handle;
  FAcquiredHandle = true;
  return true;
}

// True means try again. A handler goes before both SilentMode and the dialog, and has to set the
// password itself, as the next attempt reads FPassword.
bool TVldDatabase::GetPasswordFromUser() {
  if (OnPassword) {
    bool cont = false;
    OnPassword(this, cont);
    return cont;
  }
  if (SilentMode) return false;
  return PasswordDialog(this, "");
}

void TVldDatabase::DoOnNeedRepair(bool& DoRepair) {
  // A handler that leaves the answer alone does not repair.
  DoRepair = false;
  if (OnNeedRepair) {
    OnNeedRepair(this, DoRepair);
    return;
  }
  if (FNoPrompts) return;
  DoRepair = platform::Ui().MessageBox({"Database file was not correctly closed last time. Do you want to repair it?",
                                        "Confirm", platform::MsgButtons::YesNo, platform::MsgIcon::Question,
                                        true}) == platform::MsgResult::Yes;
}

void TVldDatabase::DoOnNeedConvert(bool& DoConvert) {
  DoConvert = false;
  if (FNoPrompts) return;
  platform::Ui().MessageBox({"Database file you are opening is of old format. It will be converted to the current "
                             "Valdrin Database format now. It is recommended to make a backup of the database "
                             "before continuing.",
                             "Information", platform::MsgButtons::Ok, platform::MsgIcon::Information, true});
  DoConvert = true;
}

void TVldDatabase::Open() {
  if (GetConnected()) return;
  const bool designing = IsDesigning() && !ComponentState().Contains(platform::csFreeNotification);
  try {
    DoOpen(designing);
  } catch (const std::exception& e) {
    if (!designing) throw;
    platform::Ui().MessageBox({e.what(), "Error", platform::MsgButtons::Ok, platform::MsgIcon::Stop, true});
  }
}

void TVldDatabase::DoOpen(bool Designing) {
  CheckDatabaseName();
  CheckSessionName(true);
  // A borrowed handle ends the open here: the file check, the password loop and the read-back of
  // properties are skipped.
  if (HandleShared && OpenFromExistingDB()) return;
  TVldSession* session = FSession;
  session->LockSession();
  TFinally unlock([session] { session->UnlockSession(); });
  if (!FTemporary && !platform::FileExists(FDatabaseFileName))
    platform::DatabaseErrorFmt("Database file '%s' does not exist", {FDatabaseFileName}, this);
  // Each turn tries a new engine session. It ends in success, in an error, or, after
  // IncorrectPassword and a yes from GetPasswordFromUser, in another turn. Attempts are not
  // counted; a refusal ends them with the engine's own error.
  for (;;) {
    CreateHandle();
    if (!FHandle) platform::DatabaseError("Database open error", this);
    try {
      FHandle->SetConnected(true);
      // InternalCopyDatabase opens its source with SilentMode on, so a repair started from here
      // does not offer another repair when it opens the same file.
      if (FHandle->NeedsRepair && !SilentMode && !IsDesignMode) {
        bool yes = false;
        // The version picks the wording: from 2.99 on the user may decline a repair, below that a
        // notice about the old format is shown. A yes leads to the same RepairDatabase run in both
        // cases.
        if (FHandle->GetFileVersion() >= 2.99)
          DoOnNeedRepair(yes);
        else
          DoOnNeedConvert(yes);
        if (yes) {
          // The repair opens the file itself and refuses a connected component, so this handle has
          // to go first.
          DestroyHandle();
          const bool saved = FNoPrompts;
          FNoPrompts = true;
          std::string log;
          try {
            log = RepairDatabase();
          } catch (...) {
            FNoPrompts = saved;
            throw EVldException(20238, std::string("Cannot convert database to the new format. Please contact ") +
                                           kSupportContact);
          }
          FNoPrompts = saved;
          if (!log.empty())
            platform::Ui().MessageBox({log, "Warning", platform::MsgButtons::Ok, platform::MsgIcon::Warning, true});
          CreateHandle();
          FHandle->SetConnected(true);
        }
      }
      break;
    } catch (const EVldException& e) {
      DestroyHandle();
      if (e.GetNativeError() == err::IncorrectPassword && GetPasswordFromUser()) continue;
      throw;
    } catch (...) {
      DestroyHandle();
      throw;
    }
  }
  // The engine session's values replace the properties, so a later compacting or repair builds its
  // copy with the settings in use. At design time ReadOnly keeps the value the developer set.
  if (!Designing) ReadOnly = FHandle->ReadOnly;
  CryptoAlgorithm = FHandle->GetPassword()->CryptoAlgorithm;
  PageSize = FHandle->PageSize;
  PagesPerExtent = FHandle->PagesPerExtent;
  MaxConnections = FHandle->MaxConnections;
  session->DBNotification(dbOpen, this);
}

// The session is told first, then the data sets leave while the handle is still valid, and the
// handle goes last. A borrowed handle is forgotten, an owned one freed.
void TVldDatabase::Close() {
  if (!FHandle) return;
  if (FSession) FSession->DBNotification(dbClose, this);
  CloseDataSets();
  if (FAcquiredHandle) {
    FAcquiredHandle = false;
    FHandle = nullptr;
  } else {
    // Components that took this engine session go first: it is about to
    // be freed under them.
    if (FSession) {
      // The borrowers' own Close takes the branch above, so they drop the pointer without freeing
      // it and without walking this list again.
      for (int32_t i = FSession->GetDatabaseCount() - 1; i >= 0; --i) {
        TVldDatabase* other = FSession->GetDatabase(i);
        if (other != this && other->FAcquiredHandle && other->FHandle == FHandle) other->Close();
      }
    }
    DestroyHandle();
  }
  FRefCount = 0;
}

// --- the file as a whole -------------------------------------------------------------------------------

void TVldDatabase::CreateDatabase() {
  CheckDatabaseName();
  CheckSessionName(true);
  CheckConnected();
  TVldSession* session = FSession;
  session->LockSession();
  TFinally unlock([session] { session->UnlockSession(); });
  CreateHandle();
  if (!FHandle) platform::DatabaseError("Cannot create database", this);
  // Guards run in reverse order of declaration, so the handle goes while the session is still
  // locked. The component ends up closed; using the new database takes a separate Open.
  TFinally destroy([this] { DestroyHandle(); });
  FHandle->CreateDatabase();
}

bool TVldDatabase::DeleteDatabase() {
  CheckDatabaseName();
  CheckSessionName(true);
  CheckConnected();
  return platform::DeleteFile(FDatabaseFileName);
}

bool TVldDatabase::RenameDatabase(const std::string& NewFileName) {
  CheckDatabaseName();
  CheckSessionName(true);
  CheckConnected();
  if (!platform::RenameFile(FDatabaseFileName, NewFileName)) return false;
  FDatabaseFileName = NewFileName;
  return true;
}

// CreateHandle reads Exclusive, so it is set before Open. The guard closes the database before
// putting the old value back, which leaves the component closed on success and failure alike.
void TVldDatabase::TruncateDatabase() {
  CheckDatabaseName();
  CheckSessionName(true);
  const bool saved = Exclusive;
  TFinally restore([this, saved] {
    Close();
    Exclusive = saved;
  });
  Exclusive = true;
  Open();
  FHandle->TruncateDatabase();
}

// Writes the executable and then the database into one file, so the result still begins with the
// executable's bytes. Both sources are opened before NewFile is created, so a missing source
// leaves an existing NewFile untouched.
void TVldDatabase::MakeExecutableDatabase(const std::string& ExecutableFile, const std::string& NewFile) {
  platform::File database;
  if (!database.Open(FDatabaseFileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                     platform::FileShare::DenyWrite))
    throw EVldException(err::CopyFileOpen, "Cannot open file '%s'", {FDatabaseFileName});
  platform::File executable;
  if (!executable.Open(ExecutableFile, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                       platform::FileShare::DenyNone))
    throw EVldException(err::CopyFileOpen, "Cannot open file '%s'", {ExecutableFile});
  platform::File out;
  if (!out.Open(NewFile, platform::FileAccess::Write, platform::FileCreation::CreateAlways))
    throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {NewFile});
  std::vector<uint8_t> buffer(1 << 20);
  for (platform::File* in : {&executable, &database}) {
    for (;;) {
      const int64_t got = in->Read(buffer.data(), buffer.size());
      if (got < 0) throw EVldException(err::CopyFileOpen, "Cannot open file '%s'", {in->Path()});
      if (got == 0) break;
      if (out.Write(buffer.data(), static_cast<size_t>(got)) != got)
        throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {NewFile});
    }
  }
  if (!out.Flush()) throw EVldException(err::CopyFileWrite, "Cannot write file '%s'", {NewFile});
}

int32_t TVldDatabase::GetDBFileConnectionsCount() {
  CheckActive();
  return FHandle->GetDBFileConnectionsCount();
}

void TVldDatabase::FlushBuffers() {
  CheckActive();
  FHandle->FlushBuffers();
}

// A closed database is opened for the call and closed again on both ways out; an open one stays
// open. Errors end here, a failed open included.
void TVldDatabase::GetTablesList(TVldStringList& List) {
  try {
    const bool connected = GetConnected();
    if (!connected) Open();
    try {
      FHandle->GetTablesList(List);
    } catch (...) {
      if (!connected) Close();
      throw;
    }
    if (!connected) Close();
  } catch (...) {
    // The list may stay empty; the caller asked for names only.
  }
}

bool TVldDatabase::TableExists(const std::string& TableName) {
  if (!GetConnected()) Open();
  return FHandle && FHandle->TableExists(TableName);
}

// --- transactions -----------------------------------------------------------------------------------------

void TVldDatabase::StartTransaction() {
  CheckActive();
  if (GetInTransaction()) platform::DatabaseError("Database is already within a transaction");
  FHandle->StartTransaction();
}

void TVldDatabase::Commit(bool Flush) {
  CheckActive();
  FHandle->Commit(Flush);
}

void TVldDatabase::Rollback() {
  CheckActive();
  FHandle->Rollback();
}

// --- maintenance --------------------------------------------------------------------------------------------

void TVldDatabase::InternalBefore(const TMaintenance& Events) {
  // A Before handler replaces the wait window. FWaitForm then stays empty, and the default
  // branches of InternalProgress and InternalAfter return without doing anything.
  if (Events.Before) {
    Events.Before(this);
    return;
  }
  if (SilentMode) return;
  FWaitForm = std::make_unique<TfrmWait>();
  FWaitForm->SetPosition(0);
  FWaitForm->Show(Events.Message);
  if (Events.ShowAtOnce) {
    FWaitForm->SetVisible(true);
    platform::Ui().ProcessMessages();
  }
}

// The wish to stop travels back through Continue. With neither handler nor window it keeps the
// value it came with.
void TVldDatabase::InternalProgress(const TMaintenance& Events, int32_t PercentDone, bool& Continue) {
  if (Events.Progress) {
    Events.Progress(this, PercentDone, Continue);
    return;
  }
  if (SilentMode || !FWaitForm) return;
  if (Events.ShowAtOnce) FWaitForm->SetVisible(true);
  FWaitForm->SetPosition(PercentDone);
  FWaitForm->ProcessMessages();
  Continue = !FWaitForm->GetAborted();
}

void TVldDatabase::InternalAfter(const TMaintenance& Events) {
  if (Events.After) {
    Events.After(this);
    return;
  }
  if (SilentMode || !FWaitForm) return;
  FWaitForm->Close();
  FWaitForm.reset();
}

// Copies the closed source table by table into a new database. False means an abort, or log
// entries while Repair is off; with Repair on, log entries are accepted and the caller decides
// what they mean. The new password and settings go to the target alone, and removing an unusable
// copy is left to the callers.
bool TVldDatabase::InternalCopyDatabase(const std::string& NewFileName, std::string& Log, bool Repair,
                                        const std::string& NewPassword, TVldCryptoAlgorithm NewCryptoAlgorithm,
                                        int32_t NewPageSize, int32_t NewPagesPerExtent, int32_t NewMaxConnections,
                                        const TMaintenance& Events) {
  CheckDatabaseName();
  CheckSessionName(true);
  CheckConnected();
  InternalBefore(Events);
  Log.clear();
  const bool savedExclusive = Exclusive;
  const bool savedSilent = SilentMode;
  std::unique_ptr<TVldDatabase> target;
  bool sourceOpened = false;
  // The order counts. The target is released here so that its file is closed before a caller
  // deletes or renames it. SilentMode must be back before InternalAfter, which would otherwise
  // return early and leave the wait window open after a failed source open.
  TFinally finish([&] {
    // The source closes also when the copy failed: it was opened for the
    // copy alone, and exclusively.
    if (sourceOpened && GetConnected()) Close();
    target.reset();
    Exclusive = savedExclusive;
    SilentMode = savedSilent;
    InternalAfter(Events);
  });
  if (!Copier()) throw EVldException(err::ServiceNotImplemented, "Not implemented yet");

  target = std::make_unique<TVldDatabase>(nullptr);
  target->SetDatabaseFileName(NewFileName);
  target->SetDatabaseName(GetTemporaryName("TempDatabase"));
  target->SetSessionName(FSessionName);
  target->SetPassword(NewPassword);
  target->CryptoAlgorithm = NewCryptoAlgorithm;
  target->PageSize = NewPageSize;
  target->PagesPerExtent = NewPagesPerExtent;
  target->MaxConnections = NewMaxConnections;
  target->CreateDatabase();
  target->Open();

  // Opening reads both flags, so they are set first. SilentMode keeps the password dialog and the
  // repair offer away from this inner open, and goes back right after it so that the wait window
  // shows progress again.
  Exclusive = true;
  SilentMode = true;
  Open();
  sourceOpened = true;
  SilentMode = savedSilent;
  FHandle->SetSuppressDBHeaderErrors(true);

  bool cont = true;
  TVldStringList names;
  FHandle->GetTablesList(names);
  const int32_t n = static_cast<int32_t>(names.size());
  for (int32_t i = 0; i < n; ++i) {
    TVldTableCopyJob job;
    job.Source = this;
    job.Target = target.get();
    job.TableName = names[static_cast<size_t>(i)];
    job.TargetFileName = NewFileName;
    job.TargetPassword = NewPassword;
    job.Repair = Repair;
    // Tables get equal shares of the bar whatever their size. With n = 3 the shares are 0 to 33,
    // 33 to 66 and 66 to 100, so they join without gaps and end at 100. With no tables the loop,
    // and so the division, is not reached.
    job.ProgressMin = i * 100 / n;
    job.ProgressMax = (i + 1) * 100 / n;
    job.Progress = [&](platform::TObject*, int32_t PercentDone, bool& Continue) {
      InternalProgress(Events, PercentDone, Continue);
      cont = Continue;
    };
    job.Log = &Log;
    Copier()(job);
    if (!cont) {
      FHandle->SetSuppressDBHeaderErrors(false);
      return false;
    }
  }
  FHandle->SetSuppressDBHeaderErrors(false);
  Close();
  InternalProgress(Events, 100, cont);
  // TruncateDatabase wants its own exclusive connection, and Open returns at once on a connected
  // component, hence this Close.
  target->Close();
  target->TruncateDatabase();
  return Repair || Log.empty();
}

void TVldDatabase::ReplaceWithCopy(const std::string& CopyFileName, bool KeepOriginal, std::string& Log) {
  if (KeepOriginal) {
    std::string kept = FDatabaseFileName + ".bak";
    // Finds the first free name: with x.bak and x.bak1 present, the loop stops at x.bak2.
    for (int32_t i = 1; platform::FileExists(kept); ++i) kept = FDatabaseFileName + ".bak" + std::to_string(i);
    // The original is copied, not renamed, so the database exists under its own name until
    // ReplaceFile takes over.
    CopyFileBytes(FDatabaseFileName, kept);
    Log += "The original database file is kept as '" + kept + "'\r\n";
  }
  // The copy reaches the disk before it takes the old file's place, and the
  // directory holding the new name after it; the old file goes with the
  // rename. A directory that cannot be flushed fails the call (30379): the
  // new file is in place, but a power loss could still bring the old one
  // back.
  if (!platform::ReplaceFile(CopyFileName, FDatabaseFileName))
    throw EVldException(20305, "Cannot replace database file '%s'", {FDatabaseFileName});
  const std::string placed = platform::CanonicalPath(FDatabaseFileName);
  VldFlushDirectoryOf(placed.empty() ? platform::MapPath(FDatabaseFileName) : placed);
}

// Leaves the database file itself as it is. Repair is off, so a log entry counts as failure just
// like an abort: the copy is deleted and CompactFailed carries the log. The method therefore
// returns true or throws.
bool TVldDatabase::CompactDatabase(const std::string& NewFileName) {
  CheckInactive();
  std::string log;
  bool done = false;
  try {
    done = InternalCopyDatabase(NewFileName, log, false, FPassword, CryptoAlgorithm, PageSize, PagesPerExtent,
                                MaxConnections,
                                {BeforeCompact, OnCompactProgress, AfterCompact, "Compacting Database...", false});
  } catch (...) {
    DeleteCopy(NewFileName);
    throw;
  }
  if (!done) {
    DeleteCopy(NewFileName);
    throw EVldException(err::CompactFailed, "Operation %s failed: %s", {std::string("CompactDatabase"), log});
  }
  return true;
}

// Compacts in place through a .tmp file beside the original. The overload removes that file when
// it fails; once it has succeeded, the cleanup is up to this method.
bool TVldDatabase::CompactDatabase() {
  const std::string copy = FDatabaseFileName + ".tmp";
  CheckInactive();
  const bool done = CompactDatabase(copy);
  if (done) {
    std::string log;
    try {
      ReplaceWithCopy(copy, false, log);
    } catch (...) {
      DeleteCopy(copy);
      throw;
    }
  }
  return done;
}

// Unlike the overload without arguments, this neither deletes a bad copy nor replaces the
// original.
bool TVldDatabase::RepairDatabase(const std::string& NewFileName, std::string& Log) {
  CheckConnected();
  return InternalCopyDatabase(NewFileName, Log, true, FPassword, CryptoAlgorithm, PageSize, PagesPerExtent,
                              MaxConnections,
                              {BeforeRepair, OnRepairProgress, AfterRepair, "Repairing Database...", true});
}

std::string TVldDatabase::RepairDatabase() {
  std::string log;
  const std::string copy = FDatabaseFileName + ".tmp";
  bool done = false;
  try {
    done = RepairDatabase(copy, log);
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  if (!done) {
    // An abort can leave the log empty, and DoOpen takes an empty result as a repair with nothing
    // to report.
    if (log.empty()) log = "Unknown error";
    DeleteCopy(copy);
    return log;
  }
  try {
    // If the repair logged something, the original is kept beside the new file. The flag is worked
    // out before the call, so the line that ReplaceWithCopy adds to the log does not affect it.
    ReplaceWithCopy(copy, !log.empty(), log);
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  return log;
}

std::string TVldDatabase::ChangePassword(const std::string& NewPassword) {
  return ChangePassword(NewPassword, CryptoAlgorithm);
}

std::string TVldDatabase::ChangePassword(const std::string& NewPassword, TVldCryptoAlgorithm NewCryptoAlgorithm) {
  std::string log;
  const std::string copy = FDatabaseFileName + ".tmp";
  bool done = false;
  try {
    done = InternalCopyDatabase(
        copy, log, false, NewPassword, NewCryptoAlgorithm, PageSize, PagesPerExtent, MaxConnections,
        {BeforeChangePassword, OnChangePasswordProgress, AfterChangePassword, "Changing Database Password...", false});
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  if (!done) {
    DeleteCopy(copy);
    return log;
  }
  try {
    ReplaceWithCopy(copy, false, log);
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  // The properties follow the file: they change after the swap, so after a failed copy the
  // component can still open the old file with the old password.
  FPassword = NewPassword;
  CryptoAlgorithm = NewCryptoAlgorithm;
  return log;
}

// One rewrite applies a new password, algorithm, page layout and connection limit. With Repair on,
// log entries do not stop the change but cause the original to be kept; with Repair off they make
// it return false. A NewMaxConnections of 0 or less is rejected before a file is made.
bool TVldDatabase::ChangeDatabaseSettings(std::string& Log, bool Repair, const std::string& NewPassword,
                                          TVldCryptoAlgorithm NewCryptoAlgorithm, int32_t NewPageSize,
                                          int32_t NewPagesPerExtent, int32_t NewMaxConnections) {
  CheckConnected();
  if (NewMaxConnections <= 0)
    throw EVldException(err::MaxConnectionsNegative, "MaxConnections value must be positive ( >= 0)");
  const std::string copy = FDatabaseFileName + ".tmp";
  bool done = false;
  try {
    done = InternalCopyDatabase(copy, Log, Repair, NewPassword, NewCryptoAlgorithm, NewPageSize, NewPagesPerExtent,
                                NewMaxConnections,
                                {BeforeChangeDatabaseSettings, OnChangeDatabaseSettingsProgress,
                                 AfterChangeDatabaseSettings, "Changing Database Settings...", false});
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  if (!done) {
    DeleteCopy(copy);
    return false;
  }
  try {
    ReplaceWithCopy(copy, Repair && !Log.empty(), Log);
  } catch (...) {
    DeleteCopy(copy);
    throw;
  }
  FPassword = NewPassword;
  CryptoAlgorithm = NewCryptoAlgorithm;
  return true;
}

// --- streaming and notifications --------------------------------------------------------------------------

void TVldDatabase::Loaded() {
  // SetConnected only noted its value during loading; with the other properties in place, the open
  // can happen now. Otherwise the database just moves to the named session, if there is one.
  platform::TComponent::Loaded();
  if (FStreamedConnected)
    Open();
  else
    CheckSessionName(false);
}

void TVldDatabase::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  platform::TComponent::Notification(AComponent, Operation);
  if (Operation == platform::opRemove && AComponent && AComponent == FSession && !FSession->IsDefault())
    SessionDestroyed(FSession);
}

}  // namespace valdrin
