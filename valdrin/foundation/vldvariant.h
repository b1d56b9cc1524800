#pragma once
// TVldVariant, the typed value of the engine: one value of one storage type,
// or null, in a buffer of the engine memory manager. Expressions, SQL
// parameters, default values, record fields, index keys and constraint
// checks pass their values as TVldVariant.
//
// Storing an empty text makes a value null; reading a null value as text
// yields the empty text, as anything else raises 30016. A value is not
// guarded: one thread uses it at a time.

#include <cstdint>
#include <string>

#include "platform/variant.h"
#include "valdrin/foundation/vldcast.h"
#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldStream;

class TVldVariant {
public:
  explicit TVldVariant(TVldBaseFieldType DataType = bftUnknown);
  ~TVldVariant();
  TVldVariant(const TVldVariant&) = delete;
  TVldVariant& operator=(const TVldVariant&) = delete;

  TVldBaseFieldType GetDataType() const { return DataType; }
  int32_t GetDataSize() const { return DataSize; }
  const void* GetData() const { return Data; }
  bool GetIsReference() const { return IsReference; }
  uint8_t GetNullFlag() const { return NullFlag; }

  // Frees what the value owns; the value becomes a null of DataType.
  void Clear(TVldBaseFieldType DataType = bftUnknown);
  // Marks the value null; its type and buffer stay.
  void SetNull(TVldBaseFieldType DataType = bftUnknown);
  bool GetIsNull() const { return NullFlag != 0 || Data == nullptr; }
  // 30016 when null.
  void CheckDataForNull() const;
  // Converts a value to the type; a value that does not convert becomes a
  // null of the type (never raises).
  void SetDataType(TVldBaseFieldType DataType);
  // Takes the source's value: a copy, or (Copy false) a reference to its
  // buffer that must not outlive the source.
  void Assign(const TVldVariant& Source, bool Copy);
  // Takes Size bytes at Buffer as the value: copied, or (Copy false) used in
  // place and never freed by this value.
  void SetData(void* Buffer, int32_t Size, TVldBaseFieldType DataType, bool Copy);
  // Copies the buffer to Dest; false for a null value or an empty text.
  // MaxSize (-1: unchecked) below the value's size raises 20056; for a text
  // the size that counts is its own with its terminator (a text read from a
  // wider field fits a narrower one), for varbytes its bytes up to the last
  // that is not zero; the rest of MaxSize is then zeroed.
  bool CopyDataToAddress(void* Dest, int32_t MaxSize) const;
  // Characters of a text value; -1 for null and for other types.
  int32_t StrLen() const;

  bool IsNumericDataType() const;
  bool IsStringDataType() const;
  bool IsWideStringDataType() const;
  bool IsBlobDataType() const;
  bool IsDateTimeDataType() const;

  // Converts the value in place (30051/30052 when it cannot).
  void Cast(TVldBaseFieldType NewType);

  // The stored form: type, null byte, then (when not null) the size and the
  // buffer, little-endian. Loading checks every field, so damaged bytes give
  // an EVldException, never a value that reads outside its buffer.
  void SaveToStream(TVldStream& Stream) const;
  void LoadFromStream(TVldStream& Stream);

  // Setters store into the value's own type (converting as needed) or, for
  // a value without a type, give it the setter's type.
  void SetDataAsSignedInt8(int8_t Value);
  void SetDataAsSignedInt16(int16_t Value);
  void SetDataAsSignedInt32(int32_t Value);
  void SetDataAsSignedInt64(int64_t Value);
  void SetDataAsUnsignedInt8(uint8_t Value);
  void SetDataAsUnsignedInt16(uint16_t Value);
  void SetDataAsUnsignedInt32(uint32_t Value);
  void SetDataAsString(const std::string& Value);
  void SetDataAsWideString(const std::u16string& Value);
  void SetDataAsSingle(float Value);
  void SetDataAsDouble(double Value);
  void SetDataAsExtended(long double Value);
  void SetDataAsVldDate(int32_t Value);
  void SetDataAsTDate(double Value);
  void SetDataAsVldTime(int32_t Value);
  void SetDataAsTTime(double Value);
  void SetDataAsVldDateTime(const TVldDateTime& Value);
  void SetDataAsTDateTime(double Value);
  void SetDataAsBoolean(bool Value);
  void SetDataAsCurrency(double Value);
  // Stores a platform variant by its kind through the setter of that kind
  // (empty and null make the value null); a kind without one raises 30113.
  void SetDataAsVariant(const platform::Variant& Value);

