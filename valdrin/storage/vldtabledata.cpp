/*
 * Implements the storage side of one table: it holds the definitions of fields, indexes and
 * constraints, and finds, steps through, counts and numbers records on behalf of cursors. The
 * position lives in the cursor (current record id, BeforeFirst, AfterLast), and each step reads
 * it, asks the index manager or the record manager for the next record and writes the new position
 * back. A cursor whose view is restricted by a range or filter is stepped through FindRecord and a
 * bitmap of visible records, which is rebuilt once it is outdated. Helpers that move a cursor for
 * their own purposes save its position and swap its buffer first, then put both back, also when an
 * exception passes through.
 */
#include "valdrin/storage/vldtabledata.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordbitmap.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin {

namespace {

// A null cursor, or one without a session, counts as being outside a transaction, so its changes
// are applied or cancelled at once.
bool InTransactionOf(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session && Cursor->Session->InTransaction;
}

}  // namespace

// Work without a cursor or session runs as the engine's own session, so callers such as EmptyTable
// and DeleteIndex may pass a null cursor.
int32_t CursorSessionID(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session ? Cursor->Session->SessionID : VldEngineSessionID;
}

// Runs from every table constructor but does its work once per process. If the registration
// throws, the once flag stays unset and the next table tries again.
void RegisterVldStorageEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Services another layer has set already stay.
    TVldEngineServices services = VldEngineServices();
    if (!services.CreateKeyPath) services.CreateKeyPath = vldbtree::CreateKeyPath;
    SetVldEngineServices(std::move(services));
    // Tested on the registered services, after the copy has been stored. Reading and writing field
    // data are registered as a pair, so one missing half is enough to register both.
    if (!VldEngineServices().GetFieldData || !VldEngineServices().SetFieldData) RegisterVldFieldTransfer();
  });
}

// --- construction and parts ---------------------------------------------------------

TVldTableData::TVldTableData(TVldDatabaseData& Database, std::string_view Name)
    : DatabaseData(Database), TableName(Name) {
  RegisterVldStorageEngine();
  DatabaseData.AddTableData(this);
}

// The managers were built with a reference to this table, so they go first, while the table is
// still whole and known to the database.
TVldTableData::~TVldTableData() {
  FreeManagers();
  DatabaseData.RemoveTableData(this);
}

// Leaves all four managers null and may be called again, since resetting an empty pointer does
// nothing. The page manager is not touched.
void TVldTableData::FreeManagers() {
  FieldManager.reset();
  IndexManager.reset();
  ConstraintManager.reset();
  RecordManager.reset();
}

// The table has no lock of its own but takes the database's, so work on two tables of one database
// excludes each other. Guarded methods call one another, as FindKeyAndRead does with FindKey, so
// the same thread must be able to take the lock again.
void TVldTableData::Lock() { DatabaseData.Lock(); }
void TVldTableData::Unlock() { DatabaseData.Unlock(); }

// Code lets each caller report the missing record manager under its own error number.
void TVldTableData::RequireRecordManager(int32_t Code) const {
  if (!RecordManager) RaiseNilPointer(Code);
}

// Drops the old manager with its field definitions, so references taken from GetFieldDefs before
// this call are no longer valid.
void TVldTableData::ReplaceFieldManager() { FieldManager = std::make_unique<TVldBaseFieldManager>(this); }

bool TVldTableData::HasBlobFields() const { return FieldManager && FieldManager->HasBlobFields(); }

// Overwrites the object ids in the caller's own list. Callers here run it before handing the
// definitions to a manager, so that the manager receives the new ids.
void TVldTableData::FillDefsByObjectId(TVldMetaObjectDefs& Defs) {
  for (int32_t i = 0; i < Defs.GetCount(); ++i) Defs.GetDef(i)->ObjectID = DatabaseData.GetNewObjectId();
}

// An empty field list is accepted only in design mode. Without a field manager error 10131 is
// raised in either mode.
int32_t TVldTableData::GetRecordBufferSize() const {
  if (FieldManager && (FieldManager->GetFieldDefs().GetCount() > 0 || IsDesignMode))
    return FieldManager->GetFieldDefs().GetMemoryRecordBufferSize();
  throw EVldException(10131, "Error creating table - no fields were specified");
}

// An existing field manager is kept and its definitions replaced. The offsets and the last
// autoincrement values are worked out after Assign because they belong to the table's own
// definitions, not to the caller's list.
void TVldTableData::CreateFieldManager(TVldFieldDefs& FieldDefs) {
  if (!FieldManager) ReplaceFieldManager();
  FillDefsByObjectId(FieldDefs);
  FieldManager->GetFieldDefs().Assign(FieldDefs);
  FieldManager->RecalcFieldOffsets();
  FieldManager->InitLastAutoIncValues();
}

void TVldTableData::CreateIndexManager(TVldIndexDefs& IndexDefs) {
  if (!IndexManager) IndexManager = std::make_unique<TVldBaseIndexManager>(*this, PageManager);
  FillDefsByObjectId(IndexDefs);
  IndexManager->CreateIndexDefs(IndexDefs);
}

// Every definition is checked before the manager is created or assigned, so a refused list leaves
// the table's constraints as they were. The caller's definitions may by then already carry new
// object ids and the table name.
void TVldTableData::CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) {
  FillDefsByObjectId(ConstraintDefs);
  for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    TVldConstraintDef& def = *ConstraintDefs.GetConstraintDef(i);
    // Relies on the order of the enumeration: foreign keys and every type placed after ctCheck are
    // refused.
    if (def.ConstraintType == ctFK || def.ConstraintType > ctCheck)
      throw EVldException(30058, "Not implemented yet");
    def.TableName = TableName.substr(0, kVldMaxDefNameLength);
  }
  if (!ConstraintManager) ConstraintManager = std::make_unique<TVldBaseConstraintManager>(*this);
  ConstraintManager->GetConstraintDefs().Assign(ConstraintDefs);
  // Works on the manager's assigned definitions, so it has to follow Assign; the names are filled
  // in last.
  ConstraintManager->LinkObjectIds();
  ConstraintManager->FillConstraintAutoNames();
}

// Raises 10131 through GetRecordBufferSize when there are no fields outside design mode. The final
// call is made for its side effect: it gives the cursor a bitmap that belongs to this table.
void TVldTableData::InitCursor(TVldCursor& Cursor) {
  const bool hasFields = FieldManager && FieldManager->GetFieldDefs().GetCount() > 0;
  Cursor.FirstFieldOffset = hasFields ? FieldManager->GetFieldDefs().GetFieldDef(0)->MemoryOffset : 0;
  Cursor.RecordBufferSize = GetRecordBufferSize();
  CursorBitmap(Cursor);
}

