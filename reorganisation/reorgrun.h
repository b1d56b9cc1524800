#pragma once
// TReorgRun: the reorganisation itself, in plain C++ so that the work form,
// the tests and a process of their own drive the same code. With the
// product closed it deletes the lock and record-move files of the data
// directory, then for the product databases 6 down to 2 drops left-over
// temporary tables, repairs every table and rebuilds each of its indexes.
//
// What the run shows goes to its view callbacks (status line, progress bar,
// hourglass) and, for boxes, to platform::Ui(). Texts are UTF-8.
//
// The run refuses a data directory that is not an existing directory
// holding at least one product database before it deletes anything. It
// deletes work files only directly inside the data directory, only regular
// files, never through a link, and passes over a file another process holds
// open. A "~" table is dropped only beside its original; one whose original
// is missing is left for the engine, which puts it back when the original
// is opened (see DropTemporaryTables).
//
// A table that cannot be opened or repaired shows its error and the run
// goes on; a failure to empty "netLogIn", to list or rebuild an index or to
// delete a temporary table ends the run with EReorgRunError, which names
// the database, the table and the index.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "platform/exception.h"
#include "reorganisation/rsettings.h"

namespace reorganisation {

class EReorgRunError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// The settings database beside the program and its settings table.
inline constexpr const char* kSettingsDatabaseFile = "OLKEDaten1.bmxd";
inline constexpr const char* kSettingsDatabaseName = "OLKEDATEN1";
inline constexpr const char* kSettingsTableName = "admeinst";
inline constexpr const char* kDataPathField = "LPDaten";
// The name under which the run connects the product database in work.
inline constexpr const char* kWorkDatabaseName = "HOLEREFILE";
inline constexpr const char* kNetLogInTable = "netLogIn";

// The product databases, in the order the run takes them.
std::vector<std::string> ProductDatabaseFiles();

// "Datei <Name> wird z.Zt. reorganisiert..."
std::string WorkText(const std::string& Name);

// Why DataPath cannot be the data directory, or empty when it can: it must
// name an existing directory (not the file system's root) that holds at
// least one product database.
std::string DataDirectoryRefusal(const std::string& DataPath);

// The message of a failure the run does not handle itself goes to a box and
// to standard error.
void ShowRunFailure(const std::string& Text);

class TReorgRun {
public:
  // DataPath: the data directory as the settings table gives it.
  TReorgRun(std::string DataPath, TReorgSettings Settings);
  ~TReorgRun();
  TReorgRun(const TReorgRun&) = delete;
  TReorgRun& operator=(const TReorgRun&) = delete;

  // --- the components of the work
  brenmox::TBmxDatabase BmxDatabase13;
  brenmox::bmxdataset::TBmxTable tblFile1;
  brenmox::bmxdataset::TBmxTable tblEinst1;
  // The table names of the database in work.
  std::vector<std::string> ListBox1;

  // --- the view
  std::string StatusText;
  int32_t ProgressMax = 100;
  int32_t ProgressPosition = 0;
  // The status line changed (it is repainted at once).
  std::function<void(const std::string&)> OnStatus;
  // The bar's maximum or position changed.
  std::function<void()> OnProgress;
  // The hourglass is shown (true) or the cursor restored.
  std::function<void(bool)> OnBusy;
  // A line for standard error and whoever watches the run: what the run did
  // beyond the status line (a table put back, a work file it left).
  std::function<void(const std::string&)> OnNote;

  // The whole run. False when the data directory was refused (a box says
  // why; nothing was touched). Raises EReorgRunError for a failure that
  // ends the run.
  bool Execute();

  // The parts of the run.
  void DeleteWorkFiles();
  void ReorganiseAllDatabases();
  void ReorganiseDatabase(const std::string& FileName);
  bool CheckDatabase(const std::string& FileName);
  bool ListTables(const std::string& FileName);
  void DropTemporaryTables();
  void ReorganiseTables();
  bool ReorganiseTable(const std::string& Name);
  // A click on the work form after the run: closes the last table, empties
  // "netLogIn" when that was it, and leaves the database closed.
  void FormClick();

  void SetStatus(const std::string& Text);
  void SetProgress(int32_t Max, int32_t Position);
  void SetProgressPosition(int32_t Position);

  const std::string& DataPath() const { return FDataPath; }

private:
  bool ConnectDatabase(const std::string& FileName, bool KeepConnected, bool Information);
  void DeleteWorkFilesMatching(const char* Mask);
  // The run ends: the database, table and index it was at, and why.
  [[noreturn]] void Fail(const std::string& Table, const std::string& Index, const std::exception& Cause);
  void DeleteTemporaryTable(const std::string& Name);
  bool IsBesideOriginal(const std::string& Name) const;
  void Note(const std::string& Text);

  std::string FDataPath;
  TReorgSettings FSettings;
  std::string FDatabaseFile;
};

}  // namespace reorganisation
