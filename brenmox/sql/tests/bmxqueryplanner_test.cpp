// Query planning: for each query of a table of cases, the predicates kept
// (strengths, partners, bounds), the join order, the chosen or temporary
// index, and the rows, which must be those of the same plan without ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/sql/bmxqueryplanner.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;
using brenmox::testing::TSessionFixture;
using testing::U;
using testing::Utf8;

using TCombo = std::vector<int32_t>;

// A (K, V, S) with indexes ByK (K) and ByVK (V, K); B (K, V, S) with ByK
// (K) and ByKSVDown (K, S, V descending); C (K, V) without indexes.
class TPlannerWorld {
public:
  TPlannerWorld() {
    bmxcoresolver::RegisterBmxLanguage();
    Host = std::make_unique<TBmxLocalEvalSession>(*F.Session);
    Previous = SetBmxEvalSessionProvider(
        [this](int16_t session) -> TBmxEvalSession* { return session == F.Handle ? Host.get() : nullptr; });
    bmxcoresolver::OpenLanguage(F.Services());
    const char* names[] = {"A", "B", "C"};
    const char* texts[] = {"apple", "Apricot", "banana", "apex", "cherry", nullptr, "ap%x", "Banana"};
    for (int r = 0; r < 3; ++r) {
      std::vector<TColumn> columns = {TColumn("K", bctLongInt, 0, cdfMayBeNull), TColumn("V", bctLongInt, 0, cdfMayBeNull)};
      if (r < 2) columns.push_back(TColumn("S", bctWideString, 12, cdfMayBeNull));
      TModelRelation& t = F.AddRelation(names[r], columns);
      Tables.push_back(&t);
      for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> record = t.NewRecord();
        Put(t, record, 1, (i * 7 + r) % 6 == 5 ? -1 : (i * 7 + r) % 6);
        Put(t, record, 2, (i * 5 + 3 * r) % 11 == 10 ? -1 : (i * 5 + 3 * r) % 11);
        if (r < 2) {
          TBmxVariant v;
          const char* text = texts[(i + r) % 8];
          if (text)
            BmxVariantSetStringValue(v, U(text));
          else
            BmxVariantSetNullValue(v);
          EXPECT_GE(t.PutField(record, 3, v), 0);
        }
        EXPECT_GE(t.AppendRecord(record, nullptr), 0);
      }
    }
    EXPECT_EQ(A().AddIndex("ByK", "K", false, 100, nullptr), 0);
    EXPECT_EQ(A().AddIndex("ByVK", "V, K", false, 100, nullptr), 1);
    EXPECT_EQ(B().AddIndex("ByK", "K", false, 100, nullptr), 0);
    EXPECT_EQ(B().AddIndex("ByKSVDown", "K, S, -V", false, 100, nullptr), 1);
  }
  ~TPlannerWorld() {
    Results.clear();
    Commands.clear();
    bmxcoresolver::CloseLanguage(F.Services());
    SetBmxEvalSessionProvider(std::move(Previous));
  }
  TPlannerWorld(const TPlannerWorld&) = delete;
  TPlannerWorld& operator=(const TPlannerWorld&) = delete;

  TModelRelation& A() { return *Tables[0]; }
  TModelRelation& B() { return *Tables[1]; }
  TModelRelation& C() { return *Tables[2]; }

  // -1 stands for NULL.
  static void Put(TModelRelation& t, std::vector<uint8_t>& record, int32_t column, int v) {
    TBmxVariant value;
    if (v >= 0)
      BmxVariantSetInt64Value(value, v);
    else
      BmxVariantSetNullValue(value);
    ASSERT_GE(t.PutField(record, column, value), 0);
  }

  struct TPlanned {
    TBmxResultSet* Result = nullptr;
    TBmxSqlSelectExpression* Select = nullptr;
    TBmxPlanReport Report;
    int16_t Status = 0;
  };

  // Parses the query, prepares it against a context over A, B and C and
  // plans it; by default every temporary index is made at once, so that the
  // ranges over them are seen on these small tables.
  TPlanned Plan(const std::string& sql, bool ranges, TBmxPlanPolicy policy = {true}) {
    TSqlParser parser;
    parser.SetText(U(sql));
    Commands.push_back(parser.ParseFirstStatement(F.Session));
    auto* query = dynamic_cast<TBmxSqlQuery*>(Commands.back().get());
    EXPECT_TRUE(query) << sql;
    TPlanned planned;
    if (!query) return planned;
    planned.Select = query->GetTableExpression()->GetSelectExpression();
    auto context = std::make_unique<TBmxDbContext>(F.Session, false);
    for (TModelRelation* t : Tables)
      for (const std::u16string& name : planned.Select->GetTableList())
        if (U(t->GetName()) == name) context->AddAccessor(new TBmxAccessor(F.Handle, uint16_t(F.SlotOf(*t)), "planner"));
    auto result = std::make_unique<TBmxResultSet>(F.Session, "Result");
    TBmxDbContext* ctx = context.get();
    result->SetContext(std::move(context));
    planned.Select->Optimize();
    planned.Select->PreparePhase1(ctx, 0);
    planned.Select->PreparePhase2(ctx, 0, {});
    planned.Status = CreateQueryExecutionPlan(*planned.Select, *result, ranges, &planned.Report, policy);
    if (result->GetPlan()) result->GetPlan()->SetSearchCondition(planned.Select->GetSearchCondition());
    planned.Result = result.get();
    Results.push_back(std::move(result));
    return planned;
  }

  // The record numbers of A, B and C (0 on no record) of every row, sorted.
  std::vector<TCombo> Rows(TBmxResultSet& result) {
    std::vector<TCombo> rows;
    TBmxQueryExecutionPlan& plan = *result.GetPlan();
    plan.Reset();
    while (plan.FindNext() && rows.size() < 5000) {
      TCombo c;
      for (TModelRelation* t : Tables) {
        TBmxAccessor* a = result.GetAccessor(uint16_t(F.SlotOf(*t)));
        c.push_back(!a || a->StandsOnNoRecord() ? 0 : std::max(a->GetRecordNo(), 0));
      }
      rows.push_back(c);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::string Name(uint16_t slot) { return F.Session->GetRelation(slot)->GetName(); }

  // One line per relation that has predicates or an index: "A: K4[2..2]
  // V2(B)[B.V..] -> ByVK", "temp" for an index the planner made.
  std::string Describe(const TPlanned& p) {
    std::string s;
    for (const TBmxPlannedRelation& r : p.Report.Relations) {
      if (r.Predicates.empty() && r.IndexNo < 0) continue;
      TBmxRelation* relation = F.Session->GetRelation(r.Slot);
      if (!s.empty()) s += "; ";
      s += Name(r.Slot) + ":";
      for (const TBmxPlannedPredicate& e : r.Predicates) {
        s += " " + relation->GetFieldName(e.Column) + std::to_string(e.Strength);
        if (e.Join) s += "(" + Name(e.Partner) + ")";
        s += "[" + Utf8(e.Lower) + ".." + Utf8(e.Upper) + "]";
      }
      if (r.IndexNo >= 0) {
        const std::string name = relation->GetIndexFile(uint8_t(r.IndexNo))->GetIndexName();
        s += " -> " + (relation->GetIndexKind(name) == tikTemporary ? std::string("temp") : name);
      }
    }
    return s;
  }

  // The plan's order of relations by name.
  std::string PlanOrder(TBmxResultSet& result) {
    std::string s;
    for (int32_t i = 0; i < result.GetPlan()->GetRltnCount(); ++i) s += Name(result.GetPlan()->GetRltnIdx(i));
    return s;
  }

  TSessionFixture F;
  std::unique_ptr<TBmxLocalEvalSession> Host;
  TBmxEvalSessionProvider Previous;
  std::vector<TModelRelation*> Tables;
  std::vector<std::unique_ptr<TBmxSqlCommand>> Commands;
  std::vector<std::unique_ptr<TBmxResultSet>> Results;
};

struct TPlanCase {
  std::string Sql;
  std::string Order;     // the plan's relations, left to right
  std::string Expected;  // Describe of the planner's decisions
};

const TPlanCase kCases[] = {
    // An equality outweighs a strict bound on the same column.
    {"SELECT * FROM A WHERE A.K = 2 AND A.K > 1", "A", "A: K4[2..2] -> ByK"},
    // Two one-sided bounds make a closed range.
    {"SELECT * FROM A WHERE A.K > 1 AND A.K < 4", "A", "A: K3[1..4] -> ByK"},
    {"SELECT * FROM A WHERE A.K BETWEEN 1 AND 3", "A", "A: K3[1..3] -> ByK"},
    // A disjunction bounds nothing.
    {"SELECT * FROM A WHERE A.K = 1 OR A.V = 2", "A", ""},
    // A strict bound against a text orders nothing; against a number it does.
    {"SELECT * FROM A WHERE A.S > 'M'", "A", ""},
    {"SELECT * FROM A WHERE A.K > 2", "A", "A: K1[2..] -> ByK"},
    {"SELECT * FROM A WHERE 3 < A.K", "A", "A: K1[3..] -> ByK"},
    // NOT (=) is no bound; NOT (<) is >=.
    {"SELECT * FROM A WHERE NOT (A.K = 1)", "A", ""},
    {"SELECT * FROM A WHERE NOT (A.K < 1)", "A", "A: K2[1..] -> ByK"},
    // A leading column of a composite index; both columns bounded.
    {"SELECT * FROM A WHERE A.V = 3", "A", "A: V4[3..3] -> ByVK"},
    {"SELECT * FROM A WHERE A.V = 2 AND A.K >= 1", "A", "A: V4[2..2] K2[1..] -> ByVK"},
    // LIKE bounds by the pattern's prefix; no index on S, so a temporary one.
    {"SELECT * FROM A WHERE A.S LIKE 'ap%'", "A",
     "A: S3[LIKELOWER('ap%', '')..LIKEUPPER('ap%', '')] -> temp"},
    {"SELECT * FROM A WHERE A.S LIKE 'ap!%%' ESCAPE '!'", "A",
     "A: S3[LIKELOWER('ap!%%', '!')..LIKEUPPER('ap!%%', '!')] -> temp"},
    // The two strongest predicates make the candidate; an index that
    // starts with other columns, or only with the first, does not serve it.
    {"SELECT * FROM B WHERE B.V > 3", "B", "B: V1[3..] -> temp"},
    {"SELECT * FROM B WHERE B.V <= 5 AND B.K = 2", "B", "B: K4[2..2] V2[..5] -> temp"},
    // An index that bounds more columns beats the candidate; its descending
    // column takes its keys from the upper bound to the lower.
    {"SELECT * FROM B WHERE B.K = 2 AND B.S = 'apple' AND B.V BETWEEN 3 AND 6", "B",
     "B: K4[2..2] S4['apple'..'apple'] V3[3..6] -> ByKSVDown"},
    // Joins: the relation met later is bounded by the earlier one's row.
    {"SELECT * FROM A JOIN B ON A.K = B.K", "AB", "B: K4(A)[A.K..A.K] -> ByK"},
    // Every column of the index bound by the other side's row (texts that
    // differ only in case, NULLs on both sides), and all but the last of a
    // composite one (the descending column left open).
    {"SELECT * FROM A JOIN B ON B.S = A.S", "AB", "B: S4(A)[A.S..A.S] -> temp"},
    {"SELECT * FROM A JOIN B ON B.K = A.K AND B.S = A.S", "AB", "B: K4(A)[A.K..A.K] S4(A)[A.S..A.S] -> ByKSVDown"},
    // The heavier side goes first.
    {"SELECT * FROM A JOIN B ON A.K = B.K WHERE B.V = 2", "BA",
     "A: K4(B)[B.K..B.K] -> ByK; B: V4[2..2] -> temp"},
    {"SELECT * FROM A, B WHERE A.K = B.K AND A.V = 2", "AB",
     "A: V4[2..2] -> ByVK; B: K4(A)[A.K..A.K] -> ByK"},
    // No index on C: a temporary one, bounded by B's row.
    {"SELECT * FROM A JOIN B ON A.K = B.K JOIN C ON B.V = C.K", "BAC",
     "A: K4(B)[B.K..B.K] -> ByK; C: K4(B)[B.V..B.V] -> temp"},
    // Outer joins: the preserved side is never bounded by the ON condition.
    {"SELECT * FROM A LEFT JOIN B ON A.K = B.K AND A.V = 1", "AB", "B: K4(A)[A.K..A.K] -> ByK"},
    // Here B weighs nothing (its predicate may not bound it) and stays
    // after A, so A cannot be bounded by B's row either.
    {"SELECT * FROM A RIGHT JOIN B ON A.K = B.K AND B.V = 2", "AB", ""},
    // Equal weights turn a right outer join around: A goes first.
    {"SELECT * FROM B RIGHT JOIN A ON A.K = B.K WHERE A.V = 2", "AB",
     "A: V4[2..2] -> ByVK; B: K4(A)[A.K..A.K] -> ByK"},
    {"SELECT * FROM A FULL JOIN B ON A.K = B.K AND A.V = 1", "AB", ""},
    // WHERE bounds either side of an outer join, the null-safe equality
    // only a side that is never extended by NULLs.
    {"SELECT * FROM A LEFT JOIN B ON A.K = B.K WHERE B.V > 4", "AB", "B: K4(A)[A.K..A.K] V1[4..] -> temp"},
    {"SELECT * FROM A LEFT JOIN B ON A.K = B.K WHERE B.V = A.V OR B.V IS NULL AND A.V IS NULL", "AB",
     "B: K4(A)[A.K..A.K] -> ByK"},
};

TEST(QueryPlanner, CasesChooseTheirRangesAndGiveTheRowsOfThePlanWithoutRanges) {
  TPlannerWorld w;
  for (const TPlanCase& c : kCases) {
    SCOPED_TRACE(c.Sql);
    TPlannerWorld::TPlanned ranged = w.Plan(c.Sql, true);
    ASSERT_TRUE(ranged.Result && ranged.Result->GetPlan());
    EXPECT_GE(ranged.Status, 0);
    EXPECT_EQ(w.Describe(ranged), c.Expected);
    EXPECT_EQ(w.PlanOrder(*ranged.Result), c.Order);
    TPlannerWorld::TPlanned plain = w.Plan(c.Sql, false);
    const std::vector<TCombo> expected = w.Rows(*plain.Result);
    EXPECT_EQ(w.Rows(*ranged.Result), expected);
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

// A relation read over a range that decides a condition is not checked by
// it row by row: the WHERE condition of a query of that relation alone or
// of that relation in a join it leads (where no outer join pairs the other
// rows with none of its records), the ON condition of the join whose right
// side it is. Everywhere else
// every candidate is checked. Either way the rows are those of the plan
// without ranges (K and V hold NULLs, which no deciding range may let in,
// not even one open on a side).
TEST(QueryPlanner, ARangeThatDecidesAConditionSkipsItsCheck) {
  struct TCase {
    std::string Sql;
    bool Decides;
  };
  const TCase cases[] = {
      {"SELECT * FROM A WHERE A.K BETWEEN 1 AND 3", true},
      {"SELECT * FROM A WHERE A.K = 2", true},
      {"SELECT * FROM A WHERE 3 >= A.K AND A.K >= 1", true},
      {"SELECT * FROM A WHERE A.V = 2 AND A.K BETWEEN 1 AND 4", true},
      {"SELECT * FROM A WHERE A.K BETWEEN 0 AND 4 AND A.V = 0", true},
      // Open on one side: the range starts (ends) at the column's smallest
      // (largest) value, above its NULLs.
      {"SELECT * FROM A WHERE A.K <= 3", true},
      {"SELECT * FROM A WHERE A.K >= 2", true},
      {"SELECT * FROM A WHERE A.V = 2 AND A.K >= 1", true},
      // Strict bounds over integers: x > c from c + 1, x < c up to c - 1,
      // also where c lies just past the column's ends.
      {"SELECT * FROM A WHERE A.K > 1 AND A.K < 4", true},
      {"SELECT * FROM A WHERE A.K < 3", true},
      {"SELECT * FROM A WHERE 2 < A.K", true},
      {"SELECT * FROM A WHERE A.K > 2 AND A.K <= 4", true},
      {"SELECT * FROM A WHERE A.K < 2147483648", true},
      {"SELECT * FROM A WHERE A.K > -2147483649", true},
      {"SELECT * FROM A WHERE A.V = 0 AND A.K < 5", true},
      // No row at all: ranges that hold nothing (one of both bounds of
      // the same text, moved), a bound at or past the column's end, which
      // cannot be moved (the condition is checked on what the range holds).
      {"SELECT * FROM A WHERE A.K > 3 AND A.K < 3", false},
      {"SELECT * FROM A WHERE A.K > 3 AND A.K < 4", false},
      {"SELECT * FROM A WHERE A.K >= 3 AND A.K < 3", false},
      {"SELECT * FROM A WHERE A.K < -2147483648", false},
      {"SELECT * FROM A WHERE A.K > 2147483647", false},
      {"SELECT * FROM A WHERE A.K > 9223372036854775807", false},
      {"SELECT * FROM A WHERE A.K < -2147483649", false},
      // A second predicate on the column, a negation.
      {"SELECT * FROM A WHERE A.K = 2 AND A.K >= 1", false},
      {"SELECT * FROM A WHERE A.K < 4 AND A.K <= 3", false},
      {"SELECT * FROM A WHERE NOT (A.K < 1) AND A.K <= 3", false},
      // Bounds that do not key exactly: a NULL, a number beyond the
      // column (the range ends at the column's end, the rows are checked).
      {"SELECT * FROM A WHERE A.K BETWEEN NULL AND 3", false},
      {"SELECT * FROM A WHERE A.K < NULL", false},
      {"SELECT * FROM A WHERE A.K = 5000000000", false},
      {"SELECT * FROM A WHERE A.K >= -5000000000", false},
      {"SELECT * FROM A WHERE A.K <= 5000000000", false},
      {"SELECT * FROM A WHERE A.K BETWEEN 2 AND 5000000000", false},
      {"SELECT * FROM A WHERE A.K BETWEEN -5000000000 AND 3", false},
      // A column the range does not cover, a text column.
      {"SELECT * FROM A WHERE A.K BETWEEN 1 AND 3 AND A.S = 'apple'", false},
      {"SELECT * FROM A WHERE A.S = 'apple'", false},
      // Joins: the inner relation's range from the outer row's column.
      {"SELECT * FROM A JOIN B ON A.K = B.K", true},
      {"SELECT * FROM A LEFT JOIN B ON B.K = A.K", true},
      // A predicate on the outer relation.
      {"SELECT * FROM A LEFT JOIN B ON A.K = B.K AND A.V = 1", false},
      // One-sided and strict bounds from the outer row (a NULL there keys
      // nothing exactly: its rows are checked).
      {"SELECT * FROM A JOIN B ON A.K >= B.K", true},
      {"SELECT * FROM A JOIN B ON B.K < A.K", true},
      {"SELECT * FROM A LEFT JOIN B ON B.K > A.K", true},
      // WHERE of the relation a join starts from: its range decides it
      // for every pair, also under a left outer join.
      {"SELECT * FROM A JOIN B ON A.K = B.K WHERE A.K BETWEEN 1 AND 3", true},
      {"SELECT * FROM A LEFT JOIN B ON A.V = B.V WHERE A.K BETWEEN 0 AND 2", true},
      {"SELECT * FROM A JOIN B ON A.K = B.K WHERE A.K < 3", true},
      {"SELECT * FROM A LEFT JOIN B ON A.V = B.V WHERE A.K > 1", true},
      // Not where a right outer join may pair B's rows with no record of
      // A, or where WHERE compares with the later relation or names it.
      {"SELECT * FROM A RIGHT JOIN B ON A.V = B.V WHERE A.K BETWEEN 0 AND 2", false},
      {"SELECT * FROM A RIGHT JOIN B ON A.V = B.V WHERE A.K < 3", false},
      {"SELECT * FROM A, B WHERE A.K = B.K AND A.V = 2", false},
      {"SELECT * FROM A, B WHERE A.K = B.V AND A.K BETWEEN 1 AND 3", false},
      {"SELECT * FROM A JOIN B ON A.K = B.K WHERE A.K BETWEEN 1 AND 3 AND B.V = 2", false},
  };
  TPlannerWorld w;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TPlannerWorld::TPlanned ranged = w.Plan(c.Sql, true);
    ASSERT_TRUE(ranged.Result && ranged.Result->GetPlan());
    TPlannerWorld::TPlanned plain = w.Plan(c.Sql, false);
    const std::vector<TCombo> expected = w.Rows(*plain.Result);
    EXPECT_EQ(w.Rows(*ranged.Result), expected);
    // Every candidate passed the WHERE and ON conditions of its rows once
    // they are checked; where a range decides, only the rows of an outer
    // row with a NULL key (a bound that keys nothing exactly) are.
    const TBmxQueryExecutionPlan& plan = *ranged.Result->GetPlan();
    if (c.Decides) {
      EXPECT_FALSE(expected.empty());
      EXPECT_LT(plan.GetConditionCount(), plan.GetCandidateCount());
    } else {
      EXPECT_GE(plan.GetConditionCount(), plan.GetCandidateCount());
    }
  }
}

// Over a descending column the range runs from the largest value down: a
// strict or open side of the condition moves the other end of its keys.
// D (K, V, W) has an index on K, V and W descending, which serves a
// condition on all three better than one the planner would make; the rows
// are those of the plan without ranges (W holds NULLs, which sort at the
// end of such a column).
TEST(QueryPlanner, ARangeOverADescendingColumnDecidesStrictAndOpenBounds) {
  struct TCase {
    std::string Sql;
    bool Decides;
  };
  const TCase cases[] = {
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W < 4", true},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W >= 3", true},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W > 0 AND D.W <= 4", true},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W < 2147483648", true},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W > -2147483649", true},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W > 3 AND D.W < 3", false},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W > 2147483647", false},
      {"SELECT * FROM D WHERE D.K = 1 AND D.V = 1 AND D.W <= 5000000000", false},
      {"SELECT * FROM A LEFT JOIN D ON D.K = 1 AND D.V = 1 AND D.W < A.K", true},
      {"SELECT * FROM A LEFT JOIN D ON D.K = 0 AND D.V = 1 AND A.V <= D.W", true},
  };
  TPlannerWorld w;
  TModelRelation& d = w.F.AddRelation("D", {TColumn("K", bctLongInt, 0, cdfMayBeNull),
                                            TColumn("V", bctLongInt, 0, cdfMayBeNull),
                                            TColumn("W", bctLongInt, 0, cdfMayBeNull)});
  w.Tables.push_back(&d);
  for (int i = 0; i < 24; ++i) {
    std::vector<uint8_t> record = d.NewRecord();
    TPlannerWorld::Put(d, record, 1, i % 2);
    TPlannerWorld::Put(d, record, 2, (i / 2) % 2);
    TPlannerWorld::Put(d, record, 3, (i * 5) % 7 == 6 ? -1 : (i * 5) % 7);
    ASSERT_GE(d.AppendRecord(record, nullptr), 0);
  }
  ASSERT_GE(d.AddIndex("ByKVWDown", "K, V, -W", false, 100, nullptr), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TPlannerWorld::TPlanned ranged = w.Plan(c.Sql, true, TBmxPlanPolicy{false});
    ASSERT_TRUE(ranged.Result && ranged.Result->GetPlan());
    EXPECT_NE(w.Describe(ranged).find("-> ByKVWDown"), std::string::npos) << w.Describe(ranged);
    TPlannerWorld::TPlanned plain = w.Plan(c.Sql, false);
    const std::vector<TCombo> expected = w.Rows(*plain.Result);
    EXPECT_EQ(w.Rows(*ranged.Result), expected);
    const TBmxQueryExecutionPlan& plan = *ranged.Result->GetPlan();
    if (c.Decides) {
      EXPECT_FALSE(expected.empty());
      EXPECT_LT(plan.GetConditionCount(), plan.GetCandidateCount());
    } else {
      EXPECT_GE(plan.GetConditionCount(), plan.GetCandidateCount());
    }
  }
}

