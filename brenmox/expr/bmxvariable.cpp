/*
 * Holds the values of script variables (single values, definitions, statistic functions, user
 * aggregates and arrays) and writes and reads their stored form in a RAM file. A variable reaches
 * its value through a shared pointer, so SetReferencedVariable makes two variables work on one
 * value. Constructors that take a file read the fields in the order in which WriteToRamFile wrote
 * them, base class first, and a failed access throws ERamFileShort. Array shapes pass through
 * MakeArrayDef; element memory and texts are made at the first write, and until then elements read
 * as zero or empty.
 */
#include "brenmox/expr/bmxvariable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/text.h"

namespace brenmox::bmxvars {

namespace {

[[noreturn]] void Incompatible(const char* message) { throw EBmxVariableError(message); }

bool IsObjectKind(int16_t kind) { return IsClassType(kind); }

// Element size of an array of a data type; 0 for bit arrays (counted in
// bits) and for the types arrays do not support.
int32_t ElementSizeOf(int16_t type) {
  // A string counts 4 bytes towards the byte size although its text is kept in Texts, so the
  // element methods sort out bvkString before they touch memory.
  switch (type) {
    case bvkInteger:
    case bvkReal:
    case bvkTime:
    case bvkDateTime: return 8;
    case bvkString:
    case bvkDate: return 4;
    default: return IsObjectKind(type) ? 4 : 0;
  }
}

// The lowest byte goes first on any machine, and `p` needs no alignment: 0x0102 in 2 bytes becomes
// 02 01.
void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The result is not sign-extended. Four bytes FF give 4294967295, so callers cast to the stored
// width first to get -1.
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

uint64_t DoubleBits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double BitsDouble(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Halves to the even neighbour; saturates outside the 64-bit range (a real
// that no integer holds must not reach the conversion).
int64_t RoundToInt64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::nearbyint(x);
  // As a double this literal is 2^63, the first value an int64_t cannot hold, so the comparison
  // must include equality.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(r);
}

// The bit array laid over an array's memory: bits 0 to the first bound.
TBmxBitArray BitsOf(TBmxArrayValue& value) { return TBmxBitArray(value.Def.Bounds[0], value.Memory()); }

}  // namespace

// --- Stored-form fields -----------------------------------------------------------

void RamWriteBytes(TBmxRamFile& file, const uint8_t* bytes, int32_t count) {
  // The outcome is left in the shared RamFileResult, so it is tested directly after the call.
  // Throwing spares the callers a test after each field.
  WriteRamFile(file, bytes, count);
  if (RamFileResult != 0) throw ERamFileShort();
}

void RamReadBytes(TBmxRamFile& file, uint8_t* bytes, int32_t count) {
  ReadRamFile(file, bytes, count);
  if (RamFileResult != 0) throw ERamFileShort();
}

void RamWriteInt(TBmxRamFile& file, uint64_t value, int32_t bytes) {
  // `bytes` may be at most 8, the size of this buffer; the same holds for RamReadInt.
  uint8_t raw[8];
  Put(raw, value, bytes);
  RamWriteBytes(file, raw, bytes);
}

uint64_t RamReadInt(TBmxRamFile& file, int32_t bytes) {
  uint8_t raw[8] = {};
  RamReadBytes(file, raw, bytes);
  return Get(raw, bytes);
}

void RamWriteText(TBmxRamFile& file, std::string_view text) {
  WriteStrRamFile(file, text);
  if (RamFileResult != 0) throw ERamFileShort();
}

std::string RamReadText(TBmxRamFile& file) {
  std::string text;
  ReadStrRamFile(file, text);
  if (RamFileResult != 0) throw ERamFileShort();
  return text;
}

void RamWriteRltnIdxSet(TBmxRamFile& file, const TBmxRltnIdxSet& set) {
  uint8_t raw[32] = {};
  // Eight slots share a byte, lowest bit first: slot 10 is bit 2 of byte 1. RamReadRltnIdxSet uses
  // the same mapping.
  for (size_t slot = 0; slot < 256; ++slot)
    if (set.test(slot)) raw[slot / 8] |= uint8_t(1u << (slot % 8));
  RamWriteBytes(file, raw, 32);
}

TBmxRltnIdxSet RamReadRltnIdxSet(TBmxRamFile& file) {
  uint8_t raw[32];
  RamReadBytes(file, raw, 32);
  TBmxRltnIdxSet set;
  for (size_t slot = 0; slot < 256; ++slot)
    if (raw[slot / 8] & (1u << (slot % 8))) set.set(slot);
  return set;
}

// --- Array definitions ------------------------------------------------------------

void TBmxArrayDef::ToBytes(uint8_t* bytes) const {
  // The bounds start at byte 0, the sizes stand at 40 and 44 and the number of dimensions at 48.
  // Bytes that no field fills are stored as 0.
  std::memset(bytes, 0, StoredSize);
  for (size_t i = 0; i < Bounds.size(); ++i) Put(bytes + 4 * i, uint32_t(Bounds[i]), 4);
  Put(bytes + 40, uint32_t(ElementSize), 4);
  Put(bytes + 44, uint32_t(ByteSize), 4);
  bytes[48] = Dimensions;
}

// Takes the numbers as they stand. A definition from a file must go through MakeArrayDef before it
// is used, which checks the bounds and works out both sizes anew.
TBmxArrayDef TBmxArrayDef::FromBytes(const uint8_t* bytes) {
  TBmxArrayDef def;
  for (size_t i = 0; i < def.Bounds.size(); ++i) def.Bounds[i] = int32_t(uint32_t(Get(bytes + 4 * i, 4)));
  def.ElementSize = int32_t(uint32_t(Get(bytes + 40, 4)));
  def.ByteSize = int32_t(uint32_t(Get(bytes + 44, 4)));
  def.Dimensions = bytes[48];
  return def;
}

// A bound is the last index of its dimension, so -1 means no elements. Bounds 2 and 3 of integers
// give 3 * 4 = 12 elements and 96 bytes. `def` is assigned only on success, so it stays unchanged
// on false.
bool MakeArrayDef(int16_t dataType, const TBmxArrayDef& shape, TBmxArrayDef& def) {
  if (shape.Dimensions < 1 || shape.Dimensions > MaxArrayDimensions) return false;
  int64_t count = 1;
  for (int32_t d = 0; d < shape.Dimensions; ++d) {
    const int32_t bound = shape.Bounds[size_t(d)];
    if (bound < -1) return false;
    count *= int64_t(bound) + 1;
    // Tested after each dimension, so the count is still limited when the next bound is multiplied
    // in.
    if (count > MaxArrayBytes) return false;
  }
  TBmxArrayDef result = shape;
  // Dimensions not in use get bound 0, which GetDimension then answers for them.
  for (int32_t d = shape.Dimensions; d < MaxArrayDimensions; ++d) result.Bounds[size_t(d)] = 0;
  result.ElementSize = ElementSizeOf(dataType);
  // A bit array counts only its first bound, rounded up to whole bytes: bound 8 means 9 bits, (8 +
  // 1 + 7) / 8 = 2 bytes.
  const int64_t bytes =
      dataType == vtBitArray ? (int64_t(shape.Bounds[0]) + 1 + 7) / 8 : count * result.ElementSize;
  if (bytes > MaxArrayBytes) return false;
  result.ByteSize = int32_t(bytes);
  def = result;
  return true;
}

// --- TBmxVariable -------------------------------------------------------------------

TBmxVariable::TBmxVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType)
    : Name(std::move(name)), Unit(unit), DataType(dataType), Flags(flags) {}

TBmxVariable::TBmxVariable(TBmxRamFile& file, uint8_t flags) : Unit(0), DataType(0), Flags(flags) {
  // Name, type and unit must be read in the order of WriteToRamFile. The flags are not stored; the
  // caller supplies them.
  Name = RamReadText(file);
  DataType = int16_t(RamReadInt(file, 2));
  Unit = uint8_t(RamReadInt(file, 1));
}

void TBmxVariable::WriteToRamFile(TBmxRamFile& file) const {
  // The unit has 16 bits in memory but one byte in the file. Testing it before the first write
  // keeps a half-written variable out of the file.
  if (Unit > 255) throw EBmxVariableError("Unit number beyond the stored form");
  RamWriteText(file, Name);
  RamWriteInt(file, uint16_t(DataType), 2);
  RamWriteInt(file, Unit, 1);
}

int16_t GetVarClass(const TBmxVariable* variable) {
  // Statistic functions and definitions are single variables too, so their casts must come before
  // that of the base class. A user aggregate answers 1, null answers 0.
  if (dynamic_cast<const TBmxArrayVariable*>(variable)) return 2;
  if (dynamic_cast<const TBmxStatisticFunction*>(variable)) return 3;
  if (dynamic_cast<const TBmxDefVariable*>(variable)) return 4;
  if (dynamic_cast<const TBmxSingleVariable*>(variable)) return 1;
  return 0;
}

// --- TBmxSingleVariable -----------------------------------------------------------

TBmxSingleVariable::TBmxSingleVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType)
    : TBmxVariable(std::move(name), flags, unit, dataType) {
  CheckType(dataType);
  // A reference not bound yet reads its own default value.
  ValuePtr = std::make_shared<TBmxVariant>();
  Clear();
}

