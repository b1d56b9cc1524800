// The blob provider on a real table: the format rules against blobs of each
// kind, what the picture shows, what is written back (byte for byte for a
// format it cannot show), formats registered by the application, linked
// files, and blobs too short to tell.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxblobprovider.h"
#include "brenmox/access/bmxtable.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/tests/toy_dataset.h"

namespace brenmox::testing {
namespace {

// Returns the message of a platform::Exception thrown by F, or the fixed text if nothing was
// thrown, so that a missing error fails the comparison.
std::string BlobMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

// A 24-bit bitmap of 2 x 2 pixels.
std::string SmallBitmap() {
  // The headers take 54 bytes. A row of two pixels needs 6 bytes and is padded to 8, so the whole
  // is 54 + 16 = 70 bytes.
  std::string b(54 + 8 * 2, '\x22');
  // Pairs of an offset and a 32-bit value, written low byte first by the loop below: the size 70
  // goes to offset 2 as 46 00 00 00 in hexadecimal.
  const uint32_t fields[][2] = {{2, uint32_t(b.size())}, {6, 0},  {10, 54}, {14, 40},
                                {18, 2},                  {22, 2}, {30, 0},  {34, 0}};
  b[0] = 'B';
  b[1] = 'M';
  for (const auto& f : fields)
    for (int i = 0; i < 4; ++i) b[f[0] + size_t(i)] = char(f[1] >> (8 * i));
  // The number of planes and the bits per pixel are 16-bit fields, so they are set apart from the
  // 32-bit table.
  b[26] = 1;
  b[27] = 0;
  b[28] = 24;
  b[29] = 0;
  return b;
}

// A graphic class an application brings for its own format.
class TGifGraphic : public platform::TGraphic {
public:
  // Takes what lies between the stream's position and its end, replacing earlier content. Nothing
  // is interpreted, so a test can compare the bytes with the blob.
  void LoadFromStream(platform::TStream& Stream) override {
    Bytes.assign(size_t(Stream.Size() - Stream.Position()), '\0');
    if (!Bytes.empty()) Stream.ReadBuffer(Bytes.data(), int64_t(Bytes.size()));
  }
  void SaveToStream(platform::TStream& Stream) const override {
    if (!Bytes.empty()) Stream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  }
  std::unique_ptr<platform::TGraphic> Clone() const override {
    auto copy = std::make_unique<TGifGraphic>();
    copy->Bytes = Bytes;
    return copy;
  }
  int32_t Width() const override { return 1; }
  int32_t Height() const override { return 1; }
  std::string Bytes;
};

// Keeps one table open for the test and connects Source to it, so a provider follows the table's
// current record. Members are destroyed in reverse order: Source goes before Images, and Images
// before the directory that holds its database.
class BlobProvider : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    Images = std::make_unique<bmxdataset::TBmxTable>(nullptr);
    Images->SetDatabaseName(Path);
    Images->SetTableName("Images");
    Images->FieldDefsBmx().Add("Name", dtString, false, 20);
    Images->FieldDefsBmx().Add("Data", dtBlob);
    Images->CreateTable();
    Images->Open();
    Source.SetDataSet(Images.get());
  }
  void Add(const std::string& Name, const std::string& Bytes) {
    Images->Append();
    Images->FieldByName("Name")->SetAsString(Name);
    // Empty bytes leave the field unassigned, so the record has no blob at all.
    if (!Bytes.empty()) Images->FieldByName("Data")->SetAsString(Bytes);
    Images->Post();
  }
  // Moving the record is what makes an attached provider load another blob. If the name is not
  // found, the table is left at its end.
  bool GoTo(const std::string& Name) {
    for (Images->First(); !Images->Eof(); Images->Next())
      if (Images->FieldByName("Name")->AsString() == Name) return true;
    return false;
  }
  std::string Stored() { return Images->FieldByName("Data")->AsString(); }

  platform::testing::ScratchDir Dir;
  std::string Path;
  std::unique_ptr<bmxdataset::TBmxTable> Images;
  platform::TDataSource Source{nullptr};
};

