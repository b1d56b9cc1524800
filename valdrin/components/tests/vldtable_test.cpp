// The table component over the disk and in-memory engines: opening by name,
// records read and written through fields, bookmarks and record numbers,
// the current index, keys and ranges, master-detail, filters and searches,
// BLOB streams and the refusals of a read-only table.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/db/datalinks.h"
#include "platform/db/dberrors.h"
#include "platform/db/streams.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

class Tables : public TableTest, public ::testing::WithParamInterface<const char*> {
protected:
  std::string DatabaseName() const { return GetParam(); }
};

TEST_P(Tables, RowsWrittenThroughFieldsComeBackInKeyOrder) {
  auto t = MakePeople("People", DatabaseName());
  t->Open();
  AddPerson(*t, 3, "Carol", 3.5);
  AddPerson(*t, 1, "Alice", 1.25);
  AddPerson(*t, 2, "Bob", -2);
  t->Close();
  t->SetIndexName("PK");
  t->Open();
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(t->RecordCount(), 3);
  t->First();
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "Alice");
  EXPECT_DOUBLE_EQ(t->FieldByName("AMOUNT")->AsFloat(), 1.25);
  EXPECT_TRUE(t->FieldByName("PHOTO")->IsNull());
  t->Last();
  EXPECT_EQ(t->RecNo(), 3);
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "Carol");
  t->Prior();
  EXPECT_EQ(t->RecNo(), 2);
  t->SetRecNo(1);
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
}

TEST_P(Tables, EditDeleteAndBookmarks) {
  auto t = MakePeople("People", DatabaseName());
  t->SetIndexName("PK");
  t->Open();
  for (int32_t id = 1; id <= 5; ++id) AddPerson(*t, id, "P" + std::to_string(id));
  t->SetRecNo(2);
  platform::TBookmark second = t->GetBookmark();
  t->SetRecNo(4);
  platform::TBookmark fourth = t->GetBookmark();
  EXPECT_EQ(t->CompareBookmarks(second, fourth), -1);
  EXPECT_EQ(t->CompareBookmarks(fourth, second), 1);
  EXPECT_EQ(t->CompareBookmarks(second, second), 0);
  t->Edit();
  t->FieldByName("NAME")->SetAsString("Four");
  t->Post();
  t->GotoBookmark(second);
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 2);
  t->Delete();
  EXPECT_FALSE(t->BookmarkValid(second));
  EXPECT_TRUE(t->BookmarkValid(fourth));
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 3, 4, 5}));
  t->GotoBookmark(fourth);
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "Four");
  t->Insert();
  EXPECT_EQ(t->RecNo(), -1);
  t->Cancel();
}

// The rows of one statement hold the table's lock from their start to their
// end, however they end: another thread takes it right after, also when a
// row was refused or the component was closed in the middle.
TEST_P(Tables, RowsUpdatedOneAfterAnotherGiveTheTablesLockBackHoweverTheyEnd) {
  auto t = MakePeople("People", DatabaseName());
  t->SetIndexName("PK");
  t->Open();
  for (int32_t id : {1, 2, 3}) AddPerson(*t, id, "P" + std::to_string(id));
  const auto update = [&](int32_t ID, int32_t NewID) {
    ASSERT_TRUE(t->Locate("ID", Variant(ID), {}));
    t->StartUpdatedRow(t->GetBookmark());
    TVldVariant value;
    value.SetDataAsSignedInt32(NewID);
    t->SetFieldValue(value, 0, true);
    t->PostUpdatedRow();
  };
  // Whether a thread of its own gets the lock within a generous while; one
  // that does not stays blocked, and the test fails. The lock is taken
  // through another component, which keeps the table open throughout.
  auto other = Table("People", DatabaseName());
  other->Open();
  TVldTableData* data = other->GetHandle()->GetTableData();
  const auto takenByAnotherThread = [data] {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread([data, taken] {
      data->Lock();
      data->Unlock();
      taken->store(true);
    }).detach();
    for (int i = 0; i < 3000 && !taken->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return taken->load();
  };
  struct Case {
    const char* Name;
    std::function<void()> Rows;
    std::vector<int32_t> Ids;
  };
  const Case cases[] = {
      {"ended", [&] { update(3, 30); }, {1, 2, 30}},
      {"a row refused, then ended",
       [&] {
         update(2, 20);
         EXPECT_THROW(update(1, 20), std::exception);
         t->CancelUpdatedRow();
       },
       {1, 20, 30}},
      {"closed before the end", [&] { update(20, 2); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!t->Active()) t->Open();
    t->BeginUpdateRows();
    c.Rows();
    if (c.Ids.empty()) {
      t->Close();
    } else {
      t->EndUpdateRows();
      EXPECT_EQ(Ids(*t), c.Ids);
    }
    ASSERT_TRUE(takenByAnotherThread());
  }
  t->Open();
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 2, 30}));
}

