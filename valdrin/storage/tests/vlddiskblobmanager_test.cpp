// BLOB storage of a disk table: the small and the large form, their
// boundary, rewrite and delete, the identifiers that both forms may carry,
// damaged pages and the BLOB caches of record buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldsmallblobpage.h"

namespace valdrin {
namespace {

// The tests change pages under this session and commit or cancel them explicitly; the index that
// BlobTable creates is committed under VldEngineSessionID instead.
constexpr int32_t kSession = 0;

// Pages kept in memory; numbers are never reused so that a released page
// is visibly gone. FailAfterAdds makes the n-th next page allocation fail.
class TMemoryPageStore : public TVldPageManager {
public:
  // No shared cache: every read comes from Stored, so tests can damage it.
  explicit TMemoryPageStore(uint16_t PageSize) : TVldPageManager(0) { SetPageSizes(PageSize, 40); }

  // The check comes before the number is handed out, so a failed add uses up no page number. With
  // FailAfterAdds at 2, two adds succeed and count it down to 0; from then on adds fail until a
  // test sets it back to -1.
  void InternalAddPage(TVldPage* Page) override {
    if (FailAfterAdds == 0) throw EVldException(10471, "Invalid PageNo = %d", {int64_t{NextPageNo}});
    if (FailAfterAdds > 0) --FailAfterAdds;
    Page->PageNo = NextPageNo++;
    Live.insert(Page->PageNo);
    Page->AllocPageBuffer();
  }
  // The page leaves both sets: Live holds the numbers allocated and not yet removed, Stored the
  // bytes that were written out. A page that was added but not committed is in Live alone.
  void InternalRemovePage(int32_t PageNo) override {
    Live.erase(PageNo);
    Stored.erase(PageNo);
  }
  // Returns false for a page that was not written out or is already removed. The bytes are copied,
  // so later changes to the loaded page do not reach Stored before InternalWritePage.
  bool InternalReadPage(TVldPage* Page) override {
    auto it = Stored.find(Page->PageNo);
    if (it == Stored.end()) return false;
    if (Page->PageBuffer == nullptr) Page->AllocPageBuffer();
    std::memcpy(Page->PageBuffer, it->second.data(), it->second.size());
    Page->Loaded = true;
    return true;
  }
  void InternalWritePage(TVldPage* Page) override {
    Stored[Page->PageNo].assign(Page->PageBuffer, Page->PageBuffer + GetPageSize());
  }
  // Since numbers are not reused, this is one past the highest number handed out and not the
  // number of live pages. The value 100000 in the damage test lies beyond it.
  int32_t GetPageCount() override { return NextPageNo; }

  // Committed pages of one type.
  int CountStored(uint16_t Type) const {
    int n = 0;
    // The page type is the 16-bit value at byte 8 of the page header.
    for (const auto& [no, bytes] : Stored) n += LoadUInt16LE(bytes.data() + 8) == Type ? 1 : 0;
    return n;
  }
  // Skips the 40-byte page header set in the constructor and gives direct access to the committed
  // bytes. The page must be committed, as at() throws otherwise, and the pointer ends with the
  // page's removal.
  uint8_t* StoredData(int32_t PageNo) { return Stored.at(PageNo).data() + 40; }

  std::map<int32_t, std::vector<uint8_t>> Stored;
  std::set<int32_t> Live;
  int32_t NextPageNo = 0;
  // A negative value switches the failure off; 0 makes the very next allocation fail.
  int32_t FailAfterAdds = -1;
};

// A record store over a list of memory records, enough for walking a table.
class TListRecordManager : public TVldBaseRecordManager {
public:
  void Empty(int32_t) override { Records.clear(); }
  // The tests fill Records directly, so the changing calls just report failure.
  bool AddRecord(int32_t, const void*, TVldPageItemID&) override { return false; }
  bool UpdateRecord(int32_t, const void*, const TVldPageItemID&) override { return false; }
  bool DeleteRecord(int32_t, TVldPageItemID&) override { return false; }
  // The position is the item number of the last record returned, so the next one is ItemNo + 1, or
  // 0 when BeforeFirst is set. At the end RecordID stays as it was and a repeated call gives
  // grrEOF again. RecordBuffer must have room for the full record.
  void GetRecordBuffer(int32_t, TVldNavigationInfo& Info) override {
    const size_t next = Info.BeforeFirst ? 0 : size_t{Info.RecordID.ItemNo} + 1;
    if (next >= Records.size()) {
      Info.GetRecordResult = grrEOF;
      return;
    }
    Info.BeforeFirst = false;
    Info.RecordID = TVldPageItemID{0, static_cast<uint16_t>(next)};
    std::memcpy(Info.RecordBuffer, Records[next].data(), Records[next].size());
    Info.GetRecordResult = grrOK;
  }
  int CompareRecordID(const TVldPageItemID&, const TVldPageItemID&) override { return 0; }
  int64_t GetApproximateRecNo(int32_t, const TVldPageItemID&) override { return -1; }

  std::vector<std::vector<uint8_t>> Records;
};

// A stream whose answers a test sets directly. By default it counts as modified and has size 0,
// which is the empty value that turns a field null.
class TTestBlobStream : public TVldBlobValueStream {
public:
  bool GetModified() override { return Modified; }
  int64_t GetBlockCount() override { return BlockCount; }
  int64_t GetUncompressedSize() override { return UncompressedSize; }
  TVldStream& GetStoredStream() override { return Stored; }

