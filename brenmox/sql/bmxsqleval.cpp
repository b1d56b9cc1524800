// Binding trees to an evaluation context and computing them: Prepare,
// DoCalculate and DoEvaluate of values, functions and conditions, the
// preparation phases of the statement roots, and literal conversion.
//
// Levels: DoCalculate raises a level to the highest relation position (in
// the context's order) of the columns it read, starting from -1 for none.
// A predicate's result keeps that level, 32767 when it read no column: the
// rows of the relations up to that position decide the result, so a query
// plan may move the relation at that position on without missing a row.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <typeinfo>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxexpression.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlcommand.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcolumnvalues.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

// LIKE over the wildcard matcher: the empty pattern matches the empty text
// alone, and a run of "%" matches what one "%" matches (the matcher takes
// an empty pattern for "anything" and wants at most one wildcard left at
// the end of the text).
bool MatchLike(std::u16string_view text, std::u16string_view pattern, bool caseSensitive, char16_t escape) {
  if (pattern.empty()) return text.empty();
  // A pattern without two adjacent "%" needs no rewriting and goes to the matcher without a copy.
  if (pattern.find(u"%%") == std::u16string_view::npos)
    return MatchW(text, pattern, caseSensitive, u'_', u'%', escape);
  std::u16string single;
  single.reserve(pattern.size());
  bool afterMulti = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    // An escape is copied together with the character after it, so an escaped "%" is not folded
    // into its neighbours. With "\" as escape, "a%%\%%" becomes "a%\%%": the second "%" is
    // dropped, the escaped one kept, and the last counts as a new wildcard. An escape at the very
    // end is copied alone.
    if (escape != 0 && c == escape) {
      single += c;
      if (i + 1 < pattern.size()) single += pattern[++i];
      afterMulti = false;
    } else if (c == u'%') {
      if (!afterMulti) single += c;
      afterMulti = true;
    } else {
      single += c;
      afterMulti = false;
    }
  }
  return MatchW(text, single, caseSensitive, u'_', u'%', escape);
}


std::u16string Wide(std::string_view ansi) { return platform::AnsiToWide(ansi); }
std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

// Capitals are compared position by position, so texts of different length are unequal from the
// start.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (CapsW(a[i]) != CapsW(b[i])) return false;
  return true;
}

// The solver's code negated into an engine error, with the solver's text.
[[noreturn]] void SolverError(TBmxCoreSolver* solver, int16_t code) {
  BmxEngineError(int16_t(-code), solver ? solver->GetErrorDetail() : std::u16string());
}

// Turning -1 into the highest level lets DoEvaluate merge by minimum: a result that read no column
// does not lower a level already noted.
int16_t FinalLevel(int16_t level) { return level < 0 ? int16_t(32767) : level; }

std::u16string ValueText(const TBmxVariant& value) {
  return value.Kind == bvkString ? value.Text : Wide(BmxVariantGetAsString(value));
}

// The text of a value, without a copy where the value is a text already
// (a LIKE over every row of a table).
std::u16string_view ValueTextView(const TBmxVariant& value, std::u16string& scratch) {
  // The view points into value or into scratch. Both have to outlive it and stay unchanged while
  // it is used.
  if (value.Kind == bvkString) return value.Text;
  scratch = ValueText(value);
  return scratch;
}

bool IsUnknownType(uint8_t t) { return t == sdtUnknown || t == sdtNull; }

// Column readers of the record's bytes, below with the predicates they
// serve first.
bool IsIntegerColumn(int16_t type);
bool ReadInteger(TConstRecordBuffer record, int16_t type, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                 int64_t& value);

}  // namespace

// --- Literals ------------------------------------------------------------------------------

void SqlLiteralToValue(std::u16string_view text, uint8_t dataType, const TBmxColumnDef* columnDef,
                       TBmxVariant& value, bool localFormats) {
  // The 8-bit text only where a conversion reads it: a parameter's integer
  // or text (every row of a load) needs none.
  const auto ansi = [text] { return Ansi(text); };
  // A listed type fills value or raises an error; a type not listed leaves value as it was.
  switch (dataType) {
    case 0:
    case 1:
    case 7:
    case 18:
    case 19: BmxVariantSetStringValue(value, text); return;
    case 21: BmxVariantSetStringValue(value, ToUpperW(text)); return;
    case 3: {
      // The fixed number format is tried first and the local one only when that fails and
      // localFormats is set. A text both can read therefore means the same under every local
      // setting. Dates, times and timestamps below follow the same order.
      double x = 0;
      if (StringToFloat(text, x) == 0 ||
          (localFormats && platform::TryStrToFloat(ansi(), x, platform::DefaultFormatSettings()))) {
        BmxVariantSetDoubleValue(value, x);
        return;
      }
      BmxEngineError(err::InvalidNumber, std::u16string(text));
    }
    case 5:
      // Only these four words are accepted, in either case; a text such as "1" ends in
      // TypeMismatch.
      if (EqualIgnoringCase(text, u"Ja") || EqualIgnoringCase(text, u"True")) {
        BmxVariantSetInt64Value(value, 1);
        return;
      }
      if (EqualIgnoringCase(text, u"Nein") || EqualIgnoringCase(text, u"False")) {
        BmxVariantSetInt64Value(value, 0);
        return;
      }
      BmxEngineError(err::TypeMismatch, "\"" + ansi() + "\"->Boolean");
    case 6: {
      int32_t packed = 0;
      const std::string date = ansi();
      if (StringToDatum(date, packed) == 0 || (localFormats && LocalStringToDatum(date, packed) == 0)) {
        // The parser yields a packed date, while a date variant holds a count of days.
        BmxVariantSetDateValue(value, DatumInTage(packed));
        return;
      }
      BmxEngineError(err::InvalidDate, std::u16string(text));
    }
    case 13: {
      int32_t msecs = 0;
      TBmxTimeStamp ts;
      if (StringToBmxMSecs(ansi(), msecs) == 0) {
        // The parser yields milliseconds, while a time variant holds ticks.
        BmxVariantSetTimeValue(value, MSecsToBmxTicks(msecs));
        return;
      }
      if (localFormats && LocalStringToBmxTimeStamp(text, ts) == 0) {
        BmxVariantSetTimeValue(value, MSecsToBmxTicks(ts.MSecs));
        return;
      }
      BmxEngineError(err::InvalidTime, std::u16string(text));
    }
    case 17: {
      TBmxTimeStamp ts;
      if (StringToBmxTimeStamp(ansi(), ts) == 0 || (localFormats && LocalStringToBmxTimeStamp(text, ts) == 0)) {
        BmxVariantSetDateTimeValue(value, ts);
        return;
      }
      BmxEngineError(err::InvalidDateTime, std::u16string(text));
    }
    case 8: {
      int64_t n = 0;
      // A number is taken as the position itself; any other text is looked up in the column's
      // enumeration. Without an enumeration column n stays 0, and 0 or below is rejected, so "3"
      // gives 3 while "0" and an unbound name raise UnknownIdentifier.
      if (StringToInt(text, n) != 0) {
        n = 0;
        if (const auto* e = dynamic_cast<const TBmxEnumColumnDef*>(columnDef)) n = e->GetEnumValue(ansi());
      }
      if (n <= 0) BmxEngineError(err::UnknownIdentifier, std::u16string(text));
      BmxVariantSetInt64Value(value, n);
      return;
    }
    case 11: binding::TextToBlob(text, value); return;
    case 12: BmxVariantSetNullValue(value); return;
    case 2:
    case 4:
    case 9:
    case 10:
    case 16:
    case 20: {
      int64_t n = 0;
      // The value is stored as a 64-bit integer for each of these types; whether it fits a
      // narrower column is not tested here.
      if (StringToInt(text, n) != 0) BmxEngineError(err::InvalidNumber, std::u16string(text));
      BmxVariantSetInt64Value(value, n);
      return;
    }
    default: return;
  }
}

// --- Values ----------------------------------------------------------------------------------

void TBmxSimpleFactor::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                               const TBmxOuterReferenceResolver& resolver) {
  // Looks names up once and keeps what DoCalculate needs for each row: accessor and column number
  // for a column, the variable for a parameter or outer reference, the converted value for a
  // literal. DataType is settled here too, because the enclosing term derives its own type from
  // it.
  switch (Kind) {
    case sftFunction:
      Function->Prepare(context, options, resolver);
      DataType = Function->GetResultType();
      break;
    case sftExpression:
      SubExpression->Prepare(context, options, resolver);
      DataType = SubExpression->GetDataType();
      break;
    case sftLiteral: {
      // Dropping the cached value makes a repeated preparation convert the text again, for the
      // column the literal stands against now.
      BmxVariantClear(Cache);
      if (DataType == sdtNull) {
        BmxVariantSetNullValue(Cache);
        break;
      }
      // A literal reads no column itself: its Accessor and ColumnNo come from
      // SetReferenceExpression and name the column it is compared with or written to.
      const TBmxColumnDef* def = Accessor ? binding::ColumnDefOf(Accessor, ColumnNo) : nullptr;
      // A text for a blob column stays a text, so that it can take part in
      // a sum of texts; writing it stores its bytes (binding::WriteColumn).
      if (def && def->ColumnType == bctBlob) def = nullptr;
      // The literal takes the column's type, so a text compared with a date column is parsed as a
      // date here and not once for each row.
      if (def) DataType = uint8_t(def->ColumnType);
      SqlLiteralToValue(Text, DataType, def, Cache, (options & tpoLocalFormats) != 0);
      break;
    }
    case sftColumn: {
      binding::TColumn column;
      // The query's own tables are searched first, so a column of theirs hides one of the same
      // name in the enclosing query.
      if (binding::FindColumn(context, Text, column)) {
        Accessor = column.Accessor;
        RltnPos = column.RltnPos;
        ColumnNo = column.ColumnNo;
        KeyField = column.KeyField;
        FieldSize = column.FieldSize;
        Nullable = column.Nullable;
        FromKey = column.FromKey;
        DataType = column.DataType;
        break;
      }
      TBmxSqlVariable* variable = nullptr;
      if (resolver && resolver(this, Text, variable) && variable) {
        // The change of kind lasts: a later Prepare enters the sftOuterReference branch and asks
        // the resolver again, without searching the query's own tables.
        Kind = sftOuterReference;
        Variable = variable;
        DataType = variable->GetColumnType();
        break;
      }
      BmxEngineError(err::UnknownIdentifier, Text);
    }
    case sftParameter:
      if (!Variables) BmxEngineError(err::UnknownIdentifier, ParameterName);
      Variable = Variables->FindVariable(ParameterName);
      // A name not known yet gets a variable without a value, so a statement can be prepared
      // before its parameters are set. DoCalculate raises the error if the value is still missing
      // then.
      if (!Variable) Variable = Variables->AddVariable(std::make_unique<TBmxSqlVariable>(ParameterName));
      if (Accessor)
        if (std::unique_ptr<TBmxColumnDef> def = binding::CopyColumnDef(Accessor, ColumnNo))
          Variable->SetColumnDef(std::move(def));
      // A type the parameter has already is kept. Otherwise it takes that of the variable's column
      // definition, which can also come from an earlier use of the same parameter.
      if (DataType == sdtUnknown && Variable->GetColumnDef()) DataType = Variable->GetColumnType();
      break;
    case sftOuterReference: {
      TBmxSqlVariable* variable = nullptr;
      if (!resolver || !resolver(this, Text, variable) || !variable) BmxEngineError(err::UnknownIdentifier, Text);
      Variable = variable;
      DataType = variable->GetColumnType();
      break;
    }
    default: break;
  }
  // A negated small integer can leave its type's range (the smallest one
  // has no counterpart there): its value is a large integer.
  if (Sign == sfsMinus && Kind != sftLiteral && (DataType == 2 || DataType == 4 || DataType == 16)) DataType = 20;
}

void TBmxSimpleFactor::SetReferenceExpression(TBmxExpression* expression) {
  // Gives a literal or parameter the column on the other side, whose type its own Prepare then
  // takes over. The order is therefore fixed: prepare the column, call this, prepare the constant.
  // A column not prepared yet has no Accessor and is ignored, as is an expression of more than one
  // factor.
  if (Kind != sftLiteral && Kind != sftParameter) return;
  const auto* column = dynamic_cast<const TBmxSimpleFactor*>(expression ? expression->GetSingleFactor() : nullptr);
  if (!column || column->Kind != sftColumn || !column->Accessor) return;
  Accessor = column->Accessor;
  ColumnNo = column->ColumnNo;
}

