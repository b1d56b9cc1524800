#pragma once
// The nodes that yield truth values: the six comparisons (plain, or
// quantified over a subquery) and NOT, AND, OR, IN, EXISTS, BETWEEN, LIKE
// and the NULL tests with their negations. Their values are of type
// bftLogical. AND, OR and NOT follow three-valued logic: a null operand
// makes the answer null unless another operand decides it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/sql/expression/vldexprnode.h"

namespace valdrin {

enum TVldQuantifier : uint8_t { qUNDEFINED, qALL, qANY };

// What the comparison and boolean nodes ask of a nested query. The
// statement layer's subquery node implements it.
class TVldExprNodeSubqueryBase : public TVldExprNode {
public:
  TVldExprNodeSubqueryBase() : TVldExprNode(true, false) {}
  TVldExprNodeSubqueryBase* AsSubquery() override { return this; }
  // Whether the query gives a row.
  virtual bool Exists() = 0;
  // Whether the query's first column holds the value.
  virtual bool IsValueIn(const TVldVariant& Value) = 0;
  // Whether the query's answer is made and stays as it is for every test
  // to come in this run: a test reads it without running the query.
  virtual bool HoldsFixedAnswer() const { return false; }
  // The query's keys, sorted (a key may come more than once), for a search
  // that looks them up before it reads the records they are tested on:
  // only a query that needs nothing of the enclosing row, run now when it
  // has not run yet, and only when every key is an integer or a null (the
  // nulls, which no value is IN, are left out). Nil otherwise, and when
  // the run fails: the tests it was asked for meet that failure when they
  // come to run it themselves.
  virtual const std::vector<int64_t>* FixedIntegerKeys() { return nullptr; }
  // Whether the integer Value is among a fixed answer's integer keys, in
  // In, where those keys are read already; false (In untouched) where not,
  // and IsValueIn answers.
  virtual bool IsIntegerIn(int64_t Value, bool& In) {
    (void)Value;
    (void)In;
    return false;
  }
  // Value compared by Operator with ALL or ANY of the query's rows; false
  // for an empty result.
  virtual bool QuantifiedCompare(TVldDataOperator Operator, TVldQuantifier Quantifier, const TVldVariant& Value) = 0;
};

class TVldExprNodeComparison : public TVldExprNode {
public:
  TVldExprNodeComparison(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Left,
                         std::unique_ptr<TVldExprNode> Right, bool NullsUnknown, bool CaseInsensitive,
                         bool PartialCompare);
  TVldExprNodeComparison(TVldDataOperator Operator, TVldQuantifier Quantifier, std::unique_ptr<TVldExprNode> Left,
                         std::unique_ptr<TVldExprNode> Right, bool NullsUnknown, bool CaseInsensitive,
                         bool PartialCompare);

  // A narrow text field compared with a wide text constant compares as
  // narrow texts.
  void PatchWideStrings() override;
  // Always true or false, never null; 30117 for an operator that is no
  // comparison.
  TVldVariant* GetDataValue() override;
  TVldTruth GetTruth() override;
  TVldExprNodeComparison* AsComparison() override { return this; }
  bool HasTwoHalves() const override { return SplitAboveNulls; }
  bool GetDataValueByCompare();
  bool GetDataValueByQuantifiedCompare();

  // The operand that can serve as an index field (the field inside an
  // UPPER or LOWER) and the one that can serve as its key value; nil when
  // there is no such pair. FieldIsSecond tells which operand the field
  // side is. UPPER (LOWER) on the field side pairs only with a constant
  // already in upper (lower) case, and makes the comparison
  // case-insensitive, so that a case-insensitive index can serve it.
  void GetFieldAndConstNodes(TVldExprNodeField*& Field, TVldExprNode*& Const, bool* FieldIsSecond = nullptr);

  bool CanUseIndex(int32_t Column, TVldSearchCondition SoFar, int32_t SessionID, const TVldIndexDef& IndexDef,
                   const TVldCursor* TableCursor = nullptr) override;
  // 20055 without a field or constant side, 20054 for a field without a
  // cursor, 20057 for an index without columns.
  void AddAsIndexScanCondition(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                               TVldExpression* Expression) override;
  void ExtendIndexScanCondition(TVldScanSearchCondition& Condition, const TVldIndexDef& IndexDef,
                                TVldExpression* Expression) override;
  // 10404 / 10405 when the first / second operand's column is in both
  // inputs.
  bool IsJoinCondition(TVldRelationalOperator* Left, TVldRelationalOperator* Right) override;
  // Set once an index range was made of this comparison up to a key and a
  // lower bound above the nulls: the two conditions test it only together.
  bool SplitAboveNulls = false;

