#pragma once
// SQL value expressions and search conditions as trees.
//
// A value expression is a chain of terms joined by + and - (TBmxExpression),
// a term a chain of factors joined by *, /, DIV and MOD (TBmxTerm), and a
// factor a literal, a column, a parameter, an outer reference, a bracketed
// expression or a function call (TBmxSimpleFactor), or a CASE (elsewhere).
// A search condition is a chain of terms joined by OR (TBmxSearchCondition),
// a term a chain of predicates joined by AND (TBmxBooleanTerm), and a
// predicate one comparison, possibly negated, or a bracketed condition
// (TBmxBooleanFactor).
//
// The parser builds a tree; Prepare binds it to an evaluation context and
// derives every node's data type; DoCalculate and DoEvaluate compute it for
// the current records of the context; GetSqlExpression gives SQL text that
// parses back to the same tree, GetBmxExpression text of the engine's own
// expression language with the same meaning.
//
// Every node owns its children (std::unique_ptr); accessors, variables and
// the session are only used. A tree is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {
class TBmxColumnDef;
class TBmxRelation;
}

namespace brenmox::bmxsql {

// --- Data types -------------------------------------------------------------------
// Node data types are the engine's column types (0 to 21) and two markers.
inline constexpr uint8_t sdtUnknown = 157;  // not derived yet
inline constexpr uint8_t sdtNull = 255;     // the NULL literal

// The data type SQL gives a computed value of a value kind: Integer 20
// (HugeInt), Real 3 (Float), String 18 (WideString), Time 13, Date 6,
// DateTime 17; other kinds the marker 157.
uint8_t EasyTypeToDataType(int16_t kind);
// The name of a data type in messages ("WideString", "NULL" for 255).
std::string SqlDataTypeName(uint8_t dataType);

// --- Nodes -------------------------------------------------------------------------

class TBmxSqlVariable;
class TBmxSqlVariableList;
class TBmxFunction;
class TBmxExpression;
class TBmxSearchCondition;

// What a node of the tree is, handed to a visitor with the node: the
// visitors of preparation and execution look at a few kinds only, and
// asking every node for its type would cost them more than their work.
enum TBmxSyntaxNodeKind : uint8_t {
  snkOther,               // statements, table expressions and references
  snkSimpleFactor,        // TBmxSimpleFactor
  snkCaseOperation,       // TBmxSqlCaseOperation
  snkFunction,            // a TBmxFunction that is no TSqlStdFunction
  snkStdFunction,         // TSqlStdFunction and its subclasses
  snkTerm,                // TBmxTerm
  snkExpression,          // TBmxExpression
  snkValueSet,            // TBmxSqlValueSet
  snkBooleanFactor,       // a plain TBmxBooleanFactor
  snkSubQueryComparison,  // TBmxSqlSubQueryComparison
  snkFulltextPredicate,   // TBmxSqlFulltextPredicate
  snkBooleanTerm,         // TBmxBooleanTerm
  snkSearchCondition,     // TBmxSearchCondition (and subclasses)
  snkQuery                // TBmxSqlQuery
};

// A visitor of the tree: Visit is called for every node a traversal meets,
// with the node's kind; by default it hands the node to PerformOperation,
// where a visitor may tell nodes apart by dynamic_cast. The answer is not
// consulted.
class TBmxSyntaxNodeVisitor {
public:
  virtual ~TBmxSyntaxNodeVisitor() = default;
  virtual bool Visit(TObject* node, TBmxSyntaxNodeKind /*kind*/) { return PerformOperation(node); }
  virtual bool PerformOperation(TObject* /*node*/) { return true; }
};

// Asked by a node for a column name it cannot bind in its own context:
// true, with the variable that carries the value in, when an enclosing
// query made the name an outer reference. May be empty.
using TBmxOuterReferenceResolver =
    std::function<bool(TObject* node, const std::u16string& name, TBmxSqlVariable*& variable)>;

enum TSqlFactorSign : uint8_t { sfsNone, sfsMinus, sfsPlus };
enum TBmxTermOperator : uint8_t { ttoMultiply, ttoDivide, ttoDiv, ttoMod };
// The operator between two terms of an expression.
inline constexpr uint8_t seoPlus = 0, seoMinus = 1;

// A factor of a term.
class TBmxFactor : public TObject {
public:
  TBmxFactor() = default;
  TBmxFactor(const TBmxFactor& source);
  TBmxFactor& operator=(const TBmxFactor&) = delete;
  ~TBmxFactor() override = default;

