// The grouping operator: one row per run of equal GROUP BY values of its
// ordered input, with the aggregates of the run.

#include <algorithm>
#include <numeric>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/storage/vldtempengine.h"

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
      throw EVldException(err::GroupByFieldInvalid,
                          "Invalid field for 'GROUP BY.' Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
                          {field.TableName, field.FieldName, static_cast<int64_t>(i), static_cast<int64_t>(matches)});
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

struct TVldAOGroupBy::TMemoryGroups {
  struct TColumn {
    TVldDataSet* DataSet = nullptr;
    TVldDataSet::TVldIntegerField Field;
  };
  // The integer columns the aggregates take, and the aggregates with the
  // column each takes (-1: COUNT(*)).
  std::vector<TColumn> Columns;
  std::vector<std::pair<TVldExprNodeAggregated*, int32_t>> Fed;
  // Per group: its values (one per group field) and their null flags.
  std::vector<int64_t> Keys;
  std::vector<uint8_t> KeyNull;
  // Per group: its rows, and what each aggregate fed with a column has
  // taken of them, in the table's order (Fed.size() runs a group, those
  // of COUNT(*) unused). The rows are not kept: a group's aggregates are
  // complete once the input has been read.
  std::vector<int64_t> Rows;
  std::vector<TVldExprNodeAggregated::TIntegerRun> Runs;
  // A run that stopped at an integer its aggregate cannot take (its
  // index in Runs, the integer): the aggregate raises its error when the
  // group's turn comes, as it would have taking the group's rows then.
  std::vector<std::pair<size_t, int64_t>> Stopped;
  // The groups in the order of their values.
  std::vector<uint32_t> Ranked;
  size_t Next = 0;
  // More groups than this, and than a kFewGroupsShare of the rows read,
  // give the grouping back to the ordered read of the input (SIZE_MAX:
  // never).
  size_t GroupBound = SIZE_MAX;
  // More groups than this give it back whatever the rows read: the rows
  // of a join are not known before they are read, their groups must fit
  // the temporary engine's budget as they come.
  size_t GroupLimit = SIZE_MAX;
};

TVldAOGroupBy::~TVldAOGroupBy() = default;

namespace {

// A group value as the input's column gives it.
void SetIntegerOfType(TVldVariant& Value, TVldBaseFieldType Type, int64_t Number) {
  switch (Type) {
    case bftSignedInt8: Value.SetDataAsSignedInt8(static_cast<int8_t>(Number)); break;
    case bftUnsignedInt8: Value.SetDataAsUnsignedInt8(static_cast<uint8_t>(Number)); break;
    case bftSignedInt16: Value.SetDataAsSignedInt16(static_cast<int16_t>(Number)); break;
    case bftUnsignedInt16: Value.SetDataAsUnsignedInt16(static_cast<uint16_t>(Number)); break;
    case bftSignedInt32: Value.SetDataAsSignedInt32(static_cast<int32_t>(Number)); break;
    case bftUnsignedInt32: Value.SetDataAsUnsignedInt32(static_cast<uint32_t>(Number)); break;
    default: Value.SetDataAsSignedInt64(Number); break;
  }
}

}  // namespace

// Takes the aggregates of the tree into the memory's list, each with the
// column it takes; false when the tree reads anything else of the input's
// rows than integer columns its aggregates take in place, or holds a
// nested query.
bool TVldAOGroupBy::TakeAggregates(TVldExprNode* Node, TMemoryGroups& Memory) {
  if (!Node) return true;
  if (auto* aggregate = dynamic_cast<TVldExprNodeAggregated*>(Node)) {
    if (aggregate->IsAggregatedCountAll()) {
      Memory.Fed.push_back({aggregate, -1});
      return true;
    }
    if (!aggregate->TakesIntegers()) return false;
    auto* field = dynamic_cast<TVldExprNodeField*>(aggregate->GetArgument());
    if (!field || field->AO != this || field->RecordBuffer || field->Cursor || field->FieldNo < 0 ||
        field->FieldNo >= GetFieldLinkCount())
      return false;
    const TVldFieldLink& source = FFieldLinks[static_cast<size_t>(field->FieldNo)];
    if (source.IsExpression || source.SourceAO != FLeft.get()) return false;
    TMemoryGroups::TColumn column;
    int32_t number = source.FieldNo;
    if (!FLeft->GetFieldDatsetAndFieldNo(column.DataSet, number) || !column.DataSet) return false;
    column.Field = column.DataSet->PrepareIntegerField(number);
    if (!column.Field.Valid) return false;
    size_t at = 0;
    while (at < Memory.Columns.size() &&
           !(Memory.Columns[at].DataSet == column.DataSet && Memory.Columns[at].Field.Field == column.Field.Field))
      ++at;
    if (at == Memory.Columns.size()) Memory.Columns.push_back(column);
    Memory.Fed.push_back({aggregate, static_cast<int32_t>(at)});
    return true;
  }
  if (dynamic_cast<TVldExprNodeSubqueryBase*>(Node)) return false;
  if (TVldExprNodeField* field = Node->AsField())
    return field->AO == this && !field->RecordBuffer && !field->Cursor && FGroupFields.IsValueExists(field->FieldNo);
  for (const auto& operand : Node->Operands)
    if (!TakeAggregates(operand.get(), Memory)) return false;
  return true;
}

