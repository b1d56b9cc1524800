#pragma once
// TBmxBlobProvider: connects one blob field of a data set with a picture of
// a form. It reads the blob, recognises its format by the first four bytes
// (the process-wide format rules, which applications may extend), hands a
// graphic of the rule's class to the picture, or for a format it cannot
// show a small bitmap that records a text, and writes a changed picture,
// the unchanged raw bytes or a link to an external file back into the
// field. Nothing is drawn (platform/graphics.h).
//
// A blob matches a rule when its first four bytes, read as a little-endian
// 32-bit number, ANDed with the rule's mask equal its pattern; rules are
// tried in the order they were registered, the first match wins.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brenmox/access/bmxextcomps.h"
#include "brenmox/foundation/bmxtypes.h"
#include "platform/db/streams.h"
#include "platform/graphics.h"

namespace brenmox {

// The blob formats are the engine's TBmxBlobFormat (bmxtypes.h).

inline constexpr uint32_t BmxBitmapBitMask = 0x0000FFFF;
inline constexpr uint32_t BmxBitmapPattern = 0x00004D42;
inline constexpr uint32_t BmxMetaFileBitMask = 0xFFFFFFFF;
inline constexpr uint32_t BmxMetaFilePattern = 0x9AC6CDD7;
inline constexpr uint32_t BmxWavBitMask = 0xFFFFFFFF;
inline constexpr uint32_t BmxWavPattern = 0x46464952;
inline constexpr uint32_t BmxJpegBitMask = 0x0000FFFF;
inline constexpr uint32_t BmxJpegPattern = 0x0000D8FF;
inline constexpr uint32_t BmxGifBitMask = 0xFFFFFFFF;
inline constexpr uint32_t BmxGifPattern = 0x38464947;
inline constexpr uint32_t BmxPcxBitMask = 0x000000FF;
inline constexpr uint32_t BmxPcxPattern = 0x0000000A;

struct TImageFormatRule {
  uint32_t Mask = 0;
  uint32_t Pattern = 0;
  std::string Extension;  // lower case
  std::string Description;
  TBmxBlobFormat Format = tbfUnknown;
  platform::TGraphicClass GraphicClass;  // may be empty
};

class TBmxBlobProvider;
using TBmxBlobProviderReadGraphicEvent = std::function<void(
    TBmxBlobProvider* Sender, const uint8_t* FirstBytes, std::unique_ptr<platform::TGraphic>& Graphic)>;
using TBmxBlobProviderUnknownFormatEvent = std::function<void(TBmxBlobProvider* Sender, const uint8_t* FirstBytes)>;

class TBmxBlobProvider : public platform::TComponent {
public:
  explicit TBmxBlobProvider(platform::TComponent* Owner);
  ~TBmxBlobProvider() override;

  // Appends a rule (the extension in lower case).
  static void RegisterBlobFormat(platform::TGraphicClass GraphicClass, uint32_t Mask, uint32_t Pattern,
                                 TBmxBlobFormat Format, const std::string& Description, const std::string& Extension);
  // The first rule the four bytes match; false when none does.
  static bool FindBlobFormat(const uint8_t* FirstBytes, TImageFormatRule& Rule);

  // --- Published properties
  platform::TDataSource* DataSource() const { return FDataLink->DataSource(); }
  void SetDataSource(platform::TDataSource* Value);
  const std::string& FieldName() const { return FDataLink->FieldName(); }
  void SetFieldName(const std::string& Value);
  TBmxBlobProviderReadGraphicEvent OnReadGraphic;
  // Published for forms; the provider does not raise it.
  TBmxBlobProviderUnknownFormatEvent OnUnknownFormat;

  // --- Public state
  platform::TPicture* Picture() const { return FPicture; }
  // Not owned; setting another picture loads the blob again.
  void SetPicture(platform::TPicture* Value);
  TBmxBlobFormat Format() const { return FFormat; }
  const std::string& Extension() const { return FExtension; }
  const std::string& Description() const { return FDescription; }
  int64_t BlobSize() const { return FBlobSize; }
  const std::string& LinkedFileName() const { return FLinkedFileName; }
  bool BlobIsEmbedded() const { return FLinkedFileName.empty(); }
  // The blob's bytes when they are not shown as a graphic; nullptr else.
  platform::TMemoryStream* RawData() const { return FRawData.get(); }

  void LoadBlob();
  void ReadGraphicFromStream(platform::TStream& Stream);
  // Takes new blob data (the format and name are not used).
  void SetBlobData(platform::TStream& Stream, TBmxBlobFormat Format, const std::string& Name);
  // Takes the file's bytes and makes the blob a link to the file.
  void SetBlobLinkedFile(const std::string& FileName, const std::string& Second);
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

private:
  void ClearBlobState();
  void ShowText(const std::string& Text);
  void CopyRaw(platform::TStream& Stream);
  void WriteBack();

  std::unique_ptr<TBmxFieldDataLink> FDataLink;
  platform::TPicture* FPicture = nullptr;
  TBmxBlobFormat FFormat = tbfUnknown;
  std::string FExtension;
  std::string FDescription;
  int64_t FBlobSize = 0;
  std::string FLinkedFileName;
  std::unique_ptr<platform::TMemoryStream> FRawData;
};

}  // namespace brenmox
