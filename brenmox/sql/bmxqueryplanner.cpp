#include "brenmox/sql/bmxqueryplanner.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

constexpr std::size_t kMaxItems = 256;

bool IsTextType(uint8_t type) {
  return type == bctChar || type == bctString || type == bctMemo || type == bctWideString || type == bctWideMemo;
}

// The column a plain column reference names (no sign, no arithmetic).
bool ColumnOf(const TBmxExpression* e, uint16_t& slot, uint16_t& column) {
  if (!e) return false;
  const auto* f = dynamic_cast<const TBmxSimpleFactor*>(e->GetSingleFactor());
  if (!f || f->GetKind() != sftColumn || f->GetSign() != sfsNone || !f->GetAccessor()) return false;
  slot = f->GetAccessor()->GetRltnIdx();
  column = f->GetColumnNo();
  return slot != 0 && column != 0;
}

bool IsIntegerType(int16_t type) {
  return type == bctByte || type == bctSmallInt || type == bctLongInt || type == bctHugeInt;
}

struct TEntry {
  uint16_t Column = 0;
  uint16_t Partner = 0;
  uint16_t Strength = 0;
  bool Join = false;
  std::unique_ptr<TBmxExpression> Lower, Upper;
};

// How many leading columns of `vector` bound the relation of `slot` so
// that a range over them holds exactly the rows `condition` accepts; 0
// when it does not. It does for a conjunction of comparisons of integer
// columns of the relation with constants or (with `partners`) with columns
// of relations met before it: one equality on each column but the last;
// on the last an equality, or a lower and an upper bound, or one of them
// alone, each the very bound the range takes from `entries`, nothing else.
// `steps` takes what the range must do to its bounds to hold exactly those
// rows (see TBmxRangeStep), two per column of the vector. Whether the
// bounds key exactly (no NULL, no real, no value beyond its column) is
// known only once they are computed: the plan checks that at each run.
int32_t DecidingPositions(const TBmxSearchCondition* condition, uint16_t slot, std::span<const TIndexVectorItem> vector,
                          TBmxRelation& relation, const std::vector<TEntry>& entries, bool partners,
                          std::vector<TBmxRangeStep>& steps) {
  steps.clear();
  // Before level 4 a column has no NULL of its own in keys.
  if (!condition || condition->GetRest() || IsExpressionVector(vector) || relation.GetFileVersion() < 4) return 0;
  struct TBounds {
    uint16_t Column = 0;
    int32_t Lower = 0, Upper = 0;
    bool Equal = false, Used = false;
    // A strict bound: the column's values start above (end below) it.
    bool LowerStrict = false, UpperStrict = false;
  };
  std::vector<TBounds> columns;
  // The bound a predicate gives must be the one the range was set from.
  auto same = [](const std::unique_ptr<TBmxExpression>& bound, const TBmxExpression* e) {
    return bound && e && bound->HasSameSqlText(*e);
  };
  auto note = [&](uint16_t column, TBmxComparisonOperator op, const TBmxExpression* lower, const TBmxExpression* upper) {
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Column == column; });
    if (entry == entries.end()) return false;
    auto it = std::find_if(columns.begin(), columns.end(), [&](const TBounds& b) { return b.Column == column; });
    if (it == columns.end()) it = columns.insert(columns.end(), TBounds{column});
    switch (op) {
      case tcoEqual: it->Equal = true; [[fallthrough]];
      case tcoBetween:
        ++it->Lower, ++it->Upper;
        return same(entry->Lower, lower) && same(entry->Upper, upper);
      case tcoGreater: it->LowerStrict = true; [[fallthrough]];
      case tcoGreaterOrEqual: ++it->Lower; return same(entry->Lower, lower);
      case tcoLess: it->UpperStrict = true; [[fallthrough]];
      case tcoLessOrEqual: ++it->Upper; return same(entry->Upper, upper);
      default: return false;
    }
  };
  // A constant, or (with `partners`) a column of another relation (met
  // before: the range takes its bounds from nothing else).
  auto boundValue = [&](const TBmxExpression* e) {
    uint16_t s = 0, column = 0;
    return e && (e->GetIsConstant() || (partners && ColumnOf(e, s, column) && s != slot));
  };
  for (const TBmxBooleanTerm* term = condition->GetTerm(); term; term = term->GetRest()) {
    const TBmxBooleanFactor* f = term->GetFactor();
    // Kinds of predicates of their own (sub-queries, full text) decide
    // more than their operator says.
    if (!f || typeid(*f) != typeid(TBmxBooleanFactor) || f->GetNegated() || f->GetBracket() || f->GetValueList())
      return 0;
    uint16_t s = 0, column = 0;
    const TBmxExpression* left = f->GetLeft();
    const TBmxExpression* right = f->GetRight();
    const TBmxComparisonOperator op = f->GetOperator();
    if (ColumnOf(left, s, column) && s == slot && boundValue(right)) {
      if (op == tcoBetween) {
        if (!boundValue(f->GetLower()) || !note(column, op, f->GetLower(), right)) return 0;
      } else if (!note(column, op, right, right)) {
        return 0;
      }
    } else if (ColumnOf(right, s, column) && s == slot && boundValue(left) && op != tcoBetween) {
      if (!note(column, GetOppositeComparisonOperator(op), left, left)) return 0;
    } else {
      return 0;
    }
  }
  int32_t positions = 0;
  std::vector<TBmxRangeStep> found;
  for (std::size_t n = 0; n < vector.size() && vector[n].ColumnNo != 0; ++n) {
    const uint16_t column = uint16_t(vector[n].ColumnNo & 0x3FFF);
    auto it = std::find_if(columns.begin(), columns.end(), [&](const TBounds& b) { return b.Column == column; });
    if (it == columns.end() || (vector[n].ColumnNo & IndexVariableBit) != 0) break;
    if (column < 1 || column > relation.GetColumnCount() || !IsIntegerType(relation.GetDataType(column))) return 0;
    if (it->Lower > 1 || it->Upper > 1 || it->Lower + it->Upper == 0 || (it->Equal && it->Lower + it->Upper != 2))
      return 0;
    // A side the condition leaves open must be open in the range too: it
    // then starts (ends) at the column's smallest (largest) value, which
    // leaves out its NULLs.
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Column == column; });
    if (entry == entries.end() || (it->Lower == 0) != !entry->Lower || (it->Upper == 0) != !entry->Upper) return 0;
    TBmxRangeStep lower = it->Lower == 0 ? TBmxRangeStep::Smallest : it->LowerStrict ? TBmxRangeStep::Above
                                                                                     : TBmxRangeStep::None;
    TBmxRangeStep upper = it->Upper == 0 ? TBmxRangeStep::Largest : it->UpperStrict ? TBmxRangeStep::Below
                                                                                    : TBmxRangeStep::None;
    // A descending column keeps its largest values first (see BoundsOf).
    if ((vector[n].ColumnNo & IndexDescendingBit) != 0) std::swap(lower, upper);
    found.push_back(lower);
    found.push_back(upper);
    it->Used = true;
    ++positions;
    if (!it->Equal) break;
  }
  if (!std::all_of(columns.begin(), columns.end(), [](const TBounds& b) { return b.Used; })) return 0;
  steps = std::move(found);
  return positions;
}

