// The interpreter of the procedural language's byte code and the services
// the solver calls into it (procedures, program text, module loading).

#include <algorithm>
#include <cstring>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/language/bmxplcompiler.h"
#include "platform/text.h"

namespace brenmox {

namespace {


// Replaces a definition variable by a value variable of the kind, or a
// value variable by a definition variable (kind 255).
void PlRunAdjustKind(bmxvars::TBmxVariables& vars, uint16_t number, int16_t kind) {
  bmxvars::TBmxVariable* v = vars.GetVariable(number);
  // Arrays, statistics and references keep their kind, and so does a number without a variable.
  if (!v || (v->Flags & (bmxvars::vfArray | bmxvars::vfStatistic | bmxvars::vfReference)) != 0) return;
  const bool isDef = vars.VarIsDef(number);
  // A constant that already holds a value stays as it is; one that is still a definition may be
  // replaced.
  if ((v->Flags & bmxvars::vfConstant) != 0 && !isDef) return;
  if (kind == 255) {
    if (!isDef)
      vars.ReplaceVariable(std::make_unique<bmxvars::TBmxDefVariable>(v->Name, TBmxRltnIdxSet(), v->Unit), number);
  } else if (isDef && kind != bvkEmpty && kind != bvkNull) {
    // A failed replacement is swallowed here, so the caller goes on to its assignment and reports
    // what that returns.
    try {
      vars.ReplaceVariable(std::make_unique<bmxvars::TBmxSingleVariable>(v->Name, 0, v->Unit, kind), number);
    } catch (const platform::Exception&) {
    }
  }
}

}  // namespace

// Sets flags and leaves the stopping to RunLoop, which looks at AbortFlag before each statement
// and takes its error from AbortError. The number therefore survives a reset of Error in between.
void TBmxCompiler::UserAbort() {
  Error = err::OperationCanceled;
  AbortError = err::OperationCanceled;
  AbortFlag = true;
}

// Clears what an earlier run left behind before it starts. A StopRequest, Halted or AbortFlag
// still set would end RunLoop before its first statement.
int16_t TBmxCompiler::Run() {
  AbortFlag = false;
  AbortError = 0;
  Steps = 0;
  Svc.StopRequest = false;
  Svc.Halted = false;
  ExitFlag = false;
  ModuleError = TModuleError();
  TBmxVariant result;
  // Code positions count from 1, so 0 in the band table means no entry and the run starts at the
  // first byte.
  const int32_t start = Prg->Bands[1] > 0 ? Prg->Bands[1] : 1;
  return Interprete(0, start, result);
}

// Copies the code the first time a position is asked for. Later calls for the same position return
// that stored string and ignore the code argument.
std::string& TBmxCompiler::ConditionCode(TProgram& program, int32_t position, std::string_view code) {
  auto at = program.Conditions.find(position);
  if (at == program.Conditions.end()) at = program.Conditions.emplace(position, std::string(code)).first;
  return at->second;
}

// Solves translated code into value. A positive solver error is copied to Error and ErrorDetail
// and returned; any other outcome returns 0.
int16_t TBmxCompiler::SolveVariant(int16_t classId, std::string_view code, TBmxVariant& value) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = solver.CalcExpression(classId, code, position, 3, value, highest);
  if (error > 0) {
    Error = error;
    ErrorDetail = platform::WideToAnsi(solver.ErrorText);
    return error;
  }
  return 0;
}

