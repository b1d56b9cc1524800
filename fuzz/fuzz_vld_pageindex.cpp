// Record-page indexes and record pages come from the database file: whatever
// their bytes, walking a table's records in both directions, converting
// record numbers, looking for room and rebuilding the index must answer or
// raise the engine's error, never read outside a page nor loop without end.
//
// Input: the index's root page (1 byte), the disk record size (1 byte),
// then pages of 1 + 1 + 472 bytes: a kind byte (even: index page, odd:
// record page), an owner byte (even: this table), and the data area of a
// 512-byte page.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/exception.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vlddiskrecordmanager.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"

using namespace valdrin;

namespace {

constexpr uint16_t kPageSize = 512;
constexpr int32_t kTableID = 9;
constexpr int32_t kSession = 0;

class FuzzPageManager : public testing::MemoryPageManager {
public:
  FuzzPageManager() : MemoryPageManager(kPageSize, 16) { NextPageNo = 1; }
  int32_t GetPageCount() override { return NextPageNo; }
};

class FuzzOwner : public TVldRecordPageOwner {
public:
  int32_t GetTableObjectID() const override { return kTableID; }
  bool GetSuppressDBHeaderErrors() const override { return false; }
  double GetFileVersion() const override { return 5.18; }
  bool IsPageInUse(int32_t) override { return true; }
};

// Builds a page with a valid header of the given type and owner around the
// fuzzer's data area.
std::vector<uint8_t> MakePage(FuzzPageManager& Manager, uint16_t Type, int32_t Owner, const uint8_t* Data,
                              size_t Size) {
  TVldPage page(&Manager);
  page.AllocPageBuffer();
  page.SetPageType(Type);
  page.SetTableObjectID(Owner);
  std::memcpy(page.GetPageData(), Data, Size);
  return std::vector<uint8_t>(page.PageBuffer, page.PageBuffer + kPageSize);
}

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const platform::Exception&) {
  }
}

void Walk(TVldDiskRecordManager& Records, bool Forward) {
  TVldNavigationInfo info;
  info.BeforeFirst = Forward;
  info.AfterLast = !Forward;
  info.GetRecordMode = Forward ? grmNext : grmPrior;
  // Storage order rises strictly, so a walk ends by itself; the bound only
  // keeps a wrong answer from hanging the run.
  for (int steps = 0; steps < 100000; ++steps) {
    Records.GetRecordBuffer(kSession, info);
    if (info.GetRecordResult != grrOK) return;
    int64_t recNo = 0;
    Records.GetRecNo(kSession, info.RecordID, recNo);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  constexpr size_t kDataArea = kPageSize - TVldDiskPageHeader::Size;
  constexpr size_t kChunk = 2 + kDataArea;
  if (Size < 2) return 0;
  FuzzPageManager manager;
  const size_t pages = (Size - 2) / kChunk;
  if (pages == 0 || pages > 12) return 0;
  for (size_t i = 0; i < pages; ++i) {
    const uint8_t* chunk = Data + 2 + i * kChunk;
    const uint16_t type = (chunk[0] & 1) ? 10 : 12;
    const int32_t owner = (chunk[1] & 1) ? kTableID + 1 : kTableID;
    const int32_t pageNo = manager.NextPageNo++;
    manager.Storage[pageNo] = MakePage(manager, type, owner, chunk + 2, kDataArea);
  }

  FuzzOwner owner;
  TVldDiskRecordManager records(&manager, &owner, nullptr);
  Try([&] { records.Init(Data[1] % 64 + 10, Data[1] % 64 + 1, 1); });
  if (records.GetRecordsPerPage() == 0) return 0;
  records.GetRecordPageIndex().OpenIndex(1 + Data[0] % static_cast<int32_t>(pages));

  int64_t total = 0;
  Try([&] {
    records.GetRecordPageIndex().ForEachEntry(kSession, [&](int32_t, int32_t value) {
      total += value;
      return true;
    });
  });
  uint8_t block[8] = {};
  std::memcpy(block + 4, &total, 4);
  int32_t offset = 0;
  records.LoadMostUpdated(block, 8, offset);

  Try([&] { Walk(records, true); });
  Try([&] { Walk(records, false); });
  Try([&] {
    int32_t pageNo = -1;
    records.GetRecordPageIndex().FindPageForNewRecord(kSession, pageNo);
  });
  for (int64_t recNo = 1; recNo <= total && recNo <= 64; ++recNo) {
    Try([&] {
      TVldPageItemID id;
      records.SetRecNo(kSession, id, recNo);
    });
  }
  Try([&] { records.ValidateRecordPageIndex(kSession); });
  Try([&] { records.RebuildRecordPageIndex(kSession); });
  Try([&] { Walk(records, true); });
  return 0;
}