// Inside a transaction nothing is applied here, as the changes wait for the transaction's end. A
// table without a page manager has nothing to apply.
void TVldTableData::ApplyChanges(int32_t Session, bool InTransaction) {
  if (!InTransaction && PageManager) PageManager->ApplyChanges(Session);
}

void TVldTableData::CancelChanges(int32_t Session, bool InTransaction) {
  if (!InTransaction && PageManager) PageManager->CancelChanges(Session);
}

// --- table operations -------------------------------------------------------------------

void TVldTableData::DeleteTable(TVldCursor*, bool IgnoreOpenCursors) {
  // Only the check for open cursors is made here; no record, index or definition is removed.
  if (!IgnoreOpenCursors && !Cursors.empty())
    throw EVldException(err::DeleteTableInUse, "Cannot delete table '%s'. Table is open by another dataset",
                        {TableName});
}

// Restarts the autoincrement values and empties the indexes. The records themselves are not
// touched here.
void TVldTableData::EmptyTable(TVldCursor* Cursor) {
  if (FieldManager) FieldManager->InitLastAutoIncValues();
  if (IndexManager) IndexManager->EmptyAllIndexes(CursorSessionID(Cursor));
}

// Any open cursor blocks the rename, the one passed in included, since the parameter is not looked
// at.
void TVldTableData::RenameTable(const std::string& NewName, TVldCursor*) {
  if (!Cursors.empty())
    throw EVldException(err::RenameTableInUse, "Cannot rename table '%s'. Table is open by another dataset",
                        {TableName});
  TableName = NewName;
}

// A cursor is listed once however often it opens the table, so a single CloseTable takes it off.
// The list is what DeleteTable and RenameTable check, and what RebuildTemporaryIndexes walks.
void TVldTableData::OpenTable(TVldCursor& Cursor) {
  if (std::find(Cursors.begin(), Cursors.end(), &Cursor) == Cursors.end()) Cursors.push_back(&Cursor);
}

void TVldTableData::CloseTable(TVldCursor& Cursor) {
  Cursors.erase(std::remove(Cursors.begin(), Cursors.end(), &Cursor), Cursors.end());
}

// Both names are checked before anything changes, so an error leaves the field as it was. Renaming
// a field to its present name is refused too, because the second lookup finds the field itself.
void TVldTableData::RenameField(const std::string& OldName, const std::string& NewName) {
  if (!FieldManager) throw EVldException(err::TableRenameFieldNotFound, "Field '%s' not found", {OldName});
  TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  TVldFieldDef* field = defs.GetFieldDefByName(OldName);
  if (!field) throw EVldException(err::TableRenameFieldNotFound, "Field '%s' not found", {OldName});
  if (defs.GetFieldDefByName(NewName))
    throw EVldException(err::TableRenameFieldExists, "Cannot rename field '%s'. Field '%s' already exists",
                        {OldName, NewName});
  field->Name = NewName;
  // Passes the new name on to the index definitions, which would otherwise go on naming a field
  // that no longer exists.
  if (IndexManager) IndexManager->RenameField(OldName, NewName);
}

// Creating the index may move the cursor, so its position is put back on success and on failure
// alike. Only a permanent index on a permanent table is passed on to the constraint manager.
void TVldTableData::AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) {
  TVldSavedPosition saved(Cursor);
  try {
    IndexManager->CreateIndex(&Cursor, IndexDef);
    if (!IndexDef.IsTemporary && !Cursor.IsTemporaryTable) ConstraintManager->AddConstraintFromIndex(IndexDef);
  } catch (...) {
    saved.Restore();
    throw;
  }
  saved.Restore();
}

// The constraint goes before the index because the definition that tells whether there is one to
// delete is looked up in the index manager. With a null cursor only the index is dropped.
void TVldTableData::DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) {
  if (Cursor && ConstraintManager) {
    const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(IndexObjectNo);
    if (def && !def->IsTemporary && !Cursor->IsTemporaryTable)
      ConstraintManager->DeleteConstraintForIndexID(IndexObjectNo);
  }
  IndexManager->DropIndex(CursorSessionID(Cursor), IndexObjectNo);
}

void TVldTableData::EmptyIndex(int32_t IndexObjectNo, int32_t Session) {
  TVldTableGuard lock(*this);
  IndexManager->EmptyIndex(Session, IndexObjectNo);
}

void TVldTableData::EmptyAllIndexes(int32_t Session) {
  TVldTableGuard lock(*this);
  IndexManager->EmptyAllIndexes(Session);
}

void TVldTableData::DeleteAllIndexes(TVldCursor* Cursor) {
  if (!IndexManager) return;
  // Takes the first definition again and again, since the list shrinks with each drop and a
  // counting loop would skip entries. The loop ends only because DropIndex removes the definition.
  while (IndexManager->GetIndexDefs().GetCount() > 0)
    DeleteIndex(IndexManager->GetIndexDefs().GetIndexDef(0)->ObjectID, Cursor);
}

std::string TVldTableData::FindOrCreateIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                                             const TVldStringList& DescendingMarks, const TVldStringList& CaseMarks,
                                             bool& Created) {
  TVldTableGuard lock(*this);
  TVldSavedPosition saved(Cursor);
  const int32_t session = CursorSessionID(&Cursor);
  const bool inTransaction = InTransactionOf(&Cursor);
  std::string name;
  try {
    // Created is set by the index manager and tells the caller whether the index is new. The
    // object number is then turned into a name, which is what this method answers.
    const int32_t objectNo = IndexManager->FindOrCreateIndex(Cursor, FieldNames, DescendingMarks, CaseMarks, Created);
    const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(objectNo);
    if (!def) throw EVldException(10324, "Cannot find index by ID = %d", {int64_t{objectNo}});
    name = def->Name;
    // Stands inside the try block so that a failure while applying also restores the cursor and
    // cancels the session's changes. Within a transaction both calls do nothing and the
    // transaction decides.
    ApplyChanges(session, inTransaction);
  } catch (...) {
    saved.Restore();
    CancelChanges(session, inTransaction);
    throw;
  }
  saved.Restore();
  return name;
}

