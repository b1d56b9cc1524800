#pragma once
// The variables of the expression language and the procedural language:
// scalars and constants (a single value), definition variables (a piece of
// compiled code evaluated on use), statistic functions (running aggregates
// named by their own code), user aggregates (an aggregate implemented by a
// script class) and arrays of up to ten dimensions, among them bit arrays
// over record numbers. The symbol store (bmxvars.h) owns them and hands
// them out by number; compiled modules store them (their stored form is in
// docs/formats/brenmox-symbol-sections.md).
//
// Type errors raise EBmxVariableError ("Incompatible type", "Incompatible
// types", "Invalid type"); an array operation on a variable that is not an
// array, or a reference bound to a variable of the wrong class, raises
// EInvalidCast. Element operations answer -81 (outside the array) or -44
// (incompatible value) and never raise.
//
// A variable belongs to its session's thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxmarks.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxvariant.h"
#include "platform/exception.h"

namespace brenmox::bmxvars {

class EBmxVariableError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

class EInvalidCast : public platform::Exception {
public:
  EInvalidCast() : platform::Exception("Invalid class typecast") {}
};

// Raised by the stored-form readers when the RAM file ends before what
// they read (RamFileResult is then 2).
class ERamFileShort : public platform::Exception {
public:
  ERamFileShort() : platform::Exception("Symbol section cut short") {}
};

// Little-endian fields of the stored form. Writers leave RamFileResult 2
// when the block is full; readers raise ERamFileShort.
void RamWriteInt(TBmxRamFile& file, uint64_t value, int32_t bytes);
uint64_t RamReadInt(TBmxRamFile& file, int32_t bytes);
void RamWriteText(TBmxRamFile& file, std::string_view text);
std::string RamReadText(TBmxRamFile& file);
void RamWriteBytes(TBmxRamFile& file, const uint8_t* bytes, int32_t count);
void RamReadBytes(TBmxRamFile& file, uint8_t* bytes, int32_t count);
void RamWriteRltnIdxSet(TBmxRamFile& file, const TBmxRltnIdxSet& set);
TBmxRltnIdxSet RamReadRltnIdxSet(TBmxRamFile& file);

// Flags of a variable.
inline constexpr uint8_t vfReference = 1, vfArray = 2, vfStatistic = 8, vfConstant = 16;
// Data types beyond the value kinds: a bit array, a definition whose result
// kind is not known yet.
inline constexpr int16_t vtBitArray = 10, vtDefinition = 254;

inline constexpr int32_t MaxArrayDimensions = 10;
// The definition's byte size is a 32-bit field.
inline constexpr int64_t MaxArrayBytes = 0x7FFFFFFF;

// The shape of an array; stored as 52 bytes in modules and descriptions.
struct TBmxArrayDef {
  std::array<int32_t, MaxArrayDimensions> Bounds{};  // upper bounds; indexes run from 0
  int32_t ElementSize = 0;
  int32_t ByteSize = 0;
  uint8_t Dimensions = 0;

  static constexpr size_t StoredSize = 52;
  // Bytes 0-39 bounds, 40 element size, 44 byte size, 48 dimensions,
  // 49-51 reserved (written 0, ignored when read); little-endian.
  void ToBytes(uint8_t* bytes) const;
  static TBmxArrayDef FromBytes(const uint8_t* bytes);
  friend bool operator==(const TBmxArrayDef&, const TBmxArrayDef&) = default;
};

// The definition of an array of `dataType` with these bounds: element and
// byte size computed from them. False when the dimensions are not 1 to 10,
// a bound is below -1 (-1: an open dimension, no elements) or the elements
// would not fit MaxArrayBytes.
bool MakeArrayDef(int16_t dataType, const TBmxArrayDef& shape, TBmxArrayDef& def);

class TBmxSingleVariable;
class TBmxDefVariable;

class TBmxVariable {
public:
  TBmxVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType);
  // Reads name, data type and unit; the flags come from the caller.
  TBmxVariable(TBmxRamFile& file, uint8_t flags);
  virtual ~TBmxVariable() = default;
  TBmxVariable(const TBmxVariable&) = delete;
  TBmxVariable& operator=(const TBmxVariable&) = delete;

