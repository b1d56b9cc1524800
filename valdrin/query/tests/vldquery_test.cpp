// The query component on a database file: its states and their rules as a
// table of cases, detail queries following a master, the stored
// properties "Data" and "ParamData", the provider's statement runner,
// a prepared query run again with new parameter values against fresh
// queries given the same values, and a wide memo read and written as text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/db/datalinks.h"
#include "platform/db/dbconvert.h"
#include "platform/db/fields.h"
#include "platform/db/streams.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/query/vldparamdata.h"
#include "valdrin/query/vldquery.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

using testing::ErrorText;
using Rows = std::vector<std::vector<std::string>>;

// Gives the native error code of the engine exception that Call raises, or 0 when it raises
// nothing. Any other kind of exception passes through and fails the test, so a 0 does mean that
// the call succeeded.
int32_t CodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EVldException& E) {
    return E.GetNativeError();
  }
  return 0;
}

// Each test starts with a table People of three rows. The using declarations make the fixture's
// members public, which the rule cases need: their bodies are lambdas that reach the fixture
// through a Query reference and not as members of it.
class Query : public testing::TableTest {
public:
  using TableTest::Database;
  using TableTest::Dir;
  using TableTest::Table;

  // The base call comes first because the table is created in its database. The handle is released
  // on return, so no test starts with People held open from here.
  void SetUp() override {
    TableTest::SetUp();
    auto people = MakePeople();
    people->Open();
    AddPerson(*people, 1, "Ann", 10);
    AddPerson(*people, 2, "Bob", 20);
    AddPerson(*people, 3, "Cy", 30);
  }

  // The query is returned closed and unprepared, owned by the caller. Its parameters exist
  // already, since assigning the text finds them, so values can be given before the first Open.
  std::unique_ptr<TVldQuery> Make(const std::string& Sql) {
    auto q = std::make_unique<TVldQuery>(nullptr);
    q->SetDatabaseName("DB");
    q->SetSQL(Sql);
    return q;
  }
  // The query is destroyed at the end of the statement, so nothing of it stays open to hinder a
  // later change or deletion of the table.
  void Exec(const std::string& Sql) { Make(Sql)->ExecSQL(); }

  // Every row of an open data set from its first, fields as texts.
  static Rows Read(platform::TDataSet& D) {
    // Reading starts at the first row wherever the cursor was and leaves it at the end, so a
    // caller that needs a certain row must move there again. A null is shown as NULL, which keeps
    // it apart from an empty text.
    Rows rows;
    for (D.First(); !D.Eof(); D.Next()) {
      std::vector<std::string> row;
      for (int32_t i = 0; i < D.FieldCount(); ++i) {
        platform::TField* f = D.Fields().Fields(i);
        row.push_back(f->IsNull() ? "NULL" : f->AsString());
      }
      rows.push_back(row);
    }
    return rows;
  }
  // A new query for every call, so the answer reflects what is stored now and not the rows of a
  // result opened earlier.
  Rows Select(const std::string& Sql) {
    auto q = Make(Sql);
    q->Open();
    return Read(*q);
  }
};

// The component's rules, one case each on the three people of SetUp.
struct RuleCase {
  const char* Name;
  // May change People freely, because the table is rebuilt after each case. Any other table it
  // creates it has to delete itself.
  std::function<void(Query&)> Body;
};

