// The table-handle family of the engine interface: handles, navigation and
// access orders, records, columns and the chunked transfer of memos and
// blobs. Each function is one call to the handle's cursor.

#include <algorithm>
#include <climits>
#include <string>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

// Puts a flat C interface, keyed by 16-bit table handles, over the cursors that do the table work.
// Most functions hand OnTable a lambda for the local cursor together with a Remote value that
// carries a call number and the same arguments; a few choose the remote branch themselves. Text
// comes in through TextIn and mostly leaves through CopyOut, and failures are answered as result
// codes. Creating or cloning yields the handle the other calls need. A memo or blob transfer keeps
// its column and direction in the cursor's accessor between calls, so it has to run as start,
// pieces, done.
int16_t Clamp16(int32_t value) { return int16_t(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX)); }

// A new cursor on the slot of the session, opened and taken into the lowest
// free entry: its handle, or -2 when all 255 are taken.
int16_t NewCursor(std::unique_ptr<TBmxCursor> cursor) {
  // Open comes before the registration: a cursor that throws while opening has taken no entry yet
  // and is destroyed with its unique_ptr.
  cursor->Open();
  const int16_t handle = RegisterTableHandle(std::move(cursor));
  return handle > 0 ? handle : rc::OutOfMemory;
}

// A record buffer the caller hands in: its size is the relation's.
TRecordBuffer CallerRecord(TBmxCursor& cursor, void* record) {
  // The raw pointer carries no length, so the caller must hand in at least a whole record. A
  // negative size is raised to 0 first, because a direct cast to size_t would turn -1 into the
  // largest length possible.
  return TRecordBuffer(static_cast<uint8_t*>(record), std::size_t(std::max(cursor.GetRecordSize(), 0)));
}

// Both transfer starts use this test and answer UnknownColumn for a column of another type.
bool IsTransferColumn(int16_t type) { return type == bctMemo || type == bctBlob || type == bctWideMemo; }

}  // namespace

// Adapts the caller's C function pointer to the type the cursor expects and passes its answer back
// unchanged. A null pointer gives an empty value instead of a wrapper, since a wrapper would call
// through null at the first report.
TBmxCursorProgress CursorProgress(::TBmxProgressCallback callback) {
  if (!callback) return {};
  return [callback](int32_t done, int32_t total) { return callback(done, total); };
}

extern "C" {

// --- Handles and state -------------------------------------------------------------------------

int16_t BmxTableCreate(int16_t relation, const char* name) {
  // There is no table handle yet that could tell local from remote, so the class of the relation
  // handle decides. The remote form is prepared here and used only in the HdlRemote case.
  auto remote = Remote(3000, relation, name);
  switch (ClassifyRelationHdl(relation)) {
    case HdlLocal: break;
    case HdlRemote: return RemoteBranch<int16_t>(TRelationList::GetSessionHandle(relation), remote);
    default: return rc::InvalidRelationHandle;
  }
  const int16_t session = TRelationList::GetSessionHandle(relation);
  // OnTable needs an existing table handle; here the work is guarded by the session of the
  // relation instead.
  return Guarded<int16_t>(session, [&]() -> int16_t {
    TBmxLocalSession* local = LocalSession(session);
    if (!local) return rc::InvalidRelationHandle;
    return NewCursor(std::make_unique<TBmxCursor>(local, TRelationList::GetRltnIdx(relation), TextIn(name)));
  });
}

// The copy is constructed from the cursor itself and then treated like a created one: NewCursor
// opens it and gives it a handle of its own. The source stays registered under its old handle.
int16_t BmxTableClone(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return NewCursor(std::make_unique<TBmxCursor>(c)); }, Remote(3032, table));
}

// The relation handle is not kept in the cursor but worked out again from its session handle and
// relation index.
int16_t BmxTableGetRltnHdl(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return TRelationList::CalcRltnHdl(c.GetSessionHandle(), c.GetRltnIdx()); },
      Remote(3052, table));
}

