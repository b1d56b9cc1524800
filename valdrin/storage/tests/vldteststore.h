/*
 * Lets the page cache, the free-space maps and direct page access all work on one temporary file
 * through a single object. Cached pages reach the file through InternalReadPage and
 * InternalWritePage, while region and raw calls go straight to the file and bypass the cache. The
 * page count and last used page are kept twice, as a stored pair and a working image, so a test
 * can tell a saved header from one still being changed. Open has to run before pages are added or
 * removed, because both go through FreeSpace.
 */
#pragma once
// A database file reduced to what the free-space maps and internal files
// need: pages of a fixed size in a real temporary file (page n at n x page
// size), header fields kept beside it, a header lock that tests can refuse,
// and byte-range locks on page bytes. The disk page manager plays this part
// in the engine.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/tempfiles.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldfreespace.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin::testing {

class TTestPageStore : public TVldPageManager, public TVldFreeSpaceFile, public TVldDirectPageAccess {
public:
  TTestPageStore(uint16_t PageSize, uint16_t PagesPerExtent, int32_t CacheCapacity = 16,
                 int32_t StoredPageCount = 0, int32_t StoredLastUsed = -1)
      : TVldPageManager(CacheCapacity), Extent(PagesPerExtent), StoredCount(StoredPageCount),
        StoredLastUsed(StoredLastUsed), ImageCount(StoredPageCount), ImageLastUsed(StoredLastUsed) {
    SetPageSizes(PageSize, 40);
    File = platform::CreateTempFile("vldstore", ".tmp", false);
    EXPECT_TRUE(File.IsOpen());
  }
  ~TTestPageStore() override {
    // The maps' manager holds a reference to this store, so it goes first, while the file is still
    // open.
    FreeSpace.reset();
    const std::string Path = File.Path();
    File.Close();
    platform::DeleteFile(Path);
  }

  // Creates the maps' manager; separate so that tests can damage the header first.
  TVldDatabaseFreeSpaceManager& Open() {
    // A repeated call builds the new manager before destroying the old one; references returned
    // earlier are then no longer valid.
    FreeSpace = std::make_unique<TVldDatabaseFreeSpaceManager>(*this);
    return *FreeSpace;
  }

  // --- TVldPageManager
  void InternalAddPage(TVldPage* Page) override {
    Page->PageNo = FreeSpace->GetPage();
    Page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t PageNo) override {
    // The released mark goes into the change counter, 4 bytes into the page: with 1024-byte pages,
    // page 3 is marked at 3076. It is written before FreePage gives the number back to the maps.
    uint8_t Counter[4];
    StoreInt32LE(Counter, VldReleasedPageState);
    File.WriteAt(Offset(PageNo) + 4, Counter, 4);
    FreeSpace->FreePage(PageNo);
  }
  bool InternalReadPage(TVldPage* Page) override {
    if (!Page->PageBuffer) Page->AllocPageBuffer();
    ++Reads;
    // A negative number or a short read counts as a released page: the buffer gets that mark and
    // Loaded is not set here.
    if (Page->PageNo < 0 || File.ReadAt(Offset(Page->PageNo), Page->PageBuffer, PageSize) != PageSize) {
      Page->SetChangeCounter(VldReleasedPageState);
      return false;
    }
    Page->Loaded = true;
    return true;
  }
  void InternalWritePage(TVldPage* Page) override {
    int32_t Counter = Page->GetChangeCounter() + 1;
    // 0x7FFFFFFC is the last count reached by adding one; the next write starts again from 0.
    if (Counter >= 0x7FFFFFFD) Counter = 0;
    Page->SetChangeCounter(Counter);
    ASSERT_EQ(File.WriteAt(Offset(Page->PageNo), Page->PageBuffer, PageSize), PageSize);
  }
  TVldPage* GetPage(int32_t Session, int32_t PageNo, bool Synchronize, uint16_t PageType) override {
    if (FreeSpace) FreeSpace->CheckPageNoForSystemPages(PageNo);
    return TVldPageManager::GetPage(Session, PageNo, Synchronize, PageType);
  }
  void RemovePage(int32_t Session, int32_t PageNo) override {
    if (FreeSpace) FreeSpace->CheckPageNoForSystemPages(PageNo);
    TVldPageManager::RemovePage(Session, PageNo);
  }

