// The table component on real databases: a table made from every kind of
// definition reads back as made; a repair sends back exactly what it read,
// mends a damaged index and keeps every record; empty, delete, rename,
// file names, index names per table level, and the errors of a missing or
// open table.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/stringlist.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxdataset::TBmxForeignKeyDef;
using bmxdataset::TBmxTable;
using brenmox::TBmxFulltextIndexDef;

// Runs F and turns its outcome into text, so that a failure can be compared with the message it
// should carry. When F does not throw, the result is "(no exception)", which differs from every
// message the tests expect, so a missing error shows up as a plain mismatch. An exception of
// another kind than platform::Exception is not caught here and reaches the test.
std::string TableMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

// The engine's description of every column of a table, for comparisons.
std::vector<std::string> ColumnsOf(int16_t Handle) {
  std::vector<std::string> out;
  const int16_t count = BmxTableGetNumFields(Handle);
  // The engine counts columns from 1, so the loop runs up to and including count; the definition
  // lists of the component count from 0.
  for (int16_t c = 1; c <= count; ++c) {
    ::TBmxFieldSpec s;
    // A failed call is only recorded by the EXPECT below and the struct is still read afterwards;
    // zeroing it first makes the text fields empty strings instead of random stack bytes.
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(BmxTableGetFieldSpec(Handle, c, &s), 0);
    out.push_back(std::string(s.Name) + "|" + std::to_string(s.DataType) + "|" + std::to_string(s.Size) + "|" +
                  std::to_string(s.Options) + "|" + s.Specification + "|" + s.Expression);
  }
  return out;
}

// The index definitions as text, one line per index, in their order.
std::vector<std::string> IndexesOf(TBmxTable& T) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < T.IndexDefs().Count(); ++i) {
    const platform::TIndexDef* d = T.IndexDefs()[i];
    // The line is name, fields, descending fields and expression, then three digits for primary,
    // unique and expression. A unique index on Qty and Name with Qty descending gives
    // "ByQtyName|Qty;Name|Qty||010".
    out.push_back(d->Name() + "|" + d->Fields + "|" + d->DescFields + "|" + d->Expression + "|" +
                  std::to_string(d->Options.Contains(platform::ixPrimary)) +
                  std::to_string(d->Options.Contains(platform::ixUnique)) +
                  std::to_string(d->Options.Contains(platform::ixExpression)));
  }
  return out;
}

// The same lines keyed by the text before the first bar, for tests that ask for an index by name
// and do not depend on the order of the list.
std::map<std::string, std::string> IndexMap(TBmxTable& T) {
  std::map<std::string, std::string> out;
  for (const std::string& line : IndexesOf(T)) out[line.substr(0, line.find('|'))] = line;
  return out;
}

// The test framework constructs a separate fixture object for each test, so SetUp makes the
// database anew and a table made in one test is not expected in the next.
class TableComponent : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
  }
  // A table component on the database, not yet open.
  std::unique_ptr<TBmxTable> Table(const std::string& Name) {
    // The component gets no owner; the unique_ptr alone destroys it. Its database is given by path
    // here, while the encryption test gives the name of a database component instead.
    auto t = std::make_unique<TBmxTable>(nullptr);
    t->SetDatabaseName(Path);
    t->SetTableName(Name);
    return t;
  }
  // Has to run before DefineChild's table is created: the columns Owner and Tags and the rule
  // ToParent refer to this table, and the rule needs its key on Code.
  void MakeParent() {
    auto p = Table("Parent");
    p->FieldDefsBmx().Add("Code", dtString, true, 10);
    p->FieldDefsBmx().Add("Title", dtString, false, 30);
    p->IndexDefs().Add("ByCode", "Code", {platform::ixPrimary, platform::ixUnique});
    p->CreateTable();
  }
  // Child: every column type, each kind of index, a check and a rule.
  void DefineChild(TBmxTable& T) {
    // Only the definitions are filled in here; nothing reaches the engine until the caller runs
    // CreateTable. The level is set first, since the full set of column types and the rule are
    // defined for a level 5 table.
    T.SetTableLevel(5);
    TBmxFieldDefs& f = T.FieldDefsBmx();
    f.Add("Name", dtString, true, 30);
    f.Add("Small", dtSmallInt);
    f.Add("Real", dtFloat)->SetPrecision(2);
    f.Add("Tiny", dtByte);
    f.Add("Flag", dtBoolean);
    f.Add("Day", dtDate);
    f.Add("Note", dtMemo);
    f.Add("Colour", dtEnum)->Specification = "red,green,blue";
    f.Add("Id", dtAutoInc);
    f.Add("Owner", dtLink)->Specification = "Parent";
    f.Add("Picture", dtBlob);
    f.Add("Tags", dtRelation)->Specification = "Parent";
    f.Add("At", dtTime)->SetPrecision(3);
    f.Add("Qty", dtInteger);
    f.Add("Stamp", dtDateTime);
    f.Add("Wide", dtWideString, false, 20);
    f.Add("WideNote", dtWideMemo);
    f.Add("Big", dtLargeInt);
    f.Add("Uid", dtGuid);
    f.Add("ParentCode", dtString, false, 10);
    f.Add("Twice", dtInteger)->CalcExpression = "Qty * 2";
    platform::TIndexDefs& x = T.IndexDefs();
    x.Add("PrimaryName", "Name", {platform::ixPrimary, platform::ixUnique});
    // DescFields names those of the index fields that run downwards: here Qty falls, and Name
    // rises among records of equal Qty.
    x.Add("ByQtyName", "Qty;Name", {platform::ixUnique})->DescFields = "Qty";
    x.Add("ByDay", "Day", {});
    // An expression index has an empty field list; its key comes from Expression alone. It reads
    // back with one pair of parentheses around the text, as "(@0 + Qty * 2)".
    platform::TIndexDef* expr = x.Add("ByTwice", "", {platform::ixExpression});
    expr->Expression = "@0 + Qty * 2";
    // Names the engine keeps for itself are not made.
    for (const char* name : {"sys_Hidden", "SYS_Other", "Rec.id", "Rel.INR", "Rel.in3", "Rel.in9"})
      x.Add(name, "Qty", {});
    bmxdataset::TBmxCheckConstraint* check = T.Constraints().Add();
    check->DisplayName = "Positive";
    check->ImportedConstraint = u"@[Qty] >= 0";
    // ParentCode of the child refers to Code of Parent. UpdateAction is left alone on purpose of
    // reading back its default, tiaReject, while DeleteAction is set to cascade.
    TBmxForeignKeyDef* rule = T.ForeignKeyDefs().Add();
    rule->SetName("ToParent");
    rule->ParentTableName = "Parent";
    rule->ParentFields = "Code";
    rule->ChildFields = "ParentCode";
    rule->DeleteAction = tiaCascade;
  }
  // Names such as row1000 and row1001 are distinct, as the primary index on Name demands. Qty runs
  // 0, 7, 1, 8 and repeats after 13 rows, so equal amounts occur and stay within the check of zero
  // or more. ParentCode is P1 in each row, so the parent record P1 must exist before this is
  // called.
  void AddRows(TBmxTable& T, int32_t Count) {
    for (int32_t i = 0; i < Count; ++i) {
      T.Append();
      T.FieldByName("Name")->SetAsString("row" + std::to_string(1000 + i));
      T.FieldByName("Qty")->SetAsInteger(i * 7 % 13);
      T.FieldByName("Small")->SetAsInteger(i);
      T.FieldByName("ParentCode")->SetAsString("P1");
      T.Post();
    }
  }
  // Name -> Qty of every record, read in the physical order.
  std::map<std::string, int32_t> Rows(TBmxTable& T) {
    // Clearing the index name selects the physical order, so the scan does not go through an index
    // that may be damaged. The table is left in that order for the caller. Two records of the same
    // name would fall together in the map, so it relies on distinct names.
    std::map<std::string, int32_t> out;
    T.SetIndexName("");
    for (T.First(); !T.Eof(); T.Next())
      out[T.FieldByName("Name")->AsString()] = T.FieldByName("Qty")->AsInteger();
    return out;
  }

  platform::testing::ScratchDir Dir;
  std::string Path;
};

