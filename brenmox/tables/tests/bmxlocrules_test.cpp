#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;
using TRows = std::vector<std::vector<std::string>>;

const std::vector<TBmxFieldSpec> kTwoColumns = {FieldSpec("Name", bctString, 20), FieldSpec("N", bctLongInt)};

int16_t Create(TDbSession& s, const std::string& name, const std::vector<TBmxFieldSpec>& columns,
               const TBmxNamedDefs* keys = nullptr, const TBmxNamedDefs* rules = nullptr) {
  return s->CreateTable(platform::AnsiToWide(name), "", temNone, u"", 0, 100, columns, keys, nullptr, rules, rfmNone,
                        nullptr);
}

int16_t Open(TDbSession& s, const std::string& name, uint16_t mode = 15) {
  return s->OpenTable(platform::AnsiToWide(name), u"", mode, true, false, false, false);
}

// --- Transactions ------------------------------------------------------------------------------

class Transactions : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(F.Path("db"));
    ASSERT_EQ(S.Open(F.Path("db")), 0);
    ASSERT_EQ(Create(S, "A", kTwoColumns), 0);
    ASSERT_EQ(Create(S, "B", kTwoColumns), 0);
    A = Open(S, "A");
    B = Open(S, "B");
    ASSERT_GT(A, 0);
    ASSERT_GT(B, 0);
  }
  TDbFixture F;
  TDbSession S{F.Manager};
  int16_t A = 0, B = 0;
};

TEST_F(Transactions, RollbackAndCommitCoverEveryTable) {
  ASSERT_EQ(AppendRow(*S, A, {"kept", "1"}), 0);
  ASSERT_EQ(S->BeginTransaction(), 0);
  EXPECT_EQ(S->BeginTransaction(), -183);
  EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -183);
  ASSERT_EQ(AppendRow(*S, A, {"a", "2"}), 0);
  ASSERT_EQ(AppendRow(*S, B, {"b", "3"}), 0);
  ASSERT_EQ(S->EndTransaction(false), 0);
  EXPECT_EQ(Rows(*S, A), (TRows{{"kept", "1"}}));
  EXPECT_EQ(Rows(*S, B), TRows{});
  EXPECT_EQ(S.Table(A)->CountWriteLocks(), 0);
  EXPECT_EQ(S.Table(B)->CountWriteLocks(), 0);
  EXPECT_EQ(S->EndTransaction(true), 0);  // none running

  ASSERT_EQ(S->BeginTransaction(), 0);
  ASSERT_EQ(AppendRow(*S, A, {"a", "4"}), 0);
  ASSERT_EQ(AppendRow(*S, B, {"b", "5"}), 0);
  ASSERT_EQ(S->EndTransaction(true), 0);
  EXPECT_FALSE(S.Table(A)->HasRedoLog());
  S->CloseDb();
  ASSERT_EQ(S.Open(F.Path("db")), 0);
  EXPECT_EQ(Rows(*S, Open(S, "A")), (TRows{{"kept", "1"}, {"a", "4"}}));
  EXPECT_EQ(Rows(*S, Open(S, "B")), (TRows{{"b", "5"}}));
}

TEST_F(Transactions, ALockStillHeldKeepsTheTransactionOpen) {
  ASSERT_EQ(S->BeginTransaction(), 0);
  ASSERT_EQ(AppendRow(*S, B, {"b", "1"}), 0);
  ASSERT_EQ(S.Table(A)->WaitRead(), 0);
  EXPECT_EQ(S->EndTransaction(true), -170);
  EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -170);
  EXPECT_EQ(S->GetServices()->GetLastErrorDetail(), "A");
  EXPECT_EQ(S->BeginTransaction(), -183);
  S.Table(A)->EndRead();
  EXPECT_EQ(S->EndTransaction(true), 0);
  EXPECT_EQ(Rows(*S, B), (TRows{{"b", "1"}}));
}

