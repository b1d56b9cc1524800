// Record assignment from compiled assignment lists (SetRec, EasyAppend,
// EasyReplace, LFieldReplace) and the record scans of the selection and
// link aggregate words (SEL, LOOPRECS, EXISTS, COUNTRECS, SUMRECS).
//
// Whatever fails, the accessors are left as they were: every push is
// popped, every read lock taken is released, and a record opened for
// appending or editing is posted only when every item succeeded, else
// cancelled.

#include <array>
#include <optional>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

constexpr int16_t EqualsMissing = 54, InvalidAccess = 87, NoWritePermission = 160, ChainWithoutRecord = 52;
// The relation right to change records.
constexpr uint16_t RightChange = 2;

// The column type number is the index, so the order is fixed: type 16 finds LongInt only because
// places 14 and 15 are kept. SetRec puts these names into its mismatch text.
const char* const DataTypeNames[] = {"Char", "String", "Int16", "Float", "Byte", "Boolean", "Date", "Memo",
                                     "Enum", "RecordId", "Link", "Blob", "Relation", "Time", "", "",
                                     "LongInt", "DateTime", "WideString", "WideMemo", "Int64", "Guid"};

// A number below 0 or past the table gives an empty name instead of a read outside the array.
std::string DataTypeName(int16_t type) {
  return type >= 0 && type < int16_t(std::size(DataTypeNames)) ? DataTypeNames[type] : std::string();
}

// The relation an assignment list writes to, and where its items lie.
struct TListHead {
  // Slot 0 means that the head names no relation; EasyAppend and EasyReplace then end with
  // TableNameExpected.
  uint16_t Slot = 0;
  int32_t Start = 1;
  int32_t End = 1;  // one past the last position of the list
};

// Positions are 1-based: position p is code[p - 1]. A list under tgTable has three head bytes and
// one byte after its items, so a code of 20 bytes has its items at positions 4 to 19 and End is
// 20. A list that starts with tgField or tgChain has no head: its first item also tells the
// relation, Start stays 1 and End is the size plus 1.
TListHead ReadListHead(std::string_view code, TBmxEvalContext* context) {
  TListHead head;
  head.End = int32_t(code.size()) + 1;
  if (code.empty()) return head;
  switch (uint8_t(code[0])) {
    case tgTable:
      if (code.size() >= 2) head.Slot = uint8_t(code[1]);
      head.Start = 4;
      head.End = int32_t(code.size());
      break;
    case tgField:
      if (code.size() >= 2) head.Slot = uint8_t(code[1]);
      break;
    // This is the relation the chain starts from, not the one the value goes to; SetRec takes that
    // from the end of the chain.
    case tgChain: head.Slot = context ? context->GetPrimaryRltnIdx() : uint16_t(0); break;
    default: break;
  }
  return head;
}

// Pushes an accessor and pops it when it goes.
class TPushed {
public:
  explicit TPushed(TBmxEvalAccessor* accessor) : Accessor(accessor) {
    if (Accessor) Accessor->Push();
  }
  ~TPushed() {
    if (Accessor) Accessor->Pop();
  }
  // Not copyable, since two copies would pop a single push twice.
  TPushed(const TPushed&) = delete;
  TPushed& operator=(const TPushed&) = delete;

private:
  TBmxEvalAccessor* Accessor;
};

// Read locks on relations, released when it goes.
class TReadLocks {
public:
  ~TReadLocks() {
    // Released in the reverse of the order in which they were taken.
    for (auto i = Held.rbegin(); i != Held.rend(); ++i) (*i)->EndRead();
  }
  // Returns what WaitRead gave. Only a granted lock (0) is remembered, so a refused one is not
  // released by the destructor.
  int16_t Take(TBmxRelation* relation) {
    const int16_t r = relation->WaitRead();
    if (r == 0) Held.push_back(relation);
    return r;
  }

private:
  std::vector<TBmxRelation*> Held;
};

}  // namespace

// --- Assignment lists -------------------------------------------------------------------------------------

