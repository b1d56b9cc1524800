/*
 * Evaluates the predicates of an expression tree: comparisons, the logical connectives, and tests
 * such as LIKE, IN, BETWEEN, EXISTS and IS NULL. A caller asks a node for GetDataValue, which
 * pulls the values of its operand nodes, dispatches on the operator and returns a pointer to the
 * node's own Value. That variant is overwritten by the next evaluation, so a result has to be used
 * before the node is asked again. Comparison nodes answer true or false, while boolean nodes can
 * also answer null for unknown. Subquery operands do the work themselves for quantified
 * comparisons, IN and EXISTS.
 */
#include "valdrin/sql/vldexprpredicate.h"

#include <utility>

#include "valdrin/foundation/vldconverts.h"
#include "platform/text.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldexprcommon.h"

namespace valdrin {

// --- Comparison ------------------------------------------------------------------

TVldExprNodeComparison::TVldExprNodeComparison(TVldDataOperator Op, std::unique_ptr<TVldExprNode> Left,
                                               std::unique_ptr<TVldExprNode> Right, bool Nulls, bool Ci, bool Pc)
    : TVldExprNodeComparison(Op, qUNDEFINED, std::move(Left), std::move(Right), Nulls, Ci, Pc) {}

// A quantifier of qUNDEFINED, which the shorter constructor passes, marks a plain comparison of
// two values; GetDataValue chooses its path by it.
TVldExprNodeComparison::TVldExprNodeComparison(TVldDataOperator Op, TVldQuantifier Quant,
                                               std::unique_ptr<TVldExprNode> Left,
                                               std::unique_ptr<TVldExprNode> Right, bool Nulls, bool Ci, bool Pc)
    : TVldExprNode(Op, Ci, Pc, std::move(Left), std::move(Right)), NullsUnknown(Nulls), Quantifier(Quant) {
  Value.Clear(bftLogical);
}

// Converts a wide constant to narrow text when it is compared with a Char or Varchar field, so
// that both sides have the same kind of string. Only direct operands count: a field nested in
// another expression, or a pair without a constant, leaves everything as it is.
void TVldExprNodeComparison::PatchWideStrings() {
  TVldExprNode::PatchWideStrings();
  TVldExprNodeField* field = nullptr;
  TVldExprNodeConst* constant = nullptr;
  for (auto& operand : Operands) {
    if (auto* f = dynamic_cast<TVldExprNodeField*>(operand.get())) field = f;
    if (auto* c = dynamic_cast<TVldExprNodeConst*>(operand.get())) constant = c;
  }
  if (!field || !constant) return;
  const bool narrowField = field->BaseType == bftChar || field->BaseType == bftVarchar;
  if (narrowField && constant->Value.IsWideStringDataType()) constant->Value.Cast(bftVarchar);
}

bool TVldExprNodeComparison::GetDataValueByCompare() {
  const TVldVariant& left = *Operands[0]->GetDataValue();
  const TVldVariant& right = *Operands[1]->GetDataValue();
  // With NullsUnknown set, a result other than lower, equal or greater makes every operator below
  // false.
  const TVldCompareResult r = left.Compare(right, NullsUnknown, CaseInsensitive, PartialCompare);
  switch (Operator) {
    case doEQ:
      return r == cmprEqual;
    case doNE:
      // Not equal cannot simply be the opposite of equal when NullsUnknown is set, because an
      // unknown result would then count as true. It has to be a definite lower or greater.
      return NullsUnknown ? (r == cmprLower || r == cmprGreater) : r != cmprEqual;
    case doGT:
      return r == cmprGreater;
    case doLT:
      return r == cmprLower;
    case doGE:
      return r == cmprEqual || r == cmprGreater;
    case doLE:
      return r == cmprEqual || r == cmprLower;
    default:
      throw EVldException(30117, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

// The right operand must be a subquery node. It receives the operator, the quantifier and the left
// value, and compares that value with its own rows.
bool TVldExprNodeComparison::GetDataValueByQuantifiedCompare() {
  auto* subquery = dynamic_cast<TVldExprNodeSubqueryBase*>(Operands[1].get());
  if (!subquery) throw EVldException(30117, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  return subquery->QuantifiedCompare(Operator, Quantifier, *Operands[0]->GetDataValue());
}

TVldVariant* TVldExprNodeComparison::GetDataValue() {
  const bool result = Quantifier != qUNDEFINED ? GetDataValueByQuantifiedCompare() : GetDataValueByCompare();
  Value.SetDataAsBoolean(result);
  return &Value;
}

// --- Boolean -----------------------------------------------------------------------

TVldExprNodeBoolean::TVldExprNodeBoolean(bool Ci, bool Pc) : TVldExprNode(Ci, Pc) { Value.Clear(bftLogical); }

TVldExprNodeBoolean::TVldExprNodeBoolean(TVldDataOperator Op, bool Ci, bool Pc, std::string Escape)
    : TVldExprNode(Op, Ci, Pc), EscapeText(std::move(Escape)) {
  Value.Clear(bftLogical);
}

TVldExprNodeBoolean::TVldExprNodeBoolean(TVldDataOperator Op, bool Ci, bool Pc, std::unique_ptr<TVldExprNode> Operand1,
                                         std::unique_ptr<TVldExprNode> Operand2,
                                         std::unique_ptr<TVldExprNode> Operand3, std::string Escape)
    : TVldExprNode(Op, Ci, Pc, std::move(Operand1), std::move(Operand2), std::move(Operand3)),
      EscapeText(std::move(Escape)) {
  Value.Clear(bftLogical);
}

// Sets Value to whether the first operand matches the pattern in the second. A null pattern leaves
// the null set at the start, which NOT LIKE then keeps.
void TVldExprNodeBoolean::Like() {
  SetNullOfType(Value, bftLogical);
  const TVldVariant& value = *Operands[0]->GetDataValue();
  const TVldVariant& pattern = *Operands[1]->GetDataValue();
  if (pattern.GetIsNull()) return;
  // A null value borrows the pattern's type, so the type check and the choice between wide and
  // narrow matching depend on the pattern alone.
  const TVldBaseFieldType valueType = value.GetIsNull() ? pattern.GetDataType() : value.GetDataType();
  const TVldBaseFieldType common = GetCommonDataType(valueType, pattern.GetDataType(), false);
  if (!IsStringFieldType(common) && common != bftClob && common != bftWideClob)
    throw EVldException(30120, "Not string argument in function '%s'", {std::string("LIKE")});
  // An empty EscapeText means no escape character; of a longer text only the first character is
  // used.
  const bool escape = !EscapeText.empty();
  bool matches;
  if (IsWideStringFieldType(common) || common == bftWideClob) {
    // A null value is matched as an empty text.
    const std::u16string text = value.GetIsNull() ? std::u16string() : value.GetDataAsWideString();
    const std::u16string escapeText = escape ? platform::AnsiToWide(EscapeText) : std::u16string();
    matches = IsWideStrMatchPattern(text, pattern.GetDataAsWideString(), escape, escape ? escapeText[0] : u'\0',
                                    CaseInsensitive);
  } else {
    // The matcher works on views taken from these two objects, so they are named locals that live
    // until it returns.
    const TNarrowText text(value);
    const TNarrowText patternText(pattern);
    matches = IsStrMatchPattern(value.GetIsNull() ? std::string_view() : text.View, patternText.View, escape,
                                escape ? EscapeText[0] : '\0', CaseInsensitive);
  }
  Value.SetDataAsBoolean(matches);
}

void TVldExprNodeBoolean::bIn() {
  // A subquery is looked for only when there is exactly one operand after the tested value. A list
  // such as x IN (1, 2, 3) has four operands and goes to the loop below.
  if (Operands.size() == 2) {
    if (auto* subquery = dynamic_cast<TVldExprNodeSubqueryBase*>(Operands[1].get())) {
      bInSubquery(*subquery);
      return;
    }
  }
  SetNullOfType(Value, bftLogical);
  const TVldVariant& tested = *Operands[0]->GetDataValue();
  // Value is still null here, so both IN and NOT IN yield null for a null tested value.
  if (tested.GetIsNull()) return;
  for (size_t i = 1; i < Operands.size(); ++i) {
    // A null in the list matches nothing and leaves the answer false.
    if (tested.Compare(*Operands[i]->GetDataValue(), true, true, false) == cmprEqual) {
      Value.SetDataAsBoolean(true);
      return;
    }
  }
  Value.SetDataAsBoolean(false);
}

void TVldExprNodeBoolean::bInSubquery(TVldExprNodeSubqueryBase& Subquery) {
  TVldVariant tested;
  tested.Assign(*Operands[0]->GetDataValue(), true);
  Value.SetDataAsBoolean(Subquery.IsValueIn(tested));
}

// Both bounds are included: for 10 BETWEEN 10 AND 20 the low comparison is equal and the high one
// lower, which gives true, while 25 is greater than the upper bound and gives false. Bounds in
// reverse order match nothing. A null among the three operands leaves the result null.
void TVldExprNodeBoolean::Between() {
  SetNullOfType(Value, bftLogical);
  const TVldVariant& value = *Operands[0]->GetDataValue();
  const TVldVariant& lower = *Operands[1]->GetDataValue();
  const TVldVariant& upper = *Operands[2]->GetDataValue();
  if (value.GetIsNull() || lower.GetIsNull() || upper.GetIsNull()) return;
  const TVldCompareResult low = value.Compare(lower, true, true, false);
  const TVldCompareResult high = value.Compare(upper, true, true, false);
  Value.SetDataAsBoolean((low == cmprEqual || low == cmprGreater) && (high == cmprEqual || high == cmprLower));
}

void TVldExprNodeBoolean::Exists() {
  auto* subquery = Operands.empty() ? nullptr : dynamic_cast<TVldExprNodeSubqueryBase*>(Operands[0].get());
  if (!subquery) throw EVldException(30116, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  Value.SetDataAsBoolean(subquery->Exists());
}

TVldVariant* TVldExprNodeBoolean::GetDataValue() {
  // Turns the positive test into its NOT form. A null stays null, since the opposite of unknown is
  // still unknown.
  auto negate = [this] {
    if (!Value.GetIsNull()) Value.SetDataAsBoolean(!Value.GetDataAsBoolean());
  };
  switch (Operator) {
    case doNOT: {
      const TVldVariant& operand = *Operands[0]->GetDataValue();
      if (operand.GetIsNull()) SetNullOfType(Value, bftLogical);
      else Value.SetDataAsBoolean(!operand.GetDataAsBoolean());
      break;
    }
    case doAND: {
      Value.SetDataAsBoolean(true);
      // A false operand settles the answer and stops the loop, so later operands are not
      // evaluated. A null is only noted, because a later false must still win: true, null, false
      // gives false, but true, null, true stays null.
      for (auto& operand : Operands) {
        const TVldVariant& v = *operand->GetDataValue();
        if (v.GetIsNull()) {
          SetNullOfType(Value, bftLogical);
        } else if (!v.GetDataAsBoolean()) {
          Value.SetDataAsBoolean(false);
          break;
        }
      }
      break;
    }
    case doOR: {
      Value.SetDataAsBoolean(false);
      // The mirror image of AND: a true operand settles the answer, even after a null. Thus false,
      // null, true gives true, and false, null, false gives null.
      for (auto& operand : Operands) {
        const TVldVariant& v = *operand->GetDataValue();
        if (v.GetIsNull()) {
          SetNullOfType(Value, bftLogical);
        } else if (v.GetDataAsBoolean()) {
          Value.SetDataAsBoolean(true);
          break;
        }
      }
      break;
    }
    case doIN:
      bIn();
      break;
    case doNOTIN:
      bIn();
      negate();
      break;
    case doEXISTS:
      Exists();
      break;
    case doBETWEEN:
      Between();
      break;
    case doNOTBETWEEN:
      Between();
      negate();
      break;
    case doLIKE:
      Like();
      break;
    case doNOTLIKE:
      Like();
      negate();
      break;
    case doISNULL:
      // Unlike the other tests, this one and its opposite turn a null operand into a definite true
      // or false.
      Value.SetDataAsBoolean(Operands[0]->GetDataValue()->GetIsNull());
      break;
    case doISNOTNULL:
      Value.SetDataAsBoolean(!Operands[0]->GetDataValue()->GetIsNull());
      break;
    default:
      throw EVldException(30116, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

}  // namespace valdrin