struct TSlot {
  uint16_t Slot = 0;
  int32_t Weight = 0;
  std::vector<TEntry> Entries;
};

class TPlanner {
public:
  TPlanner(TBmxSqlSelectExpression& select, TBmxResultSet& result)
      : Select(select), Result(result), Context(result.GetContext()) {}

  int16_t Run(bool ranges, TBmxPlanReport* report, const TBmxPlanPolicy& policy);

private:
  TSlot* SlotEntry(uint16_t slot) {
    for (TSlot& s : Slots)
      if (s.Slot == slot) return &s;
    return nullptr;
  }
  // The context's slot of a FROM leaf (by its internal name); raises 88.
  uint16_t LeafSlot(const TBmxSqlTableReference& leaf);
  void Leaves(const TBmxSqlTableReference& ref, TBmxRltnIdxSet& set);
  int32_t Weight(const TBmxSqlTableReference& ref);
  void CollectReference(TBmxSqlTableReference& ref);
  // `allowed`: the relations the condition may bound.
  void CollectCondition(const TBmxSearchCondition* condition, const TBmxRltnIdxSet& allowed, bool where);
  void CollectFactor(const TBmxBooleanFactor& factor, const TBmxRltnIdxSet& allowed, bool where,
                     bool negate = false);
  void AddPredicate(uint16_t slot, uint16_t column, uint16_t partner, TBmxComparisonOperator op,
                    const TBmxExpression& other, char16_t escape, const TBmxRltnIdxSet& allowed, bool where);
  std::unique_ptr<TBmxExpression> LikeBound(TFunctionId id, const TBmxExpression& pattern, char16_t escape);
  void Order(TBmxSqlTableReference& ref);
  void AddReference(TBmxQueryExecutionPlan& plan, const TBmxSqlTableReference& ref);
  static int32_t Score(const std::vector<TEntry>& entries, std::span<const TIndexVectorItem> vector);
  enum class TIndexTime { Now, Later, Never };
  // When a temporary index over `candidate` pays: at once where the
  // relation's range is set for each row of the relations before it and
  // they have enough of them; after some runs of the statement where the
  // range's bounds are constant; never for a join over too few rows.
  TIndexTime TemporaryIndexTime(const TSlot& s, const TLongIndexVector& candidate, const TBmxQueryExecutionPlan& plan,
                                TBmxRelation& relation, const TBmxPlanPolicy& policy);
  // The steps of Run. Fills Slots with the predicates of the joins' ON
  // conditions and of WHERE, and their weights.
  void CollectPredicates();
  // Orders the joins by weight, heaviest first, into the result's new plan.
  TBmxQueryExecutionPlan& BuildJoinOrder();
  // Keeps the join predicates whose partner the plan meets earlier, one
  // entry per column, strongest first.
  void KeepEarlierBounds(const TBmxQueryExecutionPlan& plan);
  // The bound expressions of the columns of `vector`, lower and upper.
  static std::vector<std::unique_ptr<TBmxExpression>> BoundsOf(const TSlot& s,
                                                               std::span<const TIndexVectorItem> vector);
  // Chooses (or makes, now or later) the index that keys the slot's range
  // and sets the range on the plan; `result` takes the number of an index
  // made now. False when no index pays, which ends the choosing for the
  // relations after it.
  bool PlanRange(TSlot& s, TBmxRelation& relation, TBmxQueryExecutionPlan& plan, const TBmxPlanPolicy& policy,
                 TBmxPlannedRelation& planned, int16_t& result);

