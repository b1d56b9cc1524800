// Conditions of the language on real tables: the truth tables, every
// comparison and the index rating run from the same case tables as on the
// language's in-memory test tables; COUNTRECS, EXISTS and LINKSUM over one
// table and over linked tables (walked by the SQL query plan) are compared
// with SQLite's count, EXISTS and total over the same rows; record transfer
// between tables keeps exactly the records a compiled condition passes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <random>
#include <set>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/tests/bmxlangcases.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/tables/tests/bmxlangfixture.h"
#include "platform/clock.h"

namespace brenmox::testing {
namespace {

using cases::F;
using cases::T;
using cases::U;

// The shop: Countries, Customers linked to them, Orders linked to
// Customers; Orders' first record has Amount 10.5, Name "Pen", Qty 3.
class LangConditions : public ::testing::Test {
protected:
  // The tables are created and filled from the far end of the links: Countries before Customers,
  // Customers before Orders. A link column therefore names a table that exists already, and the
  // "1" stored in it points at a row that has been appended before.
  void SetUp() override {
    Countries = L.Create(u"Countries", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
    Customers = L.Create(u"Customers", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1),
                                        FieldSpec("City", bctString, 20), FieldSpec("Country", bctLink, 0, "Countries")});
    Orders = L.Create(u"Orders", {FieldSpec("Amount", bctFloat, 2), FieldSpec("Customer", bctLink, 0, "Customers"),
                                  FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
    // Only the last slot is asserted, because Create reports success through a slot above 0 and
    // the appends below would stop the setup on any of the three tables.
    ASSERT_GT(Orders, 0);
    ASSERT_EQ(AppendRow(*L.S, Countries, {"Germany"}), 0);
    ASSERT_EQ(AppendRow(*L.S, Customers, {"Adams", "", "Berlin", "1"}), 0);
    ASSERT_EQ(AppendRow(*L.S, Orders, {"10.5", "1", "Pen", "3"}), 0);
    ASSERT_EQ(AppendRow(*L.S, Orders, {"20.25", "1", "Ink", "7"}), 0);
    // Conditions are decided on the records the accessors currently stand on, so all three are
    // placed on their first record. For Orders that is the row 10.5, Pen, 3.
    for (int16_t slot : {Countries, Customers, Orders}) L.Accessor(slot).First();
    L.S->GetContext()->SetPrimaryRltnIdx(uint16_t(Orders));
  }
  // Runs one compiled condition on the current records. Whatever the outcome, the solver's value
  // stack has to be empty afterwards, so a leftover operand is reported at the condition that left
  // it. An error goes only to a caller that passed a pointer for it.
  bool Passt(std::string& code, uint8_t mode, int16_t* error = nullptr) {
    int16_t e = 0;
    uint16_t levels = 0;
    const bool r = L.Solver().X_Passt(0, code, mode, e, levels);
    if (error) *error = e;
    EXPECT_EQ(L.Solver().Values.GetCount(), 0);
    return r;
  }
  // Compiles the text for Orders and decides it, by default in mode 3. An evaluation error fails
  // the test here, so a false answer can't be mistaken for a condition that broke off.
  bool Holds(std::u16string_view text, uint8_t mode = 3) {
    std::string code = L.Code(text, uint16_t(Orders));
    int16_t error = 0;
    const bool r = Passt(code, mode, &error);
    EXPECT_EQ(error, 0) << platform::WideToAnsi(text);
    return r;
  }
  // Gets a three-valued answer out of two yes/no runs. Mode 2 lets both true and unknown pass, so
  // a first run that fails means F. The negation then separates the other two: not true is false
  // and fails, giving T, while not unknown is still unknown and passes, giving U.
  uint8_t Truth(std::u16string_view text) {
    std::string code = L.Code(text, uint16_t(Orders));
    if (!Passt(code, 2)) return F;
    // The brackets make the negation cover the whole text. Without them, "not" in front of "(a)
    // and (b)" could apply to the first operand alone.
    std::string negated = L.Code(u"not (" + std::u16string(text) + u")", uint16_t(Orders));
    return Passt(negated, 2) ? U : T;
  }

  TLangDb L;
  int16_t Countries = 0, Customers = 0, Orders = 0;
};

TEST_F(LangConditions, TruthTablesInBothModes) {
  const auto& operand = cases::TruthOperand;
  for (const cases::TTruthRow& row : cases::TruthRows) {
    // The operand texts are conditions themselves, so they are bracketed before "not", "and" or
    // "or" is put next to them.
    const std::u16string left = u"(" + operand[row.Left] + u")";
    EXPECT_EQ(Truth(u"not " + left), row.Not) << int(row.Left);
    for (uint8_t right = 0; right < 3; ++right) {
      const std::u16string r = u"(" + operand[right] + u")";
      EXPECT_EQ(Truth(left + u" and " + r), row.And[right]) << int(row.Left) << " and " << int(right);
      EXPECT_EQ(Truth(left + u" or " + r), row.Or[right]) << int(row.Left) << " or " << int(right);
    }
  }
  // The second table holds the plain pass or fail answers of mode 0. Here Holds compares a single
  // run, without the negation that Truth needs, and it also insists that no error came up.
  for (const cases::TAnalysisRow& row : cases::AnalysisRows) {
    const std::u16string left = u"(" + operand[row.Left] + u")";
    EXPECT_EQ(Holds(u"not " + left, 0), row.Not) << int(row.Left);
    for (uint8_t right = 0; right < 3; ++right) {
      const std::u16string r = u"(" + operand[right] + u")";
      EXPECT_EQ(Holds(left + u" and " + r, 0), row.And[right]) << int(row.Left) << " and " << int(right);
      EXPECT_EQ(Holds(left + u" or " + r, 0), row.Or[right]) << int(row.Left) << " or " << int(right);
    }
  }
}

TEST_F(LangConditions, ComparisonsOfEveryOperator) {
  for (const cases::TComparison& c : cases::Comparisons) EXPECT_EQ(Holds(c.Text), c.Holds) << platform::WideToAnsi(c.Text);
  // The second order fails what the first passes.
  L.Accessor(Orders).Next();
  EXPECT_FALSE(Holds(u"Qty = 3"));
  // The accessor now stands on the row 20.25, Ink, 7: "Ink" matches I* and 20.25 is above 20,
  // while Qty 7 fails the test for 3 above.
  EXPECT_TRUE(Holds(u"Name like 'I*' and Amount > 20"));
}

// --- Index rating -------------------------------------------------------------------------------------------

class LangIndexRating : public ::testing::Test {
protected:
  // The rows come from the shared case formulas, so the expected ratings hold here as well. The
  // indexes are added after the rows and have to take in records that are already there.
  void SetUp() override {
    Items = L.Create(u"Items", {FieldSpec("A", bctLongInt), FieldSpec("B", bctLongInt), FieldSpec("S", bctString, 20)});
    ASSERT_GT(Items, 0);
    for (int32_t i = 0; i < cases::RatingItemCount; ++i)
      ASSERT_EQ(AppendRow(*L.S, Items,
                          {std::to_string(cases::RatingItemA(i)), std::to_string(cases::RatingItemB(i)),
                           cases::RatingItemS(i)}),
                0);
    for (const cases::TRatingIndex& index : cases::RatingIndexes)
      ASSERT_GE(L.S.Table(Items)->AddIndex(index.Name, index.Definition, false, 100, nullptr), 0)
          << L.S->GetServices()->GetLastErrorMsg();
    L.S->GetContext()->SetPrimaryRltnIdx(uint16_t(Items));
  }
  // Decides the condition on the record where the Items accessor stands, which is why the callers
  // move that accessor first.
  bool Passes(std::string& code) {
    int16_t error = 0;
    uint16_t levels = 0;
    const bool r = L.Solver().X_Passt(0, code, 3, error, levels);
    EXPECT_EQ(error, 0);
    return r;
  }
  // Collects the numbers of the passing records under whatever access and range the accessor has
  // at the moment. A set is used because record-number order and index order visit the same
  // records in different sequences, and only membership is to be compared.
  std::set<int32_t> Walk(std::string& code) {
    std::set<int32_t> passed;
    TBmxAccessor& a = L.Accessor(Items);
    for (int16_t r = a.First(); r == 0; r = a.Next())
      if (Passes(code)) passed.insert(a.GetRecordNo());
    return passed;
  }

