/*
 * Carries the shared behaviour of tables and keeps track of which ones a session has open. Open
 * and Close wrap the table's own InternalOpen and InternalClose, and on top of the loaded column
 * definitions sit lookups by column name, record id and link text. TBmxRelationSlots owns a
 * session's relations by slot number, while TRelationList maps a handle, made of session and slot,
 * to a borrowed pointer. The two must change together, so storing or removing a relation updates
 * the slot array, the OpenSlots set, HighestSlot and the handle table under one lock. Most
 * failures come back as negated error numbers, and 0 often stands for "not found".
 */
#include "brenmox/tables/bmxrelation.h"

#include <algorithm>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

bool SameTextAnsi(std::string_view a, std::string_view b) { return StrCmpIAnsi(a, b) == 0; }

}  // namespace

// --- Construction, opening, closing -------------------------------------------------------

TBmxRelation::TBmxRelation(TBmxServices* services) : Services(services) {}

TBmxRelation::~TBmxRelation() = default;

void TBmxRelation::ClearColumns() { ColumnDefs.Clear(); }

std::string TBmxRelation::GetIndexFilePath(TBmxIndexKind) { return {}; }

TMrvFileSystem* TBmxRelation::GetIndexFileSystem(TBmxIndexKind) { return Services->GetLockFileSystem(); }

std::string TBmxRelation::GetPhysicalColumnName(int32_t column) { return GetFieldName(column); }

// Derives the table name from the file name and opens nothing, so columns and buffers stay as they
// were.
int16_t TBmxRelation::OpenForTranslate() {
  TableName = CalcStdTableName(GetFullName());
  return 0;
}

int16_t TBmxRelation::ReplaceRecord(TConstRecordBuffer, TRecordBuffer, TBmxBlobDataList*, int32_t) { return 0; }

// A negative result from InternalOpen is failure; zero or a positive value is success and is
// passed on unchanged.
int16_t TBmxRelation::Open(bool flag) {
  const int16_t result = InternalOpen(flag);
  if (result < 0) {
    // Drops column definitions and buffers that a half-finished open may have loaded. The error
    // returned is the one from InternalOpen, not one from this Close.
    Close();
    return result;
  }
  // The name is set before listeners are told, so a listener that asks for it gets the current
  // one.
  TableName = CalcStdTableName(GetFullName());
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    // Linked names are brought to the same form as TableName, without directory or .dat, and cut
    // to 255 bytes.
    if (auto* link = dynamic_cast<TBmxAdlColumnDef*>(GetColumnDef(c)))
      link->LinkedTableName = CalcStdTableName(link->LinkedTableName).substr(0, 255);
  }
  // Accessors made while the relation was closed learn its record size.
  NotifyRelationChanged();
  return result;
}

int16_t TBmxRelation::Close() {
  const int16_t result = InternalClose();
  // A close that failed with the relation still open leaves it as it was;
  // one that closed it and then failed (a commit made on closing its files)
  // reports the failure with the relation closed.
  if (result != 0 && GetActive()) return result;
  // Pointers obtained from GetColumnDef must not be used after this point.
  ClearColumns();
  RecordBuffer.clear();
  // clear alone would keep the capacity; this asks for the record memory to be given back while
  // the table is closed.
  RecordBuffer.shrink_to_fit();
  return result;
}

// Needs the column definitions in place, since it derives table-wide facts from them: the union of
// the calculation purposes and the position of the record id column.
void TBmxRelation::ColumnDefsLoaded() {
  CalculationPurposes = 0;
  for (int32_t c = 1; c <= GetColumnCount(); ++c) CalculationPurposes |= GetColumnDef(c)->GetCalculationPurposes();
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    // The loop does not stop at a match, so with several record id columns the last one becomes
    // RecordIdColumn.
    if (GetDataType(c) != bctRecordId) continue;
    RecordIdColumn = int16_t(c);
    TLongIndexVector vector{};
    GetIDIndexVector(vector);
    // The index specification is filled in just when the table reports a usable id index;
    // otherwise the definition keeps what it was loaded with.
    if (IV_Okay(vector)) {
      if (auto* def = dynamic_cast<TBmxRecordIdColumnDef*>(GetColumnDef(c)))
        def->SetIndexSpec(CalcIndexDefinition(vector, true, false, 1).substr(0, 255));
    }
  }
}

