// The result set relation over small in-memory tables: TOP and stable
// sorting against a stable sort of the same records, live edits reaching
// the base table, deletions in each base relation of a join (the moved last
// record included) leaving every row on its own records, rows read after a
// base record changed, emptying a live result, outer-join rows without a
// detail, column lookup and row walking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/sql/bmxqueryexecplan.h"
#include "brenmox/sql/bmxresultset.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TColumn;
using brenmox::testing::TModelRelation;
using brenmox::testing::TSessionFixture;
using testing::U;

using TValue = std::optional<int32_t>;

// Tables A and B (K, V: LongInt, nullable). V numbers each record so that
// a row read back names the records it stands on.
class TResultWorld {
public:
  TResultWorld() {
    for (const char* name : {"A", "B"}) {
      TModelRelation& t = F.AddRelation(name, {TColumn("K", bctLongInt, 0, cdfMayBeNull),
                                               TColumn("V", bctLongInt, 0, cdfMayBeNull)});
      Tables.push_back(&t);
    }
    bmxcoresolver::RegisterBmxLanguage();
    Host = std::make_unique<TBmxLocalEvalSession>(*F.Session);
    Previous = SetBmxEvalSessionProvider(
        [this](int16_t session) -> TBmxEvalSession* { return session == F.Handle ? Host.get() : nullptr; });
    bmxcoresolver::OpenLanguage(F.Services());
  }
  ~TResultWorld() {
    Results.clear();
    bmxcoresolver::CloseLanguage(F.Services());
    SetBmxEvalSessionProvider(std::move(Previous));
  }
  TResultWorld(const TResultWorld&) = delete;
  TResultWorld& operator=(const TResultWorld&) = delete;

  TModelRelation& A() { return *Tables[0]; }
  TModelRelation& B() { return *Tables[1]; }
  uint16_t Slot(TModelRelation& t) { return uint16_t(F.SlotOf(t)); }

  void Append(TModelRelation& t, TValue k, TValue v) {
    std::vector<uint8_t> record = t.NewRecord();
    Put(t, record, 1, k);
    Put(t, record, 2, v);
    ASSERT_GE(t.AppendRecord(record, nullptr), 0);
  }
  static void Put(TModelRelation& t, std::vector<uint8_t>& record, int32_t column, TValue v) {
    TBmxVariant value;
    if (v)
      BmxVariantSetInt64Value(value, *v);
    else
      BmxVariantSetNullValue(value);
    ASSERT_GE(t.PutField(record, column, value), 0);
  }

  struct TQuery {
    std::vector<TModelRelation*> Relations;  // joined left to right
    TBmxJoinType Join = tjtNone;
    std::string On;
    std::string Where;
    std::string Order;
    int32_t Top = 0;
    // Adds a calculated column "A.V * 10" (or this text) after the data
    // columns.
    bool Calculated = false;
    std::u16string CalculatedText = u"A.V * 10";
    // The first relation is walked over this index (-1: record order).
    int16_t WalkIndex = -1;
  };

