/*
 * Carries out the work of a table handle by steering the cursor's own accessor: the accessor holds
 * position, edit state and record buffer, while the relation answers for columns, keys and
 * indexes. Negative engine results are mostly folded into the interface's codes on the way out.
 * Accessor events feed back into shared state: a relation change raises Dirty, which Refresh later
 * turns into a Recalc, and a deletion repairs both mark lists. Confirming an edit has a fixed
 * order: post, update the mark lists, then leave a record that no longer fits the access. Blob
 * transfers likewise run as init, chunks, done.
 */
#include "brenmox/tables/bmxcursor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {


// A function-local static is built on first use, and C++ makes that thread-safe, so the lock is
// ready even for a caller that runs during static initialisation.
std::mutex& BrowserLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: a cursor left in the table at exit must not be freed
// after the sessions its accessor names are gone.
std::array<std::unique_ptr<TBmxCursor>, TBmxCursor::MaxCursors>& Browsers() {
  // Entries start out null, and null is what marks a handle as free.
  static auto* browsers = new std::array<std::unique_ptr<TBmxCursor>, TBmxCursor::MaxCursors>();
  return *browsers;
}

// Columns of these types keep a block reference in the record, not the value itself, so record
// copies and blob writes treat them separately.
bool IsBlockColumn(int16_t type) { return type == bctMemo || type == bctBlob || type == bctWideMemo; }

// The size test comes first because this form of std::equal would read past the end of a shorter
// `b`. The casts matter too: std::tolower is undefined for a negative char.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Mode 0 compares whole texts with case, 16 ignores case, 32 is partial but still case-sensitive,
// and 48 is partial ignoring case. The low four bits play no part here.
TStrCmpOptions StrCmpOptionsFromMode(uint16_t mode) {
  TStrCmpOptions options = (mode & 16) != 0 ? TStrCmpOptions(0) : TStrCmpOptions(scoCaseSensitive);
  if ((mode & 32) != 0) options |= scoPartialCompare;
  return options;
}

// --- Construction and the handle table -----------------------------------------------------------

TBmxCursor::TBmxCursor(TBmxLocalSession* session, uint16_t slot, std::string_view tag)
    : Session(session),
      RltnIdx(slot),
      SessionHandle(session->GetHandle()),
      Accessor(std::make_unique<TBmxAccessor>(session->GetHandle(), slot, tag)),
      Marks(std::make_unique<TBmxBookmarkList>(TBmxAccessor::MarksCapacity)),
      SavedList(std::make_unique<TBmxBookmarkList>(TBmxAccessor::MarksCapacity)) {
  ConnectEvents();
}

// The accessor is copied but both mark lists are new and empty. Members not listed take their
// defaults, so the copy has no order text and its TableHandle is 0 until RegisterCursor assigns
// one.
TBmxCursor::TBmxCursor(const TBmxCursor& source)
    : Session(source.Session),
      RltnIdx(source.RltnIdx),
      SessionHandle(source.SessionHandle),
      Accessor(std::make_unique<TBmxAccessor>(*source.Accessor)),
      WatchedSet(source.WatchedSet),
      Marks(std::make_unique<TBmxBookmarkList>(TBmxAccessor::MarksCapacity)),
      SavedList(std::make_unique<TBmxBookmarkList>(TBmxAccessor::MarksCapacity)) {}

TBmxCursor::~TBmxCursor() = default;

// The handlers capture `this`, so the cursor has to stay at one address while its accessor can
// raise events. Holding it by unique_ptr in the handle table ensures that, as moving the pointer
// does not move the cursor.
void TBmxCursor::ConnectEvents() {
  Accessor->OnRecordDeleted = [this](TBmxAccessor&, int32_t deleted, int32_t moved) { RecordDeleted(deleted, moved); };
  // Just raises the flag. The costly recalculation waits for Refresh, so nothing is rebuilt while
  // the event is still being delivered.
  Accessor->OnRelationChanged = [this] { Dirty = true; };
  // With the relation emptied, marked record numbers no longer name anything, and neither does the
  // accessor's position.
  Accessor->OnRelationEmptied = [this] {
    Accessor->Reset();
    Marks->Clear();
  };
}