// Runs the cases one after another on the same database. A failed ASSERT inside a body leaves only
// that lambda, so the remaining cases still run.
TEST_F(Query, FollowsTheRulesOfItsStates) {
  const RuleCase cases[] = {
      {"a colon between double quotes is text, not a parameter",
       [](Query& T) {
         T.Exec("INSERT INTO People (ID, NAME) VALUES (7, ':')");
         // Only :id counts as a parameter. The quoted colon matches the row just inserted, so the
         // answer is row 2 through the parameter and row 7 through the text.
         auto q = T.Make("SELECT ID FROM People WHERE NAME = \":\" OR ID = :id ORDER BY ID");
         ASSERT_EQ(q->ParamCount(), 1);
         EXPECT_EQ(q->Params()[0]->Name, "id");
         q->ParamByName("id")->SetAsInteger(2);
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"2"}, {"7"}}));
       }},
      {"RowsAffected after ExecSQL keeps that run's count once unprepared",
       [](Query& T) {
         auto q = T.Make("UPDATE People SET AMOUNT = 1 WHERE ID > 1");
         // ExecSQL on an unprepared query prepares it for this run only, which is why GetPrepared
         // is false afterwards while the count of two rows, Bob and Cy, remains.
         q->ExecSQL();
         EXPECT_FALSE(q->GetPrepared());
         EXPECT_EQ(q->RowsAffected(), 2);
         q->Prepare();
         EXPECT_EQ(q->RowsAffected(), 0) << "prepared, not run yet";
         q->ExecSQL();
         EXPECT_EQ(q->RowsAffected(), 2);
         q->UnPrepare();
         EXPECT_EQ(q->RowsAffected(), 2);
       }},
      {"RowsAffected is -1 after an Open that returned rows, once unprepared",
       [](Query& T) {
         auto q = T.Make("SELECT * FROM People");
         q->Open();
         q->Close();
         EXPECT_FALSE(q->GetPrepared());
         EXPECT_EQ(q->RowsAffected(), -1);
       }},
      {"setting SQL to the same text keeps the query open; another text disconnects it",
       [](Query& T) {
         auto q = T.Make("SELECT ID FROM People");
         q->Prepare();
         q->Open();
         // Moves to the second row, so that the cursor position can show whether assigning the
         // same text reopened the query: a reopened one would stand on ID 1.
         q->Next();
         q->SetSQL("SELECT ID FROM People");
         EXPECT_TRUE(q->Active());
         EXPECT_EQ(q->FieldByName("ID")->AsInteger(), 2) << "not reopened";
         q->SetSQL("SELECT NAME FROM People");
         EXPECT_FALSE(q->Active());
         EXPECT_FALSE(q->GetPrepared());
       }},
      {"a text of one character fails to prepare with 30142; no text at all fails to open with 20034",
       [](Query& T) {
         auto q = T.Make(";");
         EXPECT_EQ(CodeOf([&] { q->Prepare(); }), 30142);
         EXPECT_FALSE(q->GetPrepared());
         q->SetSQL("");
         // The same empty text gives different codes by the call: 20034 from Open and 30142 from
         // Prepare.
         EXPECT_EQ(CodeOf([&] { q->Open(); }), 20034);
         EXPECT_EQ(CodeOf([&] { q->Prepare(); }), 30142);
       }},
      {"preparing an open query raises 30141",
       [](Query& T) {
         auto q = T.Make("SELECT * FROM People");
         q->Open();
         EXPECT_EQ(CodeOf([&] { q->Prepare(); }), 30141);
         EXPECT_TRUE(q->Active());
       }},
      {"ExecSQL refuses to run on an open query",
       [](Query& T) {
         auto q = T.Make("SELECT * FROM People");
         q->Open();
         // Only the fact of a refusal is checked, not its text; ErrorText is empty when nothing
         // was raised.
         EXPECT_NE(ErrorText([&] { q->ExecSQL(); }), "");
       }},
      {"a failing text leaves the query closed, unprepared and off the database; it runs once mended",
       [](Query& T) {
         // Taken before the query exists, so the comparison after the failed Open shows that the
         // query gave back its hold on the database.
         const int32_t before = T.Database->GetRefCount();
         auto q = T.Make("SELECT * FROM Missing");
         EXPECT_NE(ErrorText([&] { q->Open(); }), "");
         EXPECT_FALSE(q->Active());
         EXPECT_FALSE(q->GetPrepared());
         EXPECT_EQ(q->GetDatabase(), nullptr);
         EXPECT_EQ(T.Database->GetRefCount(), before);
         q->SetSQL("SELECT COUNT(*) FROM People");
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"3"}}));
       }},
      {"the last statement's rows are shown, and every Open runs all statements again",
       [](Query& T) {
         // Preparing inserts nothing: the first Open adds a person to the three and counts 4, the
         // second counts 5, and ExecSQL brings the table to 6. MAX(ID) + 1 gives each new row an
         // unused ID.
         auto q = T.Make("INSERT INTO People (ID, NAME) SELECT MAX(ID) + 1, 'new' FROM People;\n"
                         "SELECT COUNT(*) FROM People");
         q->Prepare();
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"4"}}));
         q->Close();
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"5"}}));
         q->Close();
         q->ExecSQL();
         EXPECT_EQ(T.Select("SELECT COUNT(*) FROM People"), (Rows{{"6"}}));
       }},
      {"a new text keeps the values of the parameters it still names",
       [](Query& T) {
         auto q = T.Make("SELECT * FROM People WHERE ID = :a");
         q->ParamByName("a")->SetAsInteger(3);
         // The new text names b before a, so a changes its position and must be carried over by
         // name. With b set to 1 and a still 3, the query finds two rows.
         q->SetSQL("SELECT NAME FROM People WHERE ID = :b OR ID = :a");
         ASSERT_EQ(q->ParamCount(), 2);
         EXPECT_EQ(q->Params()[0]->Name, "b");
         EXPECT_TRUE(q->ParamByName("b")->IsNull());
         q->ParamByName("b")->SetAsInteger(1);
         q->Open();
         EXPECT_EQ(Read(*q).size(), 2u);
         EXPECT_NE(ErrorText([&] { q->ParamByName("c"); }), "");
       }},
      {"without ParamCheck the text makes no parameters",
       [](Query&) {
         auto q = std::make_unique<TVldQuery>(nullptr);
         // Has to come before SetSQL, which is where the parameters would be made.
         q->SetParamCheck(false);
         q->SetSQL("SELECT * FROM People WHERE ID = :a");
         EXPECT_EQ(q->ParamCount(), 0);
       }},
      {"a result that is not live cannot be edited; a live one writes through to the table",
       [](Query& T) {
         auto q = T.Make("SELECT NAME FROM People WHERE ID = 2");
         q->Open();
         EXPECT_FALSE(q->CanModify());
         q->Close();
         q->SetRequestLive(true);
         q->Open();
         ASSERT_TRUE(q->CanModify());
         EXPECT_EQ(Read(*q), (Rows{{"Bob"}})) << "the live rows keep to the WHERE clause and the select list";
         // Read has run to the end, but the result has a single row, so the cursor still rests on
         // Bob and that is the row edited.
         q->Edit();
         q->FieldByName("NAME")->SetAsString("Bea");
         q->Post();
         EXPECT_EQ(T.Select("SELECT NAME FROM People WHERE ID = 2"), (Rows{{"Bea"}}));
       }},
      {"closing the database disconnects its open query first; the query opens it again",
       [](Query& T) {
         auto q = T.Make("SELECT ID FROM People WHERE ID > 1");
         q->Prepare();
         q->Open();
         // The query is still open here. It is expected to be closed and unprepared by this call,
         // and the later Open has to open the database again through the query.
         T.Database->Close();
         EXPECT_FALSE(q->Active());
         EXPECT_FALSE(q->GetPrepared());
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"2"}, {"3"}}));
       }},
      {"a query of the in-memory database and a filter over its rows",
       [](Query& T) {
         auto make = T.Make("CREATE TABLE M (K INTEGER); INSERT INTO M VALUES (1), (2), (3)");
         // Replaces the database name that Make has set; the table M is created in memory and not
         // in the file.
         make->SetDatabaseName("MEMORY");
         make->ExecSQL();
         auto q = T.Make("SELECT K FROM M");
         q->SetDatabaseName("MEMORY");
         q->SetFilterText("K > 1");
         q->SetFiltered(true);
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"2"}, {"3"}}));
         q->Close();
         // The in-memory table outlives the queries that used it, and the reset between cases
         // rebuilds only People.
         T.Table("M", "MEMORY")->DeleteTable();
       }},
      {"a result filtered by a correlated subquery moves both ways, read-only and live",
       [](Query& T) {
         T.Exec("CREATE TABLE Tags (ID INTEGER, TAG VARCHAR(5))");
         T.Exec("INSERT INTO Tags VALUES (1, 'x'), (3, 'y'), (3, 'z')");
         for (bool live : {false, true}) {
           SCOPED_TRACE(live ? "live" : "read-only");
           // Person 3 has two tags but must appear once, since EXISTS only asks whether there is a
           // match. Bob has none, so stepping back from Cy must pass over him to Ann, and the
           // record count is 2 rather than 3.
           auto q = T.Make("SELECT ID, NAME FROM People p WHERE EXISTS (SELECT * FROM Tags t WHERE t.ID = p.ID)");
           q->SetRequestLive(live);
           q->Open();
           EXPECT_EQ(Read(*q), (Rows{{"1", "Ann"}, {"3", "Cy"}}));
           q->Last();
           q->Prior();
           EXPECT_EQ(q->FieldByName("ID")->AsInteger(), 1);
           EXPECT_EQ(q->RecordCount(), 2);
         }
         T.Table("Tags")->DeleteTable();
       }},
      {"a parameter names a table of the query's database; one naming a database file needs the switch",
       [](Query& T) {
         const std::string other = T.Dir / "other.vdb";
         testing::CreateDatabaseFile(other);
         T.Exec("CREATE TABLE '" + other + "'.R (ID INTEGER); INSERT INTO '" + other + "'.R VALUES (7)");
         auto q = T.Make("SELECT ID FROM :t ORDER BY ID");
         q->ParamByName("t")->SetAsString("People");
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"1"}, {"2"}, {"3"}}));
         q->Close();
         // The value holds a file and a table name, but the whole of it is taken as one table
         // name, which does not exist. Only the form with two parameters, :f.:t, can name a file.
         q->ParamByName("t")->SetAsString(other + ".R");
         EXPECT_EQ(CodeOf([&] { q->Open(); }), 10303) << "a value is a table name, never a file";
         auto file = T.Make("SELECT ID FROM :f.:t");
         file->ParamByName("f")->SetAsString(other);
         file->ParamByName("t")->SetAsString("R");
         const std::string refused = ErrorText([&] { file->Open(); });
         EXPECT_NE(refused.find("20261"), std::string::npos) << refused;
         EXPECT_EQ(refused.find(other), std::string::npos) << "the value stays out of the message";
         EXPECT_FALSE(file->AllowParameterDatabaseFiles) << "off by default";
         // Both parameter values are kept from the refused attempt, so the same query opens once
         // the switch is on.
         file->AllowParameterDatabaseFiles = true;
         file->Open();
         EXPECT_EQ(Read(*file), (Rows{{"7"}}));
       }},
      {"a password given by a parameter opens a table of a protected file and shows in no message",
       [](Query& T) {
         const std::string other = T.Dir / "locked.vdb";
         testing::CreateDatabaseFile(other, "s3cret");
         T.Exec("CREATE TABLE '" + other + "'.R PASSWORD 's3cret' (ID INTEGER);"
                "INSERT INTO '" + other + "'.R PASSWORD 's3cret' VALUES (5)");
         auto q = T.Make("SELECT ID FROM '" + other + "'.R PASSWORD :pw");
         q->ParamByName("pw")->SetAsString("s3cret");
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"5"}}));
         q->Close();
         q->ParamByName("pw")->SetAsString("guess-me");
         const std::string refused = ErrorText([&] { q->Open(); });
         EXPECT_NE(refused, "");
         // Neither the password that was tried nor the right one may appear in the error text.
         EXPECT_EQ(refused.find("guess-me"), std::string::npos) << refused;
         EXPECT_EQ(refused.find("s3cret"), std::string::npos) << refused;
       }},
      {"Refresh of a read-only query runs it again",
       [](Query& T) {
         auto q = T.Make("SELECT COUNT(*) FROM People");
         q->Open();
         // Deletes a row through a second query while the first is open; its stored result still
         // counts 3 until Refresh runs the statement again.
         T.Exec("DELETE FROM People WHERE ID = 1");
         q->Refresh();
         EXPECT_EQ(Read(*q), (Rows{{"2"}}));
       }},
      {"a data set's provider statement runs through a query and answers its rows affected",
       [](Query& T) {
         auto people = T.Table("People");
         platform::TParams params;
         params.CreateParam(platform::ftInteger, "lo", platform::ptInput)->SetAsInteger(1);
         // Works on a table component that was never opened. Two rows have an ID above 1, and
         // afterwards the component must no longer be attached to the database.
         EXPECT_EQ(people->PSExecuteStatement("DELETE FROM People WHERE ID > :lo", &params), 2);
         EXPECT_EQ(T.Select("SELECT ID FROM People"), (Rows{{"1"}}));
         EXPECT_EQ(people->GetDatabase(), nullptr) << "the provider flag was let go";
       }},
      {"the provider hooks: table name, ORDER BY, command text and parameters",
       [](Query& T) {
         auto q = T.Make("SELECT ID, NAME FROM People WHERE ID > :lo ORDER BY NAME DESC");
         EXPECT_EQ(q->PSGetTableName(), "People");
         q->Open();
         auto order = q->PSGetDefaultOrder();
         ASSERT_NE(order, nullptr);
         EXPECT_EQ(order->Fields, "NAME");
         platform::TParams params;
         params.CreateParam(platform::ftInteger, "lo", platform::ptInput)->SetAsInteger(2);
         // New parameter values make the open result outdated, so the query is expected to close;
         // reopened with 2 as the limit it shows only Cy.
         q->PSSetParams(params);
         EXPECT_FALSE(q->Active());
         q->Open();
         EXPECT_EQ(Read(*q), (Rows{{"3", "Cy"}}));
         q->PSSetCommandText("");
         EXPECT_TRUE(q->Active()) << "an empty text changes nothing";
         q->PSSetCommandText("SELECT COUNT(*) FROM People");
         EXPECT_FALSE(q->Active());
         EXPECT_EQ(q->ParamCount(), 0);
       }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Body(*this);
    // Every query of the case is gone by now, because the bodies keep them in local owners; the
    // table can be deleted and built anew with the rows of SetUp.
    Table("People")->DeleteTable();
    auto people = MakePeople();
    people->Open();
    AddPerson(*people, 1, "Ann", 10);
    AddPerson(*people, 2, "Bob", 20);
    AddPerson(*people, 3, "Cy", 30);
  }
}