void TBmxSimpleFactor::DoCalculate(TBmxVariant& value, int16_t& level) {
  switch (Kind) {
    case sftFunction: Function->DoCalculate(value, level); break;
    case sftExpression: SubExpression->DoCalculate(value, level); break;
    case sftLiteral:
      // A literal that was not prepared is converted on first use, by its own type, without a
      // column and without local formats. The result is kept for later rows.
      if (BmxVariantIsEmpty(Cache)) {
        if (DataType == sdtNull)
          BmxVariantSetNullValue(Cache);
        else
          SqlLiteralToValue(Text, DataType, nullptr, Cache, false);
      }
      BmxVariantCopy(value, Cache);
      break;
    case sftColumn: {
      if (!Accessor) BmxEngineError(err::UnknownIdentifier, Text);
      binding::TColumn column;
      column.Accessor = Accessor;
      column.RltnPos = RltnPos;
      column.ColumnNo = ColumnNo;
      column.KeyField = KeyField;
      column.FieldSize = FieldSize;
      column.DataType = DataType;
      column.Nullable = Nullable;
      column.FromKey = FromKey;
      binding::ReadColumn(column, value);
      // This is where a column's position enters the level; nested functions and expressions raise
      // it through the same reference. For a relation at position 2, a level of -1 becomes 2 and a
      // level of 3 stays.
      level = std::max<int16_t>(level, int16_t(RltnPos));
      break;
    }
    case sftParameter:
    case sftOuterReference:
      // The level is left alone, because the value does not come from a row of this context. An
      // empty variable, one that was not given a value, is an error; NULL is a value and passes.
      if (!Variable || BmxVariantIsEmpty(Variable->Value()))
        BmxEngineError(err::ExpressionHasNoValue, u":" + (Kind == sftParameter ? ParameterName : Text));
      Variable->GetValue(value);
      break;
    default: BmxEngineError(err::ExpressionHasNoValue, GetSqlExpression());
  }
  // The sign is applied to the computed value whatever its source. Code that takes the constant by
  // another way, such as GetPlainConstant, has to apply the sign itself.
  if (Sign == sfsMinus && !BmxVariantInvert(value))
    BmxEngineError(value.Kind == bvkInteger ? 43 : 42, std::u16string(u"-"));
}

void TBmxSimpleFactor::AssignValue(const TBmxVariant& value) {
  // Writing needs a column bound by Prepare; an outer reference is refused although it names a
  // column.
  if (Kind != sftColumn || !Accessor) BmxEngineError(err::UnknownIdentifier, Text);
  binding::WriteColumn(Accessor, ColumnNo, value);
}

// 0 stands for a factor not bound to a table, since slots start at 1.
int16_t TBmxSimpleFactor::GetRltnIdx() const { return Accessor ? binding::SlotOf(Accessor) : int16_t(0); }

const TBmxVariant* TBmxSimpleFactor::GetPlainConstant() const {
  // The pointer leads into Cache or into the variable, so it lasts until the next preparation or
  // assignment. The sign is not applied: SetUpConstants adds it, and ExecuteAssignment of INSERT
  // takes this way only for a parameter without one.
  if (Kind == sftLiteral) return BmxVariantIsEmpty(Cache) ? nullptr : &Cache;
  if (Kind == sftParameter && Variable && !BmxVariantIsEmpty(Variable->Value())) return &Variable->Value();
  return nullptr;
}

// A term is a chain of factors, and the operator that joins two of them is held by the left node.
// The result type is folded from left to right, in the order DoCalculate computes.
void TBmxTerm::Prepare(TBmxDbContext* context, TBmxPrepareOptions options, const TBmxOuterReferenceResolver& resolver) {
  for (TBmxTerm* t = this; t; t = t->Rest.get()) {
    t->Solver = binding::SolverOf(context);
    t->Factor->Prepare(context, options, resolver);
  }
  uint8_t type = Factor->GetDataType();
  for (TBmxTerm* t = this; t->Rest; t = t->Rest.get())
    type = TermOperatorType(type, t->Rest->Factor->GetDataType(), t->Operator);
  DataType = type;
}

void TBmxTerm::DoCalculate(TBmxVariant& value, int16_t& level) {
  Factor->DoCalculate(value, level);
  // Computes strictly from left to right with value as the running result: 12 / 4 * 3 gives 3 and
  // then 9. The remaining factors are computed even after a NULL, so the level covers each column
  // of the chain.
  for (TBmxTerm* t = this; t->Rest; t = t->Rest.get()) {
    TBmxVariant right;
    t->Rest->Factor->DoCalculate(right, level);
    int16_t code = 0;
    switch (t->Operator) {
      case ttoMultiply: code = binding::Multiply(Solver, value, right, value); break;
      case ttoDivide: code = binding::Divide(Solver, value, right, value); break;
      case ttoDiv: code = binding::Div(Solver, value, right, value); break;
      case ttoMod: code = binding::Mod(Solver, value, right, value); break;
    }
    // The solver reports failures as negative codes; the engine error carries the positive number.
    if (code < 0) BmxEngineError(int16_t(-code), std::u16string());
  }
}

void TBmxExpression::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                             const TBmxOuterReferenceResolver& resolver) {
  for (TBmxExpression* e = this; e; e = e->Rest.get()) {
    e->Session = binding::SessionOf(context);
    e->Solver = binding::SolverOf(context);
    e->Term->Prepare(context, options, resolver);
  }
  // The type is folded over the terms in the order DoCalculate adds them. One unknown operand
  // makes the result unknown from there on, and DoCalculate then leaves its value unconverted.
  uint8_t type = Term->GetDataType();
  for (TBmxExpression* e = this; e->Rest; e = e->Rest.get()) {
    const uint8_t right = e->Rest->Term->GetDataType();
    // An operand of no known type (a parameter without a column, NULL)
    // leaves the result open; computing it decides.
    type = IsUnknownType(type) || IsUnknownType(right) ? sdtUnknown : AddSubtractType(type, right, e->Operator);
  }
  DataType = type;
}

// For callers that want the value alone: the level is collected from -1 as usual and then dropped.
void TBmxExpression::Calculate(TBmxVariant& value) {
  int16_t level = -1;
  DoCalculate(value, level);
}

void TBmxExpression::DoCalculate(TBmxVariant& value, int16_t& level) {
  Term->DoCalculate(value, level);
  for (TBmxExpression* e = this; e->Rest; e = e->Rest.get()) {
    TBmxVariant right;
    e->Rest->Term->DoCalculate(right, level);
    const int16_t code =
        e->Operator == seoPlus ? binding::Add(Solver, value, right) : binding::Subtract(Solver, value, right);
    // The checked sum of two integers that do not fit sets no error of its
    // own: the code says what failed.
    if (code < 0) SolverError(Solver, code);
  }
  // Empty means that nothing was computed and is an error; NULL is a proper result and passes.
  if (BmxVariantIsEmpty(value)) BmxEngineError(err::ExpressionHasNoValue, GetSqlExpression());
  // The value is brought to the kind that Prepare announced, so code that relied on GetDataType
  // finds it. NULL and results of open type are handed on as they are.
  if (!BmxVariantIsNull(value) && !IsUnknownType(DataType) && value.Kind != GetBaseType(DataType)) {
    const int16_t code = binding::Convert(Solver, value, GetBaseType(DataType));
    if (code < 0) SolverError(Solver, code);
  }
}

// --- Functions --------------------------------------------------------------------------------

void TBmxFunction::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                           const TBmxOuterReferenceResolver& resolver) {
  Solver = binding::SolverOf(context);
  DecimalChar = binding::DecimalCharOf(context);
  for (auto& a : Arguments) a->Prepare(context, options, resolver);
}

void TBmxFunction::Calculate(TBmxVariant& value) {
  int16_t level = -1;
  DoCalculate(value, level);
}

// Each value is kept in its argument expression, where the functions read it. The first NULL makes
// the whole result NULL and ends the loop. Later arguments then still hold the values of an
// earlier row, so after false they must not be read.
bool TBmxFunction::DoCalculateArguments(TBmxVariant& value, int16_t& level) {
  for (auto& a : Arguments) {
    a->DoCalculate(a->GetValue(), level);
    if (BmxVariantIsNull(a->GetValue())) {
      BmxVariantSetNullValue(value);
      return false;
    }
  }
  return true;
}

void TSqlStdFunction::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                              const TBmxOuterReferenceResolver& resolver) {
  TBmxFunction::Prepare(context, options, resolver);
  // A function without arguments, such as CURRENT_DATE, has no first type; sdtUnknown stands in
  // for it and the switch supplies the result type.
  const uint8_t first = Arguments.empty() ? sdtUnknown : Arguments[0]->GetDataType();
  switch (Id) {
    case sftMax:
    case sftMin:
    case sftMaxN:
    case sftMinN:
    case sftFirst:
    case sftLast:
    case sftPick:
    case sftCeiling:
    case sftFloor: ResultType = first; break;
    // Going through the base type drops the column's width: the sum of a narrow integer column is
    // not announced with the column's own narrow type.
    case sftSum: ResultType = EasyTypeToDataType(GetBaseType(first)); break;
    case sftAvg: ResultType = 3; break;
    case sftCount:
    case sftLen:
    case sftChar_Length: ResultType = 16; break;
    case sftUpper:
    case sftLower:
    case sftSubString: ResultType = first == 1 || first == 7 ? 1 : 18; break;
    case sftTrimBoth:
    case sftTrimLeading:
    case sftTrimTrailing: {
      // For the trims the first argument is the character to remove and the second the text, so
      // the result type follows the second.
      const uint8_t second = Arguments.size() > 1 ? Arguments[1]->GetDataType() : sdtUnknown;
      ResultType = second == 1 || second == 7 ? 1 : 18;
      break;
    }
    case sftExtractYear:
    case sftExtractMonth:
    case sftExtractDay:
    case sftExtractWeekDay:
    case sftExtractHour:
    case sftExtractMillisecond:
    case sftExtractMinute:
    case sftExtractSecond:
    case sftExtractWeek:
      // The cast makes the argument deliver a date and time whatever it was written as.
      // CalculateDateTime depends on that when it turns the first argument into a timestamp.
      Arguments[0]->SetTypeCast(bvkDateTime);
      ResultType = 16;
      break;
    case sftExtractWeekDayName:
      Arguments[0]->SetTypeCast(bvkDateTime);
      ResultType = 1;
      break;
    case sftFullTextRank: ResultType = 4; break;
    case sftLog:
    case sftSin:
    case sftCos:
    case sftATan:
    case sftExp:
    case sftFrac:
    case sftSqrt:
      Arguments[0]->SetTypeCast(bvkReal);
      ResultType = 3;
      break;
    case sftInt:
      Arguments[0]->SetTypeCast(bvkReal);
      ResultType = 20;
      break;
    case sftMakeDate:
    case sftCurrent_Date: ResultType = 6; break;
    case sftMakeDateTime:
    case sftCurrent_Timestamp: ResultType = 17; break;
    case sftMakeTime:
    case sftCurrent_Time: ResultType = 13; break;
    case sftLikeLower:
    case sftLikeUpper: ResultType = 18; break;
    default: break;
  }
}

// The text and number functions: true when the function is one of them.
bool TSqlStdFunction::CalculateTextOrNumber(TBmxVariant& value, const TBmxVariant& first) {
  // A computation without a value (a logarithm of 0, a root of a negative
  // number, an overflow) gives NULL.
  auto real = [&](double x) {
    if (std::isfinite(x))
      BmxVariantSetDoubleValue(value, x);
    else
      BmxVariantSetNullValue(value);
  };
  // Only the first character of pad counts, and an empty pad leaves the text as it is. The end is
  // cut before the beginning, and begin stops at end, so "xxx" trimmed of "x" on both sides ends
  // with both at 0 and gives the empty text.
  auto trimmed = [&](bool leading, bool trailing) {
    const std::u16string pad = ValueText(first);
    std::u16string text = ValueText(Arguments[1]->GetValue());
    if (!pad.empty()) {
      std::size_t begin = 0, end = text.size();
      if (trailing)
        while (end > 0 && text[end - 1] == pad[0]) --end;
      if (leading)
        while (begin < end && text[begin] == pad[0]) ++begin;
      text = text.substr(begin, end - begin);
    }
    BmxVariantSetStringValue(value, text);
  };
  switch (Id) {
    case sftLikeLower:
    case sftLikeUpper: {
      // The range of texts a LIKE pattern can match: its prefix up to the
      // first wildcard, and that prefix followed by the largest text.
      const std::u16string escape = Arguments.size() > 1 ? ValueText(Arguments[1]->GetValue()) : std::u16string();
      const std::u16string pattern = ValueText(first);
      // Without an escape argument, or with an empty one, 0 tells the calculation that there is no
      // escape character.
      const char16_t e = escape.empty() ? char16_t(0) : escape[0];
      BmxVariantSetStringValue(value, Id == sftLikeLower ? CalcLikeLower(pattern, e) : CalcLikeUpper(pattern, e));
      return true;
    }
    case sftUpper: BmxVariantSetStringValue(value, ToUpperW(ValueText(first))); return true;
    case sftLower: BmxVariantSetStringValue(value, ToLowerW(ValueText(first))); return true;
    case sftLen:
    // Counts UTF-16 units, so a character that needs a surrogate pair counts as two.
    case sftChar_Length: BmxVariantSetInt64Value(value, int64_t(ValueText(first).size())); return true;
    case sftSubString: {
      // The text from the start on (a start of 0 or below keeps the whole
      // text), then at most the given number of characters.
      std::u16string text = ValueText(first);
      const int64_t size = int64_t(text.size());
      const int64_t start = BmxVariantGetInt64(Arguments[1]->GetValue());
      // Works out how much of the end to keep. "hello" from 2 keeps 5 - 2 + 1 = 4 characters,
      // "ello"; a start of 0 gives 6, cut to 5; a start of 9 gives -3, raised to 0 and so the
      // empty text.
      const int64_t keep = std::clamp<int64_t>(size - start + 1, 0, size);
      text.erase(0, std::size_t(size - keep));
      if (Arguments.size() > 2) {
        const int64_t count = BmxVariantGetInt64(Arguments[2]->GetValue());
        // A count beyond the end takes what is left, and a negative one gives the empty text.
        text.resize(std::size_t(std::clamp<int64_t>(count, 0, int64_t(text.size()))));
      }
      BmxVariantSetStringValue(value, text);
      return true;
    }
    case sftTrimBoth: trimmed(true, true); return true;
    case sftTrimLeading: trimmed(true, false); return true;
    case sftTrimTrailing: trimmed(false, true); return true;
    case sftCeiling: real(std::ceil(BmxVariantGetDouble(first))); return true;
    case sftFloor: real(std::floor(BmxVariantGetDouble(first))); return true;
    case sftLog: {
      const double x = BmxVariantGetDouble(first);
      if (x <= 0)
        BmxVariantSetNullValue(value);
      else
        real(std::log(x));
      return true;
    }
    case sftExp: real(std::exp(BmxVariantGetDouble(first))); return true;
    case sftSin: real(std::sin(BmxVariantGetDouble(first))); return true;
    case sftCos: real(std::cos(BmxVariantGetDouble(first))); return true;
    case sftATan: real(std::atan(BmxVariantGetDouble(first))); return true;
    case sftSqrt: real(std::sqrt(BmxVariantGetDouble(first))); return true;
    case sftFrac: {
      const double x = BmxVariantGetDouble(first);
      // Truncation goes towards zero, so the fraction keeps the sign: -2.75 gives -0.75.
      real(x - std::trunc(x));
      return true;
    }
    case sftInt: {
      // The integer part must fit the 64-bit result.
      const double x = std::trunc(BmxVariantGetDouble(first));
      // The bounds differ on purpose: -2^63 is itself a 64-bit integer, while 2^63 is one too
      // many. Both are exact as doubles, and the test has to come before the conversion, which is
      // undefined outside this range.
      if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
        BmxVariantSetInt64Value(value, int64_t(x));
      else
        BmxVariantSetNullValue(value);
      return true;
    }
    default: break;
  }
  return false;
}

