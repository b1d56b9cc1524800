// The enumeration value set over an enumeration column of a real table:
// its lines follow the column's values and keep the aliases given, its
// records, searches, limits and lookup fields; the string-list data set's
// navigation; and what the field data link tells its owner.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxextcomps.h"
#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/tests/toy_dataset.h"

namespace brenmox::testing {
namespace {

// Turns the outcome of F into a string, so that a refusal and a success can be compared in the
// same way. Exceptions that are not a platform::Exception pass through and fail the test.
std::string ExtMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

std::vector<std::string> LinesOf(platform::TStringList& L) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < L.Count(); ++i) out.push_back(L.Get(i));
  return out;
}

class EnumValueSet : public ::testing::Test {
protected:
  // Leaves an open table Paint with the source attached to it. No value set exists yet; a test
  // gets one from Bound.
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    Paint = std::make_unique<bmxdataset::TBmxTable>(nullptr);
    Paint->SetDatabaseName(Path);
    Paint->SetTableName("Paint");
    Paint->FieldDefsBmx().Add("Name", dtString, false, 20);
    // The value list must be in the definition before CreateTable builds the column from it. Its
    // order fixes the order of the lines: red, green, blue.
    Paint->FieldDefsBmx().Add("Colour", dtEnum)->Specification = "red,green,blue";
    Paint->CreateTable();
    Paint->Open();
    Source.SetDataSet(Paint.get());
  }
  // A value set on Colour whose default aliases were filled in.
  std::unique_ptr<TBmxEnumValueSet> Bound() {
    // The field name goes in first, while there is no source to read the column from, so the set
    // stays without lines. Attaching the source fills them and raises the message about default
    // aliases. The exception does not undo the assignment: the source is still attached
    // afterwards.
    auto set = std::make_unique<TBmxEnumValueSet>(nullptr);
    set->SetEnumField("Colour");
    EXPECT_EQ(set->Values().Count(), 0);
    EXPECT_EQ(ExtMessageOf([&] { set->SetDataSource(&Source); }), "Enumeration alias updated with default");
    EXPECT_EQ(set->DataSource(), &Source);
    return set;
  }

  // Members are destroyed in reverse order, so the source and the table go before the directory
  // that holds their database.
  platform::testing::ScratchDir Dir;
  std::string Path;
  std::unique_ptr<bmxdataset::TBmxTable> Paint;
  platform::TDataSource Source{nullptr};
};

TEST_F(EnumValueSet, LinesFollowTheColumnsValuesAndKeepTheirAliases) {
  auto set = Bound();
  EXPECT_EQ(LinesOf(set->Values()), (std::vector<std::string>{"red=red", "green=green", "blue=blue"}));
  EXPECT_TRUE(set->Active());
  EXPECT_EQ(set->RecordCount(), 3);

  // Aliases given stay; an empty one takes the value; a fourth line goes.
  platform::TStringList given;
  // Lines are matched by position, and the names given are replaced: "x=Rot" on the first line
  // becomes "red=Rot". The blank alias on the second line is filled with "green", which is why the
  // message comes although the lines are stored.
  given.SetText("x=Rot\ny= \nz=Blau\nw=Weiss");
  EXPECT_EQ(ExtMessageOf([&] { set->SetValues(given); }), "Enumeration alias updated with default");
  EXPECT_EQ(LinesOf(set->Values()), (std::vector<std::string>{"red=Rot", "green=green", "blue=Blau"}));
  given.SetText("a=Rot\nb=Gruen\nc=Blau");
  // Called without a catch, because with three aliases present nothing is defaulted and no message
  // may come.
  set->SetValues(given);
  EXPECT_EQ(LinesOf(set->Values()), (std::vector<std::string>{"red=Rot", "green=Gruen", "blue=Blau"}));
  EXPECT_TRUE(set->Active());

  // Without a data source or field nothing happens; a column of another
  // type is refused.
  TBmxEnumValueSet lone(nullptr);
  lone.UpdateItems();
  EXPECT_EQ(lone.Values().Count(), 0);
  EXPECT_EQ(ExtMessageOf([&] { set->SetEnumField("Name"); }), "Field (Name) is not a BmxEnumeration");
  EXPECT_EQ(ExtMessageOf([&] { set->SetEnumField("Nothing"); }), "Field 'Nothing' not found");
  // The two refused names have not cost the set its lines.
  EXPECT_EQ(set->Values().Count(), 3);
  // A new column name refills the lines with the values as their aliases.
  set->SetEnumField("Colour");
  // The aliases Rot, Gruen and Blau are gone. Unlike SetDataSource in Bound, this refill raises no
  // message, so the call above stands bare.
  EXPECT_EQ(LinesOf(set->Values()), (std::vector<std::string>{"red=red", "green=green", "blue=blue"}));
}

