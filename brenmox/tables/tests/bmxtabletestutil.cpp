/*
 * Sets up engine tables over a file system the test supplies, changes them and reads back what
 * they hold. A TEngineSession joins a page manager, builds services and a slot table, and opens
 * tables into slots; its Shell answers a table's requests for other tables out of the same slots.
 * The full-text index stands in through a factory registered for the whole process, and its log,
 * applied words and definitions are function statics, so they outlast index objects and are shared
 * between sessions. The plain-table helpers build on this: one fills a table, one runs a statement
 * on it, and two compare rows with indexes.
 */
#include "brenmox/tables/tests/bmxtabletestutil.h"

#include <algorithm>
#include <tuple>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/text.h"

namespace brenmox::testing {

// --- TTestTableSession ------------------------------------------------------------------------

int16_t TTestTableSession::OpenTable(std::u16string_view name, std::u16string_view, uint16_t rights, bool quiet) {
  const std::string table = platform::WideToAnsi(name);
  Calls.push_back("OpenTable " + table);
  // Runs before the lookup, so a table the hook opens or closes in this session is already taken
  // into account by Find.
  if (BeforeOpen) BeforeOpen(table);
  // A table that is already open is handed out again by its slot number; `rights` and `quiet` have
  // no effect on it.
  if (bmxtable::TBmxTable* open = Owner.Find(table)) return int16_t(open->GetRltnIdx());
  bmxtable::TBmxTable* opened = Owner.Open(table, rights, quiet);
  return opened ? int16_t(opened->GetRltnIdx()) : Owner.Result;
}

int16_t TTestTableSession::TryOpenTable(std::u16string_view name, uint16_t rights) {
  Calls.push_back("TryOpenTable " + platform::WideToAnsi(name));
  const int16_t r = OpenTable(name, u"", rights, false);
  // -37 goes straight back to the caller. After another failure the table is tried once more with
  // the low four bits of the rights cleared, so 0x1F becomes 0x10. Each try adds its own OpenTable
  // entry to Calls and runs BeforeOpen.
  if (r == -37 || r > 0) return r;
  return OpenTable(name, u"", uint16_t(rights & ~15), false);
}

int16_t TTestTableSession::WaitReadFiles(const TBmxRltnIdxSet& slots) {
  // Locks are taken in ascending slot order, and slots without a relation are passed over. The
  // call is noted only once all locks are held, so a failed wait leaves no entry.
  for (int32_t s = 1; s <= 254; ++s) {
    if (!slots.test(std::size_t(s))) continue;
    if (TBmxRelation* r = Owner.Slots->GetRelation(s)) {
      const int16_t locked = r->WaitRead();
      if (locked < 0) return locked;
    }
  }
  Calls.push_back("WaitReadFiles");
  return 0;
}

int16_t TTestTableSession::EndReadFiles(const TBmxRltnIdxSet& slots) {
  for (int32_t s = 1; s <= 254; ++s)
    if (slots.test(std::size_t(s)))
      if (TBmxRelation* r = Owner.Slots->GetRelation(s)) r->EndRead();
  Calls.push_back("EndReadFiles");
  return 0;
}

int16_t TTestTableSession::AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot,
                                                    std::string_view accessorName) {
  // Noted before the failure check, so a refused attach shows up in Calls too.
  Calls.push_back("Attach " + index.GetName() + " " + std::to_string(slot) + " " + std::string(accessorName));
  if (DictionaryFailure < 0) return DictionaryFailure;
  // No real accessor is passed, but a TRecordingFulltextIndex still logs the call, which shows
  // that the index was reached.
  index.SetDictionaryAccessor(nullptr);
  return 0;
}

// --- TEngineSession ------------------------------------------------------------------------------