// Rows updated one after another that change no indexed field leave the
// indexes alone; an index made over the changed field between two of them
// takes the new key of every row after it.
TEST_P(Tables, AnIndexMadeBetweenRowsUpdatedOneAfterAnotherTakesTheLaterRowsNewKeys) {
  auto t = MakePeople("People", DatabaseName());
  t->SetIndexName("PK");
  t->Open();
  for (int32_t id : {1, 2, 3, 4}) AddPerson(*t, id, "P" + std::to_string(id), 50 - 10 * id);
  const std::vector<int32_t> changed{t->FieldByName("AMOUNT")->Index()};
  const auto update = [&](int32_t ID, double Amount) {
    ASSERT_TRUE(t->Locate("ID", Variant(ID), {}));
    t->StartUpdatedRow(t->GetBookmark());
    TVldVariant value;
    value.SetDataAsDouble(Amount);
    t->SetFieldValue(value, changed[0], false);
    t->PostUpdatedRow();
  };
  t->BeginUpdateRows(&changed);
  update(1, 60);
  bool created = false;
  const std::string index = t->FindOrCreateIndex({"AMOUNT"}, {"ASC"}, {"CASE"}, created);
  ASSERT_TRUE(created);
  for (int32_t id : {2, 3, 4}) update(id, 50 + 10 * id);
  t->EndUpdateRows();
  t->SetIndexName(index);
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_P(Tables, RowsAppendedInBulkAreStoredAndARefusedRowIsLeftOut) {
  auto t = MakePeople("People", DatabaseName());
  t->SetIndexName("PK");
  t->Open();
  AddPerson(*t, 5, "Eve");
  const auto set = [&](int32_t Field, TVldVariant& Value) { t->SetFieldValue(Value, Field, true); };
  t->BeginAppendRows();
  for (int32_t id : {3, 1, 4}) {
    t->StartAppendedRow();
    TVldVariant number, name;
    number.SetDataAsSignedInt32(id);
    set(0, number);
    name.SetDataAsString("P" + std::to_string(id));
    set(1, name);
    EXPECT_TRUE(t->AppendedRowIsUnique());
    t->PostAppendedRow();
  }
  // A key the primary index holds already: asked first, then refused.
  t->StartAppendedRow();
  TVldVariant taken;
  taken.SetDataAsSignedInt32(4);
  set(0, taken);
  EXPECT_FALSE(t->AppendedRowIsUnique());
  EXPECT_THROW(t->PostAppendedRow(), std::exception);
  t->EndAppendRows();
  EXPECT_FALSE(t->IsAppendingRows());
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
  EXPECT_EQ(Ids(*t), (std::vector<int32_t>{1, 3, 4, 5}));
  t->SetRecNo(3);
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "P4");
  EXPECT_TRUE(t->FieldByName("AMOUNT")->IsNull());
  // The data set browses and edits as before.
  t->Edit();
  t->FieldByName("NAME")->SetAsString("Four");
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(t->RecordCount(), 4);
  // Closing while rows are being appended frees the row buffer.
  t->BeginAppendRows();
  t->Close();
  EXPECT_FALSE(t->IsAppendingRows());

  // An autoincrement field gets its values as with Append and Post.
  auto counted = Table("Counted", DatabaseName());
  counted->FieldDefs().Add("N", platform::ftAutoInc);
  counted->FieldDefs().Add("S", platform::ftString, 8);
  counted->CreateTable();
  counted->Open();
  counted->BeginAppendRows();
  for (const char* text : {"x", "y"}) {
    counted->StartAppendedRow();
    TVldVariant value;
    value.SetDataAsString(text);
    counted->SetFieldValue(value, 1, true);
    counted->PostAppendedRow();
  }
  counted->EndAppendRows();
  counted->Append();
  counted->FieldByName("S")->SetAsString("z");
  counted->Post();
  std::vector<int32_t> numbers;
  for (counted->First(); !counted->Eof(); counted->Next()) numbers.push_back(counted->FieldByName("N")->AsInteger());
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3}));
}

// What a caller worked out from a table's definitions for its appended
// rows holds while the serial stays: one open keeps it, opening again (the
// definitions may have changed meanwhile) or another data set does not.
TEST_P(Tables, TheWayNewRowsStartIsNamedAnewWheneverTheTableOpens) {
  auto t = MakePeople("People", DatabaseName());
  t->Open();
  EXPECT_EQ(t->AppendSetupSerial(), 0u);
  t->BeginAppendRows();
  const uint64_t first = t->AppendSetupSerial();
  EXPECT_NE(first, 0u);
  t->EndAppendRows();
  t->BeginAppendRows();
  EXPECT_EQ(t->AppendSetupSerial(), first);
  t->EndAppendRows();
  t->Close();
  EXPECT_EQ(t->AppendSetupSerial(), 0u);
  t->Open();
  t->BeginAppendRows();
  const uint64_t reopened = t->AppendSetupSerial();
  EXPECT_NE(reopened, 0u);
  EXPECT_NE(reopened, first);
  auto other = Table("People", DatabaseName());
  other->Open();
  other->BeginAppendRows();
  EXPECT_NE(other->AppendSetupSerial(), 0u);
  EXPECT_NE(other->AppendSetupSerial(), first);
  EXPECT_NE(other->AppendSetupSerial(), reopened);
  other->EndAppendRows();
  t->EndAppendRows();
}

TEST_P(Tables, BlobsWrittenThroughStreams) {
  auto t = MakePeople("People", DatabaseName());
  t->Open();
  AddPerson(*t, 1, "A");
  t->Edit();
  {
    std::unique_ptr<platform::TStream> s = t->CreateBlobStream(t->FieldByName("PHOTO"), platform::bmWrite);
    s->WriteBuffer("picture", 7);
  }
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("PHOTO")->AsString(), "picture");
}

