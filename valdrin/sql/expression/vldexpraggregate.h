#pragma once
// The nodes that need more than one row: aggregates (SUM, AVG, MIN, MAX,
// COUNT and COUNT(*)), fed row by row by the grouping operator, and nested
// queries (scalar, row, IN, EXISTS and quantified comparisons), run through
// the statement layer's query expressions.
//
// A nested query that does not refer to the enclosing row runs once for
// the node's life and its result serves every later evaluation; one that
// does runs again for every enclosing row, with that row's record buffer
// in place of the enclosing cursor's. The statement's lexer, where the
// query's text stays, must outlive the node.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin {

class TVldExprNodeAggregated : public TVldExprNode {
public:
  // COUNT(*).
  explicit TVldExprNodeAggregated(TVldDataOperator Operator);
  TVldExprNodeAggregated(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Argument, bool Distinct);
  ~TVldExprNodeAggregated() override;

  // Starts a group: nothing counted, every value null.
  void Init() override;
  // Takes the argument's value in the current row. 30132 / 30133 for SUM /
  // AVG of a value that is no number, 30134 for an operator that is no
  // aggregate, 30135 when a count or an integer sum leaves its type.
  void Accumulate() override;
  // The count of COUNT(*), given without reading the rows. 30135 beyond
  // a 32-bit count.
  void SetCountAll(int64_t Count) override;
  // What Accumulate does when the argument's value is this integer (a
  // grouping operator reads an integer column in place and hands it over;
  // a null value it hands nothing, as Accumulate takes nothing then).
  // Only for a node that TakesIntegers.
  bool TakesIntegers() const {
    return !Distinct && (Operator == doSUM || Operator == doAVG || Operator == doCOUNT);
  }
  void AccumulateInteger(int64_t Number);
  // What AccumulateInteger leaves of a group's integers, kept apart from
  // the node: a grouping operator that meets the rows of many groups in
  // one pass keeps one per group, and the node takes it when the group's
  // turn comes (TakeIntegerRun), standing then as if it had taken the
  // integers one by one, in the same order.
  struct TIntegerRun {
    union {
      int64_t Total = 0;  // SUM
      double Sum;         // AVG
    };
    int64_t Count = 0;  // the integers taken
  };
  // Adds Number to Run as AccumulateInteger adds it to the node; false,
  // with Run as it was, where AccumulateInteger would raise 30135: the
  // caller hands the number over to the node after TakeIntegerRun, which
  // raises it then.
  bool AccumulateIntegerRun(TIntegerRun& Run, int64_t Number) const;
  // Right after Init: the node as AccumulateInteger leaves it after Run's
  // integers.
  void TakeIntegerRun(const TIntegerRun& Run);
  TVldExprNode* GetArgument() const { return Argument(); }
  // AVG: the double mean, null over no values; COUNT: the count; SUM, MIN,
  // MAX: the value accumulated, null over no values.
  TVldVariant* GetDataValue() override;
  bool IsAggregated() override { return true; }
  bool IsAggregatedCountAll() override { return Operator == doCOUNTALL; }
  // SUM: the argument's floating or currency type, else aftLargeint; AVG:
  // aftDouble; MIN, MAX: the argument's type; COUNT: aftInteger.
  TVldAdvancedFieldType GetDataType() override;
  int32_t GetDataSize() override;
  // Only a grouping operator evaluates an aggregate.
  bool CanBeAssigned(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, bool Lookup,
                     TVldCursor* Cursor) override;
  bool CanBeUsedInGroupBy(const std::string&) override { return true; }

  int32_t Count = 0;
  // COUNT, SUM and AVG take each distinct value once per group.
  bool Distinct;
  // The running sum of AVG, as a plain number: no variant per row.
  double AverageSum = 0;
  bool HasAverageSum = false;

private:
  TVldExprNode* Argument() const { return Operands.empty() ? nullptr : Operands[0].get(); }
  void AddToCount();
  // False when DISTINCT has seen the value in this group already.
  bool FirstInGroup(const TVldVariant& Value);

