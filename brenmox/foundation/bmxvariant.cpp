/*
 * Implements the tagged value that expressions work with and the stack that holds such values. The
 * kind decides which of the shared fields counts: numbers, ticks and the bits of reals lie in the
 * 64-bit word, handles and packed dates in the 32-bit word, text and raw bytes in the string.
 * Setters empty the value before they give it a new kind, so nothing of an earlier kind stays
 * behind, and the getters read the fields the setters filled. The stack clears what it pops and
 * hands the same entries out again.
 */
#include "brenmox/foundation/bmxvariant.h"

#include <cstring>
#include <limits>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/exception.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Copies the bit pattern of the real unchanged, so that it can share the 64-bit word with
// integers; BitsDouble is the exact way back.
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

double BitsDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Leaves no trace of the previous value; the text keeps its storage.
void Reset(TBmxVariant& v) {
  // The kind is what tells that a mark list is owned, so the list must go before the kind is
  // overwritten below.
  if (v.Kind == bvkMarkList) DeleteMarks(v.Marks);
  v.Text.clear();
  v.OleObject.reset();
  v.Word32 = 0;
  v.Word64 = 0;
  v.Kind = bvkEmpty;
}

// Empties the variant, then makes it null when asked; true when it is null.
bool ResetToNull(TBmxVariant& v, bool isNull) {
  Reset(v);
  if (isNull) v.Kind = bvkNull;
  return isNull;
}

}  // namespace

TBmxVariant::~TBmxVariant() {
  if (Kind == bvkMarkList) DeleteMarks(Marks);
}

TBmxVariant::TBmxVariant(TBmxVariant&& o) noexcept
    : Text(std::move(o.Text)), OleObject(std::move(o.OleObject)), Kind(o.Kind), Word32(o.Word32),
      Word64(o.Word64), Marks(o.Marks) {
  // The source gives up its marks and turns empty; otherwise its destructor would free the list
  // that now belongs to this value.
  ForgetMarks(o.Marks);
  o.Kind = bvkEmpty;
}

TBmxVariant& TBmxVariant::operator=(TBmxVariant&& o) noexcept {
  if (this != &o) {
    // What this value owned is released first; without that its own mark list would be lost when
    // Marks is overwritten.
    Reset(*this);
    Text = std::move(o.Text);
    OleObject = std::move(o.OleObject);
    Kind = o.Kind;
    Word32 = o.Word32;
    Word64 = o.Word64;
    Marks = o.Marks;
    ForgetMarks(o.Marks);
    o.Kind = bvkEmpty;
  }
  return *this;
}

void BmxVariantInit(TBmxVariant& v) {
  // Sets the kind without releasing anything, so it suits a value that owns no mark list yet;
  // BmxVariantClear is the one for a value in use.
  v.Kind = bvkEmpty;
  v.Word64 = 0;
}

void BmxVariantClear(TBmxVariant& v) { Reset(v); }
void BmxVariantDone(TBmxVariant& v) { Reset(v); }
bool BmxVariantIsEmpty(const TBmxVariant& v) { return v.Kind == bvkEmpty; }
bool BmxVariantIsNull(const TBmxVariant& v) { return v.Kind == bvkNull; }

void BmxVariantSetInt64Value(TBmxVariant& v, int64_t value, bool isNull) {
  if (ResetToNull(v, isNull)) return;
  v.Kind = bvkInteger;
  v.Word64 = uint64_t(value);
}

void BmxVariantSetDoubleValue(TBmxVariant& v, double value, bool isNull, int16_t kind) {
  if (ResetToNull(v, isNull)) return;
  // The bits are stored the same way whatever kind is passed, and the getters go by the kind
  // later.
  v.Kind = kind;
  v.Word64 = DoubleBits(value);
}

