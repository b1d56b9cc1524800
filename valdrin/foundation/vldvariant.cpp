/*
 * Holds one typed value that may be null, and converts, compares, calculates and stores it. The
 * setters end in SetDataValue, which converts the input to the type the variant already has, while
 * the getters convert into a temporary buffer and leave the value alone. Comparison and arithmetic
 * first ask GetCommonDataType for a type both operands can take, bring them to it and then work on
 * raw bytes through the load and store helpers. Data, DataSize, NullFlag and IsReference must
 * change together, and Clear is the step that releases an owned buffer before a new one moves in.
 */
#include "valdrin/foundation/vldvariant.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/foundation/vldtypesroutines.h"

namespace valdrin {
namespace {

// Values lie in plain byte buffers at any offset, such as the second half of a date-time. Copying
// the bytes out avoids the alignment and aliasing trouble of a pointer cast.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Ranks integers by width alone, so it only decides between two types of equal signedness. The
// default serves the 64-bit type.
int IntegerRank(TVldBaseFieldType t) {
  switch (t) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      return 1;
    case bftSignedInt16:
    case bftUnsignedInt16:
      return 2;
    case bftSignedInt32:
    case bftUnsignedInt32:
      return 3;
    default:
      return 4;
  }
}

int FloatRank(TVldBaseFieldType t) { return t == bftSingle ? 1 : t == bftDouble ? 2 : 3; }

// The common type of two texts (both of the four text kinds).
TVldBaseFieldType CommonText(TVldBaseFieldType a, TVldBaseFieldType b) {
  // The order of the tests is the rule: wide beats narrow first, and varying beats fixed only
  // among equals. Varchar with WideChar therefore gives WideChar, not WideVarchar.
  if (a == bftWideVarchar || b == bftWideVarchar) return bftWideVarchar;
  if (a == bftWideChar || b == bftWideChar) return bftWideChar;
  if (a == bftVarchar || b == bftVarchar) return bftVarchar;
  return bftChar;
}

TVldBaseFieldType CommonInteger(TVldBaseFieldType a, TVldBaseFieldType b) {
  // With equal signedness the wider type wins and a tie keeps the left one. With mixed signedness
  // the result is a signed type that holds both ranges: UnsignedInt8 with SignedInt8 gives
  // SignedInt16, UnsignedInt16 with SignedInt16 gives SignedInt32, and UnsignedInt32 with any
  // signed type gives SignedInt64.
  const bool sa = IsSignedIntegerFieldType(a), sb = IsSignedIntegerFieldType(b);
  if (sa == sb) return IntegerRank(a) >= IntegerRank(b) ? a : b;
  const TVldBaseFieldType s = sa ? a : b;
  const TVldBaseFieldType u = sa ? b : a;
  if (u == bftUnsignedInt32 || s == bftSignedInt64) return bftSignedInt64;
  if (s == bftSignedInt32) return bftSignedInt32;
  return u == bftUnsignedInt8 ? bftSignedInt16 : bftSignedInt32;
}

// Reads one text of a value buffer, no further than its size when known.
std::string_view AnsiView(const void* p, int32_t size, int32_t partial) {
  // The view borrows the buffer, which must outlive it. A negative size means the length is
  // unknown and the terminator alone ends the text; a negative partial means no limit on the
  // characters taken.
  const char* c = static_cast<const char*>(p);
  size_t n = size >= 0 ? strnlen(c, static_cast<size_t>(size)) : std::strlen(c);
  if (partial >= 0 && static_cast<size_t>(partial) < n) n = static_cast<size_t>(partial);
  return std::string_view(c, n);
}

std::u16string WideOf(const void* p, int32_t size, int32_t partial) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // The limit counts whole two-byte units, so an odd last byte is not read. Units are put together
  // low byte first from single bytes, which needs no alignment.
  const size_t limit = size >= 0 ? static_cast<size_t>(size) / 2 : std::numeric_limits<size_t>::max();
  std::u16string out;
  for (size_t i = 0; i < limit; ++i) {
    if (partial >= 0 && out.size() >= static_cast<size_t>(partial)) break;
    const char16_t c = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Widens to 64 bits by the signedness of the type: the byte 0xFF becomes -1 as SignedInt8 and 255
// as UnsignedInt8. Every unsigned kind here is at most 32 bits wide, so none of them turns
// negative.
int64_t LoadInteger(const void* p, TVldBaseFieldType t) {
  switch (t) {
    case bftSignedInt8:
      return Load<int8_t>(p);
    case bftSignedInt16:
      return Load<int16_t>(p);
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      return Load<int32_t>(p);
    case bftSignedInt64:
      return Load<int64_t>(p);
    case bftUnsignedInt8:
      return Load<uint8_t>(p);
    case bftUnsignedInt16:
      return Load<uint16_t>(p);
    case bftUnsignedInt32:
      return Load<uint32_t>(p);
    default:
      return 0;
  }
}

// Double and Currency share the default branch because both are held as a plain double.
long double LoadFloat(const void* p, TVldBaseFieldType t) {
  switch (t) {
    case bftSingle:
      return Load<float>(p);
    case bftExtended:
      return BytesToExtended(static_cast<const uint8_t*>(p));
    default:
      return Load<double>(p);
  }
}

// Without branches: the order of keys is unpredictable, and a mispredicted
// branch would cost more than the comparison itself. Equal (0) unless one is
// strictly lower (1) or greater (2), so NaN compares equal to anything.
template <class T>
TVldCompareResult Order(T a, T b) {
  // For 3 and 7 the bits are 1 | 0, which is cmprLower; for 7 and 3 they are 0 | 2, which is
  // cmprGreater.
  return static_cast<TVldCompareResult>(static_cast<int>(a < b) | static_cast<int>(a > b) << 1);
}
// Order casts its bit pattern straight to the enumeration, so reordering these three results has
// to stop the build.
static_assert(cmprEqual == 0 && cmprLower == 1 && cmprGreater == 2);

// Expects two non-null pointers to values of the one type t. The limit partial matters to the text
// and bytes kinds only, and so do the sizes. Types without a case, such as BLOB, both CLOB kinds
// and VarBytes, end in the error at the bottom, which is why callers convert CLOBs first.
TVldCompareResult CompareSameType(const void* b1, const void* b2, TVldBaseFieldType t, int32_t partial, bool ci,
                                  int32_t s1, int32_t s2) {
  switch (t) {
    case bftChar:
    case bftVarchar:
    case bftBytes: {
      switch (CompareAnsiText(AnsiView(b1, s1, partial), AnsiView(b2, s2, partial), ci)) {
        case TVldTextOrder::Less:
          return cmprLower;
        case TVldTextOrder::Equal:
          return cmprEqual;
        case TVldTextOrder::Greater:
          return cmprGreater;
        default:
          throw EVldException(30045, "Unknown return code: %d", {int64_t{0}});
      }
    }
    case bftWideChar:
    case bftWideVarchar: {
      switch (CompareWideText(WideOf(b1, s1, partial), WideOf(b2, s2, partial), ci)) {
        case TVldTextOrder::Less:
          return cmprLower;
        case TVldTextOrder::Equal:
          return cmprEqual;
        case TVldTextOrder::Greater:
          return cmprGreater;
        default:
          // When no order can be had for wide texts the comparison raises. Returning some fixed
          // result instead would quietly give sorts and indexes a wrong order.
          throw EVldException(30046,
                              "Unicode texts cannot be compared: the collation data of the ICU library "
                              "(libicu) could not be loaded. Check that the library and its data are installed");
      }
    }
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32:
    case bftDate:
    case bftTime:
      return Order(LoadInteger(b1, t), LoadInteger(b2, t));
    case bftDateTime: {
      // The day number fills the first four bytes and the milliseconds the next four. The days
      // decide, and the time only counts on the same day.
      const TVldCompareResult days = Order(Load<int32_t>(b1), Load<int32_t>(b2));
      if (days != cmprEqual) return days;
      return Order(Load<int32_t>(static_cast<const uint8_t*>(b1) + 4),
                   Load<int32_t>(static_cast<const uint8_t*>(b2) + 4));
    }
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
      return Order(LoadFloat(b1, t), LoadFloat(b2, t));
    case bftLogical: {
      // Any value other than zero is true, so 1 and 0xFFFF compare equal; false sorts below true.
      const bool a = Load<uint16_t>(b1) != 0, b = Load<uint16_t>(b2) != 0;
      return a == b ? cmprEqual : (a ? cmprGreater : cmprLower);
    }
    default:
      throw EVldException(err::CompareUnknownType, "Unknown DataType: '%s'", {BftToStr(t)});
  }
}

// Integer arithmetic in the width of the type; overflow wraps.
int64_t WrapToType(int64_t v, TVldBaseFieldType t) {
  // Keeps just the low bits that the type can hold and reads them back with its sign. As
  // UnsignedInt8, 200 + 100 = 300 becomes 44; as SignedInt8, 127 + 1 = 128 becomes -128.
  switch (t) {
    case bftSignedInt8:
      return static_cast<int8_t>(v);
    case bftSignedInt16:
      return static_cast<int16_t>(v);
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      return static_cast<int32_t>(v);
    case bftUnsignedInt8:
      return static_cast<uint8_t>(v);
    case bftUnsignedInt16:
      return static_cast<uint16_t>(v);
    case bftUnsignedInt32:
      return static_cast<uint32_t>(v);
    default:
      return v;
  }
}

// Signed and unsigned types of one width share a branch because their low bytes are the same. The
// target must have room for the full width, up to eight bytes in the default branch.
void StoreInteger(void* p, int64_t v, TVldBaseFieldType t) {
  switch (t) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      Store(p, static_cast<uint8_t>(v));
      break;
    case bftSignedInt16:
    case bftUnsignedInt16:
      Store(p, static_cast<uint16_t>(v));
      break;
    case bftSignedInt32:
    case bftUnsignedInt32:
    case bftDate:
    case bftTime:
      Store(p, static_cast<uint32_t>(v));
      break;
    default:
      Store(p, v);
      break;
  }
}

[[noreturn]] void DivisionFault(const char* message) {
  throw EVldException(err::DivisionError, "Division error: %s", {std::string(message)});
}

int64_t IntegerOp(int64_t a, int64_t b, char op) {
  // Signed overflow is undefined in C++, while unsigned arithmetic wraps, so the sums and products
  // are done unsigned and turned back afterwards.
  const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
  switch (op) {
    case '+':
      return static_cast<int64_t>(ua + ub);
    case '-':
      return static_cast<int64_t>(ua - ub);
    case '*':
      return static_cast<int64_t>(ua * ub);
    default:
      if (b == 0) DivisionFault("Division by zero");
      // The smallest 64-bit value divided by -1 has no 64-bit result and would be undefined or
      // trap, so this case is a wrapping negation instead.
      if (b == -1) return static_cast<int64_t>(0 - ua);  // also for the smallest value
      // Integer division cuts toward zero: -7 / 2 gives -3.
      return a / b;
  }
}

// Worked out in the value's own format, as the value would be computed by
// itself; only Division reports its faults.
template <class F>
F FloatOp(F a, F b, char op) {
  switch (op) {
    case '+':
      return a + b;
    case '-':
      return a - b;
    case '*':
      return a * b;
    default: {
      // The test also catches negative zero. 0 / 0 and NaN / 0 count as an invalid operation,
      // while 5 / 0 is reported as a division by zero.
      if (b == 0) DivisionFault(a == 0 || std::isnan(a) ? "Invalid floating point operation"
                                                         : "Floating point division by zero");
      const F r = a / b;
      // Only faults that the division itself brings about are raised. 1e308 / 1e-10 overflows a
      // double and raises, while an infinite left operand simply gives infinity.
      if (std::isinf(r) && std::isfinite(a)) DivisionFault("Floating point overflow");
      // Infinity divided by infinity raises here, but a NaN that came in with an operand passes
      // through as the result.
      if (std::isnan(r) && !std::isnan(a) && !std::isnan(b)) DivisionFault("Invalid floating point operation");
      return r;
    }
  }
}

// Gives each operator its own error code, although the message text that goes with them is the
// same. The pairing is by the character, not by what the constant is called.
int32_t OperatorCode(char op) {
  switch (op) {
    case '+':
      return err::OperatorNotNumeric;
    case '-':
      return err::OperatorNotText;
    case '*':
      return err::OperatorNotDate;
    default:
      return err::OperatorUnknown;
  }
}

// The integer kinds, Date and Time as one signed 64-bit number.
bool IsIntegerLike(TVldBaseFieldType t) { return IsIntegerFieldType(t) || t == bftDate || t == bftTime; }

[[noreturn]] void Damaged(int32_t code, const std::string& what) {
  throw EVldException(code, "Damaged stored value: %s", {what});
}

}  // namespace