TBmxSingleVariable::TBmxSingleVariable(TBmxRamFile& file, uint8_t flags) : TBmxVariable(file, flags) {
  // The base class has read name, type and unit by now; the 32 bytes of relations follow. The
  // value is not part of this record: it starts at its default, and ReadValueFromRamFile fetches
  // it.
  CheckType(DataType);
  Relations = RamReadRltnIdxSet(file);
  ValuePtr = std::make_shared<TBmxVariant>();
  Clear();
}

void TBmxSingleVariable::CheckType(int16_t type) const {
  // Kind 9 holds a list of record marks, which the mark operations of the
  // store exchange with single variables.
  const bool valid = (type >= 1 && type <= 9) || type == vtDefinition || IsObjectKind(type);
  mrvPrecondition(valid, "Invalid variable data type in TBmxSingleVariable.Create");
}

void TBmxSingleVariable::Clear() {
  TBmxVariant& v = *ValuePtr;
  // A mark list gets its kind by hand after clearing, so that it is a mark list even while empty.
  if (DataType == bvkMarkList) {
    BmxVariantClear(v);
    v.Kind = bvkMarkList;
    return;
  }
  BmxVariantSetDefaultValue(v, DataType);
}

void TBmxSingleVariable::ChangeType(int16_t dataType) {
  // The type must change first, as Clear picks the default value by it.
  DataType = dataType;
  Clear();
}

