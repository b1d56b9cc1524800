// Moving whole tables: import, export, copy (also the copy behind the
// database maintenance), batch move and the SQL script export.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/clock.h"
#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/streams.h"
#include "platform/finally.h"
#include "platform/text.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldlexer.h"

namespace valdrin {

using namespace platform;

namespace {

// Compares byte by byte through the uppercase table, after a length check that settles most
// unequal names. The cast to an unsigned byte matters: a plain char above 127 could become a
// negative index.
bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  const TVldCharTable& upper = ToUpperChars();
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

// Doubles each apostrophe inside the text, so that O'Brien becomes 'O''Brien' and the literal ends
// where it should.
std::string Quoted(const std::string& Text) {
  std::string out = "'";
  for (char c : Text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A name as the script writes it: bare when it is a plain word of letters,
// digits and underscores, not starting with a digit, that is no reserved
// word, else between
// apostrophes (so that a name holding a quote or a ";" cannot end the
// statement it stands in).
std::string WrittenName(const std::string& Name) {
  // A leading digit would be read as the start of a number.
  bool plain = !Name.empty() && !(Name[0] >= '0' && Name[0] <= '9');
  // Order_1 stays bare, while 2nd, my name and an empty name are put between apostrophes. The
  // limit of 128 keeps out letters that isalnum accepts only in some locales.
  for (char c : Name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 128) && c != '_') plain = false;
  }
  // A negative result from FindReservedWord means the name is not a reserved word.
  if (plain && FindReservedWord(Name) < 0) return Name;
  return Quoted(Name);
}

// Patterns with three values leave the other arguments at 0, which snprintf ignores. A longer
// result would be cut to the buffer, not written past it.
std::string Format(const char* Pattern, int A, int B, int C, int D = 0, int E = 0, int F = 0) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, Pattern, A, B, C, D, E, F);
  return buffer;
}

// Clears the destination before reading the source, so the two must be different objects.
void CopyFieldDefs(TFieldDefs& From, TFieldDefs& To) {
  To.Clear();
  for (int32_t i = 0; i < From.Count(); ++i) To.AddFieldDef()->Assign(From[i]);
}

// Like CopyFieldDefs, it empties the destination first and must not be given the same object
// twice.
void CopyIndexDefs(TIndexDefs& From, TIndexDefs& To) {
  To.Clear();
  for (int32_t i = 0; i < From.Count(); ++i) To.AddIndexDef()->Assign(From[i]);
}

std::string FieldBytes(TField* Field) {
  const std::vector<uint8_t> bytes = Field->AsBytes();
  return std::string(bytes.begin(), bytes.end());
}

// Sizes the text from the stream, then cuts it to what was really read, so a short read leaves no
// zero bytes at the end. A negative size or count is taken as 0.
std::string BlobBytes(TDataSet& DataSet, TField* Field) {
  std::unique_ptr<TStream> stream = DataSet.CreateBlobStream(Field, bmRead);
  std::string bytes(static_cast<size_t>(std::max<int64_t>(stream->GetSize(), 0)), '\0');
  stream->Seek(0, soBeginning);
  const int64_t read = stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<int64_t>(read, 0)));
  return bytes;
}

// The file a database component stands for, as the copy compares them.
std::string ResolvedDatabaseFile(TVldDatabase* Database, const std::string& DatabaseName) {
  // These two names stand for no file and are returned as written. A database without a file name
  // is likewise known by its database name.
  if (SameText(DatabaseName, "MEMORY") || SameText(DatabaseName, "TEMP")) return DatabaseName;
  std::string file = Database ? Database->GetDatabaseFileName() : std::string();
  if (file.empty()) return DatabaseName;
  std::error_code error;
  // Makes different spellings of one path equal, so that data/../data/a and data/a compare as the
  // same file. The weak form also accepts a path whose last parts do not exist yet. If it fails,
  // the path is used as given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
  return error ? file : canonical.string();
}

}  // namespace

// --- import -------------------------------------------------------------------------------------------------

bool TVldTable::ImportTable(TDataSet* Source) {
  std::string log;
  return ImportTable(Source, log, nullptr);
}

