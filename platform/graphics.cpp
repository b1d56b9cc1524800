/*
 * Checks bitmap and metafile headers held in byte streams, and writes the graphics back out.
 * Loading copies the rest of the stream into memory, validates the little-endian header fields
 * there, and only then replaces the object's bytes and size, so a rejected image leaves the old
 * one in place. Saving prefers the loaded bytes; a bitmap without any is built from its width and
 * height. A picture holds a clone, independent of the graphic it was given.
 */
#include "platform/graphics.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Does no bounds check: the caller must have made sure that At + 3 lies inside B.
uint32_t GraphicsU32(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}
uint16_t GraphicsU16(const std::vector<uint8_t>& B, size_t At) { return uint16_t(B[At] | B[At + 1] << 8); }

void GraphicsPut32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + size_t(i)] = uint8_t(V >> (8 * i));
}
void GraphicsPut16(std::vector<uint8_t>& B, size_t At, uint16_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}

// The stream from its position to its end.
std::vector<uint8_t> GraphicsRest(TStream& Stream) {
  const int64_t size = Stream.Size();
  const int64_t position = Stream.Position();
  std::vector<uint8_t> bytes(size_t(size > position ? size - position : 0));
  // Read may deliver less than asked, so the buffer shrinks to what arrived and the size checks
  // see real bytes only.
  if (!bytes.empty()) bytes.resize(size_t(Stream.Read(bytes.data(), int64_t(bytes.size()))));
  return bytes;
}

[[noreturn]] void GraphicsBadBitmap() { throw EInvalidGraphic("Bitmap image is not valid"); }

}  // namespace

void TBitmap::LoadFromStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  std::vector<uint8_t> bytes = GraphicsRest(Stream);
  // 18 bytes reach through the info header's size field at 14, the last one read before the next
  // checks.
  if (bytes.size() < 18 || bytes[0] != 'B' || bytes[1] != 'M') GraphicsBadBitmap();
  uint64_t size = GraphicsU32(bytes, 2);
  if (size == 0) size = bytes.size();
  if (size < 26 || size > bytes.size()) GraphicsBadBitmap();
  const uint64_t infoSize = GraphicsU32(bytes, 14);
  if (infoSize < 12 || 14 + infoSize > size) GraphicsBadBitmap();
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bits = 0;
  uint32_t compression = 0;
  uint64_t imageSize = 0;
  if (infoSize == 12) {
    width = GraphicsU16(bytes, 18);
    height = GraphicsU16(bytes, 20);
    bits = GraphicsU16(bytes, 24);
  } else {
    // With 40 bytes of info header, the reads up to offset 37 stay inside the buffer.
    if (infoSize < 40) GraphicsBadBitmap();
    width = int32_t(GraphicsU32(bytes, 18));
    height = int32_t(GraphicsU32(bytes, 22));
    bits = GraphicsU16(bytes, 28);
    compression = GraphicsU32(bytes, 30);
    imageSize = GraphicsU32(bytes, 34);
  }
  // A negative height marks rows stored top-down. In 64 bits even -2^31 can be negated; the range
  // check below then refuses it.
  height = std::llabs(height);
  if (width <= 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) GraphicsBadBitmap();
  const uint64_t offset = GraphicsU32(bytes, 10);
  if (offset < 14 + infoSize || offset > size) GraphicsBadBitmap();
  const uint64_t available = size - offset;
  if (compression == 0 || compression == 3) {
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) GraphicsBadBitmap();
    // Rows are padded to 4 bytes: width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12. Dividing the
    // available bytes by the row avoids a product that could overflow.
    const uint64_t row = (uint64_t(width) * bits + 31) / 32 * 4;
    if (row == 0 || uint64_t(height) > available / row) GraphicsBadBitmap();
  } else if (imageSize > available) {
    GraphicsBadBitmap();
  }
  bytes.resize(size_t(size));
  FBytes = std::move(bytes);
  FWidth = int32_t(width);
  FHeight = int32_t(height);
  FText.clear();
  // The whole rest was read, so step back to just behind this bitmap, where following data may
  // start.
  Stream.SetPosition(start + int64_t(size));
}

