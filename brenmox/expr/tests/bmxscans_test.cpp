// Record scans and record assignment: COUNTRECS, EXISTS and LINKSUM over
// one table and over linked tables compared with SQLite's count, EXISTS
// and total over the same rows; LOOPRECS with running sums; SEL; and every
// failure path of the scans, of appending and of replacing leaving the
// table, the accessors' positions and edit states and the read locks as
// they were.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxcoresolver::TBmxCoreSolver;

// Fixture that keeps the same rows twice, in the relations of a test session and in an in-memory
// SQLite database, so that a scan's result can be compared with a query. Expressions name
// relations by number: 1 is Customers, 2 is Orders. A row added to one side only would make the
// two disagree.
class Scans : public ::testing::Test {
protected:
  Scans() {
    Customers = &S.AddTable("Customers", 5, {{"CNo", bctLongInt}, {"Name", bctString, 20}});
    Orders = &S.AddTable("Orders", 5, {{"CNo", bctLongInt}, {"Amount", bctLongInt}, {"Qty", bctLongInt}});
    S.Links.push_back({2, 1, 1, 1});  // Orders.CNo = Customers.CNo
    EXPECT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE customers(cno INTEGER, name TEXT); CREATE TABLE orders(cno INTEGER, amount INTEGER, qty INTEGER)");
    // The fixed seed and plain remainders, instead of a standard distribution, give the same rows
    // with any standard library.
    std::mt19937 random(7);
    // Customers are added in the order of CNo, so record number c holds CNo c. The tests rely on
    // this when they pair GotoRecord(c) with "cno = c".
    for (int32_t c = 1; c <= 6; ++c) {
      std::vector<uint8_t> record = Customers->NewRecord();
      SetColumn(*Customers, record, 1, Int(c));
      SetColumn(*Customers, record, 2, Text(platform::AnsiToWide("c" + std::to_string(c))));
      Customers->Add(record);
      Exec("INSERT INTO customers VALUES(" + std::to_string(c) + ", 'c" + std::to_string(c) + "')");
    }
    // random() % 5 + 1 gives customers 1 to 5, amounts run from 0 to 99 and quantities from 0 to
    // 5. The last order belongs to customer 7, so a linked scan must not reach it from any
    // customer.
    for (int32_t i = 0; i < 40; ++i) {
      // Customer 6 has no orders; customer 7 does not exist.
      const int64_t cno = i == 39 ? 7 : int64_t(random() % 5 + 1), amount = int64_t(random() % 100),
                    qty = int64_t(random() % 6);
      std::vector<uint8_t> record = Orders->NewRecord();
      SetColumn(*Orders, record, 1, Int(cno));
      SetColumn(*Orders, record, 2, Int(amount));
      SetColumn(*Orders, record, 3, Int(qty));
      Orders->Add(record);
      Exec("INSERT INTO orders VALUES(" + std::to_string(cno) + "," + std::to_string(amount) + "," +
           std::to_string(qty) + ")");
    }
    Context.Add(&S.Accessor(1));
    Context.Add(&S.Accessor(2));
    // Both accessors start on record 1, which is why a test that moves only one of them expects 1
    // for the other.
    S.Accessor(1).First();
    S.Accessor(2).First();
  }
  ~Scans() override {
    sqlite3_close(Db);
    // S outlives the destructor's body, so the solver can still be asked here. An evaluation that
    // leaves an entry in Values, even after an error, fails the test that ran it.
    EXPECT_EQ(S.Solver().Values.GetCount(), 0);
  }
  // A failed ASSERT returns from Exec only, and the caller goes on. sqlite3_exec runs several
  // statements separated by semicolons, as the table creation needs.
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Returns the first column of the first row as a double, so counts, EXISTS and total can all be
  // compared with Number. The queries use total and not sum because total gives 0.0 over no rows,
  // where sum gives null.
  double Query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const double result = sqlite3_column_double(statement, 0);
    sqlite3_finalize(statement);
    return result;
  }
  // Evaluates with the context's primary relation `primary`.
  int16_t Eval(std::u16string_view text, uint16_t primary, TBmxVariant& value) {
    // The primary relation must be set in the context and passed to the compiler alike, or names
    // would be resolved against one table and scanned over another.
    Context.Primary = primary;
    std::string code;
    EXPECT_EQ(S.Compile(text, code, primary), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    // The solver gets a plain pointer to the context, so the previous one is put back even when
    // the evaluation fails.
    TBmxEvalContext* previous = S.Solver().SetEvalContext(&Context);
    const int16_t error = S.Eval(code, value);
    S.Solver().SetEvalContext(previous);
    return error;
  }
  // Reduces the result to a double whatever its kind; tests that care about the kind call Eval and
  // look at the variant.
  double Number(std::u16string_view text, uint16_t primary) {
    TBmxVariant v;
    EXPECT_EQ(Eval(text, primary, v), 0) << platform::WideToAnsi(text);
    return BmxVariantGetAsExtended(v);
  }
  // The caller passes the record numbers it set before the scan. Push depth and read locks must be
  // back at zero, so a position pushed or a lock taken in a scan has to be released on the failing
  // paths too.
  void ExpectUntouched(int32_t customer, int32_t order) {
    EXPECT_EQ(S.Accessor(1).GetRecordNo(), customer);
    EXPECT_EQ(S.Accessor(2).GetRecordNo(), order);
    EXPECT_EQ(S.Accessor(1).PushDepth(), 0);
    EXPECT_EQ(S.Accessor(2).PushDepth(), 0);
    EXPECT_EQ(Customers->ReadLocks, 0);
    EXPECT_EQ(Orders->ReadLocks, 0);
  }

  TTestSession S;
  TTestRelation* Customers = nullptr;
  TTestRelation* Orders = nullptr;
  // Declared after S and so destroyed before it, as it refers to accessors that S owns.
  TTestContext Context;
  sqlite3* Db = nullptr;
};

