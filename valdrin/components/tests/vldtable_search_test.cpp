// Record selection of the table component: Filter with its options,
// OnFilterRecord, the find operations, Locate and Lookup, and the choice
// of an index for a search that restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "platform/db/dbconvert.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

class Search : public TableTest {
protected:
  // NAME holds xyz, XYZ, xyzw, abc, Abc-d and a null.
  std::unique_ptr<TVldTable> Names() {
    auto t = MakePeople();
    t->SetIndexName("PK");
    t->Open();
    AddPerson(*t, 1, "xyz");
    AddPerson(*t, 2, "XYZ");
    AddPerson(*t, 3, "xyzw");
    AddPerson(*t, 4, "abc");
    AddPerson(*t, 5, "Abc-d");
    AddPerson(*t, 6, "");
    return t;
  }
};

TEST_F(Search, FilterTextWithItsOptions) {
  struct Case {
    const char* Filter;
    bool CaseInsensitive;
    bool NoPartialCompare;
    std::vector<int32_t> Ids;
  };
  const Case cases[] = {
      {"NAME = 'xyz'", false, false, {1}},
      {"NAME = 'xyz'", true, false, {1, 2}},
      {"NAME = 'xyz*'", false, false, {1, 3}},
      {"NAME = 'xyz*'", false, true, {}},
      {"NAME = 'ABC*'", true, false, {4, 5}},
      {"NAME IS NULL", false, false, {6}},
      {"ID > 2 AND ID < 5", false, false, {3, 4}},
      {"", false, false, {1, 2, 3, 4, 5, 6}},
  };
  auto t = Names();
  for (const Case& c : cases) {
    platform::TFilterOptions options;
    if (c.CaseInsensitive) options.Include(platform::foCaseInsensitive);
    if (c.NoPartialCompare) options.Include(platform::foNoPartialCompare);
    t->SetFiltered(false);
    t->SetFilterOptions(options);
    t->SetFilter(c.Filter);
    t->SetFiltered(true);
    EXPECT_EQ(Ids(*t), c.Ids) << c.Filter << " ci=" << c.CaseInsensitive << " np=" << c.NoPartialCompare;
  }
}

TEST_F(Search, ChangingTheFilterOfAFilteredTableMovesToItsFirstRecord) {
  auto t = Names();
  t->SetFilter("ID >= 2");
  t->SetFiltered(true);
  t->Last();
  t->SetFilter("ID >= 3");
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 3);
  // Unfiltered, the text is only stored.
  t->SetFiltered(false);
  t->Last();
  t->SetFilter("ID = 1");
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 6);
}

TEST_F(Search, OnFilterRecordDecidesAndAnUntouchedAcceptLetsEverythingThrough) {
  auto t = Names();
  t->SetOnFilterRecord([](platform::TDataSet* D, bool& Accept) { Accept = D->FieldByName("ID")->AsInteger() % 2 == 0; });
  t->SetFiltered(true);
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{2, 4, 6}));
  // Together with a filter text, both must accept.
  t->SetFilter("ID > 2");
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{4, 6}));
  t->SetOnFilterRecord([](platform::TDataSet*, bool&) {});
  t->SetFilter("");
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Search, FindOperationsApplyTheFilterOfAnUnfilteredTable) {
  auto t = Names();
  t->SetFilter("NAME = 'xyz*'");
  ASSERT_FALSE(t->Filtered());
  ASSERT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
  ASSERT_TRUE(t->FindNext());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 3);
  EXPECT_FALSE(t->FindNext());
  ASSERT_TRUE(t->FindLast());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 3);
  ASSERT_TRUE(t->FindPrior());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
  EXPECT_FALSE(t->Filtered());
  EXPECT_EQ(t->RecordCount(), 6);
  // The record handler counts too.
  t->SetFilter("");
  t->SetOnFilterRecord([](platform::TDataSet* D, bool& Accept) { Accept = D->FieldByName("ID")->AsInteger() == 5; });
  ASSERT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 5);
}