bool TVldAOGroupBy::CanStreamJoin() const {
  const auto* join = dynamic_cast<const TVldAOJoin*>(FLeft.get());
  return !FSingleGroup && join && !FRight && !join->IsExecuted() && !join->IsDistinct() &&
         join->GetTopRowCount() < 0 && (join->GetJoinType() == ajtInner || join->GetJoinType() == ajtCross);
}

bool TVldAOGroupBy::CanGroupInMemory(TVldAO* ParentAO, TVldCursor* ParentCursor) {
  if (FSingleGroup || !FLeft || FLeft->IsDistinct() || FRight) return false;
  if (!FLeft->IsStreamed() && !FLeft->IsTable()) return false;
  const TVldTable* table = FLeft->IsTable() ? FLeft->GetResultTable() : nullptr;
  if (!table && !FLeft->IsStreamed()) return false;
  // A table of the in-memory engine read in the order of its group fields
  // costs no page reads; there, with many groups, the ordered read is the
  // cheaper one, and with few, the index it needs costs more than reading
  // the table once. Its rows are grouped in memory while the groups stay
  // few, and read in order once they come to more.
  const bool inMemory = table && table->GetInMemory();
  const TVldAO* left = FLeft.get();
  if (inMemory && typeid(*left) != typeid(TVldAOTable)) return false;
  PrepareIntegerFields();
  if (!FUseIntegerFields || FIntegerFields.empty()) return false;
  for (const TIntegerField& field : FIntegerFields)
    if (!field.Field.Valid) return false;
  auto memory = std::make_unique<TMemoryGroups>();
  for (size_t i = 0; i < FFieldLinks.size(); ++i) {
    const TVldFieldLink& link = FFieldLinks[i];
    if (!link.IsExpression) {
      // A shown column can only be a group's value.
      if (!link.Hidden && !FGroupFields.IsValueExists(static_cast<int32_t>(i))) return false;
      continue;
    }
    if (!link.Expression || !TakeAggregates(link.Expression->RootNode.get(), *memory)) return false;
  }
  if (FFilter) {
    // Bound as the execution binds it, to see what it reads.
    FFilter->AssignAO(this, ParentAO, ParentCursor);
    if (!TakeAggregates(FFilter->RootNode.get(), *memory)) return false;
  }
  // A group (at worst one per row) takes its values, its count of rows,
  // what each aggregate took of its rows and an entry of the search.
  const int64_t rowBytes = 8 + static_cast<int64_t>(sizeof(TVldExprNodeAggregated::TIntegerRun) * memory->Fed.size()) +
                           64 + 9 * static_cast<int64_t>(FIntegerFields.size());
  if (FLeft->IsStreamed()) {
    memory->GroupLimit = static_cast<size_t>(std::max<int64_t>(VldTemporaryMemoryBudget() / rowBytes, 1));
    FMemory = std::move(memory);
    return true;
  }
  const int64_t rows = FLeft->GetRecordCount();
  if (rows >= int64_t{UINT32_MAX} || rows * rowBytes > VldTemporaryMemoryBudget()) return false;
  if (inMemory) memory->GroupBound = kFewGroups;
  FMemory = std::move(memory);
  return true;
}

void TVldAOGroupBy::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  // The groups are read off the input row after row in its order.
  FLeft->SetReadInOrderOnly();
  FGroupsRead = false;
  if (!FExecuted && CanStreamJoin()) {
    // A join's rows are grouped as the join gives them, in memory, while
    // its groups fit: the join makes no result of its own, which would
    // hold every row it gives until the groups are read off it in order.
    // Where they do not fit (or the groups cannot be kept in memory), the
    // join makes its result in the order of the group fields after all.
    FLeft->SetIndex("", "", "");
    FLeft->SetStreamed();
    FLeft->Execute(false, ParentAO, ParentCursor);
    FInMemory = CanGroupInMemory(ParentAO, ParentCursor);
    FGroupsRead = FInMemory && ReadGroupsInMemory();
    if (!FGroupsRead) OrderInputAfterAll();
    TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
    return;
  }
  FInMemory = !FExecuted && CanGroupInMemory(ParentAO, ParentCursor);
  if (FInMemory) FLeft->SetIndex("", "", "");
  else FMemory.reset();
  if (FInMemory) {
    // The groups are read before this operator's result is made: where
    // they come to more than a table of the in-memory engine is grouped
    // in memory with, its order is made now, and the rest runs as it does
    // for a grouping that reads its input in that order from the start.
    if (!FLeft->IsExecuted()) FLeft->Execute(false, ParentAO, ParentCursor);
    FGroupsRead = ReadGroupsInMemory();
    if (!FGroupsRead) OrderInputAfterAll();
  }
  TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
}