TEST_F(Scans, OverOneTableAgreeWithSqlite) {
  // Record 5 lies in the middle of the 40 orders, so a scan that ended on the first or last record
  // without going back would be noticed.
  S.Accessor(2).GotoRecord(5);
  EXPECT_EQ(Number(u"CountRecs(Amount > 50)", 2), Query("SELECT count(*) FROM orders WHERE amount > 50"));
  EXPECT_EQ(Number(u"CountRecs(Qty = 0 or Amount < 10)", 2),
            Query("SELECT count(*) FROM orders WHERE qty = 0 OR amount < 10"));
  EXPECT_EQ(Number(u"Exists(Qty = 5 and Amount > 90)", 2),
            Query("SELECT EXISTS(SELECT 1 FROM orders WHERE qty = 5 AND amount > 90)"));
  // No amount exceeds 99, so this scan finds no match and must answer 0.
  EXPECT_EQ(Number(u"Exists(Amount > 1000)", 2), 0);
  TBmxVariant sum;
  ASSERT_EQ(Eval(u"LinkSum(Amount * Qty)", 2, sum), 0);
  EXPECT_EQ(sum.Kind, bvkInteger);  // over one table the values' own kind
  EXPECT_EQ(BmxVariantGetInt64(sum), Query("SELECT total(amount * qty) FROM orders"));
  ExpectUntouched(1, 5);
}

TEST_F(Scans, OverLinkedTablesAgreeWithSqlite) {
  // Customer 6 takes part on purpose: without orders the counts, EXISTS and the sum must all come
  // out as zero.
  for (int32_t c = 1; c <= 6; ++c) {
    S.Accessor(1).GotoRecord(c);
    const std::string where = " FROM orders WHERE cno = " + std::to_string(c);
    EXPECT_EQ(Number(u"CountRecs(Orders.Amount > 50)", 1), Query("SELECT count(*)" + where + " AND amount > 50")) << c;
    // Holds for every order, as quantities start at 0, so the count shows the effect of the link
    // alone.
    EXPECT_EQ(Number(u"CountRecs(Orders.Qty >= 0)", 1), Query("SELECT count(*)" + where)) << c;
    EXPECT_EQ(Number(u"Exists(Orders.Qty = 3)", 1), Query("SELECT EXISTS(SELECT 1" + where + " AND qty = 3)")) << c;
    TBmxVariant sum;
    ASSERT_EQ(Eval(u"LinkSum(Orders.Amount)", 1, sum), 0);
    // Over linked tables the sum is real although Amount is an integer column; over one table the
    // same function keeps the integer kind.
    EXPECT_EQ(sum.Kind, bvkReal);
    EXPECT_EQ(BmxVariantGetDouble(sum), Query("SELECT total(amount)" + where)) << c;
    ExpectUntouched(c, 1);
  }
}

TEST_F(Scans, LoopRecsUpdatesTheRunningSumsOfItsCombinations) {
  S.Accessor(1).GotoRecord(2);
  std::string sum;
  // The sum is compiled before the loop runs and evaluated after it. Its value must then be the
  // total of just the orders of customer 2 that met the condition, not of all that customer's
  // orders.
  ASSERT_EQ(S.Compile(u"Sum(Orders.Amount)", sum, 1), 0);
  EXPECT_EQ(Number(u"LoopRecs(Orders.Qty > 2)", 1), Query("SELECT EXISTS(SELECT 1 FROM orders WHERE cno = 2 AND qty > 2)"));
  TBmxVariant v;
  ASSERT_EQ(S.Eval(sum, v), 0);
  EXPECT_EQ(BmxVariantGetAsExtended(v), Query("SELECT total(amount) FROM orders WHERE cno = 2 AND qty > 2"));
  // Over the primary table alone: an integer.
  TBmxVariant alone;
  // Only an amount of 99 can match. The kind is checked whether or not a record does.
  ASSERT_EQ(Eval(u"LoopRecs(Amount > 98)", 2, alone), 0);
  EXPECT_EQ(alone.Kind, bvkInteger);
}