  TBmxSqlSelectExpression& Select;
  TBmxResultSet& Result;
  TBmxDbContext* Context;
  std::vector<TSlot> Slots;
  // The slots of the FROM leaves met so far: ordering the joins asks for
  // the same leaves again and again, and each lookup compares names.
  std::vector<std::pair<const TBmxSqlTableReference*, uint16_t>> LeafSlots;
  // Relations an outer join may leave on no record.
  TBmxRltnIdxSet Nullable;
};

uint16_t TPlanner::LeafSlot(const TBmxSqlTableReference& leaf) {
  for (const auto& [known, slot] : LeafSlots)
    if (known == &leaf) return slot;
  const std::u16string name = leaf.GetInternalName();
  for (int32_t p = 0; p < Context->GetCount(); ++p) {
    TBmxAccessor* accessor = Context->GetAccessorAt(p);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
    if (relation && binding::IsTableNameEqual(platform::AnsiToWide(relation->GetName()), name)) {
      LeafSlots.emplace_back(&leaf, accessor->GetRltnIdx());
      return accessor->GetRltnIdx();
    }
  }
  const int16_t slot = binding::FindRltnIdx(Context->GetSession(), name);
  if (slot > 0 && Context->GetAccessor(uint16_t(slot))) {
    LeafSlots.emplace_back(&leaf, uint16_t(slot));
    return uint16_t(slot);
  }
  BmxEngineError(err::TableNotOpen, name);
}

