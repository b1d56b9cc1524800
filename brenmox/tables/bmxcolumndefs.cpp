/*
 * Builds, sizes, copies and streams column definitions, and turns them into field spec records.
 * Size counts the defined-flag byte whenever cdfNullByte is set, so constructors and SetNullable
 * change the two together. A streamed definition starts with its type, which LoadColumnDef reads
 * to pick the class before that class's LoadFromStream takes the rest in the order SaveToStream
 * wrote it. Calculations are neither copied nor streamed; the owner has to attach them again.
 */
#include "brenmox/tables/bmxcolumndefs.h"

#include <algorithm>

#include "brenmox/foundation/bmxdatafile.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr std::size_t kMaxName = 255;

std::string Cut(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

// Writes the low byte first whatever the host's byte order, so 0x1234 goes out as 34 12. ReadWord
// and the DWord pair keep the same order.
void WriteWord(TStream& stream, uint16_t value) {
  const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
  stream.WriteBuffer(b, 2);
}

void WriteDWord(TStream& stream, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  stream.WriteBuffer(b, 4);
}

uint16_t ReadWord(TStream& stream) {
  uint8_t b[2];
  stream.ReadBuffer(b, 2);
  return uint16_t(b[0] | b[1] << 8);
}

uint32_t ReadDWord(TStream& stream) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 128 or more
  // shifted by 24 would run into the sign bit.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void WriteText(TStream& stream, std::string_view text) { StreamWriteWideString(stream, platform::AnsiToWide(text)); }

std::string ReadText(TStream& stream) { return platform::WideToAnsi(StreamReadWideString(stream)); }

}  // namespace

bool ColumnTypeHasNullByte(int16_t type, int16_t level) {
  // The range test must come before the narrowing: type 256 cast to uint8_t would become 0 and
  // pass for bctChar.
  if (type < 0 || type > 255) return false;
  return CanCarryUndefFlag(uint8_t(type), level);
}

bool ColumnTypeNullable(int16_t type, int16_t level) {
  if (type < 0 || type > 255) return false;
  return MayBeUndef(uint8_t(type), level);
}

int32_t BaseColumnSize(int16_t type, int16_t level) {
  if (type < 0 || type > 255) return 0;
  return GetColumnSize(uint8_t(type), level);
}

// --- TBmxColumnDef --------------------------------------------------------------------

TBmxColumnDef::TBmxColumnDef(std::string_view name, uint32_t flags, int16_t type)
    : Name(Cut(name, kMaxName)), ColumnType(type), Flags(flags) {
  // The string and time constructors overwrite this Size, because theirs depends on a length or
  // precision that is not known here.
  Size = int16_t(BaseColumnSize(type, BmxCurrentLevel) + ((flags & cdfNullByte) ? 1 : 0));
}

TBmxColumnDef::TBmxColumnDef(int16_t type) : ColumnType(type) {}

// Calculation stays null in the copy. The subclasses' defaulted copy constructors run through this
// one, so every Clone loses the calculation too.
TBmxColumnDef::TBmxColumnDef(const TBmxColumnDef& source)
    : TObject(),
      Name(source.Name),
      ColumnType(source.ColumnType),
      Size(source.Size),
      Flags(source.Flags),
      Position(source.Position) {}

std::unique_ptr<TBmxColumnDef> TBmxColumnDef::Clone() const { return std::make_unique<TBmxColumnDef>(*this); }

// Position is not written, so a loaded definition has position 0 until someone lays out the record
// again.
void TBmxColumnDef::SaveToStream(TStream& stream) const {
  WriteWord(stream, uint16_t(ColumnType));
  WriteText(stream, Name);
  WriteDWord(stream, Flags);
  WriteWord(stream, uint16_t(Size));
}

// The type word is already consumed by LoadColumnDef. Flags and Size are taken as stored, not
// worked out anew, so the flag byte is not added a second time.
void TBmxColumnDef::LoadFromStream(TStream& stream) {
  Name = Cut(ReadText(stream), kMaxName);
  Flags = ReadDWord(stream);
  Size = int16_t(ReadWord(stream));
}