// --- Listeners ---------------------------------------------------------------------------------

void TBmxRelation::AddAccessor(IRelationListener* listener) { Listeners.push_back(listener); }

// Removes one registration. A listener added twice stays registered once, and an unknown listener
// is ignored.
void TBmxRelation::RemoveAccessor(IRelationListener* listener) {
  const auto it = std::find(Listeners.begin(), Listeners.end(), listener);
  if (it != Listeners.end()) Listeners.erase(it);
}

// Holds nest: two calls with false need two with true before events flow again. Events raised
// during the hold are not queued; the last release sends a single RelationChanged in their place,
// so listeners must reread the table then.
void TBmxRelation::EnableNotifications(bool enable) {
  if (!enable) {
    ++NotifyHoldCount;
    return;
  }
  // A surplus release is ignored, which keeps the count from going negative and cancelling a later
  // hold.
  if (NotifyHoldCount <= 0) return;
  --NotifyHoldCount;
  if (NotifyHoldCount == 0) NotifyRelationChanged();
}

void TBmxRelation::NotifyRowDeleted(int32_t recordNo, int32_t movedRecordNo) {
  if (NotifyHoldCount > 0) return;
  // The loop walks the live vector, so a listener must not add or remove accessors from inside its
  // callback. The same holds for the other notify methods.
  for (IRelationListener* l : Listeners) l->RowDeleted(recordNo, movedRecordNo);
}

void TBmxRelation::NotifyRowModified(int32_t recordNo) {
  if (NotifyHoldCount > 0) return;
  for (IRelationListener* l : Listeners) l->RowModified(recordNo);
}

void TBmxRelation::NotifyRelationChanged() {
  if (NotifyHoldCount > 0) return;
  for (IRelationListener* l : Listeners) l->RelationChanged();
}

void TBmxRelation::NotifyRelationEmptied() {
  if (NotifyHoldCount > 0) return;
  for (IRelationListener* l : Listeners) l->RelationEmptied();
}

// --- Session bookkeeping ------------------------------------------------------------------------

int16_t TBmxRelation::GetRltnHdl() const { return TRelationList::CalcRltnHdl(Services->GetSessionNumber(), RltnIdx); }

void TBmxRelation::Error(int16_t number, std::string_view detail) { Services->SetLastError(number, detail); }

// Pass the same flag to ReleaseLock, which uses it to choose between ending a write and ending a
// read.
int16_t TBmxRelation::AcquireLock(bool forWrite) { return forWrite ? WaitWrite() : WaitRead(); }

void TBmxRelation::ReleaseLock(bool forWrite) {
  if (forWrite)
    EndWrite();
  else
    EndRead();
}

TBmxRelation* TBmxRelation::SessionRelation(int32_t slot) const {
  // Slot numbers start at 1; zero or less means no relation and gives null without asking the
  // list.
  if (slot <= 0) return nullptr;
  return TRelationList::GetSessionRelation(Services->GetSessionNumber(), slot);
}

// --- Columns ----------------------------------------------------------------------------------------

std::string TBmxRelation::GetLinkedTableName(int32_t column) const {
  if (auto* link = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column))) return link->LinkedTableName;
  return {};
}

// Returns the 1-based number of the first matching column, or 0. Names count up to 255 bytes, and
// ExactColumnNames decides whether case matters.
int32_t TBmxRelation::FindFieldNo(std::string_view name) const {
  const std::string_view wanted = name.substr(0, 255);
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    const std::string_view have = std::string_view(GetFieldName(c)).substr(0, 255);
    if (Services->ExactColumnNames ? have == wanted : SameTextAnsi(have, wanted)) return c;
  }
  return 0;
}

