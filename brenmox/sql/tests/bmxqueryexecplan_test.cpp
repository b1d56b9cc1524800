// The query execution plan against a model: random small tables with NULLs
// and duplicate keys, joined two and three ways by every join kind, through
// links (index ranges on the detail) and ON conditions, with WHERE
// conditions, index ranges and fixed records. The multiset of row
// combinations must equal that of a nested loop over plain vectors, with
// restart skipping on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxqueryexecplan.h"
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

using TValue = std::optional<int>;
// An empty optional is SQL NULL. The model's comparisons and its IS NULL tests rest on that.
struct TRow {
  TValue K, V;
};
// Record numbers of A, B and C; 0 where a relation stands on no record.
using TCombo = std::array<int32_t, 3>;
using TPredicate = std::function<bool(const TCombo&)>;

// A comparison with NULL counts as false. That stands in for SQL's unknown only because the
// modelled conditions join comparisons with AND and OR and never negate one.
bool Less(TValue a, TValue b) { return a && b && *a < *b; }
// Two NULLs are not equal here, as in SQL. Comparing the optionals directly would call two empty
// ones equal and join the NULL keys.
bool Equal(TValue a, TValue b) { return a && b && *a == *b; }

// Three relations A, B, C (K LongInt, V LongInt, both nullable) with
// indexes on A.K, A.V and B.K; C has none unless asked for, so that a link
// to it makes a temporary one.
class TWorld {
public:
  // The seed fixes the tables: indexC draws nothing from the generator, so the same seed gives the
  // same rows with or without C's index. The indexes are added while the relations are still
  // empty, so the appends below have to fill them.
  explicit TWorld(std::mt19937& random, bool indexC = false) {
    const char* names[] = {"A", "B", "C"};
    for (int r = 0; r < 3; ++r) {
      TModelRelation& t = F.AddRelation(names[r], {TColumn("K", bctLongInt, 0, cdfMayBeNull),
                                                   TColumn("V", bctLongInt, 0, cdfMayBeNull)});
      Relations[r] = &t;
      Slots[r] = uint16_t(F.SlotOf(t));
    }
    // The constructor checks with EXPECT because ASSERT returns from the function around it, which
    // a constructor does not allow.
    EXPECT_GE(Relations[0]->AddIndex("ByK", "K", false, 100, nullptr), 0);
    VIndex = Relations[0]->AddIndex("ByV", "V", false, 100, nullptr);
    EXPECT_GE(VIndex, 0);
    EXPECT_GE(Relations[1]->AddIndex("ByK", "K", false, 100, nullptr), 0);
    if (indexC) {
      EXPECT_GE(Relations[2]->AddIndex("ByK", "K", false, 100, nullptr), 0);
    }
    KFields[0] = KFields[1] = KFields[2] = TIndexVector{};
    // Index 0 of A is ByK, so iv[0] describes column K. All three relations have K as their first
    // column, which lets the one field description serve as link field for each of them. The
    // entries after the first stay zero.
    const TLongIndexVector& iv = Relations[0]->GetIndexFile(0)->GetIV();
    for (auto& fields : KFields) fields[0] = iv[0];
    // Values are 0 to 3, and one draw in five is NULL. With at most five rows a relation, repeated
    // keys and NULL keys turn up often.
    auto value = [&]() -> TValue {
      const int v = int(random() % 5);
      return v == 4 ? TValue() : TValue(v);
    };
    for (int r = 0; r < 3; ++r) {
      // Between 0 and 5 rows, so empty relations take part in the joins too.
      const int count = int(random() % 6);
      for (int i = 0; i < count; ++i) {
        // Braces evaluate from left to right, so K is drawn before V with any compiler. Arguments
        // in parentheses would not promise that, and a seed could then mean different tables.
        TRow row{value(), value()};
        // The model row is stored in the order of the appends, so record number n is Rows[r][n -
        // 1]. K() and V() depend on this; skipping or reordering an append would shift every later
        // row.
        Rows[r].push_back(row);
        std::vector<uint8_t> record = Relations[r]->NewRecord();
        Put(*Relations[r], record, 1, row.K);
        Put(*Relations[r], record, 2, row.V);
        EXPECT_GE(Relations[r]->AppendRecord(record, nullptr), 0);
      }
    }
    Context = std::make_unique<TBmxDbContext>(F.Session, false);
    for (uint16_t slot : Slots) Context->AddAccessor(new TBmxAccessor(F.Handle, slot, "plan"));
    // Comparisons compute with the session's interpreter.
    bmxcoresolver::RegisterBmxLanguage();
    Host = std::make_unique<TBmxLocalEvalSession>(*F.Session);
    // The provider is one setting outside this object, so the old one is kept and put back by the
    // destructor. The lambda holds this, so the world must stay at its address while it is
    // installed.
    Previous = SetBmxEvalSessionProvider(
        [this](int16_t session) -> TBmxEvalSession* { return session == F.Handle ? Host.get() : nullptr; });
    bmxcoresolver::OpenLanguage(F.Services());
  }
  // The body runs before any member is destroyed, so the language closes while the provider, Host
  // and the session still work. Only then is the earlier provider put back, before Host goes.
  ~TWorld() {
    bmxcoresolver::CloseLanguage(F.Services());
    SetBmxEvalSessionProvider(std::move(Previous));
  }
  TWorld(const TWorld&) = delete;
  TWorld& operator=(const TWorld&) = delete;

