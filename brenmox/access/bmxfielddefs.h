#pragma once
// The components' definition collections: TBmxFieldDefs (each item a view
// of one platform field definition of the same data set, its "base" item,
// with the engine's data type, calculation expression and specification
// added), the foreign-key definitions and the full-text index definitions.
//
// A TBmxFieldDef keeps only its base item's ID: name, size, precision,
// required flag, platform type and attributes live in the base item, so
// the two collections never disagree. When the base item's platform type
// no longer matches the item's data type, the data type is taken from the
// platform type. Freeing an item frees its base item.

#include <cstdint>
#include <memory>
#include <string>

#include "brenmox/access/bmxdbcommon.h"
#include "platform/db/fielddefs.h"

namespace platform {
class TDataSet;
}

namespace brenmox {

class TBmxFieldDefs;

class TBmxFieldDef : public platform::TCollectionItem {
public:
  explicit TBmxFieldDef(platform::TCollection* Collection) : TCollectionItem(Collection) {}
  ~TBmxFieldDef() override;

  // The base item; EDatabaseError "FieldDef does not exist." when it went.
  platform::TFieldDef* GetBaseFieldDef() const;
  int32_t BaseId() const { return FBaseId; }

  std::string Name() const { return GetBaseFieldDef()->Name(); }
  void SetName(const std::string& Value) { GetBaseFieldDef()->SetName(Value); }
  int32_t Size() const { return GetBaseFieldDef()->Size; }
  void SetSize(int32_t Value) { GetBaseFieldDef()->Size = Value; }
  int32_t Precision() const { return GetBaseFieldDef()->Precision; }
  void SetPrecision(int32_t Value) { GetBaseFieldDef()->Precision = Value; }
  bool Required() const { return GetBaseFieldDef()->Required(); }
  void SetRequired(bool Value) { GetBaseFieldDef()->SetRequired(Value); }
  bool Nullable() const { return !Required(); }
  TBmxDataType DataTypeBmx() const;
  // The type and the base item's platform type.
  void SetDataTypeBmx(TBmxDataType Value);
  // The type only.
  void SetInternalDataType(TBmxDataType Value) { FDataType = Value; }
  bool IsSpecial() const { return (Options & 0x40) != 0; }
  void SetIsSpecial(bool Value) { Options = static_cast<uint8_t>(Value ? (Options | 0x40) : (Options & ~0x40)); }

  std::string GetDisplayName() const override;
  void SetDisplayName(const std::string& Value);
  // Moves the base item too.
  void SetIndex(int32_t Value) override;
  void Assign(platform::TPersistent* Source) override;

  std::string CalcExpression;
  // Enumeration items, automatic-number specification or linked table.
  std::string Specification;
  // The engine's column number and, once read from the engine, the
  // column's place in the record image and its option bits (0 calculated,
  // 3 null byte present, 5 not required, 6 special).
  int32_t FieldNo = 0;
  int32_t Offset = 0;
  int32_t Length = 0;
  uint8_t Options = 0;

private:
  friend class TBmxFieldDefs;
  TBmxFieldDefs* Defs() const;
  int32_t FBaseId = -1;
  mutable TBmxDataType FDataType = dtUnknown;
};

class TBmxFieldDefs : public platform::TOwnedCollection {
public:
  explicit TBmxFieldDefs(platform::TDataSet* DataSet);
  // Frees the items (and their base items) while this is still whole.
  ~TBmxFieldDefs() override { Clear(); }
  platform::TFieldDefs* GetBaseFieldDefs() const { return FBase; }
  void SetBaseFieldDefs(platform::TFieldDefs* Value) { FBase = Value; }

