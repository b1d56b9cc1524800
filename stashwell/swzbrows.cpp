/*
 * Opens a ZIP archive read-only by file name and relays what happens in it to the handlers its
 * owner has set. SetFileName drives the sequence: the previous archive is committed and freed, the
 * new one created, then wired, and only then read, so that callbacks and base directory are in
 * place before ReadAll runs. The archive's callbacks go through the virtual Pass methods, which a
 * derived class can override, and these put the component in place of the archive as sender.
 */
#include "stashwell/swzbrows.h"

#include "stashwell/swplatform.h"

namespace stashwell {

TSwCustomZipBrowser::TSwCustomZipBrowser() = default;

// Destroying the component frees the archive without writing it.
TSwCustomZipBrowser::~TSwCustomZipBrowser() = default;

void TSwCustomZipBrowser::PassItemProgress(TSwObject*, TSwArchiveItem* Item, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (OnArchiveItemProgress) OnArchiveItemProgress(this, Item, Progress, Abort);
}

void TSwCustomZipBrowser::PassArchiveProgress(TSwObject*, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (OnArchiveProgress) OnArchiveProgress(this, Progress, Abort);
}

void TSwCustomZipBrowser::SignalChange() {
  if (OnChange) OnChange(this);
}

void TSwCustomZipBrowser::PassConfirmItem(TSwObject*, TSwArchiveItem* Item, TSwProcessType ProcessType,
                                          bool& Confirm) {
  // Set before the handler is asked, so an item is processed when no handler is set or the handler
  // leaves Confirm alone.
  Confirm = true;
  if (OnConfirmProcessItem) OnConfirmProcessItem(this, Item, ProcessType, Confirm);
}

void TSwCustomZipBrowser::PassLoaded(TSwObject*) {
  if (OnLoad) OnLoad(this);
}

void TSwCustomZipBrowser::PassItemFailure(TSwObject*, TSwArchiveItem* Item, TSwProcessType ProcessType,
                                          TSwErrorClass ErrorClass, int32_t ErrorCode) {
  if (OnProcessItemFailure) OnProcessItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

// Needs a non-null FArchive and must run again for each new one. The lambdas hold a bare this, so
// the archive must not outlive the component.
void TSwCustomZipBrowser::WireArchive() {
  TSwZipArchive& a = *FArchive;
  a.FOnArchiveProgress = [this](TSwObject* s, uint8_t p, bool& abort) { PassArchiveProgress(s, p, abort); };
  a.FOnArchiveItemProgress = [this](TSwObject* s, TSwArchiveItem* i, uint8_t p, bool& abort) {
    PassItemProgress(s, i, p, abort);
  };
  a.FOnConfirmProcessItem = [this](TSwObject* s, TSwArchiveItem* i, TSwProcessType t, bool& c) {
    PassConfirmItem(s, i, t, c);
  };
  a.FOnLoad = [this](TSwObject* s) { PassLoaded(s); };
  a.FOnItemFailure = [this](TSwObject* s, TSwArchiveItem* i, TSwProcessType t, TSwErrorClass c, int32_t e) {
    PassItemFailure(s, i, t, c, e);
  };
  // The two disk handlers are copied, not looked up at each event, so a later change reaches an
  // open archive only through their setters.
  a.FOnRequestLastDisk = OnRequestLastDisk;
  a.FOnRequestNthDisk = OnRequestNthDisk;
  a.SetBaseDirectory(FBaseDirectory);
  // Read back so that GetBaseDirectory gives the path in the form the archive holds it.
  FBaseDirectory = a.GetBaseDirectory();
}

void TSwCustomZipBrowser::CloseArchive() {
  if (!FArchive) return;
  try {
    FArchive->Commit();
  } catch (...) {
    // The archive is being closed; a failed last write cannot be reported
    // to anyone who could still act on it.
  }
  // Reached after a failed commit too, so FArchive is null whichever way the commit went.
  FArchive.reset();
}

void TSwCustomZipBrowser::SetFileName(const std::string& Value) {
  FFileName = Value;
  if (FLoading) return;
  CloseArchive();
  if (!Value.empty()) {
    FArchive = std::make_unique<TSwZipArchive>(Value, fmOpenRead | fmShareDenyNone);
    WireArchive();
    FArchive->ReadAll();
  }
  SignalChange();
}

void TSwCustomZipBrowser::SetBaseDirectory(const std::string& Value) {
  if (FArchive) {
    FArchive->SetBaseDirectory(Value);
    FBaseDirectory = FArchive->GetBaseDirectory();
  } else {
    // Kept as given until WireArchive hands it to the next archive.
    FBaseDirectory = Value;
  }
}

void TSwCustomZipBrowser::Detach() {
  // The call is virtual, so a derived SetFileName does the closing. While FLoading is true only
  // the name is cleared.
  if (!FFileName.empty()) SetFileName(std::string());
}

void TSwCustomZipBrowser::Loaded() { SignalChange(); }

void TSwCustomZipBrowser::SetOnRequestLastDisk(TSwRequestDiskEvent Value) {
  OnRequestLastDisk = std::move(Value);
  if (FArchive) FArchive->FOnRequestLastDisk = OnRequestLastDisk;
}

void TSwCustomZipBrowser::SetOnRequestNthDisk(TSwRequestNthDiskEvent Value) {
  OnRequestNthDisk = std::move(Value);
  if (FArchive) FArchive->FOnRequestNthDisk = OnRequestNthDisk;
}

}  // namespace stashwell