// The temporary index that bounds C by B's row is made while planning,
// once, however often the statement runs and however many outer rows it
// meets.
TEST(QueryPlanner, ATemporaryIndexIsMadeOncePerStatement) {
  TPlannerWorld w;
  const int16_t before = w.C().GetLastIndexNo();
  TPlannerWorld::TPlanned p = w.Plan("SELECT * FROM A JOIN B ON A.K = B.K JOIN C ON B.V = C.K", true);
  ASSERT_TRUE(p.Result);
  EXPECT_EQ(p.Status, before + 1);
  EXPECT_EQ(w.C().GetLastIndexNo(), before + 1);
  const std::size_t rows = w.Rows(*p.Result).size();
  ASSERT_GT(rows, 0u);
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(p.Result->Recalc(), 0);
    EXPECT_EQ(std::size_t(p.Result->GetRecordCount()), rows);
  }
  EXPECT_EQ(w.C().GetLastIndexNo(), before + 1);
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql {
namespace {

int Rounds() {
  const char* soak = std::getenv("BMX_PLANNER_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 150;
}

// Without being told to, the planner makes a temporary index only where it
// pays: a join's inner relation at once when the rows before it are enough
// to read it whole more often than an index costs, a constant range by the
// run at which reading the relation whole has cost as much as the index,
// never a join over a few rows. Every run gives the rows of the plan
// without ranges.
TEST(QueryPlanner, TemporaryIndexesAreMadeWhereTheyPay) {
  struct TCase {
    const char* Sql;
    int AddedRows;    // to C's 12
    bool AtOnce;      // made while planning
    bool Deferred;    // left to a run
    int MadeAtRun;    // the first run that made it; 0 for none of four
  };
  const TCase cases[] = {
      {"SELECT * FROM C WHERE C.K = 2", 0, false, true, 0},
      {"SELECT * FROM C WHERE C.K = 2", 20000, false, true, 4},
      {"SELECT * FROM A JOIN C ON A.K = C.K", 0, false, false, 0},
      {"SELECT * FROM A JOIN C ON A.K = C.K", 20000, true, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Sql) + " over " + std::to_string(12 + c.AddedRows));
    TPlannerWorld w;
    for (int i = 0; i < c.AddedRows; ++i) {
      std::vector<uint8_t> record = w.C().NewRecord();
      TPlannerWorld::Put(w.C(), record, 1, 6 + i % 5000);
      TPlannerWorld::Put(w.C(), record, 2, i % 11);
      ASSERT_GE(w.C().AppendRecord(record, nullptr), 0);
    }
    const int16_t before = w.C().GetLastIndexNo();
    TPlannerWorld::TPlanned p = w.Plan(c.Sql, true, TBmxPlanPolicy{});
    ASSERT_TRUE(p.Result);
    EXPECT_EQ(w.C().GetLastIndexNo(), c.AtOnce ? before + 1 : before);
    const TBmxPlannedRelation& planned = p.Report.Relations.back();
    EXPECT_EQ(planned.Deferred, c.Deferred);
    TPlannerWorld::TPlanned plain = w.Plan(c.Sql, false, TBmxPlanPolicy{});
    ASSERT_EQ(plain.Result->Recalc(), 0);
    const int32_t expected = plain.Result->GetRecordCount();
    int madeAt = 0;
    for (int run = 1; run <= 4; ++run) {
      ASSERT_EQ(p.Result->Recalc(), 0);
      EXPECT_EQ(p.Result->GetRecordCount(), expected);
      if (madeAt == 0 && w.C().GetLastIndexNo() > (c.AtOnce ? before + 1 : before)) madeAt = run;
    }
    EXPECT_EQ(madeAt, c.MadeAtRun);
    EXPECT_LE(w.C().GetLastIndexNo(), before + 1);
  }
}

// Random conjunctions over every join kind: whatever ranges the planner
// sets, the rows are those of the plan without ranges.
TEST(QueryPlanner, RandomQueriesGiveTheRowsOfThePlanWithoutRanges) {
  TPlannerWorld w;
  std::mt19937 random(11);
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(*(items.begin() + random() % items.size()));
  };
  auto constant = [&]() { return std::to_string(int(random() % 12) - 1); };
  auto predicate = [&]() -> std::string {
    const std::string t = pick({"A", "B"});
    const std::string op = pick({"=", "<", "<=", ">", ">=", "<>"});
    switch (random() % 7) {
      case 0: return t + ".K " + op + " " + constant();
      case 1: return constant() + " " + op + " " + t + ".V";
      case 2: return t + ".S LIKE '" + pick({"ap%", "b%", "%a", "Ap_ex", "apple"}) + "'";
      case 3: return t + ".V BETWEEN " + constant() + " AND " + constant();
      case 4: return "NOT (" + t + ".V " + op + " " + constant() + ")";
      case 5: return "A.V " + op + " B.K";
      default: return t + ".K IS NULL";
    }
  };
  for (int round = 0; round < Rounds(); ++round) {
    std::string sql = "SELECT * FROM " + pick({"A JOIN B ON A.K = B.K", "A LEFT JOIN B ON A.K = B.K",
                                                "A RIGHT JOIN B ON A.K = B.K", "A FULL JOIN B ON A.K = B.K",
                                                "A, B", "B LEFT JOIN A ON B.V = A.K"});
    if (sql.find(" ON ") != std::string::npos && random() % 2) sql += " AND " + predicate();
    const int conjuncts = int(random() % 4);
    for (int i = 0; i < conjuncts; ++i) sql += (i == 0 ? " WHERE " : random() % 5 == 0 ? " OR " : " AND ") + predicate();
    SCOPED_TRACE(sql);
    TPlannerWorld::TPlanned ranged = w.Plan(sql, true);
    TPlannerWorld::TPlanned plain = w.Plan(sql, false);
    ASSERT_TRUE(ranged.Result && plain.Result);
    EXPECT_EQ(w.Rows(*ranged.Result), w.Rows(*plain.Result));
  }
}

}  // namespace
}  // namespace brenmox::bmxsql

namespace brenmox::bmxsql::testing {

// The queries of the case table, which the statements run once more on
// engine tables against SQLite.
std::vector<std::string> PlannerCaseQueries() {
  std::vector<std::string> queries;
  for (const TPlanCase& c : kCases) queries.push_back(c.Sql);
  return queries;
}

}  // namespace brenmox::bmxsql::testing