// Walks the master over its three people and checks the detail rows at each stop, counting through
// AfterOpen how often the detail query runs.
TEST_F(Query, ADetailQueryFollowsItsMasterToAnotherRecordButNotThroughOneField) {
  Exec("CREATE TABLE Orders (NO INTEGER, ID INTEGER, WHAT VARCHAR(10))");
  Exec("INSERT INTO Orders VALUES (1, 1, 'a1'), (2, 1, 'a2'), (3, 2, 'b1'), (4, 3, 'c1')");
  auto master = Table("People");
  // Orders the master by ID, so Next goes from person 1 to 2 and Last to 3; the expected detail
  // rows depend on that order.
  master->SetIndexFieldNames("ID");
  platform::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  // The parameter has the name of a master field, and that is how it gets its value. Nothing in
  // this test assigns it.
  auto detail = Make("SELECT WHAT FROM Orders WHERE ID = :ID ORDER BY WHAT");
  int32_t opens = 0;
  detail->AfterOpen = [&](platform::TDataSet*) { ++opens; };
  detail->SetDataSource(&source);
  EXPECT_EQ(detail->GetDataSource(), &source);

  master->Open();
  EXPECT_EQ(opens, 0) << "an inactive query ignores its master";
  detail->Open();
  EXPECT_EQ(Read(*detail), (Rows{{"a1"}, {"a2"}}));
  EXPECT_FALSE(detail->ParamByName("ID")->Bound) << "a value from the master leaves the parameter unbound";
  std::vector<platform::TField*> masterFields, detailFields;
  // The master side is found from the parameter name. The detail side stays empty because the
  // select list has only WHAT.
  detail->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master->FieldByName("ID"));
  EXPECT_TRUE(detailFields.empty()) << "the query shows no ID field";

  const int32_t before = opens;
  master->Next();
  EXPECT_EQ(opens, before + 1);
  EXPECT_EQ(Read(*detail), (Rows{{"b1"}}));
  master->Edit();
  // Counted after Edit, so a run caused by entering edit mode would not be mistaken for one caused
  // by the field change.
  const int32_t editing = opens;
  master->FieldByName("NAME")->SetAsString("Bert");
  EXPECT_EQ(opens, editing) << "a single field's change reruns nothing";
  master->Post();
  master->Last();
  EXPECT_EQ(Read(*detail), (Rows{{"c1"}}));

  // A source fed by the query itself would close a loop.
  platform::TDataSource own(nullptr);
  // The detail query would become its own master here, so the assignment must raise an error; the
  // earlier source is then removed by hand.
  own.SetDataSet(detail.get());
  EXPECT_EQ(ErrorText([&] { detail->SetDataSource(&own); }), "Circular datalinks are not allowed");
  detail->Close();
  detail->SetDataSource(nullptr);
}

