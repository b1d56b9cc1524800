// BLOB pages come from the database file and BLOB identifiers from records:
// whatever the page bytes, reading and deleting a BLOB must give its value
// or the engine's error, never read or write outside a page, never loop.
//
// Input: a page-size selector (1 byte), then the pages one after another
// (header included; every page is stamped as a BLOB page unless its first
// byte is 0xEE, so that the walk gets past the type check).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/exception.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldsmallblobpage.h"

using namespace valdrin;

namespace {

class FuzzPageStore : public TVldPageManager {
public:
  explicit FuzzPageStore(uint16_t PageSize) : TVldPageManager(0) { SetPageSizes(PageSize, TVldDiskPageHeader::Size); }
  void InternalAddPage(TVldPage* Page) override {
    Page->PageNo = NextPageNo++;
    Page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t PageNo) override { Pages.erase(PageNo); }
  bool InternalReadPage(TVldPage* Page) override {
    auto it = Pages.find(Page->PageNo);
    if (it == Pages.end()) return false;
    if (Page->PageBuffer == nullptr) Page->AllocPageBuffer();
    std::memcpy(Page->PageBuffer, it->second.data(), it->second.size());
    return true;
  }
  void InternalWritePage(TVldPage* Page) override {
    Pages[Page->PageNo].assign(Page->PageBuffer, Page->PageBuffer + GetPageSize());
  }
  int32_t GetPageCount() override { return NextPageNo; }

  std::map<int32_t, std::vector<uint8_t>> Pages;
  int32_t NextPageNo = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t pageSize = static_cast<uint16_t>(64 + (data[0] % 8) * 32);
  ++data;
  --size;
  const size_t pageCount = std::min<size_t>(size / pageSize, 32);
  if (pageCount == 0) return 0;
  FuzzPageStore store(pageSize);
  for (size_t i = 0; i < pageCount; ++i) {
    std::vector<uint8_t> page(data + i * pageSize, data + (i + 1) * pageSize);
    if (page[0] != 0xEE) StoreUInt16LE(page.data() + 8, VldBlobPageType);
    store.Pages[static_cast<int32_t>(i)] = std::move(page);
  }
  store.NextPageNo = static_cast<int32_t>(pageCount);

  TVldBaseFieldManager fields(nullptr);
  TVldDiskBlobManager manager(&store, nullptr, &fields);
  const uint16_t items[] = {0, 1, 2, 255, VldLargeBlobItemNo};
  for (size_t i = 0; i < pageCount; ++i) {
    for (uint16_t item : items) {
      const TVldPageItemID id{static_cast<int32_t>(i), item};
      try {
        TVldDiskBLOBCache cache;
        manager.InternalReadBlob(0, cache, id);
      } catch (const platform::Exception&) {
      }
      try {
        TVldPageItemID doomed = id;
        manager.InternalDeleteBlob(0, doomed);
      } catch (const platform::Exception&) {
      }
      store.CancelChanges(0);
    }
    try {
      TVldPage* page = store.GetPage(0, static_cast<int32_t>(i), false, VldAnyPageType);
      try {
        TVldSmallBlobPage view(page);
        view.GetNewBlobID();
        TVldDiskBLOBCache cache;
        cache.Data.assign(5, 0x42);
        TVldPageItemID added;
        view.AddBlob(cache, added);
        view.Validate();
      } catch (const platform::Exception&) {
      }
      store.PutPage(page);
    } catch (const platform::Exception&) {
    }
    store.CancelChanges(0);
  }
  return 0;
}
