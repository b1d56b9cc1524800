/*
 * Keeps the named field and index definitions of a data set, builds field objects from them and
 * finds an index by its columns. Names are compared through AnsiUpperCase, so lookups and
 * duplicate checks ignore case alike. Setters and Assign end in Changed, and
 * TDefCollection::Update hands change notices to the data set unless FInternalUpdate says that the
 * data set is filling the collection itself. The public Update methods ask the data set for its
 * definitions only while Updated is false, and set the flag once the fill has succeeded.
 */
#include "platform/db/fielddefs.h"

#include "platform/db/dataset.h"
#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"

namespace platform {

namespace {

bool SameName(const std::string& a, const std::string& b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

// Compares the first count names in order and ignores the rest: with count 2, "A;B;C" matches
// "a;b". A list shorter than count fails before the loop could index past its end.
bool SameNameLists(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t count) {
  if (a.size() < count || b.size() < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!SameName(a[i], b[i])) return false;
  return true;
}

bool ListHas(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (SameName(n, name)) return true;
  return false;
}

}  // namespace

// " A ; ;B" gives "A" and "B": each piece is trimmed, and one with nothing left is dropped.
std::vector<std::string> SplitFieldNames(const std::string& FieldNames) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last piece sets end to the size, so start becomes size + 1 and the loop stops. After a
  // trailing ";" start equals the size, which yields one more empty piece that is dropped.
  while (start <= FieldNames.size()) {
    size_t end = FieldNames.find(';', start);
    if (end == std::string::npos) end = FieldNames.size();
    std::string name = FieldNames.substr(start, end - start);
    // All bytes up to the space count as blanks, control characters included. The cast to uint8_t
    // keeps bytes from 0x80 up from comparing as negative and being trimmed.
    size_t b = 0, e = name.size();
    while (b < e && static_cast<uint8_t>(name[b]) <= ' ') ++b;
    while (e > b && static_cast<uint8_t>(name[e - 1]) <= ' ') --e;
    if (e > b) names.push_back(name.substr(b, e - b));
    start = end + 1;
  }
  return names;
}

// The table is indexed by ordinal and must stay in the order of TFieldType. An ordinal beyond the
// table reads as "Unknown".
std::string FieldTypeName(TFieldType Type) {
  static const char* const kNames[] = {
      "Unknown",  "String",   "SmallInt",  "Integer",    "Word",        "Boolean",    "Float",
      "Currency", "BCD",      "Date",      "Time",       "DateTime",    "Bytes",      "VarBytes",
      "AutoInc",  "Blob",     "Memo",      "Graphic",    "FmtMemo",     "ParadoxOle", "DBaseOle",
      "TypedBinary", "Cursor", "FixedChar", "WideString", "Largeint",   "ADT",        "Array",
      "Reference", "DataSet", "OraBlob",   "OraClob",    "Variant",     "Interface",  "IDispatch",
      "Guid",     "TimeStamp", "FMTBcd"};
  size_t i = static_cast<size_t>(Type);
  return i < sizeof(kNames) / sizeof(kNames[0]) ? kNames[i] : "Unknown";
}

// --- TNamedItem / TDefCollection -------------------------------------------------------------

void TNamedItem::SetName(const std::string& Value) {
  if (Value == FName) return;
  // Empty names skip the check, so several unnamed items can stand side by side.
  if (auto* defs = dynamic_cast<TDefCollection*>(Collection()); defs != nullptr && !Value.empty()) {
    TNamedItem* other = defs->FindItem(Value);
    // The item may find itself when just the case changes, as from "id" to "ID"; that is no
    // duplicate.
    if (other != nullptr && other != this)
      throw EDatabaseError(FormatText(SDuplicateItemName, {Value, Collection()->ClassName()}));
  }
  FName = Value;
  Changed(false);
}

TDefCollection::TDefCollection(TDataSet* DataSet) : TOwnedCollection(DataSet), FDataSet(DataSet) {}

TNamedItem* TDefCollection::FindItem(const std::string& Name) const {
  int32_t i = IndexOf(Name);
  return i < 0 ? nullptr : static_cast<TNamedItem*>(GetItem(i));
}

// Linear search in collection order; the first match wins.
int32_t TDefCollection::IndexOf(const std::string& Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameName(static_cast<TNamedItem*>(GetItem(i))->Name(), Name)) return i;
  return -1;
}

