/*
 * Supplies the fallback behaviour of the language interface and the process-wide slot holding the
 * installed implementation. While the slot is null, callers get a shared default object whose
 * calls answer BmxJobNotInstalled.
 */
#include "brenmox/access/bmxjobintf.h"

#include <atomic>

namespace brenmox {

TBmxJobInterface::~TBmxJobInterface() = default;

int32_t TBmxJobInterface::Solve(int16_t, int16_t, const std::vector<int16_t>&, const void*, void*, int32_t& ResultLength,
                                bool& NullFlag) {
  // The outputs are set even on failure, so a caller does not read a stale length or null flag.
  ResultLength = 0;
  NullFlag = false;
  return BmxJobNotInstalled;
}

int32_t TBmxJobInterface::EvalCondition(int16_t, int16_t, const std::vector<int16_t>&, const void*) {
  return BmxJobNotInstalled;
}

int32_t TBmxJobInterface::ExecMacro(int16_t, int16_t, const std::vector<int16_t>&, const std::u16string&, int16_t,
                                    const std::vector<platform::Variant>*, std::vector<platform::Variant>*) {
  return BmxJobNotInstalled;
}

int32_t TBmxJobInterface::LoadProgram(int16_t, const std::string&) { return BmxJobNotInstalled; }

int32_t TBmxJobInterface::GetObjectClassId(int16_t, int32_t) { return BmxJobNotInstalled; }

int32_t TBmxJobInterface::SetAccessibleUnits(int16_t, const std::string&) { return BmxJobNotInstalled; }

void TBmxJobInterface::SessionEnds(int16_t) noexcept {}

namespace {
TBmxJobInterface& DefaultJobInterface() {
  static TBmxJobInterface instance;
  return instance;
}
std::atomic<TBmxJobInterface*> InstalledJobInterface{nullptr};
}  // namespace

// The pointer is loaded once, so the test and the dereference see the same value even if another
// thread swaps it in between.
TBmxJobInterface& BmxJobInterface() {
  TBmxJobInterface* installed = InstalledJobInterface.load();
  return installed ? *installed : DefaultJobInterface();
}

// Gives nullptr when the default was in use, so the answer can be passed back later to restore the
// earlier state.
TBmxJobInterface* SetBmxJobInterface(TBmxJobInterface* Interface) {
  return InstalledJobInterface.exchange(Interface);
}

}  // namespace brenmox