  // Columns count from 1: 1 is K, 2 is V. A failed ASSERT leaves only Put, and the caller goes on
  // to append the record.
  static void Put(TModelRelation& t, std::vector<uint8_t>& record, int32_t column, TValue v) {
    TBmxVariant value;
    if (v)
      BmxVariantSetInt64Value(value, *v);
    else
      BmxVariantSetNullValue(value);
    ASSERT_GE(t.PutField(record, column, value), 0);
  }

  // A relation on record 0 reads as NULL in each column, so a row that an outer join extends
  // satisfies IS NULL and fails every comparison.
  TValue K(const TCombo& c, int r) const { return c[r] > 0 ? Rows[r][std::size_t(c[r] - 1)].K : TValue(); }
  TValue V(const TCombo& c, int r) const { return c[r] > 0 ? Rows[r][std::size_t(c[r] - 1)].V : TValue(); }
  int32_t Count(int r) const { return int32_t(Rows[r].size()); }

  // Empty text gives a null pointer, which the tests pass on as "no condition". The condition is
  // prepared against Context, and the plan gets only a raw pointer, so the caller keeps the result
  // alive while the plan runs.
  std::unique_ptr<TBmxSearchCondition> Condition(const std::string& text) {
    if (text.empty()) return nullptr;
    TSqlParser parser;
    parser.SetText(U(text));
    auto condition = parser.ParseSearchCondition(F.Session);
    condition->Prepare(Context.get(), 0);
    return condition;
  }
  // Used for the bounds of an index range. Unlike ParseSearchCondition, ParseExpression is not
  // given the session, so InitParsing hands it over first.
  std::unique_ptr<TBmxExpression> Expression(const std::string& text) {
    TSqlParser parser;
    parser.SetText(U(text));
    parser.InitParsing(F.Session);
    auto e = parser.ParseExpression();
    e->Prepare(Context.get(), 0, {});
    return e;
  }

  // Declared first and so destroyed last: Context and Host were made from its session.
  TSessionFixture F;
  std::array<TModelRelation*, 3> Relations{};
  std::array<uint16_t, 3> Slots{};
  std::array<TIndexVector, 3> KFields{};
  int16_t VIndex = -1;
  std::array<std::vector<TRow>, 3> Rows;
  std::unique_ptr<TBmxDbContext> Context;
  std::unique_ptr<TBmxLocalEvalSession> Host;
  TBmxEvalSessionProvider Previous;
};

// The nested loop: joins the combinations so far with relation r.
std::vector<TCombo> ModelJoin(const std::vector<TCombo>& left, const TWorld& w, int r, TBmxJoinType type,
                              const TPredicate& on) {
  // Each combination in left must still have 0 at r. Starting from the single combination {0, 0,
  // 0} with tjtNone lists the rows of the first relation: {1, 0, 0}, {2, 0, 0} and so on.
  std::vector<TCombo> out;
  std::vector<bool> rightMatched(std::size_t(w.Count(r)), false);
  for (const TCombo& l : left) {
    bool matched = false;
    for (int32_t n = 1; n <= w.Count(r); ++n) {
      TCombo c = l;
      c[r] = n;
      // For tjtNone every pair counts and the condition is not called, so callers may pass nullptr
      // with that type.
      if (type != tjtNone && !on(c)) continue;
      matched = true;
      // A right record counts as matched if any left combination met it, so the unmatched ones are
      // known only after the outer loop.
      rightMatched[std::size_t(n - 1)] = true;
      out.push_back(c);
    }
    // The left combination goes out unchanged, with r still at 0. If {2, 0, 0} finds no B row, a
    // left outer join gives {2, 0, 0}; with B empty this happens to every left row.
    if (!matched && (type == tjtLeftOuterJoin || type == tjtFullOuterJoin)) out.push_back(l);
  }
  if (type == tjtRightOuterJoin || type == tjtFullOuterJoin)
    for (int32_t n = 1; n <= w.Count(r); ++n)
      if (!rightMatched[std::size_t(n - 1)]) {
        // All relations joined so far stand on no record, not just the last one: an unmatched C
        // record 3 comes out as {0, 0, 3}.
        TCombo c{0, 0, 0};
        c[r] = n;
        out.push_back(c);
      }
  return out;
}

