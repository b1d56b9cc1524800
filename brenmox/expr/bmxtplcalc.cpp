/*
 * Compiles table expressions to code strings and later evaluates them with the solver of the
 * services. Prepare lets the coder turn the text into Code, and Calculate or Evaluate hands that
 * Code to the solver, so Prepare has to come first. Because the solver outlives a single call and
 * carries state, two scope objects swap in the evaluation context and the flags and put the old
 * ones back on return or exception. Error numbers from the coder and the solver leave these
 * methods as EBmxEngine.
 */
#include "brenmox/expr/bmxtplcalc.h"

#include <mutex>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"

namespace brenmox::bmxcoresolver {

namespace {

TBmxCoreSolver& SolverOf(TBmxServices* services) {
  // The cast gives null for a missing solver as well as for one of another class, so both end in
  // the same exception as missing services.
  auto* solver = services ? dynamic_cast<TBmxCoreSolver*>(services->GetSolver()) : nullptr;
  if (!solver) throw EBmxEngine(err::UnsupportedFeature, u"expression solver");
  return *solver;
}

TBmxCoreCoder& CoderOf(TBmxServices* services) {
  auto* coder = services ? dynamic_cast<TBmxCoreCoder*>(services->GetCoder()) : nullptr;
  if (!coder) throw EBmxEngine(err::UnsupportedFeature, u"expression coder");
  return *coder;
}

// The solver's context for a scope: the evaluation context that stands for
// a native one (the session's own when it has none).
class TContextScope {
public:
  TContextScope(TBmxCoreSolver& solver, TBmxDbContext* context) : Solver(solver) {
    TBmxEvalSession* session = solver.GetEvalSession();
    TBmxEvalContext* found = context && session ? session->FindContext(context) : nullptr;
    // Set even when found is null, so the context of an outer evaluation does not stay in force
    // for this one.
    Previous = Solver.SetEvalContext(found);
  }
  ~TContextScope() { Solver.SetEvalContext(Previous); }
  TContextScope(const TContextScope&) = delete;
  TContextScope& operator=(const TContextScope&) = delete;
  TBmxEvalContext* Get() { return Solver.GetEvalContext(); }

private:
  TBmxCoreSolver& Solver;
  TBmxEvalContext* Previous = nullptr;
};

// The solver's flags for a scope.
class TStoredTextScope {
public:
  // Saves the three old flags while setting the new ones: the two setters return the previous
  // value, whereas the executing flag is read first and set in the body. Nested scopes therefore
  // unwind to the state each one found.
  TStoredTextScope(TBmxCoreSolver& solver, bool executing, bool strict)
      : Solver(solver),
        Executing(solver.GetExecuting()),
        Strict(solver.SetStrictTypes(strict)),
        Stored(solver.SetStoredText(true)) {
    Solver.SetExecuting(executing);
  }
  ~TStoredTextScope() {
    Solver.SetStoredText(Stored);
    Solver.SetStrictTypes(Strict);
    Solver.SetExecuting(Executing);
  }
  TStoredTextScope(const TStoredTextScope&) = delete;
  TStoredTextScope& operator=(const TStoredTextScope&) = delete;

private:
  TBmxCoreSolver& Solver;
  bool Executing;
  bool Strict;
  bool Stored;
};

}  // namespace

// --- Calculation -------------------------------------------------------------------------------------------

TBmxTplCalculation::TBmxTplCalculation(const TBmxTplCalculation& source)
    : TBmxContextCalculation(source), Code(source.Code) {}

std::unique_ptr<TBmxCalculation> TBmxTplCalculation::CreateCalculation(TBmxServices* services,
                                                                       std::u16string_view text) {
  return std::make_unique<TBmxTplCalculation>(services, text);
}

void TBmxTplCalculation::Prepare(TBmxDbContext* context) {
  // Emptied first and filled in the last step, so a failed preparation leaves no code from an
  // earlier one behind.
  Code.clear();
  TBmxCoreSolver& solver = SolverOf(Services);
  TBmxCoreCoder& coder = CoderOf(Services);
  TContextScope scope(solver, context);
  TBmxEvalContext* evalContext = scope.Get();
  // Without an evaluation context the set stays empty and the primary relation is 0.
  TBmxRltnIdxSet allowed;
  uint16_t primary = 0;
  if (evalContext) {
    evalContext->GetRltnIdxSet(allowed);
    primary = evalContext->GetPrimaryRltnIdx();
  }
  int32_t position = 1;
  std::string code;
  const int16_t r = coder.CheckExpression(0, primary, position, Text, RltnIdxSet, code, allowed);
  // The coder's number may have either sign; the exception carries the positive one, so -41
  // becomes 41.
  if (r != 0) throw EBmxEngine(int16_t(r < 0 ? -r : r), coder.ErrorText);
  // Once without data: the types fit and the code is used up.
  TBmxVariant value;
  int32_t end = 1;
  uint16_t highest = 0;
  const int16_t error = solver.CalcExpression(0, code, end, 0, value, highest);
  if (error > 0) throw EBmxEngine(error, solver.ErrorText);
  // A complete run ends one past the last byte: 12 bytes of code must leave end at 13. A smaller
  // position means that code follows the first expression.
  if (end <= int32_t(code.size())) throw EBmxEngine(err::SyntaxError, Text);
  Code = std::move(code);
}

void TBmxTplCalculation::Unprepare() {
  Code.clear();
  PreparedSlot = 0;
}

void TBmxTplCalculation::Calculate(TBmxDbContext* context, TBmxVariant& value) {
  // Done before anything here can throw, so the caller has an initialised value even on failure.
  BmxVariantInit(value);
  TBmxCoreSolver& solver = SolverOf(Services);
  TContextScope scope(solver, context);
  // Declared after the context scope, so the flags are restored before the context is.
  TStoredTextScope flags(solver, true, true);
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = solver.CalcExpression(0, Code, position, 3, value, highest);
  if (error > 0) throw EBmxEngine(error, solver.ErrorText);
}

// --- Condition -------------------------------------------------------------------------------------------------

TBmxTplCondition::TBmxTplCondition(const TBmxTplCondition& source) : TBmxContextCondition(source), Code(source.Code) {}

std::unique_ptr<TBmxCondition> TBmxTplCondition::CreateCondition(TBmxServices* services, std::u16string_view text) {
  return std::make_unique<TBmxTplCondition>(services, text);
}

std::unique_ptr<TBmxCondition> TBmxTplCondition::Clone() const { return std::make_unique<TBmxTplCondition>(*this); }

// Unlike the calculation's Prepare, this one makes no trial run, so errors that appear only while
// solving come out of Evaluate.
void TBmxTplCondition::Prepare(TBmxDbContext* context) {
  Code.clear();
  TBmxCoreSolver& solver = SolverOf(Services);
  TBmxCoreCoder& coder = CoderOf(Services);
  TContextScope scope(solver, context);
  TBmxEvalContext* evalContext = scope.Get();
  TBmxRltnIdxSet used;
  std::string code;
  const int16_t r = coder.Transform(0, evalContext ? evalContext->GetPrimaryRltnIdx() : 0, code, used, Text);
  if (r != 0) throw EBmxEngine(int16_t(r < 0 ? -r : r), coder.ErrorText);
  Code = std::move(code);
}

void TBmxTplCondition::Unprepare() {
  Code.clear();
  PreparedSlot = 0;
}

bool TBmxTplCondition::Evaluate(TBmxDbContext* context) {
  // Code is also empty after Unprepare or a failed Prepare.
  if (Code.empty()) throw EBmxEngine(err::InvalidCondition, Text);
  TBmxCoreSolver& solver = SolverOf(Services);
  TContextScope scope(solver, context);
  // Passes the solver's current executing and strict flags back in, so only the stored-text mark
  // changes; a calculation forces both to true.
  TStoredTextScope flags(solver, solver.GetExecuting(), solver.GetStrictTypes());
  int16_t error = 0;
  uint16_t levels = 0;
  // Receives the member itself, not a copy, so that inserted skip fields are kept; views into
  // GetCode() taken earlier may no longer hold.
  const bool holds = solver.X_Passt(0, Code, 3, error, levels);
  if (error > 0) throw EBmxEngine(error, solver.ErrorText);
  return holds;
}

// --- Texts kept with tables -------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::CheckStoredTextEffect(std::string_view word) {
  // The mark is set by TStoredTextScope; outside such a scope this check refuses nothing.
  if (!StoredText) return 0;
  TBmxServices* services = GetServices();
  if (!services || services->TrustedDatabase) return 0;
  // The word becomes the detail of the error. A caller has to drop its effect when the result is
  // not 0.
  SetError(err::KeywordNotAllowed, word);
  return 93;
}

void RegisterBmxTplFactories() {
  // Repeated or simultaneous calls register once, and a call that arrives meanwhile waits until
  // the registration is done.
  static std::once_flag once;
  std::call_once(once, [] {
    TBmxCalculation::RegisterFactoryProc(tesBrenmoxPL, &TBmxTplCalculation::CreateCalculation);
    TBmxCondition::RegisterFactoryProc(tesBrenmoxPL, &TBmxTplCondition::CreateCondition);
  });
}

}  // namespace brenmox::bmxcoresolver
