// The graphic model: a bitmap kept byte for byte with its size from its
// header, and refused when its header claims more bytes than it holds; a
// bitmap made in memory saves itself as one that loads again; metafiles;
// the picture's own copy.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace platform {
namespace {

// Stores the lowest byte first whatever the host's own order: 0x9AC6CDD7 becomes D7 CD C6 9A.
// Indexing does not grow the vector, so the four bytes must already exist.
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + size_t(i)] = uint8_t(V >> (8 * i));
}
void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}

// A 24-bit bitmap of W x H with an info header of 40 bytes.
std::vector<uint8_t> Bitmap(int32_t W, int32_t H) {
  // Rows are padded to whole groups of four bytes: a width of 3 gives (72 + 31) / 32 * 4 = 12
  // bytes, not 9.
  const uint32_t row = (uint32_t(W) * 24 + 31) / 32 * 4;
  // The pixels start at 54, behind 14 bytes of file header and 40 of info header, so Bitmap(3, -2)
  // is 54 + 12 * 2 = 78 bytes long.
  std::vector<uint8_t> b(54 + row * uint32_t(H < 0 ? -H : H), 0x11);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 6, 0);
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(W));
  Put32(b, 22, uint32_t(H));
  Put16(b, 26, 1);
  Put16(b, 28, 24);
  Put32(b, 30, 0);
  Put32(b, 34, 0);
  return b;
}

void Fill(TMemoryStream& S, const std::vector<uint8_t>& Bytes) {
  if (!Bytes.empty()) S.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  S.SetPosition(0);
}

TEST(Bitmap, KeepsItsBytesAndReadsItsSizeFromTheHeader) {
  const std::vector<uint8_t> bytes = Bitmap(3, -2);
  std::vector<uint8_t> withTail = bytes;
  withTail.push_back(0xEE);  // behind the bitmap: not its own
  TMemoryStream in;
  Fill(in, withTail);
  TBitmap bitmap;
  bitmap.LoadFromStream(in);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.Bytes(), bytes);
  EXPECT_EQ(in.Position(), int64_t(bytes.size()));
  TMemoryStream out;
  bitmap.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes);

  // The old core header gives 16-bit sizes; a file size of 0 takes all.
  std::vector<uint8_t> core(26 + 4 * 2, 0);
  core[0] = 'B';
  core[1] = 'M';
  // The pixels begin at 26, behind 14 bytes of file header and 12 of core header; one 24-bit pixel
  // pads to 4 bytes a row.
  Put32(core, 10, 26);
  Put32(core, 14, 12);
  Put16(core, 18, 1);
  Put16(core, 20, 2);
  Put16(core, 22, 1);
  Put16(core, 24, 24);
  TMemoryStream coreIn;
  Fill(coreIn, core);
  bitmap.LoadFromStream(coreIn);
  EXPECT_EQ(bitmap.Width(), 1);
  EXPECT_EQ(bitmap.Height(), 2);
}

