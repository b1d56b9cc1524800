#include "brenmox/sql/bmxqueryexecplan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/sql/bmxexpression.h"
#include "brenmox/tables/bmxaliasrelation.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/exception.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

// Room of the matched bits when first made; they grow with the records.
constexpr int32_t kMatchedBits = 1000000;
constexpr int32_t kLastRecordNo = 2147483647;

uint16_t FieldColumn(const TIndexVectorItem& item) { return uint16_t(item.ColumnNo & 0x3FFF); }

// Whether an integer value keys exactly into a column of `type`: a value
// the column cannot hold would be cut on its way into the key.
bool IntegerFitsColumn(int16_t type, const TBmxVariant& value) {
  if (value.Kind != bvkInteger) return false;
  const int64_t v = BmxVariantGetInt64(value);
  switch (type) {
    case bctByte: return v >= 0 && v <= 255;
    case bctSmallInt: return v >= INT16_MIN && v <= INT16_MAX;
    case bctLongInt: return v >= INT32_MIN && v <= INT32_MAX;
    case bctHugeInt: return true;
    default: return false;
  }
}

// The smallest (largest with `largest`) value of an integer column of
// `type` into `value`; false for any other type.
bool IntegerColumnEnd(int16_t type, bool largest, TBmxVariant& value) {
  int64_t low = 0, high = 0;
  switch (type) {
    case bctByte: low = 0, high = 255; break;
    case bctSmallInt: low = INT16_MIN, high = INT16_MAX; break;
    case bctLongInt: low = INT32_MIN, high = INT32_MAX; break;
    case bctHugeInt: low = INT64_MIN, high = INT64_MAX; break;
    default: return false;
  }
  BmxVariantSetInt64Value(value, largest ? high : low);
  return true;
}

// A number beyond an integer column of `type` cannot go into its key (it
// would leave the column's bytes as they were): it becomes the column's end
// on that side, which leaves out no row the number bounds. True when it
// did.
bool ClampToIntegerColumn(int16_t type, TBmxVariant& value) {
  if (value.Kind != bvkInteger && value.Kind != bvkReal) return false;
  TBmxVariant low, high;
  if (!IntegerColumnEnd(type, false, low) || !IntegerColumnEnd(type, true, high)) return false;
  bool below = false, above = false;
  if (value.Kind == bvkInteger) {
    const int64_t v = BmxVariantGetInt64(value);
    below = v < BmxVariantGetInt64(low);
    above = v > BmxVariantGetInt64(high);
  } else {
    const double v = BmxVariantGetDouble(value);
    below = v < double(BmxVariantGetInt64(low));
    above = v > double(BmxVariantGetInt64(high));
  }
  if (!below && !above) return false;
  BmxVariantCopy(value, below ? low : high);
  return true;
}

// Moves an integer bound one up (`up`) or down when the moved value keys
// exactly into a column of `type`; false, with `value` as it was, when it
// is no integer or the moved one lies beyond the column.
bool StepInteger(int16_t type, bool up, TBmxVariant& value) {
  if (value.Kind != bvkInteger) return false;
  const int64_t v = BmxVariantGetInt64(value);
  if (up ? v == INT64_MAX : v == INT64_MIN) return false;
  TBmxVariant moved;
  BmxVariantSetInt64Value(moved, up ? v + 1 : v - 1);
  if (!IntegerFitsColumn(type, moved)) return false;
  BmxVariantCopy(value, moved);
  return true;
}

}  // namespace

TBmxJoinType MirrorJoinType(TBmxJoinType type) {
  switch (type) {
    case tjtLeftOuterJoin: return tjtRightOuterJoin;
    case tjtRightOuterJoin: return tjtLeftOuterJoin;
    default: return type;
  }
}

// --- Nodes ------------------------------------------------------------------------------------------------------

void TBmxQueryExecNode::SwitchMode(TBmxQueryBrowseMode mode) {
  switch (mode) {
    case qbmLog:
      if (MatchedBits)
        MatchedBits->Clear();
      else
        MatchedBits = std::make_unique<TBmxBitArray>(kMatchedBits, true);
      Mode = mode;
      Counter = 0;
      break;
    case qbmOuter:
      Mode = mode;
      Reset();
      Counter = 0;
      break;
    case qbmNormal: Mode = mode; break;
  }
}

// --- Relation node ----------------------------------------------------------------------------------------------

TBmxQueryRelationNode::TBmxQueryRelationNode(TBmxQueryExecutionPlan* plan, TBmxLocalSession* session,
                                             TBmxAccessor* accessor)
    : TBmxQueryExecNode(plan), Session(session), Accessor(accessor) {}

TBmxQueryRelationNode::~TBmxQueryRelationNode() { ReleaseHeldRecords(); }

void TBmxQueryRelationNode::ReleaseHeldRecords() {
  if (HeldRelation) HeldRelation->ReleaseReadAhead();
  HeldRelation = nullptr;
  Batch = TOuterBatch{};
  // The batches' memory is given back above: the cache may have it again.
  if (LentCache > 0 && Session) Session->GetPageManager().ReturnCache(LentCache);
  LentCache = 0;
  BatchLimit = 0;
}

std::unique_ptr<TBmxQueryExecNode> TBmxQueryRelationNode::Clone(TBmxQueryExecutionPlan* plan) const {
  auto node = std::make_unique<TBmxQueryRelationNode>(plan, Session, Accessor);
  node->Index = Index;
  node->LowKey = LowKey;
  node->HighKey = HighKey;
  node->LinkMaster = LinkMaster;
  node->LinkFields = LinkFields;
  node->DecidingPositions = DecidingPositions;
  node->DecidedCondition = DecidedCondition;
  node->RangeSteps = RangeSteps;
  return node;
}

std::u16string TBmxQueryRelationNode::GetExpressionText() {
  TBmxRelation* relation = Accessor->GetRelation();
  if (!relation) return {};
  std::u16string text = platform::AnsiToWide(relation->GetName());
  if (Accessor->GetAccessType() == IndexZgr)
    text += u"(" + platform::AnsiToWide(relation->IndDefStr(Accessor->GetIndexNo(), true, false, 1)) + u")";
  return text;
}

int16_t TBmxQueryRelationNode::CheckIndexesOpen() {
  TBmxRelation* relation = Accessor->GetRelation();
  if (Index < 0) return 0;
  return relation && relation->CheckIndexOpen(uint8_t(Index), true) ? int16_t(0) : int16_t(-1);
}

void TBmxQueryRelationNode::DefineLink(uint16_t slot, int16_t indexNo, const TIndexVector& fields, uint16_t master) {
  if (slot != Slot()) return;
  Index = indexNo;
  LinkFields = fields;
  LinkMaster = master;
}

bool TBmxQueryRelationNode::SetFixedRecord(uint16_t slot, int32_t recordNo) {
  if (slot != Slot()) return false;
  FixedRecord = recordNo;
  return true;
}

bool TBmxQueryRelationNode::SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high,
                                      const TBmxLongIndexInfo& low) {
  if (slot != Slot() || Index != KeepOrder) return false;
  Index = indexNo;
  LowKey = low;
  HighKey = high;
  return true;
}

bool TBmxQueryRelationNode::SetIndexRange(uint16_t slot, int16_t indexNo,
                                          std::vector<std::unique_ptr<TBmxExpression>>& bounds) {
  if (slot != Slot() || Index != KeepOrder || FulltextResult) return false;
  Index = indexNo;
  RangeExpressions = std::move(bounds);
  bounds.clear();
  // An equality bounds both sides by one value: a plain value (a column,
  // a literal, a parameter) is read once per reset for both.
  SameBounds.assign(RangeExpressions.size() / 2, false);
  BoundColumnsKnown = false;
  for (std::size_t n = 0; n < SameBounds.size(); ++n) {
    const TBmxExpression* lower = RangeExpressions[2 * n].get();
    const TBmxExpression* upper = RangeExpressions[2 * n + 1].get();
    const auto* factor = lower ? dynamic_cast<const TBmxSimpleFactor*>(lower->GetSingleFactor()) : nullptr;
    SameBounds[n] = factor && upper && factor->GetSign() == sfsNone &&
                    (factor->GetIsColumnName() || factor->GetIsLiteral() || factor->GetIsParam() ||
                     factor->GetIsOuterReference()) &&
                    lower->HasSameSqlText(*upper);
  }
  return true;
}

bool TBmxQueryRelationNode::SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                                            const std::vector<TBmxRangeStep>& steps) {
  if (slot != Slot()) return false;
  DecidingPositions = positions;
  DecidedCondition = condition;
  RangeSteps = steps;
  return true;
}

bool TBmxQueryRelationNode::SetIndex(uint16_t slot, int16_t indexNo) {
  if (slot != Slot() || FulltextResult) return false;
  Index = indexNo;
  return true;
}

bool TBmxQueryRelationNode::SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) {
  if (slot != Slot() || FulltextResult) return false;
  FulltextResult = std::move(result);
  return true;
}

void TBmxQueryRelationNode::Reset() {
  KeyTable.Walking = false;
  Entries.Walking = false;
  Counter = 0;
  LinkEmpty = false;
  RangeExact = false;
  Accessor->ToBoT();
  if (KeyPlan.RunNo != 0 && ResetKeyFromPlan()) return;
  if (Mode == qbmOuter) {
    Accessor->ClearRange();
    Accessor->SetAccess(NummerZgr, 0);
    Accessor->ToBoT();
    return;
  }
  if (FulltextResult) Accessor->AddFullTextResult(FulltextResult);
  // A join's inner relation is reset for every outer row: an accessor
  // already walking this index of the same key size only needs its range
  // cleared, which follows.
  TBmxRelation* relation = Accessor->GetRelation();
  TBmxIndexFile* index = Index >= 0 && relation && relation->CheckIndexOpen(uint8_t(Index), true)
                             ? relation->GetIndexFile(uint8_t(Index))
                             : nullptr;
  if (index && FixedRecord <= 0 && Accessor->GetAccessType() == IndexZgr &&
      Accessor->GetIndexNo() == uint8_t(Index) && Accessor->GetIndexInfoSize() == index->GetStoredKeySize()) {
    // Already there.
  } else if (Index >= 0)
    Accessor->SetAccess(IndexZgr, Index);
  else if (Index == RecordOrder)
    Accessor->SetAccess(NummerZgr, 0);
  else if (Index == MarkOrder)
    Accessor->SetAccess(MarkZgr, 0);
  // A range left on the accessor by an earlier walk would hide records; a
  // fixed record needs none and keeps the caller's.
  if (FixedRecord <= 0) Accessor->ClearRange();
  if (!RangeExpressions.empty()) {
    // Setting the access may have opened the index.
    if (!index && Index >= 0 && relation && relation->CheckIndexOpen(uint8_t(Index), true))
      index = relation->GetIndexFile(uint8_t(Index));
    if (index) ResetRange(relation, *index);
  } else if (LinkMaster > 0)
    ResetLink();
  else if (!LowKey.empty() && Index >= 0)
    Accessor->SetRange(uint8_t(Index), LowKey.data(), HighKey.empty() ? nullptr : HighKey.data());
  Accessor->ToBoT();
}

