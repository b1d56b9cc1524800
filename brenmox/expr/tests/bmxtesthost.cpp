/*
 * Runs the expression language over tables held in memory, so that tests can compile and evaluate
 * expressions without a real database. A session enters itself in a map by number, where the
 * language's provider finds it, and AddTable gives each relation an accessor that joins the
 * default context. Compile or Parse turn text into code, and Eval runs that code, which reads
 * columns through the accessors. An accessor keeps a record number, a buffer and a note of a load
 * still pending; reads may use the stored bytes, while anything that changes the buffer must
 * complete the load first. The nested loop scan moves the same accessors to find linked records.
 */
#include "brenmox/expr/tests/bmxtesthost.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::testing {

// --- Values ----------------------------------------------------------------------------------------------

TBmxVariant Int(int64_t n) {
  TBmxVariant v;
  BmxVariantSetInt64Value(v, n);
  return v;
}

TBmxVariant Real(double x) {
  TBmxVariant v;
  BmxVariantSetDoubleValue(v, x);
  return v;
}

TBmxVariant Text(std::u16string_view s) {
  TBmxVariant v;
  BmxVariantSetStringValue(v, s);
  return v;
}

TBmxVariant Null() {
  TBmxVariant v;
  BmxVariantSetNullValue(v);
  return v;
}

void SetColumn(TTestRelation& relation, std::vector<uint8_t>& record, int32_t column, const TBmxVariant& value) {
  relation.PutField(record, column, value);
}

// --- Accessor ------------------------------------------------------------------------------------------------

TTestAccessor::TTestAccessor(TTestRelation& relation, uint16_t slot)
    : Relation(relation), Slot(slot), Record(relation.NewRecord()) {}

// Lists the record numbers in the current access order. The list is built anew on each call, so
// changed records, marks or ranges take effect at the next move, at the price of a full sort for
// each step along an index.
std::vector<int32_t> TTestAccessor::Order() {
  std::vector<int32_t> order;
  if (Access == MarkZgr) {
    for (int32_t i = Marks.FindFirst(); i >= 0; i = Marks.FindNext(i)) order.push_back(Marks.GetItem(i));
    return order;
  }
  for (int32_t r = 1; r <= Relation.GetRecordCount(); ++r) order.push_back(r);
  // If the index cannot be opened, the plain record-number order built above is returned instead.
  if (Access == IndexZgr && IndexColumn == 0 && IndexNo >= 0 && Relation.CheckIndexOpen(uint8_t(IndexNo), true)) {
    TBmxIndexFile& index = *Relation.GetIndexFile(uint8_t(IndexNo));
    const size_t size = size_t(index.GetStoredKeySize()) + 8;
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> keyed;
    for (int32_t r : order) {
      std::vector<uint8_t> key(size, 0);
      Relation.CalcIndexInfo(Relation.Records[size_t(r - 1)], index.GetIV(), key.data(), r);
      // An empty bound is passed as a null pointer, meaning no limit on that side. A result other
      // than 0 means the key lies outside the range, and the record is left out.
      if (Relation.TestFilterRange(uint8_t(IndexNo), Lower.empty() ? nullptr : Lower.data(), key.data(),
                                   Upper.empty() ? nullptr : Upper.data()) != 0)
        continue;
      keyed.emplace_back(std::move(key), r);
    }
    // The stable sort keeps records with equal keys in record-number order, so that Next and Prior
    // follow the same sequence every time they rebuild it.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      bool unique = true;
      return Relation.IndexLess(a.first.data(), b.first.data(), unique, index.GetIV());
    });
    order.clear();
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
  }
  if (Access == IndexZgr && IndexColumn > 0) {
    // Without an index file, IndexColumn orders the records by the column's own values: strings by
    // their text, everything else as numbers.
    std::vector<std::pair<TBmxVariant, int32_t>> keyed;
    for (int32_t r : order) {
      TBmxVariant v;
      Relation.GetField(Relation.Records[size_t(r - 1)], IndexColumn, v);
      keyed.emplace_back(std::move(v), r);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first.Kind == bvkString) return a.first.Text < b.first.Text;
      return BmxVariantGetAsExtended(a.first) < BmxVariantGetAsExtended(b.first);
    });
    order.clear();
    for (const auto& k : keyed) order.push_back(k.second);
  }
  return order;
}

