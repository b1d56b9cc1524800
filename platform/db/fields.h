#pragma once
// Fields: the typed view of one column of a data set's current record.
//
// A field reads and writes its value through its data set
// (TDataSet::GetFieldData / SetFieldData) in the native buffer form of its
// type (platform/db/dbtypes.h); date and time fields ask for their value
// form, a TDateTime, and wide-string fields for a std::u16string. Accessors
// convert between the field's value and the asked type under the fixed
// format settings (DefaultFormatSettings): a null field reads as 0, false
// or empty text; a text that is no value of the type raises EConvertError
// naming the field; a number outside the type's range (or the field's
// MinValue to MaxValue when they are set) raises EDatabaseError "X is not a
// valid value for field 'F'. The allowed range is A to B"; a type the field
// cannot give raises EDatabaseError "Cannot access field 'F' as type T".
//
// Data fields show a stored column (FieldNo from 1); calculated and lookup
// fields live in the record's calculated-field area at Offset, one
// has-value byte followed by the native value, and have FieldNo -1.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/db/component.h"
#include "platform/db/dbtypes.h"
#include "platform/variant.h"

namespace platform {

class TDataSet;
class TField;
class TStream;
struct TGUID;

using TFieldNotifyEvent = std::function<void(TField* Sender)>;

class TField : public TComponent {
public:
  explicit TField(TComponent* Owner);
  ~TField() override;

  TDataSet* DataSet() const { return FDataSet; }
  // Moves the field to another data set's Fields (nullptr: none). Refused
  // while either data set is open.
  void SetDataSet(TDataSet* Value);

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& Value);
  int32_t FieldNo() const { return FFieldNo; }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind Value);
  bool Calculated() const { return FFieldKind == fkCalculated; }
  bool Lookup() const { return FFieldKind == fkLookup; }
  TFieldType DataType() const { return FDataType; }
  // For classes that stand for several types (strings, BLOBs): the type
  // the field shows. Refused while the data set is open.
  void SetDataType(TFieldType Value);
  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value);
  // The bytes of the native form (0 for BLOBs).
  virtual int32_t DataSize() const;
  // In the calculated-field area for calculated and lookup fields; the
  // BLOB field's number among the data set's BLOB fields for BLOBs.
  int32_t Offset() const { return FOffset; }
  // The position in the data set's Fields.
  int32_t Index() const;
  void SetIndex(int32_t Value);

  bool Required = false;
  bool ReadOnly = false;
  bool Visible = true;
  TProviderFlags ProviderFlags{pfInUpdate, pfInWhere};
  std::string DisplayLabel;
  // The label, or the field name when there is none.
  std::string DisplayName() const { return DisplayLabel.empty() ? FFieldName : DisplayLabel; }

  // Lookup fields: the value of LookupResultField of the record of
  // LookupDataSet whose LookupKeyFields equal this data set's KeyFields
  // (";"-separated lists of the same length).
  TDataSet* LookupDataSet = nullptr;
  std::string KeyFields;
  std::string LookupKeyFields;
  std::string LookupResultField;

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

  // False when the field is null. Buffer may be nullptr to ask only that.
  bool GetData(void* Buffer, bool NativeFormat = true) const;
  // Buffer nullptr makes the field null. Refused with "Field 'F' cannot be
  // modified" for a read-only field, except while a key, a filter or the
  // calculated fields are being set.
  void SetData(const void* Buffer, bool NativeFormat = true);
  // Runs OnValidate for a value about to be written (Buffer in native form,
  // nullptr for null); while it runs the field reads as that value.
  virtual void Validate(const void* Buffer);
  void Change();
  bool IsNull() const { return !GetData(nullptr); }
  virtual void Clear() { SetData(nullptr); }
  virtual bool IsBlob() const { return false; }
  // The data set could write this field now.
  bool CanModify() const;
  void FocusControl();

  std::string AsString() const { return GetAsString(); }
  void SetAsString(const std::string& Value) { SetAsStringValue(Value); }
  std::u16string AsWideString() const { return GetAsWideString(); }
  void SetAsWideString(const std::u16string& Value) { SetAsWideStringValue(Value); }
  int32_t AsInteger() const { return GetAsInteger(); }
  void SetAsInteger(int32_t Value) { SetAsIntegerValue(Value); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  void SetAsLargeInt(int64_t Value) { SetAsLargeIntValue(Value); }
  double AsFloat() const { return GetAsFloat(); }
  void SetAsFloat(double Value) { SetAsFloatValue(Value); }
  // Currency values are doubles here, as the fields store them.
  double AsCurrency() const { return GetAsFloat(); }
  void SetAsCurrency(double Value) { SetAsFloatValue(Value); }
  bool AsBoolean() const { return GetAsBoolean(); }
  void SetAsBoolean(bool Value) { SetAsBooleanValue(Value); }
  TDateTime AsDateTime() const { return GetAsDateTime(); }
  void SetAsDateTime(TDateTime Value) { SetAsDateTimeValue(Value); }
  TSQLTimeStamp AsSQLTimeStamp() const { return GetAsSQLTimeStamp(); }
  void SetAsSQLTimeStamp(const TSQLTimeStamp& Value) { SetAsSQLTimeStampValue(Value); }
  std::vector<uint8_t> AsBytes() const { return GetAsBytes(); }
  void SetAsBytes(const std::vector<uint8_t>& Value) { SetAsBytesValue(Value); }
  // Null for a null field.
  Variant Value() const { return GetAsVariant(); }
  // A null or empty Variant makes the field null.
  void SetValue(const Variant& Value) { SetVarValue(Value); }
  Variant AsVariant() const { return GetAsVariant(); }
  void SetAsVariant(const Variant& Value) { SetVarValue(Value); }
  void AssignValue(const Variant& Value) { SetVarValue(Value); }
  // The value of the record as it was before editing, and as edited.
  Variant OldValue() const;
  Variant NewValue() const;
  // The text a user sees (DisplayText) or edits (Text).
  std::string DisplayText() const { return GetText(true); }
  std::string Text() const { return GetText(false); }
  void SetText(const std::string& Value) { SetAsStringValue(Value); }

  // From another field: its value (a null field clears this one); nullptr
  // clears this field.
  void Assign(TPersistent* Source) override;

protected:
  virtual std::string GetAsString() const;
  virtual void SetAsStringValue(const std::string& Value);
  virtual std::u16string GetAsWideString() const;
  virtual void SetAsWideStringValue(const std::u16string& Value);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsIntegerValue(int32_t Value);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeIntValue(int64_t Value);
  virtual double GetAsFloat() const;
  virtual void SetAsFloatValue(double Value);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBooleanValue(bool Value);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTimeValue(TDateTime Value);
  virtual TSQLTimeStamp GetAsSQLTimeStamp() const;
  virtual void SetAsSQLTimeStampValue(const TSQLTimeStamp& Value);
  virtual std::vector<uint8_t> GetAsBytes() const;
  virtual void SetAsBytesValue(const std::vector<uint8_t>& Value);
  virtual Variant GetAsVariant() const;
  virtual void SetVarValue(const Variant& Value);
  virtual std::string GetText(bool /*DisplayText*/) const { return GetAsString(); }

  void InitField(TFieldType Type, int32_t Size) {
    FDataType = Type;
    FSize = Size;
  }
  [[noreturn]] void AccessError(const char* TypeName) const;
  [[noreturn]] void RangeError(const std::string& Value, const std::string& Min, const std::string& Max) const;
  [[noreturn]] void ConvertError(const char* Format, const std::string& Text) const;
  void CheckInactive() const;

private:
  friend class TDataSet;
  TDataSet* FDataSet = nullptr;
  std::string FFieldName;
  TFieldKind FFieldKind = fkData;
  TFieldType FDataType = ftUnknown;
  int32_t FSize = 0;
  int32_t FFieldNo = 0;
  int32_t FOffset = 0;
  bool FValidating = false;
  const void* FValueBuffer = nullptr;
};

