// The table component's keys, ranges, master-detail links, table locks and
// word filter on real tables. The detail records after every move of the
// master are compared with a nested loop over the rows the test wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/datalinks.h"
#include "platform/db/dberrors.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxdataset::TBmxTable;

// A master row as SetUp writes it. An empty Region stands for a null field, and two empty
// optionals compare equal in C++, so the model counts null and null as a match.
struct TOrder {
  int32_t No;
  std::string Cust;
  std::optional<std::string> Region;
};
struct TItem {
  int32_t OrderNo;
  std::string Cust;
  std::optional<std::string> Region;
  int32_t Amount;
};

// The numbers ascend from 1, so insertion order and the order of index ByNo are the same, and the
// tests pair the n-th master record with kOrders[n]. A row added out of order breaks that pairing.
// Order 5 has no items under either link, which covers the empty detail.
const std::vector<TOrder> kOrders = {
    {1, "Ann", std::string("North")}, {2, "O'Hara", std::string("South")}, {3, "Ann", std::nullopt},
    {4, "Bob", std::string("North")}, {5, "Nobody", std::string("West")},  {6, "O'Hara", std::nullopt},
};
// The amounts are distinct, so an amount identifies a row. Some rows separate the two kinds of
// link: amount 90 has order number 4 but customer Ann in South, which no order has, so it belongs
// to order 4 by number and to none by customer and region. Amount 100 does the same for order 2,
// and amount 110 belongs to no order at all.
const std::vector<TItem> kItems = {
    {1, "Ann", std::string("North"), 10},  {2, "O'Hara", std::string("South"), 20}, {2, "O'Hara", std::string("South"), 30},
    {3, "Ann", std::nullopt, 40},          {4, "Bob", std::string("North"), 50},    {1, "Ann", std::string("North"), 60},
    {3, "Ann", std::nullopt, 70},          {6, "O'Hara", std::nullopt, 80},         {4, "Ann", std::string("South"), 90},
    {2, "O'Hara", std::string("North"), 100}, {9, "O'Hara\" or 1=1", std::nullopt, 110},
};

// Turns a throw into text that a test can compare. The fallback text makes a call that should have
// thrown fail the comparison; an exception of another type passes through to the test framework.
std::string KeysMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

class TableKeys : public ::testing::Test {
protected:
  // Writes both model lists into new tables. The two components are locals and are gone when SetUp
  // returns, so each test opens its own.
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    auto orders = Table("Orders");
    orders->FieldDefsBmx().Add("No", dtInteger);
    orders->FieldDefsBmx().Add("Cust", dtString, false, 30);
    orders->FieldDefsBmx().Add("Region", dtString, false, 10);
    orders->IndexDefs().Add("ByNo", "No", {platform::ixUnique});
    orders->CreateTable();
    orders->Open();
    for (const TOrder& o : kOrders) {
      orders->Append();
      orders->FieldByName("No")->SetAsInteger(o.No);
      orders->FieldByName("Cust")->SetAsString(o.Cust);
      // An empty Region is left unassigned rather than set to an empty string, so that the stored
      // field is null.
      if (o.Region) orders->FieldByName("Region")->SetAsString(*o.Region);
      orders->Post();
    }
    auto items = Table("Items");
    items->FieldDefsBmx().Add("OrderNo", dtInteger);
    items->FieldDefsBmx().Add("Cust", dtString, false, 30);
    items->FieldDefsBmx().Add("Region", dtString, false, 10);
    items->FieldDefsBmx().Add("Amount", dtInteger);
    // Amount as the second key field fixes the order within one order number: the items of order 2
    // come as 20, 30, 100. The index is not unique.
    items->IndexDefs().Add("ByOrder", "OrderNo;Amount", {});
    items->CreateTable();
    items->Open();
    for (const TItem& i : kItems) {
      items->Append();
      items->FieldByName("OrderNo")->SetAsInteger(i.OrderNo);
      items->FieldByName("Cust")->SetAsString(i.Cust);
      if (i.Region) items->FieldByName("Region")->SetAsString(*i.Region);
      items->FieldByName("Amount")->SetAsInteger(i.Amount);
      items->Post();
    }
  }
  // Returns a closed component that the caller owns, with the directory path itself as its
  // database name. Index, master and exclusive settings are made before the caller opens it.
  std::unique_ptr<TBmxTable> Table(const std::string& Name) {
    auto t = std::make_unique<TBmxTable>(nullptr);
    t->SetDatabaseName(Path);
    t->SetTableName(Name);
    return t;
  }
  // Collects what the component currently shows, so an active range, filter or master link limits
  // the result, and the current index orders it. The cursor is left at the end: move it before
  // reading a field.
  static std::vector<int32_t> Amounts(TBmxTable& T) {
    std::vector<int32_t> out;
    for (T.First(); !T.Eof(); T.Next()) out.push_back(T.FieldByName("Amount")->AsInteger());
    return out;
  }
  static std::vector<int32_t> Sorted(std::vector<int32_t> V) {
    std::sort(V.begin(), V.end());
    return V;
  }
  // The nested loop: the items of the orders for which Belongs holds.
  static std::vector<int32_t> ItemsOf(const TOrder& O, const std::function<bool(const TOrder&, const TItem&)>& Belongs) {
    std::vector<int32_t> out;
    for (const TItem& i : kItems)
      if (Belongs(O, i)) out.push_back(i.Amount);
    // Ascending amounts are also the ByOrder sequence as long as all the items share one order
    // number, so callers that link by number can compare without sorting the table's side.
    return Sorted(out);
  }

  // The table components are locals of SetUp and of the tests, so they are destroyed before this
  // member.
  platform::testing::ScratchDir Dir;
  std::string Path;
};

