#pragma once
// Calculations (expressions that yield a value: calculated columns,
// defaults, computed select columns) and conditions (check constraints,
// filters) in either expression syntax, made through a process-wide
// registry of factories. The units of the two syntaxes register their
// factories when they start; this layer knows only the abstract classes.
//
// The registry is written at start-up, before any session opens a table,
// and read without a lock afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

class TBmxServices;

class TBmxCalculation {
public:
  using TFactoryProc = std::function<std::unique_ptr<TBmxCalculation>(TBmxServices* services,
                                                                      std::u16string_view text)>;

  TBmxCalculation(TBmxServices* services, std::u16string_view text) : Services(services), Text(text) {}
  // A copy is never prepared.
  explicit TBmxCalculation(const TBmxCalculation& source) : Services(source.Services), Text(source.Text) {}
  TBmxCalculation& operator=(const TBmxCalculation&) = delete;
  virtual ~TBmxCalculation() = default;

  virtual TBmxExpressionSyntax GetKind() const = 0;
  // Compiles the expression for the relation in `slot`: sets PreparedSlot
  // and RltnIdxSet (the slots it reads). Compilation errors raise
  // EBmxEngine.
  virtual void Prepare(uint16_t slot) = 0;
  // Drops the compiled form; PreparedSlot becomes 0.
  virtual void Unprepare() = 0;
  // Evaluates the expression on `record` of the relation in `slot`.
  virtual void Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value) = 0;

  TBmxServices* GetServices() const { return Services; }
  const std::u16string& GetText() const { return Text; }
  uint16_t GetPreparedSlot() const { return PreparedSlot; }
  const TBmxRltnIdxSet& GetRltnIdxSet() const { return RltnIdxSet; }

  // Stores `factory` for `syntax`, replacing an earlier one; answers the
  // syntax. An empty factory takes the registration back.
  static TBmxExpressionSyntax RegisterFactoryProc(TBmxExpressionSyntax syntax, TFactoryProc factory);
  // The registered factory's new calculation; nullptr when none is
  // registered for the syntax.
  static std::unique_ptr<TBmxCalculation> CreateCalculation(TBmxExpressionSyntax syntax, TBmxServices* services,
                                                            std::u16string_view text);
  // The syntax chosen by the text and the table level: a leading "@" marks
  // the own syntax (and is dropped), else tables above level 4 use SQL.
  static std::unique_ptr<TBmxCalculation> CreateCalculation(TBmxServices* services, std::u16string_view text,
                                                            int16_t level);

protected:
  TBmxServices* Services;
  std::u16string Text;
  uint16_t PreparedSlot = 0;
  TBmxRltnIdxSet RltnIdxSet;
};

class TBmxCondition {
public:
  using TFactoryProc = std::function<std::unique_ptr<TBmxCondition>(TBmxServices* services,
                                                                    std::u16string_view text)>;

  TBmxCondition(TBmxServices* services, std::u16string_view text) : Services(services), Text(text) {}
  explicit TBmxCondition(const TBmxCondition& source) : Services(source.Services), Text(source.Text) {}
  TBmxCondition& operator=(const TBmxCondition&) = delete;
  virtual ~TBmxCondition() = default;

  virtual TBmxExpressionSyntax GetSyntax() const = 0;
  // A new, unprepared condition of the same class, syntax and text.
  virtual std::unique_ptr<TBmxCondition> Clone() const = 0;
  virtual void Prepare(uint16_t slot) = 0;
  virtual void Unprepare() = 0;
  // On the current records of the evaluation context.
  virtual bool Evaluate() = 0;
  // On `record` of the relation in `slot`.
  virtual bool Evaluate(uint16_t slot, TConstRecordBuffer record) = 0;

  TBmxServices* GetServices() const { return Services; }
  const std::u16string& GetText() const { return Text; }
  uint16_t GetPreparedSlot() const { return PreparedSlot; }

  static TBmxExpressionSyntax RegisterFactoryProc(TBmxExpressionSyntax syntax, TFactoryProc factory);
  static std::unique_ptr<TBmxCondition> CreateCondition(TBmxExpressionSyntax syntax, TBmxServices* services,
                                                        std::u16string_view text);
  static std::unique_ptr<TBmxCondition> CreateCondition(TBmxServices* services, std::u16string_view text,
                                                        int16_t level);

protected:
  TBmxServices* Services;
  uint16_t PreparedSlot = 0;
  std::u16string Text;
};

// The syntax a stored text of a table of `level` is in, and the text
// without its "@" mark.
TBmxExpressionSyntax ChooseExpressionSyntax(std::u16string_view text, int16_t level, std::u16string_view& body);

}  // namespace brenmox
