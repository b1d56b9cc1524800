/*
 * Implements the session, the cursor and the BLOB stream that work on disk, in-memory and
 * temporary databases within the process. A session binds to a database data object found in, or
 * added to, DBDataList() under that list's lock; a cursor gets its table data through that session
 * or from its caller and passes reads and searches on to it. The cursor itself adds the order of
 * locks, the comparison of a record with the caller's copy, the constraint checks and the closing
 * of BLOB streams. Edits, posts and deletes report lock failures and changed records as negative
 * numbers in Result.
 */
#include "valdrin/components/vldlocalengine.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/finally.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldrowwriter.h"
#include "valdrin/storage/vldtableservices.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {

using platform::TFinally;

namespace {

// Names compare as the system's upper case of Windows-1252 text, so that
// the answer never depends on the process locale.
bool SameText(std::string_view A, std::string_view B) {
  // Upper-casing goes byte for byte, so texts of different length cannot match, and the loop may
  // index B by A's size. The casts to uint8_t in the loop keep bytes from 128 up from becoming
  // negative indexes where char is signed.
  if (A.size() != B.size()) return false;
  const TVldCharTable& upper = ToUpperChars();
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

bool IsMemoryName(const std::string& Name) { return SameText(Name, "MEMORY"); }
bool IsTempName(const std::string& Name) { return SameText(Name, "TEMP"); }

// Holds DBDataList()'s lock for a scope.
class TListGuard {
public:
  TListGuard() { DBDataList().Lock(); }
  ~TListGuard() { DBDataList().Unlock(); }
  TListGuard(const TListGuard&) = delete;
  TListGuard& operator=(const TListGuard&) = delete;
};

// Holds one database's lock for a scope. It keeps a reference, so the database data must outlive
// the guard.
class TDatabaseGuard {
public:
  explicit TDatabaseGuard(TVldDatabaseData& Data) : Data(Data) { Data.Lock(); }
  ~TDatabaseGuard() { Data.Unlock(); }
  TDatabaseGuard(const TDatabaseGuard&) = delete;
  TDatabaseGuard& operator=(const TDatabaseGuard&) = delete;

private:
  TVldDatabaseData& Data;
};

// The flag covers only the registration of the table services, which is done once per process. The
// two databases depend on their null pointers instead, so that they can be created again after
// StopVldLocalEngine.
std::once_flag gRegistered;
TVldMemoryDatabaseData* gMemoryDatabase = nullptr;
TVldTemporaryDatabaseData* gTemporaryDatabase = nullptr;

// Reads every record of the table through a second cursor of the same
// session, as an index build needs them.
void ReadWholeTable(TVldTableData& Table, TVldCursor& Cursor, const TVldRecordVisitor& Visit) {
  TVldLocalCursor reader;
  reader.Session = Cursor.Session;
  reader.TableName = Table.GetTableName();
  reader.IsTemporaryTable = Cursor.IsTemporaryTable;
  reader.InMemoryTemporaryStorage = Cursor.InMemoryTemporaryStorage;
  // This way of opening also runs InternalInitFieldDefs, so the record sizes are set before the
  // buffer is allocated.
  reader.OpenTable(Table);
  void* buffer = reader.AllocateRecordBuffer();
  reader.CurrentRecordBuffer = buffer;
  try {
    reader.InternalFirst();
    while (reader.GetRecordBuffer(grmNext) == grrOK) {
      Visit(reader.CurrentRecordID, buffer);
      // Visit gets the same buffer for every record and must copy what it wants to keep. The BLOB
      // data cached for this record is dropped before the next read fills the buffer again.
      Table.ClearBlobsCacheInRecordBuffer(buffer);
    }
  } catch (...) {
    // The reader outlives the buffer, and its destructor still closes the table, so it must not go
    // on pointing to freed memory.
    reader.CurrentRecordBuffer = nullptr;
    reader.FreeRecordBuffer(buffer);
    throw;
  }
  reader.CurrentRecordBuffer = nullptr;
  reader.FreeRecordBuffer(buffer);
}

}  // namespace

// Registers this engine's two callbacks with the table services and puts the in-memory and the
// temporary database into the shared list. A second call changes nothing while both exist; after
// StopVldLocalEngine it creates them anew without registering again.
void StartVldLocalEngine() {
  std::call_once(gRegistered, [] {
    // The services are read as a whole, two entries replaced and the set written back, so that
    // entries made elsewhere are kept.
    TVldTableServices services = VldTableServices();
    services.ForEachTableRecord = ReadWholeTable;
    services.CreateLocalBlobStream = [](TVldCursor* Cursor, int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                        std::unique_ptr<TVldCompressedBLOBStream> Blob,
                                        std::unique_ptr<TVldStream> Data) -> std::unique_ptr<TVldStream> {
      return std::make_unique<TVldLocalBLOBStream>(std::move(Blob), std::move(Data), FieldNo, OpenMode, Cursor);
    };
    SetVldTableServices(std::move(services));
  });
  TListGuard lock;
  if (!gMemoryDatabase) {
    // The list gets a plain pointer. The object is owned here and stays until StopVldLocalEngine,
    // also while no session is connected to it.
    gMemoryDatabase = new TVldMemoryDatabaseData;
    DBDataList().Add(gMemoryDatabase);
  }
  if (!gTemporaryDatabase) {
    gTemporaryDatabase = new TVldTemporaryDatabaseData;
    DBDataList().Add(gTemporaryDatabase);
  }
}

// Frees whatever database data is still listed, disk databases included. A session still bound to
// one would be left with a dangling pointer, so sessions have to be disconnected before.
void StopVldLocalEngine() {
  TListGuard lock;
  // Each database data leaves the list as it is freed.
  for (TVldDatabaseData* data : DBDataList().Items()) delete data;
  gMemoryDatabase = nullptr;
  gTemporaryDatabase = nullptr;
}

// --- TVldLocalSession ---------------------------------------------------------------------------

TVldLocalSession::TVldLocalSession() = default;

TVldLocalSession::~TVldLocalSession() {
  try {
    SetConnected(false);
  } catch (...) {
    // A destructor cannot report; the data leaves with its last session.
  }
}

// Null both for a session that is not connected and for one connected to the in-memory or
// temporary database. Callers use it to choose the steps that only a file needs.
TVldDiskDatabaseData* TVldLocalSession::GetDiskDatabaseData() const {
  return dynamic_cast<TVldDiskDatabaseData*>(FDatabaseData);
}

// The in-memory and the temporary database are matched by name alone, so all sessions of the
// process share them. A disk database has to match in file name and in session name: two sessions
// with different SessionName values get separate data objects for the same file.
bool TVldLocalSession::IsAppropriateDatabaseData(const TVldDatabaseData& Data) const {
  if (IsMemoryName(DatabaseName)) return IsMemoryName(Data.FileName);
  if (IsTempName(DatabaseName)) return IsTempName(Data.FileName);
  return SameText(Data.FileName, DatabaseFileName) && SameText(Data.SessionName, SessionName);
}

TVldDatabaseData* TVldLocalSession::FindDatabaseData() {
  TListGuard lock;
  for (TVldDatabaseData* data : DBDataList().Items())
    if (IsAppropriateDatabaseData(*data)) return data;
  return nullptr;
}

// The object is filled in before it is listed, because another session may find it from then on.
// The unique_ptr frees it if Add throws; after that the caller holds a plain pointer, and
// FreeIfNoSessionsConnected ends its life.
TVldDatabaseData* TVldLocalSession::CreateDatabaseData() {
  auto data = std::make_unique<TVldDiskDatabaseData>();
  data->FileName = DatabaseFileName;
  data->ReadOnly = ReadOnly;
  data->SlotCount = MaxConnections;
  data->Password = FPassword;
  data->PageSize = PageSize;
  data->PagesPerExtent = PagesPerExtent;
  data->SessionName = SessionName;
  TListGuard lock;
  DBDataList().Add(data.get());
  return data.release();
}

// The lock spans the search and the creation, so that two sessions cannot both miss the entry and
// add it twice. FindDatabaseData and CreateDatabaseData lock the list again inside it, which needs
// a lock that the same thread may take repeatedly.
TVldDatabaseData* TVldLocalSession::FindOrCreateDatabaseData() {
  TListGuard lock;
  if (TVldDatabaseData* found = FindDatabaseData()) return found;
  return CreateDatabaseData();
}

void TVldLocalSession::SetConnected(bool Value) {
  if (Value == GetConnected()) return;
  TListGuard lock;
  if (Value) {
    FDatabaseData = FindOrCreateDatabaseData();
    if (TVldDiskDatabaseData* disk = GetDiskDatabaseData()) {
      NeedsRepair = false;
      disk->ConnectSession(*this, Exclusive, NeedsRepair);
      // The session's own values were only a request, used when it created the data object. From
      // here on it takes over those in force, which may come from the file or from a session that
      // connected earlier.
      ReadOnly = disk->ReadOnly;
      if (disk->GetEncrypted() && !disk->Password.Password.empty() && FPassword.Password != disk->Password.Password)
        throw EVldException(err::DatabasePasswordInvalid, "Database password is invalid.");
      FPassword = disk->Password;
      PageSize = disk->PageSize;
      PagesPerExtent = disk->PagesPerExtent;
      MaxConnections = disk->SlotCount;
    } else {
      FDatabaseData->ConnectSession(*this);
      ReadOnly = FDatabaseData->ReadOnly;
    }
    return;
  }
  TVldDatabaseData* data = FDatabaseData;
  // Forgotten and, as the last session of a file, freed also when leaving
  // fails: the database data rolls back an open transaction through this
  // session while it leaves, so the binding must last until then.
  TFinally forget([this, data] {
    FDatabaseData = nullptr;
    // Only a disk database goes with its last session. The in-memory and the temporary one stay in
    // the list without sessions.
    if (dynamic_cast<TVldDiskDatabaseData*>(data) && data->GetSessions().empty()) {
      // Off the list before it is freed, so that no other session can find it in between; the list
      // lock taken at the top is still held.
      DBDataList().Remove(data);
      data->FreeIfNoSessionsConnected();
    }
  });
  data->DisconnectSession(*this);
}

bool TVldLocalSession::GetSuppressDBHeaderErrors() { return GetDiskDatabaseData() && FSuppressDBHeaderErrors; }

// Without a disk database the value is dropped, not remembered for a later connection, and the
// getter answers false.
void TVldLocalSession::SetSuppressDBHeaderErrors(bool Value) {
  if (GetDiskDatabaseData()) FSuppressDBHeaderErrors = Value;
}

// Works through a database data made for this call and freed at its end; the session is not
// connected by it. The list lock is held all the while, so that no other session can bind to the
// data while the file is being made.
void TVldLocalSession::CreateDatabase() {
  TListGuard lock;
  if (FindDatabaseData())
    throw EVldException(err::DatabaseAlreadyOpen, "Cannot create database. Database is already open");
  TVldDatabaseData* data = CreateDatabaseData();
  try {
    data->CreateDatabase();
  } catch (...) {
    data->FreeIfNoSessionsConnected();
    throw;
  }
  data->FreeIfNoSessionsConnected();
}

// A session that is not connected may ask as well: it borrows the data of another session that has
// the same database open. Where there is none, List is left as it was.
void TVldLocalSession::GetTablesList(TVldStringList& List) {
  TVldDatabaseData* data = FDatabaseData ? FDatabaseData : FindDatabaseData();
  if (data) data->GetTablesList(List);
}

bool TVldLocalSession::TableExists(const std::string& TableName) {
  TVldDatabaseData* data = FDatabaseData ? FDatabaseData : FindDatabaseData();
  return data && data->TableExists(TableName);
}

void TVldLocalSession::Commit(bool Flush) {
  if (!InTransaction)
    throw EVldException(err::NotInTransaction, "Database is not within a transaction. Cannot perform operation");
  if (FDatabaseData) FDatabaseData->Commit(SessionID, Flush);
  // Cleared only after the commit went through. If it throws, the session is still in its
  // transaction and can be rolled back.
  InTransaction = false;
}

void TVldLocalSession::Rollback() {
  if (!InTransaction)
    throw EVldException(err::NotInTransaction, "Database is not within a transaction. Cannot perform operation");
  // Cleared first: the disk database rolls back a session that leaves
  // while in a transaction, and this may be that call.
  InTransaction = false;
  if (dynamic_cast<TVldMemoryDatabaseData*>(FDatabaseData)) {
    // In-memory records are changed in place and no copy of what they held
    // is kept, so nothing can be taken back. Say so rather than report a
    // rollback that did not happen; the transaction ends with its changes.
    FDatabaseData->Commit(SessionID, false);
    throw EVldException(err::MemoryRollbackRefused,
                        "The in-memory database cannot roll back a transaction: its changes were kept");
  }
  if (FDatabaseData) FDatabaseData->Rollback(SessionID);
}

void TVldLocalSession::FlushBuffers() {
  if (FDatabaseData) FDatabaseData->FlushBuffers();
}

void TVldLocalSession::TruncateDatabase() {
  if (TVldDiskDatabaseData* disk = GetDiskDatabaseData()) disk->TruncateDatabase();
}

int32_t TVldLocalSession::GetDBFileConnectionsCount() {
  TVldDiskDatabaseData* disk = GetDiskDatabaseData();
  return disk ? disk->GetDBFileConnectionsCount() : 0;
}

// The answer is 0 where no file header is at hand: not connected, not a disk database, or a disk
// database without a page manager.
double TVldLocalSession::GetFileVersion() {
  TVldDiskDatabaseData* disk = GetDiskDatabaseData();
  return disk && disk->GetDiskPageManager() ? disk->GetDiskPageManager()->GetDbHeader().Version : 0;
}

// --- TVldLocalBLOBStream ---------------------------------------------------------------------------

TVldLocalBLOBStream::TVldLocalBLOBStream(std::unique_ptr<TVldCompressedBLOBStream> Stream,
                                         std::unique_ptr<TVldStream> Data, int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                         TVldCursor* Cursor)
    : FOpenMode(OpenMode), FFieldNo(FieldNo), FCursor(Cursor), FData(std::move(Data)), FStream(std::move(Stream)) {}

TVldLocalBLOBStream::~TVldLocalBLOBStream() = default;

int64_t TVldLocalBLOBStream::Read(void* Buffer, int64_t Count) { return FStream->Read(Buffer, Count); }

int64_t TVldLocalBLOBStream::Write(const void* Buffer, int64_t Count) {
  if (FOpenMode == bomRead) throw EVldException(err::BlobStreamReadOnlyWrite, "Cannot write to read only stream");
  // Set before the write, so that a write failing half-way still counts as a change:
  // CloseBLOBEntry writes a modified stream back and only clears the field of an unmodified one.
  Modified = true;
  return FStream->Write(Buffer, Count);
}

int64_t TVldLocalBLOBStream::Seek(int64_t Offset, uint16_t Origin) { return FStream->Seek(Offset, Origin); }

void TVldLocalBLOBStream::SetSize(int64_t NewSize) {
  if (FOpenMode == bomRead) throw EVldException(err::BlobStreamReadOnlySize, "Cannot write to read only stream");
  Modified = true;
  FStream->SetSize(NewSize);
}

int64_t TVldLocalBLOBStream::GetSize() { return FStream->GetSize(); }

int64_t TVldLocalBLOBStream::GetBlockCount() { return FStream->GetDescriptor().BlockCount; }

int64_t TVldLocalBLOBStream::GetUncompressedSize() { return FStream->GetSize(); }

// --- TVldLocalCursor --------------------------------------------------------------------------------

TVldLocalCursor::TVldLocalCursor() = default;

// The held table lock and the durable work end first, because CloseTable may free the very table
// data whose lock is held.
TVldLocalCursor::~TVldLocalCursor() {
  EndHeldRows();
  EndDurableWork();
  try {
    CloseTable();
  } catch (...) {
    // A destructor cannot report; the table data keeps no pointer to us.
  }
}

// Throws for a session of another kind as well as for one without a connection, so callers use the
// reference unchecked. The database is remembered in FDatabaseData along the way.
TVldDatabaseData& TVldLocalCursor::SessionDatabaseData() {
  auto* session = dynamic_cast<TVldLocalSession*>(Session);
  if (!session || !session->GetDatabaseData()) throw EVldException(10524, "Database is not connected");
  FDatabaseData = session->GetDatabaseData();
  return *FDatabaseData;
}

// Changes of FTableData go through here, so that the remembered kind is dropped with them. A
// direct assignment would leave FKindDisk pointing to the former table.
void TVldLocalCursor::SetTableData(TVldTableData* TableData) {
  FTableData = TableData;
  FKindKnown = false;
}

// The casts are paid once per table; reads and posts of single rows then test plain members.
// Without a table FKindDisk is null and both flags are false.
void TVldLocalCursor::LearnTableKind() const {
  FKindOf = FTableData;
  FKindDisk = dynamic_cast<TVldDiskTableData*>(FTableData);
  FKindTemporary = dynamic_cast<TVldTemporaryTableData*>(FTableData) != nullptr;
  FKindMemory = dynamic_cast<TVldMemoryTableData*>(FTableData) != nullptr;
  FKindKnown = true;
}

bool TVldLocalCursor::IsMemoryOrTemporary() const {
  RememberTableKind();
  return FKindTemporary || FKindMemory;
}

bool TVldLocalCursor::MultiUser() const { return Session && Session->MultiUser; }

int32_t TVldLocalCursor::SessionID() const { return CursorSessionID(this); }

bool TVldLocalCursor::InTransaction() const { return Session && Session->InTransaction; }

// The record ID lies directly behind the record data, 4 bytes of page number and 2 bytes of item
// number. That place may be unaligned, hence memcpy and not a cast. The flag byte written by
// SetBookmark follows the six bytes.
TVldPageItemID TVldLocalCursor::GetBookmark(const void* RecordBuffer) const {
  const auto* p = static_cast<const uint8_t*>(RecordBuffer) + BookmarkOffset;
  TVldPageItemID id;
  std::memcpy(&id.PageNo, p, 4);
  std::memcpy(&id.ItemNo, p + 4, 2);
  return id;
}

void TVldLocalCursor::SetBookmark(void* RecordBuffer, const TVldPageItemID& RecordID, TVldBookmarkFlag Flag) const {
  auto* p = static_cast<uint8_t*>(RecordBuffer) + BookmarkOffset;
  std::memcpy(p, &RecordID.PageNo, 4);
  std::memcpy(p + 4, &RecordID.ItemNo, 2);
  static_cast<uint8_t*>(RecordBuffer)[BookmarkFlagOffset] = Flag;
}

// --- table-level operations

void TVldLocalCursor::CreateTable(TVldFieldDefs& NewFieldDefs, TVldIndexDefs& NewIndexDefs,
                                  TVldConstraintDefs& NewConstraintDefs) {
  CloseTable();
  TVldDatabaseData& database = SessionDatabaseData();
  TDatabaseGuard lock(database);
  // An existing table of this name is replaced. The database lock spans the test, the delete and
  // the creation, so no other thread can make the table in between; DeleteTable takes the same
  // lock again inside it.
  if (database.TableExists(TableName)) DeleteTable();
  SetTableData(database.FindOrCreateTableData(this, TableName));
  if (!FTableData) throw EVldException(20151, "Pointer is nil");
  // Runs after success too: creating a table does not leave it open in this cursor.
  TFinally close([this] { CloseTable(); });
  try {
    FTableData->CreateTable(*this, NewFieldDefs, NewIndexDefs, NewConstraintDefs);
  } catch (...) {
    // A table of memory that failed to come into being must not stay in
    // the table list half made.
    if (IsMemoryOrTemporary()) {
      TVldTableData* table = FTableData;
      // Forgotten before the table data frees itself, so that the CloseTable of the clean-up above
      // finds nothing left to close.
      SetTableData(nullptr);
      table->DeleteTable(this, true);
    }
    throw;
  }
}

void TVldLocalCursor::DeleteTable() {
  CloseTable();
  TVldDatabaseData& database = SessionDatabaseData();
  TDatabaseGuard lock(database);
  if (!database.TableExists(TableName))
    throw EVldException(err::TableNameNotFound, "Table '%s' not found", {TableName});
  SetTableData(database.FindOrCreateTableData(this, TableName));
  if (!FTableData) throw EVldException(err::DeleteTableNotFound, "Table not found, table name = %s", {TableName});
  TFinally close([this] { CloseTable(); });
  std::vector<int32_t> fieldIDs;
  if (TVldBaseFieldManager* fields = FTableData->GetFieldManager()) {
    const TVldFieldDefs& defs = fields->GetFieldDefs();
    for (int32_t i = 0; i < defs.GetCount(); ++i) fieldIDs.push_back(defs.GetFieldDef(i)->ObjectID);
  }
  // A session's sequence values of the table's fields go with the table.
  for (int32_t id : fieldIDs) Session->DeleteObject(id);
  // Asked before the delete, because afterwards the table data may no longer exist. The CloseTable
  // at the end must find either a living disk table or null.
  const bool disk = DiskTable() != nullptr;
  FTableData->DeleteTable(this, false);
  // The in-memory and temporary kinds free themselves.
  if (!disk) SetTableData(nullptr);
}

// Puts the table Replacement in the place of the one named by TableName. For a disk table the
// table data does it in one call; for the other kinds the old table is deleted and the new one
// renamed. Both tables must exist, which is tested before anything is changed.
void TVldLocalCursor::ReplaceTable(const std::string& Replacement) {
  CloseTable();
  TVldDatabaseData& database = SessionDatabaseData();
  {
    TDatabaseGuard lock(database);
    for (const std::string& name : {TableName, Replacement})
      if (!database.TableExists(name)) throw EVldException(err::TableNameNotFound, "Table '%s' not found", {name});
    SetTableData(database.FindOrCreateTableData(this, TableName));
    if (!FTableData) throw EVldException(err::DeleteTableNotFound, "Table not found, table name = %s", {TableName});
    if (auto* disk = DiskTable()) {
      TFinally close([this] { CloseTable(); });
      // The IDs are gathered before the replacement, while the field manager still describes the
      // old table, and used after it, so that a failed replacement leaves the session's sequence
      // values alone.
      std::vector<int32_t> fieldIDs;
      if (TVldBaseFieldManager* fields = FTableData->GetFieldManager()) {
        const TVldFieldDefs& defs = fields->GetFieldDefs();
        for (int32_t i = 0; i < defs.GetCount(); ++i) fieldIDs.push_back(defs.GetFieldDef(i)->ObjectID);
      }
      disk->ReplaceTable(Replacement, this);
      // A session's sequence values of the old table's fields go with it.
      for (int32_t id : fieldIDs) Session->DeleteObject(id);
      return;
    }
    CloseTable();
  }
  // The in-memory and temporary kinds do not outlive the process: the two
  // steps need not be one.
  const std::string name = TableName;
  DeleteTable();
  // RenameTable works on the table that TableName names. With TableName A and Replacement B, A is
  // deleted, TableName becomes B, B is renamed to A and TableName ends as A again. If the rename
  // throws, TableName stays B, the table that exists.
  TableName = Replacement;
  RenameTable(name);
}

// FDurableWork is set only after the database has begun, so that EndDurableWork ends only what was
// begun. One pointer is kept, so begins must not be nested: a second one would go without its end.
void TVldLocalCursor::BeginDurableWork() {
  TVldDatabaseData& database = SessionDatabaseData();
  database.BeginDurableWork();
  FDurableWork = &database;
}

// The pointer is cleared as it is read, so a further call, such as the destructor's, does nothing.
void TVldLocalCursor::EndDurableWork() {
  if (TVldDatabaseData* database = std::exchange(FDurableWork, nullptr)) database->EndDurableWork();
}

void TVldLocalCursor::EmptyTable() {
  CloseTable();
  TVldDatabaseData& database = SessionDatabaseData();
  TDatabaseGuard lock(database);
  if (!database.TableExists(TableName)) throw EVldException(20133, "Table '%s' not found", {TableName});
  SetTableData(database.FindOrCreateTableData(this, TableName));
  if (!FTableData) throw EVldException(10073, "Table not found, table name = %s", {TableName});
  TFinally close([this] { CloseTable(); });
  FTableData->EmptyTable(this);
}

void TVldLocalCursor::RenameTable(const std::string& NewName) {
  CloseTable();
  TVldDatabaseData& database = SessionDatabaseData();
  TDatabaseGuard lock(database);
  if (!database.TableExists(TableName))
    throw EVldException(err::RenameTableNotFound, "Table '%s' not found", {TableName});
  if (NewName == TableName)
    throw EVldException(err::RenameTableIntoItself, "Cannot rename table '%s' into itself", {TableName});
  // A new name that differs only in case is not looked up, since it would find this same table. So
  // Items may become ITEMS, while Items to Items was refused above.
  if (!SameText(NewName, TableName) && database.TableExists(NewName))
    throw EVldException(err::RenameTableExists, "Table %s already exists", {NewName});
  SetTableData(database.FindOrCreateTableData(this, TableName));
  if (!FTableData) throw EVldException(10151, "Table not found, table name = %s", {TableName});
  {
    TFinally close([this] { CloseTable(); });
    FTableData->RenameTable(NewName, this);
  }
  // Reached only when the rename went through; after an exception the cursor still has the name
  // under which the table exists.
  TableName = NewName;
}

// --- definitions, opening and closing

void TVldLocalCursor::InternalInitFieldDefs() {
  if (!FTableData || !FTableData->GetFieldManager()) RaiseNilPointer(err::LocalCursorNil);
  TableFieldDefs = std::make_unique<TVldFieldDefs>();
  TableFieldDefs->Assign(FTableData->GetFieldManager()->GetFieldDefs());
  TableFieldDefs->RecalcFieldOffsets();
  const int32_t count = TableFieldDefs->GetCount();
  FirstFieldOffset = count > 0 ? TableFieldDefs->GetFieldDef(0)->MemoryOffset : 0;
  // The record data ends where the last field ends; the null flags lie in front of the first
  // field. Only a table without fields falls back on the size that the definitions report.
  int64_t data = TableFieldDefs->GetMemoryRecordBufferSize();
  if (count > 0) {
    const TVldFieldDef& last = *TableFieldDefs->GetFieldDef(count - 1);
    data = int64_t{last.MemoryOffset} + last.MemorySize;
  }
  // Seven bytes follow the data: six for the record ID and one for the bookmark flag. With 93
  // bytes of data the ID starts at 93, the flag is at 99 and RecordSize is 100. The sum is made in
  // 64 bits, so that an oversized record is refused here and does not wrap in the 32-bit sizes
  // below.
  if (data + 7 > INT32_MAX) throw EVldException(10525, "Record is too large: %d bytes", {data});
  RecordDataSize = static_cast<int32_t>(data);
  BookmarkOffset = RecordDataSize;
  KeyFlagOffset = RecordDataSize;
  BookmarkFlagOffset = RecordDataSize + 6;
  RecordSize = RecordDataSize + 7;
  BufferSize = RecordSize;
  CalcFieldsOffset = RecordSize;
  RecordBufferSize = RecordSize;
  KeyRecordBufferSize = RecordSize;
  // A projected cursor keeps the visible fields it was given. For any other the visible fields are
  // a copy of the table's, and BaseFieldNo maps each number to itself.
  if (!Projected || !FieldDefs) {
    FieldDefs = std::make_unique<TVldFieldDefs>();
    FieldDefs->Assign(*TableFieldDefs);
    for (int32_t i = 0; i < count; ++i) FieldDefs->GetFieldDef(i)->BaseFieldNo = i;
  }
  ConstraintDefs = std::make_unique<TVldConstraintDefs>();
  if (TVldBaseConstraintManager* constraints = FTableData->GetConstraintManager())
    ConstraintDefs->Assign(constraints->GetConstraintDefs());
}

// Replaces the cursor's own copies, so pointers into the former IndexDefs or ConstraintDefs are
// invalid after a call. Each copy is filled before it is put in place, so a failing Assign leaves
// the former one.
void TVldLocalCursor::RefreshIndexAndConstraintDefs() {
  if (!FTableData) return;
  if (TVldBaseIndexManager* indexes = FTableData->GetIndexManager()) {
    auto defs = std::make_unique<TVldIndexDefs>();
    defs->Assign(indexes->GetIndexDefs());
    IndexDefs = std::move(defs);
  }
  if (TVldBaseConstraintManager* constraints = FTableData->GetConstraintManager()) {
    auto defs = std::make_unique<TVldConstraintDefs>();
    defs->Assign(constraints->GetConstraintDefs());
    ConstraintDefs = std::move(defs);
  }
}

// Opens the table named by TableName. The definitions are used only to make a missing in-memory or
// temporary table, and only with CreateOnOpen; for a disk database a missing data object is
// created and the open itself has to find the table. Unlike OpenTable, this method does not call
// InternalInitFieldDefs. A cursor that is open already is left as it is.
void TVldLocalCursor::OpenTableByFieldDefs(TVldFieldDefs& NewFieldDefs, TVldIndexDefs& NewIndexDefs,
                                           TVldConstraintDefs& NewConstraintDefs) {
  if (Opened) return;
  TVldDatabaseData& database = SessionDatabaseData();
  TDatabaseGuard lock(database);
  TVldTableData* table = database.FindTableData(TableName);
  if (!table) {
    if (dynamic_cast<TVldDiskDatabaseData*>(&database)) {
      table = database.CreateTableData(this, TableName);
    } else {
      if (!CreateOnOpen) throw EVldException(err::OpenTableNotFound, "Table not found, table name = %s", {TableName});
      table = database.CreateTableData(this, TableName);
      try {
        table->CreateTable(*this, NewFieldDefs, NewIndexDefs, NewConstraintDefs);
      } catch (...) {
        table->DeleteTable(this, true);
        throw;
      }
    }
  }
  table->RepairOnOpen = RepairOnOpen;
  try {
    table->OpenTable(*this);
  } catch (...) {
    // The data object may have been created just above for this open alone; if no other cursor
    // uses it, it goes again.
    if (auto* disk = dynamic_cast<TVldDiskTableData*>(table)) disk->FreeIfNoCursorsConnected();
    throw;
  }
  // Bound only after the open succeeded, so that a later CloseTable does not close a table that
  // never counted this cursor.
  SetTableData(table);
  BeforeFirst = true;
  AfterLast = false;
  IndexDefs = std::make_unique<TVldIndexDefs>();
  RefreshIndexAndConstraintDefs();
  FBLOBStreams = std::make_unique<std::vector<std::unique_ptr<TVldLocalBLOBStream>>>();
  RecordBitmap.reset();
  FTableData->CursorBitmap(*this);
  Opened = true;
}

// Joins a table whose data is at hand, as ReadWholeTable does with its second cursor. No name is
// looked up, and the database comes from the table data, not from the session.
void TVldLocalCursor::OpenTable(TVldTableData& TableData) {
  TVldDatabaseData& database = TableData.GetDatabaseData();
  TDatabaseGuard lock(database);
  FDatabaseData = &database;
  TableData.OpenTable(*this);
  SetTableData(&TableData);
  BeforeFirst = true;
  AfterLast = false;
  IndexDefs = std::make_unique<TVldIndexDefs>();
  RefreshIndexAndConstraintDefs();
  FBLOBStreams = std::make_unique<std::vector<std::unique_ptr<TVldLocalBLOBStream>>>();
  InternalInitFieldDefs();
  RecordBitmap.reset();
  FTableData->CursorBitmap(*this);
  Opened = true;
}

// Also callable without an open table, when it only drops the cursor's copies; the table-level
// operations rely on that by calling it first.
void TVldLocalCursor::CloseTable() {
  if (FTableData) {
    // Nothing goes back into a record on closing: the caller's buffers may
    // be gone already.
    ReleaseBLOBStreams(false, false);
    // The reference is taken while the table data is sure to exist: the table may be freed below,
    // and the guard has to unlock the database after that.
    TVldDatabaseData& database = FTableData->GetDatabaseData();
    TDatabaseGuard lock(database);
    TVldTableData* table = FTableData;
    // Forgotten before the table's own close, so that if it throws, neither a second CloseTable
    // nor the destructor touches that table again.
    SetTableData(nullptr);
    table->CloseTable(*this);
    // With CreateOnOpen an in-memory or temporary table lasts only as long as this cursor has it
    // open. Without it the table stays in its database for the next open.
    if (CreateOnOpen && (dynamic_cast<TVldTemporaryTableData*>(table) || dynamic_cast<TVldMemoryTableData*>(table))) {
      table->DeleteTable(this, true);
    } else if (auto* disk = dynamic_cast<TVldDiskTableData*>(table)) {
      disk->FreeIfNoCursorsConnected();
    }
  }
  RecordBitmap.reset();
  FilterExpression.reset();
  TableFieldDefs.reset();
  // The visible fields of a projection were not derived from the table alone, and
  // InternalInitFieldDefs expects to find them at the next open.
  if (!Projected) FieldDefs.reset();
  IndexDefs.reset();
  FBLOBStreams.reset();
  ConstraintDefs.reset();
  Opened = false;
}

// --- locks

void TVldLocalCursor::LockTableData() {
  if (!FTableData) RaiseNilPointer(10260);
  FTableData->Lock();
}

void TVldLocalCursor::UnlockTableData() {
  if (!FTableData) RaiseNilPointer(10261);
  FTableData->Unlock();
}

// Only disk tables have locks between sessions. For the other kinds the request counts as granted,
// and UnlockTable answers in the same way.
bool TVldLocalCursor::LockTable(TVldLockType LockType, int32_t Tries, int32_t Delay, bool Flag) {
  if (!FTableData) throw EVldException(err::LockHandleNil, "Pointer is nil");
  if (TVldDiskTableData* disk = DiskTable()) return disk->LockTable(SessionID(), LockType, Tries, Delay, Flag);
  return true;
}

bool TVldLocalCursor::UnlockTable(TVldLockType LockType, bool Flag) {
  if (!FTableData) throw EVldException(err::UnlockHandleNil, "Pointer is nil");
  if (TVldDiskTableData* disk = DiskTable()) return disk->UnlockTable(SessionID(), LockType, Flag);
  return true;
}

// Asks up to Tries times and gives up the table data's own lock during each pause: three tries
// make at most two pauses, and Tries of 0 returns false without asking. The caller must hold that
// lock and has it again on return, but what it read from the table before may have changed
// meanwhile.
bool TVldLocalCursor::LockTableWithPauses(TVldDiskTableData& Disk, TVldLockType LockType, int32_t Tries,
                                          int32_t Delay) {
  for (int32_t attempt = 0; attempt < Tries; ++attempt) {
    if (Disk.LockTable(SessionID(), LockType, 1, Delay, false)) return true;
    if (attempt + 1 == Tries) break;
    // Other cursors of the process may need the table to finish.
    Disk.Unlock();
    platform::Sleep(static_cast<uint32_t>(Delay));
    Disk.Lock();
  }
  return false;
}

// --- fields and indexes

void TVldLocalCursor::RenameField(const std::string& OldName, const std::string& NewName) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  FTableData->RenameField(OldName, NewName);
}

