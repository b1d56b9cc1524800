// The local session's database: opening and closing a directory or a
// single-file database, creating and deleting one, the control file of a
// directory database and the system tables of a managed one.

#include <algorithm>
#include <filesystem>
#include <thread>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablecommit.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

std::u16string Wide(std::string_view text) { return platform::AnsiToWide(text); }
std::string Narrow(std::u16string_view text) { return platform::WideToAnsi(text); }

// Builds one column description for CreateTable or CreateAndOpenTempTable. Names are cut to 40
// bytes and specifications to 255, so an overlong text is shortened, not refused.
TBmxFieldSpec Spec(std::string_view name, int16_t type, int32_t size, uint8_t options = 0,
                   std::string_view specification = {}) {
  // Value initialisation clears the whole record first. copy_n writes no terminator, so the bytes
  // behind a shorter name are zero only because of this.
  TBmxFieldSpec spec{};
  const std::size_t n = std::min<std::size_t>(name.size(), 40);
  std::copy_n(name.data(), n, spec.Name);
  const std::size_t m = std::min<std::size_t>(specification.size(), 255);
  std::copy_n(specification.data(), m, spec.Specification);
  spec.Options = options;
  spec.DataType = type;
  spec.Size = size;
  return spec;
}

// The order is part of the contract: the code below writes these columns by number, 1 for the
// table, 2 for the column name, 3 for the data type. The stored table of a managed database and
// the temporary one of OpenUserColumnsTable share this layout.
std::vector<TBmxFieldSpec> UserColumnsSpecs() {
  return {Spec("Table", bctWideString, 44),          Spec("Name", bctWideString, 40),
          Spec("DataType", bctSmallInt, 0),          Spec("Param", bctLongInt, 0),
          Spec("SelectOrLink", bctWideString, 128),  Spec("RangeOrFormula", bctWideString, 128),
          Spec("Default", bctWideString, 128)};
}

}  // namespace

// --- The unlock thread ---------------------------------------------------------------------------

TBmxUnlockThread::~TBmxUnlockThread() {
  // The thread works on the Session reference, so it must have left Execute before the object
  // goes. Terminate only raises the flag; WaitFor waits out the current sleep or pass.
  Terminate();
  WaitFor();
}

void TBmxUnlockThread::Execute() {
  while (!GetTerminated()) {
    platform::Sleep(5);
    // Asked again after the sleep, so that a Terminate arriving meanwhile does not have to wait
    // for one more pass.
    if (GetTerminated()) break;
    {
      const platform::TBackgroundPass pass;
      Session.UnlockPass();
    }
    // A manual clock's sleep returns at once; the pass must not starve the
    // session's own thread of the session lock.
    std::this_thread::yield();
  }
}

// Runs on the unlock thread, between a matching DisableUnlockThread and EnableUnlockThread.
// Whatever the slot walk throws is swallowed, because an exception getting out would skip the
// enabling call at the end.
void TBmxLocalSession::UnlockPass() {
  DisableUnlockThread();
  try {
    // One clock reading serves the whole pass, so all tables are judged against the same moment.
    const uint32_t now = platform::GetTickCount();
    for (int16_t slot = 1; slot <= 254; ++slot) {
      // The cast gives null for an empty slot as well as for a relation that is not a TBmxTable;
      // both are skipped.
      auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
      if (!table) continue;
      // The inner try belongs to a single table: one that throws does not keep the slots after it
      // from being checked.
      try {
        table->CheckUnlock(now);
      } catch (...) {
        // A table that cannot give its lock back now tries again next pass.
      }
    }
  } catch (...) {
  }
  EnableUnlockThread();
}

// --- Properties --------------------------------------------------------------------------------------

void TBmxLocalSession::SetOpenFlags(uint16_t flags) {
  // Each property is assigned, not merely switched on: a flag missing from the argument clears its
  // property. OpenDb reads them while it opens, so they have to be set before it.
  ReadOnly = (flags & dofReadOnly) != 0;
  Exclusive = (flags & dofExclusive) != 0;
  SecureFlush = (flags & dofSecureFlush) != 0;
  LockFreeReadOnly = (flags & dofLockFreeReadOnly) != 0;
}