void TBmxQueryRelationNode::ResetRange(TBmxRelation* relation, const TBmxIndexFile& index) {
  const TLongIndexVector& vector = index.GetIV();
  const std::size_t keySize = std::size_t(std::max<int32_t>(Accessor->GetIndexInfoSize(), 4));
  // The columns of a column index, none of them variable: a bound that
  // gives all of them leaves nothing for the completion to fill.
  bool plainColumns = !index.GetIsExpression();
  std::size_t columns = 0;
  for (; columns < vector.size() && vector[columns].ColumnNo != 0; ++columns)
    plainColumns = plainColumns && (vector[columns].ColumnNo & IndexVariableBit) == 0;
  // Both bounds of every deciding column must key exactly: a NULL, a real
  // or a text bound leaves the condition to be checked on every row.
  bool exact = DecidingPositions > 0;
  auto bound = [&](std::size_t parity, int32_t recordNo, TBmxLongIndexInfo& key) {
    // The leading fields with a bound take its value; every field from the
    // first open one on takes the smallest or largest value of its column.
    Values.clear();
    for (std::size_t n = 0; n < vector.size() && vector[n].ColumnNo != 0; ++n) {
      const std::size_t e = 2 * n + parity;
      const TBmxRangeStep step = n < std::size_t(DecidingPositions) && e < RangeSteps.size() ? RangeSteps[e]
                                                                                             : TBmxRangeStep::None;
      const bool open = e >= RangeExpressions.size() || !RangeExpressions[e];
      if (open && (step == TBmxRangeStep::Smallest || step == TBmxRangeStep::Largest)) {
        // A side the deciding condition leaves open ends at the column's
        // extreme value, not at its NULL.
        const uint16_t column = FieldColumn(vector[n]);
        Values.emplace_back();
        if (column < 1 || column > relation->GetColumnCount() ||
            !IntegerColumnEnd(relation->GetDataType(column), step == TBmxRangeStep::Largest, Values.back())) {
          Values.pop_back();
          break;
        }
        continue;
      }
      if (open) break;
      Values.emplace_back();
      // The lower value stands for an upper bound of the same text unless
      // either of the two is moved.
      const bool stepped = n < std::size_t(DecidingPositions) && 2 * n + 1 < RangeSteps.size() &&
                           (RangeSteps[2 * n] != TBmxRangeStep::None || RangeSteps[2 * n + 1] != TBmxRangeStep::None);
      if (parity == 1 && n < LowerValues.size() && n < SameBounds.size() && SameBounds[n] && !stepped)
        BmxVariantCopy(Values.back(), LowerValues[n]);
      else
        RangeExpressions[e]->Calculate(Values.back());
      if (step == TBmxRangeStep::Above || step == TBmxRangeStep::Below) {
        // x > c is x >= c + 1 over integers, x < c is x <= c - 1: moved
        // only where the moved value keys exactly, else the bound stays
        // as it is (a superset of the rows) and the condition is checked.
        const uint16_t column = FieldColumn(vector[n]);
        if (!(column >= 1 && column <= relation->GetColumnCount() &&
              StepInteger(relation->GetDataType(column), step == TBmxRangeStep::Above, Values.back())))
          exact = false;
      }
      if (const uint16_t column = FieldColumn(vector[n]);
          column >= 1 && column <= relation->GetColumnCount() &&
          ClampToIntegerColumn(relation->GetDataType(column), Values.back()))
        exact = false;
    }
    if (exact && Values.size() != std::size_t(DecidingPositions)) exact = false;
    for (std::size_t n = 0; exact && n < Values.size(); ++n) {
      const uint16_t column = FieldColumn(vector[n]);
      exact = column >= 1 && column <= relation->GetColumnCount() &&
              IntegerFitsColumn(relation->GetDataType(column), Values[n]);
    }
    key.assign(keySize, 0);
    relation->VariantsToIndex(uint8_t(Index), Values, int32_t(Values.size()) - 1, recordNo, key.data());
    if (!plainColumns || Values.size() < columns)
      relation->CompleteIndexInfo(key.data(), uint8_t(Index), parity == 1, int16_t(Values.size()));
  };
  // An equality of a join on integer columns stored alike: the key is
  // made from the outer row's bytes, as from its values.
  if (plainColumns && KeyFromBoundColumns(*relation, vector, columns, keySize)) {
    HighKey.assign(LowKey.begin(), LowKey.end());
    SetKeyRecordNo(HighKey.data(), kLastRecordNo);
    Accessor->SetRange(uint8_t(Index), LowKey.data(), HighKey.data());
    RangeExact = exact && std::size_t(DecidingPositions) == columns;
    if (KeyPlan.RunNo != 0) KeyPlan.Exact = RangeExact;
    return;
  }
  bound(0, 1, LowKey);
  // Every column of the index bound by one plain value on both sides (the
  // equality of a join): the upper key is the lower one but for the record
  // number, with no column left for the completion to fill.
  // (A moved bound makes its own key even where its text is the other's.)
  bool sameKeys = plainColumns && columns > 0 && Values.size() == columns &&
                  std::all_of(RangeSteps.begin(), RangeSteps.end(),
                              [](TBmxRangeStep step) { return step == TBmxRangeStep::None; });
  for (std::size_t n = 0; sameKeys && n < columns; ++n) sameKeys = n < SameBounds.size() && SameBounds[n];
  if (sameKeys) {
    HighKey.assign(LowKey.begin(), LowKey.end());
    SetKeyRecordNo(HighKey.data(), kLastRecordNo);
  } else {
    std::swap(LowerValues, Values);
    bound(1, kLastRecordNo, HighKey);
  }
  Accessor->SetRange(uint8_t(Index), LowKey.data(), HighKey.data());
  RangeExact = exact;
}

bool TBmxQueryRelationNode::KeyFromBoundColumns(TBmxRelation& relation, const TLongIndexVector& vector,
                                                std::size_t columns, std::size_t keySize) {
  if (!BoundColumnsKnown) {
    BoundColumnsKnown = true;
    BoundColumns.clear();
    for (std::size_t n = 0; 2 * n + 1 < RangeExpressions.size(); ++n) {
      const TBmxExpression* lower = RangeExpressions[2 * n].get();
      const auto* factor = lower ? dynamic_cast<const TBmxSimpleFactor*>(lower->GetSingleFactor()) : nullptr;
      const bool column = factor && factor->GetKind() == sftColumn && factor->GetSign() == sfsNone &&
                          !factor->GetFromKey() && n < SameBounds.size() && SameBounds[n];
      BoundColumns.push_back(column ? factor : nullptr);
    }
  }
  if (columns == 0 || BoundColumns.size() < columns) return false;
  const std::size_t recordSize = std::size_t(std::max(relation.GetRecordSize(), 0));
  // The key's items are the columns' bytes as a record of this relation
  // holds them, one after the other behind the record number: where every
  // item is its column's whole stored size, the outer row's bytes go into
  // the key straight away (as CopyField and CalcIndexInfo would put them);
  // otherwise through a record of this relation.
  const int16_t level = relation.GetFileVersion();
  bool direct = level >= 4;
  std::size_t keyBytes = 4;
  for (std::size_t n = 0; n < columns; ++n) {
    const TBmxSimpleFactor* factor = BoundColumns[n];
    TBmxAccessor* source = factor ? factor->GetAccessor() : nullptr;
    if (!source || source == Accessor || source->StandsOnNoRecord()) return false;
    TBmxRelation* from = source->GetRelation();
    const uint16_t fromColumn = factor->GetColumnNo();
    const uint16_t column = FieldColumn(vector[n]);
    if (!from || fromColumn < 1 || fromColumn > from->GetColumnCount() || column < 1 ||
        column > relation.GetColumnCount())
      return false;
    const TBmxColumnDef& fromDef = *from->GetColumnDef(fromColumn);
    const TBmxColumnDef& def = *relation.GetColumnDef(column);
    // Integers keep their bytes at every level; any other kind, or a
    // column the index keys as another type, takes the way of values.
    const bool integer = def.ColumnType == bctByte || def.ColumnType == bctSmallInt || def.ColumnType == bctLongInt ||
                         def.ColumnType == bctHugeInt;
    if (!integer || fromDef.ColumnType != def.ColumnType || fromDef.GetDataSize() != def.GetDataSize() ||
        vector[n].KeyType != def.ColumnType || std::size_t(def.Position + def.Size) > recordSize ||
        fromDef.Position < 0 || fromDef.Position + fromDef.Size > source->GetRecordSize())
      return false;
    direct = direct && def.Size == int16_t(vector[n].ByteCount) && from->GetFileVersion() == level;
    keyBytes += std::size_t(std::max<int32_t>(vector[n].ByteCount, 0));
  }
  direct = direct && keyBytes <= keySize;
  LowKey.assign(keySize, 0);
  // Only a plain reset of a join's inner relation on its index learns the
  // plan (see ResetKeyFromPlan).
  const bool learn = direct && Mode == qbmNormal && FixedRecord <= 0 && !FulltextResult &&
                     Accessor->GetAccessType() == IndexZgr && Accessor->GetIndexNo() == uint8_t(Index) &&
                     std::size_t(Accessor->GetIndexInfoSize()) == keySize;
  KeyPlan.RunNo = 0;
  KeyPlan.Columns.clear();
  if (direct)
    SetKeyRecordNo(LowKey.data(), 1);
  else if (KeyRecord.size() != recordSize)
    KeyRecord.assign(recordSize, 0);
  uint8_t* item = LowKey.data() + 4;
  for (std::size_t n = 0; n < columns; ++n) {
    const TBmxSimpleFactor* factor = BoundColumns[n];
    TBmxAccessor* source = factor->GetAccessor();
    TBmxRelation* from = source->GetRelation();
    const TBmxColumnDef& fromDef = *from->GetColumnDef(factor->GetColumnNo());
    const uint16_t column = FieldColumn(vector[n]);
    // Read in place and used at once: the bytes last only until the
    // relation is used again.
    const uint8_t* record = source->PeekRecordPtr();
    if (!record) return false;
    // A NULL bound keys no row by equality: the general way decides it.
    if (fromDef.GetHasNullByte() && record[std::size_t(fromDef.Position + fromDef.Size - 1)] == 0) return false;
    if (!direct) {
      relation.CopyField(TConstRecordBuffer(record, std::size_t(source->GetRecordSize())), fromDef, column,
                         TRecordBuffer(KeyRecord), int16_t(from->GetFileVersion()));
      continue;
    }
    const TBmxColumnDef& def = *relation.GetColumnDef(column);
    const std::size_t data = std::size_t(def.GetDataSize());
    std::memcpy(item, record + fromDef.Position, data);
    if (def.GetHasNullByte()) item[data] = 1;
    item += vector[n].ByteCount;
    if (learn)
      KeyPlan.Columns.push_back(TKeyCopy{source, source->GetRecordSize(), uint32_t(fromDef.Position), uint32_t(data),
                                         fromDef.GetHasNullByte() ? fromDef.Position + fromDef.Size - 1 : -1,
                                         def.GetHasNullByte(), uint32_t(vector[n].ByteCount)});
  }
  if (!direct) {
    relation.CalcIndexInfo(TConstRecordBuffer(KeyRecord), vector, LowKey.data(), 1);
  } else if (learn) {
    KeyPlan.RunNo = Plan->GetRunNo();
    KeyPlan.Relation = &relation;
    KeyPlan.RecordSize = Accessor->GetRecordSize();
    KeyPlan.KeySize = keySize;
  }
  return true;
}

