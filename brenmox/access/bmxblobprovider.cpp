// The blob provider and the process-wide blob format rules.

#include "brenmox/access/bmxblobprovider.h"

#include <mutex>
#include <vector>

#include "brenmox/access/bmxdataset.h"
#include "platform/db/dberrors.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Connects a blob field with a picture and keeps a process-wide list of rules that recognize a
// blob by its first four bytes. Loading from the field, a stream or a file ends in
// ReadGraphicFromStream, which either gives FPicture a graphic or keeps the bytes in FRawData. The
// data link drives both directions: its change events call LoadBlob, its update event calls
// WriteBack, which stores the raw bytes, the graphic or a link to a file. The rule list is shared
// by all providers and is read and extended under its lock.
struct TBlobFormatRules {
  TBlobFormatRules() {
    Rules.push_back({BmxBitmapBitMask, BmxBitmapPattern, "bmp", "Windows Bitmap", tbfBMP, platform::TBitmap::Create});
    Rules.push_back(
        {BmxMetaFileBitMask, BmxMetaFilePattern, "wmf", "Windows Meta File", tbfWMF, platform::TMetafile::Create});
    // Has no graphic class: the format is recognized and named, but its bytes are kept raw instead
    // of shown.
    Rules.push_back({BmxWavBitMask, BmxWavPattern, "wav", "Windows Wave", tbfWAV, {}});
  }
  std::mutex Lock;
  std::vector<TImageFormatRule> Rules;
};

// The rules every blob is matched against, made with the three built-in
// ones on first use.
TBlobFormatRules& BlobFormatRules() {
  // A local static is initialized once even when several threads arrive together, and it is ready
  // for registrations made during program start.
  static TBlobFormatRules rules;
  return rules;
}

}  // namespace

void TBmxBlobProvider::RegisterBlobFormat(platform::TGraphicClass GraphicClass, uint32_t Mask, uint32_t Pattern,
                                          TBmxBlobFormat Format, const std::string& Description,
                                          const std::string& Extension) {
  TBlobFormatRules& rules = BlobFormatRules();
  std::lock_guard<std::mutex> guard(rules.Lock);
  // Added at the end, and the search takes the first match, so a new rule cannot displace an
  // earlier one. Pattern may have bits only where Mask has them; otherwise the rule never matches.
  rules.Rules.push_back(
      {Mask, Pattern, platform::AnsiLowerCase(Extension), Description, Format, std::move(GraphicClass)});
}

bool TBmxBlobProvider::FindBlobFormat(const uint8_t* FirstBytes, TImageFormatRule& Rule) {
  // Needs four readable bytes, the first being the lowest: 01 02 03 04 gives 0x04030201, of which
  // the mask 0x0000FFFF leaves 0x0201.
  const uint32_t value = uint32_t(FirstBytes[0]) | uint32_t(FirstBytes[1]) << 8 | uint32_t(FirstBytes[2]) << 16 |
                         uint32_t(FirstBytes[3]) << 24;
  TBlobFormatRules& rules = BlobFormatRules();
  std::lock_guard<std::mutex> guard(rules.Lock);
  for (const TImageFormatRule& r : rules.Rules)
    if ((value & r.Mask) == r.Pattern) {
      // Copied out under the lock, because a later registration may move the vector's elements.
      Rule = r;
      return true;
    }
  return false;
}

TBmxBlobProvider::TBmxBlobProvider(platform::TComponent* Owner)
    : TComponent(Owner), FDataLink(std::make_unique<TBmxFieldDataLink>(this)) {
  FDataLink->OnActiveChange = [this](platform::TObject*) { LoadBlob(); };
  FDataLink->OnDataChange = [this](platform::TObject*) {
    if (!IsDestroying()) LoadBlob();
  };
  FDataLink->OnUpdateData = [this](platform::TObject*) { WriteBack(); };
}

TBmxBlobProvider::~TBmxBlobProvider() {
  // Sets the state that the data change handler tests. The handlers are then removed before the
  // link goes, so its release cannot call back into a half-destroyed provider.
  Destroying();
  FDataLink->OnActiveChange = nullptr;
  FDataLink->OnDataChange = nullptr;
  FDataLink->OnUpdateData = nullptr;
  FDataLink.reset();
  FRawData.reset();
}

void TBmxBlobProvider::SetDataSource(platform::TDataSource* Value) {
  // While the component is loading, a data source marked as fixed on the link is not replaced.
  if (!(FDataLink->DataSourceFixed && IsLoading())) FDataLink->SetDataSource(Value);
  if (Value != nullptr) Value->FreeNotification(this);
}

void TBmxBlobProvider::SetFieldName(const std::string& Value) {
  if (Value != FDataLink->FieldName()) FDataLink->SetFieldName(Value);
}

void TBmxBlobProvider::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The link is tested first because the destructor resets it.
  if (Operation == platform::opRemove && FDataLink && AComponent == FDataLink->DataSource())
    FDataLink->SetDataSource(nullptr);
}

void TBmxBlobProvider::SetPicture(platform::TPicture* Value) {
  if (Value == FPicture) return;
  FPicture = Value;
  // The new picture is filled from the current record at once instead of at the next data change.
  LoadBlob();
}

// Empties the picture but keeps the reference to it. FRawData and FLinkedFileName must be reset
// here because WriteBack chooses what to store by whether they are set.
void TBmxBlobProvider::ClearBlobState() {
  if (FPicture != nullptr) FPicture->SetGraphic(nullptr);
  FRawData.reset();
  FLinkedFileName.clear();
  FFormat = tbfUnknown;
  FExtension.clear();
  FDescription.clear();
  FBlobSize = 0;
}

