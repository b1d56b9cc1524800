// The batch move on real tables: every mode of a data-set transfer against a
// model of what the target must hold, mappings and their errors, a copy
// into a level-3 table that makes names valid, and file transfers through
// the engine's import and export.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "brenmox/access/bmxbatchmove.h"
#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/tests/toy_dataset.h"

namespace brenmox::testing {
namespace {

using bmxdataset::TBmxTable;
using TStockRow = std::tuple<int32_t, std::string, int32_t>;  // code, name, qty
using TStockModel = std::multimap<int32_t, std::pair<std::string, int32_t>>;

// Runs F and returns the message of a platform::Exception. Other exception types pass through and
// fail the test. If nothing is thrown, the fixed text comes back, so a missing error shows up as a
// mismatch both in an exact comparison and in a search for part of a message.
std::string BatchMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

// Gives a test its own scratch directory with a new database in it. The tables and batch moves are
// locals of the test bodies, so they are destroyed before Dir is.
class BatchMove : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
  }
  // Sets the database and table name but neither creates nor opens the table. That lets the same
  // helper serve for a table still to be created, for the target of a copy and for one that
  // already exists.
  std::unique_ptr<TBmxTable> Table(const std::string& Name) {
    auto t = std::make_unique<TBmxTable>(nullptr);
    t->SetDatabaseName(Path);
    t->SetTableName(Name);
    return t;
  }
  // Stock: Code, Name, Qty and an automatic number, indexed by Code.
  std::unique_ptr<TBmxTable> MakeStock(const TStockModel& Rows) {
    auto t = Table("Stock");
    // Code is required, and the test of a failure midway depends on it: a source row without a
    // code cannot be posted.
    t->FieldDefsBmx().Add("Code", dtInteger, true);
    t->FieldDefsBmx().Add("Name", dtString, false, 20);
    t->FieldDefsBmx().Add("Qty", dtInteger);
    t->FieldDefsBmx().Add("Id", dtAutoInc);
    // The index accepts duplicate codes, which the append tests need: they store codes such as 3
    // and 4 twice.
    t->IndexDefs().Add("ByCode", "Code", {});
    t->CreateTable();
    // Update and delete look up the target record along the active index, so the index must be
    // selected here. Without it the move fails with "GotoKey needs an active index".
    t->SetIndexName("ByCode");
    t->Open();
    // The multimap yields its rows in code order, so rows with codes 1, 2 and 3 receive the
    // automatic numbers 1, 2 and 3. The file test relies on this.
    for (const auto& r : Rows) {
      t->Append();
      t->FieldByName("Code")->SetAsInteger(r.first);
      t->FieldByName("Name")->SetAsString(r.second.first);
      t->FieldByName("Qty")->SetAsInteger(r.second.second);
      t->Post();
    }
    return t;
  }
  // Builds the other side of a transfer: a data set that is not a Brenmox table, with the same
  // three columns but without the automatic number.
  static std::unique_ptr<platform::testing::ToyDataSet> Source(const TStockModel& Rows) {
    auto s = std::make_unique<platform::testing::ToyDataSet>(
        nullptr, std::vector<platform::testing::ToyColumn>{
                     {"Code", platform::ftInteger}, {"Name", platform::ftString, 20}, {"Qty", platform::ftInteger}});
    s->Open();
    for (const auto& r : Rows)
      s->AddRow({platform::Variant(r.first), platform::Variant::FromString(r.second.first),
                 platform::Variant(r.second.second)});
    return s;
  }
  // Walks the data set to its end and leaves it there. Sorting makes the comparison independent of
  // record order, while duplicates are kept and so must match in number. A null Qty reads as 0.
  static std::vector<TStockRow> RowsOf(platform::TDataSet& D) {
    std::vector<TStockRow> rows;
    for (D.First(); !D.Eof(); D.Next())
      rows.emplace_back(D.FieldByName("Code")->AsInteger(), D.FieldByName("Name")->AsString(),
                        D.FieldByName("Qty")->AsInteger());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static std::vector<TStockRow> RowsOf(const TStockModel& M) {
    std::vector<TStockRow> rows;
    for (const auto& r : M) rows.emplace_back(r.first, r.second.first, r.second.second);
    // The multimap orders by code alone. Sorting whole tuples puts rows with equal codes into the
    // same order as in the data set version.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  platform::testing::ScratchDir Dir;
  std::string Path;
};

TEST_F(BatchMove, EachModeOfADataSetTransferMatchesTheModel) {
  const TStockModel before = {{1, {"bolt", 10}}, {2, {"nut", 20}}, {3, {"gear", 30}}, {4, {"o'ring", 40}}};
  const TStockModel incoming = {{3, {"GEAR", 33}}, {4, {"RING", 44}}, {5, {"cam", 55}}, {6, {"pin", 66}}};
  // Traced for the data above: append moves 4 and leaves 8 rows, update moves 2 and leaves 4,
  // append-update moves 4 and leaves 6, copy moves 4 and leaves 4, delete moves 2 and leaves codes
  // 1 and 2.
  for (::TBmxBatchMode mode : {::tbmAppend, ::tbmUpdate, ::tbmAppendUpdate, ::tbmCopy, ::tbmDelete}) {
    SCOPED_TRACE(int(mode));
    TStockModel model = before;
    int32_t moved = 0;
    for (const auto& r : incoming) {
      // Codes 3 and 4 are known, 5 and 6 are not. The model changes during the loop, but the
      // incoming codes are distinct, so an earlier row cannot alter the answer for a later one.
      const bool known = model.count(r.first) > 0;
      if (mode == ::tbmAppend || (mode == ::tbmAppendUpdate && !known)) {
        model.insert(r);
        ++moved;
      } else if ((mode == ::tbmUpdate || mode == ::tbmAppendUpdate) && known) {
        model.find(r.first)->second = r.second;
        ++moved;
      } else if (mode == ::tbmDelete && known) {
        model.erase(r.first);
        ++moved;
      }
    }
    // A copy replaces the table instead of merging into it, so the old rows play no part and the
    // loop above leaves this mode alone.
    if (mode == ::tbmCopy) {
      model = incoming;
      moved = 4;
    }

    auto target = MakeStock(before);
    auto source = Source(incoming);
    TBmxBatchMove move(nullptr);
    move.SetBmxDataSet(target.get());
    move.SetDataSet(source.get());
    move.Mode = mode;
    std::vector<int32_t> percents;
    move.OnProgress = [&](platform::TObject*, int32_t Percent, bool&) { percents.push_back(Percent); };
    move.Execute();
    EXPECT_EQ(move.MovedCount, moved);
    // Progress follows the source rows that were read, not the ones that were moved: an update
    // finds no match for codes 5 and 6, yet still reports all the steps of 25 percent for four
    // rows.
    EXPECT_EQ(percents, (std::vector<int32_t>{0, 25, 50, 75, 100}));
    ASSERT_TRUE(target->Active());
    EXPECT_EQ(RowsOf(*target), RowsOf(model));
    // The copy builds the table anew from the source's columns, and the source has no Id.
    if (mode == ::tbmCopy) {
      EXPECT_EQ(target->FindField("Id"), nullptr);
    }
    // The next round creates "Stock" again in the same database, so the table must be gone by
    // then.
    target->Close();
    target->DeleteTable();
  }
}

TEST_F(BatchMove, ExportIntoAPlatformDataSetAndTheModesItRefuses) {
  auto table = MakeStock({{7, {"axle", 70}}, {8, {"hub", 80}}});
  auto plain = Source({});
  TBmxBatchMove move(nullptr);
  move.SetName("Mover");
  move.SetBmxDataSet(table.get());
  move.SetDataSet(plain.get());
  // Export swaps the roles: the Brenmox table is read and the platform data set is written. The
  // table's Id has no counterpart there and is passed over.
  move.Direction = bmdExport;
  move.Execute();
  EXPECT_EQ(move.MovedCount, 2);
  EXPECT_EQ(RowsOf(*plain), (std::vector<TStockRow>{{7, "axle", 70}, {8, "hub", 80}}));

  move.Mode = ::tbmUpdate;
  EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), "Export to non-Brenmox table only works in append mode");
  plain->Close();
  move.Mode = ::tbmAppend;
  // With the direction turned back, plain is the source again, and it has just been closed.
  move.Direction = bmdImport;
  EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), "Source data set must be open for the batch move");

  // Update without an index order finds nothing to compare with.
  plain->Open();
  table->SetIndexName("");
  move.Mode = ::tbmUpdate;
  EXPECT_NE(BatchMessageOf([&] { move.Execute(); }).find("GotoKey needs an active index"), std::string::npos);

  // With nothing set, the missing Brenmox data set is reported first. Once that is set, the
  // missing file name or source is reported. The component's name appears in both messages.
  TBmxBatchMove bare(nullptr);
  bare.SetName("Bare");
  EXPECT_EQ(BatchMessageOf([&] { bare.Execute(); }), "No Brenmox data set defined for batch move Bare.");
  bare.SetBmxDataSet(table.get());
  EXPECT_EQ(BatchMessageOf([&] { bare.Execute(); }), "Bare: Either FileName or DataSet must be set for batch move.");
  // Removing the data set clears the property.
  table.reset();
  // The batch move does not own its data sets. Had it kept the pointer, a later Execute would
  // reach a destroyed table.
  EXPECT_EQ(bare.BmxDataSet(), nullptr);
}