void TPlanner::Leaves(const TBmxSqlTableReference& ref, TBmxRltnIdxSet& set) {
  if (!ref.GetIsJoin()) {
    set.set(LeafSlot(ref));
    return;
  }
  Leaves(*ref.GetLeft(), set);
  Leaves(*ref.GetRight(), set);
}

int32_t TPlanner::Weight(const TBmxSqlTableReference& ref) {
  if (!ref.GetIsJoin()) {
    const TSlot* s = SlotEntry(LeafSlot(ref));
    return s ? s->Weight : 0;
  }
  return Weight(*ref.GetLeft()) + Weight(*ref.GetRight());
}

void TPlanner::CollectReference(TBmxSqlTableReference& ref) {
  if (!ref.GetIsJoin()) return;
  CollectReference(*ref.GetLeft());
  CollectReference(*ref.GetRight());
  TBmxRltnIdxSet left, right, allowed;
  Leaves(*ref.GetLeft(), left);
  Leaves(*ref.GetRight(), right);
  switch (ref.GetJoinType()) {
    case tjtLeftOuterJoin: allowed = right; break;
    case tjtRightOuterJoin: allowed = left; break;
    case tjtFullOuterJoin: allowed = left | right; break;
    default: allowed = left | right; break;
  }
  // A preserved side is never bounded by the join's own condition: its
  // rows that match nothing must still come out, extended by NULLs.
  if (ref.GetJoinType() == tjtLeftOuterJoin || ref.GetJoinType() == tjtRightOuterJoin ||
      ref.GetJoinType() == tjtFullOuterJoin) {
    Nullable |= allowed;
    if (ref.GetJoinType() == tjtFullOuterJoin) allowed.reset();
  }
  CollectCondition(ref.GetCondition(), allowed, false);
}

void TPlanner::CollectCondition(const TBmxSearchCondition* condition, const TBmxRltnIdxSet& allowed, bool where) {
  // Only a conjunction says something about every row.
  if (!condition || condition->GetRest()) return;
  for (const TBmxBooleanTerm* term = condition->GetTerm(); term; term = term->GetRest())
    if (term->GetFactor()) CollectFactor(*term->GetFactor(), allowed, where);
}

void TPlanner::CollectFactor(const TBmxBooleanFactor& factor, const TBmxRltnIdxSet& allowed, bool where,
                             bool negate) {
  const bool negated = factor.GetNegated() != negate;
  if (const TBmxSearchCondition* bracket = factor.GetBracket()) {
    if (!negated) {
      CollectCondition(bracket, allowed, where);
    } else if (!bracket->GetRest() && bracket->GetTerm() && !bracket->GetTerm()->GetRest() &&
               bracket->GetTerm()->GetFactor()) {
      // NOT (one predicate) is that predicate negated: NOT (a < 1) bounds
      // a >= 1.
      CollectFactor(*bracket->GetTerm()->GetFactor(), allowed, where, true);
    }
    return;
  }
  TBmxComparisonOperator op = factor.GetOperator();
  if (negated) {
    if (op == tcoBetween) return;
    op = GetInverseComparisonOperator(op);
  }
  const TBmxExpression* left = factor.GetLeft();
  const TBmxExpression* right = factor.GetRight();
  uint16_t ls = 0, lc = 0, rs = 0, rc = 0;
  const bool leftColumn = ColumnOf(left, ls, lc);
  const bool rightColumn = ColumnOf(right, rs, rc);
  const char16_t escape = factor.GetEscape();
  if (leftColumn && right && right->GetIsConstant()) {
    if (op == tcoBetween) {
      const TBmxExpression* lower = factor.GetLower();
      if (!lower || !lower->GetIsConstant()) return;
      AddPredicate(ls, lc, 0, tcoGreaterOrEqual, *lower, 0, allowed, where);
      AddPredicate(ls, lc, 0, tcoLessOrEqual, *right, 0, allowed, where);
      return;
    }
    AddPredicate(ls, lc, 0, op, *right, escape, allowed, where);
  } else if (rightColumn && left && left->GetIsConstant()) {
    if (op == tcoBetween || op == tcoLike) return;
    AddPredicate(rs, rc, 0, GetOppositeComparisonOperator(op), *left, 0, allowed, where);
  } else if (leftColumn && rightColumn && op != tcoBetween) {
    AddPredicate(ls, lc, rs, op, *right, escape, allowed, where);
    if (op != tcoLike) AddPredicate(rs, rc, ls, GetOppositeComparisonOperator(op), *left, 0, allowed, where);
  }
}

