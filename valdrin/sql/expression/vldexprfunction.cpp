/*
 * Evaluates the inner nodes of an expression tree. GetDataValue asks the operands for their
 * values, computes into the node's own Value and returns its address, so a result holds until the
 * same node is evaluated again. GetDataType and GetDataSize describe the result for whoever lays
 * out a column. GetDataSize may also rewrite the tree: concatenation, CASE and COALESCE then wrap
 * operands of another type in cast nodes, and later evaluations run through those casts. Operands
 * owns the child nodes; the other node pointers here merely borrow from it.
 */
#include "valdrin/sql/expression/vldexprfunction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>
#include <random>
#include <utility>

#include "platform/clock.h"
#include "platform/text.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlddecimalrounding.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldexprcommon.h"

namespace valdrin {
namespace {

[[noreturn]] void OutOfIntegerRange(double Value) {
  throw EVldException(err::CastNotPossible, "Cannot cast from '%s' to '%s'",
                      {VldFloatToStr(Value), BftToStr(bftSignedInt32)});
}

// CEIL, FLOOR and one-argument ROUND end here. CEIL(2147483647.5) arrives as 2147483648 and
// throws, while FLOOR of the same number arrives as 2147483647 and passes.
int32_t ToInt32Checked(double Value) {
  // The test is written as a negated range so that NaN, for which both comparisons are false, also
  // throws. Converting a double outside the range to int32_t would be undefined behaviour.
  if (!(Value >= -2147483648.0 && Value <= 2147483647.0)) OutOfIntegerRange(Value);
  return static_cast<int32_t>(Value);
}

// Translates the third argument of ROUND. The argument is a run-time value, so an unknown word is
// noticed during evaluation, where no token position is at hand; line and column are reported as
// 0.
tDecimalRoundingCtrl RoundingMode(int32_t Word) {
  switch (Word) {
    case rwHALFEVEN:
      return drHalfEven;
    case rwHALFPOS:
      return drHalfPos;
    case rwHALFNEG:
      return drHalfNeg;
    case rwHALFDOWN:
      return drHalfDown;
    case rwHALFUP:
      return drHalfUp;
    case rwRNDNEG:
      return drRndNeg;
    case rwRNDPOS:
      return drRndPos;
    case rwRNDDOWN:
      return drRndDown;
    case rwRNDUP:
      return drRndUp;
    default:
      throw EVldException(err::RoundingModeExpected, "Token '%s' expected, but '%s' found at line %d, column %d",
                          {std::string("rounding mode"), std::to_string(Word), int64_t{0}, int64_t{0}});
  }
}

// Gives a number from 0 to N - 1. N of 0 or less answers 0, because the distribution needs a lower
// bound that does not exceed the upper one. Each thread seeds its own generator on first use, so
// no lock is needed.
int32_t RandomBelow(int32_t N) {
  if (N <= 0) return 0;
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, N - 1)(generator);
}

bool IsWideValue(const TVldVariant& Value) {
  return Value.IsWideStringDataType() || Value.GetDataType() == bftWideClob;
}

// The type a text function answers in: the operand's own text type, a wide
// text for a wide memo, else an 8-bit text.
TVldBaseFieldType TextResultType(TVldBaseFieldType Type) {
  if (IsStringFieldType(Type)) return Type;
  return Type == bftWideClob ? bftWideVarchar : bftVarchar;
}

// Clears to Type before Text is read. Text must therefore not point into Value itself; a caller
// that shortens Value's own text has to copy it first, as the cast node does.
void SetText(TVldVariant& Value, TVldBaseFieldType Type, std::string_view Text) {
  Value.Clear(Type);
  Value.SetDataAsString(std::string(Text));
}

void SetWideText(TVldVariant& Value, TVldBaseFieldType Type, const std::u16string& Text) {
  Value.Clear(Type);
  Value.SetDataAsWideString(Text);
}

template <class S>
S Trimmed(const S& Text, bool Left, bool Right) {
  size_t first = 0, last = Text.size();
  // Blank means any code from 0 to 0x20, so tabs, line breaks and other control characters are
  // trimmed along with spaces. The unsigned step keeps bytes from 0x80 up as large numbers, hence
  // not blank.
  auto blank = [](auto c) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c)) <= 0x20; };
  if (Left)
    while (first < last && blank(Text[first])) ++first;
  // Stops at first, not at 0, so a text of nothing but blanks ends with first == last and yields
  // an empty text instead of a negative length.
  if (Right)
    while (last > first && blank(Text[last - 1])) --last;
  return Text.substr(first, last - first);
}