TEST_F(Scans, SelTestsTheCurrentRecords) {
  S.Accessor(2).GotoRecord(3);
  TBmxVariant amount;
  // Records counts from 0 and record numbers from 1, so Records[2] is the record the accessor
  // stands on. Its amount goes into the expression as a literal, which makes "=" true and "<>"
  // false for this record.
  Orders->GetField(Orders->Records[2], 2, amount);
  const std::u16string limit = platform::AnsiToWide(std::to_string(BmxVariantGetInt64(amount)));
  EXPECT_EQ(Number(u"Sel(Amount = " + limit + u")", 2), 1);
  EXPECT_EQ(Number(u"Sel(Amount <> " + limit + u")", 2), 0);
}

TEST_F(Scans, ChecksAndFailuresLeaveEverythingAsItWas) {
  S.Accessor(1).GotoRecord(3);
  S.Accessor(2).GotoRecord(4);
  TBmxVariant v;
  // A checking mode reads nothing and marks the code as data-dependent.
  Context.Primary = 1;
  std::string code;
  ASSERT_EQ(S.Compile(u"CountRecs(Orders.Amount > 50)", code, 1), 0);
  TBmxEvalContext* previous = S.Solver().SetEvalContext(&Context);
  // The third argument 0 selects the checking mode: the result is -1 and the value a plain 0. Eval
  // of the fixture has no such argument, hence the compiling and the context switch by hand.
  EXPECT_EQ(S.Eval(code, v, 0), -1);
  EXPECT_EQ(BmxVariantGetInt64(v), 0);
  S.Solver().SetEvalContext(previous);
  // Failing arguments, on one table and over links.
  EXPECT_GT(Eval(u"CountRecs(Amount > 'x')", 2, v), 0);
  EXPECT_GT(Eval(u"CountRecs(Orders.Amount > 'x')", 1, v), 0);
  // Qty - Qty is 0 on each record, so the error arises while the scan is under way. The fixture's
  // Eval expects the compiling itself to succeed.
  EXPECT_GT(Eval(u"LinkSum(Orders.Amount div (Orders.Qty - Orders.Qty))", 1, v), 0);
  EXPECT_GT(Eval(u"LinkSum(Amount div (Qty - Qty))", 2, v), 0);
  ExpectUntouched(3, 4);
  // A lock that cannot be had.
  Orders->LockFailure = -8;
  EXPECT_GT(Eval(u"CountRecs(Amount > 50)", 2, v), 0);
  EXPECT_GT(Eval(u"CountRecs(Orders.Amount > 50)", 1, v), 0);
  Orders->LockFailure = 0;
  ExpectUntouched(3, 4);
}

// --- Appending and replacing -----------------------------------------------------------------------------------

class Assignment : public Scans {
protected:
  // Items joined into one assignment list.
  std::string List(std::initializer_list<const char16_t*> items) {
    // The items are compiled one by one with Orders as primary relation and joined by the tgAnd
    // byte. It stands between items only: three items give code, tgAnd, code, tgAnd, code.
    std::string list;
    for (const char16_t* item : items) {
      std::string code;
      EXPECT_EQ(S.Compile(item, code, 2), 0) << platform::WideToAnsi(item);
      if (!list.empty()) list.push_back(char(tgAnd));
      list += code;
    }
    return list;
  }
  // Bit 2 marks Orders in the slot set. The append must clear it whether it succeeds or fails,
  // since the failure cases come through here as well.
  void Append(const std::string& list, int16_t& error) {
    TBmxRltnIdxSet slots;
    slots.set(2);
    Context.Primary = 2;
    S.Solver().EasyAppend(list, false, &Context, slots, error);
    EXPECT_FALSE(slots.test(2));
  }
};

