#pragma once
// The ZIP format as this program writes and reads it: the records, the ZIP
// entry and the ZIP archive. The archive reads the central directory (also
// of a set spanned over removable disks and of an archive behind an
// executable stub) and writes a whole archive, through a temporary file
// ("swr") copied onto the target, or straight onto an empty removable disk,
// asking for a blank disk whenever one is full. Every field read from a file
// is checked before it is trusted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/volume.h"
#include "stashwell/swarctyp.h"

namespace stashwell {

inline constexpr uint32_t kLocalFileHeaderSignature = 0x04034B50;
inline constexpr uint32_t kCentralFileHeaderSignature = 0x02014B50;
inline constexpr uint32_t kEndOfCentralDirSignature = 0x06054B50;
inline constexpr uint32_t kSpannedSetSignature = 0x08074B50;
// A directory of more than 65,535 entries: the end record's 16-bit counts
// hold 0xFFFF and the real ones stand in a Zip64 end record, found through
// the locator right before the end record.
inline constexpr uint32_t kZip64EndOfCentralDirSignature = 0x06064B50;
inline constexpr uint32_t kZip64EndLocatorSignature = 0x07064B50;
inline constexpr uint32_t kProvisionalSpanSignature = 0x30304B50;  // "PK00"
// General purpose flag bit 11: the entry's name is stored in UTF-8.
inline constexpr uint16_t kUtf8NameFlag = 0x0800;

enum TSwZipSupportedMethod : uint8_t { smStored = 0, smDeflated = 1, smBestMethod = 2 };
enum TSwZipDeflationOption : uint8_t { doInvalid = 0, doNormal = 1, doMaximum = 2, doFast = 3, doSuperFast = 4 };

class TSwZipDataDescriptor {
public:
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  void WriteToStream(TSwStream& Stream) const;
};

// The fields both file headers share.
class TSwZipFileHeader {
public:
  virtual ~TSwZipFileHeader() = default;
  bool IsValid() const { return FSignature == FValidSignature; }

  uint32_t FSignature = 0;
  uint32_t FValidSignature = 0;
  uint16_t FVersionNeededToExtract = 0;
  uint16_t FGeneralPurposeBitFlag = 0;
  uint16_t FCompressionMethod = 0;
  uint16_t FLastModFileTime = 0;
  uint16_t FLastModFileDate = 0;
  uint32_t FCRC32 = 0;
  uint32_t FCompressedSize = 0;
  uint32_t FUncompressedSize = 0;
  std::string FFileName;    // bytes as stored (OEM code page, or UTF-8 with flag bit 11)
  std::string FExtraField;
};

class TSwZipLocalFileHeader : public TSwZipFileHeader {
public:
  TSwZipLocalFileHeader() { FValidSignature = kLocalFileHeaderSignature; }
  // Reads the record; ESwZipInvalid for a wrong signature or a record cut off.
  // ExpectedTail: the length its name and extra field probably have (those
  // of the central header), read with the fixed part in one go; the stream
  // is left right after the record either way.
  void LoadFromStream(TSwStream& Stream, size_t ExpectedTail = 0);
  void SaveToStream(TSwStream& Stream) const;
  uint32_t RecordSize() const { return uint32_t(30 + FFileName.size() + FExtraField.size()); }
};

class TSwZipDirectoryFileHeader : public TSwZipFileHeader {
public:
  TSwZipDirectoryFileHeader() { FValidSignature = kCentralFileHeaderSignature; }
  void LoadFromStream(TSwStream& Stream);
  void SaveToStream(TSwStream& Stream) const;
  uint32_t RecordSize() const { return uint32_t(46 + FFileName.size() + FExtraField.size() + FFileComment.size()); }

  uint16_t FVersionMadeBy = 0;
  uint16_t FDiskNumberStart = 0;
  uint16_t FInternalFileAttributes = 0;
  uint32_t FExternalFileAttributes = 0;
  uint32_t FRelativeOffset = 0;
  std::string FFileComment;
};

class TSwZipDirectoryFileFooter {
public:
  void LoadFromStream(TSwStream& Stream);
  void SaveToStream(TSwStream& Stream) const;
  bool IsValid() const { return FSignature == kEndOfCentralDirSignature; }

