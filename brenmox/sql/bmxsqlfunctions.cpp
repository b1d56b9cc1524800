// SQL functions, CASE and the predicates over sub-queries and full-text
// indexes: construction, copies and their SQL and native texts.
#include <algorithm>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcommand.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::u16string Wide(std::string_view ansi) { return platform::AnsiToWide(ansi); }

// One row per function whose text is a name followed by its arguments in brackets. Both text
// methods of TSqlStdFunction read the same table, so a row with a wrong Native name breaks the
// calculated expression while its SQL still looks right.
struct TStdFunctionText {
  TFunctionId Id;
  const char16_t* Sql;     // the name written before "(" in SQL
  const char16_t* Native;  // the native function's name
};

// Functions written as name(arguments) in both languages.
constexpr TStdFunctionText PlainFunctions[] = {
    {sftMax, u"MAX", u"MAX"},           {sftMin, u"MIN", u"MIN"},
    {sftMaxN, u"MAXN", u"MAXN"},        {sftMinN, u"MINN", u"MINN"},
    {sftFirst, u"FIRST", u"FIRST"},     {sftLast, u"LAST", u"LAST"},
    {sftAvg, u"AVG", u"AVG"},           {sftSum, u"SUM", u"SUM"},
    {sftCeiling, u"CEILING", u"Ceil"},  {sftFloor, u"FLOOR", u"Floor"},
    {sftUpper, u"UPPER", u"UPPER"},     {sftLower, u"LOWER", u"LOWER"},
    {sftFullTextRank, u"FULLTEXTRANK", u"FullTextRank"},
    {sftLog, u"LOG", u"Log"},           {sftFrac, u"FRAC", u"Frac"},
    {sftInt, u"INT", u"Int"},           {sftExp, u"EXP", u"Exp"},
    {sftSin, u"SIN", u"Sin"},           {sftCos, u"COS", u"Cos"},
    {sftATan, u"ARCTAN", u"ArcTan"},    {sftSqrt, u"SQRT", u"Sqrt"},
    {sftMakeDate, u"MAKEDATEX", u"MakeDate"},
    {sftMakeDateTime, u"MAKEDATETIMEX", u"MakeDateTime"},
    {sftMakeTime, u"MAKETIMEX", u"MakeTime"},
    {sftLen, u"LEN", u"Length"},        {sftChar_Length, u"CHAR_LENGTH", u"Length"},
    {sftCount, u"COUNT", u"COUNT"},
};

// Part is the word inside EXTRACT and Native a function of one argument: sftExtractWeekDay reads
// EXTRACT(WEEKDAY FROM d) in SQL and WeekDayNo(d) in the native language.
struct TExtractText {
  TFunctionId Id;
  const char16_t* Part;
  const char16_t* Native;
};

constexpr TExtractText ExtractTexts[] = {
    {sftExtractYear, u"YEAR", u"Year"},
    {sftExtractMonth, u"MONTH", u"Month"},
    {sftExtractDay, u"DAY", u"DAY"},
    {sftExtractWeekDay, u"WEEKDAY", u"WeekDayNo"},
    {sftExtractWeekDayName, u"WEEKDAYNAME", u"DayOfWeek"},
    {sftExtractHour, u"HOUR", u"Hour"},
    {sftExtractMillisecond, u"MILLISECOND", u"Millisecond"},
    {sftExtractMinute, u"MINUTE", u"Minute"},
    {sftExtractSecond, u"SECOND", u"Second"},
    {sftExtractWeek, u"WEEK", u"Week"},
};

// Null means that the id has no plain spelling. The SQL side answers that with an empty text, the
// native side with an error.
const TStdFunctionText* PlainFunction(TFunctionId id) {
  for (const TStdFunctionText& f : PlainFunctions)
    if (f.Id == id) return &f;
  return nullptr;
}

// Both text methods ask this before their switch, so an id listed in ExtractTexts never reaches a
// case label or PlainFunctions.
const TExtractText* ExtractText(TFunctionId id) {
  for (const TExtractText& e : ExtractTexts)
    if (e.Id == id) return &e;
  return nullptr;
}

