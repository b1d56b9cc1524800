// Reads a redo log, a lock file and a record-move file made of arbitrary
// bytes: each must be walked, used or refused with the engine's error, never
// read outside its data or trusted into a wrong length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/clock.h"

namespace {

void Put(brenmox::TMrvMemoryFileSystem& fs, const std::string& name, const uint8_t* data, size_t size) {
  const int32_t h = fs.CreateFile(name);
  if (h < 0) return;
  if (size > 0) fs.FileWrite(h, 0, data, int32_t(size));
  fs.CloseFile(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 3) return 0;
  // Pauses between lock tries cost no time.
  static platform::ManualClock clock;
  static platform::ClockScope scope(clock);

  const int32_t recordSize = data[0] % 48 + 1;
  const uint8_t* rest = data + 3;
  const size_t restSize = size - 3;
  const size_t split = std::min<size_t>(restSize, size_t(data[1] | (data[2] << 8)));
  {
    TMrvMemoryFileSystem fs;
    fs.ForcePath("\\fz");
    Put(fs, "\\fz\\t.tra", rest, split);
    Put(fs, "\\fz\\t.net", rest + split, restSize - split);
    Put(fs, "\\fz\\t.mov", rest, std::min<size_t>(split, 20));

    try {
      TBmxRedoLog log(fs, "\\fz\\t", false, recordSize);
      if (log.Open() == 0) {
        for (int i = 0; i < 100000 && log.ReadPriorAction(); ++i) {
        }
        log.LogInsert(1);
        log.ReadPriorAction();
      }
    } catch (const EBmxEngine&) {
    }

    try {
      TBmxLockFile lockFile(fs);
      lockFile.SetConnection(42, 0, "fuzz");
      lockFile.SetOnHijack([] { return true; });
      lockFile.LogIn("\\fz\\t", false);
      lockFile.LockTable(tltNone, tltRead, true);
      lockFile.LockTable(tltRead, tltWrite, true);
      lockFile.LockRecord(3);
      lockFile.SwitchRecordLock(3, 4);
      TBmxTableUsage usage;
      lockFile.GetLockInfo(usage);
      lockFile.AddRecordMove(2, 1);
      int32_t former = 0, deleted = 0;
      lockFile.ReadRecordMove(former, deleted);
      lockFile.CheckUpdate();
      lockFile.UnlockTable(lockFile.GetHeldLock(), tltNone);
      lockFile.TakeOver();
      lockFile.LogOut();
    } catch (const EBmxEngine&) {
    }
  }
  TMrvMemoryFileSystem().Clear();
  return 0;
}
