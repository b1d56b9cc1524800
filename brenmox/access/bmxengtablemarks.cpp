// The table-handle family of the engine interface, second half: filters,
// ranges, marks, table locks, links and searching by key.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

// A record buffer of the relation's size that the caller hands in.
TConstRecordBuffer GivenRecord(TBmxCursor& cursor, const void* record) {
  // The pointer comes without a length, so the caller must provide at least a whole record. A
  // negative size counts as 0 and is not cast to a huge one.
  return TConstRecordBuffer(static_cast<const uint8_t*>(record), std::size_t(std::max(cursor.GetRecordSize(), 0)));
}

// The list of marked records the handle shows: the accessor's while the
// handle walks its marks, the cursor's own otherwise.
TBmxBookmarkList& ShownMarks(TBmxCursor& cursor) {
  TBmxAccessor& accessor = cursor.GetAccessor();
  // Mark order alone is not enough: with an active filter the cursor's own list is used even then.
  return accessor.GetAccessType() == MarkZgr && !cursor.GetFilterActive() ? accessor.GetBookmarks()
                                                                          : cursor.GetMarkList();
}

// Walks positions in the list, not record numbers; GetItem turns each position into its record
// number. A negative position ends the walk, so an empty list gives an empty vector.
std::vector<int32_t> LiveMarks(const TBmxBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) out.push_back(list.GetItem(i));
  return out;
}

// A key buffer that holds any key of the index.
std::vector<uint8_t> KeyBuffer(const TBmxIndexFile& index) {
  // The buffer is never smaller than a TBmxIndexInfo, even for a short key, and has 16 spare zero
  // bytes. If that structure took 24 bytes, a stored key of 10 would get 40 bytes and a key of 40
  // would get 56.
  return std::vector<uint8_t>(std::max<std::size_t>(std::size_t(std::max(index.GetStoredKeySize(), 0)),
                                                    sizeof(TBmxIndexInfo)) + 16, 0);
}

// A record id into an id column of a relation table (a link or an integer).
void SetIdColumn(TBmxRelation& relation, TRecordBuffer record, int32_t column, int32_t id) {
  if (relation.GetDataType(column) == bctLink)
    relation.SetLink(record, column, false, id);
  else
    relation.SetInt32(record, column, false, id);
}

// Reads what SetIdColumn writes, choosing the getter by the column type. The id starts at 0, so a
// read that sets nothing answers 0.
int32_t GetIdColumn(TBmxRelation& relation, TConstRecordBuffer record, int32_t column) {
  int32_t id = 0;
  if (relation.GetDataType(column) == bctLink)
    relation.GetLink(record, column, id);
  else
    relation.GetInt32(record, column, id);
  return id;
}

// A relation table is recognised by its .rel extension, in upper or lower case. It also needs two
// columns, because the callers use column 1 for the owner's id and column 2 for the id it points
// to without checking again.
bool IsRelationTableOf(TBmxRelation& relation) {
  return relation.GetColumnCount() >= 2 &&
         platform::AnsiLowerCase(platform::ExtractFileExt(relation.GetFullName())) == ".rel";
}

// Locates the first record not below the key in the index: its number
// (above 0), 0 when none.
int32_t LocateKey(TBmxCursor& c, uint8_t index, const uint8_t* key, uint8_t* exact) {
  // The value behind exact goes both ways: nonzero on entry asks for an exact match, and
  // afterwards it holds what the accessor made of the request. A null pointer counts as no such
  // request.
  bool wanted = exact && *exact != 0;
  const int32_t r = c.GetAccessor().LocateRecord2(index, key, wanted);
  if (exact) *exact = wanted ? 1 : 0;
  return r;
}

}  // namespace

extern "C" {

// --- Filters and ranges ------------------------------------------------------------------------

int16_t BmxTableSetFilter(int16_t table, const TBmxWideChar* condition, uint16_t options) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetStaticFilter(TextInW(condition), options); },
      Remote(3099, table, condition, options));
}