// --- Common type -------------------------------------------------------------

TVldBaseFieldType GetCommonDataType(TVldBaseFieldType t1, TVldBaseFieldType t2, bool forComparison) {
  // These types have no common type with anything, not even with themselves. The range test also
  // rejects a number outside the enumeration, and bftUnknown is the answer that callers turn into
  // their own error.
  auto unusable = [](TVldBaseFieldType t) {
    return t >= kVldBaseFieldTypeCount || t == bftUnknown || t == bftBlob || t == bftBytes || t == bftVarBytes ||
           t == bftBFile;
  };
  if (unusable(t1) || unusable(t2)) return bftUnknown;
  const bool text1 = IsStringFieldType(t1), text2 = IsStringFieldType(t2);
  auto isClob = [](TVldBaseFieldType t) { return t == bftClob || t == bftWideClob; };

  if (text1 && text2) return CommonText(t1, t2);
  // A CLOB takes part only together with text or another CLOB. A narrow CLOB adopts the type of
  // the text beside it, whereas a wide one makes the result wide: Varchar with WideClob gives
  // WideVarchar. Two CLOBs give Char, or WideChar as soon as one is wide.
  if (isClob(t1) || isClob(t2)) {
    if (text1 || text2) {
      const TVldBaseFieldType text = text1 ? t1 : t2;
      const TVldBaseFieldType clob = text1 ? t2 : t1;
      if (clob == bftClob) return text;
      return (text == bftChar || text == bftWideChar) ? bftWideChar : bftWideVarchar;
    }
    if (t1 == bftClob && t2 == bftClob) return bftChar;
    if (isClob(t1) && isClob(t2)) return bftWideChar;
    return bftUnknown;
  }
  if (text1 || text2) {
    const TVldBaseFieldType text = text1 ? t1 : t2;
    const TVldBaseFieldType other = text1 ? t2 : t1;
    // This is the one place where the purpose changes the answer. Comparing a date with a text
    // turns the text into a date, while in arithmetic the date becomes text, so that + joins them.
    if (IsDateTimeFieldType(other)) return forComparison ? other : text;
    return text;  // numbers, Logical, Currency
  }

  const bool int1 = IsIntegerFieldType(t1), int2 = IsIntegerFieldType(t2);
  const bool flt1 = IsFloatFieldType(t1), flt2 = IsFloatFieldType(t2);
  const bool dt1 = IsDateTimeFieldType(t1), dt2 = IsDateTimeFieldType(t2);
  if (int1 && int2) return CommonInteger(t1, t2);
  if (int1 || int2) {
    // The integer gives way to a float, a date-time kind or Currency, but it wins over Logical.
    const TVldBaseFieldType other = int1 ? t2 : t1;
    if (IsFloatFieldType(other) || IsDateTimeFieldType(other)) return other;
    if (other == bftLogical) return int1 ? t1 : t2;
    if (other == bftCurrency) return bftCurrency;
    return bftUnknown;
  }
  if (flt1 && flt2) return FloatRank(t1) >= FloatRank(t2) ? t1 : t2;
  if (flt1 || flt2) {
    const TVldBaseFieldType other = flt1 ? t2 : t1;
    if (IsDateTimeFieldType(other)) return other;
    if (other == bftLogical) return flt1 ? t1 : t2;
    // Operand order matters here: Double with Currency gives Currency, but Currency with Double
    // gives Double. Callers must not swap their arguments.
    if (other == bftCurrency) return t2;  // the type of the right operand
    return bftUnknown;
  }
  if (dt1 && dt2) {
    if (t1 == t2) return t1;
    // Two different kinds, such as Date with Time, meet in DateTime, the one kind that has both
    // parts.
    return bftDateTime;
  }
  if (dt1 || dt2) return bftUnknown;  // with Logical or Currency
  if (t1 == bftLogical && t2 == bftLogical) return bftLogical;
  if (t1 == bftCurrency && t2 == bftCurrency) return bftCurrency;
  return bftUnknown;
}

