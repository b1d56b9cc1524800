// Names come from tables, archives and scripts: mapping and matching them
// must never crash, and the helpers must keep their simple promises. Names
// are also resolved on a small tree of our own (a drive letter on a scratch
// directory, with case twins and a deep chain of directories): a name with
// a NUL byte or beyond the kernel's length is refused, and any other stays
// under the drive's root with each component matching its spelling.

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"

namespace {

std::string gRoot;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gRoot, ignored);
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tess-fuzz-paths-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  gRoot = std::filesystem::canonical(pattern).string();
  atexit(RemoveRoot);
  std::filesystem::create_directories(gRoot + "/Dir/Sub");
  std::filesystem::create_directories(gRoot + "/Twin");
  std::filesystem::create_directories(gRoot + "/TWIN");
  std::string chain = gRoot;
  for (int i = 0; i < 64; ++i) chain += "/A";
  std::filesystem::create_directories(chain);
  setenv("TESSARINE_DRIVE_F", gRoot.c_str(), 1);
  return 0;
}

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

  // On the drive: only lookups, nothing is created.
  const std::string onDrive = "F:\\" + std::string(all);
  platform::ResolvedPath resolved;
  const bool accepted = platform::MapAndResolveName(onDrive, resolved);
  if (all.find('\0') != std::string_view::npos) {
    if (accepted || platform::GetLastError() != platform::ERROR_INVALID_NAME) __builtin_trap();
    if (platform::FileExists(onDrive) || platform::GetLastError() != platform::ERROR_INVALID_NAME) __builtin_trap();
    return 0;
  }
  const std::string driveMapped = platform::MapPath(onDrive);
  if (driveMapped.size() >= PATH_MAX) {
    if (accepted || platform::GetLastError() != platform::ERROR_FILENAME_EXCED_RANGE) __builtin_trap();
    return 0;
  }
  if (!accepted) return 0;  // resolved longer than the kernel takes
  if (resolved.Path.compare(0, gRoot.size(), gRoot) != 0) __builtin_trap();
  const auto given = Components(driveMapped);
  const auto found = Components(resolved.Path);
  if (given.size() != found.size()) __builtin_trap();
  for (size_t i = 0; i < given.size(); ++i) {
    if (!platform::SameNameIgnoringCase(given[i], found[i])) __builtin_trap();
  }
  (void)platform::DirectoryExists(onDrive);
  return 0;
}
