#pragma once
// What the table tests share in place of the layers above the storage
// engine: a cursor that holds state only (the cursor layer's work is done
// by the tests themselves), an expression that tests a record by a C++
// predicate and proposes index conditions as the SQL layer's would, and the
// field access of the test tables.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin::testing {

// The engine's cursor reduced to its state; the tests play the cursor
// layer.
class TTestCursor : public valdrin::testing::TVldStateCursor {
public:
  ~TTestCursor() override {
    if (CurrentRecordBuffer) FreeRecordBuffer(CurrentRecordBuffer);
    if (OldRecordBuffer) FreeRecordBuffer(OldRecordBuffer);
    if (KeyRecordBuffer) FreeRecordBuffer(KeyRecordBuffer);
  }

  // Binds the cursor to an open table as the cursor layer would.
  void Attach(TVldTableData& Table) {
    TableFieldDefs = std::make_unique<TVldFieldDefs>();
    TableFieldDefs->Assign(Table.GetFieldManager()->GetFieldDefs());
    RecordBitmap.reset();
    Table.InitCursor(*this);
    KeyRecordBufferSize = RecordBufferSize;
    if (!CurrentRecordBuffer) CurrentRecordBuffer = AllocateRecordBuffer();
    if (!OldRecordBuffer) OldRecordBuffer = AllocateRecordBuffer();
    if (!KeyRecordBuffer) KeyRecordBuffer = AllocateRecordBuffer();
    BeforeFirst = true;
    AfterLast = false;
  }
  uint8_t* Record() { return static_cast<uint8_t*>(CurrentRecordBuffer); }
  uint8_t* Key() { return static_cast<uint8_t*>(KeyRecordBuffer); }
};

// A filter expression: Predicate decides for the record it is bound to; it
// proposes one index condition per entry of Proposals, as the SQL layer's
// optimiser would for the indexable parts of a condition. Nodes taken out
// by a chosen condition are counted until they come back.
class TTestExpression : public TVldExpression {
public:
  struct TProposal {
    int32_t IndexID = -1;
    TVldSearchCondition Kind = scEqual;
    int32_t KeyFieldCount = 1;
    std::vector<uint8_t> Key;  // a record buffer holding the key values
    bool Partial = false;
  };

  std::function<bool(const uint8_t* Record)> Predicate;
  std::vector<TProposal> Proposals;
  // The predicate says no more than the proposals together.
  bool OnlyProposals = false;
  const uint8_t* Bound = nullptr;
  int Extracted = 0;
  int Evaluations = 0;

  void AddNode(TVldExpressionNode*) override { --Extracted; }
  void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
  void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray& Conditions, int32_t) override {
    for (TProposal& proposal : Proposals) {
      TVldScanSearchCondition condition(true);
      condition.SearchCondition = proposal.Kind;
      condition.KeyRecordBuffer = proposal.Key.data();
      condition.KeyRecordBufferSize = static_cast<int32_t>(proposal.Key.size());
      condition.KeyFieldCount = proposal.KeyFieldCount;
      condition.IndexID = proposal.IndexID;
      condition.CreatedFromExpression = true;
      condition.PartialKey = proposal.Partial;
      condition.SourceExpressions = {this};
      condition.ExtractedNodes = {reinterpret_cast<TVldExpressionNode*>(&proposal)};
      Conditions.AddCondition(condition);
    }
  }
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
  void ParseForDefaultValueExpression(const std::string&) override {}
  void RemoveExtractedNodes(TVldScanSearchConditionArray& Conditions, int32_t First, int32_t Second) override {
    for (const int32_t chosen : {First, Second == First ? -1 : Second}) {
      if (chosen < 0 || chosen >= Conditions.GetCount()) continue;
      for (TVldExpression* source : Conditions.GetItem(chosen)->SourceExpressions)
        if (source == this) ++Extracted;
    }
  }
  void AssignCursorBuffer(void* RecordBuffer, bool) override { Bound = static_cast<const uint8_t*>(RecordBuffer); }
  bool GetResult() override {
    ++Evaluations;
    return Bound && Predicate && Predicate(Bound);
  }
  bool IsEmpty() override { return OnlyProposals && Extracted >= static_cast<int>(Proposals.size()); }
};

// --- field access of record buffers ----------------------------------------------

inline const TVldFieldDef& FieldOf(TVldTableData& Table, int32_t FieldNo) {
  return *Table.GetFieldManager()->GetFieldDefs().GetFieldDef(FieldNo);
}

inline void SetInt(TVldTableData& Table, void* Record, int32_t FieldNo, int32_t Value) {
  std::memcpy(static_cast<uint8_t*>(Record) + FieldOf(Table, FieldNo).MemoryOffset, &Value, 4);
  SetNullFlag(false, FieldNo, Record);
}

inline int32_t GetInt(TVldTableData& Table, const void* Record, int32_t FieldNo) {
  int32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(Record) + FieldOf(Table, FieldNo).MemoryOffset, 4);
  return value;
}

inline void SetDouble(TVldTableData& Table, void* Record, int32_t FieldNo, double Value) {
  std::memcpy(static_cast<uint8_t*>(Record) + FieldOf(Table, FieldNo).MemoryOffset, &Value, 8);
  SetNullFlag(false, FieldNo, Record);
}

inline double GetDouble(TVldTableData& Table, const void* Record, int32_t FieldNo) {
  double value;
  std::memcpy(&value, static_cast<const uint8_t*>(Record) + FieldOf(Table, FieldNo).MemoryOffset, 8);
  return value;
}

// Texts are written whole, the rest of the field zeroed, so that equal
// records compare equal byte for byte.
inline void SetText(TVldTableData& Table, void* Record, int32_t FieldNo, const std::string& Value) {
  const TVldFieldDef& field = FieldOf(Table, FieldNo);
  uint8_t* place = static_cast<uint8_t*>(Record) + field.MemoryOffset;
  std::memset(place, 0, static_cast<size_t>(field.MemorySize));
  std::memcpy(place, Value.data(), std::min<size_t>(Value.size(), static_cast<size_t>(field.MemorySize - 1)));
  SetNullFlag(false, FieldNo, Record);
}

inline std::string GetText(TVldTableData& Table, const void* Record, int32_t FieldNo) {
  const TVldFieldDef& field = FieldOf(Table, FieldNo);
  const char* place = reinterpret_cast<const char*>(Record) + field.MemoryOffset;
  return std::string(place, strnlen(place, static_cast<size_t>(field.MemorySize)));
}

inline void SetNull(TVldTableData& Table, void* Record, int32_t FieldNo) {
  const TVldFieldDef& field = FieldOf(Table, FieldNo);
  std::memset(static_cast<uint8_t*>(Record) + field.MemoryOffset, 0, static_cast<size_t>(field.MemorySize));
  SetNullFlag(true, FieldNo, Record);
}

inline bool IsNull(const void* Record, int32_t FieldNo) { return CheckNullFlag(FieldNo, Record); }

template <class F>
int32_t CodeOf(F&& Call) {
  try {
    Call();
  } catch (const EVldException& E) {
    return E.GetNativeError();
  }
  return 0;
}

}  // namespace valdrin::testing
