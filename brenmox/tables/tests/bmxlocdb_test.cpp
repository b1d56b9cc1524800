#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<TBmxFieldSpec> kOrderColumns = {FieldSpec("Customer", bctString, 20), FieldSpec("Amount", bctLongInt)};

// A managed database: created, a table added and filled, closed, opened
// again with the table and its rows back, for both kinds of database.
TEST(LocalDatabase, ManagedDatabasesKeepTheirTablesAcrossReopening) {
  struct TCase {
    int16_t Type;
    std::string Name;
    std::string Location;  // what OpenDb is given
  };
  TDbFixture f;
  const std::vector<TCase> cases = {{0, "Data", f.Path("Data")}, {1, "Shop", f.Path("Shop.bmxd")}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      TDbSession s(f.Manager);
      ASSERT_EQ(s->CreateDatabase(c.Type, platform::AnsiToWide(f.Path(c.Name)), 1, temNone, u""), 0);
      ASSERT_EQ(s.Open(c.Location), 0);
      EXPECT_TRUE(s->GetHasSystemTables());
      EXPECT_EQ(s->GetIsSingleFile(), c.Type == 1);
      EXPECT_EQ(s->GetRelation(1)->GetName(), "sys_UserTables");
      EXPECT_EQ(s->GetRelation(2)->GetName(), "sys_UserColumns");
      EXPECT_TRUE(s->HasUnlockThread());
      ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 100, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                               nullptr),
                0);
      const int16_t slot = s->AddTable(u"Orders", u"", 15, false);
      ASSERT_GT(slot, 2);
      ASSERT_EQ(AppendRow(*s, slot, {"Ann", "12"}), 0);
      ASSERT_EQ(AppendRow(*s, slot, {"Bob", "30"}), 0);
      // The system tables list the table and its columns.
      const auto tables = Rows(*s, 1);
      ASSERT_EQ(tables.size(), 1u);
      EXPECT_EQ(tables[0][0], "Orders");
      EXPECT_EQ(tables[0][1], s.Table(slot)->GetFileName());
      const auto columns = Rows(*s, 2);
      ASSERT_EQ(columns.size(), 2u);
      EXPECT_EQ(columns[0][0], "Orders");
      EXPECT_EQ(columns[0][1], "Customer");
      EXPECT_EQ(columns[0][2], "1");
      EXPECT_EQ(columns[1][1], "Amount");
      EXPECT_EQ(columns[1][2], "16");
      EXPECT_EQ(s->CloseDb(), 0);
      EXPECT_FALSE(s->GetIsOpen());
      EXPECT_FALSE(s->HasUnlockThread());
      EXPECT_EQ(s->GetRelationCount(), 0);
    }
    TDbSession s(f.Manager);
    ASSERT_EQ(s.Open(c.Location), 0);
    const int16_t slot = s->FindRltnIdx("Orders");
    ASSERT_GT(slot, 0);
    EXPECT_EQ(Rows(*s, slot), (std::vector<std::vector<std::string>>{{"Ann", "12"}, {"Bob", "30"}}));
    std::vector<std::string> names;
    s->GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"Orders"});
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(f.Path("Shop.bmxd")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("Shop.bmxd") + ".dat"));
}

TEST(LocalDatabase, ADirectoryGetsItsControlFileOnce) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("My.Data"));
  TDbSession s(f.Manager);
  ASSERT_EQ(s.Open(f.Path("My.Data"), dofReadOnly), 0);
  // A dot in the directory's name starts the part that is replaced.
  const std::string control = f.Path("My.Data/My.bmxd");
  const std::string text = ReadFile(control);
  EXPECT_EQ(text.size(), 58u);
  EXPECT_EQ(text, "Brenmox database control file for directory-based database");
  EXPECT_FALSE(s->GetHasSystemTables());
  s->CloseDb();
  std::ofstream(control, std::ios::binary | std::ios::trunc) << "kept";
  ASSERT_EQ(s.Open(f.Path("My.Data")), 0);
  EXPECT_EQ(ReadFile(control), "kept");
}