// The date and time functions: true when the function is one of them.
bool TSqlStdFunction::CalculateDateTime(TBmxVariant& value, const TBmxVariant& first) {
  auto integer = [&](std::size_t i) { return BmxVariantGetInt64(Arguments[i]->GetValue()); };
  auto makeDate = [&](int32_t& packed) {
    const int64_t y = integer(0), m = integer(1), d = integer(2);
    // The ranges are tested on the 64-bit values, before they are narrowed. The order counts too:
    // DaysInMonth is reached only with a year and month already found valid. 2023-2-29 passes the
    // first tests and fails on the 28 days of that month.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(int32_t(y), int32_t(m)))
      BmxEngineError(err::InvalidDate, std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    packed = MakeBmxDate(int32_t(y), int32_t(m), int32_t(d));
  };
  auto makeTime = [&](std::size_t at, int32_t& msecs) {
    // at is the index of the hour argument: 0 for a time alone, 3 when year, month and day stand
    // before it. Hour 24 and second 60 are rejected.
    const int64_t h = integer(at), mi = integer(at + 1), sec = integer(at + 2), ms = integer(at + 3);
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59 || ms < 0 || ms > 999)
      BmxEngineError(err::InvalidTime, std::to_string(h) + ":" + std::to_string(mi) + ":" + std::to_string(sec) + "." +
                              std::to_string(ms));
    msecs = MakeBmxMSecs(int32_t(h), int32_t(mi), int32_t(sec), int32_t(ms));
  };
  // Relies on the order of the enumeration: an extract function whose id lay outside these two
  // would work on a stamp of zeros.
  const bool extract = Id >= sftExtractYear && Id <= sftExtractWeek;
  const TBmxTimeStamp stamp = extract ? BmxVariantGetAsTimeStamp(first) : TBmxTimeStamp{};
  int32_t year = 0, month = 0, day = 0;
  if (extract) SplitDate(stamp.Date, year, month, day);
  switch (Id) {
    case sftExtractYear: BmxVariantSetInt64Value(value, year); return true;
    case sftExtractMonth: BmxVariantSetInt64Value(value, month); return true;
    case sftExtractDay: BmxVariantSetInt64Value(value, day); return true;
    case sftExtractWeekDay: {
      // Monday 1 to Sunday 7.
      const int64_t days = DatumInTage(stamp.Date);
      BmxVariantSetInt64Value(value, ((days + 4) % 7 + 7) % 7 + 1);
      return true;
    }
    case sftExtractWeekDayName: BmxVariantSetStringValue(value, Wide(WoTag(DatumInTage(stamp.Date)))); return true;
    case sftExtractHour: BmxVariantSetInt64Value(value, ExtractHour(stamp)); return true;
    case sftExtractMinute: BmxVariantSetInt64Value(value, ExtractMinute(stamp)); return true;
    case sftExtractSecond: BmxVariantSetInt64Value(value, ExtractSecond(stamp)); return true;
    case sftExtractMillisecond: BmxVariantSetInt64Value(value, ExtractMSec(stamp)); return true;
    // A stamp without a date (below 1) has no calendar week and gives 0 without asking KWoche.
    case sftExtractWeek: BmxVariantSetInt64Value(value, stamp.Date < 1 ? 0 : KWoche(stamp.Date)); return true;
    case sftMakeDate: {
      int32_t packed = 0;
      makeDate(packed);
      BmxVariantSetDateValue(value, DatumInTage(packed));
      return true;
    }
    case sftMakeTime: {
      int32_t msecs = 0;
      makeTime(0, msecs);
      BmxVariantSetTimeValue(value, MSecsToBmxTicks(msecs));
      return true;
    }
    case sftMakeDateTime: {
      int32_t packed = 0, msecs = 0;
      makeDate(packed);
      makeTime(3, msecs);
      BmxVariantSetDateTimeValue(value, BmxMakeBmxTimeStamp(packed, msecs));
      return true;
    }
    // Nothing is kept between calls: each calculation asks Heute and Jetzt again.
    case sftCurrent_Date: BmxVariantSetDateValue(value, DatumInTage(Heute())); return true;
    case sftCurrent_Time: BmxVariantSetTimeValue(value, Jetzt()); return true;
    case sftCurrent_Timestamp: BmxVariantSetDateTimeValue(value, CombineTimeStamp(DatumInTage(Heute()), Jetzt())); return true;
    default: break;
  }
  return false;
}

void TSqlStdFunction::DoCalculate(TBmxVariant& value, int16_t& level) {
  // The aggregates hand out what CalcAggregations has gathered so far and do not compute their
  // arguments here; the steps over the rows have to come first. The other functions are computed
  // from their arguments below.
  switch (Id) {
    case sftMax:
    case sftMin:
    case sftSum:
    case sftCount: BmxVariantCopy(value, Accumulator); return;
    case sftAvg:
      // Without a counted row there is nothing to divide; the answer is NULL, not a division by a
      // counter of 0.
      if (BmxVariantIsNull(Accumulator) || BmxVariantIsEmpty(Accumulator)) {
        BmxVariantSetNullValue(value);
        return;
      }
      if (const int16_t code = binding::Divide(Solver, Accumulator, Counter, value); code < 0)
        SolverError(Solver, code);
      return;
    case sftMaxN:
    case sftMinN:
    case sftFirst:
    case sftLast:
    case sftPick: return;  // no value kept in memory
    default: break;
  }
  if (!DoCalculateArguments(value, level)) return;
  // A NULL argument has ended the function already, so the two Calculate methods see arguments
  // that hold values. Without arguments first refers to value itself, which those functions do not
  // read.
  const TBmxVariant& first = Arguments.empty() ? value : Arguments[0]->GetValue();
  if (CalculateTextOrNumber(value, first) || CalculateDateTime(value, first)) return;
  BmxEngineError(err::UnknownIdentifier, GetSqlExpression());
}

void TSqlStdFunction::ResetAggregations() {
  // Aggregates can stand inside the arguments, so these are reset as well.
  for (auto& a : Arguments) a->ResetAggregations();
  switch (Id) {
    case sftMax:
    case sftMin:
    // Starting from NULL makes a group without a counted value answer NULL. COUNT starts from 0
    // instead, its proper answer for an empty group.
    case sftSum: BmxVariantSetNullValue(Accumulator); break;
    case sftAvg:
      BmxVariantSetNullValue(Accumulator);
      BmxVariantSetInt64Value(Counter, 0);
      break;
    case sftCount: BmxVariantSetInt64Value(Accumulator, 0); break;
    default: break;
  }
}

// Integers and reals step without the interpreter's variant arithmetic,
// with the very results it gives: an integer sum that overflows, a real
// that is no longer finite and every other kind go the general way, which
// reports them.
bool TSqlStdFunction::StepTyped(TBmxVariant& accumulator, TBmxVariant& counter, const TBmxVariant& argument) {
  // False means that nothing was changed: each test that can fail comes before the first write, so
  // CalcAggregationsOn can do the same step again the general way without counting the row twice.
  const int16_t kind = accumulator.Kind, with = argument.Kind;
  if (Id == sftCount) {
    if (kind != bvkInteger) return false;
    ++accumulator.Word64;
    return true;
  }
  const bool fresh = kind == bvkNull || kind == bvkEmpty;
  if (with != bvkInteger && with != bvkReal) return false;
  if (!fresh && kind != bvkInteger && kind != bvkReal) return false;
  // Used when at least one side is real; the integer side is then converted to a double.
  auto real = [](const TBmxVariant& v) { return v.Kind == bvkReal ? BmxVariantGetDouble(v) : double(int64_t(v.Word64)); };
  switch (Id) {
    case sftMax:
    case sftMin: {
      if (!fresh) {
        const bool integers = kind == bvkInteger && with == bvkInteger;
        const bool less =
            integers ? int64_t(argument.Word64) < int64_t(accumulator.Word64) : real(argument) < real(accumulator);
        const bool equal = integers ? argument.Word64 == accumulator.Word64 : real(argument) == real(accumulator);
        // Returns when the held value stays, which includes a tie. With 7 held, MAX ignores 3 and
        // 7 and takes 9; MIN ignores 7 and 9 and takes 3.
        if (Id == sftMax ? less || equal : !less) return true;
      }
      BmxVariantCopy(accumulator, argument);
      return true;
    }
    case sftSum:
    case sftAvg: {
      if (fresh) {
        BmxVariantCopy(accumulator, argument);
      } else if (kind == bvkInteger && with == bvkInteger) {
        int64_t sum = 0;
        // The sum goes to a variable of its own, so the accumulator is still whole when an
        // overflow sends the step to binding::Add.
        if (__builtin_add_overflow(int64_t(accumulator.Word64), int64_t(argument.Word64), &sum)) return false;
        accumulator.Word64 = uint64_t(sum);
      } else {
        const double sum = real(accumulator) + real(argument);
        if (!std::isfinite(sum)) return false;
        // A single real value turns the accumulator into a real, and it stays one for the
        // following integers.
        BmxVariantSetDoubleValue(accumulator, sum);
      }
      // The counter moves only after the sum was accepted, so both stand for the same rows.
      if (Id == sftAvg) BmxVariantSetInt64Value(counter, BmxVariantGetInt64(counter) + 1);
      return true;
    }
    default: return false;
  }
}

// CalcAggregationsOn takes the accumulators from its caller, so one function can step values kept
// elsewhere; this call uses the function's own pair. The argument expression is shared by both
// uses.
void TSqlStdFunction::CalcAggregations() { CalcAggregationsOn(Accumulator, Counter); }

// The argument of a row as DoCalculateArguments computes it, where that
// needs no evaluation: the literal of COUNT(*), whose value stays from
// row to row, and an integer column read straight from the record's bytes
// (where the expression keeps its value as an integer). False where the
// evaluation must run.
bool TSqlStdFunction::PlainArgument() {
  if (Arguments.size() != 1) return false;
  TBmxExpression& expression = *Arguments[0];
  // Asked on every row: the type's identity is cheaper than a cast.
  const TBmxFactor* single = expression.GetSingleFactor();
  if (!single || typeid(*single) != typeid(TBmxSimpleFactor)) return false;
  const auto* factor = static_cast<const TBmxSimpleFactor*>(single);
  // The bytes hold the value without its sign, so a negated column takes the evaluation.
  if (factor->GetSign() == sfsMinus) return false;
  TBmxVariant& value = expression.GetValue();
  // On the first row the literal's value is still empty, and the evaluation computes it. Later
  // rows find it in the expression and only count.
  if (factor->GetKind() == sftLiteral)
    return Id == sftCount && !BmxVariantIsNull(value) && !BmxVariantIsEmpty(value);
  if (factor->GetKind() != sftColumn || factor->GetFromKey() || !factor->GetAccessor()) return false;
  const uint8_t type = expression.GetDataType();
  // The evaluation would convert the value to the expression's type; an integer read from the
  // bytes is the same result only where that type is an integer or open.
  if (!IsUnknownType(type) && GetBaseType(type) != bvkInteger) return false;
  TBmxAccessor& accessor = *factor->GetAccessor();
  // The missing side of an outer join reads as NULL.
  if (accessor.StandsOnNoRecord()) {
    BmxVariantSetNullValue(value);
    return true;
  }
  TBmxRelation* relation = accessor.GetRelation();
  const uint16_t columnNo = factor->GetColumnNo();
  // Columns count from 1. The definition is fetched again for each row, so a changed position or
  // size of the column is followed.
  if (!relation || columnNo < 1 || columnNo > relation->GetColumnCount()) return false;
  const TBmxColumnDef* def = relation->GetColumnDef(columnNo);
  if (!def || !IsIntegerColumn(def->ColumnType)) return false;
  // Read where the relation holds the record (as GetRecordPtr reads it
  // otherwise) and used at once: the bytes last until it is used again.
  const uint8_t* bytes = accessor.PeekRecordPtr();
  int64_t x = 0;
  if (ReadInteger(TConstRecordBuffer(bytes, std::size_t(accessor.GetRecordSize())), def->ColumnType,
                  uint32_t(def->Position), uint32_t(def->Size), def->GetHasNullByte(),
                  int16_t(relation->GetFileVersion()), x))
    BmxVariantSetInt64Value(value, x);
  else
    BmxVariantSetNullValue(value);
  return true;
}