TEST_F(Query, StoresItsParametersAndRawDataAsBinaryProperties) {
  auto q = Make("SELECT * FROM People WHERE ID = :id AND NAME = :name OR AMOUNT > :amount OR :w = :d");
  q->ParamByName("id")->SetAsInteger(-7);
  // Holds a zero byte and a character above 127, so the stored form must keep the length and may
  // not stop at the zero. The explicit 6 keeps the test's own string from being cut there.
  q->ParamByName("name")->SetAsString(std::string("a'b\0c\xe9", 6));
  q->ParamByName("amount")->SetAsFloat(2.5);
  q->ParamByName("w")->SetAsWideString(u"\u20ac\u00e9");
  q->ParamByName("d")->SetAsDateTime(45000.25);
  // Direction and bound flag are changed from what parsing gave them, so the comparison of the
  // copy would notice if either were not stored.
  q->Params()[0]->ParamType = platform::ptInputOutput;
  q->Params()[3]->Bound = false;
  EXPECT_EQ(platform::StoredBinaryProperties(*q), (std::vector<std::string>{"ParamData"}));

  platform::TMemoryStream stream;
  ASSERT_TRUE(platform::WriteBinaryProperty(*q, "ParamData", stream));
  TVldQuery copy(nullptr);
  // With the check off and no text assigned, whatever parameters the copy has can only come from
  // the stream.
  copy.SetParamCheck(false);
  // Writing leaves the position at the end, so the stream must be rewound before it is read.
  stream.SetPosition(0);
  ASSERT_TRUE(platform::ReadBinaryProperty(copy, "ParamData", stream));
  EXPECT_TRUE(copy.Params().IsEqual(q->Params()));

  // An ancestor with the same parameters makes the property default.
  platform::TMemoryStream unused;
  // Compared with an ancestor whose parameters are equal, nothing is written and the answer is
  // false. One changed value, id 8 against -7, is enough to have the property written.
  EXPECT_FALSE(platform::WriteBinaryProperty(*q, "ParamData", unused, &copy));
  copy.ParamByName("id")->SetAsInteger(8);
  EXPECT_TRUE(platform::WriteBinaryProperty(*q, "ParamData", unused, &copy));
  EXPECT_TRUE(platform::StoredBinaryProperties(*Make("SELECT 1 FROM People")).empty());

  // "Data" keeps whatever bytes it is given, and a new text drops them.
  const std::string raw("\0\x01\xff raw", 7);
  platform::TMemoryStream rawStream;
  rawStream.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  rawStream.SetPosition(0);
  ASSERT_TRUE(platform::ReadBinaryProperty(copy, "Data", rawStream));
  platform::TMemoryStream rawOut;
  ASSERT_TRUE(platform::WriteBinaryProperty(copy, "Data", rawOut));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rawOut.Memory()), static_cast<size_t>(rawOut.Size())), raw);
  copy.SetSQL("SELECT 2 FROM People");
  EXPECT_FALSE(copy.BinaryData().has_value());
}

