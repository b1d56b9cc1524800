#pragma once
// Query planning: the join tree of a query's result set and an index range
// for each relation where the WHERE and ON conditions allow one.
//
// Predicates are taken from conjunctions only (a condition with an OR
// gives none): a column compared with a constant bounds the column's
// relation; a column compared with a column of another relation bounds the
// relation met later in the plan by the current row of the earlier one.
// Joins are ordered by a static weight (the strengths of their predicates:
// equality 4, LIKE and closed ranges 3, inclusive bounds 2, strict bounds
// 1), and each relation gets the index, existing or temporary, whose
// leading columns its predicates bound best. A temporary index is made
// only where it pays: here, once per statement, for a relation whose range
// follows the rows of relations before it that have enough rows; for a
// range with constant bounds, by the run of the statement at which reading
// the relation whole would have cost more than the index; never per outer
// row.
//
// Outer joins: an ON condition bounds only the side whose rows the join
// does not preserve, so a range never drops a preserved row; a WHERE
// predicate that holds for a missing row (the null-safe equality) bounds
// no relation that an outer join may leave on no record.

#include <cstdint>
#include <string>
#include <vector>

#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlcommand.h"

namespace brenmox::bmxsql {

// What the planner decided, for diagnosis and tests.
struct TBmxPlannedPredicate {
  uint16_t Column = 0;
  // The relation whose current row gives the bounds; 0 for constants.
  uint16_t Partner = 0;
  uint16_t Strength = 0;
  bool Join = false;
  // SQL texts of the bounds; empty where there is none.
  std::u16string Lower, Upper;
};

struct TBmxPlannedRelation {
  uint16_t Slot = 0;
  // The sum of the strengths of its predicates before pruning.
  int32_t Weight = 0;
  // After pruning, strongest first.
  std::vector<TBmxPlannedPredicate> Predicates;
  // The index of its range, -1 for none; whether the planner made it.
  int16_t IndexNo = -1;
  bool Temporary = false;
  // The temporary index is left to a later run of the statement.
  bool Deferred = false;
  int32_t Score = 0;
};

struct TBmxPlanPolicy {
  // Makes every temporary index at once, whether it pays or not.
  bool TemporaryIndexesAlways = false;
};

struct TBmxPlanReport {
  // Context order.
  std::vector<TBmxPlannedRelation> Relations;
};

// Builds the plan of `select` (its FROM list and WHERE condition, both
// prepared against the result set's context), hands it to `result` and
// sets the ranges: 0, the number of the last index it had to look up or
// create, or a negative error. Joins of the FROM list may be turned around
// (`Swap`). Without `ranges` only the join tree is built.
int16_t CreateQueryExecutionPlan(TBmxSqlSelectExpression& select, TBmxResultSet& result, bool ranges = true,
                                 TBmxPlanReport* report = nullptr, const TBmxPlanPolicy& policy = {});

}  // namespace brenmox::bmxsql