void TTestAccessor::Load() {
  // As the engine's accessor, the stored record is copied into the buffer
  // only when the buffer is used: columns read before that read the stored
  // bytes in place. A read set to fail or raise happens here, as before.
  if (RecordNo >= 1 && RecordNo <= Relation.GetRecordCount() && RecordNo != Relation.FailReadAt &&
      RecordNo != Relation.ThrowReadAt && Relation.Records[size_t(RecordNo - 1)].size() == Record.size()) {
    // A deferred load counts as a read at once, whether or not the bytes are ever copied, so
    // StoredReads does not depend on what the caller does next.
    PendingNo = RecordNo;
    ++StoredReads;
    return;
  }
  PendingNo = 0;
  // The buffer is zeroed before the read, so the previous record's columns are gone even if the
  // read fails. With record number 0 the zeroes remain and no read is counted.
  std::fill(Record.begin(), Record.end(), uint8_t(0));
  if (RecordNo >= 1 && RecordNo <= Relation.GetRecordCount()) {
    Relation.ReadRecord(RecordNo, Record);
    ++StoredReads;
  }
}

// Completes a pending load and returns the buffer. Every method that changes or stores the buffer
// goes through here or resets PendingNo itself; otherwise a later load would overwrite its
// changes.
std::vector<uint8_t>& TTestAccessor::Loaded() {
  if (PendingNo > 0) {
    // The mark is cleared together with reading it, so the copy happens once and later edits in
    // the buffer survive further calls.
    const int32_t recordNo = std::exchange(PendingNo, 0);
    std::fill(Record.begin(), Record.end(), uint8_t(0));
    // The relation may have shrunk since the load was noted; the buffer then stays zeroed.
    if (recordNo <= Relation.GetRecordCount()) {
      const std::vector<uint8_t>& stored = Relation.Records[size_t(recordNo - 1)];
      std::copy_n(stored.begin(), std::min(stored.size(), Record.size()), Record.begin());
    }
  }
  return Record;
}

// For reading only. Changes must go through Loaded, since writing to the stored bytes would alter
// the table without a Post.
TConstRecordBuffer TTestAccessor::Bytes() {
  if (PendingNo > 0 && PendingNo <= Relation.GetRecordCount() &&
      Relation.Records[size_t(PendingNo - 1)].size() == Record.size())
    return Relation.Records[size_t(PendingNo - 1)];
  return Loaded();
}

// Gives -1 for an order by IndexColumn too, because that order has no index file behind it.
int16_t TTestAccessor::GetRangeIndexNo() { return Access == IndexZgr && IndexColumn == 0 ? IndexNo : int16_t(-1); }

// The bounds are copied at the index's stored key size, so the caller's keys need not outlive the
// call. A null bound becomes an empty vector, which Order treats as open.
void TTestAccessor::SetRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* upper) {
  const size_t size = size_t(Relation.GetIndexFile(indexNo)->GetStoredKeySize());
  Lower.assign(lower ? lower : nullptr, lower ? lower + size : nullptr);
  Upper.assign(upper ? upper : nullptr, upper ? upper + size : nullptr);
}

void TTestAccessor::ClearRange() {
  Lower.clear();
  Upper.clear();
}

// The value is fetched in every case; the result tells whether it may be used in this mode. Mode 3
// accepts every column. In other modes, with IndexColumn 2, column 2 returns 0 and column 3
// returns 1.
int16_t TTestAccessor::GetField(uint8_t mode, int32_t column, TBmxVariant& value) {
  Relation.GetField(Bytes(), column, value);
  if (mode == 3) return 0;
  if (GetRangeIndexNo() >= 0) {
    int16_t offset = 0;
    return Relation.FindIndexField(column, uint8_t(IndexNo), offset) > 0 ? 0 : 1;
  }
  // Outside evaluation only the key of the current index is known.
  return Access == IndexZgr && IndexColumn == column ? 0 : 1;
}

