#pragma once
// The session layer of the Valdrin components: the process-wide list of
// named sessions (Sessions) with the default session "Default", the
// session component, the database component through which an application
// connects to a database file, the exception for engine result codes, the
// query data link and the options of the SQL-script export.
//
// Start and stop: StartVldComponents (run by the first use of Sessions or
// DefaultSession) registers every implementation the lower layers reach
// through their interfaces (field transfer, key paths, record bitmaps,
// expressions, BLOB streams, the index-build cursor, message boxes), puts
// the in-memory and temporary databases into the list of open databases and
// makes the session list and the default session. StopVldComponents frees
// the sessions (last first, closing their databases) and then every open
// database.
//
// Lock order: the process-wide session lock (one for every session; it
// serialises opening, creating and naming databases), then the session
// list's own lock, then the local engine's locks (vldlocalengine.h). The
// current session handle is a plain process-wide variable: whichever
// thread last called MakeCurrent decides it.
//
// Passwords: a database's password and every password typed in the
// password dialog stay out of every message, log and session log.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/bits.h"
#include "platform/db/component.h"
#include "platform/db/datalinks.h"
#include "platform/db/dberrors.h"
#include "platform/db/threadlist.h"
#include "platform/threads.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldsecurity.h"

namespace platform {
class TDataSet;
class TStringList;
}

namespace valdrin {

class TfrmWait;
class TVldDatabase;
class TVldLocalSession;
class TVldSession;

enum TVldDatabaseEvent : uint8_t { dbOpen, dbClose, dbAdd, dbRemove };
// Only the local engine exists.
enum TVldEngineType : uint8_t { etLocal, etClient, etServer };
using TVldDatabaseNotifyEvent = std::function<void(TVldDatabaseEvent DBEvent, void* Param)>;

using TVldPasswordEvent = std::function<void(platform::TObject* Sender, bool& Continue)>;
using TVldProgressEvent = std::function<void(platform::TObject* Sender, int32_t PercentDone, bool& Continue)>;
using TVldOnNeedRepairEvent = std::function<void(platform::TObject* Sender, bool& DoRepair)>;

// --- Start and stop -------------------------------------------------------------------

// Idempotent; see the top of this file.
void StartVldComponents();
void StopVldComponents();

// --- Engine handle ------------------------------------------------------------------------

void InitEngine();
void DoneEngine();
// 20007 "Database Engine is not initialized" before InitEngine.
TVldSessionComponentManager* GetEngineHandle();
void SetCurrentHandle(TVldSessionComponentManager* Handle);
TVldSessionComponentManager* CreateSessionHandle();
void FreeSessionHandle(TVldSessionComponentManager*& Handle);

// --- What the session layer asks of the data sets ---------------------------------------------

// The data-set component implements it: the sessions rename the data sets
// of their form, and a database closes the data sets attached to it.
class TVldDatabaseUser {
public:
  virtual ~TVldDatabaseUser() = default;
  virtual std::string GetSessionName() const = 0;
  // Through the data set's own setter.
  virtual void SetSessionName(const std::string& Name) = 0;
  // The name only, as a session with AutoSessionName gives it to a data set
  // put on its form.
  virtual void AssignSessionName(const std::string& Name) = 0;
  // Queries are disconnected before the other data sets.
  virtual bool IsQuery() const = 0;
  // Closes the data set, which so leaves the database.
  virtual void Disconnect() = 0;
};

// One table copied by the whole-database maintenance (compact, repair,
// password and settings changes): what the table component's copy does.
struct TVldTableCopyJob {
  TVldDatabase* Source = nullptr;  // open, exclusive
  TVldDatabase* Target = nullptr;  // open
  std::string TableName;
  std::string TargetFileName;
  std::string TargetPassword;
  // Validate and repair the table's header data and record-page index
  // first, and copy what can be read.
  bool Repair = false;
  // The share of the whole operation this table covers.
  int32_t ProgressMin = 0;
  int32_t ProgressMax = 100;
  // Reports the percentage of the whole operation; the Continue it answers
  // false stops the operation.
  TVldProgressEvent Progress;
  // Messages of what could not be copied, one line each ending in CR LF.
  std::string* Log = nullptr;
};
using TVldTableCopier = std::function<void(TVldTableCopyJob& Job)>;
// The table component installs its copy; without one maintenance raises
// 30037.
void SetVldTableCopier(TVldTableCopier Copier);

// --- Session list ------------------------------------------------------------------------------

class TVldSessionList {
public:
  TVldSessionList();
  // Frees every session, last first.
  ~TVldSessionList();
  TVldSessionList(const TVldSessionList&) = delete;
  TVldSessionList& operator=(const TVldSessionList&) = delete;

