#pragma once
// Variant: one value of the toolkit's dynamically typed kind, as the engines'
// components hand values to and from their callers (parameters, field
// values, lookups). A Variant holds exactly one of the kinds below, each
// with the toolkit's standard type number, which is what VarType() answers.
//
//   number  kind          payload
//   0       varEmpty      nothing (a Variant that was never given a value)
//   1       varNull       nothing (SQL NULL)
//   2       varSmallint   int16_t
//   3       varInteger    int32_t
//   4       varSingle     float
//   5       varDouble     double
//   6       varCurrency   int64_t, the amount scaled by 10000 (CurrencyScale)
//   7       varDate       TDateTime (platform/clock.h)
//   8       varOleStr     wide text, std::u16string
//   10      varError      int32_t error code (the toolkit passes "no value
//                         given" this way); held so that code handing values
//                         on can tell it apart and refuse it
//   11      varBoolean    bool
//   16      varShortInt   int8_t
//   17      varByte       uint8_t
//   18      varWord       uint16_t
//   19      varLongWord   uint32_t
//   20      varInt64      int64_t
//   256     varString     8-bit text, Windows-1252 bytes in a std::string
//   0x200C  varArray|varVariant  a one-dimensional array of Variants,
//                         indexed from 0 (FromArray, VarArrayOf)
//
// The typed getters read only their own kind and never convert: reading a
// Variant as a kind it does not hold raises VariantError, so a caller never
// receives a value silently reinterpreted. A Variant is a plain value: it
// copies and compares like one and is not guarded.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/exception.h"

namespace platform {

using TVarType = uint16_t;

inline constexpr TVarType varEmpty = 0;
inline constexpr TVarType varNull = 1;
inline constexpr TVarType varSmallint = 2;
inline constexpr TVarType varInteger = 3;
inline constexpr TVarType varSingle = 4;
inline constexpr TVarType varDouble = 5;
inline constexpr TVarType varCurrency = 6;
inline constexpr TVarType varDate = 7;
inline constexpr TVarType varOleStr = 8;
inline constexpr TVarType varError = 10;
inline constexpr TVarType varBoolean = 11;
inline constexpr TVarType varVariant = 12;
inline constexpr TVarType varShortInt = 16;
inline constexpr TVarType varByte = 17;
inline constexpr TVarType varWord = 18;
inline constexpr TVarType varLongWord = 19;
inline constexpr TVarType varInt64 = 20;
inline constexpr TVarType varString = 256;
inline constexpr TVarType varArray = 0x2000;

// A currency amount is held as an integer number of 1/10000 units.
inline constexpr int64_t CurrencyScale = 10000;

// Raised when a Variant is read as a kind it does not hold.
class VariantError : public Exception {
public:
  using Exception::Exception;
};

class Variant {
public:
  // varEmpty.
  Variant() = default;

  explicit Variant(int8_t value) : Type(varShortInt), Value(value) {}
  explicit Variant(uint8_t value) : Type(varByte), Value(value) {}
  explicit Variant(int16_t value) : Type(varSmallint), Value(value) {}
  explicit Variant(uint16_t value) : Type(varWord), Value(value) {}
  explicit Variant(int32_t value) : Type(varInteger), Value(value) {}
  explicit Variant(uint32_t value) : Type(varLongWord), Value(value) {}
  explicit Variant(int64_t value) : Type(varInt64), Value(value) {}
  explicit Variant(float value) : Type(varSingle), Value(value) {}
  explicit Variant(double value) : Type(varDouble), Value(value) {}
  explicit Variant(bool value) : Type(varBoolean), Value(value) {}
  explicit Variant(std::u16string value) : Type(varOleStr), Value(std::move(value)) {}
  // A character pointer would otherwise quietly become a boolean; 8-bit text
  // goes through FromString, wide text through std::u16string.
  Variant(const char*) = delete;
  Variant(const char16_t*) = delete;

  // The kinds whose payload type another kind shares.
  static Variant Null();
  static Variant FromCurrency(int64_t scaled);  // amount * CurrencyScale
  static Variant FromDate(TDateTime value);
  static Variant FromString(std::string ansi);  // varString
  static Variant FromError(int32_t code);
  // An array of the given elements (each may again be an array).
  static Variant FromArray(std::vector<Variant> elements);

  TVarType VarType() const { return Type; }
  bool IsEmpty() const { return Type == varEmpty; }
  bool IsNull() const { return Type == varNull; }
  bool IsArray() const { return Type == (varArray | varVariant); }

  // Each reads its own kind only; any other kind raises VariantError.
  int8_t AsShortInt() const { return Get<int8_t>(varShortInt); }
  uint8_t AsByte() const { return Get<uint8_t>(varByte); }
  int16_t AsSmallint() const { return Get<int16_t>(varSmallint); }
  uint16_t AsWord() const { return Get<uint16_t>(varWord); }
  int32_t AsInteger() const { return Get<int32_t>(varInteger); }
  uint32_t AsLongWord() const { return Get<uint32_t>(varLongWord); }
  int64_t AsInt64() const { return Get<int64_t>(varInt64); }
  float AsSingle() const { return Get<float>(varSingle); }
  double AsDouble() const { return Get<double>(varDouble); }
  int64_t AsCurrency() const { return Get<int64_t>(varCurrency); }  // scaled
  TDateTime AsDate() const { return Get<double>(varDate); }
  bool AsBoolean() const { return Get<bool>(varBoolean); }
  const std::u16string& AsOleStr() const { return Get<std::u16string>(varOleStr); }
  const std::string& AsString() const { return Get<std::string>(varString); }
  int32_t AsError() const { return Get<int32_t>(varError); }
  const std::vector<Variant>& AsArray() const { return *Get<ArrayPtr>(varArray | varVariant); }

  // Same kind and same payload (arrays element by element). Floating
  // payloads compare as numbers, so a NaN is unequal even to itself.
  friend bool operator==(const Variant& a, const Variant& b);

private:
  // Arrays are shared and never changed after they are made, so copies
  // of a Variant stay cheap.
  using ArrayPtr = std::shared_ptr<const std::vector<Variant>>;
  using Payload = std::variant<std::monostate, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                               float, double, bool, std::u16string, std::string, ArrayPtr>;

  Variant(TVarType type, Payload value) : Type(type), Value(std::move(value)) {}

  template <class T>
  const T& Get(TVarType wanted) const {
    if (Type != wanted) ThrowWrongKind(wanted);
    return std::get<T>(Value);
  }
  [[noreturn]] void ThrowWrongKind(TVarType wanted) const;

  TVarType Type = varEmpty;
  Payload Value;
};

// An array Variant of the given elements.
Variant VarArrayOf(std::initializer_list<Variant> elements);
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }

}  // namespace platform