bool TVldTableData::IndexExists(TVldCursor& Cursor, const TVldStringList& FieldNames,
                                const TVldStringList& DescendingMarks, const TVldStringList& CaseMarks) {
  TVldTableGuard lock(*this);
  return IndexManager->IsIndexExists(FieldNames, DescendingMarks, CaseMarks, CursorSessionID(&Cursor),
                                     Cursor.TableFieldDefs.get());
}

// Answers true when the record would break uniqueness. An update passes the old record as well, so
// that the index can tell the record's own entry from another record's.
bool TVldTableData::IsUniqueConstraintFailed(int32_t Session, int32_t IndexObjectNo, const void* RecordBuffer,
                                             const void* OldRecordBuffer, bool IsInsert, const TVldPageItemID&) {
  // An empty table cannot hold a duplicate, so the index is not even opened.
  if (!RecordManager || RecordManager->GetRecordCount() <= 0) return false;
  TVldIndex* index = IndexManager->OpenIndex(IndexObjectNo);
  return IsInsert ? !index->CanInsertRecord(Session, RecordBuffer)
                  : !index->CanUpdateRecord(Session, OldRecordBuffer, RecordBuffer);
}

// --- BLOBs -------------------------------------------------------------------------------------

void TVldTableData::ClearBlobsCacheInRecordBuffer(void*) {}

// Does nothing here; ClearBLOBFieldsInRecordBuffer calls it once for each BLOB field, with the
// field's position in the definitions.
void TVldTableData::ClearBLOBFieldInRecordBuffer(void*, int32_t) {}

void TVldTableData::ClearBLOBFieldsInRecordBuffer(void* RecordBuffer) {
  if (!HasBlobFields()) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i)
    if (IsBLOBFieldType(defs.GetFieldDef(i)->BaseType)) ClearBLOBFieldInRecordBuffer(RecordBuffer, i);
}

// Answers 0 for every field and session, without asking the field manager.
int64_t TVldTableData::LastAutoincValue(int32_t, TVldBaseSession&) { return 0; }

// Only brings the session's temporary indexes back in line with the records; no page change is
// undone here.
void TVldTableData::Rollback(int32_t SessionID) { RebuildTemporaryIndexes(SessionID); }

void TVldTableData::RebuildTemporaryIndexes(int32_t Session) {
  if (!IndexManager || !RecordManager) return;
  // A copy is walked so that a cursor opened or closed during the synchronising cannot invalidate
  // the loop.
  const std::vector<TVldCursor*> cursors = Cursors;
  for (TVldCursor* cursor : cursors) {
    if (!cursor->Session || cursor->Session->SessionID != Session) continue;
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(*cursor, rebuilt);
  }
}

// --- visibility ------------------------------------------------------------------------------------

namespace {

// The expression reads its field values from the buffer it was last given, so the buffer is
// assigned before each evaluation.
bool ExpressionHolds(TVldExpression& Expression, void* RecordBuffer) {
  Expression.AssignCursorBuffer(RecordBuffer, false);
  return Expression.GetResult();
}

}  // namespace

// Judges the record in CurrentRecordBuffer against both ends of the range, in the order of the
// current index. A missing key leaves that end open, and only the first RangeStartFieldCount or
// RangeEndFieldCount columns are compared.
bool TVldTableData::IsRecordInRange(TVldCursor& Cursor) {
  if (!Cursor.IsRangeApplied()) return true;
  TVldIndex* index = IndexManager->OpenIndex(Cursor.CurrentIndexID);
  if (Cursor.RangeStartKey) {
    const int c =
        index->CompareRecordBuffersByIndex(Cursor.CurrentRecordBuffer, Cursor.RangeStartKey, Cursor.RangeStartFieldCount);
    // With a start of 10, a record holding 10 gives c = 0: it stays in when the start is inclusive
    // (0 < 0 is false) and drops out when it is exclusive (0 <= 0 is true). The end test below
    // mirrors this.
    if (Cursor.RangeStartExclusive ? c <= 0 : c < 0) return false;
  }
  if (Cursor.RangeEndKey) {
    const int c =
        index->CompareRecordBuffersByIndex(Cursor.CurrentRecordBuffer, Cursor.RangeEndKey, Cursor.RangeEndFieldCount);
    if (Cursor.RangeEndExclusive ? c >= 0 : c > 0) return false;
  }
  return true;
}

// True when the record differs from the one being left in the first DistinctFieldCount columns.
// One comparison is enough because equal keys stand next to each other in an index. Without a
// buffer or an index every record counts as distinct.
bool TVldTableData::IsRecordInDistinct(TVldCursor& Cursor) {
  if (!Cursor.DistinctRecordBuffer || Cursor.CurrentIndexID == -1) return true;
  return IndexManager->OpenIndex(Cursor.CurrentIndexID)
             ->CompareRecordBuffersByIndex(Cursor.CurrentRecordBuffer, Cursor.DistinctRecordBuffer,
                                           Cursor.DistinctFieldCount) != 0;
}

// The record judged is the one in CurrentRecordBuffer, and CurrentRecordID must name it too,
// because the callback test is given both. Callers therefore set both first. TestSQLFilter is
// false when the caller already knows that the SQL filter holds.
bool TVldTableData::IsRecordVisible(TVldCursor& Cursor, bool TestSQLFilter) {
  if (!IsRecordInRange(Cursor)) return false;
  if (Cursor.FilterExpression && !ExpressionHolds(*Cursor.FilterExpression, Cursor.CurrentRecordBuffer))
    return false;
  if (TestSQLFilter && Cursor.SQLFilter && !ExpressionHolds(*Cursor.SQLFilter, Cursor.CurrentRecordBuffer))
    return false;
  if (Cursor.FilterCallback) {
    // With an empty condition list and no index entries to go by, the cursor's callback is all
    // that is left to decide.
    TVldScanSearchConditionArray none;
    return IsRecordMatchConditions(none, -1, -1, &Cursor, Cursor.CurrentRecordBuffer, Cursor.CurrentRecordID);
  }
  return true;
}

// --- stepping ---------------------------------------------------------------------------------------

void TVldTableData::InternalGetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                                            TVldIndexPositionCache* PositionCache, int32_t ChangeCounter) {
  if (!RecordManager) RaiseNilPointer(err::RecordManagerNil);
  if (!IndexManager) RaiseNilPointer(10380);
  if (!NavigationInfo.RecordBuffer) RaiseNilPointer(err::NavigationBufferNil);
  // Reading the current record needs only its id, so the index is bypassed even when one is
  // applied. Without an index the record manager steps in store order.
  if (NavigationInfo.IndexID == -1 || NavigationInfo.GetRecordMode == grmCurrent)
    RecordManager->GetRecordBuffer(Session, NavigationInfo);
  else
    IndexManager->GetRecordBuffer(Session, NavigationInfo, PositionCache, ChangeCounter);
}

