#pragma once
// The kit layer of the ZIP component (extraction, overwrite confirmation,
// passwords) and TSwZipKit, the component the window holds.

#include "stashwell/swzipper.h"

namespace stashwell {

class TSwCustomZipKit : public TSwCustomZipper {
public:
  TSwCustomZipKit();

  // ESwNoArchive when no archive is open.
  void ExtractMatching(const std::string& Mask);

  void SetExtractOptions(TSwExtractOptions Value);
  TSwExtractOptions GetExtractOptions() const { return FExtractOptions; }
  void SetPasswordRetries(uint8_t Value);
  uint8_t GetPasswordRetries() const { return FPasswordRetries; }

  TSwConfirmOverwriteEvent OnConfirmOverwrite;
  TSwNeedPasswordEvent OnNeedPassword;

protected:
  void WireArchive() override;
  virtual void PassConfirmOverwrite(std::string& Name, bool& Confirm);
  virtual void PassNeedPassword(TSwObject* Sender, std::string& NewPassword);

  TSwExtractOptions FExtractOptions = 0;
  uint8_t FPasswordRetries = 3;
};

class TSwZipKit : public TSwCustomZipKit {};

}  // namespace stashwell
