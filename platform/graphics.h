#pragma once
// A small model of the toolkit's pictures and graphics, enough for
// components that move images between blobs and forms. Nothing is ever
// drawn: a graphic keeps its bytes and its size.
//
//  - TBitmap: a Windows bitmap kept byte for byte as loaded, its width and
//    height read from its header. The sizes the header gives (the file
//    size, the pixel offset and the pixel rows) are checked against the
//    bytes present before anything is kept; a bitmap that claims more than
//    it holds raises EInvalidGraphic. A bitmap may also be made in memory
//    (SetSize, with a white background) and records the text drawn on it;
//    it saves itself as an uncompressed 24-bit bitmap of its size.
//  - TMetafile: a placeable metafile kept byte for byte, its size from its
//    header's bounding box.
//  - TPicture: the place on a form that shows one graphic; it keeps its
//    own copy of what it is given.
//
// A graphic class is a factory of empty graphics (TGraphicClass).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/classes.h"
#include "platform/db/streams.h"
#include "platform/exception.h"

namespace platform {

class EInvalidGraphic : public Exception {
public:
  using Exception::Exception;
};

class TGraphic : public TPersistent {
public:
  ~TGraphic() override = default;
  // Reads the graphic from the stream's position on.
  virtual void LoadFromStream(TStream& Stream) = 0;
  virtual void SaveToStream(TStream& Stream) const = 0;
  virtual std::unique_ptr<TGraphic> Clone() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  bool Empty() const { return Width() == 0 || Height() == 0; }
};

using TGraphicClass = std::function<std::unique_ptr<TGraphic>()>;

class TBitmap : public TGraphic {
public:
  // Takes the bitmap's bytes (the header's file size, or the rest of the
  // stream when that size is 0). EInvalidGraphic "Bitmap image is not
  // valid" for a header that does not fit the bytes present.
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) const override;
  std::unique_ptr<TGraphic> Clone() const override;
  int32_t Width() const override { return FWidth; }
  int32_t Height() const override { return FHeight; }
  // A blank bitmap of that size (0 to 4096 each) with a white background.
  void SetSize(int32_t Width, int32_t Height);
  // Records Text as drawn into the rectangle (Left, Top) to (Right,
  // Bottom).
  void TextRect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, const std::string& Text);
  const std::string& DrawnText() const { return FText; }
  // The bytes as loaded (empty for a bitmap made in memory).
  const std::vector<uint8_t>& Bytes() const { return FBytes; }
  static std::unique_ptr<TGraphic> Create() { return std::make_unique<TBitmap>(); }

private:
  std::vector<uint8_t> FBytes;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  std::string FText;
};

class TMetafile : public TGraphic {
public:
  // Takes the rest of the stream. EInvalidGraphic "Metafile is not valid"
  // without a placeable header.
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) const override;
  std::unique_ptr<TGraphic> Clone() const override;
  int32_t Width() const override { return FWidth; }
  int32_t Height() const override { return FHeight; }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }
  static std::unique_ptr<TGraphic> Create() { return std::make_unique<TMetafile>(); }

private:
  std::vector<uint8_t> FBytes;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
};

class TPicture : public TPersistent {
public:
  TGraphic* Graphic() const { return FGraphic.get(); }
  // Keeps a copy of Value (nullptr: no graphic).
  void SetGraphic(const TGraphic* Value);
  TNotifyEvent OnChange;

private:
  std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace platform