  TLangDb L;
  int16_t Items = 0;
};

// Each case is walked twice with the same code: first in record-number order as the reference,
// then through the index after the rating has set its range. A range may be wider than the
// condition, since Walk still checks each record in it, but it must not lose a record that passes.
TEST_F(LangIndexRating, RatesTheRangeAndKeepsEveryRecordThatPasses) {
  TBmxAccessor& a = L.Accessor(Items);
  TBmxRelation& relation = *a.GetRelation();
  for (const cases::TRatingCase& c : cases::RatingCases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text) + " on " + c.Index);
    // The comparison options are set before the text is compiled and stay the same for both walks
    // and the rating, so that all of them compare strings alike.
    L.S->GetServices()->CmpOptions = c.Options;
    std::string code = L.Code(c.Text, uint16_t(Items));
    a.SetAccess(NummerZgr, -1);
    const std::set<int32_t> all = Walk(code);
    // Two empty sets would be equal whatever the range did, so a case that passes no record would
    // prove nothing.
    EXPECT_FALSE(all.empty());
    const int16_t indexNo = relation.GetIndexNo(c.Index);
    ASSERT_GE(indexNo, 0);
    a.SetAccess(IndexZgr, indexNo);
    // A range left on the index would make HasRange true before the rating has done anything, so
    // the index starts without one.
    a.ClearRange();
    // Rating is switched on for this one call only. The call leaves its result in the solver's
    // priority and in the accessor's range, and the walk that follows decides the records with
    // rating off again.
    L.Solver().ActivateIndexRating(true);
    L.Solver().ClearPriority();
    EXPECT_EQ(L.Solver().TestSelektion(0, code, 0), 0);
    L.Solver().ActivateIndexRating(false);
    EXPECT_EQ(L.Solver().GetPriority(), c.Priority);
    EXPECT_EQ(a.HasRange(), c.Ranged);
    EXPECT_EQ(Walk(code), all);
    a.ClearRange();
  }
  L.S->GetServices()->CmpOptions = scoCaseSensitive;
}

// Here the accessor picks the index itself from the compiled condition, instead of being put on a
// given one as in the test before.
TEST_F(LangIndexRating, BestAccessTakesTheIndexTheRatingPrefers) {
  struct TCase {
    const char16_t* Text;
    const char* Index;  // nullptr: record-number order stays
  };
  // The first three conditions compare bare columns with constants, which an index can turn into a
  // range. In "A + B = 7" the compared value is a sum that no index holds, so the access has to
  // stay in record-number order.
  const TCase cases[] = {
      {u"A = 5 and B = 3", "ByAB"},
      {u"B from 1 upto 3", "ByBDesc"},
      {u"S like 'Ma*'", "ByS"},
      {u"A + B = 7", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    std::string code = L.Code(c.Text, uint16_t(Items));
    // The access is chosen on a separate accessor, so the fixture's own accessor on Items keeps
    // its order while this one changes to an index.
    TBmxAccessor a(L.S.Handle, uint16_t(Items), "best");
    std::set<int32_t> all;
    for (int16_t r = a.First(); r == 0; r = a.Next()) {
      // Passes decides on the fixture's accessor and not on this one, so it is moved to the same
      // record first. Without this step one and the same record would be tested over and over.
      L.Accessor(Items).GotoRecord(a.GetRecordNo());
      if (Passes(code)) all.insert(a.GetRecordNo());
    }
    a.SetBestAccess(code);
    if (c.Index) {
      EXPECT_EQ(a.GetAccessType(), IndexZgr);
      EXPECT_EQ(a.GetIndexNo(), a.GetRelation()->GetIndexNo(c.Index));
      // The right index alone is not enough: without a range the walk would still visit the whole
      // table, only in another order.
      EXPECT_TRUE(a.HasRange());
    } else {
      EXPECT_EQ(a.GetAccessType(), NummerZgr);
      EXPECT_FALSE(a.HasRange());
    }
    // The range keeps every record that passes.
    std::set<int32_t> walked;
    for (int16_t r = a.First(); r == 0; r = a.Next()) {
      L.Accessor(Items).GotoRecord(a.GetRecordNo());
      if (Passes(code)) walked.insert(a.GetRecordNo());
    }
    EXPECT_EQ(walked, all);
  }
}

// --- Scans against SQLite -------------------------------------------------------------------------------------

class LangScans : public ::testing::Test {
protected:
  // Builds the same customers and orders twice, in the tables and in an in-memory SQLite database,
  // so the expected results are computed by SQLite and not written down by hand.
  void SetUp() override {
    Customers = L.Create(u"Customers", {FieldSpec("CNo", bctLongInt), FieldSpec("Name", bctString, 20)});
    Orders = L.Create(u"Orders", {FieldSpec("CNo", bctLongInt), FieldSpec("Amount", bctLongInt), FieldSpec("Qty", bctLongInt)});
    ASSERT_GT(Orders, 0);
    // The link joins Orders.CNo with Customers.CNo by value. It has to exist before a condition
    // compiled for Customers can name columns of Orders.
    ASSERT_GE(L.S->GetAdlModel()->AppendStaticLink(platform::AnsiToWide(ComposeEquateJoin("Orders", "Customers", "CNo", "CNo"))), 0)
        << L.S->GetServices()->GetLastErrorMsg();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE customers(cno INTEGER, name TEXT); CREATE TABLE orders(cno INTEGER, amount INTEGER, qty INTEGER)");
    // The fixed seed gives the same rows in every run, as the output of mt19937 is laid down by
    // the standard, so a failure can be repeated.
    std::mt19937 random(7);
    // Customer c is appended as the c-th row, so its number is also its record number. The linked
    // test relies on this when it calls GotoRecord(customer).
    for (int32_t c = 1; c <= 6; ++c) {
      ASSERT_EQ(AppendRow(*L.S, Customers, {std::to_string(c), "c" + std::to_string(c)}), 0);
      Exec("INSERT INTO customers VALUES(" + std::to_string(c) + ", 'c" + std::to_string(c) + "')");
    }
    for (int32_t i = 0; i < 40; ++i) {
      // Customer 6 has no orders; customer 7 does not exist.
      const int64_t cno = i == 39 ? 7 : int64_t(random() % 5 + 1), amount = int64_t(random() % 100),
                    qty = int64_t(random() % 6);
      ASSERT_EQ(AppendRow(*L.S, Orders, {std::to_string(cno), std::to_string(amount), std::to_string(qty)}), 0);
      Exec("INSERT INTO orders VALUES(" + std::to_string(cno) + "," + std::to_string(amount) + "," +
           std::to_string(qty) + ")");
    }
    // The link walks from a customer to its orders by this index.
    OrdersByCNo = L.S.Table(Orders)->AddIndex("ByCNo", "CNo", false, 100, nullptr);
    ASSERT_GE(OrdersByCNo, 0);
    L.Accessor(Customers).First();
    L.Accessor(Orders).First();
  }
  // This also runs when SetUp stopped before the database was opened. Db is then still null, which
  // sqlite3_close accepts and ignores.
  void TearDown() override { sqlite3_close(Db); }
  // ASSERT returns from the function it stands in, so this helper has to be void, and a failure in
  // it ends the helper but not its caller.
  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Returns the first column of the first row as a double, which holds the small counts here
  // exactly and fits total(), a function that gives 0.0 over no rows where sum() would give NULL.
  // The checks are EXPECT because a function that returns a value can't use ASSERT.
  double Query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const double result = sqlite3_column_double(statement, 0);
    sqlite3_finalize(statement);
    return result;
  }
  // A scan moves through the tables and locks them while it reads. Afterwards both accessors must
  // be back on the records where the test had put them, and no read or write lock may be left on
  // either table.
  void ExpectUntouched(int32_t customer, int32_t order) {
    EXPECT_EQ(L.Accessor(Customers).GetRecordNo(), customer);
    EXPECT_EQ(L.Accessor(Orders).GetRecordNo(), order);
    for (int16_t slot : {Customers, Orders}) {
      EXPECT_EQ(L.S.Table(slot)->CountReadLocks(), 0);
      EXPECT_EQ(L.S.Table(slot)->CountWriteLocks(), 0);
    }
  }

  TLangDb L;
  int16_t Customers = 0, Orders = 0, OrdersByCNo = -1;
  sqlite3* Db = nullptr;
};

TEST_F(LangScans, OverOneTableAgreeWithSqlite) {
  // The accessor is put on record 5 and not on the first, so a scan that leaves it at the start of
  // the table shows up in the last check.
  L.Accessor(Orders).GotoRecord(5);
  const uint16_t o = uint16_t(Orders);
  EXPECT_EQ(L.NumberOf(u"CountRecs(Amount > 50)", o), Query("SELECT count(*) FROM orders WHERE amount > 50"));
  EXPECT_EQ(L.NumberOf(u"CountRecs(Qty = 0 or Amount < 10)", o),
            Query("SELECT count(*) FROM orders WHERE qty = 0 OR amount < 10"));
  EXPECT_EQ(L.NumberOf(u"Exists(Qty = 5 and Amount > 90)", o),
            Query("SELECT EXISTS(SELECT 1 FROM orders WHERE qty = 5 AND amount > 90)"));
  // Amounts are drawn from 0 to 99, so no row can pass and the answer has to be 0 after the whole
  // table has been searched.
  EXPECT_EQ(L.NumberOf(u"Exists(Amount > 1000)", o), 0);
  // The sum is taken over a computed value and without a condition, so every order counts,
  // including the one whose customer does not exist.
  EXPECT_EQ(L.NumberOf(u"LinkSum(Amount * Qty)", o), Query("SELECT total(amount * qty) FROM orders"));
  ExpectUntouched(1, 5);
}

TEST_F(LangScans, OverLinkedTablesAgreeWithSqlite) {
  const uint16_t c = uint16_t(Customers);
  // Without an index on the orders' side the link still picks the
  // customer's orders.
  for (const bool indexed : {true, false}) {
    // The index is dropped for good, which is why the indexed pass has to come first. From here on
    // the same queries must give the same results without it.
    if (!indexed) L.S.Table(Orders)->DeleteIndex(uint8_t(OrdersByCNo));
    for (int32_t customer = 1; customer <= 6; ++customer) {
      SCOPED_TRACE("customer " + std::to_string(customer) + (indexed ? "" : " without an index"));
      L.Accessor(Customers).GotoRecord(customer);
      // The conditions below don't mention the customer: the link restricts them to the current
      // customer's orders. SQLite has no such link, so the restriction is written into its WHERE
      // clause.
      const std::string where = " FROM orders WHERE cno = " + std::to_string(customer);
      EXPECT_EQ(L.NumberOf(u"CountRecs(Orders.Amount > 50)", c), Query("SELECT count(*)" + where + " AND amount > 50"));
      // Qty is drawn from 0 to 5, so this condition holds for each order and the count is simply
      // the number of linked orders. For customer 6 it is 0.
      EXPECT_EQ(L.NumberOf(u"CountRecs(Orders.Qty >= 0)", c), Query("SELECT count(*)" + where));
      EXPECT_EQ(L.NumberOf(u"Exists(Orders.Qty = 3)", c), Query("SELECT EXISTS(SELECT 1" + where + " AND qty = 3)"));
      EXPECT_EQ(L.NumberOf(u"LinkSum(Orders.Amount)", c), Query("SELECT total(amount)" + where));
      ExpectUntouched(customer, 1);
    }
  }
}

// Runs a type mismatch and a division by zero, both over one table and over the link, and expects
// a positive error code from each. The accessors are placed away from their first records so that
// a scan that breaks off without restoring them is noticed.
TEST_F(LangScans, FailuresLeaveEverythingAsItWas) {
  L.Accessor(Customers).GotoRecord(3);
  L.Accessor(Orders).GotoRecord(4);
  EXPECT_GT(L.ErrorOf(u"CountRecs(Amount > 'x')", uint16_t(Orders)), 0);
  EXPECT_GT(L.ErrorOf(u"CountRecs(Orders.Amount > 'x')", uint16_t(Customers)), 0);
  // Qty - Qty is 0 on every row, so the divisor is only known once a record is read, and the error
  // comes up in the middle of the walk.
  EXPECT_GT(L.ErrorOf(u"LinkSum(Orders.Amount div (Orders.Qty - Orders.Qty))", uint16_t(Customers)), 0);
  EXPECT_GT(L.ErrorOf(u"LinkSum(Amount div (Qty - Qty))", uint16_t(Orders)), 0);
  ExpectUntouched(3, 4);
}

// --- Counts from index keys ---------------------------------------------------------------------------------

// Nums (A LongInt, R Float, both may be null) with indexes on A and R: a
// count the index decides alone is answered from its keys, and must equal
// SQLite's count over the same rows; without strict types a null column
// reads as 0, so SQLite counts coalesce(column, 0) there.
class LangKeyCounts : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<TBmxFieldSpec> columns = {FieldSpec("A", bctLongInt), FieldSpec("R", bctFloat, 2)};
    for (TBmxFieldSpec& c : columns) c.Options |= 0x20;
    Nums = L.Create(u"Nums", columns);
    ASSERT_GT(Nums, 0);
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db, "CREATE TABLE nums(a INTEGER, r REAL)", nullptr, nullptr, nullptr), SQLITE_OK);
    std::mt19937 random(11);
    for (int32_t i = 0; i < 300; ++i) {
      // The draw is unsigned, so it is cast before 20 is subtracted; otherwise a draw below 20
      // would wrap to a huge number. The result lies between -20 and 20.
      const int32_t a = int32_t(random() % 41) - 20;
      // The two null patterns have different periods, so the rows include nulls in A alone, in R
      // alone and in both, as at i = 31 where 31 % 7 is 3 and 31 % 5 is 1.
      const bool aNull = i % 7 == 3, rNull = i % 5 == 1;
      // R is a quarter of the drawn number, for example 9 gives 2.25. Quarters are exact in binary
      // and fit two decimals, so both databases hold the same value and an equality test on R is
      // meaningful.
      const std::string r = std::to_string(a / 4.0);
      ASSERT_EQ(AppendRow(*L.S, Nums, {aNull ? "" : std::to_string(a), rNull ? "" : r}), 0);
      const std::string sql = "INSERT INTO nums VALUES(" + (aNull ? std::string("NULL") : std::to_string(a)) + "," +
                              (rNull ? std::string("NULL") : r) + ")";
      ASSERT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (const char* column : {"A", "R"})
      ASSERT_GE(L.S.Table(Nums)->AddIndex(std::string("By") + column, column, false, 100, nullptr), 0);
    // Counting from keys needs an accessor that walks the whole table, so it is set to
    // record-number order without an index. The test with a range below shows the other case.
    L.Accessor(Nums).SetAccess(NummerZgr, -1);
    // Record 4 is the row with i = 3, whose A is null. It is also the position the counts have to
    // leave unchanged.
    L.Accessor(Nums).GotoRecord(4);
  }
  void TearDown() override { sqlite3_close(Db); }
  double Query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const double result = sqlite3_column_double(statement, 0);
    sqlite3_finalize(statement);
    return result;
  }
  // The SQL condition with {A} and {R} standing for the columns as the
  // language reads them.
  static std::string Sql(std::string text, bool strict) {
    for (const char* column : {"A", "R"}) {
      const std::string name = std::string("{") + column + "}";
      const std::string lower(1, char(std::tolower(column[0])));
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, name.size(), strict ? lower : "coalesce(" + lower + ", 0)");
    }
    return text;
  }

  TLangDb L;
  int16_t Nums = 0;
  sqlite3* Db = nullptr;
};

