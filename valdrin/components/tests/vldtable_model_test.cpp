// The table component against a model: random inserts, edits, deletes,
// ranges and filters on the in-memory and disk engines, with navigation,
// record numbers, record counts and bookmarks compared with a std::map
// after every step. VLD_TABLE_MODEL_ROUNDS runs more steps (soak runs by
// hand). Also the edge cases of the record protocol as tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "platform/db/dberrors.h"
#include "valdrin/components/tests/vldtablefixture.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

struct TRow {
  std::string Name;
  int32_t V = 0;
};

class TableModel : public TableTest, public ::testing::WithParamInterface<const char*> {
protected:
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
    std::vector<int32_t> ids;
    for (const auto& [id, row] : Model) {
      if (Ranged && (id < Low || id > High)) continue;
      if (FilterLimit >= 0 && !(row.V < FilterLimit)) continue;
      ids.push_back(id);
    }
    return ids;
  }

  void Check(const std::string& Step) {
    SCOPED_TRACE(Step);
    const std::vector<int32_t> expected = Expected();
    ASSERT_EQ(Ids(*T), expected);
    ASSERT_EQ(T->RecordCount(), static_cast<int32_t>(expected.size()));
    // Backwards, with record numbers and values.
    std::vector<int32_t> backwards;
    T->Last();
    int32_t number = static_cast<int32_t>(expected.size());
    while (!T->Bof()) {
      const int32_t id = T->FieldByName("ID")->AsInteger();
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
    const int32_t at = static_cast<int32_t>(Random() % static_cast<uint32_t>(n)) + 1;
    T->SetRecNo(at);
    ASSERT_EQ(T->FieldByName("ID")->AsInteger(), expected[static_cast<size_t>(at - 1)]);
    platform::TBookmark mark = T->GetBookmark();
    T->First();
    platform::TBookmark first = T->GetBookmark();
    ASSERT_EQ(T->CompareBookmarks(first, mark), at == 1 ? 0 : -1);
    T->Last();
    T->GotoBookmark(mark);
    ASSERT_EQ(T->FieldByName("ID")->AsInteger(), expected[static_cast<size_t>(at - 1)]);
  }

  std::string Name() { return std::string(1, static_cast<char>('a' + Random() % 26)) + std::to_string(Random() % 1000); }

  // Positions the table on a visible record with that ID.
  bool Find(int32_t ID) { return T->Locate("ID", Variant(ID), {}); }

  std::unique_ptr<TVldTable> T;
  std::map<int32_t, TRow> Model;
  bool Ranged = false;
  int32_t Low = 0, High = 0;
  int32_t FilterLimit = -1;
  std::mt19937 Random{12345};
};

