#include "stashwell/swziptyp.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/tempfiles.h"
#include "platform/text.h"
#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swvmstrm.h"

namespace stashwell {
namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
void Put32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
void Put64(std::vector<uint8_t>& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void PutBytes(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Reads exactly n bytes; a record cut off by the end of the file is not a
// ZIP record.
void ReadExactly(TSwStream& s, void* buf, int32_t n) {
  if (n > 0 && s.Read(buf, n) != n) throw ESwZipInvalid();
}

std::string ReadString(TSwStream& s, uint16_t n, size_t wide = 0) {
  std::string out(wide ? wide : n, '\0');
  ReadExactly(s, out.data(), int32_t(out.size()));
  return out;
}

TSwDefaultDiskPrompt& DefaultPrompt() {
  static TSwDefaultDiskPrompt prompt;
  return prompt;
}

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::vector<uint8_t> LocalHeaderBytes(const TSwZipDirectoryFileHeader& h) {
  std::vector<uint8_t> b;
  Put32(b, kLocalFileHeaderSignature);
  Put16(b, h.FVersionNeededToExtract);
  Put16(b, h.FGeneralPurposeBitFlag);
  Put16(b, h.FCompressionMethod);
  Put16(b, h.FLastModFileTime);
  Put16(b, h.FLastModFileDate);
  Put32(b, h.FCRC32);
  Put32(b, h.FCompressedSize);
  Put32(b, h.FUncompressedSize);
  Put16(b, uint16_t(h.FFileName.size()));
  Put16(b, uint16_t(h.FExtraField.size()));
  PutBytes(b, h.FFileName);
  PutBytes(b, h.FExtraField);
  return b;
}

std::vector<uint8_t> CentralHeaderBytes(const TSwZipDirectoryFileHeader& h) {
  std::vector<uint8_t> b;
  Put32(b, kCentralFileHeaderSignature);
  Put16(b, h.FVersionMadeBy);
  Put16(b, h.FVersionNeededToExtract);
  Put16(b, h.FGeneralPurposeBitFlag);
  Put16(b, h.FCompressionMethod);
  Put16(b, h.FLastModFileTime);
  Put16(b, h.FLastModFileDate);
  Put32(b, h.FCRC32);
  Put32(b, h.FCompressedSize);
  Put32(b, h.FUncompressedSize);
  Put16(b, uint16_t(h.FFileName.size()));
  Put16(b, uint16_t(h.FExtraField.size()));
  Put16(b, uint16_t(h.FFileComment.size()));
  Put16(b, h.FDiskNumberStart);
  Put16(b, h.FInternalFileAttributes);
  Put32(b, h.FExternalFileAttributes);
  Put32(b, h.FRelativeOffset);
  PutBytes(b, h.FFileName);
  PutBytes(b, h.FExtraField);
  PutBytes(b, h.FFileComment);
  return b;
}

std::vector<uint8_t> DescriptorBytes(const TSwZipDataDescriptor& d) {
  std::vector<uint8_t> b;
  Put32(b, d.CRC32);
  Put32(b, d.CompressedSize);
  Put32(b, d.UncompressedSize);
  return b;
}

std::vector<uint8_t> FooterBytes(const TSwZipDirectoryFileFooter& f) {
  std::vector<uint8_t> b;
  Put32(b, kEndOfCentralDirSignature);
  Put16(b, f.FDiskNumber);
  Put16(b, f.FStartDiskNumber);
  Put16(b, uint16_t(std::min<uint32_t>(f.FEntriesOnDisk, 0xFFFF)));
  Put16(b, uint16_t(std::min<uint32_t>(f.FTotalEntries, 0xFFFF)));
  Put32(b, f.FDirectorySize);
  Put32(b, f.FDirectoryOffset);
  Put16(b, uint16_t(f.FZipfileComment.size()));
  PutBytes(b, f.FZipfileComment);
  return b;
}

bool NeedsZip64End(const TSwZipDirectoryFileFooter& f) { return f.FEntriesOnDisk > 0xFFFF || f.FTotalEntries > 0xFFFF; }

constexpr int32_t kZip64EndSize = 56;
constexpr int32_t kZip64LocatorSize = 20;

// The Zip64 end record of a directory whose counts do not fit the end
// record; Disk is the disk it lands on.
std::vector<uint8_t> Zip64EndBytes(const TSwZipDirectoryFileFooter& f, uint32_t Disk) {
  std::vector<uint8_t> b;
  Put32(b, kZip64EndOfCentralDirSignature);
  Put64(b, kZip64EndSize - 12);
  Put16(b, 45);  // made by and needed: 4.5, the first version with these records
  Put16(b, 45);
  Put32(b, Disk);
  Put32(b, f.FStartDiskNumber);
  Put64(b, f.FEntriesOnDisk);
  Put64(b, f.FTotalEntries);
  Put64(b, f.FDirectorySize);
  Put64(b, f.FDirectoryOffset);
  return b;
}

std::vector<uint8_t> Zip64LocatorBytes(uint32_t EndDisk, uint64_t EndOffset, uint32_t TotalDisks) {
  std::vector<uint8_t> b;
  Put32(b, kZip64EndLocatorSignature);
  Put32(b, EndDisk);
  Put64(b, EndOffset);
  Put32(b, TotalDisks);
  return b;
}

std::string NewTempFileName(const char* prefix) {
  std::string dir = platform::TempDirectory();
  if (dir.empty()) throw EFCreateError(std::string("Cannot create file \"") + prefix + "\"");
  std::string templ = dir + "/" + prefix + "XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) throw EFCreateError("Cannot create file \"" + templ + "\"");
  close(fd);
  return swplatform::Utf8ToAnsi(name.data());
}

}  // namespace

void SetSwDefaultDiskPrompt(TSwDefaultDiskPrompt Prompt) { DefaultPrompt() = std::move(Prompt); }

void ShowSwDefaultDiskPrompt(const std::string& Text, const std::string& Caption) {
  if (DefaultPrompt()) DefaultPrompt()(Text.substr(0, 255), Caption.substr(0, 80));
}

uint16_t SwVersionMadeBy() { return 20; }

void TSwZipDataDescriptor::WriteToStream(TSwStream& Stream) const {
  auto b = DescriptorBytes(*this);
  Stream.WriteBuffer(b.data(), int32_t(b.size()));
}

void TSwZipLocalFileHeader::LoadFromStream(TSwStream& Stream, size_t ExpectedTail) {
  const int64_t start = Stream.GetPosition();
  // A restore reads this header once per file, and every call to the
  // system counts there: fixed part, name and extra field in one read.
  std::string head(30 + std::min<size_t>(ExpectedTail, 0x1FFFE), '\0');
  const int32_t got = std::max<int32_t>(Stream.Read(head.data(), int32_t(head.size())), 0);
  if (got < 30) throw ESwZipInvalid();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(head.data());
  FSignature = Get32(b);
  if (!IsValid()) throw ESwZipInvalid();
  FVersionNeededToExtract = Get16(b + 4);
  FGeneralPurposeBitFlag = Get16(b + 6);
  FCompressionMethod = Get16(b + 8);
  FLastModFileTime = Get16(b + 10);
  FLastModFileDate = Get16(b + 12);
  FCRC32 = Get32(b + 14);
  FCompressedSize = Get32(b + 18);
  FUncompressedSize = Get32(b + 22);
  uint16_t nameLen = Get16(b + 26), extraLen = Get16(b + 28);
  const size_t tail = size_t(nameLen) + extraLen;
  std::string both;
  if (size_t(got) - 30 >= tail) {
    both = head.substr(30, tail);
    Stream.SetPosition(start + 30 + int64_t(tail));
  } else {
    Stream.SetPosition(start + 30);
    both = ReadString(Stream, uint16_t(0), tail);
  }
  FFileName = both.substr(0, nameLen);
  FExtraField = both.substr(nameLen);
}

void TSwZipLocalFileHeader::SaveToStream(TSwStream& Stream) const {
  TSwZipDirectoryFileHeader h;
  static_cast<TSwZipFileHeader&>(h) = *this;
  auto b = LocalHeaderBytes(h);
  Stream.WriteBuffer(b.data(), int32_t(b.size()));
}

void TSwZipDirectoryFileHeader::LoadFromStream(TSwStream& Stream) {
  uint8_t b[46];
  ReadExactly(Stream, b, 46);
  FSignature = Get32(b);
  if (!IsValid()) throw ESwZipInvalid();
  FVersionMadeBy = Get16(b + 4);
  FVersionNeededToExtract = Get16(b + 6);
  FGeneralPurposeBitFlag = Get16(b + 8);
  FCompressionMethod = Get16(b + 10);
  FLastModFileTime = Get16(b + 12);
  FLastModFileDate = Get16(b + 14);
  FCRC32 = Get32(b + 16);
  FCompressedSize = Get32(b + 20);
  FUncompressedSize = Get32(b + 24);
  uint16_t nameLen = Get16(b + 28), extraLen = Get16(b + 30), commentLen = Get16(b + 32);
  FDiskNumberStart = Get16(b + 34);
  FInternalFileAttributes = Get16(b + 36);
  FExternalFileAttributes = Get32(b + 38);
  FRelativeOffset = Get32(b + 42);
  FFileName = ReadString(Stream, nameLen);
  FExtraField = ReadString(Stream, extraLen);
  FFileComment = ReadString(Stream, commentLen);
}

void TSwZipDirectoryFileHeader::SaveToStream(TSwStream& Stream) const {
  auto b = CentralHeaderBytes(*this);
  Stream.WriteBuffer(b.data(), int32_t(b.size()));
}

void TSwZipDirectoryFileFooter::LoadFromStream(TSwStream& Stream) {
  uint8_t b[22];
  ReadExactly(Stream, b, 22);
  FSignature = Get32(b);
  if (!IsValid()) throw ESwZipInvalid();
  FDiskNumber = Get16(b + 4);
  FStartDiskNumber = Get16(b + 6);
  FEntriesOnDisk = Get16(b + 8);
  FTotalEntries = Get16(b + 10);
  FDirectorySize = Get32(b + 12);
  FDirectoryOffset = Get32(b + 16);
  uint16_t commentLen = Get16(b + 20);
  // A comment cut off by the end of the file is kept as far as it goes.
  std::string comment(commentLen, '\0');
  int32_t n = commentLen ? Stream.Read(comment.data(), commentLen) : 0;
  comment.resize(size_t(std::max(n, 0)));
  FZipfileComment = comment;
}

void TSwZipDirectoryFileFooter::SaveToStream(TSwStream& Stream) const {
  auto b = FooterBytes(*this);
  Stream.WriteBuffer(b.data(), int32_t(b.size()));
}

TSwZipItem::TSwZipItem() = default;
TSwZipItem::~TSwZipItem() = default;

namespace {

// Flag bit 11 marks a name stored in UTF-8, and an archive made on a Unix
// host (3 in the high byte of "version made by") holds its names in that
// system's own encoding, which is UTF-8; only DOS-style names are OEM.
bool NameIsUtf8(const TSwZipDirectoryFileHeader& h) {
  return (h.FGeneralPurposeBitFlag & kUtf8NameFlag) || (h.FVersionMadeBy >> 8) == 3;
}

}  // namespace

std::string TSwZipItem::GetFileName() const {
  if (NameIsUtf8(FItemInfo)) return swplatform::Utf8ToAnsi(swplatform::DiskNameToUtf8(FItemInfo.FFileName));
  return swplatform::OemToAnsi(FItemInfo.FFileName);
}

std::string TSwZipItem::GetExactName() const {
  if (NameIsUtf8(FItemInfo)) return swplatform::DiskNameToUtf8(FItemInfo.FFileName);
  return platform::WideToUtf8(platform::OemToWide(FItemInfo.FFileName));
}

std::string TSwZipItem::GetDiskName() const {
  if (!(FItemInfo.FGeneralPurposeBitFlag & kUtf8NameFlag) && (FItemInfo.FVersionMadeBy >> 8) == 3 &&
      !swplatform::IsUtf8(FItemInfo.FFileName))
    return FItemInfo.FFileName;
  return GetExactName();
}

namespace {
bool HasZip64Field(const std::string& extra) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = Get16(reinterpret_cast<const uint8_t*>(extra.data()) + at);
    const uint16_t len = Get16(reinterpret_cast<const uint8_t*>(extra.data()) + at + 2);
    if (id == 0x0001) return true;
    at += 4 + size_t(len);
  }
  return false;
}
}  // namespace