TEST_F(Assignment, AppendAndReplaceWriteTheList) {
  Orders->SetRights(0xFFFF);
  int16_t error = 0;
  S.Solver().SetExecuting(true);
  Append(List({u"CNo := 9", u"Amount := 12 * 2", u"Qty := 1"}), error);
  EXPECT_EQ(error, 0);
  // The fixture's 40 orders and the new one, which is therefore Records[40].
  ASSERT_EQ(Orders->GetRecordCount(), 41);
  TBmxVariant v;
  Orders->GetField(Orders->Records[40], 2, v);
  EXPECT_EQ(BmxVariantGetInt64(v), 24);
  S.Accessor(2).GotoRecord(2);
  S.Solver().EasyReplace(List({u"Qty := Qty + 100"}), false, &Context, error);
  EXPECT_EQ(error, 0);
  Orders->GetField(Orders->Records[1], 3, v);
  // Quantities were 0 to 5, so a written replacement gives 100 to 105. The same bound after the
  // checking call shows that its 0 was not stored.
  EXPECT_GE(BmxVariantGetInt64(v), 100);
  EXPECT_EQ(S.Accessor(2).GetEditState(), tesBrowse);
  // Checking only changes nothing.
  S.Solver().EasyReplace(List({u"Qty := 0"}), true, &Context, error);
  EXPECT_EQ(error, 0);
  Orders->GetField(Orders->Records[1], 3, v);
  EXPECT_GE(BmxVariantGetInt64(v), 100);
  S.Solver().SetExecuting(false);
}

TEST_F(Assignment, EveryFailureLeavesTheTableAndTheAccessorAsBefore) {
  Orders->SetRights(0xFFFF);
  S.Solver().SetExecuting(true);
  S.Solver().SetStrictTypes(true);
  // A full copy of the record bytes, so the later comparisons notice a change in any column and
  // also an added record.
  const std::vector<std::vector<uint8_t>> before = Orders->Records;
  struct TCase {
    const char* Name;
    std::string List;
    int16_t FailWrite;  // the post fails with this
    int16_t Error;
  };
  // In the first case the valid Qty comes before the failing Amount, so the record is partly
  // filled when the error occurs. Errors found while evaluating arrive as positive codes, 44 and
  // 178, whereas the code of a failed post is handed on as it is, -2.
  const TCase cases[] = {
      {"type mismatch", List({u"Qty := 1", u"Amount := 'x'"}), 0, 44},
      {"division by zero", List({u"Qty := 1 div 0"}), 0, 178},
      {"another table", List({u"Qty := 1"}) + char(tgAnd) + List({u"Customers.CNo := 1"}), 0, 25},
      {"post fails", List({u"Qty := 1"}), -2, -2},
  };
  for (const TCase& c : cases) {
    for (bool replace : {false, true}) {
      S.Accessor(2).GotoRecord(6);
      S.Accessor(2).WriteFailure = c.FailWrite;
      int16_t error = 0;
      if (replace) S.Solver().EasyReplace(c.List, false, &Context, error);
      else Append(c.List, error);
      EXPECT_EQ(error, c.Error) << c.Name << (replace ? " replace" : " append");
      EXPECT_TRUE(Orders->Records == before) << c.Name;
      EXPECT_EQ(S.Accessor(2).GetEditState(), tesBrowse) << c.Name;
      // The forced failure has to be lifted first, or the Post below would fail for that reason
      // and say nothing about leftover edits.
      S.Accessor(2).WriteFailure = 0;
      // Nothing half-filled is left for a later post.
      EXPECT_EQ(S.Accessor(2).Post(), 0);
      EXPECT_TRUE(Orders->Records == before) << c.Name;
      ExpectUntouched(1, S.Accessor(2).GetRecordNo());
    }
  }
  // Without the right to change records.
  Orders->SetRights(0);
  int16_t error = 0;
  Append(List({u"Qty := 1"}), error);
  EXPECT_EQ(error, 160);
  EXPECT_TRUE(Orders->Records == before);
  S.Solver().SetExecuting(false);
}

TEST_F(Assignment, KeyColumnsOfTheIndexOrderAreGuardedWhileWalking) {
  Orders->SetRights(0xFFFF);
  const int16_t byAmount = Orders->AddIndex("ByAmount", "Amount", false, 0, nullptr);
  ASSERT_GE(byAmount, 0);
  // Orders is now walked by Amount. Changing that column would move the current record within the
  // order being walked, so the replacement is refused with 87 and the index name; Qty is not part
  // of the key and may be changed.
  S.Accessor(2).SetAccess(IndexZgr, byAmount);
  S.Accessor(2).First();
  S.Solver().SetExecuting(true);
  int16_t error = 0;
  S.Solver().EasyReplace(List({u"Amount := 5"}), false, &Context, error);
  EXPECT_EQ(error, 87);
  EXPECT_EQ(S.Solver().ErrorText, u"ByAmount");
  S.Solver().EasyReplace(List({u"Qty := 5"}), false, &Context, error);
  EXPECT_EQ(error, 0);
  S.Solver().SetExecuting(false);
  // Outside the context's relations and without the executing flag.
  TTestContext other;
  // The list assigns to Orders, but this context knows only the accessor of Customers.
  other.Add(&S.Accessor(1));
  S.Solver().EasyReplace(List({u"Qty := 5"}), false, &other, error);
  EXPECT_EQ(error, 87);
}

}  // namespace
}  // namespace brenmox::testing