// Cuts the text at semicolons outside quotes and brackets, then translates and solves piece by
// piece, so value ends with the result of the last one solved. "f(1;2);g(3)" gives the two pieces
// "f(1;2)" and "g(3)".
int16_t TBmxCompiler::InitJob(std::u16string_view text, TBmxVariant& value) {
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  const std::string ansi = platform::WideToAnsi(text);
  // Expressions separated by ";".
  size_t from = 0;
  char quote = 0;
  int depth = 0;
  // The loop runs one step past the end, where a semicolon is assumed, so the last piece needs no
  // separator of its own.
  for (size_t i = 0; i <= ansi.size(); ++i) {
    const char c = i < ansi.size() ? ansi[i] : ';';
    if (quote) {
      if (c == quote) quote = 0;
      // The closing quote must not reach the test below, which would take it for an opening one.
      // At the end of the text the step goes on, so an unclosed quote still yields its piece.
      if (i < ansi.size()) continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    // Open brackets hold a semicolon back except at the end of the text, where the last piece is
    // taken in any case.
    if (c != ';' || (depth > 0 && i < ansi.size())) continue;
    const std::string piece = ansi.substr(from, i - from);
    from = i + 1;
    if (piece.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::string code;
    TBmxRltnIdxSet used;
    const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
    if (const int16_t r = coder.Transform(0, primary, code, used, platform::AnsiToWide(piece)); r < 0) {
      // While the solver's variable check is on, a piece that cannot be translated is skipped and
      // the next one is tried.
      if (solver.GetVarCheck()) continue;
      Error = int16_t(-r);
      ErrorDetail = platform::WideToAnsi(coder.ErrorText);
      return Error;
    }
    if (SolveVariant(0, code, value) != 0) {
      if (solver.GetVarCheck()) {
        // SolveVariant has already set Error, so it must be cleared before the next piece, or
        // RunLoop would see a failure after this job returned 0.
        Error = 0;
        continue;
      }
      return Error;
    }
  }
  return 0;
}

// Switches all statistic functions off, then on again those the list names, so the list replaces
// the earlier choice and does not add to it.
void TBmxCompiler::DoAggregates(std::string_view list) {
  bmxvars::TBmxVariables& vars = GetVariables();
  const uint16_t count = vars.VarGetCountVariables();
  for (uint16_t n = 1; n <= count; ++n)
    if (auto* f = dynamic_cast<bmxvars::TBmxStatisticFunction*>(vars.GetVariable(n))) f->Active = false;
  // Each entry: a 16-bit length and the code of one aggregate, a variable
  // reference (255 and its 16-bit number); the empty entry ends the list.
  size_t at = 0;
  while (at + 2 <= list.size()) {
    const size_t length = size_t(uint8_t(list[at])) | size_t(uint8_t(list[at + 1])) << 8;
    // The length is cut to the bytes that are left. The step below still uses the full length, so
    // a cut entry is the last one read.
    const std::string_view item = list.substr(at + 2, std::min(length, list.size() - at - 2));
    at += 2 + length;
    if (item.size() < 3) continue;
    // The low byte comes first: an entry with the bytes 255, 7, 1 names variable 7 + 256 = 263.
    const uint16_t number = uint16_t(uint8_t(item[1]) | uint8_t(item[2]) << 8);
    if (auto* f = dynamic_cast<bmxvars::TBmxStatisticFunction*>(vars.GetVariable(number))) f->Active = true;
  }
}

// Takes the place of the error from CurrentLine and CurrentUnit, so it must run before Interprete
// puts the caller's values back. A unit that is not found leaves the module name empty.
void TBmxCompiler::SetModuleError(int16_t error) {
  ModuleError.Number = error;
  ModuleError.Line = CurrentLine;
  ModuleError.Detail = ErrorDetail;
  const bmxvars::TBmxEasyUnit* unit = GetVariables().GetUnit(CurrentUnit);
  ModuleError.Module = unit ? unit->Name : std::string();
}

// Wraps RunLoop: it installs the context, the executing state and the check set, runs, and puts
// back what the caller had. The result is 0 or the negative error number; the value of a return
// statement arrives in result.
int16_t TBmxCompiler::Interprete(int16_t classId, int32_t start, TBmxVariant& result,
                                 const TBmxRltnIdxSet& checkSet) {
  // Procedures, program texts and sub-reports run nested: a fixed depth
  // ends them with error 99 long before the thread's stack could.
  if (Nesting >= MaxNesting || bmxcoresolver::BmxStackLow(512 * 1024)) {
    Error = err::NotEnoughMemory;
    ErrorDetail.clear();
    // With AbortFlag set, the runs around this one stop at their next statement too and take over
    // AbortError.
    AbortFlag = true;
    AbortError = err::NotEnoughMemory;
    Svc.SetLastError(err::NotEnoughMemory, "");
    return -err::NotEnoughMemory;
  }
  ++Nesting;
  // Line markers inside the nested run overwrite unit and line, so the caller's place is kept for
  // its own error reports.
  const uint16_t savedUnit = CurrentUnit;
  const uint32_t savedLine = CurrentLine;
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  const bool executing = solver.GetExecuting();
  solver.SetExecuting(true);
  TBmxEvalContext* installed = Context ? solver.SetEvalContext(Context) : nullptr;
  TBmxCheckSet check;
  // Packs the bits eight to a byte, lowest first: slot 10 becomes bit 2 of byte 1. Slots beyond
  // the array's room are left out.
  for (size_t slot = 0; slot < checkSet.size() && slot < check.Slots.size() * 8; ++slot)
    if (checkSet.test(slot)) check.Slots[slot / 8] = uint8_t(check.Slots[slot / 8] | 1u << (slot % 8));
  // The exchange happens as this object is built and the destructor undoes it, so the caller's
  // check set returns on every way out of the function. It is still in force during CheckSummen
  // below.
  struct TCheckBack {
    TBmxPrintOut& Out;
    TBmxCheckSet Saved;
    ~TCheckBack() { Out.RestoreCheck(Saved); }
  } checkBack{*Out, Out->ExchangeCheck(check)};
  int16_t r = 0;
  try {
    r = RunLoop(classId, start, result);
    // Sums that no printed line of the run checked are checked at its end.
    if (Out->TakePendingCheck()) solver.CheckSummen(checkSet);
  } catch (const platform::Exception& e) {
    Error = err::NotEnoughMemory;
    ErrorDetail = e.what();
    AbortFlag = true;
    // An exception becomes an ordinary negative result, so the restoring steps below run on this
    // path as well.
    r = -Error;
  }
  if (Context) solver.SetEvalContext(installed);
  solver.SetExecuting(executing);
  CurrentUnit = savedUnit;
  CurrentLine = savedLine;
  --Nesting;
  return r;
}

// A run of the interpreter: the code it runs, where it stands and what its
// statements leave for the next ones.
struct TBmxCompiler::TRunState {
  // Members are initialised in the order of their declaration: Running must stay ahead of Code,
  // and Code ahead of End, because each is read from the one before.
  TRunState(std::shared_ptr<TProgram> program, int16_t classId, TBmxVariant& result)
      : Running(std::move(program)), Code(Running->Code), End(int32_t(Code.size())), ClassId(classId),
        Result(result) {}

  // The running program stays alive while it runs, whatever replaces it
  // (a program loaded, unloaded or cleared from inside the run).
  const std::shared_ptr<TProgram> Running;
  const std::string& Code;
  const int32_t End;
  const int16_t ClassId;
  TBmxVariant& Result;
  // The text left by Text, TextExpression or Translate. It stays until replaced, and the printing
  // and data statements read it.
  std::string Operand;
  // Set by a Condition statement and read by JumpFalse, so the jump depends on the condition run
  // last.
  bool LastCondition = false;
  int32_t TryDepth = 0;
  // A stack of the open try blocks' handler positions; its first TryDepth entries are valid.
  std::array<int32_t, MaxBlocks> Handlers{};
  // Result of the last expression, from which Assign and Return take their value.
  TBmxVariant Value;
  int32_t Pos = 0;
  int32_t Next = 0;  // where the statement now running goes on
  bool Stopped = false;  // a stop that reports nothing

  // Positions count from 1 and nothing is checked here, so callers ask Has first. The same holds
  // for WordAt and Int32At.
  uint8_t ByteAt(int32_t q) const { return uint8_t(Code[size_t(q - 1)]); }
  // Adds in 64 bits, so a position near the top of the range cannot wrap around and pass the test.
  bool Has(int32_t q, int32_t count) const { return q >= 1 && int64_t(q) + count - 1 <= End; }
  uint16_t WordAt(int32_t q) const { return uint16_t(ByteAt(q) | ByteAt(q + 1) << 8); }
  // The bytes are joined unsigned, lowest first, and cast at the end, which gives jumps their
  // negative distances.
  int32_t Int32At(int32_t q) const {
    return int32_t(uint32_t(ByteAt(q)) | uint32_t(ByteAt(q + 1)) << 8 | uint32_t(ByteAt(q + 2)) << 16 |
                   uint32_t(ByteAt(q + 3)) << 24);
  }
  // A string operand at q: its bytes; false when it does not lie in the code.
  bool StringAt(int32_t q, std::string_view& s, int32_t& next) const {
    if (!Has(q, 2)) return false;
    const uint16_t length = WordAt(q);
    if (!Has(q + 2, length) && length != 0) return false;
    // The 16-bit length stands at q and the bytes follow it. With q = 10 and length 5 they lie at
    // positions 12 to 16, which is offset 11 from zero, and next becomes 17. The view points into
    // Code and copies nothing.
    s = std::string_view(Code).substr(size_t(q + 1), length);
    next = q + 2 + length;
    return true;
  }
};

// Setting Stopped makes RunLoop leave before it looks for a handler, so a try block does not catch
// damaged code.
void TBmxCompiler::RunDamaged(TRunState& run) {
  Error = err::ReadError;
  ErrorDetail.clear();
  run.Stopped = true;
}

// The distance counts from its own field, not from the opcode: a field at 11 holding -10 leads to
// position 1. The caller must have checked that four bytes lie there. On failure next is
// unchanged.
bool TBmxCompiler::RunJumpTo(TRunState& run, int32_t field, int32_t& next) {
  const int64_t target = int64_t(field) + run.Int32At(field);
  if (target < 1 || target > run.End) {
    RunDamaged(run);
    return false;
  }
  next = int32_t(target);
  return true;
}

// Runs statement after statement from start until an end, a stop or an error that no try block
// takes. A statement reports failure through Error, and the steps after the switch decide what
// becomes of it. Returns 0 or the negative error number.
int16_t TBmxCompiler::RunLoop(int16_t classId, int32_t start, TBmxVariant& result) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TRunState run(Prg, classId, result);
  ExitFlag = false;
  Error = 0;
  ErrorDetail.clear();
  run.Pos = start;
  // A module unit run as a job ends where its own code does.
  const int32_t stopAt = Nesting == Job.StopNesting ? Job.StopAt : 0;

  while (!ExitFlag) {
    // Tested ahead of AbortFlag, so a requested stop is not turned into a cancelled run.
    if (Svc.StopRequest || Svc.Halted) {
      run.Stopped = true;
      break;
    }
    if (AbortFlag || (BreakChecking && solver.GetEvalSession() && solver.GetEvalSession()->GetUserBreak())) {
      // A nested run that failed ends this one with its error.
      Error = AbortFlag && AbortError > 0 ? AbortError : err::OperationCanceled;
      ErrorDetail.clear();
      AbortFlag = true;
      run.Stopped = true;
      break;
    }
    if (run.Pos == stopAt) {
      ExitFlag = true;
      break;
    }
    if (!run.Has(run.Pos, 1)) {
      RunDamaged(run);
      break;
    }
    // A limit of 0 means none. Run sets the counter to 0 and nested runs go on counting, so with a
    // limit of 100 the 101st statement is refused, at whatever depth it stands.
    if (MaxSteps > 0 && ++Steps > MaxSteps) {
      Error = err::OperationCanceled;
      AbortFlag = true;
      AbortError = err::OperationCanceled;
      run.Stopped = true;
      break;
    }
    const uint8_t op = run.ByteAt(run.Pos);
    // Assumes a statement without operands; those that have some move Next past them.
    run.Next = run.Pos + 1;
    switch (op) {
      case plop::Jump:
      case plop::JumpFalse:
      case plop::End:
      case plop::Exit:
      case plop::Return:
      case plop::LineMarker:
      case plop::Try:
      case plop::EndTry: RunFlowStatement(run, op); break;
      case plop::Assign:
      case plop::AssignDef:
      case plop::Condition:
      case plop::Expression:
      case plop::TextExpression:
      case plop::Text:
      case plop::StringValue:
      case plop::Define:
      case plop::Translate:
      case plop::RunText:
      case plop::Aggregates: RunValueStatement(run, op); break;
      case plop::PrintSource:
      case plop::PrintText:
      case plop::LineFeed:
      case plop::Font:
      case plop::SetFont:
      case plop::DotCommand:
      case plop::SubReport: RunOutputStatement(run, op); break;
      case plop::Primary:
      case plop::Selection:
      case plop::Append:
      case plop::Replace:
      case plop::Access:
      case plop::Filter:
      case plop::Sort:
      case plop::Relation: RunDataStatement(run, op); break;
      default:
        // Unknown opcodes end the run.
        Error = err::IllegalCommand;
        ErrorDetail.clear();
        run.Stopped = true;
        break;
    }
    if (run.Stopped) break;
    if (Error > 0) {
      // During the variable check an error is dropped when an assignment follows, and the
      // assignment then runs with the value present. This comes before the try blocks, so no
      // handler sees such an error.
      if (solver.GetVarCheck() && run.Has(run.Next, 1) && run.ByteAt(run.Next) == plop::Assign) {
        Error = 0;
      } else if (run.TryDepth > 0) {
        solver.SetException(Error, platform::AnsiToWide(ErrorDetail));
        Error = 0;
        ErrorDetail.clear();
        // The block is closed before its handler runs, so an error inside the handler goes to the
        // next block outward.
        run.Next = run.Handlers[size_t(--run.TryDepth)];
        // A failed nested run has set the abort state. Left in place, it would end this run at the
        // next statement although the error was caught.
        AbortFlag = false;
        AbortError = 0;
      } else {
        break;
      }
    }
    run.Pos = run.Next;
  }
  if (Error > 0 && !run.Stopped) {
    // With AbortFlag already set the error came from a nested run, which recorded its own place;
    // that innermost place is kept.
    if (DebugInfo && !AbortFlag) SetModuleError(Error);
    AbortFlag = true;
    AbortError = Error;
  } else if (Error > 0) {
    AbortFlag = true;
    if (AbortError == 0) AbortError = Error;
  }
  // After a requested stop the result is 0, even if a statement left an error number behind.
  if (Svc.StopRequest || Svc.Halted) return 0;
  return int16_t(-Error);
}

// Jumps, the ends of a run and of a procedure, line markers and try blocks.
void TBmxCompiler::RunFlowStatement(TRunState& run, uint8_t op) {
  const int32_t pos = run.Pos;
  int32_t& next = run.Next;
  switch (op) {
    case plop::Jump:
      // A distance cut short by the end of the code is damage, not a
      // statement to step over.
      if (!run.Has(pos + 1, 4)) {
        RunDamaged(run);
        break;
      }
      RunJumpTo(run, pos + 1, next);
      break;
    case plop::JumpFalse:
      if (!run.Has(pos + 1, 4)) {
        RunDamaged(run);
        break;
      }
      // A true condition steps over the opcode and its four-byte distance; a false one follows the
      // distance.
      if (run.LastCondition)
        next = pos + 5;
      else
        RunJumpTo(run, pos + 1, next);
      break;
    case plop::End:
    case plop::Exit: ExitFlag = true; break;
    case plop::Return:
      // Without this statement the result is left untouched, which is how ExecuteProcedure can
      // tell that a default value is due.
      BmxVariantCopy(run.Result, run.Value);
      ExitFlag = true;
      break;
    case plop::LineMarker:
      if (!run.Has(pos + 1, 4)) {
        RunDamaged(run);
        break;
      }
      CurrentUnit = run.WordAt(pos + 1);
      CurrentLine = run.WordAt(pos + 3);
      next = pos + 5;
      // A true answer from the hook ends the run without an error, so the caller gets 0.
      if (DebugHook->AtLine(CurrentUnit, CurrentLine)) {
        run.Stopped = true;
        ExitFlag = true;
      }
      break;
    case plop::Try:
      if (!run.Has(pos + 1, 4)) {
        RunDamaged(run);
        break;
      }
      // Too many open blocks is an ordinary error: Stopped stays false, so a handler already open
      // can take it.
      if (run.TryDepth >= MaxBlocks) {
        Error = err::NotEnoughMemory;
        break;
      }
      {
        int32_t handler = 0;
        // The target is checked on entering the block, so RunLoop can jump to a stored handler
        // without another test.
        if (!RunJumpTo(run, pos + 1, handler)) break;
        run.Handlers[size_t(run.TryDepth++)] = handler;
      }
      next = pos + 5;
      break;
    case plop::EndTry:
      if (run.TryDepth > 0) --run.TryDepth;
      break;
    default: break;
  }
}

// Values, conditions and the text operand: assignments, expressions,
// definitions, translations, program texts and the active aggregates.
void TBmxCompiler::RunValueStatement(TRunState& run, uint8_t op) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  bmxvars::TBmxVariables& vars = GetVariables();
  const int32_t pos = run.Pos;
  const int16_t classId = run.ClassId;
  int32_t& next = run.Next;
  std::string& operand = run.Operand;
  TBmxVariant& value = run.Value;
  std::string_view s;
  switch (op) {
    case plop::Assign:
    case plop::AssignDef: {
      if (!run.Has(pos + 1, 2)) {
        RunDamaged(run);
        break;
      }
      const uint16_t number = run.WordAt(pos + 1);
      next = pos + 3;
      if (op == plop::Assign) {
        // The variable's kind has to fit before the value is stored: a definition variable first
        // becomes a value variable of the value's kind.
        PlRunAdjustKind(vars, number, value.Kind);
        int16_t error = 0;
        solver.SetVariableValue(number, value, error);
        if (error > 0) {
          Error = error;
          ErrorDetail = platform::WideToAnsi(solver.ErrorText);
        }
      } else {
        // The reverse step: a value variable must become a definition variable before it can take
        // definition code.
        PlRunAdjustKind(vars, number, 255);
        vars.SetDefTokens(number, platform::WideToAnsi(value.Text));
      }
      break;
    }
    case plop::Condition: {
      if (!run.StringAt(pos + 1, s, next)) {
        RunDamaged(run);
        break;
      }
      // The cache belongs to the running program and not to Prg, which a statement may have
      // replaced in the meantime.
      std::string& condition = ConditionCode(*run.Running, pos, s);
      int16_t error = 0;
      uint16_t levels = 0;
      run.LastCondition = solver.X_Passt(classId, condition, 3, error, levels);
      if (error > 0) {
        Error = error;
        ErrorDetail = platform::WideToAnsi(solver.ErrorText);
      }
      break;
    }
    case plop::Expression:
      if (!run.StringAt(pos + 1, s, next)) {
        RunDamaged(run);
        break;
      }
      SolveVariant(classId, s, value);
      break;
    case plop::TextExpression: {
      if (!run.StringAt(pos + 1, s, next)) {
        RunDamaged(run);
        break;
      }
      // Solved into a variant of its own, so the value a later Assign or Return will use is not
      // disturbed.
      TBmxVariant text;
      if (SolveVariant(classId, s, text) != 0) break;
      if (text.Kind != bvkString) {
        Error = err::TypeMismatch;
        ErrorDetail = GetTypeName(text.Kind) + "->String";
        break;
      }
      operand = platform::WideToAnsi(text.Text);
      break;
    }
    case plop::Text:
    case plop::StringValue:
      if (!run.StringAt(pos + 1, s, next)) {
        RunDamaged(run);
        break;
      }
      if (op == plop::Text)
        operand.assign(s);
      else
        BmxVariantSetStringValue(value, platform::AnsiToWide(s));
      break;
    // The operand is the source text of the definition, and it is also given as the error detail.
    // Without a context the primary table number is 0.
    case plop::Define: {
      TBmxRltnIdxSet relations;
      int16_t error = 0;
      const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
      GetCoder().InitDef(primary, platform::AnsiToWide(operand), relations, error);
      if (error > 0) {
        Error = error;
        ErrorDetail = operand;
      }
      break;
    }
    case plop::Translate: {
      std::string translated;
      TBmxRltnIdxSet used;
      const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
      // The operand is replaced by its translated code on success; on failure it keeps the source
      // text.
      if (const int16_t r = GetCoder().Transform(0, primary, translated, used, platform::AnsiToWide(operand)); r < 0)
        Error = int16_t(-r);
      else
        operand = translated;
      break;
    }
    case plop::RunText: InitJob(platform::AnsiToWide(operand), value); break;
    case plop::Aggregates: {
      // Every statistic variable becomes inactive, then the listed ones
      // active; the list ends with an empty string.
      int32_t q = pos + 1;
      const int32_t first = q;
      // A break inside the inner loop leaves that loop alone, so this flag carries the damage out
      // to the switch. The list is walked to its end first, so a damaged one changes no aggregate.
      bool whole = true;
      while (true) {
        if (!run.StringAt(q, s, q)) {
          RunDamaged(run);
          whole = false;
          break;
        }
        if (s.empty()) break;
      }
      if (!whole) break;
      DoAggregates(std::string_view(run.Code).substr(size_t(first - 1), size_t(q - first)));
      next = q;
      break;
    }
    default: break;
  }
}

