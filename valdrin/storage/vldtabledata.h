#pragma once
// The shared state of one open table: one object per table and open
// database, shared by every cursor of every session of the process. This is
// the part the database data relies on (name, list membership, the shared
// lock, rollback); the table's stepping, counts and searches build on it.

#include <cstdint>
#include <string>
#include <string_view>

namespace valdrin {

class TVldDatabaseData;

class TVldTableData {
public:
  // Joins the database's table data list under its lock.
  TVldTableData(TVldDatabaseData& DatabaseData, std::string_view TableName);
  // Leaves the list under the database's lock.
  virtual ~TVldTableData();
  TVldTableData(const TVldTableData&) = delete;
  TVldTableData& operator=(const TVldTableData&) = delete;

  // The table's lock is its database's critical section.
  void Lock();
  void Unlock();

  // Undoes what the session's rolled-back transaction left in memory.
  virtual void Rollback(int32_t SessionID);

  const std::string& GetTableName() const { return TableName; }
  TVldDatabaseData& GetDatabaseData() const { return DatabaseData; }

protected:
  TVldDatabaseData& DatabaseData;
  std::string TableName;
};

}  // namespace valdrin