void TSqlStdFunction::CalcAggregationsOn(TBmxVariant& accumulator, TBmxVariant& counter) {
  // For the other functions a row changes nothing here.
  if (Id != sftMax && Id != sftMin && Id != sftSum && Id != sftAvg && Id != sftCount) return;
  if (PlainArgument()) {
    if (BmxVariantIsNull(Arguments[0]->GetValue())) return;  // NULL: the row does not count
  } else {
    TBmxVariant value;
    // value receives no more than a possible NULL, and the level is not used; the row's value is
    // read from the argument expression, as in the plain case.
    int16_t level = -1;
    if (!DoCalculateArguments(value, level)) return;
  }
  const TBmxVariant& argument = Arguments[0]->GetValue();
  if (StepTyped(accumulator, counter, argument)) return;
  switch (Id) {
    case sftMax:
    case sftMin: {
      bool take = BmxVariantIsNull(accumulator) || BmxVariantIsEmpty(accumulator);
      if (!take) {
        // Compare answers 1 for less, 2 for equal and 3 for greater. An equal value is not taken,
        // so the one met first stays.
        const int16_t c = binding::Compare(Solver, argument, accumulator, 0);
        if (c < 0) SolverError(Solver, c);
        take = Id == sftMax ? c == 3 : (c == 1 || c == 0);
      }
      if (take) BmxVariantCopy(accumulator, argument);
      break;
    }
    case sftSum:
    case sftAvg:
      if (BmxVariantIsNull(accumulator) || BmxVariantIsEmpty(accumulator)) {
        BmxVariantCopy(accumulator, argument);
      } else if (const int16_t code = binding::Add(Solver, accumulator, argument); code < 0) {
        SolverError(Solver, code);
      }
      // Reached only when the addition succeeded, so a failed step does not count.
      if (Id == sftAvg) BmxVariantSetInt64Value(counter, BmxVariantGetInt64(counter) + 1);
      break;
    case sftCount: BmxVariantSetInt64Value(accumulator, BmxVariantGetInt64(accumulator) + 1); break;
    default: break;
  }
}

void TSqlCastFunction::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                               const TBmxOuterReferenceResolver& resolver) {
  TBmxFunction::Prepare(context, options, resolver);
  const TBmxSqlType type = Target->SqlType;
  ResultType = TSqlParser::GetBmxType(type);
  // These four types can describe a column but are refused as the target of a cast, already at
  // preparation.
  if (type == sqlAutoInc || type == sqlLongVarChar || type == sqlLongVarBinary || type == sqlLongVarWChar)
    SqlCommandError(err::TypeMismatch, Wide(SqlDataTypeName(Arguments[0]->GetDataType()) + "->" + SqlDataTypeName(ResultType)));
  if (!Solver) return;
  TBmxVariant test;
  // A default value of the argument's kind is converted as a trial, so a cast between kinds that
  // cannot be converted fails at preparation and not at the first row.
  BmxVariantSetDefaultValue(test, GetBaseType(Arguments[0]->GetDataType()));
  if (const int16_t code = binding::Convert(Solver, test, GetBaseType(ResultType)); code < 0)
    SqlCommandError(int16_t(-code), Solver->GetErrorDetail());
}

void TSqlCastFunction::DoCalculate(TBmxVariant& value, int16_t& level) {
  if (!DoCalculateArguments(value, level)) return;
  BmxVariantCopy(value, Arguments[0]->GetValue());
  binding::Convert(Solver, value, GetBaseType(ResultType));
  // Text is cut to the target's size but not padded: 'Hamburg' cast to three characters gives
  // 'Ham', and 'A' stays 'A'.
  if ((ResultType == 1 || ResultType == 18) && value.Kind == bvkString && value.Text.size() > Target->Size)
    value.Text.resize(Target->Size);
  // Any number other than 0 becomes 1, so two true values compare as equal.
  if (ResultType == 5 && !BmxVariantIsNull(value)) BmxVariantSetInt64Value(value, BmxVariantGetInt64(value) != 0);
}

void TSqlPickFunction::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                               const TBmxOuterReferenceResolver& resolver) {
  TBmxFunction::Prepare(context, options, resolver);
  ResultType = Arguments[0]->GetDataType();
  // The condition is prepared with the same resolver as the arguments, so it may name columns of
  // an enclosing query as they do.
  Condition->Prepare(context, options, resolver);
}

// --- CASE ---------------------------------------------------------------------------------------

void TBmxSqlCaseOperation::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                                   const TBmxOuterReferenceResolver& resolver) {
  for (auto& w : When) w->Prepare(context, options, resolver);
  TBmxCoreSolver* solver = binding::SolverOf(context);
  // The first branch of a known type gives the type of the whole CASE; later ones only have to be
  // compatible with it. Branches of open type, such as NULL, are passed over, and with no other
  // branch the type stays unknown. The ELSE branch takes part as the last entry of Then.
  DataType = sdtUnknown;
  for (auto& t : Then) {
    t->Prepare(context, options, resolver);
    const uint8_t type = t->GetDataType();
    if (IsUnknownType(type)) continue;
    if (DataType == sdtUnknown) {
      DataType = type;
    } else if (solver && !solver->IsCompatibleType(GetBaseType(type), GetBaseType(DataType), true)) {
      SqlCommandError(err::TypeMismatch, Wide(SqlDataTypeName(type) + "->" + SqlDataTypeName(DataType)));
    }
  }
}

void TBmxSqlCaseOperation::DoCalculate(TBmxVariant& value, int16_t& level) {
  std::size_t chosen = When.size();
  for (std::size_t i = 0; i < When.size(); ++i) {
    TBmxLevelArray levels;
    const TBmxBooleanResult r = When[i]->DoEvaluate(levels);
    // Each condition tested up to the chosen one had a part in the choice, so its level is merged.
    // 32767 says that no column was read and is no position to merge.
    if (levels[r] != 32767) level = std::max(level, levels[r]);
    // An unknown condition is passed over like a false one.
    if (r == tbrTrue) {
      chosen = i;
      break;
    }
  }
  // Then holds one entry more than When if there is an ELSE: two WHEN with three THEN entries
  // leave the last as the default. Without it, a CASE that finds no true condition is NULL.
  if (chosen < When.size())
    Then[chosen]->DoCalculate(value, level);
  else if (Then.size() > When.size())
    Then.back()->DoCalculate(value, level);
  else
    BmxVariantSetNullValue(value);
  if (Sign == sfsMinus && !BmxVariantInvert(value))
    BmxEngineError(value.Kind == bvkInteger ? 43 : 42, std::u16string(u"-"));
}

// --- Predicates ---------------------------------------------------------------------------------

namespace {

bool IsConstantOperand(const TBmxExpression* e) { return e && (e->GetIsLiteral() || e->GetIsParam()); }

TBmxBooleanResult And(TBmxBooleanResult a, TBmxBooleanResult b) {
  // One false side settles an AND even if the other is unknown; otherwise an unknown side keeps
  // the result open.
  if (a == tbrFalse || b == tbrFalse) return tbrFalse;
  return a == tbrUnknown || b == tbrUnknown ? tbrUnknown : tbrTrue;
}

// Whether a comparison result (1 less, 2 equal, 3 greater) satisfies the
// operator.
bool Holds(int16_t c, TBmxComparisonOperator op) {
  switch (op) {
    case tcoEqual:
    case tcoEqualNull: return c == 2;
    case tcoUnequal: return c != 2;
    case tcoLess: return c == 1;
    case tcoLessOrEqual: return c <= 2;
    case tcoGreater: return c == 3;
    case tcoGreaterOrEqual: return c >= 2;
    default: return false;
  }
}

// The solver's order of numbers, NaN included (it is neither less nor
// equal, so it counts as greater).
int16_t Order(int64_t a, int64_t b) { return a < b ? 1 : (a == b ? 2 : 3); }
int16_t Order(double a, double b) { return a < b ? 1 : (a == b ? 2 : 3); }

// Has to stay in step with ReadInteger, whose default branch reads a single byte: a wider type
// added here alone would be read from its first byte only.
bool IsIntegerColumn(int16_t type) {
  switch (type) {
    case bctSmallInt:
    case bctLongInt:
    case bctRecordId:
    case bctLinkPosition:
    case bctHugeInt:
    case bctByte:
    case bctBoolean: return true;
    default: return false;
  }
}

// An integer column's value as the column reader decodes it; false for
// NULL.
bool ReadInteger(TConstRecordBuffer record, int16_t type, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                 int64_t& value) {
  bool defined = false;
  switch (type) {
    case bctSmallInt: {
      int16_t v = 0;
      defined = ReadInt16(record, offset, size, nullable, level, v);
      value = v;
      break;
    }
    case bctLongInt:
    case bctRecordId:
    case bctLinkPosition: {
      int32_t v = 0;
      defined = ReadInt32(record, offset, size, nullable, level, v);
      value = v;
      break;
    }
    case bctHugeInt: defined = ReadInt64(record, offset, size, nullable, level, value); break;
    default: {
      uint8_t v = 0;
      defined = ReadUInt8(record, offset, size, nullable, level, v);
      value = v;
      break;
    }
  }
  return defined;
}

// The wide character of each 8-bit character, and its capital: a text
// column is matched on its own bytes as the general way matches its wide
// text.
struct TCharTables {
  char16_t Wide[256];
  char16_t Caps[256];
  TCharTables() {
    for (int i = 0; i < 256; ++i) {
      Wide[i] = platform::AnsiCharToWide(uint8_t(i));
      // The capital is taken from the wide character, as the folding of the pattern does, so both
      // sides of a comparison go through the same CapsW.
      Caps[i] = CapsW(Wide[i]);
    }
  }
};

const TCharTables& CharTables() {
  // Built at the first call and shared from then on; the language has a local static initialised
  // once even when several threads arrive together.
  static const TCharTables tables;
  return tables;
}

// The text of a column slot where the record holds it, as ReadAnsiString
// reads it but without a copy: a NULL gives a view without data. False
// where the copy must be made (a file level of the old code page, whose
// texts are converted, or a slot the record does not hold).
bool PeekAnsiText(TConstRecordBuffer record, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                  std::string_view& text) {
  if (level < 2 || (nullable && size == 0) || uint64_t(offset) + size > record.size()) return false;
  // The last byte of a nullable slot is its flag, and 0 there means NULL. The view without data is
  // how the caller tells this from an empty text.
  if (nullable && record[offset + size - 1] == 0) {
    text = std::string_view();
    return true;
  }
  const uint32_t n = nullable ? size - 1 : size;
  const auto* p = reinterpret_cast<const char*>(record.data()) + offset;
  // Gives an empty text an address of its own: with a null address it would be taken for NULL.
  static constexpr char empty = 0;
  // The slot's width decides the layout. One byte is the character itself, 0 meaning empty; up to
  // 256 bytes start with a one-byte length; wider slots start with a two-byte length, low byte
  // first. The length is capped by the room: with n = 11, a length byte of 5 gives five
  // characters, one of 200 gives ten.
  if (n == 0)
    text = std::string_view(&empty, 0);
  else if (n == 1)
    text = std::string_view(p, p[0] == 0 ? 0 : 1);
  else if (n <= 256)
    text = std::string_view(p + 1, std::min<uint32_t>(uint8_t(p[0]), n - 1));
  else
    text = std::string_view(p + 2, std::min<uint32_t>(uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8, n - 2));
  return true;
}

}  // namespace

