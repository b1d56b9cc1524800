/*
 * Opens archives for writing, adds files by mask and commits the result. The component keeps its
 * own copy of each setting, so a setting can be made before any archive exists: WireArchive copies
 * them all into a new archive, and each setter also passes its value to an open one. SetFileName
 * and NewArchive both close the previous archive before they create the next.
 */
#include "stashwell/swzipper.h"

#include "stashwell/swplatform.h"
#include "stashwell/swzipprc.h"

namespace stashwell {

TSwCustomZipper::TSwCustomZipper() = default;

void TSwCustomZipper::PassConfirmSave(TSwObject*, bool& Confirm) {
  Confirm = true;
  if (OnConfirmSave) OnConfirmSave(this, Confirm);
}

void TSwCustomZipper::PassSaved(TSwObject*) {
  if (OnSave) OnSave(this);
}

void TSwCustomZipper::WireArchive() {
  TSwCustomZipBrowser::WireArchive();
  TSwZipArchive& a = *FArchive;
  a.FAutoSave = FAutoSave;
  a.FCompressionMethodToUse = FCompressionMethodToUse;
  a.FDeflationOption = FDeflationOption;
  a.FDOSMode = FDOSMode;
  a.FOnConfirmSave = [this](TSwObject* s, bool& c) { PassConfirmSave(s, c); };
  // Copied as it stands now, unlike OnSave, which PassSaved looks up at each event;
  // SetOnRequestBlankDisk renews the copy.
  a.FOnRequestBlankDisk = OnRequestBlankDisk;
  a.FOnSave = [this](TSwObject* s) { PassSaved(s); };
  a.FPassword = FPassword;
  a.FStoreOptions = FStoreOptions;
  // InsertEntryData supplies an entry's data: it reads the file, compresses and perhaps encrypts
  // it, and fills in the item's sizes and CRC.
  a.FInsertHelper = InsertEntryData;
  a.FOnItemWarning = [this](TSwObject*, TSwArchiveItem* item, const std::string& text) {
    if (OnItemWarning) OnItemWarning(this, item, text);
  };
  a.FOnSkippedFile = [this](TSwObject*, const std::string& path, const std::string& reason, bool failed) {
    if (OnSkippedFile) OnSkippedFile(this, path, reason, failed);
  };
}

void TSwCustomZipper::SetFileName(const std::string& Value) {
  FFileName = Value;
  if (FLoading) return;
  CloseArchive();
  if (!Value.empty()) {
    if (platform::Volumes().FileExists(swplatform::MapPath(Value))) {
      try {
        FArchive = std::make_unique<TSwZipArchive>(Value, fmOpenReadWrite | fmShareDenyWrite);
      } catch (const EFOpenError&) {
        FArchive = std::make_unique<TSwZipArchive>(Value, fmOpenRead | fmShareDenyWrite);
      }
      // Wired before ReadAll so that OnLoad and the disk requests can already reach the owner
      // while the directory is read.
      WireArchive();
      FArchive->ReadAll();
    } else {
      FArchive = std::make_unique<TSwZipArchive>(Value, fmCreate);
      // A created archive has no directory yet, so ReadAll is left out here.
      WireArchive();
    }
  }
  SignalChange();
}

void TSwCustomZipper::NewArchive(const std::string& Value) {
  FFileName = Value;
  if (FLoading) return;
  // Closing commits the old archive's pending changes and must come before the deletion below,
  // since Value may name that same file.
  CloseArchive();
  if (TSwZipArchive::IsRemovablePath(Value)) {
    platform::Volumes().DeleteFile(swplatform::MapPath(Value));
    FArchive = std::make_unique<TSwZipArchive>(Value, fmCreate);
  } else {
    FArchive = TSwZipArchive::CreateReplacing(Value);
  }
  WireArchive();
  SignalChange();
}

void TSwCustomZipper::AddMatching(const std::string& Mask, uint32_t Attributes) {
  // Adding without an archive raises an exception, whereas Commit below then simply does nothing.
  if (!FArchive) throw ESwNoArchive();
  FArchive->AddMatching(Mask, Attributes);
  SignalChange();
}

void TSwCustomZipper::Commit() {
  if (!FArchive) return;
  // An error here reaches the caller and no change is signalled, while CloseArchive swallows
  // errors of the same call.
  FArchive->Commit();
  SignalChange();
}

void TSwCustomZipper::SetAutoSave(bool Value) {
  FAutoSave = Value;
  if (FArchive) FArchive->FAutoSave = Value;
}

void TSwCustomZipper::SetCompressionMethodToUse(TSwZipSupportedMethod Value) {
  FCompressionMethodToUse = Value;
  if (FArchive) FArchive->FCompressionMethodToUse = Value;
}

void TSwCustomZipper::SetDeflationOption(TSwZipDeflationOption Value) {
  FDeflationOption = Value;
  if (FArchive) FArchive->FDeflationOption = Value;
}

void TSwCustomZipper::SetDOSMode(bool Value) {
  FDOSMode = Value;
  if (FArchive) FArchive->FDOSMode = Value;
}

// The kit's PassNeedPassword also ends here, so a password typed during extraction later encrypts
// added files as well.
void TSwCustomZipper::SetPassword(const std::string& Value) {
  FPassword = Value;
  if (FArchive) FArchive->FPassword = Value;
}

void TSwCustomZipper::SetStoreOptions(TSwStoreOptions Value) {
  FStoreOptions = Value;
  if (FArchive) FArchive->FStoreOptions = Value;
}

void TSwCustomZipper::SetOnRequestBlankDisk(TSwRequestDiskEvent Value) {
  OnRequestBlankDisk = std::move(Value);
  if (FArchive) FArchive->FOnRequestBlankDisk = OnRequestBlankDisk;
}

}  // namespace stashwell