// Walks the plan from the start, so it can be called again on the same plan. Only the first
// relations of A, B, C are read, and the others stay 0. A negative record number is taken as 0,
// the model's mark for no record.
std::vector<TCombo> Rows(TBmxQueryExecutionPlan& plan, const TWorld& w, int relations) {
  std::vector<TCombo> rows;
  plan.Reset();
  while (plan.FindNext()) {
    TCombo c{0, 0, 0};
    for (int r = 0; r < relations; ++r) c[r] = std::max(plan.GetAccessor(w.Slots[r])->GetRecordNo(), 0);
    rows.push_back(c);
    // Three relations of five rows give at most 5 * 5 * 5 = 125 combinations in a cross join. The
    // limit ends a walk that would not stop by itself and lets the comparison fail instead.
    if (rows.size() > 10000) break;
  }
  // The order of the walk is not part of the check. Duplicates are kept, so equal sorted vectors
  // mean equal multisets.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// An empty predicate keeps all rows. The result is sorted as Rows() sorts its own, so the two can
// be compared directly.
std::vector<TCombo> Filtered(std::vector<TCombo> rows, const TPredicate& where) {
  std::erase_if(rows, [&](const TCombo& c) { return where && !where(c); });
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Text goes to the parser and Model to the nested loop; both must state the same condition. Empty
// text goes with a null Model.
struct TWhere {
  std::string Text;
  std::function<bool(const TWorld&, const TCombo&)> Model;
};

// The last condition also accepts the rows of a right or full outer join that have no A record,
// since A.V is NULL there.
const std::vector<TWhere>& TwoWayConditions() {
  static const std::vector<TWhere> conditions = {
      {"", nullptr},
      {"A.V > 1", [](const TWorld& w, const TCombo& c) { return Less(1, w.V(c, 0)); }},
      {"A.V > 0 AND B.V < 3",
       [](const TWorld& w, const TCombo& c) { return Less(0, w.V(c, 0)) && Less(w.V(c, 1), 3); }},
      {"B.V = 1 OR A.V IS NULL", [](const TWorld& w, const TCombo& c) { return Equal(w.V(c, 1), 1) || !w.V(c, 0); }},
  };
  return conditions;
}

const std::vector<TBmxJoinType> kJoinTypes = {tjtNone, tjtInnerJoin, tjtLeftOuterJoin, tjtRightOuterJoin,
                                              tjtFullOuterJoin};

// The environment variable lengthens the run. Unset it means 25 rounds; a text that is no number
// reads as 0 and is raised to one round.
int Rounds() {
  const char* soak = std::getenv("BMX_PLAN_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 25;
}

TEST(QueryPlan, TwoRelationsJoinLikeANestedLoop) {
  for (int seed = 0; seed < Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    TWorld w(random);
    auto linkEqual = [&](const TCombo& c) { return Equal(w.K(c, 0), w.K(c, 1)); };
    for (TBmxJoinType type : kJoinTypes)
      for (bool link : {false, true})
        for (const TWhere& where : TwoWayConditions())
          for (bool skipping : {true, false}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " type " + std::to_string(type) + (link ? " link" : " on") +
                         " where " + where.Text + (skipping ? " skipping" : ""));
            // The ON condition is made only for the form that uses it. For tjtNone both values of
            // link build the same plan without a condition.
            auto on = w.Condition(link || type == tjtNone ? "" : "A.K = B.K");
            TBmxQueryExecutionPlan plan(w.F.Session);
            // A build lists operands before the operator that joins them, in postfix order,
            // between BeginBuild and EndBuild. The search condition and the skipping are set on
            // the finished plan.
            plan.BeginBuild(w.Context.get());
            plan.AddRelation(w.Slots[0]);
            plan.AddRelation(w.Slots[1]);
            if (link && type != tjtNone)
              plan.AddOperator(type, w.Slots[1], w.KFields[0], w.KFields[1], w.Slots[0]);
            else
              plan.AddOperator(type, on.get());
            plan.EndBuild();
            auto condition = w.Condition(where.Text);
            plan.SetSearchCondition(condition.get());
            plan.SetRestartSkipping(skipping);
            // The inner call lists A's rows and the outer one joins B. The link and the ON
            // condition both mean A.K = B.K, so one predicate models the two forms.
            const std::vector<TCombo> expected = Filtered(
                ModelJoin(ModelJoin({TCombo{0, 0, 0}}, w, 0, tjtNone, nullptr), w, 1, type, linkEqual),
                where.Model ? TPredicate([&](const TCombo& c) { return where.Model(w, c); }) : nullptr);
            EXPECT_EQ(Rows(plan, w, 2), expected);
          }
  }
}

TEST(QueryPlan, ThreeRelationsJoinLikeANestedLoop) {
  const std::vector<TWhere> conditions = {
      {"", nullptr},
      {"A.V > 1", [](const TWorld& w, const TCombo& c) { return Less(1, w.V(c, 0)); }},
      {"B.V < C.V", [](const TWorld& w, const TCombo& c) { return Less(w.V(c, 1), w.V(c, 2)); }},
      {"A.V = 2 OR C.K IS NULL", [](const TWorld& w, const TCombo& c) { return Equal(w.V(c, 0), 2) || !w.K(c, 2); }},
  };
  for (int seed = 100; seed < 100 + Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    TWorld w(random);
    // C joins B by K (link through a temporary index, or ON), or A by V.
    for (TBmxJoinType first : kJoinTypes)
      for (TBmxJoinType second : kJoinTypes)
        for (int joinC : {0, 1, 2})
          for (const TWhere& where : conditions)
            for (bool skipping : {true, false}) {
              SCOPED_TRACE("seed " + std::to_string(seed) + " types " + std::to_string(first) + "/" +
                           std::to_string(second) + " C by " + std::to_string(joinC) + " where " + where.Text +
                           (skipping ? " skipping" : ""));
              auto onB = w.Condition("A.K = B.K");
              // joinC 0 and 1 state the same equality, once as ON and once as a link, so they
              // share a model predicate. Only 2 ties C to A, past the join between A and B.
              auto onC = w.Condition(joinC == 2 ? "A.V = C.V" : "B.K = C.K");
              TBmxQueryExecutionPlan plan(w.F.Session);
              plan.BeginBuild(w.Context.get());
              plan.AddRelation(w.Slots[0]);
              plan.AddRelation(w.Slots[1]);
              // Placed before C is added, this operator joins A and B, and the next one joins that
              // result with C.
              plan.AddOperator(first, first == tjtNone ? nullptr : onB.get());
              plan.AddRelation(w.Slots[2]);
              if (joinC == 1 && second != tjtNone)
                plan.AddOperator(second, w.Slots[2], w.KFields[1], w.KFields[2], w.Slots[1]);
              else
                plan.AddOperator(second, second == tjtNone ? nullptr : onC.get());
              plan.EndBuild();
              auto condition = w.Condition(where.Text);
              plan.SetSearchCondition(condition.get());
              plan.SetRestartSkipping(skipping);
              auto ab = ModelJoin(ModelJoin({TCombo{0, 0, 0}}, w, 0, tjtNone, nullptr), w, 1, first,
                                  [&](const TCombo& c) { return Equal(w.K(c, 0), w.K(c, 1)); });
              auto abc = ModelJoin(ab, w, 2, second, [&](const TCombo& c) {
                return joinC == 2 ? Equal(w.V(c, 0), w.V(c, 2)) : Equal(w.K(c, 1), w.K(c, 2));
              });
              const auto expected =
                  Filtered(abc, where.Model ? TPredicate([&](const TCombo& c) { return where.Model(w, c); })
                                            : nullptr);
              EXPECT_EQ(Rows(plan, w, 3), expected);
            }
  }
}

// A condition that fails because of the second relation moves that
// relation on: the third is not stepped through for it.
TEST(QueryPlan, RestartSkippingStepsOverTheLaterRelations) {
  for (int seed = 500; seed < 500 + Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    TWorld w(random);
    int32_t candidates[2] = {0, 0};
    std::vector<TCombo> rows[2];
    for (int skipping = 0; skipping < 2; ++skipping) {
      TBmxQueryExecutionPlan plan(w.F.Session);
      plan.BeginBuild(w.Context.get());
      for (uint16_t slot : w.Slots) plan.AddRelation(slot);
      plan.AddOperator(tjtNone, nullptr);
      plan.AddOperator(tjtNone, nullptr);
      plan.EndBuild();
      // Only B, the middle relation, can make this fail, so what skipping saves is the steps
      // through C.
      auto condition = w.Condition("B.V > 1");
      plan.SetSearchCondition(condition.get());
      plan.SetRestartSkipping(skipping == 1);
      // The walk has to come first, because the candidate count read next is what it leaves
      // behind.
      rows[skipping] = Rows(plan, w, 3);
      candidates[skipping] = plan.GetCandidateCount();
    }
    EXPECT_EQ(rows[1], rows[0]);
    int32_t failing = 0;
    // A NULL in B.V fails the condition as well and is counted here.
    for (const TRow& row : w.Rows[1]) failing += Less(1, row.V) ? 0 : 1;
    const int32_t c = w.Count(2);
    // Off, every combination is a candidate; on, a failing B row is one.
    EXPECT_EQ(candidates[0], w.Count(0) * w.Count(1) * c);
    // With 2 rows in A, 3 in B of which 1 fails, and 4 in C, the walk without skipping meets 2 * 3
    // * 4 = 24 candidates and the one with it 2 * (2 * 4 + 1) = 18. An empty C leaves no
    // combination to check, so a failing B row then counts nothing.
    EXPECT_EQ(candidates[1], w.Count(0) * ((w.Count(1) - failing) * c + (c > 0 ? failing : 0)));
  }
}

// A join on the right side of a right or full outer join is walked with the
// sides exchanged, so that the matched records are those of one relation.
TEST(QueryPlan, OuterJoinWithAJoinOnItsRightSide) {
  for (int seed = 200; seed < 200 + Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    TWorld w(random);
    for (TBmxJoinType type : {tjtRightOuterJoin, tjtFullOuterJoin}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " type " + std::to_string(type));
      auto onBC = w.Condition("B.K = C.K");
      auto onA = w.Condition("A.V = B.V");
      TBmxQueryExecutionPlan plan(w.F.Session);
      plan.BeginBuild(w.Context.get());
      plan.AddRelation(w.Slots[0]);
      plan.AddRelation(w.Slots[1]);
      plan.AddRelation(w.Slots[2]);
      // With A, B and C listed, the first operator joins the last two, B and C; the second joins A
      // with that pair.
      plan.AddOperator(tjtInnerJoin, onBC.get());
      plan.AddOperator(type, onA.get());
      plan.EndBuild();
      // Model: (B join C) left-joined from the right, then A's side.
      std::vector<TCombo> bc;
      // ModelJoin adds a single relation on the right, so this shape, with a join there, is
      // modelled by hand.
      for (int32_t b = 1; b <= w.Count(1); ++b)
        for (int32_t c = 1; c <= w.Count(2); ++c)
          if (Equal(w.Rows[1][std::size_t(b - 1)].K, w.Rows[2][std::size_t(c - 1)].K)) bc.push_back({0, b, c});
      std::vector<TCombo> expected;
      // Matches are noted per pair of B and C, not per B record, since one B record may stand in
      // several pairs.
      std::vector<bool> used(bc.size(), false);
      for (int32_t a = 1; a <= w.Count(0); ++a) {
        bool matched = false;
        for (std::size_t i = 0; i < bc.size(); ++i)
          if (Equal(w.Rows[0][std::size_t(a - 1)].V, w.Rows[1][std::size_t(bc[i][1] - 1)].V)) {
            expected.push_back({a, bc[i][1], bc[i][2]});
            matched = used[i] = true;
          }
        // A row of A without a partner survives only the full join. The unmatched pairs below are
        // kept by both types.
        if (!matched && type == tjtFullOuterJoin) expected.push_back({a, 0, 0});
      }
      for (std::size_t i = 0; i < bc.size(); ++i)
        if (!used[i]) expected.push_back(bc[i]);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Rows(plan, w, 3), expected);
    }
  }
}

