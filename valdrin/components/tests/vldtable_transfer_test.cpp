// Moving whole tables: import from any data set, copy (and its refusal to
// copy a table onto itself), batch move in its six modes against a model,
// and the SQL script export against a golden script.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "platform/db/streams.h"
#include "platform/db/tests/toy_dataset.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;
using Rows = std::map<int32_t, std::string>;

// Both helpers treat a table as a map from ID to NAME, so comparisons ignore the order in which
// the rows are stored and look at no other column.
class Transfer : public TableTest {
protected:
  // Creates the table, writes the rows and hands back the component closed. The table lives in the
  // database file, not in the component, so a test may drop the result and reach the same table
  // through Table(Name).
  std::unique_ptr<TVldTable> Filled(const std::string& Name, const Rows& Content) {
    auto t = MakePeople(Name);
    t->Open();
    for (const auto& [id, name] : Content) AddPerson(*t, id, name);
    t->Close();
    return t;
  }
  // Reads through a component of its own, so it sees what was stored and not the state of the one
  // under test. A null NAME comes back as an empty string.
  Rows Content(const std::string& Name) {
    auto t = Table(Name);
    t->Open();
    Rows rows;
    for (t->First(); !t->Eof(); t->Next())
      rows.emplace(t->FieldByName("ID")->AsInteger(), t->FieldByName("NAME")->AsString());
    // emplace keeps the first row of an ID and drops later ones, so a table with a repeated ID
    // shows up here as a record count above the map's size.
    EXPECT_EQ(static_cast<size_t>(t->RecordCount()), rows.size());
    return rows;
  }
};

// What each mode makes of the destination, computed without the engine.
Rows Moved(TVldBatchMoveType Mode, const Rows& Source, Rows Destination) {
  // Destination is a by-value copy that the cases edit freely. With source {1:S1} and destination
  // {1:D1, 2:D2}, append gives {1:D1, 2:D2}, update and append-update give {1:S1, 2:D2}, delete
  // gives {2:D2}, and copy and synchronize give {1:S1}.
  switch (Mode) {
    case bmtCopy: return Source;
    case bmtSynchronize: return Source;
    case bmtAppend:
      // insert leaves an existing entry alone, so a row already in the destination keeps its own
      // name.
      for (const auto& row : Source) Destination.insert(row);
      return Destination;
    case bmtUpdate:
      for (const auto& [id, name] : Source)
        if (auto it = Destination.find(id); it != Destination.end()) it->second = name;
      return Destination;
    case bmtAppendUpdate:
      // operator[] adds a missing ID and overwrites a present one, which is the whole difference
      // from the insert used for append.
      for (const auto& [id, name] : Source) Destination[id] = name;
      return Destination;
    case bmtDelete:
      // Only the ID decides; the names may differ and the row still goes.
      for (const auto& row : Source) Destination.erase(row.first);
      return Destination;
  }
  // Reached only by a mode value that none of the cases lists; the destination is then unchanged.
  return Destination;
}

// Builds both tables anew for each pair of round and mode, 24 runs in all, so no mode sees what
// another one left behind.
TEST_F(Transfer, BatchMoveInEachModeMatchesTheModel) {
  const std::pair<TVldBatchMoveType, const char*> modes[] = {
      {bmtAppend, "append"}, {bmtAppendUpdate, "append-update"}, {bmtCopy, "copy"},
      {bmtDelete, "delete"}, {bmtUpdate, "update"},              {bmtSynchronize, "synchronize"}};
  // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 random(32);
  for (int round = 0; round < 4; ++round) {
    Rows source, destination;
    for (int32_t id = 1; id <= 12; ++id) {
      // Each side takes an ID with even odds, so IDs can fall in both tables, in one or in
      // neither. The names tell the origin: ID 3 in round 1 is "S3r1" in the source and "D3" in
      // the destination.
      if (random() % 2) source[id] = "S" + std::to_string(id) + "r" + std::to_string(round);
      if (random() % 2) destination[id] = "D" + std::to_string(id);
    }
    for (const auto& [mode, name] : modes) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      auto from = Filled("Source", source);
      auto to = Filled("Destination", destination);
      std::string log;
      EXPECT_TRUE(to->BatchMove(from.get(), mode, "", log));
      // IDs present on both sides are not failures, even for append: the result is true and the
      // log stays empty.
      EXPECT_EQ(log, "");
      // Both components are closed before Content opens the same tables through another one.
      to->Close();
      from->Close();
      EXPECT_EQ(Content("Destination"), Moved(mode, source, destination));
      EXPECT_EQ(Content("Source"), source);
      // The next mode creates tables under the same two names, so these have to go first.
      from->DeleteTable();
      to->DeleteTable();
    }
  }
}

