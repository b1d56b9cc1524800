/*
 * Converts field values between the data set's storage and the types callers ask for, and keeps
 * the ordered list of a data set's fields. Values live in the data set: reads go through GetData,
 * writes through SetData, and the data type picks the buffer layout. A false result from GetData
 * means null, which GetAsVariant reports as Null while the plain getters give zero or empty. While
 * OnValidate runs, GetData answers from the pending value instead. BLOB fields work through a
 * stream opened for each call. Name, kind, type, size and data set can change only while the data
 * set is closed.
 */
#include "platform/db/fields.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/db/dataset.h"
#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/guid.h"
#include "platform/db/streams.h"
#include "platform/text.h"

namespace platform {

namespace {

// The result points into the argument, so callers keep the string alive in a local while they use
// the view.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

bool IsText(const Variant& v) { return v.VarType() == varString || v.VarType() == varOleStr; }

// Copies the bytes because a byte buffer promises no alignment for T; a pointer cast would be
// undefined behaviour.
template <class T>
T ReadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void WriteAs(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace

// --- TField ------------------------------------------------------------------------------

TField::TField(TComponent* Owner) : TComponent(Owner) {}

// Leaves the data set's list, which holds plain pointers and would otherwise keep one to a dead
// field.
TField::~TField() {
  if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
}

// A field without a data set passes, which is how a new field can be set up before it is bound.
void TField::CheckInactive() const {
  if (FDataSet != nullptr && FDataSet->Active()) DatabaseError(SDataSetOpen, FDataSet);
}

// All checks run before either list is touched, so a refused move leaves the field where it was.
// Both the old and the new data set must be closed.
void TField::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  CheckInactive();
  if (Value != nullptr) Value->CheckInactive();
  if (Value != nullptr && Value->FFields.FindField(FFieldName) != nullptr)
    DatabaseErrorFmt(SDuplicateFieldName, {FFieldName}, Value);
  if (FDataSet != nullptr) FDataSet->FFields.Remove(this);
  if (Value != nullptr) Value->FFields.Add(this);
  FDataSet = Value;
}

void TField::SetFieldName(const std::string& Value) {
  if (Value == FFieldName) return;
  CheckInactive();
  if (FDataSet != nullptr) {
    TField* other = FDataSet->FFields.FindField(Value);
    // The field may find itself when just the case of its name changes.
    if (other != nullptr && other != this) DatabaseErrorFmt(SDuplicateFieldName, {Value}, FDataSet);
  }
  FFieldName = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
  CheckInactive();
  FFieldKind = Value;
}

void TField::SetDataType(TFieldType Value) {
  CheckInactive();
  FDataType = Value;
}

void TField::SetSize(int32_t Value) {
  CheckInactive();
  if (Value < 0) DatabaseError("Invalid field size");
  FSize = Value;
}

int32_t TField::DataSize() const { return 0; }

// The position in the data set's field list, not FieldNo; -1 while the field is unbound.
int32_t TField::Index() const { return FDataSet == nullptr ? -1 : FDataSet->FFields.IndexOf(this); }

void TField::SetIndex(int32_t Value) {
  if (FDataSet != nullptr) FDataSet->FFields.SetFieldIndex(this, Value);
}

// Returns false for null. The typed GetValue methods build on this and leave their output
// untouched in that case.
bool TField::GetData(void* Buffer, bool NativeFormat) const {
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  auto* self = const_cast<TField*>(this);
  // During OnValidate the handler must see the value about to be stored, not the one in the
  // record. Validate has put it in FValueBuffer, where nullptr stands for a pending null.
  if (FValidating) {
    if (FValueBuffer == nullptr) return false;
    // A null Buffer just asks whether there is a value.
    if (Buffer != nullptr) {
      // The pending value is in native form, so it is copied as it is or converted to the value
      // form by the data set.
      if (NativeFormat)
        std::memcpy(Buffer, FValueBuffer, static_cast<size_t>(DataSize()));
      else
        FDataSet->DataConvert(self, FValueBuffer, Buffer, false);
    }
    return true;
  }
  return FDataSet->GetFieldData(self, Buffer, NativeFormat);
}

void TField::SetData(const void* Buffer, bool NativeFormat) {
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  if (ReadOnly) {
    // ReadOnly guards stored data. A search key or filter value may still be set, and a field of a
    // kind other than fkData may be filled while the data set calculates. A read-only fkCalculated
    // field is thus writable in dsCalcFields but refused in dsEdit.
    TDataSetState s = FDataSet->State();
    bool settingKey = s == dsSetKey || s == dsFilter;
    bool calculating = (s == dsCalcFields || s == dsInternalCalc) && FFieldKind != fkData;
    if (!settingKey && !calculating) DatabaseErrorFmt(SFieldReadOnly, {DisplayName()});
  }
  FDataSet->SetFieldData(this, Buffer, NativeFormat);
}

// Buffer is borrowed for the length of the call. Both paths drop it again, since a later GetData
// would otherwise read from memory the caller may have released. An exception from the handler
// goes on to the caller.
void TField::Validate(const void* Buffer) {
  if (!OnValidate) return;
  FValueBuffer = Buffer;
  FValidating = true;
  try {
    OnValidate(this);
  } catch (...) {
    FValidating = false;
    FValueBuffer = nullptr;
    throw;
  }
  FValidating = false;
  FValueBuffer = nullptr;
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

// Calculated and lookup fields answer false even in a data set that can be modified.
bool TField::CanModify() const {
  return !ReadOnly && FDataSet != nullptr && FDataSet->CanModify() &&
         (FFieldKind == fkData || FFieldKind == fkInternalCalc);
}

// The event argument is an integer wide enough for a pointer, and here it carries this field.
void TField::FocusControl() {
  if (FDataSet != nullptr) FDataSet->DataEvent(deFocusControl, reinterpret_cast<intptr_t>(this));
}

// Reads through the ordinary GetAsVariant while the data set is in dsOldValue, so no field class
// needs code of its own for it. The state must come back on the failing path too, or later reads
// would still run in dsOldValue.
Variant TField::OldValue() const {
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  TDataSetState saved = FDataSet->SetTempState(dsOldValue);
  Variant v;
  try {
    v = GetAsVariant();
  } catch (...) {
    FDataSet->RestoreState(saved);
    throw;
  }
  FDataSet->RestoreState(saved);
  return v;
}

// As OldValue, with the data set in dsNewValue.
Variant TField::NewValue() const {
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  TDataSetState saved = FDataSet->SetTempState(dsNewValue);
  Variant v;
  try {
    v = GetAsVariant();
  } catch (...) {
    FDataSet->RestoreState(saved);
    throw;
  }
  FDataSet->RestoreState(saved);
  return v;
}

// Fields copy through a Variant, so the two types may differ: an integer 12 assigned to a string
// field goes through VarToStr. A null pointer and a null source value both clear this field.
void TField::Assign(TPersistent* Source) {
  if (Source == nullptr) {
    Clear();
    return;
  }
  if (auto* other = dynamic_cast<TField*>(Source)) {
    Variant v = other->GetAsVariant();
    if (VarIsNullOrEmpty(v))
      Clear();
    else
      SetVarValue(v);
    return;
  }
  TComponent::Assign(Source);
}

// This helper and the two below throw, which is why getters that end in one of them have no return
// statement.
void TField::AccessError(const char* TypeName) const {
  DatabaseErrorFmt(SFieldAccessError, {DisplayName(), TypeName});
}

void TField::RangeError(const std::string& Value, const std::string& Min, const std::string& Max) const {
  DatabaseErrorFmt(SFieldRangeError, {Value, DisplayName(), Min, Max});
}

// Unlike its neighbours this raises EConvertError, so handlers can tell unreadable text from a
// database error.
void TField::ConvertError(const char* Format, const std::string& Text) const {
  throw EConvertError(FormatText(Format, {Text, DisplayName()}));
}

// The base versions refuse, except that some forms lean on others: wide text and bytes go through
// the string form, and GetAsLargeInt goes through GetAsInteger. A class that overrides the string
// pair therefore gets wide text and bytes as well.
std::string TField::GetAsString() const { AccessError("String"); }
void TField::SetAsStringValue(const std::string&) { AccessError("String"); }
std::u16string TField::GetAsWideString() const { return AnsiToWide(GetAsString()); }
void TField::SetAsWideStringValue(const std::u16string& Value) { SetAsStringValue(WideToAnsi(Value)); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
void TField::SetAsIntegerValue(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { return GetAsInteger(); }
// Not passed on to SetAsIntegerValue, whose 32 bits could not hold every value.
void TField::SetAsLargeIntValue(int64_t) { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
void TField::SetAsFloatValue(double) { AccessError("Float"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBooleanValue(bool) { AccessError("Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTimeValue(TDateTime) { AccessError("DateTime"); }
TSQLTimeStamp TField::GetAsSQLTimeStamp() const { AccessError("SQLTimeStamp"); }
void TField::SetAsSQLTimeStampValue(const TSQLTimeStamp&) { AccessError("SQLTimeStamp"); }
std::vector<uint8_t> TField::GetAsBytes() const {
  std::string s = GetAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}
void TField::SetAsBytesValue(const std::vector<uint8_t>& Value) {
  SetAsStringValue(std::string(Value.begin(), Value.end()));
}
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetVarValue(const Variant&) { AccessError("Variant"); }

// Returns a factory function, not a field. Types that share a class start with the type its
// constructor sets, and TFieldDef::CreateField corrects it: ftOraBlob gets a TBlobField that
// begins as ftBlob. Types without a class, such as ftCursor or ftADT, give nullptr, which
// CreateField turns into an error.
TFieldClass DefaultFieldClass(TFieldType Type) {
  switch (Type) {
    case ftString:
    case ftFixedChar: return &NewField<TStringField>;
    case ftWideString: return &NewField<TWideStringField>;
    case ftGuid: return &NewField<TGuidField>;
    case ftSmallint: return &NewField<TSmallintField>;
    case ftInteger: return &NewField<TIntegerField>;
    case ftWord: return &NewField<TWordField>;
    case ftAutoInc: return &NewField<TAutoIncField>;
    case ftLargeint: return &NewField<TLargeintField>;
    case ftFloat: return &NewField<TFloatField>;
    case ftCurrency: return &NewField<TCurrencyField>;
    case ftBCD:
    case ftFMTBcd: return &NewField<TBCDField>;
    case ftBoolean: return &NewField<TBooleanField>;
    case ftDate: return &NewField<TDateField>;
    case ftTime: return &NewField<TTimeField>;
    case ftDateTime: return &NewField<TDateTimeField>;
    case ftTimeStamp: return &NewField<TSQLTimeStampField>;
    case ftBytes: return &NewField<TBytesField>;
    case ftVarBytes: return &NewField<TVarBytesField>;
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob: return &NewField<TBlobField>;
    case ftMemo:
    case ftFmtMemo: return &NewField<TMemoField>;
    case ftGraphic: return &NewField<TGraphicField>;
    default: return nullptr;
  }
}

// --- TStringField ---------------------------------------------------------------------------

TStringField::TStringField(TComponent* Owner) : TField(Owner) { InitField(ftString, 20); }

// Returns false and leaves Value alone when the field is null, which lets GetAsVariant tell null
// from an empty text.
bool TStringField::GetValue(std::string& Value) const {
  // Texts of the usual widths are read on the stack, with no allocation
  // per read.
  const size_t size = static_cast<size_t>(std::max(DataSize(), 0)) + 1;
  char small[256];
  std::vector<char> large;
  char* buffer = small;
  if (size > sizeof small) {
    large.resize(size);
    buffer = large.data();
  }
  // The buffer is one byte longer than the data and zeroed, so the text has an end even if the
  // data set writes no terminator.
  std::memset(buffer, 0, size);
  if (!GetData(buffer)) return false;
  // Stops at the first zero byte or after Size characters, whichever comes first: "abc" in a field
  // of Size 20 gives three characters.
  Value.assign(buffer, strnlen(buffer, static_cast<size_t>(std::max(Size(), 0))));
  return true;
}

std::string TStringField::GetAsString() const {
  // A text of the usual width becomes the result in one construction.
  const size_t size = static_cast<size_t>(std::max(DataSize(), 0)) + 1;
  char small[256];
  if (size > sizeof small) {
    std::string s;
    GetValue(s);
    return s;
  }
  std::memset(small, 0, size);
  // Null and empty text look the same to the caller here; GetAsVariant keeps them apart.
  if (!GetData(small)) return {};
  return std::string(small, strnlen(small, static_cast<size_t>(std::max(Size(), 0))));
}

// Longer text is cut without an error: 25 characters in a field of Size 20 keep the first 20. The
// rest of the buffer stays zero. An empty Value is still passed on as a buffer, unlike in
// TWideStringField, where it clears the field.
void TStringField::SetAsStringValue(const std::string& Value) {
  std::vector<char> buffer(static_cast<size_t>(DataSize()), '\0');
  std::memcpy(buffer.data(), Value.data(), std::min(Value.size(), static_cast<size_t>(Size())));
  SetData(buffer.data());
}

std::u16string TStringField::GetAsWideString() const { return AnsiToWide(GetAsString()); }

// Null and blank text read as 0; other text must be a whole number once trimmed. The error shows
// the text as stored, blanks included.
int64_t TStringField::GetAsLargeInt() const {
  std::string s = GetAsString();
  std::string_view t = TrimBlanks(s);
  if (t.empty()) return 0;
  int64_t v = 0;
  if (!TryStrToInt64(t, v)) ConvertError(SInvalidIntegerValue, s);
  return v;
}

void TStringField::SetAsLargeIntValue(int64_t Value) { SetAsStringValue(IntToStr(Value)); }

int32_t TStringField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // Refuses rather than wraps: "3000000000" can be read with GetAsLargeInt but raises here.
  if (v < INT32_MIN || v > INT32_MAX) RangeError(IntToStr(v), IntToStr(INT32_MIN), IntToStr(INT32_MAX));
  return static_cast<int32_t>(v);
}

void TStringField::SetAsIntegerValue(int32_t Value) { SetAsStringValue(IntToStr(Value)); }

double TStringField::GetAsFloat() const {
  std::string s = GetAsString();
  // The trimmed view just decides whether there is anything to parse; the parser gets the whole
  // text.
  if (TrimBlanks(s).empty()) return 0;
  double v = 0;
  if (!TryStrToFloat(s, v)) ConvertError(SInvalidFloatValue, s);
  return v;
}

void TStringField::SetAsFloatValue(double Value) { SetAsStringValue(FloatToStr(Value)); }

// The first character that is not blank decides alone: "Yes", "t" and "10" are true, "no" and "0"
// are false, and "x" raises. Null and blank text are false. TBooleanField::SetAsStringValue is
// stricter and wants the whole word.
bool TStringField::GetAsBoolean() const {
  std::string s = GetAsString();
  std::string_view t = TrimBlanks(s);
  if (t.empty()) return false;
  switch (t[0]) {
    case 'T': case 't': case 'Y': case 'y': case '1': return true;
    case 'F': case 'f': case 'N': case 'n': case '0': return false;
    default: ConvertError(SInvalidBoolValue, s);
  }
}

void TStringField::SetAsBooleanValue(bool Value) { SetAsStringValue(BoolToStr(Value)); }

// Null and blank text give TDateTime 0, which is a real date, so a caller that must tell them
// apart has to test for null first.
TDateTime TStringField::GetAsDateTime() const {
  std::string s = GetAsString();
  if (TrimBlanks(s).empty()) return 0;
  TDateTime v = 0;
  if (!TryStrToDateTime(s, v)) ConvertError(SInvalidDateTimeValue, s);
  return v;
}

void TStringField::SetAsDateTimeValue(TDateTime Value) { SetAsStringValue(DateTimeToStr(Value)); }

Variant TStringField::GetAsVariant() const {
  std::string s;
  if (!GetValue(s)) return Variant::Null();
  return Variant::FromString(std::move(s));
}

void TStringField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else
    SetAsStringValue(VarToStr(Value));
}

// --- TWideStringField ------------------------------------------------------------------------

TWideStringField::TWideStringField(TComponent* Owner) : TField(Owner) { InitField(ftWideString, 20); }

// With NativeFormat false the buffer argument is a std::u16string object that the data set fills,
// not raw UTF-16 units. Passing true here would have the units written over the string object
// itself.
bool TWideStringField::GetValue(std::u16string& Value) const {
  std::u16string s;
  if (!GetData(&s, false)) return false;
  Value = std::move(s);
  return true;
}

std::u16string TWideStringField::GetAsWideString() const {
  std::u16string s;
  GetValue(s);
  return s;
}

// Empty text is stored as null, so it reads back as Null from GetAsVariant.
void TWideStringField::SetAsWideStringValue(const std::u16string& Value) {
  if (Value.empty())
    Clear();
  else
    SetData(&Value, false);
}

std::string TWideStringField::GetAsString() const { return WideToAnsi(GetAsWideString()); }
void TWideStringField::SetAsStringValue(const std::string& Value) { SetAsWideStringValue(AnsiToWide(Value)); }

Variant TWideStringField::GetAsVariant() const {
  std::u16string s;
  if (!GetValue(s)) return Variant::Null();
  return Variant(std::move(s));
}

void TWideStringField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else
    SetAsWideStringValue(VarToWideStr(Value));
}

// --- TGuidField ---------------------------------------------------------------------------------

TGuidField::TGuidField(TComponent* Owner) : TStringField(Owner) { InitField(ftGuid, static_cast<int32_t>(GUIDTextLength)); }

// Null and empty text give a default TGUID instead of a parse error.
TGUID TGuidField::AsGuid() const {
  std::string s = GetAsString();
  return s.empty() ? TGUID{} : StringToGUID(s);
}

void TGuidField::SetAsGuid(const TGUID& Value) { SetAsStringValue(GUIDToString(Value)); }

// Checks the text but stores it as given, without bringing it to one spelling. Empty text passes
// unchecked.
void TGuidField::SetAsStringValue(const std::string& Value) {
  TGUID g;
  if (!Value.empty() && !TryStringToGUID(Value, g)) throw EConvertError(FormatText(SInvalidGUIDValue, {Value}));
  TStringField::SetAsStringValue(Value);
}

// --- Integer fields ----------------------------------------------------------------------------

TIntegerField::TIntegerField(TComponent* Owner) : TField(Owner) { InitField(ftInteger, 0); }
// The base constructor has already set ftInteger. This second InitField replaces it, and from then
// on the data type steers DataSize, TypeRange, GetValue and the writes.
TSmallintField::TSmallintField(TComponent* Owner) : TIntegerField(Owner) { InitField(ftSmallint, 0); }
TWordField::TWordField(TComponent* Owner) : TIntegerField(Owner) { InitField(ftWord, 0); }
TAutoIncField::TAutoIncField(TComponent* Owner) : TIntegerField(Owner) { InitField(ftAutoInc, 0); }
TLargeintField::TLargeintField(TComponent* Owner) : TIntegerField(Owner) { InitField(ftLargeint, 0); }

int32_t TIntegerField::DataSize() const {
  switch (DataType()) {
    case ftSmallint:
    case ftWord: return 2;
    case ftLargeint: return 8;
    default: return 4;
  }
}

// What the native form can hold, for example 0 to 65535 for ftWord, before MinValue and MaxValue
// narrow it.
void TIntegerField::TypeRange(int64_t& Min, int64_t& Max) const {
  switch (DataType()) {
    case ftSmallint: Min = INT16_MIN; Max = INT16_MAX; break;
    case ftWord: Min = 0; Max = UINT16_MAX; break;
    case ftLargeint: Min = INT64_MIN; Max = INT64_MAX; break;
    default: Min = INT32_MIN; Max = INT32_MAX; break;
  }
}

bool TIntegerField::GetValue(int64_t& Value) const {
  // Eight bytes hold the widest of these types, so one buffer serves them all.
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return false;
  // The type also decides the sign: bytes FF FF read as -1 for ftSmallint and as 65535 for ftWord.
  switch (DataType()) {
    case ftSmallint: Value = ReadAs<int16_t>(buffer); break;
    case ftWord: Value = ReadAs<uint16_t>(buffer); break;
    case ftLargeint: Value = ReadAs<int64_t>(buffer); break;
    default: Value = ReadAs<int32_t>(buffer); break;
  }
  return true;
}

int64_t TIntegerField::GetAsLargeInt() const {
  int64_t v = 0;
  GetValue(v);
  return v;
}

void TIntegerField::SetAsLargeIntValue(int64_t Value) {
  int64_t lo = 0, hi = 0;
  TypeRange(lo, hi);
  // Both limits at 0 mean no limits. Once one is set both apply, zero included: MinValue -5 with
  // MaxValue 0 allows -5 to 0. They can narrow the type's range but not widen it: 1 to 100000 on
  // ftSmallint becomes 1 to 32767.
  if (MinValue != 0 || MaxValue != 0) {
    lo = std::max(lo, MinValue);
    hi = std::min(hi, MaxValue);
  }
  if (Value < lo || Value > hi) RangeError(IntToStr(Value), IntToStr(lo), IntToStr(hi));
  uint8_t buffer[8] = {};
  // The range check above makes these narrowing casts lossless.
  switch (DataType()) {
    case ftSmallint: WriteAs(buffer, static_cast<int16_t>(Value)); break;
    case ftWord: WriteAs(buffer, static_cast<uint16_t>(Value)); break;
    case ftLargeint: WriteAs(buffer, Value); break;
    default: WriteAs(buffer, static_cast<int32_t>(Value)); break;
  }
  SetData(buffer);
}

int32_t TIntegerField::GetAsInteger() const {
  int64_t v = GetAsLargeInt();
  // Of the integer types just ftLargeint can fail here; the others fit in 32 bits.
  if (v < INT32_MIN || v > INT32_MAX) RangeError(IntToStr(v), IntToStr(INT32_MIN), IntToStr(INT32_MAX));
  return static_cast<int32_t>(v);
}

void TIntegerField::SetAsIntegerValue(int32_t Value) { SetAsLargeIntValue(Value); }

std::string TIntegerField::GetAsString() const {
  int64_t v = 0;
  return GetValue(v) ? IntToStr(v) : std::string();
}

void TIntegerField::SetAsStringValue(const std::string& Value) {
  std::string_view t = TrimBlanks(Value);
  // Blank text means null here, not 0.
  if (t.empty()) {
    Clear();
    return;
  }
  int64_t v = 0;
  if (!TryStrToInt64(t, v)) ConvertError(SInvalidIntegerValue, Value);
  SetAsLargeIntValue(v);
}

double TIntegerField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }

void TIntegerField::SetAsFloatValue(double Value) {
  int64_t v = 0;
  // A value with no 64-bit integer form is reported against the type's range. One that converts is
  // checked against the narrower limits in SetAsLargeIntValue.
  if (!RoundToInt64(Value, v)) {
    int64_t lo = 0, hi = 0;
    TypeRange(lo, hi);
    RangeError(FloatToStr(Value), IntToStr(lo), IntToStr(hi));
  }
  SetAsLargeIntValue(v);
}

Variant TIntegerField::GetAsVariant() const {
  int64_t v = 0;
  if (!GetValue(v)) return Variant::Null();
  // The Variant gets the field's own width and sign, so its VarType follows the field type.
  switch (DataType()) {
    case ftSmallint: return Variant(static_cast<int16_t>(v));
    case ftWord: return Variant(static_cast<uint16_t>(v));
    case ftLargeint: return Variant(v);
    default: return Variant(static_cast<int32_t>(v));
  }
}

// The branch depends on what the Variant holds: text is parsed, floating, currency and date values
// go through RoundToInt64 and its range check, and the rest are read as integers. All of them end
// in SetAsLargeIntValue, so the limits hold whatever the source.
void TIntegerField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else if (IsText(Value))
    SetAsStringValue(VarToStr(Value));
  else if (Value.VarType() == varSingle || Value.VarType() == varDouble || Value.VarType() == varCurrency ||
           Value.VarType() == varDate)
    SetAsFloatValue(VarToDouble(Value));
  else
    SetAsLargeIntValue(VarToInt64(Value));
}

// --- Floating fields ----------------------------------------------------------------------------

TFloatField::TFloatField(TComponent* Owner) : TField(Owner) { InitField(ftFloat, 0); }
TCurrencyField::TCurrencyField(TComponent* Owner) : TFloatField(Owner) { InitField(ftCurrency, 0); }
TBCDField::TBCDField(TComponent* Owner) : TFloatField(Owner) { InitField(ftBCD, 0); }

bool TFloatField::GetValue(double& Value) const {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return false;
  Value = ReadAs<double>(buffer);
  return true;
}

double TFloatField::GetAsFloat() const {
  double v = 0;
  GetValue(v);
  return v;
}

void TFloatField::SetAsFloatValue(double Value) {
  // Value != Value is true just for NaN, which would slip past both comparisons. As with integers,
  // the limits count once one of them is not 0; without limits NaN is stored.
  if ((MinValue != 0 || MaxValue != 0) && (Value < MinValue || Value > MaxValue || Value != Value))
    RangeError(FloatToStr(Value), FloatToStr(MinValue), FloatToStr(MaxValue));
  uint8_t buffer[8] = {};
  WriteAs(buffer, Value);
  SetData(buffer);
}

std::string TFloatField::GetAsString() const {
  double v = 0;
  return GetValue(v) ? FloatToStr(v) : std::string();
}

void TFloatField::SetAsStringValue(const std::string& Value) {
  if (TrimBlanks(Value).empty()) {
    Clear();
    return;
  }
  double v = 0;
  if (!TryStrToFloat(Value, v)) ConvertError(SInvalidFloatValue, Value);
  SetAsFloatValue(v);
}

// Null gives 0, since GetAsFloat does. A value that does not fit raises instead of being cut to
// the nearest limit.
int64_t TFloatField::GetAsLargeInt() const {
  double d = GetAsFloat();
  int64_t v = 0;
  if (!RoundToInt64(d, v)) RangeError(FloatToStr(d), IntToStr(INT64_MIN), IntToStr(INT64_MAX));
  return v;
}

// A double holds whole numbers exactly up to 2^53; larger ones may lose their last digits.
void TFloatField::SetAsLargeIntValue(int64_t Value) { SetAsFloatValue(static_cast<double>(Value)); }

int32_t TFloatField::GetAsInteger() const {
  double d = GetAsFloat();
  int64_t v = 0;
  // Checked twice: the value must convert to 64 bits and then fit in 32.
  if (!RoundToInt64(d, v) || v < INT32_MIN || v > INT32_MAX)
    RangeError(FloatToStr(d), IntToStr(INT32_MIN), IntToStr(INT32_MAX));
  return static_cast<int32_t>(v);
}

void TFloatField::SetAsIntegerValue(int32_t Value) { SetAsFloatValue(Value); }

Variant TFloatField::GetAsVariant() const {
  double v = 0;
  if (!GetValue(v)) return Variant::Null();
  return Variant(v);
}

void TFloatField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else if (IsText(Value))
    SetAsStringValue(VarToStr(Value));
  else
    SetAsFloatValue(VarToDouble(Value));
}

// Currency Variants hold a scaled 64-bit integer. An amount too large for that comes back as a
// plain double, so callers cannot rely on varCurrency for every value.
Variant TCurrencyField::GetAsVariant() const {
  double v = 0;
  if (!GetValue(v)) return Variant::Null();
  int64_t scaled = 0;
  if (!RoundToInt64(v * CurrencyScale, scaled)) return Variant(v);
  return Variant::FromCurrency(scaled);
}

// --- TBooleanField ------------------------------------------------------------------------------

TBooleanField::TBooleanField(TComponent* Owner) : TField(Owner) { InitField(ftBoolean, 0); }

bool TBooleanField::GetValue(bool& Value) const {
  uint8_t buffer[2] = {};
  if (!GetData(buffer)) return false;
  // A stored value other than 0 counts as true, so both 1 and -1 do; SetAsBooleanValue writes 1.
  Value = ReadAs<int16_t>(buffer) != 0;
  return true;
}

bool TBooleanField::GetAsBoolean() const {
  bool v = false;
  GetValue(v);
  return v;
}

void TBooleanField::SetAsBooleanValue(bool Value) {
  uint8_t buffer[2] = {};
  WriteAs(buffer, static_cast<int16_t>(Value ? 1 : 0));
  SetData(buffer);
}

std::string TBooleanField::GetAsString() const {
  bool v = false;
  return GetValue(v) ? BoolToStr(v) : std::string();
}

// Takes the whole words in either case, with blanks around them: " true " works, while "1" and
// "yes" raise. Blank text clears the field.
void TBooleanField::SetAsStringValue(const std::string& Value) {
  std::string t = AnsiUpperCase(TrimBlanks(Value));
  if (t.empty())
    Clear();
  else if (t == "TRUE")
    SetAsBooleanValue(true);
  else if (t == "FALSE")
    SetAsBooleanValue(false);
  else
    ConvertError(SInvalidBoolValue, Value);
}

int32_t TBooleanField::GetAsInteger() const { return GetAsBoolean() ? 1 : 0; }
void TBooleanField::SetAsIntegerValue(int32_t Value) { SetAsBooleanValue(Value != 0); }

Variant TBooleanField::GetAsVariant() const {
  bool v = false;
  if (!GetValue(v)) return Variant::Null();
  return Variant(v);
}

void TBooleanField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else if (IsText(Value))
    SetAsStringValue(VarToStr(Value));
  else
    SetAsBooleanValue(VarToBoolean(Value));
}

// --- Date and time fields ---------------------------------------------------------------------

TDateTimeField::TDateTimeField(TComponent* Owner) : TField(Owner) { InitField(ftDateTime, 0); }
TDateField::TDateField(TComponent* Owner) : TDateTimeField(Owner) { InitField(ftDate, 0); }
TTimeField::TTimeField(TComponent* Owner) : TDateTimeField(Owner) { InitField(ftTime, 0); }
TSQLTimeStampField::TSQLTimeStampField(TComponent* Owner) : TDateTimeField(Owner) { InitField(ftTimeStamp, 0); }

// The size of the native form, which TField::GetData copies when it answers from the pending
// value.
int32_t TDateTimeField::DataSize() const {
  switch (DataType()) {
    case ftDate:
    case ftTime: return 4;
    case ftTimeStamp: return static_cast<int32_t>(sizeof(TSQLTimeStamp));
    default: return 8;
  }
}

// Asks for the value form, so the data set turns whichever native date form the field has into a
// TDateTime and the getters need no case for each type.
bool TDateTimeField::GetValue(TDateTime& Value) const {
  TDateTime v = 0;
  if (!GetData(&v, false)) return false;
  Value = v;
  return true;
}

TDateTime TDateTimeField::GetAsDateTime() const {
  TDateTime v = 0;
  GetValue(v);
  return v;
}

// Hands over a TDateTime and leaves it to the data set to encode it for the field type.
void TDateTimeField::SetAsDateTimeValue(TDateTime Value) { SetData(&Value, false); }

double TDateTimeField::GetAsFloat() const { return GetAsDateTime(); }
void TDateTimeField::SetAsFloatValue(double Value) { SetAsDateTimeValue(Value); }

// A date field shows no time and a time field no date. Null gives empty text, although
// GetAsDateTime gives 0.
std::string TDateTimeField::GetAsString() const {
  TDateTime v = 0;
  if (!GetValue(v)) return std::string();
  switch (DataType()) {
    case ftDate: return DateToStr(v);
    case ftTime: return TimeToStr(v);
    default: return DateTimeToStr(v);
  }
}

void TDateTimeField::SetAsStringValue(const std::string& Value) {
  if (TrimBlanks(Value).empty()) {
    Clear();
    return;
  }
  TDateTime v = 0;
  // The parser follows the field type, matching the text that GetAsString produces.
  bool ok = DataType() == ftDate   ? TryStrToDate(Value, v)
            : DataType() == ftTime ? TryStrToTime(Value, v)
                                   : TryStrToDateTime(Value, v);
  if (!ok) ConvertError(SInvalidDateTimeValue, Value);
  SetAsDateTimeValue(v);
}

TSQLTimeStamp TDateTimeField::GetAsSQLTimeStamp() const {
  // A time stamp field already stores this record, so it is read in native form without a detour
  // through TDateTime. Null gives a record of zeros.
  if (DataType() == ftTimeStamp) {
    TSQLTimeStamp t;
    if (!GetData(&t)) return TSQLTimeStamp{};
    return t;
  }
  TDateTime v = 0;
  if (!GetValue(v)) return TSQLTimeStamp{};
  return DateTimeToSQLTimeStamp(v);
}

void TDateTimeField::SetAsSQLTimeStampValue(const TSQLTimeStamp& Value) {
  if (DataType() == ftTimeStamp) {
    // Called for its exception alone; the result is dropped and the record is stored as given.
    SQLTimeStampToDateTime(Value);  // refuses a record that names no date
    SetData(&Value);
  } else {
    SetAsDateTimeValue(SQLTimeStampToDateTime(Value));
  }
}

Variant TDateTimeField::GetAsVariant() const {
  TDateTime v = 0;
  if (!GetValue(v)) return Variant::Null();
  return Variant::FromDate(v);
}

void TDateTimeField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else if (IsText(Value))
    SetAsStringValue(VarToStr(Value));
  else
    SetAsDateTimeValue(VarToDateTime(Value));
}

// --- Binary fields --------------------------------------------------------------------------------

TBinaryField::TBinaryField(TComponent* Owner) : TField(Owner) {}
TBytesField::TBytesField(TComponent* Owner) : TBinaryField(Owner) { InitField(ftBytes, 16); }
TVarBytesField::TVarBytesField(TComponent* Owner) : TBinaryField(Owner) { InitField(ftVarBytes, 16); }

// ftVarBytes has a two-byte length in front of the data, so Size 16 needs 18 bytes.
int32_t TBinaryField::DataSize() const { return DataType() == ftVarBytes ? Size() + 2 : Size(); }

// An ftBytes value comes back at its full Size, while an ftVarBytes value has its stored length: a
// prefix of 5 gives the five bytes from offset 2 on.
bool TBinaryField::GetValue(std::vector<uint8_t>& Value) const {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()));
  if (!GetData(buffer.data())) return false;
  if (DataType() == ftVarBytes) {
    // The length comes from the record; it never reaches past the field.
    size_t length = std::min<size_t>(ReadAs<uint16_t>(buffer.data()), static_cast<size_t>(Size()));
    Value.assign(buffer.begin() + 2, buffer.begin() + 2 + static_cast<ptrdiff_t>(length));
  } else {
    Value = std::move(buffer);
  }
  return true;
}