void TBmxSingleVariable::GetValue(TBmxVariant& value) const { BmxVariantCopy(value, *ValuePtr); }

// Writes into the shared value instead of replacing it, so variables bound to it see the change.
void TBmxSingleVariable::SetValue(const TBmxVariant& value) { BmxVariantCopy(*ValuePtr, value); }

// After the call both variables read and write one value. The binding is to the value the other
// one has now: if that variable is bound elsewhere later, this one keeps the earlier value. A
// variable of another class throws before anything changes.
void TBmxSingleVariable::SetReferencedVariable(TBmxVariable& other) {
  auto* single = dynamic_cast<TBmxSingleVariable*>(&other);
  if (!single) throw EInvalidCast();
  DataType = single->DataType;
  Relations = single->Relations;
  ValuePtr = single->ValuePtr;
}

void TBmxSingleVariable::SetStringValue(std::u16string_view text) {
  if (DataType != bvkString) Incompatible("Incompatible types");
  BmxVariantSetStringValue(Value(), text);
}

void TBmxSingleVariable::SetDoubleValue(double x) {
  if (DataType == bvkReal) {
    BmxVariantSetDoubleValue(Value(), x);
  } else if (DataType == bvkObject) {
    // The real is rounded and its low 32 bits become the handle: 7.0 gives 7. RoundToInt64 keeps
    // values no integer can hold away from the cast.
    BmxVariantSetObjectValue(Value(), bvkObject, uint32_t(RoundToInt64(x)));
  } else {
    Incompatible("Incompatible types");
  }
}

void TBmxSingleVariable::SetOleObjectValue(TBmxAutomationRef object) {
  if (DataType != bvkOleObject) Incompatible("Incompatible types");
  BmxVariantSetOleObjectValue(Value(), std::move(object));
}

void TBmxSingleVariable::SetMarkListValue(const TMarkList& marks) {
  if (DataType != bvkMarkList) Incompatible("Incompatible types");
  // CopyMarkList takes the source first, BmxVariantCopy the target. The kind is set again because
  // SetValue may have left another one.
  CopyMarkList(marks, Value().Marks);
  Value().Kind = bvkMarkList;
}

void TBmxSingleVariable::GetMarkListValue(TMarkList& marks) const {
  if (DataType != bvkMarkList) Incompatible("Incompatible type");
  CopyMarkList(Value().Marks, marks);
}

// These getters read their field without looking at the type, so the caller must choose the one
// that fits. The bits of an integer 1 read as a double are a tiny fraction, not 1.0.
double TBmxSingleVariable::GetDoubleValue() const { return BitsDouble(Value().Word64); }
int16_t TBmxSingleVariable::GetInt16Value() const { return int16_t(uint16_t(Value().Word64)); }
uint32_t TBmxSingleVariable::GetObjectValue() const { return Value().Word32; }
TBmxAutomationRef TBmxSingleVariable::GetOleObjectValue() const { return Value().OleObject; }
std::u16string TBmxSingleVariable::GetStringValue() const { return Value().Text; }

std::string TBmxSingleVariable::GetShortStringValue(int32_t maximum) const {
  std::string s = platform::WideToAnsi(Value().Text);
  // Lengths count bytes after the conversion. 255 is the upper limit in each case: a maximum of
  // 300 gives at most 255, 10 gives at most 10, and a negative one sets no further limit.
  if (s.size() > 255) s.resize(255);
  if (maximum >= 0 && s.size() > size_t(maximum)) s.resize(size_t(maximum));
  return s;
}