// Refreshed on every call, because another cursor may have changed the table's indexes. A pointer
// from an earlier call is no longer valid afterwards.
TVldIndexDefs* TVldLocalCursor::GetIndexDefs() {
  RefreshIndexAndConstraintDefs();
  return TVldCursor::GetIndexDefs();
}

void TVldLocalCursor::AddIndex(TVldIndexDef& IndexDef) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  if (IndexDefs && IndexDefs->GetIndexDefByName(IndexDef.Name))
    throw EVldException(err::AddIndexExists, "Cannot create index '%s'. Index already exists", {IndexDef.Name});
  FTableData->AddIndex(IndexDef, *this);
  RefreshIndexAndConstraintDefs();
}

void TVldLocalCursor::DeleteIndex(const std::string& IndexName) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldIndexDef* def = IndexDefs ? IndexDefs->GetIndexDefByName(IndexName) : nullptr;
  if (!def) throw EVldException(err::DeleteIndexNotFound, "Cannot delete index '%s'. Index not found", {IndexName});
  FTableData->DeleteIndex(def->ObjectID, this);
  RefreshIndexAndConstraintDefs();
}

void TVldLocalCursor::DeleteAllIndexes() {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  FTableData->DeleteAllIndexes(this);
  RefreshIndexAndConstraintDefs();
}

