#pragma once
// TBmxDatabase: the connection component. It owns one engine session from
// connect to disconnect, opens one database in it (a directory or a
// single-file container, or database "@" server), passes the component's
// settings to the engine and serves the data sets bound to it by
// DatabaseName.
//
// Connecting: a second connected component with exactly the same
// DatabaseName is refused; a database that is not found for shared use is
// opened once more read-only and exclusive, and ReadOnly and Exclusive then
// show that. A failed connect leaves no session behind.
//
// A component that a data set made for itself (Automatic) frees itself
// when its last data set unregisters; it must then not be used by anyone
// else.
//
// The database key (Password) is handed to the engine only; no message or
// exception of the component carries it.

#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbcommon.h"
#include "platform/db/connection.h"
#include "platform/variant.h"

namespace platform {
class TStringList;
}

namespace brenmox {

class TBmxDataSet;

enum TBmxFlushMode : uint8_t { tfmDefault, tfmSecure, tfmFast };

namespace bmxdataset {
enum TBmxDatabaseType : uint8_t { dbtDirectory, dbtSingleFile };
}

enum TBmxAccessRight : uint8_t { tarAppend, tarEdit, tarDelete, tarIndex };
using TBmxAccessRights = platform::TSet<TBmxAccessRight>;

class TBmxDatabase : public platform::TCustomConnection {
public:
  explicit TBmxDatabase(platform::TComponent* Owner);
  ~TBmxDatabase() override;

  // --- Published properties
  bool AutoDatabaseName() const { return FAutoDatabaseName; }
  void SetAutoDatabaseName(bool Value);
  // DatabaseName, or the component's Name when that is empty.
  std::string GetDatabaseName() const { return FDatabaseName.empty() ? Name() : FDatabaseName; }
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  bool StoreDatabaseName() const { return !FDatabaseName.empty() && !FAutoDatabaseName; }
  const std::string& Location() const { return FLocation; }
  void SetLocation(const std::string& Value);
  const std::string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::string& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  // Closes a connected component, even for the same value.
  void SetReadOnly(bool Value);
  bmxdataset::TBmxDatabaseType DatabaseType() const { return FDatabaseType; }
  void SetDatabaseType(bmxdataset::TBmxDatabaseType Value);
  TBmxFlushMode FlushMode = tfmDefault;
  int32_t IndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(int32_t Value);
  int32_t BlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(int32_t Value);
  TBmxPasswordEvent OnPassword;

  // --- Public state
  int32_t CacheSize = 40960;
  int32_t LockRetryTime = 20000;
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool CaretSwitch() const { return FCaretSwitch; }
  void SetCaretSwitch(bool Value);
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value);
  int16_t LogLevel() const { return FLogLevel; }
  void SetLogLevel(int16_t Value);
  std::string ConnectionName;
  int32_t ConnectionId = 0;
  std::u16string Login;
  // The database key; never shown in a message.
  std::u16string Password;
  int16_t ManagementLevel = 0;
  int16_t EncryptionMethod = 0;
  // Directories beside the database's own in which the files of linked
  // blobs may lie; none by default.
  std::vector<std::string> LinkedBlobDirectories;
  int16_t Handle() const { return FHandle; }
  bool Automatic() const { return FAutomatic; }
  void SetAutomatic() { FAutomatic = true; }
  int32_t AutoDatabaseNumber() const { return FAutoDatabaseNumber; }

  // --- Operations
  void SetName(const std::string& NewName) override;
  void Loaded() override;
  // One backslash for a single-file database, else Location.
  std::string GetTableDirectory();
  // Connects (without events) for the call when disconnected.
  void GetTableNames(platform::TStringList& List, bool SystemTables);
  std::unique_ptr<platform::TStringList> CreateTableNameList();
  void AddTable(const std::string& TableName);
  void RemoveTable(const std::string& TableName);
  void StartTransaction();
  void Commit();
  void Rollback();
  bool GetInTransaction();
  void Compress();
  void CheckRelationsClose();
  void CloseCachedTables() { CheckRelationsClose(); }
  void CloseDataSets();
  void RefreshDataSets();
  void CreateDatabase();
  // The relation handle of the table, opened with its linked tables.
  int16_t OpenTable(const std::string& TableName, const std::u16string& Key, bool Exclusive, TBmxAccessRights Rights,
                    TBmxFlushMode FlushMode);
  uint16_t GetTableRights(bool Exclusive, TBmxAccessRights Rights, TBmxFlushMode FlushMode) const;
  // Opens the table and every table its link and relation columns name
  // (only plain table names of this database); the relation handle or a
  // negative code. A relation the session has open is reused, except for
  // exclusive use (Mode's bit 0x100 or Flag) of one opened shared: that one
  // is opened again exclusively once no data set needs it, else -1.
  int16_t CheckRelationOpen(const std::string& TableName, std::u16string Key, uint16_t Mode, bool Flag);
  void LoadProgram(const std::string& FileName);
  // Runs a stored procedure with Params; Results get what it hands back.
  void ExecuteProcedure(const std::string& Name, const std::vector<platform::Variant>& Params,
                        std::vector<platform::Variant>& Results);
  // The engine's notice of a deleted record, for the data set on the cursor.
  void TableChanged(int16_t TableHandle, int32_t RecordNo, int32_t MovedRecordNo);
  void RegisterClient(platform::TObject* Client, platform::TConnectChangeEvent Event = {}) override;
  void UnRegisterClient(platform::TObject* Client) override;
  void GetPropertyDescriptions(platform::TStringList* Strings) const;

protected:
  bool GetConnected() const override { return FHandle > 0; }
  void DoConnect() override;
  void DoDisconnect() override;

private:
  void CheckConnected() const;
  void CheckDisconnected(const char* Message) const;
  void PassSettings();
  void UpdateAutoDatabaseName();
  void SetSessionNames();
  void ValidateAutoSession(platform::TComponent* Owner, bool Enabling);
  int16_t OpenLinkedTables(const std::string& TableName, const std::u16string& Key, uint16_t Mode, bool Flag,
                           int16_t Relation, int32_t Depth);

  int16_t FHandle = 0;
  // Whether each relation the session opened was opened for exclusive use.
  std::map<int16_t, bool> FRelationExclusive;
  bool FAutoDatabaseName = false;
  std::string FDatabaseName;
  std::string FLocation;
  std::string FPrivateDir;
  bool FExclusive = false;
  bool FReadOnly = false;
  bmxdataset::TBmxDatabaseType FDatabaseType = bmxdataset::dbtDirectory;
  int32_t FIndexPageSize = 4096;
  int32_t FBlobBlockSize = 512;
  bool FCaseSensitive = false;
  bool FCaretSwitch = false;
  bool FSharedReadOnly = false;
  int16_t FLogLevel = 0;
  bool FAutomatic = false;
  int32_t FAutoDatabaseNumber = 0;
  // While the component closes its data sets or goes, an automatic
  // component does not free itself.
  int32_t FClosingDataSets = 0;
};

inline constexpr const char* SBmxDisconnected = "Cannot perform this action on a disconnected database";
inline constexpr const char* SBmxNameWhileConnected = "Cannot change the database name when connected";

}  // namespace brenmox