int16_t TTestAccessor::PutField(int32_t column, const TBmxVariant& value) {
  return Relation.PutField(Loaded(), column, value);
}

int16_t TTestAccessor::GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) {
  TBmxNativeVariant native{};
  Relation.GetFieldNative(Bytes(), column, native);
  // The size is limited to the native value: a negative size copies nothing, and bytes of the
  // caller's buffer beyond the native value are left untouched.
  std::memcpy(buffer, native.data(), size_t(std::clamp<int32_t>(size, 0, int32_t(native.size()))));
  return 0;
}

// Saves the filled buffer and not just the record number, so that unposted edits come back with
// Pop. Range, marks, IndexColumn and edit state are not saved.
void TTestAccessor::Push() { Saved.push_back({RecordNo, Access, IndexNo, Loaded()}); }

void TTestAccessor::Pop() {
  if (Saved.empty()) throw std::logic_error("accessor popped more often than pushed");
  RecordNo = Saved.back().RecordNo;
  Access = Saved.back().Access;
  IndexNo = Saved.back().IndexNo;
  // A load still pending from before the Pop must be dropped, or the next use of the buffer would
  // replace the restored bytes.
  PendingNo = 0;
  Record = std::move(Saved.back().Record);
  Saved.pop_back();
}

// Any kind other than index or marks becomes record-number order. Neither the current record nor
// the range changes.
void TTestAccessor::SetAccess(TBmxAccessType kind, int16_t indexNo) {
  Access = kind == IndexZgr || kind == MarkZgr ? kind : NummerZgr;
  IndexNo = Access == IndexZgr ? indexNo : int16_t(-1);
}

int16_t TTestAccessor::GotoRecord(int32_t recordNo) {
  // A number out of range leaves both position and buffer as they were.
  if (recordNo < 1 || recordNo > Relation.GetRecordCount()) return -19;
  RecordNo = recordNo;
  Load();
  return 0;
}

void TTestAccessor::GetRecord(TRecordBuffer destination) {
  const TConstRecordBuffer record = Bytes();
  std::copy_n(record.begin(), std::min(record.size(), destination.size()), destination.begin());
}

void TTestAccessor::SetRecord(TConstRecordBuffer source) {
  // The current record is loaded first because a shorter source replaces only the front; the
  // remaining bytes stay those of the record.
  std::copy_n(source.begin(), std::min(Record.size(), source.size()), Loaded().begin());
}

int16_t TTestAccessor::First() {
  // Record-number order is every record from 1 on: found without listing it.
  if (Access == NummerZgr) {
    if (Relation.GetRecordCount() < 1) return -19;
    RecordNo = 1;
    Load();
    return 0;
  }
  const std::vector<int32_t> order = Order();
  if (order.empty()) return -19;
  RecordNo = order.front();
  Load();
  return 0;
}

int16_t TTestAccessor::Next() {
  // Without a current record, as after Append or InitRecord, the walk begins at the first one.
  if (RecordNo < 1) return First();
  if (Access == NummerZgr) {
    if (RecordNo >= Relation.GetRecordCount()) return -19;
    ++RecordNo;
    Load();
    return 0;
  }
  const std::vector<int32_t> order = Order();
  const auto at = std::find(order.begin(), order.end(), RecordNo);
  // -19 also comes when the current record is not in the order, for instance because it lies
  // outside the range. The position does not move, so after a full walk the accessor still stands
  // on the last record.
  if (at == order.end() || at + 1 == order.end()) return -19;
  RecordNo = *(at + 1);
  Load();
  return 0;
}

int16_t TTestAccessor::Last() {
  const std::vector<int32_t> order = Order();
  if (order.empty()) return -19;
  RecordNo = order.back();
  Load();
  return 0;
}

int16_t TTestAccessor::Prior() {
  if (RecordNo < 1) return Last();
  const std::vector<int32_t> order = Order();
  const auto at = std::find(order.begin(), order.end(), RecordNo);
  if (at == order.end() || at == order.begin()) return -19;
  RecordNo = *(at - 1);
  Load();
  return 0;
}