TEST_F(BatchMove, MappingsPairColumnsByNameOrNumberAndNameTheirErrors) {
  auto target = MakeStock({});
  auto source = Source({{1, {"bolt", 10}}, {2, {"nut", 20}}});
  TBmxBatchMove move(nullptr);
  move.SetBmxDataSet(target.get());
  move.SetDataSet(source.get());
  // Name takes the source's third column, Qty the first, Code by name.
  move.Mappings().SetText("Name=$3\n$3 = Code\nCode");
  move.Execute();
  // The first source row is (1, "bolt", 10). Its third column gives the Name "10", converted from
  // a number to text, and its Code goes both to Qty, the target's third column, and to Code. The
  // result is (1, "10", 1).
  EXPECT_EQ(RowsOf(*target), (std::vector<TStockRow>{{1, "10", 1}, {2, "20", 2}}));

  struct Case {
    const char* Mapping;
    const char* Message;
  };
  // Column numbers start at 1, so $0 is already out of range, and $9 lies beyond the target's four
  // columns. The left side of a mapping is looked up in the target and the right side in the
  // source, which decides the message.
  const Case cases[] = {
      {"Nothing=Code", "Unknown target column name \"Nothing\"."},
      {"$9=Code", "Unknown target column name \"$9\"."},
      {"Code=Missing", "Unknown source column name \"Missing\"."},
      {"Code=$0", "Unknown source column name \"$0\"."},
      {"Id=Code", "BmxBatchMove cannot assign to AutoInc field \"Id\", if property RecalcAutoInc is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mapping);
    move.Mappings().SetText(c.Mapping);
    EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), c.Message);
    // Checked after every case, so that a refused mapping cannot leave a filter on the source that
    // would hide rows from the next move.
    EXPECT_EQ(source->Filter(), "");
    EXPECT_FALSE(source->Filtered());
  }
  // While this property is on, the automatic numbers are assigned anew and Id cannot be mapped.
  // Turning it off makes Id an ordinary target column.
  move.RecalcAutoInc = false;
  move.Mappings().SetText("Id=Code\nCode=Qty");
  move.Execute();
  // The first Execute also moved 2 rows, so a result of 2 shows that the count starts afresh with
  // a run.
  EXPECT_EQ(move.MovedCount, 2);
}