bool TSwZipItem::UsesZip64(const std::string* LocalExtra) const {
  return NeedsZip64() || HasZip64Field(FItemInfo.FExtraField) || (LocalExtra && HasZip64Field(*LocalExtra));
}

void TSwZipItem::SetStoredName(const std::string& AnsiName) {
  std::string oem = swplatform::AnsiToOem(AnsiName);
  if (swplatform::OemToAnsi(oem) == AnsiName) {
    FItemInfo.FFileName = oem;
    FItemInfo.FGeneralPurposeBitFlag &= uint16_t(~kUtf8NameFlag);
  } else {
    FItemInfo.FFileName = swplatform::AnsiToUtf8(AnsiName);
    MarkNameUtf8();
  }
}

void TSwZipItem::MarkNameUtf8() {
  FItemInfo.FGeneralPurposeBitFlag |= kUtf8NameFlag;
  // Made by a Unix host, as archivers on Linux mark such names: a reader
  // that takes a DOS host's names for the DOS code page whatever the flag
  // says (Info-ZIP's unzip does) would otherwise spell every one of them
  // wrong. The file's mode then goes in the high half of the attributes.
  FItemInfo.FVersionMadeBy = uint16_t(3 << 8 | (FItemInfo.FVersionMadeBy & 0xFF));
}

void TSwZipItem::SetStoredNameUtf8(const std::string& Utf8Name) {
  const std::string utf8 = swplatform::DiskNameToUtf8(Utf8Name);
  if (swplatform::AnsiCanSpell(utf8)) {
    SetStoredName(swplatform::Utf8ToAnsi(utf8));
    return;
  }
  FItemInfo.FFileName = utf8;
  MarkNameUtf8();
}