std::vector<uint8_t> TBinaryField::GetAsBytes() const {
  std::vector<uint8_t> v;
  GetValue(v);
  return v;
}

// Bytes beyond Size are dropped without an error. The buffer starts zeroed, so three bytes stored
// in an ftBytes field of Size 16 read back as 16 with 13 zeros at the end; ftVarBytes gives back
// the three.
void TBinaryField::SetAsBytesValue(const std::vector<uint8_t>& Value) {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()), 0);
  size_t length = std::min(Value.size(), static_cast<size_t>(Size()));
  if (DataType() == ftVarBytes) {
    WriteAs(buffer.data(), static_cast<uint16_t>(length));
    std::memcpy(buffer.data() + 2, Value.data(), length);
  } else {
    std::memcpy(buffer.data(), Value.data(), length);
  }
  SetData(buffer.data());
}

std::string TBinaryField::GetAsString() const {
  std::vector<uint8_t> v = GetAsBytes();
  return std::string(v.begin(), v.end());
}

void TBinaryField::SetAsStringValue(const std::string& Value) {
  SetAsBytesValue(std::vector<uint8_t>(Value.begin(), Value.end()));
}

// Gives an array Variant with one byte per element, the shape that SetVarValue takes back.
Variant TBinaryField::GetAsVariant() const {
  std::vector<uint8_t> v;
  if (!GetValue(v)) return Variant::Null();
  std::vector<Variant> elements;
  elements.reserve(v.size());
  for (uint8_t b : v) elements.emplace_back(b);
  return Variant::FromArray(std::move(elements));
}