TEST_F(TableComponent, EveryKindOfDefinitionIsMadeAndReadsBackAsMade) {
  MakeParent();
  auto t = Table("Child");
  DefineChild(*t);
  t->CreateTable();
  EXPECT_TRUE(t->Exists());

  // A second component is opened so that the definitions compared below come from the stored table
  // and not from the lists that t was given.
  auto r = Table("Child");
  r->Open();
  // Indexes: primary, unique with a descending field, plain, expression;
  // the engine's own names were left out.
  const std::map<std::string, std::string> indexes = IndexMap(*r);
  EXPECT_EQ(indexes.at("PrimaryName"), "PrimaryName|Name|||110");
  EXPECT_EQ(indexes.at("ByQtyName"), "ByQtyName|Qty;Name|Qty||010");
  EXPECT_EQ(indexes.at("ByDay"), "ByDay|Day|||000");
  EXPECT_EQ(indexes.at("ByTwice"), "ByTwice|||(@0 + Qty * 2)|001");
  for (const char* name : {"sys_Hidden", "SYS_Other", "Rec.id", "Rel.INR", "Rel.in3", "Rel.in9"})
    EXPECT_EQ(indexes.count(name), 0u) << name;
  // Fields: types, sizes, specifications, expression, required.
  TBmxFieldDefs& f = r->FieldDefsBmx();
  // An ASSERT, because the loop further down walks the definitions of both components by the same
  // position and needs equal counts.
  ASSERT_EQ(f.GetCount(), 21);
  EXPECT_EQ(f.FieldByName("Name")->Size(), 30);
  EXPECT_TRUE(f.FieldByName("Name")->Required());
  EXPECT_FALSE(f.FieldByName("Qty")->Required());
  EXPECT_EQ(f.FieldByName("Real")->Precision(), 2);
  EXPECT_EQ(f.FieldByName("At")->Precision(), 3);
  EXPECT_EQ(f.FieldByName("Colour")->Specification, "red,green,blue");
  EXPECT_EQ(f.FieldByName("Owner")->Specification, "Parent");
  EXPECT_EQ(f.FieldByName("Tags")->Specification, "Parent");
  EXPECT_EQ(f.FieldByName("Twice")->CalcExpression, "Qty * 2");
  for (int32_t i = 0; i < f.GetCount(); ++i)
    EXPECT_EQ(f.GetFieldDef(i)->DataTypeBmx(), t->FieldDefsBmx().GetFieldDef(i)->DataTypeBmx()) << i;
  // The check and the rule.
  ASSERT_EQ(r->Constraints().Count(), 1);
  EXPECT_EQ(r->Constraints().Items(0)->DisplayName, "Positive");
  // Only the column name is looked for, so the test does not depend on how the engine writes the
  // rest of the condition.
  EXPECT_NE(r->Constraints().Items(0)->ImportedConstraint.find(u"Qty"), std::u16string::npos);
  ASSERT_EQ(r->ForeignKeyDefs().Count(), 1);
  TBmxForeignKeyDef* rule = r->ForeignKeyDefs().GetIntegrityRule(0);
  EXPECT_EQ(rule->Name(), "ToParent");
  EXPECT_EQ(rule->ParentTableName, "Parent");
  // The columns in the engine's own notation.
  EXPECT_EQ(rule->ParentFields, "$Code");
  EXPECT_EQ(rule->ChildFields, "$ParentCode");
  EXPECT_EQ(rule->DeleteAction, tiaCascade);
  // DefineChild sets no update action, so this shows the value a rule has by default.
  EXPECT_EQ(rule->UpdateAction, tiaReject);
  // The check is enforced.
  r->Append();
  // Name is required and is the primary key. Left empty, it could make Post fail by itself, and
  // the test would pass without the check on Qty having worked.
  r->FieldByName("Name")->SetAsString("neg");
  r->FieldByName("Qty")->SetAsInteger(-1);
  EXPECT_THROW(r->Post(), platform::EDatabaseError);
  // After the failed Post the new record is still pending; Cancel drops it before the component is
  // destroyed.
  r->Cancel();
}