  // A result set with the columns K and V of every relation, filled.
  TBmxResultSet& Make(const TQuery& q, int16_t* recalc = nullptr) {
    auto context = std::make_unique<TBmxDbContext>(F.Session, false);
    for (TModelRelation* t : q.Relations) context->AddAccessor(new TBmxAccessor(F.Handle, Slot(*t), "result"));
    auto result = std::make_unique<TBmxResultSet>(F.Session, "Result");
    TBmxDbContext* ctx = context.get();
    result->SetContext(std::move(context));
    auto plan = std::make_unique<TBmxQueryExecutionPlan>(F.Session);
    plan->BeginBuild(ctx);
    plan->AddRelation(Slot(*q.Relations[0]));
    for (std::size_t i = 1; i < q.Relations.size(); ++i) {
      plan->AddRelation(Slot(*q.Relations[i]));
      Conditions.push_back(Condition(q.On, ctx));
      plan->AddOperator(q.Join, Conditions.back().get());
    }
    plan->EndBuild();
    if (q.WalkIndex >= 0) {
      EXPECT_TRUE(plan->SetIndex(Slot(*q.Relations[0]), q.WalkIndex));
    }
    Conditions.push_back(Condition(q.Where, ctx));
    plan->SetSearchCondition(Conditions.back().get());
    result->SetQueryExecutionPlan(std::move(plan));
    TBmxColumnDefs columns;
    TBmxColumnOrigins origins;
    for (TModelRelation* t : q.Relations)
      for (int32_t c = 1; c <= 2; ++c) {
        auto def = t->GetColumnDef(c)->Clone();
        def->Name = t->GetName() + "_" + t->GetFieldName(c);
        columns.Add(std::move(def));
        auto origin = std::make_unique<TBmxColumnOrigin>();
        origin->BaseRltnIdx = Slot(*t);
        origin->BaseFieldNo = c;
        origins.push_back(std::move(origin));
      }
    if (q.Calculated) {
      columns.Add(TBmxColumnDef::CreateColumnDef(bctLongInt, "Tenfold", cdfMayBeNull));
      auto origin = std::make_unique<TBmxColumnOrigin>();
      origin->Kind = qckCalculated;
      origin->Calculation = std::make_unique<TBmxSqlCalculation>(&F.Services(), q.CalculatedText);
      origin->Calculation->Prepare(ctx);
      origins.push_back(std::move(origin));
    }
    result->SetSchema(columns, std::move(origins));
    EXPECT_EQ(result->SetSortOrder(q.Order), 0) << q.Order;
    result->SetTopCount(q.Top);
    const int16_t r = result->Recalc();
    if (recalc)
      *recalc = r;
    else
      EXPECT_EQ(r, 0);
    EXPECT_EQ(result->Open(false), 0);
    Results.push_back(std::move(result));
    return *Results.back();
  }

  std::unique_ptr<TBmxSearchCondition> Condition(const std::string& text, TBmxDbContext* context) {
    if (text.empty()) return nullptr;
    TSqlParser parser;
    parser.SetText(U(text));
    auto condition = parser.ParseSearchCondition(F.Session);
    condition->Prepare(context, 0);
    return condition;
  }

  // Every row as the values of its columns (nullopt for null).
  static std::vector<std::vector<TValue>> Read(TBmxResultSet& result) {
    std::vector<std::vector<TValue>> rows;
    std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
    for (int32_t row = 1; row <= result.GetRecordCount(); ++row) {
      EXPECT_EQ(result.ReadRecord(row, record), 0);
      std::vector<TValue> values;
      for (int32_t c = 1; c <= result.GetColumnCount(); ++c) {
        int32_t v = 0;
        values.push_back(result.GetInt32(record, c, v) ? TValue(v) : TValue());
      }
      rows.push_back(values);
    }
    return rows;
  }

  TSessionFixture F;
  std::vector<TModelRelation*> Tables;
  std::unique_ptr<TBmxLocalEvalSession> Host;
  TBmxEvalSessionProvider Previous;
  std::vector<std::unique_ptr<TBmxSearchCondition>> Conditions;
  std::vector<std::unique_ptr<TBmxResultSet>> Results;
};

TEST(ResultSet, TopAndSortKeepThePlansOrderAmongEqualKeys) {
  TResultWorld w;
  // Keys with ties and a null; V numbers the records 1 to 10.
  const std::array<TValue, 10> keys = {3, 1, 2, 3, TValue(), 1, 3, 2, 1, 3};
  for (int32_t i = 0; i < 10; ++i) w.Append(w.A(), keys[std::size_t(i)], i + 1);
  struct TCase {
    std::string Order;
    int32_t Top;
  };
  const TCase cases[] = {{"", 0},      {"", 3},       {"A.K", 0},  {"A.K", 3},
                         {"-A.K", 4},  {"A.K, -A.V", 5}, {"-A.V", 0}, {"A.K", 20}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("order '" + c.Order + "' top " + std::to_string(c.Top));
    // The model: records in plan (record) order, stably sorted.
    std::vector<int32_t> records = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto key = [&](int32_t r) { return keys[std::size_t(r - 1)]; };
    // Nulls sort first, as in an index.
    auto less = [](TValue a, TValue b) { return !a ? bool(b) : (b && *a < *b); };
    if (c.Order == "A.K") std::stable_sort(records.begin(), records.end(), [&](int32_t x, int32_t y) {
        return less(key(x), key(y));
      });
    if (c.Order == "-A.K") std::stable_sort(records.begin(), records.end(), [&](int32_t x, int32_t y) {
        return less(key(y), key(x));
      });
    if (c.Order == "A.K, -A.V") std::stable_sort(records.begin(), records.end(), [&](int32_t x, int32_t y) {
        return less(key(x), key(y)) || (key(x) == key(y) && x > y);
      });
    if (c.Order == "-A.V") std::reverse(records.begin(), records.end());
    if (c.Top > 0 && std::size_t(c.Top) < records.size()) records.resize(std::size_t(c.Top));
    TBmxResultSet& result = w.Make({{&w.A()}, tjtNone, "", "", c.Order, c.Top, true});
    std::vector<std::vector<TValue>> expected;
    for (int32_t r : records) expected.push_back({key(r), r, r * 10});
    EXPECT_EQ(TResultWorld::Read(result), expected);
  }
}

