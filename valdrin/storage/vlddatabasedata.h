#pragma once
// The shared state of one open database: its connected sessions, the table
// data of its open tables, its page manager, commit and rollback. Disk,
// temporary and in-memory databases derive from TVldDatabaseData; one object
// exists per database and process, found through the process-wide list
// DBDataList().
//
// Lock order: DBDataList()'s lock, then a database data's critical section
// (which every table data of the database shares), then the page manager's.
// A thread may nest Lock / Unlock.
//
// Ownership: a database data owns its table data objects; each removes
// itself from the list when it is freed. Database data objects are made
// with new and freed by their last session (FreeIfNoSessionsConnected) or by
// whoever owns the temporary and in-memory ones.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"

namespace valdrin {

class TVldBaseSession;
class TVldCursor;
class TVldPageManager;
class TVldTableData;

class TVldDatabaseData {
public:
  TVldDatabaseData();
  // Frees every table data, then leaves DBDataList().
  virtual ~TVldDatabaseData();
  TVldDatabaseData(const TVldDatabaseData&) = delete;
  TVldDatabaseData& operator=(const TVldDatabaseData&) = delete;

  void Lock() { CriticalSection.Enter(); }
  void Unlock() { CriticalSection.Leave(); }

  // Appends the session and gives it the session number 0; the disk
  // database gives it its connection slot instead.
  virtual void ConnectSession(TVldBaseSession& Session);
  virtual void DisconnectSession(TVldBaseSession& Session);
  // Frees this object when no session is connected; true when it did. The
  // object must have been made with new and must not be used afterwards.
  virtual bool FreeIfNoSessionsConnected();
  // Appends the name of every table data in list order.
  virtual void GetTablesList(std::vector<std::string>& Strings);
  // Whether GetTablesList holds the name, ignoring case.
  bool TableExists(std::string_view Name);
  virtual void CreateDatabase() {}
  // A new table data named after the table, added to the list. The cursor
  // (may be nil) is the one that opens the table.
  virtual TVldTableData* CreateTableData(TVldCursor* Cursor, std::string_view TableName) = 0;
  // The first table data whose name equals TableName ignoring case; nil
  // when none.
  virtual TVldTableData* FindTableData(std::string_view TableName);
  virtual TVldTableData* FindOrCreateTableData(TVldCursor* Cursor, std::string_view TableName);
  // A new object number, unique within the database.
  virtual int32_t GetNewObjectId() = 0;
  // Applies the session's changed pages (FlushBuffers: the disk database
  // also flushes the file).
  virtual void Commit(int32_t SessionID, bool FlushBuffers);
  // Drops the session's changed pages, then lets every table data roll
  // back (rebuilding outdated temporary indexes).
  virtual void Rollback(int32_t SessionID);
  virtual void FlushBuffers() {}
  // Around a structure change that builds a table beside the old one and
  // then puts it in the old one's place: between the two calls every
  // commit of the database is flushed, whatever the flush setting, after
  // what earlier commits left unflushed. A database that does not outlive
  // the process has nothing to flush. The calls nest.
  virtual void BeginDurableWork() {}
  virtual void EndDurableWork() {}

  const std::vector<TVldBaseSession*>& GetSessions() const { return Sessions; }
  const std::vector<TVldTableData*>& GetTableDataList() const { return TableDataList; }
  TVldPageManager* GetPageManager() const { return PageManager.get(); }

  // "MEMORY" for the in-memory database, "TEMP" for the temporary one.
  std::string FileName;
  bool ReadOnly = false;
  bool MultiUser = false;
  // Tells databases apart for the local session.
  std::string SessionName;

protected:
  platform::TCriticalSection CriticalSection;
  std::vector<TVldBaseSession*> Sessions;
  // None for the in-memory and temporary databases: their tables have
  // their own.
  std::unique_ptr<TVldPageManager> PageManager;

private:
  friend class TVldTableData;
  void AddTableData(TVldTableData* TableData);
  void RemoveTableData(TVldTableData* TableData);

  std::vector<TVldTableData*> TableDataList;
};

// The process-wide list of open database data objects. It does not own
// them; a database data leaves it when it is freed.
class TVldDatabaseDataList {
public:
  void Lock() { CriticalSection.Enter(); }
  void Unlock() { CriticalSection.Leave(); }
  void Add(TVldDatabaseData* Data);
  void Remove(TVldDatabaseData* Data);
  bool Contains(const TVldDatabaseData* Data);
  // A copy taken under the lock.
  std::vector<TVldDatabaseData*> Items();

private:
  platform::TCriticalSection CriticalSection;
  std::vector<TVldDatabaseData*> List;
};

TVldDatabaseDataList& DBDataList();

}  // namespace valdrin
