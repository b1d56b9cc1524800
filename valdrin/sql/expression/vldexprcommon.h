#pragma once
// Helpers every unit of the expression layer shares: the names of
// operators in messages, the field type of a type name, lists of field
// names, the mirrored and the negated comparison, and views of the text a
// value holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/vldvariant.h"

namespace valdrin {

// The operator's text in messages ("=", "AND", "UPPER", "COUNT(*)"...);
// "unknown" for the others.
std::string GetOperatorName(TVldDataOperator Operator);
// The declared type of the first row of the type table with that name
// (letters of any case); aftUnknown when none.
TVldAdvancedFieldType GetFieldType(std::string_view TypeName);
// The parts of a ";"-separated list, trimmed and upper-cased; none for an
// empty text.
std::vector<std::string> FillFieldNames(std::string_view Text);
// The comparison with its operands swapped (> becomes <); doUNDEFINED for
// operators that are no comparison.
TVldDataOperator ReverseComparisonOperator(TVldDataOperator Operator);
// The negated comparison (> becomes <=).
TVldDataOperator InvertComparisonOperator(TVldDataOperator Operator);

// The text upper-cased by the engine's 8-bit case table.
std::string UpperAnsiText(std::string_view Text);

// The characters of an 8-bit text value (bftChar, bftVarchar, bftClob),
// up to its terminator and never beyond its buffer; empty for a null. The
// view lives as long as the value's buffer.
std::string_view AnsiTextOf(const TVldVariant& Value);
// The characters of a wide text value (bftWideChar, bftWideVarchar,
// bftWideClob) up to its terminator; empty for a null.
std::u16string WideTextOf(const TVldVariant& Value);

// The 8-bit text of any value: seen in place when the value is an 8-bit
// text already (so that evaluating a LIKE over a text column allocates
// nothing), converted otherwise.
class TNarrowText {
public:
  explicit TNarrowText(const TVldVariant& Value);
  TNarrowText(const TNarrowText&) = delete;
  TNarrowText& operator=(const TNarrowText&) = delete;
  std::string_view View;

private:
  std::string Owned;
};

}  // namespace valdrin
