// The data set's record window, states and events, driven through a toy
// data set over rows in memory and checked against a plain model of the
// rows and the cursor.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/db/datalinks.h"
#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/tests/toy_dataset.h"

namespace platform::testing {
namespace {

// The rows of most tests are given in this column order, so AddRow calls must list key, name and
// amount the same way. The 12 is the size of Name: a longer text would be cut and no longer equal
// the model's copy.
std::vector<ToyColumn> Columns() {
  return {{"Key", ftInteger}, {"Name", ftString, 12}, {"Amount", ftFloat}};
}

// Reads every record of a link's window, each through the link's active
// record, and puts the active record back.
std::vector<int32_t> WindowKeys(TDataLink& link, TDataSet& ds) {
  std::vector<int32_t> keys;
  int32_t active = link.ActiveRecord();
  for (int32_t i = 0; i < link.RecordCount(); ++i) {
    link.SetActiveRecord(i);
    keys.push_back(ds.FieldByName("Key")->AsInteger());
  }
  // Check works out the window's first row from the link's active record right after this call, so
  // a link left on the last record would make that sum wrong.
  link.SetActiveRecord(active);
  return keys;
}

// A plain copy of one row in the order of Columns. The harness fills it with braces, which
// evaluate their values from left to right.
struct ModelRow {
  int32_t Key;
  std::string Name;
  double Amount;
};

// What the data set must show: the rows, the index of the active one and
// the two end flags, changed by the rules the data set documents.
struct Model {
  std::vector<ModelRow> Rows;
  // Index from 0 into Rows. It means nothing while there are no rows: Last then even leaves -1
  // here, which no step reads before Settle puts it back to 0.
  int32_t Cur = 0;
  bool Bof = true;
  bool Eof = true;

  int32_t N() const { return static_cast<int32_t>(Rows.size()); }
  // Ends the operations that leave the data set browsing on a definite row: both end flags drop,
  // even on the first or last row. With four rows and Cur 3, deleting the active row leaves N() at
  // 3 and Cur is brought back to 2.
  void Settle() {
    // The empty case has to be split off, because std::clamp needs its upper bound not to be below
    // its lower one and N() - 1 would be -1.
    if (Rows.empty()) {
      Cur = 0;
      Bof = Eof = true;
    } else {
      Cur = std::clamp(Cur, 0, N() - 1);
      Bof = Eof = false;
    }
  }
  // An end flag is set only by a step that tries to pass the end, not by arriving there. With four
  // rows and Cur 2, MoveBy(1) lands on 3 with Eof false, while MoveBy(3) lands on 3, fails the
  // next step and sets Eof.
  void MoveBy(int32_t d) {
    // A move towards an end already flagged changes nothing, and neither does a move by zero: the
    // flags stay as they are. On an empty set both flags are true, so each move stops here.
    if ((d > 0 && Eof) || (d < 0 && Bof) || d == 0) return;
    Bof = Eof = false;
    for (; d > 0; --d) {
      if (Cur + 1 >= N()) {
        Eof = true;
        break;
      }
      ++Cur;
    }
    // Only one of the two loops can run: after the first one d is zero, or still positive where it
    // broke off at the end.
    for (; d < 0; ++d) {
      if (Cur - 1 < 0) {
        Bof = true;
        break;
      }
      --Cur;
    }
  }
};

// Runs each operation on a real data set and on the model, then compares the two. The constructor
// brings both to the same start; after that, Step changes both and Check must follow it before the
// next step, so that a difference is caught at the step that caused it. Random choices come from
// the seeded generator alone.
class Harness {
public:
  Harness(int32_t bufferCount, int32_t rows, uint32_t seed) : Rng(seed), DS(nullptr, Columns()), Source(nullptr) {
    DS.SetName("Toy");
    Source.SetDataSet(&DS);
    Link.SetBufferCount(bufferCount);
    Link.SetDataSource(&Source);
    DS.Open();
    for (int32_t i = 0; i < rows; ++i) {
      // Keys start at 1, so the row at index 0 has key 1. Multiples of 1.25 this small are exact
      // in a double, which lets Check compare amounts for plain equality.
      ModelRow r{NextKey++, "row" + std::to_string(i), i * 1.25};
      DS.AddRow({Variant(r.Key), Variant::FromString(r.Name), Variant(r.Amount)});
      M.Rows.push_back(r);
    }
    // Loading the rows may leave the cursor elsewhere, so both sides are set to the first row
    // here. After First, Bof is true although a row is shown; Eof is true only if there are no
    // rows.
    DS.First();
    M.Cur = 0;
    M.Bof = true;
    M.Eof = M.Rows.empty();
    // The count once the window is set up and the rows are in. Check holds every later count to
    // this one.
    Allocations = DS.Allocations;
  }