// Takes the lowest free entry, so handles are reused: with 1 and 2 taken and 3 just freed, the
// next cursor gets 3.
int16_t TBmxCursor::RegisterCursor(std::unique_ptr<TBmxCursor> cursor) {
  std::lock_guard<std::mutex> guard(BrowserLock());
  auto& browsers = Browsers();
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    if (!browsers[i]) {
      // Entry 0 belongs to handle 1, which leaves 0 free to mean failure. The handle must be
      // stored before the move below leaves `cursor` null.
      cursor->TableHandle = int16_t(i + 1);
      browsers[i] = std::move(cursor);
      return int16_t(i + 1);
    }
  }
  return 0;
}

// The result is a borrowed pointer. The lock covers the lookup alone, so the pointer must not be
// used once FreeCursor has run for that handle.
TBmxCursor* TBmxCursor::GetCursor(int16_t handle) {
  std::lock_guard<std::mutex> guard(BrowserLock());
  // Tested before the subtraction below, where handle 0 would wrap around to a huge index.
  if (handle < 1 || handle > MaxCursors) return nullptr;
  return Browsers()[std::size_t(handle) - 1].get();
}

bool TBmxCursor::FreeCursor(int16_t handle) {
  // Declared outside the locked block so that closing and destruction happen after the lock is
  // released. The mutex is not recursive, so a handle lookup made during Close would otherwise
  // deadlock.
  std::unique_ptr<TBmxCursor> cursor;
  {
    std::lock_guard<std::mutex> guard(BrowserLock());
    if (handle < 1 || handle > MaxCursors) return false;
    // Empties the entry first: from here on the handle is invalid to other callers and may be
    // given out again.
    cursor = std::move(Browsers()[std::size_t(handle) - 1]);
  }
  if (!cursor) return false;
  // Close is virtual and the destructor does not call it, so this call is what cancels a pending
  // edit, including in a derived cursor.
  cursor->Close();
  return true;
}

bool TBmxCursor::ValidTableHdl(int16_t handle) { return GetCursor(handle) != nullptr; }

TBmxServices* TBmxCursor::Services() const { return Session->GetServices(); }

// Null when the session has no accessor for the slot; callers have to test it.
TBmxAccessor* TBmxCursor::DefaultAccessor() const { return Session->GetAccessor(RltnIdx); }

// Prefers the relation of the session's accessor and falls back on that of the cursor's own
// accessor when the slot has none.
TBmxRelation* TBmxCursor::GetRelation() const {
  TBmxAccessor* accessor = DefaultAccessor();
  return accessor ? accessor->GetRelation() : Accessor->GetRelation();
}

// --- Editing protocol ----------------------------------------------------------------------------------

int16_t TBmxCursor::Open() {
  // The browse set shrinks to this slot alone, while the watched set below gains the slot and
  // keeps what it already held.
  BrowseSet.reset();
  BrowseSet.set(RltnIdx);
  WatchedSet.set(RltnIdx);
  FilterActive = false;
  TBmxAccessor* defaults = DefaultAccessor();
  TBmxRelation* relation = GetRelation();
  // A negative record count means the relation is walked through its record-id index, since
  // record-number access is not chosen for it. GetRecordCount and SetAccess make the same
  // distinction.
  if (defaults && defaults->GetRecordCount() < 0) {
    Accessor->SetAccess(IndexZgr, relation->GetRecordIdIndexNo());
  } else {
    // A subset condition is shown through the marks, so the accessor has to walk its bookmarks
    // from the start.
    Accessor->SetAccess(SubsetCondition.empty() ? NummerZgr : MarkZgr, 0);
  }
  // Clamped, not cast: a result of 40000 becomes 32767, whereas plain narrowing would give -25536
  // and look like a failure.
  return int16_t(std::clamp<int32_t>(Recalc(), -32768, 32767));
}

void TBmxCursor::Close() {
  // A record still being appended or edited is dropped, not posted.
  if (Accessor->GetEditState() != esBrowse) Accessor->Cancel();
  Marks->Clear();
  SavedList->Clear();
}