TEST_F(Query, ARunWhileReadFromAFormTakesItsParametersFromTheStream) {
  auto stored = Make("SELECT NAME FROM People WHERE ID = :id");
  stored->ParamByName("id")->SetAsInteger(3);
  platform::TMemoryStream stream;
  ASSERT_TRUE(platform::WriteBinaryProperty(*stored, "ParamData", stream));

  TVldQuery q(nullptr);
  // Between Loading and Loaded the query behaves as while a form is read: the text is taken but
  // not parsed, and the parameters are left to the stored property.
  q.Loading();
  q.SetDatabaseName("DB");
  q.SetSQL("SELECT NAME FROM People WHERE ID = :id");
  EXPECT_EQ(q.ParamCount(), 0) << "not parsed while loading";
  stream.SetPosition(0);
  ASSERT_TRUE(platform::ReadBinaryProperty(q, "ParamData", stream));
  q.Loaded();
  q.Open();
  EXPECT_EQ(Read(q), (Rows{{"Cy"}}));
}

// Needs no database. Damage is done to a valid stream one place at a time, and each damaged form
// must raise 10526 and leave the target's single parameter as it was.
TEST(QueryParamData, DamagedBytesAreRefusedAndLeaveTheParametersAlone) {
  platform::TParams params;
  params.CreateParam(platform::ftString, "name", platform::ptInput)->SetAsString("abc");
  // An array value brings a nested count and nested value kinds into the stream, next to the plain
  // text of the first parameter.
  params.CreateParam(platform::ftUnknown, "list", platform::ptInput)
      ->SetValue(platform::Variant::FromArray({platform::Variant(int32_t{1}), platform::Variant::FromString("x")}));
  platform::TMemoryStream good;
  WriteVldParamData(params, good);
  const std::string bytes(reinterpret_cast<char*>(good.Memory()), static_cast<size_t>(good.Size()));
  {
    platform::TParams back;
    // Reading the undamaged bytes back comes first; otherwise a reader that refused everything
    // would pass all the cases below.
    good.SetPosition(0);
    ReadVldParamData(good, back);
    EXPECT_TRUE(back.IsEqual(params));
  }
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  std::string hugeCount = bytes;
  // Bytes 4 to 7 hold the parameter count, lowest byte first. From 2 it becomes 0x7F0000FF, still
  // positive as a signed number but far beyond what the stream can hold.
  hugeCount[4] = '\xff';
  hugeCount[7] = '\x7f';
  std::string longName = bytes;
  // Byte 8 begins the length of the first name; it goes from 4 to 64, more than the bytes that
  // follow.
  longName[8] = '\x40';
  std::string badType = bytes;
  // The offset skips 8 bytes of magic and count, the 4-byte length and the four letters of the
  // first name. It holds only while that name has four letters; the bound flag follows two bytes
  // further on, and the value kind three.
  badType[8 + 4 + 4] = '\xee';
  std::string badBool = bytes;
  badBool[8 + 4 + 4 + 2] = 2;
  std::string badKind = bytes;
  badKind[8 + 4 + 4 + 3] = '\x55';
  std::string deep("VPD1\x01\0\0\0\x01\0\0\0n\0\x01\0", 16);
  // Each round adds six bytes, an array kind and a count of 1, so the value becomes an array in an
  // array twelve levels deep. The two bytes added afterwards are the innermost value.
  for (int i = 0; i < 12; ++i) deep += std::string("\x0c\x20\x01\0\0\0", 6);
  deep += std::string("\x01\0", 2);
  const Case cases[] = {
      {"empty", ""},
      {"another magic", "XPD1" + bytes.substr(4)},
      {"cut in the middle", bytes.substr(0, bytes.size() / 2)},
      {"cut by one byte", bytes.substr(0, bytes.size() - 1)},
      {"a byte too many", bytes + "x"},
      {"a count beyond the bytes", hugeCount},
      {"a name longer than the rest", longName},
      {"an unknown field type", badType},
      {"a bound flag of 2", badBool},
      {"an unknown value kind", badKind},
      {"arrays nested too deep", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::TParams target;
    // A parameter that is in none of the streams, so a reader that cleared or filled the list
    // before finding the damage would be noticed.
    target.CreateParam(platform::ftInteger, "kept", platform::ptInput)->SetAsInteger(5);
    platform::TMemoryStream stream;
    stream.WriteBuffer(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()));
    stream.SetPosition(0);
    EXPECT_EQ(CodeOf([&] { ReadVldParamData(stream, target); }), 10526);
    ASSERT_EQ(target.Count(), 1);
    EXPECT_EQ(target[0]->AsInteger(), 5);
  }
}

