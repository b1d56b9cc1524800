/*
 * Keeps field, index and constraint definitions in owning lists, moves them to and from a binary
 * stream, and gives a cursor access to record values through them. A definition stores its name
 * and ID first and then its own pieces; since nothing in the stream marks where a piece begins, a
 * load has to read them in exactly the order of the save. A cursor has two field lists: the
 * table's own, which record buffers are laid out by, and a visible one that ApplyProjection builds
 * and that leads back through BaseFieldNo. After fields are loaded or retyped, RecalcFieldOffsets
 * must run before values are touched.
 */
#include "valdrin/foundation/vldbase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypesroutines.h"

namespace valdrin {
namespace {

constexpr const char* kInvalidItemText = "Invalid item number - ItemNo = %d, ItemCount = %d";
constexpr const char* kListLengthsText = "Error - different list lengths. L1 = %d, L2 = %d";

// --- Piece by piece transfers -------------------------------------------------------

void WriteByte(TVldStream& s, uint8_t v, int32_t code) { SaveDataToStream(&v, 1, s, code); }

// Bytes go out lowest first whatever the machine's own order, so 258 becomes 2, 1, 0, 0. Shifting
// the unsigned copy keeps the bit pattern of negative values: -1 becomes four bytes of 255.
void WriteInt32(TVldStream& s, int32_t v, int32_t code) {
  uint8_t b[4];
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  SaveDataToStream(b, 4, s, code);
}

// The eight-byte counterpart of WriteInt32: 258 becomes 2, 1 and six zeros. ReadInt64 has to keep
// the same byte order.
void WriteInt64(TVldStream& s, int64_t v, int32_t code) {
  uint8_t b[8];
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  SaveDataToStream(b, 8, s, code);
}

uint8_t ReadByte(TVldStream& s, int32_t code) {
  uint8_t v = 0;
  LoadDataFromStream(&v, 1, s, code);
  return v;
}

int32_t ReadInt32(TVldStream& s, int32_t code) {
  uint8_t b[4];
  LoadDataFromStream(b, 4, s, code);
  // Each byte is widened to uint32_t before its shift. Left as int, a top byte of 128 or more
  // would be shifted into the sign bit. Bytes 2, 1, 0, 0 give 258.
  return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

int64_t ReadInt64(TVldStream& s, int32_t code) {
  uint8_t b[8];
  LoadDataFromStream(b, 8, s, code);
  uint64_t u = 0;
  // The widening to 64 bits has to come before the shift, because shifting a 32-bit int by 32 or
  // more is undefined.
  for (int i = 0; i < 8; ++i) u |= uint64_t(b[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

// Serves as an upper bound for counts and lengths read from a stream, so that a damaged number is
// refused before memory is set aside for it.
int64_t Remaining(TVldStream& s) { return s.GetSize() - s.GetPosition(); }

// Callers pass the code under which the piece was read, so a value out of range is reported with
// the same code as a failed read of that piece.
[[noreturn]] void Damaged(int32_t code, const std::string& what) {
  throw EVldException(code, "Damaged definition: %s", {what});
}

[[noreturn]] void NameTooLong(int32_t code, const std::string& name, size_t limit) {
  throw EVldException(code, "Name longer than %d characters: %s", {static_cast<int64_t>(limit), name});
}

// A name as one length byte and its characters.
void WriteShortName(TVldStream& s, const std::string& name, int32_t lengthCode, int32_t charsCode) {
  // Checked before the first byte goes out, so a refused name leaves nothing in the stream.
  // Without the check the cast below would cut a length of 256 to 0, and the loader would take the
  // characters for the pieces that follow.
  if (name.size() > kVldMaxDefNameLength) NameTooLong(lengthCode, name, kVldMaxDefNameLength);
  WriteByte(s, static_cast<uint8_t>(name.size()), lengthCode);
  SaveDataToStream(name.data(), static_cast<int64_t>(name.size()), s, charsCode);
}

// One length byte can ask for at most 255 characters, so the buffer is made without comparing the
// length with the bytes left. A length of 0 gives an empty name.
std::string ReadShortName(TVldStream& s, int32_t lengthCode, int32_t charsCode) {
  const uint8_t length = ReadByte(s, lengthCode);
  std::string name(length, '\0');
  LoadDataFromStream(name.data(), length, s, charsCode);
  return name;
}

// A name as a count N = length + 1 followed by N bytes: the length byte and
// the characters. With a one-byte count the length byte can only say up to
// 254 characters, or the count would wrap to 0.
void WriteCountedName(TVldStream& s, const std::string& name, bool wideCount, int32_t countCode,
                      int32_t bytesCode) {
  const size_t limit = wideCount ? kVldMaxDefNameLength : kVldMaxDefNameLength - 1;
  if (name.size() > limit) NameTooLong(countCode, name, limit);
  // The name "ID" is stored as count 3 followed by the bytes 2, 'I', 'D'. An empty name still has
  // count 1 and a single zero byte.
  const int32_t n = static_cast<int32_t>(name.size()) + 1;
  if (wideCount) WriteInt32(s, n, countCode);
  else WriteByte(s, static_cast<uint8_t>(n), countCode);
  std::string bytes(1, static_cast<char>(name.size()));
  bytes += name;
  SaveDataToStream(bytes.data(), n, s, bytesCode);
}

// Reverses WriteCountedName, and wideCount must be what the writer used, or the count is read with
// the wrong width and the pieces after it shift. The checks build on one another: a count of at
// least 1 guarantees the length byte, the comparison with the bytes left comes before the buffer
// is made, and the length is then held against that buffer.
std::string ReadCountedName(TVldStream& s, bool wideCount, int32_t countCode, int32_t bytesCode) {
  const int64_t n = wideCount ? ReadInt32(s, countCode) : ReadByte(s, countCode);
  if (n < 1) Damaged(countCode, "name count " + std::to_string(n));
  if (n > Remaining(s)) Damaged(bytesCode, "name of " + std::to_string(n) + " bytes beyond the stream");
  std::string bytes(static_cast<size_t>(n), '\0');
  LoadDataFromStream(bytes.data(), n, s, bytesCode);
  // The name is as long as its length byte says, within the bytes stored.
  const size_t length = static_cast<uint8_t>(bytes[0]);
  if (length > bytes.size() - 1)
    Damaged(bytesCode, "name of " + std::to_string(length) + " characters in " + std::to_string(n) + " bytes");
  // The stored bytes may outnumber the characters: with a count of 10 and a length byte of 4,
  // bytes 1 to 4 form the name and the last five are dropped.
  return bytes.substr(1, length);
}

// Works byte by byte through the table, so the result is as long as the text. GetDefNumberByName
// counts on that when it compares lengths before it converts a name.
std::string LocaleUpper(std::string_view text) {
  const TVldCharTable& upper = ToUpperChars();
  std::string result(text);
  // The index goes through uint8_t because char may be signed; a byte such as 0xE4 would otherwise
  // become a negative index.
  for (char& c : result) c = static_cast<char>(upper[static_cast<uint8_t>(c)]);
  return result;
}

[[noreturn]] void WrongKind() { throw EVldException(err::NotImplemented, "Not implemented yet"); }

}  // namespace

// --- TVldMetaObjectDef -------------------------------------------------------------------

TVldMetaObjectDef::~TVldMetaObjectDef() = default;

// Copies the part common to the definitions. The derived Assign methods check the class of the
// source first and then come here, so a refused source changes nothing.
void TVldMetaObjectDef::Assign(const TVldMetaObjectDef& Source) {
  Name = Source.Name;
  ObjectID = Source.ObjectID;
}

// Name and ID open the stored form of a definition, so derived loads call this before they read
// their own pieces.
void TVldMetaObjectDef::LoadFromStream(TVldStream& Stream) {
  Name = ReadShortName(Stream, err::DefReadNameLength, err::DefReadName);
  ObjectID = ReadInt32(Stream, err::DefReadObjectID);
}

void TVldMetaObjectDef::SaveToStream(TVldStream& Stream) const {
  WriteShortName(Stream, Name, err::DefWriteNameLength, err::DefWriteName);
  WriteInt32(Stream, ObjectID, err::DefWriteObjectID);
}

// --- TVldFieldDef ---------------------------------------------------------------------------

TVldFieldDef::TVldFieldDef() : BLOBBlockSize(DefaultBLOBBlockSize) {}
TVldFieldDef::~TVldFieldDef() = default;

// The storage type is looked up and checked before a member changes, so an unsupported type leaves
// the definition as it was. A new type or size can change the field's sizes but not its offsets;
// those of the fields after it are stale until RecalcFieldOffsets runs on the list.
void TVldFieldDef::SetFieldDefDataType(TVldAdvancedFieldType NewAdvancedType, int32_t NewSize) {
  const TVldBaseFieldType base = AdvancedFieldTypeToBaseFieldType(NewAdvancedType);
  if (base == bftUnknown)
    throw EVldException(err::UnsupportedAdvancedType, "Unsupported data type '%s'", {AftToStr(NewAdvancedType)});
  AdvancedType = NewAdvancedType;
  BaseType = base;
  Size = NewSize;
  RecalcInternalSizes();
}

// The same from the other side: the storage type is given and the declared type is derived from
// it. Here too the check comes before the first assignment.
void TVldFieldDef::SetFieldDefDataType(TVldBaseFieldType NewBaseType, int32_t NewSize) {
  const TVldAdvancedFieldType advanced = BaseFieldTypeToAdvancedFieldType(NewBaseType);
  if (advanced == aftUnknown)
    throw EVldException(err::UnsupportedBaseType, "Unsupported data type '%s'", {BftToStr(NewBaseType)});
  AdvancedType = advanced;
  BaseType = NewBaseType;
  Size = NewSize;
  RecalcInternalSizes();
}

// Derives both sizes from BaseType and Size, so it has to follow a change of either. A BLOB field
// takes 6 bytes of the disk record whatever its Size, while its memory size still comes from
// GetDataSizeInMemory; this is why memory and disk offsets can drift apart.
void TVldFieldDef::RecalcInternalSizes() {
  MemorySize = GetDataSizeInMemory(BaseType, Size);
  DiskSize = IsBLOBFieldType(BaseType) ? 6 : MemorySize;
}

// Rebuilds the expression from DefaultValue. The old one is dropped first, so a default that is
// now constant does not keep the expression of an earlier one. The SQL services are hooks that may
// be unset, and in that case the field is left with no expression.
void TVldFieldDef::CreateDefaultValueExprIfNeeded() {
  DefaultValueExpression.reset();
  const TVldSQLServices& sql = VldSQLServices();
  if (!sql.IsNonConstantExpression || !sql.CreateExpression || !sql.IsNonConstantExpression(DefaultValue)) return;
  std::unique_ptr<TVldExpression> expression = sql.CreateExpression();
  if (!expression) return;
  // Parsed while still held by the local pointer: if parsing throws, DefaultValueExpression stays
  // empty and no half-parsed expression is kept.
  expression->ParseForDefaultValueExpression(DefaultValue.GetDataAsString());
  DefaultValueExpression = std::move(expression);
}

// Takes another field definition and refuses other classes. BaseFieldNo is not copied, so
// ApplyProjection sets it itself after calling this. The expression is built anew from the copied
// default, not shared with the source.
void TVldFieldDef::Assign(const TVldMetaObjectDef& Source) {
  const TVldFieldDef* source = dynamic_cast<const TVldFieldDef*>(&Source);
  if (!source) WrongKind();
  if (source == this) return;
  TVldMetaObjectDef::Assign(Source);
  BaseType = source->BaseType;
  AdvancedType = source->AdvancedType;
  Size = source->Size;
  DiskSize = source->DiskSize;
  MemorySize = source->MemorySize;
  DiskOffset = source->DiskOffset;
  MemoryOffset = source->MemoryOffset;
  DefaultValue.Assign(source->DefaultValue, true);
  CreateDefaultValueExprIfNeeded();
  BLOBCompressionAlgorithm = source->BLOBCompressionAlgorithm;
  BLOBCompressionLevel = source->BLOBCompressionLevel;
  BLOBBlockSize = source->BLOBBlockSize;
  AutoincIncrement = source->AutoincIncrement;
  AutoincInitialValue = source->AutoincInitialValue;
  AutoincMinValue = source->AutoincMinValue;
  AutoincMaxValue = source->AutoincMaxValue;
  AutoincCycled = source->AutoincCycled;
}

// Sizes, offsets and the default expression are not stored: the load works out the sizes and the
// expression again, and the offsets come from RecalcFieldOffsets.
void TVldFieldDef::SaveToStream(TVldStream& Stream) const {
  TVldMetaObjectDef::SaveToStream(Stream);
  WriteByte(Stream, BaseType, err::FieldDefWriteBaseType);
  WriteByte(Stream, AdvancedType, err::FieldDefWriteAdvancedType);
  WriteInt32(Stream, Size, err::FieldDefWriteSize);
  // These 6 bytes (1 + 1 + 4) exist for BLOB fields only. The load decides by the same test on
  // BaseType, which is why BaseType is written before them; if the two tests differed, the pieces
  // that follow would be read 6 bytes off.
  if (IsBLOBFieldType(BaseType)) {
    WriteByte(Stream, BLOBCompressionAlgorithm, err::FieldDefWriteCompressionAlgorithm);
    WriteByte(Stream, BLOBCompressionLevel, err::FieldDefWriteCompressionLevel);
    WriteInt32(Stream, BLOBBlockSize, err::FieldDefWriteBlockSize);
  }
  WriteInt64(Stream, AutoincIncrement, err::FieldDefWriteAutoincIncrement);
  WriteInt64(Stream, AutoincInitialValue, err::FieldDefWriteAutoincInitialValue);
  WriteInt64(Stream, AutoincMinValue, err::FieldDefWriteAutoincMinValue);
  WriteInt64(Stream, AutoincMaxValue, err::FieldDefWriteAutoincMaxValue);
  WriteByte(Stream, AutoincCycled, err::FieldDefWriteAutoincCycled);
  DefaultValue.SaveToStream(Stream);
}

// Values are checked as they are read, so damage is reported at the piece where it shows. A
// failure leaves the definition partly filled, as members are assigned along the way.
void TVldFieldDef::LoadFromStream(TVldStream& Stream) {
  TVldMetaObjectDef::LoadFromStream(Stream);
  const uint8_t base = ReadByte(Stream, err::FieldDefReadBaseType);
  // The byte is compared before the cast, so BaseType is not given a number outside the known
  // storage types. The declared type and the compression algorithm are treated the same way.
  if (base >= kVldBaseFieldTypeCount) Damaged(err::FieldDefReadBaseType, "storage type " + std::to_string(base));
  BaseType = static_cast<TVldBaseFieldType>(base);
  const uint8_t advanced = ReadByte(Stream, err::FieldDefReadAdvancedType);
  if (advanced >= kVldAdvancedFieldTypeCount)
    Damaged(err::FieldDefReadAdvancedType, "declared type " + std::to_string(advanced));
  AdvancedType = static_cast<TVldAdvancedFieldType>(advanced);
  Size = ReadInt32(Stream, err::FieldDefReadSize);
  if (Size < 0) Damaged(err::FieldDefReadSize, "size " + std::to_string(Size));
  if (IsBLOBFieldType(BaseType)) {
    const uint8_t algorithm = ReadByte(Stream, err::FieldDefReadCompressionAlgorithm);
    if (algorithm > acaPPM)
      Damaged(err::FieldDefReadCompressionAlgorithm, "compression algorithm " + std::to_string(algorithm));
    BLOBCompressionAlgorithm = static_cast<TVldCompressionAlgorithm>(algorithm);
    BLOBCompressionLevel = ReadByte(Stream, err::FieldDefReadCompressionLevel);
    if (BLOBCompressionLevel > 9)
      Damaged(err::FieldDefReadCompressionLevel, "compression level " + std::to_string(BLOBCompressionLevel));
    BLOBBlockSize = ReadInt32(Stream, err::FieldDefReadBlockSize);
    if (BLOBBlockSize < 0) Damaged(err::FieldDefReadBlockSize, "BLOB block size " + std::to_string(BLOBBlockSize));
  }
  AutoincIncrement = ReadInt64(Stream, err::FieldDefReadAutoincIncrement);
  AutoincInitialValue = ReadInt64(Stream, err::FieldDefReadAutoincInitialValue);
  AutoincMinValue = ReadInt64(Stream, err::FieldDefReadAutoincMinValue);
  AutoincMaxValue = ReadInt64(Stream, err::FieldDefReadAutoincMaxValue);
  AutoincCycled = ReadByte(Stream, err::FieldDefReadAutoincCycled);
  // The default is reset to the storage type just read before its own data is loaded, so this
  // cannot move ahead of the reading of BaseType.
  DefaultValue.Clear(BaseType);
  DefaultValue.LoadFromStream(Stream);
  CreateDefaultValueExprIfNeeded();
  // The sizes are not in the stream and depend on BaseType and Size, both known by now. The
  // offsets still wait for the list's RecalcFieldOffsets.
  RecalcInternalSizes();
}

// --- TVldIndexColumn ------------------------------------------------------------------------

void TVldIndexColumn::Assign(const TVldIndexColumn& Source) {
  FieldName = Source.FieldName;
  Descending = Source.Descending;
  CaseInsensitive = Source.CaseInsensitive;
  MaxIndexedSize = Source.MaxIndexedSize;
}

// A column takes 7 bytes plus its name: one length byte, two flag bytes and a 4-byte size.
// TVldIndexDef::LoadFromStream relies on this minimum, so a change of the format has to be carried
// over to its check.
void TVldIndexColumn::SaveToStream(TVldStream& Stream) const {
  WriteShortName(Stream, FieldName, err::IndexColumnWriteNameLength, err::IndexColumnWriteName);
  WriteByte(Stream, Descending ? 1 : 0, err::IndexColumnWriteDescending);
  WriteByte(Stream, CaseInsensitive ? 1 : 0, err::IndexColumnWriteCaseInsensitive);
  WriteInt32(Stream, MaxIndexedSize, err::IndexColumnWriteMaxIndexedSize);
}

void TVldIndexColumn::LoadFromStream(TVldStream& Stream) {
  FieldName = ReadShortName(Stream, err::IndexColumnReadNameLength, err::IndexColumnReadName);
  // A flag byte other than 0 counts as true, although the save writes just 0 or 1.
  Descending = ReadByte(Stream, err::IndexColumnReadDescending) != 0;
  CaseInsensitive = ReadByte(Stream, err::IndexColumnReadCaseInsensitive) != 0;
  MaxIndexedSize = ReadInt32(Stream, err::IndexColumnReadMaxIndexedSize);
}

// --- TVldIndexDef -----------------------------------------------------------------------------

TVldIndexDef::TVldIndexDef() = default;
TVldIndexDef::~TVldIndexDef() = default;

// Shrinks and grows at the back, so the columns that remain keep their contents and their
// addresses. Going from 3 to 1 destroys the last two, and pointers to them from GetIndexColumn are
// then dead. A count of 0 is allowed.
void TVldIndexDef::SetColumnCount(int32_t N) {
  if (N < 0) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {N, GetColumnCount()});
  while (GetColumnCount() > N) Columns.pop_back();
  while (GetColumnCount() < N) Columns.push_back(std::make_unique<TVldIndexColumn>());
}

// The column still belongs to the definition; the pointer holds until that column is dropped or
// the columns are loaded again.
TVldIndexColumn* TVldIndexDef::GetIndexColumn(int32_t I) const {
  if (I < 0 || I >= GetColumnCount())
    throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {I, GetColumnCount()});
  return Columns[static_cast<size_t>(I)].get();
}

// Copies everything including the session and temporary state, which the stream form leaves out. A
// source that is not an index definition is refused before a member changes.
void TVldIndexDef::Assign(const TVldMetaObjectDef& Source) {
  const TVldIndexDef* source = dynamic_cast<const TVldIndexDef*>(&Source);
  if (!source) WrongKind();
  if (source == this) return;
  TVldMetaObjectDef::Assign(Source);
  IndexType = source->IndexType;
  Unique = source->Unique;
  Primary = source->Primary;
  RootPageNo = source->RootPageNo;
  IsTemporary = source->IsTemporary;
  SessionID = source->SessionID;
  TableState = source->TableState;
  // The number of columns is matched first, so the loop below can copy pair by pair into columns
  // that exist on both sides.
  SetColumnCount(source->GetColumnCount());
  for (int32_t i = 0; i < GetColumnCount(); ++i) Columns[i]->Assign(*source->Columns[i]);
}

// Describes the index by three parallel lists, one entry per column. Both length checks run before
// the columns are touched, so lists that do not match leave the index as it was.
void TVldIndexDef::AssignByNames(const std::vector<std::string>& FieldNames,
                                 const std::vector<std::string>& Directions, const std::vector<std::string>& Cases) {
  if (Directions.size() != FieldNames.size())
    throw EVldException(err::IndexDirectionCount, kListLengthsText,
                        {static_cast<int64_t>(FieldNames.size()), static_cast<int64_t>(Directions.size())});
  if (Cases.size() != FieldNames.size())
    throw EVldException(err::IndexCaseCount, kListLengthsText,
                        {static_cast<int64_t>(FieldNames.size()), static_cast<int64_t>(Cases.size())});
  SetColumnCount(static_cast<int32_t>(FieldNames.size()));
  for (size_t i = 0; i < FieldNames.size(); ++i) {
    TVldIndexColumn& column = *Columns[i];
    column.FieldName = FieldNames[i];
    // Words other than "DESC" mean ascending, and words other than "NO_CASE" below mean case
    // sensitive. An empty or misspelled word is therefore not an error here.
    column.Descending = SameAsciiTextIgnoringCase(Directions[i], "DESC");
    column.CaseInsensitive = SameAsciiTextIgnoringCase(Cases[i], "NO_CASE");
    column.MaxIndexedSize = 20;
  }
}

// IsTemporary, SessionID and TableState are not written. The column count goes out before
// RootPageNo and the columns after it, and the load keeps that order.
void TVldIndexDef::SaveToStream(TVldStream& Stream) const {
  TVldMetaObjectDef::SaveToStream(Stream);
  WriteByte(Stream, IndexType, err::IndexDefWriteType);
  WriteByte(Stream, Unique ? 1 : 0, err::IndexDefWriteUnique);
  WriteByte(Stream, Primary ? 1 : 0, err::IndexDefWritePrimary);
  WriteInt32(Stream, GetColumnCount(), err::IndexDefWriteColumnCount);
  WriteInt32(Stream, RootPageNo, err::IndexDefWriteRootPage);
  for (const auto& column : Columns) column->SaveToStream(Stream);
}

void TVldIndexDef::LoadFromStream(TVldStream& Stream) {
  TVldMetaObjectDef::LoadFromStream(Stream);
  const uint8_t type = ReadByte(Stream, err::IndexDefReadType);
  if (type > itAnotherOne) Damaged(err::IndexDefReadType, "index type " + std::to_string(type));
  IndexType = static_cast<TVldIndexType>(type);
  Unique = ReadByte(Stream, err::IndexDefReadUnique) != 0;
  Primary = ReadByte(Stream, err::IndexDefReadPrimary) != 0;
  // The 7 bytes are a length byte, two flag bytes and a 4-byte size. With 74 bytes left a count of
  // 10 passes and 11 is refused. The four bytes of RootPageNo are still among those left, so the
  // bound is slightly generous; a count that slips through ends at the reads of the columns.
  const int32_t count = ReadInt32(Stream, err::IndexDefReadColumnCount);
  // A column takes at least 7 bytes; more than the stream can hold means
  // the count is damaged.
  if (count < 0 || count > Remaining(Stream) / 7)
    Damaged(err::IndexDefReadColumnCount, "column count " + std::to_string(count));
  RootPageNo = ReadInt32(Stream, err::IndexDefReadRootPage);
  Columns.clear();
  for (int32_t i = 0; i < count; ++i) {
    Columns.push_back(std::make_unique<TVldIndexColumn>());
    Columns.back()->LoadFromStream(Stream);
  }
  // TVldIndexDefs::SaveToStream skips temporary indexes, so an index that comes from a stream is a
  // permanent one, even when this object was temporary before.
  IsTemporary = false;
}

// --- Constraints -------------------------------------------------------------------------------

TVldConstraintDef::~TVldConstraintDef() = default;

// The constraint type must match as well as the class. The derived Assign methods call this first
// and rely on it when they cast the source with static_cast.
void TVldConstraintDef::Assign(const TVldMetaObjectDef& Source) {
  const TVldConstraintDef* source = dynamic_cast<const TVldConstraintDef*>(&Source);
  if (!source || source->ConstraintType != ConstraintType) WrongKind();
  if (source == this) return;
  TVldMetaObjectDef::Assign(Source);
  ExtraName = source->ExtraName;
  ExtraID = source->ExtraID;
  TableName = source->TableName;
  TableID = source->TableID;
  TargetName = source->TargetName;
  TargetID = source->TargetID;
}

namespace {

// The codes of the pieces of a NOT NULL or CHECK definition.
struct NamedConstraintCodes {
  // The three slots stand for the extra, table and target IDs, in the order in which they are
  // stored.
  int32_t WriteIDs[3];
  // Two slots for each name, first the code for its count and then the one for its bytes. Slots 2
  // and 3 thus belong to the table name.
  int32_t WriteNames[6];
  int32_t ReadIDs[3];
  int32_t ReadNames[6];
};

constexpr NamedConstraintCodes kNotNullCodes = {
    {err::NotNullWriteExtraID, err::NotNullWriteTableID, err::NotNullWriteTargetID},
    {err::NotNullWriteExtraNameLength, err::NotNullWriteExtraName, err::NotNullWriteTableNameLength,
     err::NotNullWriteTableName, err::NotNullWriteTargetNameLength, err::NotNullWriteTargetName},
    {err::NotNullReadExtraID, err::NotNullReadTableID, err::NotNullReadTargetID},
    {err::NotNullReadExtraNameLength, err::NotNullReadExtraName, err::NotNullReadTableNameLength,
     err::NotNullReadTableName, err::NotNullReadTargetNameLength, err::NotNullReadTargetName}};
constexpr NamedConstraintCodes kCheckCodes = {
    {err::CheckWriteExtraID, err::CheckWriteTableID, err::CheckWriteTargetID},
    {err::CheckWriteExtraNameLength, err::CheckWriteExtraName, err::CheckWriteTableNameLength, err::CheckWriteTableName,
     err::CheckWriteTargetNameLength, err::CheckWriteTargetName},
    {err::CheckReadExtraID, err::CheckReadTableID, err::CheckReadTargetID},
    {err::CheckReadExtraNameLength, err::CheckReadExtraName, err::CheckReadTableNameLength, err::CheckReadTableName,
     err::CheckReadTargetNameLength, err::CheckReadTargetName}};

// The shared body of NOT NULL and CHECK definitions: three IDs, then three names with one-byte
// counts, which limits each name to 254 characters. With empty names it takes 3 * 4 + 3 * 2 = 18
// bytes. The codes are passed in so that both kinds can use one layout.
void SaveNamedConstraint(const TVldConstraintDef& def, TVldStream& s, const NamedConstraintCodes& codes) {
  WriteInt32(s, def.ExtraID, codes.WriteIDs[0]);
  WriteInt32(s, def.TableID, codes.WriteIDs[1]);
  WriteInt32(s, def.TargetID, codes.WriteIDs[2]);
  WriteCountedName(s, def.ExtraName, false, codes.WriteNames[0], codes.WriteNames[1]);
  WriteCountedName(s, def.TableName, false, codes.WriteNames[2], codes.WriteNames[3]);
  WriteCountedName(s, def.TargetName, false, codes.WriteNames[4], codes.WriteNames[5]);
}

// Must mirror SaveNamedConstraint piece by piece, including the one-byte counts.
void LoadNamedConstraint(TVldConstraintDef& def, TVldStream& s, const NamedConstraintCodes& codes) {
  def.ExtraID = ReadInt32(s, codes.ReadIDs[0]);
  def.TableID = ReadInt32(s, codes.ReadIDs[1]);
  def.TargetID = ReadInt32(s, codes.ReadIDs[2]);
  def.ExtraName = ReadCountedName(s, false, codes.ReadNames[0], codes.ReadNames[1]);
  def.TableName = ReadCountedName(s, false, codes.ReadNames[2], codes.ReadNames[3]);
  def.TargetName = ReadCountedName(s, false, codes.ReadNames[4], codes.ReadNames[5]);
}

}  // namespace

void TVldConstraintDefNotNull::SetNames(std::string_view Target, std::string_view Table) {
  TargetName = Target;
  TableName = Table;
}

void TVldConstraintDefNotNull::SaveToStream(TVldStream& Stream) const {
  TVldMetaObjectDef::SaveToStream(Stream);
  SaveNamedConstraint(*this, Stream, kNotNullCodes);
}

void TVldConstraintDefNotNull::LoadFromStream(TVldStream& Stream) {
  TVldMetaObjectDef::LoadFromStream(Stream);
  LoadNamedConstraint(*this, Stream, kNotNullCodes);
}

void TVldConstraintDefCheck::SetNames(std::string_view Target, std::string_view Table) {
  TargetName = Target;
  TableName = Table;
}

void TVldConstraintDefCheck::Assign(const TVldMetaObjectDef& Source) {
  TVldConstraintDef::Assign(Source);
  // The cast is unchecked. It holds because the base Assign above has thrown for a source whose
  // ConstraintType differs from this one's.
  const auto& source = static_cast<const TVldConstraintDefCheck&>(Source);
  // The base returned early for a self-assignment but did not stop this method, so the test is
  // needed again here.
  if (&source == this) return;
  MinValue.Assign(source.MinValue, true);
  MaxValue.Assign(source.MaxValue, true);
}

// The two bounds follow the shared part, minimum first. They store themselves, so their length
// depends on the values.
void TVldConstraintDefCheck::SaveToStream(TVldStream& Stream) const {
  TVldMetaObjectDef::SaveToStream(Stream);
  SaveNamedConstraint(*this, Stream, kCheckCodes);
  MinValue.SaveToStream(Stream);
  MaxValue.SaveToStream(Stream);
}

void TVldConstraintDefCheck::LoadFromStream(TVldStream& Stream) {
  TVldMetaObjectDef::LoadFromStream(Stream);
  LoadNamedConstraint(*this, Stream, kCheckCodes);
  MinValue.LoadFromStream(Stream);
  MaxValue.LoadFromStream(Stream);
}

// The base call copies the IDs and names and refuses other constraint types, which is what makes
// the cast below valid. The columns are plain values and are copied as a whole.
void TVldConstraintDefUnique::Assign(const TVldMetaObjectDef& Source) {
  TVldConstraintDef::Assign(Source);
  const auto& source = static_cast<const TVldConstraintDefUnique&>(Source);
  if (&source != this) Columns = source.Columns;
}

// Key constraints use four-byte name counts, unlike NOT NULL and CHECK, so a name may have the
// full kVldMaxDefNameLength characters. The column list comes last: its count, then an ID and a
// name for each column.
void TVldConstraintDefUnique::SaveToStream(TVldStream& Stream) const {
  TVldMetaObjectDef::SaveToStream(Stream);
  WriteInt32(Stream, ExtraID, err::KeyConstraintWriteExtraID);
  WriteInt32(Stream, TableID, err::KeyConstraintWriteTableID);
  WriteInt32(Stream, TargetID, err::KeyConstraintTarget);
  WriteCountedName(Stream, ExtraName, true, err::KeyConstraintWriteExtraNameLength, err::KeyConstraintWriteExtraName);
  WriteCountedName(Stream, TableName, true, err::KeyConstraintTableName, err::KeyConstraintTarget);
  WriteCountedName(Stream, TargetName, true, err::KeyConstraintWriteTargetNameLength,
                   err::KeyConstraintWriteTargetName);
  WriteInt32(Stream, static_cast<int32_t>(Columns.size()), err::PrimaryKeyDuplicate);
  for (const TVldConstraintColumn& column : Columns) {
    WriteInt32(Stream, column.ColumnID, err::UniqueDuplicate);
    WriteCountedName(Stream, column.ColumnName, true, err::KeyConstraintTargetNameLength, err::KeyConstraintTargetName);
  }
}

void TVldConstraintDefUnique::LoadFromStream(TVldStream& Stream) {
  TVldMetaObjectDef::LoadFromStream(Stream);
  ExtraID = ReadInt32(Stream, err::KeyConstraintReadExtraID);
  TableID = ReadInt32(Stream, err::KeyConstraintReadTableID);
  TargetID = ReadInt32(Stream, err::KeyConstraintTableName);
  ExtraName = ReadCountedName(Stream, true, err::KeyConstraintReadExtraNameLength, err::KeyConstraintReadExtraName);
  TableName = ReadCountedName(Stream, true, err::KeyConstraintReadTableNameLength, err::KeyConstraintReadTableName);
  TargetName = ReadCountedName(Stream, true, err::KeyConstraintTargetNameLength, err::KeyConstraintTargetName);
  // The 9 bytes are a 4-byte ID, a 4-byte name count and the length byte that even an empty name
  // has. With 27 bytes left a count of 3 passes and 4 is refused before the loop starts.
  const int32_t count = ReadInt32(Stream, err::KeyConstraintReadColumnCount);
  // A column takes at least 9 bytes.
  if (count < 0 || count > Remaining(Stream) / 9)
    Damaged(err::KeyConstraintReadColumnCount, "column count " + std::to_string(count));
  Columns.clear();
  for (int32_t i = 0; i < count; ++i) {
    TVldConstraintColumn column;
    column.ColumnID = ReadInt32(Stream, err::KeyConstraintReadColumnID);
    column.ColumnName =
        ReadCountedName(Stream, true, err::KeyConstraintReadColumnNameLength, err::KeyConstraintReadColumnName);
    Columns.push_back(std::move(column));
  }
}

// --- TVldMetaObjectDefs ---------------------------------------------------------------------------

TVldMetaObjectDefs::~TVldMetaObjectDefs() = default;

namespace {

// A changed list takes a stamp no list of the process had before, so that
// a list made later at the address of one gone, changed as often, is not
// taken for it.
uint64_t NewChangeStamp() {
  static std::atomic<uint64_t> last{0};
  // fetch_add gives the value before the addition, so the first stamp is 1. Relaxed order is
  // enough because the stamps just have to differ between threads; they do not publish other data.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// Valid numbers run from 0 to GetCount() - 1, so an empty list refuses them all. Insert has its
// own test because it also allows the position after the last item.
void TVldMetaObjectDefs::CheckIndex(int32_t I) const {
  if (I < 0 || I >= GetCount()) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {I, GetCount()});
}

// Takes ownership. Accepts lets the concrete list refuse definitions of the wrong class, and the
// static casts made later on the items depend on that.
void TVldMetaObjectDefs::Add(std::unique_ptr<TVldMetaObjectDef> Def) {
  if (!Def) RaiseNilPointer(err::BaseObjectNil);
  if (!Accepts(*Def)) WrongKind();
  Items.push_back(std::move(Def));
  ChangeStamp = NewChangeStamp();
}

// A list whose items are of one known class overrides this; LoadFromStream and Assign use it to
// make an item of the right class. In the base there is no class to choose, so it throws with the
// name of the actual list class.
TVldMetaObjectDef* TVldMetaObjectDefs::InternalAddCreated() {
  throw EVldException(err::MethodNotOverridden, "The method '%s' not overrided in class '%s'",
                      {std::string("InternalAddCreated"), std::string(ClassName())});
}

int32_t TVldMetaObjectDefs::LoadCount(TVldStream& Stream, int32_t ReadCode) {
  const int32_t count = ReadInt32(Stream, ReadCode);
  // Every definition takes more than one byte, so a count beyond the bytes
  // left is damaged; this stops a huge count before anything is made.
  if (count < 0 || count > Remaining(Stream)) Damaged(ReadCode, "count " + std::to_string(count));
  LoadedCount = count;
  return count;
}

// Replaces the old contents, which are gone even if the load fails later. An item is in the list
// before it is read, so after a failure the list holds the definitions read so far, the last one
// possibly half filled.
void TVldMetaObjectDefs::LoadFromStream(TVldStream& Stream) {
  Clear();
  const int32_t count = LoadCount(Stream, err::DefsReadCount);
  for (int32_t i = 0; i < count; ++i) InternalAddCreated()->LoadFromStream(Stream);
}

void TVldMetaObjectDefs::SaveToStream(TVldStream& Stream) const {
  WriteInt32(Stream, GetCount(), err::DefsWriteCount);
  for (const auto& def : Items) def->SaveToStream(Stream);
}

// Makes a deep copy: new definitions are created by the list's own InternalAddCreated and filled
// from the source. Names are compared without regard to case, so a source holding "Id" and "ID"
// stops at the second one with the first already copied.
void TVldMetaObjectDefs::Assign(const TVldMetaObjectDefs& Source) {
  if (&Source == this) return;
  Clear();
  for (const auto& def : Source.Items) {
    if (GetDefNumberByName(def->Name) != -1)
      throw EVldException(err::DuplicateFieldName, "Duplicate field name %s", {def->Name});
    InternalAddCreated()->Assign(*def);
  }
}

// Destroys the definition, so pointers to it die, and those after it move down by one number.
// Field numbers kept elsewhere, such as BaseFieldNo, are not adjusted.
void TVldMetaObjectDefs::Delete(int32_t I) {
  CheckIndex(I);
  Items.erase(Items.begin() + I);
  ChangeStamp = NewChangeStamp();
}

void TVldMetaObjectDefs::Insert(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def) {
  if (I < 0 || I > GetCount()) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {I, GetCount()});
  if (!Def) RaiseNilPointer(err::BaseObjectNil);
  if (!Accepts(*Def)) WrongKind();
  Items.insert(Items.begin() + I, std::move(Def));
  ChangeStamp = NewChangeStamp();
}

// To is the position in the finished list, not in the old one: moving 0 to 2 in A, B, C, D first
// gives B, C, D and then B, C, A, D. The last position works too, since after the erase it is the
// end of the list, where an insertion is allowed.
void TVldMetaObjectDefs::Move(int32_t From, int32_t To) {
  CheckIndex(From);
  CheckIndex(To);
  if (From == To) return;
  std::unique_ptr<TVldMetaObjectDef> def = std::move(Items[static_cast<size_t>(From)]);
  Items.erase(Items.begin() + From);
  Items.insert(Items.begin() + To, std::move(def));
  ChangeStamp = NewChangeStamp();
}

void TVldMetaObjectDefs::Clear() {
  // From the front, as definitions may be looked at while the list shrinks.
  while (!Items.empty()) Items.erase(Items.begin());
  ChangeStamp = NewChangeStamp();
}

// The definition that was at this position is destroyed by the assignment, so pointers to it must
// no longer be used.
void TVldMetaObjectDefs::SetDef(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def) {
  CheckIndex(I);
  if (!Def) RaiseNilPointer(err::BaseObjectNil);
  if (!Accepts(*Def)) WrongKind();
  Items[static_cast<size_t>(I)] = std::move(Def);
  ChangeStamp = NewChangeStamp();
}

// Finds the first name that matches without regard to case, or gives -1. Lengths are compared
// first because LocaleUpper keeps them, which spares converting names that cannot match.
int32_t TVldMetaObjectDefs::GetDefNumberByName(std::string_view Name) const {
  const std::string wanted = LocaleUpper(Name);
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i]->Name.size() == wanted.size() && LocaleUpper(Items[i]->Name) == wanted) return static_cast<int32_t>(i);
  return -1;
}

// Gives nullptr for an unknown name instead of throwing. The definition stays with the list, so
// the pointer is good until the item is removed or replaced.
TVldMetaObjectDef* TVldMetaObjectDefs::GetDefByName(std::string_view Name) const {
  const int32_t i = GetDefNumberByName(Name);
  return i == -1 ? nullptr : Items[static_cast<size_t>(i)].get();
}

// A plain search in list order: if two definitions share an ID the first one is found, and -1 says
// there is none.
int32_t TVldMetaObjectDefs::GetDefNumberByObjectId(int32_t ID) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i]->ObjectID == ID) return static_cast<int32_t>(i);
  return -1;
}