  struct TValueOrder {
    bool operator()(const std::unique_ptr<TVldVariant>& A, const std::unique_ptr<TVldVariant>& B) const;
  };
  std::set<std::unique_ptr<TVldVariant>, TValueOrder> Seen;
  // An integer SUM is kept in 64 bits, its declared type, until a value of
  // another kind joins it.
  bool IntegerSum = false;
  int64_t IntegerTotal = 0;
};

// --- Nested queries ----------------------------------------------------------------------------

// The rows of a nested query's result, as its data set shows them.
class TVldSubqueryResult {
public:
  virtual ~TVldSubqueryResult() = default;
  virtual int32_t GetFieldCount() = 0;
  virtual int64_t GetRecordCount() = 0;
  // Field FieldNo of the first row, copied into Value (given null and
  // untyped).
  virtual void GetFirstRowValue(int32_t FieldNo, TVldVariant& Value) = 0;
  // Whether a row's first field equals Value (the data set's Locate, no
  // options).
  virtual bool Locate(const TVldVariant& Value) = 0;
  // Whether some row's first field compares by Operator with Value, the
  // field on the left (the cursor's IsAnyRecordMatchCondition).
  virtual bool IsAnyRecordMatchCondition(TVldDataOperator Operator, const TVldVariant& Value) = 0;
  // Every row's first field in turn, or false (nothing read) where the
  // rows cannot be walked so.
  virtual bool ReadFirstColumn(const std::function<void(const TVldVariant&)>& Visit) {
    (void)Visit;
    return false;
  }
  // Every row's first field appended to Keys where that column holds
  // integers read straight from the rows' records (its nulls left out).
  // False, Keys as it was, where the rows cannot be read so: then
  // ReadFirstColumn.
  virtual bool ReadFirstColumnIntegers(std::vector<int64_t>& Keys) {
    (void)Keys;
    return false;
  }
};

// A nested query: the statement layer's query expression, parsed at a
// position of the statement's lexer.
class TVldSubqueryQuery {
public:
  virtual ~TVldSubqueryQuery() = default;
  // Builds the query's operator tree under Parent and answers whether it
  // could place every condition inside it; false means that the query
  // refers to the enclosing query's row.
  virtual bool AllConditionsApplied(TVldRelationalOperator* Parent) = 0;
  // The type and size of the first column, the tree built without parent.
  virtual TVldAdvancedFieldType GetFirstFieldType() = 0;
  virtual int32_t GetFirstFieldSize() = 0;
  // Runs the query, correlated references read through Parent and
  // ParentCursor; may be called again for the next enclosing row. The
  // result stays the query's until the next run.
  virtual TVldSubqueryResult& Execute(TVldDataSet* DataSet, TVldRelationalOperator* Parent,
                                      TVldCursor* ParentCursor) = 0;
  // Asks the next run for the first column's integer keys alone: a plan
  // that reads one table as it stands may then read them straight from the
  // table's records, as the run finds them, instead of keeping a copy of
  // its rows. The result of such a run is read only by GetFieldCount and
  // ReadFirstColumnIntegers.
  virtual void PreferIntegerKeys() {}
};

// Parses the query that begins at the lexer's current token and leaves the
// lexer on the first token after it.
using TVldSubqueryFactory = std::function<std::unique_ptr<TVldSubqueryQuery>(TVldDataSet* DataSet, TVldLexer& Lexer)>;

class TVldExprNodeSubquery : public TVldExprNodeSubqueryBase {
public:
  // Parses the query at the lexer's current token (the lexer is left after
  // it) and finds out whether it is correlated.
  TVldExprNodeSubquery(bool CheckOneField, bool CheckOneRow, TVldDataSet* DataSet, TVldLexer& Lexer,
                       TVldSubqueryFactory Factory);
  ~TVldExprNodeSubquery() override;