TEngineSession::TEngineSession(TMrvFileSystem& fs, std::string directory, int16_t sessionNumber,
                               TBmxPageManager* manager, int32_t cacheKilobytes)
    : Fs(fs), Directory(std::move(directory)), Session(sessionNumber), CacheKilobytes(cacheKilobytes) {
  // Without a manager from outside the session makes its own; passing one lets several sessions
  // share it, each registered under its session number.
  if (!manager) {
    OwnManager = std::make_unique<TBmxPageManager>();
    manager = OwnManager.get();
  }
  Manager = manager;
  Manager->RegisterClient(Session, CacheKilobytes);
  Services = std::make_unique<TBmxServices>(Session);
  Services->SetDataFileSystem(&fs);
  Services->SetLockFileSystem(&fs);
  Services->SetOSFileSystem(&fs);
  Services->ConnectionId = 1000u + uint32_t(sessionNumber);
  Services->ConnectionName = "test" + std::to_string(sessionNumber);
  Services->SetCoder(std::make_unique<TTestCoder>(Session));
  Services->SetSolver(std::make_unique<TTestSolver>());
  Slots = std::make_unique<TBmxRelationSlots>(Services.get());
  // The lambda captures nothing, so the slot table travels as the context pointer, and name
  // lookups by the services end in this session's slots.
  Services->SetRltnCallbacks(
      [](void* context, std::string_view name) -> int16_t {
        return static_cast<TBmxRelationSlots*>(context)->FindRltnIdx(name);
      },
      Slots.get(), nullptr, nullptr);
}

TEngineSession::~TEngineSession() {
  // The order matters: tables close while services and page manager still exist, the slots go
  // before the services their tables point to, and the manager is released last, with the same
  // kilobytes that were registered. The cast gives null for an empty slot or a relation of another
  // kind, which skips it.
  for (int32_t s = 1; s <= 254; ++s)
    if (auto* t = dynamic_cast<bmxtable::TBmxTable*>(Slots->GetRelation(s))) t->Close();
  Slots.reset();
  Services.reset();
  Manager->UnregisterClient(Session, CacheKilobytes);
}

int16_t TEngineSession::Create(const std::string& table, int16_t level, const std::vector<TTableColumn>& columns,
                               const std::vector<TBmxCandidateKeyDef*>& keys,
                               const std::vector<TBmxForeignKeyDef*>& rules, uint16_t rights) {
  // This table lives only for the call and takes no slot; to use the new files, call Open
  // afterwards.
  bmxtable::TBmxTable t(Services.get());
  t.SetPageManager(Manager);
  t.SetRights(rights);
  t.SetFileName(FileNameOf(table));
  t.InitDataFile(level);
  for (const TTableColumn& c : columns) {
    const int32_t r = t.GetDataFile()->AddColumn(c.Name, c.Type, c.Size, c.Options, c.Details, c.Expression);
    if (r < 0) return int16_t(r);
  }
  TMrvObjectList keyList(true);
  for (TBmxCandidateKeyDef* k : keys) keyList.Add(k);
  TBmxNamedDefs ruleList(true);
  // The list takes over each rule, so the caller must have made it with new and must not delete it
  // afterwards.
  for (TBmxForeignKeyDef* r : rules) ruleList.Add(std::unique_ptr<TBmxNamedDef>(r));
  return t.NewFile(&keyList, &ruleList);
}

bmxtable::TBmxTable* TEngineSession::Open(const std::string& table, uint16_t rights, bool quiet) {
  auto t = std::make_unique<bmxtable::TBmxTable>(Services.get());
  t->SetPageManager(Manager);
  t->SetFileName(FileNameOf(table));
  t->SetSession(&Shell);
  t->SetRights(rights);
  // Kept because ownership moves into the slot table on the next line; the pointer is good only as
  // long as the slot is.
  bmxtable::TBmxTable* raw = t.get();
  const int16_t slot = Slots->AddRelation(std::move(t));
  if (slot <= 0) {
    Result = slot;
    return nullptr;
  }
  // The table has its slot before it opens, so a failed opening must give the slot back. Result
  // keeps the error for OpenTable to return.
  Result = raw->Open(quiet);
  if (Result < 0) {
    Slots->FreeRelation(slot);
    return nullptr;
  }
  return raw;
}

