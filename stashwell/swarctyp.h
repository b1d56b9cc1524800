#pragma once
// The format-neutral archive model under the ZIP archive: an entry, a
// hashed list of entries, and the archive, which owns the archive file's
// stream and its entries, adds disk files by mask, extracts entries by mask,
// renames entries, writes itself when changed, and reports every step to
// its owner through events. The ZIP specifics live in swziptyp.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <string>
#include <vector>

#include <exception>

#include "stashwell/swexcept.h"
#include "stashwell/swstreams.h"
#include "stashwell/swutils.h"

namespace stashwell {

// The root of everything that can be the sender of an event.
class TSwObject {
public:
  virtual ~TSwObject() = default;
};

// A component base without code of its own.
class TSwBaseComponent : public TSwObject {};

class TSwArchiveItem;

enum TSwItemAction : uint8_t { aaFailed = 0, aaNone = 1, aaAdd = 2, aaDelete = 3, aaFreshen = 4, aaMove = 5 };
enum TSwProcessType : uint8_t { ptAdd = 0, ptDelete = 1, ptExtract = 2, ptFreshen = 3, ptMove = 4 };
enum TSwArchiveStatus : uint8_t { asInvalid = 0, asIdle = 1, asBusy = 2 };

enum TSwStoreOption : uint8_t { soStripDrive = 1, soStripPath = 2, soRemoveDots = 4, soRecurse = 8 };
using TSwStoreOptions = uint8_t;
enum TSwExtractOption : uint8_t { eoCreateDirs = 1, eoRestorePath = 2 };
using TSwExtractOptions = uint8_t;

using TSwArchiveEvent = std::function<void(TSwObject* Sender)>;
using TSwArchiveConfirmEvent = std::function<void(TSwObject* Sender, bool& Confirm)>;
using TSwArchiveProgressEvent = std::function<void(TSwObject* Sender, uint8_t Progress, bool& Abort)>;
using TSwArchiveItemConfirmEvent =
    std::function<void(TSwObject* Sender, TSwArchiveItem* Item, TSwProcessType ProcessType, bool& Confirm)>;
using TSwArchiveItemFailureEvent = std::function<void(TSwObject* Sender, TSwArchiveItem* Item,
                                                      TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                                      int32_t ErrorCode)>;
using TSwArchiveItemProgressEvent =
    std::function<void(TSwObject* Sender, TSwArchiveItem* Item, uint8_t Progress, bool& Abort)>;
using TSwConfirmOverwriteEvent = std::function<void(std::string& Name, bool& Confirm)>;
using TSwNeedPasswordEvent = std::function<void(TSwObject* Sender, std::string& NewPassword)>;
using TSwRequestDiskEvent = std::function<void(TSwObject* Sender, bool& Abort)>;
using TSwRequestNthDiskEvent = std::function<void(TSwObject* Sender, uint8_t DiskNumber, bool& Abort)>;
// The codec's progress report: Abort stops the run.
using TSwProgressHook = std::function<void(uint8_t Progress, bool& Abort)>;

class TSwArchiveItem {
public:
  virtual ~TSwArchiveItem() = default;

  virtual uint32_t GetCompressedSize() const { return FCompressedSize; }
  virtual std::string GetFileName() const { return FFileName; }
  virtual uint32_t GetUncompressedSize() const { return FUncompressedSize; }
  virtual void SetCompressedSize(uint32_t Value) { FCompressedSize = Value; }
  virtual void SetFileName(const std::string& Value) { FFileName = Value; }
  virtual void SetUncompressedSize(uint32_t Value) { FUncompressedSize = Value; }

  // The stored name exactly, in UTF-8: two entries are the same when these
  // are equal. A file system that tells "a.txt" from "A.txt" holds both, so
  // the comparison minds case; the ANSI name cannot serve either, since
  // every character outside Windows-1252 becomes the same '?' there.
  virtual std::string GetExactName() const { return GetFileName(); }
  // The stored name as the file system is to hold it: GetExactName, except
  // that a name a Unix host stored in bytes that are not UTF-8 keeps its
  // bytes, so that it comes back byte for byte. Two entries are the same
  // when these are equal.
  virtual std::string GetDiskName() const { return GetExactName(); }

  // Whether the entry's stored name matches Mask by the wildcard rule.
  bool MatchesMask(const std::string& Mask) const;