// Integer columns of every width and sign and text columns read back
// through their fields what was written, at the limits of each kind and as
// nulls, in the table's own column order and through a projection that
// shows some of them in another order under other names.
TEST_P(Tables, IntegerAndTextColumnsOfEveryKindReadBackAsWritten) {
  struct TColumn {
    const char* Name;
    TVldAdvancedFieldType Type;
    int32_t Size;
    std::vector<std::string> Values;  // as AsString gives them; "" writes a null
  };
  const std::vector<TColumn> columns = {
      {"SI", aftShortint, 0, {"-128", "127", "0", ""}},
      {"SM", aftSmallint, 0, {"-32768", "32767", "-1", ""}},
      {"BY", aftByte, 0, {"0", "255", "7", ""}},
      {"WO", aftWord, 0, {"0", "65535", "300", ""}},
      {"IN", aftInteger, 0, {"-2147483648", "2147483647", "-5", ""}},
      {"CA", aftCardinal, 0, {"0", "4294967295", "70000", ""}},
      {"LA", aftLargeint, 0, {"-9223372036854775808", "9223372036854775807", "12", ""}},
      {"BO", aftBoolean, 0, {"False", "True", "True", ""}},
      {"CH", aftChar, 6, {"abc", "abcdef", "x", ""}},
      {"ST", aftString, 12, {"hello", "twelve chars", "a", ""}},
  };
  const size_t rows = columns[0].Values.size();
  {
    auto t = Table("Kinds", DatabaseName());
    for (const TColumn& column : columns) t->AdvFieldDefs().Add(column.Name, column.Type, column.Size);
    t->CreateTable();
    t->Open();
    for (size_t row = 0; row < rows; ++row) {
      t->Append();
      for (const TColumn& column : columns)
        if (!column.Values[row].empty()) t->FieldByName(column.Name)->SetAsString(column.Values[row]);
      t->Post();
    }
  }
  const std::vector<std::pair<std::string, std::string>> shown = {{"ST", "S2"}, {"LA", ""}, {"SI", "S1"}, {"CA", ""}};
  for (const bool projected : {false, true}) {
    SCOPED_TRACE(projected ? "projected" : "whole");
    auto t = Table("Kinds", DatabaseName());
    t->Open();
    std::vector<std::pair<std::string, const TColumn*>> read;  // name shown, column
    if (projected) {
      TVldStringList names, aliases;
      for (const auto& [name, alias] : shown) {
        names.push_back(name);
        aliases.push_back(alias);
        const auto column = std::find_if(columns.begin(), columns.end(), [&, name = name](const TColumn& C) { return name == C.Name; });
        read.emplace_back(alias.empty() ? name : alias, &*column);
      }
      t->ApplyProjection(names, aliases);
      ASSERT_EQ(t->FieldCount(), static_cast<int32_t>(shown.size()));
    } else {
      for (const TColumn& column : columns) read.emplace_back(column.Name, &column);
    }
    size_t row = 0;
    for (t->First(); !t->Eof(); t->Next(), ++row) {
      ASSERT_LT(row, rows);
      for (const auto& [name, column] : read) {
        SCOPED_TRACE(name + " row " + std::to_string(row));
        platform::TField* field = t->FieldByName(name);
        const std::string& value = column->Values[row];
        EXPECT_EQ(field->IsNull(), value.empty());
        EXPECT_EQ(field->AsString(), value);
        if (!value.empty() && column->Type != aftBoolean && column->Type != aftChar && column->Type != aftString) {
          EXPECT_EQ(std::to_string(field->AsLargeInt()), value);
        }
      }
    }
    EXPECT_EQ(row, rows);
  }
}

