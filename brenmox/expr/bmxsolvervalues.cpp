// The core solver's comparison of values, and the factors that read and
// assign stored values: variables, array elements, columns and columns
// reached over link chains, with the error variables of the procedural
// language.

#include <algorithm>
#include <array>
#include <cstring>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


namespace {

// Dates and times are read through this as plain numbers too, so it is only right where both
// operands count in the same unit.
int64_t I64(const TBmxVariant& v) { return BmxVariantGetInt64(v); }
// The date sits in Word32 and the milliseconds in the low half of Word64, hence the cast through
// uint32_t before the sign is restored.
TBmxTimeStamp Stamp(const TBmxVariant& v) { return {int32_t(v.Word32), int32_t(uint32_t(v.Word64))}; }

// A stamp whose time lies outside its day (24:00 of a time value turned
// into a stamp, or one stored so before) as the moment it names, with the
// time within the day, the only form the comparison of stamps takes.
TBmxTimeStamp DayStamp(const TBmxVariant& v) {
  // For example, day 10 with 86400000 ms is 24:00. It fails the range test and becomes day 11 with
  // 0 ms, so it compares equal to midnight of the next day.
  const TBmxTimeStamp s = Stamp(v);
  if (s.MSecs >= 0 && s.MSecs < MSecsPerDay) return s;
  return TimeStampAdd({s.Date, 0}, s.MSecs);
}

// Gives the codes CompareVariants answers with: 3 and 5 give 1, 5 and 5 give 2, 5 and 3 give 3.
int16_t Order(int64_t a, int64_t b) { return a < b ? 1 : (a == b ? 2 : 3); }
int16_t Order(double a, double b) { return a < b ? 1 : (a == b ? 2 : 3); }

// A type number outside the name table gives an empty name instead of reading past the table, so
// it can go straight into an error text.
std::string_view ColumnTypeName(int16_t type) {
  return type >= 0 && type < int16_t(BmxDataTypeNames.size()) ? BmxDataTypeNames[size_t(type)] : std::string_view();
}

// The limit counts bytes, because the callers cut the text before they widen it.
std::string Cut255(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

// --- Comparison ----------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::CompareVariants(const TBmxVariant& left, const TBmxVariant& right, TStrCmpOptions options) {
  // Callers must sort out empty and "any" operands first, as no branch below handles them.
  mrvPrecondition(left.Kind != bvkEmpty && left.Kind != bvkAny && right.Kind != bvkEmpty && right.Kind != bvkAny,
                  "Invalid variant types in TBmxCoreSolver.CompareVariants");
  // The result is 1, 2 or 3 for less, equal and greater, 0 for no order and -44 for kinds that do
  // not go together. The left kind is judged first, so swapping the operands does not always
  // mirror the answer: null against an object gives 0, an object against null gives -44.
  const int16_t l = left.Kind, r = right.Kind;
  const auto mismatch = [&]() {
    SetKindsText(l, "<->", r);
    return int16_t(-err::TypeMismatch);
  };
  if (l == bvkNull) return 0;
  if (IsClassType(l)) return mismatch();
  if (l == bvkOleObject) {
    if (r == bvkOleObject) {
      // OLE objects are compared by identity, not content. std::less gives unrelated pointers a
      // consistent order, which the plain < operator does not promise. Less and greater carry no
      // further meaning here.
      const auto* a = left.OleObject.get();
      const auto* b = right.OleObject.get();
      return a == b ? 2 : (std::less<const void*>()(a, b) ? 1 : 3);
    }
    // An OLE variant without an object counts as equal to null, and one with an object as greater.
    // This must come before the general null test below, which would answer 0.
    if (r == bvkNull) return left.OleObject ? 3 : 2;
    return mismatch();
  }
  if (r == bvkNull) return 0;
  // A side converted with strict types; a failed conversion leaves it null,
  // which compares as null does.
  const auto convert = [&](const TBmxVariant& v, int16_t kind, TBmxVariant& out) {
    ConvertVariant(out, v, kind, true);
    return !BmxVariantIsNull(out);
  };
  const auto stamps = [&](const TBmxVariant& a, const TBmxVariant& b) -> int16_t {
    // Both sides are converted into local copies, since the operands are const. The + 2 shifts -1,
    // 0 and 1 to the result codes 1, 2 and 3.
    TBmxVariant x, y;
    if (!convert(a, bvkDateTime, x) || !convert(b, bvkDateTime, y)) return 0;
    return int16_t(CompareBmxTimeStamps(DayStamp(x), DayStamp(y)) + 2);
  };
  switch (l) {
    case bvkInteger:
      switch (r) {
        case bvkInteger: return Order(I64(left), I64(right));
        case bvkReal: return Order(double(I64(left)), BmxVariantGetDouble(right));
        // A time has to be converted to the number's kind before the two can be compared, while
        // the date cases below use the stored number directly.
        case bvkTime: {
          TBmxVariant x;
          if (!convert(right, bvkInteger, x)) return 0;
          return Order(I64(left), I64(x));
        }
        case bvkDate: return Order(I64(left), I64(right));
        case bvkDateTime: return stamps(left, right);
        default: return mismatch();
      }
    case bvkReal:
      switch (r) {
        case bvkInteger: return Order(BmxVariantGetDouble(left), double(I64(right)));
        case bvkReal: return Order(BmxVariantGetDouble(left), BmxVariantGetDouble(right));
        case bvkTime: {
          TBmxVariant x;
          if (!convert(right, bvkReal, x)) return 0;
          return Order(BmxVariantGetDouble(left), BmxVariantGetDouble(x));
        }
        case bvkDate: return Order(BmxVariantGetDouble(left), double(I64(right)));
        case bvkDateTime: return stamps(left, right);
        default: return mismatch();
      }
    case bvkString: {
      // A string is ordered only against another string; numbers and dates are not turned into
      // text for it.
      if (r != bvkString) return mismatch();
      TBmxServices* services = GetServices();
      // The session's services supply the string order when there are any, and StrCmpU stands in
      // without them. Only the sign of the answer counts: -7 is reduced to -1 and returned as 1.
      const int32_t c = services ? services->StrCompareW(left.Text, right.Text, options)
                                 : StrCmpU(left.Text.data(), right.Text.data(), int32_t(left.Text.size()),
                                           int32_t(right.Text.size()), options);
      return int16_t((c < 0 ? -1 : c > 0 ? 1 : 0) + 2);
    }
    case bvkTime:
      switch (r) {
        case bvkInteger: {
          TBmxVariant x;
          if (!convert(left, bvkInteger, x)) return 0;
          return Order(I64(x), I64(right));
        }
        case bvkReal: {
          TBmxVariant x;
          if (!convert(left, bvkReal, x)) return 0;
          return Order(BmxVariantGetDouble(x), BmxVariantGetDouble(right));
        }
        case bvkTime: return Order(I64(left), I64(right));
        // A time and a stamp meet as stamps, but a time and a plain date fall to the mismatch
        // below, in either order.
        case bvkDateTime: return stamps(left, right);
        default: return mismatch();
      }
    case bvkDate:
      switch (r) {
        case bvkInteger: return Order(I64(left), I64(right));
        case bvkReal: return Order(double(I64(left)), BmxVariantGetDouble(right));
        case bvkDate: return Order(I64(left), I64(right));
        case bvkDateTime: return stamps(left, right);
        default: return mismatch();
      }
    case bvkDateTime:
      switch (r) {
        case bvkInteger:
        case bvkReal:
        case bvkTime:
        case bvkDate:
        case bvkDateTime: return stamps(left, right);
        default: return mismatch();
      }
    default:
      // Marks and byte strings have no order.
      return 0;
  }
}

// Tells whether a source value may go into a target kind; the question has a direction. With
// strict off, further numeric and date conversions are let through. A null source fits each target
// but the empty one, so the empty test has to come first.
bool TBmxCoreSolver::IsCompatibleType(int16_t target, int16_t source, bool strict) {
  if (target == bvkEmpty || source == bvkEmpty) return false;
  if (source == bvkNull) return true;
  const auto any = [&](std::initializer_list<int16_t> kinds) {
    return std::find(kinds.begin(), kinds.end(), source) != kinds.end();
  };
  switch (target) {
    case bvkInteger: return any({1, 10}) || (!strict && any({2, 4, 5}));
    case bvkReal: return any({1, 2}) || (!strict && any({4, 5, 6}));
    case bvkString: return source == bvkString;
    case bvkTime: return source == bvkTime || (!strict && any({1, 2}));
    case bvkDate: return source == bvkDate || (!strict && any({1, 2}));
    case bvkDateTime: return any({4, 5, 6}) || (!strict && any({1, 2}));
    case bvkOleObject: return source == bvkOleObject;
    case bvkMarkList: return source == bvkMarkList;
    // Kind 10 takes the same sources as bvkInteger does under strict rules, and gains none when
    // strict is off.
    case 10: return any({1, 10});
    case bvkBytes: return source == bvkBytes;
    case bvkAny: return true;
    default:
      if (!IsClassType(target) || !IsClassType(source)) return false;
      if (target == source) return true;
      // The source's class goes first and the target's second, as in SetVariableValue; swapping
      // them would reverse which class may stand in for which.
      return TBmxCoder::IsBaseClass(EasyTypeToClassId(source), EasyTypeToClassId(target));
  }
}

bool TBmxCoreSolver::IsComparableType(int16_t a, int16_t b) {
  // Either direction is enough, so a class and its base pass whichever side they are on. The
  // strict rules apply here whatever StrictTypes says.
  return IsCompatibleType(a, b, true) || IsCompatibleType(b, a, true);
}

// --- Error variables -------------------------------------------------------------------------------------

void TBmxCoreSolver::UpdateErrorObject(int16_t number, std::u16string_view description) {
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) return;
  // The number is stored before the object is looked up, so it is up to date even when system
  // variable 10 holds no usable object.
  store->SetSysVar(1, number);
  // System variable 10 holds the "Exception" object of the session.
  const auto* variable = dynamic_cast<const bmxvars::TBmxSingleVariable*>(store->GetSysVariable(10));
  if (!variable || !IsClassType(variable->Value().Kind)) return;
  // Word32 of an object variant is the object's id. An invalid id gives nullptr, and an object of
  // another class fails the cast; both leave the description unset.
  if (auto* error = dynamic_cast<TErrorEasyObject*>(GetEasyObject(int32_t(variable->Value().Word32))))
    error->SetError(number, std::u16string(description));
}

