// Queries: the kind of result a query produces and the relation that holds
// it.

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <typeinfo>
#include <utility>

#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxqueryexecplan.h"
#include "brenmox/sql/bmxqueryplanner.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

// The SELECT block of a plain SELECT query, or nullptr.
TBmxSqlSelectExpression* SelectOf(TBmxSqlTableExpression* e) {
  if (!e || e->GetTableExpression() || !e->GetTableTerm() || e->GetTableTerm()->GetTableTerm()) return nullptr;
  return dynamic_cast<TBmxSqlSelectExpression*>(e->GetTableTerm()->GetTablePrimitive());
}

// Whether the SQL texts of two expressions are equal but for letter case,
// as a GROUP BY expression is matched with a select element. Two columns
// named alike print the same text: they are told so without printing it,
// which looks every name up among the words of both languages.
bool SameSqlTextIgnoringCase(const TBmxExpression& a, const TBmxExpression& b) {
  const TBmxFactor* fa = a.GetSingleFactor();
  const TBmxFactor* fb = b.GetSingleFactor();
  if (fa && fb && fa->GetIsColumnName() && fb->GetIsColumnName()) {
    const auto& ca = static_cast<const TBmxSimpleFactor&>(*fa);
    const auto& cb = static_cast<const TBmxSimpleFactor&>(*fb);
    if (ca.GetSign() == cb.GetSign() && ca.GetText() == cb.GetText()) return true;
  }
  return StrCmpIAnsi(Ansi(a.GetSqlExpression()), Ansi(b.GetSqlExpression())) == 0;
}

// The functions of expression trees, in the order of their walk.
class TFunctionCollector : public TBmxSyntaxNodeVisitor {
public:
  using TStep = void (TBmxFunction::*)();
  std::vector<TBmxFunction*> Functions;
  bool Visit(TObject* node, TBmxSyntaxNodeKind kind) override {
    if (kind == snkFunction || kind == snkStdFunction) Functions.push_back(static_cast<TBmxFunction*>(node));
    return true;
  }
};

bool JoinsOuter(TBmxSqlTableReference* r) {
  if (!r || !r->GetIsJoin()) return false;
  const TBmxJoinType type = r->GetJoinType();
  return type == tjtLeftOuterJoin || type == tjtRightOuterJoin || type == tjtFullOuterJoin ||
         JoinsOuter(r->GetLeft()) || JoinsOuter(r->GetRight());
}

// Whether a row of the FROM list may lack a record of one of its tables.
bool HasOuterJoin(TBmxSqlSelectExpression& select) {
  TBmxSqlTableReferenceList& from = select.GetFromList();
  for (int32_t i = 0; i < from.GetCount(); ++i)
    if (JoinsOuter(from.GetItem(i))) return true;
  return false;
}

// Every leaf of a FROM reference, left to right.
void Leaves(TBmxSqlTableReference* r, std::vector<TBmxSqlTableReference*>& out) {
  if (r->GetIsJoin()) {
    Leaves(r->GetLeft(), out);
    Leaves(r->GetRight(), out);
  } else {
    out.push_back(r);
  }
}

// `name` made unique among `taken` (ignoring case) by "_1", "_2", ...,
// never longer than 40 characters.
std::string UniqueName(std::string name, std::vector<std::string>& taken) {
  if (name.size() > 40) name.resize(40);
  auto used = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return StrCmpIAnsi(t, n) == 0; });
  };
  std::string candidate = name;
  for (int32_t k = 1; used(candidate); ++k) {
    const std::string suffix = "_" + std::to_string(k);
    candidate = name.substr(0, std::min(name.size(), 40 - suffix.size())) + suffix;
  }
  taken.push_back(candidate);
  return candidate;
}


// The table of a "TABLE name" query: the primitive of a table expression
// of one term, or nullptr.
TBmxSqlTableSimplePrimitive* TablePrimitive(TBmxSqlTableExpression* e) {
  if (!e || e->GetTableExpression() || !e->GetTableTerm() || e->GetTableTerm()->GetTableTerm()) return nullptr;
  auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(e->GetTableTerm()->GetTablePrimitive());
  return simple && !simple->GetTableExpression() ? simple : nullptr;
}

}  // namespace

TBmxQuery::TBmxQuery(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command)
    : TBmxDmlCommand(session, std::move(command)) {
  // A correlated query runs again whenever the outer row it reads changed.
  GetSqlQuery()->SetOnRecalc([this] { return Execute(); });
}

TBmxQuery::~TBmxQuery() { DropRelations(); }

TBmxSqlQuery* TBmxQuery::GetSqlQuery() const { return static_cast<TBmxSqlQuery*>(SqlCommand.get()); }

bool TBmxQuery::IsCorrelated() const {
  if (!Planned) return GetSqlQuery()->IsCorrelated();
  if (CorrelatedAnswer < 0) CorrelatedAnswer = GetSqlQuery()->IsCorrelated() ? 1 : 0;
  return CorrelatedAnswer != 0;
}

int16_t TBmxQuery::GetResultRltnIdx() const { return ResultRelation && Session ? SlotOfRelation(ResultRelation) : 0; }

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
  Context.reset();
  TBmxSqlTableExpression* e = GetSqlQuery()->GetTableExpression();
  TBmxSqlSelectExpression* select = SelectOf(e);
  auto open = [&](const std::u16string& name) -> int16_t {
    int16_t slot = binding::FindRltnIdx(Session, name);
    if (slot <= 0) slot = Session->TryOpenTable(name, u"", 0xF8FF, true, false);
    if (slot == 0) {
      SetLastError(err::TableNotOpen, name);
      return -err::TableNotOpen;
    }
    return slot;
  };
  if (select) {
    std::vector<TBmxSqlTableReference*> leaves;
    TBmxSqlTableReferenceList& from = select->GetFromList();
    for (int32_t i = 0; i < from.GetCount(); ++i) Leaves(from.GetItem(i), leaves);
    for (TBmxSqlTableReference* leaf : leaves) {
      const int16_t slot = open(leaf->GetTableName());
      if (slot < 0) return slot;
      // Every table of a query is read through a relation of its own, so
      // that a table joined with itself has two independent cursors.
      TBmxRelation* base = Session->GetRelation(slot);
      const std::string name = Session->CalcTemporaryTableName("AliasFor" + base->GetName());
      const int16_t virtualSlot = Session->OpenVirtualRelation(name, *base);
      if (virtualSlot <= 0) return virtualSlot < 0 ? virtualSlot : -88;
      Session->GetRelation(virtualSlot)->Temporary = true;
      IncludeRltnIdx(RelationSet, virtualSlot);
      OwnRelations.push_back(virtualSlot);
      const std::u16string alias = leaf->GetAlias().empty() ? leaf->GetTableName() : leaf->GetAlias();
      const std::u16string wide = platform::AnsiToWide(name);
      leaf->SetInternalName(wide);
      leaf->SetAlias(wide);
      select->ReplaceAlias(alias, wide);
      TBmxSqlSortSpecificationList& sort = GetSqlQuery()->GetSortSpecifications();
      for (int32_t i = 0; i < sort.GetCount(); ++i) sort.GetItem(i)->ReplaceAlias(alias, wide);
    }
  } else {
    for (const std::u16string& name : GetSqlQuery()->GetTableList()) {
      if (name.empty()) continue;
      const int16_t slot = open(name);
      if (slot < 0) return slot;
      IncludeRltnIdx(RelationSet, slot);
    }
  }
  Context = std::make_unique<TBmxDbContext>(Session, false);
  for (int16_t slot = 1, last = Session->GetMaxRltnIdx(); slot <= last; ++slot)
    if (InSetRltnIdx(RelationSet, slot))
      Context->AddAccessor(new TBmxAccessor(Session->GetHandle(), uint16_t(slot), "Statement_Context"));
  if (select) return ExpandSelectList(*select);
  return 0;
}

int32_t TBmxQuery::ExpandSelectList(TBmxSqlSelectExpression& select) {
  const int32_t count = select.GetSelectElementCount();
  auto columnsOf = [&](uint16_t slot) {
    TBmxRelation* relation = Session->GetRelation(slot);
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      auto factor = std::make_unique<TBmxSimpleFactor>();
      factor->SetColumnName(platform::AnsiToWide(relation->GetName() + "." + relation->GetFieldName(c)));
      select.AddSelectElement(std::make_unique<TBmxSqlSelectElement>(u"", TBmxExpression::FromFactor(std::move(factor))));
    }
  };
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string label = select.GetLabel(0);
    std::unique_ptr<TBmxSqlSelectElement> element = select.RemoveSelectElement(0);
    if (element->GetIsScalarExpression()) {
      TBmxSqlSelectElement* kept = element.get();
      select.AddSelectElement(std::move(element));
      if (!label.empty()) select.AddLabelForSelectElement(label, kept);
    } else if (element->GetIsQualifiedAsterisk()) {
      std::u16string name = element->GetName();
      const int16_t slot = binding::FindRltnIdx(Session, name);
      if (slot <= 0 || !InSetRltnIdx(RelationSet, slot)) {
        SetLastError(err::UnknownIdentifier, name);
        return -err::UnknownIdentifier;
      }
      columnsOf(uint16_t(slot));
    } else {
      for (int32_t p = 0; p < Context->GetCount(); ++p)
        columnsOf(uint16_t(binding::SlotOf(Context->GetAccessorAt(p))));
    }
  }
  return 0;
}

int32_t TBmxQuery::CreateResultSet() {
  TBmxSqlTableExpression* e = GetSqlQuery()->GetTableExpression();
  int32_t r = 0;
  try {
    if (TBmxSqlSelectExpression* select = SelectOf(e)) {
      r = CreateSelectResult(*select);
    } else if (TBmxSqlTableSimplePrimitive* table = TablePrimitive(e)) {
      r = CreateTableResult(*table);
    } else if (e->GetTableExpression() || (e->GetTableTerm() && e->GetTableTerm()->GetTableTerm())) {
      r = CreateSetResult(*e);
    } else {
      SetLastError(err::UnsupportedFeature, e->GetSqlExpression());
      r = -err::UnsupportedFeature;
    }
  } catch (const EBmxEngine& error) {
    r = EngineFailure(error);
  }
  if (r < 0) {
    // The failure's own error is what the caller sees, not what cleaning
    // up may add.
    TBmxServices* services = Session->GetServices();
    const int16_t number = services->GetLastErrorNumber();
    const std::string detail = services->GetLastErrorDetail();
    DropRelations();
    if (number != 0) services->SetLastError(int16_t(-number), detail);
    return r;
  }
  if (ResultRelation) {
    ResultRelation->Temporary = true;
    GetSqlQuery()->SetResultSet(ResultRelation);
    ResultHolder = std::make_unique<TBmxAccessor>(Session->GetHandle(), uint16_t(GetResultRltnIdx()),
                                                  "Statement_ResultSetHolder");
  }
  return r;
}

