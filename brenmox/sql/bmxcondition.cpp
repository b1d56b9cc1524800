// Search condition trees: copies, texts, the rewriting of Optimize and
// Normalize, removal of predicates, and the three-valued combination of
// AND and OR. The evaluation of one predicate is in bmxsqleval.cpp.
#include <algorithm>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/sql/bmxexpression.h"
#include "brenmox/sql/bmxsqlnative.h"
#include "brenmox/sql/bmxsqlparser.h"

namespace brenmox::bmxsql {

namespace {

// Inverse is the operator that holds where this one fails, Opposite the one to use when the
// operands change sides. For a < b these are a >= b and b > a. tcoNone means there is no such
// operator.
struct TOperatorRow {
  const char16_t* Sql;
  const char16_t* Native;
  TBmxComparisonOperator Inverse;
  TBmxComparisonOperator Opposite;
};

// Row uses the operator's value as the index, so the rows must stay in the order of the
// enumeration. An empty Sql text marks operators without a simple infix word; the error at the end
// of GetBmxBody relies on this to name EXISTS.
constexpr TOperatorRow OperatorRows[] = {
    {u"", u"", tcoNone, tcoNone},                                 // tcoNone
    {u"IS NULL", u"", tcoIsNotNull, tcoNone},                     // tcoIsNull
    {u"IS NOT NULL", u"", tcoIsNull, tcoNone},                    // tcoIsNotNull
    {u"=", u"=", tcoUnequal, tcoEqual},                           // tcoEqual
    {u"", u"", tcoNone, tcoEqualNull},                            // tcoEqualNull
    {u"<>", u"<>", tcoEqual, tcoUnequal},                         // tcoUnequal
    {u"<", u"<", tcoGreaterOrEqual, tcoGreater},                  // tcoLess
    {u"<=", u"<=", tcoGreater, tcoGreaterOrEqual},                // tcoLessOrEqual
    {u">", u">", tcoLessOrEqual, tcoLess},                        // tcoGreater
    {u">=", u">=", tcoLess, tcoLessOrEqual},                      // tcoGreaterOrEqual
    {u"", u"", tcoNone, tcoNone},                                 // tcoIn
    {u"BETWEEN", u"BETWEEN", tcoNone, tcoNone},                   // tcoBetween
    {u"LIKE", u"LIKE", tcoNone, tcoNone},                         // tcoLike
    {u"HAS", u"HAS", tcoNone, tcoNone},                           // tcoHas
    {u"CONTAINS", u"CONTAINS", tcoNone, tcoNone},                 // tcoContains
    {u"FULLTEXTRANK", u"FULLTEXTRANK", tcoNone, tcoNone},         // tcoFullTextRank
    {u"", u"", tcoNone, tcoNone},                                 // tcoExists
};

// Bit 7 is masked off before the lookup, so 0x83 finds the same row as 3. Values beyond the table
// get the tcoNone row instead of reading past its end.
const TOperatorRow& Row(TBmxComparisonOperator op) {
  const std::size_t i = std::size_t(op & 0x7F);
  return i < std::size(OperatorRows) ? OperatorRows[i] : OperatorRows[0];
}

std::u16string Parenthesized(const std::u16string& text) { return u"(" + text + u")"; }

}  // namespace

std::u16string GetSqlComparisonString(TBmxComparisonOperator op) { return Row(op).Sql; }
std::u16string GetBmxComparisonString(TBmxComparisonOperator op) { return Row(op).Native; }
TBmxComparisonOperator GetInverseComparisonOperator(TBmxComparisonOperator op) { return Row(op).Inverse; }
TBmxComparisonOperator GetOppositeComparisonOperator(TBmxComparisonOperator op) { return Row(op).Opposite; }

// --- Predicates ---------------------------------------------------------------------------

TBmxBooleanFactor::TBmxBooleanFactor(const TBmxBooleanFactor& source)
    : TObject(),
      Solver(source.Solver),
      Left(source.Left ? source.Left->Clone() : nullptr),
      Right(source.Right ? source.Right->Clone() : nullptr),
      Lower(source.Lower ? source.Lower->Clone() : nullptr),
      ValueList(source.ValueList ? std::make_unique<TBmxSqlValueSet>(*source.ValueList) : nullptr),
      Bracket(source.Bracket ? source.Bracket->Clone() : nullptr),
      Negated(source.Negated),
      Operator(source.Operator),
      Escape(source.Escape) {
  // The operands above are cloned, so the copy can be rewritten by Optimize without touching its
  // source. The computed values go along with them.
  BmxVariantCopy(LeftValue, source.LeftValue);
  BmxVariantCopy(RightValue, source.RightValue);
}

TBmxBooleanFactor::~TBmxBooleanFactor() = default;

std::unique_ptr<TBmxBooleanFactor> TBmxBooleanFactor::Clone() const {
  return std::make_unique<TBmxBooleanFactor>(*this);
}

void TBmxBooleanFactor::SetBracket(std::unique_ptr<TBmxSearchCondition> condition) { Bracket = std::move(condition); }

// Gives up ownership and leaves the factor without a bracket. Callers do this before they
// overwrite the factor or its term, which would otherwise destroy the condition they want to keep.
std::unique_ptr<TBmxSearchCondition> TBmxBooleanFactor::ExtractBracket() { return std::move(Bracket); }

// Leaves out NOT, which GetSqlExpression puts in front. A bracket takes precedence over operator
// and operands, and a factor with neither operator text nor right side is written as its left side
// alone.
std::u16string TBmxBooleanFactor::GetSqlBody() const {
  if (Bracket) return Parenthesized(Bracket->GetSqlExpression());
  const std::u16string left = Left ? Left->GetSqlExpression() : std::u16string();
  switch (Operator) {
    case tcoIsNull: return left + u" IS NULL";
    case tcoIsNotNull: return left + u" IS NOT NULL";
    // For BETWEEN, Lower holds the lower bound and Right the upper one.
    case tcoBetween: return left + u" BETWEEN " + Lower->GetSqlExpression() + u" AND " + Right->GetSqlExpression();
    case tcoIn: return left + u" IN " + ValueList->GetSqlExpression();
    case tcoEqualNull: {
      // Optimize's null-safe equality, written as the condition it came from.
      const std::u16string right = Right->GetSqlExpression();
      // The outer brackets keep the OR together when the factor stands after NOT or inside an AND
      // chain. None are needed within, since AND binds tighter than OR.
      return u"(" + left + u" = " + right + u" OR " + left + u" IS NULL AND " + right + u" IS NULL)";
    }
    case tcoLike: {
      std::u16string s = left + u" LIKE " + Right->GetSqlExpression();
      // An Escape of 0 means that the predicate has no ESCAPE clause.
      if (Escape != 0) s += u" ESCAPE " + SqlQuoteString(std::u16string(1, Escape));
      return s;
    }
    default: break;
  }
  if (Right) return left + u" " + GetSqlComparisonString(Operator) + u" " + Right->GetSqlExpression();
  return left;
}

std::u16string TBmxBooleanFactor::GetSqlExpression() const {
  return (Negated ? u"NOT " : u"") + GetSqlBody();
}

std::u16string TBmxBooleanFactor::GetBmxExpression(bool negated) {
  // The two flags cancel out: asking for the false text of a NOT predicate gives the true text of
  // its body.
  return GetBmxBody(negated != Negated);
}

// The native text is exact in three-valued logic: a comparison with NULL
// is false natively, so the text for "true" is the comparison and the text
// for "false" the comparison with the inverse operator; NOT selects the
// other text instead of being written, since NOT over a native comparison
// with NULL would be true where SQL says unknown.
std::u16string TBmxBooleanFactor::GetBmxBody(bool negated) {
  // The request for the false text is handed down, and the condition and its terms swap AND and OR
  // on the way.
  if (Bracket) return Parenthesized(Bracket->GetBmxExpression(negated));
  switch (Operator) {
    case tcoIsNull:
    case tcoIsNotNull: {
      // IS NULL asked for its false text gives true != true, which is false, and so the NOT
      // IsUndef form. IS NOT NULL gives the plain IsUndef form in that case.
      const bool isNull = (Operator == tcoIsNull) != negated;
      return (isNull ? u"IsUndef(" : u"NOT IsUndef(") + Left->GetBmxExpression() + u")";
    }
    case tcoEqual:
    case tcoUnequal:
    case tcoLess:
    case tcoLessOrEqual:
    case tcoGreater:
    case tcoGreaterOrEqual: {
      // The false text of a < 5 is a >= 5. With a NULL neither of them holds, which stands for
      // unknown.
      const TBmxComparisonOperator op = negated ? GetInverseComparisonOperator(Operator) : Operator;
      return Left->GetBmxExpression() + u" " + GetBmxComparisonString(op) + u" " + Right->GetBmxExpression();
    }
    case tcoEqualNull: {
      const std::u16string l = Left->GetBmxExpression(), r = Right->GetBmxExpression();
      if (!negated) return u"(" + l + u" = " + r + u" OR IsUndef(" + l + u") AND IsUndef(" + r + u"))";
      // False means different values or exactly one NULL. With l NULL and r = 3 the <> does not
      // hold, so the second part has to supply the answer.
      return u"(" + l + u" <> " + r + u" OR IsUndef(" + l + u") AND NOT IsUndef(" + r + u") OR NOT IsUndef(" + l +
             u") AND IsUndef(" + r + u"))";
    }
    case tcoBetween: {
      const std::u16string l = Left->GetBmxExpression();
      const std::u16string lo = Lower->GetBmxExpression(), hi = Right->GetBmxExpression();
      if (!negated) return l + u" VON " + lo + u" BIS " + hi;
      // One violated bound is enough. For the value 9 with a NULL lower bound and the upper bound
      // 5, the second half holds, just as SQL finds NOT BETWEEN true there.
      return u"(" + l + u" < " + lo + u" OR " + l + u" > " + hi + u")";
    }
    case tcoIn: {
      const std::u16string l = Left->GetBmxExpression();
      if (!negated) return l + u" in [" + ValueList->GetBmxExpression() + u"]";
      // NOT IN becomes a chain of <> joined by AND. A NULL in the list makes its comparison fail
      // and with it the whole chain, so x NOT IN (1, NULL) is never reported as true.
      std::u16string s = u"(";
      for (int32_t i = 0; i < ValueList->GetExpressionCount(); ++i) {
        if (i > 0) s += u" AND ";
        s += l + u" <> " + ValueList->GetExpressions(i)->GetBmxExpression();
      }
      return s + u")";
    }
    case tcoLike:
    case tcoHas: {
      const std::u16string l = Left->GetBmxExpression();
      std::u16string r;
      if (Operator == tcoHas) {
        r = Right->GetBmxExpression();
      } else if (Right->GetIsLiteral()) {
        // A literal pattern can be translated now, with its escape character resolved. The sign is
        // read from the factor and written in front of the quoted text.
        const TBmxFactor* f = Right->GetSingleFactor();
        r = (f->GetSign() == sfsMinus ? u"-" : u"") +
            MakeEasyString(NativeLikePattern(Right->GetLiteralValue(), Escape));
      } else if ((Options & tpoNativeJokers) && Escape == 0) {
        r = Right->GetBmxExpression();
      } else {
        // The pattern's wildcards are known only when it is computed.
        BmxEngineError(err::IllegalCharacter, u"LIKE");
      }
      const std::u16string op = Operator == tcoLike ? u" LIKE " : u" HAS ";
      // A NULL operand makes the predicate unknown, neither true nor false;
      // the native operator refuses values that are no texts.
      std::u16string defined = u"NOT IsUndef(" + l + u")";
      // A literal right side needs no test of its own; a computed one may turn out NULL when the
      // text is evaluated.
      if (!Right->GetIsLiteral()) defined += u" AND NOT IsUndef(" + r + u")";
      if (!negated) return u"(" + defined + u" AND " + l + op + r + u")";
      // Only the operator is negated, while the tests for NULL stay as they are. A NULL operand
      // therefore makes both the true text and the false text fail.
      return u"(" + defined + u" AND NOT " + l + op + r + u")";
    }
    default: break;
  }
  // EXISTS and the predicates over full-text indexes have no native form.
  BmxEngineError(err::IllegalCharacter, GetSqlComparisonString(Operator).empty() ? std::u16string(u"EXISTS")
                                                              : GetSqlComparisonString(Operator));
}

void TBmxBooleanFactor::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  if (Left) Left->ReplaceAlias(oldName, newName);
  if (Right) Right->ReplaceAlias(oldName, newName);
  if (Lower) Lower->ReplaceAlias(oldName, newName);
  if (ValueList)
    for (int32_t i = 0; i < ValueList->GetExpressionCount(); ++i)
      ValueList->GetExpressions(i)->ReplaceAlias(oldName, newName);
  if (Bracket) Bracket->ReplaceAlias(oldName, newName);
}