// Index ranges from bound expressions and fixed records give the rows the
// condition alone gives.
TEST(QueryPlan, RangesAndFixedRecordsKeepTheRowsOfTheCondition) {
  // An empty bound leaves its side open, and both bounds are inclusive. Over integers "A.V >= 2"
  // is modelled as 1 < v. The last case has its bounds crossed, so its range holds nothing.
  struct TCase {
    std::string Lower, Upper, Where;
    std::function<bool(TValue)> Model;
  };
  const std::vector<TCase> cases = {
      {"2", "", "A.V >= 2", [](TValue v) { return Less(1, v); }},
      {"", "2", "A.V <= 2", [](TValue v) { return Less(v, 3); }},
      {"1", "1", "A.V = 1", [](TValue v) { return Equal(v, 1); }},
      {"3", "1", "A.V >= 3 AND A.V <= 1", [](TValue) { return false; }},
  };
  for (int seed = 300; seed < 300 + Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    TWorld w(random);
    for (const TCase& c : cases)
      for (TBmxJoinType type : kJoinTypes)
        for (bool ranged : {true, false}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " " + c.Where + " type " + std::to_string(type) +
                       (ranged ? " ranged" : ""));
          TBmxQueryExecutionPlan plan(w.F.Session);
          auto on = w.Condition("A.K = B.K");
          plan.BeginBuild(w.Context.get());
          plan.AddRelation(w.Slots[0]);
          plan.AddRelation(w.Slots[1]);
          plan.AddOperator(type, type == tjtNone ? nullptr : on.get());
          plan.EndBuild();
          if (ranged) {
            // The lower bound comes first, then the upper; a null entry is an open side. The
            // expressions are moved into the call.
            std::vector<std::unique_ptr<TBmxExpression>> bounds;
            bounds.push_back(c.Lower.empty() ? nullptr : w.Expression(c.Lower));
            bounds.push_back(c.Upper.empty() ? nullptr : w.Expression(c.Upper));
            ASSERT_TRUE(plan.SetIndexRange(w.Slots[0], w.VIndex, std::move(bounds)));
          }
          auto condition = w.Condition(c.Where);
          // The condition stays set beside the range. Under a right or full join, a B row whose A
          // row lies outside the range could come out without an A record; its A.V is NULL, and
          // each of the conditions rejects that.
          plan.SetSearchCondition(condition.get());
          auto all = ModelJoin(ModelJoin({TCombo{0, 0, 0}}, w, 0, tjtNone, nullptr), w, 1, type,
                               [&](const TCombo& x) { return Equal(w.K(x, 0), w.K(x, 1)); });
          EXPECT_EQ(Rows(plan, w, 2), Filtered(all, [&](const TCombo& x) { return c.Model(w.V(x, 0)); }));
        }
    // A fixed record yields its own combinations, again after a reset.
    for (int32_t fixed = 1; fixed <= w.Count(0); ++fixed) {
      TBmxQueryExecutionPlan plan(w.F.Session);
      plan.BeginBuild(w.Context.get());
      plan.AddRelation(w.Slots[0]);
      plan.AddRelation(w.Slots[1]);
      plan.AddOperator(tjtLeftOuterJoin, w.Slots[1], w.KFields[0], w.KFields[1], w.Slots[0]);
      plan.EndBuild();
      ASSERT_TRUE(plan.SetFixedRecordFor(w.Slots[0], fixed));
      // The model starts from the one fixed row instead of all of A. As the join is left outer, at
      // least one combination is expected for each record.
      auto expected = ModelJoin({TCombo{fixed, 0, 0}}, w, 1, tjtLeftOuterJoin,
                                [&](const TCombo& x) { return Equal(w.K(x, 0), w.K(x, 1)); });
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Rows(plan, w, 2), expected);
      EXPECT_EQ(Rows(plan, w, 2), expected);
    }
  }
}

