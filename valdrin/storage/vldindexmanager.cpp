/*
 * Keeps a table's index definitions and the index objects opened from them, and passes each record
 * change on to every defined index. IndexDefs is the authority: OpenIndexes is filled from it on
 * demand, and the objects in it hold copies of their definitions. Each definition's TableState
 * moves one step per record change, which lets SynchronizeTemporaryIndexes compare it with the
 * table's change counter and rebuild only the temporary indexes that differ. The same object also
 * answers the indexes' requests for records, field definitions and page managers.
 */
#include "valdrin/storage/vldindexmanager.h"

#include <algorithm>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin {

namespace {

// A scratch record of the table's size for the scope.
class TTableRecord {
public:
  // A size of zero or less still asks for one byte.
  explicit TTableRecord(int32_t Size) : Buffer(MemoryManager().AllocMem(std::max(Size, 1))) {}
  ~TTableRecord() { MemoryManager().FreeMem(Buffer); }
  TTableRecord(const TTableRecord&) = delete;
  TTableRecord& operator=(const TTableRecord&) = delete;
  void* Get() const { return Buffer; }

private:
  void* Buffer;
};

// The caller chooses the error code, so a missing record manager is reported in terms of the
// operation that needed it.
TVldBaseRecordManager& RecordsOf(const TVldTableData& Table, int32_t Code) {
  TVldBaseRecordManager* records = Table.GetRecordManager();
  if (!records) RaiseNilPointer(Code);
  return *records;
}

}  // namespace

bool TVldBaseIndexManager::GetChangeStamp(int64_t& Epoch, int32_t& Counter) {
  const TVldBaseRecordManager* records = TableData.GetRecordManager();
  // Without a record manager the answer is false and neither output is written.
  return records && records->GetChangeStamp(Epoch, Counter);
}

TVldBaseIndexManager::TVldBaseIndexManager(TVldTableData& TableData, TVldPageManager* TemporaryPageManager)
    : TableData(TableData),
      IndexDefs(std::make_unique<TVldIndexDefs>()),
      PageManager(TableData.GetPageManager()),
      TemporaryPageManager(TemporaryPageManager) {}

TVldBaseIndexManager::~TVldBaseIndexManager() {
  // Resetting one by one fixes the order of destruction, which clear() alone does not promise. It
  // also happens while the other members still exist, as the indexes hold a pointer to this
  // manager.
  for (auto& index : OpenIndexes) index.reset();
  OpenIndexes.clear();
}

void TVldBaseIndexManager::LoadMetadata(TVldStream& Stream) { IndexDefs->LoadFromStream(Stream); }

void TVldBaseIndexManager::SaveMetadata(TVldStream& Stream) const { IndexDefs->SaveToStream(Stream); }

void TVldBaseIndexManager::CreateIndexDefs(const TVldIndexDefs& Source) { IndexDefs->Assign(Source); }

TVldPageManager* TVldBaseIndexManager::GetPageManager(const TVldIndex& Index) const {
  const TVldIndexDef* def = Index.GetIndexDef();
  // An index that has no definition yet counts as permanent.
  return def && def->IsTemporary ? TemporaryPageManager : PageManager;
}

std::unique_ptr<TVldBTreeRecordIndex> TVldBaseIndexManager::NewIndex() {
  // The manager is passed twice because it plays two parts for the index: its index manager and
  // its access to the table.
  return std::make_unique<TVldBTreeRecordIndex>(this, this);
}

TVldIndex* TVldBaseIndexManager::FindOpenIndex(int32_t ObjectNo) const {
  for (const auto& index : OpenIndexes)
    if (index->GetIndexDef() && index->GetIndexDef()->ObjectID == ObjectNo) return index.get();
  return nullptr;
}

TVldIndex* TVldBaseIndexManager::OpenIndex(int32_t ObjectNo) {
  // An index is opened at most once; later requests get the same object until CloseIndex.
  if (TVldIndex* open = FindOpenIndex(ObjectNo)) return open;
  const TVldIndexDef* def = IndexDefs->GetIndexDefByObjectId(ObjectNo);
  if (!def) throw EVldException(err::IndexNotFound, "Index not found");
  auto index = NewIndex();
  index->OpenIndex(*def);
  // The index joins the list only after it has opened, so a failed opening leaves no half-open
  // entry behind. The list owns it, and the pointer returned is good until CloseIndex.
  OpenIndexes.push_back(std::move(index));
  return OpenIndexes.back().get();
}