  int8_t GetDataAsSignedInt8() const;
  int16_t GetDataAsSignedInt16() const;
  int32_t GetDataAsSignedInt32() const;
  int64_t GetDataAsSignedInt64() const;
  uint8_t GetDataAsUnsignedInt8() const;
  uint16_t GetDataAsUnsignedInt16() const;
  uint32_t GetDataAsUnsignedInt32() const;
  std::string GetDataAsString() const;
  std::u16string GetDataAsWideString() const;
  float GetDataAsSingle() const;
  double GetDataAsDouble() const;
  long double GetDataAsExtended() const;
  int32_t GetDataAsVldDate() const;
  double GetDataAsTDate() const;
  int32_t GetDataAsVldTime() const;
  double GetDataAsTTime() const;
  TVldDateTime GetDataAsVldDateTime() const;
  double GetDataAsTDateTime() const;
  bool GetDataAsBoolean() const;
  double GetDataAsCurrency() const;
  // The value as a platform variant: null, text (8-bit or wide), an integer
  // of the same width and signedness, a double for floats and currency, a
  // date for the date-time types, 8-bit text for a BLOB, a boolean for a
  // logical. Other types raise 30114.
  platform::Variant GetDataAsVariant() const;

  // Unary minus, in place.
  void InvertValue();
  // The receiver is the left operand and receives the result; it is first
  // converted to the common type of both operands.
  void Add(const TVldVariant& Value);
  void Sub(const TVldVariant& Value);
  void Mul(const TVldVariant& Value);
  void Division(const TVldVariant& Value);
  // This value against Value. PartialKey compares a text only over the
  // length of Value's text (a prefix match). Without ReturnNullResults a
  // null orders before every value and two nulls are equal.
  TVldCompareResult Compare(const TVldVariant& Value, bool ReturnNullResults, bool CaseInsensitive,
                            bool PartialKey) const;

private:
  void SetDataValue(const void* Buffer, TVldBaseFieldType SourceType);
  void TakeBuffer(void* Buffer, int32_t Size, TVldBaseFieldType Type);
  template <class T>
  T GetFixedAs(TVldBaseFieldType TargetType) const;
  void Arithmetic(const TVldVariant& Value, char Operator);

  TVldBaseFieldType DataType;
  int32_t DataSize = 0;
  void* Data = nullptr;
  bool IsReference = false;
  uint8_t NullFlag = 0xFF;
};

// The type two operands of the given types combine in; bftUnknown when they
// cannot. ForComparison prefers the date-time type over a text.
TVldBaseFieldType GetCommonDataType(TVldBaseFieldType Type1, TVldBaseFieldType Type2, bool ForComparison);
TVldAdvancedFieldType GetCommonDataType(TVldAdvancedFieldType Type1, TVldAdvancedFieldType Type2,
                                        bool ForComparison);

// Compares two value buffers, converting them to their common type when the
// types differ. Texts compare by the fixed collation over PartialLength
// characters (-1: the whole texts). Size1 and Size2 are the buffers' sizes,
// or -1 when unknown; the BLOB text kinds need them.
TVldCompareResult CompareValueBuffers(const void* Buffer1, const void* Buffer2, TVldBaseFieldType DataType1,
                                      TVldBaseFieldType DataType2, bool IsNull1, bool IsNull2,
                                      int32_t PartialLength, bool CaseInsensitive, int32_t Size1 = -1,
                                      int32_t Size2 = -1);
// The same as -1, 0 or 1 for ordering: null before every value.
int CompareValueBuffersForOrder(const void* Buffer1, const void* Buffer2, TVldBaseFieldType DataType1,
                                TVldBaseFieldType DataType2, bool IsNull1, bool IsNull2, int32_t PartialLength,
                                bool CaseInsensitive, int32_t Size1 = -1, int32_t Size2 = -1);

}  // namespace valdrin