TEST_F(TableKeys, DetailsByConditionsFollowANestedLoopAfterEveryMasterMove) {
  // A master that is no table component: the detail is linked by a
  // condition on the master's values (two fields, nulls, quotes).
  TTestTable master(nullptr);
  master.SetDatabaseName(Path);
  master.TableName = "Orders";
  master.Open();
  platform::TDataSource source(nullptr);
  source.SetDataSet(&master);
  auto detail = Table("Items");
  // The index holds neither of the link fields, Cust and Region, so it cannot serve as the link
  // here.
  detail->SetIndexName("ByOrder");
  detail->SetMasterSource(&source);
  detail->SetMasterFields("Cust;Region");
  detail->SetDetailFields("Cust;Region");
  detail->Open();
  // Order 3 (Ann, null) must get 40 and 70 and not the 10 and 60 of order 1 (Ann, North), so a
  // null has to match only a null.
  const auto belongs = [](const TOrder& o, const TItem& i) { return o.Cust == i.Cust && o.Region == i.Region; };
  size_t seen = 0;
  for (master.First(); !master.Eof(); master.Next(), ++seen) {
    const TOrder& o = kOrders[seen];
    // Stops the test if the master's sequence leaves the model's, because every later comparison
    // would use the wrong order.
    ASSERT_EQ(master.FieldByName("No")->AsInteger(), o.No);
    EXPECT_EQ(Sorted(Amounts(*detail)), ItemsOf(o, belongs)) << "order " << o.No;
  }
  EXPECT_EQ(seen, kOrders.size());
  // Backwards too, and after a jump.
  for (master.Last(), seen = kOrders.size(); !master.Bof(); master.Prior()) {
    // The count starts one past the end, so it is lowered before use: the last record pairs with
    // kOrders[5].
    --seen;
    EXPECT_EQ(Sorted(Amounts(*detail)), ItemsOf(kOrders[seen], belongs)) << "order " << kOrders[seen].No;
  }
  // A new detail record takes the master's values and shows under it.
  master.First();
  master.MoveBy(1);
  detail->Append();
  detail->FieldByName("Amount")->SetAsInteger(999);
  // OrderNo is no link field here, so it is set by hand. Cust and Region are left alone, and the
  // checks below show that they came from order 2.
  detail->FieldByName("OrderNo")->SetAsInteger(2);
  detail->Post();
  EXPECT_EQ(detail->FieldByName("Cust")->AsString(), "O'Hara");
  EXPECT_EQ(detail->FieldByName("Region")->AsString(), "South");
  std::vector<int32_t> want = ItemsOf(kOrders[1], belongs);
  want.push_back(999);
  // Leaving the order and coming back makes the detail be selected anew, so the new row is found
  // by the link and not just because the cursor stood on it. Expected are 20, 30 and 999.
  master.Next();
  master.Prior();
  EXPECT_EQ(Sorted(Amounts(*detail)), Sorted(want));
  // Without MasterFields a master of another kind cannot be followed.
  auto lone = Table("Items");
  lone->SetMasterSource(&source);
  EXPECT_EQ(KeysMessageOf([&] { lone->Open(); }), "You need to define a value for MasterFields");
}