// COUNT(*) is stored as COUNT of this literal.
bool IsCountStarArgument(const TBmxExpression& argument) {
  // The cast also yields null for a null factor, so an argument without a single factor is simply
  // not the star. Sign, text and data type must all match; a literal 1 of another data type keeps
  // its own text inside COUNT.
  const auto* f = dynamic_cast<const TBmxSimpleFactor*>(argument.GetSingleFactor());
  return f && f->GetKind() == sftLiteral && f->GetSign() == sfsNone && f->GetText() == u"1" &&
         f->GetDataType() == 16;
}

// The blank that TRIM trims when no characters are written.
bool IsDefaultTrimCharacters(const TBmxExpression& argument) {
  // Same test as for the star of COUNT, with a blank of data type 1. A signed factor, a longer
  // text or a computed expression is written out by the caller.
  const auto* f = dynamic_cast<const TBmxSimpleFactor*>(argument.GetSingleFactor());
  return f && f->GetKind() == sftLiteral && f->GetSign() == sfsNone && f->GetText() == u" " &&
         f->GetDataType() == 1;
}

}  // namespace

// --- Standard functions ---------------------------------------------------------------------

TSqlStdFunction::TSqlStdFunction(const TSqlStdFunction& source) : TBmxFunction(source), Id(source.Id) {}

// The range test depends on the order of the enumerators: an id inserted between sftMax and sftSum
// becomes an aggregate without any change here. sftCount and sftPick are tested by name.
bool TSqlStdFunction::IsAggregateId(TFunctionId id) { return (id >= sftMax && id <= sftSum) || id == sftCount || id == sftPick; }

bool TSqlStdFunction::GetIsAggregation() const { return IsAggregateId(Id); }

// The typeid check keeps a derived function from equalling a plain one that carries the same Id.
// CAST and PICK override this method and go straight to TBmxFunction::IsIdentical, since their own
// cast has settled the class.
bool TSqlStdFunction::IsIdentical(const TBmxFunction& other) const {
  const auto* o = dynamic_cast<const TSqlStdFunction*>(&other);
  return o && typeid(*o) == typeid(*this) && o->Id == Id && TBmxFunction::IsIdentical(other);
}

// Tries the EXTRACT table, then the special spellings, then the plain table. An id found in none
// of them gives an empty text, not an error.
std::u16string TSqlStdFunction::GetSqlExpression() const {
  if (const TExtractText* e = ExtractText(Id))
    return u"EXTRACT(" + std::u16string(e->Part) + u" FROM " + Arguments[0]->GetSqlExpression() + u")";
  switch (Id) {
    case sftCount:
      // With any other argument the break leads to the plain table, which writes COUNT with its
      // argument list.
      if (Arguments.size() == 1 && IsCountStarArgument(*Arguments[0])) return u"COUNT(*)";
      break;
    case sftSubString: {
      std::u16string s = u"SUBSTRING(" + Arguments[0]->GetSqlExpression() + u" FROM " + Arguments[1]->GetSqlExpression();
      // The length is optional: two arguments give SUBSTRING(s FROM 3), three give SUBSTRING(s
      // FROM 3 FOR 2).
      if (Arguments.size() > 2) s += u" FOR " + Arguments[2]->GetSqlExpression();
      return s + u")";
    }
    case sftTrimBoth:
    case sftTrimLeading:
    case sftTrimTrailing: {
      std::u16string s = Id == sftTrimBoth ? u"TRIM(BOTH " : Id == sftTrimLeading ? u"TRIM(LEADING " : u"TRIM(TRAILING ";
      // For TRIM the first argument holds the characters and the second the text to trim. The
      // default blank is left out, so the result reads TRIM(LEADING FROM s) where other characters
      // c give TRIM(LEADING c FROM s).
      if (!IsDefaultTrimCharacters(*Arguments[0])) s += Arguments[0]->GetSqlExpression() + u" ";
      return s + u"FROM " + Arguments[1]->GetSqlExpression() + u")";
    }
    case sftCurrent_Date: return u"CURRENT_DATE";
    case sftCurrent_Time: return u"CURRENT_TIME";
    case sftCurrent_Timestamp: return u"CURRENT_TIMESTAMP";
    // The planner's bounds of a LIKE range; no SQL text reads them back.
    case sftLikeLower: return u"LIKELOWER(" + JoinArguments(false, u", ") + u")";
    case sftLikeUpper: return u"LIKEUPPER(" + JoinArguments(false, u", ") + u")";
    default: break;
  }
  if (const TStdFunctionText* f = PlainFunction(Id)) return std::u16string(f->Sql) + u"(" + JoinArguments(false, u", ") + u")";
  return {};
}