bool TBmxQueryRelationNode::ResetKeyFromPlan() {
  // Within the run that learnt it the node walks the same index of the
  // same relation, whose columns and those of its outer rows stay as they
  // are under the run's locks; anything else learns again.
  if (KeyPlan.RunNo != Plan->GetRunNo() || Mode != qbmNormal || FixedRecord > 0 || FulltextResult ||
      RangeExpressions.empty() || Index < 0 || Accessor->GetAccessType() != IndexZgr ||
      Accessor->GetIndexNo() != uint8_t(Index) || std::size_t(Accessor->GetIndexInfoSize()) != KeyPlan.KeySize ||
      Accessor->GetRecordSize() != KeyPlan.RecordSize || LowKey.size() != KeyPlan.KeySize ||
      HighKey.size() != KeyPlan.KeySize || Accessor->GetRelation() != KeyPlan.Relation) {
    KeyPlan.RunNo = 0;
    return false;
  }
  uint8_t* item = LowKey.data() + 4;
  for (const TKeyCopy& copy : KeyPlan.Columns) {
    TBmxAccessor& source = *copy.Source;
    if (source.StandsOnNoRecord() || source.GetRecordSize() != copy.SourceRecordSize) return false;
    // Read in place and used at once (see KeyFromBoundColumns).
    const uint8_t* record = source.PeekRecordPtr();
    // A NULL bound takes the general way, which decides it.
    if (!record || (copy.FromNull >= 0 && record[copy.FromNull] == 0)) return false;
    std::memcpy(item, record + copy.From, copy.Size);
    if (copy.NullByte) item[copy.Size] = 1;
    item += copy.ItemSize;
  }
  // The rest of the key (record number, bytes past the items) is as the
  // plan's first key left it.
  std::memcpy(HighKey.data() + 4, LowKey.data() + 4, KeyPlan.KeySize - 4);
  Accessor->SetRange(uint8_t(Index), LowKey.data(), HighKey.data());
  RangeExact = KeyPlan.Exact;
  Accessor->ToBoT();
  if (UseKeyTable(*KeyPlan.Relation)) {
    if (Batch.On) FollowOuter();
    KeyTable.Walking = true;
    KeyTable.Next = FindKeyEntry(LowKey.data() + 4);
  } else {
    WalkEntries(*KeyPlan.Relation);
  }
  return true;
}

namespace {

uint64_t IndexFileChanges(TBmxIndexFile& index) {
  const TBmxClientStorage* client = index.GetBTree().GetStorage();
  const TBmxStorage* storage = client ? client->GetStorage() : nullptr;
  return storage ? storage->GetChangeCount() : 0;
}

std::size_t KeyItemsHash(const uint8_t* items, std::size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ items[i]) * 1099511628211ull;
  return std::size_t(h ^ (h >> 29));
}

}  // namespace

bool TBmxQueryRelationNode::UseKeyTable(TBmxRelation& relation) {
  if (KeyTable.RunNo != Plan->GetRunNo()) {
    KeyTable = TKeyTable{};
    KeyTable.RunNo = Plan->GetRunNo();
    ReleaseHeldRecords();
  }
  if (KeyTable.Refused) return false;
  // Asked for every outer row: the index is looked up only where the
  // answer needs it.
  const auto openIndex = [&] {
    return relation.CheckIndexOpen(uint8_t(Index), true) ? relation.GetIndexFile(uint8_t(Index)) : nullptr;
  };
  if (KeyTable.Made) {
    if (TBmxIndexFile* index = openIndex(); index && IndexFileChanges(*index) == KeyTable.ChangeCount) return true;
    // Changed under the run (by this session): the index is asked again.
    KeyTable = TKeyTable{};
    KeyTable.RunNo = Plan->GetRunNo();
    KeyTable.Refused = true;
    return false;
  }
  // The relation's size at the first lookup of the run decides when the
  // table pays: asking it again for every outer row costs more than a
  // lookup saves of it.
  if (KeyTable.Lookups == 0) KeyTable.Threshold = std::max<int64_t>(relation.GetRecordCount() / 32, 64);
  if (++KeyTable.Lookups < KeyTable.Threshold) return false;
  if (TBmxIndexFile* index = openIndex(); index && MakeKeyTable(relation, *index)) {
    if (StartBatches(relation) || relation.ReadAheadRun(1, HeldRecordBytes()) > 0) HeldRelation = &relation;
    return true;
  }
  KeyTable = TKeyTable{};
  KeyTable.RunNo = Plan->GetRunNo();
  KeyTable.Refused = true;
  return false;
}

std::size_t TBmxQueryRelationNode::HeldRecordBytes() const {
  // Twice the cache at most: a session given a small cache holds little
  // beside it (a cache of no limit leaves kHeldRecordBytes).
  const int64_t cache = Session ? Session->GetPageManager().GetCacheLimit() : 0;
  if (cache <= 0) return kHeldRecordBytes;
  return std::size_t(std::min<int64_t>(int64_t(kHeldRecordBytes), 2 * cache));
}

std::size_t TBmxQueryRelationNode::BatchBytes() const {
  if (BatchLimit > 0) return BatchLimit;
  const int64_t cache = Session ? Session->GetPageManager().GetCacheLimit() : 0;
  if (cache <= 0) return kHeldRecordBytes / 4;
  return std::size_t(std::min<int64_t>(int64_t(kHeldRecordBytes), cache / 2));
}

bool TBmxQueryRelationNode::StartBatches(TBmxRelation& relation) {
  Batch = TOuterBatch{};
  if (KeyPlan.Columns.empty()) return false;
  TBmxAccessor* source = KeyPlan.Columns.front().Source;
  for (const TKeyCopy& copy : KeyPlan.Columns)
    if (copy.Source != source) return false;
  TBmxRelation* outer = source ? source->GetRelation() : nullptr;
  const TBmxQueryRelationNode* node = source ? Plan->FindRelationNode(source->GetRltnIdx()) : nullptr;
  if (!outer || !node || node == this || !node->WalksWholeInRecordOrder()) return false;
  // Both sides on one table's records: a batch read for the inner side
  // would let go of the records the outer walk reads from.
  const TBmxRelation::TRecordsMark mark = relation.RecordsMark();
  if (!mark.Trusted() || outer->RecordsMark().Source == mark.Source) return false;
  Batch.On = true;
  Batch.Source = source;
  if (LentCache == 0 && Session) {
    BatchLimit = BatchBytes();
    LentCache = Session->GetPageManager().LendCache(int64_t(BatchLimit / 2));
  }
  return true;
}

void TBmxQueryRelationNode::FollowOuter() {
  const int32_t at = Batch.Source->GetRecordNo();
  if (at >= Batch.First && at < Batch.End) return;
  if (at < 1 || at < Batch.First) {
    // The outer walk began again (for a row of a relation further out):
    // the records are read as the lookups come for the rest of the run.
    Batch = TOuterBatch{};
    if (KeyPlan.Relation) KeyPlan.Relation->ReleaseReadAhead();
    return;
  }
  MakeBatch(at);
}

void TBmxQueryRelationNode::MakeBatch(int32_t from) {
  TBmxRelation* outer = Batch.Source->GetRelation();
  TBmxRelation* inner = KeyPlan.Relation;
  const int32_t outerSize = Batch.Source->GetRecordSize();
  const int32_t innerCount = inner ? inner->GetRecordCount() : 0;
  if (!outer || innerCount < 1 || outerSize <= 0) {
    Batch = TOuterBatch{};
    return;
  }
  // Each inner record held costs its bytes and its number (in the list
  // made here); a bit per inner record marks those taken.
  const std::size_t words = std::size_t(innerCount - 1) / 64 + 1;
  const std::size_t most = std::max<std::size_t>(
      (BatchBytes() - std::min(BatchBytes() / 2, words * sizeof(uint64_t))) /
          (std::size_t(std::max(KeyPlan.RecordSize, 1)) + sizeof(int32_t)),
      2);
  const int32_t part = int32_t(std::max<std::size_t>(kOuterPartBytes / std::size_t(outerSize), 1));
  const int32_t outerCount = outer->GetRecordCount();
  std::size_t itemBytes = 0;
  for (const TKeyCopy& copy : KeyPlan.Columns) itemBytes += copy.ItemSize;
  std::vector<uint8_t> items(itemBytes);
  Batch.Taken.assign(words, 0);
  std::size_t taken = 0;
  const auto take = [&](uint32_t record) {
    const uint32_t bit = record - 1;
    if (record < 1 || record > uint32_t(innerCount)) return;
    uint64_t& word = Batch.Taken[bit >> 6];
    const uint64_t mask = uint64_t(1) << (bit & 63);
    if ((word & mask) == 0) {
      word |= mask;
      ++taken;
    }
  };
  int32_t end = from;
  bool full = false;
  while (!full && end <= outerCount) {
    const int32_t n = std::min(part, outerCount - end + 1);
    Batch.Outer.resize(std::size_t(n) * std::size_t(outerSize));
    const int32_t got = outer->CopyStoredRecords(end, n, Batch.Outer.data());
    if (got <= 0) break;
    for (int32_t i = 0; i < got && !full; ++i) {
      const uint8_t* record = Batch.Outer.data() + std::size_t(i) * std::size_t(outerSize);
      uint8_t* item = items.data();
      bool null = false;
      for (const TKeyCopy& copy : KeyPlan.Columns) {
        // A NULL key has no entries here.
        if (copy.FromNull >= 0 && record[copy.FromNull] == 0) {
          null = true;
          break;
        }
        std::memcpy(item, record + copy.From, copy.Size);
        if (copy.NullByte) item[copy.Size] = 1;
        item += copy.ItemSize;
      }
      // A row whose records would overfill the batch begins the next one;
      // the first row of a batch is taken whole. The row's records are
      // counted first, as if none were taken yet. (What the lookup sets,
      // the current row's lookup sets again after the batch.)
      const int32_t e = null ? -1 : FindKeyEntry(items.data());
      std::size_t x = e >= 0 ? std::size_t(e) : 0, stop = x;
      if (e >= 0 && KeyTable.CompactBytes != 0) {
        while (stop < KeyTable.Count() && uint32_t(KeyTable.PairAt(stop) >> 32) == KeyTable.Value) ++stop;
      } else if (e >= 0) {
        const std::size_t size = KeyTable.ItemBytes;
        while (stop < KeyTable.Records.size() &&
               std::memcmp(KeyTable.Items.data() + stop * size, items.data(), size) == 0)
          ++stop;
      }
      if (taken + (stop - x) > most && end + i > from) {
        full = true;
        end += i;
        break;
      }
      for (; x < stop; ++x)
        take(KeyTable.CompactBytes != 0 ? uint32_t(KeyTable.PairAt(x)) : uint32_t(KeyTable.Records[x]));
    }
    if (!full) end += got;
  }
  if (end == from) {
    // The outer records could not be looked at: no batches in this run.
    Batch = TOuterBatch{};
    inner->ReleaseReadAhead();
    return;
  }
  // The records taken, in file order.
  Batch.Numbers.clear();
  Batch.Numbers.reserve(taken);
  for (std::size_t w = 0; w < words; ++w)
    for (uint64_t bits = Batch.Taken[w]; bits != 0; bits &= bits - 1)
      Batch.Numbers.push_back(int32_t(w * 64 + std::size_t(std::countr_zero(bits))) + 1);
  if (inner->ReadAheadSet(Batch.Numbers) == 0) inner->ReleaseReadAhead();
  Batch.First = from;
  Batch.End = end;
}