  // The ASSERT macros leave only this method when they fail, so the caller has to ask for a fatal
  // failure itself before it goes on.
  void Check(const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(DS.RecordCount(), M.N());
    ASSERT_EQ(DS.Bof(), M.Bof);
    ASSERT_EQ(DS.Eof(), M.Eof);
    ASSERT_EQ(DS.IsEmpty(), M.Rows.empty());
    // Stepping reuses the ring: nothing is allocated after opening.
    ASSERT_EQ(DS.Allocations, Allocations);
    // With no rows there is no model row to index and no field value to compare, so the record
    // number is the last thing looked at.
    if (M.Rows.empty()) {
      ASSERT_EQ(DS.RecNo(), -1);
      return;
    }
    const ModelRow& row = M.Rows[static_cast<size_t>(M.Cur)];
    ASSERT_EQ(DS.FieldByName("Key")->AsInteger(), row.Key);
    ASSERT_EQ(DS.FieldByName("Name")->AsString(), row.Name);
    ASSERT_EQ(DS.FieldByName("Amount")->AsFloat(), row.Amount);
    // Record numbers count from 1, the model's index from 0.
    ASSERT_EQ(DS.RecNo(), M.Cur + 1);
    // The link's window holds consecutive rows around the active one.
    std::vector<int32_t> keys = WindowKeys(Link, DS);
    ASSERT_GE(keys.size(), 1u);
    // The window can be no longer than the link's buffer count, nor longer than the rows there
    // are: a ring of 16 over 4 rows shows at most 4.
    ASSERT_LE(static_cast<int32_t>(keys.size()), std::min(Link.BufferCount(), M.N()));
    // Model index of the window's first row. With Cur 5 and the link's active record 2 it is 3, so
    // the window must show the keys of rows 3, 4, 5 and on.
    int32_t first = M.Cur - Link.ActiveRecord();
    ASSERT_GE(first, 0);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], M.Rows[static_cast<size_t>(first) + i].Key);
    // Asked a second time because WindowKeys has moved the link's active record about: the data
    // set must show the same row as before.
    ASSERT_EQ(DS.FieldByName("Key")->AsInteger(), row.Key);
  }

  // Applies one random operation to the data set and to the model and returns its name for the
  // trace. It uses EXPECT macros because the ASSERT ones need a method that returns void. Cases
  // that need a row return "skip" when there is none.
  std::string Step() {
    int op = std::uniform_int_distribution<int>(0, 15)(Rng);
    // Drawn in every step, though only MoveBy and the cancelled insert use it.
    int32_t k = std::uniform_int_distribution<int32_t>(-6, 6)(Rng);
    switch (op) {
      case 0:
        DS.Next();
        M.MoveBy(1);
        return "Next";
      case 1:
        DS.Prior();
        M.MoveBy(-1);
        return "Prior";
      case 2: {
        int32_t moved = DS.MoveBy(k);
        // The model's cursor before the move gives the expected result: the number of rows really
        // passed, without a sign. With Cur 2 of four rows and k 5, one row is passed and the
        // result must be 1; k -6 from there must give 2.
        Model before = M;
        M.MoveBy(k);
        EXPECT_EQ(moved, std::abs(M.Cur - before.Cur)) << "MoveBy " << k;
        return "MoveBy " + std::to_string(k);
      }
      case 3:
        DS.First();
        M.Cur = 0;
        M.Bof = true;
        M.Eof = M.Rows.empty();
        return "First";
      case 4:
        DS.Last();
        // Without rows this gives -1, which is harmless since Cur is not read until a later
        // Settle.
        M.Cur = M.N() - 1;
        M.Eof = true;
        M.Bof = M.Rows.empty();
        return "Last";
      case 5:
      case 6: {
        // The key is taken before the other two values are made. With NextKey 7 the row gets key
        // 7, the name "new8" and the amount 4.0.
        ModelRow r{NextKey++, "new" + std::to_string(NextKey), NextKey * 0.5};
        bool append = op == 6;
        if (append) DS.Append(); else DS.Insert();
        Fill(r);
        DS.Post();
        // Insert puts the row in front of the active one, Append behind the last. With four rows
        // and Cur 1, an insert goes to index 1 and the old row 1 becomes row 2. In an empty set
        // both give index 0.
        int32_t at = append || M.Rows.empty() ? M.N() : M.Cur;
        M.Rows.insert(M.Rows.begin() + at, r);
        M.Cur = at;
        M.Settle();
        return append ? "Append+Post" : "Insert+Post";
      }
      case 7: {
        if (M.Rows.empty()) return "skip";
        // A reference, so the changes below alter the model's own row, and the same values are
        // then written to the fields. The key is left alone because bookmarks and Locate find rows
        // by it.
        ModelRow& r = M.Rows[static_cast<size_t>(M.Cur)];
        DS.Edit();
        r.Name = "ed" + std::to_string(NextKey++);
        r.Amount += 1;
        DS.FieldByName("Name")->SetAsString(r.Name);
        DS.FieldByName("Amount")->SetAsFloat(r.Amount);
        DS.Post();
        M.Settle();
        return "Edit+Post";
      }
      case 8: {
        bool append = k > 0;
        if (append) DS.Append(); else DS.Insert();
        Fill({NextKey++, "gone", 0});
        DS.Cancel();
        // A cancelled append leaves the cursor on the last row, wherever it was before; a
        // cancelled insert goes back to the row it started from. Without rows this is -1 until
        // Settle makes it 0.
        if (append) M.Cur = M.N() - 1;
        M.Settle();
        return append ? "Append+Cancel" : "Insert+Cancel";
      }
      case 9: {
        if (M.Rows.empty()) return "skip";
        DS.Edit();
        // The model is not told of this text, so Check fails if the cancelled edit leaves any of
        // it behind.
        DS.FieldByName("Name")->SetAsString("never");
        DS.Cancel();
        M.Settle();
        return "Edit+Cancel";
      }
      case 10:
      case 11: {
        if (M.Rows.empty()) {
          EXPECT_THROW(DS.Delete(), EDatabaseError);
          return "Delete on empty";
        }
        DS.Delete();
        // Cur now points at the row that followed the deleted one. If the last row was deleted,
        // Settle moves it to the new last row.
        M.Rows.erase(M.Rows.begin() + M.Cur);
        M.Settle();
        return "Delete";
      }
      case 12: {
        // Kept under the row's key, so coming back to a row replaces its older bookmark instead of
        // adding another.
        if (!M.Rows.empty()) Marks[M.Rows[static_cast<size_t>(M.Cur)].Key] = DS.GetBookmark();
        if (Marks.empty()) return "skip";
        auto it = Marks.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, Marks.size() - 1)(Rng));
        // Rows shift as others are inserted and deleted, so the model looks for the bookmarked row
        // by key rather than by the index it once had.
        for (int32_t i = 0; i < M.N(); ++i)
          if (M.Rows[static_cast<size_t>(i)].Key == it->first) {
            DS.GotoBookmark(it->second);
            M.Cur = i;
            M.Settle();
            return "GotoBookmark";
          }
        // The row has been deleted and its key is not given out again, so the bookmark can never
        // match a row and is dropped.
        Marks.erase(it);
        return "skip";
      }
      case 13:
        // The active row stays, but the end flags do not: after Last, Eof is true, and Refresh
        // turns it back to false as long as there are rows.
        DS.Refresh();
        M.Settle();
        return "Refresh";
      case 14: {
        if (M.Rows.empty()) return "skip";
        int32_t to = std::uniform_int_distribution<int32_t>(1, M.N())(Rng);
        DS.SetRecNo(to);
        M.Cur = to - 1;
        M.Settle();
        return "RecNo " + std::to_string(to);
      }
      // Of the numbers drawn, only 15 comes here. Locating a key that exists must succeed; as keys
      // are unique, the loop below finds one index and need not stop early.
      default: {
        if (M.Rows.empty()) return "skip";
        const ModelRow& r = M.Rows[static_cast<size_t>(std::uniform_int_distribution<int32_t>(0, M.N() - 1)(Rng))];
        EXPECT_TRUE(DS.Locate("Key", Variant(r.Key), {}));
        for (int32_t i = 0; i < M.N(); ++i)
          if (M.Rows[static_cast<size_t>(i)].Key == r.Key) M.Cur = i;
        M.Settle();
        return "Locate";
      }
    }
  }

  // Belongs between Insert or Append and the Post or Cancel after it, since fields refuse values
  // in browse state.
  void Fill(const ModelRow& r) {
    DS.FieldByName("Key")->SetAsInteger(r.Key);
    DS.FieldByName("Name")->SetAsString(r.Name);
    DS.FieldByName("Amount")->SetAsFloat(r.Amount);
  }

  std::mt19937 Rng;
  // Members are destroyed in reverse order, so the link goes before its source and the source
  // before the data set it points to. Keep this order when adding members.
  ToyDataSet DS;
  TDataSource Source;
  TDataLink Link;
  Model M;
  // Only ever counts up, also for edits and cancelled inserts, so no key is used twice. The
  // lookups by key in Step rely on that.
  int32_t NextKey = 1;
  int32_t Allocations = 0;
  std::map<int32_t, TBookmark> Marks;
};