// Locally this takes two steps, from the table to its relation handle and from there to the name.
// A remote table is asked in one call instead.
int16_t BmxTableGetRltnName(int16_t table, char* buffer, int16_t maxLength, uint8_t fullName) {
  // Dividing the handle by 256 gives the session it belongs to: 773 / 256 is 3. Handles below 256
  // cannot name a remote session and skip the classification.
  if (table >= 256 && ClassifyTableHdl(table) == HdlRemote) {
    auto remote = Remote(3064, table, buffer, maxLength, fullName);
    return RemoteBranch<int16_t>(int16_t(table / 256), remote);
  }
  const int16_t relation = BmxTableGetRltnHdl(table);
  // A relation handle of 0 or less is no handle but the failure of the step before, and is passed
  // on as it is.
  return relation > 0 ? BmxRltnGetName(relation, buffer, maxLength, fullName) : relation;
}

int16_t BmxTableGetRltnVersion(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.GetRelation()->GetFileVersion(); }, Remote(3115, table));
}

int16_t BmxTableCanModify(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return int16_t(c.CanModify() ? 1 : 0); }, Remote(3093, table));
}

// Reads the flag and resets it in one call, so a change is reported once and the next call answers
// 0 until something sets the flag again.
int16_t BmxTableIsDirty(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // While a record is being edited or appended the answer is 0 but the flag stays set, so the
    // change is still reported once the accessor is back in esBrowse.
    if (!c.GetDirty() || c.GetAccessor().GetEditState() != esBrowse) return 0;
    c.ClearDirty();
    return 1;
  }, Remote(3079, table));
}

int16_t BmxTableRefresh(int16_t table, uint8_t checkOthers) {
  return OnTable(table, [&](TBmxCursor& c) { return c.Refresh(checkOthers != 0); }, Remote(3117, table, checkOthers));
}

// The 32-bit result is limited, not cut off: 40000 answers 32767. A plain cast would make it
// -25536, which a caller would take for an error code.
int16_t BmxTableRecalc(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return Clamp16(c.Recalc()); }, Remote(3030, table));
}

// Clears the relation itself, not the records this handle shows: neither filter nor range is
// passed to ClearDat.
int16_t BmxTableEmpty(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (!c.CanModify()) return rc::ReadOnlyTable;
    TBmxRelation* relation = c.GetRelation();
    const int16_t r = relation->ClearDat();
    if (r == 0) return 0;
    // The relation names its own failure; a positive one is an engine
    // error number without a last error yet.
    if (r > 0) relation->GetServices()->SetLastError(r, relation->GetName());
    // Each failure of ClearDat ends in the same code; the details are left to the last error.
    return rc::EngineError;
  }, Remote(3089, table));
}

// The lambda keeps a copy of the function pointer in the cursor, so the function must stay
// callable until it is replaced or the cursor is gone. Null removes the callback.
int16_t BmxTableSetCallback(int16_t table, TBmxTableCallback callback) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (callback)
      c.OnRecordDeleted = [callback](int16_t session, int16_t handle, int32_t deleted, int32_t moved) {
        callback(session, handle, deleted, moved);
      };
    else
      c.OnRecordDeleted = nullptr;
    return 0;
  });
}

// --- Navigation and access order -------------------------------------------------------------

int32_t BmxTableFirst(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    // Without a fresh result the cursor's own First does the whole job.
    if (!TakeFreshResult(table)) return c.First();
    // As TBmxCursor::First, without asking the lock files again.
    c.Refresh(false);
    // The accessor reports failures as negated engine error numbers. Minus RecNotFound means there
    // is nothing to stand on and becomes NoRecord, other negative values become ReadError, and
    // success is answered as 1 whatever the accessor returned.
    const int16_t r = c.GetAccessor().First();
    if (r >= 0) return 1;
    return r == -err::RecNotFound ? rc::NoRecord : rc::ReadError;
  }, Remote(3019, table));
}

int32_t BmxTableLast(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return int32_t(c.Last()); }, Remote(3020, table));
}

int16_t BmxTableMoveBy(int16_t table, int32_t distance) {
  return OnTable(table, [&](TBmxCursor& c) { return c.MoveBy(distance); }, Remote(3021, table, distance));
}

int32_t BmxTableGetRecNo(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return c.GetPhysicalRecordNo(); }, Remote(3022, table));
}

int32_t BmxTableSetRecNo(int16_t table, int32_t recordNo) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return c.SetRecordNo(recordNo); }, Remote(3024, table, recordNo));
}

