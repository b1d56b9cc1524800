/*
 * Checks the engine error texts, the version string, the link from a master data set to a
 * dependent query, and the copying of SQL export options. The link tests share a fixture: a change
 * in a three-row master passes through a data source to the link, which calls RefreshParams on its
 * query. That override only counts, so the tests read the count, reset or saved just before the
 * step of interest, to tell which master events get through.
 */
#include "valdrin/components/vldmain.h"

#include <gtest/gtest.h>

#include "platform/db/tests/toy_dataset.h"
#include "platform/variant.h"

namespace valdrin {
namespace {

using platform::Variant;
using platform::testing::ToyDataSet;

TEST(EngineError, MessagesAndTextsOfEveryCode) {
  struct Case {
    int32_t Code;
    const char* Message;
    const char* Text;
  };
  // Of these codes only -8 takes its text from the message passed in. Codes -13 and 5 are given a
  // message to show that it is dropped; 5 and -14 yield an empty text.
  const Case cases[] = {
      {-1, "", "Error adding record"},
      {-2, "", "Error updating record"},
      {-3, "", "Error deleting record"},
      {-4, "", "Error updating record - record was modified by other process"},
      {-5, "", "Error deleting record - record was modified by other process"},
      {-6, "", "Error updating record - record was deleted by other process"},
      {-7, "", "Error deleting record - record was deleted by other process"},
      {-8, "Field 'A' must have a value", "Field 'A' must have a value"},
      {-9, "", "Cannot update record in temporary mode"},
      {-10, "", "Cannot delete record in temporary mode"},
      {-11, "", "Cannot cancel operation in temporary mode"},
      {-12, "", "Record is locked"},
      {-13, "ignored", "Table is locked"},
      {5, "ignored", ""},
      {-14, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    EVldEngineError e(c.Code, c.Message);
    EXPECT_EQ(e.ErrorCode, c.Code);
    EXPECT_EQ(e.ErrorText, c.Text);
    // With an empty text the message still ends in a blank, as in "Valdrin Engine Error # 5 ".
    EXPECT_EQ(e.GetMessage(), "Valdrin Engine Error # " + std::to_string(c.Code) + " " + c.Text);
  }
}

TEST(EngineError, CheckRaisesForEveryStatusButZero) {
  EXPECT_NO_THROW(Check(0, "x"));
  try {
    Check(-12, "");
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Valdrin Engine Error # -12 Record is locked");
  }
}

TEST(CurrentVersion, IsFiveEighteenWithAPointAndABlank) { EXPECT_EQ(VldCurrentVersion(), "5.18 "); }

// A query as the link sees it: a data set that counts its parameter
// refreshes and edit-mode checks.
class LinkedQuery : public ToyDataSet, public TVldLinkedQuery {
public:
  LinkedQuery() : ToyDataSet(nullptr, {{"Key", platform::ftInteger}}) {}
  platform::TDataSet* GetQueryDataSet() override { return this; }
  void RefreshParams() override { ++Refreshes; }
  int32_t Refreshes = 0;
};

class QueryLink : public ::testing::Test {
protected:
  void SetUp() override {
    Master.Open();
    for (int32_t i = 1; i <= 3; ++i) Master.AddRow({Variant(i), Variant::FromString("n")});
    Master.First();
    Source.SetDataSet(&Master);
    Link.SetDataSource(&Source);
  }
  void TearDown() override { Link.SetDataSource(nullptr); }

  ToyDataSet Master{nullptr, {{"Key", platform::ftInteger}, {"Name", platform::ftString, 10}}};
  platform::TDataSource Source{nullptr};
  LinkedQuery Query;
  // Declared last and so destroyed first, while the query it points to still exists.
  TVldQueryDataLink Link{&Query};
};

TEST_F(QueryLink, MasterMovingRefreshesAnActiveQueryAndAFieldChangeDoesNot) {
  Query.Open();
  // Opening the query may refresh it too, so the count restarts here.
  Query.Refreshes = 0;
  Master.Next();
  EXPECT_EQ(Query.Refreshes, 1);
  Master.Edit();
  // Saved after Edit, so that only the field change is measured and not what entering edit mode
  // may cause.
  int32_t before = Query.Refreshes;
  Master.FieldByName("Name")->SetAsString("changed");
  EXPECT_EQ(Query.Refreshes, before);
  Master.Cancel();
  EXPECT_EQ(Link.GetDetailDataSet(), &Query);
}

TEST_F(QueryLink, InactiveQueryIgnoresItsMaster) {
  Master.Next();
  Master.Edit();
  Master.FieldByName("Name")->SetAsString("changed");
  Master.Post();
  Master.Close();
  EXPECT_EQ(Query.Refreshes, 0);
}

TEST_F(QueryLink, MasterOpeningRefreshesAnActiveQuery) {
  Master.Close();
  Query.Open();
  Query.Refreshes = 0;
  Master.Open();
  // Opening may notify the link more than once, so only a lower bound is checked.
  EXPECT_GE(Query.Refreshes, 1);
}

TEST(ExportToSqlOptions, DefaultsAndAssign) {
  TVldExportToSqlOptions a;
  EXPECT_TRUE(a.Structure);
  EXPECT_TRUE(a.AddDropTable);
  EXPECT_FALSE(a.BlobSettings || a.Data || a.FieldNamesInInserts);
  TVldExportToSqlOptions b;
  // Every option gets the opposite of its default, so one that Assign skipped would show in a.
  b.Structure = false;
  b.AddDropTable = false;
  b.BlobSettings = true;
  b.Data = true;
  b.FieldNamesInInserts = true;
  a.Assign(&b);
  EXPECT_FALSE(a.Structure || a.AddDropTable);
  EXPECT_TRUE(a.BlobSettings && a.Data && a.FieldNamesInInserts);
  platform::TPersistent other;
  EXPECT_THROW(a.Assign(&other), platform::EConvertError);
}

}  // namespace
}  // namespace valdrin