// Follows the same order of lookups as GetSqlExpression, but ends in an error when nothing
// matches. The LIKE bounds have no case here and no plain row, so asking for their native text
// raises.
std::u16string TSqlStdFunction::GetBmxExpression() {
  if (const TExtractText* e = ExtractText(Id))
    return std::u16string(e->Native) + u"(" + Arguments[0]->GetBmxExpression() + u")";
  switch (Id) {
    case sftSubString: {
      const std::u16string a0 = Arguments[0]->GetBmxExpression();
      // Cuts the tail that begins at the start position, then shortens it from the right. For a
      // text of six characters with start 3 and length 2, RightStr takes 6 - 3 + 1 = 4 characters
      // and LeftStr keeps the first 2 of them, which are characters 3 and 4.
      std::u16string s = u"RightStr(" + a0 + u", Length(" + a0 + u") - " + Arguments[1]->GetBmxExpression() + u" + 1)";
      if (Arguments.size() > 2) s = u"LeftStr(" + s + u", " + Arguments[2]->GetBmxExpression() + u")";
      return s;
    }
    case sftTrimBoth: {
      const std::u16string chars = Arguments[0]->GetBmxExpression();
      // The right end is trimmed first and the left end of that result second. Both calls need the
      // characters, which is why their text is built once beforehand.
      return u"LTrim(RTrim(" + Arguments[1]->GetBmxExpression() + u", " + chars + u"), " + chars + u")";
    }
    case sftTrimLeading: return u"LTrim(" + Arguments[1]->GetBmxExpression() + u", " + Arguments[0]->GetBmxExpression() + u")";
    case sftTrimTrailing:
      return u"RTrim(" + Arguments[1]->GetBmxExpression() + u", " + Arguments[0]->GetBmxExpression() + u")";
    case sftCurrent_Date: return u"Today";
    case sftCurrent_Time: return u"Now";
    // Today supplies the date and Now the time of day, the same two words that stand for
    // CURRENT_DATE and CURRENT_TIME.
    case sftCurrent_Timestamp: return u"CombineDateTime(Today, Now)";
    default: break;
  }
  if (const TStdFunctionText* f = PlainFunction(Id)) return std::u16string(f->Native) + u"(" + JoinArguments(true, u", ") + u")";
  BmxEngineError(err::IllegalCharacter, std::u16string(u"SQL function"));
}

// Returns the literal text before the first wildcard, with escapes resolved. With escape ! the
// pattern 10!%_x gives 10%: the escaped percent sign is kept and the underscore ends the prefix.
// An escape of 0 means that there is none, and a pattern starting with a wildcard gives an empty
// prefix.
std::u16string TSqlStdFunction::CalcLikeLower(std::u16string_view pattern, char16_t escape) {
  std::u16string prefix;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (escape != 0 && c == escape) {
      // Advances past the escaped character so that it is not tested as a wildcard in the next
      // round. An escape at the very end of the pattern has nothing to protect and is dropped.
      if (i + 1 < pattern.size()) prefix += pattern[++i];
      continue;
    }
    if (c == u'%' || c == u'_') break;
    prefix += c;
  }
  return prefix;
}

// Shares the prefix with the lower bound and adds a tail to it. Whatever follows the first
// wildcard has no influence: ab%c and ab% give the same two bounds, so the range can narrow a
// search but cannot decide the match.
std::u16string TSqlStdFunction::CalcLikeUpper(std::u16string_view pattern, char16_t escape) {
  return CalcLikeLower(pattern, escape) + TBmxServices::MaximumStringU(255);
}