// TOP over a sort keeps only the best rows while it reads: the rows it
// gives are the first rows of the whole sort, ties in the plan's order, for
// counts below, at and above the number of rows, over one relation and over
// a join, with rows in every order of arrival (each new row the smallest
// under "-A.V"); one table is read straight from its records unless a
// column is calculated, with and without a condition.
TEST(ResultSet, TopGivesTheFirstRowsOfTheWholeSort) {
  TResultWorld w;
  // Few distinct keys and nulls: most rows tie with others.
  for (int32_t i = 0; i < 60; ++i) w.Append(w.A(), i % 7 == 6 ? TValue() : TValue((i * 5) % 4), i + 1);
  for (int32_t i = 0; i < 8; ++i) w.Append(w.B(), TValue(i % 4), 100 + i);
  struct TCase {
    bool Join;
    std::string Order;
    std::string Where = "";
    bool Calculated = false;
  };
  const TCase cases[] = {{false, "A.K"},
                         {false, "-A.K"},
                         {false, "A.K, -A.V"},
                         {false, "-A.V"},
                         {false, "A.V"},
                         {false, "A.K", "A.V > 6"},
                         {false, "-A.K, A.V", "A.K <> 2 OR A.V < 30"},
                         {false, "A.K", "", true},
                         {false, "-A.V", "A.V > 6", true},
                         {true, "B.K"},
                         {true, "-A.K, B.V"},
                         {true, "B.V, A.K"}};
  for (const TCase& c : cases) {
    TResultWorld::TQuery query{{&w.A()}, tjtNone, "", c.Where, c.Order, 0, c.Calculated};
    if (c.Join) query = {{&w.A(), &w.B()}, tjtInnerJoin, "A.K = B.K", "", c.Order, 0};
    const auto whole = TResultWorld::Read(w.Make(query));
    ASSERT_GT(whole.size(), 40u);
    for (const int32_t top : {1, 2, 3, 17, 50, int32_t(whole.size()) - 1, int32_t(whole.size()), int32_t(whole.size()) + 5}) {
      SCOPED_TRACE(std::string(c.Join ? "join " : "") + "order '" + c.Order + "' where '" + c.Where + "'" +
                   (c.Calculated ? " calculated" : "") + " top " + std::to_string(top));
      query.Top = top;
      const auto rows = TResultWorld::Read(w.Make(query));
      const std::size_t n = std::min(whole.size(), std::size_t(top));
      EXPECT_EQ(rows, std::vector<std::vector<TValue>>(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
    }
  }
}

// A plan that walks an index in the sort's order leaves the rows unsorted:
// they come in the sort's order, with ties in the plan's order as the sort
// keeps them, TOP included; over any other index they are sorted.
TEST(ResultSet, AnIndexWalkInTheSortOrderGivesTheSortedRows) {
  TResultWorld w;
  const std::array<TValue, 10> keys = {3, 1, 2, 3, TValue(), 1, 3, 2, 1, 3};
  for (int32_t i = 0; i < 10; ++i) w.Append(w.A(), keys[std::size_t(i)], i + 1);
  ASSERT_EQ(w.A().AddIndex("ByK", "K", false, 100, nullptr), 0);
  ASSERT_EQ(w.A().AddIndex("ByKDown", "-K", false, 100, nullptr), 1);
  ASSERT_EQ(w.A().AddIndex("ByKV", "K, V", false, 100, nullptr), 2);
  struct TCase {
    int16_t Index;
    std::string Order;
    int32_t Top;
    bool Unsorted;
  };
  const TCase cases[] = {{0, "A.K", 0, true},        {0, "A.K", 4, true},       {0, "-A.K", 0, false},
                         {1, "-A.K", 0, true},       {1, "A.K", 0, false},      {0, "A.K, -A.V", 0, false},
                         {2, "A.K", 0, true},        {2, "A.K, A.V", 3, true},  {2, "A.V", 0, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.Index) + " order '" + c.Order + "' top " + std::to_string(c.Top));
    TBmxResultSet& sorted = w.Make({{&w.A()}, tjtNone, "", "", c.Order, c.Top});
    TResultWorld::TQuery walked{{&w.A()}, tjtNone, "", "", c.Order, c.Top};
    walked.WalkIndex = c.Index;
    TBmxResultSet& result = w.Make(walked);
    EXPECT_EQ(result.PlanDeliversSortOrder(), c.Unsorted);
    const auto rows = TResultWorld::Read(result), expected = TResultWorld::Read(sorted);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r][0], expected[r][0]) << "row " << r;
    if (c.Order.find('V') != std::string::npos) {
      EXPECT_EQ(rows, expected);
    }
    if (c.Unsorted) {
      TResultWorld::TQuery plain{{&w.A()}, tjtNone, "", "", "", c.Top};
      plain.WalkIndex = c.Index;
      EXPECT_EQ(rows, TResultWorld::Read(w.Make(plain)));
    }
  }
}