void TBmxCoreSolver::SetSysError(int16_t code, std::string_view text) {
  // Negative codes, such as the -1 for "not determinable", count as no error and therefore clear
  // the error variables.
  if (code < 0) code = 0;
  if (code == 0) {
    UpdateErrorObject(0, u"");
    return;
  }
  // This code means the failure is already recorded in the services, so number and message come
  // from there and `text` is ignored. The recorded number is negated to match the positive codes
  // used here.
  if (code == BmxNoNewError) {
    TBmxServices* services = GetServices();
    if (!services) return;
    UpdateErrorObject(int16_t(-services->GetLastErrorNumber()),
                      platform::AnsiToWide(Cut255(services->GetLastErrorMsg())));
    return;
  }
  UpdateErrorObject(code, platform::AnsiToWide(Cut255(BmxErrorText(code, text))));
}

// Unlike SetSysError, this stores the given text as it is, without building a message around it,
// and takes the detail rather than the message of a recorded error.
void TBmxCoreSolver::SetException(int16_t code, std::u16string_view text) {
  if (code == 0) {
    UpdateErrorObject(0, u"");
    return;
  }
  if (code == BmxNoNewError) {
    TBmxServices* services = GetServices();
    if (!services) return;
    UpdateErrorObject(int16_t(-services->GetLastErrorNumber()),
                      platform::AnsiToWide(Cut255(services->GetLastErrorDetail())));
    return;
  }
  UpdateErrorObject(code, text);
}