TEST_F(BatchMove, AFailureMidwayKeepsTheRecordsWrittenAndTheSourceAsItWas) {
  auto target = MakeStock({});
  auto source = Source({{1, {"bolt", 10}}, {2, {"nut", 20}}, {3, {"gear", 30}}});
  // The filter text is set but not switched on, so the checks below can tell whether the text and
  // the switch are both as they were. All three rows satisfy it.
  source->SetFilter("Qty > 0");
  source->Last();  // the third row loses its required code
  source->Edit();
  source->FieldByName("Code")->Clear();
  source->Post();
  TBmxBatchMove move(nullptr);
  move.SetBmxDataSet(target.get());
  move.SetDataSet(source.get());
  EXPECT_NE(BatchMessageOf([&] { move.Execute(); }).find("Code"), std::string::npos);
  // The rows with codes 1 and 2 were finished before the third failed, and they stay counted
  // although Execute ended with an exception.
  EXPECT_EQ(move.MovedCount, 2);
  EXPECT_EQ(source->Filter(), "Qty > 0");
  EXPECT_FALSE(source->Filtered());
  // The record begun for the failing row must not stay pending, and no transaction may stay open.
  // Otherwise the table could not be used normally afterwards.
  EXPECT_EQ(target->State(), platform::dsBrowse);
  EXPECT_FALSE(target->GetDatabase()->GetInTransaction());
  target->Refresh();
  EXPECT_EQ(RowsOf(*target), (std::vector<TStockRow>{{1, "bolt", 10}, {2, "nut", 20}}));
  // What was written is there for another session too.
  target->Close();
  const int16_t session = BmxCreateSession("");
  ASSERT_EQ(BmxSessOpenDb(session, Path.c_str(), nullptr, u"", 0, 0), 0);
  const int16_t relation = BmxSessOpenTable(session, u"Stock", u"", 0xF8FF, 0, 0);
  // Opening a table returns a positive handle on success, unlike the calls that return 0 for
  // success.
  ASSERT_GT(relation, 0);
  const int16_t cursor = BmxTableCreate(relation, "Check");
  EXPECT_EQ(BmxTableRecordCount(cursor), 2);
  // The cursor belongs to the session, so it is released first.
  BmxTableDelete(cursor);
  BmxSessDelete(session);
}

