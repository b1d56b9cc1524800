// Value expression trees: construction, copies, comparison, alias
// replacement, the type rules, and their SQL and native texts. What binds a
// tree to an evaluation context and computes it is in bmxsqleval.cpp.
#include "brenmox/sql/bmxexpression.h"

#include <algorithm>

#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxsqlnative.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::u16string Wide(std::string_view ansi) { return platform::AnsiToWide(ansi); }

// Folds one code unit at a time with CapsW, so two texts of different length can never be equal
// and the size test settles those first.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (CapsW(a[i]) != CapsW(b[i])) return false;
  return true;
}

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The type codes whose literals are written as quoted text in SQL. GetBmxExpression tests a list
// of its own that lacks 8, so a literal of type 8 goes through value conversion there.
bool IsStringType(uint8_t t) { return t == 0 || t == 1 || t == 7 || t == 8 || t == 11 || t == 18 || t == 19 || t == 21; }

// Whether the scanner reads the text back as one number token whose
// conversion succeeds.
bool ReadsAsNumber(std::u16string_view text) {
  // The text must start with a digit. A leading minus is refused here because a factor keeps its
  // sign apart from its text and SignText prints it.
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  TSqlParser parser;
  parser.SetText(text);
  try {
    parser.InitParsing(nullptr);
    // The token text must equal the whole input, so a number followed by anything else in the text
    // is refused.
    if (parser.GetToken() != sqltNumber || parser.GetTokenText() != text) return false;
    parser.ReadNextToken();
    if (parser.GetToken() != sqltEndOfStatement) return false;
  } catch (const ESqlParser&) {
    // A scanner error only means that the text is no plain number. The caller then quotes it, so
    // making the SQL text does not fail; exceptions of other types still pass through.
    return false;
  }
  TBmxVariant value;
  // A result of 0 counts as success. The converted value itself is dropped, as only the answer
  // matters here.
  return ParseNumericLiteral(text, value) == 0;
}

// Keeps the list sorted and free of duplicates: adding "b" to {"a", "c"} puts it at index 1, and
// adding it again changes nothing. The comparison is exact, so "T" and "t" are two entries. An
// empty name is ignored.
void AddInvolvedTable(std::vector<std::u16string>& tables, std::u16string table) {
  if (table.empty()) return;
  const auto at = std::lower_bound(tables.begin(), tables.end(), table);
  if (at == tables.end() || *at != table) tables.insert(at, std::move(table));
}

}  // namespace

// Maps the type kinds 1 to 6 to column data types for SetTypeCast. A kind outside that range gives
// sdtUnknown and raises no error.
uint8_t EasyTypeToDataType(int16_t kind) {
  switch (kind) {
    case 1: return 20;
    case 2: return 3;
    case 3: return 18;
    case 4: return 13;
    case 5: return 6;
    case 6: return 17;
    default: return sdtUnknown;
  }
}

std::string SqlDataTypeName(uint8_t dataType) {
  // The null type is looked up under -1 in the column type names, not under its own code.
  if (dataType == sdtNull) return std::string(GetColumnTypeName(-1));
  return std::string(GetColumnTypeName(dataType));
}

// --- Type rules ----------------------------------------------------------------------

uint8_t AddSubtractType(uint8_t left, uint8_t right, uint8_t op) {
  // The cases go by the exact left type but mostly by the base type of the right one, so swapping
  // the operands can change the result or turn it into an error. The base type tests come first in
  // a case; the exact date and time pairs are reached only when those do not match.
  const int16_t rightBase = GetBaseType(right);
  const bool plus = op == seoPlus;
  // Raises the type mismatch error. The result type only lets each case write "return
  // mismatch(...)": the lambda has no return statement and relies on BmxEngineError not coming
  // back. With rightFirst the message reads right->left instead of left->right.
  auto mismatch = [&](bool rightFirst) -> uint8_t {
    const std::string a = SqlDataTypeName(rightFirst ? right : left);
    const std::string b = SqlDataTypeName(rightFirst ? left : right);
    BmxEngineError(err::TypeMismatch, a + "->" + b);
  };
  switch (left) {
    case 1:
    case 18:
      // Texts can only be joined. Minus is refused before the right type is looked at, so it gives
      // the operator error even where the types would not match either.
      if (!plus) BmxEngineError(err::OperatorNotAllowedForOperand, "- & " + SqlDataTypeName(left));
      // Only 1 + 1 stays 1. As soon as one side is 18 the result is 18, so 1 + 18 and 18 + 1
      // agree.
      if (right == 1 && left == 1) return 1;
      if (right == 1 || right == 18) return 18;
      return mismatch(true);
    case 2:
    case 4:
    case 16:
    case 20:
      // The left type is not kept: 2, 4, 16 and 20 all give 20 with a right side of base type 1,
      // and 3 with one of base type 2.
      if (rightBase == 1) return 20;
      if (rightBase == 2) return 3;
      return mismatch(false);
    case 3:
      if (rightBase == 1 || rightBase == 2) return 3;
      return mismatch(false);
    case 6:
      // Type 6 is written as DATE, 13 as TIME and 17 as TIMESTAMP in the SQL text. A date moved by
      // a base type 1 value stays a date, while base type 2 makes it a timestamp.
      if (rightBase == 1) return 6;
      if (rightBase == 2) return 17;
      // One date minus another gives 16, a plain number. Adding two dates does not pass this test.
      if (!plus && right == 6) return 16;
      if (!plus && right == 17) return 17;
      return mismatch(false);
    case 13:
      if (rightBase == 1 || rightBase == 2) return 13;
      // The difference of two times is type 3, not a time. Adding or subtracting a number, handled
      // above, keeps the time type.
      if (!plus && right == 13) return 3;
      return mismatch(false);
    case 17:
      if (rightBase == 1 || rightBase == 2) return 17;
      if (!plus && (right == 6 || right == 17)) return 3;
      return mismatch(false);
    default: return mismatch(false);
  }
}