  // True: a null operand makes every comparison false, <> included. False:
  // a null sorts below every value and equals a null.
  bool NullsUnknown;
  TVldQuantifier Quantifier = qUNDEFINED;

private:
  // Both operands as non-null integers read in place, or false (the
  // variants then compare).
  bool ReadIntegerOperands(int64_t& Left, int64_t& Right);
  // A column compared with a written integer constant, as most filters
  // ask: the constant never changes (a parameter is no such constant), so
  // it is read once and each record reads only its column. Found at the
  // first comparison; the nodes are kept to tell that the operands are
  // still those.
  enum class TFieldConst : uint8_t { Unplanned, None, FieldLeft, FieldRight };
  void PlanFieldConst();
  TFieldConst FFieldConst = TFieldConst::Unplanned;
  TVldExprNodeField* FPlannedField = nullptr;
  const TVldExprNode* FPlannedLeft = nullptr;
  const TVldExprNode* FPlannedRight = nullptr;
  int64_t FConstInteger = 0;
  // Likewise a narrow text column compared with a written text constant
  // (a LIKE of a fixed prefix becomes two such): the column's bytes are
  // compared where they lie, as its value would compare them.
  bool CompareTextInPlace(TVldCompareResult& Result);
  TVldExprNodeField* FTextField = nullptr;
  const TVldExprNode* FTextLeft = nullptr;
  const TVldExprNode* FTextRight = nullptr;
  bool FTextFieldLeft = false;
};

class TVldExprNodeBoolean : public TVldExprNode {
public:
  TVldExprNodeBoolean(bool CaseInsensitive, bool PartialCompare);
  TVldExprNodeBoolean(TVldDataOperator Operator, bool CaseInsensitive, bool PartialCompare,
                      std::string EscapeText = {});
  TVldExprNodeBoolean(TVldDataOperator Operator, bool CaseInsensitive, bool PartialCompare,
                      std::unique_ptr<TVldExprNode> Operand1, std::unique_ptr<TVldExprNode> Operand2 = nullptr,
                      std::unique_ptr<TVldExprNode> Operand3 = nullptr, std::string EscapeText = {});
  ~TVldExprNodeBoolean() override;

  // 30116 for an operator outside the node's set; 30120 for LIKE on
  // values whose common type is no text.
  TVldVariant* GetDataValue() override;
  TVldTruth GetTruth() override;
  bool HasTwoHalves() const override { return Operator == doBETWEEN; }

  // Each sets Value (null, true or false).
  void Like();
  void bIn();
  void bInSubquery(TVldExprNodeSubqueryBase& Subquery);
  void Between();
  void Exists();

  // IS NULL, IS NOT NULL and BETWEEN only; BETWEEN on the first column of
  // an index, as a range from either bound or both.
  bool CanUseIndex(int32_t Column, TVldSearchCondition SoFar, int32_t SessionID, const TVldIndexDef& IndexDef,
                   const TVldCursor* TableCursor = nullptr) override;
  // 20254 for a field without a cursor, 20255 for an index without
  // columns.
  void AddAsIndexScanCondition(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                               TVldExpression* Expression) override;
  void ExtendIndexScanCondition(TVldScanSearchCondition& Condition, const TVldIndexDef& IndexDef,
                                TVldExpression* Expression) override;

  std::string EscapeText;

private:
  TVldTruth LikeTruth();
  bool BetweenCanUseIndex(int32_t Column, int32_t SessionID, const TVldIndexDef& IndexDef,
                          const TVldCursor* TableCursor);
  void AddBetweenAsIndexScanConditions(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                                       TVldExpression* Expression);

  // A constant 8-bit pattern is compiled once: each of its characters
  // becomes the set of text characters it matches.
  struct TCompiledPattern;
  std::unique_ptr<TCompiledPattern> Compiled;
  bool CompileTried = false;
  // The common type of the last value and pattern types seen.
  TVldBaseFieldType LastValueType = bftUnknown;
  TVldBaseFieldType LastPatternType = bftUnknown;
  TVldBaseFieldType LastCommonType = bftUnknown;
};

}  // namespace valdrin