TEST_F(BatchMove, LinksMoveAsRecordNumbersAndRelationsStayEmpty) {
  {
    const int16_t s = BmxCreateSession("");
    ASSERT_EQ(BmxSessOpenDb(s, Path.c_str(), nullptr, u"", 0, 0), 0);
    const ::TBmxTableInfo parent = TableInfo("Parent");
    const ::TBmxFieldSpec parentFields[] = {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)};
    const ::TBmxKeySpec key = Key("ByCode", "Code", true);
    ASSERT_EQ(BmxSessCreateTable(s, &parent, u"", 2, parentFields, 1, &key, 0, nullptr, 0, nullptr), 0)
        << LastError(s);
    const int16_t t = BmxTableCreate(BmxSessAddTable(s, "Parent"), "Parent");
    // The order matters: "A" becomes record number 1 and "B" number 2, and the export below is
    // compared with these numbers.
    for (const char* code : {"A", "B"}) {
      ASSERT_EQ(BmxTableAppend(t), 0);
      ASSERT_EQ(BmxTableSetStr(t, "Code", code), 0);
      ASSERT_EQ(BmxTableAppendConfirm(t), 0);
    }
    BmxTableDelete(t);
    // The session is ended before the component opens the same database.
    BmxSessDelete(s);
  }
  auto docs = Table("Docs");
  docs->FieldDefsBmx().Add("Name", dtString, false, 10);
  // The specification names the table that the link points to.
  docs->FieldDefsBmx().Add("Owner", dtLink)->Specification = "Parent";
  docs->FieldDefsBmx().Add("Tags", dtRelation)->Specification = "Parent";
  docs->FieldDefsBmx().Add("Id", dtAutoInc);
  docs->CreateTable();
  docs->Open();
  for (const char* owner : {"B", "", "A"}) {
    docs->Append();
    docs->FieldByName("Name")->SetAsString(std::string("n") + owner);
    // For the empty owner the link is left unassigned, which gives a row with a null link.
    if (*owner != 0) docs->FieldByName("Owner")->SetAsString(owner);
    // All rows get a relation value, so the nulls found after the export come from the transfer
    // and not from empty source data.
    docs->FieldByName("Tags")->SetAsString("A/B");
    docs->Post();
  }

  // Into a platform data set: the link's record number, no relation.
  platform::testing::ToyDataSet plain(nullptr, {{"Name", platform::ftString, 10},
                                                {"Owner", platform::ftInteger},
                                                {"Tags", platform::ftString, 20}});
  plain.Open();
  TBmxBatchMove out(nullptr);
  out.SetBmxDataSet(docs.get());
  out.SetDataSet(&plain);
  out.Direction = bmdExport;
  out.Execute();
  std::vector<std::string> rows;
  // The Tags column is tested for null explicitly, because its text alone would not tell null from
  // empty. The link to "B" arrives as 2, and the null link as an empty text, giving "n::null".
  for (plain.First(); !plain.Eof(); plain.Next())
    rows.push_back(plain.FieldByName("Name")->AsString() + ":" + plain.FieldByName("Owner")->AsString() + ":" +
                   (plain.FieldByName("Tags")->IsNull() ? "null" : plain.FieldByName("Tags")->AsString()));
  EXPECT_EQ(rows, (std::vector<std::string>{"nB:2:null", "n::null", "nA:1:null"}));

  // A copy keeps the link column and its targets (a relation column's
  // table is named after the column, so a second one cannot be made in
  // the same database).
  auto copy = Table("DocsCopy");
  TBmxBatchMove move(nullptr);
  // DocsCopy does not exist yet: the copy creates it and leaves it open for reading.
  move.SetBmxDataSet(copy.get());
  move.SetDataSet(docs.get());
  move.Mode = ::tbmCopy;
  // With mappings, a copy creates just the mapped columns: Title, taken from Name, and Owner under
  // its own name. Tags and Id are left out.
  move.Mappings().SetText("Title=Name\nOwner");
  move.Execute();
  rows.clear();
  for (copy->First(); !copy->Eof(); copy->Next())
    rows.push_back(copy->FieldByName("Title")->AsString() + ":" + copy->FieldByName("Owner")->AsString());
  // Owner reads as the parent's code and not as a number, so the new column is still a link.
  EXPECT_EQ(rows, (std::vector<std::string>{"nB:B", "n:", "nA:A"}));
}