int16_t TTestAccessor::Append() {
  // Dropped before the new record is set up; a pending load would otherwise copy the old record
  // over it.
  PendingNo = 0;
  Relation.InitRecord(Record);
  RecordNo = 0;
  EditState = tesAppend;
  return 0;
}

int16_t TTestAccessor::Edit() {
  if (RecordNo < 1) return -19;
  EditState = tesEdit;
  return 0;
}

int16_t TTestAccessor::Post() {
  // A planned failure is used up by one call: it is returned and reset to 0, and the edit state
  // stays, so the next Post can succeed.
  if (WriteFailure < 0) return std::exchange(WriteFailure, int16_t(0));
  // After Edit without a change the load may still be pending, and Record would hold older bytes;
  // it is filled before being stored.
  Loaded();
  if (EditState == tesAppend) {
    const int16_t r = Relation.AppendRecord(Record, nullptr);
    if (r < 0) return r;
    RecordNo = Relation.GetRecordCount();
  } else if (EditState == tesEdit) {
    Relation.Records[size_t(RecordNo - 1)].assign(Record.begin(), Record.end());
  }
  ++StoredWrites;
  EditState = tesBrowse;
  return 0;
}

int16_t TTestAccessor::Cancel() {
  EditState = tesBrowse;
  // Reading the record again discards the edits. After Append the record number is 0, so the
  // buffer ends up zeroed.
  Load();
  return 0;
}

int16_t TTestAccessor::DeleteRecord() {
  if (WriteFailure < 0) return std::exchange(WriteFailure, int16_t(0));
  if (RecordNo < 1 || RecordNo > Relation.GetRecordCount()) return -19;
  const int16_t r = Relation.DeleteRecord(Loaded(), RecordNo);
  if (r < 0) return r;
  ++StoredWrites;
  // Deleting the last of three records leaves the accessor on record 2. Deleting the only one
  // leaves number 0, and Load then zeroes the buffer.
  if (RecordNo > Relation.GetRecordCount()) RecordNo = Relation.GetRecordCount();
  Load();
  return 0;
}

int16_t TTestAccessor::AppendRecord() {
  if (WriteFailure < 0) return std::exchange(WriteFailure, int16_t(0));
  // Stores the buffer as a new record at once, whatever the edit state, which is left unchanged.
  const int16_t r = Relation.AppendRecord(Loaded(), nullptr);
  if (r < 0) return r;
  RecordNo = Relation.GetRecordCount();
  ++StoredWrites;
  return 0;
}

int16_t TTestAccessor::WriteTo(int32_t recordNo) {
  if (WriteFailure < 0) return std::exchange(WriteFailure, int16_t(0));
  if (recordNo < 1 || recordNo > Relation.GetRecordCount()) return -19;
  // Must run before RecordNo changes hands: the buffer may still be waiting for the current
  // record, whose bytes are what goes to recordNo.
  Loaded();
  Relation.Records[size_t(recordNo - 1)].assign(Record.begin(), Record.end());
  RecordNo = recordNo;
  ++StoredWrites;
  return 0;
}

int16_t TTestAccessor::InitRecord() {
  PendingNo = 0;
  Relation.InitRecord(Record);
  RecordNo = 0;
  return 0;
}

int16_t TTestAccessor::GetAsStringW(int32_t column, std::u16string& text) {
  TBmxVariant v;
  Relation.GetField(Bytes(), column, v);
  // Null and empty text both come back as an empty string, so the caller cannot tell them apart.
  text = BmxVariantIsNull(v) ? std::u16string() : platform::AnsiToWide(BmxVariantGetAsString(v));
  return 0;
}

int16_t TTestAccessor::SetAsStringW(int32_t column, std::u16string_view text) {
  TBmxVariant v;
  BmxVariantSetStringValue(v, text);
  return Relation.PutField(Loaded(), column, v);
}

// --- Context -------------------------------------------------------------------------------------------------------

void TTestContext::Add(TBmxEvalAccessor* accessor) {
  const uint16_t slot = accessor->GetRltnIdx();
  Accessors[slot] = accessor;
  Order.push_back(slot);
  Stamp = TBmxDbContext::NewStamp();
  // The first accessor added becomes the primary one; 0 means that none has been chosen yet.
  if (Primary == 0) Primary = slot;
}