// Reads one record by id into any buffer without touching a cursor. Callers compare the result
// with grrOK to learn whether the record could be read.
TVldGetRecordResult TVldTableData::ReadRecord(int32_t Session, const TVldPageItemID& RecordID, void* Buffer) {
  RequireRecordManager(err::RecordManagerNil);
  TVldNavigationInfo info;
  info.GetRecordMode = grmCurrent;
  info.RecordID = RecordID;
  info.RecordBuffer = Buffer;
  RecordManager->GetRecordBuffer(Session, info);
  return info.GetRecordResult;
}

TVldGetRecordResult TVldTableData::InternalFindOrGetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode,
                                                                 bool CollectAll) {
  RequireRecordManager(err::RecordManagerNil);
  const int32_t session = CursorSessionID(&Cursor);
  TVldNavigationInfo info;
  // Stepping a restricted view is a search for the next visible record. First, last and current
  // reads take the other branch, which tests visibility after the read.
  if ((Mode == grmNext || Mode == grmPrior) && Cursor.IsViewRestricted()) {
    const bool forward = Mode == grmNext;
    TVldPageItemID found;
    // From before the first or after the last record there is no record to go on from, so the
    // search restarts at the end that matches the direction. When nothing is found the method
    // leaves before the position is written back.
    if (!FindRecord(Cursor, nullptr, nullptr, Cursor.BeforeFirst || Cursor.AfterLast, forward, &found,
                    &CursorBitmap(Cursor), CollectAll))
      return forward ? grrEOF : grrBOF;
    info.GetRecordMode = grmCurrent;
    info.RecordID = found;
    info.RecordBuffer = Cursor.CurrentRecordBuffer;
    if (!info.RecordBuffer) RaiseNilPointer(err::NavigationBufferNil);
    RecordManager->GetRecordBuffer(session, info);
  } else {
    info.GetRecordMode = Mode;
    info.IndexID = Cursor.CurrentIndexID;
    info.RecordID = Cursor.CurrentRecordID;
    info.RecordBuffer = Cursor.CurrentRecordBuffer;
    info.BeforeFirst = Cursor.BeforeFirst;
    info.AfterLast = Cursor.AfterLast;
    // The change counter goes along with the cursor's position cache so that the index can tell a
    // cached position taken before the records changed.
    InternalGetRecordBuffer(session, info, &Cursor.IndexPositionCache, RecordManager->GetChangeCounter());
    if (info.GetRecordResult == grrOK && Cursor.IsViewRestricted()) {
      // Visibility is judged on the record read, with the cursor's own
      // identifier meanwhile naming it.
      const TVldPageItemID before = Cursor.CurrentRecordID;
      Cursor.CurrentRecordID = info.RecordID;
      bool visible = false;
      try {
        visible = IsRecordVisible(Cursor);
      } catch (...) {
        Cursor.CurrentRecordID = before;
        throw;
      }
      Cursor.CurrentRecordID = before;
      // A record that exists but is hidden by the view is reported as grrError, and the cursor
      // keeps its old position. CurrentRecordBuffer has by then been overwritten with the hidden
      // record.
      if (!visible) return grrError;
    }
  }
  // Written back whatever the result, so that a step past either end also records BeforeFirst or
  // AfterLast in the cursor.
  Cursor.CurrentRecordID = info.RecordID;
  Cursor.BeforeFirst = info.BeforeFirst;
  Cursor.AfterLast = info.AfterLast;
  return info.GetRecordResult;
}

TVldGetRecordResult TVldTableData::GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  // An empty table answers grrEOF for every mode, grmPrior included, and leaves the cursor
  // unchanged.
  if (RecordManager->GetRecordCount() <= 0) return grrEOF;
  // Only a step away from a real record has a value to differ from; from before the first or after
  // the last record the ordinary step is enough.
  const bool distinctStep = Cursor.IsDistinctApplied() && (Mode == grmNext || Mode == grmPrior) &&
                            !Cursor.BeforeFirst && !Cursor.AfterLast;
  if (!distinctStep) return InternalFindOrGetRecordBuffer(Cursor, Mode, false);
  void* distinct = Cursor.AllocateRecordBuffer();
  // Holds the record being left for the length of this one step. The pointer is cleared before the
  // buffer is freed, so the cursor never keeps a pointer to released memory.
  Cursor.DistinctRecordBuffer = distinct;
  const auto release = [&] {
    Cursor.DistinctRecordBuffer = nullptr;
    Cursor.FreeRecordBuffer(distinct);
  };
  try {
    if (ReadRecord(CursorSessionID(&Cursor), Cursor.CurrentRecordID, distinct) != grrOK) {
      release();
      return grrError;
    }
    const TVldGetRecordResult result = InternalFindOrGetRecordBuffer(Cursor, Mode, false);
    release();
    return result;
  } catch (...) {
    release();
    throw;
  }
}

// Searches from the start of the view, wherever the cursor stands. On a match the cursor moves
// there and the record is read into its buffer; otherwise the old position is restored.
bool TVldTableData::Locate(TVldCursor& Cursor, TVldExpression* Expression) {
  if (!Expression) RaiseNilPointer(10272);
  TVldTableGuard lock(*this);
  TVldSavedPosition saved(Cursor);
  TVldPageItemID found;
  if (!FindRecord(Cursor, Expression, nullptr, true, true, &found, nullptr, false)) {
    saved.Restore();
    return false;
  }
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  Cursor.CurrentRecordID = found;
  GetRecordBuffer(Cursor, grmCurrent);
  return true;
}

// Moves the cursor to the match without reading the record; FindKeyAndRead does both. When nothing
// matches the old position is restored.
bool TVldTableData::FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition) {
  TVldTableGuard lock(*this);
  TVldSavedPosition saved(Cursor);
  TVldScanSearchCondition condition(true);
  condition.SearchCondition = SearchCondition;
  condition.KeyRecordBuffer = Cursor.KeyRecordBuffer;
  // A cursor that has set no key buffer size is taken to hold its key in a buffer of full record
  // size.
  condition.KeyRecordBufferSize = Cursor.KeyRecordBufferSize > 0 ? Cursor.KeyRecordBufferSize : Cursor.RecordBufferSize;
  condition.KeyFieldCount = Cursor.KeyFieldCount;
  condition.IndexID = Cursor.CurrentIndexID;
  TVldPageItemID found;
  // With every record in the view nothing but the key decides: the search
  // goes to the index at once, without making and choosing conditions.
  const bool direct = SearchCondition == scEqual && !Cursor.IsViewRestricted() && Cursor.CurrentIndexID != -1;
  if (!(direct ? FindKeyInCurrentIndex(Cursor, condition, found)
               : FindRecord(Cursor, nullptr, &condition, true, true, &found, nullptr, false))) {
    saved.Restore();
    return false;
  }
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  Cursor.CurrentRecordID = found;
  return true;
}