// --- Variables ----------------------------------------------------------------------------------------------

void TBmxCoreSolver::SetVariableValue(uint16_t number, const TBmxVariant& value, int16_t& error) {
  // `error` goes in and out: on entry it holds the state of the evaluated expression, on return
  // the outcome of the assignment. A -1 is no failure and is dropped.
  if (error == -1) error = 0;
  // With the check on, the pending state moves into the error variables and the assignment goes
  // on. An `error` of 0 is passed as well, which resets them after an earlier failure.
  if (VarCheck) {
    SetSysError(error, platform::WideToAnsi(ErrorText));
    error = 0;
  }
  // Code that is only checked changes nothing (the coder checks code
  // while it compiles it).
  if (ConditionTest || Mode != 3) return;
  bmxvars::TBmxVariables* store = GetVariables();
  bmxvars::TBmxVariable* stored = store ? store->GetVariable(number) : nullptr;
  bmxvars::TBmxSingleVariable* variable = stored ? stored->AsSingle() : nullptr;
  if (!variable) {
    error = err::VariableExpected;
    return;
  }
  const int16_t kind = variable->DataType;
  // A value without content resets the variable to the default of its declared kind.
  if (value.Kind == bvkEmpty || value.Kind == bvkAny) {
    TBmxVariant standard;
    BmxVariantSetDefaultValue(standard, kind);
    variable->SetValue(standard);
    return;
  }
  // No conversion is needed for the same kind, for a variable that takes any kind, or for an
  // object whose class passes the base class test.
  if (value.Kind == kind || kind == bvkAny ||
      (IsClassType(kind) && IsClassType(value.Kind) &&
       TBmxCoder::IsBaseClass(EasyTypeToClassId(value.Kind), EasyTypeToClassId(kind)))) {
    variable->SetValue(value);
    return;
  }
  TBmxVariant converted;
  // Asked with strict rules even when StrictTypes is off. Pairs that only the loose rules allow go
  // on to the change of type below instead of being squeezed into the old kind.
  if (IsCompatibleType(kind, value.Kind, true)) {
    const int16_t result = ConvertVariant(converted, value, kind, StrictTypes);
    if (result != 0) {
      error = int16_t(-result);
      return;
    }
    variable->SetValue(converted);
    return;
  }
  if (StrictTypes) {
    SetKindsText(value.Kind, "->", kind);
    error = err::TypeMismatch;
    return;
  }
  // Without strict types the variable adapts to the value: a string variable given the integer 5
  // becomes a real variable holding 5. Only string and real can result from this.
  const int16_t changed = value.Kind == bvkString ? bvkString : bvkReal;
  const int16_t result = ConvertVariant(converted, value, changed, false);
  if (result != 0) {
    error = int16_t(-result);
    return;
  }
  // The type changes only after the conversion has succeeded, so a failed one leaves the
  // variable's type and value alone. The new type must be in place before the value is stored.
  variable->ChangeType(changed);
  variable->SetValue(converted);
}