// Printing: source and report lines, line feeds, fonts, dot commands and
// sub-reports.
void TBmxCompiler::RunOutputStatement(TRunState& run, uint8_t op) {
  const int32_t pos = run.Pos;
  int32_t& next = run.Next;
  std::string_view s;
  switch (op) {
    case plop::PrintSource:
    case plop::PrintText: {
      int32_t line = -1;
      if (op == plop::PrintSource) {
        if (!run.Has(pos + 1, 4)) {
          RunDamaged(run);
          break;
        }
        line = run.Int32At(pos + 1);
        next = pos + 5;
        // Source lines are numbered from 0, unlike code positions. A number outside the list is
        // treated as damaged code.
        if (line < 0 || line >= int32_t(run.Running->SourceLines.size())) {
          RunDamaged(run);
          break;
        }
      }
      // The line feed the line before still owes, then a new page when
      // the line does not fit (its header may owe one again).
      RenderPendingLineFeed();
      CheckPage(1);
      // Starting a page can itself abort or end the run, in which case the line must not be
      // printed.
      if (AbortFlag || ExitFlag) break;
      if (!Out->IsOnPage()) break;
      RenderPendingLineFeed();
      if (op == plop::PrintSource) {
        Out->Print(platform::AnsiToWide(run.Running->SourceLines[size_t(line)]));
      } else {
        const int16_t e = Out->DruckeZeile(run.Operand, nullptr, false);
        if (e > 0) Error = e;
      }
      break;
    }
    case plop::LineFeed: CheckNewLine(); break;
    case plop::Font:
    case plop::SetFont:
      if (!run.StringAt(pos + 1, s, next)) {
        RunDamaged(run);
        break;
      }
      if (op == plop::Font) {
        const int16_t f = InitFont(s);
        if (f == 1) Error = err::NotEnoughMemory;
        if (f == 2) {
          Error = err::ExpressionExpected;
          ErrorDetail = "=";
        }
      } else {
        Out->SetFont(s, true);
      }
      break;
    case plop::DotCommand: {
      size_t column = 0;
      // The return value is not used: at run time an unknown command is noted as the last error of
      // the services and the program goes on.
      DoPunktBefehl(run.Operand, column, false);
      break;
    }
    case plop::SubReport: {
      next = pos + 1;
      const int16_t e = SubReport(run.ClassId, next);
      // An error already set is kept, since it is the earlier one.
      if (e > 0 && Error == 0) Error = e;
      // Damaged code in the sub-report's operands ends the run past all try blocks, as RunDamaged
      // does.
      if (e == err::ReadError) run.Stopped = true;
      break;
    }
    default: break;
  }
}

