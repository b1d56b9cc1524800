/*
 * Ties a connection component to one engine session: DoConnect creates the session, hands over the
 * settings and opens the database, and DoDisconnect closes the data sets before the session.
 * FHandle is above 0 while that session exists, and the setters, checks and engine calls go by it.
 * Components stand in one locked process-wide list, through which the engine's callbacks find
 * their component by session number. OpenTable goes through CheckRelationOpen, which settles the
 * key and exclusive use and then has OpenLinkedTables call it again for tables named in columns.
 * FClosingDataSets holds back the self-deletion in UnRegisterClient while data sets are being
 * closed.
 */
#include "brenmox/access/bmxdatabase.h"

#include <algorithm>
#include <cstring>

#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Used for lookups and for binding data sets. DoConnect's duplicate test compares exactly instead,
// so "Main" and "MAIN" are the same here but different there.
bool SameNameNoCase(const std::string& a, const std::string& b) {
  return platform::AnsiUpperCase(a) == platform::AnsiUpperCase(b);
}

// Cuts the text to fit and ends it with a zero: with Room 4, "abcdef" becomes "abc". Room must be
// at least 1, because Room - 1 would wrap around for 0.
void CopyText(char* Dest, size_t Room, const std::string& Text) {
  const size_t n = std::min(Text.size(), Room - 1);
  std::memcpy(Dest, Text.data(), n);
  Dest[n] = 0;
}

// A table name a column may name: no directory, drive or parent part, so a
// table file cannot make the component open files outside its database.
bool IsPlainTableName(const std::string& Name) {
  // The two dot names contain no separator, so the character search below would let them through.
  if (Name.empty() || Name == "." || Name == "..") return false;
  return Name.find_first_of("/\\:") == std::string::npos;
}

// A local static is built on first use, so a handler can be set even while other static objects
// are still being constructed.
TBmxPasswordEvent& GlobalPasswordHandler() {
  static TBmxPasswordEvent handler;
  return handler;
}

}  // namespace

// --- The list and the callbacks ------------------------------------------------------------

platform::TThreadList<TBmxDatabase>& BmxDatabaseList() {
  static platform::TThreadList<TBmxDatabase> list;
  return list;
}

// An index outside the list gives nullptr. Positions shift when a component is destroyed, so an
// index should not be kept for later.
TBmxDatabase* GetBmxDatabase(int32_t Index) {
  platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
  const auto& list = locked.List();
  return Index < 0 || Index >= static_cast<int32_t>(list.size()) ? nullptr : list[static_cast<size_t>(Index)];
}

// Compares the effective name, so a component without a DatabaseName is found under its component
// Name. With several matches the one created first wins.
TBmxDatabase* FindBmxDatabase(const std::string& Name) {
  platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
  for (TBmxDatabase* db : locked.List())
    if (SameNameNoCase(db->GetDatabaseName(), Name)) return db;
  return nullptr;
}

// Except lets a component look for its own name without finding itself. The result is a position
// in the list, or -1 when no other component has the name.
int32_t IndexOfOtherDatabase(const std::string& Name, const TBmxDatabase* Except) {
  platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
  const auto& list = locked.List();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] != Except && SameNameNoCase(list[i]->GetDatabaseName(), Name)) return static_cast<int32_t>(i);
  return -1;
}

void SetGlobalOnPassword(TBmxPasswordEvent Handler) { GlobalPasswordHandler() = std::move(Handler); }
TBmxPasswordEvent GetGlobalOnPassword() { return GlobalPasswordHandler(); }