int16_t TBmxCoreSolver::SetVariableReference(uint16_t target, uint16_t source) {
  bmxvars::TBmxVariables* store = GetVariables();
  bmxvars::TBmxVariable* t = store ? store->GetVariable(target) : nullptr;
  bmxvars::TBmxVariable* s = store ? store->GetVariable(source) : nullptr;
  if (!t || !s) return -err::VariableExpected;
  int16_t result = 0;
  // Bit 0 of the flags is left out of the comparison, so flags 6 and 7 count as the same.
  if (StrictTypes && ((t->Flags & ~1) != (s->Flags & ~1) || t->DataType != s->DataType)) {
    SetKindsText(s->DataType, "->", t->DataType);
    result = -err::TypeMismatch;
  }
  t->SetReferencedVariable(*s);
  return result;
}

void TBmxCoreSolver::VariableFactor(TBmxVariant& value) {
  const uint16_t number = ReadWord();
  if (HasError()) return;
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) {
    SetError(err::VariableExpected);
    return;
  }
  if (SkipChar(tgAssign)) {
    // Tested before the right side is evaluated, so an assignment to a constant causes no side
    // effects.
    if (store->IsVarConstant(number)) {
      SetError(err::CannotAssignToConst);
      return;
    }
    Ausdruck(value);
    if (!HasError() && value.Kind == bvkEmpty) SetError(err::ExpressionHasNoValue);
    if (HasError()) {
      TBmxEvalSession* session = GetEvalSession();
      // With the variable check on, a failed right side is recorded in the error variables and
      // evaluation goes on; the variable keeps its old value. After a user break the error stays
      // set, so that the break is not swallowed.
      if (VarCheck && !(session && session->GetUserBreak())) {
        SetSysError(ErrorCode, platform::WideToAnsi(ErrorText));
        ErrorCode = 0;
      }
      return;
    }
    SetVariableValue(number, value, ErrorCode);
    return;
  }
  int16_t side = 0;
  const int16_t status = store->GetVarAsVariant(number, Mode, value, side);
  // The evaluation of a definition answers its error code negated (1: not
  // determinable here); any other status names no readable variable.
  if (status > 1) SetError(status);
  else if (status != 0) ErrorCode = int16_t(-status);
  // `side` reports the highest relation position the value depends on. The maximum is only ever
  // raised here, and TestFC is needed only when a relation was involved.
  if (side > int16_t(HighestRltnPos)) HighestRltnPos = uint16_t(side);
  if (side != 0) TestFC();
}