void TBinaryField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value)) {
    Clear();
    return;
  }
  // A value that is not an array is stored as the bytes of its text, so the number 12 becomes the
  // characters "1" and "2".
  if (!Value.IsArray()) {
    SetAsStringValue(VarToStr(Value));
    return;
  }
  std::vector<uint8_t> bytes;
  for (const Variant& e : Value.AsArray()) {
    int64_t b = VarToInt64(e);
    // Elements outside 0 to 255 raise before anything is stored, instead of losing their high
    // bits.
    if (b < 0 || b > 255) throw EConvertError(FormatText(SInvalidVarCast, {VarTypeName(e.VarType()), "Byte"}));
    bytes.push_back(static_cast<uint8_t>(b));
  }
  SetAsBytesValue(bytes);
}

// --- BLOB fields ---------------------------------------------------------------------------------

TBlobField::TBlobField(TComponent* Owner) : TField(Owner) { InitField(ftBlob, 0); }
TMemoField::TMemoField(TComponent* Owner) : TBlobField(Owner) { InitField(ftMemo, 0); }
TGraphicField::TGraphicField(TComponent* Owner) : TBlobField(Owner) { InitField(ftGraphic, 0); }

namespace {

// Returns a stream that the caller owns, or raises; the callers therefore use it without a check.
// The cast is needed because const getters open streams too, while CreateBlobStream takes a plain
// TField pointer.
std::unique_ptr<TStream> OpenBlob(const TField* Field, TBlobStreamMode Mode) {
  if (Field->DataSet() == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {Field->DisplayName()});
  std::unique_ptr<TStream> s = Field->DataSet()->CreateBlobStream(const_cast<TField*>(Field), Mode);
  if (!s) DatabaseErrorFmt(SFieldAccessError, {Field->DisplayName(), "Blob"});
  return s;
}

}  // namespace