TEST_F(LangKeyCounts, AgreeWithSqliteWithAndWithoutStrictTypes) {
  struct TCase {
    const char16_t* Text;
    const char* Sql;
    // Tells whether the count is expected to come from the index keys alone. The result has to
    // match SQLite in either case; this flag checks the way it was reached.
    bool FromKeys;
  };
  // A single interval or a list on one bare column is counted from keys, also when it is empty, as
  // in "from 3 upto -2", or when a whole-number bound exceeds 32 bits. Fractional bounds on the
  // integer column, two columns, OR, <> and arithmetic read the records. The list with 3 twice
  // must count those rows once.
  const TCase cases[] = {
      {u"A > 5", "{A} > 5", true},
      {u"A >= 5", "{A} >= 5", true},
      {u"A < -3", "{A} < -3", true},
      {u"A <= 0", "{A} <= 0", true},
      {u"A = 0", "{A} = 0", true},
      {u"A = 7", "{A} = 7", true},
      {u"A = 99", "{A} = 99", true},
      {u"A from -2 upto 3", "{A} BETWEEN -2 AND 3", true},
      {u"A from 3 upto -2", "{A} BETWEEN 3 AND -2", true},
      {u"A in [3, -1, 3, 0, 99]", "{A} IN (3, -1, 0, 99)", true},
      {u"A > 2.5", "{A} > 2.5", false},
      {u"A > -2.5", "{A} > -2.5", false},
      {u"A < 5000000000", "{A} < 5000000000", true},
      {u"A > -5000000000", "{A} > -5000000000", true},
      {u"A > -5000000000.5", "{A} > -5000000000.5", false},
      {u"R > 1.5", "{R} > 1.5", true},
      {u"R in [0, 2.25, -5]", "{R} IN (0, 2.25, -5)", true},
      {u"R <= 2", "{R} <= 2", true},
      // Bounds of one column joined by AND: one interval of keys.
      {u"A > -3 and A < 4", "{A} > -3 AND {A} < 4", true},
      {u"A >= 2 and A <= 2", "{A} >= 2 AND {A} <= 2", true},
      {u"A > 5 and A < 3", "{A} > 5 AND {A} < 3", true},
      {u"A from -8 upto 8 and A < 1 and A >= -1", "{A} BETWEEN -8 AND 8 AND {A} < 1 AND {A} >= -1", true},
      {u"(A > -5 and A <= 6) and A = 6", "{A} > -5 AND {A} <= 6 AND {A} = 6", true},
      {u"A < 3 and A > -5000000000", "{A} < 3 AND {A} > -5000000000", true},
      {u"A < -2147483648 and A > -9", "{A} < -2147483648 AND {A} > -9", true},
      {u"R > -1 and R <= 2.25", "{R} > -1 AND {R} <= 2.25", true},
      {u"R >= 0.5 and R < 0.5", "{R} >= 0.5 AND {R} < 0.5", true},
      {u"A > 2.5 and A < 8", "{A} > 2.5 AND {A} < 8", false},
      {u"A > 0 and R > 0", "{A} > 0 AND {R} > 0", false},
      {u"A > -5 and A <> 0", "{A} > -5 AND {A} <> 0", false},
      {u"A in [1, 2] and A > 1", "{A} IN (1, 2) AND {A} > 1", false},
      {u"A > -5 or A < 1", "{A} > -5 OR {A} < 1", false},
      {u"A = 0 or A = 1", "{A} = 0 OR {A} = 1", false},
      {u"A <> 0", "{A} <> 0", false},
      {u"A + 0 < 1", "{A} + 0 < 1", false},
  };
  const uint16_t n = uint16_t(Nums);
  for (const bool strict : {false, true}) {
    // SetStrictTypes returns the previous setting, which is put back after the cases. Both passes
    // use the same texts, but a null A passes "A = 0" only in the pass without strict types.
    const bool before = L.Solver().SetStrictTypes(strict);
    for (const TCase& c : cases) {
      SCOPED_TRACE(platform::WideToAnsi(c.Text) + (strict ? " with strict types" : ""));
      // A + 0 keeps a null null with strict types, as SQLite does.
      const std::string where = Sql(c.Sql, strict);
      const int64_t keyCounts = L.Solver().GetKeyOnlyCounts();
      EXPECT_EQ(L.NumberOf(u"CountRecs(" + std::u16string(c.Text) + u")", n),
                Query("SELECT count(*) FROM nums WHERE " + where));
      EXPECT_EQ(L.NumberOf(u"Exists(" + std::u16string(c.Text) + u")", n),
                Query("SELECT EXISTS(SELECT 1 FROM nums WHERE " + where + ")"));
      // CountRecs and Exists raise the counter by one each when they are answered from keys, so
      // the two calls together add 2, or 0 when records had to be read.
      EXPECT_EQ(L.Solver().GetKeyOnlyCounts() - keyCounts, c.FromKeys ? 2 : 0);
      EXPECT_EQ(L.Accessor(Nums).GetRecordNo(), 4);
      EXPECT_EQ(L.S.Table(Nums)->CountReadLocks(), 0);
    }
    L.Solver().SetStrictTypes(before);
  }
}

