#pragma once
// Test support for engine tables: a session's worth of services over one
// file system, a shell of the session interface, a full-text index that
// records what the table asks of it, and helpers that create and open
// tables.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablesession.h"

namespace brenmox::testing {

// One column of a table to create: the data file's AddColumn arguments.
struct TTableColumn {
  TTableColumn(std::string name, uint8_t type, int32_t size = 0, uint32_t options = 0, std::string details = {},
               std::u16string expression = {})
      : Name(std::move(name)),
        Type(type),
        Size(size),
        Options(options),
        Details(std::move(details)),
        Expression(std::move(expression)) {}
  std::string Name;
  uint8_t Type;
  int32_t Size;
  uint32_t Options;
  std::string Details;
  std::u16string Expression;
};

class TEngineSession;

// The session interface over a TEngineSession: tables open in its slots,
// read locks through the relations, and the dictionary accessor recorded.
class TTestTableSession : public IBmxTableSession {
public:
  explicit TTestTableSession(TEngineSession& owner) : Owner(owner) {}
  int16_t OpenTable(std::u16string_view name, std::u16string_view password, uint16_t rights, bool quiet) override;
  int16_t TryOpenTable(std::u16string_view name, uint16_t rights) override;
  int16_t WaitReadFiles(const TBmxRltnIdxSet& slots) override;
  int16_t EndReadFiles(const TBmxRltnIdxSet& slots) override;
  int16_t AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot, std::string_view accessorName) override;

  std::vector<std::string> Calls;
  int16_t DictionaryFailure = 0;
  // Runs first in every OpenTable with the name asked for: a table opening
  // its parent tables asks in the middle of its own opening, so a test can
  // let another session act at that moment.
  std::function<void(const std::string&)> BeforeOpen;

private:
  TEngineSession& Owner;
};

// Services, page manager, slot table and session shell of one session over
// a file system; tables are made and opened by name in `Directory`.
class TEngineSession {
public:
  // `fs` is not owned and must outlive the session. The session adds
  // `cacheKilobytes` to the manager's cache limit while it lives.
  TEngineSession(TMrvFileSystem& fs, std::string directory, int16_t sessionNumber = 1,
                 TBmxPageManager* manager = nullptr, int32_t cacheKilobytes = 4096);
  ~TEngineSession();
  TEngineSession(const TEngineSession&) = delete;
  TEngineSession& operator=(const TEngineSession&) = delete;

  std::string FileNameOf(const std::string& table) const { return Directory + table + ".dat"; }
  // Creates the table's files: 0 or the negated error. `rights` may ask
  // for secure flush (bmxtable::RightSecureFlush).
  int16_t Create(const std::string& table, int16_t level, const std::vector<TTableColumn>& columns,
                 const std::vector<TBmxCandidateKeyDef*>& keys = {}, const std::vector<TBmxForeignKeyDef*>& rules = {},
                 uint16_t rights = 0);
  // Opens the table in a slot: the table, or nullptr with Result set.
  bmxtable::TBmxTable* Open(const std::string& table, uint16_t rights, bool quiet = false);
  void Close(bmxtable::TBmxTable* table);
  bmxtable::TBmxTable* Find(const std::string& table);

  TMrvFileSystem& Fs;
  std::string Directory;
  std::unique_ptr<TBmxPageManager> OwnManager;
  TBmxPageManager* Manager;
  int16_t Session;
  int32_t CacheKilobytes;
  std::unique_ptr<TBmxServices> Services;
  std::unique_ptr<TBmxRelationSlots> Slots;
  TTestTableSession Shell{*this};
  int16_t Result = 0;
};

// A full-text index that keeps its definition beside its file in a table of
// the process and writes every call into Log. Register with Install().
class TRecordingFulltextIndex : public IBmxFulltextIndex {
public:
  TRecordingFulltextIndex(std::string_view name, std::unique_ptr<TBmxClientStorage> storage);
  ~TRecordingFulltextIndex() override;

  static void Install();
  static void Uninstall();
  // Every call of every index, "<index>: <call>".
  static std::vector<std::string>& Log();
  // Words applied per file: word -> records (from InsertStrings texts).
  static std::map<std::string, std::map<std::string, std::vector<int32_t>>>& Applied();
  // When set, NewFile raises this engine error.
  static int16_t& NewFileFailure();
  // How many upkeep calls (StartRecord, InsertStrings, RemoveStrings,
  // ApplyScan, of any index) succeed before one raises engine error 3
  // without doing anything; -1: none raises.
  static int32_t& FailingCall();