int16_t BmxTableSetSqlFilter(int16_t table, const TBmxWideChar* condition, uint16_t options) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const std::u16string text = TextInW(condition);
    // An empty condition removes the filter instead of being parsed as one.
    if (text.empty()) {
      c.ClearStaticFilter();
      return 0;
    }
    // Whatever negative code the filter gives, the caller sees InvalidCondition.
    return c.SetSQLFilter(text, options) < 0 ? rc::InvalidCondition : int16_t(0);
  }, Remote(3109, table, condition, options));
}

int16_t BmxTableSetWordFilter(int16_t table, const char* indexName, const TBmxWideChar* words, int16_t mode) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetWordFilter(TextIn(indexName), TextInW(words), mode); },
      Remote(3037, table, indexName, words, mode));
}

int16_t BmxTableActivateFilter(int16_t table, uint8_t active) {
  return OnTable(table, [&](TBmxCursor& c) { return c.ActivateFilter(active != 0); }, Remote(3100, table, active));
}

// Both bounds are whole record images, of which the call knows only the addresses. The remote
// branch therefore goes through RunWithRecordSize rather than the plain Remote.
int16_t BmxTableSetRange(int16_t table, const void* low, const void* high) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (!low || !high) return rc::InvalidAccess;
    return c.SetRange(GivenRecord(c, low), GivenRecord(c, high));
  }, [=](TBmxRemoteSession& r) { auto a = RemoteArgs(table, low, high); return r.RunWithRecordSize(3035, a); });
}

int16_t BmxTableClearRange(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) {
    c.ClearRange();
    return int16_t(0);
  }, Remote(3031, table));
}

// --- Marks -------------------------------------------------------------------------------------

int32_t BmxTableMark(int16_t table, const TBmxWideChar* condition, uint16_t mode, TBmxProgressCallback progress) {
  return OnTable<int32_t>(
      table, [&](TBmxCursor& c) { return c.Mark(TextInW(condition), CursorProgress(progress), mode); },
      Remote(3023, table, condition, mode, progress));
}

int16_t BmxTableUnmark(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) {
    // In mark order this is the accessor's list and not the cursor's, so it is emptied separately
    // before the cursor's own Unmark runs.
    ShownMarks(c).Clear();
    return c.Unmark();
  }, Remote(3063, table));
}

int16_t BmxTableToggleMark(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int32_t recordNo = c.GetPhysicalRecordNo();
    // Without a current record the number is below 1; the marks then stay as they are and the
    // answer is still 0.
    if (recordNo >= 1) c.GetMarkList().Flip(recordNo);
    return 0;
  }, Remote(3061, table));
}

int16_t BmxTableIsMarked(int16_t table, int32_t recordNo) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // A record number of 0 or less asks about the current record. If there is none either, the
    // answer is 0.
    const int32_t r = recordNo > 0 ? recordNo : c.GetPhysicalRecordNo();
    return r >= 1 && c.GetMarkList().Find(r) >= 0 ? int16_t(1) : int16_t(0);
  }, Remote(3065, table, recordNo));
}

// The marks are collected and dropped again, so the number agrees with what BmxTableGetMarks would
// deliver.
int32_t BmxTableGetNumMarks(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) {
    std::vector<int32_t> marks;
    return c.GetMarks(marks);
  }, Remote(3057, table));
}

// The buffer needs room for as many numbers as BmxTableGetNumMarks answers.
int32_t BmxTableGetMarks(int16_t table, int32_t* marks) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    std::vector<int32_t> all;
    const int32_t n = c.GetMarks(all);
    // A null buffer is accepted as long as there is nothing to copy.
    if (n > 0 && !marks) return rc::DoesNotFit;
    std::copy(all.begin(), all.end(), marks);
    return n;
  }, Remote(3038, table, marks));
}

// Adds to the existing marks and does not replace them.
int16_t BmxTableSetMarks(int16_t table, const int32_t* marks, int32_t count) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (count > 0 && !marks) return rc::DoesNotFit;
    TBmxBookmarkList& list = c.GetMarkList();
    // Numbers below 1 and records already marked are passed over. With record 5 marked, the input
    // 5, 0, 9, 9 adds a single 9, because the second 9 finds the first one in the list.
    for (int32_t i = 0; i < count; ++i)
      if (marks[i] > 0 && list.Find(marks[i]) < 0) list.Append(marks[i]);
    return 0;
  }, Remote(3034, table, marks, count));
}

