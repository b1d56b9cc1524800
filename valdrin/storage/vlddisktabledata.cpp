/*
 * Runs a table kept in a database file by joining its records, indexes, BLOBs, locks and header
 * values. An insert writes the BLOB values, then the record, the index entries and the counters,
 * and outside a batch or transaction its pages are applied at once; a failure on the way takes the
 * finished steps back. Cursor steps and searches go through SharedRead, which on a shared file
 * takes the S lock and loads the counters before the body runs. CountersPending, CountersSession
 * and MostUpdatedAsStored tell whether memory or the most-updated file holds the newer counters,
 * and for which session. OpenTable builds the parts for the first cursor and CloseTable frees them
 * with the last.
 */
#include "valdrin/storage/vlddisktabledata.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddisklockfiles.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldlockmanager.h"
#include "valdrin/storage/vldrecordbitmap.h"
#include "valdrin/storage/vldtablepagescache.h"
#include "valdrin/storage/vldtableservices.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {

namespace {

// zlib gives at most 1032 bytes for one stored byte; a metadata file that
// claims more than that cannot be one we wrote.
constexpr int64_t kMaxZlibRatio = 1032;

// A null cursor, or one without a session, counts as no transaction, so the caller then applies
// its pages at once instead of leaving them for a commit.
bool InTransactionOf(const TVldCursor* Cursor) {
  return Cursor && Cursor->Session && Cursor->Session->InTransaction;
}

// While this is true the row methods skip ApplyRowChange, and their pages stay pending in the
// session until a later apply.
bool InBatchOf(const TVldCursor& Cursor) { return Cursor.InBatchUpdate; }

[[noreturn]] void InvalidFormat() { throw EVldException(err::DatabaseFormatInvalid, "Invalid database format"); }

// A BLOB address that names a stored value.
bool NamesBlob(const TVldPageItemID& ID) { return ID.PageNo != 0 && ID.PageNo != -1; }

}  // namespace

TVldDiskTableData::TVldDiskTableData(TVldDiskDatabaseData& Database, std::string_view Name)
    : TVldTableData(Database, Name), Disk(Database) {
  // Borrowed, not owned, and handed on to the record manager, the BLOB manager and the table's
  // files. CreateTable refuses to go on while it is null.
  PageManager = Database.GetPageManager();
}

TVldDiskTableData::~TVldDiskTableData() {
  FreeParts();
  FreeManagers();
}

// True means that the table is gone: the caller must not use its pointer again. Because the object
// deletes itself, it has to have been made with new and must have no other owner.
bool TVldDiskTableData::FreeIfNoCursorsConnected() {
  {
    // The guard has a block of its own so that it lets go before the delete; let go afterwards, it
    // would reach into a table that no longer exists.
    TVldTableGuard lock(*this);
    if (!Cursors.empty()) return false;
  }
  delete this;
  return true;
}

// Takes both the database's flag and a lock manager. When false, the four lock methods answer true
// without touching the locks file, and SharedRead runs its body directly.
bool TVldDiskTableData::MultiUser() const { return Disk.MultiUser && Disk.GetLockManager() != nullptr; }

// A null RecordManager gives null here, so callers test RecordManager first. The unchecked cast
// rests on NewRecordManager being what fills the pointer in CreateRecordManager and OpenTable; a
// new way of filling it has to keep to that type.
TVldDiskRecordManager* TVldDiskTableData::GetDiskRecordManager() const {
  return static_cast<TVldDiskRecordManager*>(RecordManager.get());
}

// Answers 0 when the database has no disk page manager to take a header from.
double TVldDiskTableData::GetFileVersion() const {
  const TVldDiskPageManager* manager = Disk.GetDiskPageManager();
  return manager ? manager->GetDbHeader().Version : 0;
}

bool TVldDiskTableData::IsPageInUse(int32_t PageNo) { return PageNo >= 0 && PageNo < PageManager->GetPageCount(); }

// --- managers ----------------------------------------------------------------------------------

void TVldDiskTableData::CreateFieldManager(TVldFieldDefs& FieldDefs) {
  // Back to -1, not known: RefreshMostUpdated looks through the field types again the next time it
  // gets that far, then keeps 0 or 1.
  AutoincFields = -1;
  ReplaceFieldManager();
  TVldTableData::CreateFieldManager(FieldDefs);
}

void TVldDiskTableData::CreateIndexManager(TVldIndexDefs& IndexDefs) {
  // The old index manager goes before TemporaryPages is replaced, because it was given a raw
  // pointer to the page manager that the next line destroys.
  IndexManager.reset();
  TemporaryPages = std::make_unique<TVldTemporaryPageManager>(InMemoryStorage);
  IndexManager = std::make_unique<TVldBaseIndexManager>(*this, TemporaryPages.get());
  TVldTableData::CreateIndexManager(IndexDefs);
}

void TVldDiskTableData::CreateConstraintManager(TVldConstraintDefs& ConstraintDefs) {
  FillDefsByObjectId(ConstraintDefs);
  DoCreateConstraintManager(ConstraintDefs);
}

void TVldDiskTableData::DoCreateConstraintManager(TVldConstraintDefs& ConstraintDefs) {
  // The whole list is checked before a new manager is made, so a refused definition leaves
  // ConstraintManager as it was.
  for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    TVldConstraintDef& def = *ConstraintDefs.GetConstraintDef(i);
    if (def.ConstraintType == ctFK || def.ConstraintType > ctCheck)
      throw EVldException(err::ConstraintNotImplemented, "Not implemented yet");
    // A table name longer than the limit is cut to it, not refused; a shorter one is taken whole.
    def.TableName = TableName.substr(0, kVldMaxDefNameLength);
  }
  ConstraintManager = std::make_unique<TVldBaseConstraintManager>(*this);
  ConstraintManager->GetConstraintDefs().Assign(ConstraintDefs);
  ConstraintManager->LinkObjectIds();
  ConstraintManager->FillConstraintAutoNames();
}

// Raises 20142 instead of answering 0 for a table without fields. In CreateRecordManager and
// OpenTable it is an argument of Init, so the error comes before Init runs.
int32_t TVldDiskTableData::GetDiskRecordBufferSize() const {
  if (!FieldManager || FieldManager->GetFieldDefs().GetCount() == 0)
    throw EVldException(20142, "Error creating table - no fields were specified");
  return FieldManager->GetFieldDefs().GetDiskRecordBufferSize();
}

std::unique_ptr<TVldDiskRecordManager> TVldDiskTableData::NewRecordManager() {
  return std::make_unique<TVldDiskRecordManager>(PageManager, this, FieldManager.get());
}

void TVldDiskTableData::CreateRecordManager() {
  // The BLOB manager holds a raw pointer to the record manager replaced on the next line, so it
  // goes first. CreateBlobManager has to run again afterwards, as CreateTable does.
  BlobManager.reset();
  RecordManager = NewRecordManager();
  GetDiskRecordManager()->Init(GetRecordBufferSize(), GetDiskRecordBufferSize(),
                               FieldManager->GetFieldDefs().GetCount());
}

// Hands out raw pointers to the record and field managers, so both must exist already and must
// outlive the BLOB manager. ObjectID must have its final value by now, since it is passed on only
// here.
void TVldDiskTableData::CreateBlobManager() {
  BlobManager = std::make_unique<TVldDiskBlobManager>(PageManager, RecordManager.get(), FieldManager.get());
  BlobManager->SetTableObjectID(ObjectID);
}

void TVldDiskTableData::ApplyChanges(int32_t Session, bool InTransaction) {
  // Pages go out with every row the page index should count.
  if (RecordManager) GetDiskRecordManager()->SettleHeldPage();
  TVldTableData::ApplyChanges(Session, InTransaction);
  // Temporary indexes keep their pages in TemporaryPages, apart from the database's page manager,
  // so they need an apply of their own.
  if (TemporaryPages) TemporaryPages->ApplyChanges(Session);
}

// Outside a transaction a failed apply takes the session's pages back before the error goes on, so
// that the row does not stay behind as a pending change. Inside one the error just passes on, and
// undoing is left to the transaction.
void TVldDiskTableData::ApplyRowChange(int32_t Session, bool InTransaction) {
  if (InTransaction) {
    ApplyChanges(Session, true);
    return;
  }
  try {
    ApplyChanges(Session, false);
  } catch (...) {
    CancelChanges(Session, false);
    throw;
  }
}

bool TVldDiskTableData::HasTemporaryIndex() const {
  if (!IndexManager) return false;
  // A stamp is never given to two lists, so an answer of another list
  // (a manager made anew) is not taken for this one's; stamp + 1 is never
  // 0, the mark of no answer.
  const uint64_t stamp = IndexManager->GetIndexDefs().GetChangeStamp();
  // The answer and its stamp share one number: stamp + 1 in the upper bits, yes or no in the
  // lowest. Stamp 5 with a temporary index is kept as (6 << 1) | 1 = 13; later 13 >> 1 is 6, which
  // matches 5 + 1, and 13 & 1 gives yes.
  if ((TemporaryIndexAnswer >> 1) == stamp + 1) return (TemporaryIndexAnswer & 1) != 0;
  return LearnTemporaryIndex(stamp);
}

bool TVldDiskTableData::RowsHaveBlobs() const {
  if (!FieldManager) return false;
  const uint64_t stamp = FieldManager->GetFieldDefs().GetChangeStamp();
  // Packed like TemporaryIndexAnswer, but for the field definitions: stamp 0 without BLOB fields
  // is kept as 2, and 2 >> 1 is 1, which matches stamp + 1. A different stamp makes HasBlobFields
  // run again.
  if ((BlobsAnswer >> 1) == stamp + 1) return (BlobsAnswer & 1) != 0;
  const bool blobs = HasBlobFields();
  BlobsAnswer = ((stamp + 1) << 1) | (blobs ? 1 : 0);
  return blobs;
}

// The search ends at the first temporary index. The result is kept under the stamp that the caller
// read, so the next call with that stamp skips the loop; the method is const, and what it writes
// is only this remembered answer.
bool TVldDiskTableData::LearnTemporaryIndex(uint64_t Stamp) const {
  const TVldIndexDefs& defs = IndexManager->GetIndexDefs();
  bool temporary = false;
  for (int32_t i = 0; i < defs.GetCount() && !temporary; ++i) temporary = defs.GetIndexDef(i)->IsTemporary;
  TemporaryIndexAnswer = ((Stamp + 1) << 1) | (temporary ? 1 : 0);
  return temporary;
}

void TVldDiskTableData::CancelChanges(int32_t Session, bool InTransaction) {
  // The counters in memory may come from pages that are about to go, so RefreshMostUpdated must
  // not take them for the stored ones; the next refresh reads the file.
  MostUpdatedAsStored = false;
  if (RecordManager) {
    // The session's pages are thrown away (none of them may stay pinned),
    // or, inside a transaction, stay with every row counted.
    if (!InTransaction) GetDiskRecordManager()->DropHeldPage(Session);
    else GetDiskRecordManager()->SettleHeldPage();
  }
  TVldTableData::CancelChanges(Session, InTransaction);
  if (TemporaryPages) TemporaryPages->CancelChanges(Session);
}

void TVldDiskTableData::FreeParts() {
  // The last close wrote what was pending; a table freed without it (the
  // database going away) has no transaction left to write into.
  CountersPending = false;
  CountersSession = -1;
  // Users go before what they use: the BLOB manager points to the record and field managers, the
  // index manager to TemporaryPages, the record manager to the field manager. Another order would
  // leave a manager being destroyed with a pointer to one already gone.
  BlobManager.reset();
  IndexManager.reset();
  TemporaryPages.reset();
  RecordManager.reset();
  ConstraintManager.reset();
  FieldManager.reset();
  FreeTableFiles();
}

// --- files and header data ------------------------------------------------------------------------

void TVldDiskTableData::CreateTableFiles() {
  // The locks file is made through the lock host, while the other two are transacted files under
  // the engine's session: their pages wait for the ApplyChanges at the end of CreateTable.
  TVldDiskLockFileHost* host = Disk.GetLockHost();
  if (!host) throw EVldException(err::TableFilesNil, "Pointer is nil");
  LocksFile = std::make_unique<TVldTableLocksFile>(*host);
  LocksFile->CreateFile(Disk.SlotCount);
  MetadataFile = std::make_unique<TVldInternalDBTransactedAccessFile>(*PageManager, dptTableMetaData);
  MetadataFile->CreateFile(VldEngineSessionID);
  MostUpdatedFile = std::make_unique<TVldInternalDBTransactedAccessFile>(*PageManager, dptTableMostUpdated);
  MostUpdatedFile->CreateFile(VldEngineSessionID);
}

