#pragma once
// What the coder and the solver need of the local session they serve: the
// session's services and relation slots, the accessors that column
// references read and write, and the evaluation contexts that group those
// accessors. The interfaces live here, beside the local session and its
// accessors; the expression language, a layer above, reaches them only
// through these interfaces, which this layer's objects are wrapped in
// (tests wrap in-memory stand-ins).
//
// A session is found by its number through the provider installed with
// SetBmxEvalSessionProvider; the coder and the solver of a session ask for
// it when they are made and again whenever they had none.
//
// Everything here belongs to the session's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox {

// One relation slot's record pointer, as the expression language uses it.
class TBmxEvalAccessor {
public:
  virtual ~TBmxEvalAccessor() = default;
  virtual TBmxRelation* GetRelation() = 0;
  virtual uint16_t GetRltnIdx() = 0;
  // Evaluation mode 3: the column of the current record, 0. Any other mode:
  // the value from the key of the current index when that key holds the
  // column (0), else from the record buffer and 1. A negative engine code
  // on failure.
  virtual int16_t GetField(uint8_t mode, int32_t column, TBmxVariant& value) = 0;
  // Stores a value in the column of the current record buffer: 0 or a
  // negative engine code (-50 for an enumeration text that names no value).
  virtual int16_t PutField(int32_t column, const TBmxVariant& value) = 0;
  // The column's stored bytes from the current record, at most `size`.
  virtual int16_t GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) = 0;
  // Save and restore position, access order and range; in pairs.
  virtual void Push() = 0;
  virtual void Pop() = 0;
  virtual void SetAccess(TBmxAccessType kind, int16_t indexNo) = 0;
  // 0, or -19 when there is no such record.
  virtual int16_t GotoRecord(int32_t recordNo) = 0;
  // -1 before the first record, 0 for a new record, else the record number.
  virtual int32_t GetRecordNo() = 0;
  // Copies of the current record buffer (the relation's record size).
  virtual void GetRecord(TRecordBuffer destination) = 0;
  virtual void SetRecord(TConstRecordBuffer source) = 0;
  // The tables layer's own accessor behind this one, when there is one.
  virtual TBmxAccessor* GetNative() { return nullptr; }
  // What condition analysis needs to narrow the accessor's walk: the index
  // it reads by when its access order is an index (access kind 2), else
  // -1; a range on that index from two keys (nullptr: open on that side;
  // keys as the relation's VariantsToIndex writes them); and no range. The
  // defaults serve through the native accessor.
  virtual int16_t GetRangeIndexNo();
  virtual void SetRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* upper);
  virtual void ClearRange();

  // What the record, index and mark words do with an accessor. Moves in the
  // access order answer 0, or -19 at either end; ToBoT leaves no current
  // record, so that Next reaches the first and Prior the last. Editing
  // answers 0 or a negative engine code. The defaults serve through the
  // native accessor (-187 without one).
  virtual int16_t First();
  virtual int16_t Last();
  virtual int16_t Next();
  virtual int16_t Prior();
  virtual void ToBoT();
  virtual int32_t GetRecordCount();
  // 0 browsing, 1 appending, 2 editing.
  virtual uint8_t GetEditMode();
  virtual int16_t Append();
  virtual int16_t Edit();
  virtual int16_t Post();
  virtual int16_t Cancel();
  virtual int16_t DeleteRecord();
  // The record buffer as a new record, or written over record `recordNo`.
  virtual int16_t AppendRecord();
  virtual int16_t WriteTo(int32_t recordNo);
  // An empty record buffer (record number 0).
  virtual int16_t InitRecord();
  virtual int16_t GetAsStringW(int32_t column, std::u16string& text);
  virtual int16_t SetAsStringW(int32_t column, std::u16string_view text);
  // The accessor's record marks; nullptr when it keeps none.
  virtual TBmxBookmarkList* GetMarks();
  // Lets the accessor choose the index order that serves a condition best
  // (with its range); the test accessor keeps its order.
  virtual void SetBestAccess(const std::string& condition);
  // What the edit lock of a record is taken for; nullptr takes it for no
  // one in particular.
  virtual IRelationListener* GetListener();
  // The full-text result that restricts the accessor; nullptr when none.
  virtual TBmxFulltextResult* GetFullTextResult();
  // The key of the current entry while the accessor walks an index (the
  // record number, then the key parts); nullptr when it keeps none.
  virtual const uint8_t* GetCurrentKey();
  // The bytes of the current record as GetField reads them in evaluation
  // mode 3, valid until the accessor moves or its buffer changes; empty
  // when the accessor cannot show them (its columns are then read through
  // GetField only). The default serves through the native accessor.
  virtual TConstRecordBuffer GetRecordBytes();
  // Whether First and Next give every record of the relation in record
  // order: no index order, range, filter, marks or full-text result. A walk
  // may then read the records from the relation instead of moving the
  // accessor. The default asks the native accessor (false without one).
  virtual bool WalksRecordOrder();
};