  virtual bool GetIsAggregation() const = 0;
  virtual bool GetIsColumnName() const = 0;
  virtual bool GetIsConstant() const = 0;
  virtual bool GetIsFunction() const = 0;
  virtual bool GetIsParam() const = 0;
  virtual bool GetIsCaseOperation() const = 0;
  virtual bool GetIsLiteral() const = 0;
  virtual bool GetIsOuterReference() const { return false; }
  virtual std::u16string GetLiteralValue() const = 0;
  virtual std::string GetLiteralValueAnsi() const = 0;
  // The table qualifiers the factor's columns use.
  virtual void GetInvolvedTables(std::vector<std::u16string>& tables) const = 0;
  virtual void DoCalculate(TBmxVariant& value, int16_t& level) = 0;
  virtual std::u16string GetBmxExpression() = 0;
  virtual std::u16string GetSqlExpression() const = 0;
  virtual std::unique_ptr<TBmxFactor> Clone() const = 0;
  virtual void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) = 0;
  virtual bool IsSyntacticallyEqual(const TBmxFactor& other) const = 0;
  // Equal down to the letter case of every text, parameter names included:
  // the two factors print the same SQL text and mean the same.
  virtual bool IsIdentical(const TBmxFactor& other) const = 0;
  virtual void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) = 0;
  virtual void SetReferenceExpression(TBmxExpression* /*expression*/) {}
  virtual void ConvertColumnsToOuterRefs() {}
  virtual void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                       const TBmxOuterReferenceResolver& resolver) = 0;
  virtual void ResetAggregations() {}
  virtual void CalcAggregations() {}

  TSqlFactorSign GetSign() const { return Sign; }
  void SetSign(TSqlFactorSign sign) { Sign = sign; }
  uint8_t GetDataType() const { return DataType; }
  void ChangeType(uint8_t dataType) { DataType = dataType; }

protected:
  // "-" or "+" for the sign.
  std::u16string SignText() const;

  TSqlFactorSign Sign = sfsNone;
  TBmxVariant Cache;
  uint8_t DataType = sdtUnknown;
};

enum TBmxSimpleFactorType : uint8_t {
  sftUnknown, sftFunction, sftExpression, sftLiteral, sftColumn, sftParameter, sftOuterReference
};

class TBmxSimpleFactor : public TBmxFactor {
public:
  TBmxSimpleFactor() = default;
  TBmxSimpleFactor(const TBmxSimpleFactor& source);
  ~TBmxSimpleFactor() override;

  bool GetIsAggregation() const override;
  bool GetIsColumnName() const override { return Kind == sftColumn; }
  bool GetIsConstant() const override;
  bool GetIsFunction() const override { return Kind == sftFunction; }
  bool GetIsParam() const override { return Kind == sftParameter; }
  bool GetIsCaseOperation() const override { return false; }
  bool GetIsLiteral() const override { return Kind == sftLiteral; }
  bool GetIsOuterReference() const override { return Kind == sftOuterReference; }
  std::u16string GetLiteralValue() const override;
  std::string GetLiteralValueAnsi() const override;
  void GetInvolvedTables(std::vector<std::u16string>& tables) const override;
  void DoCalculate(TBmxVariant& value, int16_t& level) override;
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFactor> Clone() const override;
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) override;
  bool IsSyntacticallyEqual(const TBmxFactor& other) const override;
  bool IsIdentical(const TBmxFactor& other) const override;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) override;
  void SetReferenceExpression(TBmxExpression* expression) override;
  void ConvertColumnsToOuterRefs() override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  void ResetAggregations() override;
  void CalcAggregations() override;

  void SetColumnName(std::u16string_view name);
  void SetExpression(std::unique_ptr<TBmxExpression> expression);
  void SetLiteralValue(std::u16string_view text, uint8_t dataType);
  // A named parameter (":name"), or with `positional` one written "?"
  // whose name the scanner numbered.
  void SetParameterName(std::u16string_view name, bool positional = false);
  void SetSqlFunction(std::unique_ptr<TBmxFunction> function);
  void SetVariables(TBmxSqlVariableList* variables) { Variables = variables; }

  TBmxSimpleFactorType GetKind() const { return Kind; }
  const std::u16string& GetText() const { return Text; }
  const std::u16string& GetParameterName() const { return ParameterName; }
  bool GetIsPositional() const { return Positional; }
  TBmxExpression* GetSubExpression() const { return SubExpression.get(); }
  TBmxFunction* GetFunction() const { return Function.get(); }
  TBmxSqlVariable* GetVariable() const { return Variable; }
  TBmxAccessor* GetAccessor() const { return Accessor; }
  uint16_t GetColumnNo() const { return ColumnNo; }
  uint16_t GetRltnPos() const { return RltnPos; }
  bool GetFromKey() const { return FromKey; }
  // The value a literal or parameter stands for before its sign is
  // applied; nullptr for anything else and for a parameter without value.
  const TBmxVariant* GetPlainConstant() const;

  // Writes the value into the factor's column of the current record.
  void AssignValue(const TBmxVariant& value);
  // The relation slot of a column factor's accessor.
  int16_t GetRltnIdx() const;