// The destination component has only a name and no field definitions, so the structure of the new
// table has to come from the source.
TEST_F(Transfer, BatchMoveIntoAMissingTableCreatesIt) {
  auto from = Filled("Source", {{1, "a"}, {2, "b"}});
  auto to = Table("Fresh");
  EXPECT_TRUE(to->BatchMove(from.get(), bmtAppend));
  to->Close();
  EXPECT_EQ(Content("Fresh"), (Rows{{1, "a"}, {2, "b"}}));
}

TEST_F(Transfer, BatchMoveLogsARefusedRowAndMovesTheRest) {
  auto from = Filled("Source", {{1, "same"}, {2, "same"}, {3, "other"}});
  auto to = MakePeople("Destination");
  // The unique index on NAME is what refuses a row: IDs 1 and 2 are both called "same", so the
  // second one collides while ID 3 still goes through.
  to->AddIndex("UNIQUENAME", "NAME", {platform::ixUnique});
  std::string log;
  EXPECT_FALSE(to->BatchMove(from.get(), bmtAppend, "PK", log));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // wording of the error open.
  EXPECT_EQ(log.rfind("Record #2 was not moved due to error: ", 0), 0u) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  to->Close();
  EXPECT_EQ(Content("Destination"), (Rows{{1, "same"}, {3, "other"}}));
}

TEST_F(Transfer, CopyTableWithinAndAcrossDatabases) {
  Filled("People", {{1, "Ann"}, {2, "Bob"}});
  auto t = Table("People");
  EXPECT_TRUE(t->CopyTable("Copy"));
  EXPECT_EQ(Content("Copy"), (Rows{{1, "Ann"}, {2, "Bob"}}));
  // "Copy" exists by now and table names match without regard to case, so the second copy is
  // refused with an exception.
  EXPECT_EQ(CodeOf([&] { t->CopyTable("COPY"); }), 30448);

  const std::string other = Dir / "other.vdb";
  CreateDatabaseFile(other, "secret");
  EXPECT_TRUE(t->CopyTable("People", other, "secret"));
  // The copy is checked through a second database component; the table component finds it by the
  // name "OTHER".
  TVldDatabase db(nullptr);
  db.SetDatabaseName("OTHER");
  db.SetDatabaseFileName(other);
  db.SetPassword("secret");
  db.Open();
  auto copied = Table("People", "OTHER");
  // Ids returns the order the table shows, so the index is set to make 1, 2 certain.
  copied->SetIndexName("PK");
  copied->Open();
  EXPECT_EQ(Ids(*copied), (std::vector<int32_t>{1, 2}));

  // A destination that cannot be opened: raised, or with errors ignored
  // logged and false.
  const std::string missing = Dir / std::string("missing.vdb");
  EXPECT_THROW(t->CopyTable("People", missing), std::exception);
  std::string log;
  bool cont = true;
  EXPECT_FALSE(t->CopyTable("People", log, cont, missing, "", true, false, true, 0, 100));
  EXPECT_EQ(log.rfind("Cannot open database '" + missing + "': ", 0), 0u) << log;
  // The failed attempts must not leave a new database file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(Transfer, CopyTableOntoItselfIsRefused) {
  Filled("People", {{1, "Ann"}});
  auto t = Table("People");
  // The same file reached through another spelling of its path, and the
  // table name in another case.
  const std::string sameFile = Dir / std::string("./tables.vdb");
  // The message takes the path as the caller spelled it but the table name as the source has it:
  // "People", even when the target was given as "people".
  const std::string message = "Cannot copy table '" + sameFile + ".People' into it self";
  for (const auto& [target, file] : {std::pair<std::string, std::string>{"People", ""}, {"PEOPLE", ""},
                                     {"people", sameFile}}) {
    SCOPED_TRACE(target + " in '" + file + "'");
    // target and file are structured bindings, which a lambda cannot capture directly in C++17,
    // hence the copies made in the capture list. This overload raises the error; the one below,
    // told to ignore errors, returns false and logs it.
    EXPECT_EQ(CodeOf([&, target = target, file = file] { t->CopyTable(target, file); }), 30447);
    std::string log;
    bool cont = true;
    EXPECT_FALSE(t->CopyTable(target, log, cont, file, "", true, true, true, 0, 100));
    EXPECT_NE(log.find("into it self"), std::string::npos);
    // With an empty file name the path in the message is not the caller's, so the full text is
    // compared only when a file was given.
    if (!file.empty()) {
      EXPECT_EQ(log, message);
    }
  }
  EXPECT_EQ(Content("People"), (Rows{{1, "Ann"}}));
}