bool TBmxQueryRelationNode::MakeKeyTable(TBmxRelation& relation, TBmxIndexFile& index) {
  // Under a lock the run holds no other session writes the index before
  // the run ends.
  if (relation.CountReadLocks() == 0 && relation.CountWriteLocks() == 0) return false;
  const std::size_t keySize = KeyPlan.KeySize;
  std::size_t items = 0;
  for (const TKeyCopy& copy : KeyPlan.Columns) items += copy.ItemSize;
  if (items == 0 || items + 4 != keySize || std::size_t(index.GetStoredKeySize()) != keySize) return false;
  const auto records = std::size_t(std::max(relation.GetRecordCount(), 0));
  if (MakeCompactKeyTable(relation, index)) return true;
  KeyTable.Pairs = {};
  KeyTable.Implied = 0;
  KeyTable.Directory = {};
  KeyTable.CompactBytes = 0;
  std::size_t slots = 16;
  while (slots < 2 * records) slots *= 2;
  if ((items + 4) * records + 4 * slots > kKeyTableBytes) return false;
  KeyTable.ItemBytes = items;
  try {
    KeyTable.Items.reserve(records * items);
    KeyTable.Records.reserve(records);
    KeyTable.Slots.assign(slots, -1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<uint8_t> first(keySize, 0);
  KeyTable.ChangeCount = IndexFileChanges(index);
  int16_t r = relation.FindFirstIndexInfo(uint8_t(Index), first.data());
  // A key more than the records (a damaged index) ends the reading: the
  // index is asked instead.
  bool over = false;
  if (r == 0)
    r = index.WalkKeys(first.data(), false, [&](const uint8_t* key) {
      if (KeyTable.Records.size() >= records) {
        over = true;
        return false;
      }
      KeyTable.Items.insert(KeyTable.Items.end(), key + 4, key + 4 + items);
      KeyTable.Records.push_back(GetKeyRecordNo(key));
      return true;
    });
  if (r == 1 && KeyTable.Records.empty()) r = 0;
  if (r != 0 || over || IndexFileChanges(index) != KeyTable.ChangeCount) return false;
  // The entries of a key lie one after the other: the table points to the
  // first.
  const std::size_t mask = slots - 1;
  const uint8_t* at = KeyTable.Items.data();
  for (std::size_t e = 0; e < KeyTable.Records.size(); ++e, at += items) {
    if (e > 0 && std::memcmp(at - items, at, items) == 0) continue;
    std::size_t i = KeyItemsHash(at, items) & mask;
    while (KeyTable.Slots[i] >= 0) i = (i + 1) & mask;
    KeyTable.Slots[i] = int32_t(e);
  }
  KeyTable.Made = true;
  return true;
}

namespace {

// The value of an integer key item of `bytes` data bytes as an unsigned
// number in the order the index keeps (bytes unsigned, wider integers
// signed).
uint32_t CompactKeyValue(const uint8_t* item, uint32_t bytes) {
  switch (bytes) {
    case 1: return item[0];
    case 2: {
      int16_t v;
      std::memcpy(&v, item, 2);
      return uint32_t(uint16_t(v)) ^ 0x8000u;
    }
    default: {
      int32_t v;
      std::memcpy(&v, item, 4);
      return uint32_t(v) ^ 0x80000000u;
    }
  }
}

}  // namespace

bool TBmxQueryRelationNode::MakeCompactKeyTable(TBmxRelation& relation, TBmxIndexFile& index) {
  if (KeyPlan.Columns.size() != 1) return false;
  const TKeyCopy& column = KeyPlan.Columns.front();
  const uint32_t bytes = column.Size;
  if ((bytes != 1 && bytes != 2 && bytes != 4) || column.ItemSize != bytes + (column.NullByte ? 1u : 0u))
    return false;
  const auto records = std::size_t(std::max(relation.GetRecordCount(), 0));
  if (records > (kKeyTableBytes - 64) / sizeof(uint64_t)) return false;
  KeyTable.CompactBytes = bytes;
  KeyTable.CompactNullByte = column.NullByte;
  KeyTable.ItemBytes = column.ItemSize;
  std::vector<uint8_t> first(KeyPlan.KeySize, 0);
  KeyTable.ChangeCount = IndexFileChanges(index);
  int16_t r = relation.FindFirstIndexInfo(uint8_t(Index), first.data());
  // A key more than the records (a damaged index), or values out of the
  // numbers' order (a descending index), end the reading.
  bool refused = false;
  std::size_t entries = 0;
  // The entries are implied by their places until one is not; the pairs
  // are then written out, those implied so far first.
  bool implied = true;
  if (r == 0)
    r = index.WalkKeys(first.data(), false, [&](const uint8_t* key) {
      if (++entries > records) {
        refused = true;
        return false;
      }
      const uint8_t* item = key + 4;
      if (column.NullByte && item[bytes] != 1) return true;
      const uint64_t pair = uint64_t(CompactKeyValue(item, bytes)) << 32 | uint32_t(GetKeyRecordNo(key));
      if (implied) {
        const std::size_t e = KeyTable.Implied;
        if (e == 0) {
          KeyTable.First = uint32_t(pair >> 32);
          KeyTable.ImpliedRecord = uint32_t(pair);
        }
        if ((pair >> 32) == uint64_t(KeyTable.First) + e && uint32_t(pair) == uint64_t(KeyTable.ImpliedRecord) + e) {
          ++KeyTable.Implied;
          return true;
        }
        try {
          KeyTable.Pairs.reserve(records);
        } catch (const std::bad_alloc&) {
          refused = true;
          return false;
        }
        for (std::size_t i = 0; i < e; ++i)
          KeyTable.Pairs.push_back((uint64_t(KeyTable.First) + i) << 32 | (uint64_t(KeyTable.ImpliedRecord) + i));
        implied = false;
      }
      if (!KeyTable.Pairs.empty() && (pair >> 32) < (KeyTable.Pairs.back() >> 32)) {
        refused = true;
        return false;
      }
      KeyTable.Pairs.push_back(pair);
      return true;
    });
  if (r == 1 && entries == 0) r = 0;
  if (r != 0 || refused || IndexFileChanges(index) != KeyTable.ChangeCount) return false;
  if (!implied) KeyTable.Implied = 0;
  // The directory takes what the pairs leave of the table's room, about
  // one group per four entries at most; entries implied by their places
  // are found at their distance from the first (Dense) and need none.
  const std::size_t count = KeyTable.Count();
  KeyTable.First = count > 0 ? uint32_t(KeyTable.PairAt(0) >> 32) : 0;
  const uint32_t range = count > 0 ? uint32_t(KeyTable.PairAt(count - 1) >> 32) - KeyTable.First : 0;
  KeyTable.Dense = count > 0 && uint64_t(range) + 1 == count;
  if (implied) {
    KeyTable.Made = true;
    return true;
  }
  const std::size_t room = (kKeyTableBytes - count * sizeof(uint64_t)) / sizeof(uint32_t);
  const std::size_t groups = std::max<std::size_t>(std::min<std::size_t>(count / 4, room - 2), 1);
  KeyTable.Shift = 0;
  while (KeyTable.Shift < 32 && (uint64_t(range) >> KeyTable.Shift) >= groups) ++KeyTable.Shift;
  const std::size_t used = std::size_t(uint64_t(range) >> KeyTable.Shift) + 1;
  try {
    KeyTable.Directory.assign(used + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t e = 0;
  for (std::size_t g = 0; g <= used; ++g) {
    while (e < count && ((uint32_t(KeyTable.Pairs[e] >> 32) - KeyTable.First) >> KeyTable.Shift) < g) ++e;
    KeyTable.Directory[g] = uint32_t(e);
  }
  KeyTable.Made = true;
  return true;
}

int32_t TBmxQueryRelationNode::FindKeyEntry(const uint8_t* items) {
  if (KeyTable.CompactBytes != 0) {
    if (KeyTable.CompactNullByte && items[KeyTable.CompactBytes] != 1) return -1;
    const uint32_t value = CompactKeyValue(items, KeyTable.CompactBytes);
    KeyTable.Value = value;
    if (value < KeyTable.First) return -1;
    // Every entry implied by its place (or none at all).
    if (KeyTable.Pairs.empty()) {
      const uint64_t e = uint64_t(value - KeyTable.First);
      return e < KeyTable.Implied ? int32_t(e) : -1;
    }
    if (KeyTable.Dense) {
      const std::size_t e = value - KeyTable.First;
      if (e < KeyTable.Count() && uint32_t(KeyTable.PairAt(e) >> 32) == value &&
          (e == 0 || uint32_t(KeyTable.PairAt(e - 1) >> 32) != value))
        return int32_t(e);
    }
    const uint64_t g = uint64_t(value - KeyTable.First) >> KeyTable.Shift;
    if (g + 1 >= KeyTable.Directory.size()) return -1;
    const auto begin = KeyTable.Pairs.begin() + KeyTable.Directory[g];
    const auto end = KeyTable.Pairs.begin() + KeyTable.Directory[g + 1];
    const auto at = std::lower_bound(begin, end, uint64_t(value) << 32);
    return at != end && uint32_t(*at >> 32) == value ? int32_t(at - KeyTable.Pairs.begin()) : -1;
  }
  const std::size_t size = KeyTable.ItemBytes;
  const std::size_t mask = KeyTable.Slots.size() - 1;
  for (std::size_t i = KeyItemsHash(items, size) & mask; KeyTable.Slots[i] >= 0; i = (i + 1) & mask) {
    const int32_t e = KeyTable.Slots[i];
    if (std::memcmp(KeyTable.Items.data() + std::size_t(e) * size, items, size) == 0) return e;
  }
  return -1;
}

int16_t TBmxQueryRelationNode::NextFromKeyTable() {
  const std::size_t size = KeyTable.ItemBytes;
  const int32_t e = KeyTable.Next;
  int32_t recordNo = 0;
  bool found = false;
  if (KeyTable.CompactBytes != 0) {
    // The entries of a value follow one another; LowKey holds its items.
    const uint64_t pair = e >= 0 && std::size_t(e) < KeyTable.Count() ? KeyTable.PairAt(std::size_t(e)) : 0;
    found = e >= 0 && std::size_t(e) < KeyTable.Count() && uint32_t(pair >> 32) == KeyTable.Value;
    if (found) recordNo = int32_t(uint32_t(pair));
  } else {
    found = e >= 0 && std::size_t(e) < KeyTable.Records.size() &&
            std::memcmp(KeyTable.Items.data() + std::size_t(e) * size, LowKey.data() + 4, size) == 0;
    if (found) recordNo = KeyTable.Records[std::size_t(e)];
  }
  if (!found) {
    KeyTable.Next = -1;
    return QueryNodeExhausted;
  }
  KeyTable.Next = e + 1;
  // The entry as the index holds it: the items behind the record number.
  SetKeyRecordNo(LowKey.data(), recordNo);
  const int16_t r = Accessor->GotoIndexEntry(LowKey.data());
  SetKeyRecordNo(LowKey.data(), 1);
  if (r < 0) {
    TBmxServices* services = Session->GetServices();
    TBmxRelation* relation = Accessor->GetRelation();
    Plan->NoteReadFailure(r, services && services->GetLastErrorNumber() == r ? services->GetLastErrorDetail()
                             : relation                                       ? relation->GetName()
                                                                              : std::string());
    return QueryNodeReadFailed;
  }
  Counter = Accessor->GetRecordNo();
  return QueryNodeRow;
}

bool TBmxQueryRelationNode::WalkEntries(TBmxRelation& relation) {
  Entries.Walking = false;
  // Under the run's read lock no other session writes the index before
  // the run ends; this session's own writes move its change count.
  if (relation.CountReadLocks() == 0) return false;
  TBmxIndexFile* index =
      relation.CheckIndexOpen(uint8_t(Index), true) ? relation.GetIndexFile(uint8_t(Index)) : nullptr;
  const std::size_t keySize = KeyPlan.KeySize;
  std::size_t items = 0;
  for (const TKeyCopy& copy : KeyPlan.Columns) items += copy.ItemSize;
  // The key is the plan's items behind the record number and nothing
  // else: an entry of the range has the very bytes of the key's items.
  if (!index || items == 0 || items + 4 != keySize || std::size_t(index->GetStoredKeySize()) != keySize ||
      LowKey.size() != keySize)
    return false;
  Entries.From.assign(LowKey.begin(), LowKey.end());
  Entries.Records.clear();
  const uint8_t* wanted = LowKey.data() + 4;
  bool over = false;
  // The entries of a key lie one after the other from the key with the
  // smallest record number on; the first other key ends them.
  const auto visit = [&](const uint8_t* key) {
    if (std::memcmp(key + 4, wanted, items) != 0) return false;
    if (Entries.Records.size() >= kMostEntries) {
      over = true;
      return false;
    }
    Entries.Records.push_back(GetKeyRecordNo(key));
    return true;
  };
  // A failed walk is left to the accessor's steps, which meet the failure
  // again and report it.
  if (index->WalkKeys(Entries.From.data(), false, std::cref(visit)) != 0) return false;
  Entries.More = over;
  Entries.Index = index;
  Entries.ChangeCount = IndexFileChanges(*index);
  Entries.Next = 0;
  Entries.Walking = true;
  return true;
}

int16_t TBmxQueryRelationNode::NextFromEntries() {
  // The accessor steps on from the entry it stands on (or from the range's
  // start when none was taken yet) past the entries the walk took, and
  // where the index was written since the walk (by a row handed on, under
  // the run's lock).
  const bool taken = Entries.Next >= Entries.Records.size();
  if (taken && !Entries.More) return QueryNodeExhausted;
  if (taken || IndexFileChanges(*Entries.Index) != Entries.ChangeCount) {
    Entries.Walking = false;
    return -1;
  }
  const int32_t recordNo = Entries.Records[Entries.Next++];
  // The entry as the index holds it: the items behind the record number.
  SetKeyRecordNo(LowKey.data(), recordNo);
  const int16_t r = Accessor->GotoIndexEntry(LowKey.data());
  SetKeyRecordNo(LowKey.data(), 1);
  if (r < 0) {
    TBmxServices* services = Session->GetServices();
    TBmxRelation* relation = Accessor->GetRelation();
    Plan->NoteReadFailure(r, services && services->GetLastErrorNumber() == r ? services->GetLastErrorDetail()
                             : relation                                       ? relation->GetName()
                                                                              : std::string());
    return QueryNodeReadFailed;
  }
  Counter = Accessor->GetRecordNo();
  return QueryNodeRow;
}

void TBmxQueryRelationNode::ResetLink() {
  TBmxRelation* relation = Accessor->GetRelation();
  TBmxAccessor* master = Plan->GetAccessor(LinkMaster);
  if (Index < 0 || !relation || !relation->CheckIndexOpen(uint8_t(Index), true)) {
    LinkEmpty = true;
    return;
  }
  const TLongIndexVector& vector = relation->GetIndexFile(uint8_t(Index))->GetIV();
  // A master on no record, or with a null in a link field, links no
  // record: a null never equals anything.
  Values.clear();
  bool failed = !master || master->GetRecordNo() < 1;
  for (std::size_t n = 0; !failed && n < LinkFields.size() && LinkFields[n].ColumnNo != 0 && n < vector.size() &&
                          vector[n].ColumnNo != 0;
       ++n) {
    Values.emplace_back();
    if (master->GetBmxVariant(FieldColumn(LinkFields[n]), Values.back()) < 0 || BmxVariantIsNull(Values.back()))
      failed = true;
  }
  if (failed || Values.empty()) {
    LinkEmpty = true;
    return;
  }
  const std::size_t keySize = std::size_t(std::max<int32_t>(Accessor->GetIndexInfoSize(), 4));
  LowKey.assign(keySize, 0);
  HighKey.assign(keySize, 0);
  const int32_t last = int32_t(Values.size()) - 1;
  if (relation->VariantsToIndex(uint8_t(Index), Values, last, 1, LowKey.data()) < 0 ||
      relation->VariantsToIndex(uint8_t(Index), Values, last, kLastRecordNo, HighKey.data()) < 0) {
    LinkEmpty = true;
    return;
  }
  relation->CompleteIndexInfo(LowKey.data(), uint8_t(Index), false, int16_t(Values.size()));
  relation->CompleteIndexInfo(HighKey.data(), uint8_t(Index), true, int16_t(Values.size()));
  if (Accessor->GetAccessType() == IndexZgr && Accessor->GetIndexNo() == uint8_t(Index))
    Accessor->SetRange(uint8_t(Index), LowKey.data(), HighKey.data());
}

void TBmxQueryRelationNode::ToBot() {
  KeyTable.Walking = false;
  Entries.Walking = false;
  Accessor->SetAccess(NummerZgr, 0);
  Accessor->ToBoT();
}

int16_t TBmxQueryRelationNode::FindNext(int16_t restart) {
  CheckedBytes = nullptr;
  if (FixedRecord > 0) {
    if (Accessor->GetRecordNo() == FixedRecord) return QueryNodeExhausted;
    if (Accessor->GotoRecord(FixedRecord) < 0) return QueryNodeExhausted;
    Counter = FixedRecord;
    return QueryNodeRow;
  }
  if (restart != 0 && restart < Position) return QueryNodeExhausted;
  if (LinkEmpty || Accessor->GetRecordNo() == 0) return QueryNodeExhausted;
  if (KeyTable.Walking) return NextFromKeyTable();
  if (Entries.Walking)
    if (const int16_t r = NextFromEntries(); r >= 0) return r;
  for (;;) {
    int16_t r = Accessor->Next();
    if (r == -err::RecNotFound) return QueryNodeExhausted;
    // A row found through an index may be taken by its number alone (its
    // condition decided by the range, no condition at all): the record
    // must carry the key that led to it, or the index is damaged.
    if (r >= 0) r = Accessor->CheckIndexRecord(&CheckedBytes);
    if (r < 0) {
      TBmxServices* services = Session->GetServices();
      TBmxRelation* relation = Accessor->GetRelation();
      Plan->NoteReadFailure(r, services && services->GetLastErrorNumber() == r ? services->GetLastErrorDetail()
                               : relation                                       ? relation->GetName()
                                                                                : std::string());
      return QueryNodeReadFailed;
    }
    const int32_t recordNo = Accessor->GetRecordNo();
    if (Mode == qbmOuter && MatchedBits && MatchedBits->TestBit(recordNo - 1)) continue;
    Counter = recordNo;
    return QueryNodeRow;
  }
}

bool TBmxQueryRelationNode::WalksWholeInRecordOrder() const {
  return FixedRecord <= 0 && !FulltextResult && LinkMaster == 0 && Index < 0 && Mode == qbmNormal &&
         Accessor->GetAccessType() == NummerZgr && !Accessor->HasRange() && !Accessor->GetFilter();
}

bool TBmxQueryRelationNode::WalksIndexRange() const {
  return FixedRecord <= 0 && !FulltextResult && LinkMaster == 0 && !LinkEmpty && Index >= 0 && Mode == qbmNormal &&
         !KeyTable.Walking && !Entries.Walking && Accessor->GetAccessType() == IndexZgr &&
         Accessor->GetIndexNo() == uint8_t(Index) && Accessor->HasRange() && !Accessor->GetFilter();
}

bool TemporaryIndexPays(int64_t scanRows, int64_t records) {
  constexpr int64_t kIndexFileCost = 20000;
  return scanRows >= std::max<int64_t>(4 * records, kIndexFileCost);
}

// --- Operator node ----------------------------------------------------------------------------------------------

TBmxQueryOperatorNode::TBmxQueryOperatorNode(TBmxQueryExecutionPlan* plan, std::unique_ptr<TBmxQueryExecNode> left,
                                             std::unique_ptr<TBmxQueryExecNode> right)
    : TBmxQueryExecNode(plan), Left(std::move(left)), Right(std::move(right)) {}

std::unique_ptr<TBmxQueryExecNode> TBmxQueryOperatorNode::Clone(TBmxQueryExecutionPlan* plan) const {
  auto node = std::make_unique<TBmxQueryOperatorNode>(plan, Left->Clone(plan), Right->Clone(plan));
  node->JoinType = JoinType;
  node->LeftLinkRelation = LeftLinkRelation;
  node->RightLinkRelation = RightLinkRelation;
  node->LeftLinkFields = LeftLinkFields;
  node->RightLinkFields = RightLinkFields;
  return node;
}

std::u16string TBmxQueryOperatorNode::GetExpressionText() {
  static constexpr const char16_t* kJoins[] = {u"", u"IJ ", u"LJ ", u"RJ ", u"FJ "};
  const std::size_t type = std::min<std::size_t>(JoinType, 4);
  return Left->GetExpressionText() + u"\n" + kJoins[type] + Right->GetExpressionText();
}

TBmxQueryRelationNode* TBmxQueryOperatorNode::FindRelation(uint16_t slot) {
  TBmxQueryRelationNode* node = Left->FindRelation(slot);
  return node ? node : Right->FindRelation(slot);
}

int16_t TBmxQueryOperatorNode::CheckIndexesOpen() {
  const int16_t r = Left->CheckIndexesOpen();
  return r != 0 ? r : Right->CheckIndexesOpen();
}

void TBmxQueryOperatorNode::DefineLink(uint16_t slot, int16_t indexNo, const TIndexVector& fields, uint16_t master) {
  Left->DefineLink(slot, indexNo, fields, master);
  Right->DefineLink(slot, indexNo, fields, master);
}

bool TBmxQueryOperatorNode::HasLink(uint16_t a, uint16_t b) const {
  if (LeftLinkRelation != 0 &&
      ((LeftLinkRelation == a && RightLinkRelation == b) || (LeftLinkRelation == b && RightLinkRelation == a)))
    return true;
  return Left->HasLink(a, b) || Right->HasLink(a, b);
}

bool TBmxQueryOperatorNode::AssignLink(uint16_t a, const TIndexVector& fieldsA, uint16_t b,
                                       const TIndexVector& fieldsB, bool mirror, TBmxJoinType type) {
  if (Left->FindRelation(a) && Right->FindRelation(b)) {
    LeftLinkRelation = a;
    LeftLinkFields = fieldsA;
    RightLinkRelation = b;
    RightLinkFields = fieldsB;
    JoinType = type;
    return true;
  }
  if (Left->FindRelation(b) && Right->FindRelation(a)) {
    LeftLinkRelation = b;
    LeftLinkFields = fieldsB;
    RightLinkRelation = a;
    RightLinkFields = fieldsA;
    JoinType = mirror ? MirrorJoinType(type) : type;
    return true;
  }
  return false;
}

bool TBmxQueryOperatorNode::SetLink(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB,
                                    const TIndexVector& fieldsA, uint16_t b) {
  if (Left->SetLink(type, a, fieldsB, fieldsA, b) || Right->SetLink(type, a, fieldsB, fieldsA, b)) return true;
  if (JoinType != tjtNone) return false;
  return AssignLink(a, fieldsA, b, fieldsB, true, type);
}

bool TBmxQueryOperatorNode::SetFixedRecord(uint16_t slot, int32_t recordNo) {
  return Left->SetFixedRecord(slot, recordNo) || Right->SetFixedRecord(slot, recordNo);
}

bool TBmxQueryOperatorNode::SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high,
                                      const TBmxLongIndexInfo& low) {
  return Left->SetFilter(slot, indexNo, high, low) || Right->SetFilter(slot, indexNo, high, low);
}

bool TBmxQueryOperatorNode::SetIndexRange(uint16_t slot, int16_t indexNo,
                                          std::vector<std::unique_ptr<TBmxExpression>>& bounds) {
  return Left->SetIndexRange(slot, indexNo, bounds) || Right->SetIndexRange(slot, indexNo, bounds);
}

bool TBmxQueryOperatorNode::SetIndex(uint16_t slot, int16_t indexNo) {
  return Left->SetIndex(slot, indexNo) || Right->SetIndex(slot, indexNo);
}

bool TBmxQueryOperatorNode::SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                                            const std::vector<TBmxRangeStep>& steps) {
  return Left->SetRangeDecides(slot, positions, condition, steps) ||
         Right->SetRangeDecides(slot, positions, condition, steps);
}

bool TBmxQueryOperatorNode::SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) {
  return Left->SetFulltextResult(slot, result) || Right->SetFulltextResult(slot, result);
}

void TBmxQueryOperatorNode::DefineLinks() {
  Left->DefineLinks();
  Right->DefineLinks();
  if (JoinType == tjtNone || RightLinkRelation == 0 || RightLinkFields[0].ColumnNo == 0) return;
  TBmxAccessor* accessor = Plan->GetAccessor(RightLinkRelation);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  const int16_t indexNo = relation ? relation->IndexNummer(RightLinkFields, false, true) : int16_t(-1);
  if (indexNo < 0) throw platform::Exception("Could not create index.");
  Plan->HoldIndex(relation, indexNo);
  Right->DefineLink(RightLinkRelation, indexNo, LeftLinkFields, LeftLinkRelation);
}

void TBmxQueryOperatorNode::GetRltnIdxVector(std::vector<uint16_t>& slots) const {
  Left->GetRltnIdxVector(slots);
  Right->GetRltnIdxVector(slots);
}

int32_t TBmxQueryOperatorNode::CalcRltnVectorIdx(int32_t n) {
  const int32_t left = Left->CalcRltnVectorIdx(n);
  return Position = Right->CalcRltnVectorIdx(left + 1);
}

void TBmxQueryOperatorNode::Initialize() {
  Left->Initialize();
  Right->Initialize();
}

void TBmxQueryOperatorNode::Reset() {
  Counter = 0;
  NullExtended = false;
  Right->SwitchMode(IsRightOuter() ? qbmLog : qbmNormal);
  Left->Reset();
  Right->Reset();
}

void TBmxQueryOperatorNode::ToBot() {
  Left->ToBot();
  Right->ToBot();
}

int16_t TBmxQueryOperatorNode::FindNextRight(int16_t restart) {
  for (;;) {
    const int16_t r = Right->FindNext(restart);
    if (r != QueryNodeRow) return r;
    if (Right->GetMode() == qbmOuter || !OnCondition) return QueryNodeRow;
    if (Right->IsRelation() && static_cast<const TBmxQueryRelationNode&>(*Right).RangeDecides(OnCondition))
      return QueryNodeRow;
    Plan->CountCondition();
    if (OnCondition->Evaluate()) return QueryNodeRow;
  }
}

int16_t TBmxQueryOperatorNode::FindNext(int16_t restart) {
  // Under a right or full outer join every pair the join matches must be
  // seen to mark its right record; skipping some would bring matched
  // records back as unmatched ones.
  if (IsRightOuter()) restart = 0;
  int16_t result = QueryNodeExhausted;
  if (Right->GetMode() == qbmOuter) {
    result = FindNextRight(restart);
  } else {
    if (Left->GetCounter() > 0 && !NullExtended) result = FindNextRight(restart);
    NullExtended = false;
    while (result == QueryNodeExhausted) {
      const int16_t left = Left->FindNext(restart);
      if (left != QueryNodeRow) {
        result = left;
        break;
      }
      Right->Reset();
      result = FindNextRight(0);
      if (result == QueryNodeExhausted && IsLeftOuter()) {
        Right->Reset();
        NullExtended = true;
        result = QueryNodeRow;
      }
    }
    if (result == QueryNodeExhausted && Right->GetMode() == qbmLog) {
      Right->SwitchMode(qbmOuter);
      Left->ToBot();
      Right->Reset();
      result = FindNextRight(restart);
    }
  }
  if (result == QueryNodeRow) {
    ++Counter;
    if (Right->GetMode() == qbmLog && Right->GetCounter() > 0) Right->GetMatchedBits()->SetBit(Right->GetCounter() - 1);
  }
  return result;
}

// --- Plan -------------------------------------------------------------------------------------------------------

TBmxQueryExecutionPlan::TBmxQueryExecutionPlan(TBmxLocalSession* session) : Session(session) {}

TBmxQueryExecutionPlan::TBmxQueryExecutionPlan(const TBmxQueryExecutionPlan& source)
    : Session(source.Session), Context(source.Context), RestartSkipping(source.RestartSkipping),
      RelationVector(source.RelationVector) {
  // The copy reads the same indexes, so it holds them for itself.
  for (const THeldIndex& held : source.HeldIndexes) HoldIndex(held.Relation, held.IndexNo);
  for (const TDeferredIndex& d : source.Deferred) {
    std::vector<std::unique_ptr<TBmxExpression>> bounds;
    for (const auto& b : d.Bounds) bounds.push_back(b ? b->Clone() : nullptr);
    Deferred.push_back(TDeferredIndex{d.Slot, d.Relation, d.Vector, std::move(bounds), d.Scanned});
  }
  if (source.Root) {
    Root = source.Root->Clone(this);
    Root->CalcRltnVectorIdx(0);
  }
}

TBmxQueryExecutionPlan::~TBmxQueryExecutionPlan() { ReleaseIndexes(); }

void TBmxQueryExecutionPlan::HoldIndex(TBmxRelation* relation, int16_t indexNo) {
  // A virtual relation shares its base table's index files: a drop checked
  // from either side must see the hold, so both carry it.
  for (TBmxRelation* r = relation; r;) {
    const TBmxIndexFile* index = indexNo >= 0 ? r->GetIndexFile(uint8_t(indexNo)) : nullptr;
    if (!index) BmxEngineError(err::IndexNotFound, "#" + std::to_string(indexNo));
    const bool held = std::any_of(HeldIndexes.begin(), HeldIndexes.end(), [&](const THeldIndex& h) {
      return h.Relation == r && h.Name == index->GetIndexName();
    });
    if (!held) {
      if (r->HoldIndex(uint8_t(indexNo)) != 0) BmxEngineError(err::IndexNotFound, "#" + std::to_string(indexNo));
      HeldIndexes.push_back(THeldIndex{r, uint8_t(indexNo), index->GetIndexName()});
    }
    auto* alias = dynamic_cast<TBmxVirtualRelation*>(r);
    r = alias ? alias->GetBaseRelation() : nullptr;
  }
}

void TBmxQueryExecutionPlan::DeferIndexRange(uint16_t slot, TBmxRelation* relation, const TLongIndexVector& vector,
                                             std::vector<std::unique_ptr<TBmxExpression>> bounds) {
  Deferred.push_back(TDeferredIndex{slot, relation, vector, std::move(bounds), 0});
}

void TBmxQueryExecutionPlan::MakeDeferredIndexes() {
  for (auto it = Deferred.begin(); it != Deferred.end();) {
    const int64_t records = std::max<int32_t>(it->Relation->GetRecordCount(), 0);
    // This run reads the relation whole unless the index is made now.
    if (it->Scanned == 0 || !TemporaryIndexPays(it->Scanned + records, records)) {
      it->Scanned += records;
      ++it;
      continue;
    }
    try {
      const int16_t indexNo = it->Relation->FindIndexNo(it->Vector, false, true);
      if (indexNo >= 0) {
        HoldIndex(it->Relation, indexNo);
        SetIndexRange(it->Slot, indexNo, std::move(it->Bounds));
      }
    } catch (const EBmxEngine&) {
      // No index: the relation stays read whole, which gives the same rows.
    }
    it = Deferred.erase(it);
  }
}

void TBmxQueryExecutionPlan::ReleaseIndexes() {
  for (const THeldIndex& held : HeldIndexes) held.Relation->ReleaseIndex(held.Name);
  HeldIndexes.clear();
}

void TBmxQueryExecutionPlan::BeginBuild(TBmxDbContext* context) {
  Context = context;
  Root.reset();
  BuildStack.clear();
  RelationVector.clear();
}

int32_t TBmxQueryExecutionPlan::AddRelation(uint16_t slot) {
  TBmxAccessor* accessor = Context ? Context->GetAccessor(slot) : nullptr;
  if (!accessor) BmxEngineError(err::TableNameExpected, "#" + std::to_string(slot));
  BuildStack.push_back(std::make_unique<TBmxQueryRelationNode>(this, Session, accessor));
  return int32_t(BuildStack.size()) - 1;
}

void TBmxQueryExecutionPlan::AddOperator(TBmxJoinType type, TBmxSearchCondition* on) {
  if (BuildStack.size() < 2) throw platform::Exception("Invalid plan");
  std::unique_ptr<TBmxQueryExecNode> right = std::move(BuildStack.back());
  BuildStack.pop_back();
  std::unique_ptr<TBmxQueryExecNode> left = std::move(BuildStack.back());
  BuildStack.pop_back();
  // The records a right or full outer join has matched are marked per
  // relation; with a join on its right side it walks the other way round.
  if ((type == tjtRightOuterJoin || type == tjtFullOuterJoin) && !right->IsRelation()) {
    if (type == tjtFullOuterJoin && !left->IsRelation())
      throw platform::Exception("A full outer join needs a single table on one side");
    std::swap(left, right);
    type = MirrorJoinType(type);
  }
  auto node = std::make_unique<TBmxQueryOperatorNode>(this, std::move(left), std::move(right));
  node->SetJoin(type, on);
  BuildStack.push_back(std::move(node));
}

void TBmxQueryExecutionPlan::AddOperator(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB,
                                         const TIndexVector& fieldsA, uint16_t b) {
  AddOperator(type, nullptr);
  auto* node = static_cast<TBmxQueryOperatorNode*>(BuildStack.back().get());
  const TBmxJoinType joined = node->GetJoinType();
  if (a == 0 && b == 0) return;
  if (!node->AssignLink(a, fieldsA, b, fieldsB, false, joined)) throw platform::Exception("Invalid link");
}

void TBmxQueryExecutionPlan::EndBuild() {
  if (BuildStack.size() != 1) throw platform::Exception("Invalid plan");
  Root = std::move(BuildStack.front());
  BuildStack.clear();
  if (Root->CheckIndexesOpen() != 0) throw platform::Exception("Could not open indexes.");
  RelationVector.clear();
  Root->GetRltnIdxVector(RelationVector);
  Root->CalcRltnVectorIdx(0);
  // The context follows the plan's order, so that conditions prepared
  // against it from now on answer levels in the plan's positions.
  if (Context) {
    TBmxDbContext::TOrder order{};
    order.fill(-1);
    std::size_t n = 0;
    for (uint16_t slot : RelationVector)
      if (n < order.size()) order[n++] = int16_t(slot);
    const TBmxDbContext::TOrder& old = Context->GetOrder();
    for (int32_t i = 0; i < Context->GetCount() && std::size_t(i) < old.size() && n < order.size(); ++i)
      if (std::find(RelationVector.begin(), RelationVector.end(), uint16_t(old[std::size_t(i)])) ==
          RelationVector.end())
        order[n++] = old[std::size_t(i)];
    if (int32_t(n) == Context->GetCount()) Context->SetOrder(order);
  }
}

void TBmxQueryExecutionPlan::InitFromAdlModel(TBmxAdlModel* model, TBmxDbContext* context,
                                              const TBmxRltnIdxSet& slots) {
  TBmxRltnIdxSet set;
  Session->AllFiles(*model, slots, set);
  uint16_t primary = model->GetPrimaryRltnIdx();
  if (primary == 0 || !InSetRltnIdx(set, primary)) {
    // Without a primary in the set, the walk starts at its topmost member.
    primary = 0;
    for (uint16_t s = 1; s <= 254 && primary == 0; ++s) {
      const int16_t parent = InSetRltnIdx(set, s) ? model->GetParentRltnIdx(s) : int16_t(-1);
      if (parent == 0 || (parent > 0 && !InSetRltnIdx(set, parent))) primary = s;
    }
  }
  BeginBuild(context);
  const TBmxRltnIdxSet& outer = model->GetOuterRelations();
  auto build = [&](auto&& self, uint16_t slot, int32_t depth) -> void {
    AddRelation(slot);
    ExcludeRltnIdx(set, slot);
    if (depth > 254) return;
    for (uint16_t i = 1; i <= 254; ++i) {
      if (!InSetRltnIdx(set, i) || model->GetParentRltnIdx(i) != int16_t(slot)) continue;
      self(self, i, depth + 1);
      TIndexVector own{}, parent{};
      model->GetOwnLinkIndexVector(i, own);
      model->GetParentLinkIndexVector(i, parent);
      AddOperator(InSetRltnIdx(outer, i) ? tjtLeftOuterJoin : tjtInnerJoin, i, parent, own, slot);
    }
  };
  const TBmxRltnIdxSet all = set;
  if (primary != 0) build(build, primary, 0);
  for (uint16_t i = 1; i <= 254; ++i) {
    if (!InSetRltnIdx(set, i)) continue;
    AddRelation(i);
    ExcludeRltnIdx(set, i);
    if (BuildStack.size() < 2) continue;
    // The model leaves out of its tree a relation whose side of a static
    // link has no index. The link still holds: it joins the relation to one
    // already walked, through the index the join creates when none exists,
    // instead of pairing every record with every other.
    const TBmxAdlModel::TStaticLink* joined = nullptr;
    uint16_t other = 0;
    for (int32_t n = 1; n <= model->GetStaticLinkCount() && !joined; ++n) {
      const TBmxAdlModel::TStaticLink* link = model->GetStaticLink(n);
      if (!link || (link->SlotA != i && link->SlotB != i)) continue;
      const uint16_t peer = link->SlotA == i ? link->SlotB : link->SlotA;
      if (peer == i || !InSetRltnIdx(all, peer) || InSetRltnIdx(set, peer)) continue;
      joined = link;
      other = peer;
    }
    if (!joined) {
      AddOperator(tjtNone, nullptr);
      continue;
    }
    const bool first = joined->SlotA == i;
    AddOperator(InSetRltnIdx(outer, i) ? tjtLeftOuterJoin : tjtInnerJoin, i, first ? joined->VectorB : joined->VectorA,
                first ? joined->VectorA : joined->VectorB, other);
  }
  EndBuild();
}

void TBmxQueryExecutionPlan::InitFromRelation(TBmxDbContext* context, uint16_t slot) {
  BeginBuild(context);
  AddRelation(slot);
  EndBuild();
}

bool TBmxQueryExecutionPlan::SetFilter(uint16_t slot, int16_t indexNo, const TBmxLongIndexInfo& high,
                                       const TBmxLongIndexInfo& low) {
  return Root && Root->SetFilter(slot, indexNo, high, low);
}

bool TBmxQueryExecutionPlan::SetIndex(uint16_t slot, int16_t indexNo) { return Root && Root->SetIndex(slot, indexNo); }

bool TBmxQueryExecutionPlan::SetIndexRange(uint16_t slot, int16_t indexNo,
                                           std::vector<std::unique_ptr<TBmxExpression>> bounds) {
  return Root && Root->SetIndexRange(slot, indexNo, bounds);
}

bool TBmxQueryExecutionPlan::SetRangeDecides(uint16_t slot, int32_t positions, const TBmxSearchCondition* condition,
                                             std::vector<TBmxRangeStep> steps) {
  return Root && Root->SetRangeDecides(slot, positions, condition, steps);
}

const TBmxQueryRelationNode* TBmxQueryExecutionPlan::GetOutermostRelation(bool rowsOnly) const {
  const TBmxQueryExecNode* node = Root.get();
  while (node && !node->IsRelation()) {
    const auto* op = static_cast<const TBmxQueryOperatorNode*>(node);
    if (rowsOnly && op->IsRightOuter()) return nullptr;
    node = op->GetLeft();
  }
  return static_cast<const TBmxQueryRelationNode*>(node);
}

const TBmxSearchCondition* TBmxQueryExecutionPlan::GetJoinCondition(uint16_t slot) const {
  auto find = [slot](auto&& self, const TBmxQueryExecNode* node) -> const TBmxSearchCondition* {
    const auto* op = dynamic_cast<const TBmxQueryOperatorNode*>(node);
    if (!op) return nullptr;
    if (op->GetRight()->IsRelation() && static_cast<const TBmxQueryRelationNode*>(op->GetRight())->Slot() == slot)
      return op->GetOnCondition();
    const TBmxSearchCondition* found = self(self, op->GetLeft());
    return found ? found : self(self, op->GetRight());
  };
  return find(find, Root.get());
}

bool TBmxQueryExecutionPlan::SetFulltextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) {
  return Root && Root->SetFulltextResult(slot, std::move(result));
}