// Only a bracket holds anything to rewrite. It is optimized here first, so that the term calling
// this sees the bracket in its simplest form and can decide whether to dissolve it.
void TBmxBooleanFactor::Normalize() {
  if (Bracket) Bracket->Optimize();
}

void TBmxBooleanFactor::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  // The node comes before its operands, and Right before Lower, so a visitor meets the upper bound
  // of BETWEEN before the lower one.
  visitor.Visit(this, GetSyntaxKind());
  if (Left) Left->TraverseDepthFirst(visitor);
  if (Right) Right->TraverseDepthFirst(visitor);
  if (Lower) Lower->TraverseDepthFirst(visitor);
  if (ValueList) ValueList->TraverseDepthFirst(visitor);
  if (Bracket) Bracket->TraverseDepthFirst(visitor);
}

bool TBmxBooleanFactor::IsIdentical(const TBmxBooleanFactor& other) const {
  // A derived predicate never equals one of another class, even with equal operands. Solver and
  // the computed values take no part in the comparison.
  if (typeid(other) != typeid(*this)) return false;
  if (other.Negated != Negated || other.Operator != Operator || other.Escape != Escape) return false;
  // Two absent parts count as equal, an absent and a present one do not.
  auto same = [](const auto& a, const auto& b) { return (!a && !b) || (a && b && a->IsIdentical(*b)); };
  return same(Left, other.Left) && same(Right, other.Right) && same(Lower, other.Lower) &&
         same(ValueList, other.ValueList) && same(Bracket, other.Bracket);
}

