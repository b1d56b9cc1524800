/*
 * Checks how a session's tables are joined into a tree below a primary table, by static links
 * written as text, by link columns and by relation columns. Each test fills its own fixture with
 * tables, names a primary slot where it needs the tree, and reads the result back as parent, link
 * type and link data per slot. Slots count from 1 in the order the tables are added, and parent 0
 * means the table hangs nowhere. Negative results are error numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

TBmxRltnIdxSet SetOf(std::initializer_list<int32_t> slots) {
  TBmxRltnIdxSet set;
  for (int32_t s : slots) IncludeRltnIdx(set, s);
  return set;
}

TEST(LinkModel, StaticLinkAttachesOnlyThroughAnIndex) {
  TSessionFixture f;
  TModelRelation& orders = f.AddRelation("Orders", {{"OrderNo", bctLongInt}, {"CustNo", bctLongInt}});
  TModelRelation& customers = f.AddRelation("Customers", {{"No", bctLongInt}, {"Name", bctString, 20}});
  TBmxAdlModel& model = *f.Session->GetAdlModel();
  const uint16_t o = uint16_t(f.SlotOf(orders)), c = uint16_t(f.SlotOf(customers));
  model.SetPrimaryRltnIdx(o);
  // The link is accepted although Customers has no index yet; only the tree leaves the table
  // unattached.
  ASSERT_EQ(model.SetStaticLink(u"$Orders[CustNo]=$Customers[No]", false), 0);
  EXPECT_EQ(model.GetParentRltnIdx(c), 0);
  ASSERT_GE(customers.AddIndex("ByNo", "No", true, 100, nullptr), 0);
  // Rebuilds the tree now that No has an index; the link text need not be set again.
  model.Recalc();
  EXPECT_EQ(model.GetParentRltnIdx(c), o);
  EXPECT_EQ(model.GetLinkType(c), 1);
  EXPECT_EQ(model.GetLinkData(c), 1);
  EXPECT_EQ(model.GetOwnLinkIndexNo(c), customers.GetIndexNo("ByNo"));
  EXPECT_EQ(model.GetStaticLinkStr(1), "$Orders[CustNo]=$Customers[No]");
  std::string text;
  EXPECT_EQ(model.GetEquateJoinStr(c, o, text), 0);
  // The child's column comes first, so the two sides are swapped compared with the link text.
  EXPECT_EQ(text, " Customers[No]= Orders[CustNo]");
  EXPECT_EQ(model.GetEquateJoinStr(c, c, text), 0);  // another parent: nothing
  // The string still held the previous join, so this also shows that the call empties its output.
  EXPECT_EQ(text, "");
}

TEST(LinkModel, LinkTextsAreChecked) {
  TSessionFixture f;
  f.AddRelation("Orders", {{"OrderNo", bctLongInt}, {"CustNo", bctLongInt}, {"Note", bctString, 10}});
  f.AddRelation("Customers", {{"No", bctLongInt}});
  TBmxAdlModel& model = *f.Session->GetAdlModel();
  // The third text lacks the equals sign (-54) and the fourth names a table that was not added
  // (-58). The last one is valid, which shows that the others fail for their own fault.
  struct Case {
    const char16_t* Text;
    int16_t Result;
  } cases[] = {
      {u"$Orders[OrderNo,CustNo]=$Customers[No]", -146},  // two columns against one
      {u"$Orders[Note]=$Customers[No]", -146},            // a text against a number
      {u"$Orders[CustNo]$Customers[No]", -54},
      {u"$Nowhere[CustNo]=$Customers[No]", -58},
      {u"$Orders[CustNo]=$Customers[No]", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.SetStaticLink(c.Text, true), c.Result);
    // The last error number is compared for failing texts only; the test claims nothing about it
    // after a success.
    if (c.Result < 0) {
      EXPECT_EQ(f.Services().GetLastErrorNumber(), c.Result);
    }
  }
  EXPECT_EQ(model.GetStaticLinkCount(), 0);  // checking adds nothing
}

TEST(LinkModel, TemporaryLinksAreReleasedFromTheTop) {
  TSessionFixture f;
  for (const char* name : {"A", "B", "C"}) f.AddRelation(name, {{"X", bctLongInt}});
  TBmxAdlModel& model = *f.Session->GetAdlModel();
  ASSERT_EQ(model.SetStaticLink(u"$A[X]=$B[X]", false), 0);
  // The mark is taken with one lasting link present, so releasing to it drops the two appended
  // links and the count goes from 3 back to 1.
  const uint16_t mark = model.MarkStaticLinks();
  ASSERT_EQ(model.AppendStaticLink(u"$B[X]=$C[X]"), 0);
  ASSERT_EQ(model.AppendStaticLink(u"$A[X]=$C[X]"), 0);
  EXPECT_EQ(model.GetStaticLinkCount(), 3);
  model.ReleaseLinks(mark);
  EXPECT_EQ(model.GetStaticLinkCount(), 1);
  ASSERT_EQ(model.AppendStaticLink(u"$B[X]=$C[X]"), 0);
  f.Session->FreeRelation(3);  // the temporary link goes with C, the lasting one stays
  // No temporary link is left at this point, so the call must leave A to B alone.
  model.RemoveTemporaryStaticLinks();
  EXPECT_EQ(model.GetStaticLinkCount(), 1);
  EXPECT_EQ(model.GetStaticLinkStr(1), "$A[X]=$B[X]");
}

TEST(LinkModel, FreeingASlotDropsItsLinksAndRebuildsTheTree) {
  TSessionFixture f;
  for (const char* name : {"A", "B", "C", "D"}) {
    // Every table gets an index on X because a static link attaches a table only through one.
    TModelRelation& r = f.AddRelation(name, {{"X", bctLongInt}});
    ASSERT_GE(r.AddIndex("ByX", "X", false, 100, nullptr), 0);
  }
  TBmxAdlModel& model = *f.Session->GetAdlModel();
  model.SetPrimaryRltnIdx(1);
  ASSERT_EQ(model.SetStaticLink(u"$A[X]=$B[X]", false), 0);
  ASSERT_EQ(model.SetStaticLink(u"$B[X]=$C[X]", false), 0);
  ASSERT_EQ(model.SetStaticLink(u"$A[X]=$D[X]", false), 0);
  EXPECT_EQ(model.GetParentRltnIdx(2), 1);
  EXPECT_EQ(model.GetParentRltnIdx(3), 2);
  EXPECT_EQ(model.GetParentRltnIdx(4), 1);

  // Slot 3 hangs under 2 and 2 under 1, so naming 3 alone brings in its whole path up to the
  // primary. Slot 4 is on another branch and stays out.
  model.SetOuterRelations(SetOf({3}));
  EXPECT_EQ(model.GetOuterRelations(), SetOf({1, 2, 3}));
  TBmxRltnIdxSet all;
  f.Session->AllFiles(model, SetOf({3}), all);
  EXPECT_EQ(all, SetOf({2, 3}));  // the top of the chain only when it is a member

  // B takes part in two of the three links, so both go and A to D moves from number 3 to number 1.
  // C loses its parent without an explicit Recalc.
  f.Session->FreeRelation(2);
  EXPECT_EQ(model.GetStaticLinkCount(), 1);
  EXPECT_EQ(model.GetStaticLinkStr(1), "$A[X]=$D[X]");
  EXPECT_EQ(model.GetParentRltnIdx(3), 0);
  EXPECT_EQ(model.GetParentRltnIdx(4), 1);
}

// Customers (with record ids) and Orders whose link column Cust points to
// a customer.
struct TLinkedTables {
  // Members are initialized in the order they are declared, so Customers is added first and gets
  // the lower slot. Only references are kept, so the fixture must outlive this object.
  explicit TLinkedTables(TSessionFixture& f)
      : Customers(f.AddRelation("Customers", {{"Nr", bctRecordId}, {"Name", bctString, 20}})),
        Orders(f.AddRelation("Orders", {{"OrderNo", bctLongInt}, {"Cust", bctLink, 0, 0, {}, "Customers"}})) {
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_GE(Customers.AddIndex("sys_Inr", "Nr", true, 100, nullptr), 0);
    Customers.SetSystemIndexes(uint8_t(Customers.GetIndexNo("sys_Inr")), 255, 255);
    EXPECT_GE(Orders.AddIndex("sys_In1", "Cust", false, 100, nullptr), 0);
    // Runs once both tables and their indexes exist; UncheckFiles takes the resolved slot back to
    // 0.
    f.Session->CheckFiles(1);
  }
  TModelRelation& Customers;
  TModelRelation& Orders;
};

TEST(LinkModel, LinkColumnsResolveToTheirTablesAndIndexes) {
  TSessionFixture f;
  TLinkedTables t(f);
  // Columns count from 1, so 2 is Cust. The cast to a reference throws if the definition has
  // another type.
  auto& def = dynamic_cast<TBmxAdlColumnDef&>(*t.Orders.GetColumnDef(2));
  EXPECT_EQ(def.LinkedRltnIdx, f.SlotOf(t.Customers));
  EXPECT_EQ(def.IndexNo, t.Orders.GetIndexNo("sys_In1"));
  EXPECT_TRUE(t.Orders.Linked);
  EXPECT_TRUE(InSetRltnIdx(t.Orders.LinkedSlots, f.SlotOf(t.Customers)));
  TBmxRltnIdxSet linked;
  // The result holds the starting slot as well as the tables its link columns lead to.
  f.Session->LinkedRltnSet(SetOf({f.SlotOf(t.Orders)}), linked);
  EXPECT_EQ(linked, SetOf({f.SlotOf(t.Orders), f.SlotOf(t.Customers)}));
  f.Session->UncheckFiles(1);
  EXPECT_EQ(def.LinkedRltnIdx, 0);

  // A link to "@" is a link to the table itself.
  TModelRelation& tree = f.AddRelation("Tree", {{"Nr", bctRecordId}, {"Parent", bctLink, 0, 0, {}, "@"}});
  EXPECT_EQ(dynamic_cast<TBmxAdlColumnDef&>(*tree.GetColumnDef(2)).LinkedRltnIdx, f.SlotOf(tree));
}

TEST(LinkModel, LinkColumnsHangTablesUnderThePrimaryBothWays) {
  TSessionFixture f;
  TLinkedTables t(f);
  const uint16_t customers = uint16_t(f.SlotOf(t.Customers)), orders = uint16_t(f.SlotOf(t.Orders));
  TBmxAdlModel& model = *f.Session->GetAdlModel();

  // From the orders, the link column leads to the customer.
  model.SetPrimaryRltnIdx(orders);
  EXPECT_EQ(model.GetParentRltnIdx(customers), orders);
  // Type 3 means the parent holds the link column, and the link data is that column's number: 2
  // for Cust.
  EXPECT_EQ(model.GetLinkType(customers), 3);
  EXPECT_EQ(model.GetLinkData(customers), 2);
  EXPECT_EQ(model.GetOwnLinkIndexNo(customers), 0);
  TIndexVector vector{};
  model.GetParentLinkIndexVector(customers, vector);
  EXPECT_EQ(vector[0].ColumnNo, 2);
  // A column number of 0 follows the single column of the index.
  EXPECT_EQ(vector[1].ColumnNo, 0);
  model.GetOwnLinkIndexVector(customers, vector);
  EXPECT_EQ(vector[0].ColumnNo, 1);  // the customers' record-id index

  // From the customers, the orders hang under them through the link index.
  model.SetPrimaryRltnIdx(customers);
  EXPECT_EQ(model.GetParentRltnIdx(orders), customers);
  // The same column followed backwards gives type 2: now the child holds it, and its link index
  // finds the rows.
  EXPECT_EQ(model.GetLinkType(orders), 2);
  EXPECT_EQ(model.GetOwnLinkIndexNo(orders), t.Orders.GetIndexNo("sys_In1"));
  std::string text;
  EXPECT_EQ(model.GetEquateJoinStr(orders, customers, text), 0);
  EXPECT_EQ(text, " Orders[Cust]= Customers[Nr]");
  t.Orders.ReopenIndexes();  // the link index is closed now
  EXPECT_EQ(model.GetChildIndexDesc(orders, customers, text), -95);
}

TEST(LinkModel, RelationColumnsGoThroughTheirRelationTable) {
  TSessionFixture f;
  TModelRelation& students =
      f.AddRelation("Students", {{"Nr", bctRecordId}, {"Attends", bctRelation, 0, 0, {}, "Courses"}});
  TModelRelation& courses = f.AddRelation("Courses", {{"Nr", bctRecordId}, {"Title", bctString, 20}});
  TModelRelation& attends = f.AddRelation(
      "Attends", {{"O-Students", bctLink, 0, 0, {}, "Students"}, {"R-Courses", bctLink, 0, 0, {}, "Courses"}});
  attends.Extension = ".rel";
  // Students was added before the two tables its column needs, so the column can be resolved only
  // after all three exist.
  f.Session->CheckFiles(1);
  auto& def = dynamic_cast<TBmxAdlColumnDef&>(*students.GetColumnDef(2));
  EXPECT_EQ(def.RelTableRltnIdx, f.SlotOf(attends));
  EXPECT_EQ(def.LinkedRltnIdx, f.SlotOf(courses));
  // The relation table is in use while the table with the column is open.
  EXPECT_EQ(f.Session->CanCloseRelation(f.SlotOf(attends)), -175);

  TBmxAdlModel& model = *f.Session->GetAdlModel();
  model.SetPrimaryRltnIdx(uint16_t(f.SlotOf(students)));
  // The path has two steps: Students to Attends backwards through O-Students (type 2, column 1),
  // then Attends to Courses forwards through R-Courses (type 3, column 2). The test adds no index
  // to Attends, yet it is attached, unlike a table under a static link.
  EXPECT_EQ(model.GetParentRltnIdx(uint16_t(f.SlotOf(attends))), f.SlotOf(students));
  EXPECT_EQ(model.GetLinkType(uint16_t(f.SlotOf(attends))), 2);
  EXPECT_EQ(model.GetLinkData(uint16_t(f.SlotOf(attends))), 1);
  EXPECT_EQ(model.GetParentRltnIdx(uint16_t(f.SlotOf(courses))), f.SlotOf(attends));
  EXPECT_EQ(model.GetLinkType(uint16_t(f.SlotOf(courses))), 3);
  EXPECT_EQ(model.GetLinkData(uint16_t(f.SlotOf(courses))), 2);
}

}  // namespace
}  // namespace brenmox