void TVldAOGroupBy::OrderInputAfterAll() {
  FInMemory = false;
  FMemory.reset();
  std::string names;
  for (int32_t field : FGroupInputFields) {
    if (!names.empty()) names += ';';
    names += FLeft->GetFieldNameByColumnNo(field);
  }
  if (FLeft->IsStreamed()) {
    FLeft->SetIndex(names, "", "");
    FLeft->MaterializeAfterAll();
    return;
  }
  static_cast<TVldAOTable&>(*FLeft).OrderNow(names);
}

bool TVldAOGroupBy::ReadGroupsInMemory() {
  TMemoryGroups& m = *FMemory;
  const size_t keys = FIntegerFields.size(), fed = m.Fed.size();
  m.Keys.clear();
  m.KeyNull.clear();
  m.Rows.clear();
  m.Runs.clear();
  m.Stopped.clear();
  std::unordered_map<int64_t, uint32_t> single;
  std::unordered_map<std::string, uint32_t> several;
  uint32_t nullGroup = UINT32_MAX;
  std::vector<int64_t> key(keys);
  std::vector<uint8_t> keyNull(keys);
  // The columns' values of the row in hand, and whether each is null.
  std::vector<int64_t> value(m.Columns.size());
  std::vector<uint8_t> valueNull(m.Columns.size());
  std::string packed;
  size_t rowsRead = 0;
  bool few = true;
  const auto newGroup = [&] {
    const auto number = static_cast<uint32_t>(m.Rows.size());
    if ((number >= m.GroupBound && number >= rowsRead / kFewGroupsShare) || number >= m.GroupLimit) few = false;
    m.Keys.insert(m.Keys.end(), key.begin(), key.end());
    m.KeyNull.insert(m.KeyNull.end(), keyNull.begin(), keyNull.end());
    m.Rows.push_back(0);
    m.Runs.resize(m.Runs.size() + fed);
    return number;
  };
  // A join's rows are those its filter lets through, as its result would
  // hold them.
  vldexpressions::TVldExpression* const filter = FLeft->IsStreamed() ? FLeft->GetFilter() : nullptr;
  for (FLeft->First(); !FLeft->GetEof(); FLeft->Next()) {
    if (filter && !filter->GetResult()) continue;
    for (size_t k = 0; k < keys; ++k) {
      const TIntegerField& field = FIntegerFields[k];
      key[k] = 0;
      keyNull[k] = !field.DataSet->ReadIntegerField(field.Field, key[k]);
    }
    uint32_t group = 0;
    if (keys == 1) {
      if (keyNull[0]) {
        if (nullGroup == UINT32_MAX) nullGroup = newGroup();
        group = nullGroup;
      } else {
        auto [at, added] = single.try_emplace(key[0], 0);
        if (added) at->second = newGroup();
        group = at->second;
      }
    } else {
      packed.assign(reinterpret_cast<const char*>(key.data()), keys * sizeof(int64_t));
      packed.append(reinterpret_cast<const char*>(keyNull.data()), keys);
      auto [at, added] = several.try_emplace(packed, 0);
      if (added) at->second = newGroup();
      group = at->second;
    }
    if (!few) return false;
    if (rowsRead >= UINT32_MAX) {
      // A join's result orders any number of rows.
      if (FLeft->IsStreamed()) return false;
      throw EVldException(err::GroupTooManyRows, "Too many rows to group");
    }
    ++rowsRead;
    ++m.Rows[group];
    for (size_t c = 0; c < m.Columns.size(); ++c) {
      value[c] = 0;
      valueNull[c] = !m.Columns[c].DataSet->ReadIntegerField(m.Columns[c].Field, value[c]);
    }
    for (size_t f = 0; f < fed; ++f) {
      const auto& [node, column] = m.Fed[f];
      if (column < 0 || valueNull[static_cast<size_t>(column)]) continue;
      const size_t at = size_t{group} * fed + f;
      TVldExprNodeAggregated::TIntegerRun& run = m.Runs[at];
      // A run that stopped takes nothing more: its error comes first.
      if (run.Count < 0) continue;
      const int64_t number = value[static_cast<size_t>(column)];
      if (!node->AccumulateIntegerRun(run, number)) {
        m.Stopped.emplace_back(at, number);
        run.Count = -1 - run.Count;
      }
    }
  }
  // The groups in the order an index of the group fields gives: nulls
  // first, then ascending values, field by field.
  const size_t groups = m.Rows.size();
  m.Ranked.resize(groups);
  std::iota(m.Ranked.begin(), m.Ranked.end(), 0u);
  std::sort(m.Ranked.begin(), m.Ranked.end(), [&](uint32_t A, uint32_t B) {
    for (size_t k = 0; k < keys; ++k) {
      const bool nullA = m.KeyNull[A * keys + k] != 0, nullB = m.KeyNull[B * keys + k] != 0;
      if (nullA || nullB) {
        if (nullA != nullB) return nullA;
        continue;
      }
      const int64_t a = m.Keys[A * keys + k], b = m.Keys[B * keys + k];
      if (a != b) return a < b;
    }
    return false;
  });
  std::sort(m.Stopped.begin(), m.Stopped.end());
  m.Next = 0;
  return true;
}