// The counter is shared by the whole search and goes up by one at each full-text predicate.
// Starting from 0 with n = 2, the first such predicate raises it to 1 and returns null, and the
// second raises it to 2 and returns itself.
TBmxBooleanFactor* TBmxBooleanFactor::GetFullTextSearchCondition(int32_t n, int32_t& counter) {
  if (Bracket) return Bracket->GetFullTextSearchCondition(n, counter);
  if (!GetIsFullText()) return nullptr;
  return ++counter == n ? this : nullptr;
}

bool TBmxBooleanFactor::Evaluate() {
  TBmxLevelArray levels;
  // Unknown counts as not true here, and the levels are dropped.
  return DoEvaluate(levels) == tbrTrue;
}

// --- Terms ----------------------------------------------------------------------------------

TBmxBooleanTerm::TBmxBooleanTerm(std::unique_ptr<TBmxBooleanFactor> factor) : Factor(std::move(factor)) {}

TBmxBooleanTerm::TBmxBooleanTerm(const TBmxBooleanTerm& source)
    : TObject(),
      Factor(source.Factor->Clone()),
      Rest(source.Rest ? std::make_unique<TBmxBooleanTerm>(*source.Rest) : nullptr) {}

TBmxBooleanTerm::~TBmxBooleanTerm() = default;