// An operator's input scan (ScanNext) and Next show what the window's full
// step (MoveBy) shows at every step, over every kind of view, with changes
// made through another component between the steps, and tell observers
// what that step tells them, also observers that come between two steps;
// after the end the data set browses as before.
TEST_P(Tables, AnInputScanShowsWhatNextShowsAtEveryStep) {
  struct TStep {
    int32_t Id = -1;
    std::string S;
    int64_t InPlace = -1;  // K as the operators read it in place
    bool Bof = false, Eof = false;
    int32_t Scrolls = 0, Changes = 0;
    bool operator==(const TStep&) const = default;
  };
  struct TCase {
    const char* Name;
    bool Blob;  // the table has a BLOB field
    std::function<void(TVldTable&)> Setup;
    // Runs before the step from the record of the given number.
    std::function<void(const std::string& Table, int32_t Step)> Between;
  };
  const auto other = [&](const std::string& Name) {
    auto o = Table(Name, DatabaseName());
    o->SetIndexName("PK");
    o->Open();
    return o;
  };
  const TCase cases[] = {
      {"Plain", false, nullptr, nullptr},
      {"Blob", true, nullptr, nullptr},
      {"Index", false, [](TVldTable& T) { T.SetIndexName("BYK"); }, nullptr},
      {"Filter", false,
       [](TVldTable& T) {
         T.SetFilterText("K = 1");
         T.SetFiltered(true);
       },
       nullptr},
      {"Range", false,
       [](TVldTable& T) {
         T.SetIndexName("PK");
         T.SetRange({Variant(3)}, {Variant(6)});
       },
       nullptr},
      {"Deleted", false,
       [](TVldTable& T) {
         for (int32_t id : {2, 3, 7}) {
           ASSERT_TRUE(T.Locate("ID", Variant(id), {}));
           T.Delete();
         }
         T.First();
       },
       nullptr},
      {"OneRecord", false,
       [](TVldTable& T) {
         T.SetIndexName("PK");
         T.SetRange({Variant(4)}, {Variant(4)});
       },
       nullptr},
      {"Empty", false,
       [](TVldTable& T) {
         T.SetIndexName("PK");
         T.SetRange({Variant(20)}, {Variant(30)});
       },
       nullptr},
      // Another component deletes the record ahead, changes one and adds
      // one at the end while the walk stands on the second record.
      {"ChangedBetweenSteps", false, nullptr,
       [&](const std::string& Name, int32_t Step) {
         if (Step != 1) return;
         auto o = other(Name);
         ASSERT_TRUE(o->Locate("ID", Variant(3), {}));
         o->Delete();
         ASSERT_TRUE(o->Locate("ID", Variant(5), {}));
         o->Edit();
         o->FieldByName("S")->SetAsString("changed");
         o->Post();
         o->Append();
         o->FieldByName("ID")->SetAsInteger(9);
         o->FieldByName("K")->SetAsInteger(0);
         o->Post();
       }},
  };
  // Unwatched, watched by scroll events, watched through a data source;
  // the last two again with the watcher coming after the second step.
  enum TStepBy { sbMoveBy, sbScanNext, sbNext };
  for (const TCase& c : cases)
    for (int watch = 0; watch < 5; ++watch) {
      SCOPED_TRACE(std::string(c.Name) + " watch " + std::to_string(watch));
      std::vector<TStep> walks[3];
      for (int mode = sbMoveBy; mode <= sbNext; ++mode) {
        const std::string name = std::string(1, "MSN"[mode]) + c.Name;
        auto t = Table(name, DatabaseName());
        t->FieldDefs().Add("ID", platform::ftInteger, 0, true);
        t->FieldDefs().Add("K", platform::ftInteger);
        t->FieldDefs().Add("S", platform::ftString, 8);
        if (c.Blob) t->FieldDefs().Add("B", platform::ftBlob);
        t->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
        t->IndexDefs().Add("BYK", "K", {});
        t->CreateTable();
        t->Open();
        for (int32_t id = 1; id <= 8; ++id) {
          t->Append();
          t->FieldByName("ID")->SetAsInteger(id);
          t->FieldByName("K")->SetAsInteger(id % 3);
          t->FieldByName("S")->SetAsString("s" + std::to_string(id));
          t->Post();
        }
        t->First();
        if (c.Setup) c.Setup(*t);
        int32_t scrolls = 0, changes = 0;
        platform::TDataSource source(nullptr);
        const auto startWatching = [&, watch = watch % 3] {
          if (watch == 1) {
            t->AfterScroll = [&](platform::TObject*) { ++scrolls; };
          } else if (watch == 2) {
            source.OnDataChange = [&](platform::TObject*, platform::TField*) { ++changes; };
            source.SetDataSet(t.get());
          }
        };
        if (watch < 3) startWatching();
        const TVldDataSet::TVldIntegerField k = t->PrepareIntegerField(1);
        std::vector<TStep>& steps = walks[mode];
        const auto record = [&] {
          TStep step;
          step.Bof = t->Bof();
          step.Eof = t->Eof();
          step.Scrolls = scrolls;
          step.Changes = changes;
          if (!t->IsEmpty()) {
            step.Id = t->FieldByName("ID")->AsInteger();
            step.S = t->FieldByName("S")->AsString();
            t->ReadIntegerField(k, step.InPlace);
          }
          steps.push_back(step);
        };
        t->First();
        for (int32_t step = 0;; ++step) {
          record();
          if (t->Eof()) break;
          if (c.Between) c.Between(name, step);
          if (watch >= 3 && step == 2) startWatching();
          bool more = false;
          switch (mode) {
            case sbMoveBy: t->MoveBy(1); more = !t->Eof(); break;
            case sbScanNext: more = t->ScanNext(); break;
            default: t->Next(); more = !t->Eof(); break;
          }
          EXPECT_EQ(more, !t->Eof());
          ASSERT_LT(step, 20);
        }
        // After the end: back one record, an edit of it, forward again.
        t->Prior();
        record();
        if (!t->IsEmpty()) {
          t->Edit();
          t->FieldByName("S")->SetAsString("edited");
          t->Post();
          record();
        }
        t->Next();
        record();
        source.SetDataSet(nullptr);
        t->AfterScroll = nullptr;
        t->Close();
        t->DeleteTable();
      }
      EXPECT_EQ(walks[sbMoveBy], walks[sbScanNext]);
      EXPECT_EQ(walks[sbMoveBy], walks[sbNext]);
      EXPECT_GE(walks[0].size(), 3u);
    }
}

// A long input scan in an index's order (a merge join's input) meets what
// the window's full step (MoveBy) meets: across many index leaves, after a return to a bookmark taken
// earlier (a probe going back to the first row of a key), and when another
// component changes the table during the walk.
TEST_P(Tables, AnInputScanInIndexOrderMeetsWhatNextMeets) {
  struct TCase {
    const char* Name;
    int32_t Rewind;  // the step that returns to the bookmark of step Rewind - 5; 0 none
    int32_t Change;  // the step before which another component changes rows; 0 none
  };
  const TCase cases[] = {{"Walk", 0, 0}, {"Rewind", 500, 0}, {"Change", 0, 300}, {"Both", 900, 200}};
  constexpr int32_t kRows = 1200;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<int32_t> walks[2];
    for (int mode = 0; mode < 2; ++mode) {
      const bool scan = mode == 1;
      const std::string name = std::string(scan ? "S" : "N") + c.Name;
      auto t = Table(name, DatabaseName());
      t->FieldDefs().Add("ID", platform::ftInteger, 0, true);
      t->FieldDefs().Add("K", platform::ftInteger);
      t->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
      t->IndexDefs().Add("BYK", "K", {});
      t->CreateTable();
      t->Open();
      for (int32_t id = 1; id <= kRows; ++id) {
        t->Append();
        t->FieldByName("ID")->SetAsInteger(id);
        t->FieldByName("K")->SetAsInteger((id * 7) % 400);
        t->Post();
      }
      t->SetIndexName("BYK");
      t->First();
      std::vector<platform::TBookmark> marks;
      for (int32_t step = 0; !t->Eof(); ++step) {
        ASSERT_LT(step, 2 * kRows);
        walks[mode].push_back(t->FieldByName("ID")->AsInteger());
        marks.push_back(t->GetBookmark());
        if (c.Rewind > 0 && step == c.Rewind) t->GotoBookmark(marks[static_cast<size_t>(step - 5)]);
        if (c.Change > 0 && step == c.Change) {
          auto o = Table(name, DatabaseName());
          o->SetIndexName("PK");
          o->Open();
          // One record goes, one moves to the walk's end, and a new one
          // joins the key the walk stands on.
          const int32_t gone = walks[mode].back() % kRows + 1, moved = (walks[mode].back() + 1) % kRows + 1;
          for (const int32_t id : {gone, moved}) {
            ASSERT_TRUE(o->Locate("ID", Variant(id), {}));
            if (id == gone) {
              o->Delete();
            } else {
              o->Edit();
              o->FieldByName("K")->SetAsInteger(5000);
              o->Post();
            }
          }
          o->Append();
          o->FieldByName("ID")->SetAsInteger(kRows + 1);
          o->FieldByName("K")->SetAsInteger(t->FieldByName("K")->AsInteger());
          o->Post();
          o->Close();
        }
        if (scan) t->ScanNext();
        else t->MoveBy(1);
      }
      t->Close();
      t->DeleteTable();
    }
    EXPECT_EQ(walks[0], walks[1]);
    EXPECT_GE(walks[0].size(), static_cast<size_t>(kRows));
  }
}