TEST_F(BatchMove, ACopyIntoALevelThreeTableMakesFieldNamesValid) {
  platform::testing::ToyDataSet source(nullptr, {{"Part No", platform::ftInteger},
                                                 {"Unit Price", platform::ftFloat},
                                                 {"Label", platform::ftString, 12}});
  source.Open();
  source.AddRow({platform::Variant(int32_t(1)), platform::Variant(2.5), platform::Variant::FromString("a b")});
  source.AddRow({platform::Variant(int32_t(2)), platform::Variant::Null(), platform::Variant::Null()});
  auto target = Table("OldStock");
  // The level has to be set before the move, because the copy creates the table with it.
  target->SetTableLevel(3);
  TBmxBatchMove move(nullptr);
  move.SetBmxDataSet(target.get());
  move.SetDataSet(&source);
  move.Mode = ::tbmCopy;
  move.Execute();
  EXPECT_EQ(move.MovedCount, 2);
  ASSERT_TRUE(target->Active());
  // The qualified name picks the TableLevel of TBmxDataSet itself, whatever TBmxTable may declare
  // under that name.
  EXPECT_EQ(target->TBmxDataSet::TableLevel(), 3);
  ASSERT_EQ(target->FieldCount(), 3);
  // Blanks in the source names become underscores, and the rows are still matched to the renamed
  // columns, as the values below show.
  EXPECT_EQ(target->Fields()[0]->FieldName(), "Part_No");
  EXPECT_EQ(target->Fields()[1]->FieldName(), "Unit_Price");
  target->First();
  EXPECT_EQ(target->FieldByName("Unit_Price")->AsFloat(), 2.5);
  EXPECT_EQ(target->FieldByName("Label")->AsString(), "a b");
  target->Next();
  EXPECT_EQ(target->FieldByName("Part_No")->AsInteger(), 2);
  // A null text of a level-3 table is written as the empty text.
  EXPECT_FALSE(target->FieldByName("Label")->IsNull());

  // A level-3 table name must itself be valid: the engine says so.
  auto blank = Table("Old Stock");
  blank->SetTableLevel(3);
  move.SetBmxDataSet(blank.get());
  EXPECT_NE(BatchMessageOf([&] { move.Execute(); }).find("\"Old Stock\" is not a valid identifier"), std::string::npos);
  // The refusal comes before anything is created, so no table is left behind.
  EXPECT_FALSE(blank->Exists());
}