// Steps per run: 250, or the number in the environment variable for a longer soak. Text that is no
// number reads as 0 through atoi and is raised to 1, so at least one step is run.
int32_t Rounds() {
  const char* soak = std::getenv("TESS_DB_MODEL_ROUNDS");
  return soak != nullptr ? std::max(1, std::atoi(soak)) : 250;
}

// Covers 5 ring sizes, 4 row counts and 3 seeds, which makes 60 runs of Rounds() steps each. A
// ring of one and an empty set are among them, as the two extremes of scrolling.
TEST(DataSetModel, RandomOperationsMatchTheModelForRingsSmallerAndLargerThanTheRows) {
  for (int32_t bufferCount : {1, 2, 3, 5, 16}) {
    for (int32_t rows : {0, 1, 4, 11}) {
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("ring " + std::to_string(bufferCount) + ", rows " + std::to_string(rows) + ", seed " +
                     std::to_string(seed));
        // Gives every combination its own random sequence: the second part stays below 7919, and
        // rows below 31, so no two sums meet. Ring 3, rows 4 and seed 2 give 15838 + 97 = 15935.
        Harness h(bufferCount, rows, seed * 7919 + static_cast<uint32_t>(bufferCount * 31 + rows));
        h.Check("open");
        std::vector<std::string> steps;
        for (int32_t i = 0; i < Rounds(); ++i) {
          steps.push_back(h.Step());
          h.Check(steps.back());
          // A failed assertion in Check returns only from Check. Going on from there would bury
          // the first difference under those that follow from it.
          if (::testing::Test::HasFatalFailure()) {
            std::string trail;
            // Lists the last 12 steps at most. The size is unsigned, so it is compared before
            // subtracting; with 20 steps the list starts at index 8.
            for (size_t s = steps.size() > 12 ? steps.size() - 12 : 0; s < steps.size(); ++s) trail += steps[s] + "; ";
            FAIL() << "after " << trail;
          }
        }
      }
    }
  }
}