bool TBmxQueryExecutionPlan::SetFixedRecordFor(uint16_t slot, int32_t recordNo) {
  return Root && Root->SetFixedRecord(slot, recordNo);
}

bool TBmxQueryExecutionPlan::SetLink(TBmxJoinType type, uint16_t a, const TIndexVector& fieldsB,
                                     const TIndexVector& fieldsA, uint16_t b) {
  return Root && Root->SetLink(type, a, fieldsB, fieldsA, b);
}

void TBmxQueryExecutionPlan::SetSearchCondition(TBmxSearchCondition* condition) {
  Condition = condition;
  ConditionOrder = Context ? Context->GetOrder() : TBmxDbContext::TOrder{};
  ConditionOrderCount = Context ? Context->GetCount() : 0;
}

void TBmxQueryExecutionPlan::Initialize() {
  CandidateCount = 0;
  ConditionCount = 0;
  RestartPosition = 0;
  if (!Root) return;
  if (Root->CheckIndexesOpen() != 0) throw platform::Exception("Could not open indexes.");
  Root->DefineLinks();
  Root->Initialize();
  // A condition's level names a relation of the order it was prepared
  // against; the plan can restart there only when that order lists the
  // plan's relations in the plan's own order.
  LevelsFollowPlan = Condition != nullptr;
  int32_t previous = -1;
  for (uint16_t slot : RelationVector) {
    int32_t at = -1;
    for (int32_t i = 0; i < ConditionOrderCount && std::size_t(i) < ConditionOrder.size(); ++i)
      if (ConditionOrder[std::size_t(i)] == int16_t(slot)) {
        at = i;
        break;
      }
    if (at <= previous) {
      LevelsFollowPlan = false;
      break;
    }
    previous = at;
  }
}