TEST_F(Search, LocateAndLookupWithCaseInsensitiveAndPartialKeys) {
  struct Case {
    const char* Key;
    bool CaseInsensitive;
    bool Partial;
    int32_t Found;  // 0: none
  };
  const Case cases[] = {
      {"XYZ", false, false, 2}, {"XYZ", true, false, 1}, {"xyzw", false, false, 3}, {"xyz", false, true, 1},
      {"xyzw", false, true, 3}, {"XYZW", true, true, 3},  {"ABC-", true, true, 5},  {"ab", false, true, 4},
      {"AB", false, true, 0},
      {"q", true, true, 0},
  };
  auto t = Names();
  for (const Case& c : cases) {
    platform::TLocateOptions options;
    if (c.CaseInsensitive) options.Include(platform::loCaseInsensitive);
    if (c.Partial) options.Include(platform::loPartialKey);
    t->SetRecNo(6);
    const bool found = t->Locate("NAME", Variant::FromString(c.Key), options);
    EXPECT_EQ(found, c.Found != 0) << c.Key;
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), c.Found ? c.Found : 6) << c.Key;
  }
  // Two key fields, and Lookup, which does not move.
  EXPECT_TRUE(t->Locate("ID;NAME", Variant::FromArray({Variant(int32_t{4}), Variant::FromString("abc")}), {}));
  t->SetRecNo(2);
  EXPECT_EQ(t->Lookup("NAME", Variant::FromString("abc"), "ID").AsInteger(), 4);
  EXPECT_EQ(platform::VarToStr(t->Lookup("ID", Variant(int32_t{3}), "NAME")), "xyzw");
  EXPECT_TRUE(t->Lookup("NAME", Variant::FromString("none"), "ID").IsNull());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 2);
  EXPECT_EQ(t->State(), platform::dsBrowse);
}

TEST_F(Search, ARestartingSearchCostsItsScanOverTheWholeTable) {
  auto t = Table("Numbers");
  t->FieldDefs().Add("A", platform::ftInteger);
  t->IndexDefs().Add("IX_A", "A", {});
  t->CreateTable();
  t->Open();
  Database->StartTransaction();
  for (int32_t i = 0; i < 2000; ++i) {
    t->Append();
    t->FieldByName("A")->SetAsInteger(i);
    t->Post();
  }
  Database->Commit();
  t->Last();
  TVldLocalCursor& cursor = *t->GetHandle();
  TVldTableData& data = *cursor.GetTableData();
  std::vector<uint8_t> key(static_cast<size_t>(cursor.RecordBufferSize));
  const auto choose = [&](int32_t From, bool Restart) {
    cursor.InternalInitRecord(key.data(), false);
    TVldVariant value;
    value.SetDataAsSignedInt32(From);
    cursor.SetFieldValue(value, 0, true, key.data());
    TVldScanSearchConditionArray list;
    TVldScanSearchCondition condition(true);
    condition.SearchCondition = scGreaterEqual;
    condition.KeyRecordBuffer = key.data();
    condition.KeyRecordBufferSize = static_cast<int32_t>(key.size());
    condition.KeyFieldCount = 1;
    condition.IndexID = cursor.IndexDefs->GetIndexDefByName("IX_A")->ObjectID;
    list.AddCondition(condition);
    int32_t first = -1, second = -1;
    data.ChooseScanConditions(0, list, -1, cursor.CurrentRecordID, true, false, first, second, Restart);
    return first == 0;
  };
  // A search that goes on may have less of the table before it; one that
  // restarts has all of it, so the index serves it at least as often, and
  // for some ranges only then.
  bool onlyWhenRestarting = false;
  for (int32_t from = 0; from < 2000; from += 25) {
    const bool restarting = choose(from, true);
    const bool goingOn = choose(from, false);
    EXPECT_TRUE(restarting || !goingOn) << from;
    onlyWhenRestarting = onlyWhenRestarting || (restarting && !goingOn);
  }
  EXPECT_TRUE(onlyWhenRestarting);
}