void TVldDiskTableData::OpenTableFiles(int32_t MetadataPage, int32_t MostUpdatedPage, int32_t LocksPage) {
  TVldDiskLockFileHost* host = Disk.GetLockHost();
  if (!host) throw EVldException(err::TableFilesNil, "Pointer is nil");
  LocksFile = std::make_unique<TVldTableLocksFile>(*host);
  LocksFile->OpenFile(LocksPage);
  MetadataFile = std::make_unique<TVldInternalDBTransactedAccessFile>(*PageManager, dptTableMetaData);
  MetadataFile->OpenFile(MetadataPage);
  MostUpdatedFile = std::make_unique<TVldInternalDBTransactedAccessFile>(*PageManager, dptTableMostUpdated);
  MostUpdatedFile->OpenFile(MostUpdatedPage);
}

// Needs the file objects still open, because the start page numbers come from them; a file that is
// not open is passed over. The objects themselves stay until FreeTableFiles.
void TVldDiskTableData::DeleteTableFiles() {
  if (LocksFile) LocksFile->DeleteFile();
  if (MetadataFile) MetadataFile->DeleteFile(VldEngineSessionID, MetadataFile->GetStartPageNo());
  if (MostUpdatedFile) MostUpdatedFile->DeleteFile(VldEngineSessionID, MostUpdatedFile->GetStartPageNo());
}

void TVldDiskTableData::FreeTableFiles() {
  LocksFile.reset();
  MetadataFile.reset();
  MostUpdatedFile.reset();
}

void TVldDiskTableData::SaveMetadataFile(int32_t Session) {
  if (!MetadataFile) throw EVldException(err::TableFilesNil, "Pointer is nil");
  TVldMemoryStream stream;
  // The parts follow each other in the stream without a directory, so this order (fields, indexes,
  // constraints, record-page index root, BLOB data) is the format. LoadMetadataFile reads in the
  // same order, and a change here needs the same change there.
  FieldManager->SaveMetadata(stream);
  IndexManager->SaveMetadata(stream);
  ConstraintManager->SaveMetadata(stream);
  GetDiskRecordManager()->SaveMetadata(stream);
  if (BlobManager && HasBlobFields()) {
    BlobManager->SaveMetadata(stream);
  } else {
    // LoadMetadataFile reads a BLOB part for every table, so one without BLOB fields gets four
    // bytes holding -1 in its place.
    uint8_t none[4];
    StoreInt32LE(none, -1);
    SaveDataToStream(none, 4, stream, err::BlobManagerFault);
  }
  // The size is handed on as an int32, so a larger stream is refused before the cast could cut it.
  if (stream.GetSize() > std::numeric_limits<int32_t>::max()) InvalidFormat();
  MetadataFile->WriteFile(Session, stream.GetMemory(), 1, acaZLIB, static_cast<int32_t>(stream.GetSize()));
}

void TVldDiskTableData::LoadMetadataFile(int32_t Session) {
  if (!MetadataFile) throw EVldException(err::TableFilesNil, "Pointer is nil");
  int32_t stored = 0, size = 0;
  uint8_t compression = acaNone;
  bool loaded = false;
  MetadataFile->GetFileSize(Session, stored, size, compression, loaded, true);
  // The sizes decide what is allocated before a byte is read.
  if (compression == acaNone ? size != stored
                             : compression != acaZLIB || size > std::max<int64_t>(stored, 1) * kMaxZlibRatio)
    InvalidFormat();
  // The check above ties this size to what is stored: without compression both are equal, with
  // zlib it is at most 1032 times as much. A file of 100 stored bytes can thus ask for 103200
  // bytes here at most.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) MetadataFile->ReadFile(Session, bytes.data(), size, true);
  TVldMemoryStream stream;
  if (size > 0) SaveDataToStream(bytes.data(), size, stream, err::DatabaseFormatInvalid);
  // Writing left the position at the end; without this step the first manager would find nothing
  // to read.
  stream.SetPosition(0);
  FieldManager->LoadMetadata(stream);
  IndexManager->LoadMetadata(stream);
  ConstraintManager->LoadMetadata(stream);
  GetDiskRecordManager()->LoadMetadata(stream);
  // OpenTable makes the BLOB manager before it calls this method, so one is made here only for a
  // caller that has none yet.
  if (!BlobManager) CreateBlobManager();
  BlobManager->LoadMetadata(stream);
}

void TVldDiskTableData::SaveMostUpdated(int32_t Session) {
  if (!MostUpdatedFile) throw EVldException(err::TableFilesNil, "Pointer is nil");
  // Another transaction's pending values go to it before this one writes.
  if (CountersPending && CountersSession != Session) FlushPendingCounters();
  const int32_t fields = FieldManager->GetFieldDefs().GetCount();
  // Room for 32 bytes per field and 32 more: 3 fields give (3 * 8 + 8) * 4 = 128 bytes, of which
  // the record manager's two numbers take 8. Only the first offset bytes, those really filled, are
  // written. LoadMostUpdated uses the same formula as its upper limit, so the two have to change
  // together.
  const int32_t capacity = (fields * 8 + 8) * 4;
  std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
  int32_t offset = 0;
  try {
    // The fields' values come first and the change counter and record count after them;
    // LoadMostUpdated relies on this order.
    FieldManager->SaveMostUpdated(buffer.data(), capacity, offset);
    GetDiskRecordManager()->SaveMostUpdated(buffer.data(), capacity, offset);
  } catch (const EVldException&) {
    throw EVldException(err::TableHeaderInvalid, "Invalid table header data");
  }
  // False across the write, so that a write that throws leaves the counters marked as not stored.
  // It turns true only once the file, LastChangeCounter and MostUpdatedSession agree.
  MostUpdatedAsStored = false;
  MostUpdatedFile->WriteFile(Session, buffer.data(), 0, acaNone, offset);
  LastChangeCounter = RecordManager->GetChangeCounter();
  MostUpdatedSession = Session;
  MostUpdatedAsStored = true;
  // What was pending for this session is part of the block just written, so there is nothing left
  // to flush.
  if (Session == CountersSession) CountersPending = false;
}

void TVldDiskTableData::SaveCountersOfChange(TVldCursor& Cursor, int32_t Session) {
  // Only a transaction's pages are applied by one call alone, its commit.
  // A batch's are applied by whichever write of the session outside a
  // batch or transaction comes first, also one to another table, which
  // would take this table's rows without their pending counters.
  const bool inTransaction = InTransactionOf(&Cursor);
  // The first change of a transaction writes the block and claims it through CountersSession;
  // later ones only set the pending mark. Three inserts in one transaction write it at the first
  // insert and once more in BeforeCommit, not three times.
  if (inTransaction && CountersSession == Session) {
    CountersPending = true;
    return;
  }
  SaveMostUpdated(Session);
  // Outside a transaction the claim is cleared to -1, so the next change writes the block again
  // instead of only marking it.
  CountersSession = inTransaction ? Session : -1;
}

void TVldDiskTableData::FlushPendingCounters() {
  if (!CountersPending) return;
  // With the file or the record manager gone there is nothing to write from or into. The mark is
  // dropped so that later calls do not try again.
  if (!MostUpdatedFile || !RecordManager) {
    CountersPending = false;
    return;
  }
  // Writes under the session that owns the values, not under the one that asked for the flush. As
  // both sessions are the same inside SaveMostUpdated, it does not call back into this method, and
  // it clears the pending mark itself.
  SaveMostUpdated(CountersSession);
}

void TVldDiskTableData::BeforeCommit(int32_t SessionID) {
  TVldTableGuard lock(*this);
  if (RecordManager) GetDiskRecordManager()->SettleHeldPage();
  // A session that does not hold the claim has written its counters already, or changed nothing
  // here. The held page above is settled for it all the same.
  if (CountersSession != SessionID) return;
  FlushPendingCounters();
  // Gives up the claim, so that the first change of the next transaction writes the block again.
  CountersSession = -1;
}

void TVldDiskTableData::RefreshMostUpdated(int32_t Session) {
  // Pending values are this transaction's newest.
  if (CountersPending && CountersSession == Session) return;
  // Worked out once and kept: 1 if the table has an autoincrement field, otherwise 0. With 1 the
  // test below cannot hold, so such a table reads its block on every refresh unless its own values
  // are pending.
  if (AutoincFields < 0) {
    AutoincFields = 0;
    const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.GetCount(); ++i)
      if (IsAutoincFieldType(defs.GetFieldDef(i)->AdvancedType)) AutoincFields = 1;
  }
  // Each session sees the stored values of its own transaction.
  bool stored = MostUpdatedAsStored && MostUpdatedSession == Session && AutoincFields == 0 && RecordManager &&
                RecordManager->GetChangeCounter() == LastChangeCounter;
  // On a shared file it is not enough that memory agrees with itself: the cache manager must also
  // say that the block is loaded for this session. Without a cache manager the block is read
  // again.
  if (stored && MultiUser()) {
    TVldDiskTablePagesCacheManager* cache = Disk.GetTablePagesCacheManager();
    stored = cache && cache->GetIsMostUpdatedLoaded(Session, ObjectID);
  }
  if (!stored) LoadMostUpdated(Session);
}

void TVldDiskTableData::LoadMostUpdated(int32_t Session) {
  if (!MostUpdatedFile) throw EVldException(err::TableFilesNil, "Pointer is nil");
  if (CountersPending) {
    // The transaction's own view holds what it wrote: its pending values
    // are what it would read back once written.
    if (CountersSession == Session) return;
    FlushPendingCounters();
  }
  // Stays false until the block has been read and checked, so that an error half-way does not
  // leave partly loaded values marked as stored.
  MostUpdatedAsStored = false;
  TVldDiskTablePagesCacheManager* cache = Disk.GetTablePagesCacheManager();
  // True when the file is not shared, when there is no cache manager, or when that manager already
  // holds the block as loaded for this session. The two file calls below get its opposite.
  const bool current = !MultiUser() || !cache || cache->GetIsMostUpdatedLoaded(Session, ObjectID);
  const int32_t fields = FieldManager->GetFieldDefs().GetCount();
  const int32_t capacity = (fields * 8 + 8) * 4;
  int32_t stored = 0, size = 0;
  uint8_t compression = acaNone;
  bool loaded = false;
  MostUpdatedFile->GetFileSize(Session, stored, size, compression, loaded, !current);
  // SaveMostUpdated writes the block uncompressed and never beyond capacity, so compression, two
  // differing sizes or a larger block mean that it is not such a block. The test comes before the
  // buffer is made.
  if (compression != acaNone || size != stored || size > capacity)
    throw EVldException(err::TableHeaderInvalid, "Invalid table header data");
  // At least one byte, so that data() points at real storage even for an empty block.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(size, 1)));
  if (size > 0) MostUpdatedFile->ReadFile(Session, buffer.data(), size, !current);
  try {
    int32_t offset = 0;
    FieldManager->LoadMostUpdated(buffer.data(), size, offset);
    GetDiskRecordManager()->LoadMostUpdated(buffer.data(), size, offset);
  } catch (const EVldException&) {
    throw EVldException(err::TableHeaderInvalid, "Invalid table header data");
  }
  // One value per field and a count that can be one: anything else gives
  // values to the wrong fields or a count that reads back wrong.
  if (static_cast<int32_t>(FieldManager->GetLastAutoincValues().size()) != fields ||
      RecordManager->GetRecordCount() < 0)
    throw EVldException(err::TableHeaderInvalid, "Invalid table header data");
  LastChangeCounter = RecordManager->GetChangeCounter();
  MostUpdatedSession = Session;
  MostUpdatedAsStored = true;
  // Tells the cache manager which change counter this session has now seen. It comes after the
  // checks, so a refused block is not marked as loaded.
  if (cache && MultiUser()) cache->SetIsMostUpdatedLoaded(Session, ObjectID, LastChangeCounter);
}

void TVldDiskTableData::RebuildRecordPageIndex(int32_t Session) {
  // A record must be smaller than the data area of a page for the repair to run: if that area had
  // 4000 bytes, a record of 3999 would pass and one of 4000 would be refused.
  if (GetDiskRecordBufferSize() >= PageManager->GetPageDataSize())
    throw EVldException(10512, "Cannot repair page index for large table. Table name: \"%s\"", {TableName});
  GetDiskRecordManager()->RebuildRecordPageIndex(Session);
}

void TVldDiskTableData::ValidateRecordPageIndex(TVldCursor& Cursor) {
  GetDiskRecordManager()->ValidateRecordPageIndex(CursorSessionID(&Cursor));
}