  virtual void ReadValueFromRamFile(TBmxRamFile& file) = 0;
  // Name, data type and unit.
  virtual void WriteToRamFile(TBmxRamFile& file) const;
  virtual void WriteValueToRamFile(TBmxRamFile& file) const = 0;
  virtual void SetReferencedVariable(TBmxVariable& other) = 0;
  virtual void Clear() = 0;
  virtual void GetValue(TBmxVariant& value) const = 0;
  virtual void SetValue(const TBmxVariant& value) = 0;
  // The variable as a single (or definition) variable, nullptr when it is
  // none: what a dynamic_cast answers, without its cost on every access.
  virtual TBmxSingleVariable* AsSingle() { return nullptr; }
  virtual TBmxDefVariable* AsDef() { return nullptr; }

  bool IsReference() const { return (Flags & vfReference) != 0; }

  std::string Name;  // names of statistic functions are code bytes
  // The unit that declared it. Stored modules hold it in one byte, so a
  // symbol of a unit above 255 cannot be stored (the writer refuses it);
  // in memory it is kept whole, so such symbols never pass for another
  // unit's.
  uint16_t Unit;
  int16_t DataType;
  uint8_t Flags;
};

// A variable of one value; the session services know it as their
// TBmxSingleVariable (the system variables they add).
class TBmxSingleVariable : public TBmxVariable, public brenmox::TBmxSingleVariable {
public:
  // The type must be 1 to 6, 8, 9, 254, 7 or 1000 and above, else
  // EMrvPreconditionFailed. The value starts as the type's default.
  TBmxSingleVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType);
  // Base fields and the relation set.
  TBmxSingleVariable(TBmxRamFile& file, uint8_t flags);

  void ReadValueFromRamFile(TBmxRamFile& file) override;
  void WriteToRamFile(TBmxRamFile& file) const override;
  void WriteValueToRamFile(TBmxRamFile& file) const override;
  // Shares the other single variable's value, type and relations.
  void SetReferencedVariable(TBmxVariable& other) override;
  void Clear() override;
  void GetValue(TBmxVariant& value) const override;
  void SetValue(const TBmxVariant& value) override;
  TBmxSingleVariable* AsSingle() override { return this; }
  virtual void CheckInvariants() const {}
  // Type 3 only.
  virtual void SetStringValue(std::u16string_view text);

  void ChangeType(int16_t dataType);
  // Type 2, or type 7 (the rounded number as object handle).
  void SetDoubleValue(double x);
  void SetOleObjectValue(TBmxAutomationRef object);
  void SetMarkListValue(const TMarkList& marks);
  void GetMarkListValue(TMarkList& marks) const;
  double GetDoubleValue() const;
  int16_t GetInt16Value() const;
  uint32_t GetObjectValue() const;
  TBmxAutomationRef GetOleObjectValue() const;
  std::u16string GetStringValue() const;
  // The text as 8-bit text, cut to 255 and then to `maximum` characters.
  std::string GetShortStringValue(int32_t maximum) const;
  int32_t GetBitValue() const { return 0; }

  TBmxVariant& Value() { return *ValuePtr; }
  const TBmxVariant& Value() const { return *ValuePtr; }

  TBmxRltnIdxSet Relations;

protected:
  void CheckType(int16_t dataType) const;

private:
  // A reference variable shares the referenced one's value, so neither
  // can outlive what the other still uses.
  std::shared_ptr<TBmxVariant> ValuePtr;
};

class TBmxDefVariable : public TBmxSingleVariable {
public:
  TBmxDefVariable(std::string name, const TBmxRltnIdxSet& relations, uint16_t unit);
  TBmxDefVariable(TBmxRamFile& file, uint8_t flags);

  // The stored value is the code.
  void ReadValueFromRamFile(TBmxRamFile& file) override;
  void WriteValueToRamFile(TBmxRamFile& file) const override;
  void SetValue(const TBmxVariant&) override {}
  TBmxDefVariable* AsDef() override { return this; }
  void CheckInvariants() const override {}
  // Takes the code as 8-bit text (each unit's low byte); no type check.
  void SetStringValue(std::u16string_view text) override;

  // The compiled code that yields the variable's value.
  std::string Code;
};

class TBmxStatisticFunction : public TBmxSingleVariable {
public:
  // The second byte of the name is the aggregate's sub-code; MAXN (7), MINN
  // (8) and AVG (10) keep two further values.
  TBmxStatisticFunction(std::string name, const TBmxRltnIdxSet& relations, uint16_t unit, int16_t dataType);
  TBmxStatisticFunction(TBmxRamFile& file, uint8_t flags);

  bool ValuePresent = false;
  bool Active = true;
  std::unique_ptr<std::array<TBmxVariant, 2>> FurtherValues;

private:
  void MakeFurtherValues();
};

