#include "stashwell/swunzprc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "platform/crc32.h"
#include "platform/volume.h"
#include "stashwell/swcodecio.h"
#include "stashwell/swexcept.h"
#include "stashwell/swinflate.h"
#include "stashwell/swlegacy.h"
#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swstreams.h"
#include "stashwell/swutils.h"
#include "stashwell/swzipcry.h"

namespace stashwell {

// Compressed bytes of the entry: never more than its compressed size, from
// the next disk when a spanned set's disk ends, decrypted as they arrive.
class TSwUnzipHelper::Source : public ByteSource {
public:
  explicit Source(TSwUnzipHelper& owner) : Owner(owner) {}
  size_t Read(uint8_t* buffer, size_t count) override {
    if (Owner.FLeft <= 0) return 0;
    const int32_t want = int32_t(std::min<int64_t>({int64_t(count), 4096, Owner.FLeft}));
    const int32_t got = Owner.ReadSpanning(buffer, want);
    if (got <= 0) throw ESwReadError();
    if (Owner.FDecoder != nullptr) Owner.FDecoder->DecryptBuffer(buffer, size_t(got));
    Owner.FLeft -= got;
    return size_t(got);
  }

private:
  TSwUnzipHelper& Owner;
};

class TSwUnzipHelper::Sink : public ByteSink {
public:
  explicit Sink(TSwUnzipHelper& owner) : Owner(owner) {}
  void Write(const uint8_t* buffer, size_t count) override {
    while (count != 0) {
      const size_t n = std::min<size_t>(count, 32768);
      Owner.FOutput.WriteBuffer(buffer, int32_t(n));
      Owner.FCRC = platform::Crc32UpdateRaw(Owner.FCRC, buffer, n);
      Owner.FBytesOutput += n;
      Owner.ReportProgress(PercentOf(int64_t(Owner.FBytesOutput), Owner.FUncompressedSize));
      buffer += n;
      count -= n;
    }
  }

private:
  TSwUnzipHelper& Owner;
};

TSwUnzipHelper::TSwUnzipHelper(TSwZipArchive* Archive, std::unique_ptr<TSwStream>& ArchiveStream,
                               TSwZDecoder* Decoder, TSwStream& Output)
    : FArchive(Archive), FStream(ArchiveStream), FDecoder(Decoder), FOutput(Output) {
  if (Archive != nullptr) FCurrentDisk = Archive->FCurrentDisk;
}

TSwUnzipHelper::~TSwUnzipHelper() = default;

void TSwUnzipHelper::ReportProgress(uint8_t Progress) {
  if (!FOnProgress || Progress == FLastProgress) return;
  FLastProgress = Progress;
  bool abort = false;
  FOnProgress(Progress, abort);
  if (abort) throw ESwUserAbort();
}

void TSwUnzipHelper::AskDisk(uint8_t DiskNumber, bool& Abort) {
  Abort = false;
  if (FArchive != nullptr) FArchive->AskDisk(DiskNumber, Abort);
}

int32_t TSwUnzipHelper::ReadSpanning(uint8_t* Buffer, int32_t Count) {
  int32_t got = FStream->Read(Buffer, Count);
  if (got <= 0 && FArchive != nullptr && FArchive->FSpanned) {
    NextDisk();
    got = FStream->Read(Buffer, Count);
  }
  return got;
}

void TSwUnzipHelper::NextDisk() {
  ++FCurrentDisk;
  if (!FStream->IsFileStream()) throw ESwZipBadSpanStream();
  FStream.reset();
  bool abort = false;
  AskDisk(uint8_t(FCurrentDisk + 1), abort);
  if (abort) {
    FArchive->ReopenStream();
    throw ESwUserAbort();
  }
  FArchive->ReopenStream();
}

uint32_t TSwUnzipHelper::Run() {
  if (FDecoder == nullptr || !FExpectedCRC) return RunOnce();
  const int64_t start = FStream->GetPosition();
  const uint16_t startDisk = FCurrentDisk;
  const int64_t outputStart = FOutput.GetPosition();
  std::exception_ptr first;
  for (;;) {
    try {
      const uint32_t crc = RunOnce();
      if (crc == *FExpectedCRC && FBytesOutput == FUncompressedSize) return crc;
      if (!first) first = std::make_exception_ptr(ESwZipBadCRC());
    } catch (const ESwZipInflateBlock&) {
      if (!first) first = std::current_exception();
    } catch (const ESwZipBadCRC&) {
      if (!first) first = std::current_exception();
    }
    if (!FDecoder->TakeOtherSpelling()) std::rethrow_exception(first);
    // Back to the entry's start, on its first disk, and to an empty output.
    if (FCurrentDisk != startDisk) {
      FCurrentDisk = startDisk;
      FStream.reset();
      bool abort = false;
      AskDisk(uint8_t(FCurrentDisk + 1), abort);
      FArchive->ReopenStream();
      if (abort) throw ESwUserAbort();
    }
    FStream->SetPosition(start);
    FOutput.SetPosition(outputStart);
    FOutput.SetSize(outputStart);
    FLastProgress = 0xFF;
  }
}

uint32_t TSwUnzipHelper::RunOnce() {
  FBytesOutput = 0;
  FCRC = 0xFFFFFFFF;
  FLeft = FCompressedSize;
  if (FDecoder != nullptr) {
    // The encryption header is the entry's data as much as the rest: a
    // disk of a spanned set may end inside it, or right before it. It is
    // gathered first and checked on its own.
    uint8_t raw[12];
    for (int32_t got = 0; got < int32_t(sizeof raw);) {
      const int32_t n = ReadSpanning(raw + got, int32_t(sizeof raw) - got);
      if (n <= 0) throw EReadError("Stream read error");
      got += n;
    }
    TSwMemoryStream header;
    header.WriteBuffer(raw, int32_t(sizeof raw));
    header.SetPosition(0);
    FDecoder->CheckHeader(header);
    FLeft -= 12;
  }
  Source in(*this);
  Sink out(*this);
  const uint64_t limit = FUncompressedSize;
  try {
    switch (FMethod) {
      case 0: {
        // Straight copy, but never past the stated size.
        uint8_t piece[4096];
        uint64_t left = limit;
        while (left != 0) {
          const size_t got = in.Read(piece, size_t(std::min<uint64_t>(left, sizeof(piece))));
          if (got == 0) break;
          out.Write(piece, got);
          left -= got;
        }
        break;
      }
      case 1:
        UnshrinkStream(in, out, limit);
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        UnreduceStream(in, out, limit, FMethod - 1);
        break;
      case 6:
        ExplodeStream(in, out, limit, FLargeDictionary, FThreeTrees);
        break;
      case 8:
        InflateStream(in, out, limit);
        break;
      default:
        throw ESwZipInvalidMethod();
    }
  } catch (const CodecError&) {
    if (FMethod == 8) throw ESwZipInflateBlock();
    // The older methods have no error of their own: their damaged data is
    // reported as what it amounts to, output that fails its check.
    throw ESwZipBadCRC();
  }
  return ~FCRC;
}

namespace {

// Deletes the file being written unless the extraction completed.
struct TargetGuard {
  std::string LinuxPath;
  std::unique_ptr<TSwFileStream>& Stream;
  bool Temporary = false;  // a file beside the target, noted as the run's
  bool Keep = false;
  ~TargetGuard() {
    if (Keep) return;
    Stream.reset();
    unlink(LinuxPath.c_str());
    if (Temporary) ForgetSwTempFile(LinuxPath);
  }
};

// A name for the restored file beside its target, in the same directory so
// that putting it in place is one rename; short, whatever the target's
// name, so that it fits wherever the target does.
std::string RestoreNameBeside(const std::string& linuxTarget) {
  const size_t slash = linuxTarget.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : linuxTarget.substr(0, slash + 1);
  std::random_device rd;
  for (;;) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(rd()), unsigned(rd()));
    std::string candidate = dir + "swx" + suffix + ".tmp";
    if (!platform::Volumes().FileExists(candidate)) return candidate;
  }
}