// grrError means that this shortcut does not apply and the caller must look the record up another
// way; grrEOF means that no such record is in the view. The cursor's position and buffer are the
// same afterwards as before.
TVldGetRecordResult TVldTableData::ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID, const void* Key,
                                                         void* Buffer, bool KeyDecidesSQLFilter) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  if (!Key || !Buffer || Cursor.IsDistinctApplied()) return grrError;
  const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(IndexID);
  // Only a permanent unique or primary index will do, and the key below covers all its columns, so
  // there is at most one match to consider.
  if (!def || !(def->Unique || def->Primary) || def->IsTemporary || def->GetColumnCount() == 0) return grrError;
  if (RecordManager->GetRecordCount() <= 0) return grrEOF;
  const int32_t session = CursorSessionID(&Cursor);
  TVldScanSearchCondition condition(true);
  condition.SearchCondition = scEqual;
  // The condition's pointer is not const, hence the cast; this method does not write to the key.
  condition.KeyRecordBuffer = const_cast<void*>(Key);
  condition.KeyRecordBufferSize = Cursor.KeyRecordBufferSize > 0 ? Cursor.KeyRecordBufferSize : Cursor.RecordBufferSize;
  condition.KeyFieldCount = def->GetColumnCount();
  condition.IndexID = IndexID;
  TVldPageItemID found;
  if (!IndexManager->OpenIndex(IndexID)->FindFirstRecord(session, condition, found)) return grrEOF;
  const TVldGetRecordResult read = ReadRecord(session, found, Buffer);
  if (read != grrOK) return grrError;
  if (!Cursor.IsViewRestricted() ||
      (KeyDecidesSQLFilter && !Cursor.FilterExpression && !Cursor.FilterCallback && !Cursor.IsRangeApplied()))
    return grrOK;
  // Visibility is judged on the record read, with the cursor meanwhile
  // standing on it.
  TVldSavedPosition saved(Cursor);
  void* const own = Cursor.CurrentRecordBuffer;
  // IsRecordVisible looks at the cursor's buffer, so the cursor borrows the caller's for the test.
  // It must get its own back on both paths, or later reads would go into memory it does not own.
  Cursor.CurrentRecordBuffer = Buffer;
  Cursor.CurrentRecordID = found;
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  bool visible = false;
  try {
    visible = IsRecordVisible(Cursor, !KeyDecidesSQLFilter);
  } catch (...) {
    Cursor.CurrentRecordBuffer = own;
    saved.Restore();
    throw;
  }
  Cursor.CurrentRecordBuffer = own;
  saved.Restore();
  return visible ? grrOK : grrEOF;
}

TVldGetRecordResult TVldTableData::ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                                   const std::function<bool(const TVldPageItemID&)>& Visit) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  // Distinct views, ranges and filters are refused because the walk tests none of them. A SQL
  // filter is not refused, so Visit also sees records which that filter would hide.
  if (!Buffer || Cursor.IsDistinctApplied() || Cursor.IsRangeApplied() || Cursor.FilterExpression ||
      Cursor.FilterCallback)
    return grrError;
  if (RecordManager->GetRecordCount() <= 0) return grrOK;
  TVldNavigationInfo info;
  info.GetRecordMode = grmNext;
  info.RecordBuffer = Buffer;
  info.BeforeFirst = true;
  // Visit reads the id from info, which is captured by reference and so names the record the walk
  // has just put in Buffer.
  RecordManager->WalkRecords(CursorSessionID(&Cursor), info, [&] { return Visit(info.RecordID); });
  // Running off the end is how a full walk finishes, so grrEOF is reported as grrOK.
  return info.GetRecordResult == grrOK || info.GetRecordResult == grrEOF ? grrOK : grrError;
}

// Reads up to Max records that follow the cursor's without moving the cursor. An answer of 0 does
// not mean the end of the view, only that nothing was read ahead and the caller has to step as
// usual.
size_t TVldTableData::ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  if (!IDs || !Buffers || Max == 0 || Cursor.IsDistinctApplied() || Cursor.BeforeFirst || Cursor.AfterLast ||
      RecordManager->GetRecordCount() <= 0)
    return 0;
  if (!Cursor.IsViewRestricted()) return ReadIndexAhead(Cursor, IDs, Buffers, Max);
  // As grmNext steps such a view: the bitmap's next record after the
  // cursor's, read by its id.
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // A view stepped by a search that goes on from the record it reached (a
  // filter no index narrows, walked in store order) is read on the same way.
  if (!bitmap.Active) return ContinueSearchAhead(Cursor, IDs, Buffers, Max);
  // An outdated bitmap could name the wrong records, and one in index order numbers index
  // positions, not the record ids that NextRecords delivers here.
  if (!bitmap.Active || bitmap.GetOutdated() || bitmap.GetTooLarge() || bitmap.InIndexOrder) return 0;
  const size_t count = bitmap.NextRecords(false, Cursor.CurrentRecordID, IDs, Max);
  return ReadRecordsByID(CursorSessionID(&Cursor), IDs, count, Buffers);
}

// The ids are taken as given: neither the range nor the filters of the cursor are tested.
size_t TVldTableData::ReadRecordsAt(TVldCursor& Cursor, const TVldPageItemID* RecordIDs, size_t Count,
                                    void* const* Buffers) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  if (!RecordIDs || !Buffers || Count == 0) return 0;
  return ReadRecordsByID(CursorSessionID(&Cursor), RecordIDs, Count, Buffers);
}

