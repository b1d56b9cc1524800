/*
 * Holds the rules for column definitions and identifiers as free functions without shared changing
 * state. The two character tests build on each other and serve both the check of a name and its
 * conversion, so a change to the allowed characters reaches both. Comparing and describing
 * definitions branch on the data type, since the meaning of Specification depends on it.
 */
#include "brenmox/access/bmxprocs.h"

#include <array>

#include "brenmox/access/bmxfielddefs.h"
#include "platform/text.h"

namespace brenmox {

std::string GetDataTypeName(int32_t DataType) {
  static constexpr std::array<const char*, 19> kNames = {
      "String", "Integer", "SmallInt", "Float",    "Byte",       "Boolean",  "Date",     "Memo",     "Enumeration",
      "AutoInc", "Link",   "Blob",     "Time",     "Relation",   "DateTime", "WideString", "WideMemo", "LargeInt",
      "GUID"};
  // Type numbers start at 1 and the table at 0, so 1 picks kNames[0]; the range is tested before
  // the index is formed.
  return DataType >= 1 && DataType <= 19 ? kNames[static_cast<size_t>(DataType - 1)] : "Unknown";
}

bool IsInvalidBmxIdentFirstChar(char C) {
  // Where char is signed, the umlauts are negative values, and without this cast they would match
  // none of the cases below.
  const uint8_t c = static_cast<uint8_t>(C);
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  switch (c) {
    case 196: case 214: case 220: case 228: case 246: case 252: return false;
    default: return true;
  }
}

bool IsInvalidBmxIdentChar(char C) {
  const uint8_t c = static_cast<uint8_t>(C);
  if (!IsInvalidBmxIdentFirstChar(C)) return false;
  return !((c >= '0' && c <= '9') || c == '-' || c == '_' || c == 223);
}

int32_t IsValidBmxName(const std::string& Name) {
  // The length is in bytes, so 39 is the longest valid name. Testing for empty here also lets the
  // next line read Name[0].
  if (Name.empty() || Name.size() >= 40) return 1;
  if (IsInvalidBmxIdentFirstChar(Name[0])) return 2;
  for (size_t i = 1; i < Name.size(); ++i)
    if (IsInvalidBmxIdentChar(Name[i])) return 2;
  return 0;
}

std::string ConvertToValidBmxName(const std::string& Name) {
  if (Name.empty()) return {};
  // The first character is replaced, not prefixed: "1 st.Name" becomes "A_stName". The length is
  // not cut, so a long result can still fail IsValidBmxName, and different names can end up the
  // same.
  std::string out(1, IsInvalidBmxIdentFirstChar(Name[0]) ? 'A' : Name[0]);
  for (size_t i = 1; i < Name.size(); ++i) {
    if (!IsInvalidBmxIdentChar(Name[i])) out += Name[i];
    else if (Name[i] == ' ') out += '_';
  }
  return out;
}

namespace {
bool SameTextNoCase(const std::string& a, const std::string& b) {
  return platform::AnsiUpperCase(a) == platform::AnsiUpperCase(b);
}
}  // namespace

int8_t BmxCompareFieldDefs(const TBmxFieldDef& A, const TBmxFieldDef& B) {
  if (A.Name() != B.Name()) return -6;
  const TBmxDataType type = A.DataTypeBmx();
  if (type != B.DataTypeBmx()) return -2;
  if (B.Size() < A.Size()) return -1;
  if (A.Size() < B.Size()) return 1;
  if (!SameTextNoCase(A.Specification, B.Specification)) {
    // The types are known to be equal here, so one type chooses the code for both definitions.
    switch (type) {
      case dtEnum: return -5;
      case dtAutoInc: return -7;
      case dtLink:
      case dtRelation: return -4;
      default: return -100;
    }
  }
  if (A.Required() != B.Required()) return type == dtAutoInc ? -8 : -3;
  if (!SameTextNoCase(A.CalcExpression, B.CalcExpression)) return -9;
  return 0;
}

// Mode has no effect. A string column of size 30 that is not required gives "String with 30
// characters U"; the U marks columns that may stay empty.
int32_t BmxGetFieldDescription(int32_t /*Mode*/, const TBmxFieldDef& Def, std::string& Text) {
  const TBmxDataType type = Def.DataTypeBmx();
  const std::string name = GetDataTypeName(type);
  switch (type) {
    case dtString: Text = platform::FormatText("%s with %d characters", {name, std::to_string(Def.Size())}); break;
    case dtEnum: Text = platform::FormatText("%s from %s", {name, Def.Specification}); break;
    case dtLink:
    case dtRelation:
      // The empty case must come first, since the next test looks at the first character; "@"
      // there stands for the table itself.
      if (Def.Specification.empty()) Text = platform::FormatText("%s to unknown", {name});
      else if (Def.Specification[0] == '@') Text = platform::FormatText("%s to self", {name});
      else Text = platform::FormatText("%s to %s", {name, Def.Specification});
      break;
    default: Text = name; break;
  }
  if (!Def.Required()) Text += " U";
  return static_cast<int32_t>(Text.size());
}

}  // namespace brenmox