  bool Modified = true;
  int64_t BlockCount = 0;
  int64_t UncompressedSize = 0;
  TVldMemoryStream Stored;
};

// Builds a value whose content can be recomputed from size and seed for comparison. The term i /
// 251 keeps the pattern from repeating every 256 bytes: index 0 gives Seed, while index 256 gives
// Seed + 1792 + 1, which is Seed + 1 in a byte. UncompressedSize differs from the stored size, so
// a mix-up of the two shows.
TVldDiskBLOBCache MakeCache(int64_t StoredSize, uint8_t Seed = 1) {
  TVldDiskBLOBCache cache;
  cache.BlockCount = 3;
  cache.UncompressedSize = StoredSize * 2 + 1;
  cache.Modified = true;
  cache.Data.resize(static_cast<size_t>(StoredSize));
  for (size_t i = 0; i < cache.Data.size(); ++i) cache.Data[i] = static_cast<uint8_t>(Seed + i * 7 + i / 251);
  return cache;
}

// A table ID integer, PHOTO blob, NOTE blob on pages of PageSize bytes.
class BlobTable {
public:
  // Field offsets are computed after the last field is added, since record buffers are laid out by
  // them. The page index is created and committed here, so its root page is already part of the
  // page counts that tests take as their starting point.
  explicit BlobTable(uint16_t PageSize = 4096) : Store(PageSize), Fields(nullptr) {
    AddField("ID", aftInteger);
    AddField("PHOTO", aftBlob);
    AddField("NOTE", aftMemo);
    Fields.RecalcFieldOffsets();
    Manager = std::make_unique<TVldDiskBlobManager>(&Store, &Records, &Fields);
    Manager->CreateBlobPageIndex();
    Store.ApplyChanges(VldEngineSessionID);
  }
  // Manager holds pointers to Store, Records and Fields and therefore has to go while they still
  // exist.
  ~BlobTable() {
    Manager.reset();
  }

  // Fields are numbered by the order of these calls: ID is 0, PHOTO is 1 and NOTE is 2, which are
  // the field numbers the tests pass. ObjectID uses the count after the definition was added, so
  // the three get different values.
  void AddField(const std::string& Name, TVldAdvancedFieldType Type) {
    TVldFieldDef& def = *Fields.GetFieldDefs().AddCreated();
    def.Name = Name;
    def.ObjectID = Fields.GetFieldDefs().GetCount() + 100;
    def.SetFieldDefDataType(Type, 0);
  }
  // A zeroed buffer names page 0 in its BLOB fields, which the manager takes as no stored BLOB, so
  // a fresh record can be written to without further setup.
  std::vector<uint8_t> NewBuffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(Fields.GetFieldDefs().GetMemoryRecordBufferSize()), 0);
  }
  // Stores a value without going through a record buffer and commits at once, so that StoredData
  // and CountStored see the result.
  TVldPageItemID Write(const TVldDiskBLOBCache& Cache) {
    TVldPageItemID id;
    Manager->InternalWriteBlob(kSession, Cache, id);
    Store.ApplyChanges(kSession);
    return id;
  }
  TVldDiskBLOBCache Read(const TVldPageItemID& ID) {
    TVldDiskBLOBCache cache;
    Manager->InternalReadBlob(kSession, cache, ID);
    return cache;
  }
  // Takes the identifier by value because InternalDeleteBlob resets its argument to (-1, 65535).
  // The caller keeps the old identifier and can check that it no longer resolves.
  void Delete(TVldPageItemID ID) {
    Manager->InternalDeleteBlob(kSession, ID);
    EXPECT_EQ(ID, (TVldPageItemID{-1, 0xFFFF}));
    Store.ApplyChanges(kSession);
  }
  // Bytes of a page behind its header: 4096 - 40 = 4056 by default, and 88 for pages of 128 bytes.
  int32_t D() const { return Store.GetPageDataSize(); }
  // Bytes the page index counts as used on a small BLOB page: stored size plus a 22-byte header
  // for each BLOB, without the 2-byte count. It is -1 when the index has no entry for the page.
  int32_t IndexValue(int32_t PageNo) {
    return Manager->GetBlobPageIndex().GetBlobPageAllocatedSpace(kSession, PageNo);
  }

  TMemoryPageStore Store;
  TVldBaseFieldManager Fields;
  TListRecordManager Records;
  std::unique_ptr<TVldDiskBlobManager> Manager;
};

// Returns the engine error number, or 0 when nothing was thrown. Exceptions of other types pass
// through and fail the test.
int32_t NativeError(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// --- the two forms --------------------------------------------------------------------

TEST(VldDiskBlobManager, SmallLargeBoundaryFollowsStoredSizePlus24) {
  BlobTable table;
  ASSERT_EQ(table.D(), 4056);
  struct Case {
    int64_t StoredSize;
    bool Small;
  };
  // The 24 bytes are the page's 2-byte count and the BLOB's 22-byte header. A value is small while
  // size + 24 stays below 4056: 4031 gives 4055 and is small, 4032 gives 4056 and is already
  // large. Size 0 is still stored as a BLOB, because its uncompressed size is 1.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{4031, true}, Case{4032, false}, Case{9000, false}}) {
    SCOPED_TRACE(c.StoredSize);
    EXPECT_EQ(TVldDiskBlobManager::IsSmallBlob(c.StoredSize, 4056), c.Small);
    const TVldDiskBLOBCache cache = MakeCache(c.StoredSize, static_cast<uint8_t>(c.StoredSize));
    const TVldPageItemID id = table.Write(cache);
    // Item number 65535 marks the large form; small BLOBs get their number within the page.
    EXPECT_EQ(id.ItemNo == 0xFFFF, !c.Small);
    const TVldDiskBLOBCache back = table.Read(id);
    EXPECT_EQ(back.Data, cache.Data);
    EXPECT_EQ(back.BlockCount, 3);
    EXPECT_EQ(back.UncompressedSize, cache.UncompressedSize);
    // The cache was written with Modified set, but a value just read equals what is stored.
    EXPECT_FALSE(back.Modified);
  }
}