// Opening a text whose last statement gives no rows is refused with 20001
// before any of its statements runs: the tables are as they were, and the
// same query then runs the text through ExecSQL, once.
TEST_F(Query, OpenRefusesAStatementWithoutRowsBeforeItRuns) {
  struct Case {
    const char* Text;
    const char* Check;  // a query whose answer the text would change
    Rows Before;
  };
  const Case cases[] = {
      {"INSERT INTO People (ID, NAME) VALUES (4, 'Di')", "SELECT COUNT(*) FROM People", {{"3"}}},
      {"INSERT INTO People (ID, NAME) SELECT ID + 10, NAME FROM People", "SELECT COUNT(*) FROM People", {{"3"}}},
      {"UPDATE People SET NAME = 'Zed' WHERE ID = 2", "SELECT NAME FROM People WHERE ID = 2", {{"Bob"}}},
      {"DELETE FROM People WHERE ID > 1", "SELECT COUNT(*) FROM People", {{"3"}}},
      {"CREATE TABLE Fresh (K INTEGER)", "SELECT COUNT(*) FROM Fresh", {{"no such table"}}},
      // The earlier statements do not run either when the last gives no rows.
      {"SELECT * FROM People; UPDATE People SET AMOUNT = 99", "SELECT MAX(AMOUNT) FROM People", {{"30"}}},
      {"INSERT INTO People (ID, NAME) VALUES (4, 'Di'); DELETE FROM People WHERE ID = 1",
       "SELECT ID FROM People ORDER BY ID", {{"1"}, {"2"}, {"3"}}},
  };
  // Runs a check query and turns an engine error into the row "no such table", so that the CREATE
  // TABLE case can be compared in the same way as those that count rows.
  const auto answer = [&](const char* Text) {
    Rows rows{{"no such table"}};
    if (CodeOf([&] { rows = Select(Text); }) != 0) return Rows{{"no such table"}};
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto q = Make(c.Text);
    // The refusal must come before the first statement runs, not when the last is reached: with
    // the text that inserts Di and then deletes person 1, both changes have to be absent
    // afterwards.
    EXPECT_EQ(CodeOf([&] { q->Open(); }), 20001);
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(answer(c.Check), c.Before);
    // Run as a statement, the text changes its table.
    q->ExecSQL();
    // Shows that the text does change the checked answer; without this the comparison before it
    // would prove nothing.
    EXPECT_NE(answer(c.Check), c.Before);
    // Put back for the next case.
    Exec("DELETE FROM People; INSERT INTO People (ID, NAME, AMOUNT) VALUES (1, 'Ann', 10), (2, 'Bob', 20), "
         "(3, 'Cy', 30)");
    // Only one case creates Fresh; for the others the statement fails, and CodeOf takes the engine
    // error so that the loop goes on.
    CodeOf([&] { Exec("DROP TABLE Fresh"); });
  }
}

