// Filters, finds, Locate and Lookup of the data set on a real table,
// compared with a linear search over the rows the test wrote; values that
// hold quotes stay values; a Locate leaves what a filter shows as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "brenmox/access/tests/bmxjobscript.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using bmxdataset::TBmxTable;

// Searches a table of ten known people through filters, finds, Locate, Lookup, ranges and Replace,
// and compares the results with a plain search over the same rows in memory. SetUp writes kPeople
// to the table; each test then gets its own closed table object from Table() and may set filter
// and index before opening it. Names() gives the expected names from the model, Shown() those the
// data set really shows. A change to kPeople changes both sides, but some tests also name single
// people and quantities.
struct TSearchPerson {
  std::string Name;
  std::string City;  // empty: null
  int32_t Qty;
};

// Quantities and exact names are unique, and tests use both to identify a row. "Smith" and "SMITH"
// differ only in case, two cities are null, the quantities 2 and 11 are missing on purpose of the
// gaps they leave, and two names hold quotes that would end a text literal if pasted into a
// condition.
const std::vector<TSearchPerson> kPeople = {
    {"Smith", "Bonn", 3},      {"smithers", "Koeln", 8},   {"O'Brien", "Bonn", 5},   {"Jones", "", 9},
    {"Smyth", "Ulm", 1},       {"Miller", "Koeln", 12},    {"x' or 'a'='a", "Ulm", 7}, {"SMITH", "Bonn", 4},
    {"Brown", "", 6},          {"Schmidt", "Ulm", 10},
};

// A call that throws nothing gives "(no exception)", so a refusal that fails to come shows up as a
// wrong text.
std::string SearchMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

class DataSetSearch : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    auto t = Table();
    t->FieldDefsBmx().Add("Name", dtString, false, 20);
    t->FieldDefsBmx().Add("City", dtString, false, 20);
    t->FieldDefsBmx().Add("Qty", dtInteger);
    t->IndexDefs().Add("ByName", "Name", {});
    t->IndexDefs().Add("ByQty", "Qty", {});
    t->CreateTable();
    t->Open();
    for (const TSearchPerson& p : kPeople) {
      t->Append();
      t->FieldByName("Name")->SetAsString(p.Name);
      // An empty city is not assigned at all, which leaves the field null. The searches for a null
      // city depend on it to find Jones and Brown.
      if (!p.City.empty()) t->FieldByName("City")->SetAsString(p.City);
      t->FieldByName("Qty")->SetAsInteger(p.Qty);
      t->Post();
    }
  }
  // The table is returned closed, and its database name is the directory itself. Callers own it
  // and open it when their settings are made.
  std::unique_ptr<TBmxTable> Table() {
    auto t = std::make_unique<TBmxTable>(nullptr);
    t->SetDatabaseName(Path);
    t->SetTableName("People");
    return t;
  }
  // The names the data set shows, in its order.
  static std::vector<std::string> Shown(TBmxTable& T) {
    std::vector<std::string> out;
    for (T.First(); !T.Eof(); T.Next()) out.push_back(T.FieldByName("Name")->AsString());
    return out;
  }
  // The result is in the order of kPeople, which is the order of writing. Tests whose table may
  // show another order sort both sides first.
  static std::vector<std::string> Names(const std::function<bool(const TSearchPerson&)>& Keep) {
    std::vector<std::string> out;
    for (const TSearchPerson& p : kPeople)
      if (Keep(p)) out.push_back(p.Name);
    return out;
  }

  platform::testing::ScratchDir Dir;
  std::string Path;
};

platform::Variant SearchText(const std::string& Text) { return platform::Variant::FromString(Text); }

// The model of a text comparison. A partial match means that Want is a prefix: "sm" against
// "Smith" without case compares "SM" with the first two characters of "SMITH". A Have shorter than
// Want does not match.
bool SearchMatches(const std::string& Have, const std::string& Want, bool Partial, bool NoCase) {
  std::string a = Have, b = Want;
  if (NoCase) {
    a = platform::AnsiUpperCase(a);
    b = platform::AnsiUpperCase(b);
  }
  return Partial ? a.compare(0, b.size(), b) == 0 : a == b;
}