void TVldDiskTableData::ValidateAndRepairMostUpdatedAndRecordPageIndex(TVldCursor& Cursor) {
  const int32_t session = CursorSessionID(&Cursor);
  // Either step can fail, the block or the page index, and both lead to the same repair. Only an
  // EVldException starts it; other exceptions pass on.
  bool sound = true;
  try {
    LoadMostUpdated(session);
    ValidateRecordPageIndex(Cursor);
  } catch (const EVldException&) {
    sound = false;
  }
  if (sound) return;
  // The values are started afresh only when the failed load did not leave one per field; otherwise
  // the table keeps the autoincrement values it has.
  if (static_cast<int32_t>(FieldManager->GetLastAutoincValues().size()) != FieldManager->GetFieldDefs().GetCount())
    FieldManager->InitLastAutoIncValues();
  // The rebuild comes first because both writes depend on it: the metadata holds the root page of
  // the new index, and the most-updated block holds the record count that follows from it.
  RebuildRecordPageIndex(session);
  SaveMetadataFile(session);
  SaveMostUpdated(session);
  // Inside a transaction the repair's pages wait for its commit with the
  // session's other changes: written now, they would carry those changes to
  // the file where the rollback can no longer take them back.
  ApplyChanges(session, InTransactionOf(&Cursor));
}

// --- locks --------------------------------------------------------------------------------------

bool TVldDiskTableData::LockTable(int32_t Session, TVldLockType LockType, int32_t Tries, int32_t Delay, bool Flag) {
  if (!MultiUser()) return true;
  if (!LocksFile) throw EVldException(err::LockHandleNil, "Pointer is nil");
  // False means that the lock was not granted within the given tries. It is no error here: the
  // caller decides whether to raise one.
  if (!Disk.GetLockManager()->LockTable(Session, LockType, Flag, false, Delay, Tries, *LocksFile)) return false;
  // No writer of this table is alive now; one that died half-way through
  // its commit must not be read as committed.
  if (LockType != ltIS && LockType != ltU) {
    // If the undoing fails, the lock just taken is given back before the error goes on: the caller
    // sees an exception and would not know of a lock to release.
    try {
      if (TVldDiskPageManager* pages = Disk.GetDiskPageManager()) pages->UndoCommitLeftHalfWritten();
    } catch (...) {
      try {
        Disk.GetLockManager()->UnlockTable(Session, LockType, false, false, *LocksFile);
      } catch (...) {
        // The lock goes with the process at the latest; the first error is the one to report.
      }
      throw;
    }
  }
  // Told only once the lock is held, and only of S and RW locks; UnlockTable reports the same two
  // kinds, so the cache manager sees them in pairs.
  if (TVldDiskTablePagesCacheManager* cache = Disk.GetTablePagesCacheManager()) {
    if (LockType == ltS) cache->TableIsSLocked(Session, ObjectID);
    if (LockType == ltRW) cache->TableIsRWLocked(Session, ObjectID);
  }
  return true;
}

bool TVldDiskTableData::UnlockTable(int32_t Session, TVldLockType LockType, bool Flag) {
  if (!MultiUser()) return true;
  if (!LocksFile) throw EVldException(err::UnlockHandleNil, "Pointer is nil");
  // The cache manager hears of the release only after it went through; a refused unlock leaves its
  // state as it was.
  if (!Disk.GetLockManager()->UnlockTable(Session, LockType, Flag, false, *LocksFile)) return false;
  if (TVldDiskTablePagesCacheManager* cache = Disk.GetTablePagesCacheManager()) {
    if (LockType == ltS) cache->TableIsSUnlocked(Session, ObjectID);
    if (LockType == ltRW) cache->TableIsRWUnlocked(Session, ObjectID);
  }
  return true;
}

// Answers true at once on a file that is not shared. Otherwise false means that the lock manager
// did not grant the record's lock within Tries.
bool TVldDiskTableData::LockRecord(int32_t Session, const TVldPageItemID& RecordID, int32_t Tries, int32_t Delay) {
  if (!MultiUser()) return true;
  if (!LocksFile) throw EVldException(err::LockHandleNil, "Pointer is nil");
  return Disk.GetLockManager()->LockRecord(Session, *LocksFile, Delay, Tries, RecordID);
}

bool TVldDiskTableData::UnlockRecord(int32_t Session, const TVldPageItemID& RecordID) {
  if (!MultiUser()) return true;
  if (!LocksFile) throw EVldException(err::UnlockHandleNil, "Pointer is nil");
  return Disk.GetLockManager()->UnlockRecord(Session, *LocksFile, RecordID);
}

// --- table operations ----------------------------------------------------------------------------

void TVldDiskTableData::CreateTable(TVldCursor& Cursor, TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                                    TVldConstraintDefs& ConstraintDefs) {
  TVldTableGuard lock(*this);
  // Both checks come before an object number or a page is taken, so a refused call leaves nothing
  // to undo.
  if (FieldDefs.GetCount() == 0)
    throw EVldException(err::DiskTableNoFields, "Error creating table - no fields were specified");
  if (!PageManager) throw EVldException(err::DatabaseFileNotOpened, "Error - database file is not opened.");
  if (!Cursor.TableName.empty()) TableName = Cursor.TableName;
  InMemoryStorage = Cursor.InMemoryTemporaryStorage;
  ObjectID = Disk.GetNewObjectId();
  Disk.LockTables();
  try {
    // Two levels of cleanup: the inner one undoes what was built for the table, the outer one
    // releases the table list whatever happened. The list stays locked from before the first page
    // until the table is applied or cancelled.
    try {
      CreateTableFiles();
      CreateFieldManager(FieldDefs);
      CreateIndexManager(IndexDefs);
      CreateConstraintManager(ConstraintDefs);
      CreateRecordManager();
      CreateBlobManager();
      SaveMostUpdated(VldEngineSessionID);
      // The three kinds of page index are made before SaveMetadataFile, because the metadata holds
      // their root pages; saved earlier, it would name roots that do not exist yet.
      GetDiskRecordManager()->CreateRecordPageIndex();
      if (HasBlobFields()) BlobManager->CreateBlobPageIndex();
      // A new table has no rows: the trees start empty, under the engine's
      // session with everything else of the table.
      IndexManager->CreateIndexesByIndexDefs(nullptr);
      SaveMetadataFile(VldEngineSessionID);
      // The list entry is made in the same engine session as the table's own pages, so the single
      // apply below brings in both, and a failure before it leaves the file without either.
      Disk.AddTable(ObjectID, TableName, MetadataFile->GetStartPageNo(), MostUpdatedFile->GetStartPageNo(),
                    LocksFile->GetStartPageNo());
      PageManager->ApplyChanges(VldEngineSessionID);
    } catch (...) {
      FreeTableFiles();
      Disk.CancelTableListChanges();
      FreeParts();
      throw;
    }
    // A new table is not an open one: its files are let go, and the first OpenTable finds them
    // again through the table list.
    FreeTableFiles();
  } catch (...) {
    Disk.UnlockTables();
    throw;
  }
  Disk.UnlockTables();
}

void TVldDiskTableData::OpenTable(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  // RemoveTable and RenameTable set StructureWork while they hold the table list themselves; the
  // list is then neither locked nor unlocked here.
  const bool takeList = !StructureWork;
  if (takeList) Disk.LockTables();
  const bool first = Cursors.empty();
  try {
    // Inside one process this test decides before a file lock is tried. A table already held
    // exclusively can take a further exclusive cursor; one opened for sharing cannot.
    if (!first && Cursor.Exclusive && !Exclusive)
      throw EVldException(err::TableExclusiveRefused,
                          "Cannot access table '%s' in exclusive mode. Table is open by another cursors", {TableName});
    if (first) {
      // Only the first cursor builds the parts; later ones share them. If building fails, all of
      // them are freed again, so the next attempt starts as a first open.
      try {
        const int32_t session = CursorSessionID(&Cursor);
        InMemoryStorage = Cursor.InMemoryTemporaryStorage;
        int32_t metadata = -1, mostUpdated = -1, locks = -1;
        Disk.OpenTable(TableName, ObjectID, metadata, mostUpdated, locks);
        OpenTableFiles(metadata, mostUpdated, locks);
        ReplaceFieldManager();
        TemporaryPages = std::make_unique<TVldTemporaryPageManager>(InMemoryStorage);
        IndexManager = std::make_unique<TVldBaseIndexManager>(*this, TemporaryPages.get());
        ConstraintManager = std::make_unique<TVldBaseConstraintManager>(*this);
        RecordManager = NewRecordManager();
        CreateBlobManager();
        LoadMetadataFile(session);
        // Init comes after the metadata, unlike in CreateTable, because the record sizes follow
        // from field definitions that have only just been loaded.
        GetDiskRecordManager()->Init(GetRecordBufferSize(), GetDiskRecordBufferSize(),
                                     FieldManager->GetFieldDefs().GetCount());
        if (RepairOnOpen)
          ValidateAndRepairMostUpdatedAndRecordPageIndex(Cursor);
        else
          LoadMostUpdated(session);
        Exclusive = Cursor.Exclusive;
      } catch (...) {
        FreeParts();
        throw;
      }
    }
    TVldTableData::OpenTable(Cursor);
    const int32_t session = CursorSessionID(&Cursor);
    // The lock is held for as long as the cursor is open: ltX keeps others out, and ltIS announces
    // a shared user, so that another user's attempt at ltX is refused.
    const TVldLockType lockType = Cursor.Exclusive ? ltX : ltIS;
    bool locked = false;
    try {
      locked = LockTable(session, lockType, OpenLockTries, OpenLockDelay, false);
    } catch (...) {
      // The base CloseTable is enough here, since this cursor holds no table lock yet. The parts
      // go only if no other cursor is left to use them.
      TVldTableData::CloseTable(Cursor);
      if (Cursors.empty()) FreeParts();
      throw;
    }
    if (!locked) {
      TVldTableData::CloseTable(Cursor);
      if (Cursors.empty()) FreeParts();
      if (Cursor.Exclusive)
        throw EVldException(20208, "Cannot access table '%s' in exclusive mode. Table is open by another user",
                            {TableName});
      throw EVldException(err::TableLockedAtOpen, "Cannot open table '%s'. Table is locked", {TableName});
    }
    // From here on CloseTable knows that there is a lock to give back; the marker also keeps it
    // from unlocking twice.
    Cursor.TableLockHeld = true;
  } catch (...) {
    if (takeList) Disk.UnlockTables();
    throw;
  }
  if (takeList) Disk.UnlockTables();
}

void TVldDiskTableData::CloseTable(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  // A cursor that is not in the list may be closed too: it then releases no lock and frees no
  // parts, even when the list is empty.
  const bool attached = std::find(Cursors.begin(), Cursors.end(), &Cursor) != Cursors.end();
  // The last cursor leaves: pending counters go to their transaction while
  // its locks still stand.
  if (attached && Cursors.size() == 1) FlushPendingCounters();
  if (attached && LocksFile && Cursor.TableLockHeld) {
    try {
      UnlockTable(CursorSessionID(&Cursor), Cursor.Exclusive ? ltX : ltIS, false);
    } catch (const EVldException&) {
      // The system frees a process's byte locks when it ends; closing goes on.
    }
    // Cleared even when the unlock raised an error, so a second close does not try again.
    Cursor.TableLockHeld = false;
  }
  TVldTableData::CloseTable(Cursor);
  // Comes after the unlock, because FreeParts also closes the locks file that the unlock needs.
  if (attached && Cursors.empty()) FreeParts();
}

void TVldDiskTableData::DeleteTable(TVldCursor* Cursor, bool IgnoreOpenCursors) {
  RemoveTable(Cursor, IgnoreOpenCursors, nullptr);
}

// This table is the one that goes; Replacement names the other table, which takes over this one's
// name.
void TVldDiskTableData::ReplaceTable(const std::string& Replacement, TVldCursor* Cursor) {
  RemoveTable(Cursor, false, &Replacement);
}