  uint32_t FSignature = 0;
  uint16_t FDiskNumber = 0;
  uint16_t FStartDiskNumber = 0;
  // Counts past 0xFFFF are written as 0xFFFF with a Zip64 end record.
  uint32_t FEntriesOnDisk = 0;
  uint32_t FTotalEntries = 0;
  uint32_t FDirectorySize = 0;
  uint32_t FDirectoryOffset = 0;
  std::string FZipfileComment;
};

class TSwZipArchive;

class TSwZipItem : public TSwArchiveItem {
public:
  TSwZipItem();
  ~TSwZipItem() override;

  uint32_t GetCompressedSize() const override { return FItemInfo.FCompressedSize; }
  // The stored name in ANSI, whole: a name cut short would be extracted
  // under another name, a directory level perhaps becoming a file.
  std::string GetFileName() const override;
  // The stored name in UTF-8: as stored when flag bit 11 is set or a Unix
  // host wrote it, else decoded from the DOS code page.
  std::string GetExactName() const override;
  std::string GetDiskName() const override;
  // The entry stands for a folder (its name ends in "/").
  bool IsDirectoryEntry() const { return !FItemInfo.FFileName.empty() && FItemInfo.FFileName.back() == '/'; }
  // Sizes, offset or disk are in a Zip64 extra field (of the central
  // header, or of the local header given).
  bool UsesZip64(const std::string* LocalExtra = nullptr) const;
  uint32_t GetUncompressedSize() const override { return FItemInfo.FUncompressedSize; }
  void SetCompressedSize(uint32_t Value) override { FItemInfo.FCompressedSize = Value; }
  void SetFileName(const std::string& Value) override { FItemInfo.FFileName = Value; }
  void SetUncompressedSize(uint32_t Value) override { FItemInfo.FUncompressedSize = Value; }

  // The remaining header fields.
  uint16_t GetVersionMadeBy() const { return FItemInfo.FVersionMadeBy; }
  void SetVersionMadeBy(uint16_t v) { FItemInfo.FVersionMadeBy = v; }
  uint16_t GetVersionNeededToExtract() const { return FItemInfo.FVersionNeededToExtract; }
  void SetVersionNeededToExtract(uint16_t v) { FItemInfo.FVersionNeededToExtract = v; }
  uint16_t GetGeneralPurposeBitFlag() const { return FItemInfo.FGeneralPurposeBitFlag; }
  void SetGeneralPurposeBitFlag(uint16_t v) { FItemInfo.FGeneralPurposeBitFlag = v; }
  uint16_t GetCompressionMethod() const { return FItemInfo.FCompressionMethod; }
  void SetCompressionMethod(uint16_t v) { FItemInfo.FCompressionMethod = v; }
  uint16_t GetLastModFileTime() const { return FItemInfo.FLastModFileTime; }
  void SetLastModFileTime(uint16_t v) { FItemInfo.FLastModFileTime = v; FTime = v; }
  uint16_t GetLastModFileDate() const { return FItemInfo.FLastModFileDate; }
  void SetLastModFileDate(uint16_t v) { FItemInfo.FLastModFileDate = v; FDate = v; }
  uint32_t GetCRC32() const { return FItemInfo.FCRC32; }
  void SetCRC32(uint32_t v) { FItemInfo.FCRC32 = v; }
  uint16_t GetDiskNumberStart() const { return FItemInfo.FDiskNumberStart; }
  void SetDiskNumberStart(uint16_t v) { FItemInfo.FDiskNumberStart = v; }
  uint16_t GetInternalFileAttributes() const { return FItemInfo.FInternalFileAttributes; }
  void SetInternalFileAttributes(uint16_t v) { FItemInfo.FInternalFileAttributes = v; }
  uint32_t GetExternalFileAttributes() const { return FItemInfo.FExternalFileAttributes; }
  void SetExternalFileAttributes(uint32_t v) { FItemInfo.FExternalFileAttributes = v; }
  uint32_t GetRelativeOffset() const { return FItemInfo.FRelativeOffset; }
  void SetRelativeOffset(uint32_t v) { FItemInfo.FRelativeOffset = v; }
  const std::string& GetRawFileName() const { return FItemInfo.FFileName; }
  // Stores an ANSI name the way the format allows: in the DOS code page when
  // every character has its exact match there, otherwise in UTF-8 with flag
  // bit 11 set. A look-alike or '?' in place of a character would give the
  // file back under another name on restore, or not at all.
  void SetStoredName(const std::string& AnsiName);
  // The same for a name as the file system holds it (UTF-8): a name that
  // Windows-1252 cannot spell is stored in UTF-8 rather than with '?'.
  void SetStoredNameUtf8(const std::string& Utf8Name);
  // A name in UTF-8: flag bit 11, and the entry made by a Unix host.
  void MarkNameUtf8();
  // The entry stands for a symbolic link (a Unix host's file type in the
  // high half of the external attributes).
  bool IsSymbolicLink() const;
  // Sizes, offset or disk of the central header are the marks that send a
  // reader to a Zip64 extra field.
  bool NeedsZip64() const;