// --- Array elements ----------------------------------------------------------------------------------------

void TBmxCoreSolver::SetDefaultValue(int16_t kind, TBmxVariant& value) {
  switch (kind) {
    case bvkInteger:
    // The kind is written again after the setter so that a value of kind 10 keeps its own kind.
    case 10: BmxVariantSetInt64Value(value, 9999); value.Kind = kind; break;
    case bvkReal: BmxVariantSetDoubleValue(value, 99999999.99999999); break;
    case bvkString: BmxVariantSetStringValue(value, u"<DEFAULT>"); break;
    case bvkTime: BmxVariantSetTimeValue(value, 999999999); break;
    case bvkDate: BmxVariantSetDateValue(value, 999999); break;
    case bvkDateTime: BmxVariantSetDateTimeValue(value, BmxMakeBmxTimeStamp(999999, 999999)); break;
    default:
      if (IsClassType(kind)) BmxVariantSetObjectValue(value, kind, 0);
      break;
  }
}

void TBmxCoreSolver::ArrayFactor(TBmxVariant& value) {
  const uint16_t number = ReadWord();
  const uint8_t dimensions = ReadByte();
  if (HasError()) return;
  bmxvars::TBmxVariables* store = GetVariables();
  auto* array = store ? dynamic_cast<bmxvars::TBmxArrayVariable*>(store->GetVariable(number)) : nullptr;
  if (!array) {
    SetError(err::ArrayVariableExpected);
    return;
  }
  // The count comes from the code and `indexes` has a fixed size, so this test also keeps the loop
  // below within the array.
  if (dimensions < 1 || dimensions > bmxvars::MaxArrayDimensions) {
    SetErrorW(err::IllegalCharacter, std::u16string(1, char16_t(tgArray)));
    return;
  }
  std::array<int32_t, bmxvars::MaxArrayDimensions> indexes{};
  // Clamping prevents a large index from wrapping into a valid one: 4294967297 cut to 32 bits
  // would be 1, but here it becomes INT32_MAX. Values below -1 become -1. CheckIndices then judges
  // the result.
  const auto index32 = [](int64_t n) { return int32_t(std::clamp<int64_t>(n, -1, INT32_MAX)); };
  int64_t n = 0;
  if (!ReadIntegerParam(n, tgIndexOpen, true, 0)) return;
  indexes[0] = index32(n);
  for (uint8_t d = 1; d < dimensions; ++d) {
    // The first index follows the opening token and each further one a tgAnd. Peeking first lets a
    // missing index be reported as an expected ",".
    if (!PeekChar(tgAnd)) {
      if (!HasError()) SetError(err::ExpressionExpected, ",");
      return;
    }
    if (!ReadIntegerParam(n, tgAnd, true, 0)) return;
    indexes[d] = index32(n);
  }
  if (!TestChar(tgIndexClose)) return;
  const std::span<const int32_t> used(indexes.data(), dimensions);
  const int16_t kind = array->DataType;
  if (SkipChar(tgAssign)) {
    Ausdruck(value);
    if (HasError()) return;
    // The right side is evaluated in every mode, but the element is written only when executing
    // and not in a condition test.
    if (GetEM() && !ConditionTest) {
      // Here StrictTypes decides, and the value is converted to the element kind. An array does
      // not change its type to suit a value, as a single variable does.
      if (IsCompatibleType(kind, value.Kind, StrictTypes)) {
        int32_t result = array->CheckIndices(used);
        if (result == 0) {
          TBmxVariant stored;
          // Elements of kind 10 take the value unconverted; otherwise a value of another kind goes
          // through `stored`.
          const int16_t conversion =
              value.Kind == kind || kind == 10 ? int16_t(0) : ConvertVariant(stored, value, kind, StrictTypes);
          if (conversion != 0) result = conversion;
          else result = array->SetValueAsVariant(used, value.Kind == kind || kind == 10 ? value : stored);
        }
        if (result < 0) ErrorCode = int16_t(-result);
      } else {
        SetKindsText(value.Kind, " -> ", kind);
        ErrorCode = err::TypeMismatch;
      }
    }
    // Only errors of the store itself get here, since a failed right side has already returned.
    // They move to the error variables and evaluation continues.
    if (VarCheck && HasError()) {
      SetSysError(ErrorCode, platform::WideToAnsi(ErrorText));
      ErrorCode = 0;
    }
    return;
  }
  if (GetEM()) {
    int32_t result = array->CheckIndices(used);
    if (result == 0) result = array->GetValueAsVariant(used, value);
    if (result < 0) ErrorCode = int16_t(-result);
  } else {
    // While checking, the element is not read and its indexes are not tested.
    SetDefaultValue(kind, value);
  }
}