TEST_F(EnumValueSet, RecordsSearchesAndLookups) {
  auto set = Bound();
  platform::TStringList given;
  // Red and green share an alias on purpose, so that a search by alias has two candidates.
  given.SetText("red=Rot\ngreen=Rot\nblue=Blau");
  set->SetValues(given);
  std::vector<std::string> seen;
  // ID is the position counted from 1, Value the part of the line before the equals sign and Alias
  // the part after it.
  for (set->First(); !set->Eof(); set->Next())
    seen.push_back(set->FieldByName("ID")->AsString() + ":" + set->FieldByName("Value")->AsString() + ":" +
                   set->FieldByName("Alias")->AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:red:Rot", "2:green:Rot", "3:blue:Blau"}));

  struct Case {
    const char* Field;
    platform::Variant Key;
    int32_t RecNo;  // 0: not found
  };
  // ID 4 lies past the last record, "rot" differs from "Rot" only in case, and "Other" is no field
  // of the set; all three must give false without an exception. "Rot" fits records 1 and 2, and
  // starting from record 1 the expected hit is 2.
  const std::vector<Case> cases = {
      {"ID", platform::Variant(int32_t(2)), 2},     {"ID", platform::Variant(int32_t(4)), 0},
      {"Value", platform::Variant::FromString("blue"), 3}, {"Alias", platform::Variant::FromString("Rot"), 2},
      {"Alias", platform::Variant::FromString("rot"), 0},  {"Other", platform::Variant::FromString("x"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Field);
    // A previous hit moves the set, so it goes back to record 1 to give the cases the same
    // starting point.
    set->First();
    EXPECT_EQ(set->Locate(c.Field, c.Key, {}), c.RecNo != 0);
    if (c.RecNo != 0) {
      EXPECT_EQ(set->RecNo(), c.RecNo);
    }
  }
  EXPECT_EQ(set->Lookup("Value", platform::Variant::FromString("blue"), "Alias").AsString(), "Blau");
  // A key that is not found raises nothing; the result simply reads as an empty string.
  EXPECT_EQ(set->Lookup("Value", platform::Variant::FromString("pink"), "Alias").AsString(), "");
}

TEST_F(EnumValueSet, LengthsAreCheckedOnSettingAndOnReading) {
  auto set = Bound();
  struct Case {
    int32_t Value;
    bool Accepted;
  };
  // Both limits belong to the range: 10 and 255 are accepted, 9 and 256 just outside are refused.
  for (const Case& c : {Case{9, false}, Case{10, true}, Case{255, true}, Case{256, false}}) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(ExtMessageOf([&] { set->SetEnumAliasLen(c.Value); }),
              c.Accepted ? "(no exception)" : "EnumAliasLen must be set between 10 and 255");
    EXPECT_EQ(ExtMessageOf([&] { set->SetEnumValueLen(c.Value); }),
              c.Accepted ? "(no exception)" : "EnumValueLen must be set between 10 and 255");
  }
  // 256 was tried last and refused, so the length still holds the 255 accepted before it.
  EXPECT_EQ(set->EnumAliasLen(), 255);
  EXPECT_TRUE(set->Active());

  set->SetEnumAliasLen(20);
  platform::TStringList given;
  given.SetText("red=" + std::string(25, 'r') + "\ngreen=g\nblue=b");
  // An alias of 25 characters is taken without complaint although the length is 20. The check
  // comes only when the field is read, below.
  set->SetValues(given);
  set->First();
  EXPECT_EQ(ExtMessageOf([&] { (void)set->FieldByName("Alias")->AsString(); }),
            "Enumeration value exceeds field size. Increase EnumAliasLen to a minimum of 25");
  // The message asked for 25, and exactly 25 must be enough.
  set->SetEnumAliasLen(25);
  set->First();
  EXPECT_EQ(set->FieldByName("Alias")->AsString(), std::string(25, 'r'));
}

TEST_F(EnumValueSet, ALookupFieldShowsTheAliasOfTheValue) {
  auto set = Bound();
  platform::TStringList given;
  given.SetText("red=Rot\ngreen=Gruen\nblue=Blau");
  set->SetValues(given);

  platform::testing::ToyDataSet orders(nullptr, {{"Colour", platform::ftString, 10}});
  orders.SetName("Orders");
  // The refusals are met one after another: no data set, the set itself, a data set without
  // fields, one lacking the field Colour, and last a new name that is already taken. Each step
  // removes the cause of the refusal before it.
  EXPECT_EQ(ExtMessageOf([&] { set->AddEnumLookupField(nullptr, "Shown"); }), "DataSet not valid");
  EXPECT_EQ(ExtMessageOf([&] { set->AddEnumLookupField(set.get(), "Shown"); }), "Circular lookup reference");
  EXPECT_EQ(ExtMessageOf([&] { set->AddEnumLookupField(&orders, "Shown"); }),
            "Can\xB4t create lookup field with empty fieldlist");
  auto* colour = new platform::TStringField(&orders);
  colour->SetSize(10);
  // With the name Tint the field list is no longer empty, yet the field Colour that the lookup
  // needs is still missing.
  colour->SetFieldName("Tint");
  colour->SetDataSet(&orders);
  EXPECT_EQ(ExtMessageOf([&] { set->AddEnumLookupField(&orders, "Shown"); }), "Wrong or empty field (Colour)");
  colour->SetFieldName("Colour");
  EXPECT_EQ(ExtMessageOf([&] { set->AddEnumLookupField(&orders, "Colour"); }), "Field (Colour) already exists");

  orders.Open();
  orders.AddRow({platform::Variant::FromString("blue")});
  orders.AddRow({platform::Variant::FromString("red")});
  // Added while orders is open with rows in it; the data set must be active afterwards and keep
  // them.
  set->AddEnumLookupField(&orders, "Shown");
  EXPECT_TRUE(orders.Active());
  orders.First();
  // The row stores only "blue". Shown finds the record with that Value in the set and gives its
  // Alias.
  EXPECT_EQ(orders.FieldByName("Shown")->AsString(), "Blau");
  orders.Next();
  EXPECT_EQ(orders.FieldByName("Shown")->AsString(), "Rot");
  orders.Close();
}

// A string-list data set with one text field of 8 characters.
class TLineSet : public TStringListSet {
public:
  using TStringListSet::TStringListSet;
  // Closing happens here because the object is still a TLineSet; in a base class destructor,
  // virtual calls would no longer reach its overrides.
  ~TLineSet() override {
    Destroying();
    Close();
  }

protected:
  void DefineFields() override {
    // Cleared first, so that defining the fields again on a reopened set does not add Line twice.
    FieldDefs().Clear();
    FieldDefs().Add("Line", platform::ftString, 8);
  }
};

TEST(StringListSet, WalksItsLinesAndFindsThem) {
  TLineSet set(nullptr);
  set.Values().SetText("one\ntwo\nthree");
  set.Open();
  EXPECT_EQ(set.RecordCount(), 3);
  EXPECT_FALSE(set.CanModify());
  std::vector<int32_t> numbers;
  for (set.First(); !set.Eof(); set.Next()) numbers.push_back(set.RecNo());
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3}));
  numbers.clear();
  // Walking back from the last line must give the same numbers in reverse and stop at Bof.
  for (set.Last(); !set.Bof(); set.Prior()) numbers.push_back(set.RecNo());
  EXPECT_EQ(numbers, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_TRUE(set.Locate("Line", platform::Variant::FromString("two"), {}));
  EXPECT_EQ(set.RecNo(), 2);
  EXPECT_FALSE(set.Locate("Line", platform::Variant::FromString("four"), {}));
  // The subclass supplies the values; the base has none.
  EXPECT_TRUE(set.FieldByName("Line")->IsNull());
  // The lines are counted when the set opens.
  set.Values().Add("four");
  EXPECT_EQ(set.RecordCount(), 3);
  set.Close();
  set.Open();
  EXPECT_EQ(set.RecordCount(), 4);
  TLineSet empty(nullptr);
  empty.Open();
  // With no lines both ends are reached at once, so a loop in either direction runs zero times.
  EXPECT_TRUE(empty.Eof());
  EXPECT_TRUE(empty.Bof());
}

