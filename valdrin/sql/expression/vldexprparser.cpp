// The recursive-descent parser of TVldExpression: the condition grammar
// and the value grammar. Every rule answers a node or nothing; nothing lets
// the caller try its next alternative from the position saved before the
// first, while an error ends the parse. Once a function word is recognized,
// every missing piece after it is an error.

#include <charconv>
#include <cmath>
#include <utility>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin::vldexpressions {

namespace {

using NodePtr = std::unique_ptr<TVldExprNode>;

// Nesting deeper than this (a hundred parentheses) is refused rather than
// allowed to exhaust the stack.
constexpr int32_t kMaxDepth = 200;

// The value is left for the caller to set before the node is handed on as a NodePtr; the concrete
// return type is what makes Value reachable without a cast.
std::unique_ptr<TVldExprNodeConst> MakeConst() { return std::make_unique<TVldExprNodeConst>(); }

// B and C stay null for operators that take fewer operands. A node may also start short and grow:
// ParseBooleanTerm begins doAND with one operand and appends the rest through AddOperand.
NodePtr Boolean(TVldDataOperator Op, NodePtr A, NodePtr B = nullptr, NodePtr C = nullptr) {
  return std::make_unique<TVldExprNodeBoolean>(Op, true, false, std::move(A), std::move(B), std::move(C));
}

// In this parser doSUB takes a single operand and means a changed sign. Subtraction is written as
// a doADD whose later operands are negated, so a - b becomes doADD(a, doSUB(b)).
NodePtr Arithmetic(TVldDataOperator Op, NodePtr A, NodePtr B = nullptr) {
  return std::make_unique<TVldExprNodeArithmetic>(Op, true, false, std::move(A), std::move(B));
}

// Operators reach the parser as tktString tokens, the same type that plain names have, so the
// token type cannot tell them apart. ParseColumnReference asks here first; an operator absent from
// this list would be read there as a column name.
bool IsOperatorText(const std::string& Text) {
  static const char* const operators[] = {"+", "-", "*", "/", "=", "<", ">", "<=", ">=", "<>", "||", "|"};
  for (const char* op : operators)
    if (Text == op) return true;
  return false;
}

// Looks at the type of the constant and not at its value, so a null constant that carries a text
// or date type also answers true. MakeComparison depends on that when it looks for typed nulls.
bool IsTextOrDateConst(const TVldExprNode* Node) {
  const auto* c = dynamic_cast<const TVldExprNodeConst*>(Node);
  return c && (c->Value.IsStringDataType() || c->Value.IsDateTimeDataType());
}

TVldExprNodeConst* AsConst(TVldExprNode* Node) { return dynamic_cast<TVldExprNodeConst*>(Node); }
TVldExprNodeField* AsField(TVldExprNode* Node) { return dynamic_cast<TVldExprNodeField*>(Node); }

}  // namespace

