// The database component on real databases: connecting, names, automatic
// components, table names, linked tables, passwords, transactions and the
// job interface's procedures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "brenmox/access/tests/bmxjobscript.h"
#include "platform/db/dbconvert.h"
#include "platform/db/stringlist.h"

namespace brenmox::testing {
namespace {

// Catches the platform's base exception, so connection, engine and database errors all end up as
// text. The fixed answer for no exception differs from the expected messages, so a call that fails
// to throw shows up as a readable mismatch.
std::string DatabaseMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

// Gives each test a fresh scratch directory holding a database with the tables People and Orders.
// MakeDatabase closes and deletes its session, so the component starts without another session on
// the files.
class DatabaseComponent : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {{"People", {Field("Name", bctString, 20)}}, {"Orders", {Field("Qty", bctInteger)}}});
  }
  platform::testing::ScratchDir Dir;
  std::string Path;
};

TEST_F(DatabaseComponent, ANewComponentHasItsDefaults) {
  TBmxDatabase db(nullptr);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.IndexPageSize(), 4096);
  EXPECT_EQ(db.BlobBlockSize(), 512);
  EXPECT_EQ(db.CacheSize, 40960);
  EXPECT_EQ(db.LockRetryTime, 20000);
  EXPECT_EQ(db.DatabaseType(), bmxdataset::dbtDirectory);
  EXPECT_TRUE(db.LinkedBlobDirectories.empty());
  // Sets the component's name only. The database name was never set, so it answers with this one.
  db.SetName("Main");
  EXPECT_EQ(db.DatabaseName(), "Main") << "an empty name follows the component's";
  platform::TStringList lines;
  db.GetPropertyDescriptions(&lines);
  EXPECT_EQ(lines.Count(), 16);
}

TEST_F(DatabaseComponent, DuplicateNamesAreRefusedWithCaseAndFoundWithout) {
  TBmxDatabase a(nullptr), b(nullptr), c(nullptr);
  a.SetName("First");
  b.SetName("Second");
  c.SetName("Third");
  // All three use the same location, which shows that a clash comes from the name and not from
  // opening the same database twice.
  for (TBmxDatabase* db : {&a, &b, &c}) db->SetLocation(Path);
  a.SetDatabaseName("A");
  b.SetDatabaseName("A");
  c.SetDatabaseName("a");
  a.Open();
  // The message gives the name of the refused component, Second, and not the database name "A"
  // that caused the clash.
  EXPECT_EQ(DatabaseMessageOf([&] { b.Open(); }), "Duplicate database name: \"Second\"");
  EXPECT_FALSE(b.Connected());
  // "a" and "A" count as different names when opening, so the third component connects beside the
  // first.
  EXPECT_NO_THROW(c.Open());
  // The search ignores case and returns the first match. That is the component named "A", although
  // another one is named exactly "a".
  EXPECT_EQ(FindBmxDatabase("a"), &a);
  // The second argument is a component to leave out. Without one the search stops at a; with a
  // left out it goes on to b, which stands one place further although it never connected.
  EXPECT_EQ(IndexOfOtherDatabase("A", &a), IndexOfOtherDatabase("A", nullptr) + 1);
  // Names and places cannot change while connected.
  EXPECT_EQ(DatabaseMessageOf([&] { a.SetDatabaseName("B"); }), "Cannot change the database name when connected");
  EXPECT_EQ(DatabaseMessageOf([&] { a.SetLocation("x"); }), "Cannot change location while database is open");
  EXPECT_EQ(DatabaseMessageOf([&] { a.SetPrivateDir("x"); }), "Cannot change private directory while database is open");
}

TEST_F(DatabaseComponent, AMissingDatabaseFailsAfterTheReadOnlyRetryAndLeavesNoSession) {
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Gone");
  const std::string missing = Dir / "missing";
  db.SetLocation(missing);
  // A text that cannot appear in the message by chance, so finding it there would prove that the
  // key leaked.
  db.Password = u"key-4711-marker";
  const std::string message = DatabaseMessageOf([&] { db.Open(); });
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(message.rfind("Opening database \"" + missing + "\": ", 0), 0u) << message;
  EXPECT_EQ(message.find("key-4711-marker"), std::string::npos) << "the key is never shown";
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Handle(), 0);
  // Both properties must read as they did before the attempt, whatever the failed opening tried on
  // its way.
  EXPECT_FALSE(db.ReadOnly());
  EXPECT_FALSE(db.Exclusive());
}