int32_t BmxTableGetSequenceNo(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return c.GetSequenceNo(); }, Remote(3110, table));
}

int32_t BmxTableSetSequenceNo(int16_t table, int32_t sequenceNo) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return c.SetSequenceNo(sequenceNo); },
      Remote(3111, table, sequenceNo));
}

int16_t BmxTableIsSequenced(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return int16_t(c.IsSequenced() ? 1 : 0); }, Remote(3098, table));
}

int32_t BmxTableRecordCount(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) { return c.GetRowCount(); }, Remote(3015, table));
}

// The relation first turns the record id into a record number, then the cursor moves there. If id
// 812 is stored in record 17, the cursor is asked for 17 and only the answer 17 counts as success.
int16_t BmxTableGotoAutoNo(int16_t table, int32_t recordId) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    if (!relation->GetHasRecordId()) return rc::NoRecordIdColumn;
    const int32_t recordNo = relation->FindRecordId(recordId);
    // Record numbers start at 1, so anything lower means that the id was not found.
    if (recordNo < 1) return rc::NoRecord;
    // A record the handle does not show (filter, range, link) is not gone
    // to either.
    return c.SetRecordNo(recordNo) == recordNo ? int16_t(0) : rc::NoRecord;
  }, Remote(3041, table, recordId));
}

int16_t BmxTableSetAccess(int16_t table, const char* accessName, uint8_t marksAllowed) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetAccess(TextIn(accessName), marksAllowed != 0); },
      Remote(3050, table, accessName, marksAllowed));
}

int16_t BmxTableSetIndex(int16_t table, const char* indexName) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetIndex(TextIn(indexName)); }, Remote(3108, table, indexName));
}

int16_t BmxTableGetAccess(int16_t table, char* buffer, int16_t maxLength) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxAccessor& accessor = c.GetAccessor();
    // The number order and the mark order have no index file to take a name from, so they answer
    // fixed words. If the relation has no index file for the accessor's number, the name stays
    // empty and the call still answers 0.
    std::string name;
    if (accessor.GetAccessType() == NummerZgr) {
      name = "Nummer";
    } else if (accessor.GetAccessType() == MarkZgr) {
      name = "Markierung";
    } else if (TBmxIndexFile* index = c.GetRelation()->GetIndexFile(accessor.GetIndexNo())) {
      name = index->GetIndexName();
    }
    CopyOut(buffer, name, maxLength);
    return 0;
  }, Remote(3010, table, buffer, maxLength));
}

// The negative values -1 and -2 are regular answers here, for number order and mark order. A
// caller must not treat everything below 0 as a failure.
int16_t BmxTableGetAccessIndex(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    switch (c.GetAccessor().GetAccessType()) {
      case NummerZgr: return -1;
      case MarkZgr: return -2;
      case IndexZgr: return c.GetAccessor().GetIndexNo();
      default: return rc::Unspecified;
    }
  }, Remote(3011, table));
}

// --- Records -----------------------------------------------------------------------------------

int16_t BmxTableAppend(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // A view of a relation table appends an entry of its owner's record; a
    // linked table a record linked to its master's.
    if (TBmxCursor* owner = c.GetRelationOwner() > 0 ? TBmxCursor::GetCursor(c.GetRelationOwner()) : nullptr) {
      // The id comes from the record the owner's accessor holds at this moment, so the owner
      // decides by its current position which record the new entry belongs to.
      int32_t id = 0;
      owner->GetRelation()->GetRecordId(owner->GetAccessor().GetRecordSpan(), id);
      // Append has to succeed before the id is written, since the span fetched afterwards is the
      // one of the new entry. The caller still has to finish with BmxTableAppendConfirm or
      // BmxTableAppendCancel.
      if (const int16_t r = c.Append(); r < 0) return r;
      TBmxRelation* relation = c.GetRelation();
      TRecordBuffer record = c.GetAccessor().GetRecordSpan();
      // Column 1 of a relation table holds the owner's id, either as a link or as a plain integer,
      // and each kind needs its own setter.
      if (relation->GetDataType(1) == bctLink)
        relation->SetLink(record, 1, false, id);
      else
        relation->SetInt32(record, 1, false, id);
      return 0;
    }
    // A master handle that leads to no cursor any more is passed over, and the record is appended
    // without a link.
    if (c.GetLinkMasterHandle() > 0 && TBmxCursor::GetCursor(c.GetLinkMasterHandle()))
      return c.AppendLinked(c.GetLinkMasterHandle());
    return c.Append();
  }, Remote(3002, table));
}

