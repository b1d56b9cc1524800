#pragma once
// The engine's one expression facility: a holder of a parsed condition or
// value expression, built by a recursive-descent parser over the tokens of
// a lexer, bound to a cursor (filters, searches) or to the operators of an
// SQL statement, and evaluated any number of times.
//
// Entry points: filters (ParseForFilter), record searches (ParseForLocate),
// single-field tests (ParseForIsAnyRecordMatchCondition), default values
// (TryParseForDefaultValueExpression, IsNonConstantExpression) and the
// clauses of SQL statements (ParseForBooleanExpression,
// ParseForValueExpression, ParseForRowSubqueryExpression). Parse errors
// are EVldException naming the offending token with its line and column;
// after an error the holder is empty.
//
// Conditions are three-valued: GetValue keeps a null answer or reads it as
// false, GetResult reads it as false.
//
// The optimiser rearranges a condition, seen as the AND of its parts,
// before it is evaluated: it flattens and merges AND trees, hands parts to
// the relational operators that can evaluate them, turns equalities
// between two inputs into join fields, and proposes index scan conditions
// to a table's search from comparisons and IS NULL tests. It moves nodes
// and never copies them.
//
// The statement layer adds what it alone can build through
// TVldExpressionServices: aggregate nodes, subqueries and the names of a
// query's data set. A holder is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/variant.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/sql/expression/vldexprcommon.h"
#include "valdrin/sql/expression/vldexprfunction.h"
#include "valdrin/sql/expression/vldexprnode.h"
#include "valdrin/sql/expression/vldexprpredicate.h"
#include "valdrin/sql/expression/vldlexer.h"

namespace valdrin {

// The query data set of the component layer, passed through to subqueries.
class TVldDataSet;
class TVldFields;

struct TVldExpressionServices {
  // An aggregate over Argument (nil for COUNT(*)).
  std::function<std::unique_ptr<TVldExprNode>(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Argument,
                                              bool Distinct)>
      CreateAggregate;
  // A nested query whose text begins at the lexer's current token; it
  // parses the query and leaves the lexer on the first token after it.
  std::function<std::unique_ptr<TVldExprNodeSubqueryBase>(bool CheckOneField, bool CheckOneRow, TVldDataSet* DataSet,
                                                          TVldLexer& Lexer)>
      CreateSubquery;
  std::function<void(TVldDataSet* DataSet, std::string& DatabaseName, std::string& SessionName)> GetDataSetNames;
};
// Installed once at start-up by the statement layer; without it aggregates
// and subqueries raise 30035 where they are parsed.
void SetVldExpressionServices(TVldExpressionServices Services);
const TVldExpressionServices& VldExpressionServices();

// Gives the foundation its expressions (new expressions, the test for
// default values that are expressions); the storage engine then evaluates
// filters, searches and default values through them. Call once at start-up.
void RegisterVldSQLExpressions();

namespace vldexpressions {

class TVldExpression : public valdrin::TVldExpression {
public:
  TVldExpression();
  // Wraps a node (a filter part, a scan condition's node) as the root.
  explicit TVldExpression(std::unique_ptr<TVldExprNode> Node);
  ~TVldExpression() override;
  void Clear();

  // --- Entry points ---
  // A condition on the cursor's fields; 30119 for a text without tokens,
  // 30064 for tokens after the condition.
  void ParseForFilter(TVldCursor* Cursor, const std::string& FilterText, bool CaseInsensitive, bool PartialCompare);
  // Field i (of the ";"-separated names) equal to value i; 30112 when the
  // counts differ. Nulls compare equal to nulls.
  void ParseForLocate(TVldCursor* Cursor, const std::string& FieldNames,
                      const std::vector<platform::Variant>& KeyValues, bool CaseInsensitive, bool PartialKey);
  void ParseForIsAnyRecordMatchCondition(TVldCursor* Cursor, const std::string& FieldName, TVldDataOperator Operator,
                                         const TVldVariant& Value);
  // From the lexer's current token; leaves the lexer on the first token
  // not consumed, which the statement checks.
  void ParseForBooleanExpression(TVldDataSet* DataSet, TVldLexer* Lexer);
  // Leaves the holder empty when the tokens start no value expression.
  void ParseForValueExpression(TVldDataSet* DataSet, TVldLexer* Lexer);
  void ParseForRowSubqueryExpression(TVldDataSet* DataSet, TVldLexer* Lexer);
  // True when the text is exactly one value expression; never raises.
  bool TryParseForDefaultValueExpression(const std::string& Text);
  void ParseForDefaultValueExpression(const std::string& Text) override { TryParseForDefaultValueExpression(Text); }

