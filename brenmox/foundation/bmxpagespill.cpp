/*
 * Hands out byte ranges of one temporary file, which the first request creates. A freed slot of
 * exactly the wanted size is used again before the file grows at End, and when the last slot comes
 * back the bookkeeping and the file start over from zero.
 */
#include "brenmox/foundation/bmxpagespill.h"

#include "platform/tempfiles.h"

namespace brenmox {

int64_t TBmxPageSpill::Take(int32_t size) {
  if (size <= 0 || Failed) return -1;
  if (!File.IsOpen()) {
    File = platform::CreateTempFile("bmxspill", ".tmp", true);
    if (!File.IsOpen()) {
      Failed = true;
      return -1;
    }
    File.StopAccessTimeUpdates();
  }
  ++InUse;
  if (auto found = Free.find(size); found != Free.end() && !found->second.empty()) {
    const int64_t offset = found->second.back();
    found->second.pop_back();
    return offset;
  }
  const int64_t offset = End;
  End += size;
  return offset;
}

void TBmxPageSpill::Give(int64_t offset, int32_t size) {
  if (offset < 0 || InUse <= 0) return;
  if (--InUse == 0) {
    // Nothing spilled any more (a flush or an undo took it all): the disk
    // space goes back at once.
    Free.clear();
    End = 0;
    File.SetSize(0);
    return;
  }
  // Filed under its exact size: a freed 8192-byte slot never serves a request for 4096.
  Free[size].push_back(offset);
}

bool TBmxPageSpill::Write(int64_t offset, const void* bytes, int32_t count) {
  return File.IsOpen() && File.WriteAt(offset, bytes, size_t(count)) == count;
}

bool TBmxPageSpill::Read(int64_t offset, void* bytes, int32_t count) {
  return File.IsOpen() && File.ReadAt(offset, bytes, size_t(count)) == count;
}

}  // namespace brenmox