TVldMetaObjectDef* TVldMetaObjectDefs::GetDefByObjectId(int32_t ID) const {
  const int32_t i = GetDefNumberByObjectId(ID);
  return i == -1 ? nullptr : Items[static_cast<size_t>(i)].get();
}

// --- TVldFieldDefs ------------------------------------------------------------------------------------

TVldMetaObjectDef* TVldFieldDefs::InternalAddCreated() {
  // The list is stamped as changed when the empty definition is added. What the caller then fills
  // in does not change the stamp.
  ChangeStamp = NewChangeStamp();
  Items.push_back(std::make_unique<TVldFieldDef>());
  return Items.back().get();
}

bool TVldFieldDefs::Accepts(const TVldMetaObjectDef& Def) const {
  return dynamic_cast<const TVldFieldDef*>(&Def) != nullptr;
}

namespace {

// Record sizes are 32-bit; fields whose sizes add up beyond that cannot form
// a record (only damaged definitions get there).
int32_t CheckedRecordSize(int64_t size) {
  // The sum is passed in 64 bits so that it can be seen to exceed the limit: 2147483647 passes and
  // 2147483648 throws. After the test the cast cannot lose bits.
  if (size > std::numeric_limits<int32_t>::max())
    throw EVldException(err::FieldDefReadSize, "Record of %d bytes is too large", {size});
  return static_cast<int32_t>(size);
}

}  // namespace