// Resolves text to a column in a fixed order: a number, then a full name, then, if
// ColumnNameFallback is set, the first column whose name starts with the text. That prefix step is
// case-sensitive.
int32_t TBmxRelation::RecNr(std::string_view text) const {
  if (text.empty()) return 0;
  int32_t pos = 1;
  uint16_t number = 0;
  LiesWord(text, pos, number);
  // The position is 1-based, so the text counts as a number just when it was consumed to the end:
  // for "12" the position must have reached 3. The number is returned without a check against the
  // column count.
  if (pos > int32_t(text.size())) return number;
  if (const int32_t c = FindFieldNo(text)) return c;
  if (Services->ColumnNameFallback) {
    for (int32_t c = 1; c <= GetColumnCount(); ++c)
      if (std::string_view(GetFieldName(c)).starts_with(text)) return c;
  }
  return 0;
}

// The definition is dereferenced directly, so the column must exist.
void TBmxRelation::GetFieldSpec(int32_t column, TBmxFieldSpec& spec) {
  ConvertColumnDefToFieldSpec(column, *GetColumnDef(column), spec, GetFileVersion());
}

std::string TBmxRelation::GetEnumString(int32_t column, int32_t ordinal) const {
  const auto* def = dynamic_cast<const TBmxEnumColumnDef*>(GetColumnDef(column));
  // Ordinals are 1-based: 1 gives Values[0]. Zero, negative or too large ordinals, and columns
  // that are not enums, give an empty string.
  if (!def || ordinal <= 0 || std::size_t(ordinal) > def->Values.size()) return {};
  return def->Values[std::size_t(ordinal) - 1];
}

int16_t TBmxRelation::GetEnumValue(int32_t column, std::string_view text) const {
  const auto* def = dynamic_cast<const TBmxEnumColumnDef*>(GetColumnDef(column));
  return def ? def->GetEnumValue(text) : int16_t(0);
}

// --- Record ids and links ------------------------------------------------------------------------

int16_t TBmxRelation::GetRecordId(TConstRecordBuffer record, int32_t& id) const {
  // Without an id column the id is set to INT32_MIN, so the caller's variable does not keep an old
  // value that looks like an answer.
  if (RecordIdColumn <= 0) {
    id = INT32_MIN;
    return -1;
  }
  id = TMrvMemory::ReadInt32(record, uint32_t(GetFieldPos(RecordIdColumn)));
  return 4;
}

int16_t TBmxRelation::SetRecordId(TRecordBuffer record, int32_t id) {
  if (RecordIdColumn <= 0) return -1;
  // The last argument is true for ids below 1, which FindRecordId likewise treats as no id.
  WriteInt32(record, uint32_t(GetFieldPos(RecordIdColumn)), uint32_t(GetFieldSize(RecordIdColumn)),
             GetNullable(RecordIdColumn), GetFileVersion(), id, id < 1);
  return 0;
}

// Returns either the id or a negative error code, so callers must test the sign. The read lock is
// held until the id has been taken out of the shared record buffer.
int32_t TBmxRelation::ReadRecordId(int32_t recordNo) {
  if (RecordIdColumn <= 0) return -err::NotADLTable;
  const int16_t locked = WaitRead();
  if (locked < 0) return locked;
  int32_t id = 0;
  // A record that cannot be read has no id: the scratch buffer would still
  // hold the last record read, whose id is no answer for this number.
  int16_t r = ReadRecord(recordNo, Scratch());
  // Scratch() exposes RecordBuffer, which is why the id is read from there.
  if (r >= 0) r = GetRecordId(RecordBuffer, id);
  EndRead();
  return r < 0 ? r : id;
}