// The data the run works on: the primary table, the selection, appended
// and replaced records, the access order, filters, sorting and relations.
void TBmxCompiler::RunDataStatement(TRunState& run, uint8_t op) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  const int32_t pos = run.Pos;
  const std::string& operand = run.Operand;
  switch (op) {
    case plop::Primary:
      if (!run.Has(pos + 1, 1)) {
        RunDamaged(run);
        break;
      }
      run.Next = pos + 2;
      // Context and session each hold a primary table number, and both are set so that they agree.
      if (TBmxEvalContext* c = solver.GetEvalContext()) c->SetPrimaryRltnIdx(run.ByteAt(pos + 1));
      if (TBmxEvalSession* session = solver.GetEvalSession()) session->SetPrimaryRltnIdx(run.ByteAt(pos + 1));
      break;
    case plop::Selection: SelectionText = operand; break;
    case plop::Append:
    case plop::Replace: {
      int16_t error = 0;
      if (op == plop::Append) {
        TBmxRltnIdxSet slots;
        solver.EasyAppend(operand, false, solver.GetEvalContext(), slots, error);
      } else {
        solver.EasyReplace(operand, false, solver.GetEvalContext(), error);
      }
      // A positive number comes with the solver's text. A negative one is turned positive, because
      // RunLoop reacts to numbers above 0, and sets no new detail.
      if (error > 0) {
        Error = error;
        ErrorDetail = platform::WideToAnsi(solver.ErrorText);
      } else if (error < 0) {
        Error = int16_t(-error);
      }
      break;
    }
    case plop::Access: Error = SetAccessByName(operand); break;
    case plop::Filter: Error = SetFilter(operand); break;
    case plop::Sort: Error = SortByIndexExpression(operand); break;
    case plop::Relation: {
      // InitRelation reports failure as a negative number and leaves the detail with the services,
      // from where it is fetched.
      const int16_t r = InitRelation(operand, true);
      if (r < 0) {
        Error = int16_t(-r);
        ErrorDetail = Svc.GetLastErrorDetail();
      }
      break;
    }
    default: break;
  }
}

