/*
 * Drives an expression tree from text or key values to an answer. An entry point either reads
 * tokens through Lexer and Token with the parser's rules, or builds comparison nodes directly, and
 * leaves the result in RootNode. A binding call then ties the tree's fields to a cursor, a record
 * buffer or relational operators, after which evaluation forwards to the root node. Cursor, the
 * case and null flags and OwnLexer are set around parsing and outlive it. The process-wide
 * services at the top must be installed before text that needs them is parsed.
 */
#include "valdrin/sql/expression/vldexpressions.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

namespace {

// A function-local static is built on first use, so start-up code in another unit can install
// services without depending on the order in which globals are constructed.
std::mutex& ServicesMutex() {
  static std::mutex mutex;
  return mutex;
}

TVldExpressionServices& Services() {
  static TVldExpressionServices services;
  return services;
}

}  // namespace

// Replaces the whole set at once: a function left unset in NewServices is empty afterwards, which
// is why the parse entry points test GetDataSetNames before calling it.
void SetVldExpressionServices(TVldExpressionServices NewServices) {
  std::lock_guard<std::mutex> guard(ServicesMutex());
  Services() = std::move(NewServices);
}

const TVldExpressionServices& VldExpressionServices() { return Services(); }

void RegisterVldSQLExpressions() {
  TVldSQLServices services;
  services.CreateExpression = [] { return std::make_unique<vldexpressions::TVldExpression>(); };
  services.IsNonConstantExpression = vldexpressions::IsNonConstantExpression;
  SetVldSQLServices(std::move(services));
}