int32_t TBmxQuery::CreateTableResult(TBmxSqlTableSimplePrimitive& table) {
  ProductionKind = pkNone;
  const int16_t slot = binding::FindRltnIdx(Session, table.GetTableName());
  TBmxRelation* base = slot > 0 ? Session->GetRelation(slot) : nullptr;
  if (!base) return -err::TableNameExpected;
  const TBmxSqlSortSpecificationList& sort = GetSqlQuery()->GetSortSpecifications();
  if (RequestedCursorType == tctStatic || RequestedCursorType == tctKeySet) {
    // A key set: the table's rows as they are now, every column bound to
    // its base column.
    TBmxColumnDefs columns;
    TBmxColumnOrigins origins;
    for (int32_t c = 1; c <= base->GetColumnCount(); ++c) {
      columns.Add(base->GetColumnDef(c)->Clone());
      auto origin = std::make_unique<TBmxColumnOrigin>();
      origin->BaseRltnIdx = uint16_t(slot);
      origin->BaseFieldNo = c;
      origins.push_back(std::move(origin));
    }
    auto set = std::make_unique<TBmxResultSet>(Session, Session->CalcTemporaryTableName("KeySetResult"));
    TBmxDbContext* context = Context.get();
    set->SetContext(std::move(Context));
    set->SetSchema(columns, std::move(origins));
    auto plan = std::make_unique<TBmxQueryExecutionPlan>(Session);
    plan->InitFromRelation(context, uint16_t(slot));
    set->SetQueryExecutionPlan(std::move(plan));
    TBmxResultSet* made = AddResultSet(std::move(set));
    if (!made) return -err::TableNameExpected;
    ResultRelation = made;
    if (sort.GetCount() > 0 && made->SetSortOrder(Ansi(sort.GetBmxExpression())) < 0) {
      SetLastError(err::InvalidOrderByReference, sort.GetSqlExpression());
      return -err::InvalidOrderByReference;
    }
    return 0;
  }
  const std::string name = Session->CalcTemporaryTableName("TableResultSet");
  const int16_t result = Session->OpenVirtualRelation(name, *base);
  if (result <= 0) return result < 0 ? result : -58;
  ResultRelation = Session->GetRelation(result);
  if (sort.GetCount() > 0) {
    // The view walks the table through an index of that order, made when
    // the table has none.
    TLongIndexVector vector{};
    const int16_t r =
        Session->GetServices()->GetCoder()->TranslateIndexExpression2(Ansi(sort.GetBmxExpression()), uint16_t(slot), vector);
    if (r < 0) return r;
    const int16_t index = base->FindIndexNo(vector, false, true);
    if (index < 0) return index;
    ResultIndexNo = uint8_t(index);
  }
  return 0;
}

TBmxResultSet* TBmxQuery::AddResultSet(std::unique_ptr<TBmxResultSet> set) {
  TBmxResultSet* made = set.get();
  made->SetRights(0xFBFF);
  if (made->Open(false) != 0) return nullptr;
  if (Session->AddRelation(std::move(set)) <= 0) return nullptr;
  return made;
}

int32_t TBmxQuery::CalcColumns(TBmxSqlSelectExpression& select, bool live, TBmxColumnDefs& columns,
                               TBmxColumnOrigins& origins, TBmxDbContext* context) {
  std::vector<std::string> names;
  const bool widen = select.GetFromList().GetTableList().size() > 1 || (ProductionKind != pkSingleStage && ProductionKind != pkNone);
  for (int32_t i = 0; i < select.GetSelectElementCount(); ++i) {
    TBmxExpression* expression = select.GetSelectElement(i)->GetExpression();
    if (!expression) continue;
    const bool aggregate = expression->GetIsAggregation();
    if (live && aggregate) continue;
    const std::u16string& label = select.GetLabel(i);
    std::unique_ptr<TBmxColumnDef> def;
    auto origin = std::make_unique<TBmxColumnOrigin>();
    binding::TColumn column;
    // A column is found by its own name: the SQL text quotes a name that
    // reads as a word of the language ("note"), which names no column.
    const auto* factor = dynamic_cast<const TBmxSimpleFactor*>(expression->GetSingleFactor());
    const bool plainColumn = factor && factor->GetKind() == sftColumn && factor->GetSign() == sfsNone;
    if (plainColumn && binding::FindColumn(context, factor->GetText(), column) && column.Accessor) {
      TBmxRelation* relation = column.Accessor->GetRelation();
      const TBmxColumnDef* base = relation->GetColumnDef(column.ColumnNo);
      if (widen && base->ColumnType == bctRecordId) {
        def = TBmxColumnDef::CreateColumnDef(bctLongInt, base->Name, cdfMayBeNull);
      } else {
        def = base->Clone();
        if (widen) def->SetNullable(true, TBmxResultSet::TableLevel);
        // A level-1 table keeps a real in 6 bytes; the result's rows hold it
        // in the 8 of every later level, joined or not.
        if (base->ColumnType == bctFloat && relation->GetFileVersion() == 1) def->Size = int16_t(def->Size + 2);
      }
      origin->Kind = qckData;
      origin->BaseRltnIdx = uint16_t(binding::SlotOf(column.Accessor));
      origin->BaseFieldNo = column.ColumnNo;
    } else {
      const std::u16string text = expression->GetSqlExpression();
      uint8_t type = expression->GetDataType();
      if (type == sdtUnknown || type == sdtNull || type > 21) type = bctSmallInt;
      if (type == bctRecordId) type = bctLongInt;
      def = TBmxColumnDef::CreateColumnDef(type, Ansi(text), cdfMayBeNull);
      if (!def) def = TBmxColumnDef::CreateColumnDef(bctWideString, Ansi(text), cdfMayBeNull);
      if (!aggregate && live) {
        origin->Kind = qckCalculated;
        auto calculation = std::make_unique<TBmxSqlCalculation>(Session->GetServices(), text);
        try {
          calculation->Prepare(context);
        } catch (const EBmxEngine& error) {
          return EngineFailure(error);
        }
        origin->Calculation = std::move(calculation);
      }
    }
    def->Name = UniqueName(label.empty() ? def->Name : Ansi(label), names);
    columns.Add(std::move(def));
    origins.push_back(std::move(origin));
  }
  return 0;
}

int32_t TBmxQuery::CreateSelectResult(TBmxSqlSelectExpression& select) {
  const bool aggregated = select.GetIsAggregated();
  if (aggregated) {
    for (int32_t i = 0; i < select.GetSelectElementCount(); ++i) {
      TBmxExpression* expression = select.GetSelectElement(i)->GetExpression();
      if (!expression || expression->GetIsAggregation()) continue;
      bool grouped = false;
      for (int32_t g = 0; g < select.GetGroupByExpressionCount() && !grouped; ++g)
        grouped = SameSqlTextIgnoringCase(*select.GetGroupByExpression(g), *expression);
      if (!grouped) {
        const std::u16string text = expression->GetSqlExpression();
        SetLastError(err::IncompleteGroupBy, text);
        return -err::IncompleteGroupBy;
      }
    }
  }
  ProductionKind = aggregated || select.GetDistinct() ? pkTwoStage : pkSingleStage;
  TBmxColumnDefs columns;
  TBmxColumnOrigins origins;
  TBmxDbContext* context = Context.get();
  if (int32_t r = CalcColumns(select, true, columns, origins, context); r < 0) return bmxresult::SqlExecutionError;
  auto set = std::make_unique<TBmxResultSet>(Session, Session->CalcTemporaryTableName("SimpleResultSet"));
  set->SetContext(std::move(Context));
  set->SetSchema(columns, std::move(origins));
  TBmxResultSet* first = AddResultSet(std::move(set));
  if (!first) return bmxresult::SqlExecutionError;
  const int16_t firstSlot = SlotOfRelation(first);
  std::string order;
  if (ProductionKind == pkSingleStage) {
    order = OrderText(*first);
    first->SetTopCount(select.GetTopCount());
    ResultRelation = first;
  } else {
    // The first stage delivers its rows in grouping order: the GROUP BY
    // expressions are columns of it, in the order of the non-aggregates.
    IntermediateRelation = first;
    for (int32_t g = 0; g < select.GetGroupByExpressionCount(); ++g) {
      const TBmxExpression& grouping = *select.GetGroupByExpression(g);
      int32_t position = 0, found = 0;
      for (int32_t i = 0; i < select.GetSelectElementCount() && found == 0; ++i) {
        TBmxExpression* expression = select.GetSelectElement(i)->GetExpression();
        if (!expression || expression->GetIsAggregation()) continue;
        ++position;
        if (SameSqlTextIgnoringCase(*expression, grouping)) found = position;
      }
      if (found == 0) {
        const std::u16string text = grouping.GetSqlExpression();
        SetLastError(err::IncompleteGroupBy, text);
        return -err::IncompleteGroupBy;
      }
      GroupColumns.push_back(found);
      order += (order.empty() ? "" : ",") + Ansi(u"{" + platform::AnsiToWide(first->GetName()) + u"." +
                                                    platform::AnsiToWide(first->GetFieldName(found)) + u"}");
    }
  }
  (void)firstSlot;
  if (!order.empty() && first->SetSortOrder(order) < 0) {
    SetLastError(err::InvalidOrderByReference, platform::AnsiToWide(order));
    return -err::InvalidOrderByReference;
  }
  // Groups are gathered on their keys after the first stage is filled: its
  // rows need no sort of their own.
  if (aggregated && !order.empty()) {
    GroupOrder = first->GetSortOrder();
    first->SetSortOrder("");
  }
  if (ProductionKind == pkSingleStage) return 0;

  TBmxColumnDefs stored;
  TBmxColumnOrigins storedOrigins;
  if (int32_t r = CalcColumns(select, false, stored, storedOrigins, first->GetContext()); r < 0) return r;
  std::vector<TBmxFieldSpec> specs(std::size_t(stored.GetCount()));
  for (int32_t c = 0; c < stored.GetCount(); ++c) {
    specs[std::size_t(c)] = TBmxFieldSpec{};
    ConvertColumnDefToFieldSpec(0, *stored.GetColumnDef(c), specs[std::size_t(c)], TBmxResultSet::TableLevel);
    specs[std::size_t(c)].FieldNo = 0;
  }
  const int16_t slot = Session->CreateAndOpenTempTable(
      platform::AnsiToWide(Session->CalcTemporaryTableName("GroupResultSet")), specs);
  if (slot <= 0) return slot < 0 ? slot : -60;
  ResultRelation = Session->GetRelation(slot);
  ResultMadeEmpty = true;
  return 0;
}