TEST(LocalDatabase, LocationsThatAreNoDatabase) {
  TDbFixture f;
  TDbSession s(f.Manager);
  EXPECT_EQ(s.Open(f.Path("missing")), -37);
  EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -37);
  EXPECT_EQ(s->GetServices()->GetLastErrorDetail(), f.Path("missing"));
  EXPECT_FALSE(s->GetIsOpen());
  // An ordinary file opens its directory.
  const std::string file = f.Dir.Write("sub/readme.txt", "text");
  ASSERT_EQ(s.Open(file), 0);
  EXPECT_EQ(s->GetLocation(), f.Path("sub"));
  EXPECT_FALSE(s->GetIsSingleFile());
  std::vector<std::string> names;
  s->GetTableNames(names);
  EXPECT_TRUE(names.empty());
}

// The external procedures of a database's programs are looked up beside the
// database: opening it tells the session's external calls its directory,
// for a database directory and for a single-file database alike.
std::vector<std::string> gHomes;
class TRecordedExternalCalls : public TExternalCalls {
public:
  void SetHomeDirectory(std::string_view path) override { gHomes.emplace_back(path); }
};

TEST(LocalDatabase, OpeningTellsTheExternalCallsTheDatabaseDirectory) {
  TDbFixture f;
  const TBmxLanguageFactory before = GetBmxLanguageFactory();
  TBmxLanguageFactory factory = before;
  factory.CreateExternalCalls = [] { return std::make_unique<TRecordedExternalCalls>(); };
  SetBmxLanguageFactory(factory);
  gHomes.clear();
  {
    std::filesystem::create_directories(f.Path("dir"));
    TDbSession s(f.Manager);
    ASSERT_NE(s->GetServices()->GetExternalCalls(), nullptr);
    ASSERT_EQ(s.Open(f.Path("dir")), 0);
    ASSERT_EQ(gHomes.size(), 1u);
    EXPECT_EQ(gHomes.back(), f.Path("dir"));
    s->CloseDb();
    EXPECT_EQ(s->CreateDatabase(1, platform::AnsiToWide(f.Path("sub/One")), 1, temNone, u""), 0);
    gHomes.clear();
    ASSERT_EQ(s.Open(f.Path("sub/One.bmxd")), 0);
    ASSERT_FALSE(gHomes.empty());
    EXPECT_EQ(gHomes.back(), f.Path("sub"));
  }
  SetBmxLanguageFactory(before);
}

// The password loop: a scripted callback gives a wrong password, then the
// right one; another gives a wrong one and then gives up.
std::vector<std::u16string> gAnswers;
std::vector<std::string> gAsked;
int16_t ScriptedPassword(int16_t, const char* table, char16_t* buffer) {
  gAsked.push_back(table);
  if (gAnswers.empty()) return 1;
  const std::u16string answer = gAnswers.front();
  gAnswers.erase(gAnswers.begin());
  std::copy(answer.begin(), answer.end(), buffer);
  buffer[answer.size()] = 0;
  return 0;
}