void TVldDiskTableData::RemoveTable(TVldCursor* Cursor, bool IgnoreOpenCursors, const std::string* Replacement) {
  TVldTableGuard lock(*this);
  // The table that takes this one's place was written by commits that may
  // not have been flushed: it is on the disk before this one goes.
  if (Replacement)
    if (TVldDiskPageManager* disk = Disk.GetDiskPageManager()) disk->FlushCommittedChanges();
  TVldTableData::DeleteTable(Cursor, IgnoreOpenCursors);
  if (!Cursor) RaiseNilPointer(err::DiskTableRecordManagerNil);
  // The counters go with the table.
  CountersPending = false;
  Disk.LockTables();
  // Keeps the OpenTable below from taking the table list that is already held here.
  StructureWork = true;
  const bool exclusive = Cursor->Exclusive;
  Cursor->Exclusive = true;
  // Keeps the first error while the closing and the list work go on; it is raised at the very end,
  // once the cursor and the table list are back in order. Without a replacement the table leaves
  // the list even after such an error.
  std::exception_ptr failure;
  try {
    OpenTable(*Cursor);
    try {
      DeleteAllIndexes(nullptr);
      if (BlobManager) BlobManager->Delete(VldEngineSessionID);
      GetDiskRecordManager()->Delete(VldEngineSessionID);
      // The lock lives in the locks file, so it is released before that file is deleted. Clearing
      // the marker stops CloseTable from unlocking it again.
      if (Cursor->TableLockHeld) {
        UnlockTable(CursorSessionID(Cursor), ltX, false);
        Cursor->TableLockHeld = false;
      }
      DeleteTableFiles();
      FreeTableFiles();
    } catch (...) {
      failure = std::current_exception();
    }
    CloseTable(*Cursor);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    // A replacement takes the place only of a table whose pages all went:
    // otherwise nothing is committed and the old table stays.
    if (failure && Replacement) std::rethrow_exception(failure);
    Disk.RemoveTable(TableName);
    if (Replacement) Disk.RenameTable(*Replacement, TableName);
    // Null without a replacement, and then the ordinary apply below is used.
    TVldDiskPageManager* disk = Replacement ? Disk.GetDiskPageManager() : nullptr;
    // The table rebuilt beside the old one takes its place in a flushed
    // commit, whatever the flush setting: its pages, written by earlier
    // commits, are on the disk before the list names it, and the old
    // table's pages are free only once that is on the disk too.
    if (disk) disk->ApplyChangesFlushed(VldEngineSessionID);
    else PageManager->ApplyChanges(VldEngineSessionID);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    // The table stays whole, listed and with every page it had.
    try {
      Disk.CancelTableListChanges();
    } catch (...) {
    }
  }
  // Reached after success and failure alike, since the errors above were caught: the flag, the
  // cursor's own mode and the table list are put back before the first error is raised.
  StructureWork = false;
  Cursor->Exclusive = exclusive;
  Disk.UnlockTables();
  if (failure) std::rethrow_exception(failure);
}

void TVldDiskTableData::EmptyTable(TVldCursor* Cursor) {
  TVldTableGuard lock(*this);
  if (!Cursor) RaiseNilPointer(err::DiskTableRecordManagerNil);
  const bool exclusive = Cursor->Exclusive;
  // The cursor is made exclusive just for this call, so the open fails if anyone else uses the
  // table. Each way out puts the caller's mode back.
  Cursor->Exclusive = true;
  try {
    OpenTable(*Cursor);
  } catch (...) {
    Cursor->Exclusive = exclusive;
    throw;
  }
  const int32_t session = CursorSessionID(Cursor);
  try {
    TVldTableData::EmptyTable(Cursor);
    if (BlobManager) BlobManager->Empty(session);
    // The counters are saved after this, because emptying changes the record count and the change
    // counter. Saved earlier, the block would describe the rows that are gone.
    RecordManager->Empty(session);
    SaveMostUpdated(session);
    ApplyChanges(session, InTransactionOf(Cursor));
  } catch (...) {
    CloseTable(*Cursor);
    Cursor->Exclusive = exclusive;
    throw;
  }
  CloseTable(*Cursor);
  Cursor->Exclusive = exclusive;
}

void TVldDiskTableData::RenameTable(const std::string& NewName, TVldCursor* Cursor) {
  TVldTableGuard lock(*this);
  if (!Cursors.empty())
    throw EVldException(err::RenameTableInUse, "Cannot rename table '%s'. Table is open by another dataset",
                        {TableName});
  if (!Cursor) RaiseNilPointer(err::DiskTableRecordManagerNil);
  Disk.LockTables();
  const bool exclusive = Cursor->Exclusive;
  Cursor->Exclusive = true;
  StructureWork = true;
  try {
    // Opened and closed exclusively: no one else has the table open.
    OpenTable(*Cursor);
    // The table list stays locked after this close, and an ordinary OpenTable has to lock it
    // first, so no one can open the table before the rename is done.
    CloseTable(*Cursor);
    try {
      Disk.RenameTable(TableName, NewName);
      PageManager->ApplyChanges(VldEngineSessionID);
    } catch (...) {
      // The list keeps the old name, in memory as in the file.
      Disk.CancelTableListChanges();
      throw;
    }
    // The name in memory changes only after the file has the new one, so a failed rename leaves
    // both with the old name.
    TableName = NewName;
  } catch (...) {
    StructureWork = false;
    Cursor->Exclusive = exclusive;
    Disk.UnlockTables();
    throw;
  }
  StructureWork = false;
  Cursor->Exclusive = exclusive;
  Disk.UnlockTables();
}

void TVldDiskTableData::RenameField(const std::string& OldName, const std::string& NewName) {
  TVldTableGuard lock(*this);
  TVldTableData::RenameField(OldName, NewName);
  // Written and applied under the engine's session, so the rename is no part of a cursor's
  // transaction and a rollback there does not bring the old name back.
  SaveMetadataFile(VldEngineSessionID);
  PageManager->ApplyChanges(VldEngineSessionID);
}

void TVldDiskTableData::AddIndex(TVldIndexDef& IndexDef, TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  const int32_t session = CursorSessionID(&Cursor);
  const bool inTransaction = InTransactionOf(&Cursor);
  try {
    TVldTableData::AddIndex(IndexDef, Cursor);
    // The metadata is written after the index exists, since it carries the new definition; both
    // then reach the file with one apply.
    SaveMetadataFile(session);
    ApplyChanges(session, inTransaction);
  } catch (...) {
    // An index whose pages or definition never reached the file (a write
    // that failed, a commit undone) is taken out of the table again, and
    // the session's pages go back to what the file holds: left in place,
    // it would stand in memory for an index the file lacks, and the next
    // commit of the session would write it after the statement failed.
    if (!inTransaction) {
      // The name is not found when the failure came before the definition was listed. An error in
      // this cleanup is dropped, so that the first one is what the caller sees.
      try {
        if (const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByName(IndexDef.Name))
          TVldTableData::DeleteIndex(def->ObjectID, &Cursor);
      } catch (...) {
      }
      // Comes last, so that the page changes made by taking the index out just above are thrown
      // away with the rest.
      CancelChanges(session, false);
    }
    throw;
  }
}

void TVldDiskTableData::DeleteIndex(int32_t IndexObjectNo, TVldCursor* Cursor) {
  TVldTableGuard lock(*this);
  TVldIndexDefs& defs = IndexManager->GetIndexDefs();
  const TVldIndexDef* def = defs.GetIndexDefByObjectId(IndexObjectNo);
  // Read now, because the definition that def points to does not outlive the drop.
  const bool temporary = def && def->IsTemporary;
  // Without a cursor there is no session to write under: the index is dropped, but neither the
  // metadata nor the pages are applied here. That is left to the caller.
  if (!Cursor) {
    TVldTableData::DeleteIndex(IndexObjectNo, Cursor);
    return;
  }
  const int32_t session = CursorSessionID(Cursor);
  const bool inTransaction = InTransactionOf(Cursor);
  // What the table had, to be put back when the drop never reaches the file.
  const int32_t at = defs.GetDefNumberByObjectId(IndexObjectNo);
  // A full copy, since the drop destroys the original. Together with its position and the number
  // of constraints it is all that the failure path needs.
  std::unique_ptr<TVldIndexDef> kept;
  if (def) {
    kept = std::make_unique<TVldIndexDef>();
    kept->Assign(*def);
  }
  const int32_t constraints = ConstraintManager ? ConstraintManager->GetConstraintDefs().GetCount() : 0;
  bool dropped = false;
  try {
    TVldTableData::DeleteIndex(IndexObjectNo, Cursor);
    dropped = true;
    // Dropping a temporary index leaves the metadata file alone, but the apply below still runs
    // for its pages.
    if (!temporary) SaveMetadataFile(session);
    ApplyChanges(session, inTransaction);
  } catch (...) {
    // A drop that failed, or whose commit failed, leaves the index as the
    // file holds it: its pages come back with the session's, and its
    // definition (and the constraint it carried) is put back in memory.
    if (!inTransaction) {
      CancelChanges(session, false);
      // Put back only if the drop had gone through, there is a copy with a known place, and the
      // list does not have the index any more; otherwise it would be listed twice.
      if (dropped && kept && at >= 0 && defs.GetDefNumberByObjectId(IndexObjectNo) < 0) {
        // Taken before the copy moves into the list. Moving the pointer hands over ownership but
        // leaves the object where it is, so the reference still holds after Insert, when kept is
        // null.
        const TVldIndexDef& restored = *kept;
        // The old position is cut to the present length, so the insert stays inside the list:
        // position 3 in a list that now has 2 entries becomes 2, the end.
        defs.Insert(std::min(at, defs.GetCount()), std::move(kept));
        if (ConstraintManager && ConstraintManager->GetConstraintDefs().GetCount() < constraints)
          ConstraintManager->AddConstraintFromIndex(restored);
      }
    }
    throw;
  }
}

// --- bitmap numbers ---------------------------------------------------------------------------

int64_t TVldDiskTableData::GetBitmapRecordCount(int32_t Session) {
  if (!RecordManager) return 1;
  int32_t last = -1;
  if (!GetDiskRecordManager()->GetRecordPageIndex().GetLastRecordPage(Session, last)) return 1;
  // One more than the highest number that can occur, counting free slots too: with page 7 as the
  // last record page and 50 records per page it is (7 + 1) * 50 = 400, for the numbers 0 to 399.
  // The sum is done in 64 bits. A table without record pages answers 1, not 0.
  return (int64_t{last} + 1) * GetDiskRecordManager()->GetRecordsPerPage();
}

int64_t TVldDiskTableData::GetBitmapRecNoByRecordID(const TVldPageItemID& RecordID) {
  if (RecordID.PageNo < 0 || !RecordManager) return -1;
  // Page 7, slot 3 with 50 records per page gives 7 * 50 + 3 = 353. The numbers rise in storage
  // order but have gaps where a page holds no records or a slot is free, so they are not record
  // numbers.
  return int64_t{RecordID.PageNo} * GetDiskRecordManager()->GetRecordsPerPage() + RecordID.ItemNo;
}

TVldPageItemID TVldDiskTableData::GetRecordIDByBitmapRecNo(int64_t RecNo) {
  // The way back from GetBitmapRecNoByRecordID: 353 / 50 is page 7 and 353 % 50 is slot 3. The
  // lower limit of 1 keeps the division from meeting a zero.
  const int64_t perPage = std::max(GetDiskRecordManager()->GetRecordsPerPage(), 1);
  return {static_cast<int32_t>(RecNo / perPage), static_cast<uint16_t>(RecNo % perPage)};
}

// 0 says that there is no record manager; with one, the answer is at least 1, the same divisor
// that GetRecordIDByBitmapRecNo uses.
int64_t TVldDiskTableData::GetBitmapRecordsPerPage() const {
  return RecordManager ? std::max(GetDiskRecordManager()->GetRecordsPerPage(), 1) : 0;
}

// --- BLOBs -------------------------------------------------------------------------------------------

void TVldDiskTableData::ClearBlobsCacheInRecordBuffer(void* RecordBuffer) {
  TVldTableGuard lock(*this);
  ClearBLOBFieldsInRecordBuffer(RecordBuffer);
}

void TVldDiskTableData::WriteBLOBFieldToRecordBuffer(TVldCursor& Cursor, int32_t FieldNo,
                                                     TVldBlobValueStream& Stream) {
  TVldTableGuard lock(*this);
  if (!BlobManager || !Cursor.CurrentRecordBuffer) throw EVldException(err::BlobManagerFault, "Pointer is nil");
  BlobManager->CopyBlobFromStreamToRecordBuffer(Cursor.CurrentRecordBuffer, FieldNo, Stream);
}

void TVldDiskTableData::ClearBLOBFieldInRecordBuffer(void* RecordBuffer, int32_t FieldNo) {
  TVldTableGuard lock(*this);
  if (BlobManager) BlobManager->ClearBlobInRecordBuffer(RecordBuffer, FieldNo, false);
}

void TVldDiskTableData::ClearModifiedBLOBFieldsInRecordBuffer(void* RecordBuffer) {
  TVldTableGuard lock(*this);
  if (!BlobManager || !HasBlobFields() || !RecordBuffer) return;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i)
    if (IsBLOBFieldType(defs.GetFieldDef(i)->BaseType)) BlobManager->ClearBlobInRecordBuffer(RecordBuffer, i, true);
}