// Key lookups, as a join's probe makes them, on a table that nothing
// watches and on one watched by scroll events or a data source: each lands
// on its record or, for a key no record has, leaves the table where it
// was, and the steps after it go on from there; another component's
// changes between lookups are seen.
TEST_P(Tables, AKeyLookupLandsOnItsRecordWhetherWatchedOrNot) {
  struct TSeen {
    bool Found = false;
    int32_t Id = -1;
    std::string S;
    bool Bof = false, Eof = false;
    bool operator==(const TSeen&) const = default;
  };
  enum TOp { kFind, kFindVariant, kNext, kPrior, kEdit, kOtherEdit, kOtherDelete, kFilterK1 };
  struct TStep {
    TOp Op;
    int32_t Id;
    TSeen Expected;
  };
  const TStep steps[] = {
      {kFind, 5, {true, 5, "s5"}},
      {kFind, 42, {false, 5, "s5"}},
      {kNext, 0, {false, 6, "s6"}},
      {kFind, 2, {true, 2, "s2"}},
      {kPrior, 0, {false, 1, "s1"}},
      {kPrior, 0, {false, 1, "s1", true}},
      {kFind, 8, {true, 8, "s8"}},
      {kNext, 0, {false, 8, "s8", false, true}},
      {kFind, 0, {false, 8, "s8", false, true}},
      {kFindVariant, 1, {true, 1, "s1"}},
      {kOtherEdit, 3, {false, 1, "s1"}},
      {kFind, 3, {true, 3, "other"}},
      {kOtherDelete, 4, {false, 3, "other"}},
      {kFind, 4, {false, 3, "other"}},
      {kNext, 0, {false, 5, "s5"}},
      {kFind, 7, {true, 7, "s7"}},
      {kEdit, 7, {false, 7, "edited"}},
      {kFind, 6, {true, 6, "s6"}},
      {kFind, 7, {true, 7, "edited"}},
      // Only the records of K = 1 (1 and 7; 4 went) are in the view.
      {kFilterK1, 0, {false, 1, "s1", true}},
      {kFind, 7, {true, 7, "edited"}},
      {kFind, 6, {false, 7, "edited"}},
      {kFind, 1, {true, 1, "s1"}},
      {kNext, 0, {false, 7, "edited"}},
  };
  for (int watch = 0; watch < 3; ++watch) {
    SCOPED_TRACE("watch " + std::to_string(watch));
    const std::string name = "Probe" + std::to_string(watch);
    auto t = Table(name, DatabaseName());
    t->FieldDefs().Add("ID", platform::ftInteger, 0, true);
    t->FieldDefs().Add("K", platform::ftInteger);
    t->FieldDefs().Add("S", platform::ftString, 8);
    t->IndexDefs().Add("PK", "ID", {platform::ixPrimary, platform::ixUnique});
    t->CreateTable();
    t->SetIndexName("PK");
    t->Open();
    for (int32_t id = 1; id <= 8; ++id) {
      t->Append();
      t->FieldByName("ID")->SetAsInteger(id);
      t->FieldByName("K")->SetAsInteger(id % 3);
      t->FieldByName("S")->SetAsString("s" + std::to_string(id));
      t->Post();
    }
    t->First();
    int32_t scrolls = 0, changes = 0;
    platform::TDataSource source(nullptr);
    if (watch == 1) {
      t->AfterScroll = [&](platform::TObject*) { ++scrolls; };
    } else if (watch == 2) {
      source.OnDataChange = [&](platform::TObject*, platform::TField*) { ++changes; };
      source.SetDataSet(t.get());
    }
    auto other = Table(name, DatabaseName());
    other->SetIndexName("PK");
    other->Open();
    int32_t at = 0;
    for (const TStep& step : steps) {
      SCOPED_TRACE("step " + std::to_string(at++));
      TSeen seen;
      switch (step.Op) {
        case kFind: {
          const int64_t key = step.Id;
          seen.Found = t->FindIntegerKey(&key, 1);
          break;
        }
        case kFindVariant: seen.Found = t->FindKey({Variant(step.Id)}); break;
        case kNext: t->Next(); break;
        case kPrior: t->Prior(); break;
        case kEdit:
          t->Edit();
          t->FieldByName("S")->SetAsString("edited");
          t->Post();
          break;
        case kOtherEdit:
          ASSERT_TRUE(other->FindKey({Variant(step.Id)}));
          other->Edit();
          other->FieldByName("S")->SetAsString("other");
          other->Post();
          break;
        case kOtherDelete:
          ASSERT_TRUE(other->FindKey({Variant(step.Id)}));
          other->Delete();
          break;
        case kFilterK1:
          t->SetFilterText("K = 1");
          t->SetFiltered(true);
          break;
      }
      seen.Id = t->FieldByName("ID")->AsInteger();
      seen.S = t->FieldByName("S")->AsString();
      seen.Bof = t->Bof();
      seen.Eof = t->Eof();
      EXPECT_EQ(seen, step.Expected);
    }
    // Watched, every lookup that found its record was seen.
    if (watch == 1) {
      EXPECT_GE(scrolls, 9);
    } else if (watch == 2) {
      EXPECT_GT(changes, 0);
    }
    source.SetDataSet(nullptr);
    t->AfterScroll = nullptr;
    other->Close();
    t->Close();
    t->DeleteTable();
  }
}