// Multiplying gives 20 only when both operands have base type 1, otherwise 3. Dividing gives 3
// even for two operands of base type 1; DIV and MOD give 20. Unlike AddSubtractType, it raises no
// error for any pair of operand types.
uint8_t TermOperatorType(uint8_t left, uint8_t right, TBmxTermOperator op) {
  switch (op) {
    case ttoMultiply: return GetBaseType(left) == 1 && GetBaseType(right) == 1 ? 20 : 3;
    case ttoDivide: return 3;
    default: return 20;
  }
}

// --- Factors -----------------------------------------------------------------------------

TBmxFactor::TBmxFactor(const TBmxFactor& source) : TObject(), Sign(source.Sign), DataType(source.DataType) {
  // The copy takes over a literal's converted value, so GetBmxExpression on the copy need not
  // convert the text again.
  BmxVariantCopy(Cache, source.Cache);
}

// Gives an empty text when no sign was written, so the text makers can put it in front
// unconditionally. An explicit plus is kept.
std::u16string TBmxFactor::SignText() const {
  switch (Sign) {
    case sfsMinus: return u"-";
    case sfsPlus: return u"+";
    default: return {};
  }
}

// The nested expression and the function are cloned, so the copy can be changed without touching
// the source. Variable is not cloned: source and copy refer to the same variable.
TBmxSimpleFactor::TBmxSimpleFactor(const TBmxSimpleFactor& source)
    : TBmxFactor(source),
      Variables(source.Variables),
      Kind(source.Kind),
      Text(source.Text),
      ParameterName(source.ParameterName),
      Positional(source.Positional),
      SubExpression(source.SubExpression ? source.SubExpression->Clone() : nullptr),
      Function(source.Function ? source.Function->Clone() : nullptr),
      Variable(source.Variable),
      Accessor(source.Accessor),
      RltnPos(source.RltnPos),
      ColumnNo(source.ColumnNo),
      KeyField(source.KeyField),
      FieldSize(source.FieldSize),
      Nullable(source.Nullable),
      FromKey(source.FromKey) {}

TBmxSimpleFactor::~TBmxSimpleFactor() = default;

// Each of these setters changes the kind and its own fields only. A nested expression or function
// set earlier stays in place, and the tree walks test those pointers, not the kind.
void TBmxSimpleFactor::SetColumnName(std::u16string_view name) {
  Kind = sftColumn;
  Text = name;
}

// The expression must not be null: once the kind is sftExpression, the text, comparison and
// constant tests use SubExpression without checking it.
void TBmxSimpleFactor::SetExpression(std::unique_ptr<TBmxExpression> expression) {
  Kind = sftExpression;
  SubExpression = std::move(expression);
}

void TBmxSimpleFactor::SetLiteralValue(std::u16string_view text, uint8_t dataType) {
  Kind = sftLiteral;
  Text = text;
  DataType = dataType;
  // GetBmxExpression converts the text only while the cache is empty. Without this a reused factor
  // would go on printing its former value.
  BmxVariantClear(Cache);
}

// A positional parameter is written as "?" in SQL, but its name is still stored and still counts
// in the comparisons.
void TBmxSimpleFactor::SetParameterName(std::u16string_view name, bool positional) {
  Kind = sftParameter;
  ParameterName = name;
  Positional = positional;
}

void TBmxSimpleFactor::SetSqlFunction(std::unique_ptr<TBmxFunction> function) {
  Kind = sftFunction;
  Function = std::move(function);
}

// True only when the factor itself is an aggregate function. An aggregate inside parentheses does
// not count, since that factor is of kind sftExpression.
bool TBmxSimpleFactor::GetIsAggregation() const { return Kind == sftFunction && Function->GetIsAggregation(); }

// Constant means not depending on a column of this query. Parameters and outer references
// therefore count as constant, and a function or nested expression answers for itself.
bool TBmxSimpleFactor::GetIsConstant() const {
  switch (Kind) {
    case sftLiteral:
    case sftParameter:
    case sftOuterReference: return true;
    case sftFunction: return Function->GetIsConstant();
    case sftExpression: return SubExpression->GetIsConstant();
    default: return false;
  }
}