// Placed at the top of the rules that can recurse into each other. It bounds two things: Depth,
// how deep the calls are nested now, and Steps, how many guarded calls have been entered. Depth
// protects the stack, while Steps puts an end to a parse that backtracks over the same text too
// often.
class TVldExpression::TDepthGuard {
public:
  explicit TDepthGuard(TVldExpression& Holder) : Holder(Holder) {
    // The test comes before ++Depth because a constructor that throws gets no destructor call:
    // raising Depth first would leave it one too high after the error. Steps is counted here and
    // not lowered in the destructor, so it measures total work and not nesting.
    if (Holder.Depth >= kMaxDepth || ++Holder.Steps > Holder.StepBudget)
      Holder.RaisePosition(err::ExpressionTooDeep, "Expression is nested too deeply at line %d, column %d");
    ++Holder.Depth;
  }
  // Runs on a normal return and also while an exception unwinds, so Depth is back at its earlier
  // value however the rule ends.
  ~TDepthGuard() { --Holder.Depth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

private:
  TVldExpression& Holder;
};

// --- Memo, positions and errors ----------------------------------------------------------

namespace {

// The command number fills the upper 32 bits and the token position the lower 32, so position 5 of
// command 1 and position 5 of command 2 get different keys. The cast to uint32_t keeps a negative
// State from spreading its sign bits over the command number.
int64_t MemoKey(const TVldLexer* Lexer, int32_t State) {
  return (static_cast<int64_t>(Lexer ? Lexer->GetCurrentCommandNo() : 0) << 32) | static_cast<uint32_t>(State);
}

}  // namespace

// Must be asked on entry to a rule, before any token is read, since the key is built from the
// current position. Failures holds one bit per rule for a position, so a failed numeric reading
// does not stop the string rule from trying there.
bool TVldExpression::KnownToFail(TMemoRule Rule) const {
  const auto found = Failures.find(MemoKey(Lexer, SaveState()));
  return found != Failures.end() && (found->second & Rule) != 0;
}

// State has to be the position saved on entry, not the place where the rule gave up. Remembering
// is sound only for rules whose answer depends on the position alone; ParseTerm and ParseFactor
// also depend on their afterOperator argument and therefore keep no memo.
void TVldExpression::RememberFailure(TMemoRule Rule, int32_t State) {
  Failures[MemoKey(Lexer, State)] |= Rule;
}

// At the end of the command the current token is tktNone and has no useful place of its own, so
// the line of the last token read is reported. Zero means that there is no token to point at.
// ErrorColumn follows the same steps.
int64_t TVldExpression::ErrorLine() const {
  if (Token.TokenType != tktNone) return Token.Line;
  const TToken* last = Lexer ? Lexer->GetLastToken() : nullptr;
  return last ? last->Line : 0;
}

int64_t TVldExpression::ErrorColumn() const {
  if (Token.TokenType != tktNone) return Token.Column;
  const TToken* last = Lexer ? Lexer->GetLastToken() : nullptr;
  return last ? last->Column : 0;
}

// Always throws. Callers rely on it: ParseBooleanTest ends with this call and no return, and the
// EXTRACT branch would go on with an unset field if control came back.
void TVldExpression::RaiseExpected(int32_t Code, const std::string& Expected) const {
  throw EVldException(Code, "Token '%s' expected, but '%s' found at line %d, column %d",
                      {Expected, Token.Text, ErrorLine(), ErrorColumn()});
}

void TVldExpression::RaiseArgumentExpected(int32_t Code, const std::string& Function) const {
  throw EVldException(Code, "Argument expected for function '%s' at line %d, column %d",
                      {Function, ErrorLine(), ErrorColumn()});
}

void TVldExpression::RaiseFound(int32_t Code, const char* Format) const {
  throw EVldException(Code, Format, {Token.Text, ErrorLine(), ErrorColumn()});
}

// For messages that do not quote the current token. The format may hold just the two %d places,
// because line and column are the only arguments passed; a format with %s belongs to RaiseFound.
void TVldExpression::RaisePosition(int32_t Code, const char* Format) const {
  throw EVldException(Code, Format, {ErrorLine(), ErrorColumn()});
}

// Separates a command that stops too early from one with a wrong token, each with its own error
// code. The first call throws, so the second is reached only when there is a token to quote.
void TVldExpression::RaiseUnexpected() const {
  if (Token.TokenType == tktNone)
    RaisePosition(err::UnexpectedEnd, "Unexpected end of SQL command found at line %d, column %d");
  RaiseFound(err::UnexpectedToken, "Unexpected token '%s' found at line %d, column %d");
}

// For places where no other reading is left: a mismatch throws at once and does not answer
// nothing. On a match the token is consumed, so the caller continues with the one after it.
void TVldExpression::Expect(TTokenType Type, int32_t Code, const char* Text) {
  if (!IsType(Type)) RaiseExpected(Code, Text);
  GetNextToken();
}

// --- Conditions -------------------------------------------------------------------------

NodePtr TVldExpression::ParseSearchCondition() {
  // A parenthesized condition comes back here through ParseBooleanPrimary, and so does each WHEN
  // condition of a searched CASE, so this is where the nesting of conditions is counted.
  TDepthGuard guard(*this);
  NodePtr left = ParseBooleanTerm();
  if (!left) return nullptr;
  // OR nests to the left with two operands per node: a OR b OR c gives doOR(doOR(a, b), c). AND is
  // read one level below and therefore binds tighter, so a OR b AND c gives doOR(a, doAND(b, c)).
  while (IsWord(rwOR)) {
    GetNextToken();
    NodePtr right = ParseBooleanTerm();
    if (!right)
      RaiseFound(err::SearchConditionExpected, "Boolean expression expected, but '%s' found at line %d, column %d");
    left = Boolean(doOR, std::move(left), std::move(right));
  }
  return left;
}

NodePtr TVldExpression::ParseBooleanTerm() {
  NodePtr first = ParseBooleanFactor();
  if (!first || !IsWord(rwAND)) return first;
  // Unlike OR, a chain of ANDs becomes one flat node: a AND b AND c gives doAND(a, b, c). A single
  // factor is returned as it is, so a doAND node built here has at least two operands once the
  // loop is done.
  NodePtr node = Boolean(doAND, std::move(first));
  while (IsWord(rwAND)) {
    GetNextToken();
    NodePtr factor = ParseBooleanFactor();
    if (!factor)
      RaiseFound(err::BooleanTermExpected, "Boolean expression expected, but '%s' found at line %d, column %d");
    node->AddOperand(std::move(factor));
  }
  return node;
}

NodePtr TVldExpression::ParseBooleanFactor() {
  const int32_t state = SaveState();
  if (!IsWord(rwNOT)) return ParseBooleanTest();
  GetNextToken();
  NodePtr test = ParseBooleanTest();
  // Nothing readable after NOT is not an error at this level. The position goes back to before NOT
  // so that the caller finds the token stream as it was.
  if (!test) {
    RestoreState(state);
    return nullptr;
  }
  return Boolean(doNOT, std::move(test));
}

NodePtr TVldExpression::ParseBooleanTest() {
  NodePtr primary = ParseBooleanPrimary();
  // IS NULL and IS NOT NULL were already taken by ParsePredicate, so an IS that is still unread
  // here must be followed by a truth value. In "Flag IS TRUE" the predicate rule gives up on the
  // IS, ParseBooleanPrimary then returns Flag as a plain value, and the test continues from here.
  if (!primary || !IsWord(rwIS)) return primary;
  GetNextToken();
  const bool negated = IsWord(rwNOT);
  if (negated) GetNextToken();
  if (IsWord(rwTRUE)) {
    GetNextToken();
    return negated ? Boolean(doNOT, std::move(primary)) : std::move(primary);
  }
  if (IsWord(rwFALSE)) {
    GetNextToken();
    return negated ? std::move(primary) : Boolean(doNOT, std::move(primary));
  }
  if (IsWord(rwUNKNOWN)) {
    GetNextToken();
    // An unknown truth value is represented as null, so IS UNKNOWN uses the same operators as IS
    // NULL.
    return Boolean(negated ? doISNOTNULL : doISNULL, std::move(primary));
  }
  RaiseExpected(err::TruthValueExpected, "TRUE, FALSE or UNKNOWN");
}

NodePtr TVldExpression::ParseBooleanPrimary() {
  const int32_t state = SaveState();
  // The predicate has to be tried before the parenthesis. In "(a + 1) > 2" a condition read first
  // would return a + 1 and leave "> 2" behind. In "(a = 1 OR b = 2)" the predicate fails, because
  // the value a is not followed by ")", and the branch below reads the condition.
  if (NodePtr predicate = ParsePredicate()) return predicate;
  RestoreState(state);
  if (IsType(tktLeftParenthesis)) {
    GetNextToken();
    if (NodePtr condition = ParseSearchCondition()) {
      // The closing parenthesis is checked, not assumed.
      if (!IsType(tktRightParenthesis)) RaiseUnexpected();
      GetNextToken();
      return condition;
    }
    RestoreState(state);
  }
  // Last resort: a value standing alone as a condition, such as a logical column. Having no
  // operator after it, it was turned down by ParsePredicate.
  return ParseRowValueConstructor();
}

// Consumes the token only when it is one of the six comparisons; otherwise the position is
// unchanged and doUNDEFINED tells the caller to look for a word such as LIKE or IN.
TVldDataOperator TVldExpression::ParseComparisonOperator() {
  if (Token.TokenType != tktString) return doUNDEFINED;
  TVldDataOperator op = doUNDEFINED;
  if (Token.Text == "=") op = doEQ;
  else if (Token.Text == "<>") op = doNE;
  else if (Token.Text == "<") op = doLT;
  else if (Token.Text == ">") op = doGT;
  else if (Token.Text == "<=") op = doLE;
  else if (Token.Text == ">=") op = doGE;
  if (op != doUNDEFINED) GetNextToken();
  return op;
}

// SOME and ANY give the same quantifier. Without one of the three words nothing is consumed.
TVldQuantifier TVldExpression::ParseQuantifier() {
  TVldQuantifier quantifier = qUNDEFINED;
  if (IsWord(rwALL)) quantifier = qALL;
  else if (IsWord(rwANY) || IsWord(rwSOME)) quantifier = qANY;
  if (quantifier != qUNDEFINED) GetNextToken();
  return quantifier;
}

// The predicates other than TRUE, FALSE and EXISTS all begin with a row
// value constructor: it is read once and the token after it picks the
// predicate.
NodePtr TVldExpression::ParsePredicate() {
  const int32_t start = SaveState();
  if (NodePtr constant = ParseTrueFalseConstant()) return constant;
  if (IsWord(rwEXISTS)) return ParseExists();

  NodePtr left = ParseRowValueConstructor();
  if (!left) {
    RestoreState(start);
    return nullptr;
  }
  if (const TVldDataOperator op = ParseComparisonOperator(); op != doUNDEFINED) {
    const int32_t afterOperator = SaveState();
    if (const TVldQuantifier quantifier = ParseQuantifier(); quantifier != qUNDEFINED) {
      // A quantified comparison needs a subquery that may return many rows, hence no one-row
      // check. If no query follows the word, the position returns to just after the operator and
      // the right side is read as an ordinary value.
      if (NodePtr subquery = ParseRowSubquery(true, false))
        return std::make_unique<TVldExprNodeComparison>(op, quantifier, std::move(left), std::move(subquery),
                                                        NullsUnknown, CaseInsensitive, PartialCompare);
      RestoreState(afterOperator);
    }
    NodePtr right = ParseRowValueConstructor();
    if (!right) {
      RestoreState(start);
      return nullptr;
    }
    return MakeComparison(op, std::move(left), std::move(right));
  }
  const int32_t afterLeft = SaveState();
  // NOT belongs to the predicate here, as in a NOT LIKE b, and is passed on as a flag. "NOT IS" is
  // no predicate, which is why the IS branch below asks for !negated.
  const bool negated = IsWord(rwNOT);
  if (negated) GetNextToken();
  NodePtr result;
  if (IsWord(rwLIKE)) {
    result = ParseLike(std::move(left), negated);
  } else if (IsWord(rwBETWEEN)) {
    result = ParseBetween(std::move(left), negated);
  } else if (IsWord(rwIN)) {
    result = ParseIn(std::move(left), negated);
  } else if (!negated && IsWord(rwIS)) {
    GetNextToken();
    const bool notNull = IsWord(rwNOT);
    if (notNull) GetNextToken();
    if (IsWord(rwNULL)) {
      GetNextToken();
      return Boolean(notNull ? doISNOTNULL : doISNULL, std::move(left));
    }
    RestoreState(afterLeft);
  }
  // ParseLike, ParseBetween and ParseIn take ownership of left and may stop in the middle of their
  // text. When they answer nothing the left operand is gone too, so the whole predicate has to be
  // given back and not just the part after left.
  if (!result) RestoreState(start);
  return result;
}

// Chooses the node for a plain comparison from what its sides are. The steps are ordered: a
// trailing "*" is cut off first, then equality with a null text or date constant turns into a null
// test, and what remains becomes a comparison node with its null handling chosen.
NodePtr TVldExpression::MakeComparison(TVldDataOperator Op, NodePtr Left, NodePtr Right) {
  bool partial = false;
  if (PartialCompare) {
    for (TVldExprNode* side : {Left.get(), Right.get()}) {
      TVldExprNodeConst* c = AsConst(side);
      // Nulls are passed over before the text is fetched, and constants that are not text cannot
      // carry the "*" mark.
      if (!c || !c->Value.IsStringDataType() || c->Value.GetIsNull()) continue;
      const std::u16string wide = c->Value.IsWideStringDataType() ? WideTextOf(c->Value) : std::u16string();
      const std::string_view narrow = AnsiTextOf(c->Value);
      const bool star = c->Value.IsWideStringDataType() ? !wide.empty() && wide.back() == u'*'
                                                        : !narrow.empty() && narrow.back() == '*';
      if (star) {
        // The constant is changed in place and the mark is gone afterwards, so partial has to be
        // passed to the comparison node. With PartialCompare on, Name = 'Sm*' compares Name with
        // the shortened text as a partial match.
        c->TruncateForPartialCompare();
        partial = true;
      }
    }
  }
  auto isNullTypedConst = [](TVldExprNode* node) {
    const TVldExprNodeConst* c = AsConst(node);
    return c && c->Value.GetIsNull() && IsTextOrDateConst(c);
  };
  if (Op == doEQ || Op == doNE) {
    // "Name = ''" or "Day = NULL" in a filter asks for the empty field.
    const TVldDataOperator test = Op == doEQ ? doISNULL : doISNOTNULL;
    // The field may stand on either side; it is moved into the test and the constant is dropped.
    // Only equality and inequality are rewritten, so a field compared by "<" with such a constant
    // stays a comparison.
    if (AsField(Left.get()) && isNullTypedConst(Right.get())) return Boolean(test, std::move(Left));
    if (AsField(Right.get()) && isNullTypedConst(Left.get())) return Boolean(test, std::move(Right));
  }
  auto textOrNullConst = [](TVldExprNode* node) {
    const TVldExprNodeConst* c = AsConst(node);
    return c && (IsTextOrDateConst(c) || c->Value.GetIsNull());
  };
  bool nullsUnknown = true;
  // The flag is cleared when a field meets a text, date or null constant, in either order, or when
  // a text constant meets a null one. Field against field and field against a number that is not
  // null keep it set.
  if ((AsField(Left.get()) && textOrNullConst(Right.get())) || (AsField(Right.get()) && textOrNullConst(Left.get())))
    nullsUnknown = false;
  const TVldExprNodeConst* l = AsConst(Left.get());
  const TVldExprNodeConst* r = AsConst(Right.get());
  if (l && r &&
      ((l->Value.IsStringDataType() && r->Value.GetIsNull()) || (r->Value.IsStringDataType() && l->Value.GetIsNull())))
    nullsUnknown = false;
  return std::make_unique<TVldExprNodeComparison>(Op, std::move(Left), std::move(Right), nullsUnknown, CaseInsensitive,
                                                  partial);
}

NodePtr TVldExpression::ParseLike(NodePtr Left, bool Negated) {
  GetNextToken();
  NodePtr pattern = ParseRowValueConstructor();
  if (!pattern) return nullptr;
  std::string escape;
  bool hasEscape = false;
  if (IsWord(rwESCAPE)) {
    GetNextToken();
    // A bound parameter supplies the escape through its value, other tokens through their text.
    // The length is that of a std::string and therefore counts bytes: '\' is accepted, while a
    // character stored in two bytes is refused.
    escape = Token.TokenType == tktParameter && Token.ParamValue ? Token.ParamValue->GetDataAsString() : Token.Text;
    if (Token.TokenType == tktNone || escape.size() != 1)
      RaisePosition(20294, "Invalid escape character length (should be a single character) at line %d, column %d");
    hasEscape = true;
    GetNextToken();
  }
  TVldExprNodeConst* constant = AsConst(pattern.get());
  // A pattern that asks for no more than a partial compare does is turned into one: LIKE becomes
  // doEQ and NOT LIKE becomes doNE with the partial flag set. With ESCAPE the shortcut is not
  // taken, because the comparison node has no operand for the escape character.
  if (!hasEscape && constant && constant->IsLikePatternEqualToPartialComparePattern()) {
    constant->TruncateForPartialCompare();
    return std::make_unique<TVldExprNodeComparison>(Negated ? doNE : doEQ, std::move(Left), std::move(pattern), false,
                                                    CaseInsensitive, true);
  }
  return std::make_unique<TVldExprNodeBoolean>(Negated ? doNOTLIKE : doLIKE, CaseInsensitive, false, std::move(Left),
                                               std::move(pattern), nullptr, escape);
}

NodePtr TVldExpression::ParseBetween(NodePtr Left, bool Negated) {
  GetNextToken();
  NodePtr lower = ParseRowValueConstructor();
  // This AND belongs to BETWEEN and must be consumed here, before ParseBooleanTerm can see it. In
  // "a BETWEEN 1 AND 5 AND b = 2" the bounds are 1 and 5, and the second AND is left to join the
  // two conditions.
  if (!lower || !IsWord(rwAND)) return nullptr;
  GetNextToken();
  NodePtr upper = ParseRowValueConstructor();
  if (!upper) return nullptr;
  return Boolean(Negated ? doNOTBETWEEN : doBETWEEN, std::move(Left), std::move(lower), std::move(upper));
}

NodePtr TVldExpression::ParseIn(NodePtr Left, bool Negated) {
  GetNextToken();
  if (!IsType(tktLeftParenthesis)) return nullptr;
  GetNextToken();
  const TVldDataOperator op = Negated ? doNOTIN : doIN;
  // The "(" has been read already, so ParseRowSubquery starts directly on SELECT and the matching
  // ")" is checked here. The query must give one field but may give many rows. Text such as IN
  // ((SELECT ...), 3) begins with another parenthesis and takes the list path below.
  if (IsWord(rwSELECT)) {
    NodePtr subquery = ParseRowSubquery(true, false);
    if (!IsType(tktRightParenthesis)) RaiseUnexpected();
    GetNextToken();
    return Boolean(op, std::move(Left), std::move(subquery));
  }
  auto node = std::make_unique<TVldExprNodeBoolean>(op, true, false, std::move(Left));
  while (!IsType(tktRightParenthesis)) {
    if (IsType(tktNone)) return nullptr;
    NodePtr value = ParseValueExpression();
    if (!value) return nullptr;
    node->AddOperand(std::move(value));
    if (IsType(tktComma)) GetNextToken();
  }
  GetNextToken();
  // Operand 0 is the tested value and the list follows it: a IN (1, 2) holds a, 1, 2. Fewer than
  // two operands means that the list was empty, and then this is no IN predicate.
  if (node->Operands.size() < 2) return nullptr;
  return node;
}

NodePtr TVldExpression::ParseExists() {
  GetNextToken();
  int32_t opened = 0;
  // Any number of parentheses may surround the query. They are counted so that the same number can
  // be demanded after it; a missing one is an error here, whereas ParseRowSubquery gives the text
  // back to its caller.
  while (IsType(tktLeftParenthesis)) {
    ++opened;
    GetNextToken();
  }
  const TVldExpressionServices& services = VldExpressionServices();
  if (!services.CreateSubquery) throw EVldException(30035, "Not implemented yet");
  NodePtr subquery = services.CreateSubquery(false, false, DataSet, *Lexer);
  // The subquery was parsed through the same lexer and has moved it on. Token still holds what was
  // current before, so it must be refreshed before the closing parentheses are checked.
  GetCurrentToken();
  for (int32_t i = 0; i < opened; ++i) {
    if (!IsType(tktRightParenthesis)) RaisePosition(30492, "Missing symbol ')' at line %d, column %d");
    GetNextToken();
  }
  return Boolean(doEXISTS, std::move(subquery));
}

// Gives the subquery rule a form without arguments, so that its address fits the member pointer
// that asValue takes in ParseRowValueConstructor.
NodePtr TVldExpression::ParseRowSubqueryWithBothChecks() { return ParseRowSubquery(true, true); }

// One side of a predicate. Subqueries and nulls are tried first, and an operator after them sends
// the text through ParseValueExpression instead. "NULL + 3" is first read as a null; the "+" is
// then seen, the position goes back, and the sum is read as a whole.
NodePtr TVldExpression::ParseRowValueConstructor() {
  if (KnownToFail(mrRowValue)) return nullptr;
  const int32_t state = SaveState();
  // A nested query or a null parameter may begin arithmetic ("(SELECT
  // ...) + 1", "? + 3"): then the value expression reads it with what
  // follows, and the node alone is what is left when that fails.
  const auto beginsArithmetic = [&] {
    return IsSymbol("+") || IsSymbol("-") || IsSymbol("*") || IsSymbol("/") || IsSymbol("||");
  };
  const auto asValue = [&](NodePtr Alone, NodePtr (TVldExpression::*Rule)()) -> NodePtr {
    if (!beginsArithmetic()) return Alone;
    // The node is released before the text is read again. For that reason the fallback must run
    // the rule a second time to get the node back; there is nothing saved that could be returned.
    Alone.reset();
    RestoreState(state);
    if (NodePtr value = ParseValueExpression()) return value;
    RestoreState(state);
    return (this->*Rule)();
  };
  if (NodePtr subquery = ParseRowSubquery(true, true))
    return asValue(std::move(subquery), &TVldExpression::ParseRowSubqueryWithBothChecks);
  if (NodePtr null = ParseNullConstant()) return asValue(std::move(null), &TVldExpression::ParseNullConstant);
  if (NodePtr value = ParseValueExpression()) return value;
  RestoreState(state);
  RememberFailure(mrRowValue, state);
  return nullptr;
}

// --- Values -------------------------------------------------------------------------------

NodePtr TVldExpression::ParseValueExpression() {
  // The order of the alternatives decides the meaning. Price + Tax is a sum because the numeric
  // rule comes first; in Name + 'x' that rule fails on the quoted text and the string rule makes a
  // concatenation. Intervals precede plain dates, since the date rule would accept SYSDATE and
  // leave "- 1" unread.
  if (KnownToFail(mrValue)) return nullptr;
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  using Rule = NodePtr (TVldExpression::*)();
  static constexpr Rule alternatives[] = {
      &TVldExpression::ParseNumericValueExpression, &TVldExpression::ParseIntervalValueExpression,
      &TVldExpression::ParseDatetimeValueExpression, &TVldExpression::ParseStringValueExpression,
      &TVldExpression::ParseTrueFalseConstant,      &TVldExpression::ParseNullConstant,
      &TVldExpression::ParseBlobExpression,
  };
  for (Rule rule : alternatives) {
    if (NodePtr node = (this->*rule)()) return node;
    RestoreState(state);
  }
  RememberFailure(mrValue, state);
  return nullptr;
}

NodePtr TVldExpression::ParseNumericValueExpression() {
  if (KnownToFail(mrNumeric)) return nullptr;
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  // Going back and recording the failure belong together: the memo makes later calls return at
  // once from this position, and those callers expect that no token has been consumed.
  auto fail = [&]() -> NodePtr {
    RestoreState(state);
    RememberFailure(mrNumeric, state);
    return nullptr;
  };
  NodePtr term = ParseTerm();
  if (!term) return fail();
  if (IsSymbol("+") || IsSymbol("-")) {
    // Sums are one flat doADD. For a - b - 2 the node becomes doADD(a, doSUB(b), doSUB(2)), which
    // keeps the left-to-right meaning without nested nodes.
    NodePtr sum = Arithmetic(doADD, std::move(term));
    while (IsSymbol("+") || IsSymbol("-")) {
      // The term's factor takes the sign: a - b adds the negated b. A term
      // with a sign of its own (a - -b) is negated as a whole instead.
      const int32_t beforeSign = SaveState();
      const bool minus = IsSymbol("-");
      GetNextToken();
      const bool signed_ = IsSymbol("+") || IsSymbol("-");
      // With a single sign the position returns to it and ParseFactor consumes it with the
      // operand. With two signs the first one stays consumed: in a - -b the term reads -b as
      // doSUB(b), and the outer minus wraps it once more below.
      if (!signed_) RestoreState(beforeSign);
      NodePtr next = ParseTerm(true);
      if (!next) return fail();
      sum->AddOperand(signed_ && minus ? Arithmetic(doSUB, std::move(next)) : std::move(next));
    }
    term = std::move(sum);
  }
  // Followed by "||" the text is a concatenation.
  if (IsSymbol("||")) return fail();
  return term;
}

// Products nest to the left, two operands each: 8 / 4 / 2 gives doDIV(doDIV(8, 4), 2). Building
// them flat or to the right would change the result of a division.
NodePtr TVldExpression::ParseTerm(bool afterOperator) {
  NodePtr factor = ParseFactor(afterOperator);
  if (!factor) return nullptr;
  while (IsSymbol("*") || IsSymbol("/")) {
    const TVldDataOperator op = IsSymbol("*") ? doMUL : doDIV;
    GetNextToken();
    NodePtr next = ParseFactor(true);
    // After "*" or "/" a missing factor ends the parse. The additive loop differs: there a missing
    // term merely fails the numeric rule, since "+" may still be a concatenation or date
    // arithmetic.
    if (!next) RaiseUnexpected();
    factor = Arithmetic(op, std::move(factor), std::move(next));
  }
  return factor;
}

// Reads at most one leading sign. Minus wraps the primary in doSUB and plus leaves no trace in the
// tree. When no primary follows, the sign is given back as well.
NodePtr TVldExpression::ParseFactor(bool afterOperator) {
  const int32_t state = SaveState();
  const bool minus = IsSymbol("-");
  if (minus || IsSymbol("+")) GetNextToken();
  NodePtr primary = ParseNumericPrimary(afterOperator);
  if (!primary) {
    RestoreState(state);
    return nullptr;
  }
  return minus ? Arithmetic(doSUB, std::move(primary)) : std::move(primary);
}

NodePtr TVldExpression::ParseNumericPrimary(bool afterOperator) {
  const int32_t state = SaveState();
  const bool parenthesized = IsType(tktLeftParenthesis);
  if (NodePtr primary = ParseValueExpressionPrimary()) {
    // A quoted text or a date written as a literal belongs to the string
    // and date rules.
    const TVldExprNodeConst* constant = AsConst(primary.get());
    // Columns, functions and other nodes that are not constants pass whatever their type, since
    // that cannot be judged here. Constants must be numeric unless they were written in
    // parentheses. Thus 'abc' falls through to the string rules, while 5 is accepted.
    if (!constant || parenthesized || constant->Value.IsNumericDataType()) return primary;
  }
  RestoreState(state);
  if (NodePtr function = ParseNumericValueFunction()) return function;
  // NULL, or a null parameter of no type, as an operand on either side of
  // an operator: the arithmetic gives null.
  RestoreState(state);
  if (NodePtr null = ParseNullConstant()) {
    // The symbols are tested on the token after the null. A null standing alone is refused, so
    // that ParseValueExpression comes to its own null rule; as in 3 + NULL, afterOperator stands
    // for an operator on the left that can no longer be seen.
    if (afterOperator || IsSymbol("+") || IsSymbol("-") || IsSymbol("*") || IsSymbol("/")) return null;
  }
  RestoreState(state);
  return nullptr;
}

// The smallest complete values, shared by the numeric and the string rules. No type is checked, so
// the callers have to decide whether the node suits them.
NodePtr TVldExpression::ParseValueExpressionPrimary() {
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  using Rule = NodePtr (TVldExpression::*)();
  static constexpr Rule first[] = {&TVldExpression::ParseUnsignedLiteral, &TVldExpression::ParseColumnReference,
                                   &TVldExpression::ParseSetFunction};
  for (Rule rule : first) {
    if (NodePtr node = (this->*rule)()) return node;
    RestoreState(state);
  }
  // The subquery rule goes before the parenthesized value because both may start with "(". It
  // restores the position itself when the query does not fill the parentheses.
  if (NodePtr subquery = ParseRowSubquery(true, false)) return subquery;
  if (NodePtr node = ParseCaseExpression()) return node;
  RestoreState(state);
  if (IsType(tktLeftParenthesis)) {
    GetNextToken();
    NodePtr inner = ParseValueExpression();
    // Without a ")" right after the value this is probably a condition, such as (a = 1), so the
    // parenthesis is given back without an error and ParseBooleanPrimary can read it.
    if (inner && IsType(tktRightParenthesis)) {
      GetNextToken();
      return inner;
    }
    RestoreState(state);
  }
  return ParseCast();
}

NodePtr TVldExpression::ParseUnsignedLiteral() {
  auto constant = MakeConst();
  switch (Token.TokenType) {
    case tktInt: {
      int64_t value = 0;
      // The whole token has to be used up, and std::from_chars does not depend on the locale. A
      // number too large for int64_t, for example one of 25 digits, sets result.ec and is reported
      // as an invalid number.
      const auto result = std::from_chars(Token.Text.data(), Token.Text.data() + Token.Text.size(), value);
      if (result.ec != std::errc() || result.ptr != Token.Text.data() + Token.Text.size())
        RaiseFound(err::InvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d");
      if (value < 2147483647) constant->Value.SetDataAsSignedInt32(static_cast<int32_t>(value));
      else constant->Value.SetDataAsSignedInt64(value);
      break;
    }
    case tktFloat: {
      double value = 0;
      const auto result = std::from_chars(Token.Text.data(), Token.Text.data() + Token.Text.size(), value);
      if (result.ec != std::errc() || result.ptr != Token.Text.data() + Token.Text.size())
        RaiseFound(err::InvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d");
      constant->Value.SetDataAsDouble(value);
      break;
    }
    case tktParameter: {
      const TVldVariant* value = Token.ParamValue;
      // Other parameters are left to the rules for their type: logical ones to
      // ParseTrueFalseConstant, dates to ParseDatetimeValueExpression, and nulls without a type to
      // ParseNullConstant.
      if (!value || !(value->IsNumericDataType() || value->IsStringDataType() || value->IsBlobDataType()))
        return nullptr;
      // The node reads the lexer's copy again once it is rebound.
      auto parameter = std::make_unique<TVldExprNodeParam>(*value, Lexer ? Lexer->ParamGenerationSource() : nullptr);
      // Only a number leaves the parse the same whatever its value: a
      // text can change it (a pattern, a trailing "*", a wide text).
      if (Lexer && value->IsNumericDataType()) Lexer->NoteParameterNode(value);
      GetNextToken();
      return parameter;
    }
    case tktQuotedString:
      constant->Value.SetDataAsString(Token.Text);
      break;
    default:
      return ParseDateTimeLiteral();
  }
  GetNextToken();
  return constant;
}

NodePtr TVldExpression::ParseDateTimeLiteral() {
  const bool date = IsWord(rwDATE), time = IsWord(rwTIME), stamp = IsWord(rwTIMESTAMP);
  // Up to this point nothing has been consumed and the caller may try something else. Once one of
  // the three words is read, a quoted text must follow or the parse ends.
  if (!date && !time && !stamp) return nullptr;
  GetNextToken();
  if (!IsType(tktQuotedString)) {
    if (date)
      RaiseFound(err::DateStringExpected,
                 "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d");
    RaiseFound(time ? 20285 : 20287, "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d");
  }
  double value = 0;
  bool read = false;
  try {
    read = date ? ISODateStrToDate(Token.Text, value)
                : time ? ISOTimeStrToTime(Token.Text, value) : ISOTimeStampStrToDateTime(Token.Text, value);
  } catch (const EVldConvertError&) {
    read = false;  // a month 13 reads no better than a wrong shape
  }
  // The token is still the quoted text, so the message shows the text that could not be read. The
  // exception caught above is turned into the same error, which gives both failures a line and a
  // column.
  if (!read)
    RaiseExpected(date   ? err::DateLiteralInvalid
                  : time ? err::TimeLiteralInvalid
                         : err::TimestampLiteralInvalid,
                  time ? "HH:MM:SS" : "YYYY-MM-DD");
  auto constant = MakeConst();
  if (date) constant->Value.SetDataAsTDate(value);
  else if (time) constant->Value.SetDataAsTTime(value);
  else constant->Value.SetDataAsTDateTime(value);
  GetNextToken();
  return constant;
}

NodePtr TVldExpression::ParseColumnReference() {
  // A bracketed name is accepted even if it spells an operator, because the operator check applies
  // to tktString alone.
  const bool name = (IsType(tktString) && !IsOperatorText(Token.Text)) || IsType(tktBracketedString) ||
                    (IsType(tktReservedWord) && Token.ReservedWord == rwNone);
  if (!name || Token.ReservedWord != rwNone) return nullptr;
  const int32_t state = SaveState();
  std::string table, field = Token.Text;
  GetNextToken();
  if (IsType(tktDot)) {
    GetNextToken();
    if (IsType(tktNone)) {
      RestoreState(state);
      return nullptr;
    }
    // The first name turns out to be the table and the token after the dot is the field: for
    // T.Price, table is T and field is Price. The type of that token is not checked beyond being
    // present, so T.Date also works although DATE is a reserved word. Unqualified names leave
    // table empty.
    table = std::move(field);
    field = Token.Text;
    GetNextToken();
  }
  // A name before "(" calls a function.
  if (IsType(tktLeftParenthesis)) {
    RestoreState(state);
    return nullptr;
  }
  return std::make_unique<TVldExprNodeField>(Cursor, table, field);
}

NodePtr TVldExpression::ParseSetFunction() {
  const TVldExpressionServices& services = VldExpressionServices();
  auto aggregate = [&](TVldDataOperator Op, NodePtr Argument, bool Distinct) {
    if (!services.CreateAggregate) throw EVldException(err::NotImplemented, "Not implemented yet");
    return services.CreateAggregate(Op, std::move(Argument), Distinct);
  };
  // COUNT(*) has its own operator and no argument node, so it is looked for first. For other
  // contents the position returns to COUNT and the general path below reads the word again.
  if (IsWord(rwCOUNT)) {
    const int32_t state = SaveState();
    GetNextToken();
    if (IsType(tktLeftParenthesis)) {
      GetNextToken();
      if (IsSymbol("*")) {
        GetNextToken();
        if (!IsType(tktRightParenthesis)) RaiseExpected(err::CountAllRightParenthesis, ")");
        GetNextToken();
        return aggregate(doCOUNTALL, nullptr, false);
      }
    }
    RestoreState(state);
  }
  TVldDataOperator op;
  if (IsWord(rwCOUNT)) op = doCOUNT;
  else if (IsWord(rwAVG)) op = doAVG;
  else if (IsWord(rwMAX)) op = doMAX;
  else if (IsWord(rwMIN)) op = doMIN;
  else if (IsWord(rwSUM)) op = doSUM;
  else return nullptr;
  GetNextToken();
  // DISTINCT before the parenthesis, or inside it as standard SQL writes it.
  bool distinct = IsWord(rwDISTINCT);
  if (distinct) GetNextToken();
  Expect(tktLeftParenthesis, err::AggregateLeftParenthesis, "(");
  // The first test guards against a second DISTINCT: COUNT DISTINCT (x) and COUNT(DISTINCT x) are
  // both accepted, but COUNT DISTINCT (DISTINCT x) is not, since the inner word is then no value.
  if (!distinct && IsWord(rwDISTINCT)) {
    distinct = true;
    GetNextToken();
  }
  NodePtr argument = ParseValueExpression();
  if (!argument) RaiseArgumentExpected(err::AggregateArgumentExpected, GetOperatorName(op));
  Expect(tktRightParenthesis, 30075, ")");
  return aggregate(op, std::move(argument), distinct);
}

// Answers nothing, with the position restored, unless SELECT follows the opening parentheses. The
// two flags are handed to CreateSubquery and are not examined here.
NodePtr TVldExpression::ParseRowSubquery(bool CheckOneField, bool CheckOneRow) {
  const int32_t state = SaveState();
  int32_t opened = 0;
  while (IsType(tktLeftParenthesis)) {
    ++opened;
    GetNextToken();
  }
  if (!IsWord(rwSELECT)) {
    RestoreState(state);
    return nullptr;
  }
  const TVldExpressionServices& services = VldExpressionServices();
  if (!services.CreateSubquery) throw EVldException(err::NotImplemented, "Not implemented yet");
  NodePtr subquery = services.CreateSubquery(CheckOneField, CheckOneRow, DataSet, *Lexer);
  // Token is out of date after the query has advanced the shared lexer; the loop below would
  // otherwise compare the wrong token.
  GetCurrentToken();
  // Each parenthesis before the query must close right after it; when one
  // does not, the outer ones belong to a larger expression, which the
  // parenthesized-value rule reads instead.
  for (int32_t i = 0; i < opened; ++i) {
    if (!IsType(tktRightParenthesis)) {
      RestoreState(state);
      return nullptr;
    }
    GetNextToken();
  }
  return subquery;
}

NodePtr TVldExpression::ParseCaseExpression() {
  if (IsWord(rwCOALESCE)) {
    GetNextToken();
    Expect(tktLeftParenthesis, err::CoalesceLeftParenthesis, "(");
    TVldExprNodeArray items;
    while (!IsType(tktRightParenthesis)) {
      NodePtr item = ParseValueExpression();
      // This also ends the loop when the command stops before ")": no value can be read from
      // tktNone, so the parse stops with an error instead of going round again.
      if (!item) RaiseUnexpected();
      items.push_back(std::move(item));
      if (IsType(tktComma)) GetNextToken();
    }
    if (items.empty())
      RaisePosition(err::CoalesceArgumentsMissing, "COALESCE arguments are missing at line %d, column %d");
    GetNextToken();
    return std::make_unique<TVldExprNodeCase>(std::move(items));
  }
  if (!IsWord(rwCASE)) return nullptr;
  GetNextToken();
  std::unique_ptr<TVldExprNodeCase> node;
  // WHEN directly after CASE marks the searched form, whose WHEN parts are conditions. Anything
  // else is the simple form: an input value is read first and the WHEN parts are values to compare
  // with it.
  if (IsWord(rwWHEN)) {
    node = std::make_unique<TVldExprNodeCase>();
    do {
      if (!IsWord(rwWHEN)) RaiseExpected(30473, "WHEN");
      GetNextToken();
      NodePtr condition = ParseSearchCondition();
      if (!condition)
        RaiseFound(err::CaseConditionExpected,
                   "Search Condition for CASE function expected, but '%s' found at line %d, column %d");
      if (!IsWord(rwTHEN)) RaiseExpected(30475, "THEN");
      GetNextToken();
      NodePtr result = ParseValueExpression();
      if (!result)
        RaiseFound(30476, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
      // Both parts are added only once both have been read, so the conditions and the results in
      // the node stay paired by position.
      node->AddWhenExpression(std::move(condition));
      node->AddResultExpression(std::move(result));
    } while (IsWord(rwWHEN));
    if (IsWord(rwELSE)) {
      GetNextToken();
      NodePtr otherwise = ParseValueExpression();
      if (!otherwise)
        RaiseFound(30477, "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
      node->SetElseResultExpression(std::move(otherwise));
    }
    if (!IsWord(rwEND)) RaiseExpected(30478, "END");
    GetNextToken();
    return node;
  }
  NodePtr input = ParseValueExpression();
  if (!input) RaiseFound(30467, "Input expression for CASE function expected, but '%s' found at line %d, column %d");
  node = std::make_unique<TVldExprNodeCase>(std::move(input));
  // The loop body runs at least once, which makes a CASE with an input but no WHEN an error. Later
  // rounds start only on WHEN, so ELSE and END fall through to the code below.
  do {
    if (!IsWord(rwWHEN)) RaiseExpected(30468, "WHEN");
    GetNextToken();
    NodePtr when = ParseValueExpression();
    if (!when)
      RaiseFound(err::CaseWhenExpected,
                 "When Expression for CASE function expected, but '%s' found at line %d, column %d");
    if (!IsWord(rwTHEN)) RaiseExpected(30470, "THEN");
    GetNextToken();
    NodePtr result = ParseValueExpression();
    if (!result)
      RaiseFound(err::CaseWhenExpected,
                 "When Expression for CASE function expected, but '%s' found at line %d, column %d");
    node->AddWhenExpression(std::move(when));
    node->AddResultExpression(std::move(result));
  } while (IsWord(rwWHEN));
  if (IsWord(rwELSE)) {
    GetNextToken();
    NodePtr otherwise = ParseValueExpression();
    if (!otherwise)
      RaiseFound(30471, "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
    node->SetElseResultExpression(std::move(otherwise));
  }
  if (!IsWord(rwEND)) RaiseExpected(err::CaseEndWordExpected, "END");
  GetNextToken();
  return node;
}

NodePtr TVldExpression::ParseCast() {
  if (!IsWord(rwCAST)) return nullptr;
  const int32_t state = SaveState();
  GetNextToken();
  if (!IsType(tktLeftParenthesis)) {
    RestoreState(state);
    return nullptr;
  }
  GetNextToken();
  NodePtr operand = ParseNullConstant();
  if (!operand) operand = ParseValueExpression();
  if (!operand) RaiseUnexpected();
  // CAST(x, type) and CAST(x AS type) are both understood. The type name is then taken from the
  // token text, whatever the type of that token.
  if (IsType(tktComma) || IsWord(rwAS)) GetNextToken();
  const TVldAdvancedFieldType type = IsType(tktNone) ? aftUnknown : GetFieldType(Token.Text);
  if (!IsConvertableFieldType(type))
    throw EVldException(err::CastTypeInvalid, "Cannot convert an expression to specified type: '%s'",
                        {AftToStr(type)});
  GetNextToken();
  // Stays null when no length is given. For a type written as VARCHAR(20) the inner parentheses
  // are closed here, before the one that closes CAST itself.
  NodePtr length;
  if (IsType(tktLeftParenthesis)) {
    GetNextToken();
    length = ParseNumericValueExpression();
    if (!length) RaiseUnexpected();
    Expect(tktRightParenthesis, 30465, ")");
  }
  Expect(tktRightParenthesis, 30076, ")");
  return std::make_unique<TVldExprNodeCast>(std::move(operand), std::move(length), type);
}

NodePtr TVldExpression::ParseNumericValueFunction() {
  if (IsWord(rwPOSITION) || IsWord(rwPOS)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30078, "(");
    NodePtr needle = ParseStringValueExpression();
    if (!needle) RaiseArgumentExpected(30079, "POS");
    // The odd quotes in the text are meant for the "Token '%s' expected" format: inserted there
    // they give ',' or 'IN'. The SUBSTRING messages are built the same way.
    if (!IsType(tktComma) && !IsWord(rwIN)) RaiseExpected(err::PositionInExpected, ",' or 'IN");
    GetNextToken();
    NodePtr text = ParseStringValueExpression();
    if (!text) RaiseArgumentExpected(30081, "POS");
    Expect(tktRightParenthesis, 30082, ")");
    // The searched text's operand comes second: POS('b', Name) and POSITION('b' IN Name) both give
    // doPOS('b', Name).
    return std::make_unique<TVldExprNodeStringFunction>(doPOS, true, false, std::move(needle), std::move(text));
  }
  if (IsWord(rwEXTRACT)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 20277, "(");
    const char* fields = "YEAR or MONTH or DAY or HOUR or MINUTE or SECOND";
    if (!IsType(tktReservedWord)) RaiseExpected(err::ExtractFieldExpected, fields);
    TVldDateTimeExtractField field;
    switch (Token.ReservedWord) {
      case rwYEAR:
        field = dtefYear;
        break;
      case rwMONTH:
        field = dtefMonth;
        break;
      case rwDAY:
        field = dtefDay;
        break;
      case rwHOUR:
        field = dtefHour;
        break;
      case rwMINUTE:
        field = dtefMinute;
        break;
      case rwSECOND:
        field = dtefSecond;
        break;
      // RaiseExpected throws, so field is set whenever control leaves the switch. A new case must
      // assign it too.
      default:
        RaiseExpected(err::ExtractFieldUnknown, fields);
    }
    GetNextToken();
    if (!IsWord(rwFROM)) RaiseExpected(20280, "FROM");
    GetNextToken();
    NodePtr date = ParseValueExpressionPrimary();
    if (!date) RaiseArgumentExpected(20281, "EXTRACT (... FROM ...)");
    Expect(tktRightParenthesis, 20282, ")");
    return std::make_unique<TVldExprNodeDateFunction>(doEXTRACT, std::move(date), field);
  }
  if (IsWord(rwLENGTH)) {
    GetNextToken();
    Expect(tktLeftParenthesis, err::LengthLeftParenthesis, "(");
    NodePtr text = ParseStringValueExpression();
    if (!text) RaiseArgumentExpected(30085, "LENGTH");
    Expect(tktRightParenthesis, 30084, ")");
    return std::make_unique<TVldExprNodeStringFunction>(doLENGTH, true, false, std::move(text));
  }
  if (IsWord(rwLAST_AUTOINC)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30086, "(");
    if (IsType(tktNone)) RaiseUnexpected();
    // Table and field are names and not values; they are taken as raw token text, and no column
    // node is made for them.
    const std::string table = Token.Text;
    GetNextToken();
    // The setting of the expression is the default, and the word MEMORY after the table name can
    // turn it on for this one call.
    bool memory = InMemory;
    if (IsWord(rwMEMORY)) {
      memory = true;
      GetNextToken();
    }
    Expect(tktComma, 30334, ",");
    if (IsType(tktNone)) RaiseUnexpected();
    const std::string field = Token.Text;
    GetNextToken();
    Expect(tktRightParenthesis, 30089, ")");
    return std::make_unique<TVldExprNodeSystem>(doLASTAUTOINC, SessionName, DatabaseName, table, field, memory);
  }
  if (IsWord(rwROWNUM)) {
    GetNextToken();
    return std::make_unique<TVldExprNodeSystem>(doROWNUM, SessionName, DatabaseName, "", "", InMemory);
  }
  return ParseMathFunction();
}

NodePtr TVldExpression::ParseMathFunction() {
  static constexpr struct {
    TReservedWord Word;
    TVldDataOperator Operator;
  } functions[] = {
      {rwABS, doABS},   {rwACOS, doACOS},   {rwASIN, doASIN}, {rwATAN, doATAN}, {rwCEIL, doCEIL}, {rwCOS, doCOS},
      {rwEXP, doEXP},   {rwFLOOR, doFLOOR}, {rwLOG, doLOG},   {rwPOWER, doPOWER}, {rwRAND, doRAND},
      {rwROUND, doROUND}, {rwSIGN, doSIGN}, {rwSIN, doSIN},   {rwSQR, doSQR},   {rwSQRT, doSQRT},
  };
  TVldDataOperator op = doUNDEFINED;
  std::string name;
  for (const auto& f : functions)
    if (IsWord(f.Word)) {
      op = f.Operator;
      // The spelling is looked up by the reserved word's number, so error messages name the
      // function actually written. It is needed for the shared one-argument path at the end.
      name = VldSQLReservedWords[f.Word];
    }
  if (op == doUNDEFINED) return nullptr;
  GetNextToken();
  if (op == doPOWER) {
    Expect(tktLeftParenthesis, 20264, "(");
    NodePtr base = ParseNumericValueExpression();
    if (!base) RaiseArgumentExpected(20265, "POWER");
    if (!IsType(tktComma))
      RaisePosition(err::PowerCommaExpected, "comma (\",\") expected but not found at line %d, column %d");
    GetNextToken();
    NodePtr exponent = ParseNumericValueExpression();
    if (!exponent) RaiseArgumentExpected(20268, "POWER");
    Expect(tktRightParenthesis, 20266, ")");
    return Arithmetic(doPOWER, std::move(base), std::move(exponent));
  }
  if (op == doROUND) {
    Expect(tktLeftParenthesis, 30502, "(");
    // The node is built first and filled as the arguments appear, so the number of operands shows
    // which were given: ROUND(x) has one, ROUND(x, 2) two and ROUND(x, 2, HALFUP) three. A mode
    // cannot be given without the digits.
    auto node = std::make_unique<TVldExprNodeArithmetic>(doROUND, true, false);
    NodePtr value = ParseNumericValueExpression();
    if (!value) RaiseArgumentExpected(30503, "ROUND");
    node->AddOperand(std::move(value));
    if (IsType(tktComma)) {
      GetNextToken();
      NodePtr digits = ParseNumericValueExpression();
      if (!digits) RaiseArgumentExpected(30504, "ROUND");
      node->AddOperand(std::move(digits));
      if (IsType(tktComma)) {
        GetNextToken();
        // Only the nine rounding modes; any other word would leave the
        // mode undefined.
        const TReservedWord modes[] = {rwHALFEVEN, rwHALFPOS, rwHALFNEG, rwHALFDOWN, rwHALFUP,
                                       rwRNDNEG,   rwRNDPOS,  rwRNDDOWN, rwRNDUP};
        bool known = false;
        for (TReservedWord mode : modes) known = known || IsWord(mode);
        if (!known)
          RaiseExpected(err::RoundingModeExpected,
                        "HALFEVEN, HALFPOS, HALFNEG, HALFDOWN, HALFUP, RNDNEG, RNDPOS, RNDDOWN or RNDUP");
        auto mode = MakeConst();
        // The mode is stored as the number of its reserved word, so whatever evaluates operand 3
        // has to compare it with TReservedWord values.
        mode->Value.SetDataAsSignedInt32(Token.ReservedWord);
        node->AddOperand(std::move(mode));
        GetNextToken();
      }
    }
    Expect(tktRightParenthesis, err::RoundRightParenthesis, ")");
    return node;
  }
  Expect(tktLeftParenthesis, err::MathLeftParenthesis, "(");
  NodePtr argument = ParseNumericValueExpression();
  if (!argument) RaiseArgumentExpected(20262, name);
  Expect(tktRightParenthesis, err::MathRightParenthesis, ")");
  return Arithmetic(op, std::move(argument));
}

NodePtr TVldExpression::ParseStringValueExpression() {
  if (KnownToFail(mrString)) return nullptr;
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  // ParseConcatenation refuses a lone factor, so a text without an operator is read twice: once
  // there and once more by ParseCharacterFactor below.
  if (NodePtr concatenation = ParseConcatenation()) return concatenation;
  RestoreState(state);
  if (NodePtr factor = ParseCharacterFactor()) return factor;
  RestoreState(state);
  RememberFailure(mrString, state);
  return nullptr;
}

NodePtr TVldExpression::ParseConcatenation() {
  const int32_t state = SaveState();
  NodePtr first = ParseCharacterFactor();
  if (!first) return nullptr;
  if (!IsSymbol("||") && !IsSymbol("+")) {
    RestoreState(state);
    return nullptr;
  }
  auto node = std::make_unique<TVldExprNodeStringFunction>(doCONCAT, true, false, std::move(first));
  // "||" and "+" have equal rank here, and the operands go into one flat doCONCAT. 'a' || 1 + 2
  // therefore joins the three operands 'a', 1 and 2; no addition takes place.
  while (IsSymbol("||") || IsSymbol("+")) {
    GetNextToken();
    // A concatenation that dropped an operand would answer a text the
    // statement never asked for; "+" may still be an addition that another
    // rule reads.
    NodePtr factor = ParseCharacterFactor();
    if (!factor) {
      RestoreState(state);
      return nullptr;
    }
    node->AddOperand(std::move(factor));
  }
  return node;
}

// Numbers and columns are accepted through the primary rule as well, so 'No ' || 5 is a valid
// concatenation. Dates come last, which lets SYSDATE be joined to a text.
NodePtr TVldExpression::ParseCharacterFactor() {
  const int32_t state = SaveState();
  if (NodePtr primary = ParseValueExpressionPrimary()) return primary;
  RestoreState(state);
  if (NodePtr function = ParseStringValueFunction()) return function;
  RestoreState(state);
  return ParseDatetimeValueExpression();
}

NodePtr TVldExpression::ParseStringValueFunction() {
  TVldDataOperator op = doUNDEFINED;
  if (IsWord(rwUPPER)) op = doUPPER;
  else if (IsWord(rwLOWER)) op = doLOWER;
  else if (IsWord(rwTRIM)) op = doTRIM;
  else if (IsWord(rwLTRIM)) op = doLTRIM;
  else if (IsWord(rwRTRIM)) op = doRTRIM;
  // The five functions share one form with a single text argument, so op alone tells them apart in
  // the node. After the word is consumed no other reading is tried.
  if (op != doUNDEFINED) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30090, "(");
    NodePtr text = ParseStringValueExpression();
    if (!text) {
      throw EVldException(err::TrimArgumentExpected,
                          "String argument expected for function '%s', but '%s' found at line %d, column %d",
                          {GetOperatorName(op), Token.Text, ErrorLine(), ErrorColumn()});
    }
    Expect(tktRightParenthesis, 30091, ")");
    return std::make_unique<TVldExprNodeStringFunction>(op, true, false, std::move(text));
  }
  if (IsWord(rwSUBSTRING)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30098, "(");
    NodePtr text = ParseStringValueExpression();
    if (!text) RaiseArgumentExpected(30099, "SUBSTRING");
    if (!IsType(tktComma) && !IsWord(rwFROM)) RaiseExpected(err::SubstringFromExpected, ",' or 'from");
    GetNextToken();
    NodePtr start = ParseNumericValueExpression();
    if (!start) RaiseArgumentExpected(err::SubstringArgumentExpected, "SUBSTRING");
    auto node = std::make_unique<TVldExprNodeStringFunction>(doSUBSTRING, true, false, std::move(text),
                                                             std::move(start));
    // Comma and FOR both introduce the optional length. SUBSTRING(x FROM 2 FOR 3) holds x, 2, 3;
    // without a length the node keeps two operands. The else branch exists to name the possible
    // continuations, where Expect would mention only ")".
    if (IsType(tktComma) || IsWord(rwFOR)) {
      GetNextToken();
      NodePtr length = ParseNumericValueExpression();
      if (!length) RaiseArgumentExpected(err::SubstringArgumentExpected, "SUBSTRING");
      node->AddOperand(std::move(length));
    } else if (!IsType(tktRightParenthesis)) {
      RaiseExpected(err::SubstringForExpected, ")' or ',' or 'FOR");
    }
    Expect(tktRightParenthesis, 30104, ")");
    return node;
  }
  if (IsWord(rwTOSTRING)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30093, "(");
    NodePtr date = ParseValueExpression();
    if (!date) RaiseArgumentExpected(30094, "TOSTRING");
    if (!IsType(tktComma) && !IsWord(rwFROM)) RaiseExpected(30095, ",");
    GetNextToken();
    // The format has to be a quoted constant, because it is stored in the node as a string when
    // the statement is parsed and not as an operand.
    if (!IsType(tktQuotedString))
      RaiseFound(30096, "Const DateFormat string expected, but '%s' found at line %d, column %d");
    const std::string format = Token.Text;
    GetNextToken();
    Expect(tktRightParenthesis, 30097, ")");
    return std::make_unique<TVldExprNodeDateFunction>(doTOSTRING, std::move(date), format);
  }
  return nullptr;
}