// Lays the fields out one after another in list order, behind the null flags, for the memory
// record and the disk record separately. After a BLOB field the disk offset grows by 6 and the
// memory offset by the field's MemorySize. It must run again when fields are added, removed,
// reordered or resized; a changed field count can also change the size of the null flags and so
// shift the first field.
void TVldFieldDefs::RecalcFieldOffsets() {
  int64_t memoryOffset = NullFlagsSize(GetCount());
  int64_t diskOffset = memoryOffset;
  for (const auto& item : Items) {
    auto& def = static_cast<TVldFieldDef&>(*item);
    def.MemoryOffset = CheckedRecordSize(memoryOffset);
    def.DiskOffset = CheckedRecordSize(diskOffset);
    memoryOffset += def.MemorySize;
    diskOffset += def.DiskSize;
  }
  // The loop checks where each field starts; these two calls check where the last one ends. The
  // results are not needed, just the exception.
  CheckedRecordSize(memoryOffset);
  CheckedRecordSize(diskOffset);
  ChangeStamp = NewChangeStamp();
}

// The null flags plus the memory sizes of the fields, which is where RecalcFieldOffsets ends its
// memory layout. The offsets themselves are not used, so the result is right even before they are
// recalculated.
int32_t TVldFieldDefs::GetMemoryRecordBufferSize() const {
  int64_t size = NullFlagsSize(GetCount());
  for (const auto& item : Items) size += static_cast<const TVldFieldDef&>(*item).MemorySize;
  return CheckedRecordSize(size);
}

