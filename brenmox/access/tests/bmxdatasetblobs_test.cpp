// Blobs, memos, linked blob files, link and relation columns and the
// field classes of the data set, on real tables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// Checks on a real database directory how blobs, memos, linked files, links and relations travel
// from the fields of a data set to the engine and back. The fixture builds the tables "Parent" and
// "Docs" with raw engine calls, closes that session, then opens "Docs" through the components and
// posts one record. The tests edit that record, post it, and call Reopen where the stored value
// matters. Some also use the engine handle of the data set to inspect or plant a raw blob.
// BlobMessageOf turns an expected refusal into a text to compare.
std::string BlobMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

class DataSetBlobs : public ::testing::Test {
protected:
  // A failing ASSERT leaves SetUp and skips the test body, but TearDown still runs. It copes with
  // members not yet made, because reset on an empty pointer does nothing.
  void SetUp() override {
    Path = Dir / "db";
    // The place in this list is the field number the raw engine calls use, counted from 1: Picture
    // is 5, Owner is 6. A column inserted before them would shift the numbers written out in the
    // tests.
    std::vector<::TBmxFieldSpec> docs = {Field("Name", bctString, 20), Field("Id", bctAutoInc, 1),
                                         Field("Note", bctMemo),        Field("WideNote", bctWideMemo),
                                         Field("Picture", bctBlob),     Field("Owner", bctLink, 0, "Parent"),
                                         Field("Tags", bctRelation, 0, "Parent"), Field("Wide", bctWideString, 10),
                                         Field("Big", bctLargeInt)};
    for (auto& f : docs)
      if (f.DataType != bctAutoInc) f.Options |= 0x20;
    {
      const int16_t s = BmxCreateSession("");
      ASSERT_EQ(BmxSessCreateDatabase(s, ::dbtDbDirectory, Path.c_str(), ::tmlUnmanaged, ::temNone, u""), 0);
      ASSERT_EQ(BmxSessOpenDb(s, Path.c_str(), nullptr, u"", 0, 0), 0);
      // Parent comes before Docs, whose Owner and Tags columns name it as their target.
      const ::TBmxTableInfo parent = TableInfo("Parent");
      const ::TBmxFieldSpec parentFields[] = {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)};
      const ::TBmxKeySpec key = Key("ByCode", "Code", true);
      ASSERT_EQ(BmxSessCreateTable(s, &parent, u"", 2, parentFields, 1, &key, 0, nullptr, 0, nullptr), 0)
          << LastError(s);
      const int16_t rel = BmxSessAddTable(s, "Parent");
      ASSERT_GT(rel, 0);
      const int16_t t = BmxTableCreate(rel, "Parent");
      // The order matters: A becomes record 1 and B record 2, and the link tests compare with
      // these ids.
      for (const char* code : {"A", "B"}) {
        ASSERT_EQ(BmxTableAppend(t), 0);
        ASSERT_EQ(BmxTableSetStr(t, "Code", code), 0);
        ASSERT_EQ(BmxTableAppendConfirm(t), 0);
      }
      BmxTableDelete(t);
      const ::TBmxTableInfo info = TableInfo("Docs");
      ASSERT_EQ(BmxSessCreateTable(s, &info, u"", int16_t(docs.size()), docs.data(), 0, nullptr, 0, nullptr, 0,
                                   nullptr),
                0)
          << LastError(s);
      BmxSessCloseDb(s);
      BmxSessDelete(s);
    }
    Db = std::make_unique<TBmxDatabase>(nullptr);
    Db->SetDatabaseName("Blobs");
    Db->SetLocation(Path);
    DS = std::make_unique<TTestTable>(nullptr);
    DS->SetDatabaseName("Blobs");
    DS->TableName = "Docs";
    DS->Open();
    // The only record of the table. Columns not set here stay null, so a test that finds a value
    // in one of them knows it wrote that value itself.
    DS->Append();
    DS->FieldByName("Name")->SetAsString("first");
    DS->Post();
  }
  void TearDown() override {
    // The data set goes before the database component it was opened through.
    DS.reset();
    Db.reset();
  }
  // Makes the next read fetch the record anew, so that a check after it tests what was stored and
  // not what the data set still held from the edit.
  void Reopen() {
    DS->Close();
    DS->Open();
  }

  // Declared first and so destroyed last, after the data set and the database that work inside it.
  platform::testing::ScratchDir Dir;
  std::string Path;
  std::unique_ptr<TBmxDatabase> Db;
  std::unique_ptr<TTestTable> DS;
};

