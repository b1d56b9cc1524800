#pragma once
// Where the page cache puts changed pages it has no room for.
//
// Changes to the committed part of a file stay out of the file until the
// flush (see TBmxStorage): a statement that changes more pages than the
// cache holds would otherwise keep every one of them in memory. The cache
// writes such pages here instead, into a private temporary file that no
// other process sees and that vanishes with its handle, and reads them back
// when a window wants them again or the flush writes them. The database
// files are not touched before the flush, so what they hold, and what a
// crash or an undo leaves, stays as it was.
//
// Slots are the size of the page they hold; a freed slot serves the next
// page of its size, and the file is cut to nothing once no slot is in use.
// Not thread-safe: the page manager calls it under its lock.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace brenmox {

class TBmxPageSpill {
public:
  // The offset of a slot of `size` bytes, -1 when the file cannot be made.
  // Slots taken one after another at the end of the file lie one after
  // another, so that neighbours can be written and read in one call.
  int64_t Take(int32_t size);
  // Gives a slot back.
  void Give(int64_t offset, int32_t size);
  // Whole transfers only: false when fewer bytes moved.
  bool Write(int64_t offset, const void* bytes, int32_t count);
  bool Read(int64_t offset, void* bytes, int32_t count);
  // Slots in use, and the bytes the file holds (for tests).
  int64_t GetSlotsInUse() const { return InUse; }
  int64_t GetFileBytes() const { return End; }

private:
  platform::File File;
  bool Failed = false;  // the file could not be made: nothing is spilled
  int64_t End = 0;
  int64_t InUse = 0;
  std::unordered_map<int32_t, std::vector<int64_t>> Free;  // by slot size
};

}  // namespace brenmox