// Called by the engine when it needs a key; returns 0 when a key was supplied and 1 when not. The
// session's component is asked first, the global handler only if that component has no handler.
// The handlers get no sender here, unlike in CheckRelationOpen. The list stays locked while the
// component's handler runs.
int16_t DatabasePasswordCallback(int16_t Session, const char* TableName, char16_t* KeyOut) {
  const std::string table = TableName ? TableName : "";
  std::u16string key;
  bool retry = false;
  bool asked = false;
  {
    platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
    for (TBmxDatabase* db : locked.List()) {
      if (db->Handle() != Session) continue;
      if (db->OnPassword) {
        db->OnPassword(nullptr, table, key, retry);
        asked = true;
      }
      break;
    }
  }
  if (!asked && GlobalPasswordHandler()) {
    GlobalPasswordHandler()(nullptr, table, key, retry);
    asked = true;
  }
  // A handler has to set retry to have its key used; a key filled in with retry left false counts
  // as a refusal.
  if (!asked || !retry) return 1;
  if (KeyOut) {
    // KeyOut must have room for 81 units: a key of 100 units is cut to 80, and the terminator goes
    // to index 80.
    const size_t n = std::min<size_t>(key.size(), 80);
    std::copy(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), KeyOut);
    KeyOut[n] = 0;
  }
  return 0;
}

// Two steps lead to the data set: the session number selects the component here, then TableChanged
// selects the data set by its table handle. A notice for an unknown session is dropped.
void TableChangedCallback(int16_t Session, int16_t TableHandle, int32_t RecordNo, int32_t MovedRecordNo) {
  platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
  for (TBmxDatabase* db : locked.List())
    if (db->Handle() == Session) {
      db->TableChanged(TableHandle, RecordNo, MovedRecordNo);
      return;
    }
}

// --- TBmxDatabase ----------------------------------------------------------------------------

TBmxDatabase::TBmxDatabase(platform::TComponent* Owner) : TCustomConnection(Owner) { BmxDatabaseList().Add(this); }

TBmxDatabase::~TBmxDatabase() {
  // Raised for good: data sets that unregister during Close must not make an automatic component
  // delete itself a second time.
  ++FClosingDataSets;
  try {
    if (GetConnected()) Close();
  } catch (...) {
    // An exception leaving a destructor would end the program, so it is reported here instead.
    platform::HandleApplicationException(std::current_exception());
  }
  // Still above 0 when Close failed before the session was released, for example because a data
  // set raised an exception while closing.
  if (FHandle > 0) {
    BmxSessCloseDb(FHandle);
    BmxSessDelete(FHandle);
    FHandle = 0;
  }
  BmxDatabaseList().Remove(this);
}

void TBmxDatabase::CheckConnected() const {
  if (FHandle <= 0) throw platform::EDatabaseError(SBmxDisconnected);
}

void TBmxDatabase::CheckDisconnected(const char* Message) const {
  if (FHandle > 0) throw platform::EDatabaseError(Message);
}

// Turning it on needs a disconnected component and no other database under the same owner; both
// are checked before anything changes. Turning it off leaves the name with its suffix.
void TBmxDatabase::SetAutoDatabaseName(bool Value) {
  if (Value == FAutoDatabaseName) return;
  if (Value) {
    CheckDisconnected(SBmxNameWhileConnected);
    ValidateAutoSession(Owner(), true);
    {
      platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
      FAutoDatabaseNumber = 0;
      // Ends one above the highest number in the list: with others at 0, 3 and 1 the value goes to
      // 1, then 4, and stays 4. Components without an automatic name count too, with their number
      // 0.
      for (TBmxDatabase* db : locked.List())
        if (db != this && db->FAutoDatabaseNumber >= FAutoDatabaseNumber)
          FAutoDatabaseNumber = db->FAutoDatabaseNumber + 1;
    }
    FAutoDatabaseName = true;
    UpdateAutoDatabaseName();
  } else {
    FAutoDatabaseName = false;
  }
}

// Appends to the name as it stands: "Main" with number 2 becomes "Main_2", and a second call would
// give "Main_2_2". The caller has to supply a base name without a suffix.
void TBmxDatabase::UpdateAutoDatabaseName() {
  FDatabaseName = platform::FormatText("%s_%d", {FDatabaseName, std::to_string(FAutoDatabaseNumber)});
  SetSessionNames();
}

// Binds each data set directly under the same owner to this database, whatever name it carried
// before. Data sets of other owners are not touched.
void TBmxDatabase::SetSessionNames() {
  if (Owner() == nullptr) return;
  for (int32_t i = 0; i < Owner()->ComponentCount(); ++i)
    if (auto* ds = dynamic_cast<TBmxDataSet*>(Owner()->Components(i)))
      if (!SameNameNoCase(ds->DatabaseName(), FDatabaseName)) ds->SetDatabaseName(FDatabaseName);
}