TBmxEvalAccessor* TTestContext::GetAccessor(uint16_t slot) { return slot < Accessors.size() ? Accessors[slot] : nullptr; }

// Positions count from 0 in the order of adding. A slot that was never added gives the number of
// slots: with slots 1 and 2 present, slot 2 gives 1 and slot 7 gives 2.
int16_t TTestContext::RltnPosFromRltnIdx(uint16_t slot) {
  const auto at = std::find(Order.begin(), Order.end(), slot);
  return int16_t(at - Order.begin());
}

// --- Link scan ---------------------------------------------------------------------------------------------------------

namespace {

// Every combination of records of the set's relations, in slot order, the
// primary record fixed, that satisfies every link among them.
class TNestedLoopScan : public TBmxLinkScan {
public:
  explicit TNestedLoopScan(const std::vector<TTestSession::TLink>& links) : Links(links) {}
  int16_t Init(TBmxEvalContext* context, uint16_t primary, const TBmxRltnIdxSet& slots) override {
    Context = context;
    Primary = primary;
    Slots.clear();
    // Slot 0 is left out, and so is the primary, whose record the caller has chosen and the scan
    // must not move. A slot without an accessor ends Init with -58.
    for (uint16_t slot = 1; slot <= 254; ++slot)
      if (slots.test(slot) && slot != primary) {
        if (!context->GetAccessor(slot)) return -58;
        Slots.push_back(slot);
      }
    Reset();
    return 0;
  }
  void Reset() override {
    Records.assign(Slots.size(), 0);
    Started = false;
  }
  // On true the accessors stand on the matching records, so their columns can be read directly
  // until the next call.
  bool FindNext() override {
    while (Step()) {
      if (Holds()) return true;
    }
    return false;
  }

private:
  // Counts like an odometer with the last slot fastest. For relations of 2 and 3 records the steps
  // are (1,1), (1,2), (1,3), (2,1), (2,2), (2,3). With no slot besides the primary there is no
  // step, hence no match.
  bool Step() {
    if (Slots.empty()) return false;
    if (!Started) {
      Started = true;
      for (size_t i = 0; i < Slots.size(); ++i) {
        // One empty relation means there is no combination at all.
        if (Count(i) == 0) return false;
        Records[i] = 1;
        Context->GetAccessor(Slots[i])->GotoRecord(1);
      }
      return true;
    }
    for (size_t i = Slots.size(); i-- > 0;) {
      if (Records[i] < Count(i)) {
        Context->GetAccessor(Slots[i])->GotoRecord(++Records[i]);
        // When a slot advances, all slots after it start again at record 1.
        for (size_t j = i + 1; j < Slots.size(); ++j) {
          Records[j] = 1;
          Context->GetAccessor(Slots[j])->GotoRecord(1);
        }
        return true;
      }
    }
    return false;
  }
  int32_t Count(size_t i) { return Context->GetAccessor(Slots[i])->GetRelation()->GetRecordCount(); }
  bool InWalk(uint16_t slot) const {
    return slot == Primary || std::find(Slots.begin(), Slots.end(), slot) != Slots.end();
  }
  bool Holds() {
    for (const TTestSession::TLink& link : Links) {
      // A link with an end outside the walk is skipped, since that accessor's record is not part
      // of the combination.
      if (!InWalk(link.FromSlot) || !InWalk(link.ToSlot)) continue;
      TBmxVariant a, b;
      Context->GetAccessor(link.FromSlot)->GetField(3, link.FromColumn, a);
      Context->GetAccessor(link.ToSlot)->GetField(3, link.ToColumn, b);
      // Both ends are compared as numbers, which suits links that hold record ids.
      if (BmxVariantGetAsExtended(a) != BmxVariantGetAsExtended(b)) return false;
    }
    return true;
  }