// A table that cannot commit does not keep the others from ending: each of
// them gives back its log and lock before the failure is answered. The
// transaction commits whole or not at all, so their changes go back too.
TEST_F(Transactions, AFailingTableDoesNotKeepTheOthersOpen) {
  std::filesystem::create_directories(F.Path("gone"));
  ASSERT_EQ(Create(S, F.Path("gone/C"), kTwoColumns), 0);
  // The failing table comes first in slot order.
  ASSERT_EQ(S->CloseRelation(A, true, true), 0);
  const int16_t c = Open(S, F.Path("gone/C"));
  A = Open(S, "A");
  ASSERT_GT(c, 0);
  ASSERT_LT(c, B);
  ASSERT_LT(B, A);
  // An early release drawn at the end of a write inside the transaction
  // flushes C's changes while its directory is still there (one draw in a
  // few thousand): its commit would find nothing left to write.
  S.Table(c)->SetEarlyReleaseOdds(0);
  ASSERT_EQ(S->BeginTransaction(), 0);
  ASSERT_EQ(AppendRow(*S, A, {"a", "1"}), 0);
  ASSERT_EQ(AppendRow(*S, c, {"c", "2"}), 0);
  ASSERT_EQ(AppendRow(*S, B, {"b", "3"}), 0);
  // The directory of C goes away under it: its commit cannot write.
  std::filesystem::remove_all(F.Path("gone"));
  EXPECT_LT(S->EndTransaction(true), 0);
  EXPECT_FALSE(S.Table(A)->HasRedoLog());
  EXPECT_FALSE(S.Table(B)->HasRedoLog());
  EXPECT_EQ(S.Table(B)->CountWriteLocks(), 0);
  EXPECT_EQ(S.Table(A)->CountWriteLocks(), 0);
  EXPECT_EQ(Rows(*S, B), TRows{});
  EXPECT_EQ(Rows(*S, A), TRows{});
}

// The unlock pass gives back a lock nobody used for a while; the clock is
// the test's.
TEST_F(Transactions, IdleLocksAreGivenBack) {
  // The session's unlock thread may still be in a call of the clock when
  // the scope ends (the session outlives the test body): it outlives them.
  static platform::ManualClock clock;
  platform::ClockScope scope(clock);
  // The session's thread sleeps between its passes, and each sleep moves
  // this clock on: left running it would make the lock idle by itself. It
  // waits on the session lock while the test holds it (a pass of it that
  // took the real clock before the scope ends first), so the passes below
  // are the test's own.
  S->DisableUnlockThread();
  bmxtable::TBmxTable& table = *S.Table(A);
  table.RestartUnlockThread();
  EXPECT_EQ(table.WaitRead(), 0);  // no ASSERT while the session lock is held
  table.EndRead();
  EXPECT_EQ(table.GetHeldLock(), tltRead);
  S->UnlockPass();
  EXPECT_EQ(table.GetHeldLock(), tltRead);
  clock.Advance(50);
  S->UnlockPass();
  EXPECT_EQ(table.GetHeldLock(), tltNone);
  S->EnableUnlockThread();

  // The session's own thread does the same.
  ASSERT_TRUE(S->HasUnlockThread());
  ASSERT_EQ(table.WaitWrite(), 0);
  table.EndWrite();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (table.GetHeldLock() != tltNone && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(table.GetHeldLock(), tltNone);
}

// --- Referential integrity ----------------------------------------------------------------------

// Customers <- Orders <- Items, with Payments restricting the delete of a
// customer.
class Integrity : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(F.Path("db"));
    ASSERT_EQ(S.Open(F.Path("db")), 0);
    const std::vector<TBmxFieldSpec> id = {FieldSpec("Id", bctLongInt), FieldSpec("Name", bctString, 20)};
    TBmxNamedDefs customerKey;
    customerKey.Add(std::make_unique<TBmxCandidateKeyDef>("pkCustomers", "Id", true));
    ASSERT_EQ(Create(S, "Customers", id, &customerKey), 0);
    Customers = Open(S, "Customers");
    ASSERT_GT(Customers, 0);

    const std::vector<TBmxFieldSpec> order = {FieldSpec("Id", bctLongInt), FieldSpec("CustomerId", bctLongInt)};
    TBmxNamedDefs orderKey, orderRules;
    orderKey.Add(std::make_unique<TBmxCandidateKeyDef>("pkOrders", "Id", true));
    orderRules.Add(
        std::make_unique<TBmxForeignKeyDef>("OrderCustomer", "CustomerId", "Customers", "Id", traCascade, traCascade));
    ASSERT_EQ(Create(S, "Orders", order, &orderKey, &orderRules), 0);
    Orders = Open(S, "Orders");
    ASSERT_GT(Orders, 0);

    const std::vector<TBmxFieldSpec> item = {FieldSpec("OrderId", bctLongInt), FieldSpec("What", bctString, 20)};
    TBmxNamedDefs itemRules;
    itemRules.Add(std::make_unique<TBmxForeignKeyDef>("ItemOrder", "OrderId", "Orders", "Id", traNone, traCascade));
    ASSERT_EQ(Create(S, "Items", item, nullptr, &itemRules), 0);
    Items = Open(S, "Items");
    ASSERT_GT(Items, 0);

    const std::vector<TBmxFieldSpec> payment = {FieldSpec("CustomerId", bctLongInt), FieldSpec("Sum", bctLongInt)};
    TBmxNamedDefs paymentRules;
    paymentRules.Add(
        std::make_unique<TBmxForeignKeyDef>("PaymentCustomer", "CustomerId", "Customers", "Id", traSetDefault, traNone));
    ASSERT_EQ(Create(S, "Payments", payment, nullptr, &paymentRules), 0);
    Payments = Open(S, "Payments");
    ASSERT_GT(Payments, 0);

    for (const char* c : {"1", "2", "3"}) ASSERT_EQ(AppendRow(*S, Customers, {c, std::string("C") + c}), 0);
    for (auto [o, c] : std::vector<std::pair<const char*, const char*>>{{"10", "1"}, {"11", "1"}, {"20", "2"}, {"30", "3"}})
      ASSERT_EQ(AppendRow(*S, Orders, {o, c}), 0);
    for (auto [o, w] : std::vector<std::pair<const char*, const char*>>{{"10", "pen"}, {"10", "ink"}, {"11", "pad"}, {"20", "cup"}})
      ASSERT_EQ(AppendRow(*S, Items, {o, w}), 0);
    ASSERT_EQ(AppendRow(*S, Payments, {"3", "100"}), 0);
  }

  // Deletes (or changes the first column of) the first record whose first
  // column is `key`.
  int16_t Change(int16_t slot, const std::string& key, const char* newKey) {
    TBmxAccessor a(S.Handle, uint16_t(slot), "Test_Change");
    a.SetAccess(NummerZgr, 0);
    for (int16_t r = a.First(); r >= 0 && a.IsValidRecord(); r = a.Next()) {
      std::string text;
      a.GetAsStringA(1, text);
      if (text != key) continue;
      if (!newKey) return a.DeleteRecord();
      int16_t e = a.Edit();
      if (e >= 0) e = a.SetAsStringA(1, newKey, false);
      if (e >= 0) e = a.Post();
      if (e < 0) a.Cancel();
      return e;
    }
    return -19;
  }

  TDbFixture F;
  TDbSession S{F.Manager};
  int16_t Customers = 0, Orders = 0, Items = 0, Payments = 0;
};

