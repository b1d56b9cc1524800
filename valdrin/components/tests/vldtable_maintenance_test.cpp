// Table maintenance through the table component: the refusals inside a
// transaction and of definitions that cannot be created, and restructuring
// that keeps the rows (or, when the new table cannot be made, the old table).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldpowerlossdisk.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace valdrin {
namespace {

using namespace testing;

class Maintenance : public TableTest {
protected:
  // Sorted, so that tests can compare the whole list without depending on the engine's order.
  // Comparing the whole list also shows up a temporary table that an operation left behind.
  std::vector<std::string> TableNames() {
    TVldStringList list;
    Database->GetTablesList(list);
    std::vector<std::string> names(list.begin(), list.end());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads the rows in the order of the index T has selected, so the result checks that index as
  // well as the values. T must be open, and its cursor is left at the end.
  std::vector<std::string> Names(TVldTable& T) {
    std::vector<std::string> names;
    T.First();
    while (!T.Eof()) {
      names.push_back(T.FieldByName("NAME")->AsString());
      T.Next();
    }
    return names;
  }
};

TEST_F(Maintenance, StructureChangesAreRefusedInsideATransactionAndLeaveTheTableAsItWas) {
  {
    auto people = MakePeople();
    // The DeleteIndex case needs this index to exist, and the check after each case reads the rows
    // through it.
    people->AddIndex("BYNAME", "NAME", {});
    people->Open();
    AddPerson(*people, 1, "Ann");
    AddPerson(*people, 2, "Bob");
    people->Close();
  }
  struct Case {
    const char* Operation;
    int32_t Code;
    std::function<void(TVldTable&)> Call;
  };
  const std::vector<Case> cases = {
      {"CreateTable", 20182,
       [](TVldTable& T) {
         T.SetTableName("Fresh");
         T.FieldDefs().Add("X", platform::ftInteger);
         T.CreateTable();
       }},
      {"DeleteTable", 20183, [](TVldTable& T) { T.DeleteTable(); }},
      {"RenameTable", 20181, [](TVldTable& T) { T.RenameTable("Other"); }},
      {"RenameField", 20179, [](TVldTable& T) { T.RenameField("NAME", "FULLNAME"); }},
      {"AddIndex", 20175, [](TVldTable& T) { T.AddIndex("BYAMOUNT", "AMOUNT", {}); }},
      {"DeleteIndex", 20177, [](TVldTable& T) { T.DeleteIndex("BYNAME"); }},
      {"DeleteAllIndexes", 20178, [](TVldTable& T) { T.DeleteAllIndexes(); }},
      {"RestructureTable", 20180,
       [](TVldTable& T) {
         // Opening and closing first gives the restructure definitions the fields of the stored
         // table. Find's result is dereferenced unchecked, so NAME has to be among them.
         T.Open();
         T.Close();
         T.RestructureFieldDefs().Find("NAME")->Name = "FULLNAME";
         T.RestructureTable();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operation);
    auto t = Table("People");
    Database->StartTransaction();
    std::string message;
    // Stays 0 when the call raises nothing, so an operation that was wrongly let through fails the
    // comparison of codes below.
    int32_t code = 0;
    try {
      c.Call(*t);
    } catch (const EVldException& E) {
      code = E.GetNativeError();
      message = E.what();
    }
    // Ends the transaction whether or not the call was refused, so the checks below and the next
    // case start outside one.
    Database->Rollback();
    EXPECT_EQ(code, c.Code);
    EXPECT_NE(message.find(std::string("Cannot perform '") + c.Operation +
                           "' operation on a database in transaction"),
              std::string::npos)
        << message;
    EXPECT_EQ(TableNames(), (std::vector<std::string>{"People"}));
    auto check = Table("People");
    // Opening by BYNAME and reading NAME covers several refusals at once: the index was not
    // deleted, the field was not renamed, and both rows are still there in name order.
    check->SetIndexName("BYNAME");
    check->Open();
    EXPECT_EQ(Names(*check), (std::vector<std::string>{"Ann", "Bob"}));
  }
  // Emptying is no structure change.
  auto t = Table("People");
  Database->StartTransaction();
  EXPECT_NO_THROW(t->EmptyTable());
  Database->Commit();
}

TEST_F(Maintenance, DefinitionsThatCannotBeCreatedAreRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* Name;
    std::function<void(TVldAdvFieldDefs&)> Define;
    int32_t Code;  // 0: created
  };
  // The compression mode counts only when an algorithm is chosen: mode 10 is refused with 20257
  // under caZLIB but accepted under caNone. An unneeded size on an integer is accepted as well,
  // while a string or bytes field without a positive size is refused with 30453.
  const std::vector<Case> cases = {
      {"string of size 0", [](TVldAdvFieldDefs& D) { D.Add("S", aftString, 0); }, 30453},
      {"wide string of size 0", [](TVldAdvFieldDefs& D) { D.Add("S", aftWideString, 0); }, 30453},
      {"bytes of negative size", [](TVldAdvFieldDefs& D) { D.Add("B", aftBytes, -1); }, 30453},
      {"compressed BLOB of mode 10", [](TVldAdvFieldDefs& D) { D.Add("B", aftBlob, 0, false, caZLIB, 10); }, 20257},
      {"compressed BLOB of mode 0", [](TVldAdvFieldDefs& D) { D.Add("B", aftMemo, 0, false, caBZIP, 0); }, 20257},
      {"uncompressed BLOB of mode 10", [](TVldAdvFieldDefs& D) { D.Add("B", aftBlob, 0, false, caNone, 10); }, 0},
      {"field without a name", [](TVldAdvFieldDefs& D) { D.Add("", aftInteger); }, 30499},
      {"integer given a size", [](TVldAdvFieldDefs& D) { D.Add("N", aftInteger, 12); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t = Table("T");
    t->AdvFieldDefs().Add("ID", aftInteger);
    c.Define(t->AdvFieldDefs());
    EXPECT_EQ(CodeOf([&] { t->CreateTable(); }), c.Code);
    // The table must exist exactly when the code is 0, so a refusal may not leave a half-made
    // table behind.
    EXPECT_EQ(Database->TableExists("T"), c.Code == 0);
    // Frees the name T, which the next case uses again.
    if (c.Code == 0) t->DeleteTable();
  }
  // The numeric field was created without its size.
  auto t = Table("T");
  t->AdvFieldDefs().Add("N", aftInteger, 12);
  t->CreateTable();
  auto back = Table("T");
  back->Open();
  // Read through a second component, so the 0 comes from the stored definition and not from the 12
  // set on t above.
  EXPECT_EQ(back->AdvFieldDefs().Find("N")->Size, 0);
}

TEST_F(Maintenance, CreateTableFromPersistentFieldsAlone) {
  auto t = Table("FromFields");
  // The table is passed as the owner of its fields, so the test keeps only plain pointers and
  // deletes neither of them.
  auto* id = new platform::TIntegerField(t.get());
  id->SetFieldName("ID");
  id->SetDataSet(t.get());
  auto* name = new platform::TStringField(t.get());
  name->SetFieldName("NAME");
  name->SetSize(12);
  name->SetDataSet(t.get());
  // No field definitions were added, so CreateTable has to derive them from the two field objects,
  // including the string size of 12.
  t->CreateTable();
  auto back = Table("FromFields");
  back->Open();
  ASSERT_EQ(back->FieldDefs().Count(), 2);
  EXPECT_EQ(back->FieldDefs()[1]->DataType, platform::ftString);
  EXPECT_EQ(back->FieldDefs()[1]->Size, 12);
}

TEST_F(Maintenance, RestructureThatRenamesAFieldKeepsItsValues) {
  {
    auto people = MakePeople();
    people->Open();
    AddPerson(*people, 1, "Ann", 1.5);
    AddPerson(*people, 2, "Bob", 2.5);
    people->Close();
  }
  auto t = Table("People");
  t->Open();
  t->Close();
  // The definition is renamed in place rather than removed and added again. That is what lets the
  // restructure match FULLNAME with the old NAME column and carry its values over.
  t->RestructureFieldDefs().Find("NAME")->Name = "FULLNAME";
  t->RestructureFieldDefs().Add("EXTRA", aftInteger);
  std::string log;
  EXPECT_TRUE(t->RestructureTable(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(t->GetTableName(), "People");
  // One name in the list means that no work table of the restructure remained next to People.
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"People"}));
  auto back = Table("People");
  // Key order makes Ann, ID 1, the first row and Bob, ID 2, the second, which the checks below
  // rely on.
  back->SetIndexName("PK");
  back->Open();
  EXPECT_EQ(back->FindField("NAME"), nullptr);
  back->First();
  EXPECT_EQ(back->FieldByName("FULLNAME")->AsString(), "Ann");
  EXPECT_DOUBLE_EQ(back->FieldByName("AMOUNT")->AsFloat(), 1.5);
  // Rows that existed before the restructure have no value for an added field, so it reads as
  // null.
  EXPECT_TRUE(back->FieldByName("EXTRA")->IsNull());
  back->Next();
  EXPECT_EQ(back->FieldByName("FULLNAME")->AsString(), "Bob");
  EXPECT_EQ(back->RecordCount(), 2);
}

TEST_F(Maintenance, RestructureThatCannotCreateTheNewTableKeepsTheOldOneAndLogsOneLine) {
  {
    auto people = MakePeople();
    people->Open();
    AddPerson(*people, 1, "Ann");
    people->Close();
  }
  auto t = Table("People");
  t->Open();
  t->Close();
  // A string of size 0 cannot be created, so the restructure fails while making the new table,
  // before the old one may be given up.
  t->RestructureFieldDefs().Add("BROKEN", aftString, 0);
  // Text already in the log has to survive, which shows that the restructure appends to it.
  std::string log = "before\r\n";
  EXPECT_FALSE(t->RestructureTable(log));
  ASSERT_EQ(log.rfind("before\r\nError restructuring table. Cannot create table due to error: ", 0), 0u) << log;
  // One line feed belongs to "before" and one to the error, so exactly one line was added.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(t->GetTableName(), "People");
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"People"}));
  auto back = Table("People");
  back->Open();
  EXPECT_EQ(back->RecordCount(), 1);
  EXPECT_EQ(back->FindField("BROKEN"), nullptr);
  EXPECT_EQ(back->FieldByName("NAME")->AsString(), "Ann");
}