TVldAdvancedFieldType GetCommonDataType(TVldAdvancedFieldType t1, TVldAdvancedFieldType t2, bool forComparison) {
  // The decision is made on the storage types and then carried back. If the result is the storage
  // type of one operand, that operand's declared type is kept, the left one first, so two declared
  // types that share a storage type give the left one.
  const TVldBaseFieldType b1 = AdvancedFieldTypeToBaseFieldType(t1);
  const TVldBaseFieldType b2 = AdvancedFieldTypeToBaseFieldType(t2);
  const TVldBaseFieldType common = GetCommonDataType(b1, b2, forComparison);
  if (common == b1) return t1;
  if (common == b2) return t2;
  return BaseFieldTypeToAdvancedFieldType(common);
}

// --- Buffer comparison -------------------------------------------------------------

TVldCompareResult CompareValueBuffers(const void* b1, const void* b2, TVldBaseFieldType t1, TVldBaseFieldType t2,
                                      bool null1, bool null2, int32_t partial, bool ci, int32_t s1, int32_t s2) {
  // Nulls are settled before the types are looked at, so a null beside an otherwise incompatible
  // type gives a null result and no error.
  if (null1 || null2) {
    if (null1 && null2) return cmprBothNull;
    return null1 ? cmprLeftNull : cmprRightNull;
  }
  // Same types compare as they stand, without a conversion or an allocation.
  if (t1 == t2 && t1 != bftClob && t1 != bftWideClob) {
    // A missing pointer without its null flag is an error, not a null.
    if (!b1 || !b2) throw EVldException(err::CompareNullValue, "Value is Null");
    return CompareSameType(b1, b2, t1, partial, ci, s1, s2);
  }
  // Two CLOBs of one type also come this way, since the direct comparison has no case for them;
  // they are converted to Char or WideChar first.
  const TVldBaseFieldType common = GetCommonDataType(t1, t2, true);
  if (common == bftUnknown)
    throw EVldException(err::CompareIncompatibleTypes, "Cannot compare Incompatible DataTypes: '%s' and '%s'",
                        {BftToStr(t1), BftToStr(t2)});
  // These own the converted copies until the function returns, because b1 and b2 point into them
  // during the comparison.
  VldBufferPtr temp1, temp2;
  if (b1 && t1 != common) {
    // s1 goes in as the size of the source and comes back as the size of the new buffer. The
    // comparison reads up to that size, so keeping the old one could run past the converted value.
    temp1.reset(CastToNewBuffer(b1, s1, t1, common, s1));
    b1 = temp1.get();
  }
  if (b2 && t2 != common) {
    temp2.reset(CastToNewBuffer(b2, s2, t2, common, s2));
    b2 = temp2.get();
  }
  if (!b1 || !b2) throw EVldException(err::CompareNullValue, "Value is Null");
  return CompareSameType(b1, b2, common, partial, ci, s1, s2);
}

int CompareValueBuffersForOrder(const void* b1, const void* b2, TVldBaseFieldType t1, TVldBaseFieldType t2,
                                bool null1, bool null2, int32_t partial, bool ci, int32_t s1, int32_t s2) {
  // Folds the six results into the sign a sort expects. Null sorts before every value, and two
  // nulls are equal.
  switch (CompareValueBuffers(b1, b2, t1, t2, null1, null2, partial, ci, s1, s2)) {
    case cmprLower:
    case cmprLeftNull:
      return -1;
    case cmprGreater:
    case cmprRightNull:
      return 1;
    default:
      return 0;
  }
}

// --- TVldVariant ----------------------------------------------------------------------

TVldVariant::TVldVariant(TVldBaseFieldType dataType) : DataType(dataType) {}

TVldVariant::~TVldVariant() {
  try {
    Clear(DataType);
  } catch (...) {
    // A damaged guard is reported when the buffer is freed; a destructor
    // has nobody to report it to.
  }
}

void TVldVariant::Clear(TVldBaseFieldType dataType) {
  // The buffer is remembered and the fields are reset before it is freed. Freeing can raise, and
  // the variant must by then be an empty null that no longer points at the memory, or a later
  // Clear would free it twice. A referenced buffer is merely forgotten.
  void* owned = (!IsReference && Data) ? Data : nullptr;
  Data = nullptr;
  DataSize = 0;
  IsReference = false;
  NullFlag = 0xFF;
  DataType = dataType;
  if (owned) MemoryManager().FreeMem(owned);
}

// Sets nothing but the flag. Type, buffer and size stay, so the next value of the same size can be
// written into the memory already held.
void TVldVariant::SetNull(TVldBaseFieldType) { NullFlag = 0xFF; }

