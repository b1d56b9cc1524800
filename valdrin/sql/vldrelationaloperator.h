#pragma once
// What an expression needs of a relational operator of an SQL statement:
// finding a column by name and reading the value of the current row. The
// statement layer's operators implement it; expressions of filters and
// searches read their cursor instead and never see one.

#include <cstdint>
#include <string>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldVariant;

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
};

}  // namespace valdrin