void TBmxSingleVariable::WriteToRamFile(TBmxRamFile& file) const {
  TBmxVariable::WriteToRamFile(file);
  RamWriteRltnIdxSet(file, Relations);
}

void TBmxSingleVariable::WriteValueToRamFile(TBmxRamFile& file) const {
  const TBmxVariant& v = Value();
  // The layout must match ReadValueFromRamFile. A date goes out through TageInDatum and comes back
  // through DatumInTage; a date with time is two 4-byte numbers, the date first. Kinds without a
  // stored form write nothing here, while reading them throws.
  switch (DataType) {
    case bvkInteger:
    case bvkReal:
    case bvkTime: RamWriteInt(file, v.Word64, 8); break;
    case bvkString: RamWriteText(file, platform::WideToAnsi(v.Text)); break;
    case bvkDate: RamWriteInt(file, uint32_t(TageInDatum(int32_t(v.Word64))), 4); break;
    case bvkDateTime:
      RamWriteInt(file, v.Word32, 4);
      RamWriteInt(file, uint32_t(v.Word64), 4);
      break;
    default: break;  // no stored form
  }
}

void TBmxSingleVariable::ReadValueFromRamFile(TBmxRamFile& file) {
  // The value is built apart and assigned at the end, so a file that ends early throws before the
  // variable changes.
  TBmxVariant v;
  switch (DataType) {
    case bvkInteger: BmxVariantSetInt64Value(v, int64_t(RamReadInt(file, 8))); break;
    case bvkReal: BmxVariantSetDoubleValue(v, BitsDouble(RamReadInt(file, 8))); break;
    case bvkTime: BmxVariantSetTimeValue(v, int64_t(RamReadInt(file, 8))); break;
    case bvkString: BmxVariantSetStringValue(v, platform::AnsiToWide(RamReadText(file))); break;
    case bvkDate: BmxVariantSetDateValue(v, DatumInTage(int32_t(uint32_t(RamReadInt(file, 4))))); break;
    case bvkDateTime: {
      TBmxTimeStamp ts;
      ts.Date = int32_t(uint32_t(RamReadInt(file, 4)));
      ts.MSecs = int32_t(uint32_t(RamReadInt(file, 4)));
      BmxVariantSetDateTimeValue(v, ts);
      break;
    }
    default: Incompatible("Incompatible type");
  }
  SetValue(v);
}

// --- TBmxDefVariable -------------------------------------------------------------

TBmxDefVariable::TBmxDefVariable(std::string name, const TBmxRltnIdxSet& relations, uint16_t unit)
    : TBmxSingleVariable(std::move(name), vfConstant, unit, vtDefinition) {
  Relations = relations;
}

TBmxDefVariable::TBmxDefVariable(TBmxRamFile& file, uint8_t flags) : TBmxSingleVariable(file, flags) {}

void TBmxDefVariable::SetStringValue(std::u16string_view text) {
  Code.clear();
  Code.reserve(text.size());
  // Each character carries one byte of code, so the low 8 bits are taken without a code page
  // conversion: 0x0112 becomes 0x12.
  for (char16_t c : text) Code.push_back(char(uint8_t(c)));
}

// The code takes the place of the value in the stored form; the base class has no case for
// vtDefinition.
void TBmxDefVariable::ReadValueFromRamFile(TBmxRamFile& file) { Code = RamReadText(file); }
void TBmxDefVariable::WriteValueToRamFile(TBmxRamFile& file) const { RamWriteText(file, Code); }

// --- TBmxStatisticFunction --------------------------------------------------------

TBmxStatisticFunction::TBmxStatisticFunction(std::string name, const TBmxRltnIdxSet& relations, uint16_t unit,
                                             int16_t dataType)
    : TBmxSingleVariable(std::move(name), vfStatistic, unit, dataType) {
  Relations = relations;
  // Must follow the base constructor, since the second character of the name decides whether
  // further values are needed.
  MakeFurtherValues();
}

TBmxStatisticFunction::TBmxStatisticFunction(TBmxRamFile& file, uint8_t flags) : TBmxSingleVariable(file, flags) {
  MakeFurtherValues();
}

void TBmxStatisticFunction::MakeFurtherValues() {
  // The size is tested first because a shorter name has no character at index 1. For the codes 7,
  // 8 and 10 two more values are kept beside the main one; otherwise the pointer stays null.
  if (Name.size() >= 2 && (Name[1] == 7 || Name[1] == 8 || Name[1] == 10))
    FurtherValues = std::make_unique<std::array<TBmxVariant, 2>>();
}

// --- TBmxUserAggregate ------------------------------------------------------------

