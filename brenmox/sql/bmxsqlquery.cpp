// Queries: the kind of result a query produces and the relation that holds
// it.

#include <algorithm>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {


// The table of a "TABLE name" query: the primitive of a table expression
// of one term, or nullptr.
TBmxSqlTableSimplePrimitive* TablePrimitive(TBmxSqlTableExpression* e) {
  if (!e || e->GetTableExpression() || !e->GetTableTerm() || e->GetTableTerm()->GetTableTerm()) return nullptr;
  auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(e->GetTableTerm()->GetTablePrimitive());
  return simple && !simple->GetTableExpression() ? simple : nullptr;
}

}  // namespace

TBmxQuery::TBmxQuery(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command)
    : TBmxDmlCommand(session, std::move(command)) {}

TBmxQuery::~TBmxQuery() { DropRelations(); }

TBmxSqlQuery* TBmxQuery::GetSqlQuery() const { return static_cast<TBmxSqlQuery*>(SqlCommand.get()); }

bool TBmxQuery::IsCorrelated() const { return GetSqlQuery()->IsCorrelated(); }

int16_t TBmxQuery::GetResultRltnIdx() const {
  if (!ResultRelation || !Session) return 0;
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (Session->GetRelation(slot) == ResultRelation) return slot;
  return 0;
}

std::u16string TBmxQuery::GetResultName() const {
  return ResultRelation ? platform::AnsiToWide(ResultRelation->GetName()) : std::u16string();
}

int32_t TBmxQuery::SplitCommand() {
  const int32_t r = SplitTableExpression(GetSqlQuery()->GetTableExpression());
  if (r < 0) return r;
  return SubCommands ? SubCommands->SplitCommands() : 0;
}

void TBmxQuery::LinkSubCommands() {
  if (SubCommands) LinkTableExpressionSubCommands(GetSqlQuery()->GetTableExpression());
}

int32_t TBmxQuery::OpenTables() {
  Context = std::make_unique<TBmxDbContext>(Session, false);
  for (const std::u16string& name : GetSqlQuery()->GetTableList()) {
    if (name.empty()) continue;
    const int16_t slot = Session->TryOpenTable(name, u"", 0xF8FF, true, false);
    if (slot < 0) return slot;
    if (slot == 0) {
      SetLastError(88, name);
      return -88;
    }
    if (!Context->GetAccessor(uint16_t(slot)))
      Context->AddAccessor(new TBmxAccessor(Session->GetHandle(), uint16_t(slot), "Statement_Base"));
    IncludeRltnIdx(RelationSet, slot);
  }
  return 0;
}

int32_t TBmxQuery::CreateResultSet() {
  TBmxSqlTableExpression* e = GetSqlQuery()->GetTableExpression();
  if (TBmxSqlTableSimplePrimitive* table = TablePrimitive(e)) {
    ProductionKind = pkNone;
    const int16_t slot = binding::FindRltnIdx(Session, table->GetTableName());
    TBmxRelation* base = slot > 0 ? Session->GetRelation(slot) : nullptr;
    if (!base) {
      SetLastError(88, table->GetTableName());
      return -88;
    }
    const std::string name = Session->CalcTemporaryTableName("TableResultSet");
    const int16_t result = Session->OpenVirtualRelation(name, *base);
    if (result <= 0) return result < 0 ? result : -88;
    ResultRelation = Session->GetRelation(result);
    ResultHolder = std::make_unique<TBmxAccessor>(Session->GetHandle(), uint16_t(result), "Statement_ResultSetHolder");
    return 0;
  }
  SetLastError(187, u"SELECT");
  return -187;
}

int32_t TBmxQuery::InitExecution() { return TBmxCommand::InitExecution(); }

int32_t TBmxQuery::Execute() {
  const int32_t r = TBmxCommand::Execute();
  if (r < 0) return r;
  // A view of a table is live: nothing to compute.
  return 0;
}

void TBmxQuery::DropRelations() {
  ResultHolder.reset();
  if (ResultRelation && Session) {
    const int16_t slot = GetResultRltnIdx();
    ResultRelation = nullptr;
    if (slot > 0) Session->CloseRelation(slot, false, true);
  }
  ResultIndexNo = 255;
}

void TBmxQuery::Unprepare() {
  DropRelations();
  TBmxCommand::Unprepare();
  RelationSet = TBmxRltnIdxSet{};
}

}  // namespace brenmox::bmxsql