TEST_F(TableComponent, RepairSendsBackWhatItReadAndKeepsEveryRecord) {
  MakeParent();
  auto parent = Table("Parent");
  parent->Open();
  // The rows added to Child below all point to P1, which the rule ToParent looks for in this
  // table.
  parent->Append();
  parent->FieldByName("Code")->SetAsString("P1");
  parent->Post();
  auto t = Table("Child");
  DefineChild(*t);
  t->CreateTable();
  t->Open();
  AddRows(*t, 40);
  // Records, columns and indexes are noted before the repair. The columns come straight from the
  // engine through the handle, so they do not depend on the component's own definition lists.
  const std::map<std::string, int32_t> before = Rows(*t);
  const std::vector<std::string> columns = ColumnsOf(t->Handle());
  const std::vector<std::string> indexes = IndexesOf(*t);
  const int16_t oldHandle = t->Handle();
  (void)oldHandle;

  t->RepairTable();
  EXPECT_TRUE(t->Active());
  // The handle is asked for again after the repair, not taken over from before it.
  EXPECT_EQ(ColumnsOf(t->Handle()), columns);
  EXPECT_EQ(IndexesOf(*t), indexes);
  EXPECT_EQ(t->Constraints().Count(), 1);
  EXPECT_EQ(t->ForeignKeyDefs().Count(), 1);
  EXPECT_EQ(Rows(*t), before);
  // A second repair changes nothing either (an expression index keeps one
  // pair of parentheses).
  t->RepairTable();
  EXPECT_EQ(ColumnsOf(t->Handle()), columns);
  EXPECT_EQ(IndexesOf(*t), indexes);
  EXPECT_EQ(Rows(*t), before);
}

TEST_F(TableComponent, EmptyDeleteRenameAndFileNames) {
  MakeParent();
  auto t = Table("Parent");
  EXPECT_EQ(t->TableFileName(), (std::filesystem::path(Path) / "Parent.dat").string());
  t->Open();
  // Code is the primary key, so the five values c0 to c4 must differ. Title is optional and stays
  // empty.
  for (int32_t i = 0; i < 5; ++i) {
    t->Append();
    t->FieldByName("Code")->SetAsString("c" + std::to_string(i));
    t->Post();
  }
  EXPECT_EQ(t->RecordCount(), 5);
  // The short name is the table name in capitals, without directory or extension.
  EXPECT_EQ(t->ShortName(), "PARENT");
  EXPECT_EQ(t->PSGetKeyFields(), "Code") << "the fields of the unique index";
  t->EmptyTable();
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(t->IsEmpty());
  // The new record shows that the emptied table still takes data, and gives the next EmptyTable
  // something to remove.
  t->Append();
  t->FieldByName("Code")->SetAsString("again");
  t->Post();
  t->Close();
  // A closed table is emptied and stays closed.
  t->EmptyTable();
  EXPECT_FALSE(t->Active());
  // The closed table has to be opened to see that the record is really gone.
  t->Open();
  EXPECT_TRUE(t->IsEmpty());
  t->Close();

  // Renaming and deleting refuse an open table and a directory.
  t->Open();
  EXPECT_EQ(TableMessageOf([&] { t->RenameTable("Other"); }), platform::SDataSetOpen);
  EXPECT_EQ(TableMessageOf([&] { t->DeleteTable(); }), platform::SDataSetOpen);
  t->Close();
  // With the table closed, the refusal now comes from the directory in the new name and not from
  // the open state.
  EXPECT_EQ(TableMessageOf([&] { t->RenameTable("sub/Other"); }), "Renaming a table cannot move it. Omit directory");
  t->RenameTable("Renamed");
  // The component takes over the new name, so the Exists below asks for Renamed.
  EXPECT_EQ(t->TableName(), "Renamed");
  EXPECT_TRUE(t->Exists());
  // A separate component still bearing the old name shows that the table was moved and not copied.
  auto old = Table("Parent");
  EXPECT_FALSE(old->Exists());
  t->Open();
  EXPECT_EQ(t->IndexDefs().Count(), 1) << "the index went with the table";
  t->Close();
  t->DeleteTable();
  EXPECT_FALSE(t->Exists());
  // The file is looked up on disk as well, so the result does not rest on Exists alone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Path) / "Renamed.dat"));
}