int16_t BmxTableGotoMark(int16_t table, int32_t direction, uint8_t fromEnd) {
  return OnTable(table, [&](TBmxCursor& c) { return c.GotoMark(direction, fromEnd != 0); },
      Remote(3042, table, direction, fromEnd));
}

int16_t BmxTableSortMarkedRecs(int16_t table, const char* order) {
  return OnTable(table, [&](TBmxCursor& c) { return c.GetRelation()->SortBookmarks(TextIn(order), c.GetMarkList()); },
      Remote(3112, table, order));
}

int16_t BmxTableDeleteMarkedRecs(int16_t table, TBmxProgressCallback progress, uint8_t remoteFlag) {
  return OnTable(table, [&](TBmxCursor& c) { return c.DeleteMarkedRecords(CursorProgress(progress)); },
      Remote(3049, table, progress, remoteFlag));
}

// Walks the current index in key order, where equal keys are neighbours, so comparing each key
// with the one before is enough. The first record of a group stays unmarked: if records 3 and 8
// share a key and so do 5, 6 and 9, then 8, 6 and 9 are marked and the answer is 3.
int32_t BmxTableMarkDoubles(int16_t table, TBmxProgressCallback progress) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    TBmxAccessor& accessor = c.GetAccessor();
    TBmxRelation* relation = c.GetRelation();
    if (accessor.GetAccessType() != IndexZgr) return 0;
    const uint8_t indexNo = accessor.GetIndexNo();
    TBmxIndexFile* index = relation->CheckIndexOpen(indexNo, true) ? relation->GetIndexFile(indexNo) : nullptr;
    // A unique index holds no doubles. This answer of 0 comes before the marks are cleared, so
    // existing marks survive it, as they do when the handle is not in index order.
    if (!index || index->GetMustBeUnique() || index->GetIsUnique()) return 0;
    TBmxBookmarkList& marks = c.GetMarkList();
    // From here on the old marks are gone, also if the read lock is refused below.
    marks.Clear();
    const int32_t total = std::max(relation->GetRecordCount(), 0);
    if (progress) progress(0, total);
    if (relation->WaitRead() < 0) return rc::TableLocked;
    std::vector<uint8_t> key = KeyBuffer(*index), previous = KeyBuffer(*index);
    const TLongIndexVector& vector = index->GetIV();
    // Reports about once per hundredth of the table. The minimum of 1 keeps the remainder below
    // from dividing by 0: 250 records give a step of 2, while 40 would give 0.
    const int32_t step = std::max(total / 100, 1);
    int32_t count = 0;
    try {
      // The search for the next key starts from the key in the buffer and replaces it there; any
      // result other than 0 ends the walk.
      for (int16_t r = relation->FindFirstIndexInfo(indexNo, key.data()); r == 0;
           r = relation->FindNextIndexInfo(indexNo, key.data())) {
        ++count;
        // An answer of 1 from the callback stops the walk. The marks set up to then are kept and
        // counted.
        if (progress && count % step == 0 && progress(count, total) == 1) break;
        // In the first round previous holds only zeros and is no real key, hence the test of the
        // count.
        if (count > 1 && relation->IsSameIndexInfo(previous.data(), key.data(), vector))
          marks.Append(GetKeyRecordNo(key.data()));
        // The next step overwrites key, so it is saved for the comparison in the next round.
        std::copy(key.begin(), key.end(), previous.begin());
      }
    } catch (...) {
      // The read lock must be given back on this path too before the exception travels on, or
      // writers would stay shut out.
      relation->EndRead();
      throw;
    }
    if (progress) progress(total, total);
    relation->EndRead();
    // Counts the entries by walking the list, the same way they can be read one by one.
    return int32_t(LiveMarks(marks).size());
  }, Remote(3071, table, progress));
}