void TBmxCoreSolver::SetRec(const std::string& code, bool skipKeyCheck, bool checkOnly, int16_t& error) {
  const bool executing = !checkOnly;
  const TListHead head = ReadListHead(code, GetEvalContext());
  int32_t pos = head.Start;
  error = 0;
  ErrorText.clear();
  const auto fail = [&](int16_t code, std::string_view text) {
    SetError(code, text);
    error = code;
  };
  while (pos < head.End && error <= 0) {
    error = 0;
    const uint8_t tag = uint8_t(code[size_t(pos - 1)]);
    uint8_t slot = 0;
    uint16_t column = 0;
    bool chain = false;
    int32_t linkedRecord = 0;
    if (tag == tgChain) {
      TBmxChain steps;
      if (!ExtractDirectChain(code, pos, steps)) {
        error = err::IncompleteExpression;
        break;
      }
      // GetChain takes three bytes per step: the slot, then the low and the high byte of the
      // column. Column 300 becomes 44 and 1. The loop includes index Count, so a Count of 2 gives
      // three entries, nine bytes.
      std::array<uint8_t, 3 * BmxMaxChainSteps> raw{};
      for (int32_t k = 0; k <= steps.Count; ++k) {
        raw[size_t(3 * k)] = steps.Steps[size_t(k)].Slot;
        raw[size_t(3 * k + 1)] = uint8_t(steps.Steps[size_t(k)].Column);
        raw[size_t(3 * k + 2)] = uint8_t(steps.Steps[size_t(k)].Column >> 8);
      }
      std::array<uint8_t, ChainIndexBufferSize> buffer{};
      uint16_t finalSlot = 0;
      const int16_t r = GetChain(raw.data(), steps.Count, finalSlot, column, buffer.data());
      // GetChain leaves the accessor of the final slot pushed, even when it found no record. It is
      // popped here, before the breaks below can leave the loop; the record number is still at
      // hand in buffer.
      if ((r == 0 || r == -err::RecNotFound) && finalSlot != 0)
        if (TBmxEvalSession* session = GetEvalSession())
          if (TBmxEvalAccessor* pushed = session->GetAccessor(finalSlot)) pushed->Pop();
      // While only checking, a chain that ends at no record is accepted, because the list can be
      // right whatever the records hold at the moment. When executing it is an error.
      if (r < 0 && !(r == -err::RecNotFound && !executing)) {
        error = r == -1 ? err::NotADLTable : int16_t(-r);
        break;
      }
      linkedRecord = GetKeyRecordNo(buffer.data());
      if (finalSlot == 0 || (executing && linkedRecord < 1)) {
        error = ChainWithoutRecord;
        break;
      }
      slot = uint8_t(finalSlot);
      chain = true;
    } else if (tag == tgField && pos + 3 <= int32_t(code.size())) {
      ExtractField(code, pos, slot, column);
      // Plain fields must belong to the head relation, because that is the relation in which the
      // caller has a record open.
      if (slot != head.Slot) {
        error = err::SyntaxError;
        break;
      }
    } else {
      error = err::SyntaxError;
      break;
    }
    if (pos > int32_t(code.size()) || (uint8_t(code[size_t(pos - 1)]) != tgEqual &&
                                        uint8_t(code[size_t(pos - 1)]) != tgAssign)) {
      error = EqualsMissing;
      break;
    }
    ++pos;
    TBmxVariant value;
    uint16_t highest = 0;
    // Moves pos past the expression. Only a positive result is an error; anything else is set back
    // to 0 so that the loop goes on.
    error = CalcExpression(CurrentObject, code, pos, executing ? 3 : 1, value, highest);
    if (error > 0) break;
    error = 0;
    TBmxEvalSession* session = GetEvalSession();
    TBmxEvalAccessor* accessor = chain ? (session ? session->GetAccessor(slot) : nullptr) : GetEvalAccessor(slot);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
    if (!relation || column < 1 || column > relation->GetColumnCount()) {
      error = err::TableNameExpected;
      break;
    }
    // Rights matter only when writing, so a list can be checked without the right to change the
    // relation.
    if (executing && (relation->GetRights() & RightChange) == 0) {
      fail(NoWritePermission, relation->GetFullName());
      break;
    }
    const int16_t type = relation->GetDataType(column);
    // A value of kind empty or any skips the type test. A calculated column is refused whatever
    // the value is, under the same error number.
    if ((value.Kind != bvkEmpty && value.Kind != bvkAny && !relation->TypeOkay(type, value.Kind)) ||
        relation->GetCalculated(column)) {
      fail(err::TypeMismatch, GetTypeName(value.Kind) + " -> " + DataTypeName(type));
      break;
    }
    if (executing) {
      if (chain) {
        const int16_t r = LFieldReplace(slot, column, value, linkedRecord);
        if (r < 0) error = int16_t(-r);
      } else {
        const int16_t indexNo = accessor->GetRangeIndexNo();
        const int32_t recordNo = accessor->GetRecordNo();
        // Guards the order the accessor is using: when it stands on an existing record and its
        // range index is built from columns, a column of that index cannot be assigned, since the
        // record would change its place in that order. Indexes on expressions are not tested.
        // EasyAppend skips the check, as a new record has no place yet.
        if (!skipKeyCheck && indexNo >= 0 && recordNo >= 1 && recordNo <= accessor->GetRecordCount() &&
            relation->CheckIndexOpen(uint8_t(indexNo), true)) {
          TBmxIndexFile* index = relation->GetIndexFile(uint8_t(indexNo));
          if (index && !index->GetIsExpression() && HasIndexFieldNo(index->GetIV(), column)) {
            fail(InvalidAccess, index->GetIndexName());
            break;
          }
        }
        const int16_t r = accessor->PutField(column, value);
        if (r < 0) error = int16_t(-r);
      }
      if (error > 0) break;
    }
    // After an item the list either ends or goes on with tgAnd; any other byte is reported as a
    // missing comma.
    if (pos < head.End) {
      if (uint8_t(code[size_t(pos - 1)]) != tgAnd) {
        fail(err::ExpressionExpected, ",");
        break;
      }
      ++pos;
    }
  }
  // The coder gets the start of the list and the position reached, so the message can be tied to
  // the place of the error.
  if (error > 0)
    if (TBmxCoreCoder* coder = GetCoder()) {
      try {
        coder->SetReconvert(error, ErrorText, 0, code, head.Start, pos, true);
      } catch (const std::exception&) {
        // The error itself stands even when its message cannot be made.
      }
    }
}