// The same sum for the disk layout, in which a BLOB field counts 6 bytes.
int32_t TVldFieldDefs::GetDiskRecordBufferSize() const {
  int64_t size = NullFlagsSize(GetCount());
  for (const auto& item : Items) size += static_cast<const TVldFieldDef&>(*item).DiskSize;
  return CheckedRecordSize(size);
}

// --- TVldIndexDefs ------------------------------------------------------------------------------------

TVldMetaObjectDef* TVldIndexDefs::InternalAddCreated() {
  Items.push_back(std::make_unique<TVldIndexDef>());
  return Items.back().get();
}

bool TVldIndexDefs::Accepts(const TVldMetaObjectDef& Def) const {
  return dynamic_cast<const TVldIndexDef*>(&Def) != nullptr;
}

// Temporary indexes are not stored. They are left out of the count as well, since the load reads
// exactly as many definitions as the count says: with 3 indexes of which 1 is temporary, 2 is
// written.
void TVldIndexDefs::SaveToStream(TVldStream& Stream) const {
  int32_t stored = 0;
  for (const auto& item : Items) stored += static_cast<const TVldIndexDef&>(*item).IsTemporary ? 0 : 1;
  WriteInt32(Stream, stored, err::IndexDefsWriteCount);
  for (const auto& item : Items)
    if (!static_cast<const TVldIndexDef&>(*item).IsTemporary) item->SaveToStream(Stream);
}