int16_t BmxTableAppendDuplicate(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.AppendDuplicate(); }, Remote(3075, table));
}

int16_t BmxTableAppendWithIDInfo(int16_t table, const char* idText) {
  return OnTable(table, [&](TBmxCursor& c) { return c.AppendWithIdInfo(platform::AnsiToWide(TextIn(idText))); },
      Remote(3027, table, idText));
}

// Unlike BmxTableAppend, which uses the master stored in the cursor, this takes the master from
// the caller.
int16_t BmxTableAppendLinked(int16_t table, int16_t master) {
  // OnTable is given only the first handle to resolve, so the master handle is checked here.
  if (ClassifyTableHdl(master) == HdlInvalid) return rc::InvalidTableHandle;
  return OnTable(table, [&](TBmxCursor& c) { return c.AppendLinked(master); }, Remote(3028, table, master));
}

int16_t BmxTableAppendConfirm(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.AppendConfirm(); }, Remote(3003, table));
}

int16_t BmxTableAppendCancel(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.AppendCancel(); }, Remote(3004, table));
}

int16_t BmxTableEdit(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.Edit(); }, Remote(3006, table));
}

int16_t BmxTableEditConfirm(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.EditConfirm(); }, Remote(3007, table));
}

int16_t BmxTableEditCancel(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.EditCancel(); }, Remote(3008, table));
}

int16_t BmxTableDeleteRecord(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return c.DeleteRecord(); }, Remote(3005, table));
}

// The buffer may be larger than the record but not smaller. With a record of 120 bytes, a size of
// 100 answers DoesNotFit, and a size of 200 hands on just the first 120 bytes.
int16_t BmxTableGetRecord(int16_t table, void* buffer, int32_t size) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int32_t needed = c.GetRecordSize();
    if (!buffer || size < needed) return rc::DoesNotFit;
    return c.GetRecord(TRecordBuffer(static_cast<uint8_t*>(buffer), std::size_t(needed)));
  }, Remote(3086, table, buffer, size));
}

// Follows the size rule of BmxTableGetRecord: surplus bytes at the end of the caller's buffer are
// ignored.
int16_t BmxTableSetRecord(int16_t table, const void* buffer, int32_t size) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int32_t needed = c.GetRecordSize();
    if (!buffer || size < needed) return rc::DoesNotFit;
    c.SetRecord(TConstRecordBuffer(static_cast<const uint8_t*>(buffer), std::size_t(needed)));
    return 0;
  }, Remote(3088, table, buffer, size));
}

int16_t BmxTableGetRecordSize(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return Clamp16(c.GetRecordSize()); }, Remote(3085, table));
}

// Reads from the record the caller hands in, not from the cursor's current one. A record fetched
// with BmxTableGetRecord can thus be taken apart after the handle has moved on.
int16_t BmxTableGetRecordField(int16_t table, const void* record, int32_t /*unused*/, int16_t column, int16_t kind,
                               void* value, int32_t valueSize, int32_t* length) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // Set before the checks, so an early return leaves a defined length behind.
    if (length) *length = 0;
    if (!record || !value || valueSize < 0) return rc::DoesNotFit;
    if (column < 1 || column > c.GetCountFields()) return rc::UnknownColumn;
    int32_t defined = 0;
    // The const is cast away only because CallerRecord builds a writable buffer type, which both
    // field functions share.
    const int16_t r = c.GetRelation()->GetRecordField(CallerRecord(c, const_cast<void*>(record)), column, kind,
                                                      value, valueSize, defined);
    if (length) *length = defined;
    return r;
  });
}