void TVldVariant::CheckDataForNull() const {
  // Number and date getters raise on null through this check, unlike the text getters, which
  // return an empty text.
  if (GetIsNull()) throw EVldException(err::ValueIsNull, "Value is Null");
}

void TVldVariant::SetDataType(TVldBaseFieldType dataType) {
  if (GetIsNull()) {
    // A buffer left behind by SetNull has the size of the old type, so it goes before the new type
    // is set.
    if (Data) Clear(dataType);
    else DataType = dataType;
    return;
  }
  try {
    Cast(dataType);
  } catch (const platform::Exception&) {
    // A value that cannot be converted is dropped and leaves a null of the new type; the caller
    // sees no error.
    Clear(dataType);
  }
}

void TVldVariant::Assign(const TVldVariant& source, bool copy) {
  // Without this test, assigning a variant to itself would free the value before reading it.
  if (&source == this) return;
  // A copy of a value as long as the one held reuses its buffer: a value
  // given again and again (a parameter row after row) allocates nothing,
  // and a source that shares this buffer is not read after a free.
  if (copy && source.NullFlag == 0 && source.Data && source.DataSize > 0 && Data && !IsReference &&
      DataSize == source.DataSize) {
    // A source that references this very buffer needs no copy, and memcpy does not allow
    // overlapping areas.
    if (source.Data != Data) std::memcpy(Data, source.Data, static_cast<size_t>(DataSize));
    DataType = source.DataType;
    NullFlag = 0;
    return;
  }
  Clear(source.DataType);
  DataSize = source.DataSize;
  NullFlag = source.NullFlag;
  // A null source passes on its type but no size or data.
  if (source.NullFlag != 0 || !source.Data) {
    DataSize = 0;
    NullFlag = 0xFF;
    return;
  }
  if (copy) {
    if (DataSize <= 0) {  // nothing to copy: reads as null
      DataSize = 0;
      return;
    }
    void* fresh = MemoryManager().GetMem(DataSize);
    std::memcpy(fresh, source.Data, static_cast<size_t>(DataSize));
    Data = fresh;
  } else {
    // The buffer stays the property of its owner. This variant is valid only as long as the owner
    // neither frees nor replaces it, and Clear will not free it from here.
    Data = source.Data;
    IsReference = true;
  }
}

void TVldVariant::SetData(void* buffer, int32_t size, TVldBaseFieldType dataType, bool copy) {
  // Without a copy the variant merely points at the caller's buffer, which must stay alive for as
  // long as the variant refers to it.
  if (!copy) {
    Clear(dataType);
    Data = buffer;
  } else {
    // A copy of nothing is a null of the given type.
    if (!buffer || size <= 0) {
      Clear(dataType);
      return;
    }
    // An owned buffer of exactly this size is written over; a referenced one never is, since it
    // belongs to someone else. If the allocation raises, the variant has already been cleared to
    // null.
    if (!(Data && !IsReference && DataSize == size)) {
      Clear(dataType);
      Data = MemoryManager().GetMem(size);
    }
    std::memcpy(Data, buffer, static_cast<size_t>(size));
  }
  DataType = dataType;
  DataSize = size;
  NullFlag = 0;
  IsReference = !copy;
}

namespace {

// The bytes of a text up to and with its terminator (a zero byte, or a zero
// unit at an even offset for a wide text); the whole buffer when it holds
// none.
int32_t TerminatedTextSize(const void* data, int32_t size, bool wide) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A narrow text "ab" in a room of 10 bytes gives 3.
  if (!wide) {
    const void* end = std::memchr(bytes, 0, static_cast<size_t>(size));
    return end ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - bytes) + 1 : size;
  }
  // Steps by whole units, so the zero high byte of one character and the zero low byte of the next
  // are not taken for a terminator. The bytes 61 00 00 00 give 4.
  for (int32_t i = 0; i + 1 < size; i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
  return size;
}

}  // namespace

bool TVldVariant::CopyDataToAddress(void* dest, int32_t maxSize) const {
  // False means that nothing was written to dest, so the caller has to treat the value as null
  // itself. A maxSize of -1 stands for no limit.
  if (GetIsNull()) return false;
  int32_t size = DataSize;
  // A text read from a field holds that field's whole room: what has to fit
  // is the text with its terminator, and the rest of the room is zeroed.
  // So for varbytes, whose value ends at its last byte that is not zero.
  const bool shorter = maxSize != -1 && maxSize < DataSize && (IsStringDataType() || DataType == bftVarBytes);
  if (shorter && DataType == bftVarBytes) {
    const auto* bytes = static_cast<const uint8_t*>(Data);
    while (size > 0 && bytes[size - 1] == 0) --size;
  } else if (shorter) {
    size = TerminatedTextSize(Data, DataSize, IsWideStringDataType());
  }
  // The room is checked after the shortening above: a text of 3 characters in a 20-byte buffer
  // fits a maxSize of 8, but a text of 12 characters raises.
  if (maxSize != -1 && maxSize < size) throw EVldException(err::BufferSizeExceeded, "Buffer size exceeded");
  // A size of 1 is a terminator alone, and an empty text counts as null.
  if (IsStringDataType() && DataSize <= 1) return false;
  std::memcpy(dest, Data, static_cast<size_t>(size));
  // In the example of 3 characters, 4 bytes are copied and the other 4 of the 8 are cleared, so no
  // old bytes stay behind the text.
  if (shorter) std::memset(static_cast<uint8_t*>(dest) + size, 0, static_cast<size_t>(maxSize - size));
  return true;
}

int32_t TVldVariant::StrLen() const {
  // The -1 doubles as "no limit" when Compare passes this length on for a partial key. The length
  // comes from the buffer size, not from a search for the terminator.
  if (GetIsNull() || !IsStringDataType()) return -1;
  return IsWideStringDataType() ? DataSize / 2 - 1 : DataSize - 1;
}

bool TVldVariant::IsNumericDataType() const { return IsNumericFieldType(DataType); }
bool TVldVariant::IsStringDataType() const { return IsStringFieldType(DataType); }
bool TVldVariant::IsWideStringDataType() const { return IsWideStringFieldType(DataType); }
bool TVldVariant::IsBlobDataType() const { return IsBLOBFieldType(DataType); }
bool TVldVariant::IsDateTimeDataType() const { return IsDateTimeFieldType(DataType); }

void TVldVariant::TakeBuffer(void* buffer, int32_t size, TVldBaseFieldType type) {
  // Ownership of the buffer passes to the variant. Clear frees the old one first, so the caller
  // must have finished reading the old data, and the new buffer must not be the one held now.
  // Clear also switches IsReference off.
  Clear(type);
  Data = buffer;
  DataSize = size;
  NullFlag = 0;
}

void TVldVariant::Cast(TVldBaseFieldType newType) {
  if (newType == DataType) return;
  if (GetIsNull()) {
    // A null has nothing to convert and only changes its type.
    Clear(newType);
    return;
  }
  if (DataType == bftClob && newType == bftVarchar) {
    // The characters stay; they only gain their terminator.
    void* grown = MemoryManager().GetMem(static_cast<int64_t>(DataSize) + 1);
    // A CLOB of 5 bytes becomes a text of 6, because CLOB data is held without a terminator while
    // a Varchar needs one.
    std::memcpy(grown, Data, static_cast<size_t>(DataSize));
    static_cast<char*>(grown)[DataSize] = '\0';
    TakeBuffer(grown, DataSize + 1, newType);
    return;
  }
  int32_t size = 0;
  // The conversion finishes before the old buffer is given up, so if it raises the value is still
  // what it was. After a conversion the variant owns its data even if it was a reference before.
  void* fresh = CastToNewBuffer(Data, DataSize, DataType, newType, size);
  TakeBuffer(fresh, size, newType);
}