std::string TBmxQuery::OrderText(TBmxRelation& result) {
  const TBmxSqlSortSpecificationList& list = GetSqlQuery()->GetSortSpecifications();
  TBmxSqlSelectExpression* select = SelectOf(GetSqlQuery()->GetTableExpression());
  std::string order;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TBmxSqlSortSpecification* spec = list.GetItem(i);
    const std::string text = Ansi(spec->GetColumn());
    int32_t column = 0;
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      column = std::atoi(text.c_str());
    else
      column = result.FindFieldNo(text);
    // A result column is named by its column's name alone ("bal"), or by
    // the text of what it computes: a qualified column ("t1.bal") or an
    // expression of the ORDER BY is found as the select element of the
    // same text, whose place the result keeps.
    if (column < 1 && select && !text.empty())
      for (int32_t e = 0; e < select->GetSelectElementCount() && e < result.GetColumnCount(); ++e) {
        const TBmxExpression* expression = select->GetSelectElement(e)->GetExpression();
        if (expression && StrCmpIAnsi(Ansi(expression->GetSqlExpression()), text) == 0) {
          column = e + 1;
          break;
        }
      }
    std::string item;
    if (column >= 1 && column <= result.GetColumnCount())
      item = "{" + result.GetName() + "." + result.GetFieldName(column) + "}";
    else
      item = text;
    if (!order.empty()) order += ',';
    if (!spec->GetAscending()) order += '-';
    order += item;
  }
  return order;
}

int16_t TBmxQuery::SlotOfRelation(TBmxRelation* relation) const {
  if (!relation) return 0;
  // A relation knows the slot it was put in; the slots are searched only
  // where that is no longer its own.
  if (const uint16_t own = relation->GetRltnIdx(); own >= 1 && own <= 254 && Session->GetRelation(own) == relation)
    return int16_t(own);
  for (int16_t slot = 1, last = Session->GetMaxRltnIdx(); slot <= last; ++slot)
    if (Session->GetRelation(slot) == relation) return slot;
  return 0;
}

TBmxDbContext* TBmxQuery::GetContext() {
  if (Context) return Context.get();
  if (auto* set = dynamic_cast<TBmxResultSet*>(ResultRelation)) return set->GetContext();
  if (auto* set = dynamic_cast<TBmxResultSet*>(IntermediateRelation)) return set->GetContext();
  return nullptr;
}

int32_t TBmxQuery::InitExecution() {
  const int32_t r = TBmxCommand::InitExecution();
  if (r < 0) return r;
  Planned = true;
  CorrelatedAnswer = -1;
  auto* set = dynamic_cast<TBmxResultSet*>(ProductionKind == pkTwoStage ? IntermediateRelation : ResultRelation);
  TBmxSqlSelectExpression* select = SelectOf(GetSqlQuery()->GetTableExpression());
  if (!set || !select) return 0;
  try {
    // The planner orders the joins by the weight of their predicates and
    // bounds each relation by a range over an index, made when none fits.
    const int16_t planned = CreateQueryExecutionPlan(*select, *set);
    if (planned < 0) {
      SetLastError(int16_t(-planned), u"");
      return bmxresult::EngineError;
    }
    if (TBmxQueryExecutionPlan* plan = set->GetPlan()) plan->SetSearchCondition(select->GetSearchCondition());
  } catch (const EBmxEngine& error) {
    EngineFailure(error);
    return bmxresult::EngineError;
  }
  return 0;
}

void TBmxQuery::AddToPlan(TBmxQueryExecutionPlan& plan, TBmxSqlTableReference* reference) {
  if (reference->GetIsJoin()) {
    AddToPlan(plan, reference->GetLeft());
    AddToPlan(plan, reference->GetRight());
    plan.AddOperator(reference->GetJoinType(), reference->GetCondition());
    return;
  }
  plan.AddRelation(uint16_t(binding::FindRltnIdx(Session, reference->GetInternalName())));
}

int32_t TBmxQuery::Execute() {
  const int32_t r = TBmxCommand::Execute();
  if (r < 0) return r;
  if (OperandA && OperandB && ResultRelation) {
    const int32_t r = ExecuteSetOperation();
    return r == -err::UnsupportedFeature ? r : (r < 0 ? bmxresult::CannotExecuteSql : 0);
  }
  TBmxSqlSelectExpression* select = SelectOf(GetSqlQuery()->GetTableExpression());
  if (!select) {
    // A view of a table is live: nothing to compute; a key set is filled.
    if (auto* keys = dynamic_cast<TBmxResultSet*>(ResultRelation)) return keys->Recalc() < 0 ? bmxresult::CannotExecuteSql : 0;
    return 0;
  }
  auto* first = dynamic_cast<TBmxResultSet*>(ProductionKind == pkTwoStage ? IntermediateRelation : ResultRelation);
  if (!first) return -1;
  // Full-text predicates get their hits before the rows are searched. The
  // condition is looked at for them once: most hold none and need no walk.
  TBmxSearchCondition* where = select->GetSearchCondition();
  if (where && where != FulltextCheckedFor) {
    TBmxFulltextFinder finder;
    where->TraverseDepthFirst(finder);
    FulltextFound = finder.Found;
    FulltextCheckedFor = where;
  }
  if (where && FulltextFound) {
    TBmxFulltextVisitor visitor;
    try {
      where->TraverseDepthFirst(visitor);
    } catch (const EBmxEngine& error) {
      return EngineFailure(error);
    } catch (const std::exception& error) {
      SetLastError(err::UnknownError, platform::AnsiToWide(error.what()));
      return -err::UnknownError;
    }
  }
  // A grouping fills its first stage itself.
  if (ProductionKind == pkTwoStage && select->GetIsAggregated()) return GroupResultSet(*select, *first);
  const int16_t filled = first->Recalc();
  if (filled < 0) return filled;
  if (ProductionKind != pkTwoStage) return 0;
  return DistinctResultSet(*select, *first);
}

int32_t TBmxQuery::MakeUniqueIndex(TBmxRelation& result) {
  // Every column that an index can hold is part of the key: a second equal
  // row is refused when it is posted.
  std::string text;
  KeepByContent = false;
  KeptRows.clear();
  for (int32_t c = 1; c <= result.GetColumnCount(); ++c) {
    const int16_t type = result.GetDataType(c);
    if (type == bctMemo || type == bctBlob || type == bctWideMemo) KeepByContent = true;
    if (!TBmxRelation::CanIndexColumnType(type)) continue;
    text += (text.empty() ? "" : ",") + std::string("{") + result.GetFieldName(c) + "}";
  }
  TLongIndexVector vector{};
  if (!text.empty()) {
    const int16_t r =
        Session->GetServices()->GetCoder()->TranslateIndexExpression2(text, uint16_t(SlotOfRelation(&result)), vector);
    if (r < 0) return r;
  }
  // Rows equal in their indexed columns may differ in a long one: they are
  // told apart by content, each row's index key followed by its long texts.
  if (KeepByContent) {
    KeptVector = vector;
    return 0;
  }
  if (text.empty()) return 0;
  // A statement run again finds the index it made before.
  for (int16_t n = result.GetFirstIndexNo(); n <= result.GetLastIndexNo(); ++n) {
    if (!result.CheckIndexOpen(uint8_t(n), true)) continue;
    TBmxIndexFile* index = result.GetIndexFile(uint8_t(n));
    if (!index || !index->GetMustBeUnique()) continue;
    const TLongIndexVector& have = index->GetIV();
    bool match = true;
    for (std::size_t i = 0; i < vector.size() && match; ++i) {
      match = have[i].ColumnNo == vector[i].ColumnNo && have[i].ByteCount == vector[i].ByteCount;
      if (vector[i].ColumnNo == 0) break;
    }
    if (match) return n;
  }
  return result.CreateTempIndex(vector, true);
}

bool TBmxQuery::KeptBefore(TBmxAccessor& out, TBmxRelation& result) {
  std::string key;
  if (KeptVector[0].ColumnNo != 0) {
    key.assign(std::size_t(std::max(CalcIndSize(KeptVector), 4)) + 8, '\0');
    result.CalcIndexInfo(TConstRecordBuffer(out.GetRecordSpan()), KeptVector, reinterpret_cast<uint8_t*>(key.data()), 0);
  }
  for (int32_t c = 1; c <= result.GetColumnCount(); ++c) {
    const int16_t type = result.GetDataType(c);
    if (type != bctMemo && type != bctBlob && type != bctWideMemo) continue;
    std::string content;
    if (type == bctWideMemo) {
      std::u16string wide;
      out.GetAsStringW(c, wide);
      content.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    } else {
      out.GetAsStringA(c, content);
    }
    const uint64_t size = content.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key += content;
  }
  return !KeptRows.insert(std::move(key)).second;
}

// Keeps the first `top` rows of the result in the order of its index (in
// record order without one) and deletes the others.
int32_t TBmxQuery::TrimToTop(TBmxRelation& result, int32_t top) {
  if (top <= 0 || result.GetRecordCount() <= top) return 0;
  // The result table is the query's own: it may take rows out of it.
  result.SetRights(uint16_t(result.GetRights() | bmxtable::RightDelete));
  TBmxAccessor accessor(Session->GetHandle(), uint16_t(SlotOfRelation(&result)), "Statement_Top");
  if (ResultIndexNo < 128)
    accessor.SetAccess(IndexZgr, ResultIndexNo);
  else
    accessor.SetAccess(NummerZgr, 0);
  std::vector<int32_t> beyond;
  int32_t seen = 0;
  for (int16_t step = accessor.First(); step >= 0 && accessor.IsValidRecord(); step = accessor.Next())
    if (++seen > top) beyond.push_back(accessor.GetRecordNo());
  // From the highest number down: a deletion moves only records that are
  // kept or deleted already.
  std::sort(beyond.rbegin(), beyond.rend());
  accessor.SetAccess(NummerZgr, 0);
  for (int32_t recordNo : beyond) {
    accessor.GotoRecord(recordNo);
    const int16_t r = accessor.DeleteRecord();
    if (r < 0) return r;
  }
  return 0;
}