// A session without a page manager of its own uses the common one. The choice must not change
// while a database is open, since file systems and the cache registration have to go back to the
// manager they came from.
TBmxPageManager& TBmxLocalSession::GetPageManager() const { return PageManager ? *PageManager : ThePageManager(); }

// Judged by the kind of data file system in use, so the answer holds only while the database is
// open. After ReleaseFileSystems it is false, even for a single-file database.
bool TBmxLocalSession::GetIsSingleFile() const {
  return Services && dynamic_cast<TMrvCompoundFileIntf*>(Services->GetDataFileSystem()) != nullptr;
}

// While closed, this is the key stored for the next open. While open, it is the password of the
// table in slot 1, where a managed database has its list of tables; an unmanaged one gives an
// empty key.
std::u16string TBmxLocalSession::GetDatabaseKey() {
  if (!GetIsOpen()) return DatabaseKey;
  if (!SystemTables) return {};
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(1));
  return table ? table->GetPassword() : std::u16string();
}

TBmxEncryptionMethod TBmxLocalSession::GetDatabaseEncryptionMethod() {
  if (!SystemTables) return temNone;
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(1));
  return table && table->GetDataFile() ? table->GetDataFile()->GetEncryptionType() : temNone;
}

// The control file carries the name of its own directory: "/data/shop/" loses its delimiter,
// yields "shop", and becomes "/data/shop/shop.bmxd". An extension in the directory name is
// replaced, so "shop.old" also gives "shop.bmxd".
std::string TBmxLocalSession::ControlFileName(std::string_view directory) {
  const std::string dir = platform::ExcludeTrailingPathDelimiter(directory);
  const std::string own = platform::ExtractFileName(dir);
  return platform::IncludeTrailingPathDelimiter(dir) + platform::ChangeFileExt(own, ".bmxd");
}

// --- Opening and closing ----------------------------------------------------------------------------

void TBmxLocalSession::ReleaseFileSystems() {
  // Copes with a half-finished open, since each member is tested before use, and the cleared
  // pointers make a second call harmless. Services is detached first, so that it does not keep
  // pointers to file systems that are being given up.
  TBmxPageManager& manager = GetPageManager();
  if (Services) {
    Services->SetDataFileSystem(nullptr);
    Services->SetLockFileSystem(nullptr);
    Services->SetOSFileSystem(nullptr);
  }
  if (DataFileSystem) manager.ReleaseFileSystem(DataFileSystem);
  DataFileSystem = nullptr;
  // The session owns the lock file system and closes it itself. The other two belong to the page
  // manager and are only handed back.
  if (LockFileSystem) LockFileSystem->Close();
  LockFileSystem.reset();
  if (OSFileSystem) manager.ReleaseFileSystem(OSFileSystem);
  OSFileSystem = nullptr;
  ContainerFileName.clear();
}