private:
  TBmxSqlVariableList* Variables = nullptr;
  TBmxSimpleFactorType Kind = sftUnknown;
  std::u16string Text;
  std::u16string ParameterName;
  bool Positional = false;
  std::unique_ptr<TBmxExpression> SubExpression;
  std::unique_ptr<TBmxFunction> Function;
  TBmxSqlVariable* Variable = nullptr;
  TBmxAccessor* Accessor = nullptr;
  uint16_t RltnPos = 0;
  uint16_t ColumnNo = 0;
  uint16_t KeyField = 0;
  uint16_t FieldSize = 0;
  bool Nullable = false;
  bool FromKey = false;
};

// A chain of factors joined by *, /, DIV and MOD.
class TBmxTerm : public TObject {
public:
  explicit TBmxTerm(std::unique_ptr<TBmxFactor> factor);
  TBmxTerm(const TBmxTerm& source);
  TBmxTerm& operator=(const TBmxTerm&) = delete;
  ~TBmxTerm() override;

  // Appends `factor` at the end of the chain, joined by `op`.
  void Append(TBmxTermOperator op, std::unique_ptr<TBmxFactor> factor);
  // The rest of the chain after this node's factor.
  void SetRest(TBmxTermOperator op, std::unique_ptr<TBmxTerm> rest);

  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  void DoCalculate(TBmxVariant& value, int16_t& level);
  std::u16string GetBmxExpression();
  std::u16string GetSqlExpression() const;
  bool IsSyntacticallyEqual(const TBmxTerm& other) const;
  bool IsIdentical(const TBmxTerm& other) const;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  void GetInvolvedTables(std::vector<std::u16string>& tables) const;
  bool GetIsConstant() const;
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

  TBmxFactor* GetFactor() const { return Factor.get(); }
  TBmxTerm* GetRest() const { return Rest.get(); }
  TBmxTermOperator GetOperator() const { return Operator; }
  uint8_t GetDataType() const { return DataType; }

private:
  TBmxCoreSolver* Solver = nullptr;
  std::unique_ptr<TBmxFactor> Factor;
  std::unique_ptr<TBmxTerm> Rest;
  TBmxTermOperator Operator = ttoMultiply;
  uint8_t DataType = sdtUnknown;
  TBmxVariant Value;
};

// A chain of terms joined by + and -.
class TBmxExpression : public TObject {
public:
  explicit TBmxExpression(std::unique_ptr<TBmxTerm> term);
  TBmxExpression(const TBmxExpression& source);
  TBmxExpression& operator=(const TBmxExpression&) = delete;
  ~TBmxExpression() override;

  // An expression of one factor.
  static std::unique_ptr<TBmxExpression> FromFactor(std::unique_ptr<TBmxFactor> factor);

