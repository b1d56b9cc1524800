#include "valdrin/storage/vlddiskdatabasedata.h"

#include <algorithm>
#include <mutex>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddisklockfiles.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldlockmanager.h"
#include "valdrin/storage/vldsystemfiles.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtablepagescache.h"

namespace valdrin {

namespace {

using Guard = std::lock_guard<platform::TCriticalSection>;

[[noreturn]] void InvalidFormat() { throw EVldException(err::DatabaseFormatInvalid, "Invalid database format"); }

[[noreturn]] void NoSessionNumberLeft() {
  throw EVldException(err::NoSessionSlotLeft,
                      "Cannot connect session. Maximum connections quantity exceeded or database is open in "
                      "single-user mode");
}

// Page sizes travel as 32-bit numbers but are stored in 16 bits; anything
// that does not fit is passed on as 0, which the page manager refuses.
uint16_t StoredPageSize(int32_t Value) { return Value > 0 && Value <= 0xFFFF ? static_cast<uint16_t>(Value) : 0; }

}  // namespace

TVldDiskDatabaseData::TVldDiskDatabaseData() = default;

TVldDiskDatabaseData::~TVldDiskDatabaseData() {
  try {
    CloseDatabase();
  } catch (...) {
    // Closing frees memory and a handle; nothing to report from here.
  }
}

std::unique_ptr<TVldCoherentDiskPageManager> TVldDiskDatabaseData::NewPageManager() const {
  return CacheCapacity >= 0 ? std::make_unique<TVldCoherentDiskPageManager>(CacheCapacity)
                            : std::make_unique<TVldCoherentDiskPageManager>();
}

TVldDiskPageManager* TVldDiskDatabaseData::GetDiskPageManager() const { return DiskPageManager; }

TVldDiskTablePagesCacheManager* TVldDiskDatabaseData::GetTablePagesCacheManager() const {
  return DiskPageManager ? &DiskPageManager->GetTablePagesCacheManager() : nullptr;
}

bool TVldDiskDatabaseData::GetEncrypted() const { return DiskPageManager && DiskPageManager->GetEncrypted(); }

// --- Creating, opening, closing -------------------------------------------------------

void TVldDiskDatabaseData::CreateDatabase() {
  Guard guard(CriticalSection);
  // Replacing the file under this process's own open handle would pull it
  // from under every connected session.
  if (GetIsOpened()) throw EVldException(err::DatabaseFileInUse, "Error - database file %s is in use.", {FileName});
  auto Manager = NewPageManager();
  Manager->CreateAndOpenDatabase(FileName, Password, StoredPageSize(PageSize), StoredPageSize(PagesPerExtent));
  {
    TVldDiskDirectPageAccess Access(*Manager);
    TVldSystemDirectory Directory(*Manager);
    TVldActiveSessionsFile Sessions(Access);
    TVldTableListFile Tables(*Manager);
    Directory.CreateDirectory();
    Directory.CreateFile(dbftActiveSessionsList, Sessions.CreateFile(SlotCount));
    Directory.CreateFile(dbftTablesList, Tables.CreateFile());
    Directory.SaveDirectory();
    Manager->ApplyChanges(VldEngineSessionID);
  }
  // The manager closes the file as it goes, also after a failed step.
}

void TVldDiskDatabaseData::OpenDatabase(TVldBaseSession& Session, bool Exclusive, bool& NeedsRepair) {
  Guard guard(CriticalSection);
  try {
    auto Manager = NewPageManager();
    DiskPageManager = Manager.get();
    PageManager = std::move(Manager);
    MultiUser = Session.MultiUser;
    bool OpenMultiUser = MultiUser;
    // An exclusive opening leaves the database's flag as it is; only the
    // page manager's own multi-user mode goes.
    DiskPageManager->OpenDatabase(FileName, Password, OpenMultiUser, Exclusive, NeedsRepair, ReadOnly);
    if (!OpenMultiUser) MultiUser = false;  // a file with the read-only attribute
    Password = DiskPageManager->GetPassword();
    PageSize = DiskPageManager->GetPageSize();
    PagesPerExtent = DiskPageManager->GetDbHeader().PagesPerExtent;

    SystemDirectory = std::make_unique<TVldSystemDirectory>(*DiskPageManager);
    SystemDirectory->LoadDirectory();
    const int32_t SessionsPage = SystemDirectory->GetFileFirstPageNo(dbftActiveSessionsList);
    const int32_t TablesPage = SystemDirectory->GetFileFirstPageNo(dbftTablesList);
    // Both files are made with the database, so they lie inside the file as
    // its header counted it at this opening.
    const int32_t PageCount = DiskPageManager->GetDbHeader().PageCount;
    if (SessionsPage < 0 || TablesPage < 0 || SessionsPage >= PageCount || TablesPage >= PageCount) InvalidFormat();
    LockHost = std::make_unique<TVldDiskLockFileHost>(*DiskPageManager);
    SessionsFile = std::make_unique<TVldActiveSessionsFile>(LockHost->GetAccess());
    SessionsFile->OpenFile(SessionsPage);
    SlotCount = SessionsFile->GetSlotCount();
    TableList = std::make_unique<TVldTableListFile>(*DiskPageManager);
    TableList->OpenFile(TablesPage);
    TableList->Load();
    LockManager = std::make_unique<TVldDatabaseTableLockManager>(SlotCount, *LockHost);
  } catch (...) {
    CloseDatabase();
    throw;
  }
}

void TVldDiskDatabaseData::CloseDatabase() {
  Guard guard(CriticalSection);
  SystemDirectory.reset();
  TableList.reset();
  SessionsFile.reset();
  LockManager.reset();
  LockHost.reset();
  SingleUserConnected = false;
  if (!PageManager) return;
  DiskPageManager = nullptr;
  auto Manager = std::move(PageManager);
  static_cast<TVldDiskPageManager&>(*Manager).CloseDatabase();
}

// --- Sessions -------------------------------------------------------------------------------

int32_t TVldDiskDatabaseData::FreeSessionNumber() const {
  for (int32_t Number = 0; Number < std::max(SlotCount, 1); ++Number) {
    const bool Used = std::any_of(Sessions.begin(), Sessions.end(),
                                  [Number](const TVldBaseSession* S) { return S->SessionID == Number; });
    if (!Used) return Number;
  }
  NoSessionNumberLeft();
}

void TVldDiskDatabaseData::ConnectSession(TVldBaseSession& Session) {
  bool NeedsRepair = false;
  ConnectSession(Session, false, NeedsRepair);
}

void TVldDiskDatabaseData::ConnectSession(TVldBaseSession& Session, bool Exclusive, bool& NeedsRepair) {
  Guard guard(CriticalSection);
  if (std::find(Sessions.begin(), Sessions.end(), &Session) != Sessions.end()) return;
  const bool Opening = !GetIsOpened();
  if (Opening) {
    OpenDatabase(Session, Exclusive, NeedsRepair);
    Session.MultiUser = MultiUser;
  }
  try {
    if (Session.MultiUser != MultiUser)
      throw EVldException(err::SessionModeConflict,
                          "Cannot open database in multi-user and signle-user mode at the same time");
    int32_t Number = 0;
    if (MultiUser && DiskPageManager->GetMultiUser()) {
      Number = SessionsFile->MultiUserConnect();
    } else {
      // Single-user and exclusive sessions share the process's hold on the
      // file but never a session number.
      Number = FreeSessionNumber();
      if (!MultiUser && !SingleUserConnected) {
        if (SessionsFile->SingleUserConnect())
          SingleUserConnected = true;
        else
          ReadOnly = true;  // another process holds slots
      }
    }
    Session.SessionID = Number;
    Sessions.push_back(&Session);
  } catch (...) {
    if (Sessions.empty()) CloseDatabase();
    throw;
  }
}

void TVldDiskDatabaseData::DisconnectSession(TVldBaseSession& Session) {
  Guard guard(CriticalSection);
  if (std::find(Sessions.begin(), Sessions.end(), &Session) == Sessions.end()) return;
  // Rolled back while the number is still the session's own: afterwards it
  // may go to another session, which must not inherit these changes.
  if (Session.InTransaction) Session.Rollback();
  try {
    if (MultiUser) {
      if (DiskPageManager->GetMultiUser()) SessionsFile->MultiUserDisconnect(Session.SessionID);
    } else if (SingleUserConnected && Sessions.size() == 1) {
      SessionsFile->SingleUserDisconnect();
      SingleUserConnected = false;
    }
  } catch (...) {
    if (!IsDesignMode) throw;
  }
  Sessions.erase(std::remove(Sessions.begin(), Sessions.end(), &Session), Sessions.end());
  // Nothing of the session may stay behind for the next holder of its number.
  if (DiskPageManager) DiskPageManager->CancelChanges(Session.SessionID);
  if (Sessions.empty()) CloseDatabase();
}

// --- Tables ---------------------------------------------------------------------------------

void TVldDiskDatabaseData::GetTablesList(std::vector<std::string>& Strings) {
  Guard guard(CriticalSection);
  OpenedTableList(err::TableListNilForTable).GetTablesList(Strings);
}

TVldTableData* TVldDiskDatabaseData::CreateTableData(TVldCursor*, std::string_view TableName) {
  Guard guard(CriticalSection);
  return new TVldDiskTableData(*this, TableName);  // joins the table data list
}

int32_t TVldDiskDatabaseData::GetNewObjectId() {
  Guard guard(CriticalSection);
  if (!DiskPageManager) throw EVldException(err::DatabaseFileNotOpened, "Error - database file is not opened.");
  return DiskPageManager->GetNextObjectID();
}

TVldTableListFile& TVldDiskDatabaseData::OpenedTableList(int32_t Code) {
  if (!TableList) throw EVldException(Code, "Pointer is nil");
  return *TableList;
}

void TVldDiskDatabaseData::AddTable(int32_t ObjectID, const std::string& Name, int32_t MetaDataPageNo,
                                    int32_t MostUpdatedPageNo, int32_t LocksPageNo) {
  Guard guard(CriticalSection);
  auto& Tables = OpenedTableList(err::TableListNilForTable);
  Tables.AddTable(ObjectID, Name, MetaDataPageNo, MostUpdatedPageNo, LocksPageNo);
  Tables.Save();
}

void TVldDiskDatabaseData::OpenTable(const std::string& Name, int32_t& ObjectID, int32_t& MetaDataPageNo,
                                     int32_t& MostUpdatedPageNo, int32_t& LocksPageNo) {
  Guard guard(CriticalSection);
  OpenedTableList(err::TableListNilForTable).OpenTable(Name, ObjectID, MetaDataPageNo, MostUpdatedPageNo, LocksPageNo);
}

void TVldDiskDatabaseData::RemoveTable(const std::string& Name) {
  Guard guard(CriticalSection);
  auto& Tables = OpenedTableList(err::TableListNilRemove);
  Tables.RemoveTable(Name);
  Tables.Save();
}

void TVldDiskDatabaseData::RenameTable(const std::string& OldName, const std::string& NewName) {
  Guard guard(CriticalSection);
  auto& Tables = OpenedTableList(err::TableListNilRename);
  Tables.RenameTable(OldName, NewName);
  Tables.Save();
}

void TVldDiskDatabaseData::CancelTableListChanges() {
  Guard guard(CriticalSection);
  if (DiskPageManager) DiskPageManager->CancelChanges(VldEngineSessionID);
  if (TableList) TableList->Load();
}

void TVldDiskDatabaseData::LockTables() {
  TVldDiskPageManager* Manager = DiskPageManager;
  if (!Manager ||
      !TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [Manager] { return Manager->LockTables(); }))
    throw EVldException(err::DatabaseTablesLocked, "Database tables are locked");
}