// Rows appended in bulk to a temporary table (as a query's result is
// filled), with and without an index: every row starts with all fields
// null whatever the row before it held, and another component of the
// table reads every row, in the index's order where there is one.
// An integer key looked up by value lands where the lookup by variants
// lands: 32- and 64-bit columns behind a text, extremes and negative
// values, a key of two columns or its first only, keys that are missing,
// and a column kind whose value is written the general way.
TEST_P(Tables, AnIntegerKeyLookupLandsWhereTheLookupByVariantsLands) {
  auto t = Table("IntKeys", DatabaseName());
  t->AdvFieldDefs().Add("S", aftString, 6);
  t->AdvFieldDefs().Add("L", aftLargeint, 0);
  t->AdvFieldDefs().Add("I", aftInteger, 0);
  t->AdvFieldDefs().Add("C", aftCardinal, 0);
  t->AdvIndexDefs().Add("BYIL", "I;L", {});
  t->AdvIndexDefs().Add("BYL", "L", {});
  t->AdvIndexDefs().Add("BYC", "C", {});
  t->CreateTable();
  t->Open();
  const std::vector<std::array<std::string, 4>> rows = {
      {"a", "-9223372036854775808", "-2147483648", "0"}, {"b", "9223372036854775807", "2147483647", "4294967295"},
      {"c", "5", "7", "7"},   {"d", "-5", "7", "8"},   {"e", "12", "-1", "9"},
      {"f", "6000000000", "0", "10"}, {"g", "7", "7", "11"}, {"h", "-6000000000", "-2", "12"},
  };
  for (const auto& row : rows) {
    t->Append();
    const char* names[] = {"S", "L", "I", "C"};
    for (int c = 0; c < 4; ++c) t->FieldByName(names[c])->SetAsString(row[static_cast<size_t>(c)]);
    t->Post();
  }
  auto oracle = Table("IntKeys", DatabaseName());
  oracle->Open();
  struct TLookup {
    const char* Index;
    std::vector<int64_t> Key;
  };
  const TLookup lookups[] = {
      {"BYIL", {7, -5}}, {"BYIL", {7, 7}},  {"BYIL", {7, 6}},  {"BYIL", {7}},  {"BYIL", {-2147483648LL}},
      {"BYIL", {2147483647, 9223372036854775807LL}},           {"BYIL", {3}},  {"BYIL", {-1, 12}},
      {"BYL", {6000000000LL}}, {"BYL", {-6000000000LL}},        {"BYL", {INT64_MIN}}, {"BYL", {INT64_MAX}},
      {"BYL", {-5}},           {"BYL", {4}},                    {"BYC", {4294967295LL}}, {"BYC", {9}},  {"BYC", {13}},
  };
  for (const TLookup& lookup : lookups) {
    std::string trace = lookup.Index;
    for (int64_t v : lookup.Key) trace += " " + std::to_string(v);
    SCOPED_TRACE(trace);
    t->SetIndexName(lookup.Index);
    oracle->SetIndexName(lookup.Index);
    t->First();
    oracle->First();
    std::vector<Variant> variants(lookup.Key.begin(), lookup.Key.end());
    const bool expected = oracle->FindKey(variants);
    EXPECT_EQ(t->FindIntegerKey(lookup.Key.data(), static_cast<int32_t>(lookup.Key.size())), expected);
    EXPECT_EQ(t->FieldByName("S")->AsString(), oracle->FieldByName("S")->AsString());
    EXPECT_EQ(t->FieldByName("L")->AsString(), oracle->FieldByName("L")->AsString());
  }
  oracle->Close();
  t->Close();
  t->DeleteTable();
}

// A unique index asked for over rows that already repeat its key (a null
// repeats a null, as for the inserts the index refuses) is not made: no
// index and no rule are left behind, and once the repeat is gone the index
// is made and refuses the next repeat.
TEST_P(Tables, AUniqueIndexOverRowsThatRepeatItsKeyIsRefused) {
  for (const std::string repeated : {"Same", ""}) {
    SCOPED_TRACE(repeated.empty() ? "null" : repeated);
    auto t = MakePeople("People", DatabaseName());
    t->Open();
    for (int32_t id = 1; id <= 40; ++id) AddPerson(*t, id, "P" + std::to_string(id));
    AddPerson(*t, 41, repeated);
    AddPerson(*t, 42, repeated);
    EXPECT_THROW(t->AddIndex("UNIQUENAME", "NAME", {platform::ixUnique}), std::exception);
    t->Close();
    t->Open();
    t->UpdateIndexDefs();
    EXPECT_THROW(t->IndexDefs().Find("UNIQUENAME"), std::exception);
    AddPerson(*t, 43, repeated);
    t->Close();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 43);
    for (int32_t id : {42, 43}) {
      ASSERT_TRUE(t->Locate("ID", Variant(id), {}));
      t->Delete();
    }
    t->AddIndex("UNIQUENAME", "NAME", {platform::ixUnique});
    EXPECT_THROW(AddPerson(*t, 44, repeated), std::exception);
    t->Cancel();
    t->Close();
    t->DeleteTable();
  }
}