// With Max = 10 and four entries left in the leaf, the first round lists and reads 4. The next
// lists none, so one ordinary step crosses into the next leaf and makes 5, after which that leaf
// can supply up to 5 more.
size_t TVldTableData::ReadIndexAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) {
  if (Cursor.CurrentIndexID == -1 || !IndexManager) return 0;
  const int32_t session = CursorSessionID(&Cursor);
  const int32_t changes = RecordManager->GetChangeCounter();
  TVldIndex* index = IndexManager->OpenIndex(Cursor.CurrentIndexID);
  size_t count = 0;
  TVldPageItemID from = Cursor.CurrentRecordID;
  try {
    while (count < Max) {
      // The entries that follow in the leaf are read by their ids; the
      // step out of a leaf is the ordinary one, which aims the cursor's
      // cache at the next leaf.
      const size_t listed = index->NextRecordIDsInLeaf(session, from, &Cursor.IndexPositionCache, changes,
                                                       IDs + count, Max - count);
      if (listed > 0) {
        const size_t read = ReadRecordsByID(session, IDs + count, listed, Buffers + count);
        count += read;
        // A record that cannot be read ends the run; those before it are complete and are still
        // counted.
        if (read < listed) break;
        from = IDs[count - 1];
        continue;
      }
      TVldNavigationInfo info;
      info.GetRecordMode = grmNext;
      info.IndexID = Cursor.CurrentIndexID;
      info.RecordID = from;
      info.RecordBuffer = Buffers[count];
      InternalGetRecordBuffer(session, info, &Cursor.IndexPositionCache, changes);
      if (info.GetRecordResult != grrOK) break;
      // The count grows only after a successful read, so whatever ends the loop, an exception
      // included, the first count ids and buffers are filled.
      IDs[count++] = info.RecordID;
      from = info.RecordID;
    }
  } catch (...) {
    // What cannot be read ahead is for the cursor's own step to meet (and
    // report) when it gets there.
  }
  return count;
}

// Answers the count only when a current bitmap already holds it and never builds one, so asking is
// cheap. -1 means unknown, which includes an unrestricted view.
int64_t TVldTableData::KnownViewCount(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager || !Cursor.IsViewRestricted()) return -1;
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (!bitmap.Active || bitmap.GetOutdated() || bitmap.GetTooLarge()) return -1;
  return bitmap.GetRecordCount();
}

size_t TVldTableData::ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                                      void* const* Buffers) {
  // Stops at the first record that cannot be read, so the answer is the length of a run without
  // gaps: if the third of five fails, it is 2.
  size_t read = 0;
  while (read < Count && ReadRecord(Session, RecordIDs[read], Buffers[read]) == grrOK) ++read;
  return read;
}

// Pairs the change counter with the record count, so that two stamps taken at different times can
// be compared to see whether the records changed. Without a record manager the stamp is the
// default one.
TVldTableData::TRecordsStamp TVldTableData::GetRecordsStamp() const {
  if (!RecordManager) return {};
  return {RecordManager->GetChangeCounter(), RecordManager->GetRecordCount()};
}

TVldGetRecordResult TVldTableData::FindKeyAndRead(TVldCursor& Cursor, TVldSearchCondition SearchCondition) {
  // Held across both steps so that no other thread can change or delete the record between finding
  // and reading it.
  TVldTableGuard lock(*this);
  if (!FindKey(Cursor, SearchCondition)) return grrEOF;
  return ReadFoundRecord(Cursor);
}

// Expects the caller to hold the table lock. In an unrestricted view the match is read straight
// from the record manager by its id; a restricted view goes through GetRecordBuffer, which also
// tests visibility.
TVldGetRecordResult TVldTableData::ReadFoundRecord(TVldCursor& Cursor) {
  if (Cursor.IsViewRestricted() || !RecordManager || !IndexManager) return GetRecordBuffer(Cursor, grmCurrent);
  if (RecordManager->GetRecordCount() <= 0) return grrEOF;
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(err::NavigationBufferNil);
  TVldNavigationInfo info;
  info.GetRecordMode = grmCurrent;
  info.IndexID = Cursor.CurrentIndexID;
  info.RecordID = Cursor.CurrentRecordID;
  info.RecordBuffer = Cursor.CurrentRecordBuffer;
  info.BeforeFirst = Cursor.BeforeFirst;
  info.AfterLast = Cursor.AfterLast;
  RecordManager->GetRecordBuffer(CursorSessionID(&Cursor), info);
  Cursor.CurrentRecordID = info.RecordID;
  Cursor.BeforeFirst = info.BeforeFirst;
  Cursor.AfterLast = info.AfterLast;
  return info.GetRecordResult;
}

// --- counts and record numbers ------------------------------------------------------------------

int64_t TVldTableData::WalkView(TVldCursor& Cursor, const std::function<bool(const TVldPageItemID&)>& Visit) {
  // Steps through the whole view from the start and answers how many records were visited,
  // counting the one at which Visit returned false. The walk reads into a scratch record, so the
  // contents of the cursor's own buffer survive.
  TVldSavedPosition saved(Cursor);
  TVldScratchRecord scratch(Cursor);
  void* own = Cursor.CurrentRecordBuffer;
  Cursor.CurrentRecordBuffer = scratch.Get();
  Cursor.BeforeFirst = true;
  Cursor.AfterLast = false;
  int64_t visited = 0;
  try {
    // The qualified name keeps to this class's own stepping, whatever a derived class puts in its
    // place. Any result but grrOK ends the walk, an error as well as the end of the view.
    while (TVldTableData::GetRecordBuffer(Cursor, grmNext) == grrOK) {
      ++visited;
      if (!Visit(Cursor.CurrentRecordID)) break;
    }
  } catch (...) {
    Cursor.CurrentRecordBuffer = own;
    saved.Restore();
    throw;
  }
  // Done before scratch goes out of scope, so the cursor is never left pointing at a released
  // buffer.
  Cursor.CurrentRecordBuffer = own;
  saved.Restore();
  return visited;
}

int64_t TVldTableData::GetRecordCount(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!Cursor.IsViewRestricted()) return InternalGetRecordCount(Cursor);
  RefreshCursorRecordBitmap(Cursor);
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // Without a usable bitmap the only way to count is to visit every visible record, so the cost
  // grows with the table on each call.
  if (bitmap.GetTooLarge()) return WalkView(Cursor, [](const TVldPageItemID&) { return true; });
  return bitmap.GetRecordCount();
}

