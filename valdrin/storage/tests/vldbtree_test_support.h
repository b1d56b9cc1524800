#pragma once
// Fixtures of the B-tree tests: a page manager that keeps committed pages in
// memory, a table of records that index keys are built from, and a walker
// that reads a whole tree back level by level.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldbtreekeyref.h"
#include "valdrin/storage/vldbtreepage.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin::testing {

class MemoryPageManager : public TVldPageManager {
public:
  explicit MemoryPageManager(uint16_t pageSize, int32_t capacity = 64) : TVldPageManager(capacity) {
    SetPageSizes(pageSize, TVldDiskPageHeader::Size);
  }

  void InternalAddPage(TVldPage* page) override {
    page->PageNo = NextPageNo++;
    page->AllocPageBuffer();
  }
  void InternalRemovePage(int32_t pageNo) override { Storage.erase(pageNo); }
  bool InternalReadPage(TVldPage* page) override {
    page->AllocPageBuffer();
    auto it = Storage.find(page->PageNo);
    if (it == Storage.end()) return false;
    std::memcpy(page->PageBuffer, it->second.data(), GetPageSize());
    return true;
  }
  void InternalWritePage(TVldPage* page) override {
    Storage[page->PageNo].assign(page->PageBuffer, page->PageBuffer + GetPageSize());
  }

  // The stored data area of a committed page, for tests that damage it.
  uint8_t* StoredData(int32_t pageNo) { return Storage.at(pageNo).data() + GetPageHeaderSize(); }

  std::map<int32_t, std::vector<uint8_t>> Storage;
  int32_t NextPageNo = 0;
};

// A table of memory records by record identifier.
class MemoryRecordSource : public TVldKeyRecordSource {
public:
  const TVldFieldDefs* GetKeyFieldDefs() const override { return FieldDefs.get(); }
  bool HasFieldManager() const override { return true; }
  TVldGetRecordResult ReadRecordForKey(int32_t, const TVldPageItemID& id, void* buffer) override {
    ++Reads;
    auto it = Records.find({id.PageNo, id.ItemNo});
    if (it == Records.end()) return grrError;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return grrOK;
  }

  std::unique_ptr<TVldFieldDefs> FieldDefs = std::make_unique<TVldFieldDefs>();
  std::map<std::pair<int32_t, uint16_t>, std::vector<uint8_t>> Records;
  int Reads = 0;
};

inline std::vector<uint8_t> RecordID(int32_t pageNo, uint16_t itemNo) {
  std::vector<uint8_t> id(6);
  StoreInt32LE(id.data(), pageNo);
  StoreUInt16LE(id.data() + 4, itemNo);
  return id;
}

struct WalkedEntry {
  std::vector<uint8_t> Key;
  std::vector<uint8_t> Reference;
};

// Reads every leaf entry from left to right by descending to the first leaf
// and following the right links; Depth receives the number of levels.
inline std::vector<WalkedEntry> WalkLeaves(TVldBTreePage& view, int32_t session, int32_t rootNo, int32_t& depth) {
  std::vector<WalkedEntry> out;
  depth = 1;
  int32_t pageNo = rootNo;
  for (;;) {
    TVldBTreePagePtr page = view.GetIndexPage(session, pageNo);
    if (page->GetIsLeaf()) break;
    pageNo = LoadInt32LE(page->GetPReference(0));
    ++depth;
  }
  while (pageNo != -1) {
    TVldBTreePagePtr page = view.GetIndexPage(session, pageNo);
    for (int32_t i = 0; i < page->GetEntryCount(); ++i) {
      const uint8_t* key = page->GetPKey(i);
      const uint8_t* ref = page->GetPReference(i);
      out.push_back({std::vector<uint8_t>(key, key + page->GetKeyPrefixSize()),
                     std::vector<uint8_t>(ref, ref + page->GetReferenceSize())});
    }
    pageNo = page->GetRightPageNo();
  }
  return out;
}

}  // namespace valdrin::testing