TBmxUserAggregate::TBmxUserAggregate(std::string name, std::string calculateCode, std::string resetCode,
                                     uint16_t objectHandle, int16_t dataType)
    : TBmxSingleVariable(std::move(name), 0, 0, dataType), ObjectHandle(objectHandle),
      CalculateCode(std::move(calculateCode)), ResetCode(std::move(resetCode)) {}

// --- Arrays ------------------------------------------------------------------------

uint8_t* TBmxArrayValue::Memory() {
  // Makes the memory on first use. A size that differs from the definition also leads here and
  // zeroes everything, so code that changes Def.ByteSize must resize Data itself to keep the
  // elements, as Redim does.
  if (Data.size() != size_t(Def.ByteSize)) Data.assign(size_t(Def.ByteSize), 0);
  return Data.data();
}

TBmxArrayVariable::TBmxArrayVariable(std::string name, uint8_t flags, uint16_t unit, int16_t dataType,
                                     const TBmxArrayDef& shape)
    : TBmxVariable(std::move(name), flags, unit, dataType) {
  TBmxArrayDef def;
  if (!MakeArrayDef(dataType, shape, def)) Incompatible("Invalid type");
  // A string array's texts are made at its first write, as the element
  // memory of the others is: a declared size costs nothing until used.
  ValuePtr = std::make_shared<TBmxArrayValue>(def);
}

TBmxArrayVariable::TBmxArrayVariable(TBmxRamFile& file, uint8_t flags) : TBmxVariable(file, flags) {
  uint8_t raw[TBmxArrayDef::StoredSize];
  RamReadBytes(file, raw, int32_t(sizeof raw));
  TBmxArrayDef def;
  // The stored shape is checked like a new one and its sizes are computed from the bounds, so the
  // sizes in the file have no effect. The elements are not part of this record.
  if (!MakeArrayDef(DataType, TBmxArrayDef::FromBytes(raw), def)) Incompatible("Invalid type");
  ValuePtr = std::make_shared<TBmxArrayValue>(def);
}

void TBmxArrayVariable::WriteToRamFile(TBmxRamFile& file) const {
  TBmxVariable::WriteToRamFile(file);
  uint8_t raw[TBmxArrayDef::StoredSize];
  GetDef().ToBytes(raw);
  RamWriteBytes(file, raw, int32_t(sizeof raw));
}

void TBmxArrayVariable::SetReferencedVariable(TBmxVariable& other) {
  auto* array = dynamic_cast<TBmxArrayVariable*>(&other);
  if (!array) throw EInvalidCast();
  // The definition belongs to the shared value, so a Redim through one variable changes the bounds
  // of both.
  ValuePtr = array->ValuePtr;
}

const TBmxArrayDef& TBmxArrayVariable::GetDef() const { return ValuePtr->Def; }

void TBmxArrayVariable::Clear() {
  // Bounds and allocated memory stay. Memory or texts not made yet are empty vectors, which
  // already read as zero or empty.
  TBmxArrayValue& v = *ValuePtr;
  if (DataType == bvkString) {
    std::fill(v.Texts.begin(), v.Texts.end(), std::string());
  } else if (ElementSizeOf(DataType) > 0 || DataType == vtBitArray) {
    std::fill(v.Data.begin(), v.Data.end(), uint8_t(0));
  }
}

int32_t TBmxArrayVariable::CheckIndices(std::span<const int32_t> indexes) const {
  const TBmxArrayDef& def = GetDef();
  // Indexes beyond the number of dimensions are ignored, missing ones are an error. With bounds 2
  // and 3, (1, 3) passes and (1, 4) does not.
  if (indexes.size() < def.Dimensions) return -err::RangeOverflow;
  for (int32_t d = 0; d < def.Dimensions; ++d)
    if (indexes[size_t(d)] < 0 || indexes[size_t(d)] > def.Bounds[size_t(d)]) return -err::RangeOverflow;
  return 0;
}

int32_t TBmxArrayVariable::GetDimension(int32_t dimension) const {
  // Dimensions are counted from 1. The answer is the last index, not the number of elements, and 0
  // for a dimension outside the range.
  if (dimension < 1 || dimension > MaxArrayDimensions) return 0;
  return GetDef().Bounds[size_t(dimension - 1)];
}

int64_t TBmxArrayVariable::GetItemCount() const {
  const TBmxArrayDef& def = GetDef();
  int64_t count = 1;
  // The bounds have passed MakeArrayDef, which limits the product; a bound of -1 makes it 0.
  for (int32_t d = 0; d < def.Dimensions; ++d) count *= int64_t(def.Bounds[size_t(d)]) + 1;
  return count;
}