// While enabling, any other database under the owner is refused. Otherwise only one that already
// has an automatic name is an obstacle. Without an owner there is nothing to check.
void TBmxDatabase::ValidateAutoSession(platform::TComponent* AOwner, bool Enabling) {
  if (AOwner == nullptr) return;
  for (int32_t i = 0; i < AOwner->ComponentCount(); ++i) {
    auto* db = dynamic_cast<TBmxDatabase*>(AOwner->Components(i));
    if (db == nullptr || db == this) continue;
    if (Enabling)
      throw platform::EDatabaseError(
          "Cannot enable AutoSessionName property with more than one session on a form or data-module");
    if (db->FAutoDatabaseName)
      throw platform::EDatabaseError(platform::FormatText(
          "Cannot add a session to the form or data-module while session '%s' has AutoSessionName enabled",
          {db->Name()}));
  }
}

void TBmxDatabase::SetDatabaseName(const std::string& Value) {
  CheckDisconnected(SBmxNameWhileConnected);
  FDatabaseName = Value;
  // Value has just replaced the old name, so the suffix is added to a fresh base.
  if (FAutoDatabaseName) UpdateAutoDatabaseName();
}

void TBmxDatabase::SetLocation(const std::string& Value) {
  CheckDisconnected("Cannot change location while database is open");
  FLocation = Value;
}

void TBmxDatabase::SetPrivateDir(const std::string& Value) {
  CheckDisconnected("Cannot change private directory while database is open");
  FPrivateDir = Value;
}

// The open flags are fixed when the database is opened, so a change closes the connection. It is
// not opened again here; the next connect uses the new value.
void TBmxDatabase::SetExclusive(bool Value) {
  if (Value == FExclusive) return;
  if (GetConnected()) Close();
  FExclusive = Value;
}

void TBmxDatabase::SetReadOnly(bool Value) {
  if (GetConnected()) Close();
  FReadOnly = Value;
}

void TBmxDatabase::SetSharedReadOnly(bool Value) {
  if (Value == FSharedReadOnly) return;
  if (GetConnected()) Close();
  FSharedReadOnly = Value;
}

// The value matters to CreateDatabase. A successful connect overwrites it with what the engine
// finds.
void TBmxDatabase::SetDatabaseType(bmxdataset::TBmxDatabaseType Value) {
  if (Value == FDatabaseType) return;
  if (GetConnected()) Close();
  FDatabaseType = Value;
}

// The engine takes both sizes in one call, so the unchanged blob block size is sent along. While
// disconnected the value is just stored, and DoConnect passes it on.
void TBmxDatabase::SetIndexPageSize(int32_t Value) {
  FIndexPageSize = Value;
  if (FHandle > 0) BmxSessSetSystemSettings(FHandle, FIndexPageSize, FBlobBlockSize);
}

void TBmxDatabase::SetBlobBlockSize(int32_t Value) {
  FBlobBlockSize = Value;
  if (FHandle > 0) BmxSessSetSystemSettings(FHandle, FIndexPageSize, FBlobBlockSize);
}

// LockRetryTime is a plain field without a setter, so a new value reaches an open session only
// when this runs again, through a connect or a changed case or caret setting.
void TBmxDatabase::PassSettings() {
  if (FHandle > 0)
    BmxSessSetSettings(FHandle, FCaseSensitive ? 1 : 0, FCaretSwitch ? 1 : 0, LockRetryTime);
}

void TBmxDatabase::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  PassSettings();
}

void TBmxDatabase::SetCaretSwitch(bool Value) {
  if (Value == FCaretSwitch) return;
  FCaretSwitch = Value;
  PassSettings();
}

void TBmxDatabase::SetLogLevel(int16_t Value) {
  FLogLevel = Value;
  if (FHandle > 0) BmxSessSetLogLevel(FHandle, FLogLevel);
}