void TVldVariant::SetDataValue(const void* buffer, TVldBaseFieldType sourceType) {
  const int32_t fixed = FixedDataSize(sourceType);
  // Binding the same fixed-size type again overwrites the owned buffer without an allocation. This
  // also works after SetNull, which leaves the buffer in place.
  if (sourceType == DataType && Data && !IsReference && fixed > 0 && DataSize == fixed) {
    std::memcpy(Data, buffer, static_cast<size_t>(fixed));
    NullFlag = 0;
    return;
  }
  if (sourceType == DataType && Data && !IsReference && buffer && IsStringFieldType(sourceType) &&
      (IsWideStringFieldType(sourceType) ? *static_cast<const char16_t*>(buffer) != 0
                                         : *static_cast<const char*>(buffer) != 0)) {
    // A text of the size held already (a parameter bound row after row)
    // takes the memory it has.
    const int32_t size = GetDataSizeInMemory(sourceType, buffer);
    // The sizes must match exactly, because DataSize also tells the length of the text.
    if (size == DataSize) {
      std::memcpy(Data, buffer, static_cast<size_t>(size));
      NullFlag = 0;
      return;
    }
  }
  // The old value goes but the type stays, since the variant's own type decides what is stored: a
  // Double variant given the integer 7 holds 7.0. A variant without a type takes that of the
  // source.
  Clear(DataType);
  if (DataType == bftUnknown) DataType = sourceType;
  if (IsStringFieldType(sourceType)) {
    const bool empty = !buffer || (IsWideStringFieldType(sourceType) ? *static_cast<const char16_t*>(buffer) == 0
                                                                     : *static_cast<const char*>(buffer) == 0);
    if (empty) return;  // an empty text is null
  }
  void* fresh = nullptr;
  int32_t size = 0;
  // The result is kept in a local until it is complete, so an error here leaves the variant null.
  // For a text the source size is passed as -1 because only its terminator marks the end.
  if (sourceType == DataType) AllocMemAndSetData(DataType, buffer, fresh, size);
  else fresh = CastToNewBuffer(buffer, fixed > 0 ? fixed : -1, sourceType, DataType, size);
  Data = fresh;
  DataSize = size;
  NullFlag = 0;
  IsReference = false;
}

template <class T>
T TVldVariant::GetFixedAs(TVldBaseFieldType target) const {
  // The value is returned in the requested type without changing the variant. A matching type is
  // read directly, which costs no allocation; anything else goes through a temporary buffer that
  // is freed on return, also when an error is raised.
  CheckDataForNull();
  if (DataType == target && DataSize >= static_cast<int32_t>(sizeof(T))) return Load<T>(Data);
  VldBufferPtr temp(CastToNewBuffer(Data, DataSize, DataType, target));
  return Load<T>(temp.get());
}

// The typed setters from here on only name the type of their argument. On a variant that already
// has a type, the value is converted to that type.
void TVldVariant::SetDataAsSignedInt8(int8_t v) { SetDataValue(&v, bftSignedInt8); }
void TVldVariant::SetDataAsSignedInt16(int16_t v) { SetDataValue(&v, bftSignedInt16); }
void TVldVariant::SetDataAsSignedInt32(int32_t v) { SetDataValue(&v, bftSignedInt32); }
void TVldVariant::SetDataAsSignedInt64(int64_t v) { SetDataValue(&v, bftSignedInt64); }
void TVldVariant::SetDataAsUnsignedInt8(uint8_t v) { SetDataValue(&v, bftUnsignedInt8); }
void TVldVariant::SetDataAsUnsignedInt16(uint16_t v) { SetDataValue(&v, bftUnsignedInt16); }
void TVldVariant::SetDataAsUnsignedInt32(uint32_t v) { SetDataValue(&v, bftUnsignedInt32); }
// The length is found by searching for the terminator, so the text ends at its first zero
// character, and an empty text makes the variant null.
void TVldVariant::SetDataAsString(const std::string& v) { SetDataValue(v.c_str(), bftVarchar); }
void TVldVariant::SetDataAsWideString(const std::u16string& v) { SetDataValue(v.c_str(), bftWideVarchar); }
void TVldVariant::SetDataAsSingle(float v) { SetDataValue(&v, bftSingle); }
void TVldVariant::SetDataAsDouble(double v) { SetDataValue(&v, bftDouble); }
void TVldVariant::SetDataAsExtended(long double v) {
  // The layout of a long double in memory depends on the platform, so the value is handed on in
  // the ten-byte form that the rest of the code expects.
  uint8_t bytes[10];
  ExtendedToBytes(v, bytes);
  SetDataValue(bytes, bftExtended);
}
void TVldVariant::SetDataAsVldDate(int32_t v) { SetDataValue(&v, bftDate); }
void TVldVariant::SetDataAsVldTime(int32_t v) { SetDataValue(&v, bftTime); }
void TVldVariant::SetDataAsVldDateTime(const TVldDateTime& v) {
  // The halves are written one by one to fixed places, day first, which is the layout that
  // comparison and arithmetic read.
  uint8_t bytes[8];
  Store(bytes, v.Date);
  Store(bytes + 4, v.Time);
  SetDataValue(bytes, bftDateTime);
}
namespace {
// A platform date-time outside the engine's range is a failed cast from
// DOUBLE, whichever of the three date types it was meant for.
template <typename Convert>
auto ConvertDateTime(double v, TVldBaseFieldType Target, Convert convert) {
  try {
    return convert(v);
  } catch (const EVldRangeError&) {
    // Callers see the same cast error as for any other impossible conversion, with the intended
    // date type as the target. Other errors pass through unchanged.
    throw EVldException(err::CastNotPossible, "Cannot cast from '%s' to '%s'",
                        {std::string("DOUBLE"), BftToStr(Target)});
  }
}
}  // namespace

void TVldVariant::SetDataAsTDate(double v) {
  SetDataAsVldDate(ConvertDateTime(v, bftDate, DateToVldDate));
}
void TVldVariant::SetDataAsTTime(double v) {
  SetDataAsVldTime(ConvertDateTime(v, bftTime, TimeToVldTime));
}
void TVldVariant::SetDataAsTDateTime(double v) {
  SetDataAsVldDateTime(ConvertDateTime(v, bftDateTime, DateTimeToVldDateTime));
}
void TVldVariant::SetDataAsBoolean(bool v) {
  // True is written with all bits set, but readers test for non-zero and so accept other values
  // too.
  const uint16_t stored = v ? 0xFFFF : 0;
  SetDataValue(&stored, bftLogical);
}
void TVldVariant::SetDataAsCurrency(double v) { SetDataValue(&v, bftCurrency); }

