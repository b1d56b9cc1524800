#pragma once
// Calculations and conditions of the engine's own expression syntax
// (syntax 0): calculated columns, defaults, filters and checks kept with
// tables, compiled by the session's coder and evaluated by its solver
// against an evaluation context. RegisterBmxTplFactories makes them the
// factories of syntax 0 (the language registers them when it starts).
//
// Texts kept with tables run in executing mode, so a calculation or a
// condition marks the solver for the time it runs: words that act outside
// the record being computed refuse while the session does not trust its
// database (TBmxServices::TrustedDatabase, see
// bmxcoresolver::TBmxCoreSolver::CheckStoredTextEffect).
//
// Failures raise EBmxEngine with the engine's error number and the detail
// text; the objects stay usable and can be prepared again.

#include <memory>
#include <string>
#include <string_view>

#include "brenmox/tables/bmxlocsess.h"

namespace brenmox::bmxcoresolver {

class TBmxTplCalculation : public TBmxContextCalculation {
public:
  TBmxTplCalculation(TBmxServices* services, std::u16string_view text) : TBmxContextCalculation(services, text) {}
  // The text and the compiled code of another; not prepared.
  explicit TBmxTplCalculation(const TBmxTplCalculation& source);
  static std::unique_ptr<TBmxCalculation> CreateCalculation(TBmxServices* services, std::u16string_view text);

  TBmxExpressionSyntax GetKind() const override { return tesBrenmoxPL; }
  using TBmxContextCalculation::Calculate;
  using TBmxContextCalculation::Prepare;
  // Compiles for the context's primary relation, reading only the
  // context's relations, and checks the code once without data: error 25
  // when the text holds more than one expression.
  void Prepare(TBmxDbContext* context) override;
  void Unprepare() override;
  // Evaluates with side effects allowed and strict types.
  void Calculate(TBmxDbContext* context, TBmxVariant& value) override;
  const std::string& GetCode() const { return Code; }

private:
  std::string Code;
};

class TBmxTplCondition : public TBmxContextCondition {
public:
  TBmxTplCondition(TBmxServices* services, std::u16string_view text) : TBmxContextCondition(services, text) {}
  explicit TBmxTplCondition(const TBmxTplCondition& source);
  static std::unique_ptr<TBmxCondition> CreateCondition(TBmxServices* services, std::u16string_view text);

  TBmxExpressionSyntax GetSyntax() const override { return tesBrenmoxPL; }
  std::unique_ptr<TBmxCondition> Clone() const override;
  using TBmxContextCondition::Evaluate;
  using TBmxContextCondition::Prepare;
  void Prepare(TBmxDbContext* context) override;
  void Unprepare() override;
  // Error 7 when never prepared. The skip fields the first evaluation
  // inserts stay in the code.
  bool Evaluate(TBmxDbContext* context) override;
  const std::string& GetCode() const { return Code; }

private:
  std::string Code;
};

// Registers both as the factories of syntax 0; once.
void RegisterBmxTplFactories();

}  // namespace brenmox::bmxcoresolver
