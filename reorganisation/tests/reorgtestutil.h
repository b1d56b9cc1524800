#pragma once
// Product-like databases for the tests of the run: a settings database
// beside the "program" and the five product databases in a data directory,
// with a model of every record the tests wrote, and the checks that compare
// the databases with it.

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "platform/db/stringlist.h"
#include "reorganisation/reorgrun.h"
#include "reorganisation/rsettings.h"

namespace reorganisation::testing {

namespace fs = std::filesystem;
using brenmox::bmxdataset::TBmxTable;

// The passwords the tests set in their settings file; never the program's.
inline constexpr char16_t kTestSettingsPassword[] = u"test-settings-pw-31";
inline constexpr char16_t kTestNetLogInPassword[] = u"test-netlogin-pw-47";
inline constexpr const char* kTestSettingsPasswordUtf8 = "test-settings-pw-31";
inline constexpr const char* kTestNetLogInPasswordUtf8 = "test-netlogin-pw-47";

// Records of one table: key -> content of every other column.
using TTableModel = std::map<int32_t, std::string>;
// "OLKEDaten6.bmxd/Kunden" -> records.
using TProductModel = std::map<std::string, TTableModel>;

inline int gReorgDirCounter = 0;

// One table of a product database as the tests make it.
struct TTableShape {
  std::string Name;
  int32_t Rows = 0;
  bool Encrypted = false;     // with the test netLogIn password
  bool ThreeIndexes = false;  // else two, one of them unique
};

// Compares two products table by table, naming only what differs.
inline void ExpectSameProduct(const TProductModel& Actual, const TProductModel& Expected) {
  for (const auto& table : Expected) {
    const auto found = Actual.find(table.first);
    if (found == Actual.end()) {
      ADD_FAILURE() << "table " << table.first << " is missing";
      continue;
    }
    int32_t shown = 0;
    for (const auto& row : table.second) {
      const auto r = found->second.find(row.first);
      if (r == found->second.end() && shown++ < 3) ADD_FAILURE() << table.first << ": record " << row.first << " lost";
      else if (r != found->second.end() && r->second != row.second && shown++ < 3)
        ADD_FAILURE() << table.first << ": record " << row.first << " changed";
    }
    if (found->second.size() != table.second.size())
      ADD_FAILURE() << table.first << ": " << found->second.size() << " records, expected " << table.second.size();
  }
  for (const auto& table : Actual)
    if (!Expected.count(table.first)) ADD_FAILURE() << "unexpected table " << table.first;
}

class ProductFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("reorg-" + std::to_string(getpid()) + "-" + std::to_string(gReorgDirCounter++));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "prog");
    fs::create_directories(Dir / "data");
    ProgramDir = (Dir / "prog").string();
    DataDir = (Dir / "data").string();
    WriteSettingsFile();
    setenv(kSettingsFileVariable, SettingsFile().c_str(), 1);
  }
  void TearDown() override {
    if (Settings) Settings->Close();
    Settings.reset();
    unsetenv(kSettingsFileVariable);
    fs::remove_all(Dir);
  }
  std::string SettingsFile() const { return (Dir / "reorganisation-test.ini").string(); }
  void WriteSettingsFile() {
    std::ofstream(SettingsFile()) << "# test passwords\n"
                                  << kSettingsPasswordKey << "=" << kTestSettingsPasswordUtf8 << "\n"
                                  << kNetLogInPasswordKey << "=" << kTestNetLogInPasswordUtf8 << "\n";
  }
  static TReorgSettings TestSettings() {
    TReorgSettings s;
    s.SettingsPassword = kTestSettingsPassword;
    s.NetLogInPassword = kTestNetLogInPassword;
    return s;
  }

  // The settings database with its table "admeinst" whose LPDaten is Path.
  void MakeSettingsDatabase(const std::string& Path) {
    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("MAKESETTINGS");
    db.SetLocation((Dir / "prog" / kSettingsDatabaseFile).string());
    db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    db.CreateDatabase();
    db.Open();
    TBmxTable t(nullptr);
    t.SetDatabaseName("MAKESETTINGS");
    t.SetTableName(kSettingsTableName);
    t.FieldDefsBmx().Add(kDataPathField, brenmox::dtString, false, 250);
    t.EncryptionMethod = ::temFastEncrypt;
    t.Password = kTestSettingsPassword;
    t.CreateTable();
    t.Open();
    t.Append();
    t.FieldByName(kDataPathField)->SetAsString(Path);
    t.Post();
    t.Close();
    db.Close();
  }

  // Connects the settings database as the start form does.
  void ConnectSettings() {
    Settings = std::make_unique<brenmox::TBmxDatabase>(nullptr);
    Settings->SetLocation((Dir / "prog" / kSettingsDatabaseFile).string());
    Settings->SetDatabaseName(kSettingsDatabaseName);
    Settings->SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    Settings->Open();
  }

  static std::string Content(int32_t Id, const std::string& Table) {
    return Table + "-name-" + std::to_string(Id) + "|note " + std::string(size_t(Id % 7) * 40, 'm') + "|" +
           std::string(size_t(Id % 5) * 30, char('a' + Id % 26));
  }

  // A table of the shape with rows 1..Rows: a unique key, a name, a memo and
  // a blob; indexes on the key (unique) and the name, and a third on key
  // and name when asked for.
  void MakeTable(brenmox::TBmxDatabase& Db, const TTableShape& Shape, TTableModel* Model) {
    TBmxTable t(nullptr);
    t.SetDatabaseName(Db.DatabaseName());
    t.SetTableName(Shape.Name);
    t.FieldDefsBmx().Add("Id", brenmox::dtInteger, true);
    t.FieldDefsBmx().Add("Name", brenmox::dtString, false, 40);
    t.FieldDefsBmx().Add("Note", brenmox::dtMemo);
    t.FieldDefsBmx().Add("Pic", brenmox::dtBlob);
    t.IndexDefs().Add("ById", "Id", {platform::ixUnique});
    t.IndexDefs().Add("ByName", "Name", {});
    if (Shape.ThreeIndexes) t.IndexDefs().Add("ByIdName", "Id;Name", {});
    if (Shape.Encrypted) {
      t.EncryptionMethod = ::temFastEncrypt;
      t.Password = kTestNetLogInPassword;
    }
    t.CreateTable();
    t.Open();
    for (int32_t id = 1; id <= Shape.Rows; ++id) {
      const std::string c = Content(id, Shape.Name);
      const size_t a = c.find('|'), b = c.find('|', a + 1);
      t.Append();
      t.FieldByName("Id")->SetAsInteger(id);
      t.FieldByName("Name")->SetAsString(c.substr(0, a));
      t.FieldByName("Note")->SetAsString(c.substr(a + 1, b - a - 1));
      const std::string blob = c.substr(b + 1);
      t.FieldByName("Pic")->SetAsBytes(std::vector<uint8_t>(blob.begin(), blob.end()));
      t.Post();
      if (Model) (*Model)[id] = c;
    }
    t.Close();
  }

  // A product database with the given tables; their records go into Model
  // under File + "/" + table.
  void MakeProductDatabase(const std::string& File, const std::vector<TTableShape>& Tables, TProductModel& Model) {
    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("MAKEPRODUCT");
    db.SetLocation((Dir / "data" / File).string());
    db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    db.CreateDatabase();
    db.Open();
    for (const TTableShape& shape : Tables) {
      // The engine lists a table by its file name without ".dat".
      std::string listed = shape.Name;
      if (listed.size() > 4 && listed.substr(listed.size() - 4) == ".dat") listed.resize(listed.size() - 4);
      TTableModel* model = shape.Name[0] == '~' ? nullptr : &Model[File + "/" + listed];
      MakeTable(db, shape, model);
    }
    db.Close();
  }

  // Renames a table of a product database (a restructure's "~" leftovers).
  void RenameTable(const std::string& File, const std::string& From, const std::string& To) {
    brenmox::TBmxDatabase db(nullptr);
    db.SetDatabaseName("RENAMEPRODUCT");
    db.SetLocation((Dir / "data" / File).string());
    db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
    db.Open();
    TBmxTable t(nullptr);
    t.SetDatabaseName("RENAMEPRODUCT");
    t.SetTableName(From);
    t.RenameTable(To);
    db.Close();
  }

  // The usual installation: five product databases, with netLogIn, a
  // settings table, a "~" copy beside its table, a table moved aside whose
  // original is gone, and stale work files.
  TProductModel MakeProduct(int32_t Rows = 40) {
    MakeSettingsDatabase(DataDir);
    TProductModel model;
    MakeProductDatabase("OLKEDaten6.bmxd",
                        {{"Kunden", Rows, false, true}, {"netLogIn", 5, true, false}, {"Artikel", Rows / 2},
                         {"~Artikel", 3}, {"Lager", Rows / 4}},
                        model);
    RenameTable("OLKEDaten6.bmxd", "Lager", "~Lager");
    // The records of "Lager" are still those of the model: the run must
    // bring the table back under its name.
    MakeProductDatabase("OLKEDaten5.bmxd", {{"Auftrag", Rows}, {"a1pw1.dat", 3}}, model);
    MakeProductDatabase("OLKEDaten4.bmxd", {{"Posten", Rows}}, model);
    MakeProductDatabase("OLKEDaten3.bmxd", {{"Adressen", Rows}}, model);
    MakeProductDatabase("OLKEDaten2.bmxd", {{"Notizen", Rows}}, model);
    // netLogIn is emptied by every run.
    model["OLKEDaten6.bmxd/netLogIn"].clear();
    for (const char* name : {"OLKEDaten6!Kunden.net", "OLKEDaten6!Kunden.mov", "OLKEDaten5!Auftrag.NET", "x.Mov"})
      std::ofstream(Dir / "data" / name) << "stale";
    return model;
  }

  // Every table of every product database, as it is now; also checks that
  // every index walks the table's records in its order.
  TProductModel ReadProduct(std::set<std::string>* TableNames = nullptr) { return ReadProductExcept("", TableNames); }
  // The same, leaving out the tables named Skip.
  TProductModel ReadProductExcept(const std::string& Skip, std::set<std::string>* TableNames) {
    TProductModel out;
    for (const std::string& file : ProductDatabaseFiles()) {
      if (!fs::exists(Dir / "data" / file)) continue;
      brenmox::TBmxDatabase db(nullptr);
      db.SetDatabaseName("READPRODUCT");
      db.SetLocation((Dir / "data" / file).string());
      db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
      db.Open();
      platform::TStringList names;
      db.GetTableNames(names, false);
      for (int32_t i = 0; i < names.Count(); ++i) {
        const std::string name = names[i];
        if (TableNames) TableNames->insert(file + "/" + name);
        if (name[0] == '~' || name == Skip) continue;
        TBmxTable t(nullptr);
        t.SetDatabaseName("READPRODUCT");
        t.SetTableName(name);
        if (name == kNetLogInTable) t.Password = kTestNetLogInPassword;
        t.Open();
        TTableModel& model = out[file + "/" + name];
        for (t.First(); !t.Eof(); t.Next()) {
          const std::vector<uint8_t> pic = t.FieldByName("Pic")->AsBytes();
          model[t.FieldByName("Id")->AsInteger()] = t.FieldByName("Name")->AsString() + "|" +
                                                     t.FieldByName("Note")->AsString() + "|" +
                                                     std::string(pic.begin(), pic.end());
        }
        platform::TStringList indexes;
        t.GetIndexNames(indexes);
        for (int32_t k = 0; k < indexes.Count(); ++k) {
          t.SetIndexName(indexes[k]);
          std::string lastName;
          int32_t lastId = 0, count = 0;
          const bool byId = indexes[k].rfind("ById", 0) == 0;
          for (t.First(); !t.Eof(); t.Next()) {
            const int32_t id = t.FieldByName("Id")->AsInteger();
            const std::string name2 = t.FieldByName("Name")->AsString();
            if (count > 0) {
              const bool inOrder = byId ? id > lastId : name2 >= lastName;
              if (!inOrder) {
                ADD_FAILURE() << file << "/" << name << " index " << indexes[k] << " out of order at " << id;
                break;
              }
            }
            lastId = id;
            lastName = name2;
            ++count;
          }
          EXPECT_EQ(count, int32_t(model.size())) << file << "/" << name << " index " << indexes[k];
        }
        t.Close();
      }
      db.Close();
    }
    return out;
  }

  // Overwrites 4 KiB of the index file Entry ("Kunden!ByName.ind") inside
  // the single-file database File, at Offset of that file.
  void DamageInnerFile(const std::string& File, const std::string& Entry, int64_t Offset) {
    std::fstream f(Dir / "data" / File, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    auto read32 = [&](int64_t at) {
      uint8_t b[4] = {};
      f.seekg(at);
      f.read(reinterpret_cast<char*>(b), 4);
      return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    };
    const int32_t rootSize = read32(16);
    bool found = false;
    for (int32_t at = 0; at + 109 <= rootSize && at + 109 <= 8192; at += 109) {
      char name[81] = {};
      f.seekg(8192 + at);
      f.read(name, 80);
      if (strcasecmp(name, Entry.c_str()) != 0) continue;
      const int32_t start = read32(8192 + at + 105);
      ASSERT_GT(start, 1);
      f.seekp(int64_t(start) * 8192 + Offset);
      const std::string junk(4096, '\x5a');
      f.write(junk.data(), std::streamsize(junk.size()));
      found = true;
      break;
    }
    ASSERT_TRUE(found) << Entry << " not in " << File;
    f.flush();
    ASSERT_TRUE(f.good());
  }

  fs::path Dir;
  std::string ProgramDir;
  std::string DataDir;
  std::unique_ptr<brenmox::TBmxDatabase> Settings;
};

}  // namespace reorganisation::testing
