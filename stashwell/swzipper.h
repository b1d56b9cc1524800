#pragma once
// The zipper layer of the ZIP component: settings for compression and
// storing, adding files by mask, and writing the archive.

#include "stashwell/swzbrows.h"

namespace stashwell {

class TSwCustomZipper : public TSwCustomZipBrowser {
public:
  TSwCustomZipper();

  // An existing file is opened for reading and writing (for reading only
  // when writing is refused, so that a write-protected archive can still
  // be read) and its directory read; a missing one is created empty at once.
  void SetFileName(const std::string& Value) override;
  // Starts a new, empty archive under Value. On a removable disk the old
  // file is deleted at once, since the archive is written straight onto
  // the disk; elsewhere an old file stays as it is until the new archive
  // has been written in full and takes its place.
  void NewArchive(const std::string& Value);
  // ESwNoArchive when no archive is open.
  void AddMatching(const std::string& Mask, uint32_t Attributes);
  void Commit();

  void SetAutoSave(bool Value);
  bool GetAutoSave() const { return FAutoSave; }
  void SetCompressionMethodToUse(TSwZipSupportedMethod Value);
  TSwZipSupportedMethod GetCompressionMethodToUse() const { return FCompressionMethodToUse; }
  void SetDeflationOption(TSwZipDeflationOption Value);
  TSwZipDeflationOption GetDeflationOption() const { return FDeflationOption; }
  void SetDOSMode(bool Value);
  bool GetDOSMode() const { return FDOSMode; }
  void SetPassword(const std::string& Value);
  const std::string& GetPassword() const { return FPassword; }
  void SetStoreOptions(TSwStoreOptions Value);
  TSwStoreOptions GetStoreOptions() const { return FStoreOptions; }
  void SetOnRequestBlankDisk(TSwRequestDiskEvent Value);

  TSwArchiveConfirmEvent OnConfirmSave;
  TSwArchiveEvent OnSave;
  TSwRequestDiskEvent OnRequestBlankDisk;
  // What adding by mask passed over: its Linux path and why; Failed for a
  // folder that could not be read (see TSwArchive::FOnSkippedFile).
  std::function<void(TSwObject* Sender, const std::string& Path, const std::string& Reason, bool Failed)> OnSkippedFile;
  // A file stored with a doubt (it changed while it was read).
  std::function<void(TSwObject* Sender, TSwArchiveItem* Item, const std::string& Text)> OnItemWarning;

protected:
  void WireArchive() override;
  virtual void PassConfirmSave(TSwObject* Sender, bool& Confirm);
  virtual void PassSaved(TSwObject* Sender);

  bool FAutoSave = false;
  TSwZipSupportedMethod FCompressionMethodToUse = smBestMethod;
  TSwZipDeflationOption FDeflationOption = doNormal;
  bool FDOSMode = false;
  std::string FPassword;
  TSwStoreOptions FStoreOptions = soStripDrive | soRemoveDots;
};

}  // namespace stashwell