void TBmxQueryExecutionPlan::Reset() {
  ++RunNo;
  Initialize();
  if (Root) Root->Reset();
}

int16_t TBmxQueryExecutionPlan::EvaluateSearchCondition() {
  if (Condition) {
    // The outermost relation's range decides the condition for every
    // combination: each holds one of its walked records (no outer join
    // puts an empty one in its place).
    if (const TBmxQueryRelationNode* outer = GetOutermostRelation(true); outer && outer->RangeDecides(Condition))
      return -1;
    ConditionRan = true;
    ++ConditionCount;
    const int16_t level = Condition->Evaluate2();
    if (level < 0) return -1;
    if (!LevelsFollowPlan || level >= ConditionOrderCount || std::size_t(level) >= ConditionOrder.size()) return 0;
    return int16_t(std::max<int32_t>(GetRltnPos(uint16_t(ConditionOrder[std::size_t(level)])), 0));
  }
  if (!ConditionCode.empty()) {
    ConditionRan = true;
    TBmxCoreSolver* solver = Session->GetServices()->GetSolver();
    if (!solver) BmxEngineError(err::UnsupportedFeature, "condition");
    uint8_t work = 0;
    int16_t error = 0;
    const bool passed = solver->X_Passt(0, ConditionCode, work, error, 3);
    if (error > 0) BmxEngineError(error, "");
    return passed ? int16_t(-1) : int16_t(0);
  }
  return -1;
}

