// Nested queries of expressions run as query expressions of the statement
// layer.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/expression/vldexprpredicate.h"
#include "valdrin/sql/vldsqlcommands.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {

namespace {

bool HoldsQuery(const TVldExprNode* Node) {
  if (!Node) return false;
  if (dynamic_cast<const TVldExprNodeSubqueryBase*>(Node)) return true;
  return std::any_of(Node->Operands.begin(), Node->Operands.end(),
                     [](const std::unique_ptr<TVldExprNode>& Operand) { return HoldsQuery(Operand.get()); });
}

// A query's tree takes the expressions of its clauses over, so every plan
// and every run parses the query's tokens again from where it began.
class TVldSQLSubquery final : public TVldSubqueryQuery, public TVldSubqueryResult {
public:
  TVldSQLSubquery(TVldDataSet* DataSet, TVldLexer& Lexer)
      : FDataSet(DataSet), FLexer(Lexer), FCommandNo(Lexer.GetCurrentCommandNo()),
        FTokenNo(Lexer.GetCurrentTokenNo()) {
    // Parsing leaves the lexer on the first token after the query.
    FQuery = std::make_unique<TVldSQLUnion>(&FLexer, FDataSet);
  }

  bool AllConditionsApplied(TVldRelationalOperator* Parent) override {
    auto query = Reparse();
    auto tree = query->BuildAOTree(FDataSet, true, dynamic_cast<TVldAO*>(Parent), nullptr, true);
    return query->AllConditionsApplied();
  }
  TVldAdvancedFieldType GetFirstFieldType() override {
    auto query = Reparse();
    auto tree = query->BuildAOTree(FDataSet, true, nullptr, nullptr, true);
    return tree->GetFieldType(tree->GetFieldNoByVisibleNumber(0));
  }
  int32_t GetFirstFieldSize() override {
    auto query = Reparse();
    auto tree = query->BuildAOTree(FDataSet, true, nullptr, nullptr, true);
    return tree->GetFieldSize(tree->GetFieldNoByVisibleNumber(0));
  }
  TVldSubqueryResult& Execute(TVldDataSet* DataSet, TVldRelationalOperator* Parent,
                              TVldCursor* ParentCursor) override {
    TVldAO* parentAO = Parent ? Parent->AsPlanOperator() : nullptr;
    if (FLive && DataSet == FDataSet && parentAO == FLiveParent && ParentCursor == FLiveCursor) {
      // The plan of the run before reads the table itself through the
      // filter: bound again to the enclosing row as it is now, it gives
      // this row's answer without a parse, a table to open or a copy.
      if (TVldAO* root = FQuery->GetRoot(); root && root->GetFilter()) {
        if (FBoundOnce && FResult->GetHandle() && FResult->GetHandle()->SQLFilter == root->GetFilter()) {
          // Bound to this enclosing query already, its fields found: only
          // the enclosing row's buffer may have moved, and the table's
          // record marks belong to the last row.
          if (ParentCursor) root->GetFilter()->AssignCursorBuffer(ParentCursor->CurrentRecordBuffer, true);
          FResult->GetHandle()->DisableRecordBitmap();
        } else {
          FResult->SetSQLFilter(root->GetFilter(), parentAO, ParentCursor);
        }
      }
      FLiveCount = -1;
      FFirstRowKept = false;
      return *this;
    }
    // A query run again under the same enclosing query is correlated: from
    // its second run on it may answer with the table itself, to be run
    // again from there. (A query that runs once keeps a copy, so that the
    // statement's own writes do not change its answer.)
    const bool again = FRuns > 0 && parentAO == FLiveParent && ParentCursor == FLiveCursor;
    ++FRuns;
    FLiveParent = parentAO;
    FLiveCursor = ParentCursor;
    FLive = false;
    FDataSet = DataSet;
    // The run before goes only once this one has its tables open: a table
    // that stays open keeps its shared data loaded, so a query run again
    // for every outer row does not read its table's definition each time.
    std::unique_ptr<TVldSQLUnion> previous = std::move(FQuery);
    FResult = nullptr;
    FQuery = Reparse();
    bool readOnly = true;
    // A run for the keys alone asks for the table as it stands, which a
    // plan of any other shape does not change.
    const bool keysOnly = FKeysWanted && !again;
    FKeysWanted = false;
    FKeysRead = false;
    FKeys.clear();
    FQuery->ExecSQL(FDataSet, false, again || keysOnly, readOnly, parentAO, ParentCursor);
    previous.reset();
    FResult = FQuery->GetResultDataset();
    if (!FResult) RaiseNilPointer(err::SubqueryTableNil);
    if (keysOnly) {
      const TVldAO* plan = FQuery->GetRoot();
      if (plan && plan->IsTable()) {
        if (!plan->IsDistinct() && ReadTableIntegerKeys()) {
          FKeysRead = true;
          FLive = false;
          FUniqueKey.clear();
          FBoundOnce = false;
          FLiveCount = -1;
          FFirstRowKept = false;
          return *this;
        }
        // Keys that cannot be read so come from a copy of the rows, as
        // for any other run.
        previous = std::move(FQuery);
        FResult = nullptr;
        FQuery = Reparse();
        FQuery->ExecSQL(FDataSet, false, false, readOnly, parentAO, ParentCursor);
        previous.reset();
        FResult = FQuery->GetResultDataset();
        if (!FResult) RaiseNilPointer(err::SubqueryTableNil);
      }
    }
    // Only a plain filtered table is run again as it stands: every other
    // plan has materialised its rows.
    const TVldAO* root = FQuery->GetRoot();
    FLive = again && root && root->IsTable() && !root->IsDistinct();
    // A unique index whose columns the filter pins holds at most one row
    // for each outer row: none is looked for after it.
    FUniqueKey = FLive ? TVldAOTable::UniqueKeyValues(root->GetFilter(), FResult->GetHandle())
                       : std::vector<TVldExprNode*>();
    // The run just made bound the filter to this enclosing query; a query
    // nested in it keeps state of its own that binding resets.
    FBoundOnce = FLive && root->GetFilter() && !HoldsQuery(root->GetFilter()->RootNode.get());
    FLiveCount = -1;
    FFirstRowKept = false;
    return *this;
  }

