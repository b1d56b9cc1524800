#pragma once
// The nodes that compute values from their operands: arithmetic and the
// math functions, concatenation and the string functions, the clock, date
// formats and EXTRACT, CAST, CASE and COALESCE, and MIMETOBIN. Value
// arithmetic, conversions and the null rules of + and * are those of
// TVldVariant; a function of a null argument is null (LENGTH, which counts
// a null as 0 characters, and COALESCE and CASE excepted).

#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vlddateformat.h"
#include "valdrin/sql/expression/vldexprnode.h"

namespace valdrin {

using TVldExprNodeArray = std::vector<std::unique_ptr<TVldExprNode>>;

class TVldExprNodeArithmetic : public TVldExprNode {
public:
  using TVldExprNode::TVldExprNode;
  // 30121 for an operator that is no arithmetic.
  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override;

private:
  // +, - (also negation), * and /.
  void Compute();
};

class TVldExprNodeStringFunction : public TVldExprNode {
public:
  using TVldExprNode::TVldExprNode;
  // 30131 for an operator that is no string function.
  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override;
  // For || the operands of another type are first wrapped in casts to the
  // node's type.
  int32_t GetDataSize() override;
};

class TVldExprNodeDateFunction : public TVldExprNode {
public:
  // The clock functions.
  explicit TVldExprNodeDateFunction(TVldDataOperator Operator);
  // EXTRACT.
  TVldExprNodeDateFunction(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Operand,
                           TVldDateTimeExtractField ExtractField);
  // TODATE and TOSTRING.
  TVldExprNodeDateFunction(TVldDataOperator Operator, std::unique_ptr<TVldExprNode> Operand,
                           const std::string& Format);

  // 30130 (value) and 30287 (type) for an operator that is no date
  // function.
  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override;
  int32_t GetDataSize() override;

  std::unique_ptr<TDateFormater> DateFormater;
  TVldDateTimeExtractField ExtractField = dtefYear;
};

class TVldExprNodeCast : public TVldExprNode {
public:
  // Operands: the operand, then the length node when there is one.
  TVldExprNodeCast(std::unique_ptr<TVldExprNode> Operand, std::unique_ptr<TVldExprNode> Length,
                   TVldAdvancedFieldType TargetType);

  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override { return TargetType; }
  // 30466 for an operand type without a text size.
  int32_t GetDataSize() override;

  TVldAdvancedFieldType TargetType;
  TVldExprNode* LengthNode = nullptr;  // one of the operands, or nil
};

class TVldExprNodeCase : public TVldExprNode {
public:
  // A searched CASE.
  TVldExprNodeCase();
  // A simple CASE over the input.
  explicit TVldExprNodeCase(std::unique_ptr<TVldExprNode> Input);
  // COALESCE over the items.
  explicit TVldExprNodeCase(TVldExprNodeArray Items);

  // Each node goes into its list and into Operands, which owns it.
  void AddWhenExpression(std::unique_ptr<TVldExprNode> Node);
  void AddResultExpression(std::unique_ptr<TVldExprNode> Node);
  void SetElseResultExpression(std::unique_ptr<TVldExprNode> Node);

  // The selected value is copied, so that a CASE never shows the bytes of
  // a record buffer that has moved on. A searched CASE takes a WHEN whose
  // condition is null as not true.
  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override;
  // First wraps the results (the items) of another type in casts to the
  // node's type.
  int32_t GetDataSize() override;

  std::vector<TVldExprNode*> WhenList;
  std::vector<TVldExprNode*> ResultList;
  TVldExprNode* ElseNode = nullptr;
  TVldExprNode* InputNode = nullptr;
  std::vector<TVldExprNode*> CoalesceItems;
  bool IsCoalesce = false;

private:
  void WrapInCast(TVldExprNode*& Entry, TVldAdvancedFieldType Type);
};

class TVldExprNodeBlob : public TVldExprNode {
public:
  using TVldExprNode::TVldExprNode;
  // The operand's base64 text decoded (docs/formats/base64.md) into bytes;
  // 30507 for a text that is no base64.
  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override { return aftBlob; }
  int32_t GetDataSize() override { return 0; }
};

}  // namespace valdrin