TEST_F(BatchMove, FileTransfersRunThroughTheEngine) {
  auto table = MakeStock({{1, {"bolt", 10}}, {2, {"nut", 20}}, {3, {"gear", 30}}});
  const std::string file = Dir / "stock.txt";
  TBmxBatchMove move(nullptr);
  move.SetName("Mover");
  move.SetBmxDataSet(table.get());
  move.FileName = file;
  move.FileType = ::tffSDF;
  move.Separator = ';';
  move.Quote = '"';
  move.Direction = bmdExport;
  move.Mappings().SetText("Name=$9");  // export ignores the mappings
  // Starts at a value that no progress call reports, so a handler that is not called fails the
  // check for 100.
  int32_t last = -1;
  move.OnProgress = [&](platform::TObject*, int32_t Percent, bool&) { last = Percent; };
  move.Execute();
  EXPECT_EQ(move.MovedCount, 3);
  EXPECT_EQ(last, 100);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // The file has no heading line, and numbers are quoted like texts. std::getline removes the line
  // feed, so the remaining "\r" shows that lines end with both characters.
  EXPECT_EQ(line, "\"1\";\"bolt\";\"10\";\"1\"\r");

  // Without mappings every column but the automatic number comes back: the
  // engine numbers the new records on (the file holds 1 to 3).
  move.Direction = bmdImport;
  // The mapping to column 9 was ignored by the export but would count on import, so it has to go.
  move.Mappings().Clear();
  move.Execute();
  EXPECT_EQ(move.MovedCount, 3);
  // The mode is still append and the index allows duplicates, so the rows of the file join the
  // ones they were exported from.
  EXPECT_EQ(RowsOf(*table), (std::vector<TStockRow>{{1, "bolt", 10}, {1, "bolt", 10}, {2, "nut", 20},
                                                   {2, "nut", 20}, {3, "gear", 30}, {3, "gear", 30}}));
  std::vector<int32_t> ids;
  for (table->First(); !table->Eof(); table->Next()) ids.push_back(table->FieldByName("Id")->AsInteger());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  // The third column of the file into Name, the first into Code.
  table->EmptyTable();
  move.Mappings().SetText("Name = $3\n$1=$1");
  move.Execute();
  // Blanks around the equals sign do not matter. Qty is not mapped, stays null and reads as 0.
  EXPECT_EQ(RowsOf(*table), (std::vector<TStockRow>{{1, "10", 0}, {2, "20", 0}, {3, "30", 0}}));

  struct Case {
    const char* Mapping;
    const char* Message;
  };
  // A text file has no column names, so its side must be a dollar sign with a number. That is why
  // "Name" alone, which works between data sets, is refused here with an empty source name.
  const Case cases[] = {
      {"Name=Qty", "Wrong source column name 'Qty'"},
      {"Name", "Wrong source column name ''"},
      {"Name=$", "Wrong source column name '$'"},
      {"Nothing=$1", "Wrong target column name 'Nothing'"},
      {"$5=$1", "Wrong target column name '$5'"},
      {"Id=$1", "Must not import into AutoInc field \"Id\" if property RecalcAutoInc is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mapping);
    move.Mappings().SetText(c.Mapping);
    EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), c.Message);
  }
  // More rows than the engine's 16-bit answer can count.
  const std::string many = Dir / "many.txt";
  {
    std::ofstream out(many);
    // A signed 16-bit count ends at 32767, and 33000 would come back as -32536. These lines leave
    // the numbers unquoted and end with a line feed alone, unlike the exported file.
    for (int32_t i = 1; i <= 33000; ++i) out << i << ";\"r\";" << i % 7 << "\n";
  }
  move.Mappings().Clear();
  move.FileName = many;
  move.Execute();
  EXPECT_EQ(move.MovedCount, 33000);
  move.Mode = ::tbmCopy;
  move.Execute();
  EXPECT_EQ(move.MovedCount, 33000);
  // The append before it added to rows already in the table. The copy starts from an empty table,
  // so the total is exactly the rows of the file.
  EXPECT_EQ(table->RecordCount(), 33000);
  move.Mode = ::tbmAppend;
  move.FileName = file;

  // This format can be exported but not imported.
  move.FileType = ::tffMyBase;
  EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), "Cannot import from this table format.");
  move.FileName = Dir / "missing.txt";
  move.FileType = ::tffSDF;
  EXPECT_NE(BatchMessageOf([&] { move.Execute(); }).find("Importing from file"), std::string::npos);
  table->Close();
  // The table has no component name, hence the two blanks in the message. The closed table is
  // reported although the file is missing too.
  EXPECT_EQ(BatchMessageOf([&] { move.Execute(); }), "Brenmox data set  is not open.");
}