  // The first row's first field; null for an empty result.
  TVldVariant* GetDataValue() override;
  // Reads the first row into the row values (all null for an empty
  // result); GetSubqueryFieldValue(i) then gives value i, nil beyond them.
  void ResetSubqueryFieldValues() override;
  TVldVariant* GetSubqueryFieldValue(int32_t Index) override;
  void AssignAO(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, TVldCursor* Cursor) override;
  void AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* Operator, TVldCursor* OuterCursor) override;
  void AssignCursorBuffer(void* RecordBuffer, bool Outer) override;
  TVldAdvancedFieldType GetDataType() override;
  int32_t GetDataSize() override;
  // True when the query, placed under Operator, needs nothing from above
  // it.
  bool CanBeAssigned(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, bool Lookup,
                     TVldCursor* Cursor) override;

  bool Exists() override;
  // Null values are in no result (the IN node makes the answer null).
  bool IsValueIn(const TVldVariant& Value) override;
  bool HoldsFixedAnswer() const override { return !IsCorrelated && Result; }
  const std::vector<int64_t>* FixedIntegerKeys() override;
  bool IsIntegerIn(int64_t Value, bool& In) override {
    if (IsCorrelated || !Result || !IntegerKeysMade || !IntegerKeysUsable) return false;
    In = HasIntegerKey(Value);
    return true;
  }
  // An empty result: true for ALL, false for ANY.
  bool QuantifiedCompare(TVldDataOperator Operator, TVldQuantifier Quantifier, const TVldVariant& Value) override;

  bool CheckOneField;
  bool CheckOneRow;
  TVldVariant ScalarValue;
  std::vector<std::unique_ptr<TVldVariant>> RowValues;
  TVldDataSet* DataSet;
  TVldLexer* Lexer;  // not owned
  TVldRelationalOperator* AO = nullptr;
  TVldCursor* OuterCursor = nullptr;
  void* RecordBuffer = nullptr;
  std::unique_ptr<TVldSubqueryQuery> Query;
  int32_t CommandNo;
  int32_t TokenNo;
  TVldVariant LastProbeValue;
  bool LastInResult = false;
  bool HasLastInResult = false;
  // The integer keys of an uncorrelated query's result, sorted, for its
  // IN tests of integers; made at the first such test after a run. Keys
  // that lie close together are also one bit each from the least of them
  // on, for a test without a search.
  std::vector<int64_t> IntegerKeys;
  std::vector<uint64_t> IntegerKeyBits;
  int64_t IntegerKeyLow = 0;
  uint64_t IntegerKeySpan = 0;
  bool IntegerKeysMade = false;
  bool IntegerKeysUsable = false;
  // The keys as doubles, sorted, for the tests an integer search cannot
  // answer where every key and the value compare as doubles: keys and
  // value doubles or integers, none of them NaN.
  std::vector<double> NumberKeys;
  bool NumberKeysMade = false;
  bool NumberKeysUsable = false;
  bool IsCorrelated = false;

private:
  using TCheckResultsMethod = void (TVldExprNodeSubquery::*)(TVldSubqueryResult&);
  // Runs the query when it is correlated or has not run yet, checks the
  // result's shape (20246, 20247, 20249) and then applies Check to it.
  void RunQueryAndCheckResults(TCheckResultsMethod Check);
  // A new query parsed at the noted position; the lexer's position is
  // kept.
  std::unique_ptr<TVldSubqueryQuery> BuildQuery();

  void CheckGetDataValue(TVldSubqueryResult& Result);
  void CheckGetFieldValues(TVldSubqueryResult& Result);
  void CheckExists(TVldSubqueryResult& Result);
  void CheckIsValueIn(TVldSubqueryResult& Result);
  // Reads the result's integer keys into IntegerKeys once per run.
  void CheckIntegerKeys(TVldSubqueryResult& Result);
  void CheckQuantifiedCompare(TVldSubqueryResult& Result);
  // Whether Key is among IntegerKeys.
  bool HasIntegerKey(int64_t Key) const;

  TVldSubqueryFactory Factory;
  TVldSubqueryResult* Result = nullptr;  // the query's, after a run
  // The arguments and answers of the check running now.
  const TVldVariant* ProbeValue = nullptr;
  TVldDataOperator QuantifiedOperator = doUNDEFINED;
  TVldQuantifier Quantifier = qUNDEFINED;
  bool Answer = false;
};

// The aggregate and nested-query nodes as the expression parser asks for
// them, nested queries made by Factory. The statement layer installs them
// (with its data-set names) through SetVldExpressionServices.
TVldExpressionServices MakeVldExpressionServices(TVldSubqueryFactory Factory);

}  // namespace valdrin