int32_t TBmxQuery::WriteRow(TBmxSqlSelectExpression& select, TBmxAccessor& out, TBmxRelation& result) {
  if (out.Append() < 0) return bmxresult::CannotExecuteSql;
  for (int32_t i = 0, column = 0; i < select.GetSelectElementCount(); ++i) {
    TBmxExpression* e = select.GetSelectElement(i)->GetExpression();
    if (!e) continue;
    ++column;
    if (result.GetDataType(column) == bctRelation) continue;
    TBmxVariant value;
    e->Calculate(value);
    if (out.SetBmxVariant(column, value) < 0) {
      out.Cancel();
      return bmxresult::CannotExecuteSql;
    }
  }
  if (select.GetHavingCondition() && !select.GetHavingCondition()->Evaluate()) {
    out.Cancel();
    return 0;
  }
  if (KeepByContent && select.GetDistinct() && KeptBefore(out, result)) {
    out.Cancel();
    return 0;
  }
  const int16_t posted = out.Post();
  if (posted < 0) {
    out.Cancel();
    // A row equal to one kept already is no new row of a DISTINCT result,
    // and the refusal no error of the statement.
    if (posted == -err::DuplicateEntry && select.GetDistinct()) {
      Session->GetServices()->ClearLastError();
      return 0;
    }
    SetLastError(int16_t(-posted), platform::AnsiToWide(result.GetName()));
    return bmxresult::CannotExecuteSql;
  }
  return 0;
}

int32_t TBmxQuery::BeginGroupKeys(TBmxResultSet& intermediate, const TLongIndexVector& groupVector,
                                  TGroupKeys& k) {
  k = TGroupKeys{};
  k.Order = GroupOrder[0].ColumnNo != 0 ? GroupOrder : groupVector;
  k.SortSize = std::size_t(CalcIndSize(k.Order));
  const std::size_t groupSize = std::size_t(CalcIndSize(groupVector));
  for (std::size_t i = 0; i < k.Order.size() && !k.TwoKeys; ++i) {
    k.TwoKeys = k.Order[i].ColumnNo != groupVector[i].ColumnNo || k.Order[i].ByteCount != groupVector[i].ByteCount ||
                k.Order[i].KeyType != groupVector[i].KeyType;
    if (k.Order[i].ColumnNo == 0) break;
  }
  k.KeySize = k.SortSize + (k.TwoKeys ? groupSize - 4 : 0);
  if (k.KeySize > std::size_t(INT16_MAX)) {
    SetLastError(err::IndexTooLarge, platform::AnsiToWide(intermediate.GetName()));
    return -err::IndexTooLarge;
  }
  k.Record.assign(std::size_t(std::max(intermediate.GetRecordSize(), 1)), 0);
  k.Key.assign(k.KeySize, 0);
  k.Slots.assign(1024, -1);
  return 0;
}

int32_t TBmxQuery::AddGroupKey(TBmxResultSet& intermediate, const TLongIndexVector& groupVector, TGroupKeys& k) {
  const std::size_t keySize = k.KeySize;
  auto hashOf = [keySize](const uint8_t* bytes) {
    uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 4; i < keySize; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return std::size_t(h ^ (h >> 29));
  };
  std::fill(k.Key.begin(), k.Key.end(), uint8_t(0));
  if (k.TwoKeys)
    intermediate.CalcIndexInfo(TConstRecordBuffer(k.Record), groupVector, k.Key.data() + k.SortSize - 4, 0);
  intermediate.CalcIndexInfo(TConstRecordBuffer(k.Record), k.Order, k.Key.data(), 0);
  std::size_t i = hashOf(k.Key.data()) & (k.Slots.size() - 1);
  int32_t id = -1;
  for (; k.Slots[i] >= 0; i = (i + 1) & (k.Slots.size() - 1)) {
    if (std::memcmp(k.Keys.data() + std::size_t(k.Slots[i]) * keySize, k.Key.data(), keySize) == 0) {
      id = k.Slots[i];
      break;
    }
  }
  if (id < 0) {
    id = k.Distinct++;
    k.Keys.insert(k.Keys.end(), k.Key.begin(), k.Key.end());
    k.Slots[i] = id;
    if (std::size_t(k.Distinct) * 2 > k.Slots.size()) {
      k.Slots.assign(k.Slots.size() * 2, -1);
      for (int32_t d = 0; d < k.Distinct; ++d) {
        std::size_t j = hashOf(k.Keys.data() + std::size_t(d) * keySize) & (k.Slots.size() - 1);
        while (k.Slots[j] >= 0) j = (j + 1) & (k.Slots.size() - 1);
        k.Slots[j] = d;
      }
    }
  }
  if (k.KeepGroupOf) k.GroupOf.push_back(id);
  return id;
}

void TBmxQuery::SortGroupKeys(TBmxResultSet& intermediate, TGroupKeys& k, std::vector<uint8_t>& keys,
                              std::size_t& keySize, std::vector<int32_t>& sorted) {
  keySize = k.KeySize;
  keys = std::move(k.Keys);
  TBmxKeyPlan compiled;
  const bool useCompiled = intermediate.CompileKeyPlan(k.Order, compiled);
  auto less = [&](int32_t a, int32_t b) {
    bool unique = true;
    const uint8_t* x = keys.data() + std::size_t(a) * keySize;
    const uint8_t* y = keys.data() + std::size_t(b) * keySize;
    return useCompiled ? compiled.Less(x, y, unique) : intermediate.IndexLess(x, y, unique, k.Order);
  };
  sorted.assign(static_cast<std::size_t>(k.Distinct), 0);
  std::iota(sorted.begin(), sorted.end(), 0);
  std::stable_sort(sorted.begin(), sorted.end(), less);
}

int32_t TBmxQuery::OrderGroupRows(TBmxResultSet& intermediate, const TLongIndexVector& groupVector,
                                  std::vector<int32_t>& rows, std::vector<int32_t>& groupOf, std::vector<uint8_t>& keys,
                                  std::size_t& keySize, std::vector<int32_t>& sorted,
                                  const std::function<void(int32_t row, int32_t id)>& step, TGroupKeys* handed) {
  const int32_t count = intermediate.GetRecordCount();
  rows.resize(std::size_t(count));
  groupOf.assign(std::size_t(count), 0);
  std::iota(rows.begin(), rows.end(), 1);
  keySize = 4;
  keys.assign(keySize, 0);
  sorted.assign(1, 0);
  if (GroupColumns.empty()) return 0;
  TGroupKeys own;
  TGroupKeys& k = handed ? *handed : own;
  if (!handed) {
    if (const int32_t r = BeginGroupKeys(intermediate, groupVector, k); r < 0) return r;
    for (int32_t row = 1; row <= count; ++row) {
      intermediate.ReadRecord(row, TRecordBuffer(k.Record));
      const int32_t id = AddGroupKey(intermediate, groupVector, k);
      if (step) step(row, id);
    }
  }
  if (int32_t(k.GroupOf.size()) != count) {
    SetLastError(err::UnknownError, platform::AnsiToWide(intermediate.GetName()));
    return bmxresult::CannotExecuteSql;
  }
  keySize = k.KeySize;
  keys = std::move(k.Keys);
  groupOf = std::move(k.GroupOf);
  const TLongIndexVector& order = k.Order;
  const int32_t distinct = k.Distinct;
  // The distinct keys in the order's sequence; the rows of a key keep the
  // plan's order, as a stable sort of all rows would.
  TBmxKeyPlan compiled;
  const bool useCompiled = intermediate.CompileKeyPlan(order, compiled);
  auto less = [&](int32_t a, int32_t b) {
    bool unique = true;
    const uint8_t* x = keys.data() + std::size_t(a) * keySize;
    const uint8_t* y = keys.data() + std::size_t(b) * keySize;
    return useCompiled ? compiled.Less(x, y, unique) : intermediate.IndexLess(x, y, unique, order);
  };
  sorted.assign(static_cast<std::size_t>(distinct), 0);
  std::iota(sorted.begin(), sorted.end(), 0);
  std::stable_sort(sorted.begin(), sorted.end(), less);
  std::vector<int32_t> members(std::size_t(distinct), 0);
  for (int32_t id : groupOf) ++members[std::size_t(id)];
  std::vector<int32_t> offset(std::size_t(distinct), 0);
  int32_t at = 0;
  for (int32_t id : sorted) {
    offset[std::size_t(id)] = at;
    at += members[std::size_t(id)];
  }
  std::vector<int32_t> fill = offset;
  for (int32_t row = 1; row <= count; ++row) rows[std::size_t(fill[std::size_t(groupOf[std::size_t(row - 1)])]++)] = row;
  // Keys of different bytes that the order holds equal (a text in another
  // case, a zero of the other sign) interleave their rows as the plan
  // found them.
  for (std::size_t n = 0; n < sorted.size();) {
    std::size_t m = n + 1;
    while (m < sorted.size() && !less(sorted[n], sorted[m])) ++m;
    if (m - n > 1)
      std::sort(rows.begin() + offset[std::size_t(sorted[n])], rows.begin() + fill[std::size_t(sorted[m - 1])]);
    n = m;
  }
  return 0;
}