void TBmxBooleanFactor::PrepareInPlace() {
  // Finds predicates that can be decided on the record's bytes: a plain column on the left,
  // constants on the right. Kind stays ipkNone on every early return, and DoEvaluate then computes
  // the expressions. The earlier state is cleared first, so a repeated preparation keeps no old
  // column.
  InPlace = TInPlace();
  if (Bracket || !Left || !Right) return;
  // tcoEqualNull is left out because it needs an answer for NULL, while the in-place way reports
  // NULL as unknown.
  const bool comparison = Operator == tcoEqual || Operator == tcoUnequal || Operator == tcoLess ||
                          Operator == tcoLessOrEqual || Operator == tcoGreater || Operator == tcoGreaterOrEqual ||
                          Operator == tcoBetween;
  if (!comparison && Operator != tcoLike) return;
  auto* column = dynamic_cast<TBmxSimpleFactor*>(Left->GetSingleFactor());
  auto* constant = dynamic_cast<TBmxSimpleFactor*>(Right->GetSingleFactor());
  auto* lower = Lower ? dynamic_cast<TBmxSimpleFactor*>(Lower->GetSingleFactor()) : nullptr;
  if (!column || column->GetKind() != sftColumn || column->GetSign() == sfsMinus || column->GetFromKey() ||
      !column->GetAccessor())
    return;
  auto constantKind = [](const TBmxSimpleFactor* f) {
    return f && (f->GetKind() == sftLiteral || f->GetKind() == sftParameter);
  };
  // Only the kind of the operands is settled here. Their values are read in SetUpConstants,
  // because a parameter can change between executions.
  if (!constantKind(constant) || (Operator == tcoBetween && !constantKind(lower))) return;
  const TBmxColumnDef* def = binding::ColumnDefOf(column->GetAccessor(), column->GetColumnNo());
  if (!def) return;
  InPlace.ColumnType = def->ColumnType;
  InPlace.Column = column;
  InPlace.Constant = constant;
  InPlace.LowerConstant = Operator == tcoBetween ? lower : nullptr;
  if (comparison) {
    // Columns of other types keep ipkNone and are compared the general way.
    if (IsIntegerColumn(def->ColumnType))
      InPlace.Kind = ipkInteger;
    else if (def->ColumnType == bctFloat)
      InPlace.Kind = ipkReal;
    return;
  }
  // LIKE: a literal pattern of plain characters, ending in one multi
  // wildcard or in none.
  const TBmxVariant* pattern = constant->GetPlainConstant();
  // The pattern is taken apart once, here, so it has to be a literal; a parameter could hold
  // another text at the next execution.
  if (def->ColumnType != bctString || constant->GetKind() != sftLiteral || constant->GetSign() == sfsMinus || !pattern ||
      pattern->Kind != bvkString)
    return;
  const bool native = (Options & tpoNativeJokers) != 0;
  const char16_t single = native ? u'?' : u'_', multi = native ? u'*' : u'%', escape = native ? u'\0' : Escape;
  std::u16string_view text = pattern->Text;
  // An empty pattern: with native wildcards it matches every text, under
  // LIKE the empty text alone.
  const bool whole = text.empty() ? !native : text.back() != multi;
  // The closing wildcard is cut off and remembered as WholeText = false: "abc%" becomes the prefix
  // "abc" for any text that starts with it, while "abc" has to match the whole text.
  if (!whole && !text.empty()) text.remove_suffix(1);
  // A wildcard or escape still left needs the matcher. "a_c" stops here, and so does "ab%%", where
  // one "%" remains after the cut.
  for (char16_t c : text)
    if (c == single || c == multi || c == escape) return;
  InPlace.Prefix = text;
  if (Options & tpoCaseInsensitive)
    for (char16_t& c : InPlace.Prefix) c = CapsW(c);
  // Set last, together with Kind, so a pattern refused above leaves the predicate on the general
  // way.
  InPlace.WholeText = whole;
  InPlace.Kind = ipkPrefix;
}

bool TBmxBooleanFactor::SetUpConstants(TInPlaceRows& rows) {
  // A number constant as DoCalculate hands it out, its sign applied; false
  // for anything else and for a negation that does not fit.
  const auto number = [](const TBmxSimpleFactor* f, TInPlaceNumber& out) {
    // No value, NULL or a text gives false, and the general way then produces the unknown result,
    // the conversion or the error.
    const TBmxVariant* v = f->GetPlainConstant();
    if (!v || (v->Kind != bvkInteger && v->Kind != bvkReal)) return false;
    const bool minus = f->GetSign() == sfsMinus;
    out.Integer = v->Kind == bvkInteger;
    if (out.Integer) {
      out.I = BmxVariantGetInt64(*v);
      // Only the lowest 64-bit integer has no negative of its own; the general way then reports
      // the failed negation.
      return !minus || !__builtin_sub_overflow(int64_t(0), out.I, &out.I);
    }
    out.D = minus ? -BmxVariantGetDouble(*v) : BmxVariantGetDouble(*v);
    return true;
  };
  // A prefix was fixed at preparation and has no number to read. For the numeric kinds the upper
  // or only constant is read first and the lower one only for BETWEEN.
  if (InPlace.Kind == ipkNone) return false;
  return InPlace.Kind == ipkPrefix || (number(InPlace.Constant, rows.Upper) &&
                                       (!InPlace.LowerConstant || number(InPlace.LowerConstant, rows.Lower)));
}

bool TBmxBooleanFactor::SetUpColumn(TBmxRelation* relation, TInPlaceRows& rows) {
  const uint16_t columnNo = InPlace.Column->GetColumnNo();
  if (!relation || columnNo < 1 || columnNo > relation->GetColumnCount()) return false;
  const TBmxColumnDef* def = relation->GetColumnDef(columnNo);
  // The way of reading was chosen for the type found at preparation; a column that has another
  // type now must not be read that way.
  if (!def || def->ColumnType != InPlace.ColumnType) return false;
  rows.Def = def;
  rows.FileLevel = int16_t(relation->GetFileVersion());
  return true;
}

TBmxBooleanResult TBmxBooleanFactor::DecideInPlace(const TInPlaceRows& rows, TConstRecordBuffer record) {
  const TBmxColumnDef& def = *rows.Def;
  const auto offset = uint32_t(def.Position), size = uint32_t(def.Size);
  const bool nullable = def.GetHasNullByte();
  if (InPlace.Kind == ipkPrefix) {
    std::string_view text;
    if (!PeekAnsiText(record, offset, size, nullable, rows.FileLevel, text)) {
      // Texts of the old code page, and slots the record does not hold,
      // take the reader's way (its conversion, its error).
      if (!ReadAnsiString(record, offset, size, nullable, rows.FileLevel, InPlace.Scratch)) return tbrUnknown;
      text = InPlace.Scratch;
    } else if (text.data() == nullptr) {
      return tbrUnknown;
    }
    const std::u16string& prefix = InPlace.Prefix;
    // The lengths are compared first, so the loop below cannot index past the end of the text.
    bool holds = InPlace.WholeText ? text.size() == prefix.size() : text.size() >= prefix.size();
    // The table matches how PrepareInPlace stored the prefix, as capitals or as written. Both
    // depend on the same option.
    const char16_t* map = (Options & tpoCaseInsensitive) ? CharTables().Caps : CharTables().Wide;
    for (std::size_t i = 0; holds && i < prefix.size(); ++i) holds = map[uint8_t(text[i])] == prefix[i];
    return holds ? tbrTrue : tbrFalse;
  }
  int16_t c = 0, d = 0;
  if (InPlace.Kind == ipkInteger) {
    int64_t x = 0;
    if (!ReadInteger(record, InPlace.ColumnType, offset, size, nullable, rows.FileLevel, x)) return tbrUnknown;
    // Two integers are compared as integers, exactly; a real constant moves the comparison to
    // doubles. A column value of 3 against 2.5 gives 3, greater.
    const auto order = [x](const TInPlaceNumber& n) { return n.Integer ? Order(x, n.I) : Order(double(x), n.D); };
    c = order(rows.Upper);
    if (InPlace.LowerConstant) d = order(rows.Lower);
  } else {
    double x = 0;
    if (!ReadDouble(record, offset, size, nullable, rows.FileLevel, x)) return tbrUnknown;
    const auto order = [x](const TInPlaceNumber& n) { return Order(x, n.Integer ? double(n.I) : n.D); };
    c = order(rows.Upper);
    if (InPlace.LowerConstant) d = order(rows.Lower);
  }
  // c is the order against the upper bound and d the one against the lower. For 7 BETWEEN 5 AND 9,
  // c is 1 and d is 3, and both tests hold.
  if (Operator == tcoBetween) return Holds(c, tcoLessOrEqual) && Holds(d, tcoGreaterOrEqual) ? tbrTrue : tbrFalse;
  return Holds(c, Operator) ? tbrTrue : tbrFalse;
}

bool TBmxBooleanFactor::EvaluateInPlace(TBmxBooleanResult& result, int16_t& level) {
  TInPlaceRows rows;
  if (!SetUpConstants(rows)) return false;
  TBmxAccessor* accessor = InPlace.Column->GetAccessor();
  // Raising the level before the column has been checked does no harm: if this way gives up below,
  // the general one reads the same column and raises it to the same position.
  level = std::max<int16_t>(level, int16_t(InPlace.Column->GetRltnPos()));
  // The missing side of an outer join reads as NULL.
  if (accessor->StandsOnNoRecord()) {
    result = tbrUnknown;
    return true;
  }
  // The column's place is looked up on every row, as the general way
  // does: a table restructured since the preparation moves it.
  if (!SetUpColumn(accessor->GetRelation(), rows)) return false;
  result = DecideInPlace(rows, accessor->GetRecordSpan());
  return true;
}

bool TBmxBooleanFactor::BeginRecordTests(TBmxRelation& relation) {
  // Predicates of their own kind decide in their own way.
  if (typeid(*this) != typeid(TBmxBooleanFactor) || Bracket || InPlace.Kind == ipkNone ||
      InPlace.Column->GetAccessor()->GetRelation() != &relation)
    return false;
  // Constants and column definition are fetched once for a whole series of TestRecord calls. After
  // a new parameter value or a restructuring of the table the series has to be begun again.
  RecordTests = TInPlaceRows();
  if (!SetUpConstants(RecordTests) || !SetUpColumn(&relation, RecordTests)) return false;
  SetUpIntegerRange(RecordTests);
  return true;
}

void TBmxBooleanFactor::SetUpIntegerRange(TInPlaceRows& rows) {
  // Applies where column and constants are all integers. Otherwise Range stays not ready and
  // TestRecord goes through DecideInPlace.
  if (InPlace.Kind != ipkInteger || !rows.Upper.Integer || (InPlace.LowerConstant && !rows.Lower.Integer)) return;
  const TBmxColumnDef& def = *rows.Def;
  TIntegerRange range;
  // The widths ReadInteger reads the column's types with.
  switch (InPlace.ColumnType) {
    case bctSmallInt: range.Width = 2; break;
    case bctLongInt:
    case bctRecordId:
    case bctLinkPosition: range.Width = 4; break;
    case bctHugeInt: range.Width = 8; break;
    default: range.Width = 1; break;
  }
  range.Nullable = def.GetHasNullByte();
  // The slot has to hold the full value and, if nullable, the flag byte after it; a shorter one is
  // left to the reader functions.
  if (def.Position < 0 || def.Size < (range.Nullable ? range.Width + 1 : range.Width)) return;
  range.Offset = uint32_t(def.Position);
  range.End = uint32_t(def.Position) + uint32_t(def.Size);
  // The flag is the last byte of the slot, so a nullable four-byte integer at position 10 with
  // size 5 has its value at 10 to 13, its flag at 14 and End at 15.
  range.FlagAt = range.End - 1;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
  const int64_t c = rows.Upper.I;
  // Each operator becomes one closed range, starting from the widest: "x < 10" keeps the low end
  // and sets high to 9.
  int64_t low = lowest, high = highest;
  switch (Operator) {
    case tcoEqual: low = high = c; break;
    // Unequal is the range of the one value turned round: what lies outside passes.
    case tcoUnequal: low = high = c, range.Outside = true; break;
    case tcoLess:
      // Nothing is less than the lowest integer, and c - 1 would overflow. The full range with
      // Outside set lets no value through.
      if (c == lowest) range.Outside = true;  // nothing passes
      else high = c - 1;
      break;
    case tcoLessOrEqual: high = c; break;
    case tcoGreater:
      if (c == highest) range.Outside = true;
      else low = c + 1;
      break;
    case tcoGreaterOrEqual: low = c; break;
    case tcoBetween:
      // Bounds in the wrong order form an empty range, expressed again as everything outside the
      // full one. Without this, Span would wrap round to a huge distance.
      if (rows.Lower.I > c) range.Outside = true;
      else low = rows.Lower.I, high = c;
      break;
    default: return;
  }
  range.Low = low;
  // The unsigned difference cannot overflow, not even for the full range, where it is 2^64 - 1. A
  // value lies inside when its unsigned distance from Low is at most Span: BETWEEN 5 AND 9 gives
  // Low 5 and Span 4, and 7 has the distance 2.
  range.Span = uint64_t(high) - uint64_t(low);
  // Set only after each field has its value; an operator without a range returns above and leaves
  // rows.Range as it was.
  range.Ready = true;
  rows.Range = range;
}

TBmxBooleanResult TBmxBooleanFactor::TestRecord(TConstRecordBuffer record) {
  // Valid after BeginRecordTests has returned true. The range test reads raw bytes without a check
  // of its own, so a record that ends before the slot does goes to DecideInPlace. No level is
  // reported, since the caller tests records of one relation.
  TBmxBooleanResult result = RecordTests.Range.Ready && record.size() >= RecordTests.Range.End
                                 ? DecideRange(RecordTests.Range, record.data())
                                 : DecideInPlace(RecordTests, record);
  // NOT leaves unknown as it is, the same rule as in DoEvaluate.
  if (Negated && result != tbrUnknown) result = result == tbrTrue ? tbrFalse : tbrTrue;
  return result;
}

namespace {

}  // namespace