// Record numbers start at 1 and a number past the end is cut to the last one: with 5 records, 9
// becomes 5. Only the position is set; the record is not read.
void TVldTableData::SetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  TVldTableGuard lock(*this);
  // Also refreshes the bitmap of a restricted view, which the branches below use without checking
  // it again.
  const int64_t count = GetRecordCount(Cursor);
  if (count <= 0) return;
  if (RecNo >= count) RecNo = count;
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  const int32_t session = CursorSessionID(&Cursor);
  if (Cursor.IsViewRestricted()) {
    vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
    if (bitmap.GetTooLarge()) {
      TVldPageItemID target;
      int64_t n = 0;
      WalkView(Cursor, [&](const TVldPageItemID& ID) {
        target = ID;
        // For RecNo 3 the walk goes on after n = 1 and 2 and stops at n = 3, with target holding
        // the third visible id.
        return ++n < RecNo;
      });
      Cursor.CurrentRecordID = target;
    } else if (Cursor.IsIndexApplied() && bitmap.InIndexOrder) {
      vldbtree::TVldKeyPath position;
      // A bitmap in index order knows index positions only, so the number is first turned into a
      // position and that into a record id.
      bitmap.GetIndexPosByRecNo(Cursor.CurrentIndexID, position, RecNo);
      GetRecordIDByIndexPosition(session, Cursor.CurrentIndexID, position, Cursor.CurrentRecordID);
    } else {
      Cursor.CurrentRecordID = bitmap.GetRecordIDByRecNo(RecNo);
    }
  } else if (Cursor.IsIndexApplied()) {
    Cursor.CurrentRecordID = IndexManager->OpenIndex(Cursor.CurrentIndexID)->GetRecordIDByRecNo(session, RecNo);
  } else {
    InternalSetRecNo(Cursor, RecNo);
  }
}

// Answers the 1-based number of the current record, or -1 when the cursor stands on no record, the
// view is empty or the record cannot be found.
int64_t TVldTableData::GetRecNo(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (Cursor.BeforeFirst || Cursor.AfterLast) return -1;
  if (GetRecordCount(Cursor) <= 0) return -1;
  const int32_t session = CursorSessionID(&Cursor);
  const bool restricted = Cursor.IsViewRestricted();
  if (restricted) {
    RefreshCursorRecordBitmap(Cursor);
    if (CursorBitmap(Cursor).GetTooLarge()) {
      const TVldPageItemID current = Cursor.CurrentRecordID;
      int64_t n = 0;
      bool found = false;
      WalkView(Cursor, [&](const TVldPageItemID& ID) {
        ++n;
        found = ID == current;
        return !found;
      });
      return found ? n : -1;
    }
  }
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (Cursor.IsIndexApplied()) {
    TVldScratchRecord scratch(Cursor);
    // The index finds an entry by its key values as well as its id, so the record is read first.
    // The scratch buffer keeps the cursor's own contents as they are.
    if (ReadRecord(session, Cursor.CurrentRecordID, scratch.Get()) != grrOK) return -1;
    TVldIndex* index = IndexManager->OpenIndex(Cursor.CurrentIndexID);
    if (restricted && bitmap.InIndexOrder) {
      TVldBTreeIndexPosition position;
      if (!index->GetIndexPosition(session, Cursor.CurrentRecordID, scratch.Get(), position)) return -1;
      return bitmap.GetRecNoByIndexPos(Cursor.CurrentIndexID, position.Path);
    }
    // An index is applied but the bitmap is in store order, so the number comes from the record
    // id, just as SetRecNo picks the record by it.
    if (restricted) return bitmap.GetRecNoByRecordID(Cursor.CurrentRecordID);
    return index->GetRecNoByRecordID(session, Cursor.CurrentRecordID, scratch.Get());
  }
  if (restricted) return bitmap.GetRecNoByRecordID(Cursor.CurrentRecordID);
  return InternalGetRecNo(Cursor);
}

// --- record bitmaps -----------------------------------------------------------------------------------

vldbaseengine::TVldRecordBitmap& TVldTableData::CursorBitmap(TVldCursor& Cursor) {
  // Every row a cursor posts asks for its bitmap: the engine's own kind is
  // told by an exact type match, a pointer comparison, where a cast would
  // search the class tree each time.
  valdrin::TVldRecordBitmap* held = Cursor.RecordBitmap.get();
  vldbaseengine::TVldRecordBitmap* bitmap = nullptr;
  if (held && typeid(*held) == typeid(vldbaseengine::TVldRecordBitmap))
    bitmap = static_cast<vldbaseengine::TVldRecordBitmap*>(held);
  // A bitmap of another kind, or one made for another table, is replaced by an empty one. This
  // destroys the old object, so references to the cursor's earlier bitmap must not be kept.
  if (!bitmap || &bitmap->GetTableData() != this) {
    Cursor.RecordBitmap = std::make_unique<vldbaseengine::TVldRecordBitmap>(this);
    bitmap = static_cast<vldbaseengine::TVldRecordBitmap*>(Cursor.RecordBitmap.get());
  }
  return *bitmap;
}

bool TVldTableData::InitRecordBitmap(vldbaseengine::TVldRecordBitmap& Bitmap, int32_t IndexID) {
  Bitmap.Reset();
  // The counter is taken at the reset, so that changes made to the records afterwards can show the
  // bitmap to be outdated.
  Bitmap.ChangeCounter = RecordManager ? RecordManager->GetChangeCounter() : -1;
  Bitmap.InIndexOrder = IndexID != -1;
  if (Bitmap.InIndexOrder) {
    // The last entry has the highest number of the index: when that one
    // cannot be a bit, the view goes without a bitmap from the start.
    auto* index = dynamic_cast<TVldBTreeRecordIndex*>(IndexManager->OpenIndex(IndexID));
    vldbtree::TVldKeyPath last;
    // Another kind of index, or one without a last position, skips the check. The method's answer
    // tells only whether the bitmap is in index order, not whether it can be used.
    if (index && index->GetLastPosition(VldEngineSessionID, last)) {
      const int64_t highest = GetBitmapRecNoByIndexPosition(IndexID, last);
      if (highest < 0 || highest >= vldbaseengine::TVldRecordBitmap::MaxBitCount) Bitmap.SetSize(-1);
    }
  }
  return Bitmap.InIndexOrder;
}

// The number depends on the index's page capacity as well as on the position.
// GetIndexPositionByBitmapRecNo must work with the same capacity to arrive back at the same entry.
int64_t TVldTableData::GetBitmapRecNoByIndexPosition(int32_t IndexID, const vldbtree::TVldKeyPath& Position) {
  TVldIndex* index = IndexManager->OpenIndex(IndexID);
  return Position.GetBitmapRecNoByIndexPosition(index->GetMaxEntriesPerPage());
}

void TVldTableData::GetIndexPositionByBitmapRecNo(int32_t IndexID, vldbtree::TVldKeyPath& Position, int64_t RecNo) {
  TVldIndex* index = IndexManager->OpenIndex(IndexID);
  Position.FillItemsByBitmapRecNo(RecNo, index->GetMaxEntriesPerPage());
}