// Finds an index that can serve the wanted columns and gives its ObjectID, not its position; -1
// means none. The first match in list order wins, even if a later index fits more closely. The
// three lists must be present and equally long, while FieldDefs may be null.
int32_t TVldIndexDefs::FindIndex(const std::vector<std::string>* FieldNames,
                                 const std::vector<std::string>* Directions, const std::vector<std::string>* Cases,
                                 int32_t SessionID, const TVldFieldDefs* FieldDefs) const {
  if (!FieldNames) RaiseNilPointer(err::IndexFieldNamesNil);
  if (!Directions) RaiseNilPointer(err::IndexFieldDirectionsNil);
  if (!Cases) RaiseNilPointer(err::IndexFieldCasesNil);
  if (Directions->size() != FieldNames->size())
    throw EVldException(err::FindIndexDirectionCount, kListLengthsText,
                        {static_cast<int64_t>(FieldNames->size()), static_cast<int64_t>(Directions->size())});
  if (Cases->size() != FieldNames->size())
    throw EVldException(err::FindIndexCaseCount, kListLengthsText,
                        {static_cast<int64_t>(FieldNames->size()), static_cast<int64_t>(Cases->size())});
  const size_t n = FieldNames->size();
  for (const auto& item : Items) {
    const auto& index = static_cast<const TVldIndexDef&>(*item);
    // An index may have more columns than asked for, because its leading columns are enough: one
    // on A, B, C serves a request for A, B but not one for B, C.
    if (index.Columns.size() < n) continue;
    // A temporary index is visible just to the session it belongs to.
    if (index.IsTemporary && index.SessionID != SessionID) continue;
    bool matches = true;
    for (size_t i = 0; i < n && matches; ++i) {
      // Directions other than "ASC" and "DESC" accept either order, and case rules other than
      // "CASE" and "NO_CASE" accept either setting. This differs from AssignByNames, where an
      // unknown word means ascending or case sensitive.
      const TVldIndexColumn& column = *index.Columns[i];
      const std::string& direction = (*Directions)[i];
      const std::string& caseRule = (*Cases)[i];
      if (!SameAsciiTextIgnoringCase(column.FieldName, (*FieldNames)[i])) matches = false;
      else if (SameAsciiTextIgnoringCase(direction, "ASC") && column.Descending) matches = false;
      else if (SameAsciiTextIgnoringCase(direction, "DESC") && !column.Descending) matches = false;
      else if (SameAsciiTextIgnoringCase(caseRule, "NO_CASE") && !column.CaseInsensitive) matches = false;
      else if (SameAsciiTextIgnoringCase(caseRule, "CASE") && column.CaseInsensitive && FieldDefs) {
        // Ignoring case makes a difference for text alone, so a case-insensitive column still
        // serves a "CASE" request on, say, a number field. Without field definitions, or for a
        // field not found in them, the type is unknown and the index is accepted.
        const TVldFieldDef* field = FieldDefs->GetFieldDefByName((*FieldNames)[i]);
        if (field && (IsStringFieldType(field->BaseType) || IsWideStringFieldType(field->BaseType))) matches = false;
      }
    }
    if (matches) return index.ObjectID;
  }
  return -1;
}