int16_t TBmxCursor::Append() { return Accessor->Append() < 0 ? bmxcur::CannotWrite : int16_t(0); }

int16_t TBmxCursor::AppendDuplicate() { return Accessor->AppendDuplicate() < 0 ? bmxcur::CannotWrite : int16_t(0); }

int16_t TBmxCursor::AppendWithIdInfo(std::u16string_view idText) {
  // The append has to start first, because the key columns are written into the new record's
  // buffer.
  if (Accessor->Append() < 0) return bmxcur::CannotWrite;
  TBmxRelation* relation = GetRelation();
  const uint8_t index = relation->GetRecordIdIndexNo();
  // A missing record-id index and one that cannot be opened give the same failure, and both reach
  // the cancel below.
  int16_t r = index == NoIndexNo || !relation->CheckIndexOpen(index, true) ? int16_t(-err::IndexNotFound) : int16_t(0);
  if (r == 0) {
    // Work area 0 of the index file serves as scratch space for the key; SetRange writes to the
    // same area.
    uint8_t* key = relation->GetIndexFile(index)->GetWorkInfo(0);
    r = relation->StringToIndex(index, idText, key, u',', 0);
    if (r >= 0) {
      TRecordBuffer record = Accessor->GetRecordSpan();
      // Copies the key's values back into the record's columns. The calculated fields follow, so
      // they are worked out from the new key.
      relation->WriteIndexInfo(index, key, record);
      r = CalcCalculatedFields(SessionHandle, RltnIdx, record,
                               CalculationPurposeSet(clpAppending) | CalculationPurposeSet(clpUpdating));
    }
  }
  // A refused key text is the caller's failure, not a record half set up.
  if (r < 0) {
    Accessor->Cancel();
    return r;
  }
  return 0;
}

int16_t TBmxCursor::AfterPost() {
  // The posted values may have moved the record out of the current access. The post itself
  // succeeded, so the answer stays 0 wherever the cursor ends up.
  if (!Accessor->IsValidRecord()) MoveToValidRecord(true);
  return 0;
}

int16_t TBmxCursor::AppendConfirm() {
  // Confirms an append only; a record in esEdit is refused here and belongs to EditConfirm.
  if (Accessor->GetEditState() != esAppend) return bmxcur::NotEditing;
  if (Accessor->Post() < 0) return bmxcur::CannotWrite;
  // Takes no record number, so it has to run while the accessor still stands on the posted record,
  // before AfterPost may move away.
  UpdateRecordInMarkLists(false);
  return AfterPost();
}

int16_t TBmxCursor::EditConfirm() {
  if (Accessor->GetEditState() != esEdit) return bmxcur::NotEditing;
  if (Accessor->Post() < 0) return bmxcur::CannotWrite;
  UpdateRecordInMarkLists(true);
  return AfterPost();
}

int16_t TBmxCursor::AppendCancel() {
  if (Accessor->GetEditState() != esAppend) return bmxcur::NotEditing;
  Accessor->Cancel();
  return 0;
}

int16_t TBmxCursor::Edit() { return Accessor->Edit() < 0 ? bmxcur::NotAccessible : int16_t(0); }

// Unlike AppendCancel this does not test the state, so it also cancels an append and answers 0 in
// any state.
int16_t TBmxCursor::EditCancel() {
  Accessor->Cancel();
  return 0;
}

// The mark lists are not touched here; RecordDeleted repairs them when the accessor raises its
// event.
int16_t TBmxCursor::DeleteRecord() { return Accessor->DeleteRecord() < 0 ? bmxcur::CannotDelete : int16_t(0); }

// --- Navigation ----------------------------------------------------------------------------------------------

int16_t TBmxCursor::First() {
  // Checks the relations for changes and performs a pending recalculation first, so that the first
  // record is sought in the current order and filter.
  Refresh(true);
  const int16_t r = Accessor->First();
  if (r >= 0) return 1;
  // Engine errors arrive negated. A missing record, as in an empty view, is told apart from a read
  // that failed.
  return r == -err::RecNotFound ? bmxcur::NoRecord : bmxcur::ReadError;
}