NodePtr TVldExpression::ParseDatetimeValueExpression() {
  if (KnownToFail(mrDatetime)) return nullptr;
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  // For the words that stand alone, without parentheses. The caller has already recognized the
  // word, so it is consumed unconditionally.
  auto clock = [&](TVldDataOperator Op) {
    GetNextToken();
    return std::make_unique<TVldExprNodeDateFunction>(Op);
  };
  if (IsWord(rwSYSDATE) || IsWord(rwNOW) || IsWord(rwCURRENT_TIMESTAMP)) return clock(doSYSDATE);
  if (IsWord(rwCURRENT_TIME)) return clock(doCURRENT_TIME);
  if (IsWord(rwCURRENT_DATE)) return clock(doCURRENT_DATE);
  if (IsWord(rwTODATE)) {
    GetNextToken();
    Expect(tktLeftParenthesis, 30105, "(");
    NodePtr text = ParseStringValueExpression();
    if (!text) RaiseArgumentExpected(30107, "ToDate");
    Expect(tktComma, 30108, ",");
    if (!IsType(tktQuotedString))
      RaiseFound(err::DateFormatExpected, "Const DateFormat string expected, but '%s' found at line %d, column %d");
    const std::string format = Token.Text;
    GetNextToken();
    Expect(tktRightParenthesis, 30106, ")");
    return std::make_unique<TVldExprNodeDateFunction>(doTODATE, std::move(text), format);
  }
  // A date written as a literal takes part in date arithmetic like any
  // other date: DATE '2008-06-12' + 1 is the next day.
  if (NodePtr literal = ParseDateTimeLiteral()) return literal;
  // Date parameters are refused by ParseUnsignedLiteral and are picked up here. They become an
  // ordinary constant and not a TVldExprNodeParam.
  if (IsType(tktParameter) && Token.ParamValue && Token.ParamValue->IsDateTimeDataType()) {
    auto constant = MakeConst();
    constant->Value.Assign(*Token.ParamValue, true);
    GetNextToken();
    return constant;
  }
  RestoreState(state);
  RememberFailure(mrDatetime, state);
  return nullptr;
}