// Translates visible names into the table's own. If a projection shows the table field Name as
// Title, the table's indexes know only Name. A name that the table has itself is kept, even when a
// projection also uses it for another field, and a name found nowhere is passed on unchanged.
TVldStringList TVldLocalCursor::TableFieldNames(const TVldStringList& FieldNames) const {
  TVldStringList names = FieldNames;
  if (!FieldDefs || !TableFieldDefs) return names;
  for (std::string& name : names) {
    if (TableFieldDefs->GetDefNumberByName(name) != -1) continue;
    const TVldFieldDef* visible = FieldDefs->GetFieldDefByName(name);
    if (visible && visible->BaseFieldNo >= 0 && visible->BaseFieldNo < TableFieldDefs->GetCount())
      name = TableFieldDefs->GetFieldDef(visible->BaseFieldNo)->Name;
  }
  return names;
}

// For a projection of the table fields 4 and 2, visible field 0 gives 4 and visible field 1 gives
// 2. A negative BaseFieldNo means that there is no mapping, and the number is used as it is.
// VisibleFieldNo must be valid, as it is not tested here.
int32_t TVldLocalCursor::TableFieldNo(int32_t VisibleFieldNo) const {
  const TVldFieldDef* def = FieldDefs->GetFieldDef(VisibleFieldNo);
  return def->BaseFieldNo >= 0 ? def->BaseFieldNo : VisibleFieldNo;
}