TEST_F(DatabaseComponent, TableNamesOfADisconnectedComponentLeaveItDisconnectedWithoutEvents) {
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Names");
  db.SetLocation(Path);
  // One counter serves both events, so staying at zero rules out a connect event as well as a
  // disconnect event.
  int32_t events = 0;
  db.BeforeConnect = [&](platform::TObject*) { ++events; };
  db.AfterDisconnect = [&](platform::TObject*) { ++events; };
  platform::TStringList names;
  db.GetTableNames(names, false);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(events, 0);
  EXPECT_EQ(names.Count(), 2);
  EXPECT_GE(names.IndexOf("People"), 0);
  EXPECT_GE(names.IndexOf("Orders"), 0);
  // The list still holds two names from the call before. A count of 0 shows that it is cleared
  // first and not appended to.
  db.GetTableNames(names, true);
  EXPECT_EQ(names.Count(), 0);
  // Builds the list itself and works on the disconnected component too, giving the same two names.
  auto list = db.CreateTableNameList();
  EXPECT_EQ(list->Count(), 2);
}

TEST_F(DatabaseComponent, SettingReadOnlyClosesEvenForTheSameValueAndTheRightsCompose) {
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Ro");
  db.SetLocation(Path);
  db.Open();
  EXPECT_EQ(db.DatabaseType(), bmxdataset::dbtDirectory);
  // The property was already false. Assigning it closes the connection all the same, so code that
  // sets it has to open the database again, unlike with Exclusive below.
  db.SetReadOnly(false);
  EXPECT_FALSE(db.Connected());
  db.Open();
  db.SetExclusive(false);
  EXPECT_TRUE(db.Connected()) << "an unchanged Exclusive keeps the connection";
  // The base value that is present in any case; rights, the first argument and the flush mode only
  // add bits to it.
  EXPECT_EQ(db.GetTableRights(false, {}, tfmDefault), 0xF8F0);
  // The two rights, the first argument and secure flushing add their bits, giving 0xFBF9.
  EXPECT_EQ(db.GetTableRights(true, {tarAppend, tarIndex}, tfmSecure), 0xF8F0 | 1 | 8 | 0x100 | 0x200);
  db.FlushMode = tfmSecure;
  // The mode tfmDefault takes over the component's FlushMode, so 0x200 appears without being asked
  // for here. With the bits for editing and deleting the value is 0xFAF6.
  EXPECT_EQ(db.GetTableRights(false, {tarEdit, tarDelete}, tfmDefault), 0xF8F0 | 2 | 4 | 0x200);
  // A mode given in the call wins over the component's: FlushMode is still secure, yet 0x200 is
  // missing.
  EXPECT_EQ(db.GetTableRights(false, {}, tfmFast), 0xF8F0);
}

TEST_F(DatabaseComponent, TransactionsNeedAConnection) {
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Tx");
  db.SetLocation(Path);
  // Runs each operation on the component before it was ever opened; all six must refuse with the
  // same text.
  for (auto op : std::vector<std::function<void()>>{[&] { db.StartTransaction(); }, [&] { db.Commit(); },
                                                     [&] { db.Rollback(); }, [&] { db.Compress(); },
                                                     [&] { db.CheckRelationsClose(); }, [&] { db.RefreshDataSets(); }})
    EXPECT_EQ(DatabaseMessageOf(op), "Cannot perform this action on a disconnected database");
  // Asking for the state is allowed without a connection and answers false instead of raising.
  EXPECT_FALSE(db.GetInTransaction());
  db.Open();
  db.StartTransaction();
  EXPECT_TRUE(db.GetInTransaction());
  db.Rollback();
  EXPECT_FALSE(db.GetInTransaction());
}