TEST_F(TableComponent, ErrorsOfMissingTablesAndBadDefinitions) {
  auto missing = Table("Nothing");
  EXPECT_FALSE(missing->Exists());
  const std::string open = TableMessageOf([&] { missing->Open(); });
  // Calling rfind with start 0 matches only at the very beginning, so this is a prefix test. The
  // fixed part of the message is checked, and the engine's reason that follows may vary. The same
  // form is used for the other engine errors.
  EXPECT_EQ(open.rfind("Opening table \"Nothing\"", 0), 0u) << open;
  EXPECT_FALSE(missing->Active());
  const std::string del = TableMessageOf([&] { missing->DeleteTable(); });
  EXPECT_EQ(del.rfind("Deleting table \"Nothing\"", 0), 0u) << del;
  const std::string ren = TableMessageOf([&] { missing->RenameTable("Else"); });
  // The rename message gives the table name without quotation marks, unlike the messages for
  // opening and deleting.
  EXPECT_EQ(ren.rfind("Renaming table Nothing", 0), 0u) << ren;

  auto nameless = Table("");
  // When there is no table name, the message falls back on the name of the component.
  nameless->SetName("Grid");
  EXPECT_EQ(TableMessageOf([&] { nameless->Open(); }), "No table name defined for \"Grid\".");
  // 6 and 0 are the nearest values outside the valid range, one on each side.
  EXPECT_EQ(TableMessageOf([&] { nameless->SetTableLevel(6); }), "Valid table levels are 1 to 5");
  EXPECT_EQ(TableMessageOf([&] { nameless->SetTableLevel(0); }), "Valid table levels are 1 to 5");

  // Each case is a table with a single field named Bad whose definition cannot be used, and the
  // exact message that CreateTable must give for it.
  struct Case {
    TBmxDataType Type;
    std::string Specification;
    std::string Message;
  } const cases[] = {
      {dtEnum, "", "Enumeration field must specify enumeration values in Specification property."},
      {dtLink, "", "Link and relation fields must specify linked table in Specification property."},
      {dtRelation, "", "Link and relation fields must specify linked table in Specification property."},
      {dtUnknown, "", "Data type of field Bad is not available with Brenmox tables."},
  };
  for (const Case& c : cases) {
    auto t = Table("Bad");
    t->FieldDefsBmx().Add("Bad", c.Type)->Specification = c.Specification;
    EXPECT_EQ(TableMessageOf([&] { t->CreateTable(); }), c.Message);
    // The refusal must leave no half-made table behind; the next case uses the same table name
    // again.
    EXPECT_FALSE(t->Exists());
  }
  // Creating a table that exists fails with the engine's reason.
  MakeParent();
  auto again = Table("Parent");
  again->FieldDefsBmx().Add("Code", dtString, true, 10);
  const std::string twice = TableMessageOf([&] { again->CreateTable(); });
  EXPECT_EQ(twice.rfind("Creating table \"Parent\"", 0), 0u) << twice;
  // An open table cannot be created again.
  auto opened = Table("Parent");
  opened->Open();
  // Creating demands a closed table and altering an open one, so the two calls fail in opposite
  // states with opposite messages.
  EXPECT_EQ(TableMessageOf([&] { opened->CreateTable(); }), platform::SDataSetOpen);
  // A closed table cannot be altered.
  opened->Close();
  EXPECT_EQ(TableMessageOf([&] { opened->AlterTable(); }), platform::SDataSetClosed);
}

TEST_F(TableComponent, AlterAddsAColumnAndKeepsTheRecords) {
  MakeParent();
  auto t = Table("Parent");
  t->Open();
  for (int32_t i = 0; i < 10; ++i) {
    t->Append();
    t->FieldByName("Code")->SetAsString("k" + std::to_string(i));
    t->FieldByName("Title")->SetAsString("t" + std::to_string(i));
    t->Post();
  }
  // Open has filled the definitions with Code and Title, so adding one entry describes the whole
  // new structure. AlterTable then brings the table into line with that list.
  t->FieldDefsBmx().Add("Extra", dtInteger);
  t->AlterTable();
  ASSERT_NE(t->FindField("Extra"), nullptr);
  EXPECT_EQ(t->RecordCount(), 10);
  int32_t seen = 0;
  for (t->First(); !t->Eof(); t->Next()) {
    // Code k7 without its first letter is 7, so its Title must be t7. This ties the two columns
    // together and would show values that had moved to another record.
    EXPECT_EQ(t->FieldByName("Title")->AsString(), "t" + t->FieldByName("Code")->AsString().substr(1));
    EXPECT_TRUE(t->FieldByName("Extra")->IsNull());
    ++seen;
  }
  // The records met in the scan are counted too, so the checks inside the loop cannot pass by not
  // running.
  EXPECT_EQ(seen, 10);
}

TEST_F(TableComponent, IndexNamesFollowTheTableLevel) {
  // At level 3 an index name carries an extension: Name becomes Name.ind, while Name.ind and
  // Name.in0 stay as they are. At levels 4 and 5 the extension .ind is taken off, in upper or
  // lower case. An empty name stays empty at both levels, which matters because it stands for the
  // physical order.
  struct Case {
    int16_t Level;
    std::string Given;
    std::string Normal;
  } const cases[] = {
      {4, "Name.ind", "Name"}, {4, "Name.IND", "Name"}, {4, "Name", "Name"},     {5, "Name.Ind", "Name"},
      {3, "Name", "Name.ind"}, {3, "Name.ind", "Name.ind"}, {3, "Name.in0", "Name.in0"}, {3, "", ""},
      {4, "", ""},
  };
  for (const Case& c : cases) {
    auto t = Table("Any");
    // The level must be set before the name is normalized, as it decides the form. No table is
    // created for this.
    t->SetTableLevel(c.Level);
    EXPECT_EQ(t->NormalizeIndexName(c.Given), c.Normal) << c.Level << " " << c.Given;
  }
}