// Returns 0 or a negated error code. The order matters: Location is settled first, then the
// language services and file systems are put in place, and only then can the system tables be
// opened through them. A failure after that undoes the steps already taken.
int16_t TBmxLocalSession::OpenDb() {
  if (!OwnServices) return -err::FileNotFound;
  bool singleFile = false;
  // A file that is not a container stands for its directory: given "/data/shop/readme.txt", the
  // database opened is "/data/shop". An empty Location passes both tests and is treated as a
  // directory database.
  if (platform::FileExists(Location)) {
    if (TMrvCompoundFileIntf::IsCompoundFile(Location))
      singleFile = true;
    else
      Location = platform::ExcludeTrailingPathDelimiter(platform::ExtractFilePath(Location));
  } else if (!Location.empty() && !platform::DirectoryExists(Location)) {
    Services->SetLastError(err::FileNotFound, Location);
    return -err::FileNotFound;
  }
  const std::string home =
      singleFile ? platform::ExcludeTrailingPathDelimiter(platform::ExtractFilePath(Location)) : Location;
  Services->SetLangDriverDir(home);
  // Libraries of declared external procedures are looked up beside the
  // database.
  if (TExternalCalls* calls = Services->GetExternalCalls()) calls->SetHomeDirectory(home);

  const TBmxLanguageFactory& language = GetBmxLanguageFactory();
  // A factory with an OpenDatabase hook sets up the services by itself. Otherwise coder and solver
  // are installed one by one, and either may be absent.
  if (language.OpenDatabase) {
    language.OpenDatabase(*Services);
  } else {
    if (language.CreateCoder) Services->SetCoder(language.CreateCoder(GetHandle()));
    if (language.CreateSolver) Services->SetSolver(language.CreateSolver(GetHandle()));
  }

  TBmxPageManager& manager = GetPageManager();
  // File systems are shared through the manager under a key. Single-file databases use the empty
  // key with no base directory; a directory database uses its own path for both.
  const std::u16string osKey = singleFile ? std::u16string() : Wide(Location);
  OSFileSystem = manager.GetFileSystem(osKey);
  if (!OSFileSystem) {
    auto fs = std::make_unique<TMrvOSFileSystem>();
    fs->SetBaseDirectory(singleFile ? std::string() : Location);
    // Ownership moves to the manager here, so the pointer has to be fetched again by key.
    manager.AddFileSystem(osKey, std::move(fs));
    OSFileSystem = manager.GetFileSystem(osKey);
  }
  Services->SetOSFileSystem(OSFileSystem);

  // For a directory this is the key used just above, so the lookup finds the operating system's
  // file system again. Each of the two lookups has its own release in ReleaseFileSystems.
  DataFileSystem = manager.GetFileSystem(Wide(Location));
  // A container is opened only if the manager has none under this path. One that is already there
  // is used as it was opened, whatever ReadOnly and Exclusive say now.
  if (!DataFileSystem && singleFile) {
    auto container = std::make_unique<TMrvCompoundFileIntf>();
    try {
      container->SetFileName(Location);
      container->SetReadOnly(ReadOnly);
      container->SetExclusive(Exclusive);
      container->SetSecureFlush(SecureFlush);
      container->Open();
      manager.AddFileSystem(Wide(Location), std::move(container));
      DataFileSystem = manager.GetFileSystem(Wide(Location));
    } catch (const std::exception& e) {
      // A damaged container says so; anything else is a file that cannot
      // be had.
      const auto* engine = dynamic_cast<const EBmxEngine*>(&e);
      // Only an engine exception with a positive code keeps its code. An engine code of 0, like
      // any other exception, is reported as FileNotFound.
      const int16_t code = engine && engine->GetErrorCode() > 0 ? engine->GetErrorCode() : int16_t(err::FileNotFound);
      container.reset();
      ReleaseFileSystems();
      if (language.CloseDatabase) language.CloseDatabase(*Services);
      Services->CloseServices();
      // Set after the teardown, so that the caller finds the reason for the failed open and not
      // something left by the closing calls.
      Services->SetLastError(code, Location);
      return int16_t(-code);
    }
  } else if (auto* container = dynamic_cast<TMrvCompoundFileIntf*>(DataFileSystem); container && SecureFlush) {
    // Secure flushing is only ever switched on for a shared container; a session that does not ask
    // for it leaves the setting alone.
    container->SetSecureFlush(true);
  }

  // Locks go through a file system of their own on the real disk. For "/data/shop.bmxd" its base
  // is "/data", beside the container and not inside it.
  auto lockFs = std::make_unique<TMrvOSFileSystem>();
  if (singleFile) {
    Services->SetDatabaseType(bmxservices::dbtSingleFile);
    ContainerFileName = Location;
    lockFs->SetBaseDirectory(home);
  } else {
    Services->SetDatabaseType(bmxservices::dbtDbDirectory);
    lockFs->SetBaseDirectory(Location);
    // The control file marks the directory as a database; written, never
    // read, and its absence is no reason to refuse the open.
    const std::string control = ControlFileName(Location.empty() ? std::filesystem::current_path().string() : Location);
    if (!platform::FileExists(control)) {
      TMrvOSFileSystem writer;
      const int32_t handle = writer.CreateFile(control);
      if (handle >= 0) {
        writer.FileWrite(handle, 0, ControlFileText.data(), int32_t(ControlFileText.size()));
        writer.CloseFile(handle);
      }
    }
  }
  Services->SetDataFileSystem(DataFileSystem);
  LockFileSystem = std::move(lockFs);
  // Services gets a plain pointer while the session keeps ownership, which is why
  // ReleaseFileSystems clears this entry before it destroys the object.
  Services->SetLockFileSystem(LockFileSystem.get());

  // A writer killed once its logs were gone leaves its commit record: it
  // commits nothing any more and goes here, before any table opens.
  if (DataFileSystem && !ReadOnly && !LockFreeReadOnly)
    TBmxCommitRecord::RemoveLeftOvers(*DataFileSystem, singleFile ? "\\" : "");
  int16_t result = OpenSystemTables();
  if (result >= 0) {
    // CacheRegistered records that an UnregisterClient is due. CloseDb passes CacheSize again, so
    // the value should stay the same while the database is open.
    manager.RegisterClient(GetHandle(), int32_t(CacheSize));
    CacheRegistered = true;
    // Started last, when the system tables are open and no step that could fail the open remains.
    UnlockThread = std::make_unique<TBmxUnlockThread>(*this);
    UnlockThread->Start();
    return 0;
  }
  // The tables go before the file systems they were opened through. SystemTables may already be
  // true here, if the first system table opened and the second did not, so it is reset too.
  CloseFiles(AllRltnIdxSet());
  SystemTables = false;
  ReleaseFileSystems();
  if (language.CloseDatabase) language.CloseDatabase(*Services);
  Services->CloseServices();
  return result;
}