TEST_F(DataSetSearch, LocateAndLookupAgreeWithALinearSearch) {
  struct TCase {
    std::string Fields;
    platform::Variant Values;
    platform::TLocateOptions Options;
  };
  const platform::Variant null = platform::Variant::Null();
  // Hits, misses and values that look like conditions. "' or 1=1 or '" is nobody's name, so a find
  // would mean the value had been read as an expression. Ulm with 8 misses although both values
  // occur, in different rows. Blanks around the field names are to be ignored, and a null value is
  // to find null fields: alone it fits Jones and Brown, with 6 only Brown.
  const std::vector<TCase> cases = {
      {"Name", SearchText("Smith"), {}},
      {"Name", SearchText("smith"), {platform::loCaseInsensitive}},
      {"Name", SearchText("Smi"), {platform::loPartialKey}},
      {"Name", SearchText("sm"), {platform::loPartialKey, platform::loCaseInsensitive}},
      {"Name", SearchText("O'Brien"), {}},
      {"Name", SearchText("x' or 'a'='a"), {}},
      {"Name", SearchText("' or 1=1 or '"), {}},
      {"Name", SearchText("Nobody"), {}},
      {"City;Qty", platform::VarArrayOf({SearchText("Koeln"), platform::Variant(12)}), {}},
      {" City ; Qty ", platform::VarArrayOf({SearchText("Ulm"), platform::Variant(7)}), {}},
      {"City;Qty", platform::VarArrayOf({SearchText("Ulm"), platform::Variant(8)}), {}},
      {"City", null, {}},
      {"City;Qty", platform::VarArrayOf({null, platform::Variant(6)}), {}},
  };
  auto t = Table();
  t->Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fields + " " + platform::WideToAnsi(platform::VarToWideStr(c.Values.IsArray() ? c.Values.AsArray()[0] : c.Values)));
    const bool partial = c.Options.Contains(platform::loPartialKey);
    const bool noCase = c.Options.Contains(platform::loCaseInsensitive);
    // A single value becomes a list of one, so that the model below can use values[0] in both
    // forms.
    std::vector<platform::Variant> values =
        c.Values.IsArray() ? c.Values.AsArray() : std::vector<platform::Variant>{c.Values};
    const bool byCity = c.Fields.find("City") != std::string::npos;
    // The linear search: either the name alone under the options, or the city with an optional
    // quantity. A null value fits exactly the rows written without a city.
    auto fits = [&](const TSearchPerson& p) {
      if (!byCity) return SearchMatches(p.Name, platform::VarToStr(values[0]), partial, noCase);
      const bool cityOk = values[0].IsNull() ? p.City.empty() : p.City == platform::VarToStr(values[0]);
      return cityOk && (values.size() < 2 || p.Qty == platform::VarToInt64(values[1]));
    };
    const std::vector<std::string> want = Names(fits);
    const bool found = t->Locate(c.Fields, c.Values, c.Options);
    ASSERT_EQ(found, !want.empty());
    if (!found) continue;
    const std::string at = t->FieldByName("Name")->AsString();
    // Any fitting record will do, since several may fit: "smith" without case fits both Smith and
    // SMITH.
    EXPECT_NE(std::find(want.begin(), want.end(), at), want.end()) << at;
  }
  // Lookup takes no options: the values compare whole and with case. It
  // leaves the active record where it was.
  ASSERT_TRUE(t->Locate("Name", SearchText("Brown"), {}));
  for (const TCase& c : cases) {
    std::vector<platform::Variant> values =
        c.Values.IsArray() ? c.Values.AsArray() : std::vector<platform::Variant>{c.Values};
    const bool byCity = c.Fields.find("City") != std::string::npos;
    // The first fitting row in the order of writing is the one expected: for a null city that is
    // Jones, not Brown. The options are left out, so "smith", "Smi" and "sm" fit nobody here.
    const auto row = std::find_if(kPeople.begin(), kPeople.end(), [&](const TSearchPerson& p) {
      if (!byCity) return p.Name == platform::VarToStr(values[0]);
      const bool cityOk = values[0].IsNull() ? p.City.empty() : p.City == platform::VarToStr(values[0]);
      return cityOk && (values.size() < 2 || p.Qty == platform::VarToInt64(values[1]));
    });
    // Two result fields come back as an array in the order named; a miss gives a plain Null.
    const platform::Variant looked = t->Lookup(c.Fields, c.Values, "Name;Qty");
    if (row == kPeople.end()) {
      EXPECT_TRUE(looked.IsNull()) << c.Fields;
      continue;
    }
    ASSERT_TRUE(looked.IsArray()) << c.Fields;
    EXPECT_EQ(platform::VarToStr(looked.AsArray()[0]), row->Name);
    EXPECT_EQ(platform::VarToInt64(looked.AsArray()[1]), row->Qty);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "Brown");
  }
}