TEST_F(DataSetBlobs, BlobsAndMemosGoThroughTheCacheToTheEngine) {
  DS->Edit();
  DS->FieldByName("Note")->SetAsString("a memo");
  // The zero in the middle shows that the length is kept: handling the value as a terminated text
  // would end it after three bytes.
  DS->FieldByName("Picture")->SetAsBytes({1, 2, 3, 0, 5});
  DS->FieldByName("WideNote")->SetAsWideString(u"\u03b1\u03b2\u03b3");
  // Read before Post, so this is the pending value. Both sides go through the same conversion, so
  // the check holds whether or not the code page has these letters.
  EXPECT_EQ(DS->FieldByName("WideNote")->AsString(), platform::WideToAnsi(u"\u03b1\u03b2\u03b3"));
  DS->Post();
  Reopen();
  EXPECT_EQ(DS->FieldByName("Note")->AsString(), "a memo");
  EXPECT_EQ(DS->FieldByName("Picture")->AsBytes(), (std::vector<uint8_t>{1, 2, 3, 0, 5}));
  EXPECT_EQ(DS->FieldByName("WideNote")->AsWideString(), u"\u03b1\u03b2\u03b3");
  EXPECT_TRUE(DS->FieldByName("WideNote")->AsVariant().VarType() == platform::varOleStr);
  // Reading moves by data; a read at the end moves nothing.
  std::unique_ptr<platform::TStream> s = DS->CreateBlobStream(DS->FieldByName("Picture"), platform::bmRead);
  EXPECT_EQ(s->Size(), 5);
  // Seek returns the new position, here equal to the size. The read that follows gets 0 bytes and
  // leaves the position alone.
  EXPECT_EQ(s->Seek(0, platform::soEnd), 5);
  uint8_t byte = 0;
  EXPECT_EQ(s->Read(&byte, 1), 0);
  // Offset 1 is the second byte of {1, 2, 3, 0, 5}, hence the 2 below.
  EXPECT_EQ(s->Seek(1, platform::soBeginning), 1);
  EXPECT_EQ(s->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 2);
  // The engine holds the header word (plain, type 0) and the data.
  int16_t kind = -1;
  EXPECT_EQ(BmxTableInitGetBlob(DS->Handle(), 5, -1, &kind), 5);
  EXPECT_EQ(kind, 0);
  BmxTableDoneGetBlob(DS->Handle());
  // Writing needs an edit.
  EXPECT_THROW(DS->CreateBlobStream(DS->FieldByName("Picture"), platform::bmWrite), platform::EDatabaseError);
}

TEST_F(DataSetBlobs, AWideMemoOfAnOddByteCountIsRefusedWhenPosted) {
  DS->Edit();
  {
    // The raw stream takes any number of bytes; the check for whole two-byte characters comes with
    // Post. The inner block destroys the stream before that.
    std::unique_ptr<platform::TStream> s = DS->CreateBlobStream(DS->FieldByName("WideNote"), platform::bmWrite);
    EXPECT_EQ(s->Write("abc", 3), 3);
  }
  EXPECT_EQ(BlobMessageOf([&] { DS->Post(); }), "Wide memo \"WideNote\" is invalid, must have even number of bytes.");
  // The refused Post leaves the record in edit, so the edit is dropped before reopening. The null
  // below shows that none of the three bytes was stored.
  DS->Cancel();
  Reopen();
  EXPECT_TRUE(DS->FieldByName("WideNote")->IsNull());
}