void TEngineSession::Close(bmxtable::TBmxTable* table) {
  if (!table) return;
  // The slot number is read from the table before its slot is freed; the caller must not use the
  // pointer after this.
  table->Close();
  Slots->FreeRelation(table->GetRltnIdx());
}

bmxtable::TBmxTable* TEngineSession::Find(const std::string& table) {
  return dynamic_cast<bmxtable::TBmxTable*>(Slots->FindRelation(table));
}

std::vector<uint8_t> NewRecord(bmxtable::TBmxTable& table) {
  std::vector<uint8_t> record(std::size_t(table.GetRecordSize()), 0);
  return record;
}

// --- TRecordingFulltextIndex --------------------------------------------------------------------------

namespace {
struct TStoredDefinition {
  std::vector<uint16_t> Columns;
  std::string Dictionary;
};
// Keyed by file name. NewFile writes an entry and Open reads it, often through another index
// object. Install does not empty this map, so entries last as long as the process.
std::map<std::string, TStoredDefinition>& StoredDefinitions() {
  static std::map<std::string, TStoredDefinition> table;
  return table;
}

// Words as the classic cut makes them: runs of letters and digits.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // The cast is needed because isalnum and tolower are undefined for negative char values.
    // "Ab1-c" gives "ab1" and "c".
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += char(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!word.empty()) words.push_back(word);
  return words;
}
}  // namespace

std::vector<std::string>& TRecordingFulltextIndex::Log() {
  static std::vector<std::string> log;
  return log;
}

std::map<std::string, std::map<std::string, std::vector<int32_t>>>& TRecordingFulltextIndex::Applied() {
  static std::map<std::string, std::map<std::string, std::vector<int32_t>>> applied;
  return applied;
}

int16_t& TRecordingFulltextIndex::NewFileFailure() {
  static int16_t failure = 0;
  return failure;
}

int32_t& TRecordingFulltextIndex::FailingCall() {
  static int32_t calls = -1;
  return calls;
}

void TRecordingFulltextIndex::MayFail() {
  int32_t& left = FailingCall();
  if (left < 0) return;
  // Counts down and fires once. With 2 set, two calls pass (2 to 1, 1 to 0), the third raises and
  // leaves -1, and later calls pass again.
  if (left-- == 0) BmxEngineError(3, FileName);
}

void TRecordingFulltextIndex::Install() {
  TBmxFulltextServices services;
  services.CreateIndex = [](std::string_view name, std::unique_ptr<TBmxClientStorage> storage) {
    return std::unique_ptr<IBmxFulltextIndex>(std::make_unique<TRecordingFulltextIndex>(name, std::move(storage)));
  };
  SetBmxFulltextServices(std::move(services));
  // Each Install starts with an empty log and no planned failures. Uninstall leaves the log alone,
  // so it can still be read afterwards.
  Log().clear();
  Applied().clear();
  NewFileFailure() = 0;
  FailingCall() = -1;
}

void TRecordingFulltextIndex::Uninstall() { SetBmxFulltextServices({}); }

TRecordingFulltextIndex::TRecordingFulltextIndex(std::string_view name, std::unique_ptr<TBmxClientStorage> storage)
    : Name(name), Storage(std::move(storage)) {}

TRecordingFulltextIndex::~TRecordingFulltextIndex() { Close(); }

void TRecordingFulltextIndex::Note(const std::string& call) { Log().push_back(Name + ": " + call); }

bool TRecordingFulltextIndex::IncludesColumn(int32_t column) const {
  // Compares 16 bits only: -1 would look like 65535, which is why the callers rule out numbers
  // below 1 first.
  return std::find(Columns.begin(), Columns.end(), uint16_t(column)) != Columns.end();
}

void TRecordingFulltextIndex::SetDictionaryAccessor(std::shared_ptr<TBmxAccessor>) { Note("SetDictionaryAccessor"); }

