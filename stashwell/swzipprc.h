#pragma once
// Compression of one disk file into the data of one ZIP entry: the insert
// hook that the ZIP component gives the archive, and the compressor behind
// it, which stores or deflates and, for the best method, falls back to
// storing when deflate does not make the data smaller.

#include <cstdint>
#include <memory>

#include "stashwell/swdeflate.h"
#include "stashwell/swziptyp.h"

namespace stashwell {

class TSwZDecoder;

class TSwZipHelper : public TSwObject {
public:
  // Method 8, option doNormal, text not yet judged, input size := the
  // input's size. Encoder may be null (no encryption); when given, its
  // header has already been written to Output.
  TSwZipHelper(TSwStream& Input, TSwZDecoder* Encoder, TSwStream& Output);
  ~TSwZipHelper() override;

  // Slot 0: reports Progress through the hook when it changed; Abort raises
  // ESwUserAbort.
  virtual void ReportProgress(uint8_t Progress);

  // Compresses the whole input. Afterwards Method is 0 or 8 and CRC, input
  // size and compressed size (without the encryption header) are final.
  // A method other than 0, 8 or 11 raises ESwZipUnsupported.
  void Run();
  bool IsText() const { return FTextJudgement == uint8_t(TextJudgement::Text); }

  uint32_t FCRC = 0xFFFFFFFF;
  TSwZipDeflationOption FDeflationOption = doNormal;
  int64_t FInputSize = 0;
  int64_t FCompressedSize = 0;
  uint16_t FMethod = 8;
  uint8_t FTextJudgement = uint8_t(TextJudgement::NotJudged);
  TSwProgressHook FOnProgress;

private:
  class Source;
  class Sink;
  void StoreAll();
  void DeflateAll();

  TSwStream& FInput;
  TSwStream& FOutput;
  TSwZDecoder* FEncoder;
  int64_t FBytesRead = 0;
  int FLastProgress = -1;
};

// The deflate level of a deflation option.
int DeflateLevelOf(TSwZipDeflationOption Option);

// The insert hook: compresses Item's disk file into OutStream (a fresh
// stream) and fills the entry's header fields. Errors opening the file reach
// the archive writer, which leaves the entry out.
void InsertEntryData(TSwZipArchive& Archive, TSwZipItem& Item, TSwStream& OutStream);

}  // namespace stashwell