std::string TVldLocalCursor::FindOrCreateIndex(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                               const TVldStringList& Cases, bool& IsCreated) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  std::string name = FTableData->FindOrCreateIndex(*this, TableFieldNames(FieldNames), Directions, Cases, IsCreated);
  RefreshIndexAndConstraintDefs();
  return name;
}

bool TVldLocalCursor::IndexExists(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                  const TVldStringList& Cases) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->IndexExists(*this, TableFieldNames(FieldNames), Directions, Cases);
}

// Copies one field of the current record into the current record of Dest by the first way that
// fits: the null flag, the plain bytes, the BLOB data or a conversion through a variant.
// FromTableDefs tells whether FieldNo counts the table's fields or the visible ones; DestFieldNo
// counts the visible fields of Dest.
void TVldLocalCursor::CopyFieldValue(int32_t FieldNo, bool FromTableDefs, int32_t DestFieldNo, TVldCursor& Dest) {
  const TVldFieldDefs* source = FromTableDefs ? TableFieldDefs.get() : FieldDefs.get();
  const int32_t sourceCount = source ? source->GetCount() : 0;
  if (FieldNo < 0 || FieldNo >= sourceCount)
    throw EVldException(10501, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {int64_t{FieldNo}, int64_t{sourceCount}});
  const int32_t destCount = Dest.FieldDefs ? Dest.FieldDefs->GetCount() : 0;
  if (DestFieldNo < 0 || DestFieldNo >= destCount)
    throw EVldException(10502, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {int64_t{DestFieldNo}, int64_t{destCount}});
  const int32_t sourceNo = FromTableDefs ? FieldNo : TableFieldNo(FieldNo);
  const TVldFieldDef& from = *TableFieldDefs->GetFieldDef(sourceNo);
  const TVldFieldDef& destVisible = *Dest.FieldDefs->GetFieldDef(DestFieldNo);
  const int32_t destNo = destVisible.BaseFieldNo >= 0 ? destVisible.BaseFieldNo : DestFieldNo;
  // A destination without table definitions keeps its records in the layout of its visible fields.
  const TVldFieldDef& to = Dest.TableFieldDefs ? *Dest.TableFieldDefs->GetFieldDef(destNo) : destVisible;
  void* sourceRecord = CurrentRecordBuffer;
  void* destRecord = Dest.CurrentRecordBuffer;
  if (!sourceRecord || !destRecord) RaiseNilPointer(err::LocalCursorNil);
  TVldRowWriter destRow(destRecord);
  if (TVldRowWriter::IsNull(sourceRecord, sourceNo)) {
    destRow.SetNull(destNo);
    return;
  }
  // Plain bytes are copied only between fields of the same type and size; a field of 20 bytes
  // going into one of 30 takes the variant below. BLOB fields are left out even when equal,
  // because their bytes in the record refer to a cache and not to the content.
  if (from.BaseType == to.BaseType && !IsBLOBFieldType(from.BaseType) && from.MemorySize == to.MemorySize) {
    destRow.CopyField(destNo, to.MemoryOffset, sourceRecord, sourceNo, from.MemoryOffset, from.MemorySize);
    return;
  }
  if (IsBLOBFieldType(from.BaseType)) {
    auto* destLocal = dynamic_cast<TVldLocalCursor*>(&Dest);
    if (!FTableData || !destLocal || !destLocal->FTableData) RaiseNilPointer(err::LocalCursorNil);
    TVldPartialTemporaryBLOBDescriptor descriptor;
    std::vector<uint8_t> data;
    FTableData->GetDirectBlobData(*this, sourceNo, sourceRecord, descriptor, data);
    destLocal->FTableData->SetDirectBlobData(Dest, destNo, destRecord, descriptor, data);
    FTableData->FreeDirectBlobData(*this, sourceNo, sourceRecord, data);
    return;
  }
  TVldVariant value;
  GetFieldValue(value, sourceNo, true);
  Dest.SetFieldValue(value, destNo, true);
}

// --- records

void TVldLocalCursor::InternalInitRecord(void* RecordBuffer, bool ApplyDefaults) {
  if (!RecordBuffer || !TableFieldDefs) RaiseNilPointer(err::LocalCursorNil);
  const int32_t count = TableFieldDefs->GetCount();
  const int32_t flagBytes = (count + 7) / 8;
  const int32_t size = TableFieldDefs->GetMemoryRecordBufferSize();
  auto* bytes = static_cast<uint8_t*>(RecordBuffer);
  // Every field starts as null. The flags take one bit per field, rounded up to whole bytes: 10
  // fields give (10 + 7) / 8 = 2 bytes of 255. Everything behind them is set to zero.
  std::memset(bytes, 255, static_cast<size_t>(flagBytes));
  if (size > flagBytes) std::memset(bytes + flagBytes, 0, static_cast<size_t>(size - flagBytes));
  // A temporary table's record, and one asked for without defaults, stays null in every field.
  if (IsTemporary() || !ApplyDefaults || !FTableData || !FTableData->GetFieldManager() || !Session) return;
  FTableData->GetFieldManager()->ApplyDefaultValuesToRecordBuffer(*Session, RecordBuffer);
}

// Tells whether InternalInitRecord produces the same bytes each time, so that one prepared record
// could stand for the others. A default held as an expression may give another value for each
// record, so such a field makes the answer false, unless its default is null or it is a BLOB
// field. Without field definitions there is no layout yet, and the answer is false too.
bool TVldLocalCursor::InitRecordIsFixed() const {
  if (!TableFieldDefs) return false;
  if (IsTemporary() || !FTableData || !FTableData->GetFieldManager()) return true;
  const TVldFieldDefs& defs = FTableData->GetFieldManager()->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TVldFieldDef& def = *defs.GetFieldDef(i);
    if (def.DefaultValueExpression && !def.DefaultValue.GetIsNull() && !IsBLOBFieldType(def.BaseType)) return false;
  }
  return true;
}

// The BLOB caches that the buffer refers to are given back before the buffer itself. That takes
// the table data, so buffers are to be freed while the table is still open.
void TVldLocalCursor::FreeRecordBuffer(void*& RecordBuffer) {
  if (RecordBuffer && FTableData) FTableData->ClearBlobsCacheInRecordBuffer(RecordBuffer);
  TVldCursor::FreeRecordBuffer(RecordBuffer);
}

int64_t TVldLocalCursor::GetRecordCount() {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->GetRecordCount(*this);
}

TVldGetRecordResult TVldLocalCursor::GetRecordBuffer(TVldGetRecordMode Mode) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  // An in-memory or temporary table's read takes the table's lock itself:
  // a step of an input scan or of a result takes it once.
  RememberTableKind();
  if (FKindMemory || FKindTemporary) return FTableData->GetRecordBuffer(*this, Mode);
  TVldTableGuard lock(*FTableData);
  return FTableData->GetRecordBuffer(*this, Mode);
}

TVldGetRecordResult TVldLocalCursor::ReadRecordByUniqueKey(int32_t IndexID, const void* Key, void* Buffer,
                                                           bool KeyDecidesSQLFilter) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->ReadRecordByUniqueKey(*this, IndexID, Key, Buffer, KeyDecidesSQLFilter);
}

TVldGetRecordResult TVldLocalCursor::ReadEveryRecord(void* Buffer,
                                                     const std::function<bool(const TVldPageItemID&)>& Visit) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->ReadEveryRecord(*this, Buffer, Visit);
}

TVldGetRecordResult TVldLocalCursor::ReadFilteredRecords(const std::function<void(const void*, int32_t)>& Visit) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->ReadFilteredRecords(*this, Visit);
}

size_t TVldLocalCursor::ReadViewAhead(TVldPageItemID* IDs, void* const* Buffers, size_t Max) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->ReadViewAhead(*this, IDs, Buffers, Max);
}

// Only in-memory and temporary tables read by a list of IDs. For a disk table 0 means that no
// buffer was filled, not that the records are gone.
size_t TVldLocalCursor::ReadRecordsAt(const TVldPageItemID* RecordIDs, size_t Count, void* const* Buffers) {
  if (!FTableData || !IsMemoryOrTemporary()) return 0;
  return FTableData->ReadRecordsAt(*this, RecordIDs, Count, Buffers);
}

// Without a table the answer is -1, which cannot be mistaken for the 0 of an empty view.
int64_t TVldLocalCursor::KnownViewCount() { return FTableData ? FTableData->KnownViewCount(*this) : -1; }

TVldStoreWalk TVldLocalCursor::StoreWalkState() {
  return FTableData ? FTableData->StoreWalkState(*this) : TVldStoreWalk::None;
}

bool TVldLocalCursor::ResumeStoreWalk(int32_t Changes) {
  return FTableData && FTableData->ResumeStoreWalk(*this, Changes);
}

void TVldLocalCursor::GetRecordsStamp(int32_t& Changes, int64_t& Records) const {
  const TVldTableData::TRecordsStamp stamp = FTableData ? FTableData->GetRecordsStamp() : TVldTableData::TRecordsStamp{};
  Changes = stamp.Changes;
  Records = stamp.Records;
}

void TVldLocalCursor::SetRecNo(int64_t RecNo) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  FTableData->SetRecNo(*this, RecNo);
}

int64_t TVldLocalCursor::GetRecNo() {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->GetRecNo(*this);
}

// Only the flags move; the first record is read by the next GetRecordBuffer with grmNext, as in
// ReadWholeTable. With both flags off the cursor stands on CurrentRecordID.
void TVldLocalCursor::InternalFirst() {
  BeforeFirst = true;
  AfterLast = false;
}

void TVldLocalCursor::InternalLast() {
  BeforeFirst = false;
  AfterLast = true;
}