int16_t TBmxQueryExecutionPlan::ScanRecordBytes(const std::function<bool(int32_t, const uint8_t*)>& row,
                                                bool whole, bool writes) {
  if ((!Condition && !whole) || !Root || !Root->IsRelation() || GetRltnCount() != 1) return 0;
  const auto& node = static_cast<const TBmxQueryRelationNode&>(*Root);
  if (!node.WalksWholeInRecordOrder()) return 0;
  TBmxRelation* relation = node.GetAccessor()->GetRelation();
  if (!relation) return 0;
  // An OR of ANDs of predicates: a row qualifies when the predicates of
  // one term all hold, which is where three-valued logic makes the whole
  // true; the others' answers (false or unknown) are alike for it.
  std::vector<std::vector<TBmxBooleanFactor*>> terms;
  for (TBmxSearchCondition* c = Condition; c; c = c->GetRest()) {
    terms.emplace_back();
    for (TBmxBooleanTerm* t = c->GetTerm(); t; t = t->GetRest()) {
      TBmxBooleanFactor* factor = t->GetFactor();
      if (!factor || !factor->BeginRecordTests(*relation)) return 0;
      terms.back().push_back(factor);
    }
    if (terms.back().empty()) return 0;
  }
  // A single predicate (the usual WHERE column op constant) is asked
  // directly.
  TBmxBooleanFactor* const only = terms.size() == 1 && terms.front().size() == 1 ? terms.front().front() : nullptr;
  const bool every = terms.empty();
  const auto qualifies = [&terms, only, every](TConstRecordBuffer bytes) {
    if (every) return true;
    if (only) return only->TestRecord(bytes) == tbrTrue;
    for (const auto& term : terms) {
      bool holds = true;
      for (std::size_t f = 0; f < term.size() && holds; ++f) holds = term[f]->TestRecord(bytes) == tbrTrue;
      if (holds) return true;
    }
    return false;
  };
  // The steps of the cursor's walk, in its order: the next number is asked
  // for before its record is read, which learns what another session
  // changed whenever it takes the lock.
  std::vector<uint8_t> record(std::size_t(std::max(relation->GetRecordSize(), 1)));
  if (relation->GetRecordCount() == 0) return 1;
  int32_t recordNo = relation->GetFirstRecordNo();
  if (recordNo <= 0 || recordNo > relation->GetRecordCount()) return 1;
  const auto size = std::size_t(relation->GetRecordSize());
  const std::size_t rangeEnd = only ? only->GetRecordRangeEnd() : 0;
  std::vector<uint8_t> run;
  while (recordNo > 0) {
    // Records the relation read ahead are taken where they lie, a run at a
    // time; nothing but the predicate's test runs between two of them. The
    // walk goes on from the run's last record.
    int32_t count = 0;
    const uint8_t* ahead = relation->RecordsAhead(recordNo, count);
    if (ahead && count > 0 && writes) {
      run.assign(ahead, ahead + std::size_t(count) * size);
      ahead = run.data();
    }
    if (ahead && count > 0) {
      int32_t done = 0;
      bool stopped = false;
      if (rangeEnd > 0 && size >= rangeEnd) {
        for (; done < count && !stopped; ++done) {
          const uint8_t* bytes = ahead + std::size_t(done) * size;
          stopped = only->TestRecordRange(bytes) == tbrTrue && !row(recordNo + done, bytes);
        }
      } else {
        for (; done < count && !stopped; ++done) {
          const uint8_t* bytes = ahead + std::size_t(done) * size;
          stopped = qualifies(TConstRecordBuffer(bytes, size)) && !row(recordNo + done, bytes);
        }
      }
      CandidateCount += done;
      ConditionCount += done;
      if (stopped) break;
      recordNo = relation->GetNextRecordNo(recordNo + count - 1);
      continue;
    }
    ++CandidateCount;
    if (const int16_t read = relation->ReadRecord(recordNo, TRecordBuffer(record)); read != 0)
      return read < 0 ? read : int16_t(-read);
    ++ConditionCount;
    if (qualifies(TConstRecordBuffer(record)) && !row(recordNo, record.data())) break;
    recordNo = relation->GetNextRecordNo(recordNo);
  }
  return 1;
}