int16_t TBmxCursor::Last() {
  Refresh(true);
  const int16_t r = Accessor->Last();
  if (r >= 0) return 1;
  // The last error takes the positive error number, hence the sign change. It is also set when
  // there is simply no record.
  Services()->SetLastError(int16_t(-r), GetRelation()->GetName());
  return r == -err::RecNotFound ? bmxcur::NoRecord : bmxcur::ReadError;
}

// Success is 0 here, not 1 as in First and Last, and no Refresh runs before the move.
int16_t TBmxCursor::MoveBy(int32_t count) {
  const int16_t r = Accessor->MoveBy(count);
  if (r >= 0) return 0;
  return r == -err::RecNotFound ? bmxcur::NoRecord : bmxcur::ReadError;
}

int32_t TBmxCursor::SetRecordNo(int32_t recordNo) {
  if (recordNo < 0) return bmxcur::NoRecord;
  const int32_t previous = Accessor->GetRecordNo();
  const int16_t r = Accessor->GotoRecord(recordNo);
  // Reaching a record is not enough: it must also be valid for the current access. Standing on 7
  // and asking for an excluded 12 returns to 7 and answers NoRecord.
  if (r < 0 || !Accessor->IsValidRecord()) {
    if (previous > 0) {
      Accessor->GotoRecord(previous);
    } else {
      Accessor->ToBoT();
    }
    return bmxcur::NoRecord;
  }
  return recordNo;
}

int32_t TBmxCursor::SetSequenceNo(int32_t n) { return Accessor->GotoSequenceNo(n) > 0 ? n : bmxcur::NoRecord; }

int32_t TBmxCursor::GetRecordCount() {
  TBmxRelation* relation = GetRelation();
  const int32_t count = relation->GetRecordCount();
  // A count of 0 or more is final. A negative one is replaced by the item count of the record-id
  // index, unless the relation has no indexes, in which case it is returned as it is.
  if (count >= 0 || relation->GetLastIndexNo() < relation->GetFirstIndexNo()) return count;
  const uint8_t index = relation->GetRecordIdIndexNo();
  if (index == NoIndexNo || !relation->CheckIndexOpen(index, true)) return 0;
  return relation->GetIndexFile(index)->GetItemCount();
}

int16_t TBmxCursor::Refresh(bool checkOthers) {
  // Runs before Dirty is tested, so a change reported during the check can be handled in this same
  // call.
  if (checkOthers) CheckModifications();
  // Done even when nothing is dirty, so that the next access reads the record again and does not
  // reuse the buffer.
  Accessor->InvalidateRecBuf();
  if (!Dirty) return 0;
  Recalc();
  return 1;
}

int16_t TBmxCursor::CheckModifications() {
  // Covers the browsed and the watched relations together; slots without an open accessor are
  // skipped.
  const TBmxRltnIdxSet slots = BrowseSet | WatchedSet;
  for (int32_t slot = 1; slot <= 254; ++slot) {
    if (!slots.test(std::size_t(slot))) continue;
    if (TBmxAccessor* accessor = Session->GetAccessor(slot)) accessor->GetRelation()->CheckUpdate();
  }
  return 0;
}

void TBmxCursor::MoveToValidRecord(bool first) {
  // Each attempt is made only if the one before failed, which keeps the cursor as near as possible
  // to where it stood.
  if (Accessor->Next() >= 0) return;
  if (Accessor->Prior() >= 0) return;
  if (first && Accessor->First() >= 0) return;
  Accessor->ToBoT();
}

// --- Access and order ------------------------------------------------------------------------------------------