  // Appends `term` at the end of the chain, joined by `op` (seoPlus or
  // seoMinus).
  void Append(uint8_t op, std::unique_ptr<TBmxTerm> term);
  void SetRest(uint8_t op, std::unique_ptr<TBmxExpression> rest);

  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  // DoCalculate from the level -1 (nothing read yet).
  void Calculate(TBmxVariant& value);
  // The value for the current rows; raises `level` to the highest
  // position, in the context's order, of the relations whose columns it
  // read.
  void DoCalculate(TBmxVariant& value, int16_t& level);
  std::u16string GetBmxExpression();
  std::u16string GetSqlExpression() const;
  std::unique_ptr<TBmxExpression> Clone() const { return std::make_unique<TBmxExpression>(*this); }
  bool IsSyntacticallyEqual(const TBmxExpression& other) const;
  bool IsIdentical(const TBmxExpression& other) const;
  // GetSqlExpression() == other.GetSqlExpression(), without the texts where
  // both are one plain factor (a column, a literal, a parameter) alike.
  bool HasSameSqlText(const TBmxExpression& other) const;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  // The table qualifiers of the columns, sorted, without duplicates.
  std::vector<std::u16string> GetInvolvedTables() const;
  void GetInvolvedTables(std::vector<std::u16string>& tables) const;
  bool GetIsAggregation() const;
  bool GetIsColumnName() const;
  bool GetIsLiteral() const;
  bool GetIsParam() const;
  bool GetIsConstant() const;
  std::u16string GetLiteralValue() const;
  std::string GetLiteralValueAnsi() const;
  // The data type `EasyTypeToDataType` gives the base type.
  void SetTypeCast(int16_t baseType);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);

  TBmxTerm* GetTerm() const { return Term.get(); }
  TBmxExpression* GetRest() const { return Rest.get(); }
  uint8_t GetOperator() const { return Operator; }
  uint8_t GetDataType() const { return DataType; }
  // The first factor of the first term.
  TBmxFactor* GetFirstFactor() const { return Term->GetFactor(); }
  // The single factor when the expression is one term of one factor.
  TBmxFactor* GetSingleFactor() const;
  // The value the last DoCalculate of this node stored (function
  // arguments keep their value here).
  TBmxVariant& GetValue() { return Value; }
  TBmxLocalSession* GetSession() const { return Session; }

private:
  TBmxLocalSession* Session = nullptr;
  TBmxCoreSolver* Solver = nullptr;
  std::unique_ptr<TBmxTerm> Term;
  std::unique_ptr<TBmxExpression> Rest;
  uint8_t Operator = seoPlus;
  uint8_t DataType = sdtUnknown;
  TBmxVariant Value;
};

// The result type of `left op right` for + (op seoPlus) and - (seoMinus);
// raises EBmxEngine 42 or 44 for operands that cannot be added or
// subtracted.
uint8_t AddSubtractType(uint8_t left, uint8_t right, uint8_t op);
// The result type of a term operator.
uint8_t TermOperatorType(uint8_t left, uint8_t right, TBmxTermOperator op);

// A function call held by a simple factor.
class TBmxFunction : public TObject {
public:
  TBmxFunction() = default;
  TBmxFunction(const TBmxFunction& source);
  TBmxFunction& operator=(const TBmxFunction&) = delete;
  ~TBmxFunction() override;

  virtual bool GetIsDeterministic() const { return true; }
  virtual bool GetIsConstant() const;
  virtual bool GetIsAggregation() const { return false; }
  virtual void DoCalculate(TBmxVariant& value, int16_t& level) = 0;
  virtual std::u16string GetBmxExpression() = 0;
  virtual std::u16string GetSqlExpression() const = 0;
  virtual std::unique_ptr<TBmxFunction> Clone() const = 0;
  // The same number of arguments, pairwise equal.
  virtual bool IsSyntacticallyEqual(const TBmxFunction& other) const;
  // The same function with identical arguments.
  virtual bool IsIdentical(const TBmxFunction& other) const;
  virtual void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                       const TBmxOuterReferenceResolver& resolver);
  virtual void ResetAggregations() = 0;
  virtual void CalcAggregations() = 0;
  virtual void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  virtual void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);
  virtual TBmxSyntaxNodeKind GetSyntaxKind() const { return snkFunction; }
  virtual void ConvertColumnsToOuterRefs();
  virtual void GetInvolvedTables(std::vector<std::u16string>& tables) const;

  void AddArgument(std::unique_ptr<TBmxExpression> argument);
  TBmxExpression* GetArgument(int32_t index) const { return Arguments.at(std::size_t(index)).get(); }
  int32_t GetArgumentCount() const { return int32_t(Arguments.size()); }
  // DoCalculate from the level -1 (nothing read yet).
  void Calculate(TBmxVariant& value);
  // Calculates every argument into its own value; false, with `value` set
  // to NULL, at the first NULL argument.
  bool DoCalculateArguments(TBmxVariant& value, int16_t& level);
  uint8_t GetResultType() const { return ResultType; }

protected:
  // The arguments' SQL (or native) texts joined by `separator`.
  std::u16string JoinArguments(bool native, std::u16string_view separator) const;

  TBmxCoreSolver* Solver = nullptr;
  char DecimalChar = '.';
  uint8_t ResultType = sdtUnknown;
  std::vector<std::unique_ptr<TBmxExpression>> Arguments;
};