TEST_F(Integrity, AChildNeedsItsParent) {
  EXPECT_EQ(AppendRow(*S, Orders, {"40", "99"}), -179);
  EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -179);
  EXPECT_EQ(S->GetServices()->GetLastErrorDetail(), "OrderCustomer");
  EXPECT_EQ(AppendRow(*S, Orders, {"40", "2"}), 0);
  // A change of the child's key is checked as well.
  EXPECT_EQ(Change(Items, "20", "77"), -179);
  EXPECT_EQ(Rows(*S, Items).back(), (std::vector<std::string>{"20", "cup"}));
}

TEST_F(Integrity, DeletesCascadeThroughThreeTablesOrAreRefused) {
  // Customer 3 has a payment under a restricting rule.
  EXPECT_EQ(Change(Customers, "3", nullptr), -180);
  EXPECT_EQ(S->GetServices()->GetLastErrorDetail(), "PaymentCustomer");
  EXPECT_EQ(Rows(*S, Customers).size(), 3u);
  EXPECT_EQ(Rows(*S, Orders).size(), 4u);
  // Customer 1 takes its orders along, and they take their items.
  ASSERT_EQ(Change(Customers, "1", nullptr), 0);
  EXPECT_EQ(Rows(*S, Customers), (TRows{{"3", "C3"}, {"2", "C2"}}));
  EXPECT_EQ(Rows(*S, Orders), (TRows{{"30", "3"}, {"20", "2"}}));
  EXPECT_EQ(Rows(*S, Items), (TRows{{"20", "cup"}}));
  EXPECT_EQ(Rows(*S, Payments), (TRows{{"3", "100"}}));
}