TEST(FieldDataLink, TellsItsOwnerOfItsFieldOnly) {
  platform::testing::ToyDataSet data(nullptr, {{"A", platform::ftInteger}, {"B", platform::ftInteger}});
  platform::TDataSource source(nullptr);
  source.SetDataSet(&data);
  TBmxFieldDataLink link;
  std::vector<std::string> heard;
  link.OnActiveChange = [&](platform::TObject*) { heard.push_back("active"); };
  link.OnDataChange = [&](platform::TObject*) { heard.push_back("data"); };
  link.OnUpdateData = [&](platform::TObject*) { heard.push_back("update"); };
  link.SetFieldName("A");
  link.SetDataSource(&source);
  // The name is set but the data set is closed, so there is no field yet; opening it below makes
  // the link find A.
  EXPECT_EQ(link.Field(), nullptr);
  data.Open();
  data.AddRow({platform::Variant(int32_t(1)), platform::Variant(int32_t(2))});
  ASSERT_NE(link.Field(), nullptr);
  EXPECT_EQ(link.Field()->FieldName(), "A");
  heard.clear();

  data.Edit();
  // Cleared after Edit, so that only what the field assignments cause is counted.
  heard.clear();
  data.FieldByName("B")->SetAsInteger(5);
  EXPECT_EQ(heard, std::vector<std::string>{});
  data.FieldByName("A")->SetAsInteger(6);
  EXPECT_EQ(heard, std::vector<std::string>{"data"});
  // Marks the link as changed, so that Post first asks the owner for its value. The mark is gone
  // after that.
  link.Modified();
  data.Post();
  // Entry 0 is the "data" from the assignment to A, as the list was not cleared since; "update"
  // must be the next thing heard.
  EXPECT_EQ(heard[1], "update");
  EXPECT_FALSE(link.IsModified());
  heard.clear();
  link.Reset();
  EXPECT_EQ(heard, std::vector<std::string>{"data"});
  // While the data set is open a name is checked at once, whereas "A" could be set above before
  // there was anything to check it against.
  EXPECT_THROW(link.SetFieldName("Missing"), platform::EDatabaseError);
  data.Close();
  EXPECT_EQ(link.Field(), nullptr);
}

}  // namespace
}  // namespace brenmox::testing
