// Internal file chains, free-space maps and table locks files read from
// damaged page images: every size and link comes from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldfreespace.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldlockmanager.h"
#include "valdrin/storage/vldpage.h"

namespace {

using namespace valdrin;

// With the 40 bytes given to SetPageSizes as the second size, each page has 88 bytes left for
// data.
constexpr uint16_t kPageSize = 128;

// One byte vector stands behind the page manager, the free-space file and the direct page access,
// so they all work on the same pages. Bytes.size() must stay Count * kPageSize: the range checks
// test Count alone before indexing Bytes, so whatever changes one must change the other.
class MemoryStore final : public TVldPageManager, public TVldFreeSpaceFile, public TVldDirectPageAccess {
public:
  MemoryStore(const uint8_t* Data, size_t Size, uint16_t Extent, int32_t LastUsed)
      : TVldPageManager(4), Extent(Extent), LastUsed(LastUsed) {
    SetPageSizes(kPageSize, 40);
    Bytes.assign(Data, Data + Size);
    // Rounds up to whole pages and fills the tail with zeros: 200 bytes become 256, two pages.
    Bytes.resize((Size + kPageSize - 1) / kPageSize * kPageSize);
    Count = static_cast<int32_t>(Bytes.size() / kPageSize);
  }

  void InternalAddPage(TVldPage* Page) override {
    // The old Count is the new page's number, so it must be taken before Count goes up: with 3
    // pages the new one is number 3.
    Page->PageNo = Count;
    Bytes.resize(Bytes.size() + kPageSize);
    ++Count;
    Page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t) override {}
  bool InternalReadPage(TVldPage* Page) override {
    // The buffer comes before the range check, so a page whose number is refused still leaves with
    // one.
    if (!Page->PageBuffer) Page->AllocPageBuffer();
    if (Page->PageNo < 0 || Page->PageNo >= Count) return false;
    std::memcpy(Page->PageBuffer, &Bytes[static_cast<size_t>(Page->PageNo) * kPageSize], kPageSize);
    return true;
  }
  void InternalWritePage(TVldPage* Page) override {
    if (Page->PageNo < 0 || Page->PageNo >= Count) return;
    std::memcpy(&Bytes[static_cast<size_t>(Page->PageNo) * kPageSize], Page->PageBuffer, kPageSize);
  }

  TVldPageManager& GetFreeSpacePageManager() override { return *this; }
  uint16_t GetPagesPerExtent() override { return Extent; }
  bool LockDBHeader() override { return true; }
  void UnlockDBHeader() override {}
  // LastUsed comes from the input unchecked, so it may be negative or past Count.
  void GetPageCountVariables(bool, int32_t& PageCount, int32_t& LastUsedPageNo) override {
    PageCount = Count;
    LastUsedPageNo = LastUsed;
  }
  // The page count passed in is ignored; Count moves only together with Bytes.
  void SetPageCountVariables(int32_t, int32_t LastUsedPageNo) override { LastUsed = LastUsedPageNo; }
  int32_t ExtendFile(int32_t Pages) override {
    Count += Pages;
    Bytes.resize(static_cast<size_t>(Count) * kPageSize);
    return Count;
  }
  int32_t TruncateFile(int32_t Pages) override {
    Count -= Pages;
    Bytes.resize(static_cast<size_t>(Count) * kPageSize);
    return Count;
  }