// Creates this table from the source's definitions and fills it with the source's rows. Log is
// added to, not replaced, and the result is true only if nothing was added. Creation and copy
// problems are therefore told by a false result and a line in Log, while other errors are raised.
bool TVldTable::ImportTable(TDataSet* Source, std::string& Log, TIndexDefs* ImportIndexDefs) {
  if (!Active()) TDataSet::SetFiltered(false);
  // Remembers what the caller's log already held, so that older messages do not count as a failure
  // of this import.
  const std::string entry = Log;
  CheckInactive();
  // All four sets are cleared because CreateTable prefers the advanced ones: leftovers there would
  // win over the plain definitions filled in below for a foreign source.
  IndexDefs().Clear();
  AdvIndexDefs().Clear();
  FieldDefs().Clear();
  AdvFieldDefs().Clear();
  if (auto* vldSource = dynamic_cast<TVldDataSet*>(Source)) {
    // A closed source may not have read its field definitions yet.
    if (!vldSource->Active()) vldSource->FieldDefs().Update();
    vldSource->IndexDefs().Update();
    AdvFieldDefs().Assign(vldSource->AdvFieldDefs());
    AdvIndexDefs().Assign(vldSource->AdvIndexDefs(), true);
    // The ids belong to the source's own fields; -1 keeps them from being carried into the new
    // table.
    for (int32_t i = 0; i < AdvFieldDefs().GetCount(); ++i) AdvFieldDefs()[i]->ObjectID = -1;
  } else {
    Source->FieldDefs().Update();
    CopyFieldDefs(Source->FieldDefs(), FieldDefs());
    // Used only for a source of another component family; a TVldDataSet brings its own indexes. An
    // index without field names is skipped with a message, and that message alone makes the import
    // return false even when all rows arrive.
    if (ImportIndexDefs) {
      for (int32_t i = 0; i < ImportIndexDefs->Count(); ++i) {
        TIndexDef* def = (*ImportIndexDefs)[i];
        if (def->Fields.empty())
          Log += "Cannot import index '" + def->Name() + "'. Index type is not supported, index skipped";
        else
          IndexDefs().AddIndexDef()->Assign(def);
      }
    }
    // Gives a name to the first unnamed index and stops there.
    for (int32_t i = 0; i < IndexDefs().Count(); ++i)
      if (IndexDefs()[i]->Name().empty()) {
        IndexDefs()[i]->SetName("idxPrimaryKey");
        break;
      }
  }
  try {
    CreateTable();
  } catch (const std::exception& E) {
    Log += std::string("Error importing table. Cannot create table due to error: ") + E.what() + "\r\n";
    return false;
  }
  Open();
  if (!FHandle) RaiseNilPointer(10259);
  // Held across the whole copy and released in the block below, before the table is closed.
  FHandle->LockTableData();
  DoBefore(ImportFamily(), this);
  {
    // Runs even if the copy throws: progress ends first, then the lock is released while the
    // handle still exists, then the table is closed.
    TFinally finish([this] {
      DoAfter(ImportFamily(), this);
      if (FHandle) FHandle->UnlockTableData();
      Close();
    });
    // Row messages are collected apart, so that they can be added to Log as one entry with its own
    // heading.
    std::string copyLog;
    bool cont = true;
    // True stands where CopyTable passes IgnoreErrors. The call's own result is not used; what it
    // wrote to copyLog decides the outcome.
    InternalCopyRecords(Source, this, copyLog, cont, true, false, ProgressHandler(ImportFamily()), 0, 100);
    if (!copyLog.empty()) Log += "Error importing table. Cannot copy data due to error: " + copyLog + "\r\n";
  }
  return Log == entry;
}

// --- export -------------------------------------------------------------------------------------------------

bool TVldTable::ExportTable(TDataSet* Destination, const std::function<void()>& CreateTableProc) {
  std::string log;
  return ExportTable(Destination, CreateTableProc, log);
}

// The caller's procedure creates the destination table: this method hands it the definitions,
// opens the result and copies the rows. As in ImportTable, success means that Log did not grow.
bool TVldTable::ExportTable(TDataSet* Destination, const std::function<void()>& CreateTableProc, std::string& Log) {
  const std::string entry = Log;
  const bool wasActive = Active();
  Destination->Close();
  // The bookmark must be taken before Close, which gives up the current place. An empty one marks
  // a table that was closed or had no place to remember.
  TBookmark bookmark = wasActive ? GetBookmark() : TBookmark();
  Close();
  Open();
  if (!FHandle) RaiseNilPointer(10262);
  // Gives the table back as it was found: one that was open stays open and returns to its row if
  // that is still valid, one that was closed is closed again.
  TFinally back([&] {
    if (wasActive) {
      if (!bookmark.empty() && BookmarkValid(bookmark)) GotoBookmark(bookmark);
    } else {
      Close();
    }
    FreeBookmark(bookmark);
  });
  if (auto* vldDestination = dynamic_cast<TVldDataSet*>(Destination))
    vldDestination->AdvFieldDefs().Assign(AdvFieldDefs());
  else
    CopyFieldDefs(FieldDefs(), Destination->FieldDefs());
  try {
    // Called once the destination's field definitions are filled, since the procedure may build
    // the table from them. It may be empty when the table already exists.
    if (CreateTableProc) CreateTableProc();
  } catch (const std::exception& E) {
    Log += std::string("Error exporting table. Cannot create table due to error: ") + E.what() + "\r\n";
    return false;
  }
  try {
    Destination->Open();
    // With the requirement lifted, a row with a null in a required field is not refused by the
    // component. Done after Open, as the field objects may not exist earlier.
    for (int32_t i = 0; i < Destination->FieldDefs().Count(); ++i) Destination->FieldDefs()[i]->SetRequired(false);
    for (int32_t i = 0; i < Destination->FieldCount(); ++i) Destination->Fields().Fields(i)->Required = false;
  } catch (const std::exception& E) {
    Log += std::string("Error exporting table. Cannot open destination table due to error: ") + E.what() + "\r\n";
    return false;
  }
  FHandle->LockTableData();
  DoBefore(ExportFamily(), this);
  {
    // Belongs to the inner block, so it runs before the one that restores the place or closes the
    // table: the lock is released while the handle is still there.
    TFinally finish([this] {
      DoAfter(ExportFamily(), this);
      if (FHandle) FHandle->UnlockTableData();
    });
    std::string copyLog;
    bool cont = true;
    InternalCopyRecords(this, Destination, copyLog, cont, true, false, ProgressHandler(ExportFamily()), 0, 100);
    if (!copyLog.empty()) Log += "Error exporting table. Cannot copy data due to error: " + copyLog + "\r\n";
  }
  return Log == entry;
}