// A restructure cut by a power loss at any point leaves the table's name
// on the old table or on the new one, whole, and a file that takes
// commits; once it returned, on the new one. It holds with the flush
// setting off as well as on: the rows were committed without flushing,
// and the restructure flushes them before it starts and flushes each of
// its own commits.
class VldRestructurePowerLoss : public Maintenance, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(FlushSetting, VldRestructurePowerLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "Flushed" : "NotFlushed");
                         });

// Fills the table, records the disk changes during one restructure, then rebuilds the files as a
// power loss at chosen points would leave them and opens each such image. The stored rows must
// equal the expected ones under either the old or the new field names, and the image must still
// take a new record. The test runs once with flushing on and once with it off.
TEST_P(VldRestructurePowerLoss, LeavesTheOldTableOrTheNewOneWhole) {
  const bool durable = GetParam();
  // ID, name, amount, photo; rows are compared with the photo's length and
  // hash in its place.
  using Row = std::tuple<int32_t, std::string, double, std::string>;
  // Only IDs divisible by 4 get a photo, so rows with and without a BLOB are both copied. ID 4
  // gives 1500 + 4 * 97 = 1888 bytes of 'e', ID 24 gives 3828 bytes of 'y'.
  const auto photoOf = [](int32_t Id) {
    return Id % 4 == 0 ? std::string(static_cast<size_t>(1500 + Id * 97), static_cast<char>('a' + Id % 26))
                       : std::string();
  };
  // Keeps failure output short. The hash is compared only within this run, so it need not be the
  // same on other platforms.
  const auto digest = [](const std::string& Photo) {
    return std::to_string(Photo.size()) + "/" + std::to_string(std::hash<std::string>{}(Photo));
  };
  std::vector<Row> rows;
  // Multiples of 1.25 up to 30 are exact in binary, so the amounts can be compared for equality
  // after being stored and read back.
  for (int32_t id = 1; id <= 24; ++id) rows.emplace_back(id, "P" + std::to_string(id), id * 1.25, digest(photoOf(id)));
  MakePeople();
  // The flush setting is that of the last commit.
  Database->StartTransaction();
  Database->Commit(durable);
  auto* data = dynamic_cast<TVldDiskDatabaseData*>(Database->GetHandle()->GetDatabaseData());
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->GetDiskPageManager()->GetFlushWrites(), durable);
  valdrin::testing::PowerLossDisk disk;
  // Attached before the rows are written, so that their commits, which are unflushed when durable
  // is false, belong to the changes a power loss can cut.
  data->GetDiskPageManager()->SetWriteGate(&disk);
  {
    auto people = Table("People");
    people->Open();
    for (const Row& r : rows) {
      people->Append();
      people->FieldByName("ID")->SetAsInteger(std::get<0>(r));
      people->FieldByName("NAME")->SetAsString(std::get<1>(r));
      people->FieldByName("AMOUNT")->SetAsFloat(std::get<2>(r));
      const std::string photo = photoOf(std::get<0>(r));
      if (!photo.empty()) {
        // The stream lives only in this block, so it is destroyed before Post stores the record.
        std::unique_ptr<platform::TStream> stream =
            people->CreateBlobStream(people->FieldByName("PHOTO"), platform::bmWrite);
        stream->WriteBuffer(photo.data(), static_cast<int64_t>(photo.size()));
      }
      people->Post();
    }
    people->Close();
  }
  size_t called = 0;
  {
    auto t = Table("People");
    t->Open();
    t->Close();
    t->RestructureFieldDefs().Find("NAME")->Name = "FULLNAME";
    t->RestructureFieldDefs().Add("EXTRA", aftInteger);
    std::string log;
    // Taken after the table was opened and closed, so the changes from called + 1 to returned
    // belong to the restructure alone.
    called = disk.Now();
    ASSERT_TRUE(t->RestructureTable(log)) << log;
  }
  const size_t returned = disk.Now();
  EXPECT_EQ(data->GetDiskPageManager()->GetFlushWrites(), durable) << "the flush setting stays as it was";
  // Closed only after returned was read, so what closing writes lies outside the tested range.
  Database->Close();
  // Asserts that there is a real range of points to cut at. It also keeps the divisor of the
  // modulo below from being zero.
  ASSERT_GT(returned, called + 20);

  // A fixed seed for each setting makes a failing point come up again on the next run.
  std::mt19937 random(durable ? 6303 : 6304);
  // The restructure's first change is the flush of what the rows' commits
  // left.
  std::vector<size_t> points{called + 1, called + 2, returned - 1, returned};
  // The result lies between called + 1 and returned, both included: with called 100 and returned
  // 150 the remainder is 0 to 49 and the point 101 to 150. Together with the four edge points this
  // makes 154, possibly with repeats.
  for (int32_t i = 0; i < 150; ++i) points.push_back(called + 1 + random() % (returned - called));
  const std::string image = Dir / "image";
  int32_t sawOld = 0, sawNew = 0;
  disk.ForEachImage(points, random, [&](size_t point, const valdrin::testing::PowerLossDisk::Image& files) {
    SCOPED_TRACE(::testing::Message() << "power lost after change " << point << " (restructure called at "
                                      << called << ", returned at " << returned << ")");
    std::error_code ignored;
    // Emptied for each image, so that no file of the previous one is mistaken for part of this
    // one.
    std::filesystem::remove_all(image, ignored);
    std::filesystem::create_directories(image);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the database opens them.
    for (const auto& [file, bytes] : files)
      std::ofstream(image + "/" + file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An exception becomes a failure of this point only, and the remaining points are still tried.
    try {
      // Declared before the table, so the table is destroyed first, also when an exception leaves
      // the block.
      TVldDatabase opened(nullptr);
      opened.SetDatabaseName("IMAGE");
      opened.SetDatabaseFileName(image + "/tables.vdb");
      opened.SilentMode = true;
      opened.Open();
      TVldTable t(nullptr);
      t.SetDatabaseName("IMAGE");
      t.SetTableName("People");
      // Key order is the order in which rows was filled, so the two vectors can be compared
      // directly.
      t.SetIndexName("PK");
      t.Open();
      // The renamed field tells the versions apart, and the name column is then read under the
      // name that version uses.
      const bool isNew = t.FindField("FULLNAME") != nullptr;
      std::vector<Row> stored;
      for (t.First(); !t.Eof(); t.Next())
        stored.emplace_back(t.FieldByName("ID")->AsInteger(), t.FieldByName(isNew ? "FULLNAME" : "NAME")->AsString(),
                            t.FieldByName("AMOUNT")->AsFloat(), digest(t.FieldByName("PHOTO")->AsString()));
      EXPECT_EQ(stored, rows) << (isNew ? "the new table" : "the old table");
      // The old table is acceptable only while the restructure was still running. At point ==
      // returned the caller has been told of success, so the new one must be there.
      EXPECT_TRUE(isNew || point < returned) << "the restructure had returned";
      if (isNew) {
        EXPECT_NE(t.FindField("EXTRA"), nullptr);
      }
      // The file takes commits: it does not need repair.
      t.Append();
      // The stored rows use IDs 1 to 24, so this one cannot collide with them.
      t.FieldByName("ID")->SetAsInteger(1000);
      t.Post();
      t.Close();
      ++(isNew ? sawNew : sawOld);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the image does not open or take a commit: " << e.what();
    }
  });
  // Both outcomes have to occur, otherwise the points missed the moment of the switch and one side
  // went untested.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// Each family of long operations: the application's handlers when it gives
// them, else the wait window with the family's message, closed afterwards,
// and nothing at all for a silent database.
TEST_F(Maintenance, ProgressFamiliesCallTheHandlersOrShowTheWaitWindow) {
  {
    auto people = MakePeople();
    people->Open();
    for (int32_t id = 1; id <= 5; ++id) AddPerson(*people, id, "P" + std::to_string(id));
    people->Close();
    // An empty table of the same structure, the target of the batch move.
    MakePeople("Other");
  }
  struct Family {
    const char* Message;
    // Pointers to members let one loop set and test the handlers of all the families.
    TVldDataSetNotifyEvent TVldTable::*Before;
    TVldProgressEvent TVldTable::*Progress;
    TVldDataSetNotifyEvent TVldTable::*After;
    // Runs the operation on T; Source is another table of the same rows.
    std::function<void(TVldTable& T, TVldTable& Source)> Run;
    const char* Sender;          // of the before and after handlers
    // Differs from Sender for the import, where the table reports before and after but the source
    // is the one being read. In a batch move the source is the sender throughout.
    const char* ProgressSender;  // the data set being read
  };
  const Family families[] = {
      {"Copy Table...", &TVldTable::BeforeCopy, &TVldTable::OnCopyProgress, &TVldTable::AfterCopy,
       [](TVldTable& T, TVldTable&) { T.CopyTable("Copied"); }, "table", "table"},
      {"Import Table...", &TVldTable::BeforeImport, &TVldTable::OnImportProgress, &TVldTable::AfterImport,
       [](TVldTable& T, TVldTable& Source) {
         T.SetTableName("Imported");
         Source.Open();
         T.ImportTable(&Source);
       },
       "table", "source"},
      {"Export Table...", &TVldTable::BeforeExport, &TVldTable::OnExportProgress, &TVldTable::AfterExport,
       [](TVldTable& T, TVldTable&) {
         TVldTable to(nullptr);
         to.SetDatabaseName("DB");
         to.SetTableName("Exported");
         // The callback creates the target table. It refers to a local variable, so it may only be
         // called while ExportTable runs.
         T.ExportTable(&to, [&] { to.CreateTable(); });
       },
       "table", "table"},
      {"Restructure Table...", &TVldTable::BeforeRestructure, &TVldTable::OnRestructureProgress,
       &TVldTable::AfterRestructure,
       [](TVldTable& T, TVldTable&) {
         T.Open();
         T.Close();
         T.RestructureTable();
       },
       "table", "table"},
      {"Batch Moving...", &TVldTable::BeforeBatchMove, &TVldTable::OnBatchMoveProgress, &TVldTable::AfterBatchMove,
       [](TVldTable& T, TVldTable& Source) {
         T.SetTableName("Other");
         T.BatchMove(&Source, bmtAppendUpdate);
       },
       "source", "source"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.Message);
    // Copy, import and export create their target, so one left from an earlier run has to go
    // first.
    for (const char* table : {"Copied", "Imported", "Exported"})
      if (Database->TableExists(table)) Table(table)->DeleteTable();
    auto source = Table("People");
    // With handlers: each called, with its sender, and no window.
    {
      auto t = Table("People");
      std::vector<std::string> calls;
      const auto name = [&](platform::TObject* Sender) {
        return Sender == t.get() ? std::string("table") : Sender == source.get() ? "source" : "other";
      };
      (*t).*f.Before = [&](platform::TObject* Sender) { calls.push_back("before " + name(Sender)); };
      (*t).*f.Progress = [&](platform::TObject* Sender, int32_t, bool&) {
        // The number of progress calls is not fixed, so repeats in a row are folded into one
        // entry. Calling back() relies on the before handler having added its entry first.
        const std::string call = "progress " + name(Sender);
        if (calls.back() != call) calls.push_back(call);
      };
      (*t).*f.After = [&](platform::TObject* Sender) { calls.push_back("after " + name(Sender)); };
      // Windows are allowed here, so if none appears it is the handlers that replaced it and not
      // silent mode.
      Database->SilentMode = false;
      const size_t windows = Ui.ProgressWindows.size();
      ASSERT_NO_THROW(f.Run(*t, *source));
      EXPECT_EQ(Ui.ProgressWindows.size(), windows);
      EXPECT_EQ(calls, (std::vector<std::string>{std::string("before ") + f.Sender,
                                                 std::string("progress ") + f.ProgressSender,
                                                 std::string("after ") + f.Sender}));
    }
    for (const char* table : {"Copied", "Imported", "Exported"})
      if (Database->TableExists(table)) Table(table)->DeleteTable();
    // Without: the wait window with the family's message, closed after.
    for (bool silent : {false, true}) {
      Database->SilentMode = silent;
      const size_t windows = Ui.ProgressWindows.size();
      auto t = Table("People");
      ASSERT_NO_THROW(f.Run(*t, *source));
      if (silent) {
        EXPECT_EQ(Ui.ProgressWindows.size(), windows);
      } else {
        // Asserted rather than expected, because the lines below read the last window and it must
        // be the one this run opened.
        ASSERT_EQ(Ui.ProgressWindows.size(), windows + 1);
        EXPECT_EQ(Ui.ProgressWindows.back()->Message, f.Message);
        EXPECT_EQ(Ui.ProgressWindows.back()->Window, nullptr) << "closed and freed";
      }
      for (const char* table : {"Copied", "Imported", "Exported"})
        if (Database->TableExists(table)) Table(table)->DeleteTable();
    }
  }
  Database->SilentMode = true;
}

}  // namespace
}  // namespace valdrin
