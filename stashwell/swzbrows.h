#pragma once
// The ZIP component in three layers. The browser layer opens an archive by
// file name and passes the archive's events on to the component's owner;
// the zipper (swzipper) adds writing; the kit (swzipkit) adds extraction,
// overwrite confirmation and passwords.

#include <memory>
#include <string>

#include "stashwell/swziptyp.h"

namespace stashwell {

class TSwCustomZipBrowser : public TSwBaseComponent {
public:
  TSwCustomZipBrowser();
  ~TSwCustomZipBrowser() override;

  // Setting it opens (or creates) the archive; see the zipper's form.
  virtual void SetFileName(const std::string& Value);
  const std::string& GetFileName() const { return FFileName; }
  void SetBaseDirectory(const std::string& Value);
  const std::string& GetBaseDirectory() const { return FBaseDirectory; }
  // Closes the archive, writing its changes first (errors of that write are
  // swallowed).
  void Detach();
  TSwZipArchive* Archive() const { return FArchive.get(); }
  const std::string& GetVersion() const { return FVersion; }
  void SetVersion(const std::string&) {}
  // The end of loading a form: signals a change.
  void Loaded();

  void SetOnRequestLastDisk(TSwRequestDiskEvent Value);
  void SetOnRequestNthDisk(TSwRequestNthDiskEvent Value);

  TSwArchiveProgressEvent OnArchiveProgress;
  TSwArchiveItemProgressEvent OnArchiveItemProgress;
  TSwArchiveEvent OnChange;
  TSwArchiveItemConfirmEvent OnConfirmProcessItem;
  TSwArchiveEvent OnLoad;
  TSwArchiveItemFailureEvent OnProcessItemFailure;
  TSwRequestDiskEvent OnRequestLastDisk;
  TSwRequestNthDiskEvent OnRequestNthDisk;

  // While true (a form being loaded), setting FileName only stores it.
  bool FLoading = false;

protected:
  virtual void PassItemProgress(TSwObject* Sender, TSwArchiveItem* Item, uint8_t Progress, bool& Abort);
  virtual void PassArchiveProgress(TSwObject* Sender, uint8_t Progress, bool& Abort);
  virtual void SignalChange();
  virtual void PassConfirmItem(TSwObject* Sender, TSwArchiveItem* Item, TSwProcessType ProcessType, bool& Confirm);
  virtual void PassLoaded(TSwObject* Sender);
  virtual void PassItemFailure(TSwObject* Sender, TSwArchiveItem* Item, TSwProcessType ProcessType,
                               TSwErrorClass ErrorClass, int32_t ErrorCode);
  virtual void WireArchive();
  // Commits (errors ignored) and frees an open archive.
  void CloseArchive();

  std::unique_ptr<TSwZipArchive> FArchive;
  std::string FFileName;
  std::string FBaseDirectory;
  std::string FVersion = "1.09";
};

}  // namespace stashwell