// Maps an id to its record number through the id index; 0 covers a missing index, an index that
// will not open and an unknown id alike.
int32_t TBmxRelation::FindRecordId(int32_t recordId) {
  if (recordId < 1 || RecordIdIndexNo == NoIndexNo) return 0;
  TBmxIndexFile* index = OpenedIndex(RecordIdIndexNo);
  if (!index) return 0;
  uint8_t* key = index->GetWorkInfo(1);
  ClearIndexInfoKey(key, index->GetStoredKeySize());
  // The key starts with the record number and has the id at offset 4. Record number 0 is a
  // placeholder, since it is the value being looked for.
  SetKeyRecordNo(key, 0);
  SetKeyRecordNo(key + 4, recordId);
  if (index->Suche_Index(key) != 0) return 0;
  // The search overwrites the key with the entry it stopped at, which may belong to another id.
  // Looking for 7, an entry of record 31 with id 7 gives 31, while one with id 9 gives 0.
  return GetKeyRecordNo(key + 4) == recordId ? GetKeyRecordNo(key) : 0;
}

// Looks up a record by its link text and returns its id. The found argument tells how good the hit
// is: 2 for an equal key, 1 for another entry where the search stopped, 0 for none.
int32_t TBmxRelation::FindIdInfo(std::u16string_view idText, int16_t& found) {
  found = 0;
  if (LinkIndexNo == NoIndexNo || !GetIndexFile(LinkIndexNo)) {
    Error(err::NotADLTable, TableName);
    return -err::NotADLTable;
  }
  TBmxIndexFile* index = OpenedIndex(LinkIndexNo);
  // Prefers the error already recorded while opening the index, and falls back to DamagedIndex
  // when there is none.
  if (!index) return Services->GetLastErrorNumber() < 0 ? Services->GetLastErrorNumber() : int16_t(-err::DamagedIndex);
  uint8_t* wanted = index->GetWorkInfo(0);
  if (StringToIndex(LinkIndexNo, idText, wanted, u',', 0) < 0) {
    Error(err::RecNotFound, TableName);
    return -err::RecNotFound;
  }
  uint8_t* probe = index->GetWorkInfo(1);
  // The search overwrites its key, so it works on a copy in the second work buffer; the wanted key
  // must survive for the comparison.
  CopyLongIndexInfo(probe, wanted, index->GetStoredKeySize());
  if (index->Suche_Index(probe) == 0) found = IsSameIndexInfo(wanted, probe, index->GetIV()) ? 2 : 1;
  if (found == 0) return 0;
  ReadRecord(GetKeyRecordNo(probe), Scratch());
  int32_t id = 0;
  GetRecordId(RecordBuffer, id);
  return id;
}

int16_t TBmxRelation::GetLinkInfo(int32_t column, int32_t recordId, std::u16string& text) {
  text.clear();
  const auto* link = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
  if (!link || (GetDataType(column) != bctLink && GetDataType(column) != bctRelation)) {
    Error(err::WrongFieldType, GetFieldName(column));
    return -err::WrongFieldType;
  }
  // A link column points to the linked table itself, a relation column to its relation table, and
  // each has its own slot field.
  const uint16_t slot = GetDataType(column) == bctLink ? link->LinkedRltnIdx : link->RelTableRltnIdx;
  // This must come before the pointer is used, because SessionRelation can return null for a slot
  // with no relation.
  if (TRelationList::IsValidRelation(Services->GetSessionNumber(), slot)) {
    TBmxRelation* other = SessionRelation(slot);
    if (!other->GetHasRecordId()) Error(err::NotADLTable, other->GetTableName());
    other->DoGetLinkString(recordId, text);
    return 0;
  }
  Error(err::TableNotOpen, link->LinkedTableName);
  return -err::TableNotOpen;
}