TEST_F(BatchMove, SaveToFileExportsEveryRecordInEachFormat) {
  const TStockModel model{{1, {"bolt", 10}}, {2, {"nut", 20}}, {3, {"gear", 30}}};
  auto table = MakeStock(model);
  table->SetName("Stock");
  std::vector<int32_t> percents;
  table->OnProgress = [&](platform::TObject*, int32_t Percent, bool&) { percents.push_back(Percent); };
  struct Case {
    ::TBmxTableFormat Format;
    const char* File;
  };
  // For the native format the second value is the name of a table in the same database, not a
  // path, and so it is not joined to Dir below.
  const Case cases[] = {{::tffSDF, "stock.txt"}, {::tffDBase, "stock.dbf"}, {::tffMyBase, "stock.xml"},
                        {::tffBmx, "Copy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    // Cleared for each format, so that the 100 of the previous export cannot satisfy the check.
    percents.clear();
    const std::string file = c.Format == ::tffBmx ? std::string(c.File) : std::string(Dir / c.File);
    EXPECT_EQ(table->SaveToFile(file, c.Format), 3);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    if (c.Format != ::tffBmx) {
      EXPECT_GT(std::filesystem::file_size(file), 0u);
      continue;
    }
    // A native copy holds the same rows.
    auto copy = Table("Copy");
    copy->Open();
    EXPECT_EQ(RowsOf(*copy), RowsOf(model));
  }
  // A file import reads the separated text back.
  TBmxBatchMove in(nullptr);
  in.SetBmxDataSet(table.get());
  in.FileName = Dir / "stock.txt";
  in.FileType = ::tffSDF;
  // SaveToFile was given no separator or quote, and its text reads back with a comma and double
  // quotes.
  in.Separator = ',';
  in.Quote = '"';
  // Copy mode replaces the rows. An append would leave each of them twice.
  in.Mode = ::tbmCopy;
  in.Execute();
  EXPECT_EQ(RowsOf(*table), RowsOf(model));

  table->Close();
  EXPECT_EQ(BatchMessageOf([&] { table->SaveToFile(Dir / "closed.txt", ::tffSDF); }),
            "Brenmox data set Stock is not open.");
  table->Open();
  EXPECT_EQ(BatchMessageOf([&] { table->SaveToFile(Dir / "bad.txt", ::TBmxTableFormat(7)); }),
            "Cannot export to this data format.");
}

TEST_F(BatchMove, AnExportCountsEveryRowBeyondTheEnginesSixteenBitAnswer) {
  auto table = MakeStock({});
  const int32_t rows = 40000;
  const std::string many = Dir / "many.txt";
  int32_t wanted = 0;
  {
    std::ofstream out(many);
    for (int32_t i = 1; i <= rows; ++i) {
      out << i << ";\"r\";" << i % 7 << "\n";
      // The quantities run from 0 to 6, and 3 to 6 pass the filter, which is 4 of every 7 rows.
      // 40000 is 5714 times 7 plus 2, and the last two rows have 1 and 2, so 22856 rows are
      // wanted.
      if (i % 7 > 2) ++wanted;
    }
  }
  TBmxBatchMove move(nullptr);
  move.SetBmxDataSet(table.get());
  move.FileName = many;
  move.FileType = ::tffSDF;
  move.Separator = ';';
  move.Quote = '"';
  move.Execute();
  ASSERT_EQ(table->RecordCount(), rows);

  // 40000 does not fit a signed 16-bit number and would appear as -25536.
  EXPECT_EQ(table->SaveToFile(Dir / "all.txt", ::tffSDF), rows);
  move.Direction = bmdExport;
  move.FileName = Dir / "some.txt";
  // The filter belongs to the batch move and narrows what it exports, while the table keeps all
  // its rows.
  move.SetFilter("Qty > 2");
  move.Execute();
  EXPECT_EQ(move.MovedCount, wanted);
  // The file holds exactly those rows.
  std::ifstream in(move.FileName);
  int32_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, wanted);
}

}  // namespace
}  // namespace brenmox::testing