std::vector<uint8_t> TBlobField::GetAsBytes() const {
  std::unique_ptr<TStream> s = OpenBlob(this, bmRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(s->Size()));
  // The read starts at the beginning wherever the new stream stands, and asks for exactly the
  // number of bytes that Size gave.
  s->SetPosition(0);
  s->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void TBlobField::SetAsBytesValue(const std::vector<uint8_t>& Value) {
  std::unique_ptr<TStream> s = OpenBlob(this, bmWrite);
  // Cuts the old content first; otherwise a shorter value would leave the tail of the longer one
  // behind it. The stream is released when the method returns.
  s->SetSize(0);
  s->WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
}

int64_t TBlobField::BlobSize() const { return OpenBlob(this, bmRead)->Size(); }

void TBlobField::LoadFromStream(TStream& Stream) {
  std::unique_ptr<TStream> s = OpenBlob(this, bmWrite);
  s->SetSize(0);
  s->CopyFrom(Stream, 0);
}

void TBlobField::SaveToStream(TStream& Stream) const {
  std::unique_ptr<TStream> s = OpenBlob(this, bmRead);
  Stream.CopyFrom(*s, 0);
}

// Empties the content through a write stream rather than through SetData, since a BLOB has nothing
// in the record buffer.
void TBlobField::Clear() { OpenBlob(this, bmWrite)->SetSize(0); }

namespace {

// Low byte first whatever the machine's own order: 41 00 becomes U+0041. Five bytes give two
// units.
std::u16string UnitsOfBytes(const std::vector<uint8_t>& Bytes) {
  // A stray odd byte is no whole unit; it is left out rather than guessed at.
  std::u16string units(Bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8));
  return units;
}

// The inverse of UnitsOfBytes, with the same fixed byte order, so text survives the round trip.
std::vector<uint8_t> BytesOfUnits(std::u16string_view Units) {
  std::vector<uint8_t> bytes(Units.size() * 2);
  for (size_t i = 0; i < Units.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(Units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(Units[i] >> 8);
  }
  return bytes;
}

}  // namespace

// WideText says that the bytes are UTF-16. The narrow and wide accessors call each other, and the
// flag decides which of the two reaches the bytes; both must test it the same way, or they would
// call each other without end.
std::string TBlobField::GetAsString() const {
  if (WideText) return WideToAnsi(GetAsWideString());
  std::vector<uint8_t> v = GetAsBytes();
  return std::string(v.begin(), v.end());
}

// Converts to wide text first when WideText is set, so the stored bytes keep one encoding
// whichever setter is used.
void TBlobField::SetAsStringValue(const std::string& Value) {
  if (WideText) {
    SetAsWideStringValue(AnsiToWide(Value));
    return;
  }
  SetAsBytesValue(std::vector<uint8_t>(Value.begin(), Value.end()));
}

// With WideText the bytes are taken as units directly; without it they pass through the 8-bit text
// form.
std::u16string TBlobField::GetAsWideString() const {
  if (WideText) return UnitsOfBytes(GetAsBytes());
  return AnsiToWide(GetAsString());
}

void TBlobField::SetAsWideStringValue(const std::u16string& Value) {
  if (WideText) {
    SetAsBytesValue(BytesOfUnits(Value));
    return;
  }
  SetAsStringValue(WideToAnsi(Value));
}

Variant TBlobField::GetAsVariant() const {
  // Tested up front because the stream getters return just bytes and cannot report null.
  if (IsNull()) return Variant::Null();
  if (WideText) return Variant(GetAsWideString());
  return Variant::FromString(GetAsString());
}

void TBlobField::SetVarValue(const Variant& Value) {
  if (VarIsNullOrEmpty(Value))
    Clear();
  else if (WideText)
    SetAsWideStringValue(VarToWideStr(Value));
  else
    SetAsStringValue(VarToStr(Value));
}

// --- TFields ---------------------------------------------------------------------------------------

TField* TFields::Fields(int32_t Index) const {
  // Raises for a bad index, while the searches below answer nullptr or -1.
  if (Index < 0 || Index >= Count()) DatabaseError(SFieldIndexError, FDataSet);
  return FList[static_cast<size_t>(Index)];
}

TField* TFields::FindField(const std::string& FieldName) const {
  // The wanted name is converted once, outside the loop; the first field that matches wins.
  std::string wanted = AnsiUpperCase(FieldName);
  for (TField* f : FList)
    if (AnsiUpperCase(f->FieldName()) == wanted) return f;
  return nullptr;
}

// For callers that need the field to exist; FindField is the form that answers nullptr.
TField* TFields::FieldByName(const std::string& FieldName) const {
  TField* f = FindField(FieldName);
  if (f == nullptr) DatabaseErrorFmt(SFieldNotFound, {FieldName}, FDataSet);
  return f;
}

TField* TFields::FieldByNumber(int32_t FieldNo) const {
  for (TField* f : FList)
    if (f->FieldNo() == FieldNo) return f;
  return nullptr;
}

int32_t TFields::IndexOf(const TField* Field) const {
  auto it = std::find(FList.begin(), FList.end(), Field);
  return it == FList.end() ? -1 : static_cast<int32_t>(it - FList.begin());
}

void TFields::Add(TField* Field) { FList.push_back(Field); }

// Takes the pointer out without deleting the field; one that is not listed is ignored.
void TFields::Remove(TField* Field) {
  auto it = std::find(FList.begin(), FList.end(), Field);
  if (it != FList.end()) FList.erase(it);
}

void TFields::SetFieldIndex(TField* Field, int32_t Index) {
  int32_t current = IndexOf(Field);
  if (current < 0) return;
  // An index out of range moves the field to the nearest end. Clamping to Count - 1 also suits the
  // insert, as the list is one shorter by then.
  Index = std::clamp(Index, 0, Count() - 1);
  FList.erase(FList.begin() + current);
  // Index is the final position, after the gap has closed: moving A to 2 in A, B, C gives B, C, A.
  FList.insert(FList.begin() + Index, Field);
}

}  // namespace platform
