// The table component's maintenance: creating, deleting, emptying and
// renaming tables, renaming fields, indexes, restructuring, and the five
// families of progress events with their default wait window.

#include <algorithm>

#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/finally.h"
#include "valdrin/components/vlddlgwait.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"

namespace valdrin {

using namespace platform;

namespace {

// Both values go to LockTable when AddIndex takes its exclusive lock: at most 50 tries, with a
// delay of 100 in LockTable's own unit. Raising either makes AddIndex wait longer before it
// reports the table as open elsewhere.
constexpr int32_t kExclusiveLockTries = 50;
constexpr int32_t kExclusiveLockDelay = 100;

// The storage types whose Size means something. AutoCorrectAdvFieldDefs resets the size of fields
// of other types to 0.
bool IsSizedStorage(TVldBaseFieldType T) {
  return T == bftChar || T == bftWideChar || T == bftVarchar || T == bftWideVarchar || T == bftBytes ||
         T == bftVarBytes;
}

// The cursor's field definitions read again without losing the room the
// open data set gave its calculated fields.
void RereadFieldDefs(TVldLocalCursor& Cursor) {
  // The size is saved before the reread, which may compute a smaller one, and the larger of the
  // two wins: 120 before and 100 after leaves both RecordBufferSize and BufferSize at 120.
  const int32_t bufferSize = Cursor.RecordBufferSize;
  Cursor.InternalInitFieldDefs();
  Cursor.RecordBufferSize = std::max(bufferSize, Cursor.RecordBufferSize);
  Cursor.BufferSize = Cursor.RecordBufferSize;
}

}  // namespace

// --- progress families -----------------------------------------------------------------------------------

struct TVldTable::TProgressFamily {
  // Pointers to members rather than handlers, so that one constant family serves all tables: the
  // handler is looked up on the instance at each call, and one assigned later still takes effect.
  TVldDataSetNotifyEvent TVldTable::*Before;
  TVldProgressEvent TVldTable::*Progress;
  TVldDataSetNotifyEvent TVldTable::*After;
  const char* Message;
  // True makes DoBefore process the wait window's messages right after showing it, before the
  // first progress report arrives.
  bool ProcessAtOnce;
};

// The static lives until the program ends. ProgressHandler relies on that, since its closure keeps
// a reference to the family and not a copy.
const TVldTable::TProgressFamily& TVldTable::CopyFamily() {
  static const TVldTable::TProgressFamily family{&TVldTable::BeforeCopy, &TVldTable::OnCopyProgress,
                                                 &TVldTable::AfterCopy, "Copy Table...", true};
  return family;
}
const TVldTable::TProgressFamily& TVldTable::ImportFamily() {
  static const TVldTable::TProgressFamily family{&TVldTable::BeforeImport, &TVldTable::OnImportProgress,
                                                 &TVldTable::AfterImport, "Import Table...", false};
  return family;
}
const TVldTable::TProgressFamily& TVldTable::ExportFamily() {
  static const TVldTable::TProgressFamily family{&TVldTable::BeforeExport, &TVldTable::OnExportProgress,
                                                 &TVldTable::AfterExport, "Export Table...", false};
  return family;
}
const TVldTable::TProgressFamily& TVldTable::RestructureFamily() {
  static const TVldTable::TProgressFamily family{&TVldTable::BeforeRestructure, &TVldTable::OnRestructureProgress,
                                                 &TVldTable::AfterRestructure, "Restructure Table...", false};
  return family;
}
const TVldTable::TProgressFamily& TVldTable::BatchMoveFamily() {
  static const TVldTable::TProgressFamily family{&TVldTable::BeforeBatchMove, &TVldTable::OnBatchMoveProgress,
                                                 &TVldTable::AfterBatchMove, "Batch Moving...", false};
  return family;
}

// A table without a database still gets the default window; a temporary table, or one whose
// database has SilentMode set, does not.
bool TVldTable::DefaultProgressWanted() const { return !FTemporary && !(FDatabase && FDatabase->SilentMode); }

// An assigned handler replaces the default window altogether. DoBefore, DoProgress and DoAfter
// each make this choice on their own handler, so a family may have one event handled and leave the
// others to the window.
void TVldTable::DoBefore(const TProgressFamily& F, TObject* Sender) {
  if (const TVldDataSetNotifyEvent& handler = this->*F.Before) {
    handler(Sender);
    return;
  }
  if (!DefaultProgressWanted()) return;
  FWaitForm = std::make_unique<TfrmWait>();
  FWaitForm->SetPosition(0);
  FWaitForm->Show(F.Message);
  if (F.ProcessAtOnce) FWaitForm->ProcessMessages();
}

// Continue is both input and answer. A handler may set it, the default window sets it to false
// once the user has aborted, and with neither of them it keeps the value the caller passed.
void TVldTable::DoProgress(const TProgressFamily& F, TObject* Sender, int32_t Percent, bool& Continue) {
  if (const TVldProgressEvent& handler = this->*F.Progress) {
    handler(Sender, Percent, Continue);
    return;
  }
  // There is no window when a Before handler took the place of the one DoBefore would have made,
  // so the pointer is tested as well.
  if (!DefaultProgressWanted() || !FWaitForm) return;
  FWaitForm->SetPosition(Percent);
  FWaitForm->ProcessMessages();
  Continue = !FWaitForm->GetAborted();
}

void TVldTable::DoAfter(const TProgressFamily& F, TObject* Sender) {
  if (const TVldDataSetNotifyEvent& handler = this->*F.After) {
    handler(Sender);
    return;
  }
  // Tests the window alone and not DefaultProgressWanted, so that a window already shown is closed
  // even if SilentMode was switched on in the meantime.
  if (!FWaitForm) return;
  FWaitForm->Close();
  FWaitForm.reset();
}

// Binds a family to this table in the form InternalCopyRecords takes. The closure holds the bare
// this pointer and must not outlive the table.
TVldProgressEvent TVldTable::ProgressHandler(const TProgressFamily& F) {
  return [this, &F](TObject* Sender, int32_t Percent, bool& Continue) { DoProgress(F, Sender, Percent, Continue); };
}

// --- shared parts ---------------------------------------------------------------------------------------

void TVldTable::ConfigureMaintenanceCursor(TVldLocalCursor& Cursor, bool WithTempFiles) {
  // Without a database the cursor gets a null session. The cursor is only described here; the
  // caller then runs a single operation on it.
  Cursor.Session = FDatabase ? FDatabase->GetHandle() : nullptr;
  Cursor.TableName = FTableName;
  Cursor.IsTemporaryTable = FTemporary;
  Cursor.ReadOnly = false;
  // Maintenance works on the table as a whole, so the cursor asks for it writable and for itself
  // alone.
  Cursor.Exclusive = true;
  if (WithTempFiles) Cursor.InMemoryTemporaryStorage = TemporaryFilesChoice();
}

// Each caller passes its own error code, which lets a caller further out tell the operations
// apart: RestructureTable recognises the code of CreateTable and reports its own instead. A table
// without a database passes the check.
void TVldTable::CheckNotInTransaction(int32_t Code, const char* Operation) const {
  if (FDatabase && FDatabase->GetInTransaction())
    throw EVldException(Code, "Cannot perform '%s' operation on a database in transaction", {std::string(Operation)});
}

// --- create ------------------------------------------------------------------------------------------

void TVldTable::AutoCorrectAdvFieldDefs() {
  // Runs before CheckAdvFieldDefs: what can be put right is changed here without a message, and
  // what remains wrong is raised there.
  TVldAdvFieldDefs& defs = AdvFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    TVldAdvFieldDef& def = *defs[i];
    const TVldBaseFieldType base = AdvancedFieldTypeToBaseFieldType(def.FieldType);
    if (!def.DefaultValue.GetIsNull()) {
      // An empty text counts as no default. It is cleared for the base type rather than cast, as
      // there is nothing to convert.
      if (def.DefaultValue.GetDataAsString().empty()) {
        def.DefaultValue.Clear(base);
      } else {
        bool expression = false;
        try {
          // The expression test is a service that may not be set. When it is unset or throws, the
          // default is taken as a constant and cast; a default found to be an expression keeps its
          // text, because it has no value to cast yet.
          const auto& test = VldSQLServices().IsNonConstantExpression;
          expression = test && test(def.DefaultValue);
        } catch (...) {
          expression = false;
        }
        // A BLOB's default stays text: new records get it written through a
        // stream.
        if (!expression && !IsBLOBFieldType(base)) def.DefaultValue.Cast(base);
      }
    }
    // Limits go through the same steps as the default, but without the expression test: an empty
    // one is cleared and any other is cast to the field's base type.
    for (TVldVariant* bound : {&def.MinValue, &def.MaxValue}) {
      if (bound->GetIsNull()) continue;
      if (bound->GetDataAsString().empty())
        bound->Clear(base);
      else
        bound->Cast(base);
    }
    // A size left over on an integer field, say 10, becomes 0 here.
    if (def.Size != 0 && !IsSizedStorage(base)) def.Size = 0;
    // Comes after the reset above, so that a GUID field ends with 38 whatever its size was and
    // whatever its base type is.
    if (def.FieldType == aftGuid) def.Size = 38;
  }
}