TEST_F(TableComponent, IndexesAreAddedDeletedRebuiltAndListedPerLevel) {
  for (int16_t level : {3, 4}) {
    SCOPED_TRACE(level);
    // Both rounds work in the same database, so the level becomes part of the table name: Items3
    // and Items4.
    const std::string name = "Items" + std::to_string(level);
    auto t = Table(name);
    t->SetTableLevel(level);
    t->FieldDefsBmx().Add("Name", dtString, true, 20);
    t->FieldDefsBmx().Add("Qty", dtInteger);
    t->IndexDefs().Add("ByQty", "Qty", {});
    // This name is one the engine keeps for itself, so CreateTable leaves it out and it must not
    // be listed below.
    t->IndexDefs().Add("Skip.in1", "Name", {});
    t->CreateTable();
    platform::TStringList names;
    t->GetIndexNames(names);
    const std::string qty = level == 3 ? "ByQty.ind" : "ByQty";
    // IndexOf gives a negative number for a name that is not in the list, so zero or more means
    // found.
    EXPECT_GE(names.IndexOf(qty), 0) << names.CommaText();
    EXPECT_LT(names.IndexOf("Skip.in1"), 0);

    // Rebuilding needs the table open, before any engine call.
    EXPECT_EQ(TableMessageOf([&] { t->UpdateIndex("ByQty"); }), platform::SDataSetClosed);
    t->Open();
    for (int32_t i = 0; i < 20; ++i) {
      t->Append();
      t->FieldByName("Name")->SetAsString("n" + std::to_string(i));
      // Qty falls from 20 to 1 while the records are added. The first record in physical order has
      // 20 and the first by ByQty has 1, so the check below tells whether the index is really in
      // use.
      t->FieldByName("Qty")->SetAsInteger(20 - i);
      t->Post();
    }
    t->UpdateIndex("ByQty");
    // The spelling with .ind is given at both levels; at level 4 it is reduced to ByQty before the
    // index is looked up.
    t->SetIndexName("ByQty.ind");
    EXPECT_EQ(t->IndexName(), qty);
    t->First();
    EXPECT_EQ(t->FieldByName("Qty")->AsInteger(), 1);
    // The message carries the normalized name: Nothing.ind at level 3, Nothing at level 4.
    EXPECT_EQ(TableMessageOf([&] { t->SetIndexName("Nothing"); }),
              "The index " + t->NormalizeIndexName("Nothing") + " does not exist");
    t->SetIndexName("");

    // Added on an open table, deleted under the other level's spelling.
    t->AddIndex("ByName", "Name", {platform::ixUnique}, "Name");
    t->GetIndexNames(names);
    const std::string byName = level == 3 ? "ByName.ind" : "ByName";
    ASSERT_GE(names.IndexOf(byName), 0) << names.CommaText();
    // The position in the list of names is used as a position in IndexDefs, which relies on both
    // having the same order.
    EXPECT_EQ(t->IndexDefs()[names.IndexOf(byName)]->DescFields, "Name");
    t->Close();
    t->DeleteIndex(level == 3 ? "ByName" : "ByName.ind");
    // The list still holds the names from the earlier call. GetIndexNames has to replace them, or
    // the deleted index would still be found.
    t->GetIndexNames(names);
    EXPECT_LT(names.IndexOf(byName), 0) << names.CommaText();
    const std::string missing = TableMessageOf([&] { t->DeleteIndex("ByName"); });
    // Here the name appears as the caller gave it, without .ind even at level 3.
    EXPECT_EQ(missing.rfind("Deleting index \"ByName\"", 0), 0u) << missing;
  }
}

// The automatic number's specification: "Name:20" sent as "${Name}:20",
// "$Nr" as it stands; what the engine describes survives a repair.
TEST_F(TableComponent, AutomaticNumberTextsAreSentInTheEnginesForm) {
  auto t = Table("Numbered");
  t->FieldDefsBmx().Add("Name", dtString, true, 20);
  t->FieldDefsBmx().Add("Nr", dtInteger);
  t->FieldDefsBmx().Add("Id", dtAutoInc)->Specification = "Name:20;$Nr";
  t->CreateTable();
  t->SetExclusive(true);
  t->Open();
  // Reads the specification of column 3, the field Id, directly from the engine, so the engine's
  // form can be told apart from the one the component shows.
  auto spec = [&] {
    ::TBmxFieldSpec s;
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(BmxTableGetFieldSpec(t->Handle(), 3, &s), 0);
    return std::string(s.Specification);
  };
  const std::string made = spec();
  // The engine describes the text by its column names alone: the length 20 and the dollar sign are
  // gone, and a comma separates the names. The component turns that comma into a semicolon.
  EXPECT_EQ(made, "Name, Nr");
  EXPECT_EQ(t->FieldDefsBmx().FieldByName("Id")->Specification, "Name;Nr");
  t->RepairTable();
  EXPECT_EQ(spec(), made);
  // Each repair sends what the previous one left, so a second round would show a text that changes
  // a little every time.
  t->RepairTable();
  EXPECT_EQ(spec(), made);
  // The next number given out.
  t->SetNextAutoIncValue(3, 500);
  t->Append();
  t->FieldByName("Name")->SetAsString("first");
  t->Post();
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 500);
}