TEST_F(LangKeyCounts, AWalkTheAccessorRestrictsReadsTheRecords) {
  // The accessor walks part of the table: the count is of that part.
  TBmxAccessor& a = L.Accessor(Nums);
  const int16_t byA = a.GetRelation()->GetIndexNo("ByA");
  ASSERT_GE(byA, 0);
  a.SetAccess(IndexZgr, byA);
  // The range covers A from -5 to 4, so of the rows with A > 2 only those with 3 or 4 are within
  // the walk.
  ASSERT_EQ(a.SetRange(uint8_t(byA), u"-5", u"4", u';'), 0);
  int64_t expected = 0;
  std::string code = L.Code(u"A > 2", uint16_t(Nums));
  // The expected number is counted record by record over the same restricted walk, since the SQL
  // table knows nothing of the accessor's range.
  for (int16_t r = a.First(); r == 0; r = a.Next()) {
    int16_t error = 0;
    uint16_t levels = 0;
    if (L.Solver().X_Passt(0, code, 3, error, levels)) ++expected;
  }
  EXPECT_GT(expected, 0);
  // The range must leave out some passing rows. If it held them all, a count that ignored the
  // range would give the same number and go unnoticed. Nulls need no coalesce here, as 0 would not
  // pass "a > 2" either.
  EXPECT_LT(expected, int64_t(Query("SELECT count(*) FROM nums WHERE a > 2")));
  // The loop above ran past the last record, so the accessor is put back on a valid one before the
  // count starts from it.
  a.First();
  const int64_t keyCounts = L.Solver().GetKeyOnlyCounts();
  EXPECT_EQ(L.IntOf(u"CountRecs(A > 2)", uint16_t(Nums)), expected);
  // The index keys cover the whole table and not just the range, so this count must not be
  // answered from them: the counter stays where it was.
  EXPECT_EQ(L.Solver().GetKeyOnlyCounts(), keyCounts);
}