// A Locate of a whole-number key of an index searches the index; the same
// Locate on a data set without indexes marks. Both agree with the model.
TEST_F(DataSetSearch, IndexedAndMarkingLocateAgree) {
  auto indexed = Table();
  indexed->Open();
  TTestTable marking(nullptr);
  marking.SetDatabaseName(Path);
  marking.TableName = "People";
  marking.Open();
  // Runs past both ends of the stored quantities 1 to 12 and through the gaps 2 and 11, so misses
  // below, between and above the keys are covered.
  for (int32_t qty = -1; qty <= 13; ++qty) {
    SCOPED_TRACE(qty);
    const std::vector<std::string> want = Names([&](const TSearchPerson& p) { return p.Qty == qty; });
    for (TBmxDataSet* d : {static_cast<TBmxDataSet*>(indexed.get()), static_cast<TBmxDataSet*>(&marking)}) {
      const bool found = d->Locate("Qty", platform::Variant(qty), {});
      ASSERT_EQ(found, !want.empty());
      if (found) EXPECT_EQ(d->FieldByName("Qty")->AsInteger(), qty);
      // One result field gives the value itself, not an array. As quantities are unique, the
      // expected list holds at most this one name.
      const platform::Variant name = d->Lookup("Qty", platform::Variant(qty), "Name");
      if (want.empty()) EXPECT_TRUE(name.IsNull());
      else EXPECT_EQ(std::vector<std::string>{platform::VarToStr(name)}, want);
    }
  }
  // Under a range or a filter the index is not used: the result stays
  // inside what the data set shows.
  indexed->SetFilter("Qty < 5");
  indexed->SetFiltered(true);
  // Miller has 12 and exists, but the filter hides him; a search that went straight to the index
  // would find him.
  EXPECT_FALSE(indexed->Locate("Qty", platform::Variant(12), {}));
  EXPECT_TRUE(indexed->Locate("Qty", platform::Variant(4), {}));
  indexed->SetFiltered(false);
  indexed->SetIndexName("ByQty");
  // The range runs on the active index, so ByQty is set first. Its upper end belongs to it: 5 is
  // found, 12 is not.
  indexed->SetRange({platform::Variant(0)}, {platform::Variant(5)});
  EXPECT_FALSE(indexed->Locate("Qty", platform::Variant(12), {}));
  EXPECT_TRUE(indexed->Locate("Qty", platform::Variant(5), {}));
  indexed->CancelRange();
  EXPECT_TRUE(indexed->Locate("Qty", platform::Variant(12), {}));
}

TEST_F(DataSetSearch, LocateNamesOnlyFieldsOfTheDataSet) {
  auto t = Table();
  t->Open();
  EXPECT_EQ(SearchMessageOf([&] { t->Locate("Nope", platform::Variant(1), {}); }), "Field 'Nope' not found");
  // The list is split at the semicolon and the rest is looked up as one field name. It is refused
  // as a name and so never becomes part of a condition.
  EXPECT_EQ(SearchMessageOf([&] { t->Locate("Name;Qty) or (1", platform::VarArrayOf({platform::Variant(1), platform::Variant(2)}), {}); }),
            "Field 'Qty) or (1' not found");
  EXPECT_EQ(SearchMessageOf([&] { t->Locate("", platform::Variant(1), {}); }), "Field '' not found");
  EXPECT_EQ(platform::WideToAnsi(BmxFieldReference("Qty")), "$Qty");
  // A name with a blank needs the braces. A brace or quote inside a name, or an empty name, is
  // refused instead of written into the reference.
  EXPECT_EQ(platform::WideToAnsi(BmxFieldReference("Net Price")), "${Net Price}");
  for (const char* bad : {"a}b", "a'b", "", "a\"b"})
    EXPECT_NE(SearchMessageOf([&] { BmxFieldReference(bad); }), "(no exception)") << bad;
}

