#pragma once
// Field and index definitions: what a data set's columns and indexes are,
// as owned collections of named items. The data set fills them when asked
// (Update, when they are not up to date) and hears of changes made to them
// by anyone else (TDataSet::DefChanged).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/classes.h"
#include "platform/db/dbtypes.h"

namespace platform {

class TComponent;
class TDataSet;
class TField;
class TStringList;

// A collection item with a name unique in its collection (ignoring case).
class TNamedItem : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const std::string& Name() const { return FName; }
  // "Duplicate name 'X' in C" when another item of the collection has it.
  virtual void SetName(const std::string& Value);
  std::string GetDisplayName() const override { return FName; }

private:
  std::string FName;
};

class TDefCollection : public TOwnedCollection {
public:
  explicit TDefCollection(TDataSet* DataSet);
  TDataSet* DataSet() const { return FDataSet; }
  // The definitions hold what the data set has.
  bool Updated = false;
  // Nullptr / -1 when no item has the name (ignoring case).
  TNamedItem* FindItem(const std::string& Name) const;
  int32_t IndexOf(const std::string& Name) const;
  void GetItemNames(TStringList& List) const;
  // Asks the data set to fill the definitions when they are not up to
  // date.
  virtual void Update() = 0;

protected:
  using TCollection::Update;
  // Changes made while the data set fills the collection are its own and
  // are not reported back to it.
  void Update(TCollectionItem* Item) override;
  bool FInternalUpdate = false;

private:
  TDataSet* FDataSet;
};

class TFieldDef : public TNamedItem {
public:
  using TNamedItem::TNamedItem;

  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  TFieldAttributes Attributes;
  bool InternalCalcField = false;
  // The field's number in its data set, from 1.
  int32_t FieldNo = 0;

  bool Required() const { return Attributes.Contains(faRequired); }
  void SetRequired(bool Value);
  // A field of the data set's class for the type, named and sized after
  // the definition, owned by Owner and bound to the data set. Raises for a
  // type without a field class.
  TField* CreateField(TComponent* Owner);
  void Assign(TPersistent* Source) override;
};

class TFieldDefs : public TDefCollection {
public:
  explicit TFieldDefs(TDataSet* DataSet) : TDefCollection(DataSet) {}
  TFieldDef* Items(int32_t Index) const { return static_cast<TFieldDef*>(GetItem(Index)); }
  TFieldDef* operator[](int32_t Index) const { return Items(Index); }
  // "Field name missing" for an empty name, "Duplicate field name 'X'"
  // for a taken one. FieldNo is the new count.
  TFieldDef* Add(const std::string& Name, TFieldType DataType, int32_t Size = 0, bool Required = false);
  TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }
  TFieldDef* Find(const std::string& Name) const { return static_cast<TFieldDef*>(FindItem(Name)); }
  void Update() override;

protected:
  std::unique_ptr<TCollectionItem> NewItem() override { return std::make_unique<TFieldDef>(this); }
};

class TIndexDef : public TNamedItem {
public:
  using TNamedItem::TNamedItem;
  // ";"-separated field names.
  std::string Fields;
  std::string DescFields;
  std::string CaseInsFields;
  TIndexOptions Options;
  std::string Expression;
  void Assign(TPersistent* Source) override;
};

class TIndexDefs : public TDefCollection {
public:
  explicit TIndexDefs(TDataSet* DataSet) : TDefCollection(DataSet) {}
  TIndexDef* Items(int32_t Index) const { return static_cast<TIndexDef*>(GetItem(Index)); }
  TIndexDef* operator[](int32_t Index) const { return Items(Index); }
  TIndexDef* Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
  TIndexDef* AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }
  // "Index 'X' not found" when there is none.
  TIndexDef* Find(const std::string& Name) const;
  // The first index (not an expression index) whose fields are exactly
  // the given ";"-separated list (names ignoring case), else the first
  // whose leading fields are; with CaseInsensitive only indexes that
  // ignore case for those fields count. Nullptr when none fits.
  TIndexDef* GetIndexForFields(const std::string& Fields, bool CaseInsensitive) const;
  // As GetIndexForFields without case; "No index for fields 'X'" when none.
  TIndexDef* FindIndexForFields(const std::string& Fields) const;
  void Update() override;

protected:
  std::unique_ptr<TCollectionItem> NewItem() override { return std::make_unique<TIndexDef>(this); }
};

// Copies of the definitions of Source that have one of Kinds among their
// options (all of them when Kinds is empty), in a collection of no data set.
std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& Source, TIndexOptions Kinds);

// The names of a ";"-separated list, blanks around each name dropped and
// empty names left out.
std::vector<std::string> SplitFieldNames(const std::string& FieldNames);
// The type's name ("String", "Integer", "WideString"), for messages.
std::string FieldTypeName(TFieldType Type);

}  // namespace platform