// A term is a chain of nodes with one factor each. The new node goes to the end, which keeps the
// written order.
void TBmxBooleanTerm::Append(std::unique_ptr<TBmxBooleanFactor> factor) {
  TBmxBooleanTerm* last = this;
  while (last->Rest) last = last->Rest.get();
  last->Rest = std::make_unique<TBmxBooleanTerm>(std::move(factor));
}

int32_t TBmxBooleanTerm::GetFactorCount() const {
  int32_t n = 0;
  for (const TBmxBooleanTerm* t = this; t; t = t->Rest.get()) ++n;
  return n;
}

void TBmxBooleanTerm::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                              const TBmxOuterReferenceResolver& resolver) {
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get()) t->Factor->Prepare(context, options, resolver);
}

// AND: false decides; otherwise unknown when any predicate is unknown. The
// level of a result that is not true is a relation position up to which
// the rows must change before the result can become true.
TBmxBooleanResult TBmxBooleanTerm::DoEvaluate(TBmxLevelArray& levels) {
  if (!Rest) return Factor->DoEvaluate(levels);
  TBmxBooleanResult result = tbrTrue;
  // Neutral starting values: 32767 cannot win a minimum, and -1 cannot win a maximum against a
  // level of 0 or more.
  int16_t unknownLevel = 32767, trueLevel = -1;
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get()) {
    TBmxLevelArray own;
    const TBmxBooleanResult r = t->Factor->DoEvaluate(own);
    // Later predicates are not evaluated, and an unknown seen earlier no longer counts. Only the
    // entry for false is changed in the caller's levels.
    if (r == tbrFalse) {
      levels[tbrFalse] = std::min(levels[tbrFalse], own[tbrFalse]);
      return tbrFalse;
    }
    if (r == tbrUnknown) {
      result = tbrUnknown;
      // All unknown predicates must change before the AND can become true, so the lowest level
      // governs: 3 and 1 give 1.
      unknownLevel = std::min(unknownLevel, own[tbrUnknown]);
    } else {
      trueLevel = std::max(trueLevel, own[tbrTrue]);
    }
  }
  // trueLevel is still negative if no predicate gave a level of 0 or more. Using 32767 then leaves
  // the caller's entry as it was.
  if (result == tbrUnknown)
    levels[tbrUnknown] = std::min(levels[tbrUnknown], unknownLevel);
  else
    levels[tbrTrue] = std::min(levels[tbrTrue], trueLevel < 0 ? int16_t(32767) : trueLevel);
  return result;
}