// A link's temporary index stays while its plan lives: a statement that
// finds every index number taken may drop only the temporary indexes that
// no plan reads; the plan's hold goes with the plan.
TEST(QueryPlan, ALinkIndexOutlivesAStatementThatRunsOutOfIndexNumbers) {
  std::mt19937 random{700};
  TWorld w(random);
  TModelRelation& c = *w.Relations[2];
  // V then K: no index of C starts so, so asking for it makes one.
  TLongIndexVector byVK{};
  // Both entries start as K's field; changing the column number of the first to 2 turns it into V.
  byVK[0] = byVK[1] = w.KFields[0][0];
  byVK[0].ColumnNo = 2;
  std::string linkIndex;
  {
    // The block ends the plan's life before the last check, which expects the hold on the index to
    // be gone.
    TBmxQueryExecutionPlan plan(w.F.Session);
    plan.BeginBuild(w.Context.get());
    plan.AddRelation(w.Slots[0]);
    plan.AddRelation(w.Slots[2]);
    plan.AddOperator(tjtInnerJoin, w.Slots[2], w.KFields[0], w.KFields[2], w.Slots[0]);
    plan.EndBuild();
    const auto expected =
        Filtered(ModelJoin(ModelJoin({TCombo{0, 0, 0}}, w, 0, tjtNone, nullptr), w, 2, tjtInnerJoin,
                           [&](const TCombo& x) { return Equal(w.K(x, 0), w.K(x, 2)); }),
                 nullptr);
    // Rows() reads a run of relations starting at A, and this plan has A and C but not B, so the
    // combinations are built here with 0 in the middle.
    auto rows = [&] {
      std::vector<TCombo> out;
      plan.Reset();
      while (plan.FindNext() && out.size() < 100)
        out.push_back(TCombo{plan.GetAccessor(w.Slots[0])->GetRecordNo(), 0,
                             plan.GetAccessor(w.Slots[2])->GetRecordNo()});
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(rows(), expected);
    for (int16_t n = c.GetFirstIndexNo(); n <= c.GetLastIndexNo(); ++n)
      if (const TBmxIndexFile* index = c.GetIndexFile(uint8_t(n)))
        if (c.GetIndexKind(index->GetIndexName()) == tikTemporary) linkIndex = index->GetIndexName();
    // The later checks find the index by this name, so without one there is nothing to test.
    ASSERT_FALSE(linkIndex.empty());
    // The link walks that index whatever order C's cursor is left in.
    ASSERT_GE(plan.GetAccessor(w.Slots[2])->SetAccess(NummerZgr, -1), 0);
    // Every other number is taken by an index no one may drop on the way.
    for (int i = 0; i < 64 && c.AddIndex("Fill" + std::to_string(i), "V", false, 100, nullptr) >= 0; ++i) {
    }
    // With no number free, the request for an index on V and K must fail rather than take the one
    // the plan reads. The checks after it show that the index is still there and gives the same
    // rows.
    EXPECT_LT(c.FindIndexNo(byVK, false, true), 0);
    EXPECT_GE(c.GetIndexNo(linkIndex), 0);
    EXPECT_EQ(rows(), expected);
  }
  EXPECT_FALSE(c.IsIndexHeld(linkIndex));
}

// The plan of the link model: the primary relation fixed to one record, its
// details joined through their links, left outer for the model's outer
// relations, the context put into the plan's order.
TEST(QueryPlan, LinkModelWalksTheDetailsOfTheFixedRecord) {
  // Twice the rounds, because the seed's parity decides whether C has an index and each half
  // should get a full share.
  for (int seed = 400; seed < 400 + 2 * Rounds(); ++seed) {
    std::mt19937 random{uint32_t(seed)};
    // The model's tree takes a static link only through an index of the
    // detail; without one (every other seed) the detail stays out of the
    // tree and the plan still joins it by the link.
    const bool indexC = seed % 2 == 0;
    TWorld w(random, indexC);
    TBmxAdlModel& model = *w.F.Session->GetAdlModel();
    model.SetPrimaryRltnIdx(w.Slots[0]);
    ASSERT_EQ(model.SetStaticLink(u"$A[K]=$B[K]", false), 0);
    ASSERT_EQ(model.SetStaticLink(u"$B[K]=$C[K]", false), 0);
    for (bool outer : {false, true}) {
      TBmxRltnIdxSet outerSet;
      if (outer) outerSet.set(w.Slots[2]);
      model.SetOuterRelations(outerSet);
      // The expected join types follow the set the model reports, not the one passed in above.
      const TBmxRltnIdxSet& joinedOuter = model.GetOuterRelations();
      TBmxRltnIdxSet slots;
      for (uint16_t slot : w.Slots) slots.set(slot);
      for (int32_t fixed = 1; fixed <= w.Count(0); ++fixed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " record " + std::to_string(fixed) + (outer ? " outer" : "") +
                     (indexC ? "" : " no index"));
        TBmxQueryExecutionPlan plan(w.F.Session);
        plan.InitFromAdlModel(&model, w.Context.get(), slots);
        EXPECT_EQ(plan.GetRelationVector(), (std::vector<uint16_t>{w.Slots[0], w.Slots[1], w.Slots[2]}));
        // From the second record on, the context arrives in the reversed order set further down,
        // so this shows that the plan really puts its own order in place.
        for (int p = 0; p < 3; ++p) EXPECT_EQ(w.Context->GetOrder()[std::size_t(p)], int16_t(w.Slots[std::size_t(p)]));
        plan.SetFixedRecord(w.Slots[0], fixed);
        auto type = [&](int r) { return joinedOuter.test(w.Slots[std::size_t(r)]) ? tjtLeftOuterJoin : tjtInnerJoin; };
        auto ab = ModelJoin({TCombo{fixed, 0, 0}}, w, 1, type(1),
                            [&](const TCombo& c) { return Equal(w.K(c, 0), w.K(c, 1)); });
        auto abc =
            ModelJoin(ab, w, 2, type(2), [&](const TCombo& c) { return Equal(w.K(c, 1), w.K(c, 2)); });
        std::sort(abc.begin(), abc.end());
        EXPECT_EQ(Rows(plan, w, 3), abc);

        // The walk of a link aggregate is that plan, started from the
        // primary's current record; it gives the context's order back.
        TBmxDbContext::TOrder reversed = w.Context->GetOrder();
        // An order unlike the plan's makes it visible if the scan leaves its own behind. It is
        // compared only after the block, when the scan has been destroyed.
        std::reverse(reversed.begin(), reversed.begin() + 3);
        w.Context->SetOrder(reversed);
        TBmxLocalEvalSession& host = *w.Host;
        // The scan is not told a record number; it takes the one this accessor stands on.
        ASSERT_EQ(w.Context->GetAccessor(w.Slots[0])->GotoRecord(fixed), 0);
        {
          std::unique_ptr<TBmxLinkScan> scan = host.CreateLinkScan();
          ASSERT_TRUE(scan);
          TBmxRltnIdxSet details;
          details.set(w.Slots[1]);
          details.set(w.Slots[2]);
          ASSERT_EQ(scan->Init(host.FindContext(w.Context.get()), w.Slots[0], details), 0);
          scan->Reset();
          std::vector<TCombo> walked;
          while (scan->FindNext()) {
            TCombo c{0, 0, 0};
            for (int r = 0; r < 3; ++r)
              c[std::size_t(r)] = std::max(w.Context->GetAccessor(w.Slots[std::size_t(r)])->GetRecordNo(), 0);
            walked.push_back(c);
          }
          std::sort(walked.begin(), walked.end());
          EXPECT_EQ(walked, abc);
        }
        EXPECT_EQ(w.Context->GetOrder(), reversed);
      }
    }
  }
}