std::unique_ptr<TBmxColumnDef> TBmxColumnDef::CreateColumnDef(int16_t type, std::string_view name,
                                                              uint32_t flags) {
  // The flag has to be set before a constructor runs, since the constructors add the extra byte to
  // Size from the flags they are given.
  if ((flags & cdfMayBeNull) && ColumnTypeNullable(type, BmxCurrentLevel)) flags |= cdfNullByte;
  if (type < 0 || type > BmxMaxColumnType || type == 14 || type == 15) return nullptr;
  const std::string cut = Cut(name, kMaxName);
  switch (type) {
    case bctChar: return std::make_unique<TBmxStringColumnDef>(cut, 1, flags, type);
    // The default length of 80 gives a String of 81 bytes and a WideString of 162, each one more
    // with the flag byte.
    case bctString:
    case bctWideString: return std::make_unique<TBmxStringColumnDef>(cut, 80, flags, type);
    case bctFloat: return std::make_unique<TBmxNumberColumnDef>(cut, 2, flags, type);
    case bctEnum: return std::make_unique<TBmxEnumColumnDef>(cut, nullptr, flags, type);
    case bctLink:
    case bctRelation: return std::make_unique<TBmxAdlColumnDef>(cut, "", flags, type);
    case bctTime: return std::make_unique<TBmxTimeColumnDef>(cut, 4, flags, type);
    case bctRecordId: return std::make_unique<TBmxRecordIdColumnDef>(cut, "", flags, type);
    default: return std::make_unique<TBmxColumnDef>(cut, flags, type);
  }
}

std::unique_ptr<TBmxColumnDef> TBmxColumnDef::CreateColumnDef(int16_t type) { return CreateColumnDef(type, "", 0); }

std::unique_ptr<TBmxColumnDef> TBmxColumnDef::LoadColumnDef(TStream& stream) {
  const int16_t type = int16_t(ReadWord(stream));
  std::unique_ptr<TBmxColumnDef> def;
  switch (type) {
    case bctChar:
    case bctString:
    case bctWideString: def = std::make_unique<TBmxStringColumnDef>(type); break;
    case bctFloat: def = std::make_unique<TBmxNumberColumnDef>(type); break;
    case bctEnum: def = std::make_unique<TBmxEnumColumnDef>(type); break;
    case bctLink:
    case bctRelation: def = std::make_unique<TBmxAdlColumnDef>(type); break;
    case bctTime: def = std::make_unique<TBmxTimeColumnDef>(type); break;
    case bctRecordId: def = std::make_unique<TBmxRecordIdColumnDef>(type); break;
    default:
      // Returns with only the type word consumed; the rest of that definition is still in the
      // stream.
      if (type < 0 || type > BmxMaxColumnType || type == 14 || type == 15) return nullptr;
      def = std::make_unique<TBmxColumnDef>(type);
      break;
  }
  def->LoadFromStream(stream);
  return def;
}

// Yields at most one purpose. A calculation on a column without cdfCalculated serves as its
// default value, and cdfAppendOnly then has no effect.
TBmxCalculationPurposes TBmxColumnDef::GetCalculationPurposes() const {
  if (!Calculation) return 0;
  if (!(Flags & cdfCalculated)) return CalculationPurposeSet(clpInitialization);
  return (Flags & cdfAppendOnly) ? CalculationPurposeSet(clpAppending) : CalculationPurposeSet(clpUpdating);
}

void TBmxColumnDef::SetNullable(bool nullable, int16_t level) {
  const bool keepsNullInFlag = ColumnTypeNullable(ColumnType, level);
  if (nullable) {
    Flags |= cdfMayBeNull;
    // Testing the flag first makes repeated calls harmless: a String of 81 bytes becomes 82 once
    // and stays there. Positions of the columns behind this one are not adjusted here.
    if (keepsNullInFlag && !(Flags & cdfNullByte)) {
      Flags |= cdfNullByte;
      ++Size;
    }
  } else if (keepsNullInFlag && (Flags & cdfNullByte)) {
    Flags &= ~cdfNullByte;
    --Size;
  }
}