  int32_t GetFieldCount() override { return FResult->FieldCount(); }
  int64_t GetRecordCount() override {
    if (!FLive) return FResult->RecordCount();
    // A table seen through a filter would count by marking every row of
    // its view, and then look each step up among the marks: a query that
    // answers for one enclosing row has few rows, walked at once.
    if (FLiveCount < 0) {
      // A unique key the filter pins finds the one row in its index,
      // without walking the table's view.
      if (!FUniqueKey.empty()) {
        auto* table = static_cast<TVldAOTable*>(FQuery->GetRoot());
        const int32_t rows = table->LookUpPinnedRow();
        if (rows >= 0) {
          FLiveCount = rows;
          if (rows > 0) {
            const int32_t fields = FResult->FieldCount();
            FFirstRow.resize(static_cast<size_t>(std::max(fields, 0)));
            for (int32_t i = 0; i < fields; ++i) {
              auto& kept = FFirstRow[static_cast<size_t>(i)];
              if (!kept) kept = std::make_unique<TVldVariant>();
              table->GetLookedUpValue(i, *kept);
            }
            FFirstRowKept = true;
          }
          return FLiveCount;
        }
      }
      FLiveCount = 0;
      for (FResult->First(); !FResult->Eof(); FResult->Next()) {
        if (FLiveCount++ > 0) continue;
        // The first row is what a scalar or row query reads next: kept,
        // so that it is not looked up again.
        // Read straight into the kept values, whose buffers a value of the
        // same size takes again row after row.
        const int32_t fields = FResult->FieldCount();
        FFirstRow.resize(static_cast<size_t>(std::max(fields, 0)));
        for (int32_t i = 0; i < fields; ++i) {
          auto& kept = FFirstRow[static_cast<size_t>(i)];
          if (!kept) kept = std::make_unique<TVldVariant>();
          FResult->GetFieldValue(*kept, i, false);
        }
        FFirstRowKept = true;
        // Pinned to non-null values, a unique key has no second row.
        if (!FUniqueKey.empty() && std::none_of(FUniqueKey.begin(), FUniqueKey.end(), [](TVldExprNode* Value) {
              return Value->GetDataValue()->GetIsNull();
            }))
          break;
      }
    }
    return FLiveCount;
  }
  void GetFirstRowValue(int32_t FieldNo, TVldVariant& Value) override {
    if (FLive && FFirstRowKept && FieldNo >= 0 && static_cast<size_t>(FieldNo) < FFirstRow.size()) {
      Value.Assign(*FFirstRow[static_cast<size_t>(FieldNo)], true);
      return;
    }
    FResult->First();
    FResult->GetFieldValue(Value, FieldNo, false);
  }
  bool Locate(const TVldVariant& Value) override { return IsAnyRecordMatchCondition(doEQ, Value); }
  bool ReadFirstColumn(const std::function<void(const TVldVariant&)>& Visit) override {
    // A live answer follows the enclosing row: its rows are not fixed.
    if (FLive || !FResult || FResult->FieldCount() < 1) return false;
    TVldVariant value;
    for (FResult->First(); !FResult->Eof(); FResult->Next()) {
      value.Clear();
      FResult->GetFieldValue(value, 0, false);
      Visit(value);
    }
    FResult->First();
    return true;
  }
  void PreferIntegerKeys() override { FKeysWanted = true; }
  bool ReadFirstColumnIntegers(std::vector<int64_t>& Keys) override {
    if (FKeysRead) {
      Keys.insert(Keys.end(), FKeys.begin(), FKeys.end());
      return true;
    }
    // Only a result made for this run, whose records are its rows: a live
    // answer follows the enclosing row, and a table shown through a filter
    // or a DISTINCT has records that are no rows of it.
    const TVldAO* root = FQuery ? FQuery->GetRoot() : nullptr;
    if (FLive || !FResult || !root || root->IsTable() || FResult->Filtered() || FResult->FieldCount() < 1)
      return false;
    TVldLocalCursor* handle = FResult->GetHandle();
    if (!handle || !handle->FieldDefs || !handle->TableFieldDefs || handle->IsViewRestricted() ||
        handle->FieldDefs->GetCount() < 1 || handle->RecordBufferSize <= 0)
      return false;
    const TVldFieldDefs& table = *handle->TableFieldDefs;
    for (int32_t i = 0; i < table.GetCount(); ++i)
      if (IsBLOBFieldType(table.GetFieldDef(i)->BaseType)) return false;
    const TVldDataSet::TVldIntegerField field =
        FResult->PrepareIntegerField(handle->FieldDefs->GetFieldDef(0)->BaseFieldNo);
    if (!field.Valid) return false;
    const size_t before = Keys.size();
    std::vector<uint8_t> record(static_cast<size_t>(handle->RecordBufferSize));
    const TVldGetRecordResult walked = handle->ReadEveryRecord(record.data(), [&](const TVldPageItemID&) {
      int64_t key = 0;
      if (TVldDataSet::ReadIntegerFieldOf(record.data(), field, key)) Keys.push_back(key);
      return true;
    });
    if (walked == grrOK) return true;
    Keys.resize(before);
    return false;
  }
  bool IsAnyRecordMatchCondition(TVldDataOperator Operator, const TVldVariant& Value) override {
    if (Value.GetIsNull()) return false;
    return FResult->GetHandle()->IsAnyRecordMatchCondition(FResult->Fields().Fields(0)->FieldName(), Operator,
                                                          Value);
  }

private:
  // The first column's integer keys of the table a run shows as it stands
  // (its nulls left out), read row by row as the table's search finds
  // them; false where that column is no integer column of the table.
  bool ReadTableIntegerKeys() {
    TVldLocalCursor* handle = FResult->GetHandle();
    if (FResult->FieldCount() < 1 || !handle || !handle->FieldDefs || handle->FieldDefs->GetCount() < 1) return false;
    const TVldDataSet::TVldIntegerField field =
        FResult->PrepareIntegerField(handle->FieldDefs->GetFieldDef(0)->BaseFieldNo);
    if (!field.Valid) return false;
    // Taken from each record as the table's search accepts it, where the
    // search hands them over; else row by row through the table's view.
    const TVldGetRecordResult read = handle->ReadFilteredRecords([&](const void* Record, int32_t Size) {
      int64_t key = 0;
      if (field.Offset + field.Size <= Size &&
          TVldDataSet::ReadIntegerFieldOf(static_cast<const uint8_t*>(Record), field, key))
        FKeys.push_back(key);
    });
    if (read == grrOK) return true;
    FKeys.clear();
    for (FResult->First(); !FResult->Eof(); FResult->Next()) {
      int64_t key = 0;
      if (FResult->ReadIntegerField(field, key)) FKeys.push_back(key);
    }
    return true;
  }