TEST(DataSetModel, BuffersAreMadeOncePerSlotAndAllFreedOnClose) {
  ToyDataSet ds(nullptr, Columns());
  TDataSource source(nullptr);
  TDataLink link;
  link.SetBufferCount(4);
  source.SetDataSet(&ds);
  link.SetDataSource(&source);
  ds.Open();
  for (int32_t i = 0; i < 20; ++i) ds.AddRow({Variant(i), Variant::FromString("r"), Variant(1.0)});
  // One buffer more than the link's count: 4 makes 5, and 7 makes 8 further down. The 20 rows
  // added do not raise it.
  EXPECT_EQ(ds.Allocations, 5);
  // More steps than the 20 rows, so the cursor also runs against the end before Last and First
  // jump across the whole set.
  for (int32_t i = 0; i < 30; ++i) ds.Next();
  ds.Last();
  ds.First();
  EXPECT_EQ(ds.Allocations, 5);
  // A link that wants more records makes only the new slots.
  link.SetBufferCount(7);
  EXPECT_EQ(ds.Allocations, 8);
  EXPECT_EQ(link.RecordCount(), 7);
  link.SetBufferCount(2);
  // Two records need three buffers, so five of the eight are freed at once and the other three on
  // Close.
  EXPECT_EQ(ds.Frees, 5);
  ds.Close();
  EXPECT_EQ(ds.Frees, ds.Allocations);
}

TEST(DataSetModel, AnInsertTheDescendantRefusesLeavesTheWindowAsItWas) {
  ToyDataSet ds(nullptr, Columns());
  TDataSource source(nullptr);
  TDataLink link;
  link.SetBufferCount(3);
  source.SetDataSet(&ds);
  link.SetDataSource(&source);
  ds.Open();
  for (int32_t i = 0; i < 5; ++i) ds.AddRow({Variant(i), Variant::FromString("r"), Variant(0.0)});
  // Keys count from 0 here, so record number 3 is the row with key 2. It lies in the middle, where
  // a window that moved by mistake would show.
  ds.SetRecNo(3);
  std::vector<int32_t> before = WindowKeys(link, ds);
  ds.FailInsert = true;
  EXPECT_THROW(ds.Insert(), EDatabaseError);
  EXPECT_THROW(ds.Append(), EDatabaseError);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(ds.FieldByName("Key")->AsInteger(), 2);
  EXPECT_EQ(WindowKeys(link, ds).size(), before.size());
  // After the refusals the same data set must still accept an insert: five rows become six.
  ds.FailInsert = false;
  ds.Insert();
  ds.FieldByName("Key")->SetAsInteger(9);
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 6);
}

// --- Events -----------------------------------------------------------------------------------

class RecordingLink : public TDataLink {
public:
  // What the link was told, in order of arrival, with arguments in brackets. The overrides only
  // write here and do not call the inherited methods.
  std::vector<std::string> Events;

protected:
  void ActiveChanged() override { Events.push_back("ActiveChanged"); }
  void CheckBrowseMode() override { Events.push_back("CheckBrowseMode"); }
  void DataSetChanged() override { Events.push_back("DataSetChanged"); }
  void DataSetScrolled(int32_t Distance) override { Events.push_back("DataSetScrolled(" + std::to_string(Distance) + ")"); }
  void EditingChanged() override { Events.push_back("EditingChanged"); }
  // A null field stands for the whole record and is noted as "RecordChanged()".
  void RecordChanged(TField* Field) override {
    Events.push_back("RecordChanged(" + (Field != nullptr ? Field->FieldName() : std::string()) + ")");
  }
  void UpdateData() override { Events.push_back("UpdateData"); }
};

// Starts each test on the first of three rows with keys 0 to 2, with the link attached and the log
// emptied of what opening and loading sent.
class EventSequence : public ::testing::Test {
protected:
  EventSequence() : DS(nullptr, Columns()), Source(nullptr) {
    Source.SetDataSet(&DS);
    Link.SetDataSource(&Source);
    DS.Open();
    for (int32_t i = 0; i < 3; ++i) DS.AddRow({Variant(i), Variant::FromString("n"), Variant(0.0)});
    DS.First();
    Link.Events.clear();
  }
  std::vector<std::string> Take() {
    std::vector<std::string> e = std::move(Link.Events);
    // A vector that was moved from is valid but may hold anything, so it is emptied explicitly
    // before the next events come in.
    Link.Events.clear();
    return e;
  }
  using Seq = std::vector<std::string>;
  ToyDataSet DS;
  TDataSource Source;
  RecordingLink Link;
};

TEST_F(EventSequence, OpenScrollEditPostCancelAndCloseTellTheLinkInThisOrder) {
  DS.Close();
  EXPECT_EQ(Take(), (Seq{"ActiveChanged"}));
  DS.Open();
  EXPECT_EQ(Take(), (Seq{"ActiveChanged"}));
  DS.Next();
  EXPECT_EQ(Take(), (Seq{"CheckBrowseMode", "DataSetScrolled(1)"}));
  DS.Edit();
  EXPECT_EQ(Take(), (Seq{"CheckBrowseMode", "EditingChanged", "RecordChanged()"}));
  DS.FieldByName("Name")->SetAsString("x");
  EXPECT_EQ(Take(), (Seq{"RecordChanged(Name)"}));
  DS.Post();
  // Links are asked for their data before the state changes, and hear of the new state before the
  // changed data. Cancel, below, sends no UpdateData.
  EXPECT_EQ(Take(), (Seq{"UpdateData", "CheckBrowseMode", "EditingChanged", "DataSetChanged"}));
  DS.Edit();
  Take();
  DS.Cancel();
  EXPECT_EQ(Take(), (Seq{"CheckBrowseMode", "EditingChanged", "DataSetChanged"}));
  DS.Insert();
  EXPECT_EQ(Take(), (Seq{"CheckBrowseMode", "EditingChanged", "DataSetChanged"}));
  DS.Cancel();
  EXPECT_EQ(Take(), (Seq{"CheckBrowseMode", "EditingChanged", "DataSetChanged"}));
  DS.Close();
  EXPECT_EQ(Take(), (Seq{"ActiveChanged"}));
}