TEST_F(TableKeys, DetailsByTheEngineFollowANestedLoopAfterEveryMasterMove) {
  auto master = Table("Orders");
  master->SetIndexName("ByNo");
  master->Open();
  platform::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = Table("Items");
  detail->SetIndexName("ByOrder");
  detail->SetMasterSource(&source);
  detail->SetMasterFields("No");
  detail->SetDetailFields("OrderNo");
  // The text is available before the detail is opened, with the detail's side on the left.
  EXPECT_EQ(detail->CalcEquateJoin(), "$Items[$OrderNo]=$Orders[$No]");
  detail->Open();
  EXPECT_EQ(detail->MasterFields(), "No");
  // By number, order 4 owns 50 and 90, although the row with 90 names another customer.
  const auto belongs = [](const TOrder& o, const TItem& i) { return o.No == i.OrderNo; };
  size_t seen = 0;
  for (master->First(); !master->Eof(); master->Next(), ++seen) {
    ASSERT_EQ(master->FieldByName("No")->AsInteger(), kOrders[seen].No);
    // In the detail's index order.
    EXPECT_EQ(Amounts(*detail), ItemsOf(kOrders[seen], belongs)) << "order " << kOrders[seen].No;
  }
  EXPECT_EQ(seen, kOrders.size());
  // A Locate finds only records of the master's record.
  master->First();
  master->Next();
  // The master stands on order 2. Amount 10 exists in the table but belongs to order 1, so it must
  // not be found; 30 belongs to order 2.
  EXPECT_FALSE(detail->Locate("Amount", platform::Variant(10), {}));
  EXPECT_TRUE(detail->Locate("Amount", platform::Variant(30), {}));
  EXPECT_EQ(detail->FieldByName("OrderNo")->AsInteger(), 2);
  // A new detail record is linked to the master's record by the engine.
  master->First();
  master->Next();
  detail->Append();
  detail->FieldByName("Amount")->SetAsInteger(5);
  detail->Post();
  EXPECT_EQ(detail->FieldByName("OrderNo")->AsInteger(), 2);
  std::vector<int32_t> want = ItemsOf(kOrders[1], belongs);
  // 5 is below every other amount of order 2, so in index order it comes first: 5, 20, 30, 100.
  want.insert(want.begin(), 5);
  EXPECT_EQ(Amounts(*detail), want);
  // Taking the master away shows every record again.
  detail->SetMasterSource(nullptr);
  // The extra one is the record appended above.
  EXPECT_EQ(Amounts(*detail).size(), kItems.size() + 1);
}

// A link the database knows (a static link) joins master and detail
// without MasterFields; the master's fields then drive the link and
// MasterFields reads as empty while the detail is open.
TEST_F(TableKeys, ALinkOfTheDatabaseNeedsNoMasterFields) {
  auto master = Table("Orders");
  master->SetIndexName("ByNo");
  master->Open();
  auto items = Table("Items");
  items->Open();  // both relations open in the session
  // The link is set on the session handle and has the same form as the text CalcEquateJoin builds.
  // It must be in place before the detail opens, since the detail names no fields of its own.
  ASSERT_EQ(BmxSessSetStaticLinks(master->GetDatabase()->Handle(), u"$Items[$OrderNo]=$Orders[$No]"), 0);
  platform::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = Table("Items");
  detail->SetIndexName("ByOrder");
  detail->SetMasterSource(&source);
  detail->Open();
  EXPECT_EQ(detail->MasterFields(), "");
  const auto belongs = [](const TOrder& o, const TItem& i) { return o.No == i.OrderNo; };
  size_t seen = 0;
  for (master->First(); !master->Eof(); master->Next(), ++seen)
    EXPECT_EQ(Amounts(*detail), ItemsOf(kOrders[seen], belongs)) << "order " << kOrders[seen].No;
  EXPECT_EQ(seen, kOrders.size());
}