TEST(ResultSet, ASortItemWithoutAResultColumnIsAnUnknownIdentifier) {
  TResultWorld w;
  w.Append(w.A(), 1, 1);
  w.Append(w.B(), 1, 2);
  auto context = std::make_unique<TBmxDbContext>(w.F.Session, false);
  context->AddAccessor(new TBmxAccessor(w.F.Handle, w.Slot(w.A()), "result"));
  TBmxResultSet result(w.F.Session, "Result");
  result.SetContext(std::move(context));
  TBmxColumnDefs columns;
  columns.Add(w.A().GetColumnDef(1)->Clone());
  TBmxColumnOrigins origins;
  origins.push_back(std::make_unique<TBmxColumnOrigin>());
  origins.back()->BaseRltnIdx = w.Slot(w.A());
  origins.back()->BaseFieldNo = 1;
  result.SetSchema(columns, std::move(origins));
  EXPECT_EQ(result.SetSortOrder("A.V, A.K"), -50);
  EXPECT_EQ(w.F.Services().GetLastErrorNumber(), -50);
  EXPECT_EQ(w.F.Services().GetLastErrorDetail(), "V");
  // The item after the unknown one is still taken.
  EXPECT_EQ(result.GetSortOrder()[0].ColumnNo, 1);
  EXPECT_EQ(result.SetSortOrder(""), 0);
  EXPECT_EQ(result.GetSortOrder()[0].ColumnNo, 0);
}

// Deleting any record of either relation of a join, the last one included
// (nothing moves) and one in the middle (the last record moves into its
// number): the rows on it go, every other row still reads its own records.
TEST(ResultSet, DeletionsInEveryBaseRelationKeepEachRowOnItsRecords) {
  for (int relation : {0, 1})
    for (int32_t deleted : {1, 2, 3, 4}) {
      SCOPED_TRACE("relation " + std::to_string(relation) + " record " + std::to_string(deleted));
      TResultWorld w;
      for (int32_t i = 1; i <= 4; ++i) w.Append(w.A(), i % 2, 100 + i);
      for (int32_t i = 1; i <= 4; ++i) w.Append(w.B(), i % 2, 200 + i);
      TBmxResultSet& result = w.Make({{&w.A(), &w.B()}, tjtInnerJoin, "A.K = B.K", "", "", 0, false});
      std::vector<std::vector<TValue>> before = TResultWorld::Read(result);
      ASSERT_EQ(before.size(), 8u);
      TModelRelation& t = relation == 0 ? w.A() : w.B();
      const int32_t id = (relation == 0 ? 100 : 200) + deleted;
      std::vector<uint8_t> record = t.NewRecord();
      ASSERT_EQ(t.ReadRecord(deleted, record), 0);
      ASSERT_EQ(t.DeleteRecord(record, deleted), 0);
      std::erase_if(before, [&](const std::vector<TValue>& row) { return row[std::size_t(relation * 2 + 1)] == id; });
      EXPECT_EQ(TResultWorld::Read(result), before);
      EXPECT_EQ(result.GetRecordCount(), 6);
    }
}