// The running states of a grouping's aggregates, one set per distinct
// key, stepped as the keys are made: the first stage's rows are read once,
// in the order they lie in, and again only for the last row of each group.
// Between steps the functions hold their reset state.
class TBmxQuery::TGroupStates {
public:
  explicit TGroupStates(const std::vector<TBmxFunction*>& functions) : Functions(functions) {
    for (TBmxFunction* function : Functions)
      if (auto* a = dynamic_cast<TSqlStdFunction*>(function); a && TSqlStdFunction::IsAggregateId(a->GetId()))
        Aggregates.push_back(a);
    Width = Aggregates.size() * 2;
    // Where the functions are plain aggregates, none inside another's
    // argument, a group's row steps each of them on the group's state
    // where it lies: the exchanges in and out would only move it.
    InPlace = Aggregates.size() == Functions.size();
    for (TSqlStdFunction* a : Aggregates) {
      TFunctionCollector inner;
      a->TraverseDepthFirst(inner);
      InPlace = InPlace && typeid(*a) == typeid(TSqlStdFunction) && inner.Functions.size() == 1;
    }
  }
  void Reset() { Walk(&TBmxFunction::ResetAggregations); }
  void Calc() { Walk(&TBmxFunction::CalcAggregations); }
  // Puts the states of key `id` into the functions and theirs into the
  // key's place.
  void Exchange(int32_t id) {
    TBmxVariant* at = States.data() + std::size_t(id) * Width;
    for (std::size_t a = 0; a < Aggregates.size(); ++a) Aggregates[a]->SwapAggregation(at[2 * a], at[2 * a + 1]);
  }
  // Steps the states of key `id` by the row the accessors stand on.
  void Step(int32_t row, int32_t id) {
    if (std::size_t(id) == LastRows.size()) {
      LastRows.push_back(row);
      States.resize(States.size() + Width);
      Calc();
      Exchange(id);
      Reset();
      return;
    }
    LastRows[std::size_t(id)] = row;
    if (InPlace) {
      TBmxVariant* at = States.data() + std::size_t(id) * Width;
      for (std::size_t a = 0; a < Aggregates.size(); ++a) Aggregates[a]->CalcAggregationsOn(at[2 * a], at[2 * a + 1]);
      return;
    }
    Exchange(id);
    Calc();
    Exchange(id);
  }
  bool GetInPlace() const { return InPlace; }
  // The last row of key `id`.
  int32_t LastRow(int32_t id) const { return LastRows[std::size_t(id)]; }

private:
  void Walk(TFunctionCollector::TStep step) {
    for (TBmxFunction* function : Functions) (function->*step)();
  }

  const std::vector<TBmxFunction*>& Functions;
  std::vector<TSqlStdFunction*> Aggregates;
  std::size_t Width = 0;
  std::vector<TBmxVariant> States;
  std::vector<int32_t> LastRows;
  bool InPlace = false;
};

int16_t TBmxQuery::EmptyResult(TBmxRelation& result) {
  // The table this preparation made has had nothing written to it yet:
  // emptying it would only write its new files once more.
  if (std::exchange(ResultMadeEmpty, false)) return 0;
  return result.ClearDat();
}

int32_t TBmxQuery::BeginGroupResult(TBmxSqlSelectExpression& select, TBmxRelation& result) {
  // Any answer but 0 is a failure: a result is never filled without being
  // emptied first.
  if (EmptyResult(result) != 0) return bmxresult::CannotExecuteSql;
  const TBmxSqlSortSpecificationList& sort = GetSqlQuery()->GetSortSpecifications();
  const std::string order = sort.GetCount() > 0 ? OrderText(result) : "{" + result.GetFieldName(1) + "}";
  int16_t index = result.AddIndex(result.GetName(), order, false, 0, nullptr);
  if (index == -err::IndexAlreadyOpen) index = 0;
  if (index < 0) return bmxresult::CannotExecuteSql;
  ResultIndexNo = uint8_t(index);
  if (select.GetDistinct() && MakeUniqueIndex(result) < 0) return bmxresult::CannotExecuteSql;
  return 0;
}

int32_t TBmxQuery::FillGroupRows(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate,
                                 const TLongIndexVector& groupVector, TGroupStates& states, TGroupKeys& handed,
                                 bool& handing, bool keepRows) {
  // The rows of a join are grouped as the plan finds them, while its
  // accessors stand on their records: reading them again afterwards, in
  // the plan's order, would fetch the inner relation's records at random
  // once more. So only where a row's values are its records' fields
  // (every row of an inner join has all its records) and plain
  // aggregates step on them.
  // Without GROUP BY all rows are one group: each row steps the functions
  // as it is found, and only the last row's numbers are kept, whatever the
  // number of rows (of one relation too).
  const bool single = GroupColumns.empty();
  handing = states.GetInPlace() && !HasOuterJoin(select) && !(single && (keepRows || select.GetIsRastered()));
  for (int32_t c = 1; handing && c <= intermediate.GetColumnCount(); ++c) {
    const TBmxColumnOrigin* origin = intermediate.GetColumnOrigin(c);
    handing = origin && origin->Kind == qckData;
  }
  if (handing && !single)
    if (const int32_t failure = BeginGroupKeys(intermediate, groupVector, handed); failure < 0) return failure;
  std::exception_ptr stepFailure;
  // A group's row is read again only for its last row (unless keys of
  // other bytes share a group, see WriteGroups): the fill need not keep
  // every row, a number per relation each, only the last of each key.
  handed.KeepGroupOf = keepRows;
  if (handing)
    intermediate.SetRowFound(
        [&](int32_t row) {
          try {
            if (single) return StepSingleGroup(intermediate, row, states, handed);
            intermediate.GetRecord(TRecordBuffer(handed.Record));
            const int32_t id = AddGroupKey(intermediate, groupVector, handed);
            states.Step(row, id);
            if (!keepRows) {
              const int32_t* numbers = intermediate.GetHandedNumbers();
              const auto width = std::size_t(intermediate.GetRowWidth());
              if (std::size_t(id) * width == handed.LastNumbers.size())
                handed.LastNumbers.insert(handed.LastNumbers.end(), numbers, numbers + width);
              else
                std::copy(numbers, numbers + width, handed.LastNumbers.begin() + std::ptrdiff_t(std::size_t(id) * width));
            }
            return true;
          } catch (...) {
            stepFailure = std::current_exception();
            return false;
          }
        },
        keepRows, single);
  const int16_t filled = intermediate.Recalc();
  intermediate.SetRowFound(nullptr);
  if (filled < 0) return filled;
  if (stepFailure) std::rethrow_exception(stepFailure);
  // A fill that did not hand its rows stepped none: they are read later
  // (and were kept).
  handing = handing && intermediate.GetRowsHanded();
  if (!handing) handed.KeepGroupOf = true;
  return 0;
}

int32_t TBmxQuery::WriteGroups(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate,
                               const TLongIndexVector& groupVector, TGroupStates& states, TGroupKeys* handed,
                               TGroupOutput& output, bool& ordered) {
  std::vector<int32_t> rows, groupOf, sorted;
  std::vector<uint8_t> keys;
  std::size_t keySize = 0;
  const bool single = GroupColumns.empty();
  const std::function<void(int32_t, int32_t)> step =
      single || handed ? std::function<void(int32_t, int32_t)>()
                       : std::function<void(int32_t, int32_t)>([&states](int32_t row, int32_t id) { states.Step(row, id); });
  ordered = false;
  if (single && output.Raster.Column == 0)
    return WriteSingleGroup(select, intermediate, states, handed, output, ordered);
  const bool lastRowsOnly = handed && !handed->KeepGroupOf;
  if (lastRowsOnly) {
    SortGroupKeys(intermediate, *handed, keys, keySize, sorted);
  } else if (const int32_t failure = OrderGroupRows(intermediate, groupVector, rows, groupOf, keys, keySize, sorted,
                                                    step, handed);
             failure < 0) {
    return failure;
  }
  ordered = true;
  // Reading a row of the first stage puts the accessors of its context on
  // the row's records, where the select's expressions read them.
  auto position = [&](int32_t row) { intermediate.ReadRecord(row, TRecordBuffer(output.Buffer)); };
  auto positionLast = [&](int32_t id) {
    if (lastRowsOnly)
      intermediate.ReadRowOf(handed->LastNumbers.data() + std::size_t(id) * std::size_t(intermediate.GetRowWidth()),
                             TRecordBuffer(output.Buffer));
    else
      position(states.LastRow(id));
  };
  // A rastered group row first fills the raster up to its own value.
  auto writeGroup = [&]() {
    if (output.Raster.Column == 0) return WriteRow(select, output.Out, output.Result);
    TBmxVariant value;
    intermediate.GetField(TConstRecordBuffer(output.Buffer), GroupColumns.front(), value);
    int32_t r = FillRaster(output.Raster, &value, output.Out, output.Result);
    return r < 0 ? r : WriteRow(select, output.Out, output.Result);
  };
  // Neighbours of one distinct key are in one group; neighbours of two
  // are where the key's own comparison says (texts that differ only in
  // case fall in one group, as they sort together).
  const std::size_t groupOffset = keySize - std::size_t(CalcIndSize(groupVector)) + 4;
  auto same = [&](int32_t a, int32_t b) {
    if (GroupColumns.empty() || a == b) return true;
    return intermediate.IsSameIndexKey(keys.data() + std::size_t(a) * keySize + groupOffset - 4,
                                       keys.data() + std::size_t(b) * keySize + groupOffset - 4, groupVector);
  };
  bool joined = single;
  for (std::size_t n = 1; n < sorted.size() && !joined; ++n) joined = same(sorted[n - 1], sorted[n]);
  if (joined && lastRowsOnly) {
    ordered = false;
    return kGroupRowsWanted;
  }
  int32_t failure = 0;
  if (!joined) {
    // One group per distinct key: its states are complete.
    for (std::size_t n = 0; n < sorted.size() && failure >= 0; ++n) {
      const int32_t id = sorted[n];
      states.Exchange(id);
      positionLast(id);
      failure = writeGroup();
      states.Exchange(id);
    }
    return failure;
  }
  // Keys of other bytes share a group (or there is one group of all
  // rows): its rows are stepped in grouping order.
  position(rows[0]);
  states.Calc();
  for (std::size_t i = 1; i < rows.size() && failure >= 0; ++i) {
    const int32_t row = rows[i];
    if (!same(groupOf[std::size_t(rows[i - 1] - 1)], groupOf[std::size_t(row - 1)])) {
      position(rows[i - 1]);
      failure = writeGroup();
      position(row);
      states.Reset();
    } else {
      position(row);
    }
    states.Calc();
  }
  if (failure >= 0) {
    position(rows.back());
    failure = writeGroup();
  }
  return failure;
}

bool TBmxQuery::StepSingleGroup(TBmxResultSet& intermediate, int32_t row, TGroupStates& states,
                                TGroupKeys& handed) {
  states.Calc();
  const auto width = std::size_t(intermediate.GetRowWidth());
  handed.LastNumbers.resize(width);
  // A row kept as well is asked for by its number.
  const int32_t* numbers = intermediate.GetHandedNumbers();
  for (std::size_t p = 0; p < width; ++p)
    handed.LastNumbers[p] = numbers ? numbers[p] : intermediate.GetRowRecordNo(row, int32_t(p));
  handed.Distinct = 1;
  return true;
}