// --- CAST and PICK -------------------------------------------------------------------------

TSqlCastFunction::TSqlCastFunction(std::unique_ptr<TBmxSqlColumnDefinition> target)
    : TSqlStdFunction(sftCast), Target(std::move(target)) {}

// The copy gets its own column definition. The source is dereferenced without a test, so a cast
// must have a target before it is copied.
TSqlCastFunction::TSqlCastFunction(const TSqlCastFunction& source)
    : TSqlStdFunction(source), Target(std::make_unique<TBmxSqlColumnDefinition>(*source.Target)) {}

// Deleting through unique_ptr needs the complete type of the target, which is known in this place.
TSqlCastFunction::~TSqlCastFunction() = default;

std::u16string TSqlCastFunction::GetSqlExpression() const {
  return u"CAST(" + Arguments[0]->GetSqlExpression() + u" AS " + Target->GetTypeSqlText() + u")";
}

std::u16string TSqlCastFunction::GetBmxExpression() {
  // Only SqlType of the target reaches the native text, reduced to the name of its base type. Two
  // casts can therefore read alike here although IsIdentical tells them apart.
  return u"(" + Arguments[0]->GetBmxExpression() + u" as " +
         Wide(GetTypeName(GetBaseType(TSqlParser::GetBmxType(Target->SqlType)))) + u")";
}

bool TSqlCastFunction::IsIdentical(const TBmxFunction& other) const {
  const auto* o = dynamic_cast<const TSqlCastFunction*>(&other);
  // Targets are compared through their SQL text, the arguments by the base class.
  return o && o->Target->GetSqlExpression() == Target->GetSqlExpression() && TBmxFunction::IsIdentical(other);
}

TSqlPickFunction::TSqlPickFunction(std::unique_ptr<TBmxSearchCondition> condition)
    : TSqlStdFunction(sftPick), Condition(std::move(condition)) {}

TSqlPickFunction::TSqlPickFunction(const TSqlPickFunction& source)
    : TSqlStdFunction(source), Condition(source.Condition->Clone()) {}

TSqlPickFunction::~TSqlPickFunction() = default;

std::u16string TSqlPickFunction::GetSqlExpression() const {
  return u"PICK(" + Arguments[0]->GetSqlExpression() + u" FROM " + Condition->GetSqlExpression() + u")";
}

// The native form separates value and condition with a comma where SQL writes FROM.
std::u16string TSqlPickFunction::GetBmxExpression() {
  return u"PICK(" + Arguments[0]->GetBmxExpression() + u", " + Condition->GetBmxExpression() + u")";
}

// The condition is no part of Arguments, so the base comparison alone would treat two PICKs of the
// same value under different conditions as equal.
bool TSqlPickFunction::IsIdentical(const TBmxFunction& other) const {
  const auto* o = dynamic_cast<const TSqlPickFunction*>(&other);
  return o && o->Condition->IsIdentical(*Condition) && TBmxFunction::IsIdentical(other);
}

// Both parts must be renamed together; otherwise the condition would still refer to the old alias
// while the picked value uses the new one.
void TSqlPickFunction::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  TBmxFunction::ReplaceAlias(oldName, newName);
  Condition->ReplaceAlias(oldName, newName);
}

// Visitors see the arguments first and the condition after them. Without the second call they
// would miss whatever the condition contains.
void TSqlPickFunction::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  TBmxFunction::TraverseDepthFirst(visitor);
  Condition->TraverseDepthFirst(visitor);
}

// --- User aggregates ------------------------------------------------------------------------

TSqlUserAggregate::TSqlUserAggregate(int16_t classId, std::u16string_view className, uint8_t resultType)
    : ClassId(classId), ClassName(className) {
  ResultType = resultType;
}

// Without arguments the bare class name is written, with no empty brackets after it; the native
// text follows the same rule.
std::u16string TSqlUserAggregate::GetSqlExpression() const {
  std::u16string s = ClassName;
  if (!Arguments.empty()) s += u"(" + JoinArguments(false, u", ") + u")";
  return s;
}