// Runs a procedure's code as a nested run and leaves the caller's context, exit flag and error as
// they were. A failure shows in the negative return value and in the abort state, which is not put
// back. An unknown procedure number returns at once.
int16_t TBmxCompiler::ExecuteProcedure(int16_t classId, TBmxEvalContext* context, TBmxVariant& result,
                                       uint16_t procedure) {
  const bmxvars::TBmxEasyProc* proc = GetVariables().GetProcedure(procedure);
  if (!proc) return -err::InvalidMember;
  // Position and type are copied before the run, so the procedure entry is not needed after code
  // has run that may change the variables.
  const int32_t entry = proc->CodePosition;
  const int16_t resultType = proc->ResultType;
  TBmxEvalContext* saved = Context;
  if (context) Context = context;
  const bool exitFlag = ExitFlag;
  const int16_t savedError = Error;
  const std::string savedDetail = ErrorDetail;
  const int16_t r = Interprete(classId, entry, result);
  ExitFlag = exitFlag;
  Error = savedError;
  ErrorDetail = savedDetail;
  Context = saved;
  // A procedure that ends without return gives its type's default value.
  if (r == 0 && resultType != 0 && result.Kind == bvkEmpty) BmxVariantSetDefaultValue(result, resultType);
  // A value of another type is converted into a second variant, so if the conversion fails the
  // result keeps what the procedure returned.
  if (r == 0 && resultType != 0 && result.Kind != resultType && result.Kind != bvkEmpty) {
    TBmxVariant converted;
    if (GetSolver().ConvertVariant(converted, result, resultType, false) == 0) BmxVariantCopy(result, converted);
  }
  return r;
}