int16_t TBmxQueryExecutionPlan::ScanIndexRange(const std::function<bool(int32_t recordNo, const uint8_t* bytes)>& row) {
  if (!Root || !Root->IsRelation() || GetRltnCount() != 1 || !ConditionCode.empty()) return 0;
  const auto& node = static_cast<const TBmxQueryRelationNode&>(*Root);
  if (!node.WalksIndexRange() || (Condition && !node.RangeDecides(Condition))) return 0;
  TBmxAccessor* accessor = node.GetAccessor();
  const int16_t r = accessor->WalkRange([&](int32_t recordNo, const uint8_t* bytes) {
    ++CandidateCount;
    return row(recordNo, bytes);
  });
  if (r >= 0) return r;
  // As FindNext raises the failure the node noted.
  TBmxServices* services = Session->GetServices();
  TBmxRelation* relation = accessor->GetRelation();
  BmxEngineError(int16_t(-r), services && services->GetLastErrorNumber() == r ? services->GetLastErrorDetail()
                              : relation                                       ? relation->GetName()
                                                                               : std::string());
}

bool TBmxQueryExecutionPlan::FindNext() {
  if (!Root) return false;
  for (;;) {
    ReadFailure = 0;
    ConditionRan = false;
    const int16_t found = Root->FindNext(RestartSkipping ? RestartPosition : int16_t(0));
    if (found != QueryNodeRow) {
      RestartPosition = 0;
      // A read that failed ends the walk with its error: the rows found so
      // far are not all there are.
      if (found == QueryNodeReadFailed && ReadFailure < 0) BmxEngineError(int16_t(-ReadFailure), ReadFailureDetail);
      return false;
    }
    ++CandidateCount;
    const int16_t r = EvaluateSearchCondition();
    if (r < 0) {
      RestartPosition = 0;
      return true;
    }
    RestartPosition = r;
  }
}

const uint8_t* TBmxQueryExecutionPlan::GetFoundBytes() const {
  if (!Root || !Root->IsRelation() || ConditionRan) return nullptr;
  return static_cast<const TBmxQueryRelationNode&>(*Root).GetCheckedBytes();
}

TBmxAccessor* TBmxQueryExecutionPlan::GetAccessor(uint16_t slot) {
  if (Root) {
    if (TBmxQueryRelationNode* node = Root->FindRelation(slot)) return node->GetAccessor();
  }
  for (const auto& node : BuildStack)
    if (TBmxQueryRelationNode* found = node->FindRelation(slot)) return found->GetAccessor();
  return nullptr;
}

int32_t TBmxQueryExecutionPlan::GetRltnCount() const { return Context ? Context->GetCount() : 0; }

int16_t TBmxQueryExecutionPlan::GetDeliveredOrderIndex() const {
  if (!Root || !Root->IsRelation() || GetRltnCount() != 1) return -1;
  return static_cast<const TBmxQueryRelationNode&>(*Root).GetOrderIndex();
}

uint16_t TBmxQueryExecutionPlan::GetRltnIdx(int32_t i) const {
  if (!Context || i < 0 || i >= Context->GetCount()) return 0;
  const int16_t slot = Context->GetOrder()[std::size_t(i)];
  return slot > 0 ? uint16_t(slot) : uint16_t(0);
}

TBmxRltnIdxSet TBmxQueryExecutionPlan::GetRltnIdxSet() const {
  TBmxRltnIdxSet set;
  if (Context) Context->GetRltnIdxSet(set);
  return set;
}

int32_t TBmxQueryExecutionPlan::GetRltnPos(uint16_t slot) const {
  for (std::size_t i = 0; i < RelationVector.size(); ++i)
    if (RelationVector[i] == slot) return int32_t(i);
  return -1;
}

void RegisterBmxQueryPlan() {
  static std::once_flag once;
  std::call_once(once, [] {
    TBmxLanguageFactory factory = GetBmxLanguageFactory();
    factory.CreateQueryExecutionPlan = [](TBmxLocalSession* session) -> std::unique_ptr<brenmox::TBmxQueryExecutionPlan> {
      return std::make_unique<TBmxQueryExecutionPlan>(session);
    };
    SetBmxLanguageFactory(std::move(factory));
  });
}

}  // namespace brenmox::bmxsql