// Reads the stored record into a scratch buffer and compares it with Expected, so the caller's
// buffer is not overwritten. The result tells whether the record is still there, and Equal is
// false whenever it is not. Afterwards the buffer and the saved position are back, except that
// CurrentRecordID is RecordID; after an exception even that is as before.
bool TVldLocalCursor::ReadStoredRecord(const TVldPageItemID& RecordID, const void* Expected, bool& Equal) {
  TVldScratchRecord scratch(*this);
  void* own = CurrentRecordBuffer;
  TVldSavedPosition saved(*this);
  CurrentRecordBuffer = scratch.Get();
  CurrentRecordID = RecordID;
  BeforeFirst = false;
  AfterLast = false;
  TVldGetRecordResult read = grrError;
  try {
    read = FTableData->GetRecordBuffer(*this, grmCurrent);
  } catch (...) {
    FTableData->ClearBlobsCacheInRecordBuffer(scratch.Get());
    CurrentRecordBuffer = own;
    saved.Restore();
    throw;
  }
  // The ID is compared as well, so that a read which ended on another record does not pass for
  // this one.
  const bool found = read == grrOK && CurrentRecordID == RecordID;
  Equal = found && FTableData->GetFieldManager()->CompareRecordBuffers(scratch.Get(), Expected);
  FTableData->ClearBlobsCacheInRecordBuffer(scratch.Get());
  CurrentRecordBuffer = own;
  saved.Restore();
  CurrentRecordID = RecordID;
  return found;
}

// Stands in for ReadStoredRecord with the record that InternalEditStored kept. False means only
// that the kept record cannot be used and the stored one has to be read. It counts for the same ID
// and an unmoved change counter: kept at counter 57, it is refused at 58, whichever record of the
// table was changed.
bool TVldLocalCursor::KeptStoredRecord(const TVldPageItemID& RecordID, const void* Expected, bool& Equal) {
  TVldDiskTableData* disk = DiskTable();
  if (!FKeptValid || !disk || !(FKeptRecordID == RecordID)) return false;
  // With several users the file may have moved on without this process, so the latest state is
  // loaded before the counters are compared.
  if (MultiUser()) disk->LoadMostUpdated(SessionID());
  if (disk->GetDiskRecordManager()->GetChangeCounter() != FKeptChangeCounter) return false;
  if (FKeptOldImage) {
    // The bytes are the caller's copy of the read, unless it hands another
    // buffer: then the record is read again.
    if (Expected != FKeptOldImage) return false;
    Equal = true;
    return true;
  }
  Equal = FTableData->GetFieldManager()->CompareRecordBuffers(FKeptRecord.data(), Expected);
  return true;
}

// Notes the change counter for rows that Scan has read, so that InternalEditStored can take a
// scanned row's bytes and save a second read. Both cursors must share the table data and the
// record size, and the table must have no BLOB fields, whose bytes refer to the cache of the
// buffer they were read into. Otherwise FScanValid stays false and edits read their record as
// usual.
void TVldLocalCursor::BeginScannedRows(const TVldLocalCursor& Scan) {
  FScanValid = false;
  if (!FTableData) return;
  TVldTableGuard lock(*FTableData);
  TVldDiskTableData* disk = DiskTable();
  if (!disk || disk->HasBlobFields() || Scan.FTableData != FTableData || Scan.RecordDataSize != RecordDataSize)
    return;
  FScanCounter = disk->GetDiskRecordManager()->GetChangeCounter();
  FScanValid = true;
}

// Keeps the table data locked over many rows of one statement, until EndHeldRows, so that each
// post need not take the lock. It does nothing with several users, where LockTableWithPauses has
// to be able to let go of the lock while it waits. ChangedFields holds the visible numbers of the
// fields that the statement writes; they are turned into table numbers once, here.
void TVldLocalCursor::BeginHeldRows(const std::vector<int32_t>* ChangedFields) {
  if (FHeldTableData || !FTableData || MultiUser()) return;
  FTableData->Lock();
  FHeldTableData = FTableData;
  const TVldDiskTableData* disk = DiskTable();
  FHeldWithoutBlobs = disk && !disk->HasBlobFields();
  FHeldNewRowChecks = nullptr;
  FHeldFields.clear();
  FHeldAnswer = {};
  FHeldFieldsKnown = ChangedFields && FieldDefs && TableFieldDefs;
  for (size_t i = 0; FHeldFieldsKnown && i < ChangedFields->size(); ++i) {
    const int32_t visible = (*ChangedFields)[i];
    const int32_t field =
        visible >= 0 && visible < FieldDefs->GetCount() ? FieldDefs->GetFieldDef(visible)->BaseFieldNo : -1;
    // One field that cannot be mapped makes the whole list useless: HeldRowsAnswer then gives
    // null, and every post checks in full.
    if (field < 0 || field >= TableFieldDefs->GetCount()) FHeldFieldsKnown = false;
    else FHeldFields.push_back(field);
  }
}

// Gives the constraints in a form that can be tested quickly for each new row, or null when one of
// them needs the full check. The form is reused while the same lists, stamps and counts are found.
// The finding that it is not possible is remembered too, so it is not worked out again for every
// row.
inline const TVldLocalCursor::TNewRowChecks* TVldLocalCursor::NewRowChecks(
    const TVldBaseConstraintManager& Constraints) {
  const TVldBaseFieldManager* fields = FTableData->GetFieldManager();
  if (!fields) return nullptr;
  const TVldConstraintDefs& constraintDefs = Constraints.GetConstraintDefs();
  const TVldFieldDefs& fieldDefs = fields->GetFieldDefs();
  const TNewRowChecks& checks = FNewRowChecks;
  // A constraint added to the list moves its count, not its stamp.
  if (checks.ConstraintDefs == &constraintDefs && checks.FieldDefs == &fieldDefs &&
      checks.ConstraintStamp == constraintDefs.GetChangeStamp() && checks.FieldStamp == fieldDefs.GetChangeStamp() &&
      checks.ConstraintCount == constraintDefs.GetCount()) [[likely]]
    return checks.Plain ? &checks : nullptr;
  return WorkOutNewRowChecks(constraintDefs, fieldDefs);
}

// NotAllNull lists groups of field numbers, each closed by -1, in which at least one field must
// have a value; UniqueByIndex lists the TargetID of each key or unique constraint. A primary key
// over fields 0 and 1 and a not-null constraint on field 3 give 0, 1, -1, 3, -1.
const TVldLocalCursor::TNewRowChecks* TVldLocalCursor::WorkOutNewRowChecks(const TVldConstraintDefs& constraintDefs,
                                                                           const TVldFieldDefs& fieldDefs) {
  TNewRowChecks& checks = FNewRowChecks;
  checks = TNewRowChecks{};
  checks.Plain = true;
  for (int32_t i = 0; checks.Plain && i < constraintDefs.GetCount(); ++i) {
    const TVldConstraintDef& def = *constraintDefs.GetConstraintDef(i);
    const auto fieldNo = [&](int32_t ObjectID) {
      const int32_t number = fieldDefs.GetDefNumberByObjectId(ObjectID);
      // A field not found gives a negative number, which would read as the end of a group.
      // Clearing Plain gets both lists thrown away below.
      if (number < 0) checks.Plain = false;
      return number;
    };
    switch (def.ConstraintType) {
      case ctPK:
        for (const TVldConstraintColumn& column : static_cast<const TVldConstraintDefUnique&>(def).Columns)
          checks.NotAllNull.push_back(fieldNo(column.ColumnID));
        checks.NotAllNull.push_back(-1);
        checks.UniqueByIndex.push_back(def.TargetID);
        break;
      case ctUnique: checks.UniqueByIndex.push_back(def.TargetID); break;
      case ctNotNull:
        checks.NotAllNull.push_back(fieldNo(def.TargetID));
        checks.NotAllNull.push_back(-1);
        break;
      // Any other kind, such as a check constraint, cannot be put as a null test or a unique
      // index.
      default: checks.Plain = false; break;
    }
  }
  if (!checks.Plain) {
    checks.NotAllNull.clear();
    checks.UniqueByIndex.clear();
  }
  checks.ConstraintDefs = &constraintDefs;
  checks.FieldDefs = &fieldDefs;
  checks.ConstraintStamp = constraintDefs.GetChangeStamp();
  checks.FieldStamp = fieldDefs.GetChangeStamp();
  checks.ConstraintCount = constraintDefs.GetCount();
  return checks.Plain ? &checks : nullptr;
}

// Tells for the held rows whether the fields that the statement writes touch an index column or a
// constrained field. Null means that nothing is known, and the post then does all its checks.
const TVldLocalCursor::THeldRowsAnswer* TVldLocalCursor::HeldRowsAnswer() {
  if (!FHeldFieldsKnown || !HoldsTableData()) return nullptr;
  const TVldBaseIndexManager* indexes = FTableData->GetIndexManager();
  const TVldBaseConstraintManager* constraints = FTableData->GetConstraintManager();
  const TVldBaseFieldManager* fields = FTableData->GetFieldManager();
  if (!indexes || !constraints || !fields) return nullptr;
  const TVldIndexDefs& indexDefs = indexes->GetIndexDefs();
  const TVldConstraintDefs& constraintDefs = constraints->GetConstraintDefs();
  const TVldFieldDefs& fieldDefs = fields->GetFieldDefs();
  // An index made during the statement (a value's subquery may ask for a
  // temporary one) moves a stamp or a count: the answer is worked out again.
  const THeldRowsAnswer& answer = FHeldAnswer;
  if (answer.IndexDefs == &indexDefs && answer.ConstraintDefs == &constraintDefs &&
      answer.IndexStamp == indexDefs.GetChangeStamp() && answer.ConstraintStamp == constraintDefs.GetChangeStamp() &&
      answer.FieldStamp == fieldDefs.GetChangeStamp() && answer.IndexCount == indexDefs.GetCount() &&
      answer.ConstraintCount == constraintDefs.GetCount())
    return &answer;
  return &WorkOutHeldRowsAnswer(indexDefs, constraintDefs, fieldDefs);
}

// KeysKept says that no index column is among the written fields, ConstraintsKept that no
// constrained field is. With an index on field 0 and a not-null constraint on field 2, a statement
// that writes only field 2 gets KeysKept true and ConstraintsKept false. Both are settled once for
// all held rows, since the fields written are the same for each.
const TVldLocalCursor::THeldRowsAnswer& TVldLocalCursor::WorkOutHeldRowsAnswer(const TVldIndexDefs& indexDefs,
                                                                               const TVldConstraintDefs& constraintDefs,
                                                                               const TVldFieldDefs& fieldDefs) {
  THeldRowsAnswer& answer = FHeldAnswer;
  // A field that is not found is not vouched for: the full check reports it.
  const auto changes = [&](int32_t FieldNo) {
    return FieldNo < 0 || std::find(FHeldFields.begin(), FHeldFields.end(), FieldNo) != FHeldFields.end();
  };
  bool keysKept = true;
  for (int32_t i = 0; keysKept && i < indexDefs.GetCount(); ++i)
    for (const auto& column : indexDefs.GetIndexDef(i)->Columns)
      if (!column || changes(fieldDefs.GetDefNumberByName(column->FieldName))) {
        keysKept = false;
        break;
      }
  bool constraintsKept = true;
  for (int32_t i = 0; constraintsKept && i < constraintDefs.GetCount(); ++i) {
    const TVldConstraintDef& def = *constraintDefs.GetConstraintDef(i);
    switch (def.ConstraintType) {
      case ctPK:
      case ctUnique:
        for (const TVldConstraintColumn& column : static_cast<const TVldConstraintDefUnique&>(def).Columns)
          if (changes(fieldDefs.GetDefNumberByObjectId(column.ColumnID))) constraintsKept = false;
        break;
      case ctNotNull:
      case ctCheck:
        // If the TargetID of a check names no field, the number found is negative, and the
        // constraint counts as touched.
        if (changes(fieldDefs.GetDefNumberByObjectId(def.TargetID))) constraintsKept = false;
        break;
      default:
        constraintsKept = false;
    }
  }
  answer = {&indexDefs,
            &constraintDefs,
            indexDefs.GetChangeStamp(),
            constraintDefs.GetChangeStamp(),
            fieldDefs.GetChangeStamp(),
            indexDefs.GetCount(),
            constraintDefs.GetCount(),
            keysKept,
            constraintsKept};
  return answer;
}