  TSwArchiveItem* FNextInBucket = nullptr;
  std::string FListKey;  // GetDiskName as the list filed it
  TSwItemAction FAction = aaNone;
  // The file on disk in ANSI, as the file system named it: a full path for
  // entries to be added, the stored name with "\" separators for entries
  // read from an archive.
  std::string FDiskFileName;
  // The Linux path of the file as the directory listing found it (exact
  // bytes), for entries to be added; empty when the entry was named by a
  // mask without wildcards, whose FDiskFileName is then mapped.
  std::string FDiskPath;
  uint32_t FCompressedSize = 0;
  std::string FFileName;
  uint16_t FTime = 0;
  uint16_t FDate = 0;
  uint32_t FUncompressedSize = 0;
};

class TSwArchiveList {
public:
  static constexpr uint32_t kBuckets = 1021;
  TSwArchiveList();
  ~TSwArchiveList();
  static uint32_t HashOf(const std::string& Name);
  int32_t Add(std::unique_ptr<TSwArchiveItem> Item);
  void Clear();
  void Delete(int32_t Index);
  TSwArchiveItem* Items(int32_t Index) const { return FList.at(size_t(Index)).get(); }
  int32_t Count() const { return int32_t(FList.size()); }
  // Some entry not to be deleted has exactly this name (GetDiskName).
  bool HasLiveName(const std::string& Name) const { return FindLiveName(Name) != nullptr; }
  // That entry, or nullptr.
  TSwArchiveItem* FindLiveName(const std::string& Name) const;
  // Files an entry whose name changed under its new name.
  void Rehash(TSwArchiveItem* Item);

private:
  bool Unlink(TSwArchiveItem* Item, uint32_t Bucket);

  std::vector<std::unique_ptr<TSwArchiveItem>> FList;
  std::vector<TSwArchiveItem*> FBuckets;
};

class TSwArchive : public TSwObject {
public:
  // Opens (or creates, with fmCreate) the archive file; EFCreateError /
  // EFOpenError when that fails.
  TSwArchive(const std::string& FileName, uint16_t OpenMode);
  ~TSwArchive() override;

  // --- virtual operations, in the system's slot order ---
  virtual std::unique_ptr<TSwArchiveItem> NewItem(const std::string& FileName) = 0;
  // A new entry for a file the directory listing found, its names exact.
  virtual std::unique_ptr<TSwArchiveItem> NewFoundItem(const TSwFoundFile& Found);
  virtual void ReportItemFailure(TSwArchiveItem* Item, TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                 int32_t ErrorCode);
  virtual void ReportArchiveProgress(uint8_t Progress, bool& Abort);
  virtual void ReportItemProgress(TSwArchiveItem* Item, uint8_t Progress, bool& Abort);
  virtual void AskProcessItem(TSwArchiveItem* Item, TSwProcessType ProcessType, bool& Confirm);
  virtual void AskSave(bool& Confirm);
  virtual void NotifyLoaded();
  virtual void ReportCodecProgress(uint8_t Progress, bool& Abort);
  virtual void NotifySaved();
  virtual void ExtractEntry(int32_t Index, const std::string& NewName) = 0;
  virtual std::string StoredNameOf(const std::string& Name);
  virtual void ReadDirectory() = 0;
  virtual void WriteArchive() = 0;
  virtual void RenameEntry(TSwArchiveItem* Item, const std::string& NewName);

  void AddMatching(const std::string& Mask, uint32_t Attributes);
  void AddEntry(std::unique_ptr<TSwArchiveItem> Item);
  void ExtractIndex(int32_t Index, const std::string& NewName);
  void ExtractMatching(const std::string& Mask);
  void Commit();
  void CommitIfChanged(TSwArchiveItem* Item);
  void ReadAll();
  void EnsureValid() const;
  void BeginWork();
  void EndWork();

  int32_t Count() const { return FItemList.Count(); }
  TSwArchiveItem* Items(int32_t Index) const { return FItemList.Items(Index); }
  const std::string& GetBaseDirectory() const { return FBaseDirectory; }
  // Removes one trailing backslash; ESwNoSuchDirectory for a missing one.
  void SetBaseDirectory(const std::string& Value);
  TSwArchiveStatus GetStatus() const { return FStatus; }
  void SetStatus(TSwArchiveStatus Value) { FStatus = Value; }
  const std::string& GetArchiveName() const { return FArchiveName; }
  uint16_t GetOpenMode() const { return FOpenMode; }
  bool GetIsDirty() const { return FIsDirty; }
  TSwArchiveItem* GetCurrentItem() const { return FCurrentItem; }
  // The text of the error behind the item failure being reported (read it
  // in the item-failure event): the event itself carries only class and
  // code, and a person needs the reason.
  const std::string& ItemFailureText() const { return FItemFailureText; }
  // Reports an item failure with the text of the error that caused it.
  void ReportItemError(TSwArchiveItem* Item, TSwProcessType ProcessType, const std::exception_ptr& Error);
  // The archive's stream; a disk change replaces it through this reference.
  std::unique_ptr<TSwStream>& StreamRef() { return FStream; }
  TSwStream& Stream() { return *FStream; }