NodePtr TVldExpression::ParseIntervalValueExpression() {
  if (KnownToFail(mrInterval)) return nullptr;
  TDepthGuard guard(*this);
  const int32_t state = SaveState();
  if (NodePtr date = ParseDatetimeValueExpression()) {
    if (IsSymbol("-") || IsSymbol("+")) {
      // Each "+" or "-" takes the term after it, so that SYSDATE - 1 - 2
      // is three days back, as arithmetic reads it.
      NodePtr sum = Arithmetic(doADD, std::move(date));
      bool complete = true;
      while (complete && (IsSymbol("-") || IsSymbol("+"))) {
        const bool minus = IsSymbol("-");
        GetNextToken();
        // ParseTerm stops before the next "+" or "-", so the loop itself sees each sign. It reads
        // numbers and columns but refuses a date literal or SYSDATE; the date rule is tried for
        // those, which allows SYSDATE - DATE '2008-06-12'.
        NodePtr operand = ParseTerm();
        if (!operand) operand = ParseDatetimeValueExpression();
        if (!operand) complete = false;
        else sum->AddOperand(minus ? Arithmetic(doSUB, std::move(operand)) : std::move(operand));
      }
      // An operand that could not be read drops the sum without an error, and the readings below
      // start again from the saved position.
      if (complete) return sum;
    }
  }
  RestoreState(state);
  if (NodePtr text = ParseStringValueExpression()) {
    // Covers a column or text minus a date. In Day - SYSDATE the numeric rule has failed on
    // SYSDATE and Day is no date expression by itself, so it is read as text here and gives
    // doADD(Day, doSUB(SYSDATE)).
    if (IsSymbol("-")) {
      GetNextToken();
      if (NodePtr date = ParseDatetimeValueExpression())
        return Arithmetic(doADD, std::move(text), Arithmetic(doSUB, std::move(date)));
    }
  }
  RestoreState(state);
  if (IsType(tktLeftParenthesis)) {
    GetNextToken();
    if (NodePtr inner = ParseIntervalValueExpression()) {
      if (!IsType(tktRightParenthesis)) RaiseExpected(30501, ")");
      GetNextToken();
      return inner;
    }
  }
  RestoreState(state);
  RememberFailure(mrInterval, state);
  return nullptr;
}