std::unique_ptr<TBmxExpression> TPlanner::LikeBound(TFunctionId id, const TBmxExpression& pattern, char16_t escape) {
  auto function = std::make_unique<TSqlStdFunction>(id);
  function->AddArgument(pattern.Clone());
  auto literal = std::make_unique<TBmxSimpleFactor>();
  literal->SetLiteralValue(escape ? std::u16string(1, escape) : std::u16string(), bctWideString);
  function->AddArgument(TBmxExpression::FromFactor(std::move(literal)));
  auto factor = std::make_unique<TBmxSimpleFactor>();
  factor->SetSqlFunction(std::move(function));
  auto bound = TBmxExpression::FromFactor(std::move(factor));
  bound->Prepare(Context, 0, {});
  return bound;
}

void TPlanner::AddPredicate(uint16_t slot, uint16_t column, uint16_t partner, TBmxComparisonOperator op,
                            const TBmxExpression& other, char16_t escape, const TBmxRltnIdxSet& allowed,
                            bool where) {
  if (slot >= allowed.size() || !allowed.test(slot)) return;
  // A null-safe equality holds for a row an outer join left on no record:
  // bounding that relation would change which rows are extended.
  if (where && op == tcoEqualNull && Nullable.test(slot)) return;
  TSlot* s = SlotEntry(slot);
  if (!s) return;
  uint16_t strength = 0;
  bool lower = false, upper = false;
  switch (op) {
    case tcoEqual:
    case tcoEqualNull: strength = 4, lower = upper = true; break;
    case tcoLike: strength = 3, lower = upper = true; break;
    case tcoLessOrEqual: strength = 2, upper = true; break;
    case tcoGreaterOrEqual: strength = 2, lower = true; break;
    case tcoLess: strength = IsTextType(other.GetDataType()) ? 0 : 1, upper = true; break;
    case tcoGreater: strength = IsTextType(other.GetDataType()) ? 0 : 1, lower = true; break;
    default: break;
  }
  if (strength == 0) return;
  std::unique_ptr<TBmxExpression> lowerBound, upperBound;
  try {
    if (op == tcoLike) {
      lowerBound = LikeBound(sftLikeLower, other, escape);
      upperBound = LikeBound(sftLikeUpper, other, escape);
    } else {
      if (lower) lowerBound = other.Clone();
      if (upper) upperBound = other.Clone();
    }
  } catch (const EBmxEngine&) {
    // A pattern that cannot be prepared again here gives no range.
    return;
  }
  TEntry* entry = nullptr;
  for (TEntry& e : s->Entries)
    if (e.Column == column && e.Partner == partner) entry = &e;
  if (entry) {
    if ((lower && !entry->Lower) || (upper && !entry->Upper)) {
      strength = 3;
    } else if (entry->Strength >= strength) {
      return;
    }
  } else {
    s->Entries.emplace_back();
    entry = &s->Entries.back();
  }
  if (lower) entry->Lower = std::move(lowerBound);
  if (upper) entry->Upper = std::move(upperBound);
  entry->Column = column;
  entry->Partner = partner;
  entry->Strength = strength;
  entry->Join = partner != 0;
}

void TPlanner::Order(TBmxSqlTableReference& ref) {
  if (!ref.GetIsJoin()) return;
  Order(*ref.GetLeft());
  Order(*ref.GetRight());
  const int32_t left = Weight(*ref.GetLeft()), right = Weight(*ref.GetRight());
  if ((left < right && ref.GetJoinType() != tjtLeftOuterJoin) ||
      (left == right && ref.GetJoinType() == tjtRightOuterJoin))
    ref.Swap();
}