std::u16string TSqlUserAggregate::GetBmxExpression() {
  std::u16string s = ClassName;
  if (!Arguments.empty()) s += u"(" + JoinArguments(true, u", ") + u")";
  return s;
}

// Id and name of the class must both agree. ResultType is not compared at this level.
bool TSqlUserAggregate::IsIdentical(const TBmxFunction& other) const {
  const auto* o = dynamic_cast<const TSqlUserAggregate*>(&other);
  return o && o->ClassId == ClassId && o->ClassName == ClassName && TBmxFunction::IsIdentical(other);
}

// Returns the id of a class that can serve as an aggregate, or 0 for an empty name, an unknown
// class or one that lacks a suitable Reset or Calculate member.
int16_t FindUserAggregate(std::string_view name) {
  if (name.empty()) return 0;
  TEasyObjectClasses& classes = EasyObjectClasses();
  const int16_t classId = classes.FindClass(name);
  const TEasyObjectClass* cls = classId > 0 ? classes.GetClass(classId) : nullptr;
  if (!cls) return 0;
  bool reset = false, calculate = false;
  // Members are numbered from 1. The flags are only ever set, so one fitting member is enough even
  // if another of the same name does not qualify.
  for (int32_t m = 1; m <= cls->GetMemberCount(); ++m) {
    const TMemberAttributes a = cls->GetMemberAttribute(m);
    if (StrCmpIAnsi(a.Name, "Reset") == 0) reset = true;
    // Reset counts by name alone, but Calculate must not be a property and needs a signature whose
    // first entry has a type code from 1 to 6. The test for an empty signature has to come before
    // the access to its first entry.
    if (StrCmpIAnsi(a.Name, "Calculate") == 0 && !a.Property && !a.Signature.empty() &&
        a.Signature[0].TypeCode >= 1 && a.Signature[0].TypeCode <= 6)
      calculate = true;
  }
  return reset && calculate ? classId : int16_t(0);
}

// --- CASE -----------------------------------------------------------------------------------

TBmxSqlCaseOperation::TBmxSqlCaseOperation(const TBmxSqlCaseOperation& source) : TBmxFactor(source) {
  // Conditions and results are paired by index, so both lists are cloned in their order. A result
  // beyond the last condition is the ELSE value, and this surplus is the only mark of an ELSE.
  for (const auto& w : source.When) When.push_back(w->Clone());
  for (const auto& t : source.Then) Then.push_back(t->Clone());
}

TBmxSqlCaseOperation::~TBmxSqlCaseOperation() = default;

void TBmxSqlCaseOperation::AddWhenCondition(std::unique_ptr<TBmxSearchCondition> condition) {
  When.push_back(std::move(condition));
}

// Called once for each condition, in the same order, and one last time without a condition if
// there is an ELSE. The text methods read Then[i] for every condition without checking that it
// exists.
void TBmxSqlCaseOperation::AddThenExpression(std::unique_ptr<TBmxExpression> expression) {
  Then.push_back(std::move(expression));
}

void TBmxSqlCaseOperation::GetInvolvedTables(std::vector<std::u16string>& tables) const {
  for (const auto& t : Then) t->GetInvolvedTables(tables);
}

// Finds the common operand x when the conditions are all of the form x = value, which allows the
// short form CASE x WHEN value. Returns null if a single condition differs or there are none. The
// pointer belongs to the first condition and must not outlive it.
const TBmxExpression* TBmxSqlCaseOperation::SimpleOperand() const {
  const TBmxExpression* operand = nullptr;
  for (const auto& w : When) {
    // A condition with a further term or factor is more than one comparison and cannot be reduced
    // to a value after WHEN.
    if (w->GetRest() || w->GetTerm()->GetRest()) return nullptr;
    const TBmxBooleanFactor* f = w->GetTerm()->GetFactor();
    // The exact typeid check rules out derived factors such as the sub-query comparison, whose
    // meaning is not covered by a left and a right side. A negation or bracket also rules out the
    // short form, which has no place to write it.
    if (typeid(*f) != typeid(TBmxBooleanFactor) || f->GetOperator() != tcoEqual || f->GetNegated() ||
        f->GetBracket() || !f->GetLeft() || !f->GetRight())
      return nullptr;
    if (!operand)
      operand = f->GetLeft();
    else if (!operand->IsIdentical(*f->GetLeft()))
      return nullptr;
  }
  return operand;
}

