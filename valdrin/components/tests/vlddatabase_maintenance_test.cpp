// The database maintenance with the table component doing the copy: compact,
// repair, change password and change settings of a database of several
// tables keep every row and index, leave only the new file behind, and a
// copy stopped half-way leaves the original file as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "valdrin/components/tests/vldtablefixture.h"

namespace valdrin {
namespace {

using namespace testing;

// Runs four maintenance operations on a closed database of three tables and compares its contents
// before and after. SetUp fills the tables, closes the database and keeps their contents as text
// in Before; kOperations holds the operations, and EachOperation picks one by its index. One test
// lets the operation finish and takes a new Snapshot with the password it leaves. The other stops
// it from the progress event and also compares the file byte for byte. Snapshot opens the file
// through a component of its own.
std::string ReadAll(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DatabaseMaintenance : public TableTest {
protected:
  void SetUp() override {
    TableTest::SetUp();
    auto people = MakePeople("People");
    people->AddIndex("BYNAME", "NAME", {}, "NAME");
    people->Open();
    for (int32_t id = 1; id <= 40; ++id) {
      AddPerson(*people, id, "Person " + std::to_string(id), id * 0.5);
      // Ids 7, 14, 21, 28 and 35 get a photo of differing length and letter, such as 3007 times
      // 'h' for id 7, so BLOBs swapped between records would show in the snapshot.
      if (id % 7 == 0) {
        people->Edit();
        people->FieldByName("PHOTO")->SetAsString(std::string(3000 + id, static_cast<char>('a' + id % 26)));
        people->Post();
      }
    }
    people->Close();
    auto staff = MakePeople("Staff");
    staff->Open();
    for (int32_t id = 100; id < 110; ++id) AddPerson(*staff, id, "Staff " + std::to_string(id), -id);
    staff->Close();
    auto notes = Table("Notes");
    notes->AdvFieldDefs().Add("ID", aftAutoInc);
    notes->AdvFieldDefs().Add("TEXT", aftMemo, 0, false, caZLIB, 6);
    notes->AdvIndexDefs().Add("PK", "ID", {platform::ixPrimary});
    notes->CreateTable();
    notes->Open();
    for (int i = 0; i < 5; ++i) {
      notes->Append();
      // The texts grow from 5 to 2005 characters, giving the compressed memo both tiny and longer
      // contents.
      notes->FieldByName("TEXT")->SetAsString("note " + std::string(static_cast<size_t>(i) * 500, 'n'));
      notes->Post();
    }
    notes->Close();
    // The snapshot and the operations start from a closed file.
    Database->Close();
    Before = Snapshot("");
    // Guards the later comparisons: two empty snapshots would be equal and prove nothing.
    ASSERT_EQ(Before.size(), 3u);
  }

  // Every table's index names and rows (all fields as text, in the order
  // of the primary key).
  std::map<std::string, std::string> Snapshot(const std::string& Password) {
    TVldDatabase db(nullptr);
    db.SetDatabaseName("SNAP");
    db.SetDatabaseFileName(File);
    db.SetPassword(Password);
    db.SilentMode = true;
    db.Open();
    TVldStringList tables;
    db.GetTablesList(tables);
    std::map<std::string, std::string> out;
    for (const std::string& name : tables) {
      auto t = Table(name, "SNAP");
      // Reading in key order keeps the snapshot independent of where a copy puts the records.
      t->SetIndexName("PK");
      t->Open();
      std::string& text = out[name];
      t->IndexDefs().Update();
      for (int32_t i = 0; i < t->IndexDefs().Count(); ++i) text += t->IndexDefs()[i]->Name() + ";";
      text += "\n";
      for (t->First(); !t->Eof(); t->Next()) {
        for (int32_t f = 0; f < t->FieldCount(); ++f) text += t->Fields().Fields(f)->AsString() + "|";
        text += "\n";
      }
    }
    return out;
  }

  // The order of a directory listing is unspecified, which does no harm here because the tests
  // expect exactly one name.
  std::vector<std::string> FilesInDir() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
      files.push_back(entry.path().filename().string());
    return files;
  }

  std::map<std::string, std::string> Before;
};

struct Operation {
  const char* Name;
  // Runs the operation on a closed database component: whether it reports
  // success, and the password it leaves the file with.
  std::function<bool(TVldDatabase&)> Run;
  const char* Password;
  // A pointer to the event member lets the stopping test hook the right progress event without
  // knowing the operation.
  TVldProgressEvent TVldDatabase::*Progress;
};

// Success is reported in different ways: compact returns true, repair and password change return
// an empty log, and the settings change must do both.
const Operation kOperations[] = {
    {"compact", [](TVldDatabase& Db) { return Db.CompactDatabase(); }, "", &TVldDatabase::OnCompactProgress},
    {"repair", [](TVldDatabase& Db) { return Db.RepairDatabase().empty(); }, "", &TVldDatabase::OnRepairProgress},
    {"change_password", [](TVldDatabase& Db) { return Db.ChangePassword("n3w pass").empty(); }, "n3w pass",
     &TVldDatabase::OnChangePasswordProgress},
    {"change_settings",
     [](TVldDatabase& Db) {
       std::string log;
       return Db.ChangeDatabaseSettings(log, true, "other", craRijndael_128, 8192, 4, 64) && log.empty();
     },
     "other", &TVldDatabase::OnChangeDatabaseSettingsProgress},
};

class EachOperation : public DatabaseMaintenance, public ::testing::WithParamInterface<int> {
protected:
  const Operation& Op() const { return kOperations[GetParam()]; }
  std::unique_ptr<TVldDatabase> Closed(const std::string& Name = "M") {
    auto db = std::make_unique<TVldDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileName(File);
    db->SilentMode = true;
    return db;
  }
};

TEST_P(EachOperation, KeepsEveryRowAndLeavesOnlyTheNewFile) {
  auto db = Closed();
  EXPECT_TRUE(Op().Run(*db));
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"tables.vdb"});
  EXPECT_EQ(Snapshot(Op().Password), Before);
  if (*Op().Password) {
    // It needs another name than "M", which db still holds, and it has no password set.
    auto stale = Closed("STALE");
    EXPECT_THROW(stale->Open(), EVldException) << "the old password no longer opens it";
  }
}

TEST_P(EachOperation, ACopyStoppedHalfWayLeavesTheOriginalUntouched) {
  const std::string original = ReadAll(File);
  auto db = Closed();
  int32_t calls = 0;
  (*db).*Op().Progress = [&](platform::TObject*, int32_t, bool& Continue) {
    // Refuses to continue once, at the third call, when the copy is already under way.
    if (++calls == 3) Continue = false;
  };
  bool succeeded = false;
  try {
    // A stopped operation may raise or report failure, and both count; succeeded stays false when
    // it raises.
    succeeded = Op().Run(*db);
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(succeeded);
  // With fewer calls the handler would never have asked for the stop.
  EXPECT_GE(calls, 3);
  EXPECT_EQ(ReadAll(File), original);
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"tables.vdb"});
  EXPECT_EQ(Snapshot(""), Before);
}

// The range has to match the number of entries in kOperations, as its values are used as indexes.
INSTANTIATE_TEST_SUITE_P(Database, EachOperation, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& Info) { return kOperations[Info.param].Name; });

}  // namespace
}  // namespace valdrin
