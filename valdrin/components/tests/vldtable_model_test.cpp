// The table component against a model: random inserts, edits, deletes,
// ranges and filters on the in-memory and disk engines, with navigation,
// record numbers, record counts and bookmarks compared with a std::map
// after every step. VLD_TABLE_MODEL_ROUNDS runs more steps (soak runs by
// hand); the secondary-index model takes its seed from VLD_TABLE_MODEL_SEED
// and, with VLD_TABLE_MODEL_TRACE set, prints each step (and the rows after
// step VLD_TABLE_MODEL_DUMP). Also the edge cases of the record protocol as
// tables.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <variant>

#include "platform/db/datalinks.h"
#include "platform/db/dberrors.h"
#include "valdrin/components/tests/vldtablefixture.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

// Drives a table and a plain standard container through the same random operations, then reads the
// table back and demands the container's answer. A step draws a percentage that picks the
// operation, changes the table first and the container after the table has accepted, and a full
// read-back follows. The expected rows are recomputed from the container under the range, filter
// or link now in force, so hidden rows stay known and must reappear later. All draws of a test
// come from one seeded generator, so the order of the draws decides what a seed reproduces. The
// closing tests use fixed data instead and pin down single refusals, error codes and state
// changes.
struct TRow {
  std::string Name;
  int32_t V = 0;
};

// Model holds all the rows the table should contain, visible or not. Ranged, Low, High and
// FilterLimit repeat what the table was last told, so a step that changes one side must change the
// other before Check runs.
class TableModel : public TableTest, public ::testing::WithParamInterface<const char*> {
protected:
  // PK is made current before opening, so the table's order is the ascending ID order in which
  // std::map iterates. IX_V is never made current here, but the engine still has to maintain it
  // through the inserts, edits and deletes.
  void MakeTable() {
    T = Table("M", GetParam());
    T->FieldDefs().Add("ID", platform::ftInteger, 0, true);
    T->FieldDefs().Add("NAME", platform::ftString, 10);
    T->FieldDefs().Add("V", platform::ftInteger);
    T->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
    T->IndexDefs().Add("IX_V", "V", {});
    T->CreateTable();
    T->SetIndexName("PK");
    T->Open();
  }

  // What the table should show, in key order.
  std::vector<int32_t> Expected() const {
    // The map iterates in ascending key order, so the result needs no sorting to be comparable
    // with the table's rows.
    std::vector<int32_t> ids;
    for (const auto& [id, row] : Model) {
      // Both bounds belong to the range: with Low 10 and High 12 the IDs 10, 11 and 12 stay.
      if (Ranged && (id < Low || id > High)) continue;
      if (FilterLimit >= 0 && !(row.V < FilterLimit)) continue;
      ids.push_back(id);
    }
    return ids;
  }

  // Moves the table's cursor and, when rows are visible, takes one draw from Random, so adding or
  // dropping a call changes all later steps of a seed. The assertions leave only this method, so
  // the caller has to test for a fatal failure.
  void Check(const std::string& Step) {
    SCOPED_TRACE(Step);
    const std::vector<int32_t> expected = Expected();
    ASSERT_EQ(Ids(*T), expected);
    ASSERT_EQ(T->RecordCount(), static_cast<int32_t>(expected.size()));
    // Backwards, with record numbers and values.
    std::vector<int32_t> backwards;
    T->Last();
    // Record numbers start at 1, so the last of three rows must report 3, then 2, then 1 on the
    // way back.
    int32_t number = static_cast<int32_t>(expected.size());
    // An empty view has to report Bof right after Last. Otherwise the loop would read fields where
    // there is no record.
    while (!T->Bof()) {
      const int32_t id = T->FieldByName("ID")->AsInteger();
      // Inserting at the front turns the backward walk into ascending order, which compares
      // directly with the expected list.
      backwards.insert(backwards.begin(), id);
      ASSERT_EQ(T->RecNo(), number) << id;
      ASSERT_EQ(T->FieldByName("NAME")->AsString(), Model.at(id).Name);
      ASSERT_EQ(T->FieldByName("V")->AsInteger(), Model.at(id).V);
      --number;
      T->Prior();
    }
    ASSERT_EQ(backwards, expected);
    if (expected.empty()) return;
    // A bookmark leads back after moving away.
    const int32_t n = static_cast<int32_t>(expected.size());
    // With five rows the draw gives 0 to 4 and so a record number from 1 to 5. The list counts
    // from 0, hence the at - 1 below.
    const int32_t at = static_cast<int32_t>(Random() % static_cast<uint32_t>(n)) + 1;
    T->SetRecNo(at);
    ASSERT_EQ(T->FieldByName("ID")->AsInteger(), expected[static_cast<size_t>(at - 1)]);
    platform::TBookmark mark = T->GetBookmark();
    T->First();
    platform::TBookmark first = T->GetBookmark();
    // The two bookmarks are equal only when the drawn record is the first one. In the other cases
    // the first record comes earlier and the result must be exactly -1.
    ASSERT_EQ(T->CompareBookmarks(first, mark), at == 1 ? 0 : -1);
    T->Last();
    T->GotoBookmark(mark);
    ASSERT_EQ(T->FieldByName("ID")->AsInteger(), expected[static_cast<size_t>(at - 1)]);
  }

  // Gives a letter and up to three digits, such as "k407". That is at most four characters, so the
  // field of ten never cuts a name.
  std::string Name() { return std::string(1, static_cast<char>('a' + Random() % 26)) + std::to_string(Random() % 1000); }

  // Positions the table on a visible record with that ID.
  bool Find(int32_t ID) { return T->Locate("ID", Variant(ID), {}); }

  std::unique_ptr<TVldTable> T;
  std::map<int32_t, TRow> Model;
  bool Ranged = false;
  int32_t Low = 0, High = 0;
  // -1 stands for no filter. 0 is a real limit that hides all rows, since V is drawn from 0 to 49.
  int32_t FilterLimit = -1;
  // The seed is fixed for this fixture. The standard defines the sequence of mt19937, so the raw
  // draws are the same on any platform.
  std::mt19937 Random{12345};
};