// Shows a text in place of a graphic. Its callers follow it with CopyRaw, so WriteBack stores the
// blob's bytes and not this bitmap.
void TBmxBlobProvider::ShowText(const std::string& Text) {
  if (FPicture == nullptr) return;
  platform::TBitmap bitmap;
  bitmap.SetSize(120, 50);
  bitmap.TextRect(5, 5, 115, 45, "[" + Text + "]");
  FPicture->SetGraphic(&bitmap);
}

void TBmxBlobProvider::CopyRaw(platform::TStream& Stream) {
  // The caller has already read from the stream, so the copy starts over from the beginning.
  Stream.SetPosition(0);
  FRawData = std::make_unique<platform::TMemoryStream>();
  uint8_t buffer[65536];
  for (;;) {
    const int64_t n = Stream.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    FRawData->WriteBuffer(buffer, n);
  }
  FRawData->SetPosition(0);
}

void TBmxBlobProvider::LoadBlob() {
  platform::TDataSource* source = DataSource();
  platform::TDataSet* data = source != nullptr ? source->DataSet() : nullptr;
  if (data == nullptr || FieldName().empty() || !data->Active()) return;
  ClearBlobState();
  // The link's own field is preferred; without one the field is looked up by name.
  platform::TField* field = FDataLink->Field() != nullptr ? FDataLink->Field() : data->FieldByName(FieldName());
  std::unique_ptr<platform::TStream> stream = data->CreateBlobStream(field, platform::bmRead);
  ReadGraphicFromStream(*stream);
  // Has to follow ReadGraphicFromStream, which clears FLinkedFileName.
  if (auto* bmx = dynamic_cast<TBmxDataSet*>(data)) bmx->GetLinkedBlobFileName(field, FLinkedFileName);
}

void TBmxBlobProvider::ReadGraphicFromStream(platform::TStream& Stream) {
  ClearBlobState();
  Stream.SetPosition(0);
  uint8_t first[4] = {};
  if (Stream.Read(first, 4) < 4) return;
  std::unique_ptr<platform::TGraphic> offered;
  if (OnReadGraphic) OnReadGraphic(this, first, offered);
  TImageFormatRule rule;
  const bool found = FindBlobFormat(first, rule);
  // Back over the four bytes just read, since a graphic loads from the start of the blob.
  Stream.SetPosition(0);
  if (found) {
    FFormat = rule.Format;
    FExtension = rule.Extension;
    FDescription = rule.Description;
  }
  if (found && rule.GraphicClass) {
    // Without a picture a displayable blob is kept raw too, so WriteBack still has its bytes. When
    // the graphic loads, FRawData stays empty and the graphic itself is what gets stored.
    if (FPicture != nullptr) {
      std::unique_ptr<platform::TGraphic> graphic = rule.GraphicClass();
      try {
        graphic->LoadFromStream(Stream);
        FPicture->SetGraphic(graphic.get());
      } catch (const platform::EInvalidGraphic&) {
        // A blob that only looks like the format is kept as it is and
        // written back unchanged.
        ShowText(platform::FormatText("Cannot display %s", {rule.Description}));
        CopyRaw(Stream);
      }
    } else {
      CopyRaw(Stream);
    }
  } else if (found) {
    ShowText(platform::FormatText("Cannot display %s", {rule.Description}));
    CopyRaw(Stream);
  } else {
    ShowText("Unknown image format");
    CopyRaw(Stream);
  }
  FBlobSize = Stream.Size();
}

// The format argument is not used; the bytes decide. Edit comes first, since a data change it sets
// off would run LoadBlob over the new content, and Modified comes last, once there is something to
// write back.
void TBmxBlobProvider::SetBlobData(platform::TStream& Stream, TBmxBlobFormat, const std::string&) {
  FDataLink->Edit();
  ClearBlobState();
  ReadGraphicFromStream(Stream);
  FDataLink->Modified();
}

void TBmxBlobProvider::SetBlobLinkedFile(const std::string& FileName, const std::string&) {
  FDataLink->Edit();
  ClearBlobState();
  platform::TFileStream file(FileName, platform::fmOpenRead | platform::fmShareDenyWrite);
  ReadGraphicFromStream(file);
  // Set after the reading, which clears it. A name here makes WriteBack link the file instead of
  // storing its content.
  FLinkedFileName = FileName;
  FDataLink->Modified();
}

void TBmxBlobProvider::WriteBack() {
  platform::TDataSet* data = FDataLink->DataSet();
  if (data == nullptr || !data->Active()) return;
  platform::TField* field = FDataLink->Field();
  if (field == nullptr) return;
  if (FLinkedFileName.empty()) {
    std::unique_ptr<platform::TStream> stream = data->CreateBlobStream(field, platform::bmWrite);
    // Raw bytes take precedence over the graphic, because the picture may then hold only the text
    // bitmap from ShowText.
    if (FRawData != nullptr) {
      const std::vector<uint8_t>& bytes = FRawData->Bytes();
      if (!bytes.empty()) stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
    } else if (FPicture != nullptr && FPicture->Graphic() != nullptr) {
      FPicture->Graphic()->SaveToStream(*stream);
    }
    return;
  }
  auto* bmx = dynamic_cast<TBmxDataSet*>(data);
  if (bmx == nullptr) throw platform::EDatabaseError("Cannot link blobs to non-Brenmox tables");
  bmx->LinkBlob(field, FLinkedFileName);
}

}  // namespace brenmox