// A call of a built-in function of the engine's expression language.
class TBmxCoreFunction : public TBmxFunction {
public:
  TBmxCoreFunction(uint8_t group, uint8_t code) : Group(group), Code(code) {}
  TBmxCoreFunction(const TBmxCoreFunction& source)
      : TBmxFunction(source), Group(source.Group), Code(source.Code), Session(source.Session) {}

  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
               const TBmxOuterReferenceResolver& resolver) override;
  // Hands the evaluated arguments to the expression language's routine of
  // the word; a null argument gives null without calling it.
  void DoCalculate(TBmxVariant& value, int16_t& level) override;
  std::u16string GetBmxExpression() override;
  std::u16string GetSqlExpression() const override;
  std::unique_ptr<TBmxFunction> Clone() const override { return std::make_unique<TBmxCoreFunction>(*this); }
  bool IsIdentical(const TBmxFunction& other) const override;
  void ResetAggregations() override {}
  void CalcAggregations() override {}

  uint8_t GetGroup() const { return Group; }
  uint8_t GetCode() const { return Code; }

private:
  uint8_t Group;
  uint8_t Code;
  TBmxLocalSession* Session = nullptr;
  // The call as compiled code, rebuilt in place for each evaluation.
  std::string CallCode;
};

// The group and code of CurrentRecordId, whose argument names a table.
inline constexpr uint8_t CurrentRecordIdGroup = 203, CurrentRecordIdCode = 72;

// The built-in functions that SQL may call: side-effect-free and computed
// from their arguments alone (no files, environment, programs or records
// other than the current ones).
bool IsSqlCallableCoreFunction(uint8_t group, uint8_t code);

// --- Variables and value lists -----------------------------------------------------

// A named value of a statement: a parameter, or the variable that carries an
// outer column's value into a sub-query.
class TBmxSqlVariable : public TObject {
public:
  explicit TBmxSqlVariable(std::u16string_view name);
  ~TBmxSqlVariable() override;

  const std::u16string& GetName() const { return Name; }
  TBmxColumnDef* GetColumnDef() const { return ColumnDef.get(); }
  void SetColumnDef(std::unique_ptr<TBmxColumnDef> def);
  // The definition's column type, or 157 without one.
  uint8_t GetColumnType() const;
  void GetValue(TBmxVariant& value) const;
  void SetValue(const TBmxVariant& value);
  const TBmxVariant& Value() const { return Val; }
  // The value written in place, for a caller that makes it whole (every
  // field set as SetValue's copy would set it) without a variant between.
  TBmxVariant& MutableValue() { return Val; }

private:
  std::u16string Name;
  std::unique_ptr<TBmxColumnDef> ColumnDef;
  TBmxVariant Val;
};

class TBmxSqlVariableList {
public:
  TBmxSqlVariable* AddVariable(std::unique_ptr<TBmxSqlVariable> variable);
  int32_t GetCount() const { return int32_t(Items.size()); }
  TBmxSqlVariable* GetVariable(int32_t index) const { return Items.at(std::size_t(index)).get(); }
  // The first of that name, ignoring case; nullptr when none.
  TBmxSqlVariable* FindVariable(std::u16string_view name) const;
  // The same answer, found first where the last one found was followed:
  // an application sets a statement's parameters in the same order row
  // after row, which finds each at its first comparison.
  TBmxSqlVariable* FindVariableInTurn(std::u16string_view name) const;

private:
  std::vector<std::unique_ptr<TBmxSqlVariable>> Items;
  // Where FindVariableInTurn looks first.
  mutable std::size_t NextTurn = 0;
  // Two names equal but for letter case (an outer reference can share a
  // parameter's name): only the search from the front tells which is first.
  bool SharedNames = false;
};

// The value list of IN.
class TBmxSqlValueSet : public TObject {
public:
  TBmxSqlValueSet() = default;
  TBmxSqlValueSet(const TBmxSqlValueSet& source);
  TBmxSqlValueSet& operator=(const TBmxSqlValueSet&) = delete;

  void AddExpression(std::unique_ptr<TBmxExpression> expression);
  int32_t GetExpressionCount() const { return int32_t(Items.size()); }
  TBmxExpression* GetExpressions(int32_t index) const { return Items.at(std::size_t(index)).get(); }
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);
  // "(" items joined by ", " ")".
  std::u16string GetSqlExpression() const;
  // Items joined by ", ".
  std::u16string GetBmxExpression();
  bool IsIdentical(const TBmxSqlValueSet& other) const;

private:
  std::vector<std::unique_ptr<TBmxExpression>> Items;
};

// --- Search conditions -------------------------------------------------------------