// Strips the directory and a .dat extension in whatever case: "data/Orders.DAT" becomes "Orders".
// Other extensions stay, so "Orders.rel" keeps its name.
std::string TBmxRelation::CalcStdTableName(std::string_view fileName) {
  std::string name = platform::ExtractFileName(fileName);
  if (SameTextAnsi(platform::ExtractFileExt(name), ".dat")) name = platform::ChangeFileExt(name, "");
  return name;
}

// File version 1 uses just the first 8 characters: "Customers" gives "Customer.rel" there and
// "Customers.rel" otherwise.
std::string TBmxRelation::CalcRelTableName(std::string_view tableName) {
  const std::string_view base = GetFileVersion() == 1 ? tableName.substr(0, 8) : tableName;
  return std::string(base) + ".rel";
}

// --- Relation handles ---------------------------------------------------------------------------------

namespace {
// A function-local static is built on first use, so the table is ready, with null entries, even
// for code that runs during static initialisation. The pointers are borrowed; TBmxRelationSlots
// owns the relations.
std::array<TBmxRelation*, TRelationList::TableSize>& HandleTable() {
  static std::array<TBmxRelation*, TRelationList::TableSize> table{};
  return table;
}
bool InTable(int32_t handle) { return handle >= 1 && handle < TRelationList::TableSize; }
}  // namespace

// Each session has a block of 256 handles: slot 3 is handle 3 in session 1 and 259 in session 2.
// Zero and negative slots pass through, so "none" and error codes survive. The result fits 16 bits
// up to session 128.
int16_t TRelationList::CalcRltnHdl(int32_t session, int32_t slot) {
  if (slot <= 0) return int16_t(slot);
  return int16_t((session - 1) * 256 + slot);
}

// The table is indexed without a check by the engine it stands in for;
// here a handle outside it finds nothing, so that a bad handle from a caller
// cannot reach beyond it.
TBmxRelation* TRelationList::GetRelation(int32_t handle) {
  return InTable(handle) ? HandleTable()[std::size_t(handle)] : nullptr;
}

void TRelationList::SetRelation(int32_t handle, TBmxRelation* relation) {
  if (InTable(handle)) HandleTable()[std::size_t(handle)] = relation;
}

void TRelationList::RemoveRelation(int32_t handle) { SetRelation(handle, nullptr); }

// Stricter than a non-null lookup: the relation must also be active, so a registered but closed
// table does not count.
bool TRelationList::IsValidRltnHdl(int32_t handle) {
  if (handle < 1 || handle > MaxValidHandle) return false;
  TBmxRelation* r = GetRelation(handle);
  return r != nullptr && r->GetActive();
}

// These sets hold slot numbers, so the handle is reduced to its slot first. Handles of different
// sessions should not be mixed in one set.
void IncludeRltnHdl(TBmxRltnIdxSet& set, int32_t handle) { IncludeRltnIdx(set, TRelationList::GetRltnIdx(handle)); }
void ExcludeRltnHdl(TBmxRltnIdxSet& set, int32_t handle) { ExcludeRltnIdx(set, TRelationList::GetRltnIdx(handle)); }
bool InSetRltnHdl(const TBmxRltnIdxSet& set, int32_t handle) {
  return InSetRltnIdx(set, TRelationList::GetRltnIdx(handle));
}
TBmxRltnIdxSet MakeRltnIdxSetFromHdl(int32_t handle) { return MakeRltnIdxSetFromIdx(TRelationList::GetRltnIdx(handle)); }

// --- Session slots ------------------------------------------------------------------------------------------

struct TBmxRelationSlots::TLockGuard {
  // Ties the lock to a scope, so early returns, as in AddRelation, release it too.
  explicit TLockGuard(TBmxRelationSlots& s) : Slots(s) { Slots.Lock(); }
  ~TLockGuard() { Slots.Unlock(); }
  TBmxRelationSlots& Slots;
};

TBmxRelationSlots::TBmxRelationSlots(TBmxServices* services) : Services(services) {}