int16_t BmxTableCompareBookmarks(int16_t table, const char* indexName, int32_t first, int32_t second) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // The answers are 0 for first before second, 1 for the same place and 2 for first after
    // second.
    auto order = [](int64_t a, int64_t b) -> int16_t { return a < b ? 0 : a == b ? 1 : 2; };
    TBmxAccessor& accessor = c.GetAccessor();
    switch (accessor.GetAccessType()) {
      case MarkZgr: {
        // In mark order the place in the list counts, not the record number. If the list holds 7
        // and then 3, comparing 3 with 7 answers 2.
        const TBmxBookmarkList& list = ShownMarks(c);
        return order(list.Find(first), list.Find(second));
      }
      case NummerZgr: return order(first, second);
      case IndexZgr: break;
      default: return rc::NoIndex;
    }
    TBmxRelation* relation = c.GetRelation();
    // The keys are built for the index the caller names, which need not be the one the handle is
    // using.
    const int16_t number = relation->GetIndexNo(TextIn(indexName));
    // The sign is tested before the cast, since -1 as a uint8_t would become index 255.
    if (number < 0 || !relation->CheckIndexOpen(uint8_t(number), true)) return rc::NoIndex;
    TBmxIndexFile* index = relation->GetIndexFile(uint8_t(number));
    const std::size_t size = std::size_t(std::max(relation->GetRecordSize(), 1));
    std::vector<uint8_t> record(size, 0);
    std::vector<uint8_t> keyA = KeyBuffer(*index), keyB = KeyBuffer(*index);
    // A record that cannot be read sorts ahead of the other one: 0 if it is the first, 2 if it is
    // the second.
    if (relation->ReadRecord(first, record) < 0) return 0;
    // The first key has to be finished here, because the next read reuses the same record buffer.
    relation->CalcIndexInfo(record, index->GetIV(), keyA.data(), first);
    if (relation->ReadRecord(second, record) < 0) return 2;
    relation->CalcIndexInfo(record, index->GetIV(), keyB.data(), second);
    // IndexLess only tells less from not less. Without this test equal keys would be answered as
    // 2.
    if (relation->IsSameIndexInfo(keyA.data(), keyB.data(), index->GetIV())) return 1;
    bool unique = false;
    return relation->IndexLess(keyA.data(), keyB.data(), unique, index->GetIV()) ? int16_t(0) : int16_t(2);
  }, Remote(3033, table, indexName, first, second));
}

// --- Locks -------------------------------------------------------------------------------------

int16_t BmxTableLock(int16_t table, int16_t kind, uint8_t wait) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    int16_t r;
    // Kind 1 is a read lock and any other value a write lock. With wait set the Wait call is used,
    // otherwise the Check call.
    if (kind == 1)
      r = wait ? relation->WaitRead() : relation->CheckRead();
    else
      r = wait ? relation->WaitWrite() : relation->CheckWrite();
    return r < 0 ? rc::TableLocked : int16_t(0);
  }, Remote(3040, table, kind, wait));
}

int16_t BmxTableUnlock(int16_t table, int16_t kind) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    // The counters decide which lock ends, and a read lock goes before a write lock. One call ends
    // one lock; with none held nothing happens and the answer is 0.
    if (relation->CountReadLocks() > 0)
      relation->EndRead();
    else if (relation->CountWriteLocks() > 0)
      relation->EndWrite();
    return 0;
  }, Remote(3062, table, kind));
}