TEST_F(EventSequence, EnableControlsSendsOneDataSetChangeForEverythingInBetween) {
  DS.DisableControls();
  DS.Next();
  DS.Next();
  DS.Edit();
  DS.FieldByName("Name")->SetAsString("y");
  DS.Post();
  DS.First();
  EXPECT_TRUE(Link.Events.empty());
  DS.EnableControls();
  // The edit began and ended while controls were disabled. The state is dsBrowse before and after,
  // so no EditingChanged is sent.
  EXPECT_EQ(Take(), (Seq{"DataSetChanged"}));
  // A state that changed while disabled is reported first.
  DS.DisableControls();
  DS.Edit();
  DS.EnableControls();
  EXPECT_EQ(Take(), (Seq{"EditingChanged", "DataSetChanged"}));
}

TEST_F(EventSequence, DataSetEventsRunInTheirOrderAroundTheOperation) {
  std::vector<std::string> calls;
  // The handler outlives the call that makes it, so it copies the pointer to the text, which is a
  // literal, and refers only to the test's own list.
  auto note = [&](const char* what) { return [&calls, what](TDataSet*) { calls.push_back(what); }; };
  DS.BeforePost = note("BeforePost");
  DS.AfterPost = note("AfterPost");
  DS.BeforeScroll = note("BeforeScroll");
  DS.AfterScroll = note("AfterScroll");
  DS.BeforeInsert = note("BeforeInsert");
  DS.AfterInsert = note("AfterInsert");
  DS.OnNewRecord = [&](TDataSet* ds) {
    calls.push_back("OnNewRecord");
    ds->FieldByName("Key")->SetAsInteger(99);
  };
  DS.Append();
  EXPECT_EQ(calls, (Seq{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}));
  // Values set by OnNewRecord do not count as a change: leaving the record
  // cancels it.
  EXPECT_FALSE(DS.Modified());
  calls.clear();
  // This write, unlike the one in OnNewRecord, counts as a change. The Post then saves both, so
  // the key 99 is found in the fourth row.
  DS.FieldByName("Name")->SetAsString("kept");
  DS.Post();
  EXPECT_EQ(calls, (Seq{"BeforePost", "AfterPost"}));
  EXPECT_EQ(DS.RecordCount(), 4);
  EXPECT_EQ(DS.FieldByName("Key")->AsInteger(), 99);
}

TEST_F(EventSequence, TheDataSourceReportsStateAndDataChanges) {
  std::vector<std::string> seen;
  Source.OnStateChange = [&](TObject*) { seen.push_back(std::string("state ") + DataSetStateName(Source.State())); };
  Source.OnDataChange = [&](TObject*, TField* f) { seen.push_back("data " + (f != nullptr ? f->FieldName() : "")); };
  DS.Edit();
  DS.FieldByName("Name")->SetAsString("q");
  DS.Post();
  EXPECT_EQ(seen, (Seq{"state dsEdit", "data ", "data Name", "state dsBrowse", "data "}));
  seen.clear();
  Source.SetEnabled(false);
  DS.Next();
  // A disabled source reports itself inactive although its data set stays open, and passes on
  // nothing of the Next that follows. Its link is inactive too.
  EXPECT_EQ(seen, (Seq{"state dsInactive"}));
  EXPECT_FALSE(Link.Active());
}

TEST(ErrorEvents, AnErrorHandlerCanRetryAbortOrLetTheErrorThrough) {
  // The last value makes the column required, so posting a record without it raises the error each
  // part of this test needs.
  ToyDataSet ds(nullptr, {{"I", ftInteger, 0, true}});
  ds.Open();
  ds.Append();
  int calls = 0;
  // The first call supplies the missing value and asks for a retry. The count staying at 1 shows
  // that the second attempt went through.
  ds.OnPostError = [&](TDataSet* d, EDatabaseError&, TDataAction& action) {
    ++calls;
    if (calls == 1) {
      d->FieldByName("I")->SetAsInteger(5);
      action = daRetry;
    }
  };
  ds.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds.FieldByName("I")->AsInteger(), 5);
  ds.Append();
  ds.OnPostError = [](TDataSet*, EDatabaseError&, TDataAction& action) { action = daAbort; };
  // The failed Post leaves the record in insert state, so the next Post below meets the same
  // missing value again, this time with no handler.
  EXPECT_THROW(ds.Post(), EAbort);
  ds.OnPostError = nullptr;
  EXPECT_THROW(ds.Post(), EDatabaseError);
  EXPECT_EQ(ds.State(), dsInsert);
  ds.Cancel();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DetailLink, FollowsTheMastersMovesButNotSingleFieldChanges) {
  ToyDataSet master(nullptr, Columns());
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TMasterDataLink link(nullptr);
  link.SetFieldNames("Key");
  int changes = 0, disables = 0;
  link.OnMasterChange = [&](TObject*) { ++changes; };
  link.OnMasterDisable = [&](TObject*) { ++disables; };
  link.SetDataSource(&source);
  master.Open();
  for (int32_t i = 0; i < 3; ++i) master.AddRow({Variant(i), Variant::FromString("m"), Variant(0.0)});
  master.First();
  ASSERT_EQ(link.Fields().size(), 1u);
  EXPECT_EQ(link.Fields()[0]->FieldName(), "Key");
  // Opening and loading the master have already raised the count by some amount, so the moves are
  // measured from here.
  int before = changes;
  master.Next();
  EXPECT_EQ(changes, before + 1);
  master.Edit();
  master.FieldByName("Key")->SetAsInteger(42);
  master.FieldByName("Name")->SetAsString("changed");
  // Even a write to the linked field itself does not count while the master is being edited; the
  // Post does, once.
  EXPECT_EQ(changes, before + 1);
  master.Post();
  EXPECT_EQ(changes, before + 2);
  master.Close();
  EXPECT_EQ(disables, 1);
}