void TRecordingFulltextIndex::NewFile() {
  Note("NewFile " + FileName);
  // Raised after the log entry but before the storage is touched, so a planned failure leaves
  // neither a file nor a stored definition.
  if (NewFileFailure() != 0) BmxEngineError(NewFileFailure(), FileName);
  Storage->SetFileName(platform::AnsiToWide(FileName));
  Storage->NewStorage();
  StoredDefinitions()[FileName] = {Columns, Dictionary};
  IsOpen = true;
}

void TRecordingFulltextIndex::Open() {
  Note("Open");
  auto it = StoredDefinitions().find(FileName);
  // A missing definition and a storage that will not open both surface as engine error 2, so the
  // table sees one kind of failure.
  if (it == StoredDefinitions().end()) BmxEngineError(2, FileName);
  Storage->SetFileName(platform::AnsiToWide(FileName));
  try {
    Storage->Open(false, false);
  } catch (const platform::Exception&) {
    BmxEngineError(2, FileName);
  }
  // Replaces whatever SetColumns and SetDictionaryTableName gave before with what NewFile stored.
  Columns = it->second.Columns;
  Dictionary = it->second.Dictionary;
  IsOpen = true;
}

void TRecordingFulltextIndex::Close() {
  if (!IsOpen) return;
  // Cleared first, so that if closing the storage throws, the destructor's Close does not try
  // again.
  IsOpen = false;
  if (Storage->IsOpen()) Storage->Close();
}

void TRecordingFulltextIndex::GetStorages(std::vector<TBmxClientStorage*>& storages) {
  if (Storage->IsOpen()) storages.push_back(Storage.get());
}

void TRecordingFulltextIndex::Flush() { Note("Flush"); }
// Drops only the changes not yet applied; Applied keeps its words.
void TRecordingFulltextIndex::Undo() { Pending.clear(); }

void TRecordingFulltextIndex::Clear() {
  Note("Clear");
  Applied()[FileName].clear();
}

void TRecordingFulltextIndex::ClearDictionary() { Note("ClearDictionary"); }

void TRecordingFulltextIndex::StartScan() {
  Note("StartScan");
  Pending.clear();
}

void TRecordingFulltextIndex::StartRecord(int32_t recordNo) {
  // Comes before Note, so a call that is made to fail leaves no log entry.
  MayFail();
  Note("StartRecord " + std::to_string(recordNo));
}

void TRecordingFulltextIndex::InsertStrings(const TBmxFulltextTexts& texts, int32_t recordNo) {
  MayFail();
  for (const TBmxBlobData& t : texts) {
    if (t.ColumnNo <= 0 || !IncludesColumn(t.ColumnNo)) continue;
    const std::string text = t.Content + platform::WideToAnsi(t.WideContent);
    // One entry per occurrence: "a a" in record 3 ends up as 3 twice under "a". Nothing reaches
    // Applied until ApplyScan.
    for (const std::string& w : Words(text)) Pending.emplace_back(w, recordNo, +1);
  }
}

void TRecordingFulltextIndex::RemoveStrings(const TBmxFulltextTexts& texts, int32_t recordNo) {
  MayFail();
  for (const TBmxBlobData& t : texts) {
    if (t.ColumnNo <= 0 || !IncludesColumn(t.ColumnNo)) continue;
    const std::string text = t.Content + platform::WideToAnsi(t.WideContent);
    for (const std::string& w : Words(text)) Pending.emplace_back(w, recordNo, -1);
  }
}

void TRecordingFulltextIndex::EliminateFrequentWords(int32_t threshold) {
  Note("EliminateFrequentWords " + std::to_string(threshold));
}

void TRecordingFulltextIndex::ApplyScan() {
  MayFail();
  Note("ApplyScan");
  auto& words = Applied()[FileName];
  // Entries are applied in the order they came. If record 4 changes from "a b" to "b c" with the
  // removal first, "b" loses its 4, is erased, and is then made again with 4.
  for (const auto& [word, record, change] : Pending) {
    auto& records = words[word];
    if (change > 0) {
      records.push_back(record);
    } else {
      // Takes out a single occurrence, and a record that is not listed is ignored.
      const auto it = std::find(records.begin(), records.end(), record);
      if (it != records.end()) records.erase(it);
    }
    // Also removes the empty entry that looking up an unknown word has just created.
    if (records.empty()) words.erase(word);
  }
  Pending.clear();
}