TEST_P(TableModel, RandomStepsMatchAMap) {
  MakeTable();
  int32_t rounds = 300;
  // atoi gives 0 for text that is no number, and the lower bound of 1 keeps the test from passing
  // without a single step.
  if (const char* soak = std::getenv("VLD_TABLE_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(soak));
  for (int32_t step = 0; step < rounds; ++step) {
    const uint32_t kind = Random() % 100;
    std::string what;
    if (kind < 40) {
      const int32_t id = static_cast<int32_t>(Random() % 200);
      const TRow row{Name(), static_cast<int32_t>(Random() % 50)};
      what = "insert " + std::to_string(id);
      // The whole model is asked, not Expected(): an ID hidden by the range or the filter is still
      // taken in the primary key.
      const bool taken = Model.count(id) != 0;
      T->Append();
      T->FieldByName("ID")->SetAsInteger(id);
      T->FieldByName("NAME")->SetAsString(row.Name);
      T->FieldByName("V")->SetAsInteger(row.V);
      if (taken) {
        EXPECT_THROW(T->Post(), platform::EDatabaseError) << what;
        // The refused record is still pending after the failed Post, and Cancel drops it so that
        // Check starts from the stored rows.
        T->Cancel();
      } else {
        T->Post();
        Model[id] = row;
      }
    } else if (kind < 65) {
      const std::vector<int32_t> visible = Expected();
      // With nothing visible there is no record to edit. Nothing has changed since the last Check,
      // so skipping this one loses nothing.
      if (visible.empty()) continue;
      const int32_t id = visible[Random() % visible.size()];
      what = "edit " + std::to_string(id);
      ASSERT_TRUE(Find(id)) << what;
      const TRow row{Name(), static_cast<int32_t>(Random() % 50)};
      T->Edit();
      T->FieldByName("NAME")->SetAsString(row.Name);
      T->FieldByName("V")->SetAsInteger(row.V);
      // One edit in five is cancelled. The model is left alone then, so Check proves that the old
      // values came back.
      if (Random() % 5 == 0) {
        T->Cancel();
      } else {
        T->Post();
        // The new V may no longer pass the filter. Expected() then drops the row, and the table
        // has to drop it as well.
        Model[id] = row;
      }
    } else if (kind < 80) {
      const std::vector<int32_t> visible = Expected();
      if (visible.empty()) continue;
      const int32_t id = visible[Random() % visible.size()];
      what = "delete " + std::to_string(id);
      ASSERT_TRUE(Find(id)) << what;
      T->Delete();
      Model.erase(id);
    } else if (kind < 90) {
      if (Random() % 3 == 0) {
        what = "cancel range";
        // This can also come up while no range is set, and then the view must stay as it was.
        T->CancelRange();
        Ranged = false;
      } else {
        Low = static_cast<int32_t>(Random() % 200);
        // High is 0 to 79 above Low, so a range is never reversed, but it may reach past the
        // largest ID: 199 gives at most 199..278.
        High = Low + static_cast<int32_t>(Random() % 80);
        what = "range " + std::to_string(Low) + ".." + std::to_string(High);
        T->SetRange({Variant(Low)}, {Variant(High)});
        Ranged = true;
      }
    } else {
      if (Random() % 3 == 0) {
        what = "unfiltered";
        T->SetFiltered(false);
        FilterLimit = -1;
      } else {
        FilterLimit = static_cast<int32_t>(Random() % 50);
        what = "filter V < " + std::to_string(FilterLimit);
        // The text may be replaced while an earlier filter is still active, so the table must take
        // up a new condition without being switched off first.
        T->SetFilter("V < " + std::to_string(FilterLimit));
        T->SetFiltered(true);
      }
    }
    // A fatal assertion inside Check returns only from Check. This wrapper ends the test at the
    // first mismatch, before later steps bury it.
    ASSERT_NO_FATAL_FAILURE(Check(std::to_string(step) + ": " + what));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TableModel, ::testing::Values("MEMORY", "DB"));

// --- secondary indexes against a model ------------------------------------------------------------

// A non-unique index on a nullable integer, its descending twin and a
// case-insensitive index on a nullable text, with edge values (NULL,
// empty text, the extreme integers, a text as long as its field): random
// inserts, edits and deletes, index switches, ranges on the current index
// and key searches, each compared with a model after every step. Records
// of one key may come in any order, so a key's group is compared as a set.
struct TSecRow {
  std::optional<std::string> Name;
  std::optional<int32_t> V;
};

// The key of a record in an index: nullopt (NULL) sorts first.
using TSecKey = std::variant<std::monostate, int64_t, std::string>;

// Index, the range bounds and the filter fields repeat the table's settings. Order is the row
// order seen by the last Check, from which the next step picks a record by position. Marks outlive
// the steps, so old bookmarks meet later edits, filters and index switches.
class SecondaryModel : public TableTest, public ::testing::WithParamInterface<const char*> {
protected:
  // IX_V and IX_VD cover the same field in opposite directions, so the same rows test both orders.
  // NAME holds 8 characters, the length of the longest test names.
  void MakeTable() {
    T = Table("S", GetParam());
    T->FieldDefs().Add("ID", platform::ftInteger, 0, true);
    T->FieldDefs().Add("NAME", platform::ftString, 8);
    T->FieldDefs().Add("V", platform::ftInteger);
    T->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
    T->IndexDefs().Add("IX_V", "V", {});
    T->IndexDefs().Add("IX_VD", "V", {platform::ixDescending});
    T->IndexDefs().Add("IX_N", "NAME", {platform::ixCaseInsensitive});
    T->CreateTable();
    T->SetIndexName("PK");
    T->Open();
  }

  // Folds only a to z, which is enough because the test names contain no letters outside ASCII.
  static std::string Upper(std::string S) {
    for (char& c : S)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return S;
  }

  // The result depends on the current Index, so keys made under one index must not be compared
  // after a switch to another. IX_V and IX_VD give the same key, and the direction is added in
  // Compare.
  TSecKey KeyOf(int32_t Id, const TSecRow& Row) const {
    if (Index == "PK") return TSecKey(int64_t{Id});
    if (Index == "IX_N") return Row.Name ? TSecKey(Upper(*Row.Name)) : TSecKey();
    return Row.V ? TSecKey(int64_t{*Row.V}) : TSecKey();
  }

  // -1, 0, 1 in the order of the current index.
  int Compare(TSecKey A, TSecKey B) const {
    // The keys are taken by value, so folding them here leaves the caller's copies as they were.
    // Keys from KeyOf are already upper case, but search keys and range bounds arrive as drawn,
    // such as "Abd".
    if (std::string* a = std::get_if<std::string>(&A)) *a = Upper(*a);
    if (std::string* b = std::get_if<std::string>(&B)) *b = Upper(*b);
    // A variant compares by which alternative it holds before it compares values, so the monostate
    // of a NULL is less than any number or text.
    int r = A < B ? -1 : (B < A ? 1 : 0);
    // Turning the sign reverses the whole order, NULL included: 5 comes before 1 under IX_VD, and
    // NULL comes last.
    return Index == "IX_VD" ? -r : r;
  }

  bool InRange(const TSecKey& K) const {
    if (!Ranged) return true;
    // Low and High are bounds in index order, both included. A NULL bound is a real bound: under
    // IX_V the range NULL..0 holds the NULL rows too.
    return Compare(K, Low) >= 0 && Compare(K, High) <= 0;
  }

  // A filter on V; a NULL passes no comparison.
  bool Passes(const TSecRow& Row) const {
    if (!Filtered) return true;
    if (!Row.V) return false;
    return FilterBelow ? *Row.V < FilterLimit : *Row.V >= FilterLimit;
  }

  // The visible records in index order, ties by ID (the table may order ties otherwise).
  std::vector<std::pair<TSecKey, int32_t>> Expected() const {
    std::vector<std::pair<TSecKey, int32_t>> rows;
    for (const auto& [id, row] : Model) {
      TSecKey k = KeyOf(id, row);
      if (InRange(k) && Passes(row)) rows.emplace_back(k, id);
    }
    // Names that differ only in case are ties. "abc" with ID 7 and "ABC" with ID 3 have one key
    // and come out as 3, then 7.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      const int c = Compare(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    return rows;
  }

  // Check compares keys by this text, not only for messages. The quotes keep the text '0' apart
  // from the number 0, and a text apart from NULL.
  static std::string Show(const TSecKey& K) {
    if (std::holds_alternative<std::monostate>(K)) return "NULL";
    if (const int64_t* i = std::get_if<int64_t>(&K)) return std::to_string(*i);
    return "'" + std::get<std::string>(K) + "'";
  }

  // Reads forwards against the model's values, compares the key order, then the IDs within equal
  // keys, and last walks backwards. Order is replaced only once the forward comparison has passed.
  void Check(const std::string& Step) {
    SCOPED_TRACE(Step);
    auto expected = Expected();
    std::vector<std::pair<TSecKey, int32_t>> seen;
    T->First();
    while (!T->Eof()) {
      const int32_t id = T->FieldByName("ID")->AsInteger();
      // Asked before Model.at, which would throw on a record the model does not know instead of
      // naming the ID.
      ASSERT_EQ(Model.count(id), 1u) << id;
      const TSecRow& row = Model.at(id);
      platform::TField* n = T->FieldByName("NAME");
      platform::TField* v = T->FieldByName("V");
      ASSERT_EQ(n->IsNull(), !row.Name.has_value()) << id;
      if (row.Name) {
        ASSERT_EQ(n->AsString(), *row.Name) << id;
      }
      ASSERT_EQ(v->IsNull(), !row.V.has_value()) << id;
      if (row.V) {
        ASSERT_EQ(v->AsInteger(), *row.V) << id;
      }
      seen.emplace_back(KeyOf(id, row), id);
      T->Next();
      // A table that kept returning records would never reach Eof. More rows than the model holds
      // ends the walk with a failure.
      ASSERT_LE(seen.size(), Model.size());
    }
    // Same keys in the same order; ties compared as sets.
    auto list = [&](const std::vector<std::pair<TSecKey, int32_t>>& Rows) {
      std::string text;
      for (const auto& r : Rows) text += std::to_string(r.second) + ":" + Show(r.first) + " ";
      return text;
    };
    // The sizes have to agree before the loops below use one index for both lists.
    ASSERT_EQ(seen.size(), expected.size()) << "seen " << list(seen) << "\nexpected " << list(expected);
    // Compares only the keys at each position, which proves the index order without fixing which
    // of several equal records comes first.
    for (size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(Show(seen[i].first), Show(expected[i].first)) << "at " << i;
    // Sorting the seen rows by the rule of Expected() removes the free order of ties. If one key
    // was met as 7, 3, it becomes 3, 7 and matches; a missing or foreign ID still shows.
    auto sorted = seen;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      const int c = Compare(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(sorted[i].second, expected[i].second) << "at " << i;
    // Keeps the table's own order with its ties, not the sorted copy, because the next step counts
    // its way to a record with First and Next.
    Order = seen;
    ASSERT_EQ(T->RecordCount(), static_cast<int32_t>(expected.size()));
    // Backwards meets the same records.
    std::vector<int32_t> backwards;
    T->Last();
    while (!T->Bof()) {
      backwards.insert(backwards.begin(), T->FieldByName("ID")->AsInteger());
      T->Prior();
      ASSERT_LE(backwards.size(), Model.size());
    }
    std::vector<int32_t> forwards;
    for (const auto& s : seen) forwards.push_back(s.second);
    // Here ties are not free: the way back has to be the exact mirror of the way forward, also
    // among records of one key.
    ASSERT_EQ(backwards, forwards);
  }

  Variant ToVariant(const TSecKey& K) const {
    if (std::holds_alternative<std::monostate>(K)) return Variant::Null();
    // The numbers come from 32-bit IDs and V values, so narrowing them back loses nothing.
    if (const int64_t* i = std::get_if<int64_t>(&K)) return Variant(static_cast<int32_t>(*i));
    return Variant::FromString(std::get<std::string>(K));
  }

  // Draws a key of the type the current index needs, from the same values the rows use, so that
  // searches and ranges often hit. Text is returned unfolded, which makes the table do the case
  // folding itself.
  TSecKey RandomKey() {
    if (Index == "PK") return TSecKey(int64_t{static_cast<int32_t>(Random() % 60)});
    if (Index == "IX_N") {
      auto n = RandomName();
      return n ? TSecKey(*n) : TSecKey();
    }
    auto v = RandomV();
    return v ? TSecKey(int64_t{*v}) : TSecKey();
  }

  std::optional<std::string> RandomName() {
    static const char* const names[] = {"abc", "ABC", "Abd", "b", "B", "zzzzzzzz", "ZZZZZZZZ", "a", "ab", " x", "0"};
    // 0 gives NULL, 1 to 11 pick a name directly and 12 or 13 draw once more. For example, 5 gives
    // names[4], which is "B".
    const uint32_t r = Random() % 14;
    if (r == 0) return std::nullopt;
    if (r >= 12) return std::string(names[Random() % 11]);
    return std::string(names[r - 1]);
  }

  // One value in ten is NULL. The smallest and largest integers and their neighbours must sort at
  // the ends without being mixed up with each other or with NULL.
  std::optional<int32_t> RandomV() {
    static const int32_t values[] = {INT32_MIN, INT32_MAX, -1, 0, 1, 5, INT32_MIN + 1, INT32_MAX - 1};
    const uint32_t r = Random() % 10;
    if (r == 0) return std::nullopt;
    return values[Random() % 8];
  }

  // Sets both fields in either case, so an edit can turn a value into NULL as well as NULL into a
  // value. The ID is left to the caller.
  void Store(const TSecRow& Row) {
    if (Row.Name) T->FieldByName("NAME")->SetAsString(*Row.Name);
    else T->FieldByName("NAME")->Clear();
    if (Row.V) T->FieldByName("V")->SetAsInteger(*Row.V);
    else T->FieldByName("V")->Clear();
  }

  std::unique_ptr<TVldTable> T;
  std::map<int32_t, TSecRow> Model;
  std::vector<std::pair<TSecKey, int32_t>> Order;
  std::string Index = "PK";
  bool Ranged = false;
  // Bounds in the order of the index they were drawn for. Under IX_VD, Low is the numerically
  // larger one.
  TSecKey Low, High;
  bool Filtered = false, FilterBelow = false;
  int64_t FilterLimit = 0;
  // Each bookmark is kept with the ID it must lead back to. One record may appear more than once.
  std::vector<std::pair<platform::TBookmark, int32_t>> Marks;
  std::mt19937 Random{777};
};

TEST_P(SecondaryModel, RandomStepsOverEveryIndexMatchAModel) {
  uint32_t seed = 777;
  if (const char* s = std::getenv("VLD_TABLE_MODEL_SEED")) seed = static_cast<uint32_t>(std::atol(s));
  // Replaces the generator's initial seed before the first draw, so the printed seed is enough to
  // repeat the steps with the same number of rounds.
  Random.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  MakeTable();
  int32_t rounds = 300;
  if (const char* soak = std::getenv("VLD_TABLE_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(soak));
  static const char* const indexes[] = {"PK", "IX_V", "IX_VD", "IX_N"};
  for (int32_t step = 0; step < rounds; ++step) {
    const uint32_t kind = Random() % 100;
    std::string what;
    if (kind < 35) {
      // Only 60 IDs are in play, so inserts often meet a taken one.
      const int32_t id = static_cast<int32_t>(Random() % 60);
      // Braces evaluate their members from left to right, so the name is drawn before V and a seed
      // keeps its meaning.
      const TSecRow row{RandomName(), RandomV()};
      what = "insert " + std::to_string(id);
      T->Append();
      T->FieldByName("ID")->SetAsInteger(id);
      Store(row);
      if (Model.count(id)) {
        EXPECT_THROW(T->Post(), platform::EDatabaseError) << what;
        T->Cancel();
      } else {
        T->Post();
        Model[id] = row;
      }
    } else if (kind < 55 || kind < 70) {
      // Kinds 35 to 54 edit and 55 to 69 delete. Both need a visible record first.
      if (Order.empty()) continue;
      const size_t at = Random() % Order.size();
      const int32_t id = Order[at].second;
      // Reach the record by walking, as a user scrolling would.
      T->First();
      for (size_t i = 0; i < at; ++i) T->Next();
      // Holds because Order was read by the last Check and the table's contents and settings have
      // not changed since.
      ASSERT_EQ(T->FieldByName("ID")->AsInteger(), id);
      if (kind < 55) {
        const TSecRow row{RandomName(), RandomV()};
        what = "edit " + std::to_string(id) + " to " + (row.Name ? *row.Name : "NULL") + "/" +
               (row.V ? std::to_string(*row.V) : "NULL");
        T->Edit();
        Store(row);
        T->Post();
        // The new values may move the record to another place in the index or out of the view,
        // which Check finds out from the model.
        Model[id] = row;
      } else {
        what = "delete " + std::to_string(id);
        T->Delete();
        Model.erase(id);
        // The record after the deleted one (or the last) is current.
        std::vector<int32_t> rest;
        for (const auto& o : Order)
          if (o.second != id) rest.push_back(o.second);
        if (rest.empty()) {
          EXPECT_TRUE(T->Eof() && T->Bof()) << what;
        } else {
          // With rows 7, 3, 9, deleting 3 at position 1 leaves 7, 9 and the cursor on 9. Deleting
          // 9 at position 2 leaves nothing behind it, so 3 becomes current.
          const int32_t after = at < rest.size() ? rest[at] : rest.back();
          EXPECT_EQ(T->FieldByName("ID")->AsInteger(), after) << what;
        }
      }
    } else if (kind < 76) {
      Index = indexes[Random() % 4];
      what = "index " + Index;
      // The bounds are keys of the old index, and a text bound means nothing to an index on
      // integers, so the range goes before the switch. The filter does not depend on the index and
      // stays.
      T->CancelRange();
      Ranged = false;
      T->SetIndexName(Index);
    } else if (kind < 85) {
      if (Random() % 4 == 0) {
        what = "cancel range";
        T->CancelRange();
        Ranged = false;
      } else {
        Low = RandomKey();
        High = RandomKey();
        // The bounds are ordered as the index orders them. Under IX_VD the draws 1 and 5 are
        // swapped into the range 5..1.
        if (Compare(Low, High) > 0) std::swap(Low, High);
        what = "range " + Show(Low) + ".." + Show(High);
        T->SetRange({ToVariant(Low)}, {ToVariant(High)});
        Ranged = true;
      }
    } else if (kind < 92) {
      if (Random() % 3 == 0) {
        what = "unfiltered";
        T->SetFiltered(false);
        Filtered = false;
      } else {
        static const int32_t limits[] = {INT32_MIN, INT32_MAX, -1, 0, 1, 5};
        // The extreme limits give conditions at the edge: V below the smallest integer passes
        // nothing, while V at or above it passes all rows but those with NULL.
        FilterLimit = limits[Random() % 6];
        FilterBelow = Random() % 2 == 0;
        const std::string text = std::string("V ") + (FilterBelow ? "< " : ">= ") + std::to_string(FilterLimit);
        what = "filter " + text;
        T->SetFilter(text);
        T->SetFiltered(true);
        Filtered = true;
      }
    } else if (kind < 95) {
      // Bookmarks taken now are tried after later steps.
      if (Order.empty()) continue;
      const size_t at = Random() % Order.size();
      T->First();
      for (size_t i = 0; i < at; ++i) T->Next();
      what = "bookmark " + std::to_string(Order[at].second);
      Marks.emplace_back(T->GetBookmark(), Order[at].second);
    } else if (kind < 97) {
      // Locate by NAME, ignoring case and/or as a prefix.
      const std::optional<std::string> name = RandomName();
      // A NULL name offers no text to search for.
      if (!name) continue;
      std::string probe = *name;
      const bool partial = Random() % 2 == 0, nocase = Random() % 2 == 0;
      // Dropping the last character makes a true prefix, "abc" becoming "ab". A name of one
      // character is kept whole, as the probe would otherwise be empty.
      if (partial && probe.size() > 1) probe.resize(probe.size() - 1);
      platform::TLocateOptions options;
      if (partial) options.Include(platform::loPartialKey);
      if (nocase) options.Include(platform::loCaseInsensitive);
      what = "locate '" + probe + "'" + (partial ? " partial" : "") + (nocase ? " nocase" : "");
      // The model's version of Locate: a NULL matches nothing, case is folded on both sides or on
      // neither, and a name shorter than the prefix does not match.
      auto matches = [&](const std::optional<std::string>& n) {
        if (!n) return false;
        std::string a = *n, b = probe;
        if (nocase) a = Upper(a), b = Upper(b);
        return partial ? a.compare(0, b.size(), b) == 0 : a == b;
      };
      bool any = false;
      // Only visible records count, so Locate must not report a match that the range or the filter
      // hides.
      for (const auto& e : Expected()) any = any || matches(Model.at(e.second).Name);
      const bool found = T->Locate("NAME", Variant::FromString(probe), options);
      EXPECT_EQ(found, any) << what;
      if (found) {
        // Several records may match and the test does not say which one Locate picks, only that
        // the current record is one of them.
        EXPECT_TRUE(matches(Model.at(T->FieldByName("ID")->AsInteger()).Name)) << what;
      }
    } else {
      const TSecKey key = RandomKey();
      auto expected = Expected();
      // Finds the first visible record at or after the key in index order. Under IX_VD with the
      // values 5 and 0, the key 1 leads to 0.
      auto first = std::find_if(expected.begin(), expected.end(),
                                [&](const auto& e) { return Compare(e.first, key) >= 0; });
      if (Random() % 2 == 0) {
        what = "find key " + Show(key);
        const bool found = T->FindKey({ToVariant(key)});
        const bool there = first != expected.end() && Compare(first->first, key) == 0;
        EXPECT_EQ(found, there) << what;
        if (found && there) {
          const int32_t id = T->FieldByName("ID")->AsInteger();
          EXPECT_EQ(Compare(KeyOf(id, Model.at(id)), key), 0) << what;
        }
      } else {
        what = "find nearest " + Show(key);
        T->FindNearest({ToVariant(key)});
        // If all visible keys sort before the one searched for, where the cursor ends up is not
        // checked.
        if (first != expected.end()) {
          const int32_t id = T->FieldByName("ID")->AsInteger();
          EXPECT_FALSE(T->Eof()) << what;
          // Keys are compared rather than IDs, since any record of a group of equal keys is a
          // valid landing place.
          EXPECT_EQ(Show(KeyOf(id, Model.at(id))), Show(first->first)) << what;
        }
      }
    }
    if (std::getenv("VLD_TABLE_MODEL_TRACE")) {
      // Printed before Check, so the step that breaks the comparison is already in the output. The
      // dump lists the whole model, including rows the view hides.
      std::fprintf(stderr, "%d: %s\n", step, what.c_str());
      if (std::getenv("VLD_TABLE_MODEL_DUMP") && step == std::atoi(std::getenv("VLD_TABLE_MODEL_DUMP")))
        for (const auto& [id, row] : Model)
          std::fprintf(stderr, "  %d %s %s\n", id, row.Name ? row.Name->c_str() : "NULL",
                       row.V ? std::to_string(*row.V).c_str() : "NULL");
    }
    ASSERT_NO_FATAL_FAILURE(Check(std::to_string(step) + ": " + what));
    // A bookmark of a record just deleted is no longer valid (later, a new
    // record may take its place); one of a visible record leads back to it.
    for (auto mark = Marks.begin(); mark != Marks.end();) {
      if (!Model.count(mark->second)) {
        ASSERT_FALSE(T->BookmarkValid(mark->first)) << step << ": bookmark of deleted " << mark->second;
        mark = Marks.erase(mark);
      } else {
        ++mark;
      }
    }
    for (const auto& [mark, id] : Marks) {
      bool visible = false;
      for (const auto& o : Order) visible = visible || o.second == id;
      // A bookmark of a hidden record is kept and tried again once the record is visible. Marks
      // are not dropped at an index switch either, so a bookmark taken under one index has to work
      // under another.
      if (!visible) continue;
      ASSERT_TRUE(T->BookmarkValid(mark)) << step << ": bookmark of " << id;
      T->GotoBookmark(mark);
      ASSERT_EQ(T->FieldByName("ID")->AsInteger(), id) << step << ": bookmark";
    }
  }
}


// A range on an index and a filter on the index's field show the records
// both let through, in either direction of the index, also where the
// filter's bound meets a bound of the range.
TEST_P(SecondaryModel, ARangeAndAFilterOnTheIndexedFieldBothHold) {
  // Start and End follow the index order, so for IX_VD Start is the larger number. Values are
  // listed in the order the walk meets them.
  struct TCase {
    const char* Index;
    int32_t Start, End;
    const char* Filter;
    std::vector<int32_t> Values;
  };
  const TCase cases[] = {
      {"IX_VD", 6, 2, "V >= 5", {6, 5}},       {"IX_VD", 5, 2, "V >= 5", {5}},    {"IX_VD", 5, 2, "V > 4", {5}},
      {"IX_VD", 5, 2, "V <= 5", {5, 4, 3, 2}}, {"IX_VD", 6, 3, "V <= 3", {3}},    {"IX_VD", 6, 3, "V < 4", {3}},
      {"IX_V", 5, 8, "V <= 5", {5}},           {"IX_V", 2, 5, "V >= 5", {5}},     {"IX_V", 2, 5, "V <= 5", {2, 3, 4, 5}},
      {"IX_V", 4, 8, "V < 5", {4}},            {"IX_V", 4, 8, "V <= 4", {4}},     {"IX_V", 3, 3, "V >= 3", {3}},
  };
  MakeTable();
  // V equals the ID, so the IDs read from the table can be compared directly with lists of V
  // values. NAME is never set and stays NULL.
  for (int32_t v = 1; v <= 9; ++v) {
    T->Append();
    T->FieldByName("ID")->SetAsInteger(v);
    T->FieldByName("V")->SetAsInteger(v);
    T->Post();
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Index) + " " + std::to_string(c.Start) + ".." + std::to_string(c.End) + " and " +
                 c.Filter);
    T->SetIndexName(c.Index);
    // In the first case the range gives 6, 5, 4, 3, 2 and the filter V >= 5 keeps 6 and 5.
    T->SetRange({Variant(c.Start)}, {Variant(c.End)});
    T->SetFilter(c.Filter);
    T->SetFiltered(true);
    EXPECT_EQ(Ids(*T), c.Values);
    T->SetFiltered(false);
    // Clears the range while its own index is still current, so the next case switches the index
    // without old bounds.
    T->CancelRange();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SecondaryModel, ::testing::Values("MEMORY", "DB"));

// --- master and detail against a model -------------------------------------------------------------

// A detail table linked to a master through a non-unique index shows, after
// every step, exactly the detail records of the master's current key: moving
// the master, adding details (which take the master's key), deleting them,
// moving a detail to another master, changing the master's key, a filter on
// the detail, and both sides reopened.
class MasterDetailModel : public TableTest, public ::testing::WithParamInterface<const char*> {};

// The set holds the master keys and the map all details, including those whose master is gone. The
// expected view is computed from both, so details without a master must stay stored and return if
// a master takes their key.
TEST_P(MasterDetailModel, TheDetailShowsTheMastersRecordsAfterEveryStep) {
  uint32_t seed = 4242;
  if (const char* s = std::getenv("VLD_TABLE_MODEL_SEED")) seed = static_cast<uint32_t>(std::atol(s));
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int32_t rounds = 300;
  if (const char* soak = std::getenv("VLD_TABLE_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(soak));

  auto master = Table("MM", GetParam());
  master->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  master->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  master->CreateTable();
  master->SetIndexName("PK");
  master->Open();
  auto detail = Table("MD", GetParam());
  detail->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  detail->FieldDefs().Add("MID", platform::ftInteger);
  detail->FieldDefs().Add("V", platform::ftInteger);
  detail->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  detail->IndexDefs().Add("IX_MID", "MID", {});
  detail->CreateTable();
  // The link works through the detail's current index, so the index on MID has to be current
  // before the master's fields are named.
  detail->SetIndexName("IX_MID");
  platform::TDataSource source(nullptr);
  source.SetDataSet(master.get());

  std::set<int32_t> masters;
  std::map<int32_t, std::pair<int32_t, int32_t>> details;  // ID -> (MID, V)
  for (int32_t id : {10, 20, 30}) {
    master->Append();
    master->FieldByName("ID")->SetAsInteger(id);
    master->Post();
    masters.insert(id);
  }
  detail->SetMasterSource(&source);
  // Names the master's field. Its value is matched with the key of the detail's current index,
  // here MID.
  detail->SetMasterFields("ID");
  detail->Open();
  bool filtered = false;
  int32_t limit = 0;
  int32_t nextDetail = 1;

  for (int32_t step = 0; step < rounds; ++step) {
    const uint32_t kind = random() % 100;
    std::string what;
    // Read before the step, because deleting, moving or renaming changes the master's current
    // record.
    const int32_t current = master->FieldByName("ID")->AsInteger();
    if (kind < 15) {
      // A set has no random access, hence std::next. The set is never empty, so the remainder is
      // defined.
      const int32_t id = *std::next(masters.begin(), static_cast<long>(random() % masters.size()));
      what = "master to " + std::to_string(id);
      ASSERT_TRUE(master->Locate("ID", Variant(id), {})) << what;
    } else if (kind < 22) {
      const int32_t id = static_cast<int32_t>(random() % 8) * 10 + 5;
      if (masters.count(id)) continue;
      what = "master add " + std::to_string(id);
      master->Append();
      master->FieldByName("ID")->SetAsInteger(id);
      master->Post();
      masters.insert(id);
    } else if (kind < 27) {
      // Keeps at least one master, so there is a current key for the detail and for the steps that
      // follow.
      if (masters.size() < 2) continue;
      what = "master delete " + std::to_string(current);
      master->Delete();
      // The details of the deleted master stay in the map, as nothing here deletes them along with
      // it.
      masters.erase(current);
    } else if (kind < 32) {
      const int32_t id = static_cast<int32_t>(random() % 90) + 1;
      if (masters.count(id)) continue;
      what = "master " + std::to_string(current) + " becomes " + std::to_string(id);
      master->Edit();
      master->FieldByName("ID")->SetAsInteger(id);
      master->Post();
      // Only the master's key changes. Its details keep the old MID, so they leave the view, and
      // details that already carry the new key come into it.
      masters.erase(current);
      masters.insert(id);
    } else if (kind < 60) {
      const int32_t v = static_cast<int32_t>(random() % 10);
      what = "detail add " + std::to_string(nextDetail) + " under " + std::to_string(current);
      detail->Append();
      // MID is read before the test has set it, which proves that the link filled it in when the
      // record was started.
      ASSERT_EQ(detail->FieldByName("MID")->AsInteger(), current) << what;
      detail->FieldByName("ID")->SetAsInteger(nextDetail);
      detail->FieldByName("V")->SetAsInteger(v);
      detail->Post();
      // Detail IDs are used once and not given out again, so this Post cannot meet a duplicate
      // key.
      details[nextDetail++] = {current, v};
    } else if (kind < 90) {
      if (detail->IsEmpty()) continue;
      const int32_t n = detail->RecordCount();
      // RecordCount covers only the details now visible, so a number from 1 to n picks one of the
      // current master's records.
      detail->SetRecNo(static_cast<int32_t>(random() % static_cast<uint32_t>(n)) + 1);
      const int32_t id = detail->FieldByName("ID")->AsInteger();
      if (kind < 72) {
        what = "detail delete " + std::to_string(id);
        detail->Delete();
        details.erase(id);
      } else if (kind < 82) {
        const int32_t to = *std::next(masters.begin(), static_cast<long>(random() % masters.size()));
        what = "detail " + std::to_string(id) + " moves to " + std::to_string(to);
        detail->Edit();
        detail->FieldByName("MID")->SetAsInteger(to);
        detail->Post();
        // Unless the drawn master is the current one, the record leaves the view with this Post.
        details[id].first = to;
      } else {
        const int32_t v = static_cast<int32_t>(random() % 10);
        what = "detail " + std::to_string(id) + " V " + std::to_string(v);
        detail->Edit();
        detail->FieldByName("V")->SetAsInteger(v);
        detail->Post();
        details[id].second = v;
      }
    } else if (kind < 96) {
      filtered = random() % 2 == 0;
      limit = static_cast<int32_t>(random() % 10);
      what = filtered ? "detail filter V < " + std::to_string(limit) : "detail unfiltered";
      // The text changes even when the filter is being switched off, and then it must have no
      // effect on the rows.
      detail->SetFilter("V < " + std::to_string(limit));
      detail->SetFiltered(filtered);
    } else {
      what = "reopen";
      // The detail closes before its master and opens after the master is back on its old key, so
      // it opens under the right master. That key is saved before the master closes.
      detail->Close();
      const int32_t at = master->FieldByName("ID")->AsInteger();
      master->Close();
      master->Open();
      ASSERT_TRUE(master->Locate("ID", Variant(at), {})) << what;
      detail->Open();
    }
    SCOPED_TRACE(std::to_string(step) + ": " + what);
    const int32_t key = master->FieldByName("ID")->AsInteger();
    // The map yields these IDs in ascending order. The index on MID leaves the order within one
    // master open, so the seen IDs are sorted before the comparison.
    std::vector<int32_t> expected;
    for (const auto& [id, row] : details)
      if (row.first == key && (!filtered || row.second < limit)) expected.push_back(id);
    std::vector<int32_t> seen;
    detail->First();
    while (!detail->Eof()) {
      const int32_t id = detail->FieldByName("ID")->AsInteger();
      ASSERT_EQ(detail->FieldByName("MID")->AsInteger(), key) << id;
      ASSERT_EQ(detail->FieldByName("V")->AsInteger(), details.at(id).second) << id;
      seen.push_back(id);
      detail->Next();
      ASSERT_LE(seen.size(), details.size());
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, expected);
    ASSERT_EQ(detail->RecordCount(), static_cast<int32_t>(expected.size()));
  }
  // The source was declared last and is destroyed before both tables, so the detail is closed and
  // the source let go of the master first.
  detail->Close();
  source.SetDataSet(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, MasterDetailModel, ::testing::Values("MEMORY", "DB"));

// --- BLOB streams against a model ----------------------------------------------------------------

// BLOBs of a table written whole, patched in place (a write at any position,
// past the end too, and a new size), posted or cancelled, and read back in
// pieces from random positions, compared with strings after every step and
// after the table is opened again.
class BlobModel : public TableTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BlobModel, StreamsReadBackWhatWasWrittenPatchedAndCut) {
  uint32_t seed = 99;
  if (const char* s = std::getenv("VLD_TABLE_MODEL_SEED")) seed = static_cast<uint32_t>(std::atol(s));
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int32_t rounds = 150;
  if (const char* soak = std::getenv("VLD_TABLE_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(soak));
  auto t = Table("B", GetParam());
  t->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  t->FieldDefs().Add("B", platform::ftBlob);
  t->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  t->CreateTable();
  t->SetIndexName("PK");
  t->Open();
  std::map<int32_t, std::string> model;
  for (int32_t id = 1; id <= 4; ++id) {
    t->Append();
    t->FieldByName("ID")->SetAsInteger(id);
    t->Post();
    // These records are posted without touching B, and a BLOB never written has to read as empty
    // text.
    model[id] = "";
  }
  // Sizes at and next to powers of two, such as 4095, 4096 and 4097, besides empty and very short
  // contents.
  static const int64_t sizes[] = {0, 1, 2, 100, 4095, 4096, 4097, 8192, 65536, 70001};
  auto bytes = [&](int64_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    // Any byte value may occur, zero included, so content that is cut at a zero byte shows up as a
    // difference.
    for (char& c : s) c = static_cast<char>(random() % 256);
    return s;
  };
  auto size = [&] { return random() % 3 == 0 ? sizes[random() % 10] : static_cast<int64_t>(random() % 20000); };
  for (int32_t step = 0; step < rounds; ++step) {
    const int32_t id = static_cast<int32_t>(random() % 4) + 1;
    // The comparison at the end of a step leaves the table at Eof, so each step has to find its
    // record anew.
    ASSERT_TRUE(t->Locate("ID", Variant(id), {}));
    const uint32_t kind = random() % 100;
    std::string what;
    // A reference into the map: assigning to it updates the model, and leaving it alone after a
    // Cancel keeps the old content.
    std::string& stored = model[id];
    if (kind < 30) {
      const std::string content = bytes(size());
      const bool post = random() % 4 != 0;
      what = "write " + std::to_string(content.size()) + (post ? "" : " cancelled");
      t->Edit();
      {
        // Write mode starts from nothing, so shorter content must not keep the tail of the old
        // one. The inner block destroys the stream before Post or Cancel is called.
        std::unique_ptr<platform::TStream> s = t->CreateBlobStream(t->FieldByName("B"), platform::bmWrite);
        // In pieces of random lengths.
        size_t at = 0;
        while (at < content.size()) {
          // Pieces are 1 to 9000 bytes, the last one cut to what is left. Empty content writes no
          // piece at all and must still empty the BLOB.
          const size_t n = std::min(content.size() - at, static_cast<size_t>(random() % 9000) + 1);
          s->WriteBuffer(content.data() + at, static_cast<int64_t>(n));
          at += n;
        }
      }
      if (post) {
        t->Post();
        stored = content;
      } else {
        t->Cancel();
      }
    } else if (kind < 60) {
      // The position may lie up to 4999 bytes past the end, so some patches leave a gap.
      const int64_t at = static_cast<int64_t>(random() % (stored.size() + 5000));
      const std::string patch = bytes(static_cast<int64_t>(random() % 6000) + 1);
      const bool cut = random() % 3 == 0;
      // The new size may also exceed the current one. With 100 bytes stored and 50 written at 0
      // the BLOB stays at 100, while the size drawn can be up to 150, which has to add zero bytes.
      const int64_t cutTo = cut ? static_cast<int64_t>(random() % (stored.size() + patch.size() + 1)) : 0;
      what = "patch " + std::to_string(patch.size()) + " at " + std::to_string(at) + " of " +
             std::to_string(stored.size()) + (cut ? " then size " + std::to_string(cutTo) : "");
      t->Edit();
      std::string expected = stored;
      {
        std::unique_ptr<platform::TStream> s = t->CreateBlobStream(t->FieldByName("B"), platform::bmReadWrite);
        // Unlike write mode, this mode starts with the stored content.
        ASSERT_EQ(s->Size(), static_cast<int64_t>(stored.size())) << what;
        s->SetPosition(at);
        s->WriteBuffer(patch.data(), static_cast<int64_t>(patch.size()));
        // A gap must read as zeros. With 10 bytes stored and 4 written at 15, bytes 10 to 14 are
        // zero and the size becomes 19.
        if (expected.size() < static_cast<size_t>(at)) expected.resize(static_cast<size_t>(at), '\0');
        // Overwrites what exists and appends the rest: 5 bytes written at 8 of 10 replace two and
        // add three, giving 13.
        expected.replace(static_cast<size_t>(at), std::min(patch.size(), expected.size() - static_cast<size_t>(at)),
                         patch);
        if (cut) {
          s->SetSize(cutTo);
          expected.resize(static_cast<size_t>(cutTo));
        }
        ASSERT_EQ(s->Size(), static_cast<int64_t>(expected.size())) << what;
      }
      t->Post();
      stored = expected;
    } else if (kind < 95) {
      what = "read " + std::to_string(stored.size());
      std::unique_ptr<platform::TStream> s = t->CreateBlobStream(t->FieldByName("B"), platform::bmRead);
      ASSERT_EQ(s->Size(), static_cast<int64_t>(stored.size())) << what;
      for (int k = 0; k < 4; ++k) {
        const int64_t from = static_cast<int64_t>(random() % (stored.size() + 10));
        const int64_t want = static_cast<int64_t>(random() % 9000);
        s->SetPosition(from);
        std::string got(static_cast<size_t>(want), '\0');
        const int64_t n = s->Read(got.data(), want);
        // A read past the end returns fewer bytes and raises nothing: 20 wanted from 95 of 100
        // gives 5, and a start beyond the end gives 0.
        const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(stored.size()) - from);
        ASSERT_EQ(n, std::min(want, left)) << what << " from " << from;
        got.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
        // The start is limited to the size because substr throws for a position beyond the end.
        ASSERT_TRUE(got == stored.substr(static_cast<size_t>(std::min<int64_t>(from, static_cast<int64_t>(stored.size()))),
                                         got.size()))
            << what << " from " << from;
      }
    } else {
      what = "reopen";
      t->Close();
      t->Open();
    }
    SCOPED_TRACE(std::to_string(step) + ": " + what);
    // All records are read after each step, not only the one changed, so a write that damages a
    // neighbour is caught at once.
    t->First();
    while (!t->Eof()) {
      const int32_t row = t->FieldByName("ID")->AsInteger();
      const std::string got = t->FieldByName("B")->AsString();
      const std::string& want = model.at(row);
      size_t differ = 0;
      while (differ < got.size() && differ < want.size() && got[differ] == want[differ]) ++differ;
      // Comparing inside ASSERT_TRUE keeps thousands of raw bytes out of the message, which gives
      // the sizes and the first differing position instead.
      ASSERT_TRUE(got == want) << row << ": " << got.size() << " bytes for " << want.size() << ", first difference at "
                               << differ;
      t->Next();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BlobModel, ::testing::Values("MEMORY", "DB"));

// --- edge cases of the record protocol --------------------------------------------------------------

// Reaches the protected record operations, as a descendant would.
class TOpenTable : public TVldTable {
public:
  using TVldTable::TVldTable;
  using TVldTable::FReadOnly;
  using TVldTable::InternalAddRecord;
  using TVldTable::InternalDelete;
  using TVldTable::InternalPost;
};

// These tests take no engine parameter, so each runs once.
class Protocol : public TableTest {};

TEST_F(Protocol, CompareBookmarks) {
  auto t = MakePeople();
  t->SetIndexName("PK");
  t->Open();
  for (int32_t id = 1; id <= 3; ++id) AddPerson(*t, id, "P");
  t->First();
  const platform::TBookmark a = t->GetBookmark();
  t->Last();
  const platform::TBookmark c = t->GetBookmark();
  const platform::TBookmark none;
  struct Case {
    const platform::TBookmark* B1;
    const platform::TBookmark* B2;
    int32_t Result;
  };
  // An empty bookmark sorts after any real one, two empty ones are equal, and real ones follow the
  // record order.
  for (const Case& k : {Case{&none, &none, 0}, Case{&a, &none, -1}, Case{&none, &a, 1}, Case{&a, &c, -1},
                        Case{&c, &a, 1}, Case{&c, &c, 0}})
    EXPECT_EQ(t->CompareBookmarks(*k.B1, *k.B2), k.Result);
}

TEST_F(Protocol, RefusalsAndStates) {
  MakePeople();
  // Opens the stored People table by name through the class that exposes the protected operations,
  // which the fixture's own table does not offer.
  TOpenTable t(nullptr);
  t.SetDatabaseName("DB");
  t.SetTableName("People");
  t.SetIndexName("PK");
  t.Open();
  AddPerson(t, 1, "A");
  AddPerson(t, 2, "B");
  t.Insert();
  // A record not yet posted has no place among the rows, so its number is -1.
  EXPECT_EQ(t.RecNo(), -1);
  t.Cancel();
  // In the key state only the current index's fields take values.
  t.SetKey();
  EXPECT_EQ(CodeOf([&] { t.FieldByName("NAME")->SetAsString("x"); }), 20019);
  t.FieldByName("ID")->SetAsInteger(2);
  // GotoKey ends the key state and moves to the record with ID 2, so NAME below is that record's
  // value again.
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "B");
  // A read-only table refuses to post and to delete.
  t.Edit();
  // Set directly during an edit already begun, so the refusals come from InternalPost and
  // InternalDelete themselves. Each has its own error code.
  t.FReadOnly = true;
  EXPECT_EQ(CodeOf([&] { t.InternalPost(); }), 10032);
  EXPECT_EQ(CodeOf([&] { t.InternalDelete(); }), 10069);
  t.FReadOnly = false;
  t.Cancel();
  // A refused record is never reported as added.
  t.Insert();
  t.FieldByName("ID")->SetAsInteger(1);
  // The buffer holds ID 1, which is taken. The call must raise, since a normal return would tell
  // the caller that the record was added.
  EXPECT_THROW(t.InternalAddRecord(t.ActiveBuffer(), true), EVldEngineError);
  t.Cancel();
  EXPECT_EQ(t.RecordCount(), 2);
}

// A closed detail table is left alone by its master's source: disabling the
// source, taking its data set away, closing the master or destroying the
// source raise nothing (a destroyed source used to end the process), and
// the detail opened again shows the master's records.
TEST_F(Protocol, AClosedDetailTableIsLeftAloneByItsMastersSource) {
  auto master = Table("Owners");
  master->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  master->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  master->CreateTable();
  auto detail = Table("Pets");
  detail->FieldDefs().Add("ID", platform::ftInteger, 0, true);
  detail->FieldDefs().Add("OWNER", platform::ftInteger);
  detail->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
  detail->IndexDefs().Add("BYOWNER", "OWNER", {});
  detail->CreateTable();
  master->SetIndexName("PK");
  master->Open();
  detail->Open();
  for (int32_t id : {1, 2}) {
    master->Append();
    master->FieldByName("ID")->SetAsInteger(id);
    master->Post();
  }
  for (int32_t id = 1; id <= 5; ++id) {
    detail->Append();
    detail->FieldByName("ID")->SetAsInteger(id);
    // Odd IDs go to owner 2 and even ones to owner 1, so owner 1 has 2 and 4, and owner 2 has 1, 3
    // and 5.
    detail->FieldByName("OWNER")->SetAsInteger(id % 2 + 1);
    detail->Post();
  }
  detail->Close();
  detail->SetIndexName("BYOWNER");
  enum TEnd { kDisable, kDetach, kCloseMaster, kDestroy };
  for (TEnd end : {kDisable, kDetach, kCloseMaster, kDestroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The master may still be open from the round before, in which case opening it again changes
    // nothing.
    master->Open();
    master->First();
    auto source = std::make_unique<platform::TDataSource>(nullptr);
    source->SetDataSet(master.get());
    detail->SetMasterSource(source.get());
    detail->SetMasterFields("ID");
    detail->Open();
    EXPECT_EQ(Ids(*detail), (std::vector<int32_t>{2, 4}));
    detail->Close();
    switch (end) {
      case kDisable: EXPECT_NO_THROW(source->SetEnabled(false)); break;
      case kDetach: EXPECT_NO_THROW(source->SetDataSet(nullptr)); break;
      case kCloseMaster: EXPECT_NO_THROW(master->Close()); break;
      // The detail still names this source as its master source while the source is destroyed.
      case kDestroy: EXPECT_NO_THROW(source.reset()); break;
    }
    // After kDestroy there is no source left to reconnect. In the other rounds the calls below
    // undo all three endings without asking which one took place.
    if (source) {
      source->SetEnabled(true);
      source->SetDataSet(master.get());
      master->Open();
      // Moves to owner 2, so the reopened detail must show other records than before and cannot
      // pass with rows kept from its first opening.
      master->Last();
      detail->Open();
      EXPECT_EQ(Ids(*detail), (std::vector<int32_t>{1, 3, 5}));
      detail->Close();
    }
    // The source ends with this round, so the detail lets go of it before the next round makes a
    // new one.
    detail->SetMasterSource(nullptr);
  }
}

TEST_F(Protocol, ReadOnlyTableRefusesChanges) {
  MakePeople();
  auto t = Table("People");
  t->SetReadOnly(true);
  t->Open();
  EXPECT_FALSE(t->CanModify());
  EXPECT_THROW(t->Append(), platform::EDatabaseError);
  // Asking for a writable stream is refused with its own code, before any byte is written.
  EXPECT_EQ(CodeOf([&] { t->CreateBlobStream(t->FieldByName("PHOTO"), platform::bmWrite); }), 10107);
}

TEST_F(Protocol, DatabaseNameMemoryMakesTheTableInMemory) {
  TVldTable t(nullptr);
  // The name is recognised in lower case too.
  t.SetDatabaseName("memory");
  EXPECT_TRUE(t.GetInMemory());
  t.SetDatabaseName("DB");
  EXPECT_FALSE(t.GetInMemory());
  // The flag and the database name are one setting: switching the flag on replaces "DB" with
  // "MEMORY".
  t.SetInMemory(true);
  EXPECT_EQ(t.GetDatabaseName(), "MEMORY");
  EXPECT_EQ(t.PSGetQuoteChar(), "`");
  // A table name alone is not enough to open: without a database name the table refuses with this
  // text.
  TVldTable blank(nullptr);
  blank.SetTableName("X");
  EXPECT_EQ(ErrorText([&] { blank.Open(); }), "DatabaseName property is blank");
}

TEST_F(Protocol, EveryBlobFieldGetsItsDefaultTheLastOneIncluded) {
  auto t = Table("Notes");
  t->AdvFieldDefs().Add("ID", aftInteger);
  // The two memo fields get different defaults, so a value that lands in the wrong field is
  // noticed.
  t->AdvFieldDefs().Add("FIRST", aftMemo)->DefaultValue.SetDataAsString("first default");
  t->AdvFieldDefs().Add("LAST", aftMemo)->DefaultValue.SetDataAsString("last default");
  t->CreateTable();
  t->Open();
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  t->Post();
  // Closing and opening again makes the checks read the stored record rather than what the insert
  // left in memory.
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("FIRST")->AsString(), "first default");
  EXPECT_EQ(t->FieldByName("LAST")->AsString(), "last default");
}

}  // namespace
}  // namespace valdrin