// Compiles the text as a program of its own, runs it and puts the compiler's state back. Returns 0
// or a positive error number, unlike Interprete.
int16_t TBmxCompiler::DoExecText(const TTextList& text) {
  bmxvars::TBmxVariables& vars = GetVariables();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  // Refused before anything has been changed, so there is nothing to put back.
  if (Nesting >= MaxNesting) return err::NotEnoughMemory;
  // The running program keeps its place; the text gets a program, a scope
  // and a unit of its own.
  std::shared_ptr<TProgram> saved = std::move(Prg);
  Prg = std::make_shared<TProgram>();
  const uint16_t savedUnit = CurrentUnit;
  const uint32_t savedLine = CurrentLine;
  const bool savedExit = ExitFlag;
  const bool savedModule = ModuleMode;
  const uint16_t savedProcedure = ProcedureNumber;
  const int32_t savedJump = ProcedureJump;
  const uint16_t savedCoderProcedure = GetCoder().ProcedureNumber;
  const TBmxCompileError savedFirst = First;
  const std::string savedFile = FileName;
  const bool savedStrict = solver.GetStrictTypes();
  const int16_t savedError = Error;
  const std::string savedDetail = ErrorDetail;
  // Releasing the local scope empties the list of reachable units.
  std::vector<uint16_t> savedAccessible = vars.GetAccessibleUnits();
  vars.BeginLocalExec();
  int16_t error = 0;
  uint16_t unit = 0;
  {
    int16_t unitError = 0;
    unit = vars.AddUnit("ExecText", "", unitError, bmxvars::utModule, "", "");
    if (unit == 0) error = unitError != 0 ? unitError : err::NotEnoughMemory;
  }
  if (error == 0) {
    // The text sees what the code that runs it sees.
    const std::vector<uint16_t> visible = vars.GetAccessibleUnits();
    vars.BeginCompileUnit(unit);
    for (const uint16_t u : visible)
      if (u != unit && !vars.IsUnitAccessible(u)) vars.MakeUnitAccessible(u);
    ModuleMode = true;
    ProcedureNumber = 0;
    // A text that fails to compile is not run, but its unit is still closed and removed below.
    int16_t r = Compile(0, text, "", mtProgram, ttMemory);
    if (r == 0) {
      TBmxVariant result;
      // Interprete counts a level as well, so an executed text uses up two levels of MaxNesting.
      ++Nesting;
      r = Interprete(0, 1, result);
      --Nesting;
    }
    error = int16_t(-r);
    vars.EndCompileUnit(bmxvars::TBmxReportBlock(), bmxvars::TBmxSectionEntries(), bmxvars::TBmxReportParameters());
    vars.RemoveUnit(unit);
  }
  vars.EndLocalExec();
  vars.RestoreAccessibleUnits(savedAccessible);
  Prg = std::move(saved);
  CurrentUnit = savedUnit;
  CurrentLine = savedLine;
  ExitFlag = savedExit;
  ModuleMode = savedModule;
  ProcedureNumber = savedProcedure;
  ProcedureJump = savedJump;
  GetCoder().ProcedureNumber = savedCoderProcedure;
  First = savedFirst;
  FileName = savedFile;
  solver.SetStrictTypes(savedStrict);
  // The error is handed over by the return value alone. AbortFlag is not among the saved values,
  // so a text that failed while running still shows the surrounding run an abort.
  Error = savedError;
  ErrorDetail = savedDetail;
  return error;
}

// Loads nothing from disk: it looks for a unit already known under the file name without its path,
// "a/b" being looked up as "b". If there is none it returns false and leaves saved unchanged.
bool TBmxCompiler::DoLoadMakro(std::string_view fileName, std::vector<uint16_t>& saved) {
  bmxvars::TBmxVariables& vars = GetVariables();
  std::string name(fileName);
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  const uint16_t unit = vars.FindUnit(name);
  if (unit == 0) return false;
  // The list of reachable units passes through saved, which the caller must keep and give to
  // DoUnloadMakro to end the limited view.
  vars.ResetAccessibleUnits(saved);
  vars.MakeUnitAccessible(unit);
  return true;
}

void TBmxCompiler::DoUnloadMakro(std::vector<uint16_t>& saved) { GetVariables().RestoreAccessibleUnits(saved); }

}  // namespace brenmox
