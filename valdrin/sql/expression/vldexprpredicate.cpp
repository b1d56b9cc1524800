/*
 * Evaluates the predicate nodes of an SQL expression tree: comparisons, AND/OR/NOT, LIKE, IN,
 * BETWEEN, EXISTS and the null tests. A node can be asked in two ways: GetTruth answers with true,
 * false or null, while GetDataValue writes the answer into the node's own logical Value and
 * returns a pointer to it. Comparison nodes plan themselves on first use, so that a column set
 * against a written constant can be answered from the record's bytes, and they fall back to
 * comparing variants when that fails. Boolean nodes combine their operands' truths, and hand IN
 * and EXISTS over a nested query to the subquery node. Plans, cached types and the compiled LIKE
 * pattern stay in the node between records.
 */
#include "valdrin/sql/expression/vldexprpredicate.h"

#include <bitset>
#include <typeinfo>
#include <utility>
#include <vector>

#include "valdrin/foundation/vldconverts.h"
#include "platform/text.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldexprcommon.h"

namespace valdrin {

// --- Comparison ------------------------------------------------------------------

TVldExprNodeComparison::TVldExprNodeComparison(TVldDataOperator Op, std::unique_ptr<TVldExprNode> Left,
                                               std::unique_ptr<TVldExprNode> Right, bool Nulls, bool Ci, bool Pc)
    : TVldExprNodeComparison(Op, qUNDEFINED, std::move(Left), std::move(Right), Nulls, Ci, Pc) {}

TVldExprNodeComparison::TVldExprNodeComparison(TVldDataOperator Op, TVldQuantifier Quant,
                                               std::unique_ptr<TVldExprNode> Left,
                                               std::unique_ptr<TVldExprNode> Right, bool Nulls, bool Ci, bool Pc)
    : TVldExprNode(Op, Ci, Pc, std::move(Left), std::move(Right)), NullsUnknown(Nulls), Quantifier(Quant) {
  Value.Clear(bftLogical);
}

// When one operand is a narrow column and another a wide constant, the constant itself is
// converted to Varchar, so later comparisons need not widen the column for each record. Two
// columns, or two constants, leave the node untouched because both roles must be found.
void TVldExprNodeComparison::PatchWideStrings() {
  TVldExprNode::PatchWideStrings();
  TVldExprNodeField* field = nullptr;
  TVldExprNodeConst* constant = nullptr;
  // Run for every search a filter makes: the nodes' roles are asked, not
  // cast for (a constant node is a TVldExprNodeConst, a parameter too).
  for (auto& operand : Operands) {
    if (TVldExprNodeField* f = operand->AsField()) field = f;
    if (operand->IsConstant()) constant = static_cast<TVldExprNodeConst*>(operand.get());
  }
  if (!field || !constant) return;
  const bool narrowField = field->BaseType == bftChar || field->BaseType == bftVarchar;
  if (narrowField && constant->Value.IsWideStringDataType()) constant->Value.Cast(bftVarchar);
}

// Decides once which operand is the column and which the written constant, and keeps the
// constant's integer. An integer constant sets FFieldConst to the column's side. A text constant
// leaves FFieldConst at None and is planned through FTextField instead, so None means "no integer
// plan" and not "no plan".
void TVldExprNodeComparison::PlanFieldConst() {
  // Set before any return below: an operand pair that cannot be planned must not look Unplanned
  // again, or the planning would be repeated for every record.
  FFieldConst = TFieldConst::None;
  // A quantified comparison has a nested query on its right and never gets a plan. GetTruth relies
  // on this, as it tries the integer plan before it looks at Quantifier.
  if (Quantifier != qUNDEFINED || Operands.size() != 2 || !Operands[0] || !Operands[1]) return;
  for (size_t side = 0; side < 2; ++side) {
    TVldExprNodeField* field = Operands[side]->AsField();
    TVldExprNode* constant = Operands[1 - side].get();
    // A parameter takes new values: only a written constant is read once.
    if (!field || typeid(*constant) != typeid(TVldExprNodeConst)) continue;
    if (!constant->ReadIntegerValue(FConstInteger)) {
      const TVldVariant& value = *constant->GetDataValue();
      // The constant's type has to equal the column's exactly, Char with Char or Varchar with
      // Varchar, since the bytes are later compared under that one type.
      if ((field->BaseType == bftChar || field->BaseType == bftVarchar) && value.GetDataType() == field->BaseType &&
          !value.GetIsNull()) {
        // The operand pointers are remembered along with the field, so that a plan made for one
        // pair of nodes is not applied after an operand has been replaced.
        FTextField = field;
        FTextLeft = Operands[0].get();
        FTextRight = Operands[1].get();
        FTextFieldLeft = side == 0;
      }
      return;
    }
    FPlannedField = field;
    FPlannedLeft = Operands[0].get();
    FPlannedRight = Operands[1].get();
    FFieldConst = side == 0 ? TFieldConst::FieldLeft : TFieldConst::FieldRight;
    return;
  }
}

// Returns true only when both sides were delivered as integers. On false the two outputs may be
// partly filled and must not be used; the caller then compares variants.
bool TVldExprNodeComparison::ReadIntegerOperands(int64_t& Left, int64_t& Right) {
  if (FFieldConst == TFieldConst::Unplanned) PlanFieldConst();
  // This test relies on the order of the enumeration: FieldLeft and FieldRight must come after
  // Unplanned and None. The pointer checks drop the plan if either operand is no longer the node
  // it was made for.
  if (FFieldConst >= TFieldConst::FieldLeft && Operands[0].get() == FPlannedLeft &&
      Operands[1].get() == FPlannedRight) {
    if (FFieldConst == TFieldConst::FieldLeft) {
      Right = FConstInteger;
      return FPlannedField->ReadIntegerInPlace(Left);
    }
    Left = FConstInteger;
    return FPlannedField->ReadIntegerInPlace(Right);
  }
  return Operands[0]->ReadIntegerValue(Left) && Operands[1]->ReadIntegerValue(Right);
}

// Returns false, with Result untouched, whenever the bytes cannot be used: no text plan, a
// replaced operand, no text in place, or a constant that is null or has changed type. The caller
// then takes the next path.
bool TVldExprNodeComparison::CompareTextInPlace(TVldCompareResult& Result) {
  // A prefix comparison (a LIKE of a fixed prefix) takes the right
  // operand's length: the column must be the left one.
  if (!FTextField || (PartialCompare && !FTextFieldLeft) || Operands[0].get() != FTextLeft ||
      Operands[1].get() != FTextRight)
    return false;
  int32_t size = 0;
  const void* text = FTextField->NarrowTextInPlace(size);
  if (!text) return false;
  // The constant's value is fetched and its type tested again on each call, because only the node
  // was remembered by the plan, not its value.
  const TVldVariant& constant = *Operands[FTextFieldLeft ? 1 : 0]->GetDataValue();
  const TVldBaseFieldType type = FTextField->BaseType;
  if (constant.GetIsNull() || !constant.GetData() || constant.GetDataType() != type) return false;
  // As TVldVariant::Compare of the column's value (its bytes, of the
  // column's size) with the constant's.
  const int32_t partial = PartialCompare ? constant.StrLen() : -1;
  // The buffers are passed in the order the operands were written, so the result needs no
  // reversing when the column is on the right. Partial comparison is switched off with -1 in that
  // case, as the test at the top has already refused it there.
  Result = FTextFieldLeft ? CompareValueBuffers(text, constant.GetData(), type, type, false, false, partial,
                                                CaseInsensitive, size, constant.GetDataSize())
                          : CompareValueBuffers(constant.GetData(), text, type, type, false, false, -1, CaseInsensitive,
                                                constant.GetDataSize(), size);
  return true;
}

bool TVldExprNodeComparison::GetDataValueByCompare() {
  // Two non-null integers read in place (a column of the record against a
  // constant, as most filters ask) compare by value, as their variants do;
  // a text column against a text constant compares its bytes in place.
  if (FFieldConst == TFieldConst::Unplanned) PlanFieldConst();
  TVldCompareResult r;
  // The branch is empty because r is already filled in. Text in place is tried first, then
  // integers, and last the variants, which also handle nulls and mixed types.
  if (CompareTextInPlace(r)) {
  } else if (int64_t a = 0, b = 0; ReadIntegerOperands(a, b)) {
    // For 5 against 7 this gives cmprLower, so that doLT, doLE and doNE answer true below and
    // doGT, doGE and doEQ false.
    r = a < b ? cmprLower : (a > b ? cmprGreater : cmprEqual);
  } else {
    const TVldVariant& left = *Operands[0]->GetDataValue();
    const TVldVariant& right = *Operands[1]->GetDataValue();
    r = left.Compare(right, NullsUnknown, CaseInsensitive, PartialCompare);
  }
  switch (Operator) {
    case doEQ:
      return r == cmprEqual;
    case doNE:
      // With NullsUnknown only a definite lower or greater counts as different, so a result that
      // is none of lower, equal or greater gives false. Without it, everything but equality counts
      // as different.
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
      throw EVldException(err::CompareOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

// Only the left operand is evaluated here. The subquery node receives its value with the operator
// and quantifier and does the comparing; a right operand that is not a subquery is an error.
bool TVldExprNodeComparison::GetDataValueByQuantifiedCompare() {
  auto* subquery = Operands.size() > 1 && Operands[1] ? Operands[1]->AsSubquery() : nullptr;
  if (!subquery)
    throw EVldException(err::CompareOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  return subquery->QuantifiedCompare(Operator, Quantifier, *Operands[0]->GetDataValue());
}

// Gives the same answer as GetDataValue without writing to Value. The outcome is true or false
// only: this node does not return tvNull, whatever its operands hold.
TVldTruth TVldExprNodeComparison::GetTruth() {
  // A filter asks this for every record: a column against a written
  // constant is answered here from the column's bytes.
  if (FFieldConst == TFieldConst::Unplanned) PlanFieldConst();
  if (FFieldConst >= TFieldConst::FieldLeft && Operands[0].get() == FPlannedLeft &&
      Operands[1].get() == FPlannedRight) {
    int64_t column = 0;
    if (FPlannedField->ReadIntegerInPlace(column)) {
      const bool left = FFieldConst == TFieldConst::FieldLeft;
      // Puts the two numbers back into written order, so one switch serves both sides. For "5 <
      // column" with 7 in the column, a is 5 and b is 7, and doLT is true.
      const int64_t a = left ? column : FConstInteger, b = left ? FConstInteger : column;
      bool result = false;
      switch (Operator) {
        case doEQ: result = a == b; break;
        case doNE: result = a != b; break;
        case doGT: result = a > b; break;
        case doLT: result = a < b; break;
        case doGE: result = a >= b; break;
        case doLE: result = a <= b; break;
        // An operator outside the six goes to the general comparison, which raises the error for
        // it.
        default: result = GetDataValueByCompare(); break;
      }
      return result ? tvTrue : tvFalse;
    }
  }
  const bool result = Quantifier != qUNDEFINED ? GetDataValueByQuantifiedCompare() : GetDataValueByCompare();
  return result ? tvTrue : tvFalse;
}

TVldVariant* TVldExprNodeComparison::GetDataValue() {
  const bool result = Quantifier != qUNDEFINED ? GetDataValueByQuantifiedCompare() : GetDataValueByCompare();
  // The returned pointer is to the node's own Value, so the next evaluation of this node
  // overwrites what an earlier caller was given.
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

// A LIKE pattern translated once into elements. When it is a single run of literals with "%" at
// most around it, Kind names a plain string operation that replaces the element-by-element match.
struct TVldExprNodeBoolean::TCompiledPattern {
  enum TKind : uint8_t { General, Exact, Prefix, Suffix, Contains };
  enum TElementType : uint8_t { Literal, AnyOne, AnyRun };
  struct TElement {
    TElementType Type;
    // Indexed by the character as an unsigned byte, so case folding is settled while compiling and
    // costs a single bit test while matching.
    std::bitset<256> Accepts;  // of a literal: the text characters it matches
  };

  // General is the starting value on purpose: Compile returns early from several places, and
  // Elements alone is enough for a correct match there.
  TKind Kind = General;
  std::string Text;  // the literal characters, when each matches only itself
  std::vector<TElement> Elements;

  // The foundation's matcher, step for step, with each comparison of two
  // characters answered by the compiled set.
  bool MatchGeneral(std::string_view s) const {
    constexpr size_t kNone = static_cast<size_t>(-1);
    const size_t m = Elements.size();
    // si and pi walk the text and the pattern; starP is the element after the latest "%", starS
    // the text position where that run currently ends. For "%b" on "abcb", the run first swallows
    // "a", "b" matches but text is left over, so it is stretched over "abc" until the last "b"
    // ends both together.
    size_t si = 0, pi = 0, starP = kNone, starS = 0;
    while (si < s.size()) {
      if (pi < m && Elements[pi].Type == AnyRun) {
        // Only the latest "%" is remembered. Whatever an earlier one could absorb, the later one
        // can absorb too, so going back further is never needed.
        starP = ++pi;
        starS = si;
        continue;
      }
      // The cast to uint8_t matters where char is signed: characters above 127 would otherwise
      // become huge indexes outside the set.
      if (pi < m &&
          (Elements[pi].Type == AnyOne || Elements[pi].Accepts[static_cast<uint8_t>(s[si])])) {
        ++si;
        ++pi;
        continue;
      }
      if (starP == kNone) return false;
      pi = starP;
      // After a mismatch the run takes one more character and the elements after it start afresh.
      // starS only grows, so the loop ends.
      si = ++starS;
    }
    while (pi < m && Elements[pi].Type == AnyRun) ++pi;
    // Any "%" left at the end has been skipped as matching nothing; another leftover element means
    // the text was too short.
    return pi == m;
  }

  bool Match(std::string_view s) const {
    switch (Kind) {
      case Exact:
        return s == Text;
      case Prefix:
        return s.size() >= Text.size() && s.compare(0, Text.size(), Text) == 0;
      case Suffix:
        // The length test must come first: with a text shorter than Text the subtraction would
        // wrap around and compare would throw out_of_range.
        return s.size() >= Text.size() && s.compare(s.size() - Text.size(), Text.size(), Text) == 0;
      case Contains:
        return s.find(Text) != std::string_view::npos;
      default:
        return MatchGeneral(s);
    }
  }

  // Reads the pattern as the matcher does: "%" and "_" first, then the
  // escape character, which makes the next character a literal.
  static std::unique_ptr<TCompiledPattern> Compile(std::string_view p, bool useEscape, char escape, bool ci) {
    auto compiled = std::make_unique<TCompiledPattern>();
    bool plain = true;
    for (size_t pi = 0; pi < p.size();) {
      // Wildcards met here are unescaped ones, since an escaped character is consumed together
      // with its escape below. "_" rules out the plain kinds, "%" does not yet.
      if (p[pi] == '%' || p[pi] == '_') {
        compiled->Elements.push_back({p[pi] == '%' ? AnyRun : AnyOne, {}});
        plain = plain && p[pi] == '%';
        ++pi;
        continue;
      }
      char pc = p[pi];
      size_t next = pi + 1;
      // An escape that is the pattern's last character has nothing to escape and stands for
      // itself. With "!" as the escape, "a!%%" becomes the literals "a" and "%" and then a run,
      // which compiles to Prefix with the text "a%" if each literal matches only itself.
      if (useEscape && pc == escape && next < p.size()) pc = p[next++];
      TElement element{Literal, {}};
      for (int c = 0; c < 256; ++c)
        element.Accepts[static_cast<size_t>(c)] = SameAnsiChar(pc, static_cast<char>(c), ci);
      // A literal that accepts a second character, such as the other case of a letter, cannot be
      // compared byte for byte, so the whole pattern stays General.
      plain = plain && element.Accepts.count() == 1 && element.Accepts[static_cast<uint8_t>(pc)];
      compiled->Elements.push_back(element);
      compiled->Text.push_back(pc);
      pi = next;
    }
    if (!plain) return compiled;
    // Only "%" around one run of literals: a comparison or a search.
    const auto& e = compiled->Elements;
    // first and last enclose what remains once "%" is trimmed from both ends. "ab%" leaves 0 to 2
    // of 3 elements and becomes Prefix, while "a%b" keeps a run inside and stays General.
    size_t first = 0, last = e.size();
    while (first < last && e[first].Type == AnyRun) ++first;
    while (last > first && e[last - 1].Type == AnyRun) --last;
    for (size_t i = first; i < last; ++i)
      if (e[i].Type != Literal) return compiled;
    const bool leading = first > 0, trailing = last < e.size();
    // A pattern of "%" alone is trimmed from the front until nothing is left, giving Suffix with
    // an empty Text, which matches every text. An empty pattern gives Exact and matches only an
    // empty text.
    compiled->Kind = leading ? (trailing ? Contains : Suffix) : (trailing ? Prefix : Exact);
    return compiled;
  }
};

// Defined here, after the struct, because destroying an owning pointer to the compiled pattern
// needs its complete type.
TVldExprNodeBoolean::~TVldExprNodeBoolean() = default;

TVldTruth TVldExprNodeBoolean::LikeTruth() {
  const TVldVariant& value = *Operands[0]->GetDataValue();
  TVldExprNode& patternNode = *Operands[1];
  const TVldVariant& pattern = *patternNode.GetDataValue();
  // Only a null pattern makes LIKE unknown. A null value goes on and borrows the pattern's type,
  // so that a common type can still be found.
  if (pattern.GetIsNull()) return tvNull;
  const TVldBaseFieldType valueType = value.GetIsNull() ? pattern.GetDataType() : value.GetDataType();
  // The common type is looked up again only when one of the two types changes, which saves the
  // lookup for the run of records whose types stay the same.
  if (valueType != LastValueType || pattern.GetDataType() != LastPatternType) {
    LastValueType = valueType;
    LastPatternType = pattern.GetDataType();
    LastCommonType = GetCommonDataType(valueType, LastPatternType, false);
  }
  const TVldBaseFieldType common = LastCommonType;
  if (!IsStringFieldType(common) && common != bftClob && common != bftWideClob)
    throw EVldException(30120, "Not string argument in function '%s'", {std::string("LIKE")});
  const bool escape = !EscapeText.empty();
  bool matches;
  if (IsWideStringFieldType(common) || common == bftWideClob) {
    // A null value is matched as an empty text.
    const std::u16string text = value.GetIsNull() ? std::u16string() : value.GetDataAsWideString();
    const std::u16string escapeText = escape ? platform::AnsiToWide(EscapeText) : std::u16string();
    // Only the first character of the escape text is used, here as in the narrow branch. The wide
    // branch reads the pattern anew each time and does not use the compiled form.
    matches = IsWideStrMatchPattern(text, pattern.GetDataAsWideString(), escape, escape ? escapeText[0] : u'\0',
                                    CaseInsensitive);
  } else {
    if (!CompileTried) {
      CompileTried = true;
      const TVldBaseFieldType type = pattern.GetDataType();
      if (dynamic_cast<TVldExprNodeConst*>(&patternNode) && (type == bftChar || type == bftVarchar))
        Compiled = TCompiledPattern::Compile(AnsiTextOf(pattern), escape, escape ? EscapeText[0] : '\0',
                                             CaseInsensitive);
    }
    const TNarrowText text(value);
    const std::string_view seen = value.GetIsNull() ? std::string_view() : text.View;
    if (Compiled) {
      matches = Compiled->Match(seen);
    } else {
      const TNarrowText patternText(pattern);
      matches = IsStrMatchPattern(seen, patternText.View, escape, escape ? EscapeText[0] : '\0', CaseInsensitive);
    }
  }
  return matches ? tvTrue : tvFalse;
}

void TVldExprNodeBoolean::Like() {
  const TVldTruth truth = LikeTruth();
  if (truth == tvNull) SetNullOfType(Value, bftLogical);
  else Value.SetDataAsBoolean(truth == tvTrue);
}

// Leaves true, false or null in Value. NOT IN runs this first and inverts the result afterwards,
// so null has to survive as null.
void TVldExprNodeBoolean::bIn() {
  if (Operands.size() == 2) {
    if (auto* subquery = Operands[1] ? Operands[1]->AsSubquery() : nullptr) {
      bInSubquery(*subquery);
      return;
    }
  }
  SetNullOfType(Value, bftLogical);
  const TVldVariant& tested = *Operands[0]->GetDataValue();
  // Value was set to null just before, so a null tested value leaves the answer unknown without
  // reading the list.
  if (tested.GetIsNull()) return;
  for (size_t i = 1; i < Operands.size(); ++i) {
    // A null in the list matches nothing and leaves the answer false.
    if (tested.Compare(*Operands[i]->GetDataValue(), true, true, false) == cmprEqual) {
      // The first match ends the search; later list elements are not evaluated.
      Value.SetDataAsBoolean(true);
      return;
    }
  }
  Value.SetDataAsBoolean(false);
}

// Chooses how to hold the tested value by whether the subquery already has a fixed answer. If it
// does not, a run of the query may come between reading and testing, so the value is assigned to a
// local variant first.
void TVldExprNodeBoolean::bInSubquery(TVldExprNodeSubqueryBase& Subquery) {
  if (Subquery.HoldsFixedAnswer()) {
    // No run of the query comes between reading the value and testing
    // it: the value is tested where it lies.
    const TVldVariant& probe = *Operands[0]->GetDataValue();
    if (probe.GetIsNull()) SetNullOfType(Value, bftLogical);
    else Value.SetDataAsBoolean(Subquery.IsValueIn(probe));
    return;
  }
  TVldVariant tested;
  tested.Assign(*Operands[0]->GetDataValue(), true);
  // As against a list: a null is in no result, and NOT IN does not make
  // it true either.
  if (tested.GetIsNull()) {
    SetNullOfType(Value, bftLogical);
    return;
  }
  Value.SetDataAsBoolean(Subquery.IsValueIn(tested));
}

// Both bounds are included, and a null among the three operands leaves the null set on entry. For
// 5 between 5 and 9, low is equal and high is lower, which is true; with the bounds swapped, 7
// between 9 and 5 fails at the lower bound.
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

// Unlike the other predicates, EXISTS yields no null: the subquery node simply reports whether it
// has a row.
void TVldExprNodeBoolean::Exists() {
  auto* subquery = Operands.empty() || !Operands[0] ? nullptr : Operands[0]->AsSubquery();
  if (!subquery) throw EVldException(err::ExistsOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  Value.SetDataAsBoolean(subquery->Exists());
}

TVldTruth TVldExprNodeBoolean::GetTruth() {
  // Unknown stays unknown under negation, which keeps NOT, NOT LIKE and their positive forms
  // consistent for nulls.
  auto negate = [](TVldTruth t) { return t == tvNull ? tvNull : t == tvTrue ? tvFalse : tvTrue; };
  switch (Operator) {
    case doNOT:
      return negate(Operands[0]->GetTruth());
    // False decides at once, even after a null: null AND false is false, while true AND null is
    // null. The operands after a false one are not evaluated.
    case doAND: {
      TVldTruth result = tvTrue;
      for (auto& operand : Operands) {
        const TVldTruth t = operand->GetTruth();
        if (t == tvFalse) return tvFalse;
        if (t == tvNull) result = tvNull;
      }
      return result;
    }
    // The mirror image of AND: true decides at once, and a null is only reported if no later
    // operand is true.
    case doOR: {
      TVldTruth result = tvFalse;
      for (auto& operand : Operands) {
        const TVldTruth t = operand->GetTruth();
        if (t == tvTrue) return tvTrue;
        if (t == tvNull) result = tvNull;
      }
      return result;
    }
    case doLIKE:
      return LikeTruth();
    case doNOTLIKE:
      return negate(LikeTruth());
    case doISNULL:
      return Operands[0]->GetDataValue()->GetIsNull() ? tvTrue : tvFalse;
    case doISNOTNULL:
      return Operands[0]->GetDataValue()->GetIsNull() ? tvFalse : tvTrue;
    case doIN:
    case doNOTIN: {
      // Against a nested query's fixed answer the test needs no value of
      // its own: a null is in no answer, and NOT IN leaves it unknown.
      TVldExprNodeSubqueryBase* subquery =
          Operands.size() == 2 && Operands[1] ? Operands[1]->AsSubquery() : nullptr;
      // Lists and subqueries without a fixed answer take the base class's route; the shortcuts
      // below need an answer that stays put while the value is tested.
      if (!subquery || !subquery->HoldsFixedAnswer()) return TVldExprNode::GetTruth();
      // An integer read in place is looked for among the keys as it is.
      bool in = false;
      // IsIntegerIn returns whether it could decide and puts the finding into in. Comparing in
      // with the operator serves both forms: a key that is found gives true for IN and, as true
      // differs from false, false for NOT IN. If either call fails, the value is tested as a
      // variant.
      if (int64_t key = 0; Operands[0]->ReadIntegerValue(key) && subquery->IsIntegerIn(key, in))
        return in == (Operator == doIN) ? tvTrue : tvFalse;
      const TVldVariant& probe = *Operands[0]->GetDataValue();
      if (probe.GetIsNull()) return tvNull;
      return subquery->IsValueIn(probe) == (Operator == doIN) ? tvTrue : tvFalse;
    }
    default:
      return TVldExprNode::GetTruth();
  }
}

TVldVariant* TVldExprNodeBoolean::GetDataValue() {
  auto store = [this](TVldTruth t) {
    if (t == tvNull) SetNullOfType(Value, bftLogical);
    else Value.SetDataAsBoolean(t == tvTrue);
  };
  // A null result is left alone, so NOT IN and NOT BETWEEN stay unknown instead of turning true.
  auto negate = [this] {
    if (!Value.GetIsNull()) Value.SetDataAsBoolean(!Value.GetDataAsBoolean());
  };
  switch (Operator) {
    case doNOT:
    case doAND:
    case doOR:
    case doLIKE:
    case doNOTLIKE:
    case doISNULL:
    case doISNOTNULL:
      // These seven operators are computed by GetTruth and only stored here. Their cases in
      // GetTruth must therefore never ask this node for its own GetDataValue, or the two would
      // call each other without end.
      store(GetTruth());
      break;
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
    default:
      throw EVldException(err::ExistsOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

}  // namespace valdrin