// The first component name also becomes the database name. Later renames leave it alone, since it
// is no longer empty.
void TBmxDatabase::SetName(const std::string& NewName) {
  TCustomConnection::SetName(NewName);
  if (FDatabaseName.empty()) FDatabaseName = NewName;
}

void TBmxDatabase::Loaded() {
  TCustomConnection::Loaded();
  if (!FAutoDatabaseName) return;
  try {
    // Data sets may have been created after the automatic name was set, so the name is handed out
    // again once loading is done. At design time a failure is reported and loading goes on.
    SetSessionNames();
  } catch (...) {
    if (!IsDesigning()) throw;
    platform::HandleApplicationException(std::current_exception());
  }
}

void TBmxDatabase::DoConnect() {
  TCustomConnection::DoConnect();
  {
    // The inner block releases the list before the engine is called, as DatabasePasswordCallback
    // takes the same lock.
    platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
    for (TBmxDatabase* db : locked.List())
      if (db != this && db->GetConnected() && db->GetDatabaseName() == GetDatabaseName())
        throw platform::EDatabaseError(platform::FormatText("Duplicate database name: \"%s\"", {Name()}));
  }
  uint16_t flags = 0;
  if (FReadOnly) flags |= BMX_OPEN_READ_ONLY;
  if (FExclusive) flags |= BMX_OPEN_EXCLUSIVE;
  if (FlushMode == tfmSecure) flags |= BMX_OPEN_SECURE_FLUSH;
  if (FSharedReadOnly) flags |= BMX_OPEN_OPTION;

  const int16_t session = BmxCreateSession(FLocation.c_str());
  // The engine may return 0, which is no error code, so a general one is put in its place. There
  // is no session to ask for details, hence the first argument 0.
  if (session <= 0) BmxDatabaseErrorFmt(0, "Connecting to database \"%s\"", {FLocation}, session < 0 ? session : BMX_ERR_CANNOT_CREATE_SESSION);
  // Set before the database is opened: the password callback finds this component by comparing
  // Handle() with the session number.
  FHandle = session;
  int16_t result = 0;
  try {
    ::TBmxNetParams params;
    std::memset(&params, 0, sizeof params);
    BmxSessGetDefaultNetParams(session, &params);
    // Starts from the engine's defaults and replaces selected fields; an empty first character
    // clears the default text.
    params.NetMode[0] = 0;
    CopyText(params.PrivateDir, sizeof params.PrivateDir, FPrivateDir);
    // At most 40 characters are taken, and CopyText cuts further if the field is smaller.
    CopyText(params.ConnectionName, sizeof params.ConnectionName, ConnectionName.substr(0, 40));
    ConnectionId = params.ConnectionId;
    BmxSessSetNetParams(session, &params);
    // The callback and sizes are in place before BmxSessOpenDb, because opening may already need
    // them.
    BmxSessSetPasswordCallback(session, DatabasePasswordCallback);
    BmxSessSetSystemSettings(session, FIndexPageSize, FBlobBlockSize);
    result = BmxSessOpenDb(session, FLocation.c_str(), Login.c_str(), Password.c_str(), CacheSize, flags);
    // Tried again only if neither option was requested. If the second attempt fails too, its code
    // is the one reported.
    if (result == BMX_ERR_DATABASE_NOT_FOUND && !FReadOnly && !FExclusive) {
      result = BmxSessOpenDb(session, FLocation.c_str(), Login.c_str(), Password.c_str(), CacheSize,
                             static_cast<uint16_t>(flags | BMX_OPEN_READ_ONLY | BMX_OPEN_EXCLUSIVE));
      if (result == 0) {
        // The fields are written directly because SetReadOnly and SetExclusive would close the
        // connection that is just being made. They stay set after a disconnect, so later connects
        // ask for this mode at once.
        FReadOnly = true;
        FExclusive = true;
      }
    }
  } catch (...) {
    BmxSessDelete(session);
    FHandle = 0;
    throw;
  }
  if (result != 0) {
    // The message takes the session's last error before the session goes.
    try {
      // A positive result is not an error code either and is reported as a general engine error.
      BmxDatabaseErrorFmt(session, "Opening database \"%s\"", {FLocation}, result < 0 ? result : BMX_ERR_ENGINE);
    } catch (...) {
      BmxSessDelete(session);
      FHandle = 0;
      throw;
    }
  }
  ::TBmxDatabaseInfo info{};
  // Failing to get this information does not fail the connect; the two fields then keep their
  // earlier values.
  if (BmxSessGetDbInfo(session, &info) == 0) {
    ManagementLevel = info.ManagementLevel;
    EncryptionMethod = info.EncryptionMethod;
  }
  PassSettings();
  BmxSessSetLogLevel(session, FLogLevel);
  FDatabaseType = BmxSessIsSingleFile(session) == 1 ? bmxdataset::dbtSingleFile : bmxdataset::dbtDirectory;
}