// The header page of a large BLOB holds 22 bytes of value header and a 10-byte link before the
// data, which makes the 32 in the sizes below. The link names the list page, the offset of the
// list on that page and the number of data pages; the list itself is a row of 4-byte page numbers.
TEST(VldDiskBlobManager, LargeBlobPageListFollowsDataOrStartsANewPage) {
  BlobTable table;
  const int32_t D = table.D();
  struct Case {
    int64_t StoredSize;
    int32_t DataPages;
    bool ListOnNewPage;
  };
  // D - 32 on the header page, D on each further one.
  const Case cases[] = {
      {D - 32 + D, 2, true},        // the second page is exactly full
      {D - 32 + D - 100, 2, false}, // the list lies right behind the data
      {D - 32 + D - 4, 2, false},   // one entry fits behind the data, the second spills over
      {D - 24, 2, false},           // the smallest large BLOB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.StoredSize);
    const int before = static_cast<int>(table.Store.Live.size());
    const TVldPageItemID id = table.Write(MakeCache(c.StoredSize));
    ASSERT_EQ(id.ItemNo, 0xFFFF);
    // Link layout from here: list page at 0, list offset at 4, entry count at 6.
    const uint8_t* link = table.Store.StoredData(id.PageNo) + 22;
    EXPECT_EQ(LoadInt32LE(link + 6), c.DataPages);
    // End of the data on the last data page. For the smallest large BLOB of 4032 bytes this is 32
    // + 4032 - 4056 = 8, so the list starts at offset 8 of the second page.
    const int64_t end = 32 + c.StoredSize - int64_t{D} * (c.DataPages - 1);
    if (c.ListOnNewPage) {
      EXPECT_EQ(LoadUInt16LE(link + 4), 0);
      // The additional page carries the list, which starts at offset 0 there because the last data
      // page has no byte left.
      EXPECT_EQ(static_cast<int>(table.Store.Live.size()) - before, c.DataPages + 1);
    } else {
      EXPECT_EQ(LoadUInt16LE(link + 4), end);
      // The store hands out rising numbers, so the last data page is the header page's number plus
      // DataPages - 1. The first list entry then names the header page itself.
      EXPECT_EQ(LoadInt32LE(link), id.PageNo + c.DataPages - 1);
      EXPECT_EQ(LoadInt32LE(table.Store.StoredData(LoadInt32LE(link)) + end), id.PageNo);
    }
    EXPECT_EQ(table.Read(id).Data, MakeCache(c.StoredSize).Data);
    table.Delete(id);
    EXPECT_EQ(static_cast<int>(table.Store.Live.size()), before);
  }
}

TEST(VldDiskBlobManager, LargeBlobWithAListOverSeveralPagesRoundTrips) {
  // 88-byte data areas: 22 list entries a page, so 60 data pages need a
  // chain of list pages.
  BlobTable table(128);
  const int before = static_cast<int>(table.Store.Live.size());
  // With the 32 header bytes this is 5264 bytes: 59 full pages and 72 bytes on the sixtieth. The
  // 16 bytes left there take 4 list entries, and the other 56 need three more pages of up to 22
  // entries.
  const TVldDiskBLOBCache cache = MakeCache(88 * 59 + 40);
  const TVldPageItemID id = table.Write(cache);
  EXPECT_EQ(table.Read(id).Data, cache.Data);
  // The BLOB pages account for the whole growth of the store, so the list pages carry the BLOB
  // page type too and the index gained no page.
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), static_cast<int>(table.Store.Live.size()) - before);
  table.Delete(id);
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
  EXPECT_EQ(static_cast<int>(table.Store.Live.size()), before);
}

// --- small pages ------------------------------------------------------------------------

TEST(VldDiskBlobManager, SmallBlobsShareAPageAndDeletingTheMiddleClosesTheGap) {
  BlobTable table;
  const TVldPageItemID a = table.Write(MakeCache(100, 1));
  const TVldPageItemID b = table.Write(MakeCache(200, 2));
  const TVldPageItemID c = table.Write(MakeCache(300, 3));
  ASSERT_EQ(a.PageNo, b.PageNo);
  ASSERT_EQ(a.PageNo, c.PageNo);
  EXPECT_EQ((std::vector<int>{a.ItemNo, b.ItemNo, c.ItemNo}), (std::vector<int>{0, 1, 2}));
  // 600 data bytes and three headers of 22 give 666; after the middle BLOB goes it is 400 + 44 =
  // 444.
  EXPECT_EQ(table.IndexValue(a.PageNo), 600 + 3 * 22);

  table.Delete(b);
  EXPECT_EQ(table.IndexValue(a.PageNo), 400 + 2 * 22);
  // This pointer must be fetched after the delete was committed, as it shows the committed bytes.
  const uint8_t* data = table.Store.StoredData(a.PageNo);
  EXPECT_EQ(LoadUInt16LE(data), 2);
  // The third BLOB now starts right behind the first.
  EXPECT_EQ(LoadUInt16LE(data + 2 + 22 + 100), c.ItemNo);
  EXPECT_EQ(table.Read(c).Data, MakeCache(300, 3).Data);
  // The numbers of the remaining BLOBs do not move up when one is deleted, so b's identifier finds
  // nothing instead of another BLOB.
  EXPECT_EQ(NativeError([&] { table.Read(b); }), 20171);

  // From the count (2) upward: 2 is taken, 3 is free.
  const TVldPageItemID d = table.Write(MakeCache(10, 4));
  EXPECT_EQ(d.PageNo, a.PageNo);
  EXPECT_EQ(d.ItemNo, 3);
}