TEST_F(Integrity, EmptyingATableHonoursTheDeleteRules) {
  // A payment of customer 3 restricts: nothing is emptied anywhere.
  EXPECT_EQ(S->GetRelation(Customers)->ClearDat(), -180);
  EXPECT_EQ(S->GetServices()->GetLastErrorDetail(), "PaymentCustomer");
  EXPECT_EQ(Rows(*S, Customers).size(), 3u);
  EXPECT_EQ(Rows(*S, Orders).size(), 4u);
  EXPECT_EQ(Rows(*S, Items).size(), 4u);
  // Emptying the orders takes their items along; the customers stay.
  ASSERT_EQ(S->GetRelation(Orders)->ClearDat(), 0);
  EXPECT_TRUE(Rows(*S, Orders).empty());
  EXPECT_TRUE(Rows(*S, Items).empty());
  EXPECT_EQ(Rows(*S, Customers).size(), 3u);
  // Without the payment the customers go, and the orders added since with
  // them.
  ASSERT_EQ(Change(Payments, "3", nullptr), 0);
  ASSERT_EQ(AppendRow(*S, Orders, {"12", "2"}), 0);
  ASSERT_EQ(AppendRow(*S, Items, {"12", "mug"}), 0);
  ASSERT_EQ(S->GetRelation(Customers)->ClearDat(), 0);
  EXPECT_TRUE(Rows(*S, Customers).empty());
  EXPECT_TRUE(Rows(*S, Orders).empty());
  EXPECT_TRUE(Rows(*S, Items).empty());
}

TEST_F(Integrity, KeyChangesCascadeOrAreRefused) {
  // Orders' key is restricted by the items' update rule.
  EXPECT_EQ(Change(Orders, "20", "21"), -180);
  EXPECT_EQ(S->GetServices()->GetLastErrorDetail(), "ItemOrder");
  // Customer 1 becomes 5: its orders follow, the items stay as they are.
  ASSERT_EQ(Change(Customers, "1", "5"), 0);
  EXPECT_EQ(Rows(*S, Orders), (TRows{{"10", "5"}, {"11", "5"}, {"20", "2"}, {"30", "3"}}));
  EXPECT_EQ(Rows(*S, Items).size(), 4u);
  // A rule that sets defaults is not acted on: the payment keeps its key.
  ASSERT_EQ(Change(Customers, "3", "6"), 0);
  EXPECT_EQ(Rows(*S, Payments), (TRows{{"3", "100"}}));
}