TEST_F(BlobProvider, TheFormatRulesDecideWhatThePictureShows) {
  const std::string bitmap = SmallBitmap();
  std::string brokenBitmap = bitmap;
  // The first bytes still say bitmap, so the format is recognised, but the pixel data is too short
  // for that height and the picture cannot load it.
  brokenBitmap[22] = '\x7F';  // claims 127 rows
  const std::string wave = std::string("RIFF") + std::string(20, '\x01');
  const std::string meta = std::string("\xD7\xCD\xC6\x9A", 4) + std::string(26, '\0');
  struct Case {
    std::string Name;
    std::string Bytes;
    TBmxBlobFormat Format;
    std::string Extension;
    std::string Shown;  // "bitmap" (the blob's), "metafile", or the text drawn
    bool Raw;
  };
  // The rules compare the first four bytes. "BM!" has three and counts as no blob: size 0 and no
  // picture, where a longer blob of unknown kind gets a text instead.
  const std::vector<Case> cases = {
      {"bmp", bitmap, tbfBMP, "bmp", "bitmap", false},
      {"broken", brokenBitmap, tbfBMP, "bmp", "[Cannot display Windows Bitmap]", true},
      {"wmf", meta, tbfWMF, "wmf", "metafile", false},
      {"wav", wave, tbfWAV, "wav", "[Cannot display Windows Wave]", true},
      {"other", "PK\x03\x04rest", tbfUnknown, "", "[Unknown image format]", true},
      {"three", "BM!", tbfUnknown, "", "", false},
      {"empty", "", tbfUnknown, "", "", false},
  };
  for (const Case& c : cases) Add(c.Name, c.Bytes);
  platform::TPicture picture;
  TBmxBlobProvider provider(nullptr);
  provider.SetPicture(&picture);
  provider.SetDataSource(&Source);
  provider.SetFieldName("Data");
  // One provider serves all the cases in turn, so they also check that nothing of the previous
  // record remains, such as the text drawn for "other" when "three" follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(GoTo(c.Name));
    EXPECT_EQ(provider.Format(), c.Format);
    EXPECT_EQ(provider.Extension(), c.Extension);
    EXPECT_EQ(provider.BlobSize(), c.Bytes.size() < 4 ? 0 : int64_t(c.Bytes.size()));
    // Raw data is held just for blobs that the picture cannot show. For the others the picture
    // itself holds the content.
    EXPECT_EQ(provider.RawData() != nullptr, c.Raw);
    if (c.Raw) {
      EXPECT_EQ(provider.RawData()->Size(), int64_t(c.Bytes.size()));
    }
    EXPECT_TRUE(provider.BlobIsEmbedded());
    platform::TGraphic* g = picture.Graphic();
    if (c.Shown.empty()) {
      EXPECT_EQ(g, nullptr);
    } else if (c.Shown == "bitmap") {
      auto* b = dynamic_cast<platform::TBitmap*>(g);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(std::string(b->Bytes().begin(), b->Bytes().end()), c.Bytes);
      EXPECT_EQ(b->Width(), 2);
    } else if (c.Shown == "metafile") {
      EXPECT_NE(dynamic_cast<platform::TMetafile*>(g), nullptr);
    } else {
      // The substitute for a blob that cannot be shown is itself a bitmap, of fixed size, with the
      // message drawn on it.
      auto* b = dynamic_cast<platform::TBitmap*>(g);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->DrawnText(), c.Shown);
      EXPECT_EQ(b->Width(), 120);
      EXPECT_EQ(b->Height(), 50);
    }
  }
  // The loop ended on the empty blob, which has no description.
  EXPECT_EQ(provider.Description(), "");
  ASSERT_TRUE(GoTo("wav"));
  EXPECT_EQ(provider.Description(), "Windows Wave");

  // Without a picture a graphic's bytes are kept raw.
  provider.SetPicture(nullptr);
  // The table stood on "wav", so this move makes the provider load again, now without a picture.
  ASSERT_TRUE(GoTo("bmp"));
  ASSERT_NE(provider.RawData(), nullptr);
  EXPECT_EQ(provider.RawData()->Size(), int64_t(bitmap.size()));
}

TEST_F(BlobProvider, WritesBackRawBytesPicturesAndLinks) {
  Add("a", "");
  ASSERT_TRUE(GoTo("a"));
  platform::TPicture picture;
  TBmxBlobProvider provider(nullptr);
  provider.SetPicture(&picture);
  provider.SetDataSource(&Source);
  provider.SetFieldName("Data");

  // A wave goes back byte for byte.
  const std::string wave = std::string("RIFF") + std::string("\x00\xFF\x10 data", 9);
  platform::TMemoryStream in;
  in.WriteBuffer(wave.data(), int64_t(wave.size()));
  provider.SetBlobData(in, tbfWAV, "");
  // SetBlobData puts the table into edit mode by itself, but the record is stored by Post.
  EXPECT_EQ(Images->State(), platform::dsEdit);
  Images->Post();
  // The data contains zero bytes, so this also shows that the blob is not cut short at the first
  // one.
  EXPECT_EQ(Stored(), wave);
  EXPECT_EQ(provider.Format(), tbfWAV);

  // A bitmap goes back as the picture saves it: its own bytes.
  const std::string bitmap = SmallBitmap();
  platform::TMemoryStream bits;
  bits.WriteBuffer(bitmap.data(), int64_t(bitmap.size()));
  // The format is passed as unknown, and the bytes are still treated as a bitmap.
  provider.SetBlobData(bits, tbfUnknown, "");
  Images->Post();
  EXPECT_EQ(Stored(), bitmap);

  // A linked file: its bytes are read, the blob names the file.
  const std::string file = Path + "/sound.wav";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // linked. It lies in the database directory, which is why the link below is the bare file name.
  std::ofstream(file, std::ios::binary) << wave;
  provider.SetBlobLinkedFile(file, "");
  EXPECT_FALSE(provider.BlobIsEmbedded());
  Images->Post();
  std::string linked;
  Images->GetLinkedBlobFileName(Images->FieldByName("Data"), linked);
  EXPECT_EQ(linked, "sound.wav");
  EXPECT_EQ(provider.LinkedFileName(), "sound.wav");
  EXPECT_EQ(provider.Format(), tbfWAV);
  EXPECT_THROW(provider.SetBlobLinkedFile((Dir / "missing.wav"), ""), platform::Exception);
  // Ends an edit that the failed call may have begun.
  Images->Cancel();
}