TEST_F(TableKeys, AMasterCannotFollowItsOwnDetail) {
  auto orders = Table("Orders");
  auto items = Table("Items");
  platform::TDataSource ordersSource(nullptr), itemsSource(nullptr);
  ordersSource.SetDataSet(orders.get());
  itemsSource.SetDataSet(items.get());
  items->SetMasterSource(&ordersSource);
  // Items already follows Orders, so this would close a circle of two tables. The next check tries
  // the circle of one, a table following itself.
  EXPECT_EQ(KeysMessageOf([&] { orders->SetMasterSource(&itemsSource); }), platform::SCircularDataLink);
  EXPECT_EQ(KeysMessageOf([&] { items->SetMasterSource(&itemsSource); }), platform::SCircularDataLink);
  // A refused assignment keeps the earlier source.
  EXPECT_EQ(items->MasterSource(), &ordersSource);
  // The sources are declared after the tables and so are destroyed first; the link is taken off
  // while its source still exists.
  items->SetMasterSource(nullptr);
}

TEST_F(TableKeys, EquateJoinTexts) {
  // The extension must not appear in the join text. No table is opened in this test, so the texts
  // come from the names and properties alone.
  auto master = Table("Orders.dat");
  platform::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  struct TCase {
    std::string MasterFields, DetailFields, Join;
  };
  // With no detail fields the master's names serve for both sides: "No" gives $Items[$No],
  // although Items has no such column, so the names are not checked here. Lists separated by
  // semicolons come out separated by commas, each name with its own "$".
  const std::vector<TCase> cases = {
      {"", "", ""},
      {"", "Cust", ""},  // no link column to the master
      {"No", "", "$Items[$No]=$Orders[$No]"},
      {"Cust;Region", "Cust;Region", "$Items[$Cust,$Region]=$Orders[$Cust,$Region]"},
  };
  for (const TCase& c : cases) {
    auto detail = Table("Items");
    detail->SetMasterSource(&source);
    detail->SetMasterFields(c.MasterFields);
    detail->SetDetailFields(c.DetailFields);
    EXPECT_EQ(detail->CalcEquateJoin(), c.Join) << c.MasterFields << "|" << c.DetailFields;
  }
}

TEST_F(TableKeys, FindKeyGotoNearestAndRangesOnTheCurrentIndex) {
  auto t = Table("Items");
  t->Open();
  EXPECT_EQ(KeysMessageOf([&] { t->GotoKey(); }), "GotoKey needs an active index");
  t->SetIndexName("ByOrder");
  t->First();
  // ByOrder has two fields, so a third key value is one too many.
  EXPECT_EQ(KeysMessageOf([&] { t->FindKey({platform::Variant(2), platform::Variant(30), platform::Variant(1)}); }),
            platform::SFieldIndexError);
  ASSERT_TRUE(t->FindKey({platform::Variant(2), platform::Variant(30)}));
  EXPECT_EQ(t->FieldByName("Amount")->AsInteger(), 30);
  // A key that is not there: false, and the record stays.
  EXPECT_FALSE(t->FindKey({platform::Variant(2), platform::Variant(31)}));
  EXPECT_EQ(t->FieldByName("Amount")->AsInteger(), 30);
  // (2, 31) falls between the keys (2, 30) and (2, 100), and the next higher one is taken.
  t->FindNearest({platform::Variant(2), platform::Variant(31)});
  EXPECT_EQ(t->FieldByName("Amount")->AsInteger(), 100);
  t->FindNearest({platform::Variant(99), platform::Variant(0)});
  EXPECT_EQ(t->FieldByName("Amount")->AsInteger(), 110);  // the last record
  // SetKey, then a cancelled EditKey leaves the key as it was.
  t->SetKey();
  t->FieldByName("OrderNo")->SetAsInteger(4);
  t->FieldByName("Amount")->SetAsInteger(50);
  t->Post();
  t->EditKey();
  // The key (4, 90) exists as well, so GotoKey would succeed even if Cancel kept this value. Only
  // the amount read afterwards, 50 and not 90, shows that the key was restored.
  t->FieldByName("Amount")->SetAsInteger(90);
  t->Cancel();
  ASSERT_TRUE(t->GotoKey());
  EXPECT_EQ(t->FieldByName("Amount")->AsInteger(), 50);

  // Ranges against the model: OrderNo from 2 to 4 (whole keys).
  t->SetRange({platform::Variant(2), platform::Variant(0)}, {platform::Variant(4), platform::Variant(1000)});
  std::vector<int32_t> want;
  for (const TItem& i : kItems)
    if (i.OrderNo >= 2 && i.OrderNo <= 4) want.push_back(i.Amount);
  EXPECT_EQ(Sorted(Amounts(*t)), Sorted(want));
  t->CancelRange();
  EXPECT_EQ(Amounts(*t).size(), kItems.size());
}

