// Record pages come from the database file, and record identifiers from
// index entries: whatever the page bytes, the slot count and the slot
// numbers, the record page view must answer or raise the engine's error,
// never touch bytes outside the page.
//
// Input: slots per page (1 byte), record size (1 byte), a slot number
// (2 bytes), then the page's data area.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/exception.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldsmallrecordpage.h"

using namespace valdrin;

namespace {

class FuzzPageManager : public TVldPageManager {
public:
  FuzzPageManager() : TVldPageManager(0) { SetPageSizes(168, TVldDiskPageHeader::Size); }
  void InternalAddPage(TVldPage* page) override { page->AllocPageBuffer(); }
  void InternalRemovePage(int32_t) override {}
  bool InternalReadPage(TVldPage* page) override {
    page->AllocPageBuffer();
    return true;
  }
  void InternalWritePage(TVldPage*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t slots = data[0];
  const int32_t recordSize = data[1];
  const uint16_t slot = static_cast<uint16_t>(data[2] | data[3] << 8);
  data += 4;
  size -= 4;
  FuzzPageManager manager;
  TVldPage page(&manager);
  page.PageNo = 1;
  page.AllocPageBuffer();
  std::memcpy(page.GetPageData(), data, std::min<size_t>(size, page.GetPageDataSize()));
  try {
    TVldSmallRecordPage view(&page, slots, recordSize);
    std::vector<uint8_t> record(static_cast<size_t>(recordSize) + 1, 0x5A);
    TVldPageItemID id{1, slot};
    view.GetRecordBuffer(id, record.data());
    view.UpdateRecord(record.data(), id);
    view.GetNextRecordID(id);
    view.GetPriorRecordID(id);
    int64_t count = 0;
    view.GetRecNoOnPage(id, count);
    view.GetRecordCount();
    try {
      view.GetFirstRecordID(id);
      view.GetLastRecordID(id);
      view.GetRecordID(slot, id);
    } catch (const platform::Exception&) {
    }
    view.DeleteRecord({1, slot});
    view.AddRecord(record.data(), id);
  } catch (const platform::Exception&) {
  }
  return 0;
}