int32_t TBmxQuery::WriteSingleGroup(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate,
                                    TGroupStates& states, TGroupKeys* handed, TGroupOutput& output, bool& ordered) {
  ordered = true;
  if (handed && !handed->KeepGroupOf) {
    // Stepped as the fill found them: the accessors go back to the last
    // row, where the select's other expressions read it.
    intermediate.ReadRowOf(handed->LastNumbers.data(), TRecordBuffer(output.Buffer));
    return WriteRow(select, output.Out, output.Result);
  }
  // All rows are one group, stepped in the order the plan found them: no
  // order of the rows is made, whatever their number.
  const int32_t count = intermediate.GetRecordCount();
  for (int32_t row = 1; row <= count; ++row) {
    intermediate.ReadRecord(row, TRecordBuffer(output.Buffer));
    states.Calc();
  }
  // The accessors stand on the last row, where the select's other
  // expressions read it.
  intermediate.ReadRecord(count, TRecordBuffer(output.Buffer));
  return WriteRow(select, output.Out, output.Result);
}

int32_t TBmxQuery::GroupResultSet(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate) {
  TBmxRelation& result = *ResultRelation;
  if (const int32_t begun = BeginGroupResult(select, result); begun != 0) return begun;
  // The groups are written under one write of the result: each row's own
  // write would otherwise end with a flush of the table, all of which the
  // flush after the last group does once.
  if (result.WaitWrite() < 0) return bmxresult::CannotExecuteSql;
  struct TOuterWrite {
    TBmxRelation* Held;
    int16_t End() { return std::exchange(Held, nullptr)->EndWrite(); }
    ~TOuterWrite() {
      if (Held) Held->EndWrite();
    }
  } outerWrite{&result};
  // The functions of the select list and HAVING, met once in the order a
  // depth-first walk meets them: each row's step goes to them directly.
  TFunctionCollector functions;
  for (int32_t i = 0; i < select.GetSelectElementCount(); ++i)
    if (TBmxExpression* e = select.GetSelectElement(i)->GetExpression()) e->TraverseDepthFirst(functions);
  if (select.GetHavingCondition()) select.GetHavingCondition()->TraverseDepthFirst(functions);
  TBmxAccessor out(Session->GetHandle(), uint16_t(SlotOfRelation(&result)), "Statement_Group");
  if (intermediate.WaitRead() < 0) return bmxresult::NotAccessible;
  std::vector<uint8_t> buffer(std::size_t(std::max(intermediate.GetRecordSize(), 1)));
  TRaster raster;
  TGroupOutput output{out, result, buffer, raster};
  // Group keys are compared as the first stage's sort compares them, so
  // that the rows of a group are next to each other: texts that differ
  // only in case fall in one group, as they sort together; NULL falls in
  // one group with NULL.
  TLongIndexVector groupVector{};
  for (std::size_t g = 0; g < GroupColumns.size() && g + 1 < groupVector.size(); ++g) {
    const TBmxColumnDef& def = *intermediate.GetColumnDef(GroupColumns[g]);
    groupVector[g] = TIndexVectorItem{uint16_t(GroupColumns[g]), uint16_t(def.Size), uint8_t(def.ColumnType)};
  }
  int32_t failure = 0;
  try {
    if (select.GetIsRastered() && (failure = PrepareRaster(select, intermediate, raster)) < 0) {
      intermediate.EndRead();
      return failure;
    }
    auto states = std::make_unique<TGroupStates>(functions.Functions);
    states->Reset();
    TGroupKeys handed;
    bool handing = false;
    if ((failure = FillGroupRows(select, intermediate, groupVector, *states, handed, handing, false)) < 0) {
      intermediate.EndRead();
      return failure;
    }
    const bool none = handing && !handed.KeepGroupOf ? handed.Distinct == 0 : intermediate.GetRecordCount() == 0;
    if (none) {
      if (GroupColumns.empty()) failure = WriteRow(select, out, result);
    } else {
      bool ordered = false;
      failure = WriteGroups(select, intermediate, groupVector, *states, handing ? &handed : nullptr, output, ordered);
      if (!ordered && failure == kGroupRowsWanted) {
        // Keys of other bytes share a group (texts in another case): its
        // rows are stepped in grouping order, so they are found again and
        // kept this time.
        states = std::make_unique<TGroupStates>(functions.Functions);
        states->Reset();
        handed = TGroupKeys{};
        if ((failure = FillGroupRows(select, intermediate, groupVector, *states, handed, handing, true)) < 0) {
          intermediate.EndRead();
          return failure;
        }
        failure = 0;
        if (intermediate.GetRecordCount() > 0)
          failure =
              WriteGroups(select, intermediate, groupVector, *states, handing ? &handed : nullptr, output, ordered);
        else
          ordered = true;
      }
      if (!ordered) {
        intermediate.EndRead();
        return failure;
      }
    }
    // The raster goes on after the last group up to its bound.
    if (failure >= 0 && raster.Column != 0) failure = FillRaster(raster, nullptr, out, result);
  } catch (const EBmxEngine& error) {
    EngineFailure(error);
    failure = bmxresult::CannotExecuteSql;
  } catch (const std::exception& error) {
    SetLastError(err::UnknownError, platform::AnsiToWide(error.what()));
    failure = bmxresult::CannotExecuteSql;
  }
  intermediate.EndRead();
  if (outerWrite.End() < 0 && failure >= 0) failure = bmxresult::CannotExecuteSql;
  result.Flush(false);
  if (failure < 0) return failure;
  // TOP counts rows of the ordered result, after grouping.
  if (TrimToTop(result, select.GetTopCount()) < 0) return bmxresult::CannotExecuteSql;
  return 0;
}

int32_t TBmxQuery::PrepareRaster(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate, TRaster& raster) {
  // The raster runs over the result column of the first GROUP BY
  // expression.
  const std::u16string grouped = select.GetGroupByExpression(0)->GetSqlExpression();
  for (int32_t i = 0, column = 0; i < select.GetSelectElementCount() && raster.Column == 0; ++i) {
    TBmxExpression* e = select.GetSelectElement(i)->GetExpression();
    if (!e) continue;
    ++column;
    if (!e->GetIsAggregation() && StrCmpIAnsi(Ansi(e->GetSqlExpression()), Ansi(grouped)) == 0) raster.Column = column;
  }
  if (raster.Column == 0) {
    SetLastError(err::NotADataField, grouped);
    return bmxresult::InvalidExpression;
  }
  TBmxVariant to;
  TBmxExpression* parts[] = {select.GetRasterFrom(), select.GetRasterTo(), select.GetRasterStep()};
  TBmxVariant* values[] = {&raster.Current, &to, &raster.Step};
  for (int k = 0; k < 3; ++k) {
    TBmxSqlCalculation calculation(Session->GetServices(), parts[k]->GetSqlExpression());
    calculation.Prepare(intermediate.GetContext());
    calculation.Calculate(intermediate.GetContext(), *values[k]);
  }
  TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
  TBmxVariant zero;
  BmxVariantSetInt64Value(zero, 0);
  // Only a step above zero reaches the bound.
  if (binding::Compare(solver, raster.Step, zero, 0) != 3) {
    SetLastError(err::IllegalOperand, parts[2]->GetSqlExpression());
    return bmxresult::CannotExecuteSql;
  }
  // The bound lies one step beyond the last value: TO itself is reached
  // also where steps of a real add up to a little more than it.
  BmxVariantCopy(raster.Bound, to);
  if (binding::Add(solver, raster.Bound, raster.Step) < 0 || binding::Compare(solver, raster.Current, raster.Bound, 0) == 0) {
    SetLastError(err::IllegalOperand, parts[1]->GetSqlExpression());
    return bmxresult::CannotExecuteSql;
  }
  return 0;
}

int32_t TBmxQuery::FillRaster(TRaster& raster, const TBmxVariant* upTo, TBmxAccessor& out, TBmxRelation& result) {
  TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
  const bool isNull = upTo && (BmxVariantIsNull(*upTo) || BmxVariantIsEmpty(*upTo));
  if (isNull) return 0;
  // Rows of the raster value alone where no group has it.
  while (binding::Compare(solver, raster.Current, raster.Bound, 0) == 1 &&
         (!upTo || binding::Compare(solver, raster.Current, *upTo, 0) == 1)) {
    int16_t r = out.Append();
    if (r >= 0) r = out.SetBmxVariant(raster.Column, raster.Current);
    if (r >= 0) r = out.Post();
    if (r < 0) {
      out.Cancel();
      // A DISTINCT result holds that row already.
      if (r != -err::DuplicateEntry) {
        SetLastError(int16_t(-r), platform::AnsiToWide(result.GetName()));
        return bmxresult::CannotExecuteSql;
      }
    }
    if (const int32_t advanced = Advance(raster); advanced < 0) return advanced;
  }
  // A group on the raster value takes its place.
  if (upTo && binding::Compare(solver, raster.Current, *upTo, 0) == 2) return Advance(raster);
  return 0;
}

int32_t TBmxQuery::Advance(TRaster& raster) {
  TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
  TBmxVariant before;
  BmxVariantCopy(before, raster.Current);
  // A step too small to change the value would never reach the bound.
  if (binding::Add(solver, raster.Current, raster.Step) < 0 || binding::Compare(solver, raster.Current, before, 0) != 3) {
    SetLastError(err::IllegalOperand, u"STEP");
    return bmxresult::CannotExecuteSql;
  }
  return 0;
}

int32_t TBmxQuery::DistinctResultSet(TBmxSqlSelectExpression& select, TBmxResultSet& intermediate) {
  TBmxRelation& result = *ResultRelation;
  if (EmptyResult(result) != 0) return bmxresult::CannotExecuteSql;
  const TBmxSqlSortSpecificationList& sort = GetSqlQuery()->GetSortSpecifications();
  if (sort.GetCount() > 0) {
    int16_t index = result.AddIndex(result.GetName(), OrderText(result), false, 0, nullptr);
    if (index == -err::IndexAlreadyOpen) index = 0;
    if (index < 0) return bmxresult::CannotExecuteSql;
    ResultIndexNo = uint8_t(index);
  }
  const int32_t unique = MakeUniqueIndex(result);
  if (unique < 0) return unique;
  if (sort.GetCount() == 0) ResultIndexNo = uint8_t(unique);
  TBmxAccessor out(Session->GetHandle(), uint16_t(SlotOfRelation(&result)), "ResultSet");
  std::vector<uint8_t> buffer(std::size_t(std::max(intermediate.GetRecordSize(), 1)));
  try {
    for (int32_t row = 1; row <= intermediate.GetRecordCount(); ++row) {
      intermediate.ReadRecord(row, TRecordBuffer(buffer));
      const int32_t written = WriteRow(select, out, result);
      if (written < 0) return written;
    }
  } catch (const EBmxEngine& error) {
    return EngineFailure(error);
  }
  result.Flush(false);
  // TOP limits the distinct rows too.
  if (TrimToTop(result, select.GetTopCount()) < 0) return bmxresult::CannotExecuteSql;
  return 0;
}