// Another kind of factor and an empty literal both give an empty text, so a caller who must tell
// them apart has to look at the kind.
std::u16string TBmxSimpleFactor::GetLiteralValue() const { return Kind == sftLiteral ? Text : std::u16string(); }

std::string TBmxSimpleFactor::GetLiteralValueAnsi() const { return platform::WideToAnsi(GetLiteralValue()); }

void TBmxSimpleFactor::GetInvolvedTables(std::vector<std::u16string>& tables) const {
  switch (Kind) {
    case sftColumn: {
      // The part before the first dot is the table: "c.Name" adds "c". A column without a dot adds
      // nothing, and outer references are not counted at all.
      const std::size_t dot = Text.find(u'.');
      if (dot != std::u16string::npos) AddInvolvedTable(tables, Text.substr(0, dot));
      break;
    }
    case sftFunction: Function->GetInvolvedTables(tables); break;
    case sftExpression: SubExpression->GetInvolvedTables(tables); break;
    default: break;
  }
}

// Writes a form meant to be read back with the same meaning. The sign comes first for every kind,
// in front of the parenthesis too: a negated nested expression gives -(...).
std::u16string TBmxSimpleFactor::GetSqlExpression() const {
  std::u16string s = SignText();
  switch (Kind) {
    case sftFunction: s += Function->GetSqlExpression(); break;
    case sftExpression: s += u"(" + SubExpression->GetSqlExpression() + u")"; break;
    case sftLiteral:
      if (DataType == sdtNull) {
        // A null written by the user keeps its own spelling, such as "Null". Any other text under
        // the null type becomes NULL.
        s += EqualIgnoringCase(Text, u"NULL") ? Text : std::u16string(u"NULL");
      } else if (DataType == 6) {
        // The keyword in front keeps the type. The quoted text alone would read back as a plain
        // string.
        s += u"DATE " + SqlQuoteString(Text);
      } else if (DataType == 13) {
        s += u"TIME " + SqlQuoteString(Text);
      } else if (DataType == 17) {
        s += u"TIMESTAMP " + SqlQuoteString(Text);
      } else if (DataType == 5 && (EqualIgnoringCase(Text, u"TRUE") || EqualIgnoringCase(Text, u"FALSE"))) {
        // Only the two keywords may stand bare. Any other text of type 5 is excluded from the
        // number test below and ends up quoted.
        s += Text;
      } else if (!IsStringType(DataType) && DataType != 5 && ReadsAsNumber(Text)) {
        // A number is written bare only if the scanner would take it as one number, so 15 stays 15
        // while a text such as "15 x" under a numeric type is quoted.
        s += Text;
      } else {
        // Texts, and whatever would not read back as it was written.
        s += SqlQuoteString(Text);
      }
      break;
    case sftColumn: s += SqlColumnName(Text); break;
    case sftParameter: s += Positional ? std::u16string(u"?") : u":" + ParameterName; break;
    case sftOuterReference: s += SqlColumnName(Variable ? Variable->GetName() : Text); break;
    default: break;
  }
  return s;
}

// Not const, unlike GetSqlExpression, because a literal's value may be converted and cached on the
// way.
std::u16string TBmxSimpleFactor::GetBmxExpression() {
  std::u16string s = SignText();
  switch (Kind) {
    case sftFunction: s += Function->GetBmxExpression(); break;
    case sftExpression: s += u"(" + SubExpression->GetBmxExpression() + u")"; break;
    case sftLiteral:
      // An empty text means null except for types 1 and 18, where it is a real empty string. An
      // empty literal of type 20 thus gives null, and one of type 18 goes to MakeEasyString.
      if (DataType == sdtNull || (Text.empty() && DataType != 1 && DataType != 18)) {
        s += u"null";
      } else if (DataType == 0 || DataType == 1 || DataType == 7 || DataType == 11 || DataType == 18 ||
                 DataType == 19 || DataType == 21) {
        s += MakeEasyString(Text);
      } else {
        // Converted on first use and kept in the cache, so asking for the text again reuses the
        // value.
        if (BmxVariantIsEmpty(Cache)) SqlLiteralToValue(Text, DataType, nullptr, Cache, false);
        s += NativeLiteral(Cache);
      }
      break;
    case sftColumn: s += u"${" + NativeBraceName(Text) + u"}"; break;
    case sftOuterReference:
      // The text set on the factor comes first here and the variable's name is used only when it
      // is empty. GetSqlExpression prefers the variable's name.
      s += u"${" + NativeBraceName(Text.empty() && Variable ? Variable->GetName() : Text) + u"}";
      break;
    case sftParameter:
      // A parameter's value is not known when the text is made.
      BmxEngineError(err::ExpressionHasNoValue, u":" + ParameterName);
    default: break;
  }
  return s;
}

std::unique_ptr<TBmxFactor> TBmxSimpleFactor::Clone() const { return std::make_unique<TBmxSimpleFactor>(*this); }