  // --- TVldFreeSpaceFile
  TVldPageManager& GetFreeSpacePageManager() override { return *this; }
  uint16_t GetPagesPerExtent() override { return Extent; }
  bool LockDBHeader() override {
    // A refusal leaves HeaderDepth as it was, so only a successful lock may be paired with
    // UnlockDBHeader.
    if (RefuseHeaderLock) return false;
    ++HeaderDepth;
    return true;
  }
  void UnlockDBHeader() override { --HeaderDepth; }
  void GetPageCountVariables(bool Reload, int32_t& Count, int32_t& LastUsed) override {
    // Reloading drops an extension not yet saved: with 8 stored, ExtendFile(4) makes the image 12,
    // and a reload returns 8 although the file keeps its added pages.
    if (Reload) {
      ImageCount = StoredCount;
      ImageLastUsed = StoredLastUsed;
    }
    Count = ImageCount;
    LastUsed = ImageLastUsed;
  }
  void SetPageCountVariables(int32_t Count, int32_t LastUsed) override {
    StoredCount = ImageCount = Count;
    StoredLastUsed = ImageLastUsed = LastUsed;
  }
  int32_t ExtendFile(int32_t Count) override {
    EXPECT_TRUE(File.SetSize(File.Size() + int64_t{Count} * PageSize));
    ImageCount += Count;
    return ImageCount;
  }
  bool GetMapsPrivate() override { return PrivateMaps; }
  int32_t TruncateFile(int32_t Count) override {
    ImageCount -= Count;
    EXPECT_TRUE(File.SetSize(File.Size() - int64_t{Count} * PageSize));
    // Unlike ExtendFile, cutting the file saves the image at once, so the stored count does not go
    // on naming the pages cut off.
    StoredCount = ImageCount;
    StoredLastUsed = ImageLastUsed;
    return ImageCount;
  }

  // --- TVldDirectPageAccess
  TVldPageManager& GetDirectPageManager() override { return *this; }
  void ReadPageRegion(void* Buffer, int32_t PageNo, int32_t Count, int32_t At) override {
    if (At < 0 || Count < 0 || At + Count > PageSize)
      throw EVldException(10476, "Error - invalid page offset = %d, page size = %d",
                          {int64_t{At} + Count, int64_t{PageSize}});
    // Bytes past the end of the file therefore read as zeros.
    std::memset(Buffer, 0, static_cast<size_t>(Count));
    File.ReadAt(Offset(PageNo) + At, Buffer, static_cast<size_t>(Count));
  }
  void WritePageRegion(const void* Buffer, int32_t PageNo, int32_t Count, int32_t At) override {
    if (At < 0 || Count < 0 || At + Count > PageSize)
      throw EVldException(10477, "Error - invalid page offset = %d, page size = %d",
                          {int64_t{At} + Count, int64_t{PageSize}});
    File.WriteAt(Offset(PageNo) + At, Buffer, static_cast<size_t>(Count));
  }
  bool LockPageByte(int32_t PageNo, int32_t At) override { return File.Lock(Offset(PageNo) + At, 1); }
  bool UnlockPageByte(int32_t PageNo, int32_t At) override { return File.Unlock(Offset(PageNo) + At, 1); }
  bool IsPageByteLocked(int32_t PageNo, int32_t At) override { return IsPageRegionLocked(PageNo, At, 1); }
  bool IsPageRegionLocked(int32_t PageNo, int32_t At, int32_t Count) override {
    // Probes by taking the lock and giving it back at once, so the answer holds only for that
    // moment.
    if (!File.Lock(Offset(PageNo) + At, Count)) return true;
    File.Unlock(Offset(PageNo) + At, Count);
    return false;
  }

  // --- direct page bytes (for checks and damage)
  int64_t Offset(int32_t PageNo) const { return int64_t{PageNo} * PageSize; }
  std::vector<uint8_t> RawPage(int32_t PageNo) {
    std::vector<uint8_t> Bytes(PageSize);
    File.ReadAt(Offset(PageNo), Bytes.data(), Bytes.size());
    return Bytes;
  }
  void PutRaw(int32_t PageNo, int32_t At, const void* Bytes, size_t Count) {
    // There is no bounds check, and a copy of the page already in the cache keeps its old bytes.
    File.WriteAt(Offset(PageNo) + At, Bytes, Count);
  }
  int64_t FileSize() { return File.Size(); }

  platform::File File;
  std::unique_ptr<TVldDatabaseFreeSpaceManager> FreeSpace;
  uint16_t Extent;
  int32_t StoredCount, StoredLastUsed, ImageCount, ImageLastUsed;
  int32_t HeaderDepth = 0;
  bool RefuseHeaderLock = false;
  bool PrivateMaps = false;
  int64_t Reads = 0;
};

// Returns 0 when nothing is thrown; exceptions of other types pass through to the test.
template <class F>
int32_t ErrorCodeOf(F&& Call) {
  try {
    Call();
  } catch (const EVldException& E) {
    return E.GetNativeError();
  }
  return 0;
}

}  // namespace valdrin::testing