void TBmxDatabase::DoDisconnect() {
  // Data sets need the live session to close their cursors, so they go first. If one raises an
  // exception, the session and FHandle stay as they are.
  CloseDataSets();
  if (FHandle > 0) {
    BmxSessCloseDb(FHandle);
    BmxSessDelete(FHandle);
  }
  FHandle = 0;
  // Relation handles belong to the session; a later session may give the same numbers to other
  // tables.
  FRelationExclusive.clear();
  TCustomConnection::DoDisconnect();
}

// A counter rather than a flag, so that it also works inside the destructor, which has raised it
// already. It is lowered on failure too, or an automatic component could no longer free itself.
void TBmxDatabase::CloseDataSets() {
  ++FClosingDataSets;
  try {
    for (int32_t i = DataSetCount() - 1; i >= 0; --i) {
      // Closing one data set may remove others. If there were 5 and closing index 4 leaves 2,
      // indexes 3 and 2 are skipped and the loop goes on at 1.
      if (i >= DataSetCount()) continue;
      DataSets(i)->Close();
    }
  } catch (...) {
    --FClosingDataSets;
    throw;
  }
  --FClosingDataSets;
}

// Asks the open session, not DatabaseType, so a disconnected component returns Location even for a
// single file.
std::string TBmxDatabase::GetTableDirectory() {
  if (FHandle > 0 && BmxSessIsSingleFile(FHandle) == 1) return "\\";
  return FLocation;
}

void TBmxDatabase::GetTableNames(platform::TStringList& List, bool SystemTables) {
  List.Clear();
  // System tables are not listed: the result is an empty list, without connecting.
  if (SystemTables) return;
  const bool wasConnected = GetConnected();
  if (!wasConnected) DoConnect();
  try {
    // The first call, without a buffer, gives the length needed and the second fills the buffer.
    // The extra byte keeps a zero at the end for strlen.
    const int32_t length = BmxSessGetTableNames(FHandle, nullptr, 0);
    CheckBmxResult(length, FHandle, "Retrieving table names");
    std::string names(static_cast<size_t>(length) + 1, '\0');
    CheckBmxResult(BmxSessGetTableNames(FHandle, names.data(), length), FHandle, "Retrieving table names");
    names.resize(std::strlen(names.c_str()));
    // The engine separates names by semicolons, the list expects commas: "A;B" becomes "A,B".
    std::replace(names.begin(), names.end(), ';', ',');
    List.SetCommaText(names);
  } catch (...) {
    // A connection made just for this call is undone on failure as well; one that was already open
    // is left open.
    if (!wasConnected) DoDisconnect();
    throw;
  }
  if (!wasConnected) DoDisconnect();
}

std::unique_ptr<platform::TStringList> TBmxDatabase::CreateTableNameList() {
  auto list = std::make_unique<platform::TStringList>();
  GetTableNames(*list, false);
  return list;
}

void TBmxDatabase::AddTable(const std::string& TableName) {
  CheckBmxResult(BmxSessAddTable(FHandle, TableName.c_str()), FHandle, "Adding table");
}

void TBmxDatabase::RemoveTable(const std::string& TableName) {
  CheckBmxResult(BmxSessRemoveTable(FHandle, TableName.c_str()), FHandle, "Removing table");
}