int16_t TBmxCursor::SetAccess(std::string_view accessName, bool marksAllowed) {
  TBmxAccessor* defaults = DefaultAccessor();
  TBmxRelation* relation = GetRelation();
  // Here the requested name is ignored, whatever it is, and the call succeeds with the record-id
  // index.
  if (defaults && defaults->GetRecordCount() < 0) {
    Accessor->SetAccess(IndexZgr, relation->GetRecordIdIndexNo());
    return 0;
  }
  TBmxAccessType access = NummerZgr;
  int16_t index = 0;
  if (accessName.empty() || EqualsIgnoringCase(accessName, "Nummer")) {
    access = NummerZgr;
  } else if (EqualsIgnoringCase(accessName, "Markierung")) {
    if (!marksAllowed) return bmxcur::InvalidAccess;
    access = MarkZgr;
  } else {
    index = relation->GetIndexNo(accessName);
    // Refused before any list is exchanged, so an unknown name leaves access and marks as they
    // were.
    if (index < relation->GetFirstIndexNo() || index > relation->GetLastIndexNo()) return bmxcur::InvalidAccess;
    access = IndexZgr;
  }
  if (access == MarkZgr) {
    // The accessor walks the cursor's marks; the list it gave up is
    // emptied.
    if (Accessor->GetAccessType() != MarkZgr) {
      // Swaps ownership without copying. Under MarkZgr already, the accessor holds the marks, and
      // a second swap would take them away again; hence the test above.
      Marks = Accessor->ExchangeBookmarks(std::move(Marks));
      Marks->Clear();
    }
  } else if (marksAllowed && Accessor->GetAccessType() == MarkZgr) {
    // The reverse swap: on leaving the marks, the list the accessor walked returns to the cursor.
    // Without `marksAllowed` it stays with the accessor.
    Marks = Accessor->ExchangeBookmarks(std::move(Marks));
    Accessor->GetBookmarks().Clear();
  }
  const int16_t r = Accessor->SetAccess(access, index);
  return r < 0 ? bmxcur::InvalidAccess : int16_t(0);
}

uint8_t TBmxCursor::OrderIndex() {
  if (OrderText.empty()) return NoIndexNo;
  const int16_t index = GetRelation()->FindIndex(OrderText);
  return index < 0 ? NoIndexNo : uint8_t(index);
}

void TBmxCursor::SortByOrder(TBmxBookmarkList& list) {
  if (OrderText.empty()) {
    list.Sort();
  } else {
    GetRelation()->SortBookmarks(OrderText, list);
  }
}

int16_t TBmxCursor::SetIndex(std::string_view indexName) {
  TBmxRelation* relation = GetRelation();
  std::string text;
  int16_t index = -1;
  if (!indexName.empty()) {
    index = relation->GetIndexNo(indexName);
    // The index is looked up and opened before any state changes, so a failure keeps the old
    // order.
    if (index < 0 || !relation->CheckIndexOpen(uint8_t(index), true)) return bmxcur::NoIndex;
    // The order is remembered as the index's definition, not its name, so two names with the same
    // definition count as the same order.
    text = relation->IndDefStr(uint8_t(index), false, false, 1);
  }
  // The same order again is no change, unless record order was chosen since
  // (SetAccess keeps the order text for the marks).
  if (text == OrderText && (text.empty() || Accessor->GetAccessType() != NummerZgr)) return 0;
  // Index access without an order text is what Open sets up for a relation with a negative count.
  // Recalc then applies the new order, and the lists are not sorted here.
  if (Accessor->GetAccessType() == IndexZgr && OrderText.empty()) {
    OrderText = text;
    Recalc();
    return 0;
  }
  OrderText = text;
  // All three lists are sorted because they trade places when filters or mark access are switched,
  // and whichever is walked next must be in order.
  SortByOrder(Accessor->GetBookmarks());
  SortByOrder(*Marks);
  SortByOrder(*SavedList);
  if (!text.empty()) {
    // Under MarkZgr the access stays, since the freshly sorted bookmarks already deliver the new
    // order.
    if (Accessor->GetAccessType() != MarkZgr) Accessor->SetAccess(IndexZgr, index);
  } else if (Accessor->GetAccessType() == IndexZgr) {
    Accessor->SetAccess(NummerZgr, 0);
  }
  return 0;
}