// Brings a file's data, or a directory's entries, to the disk; a file the
// system cannot sync is left as it is.
void SyncLinuxPath(const std::string& linuxPath) {
  int fd = open(linuxPath.empty() ? "." : linuxPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Creates every missing directory of a Linux path, each level named
// exactly as given; EInOutError with the system's reason when one cannot
// be made (a name too long for the file system, say).
void CreateLinuxDirectories(const std::string& path, const std::string& shownName) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      const int err = errno;
      throw EInOutError("Unable to create directory for \"" + shownName + "\": " + std::strerror(err),
                        int32_t(swplatform::WindowsErrorOf(err)));
    }
  }
}

// A disk that could not be opened for an earlier entry (missing, or its
// file gone) left no stream: this entry asks for its disk again.
void OpenEntryDisk(TSwZipArchive& Archive, TSwZipItem& Item) {
  if (!Archive.FSpanned || (Archive.StreamRef() && Archive.FCurrentDisk == Item.GetDiskNumberStart())) return;
  Archive.FCurrentDisk = Item.GetDiskNumberStart();
  if (Archive.StreamRef() && !Archive.Stream().IsFileStream()) throw ESwZipBadSpanStream();
  Archive.StreamRef().reset();
  bool abort = false;
  Archive.AskDisk(uint8_t(Archive.FCurrentDisk + 1), abort);
  Archive.ReopenStream();
  if (abort) {
    Archive.SetStatus(asInvalid);
    throw ESwUserAbort();
  }
}

