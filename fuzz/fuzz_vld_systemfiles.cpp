// The system directory, the table list and the sessions file read from
// damaged page images: every size, entry and page number comes from the
// input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldsystemfiles.h"

namespace {

using namespace valdrin;

constexpr uint16_t kPageSize = 128;

// One object serves as both the buffered page manager and the direct region access, and both work
// on Bytes. A page written through InternalWritePage is therefore what ReadPageRegion returns
// next.
class MemoryStore final : public TVldPageManager, public TVldDirectPageAccess {
public:
  MemoryStore(const uint8_t* Data, size_t Size) : TVldPageManager(4) {
    SetPageSizes(kPageSize, 40);
    Bytes.assign(Data, Data + Size);
    // Rounds up to whole pages, padding with zeros: 130 input bytes become 256, so Count is 2.
    // Empty input gives Count 0, and then reads of any page are refused until one is added.
    Bytes.resize((Size + kPageSize - 1) / kPageSize * kPageSize);
    Count = static_cast<int32_t>(Bytes.size() / kPageSize);
    PageCount = Count;
    SetMultiUser(true);
  }

  void InternalAddPage(TVldPage* Page) override {
    // The new page takes the old Count as its number, and Bytes grows with it so that the later
    // write has room.
    Page->PageNo = Count++;
    Bytes.resize(static_cast<size_t>(Count) * kPageSize);
    PageCount = Count;
    Page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t) override {}
  bool InternalReadPage(TVldPage* Page) override {
    if (!Page->PageBuffer) Page->AllocPageBuffer();
    // Page numbers come from the damaged image, so one out of range is reported as a failed read
    // and never used as an index.
    if (Page->PageNo < 0 || Page->PageNo >= Count) return false;
    std::memcpy(Page->PageBuffer, &Bytes[static_cast<size_t>(Page->PageNo) * kPageSize], kPageSize);
    return true;
  }
  void InternalWritePage(TVldPage* Page) override {
    if (Page->PageNo < 0 || Page->PageNo >= Count) return;
    std::memcpy(&Bytes[static_cast<size_t>(Page->PageNo) * kPageSize], Page->PageBuffer, kPageSize);
  }

  TVldPageManager& GetDirectPageManager() override { return *this; }
  void ReadPageRegion(void* Buffer, int32_t PageNo, int32_t Size, int32_t At) override {
    // A region must stay inside one page: At 120 with Size 8 ends at 128 and passes, Size 9
    // throws.
    if (PageNo < 0 || PageNo >= Count || At < 0 || Size < 0 || At + Size > kPageSize)
      throw EVldException(10474, "Cannot Read from file");
    std::memcpy(Buffer, &Bytes[static_cast<size_t>(PageNo) * kPageSize + static_cast<size_t>(At)],
                static_cast<size_t>(Size));
  }
  void WritePageRegion(const void*, int32_t, int32_t, int32_t) override {}
  // Succeeds only if the byte was not yet held, so locking it twice fails even for the same
  // caller.
  bool LockPageByte(int32_t PageNo, int32_t At) override { return Held.insert({PageNo, At}).second; }
  bool UnlockPageByte(int32_t PageNo, int32_t At) override { return Held.erase({PageNo, At}) == 1; }
  // Answers false even for bytes in Held; only LockPageByte sees a conflict.
  bool IsPageByteLocked(int32_t, int32_t) override { return false; }
  bool IsPageRegionLocked(int32_t, int32_t, int32_t) override { return false; }

private:
  std::vector<uint8_t> Bytes;
  int32_t Count = 0;
  std::set<std::pair<int32_t, int32_t>> Held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 64 * kPageSize) return 0;
  // Lock waits must never sleep for real.
  static platform::ManualClock Clock;
  // Static and declared after Clock, so it is destroyed before the clock it refers to.
  static platform::ClockScope Scope(Clock);
  MemoryStore Store(Data, Size);
  try {
    TVldSystemDirectory Directory(Store);
    Directory.LoadDirectory();
    const int32_t SessionsPage = Directory.GetFileFirstPageNo(dbftActiveSessionsList);
    const int32_t TablesPage = Directory.GetFileFirstPageNo(dbftTablesList);
    if (SessionsPage >= 0) {
      // Caught here so that a damaged sessions file does not keep the table list from being read.
      try {
        TVldActiveSessionsFile Sessions(Store);
        Sessions.OpenFile(SessionsPage);
        const int32_t Slot = Sessions.MultiUserConnect();
        (void)Sessions.GetDBFileConnectionsCount();
        Sessions.MultiUserDisconnect(Slot);
        if (Sessions.SingleUserConnect()) Sessions.SingleUserDisconnect();
      } catch (const EVldException&) {
      }
    }
    if (TablesPage >= 0) {
      TVldTableListFile Tables(Store);
      Tables.OpenFile(TablesPage);
      std::vector<std::string> Names;
      Tables.GetTablesList(Names);
      for (const auto& Name : Names) {
        int32_t A = 0, B = 0, C = 0, D = 0;
        Tables.OpenTable(Name, A, B, C, D);
      }
    }
  } catch (const EVldException&) {
  }
  return 0;
}