  // A reference to the session's list, not a copy: the session must outlive the scan.
  const std::vector<TTestSession::TLink>& Links;
  TBmxEvalContext* Context = nullptr;
  uint16_t Primary = 0;
  std::vector<uint16_t> Slots;
  std::vector<int32_t> Records;
  bool Started = false;
};

}  // namespace

std::unique_ptr<TBmxLinkScan> TTestSession::CreateLinkScan() { return std::make_unique<TNestedLoopScan>(Links); }

// --- Session -----------------------------------------------------------------------------------------------------------

namespace {
// A static inside the function exists from its first use on, whatever the order in which other
// static objects are set up. The map does not own the sessions.
std::map<int16_t, TTestSession*>& Sessions() {
  static std::map<int16_t, TTestSession*> sessions;
  return sessions;
}
}  // namespace

TLanguageStart::TLanguageStart() {
  // The initializer of a local static runs once per process, so many sessions can be created while
  // the language is registered a single time.
  static const bool started = [] {
    bmxcoresolver::RegisterBmxLanguage();
    SetBmxEvalSessionProvider([](int16_t session) -> TBmxEvalSession* {
      const auto at = Sessions().find(session);
      return at == Sessions().end() ? nullptr : at->second;
    });
    return true;
  }();
  (void)started;
}

TTestSession::TTestSession() {
  // Entered before the language is opened, so that a lookup by number during the opening already
  // finds this session.
  Sessions()[Session] = this;
  bmxcoresolver::OpenLanguage(*Services);
  // Names declared outside any unit are reachable, as in a running program.
  Vars().AddAccessibleUnit(0);
}

TTestSession::~TTestSession() {
  bmxcoresolver::CloseLanguage(*Services);
  Sessions().erase(Session);
}

TTestRelation& TTestSession::AddTable(const std::string& name, int16_t level, const std::vector<TColumn>& columns) {
  TTestRelation& relation = AddRelation(name, level, columns);
  const uint16_t slot = relation.GetRltnIdx();
  // The session owns the accessor and the context keeps only its address, which stays valid while
  // further tables are added because each accessor is allocated separately.
  Accessors[slot] = std::make_unique<TTestAccessor>(relation, slot);
  DefaultContext.Add(Accessors[slot].get());
  return relation;
}

TBmxEvalAccessor* TTestSession::GetAccessor(uint16_t slot) {
  const auto at = Accessors.find(slot);
  return at == Accessors.end() ? nullptr : at->second.get();
}

bmxcoresolver::TBmxCoreCoder& TTestSession::Coder() {
  return *static_cast<bmxcoresolver::TBmxCoreCoder*>(Services->GetCoder());
}

bmxcoresolver::TBmxCoreSolver& TTestSession::Solver() {
  return *static_cast<bmxcoresolver::TBmxCoreSolver*>(Services->GetSolver());
}

bmxvars::TBmxVariables& TTestSession::Vars() { return *static_cast<bmxvars::TBmxVariables*>(Services->GetVariables()); }

int16_t TTestSession::Compile(std::u16string_view text, std::string& code, uint16_t relation) {
  // Transform also reports the relations used; the tests calling this need only the code, so the
  // set is dropped.
  TBmxRltnIdxSet used;
  return Coder().Transform(0, relation, code, used, text);
}

int16_t TTestSession::Parse(std::u16string_view text, std::string& code, bool condition, uint16_t relation) {
  bmxcoresolver::TBmxCoreCoder& coder = Coder();
  int16_t r = coder.StartParsing(relation, 1, text);
  if (r == 0) r = condition ? coder.ParseCondition() : coder.ParseExpression();
  // Text left over after a complete expression is an error: in "1 2" the parse ends after 1 with a
  // token still waiting.
  if (r == 0 && coder.Token != bmxcoresolver::tkEnd) r = -err::IllegalCharacter;
  // Set on failure as well, so a test can look at what had been produced up to the error.
  code = coder.Code;
  return r;
}

int16_t TTestSession::Eval(const std::string& code, TBmxVariant& value, uint8_t mode, bool executing) {
  bmxcoresolver::TBmxCoreSolver& solver = Solver();
  // The former executing state is put back after the evaluation, so one call with executing set
  // does not affect the next.
  const bool before = solver.GetExecuting();
  solver.SetExecuting(executing);
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = solver.CalcExpression(0, code, position, mode, value, highest);
  solver.SetExecuting(before);
  return error;
}