int16_t TBmxCursor::SetRange(TConstRecordBuffer low, TConstRecordBuffer high) {
  if (Accessor->GetAccessType() != IndexZgr) return bmxcur::InvalidAccess;
  TBmxRelation* relation = GetRelation();
  const uint8_t index = Accessor->GetIndexNo();
  TBmxIndexFile* file = relation->GetIndexFile(index);
  // Both buffers must hold a whole record, because the keys are computed from columns that may lie
  // anywhere in it.
  if (!file || low.size() < std::size_t(relation->GetRecordSize()) ||
      high.size() < std::size_t(relation->GetRecordSize()))
    return bmxcur::InvalidAccess;
  // Two separate work areas, so computing the upper key does not overwrite the lower.
  uint8_t* lower = file->GetWorkInfo(0);
  uint8_t* upper = file->GetWorkInfo(1);
  // The bounds differ in their last argument as well as their records: 1 for the lower key, the
  // largest int32_t for the upper.
  relation->CalcIndexInfo(low, file->GetIV(), lower, 1);
  relation->CalcIndexInfo(high, file->GetIV(), upper, std::numeric_limits<int32_t>::max());
  Accessor->SetRange(index, lower, upper);
  // The result is ignored, so a range containing no records still counts as set and answers 0.
  Accessor->First();
  return 0;
}

// --- Columns and records ------------------------------------------------------------------------------------------

int32_t TBmxCursor::GetCountFields() const { return GetRelation()->GetColumnCount(); }

int16_t TBmxCursor::GetDataType(int32_t column) const {
  // Columns count from 1, so both 0 and count + 1 are refused before the relation is asked.
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  return GetRelation()->GetDataType(column);
}

std::string TBmxCursor::GetFieldName(int32_t column) const {
  if (column < 1 || column > GetCountFields()) return {};
  return GetRelation()->GetFieldName(column);
}

int32_t TBmxCursor::FindField(std::string_view name) const { return GetRelation()->FindColumnReference(name); }

int32_t TBmxCursor::GetRecordSize() const { return GetRelation()->GetRecordSize(); }

int16_t TBmxCursor::GetFieldSpec(int32_t column, TBmxFieldSpec& spec) const {
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  GetRelation()->GetFieldSpec(column, spec);
  return 0;
}

int16_t TBmxCursor::GetEnumValue(int32_t column, std::string_view text) const {
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  return GetRelation()->GetEnumValue(column, text);
}

void TBmxCursor::GetBaseField(int32_t column, std::string& tableName, std::string& columnName) const {
  GetRelation()->GetBaseField(column, tableName, columnName);
}

std::string TBmxCursor::GetPhysicalColumnName(int32_t column) const {
  if (column < 1 || column > GetCountFields()) return {};
  return GetRelation()->GetPhysicalColumnName(column);
}

int16_t TBmxCursor::GetLinkInfo(int32_t column, int32_t recordId, std::u16string& text) const {
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  return GetRelation()->GetLinkInfo(column, recordId, text) < 0 ? bmxcur::UnknownColumn : int16_t(0);
}

int16_t TBmxCursor::FindLinkedRecordId(int32_t column, std::u16string_view keyText, int32_t& id) {
  // Cleared first, so every failure below leaves 0 and not an old id.
  id = 0;
  TBmxRelation* relation = GetRelation();
  // The type is asked only for a column in range; -1 matches neither link type and leads to the
  // same error as a wrong column.
  const int16_t type = column >= 1 && column <= GetCountFields() ? relation->GetDataType(column) : int16_t(-1);
  const auto* def = type == bctLink || type == bctRelation
                        ? dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(column))
                        : nullptr;
  if (!def) {
    Services()->SetLastError(err::IllegalOperand, "#" + std::to_string(column));
    return bmxcur::UnknownColumn;
  }
  TBmxAccessor* linked = def->LinkedRltnIdx > 0 ? Session->GetAccessor(def->LinkedRltnIdx) : nullptr;
  if (!linked) {
    Services()->SetLastError(err::TableNotOpen, def->LinkedTableName);
    return -1;
  }
  int16_t found = 0;
  const int32_t r = linked->GetRelation()->FindIdInfo(keyText, found);
  // Only an equal key names a record: the next greater one is another's.
  if (r < 0 || found != 2) return bmxcur::NoRecord;
  id = r;
  return 0;
}