void TBmxBooleanFactor::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                                const TBmxOuterReferenceResolver& resolver) {
  Solver = binding::SolverOf(context);
  if (Bracket) {
    Bracket->Prepare(context, options, resolver);
    return;
  }
  Options = options;
  TBmxExpression* left = Left.get();
  TBmxExpression* right = Right.get();
  TBmxExpression* lower = Lower.get();
  // Expressions with columns are prepared first, constants last. In between, each constant learns
  // which column it stands against, so that its own preparation converts it to that column's type.
  // Prepared earlier, a text against a date column would stay a text.
  if (left && !IsConstantOperand(left)) left->Prepare(context, options, resolver);
  if (right && !IsConstantOperand(right)) right->Prepare(context, options, resolver);
  if (lower && !IsConstantOperand(lower)) lower->Prepare(context, options, resolver);
  if (left && !IsConstantOperand(left)) {
    if (IsConstantOperand(right)) right->GetFirstFactor()->SetReferenceExpression(left);
    if (IsConstantOperand(lower)) lower->GetFirstFactor()->SetReferenceExpression(left);
    if (ValueList)
      for (int32_t i = 0; i < ValueList->GetExpressionCount(); ++i) {
        TBmxExpression* e = ValueList->GetExpressions(i);
        if (IsConstantOperand(e)) e->GetFirstFactor()->SetReferenceExpression(left);
      }
  }
  // The same in the other direction, for a constant on the left: in "5 < Amount" the 5 takes the
  // type of Amount.
  if (right && !IsConstantOperand(right)) {
    if (IsConstantOperand(left)) left->GetFirstFactor()->SetReferenceExpression(right);
    if (IsConstantOperand(lower)) lower->GetFirstFactor()->SetReferenceExpression(right);
  }
  if (IsConstantOperand(left)) left->Prepare(context, options, resolver);
  if (IsConstantOperand(right)) right->Prepare(context, options, resolver);
  if (IsConstantOperand(lower)) lower->Prepare(context, options, resolver);
  // The list comes after its constants were given their column above.
  if (ValueList) ValueList->Prepare(context, options, resolver);
  auto check = [&](const TBmxExpression* other) {
    // Operands of open type are not refused here; their comparison is judged when a value is
    // there.
    if (!left || !other || IsUnknownType(left->GetDataType()) || IsUnknownType(other->GetDataType())) return;
    if (!binding::IsComparableType(Solver, GetBaseType(left->GetDataType()), GetBaseType(other->GetDataType())))
      BmxEngineError(err::TypeMismatch, SqlDataTypeName(other->GetDataType()) + "->" + SqlDataTypeName(left->GetDataType()));
  };
  // LIKE and HAS turn both sides into text, so any two types may meet there.
  if (Operator != tcoLike && Operator != tcoHas) {
    check(right);
    check(lower);
  }
  // Comes last because it reads what the preparations above have set: the column's accessor and
  // number and the converted literals.
  PrepareInPlace();
}

TBmxBooleanResult TBmxBooleanFactor::DoEvaluate(TBmxLevelArray& levels) {
  int16_t level = -1;
  TBmxBooleanResult result = tbrUnknown;
  // The options of preparation are translated for the solver: comparison is case sensitive unless
  // tpoCaseInsensitive is set, and tpoUseJokers allows partial matches.
  const TStrCmpOptions compareOptions =
      ((Options & tpoCaseInsensitive) ? 0 : scoCaseSensitive) | ((Options & tpoUseJokers) ? scoPartialCompare : 0);
  auto compare = [&](const TBmxVariant& a, const TBmxVariant& b, TBmxComparisonOperator op) {
    const int16_t c = binding::Compare(Solver, a, b, TStrCmpOptions(compareOptions));
    if (c < 0) binding::CompareFailed(Solver, c);
    // 0 means that a NULL took part. Only tcoEqualNull gives a definite answer then: true if both
    // sides are NULL, false if one is.
    if (c == 0) {
      if (op == tcoEqualNull) return BmxVariantIsNull(a) && BmxVariantIsNull(b) ? tbrTrue : tbrFalse;
      return tbrUnknown;
    }
    return Holds(c, op) ? tbrTrue : tbrFalse;
  };
  if (Bracket) {
    TBmxLevelArray own;
    result = Bracket->DoEvaluate(own);
    // The inner condition reports 32767 for "no column read"; it is turned back into -1, the start
    // value, which FinalLevel expects at the end.
    level = own[result] == 32767 ? int16_t(-1) : own[result];
  } else if (InPlace.Kind == ipkNone || !EvaluateInPlace(result, level)) {
    // LeftValue and RightValue are members, so rows that follow can use their room again.
    Left->DoCalculate(LeftValue, level);
    switch (Operator) {
      case tcoEqual:
      case tcoEqualNull:
      case tcoUnequal:
      case tcoLess:
      case tcoLessOrEqual:
      case tcoGreater:
      case tcoGreaterOrEqual:
        Right->DoCalculate(RightValue, level);
        result = compare(LeftValue, RightValue, Operator);
        break;
      case tcoBetween: {
        // Both bounds as the two comparisons of an AND; the lower one is
        // not computed when the upper one already fails.
        Right->DoCalculate(RightValue, level);
        const TBmxBooleanResult upper = compare(LeftValue, RightValue, tcoLessOrEqual);
        if (upper == tbrFalse) {
          result = tbrFalse;
          break;
        }
        // RightValue can be used again, since the upper comparison is already settled. An unknown
        // upper bound does not end the test: 3 BETWEEN 5 AND NULL is unknown above but fails
        // below, and so is false.
        Lower->DoCalculate(RightValue, level);
        result = And(upper, compare(LeftValue, RightValue, tcoGreaterOrEqual));
        break;
      }
      case tcoLike:
      case tcoHas: {
        Right->DoCalculate(RightValue, level);
        if (BmxVariantIsNull(LeftValue) || BmxVariantIsNull(RightValue)) {
          result = tbrUnknown;
          break;
        }
        std::u16string textScratch, patternScratch;
        const std::u16string_view text = ValueTextView(LeftValue, textScratch);
        const std::u16string_view pattern = ValueTextView(RightValue, patternScratch);
        bool holds;
        // HAS looks for the pattern as it is written, without wildcards; an empty pattern is found
        // in any text.
        if (Operator == tcoHas)
          holds = text.find(pattern) != std::u16string_view::npos;
        else if (Options & tpoNativeJokers)
          holds = MatchW(text, pattern, !(Options & tpoCaseInsensitive), u'?', u'*', 0);
        else
          holds = MatchLike(text, pattern, !(Options & tpoCaseInsensitive), Escape);
        result = holds ? tbrTrue : tbrFalse;
        break;
      }
      case tcoIn: {
        // True when an element matches, else unknown when a comparison
        // was, else false.
        result = tbrFalse;
        // The search ends at the first match, while an unknown comparison is only remembered: 3 IN
        // (1, NULL, 3) is true, 2 IN (1, NULL) unknown and 2 IN (1, 3) false. An empty list gives
        // false.
        for (int32_t i = 0; i < ValueList->GetExpressionCount(); ++i) {
          ValueList->GetExpressions(i)->DoCalculate(RightValue, level);
          const TBmxBooleanResult r = compare(LeftValue, RightValue, tcoEqual);
          if (r == tbrTrue) {
            result = tbrTrue;
            break;
          }
          if (r == tbrUnknown) result = tbrUnknown;
        }
        break;
      }
      case tcoIsNull: result = BmxVariantIsNull(LeftValue) ? tbrTrue : tbrFalse; break;
      case tcoIsNotNull: result = BmxVariantIsNull(LeftValue) ? tbrFalse : tbrTrue; break;
      default: BmxEngineError(err::UnsupportedFeature, GetSqlExpression());
    }
  }
  if (Negated && result != tbrUnknown) result = result == tbrTrue ? tbrFalse : tbrTrue;
  // Only the entry of the result that came out is touched. The minimum keeps the lowest level
  // reported for that result when the same array passes through several predicates.
  levels[result] = std::min(levels[result], FinalLevel(level));
  return result;
}

// --- Sub-queries and full-text predicates --------------------------------------------------------

void TBmxSqlSubQueryComparison::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                                        const TBmxOuterReferenceResolver& resolver) {
  Solver = binding::SolverOf(context);
  Options = options;
  // The right side is the sub-query, which is not prepared here. EXISTS has no left side to
  // prepare.
  if (Left) Left->Prepare(context, options, resolver);
}

// The comparison is decided over the sub-query's own rows (its TOP and
// DISTINCT included), in three-valued logic: "x IN (...)" and "x op ANY"
// are true when a row compares true, else unknown when a row compared
// with NULL, else false; "x op ALL" is false when a row compares false,
// else unknown when a row compared with NULL, else true. So NOT IN over a
// NULL and > ALL over a NULL are unknown, never true.
TBmxBooleanResult TBmxSqlSubQueryComparison::DoEvaluate(TBmxLevelArray& /*levels*/) {
  if (SubQuery) {
    // The order matters: refreshing the outer references marks the sub-query when the enclosing
    // row has brought new values, and MustRecalc asks after that. For an unchanged row the result
    // already there is used again.
    if (TBmxSqlCommand* parent = SubQuery->GetParentCommand()) parent->UpdateOuterReferences();
    if (SubQuery->MustRecalc() && SubQuery->Recalc() < 0) BmxEngineError(err::NoNewError, u"");
  }
  if (!ResultRelation) BmxEngineError(err::UnsupportedFeature, GetSqlExpression());
  const int32_t count = ResultRelation->GetRecordCount();
  TBmxBooleanResult result = tbrFalse;
  if (Operator == tcoExists) {
    result = count > 0 ? tbrTrue : tbrFalse;
  } else {
    TBmxVariant left;
    Left->Calculate(left);
    // IN is decided as "= ANY", so one loop serves both forms.
    const TBmxComparisonOperator op = Operator == tcoIn ? tcoEqual : Operator;
    bool unknown = false, decided = false;
    // One buffer serves the whole loop; it is kept at least one byte long.
    std::vector<uint8_t> buffer(std::size_t(std::max(ResultRelation->GetRecordSize(), 1)));
    for (int32_t row = 1; row <= count && !decided; ++row) {
      if (ResultRelation->ReadRecord(row, TRecordBuffer(buffer)) < 0) continue;
      TBmxVariant right;
      // The comparison uses the first column of the sub-query's result.
      ResultRelation->GetField(TConstRecordBuffer(buffer), 1, right);
      const int16_t c = BmxVariantIsNull(left) || BmxVariantIsNull(right) || BmxVariantIsEmpty(left) ||
                                BmxVariantIsEmpty(right)
                            ? int16_t(0)
                            : binding::Compare(Solver, left, right, Options);
      if (c < 0) binding::CompareFailed(Solver, c);
      if (c == 0) {
        // An unknown row does not end the loop, as a later one can still decide the result.
        unknown = true;
        continue;
      }
      bool holds = false;
      switch (op) {
        case tcoEqual: holds = c == 2; break;
        case tcoUnequal: holds = c != 2; break;
        case tcoLess: holds = c == 1; break;
        case tcoLessOrEqual: holds = c != 3; break;
        case tcoGreater: holds = c == 3; break;
        case tcoGreaterOrEqual: holds = c != 1; break;
        default: BmxEngineError(err::UnsupportedFeature, GetSqlExpression());
      }
      // ANY is decided by the first row that holds, ALL by the first that
      // does not.
      if (All ? !holds : holds) decided = true;
    }
    // Without a deciding row, NULLs make the result unknown. A sub-query without rows gives true
    // for ALL and false for ANY: "5 > ALL (no rows)" holds, "5 > ANY (no rows)" does not.
    if (decided)
      result = All ? tbrFalse : tbrTrue;
    else
      result = unknown ? tbrUnknown : (All ? tbrTrue : tbrFalse);
  }
  if (Negated && result != tbrUnknown) result = result == tbrTrue ? tbrFalse : tbrTrue;
  return result;
}

void TBmxSqlSubQueryComparison::ReplaceSubSelect(TBmxLocalSession* session, std::u16string_view name) {
  // DoEvaluate reads its rows from the relation found here, so this has to run before it; without
  // a session there is no relation and the evaluation raises an error.
  ResultRelation = session ? session->FindRelation(platform::WideToAnsi(name)) : nullptr;
}

void TBmxSqlFulltextPredicate::Prepare(TBmxDbContext* context, TBmxPrepareOptions options,
                                       const TBmxOuterReferenceResolver& resolver) {
  Left->Prepare(context, options, resolver);
  if (!context) BmxEngineError(err::UnsupportedFeature, GetSqlExpression());
  // Without a table name the predicate searches the context's primary relation. A named table has
  // to be open in the session and also take part in this query.
  uint16_t slot = context->GetPrimaryRltnIdx();
  if (!TableName.empty()) {
    const int16_t found = binding::FindRltnIdx(binding::SessionOf(context), TableName);
    if (found < 1 || !context->GetAccessor(uint16_t(found))) SqlCommandError(err::UnknownIdentifier, TableName);
    slot = uint16_t(found);
  }
  Accessor = context->GetAccessor(slot);
  if (!Accessor) SqlCommandError(err::UnknownIdentifier, TableName);
  // The position is kept for DoEvaluate, which reports it as the level of the predicate.
  RltnPos = uint16_t(context->RltnPosFromRltnIdx(slot));
  // The statement fills the result by a search before rows are read.
  Accessor->AddFullTextResult(
      std::make_shared<TBmxFulltextResult>("", u"", Accessor->GetRelation()->GetRecordCount()));
}