  // The first session added becomes the default session.
  void AddSession(TVldSession* Session);
  void RemoveSession(TVldSession* Session);
  void CloseAll();
  int32_t GetCount();
  TVldSession* GetSession(int32_t Index);
  // The session whose handle is current, or nil.
  TVldSession* GetCurrentSession();
  // An empty name: the default session; else the first session of that
  // name ignoring case, or nil.
  TVldSession* FindSession(const std::string& SessionName);
  // As FindSession; 20002 "Invalid session name '%s'" for an unknown name.
  TVldSession* GetSessionByName(const std::string& SessionName);
  void GetSessionNames(platform::TStringList& List);
  // Finds or makes (without owner) the session of that name and starts it.
  TVldSession* OpenSession(const std::string& SessionName);
  void SetCurrentSession(TVldSession* Session);

  // The process-wide session lock.
  platform::TCriticalSection& GetSessionLock() { return FSessionLock; }
  platform::TBits& GetSessionNumbers() { return FSessionNumbers; }

private:
  platform::TThreadList<TVldSession> FList;
  platform::TBits FSessionNumbers;
  platform::TCriticalSection FSessionLock;
};

TVldSessionList& Sessions();
// The session "Default".
TVldSession* DefaultSession();

// --- Session component -------------------------------------------------------------------------

class TVldSession : public platform::TComponent {
public:
  // Refuses to join an owner that has a session with AutoSessionName.
  explicit TVldSession(platform::TComponent* Owner);
  // Stops the session (closing its databases, freeing its temporary ones)
  // and leaves the list; databases still attached move to no session.
  ~TVldSession() override;

  bool GetActive() const { return FHandle != nullptr; }
  // While loading only remembered; starting calls OnStartup, needs a name
  // ("Session name missing") and starts the default session first.
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool GetAutoSessionName() const { return FAutoSessionName; }
  // Inactive sessions only; one per form.
  void SetAutoSessionName(bool Value);
  const std::string& GetSessionName() const { return FSessionName; }
  // Inactive sessions only; "Duplicate session name '%s'"; not while
  // AutoSessionName gives the name.
  void SetSessionName(const std::string& Value);
  bool SessionNameStored() const { return !FAutoSessionName; }
  bool IsDefault() const { return FDefault; }

  // Enters the session lock and makes this session current.
  void LockSession();
  void UnlockSession();
  void MakeCurrent();
  TVldSessionComponentManager* GetHandle();

  void AddDatabase(TVldDatabase* Database);
  void RemoveDatabase(TVldDatabase* Database);
  void DBNotification(TVldDatabaseEvent DBEvent, void* Param);
  TVldDatabase* FindDatabase(const std::string& DatabaseName);
  TVldDatabase* DoFindDatabase(const std::string& DatabaseName, platform::TComponent* AOwner);
  // The engine session of an open database of that name that shares it.
  TVldLocalSession* FindDatabaseHandle(const std::string& DatabaseName);
  // Finds the database or makes a temporary, silent one, opens it and
  // counts a reference; a temporary database that fails to open is freed.
  TVldDatabase* DoOpenDatabase(const std::string& DatabaseName, platform::TComponent* AOwner);
  TVldDatabase* OpenDatabase(const std::string& DatabaseName) { return DoOpenDatabase(DatabaseName, nullptr); }
  // Releases a reference; at none, without KeepConnection, closes the
  // database or frees a temporary one.
  void CloseDatabase(TVldDatabase* Database);
  void DropConnections();
  void GetDatabaseNames(platform::TStringList& List);
  void GetTableNames(const std::string& DatabaseName, platform::TStringList& List);
  TVldDatabase* GetDatabase(int32_t Index) const { return FDatabases[static_cast<size_t>(Index)]; }
  int32_t GetDatabaseCount() const { return static_cast<int32_t>(FDatabases.size()); }

  void SetName(const std::string& NewName) override;
  void Loaded() override;
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

  bool KeepConnections = true;
  TVldDatabaseNotifyEvent OnDBNotify;
  platform::TNotifyEvent OnStartup;

private:
  friend class TVldSessionList;
  static platform::TComponent* ValidateAutoSession(platform::TComponent* AOwner, bool Enabling,
                                                   const TVldSession* Self);
  void StartSession(bool Value);
  void UpdateAutoSessionName();
  void SetSessionNames();
  void CheckInactive();