// The entry's data, from the archive's stream at its data, decrypted and
// unpacked into `Output`; ESwZipBadCRC when it does not come out as the
// entry says.
void DecodeEntryInto(TSwZipArchive& Archive, TSwZipItem& Item, TSwFileStream& Output) {
  std::unique_ptr<TSwZDecoder> decoder;
  if (Item.IsEncrypted()) {
    // With a data descriptor (flag bit 3) the writer did not know the CRC
    // when it wrote the header, and used the DOS time's high byte instead.
    const uint32_t check = (Item.GetGeneralPurposeBitFlag() & 8) ? uint32_t(Item.GetLastModFileTime()) << 16
                                                                 : Item.GetCRC32();
    decoder = std::make_unique<TSwZDecoder>(Archive.FPassword, 1, check);
    decoder->FOnNeedPassword = Archive.FOnNeedPassword;
    decoder->FTries = Archive.FPasswordRetries;
  }
  TSwUnzipHelper helper(&Archive, Archive.StreamRef(), decoder.get(), Output);
  helper.FCompressedSize = Item.GetCompressedSize();
  helper.FUncompressedSize = Item.GetUncompressedSize();
  helper.FMethod = Item.GetCompressionMethod();
  helper.FLargeDictionary = Item.DictionarySize() == 8192;
  helper.FThreeTrees = Item.ShannonFanoTreeCount() == 3;
  helper.FOnProgress = Archive.FOnProgress;
  helper.FExpectedCRC = Item.GetCRC32();
  uint32_t crc = 0;
  try {
    crc = helper.Run();
  } catch (...) {
    if (Archive.FSpanned) Archive.FCurrentDisk = helper.FCurrentDisk;
    throw;
  }
  if (Archive.FSpanned) Archive.FCurrentDisk = helper.FCurrentDisk;
  // A short output has the wrong CRC too, unless the entry says so itself.
  if (crc != Item.GetCRC32() || helper.BytesOutput() != Item.GetUncompressedSize()) throw ESwZipBadCRC();
}

}  // namespace