// --- copy ---------------------------------------------------------------------------------------------------

bool TVldTable::CopyTable(const std::string& ToTableName, const std::string& ToDatabaseFileName,
                          const std::string& Password) {
  // The simple form raises errors, refuses an existing destination table, copies the indexes and
  // reports progress from 0 to 100.
  std::string log;
  bool cont = true;
  return CopyTable(ToTableName, log, cont, ToDatabaseFileName, Password, false, false, true, 0, 100);
}

// With IgnoreErrors a failure becomes a message in Log and a false result; without it the same
// failure is raised. True means that the copy was carried out: row messages are in Log and a stop
// is in Continue, so a caller must look at these too. MinPercent and MaxPercent let one copy take
// up a part of a longer operation's progress.
bool TVldTable::CopyTable(const std::string& ToTableName, std::string& Log, bool& Continue,
                          const std::string& ToDatabaseFileName, const std::string& Password, bool IgnoreErrors,
                          bool Overwrite, bool CopyIndexes, int32_t MinPercent, int32_t MaxPercent) {
  const bool wasActive = Active();
  TBookmark bookmark;
  if (wasActive) {
    bookmark = GetBookmark();
    Close();
  }
  Open();
  std::unique_ptr<TVldDatabase> made;
  std::unique_ptr<TVldTable> target;
  // The order is needed: the new table uses the database opened for it, so target goes first and
  // made goes last. In between, this table gets its former state and row back.
  TFinally finish([&] {
    target.reset();
    DoAfter(CopyFamily(), this);
    if (wasActive) {
      if (!bookmark.empty() && BookmarkValid(bookmark)) GotoBookmark(bookmark);
    } else {
      Close();
    }
    FreeBookmark(bookmark);
    made.reset();
  });
  const bool toMemory = SameText(ToDatabaseFileName, "MEMORY");
  std::string destinationName;  // the database name the new table uses
  std::string destinationFile;  // as messages name it
  std::string destinationResolved;
  // A target database given by the maintenance wins over the file name, which then serves only for
  // messages. After that come a file to open here, the MEMORY database, and last the table's own
  // database.
  if (FCopyTargetDatabase) {
    destinationName = FCopyTargetDatabase->GetDatabaseName();
    destinationFile = ToDatabaseFileName;
    destinationResolved = ResolvedDatabaseFile(FCopyTargetDatabase, destinationName);
  } else if (!ToDatabaseFileName.empty() && !toMemory) {
    made = std::make_unique<TVldDatabase>(nullptr);
    // A made-up name keeps this short-lived database apart from those the program has already
    // registered.
    made->SetDatabaseName(GetTemporaryName("TempDb"));
    made->SetDatabaseFileName(ToDatabaseFileName);
    made->SetPassword(Password);
    made->SilentMode = true;
    try {
      made->Open();
    } catch (const std::exception& E) {
      // Released before the error goes on, because it never opened. The error is then raised, or
      // logged with a false result.
      made.reset();
      if (!IgnoreErrors) throw;
      // Without the destination nothing can be copied.
      Log += "Cannot open database '" + ToDatabaseFileName + "': " + E.what();
      return false;
    }
    destinationName = made->GetDatabaseName();
    destinationFile = ToDatabaseFileName;
    destinationResolved = ResolvedDatabaseFile(made.get(), destinationName);
  } else if (toMemory) {
    destinationName = "MEMORY";
    destinationFile = "MEMORY";
    destinationResolved = "MEMORY";
  } else {
    destinationName = GetDatabaseName();
    // Only the text for messages; the comparison below uses the resolved form instead.
    destinationFile = FDatabase ? FDatabase->GetDatabaseFileName() : GetDatabaseName();
    if (destinationFile.empty()) destinationFile = GetDatabaseName();
    destinationResolved = ResolvedDatabaseFile(FDatabase, GetDatabaseName());
  }
  // A copy onto itself is known by the file it resolves to and the table
  // name, ignoring case.
  if (destinationResolved == ResolvedDatabaseFile(FDatabase, GetDatabaseName()) && SameText(ToTableName, FTableName)) {
    // Refused before anything is deleted. With Overwrite set, the step that removes an existing
    // destination would otherwise remove the source.
    const std::string message = "Cannot copy table '" + destinationFile + "." + FTableName + "' into it self";
    if (!IgnoreErrors) throw EVldException(err::CopyToDiskFailed, message);
    Log += message;
    return false;
  }
  // A table with field objects set up by hand may lack some of its columns. The copy is refused
  // then, rather than run without them.
  for (int32_t i = 0; i < FieldDefs().Count(); ++i)
    if (!FindField(FieldDefs()[i]->Name()))
      throw EVldException(20297, "Cannot copy table \"%s\". Field object for field \"%s\" is not created.",
                          {FTableName, FieldDefs()[i]->Name()});
  DoBefore(CopyFamily(), this);
  target = std::make_unique<TVldTable>(nullptr);
  target->SetTableName(ToTableName);
  // With no other destination named, the copy stays in the same database and must be of the same
  // kind, in memory or temporary, as its source.
  if (ToDatabaseFileName.empty() && !FCopyTargetDatabase) {
    target->FInMemory = GetInMemory();
    target->FTemporary = FTemporary;
  }
  target->SetDatabaseName(destinationName);
  if (FCopyTargetDatabase) target->SetSessionName(FCopyTargetDatabase->GetSessionName());
  target->AdvFieldDefs().Assign(RestructureFieldDefs());
  // As in ImportTable, the copied definitions do not keep the source's ids.
  for (int32_t i = 0; i < target->AdvFieldDefs().GetCount(); ++i) target->AdvFieldDefs()[i]->ObjectID = -1;
  if (CopyIndexes) target->AdvIndexDefs().Assign(RestructureIndexDefs(), true);
  // Asked only after the name, database and kind are set, since these decide which table is meant.
  if (target->Exists()) {
    if (Overwrite) {
      target->DeleteTable();
    } else {
      const std::string message = "Table '" + destinationFile + "." + ToTableName + "' already exists";
      if (!IgnoreErrors) throw EVldException(toMemory ? 10515 : err::CopyToMemoryFailed, message);
      Log += message;
      return false;
    }
  }
  try {
    target->CreateTable();
  } catch (const std::exception& E) {
    const std::string message = "Create table '" + destinationFile + "." + ToTableName + "' error: '" + E.what() + "'";
    if (!IgnoreErrors) throw EVldException(30450, message);
    Log += message;
    return false;
  }
  target->Open();
  {
    // Closes the new table even when the copy throws, before the outer block releases it.
    TFinally close([&] { target->Close(); });
    InternalCopyRecords(this, target.get(), Log, Continue, IgnoreErrors, false, ProgressHandler(CopyFamily()),
                        MinPercent, MaxPercent);
  }
  return true;
}