// Raises at the first definition that cannot be created, before the engine is asked for anything.
// The field number in the message is the position counted from 0.
void TVldTable::CheckAdvFieldDefs() {
  const TVldAdvFieldDefs& defs = AdvFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TVldAdvFieldDef& def = *defs[i];
    if (def.Name.empty())
      throw EVldException(err::FieldNameMissing, "Missing field name. FieldNo=%d, table '%s'",
                          {int64_t{i}, FTableName});
    // The correction step never invents a size for text or byte fields, so a size of 0 or less is
    // refused here.
    if (def.Size <= 0 && (IsAdvStringType(def.FieldType) || IsAdvBytesType(def.FieldType)))
      throw EVldException(err::FieldTypeInvalid, "Cannot create table '%s' with field: %s %s(%d)",
                          {FTableName, def.Name, BftToStr(AdvancedFieldTypeToBaseFieldType(def.FieldType)),
                           int64_t{def.Size}});
    // The mode matters only when a BLOB field has a compression algorithm: then 1 and 9 pass,
    // while 0 and 10 raise. With caNone any mode is accepted.
    if (IsAdvBlobType(def.FieldType) && def.BlobCompressionAlgorithm != caNone &&
        (def.BlobCompressionMode == 0 || def.BlobCompressionMode > 9))
      throw EVldException(err::BlobCompressionModeInvalid,
                          "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot create "
                          "table '%s'",
                          {def.Name, FTableName});
  }
}

