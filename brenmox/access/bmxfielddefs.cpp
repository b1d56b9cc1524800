/*
 * Keeps engine-side field definitions in step with a data set's platform field definitions, and
 * copies the definitions of fields, foreign keys, check constraints and full-text indexes between
 * objects. A field item looks its platform item up by ID at each use, so names, sizes and platform
 * types are read and written there. Counting, indexing and name lookup follow the platform
 * collection, and an engine-side item that is still missing is made on first access.
 * FPendingBaseId tells NewItem whether to wrap an existing platform item or to add a new one, so
 * it must be set before the collection's Add runs.
 */
#include "brenmox/access/bmxfielddefs.h"

#include "platform/db/dataset.h"
#include "platform/db/dberrors.h"

namespace brenmox {

// --- TBmxFieldDef -----------------------------------------------------------------------------

TBmxFieldDefs* TBmxFieldDef::Defs() const { return static_cast<TBmxFieldDefs*>(Collection()); }

// The lookup is done by hand because GetBaseFieldDef raises when the platform item is gone, and a
// destructor must not raise. An item whose platform item has already been removed is simply freed.
TBmxFieldDef::~TBmxFieldDef() {
  TBmxFieldDefs* defs = Defs();
  platform::TFieldDefs* base = defs ? defs->GetBaseFieldDefs() : nullptr;
  if (base == nullptr) return;
  if (platform::TCollectionItem* item = base->FindItemID(FBaseId)) base->Remove(item);
}

platform::TFieldDef* TBmxFieldDef::GetBaseFieldDef() const {
  TBmxFieldDefs* defs = Defs();
  platform::TFieldDefs* base = defs ? defs->GetBaseFieldDefs() : nullptr;
  platform::TCollectionItem* item = base ? base->FindItemID(FBaseId) : nullptr;
  if (item == nullptr) throw platform::EDatabaseError("FieldDef does not exist.");
  return static_cast<platform::TFieldDef*>(item);
}

// The stored type is kept as long as it still maps to the platform type, so an engine type that
// the platform type alone could not tell apart survives. An item added as dtEnum stays dtEnum
// until the platform item gets a type other than the one dtEnum maps to. The refresh writes the
// mutable FDataType, so even this const call can change the item.
TBmxDataType TBmxFieldDef::DataTypeBmx() const {
  const platform::TFieldType type = GetBaseFieldDef()->DataType;
  if (GetFieldTypeFromBmxDataType(FDataType) != type) FDataType = GetBmxDataTypeFromFieldType(type);
  return FDataType;
}

void TBmxFieldDef::SetDataTypeBmx(TBmxDataType Value) {
  FDataType = Value;
  GetBaseFieldDef()->DataType = GetFieldTypeFromBmxDataType(Value);
}

// Unlike the other accessors this does not raise when the platform item is missing; it falls back
// to the inherited name.
std::string TBmxFieldDef::GetDisplayName() const {
  TBmxFieldDefs* defs = Defs();
  platform::TFieldDefs* base = defs ? defs->GetBaseFieldDefs() : nullptr;
  platform::TCollectionItem* item = base ? base->FindItemID(FBaseId) : nullptr;
  return item ? item->GetDisplayName() : TCollectionItem::GetDisplayName();
}

void TBmxFieldDef::SetDisplayName(const std::string& Value) { GetBaseFieldDef()->SetName(Value); }

// The platform item is looked up first, so a missing one raises before either collection has been
// reordered.
void TBmxFieldDef::SetIndex(int32_t Value) {
  platform::TFieldDef* base = GetBaseFieldDef();
  base->SetIndex(Value);
  TCollectionItem::SetIndex(Value);
}

// Copies from another engine-side item or from a bare platform definition; other sources go to the
// inherited Assign. Both branches call EndUpdate on the error path too, since an unmatched
// BeginUpdate would leave the collection in its updating state.
void TBmxFieldDef::Assign(platform::TPersistent* Source) {
  platform::TCollection* collection = Collection();
  if (auto* other = dynamic_cast<TBmxFieldDef*>(Source)) {
    collection->BeginUpdate();
    try {
      platform::TFieldDef* mine = GetBaseFieldDef();
      platform::TFieldDef* theirs = other->GetBaseFieldDef();
      mine->SetName(theirs->Name());
      mine->DataType = theirs->DataType;
      // Taken from the source item, not derived from the platform type, so the exact engine type
      // carries over. As the platform type was copied along with it, the next DataTypeBmx call
      // finds the two matching and keeps it.
      FDataType = other->DataTypeBmx();
      mine->Size = theirs->Size;
      mine->Precision = theirs->Precision;
      mine->Attributes = theirs->Attributes;
      mine->InternalCalcField = theirs->InternalCalcField;
      FieldNo = other->FieldNo;
      CalcExpression = other->CalcExpression;
      Specification = other->Specification;
      Options = other->Options;
    } catch (...) {
      collection->EndUpdate();
      throw;
    }
    collection->EndUpdate();
    return;
  }
  if (auto* plain = dynamic_cast<platform::TFieldDef*>(Source)) {
    collection->BeginUpdate();
    try {
      platform::TFieldDef* mine = GetBaseFieldDef();
      mine->SetName(plain->Name());
      mine->DataType = plain->DataType;
      FDataType = GetBmxDataTypeFromFieldType(plain->DataType);
      mine->Size = plain->Size;
      mine->Precision = plain->Precision;
      mine->Attributes = plain->Attributes;
      mine->InternalCalcField = plain->InternalCalcField;
      // A platform definition carries no specification, so an automatic number gets the default
      // one here; for other types the present Specification stays.
      if (FDataType == dtAutoInc) Specification = "$1";
    } catch (...) {
      collection->EndUpdate();
      throw;
    }
    collection->EndUpdate();
    return;
  }
  TCollectionItem::Assign(Source);
}

// --- TBmxFieldDefs ---------------------------------------------------------------------------

TBmxFieldDefs::TBmxFieldDefs(platform::TDataSet* DataSet)
    : TOwnedCollection(DataSet), FBase(DataSet ? &DataSet->FieldDefs() : nullptr) {}

// With FPendingBaseId negative a new platform item is added and wrapped, which needs a platform
// collection; otherwise the item is bound to the ID given there. The starting type and
// specification then follow from the platform item's type.
std::unique_ptr<platform::TCollectionItem> TBmxFieldDefs::NewItem() {
  auto item = std::make_unique<TBmxFieldDef>(this);
  if (FPendingBaseId < 0) {
    if (FBase == nullptr) throw platform::EDatabaseError("FieldDef does not exist.");
    item->FBaseId = FBase->AddFieldDef()->ID();
  } else {
    item->FBaseId = FPendingBaseId;
  }
  platform::TCollectionItem* base = FBase ? FBase->FindItemID(item->FBaseId) : nullptr;
  if (base != nullptr) {
    item->FDataType = GetBmxDataTypeFromFieldType(static_cast<platform::TFieldDef*>(base)->DataType);
    if (item->FDataType == dtAutoInc) item->Specification = "$1";
    if (item->FDataType == dtEnum) item->Specification = "one,two,three";
  }
  return item;
}

// The ID is reset so that NewItem adds a fresh platform item. The type NewItem derived is then
// replaced by the requested one on both sides together, otherwise DataTypeBmx would take the
// platform's type back.
TBmxFieldDef* TBmxFieldDefs::Add(const std::string& Name, TBmxDataType DataType, bool Required, int32_t Size) {
  FPendingBaseId = -1;
  auto* def = static_cast<TBmxFieldDef*>(TCollection::Add());
  platform::TFieldDef* base = def->GetBaseFieldDef();
  base->SetName(Name);
  base->DataType = GetFieldTypeFromBmxDataType(DataType);
  def->FDataType = DataType;
  if (DataType == dtAutoInc) def->Specification = "$1";
  if (DataType == dtEnum) def->Specification = "one,two,three";
  // Zero or a negative size means none was given and leaves the platform item's own size.
  if (Size > 0) base->Size = Size;
  base->SetRequired(Required);
  return def;
}

TBmxFieldDef* TBmxFieldDefs::FindForId(int32_t Id) const {
  for (int32_t i = 0; i < Count(); ++i) {
    auto* def = static_cast<TBmxFieldDef*>(GetItem(i));
    if (def->FBaseId == Id) return def;
  }
  return nullptr;
}

// Index counts platform items, not the items of this collection. With platform IDs 4, 7 and 9 and
// an item only for 9, index 0 yields ID 4, FindForId finds nothing, and NewItem wraps 4 without
// adding a platform item. The new item comes after the one for 9 here, so the two orders can
// differ.
TBmxFieldDef* TBmxFieldDefs::GetFieldDef(int32_t Index) {
  if (FBase == nullptr) throw platform::EListError(platform::FormatText(platform::SListIndexError, {std::to_string(Index)}));
  platform::TFieldDef* base = FBase->Items(Index);
  TBmxFieldDef* def = FindForId(base->ID());
  if (def == nullptr) {
    FPendingBaseId = base->ID();
    try {
      def = static_cast<TBmxFieldDef*>(TCollection::Add());
    } catch (...) {
      // A leftover ID would bind the next item made through NewItem to this platform item as well.
      FPendingBaseId = -1;
      throw;
    }
    FPendingBaseId = -1;
  }
  def->DataTypeBmx();  // retakes the type when the platform's changed
  return def;
}

// May create the engine-side item, as the name is searched among the platform items; an unknown
// name gives nullptr.
TBmxFieldDef* TBmxFieldDefs::Find(const std::string& Name) {
  const int32_t i = IndexOf(Name);
  return i < 0 ? nullptr : GetFieldDef(i);
}

TBmxFieldDef* TBmxFieldDefs::FieldByName(const std::string& Name) {
  TBmxFieldDef* def = Find(Name);
  if (def == nullptr) throw platform::EDatabaseError(platform::FormatText("Field %s not found", {Name}));
  return def;
}

void TBmxFieldDefs::MoveFieldDef(int32_t From, int32_t To) { GetFieldDef(From)->SetIndex(To); }

// Clear removes the platform items that have an engine-side item; the second step removes those
// that were never accessed and so have none.
void TBmxFieldDefs::ClearAll() {
  Clear();
  if (FBase) FBase->Clear();
}

void TBmxFieldDefs::Assign(platform::TPersistent* Source) {
  if (auto* other = dynamic_cast<TBmxFieldDefs*>(Source)) {
    BeginUpdate();
    try {
      ClearAll();
      for (int32_t i = 0; i < other->GetCount(); ++i) {
        // Goes through GetFieldDef so that source fields without an engine-side item are copied
        // too; the call creates those items in the source.
        TBmxFieldDef* theirs = other->GetFieldDef(i);
        TBmxFieldDef* mine = Add(std::string(), theirs->DataTypeBmx());
        mine->Assign(theirs);
      }
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  if (auto* plain = dynamic_cast<platform::TFieldDefs*>(Source)) {
    BeginUpdate();
    try {
      ClearAll();
      for (int32_t i = 0; i < plain->Count(); ++i) {
        platform::TFieldDef* theirs = plain->Items(i);
        // The name stays empty until the item's Assign copies it. Passing the type lets Add set
        // the default specification, which is the one an enumeration keeps, since the source has
        // none.
        TBmxFieldDef* mine = Add(std::string(), GetBmxDataTypeFromFieldType(theirs->DataType));
        mine->Assign(theirs);
      }
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TOwnedCollection::Assign(Source);
}

void FieldValueToLiteral(const platform::Variant& Value, const TBmxFieldDef& FieldDef, std::u16string& Text) {
  FieldValueToLiteral(Value, FieldDef.DataTypeBmx(), FieldDef.Precision(), Text);
}

// --- Foreign keys and full-text indexes ------------------------------------------------------

namespace bmxdataset {

void TBmxForeignKeyDef::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxForeignKeyDef*>(Source);
  if (other == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  Collection()->BeginUpdate();
  SetName(other->Name());
  ParentTableName = other->ParentTableName;
  ParentFields = other->ParentFields;
  ChildFields = other->ChildFields;
  UpdateAction = other->UpdateAction;
  DeleteAction = other->DeleteAction;
  Collection()->EndUpdate();
}

void TBmxForeignKeyDefs::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxForeignKeyDefs*>(Source);
  if (other == nullptr) {
    TDefCollection::Assign(Source);
    return;
  }
  BeginUpdate();
  Clear();
  for (int32_t i = 0; i < other->Count(); ++i) Add()->Assign(other->GetIntegrityRule(i));
  EndUpdate();
}

void TBmxCheckConstraint::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxCheckConstraint*>(Source);
  if (other == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  DisplayName = other->DisplayName;
  ImportedConstraint = other->ImportedConstraint;
  // Both members are plain fields whose assignment notifies nobody, so the collection is told
  // explicitly.
  Changed(false);
}

void TBmxCheckConstraints::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxCheckConstraints*>(Source);
  if (other == nullptr) {
    TOwnedCollection::Assign(Source);
    return;
  }
  BeginUpdate();
  Clear();
  for (int32_t i = 0; i < other->Count(); ++i) Add()->Assign(other->Items(i));
  EndUpdate();
}

}  // namespace bmxdataset

void TBmxFulltextIndexDef::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxFulltextIndexDef*>(Source);
  if (other == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  Collection()->BeginUpdate();
  SetName(other->Name());
  Fields = other->Fields;
  Dictionary = other->Dictionary;
  UpdateDictionary = other->UpdateDictionary;
  MinRelevance = other->MinRelevance;
  Collection()->EndUpdate();
}

// Leaves the definition's name as the plain Add made it; the caller sets it when one is needed.
TBmxFulltextIndexDef* TBmxFulltextIndexDefs::Add(const std::string& Fields, const std::string& Dictionary,
                                                 bool UpdateDictionary, uint16_t MinRelevance) {
  TBmxFulltextIndexDef* def = Add();
  def->Fields = Fields;
  def->Dictionary = Dictionary;
  def->UpdateDictionary = UpdateDictionary;
  def->MinRelevance = MinRelevance;
  return def;
}

void TBmxFulltextIndexDefs::Assign(platform::TPersistent* Source) {
  auto* other = dynamic_cast<TBmxFulltextIndexDefs*>(Source);
  if (other == nullptr) {
    TDefCollection::Assign(Source);
    return;
  }
  BeginUpdate();
  Clear();
  for (int32_t i = 0; i < other->Count(); ++i) Add()->Assign(other->GetFulltextIndexDef(i));
  EndUpdate();
}

}  // namespace brenmox