// A filtered view stepped forward in store order, with rows after the
// current one changed between two steps by another cursor on the same
// table, or the current row by its own: every later step shows the table
// as it is then, in the order and with the values of a fresh walk.
TEST_F(Search, StepsThroughAFilteredViewShowTheTableAsItIsAtEachStep) {
  struct TCase {
    const char* Change;
    int32_t Id;       // the row changed
    const char* Field;  // the field written, or nil to delete the row
    int32_t Value;
  };
  // The 20th visible row is ID 26; rows of V 7 to 9 are hidden.
  const TCase cases[] = {
      {"a value of the next visible row", 30, "NAME", 0},
      {"a row ahead hidden", 31, "V", 9},
      {"a hidden row ahead shown", 37, "V", 1},
      {"a row ahead deleted", 33, nullptr, 0},
      {"a row added", 1000, "V", 2},
      {"the current row rewritten by its own cursor", 26, "NAME", 0},
  };
  using TSeen = std::vector<std::tuple<int32_t, std::string, int32_t>>;
  const auto read = [](TVldTable& T) {
    return TSeen::value_type{T.FieldByName("ID")->AsInteger(), T.FieldByName("NAME")->AsString(),
                             T.FieldByName("V")->AsInteger()};
  };
  int n = 0;
  for (const char* engine : {"DB", "MEMORY"}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.Change);
      const std::string name = "Steps" + std::to_string(n++);
      auto own = Table(name, engine);
      own->FieldDefs().Add("ID", platform::ftInteger, 0, true);
      own->FieldDefs().Add("NAME", platform::ftString, 10);
      own->FieldDefs().Add("V", platform::ftInteger);
      // Without an index the view is walked in store order.
      own->CreateTable();
      own->Open();
      for (int32_t id = 1; id <= 400; ++id) {
        own->Append();
        own->FieldByName("ID")->SetAsInteger(id);
        own->FieldByName("NAME")->SetAsString("n" + std::to_string(id));
        own->FieldByName("V")->SetAsInteger(id % 10);
        own->Post();
      }
      own->SetFilter("V < 7");
      own->SetFiltered(true);
      // Counted, the view marks its rows (as a query's does).
      ASSERT_EQ(own->RecordCount(), 280);
      own->First();
      for (int step = 1; step < 20; ++step) own->Next();
      ASSERT_EQ(own->FieldByName("ID")->AsInteger(), 26);
      auto other = Table(name, engine);
      other->Open();
      TVldTable& writer = c.Id == 26 ? *own : *other;
      if (c.Id == 1000) {
        writer.Append();
        writer.FieldByName("ID")->SetAsInteger(c.Id);
        writer.FieldByName("NAME")->SetAsString("added");
        writer.FieldByName(c.Field)->SetAsInteger(c.Value);
        writer.Post();
      } else {
        if (&writer != own.get()) {
          ASSERT_TRUE(writer.Locate("ID", Variant(c.Id), {}));
        }
        if (!c.Field) {
          writer.Delete();
        } else {
          writer.Edit();
          if (std::string(c.Field) == "NAME") writer.FieldByName("NAME")->SetAsString("changed");
          else writer.FieldByName(c.Field)->SetAsInteger(c.Value);
          writer.Post();
        }
      }
      // What a fresh walk shows after the current row.
      auto fresh = Table(name, engine);
      fresh->Open();
      fresh->SetFilter("V < 7");
      fresh->SetFiltered(true);
      TSeen expected;
      bool after = false;
      for (fresh->First(); !fresh->Eof(); fresh->Next()) {
        if (after) expected.push_back(read(*fresh));
        after = after || fresh->FieldByName("ID")->AsInteger() == 26;
      }
      ASSERT_TRUE(after);
      // 280 visible rows, 20 of them walked before the change.
      const int count = 260 - (c.Id == 31 || c.Id == 33 ? 1 : 0) + (c.Id == 37 || c.Id == 1000 ? 1 : 0);
      // Every other case counts the view again, which marks its rows anew.
      if (n % 2 == 0) {
        EXPECT_EQ(own->RecordCount(), count + 20);
      }
      ASSERT_EQ(own->FieldByName("ID")->AsInteger(), 26);
      TSeen seen;
      for (own->Next(); !own->Eof(); own->Next()) seen.push_back(read(*own));
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(static_cast<int>(seen.size()), count);
      fresh.reset();
      other.reset();
      own.reset();
    }
  }
}