// Handles are computed from the session number, so Services must still be alive here and report
// the number used when the relations were stored.
TBmxRelationSlots::~TBmxRelationSlots() {
  // The handle table never owns: its entries go before the relations do.
  for (int32_t slot = 1; slot <= SlotCount; ++slot)
    if (Slots[std::size_t(slot) - 1]) TRelationList::RemoveRelation(CalcRltnHdl(slot));
}

int16_t TBmxRelationSlots::CalcRltnHdl(int32_t slot) const {
  return TRelationList::CalcRltnHdl(Services->GetSessionNumber(), slot);
}

TBmxRelation* TBmxRelationSlots::GetRelation(int32_t slot) const {
  if (slot < 1 || slot > SlotCount) return nullptr;
  return Slots[std::size_t(slot) - 1].get();
}

bool TBmxRelationSlots::IsActiveRltnIdx(int32_t slot) const {
  TBmxRelation* r = GetRelation(slot);
  return r != nullptr && r->GetActive();
}

// Returns the lowest free slot from 1 to 254, or 0 when they are taken.
int16_t TBmxRelationSlots::FindFreeRltnIdx() const {
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (!Slots[std::size_t(slot) - 1]) return slot;
  return 0;
}

int16_t TBmxRelationSlots::GetMaxRltnIdx() const {
  // No slot above HighestSlot holds a relation: every statement asks, and
  // a walk down from the last slot cost it some 250 empty slots each time.
  for (int16_t slot = std::min<int16_t>(HighestSlot, 254); slot >= 1; --slot)
    if (Slots[std::size_t(slot) - 1]) return slot;
  return 0;
}

// Goes through the handle table and counts active relations, so it can be lower than the number of
// occupied slots in GetCurrentRltnSet.
int16_t TBmxRelationSlots::GetRelationCount() const {
  int16_t count = 0;
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (TRelationList::IsValidRltnHdl(CalcRltnHdl(slot))) ++count;
  return count;
}

void TBmxRelationSlots::GetCurrentRltnSet(TBmxRltnIdxSet& set) const {
  set.reset();
  for (int16_t slot = 1, last = std::min<int16_t>(HighestSlot, 254); slot <= last; ++slot)
    if (Slots[std::size_t(slot) - 1]) set.set(std::size_t(slot));
}

// True when the slots in the set are occupied; whether their relations are active is not tested.
bool TBmxRelationSlots::TestFiles(const TBmxRltnIdxSet& set) const { return SubSetRltnIdx(set, OpenSlots); }

// Callers hold the lock and pass a valid slot and a non-null relation, which is dereferenced at
// once. A relation already in the slot is destroyed by the assignment.
void TBmxRelationSlots::Store(int16_t slot, std::unique_ptr<TBmxRelation> relation) {
  // Taken before the move, which leaves the unique_ptr empty; the handle table needs the raw
  // pointer afterwards.
  TBmxRelation* r = relation.get();
  r->SetRltnIdx(uint16_t(slot));
  MoveNamesEpoch();
  Slots[std::size_t(slot) - 1] = std::move(relation);
  IncludeRltnIdx(OpenSlots, slot);
  HighestSlot = std::max(HighestSlot, slot);
  TRelationList::SetRelation(CalcRltnHdl(slot), r);
}

// Takes ownership and returns the slot, or a negative error, in which case the relation is
// destroyed with the argument. When full, it calls CloseUnneededTables with true, then with false,
// and looks for a free slot after each.
int16_t TBmxRelationSlots::AddRelation(std::unique_ptr<TBmxRelation> relation) {
  TLockGuard guard(*this);
  int16_t slot = FindFreeRltnIdx();
  if (slot == 0) {
    CloseUnneededTables(true);
    slot = FindFreeRltnIdx();
  }
  if (slot == 0) {
    CloseUnneededTables(false);
    slot = FindFreeRltnIdx();
  }
  if (slot == 0) {
    Services->SetLastError(err::TooManyOpenTables, "");
    return -err::TooManyOpenTables;
  }
  Store(slot, std::move(relation));
  RelationAdded(slot);
  return slot;
}