int16_t TBmxCursor::GetRecord(TRecordBuffer destination) {
  TBmxRelation* relation = GetRelation();
  // Copies no more than the buffer or the record holds, and treats a negative record size as 0.
  const std::size_t size = std::min(destination.size(), std::size_t(std::max(relation->GetRecordSize(), 0)));
  // The pointer is fetched first because this is what makes the accessor read; ReadFailure then
  // tells whether its bytes can be used.
  const uint8_t* current = Accessor->GetRecordPtr();
  if (const int16_t failed = Accessor->ReadFailure(); failed < 0) {
    // The caller's buffer keeps none of another record's bytes either.
    std::memset(destination.data(), 0, size);
    Services()->SetLastError(int16_t(-failed), relation->GetName());
    return bmxcur::ReadError;
  }
  std::memcpy(destination.data(), current, size);
  // Pending blobs exist only while editing, and a shortened copy may lack the columns where the
  // references would be written.
  if (Accessor->GetEditState() == esBrowse || size < std::size_t(relation->GetRecordSize())) return 0;
  for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
    if (!IsBlockColumn(relation->GetDataType(c)) || !Accessor->HasPendingBlob(c)) continue;
    int32_t block = 0;
    relation->GetBlockIdx(destination, c, block);
    // A pending memo whose reference is 0 shows -1 in the copy, so the caller can tell it from an
    // empty one. A real reference such as 57 is left alone.
    if (block <= 0) relation->SetBlockIdx(destination, c, -1);
  }
  return 0;
}

void TBmxCursor::SetRecord(TConstRecordBuffer source) {
  TBmxRelation* relation = GetRelation();
  // A buffer shorter than a record is ignored without notice, leaving the accessor's record
  // unchanged.
  if (source.size() < std::size_t(relation->GetRecordSize())) return;
  Accessor->SetRecord(source.data());
  TRecordBuffer record = Accessor->GetRecordSpan();
  for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
    if (!IsBlockColumn(relation->GetDataType(c))) continue;
    int32_t block = 0;
    relation->GetBlockIdx(record, c, block);
    // Undoes the marker from GetRecord: -1 becomes 0, so it does not remain in the accessor's
    // record as if it were a block number.
    if (block < 0) relation->SetBlockIdx(record, c, 0);
  }
}

int16_t TBmxCursor::SetFieldAsString(TRecordBuffer buffer, std::string_view fieldName, std::string_view text) {
  TBmxRelation* relation = GetRelation();
  const int32_t column = relation->FindFieldNo(fieldName);
  if (column < 1) return bmxcur::UnknownColumn;
  // An empty buffer selects the accessor's own record; otherwise the caller's copy is changed and
  // the accessor's stays as it was.
  TRecordBuffer record = buffer.empty() ? Accessor->GetRecordSpan() : buffer;
  const int16_t r = relation->SetAsStringA(record, column, false, text);
  if (r < 0) return r;
  // Runs after the assignment so that calculated columns see the new value. A failure here is
  // returned, but the text has already been set.
  const int16_t calculated = CalcCalculatedFields(SessionHandle, RltnIdx, record, CalculationPurposeSet(clpUpdating));
  return calculated < 0 ? calculated : int16_t(0);
}

int16_t TBmxCursor::SetFieldAsStringW(TRecordBuffer buffer, std::string_view fieldName, std::u16string_view text) {
  TBmxRelation* relation = GetRelation();
  const int32_t column = relation->FindFieldNo(fieldName);
  if (column < 1) return bmxcur::UnknownColumn;
  TRecordBuffer record = buffer.empty() ? Accessor->GetRecordSpan() : buffer;
  const int16_t r = relation->SetAsStringW(record, column, false, text);
  if (r < 0) return r;
  const int16_t calculated = CalcCalculatedFields(SessionHandle, RltnIdx, record, CalculationPurposeSet(clpUpdating));
  return calculated < 0 ? calculated : int16_t(0);
}

bool TBmxCursor::IsEditingRecord(uint16_t slot, int32_t recordNo) const {
  // An append does not count, as it is a different edit state.
  return slot == RltnIdx && Accessor->GetEditState() == esEdit && Accessor->GetRecordNo() == recordNo;
}