// The length goes both ways: the caller passes the size of its buffer and gets back the size
// needed or written. A first call with a null buffer learns the size, a second one fetches the
// data.
int16_t BmxTableGetUsage(int16_t table, void* buffer, int32_t* length) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (!length) return rc::DoesNotFit;
    auto* engineTable = dynamic_cast<bmxtable::TBmxTable*>(c.GetRelation());
    if (!engineTable) return rc::InvalidRelationHandle;
    TBmxTableUsage usage;
    // The mutex is held only while the engine fills its own structure; converting and copying to
    // the caller happen after its release. The catch block releases it too, since it would
    // otherwise stay locked after an exception.
    engineTable->AcquireLockingMutex();
    try {
      engineTable->GetUsage(usage);
    } catch (...) {
      engineTable->ReleaseLockingMutex();
      throw;
    }
    engineTable->ReleaseLockingMutex();
    // The data is one head followed directly by one record per session entry, so three entries
    // need the head plus three records. The sum is formed in 64 bits so that the multiplication
    // cannot overflow.
    const int64_t needed =
        int64_t(sizeof(::TBmxTableUsage)) + int64_t(usage.Sessions.size()) * int64_t(sizeof(::TBmxSessionUsage));
    if (!buffer || *length < needed) {
      *length = int32_t(needed);
      return rc::DoesNotFit;
    }
    ::TBmxTableUsage head;
    // Zeroing the whole structure also covers padding and unset members, so no leftover stack
    // bytes reach the caller.
    std::memset(&head, 0, sizeof head);
    // SlotCount tells how many records follow the head. A reader must go by it and not by
    // SessionCount, which the engine reports separately.
    head.SlotCount = int32_t(usage.Sessions.size());
    head.SessionCount = usage.SessionCount;
    head.TableLockState = usage.TableLockState;
    head.WaitingCount = usage.WaitingCount;
    head.UpgraderCount = usage.UpgraderCount;
    head.ChangeCount = usage.ChangeCount;
    head.Flag1 = usage.Flag1 ? 1 : 0;
    head.Flag2 = usage.Flag2 ? 1 : 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // Copied bytewise because the caller's buffer need not be aligned for these structures.
    std::memcpy(out, &head, sizeof head);
    out += sizeof head;
    for (const TBmxSessionUsage& session : usage.Sessions) {
      ::TBmxSessionUsage record;
      std::memset(&record, 0, sizeof record);
      SetFieldText(record.ConnectionName, session.ConnectionName);
      record.InUse = session.InUse ? 1 : 0;
      record.Flag1 = session.Flag1 ? 1 : 0;
      record.Flag2 = session.Flag2 ? 1 : 0;
      record.ConnectionId = session.ConnectionId;
      record.TableLock = session.TableLock;
      record.Reserved = session.Reserved;
      record.LockedRecord = session.LockedRecord;
      std::memcpy(out, &record, sizeof record);
      out += sizeof record;
    }
    *length = int32_t(needed);
    return 0;
  });
}

// --- Links -------------------------------------------------------------------------------------

int16_t BmxTableLink(int16_t table, int16_t master, int32_t masterRecordNo, const char* linkText,
                     const char* indexText) {
  // The master is not the handle OnTable resolves, so it is checked before anything else.
  if (ClassifyTableHdl(master) == HdlInvalid) return rc::InvalidTableHandle;
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int16_t r =
        c.SetLink(master, masterRecordNo, TextIn(indexText), platform::AnsiToWide(TextIn(linkText)));
    return r < 0 ? rc::InvalidEquateJoin : int16_t(0);
  }, Remote(3073, table, master, masterRecordNo, linkText, indexText));
}

int16_t BmxTableCreateLinkedTable(int16_t master, int16_t relation, int32_t masterRecordNo, const char* linkText,
                                  const char* indexText) {
  // The master decides where the call runs: if it is remote, the whole call goes to its session
  // and the new table is created there.
  if (master >= 256 && ClassifyTableHdl(master) == HdlRemote) {
    auto remote = Remote(3068, master, relation, masterRecordNo, linkText, indexText);
    return RemoteBranch<int16_t>(int16_t(master / 256), remote);
  }
  if (ClassifyTableHdl(master) == HdlInvalid) return rc::InvalidTableHandle;
  // Creating and linking are two steps, and the handle is given out only after both have
  // succeeded.
  const int16_t handle = BmxTableCreate(relation, "LinkedTable_Access");
  if (handle <= 0) return handle;
  if (BmxTableLink(handle, master, masterRecordNo, linkText, indexText) < 0) {
    // A table without its link is of no use to the caller, who never learns its handle. Unless
    // deleted here, it would keep one of the limited handle entries.
    BmxTableDelete(handle);
    return rc::InvalidEquateJoin;
  }
  return handle;
}

