#include "stashwell/swzipprc.h"

#include <cstring>
#include <string>

#include <sys/stat.h>
#include <vector>

#include "platform/crc32.h"
#include "stashwell/swexcept.h"
#include "stashwell/swplatform.h"
#include "stashwell/swutils.h"
#include "stashwell/swzipcry.h"

namespace stashwell {

namespace {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kBestMethod = 11;
constexpr uint32_t kMaxEntrySize = 0xFFFFFFFFu;

}  // namespace

int DeflateLevelOf(TSwZipDeflationOption Option) {
  switch (Option) {
    case doMaximum:
      return 9;
    case doFast:
      return 3;
    case doSuperFast:
      return 1;
    default:
      return 5;
  }
}

// The input as the deflater reads it: every read feeds the CRC and the
// progress report.
class TSwZipHelper::Source : public ByteSource {
public:
  explicit Source(TSwZipHelper& owner) : Owner(owner) {}
  size_t Read(uint8_t* buffer, size_t count) override {
    const int32_t want = int32_t(std::min<int64_t>({int64_t(count), 1 << 20, Owner.FInputSize - Owner.FBytesRead}));
    if (want <= 0) return 0;
    const int32_t got = Owner.FInput.Read(buffer, want);
    if (got <= 0) return 0;
    Owner.FCRC = platform::Crc32UpdateRaw(Owner.FCRC, buffer, size_t(got));
    Owner.FBytesRead += got;
    Owner.ReportProgress(PercentOf(Owner.FBytesRead, Owner.FInputSize));
    return size_t(got);
  }

private:
  TSwZipHelper& Owner;
};

// The output on its way to the stream: encrypted when an encoder is set (the
// deflater keeps its plain copy for matching). A failing write becomes
// ESwZipStreamFull.
class TSwZipHelper::Sink : public ByteSink {
public:
  explicit Sink(TSwZipHelper& owner) : Owner(owner) {}
  void Write(const uint8_t* buffer, size_t count) override {
    const uint8_t* out = buffer;
    if (Owner.FEncoder != nullptr) {
      Piece.assign(buffer, buffer + count);
      Owner.FEncoder->EncryptBuffer(Piece.data(), Piece.size());
      out = Piece.data();
    }
    try {
      Owner.FOutput.WriteBuffer(out, int32_t(count));
    } catch (const ESwException&) {
      throw;
    } catch (...) {
      throw ESwZipStreamFull();
    }
    Owner.FCompressedSize += int64_t(count);
  }

private:
  TSwZipHelper& Owner;
  std::vector<uint8_t> Piece;
};

TSwZipHelper::TSwZipHelper(TSwStream& Input, TSwZDecoder* Encoder, TSwStream& Output)
    : FInputSize(Input.GetSize()), FInput(Input), FOutput(Output), FEncoder(Encoder) {}

TSwZipHelper::~TSwZipHelper() = default;

void TSwZipHelper::ReportProgress(uint8_t Progress) {
  if (!FOnProgress || Progress == FLastProgress) return;
  FLastProgress = Progress;
  bool abort = false;
  FOnProgress(Progress, abort);
  if (abort) throw ESwUserAbort();
}

void TSwZipHelper::Run() {
  if (FMethod != kStored && FMethod != kDeflated && FMethod != kBestMethod) throw ESwZipUnsupported();
  FCRC = 0xFFFFFFFF;
  if (FMethod == kStored) {
    StoreAll();
  } else {
    // The entry's data begins before the encryption header when encrypting.
    const int64_t dataStart = FOutput.GetPosition() - (FEncoder != nullptr ? 12 : 0);
    DeflateAll();
    if (FMethod == kBestMethod && FCompressedSize >= FBytesRead) {
      FOutput.SetPosition(dataStart);
      if (FEncoder != nullptr) FEncoder->WriteHeader(FOutput);  // fresh random bytes
      FCRC = 0xFFFFFFFF;
      FMethod = kStored;
      StoreAll();
      // The stored copy is shorter than the deflated one it replaces; what
      // is left of that must not become part of the entry.
      FOutput.SetSize(FOutput.GetPosition());
    } else {
      FMethod = kDeflated;
    }
  }
  // The entry holds the file as it was when it was opened: what it had
  // then, read to that size (less, should it have shrunk since).
  FInputSize = FBytesRead;
  FCRC = ~FCRC;
}

void TSwZipHelper::StoreAll() {
  FInput.SetPosition(0);
  FBytesRead = 0;
  FCompressedSize = 0;
  std::vector<uint8_t> piece(8192);
  for (;;) {
    const int32_t got = FInput.Read(piece.data(), int32_t(std::min<int64_t>(int64_t(piece.size()), FInputSize - FBytesRead)));
    if (got <= 0) break;
    FCRC = platform::Crc32UpdateRaw(FCRC, piece.data(), size_t(got));
    if (FEncoder != nullptr) FEncoder->EncryptBuffer(piece.data(), size_t(got));
    FOutput.WriteBuffer(piece.data(), got);
    FBytesRead += got;
    FCompressedSize += got;
    ReportProgress(PercentOf(FBytesRead, FInputSize));
  }
}

void TSwZipHelper::DeflateAll() {
  FTextJudgement = uint8_t(TextJudgement::NotJudged);
  FInput.SetPosition(0);
  FBytesRead = 0;
  FCompressedSize = 0;
  Source in(*this);
  Sink out(*this);
  // One encoder per level serves every entry: a backup of many small files
  // would otherwise set up and clear its tables once per file.
  thread_local std::unique_ptr<DeflateEncoder> kept[10];
  const int level = DeflateLevelOf(FDeflationOption);
  if (!kept[level]) kept[level] = std::make_unique<DeflateEncoder>(level);
  DeflateEncoder& encoder = *kept[level];
  encoder.Compress(in, out);
  FTextJudgement = uint8_t(encoder.Judgement());
}

void InsertEntryData(TSwZipArchive& Archive, TSwZipItem& Item, TSwStream& OutStream) {
  // Only the way the name is stored survives from what the entry had.
  Item.SetGeneralPurposeBitFlag(Item.GetGeneralPurposeBitFlag() & kUtf8NameFlag);
  Item.SetCompressedSize(0);

  // A relative name is relative to the archive's base directory. A file
  // the directory listing found is opened by the exact path it found.
  std::string name = Item.FDiskFileName;
  const bool relative = PathKindOf(name) != 2 && !name.empty() && name[0] != '\\' && name[0] != '/';
  if (relative && !Archive.GetBaseDirectory().empty()) name = IncludeTrailingBackslash(Archive.GetBaseDirectory()) + name;
  const std::string linuxPath = Item.FDiskPath.empty() ? swplatform::MapPath(name) : Item.FDiskPath;

  // A folder (an empty one, which no file brings back) holds no data.
  const bool unixHost = (Item.GetVersionMadeBy() >> 8) == 3;
  struct stat before;
  if (Item.IsDirectoryEntry()) {
    uint32_t dosDateTime = 0, attributes = 0;
    swplatform::LinuxFileDosTimeAndAttributes(linuxPath, dosDateTime, attributes);
    if (unixHost && stat(linuxPath.c_str(), &before) == 0) attributes |= uint32_t(before.st_mode) << 16;
    Item.SetExternalFileAttributes(attributes | 0x10);
    Item.SetLastModFileTime(uint16_t(dosDateTime));
    Item.SetLastModFileDate(uint16_t(dosDateTime >> 16));
    Item.SetCompressionMethod(kStored);
    Item.SetVersionNeededToExtract(20);
    Item.SetCRC32(0);
    Item.SetUncompressedSize(0);
    Item.SetCompressedSize(0);
    return;
  }

  TSwFileStream input(swplatform::Utf8ToAnsi(linuxPath), fmOpenRead | fmShareDenyWrite, linuxPath);
  // What the file was when opened, to tell whether it changed while read.
  const bool known = stat(linuxPath.c_str(), &before) == 0;
  const int64_t size = input.GetSize();
  // The format's sizes have 32 bits: a larger file would be stored cut to
  // its size modulo 4 GiB, under a CRC that matches the cut data.
  if (size > int64_t(kMaxEntrySize)) throw ESwZipFileTooLarge();
  uint32_t dosDateTime = 0, attributes = 0;
  swplatform::LinuxFileDosTimeAndAttributes(linuxPath, dosDateTime, attributes);
  // A Unix host's entry carries the file's mode in the high half, where
  // readers of such entries look for it.
  if (unixHost && known) attributes |= uint32_t(before.st_mode) << 16;
  Item.SetExternalFileAttributes(attributes);
  Item.SetUncompressedSize(uint32_t(size));
  Item.SetLastModFileTime(uint16_t(dosDateTime));
  Item.SetLastModFileDate(uint16_t(dosDateTime >> 16));
  Item.SetVersionMadeBy(uint16_t((Item.GetVersionMadeBy() & 0xFF00) | SwVersionMadeBy()));

  std::unique_ptr<TSwZDecoder> encoder;
  if (!Archive.FPassword.empty()) {
    // The header's check byte comes from the CRC, so it is needed first.
    uint32_t crc = 0xFFFFFFFF;
    std::vector<uint8_t> piece(32768);
    int32_t got;
    // As far as the compressor will read: the size the file had when opened.
    for (int64_t left = size; left > 0 && (got = input.Read(piece.data(), int32_t(std::min<int64_t>(left, 32768)))) > 0;
         left -= got)
      crc = platform::Crc32UpdateRaw(crc, piece.data(), size_t(got));
    Item.SetCRC32(~crc);
    input.SetPosition(0);
    encoder = std::make_unique<TSwZDecoder>(Archive.FPassword, 1, ~crc);
    encoder->WriteHeader(OutStream);
  }

  TSwZipHelper helper(input, encoder.get(), OutStream);
  // The entry takes the file as it was when opened. Asking its size again
  // here let a file that grows (a log being written) be read, compressed
  // and stored far beyond that, for as long as it kept growing.
  helper.FInputSize = size;
  helper.FMethod = Archive.FCompressionMethodToUse == smStored     ? kStored
                   : Archive.FCompressionMethodToUse == smDeflated ? kDeflated
                                                                   : kBestMethod;
  helper.FDeflationOption = Archive.FDeflationOption;
  helper.FOnProgress = Archive.FOnProgress;
  helper.Run();

  Item.SetCRC32(helper.FCRC);
  Item.SetUncompressedSize(uint32_t(helper.FInputSize));
  Item.SetCompressionMethod(helper.FMethod);
  Item.SetInternalFileAttributes(helper.IsText() ? 1 : 0);
  Item.SetVersionNeededToExtract(helper.FMethod == kDeflated ? 20 : 10);
  uint32_t compressed = uint32_t(helper.FCompressedSize);
  if (encoder) {
    compressed += 12;
    Item.SetGeneralPurposeBitFlag(Item.GetGeneralPurposeBitFlag() | 1);
  }
  Item.SetCompressedSize(compressed);

  // A file written to while it was read is stored as it was read, which
  // may be no state the file was ever in: the run says so.
  struct stat after;
  if (known && stat(linuxPath.c_str(), &after) == 0 &&
      (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
    Archive.ReportItemWarning(&Item, after.st_size != before.st_size
                                         ? "its size changed while it was read (" + std::to_string(helper.FInputSize) +
                                               " bytes stored, " + std::to_string(after.st_size) + " now)"
                                         : "it changed while it was read; stored as read");
}

}  // namespace stashwell