bool TSwZipItem::IsSymbolicLink() const {
  const unsigned host = FItemInfo.FVersionMadeBy >> 8;
  // Unix (3) and macOS (19) keep the file's mode in the high half.
  return (host == 3 || host == 19) && ((FItemInfo.FExternalFileAttributes >> 16) & 0xF000) == 0xA000;
}

bool TSwZipItem::NeedsZip64() const {
  return FItemInfo.FCompressedSize == 0xFFFFFFFFu || FItemInfo.FUncompressedSize == 0xFFFFFFFFu ||
         FItemInfo.FRelativeOffset == 0xFFFFFFFFu || FItemInfo.FDiskNumberStart == 0xFFFF;
}

void TSwZipItem::ReadCentralHeader(TSwStream& Stream) {
  FItemInfo.LoadFromStream(Stream);
  FTime = FItemInfo.FLastModFileTime;
  FDate = FItemInfo.FLastModFileDate;
  FDiskFileName = Slashes(GetFileName());
  FAction = aaNone;
}

void TSwZipItem::WriteCentralHeader(TSwStream& Stream) const { FItemInfo.SaveToStream(Stream); }

void TSwZipItem::WriteLocalHeader(TSwStream& Stream) const {
  auto b = LocalHeaderBytes(FItemInfo);
  Stream.WriteBuffer(b.data(), int32_t(b.size()));
}

void TSwZipItem::WriteDataDescriptor(TSwStream& Stream) const {
  TSwZipDataDescriptor d{FItemInfo.FCRC32, FItemInfo.FCompressedSize, FItemInfo.FUncompressedSize};
  d.WriteToStream(Stream);
}

TSwZipArchive::TSwZipArchive(const std::string& FileName, uint16_t OpenMode) : TSwArchive(FileName, OpenMode) {
  FStubSize = 0;
  FCompressionMethodToUse = smBestMethod;
  FDeflationOption = doNormal;
  FPasswordRetries = 3;
  FStoreOptions |= soStripDrive;
}

TSwZipArchive::TSwZipArchive(const std::string& FileName, std::unique_ptr<TSwStream> Stream)
    : TSwArchive(FileName, fmCreate, std::move(Stream)) {
  FStubSize = 0;
  FCompressionMethodToUse = smBestMethod;
  FDeflationOption = doNormal;
  FPasswordRetries = 3;
  FStoreOptions |= soStripDrive;
}

std::unique_ptr<TSwZipArchive> TSwZipArchive::CreateReplacing(const std::string& FileName) {
  std::unique_ptr<TSwZipArchive> a(new TSwZipArchive(FileName, std::make_unique<TSwMemoryStream>()));
  a->FReplacing = true;
  // Written even without entries: the old file gives way to an empty one,
  // as a backup of nothing must not leave the last backup looking current.
  a->FIsDirty = true;
  return a;
}

TSwZipArchive::~TSwZipArchive() = default;

std::unique_ptr<TSwArchiveItem> TSwZipArchive::NewItem(const std::string& FileName) {
  auto item = std::make_unique<TSwZipItem>();
  item->SetCompressionMethod(8);
  item->SetGeneralPurposeBitFlag(0);
  item->SetVersionMadeBy(SwVersionMadeBy());
  // The disk file name stays as the file system gave it: only the stored
  // name is bound by the archive's code page, and a disk name squeezed into
  // that would no longer open the file.
  item->FDiskFileName = ExpandFileName(FileName);
  item->SetStoredName(StoredNameOf(FileName));
  return item;
}

std::unique_ptr<TSwArchiveItem> TSwZipArchive::NewFoundItem(const TSwFoundFile& Found) {
  // The DOS mode's short names come from the ANSI form.
  if (FDOSMode) return TSwArchive::NewFoundItem(Found);
  auto item = std::make_unique<TSwZipItem>();
  item->SetCompressionMethod(8);
  item->SetGeneralPurposeBitFlag(0);
  item->SetVersionMadeBy(SwVersionMadeBy());
  // The listing found the file by its exact path, which is what opens it;
  // the stored name comes from the name as the file system holds it, so
  // that a character Windows-1252 lacks is kept.
  item->FDiskPath = Found.LinuxPath;
  item->FDiskFileName = swplatform::Utf8ToAnsi(Found.LinuxPath);
  if (!Found.RawName.empty() && !swplatform::IsUtf8(Found.RawName)) {
    // A name that is not UTF-8 is stored as its bytes, without the UTF-8
    // flag, by a Unix host: a reader on Linux then gives it back byte for
    // byte, as it would a name Info-ZIP stored there.
    item->SetFileName(StoredNameOf(Found.RawName));
    item->SetGeneralPurposeBitFlag(item->GetGeneralPurposeBitFlag() & uint16_t(~kUtf8NameFlag));
    item->SetVersionMadeBy(uint16_t(3 << 8 | SwVersionMadeBy()));
  } else {
    item->SetStoredNameUtf8(StoredNameOf(Found.Utf8Name));
  }
  return item;
}

void TSwZipArchive::ExtractEntry(int32_t Index, const std::string& NewName) {
  if (!FExtractHelper) throw ESwZipNoExtraction();
  FExtractHelper(*this, *ZipItems(Index), NewName);
}

std::string TSwZipArchive::StoredNameOf(const std::string& Name) {
  FStoreOptions |= soStripDrive;
  std::string n = TSwArchive::StoredNameOf(Name);
  for (char& c : n)
    if (c == '\\') c = '/';
  return n;
}

void TSwZipArchive::AskLastDisk(bool& Abort) {
  Abort = false;
  if (FOnRequestLastDisk) FOnRequestLastDisk(this, Abort);
  else ShowSwDefaultDiskPrompt(SwText(12), SwText(11));
}

void TSwZipArchive::AskDisk(uint8_t DiskNumber, bool& Abort) {
  Abort = false;
  if (FOnRequestNthDisk) FOnRequestNthDisk(this, DiskNumber, Abort);
  else ShowSwDefaultDiskPrompt(SwFormat(SwText(14), {int64_t(DiskNumber)}), SwText(11));
}

void TSwZipArchive::AskBlankDisk(bool& Abort) {
  Abort = false;
  FSpanned = true;
  if (FOnRequestBlankDisk) FOnRequestBlankDisk(this, Abort);
  else ShowSwDefaultDiskPrompt(SwText(17), SwText(11));
}

void TSwZipArchive::ReopenStream() {
  FStream.reset();
  FStream = std::make_unique<TSwFileStream>(FArchiveName, FOpenMode == fmCreate ? fmOpenRead : FOpenMode);
}

bool TSwZipArchive::HoldsWrittenDisk() const {
  const platform::VolumeFileId now = platform::Volumes().FileId(swplatform::MapPath(FArchiveName));
  return now.Known() && std::find(FWrittenDisks.begin(), FWrittenDisks.end(), now) != FWrittenDisks.end();
}