void TVldDiskDatabaseData::UnlockTables() {
  if (!DiskPageManager || !DiskPageManager->UnlockTables())
    throw EVldException(err::CannotUnlockDatabaseTables, "Cannot unlock database tables");
}

// --- Commit and rollback ------------------------------------------------------------------

void TVldDiskDatabaseData::Commit(int32_t SessionID, bool Flush) {
  Guard guard(CriticalSection);
  if (!DiskPageManager) throw EVldException(err::DatabaseFileNotOpened, "Error - database file is not opened.");
  // The engine's own work (structure changes) holds no transaction locks;
  // the lock manager knows connection slots only.
  const bool TransactionLocks = MultiUser && SessionID >= 0;
  // Values the tables kept in memory (their counters) go into the
  // transaction before its pages are applied.
  const std::vector<TVldTableData*> tables = GetTableDataList();
  for (TVldTableData* table : tables) table->BeforeCommit(SessionID);
  if (TransactionLocks && !LockManager->AddRWLocksBeforeCommit(SessionID))
    throw EVldException(err::CommitLocksFailed, "Cannot commit changes. Locks of modified tables failed");
  // With Flush the commit is on the disk, in the order that survives a
  // power loss, before the call returns.
  DiskPageManager->ApplyChanges(SessionID, Flush);
  if (TransactionLocks) LockManager->ClearTransactionLocks(SessionID);
}

void TVldDiskDatabaseData::Rollback(int32_t SessionID) {
  Guard guard(CriticalSection);
  if (MultiUser && LockManager && SessionID >= 0) LockManager->ClearTransactionLocks(SessionID);
  TVldDatabaseData::Rollback(SessionID);
}

void TVldDiskDatabaseData::FlushBuffers() {
  if (DiskPageManager) DiskPageManager->GetDatabaseFile().FlushFileBuffers();
}

void TVldDiskDatabaseData::BeginDurableWork() {
  Guard guard(CriticalSection);
  if (!DiskPageManager) throw EVldException(err::DatabaseFileNotOpened, "Error - database file is not opened.");
  DiskPageManager->BeginDurableWork();
}

void TVldDiskDatabaseData::EndDurableWork() {
  Guard guard(CriticalSection);
  if (DiskPageManager) DiskPageManager->EndDurableWork();
}

void TVldDiskDatabaseData::TruncateDatabase() {
  if (DiskPageManager) DiskPageManager->TruncateDatabase();
}

int32_t TVldDiskDatabaseData::GetDBFileConnectionsCount() {
  if (!SessionsFile) return 0;
  return SessionsFile->GetDBFileConnectionsCount();
}

}  // namespace valdrin