TEST(DetailLink, ADataSourceThatWouldCloseALoopIsRefused) {
  ToyDataSet a(nullptr, Columns()), b(nullptr, Columns());
  TDataSource sourceA(nullptr), sourceB(nullptr);
  sourceA.SetDataSet(&a);
  // b follows a through its master link, so a data source of b may not
  // become a's master.
  class Detail : public ToyDataSet {
  public:
    using ToyDataSet::ToyDataSet;
    TDataSource* Master = nullptr;
    // The data set reports its master source here, which lets the loop check follow the chain from
    // one data set to the next.
    TDataSource* GetDataSource() const override { return Master; }
  };
  Detail detail(nullptr, Columns());
  detail.Master = &sourceA;
  sourceB.SetDataSet(&detail);
  EXPECT_TRUE(a.IsLinkedTo(&sourceA));
  EXPECT_TRUE(detail.IsLinkedTo(&sourceB));
  TMasterDataLink back(&a);
  try {
    // The link belongs to a, sourceB leads to detail, and detail's master is sourceA, which leads
    // back to a. Accepting it would close the circle.
    back.SetDataSource(&sourceB);
    FAIL() << "a loop was accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Circular datalinks are not allowed");
  }
  (void)b;
}

// --- The state table ----------------------------------------------------------------------------

struct StateCase {
  // Prepare reads Setup and RunOperation reads Operation, both by exact name, so a new name needs
  // a branch there.
  const char* Setup;
  const char* Operation;
  const char* Outcome;  // "ok" or the error text
};

class StateTable : public ::testing::TestWithParam<StateCase> {};

// Each setup stops at its state on the way: closed, open without rows, then two rows with the
// first active. "browse" matches none of the tests at the end and stays there.
void Prepare(ToyDataSet& ds, const std::string& setup) {
  if (setup == "inactive") return;
  ds.Open();
  if (setup == "browse-empty") return;
  ds.AddRow({Variant(1), Variant::FromString("a"), Variant(1.0)});
  ds.AddRow({Variant(2), Variant::FromString("b"), Variant(2.0)});
  ds.First();
  if (setup == "edit") ds.Edit();
  if (setup == "insert") ds.Insert();
  if (setup == "blockread") ds.SetBlockReadSize(10);
  if (setup == "read-only") ds.ReadOnly = true;
}

void RunOperation(ToyDataSet& ds, const std::string& op) {
  if (op == "Edit") ds.Edit();
  else if (op == "Insert") ds.Insert();
  else if (op == "Append") ds.Append();
  else if (op == "Post") ds.Post();
  else if (op == "Cancel") ds.Cancel();
  else if (op == "Delete") ds.Delete();
  else if (op == "Next") ds.Next();
  else if (op == "First") ds.First();
  else if (op == "Refresh") ds.Refresh();
  else if (op == "SetField") ds.FieldByName("Name")->SetAsString("z");
  else if (op == "ClearFields") ds.ClearFields();
  else if (op == "RecordCount") ds.RecordCount();
  else FAIL() << "unknown operation " << op;
}

TEST_P(StateTable, AllowsTheOperationOrSaysWhy) {
  const StateCase& c = GetParam();
  ToyDataSet ds(nullptr, Columns());
  // The messages begin with the data set's name, so the expected texts do too.
  ds.SetName("Toy");
  Prepare(ds, c.Setup);
  std::string outcome = "ok";
  try {
    RunOperation(ds, c.Operation);
  } catch (const EDatabaseError& e) {
    // Only database errors become an outcome; an exception of another kind leaves the body and
    // fails the test.
    outcome = e.what();
  }
  EXPECT_EQ(outcome, c.Outcome);
}

constexpr const char* kClosed = "Toy: Cannot perform this operation on a closed dataset";
constexpr const char* kNotEditing = "Toy: Dataset not in edit or insert mode";
constexpr const char* kReadOnly = "Toy: Cannot modify a read-only dataset";

