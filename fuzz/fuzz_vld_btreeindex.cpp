// A table index reads its B-tree pages from the database file: whatever
// their bytes, stepping along the sibling chains, counting record numbers,
// range searches and estimates, navigation, DISTINCT and uniqueness must end
// in a result or in the engine's error, never in a crash, a read outside a
// page, an endless walk or a page left pinned.
//
// Input: one selector byte, four bytes of search value, then up to eight
// pages' data areas of 88 bytes; page 0 is the root. The index is on one
// integer field, so its short key is 5 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "platform/exception.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/tests/vldbtree_test_support.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

using namespace valdrin;

namespace {

// The page header takes 40 of these bytes, which leaves the 88-byte data area that one slice of
// input fills.
constexpr uint16_t kPageSize = 128;
constexpr int32_t kSession = 0;

class FuzzPageManager : public testing::MemoryPageManager {
public:
  FuzzPageManager() : MemoryPageManager(kPageSize, 4) {}
};

// Every record identifier names a record whose number is its page number.
class FuzzTable : public TVldIndexTableAccess {
public:
  // Offsets are computed once the field has its type; the buffer size and the MemoryOffset used by
  // ReadRecordForKey depend on them.
  FuzzTable() {
    TVldFieldDef* number = FieldDefs.AddCreated();
    number->Name = "N";
    number->SetFieldDefDataType(bftSignedInt32, 0);
    FieldDefs.RecalcFieldOffsets();
  }
  const TVldFieldDefs* GetKeyFieldDefs() const override { return &FieldDefs; }
  bool HasFieldManager() const override { return true; }
  // Builds the record instead of looking it up, so an identifier read from a damaged page still
  // yields one: {7, 3} gives N = 7. The buffer must hold GetMemoryRecordBufferSize() bytes.
  TVldGetRecordResult ReadRecordForKey(int32_t, const TVldPageItemID& id, void* buffer) override {
    std::memset(buffer, 0, static_cast<size_t>(FieldDefs.GetMemoryRecordBufferSize()));
    StoreInt32LE(static_cast<uint8_t*>(buffer) + FieldDefs.GetFieldDef(0)->MemoryOffset, id.PageNo);
    return grrOK;
  }
  TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
  // Without a record buffer, GetRecordResult keeps the value the caller had set.
  void ReadRecord(int32_t session, TVldNavigationInfo& info) override {
    if (info.RecordBuffer) info.GetRecordResult = ReadRecordForKey(session, info.RecordID, info.RecordBuffer);
  }
  void ForEachTableRecord(TVldCursor&, const std::function<void(const TVldPageItemID&, const void*)>&) override {}
  const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return nullptr; }

  // Goes through ReadRecordForKey, so search records have the same layout as those the index reads
  // back.
  std::vector<uint8_t> Record(int32_t value) {
    std::vector<uint8_t> record(static_cast<size_t>(FieldDefs.GetMemoryRecordBufferSize()));
    ReadRecordForKey(0, {value, 0}, record.data());
    return record;
  }

  TVldFieldDefs FieldDefs;
  FuzzPageManager Pages;
};

class FuzzBitmap : public TVldRecordBitmap, public TVldIndexOrderVisibility {
public:
  void Clear() override {}
  // Hides positions 1, 4, 7 and so on of the path's last item, giving DISTINCT a mix of visible
  // and hidden entries. The path must hold at least one item.
  bool IsRecordVisible(int32_t, const vldbtree::TVldKeyPath& path) override {
    return path.GetItem(path.GetCount() - 1).Position % 3 != 1;
  }
  void HideRecord(int32_t, const vldbtree::TVldKeyPath&) override { ++Hidden; }
  int Hidden = 0;
};