void CopyTableForMaintenance(TVldTableCopyJob& Job) {
  TVldTable source(nullptr);
  source.SetSessionName(Job.Source->GetSessionName());
  source.SetDatabaseName(Job.Source->GetDatabaseName());
  source.SetTableName(Job.TableName);
  // The database shows its own window for the whole operation.
  source.BeforeCopy = [](TObject*) {};
  // Empty handlers still count as assigned, which is what keeps DoBefore and DoAfter from using
  // the default window.
  source.AfterCopy = [](TObject*) {};
  source.OnCopyProgress = [&Job](TObject* Sender, int32_t Percent, bool& Continue) {
    if (Job.Progress) Job.Progress(Sender, Percent, Continue);
  };
  if (Job.Repair) {
    // A failed repair is noted and the copy is tried all the same, to bring over what can still be
    // read.
    try {
      source.ValidateAndRepairMostUpdatedAndRecordPageIndex();
    } catch (const std::exception& E) {
      *Job.Log += "Table " + Job.TableName + " could not be repaired: " + E.what() + "\r\n";
    }
  }
  source.FCopyTargetDatabase = Job.Target;
  bool cont = true;
  // Job.Repair is passed as IgnoreErrors: a repairing run logs a bad table and goes on, a plain
  // one raises. An existing table in the target is overwritten, and indexes are copied.
  source.CopyTable(Job.TableName, *Job.Log, cont, Job.TargetFileName, Job.TargetPassword, Job.Repair, true, true,
                   Job.ProgressMin, Job.ProgressMax);
  if (!cont && Job.Progress) {
    // The operation learns of the stop through its progress.
    bool stop = false;
    // Continue is handed over already false, at the end of this table's share of the progress.
    Job.Progress(&source, Job.ProgressMax, stop);
  }
}

// --- batch move ------------------------------------------------------------------------------------------

bool TVldTable::BatchMove(TVldDataSet* Source, TVldBatchMoveType Mode, const std::string& IndexName) {
  // For callers who need only the outcome; messages about rows left out are dropped.
  std::string log;
  return BatchMove(Source, Mode, IndexName, log);
}

// What a batch move changes for its run and gives back at its end, and how
// far it has come.
struct TVldTable::TBatchMoveRun {
  TVldDataSet* Source = nullptr;
  TVldTable* SourceTable = nullptr;
  // Empty when the table was closed before the move; EndBatchMove then leaves its place alone.
  TBookmark SourceBookmark, DestBookmark;
  std::string SavedIndexFieldNames, SavedIndexName;
  TDataSource* SavedMaster = nullptr;
  // Filled only when the move had to make an index. A name here tells EndBatchMove to delete it,
  // so an index that already existed must never be recorded.
  std::string CreatedDestIndex, CreatedSourceIndex;
  std::string SourceIndexFieldNames, SourceIndexName;
  // Set just before the source's index is changed, so that an untouched source is not given an
  // index setting it never lost.
  bool SourceIndexChanged = false;
  // Counts from 1, so the record numbers in Log do too. It runs on through the deleting pass of a
  // synchronising move.
  int64_t Row = 1;
  int64_t Total = 1;
  bool Continue = true;
};