TEST_F(TableComponent, FullTextIndexesOfLevelFiveAreMadeListedRebuiltAndDeleted) {
  // The dictionary: a table of words.
  auto dict = Table("dict");
  dict->SetTableLevel(5);
  dict->FieldDefsBmx().Add("Word", dtString, false, 30);
  dict->FieldDefsBmx().Add("Id", dtAutoInc);
  dict->IndexDefs().Add("ByWord", "Word", {});
  dict->CreateTable();
  auto t = Table("Texts");
  t->SetTableLevel(5);
  t->FieldDefsBmx().Add("Title", dtString, true, 40);
  t->FieldDefsBmx().Add("Note", dtMemo);
  TBmxFulltextIndexDef* words = t->FulltextIndexDefs().Add();
  words->SetName("Words");
  words->Fields = "Title;Note";
  words->Dictionary = "dict";
  t->CreateTable();
  t->SetExclusive(true);
  t->Open();
  ASSERT_EQ(t->FulltextIndexDefs().Count(), 1);
  EXPECT_EQ(t->FulltextIndexDefs().GetFulltextIndexDef(0)->Name(), "Words");
  EXPECT_EQ(t->FulltextIndexDefs().GetFulltextIndexDef(0)->Fields, "Title;Note");
  t->Append();
  t->FieldByName("Title")->SetAsString("alpha beta");
  t->FieldByName("Note")->SetAsString("gamma");
  t->Post();
  t->UpdateFulltextIndex("Words");
  const std::string unknown = TableMessageOf([&] { t->UpdateFulltextIndex("Nothing"); });
  EXPECT_EQ(unknown.rfind("Updating full text index Nothing", 0), 0u) << unknown;

  t->AddFulltextIndex2("Titles", "Title", "dict");
  // The definitions are read again explicitly before they are counted, after adding as well as
  // after deleting.
  t->UpdateFullTextIndexDefs();
  ASSERT_EQ(t->FulltextIndexDefs().Count(), 2);
  // The added index comes after the existing one, so position 1 is Titles.
  EXPECT_EQ(t->FulltextIndexDefs().GetFulltextIndexDef(1)->Fields, "Title");
  // A repair keeps both.
  t->RepairTable();
  EXPECT_EQ(t->FulltextIndexDefs().Count(), 2);
  EXPECT_EQ(t->RecordCount(), 1);
  t->DeleteFulltextIndex("Titles");
  t->UpdateFullTextIndexDefs();
  ASSERT_EQ(t->FulltextIndexDefs().Count(), 1);
  EXPECT_EQ(t->FulltextIndexDefs().GetFulltextIndexDef(0)->Name(), "Words");
  t->Close();
  // Full text indexes of this level can only be added or deleted while the table is open, whereas
  // an ordinary index is deleted from a closed table in the test above. The last call names a
  // dictionary that was never made, but the check for an open table comes first.
  EXPECT_EQ(TableMessageOf([&] { t->DeleteFulltextIndex("Words"); }), platform::SDataSetClosed);
  EXPECT_EQ(TableMessageOf([&] { t->AddFulltextIndex2("X", "Title", "d"); }), platform::SDataSetClosed);
}

TEST_F(TableComponent, FullTextIndexesOfLevelThreeUseAKeywordTable) {
  // A relation column needs a record id: the failed restructure says so,
  // and the table is open again as it was.
  auto bare = Table("Bare");
  bare->SetTableLevel(3);
  bare->FieldDefsBmx().Add("Title", dtString, true, 40);
  bare->CreateTable();
  bare->SetExclusive(true);
  bare->Open();
  // Bare has no column Words yet, so adding the index first tries to restructure the table to give
  // it one, and it is this step that fails.
  const std::string noId = TableMessageOf([&] { bare->AddFulltextIndex("Title", "Words", "", 0); });
  EXPECT_EQ(noId.rfind("Altering table Bare", 0), 0u) << noId;
  EXPECT_NE(noId.find("record id"), std::string::npos) << noId;
  EXPECT_TRUE(bare->Active());
  // The failed restructure must not leave the new column behind.
  EXPECT_EQ(bare->FindField("Words"), nullptr);

  auto words = Table("Docs_Keywords");
  words->SetTableLevel(3);
  words->FieldDefsBmx().Add("Keyword", dtString, true, 40);
  words->FieldDefsBmx().Add("Frequency", dtSmallInt);
  words->FieldDefsBmx().Add("RecordId", dtAutoInc, true);
  words->CreateTable();
  // Unlike Bare, Docs has an automatic number and its relation column to the keyword table from
  // the start.
  auto t = Table("Docs");
  t->SetTableLevel(3);
  t->FieldDefsBmx().Add("Title", dtString, true, 40);
  t->FieldDefsBmx().Add("Body", dtMemo);
  t->FieldDefsBmx().Add("Id", dtAutoInc);
  t->FieldDefsBmx().Add("Words", dtRelation)->Specification = "Docs_Keywords";
  t->CreateTable();
  t->SetExclusive(true);
  t->Open();
  // Gamma, zeta and eta occur only in Body, delta and epsilon only in Title, so the keywords found
  // later show that both fields were indexed. Alpha and beta occur in two records each.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"alpha beta", "gamma"}, {"beta delta", "alpha"}, {"epsilon", "zeta eta"}};
  for (const auto& d : docs) {
    t->Append();
    t->FieldByName("Title")->SetAsString(d.first);
    t->FieldByName("Body")->SetAsString(d.second);
    t->Post();
  }
  // Without an open keyword table nothing is built.
  EXPECT_EQ(TableMessageOf([&] { t->UpdateFulltextIndex("Title", "Words", "", 0); }),
            "FullTextTable must be assigned and open to create full-text index");
  // The keyword table is lent as a plain pointer and still belongs to words. As t is declared
  // later it is destroyed first, so the pointer does not outlive its table.
  t->FullTextTable = words.get();
  words->Open();
  // The column is there: the index is built into the keyword table.
  t->AddFulltextIndex("Title;Body", "Words", "", 0);
  // The words are compared in capitals, whatever case they are stored in, and the set takes a word
  // once however many rows it has.
  std::set<std::string> found;
  for (words->First(); !words->Eof(); words->Next())
    found.insert(platform::AnsiUpperCase(words->FieldByName("Keyword")->AsString()));
  for (const char* w : {"ALPHA", "BETA", "GAMMA", "DELTA", "EPSILON", "ZETA", "ETA"})
    EXPECT_EQ(found.count(w), 1u) << w;
  EXPECT_EQ(t->RecordCount(), 3);

  // Deleting: only a relation column names a keyword table.
  EXPECT_EQ(TableMessageOf([&] { t->DeleteFulltextIndex("Title"); }), "Field Title is not a relation field");
  EXPECT_EQ(TableMessageOf([&] { t->DeleteFulltextIndex("Nothing"); }), "Field Nothing not found");
}

