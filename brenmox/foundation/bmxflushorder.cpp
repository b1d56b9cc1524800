#include "brenmox/foundation/bmxflushorder.h"

#include "brenmox/foundation/mrvfilesystem.h"

namespace brenmox {

bool TBmxFlushOrder::Written(TMrvFileSystem& fs, int32_t handle) const { return !Forces || fs.FlushFile(handle); }

bool TBmxFlushOrder::NameChanged(TMrvFileSystem& fs, std::string_view name) const {
  return !Forces || fs.FlushDirectory(name);
}

}  // namespace brenmox