// A fill keeps the records it made while its base relations read as they
// did; a row read after a base record was written, or while its read is
// set to fail, is read from the base again, alone and in a join.
TEST(ResultSet, RowsReadAfterTheFillAnswerWhatTheBaseRecordsHoldNow) {
  enum TChange { Replaced, ReadFails };
  for (const bool join : {false, true})
    for (const TChange change : {Replaced, ReadFails}) {
      SCOPED_TRACE(std::string(join ? "join" : "one table") + ", change " + std::to_string(int(change)));
      TResultWorld w;
      for (int32_t i = 1; i <= 3; ++i) w.Append(w.A(), i, 100 + i);
      for (int32_t i = 1; i <= 3; ++i) w.Append(w.B(), i, 200 + i);
      TBmxResultSet& result =
          join ? w.Make({{&w.A(), &w.B()}, tjtInnerJoin, "A.K = B.K", "", "", 0, false})
               : w.Make({{&w.A()}, tjtNone, "", "", "", 0, false});
      std::vector<std::vector<TValue>> rows = TResultWorld::Read(result);
      ASSERT_EQ(rows.size(), 3u);
      std::vector<uint8_t> record = w.A().NewRecord();
      ASSERT_EQ(w.A().ReadRecord(2, record), 0);
      switch (change) {
        case Replaced: {
          std::vector<uint8_t> changed = record;
          TResultWorld::Put(w.A(), changed, 2, 902);
          ASSERT_EQ(w.A().ReplaceRecord(record, changed, nullptr, 2), 0);
          rows[1][1] = 902;
          EXPECT_EQ(TResultWorld::Read(result), rows);
          break;
        }
        case ReadFails: {
          w.A().FailReadAt = 2;
          std::vector<uint8_t> row(std::size_t(result.GetRecordSize()), 0);
          EXPECT_EQ(result.ReadRecord(1, row), 0);
          EXPECT_NE(result.ReadRecord(2, row), 0);
          break;
        }
      }
    }
}

TEST(ResultSet, ALiveResultWritesToItsTable) {
  TResultWorld w;
  for (int32_t i = 1; i <= 5; ++i) w.Append(w.A(), i, 100 + i);
  TBmxResultSet& result = w.Make({{&w.A()}, tjtNone, "", "A.K >= 3", "", 0, false});
  ASSERT_TRUE(result.IsLive());
  EXPECT_FALSE(result.GetReadOnly());
  ASSERT_EQ(result.GetRecordCount(), 3);
  std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
  // Replace row 2 (record 4).
  ASSERT_EQ(result.ReadRecord(2, record), 0);
  result.SetInt32(record, 2, false, 999);
  std::vector<uint8_t> old = record;
  EXPECT_EQ(result.ReplaceRecord(old, record, nullptr, 2), 0);
  EXPECT_EQ(w.A().IntAt(4, 2), 999);
  // Append: a new record and a new last row; a null K stays null.
  result.SetInt32(record, 1, true, 0);
  result.SetInt32(record, 2, false, 777);
  EXPECT_EQ(result.AppendRecord(record, nullptr), 4);
  EXPECT_EQ(w.A().GetRecordCount(), 6);
  EXPECT_EQ(result.RecNoToBaseRecNo(4), 6);
  EXPECT_EQ(TResultWorld::Read(result).back(), (std::vector<TValue>{TValue(), 777}));
  // Delete row 1 (record 3): record 6 moves into 3 and row 4 follows it.
  EXPECT_EQ(result.DeleteRecord(record, 1), 0);
  EXPECT_EQ(w.A().GetRecordCount(), 5);
  EXPECT_EQ(TResultWorld::Read(result),
            (std::vector<std::vector<TValue>>{{4, 999}, {5, 105}, {TValue(), 777}}));
  EXPECT_EQ(result.RecNoToBaseRecNo(3), 3);
}