void TBitmap::SaveToStream(TStream& Stream) const {
  if (!FBytes.empty()) {
    Stream.WriteBuffer(FBytes.data(), int64_t(FBytes.size()));
    return;
  }
  if (Empty()) return;
  // An uncompressed 24-bit bitmap, white.
  const uint32_t row = (uint32_t(FWidth) * 24 + 31) / 32 * 4;
  const uint32_t pixels = row * uint32_t(FHeight);
  // For 3 by 2 pixels: row 12, pixels 24, 78 bytes in all. The 0xFF fill makes the pixels white,
  // and the header is written over its first 54 bytes.
  std::vector<uint8_t> out(54 + size_t(pixels), 0xFF);
  out[0] = 'B';
  out[1] = 'M';
  GraphicsPut32(out, 2, uint32_t(out.size()));
  GraphicsPut32(out, 6, 0);
  GraphicsPut32(out, 10, 54);
  GraphicsPut32(out, 14, 40);
  GraphicsPut32(out, 18, uint32_t(FWidth));
  GraphicsPut32(out, 22, uint32_t(FHeight));
  GraphicsPut16(out, 26, 1);
  GraphicsPut16(out, 28, 24);
  GraphicsPut32(out, 30, 0);
  GraphicsPut32(out, 34, pixels);
  // The remaining header fields still hold the 0xFF fill and must be zero.
  for (size_t at = 38; at < 54; ++at) out[at] = 0;
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
}

std::unique_ptr<TGraphic> TBitmap::Clone() const {
  auto copy = std::make_unique<TBitmap>();
  copy->FBytes = FBytes;
  copy->FWidth = FWidth;
  copy->FHeight = FHeight;
  copy->FText = FText;
  return copy;
}

void TBitmap::SetSize(int32_t Width, int32_t Height) {
  if (Width < 0 || Height < 0 || Width > 4096 || Height > 4096) throw EInvalidGraphic("Invalid bitmap size");
  FBytes.clear();
  FWidth = Width;
  FHeight = Height;
  FText.clear();
}

// Dropping the loaded bytes makes a later save build a blank bitmap; the text itself is not saved.
// Each call replaces the earlier text.
void TBitmap::TextRect(int32_t, int32_t, int32_t, int32_t, const std::string& Text) {
  FBytes.clear();
  FText = Text;
}

void TMetafile::LoadFromStream(TStream& Stream) {
  std::vector<uint8_t> bytes = GraphicsRest(Stream);
  if (bytes.size() < 22 || GraphicsU32(bytes, 0) != 0x9AC6CDD7u) throw EInvalidGraphic("Metafile is not valid");
  // The cast to int16_t restores the sign: a left of 0xFFF6 is -10, so with a right of 90 the
  // width is 100.
  const int32_t left = int16_t(GraphicsU16(bytes, 6));
  const int32_t top = int16_t(GraphicsU16(bytes, 8));
  const int32_t right = int16_t(GraphicsU16(bytes, 10));
  const int32_t bottom = int16_t(GraphicsU16(bytes, 12));
  FWidth = std::abs(right - left);
  FHeight = std::abs(bottom - top);
  FBytes = std::move(bytes);
}

std::unique_ptr<TGraphic> TMetafile::Clone() const {
  auto copy = std::make_unique<TMetafile>();
  copy->FBytes = FBytes;
  copy->FWidth = FWidth;
  copy->FHeight = FHeight;
  return copy;
}

void TMetafile::SaveToStream(TStream& Stream) const {
  if (!FBytes.empty()) Stream.WriteBuffer(FBytes.data(), int64_t(FBytes.size()));
}

void TPicture::SetGraphic(const TGraphic* Value) {
  // The clone is finished before the old graphic is released, so Value may be this picture's own
  // graphic.
  FGraphic = Value != nullptr ? Value->Clone() : nullptr;
  if (OnChange) OnChange(this);
}

}  // namespace platform