std::u16string TBmxSqlFulltextPredicate::GetFulltextExpression() {
  // Computed at the call, so a search text given by a parameter is the one set at that time.
  TBmxVariant value;
  Left->Calculate(value);
  return platform::AnsiToWide(BmxVariantGetAsString(value));
}

TBmxBooleanResult TBmxSqlFulltextPredicate::DoEvaluate(TBmxLevelArray& levels) {
  const TBmxFulltextResult* result = Accessor ? Accessor->GetFullTextResult() : nullptr;
  if (!result) BmxEngineError(err::UnsupportedFeature, GetSqlExpression());
  // The record is only looked up by its number in the finished search result; no text is read
  // here. The answer is true or false, not unknown, so NOT can simply turn it round.
  TBmxBooleanResult r = result->IsIncluded(Accessor->GetRecordNo()) ? tbrTrue : tbrFalse;
  // Both outcomes depend on the row of this relation, so each entry is lowered to its position and
  // not just the one of the result.
  for (int16_t& level : levels.Level) level = std::min<int16_t>(level, int16_t(RltnPos));
  if (Negated) r = r == tbrTrue ? tbrFalse : tbrTrue;
  return r;
}

// --- Statement roots ------------------------------------------------------------------------------

bool TBmxSqlCommand::IsAllowedTableName(std::u16string_view name) const {
  return binding::IsTableNameEqual(name, TableName);
}

bool TBmxSqlCommand::FindColumnName(TBmxLocalSession* session, std::u16string_view name, const TNameList& tables,
                                    int16_t& slot, int16_t& column) {
  std::u16string_view table, columnName = name;
  // The name is split at its first dot and the braces are removed from each part afterwards:
  // "{Orders}.{No}" gives Orders and No.
  if (const std::size_t dot = name.find(u'.'); dot != std::u16string_view::npos) {
    table = name.substr(0, dot);
    columnName = name.substr(dot + 1);
  }
  auto unbrace = [](std::u16string_view s) {
    return s.size() >= 2 && s.front() == u'{' && s.back() == u'}' ? s.substr(1, s.size() - 2) : s;
  };
  table = unbrace(table);
  columnName = unbrace(columnName);
  uint8_t type = 0;
  if (!table.empty()) {
    // A qualifying table has to be in the list exactly as written, case included; otherwise the
    // search ends without trying the others.
    if (std::find(tables.begin(), tables.end(), std::u16string(table)) == tables.end()) return false;
    return binding::FindTableColumn(session, table, columnName, slot, column, type);
  }
  // Without a table name, the first table in the list's order that has the column wins.
  for (const std::u16string& t : tables)
    if (binding::FindTableColumn(session, t, columnName, slot, column, type)) return true;
  return false;
}

void TBmxSqlCommand::GetBmxColumnType(std::u16string_view name, uint8_t& dataType) const {
  const TNameList tables = GetTableList();
  std::u16string_view table, columnName = name;
  if (const std::size_t dot = name.find(u'.'); dot != std::u16string_view::npos) {
    table = name.substr(0, dot);
    columnName = name.substr(dot + 1);
  }
  int16_t slot = 0, column = 0;
  uint8_t type = 0;
  // If no table has the column, dataType keeps what the caller put there. A qualifier is compared
  // exactly with the names of the list.
  for (const std::u16string& t : tables)
    if ((table.empty() || t == table) && binding::FindTableColumn(Session, t, columnName, slot, column, type)) {
      dataType = type;
      return;
    }
}

void TBmxSqlCommand::UpdateOuterReferences() {
  for (auto& reference : OuterReferences) {
    TBmxVariant current;
    // Reads from the row on which this command's context stands now, so it has to be called again
    // after each move of the outer row.
    binding::ReadSlotColumn(Context, reference->RltnIdx, reference->ColumnNo, current);
    const TBmxVariant& held = reference->Variable->Value();
    // 2 means equal, and the sub-query's result can stay. A variable without a value is filled
    // without a comparison, and any other answer counts as a change, one with a NULL included.
    if (!BmxVariantIsEmpty(held) && binding::Compare(binding::SolverOf(Context), current, held, 0) == 2) continue;
    reference->Variable->SetValue(current);
    reference->SubQuery->OuterReferenceModified();
  }
}

bool TBmxSqlQuery::CheckForOuterReference(TObject* node, const std::u16string& name, TBmxSqlVariable*& variable) {
  // The node tells who is asking. A column factor of this query that was not found here passes the
  // question on to the enclosing command, with this query as the node; the enclosing query then
  // gets a TBmxSqlQuery and searches its own tables below.
  if (dynamic_cast<TBmxSimpleFactor*>(node))
    return ParentCommand && ParentCommand->CheckForOuterReference(this, name, variable);
  auto* subQuery = dynamic_cast<TBmxSqlQuery*>(node);
  if (!subQuery || !Variables) return false;
  int16_t slot = 0, column = 0;
  std::unique_ptr<TBmxColumnDef> def;
  if (!binding::FindContextField(Context, name, slot, column, def)) return false;
  // The column becomes a variable of this query, typed by the column's definition. The inner
  // factor reads that variable.
  auto made = std::make_unique<TBmxSqlVariable>(name);
  made->SetColumnDef(std::move(def));
  variable = Variables->AddVariable(std::move(made));
  // Slot and column are noted so that UpdateOuterReferences can load the variable from the outer
  // row and tell this sub-query when it changes.
  OuterReferences.push_back(std::make_unique<TSqlOuterReference>(subQuery, variable, uint16_t(slot), uint16_t(column)));
  return true;
}

void TBmxSqlQuery::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  // Aliases are replaced before the first column is looked up, since the lookups work with the
  // tables' names.
  ReplaceAliases();
  TableExpression->PreparePhase1(context, options);
}

void TBmxSqlQuery::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) {
  // Set before anything is prepared in this phase: CheckForOuterReference looks names up in
  // Context when a sub-query asks for a column of this query.
  Context = context;
  TableExpression->PreparePhase2(context, options, Resolver());
  TBmxSqlCommand::PreparePhase2(context, options);
}

void TBmxSqlDeleteCommand::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) {
  Context = context;
  // The base class comes after the condition, the same order as in UPDATE.
  if (Condition) Condition->Prepare(context, options, Resolver());
  TBmxSqlCommand::PreparePhase2(context, options);
}

void TBmxSqlInsertCommand::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  // The three lists hold plain pointers to factors, relations and column definitions found for
  // earlier rows; a new preparation can replace what they point to.
  AssignTargets.clear();
  ValueSources.clear();
  InPlaceWrites.clear();
  // Without a column list the values go to the table's columns in their order, as many as there
  // are values: two values fill the first two of five columns. The columns made here stay with the
  // statement, so a second preparation finds them.
  if (Columns.empty()) {
    TBmxAccessor* accessor =
        binding::AccessorOf(context, uint16_t(binding::FindRltnIdx(binding::SessionOf(context), TableName)));
    const std::vector<std::u16string> names = binding::ColumnNamesOf(accessor);
    for (std::size_t i = 0; i < names.size() && i < Values.size(); ++i) {
      auto column = std::make_unique<TBmxSimpleFactor>();
      column->SetColumnName(names[i]);
      Columns.push_back(TBmxExpression::FromFactor(std::move(column)));
    }
  }
  if (SourceQuery) {
    // With a SELECT as source, the rows come from that query and there are no single values to
    // bind here.
    SourceQuery->PreparePhase1(context, options);
    return;
  }
  for (std::size_t i = 0; i < Columns.size() && i < Values.size(); ++i) {
    // The column has to be bound before its value can refer to it, and the value is prepared last,
    // so that a literal is converted to the column's type and a parameter receives its definition.
    Columns[i]->Prepare(context, options, Resolver());
    Values[i]->GetFirstFactor()->SetReferenceExpression(Columns[i].get());
    Values[i]->Prepare(context, options, Resolver());
  }
}

void TBmxSqlInsertCommand::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) {
  Context = context;
  TBmxSqlCommand::PreparePhase2(context, options);
}

void TBmxSqlInsertCommand::ExecuteAssignment() {
  const std::size_t count = std::min(Columns.size(), Values.size());
  // The lists are sized at the first row after a preparation; later rows find them filled.
  if (AssignTargets.size() != count) AssignTargets.assign(count, {nullptr, nullptr});
  if (ValueSources.size() != count) ValueSources.assign(count, {nullptr, nullptr});
  if (InPlaceWrites.size() != count) InPlaceWrites.assign(count, {});
  // One value for the row's computed columns, kept with its room.
  TBmxVariant value;
  for (std::size_t i = 0; i < count; ++i) {
    // A value that is a parameter alone, without a sign and of the type its
    // expression has, is what computing it would copy out: it is written
    // from where the parameter holds it (every row of a prepared INSERT).
    TBmxExpression& expression = *Values[i];
    TBmxFactor* single = expression.GetSingleFactor();
    // Keeps the outcome of the cast for the factor seen, so the cast is not repeated for each row.
    // A value of several factors has no single one and leaves second null.
    auto& source = ValueSources[i];
    if (source.first != single || (single && !source.second))
      source = {single, dynamic_cast<TBmxSimpleFactor*>(single)};
    // The same parameter into the same column as at the row before, with a
    // value of the kind written there then: every test below would pass
    // again, and the value goes into the record as it did.
    TInPlaceWrite& place = InPlaceWrites[i];
    if (place.Parameter && place.Parameter == source.second) {
      // The tests run from cheap to costly, and the last one is the write itself, so passing the
      // whole condition means the column is done. A changed accessor, relation or definition
      // breaks the chain, and so does a write that fails; the column then goes through the full
      // way below.
      const TBmxVariant* held = place.Parameter->GetPlainConstant();
      if (held && held->Kind == place.Kind && expression.GetDataType() == place.ValueType &&
          Columns[i]->GetSingleFactor() == place.Column &&
          place.Column->GetAccessor() == place.Accessor && place.Column->GetColumnNo() == place.ColumnNo &&
          place.Accessor->GetRelation() == place.Relation &&
          place.Relation->GetColumnDef(place.ColumnNo) == place.Def && place.Def->ColumnType == place.ColumnType &&
          WriteBmxVariant(place.Accessor->GetRecordSpan(), place.Def->ColumnType, uint32_t(place.Def->Position),
                          uint32_t(place.Def->Size), place.Def->GetHasNullByte(), place.Relation->GetFileVersion(),
                          *held) >= 0)
        continue;
    }
    // Forgotten before the full way starts, so that a column that ends elsewhere this time leaves
    // no shortcut behind.
    place = {};
    const TBmxVariant* direct = nullptr;
    if (source.second && source.second->GetKind() == sftParameter && source.second->GetSign() == sfsNone) {
      const TBmxVariant* held = source.second->GetPlainConstant();
      const uint8_t type = expression.GetDataType();
      // NULL needs no conversion. Any other value has to be of the kind Calculate would convert it
      // to, or the expression's type has to be open.
      if (held && (BmxVariantIsNull(*held) || IsUnknownType(type) || held->Kind == GetBaseType(type))) direct = held;
    }
    if (!direct) {
      // The variant served the column before, so its old content is removed first.
      BmxVariantClear(value);
      expression.Calculate(value);
    }
    TBmxFactor* factor = Columns[i]->GetSingleFactor();
    auto& target = AssignTargets[i];
    if (target.first != factor || !target.second) target = {factor, dynamic_cast<TBmxSimpleFactor*>(factor)};
    // A target that is no single factor cannot be written; the error names the expression as it
    // stands in the statement.
    if (!target.second) BmxEngineError(err::UnknownIdentifier, Columns[i]->GetSqlExpression());
    TBmxSimpleFactor& column = *target.second;
    // A parameter's value goes into the record the shortest way; computed
    // values (literals among them) take the general one.
    if (direct && column.GetKind() == sftColumn && column.GetAccessor() &&
        binding::WriteColumnInPlace(column.GetAccessor(), column.GetColumnNo(), *direct)) {
      TBmxAccessor* accessor = column.GetAccessor();
      TBmxRelation* relation = accessor->GetRelation();
      const TBmxColumnDef* def = relation->GetColumnDef(column.GetColumnNo());
      // Records the state under which the write succeeded, the kind of value included; the next
      // row compares against exactly these fields.
      place = {source.second, &column, accessor, relation, def, def->ColumnType, column.GetColumnNo(), direct->Kind,
               expression.GetDataType()};
      continue;
    }
    column.AssignValue(direct ? *direct : value);
  }
}

void TBmxSqlUpdateCommand::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  AssignTargets.clear();
  IntegerSteps.clear();
  TBmxSqlCommand::PreparePhase1(context, options);
  for (std::size_t i = 0; i < Columns.size() && i < Values.size(); ++i) {
    // Same order as in INSERT: column, reference, value. The reference goes to the first factor of
    // the value, so in "SET d = '...'" the text is converted to the type of d.
    Columns[i]->Prepare(context, options, Resolver());
    Values[i]->GetFirstFactor()->SetReferenceExpression(Columns[i].get());
    Values[i]->Prepare(context, options, Resolver());
  }
}