// Emptying a live result deletes the records of its rows, whatever order
// the rows are in and whether the fill kept their records beside them.
TEST(ResultSet, EmptyingALiveResultDeletesExactlyItsRecords) {
  const struct {
    const char* Where;
    const char* Order;
    bool KeepRecords;
    std::vector<int32_t> Left;
  } cases[] = {
      {"A.K = 2 OR A.K = 5 OR A.K = 9", "-A.K", true, {1, 3, 4, 6, 7, 8, 10}},
      {"A.K = 2 OR A.K = 5 OR A.K = 9", "", true, {1, 3, 4, 6, 7, 8, 10}},
      {"A.K = 2 OR A.K = 5 OR A.K = 9", "", false, {1, 3, 4, 6, 7, 8, 10}},
      {"A.K > 7", "A.V", false, {1, 2, 3, 4, 5, 6, 7}},
      {"A.K < 100", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Where) + " ordered by '" + c.Order + "'" + (c.KeepRecords ? "" : ", no records kept"));
    TResultWorld w;
    for (int32_t i = 1; i <= 10; ++i) w.Append(w.A(), i, 100 + i);
    TBmxResultSet& result = w.Make({{&w.A()}, tjtNone, "", c.Where, c.Order, 0, false});
    result.SetKeepRecords(c.KeepRecords);
    ASSERT_EQ(result.Recalc(), 0);
    const int32_t rows = result.GetRecordCount();
    ASSERT_EQ(rows, 10 - int32_t(c.Left.size()));
    // The rows read their records either way.
    std::vector<int32_t> found, expected;
    for (const std::vector<TValue>& row : TResultWorld::Read(result)) found.push_back(row.front() ? int32_t(*row.front()) : 0);
    for (int32_t k = 1; k <= 10; ++k)
      if (std::find(c.Left.begin(), c.Left.end(), k) == c.Left.end()) expected.push_back(k);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(result.ClearDat(), 0);
    EXPECT_EQ(result.GetRecordCount(), 0);
    std::vector<int32_t> left;
    for (int32_t r = 1; r <= w.A().GetRecordCount(); ++r) left.push_back(w.A().IntAt(r, 1));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.Left);
  }
}

TEST(ResultSet, AJoinIsReadOnlyAndItsOuterRowsReadEmptyDetails) {
  TResultWorld w;
  w.Append(w.A(), 1, 101);
  w.Append(w.A(), 2, 102);
  w.Append(w.B(), 1, 201);
  TBmxResultSet& result = w.Make({{&w.A(), &w.B()}, tjtLeftOuterJoin, "A.K = B.K", "", "", 0, false});
  EXPECT_TRUE(result.GetReadOnly());
  EXPECT_FALSE(result.IsLive());
  EXPECT_EQ(result.GetRights(), TBmxResultSet::ReadOnlyFlags);
  EXPECT_EQ(TResultWorld::Read(result),
            (std::vector<std::vector<TValue>>{{1, 101, 1, 201}, {2, 102, TValue(), TValue()}}));
  EXPECT_EQ(result.GetRowRecordNo(2, 1), -1);
  // Emptying what is not live is refused, and nothing is deleted.
  EXPECT_EQ(result.ClearDat(), -34);
  EXPECT_EQ(w.A().GetRecordCount(), 2);
  EXPECT_EQ(result.GetRecordCount(), 2);
}

// Rows handed as the plan finds them need not be kept: a fill that keeps
// none hands the same rows, on the same records, as one that keeps them
// all, and leaves no row behind; the numbers handed read the rows back.
TEST(ResultSet, RowsHandedWithoutBeingKeptAreThoseAKeptFillHands) {
  TResultWorld w;
  for (int32_t i = 1; i <= 30; ++i) w.Append(w.A(), i % 7, 100 + i);
  for (int32_t i = 1; i <= 20; ++i) w.Append(w.B(), i % 5, 200 + i);
  TBmxResultSet& result = w.Make({{&w.A(), &w.B()}, tjtInnerJoin, "A.K = B.K", "", "", 0, false});
  const std::size_t width = 2;
  std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
  struct THanded {
    std::vector<int32_t> Numbers;
    std::vector<std::vector<TValue>> Rows;
    int32_t Kept = 0;
  };
  auto fill = [&](bool keep) {
    THanded h;
    result.SetRowFound(
        [&](int32_t row) {
          const int32_t* handed = result.GetHandedNumbers();
          for (std::size_t p = 0; p < width; ++p)
            h.Numbers.push_back(keep ? result.GetRowRecordNo(row, int32_t(p)) : handed[p]);
          return true;
        },
        keep);
    EXPECT_EQ(result.Recalc(), 0);
    result.SetRowFound(nullptr);
    EXPECT_TRUE(result.GetRowsHanded());
    h.Kept = result.GetRecordCount();
    for (std::size_t r = 0; r < h.Numbers.size() / width; ++r) {
      EXPECT_EQ(result.ReadRowOf(h.Numbers.data() + r * width, record), 0);
      std::vector<TValue> values;
      for (int32_t c = 1; c <= result.GetColumnCount(); ++c) {
        int32_t v = 0;
        values.push_back(result.GetInt32(record, c, v) ? TValue(v) : TValue());
      }
      h.Rows.push_back(values);
    }
    return h;
  };
  const THanded kept = fill(true);
  const THanded handed = fill(false);
  std::size_t pairs = 0;
  for (int32_t i = 1; i <= 30; ++i)
    for (int32_t j = 1; j <= 20; ++j) pairs += i % 7 == j % 5 ? 1 : 0;
  ASSERT_EQ(kept.Numbers.size() / width, pairs);
  EXPECT_EQ(kept.Kept, int32_t(kept.Numbers.size() / width));
  EXPECT_EQ(handed.Kept, 0);
  EXPECT_EQ(handed.Numbers, kept.Numbers);
  EXPECT_EQ(handed.Rows, kept.Rows);
  for (const auto& row : handed.Rows) EXPECT_EQ(row[0], row[2]);
}

