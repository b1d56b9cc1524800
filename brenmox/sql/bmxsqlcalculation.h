#pragma once
// The calculation and condition of the SQL syntax: a stored text (a
// calculated column, a default, a check constraint of a table above level
// 4) parsed as SQL and computed against an evaluation context.
// RegisterBmxSql installs their factories for tesBrenmoxSQL and the
// services' SQL parser.

#include <memory>
#include <string_view>

#include "brenmox/sql/bmxexpression.h"
#include "brenmox/tables/bmxlocsess.h"

namespace brenmox::bmxsql {

class TBmxSqlCalculation : public TBmxContextCalculation {
public:
  using TBmxContextCalculation::TBmxContextCalculation;
  ~TBmxSqlCalculation() override;

  using TBmxContextCalculation::Calculate;
  using TBmxContextCalculation::Prepare;
  TBmxExpressionSyntax GetKind() const override { return tesBrenmoxSQL; }
  void Unprepare() override;
  // Parses the whole text as one value expression (text after it is an
  // error) and binds it to the context.
  void Prepare(TBmxDbContext* context) override;
  // Error 161 with the text when nothing is prepared.
  void Calculate(TBmxDbContext* context, TBmxVariant& value) override;

  static std::unique_ptr<TBmxCalculation> CreateCalculation(TBmxServices* services, std::u16string_view text);
  TBmxExpression* GetExpression() const { return Expression.get(); }

private:
  std::unique_ptr<TBmxExpression> Expression;
};

class TBmxSqlCondition : public TBmxContextCondition {
public:
  using TBmxContextCondition::TBmxContextCondition;
  TBmxSqlCondition(const TBmxSqlCondition& source);
  ~TBmxSqlCondition() override;

  using TBmxContextCondition::Evaluate;
  using TBmxContextCondition::Prepare;
  TBmxExpressionSyntax GetSyntax() const override { return tesBrenmoxSQL; }
  std::unique_ptr<TBmxCondition> Clone() const override;
  void Unprepare() override;
  // Parses a search condition from the start of the text (what follows a
  // complete condition is not looked at) and binds it to the context; a
  // failure leaves no condition behind.
  void Prepare(TBmxDbContext* context) override;
  // Error 7 with the text when nothing is prepared.
  bool Evaluate(TBmxDbContext* context) override;

  static std::unique_ptr<TBmxCondition> CreateCondition(TBmxServices* services, std::u16string_view text);
  TBmxSearchCondition* GetSearchCondition() const { return Condition.get(); }

private:
  std::unique_ptr<TBmxSearchCondition> Condition;
};

// Registers the SQL calculation and condition factories and makes the
// services' SQL parser the SQL layer's, keeping the rest of the language
// factory as it is. Call once while the engine starts.
void RegisterBmxSql();

}  // namespace brenmox::bmxsql