bool TVldTableData::GetIndexPositionByRecordID(int32_t Session, int32_t IndexID, vldbtree::TVldKeyPath& Position,
                                               const TVldPageItemID& RecordID) {
  RequireRecordManager(err::RecordManagerNil);
  // At least one byte, so that the buffer pointer is valid even for a record size of 0.
  std::vector<uint8_t> scratch(static_cast<size_t>(std::max(RecordManager->GetRecordSize(), 1)));
  if (ReadRecord(Session, RecordID, scratch.data()) != grrOK) return false;
  TVldBTreeIndexPosition position;
  // A record that cannot be read is an ordinary false, but one that is there and missing from the
  // index means that the two disagree, which is raised as an error.
  if (!IndexManager->OpenIndex(IndexID)->GetIndexPosition(Session, RecordID, scratch.data(), position))
    throw EVldException(20253, "Cannot retrieve record for index");
  Position.Assign(position.Path);
  return true;
}

void TVldTableData::GetRecordIDByIndexPosition(int32_t Session, int32_t IndexID,
                                               const vldbtree::TVldKeyPath& Position, TVldPageItemID& RecordID) {
  TVldBTreeIndexPosition position;
  position.Path.Assign(Position);
  IndexManager->OpenIndex(IndexID)->GetRecordIDByIndexPosition(Session, position, RecordID);
}

void TVldTableData::RefreshCursorRecordBitmap(TVldCursor& Cursor) {
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // A bitmap found too large stays that way and is not tried again here; the callers walk the view
  // instead.
  if (bitmap.GetTooLarge()) return;
  if (bitmap.Active) {
    if (bitmap.GetOutdated()) BuildCursorRecordBitmap(Cursor);
  } else if (Cursor.IsViewRestricted()) {
    BuildCursorRecordBitmap(Cursor);
  }
}

// Fills the bitmap with one search over the whole table from the start, collecting every visible
// record. Any earlier contents are dropped first.
void TVldTableData::BuildCursorRecordBitmap(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  bitmap.Reset();
  const int32_t session = CursorSessionID(&Cursor);
  if (!bitmap.SetSize(GetBitmapRecordCount(session))) return;
  // In an empty table the search is skipped and the bitmap is left with no record marked.
  if (!RecordManager || RecordManager->GetRecordCount() <= 0) return;
  TVldSavedPosition saved(Cursor);
  void* own = Cursor.CurrentRecordBuffer;
  // Without a buffer the search cannot overwrite the record the cursor is showing. Pointer and
  // position are both put back afterwards.
  Cursor.CurrentRecordBuffer = nullptr;
  Cursor.BeforeFirst = true;
  Cursor.AfterLast = false;
  try {
    FindRecord(Cursor, nullptr, nullptr, true, true, nullptr, &bitmap, true);
  } catch (...) {
    Cursor.CurrentRecordBuffer = own;
    saved.Restore();
    throw;
  }
  Cursor.CurrentRecordBuffer = own;
  saved.Restore();
}

bool TVldTableData::FindRecordByBitmapScan(int32_t Session, bool Restart, bool Forward,
                                           const TVldPageItemID& FromRecordID, TVldPageItemID& FoundRecordID,
                                           vldbaseengine::TVldRecordBitmap& Bitmap, int32_t IndexID) {
  // In store order the bitmap works with record ids directly. In index order the starting id is
  // first turned into an index position, and the position found is turned back into an id.
  if (!Bitmap.InIndexOrder) return Bitmap.FindRecord(Restart, Forward, FromRecordID, FoundRecordID);
  vldbtree::TVldKeyPath result;
  vldbtree::TVldKeyPath start;
  // A restart needs no starting position, so FromRecordID is not read then and may be unset.
  if (!Restart && !GetIndexPositionByRecordID(Session, IndexID, start, FromRecordID)) return false;
  if (!Bitmap.FindRecord(Restart, Forward, result, start, IndexID)) return false;
  GetRecordIDByIndexPosition(Session, IndexID, result, FoundRecordID);
  return true;
}

// False means that the view cannot be listed this way, while true with an empty list means that
// there is nothing to list. After continues an earlier listing and is excluded from the new one.
bool TVldTableData::ListViewRecords(TVldCursor& Cursor, std::vector<TVldPageItemID>& RecordIDs, size_t Max,
                                    const TVldPageItemID* After) {
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  RecordIDs.clear();
  if (!Cursor.IsViewRestricted() || Cursor.IsDistinctApplied()) return false;
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // Continuing makes sense only on the bitmap that is still current; a rebuilt one might not
  // contain the record the last run ended at.
  if (After && (!bitmap.Active || bitmap.GetOutdated())) return false;
  if (RecordManager->GetRecordCount() <= 0) return true;
  TVldPageItemID found;
  if (!bitmap.Active || bitmap.GetOutdated())
    FindRecord(Cursor, nullptr, nullptr, true, true, &found, &bitmap, true);
  if (!bitmap.Active || bitmap.GetOutdated() || bitmap.GetTooLarge() || bitmap.InIndexOrder) return false;
  // Room for one more than the bitmap counts: a run that fills it all is
  // not taken for the last one.
  size_t room = std::min(Max, static_cast<size_t>(std::max<int64_t>(bitmap.GetRecordCount(), 0)) + 1);
  bool first = After == nullptr;
  TVldPageItemID from = After ? *After : TVldPageItemID{};
  while (room > 0) {
    const size_t at = RecordIDs.size();
    RecordIDs.resize(at + room);
    const size_t listed = bitmap.NextRecords(first, from, RecordIDs.data() + at, room);
    // Cuts the list back to the ids really delivered, since it was enlarged to the full room
    // before the call.
    RecordIDs.resize(at + listed);
    if (listed < room) break;
    first = false;
    from = RecordIDs.back();
    room = std::min<size_t>(1024, Max - RecordIDs.size());
  }
  return true;
}

// Keeps an active bitmap in step with a single changed record, without a rebuild. The cursor must
// stand on that record with its new contents in CurrentRecordBuffer. An inactive bitmap is left
// alone, as it is built from the records when it is next needed.
void TVldTableData::UpdateCursorBitmapForRecord(TVldCursor& Cursor) {
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (!bitmap.Active) return;
  if (IsRecordVisible(Cursor))
    bitmap.ShowRecord(Cursor.CurrentRecordID);
  else
    bitmap.HideRecord(Cursor.CurrentRecordID);
}

}  // namespace valdrin