void BmxVariantSetStringValue(TBmxVariant& v, std::u16string_view value, bool isNull) {
  if (ResetToNull(v, isNull)) return;
  v.Kind = bvkString;
  // The view must not point into this value's own text: the reset above has already cleared it.
  v.Text.assign(value);
}

void BmxVariantSetXStrValue(TBmxVariant& v, const void* x) { BmxVariantSetStringValue(v, XStrPas(x)); }

void BmxVariantSetTimeValue(TBmxVariant& v, int64_t ticks) {
  // A value that is a time already skips the reset, since the two lines below overwrite what a
  // time uses; the date and date-time setters do the same.
  if (v.Kind != bvkTime) Reset(v);
  v.Kind = bvkTime;
  v.Word64 = uint64_t(ticks);
}

void BmxVariantSetDateValue(TBmxVariant& v, int64_t dayCount) {
  if (v.Kind != bvkDate) Reset(v);
  v.Kind = bvkDate;
  v.Word64 = uint64_t(dayCount);
}

void BmxVariantSetDateTimeValue(TBmxVariant& v, const TBmxTimeStamp& ts) {
  if (v.Kind != bvkDateTime) Reset(v);
  v.Kind = bvkDateTime;
  v.Word32 = uint32_t(ts.Date);
  // Going through 32 bits keeps the upper half of the word zero, and BmxVariantGetAsTimeStamp
  // takes the same 32 bits back.
  v.Word64 = uint32_t(ts.MSecs);
}

void BmxVariantSetObjectValue(TBmxVariant& v, int16_t kind, uint32_t handle, bool isNull) {
  if (ResetToNull(v, isNull)) return;
  v.Kind = kind;
  v.Word32 = handle;
}

void BmxVariantSetOleObjectValue(TBmxVariant& v, TBmxAutomationRef object, bool isNull) {
  if (ResetToNull(v, isNull)) return;
  v.Kind = bvkOleObject;
  v.OleObject = std::move(object);
}

void BmxVariantSetBytesValue(TBmxVariant& v, const void* bytes, int64_t count, bool isNull) {
  if (ResetToNull(v, isNull)) return;
  if (count < 0 || !bytes) count = 0;
  v.Kind = bvkBytes;
  // Two bytes share one 16-bit unit, the earlier one in the low half. The bytes 41 42 43 (hex)
  // become the units 4241 and 0043, and the count 3 in Word64 tells that the last high half is
  // padding.
  v.Text.assign(size_t((count + 1) / 2), u'\0');
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int64_t i = 0; i < count; ++i)
    v.Text[size_t(i / 2)] |= char16_t(i % 2 == 0 ? p[i] : p[i] << 8);
  v.Word64 = uint64_t(count);
}

void BmxVariantSetBytesValuePlusHeader(TBmxVariant& v, std::u16string_view text, uint16_t header, int64_t count,
                                       bool isNull) {
  if (ResetToNull(v, isNull)) return;
  if (count < 0) count = 0;
  // The header takes the first two bytes. With a count of 3 the total is 5 bytes, so the text is
  // cut or filled to 3 units, the header among them.
  const int64_t total = count + 2;
  v.Kind = bvkBytes;
  v.Text.assign(1, char16_t(header));
  v.Text.append(text);
  // The byte count must never promise more than the text holds.
  v.Text.resize(size_t((total + 1) / 2), u'\0');
  v.Word64 = uint64_t(total);
}

void BmxVariantSetNullValue(TBmxVariant& v) {
  Reset(v);
  v.Kind = bvkNull;
}