// The conditions x = 1 and x = 2 with results a, b and c come out as CASE x WHEN 1 THEN a WHEN 2
// THEN b ELSE c END. If the second were y = 2, both conditions would be written in full and
// nothing would follow CASE.
std::u16string TBmxSqlCaseOperation::GetSqlExpression() const {
  std::u16string s = SignText() + u"CASE";
  const TBmxExpression* operand = SimpleOperand();
  if (operand) s += u" " + operand->GetSqlExpression();
  for (std::size_t i = 0; i < When.size(); ++i) {
    s += u" WHEN ";
    s += operand ? When[i]->GetTerm()->GetFactor()->GetRight()->GetSqlExpression() : When[i]->GetSqlExpression();
    s += u" THEN " + Then[i]->GetSqlExpression();
  }
  if (Then.size() > When.size()) s += u" ELSE " + Then.back()->GetSqlExpression();
  return s + u" END";
}

// Nests one Choice per condition, each in the last argument of the one before, so earlier
// conditions take precedence. Two conditions with an ELSE give Choice(Sel(c1), r1, Choice(Sel(c2),
// r2, e)).
std::u16string TBmxSqlCaseOperation::GetBmxExpression() {
  std::u16string s = SignText();
  for (std::size_t i = 0; i < When.size(); ++i)
    s += u"Choice(Sel(" + When[i]->GetBmxExpression() + u"), " + Then[i]->GetBmxExpression() + u", ";
  // The innermost alternative is the ELSE value, or NULL if there is none, as SQL defines for a
  // CASE in which no condition holds.
  s += Then.size() > When.size() ? Then.back()->GetBmxExpression() : std::u16string(u"NULL");
  // Each condition has opened one bracket that is still unclosed, so their number equals that of
  // the conditions.
  s += std::u16string(When.size(), u')');
  return s;
}

// The operation itself comes first, then all conditions, then all results. Visitors do not meet
// the WHEN and THEN parts in the alternating order of the text.
void TBmxSqlCaseOperation::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkCaseOperation);
  for (auto& w : When) w->TraverseDepthFirst(visitor);
  for (auto& t : Then) t->TraverseDepthFirst(visitor);
}

bool TBmxSqlCaseOperation::IsIdentical(const TBmxFactor& other) const {
  const auto* o = dynamic_cast<const TBmxSqlCaseOperation*>(&other);
  // Equal sizes are required before the loops index into the other operation; the size of Then
  // also separates a CASE with ELSE from one without.
  if (!o || o->Sign != Sign || o->When.size() != When.size() || o->Then.size() != Then.size()) return false;
  for (std::size_t i = 0; i < When.size(); ++i)
    if (!When[i]->IsIdentical(*o->When[i])) return false;
  for (std::size_t i = 0; i < Then.size(); ++i)
    if (!Then[i]->IsIdentical(*o->Then[i])) return false;
  return true;
}

void TBmxSqlCaseOperation::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (auto& w : When) w->ReplaceAlias(oldName, newName);
  for (auto& t : Then) t->ReplaceAlias(oldName, newName);
}

// The ELSE value takes part too, being the last entry of Then.
void TBmxSqlCaseOperation::ResetAggregations() {
  for (auto& t : Then) t->ResetAggregations();
}

void TBmxSqlCaseOperation::CalcAggregations() {
  for (auto& t : Then) t->CalcAggregations();
}

// --- Sub-query comparisons -----------------------------------------------------------------

TBmxSqlSubQueryComparison::TBmxSqlSubQueryComparison(std::unique_ptr<TBmxSqlQuery> subQuery)
    : OwnedSubQuery(std::move(subQuery)), SubQuery(OwnedSubQuery.get()) {}