TEST_F(DataSetBlobs, ALinkedBlobReadsItsFileInsideTheDatabaseOnly) {
  const std::string inside = Path + "/pics/a.bin";
  std::filesystem::create_directories(Path + "/pics");
  std::ofstream(inside, std::ios::binary) << "PIXELS";
  // Lies beside the database directory "db", one level above what a link may reach by default.
  const std::string outside = Dir.Write("secret.bin", "SECRET");

  DS->Edit();
  DS->LinkBlob(DS->FieldByName("Picture"), inside);
  DS->Post();
  // The engine holds W = 1, the length and the relative path only.
  int16_t kind = -1;
  const int32_t n = BmxTableInitGetBlob(DS->Handle(), 5, -1, &kind);
  // Two bytes of length plus the ten characters of "pics/a.bin". The kind is handed out separately
  // and is not part of the data. LinkBlob was given the full path, so the directory part has been
  // taken off.
  ASSERT_EQ(n, 2 + 10);
  EXPECT_EQ(kind, 1);
  std::vector<uint8_t> stored(static_cast<size_t>(n));
  ASSERT_EQ(BmxTablePerformGetBlob(DS->Handle(), stored.data(), n), 0);
  EXPECT_EQ(std::string(stored.begin() + 2, stored.end()), "pics/a.bin");
  EXPECT_EQ(stored[0], 10);
  Reopen();
  std::vector<uint8_t> bytes = DS->FieldByName("Picture")->AsBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "PIXELS");
  std::string linked;
  DS->GetLinkedBlobFileName(DS->FieldByName("Picture"), linked);
  EXPECT_EQ(linked, "pics/a.bin");

  // Paths out of the database's directory read as missing files, unless
  // the database component names their directory.
  for (const std::string& away : {std::string("../secret.bin"), outside, std::string("pics/../../secret.bin")}) {
    SCOPED_TRACE(away);
    DS->Edit();
    // A linked blob built by hand: the word 1 for the kind, the length as a word with its low byte
    // first, then the path. With the high byte fixed at 0 the path has to stay below 256 bytes.
    std::vector<uint8_t> raw = {1, 0, static_cast<uint8_t>(away.size()), 0};
    raw.insert(raw.end(), away.begin(), away.end());
    // Written and confirmed on the engine handle, past LinkBlob, so that reading alone has to
    // refuse the path. Cancel then ends the edit state of the data set, which knows nothing of the
    // confirm.
    ASSERT_EQ(BmxTableSetBlob(DS->Handle(), 5, raw.data(), static_cast<int32_t>(raw.size())), 0);
    ASSERT_EQ(BmxTableEditConfirm(DS->Handle()), 0);
    DS->Cancel();
    Reopen();
    EXPECT_TRUE(DS->FieldByName("Picture")->AsBytes().empty());
    // All three paths lead to secret.bin in this directory, so the same stored blob that read as
    // empty now gives the file.
    Db->LinkedBlobDirectories = {Dir.Path};
    Reopen();
    bytes = DS->FieldByName("Picture")->AsBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "SECRET");
    // Cleared so that the next path starts out refused again.
    Db->LinkedBlobDirectories.clear();
  }

  // A linked file that has gone reads as empty.
  DS->Edit();
  DS->LinkBlob(DS->FieldByName("Picture"), inside);
  DS->Post();
  // Removed only after the link is posted: the record keeps its link, and the missing file shows
  // when the field is read.
  std::filesystem::remove(inside);
  Reopen();
  EXPECT_TRUE(DS->FieldByName("Picture")->AsBytes().empty());
  EXPECT_THROW(DS->LinkBlob(DS->FieldByName("Picture"), ""), platform::EDatabaseError);
}