// --- Subclasses ---------------------------------------------------------------------

TBmxStringColumnDef::TBmxStringColumnDef(std::string_view name, int32_t maxLength, uint32_t flags, int16_t type)
    : TBmxColumnDef(name, flags, type) {
  // Replaces the size set by the base constructor. A String needs one byte beyond its characters
  // up to length 255 and two above: 255 gives 256 bytes, 256 gives 258. A WideString takes two
  // bytes for each character and one character more, so 10 gives 22.
  int32_t size;
  if (type == bctChar)
    size = 1;
  else if (type == bctWideString)
    size = (maxLength + 1) * 2;
  else
    size = maxLength <= 255 ? maxLength + 1 : maxLength + 2;
  Size = int16_t(size + ((flags & cdfNullByte) ? 1 : 0));
}

std::unique_ptr<TBmxColumnDef> TBmxStringColumnDef::Clone() const {
  return std::make_unique<TBmxStringColumnDef>(*this);
}

// Reverses the constructor's size formula, taking off the flag byte first; types other than the
// three string types give 0.
int32_t TBmxStringColumnDef::GetMaxLen() const {
  const int32_t flagByte = GetHasNullByte() ? 1 : 0;
  switch (ColumnType) {
    case bctChar: return 1;
    // 257 separates the two String forms even with the flag byte counted in: the largest short one
    // is 255 + 1 + 1 = 257, the smallest long one 256 + 2 = 258. So 257 with the flag gives 255,
    // and 258 without it gives 256.
    case bctString: return Size - flagByte - (Size > 257 ? 2 : 1);
    case bctWideString: return (Size - flagByte) / 2 - 1;
    default: return 0;
  }
}

TBmxNumberColumnDef::TBmxNumberColumnDef(std::string_view name, int16_t decimals, uint32_t flags, int16_t type)
    : TBmxColumnDef(name, flags, type), Decimals(decimals) {}

std::unique_ptr<TBmxColumnDef> TBmxNumberColumnDef::Clone() const {
  return std::make_unique<TBmxNumberColumnDef>(*this);
}

void TBmxNumberColumnDef::SaveToStream(TStream& stream) const {
  // The base part goes first, because LoadFromStream reads it before the type's own fields; the
  // other subclasses keep the same order.
  TBmxColumnDef::SaveToStream(stream);
  WriteWord(stream, uint16_t(Precision));
  WriteWord(stream, uint16_t(Decimals));
}

void TBmxNumberColumnDef::LoadFromStream(TStream& stream) {
  TBmxColumnDef::LoadFromStream(stream);
  Precision = int16_t(ReadWord(stream));
  Decimals = int16_t(ReadWord(stream));
}

TBmxTimeColumnDef::TBmxTimeColumnDef(std::string_view name, int16_t precision, uint32_t flags, int16_t type)
    : TBmxColumnDef(name, flags, type), Precision(precision >= 1 && precision <= 4 ? precision : 2) {
  // Uses the member, not the parameter, so that the size follows the corrected value: a precision
  // of 9 becomes 2 and takes 2 bytes, not 4.
  Size = int16_t((Precision <= 2 ? 2 : 4) + ((flags & cdfNullByte) ? 1 : 0));
}

std::unique_ptr<TBmxColumnDef> TBmxTimeColumnDef::Clone() const { return std::make_unique<TBmxTimeColumnDef>(*this); }

void TBmxTimeColumnDef::SaveToStream(TStream& stream) const {
  TBmxColumnDef::SaveToStream(stream);
  WriteWord(stream, uint16_t(Precision));
}

void TBmxTimeColumnDef::LoadFromStream(TStream& stream) {
  TBmxColumnDef::LoadFromStream(stream);
  Precision = int16_t(ReadWord(stream));
}