void TVldBaseIndexManager::CloseIndex(int32_t ObjectNo) {
  for (auto it = OpenIndexes.begin(); it != OpenIndexes.end(); ++it) {
    if ((*it)->GetIndexDef() && (*it)->GetIndexDef()->ObjectID == ObjectNo) {
      // Erasing moves the later indexes down one place, so they may no longer stand at their
      // definitions' positions; OpenIndexAt checks the object number and falls back to a search.
      // The iterator is invalid from here on, hence the immediate return.
      OpenIndexes.erase(it);
      return;
    }
  }
}

int32_t TVldBaseIndexManager::CreateIndex(TVldCursor* Cursor, TVldIndexDef& IndexDef) {
  // The number is written into the caller's IndexDef as well, and it is the key by which
  // InternalCreateIndex finds the stored definition added next.
  IndexDef.ObjectID = TableData.GetDatabaseData().GetNewObjectId();
  IndexDefs->AddCreated()->Assign(IndexDef);
  InternalCreateIndex(Cursor, IndexDef);
  return IndexDef.ObjectID;
}

void TVldBaseIndexManager::InternalCreateIndex(TVldCursor* Cursor, TVldIndexDef& IndexDef) {
  const int32_t objectNo = IndexDef.ObjectID;
  // This object serves the build only and is not put into OpenIndexes. The first OpenIndex
  // afterwards makes a new one from the stored definition, which is why the build's results must
  // be copied back there.
  auto index = NewIndex();
  try {
    index->CreateIndex(Cursor, IndexDef);
    if (TVldIndexDef* stored = IndexDefs->GetIndexDefByObjectId(objectNo)) stored->Assign(IndexDef);
  } catch (...) {
    // Without this, a definition with no tree behind it would stay and be opened at the next
    // record change. -1 means that no definition has the number.
    const int32_t at = IndexDefs->GetDefNumberByObjectId(objectNo);
    if (at != -1) IndexDefs->Delete(at);
    throw;
  }
}

void TVldBaseIndexManager::CreateIndexesByIndexDefs(TVldCursor* Cursor) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    // The build works on a copy because InternalCreateIndex assigns to the stored definition on
    // success and deletes it on failure. A failure also ends the loop, leaving the later
    // definitions unbuilt.
    TVldIndexDef def;
    def.Assign(*IndexDefs->GetIndexDef(i));
    InternalCreateIndex(Cursor, def);
  }
}

void TVldBaseIndexManager::DropIndex(int32_t Session, int32_t ObjectNo) {
  // The index must be open to drop its own storage, so an unknown number throws here before
  // anything changes. The definition goes last, since OpenIndex needs it.
  OpenIndex(ObjectNo)->DropIndex(Session);
  CloseIndex(ObjectNo);
  const int32_t at = IndexDefs->GetDefNumberByObjectId(ObjectNo);
  if (at != -1) IndexDefs->Delete(at);
}

// Each drop removes the definition at position 0, so the next one moves up to it and the loop ends
// when none is left.
void TVldBaseIndexManager::DropAllIndexes(int32_t Session) {
  while (IndexDefs->GetCount() > 0) DropIndex(Session, IndexDefs->GetIndexDef(0)->ObjectID);
}

void TVldBaseIndexManager::DropTemporaryIndexes(int32_t Session) {
  // The numbers are gathered first because DropIndex deletes from the list being walked. With
  // temporary indexes at positions 1 and 2, dropping the first would move the second to 1 while
  // the loop went on to 2, passing it over.
  std::vector<int32_t> temporary;
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i)
    if (IndexDefs->GetIndexDef(i)->IsTemporary) temporary.push_back(IndexDefs->GetIndexDef(i)->ObjectID);
  for (const int32_t objectNo : temporary) DropIndex(Session, objectNo);
}

void TVldBaseIndexManager::EmptyIndex(int32_t Session, int32_t ObjectNo) {
  OpenIndex(ObjectNo)->EmptyIndex(Session);
  // The definition stays, and the next use opens a new object from it.
  CloseIndex(ObjectNo);
}

void TVldBaseIndexManager::EmptyAllIndexes(int32_t Session) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) EmptyIndex(Session, IndexDefs->GetIndexDef(i)->ObjectID);
}