TEST(Bitmap, AHeaderThatClaimsMoreThanThereIsIsRefused) {
  struct Case {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Spoil;
  };
  // Each change is made to a sound 4 x 4 bitmap of 102 bytes. Cutting the pixels short also clears
  // the file size, so that the pixel count has to give it away. The huge width times 24 bits is 6
  // * 2^32, which wraps to 0 in 32 bits, and the lowest height has no positive counterpart in 32
  // bits.
  const std::vector<Case> cases = {
      {"file size beyond the bytes", [](std::vector<uint8_t>& b) { Put32(b, 2, uint32_t(b.size() + 1)); }},
      {"pixels cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); Put32(b, 2, 0); }},
      {"huge height", [](std::vector<uint8_t>& b) { Put32(b, 22, 0x7FFFFFFF); }},
      {"lowest height", [](std::vector<uint8_t>& b) { Put32(b, 22, 0x80000000u); }},
      {"huge width", [](std::vector<uint8_t>& b) { Put32(b, 18, 0x40000000); }},
      {"no width", [](std::vector<uint8_t>& b) { Put32(b, 18, 0); }},
      {"pixels behind the end", [](std::vector<uint8_t>& b) { Put32(b, 10, uint32_t(b.size() + 10)); }},
      {"pixels inside the header", [](std::vector<uint8_t>& b) { Put32(b, 10, 20); }},
      {"info header beyond the end", [](std::vector<uint8_t>& b) { Put32(b, 14, 0xFFFFFFF0u); }},
      {"odd bit count", [](std::vector<uint8_t>& b) { Put16(b, 28, 7); }},
      {"compressed size beyond the end", [](std::vector<uint8_t>& b) {
         // With compression set, the size field at 34 counts instead of width times height: 1000
         // bytes are claimed, 48 are held.
         Put32(b, 30, 1);
         Put32(b, 34, 1000);
       }},
      {"not a bitmap", [](std::vector<uint8_t>& b) { b[1] = 'N'; }},
      {"too short", [](std::vector<uint8_t>& b) { b.resize(17); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bytes = Bitmap(4, 4);
    c.Spoil(bytes);
    TMemoryStream in;
  Fill(in, bytes);
    TBitmap bitmap;
    EXPECT_THROW(bitmap.LoadFromStream(in), EInvalidGraphic);
    EXPECT_TRUE(bitmap.Empty());
  }
}

TEST(Bitmap, ABitmapMadeInMemoryRecordsItsTextAndSavesALoadableBitmap) {
  TBitmap bitmap;
  bitmap.SetSize(120, 50);
  bitmap.TextRect(5, 5, 115, 45, "[Cannot display Windows Wave]");
  EXPECT_EQ(bitmap.DrawnText(), "[Cannot display Windows Wave]");
  TMemoryStream out;
  bitmap.SaveToStream(out);
  out.SetPosition(0);
  TBitmap again;
  again.LoadFromStream(out);
  EXPECT_EQ(again.Width(), 120);
  EXPECT_EQ(again.Height(), 50);
  EXPECT_THROW(bitmap.SetSize(-1, 5), EInvalidGraphic);
}

TEST(Metafile, KeepsItsBytesWithTheSizeOfItsBoundingBox) {
  std::vector<uint8_t> bytes(30, 0);
  Put32(bytes, 0, 0x9AC6CDD7u);
  // The box runs from -10 to 90 and from 0 to 40, hence 100 x 40. The left edge is stored as
  // 0xFFF6 and has to be read back as signed; taken as 65526 it would spoil the width.
  Put16(bytes, 6, uint16_t(-10));
  Put16(bytes, 8, 0);
  Put16(bytes, 10, 90);
  Put16(bytes, 12, 40);
  TMemoryStream in;
  Fill(in, bytes);
  TMetafile meta;
  meta.LoadFromStream(in);
  EXPECT_EQ(meta.Width(), 100);
  EXPECT_EQ(meta.Height(), 40);
  TMemoryStream out;
  meta.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes);
  // All four edges lie before byte 14 and survive this cut, so the refusal must come from the
  // length alone.
  bytes.resize(21);
  TMemoryStream shortIn;
  Fill(shortIn, bytes);
  EXPECT_THROW(meta.LoadFromStream(shortIn), EInvalidGraphic);
}

TEST(Picture, KeepsACopyOfWhatItIsGiven) {
  TPicture picture;
  int changes = 0;
  picture.OnChange = [&](TObject*) { ++changes; };
  {
    // The source is gone when the block ends, so the width of 7 read below can only come from the
    // picture's copy.
    TBitmap bitmap;
    bitmap.SetSize(7, 8);
    picture.SetGraphic(&bitmap);
  }
  ASSERT_NE(picture.Graphic(), nullptr);
  EXPECT_EQ(picture.Graphic()->Width(), 7);
  picture.SetGraphic(nullptr);
  EXPECT_EQ(picture.Graphic(), nullptr);
  // Clearing the picture notifies as well: one call for the bitmap, one for nullptr.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace platform