// Unlocks the table data that BeginHeldRows locked, even if the cursor has another table by now.
// Without a hold it does nothing, so it can be called on any way out of a statement. The hold is
// forgotten before the unlock, so HoldsTableData is not left claiming a lock that is gone.
void TVldLocalCursor::EndHeldRows() noexcept {
  if (!FHeldTableData) return;
  TVldTableData* held = FHeldTableData;
  FHeldTableData = nullptr;
  FHeldWithoutBlobs = false;
  FHeldNewRowChecks = nullptr;
  FHeldFieldsKnown = false;
  FHeldAnswer = {};
  held->Unlock();
}

// Carries the scanned rows over the statement's own change, and has to follow each post, or the
// next InternalEditStored sees a moved counter and reads its record. If the post verified its
// record at counter 57 and the counter is now 58, the rest of the scan still holds and 58 becomes
// the new mark. At 59 something else has changed the table too, and the scan is given up.
void TVldLocalCursor::ScannedRowPosted() {
  if (!FScanValid) return;
  TVldTableGuard lock(*FTableData, HoldsTableData());
  const int32_t counter = DiskTable()->GetDiskRecordManager()->GetChangeCounter();
  // Exactly the one change of the row just posted since the post's check.
  FScanValid = FScanPostBase >= 0 && counter == FScanPostBase + 1;
  FScanCounter = counter;
  FScanPostBase = -1;
}

// Begins the edit of a record known by its ID: locks it, reads it into CurrentRecordBuffer and
// keeps what was read for the post. Scanned may give the bytes from a scan, and OldImage a buffer
// of the caller's that serves as the kept copy. After success the locks stay until the post or the
// cancel; after a failure they are given back here. Result is -9 for a temporary table, -13
// without the table lock, -12 without the record lock and -6 when the record is gone.
void TVldLocalCursor::InternalEditStored(const TVldPageItemID& RecordID, const void* Scanned,
                                         const void* OldImage) {
  Result = 0;
  ErrorText.clear();
  FKeptValid = false;
  FKeptOldImage = nullptr;
  if (!FTableData || !CurrentRecordBuffer) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData, HoldsTableData());
  if (IsTemporary()) {
    Result = -9;
    return;
  }
  TVldDiskTableData* disk = DiskTable();
  const bool multi = disk && MultiUser();
  const TVldLockType tableLock = InTransaction() ? ltXIRW : ltSIRW;
  if (multi) {
    if (!disk->LockTable(SessionID(), tableLock, EditLockTries, EditLockDelay, false)) {
      Result = -13;
      return;
    }
    if (!disk->LockRecord(SessionID(), RecordID, RecordLockTries, RecordLockDelay)) {
      // The edit does not begin, so no post or cancel will follow that could give the table lock
      // back.
      disk->UnlockTable(SessionID(), tableLock, false);
      Result = -12;
      return;
    }
    FLockedRecordID = RecordID;
  }
  const auto unlock = [&] {
    if (!multi) return;
    disk->UnlockRecord(SessionID(), RecordID);
    disk->UnlockTable(SessionID(), tableLock, false);
  };
  CurrentRecordID = RecordID;
  BeforeFirst = false;
  AfterLast = false;
  bool found = false;
  try {
    bool fromScan = false;
    if (FScanValid && Scanned) {
      if (multi) disk->LoadMostUpdated(SessionID());
      fromScan = disk->GetDiskRecordManager()->GetChangeCounter() == FScanCounter;
      // Once the counter has moved, the other scanned rows are out of date as well, and later
      // edits read their records without asking again.
      FScanValid = fromScan;
    } else {
      FScanValid = false;
    }
    if (fromScan) {
      // BeginScannedRows made sure that both cursors have the same RecordDataSize. The record ID
      // and flag behind the data are not copied.
      std::memcpy(CurrentRecordBuffer, Scanned, static_cast<size_t>(RecordDataSize));
      found = true;
    } else if (disk && !IsViewRestricted()) {
      // Every record is in an unrestricted view: the record is read by its
      // id alone, under the locks taken above, as fresh as a shared read's.
      if (multi) disk->LoadMostUpdated(SessionID());
      found = FTableData->ReadRecord(SessionID(), RecordID, CurrentRecordBuffer) == grrOK;
    } else {
      found = FTableData->GetRecordBuffer(*this, grmCurrent) == grrOK && CurrentRecordID == RecordID;
    }
  } catch (...) {
    FScanValid = false;
    CurrentRecordID = RecordID;
    unlock();
    throw;
  }
  CurrentRecordID = RecordID;
  if (!found) {
    Result = -6;
    unlock();
    return;
  }
  // A BLOB field's bytes in the buffer name its cache, not what is stored:
  // such a record is read again at the post.
  if (disk && (HoldsTableData() ? FHeldWithoutBlobs : !disk->HasBlobFields())) {
    // The caller's buffer is only pointed to: it must stay alive and unchanged until the post,
    // where KeptStoredRecord takes the same address as proof of equality without comparing bytes.
    if (OldImage)
      FKeptOldImage = OldImage;
    else
      FKeptRecord.assign(static_cast<const uint8_t*>(CurrentRecordBuffer),
                         static_cast<const uint8_t*>(CurrentRecordBuffer) + RecordDataSize);
    FKeptRecordID = RecordID;
    FKeptChangeCounter = disk->GetDiskRecordManager()->GetChangeCounter();
    FKeptValid = true;
  }
}

// Begins the edit of the current record. Only a disk table with several users has anything to do:
// the table lock, the record lock, and a comparison of the stored record with the buffer, so that
// the edit does not start from an outdated copy. Result is -6 when the record is gone and -4 when
// its content differs. With a single user the comparison waits for InternalPost.
void TVldLocalCursor::InternalEdit() {
  Result = 0;
  ErrorText.clear();
  // A record kept by an earlier InternalEditStored belongs to that edit only.
  FKeptValid = false;
  FKeptOldImage = nullptr;
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  if (IsTemporary()) {
    Result = -9;
    return;
  }
  TVldDiskTableData* disk = DiskTable();
  if (!disk || !MultiUser()) return;
  const TVldLockType tableLock = InTransaction() ? ltXIRW : ltSIRW;
  if (!disk->LockTable(SessionID(), tableLock, EditLockTries, EditLockDelay, false)) {
    Result = -13;
    return;
  }
  const TVldPageItemID record = CurrentRecordID;
  if (!disk->LockRecord(SessionID(), record, RecordLockTries, RecordLockDelay)) {
    disk->UnlockTable(SessionID(), tableLock, false);
    Result = -12;
    return;
  }
  FLockedRecordID = record;
  bool equal = false;
  try {
    if (!ReadStoredRecord(record, CurrentRecordBuffer, equal))
      Result = -6;
    else if (!equal)
      Result = -4;
  } catch (...) {
    disk->UnlockRecord(SessionID(), record);
    disk->UnlockTable(SessionID(), tableLock, false);
    throw;
  }
  if (Result != 0) {
    disk->UnlockRecord(SessionID(), record);
    disk->UnlockTable(SessionID(), tableLock, false);
  }
}

void TVldLocalCursor::InternalCancel(bool Inserting) {
  Result = 0;
  ErrorText.clear();
  FKeptValid = false;
  FKeptOldImage = nullptr;
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  // Closing the write streams puts modified content into the record buffer, so the buffer's BLOB
  // fields are cleared after this and not before.
  ClearBLOBStreams(true);
  TVldDiskTableData* disk = DiskTable();
  if (disk && CurrentRecordBuffer) disk->ClearModifiedBLOBFieldsInRecordBuffer(CurrentRecordBuffer);
  if (Inserting && CurrentRecordBuffer) FTableData->ClearBLOBFieldsInRecordBuffer(CurrentRecordBuffer);
  // An insert takes no locks when it begins, so only an edit has some to give back: the record's,
  // and outside a transaction the table's.
  if (MultiUser() && !Inserting && disk) {
    disk->UnlockRecord(SessionID(), FLockedRecordID);
    if (!InTransaction()) disk->UnlockTable(SessionID(), ltSIRW, false);
  }
}

// A short way to insert one row into a disk table with a single user. It needs a row without
// counters or open BLOB streams, constraints that NewRowChecks can express, and at least one
// unique index among them. False means that nothing was stored and no reason is reported;
// InternalPost then has to take the row and name the cause. Result is set only on success.
bool TVldLocalCursor::PostNewKeyedRow() {
  if (!FTableData || !CurrentRecordBuffer || !NoAutoincFields || IsTemporaryTable) return false;
  RememberTableKind();
  TVldDiskTableData* disk = FKindDisk;
  if (!disk || FKindTemporary || MultiUser() || (FBLOBStreams && !FBLOBStreams->empty())) return false;
  const bool held = HoldsTableData();
  TVldTableGuard lock(*FTableData, held);
  // The held rows' definitions stay as they are: their checks are looked
  // up once, not confirmed again for every row.
  const TNewRowChecks* checks = held ? FHeldNewRowChecks : nullptr;
  if (!checks) {
    TVldBaseConstraintManager* constraints = FTableData->GetConstraintManager();
    checks = constraints ? NewRowChecks(*constraints) : nullptr;
    if (held) FHeldNewRowChecks = checks;
  }
  if (!checks || checks->UniqueByIndex.empty()) return false;
  bool allNull = true;
  // Goes through the groups of NotAllNull. For 0, 1, -1, 3, -1 with only field 1 filled, the first
  // -1 finds allNull false and starts the next group; the second finds it still true for field 3,
  // and the row is refused.
  for (const int32_t fieldNo : checks->NotAllNull) {
    if (fieldNo >= 0) {
      allNull = allNull && CheckNullFlag(fieldNo, CurrentRecordBuffer);
    } else {
      if (allNull) return false;
      allNull = true;
    }
  }
  const int32_t session = SessionID();
  try {
    disk->RefreshMostUpdated(session);
    if (disk->InsertRecordCheckingUniqueness(*this, checks->UniqueByIndex, true) !=
        TVldDiskTableData::TInsertOutcome::Inserted)
      return false;
  } catch (const std::exception&) {
    // Nothing of the row stayed: the general way meets the failure again.
    return false;
  }
  Result = 0;
  ErrorText.clear();
  // The insert leaves the new row's ID in CurrentRecordID. It is copied into the buffer, where a
  // later post or delete looks for it.
  SetBookmark(CurrentRecordBuffer, CurrentRecordID, abfInserted);
  return true;
}