std::unique_ptr<TVldStream> TVldDiskTableData::InternalCreateBlobStream(TVldCursor& Cursor, bool NewBLOB,
                                                                        int32_t FieldNo, TVldBLOBOpenMode OpenMode) {
  TVldTableGuard lock(*this);
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  // The number is checked here because the definition is fetched with it on the next line.
  if (FieldNo < 0 || FieldNo >= defs.GetCount()) throw EVldException(err::BlobManagerFault, "Pointer is nil");
  const TVldFieldDef& field = *defs.GetFieldDef(FieldNo);
  if (field.BLOBBlockSize == 0) throw EVldException(err::BlobBlockSizeZero, "Stream block size = 0 is not allowed");
  auto data = std::make_unique<TVldTemporaryStream>(InMemoryStorage);
  TVldBLOBDescriptor descriptor;
  descriptor.BlockSize = field.BLOBBlockSize;
  descriptor.CompressionAlgorithm = field.BLOBCompressionAlgorithm;
  descriptor.CompressionLevel = field.BLOBCompressionLevel;
  void* record = Cursor.CurrentRecordBuffer;
  // The old value is fetched only when it can matter: not for a new BLOB, not when it is opened
  // for writing alone, and not when there is no record or the field is null.
  const bool empty = NewBLOB || OpenMode == bomWrite || !record || CheckNullFlag(FieldNo, record);
  std::unique_ptr<TVldCompressedBLOBStream> blob;
  if (empty) {
    blob = std::make_unique<TVldCompressedBLOBStream>(data.get(), false, true, descriptor);
  } else {
    try {
      BlobManager->CopyBlobFromRecordBufferToStream(CursorSessionID(&Cursor), record, *data, descriptor, FieldNo);
      // The copy left the position behind the data; the BLOB stream that is opened on it must
      // start at the beginning.
      data->SetPosition(0);
      if (descriptor.UncompressedSize < 0) throw EVldException(err::BlobFieldSizeInvalid, "Invalid blob field size");
      blob = std::make_unique<TVldCompressedBLOBStream>(data.get(), false, false, descriptor);
    } catch (...) {
      // A failed read may have left a value in the record's buffer. It is cleared before the error
      // goes on.
      BlobManager->ClearBlobInRecordBuffer(record, FieldNo, true);
      throw;
    }
  }
  // A registered maker of streams goes first. Either way both streams are handed over together,
  // because the BLOB stream works on data through a raw pointer and needs it alive.
  if (const auto& create = VldTableServices().CreateLocalBlobStream)
    return create(&Cursor, FieldNo, OpenMode, std::move(blob), std::move(data));
  return std::make_unique<TVldTableBlobStream>(FieldNo, OpenMode, std::move(blob), std::move(data));
}

void TVldDiskTableData::GetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                                          TVldPartialTemporaryBLOBDescriptor& Descriptor, std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  const uint8_t* bytes = nullptr;
  BlobManager->GetDirectBlobInfoFromRecordBuffer(CursorSessionID(&Cursor), RecordBuffer, bytes, Descriptor, FieldNo);
  // The bytes belong to the BLOB manager's buffers, so the caller gets a copy that does not depend
  // on them. A null pointer gives an empty vector, whatever size the descriptor names.
  Data.assign(bytes, bytes + (bytes ? Descriptor.StoredSize : 0));
}

void TVldDiskTableData::SetDirectBlobData(TVldCursor& Cursor, int32_t FieldNo, void* RecordBuffer,
                                          const TVldPartialTemporaryBLOBDescriptor& Descriptor,
                                          const std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  TVldPartialTemporaryBLOBDescriptor descriptor = Descriptor;
  // The size is cut to what Data really holds, so nothing is read past its end: a descriptor of
  // 500 bytes with 300 bytes of data stores 300. The caller's descriptor is const, so the change
  // goes into a copy.
  descriptor.StoredSize = std::min<int64_t>(Descriptor.StoredSize, static_cast<int64_t>(Data.size()));
  BlobManager->SetDirectBlobInfoFromRecordBuffer(CursorSessionID(&Cursor), RecordBuffer, Data.data(), descriptor,
                                                 FieldNo);
}

void TVldDiskTableData::FreeDirectBlobData(TVldCursor&, int32_t FieldNo, void* RecordBuffer,
                                           std::vector<uint8_t>& Data) {
  TVldTableGuard lock(*this);
  if (BlobManager && RecordBuffer) BlobManager->ClearBlobInRecordBuffer(RecordBuffer, FieldNo, false);
  Data.clear();
  // Clearing alone would keep the capacity; this asks for the memory back, which counts for large
  // values.
  Data.shrink_to_fit();
}

std::vector<TVldDiskTableData::TStoredBlob> TVldDiskTableData::StoreBlobs(int32_t Session, void* Buffer) {
  // First half of a two-step change. Edited values are written beside the old ones, and the list
  // says which field had which address before and after. When the row is in place the caller ends
  // with KeepBlobs, which deletes the old values; when it is not, with DropBlobs, which deletes
  // the new ones. Until then both exist.
  std::vector<TStoredBlob> stored;
  if (!BlobManager || !HasBlobFields()) return stored;
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  try {
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      if (!IsBLOBFieldType(defs.GetFieldDef(i)->BaseType)) continue;
      TVldDiskBLOBCache* cache = nullptr;
      TVldPageItemID old;
      BlobManager->GetBlobInfo(Buffer, i, cache, old);
      // Fields that were not loaded or not edited keep their address and do not appear in the
      // list.
      if (!cache || !cache->Modified) continue;
      // A field that already names a stored value starts from an address that names none, so the
      // new value is not written over the old one, which may still be needed.
      TVldPageItemID id = NamesBlob(old) ? TVldPageItemID{-1, 0xFFFF} : old;
      if (cache->UncompressedSize > 0) BlobManager->InternalWriteBlob(Session, *cache, id);
      stored.push_back({i, old, id});
    }
  } catch (...) {
    // The buffer still has its old addresses at this point, since they are replaced only after
    // every value is written. Deleting the new values is therefore all there is to undo.
    for (auto& item : stored)
      if (NamesBlob(item.New)) BlobManager->InternalDeleteBlob(Session, item.New);
    throw;
  }
  // A separate pass, so that the buffer changes for all fields or for none. An edited value of
  // length 0 was not written, and its field now gets an address that names no value.
  for (const TStoredBlob& item : stored) BlobManager->SetBlobInfo(Buffer, item.FieldNo, item.New);
  return stored;
}

void TVldDiskTableData::KeepBlobs(int32_t Session, void* Buffer, const std::vector<TStoredBlob>& Stored) {
  for (const TStoredBlob& item : Stored) {
    TVldDiskBLOBCache* cache = nullptr;
    TVldPageItemID id;
    BlobManager->GetBlobInfo(Buffer, item.FieldNo, cache, id);
    // The value in the cache is the stored one now; left marked, it would be written again with
    // the next change of this buffer.
    if (cache) cache->Modified = false;
    BlobManager->FreeBlobCache(Buffer, item.FieldNo, false);
    // Only now is the old value deleted: from here on the row can no longer be put back to it,
    // which is why callers come here after the record and its index entries are in place.
    if (NamesBlob(item.Old)) {
      TVldPageItemID old = item.Old;
      BlobManager->InternalDeleteBlob(Session, old);
    }
  }
}

void TVldDiskTableData::DropBlobs(int32_t Session, void* Buffer, const std::vector<TStoredBlob>& Stored) {
  for (const TStoredBlob& item : Stored) {
    // Puts the old address back and leaves the cache as it is, so the edited value stays in the
    // buffer for the caller to try again.
    BlobManager->SetBlobInfo(Buffer, item.FieldNo, item.Old);
    if (NamesBlob(item.New)) {
      TVldPageItemID doomed = item.New;
      BlobManager->InternalDeleteBlob(Session, doomed);
    }
  }
}

// --- rows ----------------------------------------------------------------------------------------------

void TVldDiskTableData::UndoInsert(TVldCursor& Cursor, const std::vector<TStoredBlob>& Stored) {
  // Expects Cursor.CurrentRecordID to be the new row and the buffer to hold its values, since the
  // entries are looked up by both. The steps run backwards: entries, record, then BLOB values.
  const int32_t session = CursorSessionID(&Cursor);
  for (int32_t i = 0; i < IndexManager->GetIndexDefs().GetCount(); ++i) {
    auto* index =
        dynamic_cast<TVldBTreeRecordIndex*>(IndexManager->OpenIndex(IndexManager->GetIndexDefs().GetIndexDef(i)->ObjectID));
    // One try for each index, so an index without the entry does not keep the others from losing
    // theirs.
    try {
      if (index) index->DeleteEntry(session, Cursor.CurrentRecordID, Cursor.CurrentRecordBuffer);
    } catch (const EVldException&) {
      // An index that never got the entry has nothing to give back.
    }
  }
  // A copy, because DeleteRecord may change the ID it is given, and the cursor's own is put back
  // by the caller.
  TVldPageItemID id = Cursor.CurrentRecordID;
  RecordManager->DeleteRecord(session, id);
  DropBlobs(session, Cursor.CurrentRecordBuffer, Stored);
}

bool TVldDiskTableData::BeginAppendRun(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  // A shared file's rows go one by one: another process may change the
  // table between them.
  if (!RecordManager || MultiUser()) return false;
  return GetDiskRecordManager()->BeginAppendRun(CursorSessionID(&Cursor));
}

void TVldDiskTableData::EndAppendRun(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (RecordManager) GetDiskRecordManager()->EndAppendRun(CursorSessionID(&Cursor));
}

bool TVldDiskTableData::InsertRecord(TVldCursor& Cursor) {
  // Without a list of unique indexes the Duplicate outcome does not arise, so false means that the
  // record manager did not add the row, and its GetLastError tells why. A key that an index
  // refuses comes out as an exception.
  return AddRecordAndEntries(Cursor, nullptr) == TInsertOutcome::Inserted;
}

TVldDiskTableData::TInsertOutcome TVldDiskTableData::InsertRecordCheckingUniqueness(
    TVldCursor& Cursor, const std::vector<int32_t>& UniqueByIndex, bool LockHeld) {
  return AddRecordAndEntries(Cursor, &UniqueByIndex, LockHeld);
}

TVldDiskTableData::TInsertOutcome TVldDiskTableData::AddRecordAndEntries(TVldCursor& Cursor,
                                                                         const std::vector<int32_t>* UniqueByIndex,
                                                                         bool LockHeld) {
  TVldTableGuard lock(*this, LockHeld);
  if (!RecordManager) RaiseNilPointer(err::DiskTableInsertRecordManagerNil);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(err::DiskTableInsertBufferNil);
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) {
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
  }
  // A table without BLOB fields has no streams to write or keep (most
  // rows, and the question is answered once per definition).
  const bool blobs = BlobManager && RowsHaveBlobs();
  std::vector<TStoredBlob> stored;
  // The BLOB values are written before the record because the record carries their addresses.
  if (blobs) stored = StoreBlobs(session, Cursor.CurrentRecordBuffer);
  TVldPageItemID id;
  // A refused row has no entries yet, so only its BLOB values have to go. The cursor has not
  // moved.
  if (!RecordManager->AddRecord(session, Cursor.CurrentRecordBuffer, id)) {
    if (blobs) DropBlobs(session, Cursor.CurrentRecordBuffer, stored);
    return TInsertOutcome::NotAdded;
  }
  const TVldPageItemID before = Cursor.CurrentRecordID;
  // The index and bitmap steps below take the new row from the cursor, and so does undo, so the ID
  // is set before them; before is what undo goes back to.
  Cursor.CurrentRecordID = id;
  // A refused row's record and entries are taken out again. Outside a
  // batch or transaction nothing else is pending: the pages it touched go
  // back to their stored state rather than waiting for the next write of
  // this session, which could find their table dropped and their pages
  // given to another.
  const auto undo = [&] {
    UndoInsert(Cursor, stored);
    Cursor.CurrentRecordID = before;
    if (!InBatchOf(Cursor) && !InTransactionOf(&Cursor)) CancelChanges(session, false);
  };
  try {
    if (UniqueByIndex) {
      if (!IndexManager->InsertRecordCheckingUniqueness(Cursor, *UniqueByIndex)) {
        undo();
        return TInsertOutcome::Duplicate;
      }
      // Only after the check: a duplicate has been turned away above and does not reach the
      // cursor's bitmap.
      UpdateCursorBitmapForRecord(Cursor);
    } else {
      UpdateCursorBitmapForRecord(Cursor);
      IndexManager->InsertRecord(Cursor);
    }
  } catch (...) {
    undo();
    throw;
  }
  // Past this point undo is no longer called, so the old BLOB values can go.
  if (blobs) KeepBlobs(session, Cursor.CurrentRecordBuffer, stored);
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  SaveCountersOfChange(Cursor, session);
  if (!InBatchOf(Cursor)) {
    // Inside a transaction only the temporary indexes' pages are applied
    // at once (they are no part of what the transaction undoes). A row
    // touches them only where the table has a temporary index; those who
    // build or drop one apply their own pages.
    const bool inTransaction = InTransactionOf(&Cursor);
    if (!inTransaction || HasTemporaryIndex()) ApplyRowChange(session, inTransaction);
  }
  return TInsertOutcome::Inserted;
}