int8_t TVldVariant::GetDataAsSignedInt8() const { return GetFixedAs<int8_t>(bftSignedInt8); }
int16_t TVldVariant::GetDataAsSignedInt16() const { return GetFixedAs<int16_t>(bftSignedInt16); }
int32_t TVldVariant::GetDataAsSignedInt32() const { return GetFixedAs<int32_t>(bftSignedInt32); }
int64_t TVldVariant::GetDataAsSignedInt64() const { return GetFixedAs<int64_t>(bftSignedInt64); }
uint8_t TVldVariant::GetDataAsUnsignedInt8() const { return GetFixedAs<uint8_t>(bftUnsignedInt8); }
uint16_t TVldVariant::GetDataAsUnsignedInt16() const { return GetFixedAs<uint16_t>(bftUnsignedInt16); }
uint32_t TVldVariant::GetDataAsUnsignedInt32() const { return GetFixedAs<uint32_t>(bftUnsignedInt32); }
float TVldVariant::GetDataAsSingle() const { return GetFixedAs<float>(bftSingle); }
double TVldVariant::GetDataAsDouble() const { return GetFixedAs<double>(bftDouble); }
long double TVldVariant::GetDataAsExtended() const {
  CheckDataForNull();
  if (DataType == bftExtended && DataSize >= 10) return BytesToExtended(static_cast<const uint8_t*>(Data));
  VldBufferPtr temp(CastToNewBuffer(Data, DataSize, DataType, bftExtended));
  return BytesToExtended(static_cast<const uint8_t*>(temp.get()));
}
int32_t TVldVariant::GetDataAsVldDate() const { return GetFixedAs<int32_t>(bftDate); }
double TVldVariant::GetDataAsTDate() const { return VldDateToDate(GetDataAsVldDate()); }
int32_t TVldVariant::GetDataAsVldTime() const { return GetFixedAs<int32_t>(bftTime); }
double TVldVariant::GetDataAsTTime() const { return VldTimeToTime(GetDataAsVldTime()); }
TVldDateTime TVldVariant::GetDataAsVldDateTime() const {
  // All eight bytes are fetched at once, so day and time come from a single conversion, and are
  // then split at byte 4.
  const uint64_t raw = GetFixedAs<uint64_t>(bftDateTime);
  uint8_t bytes[8];
  Store(bytes, raw);
  return TVldDateTime{Load<int32_t>(bytes), Load<int32_t>(bytes + 4)};
}
double TVldVariant::GetDataAsTDateTime() const { return VldDateTimeToDateTime(GetDataAsVldDateTime()); }
bool TVldVariant::GetDataAsBoolean() const { return GetFixedAs<uint16_t>(bftLogical) != 0; }
double TVldVariant::GetDataAsCurrency() const { return GetFixedAs<double>(bftCurrency); }

std::string TVldVariant::GetDataAsString() const {
  // Null and an empty text look the same to the caller here; GetIsNull tells them apart from a
  // real value.
  if (GetIsNull()) return std::string();
  if (DataType == bftChar || DataType == bftVarchar) return std::string(AnsiView(Data, DataSize, -1));
  int32_t size = 0;
  VldBufferPtr temp(CastToNewBuffer(Data, DataSize, DataType, bftVarchar, size));
  // The converted size includes the terminator, which is left out of the returned text.
  return std::string(static_cast<const char*>(temp.get()), static_cast<size_t>(size > 0 ? size - 1 : 0));
}

std::u16string TVldVariant::GetDataAsWideString() const {
  if (GetIsNull()) return std::u16string();
  if (IsWideStringDataType()) return WideOf(Data, DataSize, -1);
  int32_t size = 0;
  VldBufferPtr temp(CastToNewBuffer(Data, DataSize, DataType, bftWideVarchar, size));
  std::u16string out = WideOf(temp.get(), size, -1);
  return out;
}

// --- Platform variants ----------------------------------------------------------------------

void TVldVariant::SetDataAsVariant(const platform::Variant& v) {
  // Each kind goes to the setter of its own type, so the conversion to a type the variant already
  // has happens in SetDataValue. An empty or null platform variant sets only the null flag and
  // keeps type and buffer.
  switch (v.VarType()) {
    case platform::varEmpty:
    case platform::varNull:
      SetNull();
      return;
    case platform::varSmallint:
      SetDataAsSignedInt16(v.AsSmallint());
      return;
    case platform::varInteger:
      SetDataAsSignedInt32(v.AsInteger());
      return;
    case platform::varSingle:
      SetDataAsSingle(v.AsSingle());
      return;
    case platform::varDouble:
      SetDataAsDouble(v.AsDouble());
      return;
    case platform::varCurrency:
      // The engine keeps the amount itself, not the scaled integer.
      SetDataAsCurrency(static_cast<double>(v.AsCurrency()) / static_cast<double>(platform::CurrencyScale));
      return;
    case platform::varDate:
      SetDataAsTDateTime(v.AsDate());
      return;
    case platform::varOleStr:
      SetDataAsWideString(v.AsOleStr());
      return;
    case platform::varBoolean:
      SetDataAsBoolean(v.AsBoolean());
      return;
    case platform::varShortInt:
      SetDataAsSignedInt8(v.AsShortInt());
      return;
    case platform::varByte:
      SetDataAsUnsignedInt8(v.AsByte());
      return;
    case platform::varWord:
      SetDataAsUnsignedInt16(v.AsWord());
      return;
    case platform::varLongWord:
      SetDataAsUnsignedInt32(v.AsLongWord());
      return;
    case platform::varInt64:
      SetDataAsSignedInt64(v.AsInt64());
      return;
    default:
      break;
  }
  // Type numbers 256 to 287 are the 8-bit text kinds; varString is the only
  // one a platform variant holds.
  if (v.VarType() == platform::varString) {
    SetDataAsString(v.AsString());
    return;
  }
  // Reached by every kind not handled above; the value held so far is left as it was.
  throw EVldException(err::SetUnsupportedVariant, "Unsupported Variant Type %s", {std::to_string(v.VarType())});
}

platform::Variant TVldVariant::GetDataAsVariant() const {
  // The type of a null is lost on this way out.
  if (GetIsNull()) return platform::Variant::Null();
  switch (DataType) {
    case bftChar:
    case bftVarchar:
      return platform::Variant::FromString(GetDataAsString());
    case bftWideChar:
    case bftWideVarchar:
      return platform::Variant(GetDataAsWideString());
    case bftSignedInt8:
      return platform::Variant(GetDataAsSignedInt8());
    case bftSignedInt16:
      return platform::Variant(GetDataAsSignedInt16());
    case bftSignedInt32:
      return platform::Variant(GetDataAsSignedInt32());
    case bftSignedInt64:
      return platform::Variant(GetDataAsSignedInt64());
    case bftUnsignedInt8:
      return platform::Variant(GetDataAsUnsignedInt8());
    case bftUnsignedInt16:
      return platform::Variant(GetDataAsUnsignedInt16());
    case bftUnsignedInt32:
      return platform::Variant(GetDataAsUnsignedInt32());
    case bftSingle:
    case bftDouble:
    case bftExtended:
      // All three float kinds leave as a double, so an Extended value may lose precision.
      return platform::Variant(GetDataAsDouble());
    case bftCurrency:
      return platform::Variant(GetDataAsCurrency());
    case bftDate:
      return platform::Variant::FromDate(GetDataAsTDate());
    case bftTime:
      return platform::Variant::FromDate(GetDataAsTTime());
    case bftDateTime:
      return platform::Variant::FromDate(GetDataAsTDateTime());
    case bftBlob: {
      // The bytes as they are, zero bytes included, without the terminator
      // that follows them; a buffer too short to hold even that is empty.
      const size_t size = DataSize > 1 ? static_cast<size_t>(DataSize - 1) : 0;
      return platform::Variant::FromString(std::string(static_cast<const char*>(Data), size));
    }
    case bftLogical:
      return platform::Variant(GetDataAsBoolean());
    default:
      // Both CLOB kinds, Bytes and VarBytes end here as well and have to be read by other means.
      throw EVldException(err::GetUnsupportedVariant, "Unsupported Variant Type %s", {BftToStr(DataType)});
  }
}