TEST(LocalDatabase, ThePasswordCallbackIsAskedUntilItGivesUp) {
  TDbFixture f;
  {
    TDbSession s(f.Manager);
    ASSERT_EQ(s->CreateDatabase(0, platform::AnsiToWide(f.Path("Vault")), 1, temBlowfish, u"open sesame"), 0);
    ASSERT_EQ(s.Open(f.Path("Vault"), 0, u"open sesame"), 0);
    ASSERT_EQ(s->CreateTable(u"Notes", "", temDefault, u"", 0, 10, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
    const int16_t slot = s->AddTable(u"Notes", u"", 15, false);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(AppendRow(*s, slot, {"Eve", "7"}), 0);
  }
  TDbSession s(f.Manager);
  // Everything the session does is logged, into a directory of the test's.
  std::filesystem::create_directories(f.Path("logs"));
  s->GetServices()->SetPrivateDir(f.Path("logs"));
  s->GetServices()->SetLogLevel(4);
  // Without a callback the open fails with the credentials error.
  EXPECT_EQ(s.Open(f.Path("Vault")), -38);
  EXPECT_FALSE(s->GetIsOpen());

  s->GetServices()->PasswordCallback = &ScriptedPassword;
  gAsked.clear();
  gAnswers = {u"guess", u"open sesame"};
  ASSERT_EQ(s.Open(f.Path("Vault")), 0);
  EXPECT_EQ(gAsked, (std::vector<std::string>{"sys_UserTables", "sys_UserTables"}));
  // The tables without a key of their own open with the database's key.
  const int16_t slot = s->FindRltnIdx("Notes");
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Rows(*s, slot), (std::vector<std::vector<std::string>>{{"Eve", "7"}}));
  EXPECT_EQ(s->GetDatabaseKey(), u"open sesame");
  s->CloseDb();

  gAsked.clear();
  gAnswers = {u"wrong"};
  EXPECT_EQ(s.Open(f.Path("Vault")), -38);
  EXPECT_EQ(gAsked.size(), 2u);
  // No password reaches the error the application sees.
  EXPECT_EQ(s->GetServices()->GetLastErrorDetail().find("wrong"), std::string::npos);
  EXPECT_EQ(s->GetServices()->GetLastErrorMsg().find("wrong"), std::string::npos);
  s->GetServices()->PasswordCallback = nullptr;
  // Neither the keys kept in "sys_UserTables" nor the passwords tried reach
  // the session's log.
  s->GetServices()->SetLogLevel(0);
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(f.Path("logs"))) logs += ReadFile(e.path().string());
  EXPECT_FALSE(logs.empty());
  for (const char* secret : {"open sesame", "guess", "wrong"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST(LocalDatabase, NamesAndSlots) {
  TDbFixture f;
  TDbSession s(f.Manager);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                           nullptr),
            0);
  const int16_t slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
  ASSERT_EQ(slot, 1);
  // The same table twice: by name and by path.
  for (const std::u16string& again : std::vector<std::u16string>{u"Orders", platform::AnsiToWide(f.Path("db/Orders.dat"))}) {
    EXPECT_EQ(s->OpenTable(again, u"", 15, true, false, false, false), -35);
    EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -35);
    EXPECT_EQ(s->GetServices()->GetLastErrorDetail(), "Orders");
  }
  // A full session: slots held by virtual relations in use.
  std::vector<std::unique_ptr<TBmxAccessor>> holders;
  for (int32_t i = 2; i <= 254; ++i) {
    const int16_t v = s->OpenVirtualRelation("V" + std::to_string(i), *s->GetRelation(slot));
    ASSERT_EQ(v, i);
    holders.push_back(std::make_unique<TBmxAccessor>(s.Handle, uint16_t(v), "holder"));
  }
  ASSERT_EQ(s->CreateTable(u"Other", "", temNone, u"", 0, 10, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                           nullptr),
            -94);
  EXPECT_EQ(s->OpenTable(u"Other", u"", 15, true, false, false, false), -94);
  EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -94);
  // Relations that nothing but their default accessor uses make room.
  holders.clear();
  ASSERT_EQ(s->CreateTable(u"Other", "", temNone, u"", 0, 10, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                           nullptr),
            0);
  const int16_t other = s->OpenTable(u"Other", u"", 15, true, false, false, false);
  EXPECT_GT(other, 0);

  // A temporary table lives in the private directory under the name and
  // eight random characters, and its files go when it closes.
  s->GetServices()->SetPrivateDir(f.Path("private"));
  std::filesystem::create_directories(f.Path("private"));
  const int16_t temp = s->CreateAndOpenTempTable(u"Scratch", kOrderColumns);
  ASSERT_GT(temp, 0);
  const std::string file = s.Table(temp)->GetFileName();
  EXPECT_EQ(platform::ExtractFileName(file).size(), std::string("Scratch_12345678.dat").size());
  EXPECT_EQ(platform::ExtractFileName(file).rfind("Scratch_", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(platform::MapPath(file)));
  EXPECT_EQ(s->CloseRelation(temp, true, true), 0);
  EXPECT_FALSE(std::filesystem::exists(platform::MapPath(file)));
  EXPECT_TRUE(std::filesystem::is_empty(f.Path("private")));
}