// --- Walks that read records where the table read them ahead ----------------------------------------------

// A condition's and an expression's walk over the accessor's records reads
// them where the table read them ahead; every record must come out as the
// interpreter decides it on the accessor, row by row, while this session
// and another one change, delete and append records between the walks.
TEST(LangRecordWalks, DecideEveryRecordAsTheInterpreterDoesWhileTheTableChangesBetweenThem) {
  TLangDb L;
  std::vector<TBmxFieldSpec> columns = {FieldSpec("A", bctHugeInt), FieldSpec("B", bctLongInt),
                                        FieldSpec("C", bctFloat, 2), FieldSpec("S", bctString, 20)};
  columns[0].Options |= 0x20;
  columns[2].Options |= 0x20;
  const int16_t slot = L.Create(u"W", columns);
  ASSERT_GT(slot, 0);
  std::mt19937 random(20261213);
  // A and C null now and then; S from few letters, so that LIKE and = hold.
  const auto row = [&](int32_t i) -> std::vector<std::string> {
    std::string s;
    // Counts down to 0 inclusive, so the string has one to four letters and is never empty: a draw
    // of 2 gives three letters.
    for (int k = int(random() % 4); k >= 0; --k) s += "MAbm"[random() % 4];
    // The elements of a braced list are evaluated from left to right, so the random draws have a
    // fixed order and the rows are the same in every run.
    return {i % 7 == 3 ? "" : std::to_string(int32_t(random() % 31) - 10), std::to_string(random() % 6),
            i % 5 == 1 ? "" : std::to_string(double(random() % 80) / 4), s};
  };
  for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(AppendRow(*L.S, slot, row(i)), 0);
  const uint16_t w = uint16_t(slot);
  L.S->GetContext()->SetPrimaryRltnIdx(w);
  TBmxAccessor& own = L.Accessor(slot);
  own.SetAccess(NummerZgr, -1);
  TBmxEvalAccessor& walked = *L.Solver().GetEvalAccessor(w);

  // Planned shapes, shapes the plan leaves to the interpreter on some rows
  // (nulls with strict types) and code without a plan.
  const char16_t* const conditions[] = {u"A > 5",         u"A from -3 upto 8 and B = 2", u"A * 2 + B > C",
                                        u"B in [1, 3, 5]", u"S like 'M*'",               u"not (A < 0) or S = 'Mb'",
                                        u"Upper(S) = 'MA'", u"C >= 0 and A < 9 and B in [0, 2]"};
  const char16_t* const expressions[] = {u"A * 2 + B - C", u"A div 7 + A mod 7", u"S + 'x'",
                                         u"Choice(B mod 3 + 1, A, B * 2, C)", u"LeftStr(S, 2)",
                                         u"Choice(A mod 4, B - A, C * 2, 7) * 2 - B"};
  // Writes a value as its kind and its content, so two values of different kinds never compare
  // equal. Other kinds than strings are compared through their 64-bit word, without rounding.
  const auto text = [](const TBmxVariant& v) {
    return std::to_string(v.Kind) + ":" + (v.Kind == bvkString ? platform::WideToAnsi(v.Text) : std::to_string(v.Word64));
  };

  // The second session belongs to the same manager and opens the same database, so both work on
  // one table W. Its slot number is its own, which is why otherSlot is kept apart from slot.
  TDbSession other{L.Manager};
  ASSERT_EQ(other.Open(L.Dir / "db"), 0);
  const int16_t otherSlot = other->TryOpenTable(u"W", u"", 0xF8FF, true, false);
  ASSERT_GT(otherSlot, 0);
  TBmxAccessor writer(other.Handle, uint16_t(otherSlot), "other");
  // Rewrites record n with a newly drawn row. The number also decides the nulls, so record 10 gets
  // a null A because 10 % 7 is 3. Columns are numbered from 1 but the values from 0, hence c - 1.
  const auto change = [&](TBmxAccessor& a, int32_t n) {
    const std::vector<std::string> values = row(n);
    ASSERT_EQ(a.GotoRecord(n), 0);
    ASSERT_EQ(a.Edit(), 0);
    for (int32_t c = 1; c <= 4; ++c) {
      const std::string& value = values[std::size_t(c - 1)];
      ASSERT_EQ(a.SetAsStringA(c, value, value.empty()), 0);
    }
    ASSERT_EQ(a.Post(), 0);
  };
  // Flushes the session's changes before its lock on the table is given up, so that the next
  // session to work on the table meets the finished records.
  const auto giveBack = [](TDbSession& session, int16_t s) {
    ASSERT_EQ(session->GetRelation(s)->Flush(true), 0);
    session.Table(s)->CheckUnlock(platform::GetTickCount() + 1000);
  };

  const int64_t inPlaceBefore = L.Solver().GetInPlaceRecords();
  // Strict types alternate with the round and the other session's kind of change repeats every
  // three rounds, so six rounds cover each pairing and twelve cover it twice. Changes made at the
  // end of a round are seen by the walks of the next one.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool strict = round % 2 == 1;
    const bool before = L.Solver().SetStrictTypes(strict);
    for (const char16_t* condition : conditions) {
      SCOPED_TRACE(platform::WideToAnsi(condition));
      std::string code = L.Code(condition, w);
      std::vector<int32_t> expected;
      // With plans off, the reference is decided by the interpreter alone, record by record on the
      // accessor. Plans are switched on again before the scans that are compared with it.
      L.Solver().SetPlansEnabled(false);
      for (int16_t r = own.First(); r == 0; r = own.Next()) {
        int16_t error = 0;
        uint16_t levels = 0;
        if (L.Solver().X_Passt(0, code, 3, error, levels)) expected.push_back(own.GetRecordNo());
        ASSERT_EQ(error, 0);
      }
      L.Solver().SetPlansEnabled(true);
      // A fresh scan, then one over the code with its skip fields.
      for (int run = 0; run < 2; ++run) {
        std::vector<int32_t> passed;
        bmxcoresolver::TBmxCoreSolver::TConditionScan scan(L.Solver(), code);
        EXPECT_EQ(scan.WalkRecords(walked, [&](int32_t recordNo) {
          passed.push_back(recordNo);
          return true;
        }), 0);
        // Vectors are compared and not sets, so the scan must also deliver the records in the same
        // order and none of them twice.
        EXPECT_EQ(passed, expected);
      }
      EXPECT_EQ(L.IntOf(u"CountRecs(" + std::u16string(condition) + u")", w), int64_t(expected.size()));
    }
    for (const char16_t* expression : expressions) {
      SCOPED_TRACE(platform::WideToAnsi(expression));
      const std::string code = L.Code(expression, w);
      std::vector<std::string> expected;
      L.Solver().SetPlansEnabled(false);
      for (int16_t r = own.First(); r == 0; r = own.Next()) {
        // The value, the position and the level are set up anew for each record, so nothing from
        // the record before can reach the next result.
        TBmxVariant v;
        int32_t position = 1;
        uint16_t highest = 0;
        // Only a positive code counts as a failure here. Zero and negative results are accepted
        // and their value is recorded like any other.
        ASSERT_LE(L.Solver().CalcExpression(0, code, position, 3, v, highest), 0);
        expected.push_back(std::to_string(own.GetRecordNo()) + "=" + text(v));
      }
      L.Solver().SetPlansEnabled(true);
      std::vector<std::string> values;
      bmxcoresolver::TBmxCoreSolver::TExpressionScan scan(L.Solver(), code);
      EXPECT_EQ(scan.WalkRecords(walked, [&](int32_t recordNo, const TBmxVariant& v) {
        values.push_back(std::to_string(recordNo) + "=" + text(v));
        return true;
      }), 0);
      EXPECT_EQ(values, expected);
    }
    // The setting from before the round is restored before the tables are changed, so strict types
    // apply to the walks alone.
    L.Solver().SetStrictTypes(before);
    // This session's changes under the lock its walks left held; then,
    // once it is given back, another session's.
    for (int e = 0; e < 3; ++e) change(own, int32_t(random() % uint32_t(own.GetRecordCount())) + 1);
    giveBack(L.S, slot);
    // The count is read in the other session after the first one has given the table back, and
    // read anew in each round because rows are deleted and appended along the way.
    const int32_t count = writer.GetRecordCount();
    switch (round % 3) {
      case 0:
        for (int e = 0; e < 4; ++e) change(writer, int32_t(random() % uint32_t(count)) + 1);
        break;
      case 1:
        // The last record moves into the gap.
        ASSERT_EQ(writer.GotoRecord(int32_t(random() % uint32_t(count)) + 1), 0);
        // The count falls by one and an existing record number now shows other contents, so a walk
        // that kept the old records would give itself away in the next round.
        ASSERT_EQ(writer.DeleteRecord(), 0);
        break;
      default:
        // Seventy rows at once make the table grow well beyond the records the earlier rounds have
        // read.
        for (int e = 0; e < 70; ++e) ASSERT_EQ(AppendRow(*other, otherSlot, row(e)), 0);
    }
    giveBack(other, otherSlot);
  }
  // Most records were decided where they lay.
  EXPECT_GT(L.Solver().GetInPlaceRecords() - inPlaceBefore, 12 * 300 * 6);
}