  const std::string& GetName() const override { return Name; }
  void SetFileName(std::string_view fileName) override { FileName.assign(fileName); }
  const std::string& GetFileName() const override { return FileName; }
  void SetVersion(int16_t level) override { Level = level; }
  void SetPageSize(int32_t pageSize) override { PageSize = pageSize; }
  void SetColumnList(std::string_view columns) override { ColumnList.assign(columns); }
  const std::string& GetColumnList() const override { return ColumnList; }
  void SetDictionaryTableName(std::string_view name) override { Dictionary.assign(name); }
  const std::string& GetDictionaryTableName() const override { return Dictionary; }
  void SetColumns(const std::vector<uint16_t>& columns) override { Columns = columns; }
  const std::vector<uint16_t>& GetColumns() const override { return Columns; }
  bool IncludesColumn(int32_t column) const override;
  void SetReadOnly(bool) override {}
  void SetExclusive(bool) override {}
  void SetDictionaryAccessor(std::shared_ptr<TBmxAccessor> accessor) override;
  void NewFile() override;
  void Open() override;
  void Close() override;
  bool GetIsOpen() const override { return IsOpen; }
  void PrepareFlush() override {}
  void GetStorages(std::vector<TBmxClientStorage*>& storages) override;
  void Flush() override;
  void UpdateDir() override {}
  void Undo() override;
  void Clear() override;
  void ClearDictionary() override;
  void StartScan() override;
  void StartRecord(int32_t recordNo) override;
  void InsertStrings(const TBmxFulltextTexts& texts, int32_t recordNo) override;
  void RemoveStrings(const TBmxFulltextTexts& texts, int32_t recordNo) override;
  int32_t GetCurrentWordCount() const override { return int32_t(Pending.size()); }
  void EliminateFrequentWords(int32_t threshold) override;
  void ApplyScan() override;
  void Search(std::u16string_view text, TBmxFulltextResult* result) override;

private:
  void Note(const std::string& call);
  void MayFail();
  std::string Name;
  std::string FileName;
  std::string ColumnList;
  std::string Dictionary;
  std::vector<uint16_t> Columns;
  int16_t Level = 5;
  int32_t PageSize = 0;
  bool IsOpen = false;
  std::unique_ptr<TBmxClientStorage> Storage;
  // (word, record, +1 or -1) of the running scan.
  std::vector<std::tuple<std::string, int32_t, int32_t>> Pending;
};

// Record helpers over a table's columns.
std::vector<uint8_t> NewRecord(bmxtable::TBmxTable& table);

// A table "p" without memo or blob columns, so that a statement notes its
// changes, with a unique index on Code (number 1) and one on Name (2), and
// `rows` rows (Code 1 to rows). `rights` go to its creation and opening
// (secure flush). 0 or the failure.
int16_t MakePlainTable(TMrvFileSystem& fs, const std::string& dir, int32_t rows, uint16_t rights = 0);
std::string PlainName(int32_t code);
// Code and Name of each record, in record order.
using TPlainRows = std::vector<std::pair<int32_t, std::string>>;
TPlainRows PlainRows(bmxtable::TBmxTable& t);
// Both indexes hold every record once, in the order of their keys.
bool PlainIndexesAgree(bmxtable::TBmxTable& t, const TPlainRows& rows);

// Statements over a plain table: every row updated (both keys change), a
// third of the rows deleted at once, every other row deleted one by one
// from the end.
enum class TStatement { Update, DeleteSet, DeleteRows };
const char* StatementName(TStatement kind);
// Runs one as the SQL layer does: its changes noted, under its own write
// lock, kept or taken back at its end; a delete of many rows that the table
// leaves to the rows one by one deletes them one by one, from the highest.
// The first failure (0 when none); `steps` gets the most steps written
// early seen during it, `notedAfterStep` the most changes it still noted
// after a row or a set once it had written a step, `rowByRow` whether a
// delete of many rows went row by row.
int16_t RunStatement(bmxtable::TBmxTable& t, TStatement kind, bool keep, int32_t* steps = nullptr,
                     std::size_t* notedAfterStep = nullptr, bool* rowByRow = nullptr);

}  // namespace brenmox::testing