// --- Columns ---------------------------------------------------------------------------------------------------

void TBmxCoreSolver::FieldFactor(TBmxVariant& value) {
  const uint8_t slot = ReadByte();
  const uint16_t column = ReadWord();
  if (HasError()) return;
  ColumnAccess(slot, column, value);
}

void TBmxCoreSolver::ColumnAccess(uint8_t slot, uint16_t column, TBmxVariant& value) {
  TBmxEvalContext* context = GetEvalContext();
  // Slots outside 1 to 254 are refused before the context is asked for an accessor.
  TBmxEvalAccessor* accessor = slot >= 1 && slot <= 254 && context ? context->GetAccessor(slot) : nullptr;
  if (!accessor) {
    SetError(err::TableNameExpected);
    return;
  }
  TBmxRelation* relation = accessor->GetRelation();
  if (!relation || column < 1 || column > relation->GetColumnCount()) {
    SetError(err::NotADataField, "#" + std::to_string(column));
    return;
  }
  // Positions are counted from 1 here, so that 0 can stand for an expression that uses no
  // relation.
  const int16_t position = int16_t(context->RltnPosFromRltnIdx(slot) + 1);
  if (position > int16_t(HighestRltnPos)) HighestRltnPos = uint16_t(position);
  if (SkipChar(tgAssign)) {
    Ausdruck(value);
    if (HasError()) return;
    const int16_t type = relation->GetDataType(column);
    // The type is tested before the mode, so a wrong assignment is reported while code is only
    // checked, not first when it runs.
    if (!relation->TypeOkay(type, value.Kind)) {
      SetError(err::TypeMismatch, GetTypeName(value.Kind) + " -> " + std::string(ColumnTypeName(type)));
      return;
    }
    if (GetEM()) {
      const int16_t result = accessor->PutField(column, value);
      if (result < 0) {
        ErrorCode = int16_t(-result);
        // For this error the offending value itself becomes the detail text.
        if (result == -err::UnknownIdentifier) ErrorText = value.Kind == bvkString ? value.Text : platform::AnsiToWide(BmxVariantGetAsString(value));
      }
    }
    return;
  }
  const int16_t result = accessor->GetField(Mode, column, value);
  // A positive result means the value cannot be determined now and is passed on as -1; a negative
  // one is a real error.
  if (result > 0) ErrorCode = -1;
  else if (result < 0) SetError(int16_t(-result));
  if (!StrictTypes && BmxVariantIsNull(value))
    BmxVariantSetDefaultValue(value, GetBaseType(relation->GetDataType(column)));
}

// --- Columns over link chains -----------------------------------------------------------------------------------

namespace {
// Pops the final accessor of a chain unless it was handed on.
class TChainGuard {
public:
  explicit TChainGuard(TBmxEvalAccessor* accessor) : Accessor(accessor) {}
  ~TChainGuard() { Release(); }
  TChainGuard(const TChainGuard&) = delete;
  TChainGuard& operator=(const TChainGuard&) = delete;
  // Clearing the pointer makes a second call harmless, so an early release and the destructor
  // together pop the accessor just once.
  void Release() {
    if (Accessor) Accessor->Pop();
    Accessor = nullptr;
  }
  TBmxEvalAccessor* Get() const { return Accessor; }

private:
  TBmxEvalAccessor* Accessor;
};
}  // namespace