void TVldTable::AutoCorrectAdvIndexDefs() {
  TVldAdvIndexDefs& indexes = AdvIndexDefs();
  for (int32_t i = 0; i < indexes.GetCount(); ++i) {
    TVldIndexDef engine;
    // Each index goes to the engine's form, has its column sizes corrected there, and is converted
    // back, so the advanced definition carries the corrected sizes.
    ConvertAdvIndexDefToVldIndexDef(*indexes[i], engine, FieldDefs());
    for (int32_t c = 0; c < engine.GetColumnCount(); ++c) {
      TVldIndexColumn& column = *engine.GetIndexColumn(c);
      const TVldAdvFieldDef* field = AdvFieldDefs().Find(column.FieldName);
      // A positive size is kept for a sizeable field, or for a column that AdvFieldDefs does not
      // know. So 50 stays 50 on a string column but becomes 20 on an integer one, and 0 becomes 20
      // on both.
      const bool keep = column.MaxIndexedSize > 0 && (!field || IsAdvSizeableType(field->FieldType));
      if (!keep && column.MaxIndexedSize != 20) column.MaxIndexedSize = 20;
    }
    const platform::TIndexOptions options = indexes[i]->Options;
    ConvertVldIndexDefToAdvIndexDef(engine, *indexes[i]);
    // The conversion keeps only the primary and unique options; the others
    // live on in the field lists.
    indexes[i]->Options = options;
  }
}

// Needs a closed table with a name. Definitions come in two sets, the plain and the advanced. If
// the advanced set holds anything it wins and the plain one is rebuilt from it; if it is empty it
// is filled from the plain one. The engine's definitions are then made from the advanced set, so a
// caller who wants the plain definitions used must clear the advanced ones first, as ImportTable
// and BatchMove do.
void TVldTable::CreateTable() {
  CheckInactive();
  CheckBlankTableName();
  SetDBFlag(dbfTable, true);
  TFinally release([this] { SetDBFlag(dbfTable, false); });
  TVldLocalCursor cursor;
  ConfigureMaintenanceCursor(cursor, true);
  AddMissingFieldDefsFromFields();
  if (AdvFieldDefs().GetCount() == 0) {
    for (int32_t i = 0; i < FieldDefs().Count(); ++i)
      if (FieldDefs()[i]->DataType == ftGuid) FieldDefs()[i]->Size = 38;
    ConvertFieldDefsToAdvFieldDefs(FieldDefs(), AdvFieldDefs());
    CheckAdvFieldDefs();
  } else {
    AutoCorrectAdvFieldDefs();
    CheckAdvFieldDefs();
    ConvertAdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
  }
  if (AdvIndexDefs().GetCount() == 0)
    ConvertIndexDefsToAdvIndexDefs(IndexDefs(), AdvIndexDefs());
  else
    ConvertAdvIndexDefsToIndexDefs(AdvIndexDefs(), IndexDefs());
  AutoCorrectAdvIndexDefs();
  // Order matters: the index conversion reads FieldDefs, which is settled by now, and the field
  // conversion that follows reads the engine's index definitions made here.
  ConvertAdvIndexDefsToVldIndexDefs(AdvIndexDefs(), EngineIndexDefs(), FieldDefs());
  ConvertAdvFieldDefsToVldFieldDefs(AdvFieldDefs(), EngineFieldDefs(), EngineIndexDefs(), FTemporary,
                                    ConstraintDefs());
  CheckNotInTransaction(err::CreateTableInTransaction, "CreateTable");
  cursor.CreateTable(EngineFieldDefs(), EngineIndexDefs(), ConstraintDefs());
  // The table was just created from these definitions, so both sets are marked as current.
  IndexDefs().Updated = true;
  FieldDefs().Updated = true;
}