// --- Arithmetic -----------------------------------------------------------------------------

void TVldVariant::InvertValue() {
  // A null stays null for every type, including those that would raise below.
  if (GetIsNull()) return;
  const TVldBaseFieldType t = DataType;
  // Sixteen bytes hold the largest result written here, the ten bytes of an Extended. Working in a
  // local keeps the operand intact until the result is complete.
  uint8_t result[16] = {};
  if (IsIntegerFieldType(t) || t == bftDate) {
    // Negated in the value's own width: an unsigned v becomes 2^w - v.
    StoreInteger(result, WrapToType(IntegerOp(0, LoadInteger(Data, t), '-'), t), t);
  } else if (t == bftSingle) {
    Store(result, -Load<float>(Data));
  } else if (t == bftDouble || t == bftCurrency) {
    Store(result, -Load<double>(Data));
  } else if (t == bftExtended) {
    ExtendedToBytes(-BytesToExtended(static_cast<const uint8_t*>(Data)), result);
  } else if (t == bftLogical) {
    // For a Logical value, inverting means NOT: any non-zero value becomes 0, and 0 becomes
    // 0xFFFF.
    Store<uint16_t>(result, Load<uint16_t>(Data) != 0 ? 0 : 0xFFFF);
  } else {
    throw EVldException(err::InvertNotNumeric, "Cannot invert value with not numeric type '%s'", {BftToStr(t)});
  }
  SetDataValue(result, t);
}

void TVldVariant::Add(const TVldVariant& value) {
  // For a text on the left, null counts as an empty text: "abc" plus null stays "abc", and a null
  // text plus a value takes over a copy of that value together with its type. For all other left
  // types a null on either side makes the result null.
  if (value.GetIsNull()) {
    if (!IsStringDataType()) SetNull(DataType);
    return;
  }
  if (GetIsNull()) {
    if (IsStringDataType()) Assign(value, true);
    return;
  }
  Arithmetic(value, '+');
}

void TVldVariant::Sub(const TVldVariant& value) {
  // A null on either side gives null of the left operand's type. The types are not compared in
  // that case, so operands that could not be subtracted raise no error.
  if (value.GetIsNull()) {
    SetNull(DataType);
    return;
  }
  if (GetIsNull()) return;
  Arithmetic(value, '-');
}

void TVldVariant::Mul(const TVldVariant& value) {
  if (value.GetIsNull()) {
    SetNull(DataType);
    return;
  }
  if (GetIsNull()) return;
  Arithmetic(value, '*');
}

void TVldVariant::Division(const TVldVariant& value) {
  if (value.GetIsNull()) {
    SetNull(DataType);
    return;
  }
  // Null is settled before the divisor is looked at, so null divided by zero is null, not an
  // error.
  if (GetIsNull()) return;
  try {
    Arithmetic(value, '/');
  } catch (const EVldException&) {
    // Engine errors already carry their own code and go on unchanged; only foreign exceptions are
    // wrapped as a division error.
    throw;
  } catch (const std::exception& e) {
    throw EVldException(err::DivisionError, "Division error: %s", {std::string(e.what())});
  }
}

void TVldVariant::Arithmetic(const TVldVariant& value, char op) {
  // The false asks for the arithmetic rule, under which a date beside a text becomes text and can
  // be joined.
  const TVldBaseFieldType t = GetCommonDataType(DataType, value.DataType, false);
  const bool text = IsStringFieldType(t);
  // Text knows only +, as joining. The test comes before the cast, so an unsupported pair raises
  // with the left value untouched.
  const bool supported = t != bftUnknown && !IsBLOBFieldType(t) && !IsBytesFieldType(t) && t != bftBFile &&
                         (!text || op == '+');
  if (!supported)
    throw EVldException(OperatorCode(op), "Not numeric argument in numeric operator '%s'", {std::string(1, op)});
  // The left operand takes the common type for good: an Int16 plus a Double is a Double from here
  // on.
  Cast(t);

  if (text) {
    if (IsWideStringFieldType(t)) {
      // The joined text is complete before it is stored, because storing may free the buffer that
      // the left part was read from.
      const std::u16string joined = GetDataAsWideString() + value.GetDataAsWideString();
      SetDataAsWideString(joined);
    } else {
      const std::string joined = GetDataAsString() + value.GetDataAsString();
      SetDataAsString(joined);
    }
    return;
  }

  // The left operand is of type t now and owns its buffer.
  VldBufferPtr rightTemp;
  const void* right = value.Data;
  int32_t rightSize = value.DataSize;
  // The right operand is read only after the left was cast. When both are the same object, type
  // and data are therefore already the converted ones. Otherwise the right value is converted in a
  // temporary and itself stays unchanged.
  if (value.DataType != t) {
    rightTemp.reset(CastToNewBuffer(value.Data, value.DataSize, value.DataType, t, rightSize));
    right = rightTemp.get();
  }
  uint8_t result[16] = {};
  if (IsIntegerLike(t)) {
    // Calculated in 64 bits, then cut to the width of t before it is stored.
    StoreInteger(result, WrapToType(IntegerOp(LoadInteger(Data, t), LoadInteger(right, t), op), t), t);
  } else if (IsFloatFieldType(t) || t == bftCurrency) {
    // Single is calculated as float, not as double, so that its result is rounded as a float would
    // be.
    if (t == bftSingle) {
      Store(result, FloatOp(Load<float>(Data), Load<float>(right), op));
    } else if (t == bftExtended) {
      ExtendedToBytes(FloatOp(LoadFloat(Data, t), LoadFloat(right, t), op), result);
    } else {
      Store(result, FloatOp(Load<double>(Data), Load<double>(right), op));
    }
  } else if (t == bftDateTime) {
    const uint8_t* l = static_cast<const uint8_t*>(Data);
    const uint8_t* rr = static_cast<const uint8_t*>(right);
    // Days and milliseconds are worked out separately and only then brought back into range.
    // Adding 80,000,000 ms and 10,000,000 ms gives 90,000,000, which becomes one more day and
    // 3,600,000 ms.
    int64_t days = IntegerOp(Load<int32_t>(l), Load<int32_t>(rr), op);
    int64_t ms = IntegerOp(Load<int32_t>(l + 4), Load<int32_t>(rr + 4), op);
    // Milliseconds outside one day move into the day number, below zero as
    // well as above a day, so that equal moments have equal parts.
    days += ms / kVldMSecsPerDay;
    ms %= kVldMSecsPerDay;
    // The remainder keeps the sign of a negative number. 1,000 ms minus 5,000 ms leaves -4,000,
    // which turns into 86,396,000 ms of the day before.
    if (ms < 0) {
      ms += kVldMSecsPerDay;
      days -= 1;
    }
    Store(result, static_cast<int32_t>(days));
    Store(result + 4, static_cast<int32_t>(ms));
  } else if (t == bftLogical) {
    const bool r = Load<uint16_t>(Data) != 0 || Load<uint16_t>(right) != 0;
    Store<uint16_t>(result, r ? 0xFFFF : 0);
  } else {
    throw EVldException(OperatorCode(op), "Not numeric argument in numeric operator '%s'", {std::string(1, op)});
  }
  // The variant already has type t, so this writes the bytes without another conversion.
  SetDataValue(result, t);
}