// Gives back the indexes, master and places both tables had, and drops
// the indexes made for the move.
void TVldTable::EndBatchMove(TBatchMoveRun& Run) {
  TVldDataSet* Source = Run.Source;
  // The table is ordered either by field names or by index name, so only the one that was in use
  // is given back. This comes before the deletions below, so that a temporary index is no longer
  // the current one when it is dropped.
  if (!Run.SavedIndexFieldNames.empty())
    SetIndexFieldNames(Run.SavedIndexFieldNames);
  else
    SetIndexName(Run.SavedIndexName);
  SetMasterSource(Run.SavedMaster);
  EnableControls();
  Source->EnableControls();
  if (!Run.CreatedDestIndex.empty()) {
    // This runs as cleanup, possibly while another error is on its way, so an index that cannot be
    // dropped is left without a message.
    try {
      DeleteIndex(Run.CreatedDestIndex);
    } catch (...) {
    }
  }
  if (Run.SourceTable && Run.SourceIndexChanged) {
    if (!Run.SourceIndexFieldNames.empty())
      Run.SourceTable->SetIndexFieldNames(Run.SourceIndexFieldNames);
    else
      Run.SourceTable->SetIndexName(Run.SourceIndexName);
  }
  if (Run.SourceTable && !Run.CreatedSourceIndex.empty()) {
    try {
      Run.SourceTable->DeleteIndex(Run.CreatedSourceIndex);
    } catch (...) {
    }
  }
  // A source that the move itself opened has no bookmark and stays where the move left it.
  if (!Run.SourceBookmark.empty() && Source->Active()) {
    try {
      Source->GotoBookmark(Run.SourceBookmark);
    } catch (...) {
    }
  }
  if (!Run.DestBookmark.empty() && Active() && BookmarkValid(Run.DestBookmark)) GotoBookmark(Run.DestBookmark);
  Source->FreeBookmark(Run.SourceBookmark);
  FreeBookmark(Run.DestBookmark);
}

// The index the move finds rows by: the one named, else the primary one,
// else one made on the columns both tables have (no BLOB).
std::string TVldTable::BatchMoveKeyIndex(TBatchMoveRun& Run, const std::string& KeyIndexName) {
  TVldDataSet* Source = Run.Source;
  std::string keyIndex = KeyIndexName;
  if (keyIndex.empty()) {
    // Clearing the mark makes Update read the indexes again, so that a primary index created just
    // before is found.
    IndexDefs().Updated = false;
    IndexDefs().Update();
    for (int32_t i = 0; i < IndexDefs().Count() && keyIndex.empty(); ++i)
      if (IndexDefs()[i]->Options.Contains(ixPrimary)) keyIndex = IndexDefs()[i]->Name();
  }
  if (keyIndex.empty()) {
    TVldStringList fields, directions, cases;
    for (int32_t i = 0; i < Source->FieldCount(); ++i) {
      const std::string& name = Source->Fields().Fields(i)->FieldName();
      // A column counts only if this table has it too, and BLOB columns cannot serve as a key.
      if (!FieldDefs().Find(name) || Source->Fields().Fields(i)->IsBlob()) continue;
      fields.push_back(name);
      directions.push_back("ASC");
      cases.push_back("CASE");
    }
    bool created = false;
    keyIndex = FindOrCreateIndex(fields, directions, cases, created);
    // An index that was merely found is not recorded and so survives the move.
    if (created) Run.CreatedDestIndex = keyIndex;
  }
  return keyIndex;
}

// Reports the move's progress; false when the handler stops it.
bool TVldTable::BatchMoveProgress(TBatchMoveRun& Run) {
  // Rows 1 and 3 of 8 give 12.5 and 37.5, reported as 12 and 38: with the default rounding mode,
  // nearbyint takes a half to the even neighbour. Total must not be 0, which BatchMove sees to.
  const auto percent =
      static_cast<int32_t>(std::nearbyint(static_cast<double>(Run.Row) / static_cast<double>(Run.Total) * 100));
  DoProgress(BatchMoveFamily(), Run.Source, percent, Run.Continue);
  return Run.Continue;
}

// The current row's fields from the source's fields of the same names.
void TVldTable::CopyBatchMoveFields(TVldDataSet* Source) {
  // Fields are matched by name. A source field this table lacks is passed over, and a field of
  // this table that the source lacks keeps what it has.
  for (int32_t f = 0; f < Source->FieldCount(); ++f) {
    TField* from = Source->Fields().Fields(f);
    if (!FieldDefs().Find(from->FieldName())) continue;
    if (TField* to = FindField(from->FieldName())) AssignField(from, to);
  }
}

