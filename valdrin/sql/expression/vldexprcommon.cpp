/*
 * Small stateless helpers for expression code: operator names and operator mappings, name lists,
 * and the text held in a variant. The two comparison mappings answer different questions, one for
 * swapped operands and one for a negated test, and give doUNDEFINED for an operator that is no
 * comparison. The text readers stop at the first zero character or at the variant's data size,
 * whichever comes first, and give empty text for null.
 */
#include "valdrin/sql/expression/vldexprcommon.h"

#include <cstring>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldstrutils.h"

namespace valdrin {

std::string GetOperatorName(TVldDataOperator Operator) {
  switch (Operator) {
    case doEQ:
      return "=";
    case doNE:
      return "<>";
    case doGT:
      return ">";
    case doLT:
      return "<";
    case doGE:
      return ">=";
    case doLE:
      return "<=";
    case doNOT:
      return "NOT";
    case doAND:
      return "AND";
    case doOR:
      return "OR";
    case doLIKE:
      return "LIKE";
    case doNOTLIKE:
      return "NOT LIKE";
    case doISNULL:
      return "IS NULL";
    case doISNOTNULL:
      return "IS NOT NULL";
    case doADD:
      return "+";
    case doSUB:
      return "-";
    case doMUL:
      return "*";
    case doDIV:
      return "/";
    case doCONCAT:
      return "||";
    case doUPPER:
      return "UPPER";
    case doLOWER:
      return "LOWER";
    case doTRIM:
      return "TRIM";
    case doLTRIM:
      return "LTRIM";
    case doRTRIM:
      return "RTRIM";
    case doSUM:
      return "SUM";
    case doAVG:
      return "AVG";
    case doMIN:
      return "MIN";
    case doMAX:
      return "MAX";
    case doCOUNT:
      return "COUNT";
    case doCOUNTALL:
      return "COUNT(*)";
    default:
      return "unknown";
  }
}

TVldAdvancedFieldType GetFieldType(std::string_view TypeName) { return StrToAft(TypeName); }

std::string UpperAnsiText(std::string_view Text) {
  const TVldCharTable& upper = ToUpperChars();
  std::string out(Text);
  // The cast to uint8_t keeps bytes above 127 from becoming negative indexes where char is signed.
  for (char& c : out) c = static_cast<char>(upper[static_cast<uint8_t>(c)]);
  return out;
}

// Empty text gives no names, but empty parts are kept: "a; b;" gives "A", "B" and "".
std::vector<std::string> FillFieldNames(std::string_view Text) {
  std::vector<std::string> names;
  if (Text.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(';', start);
    std::string_view part = Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!part.empty() && static_cast<uint8_t>(part.front()) <= ' ') part.remove_prefix(1);
    while (!part.empty() && static_cast<uint8_t>(part.back()) <= ' ') part.remove_suffix(1);
    names.push_back(UpperAnsiText(part));
    if (end == std::string_view::npos) break;
    // After a trailing semicolon start equals the text's size, which substr still accepts, giving
    // an empty part.
    start = end + 1;
  }
  return names;
}

// For exchanging the two sides: 5 < x becomes x > 5, so equality and inequality stay as they are.
TVldDataOperator ReverseComparisonOperator(TVldDataOperator Operator) {
  switch (Operator) {
    case doEQ:
    case doNE:
      return Operator;
    case doGT:
      return doLT;
    case doLT:
      return doGT;
    case doGE:
      return doLE;
    case doLE:
      return doGE;
    default:
      return doUNDEFINED;
  }
}

// For negating the test with its sides in place: NOT (a < b) becomes a >= b.
TVldDataOperator InvertComparisonOperator(TVldDataOperator Operator) {
  switch (Operator) {
    case doEQ:
      return doNE;
    case doNE:
      return doEQ;
    case doGT:
      return doLE;
    case doLT:
      return doGE;
    case doGE:
      return doLT;
    case doLE:
      return doGT;
    default:
      return doUNDEFINED;
  }
}

// The view points into Value's own buffer, so it must not be used once that data is changed or
// freed.
std::string_view AnsiTextOf(const TVldVariant& Value) {
  if (Value.GetIsNull() || Value.GetDataSize() <= 0) return {};
  const char* data = static_cast<const char*>(Value.GetData());
  return std::string_view(data, strnlen(data, static_cast<size_t>(Value.GetDataSize())));
}

std::u16string WideTextOf(const TVldVariant& Value) {
  std::u16string out;
  if (Value.GetIsNull() || Value.GetDataSize() <= 0) return out;
  const uint8_t* bytes = static_cast<const uint8_t*>(Value.GetData());
  const size_t count = static_cast<size_t>(Value.GetDataSize()) / 2;
  for (size_t i = 0; i < count; ++i) {
    // Units are put together low byte first whatever the host's byte order: 41 00 in hex gives
    // "A". An odd last byte is ignored.
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Character types are viewed in place, so Value must outlive this object's use; other types are
// converted into Owned, which View then refers to.
TNarrowText::TNarrowText(const TVldVariant& Value) {
  const TVldBaseFieldType type = Value.GetDataType();
  if (type == bftChar || type == bftVarchar || type == bftClob) {
    View = AnsiTextOf(Value);
  } else {
    Owned = Value.GetDataAsString();
    View = Owned;
  }
}

}  // namespace valdrin
