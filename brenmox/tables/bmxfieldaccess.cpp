// Record field access of TBmxRelation: typed reads and writes, whole values,
// native bytes, texts, links and relations, block numbers and the generic
// transfer in seven forms.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxmath.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Returned by GetRecordField and SetRecordField when a form does not suit the column or a value
// cannot be taken over. It is negative, so SetRecordField's test for results below zero stops
// before the null byte is written.
constexpr int16_t kRefused = -14;

std::string Narrow(std::u16string_view text) { return platform::WideToAnsi(text); }
std::u16string Widen(std::string_view text) { return platform::AnsiToWide(text); }

// A type number outside BmxDataTypeNames gives an empty name instead of an index past the table,
// so an error message can be built for unknown column types too.
std::string TypeName(int16_t type) {
  return type >= 0 && type < int16_t(BmxDataTypeNames.size()) ? std::string(BmxDataTypeNames[std::size_t(type)])
                                                               : std::string();
}

// A text that is a whole integer in the platform's parsing (optional sign,
// decimal digits).
bool ParseInteger(std::string_view text, int64_t& value) { return platform::TryStrToInt64(text, value); }

// A number with "." as decimal point.
bool ParseReal(std::string_view text, double& value) {
  // StringToFloat takes wide text, so each character is widened singly, which is enough for
  // digits, sign and point. Its result 0 means the whole conversion succeeded.
  return StringToFloat(std::u16string(text.begin(), text.end()), value) == 0;
}

// Writes into a caller's buffer of `size` bytes; false when it does not fit.
class TDestination {
public:
  // Keeps only the pointer and the size; the buffer belongs to the caller and must outlive this
  // object. The methods below test Size before they write.
  TDestination(void* buffer, int32_t size) : Buffer(static_cast<uint8_t*>(buffer)), Size(size) {}
  bool Bytes(const void* bytes, int32_t n) {
    // All or nothing: a real (8 bytes) for a 4-byte buffer returns false and leaves the buffer
    // untouched. With n = 0 the buffer is not touched either, but the result is true.
    if (n < 0 || n > Size) return false;
    if (n > 0) std::memcpy(Buffer, bytes, std::size_t(n));
    return true;
  }
  bool Int32(int32_t v) { return Bytes(&v, 4); }
  bool Real(double v) { return Bytes(&v, 8); }
  bool Int64(int64_t v) { return Bytes(&v, 8); }
  // Zero-terminated, cut to the buffer.
  bool Text(std::string_view text) {
    // Even an empty text needs one byte for its terminator. With Size 5, "Hamburg" is stored as
    // "Hamb" and a zero; with Size 1 just the zero is written.
    if (Size < 1) return false;
    const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(Size - 1));
    std::memcpy(Buffer, text.data(), n);
    Buffer[n] = 0;
    return true;
  }
  // A length byte and at most 255 characters, cut to the buffer.
  bool ShortString(std::string_view text) {
    if (Size < 1) return false;
    // Three limits apply: the text, the 255 that a length byte can count, and the buffer less that
    // byte. Size 10 leaves room for 9 characters, Size 300 still stores no more than 255.
    const std::size_t n = std::min<std::size_t>({text.size(), 255, std::size_t(Size - 1)});
    Buffer[0] = uint8_t(n);
    std::memcpy(Buffer + 1, text.data(), n);
    return true;
  }
  // Zero-terminated wide text of at most `maxChars` characters, cut to the
  // buffer.
  bool WideText(std::u16string_view text, int32_t maxChars) {
    if (Size < 2) return false;
    // Two bytes per character, with one character kept back for the terminator: Size 10 gives 10 /
    // 2 - 1 = 4 characters, and an odd Size 11 gives 4 as well. A negative maxChars counts as 0,
    // since the conversion to size_t would otherwise make it huge.
    const std::size_t n = std::min<std::size_t>({text.size(), std::size_t(std::max(maxChars, 0)),
                                                 std::size_t(Size / 2 - 1)});
    // Copied through memcpy because the caller's byte buffer need not be aligned for 16-bit
    // access.
    for (std::size_t i = 0; i < n; ++i) std::memcpy(Buffer + 2 * i, &text[i], 2);
    std::memset(Buffer + 2 * n, 0, 2);
    return true;
  }
  // A 16-bit count and the characters, at most `maxChars`, cut to the
  // buffer.
  bool XString(std::u16string_view text, int32_t maxChars) {
    if (Size < 2) return false;
    // The count takes the place that the terminator has in WideText, so the same Size / 2 - 1
    // characters fit. Nothing ends the text but its count.
    const std::size_t n = std::min<std::size_t>({text.size(), std::size_t(std::max(maxChars, 0)),
                                                 std::size_t(Size / 2 - 1)});
    const uint16_t count = uint16_t(n);
    std::memcpy(Buffer, &count, 2);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(Buffer + 2 + 2 * i, &text[i], 2);
    return true;
  }

private:
  uint8_t* Buffer;
  int32_t Size;
};

// The source of SetRecordField in its form.
std::string SourceText(const void* source, int16_t form) {
  const auto* p = static_cast<const uint8_t*>(source);
  if (form == rffShortString) return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
  if (form == rffWideText) {
    std::u16string w;
    for (const uint8_t* q = p;; q += 2) {
      char16_t c;
      std::memcpy(&c, q, 2);
      if (c == 0) break;
      w.push_back(c);
    }
    return Narrow(w);
  }
  return std::string(reinterpret_cast<const char*>(p));
}

// Reads the same layout as the wide branch of SourceText but keeps the characters wide. Used for
// wide string columns and link texts, where a detour through the ANSI code page could lose
// characters.
std::u16string SourceWideText(const void* source) {
  std::u16string w;
  for (const uint8_t* q = static_cast<const uint8_t*>(source);; q += 2) {
    char16_t c;
    std::memcpy(&c, q, 2);
    if (c == 0) break;
    w.push_back(c);
  }
  return w;
}

// Reads a plain value at any alignment. T has to match the form the caller announced, and the
// source must hold sizeof(T) bytes.
template <class T>
T SourceValue(const void* source) {
  T v;
  std::memcpy(&v, source, sizeof v);
  return v;
}

// The forms that SourceText can decode by themselves; rffNative is left out because its layout
// depends on the column type.
bool IsTextForm(int16_t form) { return form == rffText || form == rffShortString || form == rffWideText; }

}  // namespace

// --- Typed access ----------------------------------------------------------------------------------

#define BMX_FIELD_ARGS(column) \
  uint32_t(GetFieldPos(column)), uint32_t(GetFieldSize(column)), GetNullable(column), \
      const_cast<TBmxRelation*>(this)->GetFileVersion()