// A temporary table is written without a flush journal, nobody reading its
// files after a crash: in a secure-flush session too, and inside a
// transaction (which keeps its log). Its rows come back from its files once
// the small cache has dropped them, in the order of an index made on it,
// nothing is left beside it, and its files go when it closes.
TEST(LocalDatabase, TemporaryTablesKeepTheirRowsWithoutAJournal) {
  struct TCase {
    const char* Name;
    uint16_t Flags;
    bool Transaction;
  };
  for (const TCase& c : {TCase{"plain", 0, false}, TCase{"secure flush", dofSecureFlush, false},
                         TCase{"transaction", 0, true}}) {
    SCOPED_TRACE(c.Name);
    TDbFixture f;
    TDbSession s(f.Manager);
    std::filesystem::create_directories(f.Path("db"));
    std::filesystem::create_directories(f.Path("private"));
    s->SetCacheSize(64);
    ASSERT_EQ(s.Open(f.Path("db"), c.Flags), 0);
    s->GetServices()->SetPrivateDir(f.Path("private"));
    if (c.Transaction) ASSERT_EQ(s->BeginTransaction(), 0);
    const int16_t temp = s->CreateAndOpenTempTable(u"Scratch", kOrderColumns);
    ASSERT_GT(temp, 0);
    constexpr int32_t kRows = 3000;
    std::vector<std::vector<std::string>> expected;
    for (int32_t i = 0; i < kRows; ++i) {
      expected.push_back({"c" + std::to_string(100000 + (i * 7919) % kRows), std::to_string(i)});
      ASSERT_EQ(AppendRow(*s, temp, expected.back()), 0);
    }
    TBmxRelation& table = *s->GetRelation(temp);
    const int16_t index = table.AddIndex(table.GetName(), "{Customer}", false, 0, nullptr);
    ASSERT_GE(index, 0);
    // Made and opened in one step, it is its session's alone: another
    // session of the process is refused its file.
    if (!c.Transaction) {
      TDbSession other(f.Manager);
      ASSERT_EQ(other.Open(f.Path("db")), 0);
      const std::string file = table.AsEngineTable()->GetFileName();
      EXPECT_LT(other->OpenTable(platform::AnsiToWide(file), u"", 15, false, false, false, false), 0);
    }
    for (const auto& entry : std::filesystem::directory_iterator(f.Path("private"))) {
      const std::string extension = entry.path().extension().string();
      EXPECT_TRUE(extension == ".dat" || extension == ".ind" || (c.Transaction && extension == ".tra"))
          << entry.path();
    }
    EXPECT_EQ(Rows(*s, temp), expected);
    std::vector<std::string> ordered;
    {
      TBmxAccessor reader(s.Handle, uint16_t(temp), "Test_Order");
      reader.SetAccess(IndexZgr, uint8_t(index));
      std::string text;
      for (int16_t r = reader.First(); r >= 0 && reader.IsValidRecord(); r = reader.Next()) {
        reader.GetAsStringA(1, text);
        ordered.push_back(text);
      }
    }
    std::vector<std::string> sorted;
    for (const auto& row : expected) sorted.push_back(row[0]);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ordered, sorted);
    if (c.Transaction) EXPECT_EQ(s->EndTransaction(true), 0);
    EXPECT_EQ(s->CloseRelation(temp, true, true), 0);
    EXPECT_TRUE(std::filesystem::is_empty(f.Path("private")));
  }
}

