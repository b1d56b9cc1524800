/*
 * Turns SQL text into trees that compute a value or a yes or no answer against an evaluation
 * context. Prepare parses the text and binds the tree to the context; Calculate and Evaluate then
 * run that tree and ignore their context argument, so another context needs another Prepare.
 * RegisterBmxSql hooks both kinds and the SQL parser into the engine, and a static initializer
 * calls it when the module is loaded.
 */
#include "brenmox/sql/bmxsqlcalculation.h"

#include <mutex>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/sql/bmxqueryexecplan.h"
#include "brenmox/sql/bmxsqlparser.h"

namespace brenmox::bmxsql {

TBmxSqlCalculation::~TBmxSqlCalculation() = default;

void TBmxSqlCalculation::Unprepare() {
  Expression.reset();
  PreparedSlot = 0;
}

void TBmxSqlCalculation::Prepare(TBmxDbContext* context) {
  // The old tree goes first and the new one is stored after parsing and binding have both
  // succeeded. An exception on the way leaves Expression null, so Calculate raises an error
  // instead of using a stale or half bound tree.
  Expression.reset();
  TSqlParser parser;
  parser.SetText(Text);
  parser.InitParsing(context->GetSession());
  std::unique_ptr<TBmxExpression> expression = parser.ParseExpression();
  parser.ParseEnd();
  expression->Prepare(context, tpoUseJokers, TBmxOuterReferenceResolver());
  Expression = std::move(expression);
  context->GetRltnIdxSet(RltnIdxSet);
}

void TBmxSqlCalculation::Calculate(TBmxDbContext* /*context*/, TBmxVariant& value) {
  if (!Expression) BmxEngineError(err::ExpressionHasNoValue, Text);
  Expression->Calculate(value);
}

std::unique_ptr<TBmxCalculation> TBmxSqlCalculation::CreateCalculation(TBmxServices* services,
                                                                       std::u16string_view text) {
  return std::make_unique<TBmxSqlCalculation>(services, text);
}

TBmxSqlCondition::TBmxSqlCondition(const TBmxSqlCondition& source)
    : TBmxContextCondition(source), Condition(source.Condition ? source.Condition->Clone() : nullptr) {}

TBmxSqlCondition::~TBmxSqlCondition() = default;

std::unique_ptr<TBmxCondition> TBmxSqlCondition::Clone() const { return std::make_unique<TBmxSqlCondition>(*this); }

void TBmxSqlCondition::Unprepare() {
  Condition.reset();
  PreparedSlot = 0;
}

void TBmxSqlCondition::Prepare(TBmxDbContext* context) {
  Condition.reset();
  TSqlParser parser;
  parser.SetText(Text);
  std::unique_ptr<TBmxSearchCondition> condition = parser.ParseSearchCondition(context->GetSession());
  condition->Prepare(context, 0, TBmxOuterReferenceResolver());
  Condition = std::move(condition);
}

bool TBmxSqlCondition::Evaluate(TBmxDbContext* /*context*/) {
  if (!Condition) BmxEngineError(err::InvalidCondition, Text);
  return Condition->Evaluate();
}

std::unique_ptr<TBmxCondition> TBmxSqlCondition::CreateCondition(TBmxServices* services, std::u16string_view text) {
  return std::make_unique<TBmxSqlCondition>(services, text);
}

void RegisterBmxSql() {
  // kRegistered already runs this during static initialization, so a later explicit call finds the
  // flag set and does nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    TBmxCalculation::RegisterFactoryProc(tesBrenmoxSQL, &TBmxSqlCalculation::CreateCalculation);
    TBmxCondition::RegisterFactoryProc(tesBrenmoxSQL, &TBmxSqlCondition::CreateCondition);
    // The factory is taken as a copy, changed in one member and set again, which keeps the
    // creators already installed.
    TBmxLanguageFactory factory = GetBmxLanguageFactory();
    factory.CreateSqlParser = [] { return std::make_unique<TSqlParser>(); };
    SetBmxLanguageFactory(std::move(factory));
    RegisterBmxQueryPlan();
  });
}

namespace {
// The runtime package registers the SQL syntax when it is loaded.
const bool kRegistered = (RegisterBmxSql(), true);
}  // namespace

}  // namespace brenmox::bmxsql
