// The way the reorganisation program repairs a database, through the
// components on a real database: connect, list the tables, delete the "~"
// tables, open each table exclusively, repair it and rebuild each index;
// afterwards every row and every index reads back as written. A repair
// that stops at any step of the restructure, in the process or by a kill,
// leaves the whole old table or the whole new one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxdataset::TBmxTable;

struct TRepairRow {
  std::string Name;
  int32_t Qty;
  std::string Note;
  bool operator<(const TRepairRow& O) const { return Name < O.Name; }
  bool operator==(const TRepairRow& O) const = default;
};

std::string RepairMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

class Reorganisation : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    Db = std::make_unique<TBmxDatabase>(nullptr);
    Db->SetDatabaseName("Reorg");
    Db->SetLocation(Path);
    for (const char* name : {"Kunden", "Posten"}) {
      auto t = Table(name);
      t->FieldDefsBmx().Add("Name", dtString, true, 30);
      t->FieldDefsBmx().Add("Qty", dtInteger);
      t->FieldDefsBmx().Add("Note", dtMemo);
      t->IndexDefs().Add("ByName", "Name", {platform::ixPrimary, platform::ixUnique});
      t->IndexDefs().Add("ByQty", "Qty;Name", {})->DescFields = "Qty";
      t->CreateTable();
      t->Open();
      std::vector<TRepairRow>& rows = Model[name];
      for (int32_t i = 0; i < 60; ++i) {
        const TRepairRow row{std::string(name) + std::to_string(1000 + i * 7 % 60), i * 13 % 17,
                       i % 3 == 0 ? std::string() : "note " + std::to_string(i)};
        t->Append();
        t->FieldByName("Name")->SetAsString(row.Name);
        t->FieldByName("Qty")->SetAsInteger(row.Qty);
        if (!row.Note.empty()) t->FieldByName("Note")->SetAsString(row.Note);
        t->Post();
        rows.push_back(row);
      }
    }
    // A temporary table a run left behind.
    auto left = Table("~unden");
    left->FieldDefsBmx().Add("X", dtInteger);
    left->CreateTable();
    Db->SetConnected(false);
  }
  std::unique_ptr<TBmxTable> Table(const std::string& Name) {
    auto t = std::make_unique<TBmxTable>(nullptr);
    t->SetDatabaseName("Reorg");
    t->SetTableName(Name);
    return t;
  }
  static std::vector<TRepairRow> Read(TBmxTable& T) {
    std::vector<TRepairRow> out;
    for (T.First(); !T.Eof(); T.Next())
      out.push_back({T.FieldByName("Name")->AsString(), T.FieldByName("Qty")->AsInteger(),
                     T.FieldByName("Note")->AsString()});
    return out;
  }
  // Every row in record order, and in the order of each index.
  void ExpectReadsBack(const std::string& Name) {
    SCOPED_TRACE(Name);
    auto t = Table(Name);
    t->Open();
    std::vector<TRepairRow> want = Model[Name];
    EXPECT_EQ(Read(*t), want);
    t->SetIndexName("ByName");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Read(*t), want);
    t->SetIndexName("ByQty");
    std::stable_sort(want.begin(), want.end(), [](const TRepairRow& a, const TRepairRow& b) { return a.Qty > b.Qty; });
    EXPECT_EQ(Read(*t), want);
    for (const TRepairRow& row : Model[Name]) {
      t->SetIndexName("ByName");
      ASSERT_TRUE(t->FindKey({platform::Variant::FromString(row.Name)})) << row.Name;
      EXPECT_EQ(t->FieldByName("Qty")->AsInteger(), row.Qty);
    }
  }

  platform::testing::ScratchDir Dir;
  std::string Path;
  std::unique_ptr<TBmxDatabase> Db;
  std::map<std::string, std::vector<TRepairRow>> Model;
};

TEST_F(Reorganisation, ARepairRunKeepsEveryRowAndIndex) {
  Db->SetConnected(true);
  platform::TStringList names;
  Db->GetTableNames(names, false);
  std::vector<std::string> tables;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string name = names[i];
    if (!name.empty() && name[0] == '~') {
      Table(name)->DeleteTable();
    } else {
      tables.push_back(name);
    }
  }
  std::sort(tables.begin(), tables.end(), [](const std::string& a, const std::string& b) {
    return platform::AnsiUpperCase(a) < platform::AnsiUpperCase(b);
  });
  ASSERT_EQ(tables.size(), 2u);
  Db->SetConnected(false);
  for (const std::string& name : tables) {
    SCOPED_TRACE(name);
    auto t = Table(name);
    t->SetExclusive(true);
    t->Open();
    t->RepairTable();
    platform::TStringList indexes;
    t->GetIndexNames(indexes);
    ASSERT_EQ(indexes.Count(), 2);
    for (int32_t i = 0; i < indexes.Count(); ++i) t->UpdateIndex(indexes[i]);
    t->Close();
  }
  Db->GetTableNames(names, false);
  for (int32_t i = 0; i < names.Count(); ++i) EXPECT_NE(names[i][0], '~') << names[i];
  for (const auto& entry : std::filesystem::directory_iterator(Path))
    EXPECT_NE(entry.path().filename().string()[0], '~') << entry.path();
  ExpectReadsBack("Kunden");
  ExpectReadsBack("Posten");
}