bool TVldDiskTableData::UpdateRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(err::DiskTableUpdateRecordManagerNil);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(err::DiskTableUpdateBufferNil);
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) {
    LoadMostUpdated(session);
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
    if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(session);
  }
  {
    // A record that is gone is not rewritten, and nothing else changes.
    std::vector<uint8_t> current(static_cast<size_t>(std::max(RecordManager->GetRecordSize(), 1)));
    // Read into a buffer of its own, because CurrentRecordBuffer holds the edited values that are
    // to be written.
    if (ReadRecord(session, Cursor.CurrentRecordID, current.data()) != grrOK) return false;
  }
  return RewriteRecord(Cursor, session);
}

// Unlike UpdateRecord it does not first read the record to see whether it is there; the caller has
// found it. How also says whether the keys or BLOBs are known to be unchanged, which saves
// comparing or storing them.
bool TVldDiskTableData::UpdateFoundRecord(TVldCursor& Cursor, TVldFoundUpdate How) {
  TVldTableGuard lock(*this, How.LockHeld);
  if (!RecordManager) RaiseNilPointer(err::DiskTableUpdateRecordManagerNil);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(err::DiskTableUpdateBufferNil);
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) {
    LoadMostUpdated(session);
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
    // The rebuilt index's pages are applied here: a rewrite inside a
    // transaction that changes no key applies none of its own.
    if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(session);
  }
  return RewriteRecord(Cursor, session, How);
}

bool TVldDiskTableData::RewriteRecord(TVldCursor& Cursor, int32_t session, TVldFoundUpdate How) {
  // Most edits leave every key as it was: the keys are compared once (not
  // at all when the caller knows), and no index is visited again before or
  // after the rewrite.
  const bool keysChange = !How.KeysKept && IndexManager->UpdateChangesAnyKey(Cursor);
  // One half before the record is rewritten and one half after it, told apart by the last
  // argument. If the rewrite fails, the second half still has to run, with the old values, or the
  // old record would be left without entries.
  if (keysChange) IndexManager->UpdateRecord(Cursor, true);
  std::vector<TStoredBlob> stored;
  bool rewritten = false;
  try {
    if (!How.WithoutBlobs) stored = StoreBlobs(session, Cursor.CurrentRecordBuffer);
    rewritten = RecordManager->UpdateRecord(session, Cursor.CurrentRecordBuffer, Cursor.CurrentRecordID);
  } catch (...) {
    // The error is not passed on: it becomes the answer false, because the BLOB values and index
    // entries have to be put right first.
    rewritten = false;
  }
  if (!rewritten) {
    // If StoreBlobs itself failed, the list is empty and this does nothing; that method has
    // already deleted what it wrote.
    DropBlobs(session, Cursor.CurrentRecordBuffer, stored);
    if (!keysChange) return false;
    // The old record keeps its index entries: they come back from the
    // buffer as it was before editing.
    std::swap(Cursor.CurrentRecordBuffer, Cursor.OldRecordBuffer);
    try {
      IndexManager->UpdateRecord(Cursor, false);
    } catch (...) {
      // The swap is undone on the error path too, so the caller finds its edited values in
      // CurrentRecordBuffer as before.
      std::swap(Cursor.CurrentRecordBuffer, Cursor.OldRecordBuffer);
      throw;
    }
    std::swap(Cursor.CurrentRecordBuffer, Cursor.OldRecordBuffer);
    return false;
  }
  if (keysChange) IndexManager->UpdateRecord(Cursor, false);
  else IndexManager->CountUpdateWithoutKeyChange();
  if (!stored.empty()) KeepBlobs(session, Cursor.CurrentRecordBuffer, stored);
  UpdateCursorBitmapForRecord(Cursor);
  SaveCountersOfChange(Cursor, session);
  if (!InBatchOf(Cursor)) {
    // As for an insert: inside a transaction only a temporary index's
    // pages have anything to apply at once, and only a key that changed
    // touched them.
    const bool inTransaction = InTransactionOf(&Cursor);
    if (!inTransaction || (keysChange && HasTemporaryIndex())) ApplyRowChange(session, inTransaction);
  }
  return true;
}

bool TVldDiskTableData::DeleteRecord(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(err::DiskTableRecordManagerNil);
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) {
    LoadMostUpdated(session);
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
  }
  const TVldPageItemID id = Cursor.CurrentRecordID;
  bool hasNeighbour = false;
  TVldPageItemID neighbour;
  {
    // The search for a neighbour reads into a scratch record, so the cursor's own buffer is not
    // overwritten. It has to come before the delete, while the cursor's record is still there to
    // step from.
    TVldScratchRecord scratch(Cursor);
    void* own = Cursor.CurrentRecordBuffer;
    TVldSavedPosition saved(Cursor);
    Cursor.CurrentRecordBuffer = scratch.Get();
    try {
      // The next record is preferred, then the one before: of rows A, B and C, deleting B leaves
      // the cursor on C, deleting C leaves it on B, and deleting a lone A leaves it before the
      // first.
      if (TVldTableData::GetRecordBuffer(Cursor, grmNext) == grrOK) {
        hasNeighbour = true;
      } else {
        // The failed step forward may have moved the cursor, so it goes back to the record before
        // it steps the other way.
        saved.Restore();
        hasNeighbour = TVldTableData::GetRecordBuffer(Cursor, grmPrior) == grrOK;
      }
      // Means something only with hasNeighbour; otherwise it is not used.
      neighbour = Cursor.CurrentRecordID;
      ClearModifiedBLOBFieldsInRecordBuffer(scratch.Get());
    } catch (...) {
      Cursor.CurrentRecordBuffer = own;
      saved.Restore();
      throw;
    }
    Cursor.CurrentRecordBuffer = own;
    // Removing the record needs the cursor where it was, on id, so the step to the neighbour is
    // taken back here and made for good only after the delete.
    saved.Restore();
    Cursor.CurrentRecordID = id;
  }
  if (!RemoveRecord(Cursor, session)) return false;
  if (!hasNeighbour) {
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
  } else {
    Cursor.BeforeFirst = false;
    Cursor.AfterLast = false;
    Cursor.CurrentRecordID = neighbour;
  }
  return true;
}

bool TVldDiskTableData::DeleteFoundRecords(TVldCursor& Cursor, const TVldPageItemID* RecordIDs, size_t Count) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(err::DiskTableRecordManagerNil);
  auto* records = dynamic_cast<TVldDiskRecordManager*>(RecordManager.get());
  if (!records || (Count > 0 && !RecordIDs)) RaiseNilPointer(err::DiskTableRecordManagerNil);
  if (Count == 0) return true;
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) {
    LoadMostUpdated(session);
    bool rebuilt = false;
    IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
  }
  // The records as the indexes and BLOBs name them, each in a zeroed
  // buffer of the cursor's size, whose BLOB caches go with them.
  const size_t size = static_cast<size_t>(std::max({Cursor.RecordBufferSize, RecordManager->GetRecordSize(), 1}));
  // The size in whole units of the strictest alignment, so that each buffer starts aligned: with
  // units of 16 bytes, a record of 100 takes (100 + 15) / 16 = 7 units, or 112 bytes.
  const size_t slot = (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t);
  // When every index takes its keys alone and no record has BLOBs, only
  // the keys are kept: the records are read a part at a time into the same
  // buffers, each part's keys added to the indexes' runs.
  TVldIndexDefs& defs = IndexManager->GetIndexDefs();
  std::vector<TVldBTreeRecordIndex*> byKey;
  // Stays true only if there are no BLOB fields and each index can delete by key. A table without
  // indexes qualifies as well: byKey is empty then and only the records are deleted. When the loop
  // ends early, byKey is incomplete and is not used.
  bool keysOnly = !HasBlobFields();
  for (int32_t i = 0; keysOnly && i < defs.GetCount(); ++i) {
    auto* index = dynamic_cast<TVldBTreeRecordIndex*>(IndexManager->OpenIndex(defs.GetIndexDef(i)->ObjectID));
    keysOnly = index && index->DeletesByKey();
    byKey.push_back(index);
  }
  // How many records are in memory at once: as many as fit DeletePartBytes, but at least 1 and at
  // most Count. If 10 fit and 25 are to go, they are read as 10, 10 and 5. Otherwise all are held,
  // since entries and BLOBs need them to the end.
  const size_t held =
      keysOnly ? std::clamp<size_t>(DeletePartBytes / (slot * sizeof(std::max_align_t)), 1, Count) : Count;
  std::vector<std::max_align_t> storage(slot * held);
  std::vector<const void*> buffers(held, nullptr);
  size_t read = 0;
  // Clears the first Read buffers on every way out. It is declared after storage and so is
  // destroyed before it, while the buffers still exist. In the keys-only case read stays 0 and
  // there is nothing to clear.
  struct TClear {
    TVldDiskTableData& Table;
    std::vector<std::max_align_t>& Storage;
    size_t Slot;
    size_t& Read;
    ~TClear() {
      // Only a BLOB field's value leaves a cache in the buffer.
      if (!Table.HasBlobFields()) return;
      for (size_t i = 0; i < Read; ++i) {
        try {
          Table.ClearBlobsCacheInRecordBuffer(Storage.data() + i * Slot);
        } catch (...) {
        }
      }
    }
  } clear{*this, storage, slot, read};
  std::vector<void*> targets(held);
  for (size_t i = 0; i < held; ++i) targets[i] = storage.data() + i * slot;
  // The keys of one index at a time: the records are read again for each
  // index rather than every index's keys held at once.
  const auto keysOf = [&](size_t K, TVldBTreeRecordIndex::TDeleteRun& Run) {
    byKey[K]->ReserveDeleteRun(Run, Count);
    for (size_t first = 0; first < Count; first += held) {
      const size_t part = std::min(held, Count - first);
      // The buffers are used again for each part, so what the part before left in them is wiped
      // first.
      std::fill(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(slot * part), std::max_align_t{});
      // A page's records are read under one pin.
      if (records->ReadRecords(session, RecordIDs + first, part, targets.data()) != part) return false;
      for (size_t i = 0; i < part; ++i) buffers[i] = targets[i];
      byKey[K]->AddToDeleteRun(Run, RecordIDs + first, buffers.data(), part);
    }
    return true;
  };
  if (!keysOnly) {
    // A page's records are read under one pin.
    read = records->ReadRecords(session, RecordIDs, Count, targets.data());
    // A record is missing, and nothing has been changed so far, so there is nothing to undo. The
    // buffers that were read are cleared by clear.
    if (read != Count) return false;
    for (size_t i = 0; i < Count; ++i) buffers[i] = targets[i];
  }
  // The entries go first, then the records. When either fails half-way,
  // each record still stored gets its entries back: a record goes with its
  // entries or keeps them all.
  const int32_t counterBefore = RecordManager->GetChangeCounter();
  const auto undoPart = [&] {
    // In the keys-only case the records are not in memory any more, so null buffers tell
    // RestoreIndexEntries to read each one that is still stored.
    if (keysOnly) {
      RestoreIndexEntries(session, RecordIDs, nullptr, Count, size);
    } else {
      RestoreIndexEntries(session, RecordIDs, buffers.data(), Count);
    }
    // An unchanged counter means that no record was deleted, and the stored counters still hold.
    // Otherwise some went for good, and the counters must say so.
    if (RecordManager->GetChangeCounter() == counterBefore) return;
    try {
      SaveCountersOfChange(Cursor, session);
    } catch (...) {
      // The delete's own error is the one reported.
    }
  };
  try {
    if (keysOnly) {
      for (size_t k = 0; k < byKey.size(); ++k) {
        TVldBTreeRecordIndex::TDeleteRun run;
        if (!keysOf(k, run)) {
          // Nothing is changed until the first index's run goes.
          if (k > 0) undoPart();
          return false;
        }
        byKey[k]->DeleteRun(session, run);
        // As many steps as one delete per record would make.
        TVldIndexDef& def = *defs.GetIndexDef(static_cast<int32_t>(k));
        // Added as unsigned numbers, so that a counter at its upper end wraps round instead of
        // overflowing a signed one.
        def.TableState = static_cast<int32_t>(static_cast<uint32_t>(def.TableState) + static_cast<uint32_t>(Count));
      }
    } else {
      IndexManager->DeleteRecords(session, RecordIDs, buffers.data(), Count);
    }
    // Falling short means that some records were gone already or could not go. Those still stored
    // get their entries back; the ones deleted stay deleted.
    if (records->DeleteRecords(session, RecordIDs, Count) != Count) {
      undoPart();
      return false;
    }
    if (BlobManager && HasBlobFields())
      for (size_t i = 0; i < Count; ++i) BlobManager->DeleteBlobs(session, storage.data() + i * slot);
    SaveCountersOfChange(Cursor, session);
  } catch (...) {
    undoPart();
    throw;
  }
  if (!InBatchOf(Cursor)) ApplyRowChange(session, InTransactionOf(&Cursor));
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // An active bitmap is kept in step instead of being built again. It takes the new counter only
  // if it was up to date before: with 40 before and 43 after, one at 40 moves to 43, while one at
  // 38 stays there and still shows as older.
  if (bitmap.Active) {
    for (size_t i = 0; i < Count; ++i) bitmap.HideRecord(RecordIDs[i]);
    if (bitmap.ChangeCounter == counterBefore && !Cursor.IsDistinctApplied())
      bitmap.ChangeCounter = RecordManager->GetChangeCounter();
  }
  Cursor.BeforeFirst = true;
  Cursor.AfterLast = false;
  return true;
}

