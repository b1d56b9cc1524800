// Nested queries of expressions run as query expressions of the statement
// layer.

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldexpraggregate.h"
#include "valdrin/sql/vldsqlcommands.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {

namespace {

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
    FDataSet = DataSet;
    // The run before goes only once this one has its tables open: a table
    // that stays open keeps its shared data loaded, so a query run again
    // for every outer row does not read its table's definition each time.
    std::unique_ptr<TVldSQLUnion> previous = std::move(FQuery);
    FResult = nullptr;
    FQuery = Reparse();
    bool readOnly = true;
    FQuery->ExecSQL(FDataSet, false, false, readOnly, dynamic_cast<TVldAO*>(Parent), ParentCursor);
    previous.reset();
    FResult = FQuery->GetResultDataset();
    if (!FResult) throw EVldException(10513, "Nil pointer occured");
    return *this;
  }

  int32_t GetFieldCount() override { return FResult->FieldCount(); }
  int64_t GetRecordCount() override { return FResult->RecordCount(); }
  void GetFirstRowValue(int32_t FieldNo, TVldVariant& Value) override {
    FResult->First();
    FResult->GetFieldValue(Value, FieldNo, false);
  }
  bool Locate(const TVldVariant& Value) override { return IsAnyRecordMatchCondition(doEQ, Value); }
  bool IsAnyRecordMatchCondition(TVldDataOperator Operator, const TVldVariant& Value) override {
    if (Value.GetIsNull()) return false;
    return FResult->GetHandle()->IsAnyRecordMatchCondition(FResult->Fields().Fields(0)->FieldName(), Operator,
                                                          Value);
  }

private:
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