void TVldAOGroupBy::NextGroupInMemory() {
  TMemoryGroups& m = *FMemory;
  if (m.Next >= m.Ranked.size()) {
    FEnd = true;
    return;
  }
  const size_t rank = m.Next++;
  const uint32_t group = m.Ranked[rank];
  const size_t keys = FIntegerFields.size(), fed = m.Fed.size();
  while (FGroupValues.size() < keys) FGroupValues.push_back(std::make_unique<TVldVariant>());
  for (size_t k = 0; k < keys; ++k) {
    TVldVariant& value = *FGroupValues[k];
    value.SetNull();
    if (!m.KeyNull[group * keys + k]) SetIntegerOfType(value, FIntegerFields[k].Field.Type, m.Keys[group * keys + k]);
  }
  InitAggregates();
  for (size_t f = 0; f < fed; ++f) {
    const auto& [node, column] = m.Fed[f];
    if (column < 0) {
      // COUNT(*): the group's rows, counted at once.
      node->SetCountAll(m.Rows[group]);
      continue;
    }
    const size_t at = size_t{group} * fed + f;
    TVldExprNodeAggregated::TIntegerRun run = m.Runs[at];
    if (run.Count >= 0) {
      node->TakeIntegerRun(run);
      continue;
    }
    // The integers before the one the run stopped at, then that one, which
    // raises the aggregate's error.
    run.Count = -1 - run.Count;
    node->TakeIntegerRun(run);
    const auto stop = std::lower_bound(m.Stopped.begin(), m.Stopped.end(), std::make_pair(at, INT64_MIN));
    if (stop != m.Stopped.end() && stop->first == at) node->AccumulateInteger(stop->second);
  }
}

void TVldAOGroupBy::PrepareIntegerFields() {
  FUseIntegerFields = false;
  FIntegerFields.clear();
  // A materialised input (or a table) answers every row from one column
  // of one data set, and so does an inner or cross join read as it goes.
  if (!FLeft->IsMaterialized() && !FLeft->IsStreamed()) return;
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
void TVldAOGroupBy::FreeGroupingCopy() { FMemory.reset(); }

void TVldAOGroupBy::SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool) {
  TVldAO::SetResultFields(Items, High, false);
  for (const TVldFieldLink& link : FFieldLinks) {
    if (link.Hidden || !link.IsExpression || !link.Expression) continue;
    if (!link.Expression->CanBeUsedInGroupBy(FGroupFieldNames))
      throw EVldException(err::GroupByExpressionInvalid,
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
        throw EVldException(err::FieldNotInGroupBy,
                            "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = "
                            "%d, Found field name = '%s'",
                            {item.TableName, item.FieldName, static_cast<int64_t>(found[f]),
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
  if (FInMemory) {
    FFirst = false;
    // The groups Execute read, or read again for another pass.
    if (std::exchange(FGroupsRead, false) || ReadGroupsInMemory()) {
      NextGroupInMemory();
      return;
    }
    OrderInputAfterAll();
  }
  FLeft->First();
  if (!FSingleGroup) PrepareIntegerFields();
  PrepareInPlaceAggregates();
  FFirst = true;
  InternalNext();
}

void TVldAOGroupBy::InternalNext() {
  if (FEnd) return;
  if (FInMemory) {
    NextGroupInMemory();
    return;
  }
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