bool TSwZipArchive::IsRemovablePath(const std::string& FileName) {
  std::string full = ExpandFileName(FileName);
  std::string dir = ExtractFilePath(full);
  if (full.size() >= 2 && full[1] == ':') dir = full.substr(0, 2) + "\\";
  return platform::Volumes().IsRemovable(swplatform::MapPath(dir));
}

void TSwZipArchive::FindDirectoryEnd() {
  const int64_t size = FStream->GetSize();
  if (size < 22) throw ESwZipInvalid();
  // The end record is 22 bytes and a comment of at most 65,535; its own
  // comment length says where it must begin. Searching backwards, the
  // first record whose comment ends at the end of the file is the one; a
  // record followed by more than its comment (bytes appended afterwards),
  // or whose comment was cut off, is taken only when there is no such
  // record.
  const int64_t from = std::max<int64_t>(size - 22 - 65535, 0);
  std::vector<uint8_t> tail(size_t(size - from));
  FStream->SetPosition(from);
  ReadExactly(*FStream, tail.data(), int32_t(tail.size()));
  int64_t fits = -1, cut = -1;
  for (int64_t i = int64_t(tail.size()) - 22; i >= 0; --i) {
    if (Get32(&tail[size_t(i)]) != kEndOfCentralDirSignature) continue;
    const int64_t end = i + 22 + Get16(&tail[size_t(i) + 20]);
    if (end == int64_t(tail.size())) {
      FStream->SetPosition(from + i);
      return;
    }
    if (end < int64_t(tail.size())) {
      if (fits < 0) fits = i;
    } else if (cut < 0) {
      cut = i;
    }
  }
  const int64_t found = fits >= 0 ? fits : cut;
  if (found < 0) throw ESwZipInvalid();
  FStream->SetPosition(from + found);
}

int64_t TSwZipArchive::ReadZip64End(int64_t EndPos, uint32_t EndDisk, uint64_t EndOffset) {
  // Only the counts may pass the end record's limits here: sizes and
  // offsets of 4 GiB or more, and a Zip64 end record on another disk than
  // the end record, are beyond this program.
  if (EndDisk != FFooter.FDiskNumber) throw ESwZip64();
  // The record lies right before the locator unless it carries extensible
  // data; data put in front of the archive moves it from where its offset
  // says, as it moves the directory.
  const int64_t before = EndPos - kZip64LocatorSize - kZip64EndSize;
  uint8_t b[kZip64EndSize];
  auto readAt = [&](int64_t at) {
    if (at < 0 || at + kZip64EndSize > EndPos - kZip64LocatorSize) return false;
    FStream->SetPosition(at);
    return FStream->Read(b, kZip64EndSize) == kZip64EndSize && Get32(b) == kZip64EndOfCentralDirSignature;
  };
  int64_t at = before;
  if (!readAt(at)) {
    if (EndOffset > uint64_t(INT64_MAX) || !readAt(int64_t(EndOffset))) throw ESwZipInvalid();
    at = int64_t(EndOffset);
  }
  const uint32_t thisDisk = Get32(b + 16), startDisk = Get32(b + 20);
  const uint64_t onDisk = Get64(b + 24), total = Get64(b + 32), size = Get64(b + 40), offset = Get64(b + 48);
  if (thisDisk != EndDisk || startDisk > thisDisk || onDisk > total) throw ESwZipInvalid();
  if (total > 0xFFFFFFFFu || size >= 0xFFFFFFFFu || offset >= 0xFFFFFFFFu || startDisk > 0xFFFF) throw ESwZip64();
  // A field of the end record holds its own value unless it is the mark
  // that sends the reader here.
  if (FFooter.FEntriesOnDisk == 0xFFFF) FFooter.FEntriesOnDisk = uint32_t(onDisk);
  if (FFooter.FTotalEntries == 0xFFFF) FFooter.FTotalEntries = uint32_t(total);
  if (FFooter.FDirectorySize == 0xFFFFFFFFu) FFooter.FDirectorySize = uint32_t(size);
  if (FFooter.FDirectoryOffset == 0xFFFFFFFFu) FFooter.FDirectoryOffset = uint32_t(offset);
  if (FFooter.FStartDiskNumber == 0xFFFF) FFooter.FStartDiskNumber = uint16_t(startDisk);
  return at;
}