// Each source row updates, deletes or adds the row of its key, as the mode
// asks. A row that cannot be added is reported in Log and left out: false.
bool TVldTable::MoveBatchRows(TBatchMoveRun& Run, TVldBatchMoveType Mode, std::string& Log) {
  TVldDataSet* Source = Run.Source;
  bool result = true;
  while (!Source->Eof()) {
    // Asked before the row is touched, so a stop leaves the current source row unmoved.
    if (!BatchMoveProgress(Run)) break;
    bool found = false;
    // In copy mode the table has just been created from the source, so there is no earlier row to
    // look for.
    if (Mode != bmtCopy) {
      // Fills the key from the source fields of the same names and searches the current index, the
      // one BatchMove chose. The index thus decides which rows count as the same.
      SetKey();
      for (int32_t k = 0; k < IndexFieldCount(); ++k) {
        TField* keyField = IndexFields(k);
        if (TField* from = Source->FindField(keyField->FieldName())) AssignField(from, keyField);
      }
      found = GotoKey();
    }
    if (found) {
      // With bmtAppend a row whose key exists falls to the default branch and stays unchanged.
      // Errors raised here are not caught: only adding a row is allowed to fail and go on.
      switch (Mode) {
        case bmtAppendUpdate:
        case bmtUpdate:
        case bmtSynchronize:
          Edit();
          CopyBatchMoveFields(Source);
          Post();
          break;
        case bmtDelete: Delete(); break;
        default: break;
      }
    } else if (Mode == bmtAppend || Mode == bmtAppendUpdate || Mode == bmtCopy || Mode == bmtSynchronize) {
      // Reached when no row has the key. For bmtUpdate and bmtDelete there is then nothing to do,
      // and the source row is passed over.
      try {
        Append();
        CopyBatchMoveFields(Source);
        Post();
      } catch (const std::exception& E) {
        // The row is reported and left out; the move goes on.
        Log += "Record #" + std::to_string(Run.Row) + " was not moved due to error: " + E.what() + "\r\n";
        result = false;
        // Gives up the half-filled new row, so that the next one starts from browse mode.
        Cancel();
      }
    }
    Source->Next();
    ++Run.Row;
  }
  return result;
}

// Of a synchronising move: deletes the rows whose key the source lacks,
// found through an index of the source on the same key when the source is
// a table.
void TVldTable::DeleteRowsNotInSource(TBatchMoveRun& Run) {
  TVldTable* sourceTable = Run.SourceTable;
  First();
  IndexDefs().Updated = false;
  IndexDefs().Update();
  // Looks up the index the move is using, so the columns compared here are those by which the
  // first pass matched rows.
  TIndexDef* keyDef = IndexDefs().Find(GetIndexName());
  TVldStringList keyFields, directions, cases;
  if (keyDef) {
    const std::vector<std::string> desc = SplitFieldNames(keyDef->DescFields);
    const std::vector<std::string> caseIns = SplitFieldNames(keyDef->CaseInsFields);
    for (const std::string& name : SplitFieldNames(keyDef->Fields)) {
      keyFields.push_back(name);
      const auto in = [&](const std::vector<std::string>& List) {
        return std::any_of(List.begin(), List.end(), [&](const std::string& s) { return SameText(s, name); });
      };
      // With key fields A and B and only B among the descending ones, this gives A ASC and B DESC.
      // The source's index must agree in order and case rule, or the two tables would match keys
      // differently.
      directions.push_back(in(desc) ? "DESC" : "ASC");
      cases.push_back(in(caseIns) ? "NO_CASE" : "CASE");
    }
  }
  if (sourceTable) {
    // Saved and marked before FindOrCreateIndex, so that the source gets its order back even if
    // that call throws.
    Run.SourceIndexFieldNames = sourceTable->GetIndexFieldNames();
    Run.SourceIndexName = sourceTable->GetIndexName();
    Run.SourceIndexChanged = true;
    bool created = false;
    const std::string name = sourceTable->FindOrCreateIndex(keyFields, directions, cases, created);
    if (created) Run.CreatedSourceIndex = name;
    sourceTable->SetIndexName(name);
  }
  std::string joined;
  // Fields A and B become A;B, the form in which FieldValues and Locate take several fields.
  for (const std::string& name : keyFields) joined += (joined.empty() ? "" : ";") + name;
  while (!Eof()) {
    if (!BatchMoveProgress(Run)) break;
    bool found;
    if (sourceTable) {
      // The key is filled by position: field k of the source's index corresponds to keyFields[k],
      // because the index was asked for in that order.
      sourceTable->SetKey();
      for (int32_t k = 0; k < static_cast<int32_t>(keyFields.size()); ++k)
        AssignField(FieldByName(keyFields[static_cast<size_t>(k)]), sourceTable->IndexFields(k));
      found = sourceTable->GotoKey();
    } else {
      Variant key = FieldValues(joined);
      found = Run.Source->Locate(joined, key, {});
    }
    // After Delete the table already stands on the following row, so Next is called only for a row
    // that stays; calling it in both cases would skip rows.
    if (found)
      Next();
    else
      Delete();
    ++Run.Row;
  }
}