void TPlanner::AddReference(TBmxQueryExecutionPlan& plan, const TBmxSqlTableReference& ref) {
  if (!ref.GetIsJoin()) {
    plan.AddRelation(LeafSlot(ref));
    return;
  }
  AddReference(plan, *ref.GetLeft());
  AddReference(plan, *ref.GetRight());
  plan.AddOperator(ref.GetJoinType(), ref.GetCondition());
}

TPlanner::TIndexTime TPlanner::TemporaryIndexTime(const TSlot& s, const TLongIndexVector& candidate,
                                                  const TBmxQueryExecutionPlan& plan, TBmxRelation& relation,
                                                  const TBmxPlanPolicy& policy) {
  if (policy.TemporaryIndexesAlways) return TIndexTime::Now;
  const int64_t records = std::max<int32_t>(relation.GetRecordCount(), 0);
  // A range bounded by an earlier relation's row is set again for each of
  // that relation's rows: the relation would be read whole that often.
  bool joined = false;
  for (std::size_t i = 0; i < candidate.size() && candidate[i].ColumnNo != 0; ++i)
    for (const TEntry& e : s.Entries)
      if (e.Join && e.Column == (candidate[i].ColumnNo & 0x7FFF)) joined = true;
  if (!joined) return TIndexTime::Later;
  int64_t outer = 1;
  const int32_t position = plan.GetRltnPos(s.Slot);
  for (int32_t p = 0; p < position && outer < (int64_t(1) << 40); ++p)
    if (TBmxRelation* r = Context->GetSession()->GetRelation(plan.GetRelationVector()[std::size_t(p)]))
      outer *= std::max<int64_t>(r->GetRecordCount(), 1);
  return TemporaryIndexPays(outer * records, records) ? TIndexTime::Now : TIndexTime::Never;
}

int32_t TPlanner::Score(const std::vector<TEntry>& entries, std::span<const TIndexVectorItem> vector) {
  int32_t weight = 100, score = 0;
  std::size_t items = 0;
  for (; items < vector.size() && items < kMaxItems && vector[items].ColumnNo != 0; ++items) {
    const uint16_t column = uint16_t(vector[items].ColumnNo & 0x7FFF);
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Column == column; });
    if (it == entries.end()) break;
    score += weight * it->Strength;
    weight /= 2;
  }
  for (; items < vector.size() && items < kMaxItems && vector[items].ColumnNo != 0;) ++items;
  // A join predicate bounds only when its column is among the index's.
  for (const TEntry& e : entries) {
    if (!e.Join) continue;
    bool found = false;
    for (std::size_t i = 0; i < items && !found; ++i) found = (vector[i].ColumnNo & 0x7FFF) == e.Column;
    if (!found) return 0;
  }
  return score;
}

void TPlanner::CollectPredicates() {
  for (int32_t p = 0; p < Context->GetCount(); ++p)
    if (TBmxAccessor* accessor = Context->GetAccessorAt(p)) Slots.push_back(TSlot{accessor->GetRltnIdx(), 0, {}});
  TBmxSqlTableReferenceList& from = Select.GetFromList();
  for (int32_t i = 0; i < from.GetCount(); ++i) CollectReference(*from.GetItem(i));
  TBmxRltnIdxSet all;
  for (const TSlot& s : Slots) all.set(s.Slot);
  CollectCondition(Select.GetSearchCondition(), all, true);
  for (TSlot& s : Slots)
    for (const TEntry& e : s.Entries) s.Weight += e.Strength;
}

TBmxQueryExecutionPlan& TPlanner::BuildJoinOrder() {
  TBmxSqlTableReferenceList& from = Select.GetFromList();
  for (int32_t i = 0; i < from.GetCount(); ++i) Order(*from.GetItem(i));
  std::vector<std::pair<int32_t, TBmxSqlTableReference*>> order;
  for (int32_t i = 0; i < from.GetCount(); ++i) order.emplace_back(Weight(*from.GetItem(i)), from.GetItem(i));
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto owned = std::make_unique<TBmxQueryExecutionPlan>(Context->GetSession());
  TBmxQueryExecutionPlan& plan = *owned;
  plan.BeginBuild(Context);
  for (std::size_t i = 0; i < order.size(); ++i) {
    AddReference(plan, *order[i].second);
    if (i > 0) plan.AddOperator(tjtNone, nullptr);
  }
  plan.EndBuild();
  Result.SetQueryExecutionPlan(std::move(owned));
  return plan;
}