// Names from SQL and scripts name tables of the database: a relative name
// never leads out of it, so a delete or a rename cannot touch other files.
TEST(LocalDatabase, RelativeTableNamesStayInsideTheDatabase) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  {
    TDbSession s(f.Manager);
    ASSERT_EQ(s.Open(f.Path("db")), 0);
    ASSERT_EQ(s->CreateTable(platform::AnsiToWide(f.Path("Outside")), "", temNone, u"", 0, 10, kOrderColumns, nullptr,
                             nullptr, nullptr, rfmNone, nullptr),
              0);
  }
  TDbSession s(f.Manager);
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  for (std::u16string name : {u"..\\Outside", u"../Outside", u"sub/../../Outside", u"..", u"a\\..\\..\\db\\x"}) {
    SCOPED_TRACE(platform::WideToAnsi(name));
    EXPECT_EQ(s->CalcTableFileName(name), "");
    EXPECT_LT(s->OpenTable(name, u"", 15, true, false, false, false), 0);
    EXPECT_LT(s->DeleteTable(platform::WideToAnsi(name), u"", rfmAll, {}), 0);
    EXPECT_LT(s->CreateTable(name, "", temNone, u"", 0, 10, kOrderColumns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
  }
  EXPECT_TRUE(std::filesystem::exists(f.Path("Outside.dat")));
  // A name with a directory inside the database, and an absolute path, are
  // paths as given.
  EXPECT_EQ(s->CalcTableFileName(u"sub\\T"), platform::IncludeTrailingPathDelimiter(f.Path("db")) + "sub\\T.dat");
  EXPECT_GT(s->OpenTable(platform::AnsiToWide(f.Path("Outside")), u"", 15, true, false, false, false), 0);
}

TEST(LocalDatabase, DeletingADatabaseRemovesItAndSaysSo) {
  TDbFixture f;
  TDbSession s(f.Manager);
  ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(f.Path("One")), 1, temNone, u""), 0);
  ASSERT_EQ(s->CreateDatabase(0, platform::AnsiToWide(f.Path("Dir")), 1, temNone, u""), 0);
  EXPECT_EQ(s->DeleteDatabase(platform::AnsiToWide(f.Path("One.bmxd")), u""), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Path("One.bmxd")));
  EXPECT_EQ(s->DeleteDatabase(platform::AnsiToWide(f.Path("Dir")), u""), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Path("Dir")));
  // A directory that keeps a file of its own is not gone, and the caller
  // hears it.
  ASSERT_EQ(s->CreateDatabase(0, platform::AnsiToWide(f.Path("Kept")), 1, temNone, u""), 0);
  f.Dir.Write("Kept/notes.txt", "mine");
  EXPECT_EQ(s->DeleteDatabase(platform::AnsiToWide(f.Path("Kept")), u""), -155);
  EXPECT_TRUE(std::filesystem::exists(f.Path("Kept/notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("Kept/sys_UserTables.dat")));
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;

const std::vector<TBmxFieldSpec> kColumns = {FieldSpec("Customer", bctString, 20), FieldSpec("Amount", bctLongInt)};

class TableMaintenance : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(S->CreateDatabase(0, platform::AnsiToWide(F.Path("db")), 1, temNone, u""), 0);
    ASSERT_EQ(S.Open(F.Path("db")), 0);
    ASSERT_EQ(S->CreateTable(u"Orders", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
    Slot = S->AddTable(u"Orders", u"", 15, false);
    ASSERT_GT(Slot, 0);
    ASSERT_EQ(AppendRow(*S, Slot, {"Ann", "1"}), 0);
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    S->GetTableNames(names);
    return names;
  }
  TDbFixture F;
  TDbSession S{F.Manager};
  int16_t Slot = 0;
};

TEST_F(TableMaintenance, RenamingMovesFilesAndTheListTogether) {
  ASSERT_EQ(S->RenameTable(u"Orders", u"Sales", u""), 0);
  EXPECT_EQ(Listed(), std::vector<std::string>{"Sales"});
  EXPECT_TRUE(std::filesystem::exists(F.Path("db/Sales.dat")));
  EXPECT_FALSE(std::filesystem::exists(F.Path("db/Orders.dat")));
  // It was open, so it is open again under its new name with its rights.
  const int16_t slot = S->FindRltnIdx("Sales");
  ASSERT_GT(slot, 0);
  EXPECT_EQ(S->GetRelation(slot)->GetRights(), 15);
  EXPECT_EQ(Rows(*S, slot), (std::vector<std::vector<std::string>>{{"Ann", "1"}}));

  // A name that is open, and a name whose file is taken, are refused; the
  // list keeps the old name when the files did not move.
  ASSERT_EQ(S->CreateTable(u"Other", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  ASSERT_GT(S->AddTable(u"Other", u"", 15, false), 0);
  EXPECT_EQ(S->RenameTable(u"Sales", u"Other", u""), -35);
  F.Dir.Write("db/Taken.dat", "someone else's");
  EXPECT_LT(S->RenameTable(u"Sales", u"Taken", u""), 0);
  EXPECT_NE(S->GetServices()->GetLastErrorNumber(), 0);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Sales", "Other"}));
  EXPECT_EQ(std::filesystem::file_size(F.Path("db/Taken.dat")), 14u);
  EXPECT_TRUE(std::filesystem::exists(F.Path("db/Sales.dat")));
  // A new name with a directory would lead the files out of the database.
  EXPECT_LT(S->RenameTable(u"Sales", u"..\\Sales", u""), 0);
  EXPECT_TRUE(std::filesystem::exists(F.Path("db/Sales.dat")));
}

TEST_F(TableMaintenance, DeletingByNameRemovesTheTableAndItsRow) {
  ASSERT_GE(S.Table(Slot)->CreateIndex("ByCustomer", "${Customer}", false, 10, nullptr), 0);
  ASSERT_TRUE(std::filesystem::exists(F.Path("db/Orders!ByCustomer.ind")));
  // Open shared, it is closed and opened exclusively for the delete.
  EXPECT_EQ(S->DeleteTable("Orders", u"", rfmAll, {}), 0);
  EXPECT_EQ(S->FindRltnIdx("Orders"), 0);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Rows(*S, 2), std::vector<std::vector<std::string>>{});
  for (const char* file : {"Orders.dat", "Orders!ByCustomer.ind"})
    EXPECT_FALSE(std::filesystem::exists(F.Path(std::string("db/") + file))) << file;
  // By slot, a table that is not open exclusively is refused.
  ASSERT_EQ(S->CreateTable(u"T", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone, nullptr), 0);
  const int16_t t = S->OpenTable(u"T", u"", 15, true, false, false, false);
  EXPECT_EQ(S->DeleteTable(t, rfmAll, {}, true), -103);
  EXPECT_TRUE(std::filesystem::exists(F.Path("db/T.dat")));
}

// The system tables' contents as temporary tables, for a managed database
// and for one without system tables.
TEST_F(TableMaintenance, SystemTablesAsTemporaryTables) {
  S->GetServices()->SetPrivateDir(F.Path("private"));
  std::filesystem::create_directories(F.Path("private"));
  const int16_t tables = S->OpenUserTablesTable();
  ASSERT_GT(tables, 0);
  EXPECT_EQ(Rows(*S, tables), (std::vector<std::vector<std::string>>{{"Orders", "1"}}));
  const int16_t columns = S->OpenUserColumnsTable();
  ASSERT_GT(columns, 0);
  const auto rows = Rows(*S, columns);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "Orders");
  EXPECT_EQ(rows[1][1], "Amount");
  EXPECT_EQ(rows[1][2], "16");
  EXPECT_EQ(S->CloseRelation(tables, true, true), 0);
  EXPECT_EQ(S->CloseRelation(columns, true, true), 0);
  EXPECT_TRUE(std::filesystem::is_empty(F.Path("private")));
}

TEST_F(TableMaintenance, ChecksCloneAndCompaction) {
  const int16_t report = S->CheckTable(0);
  ASSERT_GT(report, 0);
  TBmxRelation* table = S->GetRelation(report);
  EXPECT_EQ(table->GetName().rfind("CheckResults_", 0), 0u);
  ASSERT_EQ(table->GetColumnCount(), 5);
  EXPECT_EQ(table->GetFieldName(2), "ObjectType");
  EXPECT_EQ(S->CheckTable(200), 0);

  ASSERT_EQ(S->CloneRelation(Slot, "Copy", 0, 1), 0);
  const int16_t copy = S->OpenTable(u"Copy", u"", 15, true, false, false, false);
  ASSERT_GT(copy, 0);
  EXPECT_EQ(S->GetRelation(copy)->GetColumnCount(), 2);
  EXPECT_EQ(S->GetRelation(copy)->GetRecordCount(), 0);
  EXPECT_EQ(S->CompressDatabase(), 0);
}

TEST(SingleFileDatabase, CompactionKeepsTheTables) {
  TDbFixture f;
  {
    TDbSession s(f.Manager);
    ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(f.Path("One")), 1, temNone, u""), 0);
    ASSERT_EQ(s.Open(f.Path("One.bmxd")), 0);
    ASSERT_EQ(s->CreateTable(u"Gone", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone, nullptr),
              0);
    ASSERT_EQ(s->CreateTable(u"Kept", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone, nullptr),
              0);
    const int16_t kept = s->AddTable(u"Kept", u"", 15, false);
    ASSERT_GT(kept, 0);
    for (int32_t i = 0; i < 50; ++i) ASSERT_EQ(AppendRow(*s, kept, {"row", std::to_string(i)}), 0);
    ASSERT_EQ(s->DeleteTable("Gone", u"", rfmAll, {}), 0);
    EXPECT_EQ(s->CompressDatabase(), 0);
  }
  TDbSession s(f.Manager);
  ASSERT_EQ(s.Open(f.Path("One.bmxd")), 0);
  const int16_t kept = s->FindRltnIdx("Kept");
  ASSERT_GT(kept, 0);
  EXPECT_EQ(Rows(*s, kept).size(), 50u);
}

// A table "Orders" (Customer, Amount) of three records in a database,
// indexed by Customer, closed again; Enter puts it into a slot of the
// session the way a caller does who opens the table itself: the slot's
// default accessor is made while the table is still closed.
class TableEnteredClosed : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(S->CreateDatabase(0, platform::AnsiToWide(F.Path("db")), 1, temNone, u""), 0);
    ASSERT_EQ(S.Open(F.Path("db")), 0);
    ASSERT_EQ(S->CreateTable(u"Orders", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
    const int16_t slot = S->AddTable(u"Orders", u"", 15 | bmxtable::RightExclusive, false);
    ASSERT_GT(slot, 0);
    for (const char* row : {"Cid", "Ann", "Bob"}) ASSERT_EQ(AppendRow(*S, slot, {row, "7"}), 0);
    IndexNo = S.Table(slot)->CreateIndex("ByCustomer", "Customer", false, 0, nullptr);
    ASSERT_GE(IndexNo, 0);
    S->FreeRelation(slot);
  }
  int16_t Enter() {
    auto table = std::make_unique<bmxtable::TBmxTable>(S->GetServices());
    table->SetPageManager(&F.Manager);
    table->SetFileName(F.Path("db/Orders.dat"));
    table->SetRights(15);
    bmxtable::TBmxTable* raw = table.get();
    const int16_t slot = S->AddRelation(std::move(table));
    if (slot > 0) {
      EXPECT_EQ(raw->Open(false), 0);
    }
    return slot;
  }
  static std::string Customer(TBmxAccessor& a) {
    std::u16string text;
    EXPECT_GE(a.GetAsStringW(1, text), 0);
    return platform::WideToAnsi(text);
  }
  TDbFixture F;
  TDbSession S{F.Manager};
  int16_t IndexNo = 0;
};

// The default accessor reads, appends and posts records of the table's
// full size although it was made before the table knew that size.
TEST_F(TableEnteredClosed, TheDefaultAccessorWorksOnRecordsOfTheOpenTable) {
  const int16_t slot = Enter();
  ASSERT_GT(slot, 0);
  TBmxAccessor* a = S->GetAccessor(slot);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetRecordSpan().size(), std::size_t(S->GetRelation(slot)->GetRecordSize()));
  ASSERT_EQ(a->First(), 0);
  EXPECT_EQ(Customer(*a), "Cid");
  ASSERT_EQ(a->Append(), 0);
  ASSERT_EQ(a->SetAsStringW(1, u"Dan", false), 0);
  ASSERT_EQ(a->SetAsStringW(2, u"9", false), 0);
  ASSERT_GE(a->Post(), 0);
  EXPECT_EQ(Rows(*S, slot), (std::vector<std::vector<std::string>>{{"Cid", "7"}, {"Ann", "7"}, {"Bob", "7"},
                                                                    {"Dan", "9"}}));
}