// The typed accessors share one pattern: BMX_FIELD_ARGS supplies position, size, nullability and
// file version of the column, and a Read or Write helper does the decoding. The bool result tells
// whether the field is defined. The macro casts const away so that these const readers can call
// GetFileVersion.
bool TBmxRelation::GetInt16(TConstRecordBuffer record, int32_t column, int16_t& value) const {
  return ReadInt16(record, BMX_FIELD_ARGS(column), value);
}
// The setters take isNull before the value, the Write helpers take it after. A bool and a number
// convert into each other silently, so exchanged arguments would still compile.
void TBmxRelation::SetInt16(TRecordBuffer record, int32_t column, bool isNull, int16_t value) {
  WriteInt16(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetInt32(TConstRecordBuffer record, int32_t column, int32_t& value) const {
  return ReadInt32(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetInt32(TRecordBuffer record, int32_t column, bool isNull, int32_t value) {
  WriteInt32(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetInt64(TConstRecordBuffer record, int32_t column, int64_t& value) const {
  return ReadInt64(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetInt64(TRecordBuffer record, int32_t column, bool isNull, int64_t value) {
  WriteInt64(record, BMX_FIELD_ARGS(column), value, isNull);
}
// The null byte is the last byte of the field. For a nullable column at position 10 with size 2,
// the value is byte 10 and the flag byte 11; a flag of 0 means null and yields 0 and false.
bool TBmxRelation::GetUInt8(TConstRecordBuffer record, int32_t column, uint8_t& value) const {
  const uint32_t pos = uint32_t(GetFieldPos(column));
  if (GetNullable(column) && TMrvMemory::ReadUInt8(record, pos + uint32_t(GetFieldSize(column)) - 1) == 0) {
    value = 0;
    return false;
  }
  value = TMrvMemory::ReadUInt8(record, pos);
  return true;
}
void TBmxRelation::SetUInt8(TRecordBuffer record, int32_t column, bool isNull, uint8_t value) {
  WriteUInt8(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetDouble(TConstRecordBuffer record, int32_t column, double& value) const {
  return ReadDouble(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetDouble(TRecordBuffer record, int32_t column, bool isNull, double value) {
  WriteDouble(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetLink(TConstRecordBuffer record, int32_t column, int32_t& value) const {
  return ReadLink(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetLink(TRecordBuffer record, int32_t column, bool isNull, int32_t value) {
  WriteLink(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetTicks(TConstRecordBuffer record, int32_t column, int64_t& value) const {
  return ReadTicks(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetTicks(TRecordBuffer record, int32_t column, bool isNull, int64_t value) {
  WriteTicks(record, BMX_FIELD_ARGS(column), value, isNull);
}
// The two halves are read before the null byte is tested, so value is filled even when the result
// is false. Callers that care about null must go by the result, not by the content.
bool TBmxRelation::GetTimeStamp(TConstRecordBuffer record, int32_t column, TBmxTimeStamp& value) const {
  const uint32_t pos = uint32_t(GetFieldPos(column));
  value.Date = TMrvMemory::ReadInt32(record, pos);
  value.MSecs = TMrvMemory::ReadInt32(record, pos + 4);
  return !(GetNullable(column) && TMrvMemory::ReadUInt8(record, pos + uint32_t(GetFieldSize(column)) - 1) == 0);
}
void TBmxRelation::SetTimeStamp(TRecordBuffer record, int32_t column, bool isNull, const TBmxTimeStamp& value) {
  WriteTimeStamp(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetGuid(TConstRecordBuffer record, int32_t column, TGUID& value) const {
  return ReadGuid(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetGuid(TRecordBuffer record, int32_t column, bool isNull, const TGUID& value) {
  WriteGuid(record, BMX_FIELD_ARGS(column), value, isNull);
}
// A char column holds a single character, and a zero character reads as an empty string. The
// result comes from ReadChar, so a defined field can still give an empty text.
bool TBmxRelation::GetAnsiString(TConstRecordBuffer record, int32_t column, std::string& value) const {
  if (GetDataType(column) == bctChar) {
    char c = 0;
    const bool defined = ReadChar(record, BMX_FIELD_ARGS(column), c);
    value = c == 0 ? std::string() : std::string(1, c);
    return defined;
  }
  return ReadAnsiString(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetAnsiString(TRecordBuffer record, int32_t column, bool isNull, std::string_view value) {
  if (GetDataType(column) == bctChar) {
    // A char column cannot hold an empty text, so a blank is passed on instead. The generic
    // transfer differs here: TFieldWriter::CharColumn passes a zero character for an empty text.
    WriteChar(record, BMX_FIELD_ARGS(column), value.empty() ? ' ' : value[0], isNull);
    return;
  }
  WriteAnsiString(record, BMX_FIELD_ARGS(column), value, isNull);
}
bool TBmxRelation::GetWideString(TConstRecordBuffer record, int32_t column, std::u16string& value) const {
  return ReadWideString(record, BMX_FIELD_ARGS(column), value);
}
void TBmxRelation::SetWideString(TRecordBuffer record, int32_t column, bool isNull, std::u16string_view value) {
  WriteWideString(record, BMX_FIELD_ARGS(column), value, isNull);
}

// --- Whole values ---------------------------------------------------------------------------------------

void TBmxRelation::GetField(TConstRecordBuffer record, int32_t column, TBmxVariant& value) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  // Works from the definition at hand, which needs one lookup, where BMX_FIELD_ARGS would look the
  // column up again for its arguments.
  ReadBmxVariant(record, def.ColumnType, uint32_t(def.Position), uint32_t(def.Size), def.GetHasNullByte(),
                 GetFileVersion(), value);
}

// Stores a variant of any kind, converting it to the column's base kind where they differ.
// Failures that are returned are negative. Success is not always 0: after a conversion the
// converter's result is returned, and after an enum name its number, so callers should test for
// values below zero.
int16_t TBmxRelation::PutField(TRecordBuffer record, int32_t column, const TBmxVariant& value) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const int16_t type = def.ColumnType;
  const bool isNull = BmxVariantIsNull(value);
  // Checked before anything is written, so a refused null leaves the record unchanged. The error
  // is both reported through Error and returned.
  if (isNull && !def.GetNullable()) {
    Error(err::NullNotAllowed, def.Name);
    return -err::NullNotAllowed;
  }
  // Writes in the column's own type whatever kind the variant has. A negative result is turned
  // into RangeOverflow by the callers below that look at it.
  auto write = [&](const TBmxVariant& v) { return WriteBmxVariant(record, type, BMX_FIELD_ARGS(column), v); };
  switch (type) {
    // Memo and blob contents live in blocks outside the record and are not stored by this route;
    // the call succeeds without changing the record.
    case bctMemo:
    case bctBlob:
    case bctWideMemo: return 0;
    // A link stores a record id. An integer is taken as that id, a text is looked up in the linked
    // relation and appended there if missing, and a real is converted when a solver is present.
    // For other kinds, null included, v is written as it was constructed.
    case bctLink: {
      TBmxVariant v;
      if (value.Kind == bvkInteger) {
        BmxVariantCopy(v, value);
      } else if (value.Kind == bvkString) {
        BmxVariantSetInt64Value(v, ReplaceLink(column, value.Text));
      } else if (value.Kind == bvkReal && Services->GetSolver()) {
        Services->GetSolver()->ConvertVariant(v, value, GetNullable(column), bvkInteger);
      }
      write(v);
      return 0;
    }
    // A relation column keeps its content as pairs in another relation, not as bytes in this
    // record. Null is passed as an empty text, which adds no pair and removes none.
    case bctRelation: ReplaceRel(record, column, isNull ? std::u16string_view() : value.Text); return 0;
    default: break;
  }
  // Null and values that already have the base kind need no conversion, so this path works without
  // a solver.
  if (isNull || value.Kind == GetBaseType(type)) return write(value) < 0 ? int16_t(-err::RangeOverflow) : 0;
  TBmxVariant converted;
  int16_t result;
  // An enum given as text is resolved by name. Valid numbers start at 1, so anything lower means
  // the name is unknown and nothing is written.
  if (type == bctEnum && value.Kind == bvkString) {
    result = GetEnumValue(column, Narrow(value.Text));
    if (result < 1) return -err::UnknownIdentifier;
    BmxVariantSetInt64Value(converted, result);
  } else {
    // Without a solver there is no way to convert, and this is signalled by an exception rather
    // than a return code. Callers that work without a solver must pass the base kind or be ready
    // to catch it.
    TBmxCoreSolver* solver = Services->GetSolver();
    if (!solver) throw ETypeMismatch("Type mismatch");
    result = solver->ConvertVariant(converted, value, GetNullable(column), GetBaseType(type));
    if (result < 0) return result;
  }
  if (write(converted) < 0) return -err::RangeOverflow;
  return result;
}

// Hands out the stored bytes without interpreting them. The length is clamped to the fixed size of
// the native variant, and a negative data size becomes 0. The null byte is not part of the copy;
// it comes back as the result.
bool TBmxRelation::GetFieldNative(TConstRecordBuffer record, int32_t column, TBmxNativeVariant& value) const {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const uint32_t n = uint32_t(std::clamp(def.GetDataSize(), 0, int32_t(value.size())));
  TMrvMemory::Copy(record, uint32_t(def.Position), value, 0, n);
  return !(def.GetHasNullByte() && TMrvMemory::ReadUInt8(record, uint32_t(def.Position + def.Size - 1)) == 0);
}

// The counterpart of GetFieldNative. The bytes are copied even when isNull is set, and only the
// null byte then marks the field as null. For a column without a null byte isNull has no effect.
void TBmxRelation::SetFieldNative(TRecordBuffer record, int32_t column, bool isNull, const TBmxNativeVariant& value) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const uint32_t n = uint32_t(std::clamp(def.GetDataSize(), 0, int32_t(value.size())));
  TMrvMemory::Copy(value, 0, record, uint32_t(def.Position), n);
  if (def.GetHasNullByte()) TMrvMemory::WriteUInt8(record, uint32_t(def.Position + def.Size - 1), isNull ? 0 : 1);
}

// Copies one field between records whose definitions may differ, for example between two layouts
// of a table. Equal type and data size allow a plain byte copy; anything else goes through a
// variant. sourceLevel is the file version of the source record and matters only on the variant
// path; the destination uses this relation's version.
int16_t TBmxRelation::CopyField(TConstRecordBuffer source, const TBmxColumnDef& sourceDef, int32_t column,
                                TRecordBuffer destination, int16_t sourceLevel) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  if (def.ColumnType == sourceDef.ColumnType && def.GetDataSize() == sourceDef.GetDataSize()) {
    // Both columns inside their records (as they are but in a damaged
    // definition): the bytes are moved without a range check each.
    if (def.GetDataSize() >= 0 && sourceDef.Position >= 0 && def.Position >= 0 &&
        std::size_t(sourceDef.Position) + std::size_t(sourceDef.Size) <= source.size() &&
        std::size_t(def.Position) + std::size_t(def.Size) <= destination.size()) {
      // memmove allows the two ranges to overlap, as they can when both buffers are the same
      // record.
      std::memmove(destination.data() + def.Position, source.data() + sourceDef.Position,
                   std::size_t(def.GetDataSize()));
      // The null byte is derived anew instead of being copied along, because either side may lack
      // it. A source without one counts as defined, so a nullable destination gets 1. With a
      // source at position 8 and size 5, the flag is read from byte 12.
      const bool defined =
          !sourceDef.GetHasNullByte() || source[std::size_t(sourceDef.Position + sourceDef.Size - 1)] != 0;
      if (def.GetHasNullByte()) destination[std::size_t(def.Position + def.Size - 1)] = defined ? 1 : 0;
      return 0;
    }
    // The same copy through TMrvMemory, for definitions that failed the range test above. Changes
    // to the null byte rule have to be made in both branches.
    TMrvMemory::Copy(source, uint32_t(sourceDef.Position), destination, uint32_t(def.Position),
                     uint32_t(def.GetDataSize()));
    const bool defined = !sourceDef.GetHasNullByte() ||
                         TMrvMemory::ReadUInt8(source, uint32_t(sourceDef.Position + sourceDef.Size - 1)) != 0;
    if (def.GetHasNullByte()) TMrvMemory::WriteUInt8(destination, uint32_t(def.Position + def.Size - 1), defined);
    return 0;
  }
  // With different types or sizes the bytes mean different things, so the value is read by the
  // source's type and file version and written by this column's.
  TBmxVariant value;
  ReadBmxVariant(source, sourceDef.ColumnType, uint32_t(sourceDef.Position), uint32_t(sourceDef.Size),
                 sourceDef.GetHasNullByte(), sourceLevel, value);
  WriteBmxVariant(destination, def.ColumnType, BMX_FIELD_ARGS(column), value);
  return 0;
}

// --- Texts ---------------------------------------------------------------------------------------------

namespace {
// Written into the caller's string: a reader that asks for the text of
// every row keeps one buffer instead of a new string per value.
template <class T>
void AssignNumber(std::string& text, T value) {
  // The longest 64-bit number, -9223372036854775808, has 20 characters, so 24 are enough and the
  // error code of to_chars needs no test. A uint8_t is also written as a number: 65 becomes "65",
  // not "A".
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.assign(digits, end);
}
}  // namespace

// Gives the field as display text. The result is 1 when there is a text and 0 when there is none;
// text is cleared first, so a null field leaves it empty. An existing buffer is reused across
// calls.
int16_t TBmxRelation::GetAsStringA(TConstRecordBuffer record, int32_t column, std::string& text) const {
  const TBmxColumnDef& def = *GetColumnDef(column);
  text.clear();
  bool defined = false;
  // The numbers are read through the definition at hand: by column number
  // every argument would look it up again.
  const uint32_t pos = uint32_t(def.Position), size = uint32_t(def.Size);
  const bool nullable = def.GetHasNullByte();
  const int16_t level = const_cast<TBmxRelation*>(this)->GetFileVersion();
  switch (def.ColumnType) {
    case bctChar:
    // Character columns are the exception to the rule at the end: a defined but empty string still
    // returns 1, so callers can tell it from null.
    case bctString: return GetAnsiString(record, column, text) || !text.empty() ? 1 : 0;
    case bctSmallInt: {
      int16_t v;
      if (ReadInt16(record, pos, size, nullable, level, v)) AssignNumber(text, v);
      break;
    }
    case bctByte: {
      uint8_t v;
      if (GetUInt8(record, column, v)) AssignNumber(text, v);
      break;
    }
    case bctLongInt:
    case bctRecordId: {
      int32_t v;
      if (ReadInt32(record, pos, size, nullable, level, v)) AssignNumber(text, v);
      break;
    }
    case bctLink: {
      int32_t v;
      if (ReadLink(record, pos, size, nullable, level, v)) AssignNumber(text, v);
      break;
    }
    case bctHugeInt: {
      int64_t v;
      if (ReadInt64(record, pos, size, nullable, level, v)) AssignNumber(text, v);
      break;
    }
    case bctFloat: {
      double v;
      // The number of decimals is kept only in number column definitions; a float column with
      // another definition class is shown with two.
      const auto* number = dynamic_cast<const TBmxNumberColumnDef*>(&def);
      if (GetDouble(record, column, v)) text = BmxFloatToStr(v, number ? number->Decimals : int16_t(2));
      break;
    }
    case bctBoolean: {
      uint8_t v;
      if (GetUInt8(record, column, v)) text = v == 0 ? "False" : "True";
      break;
    }
    case bctDate: {
      int32_t v;
      // A stored 0 stands for no date, so it gives an empty text and the result 0 even if the null
      // byte says defined.
      if (GetInt32(record, column, v) && v != 0) text = DatumToString(v);
      break;
    }
    case bctMemo:
    case bctWideMemo:
    case bctBlob: {
      // Shows a fixed word when a block exists, not the content, so that listing rows does not
      // read blocks. The content comes from ReadMemoString or ReadBlobData.
      int32_t block = 0;
      GetBlockIdx(record, column, block);
      if (block > 0) text = def.ColumnType == bctBlob ? "Blob" : "Memo";
      break;
    }
    case bctEnum: {
      uint8_t v;
      if (ReadEnum(record, BMX_FIELD_ARGS(column), v)) text = GetEnumString(column, v);
      break;
    }
    case bctTime: {
      int64_t v;
      if (GetTicks(record, column, v)) text = BmxTicksToString(4, v);
      break;
    }
    case bctTimeStamp: {
      TBmxTimeStamp ts;
      if (GetTimeStamp(record, column, ts)) text = BmxTimeStampToString(ts, 4);
      break;
    }
    case bctWideString: {
      std::u16string w;
      // The two text readers call each other, but without a loop: GetAsStringW answers wide string
      // columns itself and comes back here only for other types.
      const int16_t r = GetAsStringW(record, column, w);
      text = Narrow(w);
      return r;
    }
    case bctGuid: {
      TGUID g;
      if (GetGuid(record, column, g)) text = GuidToString(g);
      break;
    }
    default: break;
  }
  (void)defined;
  return text.empty() ? 0 : 1;
}

// Wide columns are read directly, without a pass through ANSI; other types are formatted by
// GetAsStringA and widened.
int16_t TBmxRelation::GetAsStringW(TConstRecordBuffer record, int32_t column, std::u16string& text) const {
  const int16_t type = GetDataType(column);
  if (type == bctWideString) return GetWideString(record, column, text) ? 1 : 0;
  // For these two types the caller's text keeps its former content, so go by the result 0 and not
  // by the text.
  if (type == 14 || type == 15) return 0;
  std::string narrow;
  const int16_t r = GetAsStringA(record, column, narrow);
  text = Widen(narrow);
  return r;
}

// Reports the text together with the name of the column type, then returns the negated error
// number, so that callers can report and leave in one statement.
int16_t TBmxRelation::ConversionError(int32_t column, std::string_view text) {
  Error(err::NumberExpected, std::string(text) + " -> " + TypeName(GetDataType(column)));
  return -err::NumberExpected;
}

// Parses a text by the column's type and stores it. It reports nothing itself: a failed conversion
// sets error and returns the negative number, and SetAsStringA makes the report. Parsing comes
// before storing, so a text that fails here leaves the field as it was.
int16_t TBmxRelation::SetAsStringCore(TRecordBuffer record, int32_t column, bool isNull, std::string_view text,
                                      std::string& error) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const int16_t type = def.ColumnType;
  // For these types an empty text is a value of its own. For the others it means null: "" on a
  // long integer column stores a null, not a conversion error.
  const bool keepsEmpty = type == bctChar || type == bctString || type == bctEnum || type == bctWideString;
  const bool null = isNull || (text.empty() && !keepsEmpty);
  auto fail = [&]() -> int16_t {
    error = "conversion";
    return -err::NumberExpected;
  };
  // For null the text is not parsed and x keeps the 0 it was initialised with.
  auto readReal = [&](double& x) { return null || ParseReal(text, x); };
  switch (type) {
    case bctChar:
    case bctString: SetAnsiString(record, column, isNull, text); return 0;
    case bctSmallInt:
    case bctByte:
    case bctLongInt:
    case bctRecordId:
    case bctLink: {
      // Whole numbers are parsed as reals and then rounded, so "12.0" is accepted for an integer
      // column.
      double x = 0;
      if (!readReal(x)) return fail();
      const int32_t n = null ? 0 : RRound(x);
      // A number beyond the column's range would be stored cut to its
      // bytes, as some other number.
      const bool fits = type == bctSmallInt ? n >= -32768 && n <= 32767 : type == bctByte ? n >= 0 && n <= 255 : true;
      // For small integers and bytes the rounded number is tested: 40000 fails for a small
      // integer, 256 for a byte. For the 32-bit types fits is true, and the test on x does the
      // work, because n has already been narrowed: 3000000000 is refused here.
      if (!fits || (!null && std::fabs(x) > 2147483647.0)) return fail();
      if (type == bctSmallInt) SetInt16(record, column, null, int16_t(n));
      else if (type == bctByte) SetUInt8(record, column, null, uint8_t(n));
      else if (type == bctLink) SetLink(record, column, null, n);
      else SetInt32(record, column, null, n);
      return 0;
    }
    case bctFloat: {
      double x = 0;
      if (!readReal(x)) return fail();
      SetDouble(record, column, null, x);
      return 0;
    }
    case bctBoolean:
      // The comparison is exact, including case. Any other text is stored as 0 and does not count
      // as a failed conversion.
      SetUInt8(record, column, null, !null && (text == "Ja" || text == "True") ? 1 : 0);
      return 0;
    case bctDate: {
      int32_t packed = 0;
      if (!null) {
        TBmxTimeStamp ts;
        if (StringToBmxTimeStamp(text, ts) != 0) return fail();
        // A date column has no time of day, so the time is rounded to the nearer day. 43200000
        // milliseconds are 12 hours: noon itself keeps the date, 18:00 (64800000) moves to the
        // next day. The step is taken on a day count and converted back, which carries it
        // correctly over the end of a month or year.
        packed = ts.MSecs > 43200000 ? TageInDatum(DatumInTage(ts.Date) + 1) : ts.Date;
      }
      SetInt32(record, column, null, packed);
      return 0;
    }
    case bctEnum: {
      uint8_t v = 0;
      if (!text.empty()) {
        // A single character with code 0 to 15 or 255 is taken as the stored number itself.
        // Anything else is a name: the text "3" has code 51 and therefore goes to GetEnumValue. A
        // name must resolve to 1 to 255, as the column has one byte.
        const uint8_t c = uint8_t(text[0]);
        if (text.size() == 1 && (c <= 15 || c == 255)) {
          v = c;
        } else {
          const int16_t e = GetEnumValue(column, text);
          if (e <= 0 || e > 255) return fail();
          v = uint8_t(e);
        }
      }
      // Passes isNull and not null: an empty enum text is stored as a defined 0 unless the caller
      // asked for null.
      SetUInt8(record, column, isNull, v);
      return 0;
    }
    case bctTime: {
      int64_t ticks = 0;
      if (!null) {
        TBmxTimeStamp ts;
        if (StringToBmxTimeStamp(text, ts) != 0) return fail();
        // Only the time part of the parsed time stamp is used. MSecs is widened before the
        // multiplication, so the product is formed in 64 bits.
        ticks = int64_t(ts.MSecs) * TicksPerMSec;
      }
      SetTicks(record, column, null, ticks);
      return 0;
    }
    case bctTimeStamp: {
      TBmxTimeStamp ts;
      if (!null && StringToBmxTimeStamp(text, ts) != 0) return fail();
      SetTimeStamp(record, column, null, null ? TBmxTimeStamp{} : ts);
      return 0;
    }
    // No loop arises: SetAsStringW stores wide string columns itself and calls SetAsStringA only
    // for other types.
    case bctWideString: return SetAsStringW(record, column, isNull, Widen(text));
    case bctHugeInt: {
      int64_t n = 0;
      // Parsed as an integer, not through a real as the 32-bit types are, because a double is
      // exact only up to 2^53 and would change longer numbers. In turn "12.5" is refused here.
      if (!null && !ParseInteger(text, n)) return fail();
      SetInt64(record, column, null, n);
      return 0;
    }
    case bctGuid: {
      TGUID g;
      if (!null && !StringToGuid(text, g)) return fail();
      SetGuid(record, column, null, null ? TGUID{} : g);
      return 0;
    }
    default: return 0;  // memo, blob, relation and the types without a value
  }
}

int16_t TBmxRelation::SetAsStringA(TRecordBuffer record, int32_t column, bool isNull, std::string_view text) {
  std::string error;
  try {
    const int16_t r = SetAsStringCore(record, column, isNull, text, error);
    // The one place where a failed conversion is reported. The test of error makes sure that the
    // number came from the core's own fail and not from a call below it that has reported already.
    if (r == -err::NumberExpected && !error.empty()) return ConversionError(column, text);
    return r;
  } catch (const std::exception&) {
    return ConversionError(column, text);
  }
}

int16_t TBmxRelation::SetAsStringW(TRecordBuffer record, int32_t column, bool isNull, std::u16string_view text) {
  const int16_t type = GetDataType(column);
  try {
    if (type == bctWideString) {
      // Wide text goes into a wide column unconverted. Narrowing happens only on the way to
      // SetAsStringA, whose column types are stored without wide characters.
      SetWideString(record, column, isNull, text);
      return 0;
    }
    if (type == 14 || type == 15) return 0;
    return SetAsStringA(record, column, isNull, Narrow(text));
  } catch (const std::exception&) {
    return ConversionError(column, Narrow(text));
  }
}

// --- Links and relations -------------------------------------------------------------------------------

int32_t TBmxRelation::ReplaceLink(int32_t column, std::u16string_view text) {
  // Returns the id of the linked record with this text, appending the record when none exists, 0
  // when there is nothing to link, or a negative error. As a side effect the linked relation may
  // grow, and its scratch record is overwritten.
  const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
  if (!def || text.empty() || def->LinkedRltnIdx == 0) return 0;
  TBmxRelation* linked = SessionRelation(def->LinkedRltnIdx);
  if (!linked) return 0;
  int16_t found = 0;
  const int32_t id = linked->FindIdInfo(text, found);
  if (id < 0) return id;
  // Only 2 counts as a match; with other values a new record is made. In the matching case the id
  // is read from RecordBuffer further down, so this relies on FindIdInfo having left the record
  // there.
  if (found != 2) {
    TBmxIndexFile* index = linked->OpenedIndex(linked->LinkIndexNo);
    if (!index) return -err::DamagedIndex;
    // The text is turned into a key of the link index and the key is written back into the columns
    // it is made of, which fills the new record without knowing those columns. InitRecord must
    // come first, since it would wipe fields that are set already.
    linked->InitRecord(linked->Scratch());
    uint8_t* key = index->GetWorkInfo(0);
    linked->StringToIndex(linked->LinkIndexNo, text, key, u',', 0);
    linked->WriteIndexInfo(linked->LinkIndexNo, key, linked->Scratch());
    // A record that could not be appended has no id to link to.
    const int16_t appended = linked->AppendRecord(linked->Scratch(), nullptr);
    if (appended < 0) return appended;
  }
  int32_t result = 0;
  linked->GetRecordId(linked->RecordBuffer, result);
  return result;
}

// Appends one row to the relation table: the own id in bytes 0 to 3 and the linked id in bytes 4
// to 7. Looking for an existing pair is up to the caller. A non-negative result of AppendRecord is
// reduced to 0.
int16_t TBmxRelation::AddPair(TBmxRelation& relTable, int32_t id, int32_t linkedId) {
  std::vector<uint8_t>& scratch = relTable.RecordBuffer;
  // Both ids are written directly into the buffer, so it needs 8 bytes even if the record size
  // says less.
  if (scratch.size() < 8) scratch.resize(std::size_t(std::max(relTable.GetRecordSize(), 8)), 0);
  SetKeyRecordNo(scratch.data(), id);
  SetKeyRecordNo(scratch.data() + 4, linkedId);
  const int16_t r = relTable.AppendRecord(relTable.Scratch(), nullptr);
  return r < 0 ? r : int16_t(0);
}

// Splits a text such as "Red/Blue" at the slashes and links this record to each named one,
// appending linked records that do not exist yet. Pairs already present but missing from the text
// are kept. The record must carry its id before this is called, as the id becomes half of each
// pair. On an error the method returns at once, and items handled before stay linked.
int16_t TBmxRelation::ReplaceRel(TConstRecordBuffer record, int32_t column, std::u16string_view text) {
  const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
  if (!def || def->LinkedRltnIdx == 0 || def->RelTableRltnIdx == 0) return 0;
  TBmxRelation* linked = SessionRelation(def->LinkedRltnIdx);
  TBmxRelation* relTable = SessionRelation(def->RelTableRltnIdx);
  if (!linked || !relTable) return 0;
  // The pair's own side is the record being written, not whatever the
  // scratch record holds.
  int32_t id = 0;
  GetRecordId(record, id);

  // The whole list is cut to 255 characters before it is split, and each item to 60 further down,
  // so a long text can lose its tail or end in a shortened item.
  std::string list = Narrow(text).substr(0, 255);
  // For a text of blanks only, find_first_not_of gives npos, and erasing from 0 to npos empties
  // the string, which is what ends the loop.
  auto trimLeft = [](std::string& s) { s.erase(0, s.find_first_not_of(' ')); };
  trimLeft(list);
  while (!list.empty()) {
    // "Red / Blue" gives the item "Red " and leaves "Blue" after trimming. Without a slash, substr
    // takes the whole rest and the list is emptied, so the next test of the loop ends it.
    const std::size_t slash = list.find('/');
    std::string item = list.substr(0, slash);
    list.erase(0, slash == std::string::npos ? std::string::npos : slash + 1);
    trimLeft(list);
    item = item.substr(0, 60);
    trimLeft(item);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // An empty item ends the whole list, not just this item: "Red//Blue" links Red and stops at
    // the gap.
    if (item.empty()) break;

    // The linked record: found by its id text, or appended.
    TBmxIndexFile* linkIndex = linked->OpenedIndex(linked->LinkIndexNo);
    if (!linkIndex) return -err::NotADLTable;
    // Two work keys are needed because the search overwrites the one it is given with the entry it
    // finds. wanted keeps the key that was asked for, for the comparison and for building a new
    // record.
    uint8_t* wanted = linkIndex->GetWorkInfo(0);
    uint8_t* probe = linkIndex->GetWorkInfo(1);
    linked->StringToIndex(linked->LinkIndexNo, Widen(item), wanted, u',', 0);
    CopyLongIndexInfo(probe, wanted, linkIndex->GetStoredKeySize());
    int32_t linkedId = 0;
    // A search result of 0 alone is not a match; the entry found is compared with the wanted key
    // as well. Only then is its record number used to read the linked record.
    if (linkIndex->Suche_Index(probe) == 0 && linked->IsSameIndexInfo(wanted, probe, linkIndex->GetIV())) {
      linked->ReadRecord(GetKeyRecordNo(probe), linked->Scratch());
      linked->GetRecordId(linked->RecordBuffer, linkedId);
    } else {
      // The new record starts from zeroes, gets its key columns from the wanted key and then its
      // number. The id is read before the append, from the record as SetAutoNum left it, so
      // SetAutoNum has to come first.
      std::fill(linked->RecordBuffer.begin(), linked->RecordBuffer.end(), uint8_t(0));
      linked->WriteIndexInfo(linked->LinkIndexNo, wanted, linked->Scratch());
      linked->SetAutoNum(linked->Scratch());
      linked->GetRecordId(linked->RecordBuffer, linkedId);
      const int16_t appended = linked->AppendRecord(linked->Scratch(), nullptr);
      if (appended < 0) return appended;
    }

    // The pair, unless its pair index shows it is there already.
    if (relTable->GetLastIndexNo() > 2) {
      // Index 3 is the one that can hold the pairs. If it cannot be opened, the method ends with
      // the last error number rather than risk adding a pair twice.
      if (!relTable->CheckIndexOpen(3, false)) return Services->GetLastErrorNumber();
      TBmxIndexFile* pairIndex = relTable->GetIndexFile(3);
      const TLongIndexVector& iv = pairIndex->GetIV();
      // The key below is laid out as own id, then linked id, so the index must begin with columns
      // 1 and 2 in that order; the descending bit is masked out first. With another index the
      // search is skipped and the pair is added.
      if ((iv[0].ColumnNo & ~IndexDescendingBit) == 1 && (iv[1].ColumnNo & ~IndexDescendingBit) == 2) {
        uint8_t* pair = pairIndex->GetWorkInfo(0);
        uint8_t* at = pairIndex->GetWorkInfo(1);
        // Key layout: record number in bytes 0 to 3, own id in 4 to 7, linked id in 8 to 11. The
        // record number of an existing pair is unknown, so it is set to 0 and the comparison
        // starts at byte 4. If the 8 bytes agree the pair exists, and the loop goes on with the
        // next item.
        ClearIndexInfoKey(pair, pairIndex->GetStoredKeySize());
        SetKeyRecordNo(pair, 0);
        SetKeyRecordNo(pair + 4, id);
        SetKeyRecordNo(pair + 8, linkedId);
        CopyLongIndexInfo(at, pair, pairIndex->GetStoredKeySize());
        if (pairIndex->Suche_Index(at) == 0 && std::memcmp(at + 4, pair + 4, 8) == 0) continue;
      }
    }
    const int16_t added = AddPair(*relTable, id, linkedId);
    if (added < 0) return added;
  }
  return 0;
}

// --- Memo and blob columns ----------------------------------------------------------------------------

int16_t TBmxRelation::GetBlockIdx(TConstRecordBuffer record, int32_t column, int32_t& block) const {
  // The block number is the first four bytes of the field. The null byte is not consulted; callers
  // in this group recognise a field without content by its number.
  block = TMrvMemory::ReadInt32(record, uint32_t(GetFieldPos(column)));
  return 4;
}

int16_t TBmxRelation::SetBlockIdx(TRecordBuffer record, int32_t column, int32_t block) {
  // Changes the number only. The null byte keeps its state and is the caller's matter.
  TMrvMemory::WriteInt32(record, uint32_t(GetFieldPos(column)), block);
  return 0;
}

// The overloads that take a record fetch the block number and pass it to the overloads that take a
// block. Block 0 means there is no content, so the length is 0 without a further call.
int32_t TBmxRelation::GetBlobLength(TConstRecordBuffer record, int32_t column) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  return block == 0 ? 0 : GetBlobLength(column, block);
}

int32_t TBmxRelation::GetBlobType(TConstRecordBuffer record, int32_t column) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  return block == 0 ? 0 : GetBlobType(column, block);
}

int32_t TBmxRelation::GetMemoLength(TConstRecordBuffer record, int32_t column) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  // Block 0 is passed on here too, unlike in GetBlobLength, so the other overload decides the
  // length in that case.
  return GetMemoLength(column, block);
}

int16_t TBmxRelation::ReadBlobData(TConstRecordBuffer record, int32_t column, std::string& data) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  if (block != 0) return ReadBlobData(column, block, data);
  data.clear();
  return 0;
}

int16_t TBmxRelation::ReadBlobDataWide(TConstRecordBuffer record, int32_t column, std::u16string& text) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  // Negative numbers are treated like 0 and give an empty text; ReadBlobData above passes them on.
  if (block > 0) return ReadBlobDataWide(column, block, text);
  text.clear();
  return 0;
}

int16_t TBmxRelation::ReadMemoString(TConstRecordBuffer record, int32_t column, std::string& text,
                                     int32_t maxLength, bool singleLine) {
  int32_t block = 0;
  GetBlockIdx(record, column, block);
  // The overload by block number takes singleLine before maxLength, the reverse of this signature.
  // Both convert into each other silently, so a mix-up would compile.
  if (block > 0) return ReadMemoString(column, block, singleLine, maxLength, text);
  text.clear();
  return 0;
}

// Tells whether a value of the given kind may be assigned to a column type. The solver decides by
// its strictness setting; without a solver nothing can be converted, so the kinds must be equal,
// which matches what PutField can do then.
bool TBmxRelation::TypeOkay(int16_t columnType, int16_t kind) const {
  const int16_t base = GetBaseType(columnType);
  const TBmxCoreSolver* solver = Services->GetSolver();
  const bool accepted = solver ? const_cast<TBmxCoreSolver*>(solver)->IsCompatibleType(base, kind, solver->GetStrictTypes())
                               : base == kind;
  if (accepted) return true;
  // Text is accepted for these three in any case, because PutField resolves it itself: enum names
  // by number, links and relations through ReplaceLink and ReplaceRel.
  return (columnType == bctEnum || columnType == bctLink || columnType == bctRelation) && kind == bvkString;
}

// --- Generic transfer ------------------------------------------------------------------------------------

namespace {

// One read of a field in one transfer form into the caller's buffer. Each
// kind of column has its reader; false means the kind refuses the form or the
// value does not fit the buffer, and the read counts as refused.
class TFieldReader {
public:
  // The null byte is evaluated once, here. The column readers can afterwards only take Defined
  // back, for values that are empty although the byte says defined.
  TFieldReader(const TBmxRelation& relation, TConstRecordBuffer record, int32_t column, const TBmxColumnDef& def,
               int16_t level, int16_t form, void* destination, int32_t bufferSize)
      : Relation(relation), Record(record), Column(column), Def(def), Type(def.ColumnType), Level(level),
        Pos(uint32_t(def.Position)), Form(form), BufferSize(bufferSize), Out(destination, bufferSize),
        Defined(!(def.GetHasNullByte() && TMrvMemory::ReadUInt8(record, Pos + uint32_t(def.Size) - 1) == 0)) {}

  // Ask this after the column reader has run, since several readers clear Defined while they
  // convert.
  bool IsDefined() const { return Defined; }

  bool CharColumn() {
    char c = 0;
    ReadChar(Record, Pos, uint32_t(Def.Size), Def.GetHasNullByte(), Level, c);
    const uint8_t raw = TMrvMemory::ReadUInt8(Record, Pos);
    const std::string text = c == 0 ? std::string() : std::string(1, c);
    switch (Form) {
      case rffNative: return Out.Bytes(&raw, 1);
      // The cast to an unsigned byte keeps characters above 127 positive: the byte 0xE4 gives 228,
      // not -28.
      case rffInt32: return Out.Int32(uint8_t(c));
      case rffReal: return Out.Real(uint8_t(c));
      case rffText:
        // One character and its terminator need two bytes. Out.Text alone would accept a single
        // byte and cut the text to nothing, so the refusal has to come from here.
        if (BufferSize < 2) return false;
        return Out.Text(text);
      case rffShortString: return Out.ShortString(text);
      case rffWideText:
        if (BufferSize >= 4) Out.WideText(Widen(text), 1);
        return true;
      default: return false;
    }
  }

  bool StringColumn() {
    const int32_t n = Def.GetDataSize();
    switch (Form) {
      case rffNative:
        // A one-byte length covers 255 characters, which makes 256 bytes of data. From 257 bytes
        // on the column has a two-byte length, and the native form changes with it.
        if (n >= 257) {
          // Columns of more than 255 characters: the 16-bit length and the
          // characters, as the setter takes them.
          const int32_t length = std::min<int32_t>(TMrvMemory::ReadUInt16(Record, Pos), n - 2);
          // The text is cut to what the buffer holds beside the count: a length of 20 and a buffer
          // of 12 give the count 10 and 10 characters. A buffer under 2 bytes makes take negative
          // and is refused.
          const int32_t take = std::min(length, BufferSize - 2);
          if (take < 0) return false;
          std::vector<uint8_t> bytes(std::size_t(take) + 2);
          // The count is written low byte first, as TFieldWriter::StringColumn reads it back.
          bytes[0] = uint8_t(take);
          bytes[1] = uint8_t(take >> 8);
          TMrvMemory::Copy(Record, Pos + 2, bytes, 2, uint32_t(take));
          return Out.Bytes(bytes.data(), int32_t(bytes.size()));
        } else {
          // The stored length is limited to the column's own space, so a damaged length byte
          // cannot pull in bytes of the next field.
          const int32_t length = std::min<int32_t>(TMrvMemory::ReadUInt8(Record, Pos), n - 1);
          std::string raw(std::size_t(std::max(length, 0)), '\0');
          TMrvMemory::Copy(Record, Pos + 1, std::span<uint8_t>(reinterpret_cast<uint8_t*>(raw.data()), raw.size()),
                           0, uint32_t(raw.size()));
          return Out.ShortString(raw);
        }
      case rffText:
      case rffShortString: {
        std::string text;
        ReadAnsiString(Record, Pos, uint32_t(Def.Size), Def.GetHasNullByte(), Level, text);
        return Form == rffText ? Out.Text(text) : Out.ShortString(text);
      }
      default: return false;
    }
  }

  // Small integers, bytes and booleans.
  bool SmallNumberColumn() {
    // v is the value for the converted forms and is 0 for a null field. The native form ignores it
    // and copies the stored bytes.
    int64_t v = 0;
    if (Type == bctSmallInt) {
      int16_t s = 0;
      Relation.GetInt16(Record, Column, s);
      v = s;
    } else {
      v = TMrvMemory::ReadUInt8(Record, Pos);
      if (!Defined) v = 0;
    }
    switch (Form) {
      case rffNative: {
        const int32_t width = Type == bctSmallInt ? 2 : 1;
        std::vector<uint8_t> raw(static_cast<std::size_t>(width));
        TMrvMemory::Copy(Record, Pos, raw, 0, uint32_t(width));
        return Out.Bytes(raw.data(), width);
      }
      case rffInt32: return Out.Int32(int32_t(v));
      case rffReal: return Out.Real(double(v));
      case rffText:
      case rffShortString:
        // A null boolean reads as "False"; that it is null shows only in the defined result of
        // GetRecordField.
        if (Type == bctBoolean) {
          const char* text = v == 0 ? "False" : "True";
          return Form == rffText ? Out.Text(text) : Out.ShortString(text);
        }
        return Decimal(v);
      default: return false;
    }
  }

  bool FloatColumn() {
    double v = 0;
    Relation.GetDouble(Record, Column, v);
    switch (Form) {
      case rffNative: {
        // The native width depends on the file version: 6 bytes below version 2, 8 bytes from then
        // on. The buffer is filled with the stored bytes, so the caller has to know the version to
        // interpret them.
        const int32_t width = Level < 2 ? 6 : 8;
        std::vector<uint8_t> raw(static_cast<std::size_t>(width));
        TMrvMemory::Copy(Record, Pos, raw, 0, uint32_t(width));
        return Out.Bytes(raw.data(), width);
      }
      case rffReal: return Out.Real(v);
      case rffText: {
        if (BufferSize < 1) return false;
        // The plain text form fits the number to the buffer's width, whereas the short string form
        // below uses the column's decimals.
        std::vector<char> text(std::size_t(BufferSize) + 1);
        BmxFloatToPChar(text.data(), BufferSize - 1, v);
        return Out.Text(text.data());
      }
      case rffShortString: {
        const auto* number = dynamic_cast<const TBmxNumberColumnDef*>(&Def);
        return Out.ShortString(BmxFloatToStr(v, number ? number->Decimals : int16_t(2)));
      }
      default: return false;
    }
  }

  bool DateColumn() {
    const int32_t packed = TMrvMemory::ReadInt32(Record, Pos);
    switch (Form) {
      case rffNative:
      case rffInt32: return Out.Int32(packed);
      case rffReal: {
        // A stored 0 is no date: the real becomes 0 and the field counts as undefined. Any other
        // value must be an existing calendar date before it is turned into a day count, otherwise
        // the form is refused.
        if (packed == 0) {
          Defined = false;
          return Out.Real(0);
        }
        int32_t y, m, d;
        SplitDate(packed, y, m, d);
        if (MakeBmxDate(y, m, d) == -1) return false;
        return Out.Real(double(DatumInTage(packed) - DateTimeDayOffset));
      }
      case rffText: return Out.Text(packed == 0 ? std::string() : DatumToString(packed));
      case rffShortString: return Out.ShortString(packed == 0 ? std::string() : DatumToString(packed));
      default: return false;
    }
  }

  // Memos and BLOBs: the block number.
  bool BlockColumn() {
    int32_t block = 0;
    Relation.GetBlockIdx(Record, Column, block);
    // Without a block there is no content, so the field counts as undefined whatever its null byte
    // says. The text forms give a marker, not the content.
    if (block == 0) Defined = false;
    const std::string text = Type == bctBlob ? (Defined ? "(BLOB)" : "(Blob)") : (block != 0 ? "Memo" : "");
    switch (Form) {
      case rffNative:
      case rffInt32: return Out.Int32(block);
      case rffText: return Out.Text(text);
      case rffShortString: return Out.ShortString(text);
      default: return false;
    }
  }

  bool EnumColumn() {
    // The stored byte is the number of the enum value; the text forms turn it into its name. A
    // null field is converted like any other and is told apart by the defined result.
    const uint8_t v = TMrvMemory::ReadUInt8(Record, Pos);
    switch (Form) {
      case rffNative: return Out.Bytes(&v, 1);
      case rffInt32: return Out.Int32(v);
      case rffText: return Out.Text(Relation.GetEnumString(Column, v));
      case rffShortString: return Out.ShortString(Relation.GetEnumString(Column, v));
      default: return false;
    }
  }

  // Record ids, links and long integers.
  bool Int32Column() {
    const int32_t v = TMrvMemory::ReadInt32(Record, Pos);
    switch (Form) {
      case rffNative:
      case rffInt32: return Out.Int32(v);
      case rffReal:
        // The forms differ by type: a real is given only for record ids, the zero-terminated text
        // only for links and long integers. Numbers in native, 32-bit and short string form are
        // available for all three.
        if (Type != bctRecordId) return false;
        return Out.Real(v);
      case rffText:
        if (Type == bctRecordId) return false;
        return Decimal(v);
      case rffShortString: return Decimal(v);
      default: return false;
    }
  }

  bool RelationColumn() {
    switch (Form) {
      // The record holds no bytes for a relation, so the native form succeeds and leaves the
      // buffer untouched; the text forms give an empty text.
      case rffNative: return true;
      case rffText: return Out.Text("");
      case rffShortString: return Out.ShortString("");
      case rffWideText: return Out.WideText(u"", 0);
      default: return false;
    }
  }

  bool TimeColumn() {
    int64_t ticks = 0;
    const bool has = Relation.GetTicks(Record, Column, ticks);
    // The converted forms also accept GetTicks's verdict on null. The native form relies on the
    // null byte alone.
    if (Form != rffNative && !has) Defined = false;
    switch (Form) {
      case rffNative: {
        // Copies the complete field, null byte included, so the buffer must hold Def.Size bytes.
        // TFieldWriter::TimeColumn expects the same extent.
        std::vector<uint8_t> raw(static_cast<std::size_t>(Def.Size));
        TMrvMemory::Copy(Record, Pos, raw, 0, uint32_t(Def.Size));
        return Out.Bytes(raw.data(), Def.Size);
      }
      case rffInt32: return Out.Int32(BmxTicksToMSecs(ticks));
      // Time as a fraction of a day, so 06:00 becomes 0.25.
      case rffReal: return Out.Real(double(ticks) / double(TicksPerDay));
      case rffText: return Out.Text(BmxTicksToString(4, ticks));
      case rffShortString: return Out.ShortString(BmxTicksToString(4, ticks));
      default: return false;
    }
  }

  bool TimeStampColumn() {
    TBmxTimeStamp ts;
    Relation.GetTimeStamp(Record, Column, ts);
    switch (Form) {
      case rffNative: {
        std::vector<uint8_t> raw(8);
        TMrvMemory::Copy(Record, Pos, raw, 0, 8);
        return Out.Bytes(raw.data(), 8);
      }
      case rffReal: {
        double v = 0;
        // No date means no point in time: the real is 0 and the field undefined. A stamp that
        // cannot be converted is treated the same way, so a damaged value does not throw out of
        // the read.
        if (ts.Date == 0) {
          Defined = false;
        } else {
          try {
            v = BmxTimeStampToDateTime(ts);
          } catch (const std::exception&) {
            Defined = false;
            v = 0;
          }
        }
        return Out.Real(v);
      }
      case rffText: return Out.Text(BmxTimeStampToString(ts, 2));
      case rffShortString: return Out.ShortString(BmxTimeStampToString(ts, 2));
      default: return false;
    }
  }

  bool WideStringColumn() {
    std::u16string text;
    Relation.GetWideString(Record, Column, text);
    switch (Form) {
      // The limit is one character below what the buffer would hold: 20 bytes have room for 9
      // characters beside the count, and 8 are written at most. The wide text form uses the same
      // limit.
      case rffNative: return Out.XString(text, BufferSize / 2 - 2);
      case rffText: return Out.Text(Narrow(text));
      case rffShortString: return Out.ShortString(Narrow(text));
      case rffWideText: return Out.WideText(text, BufferSize / 2 - 2);
      default: return false;
    }
  }

  bool HugeIntColumn() {
    const int64_t v = TMrvMemory::ReadInt64(Record, Pos);
    switch (Form) {
      case rffNative:
      // HugeInt columns are the only ones with a 64-bit form; GetRecordField refuses it for the
      // other types before a reader is called.
      case rffInt64: return Out.Int64(v);
      case rffInt32: return Out.Int32(int32_t(v));
      case rffText:
      case rffShortString: return Decimal(v);
      default: return false;
    }
  }

  bool GuidColumn() {
    TGUID g;
    Relation.GetGuid(Record, Column, g);
    // A null field gives an empty text rather than a GUID of zeroes, while the native form still
    // copies the 16 stored bytes.
    const std::string text = Defined ? GuidToString(g) : std::string();
    switch (Form) {
      case rffNative: {
        std::vector<uint8_t> raw(16);
        TMrvMemory::Copy(Record, Pos, raw, 0, 16);
        return Out.Bytes(raw.data(), 16);
      }
      case rffText: return Out.Text(text);
      case rffShortString: return Out.ShortString(text);
      // 38 characters are a GUID in braces: 32 hexadecimal digits, 4 hyphens and 2 braces. With
      // the terminator that takes a buffer of 78 bytes; a smaller one receives a cut text.
      case rffWideText: return Out.WideText(Widen(text), 38);
      default: return false;
    }
  }

private:
  // An integer as decimal text in the text forms.
  bool Decimal(int64_t v) {
    if (Form == rffText) return Out.Text(std::to_string(v));
    if (Form == rffShortString) return Out.ShortString(std::to_string(v));
    return true;
  }

  // Held by reference, like the definition: a reader lives within one GetRecordField call and must
  // not outlast it.
  const TBmxRelation& Relation;
  TConstRecordBuffer Record;
  int32_t Column;
  const TBmxColumnDef& Def;
  int16_t Type;
  int16_t Level;
  uint32_t Pos;
  int16_t Form;
  int32_t BufferSize;
  TDestination Out;
  // Has to stay declared after Pos, since members are initialised in the order of declaration and
  // the null byte is located through Pos.
  bool Defined;
};

// One write of a field from a source in one transfer form. Each kind of
// column has its writer; a negative result (a refused form or text, a failed
// link) leaves the null flag as it was.
class TFieldWriter {
public:
  // Most writers pass false as the null argument of the Write helpers, because SetRecordField sets
  // the null byte itself afterwards. IsNull is kept for the forms in which the source of a null
  // value should not be converted.
  TFieldWriter(TBmxRelation& relation, TRecordBuffer record, int32_t column, const TBmxColumnDef& def, int16_t level,
               int16_t form, const void* source, bool isNull)
      : Relation(relation), Record(record), Column(column), Def(def), Type(def.ColumnType), Level(level),
        Pos(uint32_t(def.Position)), Size(uint32_t(def.Size)), FlagByte(def.GetHasNullByte()), Form(form),
        Source(source), IsNull(isNull) {}

  int16_t CharColumn() {
    if (Form == rffNative) Native(1);
    else if (Form == rffText || Form == rffShortString) {
      const std::string text = SourceText(Source, Form);
      // An empty text becomes a zero character, which the readers turn back into an empty text.
      WriteChar(Record, Pos, Size, FlagByte, Level, text.empty() ? '\0' : text[0], false);
    } else return kRefused;
    return 0;
  }

  int16_t StringColumn() {
    // The cast is unchecked and relies on SetRecordField calling this for bctString columns only.
    const int32_t maxLen = static_cast<const TBmxStringColumnDef&>(Def).GetMaxLen();
    std::string text;
    if (Form == rffNative && Def.GetDataSize() >= 257) {
      const auto* p = static_cast<const uint8_t*>(Source);
      // Large columns have a two-byte length in native form, low byte first: 0x2C, 0x01 is 0x2C +
      // 0x01 * 256 = 300 characters.
      text.assign(reinterpret_cast<const char*>(p + 2), std::size_t(p[0] | p[1] << 8));
    } else if (Form == rffNative || IsTextForm(Form)) {
      // The native form of smaller columns is laid out like a short string, so it is decoded as
      // one.
      text = SourceText(Source, Form == rffNative ? rffShortString : Form);
    } else {
      return kRefused;
    }
    // A text longer than the column is cut to its maximum length, not refused.
    WriteAnsiString(Record, Pos, Size, FlagByte, Level, std::string_view(text).substr(0, std::size_t(maxLen)), false);
    return 0;
  }

  // Small integers, bytes and long integers.
  int16_t IntegerColumn() {
    int64_t v = 0;
    if (Form == rffNative) {
      Native(Type == bctSmallInt ? 2 : Type == bctByte ? 1 : 4);
      return 0;
    }
    if (Form == rffInt32) v = SourceValue<int32_t>(Source);
    else if (Form == rffReal && Type != bctSmallInt) v = RRound(SourceValue<double>(Source));
    else if (IsTextForm(Form) && !(Form == rffWideText && Type != bctSmallInt)) {
      // Texts are checked against the range of small and long integers before they are narrowed:
      // "40000" is refused for a small integer instead of being stored as some other number.
      const int64_t lo = Type == bctSmallInt ? -32768 : Type == bctLongInt ? INT32_MIN : INT64_MIN;
      const int64_t hi = Type == bctSmallInt ? 32767 : Type == bctLongInt ? INT32_MAX : INT64_MAX;
      if (!IntegerText(v) || v < lo || v > hi) return kRefused;
    } else return kRefused;
    if (Type == bctSmallInt) WriteInt16(Record, Pos, Size, FlagByte, Level, int16_t(v), false);
    else if (Type == bctByte) WriteUInt8(Record, Pos, Size, FlagByte, Level, uint8_t(v), false);
    else WriteInt32(Record, Pos, Size, FlagByte, Level, int32_t(v), false);
    return 0;
  }

  int16_t FloatColumn() {
    double x = 0;
    // A native source is read as an 8-byte double and goes through WriteDouble, which receives the
    // file version and so can pick the stored format.
    if (Form == rffNative || Form == rffReal) x = SourceValue<double>(Source);
    else if (Form == rffInt32) x = SourceValue<int32_t>(Source);
    else if (Form == rffText || Form == rffShortString) {
      if (!ParseReal(SourceText(Source, Form), x)) return kRefused;
    } else if (Form == rffWideText) return 0;  // nothing converted; only the flag
    else return kRefused;
    WriteDouble(Record, Pos, Size, FlagByte, Level, x, false);
    return 0;
  }

  // The native byte is stored as it is, and a 32-bit source is reduced to 0 or 1. A text other
  // than "True" is stored as 0 and not refused.
  int16_t BooleanColumn() {
    uint8_t v = 0;
    if (Form == rffNative) v = *static_cast<const uint8_t*>(Source);
    else if (Form == rffInt32) v = SourceValue<int32_t>(Source) != 0;
    else if (Form == rffText || Form == rffShortString)
      v = StrCmpIAnsi(SourceText(Source, Form), "True") == 0 ? 1 : 0;
    else return kRefused;
    WriteUInt8(Record, Pos, Size, FlagByte, Level, v, false);
    return 0;
  }

  // From a real only the date part is kept and the time of day is dropped, without the rounding
  // that SetAsStringCore applies. A null real is not converted at all.
  int16_t DateColumn() {
    int32_t packed = 0;
    if (Form == rffNative) packed = SourceValue<int32_t>(Source);
    else if (Form == rffReal) packed = IsNull ? 0 : DateTimeToBmxTimeStamp(SourceValue<double>(Source)).Date;
    else if (Form == rffText || Form == rffShortString) {
      // A text that is no date is refused rather than stored as "no date".
      if (StringToDatum(SourceText(Source, Form), packed) != 0) return kRefused;
    } else return kRefused;
    WriteInt32(Record, Pos, Size, FlagByte, Level, packed, false);
    return 0;
  }

  // Memos and BLOBs: only the block number, natively.
  int16_t BlockColumn() {
    if (Form != rffNative) return kRefused;
    Native(4);
    return 0;
  }

  int16_t EnumColumn() {
    uint8_t v = 0;
    if (Form == rffNative) v = *static_cast<const uint8_t*>(Source);
    else if (Form == rffInt32) v = uint8_t(SourceValue<int32_t>(Source));
    else if (Form == rffText || Form == rffShortString)
      v = uint8_t(Relation.GetEnumValue(Column, SourceText(Source, Form)));
    else return kRefused;
    WriteUInt8(Record, Pos, Size, FlagByte, Level, v, false);
    return 0;
  }

  // A short string or wide text that is no 32-bit integer is stored as record id 0 instead of
  // being refused. The zero-terminated form is not accepted for this type.
  int16_t RecordIdColumn() {
    int64_t v = 0;
    if (Form == rffNative || Form == rffInt32) v = SourceValue<int32_t>(Source);
    else if (Form == rffReal) v = RRound(SourceValue<double>(Source));
    else if (Form == rffShortString || Form == rffWideText) {
      if (!IntegerText(v) || v < INT32_MIN || v > INT32_MAX) v = 0;
    } else return kRefused;
    WriteInt32(Record, Pos, Size, FlagByte, Level, int32_t(v), false);
    return 0;
  }

  int16_t LinkColumn() {
    int32_t v = 0;
    if (Form == rffNative || Form == rffInt32) v = SourceValue<int32_t>(Source);
    else if (IsTextForm(Form)) {
      // Resolving the text can append a record to the linked relation. Wide text is kept wide for
      // the lookup.
      v = Relation.ReplaceLink(Column, Form == rffWideText ? SourceWideText(Source) : Widen(SourceText(Source, Form)));
      // A failure is reported, not stored as a record id.
      if (v < 0) return int16_t(std::max(v, int32_t(INT16_MIN)));
    } else return kRefused;
    WriteInt32(Record, Pos, Size, FlagByte, Level, v, false);
    return 0;
  }

  int16_t RelationColumn() {
    if (Form != rffText && Form != rffShortString) return kRefused;
    // Writes pairs into the relation table and nothing into this record, whose id must be set by
    // now.
    return Relation.ReplaceRel(Record, Column, Widen(SourceText(Source, Form)));
  }

  int16_t TimeColumn() {
    int64_t ticks = 0;
    if (Form == rffNative) {
      // Copies the whole field with its null byte; SetRecordField then overwrites that byte
      // according to isNull.
      Native(Size);
      return 0;
    }
    if (Form == rffInt32) ticks = MSecsToBmxTicks(SourceValue<int32_t>(Source));
    else if (Form == rffReal) ticks = std::llround(SourceValue<double>(Source) * double(TicksPerDay));
    else if (Form == rffText || Form == rffShortString) {
      if (StringToBmxTicks(SourceText(Source, Form), ticks) != 0) return kRefused;
    } else return kRefused;
    WriteTicks(Record, Pos, Size, FlagByte, Level, ticks, IsNull);
    return 0;
  }

  int16_t TimeStampColumn() {
    TBmxTimeStamp ts;
    if (Form == rffNative) {
      Native(8);
      return 0;
    }
    if (Form == rffReal) {
      // For null the source is not converted, and the stamp is written as it was constructed.
      if (!IsNull) ts = DateTimeToBmxTimeStamp(SourceValue<double>(Source));
    } else if (IsTextForm(Form)) {
      if (StringToBmxTimeStamp(SourceText(Source, Form).substr(0, 255), ts) != 0) return kRefused;
    } else return kRefused;
    WriteTimeStamp(Record, Pos, Size, FlagByte, Level, ts, false);
    return 0;
  }

  int16_t WideStringColumn() {
    const int32_t maxLen = static_cast<const TBmxStringColumnDef&>(Def).GetMaxLen();
    std::u16string text;
    if (Form == rffNative) text = XStrPas(Source);
    else if (Form == rffText || Form == rffShortString) text = Widen(SourceText(Source, Form));
    else if (Form == rffWideText) text = SourceWideText(Source);
    else return kRefused;
    // The limit counts characters, not bytes, and longer texts are cut.
    WriteWideString(Record, Pos, Size, FlagByte, Level, std::u16string_view(text).substr(0, std::size_t(maxLen)),
                    false);
    return 0;
  }

  int16_t HugeIntColumn() {
    int64_t v = 0;
    // Alone among the writers this one accepts rffInt64, for which SetRecordField lets only
    // HugeInt columns through.
    if (Form == rffNative || Form == rffInt64) v = SourceValue<int64_t>(Source);
    else if (Form == rffInt32) v = SourceValue<int32_t>(Source);
    // The 64-bit rounding: the 32-bit one would cut large values.
    else if (Form == rffReal) v = LRound(SourceValue<double>(Source));
    else if (Form == rffText || Form == rffShortString) {
      if (!IntegerText(v)) return kRefused;
    } else return kRefused;
    WriteInt64(Record, Pos, Size, FlagByte, Level, v, false);
    return 0;
  }

  int16_t GuidColumn() {
    TGUID g;
    if (Form == rffNative) {
      Native(16);
      return 0;
    }
    if (Form != rffText && Form != rffShortString) return kRefused;
    // For null the text is not parsed, so an empty or unusable source does no harm; a GUID of
    // zeroes is stored and the null byte is set later.
    if (!IsNull && !StringToGuid(SourceText(Source, Form), g)) return kRefused;
    WriteGuid(Record, Pos, Size, FlagByte, Level, IsNull ? TGUID{} : g, false);
    return 0;
  }

private:
  // Copies n stored-format bytes to the start of the field. The source must hold n bytes, since no
  // length comes with it.
  void Native(uint32_t n) {
    TMrvMemory::Copy(std::span<const uint8_t>(static_cast<const uint8_t*>(Source), n), 0, Record, Pos, n);
  }
  // Usable with the text forms only, as SourceText needs a terminated or counted source.
  bool IntegerText(int64_t& v) const { return ParseInteger(SourceText(Source, Form), v); }

  TBmxRelation& Relation;
  TRecordBuffer Record;
  int32_t Column;
  const TBmxColumnDef& Def;
  int16_t Type;
  int16_t Level;
  uint32_t Pos;
  uint32_t Size;
  bool FlagByte;
  int16_t Form;
  const void* Source;
  bool IsNull;
};

}  // namespace

// Reads one field in the requested form. The type picks a reader, and the reader picks the
// conversion. The result is 0 or kRefused; with 0, defined tells whether the field holds a value,
// so null is not an error.
int16_t TBmxRelation::GetRecordField(TConstRecordBuffer record, int32_t column, int16_t form, void* destination,
                                     int32_t bufferSize, int32_t& defined) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const int16_t type = def.ColumnType;
  TFieldReader reader(*this, record, column, def, GetFileVersion(), form, destination, bufferSize);
  // Every form is checked against the caller's buffer: a form that does not
  // fit is refused with nothing written.
  bool written = true;
  // Refused before any reader runs, so apart from HugeIntColumn no reader has to know the 64-bit
  // form.
  if (form == rffInt64 && type != bctHugeInt) written = false;
  else switch (type) {
    case bctChar: written = reader.CharColumn(); break;
    case bctString: written = reader.StringColumn(); break;
    case bctSmallInt:
    case bctByte:
    case bctBoolean: written = reader.SmallNumberColumn(); break;
    case bctFloat: written = reader.FloatColumn(); break;
    case bctDate: written = reader.DateColumn(); break;
    case bctMemo:
    case bctWideMemo:
    case bctBlob: written = reader.BlockColumn(); break;
    case bctEnum: written = reader.EnumColumn(); break;
    case bctRecordId:
    case bctLink:
    case bctLongInt: written = reader.Int32Column(); break;
    case bctRelation: written = reader.RelationColumn(); break;
    case bctTime: written = reader.TimeColumn(); break;
    case bctTimeStamp: written = reader.TimeStampColumn(); break;
    case bctWideString: written = reader.WideStringColumn(); break;
    case bctHugeInt: written = reader.HugeIntColumn(); break;
    case bctGuid: written = reader.GuidColumn(); break;
    default: break;  // 14, 15: nothing
  }
  if (!written) {
    defined = 0;
    return kRefused;
  }
  // Read after the conversion, because readers may have cleared it, for instance for a date of 0
  // or a missing block.
  defined = reader.IsDefined() ? 1 : 0;
  return 0;
}

// Writes one field from a source in the given form. The writer stores the value first and the null
// byte follows, so the byte is in step with isNull whatever the writer put there.
int16_t TBmxRelation::SetRecordField(TRecordBuffer record, int32_t column, int16_t form, const void* source,
                                     bool isNull) {
  const TBmxColumnDef& def = *GetColumnDef(column);
  const int16_t type = def.ColumnType;
  TFieldWriter writer(*this, record, column, def, GetFileVersion(), form, source, isNull);
  if (form == rffInt64 && type != bctHugeInt) return kRefused;
  int16_t result = 0;
  switch (type) {
    case bctChar: result = writer.CharColumn(); break;
    case bctString: result = writer.StringColumn(); break;
    case bctSmallInt:
    case bctByte:
    case bctLongInt: result = writer.IntegerColumn(); break;
    case bctFloat: result = writer.FloatColumn(); break;
    case bctBoolean: result = writer.BooleanColumn(); break;
    case bctDate: result = writer.DateColumn(); break;
    case bctMemo:
    case bctBlob:
    case bctWideMemo: result = writer.BlockColumn(); break;
    case bctEnum: result = writer.EnumColumn(); break;
    case bctRecordId: result = writer.RecordIdColumn(); break;
    case bctLink: result = writer.LinkColumn(); break;
    case bctRelation: result = writer.RelationColumn(); break;
    case bctTime: result = writer.TimeColumn(); break;
    case bctTimeStamp: result = writer.TimeStampColumn(); break;
    case bctWideString: result = writer.WideStringColumn(); break;
    case bctHugeInt: result = writer.HugeIntColumn(); break;
    case bctGuid: result = writer.GuidColumn(); break;
    // Types without a writer are refused, whereas GetRecordField answers them with 0 and writes
    // nothing.
    default: return kRefused;
  }
  // Leaves before the null byte is touched: after a refused text or a failed link the field keeps
  // its earlier null state.
  if (result < 0) return result;
  // The last byte of the field: with position 20 and size 9 it is byte 28. It is computed for
  // every column but used only when the column has a null byte, as that byte otherwise belongs to
  // the value.
  const uint32_t flagPos = uint32_t(def.Position) + uint32_t(def.Size) - 1;
  if (def.GetHasNullByte()) TMrvMemory::WriteUInt8(record, flagPos, isNull ? 0 : 1);
  return result;
}

#undef BMX_FIELD_ARGS

}  // namespace brenmox