  TBmxFieldDef* Add(const std::string& Name, TBmxDataType DataType, bool Required = false, int32_t Size = 0);
  int32_t GetCount() const { return FBase ? FBase->Count() : 0; }
  int32_t IndexOf(const std::string& Name) const { return FBase ? FBase->IndexOf(Name) : -1; }
  // The item of the base item at Index, made when there is none.
  TBmxFieldDef* GetFieldDef(int32_t Index);
  TBmxFieldDef* operator[](int32_t Index) { return GetFieldDef(Index); }
  TBmxFieldDef* Find(const std::string& Name);
  // "Field %s not found".
  TBmxFieldDef* FieldByName(const std::string& Name);
  TBmxFieldDef* FindForId(int32_t Id) const;
  void SetFieldDef(int32_t Index, TBmxFieldDef* Def) { GetFieldDef(Index)->Assign(Def); }
  void MoveFieldDef(int32_t From, int32_t To);
  // Clears both collections.
  void ClearAll();
  void Assign(platform::TPersistent* Source) override;

protected:
  std::unique_ptr<platform::TCollectionItem> NewItem() override;

private:
  platform::TFieldDefs* FBase = nullptr;
  // The base item a new item is made for; -1 makes a new base item.
  int32_t FPendingBaseId = -1;
};

enum TBmxForeignKeyAction : uint8_t { tiaReject, tiaSetNull, tiaSetDefault, tiaCascade };

namespace bmxdataset {

class TBmxForeignKeyDef : public platform::TNamedItem {
public:
  using TNamedItem::TNamedItem;
  std::string ParentTableName;
  std::string ParentFields;
  std::string ChildFields;
  TBmxForeignKeyAction UpdateAction = tiaReject;
  TBmxForeignKeyAction DeleteAction = tiaReject;
  void Assign(platform::TPersistent* Source) override;
};

class TBmxForeignKeyDefs : public platform::TDefCollection {
public:
  explicit TBmxForeignKeyDefs(platform::TDataSet* DataSet) : TDefCollection(DataSet) {}
  TBmxForeignKeyDef* Add() { return static_cast<TBmxForeignKeyDef*>(TCollection::Add()); }
  TBmxForeignKeyDef* GetIntegrityRule(int32_t Index) const { return static_cast<TBmxForeignKeyDef*>(GetItem(Index)); }
  void SetIntegrityRule(int32_t Index, TBmxForeignKeyDef* Def) { GetIntegrityRule(Index)->Assign(Def); }
  void Assign(platform::TPersistent* Source) override;
  // Filled by the table component; nothing here.
  void Update() override {}

protected:
  std::unique_ptr<platform::TCollectionItem> NewItem() override { return std::make_unique<TBmxForeignKeyDef>(this); }
};

// A check constraint of a data set: the condition as the engine keeps it
// (ImportedConstraint) under a display name.
class TBmxCheckConstraint : public platform::TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  std::string DisplayName;
  std::u16string ImportedConstraint;
  std::string GetDisplayName() const override { return DisplayName; }
  void Assign(platform::TPersistent* Source) override;
};

class TBmxCheckConstraints : public platform::TOwnedCollection {
public:
  explicit TBmxCheckConstraints(platform::TPersistent* Owner) : TOwnedCollection(Owner) {}
  TBmxCheckConstraint* Add() { return static_cast<TBmxCheckConstraint*>(TCollection::Add()); }
  TBmxCheckConstraint* Items(int32_t Index) const { return static_cast<TBmxCheckConstraint*>(GetItem(Index)); }
  void Assign(platform::TPersistent* Source) override;

protected:
  std::unique_ptr<platform::TCollectionItem> NewItem() override { return std::make_unique<TBmxCheckConstraint>(this); }
};

}  // namespace bmxdataset

enum TBmxFulltextIndexOption : uint8_t { tfoUpdateDictionary };

class TBmxFulltextIndexDef : public platform::TNamedItem {
public:
  using TNamedItem::TNamedItem;
  std::string Fields;
  std::string Dictionary;
  bool UpdateDictionary = false;  // the only option, tfoUpdateDictionary
  uint16_t MinRelevance = 0;
  void Assign(platform::TPersistent* Source) override;
};

class TBmxFulltextIndexDefs : public platform::TDefCollection {
public:
  explicit TBmxFulltextIndexDefs(platform::TDataSet* DataSet) : TDefCollection(DataSet) {}
  TBmxFulltextIndexDef* Add() { return static_cast<TBmxFulltextIndexDef*>(TCollection::Add()); }
  TBmxFulltextIndexDef* Add(const std::string& Fields, const std::string& Dictionary, bool UpdateDictionary,
                            uint16_t MinRelevance);
  TBmxFulltextIndexDef* GetFulltextIndexDef(int32_t Index) const {
    return static_cast<TBmxFulltextIndexDef*>(GetItem(Index));
  }
  void SetFulltextIndexDef(int32_t Index, TBmxFulltextIndexDef* Def) { GetFulltextIndexDef(Index)->Assign(Def); }
  void Assign(platform::TPersistent* Source) override;
  void Update() override {}

protected:
  std::unique_ptr<platform::TCollectionItem> NewItem() override { return std::make_unique<TBmxFulltextIndexDef>(this); }
};

}  // namespace brenmox