int64_t TBmxArrayVariable::ElementNumber(std::span<const int32_t> indexes) const {
  const TBmxArrayDef& def = GetDef();
  if (indexes.size() < def.Dimensions) return -1;
  int64_t n = 0;
  // The last index runs fastest. With bounds 2 and 3, (1, 2) gives 1 * 4 + 2 = 6. The test below
  // is on the resulting number, not on each index as in CheckIndices.
  for (int32_t d = 0; d < def.Dimensions; ++d) n = n * (int64_t(def.Bounds[size_t(d)]) + 1) + indexes[size_t(d)];
  if (n < 0 || n >= GetItemCount()) return -1;
  return n;
}

// Answers null for strings, for bits and for indexes out of range. The call makes the element
// memory if there is none yet, and the address holds only until Redim replaces that memory.
uint8_t* TBmxArrayVariable::GetElementPtr(std::span<const int32_t> indexes) {
  const int32_t size = ElementSizeOf(DataType);
  if (size == 0 || DataType == bvkString) return nullptr;
  const int64_t n = ElementNumber(indexes);
  // The whole element must fit: of 96 bytes, integer 11 starts at 88 = 96 - 8 and is the last one
  // allowed.
  if (n < 0 || n * size > int64_t(GetDef().ByteSize) - size) return nullptr;
  return ValuePtr->Memory() + n * size;
}

int32_t TBmxArrayVariable::GetValueAsVariant(std::span<const int32_t> indexes, TBmxVariant& value) const {
  const TBmxArrayValue& v = *ValuePtr;
  if (DataType == vtBitArray) {
    // The first index is used directly as the bit number, so it needs the test of each index.
    // indexes[0] exists because a valid definition has at least one dimension.
    if (CheckIndices(indexes) != 0) return -err::RangeOverflow;
    const uint8_t* memory = v.PeekMemory();
    const int32_t bit = indexes[0];
    BmxVariantSetInt64Value(value, memory && (memory[bit / 8] & (1u << (bit % 8))) ? 1 : 0);
    return 0;
  }
  const int64_t n = ElementNumber(indexes);
  if (n < 0) return -err::RangeOverflow;
  if (DataType == bvkString) {
    // Texts not made yet are all empty.
    BmxVariantSetStringValue(value, size_t(n) < v.Texts.size() ? platform::AnsiToWide(v.Texts[size_t(n)]) : u"");
    return 0;
  }
  const int32_t size = ElementSizeOf(DataType);
  // A type arrays do not support reads as an empty value and is not an error; SetValueAsVariant
  // likewise accepts a write without effect.
  if (size == 0) {
    BmxVariantClear(value);
    return 0;
  }
  const uint8_t* memory = v.PeekMemory();
  const uint8_t* p = memory ? memory + n * size : nullptr;
  // Reading does not create the memory; without it the element counts as zero bytes.
  const uint64_t raw = p ? Get(p, size) : 0;
  switch (DataType) {
    case bvkInteger: BmxVariantSetInt64Value(value, int64_t(raw)); break;
    case bvkReal: BmxVariantSetDoubleValue(value, BitsDouble(raw)); break;
    case bvkTime: BmxVariantSetTimeValue(value, int64_t(raw)); break;
    case bvkDate: BmxVariantSetDateValue(value, DatumInTage(int32_t(uint32_t(raw)))); break;
    case bvkDateTime:
      // The low 4 bytes are the date and the high 4 the milliseconds, as SetValueAsVariant puts
      // them.
      BmxVariantSetDateTimeValue(value, TBmxTimeStamp{int32_t(uint32_t(raw)), int32_t(uint32_t(raw >> 32))});
      break;
    default: BmxVariantSetObjectValue(value, DataType, uint32_t(raw)); break;
  }
  return 0;
}