TEST_F(TableKeys, GotoCurrentNeedsTheSameTable) {
  auto a = Table("Items");
  auto b = Table("Items.dat");
  auto other = Table("Orders");
  a->Open();
  b->Open();
  other->Open();
  // Moves a off the record it opened on, so that b has to be moved to agree with it. The names
  // "Items" and "Items.dat" count as the same table.
  a->Last();
  b->GotoCurrent(a.get());
  EXPECT_EQ(b->FieldByName("Amount")->AsInteger(), a->FieldByName("Amount")->AsInteger());
  EXPECT_EQ(KeysMessageOf([&] { b->GotoCurrent(other.get()); }), "Source and destination tables are incompatible");
}

TEST_F(TableKeys, ATotalLockWaitsForTheOtherSessionsLock) {
  // Two database components on the same directory: two sessions.
  TBmxDatabase second(nullptr);
  second.SetDatabaseName("second");
  second.SetLocation(Path);
  auto mine = Table("Items");
  auto theirs = Table("Items");
  // Replaces the path that Table() set, so this component goes through the second database and its
  // session.
  theirs->SetDatabaseName("second");
  mine->Open();
  theirs->Open();
  // The engine waits 50 ms for a lock here, not its default.
  ASSERT_EQ(BmxSessSetSettings(mine->GetDatabase()->Handle(), 1, 0, 50), 0);
  ASSERT_EQ(BmxSessSetSettings(theirs->GetDatabase()->Handle(), 1, 0, 50), 0);
  theirs->LockTable(bmxdataset::tltWriteLock);
  // rfind with position 0 asks whether the message begins with this text; what follows is left
  // open. The fallback text "(no exception)" would fail the check.
  EXPECT_EQ(KeysMessageOf([&] { mine->LockTable(bmxdataset::tltTotalLock); }).rfind("Locking table Items", 0), 0u);
  theirs->UnlockTable(bmxdataset::tltWriteLock);
  // Not wrapped: a throw here fails the test, so this also checks that the write lock was really
  // given up.
  mine->LockTable(bmxdataset::tltTotalLock);
  EXPECT_EQ(KeysMessageOf([&] { theirs->LockTable(bmxdataset::tltWriteLock); }).rfind("Locking table Items", 0), 0u);
  mine->UnlockTable(bmxdataset::tltTotalLock);
  // Shows that neither the total lock nor the refused attempt before it left anything behind.
  theirs->LockTable(bmxdataset::tltWriteLock);
  theirs->UnlockTable(bmxdataset::tltWriteLock);
}