namespace vldexpressions {

TVldExpression::TVldExpression() { FalseValue.SetDataAsBoolean(false); }

// Delegates to the default constructor first, so that a wrapped node also gets a FalseValue
// holding false for GetValue to hand out.
TVldExpression::TVldExpression(std::unique_ptr<TVldExprNode> Node) : TVldExpression() { RootNode = std::move(Node); }

TVldExpression::~TVldExpression() = default;

// Drops only the tree and the remembered parse failures. Cursor, the flags and OwnLexer must
// survive, because ParseForFilter sets them and then calls ParseForBooleanExpression, which clears
// again.
void TVldExpression::Clear() {
  RootNode.reset();
  Failures.clear();
}

// --- Entry points ----------------------------------------------------------------------

void TVldExpression::StartParse(TVldLexer* NewLexer) {
  // Remembered failures are recorded by token position, so those of an earlier text would make
  // rules fail wrongly on the new one. Depth and Steps restart as well, giving each parse its full
  // budget.
  Lexer = NewLexer;
  Failures.clear();
  Depth = 0;
  Steps = 0;
  // Generous for any text a person writes, yet a bound on adversarial
  // nesting.
  StepBudget = 2000000;
}

// Clears first, so the old tree is gone before the lexer that its nested queries may read is
// replaced.
void TVldExpression::ParseForFilter(TVldCursor* FilterCursor, const std::string& FilterText, bool Ci, bool Partial) {
  Clear();
  Cursor = FilterCursor;
  CaseInsensitive = Ci;
  PartialCompare = Partial;
  // Nested queries parse their text again from the lexer whenever they
  // run, so it lives as long as the expression.
  OwnLexer = std::make_unique<TVldLexer>(FilterText, nullptr);
  TVldLexer& lexer = *OwnLexer;
  // Resets Lexer on return and on a throw alike, so no later token step moves the lexer kept in
  // OwnLexer for the nested queries.
  struct Detach {
    TVldExpression& Holder;
    ~Detach() { Holder.Lexer = nullptr; }
  } detach{*this};
  if (lexer.GetCommandCount() == 0) throw EVldException(err::FilterBlank, "Blank SQL command");
  lexer.GetNextCommand();
  ParseForBooleanExpression(nullptr, &lexer);
  // A filter is one condition: text after it would otherwise be dropped
  // without a word.
  if (GetCurrentToken() || lexer.GetNextCommand()) {
    // If the condition used up its own command and the surplus is a second command, Token is still
    // empty here. It is loaded from that command so that the message can name the offending token.
    if (Token.TokenType == tktNone) lexer.GetCurrentToken(Token);
    RootNode.reset();
    RaiseFound(err::UnexpectedToken, "Unexpected token '%s' found at line %d, column %d");
  }
}

// Builds the tree from nodes without a lexer. Names come back from FillFieldNames trimmed and
// upper-cased, so "Name; City" gives NAME and CITY, to be paired with values 0 and 1.
void TVldExpression::ParseForLocate(TVldCursor* LocateCursor, const std::string& FieldNames,
                                    const std::vector<platform::Variant>& KeyValues, bool Ci, bool PartialKey) {
  Clear();
  Cursor = LocateCursor;
  NullsUnknown = false;
  CaseInsensitive = Ci;
  PartialCompare = PartialKey;
  const std::vector<std::string> names = FillFieldNames(FieldNames);
  if (names.size() != KeyValues.size())
    throw EVldException(err::LocateCountMismatch, "Count of FieldNames (%d) not equal counts of KeyValues (%d)",
                        {static_cast<int64_t>(names.size()), static_cast<int64_t>(KeyValues.size())});
  std::vector<std::unique_ptr<TVldExprNode>> comparisons;
  for (size_t i = 0; i < names.size(); ++i) {
    auto field = std::make_unique<TVldExprNodeField>(Cursor, "", names[i]);
    auto constant = std::make_unique<TVldExprNodeConst>();
    const platform::Variant& key = KeyValues[i];
    constant->Value.SetDataAsVariant(key);
    const platform::TVarType kind = key.VarType();
    // Only these numeric kinds are candidates for the date conversion below; a key of another
    // kind, such as a string, stays in the constant as it was given.
    const bool number = kind == platform::varSmallint || kind == platform::varInteger || kind == platform::varSingle ||
                        kind == platform::varDouble || kind == platform::varShortInt || kind == platform::varByte ||
                        kind == platform::varWord || kind == platform::varLongWord || kind == platform::varInt64;
    if (number && IsDateTimeFieldType(field->BaseType)) {
      // A number given for a date is the platform's date-time number.
      const double date = constant->Value.GetDataAsDouble();
      // The number has been read out before Clear discards it, and the constant then holds a
      // date-time to compare with the date field.
      constant->Value.Clear();
      constant->Value.SetDataAsTDateTime(date);
    }
    comparisons.push_back(std::make_unique<TVldExprNodeComparison>(doEQ, std::move(field), std::move(constant), false,
                                                                   Ci, PartialKey));
  }
  // One comparison becomes the root itself, and two or more go under a single AND node. With no
  // names and no values the holder stays empty, and GetResult would raise.
  if (comparisons.size() == 1) {
    RootNode = std::move(comparisons[0]);
  } else if (!comparisons.empty()) {
    auto root = std::make_unique<TVldExprNodeBoolean>(doAND, true, false);
    for (auto& comparison : comparisons) root->AddOperand(std::move(comparison));
    RootNode = std::move(root);
  }
  if (Cursor && RootNode) RootNode->PatchWideStrings();
}

// Builds the one comparison "field Op Value" directly, with the field on the left, so an ordering
// operator reads from the field's side.
void TVldExpression::ParseForIsAnyRecordMatchCondition(TVldCursor* MatchCursor, const std::string& FieldName,
                                                       TVldDataOperator Op, const TVldVariant& Value) {
  Clear();
  Cursor = MatchCursor;
  NullsUnknown = false;
  auto field = std::make_unique<TVldExprNodeField>(Cursor, "", FieldName);
  auto constant = std::make_unique<TVldExprNodeConst>();
  constant->Value.Assign(Value, true);
  RootNode = std::make_unique<TVldExprNodeComparison>(Op, std::move(field), std::move(constant), false, false, false);
  RootNode->PatchWideStrings();
}

// The rules return null when they recognise nothing, which is turned into an error here. The AND
// tree is flattened before use. Wide constants are narrowed now only if a cursor is set; otherwise
// the binding calls do it later.
void TVldExpression::ParseForBooleanExpression(TVldDataSet* QueryDataSet, TVldLexer* NewLexer) {
  Clear();
  DataSet = QueryDataSet;
  StartParse(NewLexer);
  if (!GetCurrentToken())
    RaisePosition(err::BooleanUnexpectedEnd, "Unexpected end of SQL command found at line %d, column %d");
  std::unique_ptr<TVldExprNode> condition = ParseSearchCondition();
  if (!condition) RaiseFound(err::BooleanExpected, "Boolean expression expected, but '%s' found at line %d, column %d");
  RootNode = std::move(condition);
  MoveAndNodesToRoot();
  if (Cursor) RootNode->PatchWideStrings();
}

// The data set's names are fetched before parsing so that they are in place while the rules run. A
// null from ParseValueExpression is no error: it leaves RootNode empty, and the caller has to
// check for that, as TryParseForDefaultValueExpression does.
void TVldExpression::ParseForValueExpression(TVldDataSet* QueryDataSet, TVldLexer* NewLexer) {
  DataSet = QueryDataSet;
  StartParse(NewLexer);
  if (QueryDataSet) {
    const TVldExpressionServices& services = VldExpressionServices();
    if (services.GetDataSetNames) services.GetDataSetNames(QueryDataSet, DatabaseName, SessionName);
  }
  if (!GetCurrentToken())
    RaisePosition(err::ValueUnexpectedEnd, "Unexpected end of SQL command found at line %d, column %d");
  RootNode = ParseValueExpression();
}

// Passes false for both checks, so the nested query is not asked to prove that it has one field or
// one row.
void TVldExpression::ParseForRowSubqueryExpression(TVldDataSet* QueryDataSet, TVldLexer* NewLexer) {
  DataSet = QueryDataSet;
  StartParse(NewLexer);
  if (QueryDataSet) {
    const TVldExpressionServices& services = VldExpressionServices();
    if (services.GetDataSetNames) services.GetDataSetNames(QueryDataSet, DatabaseName, SessionName);
  }
  if (!GetCurrentToken()) RaisePosition(30497, "Unexpected end of SQL command found at line %d, column %d");
  RootNode = ParseRowSubquery(false, false);
}

bool TVldExpression::TryParseForDefaultValueExpression(const std::string& Text) {
  Clear();
  bool parsed = false;
  try {
    OwnLexer = std::make_unique<TVldLexer>(Text, nullptr);
    TVldLexer& lexer = *OwnLexer;
    // Text with no command, or with more than one, is refused before any parsing.
    if (lexer.GetCommandCount() == 1) {
      lexer.GetNextCommand();
      ParseForValueExpression(nullptr, &lexer);
      // The whole text must be the expression: "1 2" is no default.
      TToken rest;
      // Reads into a local token, leaving Token alone. For "1 2" the root is the constant 1 and
      // the lexer still stands on 2, so the answer is false.
      parsed = RootNode && !lexer.GetCurrentToken(rest);
    }
  } catch (const std::exception&) {
    parsed = false;
  }
  // OwnLexer is kept although Lexer is reset, because a nested query in the tree may read its text
  // again. On failure Clear also drops a tree built from just the first part of the text.
  Lexer = nullptr;
  if (!parsed) Clear();
  return parsed;
}

// Parses the text, evaluates it and compares the result with the text. "1+1" evaluates to 2, which
// differs, so it is an expression; "42" evaluates to 42 and is a plain value.
bool IsNonConstantExpression(const TVldVariant& Value) {
  try {
    if (Value.GetIsNull() || !Value.IsStringDataType()) return false;
    const std::string text = Value.GetDataAsString();
    if (text.empty()) return false;
    TVldExpression expression;
    if (!expression.TryParseForDefaultValueExpression(text) || expression.IsFieldsExpression()) return false;
    // Nulls are kept, as a null result would otherwise arrive as the value false and be compared
    // as such.
    const TVldVariant* value = expression.GetValue(true);
    return value && value->GetDataAsString() != text;
  } catch (const std::exception&) {
    // A default that cannot be evaluated without a record is no
    // expression of its own.
    return false;
  }
}

// --- Evaluation ------------------------------------------------------------------------------

TVldVariant* TVldExpression::GetValue(bool KeepNull) {
  if (!RootNode) return nullptr;
  TVldVariant* value = RootNode->GetDataValue();
  // This is the address of a member shared by later calls and set only in the constructor, so a
  // caller must not write through the returned pointer.
  if (!KeepNull && value->GetIsNull()) return &FalseValue;
  return value;
}

// An unknown result counts as not true. An empty holder raises here, whereas GetValue returns
// nullptr for it, so ask IsEmpty first when there may be no condition.
bool TVldExpression::GetResult() {
  if (!RootNode) throw EVldException(err::ResultIsNull, "Value is Null");
  return RootNode->GetTruth() == tvTrue;
}

TVldAdvancedFieldType TVldExpression::GetDataType() { return RootNode ? RootNode->GetDataType() : aftUnknown; }
int32_t TVldExpression::GetDataSize() { return RootNode ? RootNode->GetDataSize() : 0; }
int32_t TVldExpression::GetPrecision() { return RootNode ? RootNode->GetPrecision() : 0; }
bool TVldExpression::IsAggregated() { return RootNode && RootNode->IsAggregated(); }
bool TVldExpression::IsAggregatedCountAll() { return RootNode && RootNode->IsAggregatedCountAll(); }

void TVldExpression::Init() {
  if (RootNode) RootNode->Init();
}

void TVldExpression::Accumulate() {
  if (RootNode) RootNode->Accumulate();
}

void TVldExpression::SetCountAll(int64_t Count) {
  if (RootNode) RootNode->SetCountAll(Count);
}

void TVldExpression::ResetSubqueryFieldValues() {
  if (RootNode) RootNode->ResetSubqueryFieldValues();
}

TVldVariant* TVldExpression::GetSubqueryFieldValue(int32_t Index) {
  return RootNode ? RootNode->GetSubqueryFieldValue(Index) : nullptr;
}

// --- Binding ----------------------------------------------------------------------------------

void TVldExpression::AssignAO(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp, TVldCursor* BindCursor) {
  if (!RootNode) return;
  RootNode->AssignAO(Op, SecondOp, BindCursor);
  // Narrowing depends on the types of the fields, so it follows the binding that may change what
  // they refer to.
  RootNode->PatchWideStrings();
}

void TVldExpression::AssignCursor(TVldCursor* BindCursor, TVldRelationalOperator* Op, TVldCursor* OuterCursor) {
  // The cursor whose table the expression now tests: only its fields can
  // be served by that table's indexes.
  Cursor = BindCursor;
  if (!RootNode) return;
  RootNode->AssignCursor(BindCursor, Op, OuterCursor);
  RootNode->PatchWideStrings();
}

void TVldExpression::AssignCursorBuffer(void* RecordBuffer, bool Outer) {
  if (!RootNode) return;
  RootNode->AssignCursorBuffer(RecordBuffer, Outer);
  RootNode->PatchWideStrings();
}

// --- The tree -------------------------------------------------------------------------------------

bool TVldExpression::CanBeUsedInGroupBy(const std::string& FieldList) {
  // An empty holder refers to no field and therefore fits any field list.
  return !RootNode || RootNode->CanBeUsedInGroupBy(FieldList);
}

bool TVldExpression::IsEmpty() {
  // Asked for every row a filter tests: the operand count first, which
  // settles it for every node but an empty AND or OR without a type check.
  return !RootNode || (RootNode->Operands.empty() && dynamic_cast<TVldExprNodeBoolean*>(RootNode.get()));
}

bool TVldExpression::IsField() const { return dynamic_cast<TVldExprNodeField*>(RootNode.get()) != nullptr; }

// Looks at the root and its direct operands only: UPPER(Name) qualifies, while a field nested one
// level deeper does not.
bool TVldExpression::IsFieldsExpression() const {
  if (!RootNode) return false;
  if (IsField()) return true;
  for (auto& operand : RootNode->Operands)
    if (dynamic_cast<TVldExprNodeField*>(operand.get())) return true;
  return false;
}

// Raises before either output is written, so both strings keep their contents when the root is no
// field.
void TVldExpression::GetFieldInfo(std::string& TableName, std::string& FieldName) const {
  const auto* field = dynamic_cast<const TVldExprNodeField*>(RootNode.get());
  if (!field) throw EVldException(err::NodeIsNotField, "Node is not a field");
  TableName = field->TableName;
  FieldName = field->FieldName;
}

// Flattens nested ANDs in one pass. The nested node is removed and its operands are appended at
// the end, where the loop reaches them later, so deeper ANDs dissolve too. AND(AND(a, b), c)
// becomes AND(c, a, b): the order of the parts changes. The index stays put after a removal,
// because the next operand has moved into that place.
void TVldExpression::MoveAndNodesToRoot() {
  if (!RootNode || RootNode->Operator != doAND) return;
  auto& operands = RootNode->Operands;
  size_t i = 0;
  while (i < operands.size()) {
    if (operands[i]->Operator != doAND || !dynamic_cast<TVldExprNodeBoolean*>(operands[i].get())) {
      ++i;
      continue;
    }
    // The nested node is moved out before erase, which would otherwise destroy it together with
    // the operands still to be transferred.
    std::unique_ptr<TVldExprNode> nested = std::move(operands[i]);
    operands.erase(operands.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& inner : nested->Operands) operands.push_back(std::move(inner));
  }
}

namespace {

// Whether Node stands anywhere in the tree under Root.
bool InTree(const TVldExprNode* Root, const TVldExprNode* Node) {
  if (!Root) return false;
  if (Root == Node) return true;
  for (const auto& operand : Root->Operands)
    if (InTree(operand.get(), Node)) return true;
  return false;
}

}  // namespace

void TVldExpression::AddNode(TVldExpressionNode* Node) {
  // Both halves of a BETWEEN range give its node back, and a half chosen
  // alone gives back a node never taken: it comes back once.
  if (!Node || InTree(RootNode.get(), static_cast<TVldExprNode*>(Node))) return;
  // Ownership of the raw pointer passes to the holder here. A node already in the tree has an
  // owner, and wrapping it again would delete it twice, hence the search above.
  std::unique_ptr<TVldExprNode> node(static_cast<TVldExprNode*>(Node));
  if (RootNode) RootNode->AddOperand(std::move(node));
  else RootNode = std::move(node);
}

// --- Token steps -------------------------------------------------------------------------------------

bool TVldExpression::GetCurrentToken() { return Lexer && Lexer->GetCurrentToken(Token); }

bool TVldExpression::GetNextToken() {
  if (!Lexer) {
    // Without a lexer the token is blanked, so that a caller testing Token after the failure does
    // not see the previous one.
    Token = TToken();
    return false;
  }
  return Lexer->GetNextToken(Token);
}

// An empty set accepts any token type. When the type does not match and MustExist is off, the
// lexer has still advanced, so a rule that wants to try an alternative must take SaveState
// beforehand and call RestoreState.
bool TVldExpression::GetNextToken(TTokenTypes Types, bool MustExist) {
  if (!GetNextToken()) {
    if (MustExist) RaisePosition(err::UnexpectedEnd, "Unexpected end of SQL command found at line %d, column %d");
    return false;
  }
  if (!Types.IsEmpty() && !Types.Contains(Token.TokenType)) {
    if (MustExist) RaiseFound(err::UnexpectedToken, "Unexpected token '%s' found at line %d, column %d");
    return false;
  }
  return true;
}

int32_t TVldExpression::SaveState() const { return Lexer ? Lexer->GetCurrentTokenNo() : 0; }

void TVldExpression::RestoreState(int32_t State) {
  if (Lexer) Lexer->SetCurrentTokenNo(State, Token);
}

}  // namespace vldexpressions
}  // namespace valdrin