// Returns 0 for an unmanaged database as well; only a negative result makes OpenDb fail. The two
// system tables are opened before any other because the management methods address them by the
// fixed slots 1 and 2.
int16_t TBmxLocalSession::OpenSystemTables() {
  SystemTables = false;
  TMrvFileSystem* fs = Services->GetDataFileSystem();
  const std::string users = CalcTableFileName(Wide(UserTablesName));
  const std::string columns = CalcTableFileName(Wide(UserColumnsName));
  // Both files must exist for the database to count as managed; with only one of them it opens as
  // an unmanaged one.
  if (!fs || !fs->FileExists(users) || !fs->FileExists(columns)) return 0;
  int16_t result = TryOpenTable(Wide(UserTablesName), DatabaseKey, 15, true, false);
  if (result <= 0) return result;
  // Must come before the next call: for an open session GetDatabaseKey reads the password from
  // slot 1 only when this flag is set.
  SystemTables = true;
  result = OpenTable(Wide(UserColumnsName), GetDatabaseKey(), 15, true, false, false, false);
  if (result < 0) return result;
  // Every listed table that opens is open; the others are passed over.
  TBmxAccessor* accessor = GetAccessor(1);
  if (!accessor) return 0;
  // File names and keys, fields 2 and 3, are collected first and the tables opened afterwards, so
  // that no table is opened in the middle of the walk through the list.
  std::vector<std::pair<std::u16string, std::u16string>> listed;
  for (int16_t r = accessor->First(); r >= 0 && accessor->IsValidRecord(); r = accessor->Next()) {
    std::u16string file, key;
    accessor->GetAsStringW(2, file);
    accessor->GetAsStringW(3, key);
    listed.emplace_back(file, key);
  }
  for (const auto& [file, key] : listed) OpenTable(file, key, 15, true, false, false, false);
  return 0;
}