// Rows posted one by one, or kept and stored a run at a time (runs of a
// few thousand of these rows, so several runs and a part run), come out
// the same.
TEST_F(TableTest, RowsAppendedInBulkToATemporaryTableStartNullAndAreReadByAnotherComponent) {
  struct TRow {
    int32_t Id = -1;
    std::string Name = "-";  // "-": null
    bool operator==(const TRow&) const = default;
  };
  for (const auto& [indexed, queued] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                        std::pair{true, true}}) {
    SCOPED_TRACE(std::string(indexed ? "indexed" : "plain") + (queued ? ", queued" : ", posted"));
    const std::string name = std::string(indexed ? "BulkIndexed" : "BulkPlain") + (queued ? "Queued" : "");
    auto t = Table(name, "TEMP");
    t->FieldDefs().Add("ID", platform::ftInteger);
    t->FieldDefs().Add("NAME", platform::ftString, 8);
    if (indexed) t->IndexDefs().Add("BYID", "ID", {});
    t->CreateTable();
    t->Open();
    // Enough rows for the index to fill pages and commit them on the way.
    std::vector<TRow> expected;
    t->BeginAppendRows();
    constexpr int32_t kRows = 10000;
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t id = (i * 7919) % kRows;
      t->StartAppendedRow();
      TRow row;
      if (i % 3 != 1) {
        TVldVariant number;
        number.SetDataAsSignedInt32(id);
        t->SetFieldValue(number, 0, true);
        row.Id = id;
      }
      if (i % 2 == 0) {
        TVldVariant text;
        text.SetDataAsString("n" + std::to_string(i % 100));
        t->SetFieldValue(text, 1, true);
        row.Name = "n" + std::to_string(i % 100);
      }
      if (queued) t->QueueAppendedRow();
      else t->PostAppendedRow();
      expected.push_back(row);
    }
    if (queued) t->FlushAppendedRows();
    t->EndAppendRows();
    if (indexed) {
      // Nulls first, then by ID; rows of equal keys in the order they came.
      std::stable_sort(expected.begin(), expected.end(), [](const TRow& A, const TRow& B) { return A.Id < B.Id; });
    }
    auto reader = Table(name, "TEMP");
    if (indexed) reader->SetIndexName("BYID");
    reader->Open();
    std::vector<TRow> read;
    for (reader->First(); !reader->Eof(); reader->Next()) {
      TRow row;
      if (!reader->FieldByName("ID")->IsNull()) row.Id = reader->FieldByName("ID")->AsInteger();
      if (!reader->FieldByName("NAME")->IsNull()) row.Name = reader->FieldByName("NAME")->AsString();
      read.push_back(row);
    }
    EXPECT_EQ(read.size(), expected.size());
    EXPECT_TRUE(read == expected);
    reader->Close();
    t->Close();
    t->DeleteTable();
  }
}

// A temporary table (a result) walked in the store's order by its reader
// meets at every step what the window's full step meets: across the
// batches the reader takes ahead, when another component appends rows
// during the walk, after a return to the first row, and at the end.
TEST_F(TableTest, AResultWalkedInStoreOrderMeetsWhatTheFullStepMeets) {
  enum TStepBy { sbMoveBy, sbScanNext, sbNext };
  std::vector<std::string> walks[3];
  for (int mode = sbMoveBy; mode <= sbNext; ++mode) {
    const std::string name = std::string("Result") + "MSN"[mode];
    auto t = Table(name, "TEMP");
    t->FieldDefs().Add("ID", platform::ftInteger);
    t->FieldDefs().Add("S", platform::ftString, 8);
    t->CreateTable();
    t->Open();
    const auto append = [](TVldTable& Table, int32_t From, int32_t To) {
      for (int32_t id = From; id < To; ++id) {
        Table.Append();
        Table.FieldByName("ID")->SetAsInteger(id);
        if (id % 5 != 0) Table.FieldByName("S")->SetAsString("s" + std::to_string(id));
        Table.Post();
      }
    };
    append(*t, 0, 300);
    auto other = Table(name, "TEMP");
    other->Open();
    std::vector<std::string>& seen = walks[mode];
    const auto record = [&] {
      seen.push_back(t->Eof() ? "eof" : t->FieldByName("ID")->AsString() + ":" + t->FieldByName("S")->AsString());
    };
    const auto step = [&] {
      switch (mode) {
        case sbMoveBy: t->MoveBy(1); return !t->Eof();
        case sbScanNext: return t->ScanNext();
        default: t->Next(); return !t->Eof();
      }
    };
    bool returned = false;
    t->First();
    for (int32_t n = 0;; ++n) {
      record();
      if (n == 100) append(*other, 300, 340);
      if (n == 200 && !returned) {
        returned = true;
        t->First();
        record();
      }
      const bool more = step();
      EXPECT_EQ(more, !t->Eof());
      if (!more) break;
      ASSERT_LT(n, 1000);
    }
    record();
    other->Close();
    t->Close();
    t->DeleteTable();
  }
  ASSERT_EQ(walks[sbMoveBy].size(), 200u + 1 + 340 + 1);
  EXPECT_EQ(walks[sbMoveBy], walks[sbScanNext]);
  EXPECT_EQ(walks[sbMoveBy], walks[sbNext]);
}