// A prepared query run again and again with new values gives what a fresh
// query given the same values gives: reading statements, and changing ones
// whose effects are compared on two copies of one table.
TEST_F(Query, APreparedQueryRunAgainWithNewValuesGivesWhatAFreshRunGives) {
  const char* seedText = std::getenv("TESSARINE_QUERY_SEED");
  // A seed from the environment repeats an earlier run; otherwise every run draws its own. The
  // trace prints it with a failure, so the same values can be drawn again.
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Two tables with equal rows: K runs from 1 to 40, G is K modulo 4 and S is built from K modulo
  // 7. Row 10, for example, has G 2 and S 's3'.
  for (const char* name : {"N1", "N2"}) {
    Exec(std::string("CREATE TABLE ") + name + " (K INTEGER, G INTEGER, S VARCHAR(8))");
    for (int32_t k = 1; k <= 40; ++k)
      Exec(std::string("INSERT INTO ") + name + " VALUES (" + std::to_string(k) + ", " + std::to_string(k % 4) +
           ", 's" + std::to_string(k % 7) + "')");
  }
  const std::vector<std::string> reads = {
      "SELECT K, S FROM N1 WHERE K BETWEEN :lo AND :hi ORDER BY K",
      "SELECT G, COUNT(*), SUM(K) FROM N1 WHERE K > :lo AND S <> :s GROUP BY G ORDER BY G",
      "SELECT TOP :lo K FROM N1 WHERE S = :s ORDER BY K DESC",
      "SELECT a.K, b.K FROM N1 a JOIN N1 b ON b.K = a.K + :lo WHERE a.K < :hi ORDER BY a.K",
  };
  // Goes by position over the parameters a text really has, since not every statement uses all
  // three. Any name other than lo and hi gets the text value.
  const auto give = [](TVldQuery& Q, int32_t Lo, int32_t Hi, const std::string& S) {
    for (int32_t i = 0; i < Q.ParamCount(); ++i) {
      platform::TParam& p = *Q.Params()[i];
      if (p.Name == "lo") p.SetAsInteger(Lo);
      else if (p.Name == "hi") p.SetAsInteger(Hi);
      else p.SetAsString(S);
    }
  };
  for (const std::string& text : reads) {
    SCOPED_TRACE(text);
    auto prepared = Make(text);
    prepared->Prepare();
    for (int round = 0; round < 6; ++round) {
      // hi is drawn on top of lo, so the BETWEEN range is never upside down; lo lies in 0 to 11
      // and hi at most 29 above it.
      const int32_t lo = static_cast<int32_t>(random() % 12), hi = lo + static_cast<int32_t>(random() % 30);
      const std::string s = "s" + std::to_string(random() % 7);
      give(*prepared, lo, hi, s);
      prepared->Open();
      const Rows again = Read(*prepared);
      prepared->Close();
      // Closing must keep the query prepared. If it did not, the later rounds would compare two
      // fresh runs and show nothing about running a prepared one again.
      ASSERT_TRUE(prepared->GetPrepared());
      auto fresh = Make(text);
      give(*fresh, lo, hi, s);
      fresh->Open();
      EXPECT_EQ(again, Read(*fresh)) << "lo " << lo << " hi " << hi << " s " << s;
    }
  }
  // Changing statements: the prepared one works on N1, fresh ones on N2.
  const std::vector<std::string> changes = {
      "UPDATE %T SET S = :s WHERE K BETWEEN :lo AND :hi",
      "DELETE FROM %T WHERE G = :lo AND K > :hi",
      "INSERT INTO %T (K, G, S) SELECT K + 100, :lo, :s FROM %T WHERE K < :hi",
      "INSERT INTO %T (S, K, G) VALUES (:s, :hi, :lo), ('v', :lo, -1)",
  };
  const auto on = [](std::string Text, const std::string& Table) {
    // Searches from the start after each replacement until no mark is left, because the INSERT
    // with a SELECT names its table twice. It ends only because the table names do not contain the
    // mark.
    for (size_t at = Text.find("%T"); at != std::string::npos; at = Text.find("%T")) Text.replace(at, 2, Table);
    return Text;
  };
  for (const std::string& text : changes) {
    SCOPED_TRACE(text);
    auto prepared = Make(on(text, "N1"));
    prepared->Prepare();
    // The tables are not reset between rounds or statements, so each round starts from the result
    // of the last. Both sides must therefore receive the same changes every time, or all later
    // comparisons fail too.
    for (int round = 0; round < 4; ++round) {
      // lo stays in 0 to 3, the values G starts with, and hi may pass the last K of 40. Here hi
      // can also be below lo, which makes the BETWEEN range empty.
      const int32_t lo = static_cast<int32_t>(random() % 4), hi = static_cast<int32_t>(random() % 45);
      const std::string s = "t" + std::to_string(random() % 5);
      give(*prepared, lo, hi, s);
      prepared->ExecSQL();
      auto fresh = Make(on(text, "N2"));
      give(*fresh, lo, hi, s);
      fresh->ExecSQL();
      EXPECT_EQ(prepared->RowsAffected(), fresh->RowsAffected());
      // Sorting by all three columns makes the comparison independent of storage order, which
      // matters because the inserts can repeat a K.
      EXPECT_EQ(Select("SELECT K, G, S FROM N1 ORDER BY K, G, S"), Select("SELECT K, G, S FROM N2 ORDER BY K, G, S"))
          << "lo " << lo << " hi " << hi << " s " << s;
    }
  }
}