int16_t TBmxLocalSession::CloseDb() {
  // Remembered so that a close refused because of a busy table can bring the thread back. It has
  // to stop before CloseFiles, as it walks the same slots.
  const bool hadUnlockThread = UnlockThread != nullptr;
  if (UnlockThread) {
    UnlockThread->Terminate();
    UnlockThread->WaitFor();
    UnlockThread.reset();
  }
  CloseFiles(AllRltnIdxSet());
  // A table still in use (an accessor or a prepared statement holds it) is
  // closed through the file systems released below: the database stays
  // open until it is let go, rather than leaving it on freed ones.
  for (int16_t slot = 1; slot <= 254 && OwnServices && (DataFileSystem || OSFileSystem); ++slot) {
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    if (!relation) continue;
    Services->SetLastError(err::TableStillBusy, relation->GetName());
    // The database stays open, so its unlock passes must go on. The old thread has ended, hence a
    // new object.
    if (hadUnlockThread) {
      UnlockThread = std::make_unique<TBmxUnlockThread>(*this);
      UnlockThread->Start();
    }
    return -err::TableStillBusy;
  }
  SystemTables = false;
  if (CacheRegistered) {
    GetPageManager().UnregisterClient(GetHandle(), int32_t(CacheSize));
    CacheRegistered = false;
  }
  // Also false after an earlier close, because ReleaseFileSystems clears both pointers; closing
  // twice therefore does nothing more and returns 0.
  if (OwnServices && (DataFileSystem || OSFileSystem)) {
    ReleaseFileSystems();
    const TBmxLanguageFactory& language = GetBmxLanguageFactory();
    if (language.CloseDatabase) language.CloseDatabase(*Services);
    Services->CloseServices();
  }
  return 0;
}

// --- Creating and deleting a database ----------------------------------------------------------------

int16_t TBmxLocalSession::CreateDatabase(int16_t type, std::u16string_view location, int16_t managementLevel,
                                         TBmxEncryptionMethod method, std::u16string_view key) {
  // An open session is a caller's mistake and throws, while later failures come back as negative
  // codes. Type 1 makes a single file, any other value a directory. With management level 0 the
  // work ends once the file or directory exists.
  if (GetIsOpen()) throw platform::Exception("Session must not be open to create a new database.");
  std::string path = Narrow(location);
  if (type == 1) {
    // "shop" becomes "shop.bmxd", while a name with an extension is kept. The existence test comes
    // after this, so it looks at the final name.
    if (platform::ExtractFileExt(path).empty()) path += ".bmxd";
    if (platform::FileExists(path) || platform::DirectoryExists(path)) return -err::EqualMissing;
    const std::string dir = platform::ExtractFilePath(path);
    if (!dir.empty() && !platform::ForceDirectories(dir)) return -err::EqualMissing;
    try {
      // The container lives only inside this block: it is destroyed before OpenDb below opens the
      // same path.
      TMrvCompoundFileIntf container;
      container.SetPageSize(8192);
      container.SetFileName(path);
      container.NewFile();
    } catch (const std::exception&) {
      return -err::EqualMissing;
    }
  } else {
    if (!platform::ForceDirectories(path)) return -err::EqualMissing;
  }
  if (managementLevel == 0) return 0;
  Location = path;
  // This open finds no system tables yet and runs unmanaged. The tables written next take effect
  // at the following open, when OpenSystemTables finds both files.
  if (OpenDb() != 0) return -err::EqualMissing;
  const int16_t created = CreateSystemTables(method, key);
  CloseDb();
  return created < 0 ? created : 0;
}

// Both tables get the same method and key, as OpenSystemTables opens the second with the password
// of the first. The fields of the first are also used by number: 1 name, 2 file name, 3 key.
int16_t TBmxLocalSession::CreateSystemTables(TBmxEncryptionMethod method, std::u16string_view key) {
  const std::vector<TBmxFieldSpec> users = {Spec("Name", bctWideString, 44), Spec("FileName", bctWideString, 255),
                                            Spec("Key", bctWideString, 40, 16)};
  int16_t r = CreateTable(Wide(UserTablesName), "", method, key, 0, 1000, users, nullptr, nullptr, nullptr, rfmNone,
                          nullptr);
  if (r < 0) return r;
  return CreateTable(Wide(UserColumnsName), "", method, key, 0, 10000, UserColumnsSpecs(), nullptr, nullptr,
                     nullptr, rfmNone, nullptr);
}

