/*
 * Runs restructures of tables (AlterTable) against a real database directory and checks that
 * records, memos, blobs, indexes, relation tables and full-text indexes come through, or stay as
 * they were when the restructure fails. The usual path is to read the current definition into
 * field specs, edit them, alter the table in its slot, and compare what is read back with rows
 * noted beforehand. FieldNo in a spec ties it to the column whose data it takes over. Failures are
 * brought about by a progress callback or by the session's RestructureStepHook, which gets a step
 * number and stops the restructure with a non-zero return. The last test kills a forked process at
 * such a step and opens what is left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;
using TRows = std::vector<std::vector<std::string>>;

// The fill uses kRecords - 3 = 37 as the modulus for names, so 40 records give 37 different names
// and three of them occur twice.
constexpr int32_t kRecords = 40;

// A table of names, amounts, memos and blobs with a user index on the
// name, and the model of what it holds.
class Restructure : public ::testing::Test {
protected:
  // ASSERT macros leave only the function they stand in, but gtest does not run a test body after
  // a fatal failure in SetUp, so the tests can rely on Slot, Model and Files being filled.
  void SetUp() override {
    std::filesystem::create_directories(F.Path("db"));
    ASSERT_EQ(S.Open(F.Path("db")), 0);
    const std::vector<TBmxFieldSpec> columns = {FieldSpec("Name", bctString, 20), FieldSpec("Amount", bctLongInt),
                                                FieldSpec("Note", bctMemo), FieldSpec("Pic", bctBlob)};
    ASSERT_EQ(S->CreateTable(u"Orders", "", temNone, u"", 0, 100, columns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
    Slot = S->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(Slot, 0);
    ASSERT_GE(S.Table(Slot)->CreateIndex("ByName", "${Name}", false, 100, nullptr), 0);
    // The index exists before the first record, so each Post below has to enter its record there
    // as well.
    TBmxAccessor a(S.Handle, uint16_t(Slot), "Test_Fill");
    // Names are (i * 7) % 37: i = 0 and i = 37 both give "n0", as do the pairs 1 and 38, 2 and 39.
    // The tests look up rows 5 and 7, "n35" and "n12", which occur once and so have one right
    // record number.
    for (int32_t i = 0; i < kRecords; ++i) {
      // Names repeat, so that a unique key over them cannot be had.
      const std::string name = "n" + std::to_string((i * 7) % (kRecords - 3));
      const std::string amount = std::to_string(i * 11);
      // Lengths grow with i, so records differ in size: memos carry 0 to 507 filler characters,
      // blobs are 3 to 1134 bytes. The smallest blob is thus still longer than its two type bytes.
      const std::string note = "memo " + std::to_string(i) + std::string(std::size_t(i * 13), 'm');
      // A blob's first two bytes are its type.
      const std::string pic = std::string(std::size_t(i * 29 + 3), char(i + 1));
      ASSERT_EQ(a.Append(), 0);
      ASSERT_EQ(a.SetAsStringA(1, name, false), 0);
      ASSERT_EQ(a.SetAsStringA(2, amount, false), 0);
      ASSERT_EQ(a.SetMemo(3, note), 0);
      ASSERT_EQ(a.SetBlob(4, pic), 0);
      ASSERT_EQ(a.Post(), 0);
      Model.push_back({name, amount, note, pic});
    }
    // Taken after the table, its index and its records exist, so a later comparison shows a
    // missing file as well as one left over.
    Files = FileSet();
  }

  // Bare file names, sorted by the set, so two snapshots compare equal whatever order the
  // directory is listed in.
  std::set<std::string> FileSet() const {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(F.Path("db"))) files.insert(e.path().filename().string());
    return files;
  }

  // Every record: the columns' texts, memos and blobs read as such.
  TRows Records() {
    TRows rows;
    // Fetched on each call, since a restructure changes the columns and their types; the loop
    // below takes both from the current definition.
    TBmxRelation* relation = S->GetRelation(Slot);
    TBmxAccessor a(S.Handle, uint16_t(Slot), "Test_Read");
    // Rows are compared with Model position by position, so this walk has to deliver the records
    // in the order they were appended.
    a.SetAccess(NummerZgr, 0);
    // A negative return from First or Next ends the walk, so an empty table gives no rows. An
    // error in mid-walk would end it too and show up as too few rows.
    for (int16_t r = a.First(); r >= 0 && a.IsValidRecord(); r = a.Next()) {
      std::vector<std::string> row;
      for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
        std::string text;
        // The limit of 1 << 20 bytes is far above the longest memo or blob of the fill, so nothing
        // is cut off before the comparison.
        if (relation->GetDataType(c) == bctMemo)
          a.GetMemo(c, text, 1 << 20);
        else if (relation->GetDataType(c) == bctBlob)
          a.GetBlob(c, text, 1 << 20);
        else
          a.GetAsStringA(c, text);
        row.push_back(text);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Finds a record through the user index that sits on column `column`.
  int32_t LocateByName(const std::string& name) {
    // Gives the record number, or a negative value when the index is missing, cannot be selected
    // or does not hold the name. Record numbers start at 1 and Model at 0, so Model[5] is expected
    // at 6. The index keeps its name "ByName" even after its column is renamed, which is why it
    // can be looked up by a fixed name.
    TBmxRelation* relation = S->GetRelation(Slot);
    const int16_t index = relation->GetIndexNo("ByName");
    if (index < 0) return index;
    TBmxAccessor a(S.Handle, uint16_t(Slot), "Test_Locate");
    if (a.SetAccess(IndexZgr, index) < 0) return -1;
    if (a.LocateRecord(uint8_t(index), platform::AnsiToWide(name), u';') < 0) return -1;
    return a.GetRecordNo();
  }

  // The table's present definition as input for Alter. Passed on unchanged it asks for a rebuild
  // with the same columns; the tests edit the copy to add, rename, retype or drop some.
  std::vector<TBmxFieldSpec> Same() {
    std::vector<TBmxFieldSpec> specs;
    TBmxRelation* relation = S->GetRelation(Slot);
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      TBmxFieldSpec spec{};
      relation->GetFieldSpec(c, spec);
      // The number of the existing column, counted from 1. It lets a renamed spec still find its
      // old data, since the name no longer tells.
      spec.FieldNo = int16_t(c);
      specs.push_back(spec);
    }
    return specs;
  }

  // Uses the same level 0 and the same 100 as CreateTable in SetUp, so a test changes nothing but
  // what it passes in. Returns AlterTable's code: 0 for success, negative for a failure.
  int16_t Alter(const std::vector<TBmxFieldSpec>& specs, const TBmxNamedDefs* keys = nullptr,
                const TBmxProgressFunc& progress = nullptr) {
    return S->AlterTable(Slot, "", temNone, u"", 0, 100, specs, keys, nullptr, nullptr, progress);
  }

  // F must stay declared before S: S is constructed from F.Manager, and as members are destroyed
  // in reverse order, the session goes before the manager it uses.
  TDbFixture F;
  TDbSession S{F.Manager};
  // Where the session holds the table. The tests go on using it after Alter, so they also check
  // that the altered table sits in the same slot as the old one.
  int16_t Slot = 0;
  // Model[i] is the expected text of record i + 1, one string for each column in column order.
  TRows Model;
  // The directory as SetUp left it, for tests that expect the same files afterwards.
  std::set<std::string> Files;
};

// The cases build on each other: each one alters the table the previous one left, and Model is
// carried along. Their order matters, as the edits address columns by position.
TEST_F(Restructure, LayoutChangesKeepEveryRecord) {
  // Specs turns the current definition into the new one, and Row makes the same change to a row of
  // the model. The two must agree, or the comparison fails although the restructure was right.
  struct TCase {
    const char* What;
    std::function<std::vector<TBmxFieldSpec>(std::vector<TBmxFieldSpec>)> Specs;
    std::function<std::vector<std::string>(std::vector<std::string>)> Row;
  };
  const std::vector<TCase> cases = {
      {"added column",
       [](auto s) {
         s.push_back(FieldSpec("Extra", bctLongInt));
         return s;
       },
       [](auto r) {
         // Records that existed before the column are expected to read "0" in it, not an empty
         // text.
         r.push_back("0");
         return r;
       }},
      {"renamed column",
       [](auto s) {
         // Name is a plain character array and copy_n brings no terminator. Clearing it first ends
         // the new name and removes what a longer old name would leave behind.
         std::fill(std::begin(s[0].Name), std::end(s[0].Name), '\0');
         std::copy_n("Customer", 8, s[0].Name);
         return s;
       },
       [](auto r) { return r; }},
      {"retyped column",
       [](auto s) {
         // This spec is built anew, so the FieldNo set by Same is lost; the last argument, 2, is
         // the number of the column it replaces. The values are at most "429", which fits into 12
         // characters, so the texts stay the same and Row has nothing to change.
         s[1] = FieldSpec("Amount", bctString, 12, {}, 2);
         return s;
       },
       [](auto r) { return r; }},
      {"dropped column",
       [](auto s) {
         // Leaving a column's spec out is what drops it. Position 1 is Amount here, as "Extra" was
         // added at the end, and Row removes the same position.
         s.erase(s.begin() + 1);
         return s;
       },
       [](auto r) {
         r.erase(r.begin() + 1);
         return r;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(Alter(c.Specs(Same())), 0) << S->GetServices()->GetLastErrorMsg();
    // The model follows only after Alter succeeded, and the next case starts from the changed
    // rows.
    for (auto& row : Model) row = c.Row(row);
    EXPECT_EQ(Records(), Model);
    // The user index moved along under the column's new name.
    EXPECT_EQ(LocateByName(Model[5][0]), 6);
    // "~rders.dat" is the new data file before it takes the table's name, with the first letter
    // replaced by "~". Neither it nor a "~Orders.dat" may remain after success.
    EXPECT_EQ(FileSet().count("~rders.dat"), 0u);
    EXPECT_EQ(FileSet().count("~Orders.dat"), 0u);
  }
  // The sum of the four cases: one column added and one dropped leaves four, and the first keeps
  // the name from the second case.
  EXPECT_EQ(S->GetRelation(Slot)->GetFieldName(1), "Customer");
  EXPECT_EQ(S->GetRelation(Slot)->GetColumnCount(), 4);
}

// Whatever stops a restructure, the old table stays with its records, its
// index and its files; the next restructure then goes through.
TEST_F(Restructure, AFailedRestructureChangesNothing) {
  // Reads through the same Slot and the same index as before, so it shows that the old table is
  // still open and usable, not merely present on disk. It runs after each failure, and every
  // further attempt starts from the table it has just checked.
  auto unchanged = [&]() {
    EXPECT_EQ(Records(), Model);
    EXPECT_EQ(LocateByName(Model[7][0]), 8);
    EXPECT_EQ(FileSet(), Files);
    EXPECT_EQ(S->GetRelation(Slot)->GetRights(), 15);
  };
  // A unique key the records do not meet.
  {
    // Records 1 and 38 are both called "n0", so the key cannot be built and -30 comes back.
    TBmxNamedDefs keys;
    keys.Add(std::make_unique<TBmxCandidateKeyDef>("uName", "Name", false));
    EXPECT_EQ(Alter(Same(), &keys), -30);
    unchanged();
  }
  // A cancel from the progress callback.
  {
    // The cancel waits for the third call and for progress above zero, so that it comes when work
    // is under way and not at the very start. Any later call that qualifies would cancel as well.
    int32_t calls = 0;
    EXPECT_EQ(Alter(Same(), nullptr, [&](int32_t done, int32_t) -> int16_t { return ++calls > 2 && done > 0 ? 1 : 0; }),
              -114);
    unchanged();
  }
  // A failure at each step, up to the one after the new files took the
  // name.
  for (int32_t failing = 1; failing <= 8; ++failing) {
    SCOPED_TRACE(failing);
    // The hook's own return value has to come back from AlterTable and be kept as the session's
    // last error. The step is captured by value, and each round replaces the hook of the round
    // before.
    S->RestructureStepHook = [failing](int32_t step) -> int16_t { return step == failing ? -3 : 0; };
    EXPECT_EQ(Alter(Same()), -3);
    EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -3);
    unchanged();
  }
  // Without this the hook of the last round would still stop the next restructure at step 8.
  S->RestructureStepHook = nullptr;
  auto specs = Same();
  specs.push_back(FieldSpec("Extra", bctLongInt));
  ASSERT_EQ(Alter(specs), 0);
  // Only the number of records is compared, since the rows now have a fifth text that Model lacks.
  EXPECT_EQ(Records().size(), Model.size());
}

// A key of the new definition that an index of the table already has (a
// table restructured with its own definitions) is made once, by the key.
TEST_F(Restructure, AKeyOfTheSameNameAsAnIndexIsMadeOnce) {
  // Amounts are i * 11 and thus all different, so a unique index over them can be built, unlike
  // one over the names.
  ASSERT_GE(S.Table(Slot)->CreateIndex("ByAmount", "${Amount}", true, 100, nullptr), 0);
  TBmxNamedDefs keys;
  // Same name and same column as the index above: carrying the index over and also building the
  // key would make "ByAmount" twice.
  keys.Add(std::make_unique<TBmxCandidateKeyDef>("ByAmount", "Amount", true));
  ASSERT_EQ(Alter(Same(), &keys), 0);
  EXPECT_EQ(Records(), Model);
  TBmxRelation* relation = S->GetRelation(Slot);
  // Only that the name is found is checked, as the index may get another number in the rebuilt
  // table.
  EXPECT_GE(relation->GetIndexNo("ByAmount"), 0);
  EXPECT_EQ(LocateByName(Model[7][0]), 8) << "the other index came along";
  // And again: the same definitions once more.
  ASSERT_EQ(Alter(Same(), &keys), 0);
  EXPECT_EQ(Records(), Model);
}

// The next restructure removes what a restructure cut short left beside
// the table.
TEST_F(Restructure, LeftoversOfAnEarlierRunGo) {
  // Damaged, as a run killed half-way may leave them.
  F.Dir.Write("db/~rders.dat", "left behind");
  // The leftovers cover a data, an index and a memo file and both forms of the name, "~rders" and
  // "~Orders". Their content is no table, so a restructure that tried to read them instead of
  // replacing them would not get through.
  F.Dir.Write("db/~rders!ByName.ind", "left behind");
  F.Dir.Write("db/~Orders.dat", "left behind");
  F.Dir.Write("db/~Orders.mmo", "left behind");
  ASSERT_EQ(Alter(Same()), 0);
  // Equality with the first snapshot means that the four files are gone and none of the table's
  // own files went with them.
  EXPECT_EQ(FileSet(), Files);
  EXPECT_EQ(Records(), Model);
}

TEST_F(Restructure, RightsAndRoom) {
  ASSERT_EQ(S->CloseRelation(Slot, true, true), 0);
  // The third argument is the rights, 15 in SetUp and 0 here. The definition can still be read by
  // Same, but altering is refused with -66. Slot is set again because the table was closed in
  // between.
  Slot = S->OpenTable(u"Orders", u"", 0, true, false, false, false);
  ASSERT_GT(Slot, 0);
  EXPECT_EQ(Alter(Same()), -66);
  EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -66);
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// A relation column keeps its relation table through a restructure.
TEST(RestructureRelations, TheRelationTableStays) {
  testing::TDbFixture f;
  testing::TDbSession s(f.Manager);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  // Tags has a record-id column, which a relation column pointing to it needs on the side of its
  // own table too.
  ASSERT_EQ(s->CreateTable(u"Tags", "", temNone, u"", 0, 10,
                           {testing::FieldSpec("Name", bctString, 20), testing::FieldSpec("Id", bctRecordId, 1)},
                           nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  ASSERT_GT(s->OpenTable(u"Tags", u"", 15, true, false, false, false), 0);
  // Without a record-id column a relation column is refused, and nothing
  // is left behind.
  EXPECT_EQ(s->CreateTable(u"Bad", "", temNone, u"", 0, 10,
                           {testing::FieldSpec("Name", bctString, 20), testing::FieldSpec("Links", bctRelation, 0, "Tags")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            -64);
  // Both possible traces are checked: the table's data file and the relation table's file, which
  // is named after the column.
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Bad.dat")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Links.rel")));

  ASSERT_EQ(s->CreateTable(u"Posts", "", temNone, u"", 0, 10,
                           {testing::FieldSpec("Title", bctString, 20), testing::FieldSpec("Id", bctRecordId, 1),
                            testing::FieldSpec("Labels", bctRelation, 0, "Tags")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << s->GetServices()->GetLastErrorMsg();
  EXPECT_TRUE(std::filesystem::exists(f.Path("db/Labels.rel")));
  const int16_t posts = s->OpenTable(u"Posts", u"", 15, true, false, false, false);
  ASSERT_GT(posts, 0);
  // The test opens only Posts, yet the session must know the relation table "Labels" too, under
  // its column's name.
  const int16_t rel = s->FindRltnIdx("Labels");
  ASSERT_GT(rel, 0);
  // Column 3 is Labels. Its definition keeps the slot of the relation table, which must be the one
  // the session finds by name.
  auto* def = dynamic_cast<TBmxAdlColumnDef*>(s->GetRelation(posts)->GetColumnDef(3));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->RelTableRltnIdx, rel);
  ASSERT_EQ(testing::AppendRow(*s, posts, {"first"}), 0);

  std::vector<TBmxFieldSpec> specs;
  for (int32_t c = 1; c <= 3; ++c) {
    TBmxFieldSpec spec{};
    s->GetRelation(posts)->GetFieldSpec(c, spec);
    spec.FieldNo = int16_t(c);
    specs.push_back(spec);
  }
  specs.push_back(testing::FieldSpec("Extra", bctLongInt));
  ASSERT_EQ(s->AlterTable(posts, "", temNone, u"", 0, 10, specs, nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  EXPECT_TRUE(std::filesystem::exists(f.Path("db/Labels.rel")));
  EXPECT_EQ(testing::Rows(*s, posts).size(), 1u);
  // Looked up again instead of reusing rel, since the relation table's slot need not be the same
  // after the restructure.
  const int16_t labels = s->FindRltnIdx("Labels");
  ASSERT_GT(labels, 0);
  // Added after the first restructure, so that the second one, with the rename, has a relation row
  // to carry.
  ASSERT_EQ(testing::AppendRow(*s, labels, {"1", "1"}), 0);
  const auto relations = testing::Rows(*s, labels);

  // A renamed relation column keeps its relation rows under the new name.
  specs.clear();
  for (int32_t c = 1; c <= 4; ++c) {
    TBmxFieldSpec spec{};
    s->GetRelation(posts)->GetFieldSpec(c, spec);
    spec.FieldNo = int16_t(c);
    specs.push_back(spec);
  }
  // specs[2] is column 3, Labels. Its FieldNo stays 3, which marks this as a rename and not as one
  // column dropped and another added.
  std::fill(std::begin(specs[2].Name), std::end(specs[2].Name), '\0');
  std::copy_n("Tagged", 6, specs[2].Name);
  ASSERT_EQ(s->AlterTable(posts, "", temNone, u"", 0, 10, specs, nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Labels.rel")));
  const int16_t tagged = s->FindRltnIdx("Tagged");
  ASSERT_GT(tagged, 0);
  // The relation file has the new name and the old one is gone; equal rows show that it was
  // carried over and not made empty.
  EXPECT_EQ(testing::Rows(*s, tagged), relations);

  // Deleting the table with its relation tables takes the relation table.
  ASSERT_EQ(s->DeleteTable("Posts", u"", rfmAll, {}), 0);
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Posts.dat")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Tagged.rel")));
}

// At level 3 a table with relation columns is repaired and altered: its
// records and its relation rows stay, and a relation table made for a new
// relation column names the table by its own name, not the "~" name it was
// built under.
TEST(RestructureRelations, ALevelThreeTableKeepsItsRelationLinks) {
  testing::TDbFixture f;
  testing::TDbSession s(f.Manager);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  // The 3 is the level; the restructures below pass it again, so the table stays at it.
  ASSERT_EQ(s->CreateTable(u"Tags", "", temNone, u"", 3, 10,
                           {testing::FieldSpec("Name", bctString, 20), testing::FieldSpec("Id", bctRecordId, 1)},
                           nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t tags = s->OpenTable(u"Tags", u"", 15, true, false, false, false);
  ASSERT_GT(tags, 0);
  for (const char* tag : {"red", "blue", "green"}) ASSERT_EQ(testing::AppendRow(*s, tags, {tag}), 0);
  ASSERT_EQ(s->CreateTable(u"Docs", "", temNone, u"", 3, 10,
                           {testing::FieldSpec("Title", bctString, 20), testing::FieldSpec("Id", bctRecordId, 1),
                            testing::FieldSpec("Labels", bctRelation, 0, "Tags")},
                           nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << s->GetServices()->GetLastErrorMsg();
  int16_t docs = s->OpenTable(u"Docs", u"", 15, true, false, false, false);
  ASSERT_GT(docs, 0);
  ASSERT_EQ(s->GetRelation(docs)->GetFileVersion(), 3);
  for (const char* title : {"one", "two", "three"}) ASSERT_EQ(testing::AppendRow(*s, docs, {title}), 0);
  // Noted before the links are added and compared after, so the rows of Docs must read the same
  // whether or not links exist.
  const auto records = testing::Rows(*s, docs);
  int16_t labels = s->FindRltnIdx("Labels");
  ASSERT_GT(labels, 0);
  // The first number belongs to the Docs side and the second to the Tags side, as the column names
  // O-Docs and R-Tags of a relation table show further down. One document has two links, one has
  // one and one has none.
  for (const auto& pair : std::vector<std::vector<std::string>>{{"1", "1"}, {"1", "3"}, {"3", "2"}})
    ASSERT_EQ(testing::AppendRow(*s, labels, pair), 0);
  const auto links = testing::Rows(*s, labels);
  ASSERT_EQ(links.size(), 3u);

  // Reads docs by reference and the current column count, so each call gives the definition as it
  // is at that moment. Specs taken before a successful change would carry outdated column numbers.
  const auto ownSpecs = [&]() {
    std::vector<TBmxFieldSpec> specs;
    for (int32_t c = 1; c <= s->GetRelation(docs)->GetColumnCount(); ++c) {
      TBmxFieldSpec spec{};
      s->GetRelation(docs)->GetFieldSpec(c, spec);
      spec.FieldNo = int16_t(c);
      specs.push_back(spec);
    }
    return specs;
  };
  // Copies no terminator, so the name must be shorter than the array, whose cleared rest ends it.
  const auto rename = [](TBmxFieldSpec& spec, const std::string& name) {
    std::fill(std::begin(spec.Name), std::end(spec.Name), '\0');
    std::copy_n(name.data(), name.size(), spec.Name);
  };
  const auto noTildeFiles = [&]() {
    for (const auto& e : std::filesystem::directory_iterator(f.Path("db")))
      EXPECT_NE(e.path().filename().string()[0], '~') << e.path();
  };

  // Repaired: the table's own definition.
  ASSERT_EQ(s->AlterTable(docs, "", temNone, u"", 3, 10, ownSpecs(), nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  EXPECT_EQ(s->GetRelation(docs)->GetFileVersion(), 3);
  EXPECT_EQ(testing::Rows(*s, docs), records);
  // The slot is fetched again after each restructure before the relation rows are read.
  labels = s->FindRltnIdx("Labels");
  ASSERT_GT(labels, 0);
  EXPECT_EQ(testing::Rows(*s, labels), links);
  noTildeFiles();

  // Altered: the relation column renamed, a relation column and a plain
  // column added. A first try that fails half-way leaves neither the
  // relation tables it made nor the old ones changed.
  std::vector<TBmxFieldSpec> specs = ownSpecs();
  // After this edit the columns are Title, Id, Tagged, Topics and Pages. Topics points to the same
  // table as Tagged, so the two relation tables differ only by the column they belong to.
  rename(specs[2], "Tagged");
  specs.push_back(testing::FieldSpec("Topics", bctRelation, 0, "Tags"));
  specs.push_back(testing::FieldSpec("Pages", bctLongInt));
  // Stops at step 5 with a number that AlterTable must hand back unchanged.
  s->RestructureStepHook = [](int32_t at) -> int16_t { return at == 5 ? -114 : 0; };
  EXPECT_EQ(s->AlterTable(docs, "", temNone, u"", 3, 10, specs, nullptr, nullptr, nullptr, nullptr), -114);
  // Cleared so that the second try, with the very same specs, can run to its end. The specs still
  // fit, because the failed try left the old columns and their numbers in place.
  s->RestructureStepHook = nullptr;
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Tagged.rel")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Topics.rel")));
  EXPECT_EQ(testing::Rows(*s, docs), records);
  ASSERT_GT(s->FindRltnIdx("Labels"), 0);
  EXPECT_EQ(testing::Rows(*s, s->FindRltnIdx("Labels")), links);
  noTildeFiles();
  ASSERT_EQ(s->AlterTable(docs, "", temNone, u"", 3, 10, specs, nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  ASSERT_EQ(s->GetRelation(docs)->GetColumnCount(), 5);
  EXPECT_EQ(s->GetRelation(docs)->GetFieldName(3), "Tagged");
  {
    const auto now = testing::Rows(*s, docs);
    ASSERT_EQ(now.size(), records.size());
    // Compares Title and Id alone, as the later columns changed. The size checks come first
    // because begin() + 2 on a shorter row would run past its end.
    for (std::size_t i = 0; i < now.size(); ++i) {
      ASSERT_GE(now[i].size(), 2u);
      ASSERT_GE(records[i].size(), 2u);
      EXPECT_EQ(std::vector<std::string>(now[i].begin(), now[i].begin() + 2),
                std::vector<std::string>(records[i].begin(), records[i].begin() + 2));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Labels.rel")));
  const int16_t tagged = s->FindRltnIdx("Tagged");
  ASSERT_GT(tagged, 0);
  EXPECT_EQ(testing::Rows(*s, tagged), links);
  const int16_t topics = s->FindRltnIdx("Topics");
  ASSERT_GT(topics, 0);
  TBmxRelation* topicRel = s->GetRelation(topics);
  EXPECT_EQ(topicRel->GetFieldName(1), "O-Docs");
  EXPECT_EQ(topicRel->GetLinkedTableName(1), "Docs");
  EXPECT_EQ(topicRel->GetFieldName(2), "R-Tags");
  // This pair is not among the links of Tagged, so mixing up the two relation tables would show in
  // the comparisons at the end.
  ASSERT_EQ(testing::AppendRow(*s, topics, {"2", "1"}), 0);
  const auto topicLinks = testing::Rows(*s, topics);
  noTildeFiles();

  // Repaired once more, closed and opened: the links of both columns stay.
  ASSERT_EQ(s->AlterTable(docs, "", temNone, u"", 3, 10, ownSpecs(), nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  ASSERT_EQ(s->CloseRelation(docs, true, true), 0);
  // The slot from before the close is no longer valid, and opening may give another one.
  docs = s->OpenTable(u"Docs", u"", 15, true, false, false, false);
  ASSERT_GT(docs, 0) << s->GetServices()->GetLastErrorMsg();
  EXPECT_EQ(testing::Rows(*s, docs).size(), records.size());
  ASSERT_GT(s->FindRltnIdx("Tagged"), 0);
  ASSERT_GT(s->FindRltnIdx("Topics"), 0);
  EXPECT_EQ(testing::Rows(*s, s->FindRltnIdx("Tagged")), links);
  EXPECT_EQ(testing::Rows(*s, s->FindRltnIdx("Topics")), topicLinks);
  noTildeFiles();
}

// A full-text index follows its columns through a restructure that
// renames one of them, on a real database whose session registered the
// full text itself.
TEST(RestructureFulltext, ARenamedIndexedColumnKeepsItsFullTextIndex) {
  // Whatever was installed before goes: the session brings the full text.
  SetBmxFulltextServices({});
  testing::TDbFixture f;
  // The session has to be made after the services were emptied: the check below then shows that it
  // was the session that put them in.
  testing::TDbSession s(f.Manager);
  ASSERT_TRUE(GetBmxFulltextServices().CreateIndex && GetBmxFulltextServices().MarkRecordsBit);
  std::filesystem::create_directories(f.Path("db"));
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  ASSERT_EQ(s->CreateTable(u"Words", "", temNone, u"", 5, 10,
                           {testing::FieldSpec("Word", bctString, 30), testing::FieldSpec("Id", bctRecordId, 1)},
                           nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t words = s->OpenTable(u"Words", u"", 15, true, false, false, false);
  ASSERT_GT(words, 0);
  // Words, with its index on the word, is made ahead of Docs because CreateFullTextIndex is given
  // this table by name.
  ASSERT_GE(s.Table(words)->CreateIndex("ByWord", "Word", false, 10, nullptr), 0);
  ASSERT_EQ(s->CreateTable(u"Docs", "", temNone, u"", 5, 10,
                           {testing::FieldSpec("Title", bctString, 40), testing::FieldSpec("Body", bctString, 60),
                            testing::FieldSpec("Pages", bctLongInt)},
                           nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t docs = s->OpenTable(u"Docs", u"", 15, true, false, false, false);
  ASSERT_GT(docs, 0);
  // "alpha" stands in the title of record 1 and in the body of record 2, so the expected {1, 2}
  // needs both columns to be indexed.
  for (const auto& row : std::vector<std::vector<std::string>>{
           {"alpha beta", "gamma", "1"}, {"delta", "alpha omega", "2"}, {"gamma", "zeta", "3"}})
    ASSERT_EQ(testing::AppendRow(*s, docs, row), 0);
  ASSERT_EQ(s.Table(docs)->CreateFullTextIndex("Text", "Title,Body", "Words", nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();

  // Gives the numbers of the records that contain the word, in ascending order. The table is
  // fetched and the result sized on every call, as a restructure may replace the one and an append
  // outdates the other.
  const auto hits = [&](const std::u16string& word) {
    bmxtable::TBmxTable* t = s.Table(docs);
    TBmxFulltextResult result("Text", word, t->GetRecordCount());
    std::vector<int32_t> out;
    // A failed search gives {-1}, which no expected list equals, so it cannot pass for a search
    // without hits.
    if (t->SearchFullText(word, "Text", &result, 1, nullptr) != 0) return std::vector<int32_t>{-1};
    for (int32_t r = 1; r <= t->GetRecordCount(); ++r)
      if (result.IsIncluded(r)) out.push_back(r);
    return out;
  };
  ASSERT_EQ(hits(u"alpha"), (std::vector<int32_t>{1, 2}));

  // Title becomes Heading, Pages goes, a column is added.
  std::vector<TBmxFieldSpec> specs;
  // Stops at column 2: Pages has no spec and is dropped, and Extra takes its place as the third
  // column.
  for (int32_t c = 1; c <= 2; ++c) {
    TBmxFieldSpec spec{};
    s->GetRelation(docs)->GetFieldSpec(c, spec);
    spec.FieldNo = int16_t(c);
    specs.push_back(spec);
  }
  std::fill(std::begin(specs[0].Name), std::end(specs[0].Name), '\0');
  std::copy_n("Heading", 7, specs[0].Name);
  specs.push_back(testing::FieldSpec("Extra", bctLongInt));
  ASSERT_EQ(s->AlterTable(docs, "", temNone, u"", 5, 10, specs, nullptr, nullptr, nullptr, nullptr), 0)
      << s->GetServices()->GetLastErrorMsg();
  ASSERT_EQ(s.Table(docs)->GetFullTextIndexCount(), 1);
  // The index is checked to be open before GetFullTextIndex is asked for it.
  ASSERT_TRUE(s.Table(docs)->CheckFullTextIndexOpen(1));
  IBmxFulltextIndex* ft = s.Table(docs)->GetFullTextIndex(1);
  // Numbers of the new table's columns: Heading took the place of Title as 1, and Body is still 2.
  EXPECT_EQ(ft->GetColumns(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(hits(u"alpha"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(hits(u"zeta"), (std::vector<int32_t>{3}));

  // The index keeps following the records, and survives closing.
  ASSERT_EQ(testing::AppendRow(*s, docs, {"zeta heading", "alpha"}), 0);
  // Record 4 was added after the restructure, so finding it shows that the carried-over index
  // takes in new records too.
  EXPECT_EQ(hits(u"zeta"), (std::vector<int32_t>{3, 4}));
  ASSERT_EQ(s->CloseRelation(docs, false, true), 0);
  // Kept in a new variable, as docs is constant and holds the closed slot; hits reads docs and so
  // cannot be used from here on.
  const int16_t again = s->OpenTable(u"Docs", u"", 15, true, false, false, false);
  ASSERT_GT(again, 0);
  bmxtable::TBmxTable* t = s.Table(again);
  TBmxFulltextResult result("Text", u"heading", t->GetRecordCount());
  ASSERT_EQ(t->SearchFullText(u"heading", "Text", &result, 1, nullptr), 0);
  // "heading" occurs as a word in record 4 alone. The column's own name must not make the other
  // records match.
  EXPECT_TRUE(result.IsIncluded(4));
  EXPECT_FALSE(result.IsIncluded(1));
}

}  // namespace
}  // namespace brenmox

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenmox {
namespace {

// A restructure killed at each of its steps: the table opens afterwards
// with every record, and the next restructure goes through and leaves no
// "~" files.
TEST(RestructureKilled, TheTableSurvivesAKillAtEveryStep) {
  testing::TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  const std::vector<TBmxFieldSpec> columns = {testing::FieldSpec("Name", bctString, 20),
                                              testing::FieldSpec("Note", bctMemo)};
  std::vector<std::vector<std::string>> model;
  {
    // This session ends with its block, before the first fork, so no child inherits an open table
    // from it.
    testing::TDbSession s(f.Manager);
    ASSERT_EQ(s.Open(f.Path("db")), 0);
    ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, columns, nullptr, nullptr, nullptr, rfmNone, nullptr),
              0);
    const int16_t slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GE(s.Table(slot)->CreateIndex("ByName", "${Name}", false, 10, nullptr), 0);
    for (int32_t i = 0; i < 25; ++i) ASSERT_EQ(testing::AppendRow(*s, slot, {"n" + std::to_string(i), "memo"}), 0);
    model = testing::Rows(*s, slot);
  }
  // Takes the session as an argument, because child and parent each read the definition through
  // one of their own. The definition is not changed, so the rows must equal model whether the kill
  // came before or after the new files took the name.
  auto specs = [&](testing::TDbSession& s, int16_t slot) {
    std::vector<TBmxFieldSpec> result;
    for (int32_t c = 1; c <= 2; ++c) {
      TBmxFieldSpec spec{};
      s->GetRelation(slot)->GetFieldSpec(c, spec);
      spec.FieldNo = int16_t(c);
      result.push_back(spec);
    }
    return result;
  };
  // Step 9 stands for a kill inside the renaming of the new files: the new
  // data file has the name, its memo file not yet.
  for (int32_t step = 1; step <= 9; ++step) {
    SCOPED_TRACE(step);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by a signal or by _exit and never returns into gtest. _exit runs no
    // destructors, so the child does not tear down its copy of f. The codes tell the parent what
    // went wrong: 2 the database did not open, 3 the table did not, 4 AlterTable returned without
    // being killed.
    if (child == 0) {
      testing::TDbSession s(f.Manager);
      if (s.Open(f.Path("db")) != 0) _exit(2);
      const int16_t slot = s->FindRltnIdx("Orders") > 0 ? s->FindRltnIdx("Orders")
                                                         : s->OpenTable(u"Orders", u"", 15, true, false, false, false);
      if (slot <= 0) _exit(3);
      const std::string directory = f.Path("db") + "/";
      // Captures by value, so the hook depends on nothing outside itself when the restructure
      // calls it.
      s->RestructureStepHook = [step, directory](int32_t at) -> int16_t {
        // In round 9 the hook does the first rename itself when step 7 is reported, then kills the
        // process before the restructure can rename the rest.
        if (step == 9 && at == 7) {
          std::filesystem::rename(directory + "~rders.dat", directory + "Orders.dat");
          raise(SIGKILL);
        }
        // SIGKILL cannot be caught, so no cleanup runs and the disk keeps what was written up to
        // this step.
        if (at == step) raise(SIGKILL);
        return 0;
      };
      s->AlterTable(slot, "", temNone, u"", 0, 10, specs(s, slot), nullptr, nullptr, nullptr, nullptr);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An ordinary exit means the kill never came, and the message then shows the child's code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    // Opened only after the child is gone, and without a hook, so the restructure below runs
    // through.
    testing::TDbSession s(f.Manager);
    ASSERT_EQ(s.Open(f.Path("db")), 0);
    const int16_t slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(slot, 0) << s->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(testing::Rows(*s, slot), model);
    // Must cope with whatever the killed run left, and its result is the table on which the next
    // round's child starts.
    ASSERT_EQ(s->AlterTable(slot, "", temNone, u"", 0, 10, specs(s, slot), nullptr, nullptr, nullptr, nullptr), 0)
        << s->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(testing::Rows(*s, slot), model);
    for (const auto& e : std::filesystem::directory_iterator(f.Path("db")))
      EXPECT_NE(e.path().filename().string()[0], '~') << e.path();
  }
}

}  // namespace
}  // namespace brenmox