TEST_F(Reorganisation, ARepairStoppedAtAnyStepChangesNothing) {
  for (int32_t failing = 1; failing <= 8; ++failing) {
    SCOPED_TRACE(failing);
    auto t = Table("Kunden");
    t->SetExclusive(true);
    t->Open();
    TBmxLocalSession* session = bmxeng::LocalSession(Db->Handle());
    ASSERT_NE(session, nullptr);
    session->RestructureStepHook = [failing](int32_t step) -> int16_t { return step == failing ? -3 : 0; };
    const std::string message = RepairMessageOf([&] { t->RepairTable(); });
    session->RestructureStepHook = nullptr;
    EXPECT_EQ(message.rfind("Altering table Kunden", 0), 0u) << message;
    // Open again on a new cursor, with every record.
    EXPECT_TRUE(t->Active());
    EXPECT_EQ(Read(*t), Model["Kunden"]);
    t->Close();
  }
  ExpectReadsBack("Kunden");
}

TEST_F(Reorganisation, ARepairKilledAtAnyStepLeavesTheWholeTable) {
  // The last step stands for a kill just after the new files took the name.
  for (int32_t step = 1; step <= 8; ++step) {
    SCOPED_TRACE(step);
    Db->SetConnected(false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        auto t = Table("Kunden");
        t->SetExclusive(true);
        t->Open();
        TBmxLocalSession* session = bmxeng::LocalSession(Db->Handle());
        if (session == nullptr) _exit(2);
        session->RestructureStepHook = [step](int32_t at) -> int16_t {
          if (at == step) raise(SIGKILL);
          return 0;
        };
        t->RepairTable();
      } catch (...) {
        _exit(3);
      }
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    {
      auto t = Table("Kunden");
      t->Open();
      EXPECT_EQ(Read(*t), Model["Kunden"]);
    }
    // The next repair goes through and leaves no "~" files.
    auto t = Table("Kunden");
    t->SetExclusive(true);
    t->Open();
    t->RepairTable();
    EXPECT_EQ(Read(*t), Model["Kunden"]);
    t->Close();
    for (const auto& entry : std::filesystem::directory_iterator(Path)) {
      const std::string file = entry.path().filename().string();
      EXPECT_TRUE(file[0] != '~' || file.rfind("~unden", 0) == 0) << file;
    }
  }
  ExpectReadsBack("Kunden");
}

// An exclusive table keeps another process out, and a table that this
// session has open shared is not handed out again as exclusive.
TEST_F(Reorganisation, AnExclusiveTableIsNotShared) {
  int go[2], answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    std::string m = "(no signal)";
    if (read(go[0], &c, 1) == 1) {
      TBmxDatabase d(nullptr);
      d.SetDatabaseName("Child");
      d.SetLocation(Path);
      auto t = std::make_unique<TBmxTable>(nullptr);
      t->SetDatabaseName("Child");
      t->SetTableName("Kunden");
      m = RepairMessageOf([&] { t->Open(); });
    }
    (void)!write(answer[1], m.c_str(), m.size());
    _exit(0);
  }
  close(go[0]);
  close(answer[1]);
  {
    auto mine = Table("Kunden");
    mine->SetExclusive(true);
    mine->Open();
    ASSERT_EQ(write(go[1], "x", 1), 1);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(got.rfind("Opening table \"Kunden\"", 0), 0u) << got;
  }
  close(go[1]);
  close(answer[0]);

  // In one session: open shared by a data set, then asked for exclusively.
  Db->SetConnected(false);
  auto shared = Table("Kunden");
  shared->Open();
  auto exclusive = Table("Kunden");
  exclusive->SetExclusive(true);
  const std::string refused = RepairMessageOf([&] { exclusive->Open(); });
  EXPECT_EQ(refused.rfind("Opening table \"Kunden\"", 0), 0u) << refused;
  // Once the shared data set is gone, the table opens exclusively.
  shared->Close();
  exclusive->Open();
  EXPECT_EQ(Read(*exclusive), Model["Kunden"]);
}

}  // namespace
}  // namespace brenmox::testing