TEST_F(DatabaseComponent, LinkedTablesOpenWithTheirTableButOnlyPlainNamesOfTheDatabase) {
  const std::string path = Dir / "linked";
  MakeDatabase(path, {{"Parent", {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)}}});
  // A table whose link column names a path outside the database.
  const std::string outside = Dir / "outside";
  // This table really exists, so when it stays closed later the reason is its path and not a
  // missing file.
  MakeDatabase(outside, {{"Far", {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)}}});
  {
    const int16_t s = BmxCreateSession("");
    ASSERT_EQ(BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0), 0);
    // Parent is added to the session before Child is created, whose link column names it.
    ASSERT_GT(BmxSessAddTable(s, "Parent"), 0) << LastError(s);
    const std::vector<::TBmxFieldSpec> child = {Field("Name", bctString, 10), Field("Id", bctAutoInc, 1),
                                                Field("Owner", bctLink, 0, "Parent")};
    const ::TBmxTableInfo info = TableInfo("Child");
    ASSERT_EQ(BmxSessCreateTable(s, &info, u"", 3, child.data(), 0, nullptr, 0, nullptr, 0, nullptr), 0)
        << LastError(s);
    // A link column that names a table of another directory.
    const std::vector<::TBmxFieldSpec> escaper = {Field("Name", bctString, 10), Field("Id", bctAutoInc, 1),
                                                  Field("Away", bctLink, 0, "../outside/Far")};
    const ::TBmxTableInfo escaperInfo = TableInfo("Escaper");
    ASSERT_EQ(BmxSessCreateTable(s, &escaperInfo, u"", 3, escaper.data(), 0, nullptr, 0, nullptr, 0, nullptr), 0)
        << LastError(s);
    // Ends the engine session before the component opens the same directory.
    BmxSessCloseDb(s);
    BmxSessDelete(s);
  }
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Links");
  db.SetLocation(path);
  db.Open();
  const int16_t child = db.OpenTable("Child", u"", false, {tarAppend, tarEdit}, tfmDefault);
  EXPECT_GT(child, 0);
  const int16_t parent = BmxSessFindRltnHdl(db.Handle(), u"Parent");
  EXPECT_GT(parent, 0) << "the linked table opened with its table";
  // Returns the handle from the first call although this one asks for no rights, so the table
  // keeps the access it was first opened with.
  EXPECT_EQ(db.OpenTable("Child", u"", false, {}, tfmDefault), child) << "an open table is not opened twice";
  EXPECT_EQ(db.CheckRelationOpen("Parent", u"", 0xF8F0, false), parent);
  // Counted with Child and Parent open. Opening Escaper must add exactly one table, namely itself.
  const int16_t relations = BmxSessGetNumRelations(db.Handle());
  EXPECT_GT(db.OpenTable("Escaper", u"", false, {}, tfmDefault), 0);
  EXPECT_EQ(BmxSessGetNumRelations(db.Handle()), relations + 1) << "the table outside stays closed";
  // The search answers 0 for a table that is not open. Together with the count this shows that the
  // link was skipped while its own table opened normally.
  EXPECT_EQ(BmxSessFindRltnHdl(db.Handle(), u"../outside/Far"), 0);
}

TEST_F(DatabaseComponent, APasswordHandlerThatRetriesWithTheRightKeyOpensTheTable) {
  const std::string path = Dir / "vault";
  MakeDatabase(path, {});
  {
    const int16_t s = BmxCreateSession("");
    ASSERT_EQ(BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0), 0);
    // The table is encrypted with its own key while the database has none, so opening the database
    // succeeds and the key is asked for only at the table.
    const ::TBmxTableInfo info = TableInfo("Vault", 5, ::temBlowfish);
    const ::TBmxFieldSpec fields[] = {Field("Text", bctString, 20)};
    ASSERT_EQ(BmxSessCreateTable(s, &info, u"Pw-4711-secret", 1, fields, 0, nullptr, 0, nullptr, 0, nullptr), 0)
        << LastError(s);
    BmxSessCloseDb(s);
    BmxSessDelete(s);
  }
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Vault");
  db.SetLocation(path);
  db.Open();
  // The wrong key comes first, so the handler must be asked a second time before the table opens.
  std::vector<std::u16string> offered = {u"wrong-guess", u"Pw-4711-secret"};
  size_t asked = 0;
  db.OnPassword = [&](platform::TObject* Sender, const std::string& Table, std::u16string& Key, bool& Retry) {
    EXPECT_EQ(Sender, &db);
    EXPECT_EQ(Table, "Vault");
    // Once the keys are used up the handler leaves Retry alone, which ends the attempts instead of
    // repeating them without end.
    if (asked < offered.size()) {
      Key = offered[asked++];
      Retry = true;
    }
  };
  EXPECT_GT(db.OpenTable("Vault", u"", false, {}, tfmDefault), 0);
  EXPECT_EQ(asked, 2u);
  // A handler that gives up: -12, and the message holds no key.
  db.Close();
  db.Open();
  // Offers a key but does not touch Retry. That counts as giving up, so the key is not tried.
  db.OnPassword = [&](platform::TObject*, const std::string&, std::u16string& Key, bool&) { Key = u"never-shown"; };
  const std::string message = DatabaseMessageOf([&] { db.OpenTable("Vault", u"typed-key-99", false, {}, tfmDefault); });
  EXPECT_EQ(message.rfind("Opening table \"Vault\"", 0), 0u) << message;
  // Covers the handler's key, the caller's key and the table's real one.
  for (const char* secret : {"never-shown", "typed-key-99", "Pw-4711-secret"})
    EXPECT_EQ(message.find(secret), std::string::npos) << secret;
}