// The false text of a AND b is the false text of a OR that of b. No brackets are written here; the
// condition above adds them where the OR would otherwise mix with its AND.
std::u16string TBmxBooleanTerm::GetBmxExpression(bool negated) {
  std::u16string s;
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get()) {
    if (t != this) s += negated ? u" OR " : u" AND ";
    s += t->Factor->GetBmxExpression(negated);
  }
  return s;
}

std::u16string TBmxBooleanTerm::GetSqlExpression() const {
  std::u16string s;
  for (const TBmxBooleanTerm* t = this; t; t = t->Rest.get()) {
    if (t != this) s += u" AND ";
    s += t->Factor->GetSqlExpression();
  }
  return s;
}

void TBmxBooleanTerm::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get()) t->Factor->ReplaceAlias(oldName, newName);
}

void TBmxBooleanTerm::Normalize() {
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get()) {
    // Inner brackets are dissolved first, so ((a = 1)) shrinks to a = 1 in a single pass.
    t->Factor->Normalize();
    TBmxSearchCondition* bracket = t->Factor->GetBracket();
    // Only a bracket around a single predicate can go. With NOT in front it must stay because the
    // negation belongs to the bracket, and with several predicates there is no single factor to
    // take its place.
    if (bracket && !t->Factor->GetNegated() && !bracket->GetRest() && !bracket->GetTerm()->Rest) {
      std::unique_ptr<TBmxSearchCondition> inner = t->Factor->ExtractBracket();
      // The assignment destroys the old factor. Its bracket was extracted beforehand and lives in
      // inner, so the predicate moved out of it is still valid.
      t->Factor = std::move(inner->Term->Factor);
    }
  }
}