  bool IsEncrypted() const { return (FItemInfo.FGeneralPurposeBitFlag & 1) != 0; }
  // Implode: 8 KB dictionary with flag bit 1, else 4 KB; 3 trees with bit 2.
  uint32_t DictionarySize() const { return (FItemInfo.FGeneralPurposeBitFlag & 2) ? 8192 : 4096; }
  int ShannonFanoTreeCount() const { return (FItemInfo.FGeneralPurposeBitFlag & 4) ? 3 : 2; }

  void ReadCentralHeader(TSwStream& Stream);
  void WriteCentralHeader(TSwStream& Stream) const;
  void WriteLocalHeader(TSwStream& Stream) const;
  void WriteDataDescriptor(TSwStream& Stream) const;

  TSwZipDirectoryFileHeader FItemInfo;
};

// version made by for entries of this program.
uint16_t SwVersionMadeBy();

// The insert hook (InsertEntryData, swzipprc.h) compresses one entry's disk
// file into OutStream and fills the entry's header fields; the extract hook
// (ExtractEntryData, swunzprc.h) writes one entry back to disk below the
// base directory. The ZIP component installs both.
class TSwZipArchive : public TSwArchive {
public:
  using TInsertHook = std::function<void(TSwZipArchive& Archive, TSwZipItem& Item, TSwStream& OutStream)>;
  using TExtractHook = std::function<void(TSwZipArchive& Archive, TSwZipItem& Item, const std::string& NewName)>;
  // Called with the password to change (the decoder's own), like
  // TSwNeedPasswordEvent.
  using TPasswordHook = std::function<void(TSwObject* Sender, std::string& Password)>;

  TSwZipArchive(const std::string& FileName, uint16_t OpenMode);
  ~TSwZipArchive() override;

  // A new archive that replaces the file FileName only when it is written
  // in full; until then that file (if any) stays as it is.
  static std::unique_ptr<TSwZipArchive> CreateReplacing(const std::string& FileName);

  std::unique_ptr<TSwArchiveItem> NewItem(const std::string& FileName) override;
  std::unique_ptr<TSwArchiveItem> NewFoundItem(const TSwFoundFile& Found) override;
  void ExtractEntry(int32_t Index, const std::string& NewName) override;
  std::string StoredNameOf(const std::string& Name) override;
  void ReadDirectory() override;
  void WriteArchive() override;
  virtual void AskLastDisk(bool& Abort);
  virtual void AskDisk(uint8_t DiskNumber, bool& Abort);
  virtual void AskBlankDisk(bool& Abort);