enum TBmxComparisonOperator : uint8_t {
  tcoNone, tcoIsNull, tcoIsNotNull, tcoEqual, tcoEqualNull, tcoUnequal, tcoLess, tcoLessOrEqual, tcoGreater,
  tcoGreaterOrEqual, tcoIn, tcoBetween, tcoLike, tcoHas, tcoContains, tcoFullTextRank, tcoExists
};

enum TBmxBooleanResult : uint8_t { tbrFalse, tbrTrue, tbrUnknown };

// Per truth value, the relation position up to which the rows must change
// before a result that is not true can become true (the highest position
// its deciding predicates read); 32767 when they read no column.
struct TBmxLevelArray {
  int16_t Level[3] = {32767, 32767, 32767};
  int16_t& operator[](TBmxBooleanResult r) { return Level[r]; }
  int16_t operator[](TBmxBooleanResult r) const { return Level[r]; }
};

std::u16string GetSqlComparisonString(TBmxComparisonOperator op);
std::u16string GetBmxComparisonString(TBmxComparisonOperator op);
// The logical negation (= gives <>).
TBmxComparisonOperator GetInverseComparisonOperator(TBmxComparisonOperator op);
// The operator with its operands exchanged (< gives >).
TBmxComparisonOperator GetOppositeComparisonOperator(TBmxComparisonOperator op);

// One predicate, possibly negated, or a bracketed condition.
class TBmxBooleanFactor : public TObject {
public:
  TBmxBooleanFactor() = default;
  TBmxBooleanFactor(const TBmxBooleanFactor& source);
  TBmxBooleanFactor& operator=(const TBmxBooleanFactor&) = delete;
  ~TBmxBooleanFactor() override;

  // Native text: what makes the predicate true; with `negated` what makes
  // it false (a predicate that is unknown is neither).
  virtual std::u16string GetBmxExpression(bool negated = false);
  virtual std::u16string GetSqlExpression() const;
  virtual TBmxBooleanResult DoEvaluate(TBmxLevelArray& levels);
  // A plain predicate holding copies of what this one holds.
  virtual std::unique_ptr<TBmxBooleanFactor> Clone() const;
  virtual void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  virtual void Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                       const TBmxOuterReferenceResolver& resolver);
  virtual void Normalize();
  virtual void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);
  virtual TBmxSyntaxNodeKind GetSyntaxKind() const { return snkBooleanFactor; }
  virtual bool IsIdentical(const TBmxBooleanFactor& other) const;

  // A walk over the records of one relation deciding this predicate on
  // each record's bytes: BeginRecordTests sets it up for the relation (its
  // column's place and the constants, which stay for the walk) and is
  // false where the predicate takes the general way; TestRecord then
  // answers for a record what DoEvaluate answers with the column's cursor
  // on it.
  bool BeginRecordTests(TBmxRelation& relation);
  TBmxBooleanResult TestRecord(TConstRecordBuffer record);
  // Where the walk's predicate compares an integer column with integer
  // constants: the record size its test needs (0 where it does not), and
  // the test of a record at least that long, as TestRecord answers it.
  uint32_t GetRecordRangeEnd() const { return RecordTests.Range.Ready ? RecordTests.Range.End : 0; }
  TBmxBooleanResult TestRecordRange(const uint8_t* record) const {
    const TBmxBooleanResult result = DecideRange(RecordTests.Range, record);
    if (!Negated || result == tbrUnknown) return result;
    return result == tbrTrue ? tbrFalse : tbrTrue;
  }

  // True when the result is tbrTrue.
  bool Evaluate();
  bool GetIsFullText() const { return Operator == tcoContains || Operator == tcoFullTextRank; }
  // The n-th (from 1) full-text predicate, counting from `counter`.
  TBmxBooleanFactor* GetFullTextSearchCondition(int32_t n, int32_t& counter);

  TBmxExpression* GetLeft() const { return Left.get(); }
  TBmxExpression* GetRight() const { return Right.get(); }
  TBmxExpression* GetLower() const { return Lower.get(); }
  TBmxSqlValueSet* GetValueList() const { return ValueList.get(); }
  TBmxSearchCondition* GetBracket() const { return Bracket.get(); }
  void SetLeft(std::unique_ptr<TBmxExpression> e) { Left = std::move(e); }
  void SetRight(std::unique_ptr<TBmxExpression> e) { Right = std::move(e); }
  void SetLower(std::unique_ptr<TBmxExpression> e) { Lower = std::move(e); }
  void SetValueList(std::unique_ptr<TBmxSqlValueSet> list) { ValueList = std::move(list); }
  void SetBracket(std::unique_ptr<TBmxSearchCondition> condition);
  std::unique_ptr<TBmxExpression> ExtractLeft() { return std::move(Left); }
  std::unique_ptr<TBmxSearchCondition> ExtractBracket();

  bool GetNegated() const { return Negated; }
  void SetNegated(bool negated) { Negated = negated; }
  TBmxComparisonOperator GetOperator() const { return Operator; }
  void SetOperator(TBmxComparisonOperator op) { Operator = op; }
  char16_t GetEscape() const { return Escape; }
  void SetEscape(char16_t escape) { Escape = escape; }
  TBmxPrepareOptions GetOptions() const { return Options; }

