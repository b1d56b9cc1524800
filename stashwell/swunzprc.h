#pragma once
// Extraction of one ZIP entry into a disk file: the extract hook that the
// ZIP component gives the archive, and the decompressor behind it, which
// decrypts, follows the entry's data across the disks of a spanned set,
// decompresses by the entry's method and computes the CRC-32 of the output.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stashwell/swziptyp.h"

namespace stashwell {

class TSwZDecoder;

class TSwUnzipHelper : public TSwObject {
public:
  // Archive may be null for a stream that is not an archive's (no disk
  // changes then). ArchiveStream is the archive's stream variable: a disk
  // change made here replaces it. Decoder may be null (entry not encrypted).
  TSwUnzipHelper(TSwZipArchive* Archive, std::unique_ptr<TSwStream>& ArchiveStream, TSwZDecoder* Decoder,
                 TSwStream& Output);
  ~TSwUnzipHelper() override;

  // Slot 0: reports Progress through the hook when it changed; Abort raises
  // ESwUserAbort.
  virtual void ReportProgress(uint8_t Progress);
  // Slot 1: asks for the disk with this 1-based number.
  virtual void AskDisk(uint8_t DiskNumber, bool& Abort);

  // Decompresses the whole entry, which starts at the archive stream's
  // position, into the output; returns the CRC-32 of what was written.
  // Output stops at the uncompressed size. Damaged deflate data raises
  // ESwZipInflateBlock, damaged data of the older methods ESwZipBadCRC, an
  // unknown method ESwZipInvalidMethod, an archive that ends first
  // ESwReadError. With FExpectedCRC set, an encrypted entry whose data does
  // not come out as that CRC and the uncompressed size (or fails to unpack)
  // is decoded again, from its start, with each other spelling of the
  // password that passed the check byte; the first one's failure stands
  // when none does.
  uint32_t Run();

  uint32_t FCompressedSize = 0;
  uint32_t FUncompressedSize = 0;
  uint16_t FMethod = 0;
  bool FLargeDictionary = false;  // method 6: 8 KB
  bool FThreeTrees = false;       // method 6: a literal tree
  TSwProgressHook FOnProgress;
  uint16_t FCurrentDisk = 0;      // taken over by a spanned archive afterwards
  std::optional<uint32_t> FExpectedCRC;

  // Bytes written to the output so far.
  uint64_t BytesOutput() const { return FBytesOutput; }

private:
  class Source;
  class Sink;
  friend class Source;
  friend class Sink;
  void NextDisk();
  // Reads from the archive's stream, going on to the next disk of a
  // spanned set when this one has ended; 0 (or less) at the archive's end.
  int32_t ReadSpanning(uint8_t* Buffer, int32_t Count);
  uint32_t RunOnce();

  TSwZipArchive* FArchive;
  std::unique_ptr<TSwStream>& FStream;
  TSwZDecoder* FDecoder;
  TSwStream& FOutput;
  int64_t FLeft = 0;  // compressed bytes still to read
  uint32_t FCRC = 0xFFFFFFFF;
  uint64_t FBytesOutput = 0;
  int FLastProgress = -1;
};

// The extract hook: writes Item to the base directory, under NewName (its
// path kept with eoRestorePath). Any error deletes a partly written target.
void ExtractEntryData(TSwZipArchive& Archive, TSwZipItem& Item, const std::string& NewName);

}  // namespace stashwell