NodePtr TVldExpression::ParseTrueFalseConstant() {
  if (IsWord(rwTRUE) || IsWord(rwFALSE)) {
    auto constant = MakeConst();
    // The word has to be tested before GetNextToken moves on; the same call afterwards would look
    // at the following token.
    constant->Value.SetDataAsBoolean(IsWord(rwTRUE));
    GetNextToken();
    return constant;
  }
  if (IsType(tktParameter) && Token.ParamValue && Token.ParamValue->GetDataType() == bftLogical) {
    auto constant = MakeConst();
    constant->Value.Assign(*Token.ParamValue, true);
    GetNextToken();
    return constant;
  }
  return nullptr;
}

NodePtr TVldExpression::ParseNullConstant() {
  if (IsWord(rwNULL)) {
    auto constant = MakeConst();
    constant->Value.Clear(bftSignedInt32);
    GetNextToken();
    return constant;
  }
  if (IsType(tktParameter) && Token.ParamValue && Token.ParamValue->GetIsNull()) {
    auto constant = MakeConst();
    const TVldBaseFieldType type = Token.ParamValue->GetDataType();
    // A null parameter keeps its declared type, because MakeComparison treats nulls of text and
    // date types in a way of its own. One without a type counts as an integer, like the word NULL.
    constant->Value.Clear(type == bftUnknown ? bftSignedInt32 : type);
    GetNextToken();
    return constant;
  }
  return nullptr;
}

NodePtr TVldExpression::ParseBlobExpression() {
  if (!IsWord(rwMIMETOBIN)) return nullptr;
  GetNextToken();
  Expect(tktLeftParenthesis, 30479, "(");
  // Only a quoted constant is accepted, neither a column nor a parameter. The check follows the
  // consumed function word, so a mismatch is an error and not a failed alternative.
  if (!IsType(tktQuotedString))
    throw EVldException(err::MimeToBinArgumentExpected,
                        "String argument expected for function '%s', but '%s' found at line %d, column %d",
                        {std::string("MimeToBin()"), Token.Text, ErrorLine(), ErrorColumn()});
  auto text = MakeConst();
  text->Value.SetDataAsString(Token.Text);
  GetNextToken();
  Expect(tktRightParenthesis, 30481, ")");
  return std::make_unique<TVldExprNodeBlob>(doMIMETOBIN, true, false, std::move(text));
}

}  // namespace valdrin::vldexpressions