// The rules a write follows are those the child tables have when it runs:
// rules added, changed and dropped between writes, by this session or by
// another one while the child is closed here, and a child closed here
// between writes.
TEST(RulesBetweenWrites, EachWriteFollowsTheRulesOfTheMoment) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession a(f.Manager), b(f.Manager);
  ASSERT_EQ(a.Open(f.Path("db")), 0);
  ASSERT_EQ(b.Open(f.Path("db")), 0);
  TBmxNamedDefs parentKey;
  parentKey.Add(std::make_unique<TBmxCandidateKeyDef>("pkP", "Id", true));
  ASSERT_EQ(Create(a, "P", {FieldSpec("Id", bctLongInt), FieldSpec("Name", bctString, 20)}, &parentKey), 0);
  ASSERT_EQ(Create(a, "K", {FieldSpec("PId", bctLongInt), FieldSpec("What", bctString, 20)}), 0);
  const int16_t p = Open(a, "P");
  int16_t k = Open(a, "K");
  ASSERT_GT(p, 0);
  ASSERT_GT(k, 0);
  for (const char* id : {"1", "2", "3", "4", "5", "6", "7"}) {
    ASSERT_EQ(AppendRow(*a, p, {id, std::string("p") + id}), 0);
    ASSERT_EQ(AppendRow(*a, k, {id, std::string("k") + id}), 0);
  }

  enum TWho { kNobody, kThisSession, kOtherSession, kClosedHere };
  struct TRule {
    TBmxReferentialAction Update, Delete;
  };
  // The child's rule is set to `Rule` (none when null) by `Who` before the
  // parent's key `Key` is deleted (`NewKey` null) or changed.
  struct TCase {
    const char* What;
    TWho Who;
    const TRule* Rule;
    const char* Key;
    const char* NewKey;
    int16_t Result;
    TRows Children;  // the child's rows with `Key` or `NewKey` afterwards
  };
  const TRule cascade{traCascade, traCascade}, restrict{traNone, traNone}, setNull{traSetNull, traSetNull};
  const TRule cascadeDeleteOnly{traNone, traCascade};
  const std::vector<TCase> cases = {
      {"no rule yet: the child keeps its row", kNobody, nullptr, "1", "10", 0, {{"1", "k1"}}},
      {"rule added here: deletes cascade", kThisSession, &cascade, "2", nullptr, 0, {}},
      {"the same rule: key changes cascade", kNobody, &cascade, "3", "30", 0, {{"30", "k3"}}},
      {"rule changed here: deletes restricted", kThisSession, &restrict, "4", nullptr, -180, {{"4", "k4"}}},
      {"rule changed by the other session", kOtherSession, &cascadeDeleteOnly, "4", nullptr, 0, {}},
      {"its key changes are restricted", kNobody, &cascadeDeleteOnly, "5", "50", -180, {{"5", "k5"}}},
      {"child closed here: its rule is not followed", kClosedHere, &cascadeDeleteOnly, "5", nullptr, 0, {{"5", "k5"}}},
      {"rule dropped by the other session", kOtherSession, nullptr, "6", nullptr, 0, {{"6", "k6"}}},
      {"set null is not acted on", kThisSession, &setNull, "7", "70", 0, {{"7", "k7"}}},
  };

  // Rewrites the child's rules in `session`'s slot `slot`.
  auto setRule = [](TDbSession& session, int16_t slot, const TRule* rule) {
    TBmxRelation* relation = session->GetRelation(slot);
    std::vector<TBmxFieldSpec> specs;
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      TBmxFieldSpec spec{};
      relation->GetFieldSpec(c, spec);
      spec.FieldNo = int16_t(c);
      specs.push_back(spec);
    }
    TBmxNamedDefs rules;
    if (rule)
      rules.Add(std::make_unique<TBmxForeignKeyDef>("KP", "PId", "P", "Id", rule->Update, rule->Delete));
    return session->AlterTable(slot, "", temNone, u"", 0, 100, specs, nullptr, nullptr, &rules, nullptr);
  };
  auto change = [&](int16_t slot, const char* key, const char* newKey) -> int16_t {
    TBmxAccessor accessor(a.Handle, uint16_t(slot), "Test_Change");
    accessor.SetAccess(NummerZgr, 0);
    for (int16_t r = accessor.First(); r >= 0 && accessor.IsValidRecord(); r = accessor.Next()) {
      std::string text;
      accessor.GetAsStringA(1, text);
      if (text != key) continue;
      if (!newKey) return accessor.DeleteRecord();
      int16_t e = accessor.Edit();
      if (e >= 0) e = accessor.SetAsStringA(1, newKey, false);
      if (e >= 0) e = accessor.Post();
      if (e < 0) accessor.Cancel();
      return e;
    }
    return -19;
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Who == kThisSession) {
      ASSERT_EQ(setRule(a, k, c.Rule), 0) << a->GetServices()->GetLastErrorMsg();
    }
    if (c.Who == kOtherSession || c.Who == kClosedHere) {
      ASSERT_EQ(a->CloseRelation(k, true, true), 0);
      if (c.Who == kOtherSession) {
        const int16_t other = Open(b, "K");
        ASSERT_GT(other, 0);
        ASSERT_EQ(setRule(b, other, c.Rule), 0) << b->GetServices()->GetLastErrorMsg();
        ASSERT_EQ(b->CloseRelation(other, true, true), 0);
        k = Open(a, "K");
        ASSERT_GT(k, 0);
      }
    }
    EXPECT_EQ(change(p, c.Key, c.NewKey), c.Result);
    if (c.Who == kClosedHere) {
      k = Open(a, "K");
      ASSERT_GT(k, 0);
    }
    TRows children;
    for (const auto& row : Rows(*a, k))
      if (row[0] == c.Key || (c.NewKey && row[0] == c.NewKey)) children.push_back(row);
    EXPECT_EQ(children, c.Children);
    // A row left without its parent would keep the next rule from being
    // added.
    if (c.Result == 0)
      while (change(k, c.Key, nullptr) == 0) {
      }
  }
}