  std::string FArchiveName;
  bool FAutoSave = false;
  std::string FBaseDirectory;
  TSwArchiveItem* FCurrentItem = nullptr;
  bool FDOSMode = false;
  TSwExtractOptions FExtractOptions = 0;
  bool FIsDirty = false;
  TSwArchiveList FItemList;
  uint16_t FOpenMode = 0;
  TSwArchiveItemFailureEvent FOnItemFailure;
  TSwArchiveProgressEvent FOnArchiveProgress;
  TSwArchiveItemProgressEvent FOnArchiveItemProgress;
  TSwArchiveItemConfirmEvent FOnConfirmProcessItem;
  TSwConfirmOverwriteEvent FOnConfirmOverwrite;  // installed by the component
  TSwObject* FConfirmOverwriteOwner = nullptr;
  TSwArchiveConfirmEvent FOnConfirmSave;
  TSwArchiveEvent FOnLoad;
  TSwProgressHook FOnProgress;  // the codec progress hook
  TSwArchiveEvent FOnSave;
  // What adding by mask passed over: its Linux path and why. On purpose (a
  // link to a directory, a device, pipe or socket), or Failed: a folder
  // that could not be read, whose files are missing from the backup.
  std::function<void(TSwObject* Sender, const std::string& Path, const std::string& Reason, bool Failed)> FOnSkippedFile;
  // Files the run was asked to add but could not take in (a folder that
  // could not be read, another file under a name already taken); entries
  // whose compression failed are marked failed on their own.
  int32_t FItemsMissed = 0;
  // An item stored with a doubt: its file changed while it was read. The
  // entry holds what was read; the text says what happened.
  std::function<void(TSwObject* Sender, TSwArchiveItem* Item, const std::string& Text)> FOnItemWarning;
  void ReportItemWarning(TSwArchiveItem* Item, const std::string& Text) {
    if (FOnItemWarning) FOnItemWarning(this, Item, Text);
  }
  bool FOwnsStream = true;
  TSwPadLock FPadLock;
  TSwArchiveStatus FStatus = asInvalid;
  TSwStoreOptions FStoreOptions = 0;
  std::unique_ptr<TSwStream> FStream;

  // The Linux path an entry is extracted to: below the base directory, the
  // entry's own name exactly (its UTF-8 form) when NewName is that name,
  // else NewName; only the file name without eoRestorePath. Empty when the
  // name would leave the base directory: absolute, with a drive, with a
  // ".." level, or through a symbolic link or a file on the way.
  std::string ExtractTargetOf(const TSwArchiveItem& Item, const std::string& NewName) const;
  // Folders below the base directory this run has seen to be real folders
  // (not links) or has made itself: a restore of many files looks at each
  // folder once, not once per file and level.
  bool IsKnownDirectory(const std::string& LinuxPath) const { return FKnownDirs.count(LinuxPath) != 0; }
  void AddKnownDirectory(const std::string& LinuxPath) const { FKnownDirs.insert(LinuxPath); }
  // ExtractTargetOf, taking the answer of a call made just before for the
  // same entry and name when there was one (its lstat included).
  std::string CheckedExtractTarget(const TSwArchiveItem& Item, const std::string& NewName) const;
  // What the last ExtractTargetOf found at its target (lstat): false when
  // nothing is there.
  bool LastTargetStat(struct ::stat& St) const;
  // Whether a folder lies on a removable disk, asked once per folder.
  bool IsRemovableDirectory(const std::string& LinuxPath);

protected:
  // Opens the archive on a stream of the caller's (not a file of its own).
  TSwArchive(const std::string& FileName, uint16_t OpenMode, std::unique_ptr<TSwStream> Stream);

  std::string FItemFailureText;
  std::string ExtractTargetCheck(const TSwArchiveItem& Item, const std::string& NewName) const;
  mutable std::set<std::string> FKnownDirs;
  // The base directory as a Linux path, found once (finding it may search
  // for a name in another case), and the last target worked out: the check
  // before an extraction and the extraction itself ask for the same one.
  mutable std::string FMappedBaseFor, FMappedBase;
  mutable const TSwArchiveItem* FLastTargetItem = nullptr;
  mutable std::string FLastTargetName, FLastTarget;
  mutable bool FLastTargetExists = false;
  mutable struct ::stat FLastTargetStat {};
  std::string FRemovableAsked;
  bool FRemovableAnswer = false;
};

}  // namespace stashwell