// Changes the caller's record buffer only; BmxTableSetRecord brings the result to the cursor.
int16_t BmxTableSetRecordField(int16_t table, void* record, int32_t /*unused*/, int16_t column, int16_t kind,
                               const void* value, int32_t valueSize) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // A negative valueSize is the one case in which value may be null, and it is passed on as the
    // last flag of SetRecordField. A null value with size 0 is refused.
    if (!record || (!value && valueSize >= 0)) return rc::DoesNotFit;
    if (column < 1 || column > c.GetCountFields()) return rc::UnknownColumn;
    return c.GetRelation()->SetRecordField(CallerRecord(c, record), column, kind, value, valueSize < 0);
  });
}

// Answers 0 both for a table without a record id column and for a read that leaves the id unset.
int32_t BmxTableGetAutoNo(int16_t table) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    TBmxRelation* relation = c.GetRelation();
    if (!relation->GetHasRecordId()) return 0;
    int32_t id = 0;
    relation->GetRecordId(c.GetAccessor().GetRecordSpan(), id);
    return id;
  }, Remote(30054, table));
}

int16_t BmxTableSetAutoNo(int16_t table, int32_t recordId) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    // Only an engine table takes a record id from outside; other relations are refused before the
    // id column is looked at.
    if (!dynamic_cast<bmxtable::TBmxTable*>(relation)) return rc::InvalidRelationHandle;
    // The id goes into the cursor's record span, and nothing is written to the file here. A table
    // without an id column is left alone, and the call still answers 0.
    if (relation->GetHasRecordId()) relation->SetRecordId(c.GetAccessor().GetRecordSpan(), recordId);
    return 0;
  }, Remote(3096, table, recordId));
}

// Sets the counter of the table, not the id of a record, and works for engine tables only. The
// unused argument has a place just in the remote argument list.
int16_t BmxTableSetNextRecordId(int16_t table, int16_t unused, int32_t recordId) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    auto* engineTable = dynamic_cast<bmxtable::TBmxTable*>(c.GetRelation());
    if (!engineTable) return rc::InvalidRelationHandle;
    return engineTable->SetNextRecordId(recordId);
  }, Remote(3074, table, unused, recordId));
}

int16_t BmxTableGetIdInfo(int16_t table, char* buffer, int16_t maxLength) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    std::u16string text;
    int32_t id = 0;
    // A description is asked for only with an id above 0. Otherwise the text stays empty, and the
    // caller gets an empty string and the answer 0.
    if (relation->GetHasRecordId() && relation->GetRecordId(c.GetAccessor().GetRecordSpan(), id) >= 0 && id > 0)
      relation->DoGetLinkString(id, text);
    CopyOut(buffer, platform::WideToAnsi(text), maxLength);
    return 0;
  }, Remote(3053, table, buffer, maxLength));
}

// --- Columns -----------------------------------------------------------------------------------

int16_t BmxTableGetNumFields(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) { return Clamp16(c.GetCountFields()); }, Remote(3014, table));
}

int16_t BmxTableGetFieldName(int16_t table, int16_t column, char* buffer, int16_t maxLength) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const std::string name = c.GetFieldName(column);
    // A maximum of 0 still writes the zero: the caller learns the length.
    CopyOut(buffer, name, std::max<int16_t>(maxLength, 0));
    // The answer is the length of the whole name even if the buffer received less:
    // "CustomerNumber" with room for 8 characters still answers 14.
    return Clamp16(int32_t(name.size()));
  }, Remote(3045, table, column, buffer, maxLength));
}

int16_t BmxTableGetFieldNo(int16_t table, const char* name) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    std::string text = TextIn(name);
    // Longer names are cut to 40 characters before the search, so what follows the 40th plays no
    // part in it.
    if (text.size() > 40) text.resize(40);
    // A name qualified with a dot is not resolved here and answers 0, the same as an unknown
    // column.
    if (text.find('.') != std::string::npos) return 0;
    // Column numbers start at 1, which leaves 0 free for "not found"; negative results of the
    // search are folded into it.
    return Clamp16(std::max(c.GetRelation()->FindFieldNo(text), 0));
  }, Remote(3066, table, name));
}