void TBmxDatabase::StartTransaction() {
  CheckConnected();
  CheckBmxResult(BmxSessBeginTransaction(FHandle), FHandle, "Starting transaction");
}

void TBmxDatabase::Commit() {
  CheckConnected();
  CheckBmxResult(BmxSessEndTransaction(FHandle), FHandle, "Committing transaction");
}

void TBmxDatabase::Rollback() {
  CheckConnected();
  CheckBmxResult(BmxSessCancelTransaction(FHandle), FHandle, "Rolling-back transaction");
}

// A disconnected component answers false instead of raising an exception. Any level above 0 counts
// as being in a transaction.
bool TBmxDatabase::GetInTransaction() {
  if (FHandle <= 0) return false;
  const int16_t level = BmxSessGetIsolationLevel(FHandle);
  CheckBmxResult(level, FHandle, "Checking transaction state");
  return level > 0;
}

void TBmxDatabase::Compress() {
  CheckConnected();
  CheckBmxResult(BmxSessCompressDatabase(FHandle), FHandle, "Compressing database");
}

// Entries in FRelationExclusive are not removed here. They do no harm for a closed table, since
// CheckRelationOpen overwrites an entry when it opens a relation with that number.
void TBmxDatabase::CheckRelationsClose() {
  CheckConnected();
  CheckBmxResult(BmxSessCloseUnneededTables(FHandle), FHandle, "Closing tables");
}

void TBmxDatabase::RefreshDataSets() {
  CheckConnected();
  BmxSessRegisterModifications(FHandle);
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    auto* ds = dynamic_cast<TBmxDataSet*>(DataSets(i));
    // Data sets that are being edited or are in another state than browsing are left alone, as a
    // resync would disturb the record in work.
    if (ds == nullptr || !ds->Active() || ds->State() != platform::dsBrowse) continue;
    // Only a positive result leads to a resync; 0 and negative codes pass silently. The cursor
    // position is brought up to date first, because Resync reads the records around it.
    if (BmxTableRefresh(ds->Handle(), 0) > 0) {
      ds->UpdateCursorPos();
      ds->Resync({});
    }
  }
}

// Works in a session of its own that is not stored in FHandle, so the component is still
// disconnected afterwards and has to be connected separately.
void TBmxDatabase::CreateDatabase() {
  CheckDisconnected(SBmxNameWhileConnected);
  const int16_t session = BmxCreateSession(FLocation.c_str());
  if (session <= 0) BmxDatabaseErrorFmt(0, "Establishing session \"%s\"", {FLocation}, session < 0 ? session : BMX_ERR_CANNOT_CREATE_SESSION);
  try {
    const int16_t r = BmxSessCreateDatabase(
        session, FDatabaseType == bmxdataset::dbtSingleFile ? ::dbtSingleFile : ::dbtDbDirectory, FLocation.c_str(),
        static_cast<::TBmxManagementLevel>(ManagementLevel), static_cast<::TBmxEncryptionMethod>(EncryptionMethod),
        Password.c_str());
    // Checked while the session still exists, so that the message can use its last error; the
    // session is deleted on both paths.
    CheckBmxResult(r, session, "Creating database \"%s\"", {FLocation});
  } catch (...) {
    BmxSessDelete(session);
    throw;
  }
  BmxSessDelete(session);
}

// Builds the Mode word for CheckRelationOpen. Append and edit give 0xF8F3; exclusive use makes it
// 0xF9F3, and secure flushing on top 0xFBF3. An exclusive database makes its tables exclusive too.
// A table set to tfmFast is not affected by a secure database, as only tfmDefault takes over the
// database's FlushMode.
uint16_t TBmxDatabase::GetTableRights(bool AExclusive, TBmxAccessRights Rights, TBmxFlushMode AFlushMode) const {
  uint16_t mode = 0xF8F0;
  if (Rights.Contains(tarAppend)) mode |= 1;
  if (Rights.Contains(tarEdit)) mode |= 2;
  if (Rights.Contains(tarDelete)) mode |= 4;
  if (Rights.Contains(tarIndex)) mode |= 8;
  if (AExclusive || FExclusive) mode |= 0x100;
  if (AFlushMode == tfmSecure || (AFlushMode == tfmDefault && FlushMode == tfmSecure)) mode |= 0x200;
  return mode;
}