TEST(DatabasePasswordCallback, TheComponentsHandlerOrTheProcessWideOneAnswersTheEngine) {
  TBmxDatabase db(nullptr);
  // Longer than the callback passes on: of these 100 characters the engine receives 80.
  const std::u16string longKey(100, u'k');
  struct Case {
    bool ComponentHandler;
    bool GlobalHandler;
    bool Retry;
    // 0 tells the engine that a key was supplied, 1 that there is none. Retry decides: a handler
    // that sets a key but leaves Retry false still gives 1.
    int16_t Expected;
    size_t KeyLength;
  } const cases[] = {
      {true, false, true, 0, 80},  {true, false, false, 1, 0}, {false, true, true, 0, 80},
      {false, false, false, 1, 0}, {true, true, false, 1, 0},
  };
  for (const Case& c : cases) {
    // Removes the handler of the previous case, so a case without one really runs without it.
    db.OnPassword = nullptr;
    if (c.ComponentHandler)
      db.OnPassword = [&](platform::TObject* Sender, const std::string& Table, std::u16string& Key, bool& Retry) {
        // The callback passes no sender, unlike the opening of a table above, where the handler
        // receives the component.
        EXPECT_EQ(Sender, nullptr);
        EXPECT_EQ(Table, "T");
        Key = longKey;
        Retry = c.Retry;
      };
    SetGlobalOnPassword(c.GlobalHandler ? TBmxPasswordEvent([&](platform::TObject*, const std::string&,
                                                                 std::u16string& Key, bool& Retry) {
      Key = longKey;
      Retry = c.Retry;
    })
                                        : TBmxPasswordEvent());
    // Filled with x beforehand, so a key written without its terminating zero would read as longer
    // than 80 characters.
    char16_t buffer[256];
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    // A disconnected component has handle 0, which the engine never uses;
    // the lookup goes by that handle.
    EXPECT_EQ(DatabasePasswordCallback(db.Handle(), "T", buffer), c.Expected);
    // The buffer is looked at only when a key was supplied; after a refusal its content means
    // nothing.
    if (c.Expected == 0) {
      EXPECT_EQ(std::u16string(buffer).size(), c.KeyLength);
    }
  }
  // The handler serves the whole process and refers to local variables of this test, so it must
  // not stay behind for later tests.
  SetGlobalOnPassword({});
}