  // --- Evaluation ---
  TVldVariant* GetValue(bool KeepNull) override;
  // 30110 when there is no root.
  bool GetResult() override;
  TVldAdvancedFieldType GetDataType();
  int32_t GetDataSize();
  int32_t GetPrecision();
  bool IsAggregated();
  bool IsAggregatedCountAll();
  void Init();
  void Accumulate();
  void SetCountAll(int64_t Count);
  void ResetSubqueryFieldValues();
  TVldVariant* GetSubqueryFieldValue(int32_t Index);

  // --- Binding (each then narrows wide constants met by narrow fields) ---
  void AssignAO(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, TVldCursor* Cursor);
  void AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* Operator, TVldCursor* OuterCursor) override;
  void AssignCursorBuffer(void* RecordBuffer, bool Outer) override;

  // --- The tree ---
  bool CanBeUsedInGroupBy(const std::string& FieldList);
  bool IsEmpty() override;
  bool IsField() const;
  bool IsFieldsExpression() const;
  // 30198 when the root is no field.
  void GetFieldInfo(std::string& TableName, std::string& FieldName) const;
  // Dissolves AND operands of an AND root into the root.
  void MoveAndNodesToRoot();
  void AddNode(TVldExpressionNode* Node) override;
  // ANDs the other expression's tree into this one; Other is left empty.
  void AddAndMoveNodesFromExpression(TVldExpression& Other);
  // Hands each part that an operator of the tree under Operator can
  // evaluate to the lowest such operator (SetFilter); nothing passes
  // through an outer join unless PushDown is off there anyway. What no
  // operator takes stays here. Having is passed to the parts' test.
  void ApplyFilterParts(TVldRelationalOperator* Operator, TVldRelationalOperator* ParentOperator,
                        TVldCursor* ParentCursor, bool PushDown, bool Having);
  // Moves every equality between a column of Left and one of Right into
  // the two lists (not oriented: either side may come first) and answers
  // how many.
  int32_t ExtractJoinConditions(TVldRelationalOperator* Left, TVldRelationalOperator* Right, TVldFields& LeftFields,
                                TVldFields& RightFields);
  // One condition for every pair of an indexable part and an index that
  // serves it.
  void CreateIndexScanConditions(TVldIndexDefs& IndexDefs, TVldScanSearchConditionArray& ScanConditions,
                                 int32_t SessionID) override;
  void TryCreateIndexScanConditionsFromNode(TVldExprNode* Node, TVldIndexDefs& IndexDefs, int32_t SessionID,
                                            TVldScanSearchConditionArray& ScanConditions);
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition& Condition, TVldIndexDef& IndexDef) override;
  bool ExtendMultiFieldIndexConditionFromNode(TVldExprNode* Node, TVldScanSearchCondition& Condition,
                                              TVldIndexDef& IndexDef);
  void RemoveExtractedNodes(TVldScanSearchConditionArray& ScanConditions, int32_t First, int32_t Second) override;
  bool RefillIndexScanConditions(TVldScanSearchConditionArray& Conditions) override;
  // Keys of a part "field IN (a nested query)" of the top-level AND, for a
  // search that looks them up in an index on the field.
  bool CreateIndexKeySet(TVldIndexDefs& IndexDefs, int32_t SessionID, TVldIndexKeySet& KeySet) override;

  TVldLexer* Lexer = nullptr;  // not owned
  // The lexer of a text the holder parsed itself (filters, defaults),
  // which its nested queries read again.
  std::unique_ptr<TVldLexer> OwnLexer;
  TToken Token;                // the current token
  TVldCursor* Cursor = nullptr;
  TVldDataSet* DataSet = nullptr;
  std::unique_ptr<TVldExprNode> RootNode;
  bool CaseInsensitive = false;
  bool PartialCompare = false;
  bool NullsUnknown = true;
  bool InMemory = false;
  std::string DatabaseName;
  std::string SessionName;

  // --- Token steps of the parser ---
  bool GetCurrentToken();
  bool GetNextToken();
  // Advances and checks: 30063 at the end of the command, 30064 for a type
  // outside a non-empty set, when MustExist; else false.
  bool GetNextToken(TTokenTypes Types, bool MustExist);
  int32_t SaveState() const;
  void RestoreState(int32_t State);

private:
  void StartParse(TVldLexer* NewLexer);