// The node is visited before its children, so a visitor sees an expression before the parts it is
// made of.
void TBmxSimpleFactor::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkSimpleFactor);
  if (SubExpression) SubExpression->TraverseDepthFirst(visitor);
  if (Function) Function->TraverseDepthFirst(visitor);
}

// The loose comparison. Letter case is ignored in every text, so T.Name equals t.name, and neither
// a literal's type nor whether a parameter is positional is looked at. IsIdentical checks those as
// well.
bool TBmxSimpleFactor::IsSyntacticallyEqual(const TBmxFactor& other) const {
  const auto* o = dynamic_cast<const TBmxSimpleFactor*>(&other);
  if (!o || o->Sign != Sign || o->Kind != Kind) return false;
  if (!EqualIgnoringCase(Text, o->Text) || !EqualIgnoringCase(ParameterName, o->ParameterName)) return false;
  if (Kind == sftExpression) return SubExpression->IsSyntacticallyEqual(*o->SubExpression);
  if (Kind == sftFunction) return Function->IsSyntacticallyEqual(*o->Function);
  return true;
}

// The strict comparison: texts and names must match letter for letter, and a literal 1 of type 20
// differs from a literal 1 of type 18.
bool TBmxSimpleFactor::IsIdentical(const TBmxFactor& other) const {
  const auto* o = dynamic_cast<const TBmxSimpleFactor*>(&other);
  if (!o || o->Sign != Sign || o->Kind != Kind || o->Text != Text || o->ParameterName != ParameterName ||
      o->Positional != Positional)
    return false;
  if (Kind == sftLiteral && o->DataType != DataType) return false;
  if (Kind == sftExpression) return SubExpression->IsIdentical(*o->SubExpression);
  if (Kind == sftFunction) return Function->IsIdentical(*o->Function);
  return true;
}

void TBmxSimpleFactor::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  if (Kind == sftColumn) {
    // The dot belongs to the prefix so that only a whole alias matches: replacing "a" must leave
    // "ab.x" alone.
    const std::u16string prefix = std::u16string(oldName) + u".";
    // The cut is made at the length of the old name without the dot, which keeps the dot: with "a"
    // replaced by "b", "a.x" leaves ".x" and becomes "b.x".
    if (StartsWithIgnoringCase(Text, prefix)) Text = std::u16string(newName) + Text.substr(oldName.size());
  }
  if (SubExpression) SubExpression->ReplaceAlias(oldName, newName);
  if (Function) Function->ReplaceAlias(oldName, newName);
}

// After this the former columns count as constant, no longer add to the involved tables and are
// passed over by ReplaceAlias. Alias changes meant for them have to come first.
void TBmxSimpleFactor::ConvertColumnsToOuterRefs() {
  if (Kind == sftColumn) Kind = sftOuterReference;
  if (SubExpression) SubExpression->ConvertColumnsToOuterRefs();
  if (Function) Function->ConvertColumnsToOuterRefs();
}

void TBmxSimpleFactor::ResetAggregations() {
  if (SubExpression) SubExpression->ResetAggregations();
  if (Function) Function->ResetAggregations();
}

void TBmxSimpleFactor::CalcAggregations() {
  if (SubExpression) SubExpression->CalcAggregations();
  if (Function) Function->CalcAggregations();
}

// --- Terms and expressions ----------------------------------------------------------------

TBmxTerm::TBmxTerm(std::unique_ptr<TBmxFactor> factor) : Factor(std::move(factor)) {}

// Copies the chain recursively, one call level for each term behind this one. The factor must be
// present, as it is cloned without a check.
TBmxTerm::TBmxTerm(const TBmxTerm& source)
    : TObject(),
      Solver(source.Solver),
      Factor(source.Factor->Clone()),
      Rest(source.Rest ? std::make_unique<TBmxTerm>(*source.Rest) : nullptr),
      Operator(source.Operator),
      DataType(source.DataType) {}

TBmxTerm::~TBmxTerm() = default;

// Adds at the end of the chain. The operator is stored in the term to its left: in a*b/c the node
// of a holds the multiplication, the node of b the division, and the operator of c means nothing.
void TBmxTerm::Append(TBmxTermOperator op, std::unique_ptr<TBmxFactor> factor) {
  TBmxTerm* last = this;
  while (last->Rest) last = last->Rest.get();
  last->Operator = op;
  last->Rest = std::make_unique<TBmxTerm>(std::move(factor));
}

// Replaces everything behind this term, while Append keeps the chain and extends it.
void TBmxTerm::SetRest(TBmxTermOperator op, std::unique_ptr<TBmxTerm> rest) {
  Operator = op;
  Rest = std::move(rest);
}