void TBmxCoreSolver::RelOpFactor(TBmxVariant& value) {
  int32_t p = Position - 1;
  TBmxChain chain;
  if (!ExtractDirectChain(Code, p, chain)) {
    SetErrorW(Position >= int32_t(Code.size()) - 1 ? err::IncompleteExpression : err::IllegalCharacter,
              std::u16string(1, char16_t(tgChain)));
    // Moving past the end of the code stops anything further from being read after a broken chain.
    Position = int32_t(Code.size()) + 1;
    return;
  }
  Position = p;
  if (chain.Count == 0) {
    // A chain without a link step is its one column.
    ColumnAccess(chain.Steps[0].Slot, chain.Steps[0].Column, value);
    return;
  }
  NoteRltnPos(chain.Steps[0].Slot);
  if (Mode != 3) {
    // Checking modes follow no links: the final column is read as it stands
    // in its accessor, as a placeholder of its kind.
    CheckedChainFactor(chain, value);
    return;
  }
  // GetChain takes three bytes a step: slot, low byte and high byte of the column. Column 300 is
  // stored as 44 and 1. A chain of Count links has Count + 1 entries, hence the <= in the loop.
  std::array<uint8_t, 3 * BmxMaxChainSteps> steps{};
  for (int32_t k = 0; k <= chain.Count; ++k) {
    steps[size_t(3 * k)] = chain.Steps[size_t(k)].Slot;
    steps[size_t(3 * k + 1)] = uint8_t(chain.Steps[size_t(k)].Column);
    steps[size_t(3 * k + 2)] = uint8_t(chain.Steps[size_t(k)].Column >> 8);
  }
  std::array<uint8_t, ChainIndexBufferSize> buffer{};
  uint16_t slot = 0, column = 0;
  const int16_t result = GetChain(steps.data(), chain.Count, slot, column, buffer.data());
  // GetChain leaves the final accessor pushed after a success and after -19.
  TBmxEvalSession* session = GetEvalSession();
  TChainGuard pushed(result == 0 || result == -err::RecNotFound ? (session ? session->GetAccessor(slot) : nullptr)
                                                               : nullptr);
  if (result == -1) {
    TBmxRelation* relation = GetRelation(slot);
    SetError(err::NotADLTable, relation ? relation->GetTableName() : std::string());
  } else if (result != 0) {
    ErrorCode = int16_t(-result);
  }
  TestFC();
  TBmxRelation* relation = GetRelation(slot);
  const int16_t baseKind = relation && column >= 1 && column <= relation->GetColumnCount()
                               ? GetBaseType(relation->GetDataType(column))
                               : int16_t(0);
  if (SkipChar(tgAssign)) {
    if (!GetEM() && ErrorCode == err::RecNotFound) ErrorCode = 0;
    // The accessor goes back to its earlier state before the right side is evaluated, because that
    // expression may use the same table. The target is not lost: its record number stays in
    // `buffer`, from where LFieldReplace gets it.
    pushed.Release();
    if (HasError()) return;
    Ausdruck(value);
    if (!HasError() && GetEM()) {
      const int16_t stored = LFieldReplace(slot, column, value, GetKeyRecordNo(buffer.data()));
      if (stored != 0) ErrorCode = stored < 0 ? int16_t(-stored) : stored;
    }
    return;
  }
  // A link that leads to no record is no error when reading. The result is null with strict types,
  // else the default of the final column's kind.
  if (ErrorCode == err::RecNotFound) {
    if (StrictTypes) BmxVariantSetNullValue(value);
    else BmxVariantSetDefaultValue(value, baseKind);
    pushed.Release();
    ErrorCode = 0;
    return;
  }
  if (HasError()) return;
  TBmxEvalAccessor* accessor = pushed.Get();
  if (!accessor) {
    SetError(err::TableNameExpected);
    return;
  }
  // The field must be read while the accessor is still pushed and stands on the linked record; the
  // guard pops it on return.
  const int16_t read = accessor->GetField(Mode, column, value);
  if (read > 0) {
    if (ErrorCode == 0) ErrorCode = -1;
  } else if (read < 0) {
    SetError(int16_t(-read));
  }
  if (!StrictTypes && BmxVariantIsNull(value)) BmxVariantSetDefaultValue(value, baseKind);
}

void TBmxCoreSolver::CheckedChainFactor(const TBmxChain& chain, TBmxVariant& value) {
  // Steps run from 0 to Count inclusive, so this is the final column and not one past the end.
  const TBmxChainStep& last = chain.Steps[chain.Count];
  TBmxEvalSession* session = GetEvalSession();
  TBmxEvalAccessor* accessor = session ? session->GetAccessor(last.Slot) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation || last.Column < 1 || last.Column > relation->GetColumnCount()) {
    SetError(err::TableNameExpected);
    return;
  }
  TestFC();
  // In the checking modes the right side is evaluated for its errors, but nothing is stored.
  if (SkipChar(tgAssign)) {
    Ausdruck(value);
    return;
  }
  const int16_t read = accessor->GetField(Mode, last.Column, value);
  if (read < 0) SetError(int16_t(-read));
  TestFC();
  if (!StrictTypes && BmxVariantIsNull(value)) BmxVariantSetDefaultValue(value, GetBaseType(relation->GetDataType(last.Column)));
}