void TRecordingFulltextIndex::Search(std::u16string_view text, TBmxFulltextResult*) {
  Note("Search " + platform::WideToAnsi(text));
}

// --- Plain tables and statements over them ---------------------------------------------------

std::string PlainName(int32_t code) { return "name" + std::to_string(code * 7919 % 1009); }

int16_t MakePlainTable(TMrvFileSystem& fs, const std::string& dir, int32_t rows, uint16_t rights) {
  fs.ForcePath(dir);
  // The file name is `dir` directly followed by "p.dat", so `dir` must end with its separator. The
  // session ends with this function, leaving the files for the test's own session to open.
  TEngineSession s(fs, dir);
  const std::vector<TTableColumn> columns = {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}};
  if (const int16_t made = s.Create("p", 5, columns, {}, {}, rights); made != 0) return made;
  bmxtable::TBmxTable* t = s.Open("p", uint16_t(15 | bmxtable::RightExclusive | rights));
  if (!t) return -1;
  int16_t result = 0;
  // The numbers 1 and 2 are checked because PlainIndexesAgree asks for the indexes by them. They
  // are built while the table is empty, so appending the rows fills them.
  if (t->CreateIndex("ByCode", "Code", true, 0, nullptr) != 1 || t->CreateIndex("ByName", "Name", false, 0, nullptr) != 2)
    result = -1;
  if (result == 0) result = t->WaitWrite();
  if (result == 0) {
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    for (int32_t i = 1; i <= rows && result == 0; ++i) {
      if (t->InitRecord(record) != 0) result = -1;
      t->SetInt32(record, 2, false, i);
      // Names do not follow record order: codes 1, 2 and 3 give name856, name703 and name550. They
      // repeat every 1009 codes, which is why this index is not unique.
      t->SetAnsiString(record, 3, false, PlainName(i));
      if (result == 0 && t->AppendRecord(record, nullptr) <= 0) result = -1;
    }
    // The write lock is given back after a failed row too, and the earlier failure is the one
    // reported.
    const int16_t ended = t->EndWrite();
    if (result == 0) result = ended;
  }
  s.Close(t);
  return result;
}

TPlainRows PlainRows(bmxtable::TBmxTable& t) {
  TPlainRows rows;
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
    // An unreadable record keeps its place, so that rows[n - 1] stays record n, as
    // PlainIndexesAgree expects.
    std::pair<int32_t, std::string> row{-1, "unreadable"};
    if (t.ReadRecord(n, record) == 0) {
      t.GetInt32(record, 2, row.first);
      t.GetAnsiString(record, 3, row.second);
    }
    rows.push_back(row);
  }
  return rows;
}

bool PlainIndexesAgree(bmxtable::TBmxTable& t, const TPlainRows& rows) {
  for (uint8_t index : {uint8_t(1), uint8_t(2)}) {
    if (!t.CheckIndexOpen(index, true)) return false;
    std::vector<uint8_t> key(std::size_t(t.GetIndexFile(index)->GetStoredKeySize()), 0);
    std::vector<int32_t> seen;
    for (int16_t r = t.FindFirstIndexInfo(index, key.data()); r == 0; r = t.FindNextIndexInfo(index, key.data())) {
      const int32_t n = GetKeyRecordNo(key.data());
      // Must come before the number is used as an index into `rows`.
      if (n < 1 || n > int32_t(rows.size())) return false;
      if (!seen.empty()) {
        const auto& a = rows[std::size_t(seen.back()) - 1];
        const auto& b = rows[std::size_t(n) - 1];
        // Codes must rise strictly because index 1 is unique; equal names may stand side by side
        // in index 2.
        if (index == 1 ? a.first >= b.first : a.second > b.second) return false;
      }
      seen.push_back(n);
    }
    // Once sorted, the numbers must be exactly 1 to the row count. For three rows, 1, 1, 3 fails
    // at the second place; a walk cut short by an error fails on the size.
    std::sort(seen.begin(), seen.end());
    if (seen.size() != rows.size()) return false;
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i] != int32_t(i + 1)) return false;
  }
  return true;
}