// Deleting needs the delete right; a read-only table refuses every change.
TEST(TableRights, DeletingNeedsItsOwnRight) {
  TDbFixture f;
  TDbSession s(f.Manager);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  ASSERT_EQ(Create(s, "T", kTwoColumns), 0);
  struct TCase {
    uint16_t Mode;
    int16_t Append;
    int16_t Delete;
  };
  for (const TCase& c : {TCase{15, 0, 0}, TCase{11, 0, -160}, TCase{0, -34, -160}, TCase{15, 0, 0}}) {
    SCOPED_TRACE(c.Mode);
    const int16_t slot = Open(s, "T", c.Mode);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(AppendRow(*s, slot, {"x", "1"}), c.Append);
    {
      TBmxAccessor a(s.Handle, uint16_t(slot), "Test_Delete");
      ASSERT_GE(a.First(), 0);
      ASSERT_TRUE(a.IsValidRecord());
      EXPECT_EQ(a.DeleteRecord(), c.Delete);
    }
    ASSERT_EQ(s->CloseRelation(slot, true, true), 0);
  }
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// Two sessions on one database: what one changes, the accessors of the
// other read at their next move, each on its record or told it is gone.
TEST(TwoSessions, AccessorsFollowChangesOfTheOtherSession) {
  testing::TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  testing::TDbSession a(f.Manager), b(f.Manager);
  ASSERT_EQ(a.Open(f.Path("db")), 0);
  ASSERT_EQ(b.Open(f.Path("db")), 0);
  ASSERT_EQ(Create(a, "T", kTwoColumns), 0);
  const int16_t ta = Open(a, "T");
  const int16_t tb = Open(b, "T");
  ASSERT_GT(ta, 0);
  ASSERT_GT(tb, 0);
  ASSERT_GE(a.Table(ta)->CreateIndex("ByN", "${N}", false, 10, nullptr), 0);
  for (int32_t i = 1; i <= 6; ++i) ASSERT_EQ(AppendRow(*a, ta, {"r" + std::to_string(i), std::to_string(i * 10)}), 0);
  ASSERT_EQ(a.Table(ta)->Flush(true), 0);

  TBmxAccessor byNumber(a.Handle, uint16_t(ta), "ByNumber");
  byNumber.SetAccess(NummerZgr, 0);
  ASSERT_EQ(byNumber.GotoRecord(3), 0);
  const int16_t index = a->GetRelation(ta)->GetIndexNo("ByN");
  ASSERT_GE(index, 0);
  TBmxAccessor byKey(a.Handle, uint16_t(ta), "ByKey");
  byKey.SetAccess(IndexZgr, index);
  ASSERT_GE(byKey.First(), 0);
  ASSERT_GE(byKey.Next(), 0);  // on N = 20
  auto text = [](TBmxAccessor& accessor, int32_t column) {
    std::string s;
    accessor.UpdateRecBuf();
    accessor.GetAsStringA(column, s);
    return s;
  };
  EXPECT_EQ(text(byNumber, 1), "r3");
  EXPECT_EQ(text(byKey, 2), "20");

  // The other session changes record 3 and appends one.
  {
    TBmxAccessor other(b.Handle, uint16_t(tb), "Other");
    other.SetAccess(NummerZgr, 0);
    ASSERT_EQ(other.GotoRecord(3), 0);
    ASSERT_EQ(other.Edit(), 0);
    ASSERT_EQ(other.SetAsStringA(1, "changed", false), 0);
    ASSERT_EQ(other.Post(), 0);
  }
  ASSERT_EQ(AppendRow(*b, tb, {"r7", "25"}), 0);
  ASSERT_EQ(b.Table(tb)->Flush(true), 0);

  // The record-number accessor reads the changed record; the index walk
  // meets the new key in its place.
  ASSERT_EQ(byNumber.GotoRecord(byNumber.GetRecordNo()), 0);
  EXPECT_EQ(text(byNumber, 1), "changed");
  ASSERT_GE(byKey.Next(), 0);
  EXPECT_EQ(text(byKey, 2), "25");
  EXPECT_EQ(a->GetRelation(ta)->GetRecordCount(), 7);
  EXPECT_EQ(Rows(*a, ta), Rows(*b, tb));

  // The other session deletes record 1: its last record (N = 25, the one
  // the index walk stands on) takes number 1.
  {
    TBmxAccessor other(b.Handle, uint16_t(tb), "Other");
    other.SetAccess(NummerZgr, 0);
    ASSERT_EQ(other.GotoRecord(1), 0);
    ASSERT_EQ(other.DeleteRecord(), 0);
  }
  ASSERT_EQ(b.Table(tb)->Flush(true), 0);
  EXPECT_EQ(text(byKey, 2), "25");
  ASSERT_GE(byKey.Next(), 0);
  EXPECT_EQ(text(byKey, 1), "changed");
  ASSERT_EQ(byNumber.GotoRecord(3), 0);
  EXPECT_EQ(text(byNumber, 1), "changed");
  EXPECT_EQ(Rows(*a, ta), Rows(*b, tb));
  EXPECT_EQ(Rows(*a, ta).size(), 6u);
}

}  // namespace
}  // namespace brenmox