// --- TVldConstraintDefs -------------------------------------------------------------------------------

bool TVldConstraintDefs::Accepts(const TVldMetaObjectDef& Def) const {
  return dynamic_cast<const TVldConstraintDef*>(&Def) != nullptr;
}

// Maps the stored type to its class. A type without a class gives nullptr instead of an exception,
// so that Assign and LoadFromStream can each raise their own error.
std::unique_ptr<TVldConstraintDef> TVldConstraintDefs::CreateOfType(TVldConstraintType Type) {
  switch (Type) {
    case ctPK: return std::make_unique<TVldConstraintDefPrimary>();
    case ctUnique: return std::make_unique<TVldConstraintDefUnique>();
    case ctNotNull: return std::make_unique<TVldConstraintDefNotNull>();
    case ctCheck: return std::make_unique<TVldConstraintDefCheck>();
    default: return nullptr;
  }
}

// The new constraint belongs to the list; the pointer is handed back so that the caller can fill
// it in. The cast is valid because the item was made as this class one line earlier.
TVldConstraintDefNotNull* TVldConstraintDefs::AddNotNull() {
  Items.push_back(std::make_unique<TVldConstraintDefNotNull>());
  return static_cast<TVldConstraintDefNotNull*>(Items.back().get());
}

TVldConstraintDefCheck* TVldConstraintDefs::AddCheck() {
  Items.push_back(std::make_unique<TVldConstraintDefCheck>());
  return static_cast<TVldConstraintDefCheck*>(Items.back().get());
}

TVldConstraintDefPrimary* TVldConstraintDefs::AddPK() {
  Items.push_back(std::make_unique<TVldConstraintDefPrimary>());
  return static_cast<TVldConstraintDefPrimary*>(Items.back().get());
}

TVldConstraintDefUnique* TVldConstraintDefs::AddUnique() {
  Items.push_back(std::make_unique<TVldConstraintDefUnique>());
  return static_cast<TVldConstraintDefUnique*>(Items.back().get());
}

// The base version makes items through InternalAddCreated, which cannot know the class wanted
// here, so this one picks the class from each source constraint. Names may repeat, as there is no
// duplicate check. An item is appended after its copy has succeeded.
void TVldConstraintDefs::Assign(const TVldMetaObjectDefs& Source) {
  if (&Source == this) return;
  Clear();
  for (int32_t i = 0; i < Source.GetCount(); ++i) {
    const auto* source = dynamic_cast<const TVldConstraintDef*>(Source.GetDef(i));
    std::unique_ptr<TVldConstraintDef> def = source ? CreateOfType(source->ConstraintType) : nullptr;
    if (!def) WrongKind();
    def->Assign(*source);
    Items.push_back(std::move(def));
  }
}

// A type byte goes before each constraint, because the load must know which class to create before
// it can read the rest.
void TVldConstraintDefs::SaveToStream(TVldStream& Stream) const {
  WriteInt32(Stream, GetCount(), err::DefsWriteCount);
  for (const auto& item : Items) {
    WriteByte(Stream, static_cast<const TVldConstraintDef&>(*item).ConstraintType, err::ConstraintWriteType);
    item->SaveToStream(Stream);
  }
}

void TVldConstraintDefs::LoadFromStream(TVldStream& Stream) {
  Clear();
  const int32_t count = LoadCount(Stream, err::DefsReadCount);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t type = ReadByte(Stream, err::ConstraintReadType);
    std::unique_ptr<TVldConstraintDef> def =
        type <= ctCheck ? CreateOfType(static_cast<TVldConstraintType>(type)) : nullptr;
    if (!def)
      throw EVldException(err::KeyConstraintWriteExtraName, "Unknown Constraint Type: '%d'",
                          {static_cast<int64_t>(type)});
    // Appended before it is read: a failure keeps what was read so far.
    TVldConstraintDef* added = def.get();
    Items.push_back(std::move(def));
    added->LoadFromStream(Stream);
  }
}

// --- Session ------------------------------------------------------------------------------------------

TVldSessionNamedObject::~TVldSessionNamedObject() = default;

TVldBaseSession::TVldBaseSession() = default;
TVldBaseSession::~TVldBaseSession() = default;

// Takes ownership and replaces the object that has the same key: the ID, or the name without
// regard to case when the ID is -1. The replaced object is destroyed, so pointers obtained for it
// earlier are dead, and the new one goes to the end of the list.
void TVldBaseSession::SetObject(std::unique_ptr<TVldSessionNamedObject> Object) {
  if (!Object) RaiseNilPointer(err::BaseObjectNil);
  const bool byName = Object->ObjectID == -1;
  const std::string wanted = LocaleUpper(Object->Name);
  for (auto it = NamedObjects.begin(); it != NamedObjects.end(); ++it) {
    const bool same = byName ? LocaleUpper((*it)->Name) == wanted : (*it)->ObjectID == Object->ObjectID;
    if (same) {
      // The erase invalidates the iterator, so the loop has to be left at once. At most one object
      // is replaced.
      NamedObjects.erase(it);
      break;
    }
  }
  NamedObjects.push_back(std::move(Object));
}

