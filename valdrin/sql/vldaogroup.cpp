// The grouping operator: one row per run of equal GROUP BY values of its
// ordered input, with the aggregates of the run.

#include <string_view>

#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"

namespace valdrin {

namespace {

std::string Upper(const std::string& S) {
  std::string u = S;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

// Complete before the constructor, which makes the vector member.
struct TVldAOGroupBy::TIntegerField {
  TVldDataSet* DataSet = nullptr;
  TVldDataSet::TVldIntegerField Field;
  TVldDataSet::TVldTextField Text;  // valid for a text field
};

struct TVldAOGroupBy::TInPlaceAggregate {
  TVldExprNodeAggregated* Node = nullptr;  // nil: accumulated as usual
  TVldDataSet* DataSet = nullptr;
  TVldDataSet::TVldIntegerField Field;
};

TVldAOGroupBy::TVldAOGroupBy(std::unique_ptr<TVldAO> Input, const TVldFields* GroupFields,
                             std::vector<TVldSelectListItem>& Items, int32_t High) {
  TVldAO& input = *Input;
  InternalCreate(std::move(Input), nullptr, "", "");
  FSingleGroup = !GroupFields || GroupFields->GetCount() == 0;
  FIsGrouping = true;
  FMaterialized = false;
  for (int32_t i = 0; i < input.GetFieldLinkCount(); ++i) {
    AddFieldLink(i, false);
    FFieldLinks.back().Hidden = true;
  }
  if (FSingleGroup) return;
  std::string inputNames;
  for (int32_t i = 0; i < GroupFields->GetCount(); ++i) {
    const TVldSelectListItem& field = GroupFields->Items[static_cast<size_t>(i)];
    TVldIntegerArray found;
    int32_t matches = FieldExists(field.FieldName, field.TableName, true, &found, false, false);
    if (matches == 0 || found.GetCount() == 0) {
      // A select-list alias of a plain column groups by that column.
      const int32_t last = std::min<int32_t>(High, static_cast<int32_t>(Items.size()) - 1);
      for (int32_t k = 0; k <= last; ++k) {
        const TVldSelectListItem& item = Items[static_cast<size_t>(k)];
        if (item.Pseudonym.empty() || Upper(item.Pseudonym) != Upper(field.FieldName)) continue;
        if (item.IsExpression) break;
        matches = FieldExists(item.FieldName, item.TableName, true, &found, false, false);
        break;
      }
    }
    if (matches == 0 || found.GetCount() == 0)
      throw EVldException(20245,
                          "Invalid field for 'GROUP BY.' Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
                          {field.TableName, field.FieldName, std::to_string(i), std::to_string(matches)});
    const int32_t number = found[found.GetCount() - 1];
    if (!FGroupFields.IsValueExists(number)) {
      FGroupFields.Append(number);
      const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(number)];
      FGroupFieldNames += (FGroupFieldNames.empty() ? "" : ";") + link.Name;
      inputNames += (inputNames.empty() ? "" : ";") + input.GetFieldNameByColumnNo(link.FieldNo);
      FGroupInputFields.push_back(link.FieldNo);
    }
  }
  FLeft->SetIndex(inputNames, "", "");
}

TVldAOGroupBy::~TVldAOGroupBy() = default;

void TVldAOGroupBy::PrepareIntegerFields() {
  FUseIntegerFields = false;
  FIntegerFields.clear();
  // A materialised input (or a table) answers every row from one column
  // of one data set.
  if (!FLeft->IsMaterialized()) return;
  for (int32_t number : FGroupInputFields) {
    TIntegerField field;
    if (!FLeft->GetFieldDatsetAndFieldNo(field.DataSet, number) || !field.DataSet) return;
    field.Field = field.DataSet->PrepareIntegerField(number);
    if (!field.Field.Valid) field.Text = field.DataSet->PrepareTextField(number);
    if (!field.Field.Valid && !field.Text.Valid) return;
    FIntegerFields.push_back(field);
  }
  FGroupInteger.assign(FIntegerFields.size(), 0);
  FGroupIntegerNull.assign(FIntegerFields.size(), true);
  FGroupText.assign(FIntegerFields.size(), std::string());
  FUseIntegerFields = true;
}

// Keeps the group's values from its first row.
void TVldAOGroupBy::KeepIntegerValues() {
  for (size_t i = 0; i < FIntegerFields.size(); ++i) {
    const TIntegerField& field = FIntegerFields[i];
    if (field.Text.Valid) {
      const char* text = nullptr;
      int32_t length = 0;
      FGroupIntegerNull[i] = !field.DataSet->ReadTextField(field.Text, text, length);
      if (FGroupIntegerNull[i]) FGroupText[i].clear();
      else FGroupText[i].assign(text, static_cast<size_t>(length));
      continue;
    }
    int64_t value = 0;
    FGroupIntegerNull[i] = !field.DataSet->ReadIntegerField(field.Field, value);
    FGroupInteger[i] = value;
  }
}

void TVldAOGroupBy::PrepareInPlaceAggregates() {
  FInPlaceAggregates.assign(FFieldLinks.size(), TInPlaceAggregate{});
  // A materialised input (or a table) answers every row from one column
  // of one data set.
  if (!FLeft->IsMaterialized()) return;
  for (size_t i = 0; i < FFieldLinks.size(); ++i) {
    const TVldFieldLink& link = FFieldLinks[i];
    if (!link.IsExpression || !link.IsAggregated || !link.Expression) continue;
    // The whole column is the aggregate of a bare column read through this
    // operator (not a cursor's record).
    auto* node = dynamic_cast<TVldExprNodeAggregated*>(link.Expression->RootNode.get());
    if (!node || !node->TakesIntegers()) continue;
    auto* field = dynamic_cast<TVldExprNodeField*>(node->GetArgument());
    if (!field || field->AO != this || field->RecordBuffer || field->Cursor || field->FieldNo < 0 ||
        field->FieldNo >= GetFieldLinkCount())
      continue;
    const TVldFieldLink& source = FFieldLinks[static_cast<size_t>(field->FieldNo)];
    if (source.IsExpression || source.SourceAO != FLeft.get()) continue;
    TInPlaceAggregate in;
    int32_t number = source.FieldNo;
    if (!FLeft->GetFieldDatsetAndFieldNo(in.DataSet, number) || !in.DataSet) continue;
    in.Field = in.DataSet->PrepareIntegerField(number);
    if (!in.Field.Valid) continue;
    in.Node = node;
    FInPlaceAggregates[i] = in;
  }
}

void TVldAOGroupBy::PrepareGroupingCopy() {}
void TVldAOGroupBy::FreeGroupingCopy() {}

void TVldAOGroupBy::SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool) {
  TVldAO::SetResultFields(Items, High, false);
  for (const TVldFieldLink& link : FFieldLinks) {
    if (link.Hidden || !link.IsExpression || !link.Expression) continue;
    if (!link.Expression->CanBeUsedInGroupBy(FGroupFieldNames))
      throw EVldException(20269,
                          "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly "
                          "expression is not aggregate, but it uses fields not included into group fields",
                          {link.Name, link.DisplayName});
  }
  const int32_t last = std::min<int32_t>(High, static_cast<int32_t>(Items.size()) - 1);
  for (int32_t k = 0; k <= last; ++k) {
    const TVldSelectListItem& item = Items[static_cast<size_t>(k)];
    if (item.IsExpression || item.AllFields) continue;
    TVldIntegerArray found;
    if (FieldExists(item.FieldName, item.TableName, false, &found, false, false) == 0 || found.GetCount() == 0)
      throw EVldException(10341, "Cannot find field %s in table %s", {item.FieldName, item.TableName});
    for (int32_t f = 0; f < found.GetCount(); ++f)
      if (!FGroupFields.IsValueExists(found[f]))
        throw EVldException(10342,
                            "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = "
                            "%d, Found field name = '%s'",
                            {item.TableName, item.FieldName, std::to_string(found[f]),
                             FFieldLinks[static_cast<size_t>(found[f])].Name});
  }
}

int64_t TVldAOGroupBy::InternalGetRecordCount() { return FLeft ? FLeft->GetRecordCount() : 0; }

void TVldAOGroupBy::InitAggregates() {
  if (FFilter) FFilter->Init();
  for (TVldFieldLink& link : FFieldLinks)
    if (link.IsExpression && link.IsAggregated && link.Expression) link.Expression->Init();
}

void TVldAOGroupBy::AccumulateRow() {
  if (FFilter) FFilter->Accumulate();
  for (size_t i = 0; i < FFieldLinks.size(); ++i) {
    TVldFieldLink& link = FFieldLinks[i];
    if (!link.IsExpression || !link.IsAggregated || !link.Expression) continue;
    if (i < FInPlaceAggregates.size() && FInPlaceAggregates[i].Node) {
      const TInPlaceAggregate& in = FInPlaceAggregates[i];
      int64_t number = 0;
      if (in.DataSet->ReadIntegerField(in.Field, number)) in.Node->AccumulateInteger(number);
      continue;
    }
    link.Expression->Accumulate();
  }
}

bool TVldAOGroupBy::IsCountAll() {
  // A HAVING condition needs its own aggregates accumulated.
  if (FFilter) return false;
  bool any = false;
  for (TVldFieldLink& link : FFieldLinks) {
    if (!link.IsExpression || !link.IsAggregated || !link.Expression) continue;
    if (!link.Expression->IsAggregatedCountAll()) return false;
    any = true;
  }
  return any;
}

void TVldAOGroupBy::Advance() { FLeft->Next(); }

// Whether the input row has the group values kept from the group's first
// row.
bool TVldAOGroupBy::CompareRecords() {
  if (FUseIntegerFields) {
    // Two nulls are equal, as in the values' comparison below.
    for (size_t i = 0; i < FIntegerFields.size(); ++i) {
      const TIntegerField& field = FIntegerFields[i];
      if (field.Text.Valid) {
        const char* text = nullptr;
        int32_t length = 0;
        const bool null = !field.DataSet->ReadTextField(field.Text, text, length);
        if (null != FGroupIntegerNull[i]) return false;
        if (null || std::string_view(text, static_cast<size_t>(length)) == FGroupText[i]) continue;
        // Other bytes may still be an equal value.
        if (!SameAsGroupValue(i)) return false;
        continue;
      }
      int64_t value = 0;
      const bool null = !field.DataSet->ReadIntegerField(field.Field, value);
      if (null != FGroupIntegerNull[i] || (!null && value != FGroupInteger[i])) return false;
    }
    return true;
  }
  for (size_t i = 0; i < FGroupInputFields.size(); ++i)
    if (!SameAsGroupValue(i)) return false;
  return true;
}

bool TVldAOGroupBy::SameAsGroupValue(size_t I) {
  FInputValue.SetNull();
  try {
    FLeft->GetFieldValue(FInputValue, FGroupInputFields[I], false, true);
  } catch (const std::exception& e) {
    const std::string& name = FFieldLinks[static_cast<size_t>(FGroupFields[static_cast<int32_t>(I)])].Name;
    throw EVldException(10340, "Cannot compare values for fields: %s, %s. Error: %s", {name, name, e.what()});
  }
  return FInputValue.Compare(*FGroupValues[I], false, false, false) == cmprEqual;
}

void TVldAOGroupBy::GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool Flag, bool AllowHidden) {
  if (!FMaterialized && !FSingleGroup) {
    for (size_t i = 0; i < FGroupInputFields.size() && i < FGroupValues.size(); ++i)
      if (FGroupFields[static_cast<int32_t>(i)] == FieldNo) {
        Value.SetNull();
        Value.Assign(*FGroupValues[i], true);
        return;
      }
  }
  TVldAO::GetFieldValue(Value, FieldNo, Flag, AllowHidden);
}