void TPlanner::KeepEarlierBounds(const TBmxQueryExecutionPlan& plan) {
  for (TSlot& s : Slots) {
    const int32_t position = plan.GetRltnPos(s.Slot);
    std::erase_if(s.Entries, [&](const TEntry& e) {
      if (!e.Join) return false;
      const int32_t partner = plan.GetRltnPos(e.Partner);
      return partner < 0 || partner >= position;
    });
    std::vector<TEntry> kept;
    for (TEntry& e : s.Entries) {
      auto it = std::find_if(kept.begin(), kept.end(), [&](const TEntry& k) { return k.Column == e.Column; });
      if (it == kept.end())
        kept.push_back(std::move(e));
      else if (e.Strength >= it->Strength)
        *it = std::move(e);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const TEntry& a, const TEntry& b) { return a.Strength > b.Strength; });
    s.Entries = std::move(kept);
  }
}

std::vector<std::unique_ptr<TBmxExpression>> TPlanner::BoundsOf(const TSlot& s,
                                                                std::span<const TIndexVectorItem> vector) {
  std::vector<std::unique_ptr<TBmxExpression>> bounds;
  for (std::size_t i = 0; i < vector.size() && i < kMaxItems && vector[i].ColumnNo != 0; ++i) {
    const uint16_t column = uint16_t(vector[i].ColumnNo & 0x7FFF);
    const auto it =
        std::find_if(s.Entries.begin(), s.Entries.end(), [&](const TEntry& e) { return e.Column == column; });
    std::unique_ptr<TBmxExpression> lower, upper;
    if (it != s.Entries.end()) {
      if (it->Lower) lower = it->Lower->Clone();
      if (it->Upper) upper = it->Upper->Clone();
    }
    // A descending column keeps its largest values first: the
    // upper bound starts its keys and the lower bound ends them.
    if ((vector[i].ColumnNo & 0x8000) != 0) std::swap(lower, upper);
    bounds.push_back(std::move(lower));
    bounds.push_back(std::move(upper));
  }
  return bounds;
}