// At table level 3 the words are looked up in the keyword table the
// relation column links to.
TEST_F(TableKeys, TheWordFilterOfLevelThreeUsesTheKeywordTable) {
  auto words = Table("Docs_Keywords");
  words->SetTableLevel(3);
  words->FieldDefsBmx().Add("Keyword", dtString, true, 40);
  words->FieldDefsBmx().Add("Frequency", dtSmallInt);
  words->FieldDefsBmx().Add("RecordId", dtAutoInc, true);
  words->CreateTable();
  auto t = Table("Docs");
  t->SetTableLevel(3);
  t->FieldDefsBmx().Add("Title", dtString, true, 40);
  t->FieldDefsBmx().Add("Id", dtAutoInc);
  // The specification names the keyword table created above; the two names must agree.
  t->FieldDefsBmx().Add("Words", dtRelation)->Specification = "Docs_Keywords";
  t->CreateTable();
  t->SetExclusive(true);
  t->Open();
  const std::vector<std::string> titles = {"alpha beta", "beta delta", "epsilon alpha", "zeta"};
  for (const std::string& title : titles) {
    t->Append();
    t->FieldByName("Title")->SetAsString(title);
    t->Post();
  }
  t->SetWordFilter(u"alpha");
  // The word filter is set, but no keyword table is assigned yet, so switching the filter on is
  // what throws.
  EXPECT_EQ(KeysMessageOf([&] { t->SetFiltered(true); }),
            "Keyword table must be defined and active for keyword filtering");
  t->FullTextTable = words.get();
  words->Open();
  // The four records were appended before this index exists, so the filter can find them only if
  // adding the index takes in existing rows. The keyword table is assigned and open by then.
  t->AddFulltextIndex("Title", "Words", "", 0);
  t->SetFiltered(true);
  std::vector<std::string> shown;
  for (t->First(); !t->Eof(); t->Next()) shown.push_back(t->FieldByName("Title")->AsString());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"alpha beta", "epsilon alpha"}));
}

TEST_F(TableKeys, TheWordFilterShowsTheRecordsHoldingTheWords) {
  // The dictionary is created first because the full text index of Notes refers to it by name.
  auto dict = Table("dict");
  dict->SetTableLevel(5);
  dict->FieldDefsBmx().Add("Word", dtString, false, 30);
  dict->FieldDefsBmx().Add("Id", dtAutoInc);
  dict->IndexDefs().Add("ByWord", "Word", {});
  dict->CreateTable();
  auto t = Table("Notes");
  t->SetTableLevel(5);
  t->FieldDefsBmx().Add("Title", dtString, false, 40);
  TBmxFulltextIndexDef* words = t->FulltextIndexDefs().Add();
  words->SetName("Words");
  words->Fields = "Title";
  words->Dictionary = "dict";
  t->CreateTable();
  t->Open();
  const std::vector<std::string> titles = {"apple pie", "pear tart", "apple crumble", "plum cake", "green apple"};
  for (const std::string& title : titles) {
    t->Append();
    t->FieldByName("Title")->SetAsString(title);
    t->Post();
  }
  // Brings the index up to date with the five records before the filter relies on it.
  t->UpdateFulltextIndex("Words");
  t->FulltextIndexName = "Words";
  t->SetWordFilter(u"apple");
  t->SetFiltered(true);
  std::vector<std::string> shown, want;
  for (t->First(); !t->Eof(); t->Next()) shown.push_back(t->FieldByName("Title")->AsString());
  // The model looks for a substring, the filter for a word. They agree because no title holds
  // "apple" inside a longer word; a title with "pineapple" would part them.
  for (const std::string& title : titles)
    if (title.find("apple") != std::string::npos) want.push_back(title);
  std::sort(shown.begin(), shown.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shown, want);
  // With a condition as well: both must hold.
  t->SetFilter("Title <> 'green apple'");
  shown.clear();
  for (t->First(); !t->Eof(); t->Next()) shown.push_back(t->FieldByName("Title")->AsString());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"apple crumble", "apple pie"}));
  // Switching off lifts the word filter and the condition together, so all five records count
  // again.
  t->SetFiltered(false);
  EXPECT_EQ(t->RecordCount(), static_cast<int32_t>(titles.size()));
}

}  // namespace
}  // namespace brenmox::testing