TEST(ResultSet, ColumnLookupAndRowWalk) {
  TResultWorld w;
  w.Append(w.A(), 1, 101);
  w.Append(w.B(), 1, 201);
  TBmxResultSet& result = w.Make({{&w.A(), &w.B()}, tjtNone, "", "", "", 0, false});
  const std::pair<const char*, int32_t> lookups[] = {
      {"$2", 2}, {"2", 2}, {"0", -10}, {"5", -10}, {"", -10}, {"$", -10}, {"b_k", 3},
      {"A.A_V", 2}, {"B.A_V", -10}, {"Nowhere", -10}, {"99999999999999", -10}};
  for (const auto& [text, column] : lookups) EXPECT_EQ(result.FindColumnReference(text), column) << text;
  EXPECT_EQ(result.GetPhysicalColumnName(3), "B.K");
  uint16_t slot = 0;
  int32_t field = 0;
  EXPECT_EQ(result.GetBaseFieldNo(4, slot, field), 1);
  EXPECT_EQ(slot, w.Slot(w.B()));
  EXPECT_EQ(field, 2);
  EXPECT_EQ(result.GetBaseFieldNo(5, slot, field), -10);
  EXPECT_EQ(result.GetFileVersion(), 5);
  EXPECT_EQ(result.GetCapacity(), 100000);
  EXPECT_EQ(result.GetPhysicalRecordNo(), -9999);
  EXPECT_EQ(result.GetFirstRecordNo(), 1);
  EXPECT_EQ(result.GetNextRecordNo(1), -19);
  EXPECT_EQ(result.GetLastRecordNo(), 1);
  EXPECT_EQ(result.RecNoToBaseRecNo(2), -1);
  EXPECT_THROW(result.NetUsers(), EBmxEngine);
  TBmxResultSet& empty = w.Make({{&w.A()}, tjtNone, "", "A.K > 5", "", 0, false});
  EXPECT_EQ(empty.GetFirstRecordNo(), -19);
  EXPECT_EQ(empty.GetLastRecordNo(), -19);
}


// A sort over a wide text column needs a key of several hundred bytes.
TEST(ResultSet, SortsOnLongTextsByTheWholeKey) {
  TResultWorld w;
  TModelRelation& t = w.F.AddRelation("L", {TColumn("T", bctWideString, 200, cdfMayBeNull)});
  std::vector<std::u16string> texts;
  for (int i = 0; i < 6; ++i) {
    // Texts that differ only after their 150th character.
    std::u16string text(150, u'x');
    text += char16_t(u'a' + (i * 5) % 6);
    texts.push_back(text);
    std::vector<uint8_t> record = t.NewRecord();
    TBmxVariant v;
    BmxVariantSetStringValue(v, text);
    ASSERT_GE(t.PutField(record, 1, v), 0);
    ASSERT_GE(t.AppendRecord(record, nullptr), 0);
  }
  auto context = std::make_unique<TBmxDbContext>(w.F.Session, false);
  context->AddAccessor(new TBmxAccessor(w.F.Handle, w.Slot(t), "result"));
  TBmxDbContext* ctx = context.get();
  TBmxResultSet result(w.F.Session, "Result");
  result.SetContext(std::move(context));
  auto plan = std::make_unique<TBmxQueryExecutionPlan>(w.F.Session);
  plan->InitFromRelation(ctx, w.Slot(t));
  result.SetQueryExecutionPlan(std::move(plan));
  TBmxColumnDefs columns;
  columns.Add(t.GetColumnDef(1)->Clone());
  TBmxColumnOrigins origins;
  origins.push_back(std::make_unique<TBmxColumnOrigin>());
  origins.back()->BaseRltnIdx = w.Slot(t);
  origins.back()->BaseFieldNo = 1;
  result.SetSchema(columns, std::move(origins));
  ASSERT_EQ(result.SetSortOrder("-L.T"), 0);
  ASSERT_EQ(result.Recalc(), 0);
  ASSERT_EQ(result.Open(false), 0);
  std::sort(texts.begin(), texts.end(), std::greater<>());
  std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
  ASSERT_EQ(result.GetRecordCount(), 6);
  for (int32_t row = 1; row <= 6; ++row) {
    ASSERT_EQ(result.ReadRecord(row, record), 0);
    std::u16string text;
    EXPECT_TRUE(result.GetWideString(record, 1, text));
    EXPECT_EQ(text, texts[std::size_t(row - 1)]) << row;
  }
}