int32_t TBmxArrayVariable::SetValueAsVariant(std::span<const int32_t> indexes, const TBmxVariant& value) {
  const int16_t kind = value.Kind;
  // Besides its own kind, a bit or real array takes integers, an integer array takes reals, and
  // class kinds may be mixed. Anything else is refused before memory or texts are made.
  const bool accepted = kind == DataType || (kind == bvkInteger && (DataType == vtBitArray || DataType == bvkReal)) ||
                        (kind == bvkReal && DataType == bvkInteger) || (IsObjectKind(kind) && IsObjectKind(DataType));
  if (!accepted) return -err::TypeMismatch;
  TBmxArrayValue& v = *ValuePtr;
  if (DataType == vtBitArray) {
    if (CheckIndices(indexes) != 0) return -err::RangeOverflow;
    TBmxBitArray bits = BitsOf(v);
    bits.AssignBit(indexes[0], value.Word64 != 0);
    return 0;
  }
  const int64_t n = ElementNumber(indexes);
  if (n < 0) return -err::RangeOverflow;
  if (DataType == bvkString) {
    std::string text = platform::WideToAnsi(value.Text);
    // Sort puts the length into a single byte, so a text may not exceed 255.
    if (text.size() > 255) text.resize(255);
    // The first write makes the texts of all elements at once.
    if (size_t(n) >= v.Texts.size()) v.Texts.resize(size_t(GetItemCount()));
    v.Texts[size_t(n)] = std::move(text);
    return 0;
  }
  const int32_t size = ElementSizeOf(DataType);
  if (size == 0) return 0;
  uint8_t* p = v.Memory() + n * size;
  switch (DataType) {
    case bvkInteger:
      // A real is rounded with halves going to the even neighbour: 2.5 is stored as 2, 3.5 as 4.
      Put(p, uint64_t(kind == bvkReal ? RoundToInt64(BmxVariantGetDouble(value)) : BmxVariantGetInt64(value)), 8);
      break;
    case bvkReal:
      Put(p, DoubleBits(kind == bvkInteger ? double(BmxVariantGetInt64(value)) : BmxVariantGetDouble(value)), 8);
      break;
    case bvkTime: Put(p, value.Word64, 8); break;
    case bvkDate: Put(p, uint32_t(TageInDatum(int32_t(value.Word64))), 4); break;
    case bvkDateTime:
      Put(p, value.Word32, 4);
      Put(p + 4, uint32_t(value.Word64), 4);
      break;
    default: Put(p, value.Word32, 4); break;
  }
  return 0;
}

// Changes the bounds but keeps the number of dimensions. Elements keep their number, not their
// indexes: going from bounds 1, 1 to 1, 2, the element at (1, 0) has number 2 and is then found at
// (0, 2). Answers 0, or 99 for bad bounds or lack of memory.
int32_t TBmxArrayVariable::Redim(const std::array<int32_t, MaxArrayDimensions>& bounds) {
  TBmxArrayValue& v = *ValuePtr;
  TBmxArrayDef shape = v.Def;
  shape.Bounds = bounds;
  TBmxArrayDef def;
  if (!MakeArrayDef(DataType, shape, def)) return 99;
  // GetItemCount() would still answer for the old bounds here.
  int64_t count = 1;
  for (int32_t d = 0; d < def.Dimensions; ++d) count *= int64_t(def.Bounds[size_t(d)]) + 1;
  try {
    // Memory not made yet stays that way; Memory() will later make it in the new size.
    if (!v.Data.empty()) {
      std::vector<uint8_t> data(size_t(def.ByteSize), 0);
      std::memcpy(data.data(), v.Data.data(), std::min(v.Data.size(), data.size()));
      v.Data.swap(data);
    }
    if (DataType == bvkString && !v.Texts.empty()) v.Texts.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return 99;
  }
  // Set only after the allocations have succeeded, so a failure leaves the old bounds with the old
  // elements.
  v.Def = def;
  return 0;
}

int32_t TBmxArrayVariable::Sort(TBmxSorter& sorter, int32_t lastIndex) {
  if (DataType != bvkString) return 44;
  std::vector<std::string>& texts = ValuePtr->Texts;
  // Texts never written are all empty, so there is nothing to sort. Only elements 0 to lastIndex
  // take part; those behind keep their places.
  if (lastIndex < 0 || texts.empty()) return 0;
  const size_t last = std::min(size_t(lastIndex), texts.size() - 1);
  std::vector<std::string> sorted;
  try {
    // The destructor calls ExitSort even when a step below throws.
    struct Run {
      TBmxSorter& S;
      explicit Run(TBmxSorter& s) : S(s) { S.InitSort(); }
      ~Run() { S.ExitSort(); }
    } run(sorter);
    // Elements are a length byte and the text.
    for (size_t i = 0; i <= last; ++i) {
      std::string element(1, char(uint8_t(texts[i].size())));
      element += texts[i];
      sorter.ToSort(element.data(), int16_t(element.size()));
    }
    sorter.SortStart([](const void* x, const void* y, void*, bool&) {
      const auto* a = static_cast<const uint8_t*>(x);
      const auto* b = static_cast<const uint8_t*>(y);
      return StrCmpIAnsi(std::string_view(reinterpret_cast<const char*>(a + 1), a[0]),
                         std::string_view(reinterpret_cast<const char*>(b + 1), b[0])) < 0;
    });
    // Room for the length byte and 255 characters. The length is read back as uint8_t because a
    // plain char may be negative above 127.
    char buffer[256];
    while (!sorter.SortEmpty()) {
      sorter.FromSort(buffer);
      sorted.emplace_back(buffer + 1, uint8_t(buffer[0]));
    }
  } catch (const std::exception&) {
    return 99;
  }
  // The texts are replaced only when the sorter gave back as many as it got; before that, a
  // failure leaves the array as it was.
  if (sorted.size() != last + 1) return 99;
  std::move(sorted.begin(), sorted.end(), texts.begin());
  return 0;
}