// Choosing an index before any record was read starts the walk from no
// record: the key names none, and the walk meets every record in key
// order from either end. For the session's default accessor and for one
// made on the open table.
TEST_F(TableEnteredClosed, IndexOrderChosenBeforeTheFirstRecordStartsFromNoRecord) {
  const int16_t slot = Enter();
  ASSERT_GT(slot, 0);
  TBmxAccessor* own = new TBmxAccessor(S.Handle, uint16_t(slot), "own");
  const std::unique_ptr<TBmxAccessor> keep(own);
  for (TBmxAccessor* a : {S->GetAccessor(slot), own}) {
    SCOPED_TRACE(a->GetTag());
    ASSERT_EQ(a->GetRecordNo(), -1);
    ASSERT_EQ(a->SetAccess(IndexZgr, IndexNo), 0);
    EXPECT_EQ(a->GetRecordNo(), -1);
    EXPECT_EQ(GetKeyRecordNo(a->GetCurrentIndexInfoPtr()), 0);
    EXPECT_FALSE(a->IsValidRecord());
    std::vector<std::string> forward, backward;
    for (int16_t r = a->Next(); r == 0; r = a->Next()) forward.push_back(Customer(*a));
    a->ToBoT();
    ASSERT_EQ(a->SetAccess(IndexZgr, IndexNo), 0);
    for (int16_t r = a->Prior(); r == 0; r = a->Prior()) backward.push_back(Customer(*a));
    EXPECT_EQ(forward, (std::vector<std::string>{"Ann", "Bob", "Cid"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"Cid", "Bob", "Ann"}));
  }
}

}  // namespace
}  // namespace brenmox