// Compares addresses along this chain and does not look inside brackets. True tells the caller
// that the term has lost its only factor and must itself be removed. The deleted factor is
// destroyed, so the pointer passed in must not be used afterwards.
bool TBmxBooleanTerm::DeleteFactor(TBmxBooleanFactor* factor) {
  if (Factor.get() == factor) {
    if (!Rest) {
      Factor.reset();
      return true;
    }
    // The node cannot remove itself because its parent owns it, so it takes over the next factor
    // and drops the next node instead. In a AND b AND c, deleting a leaves b in the first node.
    Factor = std::move(Rest->Factor);
    Rest = std::move(Rest->Rest);
    return false;
  }
  // Only a node without a successor returns true, so the reset drops just that last node.
  if (Rest && Rest->DeleteFactor(factor)) Rest.reset();
  return false;
}

TBmxBooleanFactor* TBmxBooleanTerm::GetFullTextSearchCondition(int32_t n, int32_t& counter) {
  for (TBmxBooleanTerm* t = this; t; t = t->Rest.get())
    if (TBmxBooleanFactor* f = t->Factor->GetFullTextSearchCondition(n, counter)) return f;
  return nullptr;
}

void TBmxBooleanTerm::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  // Each node of the chain is visited as a term of its own: a AND b AND c yields three term
  // visits, each followed by the visits of its factor.
  visitor.Visit(this, snkBooleanTerm);
  Factor->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

// Order matters: a AND b is not identical to b AND a. Chains of different length fail at the end,
// where one side is left over.
bool TBmxBooleanTerm::IsIdentical(const TBmxBooleanTerm& other) const {
  const TBmxBooleanTerm* a = this;
  const TBmxBooleanTerm* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get())
    if (!a->Factor->IsIdentical(*b->Factor)) return false;
  return !a && !b;
}

// --- Conditions ---------------------------------------------------------------------------

TBmxSearchCondition::TBmxSearchCondition(std::unique_ptr<TBmxBooleanTerm> term) : Term(std::move(term)) {}

TBmxSearchCondition::TBmxSearchCondition(const TBmxSearchCondition& source)
    : brenmox::TBmxSearchCondition(),
      TObject(),
      Term(std::make_unique<TBmxBooleanTerm>(*source.Term)),
      Rest(source.Rest ? source.Rest->Clone() : nullptr) {}

TBmxSearchCondition::~TBmxSearchCondition() = default;

std::unique_ptr<TBmxSearchCondition> TBmxSearchCondition::FromFactor(std::unique_ptr<TBmxBooleanFactor> factor) {
  return std::make_unique<TBmxSearchCondition>(std::make_unique<TBmxBooleanTerm>(std::move(factor)));
}

void TBmxSearchCondition::Append(std::unique_ptr<TBmxBooleanTerm> term) {
  TBmxSearchCondition* last = this;
  while (last->Rest) last = last->Rest.get();
  last->Rest = std::make_unique<TBmxSearchCondition>(std::move(term));
}

int32_t TBmxSearchCondition::GetTermCount() const {
  int32_t n = 0;
  for (const TBmxSearchCondition* c = this; c; c = c->Rest.get()) ++n;
  return n;
}