// Only for integer and real arrays, whose elements take 8 bytes; the caller keeps `element` below
// the item count.
int64_t TBmxArrayVariable::ReadNumber(int64_t element, bool& isReal) const {
  isReal = DataType == bvkReal;
  const uint8_t* memory = ValuePtr->PeekMemory();
  const uint64_t raw = memory ? Get(memory + element * 8, 8) : 0;
  return isReal ? RoundToInt64(BitsDouble(raw)) : int64_t(raw);
}

void TBmxArrayVariable::WriteNumber(int64_t element, int64_t integer, double real) {
  uint8_t* p = ValuePtr->Memory() + element * 8;
  // The caller passes the number in both forms, and the type of the array picks the one to store.
  Put(p, DataType == bvkReal ? DoubleBits(real) : uint64_t(integer), 8);
}

void TBmxArrayVariable::GetBookmarkList(TBmxBookmarkList& list) const {
  if (DataType == bvkInteger || DataType == bvkReal) {
    const int64_t count = GetItemCount();
    for (int64_t i = 0; i < count; ++i) {
      bool isReal = false;
      const int64_t n = ReadNumber(i, isReal);
      // Zero and negative numbers are passed over and the loop goes on: 5, 0, 7 gives 5 and 7.
      // GetMarkListValue would stop at the 0.
      if (n > 0) list.Append(int32_t(uint32_t(n)));
    }
  } else if (DataType == vtBitArray) {
    const uint8_t* memory = ValuePtr->PeekMemory();
    if (!memory) return;
    // Bit i stands for the number i; bit 0 is left out.
    for (int32_t i = 1; i <= GetDef().Bounds[0]; ++i)
      if (memory[i / 8] & (1u << (i % 8))) list.Append(i);
  }
}

void TBmxArrayVariable::SetBookmarkList(const TBmxBookmarkList& list) {
  if (DataType == bvkInteger || DataType == bvkReal) {
    if (GetItemCount() < list.GetCount()) {
      // The first dimension takes the whole list and the others shrink to one element: 20 entries
      // give a first bound of 19. An array that is large enough keeps its bounds, and elements
      // behind the last entry keep their values.
      std::array<int32_t, MaxArrayDimensions> bounds{};
      bounds[0] = list.GetCount() - 1;
      if (Redim(bounds) != 0) return;
    }
    const int64_t count = GetItemCount();
    int64_t element = 0;
    for (int32_t i = list.FindFirst(); i >= 0 && element < count; i = list.FindNext(i), ++element)
      WriteNumber(element, list.GetItem(i), list.GetItem(i));
  } else if (DataType == vtBitArray) {
    TBmxBitArray bits = BitsOf(*ValuePtr);
    // Bits already set stay set; the list is added to them.
    for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) bits.SetBit(list.GetItem(i));
  }
}

void TBmxArrayVariable::GetMarkListValue(TMarkList& marks) const {
  if (DataType == bvkInteger || DataType == bvkReal) {
    const int64_t count = GetItemCount();
    for (int64_t i = 0; i < count; ++i) {
      bool isReal = false;
      const int64_t n = ReadNumber(i, isReal);
      // The first 0 ends the list. Negative numbers, those beyond 32 bits and repeated ones are
      // skipped: with an empty list at the start, 5, 5, -1, 9, 0, 4 marks 5 and 9.
      if (n == 0) break;
      if (n > 0 && n <= std::numeric_limits<int32_t>::max() && !TestMark(marks, int32_t(n)))
        SetMark(marks, int32_t(n));
    }
  } else if (DataType == vtBitArray) {
    const uint8_t* memory = ValuePtr->PeekMemory();
    if (!memory) return;
    for (int32_t i = 1; i <= GetDef().Bounds[0]; ++i)
      if (memory[i / 8] & (1u << (i % 8))) SetMark(marks, i);
  } else {
    Incompatible("Incompatible type");
  }
}

void TBmxArrayVariable::SetMarkListValue(const TMarkList& marks) {
  if (DataType == bvkInteger || DataType == bvkReal) {
    const int64_t count = GetItemCount();
    int64_t element = 0;
    // Unlike SetBookmarkList this does not enlarge the array: marks beyond the item count are
    // dropped. In an array cleared before, the 0 behind the last mark is what ends
    // GetMarkListValue.
    for (const TMarkNode* m = marks.First; m && element < count; m = m->Next, ++element)
      WriteNumber(element, m->Value, m->Value);
  } else if (DataType == vtBitArray) {
    TBmxBitArray bits = BitsOf(*ValuePtr);
    for (const TMarkNode* m = marks.First; m; m = m->Next) bits.SetBit(m->Value);
  } else {
    Incompatible("Invalid type");
  }
}

}  // namespace brenmox::bmxvars