void TSwZipArchive::ReadDirectory() {
  if (FStream->GetSize() == 0) return;
  FStream->SetPosition(0);
  uint8_t lead[4] = {0, 0, 0, 0};
  int32_t got = FStream->Read(lead, 4);
  bool beganPK = got >= 2 && lead[0] == 'P' && lead[1] == 'K';
  FIsExecutable = got >= 2 && lead[0] == 'M' && lead[1] == 'Z';
  auto nextDisk = [this](uint16_t disk, bool& abort) {
    if (!FStream->IsFileStream()) throw ESwZipBadSpanStream();
    FStream.reset();
    AskDisk(uint8_t(disk + 1), abort);
    if (!abort) ReopenStream();
  };
  auto failAbort = [this]() {
    FStatus = asInvalid;
    throw ESwUserAbort();
  };
  if (beganPK && got == 4) {
    uint32_t sig = Get32(lead);
    // The last disk of a spanned set may begin with its directory or its
    // end record; an archive of no entries begins with its end record too,
    // but that one says it is disk 0.
    uint8_t disk[2] = {1, 0};
    const bool endOfSingle = sig == kEndOfCentralDirSignature && FStream->Read(disk, 2) == 2 && Get16(disk) == 0;
    if (sig == kSpannedSetSignature || sig == kCentralFileHeaderSignature ||
        (sig == kEndOfCentralDirSignature && !endOfSingle))
      FSpanned = true;
  }
  if (FSpanned) {
    if (!FStream->IsFileStream()) throw ESwZipBadSpanStream();
    FStream.reset();
    bool abort = false;
    AskLastDisk(abort);
    if (abort) {
      ReopenStream();
      failAbort();
    }
    ReopenStream();
  }
  FindDirectoryEnd();
  int64_t endPos = FStream->GetPosition();
  FFooter.LoadFromStream(*FStream);
  // Where the directory ends: at the end record, or at the Zip64 end
  // record in front of it.
  int64_t directoryEnd = endPos;
  if (endPos >= kZip64LocatorSize) {
    uint8_t locator[kZip64LocatorSize];
    FStream->SetPosition(endPos - kZip64LocatorSize);
    if (FStream->Read(locator, kZip64LocatorSize) == kZip64LocatorSize && Get32(locator) == kZip64EndLocatorSignature)
      directoryEnd = ReadZip64End(endPos, Get32(locator + 4), Get64(locator + 8));
  }
  // A later disk of a spanned set begins with the continued data of an
  // entry; a single archive can begin with anything too (data put in front
  // of it), but its end record says it is disk 0.
  if (!beganPK && !FIsExecutable && FFooter.FDiskNumber != 0) FSpanned = true;
  FCurrentDisk = FFooter.FDiskNumber;
  FPrefixSize = 0;
  if (!FSpanned) {
    FCurrentDisk = 0;
    // Data in front of the archive that its offsets do not count: the
    // directory ends right before the end record, so it begins that many
    // bytes later than its offset says, and so does every entry.
    const int64_t directoryStart = directoryEnd - int64_t(FFooter.FDirectorySize);
    if (directoryStart > int64_t(FFooter.FDirectoryOffset)) FPrefixSize = uint32_t(directoryStart - FFooter.FDirectoryOffset);
  } else if (FFooter.FStartDiskNumber > FFooter.FDiskNumber) {
    throw ESwZipInvalid();
  } else if (FFooter.FStartDiskNumber != FFooter.FDiskNumber) {
    FCurrentDisk = FFooter.FStartDiskNumber;
    bool abort = false;
    nextDisk(uint16_t(FCurrentDisk - 1), abort);
    if (abort) {
      ReopenStream();
      failAbort();
    }
  }
  // The directory must start inside the file that holds it.
  const int64_t directoryOffset = int64_t(FFooter.FDirectoryOffset) + FPrefixSize;
  if (directoryOffset > FStream->GetSize() || (FCurrentDisk == FFooter.FDiskNumber && directoryOffset > directoryEnd))
    throw ESwZipInvalid();
  FStream->SetPosition(directoryOffset);
  // A single archive's directory is read in one piece and parsed from
  // memory: three reads per entry add up for a directory of 100,000.
  TSwStream* dirStream = nullptr;  // the archive's own stream, whatever disk it is on
  TSwMemoryStream dirBytes;
  int64_t dirBase = 0;
  if (!FSpanned && directoryEnd >= directoryOffset && directoryEnd - directoryOffset <= (int64_t(1) << 30)) {
    dirBytes.SetSize(directoryEnd - directoryOffset);
    ReadExactly(*FStream, dirBytes.Data().data(), int32_t(dirBytes.Data().size()));
    dirBytes.SetPosition(0);
    dirStream = &dirBytes;
    dirBase = directoryOffset;
  }
  int32_t read = 0;
  bool aborted = false;
  uint32_t minOffset = UINT32_MAX;
  for (;;) {
    TSwStream& from = dirStream ? *dirStream : *FStream;
    int64_t pos = dirBase + from.GetPosition();
    bool onEndDisk = !FSpanned || FCurrentDisk == FFooter.FDiskNumber;
    if (onEndDisk && pos == directoryEnd) break;
    if (onEndDisk && pos > directoryEnd) throw ESwZipInvalid();
    if (FSpanned && !onEndDisk) {
      bool atEnd = pos >= FStream->GetSize();
      if (uint32_t(read) == FFooter.FEntriesOnDisk || atEnd) {
        ++FCurrentDisk;
        nextDisk(uint16_t(FCurrentDisk - 1), aborted);
        if (aborted) break;
        FStream->SetPosition(0);
        continue;
      }
    }
    auto item = std::make_unique<TSwZipItem>();
    item->ReadCentralHeader(from);
    if (FPrefixSize != 0 && !item->NeedsZip64()) {
      if (uint64_t(item->GetRelativeOffset()) + FPrefixSize > 0xFFFFFFFFu) throw ESwZipInvalid();
      item->SetRelativeOffset(item->GetRelativeOffset() + FPrefixSize);
    }
    minOffset = std::min(minOffset, item->GetRelativeOffset());
    FItemList.Add(std::move(item));
    ++read;
    bool abort = false;
    ReportArchiveProgress(PercentOf(read, FFooter.FTotalEntries), abort);
    if (abort) {
      aborted = true;
      break;
    }
  }
  if (aborted) {
    if (!FStream) ReopenStream();
    failAbort();
  }
  bool abort = false;
  ReportArchiveProgress(100, abort);
  if (FIsExecutable) FStubSize = read ? minOffset : 0;
  FIsDirty = false;
}

// Writes the archive's records to the output and, on a removable disk that
// fills up, moves on to a new blank disk and repeats the failed write there.
class TSwZipArchive::TSpanWriter {
public:
  TSpanWriter(TSwZipArchive& archive, TSwStream* out, bool spanning)
      : A(archive), Out(out), Spanning(spanning) {}

  TSwStream& Output() { return *Out; }

  // Writes bytes; returns true when the write had to move to a new disk.
  bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), int32_t(bytes.size())); }

  // Writes bytes whose content does not depend on where they land: a write
  // cut off by a disk change is simply repeated on the new disk.
  void WriteWhole(const std::vector<uint8_t>& bytes) {
    if (Write(bytes)) Write(bytes);
  }

  // The header records where it lands; when it had to move to a new disk,
  // it is written again there with the new place.
  void WriteLocalHeader(TSwZipItem& item) {
    item.SetRelativeOffset(uint32_t(Out->GetPosition()));
    item.SetDiskNumberStart(A.FCurrentDisk);
    if (Write(LocalHeaderBytes(item.FItemInfo))) {
      item.SetRelativeOffset(0);
      item.SetDiskNumberStart(A.FCurrentDisk);
      Write(LocalHeaderBytes(item.FItemInfo));
    }
  }

  // The data is copied in pieces; a piece that meets the end of a disk
  // leaves there what fitted and goes on with the rest on the next disk.
  void CopyPieces(TSwStream& from, int64_t left) {
    std::vector<uint8_t> piece;
    while (left > 0) {
      int32_t n = int32_t(std::min<int64_t>(left, 32768));
      piece.resize(size_t(n));
      if (from.Read(piece.data(), n) != n) throw ESwReadError();
      WriteData(piece.data(), n);
      left -= n;
    }
  }

  // Entry data may be cut anywhere, unlike a header: a disk smaller than a
  // piece still takes its share, so that an entry larger than a disk spans
  // as many disks as it needs (a whole piece moved on used to need a disk
  // larger than the piece, and an entry larger than a small disk failed).
  void WriteData(const uint8_t* data, int32_t count) {
    if (!Spanning) {
      Out->WriteBuffer(data, count);
      return;
    }
    while (count > 0) {
      const int64_t start = Out->GetPosition();
      const int64_t done = std::max<int64_t>(Out->Write(data, count), 0);
      if (done == count) return;
      // Not a byte on an empty disk: more disks would not help.
      if (start + done == 0) throw ESwZipStreamFull();
      ChangeDisk(start + done);
      data += done;
      count -= int32_t(done);
    }
  }

  bool Write(const uint8_t* data, int32_t count) {
    if (!Spanning) {
      Out->WriteBuffer(data, count);
      return false;
    }
    int64_t start = Out->GetPosition();
    if (Out->Write(data, count) == count) return false;
    // A piece that does not fit even on an empty disk would ask for disks
    // without end.
    if (start == 0) throw ESwZipStreamFull();
    ChangeDisk(start);
    return true;
  }

  void ChangeDisk(int64_t failedAt) {
    TSwStream& s = *A.FStream;
    bool leavingFirst = A.FCurrentDisk == 0;
    if (leavingFirst) {
      s.SetPosition(0);
      std::vector<uint8_t> mark;
      Put32(mark, kSpannedSetSignature);
      s.WriteBuffer(mark.data(), 4);
    }
    TruncateAt(s, failedAt);
    A.FStream.reset();
    Out = nullptr;
    const platform::VolumeFileId filled = platform::Volumes().FileId(swplatform::MapPath(A.FArchiveName));
    if (filled.Known()) A.FWrittenDisks.push_back(filled);
    std::string root = DriveRoot();
    if (leavingFirst) SetVolumeLabelAt("PKBACK# 001", root);
    ++A.FCurrentDisk;
    // A drive that still holds a disk of this set (nobody answered the
    // prompt, or it was confirmed without a change of disk) is asked for a
    // blank disk again, a few times at most: the next disk would be written
    // over that one and the set lost.
    bool abort = false;
    bool notChanged = false;
    const bool anyoneAsked = A.FOnRequestBlankDisk || DefaultPrompt();
    for (int asked = 1;; ++asked) {
      A.AskBlankDisk(abort);
      if (abort) break;
      notChanged = A.HoldsWrittenDisk();
      if (!notChanged || !anyoneAsked || asked == kBlankDiskAsks) break;
    }
    if (abort || notChanged) {
      A.FStatus = asInvalid;
      // The archive keeps a stream on whatever disk is in the drive; a disk
      // of this set is only read.
      const bool ownDisk = notChanged || A.HoldsWrittenDisk();
      try {
        A.FStream = std::make_unique<TSwFileStream>(A.FArchiveName, ownDisk ? fmOpenRead : fmCreate);
      } catch (...) {
      }
      if (abort) throw ESwUserAbort();
      throw ESwZipDiskNotChanged();
    }
    SetVolumeLabelAt(SwFormat("PKBACK# %3.3d", {int64_t(A.FCurrentDisk) + 1}), root);
    A.FStream = std::make_unique<TSwFileStream>(A.FArchiveName, fmCreate);
    Out = A.FStream.get();
  }

  std::string DriveRoot() const {
    std::string full = ExpandFileName(A.FArchiveName);
    if (full.size() >= 2 && full[1] == ':') return full.substr(0, 2) + "\\";
    return ExtractFilePath(full);
  }

  // Prompts for one blank disk while the drive holds a disk of this set.
  static constexpr int kBlankDiskAsks = 3;

  TSwZipArchive& A;
  TSwStream* Out;
  bool Spanning;
};