// Opens the database for exclusive writing, deletes its tables, closes it and then removes what
// holds it. The open flags, Location and DatabaseKey are overwritten in the session and stay that
// way afterwards.
int16_t TBmxLocalSession::DeleteDatabase(std::u16string_view location, std::u16string_view key) {
  Location = Narrow(location);
  DatabaseKey.assign(key);
  Exclusive = true;
  ReadOnly = false;
  SecureFlush = false;
  int16_t result = OpenDb();
  if (result != 0) return result;
  // From the highest occupied slot down; a slot emptied by an earlier
  // delete (a relation table) is passed over.
  for (int16_t n = 254; n >= 1; --n) {
    // Going downwards leaves slots 1 and 2 for last, so in a managed database the lists outlive
    // the tables they describe.
    if (!TBmxRelationSlots::GetRelation(n)) continue;
    // The first failure stops the work and closes the database; tables deleted before it stay
    // deleted.
    result = DeleteTable(n, rfmAll, {}, true);
    if (result < 0) {
      CloseDb();
      return result;
    }
  }
  // Must be asked before CloseDb, which releases the file system the answer depends on.
  const bool singleFile = GetIsSingleFile();
  const std::string location8 = Location;
  result = CloseDb();
  if (result != 0) return result;
  // The last step is reported: a database that is still there was not
  // deleted. A directory keeps files the engine did not make, and then
  // stays with them.
  if (singleFile) {
    if (!platform::DeleteFile(location8)) {
      Services->SetLastError(err::DeletionNotComplete, location8);
      return -err::DeletionNotComplete;
    }
    return 0;
  }
  // OpenDb writes this file when it is missing, so it has to go first or the directory could not
  // be empty. The result is not looked at, as RemoveDir shows whether anything is left.
  platform::DeleteFile(ControlFileName(location8));
  if (!platform::RemoveDir(location8)) {
    Services->SetLastError(err::DeletionNotComplete, location8);
    return -err::DeletionNotComplete;
  }
  return 0;
}

// --- System tables -----------------------------------------------------------------------------------

int16_t TBmxLocalSession::AddTable(std::u16string_view name, std::u16string_view key, uint16_t mode,
                                   bool tolerant) {
  const int16_t slot = OpenTable(name, key, mode, true, false, tolerant, false);
  // Only a positive result is a slot. The return value tells about the open alone; whether the
  // table could be entered in the lists is not reported.
  if (slot > 0)
    if (auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot)))
      AddTableToManagement(*table);
  return slot;
}

// Walks the list from the start and ignores case, so "orders" finds an entry "ORDERS". An
// unmanaged database has no list and gives false.
bool TBmxLocalSession::LocateTableInManagement(std::string_view name) {
  if (!SystemTables) return false;
  TBmxAccessor accessor(GetHandle(), 1, "Management_Temp");
  for (int16_t r = accessor.First(); r >= 0 && accessor.IsValidRecord(); r = accessor.Next()) {
    std::string text;
    accessor.GetAsStringA(1, text);
    if (StrCmpIAnsi(text, name) == 0) return true;
  }
  return false;
}