  TVldSessionComponentManager* FHandle = nullptr;
  std::vector<TVldDatabase*> FDatabases;
  bool FStreamedActive = false;
  bool FDefault = false;
  bool FAutoSessionName = false;
  bool FUpdatingAutoSessionName = false;
  std::string FSessionName;
  int32_t FSessionNumber = -1;
};

// --- Database component -----------------------------------------------------------------------

class TVldDatabase : public platform::TComponent {
public:
  // The session is the owner when that is a session, else the default
  // session (or a session with AutoSessionName on the owner).
  explicit TVldDatabase(platform::TComponent* Owner);
  // Closes first.
  ~TVldDatabase() override;

  // --- connection
  bool GetConnected() const { return FHandle != nullptr; }
  void SetConnected(bool Value);
  // Connects: asks again for a password while the answer is yes, offers
  // to repair a file that was not closed correctly or to convert an old
  // one. See the class's algorithm in vldmain.cpp.
  void Open();
  void Close();
  TVldLocalSession* GetHandle() const { return FHandle; }
  // Takes an engine session of this database's session that someone else
  // owns.
  void SetHandle(TVldLocalSession* Handle);
  // "5.18 ".
  std::string GetCurrentVersion() const;

  // --- names and properties
  const std::string& GetDatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  const std::string& GetDatabaseFileName() const { return FDatabaseFileName; }
  void SetDatabaseFileName(const std::string& Value);
  const std::string& GetSessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  bool GetKeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool Value);
  bool GetExists() const;
  TVldSession* GetSession() const { return FSession; }
  bool GetTemporary() const { return FTemporary; }
  int32_t GetRefCount() const { return FRefCount; }
  bool GetInTransaction() const;

  // --- data sets
  void AddDataSet(TVldDatabaseUser* DataSet);
  void RemoveDataSet(TVldDatabaseUser* DataSet);
  TVldDatabaseUser* GetDataSet(int32_t Index) const { return FDataSets[static_cast<size_t>(Index)]; }
  int32_t GetDataSetCount() const { return static_cast<int32_t>(FDataSets.size()); }
  void CloseDataSets();

  // --- the file as a whole
  void CreateDatabase();
  bool DeleteDatabase();
  bool RenameDatabase(const std::string& NewFileName);
  void TruncateDatabase();
  // The executable followed by the database, which the engine finds again
  // by its signature. 20299 / 20304 when a file cannot be read or written.
  void MakeExecutableDatabase(const std::string& ExecutableFile, const std::string& NewFile);
  int32_t GetDBFileConnectionsCount();
  void FlushBuffers();
  // Never raises.
  void GetTablesList(TVldStringList& List);
  bool TableExists(const std::string& TableName);

  // --- transactions
  void StartTransaction();
  void Commit(bool FlushBuffers = false);
  void Rollback();

  // --- maintenance through a copy written beside the file (".tmp"),
  // which takes the file's place in one step only when it succeeded
  bool CompactDatabase(const std::string& NewFileName);
  bool CompactDatabase();
  bool RepairDatabase(const std::string& NewFileName, std::string& Log);
  // The log; a repair that reported anything keeps the original file
  // beside the repaired one and names it in the log.
  std::string RepairDatabase();
  std::string ChangePassword(const std::string& NewPassword);
  std::string ChangePassword(const std::string& NewPassword, TVldCryptoAlgorithm NewCryptoAlgorithm);
  // 20274 for MaxConnections of 0 or less, before anything is written.
  bool ChangeDatabaseSettings(std::string& Log, bool Repair, const std::string& NewPassword,
                              TVldCryptoAlgorithm NewCryptoAlgorithm, int32_t PageSize, int32_t PagesPerExtent,
                              int32_t MaxConnections);

  // --- checks (platform database errors)
  void CheckActive();
  void CheckInactive();
  void CheckConnected();
  void CheckDatabaseName();
  void CheckSessionName(bool Required);
  void ValidateName(const std::string& Name);

  // --- what maintenance and the dialog use
  bool GetPasswordFromUser();
  void DoOnNeedRepair(bool& DoRepair);
  void DoOnNeedConvert(bool& DoConvert);
  // The engine session left by a session that is going away.
  void SessionDestroyed(TVldSession* Session);
  TfrmWait* GetWaitForm() const { return FWaitForm.get(); }

  void Loaded() override;
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

  bool HandleShared = false;
  bool ReadOnly = false;
  bool Exclusive = false;
  bool MultiUser = false;
  bool SilentMode = false;
  bool DisableTempFiles = false;
  int32_t MaxConnections = 500;
  TVldCryptoAlgorithm CryptoAlgorithm = craRijndael_128;
  int32_t PageSize = 4096;
  int32_t PagesPerExtent = 8;