// A filter's comparison of a number with a number leaves out the rows
// where either side is null, whatever the operator; NOT of such a
// comparison lets them through, as a comparison here is never unknown.
// A text field compared with a text (or with NULL) treats a null as a
// value below every text that equals only null, so "S <> 'b'" keeps the
// null rows. The rows must be the same whether an index on the column
// serves the filter or not, on either engine.
TEST_F(Search, FiltersWithNullsGiveTheSameRowsWithAndWithoutAnIndexOnEitherEngine) {
  // ID: N, S -- 1: 1 'a', 2: 2 'b', 3: NULL 'c', 4: 3 NULL, 5: 2 'b', 6: NULL NULL.
  struct Case {
    const char* Filter;
    std::vector<int32_t> Ids;
  };
  const Case cases[] = {
      {"N = 2", {2, 5}},
      {"N <> 2", {1, 4}},
      {"N < 2", {1}},
      {"N <= 2", {1, 2, 5}},
      {"N > 2", {4}},
      {"N >= 2", {2, 4, 5}},
      {"2 > N", {1}},
      {"2 <> N", {1, 4}},
      {"NOT (N = 2)", {1, 3, 4, 6}},
      {"NOT (N < 2)", {2, 3, 4, 5, 6}},
      {"N IN (1, 3)", {1, 4}},
      {"N NOT IN (1, 3)", {2, 5}},
      {"NOT (N IN (1, 3))", {2, 5}},
      {"N IN (NULL, 2)", {2, 5}},
      {"N BETWEEN 2 AND 3", {2, 4, 5}},
      {"N NOT BETWEEN 2 AND 3", {1}},
      {"N BETWEEN 2 AND NULL", {}},
      {"N = NULL", {3, 6}},
      {"N <> NULL", {1, 2, 4, 5}},
      {"N > NULL", {1, 2, 4, 5}},
      {"N < NULL", {}},
      {"N <= NULL", {3, 6}},
      {"NULL < N", {1, 2, 4, 5}},
      {"N IS NULL", {3, 6}},
      {"N IS NOT NULL", {1, 2, 4, 5}},
      {"N > 1 AND N < 3", {2, 5}},
      {"N < 2 OR N > 2", {1, 4}},
      {"S = 'b'", {2, 5}},
      {"S <> 'b'", {1, 3, 4, 6}},
      {"S < 'b'", {1, 4, 6}},
      {"S <= 'b'", {1, 2, 4, 5, 6}},
      {"S > 'b'", {3}},
      {"S >= 'b'", {2, 3, 5}},
      {"'b' > S", {1, 4, 6}},
      {"'b' <> S", {1, 3, 4, 6}},
      {"NOT (S = 'b')", {1, 3, 4, 6}},
      {"NOT (S < 'b')", {2, 3, 5}},
      {"S IN ('a', 'c')", {1, 3}},
      {"S NOT IN ('a', 'c')", {2, 5}},
      {"S BETWEEN 'b' AND 'c'", {2, 3, 5}},
      {"S NOT BETWEEN 'b' AND 'c'", {1}},
      {"S LIKE '%b%'", {2, 5}},
      {"S NOT LIKE '%b%'", {1, 3, 4, 6}},
      {"S LIKE 'b%'", {2, 5}},
      {"S NOT LIKE 'b%'", {1, 3, 4, 6}},
      {"S = NULL", {4, 6}},
      {"S <> NULL", {1, 2, 3, 5}},
      {"S > NULL", {1, 2, 3, 5}},
      {"S <= NULL", {4, 6}},
      {"S >= 'b' AND N IS NULL", {3}},
  };
  // Indexes on N and S, if any, of these options; a case-insensitive
  // index serves only a filter that ignores case (all texts here are
  // lower case, so that changes no answer).
  struct Indexes {
    const char* Name;
    bool Made;
    platform::TIndexOptions Options;
    bool CaseInsensitive;
  };
  const Indexes indexes[] = {{"without indexes", false, {}, false},
                             {"ascending indexes", true, {}, false},
                             {"descending indexes", true, {platform::ixDescending}, false},
                             {"case-insensitive indexes", true, {platform::ixCaseInsensitive}, true}};
  for (const char* database : {"DB", "MEMORY"})
    for (const Indexes& index : indexes) {
      const bool indexed = index.Made;
      SCOPED_TRACE(std::string(database) + " " + index.Name);
      auto t = Table("Nulls", database);
      t->FieldDefs().Add("ID", platform::ftInteger, 0, true);
      t->FieldDefs().Add("N", platform::ftInteger);
      t->FieldDefs().Add("S", platform::ftString, 10);
      t->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
      if (indexed) {
        t->IndexDefs().Add("IX_N", "N", index.Options);
        t->IndexDefs().Add("IX_S", "S", index.Options);
      }
      t->CreateTable();
      t->Open();
      const std::tuple<int32_t, const char*, const char*> rows[] = {
          {1, "1", "a"}, {2, "2", "b"}, {3, nullptr, "c"}, {4, "3", nullptr}, {5, "2", "b"}, {6, nullptr, nullptr}};
      for (const auto& [id, n, s] : rows) {
        t->Append();
        t->FieldByName("ID")->SetAsInteger(id);
        if (n) t->FieldByName("N")->SetAsString(n);
        if (s) t->FieldByName("S")->SetAsString(s);
        t->Post();
      }
      for (const char* order : {"PK", "IX_N", "IX_S"}) {
        if (!indexed && order != std::string("PK")) continue;
        t->SetIndexName(order);
        for (const Case& c : cases) {
          t->SetFiltered(false);
          platform::TFilterOptions options;
          if (index.CaseInsensitive) options.Include(platform::foCaseInsensitive);
          t->SetFilterOptions(options);
          t->SetFilter(c.Filter);
          t->SetFiltered(true);
          std::vector<int32_t> ids = Ids(*t);
          std::sort(ids.begin(), ids.end());
          EXPECT_EQ(ids, c.Ids) << c.Filter << " in the order of " << order;
        }
      }
      t->Close();
      t->DeleteTable();
    }
}

}  // namespace
}  // namespace valdrin
