#pragma once
// Test support for the expression language and the layers above it: a
// session of in-memory test relations (brenmox/tables/tests/bmxtestrelation)
// with accessors (record-number order, one ordered index per accessor, a
// mark order, edit states, saved positions), evaluation contexts over them,
// and the session the coder and the solver find by its number, with the
// language's own symbol store, coder and solver opened on it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox::testing {

enum TTestEditState : uint8_t { tesBrowse, tesAppend, tesEdit };

// A record pointer on one test relation.
class TTestAccessor : public TBmxEvalAccessor {
public:
  TTestAccessor(TTestRelation& relation, uint16_t slot);

  // --- TBmxEvalAccessor
  TBmxRelation* GetRelation() override { return &Relation; }
  uint16_t GetRltnIdx() override { return Slot; }
  int16_t GetField(uint8_t mode, int32_t column, TBmxVariant& value) override;
  int16_t PutField(int32_t column, const TBmxVariant& value) override;
  int16_t GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) override;
  void Push() override;
  void Pop() override;
  void SetAccess(TBmxAccessType kind, int16_t indexNo) override;
  int16_t GotoRecord(int32_t recordNo) override;
  int32_t GetRecordNo() override { return RecordNo; }
  void GetRecord(TRecordBuffer destination) override;
  void SetRecord(TConstRecordBuffer source) override;
  TConstRecordBuffer GetRecordBytes() override { return Bytes(); }
  // Record-number order without a range: First and Next give every record.
  bool WalksRecordOrder() override { return Access == NummerZgr && !HasRange(); }
  // An index of the relation (SetAccess(IndexZgr, n) with no index column
  // of the accessor's own): its key order, within the range when one is set.
  int16_t GetRangeIndexNo() override;
  void SetRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* upper) override;
  void ClearRange() override;
  bool HasRange() const { return !Lower.empty() || !Upper.empty(); }

  // --- Moves in the access order: 0, or -19 at either end.
  int16_t First() override;
  int16_t Last() override;
  int16_t Next() override;
  int16_t Prior() override;
  void ToBoT() override { RecordNo = -1; }
  int32_t GetRecordCount() override { return Relation.GetRecordCount(); }
  // The ordered index of this accessor: the records ordered by the column,
  // ties by record number. Its key holds that column.
  void SetIndexColumn(int32_t column) { IndexColumn = column; }
  TBmxAccessType GetAccessType() const { return Access; }

  // --- Editing
  TTestEditState GetEditState() const { return EditState; }
  int16_t Append() override;  // a new, initialised record buffer
  int16_t Edit() override;    // the current record
  int16_t Post() override;    // writes the buffer, back to browsing
  int16_t Cancel() override;
  uint8_t GetEditMode() override { return uint8_t(EditState); }
  int16_t DeleteRecord() override;
  int16_t AppendRecord() override;
  int16_t WriteTo(int32_t recordNo) override;
  int16_t InitRecord() override;
  int16_t GetAsStringW(int32_t column, std::u16string& text) override;
  int16_t SetAsStringW(int32_t column, std::u16string_view text) override;
  TBmxBookmarkList* GetMarks() override { return &Marks; }
  // The next edit or write answers this (negative) instead, once.
  int16_t WriteFailure = 0;
  TBmxBookmarkList Marks{1000};
  // How often the accessor read or wrote a stored record (a record read in
  // a checking mode would count here).
  int32_t StoredReads = 0;
  int32_t StoredWrites = 0;
  int32_t PushDepth() const { return int32_t(Saved.size()); }
  std::vector<uint8_t>& Buffer() { return Loaded(); }

private:
  struct TState {
    int32_t RecordNo;
    TBmxAccessType Access;
    int16_t IndexNo;
    std::vector<uint8_t> Record;
  };
  std::vector<int32_t> Order();
  void Load();
  // The record buffer, with the stored record copied in when it is still
  // to come; the current record's bytes, in place while it is.
  std::vector<uint8_t>& Loaded();
  TConstRecordBuffer Bytes();

  TTestRelation& Relation;
  uint16_t Slot;
  int32_t RecordNo = -1;
  TBmxAccessType Access = NummerZgr;
  int16_t IndexNo = -1;
  int32_t IndexColumn = 0;
  TTestEditState EditState = tesBrowse;
  std::vector<uint8_t> Record;
  // The stored record the buffer is still to be filled from; 0 when none.
  int32_t PendingNo = 0;
  std::vector<TState> Saved;
  std::vector<uint8_t> Lower, Upper;  // empty: open on that side
};

// Accessors by slot in the order they were added; the first is primary.
class TTestContext : public TBmxEvalContext {
public:
  void Add(TBmxEvalAccessor* accessor);  // not owned
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override;
  int16_t RltnPosFromRltnIdx(uint16_t slot) override;
  uint16_t GetPrimaryRltnIdx() override { return Primary; }
  void SetPrimaryRltnIdx(uint16_t slot) override { Primary = slot; }
  uint64_t GetStamp() override { return Stamp; }
  uint16_t Primary = 0;

private:
  std::array<TBmxEvalAccessor*, 256> Accessors{};
  std::vector<uint16_t> Order;
  uint64_t Stamp = TBmxDbContext::NewStamp();
};