  // Condition grammar.
  std::unique_ptr<TVldExprNode> ParseSearchCondition();
  std::unique_ptr<TVldExprNode> ParseBooleanTerm();
  std::unique_ptr<TVldExprNode> ParseBooleanFactor();
  std::unique_ptr<TVldExprNode> ParseBooleanTest();
  std::unique_ptr<TVldExprNode> ParseBooleanPrimary();
  std::unique_ptr<TVldExprNode> ParsePredicate();
  std::unique_ptr<TVldExprNode> MakeComparison(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Left,
                                               std::unique_ptr<TVldExprNode> Right);
  std::unique_ptr<TVldExprNode> ParseLike(std::unique_ptr<TVldExprNode> Left, bool Negated);
  std::unique_ptr<TVldExprNode> ParseBetween(std::unique_ptr<TVldExprNode> Left, bool Negated);
  std::unique_ptr<TVldExprNode> ParseIn(std::unique_ptr<TVldExprNode> Left, bool Negated);
  std::unique_ptr<TVldExprNode> ParseExists();
  std::unique_ptr<TVldExprNode> ParseRowValueConstructor();
  TVldDataOperator ParseComparisonOperator();
  TVldQuantifier ParseQuantifier();

  // Value grammar.
  std::unique_ptr<TVldExprNode> ParseValueExpression();
  std::unique_ptr<TVldExprNode> ParseNumericValueExpression();
  // `afterOperator`: the operand right of an arithmetic operator, where a
  // NULL is an operand as it is left of one.
  std::unique_ptr<TVldExprNode> ParseTerm(bool afterOperator = false);
  std::unique_ptr<TVldExprNode> ParseFactor(bool afterOperator = false);
  std::unique_ptr<TVldExprNode> ParseNumericPrimary(bool afterOperator = false);
  std::unique_ptr<TVldExprNode> ParseValueExpressionPrimary();
  std::unique_ptr<TVldExprNode> ParseUnsignedLiteral();
  std::unique_ptr<TVldExprNode> ParseDateTimeLiteral();
  std::unique_ptr<TVldExprNode> ParseColumnReference();
  std::unique_ptr<TVldExprNode> ParseSetFunction();
  std::unique_ptr<TVldExprNode> ParseRowSubquery(bool CheckOneField, bool CheckOneRow);
  std::unique_ptr<TVldExprNode> ParseRowSubqueryWithBothChecks();
  std::unique_ptr<TVldExprNode> ParseCaseExpression();
  std::unique_ptr<TVldExprNode> ParseCast();
  std::unique_ptr<TVldExprNode> ParseNumericValueFunction();
  std::unique_ptr<TVldExprNode> ParseMathFunction();
  std::unique_ptr<TVldExprNode> ParseStringValueExpression();
  std::unique_ptr<TVldExprNode> ParseConcatenation();
  std::unique_ptr<TVldExprNode> ParseCharacterFactor();
  std::unique_ptr<TVldExprNode> ParseStringValueFunction();
  std::unique_ptr<TVldExprNode> ParseDatetimeValueExpression();
  std::unique_ptr<TVldExprNode> ParseIntervalValueExpression();
  std::unique_ptr<TVldExprNode> ParseTrueFalseConstant();
  std::unique_ptr<TVldExprNode> ParseNullConstant();
  std::unique_ptr<TVldExprNode> ParseBlobExpression();

  // Token tests and errors.
  bool IsWord(TReservedWord Word) const { return IsReservedWord(Token, Word); }
  bool IsType(TTokenType Type) const { return Token.TokenType == Type; }
  bool IsSymbol(const char* Text) const { return Token.TokenType == tktString && Token.Text == Text; }
  int64_t ErrorLine() const;
  int64_t ErrorColumn() const;
  [[noreturn]] void RaiseExpected(int32_t Code, const std::string& Expected) const;
  [[noreturn]] void RaiseArgumentExpected(int32_t Code, const std::string& Function) const;
  [[noreturn]] void RaiseFound(int32_t Code, const char* Format) const;
  [[noreturn]] void RaisePosition(int32_t Code, const char* Format) const;
  [[noreturn]] void RaiseUnexpected() const;
  void Expect(TTokenType Type, int32_t Code, const char* Text);

  // Parsing is deterministic, so a rule that found nothing at a token finds
  // nothing there again: remembering that keeps alternatives that re-read
  // parenthesized text from growing exponentially with its depth. The
  // depth and a budget of rule calls bound whatever remains (30508).
  enum TMemoRule : uint8_t {
    mrValue = 1,
    mrNumeric = 2,
    mrString = 4,
    mrInterval = 8,
    mrDatetime = 16,
    mrRowValue = 32,
  };
  bool KnownToFail(TMemoRule Rule) const;
  void RememberFailure(TMemoRule Rule, int32_t State);
  class TDepthGuard;
  std::unordered_map<int64_t, uint8_t> Failures;
  int32_t Depth = 0;
  int64_t Steps = 0;
  int64_t StepBudget = 0;

  // The answer of GetValue for a null without KeepNull.
  TVldVariant FalseValue;
};

// True only for a non-empty text that reads as one value expression, not a
// field, whose value differs from the text itself (CURRENT_DATE, not 'abc'
// or 42). Never raises.
bool IsNonConstantExpression(const TVldVariant& Value);

}  // namespace vldexpressions
}  // namespace valdrin