TEST_F(Transfer, ImportFromAnyDataSetNamesItsUnnamedIndex) {
  platform::testing::ToyDataSet toy(nullptr, {{"ID", platform::ftInteger}, {"NAME", platform::ftString, 10}});
  toy.Open();
  // The rows go in as 7 then 3, and the second has a null name, which Content later shows as an
  // empty string.
  toy.AddRow({Variant(int32_t{7}), Variant::FromString("Gus")});
  toy.AddRow({Variant(int32_t{3}), Variant::Null()});
  platform::TIndexDefs indexes(nullptr);
  indexes.Add("", "ID", {platform::ixPrimary});
  auto t = Table("Imported");
  std::string log;
  EXPECT_TRUE(t->ImportTable(&toy, log, &indexes));
  EXPECT_EQ(log, "");
  t->IndexDefs().Update();
  ASSERT_EQ(t->IndexDefs().Count(), 1);
  EXPECT_EQ(t->IndexDefs()[0]->Name(), "idxPrimaryKey");
  EXPECT_EQ(Content("Imported"), (Rows{{3, ""}, {7, "Gus"}}));

  // An index without fields is left out, which makes the result false
  // although the rows arrive.
  platform::TIndexDefs odd(nullptr);
  odd.Add("EXPR", "", {});
  auto u = Table("Imported2");
  // The log is still empty from the first import, so the exact text expected next comes from this
  // call alone.
  EXPECT_FALSE(u->ImportTable(&toy, log, &odd));
  EXPECT_EQ(log, "Cannot import index 'EXPR'. Index type is not supported, index skipped");
  EXPECT_EQ(Content("Imported2").size(), 2u);
}