// One component whose table is made again with other columns, or that is
// pointed at another table, reads each row by the layout it has now: what
// it learnt of the old columns is not used for the new ones.
TEST_P(Tables, AComponentReadsEachLayoutItsTableTakesOn) {
  struct TColumn {
    const char* Name;
    platform::TFieldType Type;
    int32_t Size;
    const char* Value;  // nullptr: left null
  };
  const std::vector<std::vector<TColumn>> layouts = {
      {{"A", platform::ftInteger, 0, "7"}, {"B", platform::ftString, 8, "short"}},
      {{"B", platform::ftString, 8, "first"}, {"A", platform::ftInteger, 0, "-12"}},
      {{"A", platform::ftString, 30, "a much longer text than before"}, {"B", platform::ftLargeint, 0, "9000000000"}},
      {{"X", platform::ftSmallint, 0, "-300"}, {"A", platform::ftInteger, 0, nullptr}, {"B", platform::ftString, 4, "abcd"}},
      {{"A", platform::ftFixedChar, 6, "fixed6"}, {"B", platform::ftWord, 0, "65000"}},
      {{"A", platform::ftInteger, 0, "7"}, {"B", platform::ftString, 8, "short"}},
  };
  auto t = Table("Shapes", DatabaseName());
  for (size_t k = 0; k < layouts.size(); ++k) {
    SCOPED_TRACE(k);
    // Every second layout goes to a table of its own name.
    const std::string name = k % 2 ? "Shapes" : "Other";
    t->Close();
    t->SetTableName(name);
    if (t->Exists()) t->DeleteTable();
    t->FieldDefs().Clear();
    t->IndexDefs().Clear();
    for (const TColumn& column : layouts[k]) t->FieldDefs().Add(column.Name, column.Type, column.Size);
    t->CreateTable();
    t->Open();
    for (int row = 0; row < 3; ++row) {
      t->Append();
      for (const TColumn& column : layouts[k])
        if (column.Value) t->FieldByName(column.Name)->SetAsString(column.Value);
      t->Post();
    }
    int rows = 0;
    for (t->First(); !t->Eof(); t->Next(), ++rows)
      for (const TColumn& column : layouts[k]) {
        SCOPED_TRACE(column.Name);
        platform::TField* field = t->FieldByName(column.Name);
        EXPECT_EQ(field->IsNull(), column.Value == nullptr);
        EXPECT_EQ(field->AsString(), column.Value ? std::string(column.Value) : std::string());
      }
    EXPECT_EQ(rows, 3);
  }
  t->Close();
}

// A field is read straight from the browsed record only where nothing else
// decides its value: a null, a value being edited or validated and a
// calculated field each read what they hold in that state.
TEST_P(Tables, AFieldReadsWhatItsRecordHoldsInEveryState) {
  auto t = Table("States", DatabaseName());
  t->FieldDefs().Add("ID", platform::ftInteger);
  t->FieldDefs().Add("NAME", platform::ftString, 10);
  t->CreateTable();
  auto* id = new platform::TIntegerField(t.get());
  id->SetFieldName("ID");
  id->SetDataSet(t.get());
  auto* name = new platform::TStringField(t.get());
  name->SetSize(10);
  name->SetFieldName("NAME");
  name->SetDataSet(t.get());
  auto* twice = new platform::TIntegerField(t.get());
  twice->SetFieldName("TWICE");
  twice->SetFieldKind(platform::fkCalculated);
  twice->SetDataSet(t.get());
  t->OnCalcFields = [&](platform::TDataSet*) { twice->SetAsInteger(id->AsInteger() * 2); };
  t->Open();
  t->Append();
  id->SetAsInteger(5);
  name->SetAsString("five");
  t->Post();
  t->Append();
  id->SetAsInteger(6);
  t->Post();

  struct TSeen {
    std::string Id, Name, Twice;
    bool NameNull;
  };
  auto seen = [&] { return TSeen{id->AsString(), name->AsString(), twice->AsString(), name->IsNull()}; };
  auto expect = [](const TSeen& Got, const TSeen& Want) {
    EXPECT_EQ(Got.Id, Want.Id);
    EXPECT_EQ(Got.Name, Want.Name);
    EXPECT_EQ(Got.Twice, Want.Twice);
    EXPECT_EQ(Got.NameNull, Want.NameNull);
  };
  t->First();
  {
    SCOPED_TRACE("browsing");
    expect(seen(), {"5", "five", "10", false});
  }
  t->Next();
  {
    SCOPED_TRACE("a null");
    expect(seen(), {"6", "", "12", true});
  }
  t->First();
  t->Edit();
  id->SetAsInteger(7);
  name->SetAsString("seven");
  {
    SCOPED_TRACE("editing");
    expect(seen(), {"7", "seven", "14", false});
  }
  std::string validated;
  name->OnValidate = [&](platform::TField* Sender) { validated = Sender->AsString() + "/" + id->AsString(); };
  name->SetAsString("checked");
  EXPECT_EQ(validated, "checked/7");
  name->OnValidate = nullptr;
  t->Cancel();
  {
    SCOPED_TRACE("after cancelling");
    expect(seen(), {"5", "five", "10", false});
  }
  t->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, Tables, ::testing::Values("DB", "MEMORY"));

}  // namespace
}  // namespace valdrin