// A set of accessors, one per relation slot, in the order they were added.
class TBmxEvalContext {
public:
  virtual ~TBmxEvalContext() = default;
  // nullptr when the context has no accessor for the slot.
  virtual TBmxEvalAccessor* GetAccessor(uint16_t slot) = 0;
  // The slot's position (from 0) in the context's order, or the number of
  // relations when the slot is not part of it.
  virtual int16_t RltnPosFromRltnIdx(uint16_t slot) = 0;
  virtual uint16_t GetPrimaryRltnIdx() = 0;
  // Makes a slot of the context its primary relation.
  virtual void SetPrimaryRltnIdx(uint16_t /*slot*/) {}
  virtual TBmxDbContext* GetNative() { return nullptr; }
  // The slots of the context's relations; the default asks the native
  // context, else takes every slot with an accessor.
  virtual void GetRltnIdxSet(TBmxRltnIdxSet& set);
  // A stamp (from TBmxDbContext::NewStamp) that changes whenever an
  // accessor of the context is added, replaced or removed or the order
  // changes, so that evaluations may keep what they looked up in the
  // context (accessors by slot, positions) from one call to the next while
  // it stays; 0, the default, keeps nothing.
  virtual uint64_t GetStamp() { return 0; }
};

// The walk of a link aggregate over the records linked to the primary
// record: the combinations of records of the relations of a set that the
// session's link model joins to the primary relation, with the primary
// relation fixed to its current record. Each step puts the context's
// accessors of those relations on the next combination. The session makes
// it from its link model and query plan; tests use a nested loop.
class TBmxLinkScan {
public:
  virtual ~TBmxLinkScan() = default;
  // 0, or a negative engine code (nothing to walk then).
  virtual int16_t Init(TBmxEvalContext* context, uint16_t primary, const TBmxRltnIdxSet& slots) = 0;
  // Before the first combination.
  virtual void Reset() = 0;
  // The next combination; false after the last.
  virtual bool FindNext() = 0;
};

// The local session as the expression language sees it.
class TBmxEvalSession {
public:
  virtual ~TBmxEvalSession() = default;
  virtual TBmxServices* GetServices() = 0;
  // The session's relation slots (relations by slot and name, the set of
  // open slots).
  virtual TBmxRelationSlots* GetSlots() = 0;
  // The session's own accessor of a slot, nullptr when none.
  virtual TBmxEvalAccessor* GetAccessor(uint16_t slot) = 0;
  // The session's own context (its default accessors). The solver keeps
  // the answer while that context's stamp stays the same (see GetStamp):
  // a session that comes to answer another context first changes the
  // stamp of the one it answered, which lives as long as the session.
  virtual TBmxEvalContext* GetDefaultContext() = 0;
  // The context that stands for a context of the tables layer, nullptr
  // when it has none.
  virtual TBmxEvalContext* FindContext(TBmxDbContext* /*native*/) { return nullptr; }
  // Set while a long operation is asked to stop.
  virtual bool GetUserBreak() { return false; }
  // The link model's primary relation slot.
  virtual uint16_t GetPrimaryRltnIdx() { return 0; }
  virtual void SetPrimaryRltnIdx(uint16_t /*slot*/) {}
  // A walk over linked records; nullptr when the session has none.
  virtual std::unique_ptr<TBmxLinkScan> CreateLinkScan() { return nullptr; }
  // The session's transaction (it spans every table): 0 or a negative
  // engine code; -187 when the session keeps none.
  virtual int16_t BeginTransaction() { return -err::UnsupportedFeature; }
  virtual int16_t EndTransaction(bool /*commit*/) { return -err::UnsupportedFeature; }
  // A new table with the columns of the slot's relation: 0 or a negative
  // engine code.
  virtual int16_t CloneRelation(uint16_t /*slot*/, std::string_view /*name*/, int32_t /*firstRecordId*/,
                                int16_t /*level*/) {
    return -err::UnsupportedFeature;
  }
  // Empties the target accessor's record buffer and fills it with the
  // source accessor's current record, column by column as the session maps
  // the two relations; nothing is written. 0 or a negative engine code.
  virtual int16_t SetRecord(TBmxEvalAccessor& /*source*/, TBmxEvalAccessor& /*target*/) { return -err::UnsupportedFeature; }
};

using TBmxEvalSessionProvider = std::function<TBmxEvalSession*(int16_t session)>;
// Installs the provider (an empty one takes it back); answers the previous.
TBmxEvalSessionProvider SetBmxEvalSessionProvider(TBmxEvalSessionProvider provider);
// The session of that number, nullptr when there is none.
TBmxEvalSession* GetBmxEvalSession(int16_t session);

}  // namespace brenmox