std::u16string TBmxTerm::GetSqlExpression() const {
  std::u16string s;
  for (const TBmxTerm* t = this; t; t = t->Rest.get()) {
    s += t->Factor->GetSqlExpression();
    // The last term's operator joins it to nothing and must not be printed.
    if (!t->Rest) break;
    switch (t->Operator) {
      case ttoMultiply: s += u"*"; break;
      case ttoDivide: s += u"/"; break;
      // The word operators need the blanks, or they would run together with the names and numbers
      // beside them.
      case ttoDiv: s += u" DIV "; break;
      case ttoMod: s += u" MOD "; break;
    }
  }
  return s;
}

std::u16string TBmxTerm::GetBmxExpression() {
  std::u16string s;
  for (TBmxTerm* t = this; t; t = t->Rest.get()) {
    s += t->Factor->GetBmxExpression();
    if (!t->Rest) break;
    switch (t->Operator) {
      case ttoMultiply: s += u" * "; break;
      case ttoDivide: s += u" / "; break;
      case ttoDiv: s += u" div "; break;
      case ttoMod: s += u" mod "; break;
    }
  }
  return s;
}

// Walks both chains in step, so the order of the factors matters: a*b and b*a are different.
bool TBmxTerm::IsSyntacticallyEqual(const TBmxTerm& other) const {
  const TBmxTerm* a = this;
  const TBmxTerm* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get()) {
    if (!a->Factor->IsSyntacticallyEqual(*b->Factor)) return false;
    // Operators count only where both chains go on, since the operator of a last term has no
    // meaning.
    if (a->Rest && b->Rest && a->Operator != b->Operator) return false;
  }
  // Both chains must end together. For a*b against a*b*c the loop finds no difference, but one
  // pointer is still set, so the result is false.
  return !a && !b;
}

bool TBmxTerm::IsIdentical(const TBmxTerm& other) const {
  const TBmxTerm* a = this;
  const TBmxTerm* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get()) {
    if (!a->Factor->IsIdentical(*b->Factor)) return false;
    if (a->Rest && b->Rest && a->Operator != b->Operator) return false;
  }
  return !a && !b;
}

void TBmxTerm::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (TBmxTerm* t = this; t; t = t->Rest.get()) t->Factor->ReplaceAlias(oldName, newName);
}

void TBmxTerm::GetInvolvedTables(std::vector<std::u16string>& tables) const {
  for (const TBmxTerm* t = this; t; t = t->Rest.get()) t->Factor->GetInvolvedTables(tables);
}

bool TBmxTerm::GetIsConstant() const {
  for (const TBmxTerm* t = this; t; t = t->Rest.get())
    if (!t->Factor->GetIsConstant()) return false;
  return true;
}

void TBmxTerm::ConvertColumnsToOuterRefs() {
  for (TBmxTerm* t = this; t; t = t->Rest.get()) t->Factor->ConvertColumnsToOuterRefs();
}

void TBmxTerm::ResetAggregations() {
  for (TBmxTerm* t = this; t; t = t->Rest.get()) t->Factor->ResetAggregations();
}

void TBmxTerm::CalcAggregations() {
  for (TBmxTerm* t = this; t; t = t->Rest.get()) t->Factor->CalcAggregations();
}

// Goes on through Rest by recursion, so each tail of the chain is visited as a term of its own:
// a*b gives term, a, term, b.
void TBmxTerm::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkTerm);
  Factor->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

TBmxExpression::TBmxExpression(std::unique_ptr<TBmxTerm> term) : Term(std::move(term)) {}

// The whole chain of terms is copied deeply. Session and Solver are taken over as they are, so the
// copy refers to the same ones as the source.
TBmxExpression::TBmxExpression(const TBmxExpression& source)
    : TObject(),
      Session(source.Session),
      Solver(source.Solver),
      Term(std::make_unique<TBmxTerm>(*source.Term)),
      Rest(source.Rest ? source.Rest->Clone() : nullptr),
      Operator(source.Operator),
      DataType(source.DataType) {}

TBmxExpression::~TBmxExpression() = default;

std::unique_ptr<TBmxExpression> TBmxExpression::FromFactor(std::unique_ptr<TBmxFactor> factor) {
  return std::make_unique<TBmxExpression>(std::make_unique<TBmxTerm>(std::move(factor)));
}

// As with terms, the operator sits in the node to the left: in a + b - c the node of a holds the
// plus and the node of b the minus.
void TBmxExpression::Append(uint8_t op, std::unique_ptr<TBmxTerm> term) {
  TBmxExpression* last = this;
  while (last->Rest) last = last->Rest.get();
  last->Operator = op;
  last->Rest = std::make_unique<TBmxExpression>(std::move(term));
}

void TBmxExpression::SetRest(uint8_t op, std::unique_ptr<TBmxExpression> rest) {
  Operator = op;
  Rest = std::move(rest);
}

// Gives the factor only when the expression consists of nothing else, otherwise null. The tests
// for column, literal and parameter build on it. The term keeps ownership, so the pointer must not
// be deleted or outlive the tree.
TBmxFactor* TBmxExpression::GetSingleFactor() const {
  return !Rest && !Term->GetRest() ? Term->GetFactor() : nullptr;
}