TBmxAdlColumnDef::TBmxAdlColumnDef(std::string_view name, std::string_view linkedTableName, uint32_t flags,
                                   int16_t type)
    : TBmxColumnDef(name, flags, type), LinkedTableName(Cut(linkedTableName, kMaxName)) {}

std::unique_ptr<TBmxColumnDef> TBmxAdlColumnDef::Clone() const { return std::make_unique<TBmxAdlColumnDef>(*this); }

// Only the table name is stored. The slots and IndexNo of a loaded definition keep their
// unresolved defaults, whereas Clone copies them as they are.
void TBmxAdlColumnDef::SaveToStream(TStream& stream) const {
  TBmxColumnDef::SaveToStream(stream);
  WriteText(stream, LinkedTableName);
}

void TBmxAdlColumnDef::LoadFromStream(TStream& stream) {
  TBmxColumnDef::LoadFromStream(stream);
  LinkedTableName = Cut(ReadText(stream), kMaxName);
}

TBmxRecordIdColumnDef::TBmxRecordIdColumnDef(std::string_view name, std::string_view indexSpec, uint32_t flags,
                                             int16_t type)
    : TBmxColumnDef(name, flags, type), IndexSpec(Cut(indexSpec, kMaxName)) {}

std::unique_ptr<TBmxColumnDef> TBmxRecordIdColumnDef::Clone() const {
  return std::make_unique<TBmxRecordIdColumnDef>(*this);
}

void TBmxRecordIdColumnDef::SaveToStream(TStream& stream) const {
  TBmxColumnDef::SaveToStream(stream);
  WriteText(stream, IndexSpec);
}

void TBmxRecordIdColumnDef::LoadFromStream(TStream& stream) {
  TBmxColumnDef::LoadFromStream(stream);
  IndexSpec = Cut(ReadText(stream), kMaxName);
}

void TBmxRecordIdColumnDef::SetIndexSpec(std::string_view spec) { IndexSpec = Cut(spec, kMaxName); }

TBmxEnumColumnDef::TBmxEnumColumnDef(std::string_view name, const std::vector<std::string>* values,
                                     uint32_t flags, int16_t type)
    : TBmxColumnDef(name, flags, type) {
  // A null list is allowed and leaves the column without values; CreateColumnDef relies on this.
  if (values)
    for (const std::string& v : *values) Values.push_back(Cut(v, kMaxName));
}

std::unique_ptr<TBmxColumnDef> TBmxEnumColumnDef::Clone() const { return std::make_unique<TBmxEnumColumnDef>(*this); }

void TBmxEnumColumnDef::SaveToStream(TStream& stream) const {
  TBmxColumnDef::SaveToStream(stream);
  WriteWord(stream, uint16_t(Values.size()));
  for (const std::string& v : Values) WriteText(stream, v);
}

void TBmxEnumColumnDef::LoadFromStream(TStream& stream) {
  TBmxColumnDef::LoadFromStream(stream);
  const uint16_t count = ReadWord(stream);
  // Loading replaces the values a definition already had instead of adding to them.
  Values.clear();
  // Each value takes at least its 4-byte count: a damaged count runs into
  // the stream's end (a read error) before it can make a huge list.
  for (uint16_t i = 0; i < count; ++i) Values.push_back(Cut(ReadText(stream), kMaxName));
}

int16_t TBmxEnumColumnDef::GetEnumValue(std::string_view text) const {
  // Tested before the list, so a character of code 3 gives 3 even if fewer values exist. The digit
  // "3" has code 51 and is looked up as text. With the values red and green, "green" gives 2 and
  // "blue" gives 0.
  if (text.size() == 1 && uint8_t(text[0]) >= 1 && uint8_t(text[0]) <= 15) return int16_t(uint8_t(text[0]));
  for (std::size_t i = 0; i < Values.size(); ++i)
    if (Values[i] == text) return int16_t(i + 1);
  return 0;
}

std::string TBmxEnumColumnDef::CalcEnumValueList(char separator) const {
  std::string list;
  for (std::size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) list += separator;
    list += Values[i];
  }
  return list;
}