bool TPlanner::PlanRange(TSlot& s, TBmxRelation& relation, TBmxQueryExecutionPlan& plan,
                         const TBmxPlanPolicy& policy, TBmxPlannedRelation& planned, int16_t& result) {
  // The candidate: the two strongest predicates that an index can key.
  TLongIndexVector candidate{};
  std::size_t n = 0;
  for (const TEntry& e : s.Entries) {
    if (n >= 2) break;
    if (e.Column < 1 || e.Column > relation.GetColumnCount()) continue;
    if (!TBmxRelation::CanIndexColumnType(relation.GetDataType(e.Column))) continue;
    candidate[n++] = TIndexVectorItem{e.Column, uint16_t(relation.GetFieldSize(e.Column)),
                                      uint8_t(relation.GetDataType(e.Column))};
  }
  int32_t best = Score(s.Entries, candidate);
  int16_t bestIndex = -1;
  for (int16_t i = relation.GetFirstIndexNo(); i <= relation.GetLastIndexNo(); ++i) {
    if (!relation.CheckIndexOpen(uint8_t(i), true)) continue;
    const TBmxIndexFile* index = relation.GetIndexFile(uint8_t(i));
    if (!index) continue;
    const int32_t score = Score(s.Entries, index->GetIV());
    if (score > best) best = score, bestIndex = i;
  }
  planned.Score = best;
  if (best <= 0) return false;
  bool selecting = true;
  // An index that starts with the candidate's columns serves it as
  // well as a new one would.
  if (bestIndex < 0) bestIndex = relation.FindIndexNo(candidate, false, false);
  std::span<const TIndexVectorItem> vector = candidate;
  if (bestIndex < 0) {
    switch (TemporaryIndexTime(s, candidate, plan, relation, policy)) {
      case TIndexTime::Now: {
        const int16_t lastBefore = relation.GetLastIndexNo();
        bestIndex = relation.FindIndexNo(candidate, false, true);
        if (bestIndex < 0) {
          selecting = false;
          result = 0;
        } else {
          planned.Temporary = bestIndex > lastBefore;
          result = bestIndex;
        }
        break;
      }
      case TIndexTime::Later:
        planned.Temporary = planned.Deferred = true;
        plan.DeferIndexRange(s.Slot, &relation, candidate, BoundsOf(s, candidate));
        break;
      case TIndexTime::Never: break;
    }
  } else {
    vector = relation.GetIndexFile(uint8_t(bestIndex))->GetIV();
  }
  if (bestIndex >= 0) {
    planned.IndexNo = bestIndex;
    plan.HoldIndex(&relation, bestIndex);
    plan.SetIndexRange(s.Slot, bestIndex, BoundsOf(s, vector));
  }
  // A relation read over such a range needs no check of its rows by
  // the condition the range decides (a deferred index decides from
  // the run that makes it): the WHERE condition of a query of that
  // relation alone, the ON condition of the join it is the right side
  // of, the WHERE condition of a join whose outermost relation it is (a
  // condition of that relation alone: every combination holds one of its
  // walked records; the plan checks that no outer join puts none there).
  // No relation comes before the outermost one: its bounds are constants.
  const TBmxSearchCondition* decided = Select.GetSearchCondition();
  bool partners = true;
  if (Slots.size() != 1) {
    const TBmxQueryRelationNode* outer = plan.GetOutermostRelation(false);
    partners = !outer || outer->Slot() != s.Slot;
    if (partners) decided = plan.GetJoinCondition(s.Slot);
  }
  std::vector<TBmxRangeStep> steps;
  if (const int32_t positions = DecidingPositions(decided, s.Slot, vector, relation, s.Entries, partners, steps))
    plan.SetRangeDecides(s.Slot, positions, decided, std::move(steps));
  return selecting;
}

int16_t TPlanner::Run(bool ranges, TBmxPlanReport* report, const TBmxPlanPolicy& policy) {
  if (!Context) return 0;
  TBmxLocalSession* session = Context->GetSession();
  // 1. Predicates: the joins' ON conditions, then WHERE.
  CollectPredicates();
  // 3. Join order by weight, heaviest first.
  TBmxQueryExecutionPlan& plan = BuildJoinOrder();
  // 4. Only relations met earlier bound a scan; one entry per column.
  KeepEarlierBounds(plan);

  if (report) report->Relations.clear();
  int16_t result = 0;
  bool selecting = ranges;
  for (TSlot& s : Slots) {
    TBmxPlannedRelation planned;
    planned.Slot = s.Slot;
    planned.Weight = s.Weight;
    // The predicates' texts are for the report alone.
    if (report)
      for (const TEntry& e : s.Entries)
        planned.Predicates.push_back(TBmxPlannedPredicate{e.Column, e.Partner, e.Strength, e.Join,
                                                          e.Lower ? e.Lower->GetSqlExpression() : std::u16string(),
                                                          e.Upper ? e.Upper->GetSqlExpression() : std::u16string()});
    TBmxRelation* relation = session->GetRelation(s.Slot);
    // 6. The index of each relation, until one has none to pay.
    if (selecting && relation && !s.Entries.empty()) selecting = PlanRange(s, *relation, plan, policy, planned, result);
    if (report) report->Relations.push_back(std::move(planned));
  }
  return result;
}

}  // namespace

int16_t CreateQueryExecutionPlan(TBmxSqlSelectExpression& select, TBmxResultSet& result, bool ranges,
                                 TBmxPlanReport* report, const TBmxPlanPolicy& policy) {
  return TPlanner(select, result).Run(ranges, report, policy);
}

}  // namespace brenmox::bmxsql
