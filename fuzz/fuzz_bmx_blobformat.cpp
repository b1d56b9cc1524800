// Feeds arbitrary blobs to the blob provider's format detection with a
// picture, so that the graphic model loads whatever the rules pick, and
// to the bitmap loader directly. None may crash or read past the bytes
// given; a bitmap kept is a prefix of the blob no longer than it, a raw
// copy is the whole blob, and the size is the blob's (0 below 4 bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brenmox/access/bmxblobprovider.h"

namespace {

void BlobFuzzCheck(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::TMemoryStream blob;
  if (size > 0) blob.WriteBuffer(data, int64_t(size));

  platform::TPicture picture;
  brenmox::TBmxBlobProvider provider(nullptr);
  provider.SetPicture(&picture);
  provider.ReadGraphicFromStream(blob);
  BlobFuzzCheck(provider.BlobSize() == (size < 4 ? 0 : int64_t(size)));
  if (size < 4) BlobFuzzCheck(picture.Graphic() == nullptr && provider.Format() == brenmox::tbfUnknown);
  if (const platform::TMemoryStream* raw = provider.RawData()) {
    BlobFuzzCheck(raw->Bytes().size() == size && std::memcmp(raw->Bytes().data(), data, size) == 0);
  }
  if (auto* bitmap = dynamic_cast<platform::TBitmap*>(picture.Graphic())) {
    const std::vector<uint8_t>& kept = bitmap->Bytes();
    BlobFuzzCheck(kept.size() <= size);
    BlobFuzzCheck(kept.empty() || std::memcmp(kept.data(), data, kept.size()) == 0);
    BlobFuzzCheck(kept.empty() ? bitmap->Width() == 120 && bitmap->Height() == 50
                               : bitmap->Width() > 0 && bitmap->Height() > 0);
  }

  // The bitmap loader on its own, from an offset into the stream.
  platform::TMemoryStream again;
  if (size > 0) again.WriteBuffer(data, int64_t(size));
  again.SetPosition(size > 0 ? int64_t(data[0] % 4 < size ? data[0] % 4 : 0) : 0);
  const int64_t start = again.Position();
  platform::TBitmap bitmap;
  try {
    bitmap.LoadFromStream(again);
    BlobFuzzCheck(int64_t(bitmap.Bytes().size()) <= int64_t(size) - start);
    BlobFuzzCheck(again.Position() == start + int64_t(bitmap.Bytes().size()));
    platform::TMemoryStream out;
    bitmap.SaveToStream(out);
    BlobFuzzCheck(out.Bytes() == bitmap.Bytes());
  } catch (const platform::EInvalidGraphic&) {
    BlobFuzzCheck(bitmap.Empty());
  }
  return 0;
}