// A wide memo holds UTF-16LE units; through a table and through a query its
// text reads as 8-bit text (Windows-1252, '?' for what it cannot hold) and as
// the wide text itself, while a plain memo given the same bytes keeps them.
// The stored bytes are given in base64 so that the expected texts come from
// outside the engine's own conversions.
TEST_F(Query, AWideMemoReadsAsTextNotAsItsUnits) {
  struct Case {
    const char* Stored;  // the UTF-16LE bytes in base64, or NULL
    std::string Ansi;
    std::u16string Wide;
    std::string Raw;  // the same bytes as a plain memo's text
  };
  // Each case gives one value in three readings. The euro sign is unit 0x20AC, character 0x80 in
  // Windows-1252 and the bytes AC 20 in a plain memo; the Greek letter has no Windows-1252
  // character and reads as '?'. Of the three bytes "abc" the first two form unit 0x6261 and the
  // third is left out, while the plain memo keeps all three.
  const Case cases[] = {
      {"'aABlAHkA'", "hey", u"hey", std::string("h\0e\0y\0", 6)},
      {"'rCA='", "\x80", u"\u20AC", "\xAC "},
      {"'YQDkAKkD'", "a\xE4?", u"a\u00E4\u03A9", std::string("a\0\xE4\0\xA9\x03", 6)},
      // A stray odd byte is no whole unit and is left out.
      {"'YWJj'", "?", u"\u6261", "abc"},
      {"''", "", u"", ""},
      {"NULL", "", u"", ""},
  };
  Exec("CREATE TABLE W (K INTEGER, X WIDEMEMO, Y WIDECLOB, Z MEMO)");
  for (size_t k = 0; k < std::size(cases); ++k) {
    // NULL has to stand bare in the statement; every other value is wrapped in MimeToBin so that
    // the memo receives the exact bytes.
    const std::string stored = std::string(cases[k].Stored) == "NULL"
                                   ? "NULL"
                                   : std::string("MimeToBin(") + cases[k].Stored + ")";
    Exec("INSERT INTO W VALUES (" + std::to_string(k) + ", " + stored + ", " + stored + ", " + stored + ")");
  }
  auto table = Table("W");
  table->Open();
  auto query = Make("SELECT K, X, Y, Z FROM W ORDER BY K");
  query->Open();
  // The same checks run on the table component and on the query. The table has no order set and is
  // expected to give its rows as they were inserted, in the order of the cases.
  for (platform::TDataSet* d : std::vector<platform::TDataSet*>{table.get(), query.get()}) {
    SCOPED_TRACE(d == table.get() ? "table" : "query");
    d->First();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Stored);
      ASSERT_FALSE(d->Eof());
      for (const char* name : {"X", "Y"}) {
        platform::TField* f = d->FieldByName(name);
        EXPECT_EQ(f->AsString(), c.Ansi) << name;
        EXPECT_EQ(f->AsWideString(), c.Wide) << name;
        // An empty value and NULL both read as null in the wide columns, so the value as a variant
        // is only compared for texts that are not empty.
        EXPECT_EQ(f->IsNull(), c.Wide.empty()) << name;
        if (!c.Wide.empty()) {
          EXPECT_EQ(platform::VarToWideStr(f->AsVariant()), c.Wide) << name;
        }
      }
      EXPECT_EQ(d->FieldByName("Z")->AsString(), c.Raw);
      d->Next();
    }
  }
}

// Text written through a wide memo's field is stored as its UTF-16LE units,
// whether it is given as 8-bit text, as wide text or as a value.
TEST_F(Query, TextWrittenToAWideMemoIsStoredAsItsUnits) {
  struct Case {
    const char* Name;
    std::function<void(platform::TField&)> Write;
    // The bytes expected in storage, low byte of each unit first: "a" and the euro sign give 61 00
    // AC 20.
    std::string Units;
  };
  const Case cases[] = {
      {"8-bit", [](platform::TField& F) { F.SetAsString("a\x80"); }, std::string("a\0\xAC\x20", 4)},
      {"wide", [](platform::TField& F) { F.SetAsWideString(u"\u03A9!"); }, std::string("\xA9\x03!\0", 4)},
      {"value", [](platform::TField& F) { F.SetAsVariant(platform::Variant(std::u16string(u"\u00E4"))); },
       std::string("\xE4\0", 2)},
      {"empty", [](platform::TField& F) { F.SetAsString(""); }, ""},
  };
  Exec("CREATE TABLE W (K INTEGER, X WIDEMEMO)");
  auto table = Table("W");
  table->Open();
  for (size_t k = 0; k < std::size(cases); ++k) {
    table->Append();
    table->FieldByName("K")->SetAsInteger(static_cast<int32_t>(k));
    // Each case writes through a different setter of the same field, so the conversion to units
    // must take place in all of them.
    cases[k].Write(*table->FieldByName("X"));
    table->Post();
  }
  auto query = Make("SELECT X FROM W ORDER BY K");
  query->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(query->Eof());
    // Read as bytes and not as text, because reading as text would convert back and could hide a
    // wrong stored form.
    const std::vector<uint8_t> bytes = query->Fields().Fields(0)->AsBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.Units);
    query->Next();
  }
}

}  // namespace
}  // namespace valdrin
