// The core coder: its session, and the recursive-descent grammar.

#include "brenmox/expr/bmxcorecoder.h"

#include <algorithm>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

std::string Ansi(std::u16string_view text) { return platform::WideToAnsi(text); }

// The word is narrowed before comparing, and case does not matter, so "AS", "As" and "as" all
// match the name "as".
bool SameWord(std::u16string_view word, std::string_view name) { return StrCmpIAnsiL(Ansi(word), name) == 0; }

// The limit is inclusive: DoParseChoice accepts a hundredth argument and fails at the separator
// that would start another.
constexpr int32_t kMaxChoiceArguments = 100;

}  // namespace

// --- Session -------------------------------------------------------------------------------------

TBmxCoreCoder::TBmxCoreCoder(int16_t session) : Session(session) {
  // Zero means that no procedure is being compiled, so MakeStatisticVariable leaves its variable
  // numbers unconverted. A caller that compiles inside a procedure has to set the number before
  // parsing.
  ProcedureNumber = 0;
  // While this is set, a reference to a defined variable also adds the relations behind that
  // variable to RltnIdxSet.
  DefinitionFlag = true;
}

// The session is looked up on first use and then kept. A failed lookup is not remembered, so a
// later call tries again, and callers must be ready for null.
TBmxEvalSession* TBmxCoreCoder::GetEvalSession() {
  if (!EvalSession) EvalSession = GetBmxEvalSession(Session);
  return EvalSession;
}

TBmxServices* TBmxCoreCoder::GetServices() {
  TBmxEvalSession* s = GetEvalSession();
  return s ? s->GetServices() : nullptr;
}

// Gives null when there is no session or no services, and also when the installed store is not a
// TBmxVariables. GetSolver follows the same pattern for the solver.
bmxvars::TBmxVariables* TBmxCoreCoder::GetVariables() {
  TBmxServices* services = GetServices();
  return services ? dynamic_cast<bmxvars::TBmxVariables*>(services->GetVariables()) : nullptr;
}

TBmxCoreSolver* TBmxCoreCoder::GetSolver() {
  TBmxServices* services = GetServices();
  return services ? dynamic_cast<TBmxCoreSolver*>(services->GetSolver()) : nullptr;
}

bool TBmxCoreCoder::StrictTypes() {
  TBmxCoreSolver* solver = GetSolver();
  return solver && solver->GetStrictTypes();
}

// Null covers both a missing session and a session without slots. Callers that take a slot number
// from outside the slot table have to test the result.
TBmxRelation* TBmxCoreCoder::Relation(uint16_t slot) {
  TBmxEvalSession* s = GetEvalSession();
  return s && s->GetSlots() ? s->GetSlots()->GetRelation(slot) : nullptr;
}

int16_t TBmxCoreCoder::FindExternalCall(std::string_view name) {
  TBmxServices* services = GetServices();
  TExternalCalls* calls = services ? services->GetExternalCalls() : nullptr;
  return calls ? calls->FindExternalCall(name) : int16_t(-1);
}

// A number counts as existing when the table has a non-empty name for it. On false the caller's
// attributes stay as they were; on true they are reset first, so nothing of an earlier call
// remains.
bool TBmxCoreCoder::GetExtCallAttributes(int16_t number, TMemberAttributes& attributes) {
  TBmxServices* services = GetServices();
  TExternalCalls* calls = services ? services->GetExternalCalls() : nullptr;
  if (!calls || calls->GetExternalCallName(number).empty()) return false;
  attributes = TMemberAttributes();
  attributes.MemberId = uint16_t(number);
  attributes.Name = calls->GetExternalCallName(number);
  return true;
}

bool TBmxCoreCoder::IsValidExtCall(int16_t number) {
  TMemberAttributes attributes;
  return GetExtCallAttributes(number, attributes);
}

// Zero stands for "no class" here, so CurrentType may hold a simple type when this is called.
int16_t TBmxCoreCoder::GetCurrentClassId() {
  return IsClassType(CurrentType) ? EasyTypeToClassId(CurrentType) : int16_t(0);
}