// The password of an encrypted table goes with every open, restructure,
// rename and delete; another session without it is refused.
TEST_F(TableComponent, EncryptedTablesTakeTheirPasswordEverywhere) {
  // A second database component on the same directory. The table nokey goes through it, apart from
  // the one that was given the password.
  TBmxDatabase other(nullptr);
  other.SetDatabaseName("Other");
  other.SetLocation(Path);
  other.Open();
  auto secret = Table("Secret");
  secret->FieldDefsBmx().Add("Name", dtString, true, 20);
  // Method and password are set before CreateTable, which makes the table with them. The same
  // component keeps the password for the later open, repair, rename and delete.
  secret->EncryptionMethod = ::temFastEncrypt;
  secret->Password = u"open sesame";
  secret->CreateTable();
  secret->SetExclusive(true);
  secret->Open();
  secret->Append();
  secret->FieldByName("Name")->SetAsString("hidden");
  secret->Post();
  EXPECT_EQ(secret->EncryptionMethod, ::temFastEncrypt);
  secret->RepairTable();
  // The record count shows that the repair could read and write the encrypted table with the
  // password it was given.
  EXPECT_EQ(secret->RecordCount(), 1);
  // A rename refuses an open table, so the table is closed first and opened again under its new
  // name.
  secret->Close();
  secret->RenameTable("Secret2");
  secret->Open();
  EXPECT_EQ(secret->FieldByName("Name")->AsString(), "hidden");
  secret->Close();
  // This component has no password, so its Open must fail although the table exists.
  TBmxTable nokey(nullptr);
  nokey.SetDatabaseName("Other");
  nokey.SetTableName("Secret2");
  const std::string refused = TableMessageOf([&] { nokey.Open(); });
  EXPECT_EQ(refused.rfind("Opening table \"Secret2\"", 0), 0u) << refused;
  secret->DeleteTable();
  EXPECT_FALSE(secret->Exists());
}

// ".in0" is no name the engine keeps for itself: it is sent (and refused
// by the engine, which takes no dot in an index name).
TEST_F(TableComponent, AnIndexNamedIn0IsSentToTheEngine) {
  auto t = Table("Odd");
  t->FieldDefsBmx().Add("Name", dtString, true, 20);
  // This one comes first and is left out. Had it been sent, the engine would have refused it for
  // its dot and the message would name Skip.in1 instead of Kept.in0.
  t->IndexDefs().Add("Skip.in1", "Name", {});
  t->IndexDefs().Add("Kept.in0", "Name", {});
  const std::string sent = TableMessageOf([&] { t->CreateTable(); });
  EXPECT_EQ(sent.rfind("Creating index \"Kept.in0\"", 0), 0u) << sent;
}

TEST_F(TableComponent, TheFileNameOfAClosedTableLiesInTheDatabaseDirectory) {
  // No table is created: the file name is worked out from the names alone.
  auto t = Table("Kunden");
  EXPECT_EQ(t->TableFileName(), Path + "/Kunden.dat");
  // An extension in the table name is kept; .dat is added only when there is none.
  t->SetTableName("Kunden.xyz");
  EXPECT_EQ(t->TableFileName(), Path + "/Kunden.xyz");
  // A table name with a full path replaces the database directory, and .dat is still added. The
  // short name then drops both directory and extension.
  t->SetTableName("/elsewhere/Kunden");
  EXPECT_EQ(t->TableFileName(), "/elsewhere/Kunden.dat");
  EXPECT_EQ(t->ShortName(), "KUNDEN");
}