// Opens a view of the entries that a relation column holds for one record, and answers the handle
// of that view.
int16_t BmxTableCreateRelTable(int16_t table, const void* record, const char* columnName) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    // The entries refer to their owner by record id, so a table without one cannot have any.
    if (!relation->GetHasRecordId()) return rc::NoRecordIdColumn;
    const int32_t column = relation->FindFieldNo(TextIn(columnName));
    // Both the column type and the class of its definition must fit, because only a
    // TBmxAdlColumnDef names the relation table.
    const auto* def = column >= 1 && relation->GetDataType(column) == bctRelation
                          ? dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(column))
                          : nullptr;
    if (!def) return rc::UnknownColumn;
    int32_t id = 0;
    // The record comes from the caller if one is given, otherwise the current record of the cursor
    // is used.
    relation->GetRecordId(record ? GivenRecord(c, record) : TConstRecordBuffer(c.GetAccessor().GetRecordSpan()), id);
    TBmxLocalSession* session = LocalSession(c.GetSessionHandle());
    // An index of 0 or less stands for no relation table and leads to NoRelationTable below.
    TBmxRelation* entries = def->RelTableRltnIdx > 0 && session ? session->GetRelation(def->RelTableRltnIdx) : nullptr;
    if (!entries || !IsRelationTableOf(*entries)) return rc::NoRelationTable;
    auto view = std::make_unique<TBmxCursor>(session, def->RelTableRltnIdx, "RelTable_Access");
    view->Open();
    // BmxTableAppend looks for this owner: it makes an append through the view fill in the owner's
    // id by itself.
    view->SetRelationOwner(c.GetTableHandle());
    // Index 0 orders the entries by their owner: the range holds exactly
    // the entries of this record id.
    TBmxIndexFile* index = entries->CheckIndexOpen(0, true) ? entries->GetIndexFile(0) : nullptr;
    if (index) {
      view->GetAccessor().SetAccess(IndexZgr, 0);
      std::vector<uint8_t> bound(std::size_t(std::max(entries->GetRecordSize(), 1)), 0);
      // Only column 1 is set, and the same record serves as lower and upper bound. For owner 12
      // the range runs from 12 to 12.
      SetIdColumn(*entries, bound, 1, id);
      view->SetRange(bound, bound);
    }
    // Places the view before its handle is given out, so the caller can read at once if there is
    // an entry.
    view->First();
    const int16_t handle = RegisterTableHandle(std::move(view));
    return handle > 0 ? handle : rc::OutOfMemory;
  }, [=](TBmxRemoteSession& r) {
    auto a = RemoteArgs(table, record, columnName);
    return r.RunWithRecordSize(3067, a);
  });
}

// One call covers adding, changing and removing an entry, depending on which id is below 1. For
// owner 12, old 0 and new 40 adds an entry, old 40 and new 41 redirects it, and old 41 and new 0
// deletes it.
int16_t BmxTableChangeRelEntry(int16_t table, int32_t ownerId, int32_t oldId, int32_t newId) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    if (!IsRelationTableOf(*relation)) return rc::InvalidRelationHandle;
    // Comes before the other cases, so two equal ids change nothing, not even when both are 0.
    if (oldId == newId) return 0;
    if (oldId < 1) {
      if (const int16_t r = c.Append(); r < 0) return r;
      TRecordBuffer record = c.GetAccessor().GetRecordSpan();
      SetIdColumn(*relation, record, 1, ownerId);
      SetIdColumn(*relation, record, 2, newId);
      return c.AppendConfirm();
    }
    // The lock covers the search and the change together, so no other writer can alter the entry
    // between finding and writing it.
    if (relation->WaitWrite() < 0) return rc::TableLocked;
    // Stays the answer if no entry matches both ids.
    int16_t result = rc::NoRecord;
    try {
      std::vector<uint8_t> record(std::size_t(std::max(relation->GetRecordSize(), 1)), 0);
      // Goes through the relation by record number, so a filter or range on the handle does not
      // hide entries from the search.
      for (int32_t n = relation->GetFirstRecordNo(); n > 0; n = relation->GetNextRecordNo(n)) {
        // An unreadable record is skipped and does not end the search.
        if (relation->ReadRecord(n, record) < 0) continue;
        if (GetIdColumn(*relation, record, 1) != ownerId || GetIdColumn(*relation, record, 2) != oldId) continue;
        if (newId < 1) {
          result = relation->DeleteRecord(record, n) < 0 ? rc::CannotDeleteRecord : int16_t(0);
        } else {
          // ReplaceRecord gets the old and the new image, so the change is made in a copy.
          std::vector<uint8_t> changed(record);
          SetIdColumn(*relation, changed, 2, newId);
          result = relation->ReplaceRecord(record, changed, nullptr, n) < 0 ? rc::CannotWriteRecord : int16_t(0);
        }
        // Only the first matching entry is changed, even if the pair occurs more than once.
        break;
      }
    } catch (...) {
      relation->EndWrite();
      throw;
    }
    relation->EndWrite();
    // The change went straight to the relation, past the cursor, which therefore has to be
    // refreshed. An append through the cursor above returns without this.
    c.Refresh(false);
    return result;
  }, Remote(3070, table, ownerId, oldId, newId));
}