// With its last BLOB gone the page itself is removed, and its index entry with it. An entry left
// behind would send a later insert to a page that no longer exists.
TEST(VldDiskBlobManager, DeletingTheLastSmallBlobRemovesThePage) {
  BlobTable table;
  const TVldPageItemID a = table.Write(MakeCache(50));
  ASSERT_EQ(table.Store.CountStored(VldBlobPageType), 1);
  table.Delete(a);
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
  EXPECT_EQ(table.IndexValue(a.PageNo), -1);
}

TEST(VldDiskBlobManager, NewBlobNumberIsTheLowestFreeFromTheCountUpward) {
  TMemoryPageStore store(4096);
  TVldPage* page = store.AddPage(kSession, VldBlobPageType);
  // The view works on the page's own bytes, so the page is given back with PutPage after the last
  // use of the view.
  TVldSmallBlobPage view(page);
  TVldPageItemID id;
  for (int i = 0; i < 4; ++i) view.AddBlob(MakeCache(5), id);
  int32_t freed = 0;
  view.DeleteBlob(TVldPageItemID{page->PageNo, 0}, freed);
  // The freed size covers the 22-byte header and the 5 data bytes.
  EXPECT_EQ(freed, 27);
  // Count 3; numbers 1, 2, 3 in use: 4 is next, and 0 only after wrapping.
  EXPECT_EQ(view.GetNewBlobID(), 4);
  store.PutPage(page);
}

// --- rewriting through record buffers -----------------------------------------------------

TEST(VldDiskBlobManager, RewritingAFieldReplacesTheStoredBlobInBothForms) {
  BlobTable table;
  std::vector<uint8_t> record = table.NewBuffer();
  const int32_t photo = 1;
  TVldPageItemID id;
  TVldDiskBLOBCache* cache = nullptr;
  struct Step {
    int64_t Size;
    int Pages;  // BLOB pages afterwards
  };
  // The steps switch between the forms in both directions. With the 32 header bytes, 9000 becomes
  // 9032 and needs 3 pages of 4056; 20000 becomes 20032 and needs 5. In both cases the page list
  // fits behind the data on the last page.
  for (const auto [size, pages] : {Step{100, 1}, Step{9000, 3}, Step{50, 1}, Step{20000, 5}, Step{0, 0}}) {
    SCOPED_TRACE(size);
    table.Manager->CreateBlobCache(record.data(), photo, cache);
    *cache = MakeCache(size, static_cast<uint8_t>(size));
    // MakeCache gives size 0 an uncompressed size of 1, so this has to be cleared to make the
    // value really empty.
    if (size == 0) cache->UncompressedSize = 0;
    table.Manager->WriteBlob(kSession, record.data(), photo);
    table.Store.ApplyChanges(kSession);
    table.Manager->GetBlobInfo(record.data(), photo, cache, id);
    EXPECT_EQ(cache, nullptr);  // stored and let go
    if (size == 0) break;
    EXPECT_EQ(id.ItemNo == 0xFFFF, size > 4031);
    // WriteBlob let go of the cache, so the value is loaded again from storage through the
    // identifier in the record.
    table.Manager->ReadBlob(kSession, record.data(), photo);
    table.Manager->GetBlobInfo(record.data(), photo, cache, id);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->Data, MakeCache(size, static_cast<uint8_t>(size)).Data);
    // Releasing without force is enough here, because a value that was just read is not modified.
    table.Manager->FreeBlobCache(record.data(), photo, false);
    // Only the current value's pages are left.
    EXPECT_EQ(table.Store.CountStored(VldBlobPageType), pages);
  }
  // An empty value deletes the stored BLOB and leaves (-1, 65535).
  EXPECT_EQ(id, (TVldPageItemID{-1, 0xFFFF}));
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
  table.Manager->CheckCachesReleased();
}

// The order inside WriteBlob matters: the new value is stored first and the old BLOB is deleted
// afterwards. In the reverse order, a failed allocation would lose the old value while the record
// still names it.
TEST(VldDiskBlobManager, FailedRewriteKeepsTheOldIdentifierAndTheNewValue) {
  BlobTable table;
  std::vector<uint8_t> record = table.NewBuffer();
  const TVldPageItemID old = table.Write(MakeCache(100));
  table.Manager->SetBlobInfo(record.data(), 1, old);
  TVldDiskBLOBCache* cache = nullptr;
  table.Manager->CreateBlobCache(record.data(), 1, cache);
  *cache = MakeCache(9000, 5);
  // The new value needs three new pages and the first allocation already fails.
  table.Store.FailAfterAdds = 0;
  EXPECT_EQ(NativeError([&] { table.Manager->WriteBlob(kSession, record.data(), 1); }), 10471);
  table.Store.FailAfterAdds = -1;
  table.Store.CancelChanges(kSession);
  // The old BLOB is still stored and still named (it goes only once the new
  // one is in); the new value waits in its cache for the next try.
  TVldPageItemID id;
  table.Manager->GetBlobInfo(record.data(), 1, cache, id);
  EXPECT_EQ(id, old);
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->Modified);
  EXPECT_EQ(table.Read(old).Data, MakeCache(100).Data);
  // The second try uses the same cache without filling it again. The old BLOB was alone on its
  // page, so the three pages of the new value are what remains afterwards.
  table.Manager->WriteBlob(kSession, record.data(), 1);
  table.Store.ApplyChanges(kSession);
  table.Manager->GetBlobInfo(record.data(), 1, cache, id);
  EXPECT_EQ(table.Read(id).Data, MakeCache(9000, 5).Data);
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 3);
}