void ExtractEntryData(TSwZipArchive& Archive, TSwZipItem& Item, const std::string& NewName) {
  // Its sizes or offset live in a Zip64 extra field this program does not
  // read (and which is why it asks for a newer version).
  if (Item.UsesZip64()) throw ESwZip64Entry();
  // This program never makes links: a link's entry holds the path it points
  // to, which restored as a file's content would be a file that is not the
  // one that was saved.
  if (Item.IsSymbolicLink()) throw ESwZipSymbolicLink();

  OpenEntryDisk(Archive, Item);
  Archive.Stream().SetPosition(Item.GetRelativeOffset());
  TSwZipLocalFileHeader local;
  local.LoadFromStream(Archive.Stream(), Item.GetRawFileName().size() + Item.FItemInfo.FExtraField.size());
  // A writer that asks for version 4.5 has usually put Zip64 sizes in the
  // local header alone; that is what the person must hear of.
  if (Item.UsesZip64(&local.FExtraField)) throw ESwZip64Entry();
  if ((Item.GetVersionNeededToExtract() & 0xFF) > 20) throw ESwZipVersion();

  // The target below the base directory, its name taken exactly: a file
  // system that tells case apart holds "a.txt" and "A.txt" side by side.
  std::string name = NewName;
  std::replace(name.begin(), name.end(), '/', '\\');
  const std::string base = Archive.GetBaseDirectory();
  std::string target = base.empty() ? "" : base + "\\";
  target += (Archive.FExtractOptions & eoRestorePath) ? name : ExtractFileName(name);
  const std::string linuxTarget = Archive.CheckedExtractTarget(Item, NewName);
  if (linuxTarget.empty()) throw ESwZipUnsafeName();

  // An entry for a directory (its name ends in a separator) holds no data.
  if (!name.empty() && name.back() == '\\') {
    if (Archive.FExtractOptions & eoCreateDirs) CreateLinuxDirectories(linuxTarget, target);
    return;
  }

  const size_t slash = linuxTarget.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : linuxTarget.substr(0, slash);
  struct stat st;
  if (!directory.empty() && !Archive.IsKnownDirectory(directory)) {
    if (!(stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      if (Archive.FExtractOptions & eoCreateDirs)
        CreateLinuxDirectories(directory, target);
      else
        throw ESwNoSuchDirectory();
    }
    Archive.AddKnownDirectory(directory);
  }

  // One look at the target serves the question and the choice below.
  const bool exists = Archive.LastTargetStat(st);
  const bool replacing = exists && S_ISREG(st.st_mode);
  const mode_t oldMode = replacing ? st.st_mode & 07777 : 0;
  bool confirm = true;
  if (replacing && Archive.FOnConfirmOverwrite) {
    std::string asked = target;
    Archive.FOnConfirmOverwrite(asked, confirm);
  }
  if (!confirm) return;

  // A file that is there is restored into a new file beside it that takes
  // its place only once it is complete: a restore that fails half-way (a
  // wrong password, damaged data, a missing disk, a full disk, a killed
  // process) leaves it as it was. A file that was not there is written
  // under its own name, and deleted should the entry fail; a process
  // killed meanwhile leaves it short, in a folder the restore run has
  // marked as unfinished. A removable disk may have no room for two
  // copies: there every target is written in place.
  const std::string home = slash == 0 ? std::string("/") : directory.empty() ? std::string(".") : directory;
  const bool beside = exists && !Archive.IsRemovableDirectory(home);
  if (beside && replacing) {
    // A file that could not be written in place is not replaced either.
    uint32_t error = 0;
    errno = 0;
    if (!platform::Volumes().OpenFile(linuxTarget, platform::VolumeOpenMode::ReadWrite, error)) {
      const int saved = errno;
      throw EFCreateError("Cannot create file \"" + target + "\": " + swplatform::SystemErrorText(error, saved));
    }
  }
  const std::string writtenLinux = beside ? RestoreNameBeside(linuxTarget) : linuxTarget;
  if (beside) NoteSwTempFile(writtenLinux);
  std::unique_ptr<TSwFileStream> output;
  try {
    // Errors name the file the entry goes to, as the system knows it.
    output = std::make_unique<TSwFileStream>(swplatform::Utf8ToAnsi(swplatform::DiskNameToUtf8(linuxTarget)),
                                             fmCreate, writtenLinux);
  } catch (...) {
    if (beside) ForgetSwTempFile(writtenLinux);
    throw;
  }
  TargetGuard guard{writtenLinux, output, beside};
  try {
    DecodeEntryInto(Archive, Item, *output);
    output.reset();
    swplatform::SetLinuxFileDosTime(writtenLinux, uint32_t(Item.GetLastModFileDate()) << 16 | Item.GetLastModFileTime());
    if (beside) {
      // A file replaced keeps its permissions, and its new bytes are on the
      // disk before the old ones go.
      if (replacing) chmod(writtenLinux.c_str(), oldMode);
      SyncLinuxPath(writtenLinux);
      if (rename(writtenLinux.c_str(), linuxTarget.c_str()) != 0) {
        const int err = errno;
        throw EInOutError("Cannot create file \"" + target + "\": " + std::strerror(err),
                          int32_t(swplatform::WindowsErrorOf(err)));
      }
      ForgetSwTempFile(writtenLinux);
      SyncLinuxPath(home);
    }
    guard.Keep = true;
  } catch (const ESwUserAbort&) {
    Archive.SetStatus(asInvalid);
    throw;
  }
}

}  // namespace stashwell