// Installs the context (the solver's own Context when none is given), opens a new record, has
// SetRec fill it and posts it. The head slot is taken out of slots in a check as well. The guard
// puts the former context back on every way out, an exception included.
void TBmxCoreSolver::EasyAppend(const std::string& code, bool checkOnly, TBmxEvalContext* context,
                                TBmxRltnIdxSet& slots, int16_t& error) {
  TBmxEvalContext* previous = SetEvalContext(context ? context : Context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  error = 0;
  const TListHead head = ReadListHead(code, GetEvalContext());
  TBmxEvalAccessor* accessor = head.Slot ? GetEvalAccessor(head.Slot) : nullptr;
  if (!accessor) {
    error = err::TableNameExpected;
    return;
  }
  slots.reset(head.Slot);
  if (!checkOnly) {
    error = accessor->Append();
    // No record was opened, so there is nothing to cancel.
    if (error < 0) return;
  }
  SetRec(code, true, checkOnly, error);
  // A check has opened no record either, so it leaves before Post and Cancel.
  if (checkOnly) return;
  if (error == 0) {
    error = accessor->Post();
    if (error == 0) return;
  }
  // Nothing half-filled may be posted later by someone else.
  accessor->Cancel();
}

// Works like EasyAppend, but on the record the accessor stands on, and SetRec keeps its key check
// because that record already has a place in the index order.
void TBmxCoreSolver::EasyReplace(const std::string& code, bool checkOnly, TBmxEvalContext* context,
                                 int16_t& error) {
  TBmxEvalContext* previous = SetEvalContext(context ? context : Context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  error = 0;
  TBmxEvalContext* installed = GetEvalContext();
  const TListHead head = ReadListHead(code, installed);
  if (head.Slot == 0) {
    error = err::TableNameExpected;
    return;
  }
  // With Executing off, a write needs an accessor that the installed context already has for this
  // slot. The test comes before GetEvalAccessor, so that call cannot supply one instead.
  if (!checkOnly && !Executing && !(installed && installed->GetAccessor(head.Slot))) {
    TBmxRelation* relation = GetRelation(head.Slot);
    SetError(InvalidAccess, relation ? relation->GetName() : std::string());
    error = InvalidAccess;
    return;
  }
  TBmxEvalAccessor* accessor = GetEvalAccessor(head.Slot);
  if (!accessor) {
    error = err::TableNameExpected;
    return;
  }
  if (!checkOnly) {
    error = accessor->Edit();
    if (error < 0) return;
  }
  SetRec(code, false, checkOnly, error);
  if (checkOnly) return;
  if (error == 0) {
    error = accessor->Post();
    if (error == 0) return;
  }
  accessor->Cancel();
}

// The two unnamed parameters have no effect. When there is no database context or no session, null
// is passed on and the other overload falls back to Context.
void TBmxCoreSolver::EasyReplace(const std::string& code, bool checkOnly, bool, TBmxDbContext* context, int16_t,
                                 int16_t& error) {
  TBmxEvalSession* session = GetEvalSession();
  EasyReplace(code, checkOnly, context && session ? session->FindContext(context) : nullptr, error);
}

// Writes one column of one record as a complete edit of its own and returns 0 or the code of the
// first step that failed; later steps are then skipped and the edit is cancelled. The push keeps
// the accessor's former position, which comes back after the post or the cancel.
int16_t TBmxCoreSolver::LFieldReplace(uint16_t slot, uint16_t column, const TBmxVariant& value, int32_t recordNo) {
  TBmxEvalSession* session = GetEvalSession();
  TBmxEvalAccessor* accessor = session ? session->GetAccessor(slot) : nullptr;
  if (!accessor) accessor = GetEvalAccessor(slot);
  if (!accessor) return int16_t(-err::TableNameExpected);
  TPushed pushed(accessor);
  int16_t r = accessor->GotoRecord(recordNo);
  if (r == 0) r = accessor->Edit();
  if (r == 0) r = accessor->PutField(column, value);
  if (r == 0) r = accessor->Post();
  if (r != 0) accessor->Cancel();
  return r;
}

// --- Scans ----------------------------------------------------------------------------------------------------

void TBmxCoreSolver::SpecialFunction(uint8_t tag, TBmxVariant& value) {
  TBmxRltnIdxSet slots;
  if (!ExtractRltnIdxSet(Code, Position, slots)) {
    SetError(err::IncompleteExpression);
    // Placed past the end, so that nothing more of this code is read.
    Position = int32_t(Code.size()) + 1;
    return;
  }
  if (HighestRltnPos < 1) HighestRltnPos = 1;
  std::string argument;
  ReadString(argument);
  if (HasError()) return;
  TBmxEvalContext* context = GetEvalContext();
  // The primary relation takes part anyway. Naming it alone must leave the set empty, or the
  // simple walk would not be chosen.
  if (context) slots.reset(context->GetPrimaryRltnIdx());
  BmxVariantSetInt64Value(value, 0);
  // In every mode but 3 the word yields integer 0, which gives the surrounding expression a kind
  // to check against, and no record is read.
  if (Mode != 3) {
    TestFC();
    return;
  }
  if (tag == tgSel) {
    ErrorCode = int16_t(-EasySel(CurrentObject, slots, argument, value));
  } else if (slots.none()) {
    ErrorCode = int16_t(-CompleteFileOp(tag, argument, value));
  } else {
    DoADL(CurrentObject, tag, slots, argument, value);
  }
}

// Tests the condition once against the records as they stand and gives 1 or 0. The condition may
// itself contain scan words, so Selecting and FactorOnly are saved and put back.
int16_t TBmxCoreSolver::EasySel(int16_t objectId, const TBmxRltnIdxSet&, const std::string& code,
                                TBmxVariant& value) {
  const bool selecting = Selecting, factorOnly = FactorOnly;
  Selecting = true;
  FactorOnly = false;
  struct TRestore {
    TBmxCoreSolver& S;
    bool Selecting, FactorOnly;
    ~TRestore() {
      S.Selecting = Selecting;
      S.FactorOnly = FactorOnly;
    }
  } restore{*this, selecting, factorOnly};
  std::string condition = code;
  const int16_t r = TestSelektion(objectId, condition, 2);
  if (r < 0) return r;
  int16_t error = 0;
  uint16_t levels = 0;
  BmxVariantSetInt64Value(value, X_Passt(objectId, condition, 3, error, levels) ? 1 : 0);
  return int16_t(-error);
}

// Handles the words over the primary relation alone. Returns 0 or a negative error, which
// SpecialFunction turns positive. The locks are declared after the push, so they are released
// before the accessor goes back to its former position.
int16_t TBmxCoreSolver::CompleteFileOp(uint8_t tag, const std::string& code, TBmxVariant& value) {
  TBmxEvalContext* context = GetEvalContext();
  const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
  TBmxEvalAccessor* accessor = context ? context->GetAccessor(primary) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return int16_t(-err::TableNameExpected);
  // Restored on every path, also when the argument or the lock fails.
  TPushed pushed(accessor);
  std::string condition = code;
  // The result -32768 is let through; other negative results end the call before a lock is taken.
  if (const int16_t r = TestSelektion(0, condition, 2); r < 0 && r != -32768) return r;
  TBmxRltnIdxSet own;
  own.set(primary);
  if (tag == tgLink) ClearSummen(0, own, false);
  TReadLocks locks;
  if (const int16_t r = locks.Take(relation); r != 0) return r;
  // A count an index decides alone reads no record.
  if (int64_t keys = 0; (tag == tgCountRecs || tag == tgExists) && CountFromKeys(*accessor, condition, tag == tgExists, keys)) {
    BmxVariantSetInt64Value(value, tag == tgExists ? int64_t(keys > 0) : keys);
    return 0;
  }
  accessor->SetBestAccess(code);
  BmxVariantSetInt64Value(value, 0);
  int16_t error = 0;
  // Counts and sums walk the records as the scans do, reading them where
  // the table read them ahead when the walk allows it.
  if (tag == tgLinkSum) {
    TExpressionScan sum(*this, condition);
    int16_t added = 0;
    error = sum.WalkRecords(*accessor, [&](int32_t, const TBmxVariant& item) {
      // The sum starts as integer 0 and takes its kind from the items: 2 and 3 give integer 5,
      // while 2 and 0.5 give real 2.5. The walk learns only whether to go on, so the error code is
      // kept outside the lambda.
      added = AddVariants(value, item);
      return added >= 0;
    });
    if (error <= 0 && added < 0) error = int16_t(-added);
    return error > 0 ? int16_t(-error) : int16_t(0);
  }
  TConditionScan scan(*this, condition);
  if (tag != tgLink) {
    int64_t count = 0;
    error = scan.WalkRecords(*accessor, [&](int32_t) {
      ++count;
      // EXISTS stops at the first hit, so count ends as 1 or 0 and serves as its result.
      return tag != tgExists;
    });
    BmxVariantSetInt64Value(value, count);
    return error > 0 ? int16_t(-error) : int16_t(0);
  }
  // The running sums read the current records through the accessor.
  for (int16_t moved = accessor->First(); moved == 0 && error <= 0; moved = accessor->Next()) {
    uint16_t levels = 0;
    const bool holds = scan.Passes(error, levels);
    if (error == 0 && holds) {
      BmxVariantSetInt64Value(value, 1);
      if (const int16_t r = CheckSummen(own); r < 0) error = int16_t(-r);
    }
    if (error > 0) break;
  }
  return error > 0 ? int16_t(-error) : int16_t(0);
}

// Walks the combinations of linked records that the link scan delivers and evaluates the argument
// at each. Errors go into ErrorCode, not into a return value; on the early exits value keeps the 0
// that SpecialFunction gave it.
void TBmxCoreSolver::DoADL(int16_t objectId, uint8_t tag, const TBmxRltnIdxSet& slots, const std::string& code,
                           TBmxVariant& value) {
  const bool selecting = Selecting, factorOnly = FactorOnly, rating = IndexRating;
  Selecting = true;
  FactorOnly = false;
  IndexRating = false;
  struct TRestore {
    TBmxCoreSolver& S;
    bool Selecting, FactorOnly, Rating;
    ~TRestore() {
      S.IndexRating = Rating;
      S.Selecting = Selecting;
      S.FactorOnly = FactorOnly;
    }
  } restore{*this, selecting, factorOnly, rating};
  if (tag == tgLink) ClearSummen(0, slots, false);
  TBmxEvalContext* context = GetEvalContext();
  TBmxEvalSession* session = GetEvalSession();
  const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
  if (!context || !session) {
    SetError(err::TableNameExpected);
    return;
  }
  session->SetPrimaryRltnIdx(primary);
  // The read locks of every relation the walk reads, and the accessors the
  // walk moves, as they were afterwards.
  TReadLocks locks;
  std::vector<std::unique_ptr<TPushed>> pushed;
  for (uint16_t slot = 1; slot <= 254; ++slot) {
    // The primary relation is locked too, although it is missing from slots.
    if (slot != primary && !slots.test(slot)) continue;
    TBmxEvalAccessor* accessor = context->GetAccessor(slot);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : GetRelation(slot);
    if (!accessor || !relation) {
      SetError(err::TableNameExpected, "#" + std::to_string(slot));
      return;
    }
    if (const int16_t r = locks.Take(relation); r != 0) {
      ErrorCode = int16_t(-r);
      return;
    }
    // The primary accessor is not pushed, because the walk is fixed to its record; TBackToRecord
    // below looks after it. As that guard is declared later it runs first, while the locks are
    // still held.
    if (slot != primary) pushed.push_back(std::make_unique<TPushed>(accessor));
  }
  // A plan that stops in the middle of its walk may leave the primary
  // accessor off the record the walk was fixed to; it goes back there.
  struct TBackToRecord {
    TBmxEvalAccessor* Accessor;
    int32_t RecordNo;
    ~TBackToRecord() {
      if (Accessor && Accessor->GetRecordNo() != RecordNo) {
        if (RecordNo > 0) Accessor->GotoRecord(RecordNo);
        else Accessor->ToBoT();
      }
    }
  } back{context->GetAccessor(primary), context->GetAccessor(primary) ? context->GetAccessor(primary)->GetRecordNo() : 0};
  std::unique_ptr<TBmxLinkScan> scan = session->CreateLinkScan();
  if (!scan) {
    SetError(err::UnsupportedFeature, "link scan");
    return;
  }
  if (const int16_t r = scan->Init(context, primary, slots); r < 0) {
    ErrorCode = int16_t(-r);
    return;
  }
  std::string condition = code;
  const int16_t checked = TestSelektion(objectId, condition, 2);
  // A failed check does not return. The positive ErrorCode keeps the loop from starting, and the
  // switch below still gives value its kind.
  ErrorCode = checked < 0 ? int16_t(-checked) : int16_t(0);
  scan->Reset();
  double sum = 0;
  int64_t count = 0;
  bool found = false, lastHeld = false;
  TBmxRltnIdxSet withSlot0 = slots;
  withSlot0.set(0);
  std::optional<TConditionScan> test;
  std::optional<TExpressionScan> summed;
  if (tag != tgLinkSum) test.emplace(*this, condition, objectId);
  else summed.emplace(*this, condition, objectId);
  while (ErrorCode <= 0 && scan->FindNext()) {
    if (tag == tgLinkSum) {
      TBmxVariant item;
      uint16_t highest = 0;
      ErrorCode = summed->Calculate(item, highest);
      // Unlike the sum in CompleteFileOp this one is always real: 2 and 3 give 5.0. A null item
      // adds nothing, and a kind that is no number is a mismatch.
      if (item.Kind == bvkInteger || item.Kind == bvkReal) {
        sum += item.Kind == bvkReal ? BmxVariantGetDouble(item) : double(BmxVariantGetInt64(item));
      } else if (ErrorCode <= 0 && !BmxVariantIsNull(item)) {
        SetError(err::TypeMismatch, GetTypeName(item.Kind) + "->Real");
      }
      continue;
    }
    int16_t error = 0;
    uint16_t levels = 0;
    // For EXISTS the loop ends at the first hit, so lastHeld is true exactly when a combination
    // was found, and stays false when there was none.
    lastHeld = test->Passes(error, levels);
    if (error > 0) {
      ErrorCode = error;
      break;
    }
    if (!lastHeld) continue;
    ++count;
    if (tag == tgLink) {
      found = true;
      if (const int16_t r = CheckSummen(slots); r < 0) ErrorCode = int16_t(-r);
    }
    if (tag == tgExists) break;
  }
  switch (tag) {
    case tgLink:
      // A last check after the walk, now with slot 0 in the set. Its error counts only when the
      // walk itself ended without one.
      if (const int16_t r = CheckSummen(withSlot0); r < 0 && ErrorCode <= 0) ErrorCode = int16_t(-r);
      BmxVariantSetDoubleValue(value, found ? 1.0 : 0.0);
      break;
    case tgExists: BmxVariantSetInt64Value(value, lastHeld ? 1 : 0); break;
    case tgCountRecs: BmxVariantSetInt64Value(value, count); break;
    default: BmxVariantSetDoubleValue(value, sum); break;
  }
}

// --- Registration -----------------------------------------------------------------------------------------------

namespace {
void ScanWords(TBmxCoreSolver& solver, uint8_t tag, TBmxVariant& value) { solver.SpecialFunction(tag, value); }
}  // namespace

// Must run before expressions with these words are evaluated, since the tags reach SpecialFunction
// through this table of handlers.
void RegisterBmxScanWords() {
  for (uint8_t tag : {tgSel, tgLink, tgExists, tgCountRecs, tgLinkSum}) SetBmxTagHandler(tag, &ScanWords);
}

}  // namespace brenmox::bmxcoresolver