// The characters from Start (counted from 1; below 1 counts as 1), at most
// Count of them; empty when Start lies beyond the end.
template <class S>
S Copied(const S& Text, int64_t Start, int64_t Count) {
  // Raising Start does not shorten Count: Start -1 with Count 3 on 'abcdef' gives 'abc'.
  if (Start < 1) Start = 1;
  // Both tests protect substr: it throws for a position beyond the end, and a negative Count would
  // turn into a huge size_t. A Count that is merely too large is fine, as substr stops at the end:
  // Start 5 with Count 10 on 'abcdef' gives 'ef'.
  if (Count <= 0 || Start > static_cast<int64_t>(Text.size())) return S();
  return Text.substr(static_cast<size_t>(Start - 1), static_cast<size_t>(Count));
}

}  // namespace

// --- Arithmetic ----------------------------------------------------------------------

TVldVariant* TVldExprNodeArithmetic::GetDataValue() {
  // Evaluates the operand node again at each call. The reference points to the value that node
  // returned and holds until the node is next evaluated.
  auto operand = [this](size_t i) -> const TVldVariant& { return *Operands[i]->GetDataValue(); };
  // Shared by the one-argument functions with a double result. The domain is left to the C
  // library: std::sqrt(-1.0), for instance, yields NaN and throws nothing.
  auto unary = [&](double (*function)(double)) {
    const TVldVariant& v = operand(0);
    if (v.GetIsNull()) SetNullOfType(Value, bftDouble);
    else Value.SetDataAsDouble(function(v.GetDataAsDouble()));
  };
  // A function of a null argument is null, as the arithmetic of a null is.
  auto nullArgument = [&](TVldBaseFieldType Type) {
    // Evaluates the operands in order up to the first null. On a null it has already set Value to
    // a null of Type, so the caller just leaves its case.
    for (auto& node : Operands)
      if (node->GetDataValue()->GetIsNull()) {
        SetNullOfType(Value, Type);
        return true;
      }
    return false;
  };

  switch (Operator) {
    case doADD:
    case doSUB:
    case doMUL:
    case doDIV:
      Compute();
      break;
    case doABS: {
      const TVldVariant& v = operand(0);
      // Copies first so that the result keeps the operand's type and the sign change works on this
      // node's copy, leaving the operand's value as it was. For a null the copy is already the
      // answer.
      AssignValueCopy(Value, v);
      if (v.GetIsNull()) break;
      // A text has no sign to invert, so it becomes a double first: ABS of '-2.5' is cast to -2.5
      // and inverted to 2.5.
      if (!Value.IsNumericDataType()) Value.Cast(bftDouble);
      if (Value.GetDataAsDouble() < 0) Value.InvertValue();
      break;
    }
    case doACOS:
      unary([](double x) { return std::acos(x); });
      break;
    case doASIN:
      unary([](double x) { return std::asin(x); });
      break;
    case doATAN:
      unary([](double x) { return std::atan(x); });
      break;
    case doCOS:
      unary([](double x) { return std::cos(x); });
      break;
    case doSIN:
      unary([](double x) { return std::sin(x); });
      break;
    case doEXP:
      unary([](double x) { return std::exp(x); });
      break;
    case doLOG:
      unary([](double x) { return std::log(x); });
      break;
    case doSQRT:
      unary([](double x) { return std::sqrt(x); });
      break;
    case doCEIL:
    case doFLOOR: {
      const TVldVariant& v = operand(0);
      if (v.GetIsNull()) {
        SetNullOfType(Value, bftSignedInt32);
        break;
      }
      const double x = v.GetDataAsDouble();
      // The result is a 32-bit integer whatever the operand's type, so the rounded double goes
      // through the range check before it is converted.
      Value.SetDataAsSignedInt32(ToInt32Checked(Operator == doCEIL ? std::ceil(x) : std::floor(x)));
      break;
    }
    case doSIGN: {
      const TVldVariant& v = operand(0);
      if (v.GetIsNull()) {
        SetNullOfType(Value, bftSignedInt32);
        break;
      }
      const double x = v.GetDataAsDouble();
      // NaN fails both comparisons and so gives 0.
      Value.SetDataAsSignedInt32(x < 0 ? -1 : x > 0 ? 1 : 0);
      break;
    }
    case doRAND: {
      const TVldVariant& v = operand(0);
      if (v.GetIsNull()) SetNullOfType(Value, bftSignedInt32);
      else Value.SetDataAsSignedInt32(RandomBelow(v.GetDataAsSignedInt32()));
      break;
    }
    case doPOWER:
      if (nullArgument(bftDouble)) break;
      Value.SetDataAsDouble(std::pow(operand(0).GetDataAsDouble(), operand(1).GetDataAsDouble()));
      break;
    case doSQR:
      AssignValueCopy(Value, operand(0));
      Value.Mul(operand(0));
      break;
    case doROUND: {
      // One argument gives an integer, two or three give a double. The type is fixed before the
      // null test so that a null result carries the same type as a number would. GetDataType
      // repeats this test on the operand count; change both together.
      const TVldBaseFieldType type = Operands.size() == 1 ? bftSignedInt32 : bftDouble;
      if (nullArgument(type)) break;
      const int32_t digits = Operands.size() >= 2 ? operand(1).GetDataAsSignedInt32() : 0;
      // Without a third argument the mode is half even, and without a second one the digits are 0.
      const tDecimalRoundingCtrl mode =
          Operands.size() >= 3 ? RoundingMode(operand(2).GetDataAsSignedInt32()) : drHalfEven;
      const double rounded = DecimalRoundDbl(operand(0).GetDataAsDouble(), digits, mode);
      if (Operands.size() == 1) Value.SetDataAsSignedInt32(ToInt32Checked(rounded));
      else Value.SetDataAsDouble(rounded);
      break;
    }
    default:
      throw EVldException(err::FunctionOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

namespace {

// +, - and * of values of one type, worked out as TVldVariant does:
// integers wrap in their width, doubles follow the machine.
template <class T>
T Apply(T a, T b, TVldDataOperator op) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // Works in the unsigned type of the same width, where overflow is defined to wrap; in the
    // signed type it would be undefined. For int32_t, 2147483647 + 1 becomes -2147483648. An
    // operator other than doMUL and doSUB is taken as an addition, so division must not be passed
    // in.
    const U ua = static_cast<U>(a), ub = static_cast<U>(b);
    return static_cast<T>(op == doMUL ? static_cast<U>(ua * ub) : op == doSUB ? static_cast<U>(ua - ub)
                                                                               : static_cast<U>(ua + ub));
  } else {
    return op == doMUL ? a * b : op == doSUB ? a - b : a + b;
  }
}

// Copies the bytes rather than casting the pointer, since a field's value may refer straight into
// a record, where nothing ensures alignment. The value must be non-null and hold at least
// sizeof(T) bytes; Compute checks null and type before it calls this.
template <class T>
T Load(const TVldVariant& v) {
  T x;
  std::memcpy(&x, v.GetData(), sizeof x);
  return x;
}

}  // namespace

// Each operand is evaluated once. Operands of one numeric type, none null,
// are combined here without the conversions of the general path, which a
// filter would otherwise run for every record.
void TVldExprNodeArithmetic::Compute() {
  // One node may hold a whole chain such as a + b + c. Pointers for up to four operands fit on the
  // stack, which spares an allocation per evaluation; longer chains use the vector. At least one
  // operand is required, as values[0] is read below without a test.
  const size_t count = Operands.size();
  const TVldVariant* inline_values[4];
  std::vector<const TVldVariant*> more;
  const TVldVariant** values = inline_values;
  if (count > std::size(inline_values)) {
    more.resize(count);
    values = more.data();
  }
  // Division starts out as false and so takes the general path, because Apply knows no division.
  bool same = Operator != doDIV;
  for (size_t i = 0; i < count; ++i) {
    // Evaluation comes before the type test, so each operand runs even when an earlier one has
    // already ruled out the fast path. The pointers stay usable together because a node returns
    // its own Value.
    values[i] = Operands[i]->GetDataValue();
    same = same && !values[i]->GetIsNull() && values[i]->GetDataType() == values[0]->GetDataType();
  }
  const TVldBaseFieldType type = values[0]->GetDataType();
  if (same && (type == bftSignedInt32 || type == bftSignedInt64 || type == bftDouble)) {
    // The argument serves to choose T; its value is used just for integer negation. The operands
    // are combined from left to right, so 10 - 3 - 2 is (10 - 3) - 2 = 5.
    auto fold = [&](auto zero) {
      using T = decltype(zero);
      T result = Load<T>(*values[0]);
      if (count == 1 && Operator == doSUB) {
        // Integers are negated as 0 - x through Apply, so the smallest number wraps to itself. A
        // double is negated directly, since 0.0 - 0.0 is +0.0 and would lose the sign of a
        // negative zero.
        if constexpr (std::is_integral_v<T>) result = Apply<T>(zero, result, doSUB);
        else result = -result;
      }
      for (size_t i = 1; i < count; ++i) result = Apply<T>(result, Load<T>(*values[i]), Operator);
      return result;
    };
    // Keeps the present buffer when Value already owns one of this type, the usual state from the
    // second record on. A reference or another type is dropped before the result is set.
    if (Value.GetDataType() != type || Value.GetIsReference()) Value.Clear(type);
    if (type == bftSignedInt32) Value.SetDataAsSignedInt32(fold(int32_t{0}));
    else if (type == bftSignedInt64) Value.SetDataAsSignedInt64(fold(int64_t{0}));
    else Value.SetDataAsDouble(fold(0.0));
    return;
  }
  // General path for mixed types, nulls and division. Value starts as a copy of the first operand
  // because Add, Sub, Mul and Division change the object they are called on.
  AssignValueCopy(Value, *values[0]);
  // A single operand with doSUB is the unary minus. The loop below then has nothing to do.
  if (count == 1 && Operator == doSUB) Value.InvertValue();
  for (size_t i = 1; i < count; ++i) {
    switch (Operator) {
      case doADD:
        Value.Add(*values[i]);
        break;
      case doSUB:
        Value.Sub(*values[i]);
        break;
      case doMUL:
        Value.Mul(*values[i]);
        break;
      // Division: the other three operators have cases above, and GetDataValue calls Compute for
      // these four alone.
      default:
        Value.Division(*values[i]);
        break;
    }
  }
}

TVldAdvancedFieldType TVldExprNodeArithmetic::GetDataType() {
  switch (Operator) {
    case doADD:
    case doSUB:
    case doMUL:
    case doDIV:
      // The common type of the operands, merged from left to right by the base class.
      return TVldExprNode::GetDataType();
    case doABS:
    case doSQR:
      return Operands[0]->GetDataType();
    case doACOS:
    case doASIN:
    case doATAN:
    case doCOS:
    case doSIN:
    case doEXP:
    case doLOG:
    case doSQRT:
    case doPOWER:
      return aftDouble;
    case doCEIL:
    case doFLOOR:
    case doSIGN:
    case doRAND:
      return aftInteger;
    case doROUND:
      return Operands.size() == 1 ? aftInteger : aftDouble;
    default:
      throw EVldException(err::FunctionOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

// --- Strings --------------------------------------------------------------------------

TVldVariant* TVldExprNodeStringFunction::GetDataValue() {
  // Holds the first operand's value for the whole call, so it is evaluated once here and must not
  // be asked for again below. The result type follows from this run-time value, not from
  // GetDataType.
  const TVldVariant& first = *Operands[0]->GetDataValue();
  const TVldBaseFieldType type = TextResultType(first.GetDataType());
  switch (Operator) {
    case doCONCAT:
      AssignValueCopy(Value, first);
      // A first operand that is no text is converted before the others are added, so that Add
      // joins texts instead of adding numbers: 5 || 'a' starts as '5' in an 8-bit text. A wide
      // memo becomes a wide text.
      if (!Value.IsStringDataType()) Value.Cast(TextResultType(Value.GetDataType()));
      for (size_t i = 1; i < Operands.size(); ++i) Value.Add(*Operands[i]->GetDataValue());
      break;
    case doUPPER:
    case doLOWER:
    case doTRIM:
    case doLTRIM:
    case doRTRIM: {
      if (first.GetIsNull()) {
        SetNullOfType(Value, type);
        break;
      }
      // TRIM leaves both flags true, LTRIM clears right and RTRIM clears left. The case functions
      // ignore them.
      const bool left = Operator != doRTRIM, right = Operator != doLTRIM;
      if (IsWideValue(first)) {
        const std::u16string text = first.GetDataAsWideString();
        SetWideText(Value, type,
                    Operator == doUPPER   ? WideUpperCase(text)
                    : Operator == doLOWER ? WideLowerCase(text)
                                          : Trimmed(text, left, right));
      } else {
        const TNarrowText text(first);
        std::string out;
        if (Operator == doUPPER || Operator == doLOWER) {
          const TVldCharTable& table = Operator == doUPPER ? ToUpperChars() : ToLowerChars();
          out.assign(text.View);
          // Maps byte by byte, so the length never changes. The cast to uint8_t is needed because
          // char may be signed, and a byte from 0x80 up would otherwise give a negative index.
          for (char& c : out) c = static_cast<char>(table[static_cast<uint8_t>(c)]);
        } else {
          out = Trimmed(std::string(text.View), left, right);
        }
        SetText(Value, type, out);
      }
      break;
    }
    // Counts bytes for an 8-bit text and UTF-16 units for a wide one, so a character stored as a
    // surrogate pair counts as 2.
    case doLENGTH: {
      int32_t length = 0;
      if (!first.GetIsNull()) {
        length = IsWideValue(first) ? static_cast<int32_t>(first.GetDataAsWideString().size())
                                    : static_cast<int32_t>(TNarrowText(first).View.size());
      }
      Value.SetDataAsSignedInt32(length);
      break;
    }
    case doPOS: {
      const TVldVariant& text = *Operands[1]->GetDataValue();
      size_t found = std::string::npos;
      // One wide operand is enough to compare both as wide texts; searching bytes in UTF-16 units
      // would not match.
      if (IsWideValue(first) || IsWideValue(text)) {
        const std::u16string needle = first.GetDataAsWideString(), haystack = text.GetDataAsWideString();
        // An empty needle is kept out of the search, as find would report it at position 0 and the
        // result would be 1. It stays npos and gives 0, the answer for a text that is not found.
        if (!needle.empty()) found = haystack.find(needle);
      } else {
        const TNarrowText needle(first), haystack(text);
        if (!needle.View.empty()) found = haystack.View.find(needle.View);
      }
      // Positions count from 1: 'b' in 'abc' is found at index 1 and reported as 2.
      Value.SetDataAsSignedInt32(found == std::string::npos ? 0 : static_cast<int32_t>(found + 1));
      break;
    }
    case doSUBSTRING: {
      const TVldVariant& start = *Operands[1]->GetDataValue();
      // A null pointer stands for the two-argument form, which runs to the end of the text; a
      // count that is present but null makes the whole result null.
      const TVldVariant* count = Operands.size() >= 3 ? Operands[2]->GetDataValue() : nullptr;
      if (first.GetIsNull() || start.GetIsNull() || (count && count->GetIsNull())) {
        SetNullOfType(Value, type);
        break;
      }
      const int64_t from = start.GetDataAsSignedInt32();
      if (IsWideValue(first)) {
        const std::u16string text = first.GetDataAsWideString();
        // The full length is enough as a default count, since Copied stops at the end: 'abcdef'
        // from 3 asks for 6 characters and gets 'cdef'.
        const int64_t n = count ? count->GetDataAsSignedInt32() : static_cast<int64_t>(text.size());
        SetWideText(Value, type, Copied(text, from, n));
      } else {
        const TNarrowText text(first);
        const int64_t n = count ? count->GetDataAsSignedInt32() : static_cast<int64_t>(text.View.size());
        SetText(Value, type, Copied(text.View, from, n));
      }
      break;
    }
    default:
      throw EVldException(err::FunctionValueOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

TVldAdvancedFieldType TVldExprNodeStringFunction::GetDataType() {
  switch (Operator) {
    case doUPPER:
    case doLOWER:
    case doTRIM:
    case doLTRIM:
    case doRTRIM:
    case doSUBSTRING: {
      const TVldAdvancedFieldType type = Operands[0]->GetDataType();
      // Text types are kept; memos are answered as ordinary strings of the same character width,
      // in line with TextResultType, which does this for the values.
      if (IsStringFieldType(type)) return type;
      const TVldBaseFieldType base = AdvancedFieldTypeToBaseFieldType(type);
      if (base == bftClob) return aftString;
      if (base == bftWideClob) return aftWideString;
      return type;
    }
    case doLENGTH:
    case doPOS:
      return aftInteger;
    case doCONCAT:
      return TVldExprNode::GetDataType();
    default:
      throw EVldException(err::FunctionValueOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

// The result size in advance, from the operands' sizes. For concatenation this call also changes
// the tree, which GetDataValue then evaluates in its changed form.
int32_t TVldExprNodeStringFunction::GetDataSize() {
  switch (Operator) {
    case doCONCAT: {
      const TVldAdvancedFieldType type = GetDataType();
      int64_t size = 0;
      for (auto& operand : Operands) {
        // Repeating the call adds no second layer, because a wrapped operand is itself a cast and
        // is skipped. The new node takes ownership of the old one before it is stored in the same
        // slot. A cast made this way has no length node and so limits its text to 4096 characters.
        if (operand->GetDataType() != type && !dynamic_cast<TVldExprNodeCast*>(operand.get()))
          operand = std::make_unique<TVldExprNodeCast>(std::move(operand), nullptr, type);
        size += operand->GetDataSize();
      }
      // Summed in 64 bits and capped, so that many long operands give INT32_MAX instead of a
      // negative size.
      return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    }
    case doUPPER:
    case doLOWER:
    case doTRIM:
    case doLTRIM:
    case doRTRIM:
      return Operands[0]->GetDataSize();
    case doSUBSTRING: {
      const int32_t size = Operands[0]->GetDataSize();
      // An operand can report size 0 although the result is a text, as a memo may. The bound then
      // comes from the count argument, which is evaluated right here: a count of 20 gives size 20.
      // Without a count the size is 4096.
      if (size != 0 || !IsStringFieldType(GetDataType())) return size;
      if (Operands.size() >= 3) return Operands[2]->GetDataValue()->GetDataAsSignedInt32();
      return 4096;
    }
    default:
      return 0;
  }
}

// --- Dates -----------------------------------------------------------------------------

TVldExprNodeDateFunction::TVldExprNodeDateFunction(TVldDataOperator Op) : TVldExprNode(Op, true, false) {}

// Sets the field for EXTRACT and leaves DateFormater null, so a node built this way must not carry
// doTODATE or doTOSTRING.
TVldExprNodeDateFunction::TVldExprNodeDateFunction(TVldDataOperator Op, std::unique_ptr<TVldExprNode> Operand,
                                                   TVldDateTimeExtractField Field)
    : TVldExprNode(Op, true, false, std::move(Operand)), ExtractField(Field) {}

// Builds the formatter once, and each evaluation uses it again. TODATE and TOSTRING use
// DateFormater without a test, so their nodes have to come from this constructor.
TVldExprNodeDateFunction::TVldExprNodeDateFunction(TVldDataOperator Op, std::unique_ptr<TVldExprNode> Operand,
                                                   const std::string& Format)
    : TVldExprNode(Op, true, false, std::move(Operand)), DateFormater(std::make_unique<TDateFormater>(Format)) {}

TVldVariant* TVldExprNodeDateFunction::GetDataValue() {
  switch (Operator) {
    case doSYSDATE:
    case doCURRENT_DATE:
    case doCURRENT_TIME: {
      // The whole part of the clock value is the day and the fraction is the time of day, so a
      // reading of 45000.75 gives date 45000 and time 0.75. The clock is read at each evaluation,
      // and two evaluations may therefore differ.
      const double now = platform::GetClock().NowLocal();
      if (Operator == doSYSDATE) {
        SetNullOfType(Value, bftDateTime);
        Value.SetDataAsTDateTime(now);
      } else if (Operator == doCURRENT_DATE) {
        SetNullOfType(Value, bftDate);
        Value.SetDataAsTDate(std::floor(now));
      } else {
        SetNullOfType(Value, bftTime);
        Value.SetDataAsTTime(now - std::floor(now));
      }
      break;
    }
    case doTODATE: {
      const TVldVariant& text = *Operands[0]->GetDataValue();
      Value.Clear(bftDateTime);
      if (text.GetIsNull()) break;
      const double date = DateFormater->ToDate(text.GetDataAsString());
      Value.SetDataAsTDateTime(date);
      // Narrows the result to what the text held: no day part makes a time, no fraction makes a
      // date, and anything else stays a date with time. 0.5 becomes a time and 45000.0 a date.
      // Exactly 0 meets both tests and counts as a time, since that test comes first.
      if (std::trunc(date) == 0) Value.Cast(bftTime);
      else if (date == std::floor(date)) Value.Cast(bftDate);
      break;
    }
    case doTOSTRING: {
      const TVldVariant& date = *Operands[0]->GetDataValue();
      Value.Clear(bftVarchar);
      if (!date.GetIsNull()) Value.SetDataAsString(DateFormater->ToString(date.GetDataAsTDateTime()));
      break;
    }
    case doEXTRACT: {
      const TVldVariant& date = *Operands[0]->GetDataValue();
      if (date.GetIsNull()) {
        SetNullOfType(Value, bftUnsignedInt16);
        break;
      }
      int part;
      // Relies on the order of the enumeration: year, month and day have to stay below dtefHour,
      // and the time fields from it upwards.
      if (ExtractField >= dtefHour) {
        int hour, minute, second, msec;
        DecodeTime(date.GetDataAsTTime(), hour, minute, second, msec);
        part = ExtractField == dtefHour ? hour : ExtractField == dtefMinute ? minute : second;
      } else {
        int year, month, day;
        DecodeDate(date.GetDataAsTDate(), year, month, day);
        part = ExtractField == dtefYear ? year : ExtractField == dtefMonth ? month : day;
      }
      SetNullOfType(Value, bftUnsignedInt16);
      Value.SetDataAsUnsignedInt16(static_cast<uint16_t>(part));
      break;
    }
    default:
      throw EVldException(30130, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

TVldAdvancedFieldType TVldExprNodeDateFunction::GetDataType() {
  switch (Operator) {
    case doSYSDATE:
      return aftDateTime;
    case doCURRENT_DATE:
      return aftDate;
    case doCURRENT_TIME:
      return aftTime;
    case doTODATE:
      return DateFormater->GetDataType();
    case doTOSTRING:
      return aftString;
    case doEXTRACT:
      return aftWord;
    default:
      throw EVldException(30287, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

// The formatter knows the longest text its format can give; the date and number results have no
// text size.
int32_t TVldExprNodeDateFunction::GetDataSize() {
  return Operator == doTOSTRING ? DateFormater->GetStringMaxSize() : 0;
}

// --- CAST ---------------------------------------------------------------------------------

TVldExprNodeCast::TVldExprNodeCast(std::unique_ptr<TVldExprNode> Operand, std::unique_ptr<TVldExprNode> Length,
                                   TVldAdvancedFieldType Target)
    : TVldExprNode(doCAST, true, false, std::move(Operand)), TargetType(Target) {
  // The raw pointer is taken before the move, after which Operands owns the node. Being an
  // operand, the length node is also reached by the walks over the tree, such as AssignCursor.
  if (Length) {
    LengthNode = Length.get();
    Operands.push_back(std::move(Length));
  }
}

TVldVariant* TVldExprNodeCast::GetDataValue() {
  const TVldBaseFieldType target = AdvancedFieldTypeToBaseFieldType(TargetType);
  // Works on a copy, so that Cast converts this node's value and leaves the operand's alone.
  AssignValueCopy(Value, *Operands[0]->GetDataValue());
  Value.Cast(target);
  if (Value.GetIsNull() || !IsStringFieldType(target)) return &Value;
  // The length is evaluated with each value, and without a length node 4096 applies. Characters
  // are counted, UTF-16 units for a wide target: 'abcdef' with length 3 becomes 'abc'.
  const int64_t limit = LengthNode ? LengthNode->GetDataValue()->GetDataAsSignedInt32() : 4096;
  if (IsWideStringFieldType(target)) {
    const std::u16string text = Value.GetDataAsWideString();
    if (static_cast<int64_t>(text.size()) > limit) SetWideText(Value, target, Copied(text, 1, limit));
  } else {
    const std::string_view text = AnsiTextOf(Value);
    // The view points into Value, and SetText clears Value before it reads the text. The
    // std::string made here keeps the characters alive across that.
    if (static_cast<int64_t>(text.size()) > limit) SetText(Value, target, Copied(std::string(text), 1, limit));
  }
  return &Value;
}

int32_t TVldExprNodeCast::GetDataSize() {
  // An explicit length decides the size, whatever the operand. It is evaluated here, so the length
  // expression must be computable before any record is read.
  if (LengthNode) return LengthNode->GetDataValue()->GetDataAsSignedInt32();
  if (!IsStringFieldType(AdvancedFieldTypeToBaseFieldType(TargetType))) return 0;
  const TVldAdvancedFieldType type = Operands[0]->GetDataType();
  switch (type) {
    case aftChar:
    case aftString:
    case aftWideChar:
    case aftWideString:
    case aftBytes:
    case aftVarBytes:
    case aftBlob:
    case aftGraphic:
      return Operands[0]->GetDataSize();
    // From here on the size is the room the operand needs as text. The integer widths include the
    // sign: -128 takes 4 characters, -32768 takes 6 and -2147483648 takes 11.
    case aftShortint:
    case aftAutoIncShortint:
      return 4;
    case aftSmallint:
    case aftAutoIncSmallint:
      return 6;
    case aftInteger:
    case aftAutoInc:
    case aftAutoIncInteger:
      return 11;
    case aftLargeint:
    case aftAutoIncLargeint:
      return 20;
    case aftByte:
    case aftAutoIncByte:
      return 3;
    case aftWord:
    case aftAutoIncWord:
      return 5;
    case aftCardinal:
    case aftAutoIncCardinal:
      return 10;
    case aftSingle:
    case aftDouble:
    case aftExtended:
    case aftDate:
    case aftTime:
    case aftDateTime:
    case aftTimeStamp:
      return 26;
    case aftBoolean:
      return 5;
    case aftCurrency:
      return 21;
    case aftMemo:
    case aftFormattedMemo:
    case aftWideMemo:
      return 4096;
    case aftGuid:
      return 38;
    default:
      throw EVldException(30466, "Unsupported data type '%s'", {AftToStr(type)});
  }
}

// --- CASE and COALESCE -----------------------------------------------------------------------

TVldExprNodeCase::TVldExprNodeCase() : TVldExprNode(true, false) {}

TVldExprNodeCase::TVldExprNodeCase(std::unique_ptr<TVldExprNode> Input)
    : TVldExprNode(doUNDEFINED, true, false, std::move(Input)) {
  // The base constructor has moved Input into Operands, so the pointer is read back from there.
  // Input must not be null: the base skips null operands, and Operands would be empty.
  InputNode = Operands[0].get();
}

TVldExprNodeCase::TVldExprNodeCase(TVldExprNodeArray Items) : TVldExprNode(true, false), IsCoalesce(true) {
  // Records the raw pointer before the move empties the unique_ptr. CoalesceItems and Operands
  // have to name the same nodes; WrapInCast keeps it so when it replaces one.
  for (auto& item : Items) {
    CoalesceItems.push_back(item.get());
    Operands.push_back(std::move(item));
  }
}

// The WHEN at index i belongs to the result at index i, so both Add methods have to be called
// equally often and in the same order. GetDataValue ignores a WHEN or result without a partner.
void TVldExprNodeCase::AddWhenExpression(std::unique_ptr<TVldExprNode> Node) {
  WhenList.push_back(Node.get());
  Operands.push_back(std::move(Node));
}

void TVldExprNodeCase::AddResultExpression(std::unique_ptr<TVldExprNode> Node) {
  ResultList.push_back(Node.get());
  Operands.push_back(std::move(Node));
}

void TVldExprNodeCase::SetElseResultExpression(std::unique_ptr<TVldExprNode> Node) {
  ElseNode = Node.get();
  Operands.push_back(std::move(Node));
}

TVldVariant* TVldExprNodeCase::GetDataValue() {
  const TVldVariant* selected = nullptr;
  if (IsCoalesce) {
    // Stops at the first non-null item; those after it are not evaluated. If all are null,
    // selected stays null.
    for (TVldExprNode* item : CoalesceItems) {
      const TVldVariant* v = item->GetDataValue();
      if (!v->GetIsNull()) {
        selected = v;
        break;
      }
    }
  } else {
    const TVldVariant* input = InputNode ? InputNode->GetDataValue() : nullptr;
    const size_t count = std::min(WhenList.size(), ResultList.size());
    // Conditions are tested in order and the loop ends with the first match, so later conditions
    // and the results not chosen are never evaluated. The input of a simple CASE is evaluated
    // once, ahead of the loop.
    for (size_t i = 0; i < count && !selected; ++i) {
      const bool chosen = input ? input->Compare(*WhenList[i]->GetDataValue(), false, true, false) == cmprEqual
                                : WhenList[i]->GetTruth() == tvTrue;
      if (chosen) selected = ResultList[i]->GetDataValue();
    }
    if (!selected && ElseNode) selected = ElseNode->GetDataValue();
  }
  // With no match and no ELSE, or with all items null, the result is a null in the type Value
  // already has from the evaluation before.
  if (selected) AssignValueCopy(Value, *selected);
  else SetNullOfType(Value, Value.GetDataType());
  return &Value;
}

TVldAdvancedFieldType TVldExprNodeCase::GetDataType() {
  // A copy of the list, since ELSE is added for the type calculation and must not end up in
  // ResultList.
  std::vector<TVldExprNode*> parts = IsCoalesce ? CoalesceItems : ResultList;
  if (!IsCoalesce && ElseNode) parts.push_back(ElseNode);
  TVldAdvancedFieldType type = aftUnknown;
  for (size_t i = 0; i < parts.size(); ++i) {
    const TVldAdvancedFieldType partType = parts[i]->GetDataType();
    // The first part sets the type rather than being merged with aftUnknown. With no parts at all
    // the type stays unknown and the check below throws.
    type = i == 0 ? partType : GetCommonDataType(type, partType, false);
  }
  if (type == aftUnknown) throw EVldException(err::ExpressionTypeUnknown, "Cannot determine expression type");
  return type;
}

// Entry is the list's own pointer, passed by reference. The owning slot in Operands is found by
// address, the cast takes over the node, and Entry is then turned to the cast. Without that last
// step the list would go on evaluating the bare node and bypass the conversion.
void TVldExprNodeCase::WrapInCast(TVldExprNode*& Entry, TVldAdvancedFieldType Type) {
  if (Entry->GetDataType() == Type || dynamic_cast<TVldExprNodeCast*>(Entry)) return;
  for (auto& operand : Operands) {
    if (operand.get() != Entry) continue;
    operand = std::make_unique<TVldExprNodeCast>(std::move(operand), nullptr, Type);
    Entry = operand.get();
    return;
  }
}

int32_t TVldExprNodeCase::GetDataSize() {
  // Determined before any wrapping, so that all entries are cast to one type. The size is that of
  // the largest entry; WHEN conditions and the input do not count and are not wrapped.
  const TVldAdvancedFieldType type = GetDataType();
  int32_t size = 0;
  auto visit = [&](TVldExprNode*& entry) {
    WrapInCast(entry, type);
    size = std::max(size, entry->GetDataSize());
  };
  if (IsCoalesce) {
    for (TVldExprNode*& item : CoalesceItems) visit(item);
  } else {
    for (TVldExprNode*& result : ResultList) visit(result);
    if (ElseNode) visit(ElseNode);
  }
  return size;
}

// --- MIMETOBIN -------------------------------------------------------------------------------

TVldVariant* TVldExprNodeBlob::GetDataValue() {
  const TVldVariant& text = *Operands[0]->GetDataValue();
  std::string bytes;
  // The temporary TNarrowText lives until the call returns, which is long enough for its View.
  if (!platform::Base64Decode(TNarrowText(text).View, bytes))
    throw EVldException(err::Base64Invalid, "Invalid base64 text in function '%s'", {std::string("MimeToBin()")});
  // Bytes, not a text: a field stores them as they are, where a text would be
  // converted to the field's character width. Like a BLOB field's value they
  // carry no terminator.
  Value.Clear(bftBlob);
  if (bytes.empty()) return &Value;
  // The last argument asks for a copy, which is needed because bytes is a local variable and goes
  // away on return.
  Value.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBlob, true);
  return &Value;
}

}  // namespace valdrin