TEST(QueryPlan, BuildErrorsAndTexts) {
  std::mt19937 random(7);
  TWorld w(random);
  TBmxQueryExecutionPlan plan(w.F.Session);
  plan.BeginBuild(w.Context.get());
  plan.AddRelation(w.Slots[0]);
  plan.AddRelation(w.Slots[1]);
  // A link between relations that are not one on each side.
  try {
    // C was not added to this build, so the link has no operand for one of its sides.
    plan.AddOperator(tjtInnerJoin, w.Slots[2], w.KFields[0], w.KFields[2], w.Slots[0]);
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid link");
  }
  // A new BeginBuild drops the relations of the failed build, so the same plan object can be used
  // again.
  plan.BeginBuild(w.Context.get());
  plan.AddRelation(w.Slots[0]);
  plan.AddRelation(w.Slots[1]);
  plan.AddOperator(tjtLeftOuterJoin, w.Slots[1], w.KFields[0], w.KFields[1], w.Slots[0]);
  plan.EndBuild();
  // A link is found from either side, whichever relation is named first.
  EXPECT_TRUE(plan.HasLink(w.Slots[0], w.Slots[1]));
  EXPECT_TRUE(plan.HasLink(w.Slots[1], w.Slots[0]));
  EXPECT_FALSE(plan.HasLink(w.Slots[0], w.Slots[2]));
  EXPECT_EQ(plan.GetRltnPos(w.Slots[1]), 1);
  EXPECT_EQ(plan.GetRltnPos(w.Slots[2]), -1);
  plan.Reset();
  EXPECT_EQ(testing::Utf8(plan.GetExpressionText()), "A\nLJ B(K)");
  // The context follows the plan's order.
  EXPECT_EQ(w.Context->GetOrder()[0], int16_t(w.Slots[0]));
  // A copy walks the same rows.
  TBmxQueryExecutionPlan copy(plan);
  // Plan and copy use the same context, but each call walks to its end before the other begins, so
  // they do not disturb each other.
  EXPECT_EQ(Rows(copy, w, 2), Rows(plan, w, 2));
  // An unfinished build is refused.
  plan.BeginBuild(w.Context.get());
  plan.AddRelation(w.Slots[0]);
  plan.AddRelation(w.Slots[1]);
  // Two relations without an operator leave two operands unjoined, so there is no single tree to
  // finish.
  EXPECT_THROW(plan.EndBuild(), platform::Exception);
}

}  // namespace
}  // namespace brenmox::bmxsql