TEST_F(DataSetSearch, ALocateLeavesWhatTheFilterShows) {
  for (const bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler);
    auto t = Table();
    t->SetFilter("Qty > 4");
    t->SetFiltered(true);
    // The handler works on top of the condition. A null city reads as an empty text, which is not
    // "Ulm", so Jones and Brown stay: seven people pass without the handler, five with it.
    if (withHandler)
      t->SetOnFilterRecord([](platform::TDataSet* D, bool& Accept) { Accept = D->FieldByName("City")->AsString() != "Ulm"; });
    t->Open();
    const std::vector<std::string> want =
        Names([&](const TSearchPerson& p) { return p.Qty > 4 && (!withHandler || p.City != "Ulm"); });
    std::vector<std::string> shown = Shown(*t);
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> sortedWant = want;
    std::sort(sortedWant.begin(), sortedWant.end());
    ASSERT_EQ(shown, sortedWant);
    // One Locate after another: each lands on its own record, inside the
    // filter, and the filter shows the same records afterwards.
    for (const char* name : {"Miller", "O'Brien", "smithers", "Miller"}) {
      ASSERT_TRUE(t->Locate("Name", SearchText(name), {})) << name;
      EXPECT_EQ(t->FieldByName("Name")->AsString(), name);
    }
    EXPECT_FALSE(t->Locate("Name", SearchText("Smith"), {}));  // outside the filter
    // The count has to include the effect of the handler as well as that of the condition.
    EXPECT_EQ(t->RecordCount(), static_cast<int32_t>(want.size()));
    shown = Shown(*t);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, sortedWant);
    // Switching Filtered off brings all ten back, so the handler is out of play too.
    t->SetFiltered(false);
    EXPECT_EQ(Shown(*t).size(), kPeople.size());
  }
}

TEST_F(DataSetSearch, FindsFollowTheConditionWhileFilteredIsOff) {
  auto t = Table();
  t->Open();
  // Nothing reaches the engine while Filtered is off: a condition that does
  // not compile fails only when a find sends it.
  t->SetFilter("Qty >>> ");
  EXPECT_NE(SearchMessageOf([&] { t->FindFirst(); }).find("Setting filter"), std::string::npos);
  t->SetFilter("Qty >= 8");
  const std::vector<std::string> want = Names([](const TSearchPerson& p) { return p.Qty >= 8; });
  std::vector<std::string> found;
  for (bool ok = t->FindFirst(); ok; ok = t->FindNext()) found.push_back(t->FieldByName("Name")->AsString());
  // Compared without sorting: with no index chosen the finds go through the records in the order
  // they were written: smithers, Jones, Miller, Schmidt.
  EXPECT_EQ(found, want);
  ASSERT_TRUE(t->FindLast());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), want.back());
  // One step back from Schmidt, the last match, is Miller.
  ASSERT_TRUE(t->FindPrior());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), want[want.size() - 2]);
  // Every record stays visible.
  EXPECT_EQ(Shown(*t).size(), kPeople.size());
  // With Filtered on the finds walk the shown records.
  t->SetFiltered(true);
  ASSERT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("Name")->AsString(), want.front());
  // An invalid condition set while filtered fails at once.
  EXPECT_NE(SearchMessageOf([&] { t->SetFilter("Qty >>> "); }).find("Setting filter"), std::string::npos);
}