// --- Assignment lists -------------------------------------------------------------------------------------------

class LangAssignment : public LangScans {
protected:
  // Items compiled for Orders and joined into one assignment list.
  std::string List(std::initializer_list<const char16_t*> items, int16_t slot = 0) {
    std::string list;
    for (const char16_t* item : items) {
      if (!list.empty()) list.push_back(char(tgAnd));
      list += L.Code(item, uint16_t(slot ? slot : Orders));
    }
    return list;
  }
  // Makes the given table the primary one before the context is returned, and that setting stays.
  // The target of an append or a replace is therefore the table of the latest call.
  TBmxEvalContext* Context(int16_t primary) {
    L.S->GetContext()->SetPrimaryRltnIdx(uint16_t(primary));
    return GetBmxEvalSession(L.S.Handle)->GetDefaultContext();
  }
  // Passes the solver a slot set with one bit, so the append concerns this table alone.
  void Append(const std::string& list, int16_t slot, int16_t& error) {
    TBmxRltnIdxSet slots;
    slots.set(std::size_t(slot));
    L.Solver().EasyAppend(list, false, Context(slot), slots, error);
  }
};

TEST_F(LangAssignment, AppendAndReplaceWriteTheList) {
  L.Solver().SetExecuting(true);
  int16_t error = 0;
  Append(List({u"CNo := 9", u"Amount := 12 * 2", u"Qty := 1"}), Orders, error);
  EXPECT_EQ(error, 0) << L.S->GetServices()->GetLastErrorMsg();
  // SetUp wrote 40 orders, so the appended one is number 41 and stands at index 40 in the
  // zero-based rows. Amount holds 24, the calculated value of 12 * 2.
  ASSERT_EQ(L.S->GetRelation(Orders)->GetRecordCount(), 41);
  EXPECT_EQ(Rows(*L.S, Orders)[40], (std::vector<std::string>{"9", "24", "1"}));
  L.Accessor(Orders).GotoRecord(2);
  const int32_t qty = std::stoi(Rows(*L.S, Orders)[1][2]);
  // The right side reads the record's old Qty before it is overwritten, so a Qty of 3 becomes 103.
  // Record 2 is row 1 in the zero-based list.
  L.Solver().EasyReplace(List({u"Qty := Qty + 100"}), false, Context(Orders), error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Rows(*L.S, Orders)[1][2], std::to_string(qty + 100));
  // The replace has to post its own edit. An accessor still in edit state would carry the change
  // into whatever is done next.
  EXPECT_EQ(L.Accessor(Orders).GetEditState(), esBrowse);
  // Checking only changes nothing.
  L.Solver().EasyReplace(List({u"Qty := 0"}), true, Context(Orders), error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Rows(*L.S, Orders)[1][2], std::to_string(qty + 100));
  L.Solver().SetExecuting(false);
}