// Only the part before the first dot is looked up, so "Total.Name" finds the variable "Total".
// Zero means not found. Names that are built from code bytes must not come through here, because a
// byte equal to a dot would cut them short.
uint16_t TBmxCoreCoder::FindVar(std::string_view name) {
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) return 0;
  const size_t dot = name.find('.');
  return store->VarNr(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// --- Types of code ----------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::EvaluateOnce(int16_t classId, const std::string& code, TBmxVariant& value, int32_t* stopped) {
  TBmxCoreSolver* solver = GetSolver();
  if (!solver) return Fail(err::SyntaxError, code.empty() ? std::string_view() : std::string_view("<no solver>"));
  int16_t object = 0;
  if (classId >= FirstClassId) object = solver->CreateObject(classId);
  // The destructor removes the temporary object on every way out of the method, including the
  // error return below.
  struct TFree {
    TBmxCoreSolver* Solver;
    int16_t Object;
    ~TFree() {
      if (Object != 0) Solver->DeleteObject(Object);
    }
  } freeObject{solver, object};
  // Positions in compiled code count from 1, so this is the first byte.
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = solver->CalcExpression(object, code, position, 0, value, highest);
  // Stored before the error is examined, so the caller learns where evaluation stopped even when
  // it failed.
  if (stopped) *stopped = position;
  if (error > 0) return Fail(error, solver->ErrorText);
  return 0;
}

// Finds the type without evaluating where it can: a lone field reference is answered from the
// column definition. Everything else is evaluated once and the kind of the resulting value is
// taken, so the answer then depends on what that evaluation yields.
int16_t TBmxCoreCoder::DetermineExpressionType(int16_t classId, const std::string& code, int16_t& type) {
  type = bvkAny;
  // A field reference takes four bytes. Either the code ends there, or a separator follows and the
  // first item of the list decides the type. A longer expression such as field plus number has
  // another byte at index 4 and goes to evaluation. The size tests come first, so no byte is read
  // past the end.
  if ((code.size() == 4 || (code.size() > 4 && uint8_t(code[4]) == tgAnd)) && uint8_t(code[0]) == tgField) {
    int32_t p = 1;
    uint8_t slot = 0;
    uint16_t column = 0;
    ExtractField(code, p, slot, column);
    TBmxRelation* relation = Relation(slot);
    // Column numbers start at 1. A slot without a relation or a column out of range falls through
    // to the evaluation below instead of failing here.
    if (relation && column >= 1 && column <= relation->GetColumnCount()) {
      type = GetBaseType(relation->GetDataType(column));
      return 0;
    }
  }
  TBmxVariant value;
  const int16_t error = EvaluateOnce(classId, code, value);
  if (error < 0) return error;
  type = value.Kind;
  return 0;
}

// Maps an aggregate code and the kind of its argument to the kind of the result. For example, code
// 10 with an argument of kind 2 gives bvkReal, while kind 4 sets InvalidAggregate and gives
// bvkAny. A code that is not listed gives bvkAny with error 0, so callers must test error and not
// the returned kind.
int16_t TBmxCoreCoder::DetermineAggregationType(uint8_t aggregate, int16_t argumentType, int16_t& error) {
  error = 0;
  const auto accept = [&](std::initializer_list<int16_t> kinds, int16_t result) {
    if (std::find(kinds.begin(), kinds.end(), argumentType) != kinds.end()) return result;
    error = err::InvalidAggregate;
    return int16_t(bvkAny);
  };
  switch (aggregate) {
    case 4:
    case 11: return accept({1, 2}, argumentType);
    case 9:
    case 12:
      if (argumentType == bvkAny) {
        error = err::InvalidAggregate;
        return bvkAny;
      }
      return bvkInteger;
    case 10: return accept({1, 2}, bvkReal);
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8: return accept({1, 2, 4, 5, 6}, argumentType);
    default: return bvkAny;
  }
}

// Turns an aggregate into a statistic variable whose name is the aggregate's own code: tag, sub
// code, level and compiled argument. Two identical aggregates therefore build the same name and
// share one variable, while a different level or argument gives a new one.
int16_t TBmxCoreCoder::MakeStatisticVariable(uint8_t subCode, uint8_t level, const std::string& argument,
                                             const TBmxRltnIdxSet& relations, uint16_t& number) {
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) return Fail(err::VariableExpected, std::u16string_view());
  int16_t argumentType = 0;
  if (const int16_t error = DetermineExpressionType(0, argument, argumentType); error < 0) return error;
  int16_t error = 0;
  const int16_t resultType = DetermineAggregationType(subCode, argumentType, error);
  if (error != 0) return Fail(error, std::u16string_view());
  std::string name;
  name.push_back(char(tgAggregate));
  name.push_back(char(subCode));
  name.push_back(char(level));
  name += argument;
  // A nested aggregate hands on its own relations.
  TBmxRltnIdxSet set = relations;
  // An inner aggregate has already been reduced to a three-byte variable reference, which is how
  // it is recognised here. The number is stored low byte first: bytes 5 and 1 after the tag give 5
  // + 256 = 261. Its relations replace the ones passed in, and bit 0 is set in addition.
  if (argument.size() == 3 && uint8_t(argument[0]) == tgVariable) {
    const uint16_t inner = uint16_t(uint8_t(argument[1]) | uint8_t(argument[2]) << 8);
    if (store->VarIsStat(inner)) {
      set = store->VarGetFiles(inner);
      set.set(0);
    }
  }
  // The lookup goes straight to the store because FindVar would cut the name at a byte that equals
  // a dot. The set and the result type matter only when the variable is created; an existing one
  // is used as it is.
  number = store->VarNr(name);
  if (number == 0) {
    const int32_t made = store->NewStatisticFunction(name, set, resultType);
    if (made <= 0) return Fail(err::TooManyVariables, std::u16string_view());
    number = uint16_t(made);
  }
  // Conversion comes last, since it needs the number that the store gave the name, whether found
  // or just made.
  if (ProcedureNumber != 0) number = store->KonvertVarNr(ProcedureNumber, name, number);
  return 0;
}