// --- Lists and checks -------------------------------------------------------------------

void TBmxColumnDefs::ItemsChanged() {
  // Typed must keep the length and order of the list, because GetColumnDef checks positions
  // against it alone. An item of another class leaves null in its place, which is reported only
  // when that position is read.
  Typed.resize(std::size_t(GetCount()));
  for (int32_t i = 0; i < GetCount(); ++i) Typed[std::size_t(i)] = dynamic_cast<TBmxColumnDef*>(GetItem(i));
}

void TBmxColumnDefs::BadPosition(int32_t position) { throw EListError(position); }

void TBmxColumnDefs::NoColumnDef() { throw platform::Exception("Invalid class typecast"); }

TBmxCheckDef::TBmxCheckDef(std::string_view name, std::unique_ptr<TBmxCondition> condition)
    : TBmxNamedDef(Cut(name, kMaxName)), Condition(std::move(condition)) {}

std::unique_ptr<TBmxNamedDef> TBmxCheckDef::Clone() const {
  // A check may have no condition, and its clone then has none either.
  return std::make_unique<TBmxCheckDef>(GetName(), Condition ? Condition->Clone() : nullptr);
}

// --- Field spec records ---------------------------------------------------------------

void ConvertColumnDefToFieldSpec(int32_t columnNo, TBmxColumnDef& def, TBmxFieldSpec& spec, int16_t level) {
  spec.FieldNo = int16_t(columnNo);
  SetSpecText(spec.Name, std::string_view(def.Name).substr(0, 40));
  // Taken before cdfClearedBySpec is cleared at the end, so the record still shows that flag. The
  // narrowing keeps the low eight bits, which hold all the cdf flags named in the header.
  spec.Options = uint8_t(def.Flags);
  // Both texts start empty, since only some types and only columns with a calculation fill them
  // below.
  spec.Expression[0] = '\0';
  spec.Specification[0] = '\0';
  spec.DataType = def.ColumnType;
  spec.Offset = int16_t(def.Position);
  spec.Length = def.Size;
  // The casts below are unchecked: they rely on ColumnType matching the object's class, as
  // CreateColumnDef and LoadColumnDef ensure. A plain TBmxColumnDef made by hand with type
  // bctString would break this.
  switch (def.ColumnType) {
    case bctChar:
      // Char is presented as a String of one character. Length still gives the column's real byte
      // size, without the extra byte a String would have.
      spec.DataType = bctString;
      spec.Size = 1;
      break;
    case bctString:
    case bctWideString: spec.Size = static_cast<TBmxStringColumnDef&>(def).GetMaxLen(); break;
    case bctFloat: spec.Size = static_cast<TBmxNumberColumnDef&>(def).Decimals; break;
    case bctTime: spec.Size = static_cast<TBmxTimeColumnDef&>(def).Precision; break;
    case bctEnum: SetSpecText(spec.Specification, static_cast<TBmxEnumColumnDef&>(def).CalcEnumValueList(',')); break;
    case bctRecordId:
      spec.Size = 1;
      SetSpecText(spec.Specification, static_cast<TBmxRecordIdColumnDef&>(def).IndexSpec);
      break;
    case bctLink:
    case bctRelation: SetSpecText(spec.Specification, static_cast<TBmxAdlColumnDef&>(def).LinkedTableName); break;
    default: break;
  }
  if (def.Calculation) {
    std::string text = platform::WideToAnsi(def.Calculation->GetText());
    // Puts back the mark that ChooseExpressionSyntax strips. From level 5 on, an unmarked text is
    // read as SQL, so "a+b" in the own syntax must leave as "@a+b"; at level 4 and below it needs
    // no mark.
    if (level >= 5 && def.Calculation->GetKind() == tesBrenmoxPL) text.insert(0, "@");
    SetSpecText(spec.Expression, text);
  }
  def.Flags &= ~cdfClearedBySpec;
}

}  // namespace brenmox
