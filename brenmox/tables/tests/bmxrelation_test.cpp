/*
 * Checks how sessions and slots make relation handles, how a session's slots take in, find and
 * give up relations, and what a relation answers about its names, columns, record ids and links. A
 * fixture supplies the services, a session and its slots, and the tests add small relations to
 * them. A relation entering a slot also enters the handle table of TRelationList, which is reached
 * by static calls and so shared by the tests; leaving the slot clears that entry. Failures come
 * back as negative results, in several cases with the same number left as the last error of the
 * services.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

// --- Handles and slots -------------------------------------------------------------------------------

TEST(RelationHandles, EncodeSessionAndSlot) {
  // A handle is (session - 1) * 256 + slot: session 3 with slot 254 gives 2 * 256 + 254 = 766. A
  // slot of zero or below comes back unchanged, whatever the session.
  struct Case {
    int32_t Session, Slot, Handle;
  } cases[] = {{1, 1, 1}, {2, 1, 257}, {3, 254, 766}, {100, 64, 25408}, {2, -35, -35}, {4, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(TRelationList::CalcRltnHdl(c.Session, c.Slot), c.Handle);
  // Decoding undoes this: 766 / 256 is 2, plus 1 gives session 3, and the remainder 254 is the
  // slot.
  EXPECT_EQ(TRelationList::GetSessionHandle(766), 3);
  EXPECT_EQ(TRelationList::GetRltnIdx(766), 254);
  TBmxRltnIdxSet set;
  IncludeRltnHdl(set, 766);
  EXPECT_TRUE(InSetRltnHdl(set, 254));  // the session part is dropped
  EXPECT_EQ(MakeRltnIdxSetFromHdl(257), MakeRltnIdxSetFromIdx(1));
}

// Storing and validity have different limits. Handle 25409 can be stored and read back, yet it
// does not count as valid; handles such as 25601 or -3 read as null.
TEST(RelationHandles, OnlyHandlesUpTo25408AreValid) {
  TTableFixture f;
  TTestRelation& r = f.AddRelation("T", 5, {{"A", bctLongInt}});
  TRelationList::SetRelation(25408, &r);
  TRelationList::SetRelation(25409, &r);
  EXPECT_TRUE(TRelationList::IsValidRltnHdl(25408));
  EXPECT_FALSE(TRelationList::IsValidRltnHdl(25409));
  EXPECT_EQ(TRelationList::GetRelation(25409), &r);
  EXPECT_EQ(TRelationList::GetRelation(25601), nullptr);  // outside the table
  EXPECT_EQ(TRelationList::GetRelation(-3), nullptr);
  // The handle table does not belong to the fixture, so the entries are taken out by hand.
  // Otherwise they would point at a relation that is gone once the fixture ends.
  TRelationList::RemoveRelation(25408);
  TRelationList::RemoveRelation(25409);
  EXPECT_FALSE(TRelationList::IsValidRltnHdl(0));
  EXPECT_FALSE(TRelationList::IsValidRltnHdl(25408));
}

// Writes down the hooks in the order in which the slots call them. No override calls its base, so
// CloseUnneededTables frees nothing here and a full session stays full.
class RecordingSlots : public TBmxRelationSlots {
public:
  using TBmxRelationSlots::TBmxRelationSlots;
  std::vector<std::string> Calls;

protected:
  void Lock() override { Calls.push_back("lock"); }
  void Unlock() override { Calls.push_back("unlock"); }
  void CloseUnneededTables(bool first) override { Calls.push_back(first ? "close1" : "close2"); }
  void RelationAdded(int16_t slot) override { Calls.push_back("added" + std::to_string(slot)); }
  void RelationFreed(int16_t slot) override { Calls.push_back("freed" + std::to_string(slot)); }
};

TEST(RelationSlots, RelationsEnterTheLowestFreeSlotAndTheHandleTable) {
  TTableFixture f;
  RecordingSlots slots(f.Services.get());
  // Builds a relation that is in no slot yet; the unique_ptr owns it until a slot takes it over.
  auto make = [&](const std::string& name) {
    return std::make_unique<TTestRelation>(f.Services.get(), &f.Manager, f.Session, name, 5,
                                           std::vector<TColumn>{{"A", bctLongInt}}, f.Directory);
  };
  EXPECT_EQ(slots.AddRelation(make("One")), 1);
  EXPECT_EQ(slots.AddRelation(make("Two")), 2);
  EXPECT_EQ(slots.AddRelation(make("Three")), 3);
  EXPECT_EQ(slots.GetRelation(2)->GetRltnIdx(), 2);
  EXPECT_EQ(TRelationList::GetSessionRelation(f.Session, 2), slots.GetRelation(2));
  EXPECT_EQ(slots.GetRelation(2)->GetRltnHdl(), TRelationList::CalcRltnHdl(f.Session, 2));
  // Forgets the calls made by the three adds, so that the comparison below sees those of
  // FreeRelation alone.
  slots.Calls.clear();
  slots.FreeRelation(2);
  EXPECT_EQ(slots.Calls, (std::vector<std::string>{"lock", "freed2", "unlock"}));
  EXPECT_EQ(TRelationList::GetSessionRelation(f.Session, 2), nullptr);
  EXPECT_FALSE(InSetRltnIdx(slots.GetOpenRltnSet(), 2));
  // The gap is the next slot to be handed out. The highest slot stays 3 while the count falls to
  // 2, so neither can stand in for the other.
  EXPECT_EQ(slots.FindFreeRltnIdx(), 2);
  EXPECT_EQ(slots.GetMaxRltnIdx(), 3);
  EXPECT_EQ(slots.GetRelationCount(), 2);
  TBmxRltnIdxSet current;
  slots.GetCurrentRltnSet(current);
  EXPECT_EQ(current, IncludeRltnIdxFunc(MakeRltnIdxSetFromIdx(1), 3));
  EXPECT_TRUE(slots.TestFiles(MakeRltnIdxSetFromIdx(3)));
  EXPECT_FALSE(slots.TestFiles(MakeRltnIdxSetFromIdx(2)));

  // RemoveRelation hands the relation back to the caller and clears both slot and handle entry.
  // SetRelation can then put it into another slot, where it takes on the new number.
  auto taken = slots.RemoveRelation(3);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->GetName(), "Three");
  EXPECT_EQ(slots.GetRelation(3), nullptr);
  EXPECT_EQ(TRelationList::GetSessionRelation(f.Session, 3), nullptr);
  slots.SetRelation(5, std::move(taken));
  EXPECT_EQ(slots.GetRelation(5)->GetRltnIdx(), 5);
  EXPECT_EQ(TRelationList::GetSessionRelation(f.Session, 5), slots.GetRelation(5));
}

// A search by name covers every slot that holds a relation, the highest
// one included, however the slots were filled and emptied; the highest
// slot taken follows.
TEST(RelationSlots, ANameIsFoundInAnySlotAndNotOnceItsRelationLeft) {
  TTableFixture f;
  RecordingSlots slots(f.Services.get());
  auto make = [&](const std::string& name) {
    return std::make_unique<TTestRelation>(f.Services.get(), &f.Manager, f.Session, name, 5,
                                           std::vector<TColumn>{{"A", bctLongInt}}, f.Directory);
  };
  EXPECT_EQ(slots.FindRltnIdx("One"), 0);
  ASSERT_EQ(slots.AddRelation(make("One")), 1);
  ASSERT_EQ(slots.AddRelation(make("Two")), 2);
  // SetRelation uses the slot it is given, not the lowest free one. That leaves gaps at 3 to 99
  // and 101 to 253, which the search has to pass over.
  slots.SetRelation(254, make("Top"));
  slots.SetRelation(100, make("Middle"));
  struct Step {
    const char* Name;
    int16_t Slot;
  };
  // Slot 0 stands for a name that is not found. Some names are spelled in another case than the
  // relation's own, since the search ignores case.
  const auto expect = [&](std::initializer_list<Step> steps, int16_t highest, const char* when) {
    for (const Step& s : steps) EXPECT_EQ(slots.FindRltnIdx(s.Name), s.Slot) << s.Name << " " << when;
    EXPECT_EQ(slots.GetMaxRltnIdx(), highest) << when;
  };
  expect({{"One", 1}, {"two", 2}, {"Middle", 100}, {"TOP", 254}}, 254, "filled");
  // With 254 gone the highest slot has to fall across the whole gap to 100, not just to 253.
  slots.FreeRelation(254);
  expect({{"One", 1}, {"Middle", 100}, {"Top", 0}}, 100, "top freed");
  auto middle = slots.RemoveRelation(100);
  expect({{"One", 1}, {"Two", 2}, {"Middle", 0}}, 2, "middle taken");
  slots.SetRelation(254, std::move(middle));
  expect({{"Middle", 254}, {"Two", 2}}, 254, "middle put on top");
  // Emptying slots below the top must leave the maximum alone.
  slots.FreeRelation(1);
  slots.FreeRelation(2);
  expect({{"One", 0}, {"Two", 0}, {"Middle", 254}}, 254, "low slots freed");
  slots.FreeRelation(254);
  expect({{"Middle", 0}}, 0, "all freed");
  EXPECT_EQ(slots.AddRelation(make("Again")), 1);
  expect({{"Again", 1}}, 1, "filled again");
}

TEST(RelationSlots, AFullSessionTriesBothWaysOfClosingThenFailsWith94) {
  TTableFixture f;
  RecordingSlots slots(f.Services.get());
  // A session holds 254 relations. They may share a name, as all of these do.
  for (int32_t i = 1; i <= 254; ++i)
    ASSERT_EQ(slots.AddRelation(std::make_unique<TTestRelation>(f.Services.get(), &f.Manager, f.Session, "T", 5,
                                                                std::vector<TColumn>{{"A", bctLongInt}}, f.Directory)),
              i);
  slots.Calls.clear();
  // The 255th relation finds no slot. CloseUnneededTables is asked with true and then with false,
  // both inside one lock. As neither call makes room, RelationAdded is not called, but the lock is
  // still released.
  EXPECT_EQ(slots.AddRelation(std::make_unique<TTestRelation>(f.Services.get(), &f.Manager, f.Session, "X", 5,
                                                              std::vector<TColumn>{{"A", bctLongInt}}, f.Directory)),
            -94);
  EXPECT_EQ(slots.Calls, (std::vector<std::string>{"lock", "close1", "close2", "unlock"}));
  EXPECT_EQ(f.Services->GetLastErrorNumber(), -94);
}

TEST(RelationSlots, TablesAreFoundByTheirStandardNames) {
  TTableFixture f;
  TTestRelation& orders = f.AddRelation("Orders", 5, {{"Amount", bctFloat}, {"CustNo", bctLongInt}});
  f.AddRelation("Links.rel", 5, {{"A", bctLongInt}, {"B", bctLongInt}});
  TTestRelation& customers = f.AddRelation("Customers", 5, {{"No", bctLongInt}, {"Amount", bctLongInt}});
  // The directory without its closing backslash, which the names below put back.
  const std::string dir = orders.GetFullName().substr(0, orders.GetFullName().rfind('\\'));
  EXPECT_EQ(f.Slots->FindRltnIdx("Orders"), 1);
  EXPECT_EQ(f.Slots->FindRltnIdx("orders.DAT"), 1);
  EXPECT_EQ(f.Slots->FindRltnIdx(dir + "\\Orders.dat"), 1);
  // A name given with a directory must match in its directory too.
  EXPECT_EQ(f.Slots->FindRltnIdx("\\elsewhere\\Orders.dat"), 0);
  // No relation is called plain Links, so the search falls back on the relation table Links.rel.
  EXPECT_EQ(f.Slots->FindRltnIdx("Links"), 2);
  EXPECT_EQ(f.Slots->FindRltnIdx("Nothing"), 0);
  // A relation of the name itself comes before a relation table of that
  // name, whatever their slots; the relation table is found in its
  // directory only.
  f.AddRelation("Pair.rel", 5, {{"A", bctLongInt}, {"B", bctLongInt}});
  f.AddRelation("Pair", 5, {{"A", bctLongInt}});
  struct Case {
    std::string Name;
    int16_t Slot;
  };
  // Pair.rel is in slot 4 and Pair in slot 5. The bare name gives 5 although 4 comes first.
  const Case cases[] = {
      {"Pair", 5}, {"pair.rel", 4}, {"PAIR.dat", 5}, {dir + "\\Links", 2}, {"\\elsewhere\\Links", 0},
      {dir + "\\Pair", 5}, {"\\elsewhere\\Pair", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Slots->FindRltnIdx(c.Name), c.Slot) << c.Name;
  EXPECT_EQ(f.Slots->FindRelation("customers"), &customers);
  // This comparison drops directory and extension from the first name but, unlike FindRltnIdx,
  // minds case.
  EXPECT_TRUE(TBmxRelationSlots::IsTableNameEqual("c:\\x\\Orders.dat", "Orders"));
  EXPECT_FALSE(TBmxRelationSlots::IsTableNameEqual("orders", "Orders"));

  int32_t column = 0;
  int16_t slot = 0;
  // Amount is column 1 of Orders in slot 1 and column 2 of Customers in slot 3, so the column
  // number tells which table answered.
  TBmxRltnIdxSet both = IncludeRltnIdxFunc(MakeRltnIdxSetFromIdx(1), 3);
  EXPECT_TRUE(f.Slots->FindField("Amount", both, column, slot));
  EXPECT_EQ(slot, 1);  // the first slot that has it
  EXPECT_EQ(column, 1);
  EXPECT_TRUE(f.Slots->FindField("Customers.Amount", both, column, slot));
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(column, 2);
  // Naming the table does not reach beyond the given set: Orders is in slot 1, the set holds slot
  // 3.
  EXPECT_FALSE(f.Slots->FindField("Orders.Amount", MakeRltnIdxSetFromIdx(3), column, slot));
  EXPECT_FALSE(f.Slots->FindField("Missing", both, column, slot));
}

TEST(RelationSlots, LinkedSetsAndChains) {
  TTableFixture f;
  TTestRelation& orders = f.AddRelation("Orders", 5, {{"Cust", bctLink, 0, 0, {}, "Customers"}, {"A", bctLongInt}});
  f.AddRelation("Customers", 5, {{"No", bctLongInt}});
  // LinkedRltnSet follows the slot number kept in the link column, so the test enters slot 2 by
  // hand.
  static_cast<TBmxAdlColumnDef*>(orders.GetColumnDef(1))->LinkedRltnIdx = 2;
  TBmxRltnIdxSet linked;
  f.Slots->LinkedRltnSet(MakeRltnIdxSetFromIdx(1), linked);
  EXPECT_EQ(linked, IncludeRltnIdxFunc(MakeRltnIdxSetFromIdx(1), 2));
  // Each bad chain differs from the good one in a single byte, so its refusal comes from that
  // byte.
  const uint8_t good[] = {1, 1, 0, 2, 1, 0};
  const uint8_t badColumn[] = {1, 1, 0, 2, 2, 0};
  const uint8_t badSlot[] = {1, 1, 0, 9, 1, 0};
  EXPECT_TRUE(f.Slots->TestChain(good, 1));
  EXPECT_FALSE(f.Slots->TestChain(badColumn, 1));
  EXPECT_FALSE(f.Slots->TestChain(badSlot, 1));
}

// --- Relation base -----------------------------------------------------------------------------------

class RecordingListener : public IRelationListener {
public:
  std::vector<std::string> Events;
  bool Allow = true;
  std::string GetTag() override { return "test"; }
  void RowDeleted(int32_t r, int32_t moved) override {
    Events.push_back("deleted" + std::to_string(r) + "/" + std::to_string(moved));
  }
  void RowModified(int32_t r) override { Events.push_back("modified" + std::to_string(r)); }
  void RelationChanged() override { Events.push_back("changed"); }
  void RelationEmptied() override { Events.push_back("emptied"); }
  // Can withdraw the permission but never grants it, so another listener's refusal stands.
  void CanDeleteIndex(uint8_t, bool& allowed) override {
    if (!Allow) allowed = false;
  }
  void IndexDeleted(uint8_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }
};

TEST(RelationBase, HeldNotificationsAreDroppedAndTheLastReleaseTellsEveryone) {
  TTableFixture f;
  TTestRelation& r = f.AddRelation("T", 5, {{"A", bctLongInt}});
  RecordingListener a, b;
  r.AddAccessor(&a);
  r.AddAccessor(&b);
  // A listener may be entered twice. Removing it takes out one entry, which leaves b before a.
  r.AddAccessor(&a);
  r.RemoveAccessor(&a);  // the first occurrence
  EXPECT_EQ(r.GetCountAccessors(), 2);
  EXPECT_EQ(r.GetClientAccessor(0), &b);
  r.NotifyRowDeleted(4, 9);
  // Holds are counted: after two of them the first release keeps the relation silent. The second
  // sends one RelationChanged in place of the events that were dropped.
  r.EnableNotifications(false);
  r.EnableNotifications(false);
  r.NotifyRowModified(1);
  r.NotifyRelationEmptied();
  r.EnableNotifications(true);
  EXPECT_EQ(b.Events, (std::vector<std::string>{"deleted4/9"}));
  r.EnableNotifications(true);
  r.EnableNotifications(true);  // unmatched: nothing happens
  EXPECT_EQ(b.Events, (std::vector<std::string>{"deleted4/9", "changed"}));
  EXPECT_EQ(a.Events, (std::vector<std::string>{"deleted4/9", "changed"}));
}

TEST(RelationBase, ColumnLookupByNumberNameAndPrefix) {
  TTableFixture f;
  TTestRelation& r = f.AddRelation("T", 5, {{"3x", bctLongInt}, {"Name", bctString}, {"City", bctString}});
  // Digits alone are a column number, so 3 gives the third column although the first is named 3x.
  EXPECT_EQ(r.RecNr("3"), 3);
  EXPECT_EQ(r.RecNr("3x"), 1);
  EXPECT_EQ(r.RecNr("name"), 2);
  EXPECT_EQ(r.RecNr(""), 0);
  EXPECT_EQ(r.RecNr("Ci"), 0);
  // With the fallback, a name that fits no column in full may match as a beginning, so Ci leads to
  // City.
  f.Services->ColumnNameFallback = true;
  EXPECT_EQ(r.RecNr("Ci"), 3);
  EXPECT_EQ(r.RecNr("ci"), 0);  // the prefix is case-sensitive
  f.Services->ExactColumnNames = true;
  EXPECT_EQ(r.FindFieldNo("name"), 0);
  EXPECT_EQ(r.FindFieldNo("Name"), 2);
}

TEST(RelationBase, StandardTableNames) {
  // Either separator ends the directory, and .dat goes in any case. Other extensions stay part of
  // the name.
  struct Case {
    std::string File, Name;
  } cases[] = {{"C:\\Data\\Orders.DAT", "Orders"}, {"/x/Orders.dat", "Orders"}, {"Links.rel", "Links.rel"},
               {"Orders", "Orders"}, {"a.b.dat", "a.b"}};
  for (const Case& c : cases) EXPECT_EQ(TBmxRelation::CalcStdTableName(c.File), c.Name);
  TTableFixture f;
  // A level 1 table cuts the name to eight characters before adding .rel; level 5 keeps all nine.
  EXPECT_EQ(f.AddRelation("T", 1, {{"A", bctLongInt}}).CalcRelTableName("Customers"), "Customer.rel");
  EXPECT_EQ(f.AddRelation("U", 5, {{"A", bctLongInt}}).CalcRelTableName("Customers"), "Customers.rel");
}

TEST(RelationBase, RecordIdsWithAndWithoutTheirColumn) {
  TTableFixture f;
  TTestRelation& plain = f.AddRelation("Plain", 5, {{"A", bctLongInt}});
  std::vector<uint8_t> rec = plain.NewRecord();
  int32_t id = 0;
  // The id is set to INT32_MIN on failure, so the 0 it held before cannot pass for an answer.
  EXPECT_EQ(plain.GetRecordId(rec, id), -1);
  EXPECT_EQ(id, INT32_MIN);
  EXPECT_EQ(plain.SetRecordId(rec, 5), -1);
  EXPECT_EQ(plain.ReadRecordId(1), -64);
  EXPECT_EQ(plain.FindRecordId(0), 0);
  // Starts at 9 to show that a failed search resets it to 0.
  int16_t found = 9;
  EXPECT_EQ(plain.FindIdInfo(u"x", found), -64);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(f.Services->GetLastErrorNumber(), -64);

  TTestRelation& r = f.AddRelation("Cust", 5, {{"Name", bctString, 10}, {"Id", bctRecordId}});
  EXPECT_EQ(r.GetRecordIdColumn(), 2);
  std::vector<uint8_t> one = r.NewRecord();
  EXPECT_EQ(r.SetRecordId(one, 42), 0);
  // Success is 4 here, not 0; the sign is what sets it apart from the -1 above.
  EXPECT_EQ(r.GetRecordId(one, id), 4);
  EXPECT_EQ(id, 42);
  r.Add(one);
  EXPECT_EQ(r.ReadRecordId(1), 42);
  EXPECT_EQ(r.ReadLocks, 0);
  // When the lock fails, its code is returned in place of the id, so a negative result must not be
  // taken for a record id.
  r.LockFailure = -31;
  EXPECT_EQ(r.ReadRecordId(1), -31);
  r.LockFailure = 0;
  // Without a record-id index nothing is found.
  EXPECT_EQ(r.FindRecordId(42), 0);
}

TEST(RelationBase, ColumnDefsLoadedKeepsTheLinkIndexDefinitionOfTheRecordIdColumn) {
  TTableFixture f;
  TTestRelation& r = f.AddRelation("Cust", 5,
                                   {{"Name", bctString, 30}, {"City", bctString, 20}, {"Id", bctRecordId}});
  // A string's 21 bytes stand for 20 characters. Name is 30 long, so its shorter key is written as
  // Name:20; City is 20 long and fully covered, so its size is left out.
  r.IdIndexVector[0] = {1, 21, uint8_t(bctString)};
  r.IdIndexVector[1] = {2, 21, uint8_t(bctString)};
  r.ColumnDefsLoaded();
  EXPECT_EQ(static_cast<TBmxRecordIdColumnDef*>(r.GetColumnDef(3))->IndexSpec, "Name:20, City");
}

TEST(RelationBase, AFailedCloseKeepsColumnsAndScratchRecord) {
  TTableFixture f;
  TTestRelation& r = f.AddRelation("T", 5, {{"A", bctLongInt}});
  // The failure comes back before anything is dropped, so a second Close still finds the relation
  // whole.
  r.CloseFailure = -10;
  EXPECT_EQ(r.Close(), -10);
  EXPECT_EQ(r.GetColumnCount(), 1);
  EXPECT_FALSE(r.GetRecordBuffer().empty());
  r.CloseFailure = 0;
  EXPECT_EQ(r.Close(), 0);
  EXPECT_EQ(r.GetColumnCount(), 0);
  EXPECT_TRUE(r.GetRecordBuffer().empty());
}

TEST(RelationBase, LinkInfoAsksTheLinkedTable) {
  TTableFixture f;
  TTestRelation& orders =
      f.AddRelation("Orders", 5, {{"Cust", bctLink, 0, 0, {}, "Customers"}, {"N", bctLongInt}});
  f.AddRelation("Customers", 5, {{"Name", bctString}});
  std::u16string text = u"stale";
  // Column 2 is no link; the stale text is cleared even so.
  EXPECT_EQ(orders.GetLinkInfo(2, 7, text), -162);
  EXPECT_TRUE(text.empty());
  // Customers is open in slot 2, but the link column does not hold that slot yet. The call fails
  // and gives the table's name as the detail.
  EXPECT_EQ(orders.GetLinkInfo(1, 7, text), -88);
  EXPECT_EQ(f.Services->GetLastErrorDetail(), "Customers");
  static_cast<TBmxAdlColumnDef*>(orders.GetColumnDef(1))->LinkedRltnIdx = 2;
  // The call succeeds although an error number is left behind, so the result decides here and not
  // the last error.
  EXPECT_EQ(orders.GetLinkInfo(1, 7, text), 0);
  EXPECT_EQ(text, u"#7");
  EXPECT_EQ(f.Services->GetLastErrorNumber(), -64);  // the linked table has no record-id column
}

TEST(RelationBase, OpenReducesTableAndLinkedTableNames) {
  TTableFixture f;
  // The link is stored with directory and extension; Open cuts both.
  TTestRelation& r = f.AddRelation("Orders", 5, {{"Cust", bctLink, 0, 0, {}, "c:\\db\\Customers.DAT"}});
  ASSERT_EQ(r.Open(false), 0);
  EXPECT_EQ(r.GetTableName(), "Orders");
  EXPECT_EQ(r.GetLinkedTableName(1), "Customers");
}

}  // namespace
}  // namespace brenmox