TEST_F(DataSetSearch, AFilteredTableOpensFilteredInItsIndexOrder) {
  for (const char* index : {"", "ByName"}) {
    SCOPED_TRACE(index);
    auto t = Table();
    t->SetFilter("City = 'Bonn'");
    t->SetFiltered(true);
    t->SetIndexName(index);
    t->Open();
    std::vector<std::string> want = Names([](const TSearchPerson& p) { return p.City == "Bonn"; });
    std::vector<std::string> shown = Shown(*t);
    // Both sides are sorted, so this compares which records are shown, for the record order and
    // for the index alike.
    std::sort(shown.begin(), shown.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
  }
}

TEST_F(DataSetSearch, BookmarksCompareInTheOrderShown) {
  auto t = Table();
  t->SetIndexName("ByName");
  t->Open();
  EXPECT_EQ(t->CompareBookmarks({}, {}), 0);
  t->First();
  const platform::TBookmark first = t->GetBookmark();
  t->Last();
  const platform::TBookmark last = t->GetBookmark();
  // An empty bookmark ranks after one that names a record, and two empty ones are equal.
  EXPECT_EQ(t->CompareBookmarks({}, first), 1);
  EXPECT_EQ(t->CompareBookmarks(first, {}), -1);
  EXPECT_EQ(t->CompareBookmarks(first, last), -1);
  EXPECT_EQ(t->CompareBookmarks(last, first), 1);
  EXPECT_EQ(t->CompareBookmarks(last, last), 0);
}

TEST_F(DataSetSearch, ReplaceSetsEveryRecordThatMeetsTheCondition) {
  auto t = Table();
  t->Open();
  // Refused before a record is touched: the last loop compares with the quantities first written,
  // and an increase by one would show there.
  EXPECT_EQ(SearchMessageOf([&] { t->Replace("", "Qty,City", "Qty + 1"); }),
            "Number of fields differs from number of expressions");
  // A comma inside quotes belongs to its expression.
  EXPECT_EQ(SearchMessageOf([&] { t->Replace("", "City", "'a,b', 'c'"); }),
            "Number of fields differs from number of expressions");
  // The comma in 'x, y' is part of the text, so this makes two expressions for two fields. Five
  // people have more than 6.
  const int32_t changed = t->Replace("$Qty > 6", "Qty,City", "$Qty * 10,'x, y'");
  const int32_t want = static_cast<int32_t>(Names([](const TSearchPerson& p) { return p.Qty > 6; }).size());
  EXPECT_EQ(changed, want);
  for (t->First(); !t->Eof(); t->Next()) {
    const std::string name = t->FieldByName("Name")->AsString();
    const auto row = std::find_if(kPeople.begin(), kPeople.end(), [&](const TSearchPerson& p) { return p.Name == name; });
    ASSERT_NE(row, kPeople.end());
    // Names are not changed by the Replace, so they still lead to the original row. Miller goes
    // from 12 to 120; a second visit to a changed record, which still meets the condition, would
    // give 1200.
    EXPECT_EQ(t->FieldByName("Qty")->AsInteger(), row->Qty > 6 ? row->Qty * 10 : row->Qty) << name;
    EXPECT_EQ(t->FieldByName("City")->AsString(), row->Qty > 6 ? "x, y" : row->City) << name;
  }
}

TEST_F(DataSetSearch, ConditionsAreJudgedOnTheActiveRecord) {
  // Stands in for the evaluation and records its calls, so the test decides the answer. Declared
  // before the table, it is destroyed after it.
  TScriptedJobInterface job;
  auto t = Table();
  t->Open();
  ASSERT_TRUE(t->Locate("Name", SearchText("Miller"), {}));
  // An answer of 0 means the condition holds, 1 that it does not; the negative answer further down
  // becomes an exception that quotes the condition.
  job.ConditionAnswer = 0;
  EXPECT_TRUE(t->IsConditionValid(u"$Qty = 12"));
  job.ConditionAnswer = 1;
  EXPECT_FALSE(t->IsConditionValid(u"$Qty < 12"));
  ASSERT_EQ(job.Calls.size(), 2u);
  // The condition is evaluated on the handle of this very table, and thereby on its active record,
  // Miller.
  EXPECT_EQ(job.Calls[0].Tables, std::vector<int16_t>{t->Handle()});
  job.ConditionAnswer = -7;
  EXPECT_NE(SearchMessageOf([&] { t->IsConditionValid(u"$Qty = 1"); }).find("Evaluating condition '$Qty = 1'"),
            std::string::npos);
  // A condition that does not compile is refused before it is evaluated.
  job.Calls.clear();
  EXPECT_NE(SearchMessageOf([&] { t->IsConditionValid(u"$Qty = = 1"); }).find("Evaluating condition '$Qty = = 1'"),
            std::string::npos);
  EXPECT_TRUE(job.Calls.empty());
}

}  // namespace
}  // namespace brenmox::testing