// Gives the first object with this name, ignoring case, or nullptr. The session keeps ownership,
// so the pointer must not outlive a replacement or deletion.
TVldSessionNamedObject* TVldBaseSession::GetObjectByName(std::string_view Name) {
  const std::string wanted = LocaleUpper(Name);
  for (const auto& object : NamedObjects)
    if (LocaleUpper(object->Name) == wanted) return object.get();
  return nullptr;
}

// Objects that SetObject stored by name carry the ID -1, so asking for -1 gives the first of them,
// not a particular one.
TVldSessionNamedObject* TVldBaseSession::GetObjectByID(int32_t ID) {
  for (const auto& object : NamedObjects)
    if (object->ObjectID == ID) return object.get();
  return nullptr;
}

// Removes the first object with this ID; an unknown ID is silently ignored. Returning right after
// the erase avoids going on with an invalid iterator.
void TVldBaseSession::DeleteObject(int32_t ID) {
  for (auto it = NamedObjects.begin(); it != NamedObjects.end(); ++it) {
    if ((*it)->ObjectID == ID) {
      NamedObjects.erase(it);
      return;
    }
  }
}

// --- Cursor ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* kInvalidFieldText = "Invalid field number - FieldNo = %d, FieldCount = %d";

[[noreturn]] void NoEngine() { throw EVldException(err::NotImplemented, "Not implemented yet"); }

}  // namespace

TVldCursor::TVldCursor()
    : TableFieldDefs(std::make_unique<TVldFieldDefs>()),
      FieldDefs(std::make_unique<TVldFieldDefs>()),
      IndexDefs(std::make_unique<TVldIndexDefs>()) {}

TVldCursor::~TVldCursor() = default;

// An unknown name is not an error: IndexName keeps it, and CurrentIndexID becomes -1. The ID is
// looked up just here, so a later change in the index list does not reach it.
void TVldCursor::SetIndexName(const std::string& Name) {
  IndexName = Name;
  const TVldIndexDef* index = IndexDefs->GetIndexDefByName(Name);
  CurrentIndexID = index ? index->ObjectID : -1;
}

// Renames in the table's own list; the visible fields hold copies of the definitions and keep
// their names until the projection is applied again. The new name must not be in use yet, compared
// without regard to case.
void TVldCursor::RenameField(const std::string& OldName, const std::string& NewName) {
  TVldFieldDef* field = TableFieldDefs->GetFieldDefByName(OldName);
  if (!field) throw EVldException(err::RenameFieldNotFound, "Field '%s' not found", {OldName});
  if (TableFieldDefs->GetDefNumberByName(NewName) != -1)
    throw EVldException(err::RenameFieldExists, "Cannot rename field '%s'. Field '%s' already exists",
                        {OldName, NewName});
  // Cut to the longest name that WriteShortName accepts, so that the definition can still be
  // saved.
  field->Name = NewName.substr(0, kVldMaxDefNameLength);
}

TVldIndexDefs* TVldCursor::GetIndexDefs() { return IndexDefs.get(); }

// FieldNo counts the visible fields. It is turned into the table's number by BaseFieldNo and
// passed on with the table's definitions, since the record is laid out by those. The work is done
// by a hook that must have been set before.
bool TVldCursor::GetFieldData(int32_t FieldNo, void* Buffer, const void* RecordBuffer) {
  if (FieldNo < 0 || FieldNo >= FieldDefs->GetCount())
    throw EVldException(err::CursorGetFieldNo, kInvalidFieldText, {FieldNo, FieldDefs->GetCount()});
  const auto& engine = VldEngineServices();
  if (!engine.GetFieldData) NoEngine();
  return engine.GetFieldData(FieldDefs->GetFieldDef(FieldNo)->BaseFieldNo, *TableFieldDefs, Buffer, RecordBuffer);
}

// The writing counterpart of GetFieldData, with the same step from visible number to table number
// and the same need for a hook.
void TVldCursor::SetFieldData(int32_t FieldNo, const void* Buffer, void* RecordBuffer) {
  if (FieldNo < 0 || FieldNo >= FieldDefs->GetCount())
    throw EVldException(err::CursorSetFieldNo, kInvalidFieldText, {FieldNo, FieldDefs->GetCount()});
  const auto& engine = VldEngineServices();
  if (!engine.SetFieldData) NoEngine();
  engine.SetFieldData(FieldDefs->GetFieldDef(FieldNo)->BaseFieldNo, *TableFieldDefs, Buffer, RecordBuffer);
}

// Turns a table or visible field number into the table's definition and its number, and checks
// that the field fits the record buffer. The two codes tell the caller's two kinds of number apart
// in errors. The result refers to an item of TableFieldDefs, so it must not be kept across changes
// of that list.
const TVldFieldDef& TVldCursor::ResolveField(int32_t FieldNo, bool ByTableFieldNo, int32_t TableCode,
                                             int32_t VisibleCode, int32_t& TableFieldNo) const {
  if (ByTableFieldNo) {
    if (FieldNo < 0 || FieldNo >= TableFieldDefs->GetCount())
      throw EVldException(TableCode, kInvalidFieldText, {FieldNo, TableFieldDefs->GetCount()});
    TableFieldNo = FieldNo;
  } else {
    if (FieldNo < 0 || FieldNo >= FieldDefs->GetCount())
      throw EVldException(VisibleCode, kInvalidFieldText, {FieldNo, FieldDefs->GetCount()});
    TableFieldNo = FieldDefs->GetFieldDef(FieldNo)->BaseFieldNo;
    // The projection stores plain numbers, so one made earlier may point past the end of a table
    // list that has since become shorter.
    if (TableFieldNo < 0 || TableFieldNo >= TableFieldDefs->GetCount())
      throw EVldException(VisibleCode, kInvalidFieldText, {TableFieldNo, TableFieldDefs->GetCount()});
  }
  // The table's own definition: its offsets are the ones the record
  // buffers are laid out by, even when the projection was made earlier.
  const TVldFieldDef& field = *TableFieldDefs->GetFieldDef(TableFieldNo);
  // Added in 64 bits, because two large 32-bit numbers could wrap to a negative end that would
  // pass the test. The lower bound keeps a field from overlapping the null flags at the start of
  // the record.
  const int64_t end = int64_t(field.MemoryOffset) + field.MemorySize;
  if (field.MemoryOffset < NullFlagsSize(TableFieldDefs->GetCount()) || field.MemorySize < 0 ||
      end > RecordBufferSize)
    throw EVldException(ByTableFieldNo ? TableCode : VisibleCode, "Field %s lies outside the record buffer of %d bytes",
                        {field.Name, RecordBufferSize});
  return field;
}

// Reads from the current record buffer. The null flag is looked up by the table's field number,
// not the visible one, as the flags follow the table's order.
void TVldCursor::GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableFieldNo) {
  int32_t tableFieldNo = 0;
  const TVldFieldDef& field =
      ResolveField(FieldNo, ByTableFieldNo, err::CursorTableFieldNo, err::CursorVisibleFieldNo, tableFieldNo);
  if (!CurrentRecordBuffer) RaiseNilPointer(err::BaseObjectNil);
  if (CheckNullFlag(tableFieldNo, CurrentRecordBuffer)) {
    // For a null field the data bytes are not looked at, since SetFieldValue leaves old bytes
    // there. The value also loses its type, so a caller cannot learn the field's type from it.
    Value.Clear(bftUnknown);
    return;
  }
  Value.SetData(static_cast<uint8_t*>(CurrentRecordBuffer) + field.MemoryOffset, field.MemorySize, field.BaseType,
                true);
}

// Writes to RecordBuffer, or to the current record when that is null. A given buffer must be at
// least RecordBufferSize bytes long, because the bounds in ResolveField are checked against that
// size and not against the buffer itself.
void TVldCursor::SetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableFieldNo, void* RecordBuffer) {
  int32_t tableFieldNo = 0;
  const TVldFieldDef& field =
      ResolveField(FieldNo, ByTableFieldNo, err::CursorSetTableFieldNo, err::CursorSetVisibleFieldNo, tableFieldNo);
  void* record = RecordBuffer ? RecordBuffer : CurrentRecordBuffer;
  if (!record) RaiseNilPointer(err::BaseObjectNil);
  if (Value.GetIsNull()) {
    // Just the flag is set; the field's old bytes stay in the record. ClearStringFieldsGarbage
    // wipes them for string fields.
    SetNullFlag(true, tableFieldNo, record);
    return;
  }
  SetNullFlag(false, tableFieldNo, record);
  // Works on the caller's own Value, which is passed by reference, so the variant may come back
  // with another type. It has to come before the copy, which must deliver data in the field's
  // type.
  Value.Cast(field.BaseType);
  Value.CopyDataToAddress(static_cast<uint8_t*>(record) + field.MemoryOffset, field.MemorySize);
}