TEST_P(TableModel, RandomStepsMatchAMap) {
  MakeTable();
  int32_t rounds = 300;
  if (const char* soak = std::getenv("VLD_TABLE_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(soak));
  for (int32_t step = 0; step < rounds; ++step) {
    const uint32_t kind = Random() % 100;
    std::string what;
    if (kind < 40) {
      const int32_t id = static_cast<int32_t>(Random() % 200);
      const TRow row{Name(), static_cast<int32_t>(Random() % 50)};
      what = "insert " + std::to_string(id);
      const bool taken = Model.count(id) != 0;
      T->Append();
      T->FieldByName("ID")->SetAsInteger(id);
      T->FieldByName("NAME")->SetAsString(row.Name);
      T->FieldByName("V")->SetAsInteger(row.V);
      if (taken) {
        EXPECT_THROW(T->Post(), platform::EDatabaseError) << what;
        T->Cancel();
      } else {
        T->Post();
        Model[id] = row;
      }
    } else if (kind < 65) {
      const std::vector<int32_t> visible = Expected();
      if (visible.empty()) continue;
      const int32_t id = visible[Random() % visible.size()];
      what = "edit " + std::to_string(id);
      ASSERT_TRUE(Find(id)) << what;
      const TRow row{Name(), static_cast<int32_t>(Random() % 50)};
      T->Edit();
      T->FieldByName("NAME")->SetAsString(row.Name);
      T->FieldByName("V")->SetAsInteger(row.V);
      if (Random() % 5 == 0) {
        T->Cancel();
      } else {
        T->Post();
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
        T->CancelRange();
        Ranged = false;
      } else {
        Low = static_cast<int32_t>(Random() % 200);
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
        T->SetFilter("V < " + std::to_string(FilterLimit));
        T->SetFiltered(true);
      }
    }
    ASSERT_NO_FATAL_FAILURE(Check(std::to_string(step) + ": " + what));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TableModel, ::testing::Values("MEMORY", "DB"));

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
  for (const Case& k : {Case{&none, &none, 0}, Case{&a, &none, -1}, Case{&none, &a, 1}, Case{&a, &c, -1},
                        Case{&c, &a, 1}, Case{&c, &c, 0}})
    EXPECT_EQ(t->CompareBookmarks(*k.B1, *k.B2), k.Result);
}

TEST_F(Protocol, RefusalsAndStates) {
  MakePeople();
  TOpenTable t(nullptr);
  t.SetDatabaseName("DB");
  t.SetTableName("People");
  t.SetIndexName("PK");
  t.Open();
  AddPerson(t, 1, "A");
  AddPerson(t, 2, "B");
  t.Insert();
  EXPECT_EQ(t.RecNo(), -1);
  t.Cancel();
  // In the key state only the current index's fields take values.
  t.SetKey();
  EXPECT_EQ(CodeOf([&] { t.FieldByName("NAME")->SetAsString("x"); }), 20019);
  t.FieldByName("ID")->SetAsInteger(2);
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "B");
  // A read-only table refuses to post and to delete.
  t.Edit();
  t.FReadOnly = true;
  EXPECT_EQ(CodeOf([&] { t.InternalPost(); }), 10032);
  EXPECT_EQ(CodeOf([&] { t.InternalDelete(); }), 10069);
  t.FReadOnly = false;
  t.Cancel();
  // A refused record is never reported as added.
  t.Insert();
  t.FieldByName("ID")->SetAsInteger(1);
  EXPECT_THROW(t.InternalAddRecord(t.ActiveBuffer(), true), EVldEngineError);
  t.Cancel();
  EXPECT_EQ(t.RecordCount(), 2);
}

TEST_F(Protocol, ReadOnlyTableRefusesChanges) {
  MakePeople();
  auto t = Table("People");
  t->SetReadOnly(true);
  t->Open();
  EXPECT_FALSE(t->CanModify());
  EXPECT_THROW(t->Append(), platform::EDatabaseError);
  EXPECT_EQ(CodeOf([&] { t->CreateBlobStream(t->FieldByName("PHOTO"), platform::bmWrite); }), 10107);
}

TEST_F(Protocol, DatabaseNameMemoryMakesTheTableInMemory) {
  TVldTable t(nullptr);
  t.SetDatabaseName("memory");
  EXPECT_TRUE(t.GetInMemory());
  t.SetDatabaseName("DB");
  EXPECT_FALSE(t.GetInMemory());
  t.SetInMemory(true);
  EXPECT_EQ(t.GetDatabaseName(), "MEMORY");
  EXPECT_EQ(t.PSGetQuoteChar(), "`");
  TVldTable blank(nullptr);
  blank.SetTableName("X");
  EXPECT_EQ(ErrorText([&] { blank.Open(); }), "DatabaseName property is blank");
}

TEST_F(Protocol, EveryBlobFieldGetsItsDefaultTheLastOneIncluded) {
  auto t = Table("Notes");
  t->AdvFieldDefs().Add("ID", aftInteger);
  t->AdvFieldDefs().Add("FIRST", aftMemo)->DefaultValue.SetDataAsString("first default");
  t->AdvFieldDefs().Add("LAST", aftMemo)->DefaultValue.SetDataAsString("last default");
  t->CreateTable();
  t->Open();
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("FIRST")->AsString(), "first default");
  EXPECT_EQ(t->FieldByName("LAST")->AsString(), "last default");
}

}  // namespace
}  // namespace valdrin