bool TVldBaseIndexManager::IsIndexExists(const TVldStringList& FieldNames, const TVldStringList& DescendingMarks,
                                         const TVldStringList& CaseMarks, int32_t Session,
                                         const TVldFieldDefs* FieldDefs) const {
  return IndexDefs->IsIndexExists(&FieldNames, &DescendingMarks, &CaseMarks, Session, FieldDefs);
}

int32_t TVldBaseIndexManager::FindIndex(const TVldStringList& FieldNames, const TVldStringList& DescendingMarks,
                                        const TVldStringList& CaseMarks, int32_t Session,
                                        const TVldFieldDefs* FieldDefs) const {
  return IndexDefs->FindIndex(&FieldNames, &DescendingMarks, &CaseMarks, Session, FieldDefs);
}

int32_t TVldBaseIndexManager::CreateTemporaryIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                                                   const TVldStringList& DescendingMarks,
                                                   const TVldStringList& CaseMarks) {
  TVldIndexDef def;
  // Names are drawn until one is free among this table's definitions.
  do {
    def.Name = GetTemporaryName("TEMPORARY_INDEX_");
  } while (IndexDefs->GetDefByName(def.Name));
  def.IsTemporary = true;
  def.Unique = false;
  def.Primary = false;
  def.AssignByNames(FieldNames, DescendingMarks, CaseMarks);
  def.SessionID = CursorSessionID(&Cursor);
  // The index is built from the table as it stands, so it starts with the table's current counter.
  // SynchronizeTemporaryIndexes then leaves it alone until the two differ.
  def.TableState = RecordsOf(TableData, err::IndexNotFound).GetChangeCounter();
  return CreateIndex(&Cursor, def);
}

int32_t TVldBaseIndexManager::FindOrCreateIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                                                const TVldStringList& DescendingMarks,
                                                const TVldStringList& CaseMarks, bool& Created) {
  const int32_t found =
      FindIndex(FieldNames, DescendingMarks, CaseMarks, CursorSessionID(&Cursor), Cursor.TableFieldDefs.get());
  // FindIndex gives an object number, or -1 when no index fits.
  if (found != -1) {
    Created = false;
    return found;
  }
  Created = true;
  return CreateTemporaryIndex(Cursor, FieldNames, DescendingMarks, CaseMarks);
}

void TVldBaseIndexManager::GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo,
                                           TVldIndexPositionCache* PositionCache, int32_t ChangeCounter) {
  TVldIndex* index = OpenIndex(NavigationInfo.IndexID);
  // Stays grrOK when no read is needed: at either end of the table there is no current record, and
  // a cache that leads to the entry already shows that the record is there.
  TVldGetRecordResult check = grrOK;
  // The current record is read first, to know that it is still there and
  // to have its key for the search of its entry, unless the index knows
  // where the entry is from the cursor's last steps.
  if (!NavigationInfo.BeforeFirst && !NavigationInfo.AfterLast &&
      !index->AimPositionCache(Session, NavigationInfo.RecordID, PositionCache, ChangeCounter)) {
    // The read uses a copy, so the caller's mode and flags survive for the real step below. The
    // buffer pointer is shared, though: when the caller gave a buffer, the current record lands in
    // it and supplies the key.
    TVldNavigationInfo current = NavigationInfo;
    current.GetRecordMode = grmCurrent;
    current.BeforeFirst = false;
    current.AfterLast = false;
    TVldBaseRecordManager& records = RecordsOf(TableData, err::RecordManagerNil);
    if (current.RecordBuffer) {
      records.GetRecordBuffer(Session, current);
    } else {
      // The caller gave no buffer, so the record is read only to learn whether it still exists;
      // the scratch is freed as this block ends.
      TTableRecord scratch(records.GetRecordSize());
      current.RecordBuffer = scratch.Get();
      records.GetRecordBuffer(Session, current);
    }
    check = current.GetRecordResult;
  }
  // Only grrError counts as a record that is gone; every other result takes the ordinary step.
  if (check == grrError)
    index->GetClosestRecordBuffer(Session, NavigationInfo, PositionCache, ChangeCounter);
  else
    index->GetRecordBuffer(Session, NavigationInfo, PositionCache, ChangeCounter);
}

void TVldBaseIndexManager::InsertRecord(TVldCursor& Cursor) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    OpenIndexAt(i, def.ObjectID)->InsertRecord(&Cursor);
    // Counted after the insert, so an index whose insert throws keeps its old state.
    ++def.TableState;
  }
}

