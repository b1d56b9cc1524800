// Small system operations behind words of several groups: SubPath, the
// current directory of a drive, the program's parameters, the keyboard
// probe.

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "brenmox/expr/bmxfunctions_internal.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

std::u16string EasySubPath(std::u16string_view whole, std::u16string_view part) {
  if (part.empty() || whole.find(part) == std::u16string_view::npos) return std::u16string(whole);
  return std::u16string(whole.substr(part.size()));
}

std::u16string KeyboardProbe(std::u16string_view) { return {}; }

std::u16string EasyGetDir(int64_t drive) {
  if (drive == 0) {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) return {};
    return platform::Utf8ToWide(buffer);
  }
  if (drive < 1 || drive > 26) return {};
  // A drive's current directory is its root: the platform keeps only the
  // process's own current directory.
  const std::string root = {char('A' + drive - 1), ':', '\\'};
  return platform::AnsiToWide(root);
}

std::u16string ProgramParameter(int64_t index) {
  if (index < 0 || index > INT32_MAX) return {};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (int64_t i = 0; start < all.size(); ++i) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (i == index) return platform::Utf8ToWide(std::string_view(all).substr(start, end - start));
    start = end + 1;
  }
  return {};
}

}  // namespace brenmox::bmxfunctions
