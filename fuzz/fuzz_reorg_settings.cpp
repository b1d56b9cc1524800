// The settings file is text anyone may edit: reading it must never crash,
// and what it accepts must keep its promises (a key read once, the values
// taken whole, a rejected file changing nothing).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reorganisation/rsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  reorganisation::TReorgSettings before;
  before.SettingsPassword = u"before-1";
  before.NetLogInPassword = u"before-2";
  reorganisation::TReorgSettings settings = before;
  std::string error;
  const bool ok = reorganisation::ParseReorgSettings(text, settings, error);
  if (!ok) {
    if (error.empty()) std::abort();
    if (settings.SettingsPassword != before.SettingsPassword || settings.NetLogInPassword != before.NetLogInPassword)
      std::abort();
    return 0;
  }
  if (!error.empty()) std::abort();
  // Parsing what was accepted once more gives the same result.
  reorganisation::TReorgSettings again = before;
  if (!reorganisation::ParseReorgSettings(text, again, error) || again.SettingsPassword != settings.SettingsPassword ||
      again.NetLogInPassword != settings.NetLogInPassword)
    std::abort();
  return 0;
}