void BmxVariantSetDefaultValue(TBmxVariant& v, int16_t kind) {
  switch (kind) {
    case bvkEmpty: Reset(v); break;
    case bvkInteger:
    // The marker for any kind has no value of its own, so its default is the integer 0.
    case bvkAny: BmxVariantSetInt64Value(v, 0); break;
    case bvkReal: BmxVariantSetDoubleValue(v, 0.0); break;
    case bvkString: BmxVariantSetStringValue(v, u""); break;
    case bvkTime: BmxVariantSetTimeValue(v, 0); break;
    case bvkDate: BmxVariantSetDateValue(v, 0); break;
    case bvkDateTime: BmxVariantSetDateTimeValue(v, TBmxTimeStamp{}); break;
    case bvkOleObject: BmxVariantSetOleObjectValue(v, nullptr); break;
    case bvkBytes: BmxVariantSetBytesValue(v, nullptr, 0); break;
    case bvkNull: BmxVariantSetNullValue(v); break;
    default:
      if (IsClassType(kind)) BmxVariantSetObjectValue(v, kind, 0);
      break;
  }
}

void BmxVariantCopy(TBmxVariant& dest, const TBmxVariant& src) {
  if (&dest == &src) return;
  // Emptying the target first means that a source of an unlisted kind, or an empty one, leaves an
  // empty value.
  Reset(dest);
  switch (src.Kind) {
    case bvkInteger:
    case bvkReal:
    case bvkTime:
    case bvkDate:
    case bvkDateTime:
      dest.Kind = src.Kind;
      dest.Word32 = src.Word32;
      dest.Word64 = src.Word64;
      break;
    case bvkString: BmxVariantSetStringValue(dest, src.Text); break;
    case bvkOleObject: BmxVariantSetOleObjectValue(dest, src.OleObject); break;
    case bvkMarkList:
      CopyMarkList(src.Marks, dest.Marks);
      dest.Kind = bvkMarkList;
      break;
    case bvkBytes:
      dest.Kind = bvkBytes;
      dest.Text = src.Text;
      dest.Word64 = src.Word64;
      break;
    case bvkAny: dest.Kind = bvkAny; break;
    case bvkNull: dest.Kind = bvkNull; break;
    default:
      if (IsClassType(src.Kind)) BmxVariantSetObjectValue(dest, src.Kind, src.Word32);
      break;
  }
}

int64_t BmxVariantGetInt64(const TBmxVariant& v) { return int64_t(v.Word64); }
double BmxVariantGetDouble(const TBmxVariant& v) { return BitsDouble(v.Word64); }

std::string BmxVariantGetBytes(const TBmxVariant& v) {
  if (v.Kind != bvkBytes) return std::string();
  // The smaller of the stored count and what the text can hold, so that the loop cannot read past
  // the text.
  const uint64_t count = std::min<uint64_t>(v.Word64, uint64_t(v.Text.size()) * 2);
  std::string out(size_t(count), '\0');
  for (uint64_t i = 0; i < count; ++i) out[i] = char(i % 2 == 0 ? v.Text[i / 2] & 0xFF : v.Text[i / 2] >> 8);
  return out;
}

double BmxVariantGetAsExtended(const TBmxVariant& v) {
  if (v.Kind == bvkInteger) return double(int64_t(v.Word64));
  if (v.Kind == bvkReal) return BitsDouble(v.Word64);
  return 0.0;
}

std::string BmxVariantGetAsString(const TBmxVariant& v) {
  if (IsClassType(v.Kind)) return std::to_string(v.Word32);
  switch (v.Kind) {
    case bvkInteger: return std::to_string(int64_t(v.Word64));
    case bvkReal: return DoubleToStr(BitsDouble(v.Word64));
    case bvkString: return platform::WideToAnsi(v.Text);
    case bvkTime: return BmxTicksToString(4, int64_t(v.Word64));
    case bvkDate: return DatumToString(TageInDatum(int32_t(int64_t(v.Word64))));
    case bvkDateTime: return BmxTimeStampToString(BmxVariantGetAsTimeStamp(v), 4);
    case bvkOleObject: return v.OleObject ? "<OleObject>" : "<Null>";
    case bvkNull: return "<null>";
    default: return std::string();
  }
}