// --- delete, empty, rename ------------------------------------------------------------------------------

void TVldTable::DeleteTable() {
  // Closes an open table itself, where EmptyTable, RenameTable and RenameField call CheckInactive
  // first.
  if (Active()) Close();
  CheckBlankTableName();
  SetDBFlag(dbfTable, true);
  TFinally release([this] { SetDBFlag(dbfTable, false); });
  TVldLocalCursor cursor;
  ConfigureMaintenanceCursor(cursor, false);
  CheckNotInTransaction(err::DeleteTableInTransaction, "DeleteTable");
  cursor.DeleteTable();
  // The index definitions described a table that is gone, so they must be read again before the
  // next use.
  IndexDefs().Updated = false;
}

void TVldTable::EmptyTable() {
  CheckInactive();
  SetDBFlag(dbfTable, true);
  TFinally release([this] { SetDBFlag(dbfTable, false); });
  TVldLocalCursor cursor;
  ConfigureMaintenanceCursor(cursor, false);
  cursor.EmptyTable();
}

void TVldTable::RenameTable(const std::string& NewName) {
  CheckInactive();
  CheckBlankTableName();
  SetDBFlag(dbfTable, true);
  TFinally release([this] { SetDBFlag(dbfTable, false); });
  TVldLocalCursor cursor;
  ConfigureMaintenanceCursor(cursor, false);
  CheckNotInTransaction(err::RenameTableInTransaction, "RenameTable");
  cursor.RenameTable(NewName);
  // The component takes the new name only after the engine has renamed the table. If the rename
  // throws, it still points at the old name, which is still the right one.
  SetTableName(NewName);
}

// Works through the table's own handle, opened exclusively for this one call, and not through a
// separate maintenance cursor.
void TVldTable::RenameField(const std::string& OldName, const std::string& NewName) {
  CheckInactive();
  const bool savedExclusive = Exclusive;
  Exclusive = true;
  // Set up before Open, so that a failed open also gives Exclusive back. The table is closed
  // first, which ends the exclusive handle before the property returns to its old value.
  TFinally restore([this, savedExclusive] {
    Close();
    Exclusive = savedExclusive;
  });
  Open();
  CheckNotInTransaction(err::RenameFieldInTransaction, "RenameField");
  FHandle->RenameField(OldName, NewName);
  // Index definitions refer to fields by name, so a renamed field makes both sets out of date.
  FieldDefs().Updated = false;
  IndexDefs().Updated = false;
}

// --- indexes -------------------------------------------------------------------------------------------------