int16_t BmxTableGetLinkInfo1(int16_t table, const TBmxWideChar* column, int32_t selector, TBmxWideChar* buffer,
                             int16_t maxLength) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int32_t number = c.GetRelation()->FindFieldNo(platform::WideToAnsi(TextInW(column)));
    if (number < 1) return rc::UnknownColumn;
    std::u16string text;
    const int16_t r = c.GetLinkInfo(number, selector, text);
    // The buffer is written only on success; otherwise it keeps its contents and the code tells
    // why.
    if (r == 0) CopyOutW(buffer, text, maxLength);
    return r;
  }, Remote(3116, table, column, selector, buffer, maxLength));
}

int32_t BmxTableFindLinkedRecordId(int16_t table, int16_t column, const TBmxWideChar* keyText, int16_t* match) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    // The local branch knows two values here: 0 until something is found, and 2 together with a
    // valid id.
    if (match) *match = 0;
    int32_t id = 0;
    const int16_t r = c.FindLinkedRecordId(column, TextInW(keyText), id);
    // The return value carries either a negative code or the id, so match helps to tell the two
    // apart.
    if (r < 0) return r;
    if (match) *match = 2;
    return id;
  }, Remote(3009, table, column, keyText, match));
}

// --- Searching ---------------------------------------------------------------------------------

int32_t BmxTableLocateRec1(int16_t table, const char* indexName, const TBmxWideChar* keyText, uint8_t* exact) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    TBmxRelation* relation = c.GetRelation();
    const int16_t number = relation->GetIndexNo(TextIn(indexName));
    if (number < 0 || !relation->CheckIndexOpen(uint8_t(number), true)) return rc::NoIndex;
    TBmxIndexFile* index = relation->GetIndexFile(uint8_t(number));
    std::vector<uint8_t> key = KeyBuffer(*index);
    // The key text is turned into the binary form of the index, with the comma passed along as
    // separator. A text that does not fit the index ends here with the code of the conversion.
    const int16_t r = relation->StringToIndex(uint8_t(number), TextInW(keyText), key.data(), u',', 0);
    if (r < 0) return r;
    return LocateKey(c, uint8_t(number), key.data(), exact);
  }, Remote(3058, table, indexName, keyText, exact));
}

int32_t BmxTableLocateRec2(int16_t table, const char* indexName, const void* keyRecord, uint8_t* exact) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    TBmxRelation* relation = c.GetRelation();
    const int16_t number = relation->GetIndexNo(TextIn(indexName));
    if (number < 0 || !relation->CheckIndexOpen(uint8_t(number), true)) return rc::NoIndex;
    // Tested after the index, so an unknown index name is reported first.
    if (!keyRecord) return rc::DoesNotFit;
    TBmxIndexFile* index = relation->GetIndexFile(uint8_t(number));
    std::vector<uint8_t> key = KeyBuffer(*index);
    // The key is calculated from the record image the caller filled in. It gets record number 0,
    // since it stands for no stored record, whereas BmxTableCompareBookmarks passes the real
    // numbers.
    relation->CalcIndexInfo(GivenRecord(c, keyRecord), index->GetIV(), key.data(), 0);
    return LocateKey(c, uint8_t(number), key.data(), exact);
  }, [=](TBmxRemoteSession& r) {
    auto a = RemoteArgs(table, indexName, keyRecord, exact);
    return r.RunWithRecordSize(3059, a);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