int16_t TBmxDatabase::OpenTable(const std::string& TableName, const std::u16string& Key, bool AExclusive,
                                TBmxAccessRights Rights, TBmxFlushMode AFlushMode) {
  CheckConnected();
  const int16_t relation = CheckRelationOpen(TableName, Key, GetTableRights(AExclusive, Rights, AFlushMode), false);
  CheckBmxResult(relation, FHandle, "Opening table \"%s\"", {TableName});
  return relation;
}

// Key is a copy because a password handler may replace it; the linked tables are then tried with
// the key that worked. A relation that is reused returns early, without looking at the key or the
// linked tables again.
int16_t TBmxDatabase::CheckRelationOpen(const std::string& TableName, std::u16string Key, uint16_t Mode, bool Flag) {
  const std::u16string wideName = platform::AnsiToWide(TableName);
  const bool exclusive = (Mode & 0x100) != 0 || Flag;
  int16_t relation = BmxSessFindRltnHdl(FHandle, wideName.c_str());
  if (relation > 0) {
    const auto known = FRelationExclusive.find(relation);
    // A relation missing from the map counts as opened shared.
    if (!exclusive || (known != FRelationExclusive.end() && known->second)) return relation;
    // Open shared: it goes when nothing needs it any more, and is opened
    // again for exclusive use; still in use, it cannot be had exclusively.
    BmxSessCloseUnneededTables(FHandle);
    if (BmxSessFindRltnHdl(FHandle, wideName.c_str()) > 0) return BMX_ERR_CANNOT_OPEN_TABLE;
  }
  // Repeats as long as the key is wrong and a handler asks for another try, so the handler decides
  // when to give up. Without a handler the wrong-password code is returned. Lack of memory gets
  // one more attempt after unneeded tables are closed, and that result is final.
  while (true) {
    relation = BmxSessOpenTable(FHandle, wideName.c_str(), Key.c_str(), Mode, 1, Flag ? 1 : 0);
    if (relation == BMX_ERR_OUT_OF_MEMORY) {
      CheckRelationsClose();
      relation = BmxSessOpenTable(FHandle, wideName.c_str(), Key.c_str(), Mode, 1, Flag ? 1 : 0);
      break;
    }
    if (relation != BMX_ERR_WRONG_PASSWORD) break;
    Key.clear();
    bool retry = false;
    if (OnPassword) OnPassword(this, TableName, Key, retry);
    else if (GlobalPasswordHandler()) GlobalPasswordHandler()(this, TableName, Key, retry);
    if (!retry) break;
  }
  if (relation <= 0) return relation;
  FRelationExclusive[relation] = exclusive;
  return OpenLinkedTables(TableName, Key, Mode, Flag, relation, 0);
}

// Reads the column definitions through a temporary cursor. Linked tables are a best effort: if the
// cursor cannot be made or a linked table does not open, the main relation is still returned.
int16_t TBmxDatabase::OpenLinkedTables(const std::string& TableName, const std::u16string& Key, uint16_t Mode,
                                       bool Flag, int16_t Relation, int32_t Depth) {
  const int16_t cursor = BmxTableCreate(Relation, "CheckRelationOpen_Temp");
  if (cursor <= 0) return Relation;
  const size_t slash = TableName.find_last_of("/\\");
  // Linked names are taken relative to the table that names them: "sub/Orders" with a link to
  // "Customers" leads to "sub/Customers".
  const std::string directory = slash == std::string::npos ? std::string() : TableName.substr(0, slash + 1);
  const int16_t count = BmxTableGetNumFields(cursor);
  // The engine counts columns from 1.
  for (int16_t column = 1; column <= count; ++column) {
    ::TBmxFieldSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (BmxTableGetFieldSpec(cursor, column, &spec) != 0) continue;
    if (spec.DataType != bctLink && spec.DataType != bctRelation) continue;
    // The text may fill its array without a closing zero, so the length is bounded by the array
    // size.
    std::string linked(spec.Specification, strnlen(spec.Specification, sizeof spec.Specification));
    if (!IsPlainTableName(linked)) continue;
    const std::string path = directory + linked;
    if (BmxSessFindRltnHdl(FHandle, platform::AnsiToWide(path).c_str()) > 0) continue;
    // Tables that link back to each other stop at the first that is open.
    if (Depth < 64) {
      const int16_t r = CheckRelationOpen(path, Key, Mode, Flag);
      (void)r;
    }
  }
  BmxTableDelete(cursor);
  return Relation;
}