// Registers the language (once) and the provider that finds test sessions,
// before the table fixture makes the session's services.
struct TLanguageStart {
  TLanguageStart();
};

// A session of test relations that the coder and the solver of its number
// find. Each slot has an accessor of the session; the default context holds
// them in slot order.
class TTestSession : private TLanguageStart, public TTableFixture, public TBmxEvalSession {
public:
  TTestSession();
  ~TTestSession() override;

  // A relation in the next slot with an accessor of the session on its
  // first record (none when empty).
  TTestRelation& AddTable(const std::string& name, int16_t level, const std::vector<TColumn>& columns);
  TTestAccessor& Accessor(uint16_t slot) { return *Accessors.at(slot); }

  TBmxServices* GetServices() override { return Services.get(); }
  TBmxRelationSlots* GetSlots() override { return Slots.get(); }
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override;
  TBmxEvalContext* GetDefaultContext() override { return &DefaultContext; }
  // Contexts that stand for native ones (which serve the tests as tokens).
  TBmxEvalContext* FindContext(TBmxDbContext* native) override {
    const auto at = NativeContexts.find(native);
    return at == NativeContexts.end() ? nullptr : at->second;
  }
  std::map<TBmxDbContext*, TBmxEvalContext*> NativeContexts;
  bool GetUserBreak() override { return UserBreak; }
  uint16_t GetPrimaryRltnIdx() override { return LinkPrimary; }
  void SetPrimaryRltnIdx(uint16_t slot) override { LinkPrimary = slot; }

  bmxcoresolver::TBmxCoreCoder& Coder();
  bmxcoresolver::TBmxCoreSolver& Solver();
  bmxvars::TBmxVariables& Vars();

  // Compiles with the character-level compiler over every open table:
  // the result (0 or negative).
  int16_t Compile(std::u16string_view text, std::string& code, uint16_t relation = 0);
  // Compiles with the grammar: a condition or an expression.
  int16_t Parse(std::u16string_view text, std::string& code, bool condition, uint16_t relation = 0);
  // Evaluates in a mode (the executing flag as given): the error code.
  int16_t Eval(const std::string& code, TBmxVariant& value, uint8_t mode = 3, bool executing = true);

  bool UserBreak = false;
  uint16_t LinkPrimary = 0;

  // The links of the nested-loop link scan: a combination of records holds
  // when every link between two of its relations has equal values in both
  // columns.
  struct TLink {
    uint16_t FromSlot;
    int32_t FromColumn;
    uint16_t ToSlot;
    int32_t ToColumn;
  };
  std::vector<TLink> Links;
  std::unique_ptr<TBmxLinkScan> CreateLinkScan() override;
  // The session's transaction as a count of its steps, and the tables a
  // program asked to be made.
  int16_t BeginTransaction() override {
    if (InTransaction) return -20;
    InTransaction = true;
    return 0;
  }
  int16_t EndTransaction(bool commit) override {
    if (!InTransaction) return -21;
    InTransaction = false;
    (commit ? Commits : Rollbacks)++;
    return 0;
  }
  int16_t CloneRelation(uint16_t slot, std::string_view name, int32_t, int16_t) override {
    Cloned.push_back(std::to_string(slot) + ":" + std::string(name));
    return 0;
  }
  bool InTransaction = false;
  int32_t Commits = 0, Rollbacks = 0;
  std::vector<std::string> Cloned;

private:
  std::map<uint16_t, std::unique_ptr<TTestAccessor>> Accessors;
  TTestContext DefaultContext;
};

// Three linked tables in slots 1 to 3, the fixed store state of the
// language's tests:
//   Orders:    Amount Float, Customer Link to Customers, Name String 20,
//              Color Enum (Red, Green, Blue), Day Date, Id RecordId,
//              Qty LongInt
//   Customers: Name String 20, Id RecordId, City String 20,
//              Country Link to Countries
//   Countries: Name String 20, Id RecordId
// Customers and Countries have record-id indexes. With records: Countries
// Germany (1), France (2); Customers Adams (1, Berlin, Germany), Baker (2,
// Paris, France), Clark (3, Rome, no country); Orders (10.5, Adams, "Pen",
// Red, 1.2.2006, 3), (20.25, Baker, "Ink", Blue, 2.2.2006, 7), (5, customer
// 99 that does not exist, "Cap", Green, 3.2.2006, 1). Each accessor stands on
// its first record.
struct TShop {
  TTestRelation* Orders = nullptr;
  TTestRelation* Customers = nullptr;
  TTestRelation* Countries = nullptr;
};
TShop AddShopTables(TTestSession& session, bool withRecords);

// Relations of a record, for building test data: column values by number.
void SetColumn(TTestRelation& relation, std::vector<uint8_t>& record, int32_t column, const TBmxVariant& value);
TBmxVariant Int(int64_t n);
TBmxVariant Real(double x);
TBmxVariant Text(std::u16string_view s);
TBmxVariant Null();

}  // namespace brenmox::testing
