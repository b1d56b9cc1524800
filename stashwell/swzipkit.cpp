/*
 * Adds extraction, overwrite confirmation and password requests to the zipper layer. Settings are
 * kept in the component and copied into each archive by WireArchive, while their setters also
 * update one that is already open. Extraction itself is done by ExtractEntryData, which the
 * archive receives as a function.
 */
#include "stashwell/swzipkit.h"

#include "stashwell/swunzprc.h"

namespace stashwell {

TSwCustomZipKit::TSwCustomZipKit() = default;

void TSwCustomZipKit::PassConfirmOverwrite(std::string& Name, bool& Confirm) {
  Confirm = true;
  if (OnConfirmOverwrite) OnConfirmOverwrite(Name, Confirm);
}

void TSwCustomZipKit::PassNeedPassword(TSwObject*, std::string& NewPassword) {
  if (!OnNeedPassword) return;
  OnNeedPassword(this, NewPassword);
  // The answer becomes the component's password and the open archive's, so it also holds for later
  // entries and for archives opened afterwards.
  SetPassword(NewPassword);
}

void TSwCustomZipKit::WireArchive() {
  // The inherited wiring comes first; the kit's own callbacks are then added to the same archive.
  TSwCustomZipper::WireArchive();
  TSwZipArchive& a = *FArchive;
  a.FExtractOptions = FExtractOptions;
  a.FOnConfirmOverwrite = [this](std::string& n, bool& c) { PassConfirmOverwrite(n, c); };
  a.FConfirmOverwriteOwner = this;
  a.FOnNeedPassword = [this](TSwObject* s, std::string& p) { PassNeedPassword(s, p); };
  a.FPasswordOwner = this;
  a.FPassword = FPassword;
  a.FPasswordRetries = FPasswordRetries;
  a.FExtractHelper = ExtractEntryData;
}

void TSwCustomZipKit::ExtractMatching(const std::string& Mask) {
  if (!FArchive) throw ESwNoArchive();
  FArchive->ExtractMatching(Mask);
}

void TSwCustomZipKit::SetExtractOptions(TSwExtractOptions Value) {
  FExtractOptions = Value;
  if (FArchive) FArchive->FExtractOptions = Value;
}

void TSwCustomZipKit::SetPasswordRetries(uint8_t Value) {
  FPasswordRetries = Value;
  if (FArchive) FArchive->FPasswordRetries = Value;
}

}  // namespace stashwell