void TDefCollection::GetItemNames(TStringList& List) const {
  List.BeginUpdate();
  List.Clear();
  for (int32_t i = 0; i < Count(); ++i) List.Add(static_cast<TNamedItem*>(GetItem(i))->Name());
  List.EndUpdate();
}

// Reports the collection as a whole, whichever item changed. A collection without a data set, such
// as the result of SelectIndexDefs, has nobody to tell.
void TDefCollection::Update(TCollectionItem*) {
  if (FInternalUpdate || FDataSet == nullptr) return;
  FDataSet->DefChanged(this);
}

// --- Field definitions ----------------------------------------------------------------------------

void TFieldDef::SetRequired(bool Value) {
  if (Value)
    Attributes.Include(faRequired);
  else
    Attributes.Exclude(faRequired);
  Changed(false);
}

TField* TFieldDef::CreateField(TComponent* Owner) {
  auto* defs = static_cast<TFieldDefs*>(Collection());
  TDataSet* dataSet = defs != nullptr ? defs->DataSet() : nullptr;
  TFieldClass make = dataSet != nullptr ? dataSet->FieldClassOf(DataType) : DefaultFieldClass(DataType);
  if (make == nullptr)
    DatabaseErrorFmt("Field '%s' is of an unknown type (%s)", {Name(), FieldTypeName(DataType)}, dataSet);
  TField* field = make(Owner);
  try {
    // A field class may serve several types and starts with the one its constructor sets: a
    // TStringField made for ftFixedChar begins as ftString.
    if (field->DataType() != DataType) field->SetDataType(DataType);
    // Size goes just to the types whose width is variable; the others keep what their constructor
    // set.
    if (DataType == ftString || DataType == ftFixedChar || DataType == ftWideString || DataType == ftBytes ||
        DataType == ftVarBytes || DataType == ftGuid || field->IsBlob())
      field->SetSize(Size);
    field->SetFieldName(Name());
    field->Required = Required();
    field->ReadOnly = Attributes.Contains(faReadonly);
    if (InternalCalcField) field->SetFieldKind(fkInternalCalc);
    // Bound last: until now the field has no data set, so the setters above pass their
    // CheckInactive. SetDataSet looks for a duplicate by field name, so the name must already be
    // in place.
    field->SetDataSet(dataSet);
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDef::Assign(TPersistent* Source) {
  auto* other = dynamic_cast<TFieldDef*>(Source);
  if (other == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  // Comes first because it can raise on a duplicate name; nothing has been copied by then.
  SetName(other->Name());
  DataType = other->DataType;
  Size = other->Size;
  Precision = other->Precision;
  Attributes = other->Attributes;
  InternalCalcField = other->InternalCalcField;
  // A definition that already has a number keeps it.
  if (FieldNo == 0) FieldNo = other->FieldNo;
  Changed(false);
}

// Both name checks run before the item is added, so a refused name leaves the collection as it
// was.
TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, int32_t Size, bool Required) {
  if (Name.empty()) DatabaseError(SFieldNameMissing, DataSet());
  if (IndexOf(Name) >= 0) DatabaseErrorFmt(SDuplicateFieldName, {Name}, DataSet());
  BeginUpdate();
  TFieldDef* def = nullptr;
  try {
    def = AddFieldDef();
    def->SetName(Name);
    def->DataType = DataType;
    def->Size = Size;
    def->SetRequired(Required);
    // Count already includes the new item, so the first definition gets 1.
    def->FieldNo = Count();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

void TFieldDefs::Update() {
  if (Updated || DataSet() == nullptr) return;
  // While the flag is set, the changes made by InitFieldDefs are not reported back to the data
  // set. It is reset on the failing path too, where Updated stays false and the next call tries
  // again.
  FInternalUpdate = true;
  try {
    DataSet()->InitFieldDefs();
  } catch (...) {
    FInternalUpdate = false;
    throw;
  }
  FInternalUpdate = false;
  Updated = true;
}

// --- Index definitions -----------------------------------------------------------------------------

void TIndexDef::Assign(TPersistent* Source) {
  auto* other = dynamic_cast<TIndexDef*>(Source);
  if (other == nullptr) {
    TNamedItem::Assign(Source);
    return;
  }
  SetName(other->Name());
  Fields = other->Fields;
  DescFields = other->DescFields;
  CaseInsFields = other->CaseInsFields;
  Options = other->Options;
  Expression = other->Expression;
  Changed(false);
}

TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields, TIndexOptions Options) {
  // Unlike a field, an index may be added without a name; just a non-empty one must be new.
  if (!Name.empty() && IndexOf(Name) >= 0)
    throw EDatabaseError(FormatText(SDuplicateItemName, {Name, ClassName()}));
  BeginUpdate();
  TIndexDef* def = nullptr;
  try {
    def = AddIndexDef();
    def->SetName(Name);
    def->Fields = Fields;
    def->Options = Options;
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::Find(const std::string& Name) const {
  int32_t i = IndexOf(Name);
  if (i < 0) DatabaseErrorFmt(SIndexNotFound, {Name}, DataSet());
  return Items(i);
}

TIndexDef* TIndexDefs::GetIndexForFields(const std::string& Fields, bool CaseInsensitive) const {
  std::vector<std::string> wanted = SplitFieldNames(Fields);
  // Without this an empty list would match the leading fields of any non-expression index.
  if (wanted.empty()) return nullptr;
  auto fits = [&](TIndexDef* def, bool exact) {
    if (def->Options.Contains(ixExpression)) return false;
    std::vector<std::string> have = SplitFieldNames(def->Fields);
    // For "A;B" the exact pass takes just two-field indexes, while the second pass also takes
    // "A;B;C".
    if (exact ? have.size() != wanted.size() : have.size() < wanted.size()) return false;
    if (!SameNameLists(have, wanted, wanted.size())) return false;
    if (!CaseInsensitive) return true;
    if (def->Options.Contains(ixCaseInsensitive)) return true;
    // Without the option for the whole index, each wanted name must be listed in CaseInsFields, in
    // whatever order.
    std::vector<std::string> ci = SplitFieldNames(def->CaseInsFields);
    for (const auto& n : wanted)
      if (!ListHas(ci, n)) return false;
    return true;
  };
  // Two full passes, so that an exact match late in the collection still wins over a longer index
  // that comes before it.
  for (int32_t i = 0; i < Count(); ++i)
    if (fits(Items(i), true)) return Items(i);
  for (int32_t i = 0; i < Count(); ++i)
    if (fits(Items(i), false)) return Items(i);
  return nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(const std::string& Fields) const {
  TIndexDef* def = GetIndexForFields(Fields, false);
  if (def == nullptr) DatabaseErrorFmt(SNoIndexForFields, {Fields}, DataSet());
  return def;
}

std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& Source, TIndexOptions Kinds) {
  auto selected = std::make_unique<TIndexDefs>(nullptr);
  for (int32_t i = 0; i < Source.Count(); ++i) {
    TIndexDef* def = Source.Items(i);
    // The product is the set intersection, so one shared option is enough. Assign fills a new
    // item, and the definitions in Source stay untouched.
    if (Kinds.Empty() || !(def->Options * Kinds).Empty()) selected->AddIndexDef()->Assign(def);
  }
  return selected;
}

void TIndexDefs::Update() {
  if (Updated || DataSet() == nullptr) return;
  // Same protocol as TFieldDefs::Update: changes are kept from the data set during the fill, and a
  // failure leaves Updated false.
  FInternalUpdate = true;
  try {
    DataSet()->UpdateIndexDefs();
  } catch (...) {
    FInternalUpdate = false;
    throw;
  }
  FInternalUpdate = false;
  Updated = true;
}

}  // namespace platform