bool TVldDiskTableData::RestoreIndexEntries(int32_t Session, const TVldPageItemID* RecordIDs,
                                            const void* const* RecordBuffers, size_t Count,
                                            size_t BufferSize) noexcept {
  // It runs while another error is being handled, so nothing may leave it: any failure here ends
  // as false.
  try {
    auto* records = dynamic_cast<TVldDiskRecordManager*>(RecordManager.get());
    if (!records) return false;
    const TVldIndexDefs& defs = IndexManager->GetIndexDefs();
    std::vector<TVldBTreeRecordIndex*> indexes;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      auto* index = dynamic_cast<TVldBTreeRecordIndex*>(IndexManager->OpenIndex(defs.GetIndexDef(i)->ObjectID));
      if (!index) return false;
      indexes.push_back(index);
    }
    // Rounded up to whole alignment units as in DeleteFoundRecords. The scratch record is needed
    // only when the caller has no buffers to give.
    const size_t slot = (std::max<size_t>(BufferSize, 1) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t);
    std::vector<std::max_align_t> scratch(RecordBuffers ? 0 : slot);
    for (size_t r = 0; r < Count; ++r) {
      const void* buffer = nullptr;
      if (RecordBuffers) {
        // A record that was deleted must not get entries, as they would lead to an empty slot, so
        // it is passed over.
        if (!records->HoldsRecord(Session, RecordIDs[r])) continue;
        buffer = RecordBuffers[r];
      } else {
        std::fill(scratch.begin(), scratch.end(), std::max_align_t{});
        void* target = scratch.data();
        if (records->ReadRecords(Session, &RecordIDs[r], 1, &target) != 1) continue;
        buffer = target;
      }
      for (TVldBTreeRecordIndex* index : indexes) {
        // Looked up first, because the delete may have stopped anywhere: some indexes have lost
        // this entry and others still have it. Only the missing ones are added.
        std::unique_ptr<TVldIndexPosition> position = index->CreateIndexPosition();
        if (!index->GetIndexPosition(Session, RecordIDs[r], buffer, *position))
          index->InsertEntry(Session, RecordIDs[r], buffer);
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TVldDiskTableData::RemoveRecord(TVldCursor& Cursor, int32_t Session) {
  const TVldPageItemID id = Cursor.CurrentRecordID;
  // Edited BLOB values in this buffer are let go before the stored record is read over them, since
  // afterwards nothing would point to them.
  ClearModifiedBLOBFieldsInRecordBuffer(Cursor.CurrentRecordBuffer);
  if (!Cursor.CurrentRecordBuffer) RaiseNilPointer(err::IndexDelete);
  // The stored record, whose values the index entries and BLOBs name.
  TVldNavigationInfo info;
  info.GetRecordMode = grmCurrent;
  info.RecordID = id;
  info.RecordBuffer = Cursor.CurrentRecordBuffer;
  RecordManager->GetRecordBuffer(Session, info);
  // The record is gone already; no entry has been touched yet.
  if (info.GetRecordResult != grrOK) return false;
  // The indexes first, then the record, then its BLOBs. A failure before
  // the record goes gives its entries back, so that it keeps them all; a
  // refusal after leaves a row that still names all of its values.
  const void* const buffer = Cursor.CurrentRecordBuffer;
  const int32_t counterBefore = RecordManager->GetChangeCounter();
  const auto undoPart = [&] {
    // The buffer holds the stored record by now, so the entries that come back have the keys they
    // had before.
    RestoreIndexEntries(Session, &id, &buffer, 1);
    if (RecordManager->GetChangeCounter() == counterBefore) return;
    try {
      SaveCountersOfChange(Cursor, Session);
    } catch (...) {
      // The delete's own error is the one reported.
    }
  };
  try {
    IndexManager->DeleteRecords(Session, &id, &buffer, 1);
    // A copy, since DeleteRecord may change its argument, while id is still needed for undoPart
    // and for the bitmap.
    TVldPageItemID target = id;
    if (!RecordManager->DeleteRecord(Session, target)) {
      undoPart();
      return false;
    }
    if (BlobManager && HasBlobFields()) BlobManager->DeleteBlobs(Session, Cursor.CurrentRecordBuffer);
    SaveCountersOfChange(Cursor, Session);
  } catch (...) {
    undoPart();
    throw;
  }
  if (!InBatchOf(Cursor)) {
    const bool inTransaction = InTransactionOf(&Cursor);
    if (!inTransaction || HasTemporaryIndex()) ApplyRowChange(Session, inTransaction);
  }
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  // The same rule as in DeleteFoundRecords: the bitmap takes the new counter only if it was up to
  // date before this delete.
  if (bitmap.Active) {
    bitmap.HideRecord(id);
    if (bitmap.ChangeCounter == counterBefore && !Cursor.IsDistinctApplied())
      bitmap.ChangeCounter = RecordManager->GetChangeCounter();
  }
  return true;
}

int64_t TVldDiskTableData::DeleteAllRecords(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) RaiseNilPointer(err::DiskTableRecordManagerNil);
  const int32_t session = CursorSessionID(&Cursor);
  if (MultiUser()) LoadMostUpdated(session);
  // Taken before the record manager is emptied, since that is the number the caller gets back.
  const int64_t count = RecordManager->GetRecordCount();
  // The pages of the indexes, the BLOBs and the records go back to the
  // free space; temporary indexes are rebuilt empty when next used, as the
  // record manager's change counter moves on.
  IndexManager->EmptyAllIndexes(session);
  if (BlobManager) BlobManager->Empty(session);
  RecordManager->Empty(session);
  SaveCountersOfChange(Cursor, session);
  if (!InBatchOf(Cursor)) ApplyRowChange(session, InTransactionOf(&Cursor));
  Cursor.BeforeFirst = true;
  Cursor.AfterLast = false;
  return count;
}

// --- reads ------------------------------------------------------------------------------------------

template <class F>
auto TVldDiskTableData::SharedRead(TVldCursor& Cursor, int32_t Code, F&& Body) {
  // Frame for the reads below. On a shared file it takes the S lock, loads the counters, runs Body
  // and releases the lock on both ways out. Body has to return a value.
  TVldTableGuard lock(*this);
  if (!MultiUser()) return Body();
  const int32_t session = CursorSessionID(&Cursor);
  if (!LockTable(session, ltS, ReadLockTries, ReadLockDelay, false)) {
    // Code 0 asks for grrError in place of an exception when the lock is not granted, and works
    // only where Body returns a record result. Callers with another result pass the code to be
    // raised.
    if constexpr (std::is_same_v<decltype(Body()), TVldGetRecordResult>) {
      if (Code == 0) return grrError;
    }
    throw EVldException(Code, "Table is locked");
  }
  TVldDiskTablePagesCacheManager* cache = Disk.GetTablePagesCacheManager();
  bool working = false;
  try {
    // Loaded under the lock, so that no writer can change the counters between here and the end of
    // Body.
    LoadMostUpdated(session);
    if (cache) {
      cache->BeginWorkWithTable(session, ObjectID);
      // Set only after the cache manager has begun, so that the error path ends only work that was
      // begun.
      working = true;
    }
    auto result = Body();
    if (working) cache->EndWorkWithTable(session, ObjectID);
    UnlockTable(session, ltS, false);
    return result;
  } catch (...) {
    if (working) cache->EndWorkWithTable(session, ObjectID);
    UnlockTable(session, ltS, false);
    throw;
  }
}

TVldGetRecordResult TVldDiskTableData::GetRecordBuffer(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  return SharedRead(Cursor, 0, [&] {
    if (MultiUser()) {
      bool rebuilt = false;
      IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
      if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(CursorSessionID(&Cursor));
    }
    TVldTableGuard lock(*this);
    // A record already read ahead saves the step. Otherwise the base class steps, and a step that
    // worked fills the buffer for those that follow.
    if (TakeReadAhead(Cursor, Mode)) return grrOK;
    const TVldGetRecordResult result = TVldTableData::GetRecordBuffer(Cursor, Mode);
    if (result == grrOK) FillReadAhead(Cursor, Mode);
    return result;
  });
}

namespace {

// The most records of a page read ahead of a cursor.
constexpr size_t kMostReadAhead = 256;

// The cursor's bitmap when its forward steps go through it in store order.
vldbaseengine::TVldRecordBitmap* StoreOrderBitmap(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  if (Mode != grmNext || !Cursor.IsViewRestricted() || Cursor.IsDistinctApplied() || !Cursor.CurrentRecordBuffer)
    return nullptr;
  valdrin::TVldRecordBitmap* held = Cursor.RecordBitmap.get();
  // The exact type is asked for, not a derived one, which could order or choose records in another
  // way; this also makes the cast below valid.
  if (!held || typeid(*held) != typeid(vldbaseengine::TVldRecordBitmap)) return nullptr;
  auto* bitmap = static_cast<vldbaseengine::TVldRecordBitmap*>(held);
  if (!bitmap->Active || bitmap->InIndexOrder || bitmap->GetTooLarge() || bitmap->GetOutdated()) return nullptr;
  return bitmap;
}

}  // namespace

bool TVldDiskTableData::TakeReadAhead(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  if (Cursor.BeforeFirst || Cursor.AfterLast || !RecordManager) return false;
  vldbaseengine::TVldRecordBitmap* bitmap = StoreOrderBitmap(Cursor, Mode);
  if (!bitmap || &bitmap->GetTableData() != this) return false;
  vldbaseengine::TVldViewReadAhead& ahead = bitmap->ReadAhead;
  // What was read ahead counts only if the cursor still stands on the last record handed out and
  // counter, session and record size are the same. With IDs A, B, C the cursor on A gets B, then
  // on B gets C; then Next is 3, the end, and the ordinary step takes over. A cursor moved
  // elsewhere or a changed table ends it sooner.
  if (ahead.Next == 0 || ahead.Next >= ahead.IDs.size() || !(ahead.IDs[ahead.Next - 1] == Cursor.CurrentRecordID) ||
      ahead.ChangeCounter != RecordManager->GetChangeCounter() || ahead.Session != CursorSessionID(&Cursor) ||
      ahead.RecordSize != RecordManager->GetRecordSize())
    return false;
  const size_t size = static_cast<size_t>(ahead.RecordSize);
  std::memcpy(Cursor.CurrentRecordBuffer, ahead.Records.data() + ahead.Next * size, size);
  Cursor.CurrentRecordID = ahead.IDs[ahead.Next];
  Cursor.BeforeFirst = false;
  Cursor.AfterLast = false;
  ++ahead.Next;
  return true;
}

void TVldDiskTableData::FillReadAhead(TVldCursor& Cursor, TVldGetRecordMode Mode) {
  vldbaseengine::TVldRecordBitmap* bitmap = StoreOrderBitmap(Cursor, Mode);
  if (!bitmap || &bitmap->GetTableData() != this || !RecordManager) return;
  vldbaseengine::TVldViewReadAhead& ahead = bitmap->ReadAhead;
  ahead.Drop();
  const int32_t recordSize = RecordManager->GetRecordSize();
  if (recordSize <= 0) return;
  const TVldPageItemID landed = Cursor.CurrentRecordID;
  // The record just reached takes place 0 as the one to compare the cursor with at the next step.
  // Its data is not read again, so the first part of Records stays unused.
  ahead.IDs.push_back(landed);
  TVldPageItemID found;
  // Stops at the end of the page, so that one visit to it reads all of them, and at the limit on
  // records held.
  while (ahead.IDs.size() < kMostReadAhead && bitmap->FindRecord(false, true, ahead.IDs.back(), found) &&
         found.PageNo == landed.PageNo)
    ahead.IDs.push_back(found);
  const size_t count = ahead.IDs.size();
  if (count < 2) {
    ahead.Drop();
    return;
  }
  const size_t size = static_cast<size_t>(recordSize);
  ahead.Records.resize(count * size);
  ahead.Targets.resize(count);
  for (size_t i = 0; i < count; ++i) ahead.Targets[i] = ahead.Records.data() + i * size;
  const size_t read =
      GetDiskRecordManager()->ReadRecords(CursorSessionID(&Cursor), ahead.IDs.data() + 1, count - 1, ahead.Targets.data() + 1);
  // If a record could not be read, the list ends before it and the cursor's own step meets it.
  // With none read the list has one entry, Next is already at its end, and TakeReadAhead answers
  // false.
  ahead.IDs.resize(read + 1);
  ahead.Next = 1;
  ahead.ChangeCounter = RecordManager->GetChangeCounter();
  ahead.Session = CursorSessionID(&Cursor);
  ahead.RecordSize = recordSize;
}

bool TVldDiskTableData::ListViewRecords(TVldCursor& Cursor, std::vector<TVldPageItemID>& RecordIDs, size_t Max,
                                        const TVldPageItemID* After) {
  RecordIDs.clear();
  const TVldGetRecordResult listed = SharedRead(Cursor, 0, [&] {
    if (MultiUser()) {
      bool rebuilt = false;
      IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
      if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(CursorSessionID(&Cursor));
    }
    // The bool is turned into a record result so that a refused lock comes back from SharedRead as
    // grrError, not as an exception. The caller then gets false and an empty list in both cases.
    return TVldTableData::ListViewRecords(Cursor, RecordIDs, Max, After) ? grrOK : grrEOF;
  });
  if (listed == grrOK) return true;
  RecordIDs.clear();
  return false;
}

bool TVldDiskTableData::Locate(TVldCursor& Cursor, TVldExpression* Expression) {
  return SharedRead(Cursor, err::TableLockedLocate, [&] { return TVldTableData::Locate(Cursor, Expression); });
}

bool TVldDiskTableData::FindKey(TVldCursor& Cursor, TVldSearchCondition SearchCondition) {
  return SharedRead(Cursor, err::TableLockedFindKey, [&] { return TVldTableData::FindKey(Cursor, SearchCondition); });
}

TVldGetRecordResult TVldDiskTableData::ReadRecordByUniqueKey(TVldCursor& Cursor, int32_t IndexID, const void* Key,
                                                             void* Buffer, bool KeyDecidesSQLFilter) {
  return SharedRead(Cursor, 0, [&] {
    return TVldTableData::ReadRecordByUniqueKey(Cursor, IndexID, Key, Buffer, KeyDecidesSQLFilter);
  });
}

TVldGetRecordResult TVldDiskTableData::ReadEveryRecord(TVldCursor& Cursor, void* Buffer,
                                                       const std::function<bool(const TVldPageItemID&)>& Visit) {
  return SharedRead(Cursor, 0, [&] { return TVldTableData::ReadEveryRecord(Cursor, Buffer, Visit); });
}

TVldGetRecordResult TVldDiskTableData::ReadFilteredRecords(TVldCursor& Cursor,
                                                           const std::function<void(const void*, int32_t)>& Visit) {
  return SharedRead(Cursor, 0, [&] { return TVldTableData::ReadFilteredRecords(Cursor, Visit); });
}

size_t TVldDiskTableData::ReadViewAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) {
  // An index walk reads the entries that follow in the index, as its own
  // step would, after the same bringing up to date of a shared table's
  // temporary indexes. A walk of every record in the store's order reads
  // the records that follow the cursor's page by page.
  const bool everyRecord = !Cursor.IsViewRestricted();
  const bool indexWalk = everyRecord && Cursor.CurrentIndexID != -1;
  size_t read = 0;
  const TVldGetRecordResult locked = SharedRead(Cursor, 0, [&] {
    if (indexWalk && MultiUser()) {
      bool rebuilt = false;
      IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
      if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(CursorSessionID(&Cursor));
    }
    if (!everyRecord || indexWalk) {
      read = TVldTableData::ReadViewAhead(Cursor, IDs, Buffers, Max);
      return grrOK;
    }
    TVldTableGuard lock(*this);
    RequireRecordManager(err::RecordManagerNil);
    // With no room, no current record or an empty table there is nothing to follow; the answer is
    // 0 records read, not an error.
    if (!IDs || !Buffers || Max == 0 || Cursor.BeforeFirst || Cursor.AfterLast || RecordManager->GetRecordCount() <= 0)
      return grrOK;
    // The steps grmNext would take from the cursor's record, each record
    // into the next buffer.
    TVldNavigationInfo info;
    info.GetRecordMode = grmNext;
    info.RecordID = Cursor.CurrentRecordID;
    info.RecordBuffer = Buffers[0];
    try {
      // The visitor runs once for each record, after it was read: it notes the ID and then points
      // info at the next buffer. It stops at Max before taking a buffer, as Buffers[Max] would lie
      // past the end.
      RecordManager->WalkRecords(CursorSessionID(&Cursor), info, [&] {
        IDs[read++] = info.RecordID;
        if (read == Max) return false;
        info.RecordBuffer = Buffers[read];
        return true;
      });
    } catch (...) {
      // What cannot be read ahead is for the cursor's own step to meet (and
      // report) when it gets there.
    }
    return grrOK;
  });
  // A refused lock gives 0 as well, so the caller goes on with its ordinary step.
  return locked == grrOK ? read : 0;
}

// Takes no guard or table lock itself; the record manager counts on its caller being inside the
// table's critical section. The answer may be less than Count: reading stops at the first record
// that is not there.
size_t TVldDiskTableData::ReadRecordsByID(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count,
                                          void* const* Buffers) {
  auto* records = dynamic_cast<TVldDiskRecordManager*>(RecordManager.get());
  if (!records) return TVldTableData::ReadRecordsByID(Session, RecordIDs, Count, Buffers);
  return records->ReadRecords(Session, RecordIDs, Count, Buffers);
}

TVldGetRecordResult TVldDiskTableData::FindKeyAndRead(TVldCursor& Cursor, TVldSearchCondition SearchCondition) {
  // Search and read share one S lock, so the record found cannot be changed in between. As a code
  // is given, a locked table raises here instead of answering grrError; a key that is not found
  // gives grrEOF.
  return SharedRead(Cursor, err::TableLockedFindKey, [&] {
    if (!TVldTableData::FindKey(Cursor, SearchCondition)) return grrEOF;
    if (MultiUser()) {
      bool rebuilt = false;
      IndexManager->SynchronizeTemporaryIndexes(Cursor, rebuilt);
      if (rebuilt && TemporaryPages) TemporaryPages->ApplyChanges(CursorSessionID(&Cursor));
    }
    return ReadFoundRecord(Cursor);
  });
}

void TVldDiskTableData::SetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  SharedRead(Cursor, err::TableLockedSetRecNo, [&] {
    TVldTableData::SetRecNo(Cursor, RecNo);
    // The 0 has no meaning; SharedRead needs some value to return.
    return 0;
  });
}