void TBmxSqlUpdateCommand::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) {
  Context = context;
  // The assignments were bound in phase 1; the condition follows here, after Context is set.
  if (Condition) Condition->Prepare(context, options, Resolver());
  TBmxSqlCommand::PreparePhase2(context, options);
}

void TBmxSqlUpdateCommand::ReadIntegerStep(std::size_t index, TIntegerStep& step) {
  step = {};
  // Noted even if the step turns out not to hold, so AssignIntegers recognises the pair and does
  // not analyse it again for each row.
  step.Value = Values[index].get();
  step.Column = Columns[index]->GetSingleFactor();
  // The column written, and the value: the same column plus or minus one
  // integer literal, with nothing else in either term.
  auto* target = dynamic_cast<TBmxSimpleFactor*>(Columns[index]->GetSingleFactor());
  const TBmxExpression* value = step.Value;
  if (!target || target->GetKind() != sftColumn || !value || !value->GetRest() || value->GetRest()->GetRest())
    return;
  // The shortcut adds in integers, which equals the general result only if the expression is an
  // integer too.
  if (IsUnknownType(value->GetDataType()) || GetBaseType(value->GetDataType()) != bvkInteger) return;
  const TBmxTerm* left = value->GetTerm();
  const TBmxTerm* right = value->GetRest()->GetTerm();
  if (!left || !right || left->GetRest() || right->GetRest()) return;
  auto* source = dynamic_cast<TBmxSimpleFactor*>(left->GetFactor());
  auto* literal = dynamic_cast<TBmxSimpleFactor*>(right->GetFactor());
  // A minus before the column would need a negation of the stored value and is left out. A sign of
  // the literal is allowed, since DoCalculate below applies it.
  if (!source || source->GetKind() != sftColumn || source->GetSign() == sfsMinus || !literal ||
      literal->GetKind() != sftLiteral)
    return;
  TBmxVariant n;
  try {
    int16_t level = -1;
    literal->DoCalculate(n, level);
  } catch (const EBmxEngine&) {
    // A literal that cannot be computed is not reported here; the general way meets the same error
    // and raises it.
    return;
  }
  if (n.Kind != bvkInteger) return;
  const int64_t addend = BmxVariantGetInt64(n);
  // The lowest integer has no positive counterpart, so a subtraction of it cannot be turned into
  // an addition.
  if (value->GetOperator() == seoMinus && addend == std::numeric_limits<int64_t>::min()) return;
  step.Target = target;
  step.Source = source;
  // A subtraction is stored as the addition of the negative: "SET n = n - 3" gives -3. Holds is
  // set last, after the fields it vouches for.
  step.Addend = value->GetOperator() == seoMinus ? -addend : addend;
  step.Holds = true;
}

bool TBmxSqlUpdateCommand::AssignIntegers() {
  const std::size_t count = std::min(Columns.size(), Values.size());
  struct TWrite {
    TRecordBuffer Record;
    const TBmxColumnDef* Def = nullptr;
    int16_t Level = 0;
    int32_t Value = 0;
  };
  std::array<TWrite, 8> writes{};
  // Room for eight assignments lies on the stack; a statement with more goes the general way.
  if (count == 0 || count > writes.size()) return false;
  if (IntegerSteps.size() != count) IntegerSteps.assign(count, {});
  // Every value first, from the record as it was; anything the bytes do
  // not settle (a NULL, a sum out of the column's range, another state of
  // the row) goes the general way, which answers it as always. The column
  // is read and written as the table reads and writes it.
  for (std::size_t i = 0; i < count; ++i) {
    TIntegerStep& step = IntegerSteps[i];
    // Analysed again only when the expression or the target factor is another one than last time.
    if (step.Value != Values[i].get() || step.Column != Columns[i]->GetSingleFactor()) ReadIntegerStep(i, step);
    if (!step.Holds) return false;
    // Source and target have to be the same column of the same accessor, and that accessor has to
    // stand on the very record being edited; otherwise the bytes read would not be those to be
    // written.
    TBmxAccessor* accessor = step.Source->GetAccessor();
    const uint16_t column = step.Source->GetColumnNo();
    if (!accessor || accessor != step.Target->GetAccessor() || column != step.Target->GetColumnNo() ||
        step.Source->GetFromKey() || accessor->GetRecordNo() < 0 ||
        accessor->GetRecordNo() != accessor->GetEditRecordNo())
      return false;
    TBmxRelation* relation = accessor->GetRelation();
    if (column < 1 || column > relation->GetColumnCount()) return false;
    TWrite& write = writes[i];
    write.Def = relation->GetColumnDef(column);
    if (!write.Def || write.Def->ColumnType != bctLongInt || write.Def->Position < 0) return false;
    write.Record = accessor->GetRecordSpan();
    write.Level = relation->GetFileVersion();
    int32_t stored = 0;
    // False here means NULL, and a NULL plus a number is decided by the general way.
    if (!ReadInt32(write.Record, uint32_t(write.Def->Position), uint32_t(write.Def->Size),
                   write.Def->GetHasNullByte(), write.Level, stored))
      return false;
    int64_t sum = 0;
    // Added in 64 bits and then held against the 32-bit range: 2147483647 + 1 gives 2147483648,
    // which is refused here and left to the general way.
    if (__builtin_add_overflow(int64_t(stored), step.Addend, &sum) || sum < std::numeric_limits<int32_t>::min() ||
        sum > std::numeric_limits<int32_t>::max())
      return false;
    write.Value = int32_t(sum);
  }
  // Nothing has been written up to this point, so each earlier return of false leaves the record
  // untouched for ExecuteAssignment.
  for (std::size_t i = 0; i < count; ++i) {
    const TWrite& write = writes[i];
    WriteInt32(write.Record, uint32_t(write.Def->Position), uint32_t(write.Def->Size), write.Def->GetHasNullByte(),
               write.Level, write.Value, false);
  }
  return true;
}

void TBmxSqlUpdateCommand::ExecuteAssignment() {
  if (AssignIntegers()) return;
  // Every value is worked out from the row as it was before any column
  // is written: "SET a = b, b = a" swaps the two.
  const std::size_t count = std::min(Columns.size(), Values.size());
  // One value needs no list (a statement writing many rows made one per row).
  TBmxVariant single;
  std::vector<TBmxVariant> values(count > 1 ? count : 0);
  const auto value = [&](std::size_t i) -> TBmxVariant& { return count > 1 ? values[i] : single; };
  for (std::size_t i = 0; i < count; ++i) Values[i]->Calculate(value(i));
  if (AssignTargets.size() != count) AssignTargets.assign(count, {nullptr, nullptr});
  for (std::size_t i = 0; i < count; ++i) {
    auto* factor = Columns[i]->GetSingleFactor();
    auto& [seen, column] = AssignTargets[i];
    // The cast is repeated only for a factor not seen at this place before; a null factor clears
    // the cached column, so the error below is raised.
    if (seen != factor || !factor) {
      column = dynamic_cast<TBmxSimpleFactor*>(factor);
      seen = factor;
    }
    if (!column) BmxEngineError(err::UnknownIdentifier, Columns[i]->GetSqlExpression());
    // Writing starts after the last value was computed, so an error in any of the values leaves
    // the row unchanged.
    column->AssignValue(value(i));
  }
}

std::unique_ptr<TBmxCheckDef> TBmxSqlTableDefinitionCommand::CreateCheckDef(int32_t index) const {
  const TBmxSqlCheckConstraint& check = *Checks.at(std::size_t(index));
  // Without a session the condition is created without services.
  TBmxServices* services = Session ? Session->GetServices() : nullptr;
  // Tables up to level 4 keep their checks in the engine's own language.
  const bool native = Level >= 1 && Level <= 4;
  const std::u16string text =
      native ? check.SearchCondition->GetBmxExpression() : check.SearchCondition->GetSqlExpression();
  std::unique_ptr<TBmxCondition> condition =
      TBmxCondition::CreateCondition(native ? tesBrenmoxPL : tesBrenmoxSQL, services, text);
  // No condition object means the text could not be turned into one; the error carries the text in
  // the language chosen above.
  if (!condition) SqlCommandError(err::InvalidCondition, text);
  return std::make_unique<TBmxCheckDef>(Ansi(check.ConstraintName), std::move(condition));
}

// --- Table references and SELECT blocks -------------------------------------------------------------

bool TBmxSqlTableReference::ContainsTableName(std::u16string_view name) const {
  // A join has no name of its own to offer; the question goes down to the tables on both sides.
  if (Join) return Left->ContainsTableName(name) || Right->ContainsTableName(name);
  // A table answers to its own name, its internal name and its alias.
  return binding::IsTableNameEqual(name, TableName) || binding::IsTableNameEqual(name, GetInternalName()) ||
         binding::IsTableNameEqual(name, Alias);
}

void TBmxSqlTableReference::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  // A plain table has nothing to bind. For a join only the nested references are visited here; the
  // ON condition waits for phase 2.
  if (!Join) return;
  Left->PreparePhase1(context, options);
  Right->PreparePhase1(context, options);
}

void TBmxSqlTableReference::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options) {
  if (!Join) return;
  Left->PreparePhase2(context, options);
  Right->PreparePhase2(context, options);
  // An ON condition cannot name columns of an enclosing query.
  Condition->Prepare(context, options, TBmxOuterReferenceResolver());
}

std::u16string TBmxSqlTableReference::GetBmxExpression() {
  if (!Join) return GetInternalName();
  static constexpr char16_t letters[] = {u'X', u'I', u'L', u'R', u'F'};
  // The letter is picked by position, so the array has to keep the order of the join types in the
  // enumeration; a value past the full outer join falls back to the first letter.
  const char16_t letter = JoinType <= tjtFullOuterJoin ? letters[JoinType] : u'X';
  TBmxBooleanFactor* factor = Condition->GetTerm()->GetFactor();
  if (factor->GetOperator() != tcoEqual || !factor->GetLeft() || !factor->GetRight()) SqlCommandError(err::ExpressionExpected, u"=");
  // Each side becomes an expression on one table, so it has to name columns of exactly one: "a.x +
  // b.y = c.z" ends in SingleTableJoin, because its left side names two.
  if (factor->GetLeft()->GetInvolvedTables().size() != 1 || factor->GetRight()->GetInvolvedTables().size() != 1)
    SqlCommandError(err::SingleTableJoin, u"");
  // If the left side is itself a join, its right table is the partner: in (A join B) join C, the
  // last condition links B with C.
  const std::u16string leftTable = Left->Join ? Left->Right->GetTableName() : Left->GetTableName();
  const std::u16string rightTable = Right->GetTableName();
  TBmxExpression* a = factor->GetLeft();
  TBmxExpression* b = factor->GetRight();
  // The condition may be written either way round. For "C.x = B.y" the left expression does not
  // mention the left table B, so the two are exchanged and the table on the left comes out first.
  if (a->GetBmxExpression().find(leftTable + u".") == std::u16string::npos) std::swap(a, b);
  auto side = [&](const std::u16string& table, TBmxExpression* e) {
    const std::u16string text = e->GetBmxExpression();
    // A sum of several terms is put into parentheses inside the brackets; a single term goes in as
    // it is.
    const bool chain = e->GetRest() != nullptr;
    return std::u16string(1, letter) + table + (chain ? u"[(" + text + u")]" : u"[" + text + u"]");
  };
  // The left side is written out first, so nested joins come before the one that builds on them,
  // separated by commas.
  return Left->GetBmxExpression() + u"," + side(leftTable, a) + u" " + GetBmxComparisonString(tcoEqual) +
         u" " + side(rightTable, b);
}

void TBmxSqlSelectExpression::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  // The selected elements are bound without a resolver, so an unknown column ends in an error
  // instead of being looked for in the enclosing query. An element may have no expression and is
  // then passed over.
  for (auto& e : Elements)
    if (e->GetExpression()) e->GetExpression()->Prepare(context, options, TBmxOuterReferenceResolver());
  for (int32_t i = 0; i < FromList.GetCount(); ++i) FromList.GetItem(i)->PreparePhase1(context, options);
}

void TBmxSqlSelectExpression::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options,
                                            const TBmxOuterReferenceResolver& resolver) {
  // The ON conditions are bound first, without outer references. WHERE and HAVING come after them
  // and receive the resolver, so they may name columns of the enclosing query.
  for (int32_t i = 0; i < FromList.GetCount(); ++i) FromList.GetItem(i)->PreparePhase2(context, options);
  if (SearchCondition) SearchCondition->Prepare(context, options, resolver);
  if (HavingCondition) HavingCondition->Prepare(context, options, resolver);
}

void TBmxSqlSelectExpression::GetBmxColumnType(std::u16string_view name, uint8_t& dataType) const {
  int16_t slot = 0, column = 0;
  uint8_t type = 0;
  const TNameList tables = FromList.GetTableList();
  std::u16string_view table, columnName = name;
  if (const std::size_t dot = name.find(u'.'); dot != std::u16string_view::npos) {
    table = name.substr(0, dot);
    columnName = name.substr(dot + 1);
  }
  // The first table of the FROM list that has the column decides, and a qualifier narrows the
  // search to the name it gives. If none is found, dataType stays as the caller set it.
  for (const std::u16string& t : tables)
    if ((table.empty() || t == table) && binding::FindTableColumn(Session, t, columnName, slot, column, type)) {
      dataType = type;
      return;
    }
}

}  // namespace brenmox::bmxsql