protected:
  // The texts of the predicate without its NOT.
  std::u16string GetSqlBody() const;
  std::u16string GetBmxBody(bool negated);

  TBmxCoreSolver* Solver = nullptr;
  std::unique_ptr<TBmxExpression> Left;
  std::unique_ptr<TBmxExpression> Right;
  std::unique_ptr<TBmxExpression> Lower;
  std::unique_ptr<TBmxSqlValueSet> ValueList;
  std::unique_ptr<TBmxSearchCondition> Bracket;
  TBmxVariant LeftValue;
  TBmxVariant RightValue;
  TBmxPrepareOptions Options = 0;
  bool Negated = false;
  TBmxComparisonOperator Operator = tcoEqual;
  char16_t Escape = 0;

private:
  // A column compared with a constant, decided on the bytes of the row
  // without values built for either side: integers and reals against a
  // number, a text column against a LIKE pattern that is a plain prefix.
  // Set up by Prepare; a row it cannot decide (a constant of another
  // kind, a column read through its key) takes the general way.
  enum TInPlaceKind : uint8_t { ipkNone, ipkInteger, ipkReal, ipkPrefix };
  struct TInPlace {
    TInPlaceKind Kind = ipkNone;
    TBmxSimpleFactor* Column = nullptr;
    TBmxSimpleFactor* Constant = nullptr;
    TBmxSimpleFactor* LowerConstant = nullptr;
    // The column's type when prepared; a row finding another one takes
    // the general way.
    int16_t ColumnType = 0;
    // LIKE: the characters the text must start with, and whether the
    // pattern ends there (no trailing multi wildcard: the whole text).
    std::u16string Prefix;
    bool WholeText = false;
    std::string Scratch;
  };
  // A number constant as DoCalculate hands it out, its sign applied.
  struct TInPlaceNumber {
    bool Integer = false;
    int64_t I = 0;
    double D = 0;
  };
  // What the rows of one relation share: the column's place and the
  // constants' values.
  // An integer column against integer constants decided on the value's
  // bytes alone: where they lie (End: the slot's end, which the record must
  // reach), their width (one byte unsigned, wider ones signed), the
  // defined-flag, and the values that pass, Low to Low + Span (all but
  // those where Outside).
  struct TIntegerRange {
    bool Ready = false;
    bool Nullable = false;
    bool Outside = false;
    uint8_t Width = 0;
    uint32_t Offset = 0;
    uint32_t FlagAt = 0;
    uint32_t End = 0;
    int64_t Low = 0;
    uint64_t Span = 0;
  };
  struct TInPlaceRows {
    const TBmxColumnDef* Def = nullptr;
    int16_t FileLevel = 0;
    TInPlaceNumber Upper;
    TInPlaceNumber Lower;
    TIntegerRange Range;
  };
  // Sets up Range where the predicate allows (left not Ready otherwise).
  void SetUpIntegerRange(TInPlaceRows& rows);
  static TBmxBooleanResult DecideRange(const TIntegerRange& range, const uint8_t* record) {
    if (range.Nullable && record[range.FlagAt] == 0) return tbrUnknown;
    const uint8_t* p = record + range.Offset;
    int64_t x = 0;
    switch (range.Width) {
      case 1: x = p[0]; break;
      case 2: x = int16_t(uint16_t(p[0] | p[1] << 8)); break;
      case 4: x = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); break;
      default: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t(p[i]) << (8 * i);
        x = int64_t(bits);
      }
    }
    const bool inside = uint64_t(x) - uint64_t(range.Low) <= range.Span;
    return inside != range.Outside ? tbrTrue : tbrFalse;
  }
  void PrepareInPlace();
  // False when the constants or the relation's column must take the
  // general way.
  bool SetUpConstants(TInPlaceRows& rows);
  bool SetUpColumn(TBmxRelation* relation, TInPlaceRows& rows);
  // The predicate on the record's bytes, before its negation.
  TBmxBooleanResult DecideInPlace(const TInPlaceRows& rows, TConstRecordBuffer record);
  // False when the row must take the general way.
  bool EvaluateInPlace(TBmxBooleanResult& result, int16_t& level);
  TInPlaceRows RecordTests;
  TInPlace InPlace;
};