// Puts the relation in a given slot, replacing its occupant, and does not call RelationAdded. An
// out-of-range slot is ignored and the relation passed in is destroyed.
void TBmxRelationSlots::SetRelation(int32_t slot, std::unique_ptr<TBmxRelation> relation) {
  if (slot < 1 || slot > 254) return;
  TLockGuard guard(*this);
  Store(int16_t(slot), std::move(relation));
}

void TBmxRelationSlots::FreeRelation(int32_t slot) {
  if (slot < 1 || slot > SlotCount) return;
  TLockGuard guard(*this);
  // The handle goes first, so a lookup by handle no longer finds the relation while it is torn
  // down. RelationFreed still runs with the relation in its slot; reset destroys it after that.
  TRelationList::RemoveRelation(CalcRltnHdl(slot));
  RelationFreed(int16_t(slot));
  ExcludeRltnIdx(OpenSlots, slot);
  MoveNamesEpoch();
  Slots[std::size_t(slot) - 1].reset();
  LowerHighestSlot();
}

// Keeps HighestSlot at the topmost occupied slot, or 0. With 1, 2 and 5 in use, freeing 5 lowers
// it to 2, but freeing 2 first leaves it at 5.
void TBmxRelationSlots::LowerHighestSlot() {
  while (HighestSlot > 0 && !Slots[std::size_t(HighestSlot) - 1]) --HighestSlot;
}

// Hands ownership to the caller instead of destroying the relation, and does not call
// RelationFreed. An empty slot gives null.
std::unique_ptr<TBmxRelation> TBmxRelationSlots::RemoveRelation(int32_t slot) {
  if (slot < 1 || slot > SlotCount) return nullptr;
  TLockGuard guard(*this);
  TRelationList::RemoveRelation(CalcRltnHdl(slot));
  ExcludeRltnIdx(OpenSlots, slot);
  MoveNamesEpoch();
  std::unique_ptr<TBmxRelation> relation = std::move(Slots[std::size_t(slot) - 1]);
  LowerHighestSlot();
  return relation;
}

bool TBmxRelationSlots::GetTableDirectory(TBmxRelation& relation, std::string& directory) {
  directory = platform::ExtractFileDir(relation.GetFullName());
  return true;
}

// Finds a slot by table name, ignoring case, or returns 0. A first match lying in another
// directory ends the search with 0; later slots are not tried.
int16_t TBmxRelationSlots::FindRltnIdx(std::string_view name) {
  const std::string wanted = TBmxRelation::CalcStdTableName(name);
  const std::string directory = platform::ExtractFileDir(name);
  // The first relation of the name decides; in its directory, when the
  // name has one.
  auto decide = [&](int16_t slot) -> int16_t {
    if (directory.empty()) return slot;
    std::string own;
    if (GetTableDirectory(*Slots[std::size_t(slot) - 1], own) &&
        SameTextAnsi(platform::ExcludeTrailingPathDelimiter(own), platform::ExcludeTrailingPathDelimiter(directory)))
      return slot;
    return 0;
  };
  for (int16_t slot = 1; slot <= HighestSlot; ++slot) {
    TBmxRelation* r = Slots[std::size_t(slot) - 1].get();
    if (r && SameTextAnsi(r->GetName(), wanted)) return decide(slot);
  }
  // A name without an extension also finds the relation table of that
  // name, in the same directory, when no relation has the name itself.
  if (!platform::ExtractFileExt(name).empty()) return 0;
  // CalcStdTableName keeps .rel, so a relation table is not matched by the first loop. "Orders"
  // can reach "Orders.rel" here, whereas "Orders.dat" has already returned.
  const std::string relationTable = wanted + ".rel";
  for (int16_t slot = 1; slot <= HighestSlot; ++slot) {
    TBmxRelation* r = Slots[std::size_t(slot) - 1].get();
    if (r && SameTextAnsi(r->GetName(), relationTable)) return decide(slot);
  }
  return 0;
}