void TVldTable::AddIndex(const std::string& Name, const std::string& Fields, TIndexOptions Options,
                         const std::string& DescFields, const std::string& CaseInsFields) {
  FieldDefs().Update();
  SetDBFlag(dbfIndexList, true);
  TFinally release([this] { SetDBFlag(dbfIndexList, false); });
  std::unique_ptr<TVldLocalCursor> temporary;
  // An open table adds the index through its own cursor; a closed one gets a temporary cursor,
  // which lives until the method returns.
  TVldLocalCursor* cursor = FHandle.get();
  if (cursor) {
    CheckBrowseMode();
    CursorPosChanged();
  } else {
    temporary = MakeCursor();
    cursor = temporary.get();
  }
  if (Name.empty()) throw EVldException(20046, "Invalid index name '%s'", {std::string()});
  if (Fields.empty()) throw EVldException(20047, "Cannot find index field '%s'", {std::string()});
  CheckNotInTransaction(err::AddIndexInTransaction, "AddIndex");
  TVldIndexDef index;
  // Resolves the field names against FieldDefs, which is why these were updated at the start.
  FillVldIndexDef(index, Name, Fields, Options, false, DescFields, CaseInsFields, "", FieldDefs());
  RereadFieldDefs(*cursor);
  // A false result means that all tries were used up while someone else held the table; nothing
  // has been changed at that point.
  if (!cursor->LockTable(ltX, kExclusiveLockTries, kExclusiveLockDelay, false))
    throw EVldException(20228, "Cannot access table '%s' in exclusive mode. Table is open by another user",
                        {FTableName});
  {
    // The inner block frees the lock even when AddIndex throws, and does so while the temporary
    // cursor still exists.
    TFinally unlock([cursor] { cursor->UnlockTable(ltX, false); });
    cursor->AddIndex(index);
  }
  IndexDefs().Updated = false;
}

// Picks its cursor as AddIndex does: the open table's own, or a temporary one for a closed table.
void TVldTable::DeleteIndex(const std::string& Name) {
  SetDBFlag(dbfIndexList, true);
  TFinally release([this] { SetDBFlag(dbfIndexList, false); });
  std::unique_ptr<TVldLocalCursor> temporary;
  TVldLocalCursor* cursor = FHandle.get();
  if (cursor) {
    CheckBrowseMode();
  } else {
    temporary = MakeCursor();
    cursor = temporary.get();
  }
  CheckNotInTransaction(err::DeleteIndexInTransaction, "DeleteIndex");
  RereadFieldDefs(*cursor);
  cursor->DeleteIndex(Name);
  IndexDefs().Updated = false;
}

// Follows the same steps as DeleteIndex, with one engine call for the whole set.
void TVldTable::DeleteAllIndexes() {
  SetDBFlag(dbfIndexList, true);
  TFinally release([this] { SetDBFlag(dbfIndexList, false); });
  std::unique_ptr<TVldLocalCursor> temporary;
  TVldLocalCursor* cursor = FHandle.get();
  if (cursor) {
    CheckBrowseMode();
  } else {
    temporary = MakeCursor();
    cursor = temporary.get();
  }
  CheckNotInTransaction(err::DeleteAllIndexesInTransaction, "DeleteAllIndexes");
  RereadFieldDefs(*cursor);
  cursor->DeleteAllIndexes();
  IndexDefs().Updated = false;
}

// --- restructuring ---------------------------------------------------------------------------------------------

bool TVldTable::RestructureTable() {
  // For callers who need only the outcome; the messages are dropped.
  std::string log;
  return RestructureTable(log);
}

