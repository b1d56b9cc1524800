// The grouping operator: one row per run of equal GROUP BY values of its
// ordered input, with the aggregates of the run.

#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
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
    if (!field.Field.Valid) return;
    FIntegerFields.push_back(field);
  }
  FGroupInteger.assign(FIntegerFields.size(), 0);
  FGroupIntegerNull.assign(FIntegerFields.size(), true);
  FUseIntegerFields = true;
}

// Keeps the group's values from its first row.
void TVldAOGroupBy::KeepIntegerValues() {
  for (size_t i = 0; i < FIntegerFields.size(); ++i) {
    int64_t value = 0;
    FGroupIntegerNull[i] = !FIntegerFields[i].DataSet->ReadIntegerField(FIntegerFields[i].Field, value);
    FGroupInteger[i] = value;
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
  for (TVldFieldLink& link : FFieldLinks)
    if (link.IsExpression && link.IsAggregated && link.Expression) link.Expression->Accumulate();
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
      int64_t value = 0;
      const bool null = !FIntegerFields[i].DataSet->ReadIntegerField(FIntegerFields[i].Field, value);
      if (null != FGroupIntegerNull[i] || (!null && value != FGroupInteger[i])) return false;
    }
    return true;
  }
  for (size_t i = 0; i < FGroupInputFields.size(); ++i) {
    FInputValue.SetNull();
    try {
      FLeft->GetFieldValue(FInputValue, FGroupInputFields[i], false, true);
    } catch (const std::exception& e) {
      const std::string& name = FFieldLinks[static_cast<size_t>(FGroupFields[static_cast<int32_t>(i)])].Name;
      throw EVldException(10340, "Cannot compare values for fields: %s, %s. Error: %s", {name, name, e.what()});
    }
    if (FInputValue.Compare(*FGroupValues[i], false, false, false) != cmprEqual) return false;
  }
  return true;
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

void TVldAOGroupBy::InternalFirst() {
  FEnd = false;
  FAtNextGroup = false;
  FGroupValues.clear();
  FLeft->First();
  if (!FSingleGroup) PrepareIntegerFields();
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
