#pragma once
// The three internal files that describe a database file as a whole.
//
// The system directory (always starting at page 2) tells where the other
// system files start. The table list names every table with its object
// number and the first pages of the table's own internal files. The sessions
// file has one byte per connection slot: a connected session holds a
// byte-range lock on its byte, which gives it its session number and lets
// every process count the connections. Layout:
// docs/formats/valdrin-system-files.md.
//
// Transacted work on the directory and the table list is done for the
// engine's own session (-2); the callers commit it. The table list
// operations work on the entries as last loaded and never save by
// themselves.
//
// Everything read from these files is checked before it is used: a size
// that is not a whole number of entries, an unknown file type, a page number
// outside the file or a slot count below 1 raise 20237 "Invalid database
// format".
//
// Concurrency: callers serialise every call (the database data's critical
// section). Between processes the sessions file's operations run under its
// file lock (byte 0 of its first page), waited for 4,500 x 20 ms through the
// platform clock and released on every path.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldinternalfile.h"

namespace valdrin {

class TVldPageManager;

inline constexpr int32_t VldSystemDirectoryPageNo = 2;

struct TVldSystemDirectoryListItem {
  static constexpr int32_t Size = 5;
  TVldDBFileType FileType = dbftUnknown;
  int32_t FirstPageNo = -1;
};

struct TVldTableListItem {
  static constexpr int32_t Size = 272;
  static constexpr int32_t MaxNameLength = 255;
  std::string TableName;  // at most 255 characters
  int32_t TableObjectID = -1;
  int32_t MetaDataFirstPageNo = -1;
  int32_t MostUpdatedFirstPageNo = -1;
  int32_t LocksFirstPageNo = -1;
};

// --- TVldSystemDirectory ------------------------------------------------------------

class TVldSystemDirectory {
public:
  explicit TVldSystemDirectory(TVldPageManager& PageManager);

  // 30392 when the new file does not start at page 2.
  void CreateDirectory();
  void LoadDirectory();
  void SaveDirectory();
  void CreateFile(TVldDBFileType FileType, int32_t FirstPageNo);
  // The first page of the first entry of that type, -1 when none.
  int32_t GetFileFirstPageNo(TVldDBFileType FileType) const;
  const std::vector<TVldSystemDirectoryListItem>& GetItems() const { return Items; }

private:
  TVldPageManager& PageManager;
  TVldInternalDBTransactedAccessFile File;
  std::vector<TVldSystemDirectoryListItem> Items;
};

// --- TVldTableListFile ----------------------------------------------------------------

class TVldTableListFile {
public:
  explicit TVldTableListFile(TVldPageManager& PageManager);

  // A new file for the engine's session, closed again; answers its first
  // page.
  int32_t CreateFile();
  // 30393 when a list is open already.
  void OpenFile(int32_t FirstPageNo);
  void CloseFile() { File.reset(); }
  bool GetIsOpened() const { return File != nullptr; }

  void Load();
  void Save();

  // Names compare after upper-casing ASCII letters and cutting to 255
  // characters; -1 when absent.
  int32_t GetTableIndex(const std::string& Name) const;
  bool TableExists(const std::string& Name) const { return GetTableIndex(Name) >= 0; }
  // 30395 when the name exists; longer names are cut to 255 characters.
  void AddTable(int32_t ObjectID, const std::string& Name, int32_t MetaDataPageNo, int32_t MostUpdatedPageNo,
                int32_t LocksPageNo);
  // 30396 when the name is missing.
  void OpenTable(const std::string& Name, int32_t& ObjectID, int32_t& MetaDataPageNo, int32_t& MostUpdatedPageNo,
                 int32_t& LocksPageNo) const;
  // 30405 when the name is missing.
  void RemoveTable(const std::string& Name);
  // 30397 when the old name is missing. The new name is not checked against
  // the other entries; lookups find the first of equal names.
  void RenameTable(const std::string& OldName, const std::string& NewName);
  // Loads the list from the file and lists the names in list order.
  void GetTablesList(std::vector<std::string>& Names);

  const std::vector<TVldTableListItem>& GetItems() const { return Items; }

private:
  TVldInternalDBTransactedAccessFile& Opened();

  TVldPageManager& PageManager;
  std::unique_ptr<TVldInternalDBTransactedAccessFile> File;
  std::vector<TVldTableListItem> Items;
};

// --- TVldActiveSessionsFile -----------------------------------------------------------

class TVldActiveSessionsFile {
public:
  explicit TVldActiveSessionsFile(TVldDirectPageAccess& Access);

  // A new file of SlotCount bytes, closed again; answers its first page.
  int32_t CreateFile(int32_t SlotCount);
  // The slot count is the stored size, or what the chain can hold when that
  // is smaller. 20237 when no slot is left.
  void OpenFile(int32_t FirstPageNo);
  void CloseFile() { File.reset(); }
  bool GetIsOpened() const { return File != nullptr; }
  int32_t GetStartPageNo() const;
  int32_t GetSlotCount() const { return SlotCount; }

  // Outside multi-user mode 0 with nothing locked. Otherwise the first slot
  // whose byte this handle can lock; 20094 when none is free.
  int32_t MultiUserConnect();
  // 20095 when the slot's byte cannot be unlocked.
  void MultiUserDisconnect(int32_t Slot);
  // Locks every slot when none is locked by anyone; false otherwise, with
  // nothing locked.
  bool SingleUserConnect();
  void SingleUserDisconnect();
  // Slots locked by any process, this one included.
  int32_t GetDBFileConnectionsCount();

  // Every operation above fails with 20098 "Cannot lock sessions file" when
  // the file lock cannot be had (nothing is changed then), and with its own
  // code when the lock cannot be released.
  static constexpr int32_t LockFailedCode = err::SessionsFileLock;

private:
  // Runs Work under the file lock; ReleaseCode is raised when the release
  // fails and no other error is on its way out.
  template <class F>
  auto UnderFileLock(int32_t ReleaseCode, F&& Work) -> decltype(Work());
  TVldInternalDBDirectAccessFile& Opened();
  int32_t StoredSlotCount();

  TVldDirectPageAccess& Access;
  std::unique_ptr<TVldInternalDBDirectAccessFile> File;
  int32_t SlotCount = 0;
};

}  // namespace valdrin