  TVldPasswordEvent OnPassword;
  platform::TNotifyEvent BeforeRepair;
  TVldProgressEvent OnRepairProgress;
  platform::TNotifyEvent AfterRepair;
  platform::TNotifyEvent BeforeCompact;
  TVldProgressEvent OnCompactProgress;
  platform::TNotifyEvent AfterCompact;
  platform::TNotifyEvent BeforeChangePassword;
  TVldProgressEvent OnChangePasswordProgress;
  platform::TNotifyEvent AfterChangePassword;
  TVldOnNeedRepairEvent OnNeedRepair;
  platform::TNotifyEvent BeforeChangeDatabaseSettings;
  TVldProgressEvent OnChangeDatabaseSettingsProgress;
  platform::TNotifyEvent AfterChangeDatabaseSettings;

private:
  friend class TVldSession;
  struct TMaintenance;

  void CreateHandle();
  void DestroyHandle();
  bool OpenFromExistingDB();
  void DoOpen(bool Designing);
  bool InternalCopyDatabase(const std::string& NewFileName, std::string& Log, bool Repair,
                            const std::string& NewPassword, TVldCryptoAlgorithm NewCryptoAlgorithm,
                            int32_t NewPageSize, int32_t NewPagesPerExtent, int32_t NewMaxConnections,
                            const TMaintenance& Events);
  // Puts a finished copy in the file's place; a repair that reported
  // anything keeps the original beside it and says where in Log.
  void ReplaceWithCopy(const std::string& CopyFileName, bool KeepOriginal, std::string& Log);
  void InternalBefore(const TMaintenance& Events);
  void InternalProgress(const TMaintenance& Events, int32_t PercentDone, bool& Continue);
  void InternalAfter(const TMaintenance& Events);

  std::vector<TVldDatabaseUser*> FDataSets;
  bool FKeepConnection = true;
  bool FTemporary = false;
  bool FStreamedConnected = false;
  bool FAcquiredHandle = false;
  int32_t FRefCount = 0;
  TVldLocalSession* FHandle = nullptr;  // owned unless FAcquiredHandle
  TVldSession* FSession = nullptr;
  std::string FSessionName;
  std::string FDatabaseName;
  std::string FDatabaseFileName;
  std::string FPassword;
  bool FNoPrompts = false;
  std::unique_ptr<TfrmWait> FWaitForm;
};

// --- Engine result codes ---------------------------------------------------------

// A cursor's record change that did not succeed: the code (-1 to -13, see
// TVldLocalCursor) and its description. The message is
// "Valdrin Engine Error # <code> <text>".
class EVldEngineError : public platform::EDatabaseError {
public:
  // Code -8 takes Message as its text (the text of the exception the
  // engine caught); a code without a description has an empty text.
  EVldEngineError(int32_t Code, const std::string& Message);

  int32_t ErrorCode;
  std::string ErrorText;
};

// The description of a result code; empty for codes without one (and for
// -8, whose text is the caught exception's).
const char* VldEngineErrorText(int32_t Code);

[[noreturn]] void DbiError(int32_t Code, const std::string& Message);
// Raises EVldEngineError for a Status other than 0.
void Check(int32_t Status, const std::string& Message);

// "5.18 " with a '.' whatever the text settings say.
std::string VldCurrentVersion();

// --- Query data link -----------------------------------------------------------------

// What the query data link needs of the query it serves; the query
// component implements it.
class TVldLinkedQuery {
public:
  virtual ~TVldLinkedQuery() = default;
  // The query as a data set.
  virtual platform::TDataSet* GetQueryDataSet() = 0;
  // Takes the parameter values from the master's current record.
  virtual void RefreshParams() = 0;
};

// Binds a parameterised query to the data source named by its DataSource
// property, so that it follows the master's current record: a move of the
// master to another record (or its opening) refreshes an active query's
// parameters; the change of a single field does not.
class TVldQueryDataLink : public platform::TDetailDataLink {
public:
  explicit TVldQueryDataLink(TVldLinkedQuery* Query) : FQuery(Query) {}
  platform::TDataSet* GetDetailDataSet() override;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void RecordChanged(platform::TField* Field) override;

private:
  bool QueryActive();

  TVldLinkedQuery* FQuery;
};

// --- SQL-script export options ----------------------------------------------------------

class TVldExportToSqlOptions : public platform::TPersistent {
public:
  // From another TVldExportToSqlOptions the five switches; anything else
  // raises the platform's conversion error.
  void Assign(platform::TPersistent* Source) override;

  // A CREATE TABLE statement for the table...
  bool Structure = true;
  // ...preceded by a DROP TABLE statement.
  bool AddDropTable = true;
  // Each BLOB field's block size and compression in its definition.
  bool BlobSettings = false;
  // An INSERT INTO statement for every record...
  bool Data = false;
  // ...naming the fields.
  bool FieldNamesInInserts = false;
};

}  // namespace valdrin