// --- Set operations ---------------------------------------------------------------------------

int32_t TBmxQuery::CreateSetResult(TBmxSqlTableExpression& e) {
  const bool intersect = !e.GetTableExpression();
  TBmxSqlTableTerm* term = e.GetTableTerm();
  auto* a = dynamic_cast<TBmxSqlTableSimplePrimitive*>(term->GetTablePrimitive());
  auto* b = dynamic_cast<TBmxSqlTableSimplePrimitive*>(
      intersect ? term->GetTableTerm()->GetTablePrimitive() : e.GetTableExpression()->GetTableTerm()->GetTablePrimitive());
  SetAll = intersect ? term->GetAll() : e.GetAll();
  SetOperation = intersect ? 2 : (e.GetUnion() ? 0 : 1);
  ProductionKind = SetOperation == 0 ? pkUnion : (SetOperation == 2 ? pkIntersect : pkNone);
  OperandA = a ? Session->FindRelation(Ansi(a->GetInternalName())) : nullptr;
  OperandB = b ? Session->FindRelation(Ansi(b->GetInternalName())) : nullptr;
  if (!OperandA || !OperandB) {
    SetLastError(err::TableNotOpen, a && !OperandA ? a->GetInternalName() : (b ? b->GetInternalName() : u""));
    return -err::TableNotOpen;
  }
  // Columns: by position, or by name with CORRESPONDING.
  const bool corresponding = intersect ? term->GetCorresponding() : e.GetCorresponding();
  const std::vector<std::u16string>* names = intersect ? term->GetCorrespondingFields() : e.GetCorrespondingFields();
  SetColumns.clear();
  if (!corresponding) {
    if (OperandA->GetColumnCount() != OperandB->GetColumnCount()) BmxEngineError(err::InvalidColumnNumber, u"");
    for (int32_t c = 1; c <= OperandA->GetColumnCount(); ++c) SetColumns.push_back({c, c});
  } else if (!names || names->empty()) {
    for (int32_t c = 1; c <= OperandA->GetColumnCount(); ++c) {
      const int32_t other = OperandB->FindFieldNo(OperandA->GetFieldName(c));
      if (other <= 0) BmxEngineError(err::UnknownIdentifier, platform::AnsiToWide(OperandA->GetFieldName(c)));
      SetColumns.push_back({c, other});
    }
  } else {
    for (const std::u16string& name : *names) {
      const int32_t ca = OperandA->FindFieldNo(Ansi(name)), cb = OperandB->FindFieldNo(Ansi(name));
      if (ca <= 0 || cb <= 0) BmxEngineError(err::UnknownIdentifier, name);
      SetColumns.push_back({ca, cb});
    }
  }
  TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
  // Whether a column of type `l` can take the values of a column `p`.
  auto compatible = [&](TBmxRelation& lr, int32_t lc, TBmxRelation& pr, int32_t pc) {
    const int16_t l = lr.GetDataType(lc), p = pr.GetDataType(pc);
    TBmxFieldSpec ls{}, ps{};
    lr.GetFieldSpec(lc, ls);
    pr.GetFieldSpec(pc, ps);
    switch (l) {
      case bctEnum:
      case bctLink:
      case bctRelation: return p == l && std::string(ls.Specification) == std::string(ps.Specification);
      case bctRecordId: return p == bctSmallInt || p == bctByte || p == bctRecordId || p == bctLongInt;
      case bctBlob: return p == bctBlob;
      default: return p != bctEnum && p != bctLink && p != bctRelation && p != bctBlob &&
                      binding::IsComparableType(solver, GetBaseType(l), GetBaseType(p));
    }
  };
  std::vector<TBmxFieldSpec> specs;
  for (const auto& [ca, cb] : SetColumns) {
    TBmxRelation* lead = OperandA;
    TBmxRelation* partner = OperandB;
    int32_t lc = ca, pc = cb;
    if (!compatible(*OperandA, ca, *OperandB, cb)) {
      if (!compatible(*OperandB, cb, *OperandA, ca))
        BmxEngineError(err::TypeMismatch, platform::AnsiToWide(std::string(BmxDataTypeNames[std::size_t(OperandB->GetDataType(cb)) % 22]) +
                                                "<->" +
                                                std::string(BmxDataTypeNames[std::size_t(OperandA->GetDataType(ca)) % 22])));
      std::swap(lead, partner);
      std::swap(lc, pc);
    }
    TBmxFieldSpec spec{}, other{};
    ConvertColumnDefToFieldSpec(0, *lead->GetColumnDef(lc), spec, TBmxResultSet::TableLevel);
    partner->GetFieldSpec(pc, other);
    spec.FieldNo = 0;
    if ((other.Options & 0x20) != 0) spec.Options |= 0x20;
    const int16_t pt = partner->GetDataType(pc);
    if ((spec.DataType == bctString || spec.DataType == bctWideString) && (pt == bctString || pt == bctWideString))
      spec.Size = std::max(spec.Size, other.Size);
    if ((spec.DataType == bctFloat && pt == bctFloat) || (spec.DataType == bctTime && pt == bctTime))
      spec.Size = std::max(spec.Size, other.Size);
    if (spec.DataType == bctRecordId) {
      spec.DataType = bctLongInt;
      spec.Specification[0] = '\0';
      spec.Options |= 0x20;
    }
    if (spec.DataType == bctRelation) {
      spec.DataType = bctWideString;
      spec.Size = 255;
      spec.Specification[0] = '\0';
    }
    specs.push_back(spec);
  }
  const int16_t slot =
      Session->CreateAndOpenTempTable(platform::AnsiToWide(Session->CalcTemporaryTableName("SetOpResult")), specs);
  if (slot <= 0) BmxEngineError(int16_t(slot < 0 ? -slot : 60), platform::AnsiToWide(Session->GetServices()->GetLastErrorMsg()));
  ResultRelation = Session->GetRelation(slot);
  if (GetSqlQuery()->GetSortSpecifications().GetCount() > 0) {
    int16_t index = ResultRelation->AddIndex(ResultRelation->GetName(), OrderText(*ResultRelation), false, 0, nullptr);
    if (index == -err::IndexAlreadyOpen) index = 0;
    if (index < 0) return index;
    ResultIndexNo = uint8_t(index);
  }
  return 0;
}


namespace {

// A column's value in a record; a long text or binary column's is read
// from where the record points, not from the record itself.
int16_t ReadColumn(TBmxRelation& relation, TConstRecordBuffer record, int32_t column, TBmxVariant& value) {
  int16_t r = 0;
  switch (relation.GetDataType(column)) {
    case bctMemo: {
      std::string text;
      r = relation.ReadMemoString(record, column, text, -1, false);
      BmxVariantSetStringValue(value, platform::AnsiToWide(text));
      break;
    }
    case bctBlob: {
      std::string data;
      r = relation.ReadBlobData(record, column, data);
      BmxVariantSetBytesValue(value, data.data(), int64_t(data.size()), data.empty());
      break;
    }
    case bctWideMemo: {
      std::u16string text;
      r = relation.ReadBlobDataWide(record, column, text);
      BmxVariantSetStringValue(value, text);
      break;
    }
    default: relation.GetField(record, column, value); break;
  }
  return r < 0 ? r : int16_t(0);
}

}  // namespace

int32_t TBmxQuery::ExecuteSetOperation() {
  TBmxRelation& result = *ResultRelation;
  // Any answer but 0 is a failure: a result is never filled without being
  // emptied first.
  if (EmptyResult(result) != 0) return bmxresult::CannotExecuteSql;
  if (SetOperation != 0) {
    for (TBmxRelation* operand : {OperandA, OperandB})
      if (dynamic_cast<TBmxResultSet*>(operand)) {
        SetLastError(err::UnsupportedFeature, platform::AnsiToWide(operand->GetName()));
        return -err::UnsupportedFeature;
      }
  }
  TBmxAccessor out(Session->GetHandle(), uint16_t(SlotOfRelation(&result)), "SetOperation");
  std::vector<int32_t> columnsA, columnsB;
  for (const auto& [ca, cb] : SetColumns) {
    columnsA.push_back(ca);
    columnsB.push_back(cb);
  }
  std::vector<uint8_t> bufferA(std::size_t(std::max(OperandA->GetRecordSize(), 1)));
  std::vector<uint8_t> bufferB(std::size_t(std::max(OperandB->GetRecordSize(), 1)));
  int32_t count = 0;
  // Without ALL a row equal to one kept is refused by a unique index.
  if (SetOperation == 0 && !SetAll) {
    const int32_t unique = MakeUniqueIndex(result);
    if (unique < 0) return unique;
  }
  auto append = [&](TBmxRelation& from, std::vector<uint8_t>& buffer, const std::vector<int32_t>& columns) -> int32_t {
    int16_t r = out.Append();
    for (std::size_t i = 0; i < columns.size() && r >= 0; ++i) {
      TBmxVariant v;
      r = ReadColumn(from, TConstRecordBuffer(buffer), columns[i], v);
      if (r >= 0) r = out.SetBmxVariant(int32_t(i + 1), v);
    }
    if (r >= 0 && KeepByContent && SetOperation == 0 && !SetAll && KeptBefore(out, result)) {
      out.Cancel();
      return 0;
    }
    if (r >= 0) r = out.Post();
    if (r < 0) {
      out.Cancel();
      // Without ALL a row kept already is left out, and its refusal is no
      // error of the statement.
      if (SetOperation != 0 || SetAll || r != -err::DuplicateEntry) return r;
      Session->GetServices()->ClearLastError();
      return 0;
    }
    ++count;
    return 0;
  };
  if (SetOperation == 0) {
    // UNION: A's rows, then B's; without ALL each row once.
    for (int pass = 0; pass < 2; ++pass) {
      TBmxRelation& from = pass == 0 ? *OperandA : *OperandB;
      std::vector<uint8_t>& buffer = pass == 0 ? bufferA : bufferB;
      const std::vector<int32_t>& columns = pass == 0 ? columnsA : columnsB;
      for (int32_t row = from.GetFirstRecordNo(); row > 0; row = from.GetNextRecordNo(row)) {
        // A row that cannot be read fails the operation: it is never left out.
        if (const int16_t read = from.ReadRecord(row, TRecordBuffer(buffer)); read < 0) return read;
        if (const int32_t r = append(from, buffer, columns); r < 0) return r;
      }
    }
  } else {
    const int32_t r = ExecuteExceptIntersect(out, count);
    if (r < 0) return r;
  }
  result.Flush(false);
  return count;
}