// A table of names and amounts with an index on the amount, its index file
// overwritten at Offset while the table was closed.
class DamagedIndex : public TableComponent {
protected:
  // Returns the amounts by name as they were written, as the measure for what a repair must keep.
  // The inner block destroys the component, so the table is closed before its index file is
  // overwritten; otherwise the engine could still be holding or writing the same file.
  std::map<std::string, int32_t> MakeStock(int32_t Offset) {
    std::map<std::string, int32_t> model;
    {
      auto t = Table("Stock");
      t->FieldDefsBmx().Add("Name", dtString, true, 20);
      t->FieldDefsBmx().Add("Qty", dtInteger);
      t->IndexDefs().Add("ByQty", "Qty", {});
      t->CreateTable();
      t->Open();
      for (int32_t i = 0; i < 300; ++i) {
        const std::string name = "n" + std::to_string(i);
        t->Append();
        t->FieldByName("Name")->SetAsString(name);
        // As 101 is prime, the amounts 0 to 100 come in a mixed order, 0, 37, 74, 10 and so on,
        // and start again after 101 rows. With 300 rows each amount occurs two or three times, so
        // the index has equal keys as well.
        t->FieldByName("Qty")->SetAsInteger((i * 37) % 101);
        t->Post();
        model[name] = (i * 37) % 101;
      }
    }
    // Opened for reading and writing, the file keeps its contents and only the bytes from Offset
    // on are replaced. For writing alone it would be cut to nothing first.
    std::fstream f(std::filesystem::path(Path) / "Stock!ByQty.ind", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(Offset);
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    EXPECT_TRUE(f.good());
    return model;
  }
  // The records in the order of ByQty: the amounts must not fall.
  std::map<std::string, int32_t> ByQty(TBmxTable& T) {
    // The map forgets the order of reading, so the order is checked inside the loop. Starting at
    // -1, below the smallest amount 0, lets the first record pass, and equal neighbours are
    // allowed.
    std::map<std::string, int32_t> out;
    T.SetIndexName("ByQty");
    int32_t last = -1;
    for (T.First(); !T.Eof(); T.Next()) {
      const int32_t qty = T.FieldByName("Qty")->AsInteger();
      EXPECT_GE(qty, last);
      last = qty;
      out[T.FieldByName("Name")->AsString()] = qty;
    }
    return out;
  }
};

TEST_F(DamagedIndex, RepairRebuildsTheIndexAndKeepsEveryRecord) {
  // Bytes 4096 to 8191 are overwritten and the beginning of the file is left intact, so the table
  // opens and the error comes only when ByQty is used.
  const std::map<std::string, int32_t> model = MakeStock(4096);
  auto t = Table("Stock");
  t->SetExclusive(true);
  t->Open();
  const std::string broken = TableMessageOf([&] { ByQty(*t); });
  EXPECT_NE(broken.find("ByQty"), std::string::npos) << broken;
  // The failed attempt may have left ByQty chosen; the physical order is selected again before the
  // repair.
  t->SetIndexName("");
  t->RepairTable();
  // Comparing with the model shows a lost record or a changed amount, once through the rebuilt
  // index and once in physical order.
  EXPECT_EQ(ByQty(*t), model);
  EXPECT_EQ(Rows(*t), model);
  // A fresh component sees the same.
  t->Close();
  auto again = Table("Stock");
  again->Open();
  EXPECT_EQ(ByQty(*again), model);
}

TEST_F(DamagedIndex, AnIndexThatCannotBeDescribedIsListedAsDefect) {
  // Offset 0 destroys the beginning of the index file, so unlike in the test above not even its
  // definition can be read.
  const std::map<std::string, int32_t> model = MakeStock(0);
  auto t = Table("Stock");
  t->SetExclusive(true);
  t->Open();
  const std::map<std::string, std::string> indexes = IndexMap(*t);
  // The table still opens. The index keeps its name, has no fields and no options, and its
  // expression holds the notice instead.
  EXPECT_EQ(indexes.at("ByQty"), "ByQty|||DEFECT, DELETE AND RECREATE|000");
  EXPECT_EQ(Rows(*t), model);
  t->RepairTable();
  EXPECT_EQ(Rows(*t), model);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// A memo that cannot be read fails the repair: the old table stays as it
// was rather than come back with the memo emptied.
TEST_F(TableComponent, RepairRefusesARecordWhoseMemoCannotBeRead) {
  {
    auto t = Table("Notes");
    t->FieldDefsBmx().Add("Name", dtString, true, 20);
    t->FieldDefsBmx().Add("Text", dtMemo);
    t->FieldDefsBmx().Add("Qty", dtInteger);
    t->CreateTable();
    t->Open();
    for (int32_t i = 0; i < 20; ++i) {
      t->Append();
      t->FieldByName("Name")->SetAsString("n" + std::to_string(i));
      // The memos are 100 to 119 characters long, so each record has its own text.
      t->FieldByName("Text")->SetAsString(std::string(100 + i, 'x'));
      t->FieldByName("Qty")->SetAsInteger(i);
      t->Post();
    }
  }
  const std::filesystem::path memo = std::filesystem::path(Path) / "Notes.mmo";
  {
    // The block closes the stream, so the overwritten bytes are in the file before it is read back
    // below.
    std::fstream f(memo, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  auto readAll = [&](const std::string& File) {
    std::ifstream in(std::filesystem::path(Path) / File, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Both files are read after the damage, so the state to be kept includes the damaged memo file.
  const std::string dataBefore = readAll("Notes.dat"), memoBefore = readAll("Notes.mmo");
  auto t = Table("Notes");
  t->SetExclusive(true);
  t->Open();
  const std::string failed = TableMessageOf([&] { t->RepairTable(); });
  // Only the failure itself is required here, not a certain wording.
  EXPECT_NE(failed, "(no exception)");
  // The files are compared byte for byte, so the table is closed first and the engine has let go
  // of them.
  t->Close();
  EXPECT_EQ(readAll("Notes.dat"), dataBefore);
  EXPECT_EQ(readAll("Notes.mmo"), memoBefore);
}

}  // namespace
}  // namespace brenmox::testing