// Stores the current buffer as a new row or over the edited record. The order is table lock,
// counters, constraints, BLOB streams and then the insert or update. Result is -13 without the
// table lock, -8 with ErrorText for a refused counter or constraint, -1 for a failed insert, -6
// when the edited record is gone, -4 when it was changed meanwhile and -2 for a failed update.
void TVldLocalCursor::InternalPost(bool Inserting) {
  Result = 0;
  ErrorText.clear();
  if (!FTableData || !CurrentRecordBuffer) RaiseNilPointer(err::LocalCursorNil);
  // A new row of a temporary table without counters or open BLOB streams
  // has nothing to check, number or write back: its insert takes the
  // table's lock itself.
  RememberTableKind();
  if (Inserting && NoAutoincFields && FKindTemporary && (!FBLOBStreams || FBLOBStreams->empty())) {
    Result = FTableData->InsertRecord(*this) ? 0 : -1;
    if (Result == 0) SetBookmark(CurrentRecordBuffer, CurrentRecordID, abfInserted);
    return;
  }
  TVldTableGuard lock(*FTableData, HoldsTableData());
  TVldDiskTableData* disk = FKindDisk;
  const bool temporary = IsTemporaryTable || FKindTemporary;
  const bool multi = MultiUser();
  const bool inTransaction = InTransaction();
  const TVldLockType writeLock = inTransaction ? ltXIRW : ltRW;
  // The pauses let other cursors at the table data, so nothing read from it before this point may
  // be relied on after it.
  if (multi && disk && !LockTableWithPauses(*disk, writeLock, PostLockTries, PostLockDelay)) {
    Result = -13;
    return;
  }
  const auto unlock = [&] {
    // After a refusal by a constraint the edit goes on, so its locks stay for the next post or the
    // cancel. Only the write lock taken by this post is given back then.
    if (!Inserting && Result != -8) {
      disk->UnlockRecord(SessionID(), FLockedRecordID);
      // Inside a transaction the edit took the exclusive-intent lock, kept until the commit.
      if (!inTransaction) disk->UnlockTable(SessionID(), ltSIRW, false);
    }
    if (!inTransaction) disk->UnlockTable(SessionID(), ltRW, false);
  };
  // Only a shared file's locks are given back; a post of any other table
  // (every row of a result) sets up no clean-up of its own.
  std::optional<TFinally<decltype(unlock)>> release;
  if (multi && disk) release.emplace(unlock);
  // A new row of a disk table without open BLOB streams leaves its
  // duplicate checks to the index inserts, which search for the key anyway.
  // Any refusal there, and any failure of the other checks, runs the whole
  // check again before anything is kept, so that the error reported is the
  // first in the constraints' order, as from a check made beforehand.
  bool uniqueByIndex = false;
  const std::vector<int32_t>* uniqueIndexes = &FUniqueByIndex;
  const auto refusedByCheck = [&] {
    try {
      FTableData->GetConstraintManager()->CheckConstraints(SessionID(), CurrentRecordBuffer, OldRecordBuffer,
                                                           Inserting, GetBookmark(CurrentRecordBuffer), true);
    } catch (const std::exception& e) {
      Result = -8;
      ErrorText = e.what();
      return true;
    }
    return false;
  };
  try {
    if (Inserting) {
      if (disk) disk->RefreshMostUpdated(SessionID());
      // The counters are filled in before the constraints are checked; a key field numbered by a
      // counter would otherwise still be null there.
      if (!NoAutoincFields) FTableData->GetFieldManager()->ApplyAutoincsToRecordBuffer(*Session, CurrentRecordBuffer);
    }
  } catch (const std::exception& e) {
    Result = -8;
    ErrorText = e.what();
    return;
  }
  const bool streams = FBLOBStreams && !FBLOBStreams->empty();
  // What the held rows' statement knows of every edit of theirs.
  const THeldRowsAnswer* heldAnswer = Inserting ? nullptr : HeldRowsAnswer();
  if (!temporary) {
    if (Inserting && disk && !streams) {
      TVldBaseConstraintManager* constraints = FTableData->GetConstraintManager();
      const TNewRowChecks* checks = constraints ? NewRowChecks(*constraints) : nullptr;
      if (checks) {
        // A null where the keys refuse one leaves the row to the full
        // check, which names the constraint.
        bool allNull = true, refused = false;
        for (const int32_t fieldNo : checks->NotAllNull) {
          if (fieldNo < 0) {
            refused = refused || allNull;
            allNull = true;
          } else {
            allNull = allNull && CheckNullFlag(fieldNo, CurrentRecordBuffer);
          }
        }
        uniqueByIndex = !refused && !checks->UniqueByIndex.empty();
        uniqueIndexes = &checks->UniqueByIndex;
      } else {
        try {
          // Constraints that NewRowChecks cannot express are checked now, except for uniqueness,
          // which is left to the indexes named in FUniqueByIndex.
          uniqueByIndex = constraints && constraints->CheckConstraints(SessionID(), CurrentRecordBuffer,
                                                                       OldRecordBuffer, true,
                                                                       GetBookmark(CurrentRecordBuffer), false,
                                                                       &FUniqueByIndex);
        } catch (const std::exception&) {
          uniqueByIndex = false;
        }
        uniqueByIndex = uniqueByIndex && !FUniqueByIndex.empty();
      }
    }
    // An edit of the held rows that changes no constrained field has
    // nothing to check: every row passed the constraints when written.
    const bool unconstrained = heldAnswer && heldAnswer->ConstraintsKept;
    if (!uniqueByIndex && !unconstrained && refusedByCheck()) return;
  }
  // The write streams are closed only now, because a row refused above is still being edited and
  // keeps them. Closing puts their content into the record buffer, so it has to come before the
  // insert or update.
  if (streams) ClearBLOBStreams(true);
  if (Inserting) {
    if (uniqueByIndex) {
      TVldDiskTableData::TInsertOutcome outcome;
      try {
        outcome = disk->InsertRecordCheckingUniqueness(*this, *uniqueIndexes, true);
      } catch (...) {
        // The insert left nothing behind: a check made first would have
        // refused the row with its own error.
        if (refusedByCheck()) return;
        throw;
      }
      if (outcome == TVldDiskTableData::TInsertOutcome::Duplicate) {
        if (refusedByCheck()) return;
        // An index reported a duplicate but the full check found no fault with the row, so it is
        // inserted in the plain way.
        outcome = FTableData->InsertRecord(*this) ? TVldDiskTableData::TInsertOutcome::Inserted
                                                  : TVldDiskTableData::TInsertOutcome::NotAdded;
      }
      Result = outcome == TVldDiskTableData::TInsertOutcome::Inserted ? 0 : -1;
    } else {
      Result = FTableData->InsertRecord(*this) ? 0 : -1;
    }
    if (Result == 0) SetBookmark(CurrentRecordBuffer, CurrentRecordID, abfInserted);
    return;
  }
  if (!OldRecordBuffer) RaiseNilPointer(err::LocalCursorNil);
  const TVldPageItemID record = GetBookmark(CurrentRecordBuffer);
  bool equal = false;
  const bool kept = KeptStoredRecord(record, OldRecordBuffer, equal);
  // ScannedRowPosted compares with the counter at which this record was verified. A post that has
  // to read its record again ends the use of the scan.
  if (kept) FScanPostBase = FKeptChangeCounter;
  else FScanValid = false;
  FKeptValid = false;
  FKeptOldImage = nullptr;
  if (!kept && !ReadStoredRecord(record, OldRecordBuffer, equal)) {
    Result = -6;
    return;
  }
  // OldRecordBuffer holds the record as the edit found it. If the stored one differs, somebody
  // changed it since, and an update would silently overwrite that change.
  if (!equal) {
    Result = -4;
    return;
  }
  CurrentRecordID = record;
  // The record was found just now, under this post's locks: the table data
  // need not look for it again.
  const bool held = HoldsTableData();
  // Three facts that the update may build on: the table data is held, it has no BLOB fields, and
  // no index column is written. Outside held rows all three are false.
  const TVldFoundUpdate how{held, held && FHeldWithoutBlobs, heldAnswer && heldAnswer->KeysKept};
  Result = (disk ? disk->UpdateFoundRecord(*this, how) : FTableData->UpdateRecord(*this)) ? 0 : -2;
}

// Deletes the current record, provided that the stored one still equals the buffer. Result is -13
// without the table lock, -12 without the record lock, -10 for a temporary table, -7 when the
// record is gone, -5 when it was changed meanwhile and -3 when the delete itself fails.
void TVldLocalCursor::InternalDelete() {
  Result = 0;
  ErrorText.clear();
  if (!FTableData || !CurrentRecordBuffer) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  TVldDiskTableData* disk = DiskTable();
  const bool multi = MultiUser() && disk;
  const bool inTransaction = InTransaction();
  const TVldLockType writeLock = inTransaction ? ltXIRW : ltRW;
  // Kept apart, because CurrentRecordID is set anew further down and the release must unlock the
  // record that was locked.
  const TVldPageItemID locked = CurrentRecordID;
  if (multi) {
    if (!LockTableWithPauses(*disk, writeLock, DeleteLockTries, DeleteLockDelay)) {
      Result = -13;
      return;
    }
    if (!disk->LockRecord(SessionID(), locked, RecordLockTries, RecordLockDelay)) {
      disk->UnlockTable(SessionID(), writeLock, false);
      Result = -12;
      return;
    }
  }
  TFinally release([&] {
    if (!multi) return;
    disk->UnlockRecord(SessionID(), locked);
    if (!inTransaction) disk->UnlockTable(SessionID(), ltRW, false);
  });
  if (IsTemporary()) {
    Result = -10;
    return;
  }
  const TVldPageItemID record = GetBookmark(CurrentRecordBuffer);
  bool equal = false;
  if (!ReadStoredRecord(record, CurrentRecordBuffer, equal)) {
    Result = -7;
    return;
  }
  if (!equal) {
    Result = -5;
    return;
  }
  CurrentRecordID = record;
  Result = FTableData->DeleteRecord(*this) ? 0 : -3;
}

// Deletes the listed records run by run, without comparing their content with a buffer. Deleted
// grows after each finished run, so after a failure it tells how many rows of the earlier runs
// were already deleted. An empty list does nothing and leaves Result at 0.
void TVldLocalCursor::InternalDeleteFoundRows(const std::vector<TVldPageItemID>& RecordIDs, int64_t& Deleted) {
  Result = 0;
  ErrorText.clear();
  Deleted = 0;
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  TVldDiskTableData* disk = DiskTable();
  if (!disk) RaiseNilPointer(err::LocalCursorNil);
  if (IsTemporary()) {
    Result = -10;
    return;
  }
  const bool multi = MultiUser();
  const bool inTransaction = InTransaction();
  const TVldLockType writeLock = inTransaction ? ltXIRW : ltRW;
  const size_t run = DeleteRunRows();
  for (size_t first = 0; first < RecordIDs.size(); first += run) {
    // The last run takes what is left: 2500 IDs in runs of 1000 give 1000, 1000 and 500.
    const size_t count = std::min(run, RecordIDs.size() - first);
    const TVldPageItemID* ids = RecordIDs.data() + first;
    if (multi) {
      if (!LockTableWithPauses(*disk, writeLock, DeleteLockTries, DeleteLockDelay)) {
        Result = -13;
        return;
      }
    }
    // Set up inside the loop, so that outside a transaction the write lock is given back after
    // each run and other sessions get their turn.
    TFinally release([&] {
      if (multi && !inTransaction) disk->UnlockTable(SessionID(), ltRW, false);
    });
    if (multi) {
      // Each row's lock is taken and given back, as a row's delete does:
      // no other session holds one. The lock file keeps few at a time, and
      // the table lock keeps new ones out until the run is done.
      for (size_t i = 0; i < count; ++i) {
        if (!disk->LockRecord(SessionID(), ids[i], RecordLockTries, RecordLockDelay)) {
          Result = -12;
          return;
        }
        disk->UnlockRecord(SessionID(), ids[i]);
      }
    }
    if (!disk->DeleteFoundRecords(*this, ids, count)) {
      Result = -3;
      return;
    }
    CurrentRecordID = ids[count - 1];
    Deleted += static_cast<int64_t>(count);
  }
}

size_t TVldLocalCursor::DeleteRunRows() const {
  // A RecordBufferSize of 0 must not become the divisor. The quotient is then kept between 256 and
  // 65536 rows, so that 100 becomes 256.
  const size_t rowSize = static_cast<size_t>(std::max(RecordBufferSize, 1));
  // Each run takes a pass over every index: fewer, longer runs cost an
  // index with keys spread over the table far less than the memory of
  // their keys.
  return std::clamp<size_t>(DeleteRunBytes / rowSize, 256, 65536);
}

bool TVldLocalCursor::ListViewRecords(std::vector<TVldPageItemID>& RecordIDs, size_t Max,
                                      const TVldPageItemID* After) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->ListViewRecords(*this, RecordIDs, Max, After);
}

// --- views and searches