bool TVldBaseIndexManager::InsertRecordCheckingUniqueness(TVldCursor& Cursor,
                                                          const std::vector<int32_t>& UniqueByIndex) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    TVldIndex* index = OpenIndexAt(i, def.ObjectID);
    if (std::find(UniqueByIndex.begin(), UniqueByIndex.end(), def.ObjectID) != UniqueByIndex.end()) {
      // Leaving here skips the count for this index and all after it. With three indexes and the
      // second refusing, the first has the entry and a TableState one higher, while the second and
      // third have neither.
      if (!index->InsertRecordIfUnique(&Cursor)) return false;
    } else {
      index->InsertRecord(&Cursor);
    }
    ++def.TableState;
  }
  return true;
}

void TVldBaseIndexManager::UpdateRecord(TVldCursor& Cursor, bool BeforeChange) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    OpenIndex(def.ObjectID)->UpdateRecord(&Cursor, BeforeChange);
    // A rewrite calls this method twice but is one change to the table, so only the second call
    // counts.
    if (!BeforeChange) ++def.TableState;
  }
}

bool TVldBaseIndexManager::UpdateChangesAnyKey(TVldCursor& Cursor) {
  // Stops at the first index whose key changes; indexes not yet open are opened on the way.
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i)
    if (OpenIndex(IndexDefs->GetIndexDef(i)->ObjectID)->UpdateChangesKey(&Cursor)) return true;
  return false;
}

void TVldBaseIndexManager::CountUpdateWithoutKeyChange() {
  // Without this step, temporary indexes would fall behind the table's counter and be rebuilt
  // although their entries are still right.
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) ++IndexDefs->GetIndexDef(i)->TableState;
}

void TVldBaseIndexManager::DeleteRecord(TVldCursor& Cursor) {
  TVldNavigationInfo info;
  info.GetRecordMode = grmCurrent;
  info.RecordID = Cursor.CurrentRecordID;
  // The stored record is read into the cursor's own buffer, replacing what was there, so the
  // indexes look for their entries by the keys as stored and not by edited values.
  info.RecordBuffer = Cursor.CurrentRecordBuffer;
  if (!info.RecordBuffer) RaiseNilPointer(err::IndexDelete);
  RecordsOf(TableData, err::RecordManagerNil).GetRecordBuffer(CursorSessionID(&Cursor), info);
  // No index is touched and no TableState moves when the record cannot be read.
  if (info.GetRecordResult == grrError) return;
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    OpenIndex(def.ObjectID)->DeleteRecord(&Cursor);
    ++def.TableState;
  }
}

void TVldBaseIndexManager::DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs,
                                         const void* const* RecordBuffers, size_t Count) {
  // An empty batch does not even open the indexes.
  if (Count == 0) return;
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    OpenIndex(def.ObjectID)->DeleteRecords(Session, RecordIDs, RecordBuffers, Count);
    // As many steps as one delete per record would make.
    def.TableState = static_cast<int32_t>(static_cast<uint32_t>(def.TableState) + static_cast<uint32_t>(Count));
  }
}

void TVldBaseIndexManager::SynchronizeTemporaryIndexes(TVldCursor& Cursor, bool& Rebuilt) {
  Rebuilt = false;
  // A call that arrives while a rebuild is running returns at once with Rebuilt false, so a
  // rebuild cannot start another inside itself.
  if (Rebuilding) return;
  const int32_t counter = RecordsOf(TableData, err::RecordManagerNil).GetChangeCounter();
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    // Any difference counts, not just a lower state, so a wrapped counter causes no trouble. The
    // session is not looked at: temporary indexes of other sessions are rebuilt too.
    if (!def.IsTemporary || def.TableState == counter) continue;
    Rebuilding = true;
    try {
      TVldIndex* index = OpenIndex(def.ObjectID);
      index->RebuildTemporaryIndex(&Cursor);
      // The rebuilt tree has a root of its own; a reopened index must find
      // it, not the pages the rebuild gave back.
      def.RootPageNo = index->GetIndexDef()->RootPageNo;
      // Set only after the rebuild has succeeded; after a failure the old state remains and the
      // next call tries again.
      def.TableState = counter;
      Rebuilt = true;
    } catch (...) {
      // If the flag stayed set after an exception, every later call would return at the guard
      // above and nothing would be rebuilt again.
      Rebuilding = false;
      throw;
    }
    Rebuilding = false;
  }
}