  std::unique_ptr<TVldSQLUnion> Reparse() {
    const int32_t command = FLexer.GetCurrentCommandNo();
    const int32_t token = FLexer.GetCurrentTokenNo();
    FLexer.SetCurrentCommandNo(FCommandNo);
    FLexer.SetCurrentTokenNo(FTokenNo);
    std::unique_ptr<TVldSQLUnion> query;
    try {
      query = std::make_unique<TVldSQLUnion>(&FLexer, FDataSet);
    } catch (...) {
      FLexer.SetCurrentCommandNo(command);
      FLexer.SetCurrentTokenNo(token);
      throw;
    }
    FLexer.SetCurrentCommandNo(command);
    FLexer.SetCurrentTokenNo(token);
    return query;
  }

  TVldDataSet* FDataSet;
  TVldLexer& FLexer;
  int32_t FCommandNo;
  int32_t FTokenNo;
  std::unique_ptr<TVldSQLUnion> FQuery;
  TVldTable* FResult = nullptr;
  // The enclosing query of the last run, and whether FQuery's plan can be
  // run again for its next row.
  int64_t FRuns = 0;
  TVldAO* FLiveParent = nullptr;
  TVldCursor* FLiveCursor = nullptr;
  bool FLive = false;
  // The rows of the live answer once counted in this run, else -1.
  int64_t FLiveCount = -1;
  // The values of the live answer's first row, read while counting.
  std::vector<std::unique_ptr<TVldVariant>> FFirstRow;
  bool FFirstRowKept = false;
  // The values the live plan's filter gives the columns of a unique index
  // of its table, else empty.
  std::vector<TVldExprNode*> FUniqueKey;
  // Whether the live plan's filter is bound to the enclosing query of the
  // runs to come and can follow its row by the row's buffer alone.
  bool FBoundOnce = false;
  // A run for the first column's integer keys alone was asked for, and the
  // keys its run read from the table.
  bool FKeysWanted = false;
  bool FKeysRead = false;
  std::vector<int64_t> FKeys;
};

}  // namespace

void InstallVldSQLStatementServices() {
  TVldExpressionServices services =
      MakeVldExpressionServices([](TVldDataSet* DataSet, TVldLexer& Lexer) {
        return std::unique_ptr<TVldSubqueryQuery>(std::make_unique<TVldSQLSubquery>(DataSet, Lexer));
      });
  services.GetDataSetNames = [](TVldDataSet* DataSet, std::string& DatabaseName, std::string& SessionName) {
    if (!DataSet) return;
    DatabaseName = DataSet->GetDatabaseName();
    SessionName = DataSet->GetSessionName();
  };
  SetVldExpressionServices(std::move(services));
}

}  // namespace valdrin