// Runs one operation and accepts an engine error as a valid end. The pins are checked before the
// rollback, because a page left in use would make CancelChanges raise. Changes are cancelled each
// time, so one operation's edits don't carry into the next.
template <class F>
void Try(FuzzPageManager& manager, F&& f) {
  try {
    f();
  } catch (const platform::Exception&) {
  }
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
  const int32_t value = LoadInt32LE(data + 1);
  data += 5;
  size -= 5;

  FuzzTable table;
  FuzzPageManager& manager = table.Pages;
  const size_t dataSize = kPageSize - TVldDiskPageHeader::Size;
  // Rounds up so that a partial last page counts: 100 bytes give (100 + 87) / 88 = 2 pages, the
  // second with 12 bytes of input. Input past eight pages is ignored.
  const size_t pages = std::min<size_t>(8, (size + dataSize - 1) / dataSize);
  if (pages == 0) return 0;
  for (size_t i = 0; i < pages; ++i) {
    TVldPage page(&manager);
    page.PageNo = static_cast<int32_t>(i);
    page.AllocPageBuffer();
    // The type is set here and the input goes only into the data area, so the damage is confined
    // to what lies behind the header.
    page.SetPageType(VldBTreePageType);
    const size_t from = i * dataSize;
    std::memcpy(page.GetPageData(), data + from, std::min(dataSize, size - from));
    manager.Storage[page.PageNo].assign(page.PageBuffer, page.PageBuffer + kPageSize);
  }
  manager.NextPageNo = static_cast<int32_t>(pages);

  TVldIndexDef def;
  def.Name = "IDX";
  def.ObjectID = 1;
  def.Unique = true;
  def.RootPageNo = 0;
  // The name must match the field FuzzTable defines.
  def.Columns.emplace_back(std::make_unique<TVldIndexColumn>())->FieldName = "N";
  // Declared after the table it points to, so it is destroyed first.
  TVldBTreeRecordIndex index(nullptr, &table);
  try {
    index.OpenIndex(def);
  } catch (const platform::Exception&) {
    return 0;
  }
  std::vector<uint8_t> record = table.Record(value);

  // Sibling links come from the input and may form a ring, so the walk stops after 200 steps. The
  // first GetPosition call starts at an end, the later ones step on from the path.
  for (bool forward : {true, false}) {
    Try(manager, [&] {
      vldbtree::TVldKeyPath path;
      if (!index.GetPosition(kSession, true, forward, path)) return;
      TVldPageItemID id;
      for (int i = 0; i < 200; ++i) {
        index.GetRecordID(kSession, path, id);
        if (!index.GetPosition(kSession, false, forward, path)) break;
      }
    });
  }
  Try(manager, [&] { (void)index.GetRecNoByRecordID(kSession, {value, 0}, record.data()); });
  Try(manager, [&] { (void)index.GetRecNoByRecordID(kSession, {value, 0}, nullptr); });
  // Asks for record numbers 1 to 16, whether or not the tree has that many.
  Try(manager, [&] { (void)index.GetRecordIDByRecNo(kSession, (selector >> 4) + 1); });
  Try(manager, [&] { (void)index.CanInsertRecord(kSession, record.data()); });
  Try(manager, [&] {
    TVldNavigationInfo info;
    info.GetRecordMode = (selector & 1) ? grmNext : grmPrior;
    info.BeforeFirst = (selector & 2) != 0;
    info.AfterLast = (selector & 4) != 0;
    info.RecordID = {value, 0};
    info.RecordBuffer = record.data();
    TVldIndexPositionCache cache;
    // The position cache is kept across steps, so later calls meet what earlier ones left in it.
    // The closest-record call then starts from the final state of info, without a cache.
    for (int i = 0; i < 50 && info.GetRecordResult == grrOK; ++i) index.GetRecordBuffer(kSession, info, &cache, 1);
    index.GetClosestRecordBuffer(kSession, info, nullptr, 1);
  });
  Try(manager, [&] {
    TVldScanSearchCondition start(true);
    // Gives conditions 1 to 5; selector 7 gives 1 + 2 = 3.
    start.SearchCondition = static_cast<TVldSearchCondition>(1 + selector % 5);
    start.KeyRecordBuffer = record.data();
    start.KeyFieldCount = 1;
    std::unique_ptr<TVldIndexSearchInfo> info = index.CreateSearchInfo();
    TVldPageItemID id{value, 0};
    // A copy, because start still points to record: the search key must stay fixed while current
    // moves along.
    std::vector<uint8_t> current = record;
    bool restart = true;
    for (int i = 0; i < 100; ++i) {
      if (!index.FindRecord(kSession, restart, (selector & 8) != 0, start, nullptr, current.data(), id, *info)) break;
      // Rebuilds the record for the identifier just found, so that the next call continues from a
      // matching pair.
      current = table.Record(id.PageNo);
      restart = false;
    }
    (void)index.GetApproxRangeRecordCount(kSession, 1000, &start, nullptr);
  });
  Try(manager, [&] {
    FuzzBitmap bitmap;
    index.ApplyDistinctToRecordBitmap(kSession, bitmap, 1);
  });
  Try(manager, [&] {
    TVldBTreeIndexPosition position;
    // The unsigned cast keeps the number within 0 to 99999 for negative values too: -1 becomes
    // 67295. The position is made from a number instead of a search, so it need not fit the tree.
    position.Path.FillItemsByBitmapRecNo(static_cast<uint32_t>(value) % 100000, index.GetMaxEntriesPerPage());
    TVldPageItemID id;
    index.GetRecordIDByIndexPosition(kSession, position, id);
  });
  return 0;
}
