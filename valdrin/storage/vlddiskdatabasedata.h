#pragma once
// The shared state of one open database file in one process.
//
// All sessions of the process that connect to the same file share one
// object. It creates a new database file, opens the file when its first
// session connects and closes it when the last one leaves, gives sessions
// their numbers through the sessions file, keeps the table list, hands out
// object numbers and wraps commit and rollback in the lock manager's
// transaction locks.
//
// Session numbers: in multi-user mode a session's number is the connection
// slot it locks in the sessions file. A single-user process holds every slot
// at once, and an exclusively opened file takes none; there each session of
// the process still gets a number of its own (the lowest one no connected
// session uses, below the slot count), so one session's commit or rollback
// never touches another session's pages or locks.
//
// Lock order: the process-wide list of databases, then this object's
// critical section (every operation but the ones marked "outside the
// lock"), then the page manager's, then the lock manager's. Between
// processes: the sessions file's slots, the tables lock, the header lock and
// the table locks, all byte-range locks that the system frees when a process
// ends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldsecurity.h"
#include "valdrin/storage/vlddatabasedata.h"

namespace valdrin {

class TVldActiveSessionsFile;
class TVldCoherentDiskPageManager;
class TVldDatabaseTableLockManager;
class TVldDiskLockFileHost;
class TVldDiskPageManager;
class TVldDiskTablePagesCacheManager;
class TVldSystemDirectory;
class TVldTableListFile;

class TVldDiskDatabaseData : public TVldDatabaseData {
public:
  TVldDiskDatabaseData();
  // Closes the database first.
  ~TVldDiskDatabaseData() override;

  // Connects without asking for exclusive use.
  void ConnectSession(TVldBaseSession& Session) override;
  // Opens the file at the first connect (NeedsRepair then tells whether
  // the file needs repair, and the session's multi-user flag becomes the
  // database's). 20235 when the session's multi-user flag differs from the
  // open database's; 20094 when no session number is left.
  // The base session carries neither flag, so the caller passes both.
  void ConnectSession(TVldBaseSession& Session, bool Exclusive, bool& NeedsRepair);
  // A session still in a transaction is rolled back before its number is
  // given up; the last session closes the file.
  void DisconnectSession(TVldBaseSession& Session) override;
  // Re-reads the table list from the file.
  void GetTablesList(std::vector<std::string>& Strings) override;
  // Writes a new file with its system files and leaves it closed.
  void CreateDatabase() override;
  // A disk table data; it finds the table in the table list when a cursor
  // opens it.
  TVldTableData* CreateTableData(TVldCursor* Cursor, std::string_view TableName) override;
  int32_t GetNewObjectId() override;
  // 20233 when the modified tables cannot be locked for the commit.
  void Commit(int32_t SessionID, bool FlushBuffers) override;
  void Rollback(int32_t SessionID) override;
  // Outside the lock.
  void FlushBuffers() override;
  void BeginDurableWork() override;
  void EndDurableWork() override;

  void OpenDatabase(TVldBaseSession& Session, bool Exclusive, bool& NeedsRepair);
  void CloseDatabase();
  bool GetIsOpened() const { return DiskPageManager != nullptr; }

  // Table list entries; each change is saved for the engine's session,
  // which the caller commits. 20129 / 20130 / 20131 without an open list.
  void AddTable(int32_t ObjectID, const std::string& Name, int32_t MetaDataPageNo, int32_t MostUpdatedPageNo,
                int32_t LocksPageNo);
  void OpenTable(const std::string& Name, int32_t& ObjectID, int32_t& MetaDataPageNo, int32_t& MostUpdatedPageNo,
                 int32_t& LocksPageNo);
  void RemoveTable(const std::string& Name);
  void RenameTable(const std::string& OldName, const std::string& NewName);
  // Throws away what the engine's session changed and has not committed
  // (a table added, renamed or removed whose commit failed) and reads the
  // table list back as the file holds it.
  void CancelTableListChanges();

  // The tables lock, held while a table is created, opened, emptied,
  // renamed or deleted; outside the lock. 20210 / 20211.
  void LockTables();
  void UnlockTables();

  // Outside the lock.
  void TruncateDatabase();
  // Connection slots taken by every process; outside the lock.
  int32_t GetDBFileConnectionsCount();
  const TVldPassword& GetPassword() const { return Password; }
  bool GetEncrypted() const;

  TVldDiskPageManager* GetDiskPageManager() const;
  TVldDiskTablePagesCacheManager* GetTablePagesCacheManager() const;
  TVldDatabaseTableLockManager* GetLockManager() const { return LockManager.get(); }
  // Where the tables' locks files live; nil while the file is closed.
  TVldDiskLockFileHost* GetLockHost() const { return LockHost.get(); }
  bool GetSingleUserConnected() const { return SingleUserConnected; }

  // Filled by the creator before the first connect; slot count, page size
  // and pages per extent are taken from the file when it is opened.
  TVldPassword Password;
  int32_t SlotCount = 10;
  int32_t PageSize = 4096;
  int32_t PagesPerExtent = 8;
  // The page cache's capacity in pages; -1 sizes it from free memory.
  int32_t CacheCapacity = -1;

private:
  std::unique_ptr<TVldCoherentDiskPageManager> NewPageManager() const;
  int32_t FreeSessionNumber() const;
  TVldTableListFile& OpenedTableList(int32_t Code);

  TVldCoherentDiskPageManager* DiskPageManager = nullptr;  // the base's page manager while open
  std::unique_ptr<TVldDiskLockFileHost> LockHost;
  std::unique_ptr<TVldSystemDirectory> SystemDirectory;
  std::unique_ptr<TVldActiveSessionsFile> SessionsFile;
  std::unique_ptr<TVldTableListFile> TableList;
  std::unique_ptr<TVldDatabaseTableLockManager> LockManager;
  bool SingleUserConnected = false;
};

}  // namespace valdrin