TEST_F(DataSetBlobs, LinksShowTheirTextAndUnknownTextsNeedAHandler) {
  DS->Edit();
  DS->FieldByName("Owner")->SetAsString("B");
  DS->Post();
  EXPECT_EQ(DS->FieldByName("Owner")->AsString(), "B");
  EXPECT_EQ(DS->FieldByName("Owner")->AsInteger(), 2) << "the link's record id";
  DS->Edit();
  // The refusal leaves the data set in edit, and the retry with a handler below goes on in the
  // same edit.
  EXPECT_EQ(BlobMessageOf([&] { DS->FieldByName("Owner")->SetAsString("Z"); }),
            "\"Z\" ist kein g\xFCltiger Wert f\xFCr das Feld \"Owner\"");
  int32_t asked = 0;
  DS->OnResolveLink = [&](TBmxDataSet*, int32_t FieldNo, const std::string& Text, int32_t& RecordId, bool& Cancel) {
    ++asked;
    EXPECT_EQ(FieldNo, 6);
    EXPECT_EQ(Text, "Z");
    // The handler answers with the id of A for the unknown text "Z", so the field afterwards shows
    // "A" and not the text that was set.
    RecordId = 1;
    Cancel = false;
  };
  DS->FieldByName("Owner")->SetAsString("Z");
  DS->Post();
  // One call for the assignment and none for the Post after it.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(DS->FieldByName("Owner")->AsString(), "A");
  DS->Edit();
  DS->FieldByName("Owner")->SetAsInteger(2);
  // The later Clear wins over the id set just before, and the link is posted as null.
  DS->FieldByName("Owner")->Clear();
  DS->Post();
  EXPECT_TRUE(DS->FieldByName("Owner")->IsNull());
  EXPECT_THROW(DS->GetLinkData(DS->FieldByName("Name")), platform::EDatabaseError);
}

TEST_F(DataSetBlobs, ARelationTextWithAnUnknownItemIsRefusedWhole) {
  DS->Edit();
  DS->FieldByName("Tags")->SetAsString("A/B");
  DS->Post();
  EXPECT_EQ(DS->FieldByName("Tags")->AsString(), "A/B");
  Reopen();
  EXPECT_EQ(DS->FieldByName("Tags")->AsString(), "A/B");
  // The third item names no record: the text is refused, nothing dropped.
  DS->Edit();
  // The known items come in the reverse of the stored order, so a text accepted in part would show
  // as "B/A" and not pass for the old value.
  EXPECT_EQ(BlobMessageOf([&] { DS->FieldByName("Tags")->SetAsString("B/A/Z"); }),
            "\"Z\" ist kein g\xFCltiger Wert f\xFCr das Feld \"Tags\"");
  EXPECT_EQ(DS->FieldByName("Tags")->AsString(), "A/B");
  DS->Post();
  Reopen();
  EXPECT_EQ(DS->FieldByName("Tags")->AsString(), "A/B");
  // A handler may resolve it, as for links.
  DS->OnResolveLink = [&](TBmxDataSet*, int32_t, const std::string&, int32_t& RecordId, bool& Cancel) {
    // Resolves any unknown item to record 2, which is B.
    RecordId = 2;
    Cancel = false;
  };
  DS->Edit();
  DS->FieldByName("Tags")->SetAsString("Z");
  DS->Post();
  Reopen();
  EXPECT_EQ(DS->FieldByName("Tags")->AsString(), "B");
}

TEST_F(DataSetBlobs, FieldClassesKeepEmptyWideTextsAndConvertLargeIntegers) {
  EXPECT_NE(dynamic_cast<TBmxWideStringField*>(DS->FieldByName("Wide")), nullptr);
  EXPECT_NE(dynamic_cast<TBmxStringField*>(DS->FieldByName("Name")), nullptr);
  EXPECT_NE(dynamic_cast<TBmxLargeIntField*>(DS->FieldByName("Big")), nullptr);
  EXPECT_NE(dynamic_cast<TBmxBlobField*>(DS->FieldByName("Picture")), nullptr);
  DS->Edit();
  DS->FieldByName("Wide")->SetAsWideString(u"");
  // Nine billion lies beyond 32 bits (4294967295 at most), so a conversion of the text by way of a
  // 32-bit integer could not give this value.
  DS->FieldByName("Big")->SetValue(platform::Variant::FromString("9000000000"));
  DS->Post();
  Reopen();
  EXPECT_FALSE(DS->FieldByName("Wide")->IsNull()) << "an empty text is a value";
  EXPECT_EQ(DS->FieldByName("Wide")->AsWideString(), u"");
  EXPECT_EQ(DS->FieldByName("Big")->AsLargeInt(), 9000000000LL);
}

}  // namespace
}  // namespace brenmox::testing