std::u16string TBmxExpression::GetSqlExpression() const {
  std::u16string s;
  for (const TBmxExpression* e = this; e; e = e->Rest.get()) {
    s += e->Term->GetSqlExpression();
    // Whatever is not seoPlus is printed as minus. The blanks matter: a minus before a negative
    // factor gives "a - -b", where "--" would start a comment in SQL.
    if (e->Rest) s += e->Operator == seoPlus ? u" + " : u" - ";
  }
  return s;
}

std::u16string TBmxExpression::GetBmxExpression() {
  std::u16string s;
  for (TBmxExpression* e = this; e; e = e->Rest.get()) {
    s += e->Term->GetBmxExpression();
    if (e->Rest) s += e->Operator == seoPlus ? u" + " : u" - ";
  }
  return s;
}

// The order of terms counts here as well, so a + b and b + a are not equal. Operators are again
// compared only between nodes that both have a successor.
bool TBmxExpression::IsSyntacticallyEqual(const TBmxExpression& other) const {
  const TBmxExpression* a = this;
  const TBmxExpression* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get()) {
    if (!a->Term->IsSyntacticallyEqual(*b->Term)) return false;
    if (a->Rest && b->Rest && a->Operator != b->Operator) return false;
  }
  return !a && !b;
}

bool TBmxExpression::IsIdentical(const TBmxExpression& other) const {
  const TBmxExpression* a = this;
  const TBmxExpression* b = &other;
  for (; a && b; a = a->Rest.get(), b = b->Rest.get()) {
    if (!a->Term->IsIdentical(*b->Term)) return false;
    if (a->Rest && b->Rest && a->Operator != b->Operator) return false;
  }
  return !a && !b;
}

// Answers whether both would print the same SQL, trying the fields of single factors first to save
// building two texts. The short cuts can only say yes; everything undecided goes on to the full
// comparison.
bool TBmxExpression::HasSameSqlText(const TBmxExpression& other) const {
  if (this == &other) return true;
  // One factor's text is made of its sign, kind and text alone (a literal's
  // also of its type): equal fields print equal texts.
  const auto* a = dynamic_cast<const TBmxSimpleFactor*>(GetSingleFactor());
  // Casting a null pointer gives null, so an expression with several factors skips the quick test.
  const auto* b = dynamic_cast<const TBmxSimpleFactor*>(other.GetSingleFactor());
  if (a && b && a->GetSign() == b->GetSign() && a->GetKind() == b->GetKind() && a->GetText() == b->GetText()) {
    switch (a->GetKind()) {
      case sftColumn: return true;
      case sftLiteral:
        if (a->GetDataType() == b->GetDataType()) return true;
        // Different types do not settle it: a literal 1 of type 20 and one of type 3 can both
        // print as 1, so the texts must decide.
        break;
      case sftParameter:
        if (a->GetIsPositional() == b->GetIsPositional() && a->GetParameterName() == b->GetParameterName()) return true;
        // Two positional parameters with different names both print as "?", so a difference in
        // names is no proof either.
        break;
      // Functions, nested expressions and outer references keep what they print outside the
      // compared fields, so equal fields prove nothing for them.
      default: break;
    }
  }
  return GetSqlExpression() == other.GetSqlExpression();
}

void TBmxExpression::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (TBmxExpression* e = this; e; e = e->Rest.get()) e->Term->ReplaceAlias(oldName, newName);
}

std::vector<std::u16string> TBmxExpression::GetInvolvedTables() const {
  std::vector<std::u16string> tables;
  GetInvolvedTables(tables);
  return tables;
}

// Adds to the list passed in, so one list can collect the tables of several expressions and stays
// sorted without duplicates.
void TBmxExpression::GetInvolvedTables(std::vector<std::u16string>& tables) const {
  for (const TBmxExpression* e = this; e; e = e->Rest.get()) e->Term->GetInvolvedTables(tables);
}

bool TBmxExpression::GetIsAggregation() const { return Term->GetFactor()->GetIsAggregation(); }

bool TBmxExpression::GetIsColumnName() const {
  const TBmxFactor* f = GetSingleFactor();
  return f && f->GetIsColumnName();
}

bool TBmxExpression::GetIsLiteral() const {
  const TBmxFactor* f = GetSingleFactor();
  return f && f->GetIsLiteral();
}

bool TBmxExpression::GetIsParam() const {
  const TBmxFactor* f = GetSingleFactor();
  return f && f->GetIsParam();
}

bool TBmxExpression::GetIsConstant() const {
  for (const TBmxExpression* e = this; e; e = e->Rest.get())
    if (!e->Term->GetIsConstant()) return false;
  return true;
}

// Gives the text of the literal without the factor's sign, and an empty text for anything that is
// not a single literal.
std::u16string TBmxExpression::GetLiteralValue() const {
  return GetIsLiteral() ? GetSingleFactor()->GetLiteralValue() : std::u16string();
}

std::string TBmxExpression::GetLiteralValueAnsi() const { return platform::WideToAnsi(GetLiteralValue()); }