TVldCompareResult TVldVariant::Compare(const TVldVariant& value, bool returnNullResults, bool ci,
                                       bool partialKey) const {
  // The common case of keys and conditions: two numbers of one type.
  if (DataType == value.DataType && NullFlag == 0 && value.NullFlag == 0 && Data && value.Data) {
    // Only types whose bytes can be compared at once are answered here. All others leave the
    // switch and take the general path, which would give the same answer for these as well.
    switch (DataType) {
      case bftSignedInt32:
      case bftDate:
      case bftTime:
        return Order(Load<int32_t>(Data), Load<int32_t>(value.Data));
      case bftSignedInt64:
        return Order(Load<int64_t>(Data), Load<int64_t>(value.Data));
      case bftDouble:
      case bftCurrency:
        return Order(Load<double>(Data), Load<double>(value.Data));
      default:
        break;
    }
  }
  // With a partial key only as many characters as the right value has are compared, so "Smith"
  // against "Smi" is equal. The key must be the right operand. If it is no text, its length is -1
  // and the limit falls away.
  const TVldCompareResult r =
      CompareValueBuffers(Data, value.Data, DataType, value.DataType, GetIsNull(), value.GetIsNull(),
                          partialKey ? value.StrLen() : -1, ci, DataSize, value.DataSize);
  if (returnNullResults) return r;
  // Without null results, null ranks below every value and two nulls are equal, the same order
  // that CompareValueBuffersForOrder gives.
  switch (r) {
    case cmprLeftNull:
      return cmprLower;
    case cmprRightNull:
      return cmprGreater;
    case cmprBothNull:
      return cmprEqual;
    default:
      return r;
  }
}

// --- Stored form -----------------------------------------------------------------------------

void TVldVariant::SaveToStream(TVldStream& stream) const {
  // The stored form is a type byte, a null byte, four size bytes and then the data; a null ends
  // after two bytes. A SignedInt32 takes 1 + 1 + 4 + 4 = 10 bytes and starts with 7, its ordinal.
  // LoadFromStream must read the same order.
  const uint8_t type = DataType;
  SaveDataToStream(&type, 1, stream, err::ValueWriteType);
  const uint8_t null = GetIsNull() ? 0xFF : 0;
  SaveDataToStream(&null, 1, stream, err::ValueWriteNullFlag);
  if (null) return;
  uint8_t size[4];
  // The size is written low byte first by shifting, so it does not depend on the byte order of the
  // machine.
  for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(static_cast<uint32_t>(DataSize) >> (8 * i));
  SaveDataToStream(size, 4, stream, err::ValueWriteSize);
  SaveDataToStream(Data, DataSize, stream, err::ValueWriteData);
}

void TVldVariant::LoadFromStream(TVldStream& stream) {
  // The old value goes first, so a failed load leaves a null without a type and not a mixture of
  // old and new.
  Clear(bftUnknown);
  uint8_t type = 0;
  LoadDataFromStream(&type, 1, stream, err::ValueReadType);
  // Checked before the byte is turned into the enumeration, since the later steps choose by this
  // type.
  if (type >= kVldBaseFieldTypeCount) Damaged(err::ValueReadType, "unknown data type " + std::to_string(type));
  uint8_t null = 0;
  LoadDataFromStream(&null, 1, stream, err::ValueReadNullFlag);
  if (null) {
    Clear(static_cast<TVldBaseFieldType>(type));
    return;
  }
  uint8_t sizeBytes[4];
  LoadDataFromStream(sizeBytes, 4, stream, err::ValueReadSize);
  const int32_t size = static_cast<int32_t>(uint32_t(sizeBytes[0]) | uint32_t(sizeBytes[1]) << 8 |
                                            uint32_t(sizeBytes[2]) << 16 | uint32_t(sizeBytes[3]) << 24);
  const int64_t remaining = stream.GetSize() - stream.GetPosition();
  // Comparing with what is left in the stream before allocating keeps a damaged size from asking
  // for a huge buffer.
  if (size < 0 || size > remaining) Damaged(err::ValueReadSize, "size " + std::to_string(size) + " beyond the stream");

  // The size must fit the type, or a getter would read past the buffer.
  const TVldBaseFieldType t = static_cast<TVldBaseFieldType>(type);
  const int32_t fixed = FixedDataSize(t);
  bool fits;
  // Fixed types must match exactly. Texts need at least their terminator, and wide data an even
  // number of bytes.
  if (fixed > 0) fits = size == fixed;
  else if (t == bftChar || t == bftVarchar || t == bftBlob) fits = size >= 1;
  else if (t == bftWideChar || t == bftWideVarchar) fits = size >= 2 && size % 2 == 0;
  else if (t == bftWideClob) fits = size % 2 == 0;
  else if (t == bftClob || t == bftBytes || t == bftVarBytes) fits = true;
  else fits = false;  // bftUnknown and bftBFile hold no value
  if (!fits) Damaged(err::ValueReadData, "size " + std::to_string(size) + " does not fit type " + BftToStr(t));

  // Only the CLOB kinds, Bytes and VarBytes can get here with size 0; the check above turned it
  // down for the rest.
  if (size == 0) {
    Clear(t);  // nothing to hold: reads as null
    return;
  }
  // The smart pointer frees the buffer if reading or the terminator check raises.
  VldBufferPtr buffer(MemoryManager().GetMem(size));
  LoadDataFromStream(buffer.get(), size, stream, err::ValueReadData);
  const uint8_t* b = static_cast<const uint8_t*>(buffer.get());
  // The last character must be the terminator, because StrLen takes it off the size without
  // looking. The size checks above make sure that the one or two bytes read here exist.
  const bool terminated = (t == bftChar || t == bftVarchar)           ? b[size - 1] == 0
                          : (t == bftWideChar || t == bftWideVarchar) ? (b[size - 1] == 0 && b[size - 2] == 0)
                                                                      : true;
  if (!terminated) Damaged(err::ValueReadData, "text without terminator");
  // Ownership moves to the variant only now, after every check has passed.
  TakeBuffer(buffer.release(), size, t);
}

}  // namespace valdrin
