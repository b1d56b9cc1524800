#pragma once
// TBmxVariant, the engine's one value type, and the value stack on which
// expressions are evaluated.
//
// Kinds: 0 empty, 1 integer, 2 real, 3 wide text, 4 time in ticks, 5 day
// count, 6 time stamp, 7 and 1000 up object handles, 8 automation object,
// 9 mark list, 11 byte string, 254 any kind (a marker), 255 null.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxmarks.h"

namespace brenmox {

inline constexpr int16_t bvkEmpty = 0, bvkInteger = 1, bvkReal = 2, bvkString = 3, bvkTime = 4, bvkDate = 5,
                         bvkDateTime = 6, bvkObject = 7, bvkOleObject = 8, bvkMarkList = 9, bvkBytes = 11,
                         bvkAny = 254, bvkNull = 255;

// An automation object a value can hold; shared by reference count.
class IBmxAutomationObject {
public:
  virtual ~IBmxAutomationObject() = default;
};
using TBmxAutomationRef = std::shared_ptr<IBmxAutomationObject>;

// A value owns its text, its reference to an automation object and its
// mark list; copies are made with BmxVariantCopy only.
struct TBmxVariant {
  std::u16string Text;          // kind 3; the bytes of kind 11
  TBmxAutomationRef OleObject;  // kind 8
  int16_t Kind = bvkEmpty;
  uint32_t Word32 = 0;  // object handle; packed date of kind 6
  uint64_t Word64 = 0;  // integer, real bits, ticks, day count, ms, byte count
  TMarkList Marks;      // kind 9

  TBmxVariant() = default;
  ~TBmxVariant();
  TBmxVariant(const TBmxVariant&) = delete;
  TBmxVariant& operator=(const TBmxVariant&) = delete;
  TBmxVariant(TBmxVariant&& other) noexcept;
  TBmxVariant& operator=(TBmxVariant&& other) noexcept;
};

// What external library calls and key building take: a type code and 512
// bytes.
using TBmxNativeVariant = std::array<uint8_t, 512>;

void BmxVariantInit(TBmxVariant& v);
void BmxVariantClear(TBmxVariant& v);
void BmxVariantDone(TBmxVariant& v);
bool BmxVariantIsEmpty(const TBmxVariant& v);
bool BmxVariantIsNull(const TBmxVariant& v);

void BmxVariantSetInt64Value(TBmxVariant& v, int64_t value, bool isNull = false);
void BmxVariantSetDoubleValue(TBmxVariant& v, double value, bool isNull = false, int16_t kind = bvkReal);
void BmxVariantSetStringValue(TBmxVariant& v, std::u16string_view value, bool isNull = false);
// `x` is an X string: a 16-bit count followed by that many characters.
void BmxVariantSetXStrValue(TBmxVariant& v, const void* x);
void BmxVariantSetTimeValue(TBmxVariant& v, int64_t ticks);
void BmxVariantSetDateValue(TBmxVariant& v, int64_t dayCount);
void BmxVariantSetDateTimeValue(TBmxVariant& v, const TBmxTimeStamp& ts);
void BmxVariantSetObjectValue(TBmxVariant& v, int16_t kind, uint32_t handle, bool isNull = false);
void BmxVariantSetOleObjectValue(TBmxVariant& v, TBmxAutomationRef object, bool isNull = false);
void BmxVariantSetBytesValue(TBmxVariant& v, const void* bytes, int64_t count, bool isNull = false);
void BmxVariantSetBytesValuePlusHeader(TBmxVariant& v, std::u16string_view text, uint16_t header, int64_t count,
                                       bool isNull = false);
void BmxVariantSetNullValue(TBmxVariant& v);
void BmxVariantSetDefaultValue(TBmxVariant& v, int16_t kind);

void BmxVariantCopy(TBmxVariant& dest, const TBmxVariant& src);

int64_t BmxVariantGetInt64(const TBmxVariant& v);
double BmxVariantGetDouble(const TBmxVariant& v);
// The stored bytes of a kind-11 value.
std::string BmxVariantGetBytes(const TBmxVariant& v);
double BmxVariantGetAsExtended(const TBmxVariant& v);
std::string BmxVariantGetAsString(const TBmxVariant& v);
// Raises platform::Exception "Variant is not a date/time value" for kinds
// other than 4, 5 and 6.
TBmxTimeStamp BmxVariantGetAsTimeStamp(const TBmxVariant& v);
bool BmxVariantInvert(TBmxVariant& v);
void BmxVariantGetBmxNativeVariant(const TBmxVariant& v, int16_t& type, TBmxNativeVariant& buffer, bool& isNull);

// Entries beyond the count stay initialised and are reused, so that the
// evaluation's pushes and pops do not allocate. An entry stays at its place
// in memory however far the stack grows, so an evaluation may keep a
// reference to it while it pushes more.
class TBmxVariantStack {
public:
  TBmxVariant& Push();
  TBmxVariant& GetTop();
  // The entry at count + 1 + i: -2 is the top, -3 the one below.
  TBmxVariant& GetVariant(int32_t i);
  void Pop(int32_t n);
  void EnsureCapacity(int32_t n);
  void SetCapacity(int32_t n);
  int32_t GetCount() const { return Count; }
  int32_t GetCapacity() const { return int32_t(Items.size()); }

private:
  std::deque<TBmxVariant> Items;
  int32_t Count = 0;
};

}  // namespace brenmox