TBmxSqlSubQueryComparison::TBmxSqlSubQueryComparison(const TBmxSqlSubQueryComparison& source)
    : TBmxBooleanFactor(source),
      OwnedSubQuery(source.SubQuery ? source.SubQuery->Clone() : nullptr),
      SubQuery(OwnedSubQuery.get()),
      All(source.All) {}

TBmxSqlSubQueryComparison::~TBmxSqlSubQueryComparison() = default;

std::u16string TBmxSqlSubQueryComparison::GetSqlExpression() const {
  std::u16string s = Negated ? u"NOT " : u"";
  // SubQuery is a plain pointer to the query that OwnedSubQuery holds. It can be null, as the copy
  // constructor allows for, and the text then shows empty brackets.
  const std::u16string query = u"(" + (SubQuery ? SubQuery->GetSqlExpression() : std::u16string()) + u")";
  // EXISTS is the one form without a left operand, so Left is not touched there. ANY and ALL
  // belong to the ordinary comparisons, where a cleared All flag is written as ANY.
  switch (Operator) {
    case tcoExists: return s + u"EXISTS " + query;
    case tcoIn: return s + Left->GetSqlExpression() + u" IN " + query;
    default:
      return s + Left->GetSqlExpression() + u" " + GetSqlComparisonString(Operator) + (All ? u" ALL " : u" ANY ") +
             query;
  }
}

std::u16string TBmxSqlSubQueryComparison::GetBmxExpression(bool /*negated*/) {
  // The native language has nothing that runs a query.
  BmxEngineError(err::IllegalCharacter, std::u16string(u"SELECT"));
}

bool TBmxSqlSubQueryComparison::IsIdentical(const TBmxBooleanFactor& other) const {
  const auto* o = dynamic_cast<const TBmxSqlSubQueryComparison*>(&other);
  // The SQL text stands in for a structural comparison of the two queries. All is compared on its
  // own because the texts of EXISTS and IN do not show it.
  return o && o->All == All && o->GetSqlExpression() == GetSqlExpression() && TBmxBooleanFactor::IsIdentical(other);
}

void TBmxSqlSubQueryComparison::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  TBmxBooleanFactor::ReplaceAlias(oldName, newName);
  // The base class knows nothing of SubQuery, so references from inside it to the renamed outer
  // alias need a walk of their own.
  if (SubQuery) {
    TBmxReplaceOuterAliasVisitor visitor(oldName, newName);
    SubQuery->TraverseDepthFirst(visitor);
  }
}

// --- Full-text predicates --------------------------------------------------------------------

TBmxSqlFulltextPredicate::TBmxSqlFulltextPredicate(std::unique_ptr<TBmxExpression> searchText,
                                                   std::u16string_view tableName)
    : TableName(tableName) {
  // Keeping the search text in Left lets the inherited methods for comparing and renaming handle
  // it like any other operand.
  Left = std::move(searchText);
  Operator = tcoContains;
}

std::u16string TBmxSqlFulltextPredicate::GetSqlExpression() const {
  // An empty table name stands for all tables and is written as a star: CONTAINS(t IN *) as
  // opposed to CONTAINS(t IN Docs.*).
  return (Negated ? u"NOT " : u"") + std::u16string(u"CONTAINS(") + Left->GetSqlExpression() + u" IN " +
         (TableName.empty() ? std::u16string(u"*") : TableName + u".*") + u")";
}

std::u16string TBmxSqlFulltextPredicate::GetBmxExpression(bool /*negated*/) {
  BmxEngineError(err::IllegalCharacter, std::u16string(u"CONTAINS"));
}

// The table name is compared character by character, so names that differ only in case are not
// identical here, although ReplaceAlias would match them.
bool TBmxSqlFulltextPredicate::IsIdentical(const TBmxBooleanFactor& other) const {
  const auto* o = dynamic_cast<const TBmxSqlFulltextPredicate*>(&other);
  return o && o->TableName == TableName && TBmxBooleanFactor::IsIdentical(other);
}

