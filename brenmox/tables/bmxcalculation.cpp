/*
 * Makes calculations and conditions through two small factory tables, one slot for each expression
 * syntax. A stored text passes through ChooseExpressionSyntax, which picks the syntax and strips
 * the mark; the factory in that syntax's slot then builds the object. Registration has to come
 * before creation, since an empty slot yields nullptr.
 */
#include "brenmox/tables/bmxcalculation.h"

#include <array>

namespace brenmox {

namespace {

struct TFactoryRegistry {
  std::array<TBmxCalculation::TFactoryProc, 2> Calculations;
  std::array<TBmxCondition::TFactoryProc, 2> Conditions;
};

// The static is built on the first call, so a unit may register from its own static initializer
// whatever order the units start in.
TFactoryRegistry& Registry() {
  static TFactoryRegistry registry;
  return registry;
}

std::size_t Index(TBmxExpressionSyntax syntax) { return syntax == tesBrenmoxSQL ? 1 : 0; }

}  // namespace

// `body` is a view into `text` and lives no longer than it. The mark wins over the level: "@a+b"
// at level 7 gives tesBrenmoxPL and "a+b", while "a+b" gives SQL at level 5 and tesBrenmoxPL at
// level 4.
TBmxExpressionSyntax ChooseExpressionSyntax(std::u16string_view text, int16_t level, std::u16string_view& body) {
  if (!text.empty() && text[0] == u'@') {
    body = text.substr(1);
    return tesBrenmoxPL;
  }
  body = text;
  return level > 4 ? tesBrenmoxSQL : tesBrenmoxPL;
}

TBmxExpressionSyntax TBmxCalculation::RegisterFactoryProc(TBmxExpressionSyntax syntax, TFactoryProc factory) {
  Registry().Calculations[Index(syntax)] = std::move(factory);
  return syntax;
}

std::unique_ptr<TBmxCalculation> TBmxCalculation::CreateCalculation(TBmxExpressionSyntax syntax,
                                                                    TBmxServices* services,
                                                                    std::u16string_view text) {
  const TFactoryProc& factory = Registry().Calculations[Index(syntax)];
  // Calling an empty std::function would throw, hence the test.
  return factory ? factory(services, text) : nullptr;
}

std::unique_ptr<TBmxCalculation> TBmxCalculation::CreateCalculation(TBmxServices* services,
                                                                    std::u16string_view text, int16_t level) {
  std::u16string_view body;
  const TBmxExpressionSyntax syntax = ChooseExpressionSyntax(text, level, body);
  return CreateCalculation(syntax, services, body);
}

TBmxExpressionSyntax TBmxCondition::RegisterFactoryProc(TBmxExpressionSyntax syntax, TFactoryProc factory) {
  Registry().Conditions[Index(syntax)] = std::move(factory);
  return syntax;
}

std::unique_ptr<TBmxCondition> TBmxCondition::CreateCondition(TBmxExpressionSyntax syntax, TBmxServices* services,
                                                              std::u16string_view text) {
  const TFactoryProc& factory = Registry().Conditions[Index(syntax)];
  return factory ? factory(services, text) : nullptr;
}

std::unique_ptr<TBmxCondition> TBmxCondition::CreateCondition(TBmxServices* services, std::u16string_view text,
                                                              int16_t level) {
  std::u16string_view body;
  const TBmxExpressionSyntax syntax = ChooseExpressionSyntax(text, level, body);
  return CreateCondition(syntax, services, body);
}

}  // namespace brenmox