void TBmxLocalSession::AddTableToManagement(bmxtable::TBmxTable& table) {
  if (!SystemTables) return;
  const std::string name = table.GetName();
  // The system tables never list themselves, and a name already present is not entered a second
  // time.
  if (name == UserTablesName || name == UserColumnsName || LocateTableInManagement(name)) return;
  TBmxAccessor tables(GetHandle(), 1, "Management_Temp");
  if (tables.Append() < 0) return;
  tables.SetAsStringA(1, name, false);
  tables.SetAsStringA(2, table.GetFileName(), false);
  // The password is stored with the entry because OpenSystemTables needs it to open the table
  // again next time.
  tables.SetAsStringW(3, table.GetPassword(), false);
  if (tables.Post() < 0) {
    tables.Cancel();
    return;
  }
  TBmxAccessor columns(GetHandle(), 2, "Management_Temp");
  // Columns count from 1 and get one record each. The first failure ends the listing, and records
  // already posted remain.
  for (int32_t c = 1; c <= table.GetColumnCount(); ++c) {
    if (columns.Append() < 0) return;
    columns.SetAsStringA(1, name, false);
    columns.SetAsStringA(2, table.GetFieldName(c), false);
    columns.SetAsStringA(3, std::to_string(table.GetDataType(c)), false);
    if (columns.Post() < 0) {
      columns.Cancel();
      return;
    }
  }
}

void TBmxLocalSession::RemoveTableFromManagement(TBmxRelation& relation) {
  if (!SystemTables) return;
  const std::string name = relation.GetName();
  TBmxAccessor tables(GetHandle(), 1, "Management_Temp");
  for (int16_t r = tables.First(); r >= 0 && tables.IsValidRecord(); r = tables.Next()) {
    std::string text;
    tables.GetAsStringA(1, text);
    if (text == name) {
      tables.DeleteRecord();
      // A table has one entry here, so the search can stop; its columns below have several records
      // and need the full walk.
      break;
    }
  }
  TBmxAccessor columns(GetHandle(), 2, "Management_Temp");
  int16_t r = columns.First();
  while (r >= 0 && columns.IsValidRecord()) {
    std::string text;
    columns.GetAsStringA(1, text);
    if (text == name) {
      // The deletion moves the last record into this place: read it again.
      if (columns.DeleteRecord() < 0) break;
      // With records 1 to 5, where 2 and 5 match, deleting 2 brings 5 into its place, and Next
      // would step over it. If the deleted record was the last, its number no longer exists and
      // the walk restarts at First; this ends because each restart follows a deletion.
      r = columns.GotoRecord(columns.GetRecordNo());
      if (r < 0) r = columns.First();
      if (columns.GetRecordCount() == 0) break;
      continue;
    }
    r = columns.Next();
  }
}

void TBmxLocalSession::RenameTableInManagement(std::string_view oldName, std::string_view newName) {
  if (!SystemTables) return;
  TBmxAccessor tables(GetHandle(), 1, "Management_Temp");
  for (int16_t r = tables.First(); r >= 0 && tables.IsValidRecord(); r = tables.Next()) {
    std::string text;
    tables.GetAsStringA(1, text);
    if (text != oldName) continue;
    if (tables.Edit() >= 0) {
      tables.SetAsStringA(1, newName, false);
      if (tables.Post() < 0) tables.Cancel();
    }
    break;
  }
  TBmxAccessor columns(GetHandle(), 2, "Management_Temp");
  for (int16_t r = columns.First(); r >= 0 && columns.IsValidRecord(); r = columns.Next()) {
    std::string text;
    columns.GetAsStringA(1, text);
    // Edit is reached only for a matching name, so other records are never put into edit state. A
    // record that cannot be edited keeps the old name and the walk goes on.
    if (text != oldName || columns.Edit() < 0) continue;
    columns.SetAsStringA(1, newName, false);
    if (columns.Post() < 0) columns.Cancel();
  }
}

int16_t TBmxLocalSession::RemoveTable(int32_t slot) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation) return 0;
  // Has to precede the closing, since the name to remove is read from the relation itself.
  RemoveTableFromManagement(*relation);
  return CloseRelation(slot, true, true);
}