const TVldVariant* TVldAOGroupBy::PeekFieldValue(int32_t FieldNo) {
  if (!FMaterialized && !FSingleGroup) {
    for (size_t i = 0; i < FGroupInputFields.size() && i < FGroupValues.size(); ++i)
      if (FGroupFields[static_cast<int32_t>(i)] == FieldNo) return FGroupValues[i].get();
  }
  return TVldAO::PeekFieldValue(FieldNo);
}

void TVldAOGroupBy::InternalFirst() {
  FEnd = false;
  FAtNextGroup = false;
  FGroupValues.clear();
  FLeft->First();
  if (!FSingleGroup) PrepareIntegerFields();
  PrepareInPlaceAggregates();
  FFirst = true;
  InternalNext();
}

void TVldAOGroupBy::InternalNext() {
  if (FEnd) return;
  const bool first = FFirst;
  FFirst = false;
  if (FSingleGroup) {
    if (!first) {
      FEnd = true;
      return;
    }
    if (IsCountAll()) {
      const int64_t count = FLeft->GetRecordCount();
      for (TVldFieldLink& link : FFieldLinks)
        if (link.IsExpression && link.IsAggregated && link.Expression) link.Expression->SetCountAll(count);
      return;
    }
    InitAggregates();
    for (; !FLeft->GetEof(); FLeft->Next()) AccumulateRow();
    FLeft->First();
    return;
  }
  // The input stands on the first row of the next group, or on the last
  // row of the input.
  if (!first && !FAtNextGroup) Advance();
  FAtNextGroup = false;
  if (FLeft->GetEof()) {
    FEnd = true;
    return;
  }
  InitAggregates();
  while (FGroupValues.size() < FGroupInputFields.size()) FGroupValues.push_back(std::make_unique<TVldVariant>());
  for (size_t i = 0; i < FGroupInputFields.size(); ++i) {
    FInputValue.SetNull();
    FLeft->GetFieldValue(FInputValue, FGroupInputFields[i], false, true);
    FGroupValues[i]->Assign(FInputValue, true);
  }
  if (FUseIntegerFields) KeepIntegerValues();
  for (;;) {
    AccumulateRow();
    Advance();
    if (FLeft->GetEof()) return;  // the last row stays current
    if (!CompareRecords()) {
      FAtNextGroup = true;
      return;
    }
  }
}

}  // namespace valdrin