namespace {

// The output of an archive being written to a file: writes gather in a
// buffer and reach the file in large pieces, and a header written again
// once its entry's sizes are known usually lands in the buffer still. A
// write the file refuses (a full disk) ends the whole archive with an
// error that names the archive and the system's reason.
class TArchiveOutput : public TSwStream {
public:
  TArchiveOutput(TSwFileStream& file, std::string archiveName)
      : File(file), Name(std::move(archiveName)), Buf(kCapacity) {}

  int32_t Read(void* buffer, int32_t count) override {
    Flush();
    File.SetPosition(Pos);
    const int32_t n = File.Read(buffer, count);
    if (n > 0) Pos += n;
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    const size_t n = size_t(count);
    // A write a little past the buffered bytes (an entry's data after the
    // room left for its header) stays in the buffer, its gap filled, as
    // long as nothing in that gap has reached the file already.
    const bool gapIsNew = Start + int64_t(Len) >= Written;
    if (Len != 0 && (Pos < Start || Pos - Start + int64_t(n) > int64_t(kCapacity) ||
                     (Pos > Start + int64_t(Len) && !gapIsNew)))
      Flush();
    // A fresh buffer starts where the file's written bytes end when the
    // write lands a little past that end, so the gap is buffered too.
    if (Len == 0) Start = Pos >= Written && Pos - Written + int64_t(n) <= int64_t(kCapacity) ? Written : Pos;
    if (n >= kCapacity) {
      WriteThrough(Pos, buffer, n);
    } else {
      const size_t at = size_t(Pos - Start);
      if (at > Len) std::memset(Buf.data() + Len, 0, at - Len);
      std::memcpy(Buf.data() + at, buffer, n);
      Len = std::max(Len, at + n);
    }
    Pos += int64_t(n);
    Size = std::max(Size, Pos);
    return count;
  }
  int64_t Seek(int64_t offset, int origin) override {
    const int64_t base = origin == soFromCurrent ? Pos : origin == soFromEnd ? Size : 0;
    if (base + offset < 0) return -1;
    Pos = base + offset;
    return Pos;
  }
  void SetSize(int64_t newSize) override {
    if (newSize < Start + int64_t(Len)) {
      if (newSize <= Start) {
        Len = 0;
        Start = newSize;
      } else {
        Len = size_t(newSize - Start);
      }
    }
    if (newSize < Written) {
      File.SetSize(newSize);
      Written = newSize;
    }
    Size = newSize;
    Pos = std::min(Pos, newSize);
  }
  int64_t GetSize() override { return Size; }

  void Flush() {
    if (Len == 0) return;
    WriteThrough(Start, Buf.data(), Len);
    Len = 0;
  }

private:
  static constexpr size_t kCapacity = 256 * 1024;

  void WriteThrough(int64_t at, const void* data, size_t n) {
    File.SetPosition(at);
    if (File.Write(data, int32_t(n)) != int32_t(n))
      throw ESwArchiveWriteError("Cannot write \"" + Name + "\": " +
                                 swplatform::SystemErrorText(File.LastError(), File.LastErrno()));
    Written = std::max(Written, at + int64_t(n));
  }