// The page number alone decides: item number 3 would be valid on a real page. ReadBlob quietly
// creates no cache, whereas copying the value to a stream needs one and fails with 20162.
TEST(VldDiskBlobManager, IdentifierWithPageZeroOrMinusOneHasNoStoredBlob) {
  BlobTable table;
  for (int32_t pageNo : {0, -1}) {
    std::vector<uint8_t> record = table.NewBuffer();
    table.Manager->SetBlobInfo(record.data(), 1, TVldPageItemID{pageNo, 3});
    table.Manager->ReadBlob(kSession, record.data(), 1);
    EXPECT_EQ(table.Manager->GetCacheCount(), 0);
    TVldBLOBDescriptor descriptor;
    TVldMemoryStream out;
    EXPECT_EQ(NativeError([&] {
                table.Manager->CopyBlobFromRecordBufferToStream(kSession, record.data(), out, descriptor, 1);
              }),
              20162);
  }
}

// --- identifiers both forms may carry ------------------------------------------------------

// A small page whose first BLOB makes the page look like a large BLOB's
// header page to the quick test (stored size and entry count in range), and
// whose second BLOB carries number 255.
struct LookalikeFixture {
  BlobTable Table;
  int32_t PageNo = -1;
  TVldDiskBLOBCache Second = MakeCache(40, 9);

  LookalikeFixture() {
    TVldDiskBLOBCache first = MakeCache(10);
    // Read as a large header, the stored size starts at byte 6 of the area. Its low 16 bits come
    // from the upper half of BlockCount, which is 1, and the rest from the small stored size 10,
    // giving 10 * 65536 + 1 = 655361.
    first.BlockCount = 0x10000;      // bytes 6..7 of the area: low half of the quick test's size
    // The data of the first BLOB starts at byte 24, so index 4 is byte 28, where a large BLOB
    // keeps its entry count. The count must match the size: 655361 + 32 bytes over pages of 4056
    // make 162.
    StoreInt32LE(first.Data.data() + 4, 162);  // the quick test's entry count
    const TVldPageItemID a = Table.Write(first);
    const TVldPageItemID b = Table.Write(Second);
    PageNo = a.PageNo;
    EXPECT_EQ(b.PageNo, PageNo);
    // Stored files carry such numbers; renumber the second BLOB to 255.
    TVldPage* page = Table.Store.GetPage(kSession, PageNo, false, VldBlobPageType);
    // The second header follows the count, the first header and its 10 data bytes, at byte 34, and
    // begins with the BLOB number.
    StoreUInt16LE(page->GetPageData() + 2 + 22 + 10, 255);
    page->IsDirty = true;
    Table.Store.PutPage(page);
    Table.Store.ApplyChanges(kSession);
  }
};

// The quick test accepts this page as a large BLOB, so the read has to check the page list as well
// before it falls back to the small form.
TEST(VldDiskBlobManager, SmallBlobNumbered255IsReadAfterTheLargeFormIsRejected) {
  LookalikeFixture f;
  const TVldPageItemID id{f.PageNo, 255};
  ASSERT_TRUE(f.Table.Manager->IsProbablyLargeBlob(kSession, id));
  EXPECT_EQ(f.Table.Read(id).Data, f.Second.Data);
}

TEST(VldDiskBlobManager, SmallBlobNumbered255IsDeletedWithoutTouchingOtherPages) {
  LookalikeFixture f;
  // The made-up link of the first BLOB could name foreign pages. Comparing the full set of live
  // pages shows that the delete followed none of them; the shared page stays because one BLOB is
  // left on it.
  const std::set<int32_t> live = f.Table.Store.Live;
  f.Table.Delete(TVldPageItemID{f.PageNo, 255});
  EXPECT_EQ(f.Table.Store.Live, live);
  EXPECT_EQ(LoadUInt16LE(f.Table.Store.StoredData(f.PageNo)), 1);
  EXPECT_EQ(f.Table.Read(TVldPageItemID{f.PageNo, 0}).Data.size(), 10u);
}

// The counterpart of the lookalike: here the large reading is the right one, and item 255 must
// lead to the same pages as 65535 for both reading and deleting.
TEST(VldDiskBlobManager, LargeBlobNamedWithItem255IsStillFound) {
  BlobTable table;
  const TVldDiskBLOBCache cache = MakeCache(5000);
  const TVldPageItemID id = table.Write(cache);
  const TVldPageItemID alias{id.PageNo, 255};
  EXPECT_TRUE(table.Manager->IsProbablyLargeBlob(kSession, alias));
  EXPECT_EQ(table.Read(alias).Data, cache.Data);
  table.Delete(alias);
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
}

// --- damaged pages ------------------------------------------------------------------------

