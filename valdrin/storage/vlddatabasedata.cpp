/*
 * Keeps the sessions and table data of one database in plain pointer lists, and the process's
 * databases in a list of their own. Methods that touch a list enter their object's critical
 * section themselves and call one another while inside it, so that section must allow nesting by
 * one thread. Commit reaches the page manager alone, whereas a rollback goes to the page manager
 * first and then to each table data. Table data come and go through AddTableData and
 * RemoveTableData, and the destructor relies on the latter.
 */
#include "valdrin/storage/vlddatabasedata.h"

#include <algorithm>
#include <mutex>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {

namespace {

// Table names compare as the system's upper case of Windows-1252 text, so
// the answer never depends on the process locale.
bool SameName(std::string_view A, std::string_view B) {
  // Each byte maps to one byte, so names of different length can never match.
  if (A.size() != B.size()) return false;
  const TVldCharTable& upper = ToUpperChars();
  // The casts keep bytes above 127 from becoming negative indexes where char is signed.
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

}  // namespace

// --- TVldDatabaseData ----------------------------------------------------------

TVldDatabaseData::TVldDatabaseData() = default;

// The loop ends only because each deleted table data leaves TableDataList, entering the critical
// section a second time. The inner block releases that section before Remove takes the list's
// lock, in keeping with the lock order.
TVldDatabaseData::~TVldDatabaseData() {
  {
    std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
    // Each table data takes itself out of the list as it goes.
    while (!TableDataList.empty()) delete TableDataList.front();
  }
  DBDataList().Remove(this);
}

// Duplicates are not looked for: a session connected twice is listed twice, and one
// DisconnectSession removes both entries.
void TVldDatabaseData::ConnectSession(TVldBaseSession& Session) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  Sessions.push_back(&Session);
  Session.SessionID = 0;
}

void TVldDatabaseData::DisconnectSession(TVldBaseSession& Session) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  Sessions.erase(std::remove(Sessions.begin(), Sessions.end(), &Session), Sessions.end());
}

bool TVldDatabaseData::FreeIfNoSessionsConnected() {
  {
    // The guard must end before the delete, or it would leave a critical section already destroyed
    // with the object.
    std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
    if (!Sessions.empty()) return false;
  }
  delete this;
  return true;
}

void TVldDatabaseData::GetTablesList(std::vector<std::string>& Strings) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  for (const TVldTableData* tableData : TableDataList) Strings.push_back(tableData->GetTableName());
}

bool TVldDatabaseData::TableExists(std::string_view Name) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  std::vector<std::string> names;
  // Goes through the virtual GetTablesList, so an override decides which names exist;
  // FindTableData looks only at table data in memory.
  GetTablesList(names);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, Name); });
}

TVldTableData* TVldDatabaseData::FindTableData(std::string_view TableName) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  for (TVldTableData* tableData : TableDataList)
    if (SameName(tableData->GetTableName(), TableName)) return tableData;
  return nullptr;
}

// Search and creation share one hold of the lock, so two threads asking for the same name cannot
// both create it.
TVldTableData* TVldDatabaseData::FindOrCreateTableData(TVldCursor* Cursor, std::string_view TableName) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  if (TVldTableData* found = FindTableData(TableName)) return found;
  return CreateTableData(Cursor, TableName);
}

void TVldDatabaseData::Commit(int32_t SessionID, bool) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  // Without a page manager there is nothing to apply here.
  if (PageManager) PageManager->ApplyChanges(SessionID);
}

void TVldDatabaseData::Rollback(int32_t SessionID) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  if (PageManager) PageManager->CancelChanges(SessionID);
  // A table data's rollback may not add or remove table data, but iterate
  // over a copy all the same so that a misbehaving one cannot invalidate
  // the loop.
  const std::vector<TVldTableData*> tables = TableDataList;
  for (TVldTableData* tableData : tables) tableData->Rollback(SessionID);
}

void TVldDatabaseData::AddTableData(TVldTableData* TableData) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  TableDataList.push_back(TableData);
}

void TVldDatabaseData::RemoveTableData(TVldTableData* TableData) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  TableDataList.erase(std::remove(TableDataList.begin(), TableDataList.end(), TableData), TableDataList.end());
}

// --- TVldDatabaseDataList --------------------------------------------------------

void TVldDatabaseDataList::Add(TVldDatabaseData* Data) {
  // Adding a listed database again changes nothing, unlike AddTableData, which appends
  // unconditionally.
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  if (std::find(List.begin(), List.end(), Data) == List.end()) List.push_back(Data);
}

void TVldDatabaseDataList::Remove(TVldDatabaseData* Data) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  List.erase(std::remove(List.begin(), List.end(), Data), List.end());
}

// Compares pointer values only and never looks into Data.
bool TVldDatabaseDataList::Contains(const TVldDatabaseData* Data) {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  return std::find(List.begin(), List.end(), Data) != List.end();
}

// The copy can be walked without the lock, but it does not keep the listed objects alive.
std::vector<TVldDatabaseData*> TVldDatabaseDataList::Items() {
  std::lock_guard<platform::TCriticalSection> guard(CriticalSection);
  return List;
}

TVldDatabaseDataList& DBDataList() {
  static TVldDatabaseDataList* list = new TVldDatabaseDataList;  // outlives every database data
  return *list;
}

}  // namespace valdrin