TBmxRelation* TBmxRelationSlots::FindRelation(std::string_view name) { return GetRelation(FindRltnIdx(name)); }

// Directories and a .dat extension are dropped first, so "a/Orders.dat" and "b/Orders" are equal.
bool TBmxRelationSlots::IsTableNameEqual(std::string_view a, std::string_view b) {
  return TBmxRelation::CalcStdTableName(a) == TBmxRelation::CalcStdTableName(b);
}

// Accepts "table.column" or a bare column name and searches just the relations in the set. Use
// slot and column only when the result is true, since a failed search may have changed them.
bool TBmxRelationSlots::FindField(std::string_view name, const TBmxRltnIdxSet& set, int32_t& column,
                                  int16_t& slot) {
  column = 0;
  // The split is at the first dot; further dots belong to the column part.
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    slot = FindRltnIdx(name.substr(0, dot));
    if (slot == 0 || !InSetRltnIdx(set, slot)) return false;
    column = GetRelation(slot)->FindField(name.substr(dot + 1));
    return column > 0;
  }
  // For a bare name the lowest slot in the set that has the column wins, even if others have it
  // too.
  for (int16_t s = 1; s <= 254; ++s) {
    if (!InSetRltnIdx(set, s) || !GetRelation(s)) continue;
    column = GetRelation(s)->FindField(name);
    if (column > 0) {
      slot = s;
      return true;
    }
  }
  return false;
}

// The base itself is among the relations tested, so IsVirtualRelationOf decides whether it counts.
int16_t TBmxRelationSlots::CountVirtualRelations(int32_t slot) {
  TBmxRelation* base = GetRelation(slot);
  if (!base) return 0;
  int16_t count = 0;
  for (int16_t s = 1, last = std::min<int16_t>(HighestSlot, 254); s <= last; ++s)
    if (TBmxRelation* r = GetRelation(s); r && IsVirtualRelationOf(*r, *base)) ++count;
  return count;
}

// Adds directly linked tables, one level deep: if 1 links to 4 and 4 to 6, the set {1} becomes {1,
// 4}. Pass two different sets, because the loop reads the input while the result grows.
void TBmxRelationSlots::LinkedRltnSet(const TBmxRltnIdxSet& set, TBmxRltnIdxSet& result) {
  result = set;
  for (int16_t s = 1; s <= 254; ++s) {
    TBmxRelation* r = InSetRltnIdx(set, s) ? GetRelation(s) : nullptr;
    if (!r) continue;
    for (int32_t c = 1; c <= r->GetColumnCount(); ++c) {
      if (r->GetDataType(c) != bctLink) continue;
      // Slot 0 marks a link whose table has no relation assigned, so there is nothing to add.
      if (auto* link = dynamic_cast<TBmxAdlColumnDef*>(r->GetColumnDef(c)); link && link->LinkedRltnIdx != 0)
        IncludeRltnIdx(result, link->LinkedRltnIdx);
    }
  }
}

// Checks that the steps of a chain name an active relation and an existing column. The bound n is
// the last index, not a count: 2 checks three items, and a negative n gives true.
bool TBmxRelationSlots::TestChain(const uint8_t* chain, int32_t n) {
  for (int32_t i = 0; i <= n; ++i) {
    const uint8_t* item = chain + 3 * i;
    // An item is 3 bytes: the slot, then the column with its low byte first. Bytes 5, 2, 1 mean
    // slot 5, column 258.
    const int32_t column = item[1] | item[2] << 8;
    TBmxRelation* r = IsActiveRltnIdx(item[0]) ? GetRelation(item[0]) : nullptr;
    if (!r || column < 1 || column > r->GetColumnCount()) return false;
  }
  return true;
}

}  // namespace brenmox
