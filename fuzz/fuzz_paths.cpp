// Names come from tables, archives and scripts: mapping and matching them
// must never crash, and the helpers must keep their simple promises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view name = all.substr(0, split < all.size() ? split : all.size());
  const std::string_view mask = all.substr(name.size());

  const std::string mapped = platform::MapPath(all);
  if (mapped.find('\\') != std::string::npos || mapped.find("//") != std::string::npos) __builtin_trap();

  if (!platform::SameNameIgnoringCase(name, name)) __builtin_trap();
  if (platform::SameNameIgnoringCase(name, mask) != platform::SameNameIgnoringCase(mask, name)) __builtin_trap();
  if (!platform::MatchesMask(name, "*")) __builtin_trap();
  (void)platform::MatchesMask(name, mask);

  if (platform::ExtractFilePath(all) + platform::ExtractFileName(all) != all) __builtin_trap();
  const std::string ext = platform::ExtractFileExt(all);
  if (platform::ChangeFileExt(all, ext) != all) __builtin_trap();
  (void)platform::ExtractFileDir(all);
  (void)platform::IncludeTrailingPathDelimiter(all);
  return 0;
}