class TBmxUserAggregate : public TBmxSingleVariable {
public:
  TBmxUserAggregate(std::string name, std::string calculateCode, std::string resetCode, uint16_t objectHandle,
                    int16_t dataType);
  uint16_t ObjectHandle;
  std::string CalculateCode;
  std::string ResetCode;
};

// The elements of an array. The memory is made (zeroed) when an element is
// first written or the memory is asked for, so a module that declares
// large arrays costs nothing until they are used.
class TBmxArrayValue {
public:
  explicit TBmxArrayValue(const TBmxArrayDef& def) : Def(def) {}
  int32_t GetCountDimensions() const { return Def.Dimensions; }
  int32_t GetSize() const { return Def.ByteSize; }
  uint8_t* Memory();
  // nullptr while nothing was written: every element is zero then.
  const uint8_t* PeekMemory() const { return Data.empty() ? nullptr : Data.data(); }

  TBmxArrayDef Def;
  std::vector<uint8_t> Data;
  // The texts of a string array, one per element (the memory holds none);
  // empty until the first text is written, then one per element.
  std::vector<std::string> Texts;
};

class TBmxArrayVariable : public TBmxVariable {
public:
  // Without the reference flag the elements are made, zeroed. `shape`
  // gives the dimensions and bounds; the sizes are computed. A shape that
  // MakeArrayDef refuses raises EBmxVariableError "Invalid type".
  TBmxArrayVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType, const TBmxArrayDef& shape);
  // Base fields, then the 52-byte definition (refused as above).
  TBmxArrayVariable(TBmxRamFile& file, uint8_t flags);

  // Arrays are read and written element by element and never store their
  // elements in modules: these four do nothing.
  void ReadValueFromRamFile(TBmxRamFile&) override {}
  void WriteValueToRamFile(TBmxRamFile&) const override {}
  void GetValue(TBmxVariant&) const override {}
  void SetValue(const TBmxVariant&) override {}
  void WriteToRamFile(TBmxRamFile& file) const override;
  // Shares the other array's elements (it must be an array variable).
  void SetReferencedVariable(TBmxVariable& other) override;
  void Clear() override;

  const TBmxArrayDef& GetDef() const;
  // -81 when an index of the dimensions is below 0 or above its bound.
  int32_t CheckIndices(std::span<const int32_t> indexes) const;
  // Upper bound of dimension 1 to 10, else 0.
  int32_t GetDimension(int32_t dimension) const;
  int64_t GetItemCount() const;
  // The element's bytes, or nullptr (-81) outside the memory; nullptr for
  // a bit array, which has no element of its own.
  uint8_t* GetElementPtr(std::span<const int32_t> indexes);
  int32_t GetValueAsVariant(std::span<const int32_t> indexes, TBmxVariant& value) const;
  int32_t SetValueAsVariant(std::span<const int32_t> indexes, const TBmxVariant& value);
  // New upper bounds, the number of dimensions unchanged; the elements keep
  // their flat order. 0, or 99 ("Not enough memory") when the new size does
  // not fit (the array then stays as it was).
  int32_t Redim(const std::array<int32_t, MaxArrayDimensions>& bounds);
  // Sorts string elements 0 to lastIndex (flat) ignoring case: 0, or 99
  // when the sorter fails (the elements stay as they were).
  int32_t Sort(TBmxSorter& sorter, int32_t lastIndex);

  void GetBookmarkList(TBmxBookmarkList& list) const;
  void SetBookmarkList(const TBmxBookmarkList& list);
  // Element `element` (flat, from 0) of an Integer or Real array as a
  // number (a real rounded), and written as one.
  int64_t GetElementNumber(int64_t element) const {
    bool isReal = false;
    return ReadNumber(element, isReal);
  }
  void SetElementNumber(int64_t element, int64_t n) { WriteNumber(element, n, double(n)); }
  void GetMarkListValue(TMarkList& marks) const;
  void SetMarkListValue(const TMarkList& marks);

  // The elements (shared by references).
  TBmxArrayValue& GetArrayValue() { return *ValuePtr; }
  const TBmxArrayValue& GetArrayValue() const { return *ValuePtr; }

private:
  // Flat element number, or -1 outside the elements.
  int64_t ElementNumber(std::span<const int32_t> indexes) const;
  int64_t ReadNumber(int64_t element, bool& isReal) const;
  void WriteNumber(int64_t element, int64_t integer, double real);

  std::shared_ptr<TBmxArrayValue> ValuePtr;
};

// 2 array, 3 statistic function, 4 definition, 1 single, 0 other.
int16_t GetVarClass(const TBmxVariable* variable);

}  // namespace brenmox::bmxvars