// Sets the type of this node only; the terms below keep theirs. An unsupported kind leaves
// sdtUnknown.
void TBmxExpression::SetTypeCast(int16_t baseType) { DataType = EasyTypeToDataType(baseType); }

void TBmxExpression::ConvertColumnsToOuterRefs() {
  for (TBmxExpression* e = this; e; e = e->Rest.get()) e->Term->ConvertColumnsToOuterRefs();
}

void TBmxExpression::ResetAggregations() {
  for (TBmxExpression* e = this; e; e = e->Rest.get()) e->Term->ResetAggregations();
}

void TBmxExpression::CalcAggregations() {
  for (TBmxExpression* e = this; e; e = e->Rest.get()) e->Term->CalcAggregations();
}

void TBmxExpression::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkExpression);
  Term->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

// --- Functions ------------------------------------------------------------------------------

TBmxFunction::TBmxFunction(const TBmxFunction& source)
    : TObject(), Solver(source.Solver), DecimalChar(source.DecimalChar), ResultType(source.ResultType) {
  for (const auto& a : source.Arguments) Arguments.push_back(a->Clone());
}

TBmxFunction::~TBmxFunction() = default;

void TBmxFunction::AddArgument(std::unique_ptr<TBmxExpression> argument) { Arguments.push_back(std::move(argument)); }

// A function that is not deterministic is never constant, whatever its arguments. A deterministic
// one without arguments is.
bool TBmxFunction::GetIsConstant() const {
  if (!GetIsDeterministic()) return false;
  for (const auto& a : Arguments)
    if (!a->GetIsConstant()) return false;
  return true;
}

bool TBmxFunction::IsSyntacticallyEqual(const TBmxFunction& other) const {
  if (other.Arguments.size() != Arguments.size()) return false;
  for (std::size_t i = 0; i < Arguments.size(); ++i)
    if (!Arguments[i]->IsSyntacticallyEqual(*other.Arguments[i])) return false;
  return true;
}

// Compares the arguments only, by position. Whether both are the same function is for the derived
// class to check, as TBmxCoreFunction does.
bool TBmxFunction::IsIdentical(const TBmxFunction& other) const {
  if (other.Arguments.size() != Arguments.size()) return false;
  for (std::size_t i = 0; i < Arguments.size(); ++i)
    if (!Arguments[i]->IsIdentical(*other.Arguments[i])) return false;
  return true;
}

void TBmxFunction::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  for (auto& a : Arguments) a->ReplaceAlias(oldName, newName);
}

void TBmxFunction::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, GetSyntaxKind());
  for (auto& a : Arguments) a->TraverseDepthFirst(visitor);
}

void TBmxFunction::ConvertColumnsToOuterRefs() {
  for (auto& a : Arguments) a->ConvertColumnsToOuterRefs();
}

void TBmxFunction::GetInvolvedTables(std::vector<std::u16string>& tables) const {
  for (const auto& a : Arguments) a->GetInvolvedTables(tables);
}

// Serves both text forms, so their arguments come in the same order with the separator only
// between them. It is not const because the native text may fill literal caches.
std::u16string TBmxFunction::JoinArguments(bool native, std::u16string_view separator) const {
  std::u16string s;
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    if (i > 0) s += separator;
    s += native ? Arguments[i]->GetBmxExpression() : Arguments[i]->GetSqlExpression();
  }
  return s;
}