TEST_F(DatabaseComponent, ProceduresAndProgramsGoThroughTheJobInterface) {
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Jobs");
  db.SetLocation(Path);
  db.Open();
  // Two entries holding 5, so that the reset by the failing call and the new size after the
  // successful one can both be seen.
  std::vector<platform::Variant> results(2, platform::Variant(int32_t(5)));
  // Without the language layer: -19.
  const std::string message = DatabaseMessageOf([&] { db.ExecuteProcedure("Calc", {platform::Variant(int32_t(1))}, results); });
  EXPECT_EQ(message.rfind("Executing procedure \"Calc\"", 0), 0u) << message;
  EXPECT_TRUE(results[0].IsEmpty()) << "results are reset first";

  // Creating the object is enough to put it in place of the default job interface; it is not
  // handed to the database component.
  TScriptedJobInterface job;
  job.MacroResults = {platform::Variant(int32_t(42))};
  db.ExecuteProcedure("Calc", {platform::Variant(int32_t(1)), platform::Variant::FromString("x")}, results);
  ASSERT_EQ(job.Calls.size(), 1u);
  EXPECT_EQ(job.Calls[0].Name, "ExecMacro");
  EXPECT_EQ(job.Calls[0].Text, u"Calc");
  EXPECT_EQ(job.Calls[0].Session, db.Handle());
  ASSERT_EQ(job.Calls[0].Params.size(), 2u);
  EXPECT_EQ(job.Calls[0].Params[0].AsInteger(), 1);
  // The vector had two entries and now has the one value the macro returned, so its size follows
  // the answer and not what the caller passed in.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].AsInteger(), 42);

  db.LoadProgram("prog.prg");
  // One call from the procedure and two from loading: the program first, then the units that may
  // be used.
  ASSERT_EQ(job.Calls.size(), 3u);
  EXPECT_EQ(job.Calls[1].Name, "LoadProgram");
  EXPECT_EQ(job.Calls[1].Ansi, "prog.prg");
  EXPECT_EQ(job.Calls[2].Name, "SetAccessibleUnits");
  EXPECT_EQ(job.Calls[2].Ansi, "StoredProcs");
  // Makes the load itself fail. The count then rises from 3 to 4 only, since the call for the
  // units is not reached.
  job.LoadAnswer = -62;
  EXPECT_EQ(DatabaseMessageOf([&] { db.LoadProgram("bad.prg"); }).rfind("Loading program \"bad.prg\"", 0), 0u);
  EXPECT_EQ(job.Calls.size(), 4u) << "a failed load stops before the units";
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// Follows one container file from its creation through a table, its field definitions and a record
// to reopening, with the table written by the engine and read through a data set.
TEST(DatabaseSingleFile, ACreatedContainerServesDataSetsAndTheirDefinitions) {
  platform::testing::ScratchDir dir;
  const std::string path = dir / "single.bmxd";
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Single");
  // The location is the path of a file here and not of a directory, which is why the type is set
  // as well.
  db.SetLocation(path);
  db.SetDatabaseType(bmxdataset::dbtSingleFile);
  db.Password = u"";
  db.CreateDatabase();
  // Creating the database leaves the component disconnected, so it has to be opened separately.
  EXPECT_FALSE(db.Connected());
  db.Open();
  EXPECT_EQ(db.DatabaseType(), bmxdataset::dbtSingleFile);
  // The tables lie inside the container, so their directory is a single backslash and not a path
  // on disk. The data set answers the same further down.
  EXPECT_EQ(db.GetTableDirectory(), "\\");
  EXPECT_EQ(DatabaseMessageOf([&] { db.CreateDatabase(); }), "Cannot change the database name when connected");
  std::vector<::TBmxFieldSpec> fields = {Field("Name", bctString, 20), Field("Real", bctFloat, 2),
                                         Field("At", bctTime, 3), Field("Colour", bctEnumeration, 0, "red,green"),
                                         Field("Id", bctAutoInc, 1)};
  // Makes the column Real optional. The definitions below show the effect: Real is not required,
  // while Name, without this bit, is.
  fields[1].Options |= 0x20;
  const ::TBmxTableInfo info = TableInfo("Things");
  ASSERT_EQ(BmxSessCreateTable(db.Handle(), &info, u"", int16_t(fields.size()), fields.data(), 0, nullptr, 0, nullptr,
                               0, nullptr),
            0)
      << LastError(db.Handle());
  // Declared after the database and therefore destroyed before it, so its destructor can still
  // close the cursor on a living connection.
  TTestTable ds(nullptr);
  // The data set finds its database through this name and has no direct pointer to it.
  ds.SetDatabaseName("Single");
  ds.TableName = "Things";
  ds.Open();
  EXPECT_EQ(ds.GetDirectory(), "\\");
  TBmxFieldDefs& defs = ds.FieldDefsBmx();
  ASSERT_EQ(defs.GetCount(), 5);
  EXPECT_EQ(defs.FieldByName("Name")->Size(), 20);
  EXPECT_TRUE(defs.FieldByName("Name")->Required());
  EXPECT_FALSE(defs.FieldByName("Real")->Required());
  EXPECT_EQ(defs.FieldByName("Real")->Precision(), 2);
  EXPECT_EQ(defs.FieldByName("At")->Precision(), 3);
  EXPECT_EQ(defs.FieldByName("Colour")->Specification, "red,green");
  EXPECT_EQ(defs.FieldByName("Colour")->DataTypeBmx(), dtEnum);
  EXPECT_EQ(defs.FieldByName("Id")->DataTypeBmx(), dtAutoInc);
  // The engine assigns this value, so the platform's definition marks the field as read-only.
  EXPECT_TRUE(ds.FieldDefs().Find("Id")->Attributes.Contains(platform::faReadonly));
  // Field numbers count from 1, so the last of the five columns has number 5.
  EXPECT_EQ(defs.FieldByName("Id")->FieldNo, 5);
  // Real and Id are left out on purpose: after reopening, the first must be null and the second
  // must hold the 1 that the engine gave it.
  ds.Append();
  ds.FieldByName("Name")->SetAsString("one");
  ds.FieldByName("At")->SetAsDateTime(platform::StrToTime("01:02:03.400"));
  ds.FieldByName("Colour")->SetAsString("green");
  ds.Post();
  ds.Close();
  // Closing the database as well as the data set makes the values below come from the container
  // file and not from an open cursor.
  db.Close();
  db.Open();
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "one");
  EXPECT_EQ(ds.FieldByName("Colour")->AsString(), "green");
  EXPECT_TRUE(ds.FieldByName("Real")->IsNull());
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 1);
}

}  // namespace
}  // namespace brenmox::testing