// An error of a calculated column is the row's answer, the other columns
// are still read; an error while filling leaves the result empty and
// inactive.
TEST(ResultSet, EngineErrorsAreTheSessionsLastError) {
  TResultWorld w;
  w.Append(w.A(), 1, 28);
  w.Append(w.A(), 2, 30);
  TResultWorld::TQuery q{{&w.A()}, tjtNone, "", "", "", 0, true};
  q.CalculatedText = u"EXTRACT(DAY FROM MAKEDATEX(2023, 2, A.V))";
  TBmxResultSet& result = w.Make(q);
  std::vector<uint8_t> record(std::size_t(result.GetRecordSize()), 0);
  int32_t v = 0;
  EXPECT_EQ(result.ReadRecord(1, record), 0);
  EXPECT_TRUE(result.GetInt32(record, 3, v));
  EXPECT_EQ(v, 28);
  EXPECT_EQ(result.ReadRecord(2, record), -137);
  EXPECT_EQ(w.F.Services().GetLastErrorNumber(), -137);
  EXPECT_TRUE(result.GetInt32(record, 1, v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(result.GetInt32(record, 3, v));

  int16_t status = 0;
  TBmxResultSet& failing =
      w.Make({{&w.A()}, tjtNone, "", "EXTRACT(DAY FROM MAKEDATEX(2023, 2, A.V)) > 0", "", 0, false}, &status);
  EXPECT_EQ(status, -137);
  EXPECT_EQ(failing.GetRecordCount(), 0);
}


// A result in a slot of the session is walked and edited by an accessor
// like any table: rows in order, edits and deletions reaching the base
// table through the live result.
TEST(ResultSet, AnAccessorWalksAndEditsAResultLikeATable) {
  TResultWorld w;
  for (int32_t i = 1; i <= 5; ++i) w.Append(w.A(), i, 100 + i);
  TBmxResultSet& made = w.Make({{&w.A()}, tjtNone, "", "A.K >= 3", "", 0, false});
  // The session takes the result over for the walk and gives it back.
  std::unique_ptr<TBmxResultSet> owned;
  for (auto& r : w.Results)
    if (r.get() == &made) owned = std::move(r);
  const int16_t slot = w.F.Session->AddRelation(std::move(owned));
  ASSERT_GT(slot, 0);
  {
    TBmxAccessor walk(w.F.Handle, uint16_t(slot), "walk");
    std::vector<int64_t> seen;
    for (int16_t r = walk.First(); r >= 0; r = walk.Next()) {
      TBmxVariant v;
      ASSERT_GE(walk.GetBmxVariant(2, v), 0);
      seen.push_back(BmxVariantGetInt64(v));
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{103, 104, 105}));
    ASSERT_EQ(walk.GotoRecord(2), 0);
    ASSERT_EQ(walk.Edit(), 0);
    TBmxVariant v;
    BmxVariantSetInt64Value(v, 999);
    ASSERT_GE(walk.SetBmxVariant(2, v), 0);
    ASSERT_EQ(walk.Post(), 0);
    EXPECT_EQ(w.A().IntAt(4, 2), 999);
    ASSERT_EQ(walk.GotoRecord(1), 0);
    ASSERT_EQ(walk.DeleteRecord(), 0);
    EXPECT_EQ(w.A().GetRecordCount(), 4);
    EXPECT_EQ(made.GetRecordCount(), 2);
  }
  w.Results.push_back(std::unique_ptr<TBmxResultSet>(
      static_cast<TBmxResultSet*>(w.F.Session->RemoveRelation(slot).release())));
}

}  // namespace
}  // namespace brenmox::bmxsql