#include <algorithm>

#include "brenmox/tables/tests/bmxtabletestutil.h"

namespace brenmox {
namespace {

// An engine table asks its session for the dictionary table of a full-text
// index: the session opens it into a slot and hands the index an accessor
// on it, which keeps the dictionary open while the index holds it.
TEST(TableSession, FullTextDictionariesOpenThroughTheSession) {
  testing::TRecordingFulltextIndex::Install();
  {
    testing::TDbFixture f;
    testing::TDbSession s(f.Manager);
    std::filesystem::create_directories(f.Path("db"));
    ASSERT_EQ(s.Open(f.Path("db")), 0);
    ASSERT_EQ(s->CreateTable(u"words", "", temNone, u"", 0, 10,
                             {testing::FieldSpec("Id", bctRecordId, 1), testing::FieldSpec("Word", bctString, 40)},
                             nullptr, nullptr, nullptr, rfmNone, nullptr),
              0);
    ASSERT_EQ(s->CreateTable(u"Docs", "", temNone, u"", 0, 10, {testing::FieldSpec("Text", bctString, 40)}, nullptr,
                             nullptr, nullptr, rfmNone, nullptr),
              0);
    const int16_t docs = s->OpenTable(u"Docs", u"", 15 | bmxtable::RightExclusive, true, false, false, false);
    ASSERT_GT(docs, 0);
    ASSERT_EQ(testing::AppendRow(*s, docs, {"some words here"}), 0);
    ASSERT_EQ(s.Table(docs)->NewFullTextIndex("Words", "Text", "words", nullptr), 1)
        << s->GetServices()->GetLastErrorMsg();
    const int16_t dictionary = s->FindRltnIdx("words");
    ASSERT_GT(dictionary, 0);
    ASSERT_EQ(s.Table(docs)->CheckDictionaryOpen(1), 0);
    const auto& log = testing::TRecordingFulltextIndex::Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "Words: SetDictionaryAccessor"), log.end());
    // A dictionary that is not there is reported by name.
    EXPECT_EQ(s.Table(docs)->NewFullTextIndex("Other", "Text", "nowords", nullptr), -88);
    EXPECT_EQ(s->GetServices()->GetLastErrorDetail(), "nowords");
  }
  testing::TRecordingFulltextIndex::Uninstall();
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// Index names come from a table's own file: one that would lead out of
// the table's directory names no file, so opening, renaming and deleting
// the table leave the file it points to alone; such a name cannot be given
// to a new index either.
TEST(TableFiles, StoredNamesNeverLeadOutOfTheTablesDirectory) {
  testing::TDbFixture f;
  const std::string outside = f.Dir.Write("Orders!evil.ind", "not an index");
  testing::TDbSession s(f.Manager);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 3, 10, {testing::FieldSpec("Name", bctString, 20)}, nullptr,
                           nullptr, nullptr, rfmNone, nullptr),
            0);
  int16_t slot = s->OpenTable(u"Orders", u"", 15 | bmxtable::RightExclusive, true, false, false, false);
  ASSERT_GT(slot, 0);
  for (const char* name : {"..\\evil", "../evil", "sub\\x", "C:x"})
    EXPECT_EQ(s.Table(slot)->CreateIndex(name, "${Name}", false, 10, nullptr), -176) << name;
  EXPECT_EQ(s.Table(slot)->NewFullTextIndex("..\\evil", "Name", "words", nullptr), -176);
  // A damaged or hostile file lists such names.
  TBmxDataFile1* data = s.Table(slot)->GetDataFile();
  data->IndexNames().push_back("..\\Orders!evil.ind");
  data->IndexNames().push_back("../Orders!evil.ift");
  ASSERT_GE(data->WriteIndexNames(), 0);
  ASSERT_EQ(s.Table(slot)->Flush(true), 0);
  ASSERT_EQ(s->CloseRelation(slot, true, true), 0);

  slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(s.Table(slot)->GetLastIndexNo() - s.Table(slot)->GetFirstIndexNo() + 1, 0);
  ASSERT_EQ(s->RenameTable(u"Orders", u"Sales", u""), 0);
  EXPECT_EQ(ReadFile(outside), "not an index");
  ASSERT_EQ(s->DeleteTable("Sales", u"", rfmAll, {}), 0);
  EXPECT_EQ(ReadFile(outside), "not an index");
}

}  // namespace
}  // namespace brenmox