// --- Grammar ------------------------------------------------------------------------------------------------

int16_t TBmxCoreCoder::DoParseCondition() {
  if (const int16_t r = DoParseBooleanTerm(); r < 0) return r;
  while (Token == tgOr) {
    SetByte(Code, tgOr);
    const int32_t field = AppendSkipPlaceholder(Code);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseBooleanTerm(); r < 0) return r;
    PatchSkipField(Code, field);
  }
  return 0;
}

// Binds tighter than "or" by being called from DoParseCondition, and handles its skip fields in
// the same way.
int16_t TBmxCoreCoder::DoParseBooleanTerm() {
  if (const int16_t r = DoParseBooleanFactor(); r < 0) return r;
  // The token tgAnd also separates arguments and list items. Lists therefore parse their items
  // with DoParseExpression, which stops at this token; DoParseCondition would swallow the
  // separator as a logical operator.
  while (Token == tgAnd) {
    SetByte(Code, tgAnd);
    const int32_t field = AppendSkipPlaceholder(Code);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseBooleanFactor(); r < 0) return r;
    PatchSkipField(Code, field);
  }
  return 0;
}

int16_t TBmxCoreCoder::DoParseBooleanFactor() {
  // Nested parentheses come back through this method, so the stack is tested here. Deep nesting
  // then ends as an ordinary error instead of a stack overflow.
  if (BmxStackLow()) return Fail(err::ExpressionTooComplex, std::u16string_view());
  if (Token == tgNot) {
    SetByte(Code, tgNot);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  if (Token == tgOpen) {
    SetByte(Code, tgOpen);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseCondition(); r < 0) return r;
    if (Token != tgClose) return Fail(err::ExpressionExpected, u")");
    SetByte(Code, tgClose);
    return ReadNextToken();
  }
  return DoParseComparison();
}

// Reads one expression and at most one comparison, range or list test after it. Without such an
// operator the expression stands alone and is accepted as it is.
int16_t TBmxCoreCoder::DoParseComparison() {
  if (const int16_t r = DoParseExpression(); r < 0) return r;
  // The range test relies on the comparison tokens having consecutive codes from tgLess to
  // tgSimilar. A token added between them would be treated as a comparison too.
  if (Token >= tgLess && Token <= tgSimilar) {
    SetByte(Code, Token);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    return DoParseExpression();
  }
  if (Token == tgFrom) {
    SetByte(Code, tgFrom);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseExpression(); r < 0) return r;
    if (Token != tgUpto) return Fail(err::SyntaxError, Source);
    SetByte(Code, tgUpto);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    return DoParseExpression();
  }
  if (Token == tgIn) {
    // The list carries its own length, which EndInList can fill in only after the last item is
    // compiled. The position returned here has to be kept until then.
    const int32_t lengthEnd = BeginInList(Code);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token != tgIndexOpen) return Fail(err::ExpressionExpected, u"[");
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    // At least one item is required, because an expression is parsed before the closing bracket is
    // looked for; "[]" therefore fails.
    while (true) {
      if (const int16_t r = DoParseExpression(); r < 0) return r;
      if (Token == tgAnd) {
        SetByte(Code, tgAnd);
        if (const int16_t r = ReadNextToken(); r < 0) return r;
        continue;
      }
      if (Token != tgIndexClose) return Fail(err::ExpressionExpected, u"]");
      break;
    }
    EndInList(Code, lengthEnd);
    return ReadNextToken();
  }
  return 0;
}