int64_t TVldDiskTableData::GetRecNo(TVldCursor& Cursor) {
  return SharedRead(Cursor, err::TableLockedGetRecNo, [&] { return TVldTableData::GetRecNo(Cursor); });
}

void TVldDiskTableData::InternalSetRecNo(TVldCursor& Cursor, int64_t RecNo) {
  SharedRead(Cursor, err::TableLockedInternalSetRecNo, [&] {
    GetDiskRecordManager()->SetRecNo(CursorSessionID(&Cursor), Cursor.CurrentRecordID, RecNo);
    return 0;
  });
}

int64_t TVldDiskTableData::InternalGetRecNo(TVldCursor& Cursor) {
  return SharedRead(Cursor, err::TableLockedInternalGetRecNo, [&] {
    // Stays -1 if the record manager does not set a number.
    int64_t recNo = -1;
    GetDiskRecordManager()->GetRecNo(CursorSessionID(&Cursor), Cursor.CurrentRecordID, recNo);
    return recNo;
  });
}

int64_t TVldDiskTableData::InternalGetRecordCount(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  if (!RecordManager) throw EVldException(err::TableLockedRecordCount, "Pointer is nil");
  if (!MultiUser()) return RecordManager->GetRecordCount();
  const int32_t session = CursorSessionID(&Cursor);
  // Takes the lock itself instead of going through SharedRead, because only the counters are
  // needed and no other page is read.
  if (!LockTable(session, ltS, ReadLockTries, ReadLockDelay, false))
    throw EVldException(err::TableLockedRecordCount, "Table is locked");
  try {
    LoadMostUpdated(session);
  } catch (...) {
    UnlockTable(session, ltS, false);
    throw;
  }
  // Read before the lock goes, so the number is the one that was just loaded.
  const int64_t count = RecordManager->GetRecordCount();
  UnlockTable(session, ltS, false);
  return count;
}

int64_t TVldDiskTableData::LastAutoincValue(int32_t FieldNo, TVldBaseSession& Session) {
  TVldTableGuard lock(*this);
  return FieldManager ? FieldManager->GetLastAutoinc(Session, FieldNo) : 0;
}

void TVldDiskTableData::BeginStatement(int32_t Session) {
  TVldTableGuard lock(*this);
  // Rows on the held page are counted in the pages before they are marked.
  if (RecordManager) GetDiskRecordManager()->SettleHeldPage();
  // From here on an empty vector means that no counters were pending when the statement began;
  // UndoStatement decides by that.
  StatementCounters.clear();
  // A savepoint covers pages, but pending counters exist only in memory. They are kept here in the
  // same form as in the file, cut below to the bytes really filled, so that UndoStatement can load
  // them back.
  if (CountersPending && CountersSession == Session && FieldManager && RecordManager) {
    const int32_t capacity = (FieldManager->GetFieldDefs().GetCount() * 8 + 8) * 4;
    StatementCounters.resize(static_cast<size_t>(capacity));
    int32_t offset = 0;
    FieldManager->SaveMostUpdated(StatementCounters.data(), capacity, offset);
    GetDiskRecordManager()->SaveMostUpdated(StatementCounters.data(), capacity, offset);
    StatementCounters.resize(static_cast<size_t>(offset));
  }
  PageManager->BeginSavepoint(Session);
}

void TVldDiskTableData::EndStatement(int32_t Session) {
  TVldTableGuard lock(*this);
  // The statement stands, so its saved counters are dropped along with the savepoint.
  StatementCounters.clear();
  PageManager->EndSavepoint(Session);
}

void TVldDiskTableData::UndoStatement(int32_t Session) {
  TVldTableGuard lock(*this);
  // The held page is let go before the pages are put back, and its uncounted rows are forgotten,
  // since they belong to the statement being undone.
  if (RecordManager) GetDiskRecordManager()->DropHeldPage(Session);
  // Moved out first, so that the member is empty on every way out, also on an early return or an
  // error.
  std::vector<uint8_t> counters = std::move(StatementCounters);
  StatementCounters.clear();
  PageManager->RollBackToSavepoint(Session);
  // The pending values include the undone statement. The mark has to be cleared before the load
  // below, which would otherwise return at once and keep them.
  if (CountersSession == Session) CountersPending = false;
  if (!MostUpdatedFile || !RecordManager) return;
  // Every view of the table cached in memory was of the statement's pages.
  GetDiskRecordManager()->ForgetCachedPages();
  if (!counters.empty()) {
    // The transaction's newest counters were in memory only: they are
    // again.
    int32_t offset = 0;
    const auto size = static_cast<int32_t>(counters.size());
    FieldManager->LoadMostUpdated(counters.data(), size, offset);
    GetDiskRecordManager()->LoadMostUpdated(counters.data(), size, offset);
    CountersPending = true;
    CountersSession = Session;
    MostUpdatedAsStored = false;
  } else {
    // Nothing was pending at the start, so the newest counters are those on the pages just put
    // back.
    LoadMostUpdated(Session);
  }
  // The statement's temporary pages go first; the base class then works on the indexes, and what
  // it changes there is applied at once.
  if (TemporaryPages) TemporaryPages->CancelChanges(Session);
  TVldTableData::Rollback(Session);
  if (TemporaryPages) TemporaryPages->ApplyChanges(Session);
  MostUpdatedAsStored = false;
}

void TVldDiskTableData::Rollback(int32_t SessionID) {
  TVldTableGuard lock(*this);
  if (RecordManager) GetDiskRecordManager()->DropHeldPage(SessionID);
  // Must happen before LoadMostUpdated: with the mark still set for this session it would return
  // early and keep the counters of the undone rows.
  if (CountersSession == SessionID) {
    // What the transaction kept pending goes with it.
    CountersPending = false;
    CountersSession = -1;
  }
  // A table that is not open has nothing in memory to bring back.
  if (!MostUpdatedFile || !RecordManager) return;
  // Loaded after the mark is cleared, so the counters come from the file. If another transaction
  // has values pending, they are written under its own session first.
  LoadMostUpdated(SessionID);
  if (TemporaryPages) TemporaryPages->CancelChanges(SessionID);
  TVldTableData::Rollback(SessionID);
  if (TemporaryPages) TemporaryPages->ApplyChanges(SessionID);
  // The values were read in the middle of the undoing, so the next refresh reads them again.
  MostUpdatedAsStored = false;
}

}  // namespace valdrin