// Which class a data set makes for a field of a type: a function that
// creates it with the given owner.
using TFieldClass = TField* (*)(TComponent* Owner);
template <class F>
TField* NewField(TComponent* Owner) {
  return new F(Owner);
}
// The standard class of each type; nullptr for a type without one.
TFieldClass DefaultFieldClass(TFieldType Type);

class TStringField : public TField {
public:
  explicit TStringField(TComponent* Owner);
  int32_t DataSize() const override { return Size() + 1; }
  // False when null.
  bool GetValue(std::string& Value) const;
  // The field shows a fixed-length column (ftFixedChar).
  bool FixedChar() const { return DataType() == ftFixedChar; }

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  std::u16string GetAsWideString() const override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t Value) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t Value) override;
  double GetAsFloat() const override;
  void SetAsFloatValue(double Value) override;
  bool GetAsBoolean() const override;
  void SetAsBooleanValue(bool Value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTimeValue(TDateTime Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

// An empty text makes the field null.
class TWideStringField : public TField {
public:
  explicit TWideStringField(TComponent* Owner);
  int32_t DataSize() const override { return (Size() + 1) * 2; }
  bool GetValue(std::u16string& Value) const;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  std::u16string GetAsWideString() const override;
  void SetAsWideStringValue(const std::u16string& Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

class TGuidField : public TStringField {
public:
  explicit TGuidField(TComponent* Owner);
  TGUID AsGuid() const;
  void SetAsGuid(const TGUID& Value);

protected:
  // A non-empty text must be a GUID text.
  void SetAsStringValue(const std::string& Value) override;
};

// Integers of 16 (signed or not), 32 and 64 bits.
class TIntegerField : public TField {
public:
  explicit TIntegerField(TComponent* Owner);
  int32_t DataSize() const override;
  // Both 0: only the type's own range counts.
  int64_t MinValue = 0;
  int64_t MaxValue = 0;
  bool GetValue(int64_t& Value) const;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t Value) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t Value) override;
  double GetAsFloat() const override;
  void SetAsFloatValue(double Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
  // The type's own range.
  void TypeRange(int64_t& Min, int64_t& Max) const;
};

class TSmallintField : public TIntegerField {
public:
  explicit TSmallintField(TComponent* Owner);
};
class TWordField : public TIntegerField {
public:
  explicit TWordField(TComponent* Owner);
};
class TAutoIncField : public TIntegerField {
public:
  explicit TAutoIncField(TComponent* Owner);
};
class TLargeintField : public TIntegerField {
public:
  explicit TLargeintField(TComponent* Owner);
};

class TFloatField : public TField {
public:
  explicit TFloatField(TComponent* Owner);
  int32_t DataSize() const override { return 8; }
  int32_t Precision = 15;
  // Both 0: any value.
  double MinValue = 0;
  double MaxValue = 0;
  bool GetValue(double& Value) const;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t Value) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t Value) override;
  double GetAsFloat() const override;
  void SetAsFloatValue(double Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

class TCurrencyField : public TFloatField {
public:
  explicit TCurrencyField(TComponent* Owner);

protected:
  Variant GetAsVariant() const override;
};

class TBCDField : public TFloatField {
public:
  explicit TBCDField(TComponent* Owner);
};

class TBooleanField : public TField {
public:
  explicit TBooleanField(TComponent* Owner);
  int32_t DataSize() const override { return 2; }
  bool GetValue(bool& Value) const;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  bool GetAsBoolean() const override;
  void SetAsBooleanValue(bool Value) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

// Dates, times and date-times, read and written as TDateTime.
class TDateTimeField : public TField {
public:
  explicit TDateTimeField(TComponent* Owner);
  int32_t DataSize() const override;
  bool GetValue(TDateTime& Value) const;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  double GetAsFloat() const override;
  void SetAsFloatValue(double Value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTimeValue(TDateTime Value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStampValue(const TSQLTimeStamp& Value) override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

class TDateField : public TDateTimeField {
public:
  explicit TDateField(TComponent* Owner);
};
class TTimeField : public TDateTimeField {
public:
  explicit TTimeField(TComponent* Owner);
};
class TSQLTimeStampField : public TDateTimeField {
public:
  explicit TSQLTimeStampField(TComponent* Owner);
};

// Fixed (ftBytes) and variable (ftVarBytes) runs of bytes.
class TBinaryField : public TField {
public:
  int32_t DataSize() const override;
  bool GetValue(std::vector<uint8_t>& Value) const;

protected:
  explicit TBinaryField(TComponent* Owner);
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  std::vector<uint8_t> GetAsBytes() const override;
  void SetAsBytesValue(const std::vector<uint8_t>& Value) override;
  // An array of varByte elements.
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

class TBytesField : public TBinaryField {
public:
  explicit TBytesField(TComponent* Owner);
};
class TVarBytesField : public TBinaryField {
public:
  explicit TVarBytesField(TComponent* Owner);
};

// BLOBs: the value lives outside the record and is read and written
// through the data set's BLOB streams. An empty BLOB counts as null.
class TBlobField : public TField {
public:
  explicit TBlobField(TComponent* Owner);
  int32_t DataSize() const override { return 0; }
  bool IsBlob() const override { return true; }
  // Set when the field's contents were written since the record was read.
  bool Modified = false;
  // Set by a data set whose BLOB holds wide text: the bytes are UTF-16LE
  // units, so the text accessors convert them instead of passing them raw.
  bool WideText = false;
  int64_t BlobSize() const;
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream) const;
  // Empties the BLOB.
  void Clear() override;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  std::u16string GetAsWideString() const override;
  void SetAsWideStringValue(const std::u16string& Value) override;
  std::vector<uint8_t> GetAsBytes() const override;
  void SetAsBytesValue(const std::vector<uint8_t>& Value) override;
  // The bytes as 8-bit text (varString); wide text as a wide string.
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;
};

class TMemoField : public TBlobField {
public:
  explicit TMemoField(TComponent* Owner);
};
class TGraphicField : public TBlobField {
public:
  explicit TGraphicField(TComponent* Owner);
};

// The fields of a data set in their order. The list does not own them.
class TFields {
public:
  explicit TFields(TDataSet* DataSet) : FDataSet(DataSet) {}
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // EDatabaseError "Field index out of range" outside the list.
  TField* Fields(int32_t Index) const;
  TField* operator[](int32_t Index) const { return Fields(Index); }
  // By name ignoring case; nullptr when there is none.
  TField* FindField(const std::string& FieldName) const;
  // EDatabaseError "Field 'X' not found" (with the data set's name).
  TField* FieldByName(const std::string& FieldName) const;
  TField* FieldByNumber(int32_t FieldNo) const;
  int32_t IndexOf(const TField* Field) const;
  void Add(TField* Field);
  void Remove(TField* Field);
  void Clear() { FList.clear(); }
  void SetFieldIndex(TField* Field, int32_t Index);
  TDataSet* DataSet() const { return FDataSet; }

private:
  TDataSet* FDataSet;
  std::vector<TField*> FList;
};

}  // namespace platform