// Walks the links record by record. The buffer's first four bytes hold the number of the record
// reached, the next four the record id read from the current link column. After each step but the
// last, the accessor is popped again, so on return at most the final one is pushed.
int16_t TBmxCoreSolver::GetChain(const uint8_t* chain, int32_t steps, uint16_t& slot, uint16_t& column,
                                 uint8_t* indexBuffer) {
  slot = 0;
  column = 0;
  const auto stepSlot = [&](int32_t k) { return uint16_t(chain[3 * k]); };
  const auto stepColumn = [&](int32_t k) { return uint16_t(chain[3 * k + 1] | chain[3 * k + 2] << 8); };
  TBmxEvalSession* session = GetEvalSession();
  TBmxEvalAccessor* first = GetEvalAccessor(stepSlot(0));
  TBmxRelation* firstRelation = first ? first->GetRelation() : nullptr;
  if (!session || !firstRelation) return -err::TableNameExpected;
  if (stepColumn(0) < 1 || stepColumn(0) > firstRelation->GetColumnCount()) return -err::NotADataField;
  std::memset(indexBuffer, 0, 8);
  first->GetFieldGeneric(stepColumn(0), indexBuffer + 4, 4);
  for (int32_t k = 1; k <= steps; ++k) {
    const uint16_t s = stepSlot(k);
    TBmxRelation* relation = s == 0 ? nullptr : GetRelation(s);
    // Only a table with record ids can be the target of a link. `slot` is set so that the caller
    // can name the table in its message.
    if (!relation || !relation->GetHasRecordId()) {
      slot = s;
      return -1;
    }
    if (stepColumn(k) < 1 || stepColumn(k) > relation->GetColumnCount()) return -err::NotADataField;
    TBmxEvalAccessor* accessor = session->GetAccessor(s);
    if (!accessor) return -err::TableNameExpected;
    // A successful WaitRead has to be matched by EndRead on each way out, which is why the catch
    // below ends the read before passing the exception on.
    if (const int16_t r = relation->WaitRead(); r != 0) return r;
    int16_t failure = 0;
    int32_t recordNo = 0;
    try {
      recordNo = relation->FindRecordId(GetKeyRecordNo(indexBuffer + 4));
      if (recordNo < 1) {
        failure = -err::RecNotFound;
      } else {
        // Push comes before the access and position are changed, so that Pop can undo both. If the
        // record cannot be reached, the accessor is popped at once and nothing stays pushed.
        accessor->Push();
        accessor->SetAccess(NummerZgr, -1);
        if (const int16_t r = accessor->GotoRecord(recordNo); r != 0) {
          accessor->Pop();
          failure = r;
        }
      }
    } catch (...) {
      relation->EndRead();
      throw;
    }
    relation->EndRead();
    SetKeyRecordNo(indexBuffer, recordNo < 1 ? 0 : recordNo);
    // A missing record at any step ends the walk, but slot and column still name the end of the
    // chain, so the caller knows which kind of default to give. The final accessor is pushed here
    // to match the pop the caller makes after this result.
    if (failure == -err::RecNotFound) {
      slot = stepSlot(steps);
      column = stepColumn(steps);
      TBmxEvalAccessor* last = session->GetAccessor(slot);
      if (!last) return -err::TableNameExpected;
      last->Push();
      SetKeyRecordNo(indexBuffer, 0);
      return -err::RecNotFound;
    }
    if (failure != 0) return failure;
    // The last accessor stays pushed on its record; the caller reads the column from it and pops
    // it.
    if (k == steps) {
      slot = s;
      column = stepColumn(k);
      return 0;
    }
    // The old id is cleared first so that none of its bytes remain. The next link must be read
    // before the pop, as the pop gives up the record that holds it.
    std::memset(indexBuffer + 4, 0, 4);
    accessor->GetFieldGeneric(stepColumn(k), indexBuffer + 4, 4);
    accessor->Pop();
  }
  // Reached only with fewer than one step. RelOpFactor handles a chain without links before it
  // calls this.
  return 0;
}

}  // namespace brenmox::bmxcoresolver