int16_t BmxTableGetFieldSpec(int16_t table, int16_t column, ::TBmxFieldSpec* spec) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (!spec) return rc::DoesNotFit;
    brenmox::TBmxFieldSpec engine{};
    const int16_t r = c.GetFieldSpec(column, engine);
    // On failure the caller's structure stays untouched.
    if (r < 0) return r;
    // The interface and the engine each have their own structure of this name. The bytes are
    // copied as a block, so both must keep the same layout; the assertion catches only a
    // difference in size, not two swapped members.
    static_assert(sizeof engine == sizeof *spec);
    std::memcpy(spec, &engine, sizeof *spec);
    return 0;
  }, Remote(3025, table, column, spec));
}

int16_t BmxTableGetDataType(int16_t table, int16_t column) {
  return OnTable(table, [&](TBmxCursor& c) { return c.GetDataType(column); }, Remote(3094, table, column));
}

int16_t BmxTableGetBaseField(int16_t table, int16_t column, char* tableName, int16_t tableMax, char* columnName,
                             int16_t columnMax) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (column < 1 || column > c.GetCountFields()) return rc::UnknownColumn;
    std::string baseTable, baseColumn;
    c.GetBaseField(column, baseTable, baseColumn);
    CopyOut(tableName, baseTable, tableMax);
    CopyOut(columnName, baseColumn, columnMax);
    return 0;
  }, Remote(3046, table, column, tableName, tableMax, columnName, columnMax));
}

int16_t BmxTableGetEnumValue(int16_t table, int16_t column, const char* text) {
  return OnTable(table, [&](TBmxCursor& c) { return c.GetEnumValue(column, TextIn(text)); },
      Remote(3090, table, column, text));
}

int16_t BmxTableGetMaxStrLen(int16_t table, int16_t column) {
  return OnTable(table, [&](TBmxCursor&) { return int16_t(0); }, Remote(3039, table, column));
}

int16_t BmxTableGetStr(int16_t table, const char* columnName, char* buffer, int16_t maxLength) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxRelation* relation = c.GetRelation();
    const int32_t column = FindColumn(table, *relation, columnName);
    if (column < 1) return rc::UnknownColumn;
    std::string text;
    const int16_t r = relation->GetAsStringA(c.GetAccessor().GetRecordSpan(), column, text);
    // A failed read still writes an empty string, so the caller does not find old text in the
    // buffer.
    CopyOut(buffer, r < 0 ? std::string() : text, maxLength);
    // Positive results carry no meaning for the caller and become 0.
    return r < 0 ? r : int16_t(0);
  }, Remote(3044, table, columnName, buffer, maxLength));
}

int16_t BmxTableSetStr(int16_t table, const char* columnName, const char* value) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetFieldAsString({}, TextIn(columnName), TextIn(value)); },
      Remote(3047, table, columnName, value));
}

int16_t BmxTableSetStrW(int16_t table, const char* columnName, const TBmxWideChar* value) {
  return OnTable(table, [&](TBmxCursor& c) { return c.SetFieldAsStringW({}, TextIn(columnName), TextInW(value)); },
      Remote(3048, table, columnName, value));
}

// --- Memo and blob transfer --------------------------------------------------------------------
// One transfer at a time per handle: a second start answers -55, a piece
// without a transfer of its direction -56.

int16_t BmxTableInitSetBlob(int16_t table, int16_t column, int32_t size) {
  // Starts a write of size bytes. The pieces follow with BmxTableSetBlobChunk, and
  // BmxTableDoneSetBlob ends the transfer.
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (column < 1 || column > c.GetCountFields() || !IsTransferColumn(c.GetDataType(column)) || size < 0)
      return rc::UnknownColumn;
    // Columns count from 1, so a transfer column of 0 means that the handle is free. A running
    // read blocks a write just as a running write does.
    if (c.GetAccessor().GetBlobTransferColumn() != 0) return rc::BlobTransferActive;
    return c.InitSetBlob(column, size);
  }, Remote(3503, table, column, size));
}

int16_t BmxTableSetBlobChunk(int16_t table, int32_t position, int32_t length, const void* data) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    // The direction flag is asked rather than the column, because the column is also set during a
    // read.
    if (!c.GetAccessor().GetBlobTransferWrites()) return rc::NoBlobTransfer;
    // A null pointer is refused even for a piece of length 0; the transfer stays open after such a
    // refusal.
    if (!data || position < 0 || length < 0) return rc::EngineError;
    return c.SetBlobChunk(position, length, data);
  }, Remote(3504, table, position, length, data));
}