// Both steps must succeed, and either failure carries the same message with the file name.
void TBmxDatabase::LoadProgram(const std::string& FileName) {
  TBmxJobInterface& job = BmxJobInterface();
  CheckBmxResult(job.LoadProgram(FHandle, FileName), FHandle, "Loading program \"%s\"", {FileName});
  CheckBmxResult(job.SetAccessibleUnits(FHandle, "StoredProcs"), FHandle, "Loading program \"%s\"", {FileName});
}

void TBmxDatabase::ExecuteProcedure(const std::string& Name, const std::vector<platform::Variant>& Params,
                                    std::vector<platform::Variant>& Results) {
  // The number of entries on entry is kept, but old values are cleared so that none can pass for a
  // result. The call works on a copy, so after a failure the caller has the same number of empty
  // values.
  for (platform::Variant& v : Results) v = platform::Variant();
  std::vector<platform::Variant> results = Results;
  const int32_t r =
      BmxJobInterface().ExecMacro(FHandle, 0, {}, platform::AnsiToWide(Name), 0, &Params, &results);
  CheckBmxResult(r, FHandle, "Executing procedure \"%s\"", {Name});
  // The procedure's results fill the caller's places; more are kept too.
  Results = std::move(results);
}

// The first data set with this table handle gets the notice; without a match it is dropped.
void TBmxDatabase::TableChanged(int16_t TableHandle, int32_t RecordNo, int32_t MovedRecordNo) {
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    auto* ds = dynamic_cast<TBmxDataSet*>(DataSets(i));
    if (ds != nullptr && ds->Handle() == TableHandle) {
      ds->Changed(RecordNo, MovedRecordNo);
      return;
    }
  }
}

void TBmxDatabase::RegisterClient(platform::TObject* Client, platform::TConnectChangeEvent Event) {
  TCustomConnection::RegisterClient(Client, std::move(Event));
}

void TBmxDatabase::UnRegisterClient(platform::TObject* Client) {
  TCustomConnection::UnRegisterClient(Client);
  // The base class has to remove the client first, or DataSetCount would still include it. After
  // the deletion neither this method nor its caller may touch the component. IsDestroying prevents
  // a second deletion when the clients leave during destruction.
  if (FAutomatic && FClosingDataSets == 0 && DataSetCount() == 0 && !IsDestroying()) delete this;
}

// Appends "Class.Property=description" lines to what the list already holds; a null list is
// ignored.
void TBmxDatabase::GetPropertyDescriptions(platform::TStringList* Strings) const {
  if (Strings == nullptr) return;
  static const char* const kLines[] = {
      "TBmxDataBase.AutoDatabaseName=X", "TBmxDataBase.Connected=X",
      "TBmxDataBase.DatabaseName=Name der Datenbank", "TBmxDataBase.Location=X",
      "TBmxDataBase.PrivateDir=X",       "TBmxDataBase.Exclusive=X",
      "TBmxDataBase.ReadOnly=X",         "TBmxDataBase.DatabaseType=X",
      "TBmxDataBase.FlushMode=X",        "TBmxDataBase.IndexPageSize=X",
      "TBmxDataBase.BlobBlockSize=X",    "TBmxDataBase.AfterConnect=X",
      "TBmxDataBase.BeforeConnect=X",    "TBmxDataBase.AfterDisconnect=X",
      "TBmxDataBase.BeforeDisconnect=X", "TBmxDataBase.OnPassword=X"};
  for (const char* line : kLines) Strings->Add(line);
}

}  // namespace brenmox