void TBmxSqlFulltextPredicate::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  TBmxBooleanFactor::ReplaceAlias(oldName, newName);
  // The sizes are compared first because this form of std::equal takes its length from the first
  // range and would read past the end of a shorter oldName. CapsW on both sides makes the match
  // independent of case.
  if (TableName.size() == oldName.size() &&
      std::equal(TableName.begin(), TableName.end(), oldName.begin(),
                 [](char16_t a, char16_t b) { return CapsW(a) == CapsW(b); }))
    TableName = newName;
}


// --- Built-in functions of the expression language ------------------------------------------

void TBmxCoreFunction::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                               const TBmxOuterReferenceResolver& resolver) {
  TBmxFunction::Prepare(context, options, resolver);
  // DoCalculate looks up tables through this session, so Prepare has to run before it.
  Session = binding::SessionOf(context);
}

// The record id word is answered here from the session. Any other word has its arguments
// calculated, is encoded as a small piece of code and handed to the solver.
void TBmxCoreFunction::DoCalculate(TBmxVariant& value, int16_t& level) {
  if (Group == CurrentRecordIdGroup && Code == CurrentRecordIdCode) {
    // The argument names a table of the session: its last record id.
    const std::string name = Arguments.empty() ? std::string() : Arguments[0]->GetLiteralValueAnsi();
    // Without a session the lookup counts as failed, and a missing argument leaves the name empty;
    // both end in the unknown identifier error if no relation is found.
    TBmxRelation* relation = Session ? Session->FindRelation(name) : nullptr;
    if (!relation) BmxEngineError(err::UnknownIdentifier, name);
    // The last id is one below the next: a next id of 8 gives 7. The lower limit turns a next id
    // of 0 into 0 instead of -1.
    BmxVariantSetInt64Value(value, std::max<int32_t>(relation->ReadNextRecordId() - 1, 0));
    return;
  }
  // The arguments must be calculated before GetValue is read below. If this reports false, value
  // stays as that call left it and the solver is not asked.
  if (!DoCalculateArguments(value, level)) return;
  auto* solver = dynamic_cast<bmxcoresolver::TBmxCoreSolver*>(Solver);
  if (!solver) BmxEngineError(err::UnsupportedFeature, GetBmxFuncName(Group, Code));
  // The word with its arguments as literals, as the coder would compile
  // it: the routine reads and checks them exactly as in a native text.
  CallCode.assign(1, char(Group));
  CallCode += char(Code);
  // The first argument is preceded by tgOpen and each later one by tgAnd, so two arguments give
  // group, code, tgOpen, first literal, tgAnd, second literal, tgClose.
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    CallCode += char(i == 0 ? tgOpen : tgAnd);
    // A value that cannot be written as a literal stops the calculation with an error naming the
    // function, before any code runs.
    if (!WriteLiteral(CallCode, Arguments[i]->GetValue()))
      BmxEngineError(err::OperatorNotAllowedForOperand, std::u16string(u"(") + platform::AnsiToWide(GetBmxFuncName(Group, Code)) + u")");
  }
  // A word without arguments consists of its group and code characters alone, with no brackets.
  if (!Arguments.empty()) CallCode += char(tgClose);
  // Executing, so that the routine reports a bad argument instead of
  // answering null: the whitelisted words have no side effects.
  const bool executing = solver->GetExecuting();
  // The earlier state was saved just before, because the flag belongs to the solver and outlasts
  // this call. It must be put back on every way out.
  solver->SetExecuting(true);
  int16_t error = 0;
  try {
    error = solver->Solve(0, CallCode, value);
  } catch (...) {
    // Solve can leave by an exception as well as by an error number; without this step the solver
    // would stay in executing mode after a failed call.
    solver->SetExecuting(executing);
    throw;
  }
  solver->SetExecuting(executing);
  // Only positive numbers count as errors. The flag has already been restored, so raising here
  // leaves the solver as it was found.
  if (error > 0) BmxEngineError(error, solver->GetErrorDetail());
}

}  // namespace brenmox::bmxsql