// Fills the unused bytes of string fields with zeros, so that records with equal text also have
// equal bytes there. In a 5-byte field, "AB", a zero and two leftover bytes become "AB" and three
// zeros. Fields of other types are left alone.
void TVldCursor::ClearStringFieldsGarbage(void* RecordBuffer) {
  if (!RecordBuffer) RaiseNilPointer(err::BaseObjectNil);
  uint8_t* record = static_cast<uint8_t*>(RecordBuffer);
  for (int32_t i = 0; i < TableFieldDefs->GetCount(); ++i) {
    const TVldFieldDef& field = *TableFieldDefs->GetFieldDef(i);
    const bool narrow = field.BaseType == bftChar || field.BaseType == bftVarchar;
    const bool wide = field.BaseType == bftWideChar || field.BaseType == bftWideVarchar;
    if (!narrow && !wide) continue;
    int32_t tableFieldNo = 0;
    // Called for its bounds check; the number it gives back is i again. Without it a field with
    // bad offsets would make the fills below write outside the record.
    ResolveField(i, true, err::CursorTableFieldNo, err::CursorVisibleFieldNo, tableFieldNo);
    uint8_t* begin = record + field.MemoryOffset;
    uint8_t* end = begin + field.MemorySize;
    if (CheckNullFlag(i, record)) {
      std::fill(begin, end, 0);
    } else if (narrow) {
      // If there is no zero, find gives end and the fill does nothing, so a string that takes up
      // the whole field is kept.
      std::fill(std::find(begin, end, 0), end, 0);
    } else {
      // Wide text is searched in steps of two bytes for a unit that is zero as a whole. A bytewise
      // search would stop inside the first letter of plain Latin text, as 'A' is stored as 65, 0.
      // The test of p + 1 keeps the pair inside the field when its size is odd.
      uint8_t* p = begin;
      while (p + 1 < end && (p[0] != 0 || p[1] != 0)) p += 2;
      std::fill(p, end, 0);
    }
  }
}

// The caller owns the buffer and gives it back through FreeRecordBuffer. It is sized by
// RecordBufferSize at the time of the call, so a buffer made before that size grew is too short
// for the checks in ResolveField.
void* TVldCursor::AllocateRecordBuffer() { return MemoryManager().AllocMem(RecordBufferSize); }

// Takes the pointer by reference so that the memory manager can reset it; a null pointer is
// accepted and ignored.
void TVldCursor::FreeRecordBuffer(void*& RecordBuffer) {
  if (RecordBuffer) MemoryManager().FreeAndNillMem(RecordBuffer);
}

void* TVldCursor::AllocateKeyRecordBuffer() { return MemoryManager().GetMem(KeyRecordBufferSize); }

void TVldCursor::InternalInitKeyBuffer(void* Buffer) {
  if (!Buffer) RaiseNilPointer(err::BaseObjectNil);
  // The size is raised to at least 0 because a negative one cast to size_t would become enormous.
  // The bytes are cleared before InternalInitRecord runs, so what that sets is not wiped again.
  std::memset(Buffer, 0, static_cast<size_t>(std::max(KeyRecordBufferSize, 0)));
  InternalInitRecord(Buffer, false);
}

// Packs the position into 8 bytes: the two end flags, four bytes of page number and two of item
// number, lowest byte first. Page 258 and item 3 give 2, 1, 0, 0 and 3, 0 after the flags. The
// caller owns the block and frees it with FreePosition.
void* TVldCursor::SavePosition() {
  uint8_t* block = static_cast<uint8_t*>(MemoryManager().GetMem(8));
  block[0] = BeforeFirst ? 1 : 0;
  block[1] = AfterLast ? 1 : 0;
  const uint32_t page = static_cast<uint32_t>(CurrentRecordID.PageNo);
  for (int i = 0; i < 4; ++i) block[2 + i] = static_cast<uint8_t>(page >> (8 * i));
  block[6] = static_cast<uint8_t>(CurrentRecordID.ItemNo);
  block[7] = static_cast<uint8_t>(CurrentRecordID.ItemNo >> 8);
  return block;
}

// Unpacks the layout of SavePosition and leaves the block as it is, so one saved position can be
// restored several times. The record buffer is not read again here; just the flags and the record
// ID are set.
void TVldCursor::RestorePosition(const void* Handle) {
  if (!Handle) RaiseNilPointer(err::BaseObjectNil);
  const uint8_t* block = static_cast<const uint8_t*>(Handle);
  BeforeFirst = block[0] != 0;
  AfterLast = block[1] != 0;
  CurrentRecordID.PageNo = static_cast<int32_t>(uint32_t(block[2]) | uint32_t(block[3]) << 8 |
                                                uint32_t(block[4]) << 16 | uint32_t(block[5]) << 24);
  CurrentRecordID.ItemNo = static_cast<uint16_t>(block[6] | block[7] << 8);
}

void TVldCursor::FreePosition(void*& Handle) {
  if (Handle) MemoryManager().FreeAndNillMem(Handle);
}

void TVldCursor::DisableRecordBitmap() {
  if (RecordBitmap) RecordBitmap->Clear();
}

// Rebuilds the visible fields from the table's fields in the given order; the same table field may
// appear more than once. An empty alias keeps the table's name. Both list checks come before the
// old projection is cleared, so they leave it intact.
void TVldCursor::ApplyProjection(const TVldStringList& FieldNames, const TVldStringList& Aliases) {
  if (FieldNames.size() != Aliases.size())
    throw EVldException(err::ProjectionListLengths, kListLengthsText,
                        {static_cast<int64_t>(FieldNames.size()), static_cast<int64_t>(Aliases.size())});
  if (FieldNames.empty())
    throw EVldException(err::ProjectionNoFields, "No fields were specified while setting projection");
  FieldDefs->Clear();
  for (size_t i = 0; i < FieldNames.size(); ++i) {
    const int32_t number = TableFieldDefs->GetDefNumberByName(FieldNames[i]);
    if (number == -1) throw EVldException(err::ProjectionFieldNotFound, "Cannot find field %s", {FieldNames[i]});
    TVldFieldDef* visible = FieldDefs->AddCreated();
    visible->Assign(*TableFieldDefs->GetFieldDef(number));
    // Set after Assign, which does not copy it. This number links the visible field to the table,
    // and GetFieldValue and the others depend on it.
    visible->BaseFieldNo = number;
    const std::string& alias = Aliases[i];
    if (alias.empty()) continue;
    // The copied name is emptied before the search, or the field would find itself: a field
    // "Price" with the alias "price" would end up as "price_1". Using the alias "A" twice gives
    // "A" and "A_1".
    visible->Name.clear();
    // Among alias, alias_1, alias_2, ... one is free: there are fewer
    // visible fields than tries.
    std::string name = alias;
    for (size_t attempt = 1; attempt <= FieldNames.size() && FieldDefs->GetDefNumberByName(name) != -1; ++attempt)
      name = alias + "_" + std::to_string(attempt);
    visible->Name = name;
  }
}

// Keeps the key pointers as given and makes no copy, so both key buffers must stay alive until the
// range is reset or replaced. The record bitmap is cleared because it was filled before this range
// applied.
void TVldCursor::ApplyRange(void* StartKey, void* EndKey, int32_t StartFieldCount, int32_t EndFieldCount,
                            bool StartExclusive, bool EndExclusive) {
  RangeStartKey = StartKey;
  RangeEndKey = EndKey;
  RangeStartFieldCount = StartFieldCount;
  RangeEndFieldCount = EndFieldCount;
  RangeStartExclusive = StartExclusive;
  RangeEndExclusive = EndExclusive;
  DisableRecordBitmap();
}

// Resets the two keys; the field counts and the exclusive flags keep their last values until the
// next ApplyRange. It does not free the key buffers.
void TVldCursor::ResetRange() {
  RangeStartKey = nullptr;
  RangeEndKey = nullptr;
  DisableRecordBitmap();
}

// The filter is kept as a plain pointer and is not freed by the cursor, so the caller must keep it
// alive while it is set. A null expression removes the filter. Otherwise the expression is bound
// to this cursor at once, before it can be used for a record.
void TVldCursor::SetSQLFilter(TVldExpression* Expression, TVldRelationalOperator* RelationalOperator,
                              TVldCursor* Cursor) {
  SQLFilter = Expression;
  if (Expression) Expression->AssignCursor(this, RelationalOperator, Cursor);
}

}  // namespace valdrin