void TBmxSearchCondition::Prepare(TBmxDbContext* context, TBmxPrepareOptions options) {
  Prepare(context, options, TBmxOuterReferenceResolver());
}

void TBmxSearchCondition::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                                  const TBmxOuterReferenceResolver& resolver) {
  for (TBmxSearchCondition* c = this; c; c = c->Rest.get()) c->Term->Prepare(context, options, resolver);
}

// OR: true decides; otherwise unknown when any term is unknown.
TBmxBooleanResult TBmxSearchCondition::DoEvaluate(TBmxLevelArray& levels) {
  // One term decides alone, with its own levels (callers hand in fresh
  // arrays, so nothing below them needs keeping).
  if (!Rest) return Term->DoEvaluate(levels);
  // An OR is false until a term says otherwise, and an unknown term can only lift it to unknown,
  // never lower it again.
  TBmxBooleanResult result = tbrFalse;
  int16_t notTrueLevel = -1;
  for (TBmxSearchCondition* c = this; c; c = c->Rest.get()) {
    TBmxLevelArray own;
    const TBmxBooleanResult r = c->Term->DoEvaluate(own);
    // Terms behind the first true one are not evaluated.
    if (r == tbrTrue) {
      levels[tbrTrue] = std::min(levels[tbrTrue], own[tbrTrue]);
      return tbrTrue;
    }
    if (r == tbrUnknown) result = tbrUnknown;
    // Every term must stay not true; the one that can change last decides.
    notTrueLevel = std::max(notTrueLevel, own[r]);
  }
  // Only the entry of the final result is updated. A false term with level 1 and an unknown one
  // with level 3 give unknown with level 3.
  levels[result] = std::min(levels[result], notTrueLevel);
  return result;
}

bool TBmxSearchCondition::Evaluate() {
  TBmxLevelArray levels;
  return DoEvaluate(levels) == tbrTrue;
}

int16_t TBmxSearchCondition::Evaluate2() {
  TBmxLevelArray levels;
  const TBmxBooleanResult r = DoEvaluate(levels);
  // -1 stands for true. Otherwise the answer is the level of the false or unknown result, the
  // relation position described at the AND evaluation.
  return r == tbrTrue ? int16_t(-1) : levels[r];
}

std::u16string TBmxSearchCondition::GetBmxExpression(bool negated) {
  std::u16string s;
  const bool several = Rest != nullptr;
  for (TBmxSearchCondition* c = this; c; c = c->Rest.get()) {
    if (c != this) s += negated ? u" AND " : u" OR ";
    // Negated, a condition is an AND of ORs: each term needs its brackets.
    const bool group = negated && several && c->Term->Rest;
    // The false text of a AND b OR c is (not a OR not b) AND not c, with each negation written
    // into the predicate itself. The true text needs no brackets, since AND binds tighter than OR.
    s += group ? Parenthesized(c->Term->GetBmxExpression(negated)) : c->Term->GetBmxExpression(negated);
  }
  return s;
}

std::u16string TBmxSearchCondition::GetSqlExpression() const {
  std::u16string s;
  for (const TBmxSearchCondition* c = this; c; c = c->Rest.get()) {
    if (c != this) s += u" OR ";
    s += c->Term->GetSqlExpression();
  }
  return s;
}

namespace {

bool IsPlainBracket(const TBmxBooleanFactor& f) {
  return f.GetBracket() && !f.GetNegated();
}

bool IsNullTest(const TBmxBooleanFactor& f) {
  return f.GetOperator() == tcoIsNull && !f.GetNegated() && !f.GetBracket() && f.GetLeft();
}

}  // namespace