TBmxTimeStamp BmxVariantGetAsTimeStamp(const TBmxVariant& v) {
  switch (v.Kind) {
    // Ticks are cut down to whole milliseconds, and a plain time has the date 0.
    case bvkTime: return {0, int32_t(int64_t(v.Word64) / TicksPerMSec)};
    case bvkDate: return {TageInDatum(int32_t(int64_t(v.Word64))), 0};
    case bvkDateTime: return {int32_t(v.Word32), int32_t(uint32_t(v.Word64))};
    default: throw platform::Exception("Variant is not a date/time value");
  }
}

bool BmxVariantInvert(TBmxVariant& v) {
  switch (v.Kind) {
    case bvkInteger: {
      const int64_t i = int64_t(v.Word64);
      // The smallest integer has no positive counterpart.
      if (i == std::numeric_limits<int64_t>::min()) return false;
      v.Word64 = uint64_t(-i);
      return true;
    }
    case bvkReal: v.Word64 = DoubleBits(-BitsDouble(v.Word64)); return true;
    case bvkNull: return true;
    default: return false;
  }
}

void BmxVariantGetBmxNativeVariant(const TBmxVariant& v, int16_t& type, TBmxNativeVariant& buffer, bool& isNull) {
  auto put64 = [&](uint64_t bits) {
    buffer.fill(0);
    // Written lowest byte first whatever the machine, into a buffer whose remaining bytes are
    // zero.
    for (int i = 0; i < 8; ++i) buffer[size_t(i)] = uint8_t(bits >> (8 * i));
  };
  switch (v.Kind) {
    case bvkEmpty:
    case bvkNull:
      type = v.Kind;
      buffer.fill(0);
      isNull = v.Kind == bvkNull;
      break;
    case bvkInteger:
    case bvkReal:
      type = v.Kind;
      put64(v.Word64);
      isNull = false;
      break;
    case bvkString:
      type = bvkString;
      buffer.fill(0);
      XStrPLCopy(buffer.data(), v.Text, 255);
      isNull = false;
      break;
    case bvkDateTime:
      // A real that means something: the engine's date-time number.
      type = bvkReal;
      put64(DoubleBits(BmxTimeStampToBmxDateTime(BmxVariantGetAsTimeStamp(v))));
      isNull = false;
      break;
    // For other kinds the type, the buffer and the null flag stay as the caller passed them in.
    default: break;
  }
}

TBmxVariant& TBmxVariantStack::Push() {
  EnsureCapacity(Count + 1);
  // The entry is either new or was emptied by an earlier Pop, so the caller gets an empty value.
  return Items[size_t(Count++)];
}

TBmxVariant& TBmxVariantStack::GetTop() { return GetVariant(-2); }

TBmxVariant& TBmxVariantStack::GetVariant(int32_t i) {
  // With a count of 3, -2 gives index 2 (the top) and -4 gives index 0. The sum is made in 64 bits
  // so that an extreme i fails the check below instead of overflowing.
  const int64_t index = int64_t(Count) + 1 + i;
  mrvPrecondition(index >= 0 && index < Count, "Invalid value stack index");
  return Items[size_t(index)];
}

void TBmxVariantStack::Pop(int32_t n) {
  mrvPrecondition(n >= 0 && n <= Count, "Value stack underflow");
  for (int32_t k = 0; k < n; ++k) BmxVariantClear(Items[size_t(--Count)]);
}

void TBmxVariantStack::EnsureCapacity(int32_t n) {
  if (GetCapacity() >= n) return;
  // Steps of 10 beyond the count, as many as it takes: growing to count + 10
  // once would never reach an n further out.
  int32_t target = Count + 10;
  while (target < n) target += 10;
  // With 5 entries in use and 28 wanted, the target goes 15, 25, 35.
  SetCapacity(target);
}

void TBmxVariantStack::SetCapacity(int32_t n) {
  // Never below the entries in use.
  Items.resize(size_t(std::max(n, Count)));
}

}  // namespace brenmox
