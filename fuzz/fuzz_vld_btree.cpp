// Index pages come from the database file: whatever their bytes, searching,
// checking, changing and freeing a B-tree of damaged pages must end in a
// result or in the engine's error, never in a crash, a read outside a page,
// an endless descent or a page left pinned.
//
// Input: one selector byte (key layout), four bytes of search key, then up
// to eight pages' data areas of 88 bytes; page 0 is the root.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/exception.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"

using namespace valdrin;

namespace {

constexpr uint16_t kPageSize = 128;
constexpr int32_t kSession = 0;

class FuzzPageManager : public testing::MemoryPageManager {
public:
  FuzzPageManager() : MemoryPageManager(kPageSize, 4) {}
};

// Page-index keys with record identifiers for references, so that both
// reference sizes are walked.
class RecordReferenceKeyRef : public TVldPageKeyRef {
public:
  RecordReferenceKeyRef() { ReferenceSize = 6; }
};

template <class F>
void Try(FuzzPageManager& manager, F&& f) {
  try {
    f();
  } catch (const platform::Exception&) {
  }
  // Every page must be released again, whatever was raised: a rollback of
  // a pinned page raises.
  manager.GetSharedCache().ForEachPage([](TVldPage* page) {
    if (page->UseCount != 0) std::abort();
  });
  try {
    manager.CancelChanges(kSession);
  } catch (const platform::Exception&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t selector = data[0];
  uint8_t key[4];
  std::memcpy(key, data + 1, 4);
  data += 5;
  size -= 5;

  FuzzPageManager manager;
  const size_t dataSize = kPageSize - TVldDiskPageHeader::Size;
  const size_t pages = std::min<size_t>(8, (size + dataSize - 1) / dataSize);
  if (pages == 0) return 0;
  for (size_t i = 0; i < pages; ++i) {
    TVldPage page(&manager);
    page.PageNo = static_cast<int32_t>(i);
    page.AllocPageBuffer();
    page.SetPageType(VldBTreePageType);
    const size_t from = i * dataSize;
    std::memcpy(page.GetPageData(), data + from, std::min(dataSize, size - from));
    manager.Storage[page.PageNo].assign(page.PageBuffer, page.PageBuffer + kPageSize);
  }
  manager.NextPageNo = static_cast<int32_t>(pages);

  TVldPageKeyRef pageKeys;
  RecordReferenceKeyRef recordKeys;
  TVldBTreeKeyRef& keyRef = (selector & 1) ? static_cast<TVldBTreeKeyRef&>(recordKeys) : pageKeys;
  TVldBTreePage view(&manager, &keyRef);
  const uint8_t reference[6] = {1, 0, 0, 0, 2, 0};

  Try(manager, [&] {
    vldbtree::TVldKeyPath path;
    view.GetIndexPage(kSession, 0)->CheckIntegrity(kSession, path);
  });
  for (int condition = scNone; condition <= scGreaterEqual; ++condition) {
    for (bool first : {true, false}) {
      Try(manager, [&] {
        vldbtree::TVldKeyPath path;
        view.GetIndexPage(kSession, 0)->FindByCondition(kSession, first, path,
                                                       static_cast<TVldSearchCondition>(condition), key);
        if (path.GetCount() > 0) (void)path.GetApproxRecNoInPercents();
      });
    }
  }
  Try(manager, [&] {
    vldbtree::TVldKeyPath path;
    TVldBTreePagePtr root = view.GetIndexPage(kSession, 0);
    root->GetFirstPosition(kSession, path);
    path.Clear();
    root->GetLastPosition(kSession, path);
    uint8_t k[4], r[6];
    root->GetFirstEntry(kSession, k, r);
    root->GetLastEntry(kSession, k, r);
  });
  Try(manager, [&] {
    vldbtree::TVldKeyPath path;
    view.GetIndexPage(kSession, 0)->FindEntry(kSession, (selector & 2) ? nullptr : key, path, reference);
  });
  if (selector & 4) {
    Try(manager, [&] {
      for (int i = 0; i < 24; ++i) {
        uint8_t k[4];
        StoreInt32LE(k, int32_t(uint32_t(LoadInt32LE(key)) + uint32_t(i * 7)));
        vldbtree::TVldKeyPath path;
        view.GetIndexPage(kSession, 0)->InsertLeafEntry(kSession, k, path, reference);
      }
      for (int i = 0; i < 24; ++i) {
        uint8_t k[4];
        StoreInt32LE(k, int32_t(uint32_t(LoadInt32LE(key)) + uint32_t(i * 7)));
        vldbtree::TVldKeyPath path;
        view.GetIndexPage(kSession, 0)->DeleteLeafEntry(kSession, k, path, reference);
      }
    });
  }
  if (selector & 8) {
    Try(manager, [&] { view.GetIndexPage(kSession, 0)->FreeAllPages(kSession, (selector & 16) != 0); });
  }
  return 0;
}