// The list of core functions open to SQL, by group and code. What is not listed is refused: in
// group 200 the codes 13 and 15 pass and 14 does not. A new core function stays closed to SQL
// until its code is added here.
bool IsSqlCallableCoreFunction(uint8_t group, uint8_t code) {
  auto in = [code](std::initializer_list<uint8_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  switch (group) {
    case 200: return in({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19});
    case 201: return in({3, 5, 9, 46, 47});
    case 202: return in({1, 4, 10, 11});
    case 203: return in({72});
    case 206: return in({1, 2, 15, 16});
    case 207: return in({22, 27, 28, 30, 33, 34, 35, 36, 73, 88, 90});
    default: return false;
  }
}

std::u16string TBmxCoreFunction::GetBmxExpression() {
  std::u16string s = Wide(GetBmxFuncName(Group, Code));
  // Without arguments the name stands alone, with no empty parentheses. The SQL text follows the
  // same rule.
  if (!Arguments.empty()) s += u"(" + JoinArguments(true, u", ") + u")";
  return s;
}

std::u16string TBmxCoreFunction::GetSqlExpression() const {
  // This one function is called ASCII in SQL, while the native text uses its core name.
  std::u16string s = Group == 201 && Code == 9 ? std::u16string(u"ASCII") : Wide(GetBmxFuncName(Group, Code));
  if (Group == CurrentRecordIdGroup && Code == CurrentRecordIdCode && Arguments.size() == 1) {
    // The argument names a table; once prepared it holds the table's slot.
    return s + u"(" + SqlQuoteName(Arguments[0]->GetLiteralValue()) + u")";
  }
  if (!Arguments.empty()) s += u"(" + JoinArguments(false, u", ") + u")";
  return s;
}

// Tests the class, then group and code, and leaves the arguments to the base class.
bool TBmxCoreFunction::IsIdentical(const TBmxFunction& other) const {
  const auto* o = dynamic_cast<const TBmxCoreFunction*>(&other);
  return o && o->Group == Group && o->Code == Code && TBmxFunction::IsIdentical(other);
}

// --- Variables and value lists ---------------------------------------------------------------

TBmxSqlVariable::TBmxSqlVariable(std::u16string_view name) : Name(name) {}
TBmxSqlVariable::~TBmxSqlVariable() = default;

void TBmxSqlVariable::SetColumnDef(std::unique_ptr<TBmxColumnDef> def) { ColumnDef = std::move(def); }

// The type is sdtUnknown until a column definition has been set.
uint8_t TBmxSqlVariable::GetColumnType() const {
  return ColumnDef ? uint8_t(ColumnDef->ColumnType) : sdtUnknown;
}

void TBmxSqlVariable::GetValue(TBmxVariant& value) const { BmxVariantCopy(value, Val); }
void TBmxSqlVariable::SetValue(const TBmxVariant& value) { BmxVariantCopy(Val, value); }

TBmxSqlVariable* TBmxSqlVariableList::AddVariable(std::unique_ptr<TBmxSqlVariable> variable) {
  // Looked up before the move, while the name can still be read and the new variable is not yet in
  // the list to be found as its own double. The flag switches FindVariableInTurn to the plain
  // search.
  if (FindVariable(variable->GetName())) SharedNames = true;
  Items.push_back(std::move(variable));
  // The list holds pointers, so this address stays valid when the list grows.
  return Items.back().get();
}

// With several variables of one name, the one added first is found.
TBmxSqlVariable* TBmxSqlVariableList::FindVariable(std::u16string_view name) const {
  for (const auto& v : Items)
    if (EqualIgnoringCase(v->GetName(), name)) return v.get();
  return nullptr;
}

namespace {
// The name as it was declared matches without a letter folded. Parameter
// names are a few characters: compared in a loop, not through a call.
bool SameOrFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return EqualIgnoringCase(a, b);
  return true;
}
}  // namespace

// Made for callers that ask for the names in the order they were added, round after round. With a,
// b and c in the list, each request finds its variable at NextTurn with one comparison, and after
// c the turn goes back to 0. Though const, it moves NextTurn.
TBmxSqlVariable* TBmxSqlVariableList::FindVariableInTurn(std::u16string_view name) const {
  // With shared names the variable at the turn could be a later double, whereas FindVariable gives
  // the first. The plain search keeps both methods in agreement.
  if (SharedNames) return FindVariable(name);
  const std::size_t count = Items.size();
  if (NextTurn < count && SameOrFolded(Items[NextTurn]->GetName(), name)) {
    TBmxSqlVariable* found = Items[NextTurn].get();
    NextTurn = NextTurn + 1 < count ? NextTurn + 1 : 0;
    return found;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (EqualIgnoringCase(Items[i]->GetName(), name)) {
      // A request out of order sets the turn behind the variable found, so the following requests
      // can hit at once again. If nothing is found, the turn stays where it was.
      NextTurn = i + 1 < count ? i + 1 : 0;
      return Items[i].get();
    }
  return nullptr;
}

TBmxSqlValueSet::TBmxSqlValueSet(const TBmxSqlValueSet& source) : TObject() {
  for (const auto& e : source.Items) Items.push_back(e->Clone());
}

void TBmxSqlValueSet::AddExpression(std::unique_ptr<TBmxExpression> expression) {
  Items.push_back(std::move(expression));
}

void TBmxSqlValueSet::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                              const TBmxOuterReferenceResolver& resolver) {
  for (auto& e : Items) e->Prepare(context, options, resolver);
}

void TBmxSqlValueSet::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkValueSet);
  for (auto& e : Items) e->TraverseDepthFirst(visitor);
}

std::u16string TBmxSqlValueSet::GetSqlExpression() const {
  std::u16string s = u"(";
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) s += u", ";
    s += Items[i]->GetSqlExpression();
  }
  return s + u")";
}

// Unlike the SQL text, this has no parentheses around the list; the caller has to add what it
// needs. An empty set gives an empty text here and "()" in SQL.
std::u16string TBmxSqlValueSet::GetBmxExpression() {
  std::u16string s;
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) s += u", ";
    s += Items[i]->GetBmxExpression();
  }
  return s;
}

// Compares by position, so (1, 2) and (2, 1) are not identical although they hold the same values.
bool TBmxSqlValueSet::IsIdentical(const TBmxSqlValueSet& other) const {
  if (other.Items.size() != Items.size()) return false;
  for (std::size_t i = 0; i < Items.size(); ++i)
    if (!Items[i]->IsIdentical(*other.Items[i])) return false;
  return true;
}

}  // namespace brenmox::bmxsql