// Returns false with a line in Log when the new table cannot be created or cannot take the old
// one's place, and also when the copy does not complete. Other errors are raised after the spare
// table has been dropped. The table must be closed, and it is closed again at the end.
bool TVldTable::RestructureTable(std::string& Log) {
  CheckInactive();
  // Held for the whole operation, so that the transaction state is known
  // before the table is touched.
  SetDBFlag(dbfTable, true);
  TFinally release([this] { SetDBFlag(dbfTable, false); });
  CheckNotInTransaction(err::RestructureInTransaction, "RestructureTable");
  // The new table is built beside the old one under a name of its own and
  // takes the old one's place only once every row is in it, in the one
  // step that deletes the old table: a process that dies before that step
  // leaves the old table as it was (and a spare table), never the table's
  // name on a part of its rows or on no table at all.
  const std::string savedName = FTableName;
  const std::string newName = GetTemporaryName("NEW_" + savedName + "_");
  // Every commit from here to the swap is flushed, whatever the flush
  // setting, after what earlier commits left unflushed: a power loss
  // anywhere leaves the old table or the new one, whole, and never a file
  // that needs repair because a commit of the copy was cut. The copy goes
  // in one batch, one commit, so that this costs a few flushes, not a few
  // per row.
  TVldLocalCursor durable;
  ConfigureMaintenanceCursor(durable, false);
  durable.BeginDurableWork();
  // Declared before target, so that on the way out the target goes first, then the durable work
  // ends, and the cursor that began it goes last.
  TFinally endDurable([&durable] { durable.EndDurableWork(); });
  std::unique_ptr<TVldTable> target;
  // Swallows its own errors, since it runs on failure paths where they would hide the first one.
  // After a successful swap target is already null and this does nothing.
  const auto dropTarget = [&] {
    if (!target) return;
    try {
      if (target->Active()) target->Close();
      if (target->Exists()) target->DeleteTable();
    } catch (...) {
    }
    target.reset();
  };
  try {
    target = std::make_unique<TVldTable>(nullptr);
    target->SetTableName(newName);
    target->SetDatabaseName(GetDatabaseName());
    // The new table must be of the same kind and in the same place as the old one, because
    // ReplaceTable is given nothing but its name.
    target->FTemporary = FTemporary;
    target->FInMemory = GetInMemory();
    target->SetSessionName(FSessionName);
    target->AdvFieldDefs().Assign(RestructureFieldDefs());
    target->AdvIndexDefs().Assign(RestructureIndexDefs(), false);
    target->FNoDesignMode = FNoDesignMode;
    try {
      target->CreateTable();
    } catch (const std::exception& E) {
      Log += std::string("Error restructuring table. Cannot create table due to error: ") + E.what() + "\r\n";
      const auto* engineError = dynamic_cast<const EVldException*>(&E);
      // CreateTable checks for a transaction itself and would name its own operation. The error is
      // raised again under the name the caller used, and the outer catch drops the target.
      if (engineError && engineError->GetNativeError() == err::CreateTableInTransaction)
        throw EVldException(err::RestructureInTransaction, "Cannot perform '%s' operation on a database in transaction",
                            {std::string("RestructureTable")});
      dropTarget();
      return false;
    }
    target->Open();
    {
      // The wanted definitions are held aside while this table opens and put back afterwards, so
      // that whatever Open reads into RestructureFieldDefs does not replace them before the copy.
      TVldAdvFieldDefs wanted;
      wanted.Assign(RestructureFieldDefs());
      Open();
      RestructureFieldDefs().Assign(wanted);
    }
    DoBefore(RestructureFamily(), this);
    const bool savedFiltered = Filtered();
    // A filter left on would keep rows out of the new table, and the swap would then lose them.
    SetFiltered(false);
    bool copied = false;
    {
      TVldLocalCursor* batch = target->GetHandle();
      if (!batch) RaiseNilPointer(10516);
      // Ends the copy on every path, exceptions included. Both tables are closed when this block
      // is left, which must come before the swap because its cursor asks for exclusive use.
      TFinally finish([&] {
        // A copy that did not finish leaves nothing of its batch.
        if (batch->InBatchUpdate) {
          try {
            batch->CancelBatchUpdate();
          } catch (...) {
          }
        }
        if (savedFiltered != Filtered()) TDataSet::SetFiltered(savedFiltered);
        DoAfter(RestructureFamily(), this);
        target->Close();
        Close();
      });
      bool cont = true;
      batch->BeginBatchUpdate();
      // The range ends at 99, as the swap is still to come when the last row is in. If the result
      // is false the batch is not committed, and the block above cancels it.
      copied = InternalCopyRecords(this, target.get(), Log, cont, false, true, ProgressHandler(RestructureFamily()),
                                   0, 99);
      if (copied) batch->EndBatchUpdate();
    }
    bool result = copied;
    if (copied) {
      try {
        TVldLocalCursor cursor;
        ConfigureMaintenanceCursor(cursor, false);
        cursor.ReplaceTable(newName);
        // The new table now bears the old name. Only the component is released; dropTarget would
        // otherwise go looking for a table to delete.
        target.reset();
      } catch (const std::exception& E) {
        // A failed swap is reported and not raised; the spare table is dropped just below.
        Log += std::string("Error restructuring table. Cannot delete table due to error: ") + E.what() + "\r\n";
        result = false;
      }
    }
    dropTarget();
    FieldDefs().Updated = false;
    IndexDefs().Updated = false;
    return result;
  } catch (...) {
    // A failing Close must not replace the error being passed on, nor keep the spare table from
    // being dropped.
    try {
      if (Active()) Close();
    } catch (...) {
    }
    dropTarget();
    throw;
  }
}

void TVldTable::ValidateAndRepairMostUpdatedAndRecordPageIndex() {
  SetDBFlag(dbfRepair, true);
  // Repair mode is switched off before the flag is given back, the reverse of the order in which
  // they were set.
  TFinally release([this] {
    FRepairMode = false;
    SetDBFlag(dbfRepair, false);
  });
  FRepairMode = true;
  // The repair rests on MakeCursor running while FRepairMode is set. The cursor itself is not used
  // and is released while the mode still holds.
  std::unique_ptr<TVldLocalCursor> cursor = MakeCursor();
  cursor.reset();
}

}  // namespace valdrin