// Permitted operations are listed as well as refused ones, so a check that became too strict also
// shows. Cancel is accepted on a closed set where Post is not, and Edit on an empty one where
// Delete is not.
INSTANTIATE_TEST_SUITE_P(
    EveryState, StateTable,
    ::testing::Values(
        StateCase{"inactive", "Edit", kClosed}, StateCase{"inactive", "Insert", kClosed},
        StateCase{"inactive", "Append", kClosed}, StateCase{"inactive", "Post", kClosed},
        StateCase{"inactive", "Cancel", "ok"}, StateCase{"inactive", "Delete", kClosed},
        StateCase{"inactive", "Next", kClosed}, StateCase{"inactive", "First", kClosed},
        StateCase{"inactive", "Refresh", kClosed}, StateCase{"inactive", "RecordCount", kClosed},
        StateCase{"browse", "Edit", "ok"}, StateCase{"browse", "Insert", "ok"}, StateCase{"browse", "Append", "ok"},
        StateCase{"browse", "Post", kNotEditing}, StateCase{"browse", "Cancel", "ok"},
        StateCase{"browse", "Delete", "ok"}, StateCase{"browse", "Next", "ok"},
        StateCase{"browse", "SetField", kNotEditing}, StateCase{"browse", "ClearFields", kNotEditing},
        StateCase{"browse-empty", "Edit", "ok"},
        StateCase{"browse-empty", "Delete", "Toy: Cannot perform this operation on an empty dataset"},
        StateCase{"browse-empty", "Post", kNotEditing}, StateCase{"browse-empty", "Next", "ok"},
        StateCase{"edit", "Edit", "ok"}, StateCase{"edit", "SetField", "ok"}, StateCase{"edit", "Post", "ok"},
        StateCase{"edit", "Cancel", "ok"}, StateCase{"edit", "Next", "ok"}, StateCase{"edit", "Insert", "ok"},
        StateCase{"edit", "Delete", "ok"}, StateCase{"edit", "ClearFields", "ok"},
        StateCase{"insert", "SetField", "ok"}, StateCase{"insert", "Post", "ok"},
        StateCase{"insert", "Cancel", "ok"}, StateCase{"insert", "Delete", "ok"}, StateCase{"insert", "Next", "ok"},
        StateCase{"blockread", "Next", "ok"}, StateCase{"blockread", "SetField", kNotEditing},
        StateCase{"read-only", "Edit", kReadOnly}, StateCase{"read-only", "Insert", kReadOnly},
        StateCase{"read-only", "Append", kReadOnly}, StateCase{"read-only", "Next", "ok"}));

TEST(StateTable, TemporaryStatesShowTheirOwnBufferAndPutTheStateBack) {
  ToyDataSet ds(nullptr, Columns());
  ds.Open();
  ds.AddRow({Variant(1), Variant::FromString("a"), Variant(1.0)});
  ds.Edit();
  ds.FieldByName("Name")->SetAsString("b");
  EXPECT_TRUE(ds.Modified());
  // The old value comes from the record as it was when editing began.
  EXPECT_EQ(VarToStr(ds.FieldByName("Name")->OldValue()), "a");
  // Reading the old value must not leave the data set in another state.
  EXPECT_EQ(ds.State(), dsEdit);
  // A temporary state neither loses nor lends the modified flag.
  TDataSetState saved = ds.SetTempState(dsFilter);
  EXPECT_FALSE(ds.Modified());
  ds.RestoreState(saved);
  EXPECT_TRUE(ds.Modified());
  // Leaves edit state by saving the pending change, so the name is still "b" afterwards.
  ds.CheckBrowseMode();
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "b");
}

// --- Calculated and lookup fields ------------------------------------------------------------------

TEST(CalculatedFields, AreCalculatedForEveryRecordReadAndFollowEdits) {
  ToyDataSet ds(nullptr, Columns());
  // Persistent fields: the data fields and one calculated field.
  for (const ToyColumn& c : Columns()) {
    TField* f = DefaultFieldClass(c.Type)(&ds);
    if (c.Size > 0) f->SetSize(c.Size);
    f->SetFieldName(c.Name);
    f->SetDataSet(&ds);
  }
  auto* doubled = new TFloatField(&ds);
  doubled->SetFieldName("Doubled");
  // The kind is set before the field joins the data set, and the field has no column of its own,
  // which is why its FieldNo is -1.
  doubled->SetFieldKind(fkCalculated);
  doubled->SetDataSet(&ds);
  ds.OnCalcFields = [](TDataSet* d) {
    d->FieldByName("Doubled")->SetAsFloat(d->FieldByName("Amount")->AsFloat() * 2);
  };
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(doubled->FieldNo(), -1);
  ds.AddRow({Variant(1), Variant::FromString("a"), Variant(1.5)});
  ds.AddRow({Variant(2), Variant::FromString("b"), Variant(4.0)});
  ds.First();
  EXPECT_EQ(doubled->AsFloat(), 3.0);
  ds.Next();
  EXPECT_EQ(doubled->AsFloat(), 8.0);
  ds.Edit();
  ds.FieldByName("Amount")->SetAsFloat(10);
  // The new amount counts at once, before any Post; after Cancel the result is again 4.0 * 2.
  EXPECT_EQ(doubled->AsFloat(), 20.0);
  ds.Cancel();
  EXPECT_EQ(doubled->AsFloat(), 8.0);
  ds.Close();
  // Persistent fields stay with the data set after closing.
  EXPECT_EQ(ds.FieldCount(), 4);
}