const char* StatementName(TStatement kind) {
  return kind == TStatement::Update ? "update" : kind == TStatement::DeleteSet ? "delete set" : "delete rows";
}

int16_t RunStatement(bmxtable::TBmxTable& t, TStatement kind, bool keep, int32_t* steps, std::size_t* notedAfterStep,
                     bool* rowByRow) {
  if (rowByRow) *rowByRow = false;
  t.SetEarlyReleaseOdds(0);
  // Nothing has been locked or noted yet, so this failure can return without any ending calls.
  if (!t.BeginStatementChanges()) return -1;
  int16_t failure = t.WaitWrite();
  const bool locked = failure == 0;
  // Called after each row or set. It only raises the caller's values, so `steps` and
  // `notedAfterStep` must be initialised before the call.
  auto seen = [&] {
    if (steps) *steps = std::max(*steps, t.GetEarlyWriteSteps());
    if (notedAfterStep && t.GetEarlyWriteSteps() > 0)
      *notedAfterStep = std::max(*notedAfterStep, t.GetNotedChangeCount());
  };
  std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
  std::vector<uint8_t> record = old;
  if (locked) {
    switch (kind) {
      case TStatement::Update:
        for (int32_t n = 1; n <= t.GetRecordCount() && failure == 0; ++n) {
          if ((failure = t.ReadRecord(n, old)) < 0) break;
          int32_t code = 0;
          t.GetInt32(old, 2, code);
          record = old;
          // The jump keeps new codes clear of those still waiting in the unique index, for up to
          // 100000 rows. Adding 1 would turn code 1 into 2, which the next row still holds.
          t.SetInt32(record, 2, false, code + 100000);
          t.SetAnsiString(record, 3, false, PlainName(code + 1));
          // Positive results count as success and become 0, since the loop goes on only while
          // `failure` is 0.
          failure = std::min<int16_t>(t.ReplaceRecord(old, record, nullptr, n), 0);
          seen();
        }
        break;
      case TStatement::DeleteSet: {
        std::vector<int32_t> numbers;
        // Ten records give 1, 4, 7 and 10.
        for (int32_t n = 1; n <= t.GetRecordCount(); n += 3) numbers.push_back(n);
        failure = t.DeleteRecordSet(numbers);
        seen();
        // This value is an answer rather than an error: the set was left to the caller, so
        // `failure` is reset before the single deletions.
        if (failure == bmxtable::TBmxTable::kDeleteRowByRow) {
          if (rowByRow) *rowByRow = true;
          failure = 0;
          // Highest first, so the numbers still to come lie below every record already deleted.
          for (auto n = numbers.rbegin(); n != numbers.rend() && failure == 0; ++n) {
            failure = std::min<int16_t>(t.DeleteRecord(record, *n), 0);
            seen();
          }
        }
        break;
      }
      case TStatement::DeleteRows:
        // The count is read once, before the first deletion: five records give 5, 3, 1.
        for (int32_t n = t.GetRecordCount(); n >= 1 && failure == 0; n -= 2) {
          failure = std::min<int16_t>(t.DeleteRecord(record, n), 0);
          seen();
        }
        break;
    }
  }
  // Reached even when the lock was refused, because the changes were begun before it. With the
  // lock held, they are kept or taken back before EndWrite releases it, and a failed statement is
  // taken back whatever `keep` says.
  const int16_t ended = t.EndStatementChanges(keep && failure == 0);
  if (failure == 0) failure = ended;
  if (locked) {
    const int16_t released = t.EndWrite();
    if (failure == 0) failure = released;
  }
  return failure;
}

}  // namespace brenmox::testing