int16_t TBmxCoreCoder::ParseTypeSuffix() {
  // "as" and a type name, then a rounding suffix ";" and a number.
  if (Token == tkIdentifier && SameWord(TokenText, "as")) {
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    const int16_t type = Token == tkIdentifier ? FindType(Ansi(TokenText)) : int16_t(0);
    if (type <= 0) return Fail(err::UnknownType, TokenText);
    Set3(Code, tgCast, uint16_t(type));
    // A class or OLE type is kept so that a member call may follow the closing parenthesis, as in
    // "(x as SomeClass).Member". For other types the class is forgotten.
    CurrentType = IsClassType(type) || type == bvkOleObject ? type : int16_t(0);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  if (Token == tgRound) {
    SetByte(Code, tgRound);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    TBmxVariant value;
    // The digits after the rounding sign must be an integer literal; a variable or a number with a
    // fraction is refused.
    if (Token != tkNumber || ParseNumericLiteral(TokenText, value) != 0 || value.Kind != bvkInteger)
      return Fail(err::NumberExpected, TokenText);
    WriteLiteral(Code, value);
    return ReadNextToken();
  }
  return 0;
}

// The code is written in source order, with the operator between its operands: "1 + 2 * 3" becomes
// 1, tgPlus, 2, tgMul, 3. No tree is built, so the parentheses written by the factor methods are
// what records explicit grouping. The suffix is read once behind the whole sum, so an operand
// inside it needs parentheses to have a suffix of its own.
int16_t TBmxCoreCoder::DoParseExpression() {
  if (const int16_t r = DoParseTerm(); r < 0) return r;
  while (Token == tgPlus || Token == tgMinus) {
    SetByte(Code, Token);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseTerm(); r < 0) return r;
  }
  return ParseTypeSuffix();
}

int16_t TBmxCoreCoder::DoParseTerm() {
  if (const int16_t r = DoParseFactor(); r < 0) return r;
  while (Token == tgMul || Token == tgDivide || Token == tgMod || Token == tgDiv) {
    SetByte(Code, Token);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseFactor(); r < 0) return r;
  }
  return 0;
}