  // Positions the stream at the end record: the last signature, searching
  // backwards over at most the largest comment (65,535 bytes), whose
  // comment length reaches the end of the file; ESwZipInvalid when there is
  // none.
  void FindDirectoryEnd();
  bool IsRemovableTarget() const { return IsRemovablePath(FArchiveName); }
  // Whether a file of this name lies on a removable disk.
  static bool IsRemovablePath(const std::string& FileName);
  TSwZipItem* ZipItems(int32_t Index) const { return static_cast<TSwZipItem*>(Items(Index)); }
  // Closes the archive stream and opens the same name again (after a disk
  // change); the create mode reopens for reading.
  void ReopenStream();
  // The archive's name now reaches a disk that this backup has written
  // already (the disk was not changed when a blank one was asked for).
  // Volume labels cannot tell the disks apart where the system keeps none.
  bool HoldsWrittenDisk() const;

  // The largest size the format's 32-bit offsets and sizes can describe;
  // an entry that would make the archive larger is left out. (Tests lower
  // it to show that without writing 4 GiB.)
  uint64_t FSizeLimit = 0xFFFFFFFFu;
  uint32_t FStubSize = 0;
  // Bytes in front of the first entry that the offsets in the directory do
  // not count (data put before an archive after it was made).
  uint32_t FPrefixSize = 0;
  // Reads the Zip64 end record that the locator before the end record at
  // EndPos names, takes the counts it holds for the end record, and
  // answers where it begins (the end of the directory).
  int64_t ReadZip64End(int64_t EndPos, uint32_t EndDisk, uint64_t EndOffset);
  TSwZipSupportedMethod FCompressionMethodToUse = smBestMethod;
  TSwZipDeflationOption FDeflationOption = doNormal;
  TSwZipDirectoryFileFooter FFooter;
  TExtractHook FExtractHelper;
  TInsertHook FInsertHelper;
  bool FIsExecutable = false;
  TPasswordHook FOnNeedPassword;
  TSwObject* FPasswordOwner = nullptr;
  std::string FPassword;
  uint8_t FPasswordRetries = 3;
  bool FSpanned = false;
  uint16_t FCurrentDisk = 0;
  TSwRequestDiskEvent FOnRequestLastDisk;
  TSwRequestDiskEvent FOnRequestBlankDisk;
  TSwRequestNthDiskEvent FOnRequestNthDisk;

private:
  TSwZipArchive(const std::string& FileName, std::unique_ptr<TSwStream> Stream);
  class TSpanWriter;
  friend class TSpanWriter;
  void WriteEntries(TSpanWriter& W, bool Direct);
  // Puts the complete temporary file beside the archive in its place (or,
  // for a run that left items out, under FinalLinux): the new file is
  // flushed before the rename and its folder after it, and an old archive
  // is let go only once both flushes succeeded; a failed flush keeps the
  // old archive as it was and raises ESwArchiveWriteError.
  void ReplaceArchiveFile(const std::string& TempName, const std::string& FinalLinux);
  // The new archive has not reached its file yet (CreateReplacing).
  bool FReplacing = false;

public:
  // After a new archive (CreateReplacing) was written without every item it
  // was asked to hold: the file it was saved under instead of the archive's
  // own name (which still holds the previous archive). Empty otherwise.
  std::string FIncompleteName;
  // The name a new archive that misses items is saved under: the archive's
  // name with ".incomplete.zip" in place of its ".zip".
  static std::string IncompleteNameOf(const std::string& FileName);

private:
  // The files of the disks this backup has filled, to be written over by
  // none of its later disks.
  std::vector<platform::VolumeFileId> FWrittenDisks;
};

// The default disk prompts (task-modal OK box through the platform's UI
// service when the program has one); they cannot abort.
using TSwDefaultDiskPrompt = std::function<void(const std::string& Text, const std::string& Caption)>;
void SetSwDefaultDiskPrompt(TSwDefaultDiskPrompt Prompt);
void ShowSwDefaultDiskPrompt(const std::string& Text, const std::string& Caption);

}  // namespace stashwell
