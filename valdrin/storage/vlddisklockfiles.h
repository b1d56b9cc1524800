#pragma once
// Internal files and table locks on a database file: the direct page access
// of the disk page manager as direct-access internal files use it, and the
// host that gives the lock manager a table's locks file.

#include <memory>

#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldlockmanager.h"

namespace valdrin {

class TVldDiskDirectPageAccess final : public TVldDirectPageAccess {
public:
  explicit TVldDiskDirectPageAccess(TVldDiskPageManager& Manager) : Manager(Manager) {}

  TVldPageManager& GetDirectPageManager() override { return Manager; }
  void ReadPageRegion(void* Buffer, int32_t PageNo, int32_t Count, int32_t Offset) override {
    Manager.ReadPageRegion(Buffer, PageNo, Count, Offset);
  }
  void WritePageRegion(const void* Buffer, int32_t PageNo, int32_t Count, int32_t Offset) override {
    Manager.WritePageRegion(Buffer, PageNo, Count, Offset);
  }
  bool LockPageByte(int32_t PageNo, int32_t Offset) override { return Manager.LockPageByte(PageNo, Offset); }
  bool UnlockPageByte(int32_t PageNo, int32_t Offset) override { return Manager.UnlockPageByte(PageNo, Offset); }
  bool IsPageByteLocked(int32_t PageNo, int32_t Offset) override { return Manager.IsPageByteLocked(PageNo, Offset); }
  bool IsPageRegionLocked(int32_t PageNo, int32_t Offset, int32_t Count) override {
    return Manager.IsPageRegionLocked(PageNo, Offset, Count);
  }

private:
  TVldDiskPageManager& Manager;
};

// Locks files are direct-access internal files of page type 7 in the
// database file; an exclusively opened database takes no locks.
class TVldDiskLockFileHost final : public TVldLockFileHost {
public:
  explicit TVldDiskLockFileHost(TVldDiskPageManager& Manager) : Manager(Manager), Access(Manager) {}

  bool GetExclusive() const override { return Manager.GetExclusive(); }
  std::unique_ptr<TVldLockBytesFile> NewLockBytesFile() override {
    return std::make_unique<TVldInternalDBDirectAccessFile>(Access, dptTableLocks);
  }
  TVldDiskDirectPageAccess& GetAccess() { return Access; }

private:
  TVldDiskPageManager& Manager;
  TVldDiskDirectPageAccess Access;
};

}  // namespace valdrin