  TSwFileStream& File;
  std::string Name;
  std::vector<uint8_t> Buf;
  int64_t Start = 0;  // file position of Buf[0]
  size_t Len = 0;     // bytes in Buf not yet in the file
  int64_t Pos = 0;
  int64_t Size = 0;
  int64_t Written = 0;  // end of what has reached the file
};

// A name for the new archive beside the old one, in the same directory so
// that putting it in place is one rename.
std::string TempNameBeside(const std::string& linuxTarget, const char* prefix = "swr") {
  const size_t slash = linuxTarget.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : linuxTarget.substr(0, slash + 1);
  std::random_device rd;
  for (;;) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(rd()), unsigned(rd()));
    std::string candidate = dir + prefix + suffix + ".tmp";
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

// Brings a file's data, or a directory's entries, to the disk; 0 or the
// errno of the failure. A flush that fails may have dropped the data, so
// nothing that relies on it may follow.
int SyncPath(const std::string& linuxPath) {
  int fd = open(linuxPath.empty() ? "." : linuxPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

std::string DirectoryOf(const std::string& linuxPath) {
  const size_t slash = linuxPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : linuxPath.substr(0, slash);
}

uint32_t LocalHeaderSize(const TSwZipDirectoryFileHeader& h) {
  return uint32_t(30 + h.FFileName.size() + h.FExtraField.size());
}

}  // namespace

std::string TSwZipArchive::IncompleteNameOf(const std::string& FileName) {
  std::string stem = FileName;
  if (stem.size() > 4) {
    std::string ext = stem.substr(stem.size() - 4);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".zip") stem.resize(stem.size() - 4);
  }
  return stem + ".incomplete.zip";
}

void TSwZipArchive::ReplaceArchiveFile(const std::string& TempName, const std::string& FinalLinux) {
  const std::string& target = FinalLinux;
  const std::string shown = swplatform::DiskNameToUtf8(target);
  const std::string dir = DirectoryOf(target);
  if (int err = SyncPath(TempName))
    throw ESwArchiveWriteError("Cannot write \"" + shown + "\": its data did not reach the disk: " + std::strerror(err));
  // The old archive keeps a second name until the new one's name is on the
  // disk: should the folder's flush fail, it is put back whole.
  std::string aside;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    aside = TempNameBeside(target, "swo");
    NoteSwTempFile(aside);
    if (link(target.c_str(), aside.c_str()) != 0) {
      ForgetSwTempFile(aside);
      aside.clear();
    }
  }
  auto forgetAside = [&]() {
    if (!aside.empty()) ForgetSwTempFile(aside);
  };
  if (rename(TempName.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!aside.empty()) unlink(aside.c_str());
    forgetAside();
    throw ESwArchiveWriteError("Cannot replace \"" + shown + "\": " + std::strerror(err));
  }
  if (int err = SyncPath(dir)) {
    std::string kept;
    if (!aside.empty() && rename(aside.c_str(), target.c_str()) == 0) {
      SyncPath(dir);
      kept = "; the previous archive is kept as it was";
    } else {
      unlink(target.c_str());
    }
    forgetAside();
    throw ESwArchiveWriteError("Cannot write \"" + shown + "\": its folder did not reach the disk: " +
                               std::strerror(err) + kept);
  }
  if (!aside.empty()) {
    unlink(aside.c_str());
    forgetAside();
    SyncPath(dir);
  }
}