TEST_F(BlobProvider, ARegisteredRuleServesTheApplicationsFormat) {
  const std::string gif = "GIF89a" + std::string(10, 'g');
  Add("gif", gif);
  Add("jpg", "\xFF\xD8\xFF\xE0 jfif");
  // Registration is static: the rules apply to all providers in the process and outlast this test.
  // The function creates the graphic that will load the blob.
  TBmxBlobProvider::RegisterBlobFormat([] { return std::make_unique<TGifGraphic>(); }, BmxGifBitMask, BmxGifPattern,
                                       tbfGIF, "Graphics Interchange Format", "GIF");
  // Without a function to create a graphic, the format gets a name and an extension, but the
  // picture shows the text instead.
  TBmxBlobProvider::RegisterBlobFormat({}, BmxJpegBitMask, BmxJpegPattern, tbfJPG, "JPEG", "Jpg");
  platform::TPicture picture;
  TBmxBlobProvider provider(nullptr);
  provider.SetPicture(&picture);
  provider.SetDataSource(&Source);
  provider.SetFieldName("Data");
  ASSERT_TRUE(GoTo("gif"));
  EXPECT_EQ(provider.Format(), tbfGIF);
  // Registered as "GIF" and reported in lower case.
  EXPECT_EQ(provider.Extension(), "gif");
  auto* shown = dynamic_cast<TGifGraphic*>(picture.Graphic());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Bytes, gif);
  ASSERT_TRUE(GoTo("jpg"));
  EXPECT_EQ(provider.Format(), tbfJPG);
  EXPECT_EQ(provider.Extension(), "jpg");
  EXPECT_EQ(dynamic_cast<platform::TBitmap*>(picture.Graphic())->DrawnText(), "[Cannot display JPEG]");

  // The first matching rule wins: a later rule for "BM" changes nothing.
  TBmxBlobProvider::RegisterBlobFormat({}, 0x0000FFFF, 0x00004D42, tbfPCX, "Other", "oth");
  TImageFormatRule rule;
  // The later rule's mask covers the first two bytes and its pattern is "BM", low byte first.
  // These bytes therefore fit both rules, and the result shows which one was taken.
  const uint8_t bm[4] = {'B', 'M', 0, 0};
  ASSERT_TRUE(TBmxBlobProvider::FindBlobFormat(bm, rule));
  EXPECT_EQ(rule.Format, tbfBMP);
}

TEST(BlobProviderOnOtherDataSets, LinksNeedABrenmoxDataSet) {
  platform::testing::ToyDataSet data(nullptr, {{"Name", platform::ftString, 8}, {"Data", platform::ftBlob}});
  data.Open();
  data.AddRow({platform::Variant::FromString("x"), platform::Variant::Null()});
  platform::TDataSource source(nullptr);
  source.SetDataSet(&data);
  TBmxBlobProvider provider(nullptr);
  provider.SetDataSource(&source);
  provider.SetFieldName("Data");
  platform::testing::ScratchDir dir;
  const std::string file = dir / "x.wav";
  std::ofstream(file, std::ios::binary) << "RIFFxxxx";
  // The call itself is accepted on a data set of another kind. The refusal comes when the record
  // is posted.
  provider.SetBlobLinkedFile(file, "");
  EXPECT_EQ(BlobMessageOf([&] { data.Post(); }), "Cannot link blobs to non-Brenmox tables");
  // The failed Post leaves the record in edit, so the change is dropped before the objects are
  // destroyed.
  data.Cancel();
}

}  // namespace
}  // namespace brenmox::testing