TEST_F(LangAssignment, EveryFailureLeavesTheTableAndTheAccessorAsBefore) {
  // A table whose unique index refuses a second key 1.
  const int16_t unique = L.Create(u"Unique", {FieldSpec("K", bctLongInt), FieldSpec("Name", bctString, 20)});
  ASSERT_EQ(AppendRow(*L.S, unique, {"1", "one"}), 0);
  ASSERT_EQ(AppendRow(*L.S, unique, {"2", "two"}), 0);
  // The index is added once the keys 1 and 2 are in place, so it starts out valid and only the
  // later assignment of 1 breaks it.
  ASSERT_GE(L.S.Table(unique)->AddIndex("ByK", "K", true, 100, nullptr), 0);
  L.Solver().SetExecuting(true);
  L.Solver().SetStrictTypes(true);
  struct TCase {
    const char* Name;
    int16_t Slot;
    std::string List;
    int16_t Error;
  };
  // In the first case Qty := 1 is valid and comes before the failing item, so a list that is
  // applied only halfway would show. The third list mixes a column of Customers into an assignment
  // for Orders.
  const TCase cases[] = {
      {"type mismatch", Orders, List({u"Qty := 1", u"Amount := 'x'"}), 44},
      {"division by zero", Orders, List({u"Qty := 1 div 0"}), 178},
      {"another table", Orders, List({u"Qty := 1"}) + char(tgAnd) + List({u"Customers.CNo := 1"}), 25},
      {"duplicate key", unique, List({u"K := 1", u"Name := 'again'"}, unique), -30},  // the post's own code
  };
  for (const TCase& c : cases) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (replace ? " replace" : " append"));
      const auto before = Rows(*L.S, c.Slot);
      TBmxAccessor& a = L.Accessor(c.Slot);
      // The accessor stands on record 2, whose key in the unique table is 2. K := 1 therefore
      // collides with record 1 when it replaces, just as a new row with that key does when it is
      // appended.
      ASSERT_EQ(a.GotoRecord(2), 0);
      int16_t error = 0;
      if (replace) L.Solver().EasyReplace(c.List, false, Context(c.Slot), error);
      else Append(c.List, c.Slot, error);
      EXPECT_EQ(error, c.Error);
      EXPECT_EQ(Rows(*L.S, c.Slot), before);
      EXPECT_EQ(a.GetEditState(), esBrowse);
      EXPECT_EQ(a.GetRecordNo(), 2);
      // Nothing half-filled is left for a later post.
      EXPECT_LT(a.Post(), 1);
      EXPECT_EQ(Rows(*L.S, c.Slot), before);
      EXPECT_EQ(L.S.Table(c.Slot)->CountReadLocks(), 0);
      EXPECT_EQ(L.S.Table(c.Slot)->CountWriteLocks(), 0);
    }
  }
  // Both switches were set for the failing lists only and are turned off again in the same test.
  L.Solver().SetStrictTypes(false);
  L.Solver().SetExecuting(false);
}