void TVldBaseIndexManager::RenameField(const std::string& OldName, const std::string& NewName) {
  for (int32_t i = 0; i < IndexDefs->GetCount(); ++i) {
    TVldIndexDef& def = *IndexDefs->GetIndexDef(i);
    for (int32_t c = 0; c < def.GetColumnCount(); ++c) {
      TVldIndexColumn& column = *def.GetIndexColumn(c);
      // The match ignores ASCII case, but the new name is stored exactly as given. Every column is
      // checked, so a field used by several indexes is renamed in each.
      if (SameAsciiTextIgnoringCase(column.FieldName, OldName)) column.FieldName = NewName;
    }
  }
  // Open indexes keep copies of their definitions.
  for (auto& index : OpenIndexes) {
    if (TVldIndexDef* def = index->GetIndexDef()) {
      for (int32_t c = 0; c < def->GetColumnCount(); ++c) {
        TVldIndexColumn& column = *def->GetIndexColumn(c);
        if (SameAsciiTextIgnoringCase(column.FieldName, OldName)) column.FieldName = NewName;
      }
    }
  }
}

// --- the table as the indexes see it ------------------------------------------------

const TVldFieldDefs* TVldBaseIndexManager::GetKeyFieldDefs() const {
  const TVldBaseFieldManager* fields = TableData.GetFieldManager();
  // The definitions remain the field manager's; nullptr tells the index that there are none to be
  // had.
  return fields ? &fields->GetFieldDefs() : nullptr;
}

bool TVldBaseIndexManager::HasFieldManager() const { return TableData.GetFieldManager() != nullptr; }

TVldGetRecordResult TVldBaseIndexManager::ReadRecordForKey(int32_t Session, const TVldPageItemID& RecordID,
                                                           void* Buffer) {
  return TableData.ReadRecord(Session, RecordID, Buffer);
}

TVldPageManager* TVldBaseIndexManager::GetIndexPageManager(bool Temporary) {
  // Makes the same choice as GetPageManager, but from a flag, so it needs no index object with a
  // definition.
  return Temporary ? TemporaryPageManager : PageManager;
}

void TVldBaseIndexManager::ReadRecord(int32_t Session, TVldNavigationInfo& NavigationInfo) {
  RecordsOf(TableData, err::RecordManagerNil).GetRecordBuffer(Session, NavigationInfo);
}

void TVldBaseIndexManager::ForEachTableRecord(
    TVldCursor& Cursor, const std::function<void(const TVldPageItemID& RecordID, const void* RecordBuffer)>& Visit) {
  // A walk registered with the table services takes over completely; the loop below serves when
  // there is none.
  if (const auto& walk = VldTableServices().ForEachTableRecord) {
    walk(TableData, Cursor, Visit);
    return;
  }
  TVldBaseRecordManager& records = RecordsOf(TableData, err::RecordManagerNil);
  TTableRecord buffer(records.GetRecordSize());
  TVldNavigationInfo info;
  info.GetRecordMode = grmNext;
  // Together with grmNext, this makes the first step land on the table's first record.
  info.BeforeFirst = true;
  info.RecordBuffer = buffer.Get();
  const int32_t session = CursorSessionID(&Cursor);
  for (;;) {
    records.GetRecordBuffer(session, info);
    // Any result but grrOK ends the walk, so an empty table never reaches Visit.
    if (info.GetRecordResult != grrOK) break;
    // All records pass through the one buffer, so Visit must copy whatever it wants to keep beyond
    // the call.
    Visit(info.RecordID, buffer.Get());
    // The mode is set afresh for each step, so the walk does not depend on the read leaving it
    // unchanged.
    info.GetRecordMode = grmNext;
  }
}

int64_t TVldBaseIndexManager::RecordCountHint() {
  const TVldBaseRecordManager* records = TableData.GetRecordManager();
  // -1 stands for an unknown count, as distinct from 0 for a table without records.
  return records ? records->GetRecordCount() : -1;
}

// The buffer belongs to the cursor; the index only reads the old key from it.
const void* TVldBaseIndexManager::GetRecordBufferBeforeEdit(TVldCursor& Cursor) { return Cursor.OldRecordBuffer; }

void TVldBaseIndexManager::PrefetchRecord(const TVldPageItemID& RecordID) {
  // Prefetching is optional, so a missing record manager is passed over here instead of raising an
  // error as the reads do.
  if (const TVldBaseRecordManager* records = TableData.GetRecordManager()) records->PrefetchRecord(RecordID);
}

}  // namespace valdrin
