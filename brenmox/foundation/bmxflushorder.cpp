/*
 * Carries out the forcing steps of a change through the file system object. When Forces is off,
 * each step answers true without touching a file; otherwise the first step that fails ends the
 * work with false.
 */
#include "brenmox/foundation/bmxflushorder.h"

#include <algorithm>

#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/paths.h"

namespace brenmox {

bool TBmxFlushOrder::Written(TMrvFileSystem& fs, int32_t handle) const { return !Forces || fs.FlushFile(handle); }

bool TBmxFlushOrder::NameChanged(TMrvFileSystem& fs, std::string_view name) const {
  return !Forces || fs.FlushDirectory(name);
}

bool TBmxFlushOrder::CreatedFiles(TMrvFileSystem& fs, const std::vector<std::string>& names) const {
  if (!Forces) return true;
  std::vector<std::string> directories;
  for (const std::string& name : names) {
    // Opened without denying others, since a file may still be open for writing elsewhere.
    const int32_t handle = fs.OpenFile(name, fmOpenRead | fmShareDenyNone);
    if (handle < 0) return false;
    const bool written = Written(fs, handle);
    fs.CloseFile(handle);
    if (!written) return false;
  }
  // Runs only after all files' bytes are forced, so no directory is forced ahead of the contents
  // it names.
  for (const std::string& name : names) {
    const std::string directory = platform::ExtractFilePath(name);
    if (std::find(directories.begin(), directories.end(), directory) != directories.end()) continue;
    directories.push_back(directory);
    if (!NameChanged(fs, name)) return false;
  }
  return true;
}

}  // namespace brenmox
