#pragma once
// What an expression needs of a relational operator of an SQL statement:
// finding a column by name and reading the value of the current row, and
// for the optimiser the operator's inputs, its kind and a filter it takes
// over. The statement layer's operators implement it; expressions of
// filters and searches read their cursor instead and never see one.

#include <cstdint>
#include <memory>
#include <string>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldAO;
class TVldVariant;
namespace vldexpressions {
class TVldExpression;
}

class TVldRelationalOperator {
public:
  virtual ~TVldRelationalOperator() = default;

  // How many columns of the operator (and its inputs) answer to the name
  // and, when given, the table name; Found (may be nil) receives their
  // numbers in order. MakeAccessible makes them readable unless KeepHidden;
  // SkipHidden passes over hidden columns.
  virtual int32_t FieldExists(const std::string& FieldName, const std::string& TableName, bool MakeAccessible,
                              TVldIntegerArray* Found, bool KeepHidden, bool SkipHidden) = 0;
  // The name the operator gives column FieldNo.
  virtual std::string GetFieldName(int32_t FieldNo, bool ThisOperator) = 0;
  virtual TVldAdvancedFieldType GetFieldType(int32_t FieldNo) = 0;
  virtual int32_t GetFieldSize(int32_t FieldNo) = 0;
  virtual int32_t GetFieldPrecision(int32_t FieldNo) = 0;
  // The column's value in the current row; null when the row has none.
  virtual void GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool Flag, bool AllowHidden) = 0;

  // The operator as an operator of a statement's plan; nil for any other
  // (a correlated query asks this for every enclosing row, where a cast
  // would look the type up each time).
  virtual TVldAO* AsPlanOperator() { return nullptr; }
  // The inputs; nil where there is none.
  virtual TVldRelationalOperator* GetLeftInput() { return nullptr; }
  virtual TVldRelationalOperator* GetRightInput() { return nullptr; }
  // A join that pads one side with nulls: a condition placed below it would
  // drop the padded rows, so none passes through it.
  virtual bool IsOuterJoin() { return false; }
  // The operator that groups its input and computes aggregates.
  virtual bool IsGrouping() { return false; }
  // Takes a condition over the operator's rows; one it already has is
  // ANDed with it.
  virtual void SetFilter(std::unique_ptr<vldexpressions::TVldExpression> Filter) = 0;
};

}  // namespace valdrin