// Ends a write transfer only. With none running, or during a read, nothing happens and the answer
// is 0, so an extra call does no harm.
int16_t BmxTableDoneSetBlob(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (c.GetAccessor().GetBlobTransferWrites()) c.DoneSetBlob();
    return 0;
  });
}

// Writes a whole value in one call by running start, a single piece and done in turn. A remote
// session gets the value through its own SetBlob instead of the three steps.
int16_t BmxTableSetBlob(int16_t table, int16_t column, const void* data, int32_t length) {
  if (table >= 256 && ClassifyTableHdl(table) == HdlRemote) {
    TBmxRemoteSession* remote = RemoteSession(int16_t(table / 256));
    return remote ? remote->SetBlob(table, column, data, length) : rc::NotSupportedRemotely;
  }
  const int16_t started = BmxTableInitSetBlob(table, column, length);
  // An empty value has no piece to send, so the result of the start is the answer. A negative
  // length was already refused by the start.
  if (started < 0 || length < 1) return started;
  const int16_t written = BmxTableSetBlobChunk(table, 0, length, data);
  // Done follows even if the piece failed. Otherwise the transfer would stay active and block the
  // next start with BlobTransferActive.
  BmxTableDoneSetBlob(table);
  return written;
}

// Answers the length, so the caller can size its buffer before fetching the data with
// BmxTableGetBlobChunk or BmxTablePerformGetBlob.
int32_t BmxTableInitGetBlob(int16_t table, int16_t column, int32_t selector, int16_t* blobKind) {
  return OnTable<int32_t>(table, [&](TBmxCursor& c) -> int32_t {
    // Set ahead of the checks, so a refused start does not leave an old kind in the caller's
    // variable.
    if (blobKind) *blobKind = 0;
    if (column < 1 || column > c.GetCountFields() || !IsTransferColumn(c.GetDataType(column))) return rc::UnknownColumn;
    if (c.GetAccessor().GetBlobTransferColumn() != 0) return rc::BlobTransferActive;
    int32_t kind = 0;
    const int32_t length = c.InitGetBlob(column, selector, kind);
    if (blobKind) *blobKind = int16_t(kind);
    return length;
  }, Remote(3500, table, column, selector, blobKind));
}

int16_t BmxTableGetBlobChunk(int16_t table, int32_t position, int32_t length, void* buffer) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const TBmxAccessor& accessor = c.GetAccessor();
    // Two conditions make a read transfer: a column is set and the direction is not writing.
    if (accessor.GetBlobTransferColumn() == 0 || accessor.GetBlobTransferWrites()) return rc::NoBlobTransfer;
    if (!buffer || position < 0 || length < 0) return rc::EngineError;
    return c.GetBlobChunk(position, length, buffer);
  });
}

// The counterpart of BmxTableDoneSetBlob: it ends a read and leaves a running write alone.
int16_t BmxTableDoneGetBlob(int16_t table) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const TBmxAccessor& accessor = c.GetAccessor();
    if (accessor.GetBlobTransferColumn() != 0 && !accessor.GetBlobTransferWrites()) c.DoneGetBlob();
    return 0;
  });
}

// Fetches the value of a read transfer that BmxTableInitGetBlob has started.
int16_t BmxTablePerformGetBlob(int16_t table, void* buffer, int32_t length) {
  if (table >= 256 && ClassifyTableHdl(table) == HdlRemote) {
    TBmxRemoteSession* remote = RemoteSession(int16_t(table / 256));
    return remote ? remote->PerformGetBlob(table, buffer, length) : rc::NotSupportedRemotely;
  }
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const TBmxAccessor& accessor = c.GetAccessor();
    if (accessor.GetBlobTransferColumn() == 0 || accessor.GetBlobTransferWrites()) return rc::NoBlobTransfer;
    if (!buffer || length < 0) {
      // A bad buffer ends the transfer here, whereas BmxTableGetBlobChunk leaves it open for
      // another try. The caller has to start again with BmxTableInitGetBlob.
      c.DoneGetBlob();
      return rc::EngineError;
    }
    return c.PerformGetBlob(buffer, length);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