// --- Record transfer with a condition --------------------------------------------------------------------------

TEST(LangTransfer, KeepsExactlyTheRecordsTheConditionPasses) {
  TLangDb l;
  const int16_t source = l.Create(u"Source", {FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
  std::mt19937 random(11);
  const char* names[] = {"Anna", "Bert", "Alma", "Carl", "Arno"};
  for (int32_t i = 0; i < 50; ++i)
    ASSERT_EQ(AppendRow(*l.S, source, {names[random() % 5], std::to_string(random() % 30)}), 0);
  struct TCase {
    const char16_t* Condition;
    // The same condition written in C++ on the row's texts, with Name at 0 and Qty at 1. It works
    // as a plain function pointer because the lambdas below capture nothing.
    bool (*Model)(const std::vector<std::string>& row);
  };
  // "from 5 upto 20" includes both ends, so its negation is below 5 or above 20 in the model. Qty
  // is drawn from 0 to 29, so "Qty < 0" passes no row and checks a transfer that succeeds with
  // nothing to append.
  const TCase cases[] = {
      {u"Qty > 10 and Name like 'A*'", [](const auto& row) { return std::stoi(row[1]) > 10 && row[0][0] == 'A'; }},
      {u"not (Qty from 5 upto 20) or Name = 'Carl'",
       [](const auto& row) { return std::stoi(row[1]) < 5 || std::stoi(row[1]) > 20 || row[0] == "Carl"; }},
      {u"Qty < 0", [](const auto&) { return false; }},
  };
  int32_t round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Condition));
    // A new target for each case starts empty, so its rows can be compared with the expected ones
    // as a whole.
    const std::u16string name = u"Target" + platform::AnsiToWide(std::to_string(++round));
    const int16_t target = l.Create(name.c_str(), {FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
    ASSERT_GT(target, 0);
    TBmxTransferVector vector;
    l.S->GetTakeOver(uint16_t(source), uint16_t(target), vector, false);
    // The condition reads the record about to be appended.
    const std::string code = l.Code(c.Condition, uint16_t(target));
    std::vector<std::vector<std::string>> expected;
    // The expected rows are collected in source order, so the comparison below also requires that
    // the transfer keeps this order.
    for (const auto& row : Rows(*l.S, source))
      if (c.Model(row)) expected.push_back(row);
    // The return value is the number of appended records. Zero is a valid result, as in the last
    // case, while a failure is reported as a negative number.
    EXPECT_EQ(l.S->TransferRelation(uint16_t(source), uint16_t(target), nullptr, code, vector),
              int32_t(expected.size()))
        << l.S->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(Rows(*l.S, target), expected);
  }
  // A condition that fails to evaluate stops the transfer with its error
  // and appends nothing.
  const int16_t target = l.Create(u"Failed", {FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
  TBmxTransferVector vector;
  l.S->GetTakeOver(uint16_t(source), uint16_t(target), vector, false);
  // The text compiles, but comparing a number with a string fails when the first record is
  // decided, so the transfer breaks off before a row is written.
  EXPECT_LT(l.S->TransferRelation(uint16_t(source), uint16_t(target), nullptr, l.Code(u"Qty > 'x'", uint16_t(target)),
                                  vector),
            0);
  EXPECT_EQ(Rows(*l.S, target).size(), 0u);
}

}  // namespace
}  // namespace brenmox::testing