TEST_F(Transfer, CopyRecordsLogsEachFailureAndGoesOn) {
  // NAME is text here and an integer in the destination, so "12" converts, "not a number" and "x"
  // do not, and ID 4 meets a row that is already there.
  Filled("People", {{1, "12"}, {2, "not a number"}, {3, "x"}, {4, "7"}});
  auto dest = Table("Numbers");
  dest->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  dest->FieldDefs().Add("NAME", platform::ftInteger);
  dest->IndexDefs().Add("PK", "ID", {platform::ixPrimary});
  dest->CreateTable();
  {
    // Row 4 is there already, so its insert is refused.
    dest->Open();
    dest->Append();
    dest->FieldByName("ID")->SetAsInteger(4);
    dest->Post();
  }
  auto source = Table("People");
  // Reading in key order makes the record numbers in the log equal to the IDs.
  source->SetIndexName("PK");
  source->Open();
  const std::string log = source->CopyRecords(dest.get());
  // Counts how often a text occurs in the log.
  const auto lines = [&](const std::string& Text) {
    size_t n = 0;
    for (size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines("Error copying table \"People\". Record #2, field 'NAME' was copied with Null value due to error: "),
            1u)
      << log;
  EXPECT_EQ(lines("Record #3, field 'NAME' was copied with Null value"), 1u);
  EXPECT_EQ(lines("Error copying table \"People\". Record #4 was not imported due to error: "), 1u);
  // Records 2 and 3 bring one line break each and record 4 brings two: 1 + 1 + 2 = 4.
  EXPECT_EQ(lines("\r\n"), 4u) << "one line per field, two after a refused record";
  dest->Close();
  dest->SetIndexName("PK");
  dest->Open();
  EXPECT_EQ(Ids(*dest), (std::vector<int32_t>{1, 2, 3, 4}));
  dest->First();
  EXPECT_EQ(dest->FieldByName("NAME")->AsInteger(), 12);
  dest->Next();
  EXPECT_TRUE(dest->FieldByName("NAME")->IsNull());
  // In key order the last row is ID 4, posted earlier without a NAME. Had the source row replaced
  // it, the value would be 7.
  dest->Last();
  EXPECT_TRUE(dest->FieldByName("NAME")->IsNull()) << "the row already there is kept";
}

TEST_F(Transfer, AProgressAnswerOfStopEndsTheCopyAfterTheFirstRecord) {
  Filled("People", {{1, "a"}, {2, "b"}, {3, "c"}});
  auto dest = MakePeople("Copy");
  dest->Open();
  auto source = Table("People");
  source->Open();
  std::string log;
  bool cont = true;
  int32_t calls = 0;
  EXPECT_FALSE(source->InternalCopyRecords(
      source.get(), dest.get(), log, cont, true, false,
      [&](platform::TObject*, int32_t, bool& Continue) {
        // The callback asks to stop on its first call. The record copied before it stays, so one
        // call goes with one record, and the result is false although no row failed.
        ++calls;
        Continue = false;
      },
      0, 100));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log, "Terminated by User.\r\n");
  EXPECT_EQ(dest->RecordCount(), 1);
}