TEST(VldDiskBlobManager, DamagedSmallPageGivesTheEngineError) {
  struct Case {
    const char* What;
    std::function<void(uint8_t*)> Damage;
  };
  // Byte 0 holds the BLOB count and byte 8 the stored size of the first BLOB. Damaging the first
  // one affects access to the second too, since finding it means stepping over the first. A size
  // of 4050 would end at 24 + 4050 = 4074, past 4056, and INT64_MAX would overflow if a header
  // size were simply added.
  const Case cases[] = {
      {"count beyond the area", [](uint8_t* d) { StoreUInt16LE(d, 0xFFFF); }},
      {"count one too many", [](uint8_t* d) { StoreUInt16LE(d, 3); }},
      {"negative stored size", [](uint8_t* d) { StoreInt64LE(d + 2 + 6, -5); }},
      {"stored size past the area", [](uint8_t* d) { StoreInt64LE(d + 2 + 6, 4050); }},
      {"huge stored size", [](uint8_t* d) { StoreInt64LE(d + 2 + 6, INT64_MAX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    BlobTable table;
    table.Write(MakeCache(30));
    const TVldPageItemID b = table.Write(MakeCache(60));
    c.Damage(table.Store.StoredData(b.PageNo));
    EXPECT_EQ(NativeError([&] { table.Read(b); }), 20173);
    TVldPageItemID id = b;
    EXPECT_EQ(NativeError([&] { table.Manager->InternalDeleteBlob(kSession, id); }), 20173);
    // The index still shows room on this page, so the new BLOB is directed to it and the insert
    // meets the damage as well.
    EXPECT_EQ(NativeError([&] { table.Write(MakeCache(20)); }), 20173);
  }
}

TEST(VldDiskBlobManager, DamagedLargeBlobIsRefusedBeforeAnyPageIsRemoved) {
  struct Case {
    const char* What;
    std::function<void(TMemoryPageStore&, int32_t)> Damage;
  };
  // The intact BLOB has 12168 bytes, with the header bytes 12200, so it takes 4 data pages and its
  // list starts at offset 32 of the last one. The cases change one of these values, the first list
  // entry, or the type or table number in the header of the second page.
  const Case cases[] = {
      {"entry count", [](TMemoryPageStore& s, int32_t h) { StoreInt32LE(s.StoredData(h) + 22 + 6, 7); }},
      {"list offset", [](TMemoryPageStore& s, int32_t h) { StoreUInt16LE(s.StoredData(h) + 22 + 4, 8); }},
      {"stored size small", [](TMemoryPageStore& s, int32_t h) { StoreInt64LE(s.StoredData(h) + 6, 100); }},
      {"stored size huge",
       [](TMemoryPageStore& s, int32_t h) { StoreInt64LE(s.StoredData(h) + 6, INT64_MAX); }},
      {"list page negative", [](TMemoryPageStore& s, int32_t h) { StoreInt32LE(s.StoredData(h) + 22, -3); }},
      {"list page out of the file",
       [](TMemoryPageStore& s, int32_t h) { StoreInt32LE(s.StoredData(h) + 22, 100000); }},
      {"list entry not the header page",
       [](TMemoryPageStore& s, int32_t h) {
         const int32_t list = LoadInt32LE(s.StoredData(h) + 22);
         StoreInt32LE(s.StoredData(list) + LoadUInt16LE(s.StoredData(h) + 22 + 4), h + 1);
       }},
      {"data page of another kind",
       [](TMemoryPageStore& s, int32_t h) { StoreUInt16LE(s.Stored.at(h + 1).data() + 8, 10); }},
      {"data page of another table",
       [](TMemoryPageStore& s, int32_t h) { StoreInt32LE(s.Stored.at(h + 1).data() + 22, 77); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    BlobTable table;
    const TVldPageItemID id = table.Write(MakeCache(3 * 4056));
    c.Damage(table.Store, id.PageNo);
    const std::set<int32_t> live = table.Store.Live;
    // The error number depends on which check meets the damage first, so the test asks just for
    // some engine error.
    EXPECT_NE(NativeError([&] { table.Read(id); }), 0);
    TVldPageItemID doomed = id;
    EXPECT_NE(NativeError([&] { table.Manager->InternalDeleteBlob(kSession, doomed); }), 0);
    // Committing instead of cancelling is deliberate: had the failed delete removed a page before
    // it noticed the damage, the commit would make that show in Live.
    table.Store.ApplyChanges(kSession);
    EXPECT_EQ(table.Store.Live, live);
  }
}

TEST(VldDiskBlobManager, PageOfAnotherKindHeldByTheSessionIsNeverTreatedAsABlobPage) {
  BlobTable table;
  // A record page this session changed and has not committed: the cache
  // hands it back without reading it from storage.
  TVldPage* page = table.Store.AddPage(kSession, 10);
  const int32_t pageNo = page->PageNo;
  table.Store.PutPage(page);
  // The three item numbers take the different ways in: 0 is a small BLOB, 255 may be either form,
  // and 65535 is a large one.
  for (uint16_t item : {uint16_t{0}, uint16_t{255}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(NativeError([&] { table.Read(TVldPageItemID{pageNo, item}); }), 20153);
    TVldPageItemID id{pageNo, item};
    EXPECT_NE(NativeError([&] { table.Manager->InternalDeleteBlob(kSession, id); }), 0);
  }
  page = table.Store.GetPage(kSession, pageNo, false, VldAnyPageType);
  EXPECT_EQ(page->GetPageType(), 10);
  // The page was added empty, so a byte other than zero would mean that a failed delete had
  // written to it.
  const std::vector<uint8_t> zeros(static_cast<size_t>(table.D()), 0);
  EXPECT_EQ(std::memcmp(page->GetPageData(), zeros.data(), zeros.size()), 0);
  table.Store.PutPage(page);
  table.Store.CancelChanges(kSession);
}

TEST(VldDiskBlobManager, LoopingPageListIsCaught) {
  BlobTable table(128);
  const TVldPageItemID id = table.Write(MakeCache(88 * 59 + 40));
  // Point the first list page's chain back at itself.
  const int32_t list = LoadInt32LE(table.Store.StoredData(id.PageNo) + 22);
  StoreInt32LE(table.Store.Stored.at(list).data() + 10, list);
  EXPECT_EQ(NativeError([&] { table.Read(id); }), 20173);
}

// --- failures while storing -----------------------------------------------------------------

TEST(VldDiskBlobManager, FailedLargeInsertLeavesNoPageBehind) {
  // The value needs 5 pages, so the failure comes before the first, second or third page is added.
  for (int32_t failAt : {0, 1, 2}) {
    SCOPED_TRACE(failAt);
    BlobTable table;
    const std::set<int32_t> live = table.Store.Live;
    table.Store.FailAfterAdds = failAt;
    TVldPageItemID id{-1, 0xFFFF};
    EXPECT_EQ(NativeError([&] { table.Manager->InternalWriteBlob(kSession, MakeCache(4 * 4056), id); }), 10471);
    EXPECT_EQ(id, (TVldPageItemID{-1, 0xFFFF}));
    table.Store.FailAfterAdds = -1;
    // The changes are applied and not cancelled, so the pages added before the failure must have
    // been taken back by InternalWriteBlob itself.
    table.Store.ApplyChanges(kSession);
    EXPECT_EQ(table.Store.Live, live);
    EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
  }
}

TEST(VldDiskBlobManager, PageFullerThanItsIndexEntryRefusesTheBlobUnchanged) {
  BlobTable table;
  const TVldPageItemID a = table.Write(MakeCache(2000));
  // The index forgets most of what the page holds.
  table.Manager->GetBlobPageIndex().DeletePageItem(kSession, 0, 22, a.PageNo);
  table.Store.ApplyChanges(kSession);
  const std::vector<uint8_t> before = table.Store.Stored.at(a.PageNo);
  const int pages = static_cast<int>(table.Store.Live.size());
  try {
    TVldPageItemID id;
    table.Manager->InternalWriteBlob(kSession, MakeCache(3000), id);
    FAIL() << "stored";
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 20290);
    EXPECT_NE(std::string(e.what()).find("Cannot add blob. Page is full: BlobCount=1, BlobOffset=2024, "
                                         "BlobSize=3022, PageDataSize=4056, SizeInBlobPageIndex=22"),
              std::string::npos)
        << e.what();
  }
  // Applied so that a partial change to the page would reach Stored and differ from the copy taken
  // before.
  table.Store.ApplyChanges(kSession);
  EXPECT_EQ(table.Store.Stored.at(a.PageNo), before);
  EXPECT_EQ(static_cast<int>(table.Store.Live.size()), pages);
}

// --- caches and record buffers ------------------------------------------------------------

TEST(VldDiskBlobManager, CachesAreReleasedOnlyWhenUnmodifiedOrForced) {
  BlobTable table;
  std::vector<uint8_t> record = table.NewBuffer();
  TVldDiskBLOBCache* cache = nullptr;
  table.Manager->CreateBlobCache(record.data(), 2, cache);
  cache->Modified = true;
  EXPECT_EQ(NativeError([&] { table.Manager->CheckCachesReleased(); }), 20150);
  // A copy of the buffer shares the reference until the cache goes.
  std::vector<uint8_t> copy = record;
  // Without force a modified cache stays, because its value is not stored yet and would be lost.
  table.Manager->FreeBlobCache(record.data(), 2, false);
  EXPECT_EQ(table.Manager->GetCacheCount(), 1);
  table.Manager->FreeBlobCache(record.data(), 2, true);
  EXPECT_EQ(table.Manager->GetCacheCount(), 0);
  TVldPageItemID id;
  // The copy still carries the reference to the released cache. The manager has to resolve it to
  // null and not to a stale pointer, and freeing it once more must do no harm.
  table.Manager->GetBlobInfo(copy.data(), 2, cache, id);
  EXPECT_EQ(cache, nullptr);
  table.Manager->FreeBlobCache(copy.data(), 2, true);
  EXPECT_EQ(NativeError([&] {
              TVldMemoryStream out;
              table.Manager->BlobCacheToStream(nullptr, out);
            }),
            20161);
}

TEST(VldDiskBlobManager, StreamValueReachesTheFileAndComesBack) {
  BlobTable table;
  std::vector<uint8_t> record = table.NewBuffer();
  const TVldDiskBLOBCache value = MakeCache(700);
  TTestBlobStream stream;
  stream.BlockCount = 2;
  stream.UncompressedSize = 1500;
  stream.Stored.Write(value.Data.data(), 700);
  // Set beforehand so that the check after the copy proves that copying a value clears the flag.
  SetNullFlag(true, 1, record.data());
  table.Manager->CopyBlobFromStreamToRecordBuffer(record.data(), 1, stream);
  EXPECT_FALSE(CheckNullFlag(1, record.data()));
  table.Manager->WriteBlobs(kSession, record.data());
  table.Store.ApplyChanges(kSession);
  EXPECT_EQ(table.Manager->GetCacheCount(), 0);

  TVldMemoryStream out;
  TVldBLOBDescriptor descriptor;
  // WriteBlobs released the cache, so the value has to be fetched from storage here, together with
  // its block count and uncompressed size.
  table.Manager->CopyBlobFromRecordBufferToStream(kSession, record.data(), out, descriptor, 1);
  EXPECT_EQ(descriptor.BlockCount, 2);
  EXPECT_EQ(descriptor.UncompressedSize, 1500);
  ASSERT_EQ(out.GetSize(), 700);
  EXPECT_EQ(std::memcmp(out.GetMemory(), value.Data.data(), 700), 0);

  const uint8_t* data = nullptr;
  TVldPartialTemporaryBLOBDescriptor partial;
  table.Manager->GetDirectBlobInfoFromRecordBuffer(kSession, record.data(), data, partial, 1);
  EXPECT_EQ(partial.StoredSize, 700);
  EXPECT_EQ(std::memcmp(data, value.Data.data(), 700), 0);

  // An empty stream value makes the field null; an unmodified stream is ignored.
  TTestBlobStream empty;
  table.Manager->CopyBlobFromStreamToRecordBuffer(record.data(), 1, empty);
  EXPECT_TRUE(CheckNullFlag(1, record.data()));
  TTestBlobStream untouched;
  untouched.Modified = false;
  // Were this stream not ignored, its size of 5 would make the field non-null again.
  untouched.UncompressedSize = 5;
  table.Manager->CopyBlobFromStreamToRecordBuffer(record.data(), 1, untouched);
  EXPECT_TRUE(CheckNullFlag(1, record.data()));
  table.Manager->ClearBlobInRecordBuffer(record.data(), 1, true);
  // Throws 20150 if the test left a cache behind, which would fail the test.
  table.Manager->CheckCachesReleased();
}

TEST(VldDiskBlobManager, DirectValueIsStoredAndNullWhenEmpty) {
  BlobTable table;
  std::vector<uint8_t> record = table.NewBuffer();
  const TVldDiskBLOBCache value = MakeCache(5000);
  // The last value is the stored size and must match the bytes behind the pointer; 5000 is above
  // 4031 and so leads to the large form.
  TVldPartialTemporaryBLOBDescriptor partial{1, 9999, 5000};
  table.Manager->SetDirectBlobInfoFromRecordBuffer(kSession, record.data(), value.Data.data(), partial, 2);
  EXPECT_FALSE(CheckNullFlag(2, record.data()));
  table.Manager->WriteBlob(kSession, record.data(), 2);
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID id;
  table.Manager->GetBlobInfo(record.data(), 2, cache, id);
  EXPECT_EQ(id.ItemNo, 0xFFFF);
  // Nothing was committed since WriteBlob, so this read sees the session's own changed pages.
  EXPECT_EQ(table.Read(id).Data, value.Data);

  // A null pointer goes with stored size 0 and makes the field null; with a stored size of 10 it
  // is refused with 20248.
  table.Manager->SetDirectBlobInfoFromRecordBuffer(kSession, record.data(), nullptr, {}, 2);
  EXPECT_TRUE(CheckNullFlag(2, record.data()));
  EXPECT_EQ(NativeError([&] {
              table.Manager->SetDirectBlobInfoFromRecordBuffer(kSession, record.data(), nullptr, {0, 0, 10}, 2);
            }),
            20248);
  table.Manager->ClearBlobInRecordBuffer(record.data(), 2, true);
}

TEST(VldDiskBlobManager, EmptyingTheTableFreesEveryBlobPage) {
  BlobTable table;
  // Small and large BLOBs are mixed, two in each record, so emptying must handle both forms and
  // small pages shared by several records.
  for (int64_t size : {30, 6000, 400}) {
    std::vector<uint8_t> record = table.NewBuffer();
    table.Manager->SetBlobInfo(record.data(), 1, table.Write(MakeCache(size)));
    table.Manager->SetBlobInfo(record.data(), 2, table.Write(MakeCache(size + 1)));
    table.Records.Records.push_back(record);
  }
  // Both BLOB fields are null here, so the walk also meets a record that has nothing to delete.
  std::vector<uint8_t> nullRecord = table.NewBuffer();
  SetNullFlag(true, 1, nullRecord.data());
  SetNullFlag(true, 2, nullRecord.data());
  table.Records.Records.push_back(nullRecord);
  ASSERT_GT(table.Store.CountStored(VldBlobPageType), 0);
  // Empty finds the BLOBs through the record manager, so the records must still be there when it
  // runs; the test clears them afterwards.
  table.Manager->Empty(kSession);
  table.Store.ApplyChanges(kSession);
  EXPECT_EQ(table.Store.CountStored(VldBlobPageType), 0);
  int32_t pageNo = -1;
  EXPECT_FALSE(table.Manager->GetBlobPageIndex().FindPageForNewBlob(kSession, 10, pageNo));

  TVldMemoryStream meta;
  table.Records.Records.clear();
  table.Manager->Delete(kSession);
  table.Manager->SaveMetadata(meta);
  // Deleting drops the page index as well, and -1 is saved as the root of a missing index.
  EXPECT_EQ(LoadInt32LE(static_cast<const uint8_t*>(meta.GetMemory())), -1);
}

TEST(VldDiskBlobManager, MetadataHoldsTheIndexRootAndRefusesDamage) {
  BlobTable table;
  TVldMemoryStream saved;
  table.Manager->SaveMetadata(saved);
  const int32_t root = table.Manager->GetBlobPageIndex().GetRootPageNo();
  ASSERT_GE(root, 0);
  struct Case {
    std::vector<uint8_t> Bytes;
    int32_t Error;
    int32_t Root;
  };
  // The metadata is the root page number in 4 bytes, low byte first. The first case relies on a
  // root below 256, which holds in a new store. The value -1 is accepted as no index, 0xFB 0xFF
  // 0xFF 0xFF is -5 and is refused, and two bytes are too short to read.
  const Case cases[] = {
      {{static_cast<uint8_t>(root), 0, 0, 0}, 0, root},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
      {{0xFB, 0xFF, 0xFF, 0xFF}, 20173, -1},
      {{1, 0}, 20161, -1},
  };
  for (const Case& c : cases) {
    TVldMemoryStream stream;
    stream.Write(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()));
    // Writing leaves the position at the end, so it is set back before LoadMetadata reads.
    stream.SetPosition(0);
    TVldDiskBlobManager loaded(&table.Store, &table.Records, &table.Fields);
    EXPECT_EQ(NativeError([&] { loaded.LoadMetadata(stream); }), c.Error);
    if (c.Error == 0) {
      EXPECT_EQ(loaded.GetBlobPageIndex().GetRootPageNo(), c.Root);
    }
  }
}

}  // namespace
}  // namespace valdrin