namespace {

// The native index text over the columns an index can hold, each once.
std::string KeyText(TBmxRelation& relation, const std::vector<int32_t>& columns) {
  std::string text;
  std::vector<int32_t> taken;
  for (int32_t c : columns) {
    if (!TBmxRelation::CanIndexColumnType(relation.GetDataType(c))) continue;
    if (std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
    taken.push_back(c);
    if (!text.empty()) text += ',';
    text += '{';
    text += relation.GetFieldName(c);
    text += '}';
  }
  return text;
}

// Whether the value came back from the other relation's column as it went
// in: a value the column cannot hold (cut, rounded, or NULL where the
// column has none) is no value of that column.
bool SameValue(TBmxCoreSolver* solver, const TBmxVariant& a, const TBmxVariant& b) {
  const bool nullA = BmxVariantIsNull(a) || BmxVariantIsEmpty(a);
  const bool nullB = BmxVariantIsNull(b) || BmxVariantIsEmpty(b);
  if (nullA || nullB) return nullA == nullB;
  if (a.Kind == bvkString && b.Kind == bvkString) return a.Text == b.Text;
  return binding::Compare(solver, a, b, 0) == 2;
}

}  // namespace

int32_t TBmxQuery::ExecuteExceptIntersect(TBmxAccessor& out, int32_t& count) {
  const bool intersect = SetOperation == 2;
  const int16_t slotA = SlotOfRelation(OperandA), slotB = SlotOfRelation(OperandB);
  std::vector<int32_t> columnsA, columnsB;
  for (const auto& [ca, cb] : SetColumns) {
    columnsA.push_back(ca);
    columnsB.push_back(cb);
  }
  // One index over every comparable column of each operand, found among
  // the operand's indexes or made for the statement.
  TBmxCoreCoder* coder = Session->GetServices()->GetCoder();
  const std::string textA = KeyText(*OperandA, columnsA), textB = KeyText(*OperandB, columnsB);
  TLongIndexVector vectorA{}, vectorB{};
  int16_t indexA = -1, indexB = -1;
  if (!textA.empty()) {
    if (const int16_t r = coder->TranslateIndexExpression2(textA, uint16_t(slotA), vectorA); r < 0) return r;
    if ((indexA = OperandA->FindIndexNo(vectorA, true, true)) < 0) return indexA;
  }
  if (!textB.empty()) {
    if (const int16_t r = coder->TranslateIndexExpression2(textB, uint16_t(slotB), vectorB); r < 0) return r;
    if ((indexB = OperandB->FindIndexNo(vectorB, true, true)) < 0) return indexB;
  }
  if (indexB >= 0 && !OperandB->CheckIndexOpen(uint8_t(indexB), true)) return bmxresult::CannotExecuteSql;
  TBmxAccessor a(Session->GetHandle(), uint16_t(slotA), "SetOperation_A");
  if (indexA >= 0)
    a.SetAccess(IndexZgr, uint8_t(indexA));
  else
    a.SetAccess(NummerZgr, 0);
  const std::size_t sizeA = std::size_t(std::max(CalcIndSize(vectorA), 4)) + 8;
  const std::size_t sizeB =
      std::size_t(std::max({CalcIndSize(vectorB), indexB >= 0 ? OperandB->GetIndexFile(uint8_t(indexB))->GetStoredKeySize() : 0, 4})) + 8;
  std::vector<uint8_t> previous(sizeA, 0), current(sizeA, 0), keyB(sizeB, 0);
  std::vector<uint8_t> recordB(std::size_t(std::max(OperandB->GetRecordSize(), 1)), 0);
  TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
  const bool bHasRows = OperandB->GetRecordCount() > 0;
  bool first = true;
  try {
    for (int16_t step = a.First(); step >= 0 && a.IsValidRecord(); step = a.Next()) {
      const uint8_t* rowA = a.GetRecordPtr();
      if (a.ReadFailure() < 0) return a.ReadFailure();
      if (!rowA) continue;
      const TConstRecordBuffer recordA(rowA, std::size_t(OperandA->GetRecordSize()));
      // Rows of A come in key order: a row equal to the one before is the
      // same row again, wanted only with ALL.
      if (indexA >= 0) {
        OperandA->CalcIndexInfo(recordA, vectorA, current.data(), 0);
        if (!SetAll && !first && OperandA->IsSameIndexKey(previous.data(), current.data(), vectorA)) continue;
        previous.swap(current);
      } else if (!SetAll && !first) {
        continue;
      }
      first = false;
      // The row as B would hold it, looked up in B's index.
      std::vector<TBmxVariant> values(columnsA.size());
      bool fits = true;
      std::fill(recordB.begin(), recordB.end(), uint8_t(0));
      OperandB->InitRecord(TRecordBuffer(recordB));
      for (std::size_t i = 0; i < columnsA.size(); ++i) OperandA->GetField(recordA, columnsA[i], values[i]);
      for (std::size_t i = 0; i < columnsA.size(); ++i) {
        if (!TBmxRelation::CanIndexColumnType(OperandB->GetDataType(columnsB[i]))) continue;
        TBmxVariant back;
        if (OperandB->PutField(TRecordBuffer(recordB), columnsB[i], values[i]) < 0) {
          fits = false;
          break;
        }
        OperandB->GetField(TConstRecordBuffer(recordB), columnsB[i], back);
        if (!SameValue(solver, values[i], back)) {
          fits = false;
          break;
        }
      }
      bool inB = false;
      if (fits && indexB >= 0) {
        OperandB->CalcIndexInfo(TConstRecordBuffer(recordB), vectorB, keyB.data(), 0);
        const int32_t found = Session->FindRecordByIndex(uint16_t(slotB), uint8_t(indexB), keyB.data());
        if (found < 0) return found;
        inB = found > 0;
      } else if (fits) {
        inB = bHasRows;
      }
      if (inB != intersect) continue;
      int16_t r = out.Append();
      for (std::size_t i = 0; i < values.size() && r >= 0; ++i) r = out.SetBmxVariant(int32_t(i + 1), values[i]);
      if (r >= 0) r = out.Post();
      if (r < 0) {
        out.Cancel();
        return r;
      }
      ++count;
    }
  } catch (const EBmxEngine& error) {
    return EngineFailure(error);
  }
  return 0;
}

int32_t TBmxQuery::ExecuteLiveQuery(TBmxSqlSelectExpression*, std::string_view, std::string_view, std::u16string_view,
                                    std::u16string_view restriction, std::string_view) {
  if (restriction.empty()) {
    ResultHolder.reset();
    const int16_t slot = SlotOfRelation(ResultRelation);
    ResultRelation = nullptr;
    ResultIndexNo = 255;
    if (slot > 0) Session->CloseRelation(slot, false, true);
    return 0;
  }
  const int16_t resultSlot = SlotOfRelation(ResultRelation);
  if (resultSlot <= 0) return -1;
  const std::size_t equals = restriction.find(u'=');
  const std::u16string field(restriction.substr(0, equals));
  const std::u16string text(equals == std::u16string_view::npos ? u"" : restriction.substr(equals + 1));
  // The field's relation table, as the session resolved it when the table
  // opened, else by its name.
  const int32_t column = ResultRelation->FindFieldNo(Ansi(field));
  const auto* relation = column > 0 && ResultRelation->GetDataType(column) == bctRelation
                             ? dynamic_cast<const TBmxAdlColumnDef*>(ResultRelation->GetColumnDef(column))
                             : nullptr;
  const std::string relationTable = ResultRelation->CalcRelTableName(Ansi(field));
  TBmxRelation* table = nullptr;
  if (relation) {
    table = relation->RelTableRltnIdx != 0 ? Session->GetRelation(relation->RelTableRltnIdx) : nullptr;
    if (!table) table = Session->FindRelation(relationTable);
    if (!table) table = Session->FindRelation(Ansi(field));
  }
  if (!table) {
    SetLastError(err::RelTableNotFound, platform::AnsiToWide(relationTable));
    return -1;
  }
  const std::string keywords = table->GetLinkedTableName(2);
  if (keywords.empty() || !Session->FindRelation(keywords)) {
    SetLastError(err::CannotOpenFile, platform::AnsiToWide(keywords));
    return -1;
  }
  auto hits = std::make_shared<TBmxFulltextResult>(Ansi(field), text, ResultRelation->GetRecordCount());
  // Kind 1: the result becomes the records the search marks.
  try {
    const int16_t searched = ResultRelation->SearchFullText(text, Ansi(field), hits.get(), 1, nullptr);
    if (searched < 0) return searched;
  } catch (const EBmxEngine& error) {
    // A result of record numbers has no full text of its own.
    return EngineFailure(error);
  }
  TBmxAccessor* accessor = Session->GetAccessor(resultSlot);
  if (!accessor) return -1;
  accessor->AddFullTextResult(std::move(hits));
  return 0;
}

void TBmxQuery::DropRelations() {
  ResultHolder.reset();
  // Accessors of the context hold the query's relations.
  Context.reset();
  if (!Session) return;
  for (TBmxRelation** relation : {&ResultRelation, &IntermediateRelation}) {
    const int16_t slot = SlotOfRelation(*relation);
    *relation = nullptr;
    if (slot > 0) Session->CloseRelation(slot, false, true);
  }
  // The query's own views of its tables go after the results that read
  // through them.
  for (auto it = OwnRelations.rbegin(); it != OwnRelations.rend(); ++it)
    if (Session->GetRelation(*it)) Session->CloseRelation(*it, false, true);
  OwnRelations.clear();
  GroupColumns.clear();
  GroupOrder.fill(TIndexVectorItem{});
  ResultMadeEmpty = false;
  OperandA = OperandB = nullptr;
  SetColumns.clear();
  ResultIndexNo = 255;
}

void TBmxQuery::Unprepare() {
  DropRelations();
  TBmxCommand::Unprepare();
  RelationSet = TBmxRltnIdxSet{};
  Planned = false;
  CorrelatedAnswer = -1;
  FulltextCheckedFor = nullptr;
}

}  // namespace brenmox::bmxsql