// Saves the state of both tables, chooses the key index, then passes over the source once and, for
// bmtSynchronize, over this table too. The result is false only when a row could not be added; a
// stop by the progress handler does not change it.
bool TVldTable::BatchMove(TVldDataSet* Source, TVldBatchMoveType Mode, const std::string& KeyIndexName,
                          std::string& Log) {
  DisableControls();
  Source->DisableControls();
  TBatchMoveRun run;
  run.Source = Source;
  run.SourceBookmark = Source->Active() ? Source->GetBookmark() : TBookmark();
  run.DestBookmark = Active() ? GetBookmark() : TBookmark();
  run.SavedIndexFieldNames = GetIndexFieldNames();
  run.SavedIndexName = GetIndexName();
  run.SavedMaster = GetMasterSource();
  run.SourceTable = dynamic_cast<TVldTable*>(Source);
  // Set up after everything to be restored has been saved and before the first change, so that any
  // later error finds a complete record.
  TFinally restore([&] { EndBatchMove(run); });
  // A master would limit this table to its detail rows, and the key search would miss the others.
  SetMasterSource(nullptr);
  SetIndexFieldNames("");
  Source->Open();
  if (!Exists() || Mode == bmtCopy) {
    // CreateTable needs a closed table. Clearing the advanced sets below makes it take the plain
    // definitions copied from the source.
    Close();
    Source->FieldDefs().Update();
    Source->IndexDefs().Update();
    CopyFieldDefs(Source->FieldDefs(), FieldDefs());
    CopyIndexDefs(Source->IndexDefs(), IndexDefs());
    AdvFieldDefs().Clear();
    AdvIndexDefs().Clear();
    CreateTable();
  }
  Open();
  Source->First();
  SetIndexName(BatchMoveKeyIndex(run, KeyIndexName));

  run.Total = Source->RecordCount();
  // A synchronising move passes over both tables, so 100 source rows and 40 of its own give a
  // total of 140. The lower limit of 1 below keeps an empty move from dividing by zero.
  if (Mode == bmtSynchronize) run.Total += RecordCount();
  run.Total = std::max<int64_t>(run.Total, 1);
  DoBefore(BatchMoveFamily(), Source);
  // Declared after the restoring block and so run before it: the progress ends first, then the
  // tables get their state back.
  TFinally after([&] { DoAfter(BatchMoveFamily(), Source); });
  const bool result = MoveBatchRows(run, Mode, Log);
  // A stop during the first pass also skips the deletions.
  if (Mode == bmtSynchronize && run.Continue) DeleteRowsNotInSource(run);
  return result;
}

// --- SQL script export ---------------------------------------------------------------------------------------