// Compiles one operand: an optional single sign, the value, then member calls and finally one
// index. CurrentType carries the type of what has been parsed so far, and the dot loop below
// depends on it.
int16_t TBmxCoreCoder::DoParseFactor() {
  if (BmxStackLow()) return Fail(err::ExpressionTooComplex, std::u16string_view());
  if (Token == tgPlus || Token == tgMinus) {
    SetByte(Code, Token);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  // Before anything is parsed, a bare word is taken to belong to the object whose code is being
  // compiled. DoParseMethodCall reads its class from here, so the reset must precede the switch.
  CurrentType = ObjectType;
  int16_t r = 0;
  switch (Token) {
    case tkNumber: {
      TBmxVariant value;
      const int32_t status = ParseNumericLiteral(TokenText, value);
      // A negative status is a negated error number, so it is turned round again before it is
      // reported.
      if (status < 0) return Fail(int16_t(-status), TokenText);
      WriteLiteral(Code, value);
      CurrentType = 0;
      r = ReadNextToken();
      break;
    }
    case tkStringLiteral:
      SetByte(Code, tgString);
      if (!SetWideString(Code, TokenText)) return Fail(err::ExpressionTooComplex, std::u16string_view());
      CurrentType = 0;
      r = ReadNextToken();
      break;
    case tgOpen:
      SetByte(Code, tgOpen);
      if ((r = ReadNextToken()) < 0) return r;
      if ((r = DoParseExpression()) < 0) return r;
      if (Token != tgClose) return Fail(err::ExpressionExpected, u")");
      SetByte(Code, tgClose);
      r = ReadNextToken();
      break;
    case tkIdentifier: {
      RefusedWord = false;
      // An attempt that does not recognise the word returns one agreed negative number, and only
      // that number lets the next attempt run. Such an attempt must leave Token and Code
      // untouched, since the next one starts from the same word. RefusedWord stops the search even
      // when the number fits.
      const auto next = [&](int16_t result, int16_t expected) { return result == -expected && !RefusedWord; };
      // The order of the attempts decides which meaning wins: constant, member of the own object,
      // system function, Brenmox function, aggregate, variable, procedure, and last table or
      // field. A variable thus hides a field of the same name.
      r = DoParseBuiltInConst();
      if (next(r, err::ExpressionExpected)) {
        r = -err::UnknownIdentifier;
        if (IsClassType(ObjectType) && FindMember(EasyTypeToClassId(ObjectType), Ansi(TokenText)) != 0)
          r = DoParseMethodCall();
      }
      if (next(r, err::UnknownIdentifier)) r = DoParseSystemFunction();
      if (next(r, err::UnknownIdentifier)) r = DoParseBmxFunction();
      if (next(r, err::UnknownIdentifier)) {
        uint8_t group = 0, code = 0;
        // DoParseBmxFunction declines aggregates, so the word is looked up a second time to obtain
        // the sub code.
        r = FindBmxFunc(Ansi(TokenText), group, code) && group == fgAggregate ? DoParseBmxAggregation(code)
                                                                               : int16_t(-err::UnknownIdentifier);
      }
      if (next(r, err::UnknownIdentifier) && !RefusedWord) {
        r = DoParseVariableReference();
        if (r == 0) r = DoParseVariableExpression();
      }
      // A variable that is not found gives VariableExpected, and an unknown procedure gives
      // UnknownIdentifier. These two different numbers lead the word from variable to procedure to
      // table or field.
      if (next(r, err::VariableExpected)) r = DoParseEasyProcCall();
      if (next(r, err::UnknownIdentifier)) r = DoParseTableOrFieldReference();
      break;
    }
    case tkQuotedName:
      r = DoParseTableOrFieldReference();
      // For a quoted name the order is reversed: the table or field is tried first, and the
      // variable only if there is none.
      if (r == -err::NotADataField) {
        r = DoParseVariableReference();
        if (r == 0) r = DoParseVariableExpression();
      }
      break;
    default: return Fail(err::IllegalCharacter, TokenText);
  }
  if (r < 0) return r;
  while (Token == tgDot) {
    // With a known class the member is looked up now and stored by number. For OLE objects and
    // values of open type only the name is stored. Each call updates CurrentType, so every further
    // dot is judged by the result of the call before it.
    if (IsClassType(CurrentType)) {
      SetByte(Code, tgDot);
      if ((r = ReadNextToken()) < 0) return r;
      if ((r = DoParseMethodCall()) < 0) return r;
    } else if (CurrentType == bvkOleObject || CurrentType == bvkAny) {
      SetByte(Code, tgDot);
      if ((r = ReadNextToken()) < 0) return r;
      if ((r = DoParseInvoke()) < 0) return r;
    } else {
      return Fail(err::ExpressionExpected, u".");
    }
  }
  // One or two index expressions are allowed, as in "[2]" or "[2, 5]"; a third is refused because
  // the closing bracket must follow.
  if (Token == tgIndexOpen) {
    SetByte(Code, tgIndexOpen);
    if ((r = ReadNextToken()) < 0) return r;
    if ((r = DoParseExpression()) < 0) return r;
    if (Token == tgAnd) {
      SetByte(Code, tgAnd);
      if ((r = ReadNextToken()) < 0) return r;
      if ((r = DoParseExpression()) < 0) return r;
    }
    if (Token != tgIndexClose) return Fail(err::ExpressionExpected, u"]");
    SetByte(Code, tgIndexClose);
    r = ReadNextToken();
  }
  return r;
}

// Requires at least one argument, so "()" is an error here. Callers for which arguments are
// optional must test for the opening parenthesis first.
int16_t TBmxCoreCoder::DoParseArgumentList() {
  if (Token != tgOpen) return Fail(err::ExpressionExpected, u"(");
  SetByte(Code, tgOpen);
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  while (true) {
    if (const int16_t r = DoParseExpression(); r < 0) return r;
    if (Token == tgAnd) {
      SetByte(Code, tgAnd);
      if (const int16_t r = ReadNextToken(); r < 0) return r;
      continue;
    }
    if (Token != tgClose) return Fail(err::ExpressionExpected, u",");
    SetByte(Code, tgClose);
    return ReadNextToken();
  }
}

// Answers with the bare number when the word is no constant, which DoParseFactor takes as a sign
// to go on searching.
int16_t TBmxCoreCoder::DoParseBuiltInConst() {
  if (SameWord(TokenText, "Ja") || SameWord(TokenText, "True")) {
    SetWord(Code, 1);
  } else if (SameWord(TokenText, "Nein") || SameWord(TokenText, "False")) {
    SetWord(Code, 0);
  } else if (SameWord(TokenText, "NULL")) {
    SetByte(Code, tgNull);
  } else {
    return -err::ExpressionExpected;
  }
  CurrentType = 0;
  return ReadNextToken();
}

// Needs CurrentType to be a class type on entry and leaves the type of the member's result in it,
// so calls can be chained. The first signature entry describes the result; without a signature the
// type becomes 0.
int16_t TBmxCoreCoder::DoParseMethodCall() {
  if (Token != tkIdentifier) return Fail(err::ExpressionExpected, TokenText);
  const int16_t classId = EasyTypeToClassId(CurrentType);
  const uint16_t member = FindMember(classId, Ansi(TokenText));
  if (member == 0) return Fail(err::UnknownIdentifier, TokenText);
  const TMemberAttributes attributes = GetMemberAttributes(classId, member);
  Set3(Code, attributes.Property ? tgProperty : tgMethod, member);
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (Token == tgOpen)
    if (const int16_t r = DoParseArgumentList(); r < 0) return r;
  const int16_t result = attributes.Signature.empty() ? int16_t(0) : attributes.Signature[0].TypeCode;
  CurrentType = IsClassType(result) || result == bvkOleObject ? result : int16_t(0);
  return 0;
}

// Nothing is known about the members, so their names go into the code as text and the result stays
// of open type. The loop takes all following dots itself, since each result may be asked for
// another member.
int16_t TBmxCoreCoder::DoParseInvoke() {
  while (true) {
    if (Token != tkIdentifier) return Fail(err::ExpressionExpected, TokenText);
    SetByte(Code, tgOleMember);
    if (!SetWideString(Code, TokenText)) return Fail(err::ExpressionTooComplex, std::u16string_view());
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token == tgOpen)
      if (const int16_t r = DoParseArgumentList(); r < 0) return r;
    CurrentType = bvkAny;
    if (Token != tgDot) return 0;
    SetByte(Code, tgDot);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
}

int16_t TBmxCoreCoder::DoParseSystemFunction() {
  const int32_t number = FindFunction(Ansi(TokenText));
  // Zero is a valid function number; only negative numbers mean that the word is unknown.
  if (number < 0) return -err::UnknownIdentifier;
  Set3(Code, tgSystemFunction, uint16_t(number));
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (Token == tgOpen)
    if (const int16_t r = DoParseArgumentList(); r < 0) return r;
  const TMemberAttributes attributes = GetFunctionAttributes(number);
  CurrentType = attributes.Signature.empty() ? int16_t(0) : attributes.Signature[0].TypeCode;
  return 0;
}

int16_t TBmxCoreCoder::DoParseChoice() {
  // The arguments, then the table in front of them.
  SetByte(Code, tgChoice);
  // The 1-based position of the first byte behind the tag, where the table will later be inserted.
  // The offsets are counted from here, before that insertion.
  const int32_t areaStart = int32_t(Code.size()) + 1;
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (Token != tgOpen) return Fail(err::ExpressionExpected, u"(");
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  std::vector<uint16_t> starts;
  while (true) {
    if (const int16_t r = DoParseExpression(); r < 0) return r;
    if (Token != tgAnd) break;
    SetByte(Code, tgAnd);
    if (int64_t(Code.size()) - areaStart + 2 > 65535) return Fail(err::ExpressionTooComplex, std::u16string_view());
    // The 1-based offset of the next argument within the area. With the tag as first byte,
    // areaStart is 2; after a three-byte argument and its separator the size is 5, and 5 - 2 + 2 =
    // 5, the fifth byte of the area. The first argument gets no entry. The check above keeps the
    // offset within 16 bits.
    starts.push_back(uint16_t(int32_t(Code.size()) - areaStart + 2));
    if (int32_t(starts.size()) + 1 > kMaxChoiceArguments) return Fail(err::ExpressionTooComplex, u"Choice");
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  if (Token != tgClose) return Fail(err::ExpressionExpected, u")");
  // No separator was seen, so there is only one argument and nothing to choose between.
  if (starts.empty()) return Fail(err::NotEnoughArguments, std::u16string_view());
  if (!InsertChoiceTable(Code, areaStart, starts)) return Fail(err::ExpressionTooComplex, std::u16string_view());
  CurrentType = bvkAny;
  return ReadNextToken();
}

// Compiles a scan over linked records together with the set of relations its argument uses.
// RltnIdxSet is emptied first so that it collects only those, and is joined with the saved set at
// the end. If 2 was collected before and the argument uses 5, the scan gets {5} and the expression
// goes on with {2, 5}.
int16_t TBmxCoreCoder::GrammarLinkAggregate(uint8_t tag) {
  const int32_t setPosition = BeginLinkAggregate(Code, tag);
  const TBmxRltnIdxSet saved = RltnIdxSet;
  RltnIdxSet.reset();
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  // The scans need their argument; without one there is nothing to run.
  if (Token != tgOpen) return Fail(err::NotEnoughArguments, std::u16string_view());
  const int32_t open = int32_t(Code.size()) + 1;
  // tgSel takes a full condition, so the separator token inside its parentheses means a logical
  // "and". The other scans take an argument list, where the same token divides arguments.
  if (tag == tgSel) {
    SetByte(Code, tgOpen);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (const int16_t r = DoParseCondition(); r < 0) return r;
    if (Token != tgClose) return Fail(err::ExpressionExpected, u")");
    SetByte(Code, tgClose);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  } else if (const int16_t r = DoParseArgumentList(); r < 0) {
    return r;
  }
  const TBmxRltnIdxSet collected = RltnIdxSet;
  if (!FinishLinkAggregate(Code, setPosition, collected, open)) return Fail(err::ExpressionTooComplex, std::u16string_view());
  RltnIdxSet = saved | collected;
  CurrentType = bvkAny;
  return 0;
}

int16_t TBmxCoreCoder::DoParseBmxFunction() {
  uint8_t group = 0, code = 0;
  if (!FindBmxFunc(Ansi(TokenText), group, code) || group == fgAggregate) return -err::UnknownIdentifier;
  if (group == fgKeyword) {
    switch (code) {
      case tgPrint:
      case tgNLoop:
      case tgExecMacro:
      case tgFields:
        // The character-level compiler compiles these; here they end the
        // search for the word.
        RefusedWord = true;
        return Fail(err::UnknownIdentifier, GetBmxFuncName(group, code));
      case tgChoice: return DoParseChoice();
      case tgSel:
      case tgLink:
      case tgExists:
      case tgCountRecs:
      case tgLinkSum: return GrammarLinkAggregate(code);
      case tgProcedure:
        // The number 0 marks the bare keyword; DoParseEasyProcCall writes the same tag with the
        // number of a named procedure.
        Set3(Code, tgProcedure, 0);
        CurrentType = bvkAny;
        return ReadNextToken();
      default: SetByte(Code, code); break;
    }
  } else {
    // Keywords are written as their code alone, while functions of the other groups need the group
    // byte in front of it.
    SetByte(Code, group);
    SetByte(Code, code);
  }
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (Token == tgOpen)
    if (const int16_t r = DoParseArgumentList(); r < 0) return r;
  CurrentType = bvkAny;
  return 0;
}

// The argument is compiled into Code like any other expression, then cut out again and made part
// of a variable's name. What remains is a three-byte variable reference, the form by which
// MakeStatisticVariable recognises a nested aggregate.
int16_t TBmxCoreCoder::DoParseBmxAggregation(uint8_t subCode) {
  const size_t start = Code.size();
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  uint8_t level = 0;
  if (Token == tgIndexOpen) {
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token != tkNumber) return Fail(err::NumberExpected, TokenText);
    TBmxVariant value;
    // The level is stored in a single byte of the variable's name, hence the limit of 255. Without
    // brackets it is 0.
    if (ParseNumericLiteral(TokenText, value) != 0 || value.Kind != bvkInteger || BmxVariantGetInt64(value) > 255)
      return Fail(err::SyntaxError, TokenText);
    level = uint8_t(BmxVariantGetInt64(value));
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token != tgIndexClose) return Fail(err::ExpressionExpected, u"]");
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  if (Token != tgOpen) return Fail(err::ExpressionExpected, u"(");
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (const int16_t r = DoParseExpression(); r < 0) return r;
  if (Token != tgClose) return Fail(err::ExpressionExpected, u")");
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  const std::string argument = Code.substr(start);
  Code.resize(start);
  uint16_t number = 0;
  if (const int16_t r = MakeStatisticVariable(subCode, level, argument, RltnIdxSet, number); r < 0) return r;
  Set3(Code, tgVariable, number);
  CurrentType = 0;
  return 0;
}

int16_t TBmxCoreCoder::DoParseVariableReference() {
  if (Token != tkIdentifier && Token != tkQuotedName) return Fail(err::VariableExpected, TokenText);
  bmxvars::TBmxVariables* store = GetVariables();
  const uint16_t number = FindVar(Ansi(TokenText));
  // Returned before anything is written or read, so the caller can try the same word as a
  // procedure or a field.
  if (!store || number == 0) return -err::VariableExpected;
  const bool array = store->VarIsArray(number);
  if (array) {
    auto* variable = dynamic_cast<bmxvars::TBmxArrayVariable*>(store->GetVariable(number));
    Set3(Code, tgArray, number);
    // An array reference carries its number of dimensions behind the variable number, with 1 as
    // fallback when the variable is not a TBmxArrayVariable.
    SetByte(Code, variable ? variable->GetDef().Dimensions : uint8_t(1));
  } else {
    Set3(Code, tgVariable, number);
  }
  if (DefinitionFlag && store->VarIsDef(number)) RltnIdxSet |= store->VarGetFiles(number);
  int16_t type = 0;
  store->VarName(number, type);
  CurrentType = IsClassType(type) || type == bvkOleObject ? type : int16_t(0);
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  // The index is optional: without it the reference stands for the array as a whole.
  if (array && Token == tgIndexOpen) {
    SetByte(Code, tgIndexOpen);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    while (true) {
      if (const int16_t r = DoParseExpression(); r < 0) return r;
      if (Token != tgAnd) break;
      SetByte(Code, tgAnd);
      if (const int16_t r = ReadNextToken(); r < 0) return r;
    }
    if (Token != tgIndexClose) return Fail(err::ExpressionExpected, u"]");
    SetByte(Code, tgIndexClose);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    CurrentType = 0;
  }
  return 0;
}

// Called after a variable reference. The right-hand side is a full expression that may itself
// begin with an assignment, so "a := b := 1" is read as a := (b := 1), and "a := 1 + 2" assigns
// the whole sum.
int16_t TBmxCoreCoder::DoParseVariableExpression() {
  if (Token != tkAssign) return 0;
  SetByte(Code, tgAssign);
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  return DoParseExpression();
}

int16_t TBmxCoreCoder::DoParseEasyProcCall() {
  bmxvars::TBmxVariables* store = GetVariables();
  const uint16_t number = store ? store->JobNr(Ansi(TokenText)) : uint16_t(0);
  if (number == 0) return -err::UnknownIdentifier;
  Set3(Code, tgProcedure, number);
  if (const int16_t r = ReadNextToken(); r < 0) return r;
  if (Token == tgOpen) {
    SetByte(Code, tgOpen);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    // Unlike DoParseArgumentList, this loop tests for the closing parenthesis first, so a
    // procedure may be called with "()".
    while (Token != tgClose) {
      if (const int16_t r = DoParseExpression(); r < 0) return r;
      if (Token != tgAnd) break;
      SetByte(Code, tgAnd);
      if (const int16_t r = ReadNextToken(); r < 0) return r;
    }
    if (Token != tgClose) return Fail(err::ExpressionExpected, TokenText);
    SetByte(Code, tgClose);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  CurrentType = bvkAny;
  return 0;
}

// Resolves a table, a field, or a chain of fields that follows links from table to table. A table
// name wins over a field of the default relation with the same name.
int16_t TBmxCoreCoder::DoParseTableOrFieldReference() {
  const std::u16string word = TokenText;
  const std::string name = Ansi(word);
  TBmxEvalSession* session = GetEvalSession();
  TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
  const int16_t table = slots ? slots->FindRltnIdx(name) : int16_t(0);
  uint16_t slot = 0;
  int32_t column = 0;
  if (table <= 0) {
    // DefaultRelation 0 means there is none, and a bare field name then cannot be resolved.
    TBmxRelation* relation = DefaultRelation ? Relation(DefaultRelation) : nullptr;
    column = relation ? relation->FindFieldNo(name) : 0;
    if (column <= 0) return Fail(err::NotADataField, word);
    slot = DefaultRelation;
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  } else {
    slot = uint16_t(table);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    // A table name without a dot stands for the table itself and is written as the tag and a
    // one-byte slot.
    if (Token != tgDot) {
      SetByte(Code, tgTable);
      SetByte(Code, uint8_t(slot));
      RltnIdxSet.set(slot);
      CurrentType = 0;
      return 0;
    }
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token != tkIdentifier) return Fail(err::ExpressionExpected, TokenText);
    column = Relation(slot)->FindFieldNo(Ansi(TokenText));
    if (column <= 0) return Fail(err::NotADataField, TokenText);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  // Only the relation where the reference starts goes into this set; those reached through links
  // are collected in ChainRltnIdxSet.
  RltnIdxSet.set(slot);
  CurrentType = 0;
  if (Token != tgDot) {
    AppendField(Code, uint8_t(slot), uint16_t(column));
    return 0;
  }
  TBmxChain chain;
  chain.Steps[0] = {uint8_t(slot), uint16_t(column)};
  // Each further dot needs the current column to be a link or relation whose target is open. If
  // column 3 of slot 1 links to slot 4 and the name after the dot is column 2 there, the steps
  // become {1, 3} and {4, 2}.
  while (Token == tgDot) {
    TBmxRelation* relation = Relation(slot);
    const int16_t type = relation->GetDataType(column);
    if (type != bctLink && type != bctRelation) return Fail(err::UnknownFieldType, relation->GetFieldName(column));
    const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(column));
    const uint16_t next = def ? def->LinkedRltnIdx : uint16_t(0);
    TBmxRelation* linked = next > 0 ? Relation(next) : nullptr;
    if (!linked) return Fail(err::TableNotOpen, def ? def->LinkedTableName : std::string());
    if (const int16_t r = ReadNextToken(); r < 0) return r;
    if (Token != tkIdentifier) return Fail(err::ExpressionExpected, TokenText);
    column = linked->FindFieldNo(Ansi(TokenText));
    if (column <= 0) return Fail(err::UnknownIdentifier, TokenText);
    // Count is the index of the last step, so it is tested before it is raised; otherwise the
    // write below could pass the end of Steps.
    if (chain.Count >= BmxMaxChainSteps - 1) return Fail(err::ExpressionTooComplex, std::u16string_view());
    ++chain.Count;
    slot = next;
    chain.Steps[chain.Count] = {uint8_t(slot), uint16_t(column)};
    ChainRltnIdxSet.set(slot);
    if (const int16_t r = ReadNextToken(); r < 0) return r;
  }
  AppendChain(Code, chain);
  return 0;
}

}  // namespace brenmox::bmxcoresolver
