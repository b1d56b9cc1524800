/*
 * Gives tests a stable text for what the parser and evaluator produce, so that an expected result
 * is one string literal. Show writes a single value. Dump walks a tree from its root down, hands
 * constants to Show and takes operator names from kOperatorLabels by the operator's number.
 * Details that sit in the node rather than its operands, such as a quantifier or a cast's target,
 * are added to the label before the operands follow.
 */
#pragma once
// How the expression tests write values and trees: a value as its short
// type name and text, a tree as operator labels with their operands in
// parentheses ("AND(=(A,int:1),ISNULL(B))").

#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin::testing {

// "NULL", or a short type name and the value as text: "int:3", "str:abc",
// "dbl:2.5", "bool:True", "date:2008-06-12".
inline std::string Show(const TVldVariant* Value) {
  // No value at all is "none", while a value that is SQL null is "NULL", so a test can tell a
  // missing pointer from a null result.
  if (!Value) return "none";
  if (Value->GetIsNull()) return "NULL";
  // Built from pointer and size, so zero bytes inside the blob stay in the text instead of ending
  // it.
  if (Value->GetDataType() == bftBlob)
    return "blob:" + std::string(static_cast<const char*>(Value->GetData()), static_cast<size_t>(Value->GetDataSize()));
  std::string kind;
  // Widths up to 32 bits share one name: an int8 and an int32 holding 3 both give "int:3", and
  // only 64 bits shows as "int64:3".
  switch (Value->GetDataType()) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
      kind = "int";
      break;
    case bftSignedInt64:
      kind = "int64";
      break;
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32:
      kind = "uint";
      break;
    case bftSingle:
    case bftDouble:
    case bftExtended:
      kind = "dbl";
      break;
    case bftChar:
    case bftVarchar:
    case bftClob:
      kind = "str";
      break;
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob:
      kind = "wstr";
      break;
    case bftLogical:
      kind = "bool";
      break;
    case bftDate:
      kind = "date";
      break;
    case bftTime:
      kind = "time";
      break;
    case bftDateTime:
      kind = "datetime";
      break;
    default:
      kind = BftToStr(Value->GetDataType());
  }
  return kind + ":" + Value->GetDataAsString();
}

// Indexed by the operator's enum value, so the labels must stand in the order of the enum.
const char* const kOperatorLabels[] = {
    "UNDEFINED", "=",         "<>",       ">",           "<",          ">=",       "<=",      "NOT",
    "AND",       "OR",        "IN",       "NOTIN",       "EXISTS",     "BETWEEN",  "NOTBETWEEN", "LIKE",
    "NOTLIKE",   "ISNULL",    "ISNOTNULL", "TRUE",       "FALSE",      "ADD",      "SUB",     "MUL",
    "DIV",       "CONCAT",    "UPPER",    "LOWER",       "TRIM",       "LTRIM",    "RTRIM",   "LENGTH",
    "POS",       "SUBSTRING", "SUM",      "AVG",         "MIN",        "MAX",      "COUNT",   "COUNTALL",
    "SYSDATE",   "CURRENT_DATE", "CURRENT_TIME", "TODATE", "TOSTRING",  "EXTRACT",  "CAST",    "LASTAUTOINC",
    "MIMETOBIN", "ROWNUM",    "ABS",      "ACOS",        "ASIN",       "ATAN",     "CEIL",    "COS",
    "EXP",       "FLOOR",     "LOG",      "POWER",       "RAND",       "ROUND",    "SIGN",    "SIN",
    "SQR",       "SQRT",
};
// The array takes its size from its list, so this catches a label missing or too many, with doSQRT
// as the highest operator. Two labels swapped would still pass.
static_assert(std::size(kOperatorLabels) == doSQRT + 1);

// Special, when given, writes the nodes it knows (nullopt for the others).
using TDumpHook = std::function<std::optional<std::string>(const TVldExprNode*)>;

// The hook goes down with the recursion, so it is asked about nested nodes too, before their own
// type is looked at.
inline std::string Dump(const TVldExprNode* node, const TDumpHook& Special = nullptr) {
  if (!node) return "nothing";
  if (Special) {
    // The hook's text stands for the whole subtree: the operands below are not visited.
    if (std::optional<std::string> special = Special(node)) return *special;
  }
  if (const auto* field = dynamic_cast<const TVldExprNodeField*>(node))
    return field->TableName.empty() ? field->FieldName : field->TableName + "." + field->FieldName;
  if (const auto* constant = dynamic_cast<const TVldExprNodeConst*>(node)) return Show(&constant->Value);
  // Gives "SUBQ", "SUBQf", "SUBQr" or "SUBQfr" by the checks asked for; the nested query itself is
  // not written.
  if (const auto* subquery = dynamic_cast<const TVldExprNodeSubquery*>(node))
    return std::string("SUBQ") + (subquery->CheckOneField ? "f" : "") + (subquery->CheckOneRow ? "r" : "");
  std::string label = kOperatorLabels[node->Operator];
  if (const auto* comparison = dynamic_cast<const TVldExprNodeComparison*>(node)) {
    // The marks add up in this order: a partial "=" with ANY becomes "=~ANY".
    if (comparison->PartialCompare) label += "~";
    if (comparison->Quantifier == qALL) label += "ALL";
    if (comparison->Quantifier == qANY) label += "ANY";
  } else if (const auto* c = dynamic_cast<const TVldExprNodeCase*>(node)) {
    // Replaces the operator's label instead of adding to it; an input node separates "CASE" from
    // "CASEWHEN".
    label = c->IsCoalesce ? "COALESCE" : c->InputNode ? "CASE" : "CASEWHEN";
  } else if (const auto* cast = dynamic_cast<const TVldExprNodeCast*>(node)) {
    label += "<" + AftToStr(cast->TargetType) + ">";
  } else if (const auto* date = dynamic_cast<const TVldExprNodeDateFunction*>(node)) {
    if (node->Operator == doEXTRACT) label += "<" + std::to_string(date->ExtractField) + ">";
  } else if (const auto* b = dynamic_cast<const TVldExprNodeBoolean*>(node)) {
    if (!b->EscapeText.empty()) label += "<" + b->EscapeText + ">";
  } else if (const auto* aggregate = dynamic_cast<const TVldExprNodeAggregated*>(node)) {
    if (aggregate->Distinct) label += "DISTINCT";
  }
  // A node without operands gets no parentheses, so COUNTALL is not written as "COUNTALL()".
  if (node->Operands.empty()) return label;
  std::string out = label + "(";
  // The comma goes before each operand but the first, and a null operand shows as "nothing" rather
  // than being dropped, which keeps the positions readable.
  for (size_t i = 0; i < node->Operands.size(); ++i)
    out += (i ? "," : "") + Dump(node->Operands[i].get(), Special);
  return out + ")";
}

}  // namespace valdrin::testing