namespace {

// Serves the DEFAULT, MINVALUE and MAXVALUE clauses; only string types are put between
// apostrophes.
std::string BoundText(const TVldVariant& Value, TVldAdvancedFieldType Type) {
  const std::string text = Value.GetDataAsString();
  return IsAdvStringType(Type) ? Quoted(text) : text;
}

// Writes one field as the script's VALUES list needs it. Null is settled first, so the branches
// below can read the field without asking again.
std::string ValueText(TDataSet& DataSet, TField* Field, TVldAdvancedFieldType Type) {
  if (Field->IsNull()) return "NULL";
  if (IsAdvStringType(Type) || Type == aftMemo) return Quoted(Field->AsString());
  switch (Type) {
    case aftDate: {
      const DateTimeParts p = DecodeDateTime(Field->AsDateTime());
      return Format("'%.4d-%.2d-%.2d'", p.Year, p.Month, p.Day);
    }
    case aftTime: {
      const DateTimeParts p = DecodeDateTime(Field->AsDateTime());
      // Five past nine and three seconds gives ToDate('09:05:03','HH24:NN:SS'): the conversion is
      // spelled out with its format, where dates are written as plain quoted text.
      return Format("ToDate('%.2d:%.2d:%.2d','HH24:NN:SS')", p.Hour, p.Minute, p.Second);
    }
    case aftDateTime:
    case aftTimeStamp: {
      const DateTimeParts p = DecodeDateTime(Field->AsDateTime());
      return Format("'%.4d-%.2d-%.2d %.2d:%.2d:%.2d'", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
    }
    case aftBoolean: return Field->AsBoolean() ? "True" : "False";
    case aftBlob:
    case aftGraphic:
    case aftFormattedMemo:
    // Base64 lets any bytes stand in the script's text. Its alphabet has no apostrophe, so the
    // literal needs no doubling.
    case aftWideMemo: return "MimeToBin('" + Base64Encode(BlobBytes(DataSet, Field)) + "')";
    case aftBytes:
    case aftVarBytes: return "MimeToBin('" + Base64Encode(FieldBytes(Field)) + "')";
    default: break;
  }
  const TVldBaseFieldType base = AdvancedFieldTypeToBaseFieldType(Type);
  // Read as a 64-bit value whatever the field's width, so large numbers are not cut.
  if (IsIntegerFieldType(base) || base == bftSignedInt64) return std::to_string(Field->AsLargeInt());
  if (IsFloatFieldType(base) || base == bftCurrency) {
    // The shortest text that reads back as the same number, with "."
    // before the decimals whatever the text settings say: the field's own
    // text keeps 15 digits, and a script read back changed 1/3.
    char text[64];
    // The longest shortest form of a double takes 24 characters, so the buffer always suffices and
    // the error code need not be looked at.
    const auto written = std::to_chars(text, text + sizeof text, Field->AsFloat());
    return std::string(text, written.ptr);
  }
  // A type that no branch handles still yields a value, which keeps the number of values equal to
  // the number of columns.
  return "NULL";
}

}  // namespace

// Needs a closed table, opens it for the run and closes it again. The script is built in memory
// and written in one piece at the end, so an error while reading rows leaves the stream without a
// partial script.
void TVldTable::ExportToSQL(TStream& Stream) {
  CheckInactive();
  Open();
  TFinally close([this] { Close(); });
  const TVldExportToSqlOptions& options = *FExportToSqlOptions;
  const std::string table = WrittenName(FTableName);
  std::string out;
  const TVldAdvFieldDefs& fields = AdvFieldDefs();
  if (options.Structure) {
    if (options.AddDropTable) out += "DROP TABLE " + table + ";\r\n";
    out += "CREATE TABLE " + table + " (\r\n";
    for (int32_t i = 0; i < fields.GetCount(); ++i) {
      const TVldAdvFieldDef& def = *fields[i];
      // The separator goes before each column but the first, so no comma is left over before the
      // closing bracket.
      if (i) out += ",\r\n";
      out += "  " + WrittenName(def.Name);
      // The string type is written as VARCHAR; the other types use the name AftToStr gives them.
      out += def.FieldType == aftString ? std::string(" VARCHAR") : " " + AftToStr(def.FieldType);
      if (IsAdvSizeableType(def.FieldType)) out += "(" + std::to_string(def.Size) + ")";
      if (options.BlobSettings && IsAdvBlobType(def.FieldType)) {
        out += " BLOBBlockSize " + std::to_string(def.BlobBlockBytes);
        out += std::string(" BLOBCompressionAlgorithm ") +
               VldCompressionAlgorithmNames[ConvertCompressionAlgorithmToVldCompressionAlgorithm(
                   def.BlobCompressionAlgorithm)];
        out += " BLOBCompressionMode " + std::to_string(def.BlobCompressionMode);
      }
      if (!def.DefaultValue.GetIsNull()) out += " DEFAULT " + BoundText(def.DefaultValue, def.FieldType);
      if (def.Required) out += " NOT NULL";
      if (!def.MinValue.GetIsNull()) out += " MINVALUE " + BoundText(def.MinValue, def.FieldType);
      if (!def.MaxValue.GetIsNull()) out += " MAXVALUE " + BoundText(def.MaxValue, def.FieldType);
    }
    UpdateIndexDefs();
    const TVldAdvIndexDefs& indexes = AdvIndexDefs();
    for (int32_t i = 0; i < indexes.GetCount(); ++i) {
      const TVldAdvIndexDef& def = *indexes[i];
      // A temporary index is not part of the table's lasting structure and stays out of the
      // script.
      if (def.Temporary) continue;
      // Indexes follow the column list, so each one begins with a comma.
      out += ", \r\n";
      if (def.Options.Contains(ixPrimary))
        out += "  PRIMARY KEY";
      else if (def.Options.Contains(ixUnique))
        out += "  UNIQUE INDEX";
      else
        out += "  INDEX";
      if (!def.Name.empty()) out += " " + WrittenName(def.Name);
      out += " (";
      const std::vector<std::string> desc = GetNamesList(def.DescFields);
      const std::vector<std::string> caseIns = GetNamesList(def.CaseInsFields);
      const auto in = [](const std::vector<std::string>& List, const std::string& Name) {
        return std::any_of(List.begin(), List.end(),
                           [&](const std::string& s) { return AnsiUpperCase(s) == AnsiUpperCase(Name); });
      };
      bool first = true;
      for (const std::string& column : GetNamesList(def.Fields)) {
        if (!first) out += ", ";
        first = false;
        out += WrittenName(column);
        // Descending order and ignored case are marked per column: for City in both lists and Name
        // in neither, the script has (Name, City DESC NOCASE).
        if (in(desc, column)) out += " DESC";
        if (in(caseIns, column)) out += " NOCASE";
      }
      out += ")";
    }
    out += "\r\n);\r\n";
  }
  if (options.Data) {
    // The part before the values is the same for each row and is built once. With field names it
    // reads INSERT INTO Items (Id, Name) values (, and without them the values depend on the
    // column order.
    std::string prefix = "INSERT INTO " + table + " ";
    if (options.FieldNamesInInserts) {
      prefix += "(";
      for (int32_t i = 0; i < fields.GetCount(); ++i) prefix += (i ? ", " : "") + WrittenName(fields[i]->Name);
      prefix += ") values (";
    } else {
      prefix += "values (";
    }
    First();
    while (!Eof()) {
      out += prefix;
      // Value i is read from field object i and written by the type of definition i, so the two
      // lists must be in the same order. The second limit keeps the index within the field
      // objects.
      for (int32_t i = 0; i < fields.GetCount() && i < FieldCount(); ++i) {
        if (i) out += ", ";
        out += ValueText(*this, Fields().Fields(i), fields[i]->FieldType);
      }
      out += ");\r\n";
      Next();
    }
  }
  out += "\r\n";
  Stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

void TVldTable::ExportToSQL(const std::string& FileName) {
  // The script is finished in memory before the file is written, so a failed export does not touch
  // an existing file.
  TMemoryStream script;
  ExportToSQL(script);
  script.SaveToFile(FileName);
}

std::string TVldTable::ExportToSQL() {
  TMemoryStream script;
  ExportToSQL(script);
  return std::string(script.Bytes().begin(), script.Bytes().end());
}

}  // namespace valdrin