TEST_F(Transfer, ExportToSqlWritesAScriptThatQuotesAwkwardNamesAndValues) {
  auto t = Table("my table");
  TVldAdvFieldDefs& f = t->AdvFieldDefs();
  f.Add("ID", aftInteger, 0, true);
  // The default value contains a quote, which the script has to double, and row 2 below relies on
  // it by leaving this field unset.
  f.Add("first-name", aftString, 20)->DefaultValue.SetDataAsString("O'Hara");
  f.Add("SELECT", aftInteger)->MinValue.SetDataAsString("-5");
  f.Add("x';DROP TABLE t;--", aftString, 10);
  f.Add("PIC", aftBlob);
  f.Add("RAW", aftBytes, 3);
  f.Add("NOTE", aftMemo);
  f.Add("OK", aftBoolean);
  t->AdvIndexDefs().Add("PK", "ID", {platform::ixPrimary});
  // Naming the field in both lists makes the column descending and case-insensitive, written as
  // DESC NOCASE.
  t->AdvIndexDefs().Add("by name", "first-name", {}, false, "first-name", "first-name");
  t->CreateTable();
  t->Open();
  // A null pointer leaves the field unset, which is how the second row gets its NULLs. Raw is read
  // as exactly three bytes, so it may hold any byte values.
  const auto row = [&](int32_t Id, const char* Name, const char* Select, const char* Odd, const char* Pic,
                       const char* Raw, bool Ok) {
    t->Append();
    t->FieldByName("ID")->SetAsInteger(Id);
    if (Name) t->FieldByName("first-name")->SetAsString(Name);
    if (Select) t->FieldByName("SELECT")->SetAsString(Select);
    if (Odd) t->FieldByName("x';DROP TABLE t;--")->SetAsString(Odd);
    if (Pic) t->FieldByName("PIC")->SetAsString(Pic);
    if (Raw) t->FieldByName("RAW")->SetAsBytes(std::vector<uint8_t>(Raw, Raw + 3));
    t->FieldByName("OK")->SetAsBoolean(Ok);
    t->Post();
  };
  row(1, "it's", "-3", "a;b", "hi", "\x01\x02\xff", true);
  row(2, nullptr, nullptr, nullptr, nullptr, nullptr, false);
  t->Close();
  t->ExportToSqlOptions().AddDropTable = true;
  t->ExportToSqlOptions().BlobSettings = false;
  t->ExportToSqlOptions().Data = true;
  t->ExportToSqlOptions().FieldNamesInInserts = true;
  const std::string insert =
      "INSERT INTO 'my table' (ID, 'first-name', 'SELECT', 'x'';DROP TABLE t;--', PIC, RAW, NOTE, OK) values (";
  // Blob and byte values are written in Base64: "hi" becomes aGk= and the bytes 01 02 FF become
  // AQL/. The name left unset in row 2 appears as its default, while the other unset fields appear
  // as NULL.
  const std::string expected =
      "DROP TABLE 'my table';\r\n"
      "CREATE TABLE 'my table' (\r\n"
      "  ID INTEGER NOT NULL,\r\n"
      "  'first-name' VARCHAR(20) DEFAULT 'O''Hara',\r\n"
      "  'SELECT' INTEGER MINVALUE -5,\r\n"
      "  'x'';DROP TABLE t;--' VARCHAR(10),\r\n"
      "  PIC BLOB,\r\n"
      "  RAW BYTES(3),\r\n"
      "  NOTE MEMO,\r\n"
      "  OK LOGICAL, \r\n"
      "  PRIMARY KEY PK (ID), \r\n"
      "  INDEX 'by name' ('first-name' DESC NOCASE)\r\n"
      ");\r\n" +
      insert + "1, 'it''s', -3, 'a;b', MimeToBin('aGk='), MimeToBin('AQL/'), NULL, True);\r\n" + insert +
      "2, 'O''Hara', NULL, NULL, NULL, NULL, NULL, False);\r\n"
      "\r\n";
  EXPECT_EQ(t->ExportToSQL(), expected);
  // The table was closed before the export and has to be closed again after it.
  EXPECT_FALSE(t->Active());
}

TEST_F(Transfer, ExportToSqlWritesPlainNamesBareAndQuotesTheOthers) {
  struct Case {
    const char* Name;
    const char* Written;
  };
  // A leading digit, a reserved word, a space or punctuation forces quotes. Only a single quote
  // inside the name is doubled; a double quote stays as it is.
  const Case cases[] = {{"plain_Name9", "plain_Name9"}, {"2024data", "'2024data'"}, {"select", "'select'"},
                        {"a b", "'a b'"},                {"a-b", "'a-b'"},           {"a\"b", "'a\"b'"},
                        {"x;y", "'x;y'"},                {"it's", "'it''s'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t = Table("T");
    t->AdvFieldDefs().Add(c.Name, aftInteger);
    t->CreateTable();
    t->ExportToSqlOptions().AddDropTable = false;
    const std::string script = t->ExportToSQL();
    EXPECT_EQ(script, std::string("CREATE TABLE T (\r\n  ") + c.Written + " INTEGER\r\n);\r\n\r\n");
    // The next case creates "T" again.
    t->DeleteTable();
  }
}

}  // namespace
}  // namespace valdrin