void TSwZipArchive::WriteArchive() {
  if (Count() == 0 && !FReplacing) return;
  if (FSpanned) throw ESwZipSpanOverwrite();
  const bool removable = !FReplacing && IsRemovableTarget();
  const bool spanning = removable && FStream->GetSize() == 0;
  // On a fixed disk the new archive is built in full beside the old one
  // and then takes its place, so that a write that fails half-way (a full
  // disk, a killed process) leaves the old archive as it was. An archive
  // being updated on a removable disk has no room for two copies: it is
  // built in the temporary directory and copied over.
  const bool beside = !removable;
  std::string tempName;     // system form, for messages
  std::string tempLinux;    // the file
  std::unique_ptr<TSwFileStream> temp;
  std::unique_ptr<TArchiveOutput> output;
  auto dropTemp = [&]() {
    output.reset();
    temp.reset();
    if (!tempLinux.empty()) {
      platform::Volumes().DeleteFile(tempLinux);
      if (beside) ForgetSwTempFile(tempLinux);
    }
    tempLinux.clear();
  };
  // A new backup that would store nothing keeps whatever archive there was.
  auto nothingStored = [&](bool missed) {
    struct stat st;
    const bool old = stat(swplatform::MapPath(FArchiveName).c_str(), &st) == 0;
    return ESwNothingStored("Nothing was backed up into \"" + swplatform::AnsiToUtf8(FArchiveName) + "\": " +
                            (missed ? "no file could be stored" : "no file matches the masks to back up") +
                            (old ? "; the previous archive is kept as it was" : "; no archive was written"));
  };
  if (FReplacing && Count() == 0) throw nothingStored(FItemsMissed > 0);
  try {
    TSwStream* out;
    if (spanning) {
      out = FStream.get();
    } else {
      if (beside) {
        tempLinux = TempNameBeside(swplatform::MapPath(FArchiveName));
        tempName = swplatform::Utf8ToAnsi(tempLinux);
        NoteSwTempFile(tempLinux);
        try {
          temp = std::make_unique<TSwFileStream>(tempName, fmCreate, tempLinux);
        } catch (const EStreamError& e) {
          ForgetSwTempFile(tempLinux);
          tempLinux.clear();
          throw ESwArchiveWriteError(std::string(e.what()) + " beside \"" + FArchiveName + "\"");
        }
        // The new archive keeps the old one's access rights.
        struct stat st;
        if (stat(swplatform::MapPath(FArchiveName).c_str(), &st) == 0) chmod(tempLinux.c_str(), st.st_mode & 07777);
      } else {
        tempName = NewTempFileName("swr");
        tempLinux = swplatform::MapPath(tempName);
        temp = std::make_unique<TSwFileStream>(tempName, fmOpenReadWrite);
      }
      output = std::make_unique<TArchiveOutput>(*temp, beside ? FArchiveName : tempName);
      out = output.get();
    }
    TSpanWriter w(*this, out, spanning);
    if (spanning) {
      FCurrentDisk = 0;
      FWrittenDisks.clear();
      std::vector<uint8_t> mark;
      Put32(mark, kProvisionalSpanSignature);
      w.Write(mark);
    }
    // A new archive of nothing is an empty file, as it always was.
    if (Count() > 0) WriteEntries(w, !spanning);
    if (!spanning) {
      output->Flush();
      const int64_t newSize = output->GetSize();
      output.reset();
      if (beside) {
        temp.reset();
        std::string final = swplatform::MapPath(FArchiveName);
        bool complete = true;
        if (FReplacing) {
          // Only a run that stored every item it was asked to may take the
          // place of the last backup; one that left any out is kept beside
          // it under a name that says so.
          int32_t stored = 0;
          for (int32_t i = 0; i < Count(); ++i)
            if (Items(i)->FAction != aaFailed && Items(i)->FAction != aaDelete) ++stored;
          complete = FItemsMissed == 0 && stored == Count();
          if (stored == 0) throw nothingStored(true);
          if (!complete) final = swplatform::MapPath(IncompleteNameOf(FArchiveName));
        }
        ReplaceArchiveFile(tempLinux, final);
        ForgetSwTempFile(tempLinux);
        tempLinux.clear();
        if (!complete) {
          FArchiveName = IncompleteNameOf(FArchiveName);
          FIncompleteName = FArchiveName;
        } else if (FReplacing) {
          // What an earlier run left out is in this one: its partial
          // archive has had its day.
          const std::string stale = swplatform::MapPath(IncompleteNameOf(FArchiveName));
          struct stat st;
          if (lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(stale.c_str());
        }
        FReplacing = false;
        ReopenStream();
      } else {
        temp->SetPosition(0);
        FStream->SetPosition(0);
        FStream->CopyFrom(*temp, newSize);
        if (FStream->GetSize() > newSize) {
          if (!FStream->IsFileStream()) throw ESwBadStream();
          FStream->SetSize(newSize);
        }
      }
    }
    // Entries left out are gone from the file, so they leave the list too.
    for (int32_t i = Count(); i-- > 0;) {
      TSwArchiveItem* item = Items(i);
      if (item->FAction == aaDelete || item->FAction == aaFailed) FItemList.Delete(i);
      else item->FAction = aaNone;
    }
    FCurrentItem = nullptr;
    bool abort = false;
    ReportArchiveProgress(100, abort);
    if (!spanning) dropTemp();
  } catch (...) {
    FCurrentItem = nullptr;
    if (!spanning) dropTemp();
    throw;
  }
}

void TSwZipArchive::WriteEntries(TSpanWriter& W, bool Direct) {
  TSpanWriter& w = W;
  if (FIsExecutable && FStubSize > 0) {
    FStream->SetPosition(0);
    w.Output().CopyFrom(*FStream, FStubSize);
  }
  const int32_t count = Count();
  // What the directory and the end record will take: an entry that would
  // push them past the format's 32-bit offsets is left out.
  uint64_t reserve = 22;
  uint32_t entries = 0;
  for (int32_t i = 0; i < count; ++i) {
    TSwZipItem* item = ZipItems(i);
    if (item->FAction != aaFailed && item->FAction != aaDelete) {
      reserve += item->FItemInfo.RecordSize();
      ++entries;
    }
  }
  if (entries > 0xFFFF) reserve += kZip64EndSize + kZip64LocatorSize;
  const bool limited = Direct;  // each disk of a spanned set has offsets of its own
  for (int32_t i = 0; i < count; ++i) {
    TSwZipItem* item = ZipItems(i);
    FCurrentItem = item;
    if (item->FAction == aaNone || item->FAction == aaMove) {
      FStream->SetPosition(item->GetRelativeOffset());
      TSwZipLocalFileHeader old;
      old.LoadFromStream(*FStream);
      if (limited && uint64_t(w.Output().GetPosition()) + LocalHeaderSize(item->FItemInfo) +
                             item->GetCompressedSize() + reserve >
                         FSizeLimit)
        throw ESwZipArchiveTooLarge();
      w.WriteLocalHeader(*item);
      w.CopyPieces(*FStream, item->GetCompressedSize());
    } else if (item->FAction == aaAdd || item->FAction == aaFreshen) {
      const int64_t entryStart = w.Output().GetPosition();
      const uint16_t entryDisk = FCurrentDisk;
      try {
        if (!FInsertHelper) throw ESwZipNoInsertion();
        if (Direct) {
          // Compressed straight into the output after room for its header,
          // which is written once the sizes are known.
          const int64_t dataStart = entryStart + LocalHeaderSize(item->FItemInfo);
          if (uint64_t(dataStart) + reserve > FSizeLimit) throw ESwZipArchiveTooLarge();
          item->SetRelativeOffset(uint32_t(entryStart));
          item->SetDiskNumberStart(FCurrentDisk);
          w.Output().SetPosition(dataStart);
          FInsertHelper(*this, *item, w.Output());
          const int64_t dataEnd = w.Output().GetPosition();
          if (uint64_t(dataEnd) + reserve > FSizeLimit) throw ESwZipArchiveTooLarge();
          if (dataEnd - dataStart != int64_t(item->GetCompressedSize())) throw ESwZipStreamFull();
          w.Output().SetPosition(entryStart);
          w.Write(LocalHeaderBytes(item->FItemInfo));
          w.Output().SetPosition(dataEnd);
        } else {
          item->SetRelativeOffset(uint32_t(entryStart));
          auto vms = std::make_unique<TSwVirtualMemoryStream>();
          FInsertHelper(*this, *item, *vms);
          w.WriteLocalHeader(*item);
          vms->SetPosition(0);
          w.CopyPieces(*vms, vms->GetSize());
        }
      } catch (const ESwUserAbort&) {
        FStatus = asInvalid;
        item->FAction = aaFailed;
        throw;
      } catch (const ESwArchiveWriteError&) {
        throw;
      } catch (...) {
        if (!w.Out) throw;  // lost the output during a disk change
        if (FCurrentDisk == entryDisk) TruncateAt(w.Output(), entryStart);
        TSwProcessType pt = item->FAction == aaFreshen ? ptFreshen : ptAdd;
        item->FAction = aaFailed;
        reserve -= item->FItemInfo.RecordSize();
        ReportItemError(item, pt, std::current_exception());
      }
    }
    if (item->GetCompressionMethod() == 8 && (item->GetGeneralPurposeBitFlag() & 8) != 0 &&
        item->FAction != aaDelete && item->FAction != aaFailed) {
      w.WriteWhole(DescriptorBytes({item->GetCRC32(), item->GetCompressedSize(), item->GetUncompressedSize()}));
    }
    bool abort = false;
    ReportArchiveProgress(uint8_t((int64_t(i) * 9 + 9) * 100 / (int64_t(count) * 10)), abort);
    if (abort) {
      FStatus = asInvalid;
      throw ESwUserAbort();
    }
  }
  TSwZipDirectoryFileFooter& f = FFooter;
  f.FStartDiskNumber = FCurrentDisk;
  f.FDirectoryOffset = uint32_t(w.Output().GetPosition());
  f.FEntriesOnDisk = 0;
  f.FTotalEntries = 0;
  f.FDirectorySize = 0;
  bool first = true;
  for (int32_t i = 0; i < count; ++i) {
    TSwZipItem* item = ZipItems(i);
    if (item->FAction == aaFailed || item->FAction == aaDelete) continue;
    ++f.FEntriesOnDisk;
    ++f.FTotalEntries;
    auto bytes = CentralHeaderBytes(item->FItemInfo);
    if (w.Write(bytes)) {
      if (first) {
        // The whole directory moves to the new disk.
        f.FStartDiskNumber = FCurrentDisk;
        f.FDirectoryOffset = 0;
        f.FEntriesOnDisk = 0;
        f.FDirectorySize = 0;
      }
      w.Write(bytes);
    }
    f.FDirectorySize += uint32_t(bytes.size());
    first = false;
    bool abort = false;
    ReportArchiveProgress(uint8_t(90 + (int64_t(i) + 1) * 5 / count), abort);
    if (abort) {
      FStatus = asInvalid;
      throw ESwUserAbort();
    }
  }
  f.FDiskNumber = FCurrentDisk;
  f.FZipfileComment.clear();
  if (!NeedsZip64End(f)) {
    if (w.Write(FooterBytes(f))) {
      f.FDiskNumber = FCurrentDisk;
      w.Write(FooterBytes(f));
    }
    return;
  }
  // More entries than the end record can count: other readers would take
  // its counts cut to 16 bits for the whole directory.
  uint32_t endDisk = FCurrentDisk;
  int64_t endOffset = w.Output().GetPosition();
  if (w.Write(Zip64EndBytes(f, endDisk))) {
    endDisk = FCurrentDisk;
    endOffset = 0;
    w.Write(Zip64EndBytes(f, endDisk));
  }
  auto tail = [&]() {
    f.FDiskNumber = FCurrentDisk;
    auto b = Zip64LocatorBytes(endDisk, uint64_t(endOffset), uint32_t(FCurrentDisk) + 1);
    auto footer = FooterBytes(f);
    b.insert(b.end(), footer.begin(), footer.end());
    return b;
  };
  if (w.Write(tail())) w.Write(tail());
}

}  // namespace stashwell
