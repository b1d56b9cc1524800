#pragma once
// Parameters of SQL texts: named values with a field type, a direction and
// a bound flag, and the parser that finds parameter markers in a text.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/db/classes.h"
#include "platform/db/dbtypes.h"
#include "platform/variant.h"

namespace platform {

class TDataSet;
class TField;
class TIndexDef;

class TParam : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;

  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  // The application gave the parameter its value (rather than a master
  // data set).
  bool Bound = false;

  const Variant& Value() const { return FValue; }
  // Binds the parameter; a parameter without a type takes the value's
  // (integer kinds ftInteger or ftLargeint, floating ftFloat, currency
  // ftCurrency, dates ftDateTime, booleans ftBoolean, texts ftString and
  // ftWideString).
  void SetValue(const Variant& Value);
  bool IsNull() const { return FValue.IsNull() || FValue.IsEmpty(); }
  // Null, keeping the type.
  void Clear();

  // Readers convert the value (platform/db/dbconvert.h); writers set the
  // type and the value and bind the parameter.
  std::string AsString() const;
  void SetAsString(const std::string& Value);
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& Value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t Value);
  int16_t AsSmallInt() const;
  void SetAsSmallInt(int16_t Value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t Value);
  double AsFloat() const;
  void SetAsFloat(double Value);
  double AsCurrency() const;
  void SetAsCurrency(double Value);
  bool AsBoolean() const;
  void SetAsBoolean(bool Value);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime Value);
  void SetAsDate(TDateTime Value);
  void SetAsTime(TDateTime Value);
  void SetAsSQLTimeStamp(const TSQLTimeStamp& Value);
  // 8-bit text holding the bytes.
  std::string AsBlob() const;
  void SetAsBlob(const std::string& Value);
  void SetAsMemo(const std::string& Value);

  // The field's type and value (a null field: null of that type); the
  // parameter is bound. An autoincrement field gives ftInteger.
  void AssignField(TField* Field);
  void AssignFieldValue(TField* Field, const Variant& Value);
  // From another parameter: everything; from a field: AssignField.
  void Assign(TPersistent* Source) override;
  std::string GetDisplayName() const override { return Name; }

private:
  void SetTypedValue(TFieldType Type, Variant Value);
  Variant FValue = Variant::Null();
};

class TParams : public TOwnedCollection {
public:
  explicit TParams(TPersistent* Owner = nullptr) : TOwnedCollection(Owner) {}

  TParam* Items(int32_t Index) const { return static_cast<TParam*>(GetItem(Index)); }
  TParam* operator[](int32_t Index) const { return Items(Index); }
  TParam* CreateParam(TFieldType FieldType, const std::string& ParamName, TParamType ParamType);
  // By name ignoring case; nullptr when there is none.
  TParam* FindParam(const std::string& Value) const;
  // "Parameter 'X' not found" when there is none.
  TParam* ParamByName(const std::string& Value) const;
  // Every parameter of Value that has a namesake here gives it everything
  // it holds (type, value, bound flag).
  void AssignValues(const TParams& Value);
  // Same names, types, values and bound flags, in the same order.
  bool IsEqual(const TParams& Value) const;

  // Finds the parameter markers of an SQL text and answers the text with
  // each marker replaced by "?"; with DoCreate a parameter is made (type
  // unknown, input) for every name not yet in the list, in the order of
  // first occurrence. A marker is a colon followed by a name of letters,
  // digits, '_' and characters above 127, or by a name in double or single
  // quotes (a doubled quote inside stands for one). Nothing inside quotes is
  // a marker; "::" stays as it is.
  std::string ParseSQL(const std::string& SQL, bool DoCreate);

protected:
  std::unique_ptr<TCollectionItem> NewItem() override { return std::make_unique<TParam>(this); }
};

// The table of a single-table statement (SELECT ... FROM t, UPDATE t,
// INSERT INTO t, DELETE FROM t), unquoted; empty when the text names no
// table or more than one.
std::string GetTableNameFromSQL(const std::string& SQL);
// The index a statement's ORDER BY asks for: its fields in order (";"-
// separated, a position counting DataSet's fields from 1), DESC ones also
// in DescFields; nullptr without ORDER BY. The index belongs to no
// collection.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& SQL, TDataSet* DataSet);

}  // namespace platform