void TVldLocalCursor::ApplyDistinct(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                    const TVldStringList& Cases) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  bool created = false;
  // An index on exactly these fields brings records with equal values next to each other, and
  // DistinctFieldCount below tells how many of its columns take part.
  const std::string name = FindOrCreateIndex(FieldNames, Directions, Cases, created);
  IndexName = name;
  SetIndexName(name);
  DistinctFieldCount = static_cast<int32_t>(FieldNames.size());
  DisableRecordBitmap();
}

void TVldLocalCursor::ActivateFilters(const std::string& FilterText, bool CaseInsensitive, bool PartialCompare) {
  // Parsed into a local object first, so that a mistake in FilterText throws while the former
  // filter is still in force.
  auto expression = std::make_unique<vldexpressions::TVldExpression>();
  expression->ParseForFilter(this, FilterText, CaseInsensitive, PartialCompare);
  FilterExpression = std::move(expression);
  // A bitmap made for the former filter would not fit the new view.
  DisableRecordBitmap();
}

void TVldLocalCursor::DeactivateFilters() {
  FilterExpression.reset();
  DisableRecordBitmap();
}

bool TVldLocalCursor::Locate(const std::string& FieldNames, const std::vector<platform::Variant>& KeyValues,
                             bool CaseInsensitive, bool PartialKey) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  vldexpressions::TVldExpression expression;
  expression.ParseForLocate(this, FieldNames, KeyValues, CaseInsensitive, PartialKey);
  return FTableData->Locate(*this, &expression);
}

bool TVldLocalCursor::FindKey(TVldSearchCondition SearchCondition) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->FindKey(*this, SearchCondition);
}

TVldGetRecordResult TVldLocalCursor::FindKeyAndRead(TVldSearchCondition SearchCondition) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->FindKeyAndRead(*this, SearchCondition);
}

bool TVldLocalCursor::IsAnyRecordMatchCondition(const std::string& FieldName, TVldDataOperator Operator,
                                                const TVldVariant& Value) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  vldexpressions::TVldExpression expression;
  expression.ParseForIsAnyRecordMatchCondition(this, FieldName, Operator, Value);
  // The search runs on this cursor and not on a second one, so a caller that needs its position
  // should save it before asking.
  return FTableData->Locate(*this, &expression);
}

// --- BLOB streams

TVldStream* TVldLocalCursor::InternalCreateBlobStream(bool Inserting, bool Editing, int32_t FieldNo,
                                                      TVldBLOBOpenMode OpenMode, bool) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  auto make = [&]() -> TVldStream* {
    const int32_t count = FieldDefs ? FieldDefs->GetCount() : 0;
    if (FieldNo < 0 || FieldNo >= count)
      throw EVldException(10110, "Invalid field number - FieldNo = %d, FieldCount = %d",
                          {int64_t{FieldNo}, int64_t{count}});
    if (!FBLOBStreams) RaiseNilPointer(err::LocalCursorNil);
    const int32_t tableNo = TableFieldNo(FieldNo);
    // One write stream per table field: two would each put their own content into the same field
    // when closed. The test uses the table's field number, so two visible columns of the same
    // field collide as well. Streams for reading may be open beside them.
    if (OpenMode != bomRead) {
      for (const auto& entry : *FBLOBStreams) {
        if (!entry) RaiseNilPointer(10114);
        if (entry->FFieldNo == tableNo && entry->FOpenMode != bomRead)
          throw EVldException(err::BlobStreamReadOnlyWrite, "BLOB field already opened. FieldNo = %d, FieldName = %s",
                              {int64_t{FieldNo}, FieldDefs->GetFieldDef(FieldNo)->Name});
      }
    }
    std::unique_ptr<TVldStream> stream = FTableData->InternalCreateBlobStream(*this, Inserting, tableNo, OpenMode);
    if (!stream) return nullptr;
    auto* local = dynamic_cast<TVldLocalBLOBStream*>(stream.get());
    if (!local) RaiseNilPointer(err::LocalCursorNil);
    stream.release();
    // The list owns the stream and the caller gets a borrowed pointer, which ends when the field,
    // the row or the table is closed.
    FBLOBStreams->emplace_back(local);
    return local;
  };
  TVldDiskTableData* disk = DiskTable();
  if (!disk || !MultiUser()) return make();
  // Null tells that the table could not be locked or, further down, that the record can no longer
  // be read; neither is an exception.
  if (!disk->LockTable(SessionID(), ltS, BlobLockTries, BlobLockDelay, false)) return nullptr;
  TFinally release([&] { disk->UnlockTable(SessionID(), ltS, false); });
  const bool browsing = !Inserting && !Editing;
  // While other streams are open the record is not read again, since that would refill the buffer
  // to which they belong.
  if (browsing && (!FBLOBStreams || FBLOBStreams->empty())) {
    // Another process may have changed the record since it was read.
    TVldSavedPosition saved(*this);
    // With both flags off grmCurrent means the record of CurrentRecordID. The caller's own flags
    // come back with Restore.
    BeforeFirst = false;
    AfterLast = false;
    const TVldGetRecordResult read = FTableData->GetRecordBuffer(*this, grmCurrent);
    saved.Restore();
    if (read != grrOK) return nullptr;
  }
  return make();
}

// Settles a stream that its caller has already taken off the list. With WriteBack a modified
// stream goes into the record buffer, while for one that was only read a disk table clears the
// field in the buffer. Last, the owner is told, so that it does not go on using a stream about to
// be freed.
void TVldLocalCursor::CloseBLOBEntry(TVldLocalBLOBStream& Stream, bool WriteBack) {
  if (WriteBack && FTableData && CurrentRecordBuffer) {
    if (Stream.FOpenMode != bomRead && Stream.GetModified())
      FTableData->WriteBLOBFieldToRecordBuffer(*this, Stream.FFieldNo, Stream);
    else if (DiskTable())
      FTableData->ClearBLOBFieldInRecordBuffer(CurrentRecordBuffer, Stream.FFieldNo);
  }
  if (Stream.FOwnerStream) {
    TVldBLOBStreamOwner* owner = Stream.FOwnerStream;
    // The link is cut before the call, so that nothing reached from InnerStreamReleased finds it
    // still set.
    Stream.FOwnerStream = nullptr;
    owner->InnerStreamReleased();
  }
}

void TVldLocalCursor::InternalCloseBLOB(int32_t FieldNo) {
  if (!FTableData) RaiseNilPointer(err::LocalCursorNil);
  TVldTableGuard lock(*FTableData);
  const int32_t count = FieldDefs ? FieldDefs->GetCount() : 0;
  if (FieldNo < 0 || FieldNo >= count)
    throw EVldException(err::BlobFieldNumberInvalid, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {int64_t{FieldNo}, int64_t{count}});
  if (!FBLOBStreams) RaiseNilPointer(10119);
  const int32_t tableNo = TableFieldNo(FieldNo);
  auto& list = *FBLOBStreams;
  for (size_t i = 0; i < list.size();) {
    if (!list[i]) RaiseNilPointer(10120);
    if (list[i]->FFieldNo != tableNo) {
      ++i;
      continue;
    }
    // Taken off the list before it is settled, because the owner is called on the way and must not
    // find a half-closed entry. The stream is freed at the end of this block. The index stays, as
    // erase moves the next entry into its place.
    std::unique_ptr<TVldLocalBLOBStream> entry = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    CloseBLOBEntry(*entry, true);
  }
}

// OnlyWriteStreams leaves the streams opened for reading in the list. Without WriteBack the
// streams are just freed, and what was written to them does not reach the record, as on closing
// the table.
void TVldLocalCursor::ReleaseBLOBStreams(bool OnlyWriteStreams, bool WriteBack) {
  if (!FBLOBStreams) return;
  auto& list = *FBLOBStreams;
  for (size_t i = 0; i < list.size();) {
    if (!list[i]) RaiseNilPointer(10121);
    if (OnlyWriteStreams && list[i]->FOpenMode == bomRead) {
      ++i;
      continue;
    }
    std::unique_ptr<TVldLocalBLOBStream> entry = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    CloseBLOBEntry(*entry, WriteBack);
  }
}

void TVldLocalCursor::ClearBLOBStreams(bool OnlyWriteStreams) {
  // A row without open streams (every row of a table without BLOBs) has
  // nothing to give back.
  if (!FBLOBStreams || FBLOBStreams->empty()) return;
  if (FTableData) {
    TVldTableGuard lock(*FTableData, HoldsTableData());
    ReleaseBLOBStreams(OnlyWriteStreams, true);
  } else {
    ReleaseBLOBStreams(OnlyWriteStreams, false);
  }
}

// --- the rest

int64_t TVldLocalCursor::LastAutoincValue(int32_t FieldNo) {
  if (!FTableData || !Session) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->LastAutoincValue(FieldNo, *Session);
}

// Names the kinds of table that can take back a single batch inside a transaction: disk tables by
// statement, in-memory tables by their kept batch changes. A temporary table cannot.
bool TVldLocalCursor::BatchInTransaction() const {
  return DiskTable() != nullptr || dynamic_cast<TVldMemoryTableData*>(FTableData) != nullptr;
}

// Opens a batch that EndBatchUpdate keeps and CancelBatchUpdate takes back. Inside a transaction a
// disk table also marks a statement, so that a failed batch can be undone without the changes made
// before it. A temporary table gets no batch there: InBatchUpdate is left as it was, and when that
// is false the later end or cancel does nothing.
void TVldLocalCursor::BeginBatchUpdate() {
  if (InTransaction()) {
    if (!BatchInTransaction()) return;
    if (TVldDiskTableData* disk = DiskTable()) disk->BeginStatement(SessionID());
    FBatchInTransaction = true;
  }
  InBatchUpdate = true;
}

void TVldLocalCursor::EndBatchUpdate() {
  if (!InBatchUpdate) return;
  if (TVldDiskTableData* disk = DiskTable()) {
    // If this throws, both flags are still set, and CancelBatchUpdate can take the batch back.
    disk->ApplyChanges(SessionID(), FBatchInTransaction);
    if (FBatchInTransaction) disk->EndStatement(SessionID());
  } else if (auto* memory = dynamic_cast<TVldMemoryTableData*>(FTableData)) {
    memory->KeepBatchChanges(*this);
  }
  FBatchInTransaction = false;
  InBatchUpdate = false;
}

// Outside a transaction the pending changes are dropped. Inside one only the statement is undone,
// and the earlier changes stay, unless the undo itself fails: then the whole transaction goes, and
// the exception says so. Without an open batch nothing happens.
void TVldLocalCursor::CancelBatchUpdate() {
  if (!InBatchUpdate) return;
  const bool statement = std::exchange(FBatchInTransaction, false);
  if (TVldDiskTableData* disk = DiskTable()) {
    if (!statement) {
      disk->CancelChanges(SessionID(), false);
    } else {
      try {
        disk->UndoStatement(SessionID());
      } catch (...) {
        // Pages put back half-way: nothing of the transaction is kept.
        InBatchUpdate = false;
        if (Session && Session->InTransaction) Session->Rollback();
        throw EVldException(err::StatementUndoFailed,
                            "The failed statement's changes could not be taken back alone: the "
                            "transaction was rolled back");
      }
    }
  } else if (auto* memory = dynamic_cast<TVldMemoryTableData*>(FTableData)) {
    memory->UndoBatchChanges(*this);
  }
  InBatchUpdate = false;
}

// Unlike the check in InternalPost, a refusal reaches the caller as the constraint manager reports
// it and not through Result and ErrorText. The record is identified by CurrentRecordID, not by the
// ID in the buffer.
bool TVldLocalCursor::CheckConstraints(bool Inserting) {
  if (!FTableData || !FTableData->GetConstraintManager()) RaiseNilPointer(err::LocalCursorNil);
  return FTableData->GetConstraintManager()->CheckConstraints(SessionID(), CurrentRecordBuffer, OldRecordBuffer,
                                                              Inserting, CurrentRecordID, false);
}

}  // namespace valdrin