// Names are appended, and what the caller already has in the vector stays. A managed database
// answers from its list; otherwise the files are searched for the two table extensions.
void TBmxLocalSession::GetTableNames(std::vector<std::string>& names) {
  if (SystemTables) {
    TBmxAccessor tables(GetHandle(), 1, "Management_Temp");
    for (int16_t r = tables.First(); r >= 0 && tables.IsValidRecord(); r = tables.Next()) {
      std::string text;
      tables.GetAsStringA(1, text);
      names.push_back(text);
    }
    return;
  }
  TMrvFileSystem* fs = Services->GetDataFileSystem();
  if (!fs) return;
  // Inside a container the root is a single backslash; a directory is searched under its own path.
  const std::string root = GetIsSingleFile() ? std::string("\\") : platform::IncludeTrailingPathDelimiter(Location);
  TMrvFindFileRec rec;
  if (!fs->FindFirstFile(root + "*.*", 0, rec)) return;
  // FindFirstFile has already filled the record, so the body runs before the first FindNextFile.
  do {
    const std::string ext = platform::ExtractFileExt(rec.Name);
    if (StrCmpIAnsi(ext, DatExt) == 0 || StrCmpIAnsi(ext, RelExt) == 0)
      names.push_back(TBmxRelation::CalcStdTableName(rec.Name));
  } while (fs->FindNextFile(rec));
  fs->FindFileClose(rec);
}

bool TBmxLocalSession::ExistsTable(std::string_view name) {
  std::string file = CalcTableFileName(Wide(name));
  if (file.empty()) return false;
  // The directory part of the name selects the file system. Only the presence of the file is
  // tested; the table is not opened.
  TMrvFileSystem* fs = Services->DetermineFileSystem(platform::ExtractFileDir(name));
  return fs && fs->FileExists(file);
}

// Fills a temporary table with the names as they are now; later changes do not appear in it. A
// slot of 0 or below is passed on as the error, and if filling stops early the caller still gets
// the slot with the rows so far.
int16_t TBmxLocalSession::OpenUserTablesTable() {
  std::vector<TBmxFieldSpec> specs = {Spec("Name", bctWideString, 44), Spec("RecordId", bctRecordId, 1, 0, "Name")};
  const int16_t slot = CreateAndOpenTempTable(Wide(UserTablesName), specs);
  if (slot <= 0) return slot;
  std::vector<std::string> names;
  GetTableNames(names);
  TBmxAccessor accessor(GetHandle(), uint16_t(slot), "OpenUserTablesTable_Temp");
  for (const std::string& name : names) {
    if (accessor.Append() < 0) break;
    accessor.SetAsStringA(1, name, false);
    if (accessor.Post() < 0) {
      accessor.Cancel();
      break;
    }
  }
  return slot;
}

int16_t TBmxLocalSession::OpenUserColumnsTable() {
  const int16_t slot = CreateAndOpenTempTable(Wide(UserColumnsName), UserColumnsSpecs());
  if (slot <= 0) return slot;
  std::vector<std::string> names;
  GetTableNames(names);
  TBmxAccessor accessor(GetHandle(), uint16_t(slot), "OpenUserColumnTable_Temp");
  for (const std::string& name : names) {
    int16_t tableSlot = FindRltnIdx(name);
    // A table that was already open is only borrowed and stays open. One opened just for this
    // listing is closed again below, and one that cannot be opened adds no rows.
    const bool ownOpen = tableSlot <= 0;
    if (ownOpen) tableSlot = OpenTable(Wide(name), u"", 0, false, false, true, true);
    TBmxRelation* table = tableSlot > 0 ? TBmxRelationSlots::GetRelation(tableSlot) : nullptr;
    if (!table) continue;
    for (int32_t c = 1; c <= table->GetColumnCount(); ++c) {
      // Leaves only the column loop, so the table is still closed below and the next name gets its
      // turn.
      if (accessor.Append() < 0) break;
      accessor.SetAsStringA(1, name, false);
      accessor.SetAsStringA(2, table->GetFieldName(c), false);
      accessor.SetAsStringA(3, std::to_string(table->GetDataType(c)), false);
      if (accessor.Post() < 0) {
        accessor.Cancel();
        break;
      }
    }
    if (ownOpen) CloseRelation(tableSlot, true, true);
  }
  return slot;
}

}  // namespace brenmox
