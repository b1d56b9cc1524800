// Two processes editing one row of a multi-user database through table
// components: the second waits out its budget of tries and is refused while
// the first holds the row; once the first is gone, it edits; and an edit
// sees what another process posted after the row was read.

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/components/vldtable.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

class TwoProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    File = Dir / "shared.vdb";
    CreateDatabaseFile(File);
    auto db = Database("Maker");
    TVldTable t(nullptr);
    t.SetDatabaseName("Maker");
    t.SetTableName("People");
    t.FieldDefs().Add("ID", platform::ftInteger, 0, true);
    t.FieldDefs().Add("NAME", platform::ftString, 20);
    t.IndexDefs().Add("PK", "ID", {platform::ixPrimary});
    t.CreateTable();
    t.Open();
    for (int32_t id = 1; id <= 3; ++id) {
      t.Append();
      t.FieldByName("ID")->SetAsInteger(id);
      t.FieldByName("NAME")->SetAsString("N" + std::to_string(id));
      t.Post();
    }
  }
  void TearDown() override { StopVldComponents(); }

  std::unique_ptr<TVldDatabase> Database(const std::string& Name) {
    auto db = std::make_unique<TVldDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileName(File);
    db->MultiUser = true;
    db->SilentMode = true;
    db->Open();
    return db;
  }
  static std::unique_ptr<TVldTable> People(const std::string& DatabaseName) {
    auto t = std::make_unique<TVldTable>(nullptr);
    t->SetDatabaseName(DatabaseName);
    t->SetTableName("People");
    t->SetIndexName("PK");
    t->Open();
    return t;
  }
  static std::string NameOf(TVldTable& T, int32_t Id) {
    if (!T.FindKey({Variant(Id)})) return "<missing>";
    return T.FieldByName("NAME")->AsString();
  }

  platform::testing::ScratchDir Dir;
  std::string File;
};

TEST_F(TwoProcesses, TheSecondEditorIsRefusedOnceItsBudgetIsSpentAndEditsWhenTheFirstIsGone) {
  platform::testing::HolderProcess first;
  ASSERT_EQ(first.Start([this]() -> int {
              // Left open on purpose: the process keeps the row until killed.
              auto* db = Database("First").release();
              (void)db;
              auto* t = People("First").release();
              if (!t->FindKey({Variant(int32_t{2})})) return 1;
              t->Edit();
              t->FieldByName("NAME")->SetAsString("first");
              return 0;
            }),
            0);

  auto db = Database("Second");
  auto t = People("Second");
  ASSERT_TRUE(t->FindKey({Variant(int32_t{2})}));
  platform::ManualClock clock;
  {
    platform::ClockScope scope(clock);
    int32_t code = 0;
    try {
      t->Edit();
    } catch (const EVldEngineError& E) {
      code = E.ErrorCode;
    }
    EXPECT_EQ(code, -12);
  }
  EXPECT_EQ(t->State(), platform::dsBrowse);
  // The budget: every try but the last is followed by a pause of half the
  // delay and a random part below half of it, spent on the injected clock.
  const uint64_t pauses = TVldLocalCursor::RecordLockTries - 1;
  EXPECT_GE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay / 2);
  EXPECT_LE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay);
  // Other rows are free meanwhile.
  ASSERT_TRUE(t->FindKey({Variant(int32_t{3})}));
  t->Edit();
  t->FieldByName("NAME")->SetAsString("three");
  t->Post();

  first.Kill();
  // The first process's lock and its unposted change went with it.
  ASSERT_TRUE(t->FindKey({Variant(int32_t{2})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "N2");
  t->Edit();
  t->FieldByName("NAME")->SetAsString("second");
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(NameOf(*t, 2), "second");
  EXPECT_EQ(NameOf(*t, 3), "three");
}

TEST_F(TwoProcesses, AnEditSeesWhatAnotherProcessPostedAfterTheRowWasRead) {
  auto db = Database("Second");
  auto t = People("Second");
  ASSERT_TRUE(t->FindKey({Variant(int32_t{1})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "N1");
  ASSERT_EQ(platform::testing::RunInChild([this]() -> int {
              auto other = Database("Other");
              auto rows = People("Other");
              if (!rows->FindKey({Variant(int32_t{1})})) return 1;
              rows->Edit();
              rows->FieldByName("NAME")->SetAsString("theirs");
              rows->Post();
              return 0;
            }),
            0);
  // The edit is refused because the row changed; read again, it shows
  // the other process's value and can be edited.
  EXPECT_THROW(t->Edit(), EVldEngineError);
  t->Refresh();
  ASSERT_TRUE(t->FindKey({Variant(int32_t{1})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "theirs");
  t->Edit();
  t->FieldByName("NAME")->SetAsString("ours");
  t->Post();
  EXPECT_EQ(NameOf(*t, 1), "ours");
}

}  // namespace
}  // namespace valdrin