TShop AddShopTables(TTestSession& s, bool withRecords) {
  TShop shop;
  shop.Orders = &s.AddTable("Orders", 5,
                            {{"Amount", bctFloat},
                             {"Customer", bctLink, 0, 0, {}, "Customers"},
                             {"Name", bctString, 20},
                             {"Color", bctEnum, 0, 0, {"Red", "Green", "Blue"}},
                             {"Day", bctDate},
                             {"Id", bctRecordId},
                             {"Qty", bctLongInt}});
  shop.Customers = &s.AddTable("Customers", 5,
                               {{"Name", bctString, 20},
                                {"Id", bctRecordId},
                                {"City", bctString, 20},
                                {"Country", bctLink, 0, 0, {}, "Countries"}});
  shop.Countries = &s.AddTable("Countries", 5, {{"Name", bctString, 20}, {"Id", bctRecordId}});
  // Set only now because Orders is created before Customers and the target's slot was not yet
  // known. Column numbers start at 1: 2 is Customer, and 4 in Customers is Country.
  static_cast<TBmxAdlColumnDef*>(shop.Orders->GetColumnDef(2))->LinkedRltnIdx = shop.Customers->GetRltnIdx();
  static_cast<TBmxAdlColumnDef*>(shop.Customers->GetColumnDef(4))->LinkedRltnIdx = shop.Countries->GetRltnIdx();
  for (TTestRelation* r : {shop.Customers, shop.Countries}) {
    // Both link targets get an index on Id and name it as their system index; Orders, which
    // nothing links to, gets none.
    const int16_t ids = r->AddIndex("sys_Inr", "Id", false, 0, nullptr);
    r->SetSystemIndexes(uint8_t(ids), NoIndexNo, NoIndexNo);
  }
  if (!withRecords) return shop;
  const auto add = [](TTestRelation& r, const std::vector<TBmxVariant>& values) {
    std::vector<uint8_t> record = r.NewRecord();
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i].Kind != bvkEmpty) r.PutField(record, int32_t(i + 1), values[i]);
    r.AppendRecord(record, nullptr);
  };
  const auto date = [](int32_t y, int32_t m, int32_t d) {
    TBmxVariant v;
    BmxVariantSetDateValue(v, DatumInTage(MakeBmxDate(y, m, d)));
    return v;
  };
  std::vector<TBmxVariant> row;
  const auto values = [&](auto&&... v) {
    row.clear();
    (row.push_back(std::move(v)), ...);
    // Moving row out leaves it in an unspecified state, which is why each call starts with clear.
    return std::move(row);
  };
  add(*shop.Countries, values(Text(u"Germany"), Int(1)));
  add(*shop.Countries, values(Text(u"France"), Int(2)));
  add(*shop.Customers, values(Text(u"Adams"), Int(1), Text(u"Berlin"), Int(1)));
  add(*shop.Customers, values(Text(u"Baker"), Int(2), Text(u"Paris"), Int(2)));
  // Country 0 matches no country, just as Customer 99 in the last order matches no customer: both
  // are there for links that lead nowhere.
  add(*shop.Customers, values(Text(u"Clark"), Int(3), Text(u"Rome"), Int(0)));
  add(*shop.Orders, values(Real(10.5), Int(1), Text(u"Pen"), Int(1), date(2006, 2, 1), Int(1), Int(3)));
  add(*shop.Orders, values(Real(20.25), Int(2), Text(u"Ink"), Int(3), date(2006, 2, 2), Int(2), Int(7)));
  add(*shop.Orders, values(Real(5), Int(99), Text(u"Cap"), Int(2), date(2006, 2, 3), Int(3), Int(1)));
  // Relies on the three tables having slots 1 to 3, so the shop must be the first thing added to a
  // session. Each accessor then stands on its first record.
  for (uint16_t slot = 1; slot <= 3; ++slot) s.Accessor(slot).First();
  return shop;
}

}  // namespace brenmox::testing