// Any one of the three lowest rights bits is enough: rights of 4 allow changes, rights of 8 alone
// do not.
bool TBmxCursor::CanModify() const { return (GetRelation()->GetRights() & 7) != 0; }

void TBmxCursor::AttachTable() {
  // Copies the session accessor's state into the cursor; RestoreTable copies the other way, into
  // the given context. Without an accessor for the slot, both do nothing.
  if (TBmxAccessor* defaults = DefaultAccessor()) Accessor->TakeOver(*defaults, tomCopy);
}

void TBmxCursor::RestoreTable(TBmxDbContext& context) {
  if (TBmxAccessor* accessor = context.GetAccessor(RltnIdx)) accessor->TakeOver(*Accessor, tomCopy);
}

// --- Blob transfer ---------------------------------------------------------------------------------------------------

int32_t TBmxCursor::InitGetBlob(int32_t column, int32_t limit, int32_t& blobType) {
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  const int32_t r = Accessor->InitGetBlob(column, limit, blobType);
  // A result of 0 or more is passed through unchanged; only failures are folded into one code.
  return r < 0 ? bmxcur::EngineError : r;
}

int16_t TBmxCursor::GetBlobChunk(int32_t offset, int32_t count, void* destination) {
  return Accessor->GetBlobChunk(offset, count, destination) ? int16_t(0) : bmxcur::EngineError;
}

int16_t TBmxCursor::PerformGetBlob(void* destination, int32_t count) {
  const bool ok = Accessor->GetBlobChunk(0, count, destination);
  // Ends the transfer even if the chunk failed, so the caller need not call DoneGetBlob
  // afterwards.
  Accessor->DoneGetBlob();
  return ok ? int16_t(0) : bmxcur::EngineError;
}

int16_t TBmxCursor::InitSetBlob(int32_t column, int32_t size) {
  if (column < 1 || column > GetCountFields()) return bmxcur::UnknownColumn;
  if (Accessor->GetEditState() == esBrowse) return bmxcur::NotEditing;
  const int16_t type = GetRelation()->GetDataType(column);
  // Sizes are in bytes and wide text takes two per unit, so a wide memo of 7 bytes is refused and
  // one of 8 is accepted.
  if (!IsBlockColumn(type) || (type == bctWideMemo && size % 2 != 0) || size < 0) return bmxcur::UnknownColumn;
  return Accessor->InitSetBlob(column, size) < 0 ? bmxcur::EngineError : int16_t(0);
}

int16_t TBmxCursor::SetBlobChunk(int32_t offset, int32_t count, const void* source) {
  return Accessor->SetBlobChunk(offset, count, source) ? int16_t(0) : bmxcur::EngineError;
}

int16_t TBmxCursor::SetBlob(int32_t column, const void* data, int32_t size) {
  const int16_t r = InitSetBlob(column, size);
  if (r < 0) return r;
  // For size 0 InitSetBlob is the whole operation; there is no chunk to send and `data` is not
  // read.
  if (size > 0) {
    const int16_t chunk = SetBlobChunk(0, size, data);
    // The transfer is ended before the chunk's result is returned, so a failed chunk does not
    // leave it open.
    Accessor->DoneSetBlob();
    return chunk;
  }
  return 0;
}

// --- Reactions -----------------------------------------------------------------------------------------------------

void TBmxCursor::RecordDeleted(int32_t deleted, int32_t moved) {
  for (TBmxBookmarkList* list : {Marks.get(), SavedList.get()}) {
    // The deleted number goes first, since the moved record is about to take it over. If 5 is
    // deleted and 20 moves into its place, 5 leaves the list and a marked 20 is renamed to 5.
    list->Delete(deleted);
    if (moved > 0) {
      const int32_t at = list->Find(moved);
      if (at >= 0) list->SetItem(at, deleted);
    }
  }
  // Called last, so the callback already sees both lists with the new numbering.
  if (OnRecordDeleted) OnRecordDeleted(SessionHandle, TableHandle, deleted, moved);
}

}  // namespace brenmox
