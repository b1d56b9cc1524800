#pragma once
// What the table component tests share: the components started with a
// scripted user interface, a database file in a scratch directory with a
// database component "DB" on it, and a table of people made through the
// table component (ID primary key, NAME, AMOUNT, PHOTO).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/fields.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/components/vldtable.h"

namespace valdrin::testing {

inline std::string ErrorText(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class TableTest : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    File = Dir / "tables.vdb";
    CreateDatabaseFile(File);
    Database = std::make_unique<TVldDatabase>(nullptr);
    Database->SetDatabaseName("DB");
    Database->SetDatabaseFileName(File);
    Database->SilentMode = true;
    Database->Open();
  }
  void TearDown() override {
    Database.reset();
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  // A table component on the database "DB" (or "MEMORY").
  std::unique_ptr<TVldTable> Table(const std::string& Name, const std::string& DatabaseName = "DB") {
    auto table = std::make_unique<TVldTable>(nullptr);
    table->SetDatabaseName(DatabaseName);
    table->SetTableName(Name);
    return table;
  }

  // ID integer primary key, NAME varchar(20), AMOUNT float, PHOTO blob.
  std::unique_ptr<TVldTable> MakePeople(const std::string& Name = "People", const std::string& DatabaseName = "DB") {
    auto table = Table(Name, DatabaseName);
    table->FieldDefs().Add("ID", platform::ftInteger, 0, true);
    table->FieldDefs().Add("NAME", platform::ftString, 20);
    table->FieldDefs().Add("AMOUNT", platform::ftFloat);
    table->FieldDefs().Add("PHOTO", platform::ftBlob);
    table->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
    table->CreateTable();
    return table;
  }

  void AddPerson(TVldTable& T, int32_t ID, const std::string& Name, double Amount = 0) {
    T.Append();
    T.FieldByName("ID")->SetAsInteger(ID);
    if (!Name.empty()) T.FieldByName("NAME")->SetAsString(Name);
    T.FieldByName("AMOUNT")->SetAsFloat(Amount);
    T.Post();
  }

  // The IDs in the order the table shows them.
  static std::vector<int32_t> Ids(TVldTable& T) {
    std::vector<int32_t> ids;
    T.First();
    while (!T.Eof()) {
      ids.push_back(T.FieldByName("ID")->AsInteger());
      T.Next();
    }
    return ids;
  }

  platform::testing::ScratchDir Dir;
  std::string File;
  platform::ScriptedUiService Ui;
  std::unique_ptr<TVldDatabase> Database;
};

}  // namespace valdrin::testing