// A chain of predicates joined by AND.
class TBmxBooleanTerm : public TObject {
public:
  explicit TBmxBooleanTerm(std::unique_ptr<TBmxBooleanFactor> factor);
  TBmxBooleanTerm(const TBmxBooleanTerm& source);
  TBmxBooleanTerm& operator=(const TBmxBooleanTerm&) = delete;
  ~TBmxBooleanTerm() override;

  void Append(std::unique_ptr<TBmxBooleanFactor> factor);
  void SetRest(std::unique_ptr<TBmxBooleanTerm> rest) { Rest = std::move(rest); }
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  TBmxBooleanResult DoEvaluate(TBmxLevelArray& levels);
  std::u16string GetBmxExpression(bool negated = false);
  std::u16string GetSqlExpression() const;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  void Normalize();
  // Removes and frees `factor`; true when nothing is left.
  bool DeleteFactor(TBmxBooleanFactor* factor);
  TBmxBooleanFactor* GetFullTextSearchCondition(int32_t n, int32_t& counter);
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);
  bool IsIdentical(const TBmxBooleanTerm& other) const;
  int32_t GetFactorCount() const;

  TBmxBooleanFactor* GetFactor() const { return Factor.get(); }
  TBmxBooleanTerm* GetRest() const { return Rest.get(); }

private:
  friend class TBmxSearchCondition;
  std::unique_ptr<TBmxBooleanFactor> Factor;
  std::unique_ptr<TBmxBooleanTerm> Rest;
};

// A chain of terms joined by OR; the SQL side of the services' search
// condition.
class TBmxSearchCondition : public brenmox::TBmxSearchCondition, public TObject {
public:
  explicit TBmxSearchCondition(std::unique_ptr<TBmxBooleanTerm> term);
  TBmxSearchCondition(const TBmxSearchCondition& source);
  TBmxSearchCondition& operator=(const TBmxSearchCondition&) = delete;
  ~TBmxSearchCondition() override;

  // A condition of one predicate.
  static std::unique_ptr<TBmxSearchCondition> FromFactor(std::unique_ptr<TBmxBooleanFactor> factor);

  void Append(std::unique_ptr<TBmxBooleanTerm> term);
  void SetRest(std::unique_ptr<TBmxSearchCondition> rest) { Rest = std::move(rest); }
  // The services' forms: no outer-reference resolver; true for tbrTrue.
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options) override;
  void Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver);
  bool Evaluate() override;
  // -1 for tbrTrue, else the level of the result.
  int16_t Evaluate2();
  TBmxBooleanResult DoEvaluate(TBmxLevelArray& levels);
  std::u16string GetBmxExpression() override { return GetBmxExpression(false); }
  std::u16string GetBmxExpression(bool negated);
  std::u16string GetSqlExpression() const;
  void Optimize() override;
  void ReplaceAlias(std::u16string_view oldName, std::u16string_view newName);
  bool DeleteFactor(TBmxBooleanFactor* factor);
  TBmxBooleanFactor* GetFullTextSearchCondition(int32_t n, int32_t& counter);
  void TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor);
  std::unique_ptr<TBmxSearchCondition> Clone() const { return std::make_unique<TBmxSearchCondition>(*this); }
  bool IsIdentical(const TBmxSearchCondition& other) const;
  int32_t GetTermCount() const;

  TBmxBooleanTerm* GetTerm() const { return Term.get(); }
  TBmxSearchCondition* GetRest() const { return Rest.get(); }

private:
  friend class TBmxBooleanTerm;
  std::unique_ptr<TBmxBooleanTerm> Term;
  std::unique_ptr<TBmxSearchCondition> Rest;
};

// --- Literals ----------------------------------------------------------------------

// A literal's text read as a value of `dataType` (see the cpp for each
// type); `columnDef` names enumeration values. Failures raise EBmxEngine
// 44, 46, 50, 137, 140 or 158 with the text.
void SqlLiteralToValue(std::u16string_view text, uint8_t dataType, const TBmxColumnDef* columnDef,
                       TBmxVariant& value, bool localFormats);

}  // namespace brenmox::bmxsql