TEST(CalculatedFields, ALookupFieldShowsTheValueOfTheMatchingRecordOfItsDataSet) {
  ToyDataSet names(nullptr, {{"Id", ftInteger}, {"Text", ftString, 20}});
  names.Open();
  names.AddRow({Variant(1), Variant::FromString("one")});
  names.AddRow({Variant(2), Variant::FromString("two")});
  ToyDataSet ds(nullptr, Columns());
  for (const ToyColumn& c : Columns()) {
    TField* f = DefaultFieldClass(c.Type)(&ds);
    if (c.Size > 0) f->SetSize(c.Size);
    f->SetFieldName(c.Name);
    f->SetDataSet(&ds);
  }
  auto* text = new TStringField(&ds);
  text->SetFieldName("KeyText");
  text->SetFieldKind(fkLookup);
  // The four settings read together: take Key of this data set, find the record of names whose Id
  // equals it, show its Text. Key 2 gives "two"; key 3 has no match and gives null.
  text->LookupDataSet = &names;
  text->KeyFields = "Key";
  text->LookupKeyFields = "Id";
  text->LookupResultField = "Text";
  text->SetDataSet(&ds);
  ds.Open();
  ds.AddRow({Variant(2), Variant::FromString("x"), Variant(0.0)});
  ds.AddRow({Variant(3), Variant::FromString("y"), Variant(0.0)});
  ds.First();
  EXPECT_EQ(text->AsString(), "two");
  ds.Next();
  EXPECT_TRUE(text->IsNull());
  // The lookup did not move the other data set.
  EXPECT_EQ(names.FieldByName("Id")->AsInteger(), 2);
}

TEST(CalculatedFields, ALookupFieldWithoutItsDataSetIsRefusedOnOpen) {
  ToyDataSet ds(nullptr, Columns());
  ds.SetName("Toy");
  auto* text = new TStringField(&ds);
  text->SetFieldName("Lost");
  text->SetFieldKind(fkLookup);
  text->SetDataSet(&ds);
  for (const ToyColumn& c : Columns()) {
    TField* f = DefaultFieldClass(c.Type)(&ds);
    if (c.Size > 0) f->SetSize(c.Size);
    f->SetFieldName(c.Name);
    f->SetDataSet(&ds);
  }
  try {
    ds.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Toy: Lookup information for field 'Lost' is incomplete");
  }
  // An open that fails must leave the data set closed, not half open.
  EXPECT_FALSE(ds.Active());
}

TEST(Bookmarks, ComeBackToTheirRecordAfterOthersAreInsertedAndDeleted) {
  ToyDataSet ds(nullptr, Columns());
  ds.Open();
  for (int32_t i = 0; i < 6; ++i) ds.AddRow({Variant(i), Variant::FromString("r"), Variant(0.0)});
  // Keys count from 0, so record 4 has key 3. The delete and insert below then change the rows in
  // front of it.
  ds.SetRecNo(4);
  TBookmark mark = ds.GetBookmark();
  ds.First();
  ds.Delete();
  ds.Insert();
  ds.FieldByName("Key")->SetAsInteger(100);
  ds.Post();
  EXPECT_TRUE(ds.BookmarkValid(mark));
  ds.GotoBookmark(mark);
  EXPECT_EQ(ds.FieldByName("Key")->AsInteger(), 3);
  EXPECT_EQ(ds.CompareBookmarks(mark, mark), 0);
  EXPECT_EQ(ds.CompareBookmarks(TBookmark{}, TBookmark{}), 0);
  // An empty bookmark equals another empty one, and a set bookmark compares as less than an empty
  // one.
  EXPECT_EQ(ds.CompareBookmarks(mark, TBookmark{}), -1);
  ds.Locate("Key", Variant(3), {});
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(mark));
  EXPECT_THROW(ds.GotoBookmark(mark), EDatabaseError);
}

TEST(FieldDefinitions, AFieldOfAnotherTypeThanItsDefinitionIsRefused) {
  ToyDataSet ds(nullptr, Columns());
  ds.SetName("Toy");
  // A text field is put on the integer column Key. In the message, "expecting" names the column's
  // type and "actual" the field's.
  auto* key = new TStringField(&ds);
  key->SetFieldName("Key");
  key->SetDataSet(&ds);
  try {
    ds.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Toy: Type mismatch for field 'Key', expecting: Integer actual: String");
  }
}

TEST(BlobColumns, ADataSetOfBlobColumnsAloneReadsAndWritesItsRows) {
  // No column has room in the record image: the rows are their blobs.
  ToyDataSet ds(nullptr, {{"Data", ftBlob}, {"Note", ftMemo}});
  ds.Open();
  // The length is given because a literal alone would end at its zero byte and store an empty
  // value. The expected text below needs its 8 for the same reason.
  ds.AddRow({Variant::FromString(std::string("\0a", 2)), Variant::FromString("first")});
  ds.Append();
  ds.FieldByName("Data")->SetAsString("b");
  ds.FieldByName("Note")->SetAsString("second");
  ds.Post();
  std::vector<std::string> seen;
  for (ds.First(); !ds.Eof(); ds.Next()) seen.push_back(ds.FieldByName("Data")->AsString() + "|" + ds.FieldByName("Note")->AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("\0a|first", 8), "b|second"}));
  ds.Last();
  ds.Prior();
  EXPECT_EQ(ds.FieldByName("Note")->AsString(), "first");
}

}  // namespace
}  // namespace platform::testing