  TVldPageManager& GetDirectPageManager() override { return *this; }
  void ReadPageRegion(void* Buffer, int32_t PageNo, int32_t Bytes_, int32_t At) override {
    // Clearing first makes a refused region read as zeros. A region may end exactly at the page's
    // end: At 100 with 28 bytes passes, with 29 it does not.
    std::memset(Buffer, 0, static_cast<size_t>(Bytes_));
    if (PageNo < 0 || PageNo >= Count || At < 0 || At + Bytes_ > kPageSize) return;
    std::memcpy(Buffer, &Bytes[static_cast<size_t>(PageNo) * kPageSize + static_cast<size_t>(At)],
                static_cast<size_t>(Bytes_));
  }
  void WritePageRegion(const void* Buffer, int32_t PageNo, int32_t Bytes_, int32_t At) override {
    if (PageNo < 0 || PageNo >= Count || At < 0 || At + Bytes_ > kPageSize) return;
    std::memcpy(&Bytes[static_cast<size_t>(PageNo) * kPageSize + static_cast<size_t>(At)], Buffer,
                static_cast<size_t>(Bytes_));
  }
  // Locks are granted at once and never reported as held, so no caller has to wait here.
  bool LockPageByte(int32_t, int32_t) override { return true; }
  bool UnlockPageByte(int32_t, int32_t) override { return true; }
  bool IsPageByteLocked(int32_t, int32_t) override { return false; }
  bool IsPageRegionLocked(int32_t, int32_t, int32_t) override { return false; }

  std::vector<uint8_t> Bytes;
  int32_t Count = 0;
  uint16_t Extent;
  int32_t LastUsed;
};

class Host final : public TVldLockFileHost {
public:
  explicit Host(MemoryStore& Store) : Store(Store) {}
  bool GetExclusive() const override { return false; }
  // Each call gives a new file object over the same Store, which must outlive them all.
  std::unique_ptr<TVldLockBytesFile> NewLockBytesFile() override {
    return std::make_unique<TVldInternalDBDirectAccessFile>(Store, 7);
  }
  MemoryStore& Store;
};

// Only the engine's own exception counts as a proper answer; any other leaves the fuzzer's entry
// point and ends the run as a failure.
template <class F>
void Guarded(F&& Work) {
  try {
    Work();
  } catch (const EVldException&) {
  }
}

}  // namespace

// The guarded parts run in turn on one Store, so a later part sees pages changed by an earlier
// one, and an engine error in one does not keep the next from running.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4 || Size > 64 * kPageSize) return 0;
  const int32_t Start = Data[0] % 8;
  const uint16_t Type = static_cast<uint16_t>(Data[1] % 13);
  const uint16_t Extent = Data[2];
  // Read as signed, so the byte 0xFF gives -1.
  const int32_t LastUsed = static_cast<int8_t>(Data[3]);
  MemoryStore Store(Data + 4, Size - 4, Extent, LastUsed);
  if (Store.Count == 0) return 0;

  Guarded([&] {
    TVldInternalDBDirectAccessFile File(Store, Type);
    File.OpenFile(Start);
    std::vector<uint8_t> Buffer(static_cast<size_t>(File.GetOpenedSize()));
    File.ReadBuffer(Buffer.data(), File.GetOpenedSize(), 0);
    File.IsRegionLocked(0, File.GetOpenedSize());
  });
  Guarded([&] {
    TVldInternalDBTransactedAccessFile File(Store, Type);
    File.OpenFile(Start);
    const int32_t Uncompressed = File.GetSize(0);
    // The size is the input's own claim, so it is capped at 1 MiB before memory is taken for it.
    if (Uncompressed > (1 << 20)) return;
    std::vector<uint8_t> Buffer(static_cast<size_t>(Uncompressed) + 1);
    File.ReadFile(0, Buffer.data(), Uncompressed, false);
  });
  Guarded([&] {
    Host Locks(Store);
    // Locks is declared first, so it is destroyed after the file and the manager that use it.
    TVldTableLocksFile File(Locks);
    File.OpenFile(Start);
    TVldDatabaseTableLockManager Manager(2, Locks);
    if (File.GetSessionCount() >= 2) {
      Manager.LockRecord(1, File, 0, 1, TVldPageItemID{1, 1});
      Manager.UnlockRecord(1, File, TVldPageItemID{1, 1});
    }
  });
  Guarded([&] {
    TVldDatabaseFreeSpaceManager Maps(Store);
    for (int i = 0; i < 4; ++i) {
      const int32_t PageNo = Maps.GetPage();
      // Giving back the third page makes the fourth GetPage run just after a release.
      if (i == 2) Maps.FreePage(PageNo);
    }
  });
  Store.CheckNoUncommittedPages();
  return 0;
}
