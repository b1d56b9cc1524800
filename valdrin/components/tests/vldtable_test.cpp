// The table component over the disk and in-memory engines: opening by name,
// records read and written through fields, bookmarks and record numbers,
// the current index, keys and ranges, master-detail, filters and searches,
// BLOB streams and the refusals of a read-only table.

#include <gtest/gtest.h>

#include <map>

#include "platform/db/dberrors.h"
#include "platform/db/streams.h"
#include "valdrin/components/tests/vldtablefixture.h"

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

INSTANTIATE_TEST_SUITE_P(Engines, Tables, ::testing::Values("DB", "MEMORY"));

}  // namespace
}  // namespace valdrin