// Brings a condition into a simpler form with the same meaning. It dissolves needless brackets and
// turns a = b OR a IS NULL AND b IS NULL into the single operator tcoEqualNull.
void TBmxSearchCondition::Optimize() {
  Term->Normalize();
  // The rest is optimized as a condition of its own before its shape is tested below. A bracketed
  // second term (a IS NULL AND b IS NULL) thereby becomes the plain pair of null tests that the
  // pattern expects, and the pattern is also found in the last two terms of a longer OR.
  if (Rest) Rest->Optimize();
  // Normalize has already dissolved brackets around a single predicate. What is left here is a
  // bracket with several, whose whole chain can replace this one only if nothing else stands
  // beside it.
  if (!Rest && !Term->Rest && IsPlainBracket(*Term->Factor)) {
    std::unique_ptr<TBmxSearchCondition> inner = Term->Factor->ExtractBracket();
    Term = std::move(inner->Term);
    Rest = std::move(inner->Rest);
  }
  if (Rest && !Rest->Rest && !Term->Rest) {
    TBmxBooleanFactor& p = *Term->Factor;
    const TBmxBooleanTerm* second = Rest->Term.get();
    // NOT a <> b counts as an equality as well, since it has the same truth value as a = b.
    const bool equality = !p.GetBracket() && p.GetLeft() && p.GetRight() &&
                          ((p.GetOperator() == tcoEqual && !p.GetNegated()) ||
                           (p.GetOperator() == tcoUnequal && p.GetNegated()));
    if (equality && second->Rest && !second->Rest->Rest && IsNullTest(*second->Factor) &&
        IsNullTest(*second->Rest->Factor)) {
      const TBmxExpression& q = *second->Factor->GetLeft();
      const TBmxExpression& r = *second->Rest->Factor->GetLeft();
      // The null tests may name the two operands in either order, but they must cover both.
      if ((p.GetLeft()->IsSyntacticallyEqual(q) && p.GetRight()->IsSyntacticallyEqual(r)) ||
          (p.GetLeft()->IsSyntacticallyEqual(r) && p.GetRight()->IsSyntacticallyEqual(q))) {
        // second, q and r point into Rest and are invalid from here on, so the comparisons had to
        // come first. p belongs to Term and survives.
        Rest.reset();
        p.SetOperator(tcoEqualNull);
        // Clears the NOT of the form NOT a <> b, which would otherwise turn the new operator
        // around.
        p.SetNegated(false);
      }
    }
  }
}

void TBmxSearchCondition::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (TBmxSearchCondition* c = this; c; c = c->Rest.get()) c->Term->ReplaceAlias(oldName, newName);
}

// Works like the deletion in a term, one level up. True means that no term is left: Term is then
// null, and the condition must be discarded, because its other methods use Term without a check.
bool TBmxSearchCondition::DeleteFactor(TBmxBooleanFactor* factor) {
  if (Term->DeleteFactor(factor)) {
    if (!Rest) {
      Term.reset();
      return true;
    }
    // The following term moves up into this node, since the node is owned from outside and has to
    // stay in place.
    Term = std::move(Rest->Term);
    Rest = std::move(Rest->Rest);
    return false;
  }
  if (Rest && Rest->DeleteFactor(factor)) Rest.reset();
  return false;
}

TBmxBooleanFactor* TBmxSearchCondition::GetFullTextSearchCondition(int32_t n, int32_t& counter) {
  for (TBmxSearchCondition* c = this; c; c = c->Rest.get())
    if (TBmxBooleanFactor* f = c->Term->GetFullTextSearchCondition(n, counter)) return f;
  return nullptr;
}

void TBmxSearchCondition::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkSearchCondition);
  Term->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

// Compares term by term in the written order, so a OR b is not identical to b OR a.
bool TBmxSearchCondition::IsIdentical(const TBmxSearchCondition& other) const {
  const TBmxSearchCondition* a = this;
  const TBmxSearchCondition* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get())
    if (!a->Term->IsIdentical(*b->Term)) return false;
  return !a && !b;
}

}  // namespace brenmox::bmxsql
