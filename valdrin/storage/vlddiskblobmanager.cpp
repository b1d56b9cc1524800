/*
 * Stores the BLOB values of a table's records in database pages and holds them in memory while
 * records are worked on. A record buffer carries, per BLOB field, the page and item number of the
 * stored value and a handle into Caches, so both reading and writing go buffer, cache, pages.
 * Small values share pages listed in BlobPageIndex; larger ones get pages of their own, chained by
 * a list of page numbers. New values wait in a cache marked Modified until WriteBlob stores them.
 * Pages are pinned while in use, and those of a large BLOB carry one owner, which is checked when
 * they are read back.
 */
#include "valdrin/storage/vlddiskblobmanager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vldbtreepageindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordmanager.h"

namespace valdrin {

namespace {

// 4 bytes of page number, 2 of item number and 4 of cache handle, little-endian.
constexpr int32_t kBlobFieldMemorySize = 10;

// Releases one pin on every path out of a scope.
class TPinnedPage {
public:
  // Takes over a pin the caller already has; it does not pin the page itself. A null page is
  // allowed and then nothing is released.
  TPinnedPage(TVldPageManager* Manager, TVldPage* Page) : Manager(Manager), Page(Page) {}
  ~TPinnedPage() {
    if (Page != nullptr) Manager->PutPage(Page);
  }
  // A copy would release the same pin twice.
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;
  TVldPage* operator->() const { return Page; }
  TVldPage* Get() const { return Page; }
  void Release() { Reset(nullptr); }
  // Releases the page held and holds Next instead.
  void Reset(TVldPage* Next) {
    // The old page loses its pin here, so whatever must still be written to it, such as the link
    // to Next, has to be written before the call.
    if (Page != nullptr) Manager->PutPage(Page);
    Page = Next;
  }

private:
  TVldPageManager* Manager;
  TVldPage* Page;
};

// Where a large BLOB of StoredSize bytes lies: how many data pages, and
// where in the last one its data ends.
struct LargeShape {
  int64_t DataPages = 0;
  // Lies between 1 and D; D itself means that the last page is full and has no room for the start
  // of the page list.
  int32_t EndOffset = 0;
};

// For example, with D = 1000 and 960 bytes fitting on the first page, 2500 bytes leave a rest of
// 1540: 1 + 1 + 1 = 3 pages, ending at 1540 - 1 * 1000 = 540. 2960 bytes leave 2000: again 3
// pages, but the end offset is 1000, a full last page.
LargeShape ShapeOf(int64_t StoredSize, int32_t D) {
  LargeShape shape;
  const int64_t first = D - TVldDiskBlobManager::LargeDataOffset;
  if (StoredSize <= first) {
    shape.DataPages = 1;
    shape.EndOffset = static_cast<int32_t>(TVldDiskBlobManager::LargeDataOffset + StoredSize);
    return shape;
  }
  const int64_t rest = StoredSize - first;
  // Written without rest + D - 1, which overflows for sizes read from a
  // damaged page.
  shape.DataPages = 1 + rest / D + (rest % D != 0 ? 1 : 0);
  shape.EndOffset = static_cast<int32_t>(rest - (shape.DataPages - 2) * D);
  return shape;
}

// Runs the operation on the form the identifier names. Item 255 may be
// either form: the likelier one is tried first and the other when it fails.
template <class SmallOp, class LargeOp>
void ByForm(bool LargeFirst, uint16_t ItemNo, SmallOp Small, LargeOp Large) {
  if (ItemNo == VldLargeBlobItemNo) {
    Large();
  } else if (ItemNo != 255) {
    Small();
  } else {
    try {
      if (LargeFirst) Large(); else Small();
      return;
    } catch (const EVldException&) {
    }
    if (LargeFirst) Small(); else Large();
  }
}

[[noreturn]] void RaiseNilPointer() { throw EVldException(err::BlobManagerFault, "Pointer is nil"); }

}  // namespace

TVldDiskBlobManager::TVldDiskBlobManager(TVldPageManager* PageManager, TVldBaseRecordManager* RecordManager,
                                         TVldBaseFieldManager* FieldManager)
    : PageManager(PageManager), FieldManager(FieldManager), RecordManager(RecordManager),
      BlobPageIndex(std::make_unique<TVldBTreeBlobPageIndex>(PageManager)) {}

// Defaulted here, where the index type is complete, because a unique_ptr cannot delete an
// incomplete type.
TVldDiskBlobManager::~TVldDiskBlobManager() = default;

void TVldDiskBlobManager::CheckCachesReleased() const {
  if (!Caches.empty()) throw EVldException(err::BlobCacheNotReleased, "Blob cache not released");
}

void TVldDiskBlobManager::LoadMetadata(TVldStream& Stream) {
  uint8_t bytes[4];
  LoadDataFromStream(bytes, 4, Stream, err::BlobManagerFault);
  const int32_t root = LoadInt32LE(bytes);
  // -1 is a valid root and stands for a table without a BLOB page index; anything lower cannot
  // have been saved as a root page number.
  if (root < -1) RaiseDamagedBlobPage(root);
  BlobPageIndex->OpenIndex(root);
}

void TVldDiskBlobManager::SaveMetadata(TVldStream& Stream) const {
  uint8_t bytes[4];
  StoreInt32LE(bytes, BlobPageIndex->GetRootPageNo());
  SaveDataToStream(bytes, 4, Stream, err::BlobManagerFault);
}

void TVldDiskBlobManager::CreateBlobPageIndex() { BlobPageIndex->CreateIndex(VldEngineSessionID); }

// --- fields of record buffers --------------------------------------------------

const TVldFieldDef& TVldDiskBlobManager::BlobFieldDef(int32_t FieldNo) const {
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  if (FieldNo < 0 || FieldNo >= defs.GetCount()) RaiseNilPointer();
  const TVldFieldDef* def = defs.GetFieldDef(FieldNo);
  // The 10 bytes of the field must lie inside the record the definitions
  // describe, or a damaged definition would let us write past the buffer.
  if (def == nullptr || !IsBLOBFieldType(def->BaseType) || def->MemoryOffset < 0 ||
      int64_t{def->MemoryOffset} + kBlobFieldMemorySize > defs.GetMemoryRecordBufferSize()) {
    RaiseNilPointer();
  }
  return *def;
}

// Every access to a field's 10 bytes goes through here or the const twin, so a nil buffer, a bad
// field number or a field that is no BLOB raises before any byte is touched.
uint8_t* TVldDiskBlobManager::FieldPlace(void* Buffer, int32_t FieldNo) const {
  if (Buffer == nullptr) RaiseNilPointer();
  return static_cast<uint8_t*>(Buffer) + BlobFieldDef(FieldNo).MemoryOffset;
}

const uint8_t* TVldDiskBlobManager::FieldPlace(const void* Buffer, int32_t FieldNo) const {
  if (Buffer == nullptr) RaiseNilPointer();
  return static_cast<const uint8_t*>(Buffer) + BlobFieldDef(FieldNo).MemoryOffset;
}

// Handle 0 means no cache. A handle that is no longer in the map also gives nil, so a buffer with
// an outdated handle is treated as having no cache.
TVldDiskBLOBCache* TVldDiskBlobManager::FindCache(uint32_t Handle) const {
  if (Handle == 0) return nullptr;
  auto it = Caches.find(Handle);
  return it == Caches.end() ? nullptr : it->second.get();
}

bool TVldDiskBlobManager::IsBlobField(int32_t FieldNo) const {
  const TVldFieldDef* def = FieldManager->GetFieldDefs().GetFieldDef(FieldNo);
  return def != nullptr && IsBLOBFieldType(def->BaseType);
}

bool TVldDiskBlobManager::HasBlobFields() const {
  const TVldFieldDefs& defs = FieldManager->GetFieldDefs();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (IsBlobField(i)) return true;
  }
  return false;
}

int32_t TVldDiskBlobManager::DataSize() const { return PageManager->GetPageDataSize(); }

bool TVldDiskBlobManager::IsSmallBlob(int64_t StoredSize) const { return IsSmallBlob(StoredSize, DataSize()); }

// Cache is borrowed from the map and is valid until FreeBlobCache drops it; nil when the field has
// none. A page number of 0 or -1 in ID means that no BLOB is stored.
void TVldDiskBlobManager::GetBlobInfo(const void* Buffer, int32_t FieldNo, TVldDiskBLOBCache*& Cache,
                                      TVldPageItemID& ID) const {
  const uint8_t* place = FieldPlace(Buffer, FieldNo);
  ID.PageNo = LoadInt32LE(place);
  ID.ItemNo = LoadUInt16LE(place + 4);
  Cache = FindCache(LoadUInt32LE(place + CacheHandleOffset));
}

// Leaves the cache handle alone, so WriteBlob can still find and free the cache after storing the
// new place.
void TVldDiskBlobManager::SetBlobInfo(void* Buffer, int32_t FieldNo, const TVldPageItemID& ID) const {
  uint8_t* place = FieldPlace(Buffer, FieldNo);
  StoreInt32LE(place, ID.PageNo);
  StoreUInt16LE(place + 4, ID.ItemNo);
}

// Overwrites the handle in the buffer without freeing the cache it named, so callers first make
// sure that there is none.
void TVldDiskBlobManager::CreateBlobCache(void* Buffer, int32_t FieldNo, TVldDiskBLOBCache*& Cache) {
  uint8_t* place = FieldPlace(Buffer, FieldNo);
  uint32_t handle = LastHandle;
  // The counter may wrap: after 0xFFFFFFFF comes 0, which is skipped because it means no cache,
  // and then 1, unless that handle is still in use.
  do {
    ++handle;
  } while (handle == 0 || Caches.count(handle) != 0);
  LastHandle = handle;
  auto cache = std::make_unique<TVldDiskBLOBCache>();
  Cache = cache.get();
  Caches.emplace(handle, std::move(cache));
  // Stored last, so the buffer does not name a handle that failed to get into the map.
  StoreUInt32LE(place + CacheHandleOffset, handle);
}

void TVldDiskBlobManager::FreeBlobCache(void* Buffer, int32_t FieldNo, bool Force) {
  uint8_t* place = FieldPlace(Buffer, FieldNo);
  const uint32_t handle = LoadUInt32LE(place + CacheHandleOffset);
  TVldDiskBLOBCache* cache = FindCache(handle);
  if (cache == nullptr) return;
  // A modified cache holds the sole copy of a value not yet stored, so it stays unless the caller
  // forces its loss.
  if (cache->Modified && !Force) return;
  Caches.erase(handle);
  StoreUInt32LE(place + CacheHandleOffset, 0);
}

// Copies the bytes in the form in which the stream stores them. The cache is changed after
// everything has been loaded, so a failure leaves it as it was.
void TVldDiskBlobManager::StreamToBlobCache(TVldBlobValueStream& Stream, TVldDiskBLOBCache& Cache) const {
  const int64_t blocks = Stream.GetBlockCount();
  const int64_t size = Stream.GetUncompressedSize();
  // The cache and the BLOB header hold the block count in 32 bits, so a larger count is refused
  // rather than cut.
  if (blocks < 0 || blocks > std::numeric_limits<int32_t>::max() || size < 0) {
    throw EVldException(err::BlobFieldSizeInvalid, "Invalid blob field size");
  }
  TVldStream& stored = Stream.GetStoredStream();
  const int64_t storedSize = stored.GetSize();
  std::vector<uint8_t> data;
  if (storedSize > 0) {
    data.resize(static_cast<size_t>(storedSize));
    // The value is taken from its first byte, wherever the stream's position was before.
    SetStreamPosition(stored, err::BlobCacheLoad, 0);
    LoadDataFromStream(data.data(), storedSize, stored, err::BlobCacheLoad);
  }
  Cache.BlockCount = static_cast<int32_t>(blocks);
  Cache.UncompressedSize = size;
  // Without this mark WriteBlob would pass over the new value.
  Cache.Modified = true;
  Cache.Data = std::move(data);
}

// Writes at the stream's current position; an empty value writes nothing.
void TVldDiskBlobManager::BlobCacheToStream(const TVldDiskBLOBCache* Cache, TVldStream& Stream) const {
  if (Cache == nullptr) RaiseNilPointer();
  if (!Cache->Data.empty()) {
    SaveDataToStream(Cache->Data.data(), static_cast<int64_t>(Cache->Data.size()), Stream, err::BlobManagerFault);
  }
}

// --- per field and per record ---------------------------------------------------

void TVldDiskBlobManager::ReadBlob(int32_t Session, void* Buffer, int32_t FieldNo) {
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID id;
  GetBlobInfo(Buffer, FieldNo, cache, id);
  if (cache != nullptr || id.PageNo == 0 || id.PageNo == -1) return;
  CreateBlobCache(Buffer, FieldNo, cache);
  try {
    InternalReadBlob(Session, *cache, id);
  } catch (...) {
    // No half-read value is left behind to be taken for the stored one.
    FreeBlobCache(Buffer, FieldNo, true);
    throw;
  }
}

// Stores a modified cache and makes the buffer name the result; an unmodified or absent cache
// costs nothing.
void TVldDiskBlobManager::WriteBlob(int32_t Session, void* Buffer, int32_t FieldNo) {
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID old;
  GetBlobInfo(Buffer, FieldNo, cache, old);
  if (cache == nullptr || !cache->Modified) return;
  // The new value is stored before the old one is deleted, and the buffer
  // names the old BLOB until both are done: when storing fails (no page to
  // be had) the stored row still names a BLOB that is there, also when the
  // session goes on and commits, and the new value waits in its cache for
  // another try. A new BLOB that fails leaves no page of its own behind.
  const bool hadBlob = old.PageNo != 0 && old.PageNo != -1;
  TVldPageItemID id = hadBlob ? TVldPageItemID{-1, 0xFFFF} : old;
  // An empty value gets no page: id keeps its initial value, so a field that had a BLOB ends up
  // with page -1 and the old BLOB is deleted below.
  if (cache->UncompressedSize > 0) InternalWriteBlob(Session, *cache, id);
  if (hadBlob) {
    try {
      TVldPageItemID doomed = old;
      InternalDeleteBlob(Session, doomed);
    } catch (...) {
      // The old BLOB stays named, so the new one must not stay unnamed.
      if (id.PageNo != -1) {
        try {
          InternalDeleteBlob(Session, id);
        } catch (const EVldException&) {
          // The first error is the one to report.
        }
      }
      throw;
    }
  }
  SetBlobInfo(Buffer, FieldNo, id);
  // The mark is cleared after the buffer names the new BLOB; the unforced call that follows can
  // then drop the cache. An error before this point leaves the value marked for another try.
  cache->Modified = false;
  FreeBlobCache(Buffer, FieldNo, false);
}

void TVldDiskBlobManager::DeleteBlob(int32_t Session, void* Buffer, int32_t FieldNo) {
  // Called for its checks alone, so that a nil buffer or a wrong field raises before the null flag
  // is looked at.
  FieldPlace(Buffer, FieldNo);
  if (CheckNullFlag(FieldNo, Buffer)) return;
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID id;
  GetBlobInfo(Buffer, FieldNo, cache, id);
  // The deletion resets this local id; the page and item number in the buffer stay as they are.
  if (id.PageNo != 0 && id.PageNo != -1) InternalDeleteBlob(Session, id);
  // A value that was waiting to be stored is given up, so a later WriteBlob does not bring it
  // back.
  if (cache != nullptr) cache->Modified = false;
}

void TVldDiskBlobManager::WriteBlobs(int32_t Session, void* Buffer) {
  const int32_t count = FieldManager->GetFieldDefs().GetCount();
  // Fields are stored one after the other. When one raises, those before it are already stored and
  // named by the buffer, and the rest keep their modified caches.
  for (int32_t i = 0; i < count; ++i) {
    if (IsBlobField(i)) WriteBlob(Session, Buffer, i);
  }
}

void TVldDiskBlobManager::DeleteBlobs(int32_t Session, void* Buffer) {
  const int32_t count = FieldManager->GetFieldDefs().GetCount();
  for (int32_t i = 0; i < count; ++i) {
    if (IsBlobField(i)) DeleteBlob(Session, Buffer, i);
  }
}

// --- streams and direct access --------------------------------------------------

TVldDiskBLOBCache& TVldDiskBlobManager::LoadedBlobCache(int32_t Session, void* Buffer, int32_t FieldNo,
                                                        int32_t ErrorCode) {
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID id;
  GetBlobInfo(Buffer, FieldNo, cache, id);
  // One read is tried, then the cache is looked up again because ReadBlob hands it over through
  // the handle in the buffer. It is still nil when the field names no BLOB, which raises the
  // caller's error code. The reference returned lasts as long as the cache does.
  if (cache == nullptr) {
    ReadBlob(Session, Buffer, FieldNo);
    GetBlobInfo(Buffer, FieldNo, cache, id);
  }
  if (cache == nullptr) throw EVldException(ErrorCode, "Cannot read BLOB field value");
  return *cache;
}

void TVldDiskBlobManager::CopyBlobFromRecordBufferToStream(int32_t Session, void* Buffer, TVldStream& Stream,
                                                           TVldBLOBDescriptor& Descriptor, int32_t FieldNo) {
  // Checks the field before its null flag is read.
  BlobFieldDef(FieldNo);
  if (CheckNullFlag(FieldNo, Buffer)) {
    Descriptor.BlockCount = 0;
    Descriptor.UncompressedSize = 0;
    return;
  }
  const TVldDiskBLOBCache& cache = LoadedBlobCache(Session, Buffer, FieldNo, err::BlobCacheLoad);
  // The descriptor is filled after the bytes are written, so a failing stream leaves it untouched.
  // A null field writes nothing and reports sizes of 0.
  BlobCacheToStream(&cache, Stream);
  Descriptor.BlockCount = cache.BlockCount;
  Descriptor.UncompressedSize = cache.UncompressedSize;
}

// Puts a new value into the buffer's cache without touching a page; WriteBlob stores it later. The
// page and item number in the buffer stay, because WriteBlob needs them to delete the old BLOB.
void TVldDiskBlobManager::CopyBlobFromStreamToRecordBuffer(void* Buffer, int32_t FieldNo,
                                                           TVldBlobValueStream& Stream) {
  if (!Stream.GetModified()) return;
  // Forced, since the new value replaces an earlier one even if that was never stored.
  FreeBlobCache(Buffer, FieldNo, true);
  TVldDiskBLOBCache* cache = nullptr;
  CreateBlobCache(Buffer, FieldNo, cache);
  try {
    StreamToBlobCache(Stream, *cache);
  } catch (...) {
    FreeBlobCache(Buffer, FieldNo, true);
    throw;
  }
  // An empty value becomes null. The flag is set last, so it keeps its old state when loading the
  // stream fails.
  SetNullFlag(Stream.GetUncompressedSize() == 0, FieldNo, Buffer);
}

void TVldDiskBlobManager::ClearBlobInRecordBuffer(void* Buffer, int32_t FieldNo, bool Force) {
  // A nil buffer is accepted here, whereas GetBlobInfo would raise for it. The stored BLOB and its
  // place in the buffer are not affected.
  if (Buffer == nullptr) return;
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID id;
  GetBlobInfo(Buffer, FieldNo, cache, id);
  if (cache != nullptr) FreeBlobCache(Buffer, FieldNo, Force);
}

// Gives a pointer into the cache instead of a copy. Data is valid until this field's cache is
// freed or replaced, and must not be freed by the caller.
void TVldDiskBlobManager::GetDirectBlobInfoFromRecordBuffer(int32_t Session, void* Buffer, const uint8_t*& Data,
                                                            TVldPartialTemporaryBLOBDescriptor& PartialDescriptor,
                                                            int32_t FieldNo) {
  BlobFieldDef(FieldNo);
  // Cleared first, so a null field returns nil and sizes of 0.
  Data = nullptr;
  PartialDescriptor = TVldPartialTemporaryBLOBDescriptor{};
  if (CheckNullFlag(FieldNo, Buffer)) return;
  const TVldDiskBLOBCache& cache = LoadedBlobCache(Session, Buffer, FieldNo, 20291);
  PartialDescriptor.BlockCount = cache.BlockCount;
  PartialDescriptor.UncompressedSize = cache.UncompressedSize;
  PartialDescriptor.StoredSize = static_cast<int64_t>(cache.Data.size());
  Data = cache.Data.empty() ? nullptr : cache.Data.data();
}

void TVldDiskBlobManager::SetDirectBlobInfoFromRecordBuffer(int32_t /*Session*/, void* Buffer, const uint8_t* Data,
                                                            const TVldPartialTemporaryBLOBDescriptor& PartialDescriptor,
                                                            int32_t FieldNo) {
  // Checked before the old cache is dropped, so bad arguments leave the field unchanged.
  if (PartialDescriptor.StoredSize < 0 || PartialDescriptor.UncompressedSize < 0 ||
      (PartialDescriptor.StoredSize > 0 && Data == nullptr)) {
    throw EVldException(err::BlobFieldSizeInvalid, "Invalid blob field size");
  }
  // Frees the old cache before Data is copied, so Data must not point into this field's own cache.
  FreeBlobCache(Buffer, FieldNo, true);
  TVldDiskBLOBCache* cache = nullptr;
  CreateBlobCache(Buffer, FieldNo, cache);
  cache->Modified = true;
  cache->BlockCount = PartialDescriptor.BlockCount;
  cache->UncompressedSize = PartialDescriptor.UncompressedSize;
  if (PartialDescriptor.StoredSize > 0) cache->Data.assign(Data, Data + PartialDescriptor.StoredSize);
  SetNullFlag(PartialDescriptor.StoredSize == 0, FieldNo, Buffer);
}

// --- table level ------------------------------------------------------------------

void TVldDiskBlobManager::Empty(int32_t Session) {
  if (!HasBlobFields()) return;
  // Filled with zeros so that the BLOB fields start with handle 0, no cache.
  std::vector<uint8_t> buffer(static_cast<size_t>(FieldManager->GetFieldDefs().GetMemoryRecordBufferSize()), 0);
  TVldNavigationInfo navigation;
  navigation.GetRecordMode = grmNext;
  navigation.BeforeFirst = true;
  navigation.RecordBuffer = buffer.data();
  for (;;) {
    RecordManager->GetRecordBuffer(Session, navigation);
    if (navigation.GetRecordResult != grrOK) break;
    // The records are walked while the index is still filled: deleting a small BLOB looks its page
    // up there and is refused when the page is not listed.
    DeleteBlobs(Session, buffer.data());
    navigation.GetRecordMode = grmNext;
    navigation.BeforeFirst = false;
  }
  if (BlobPageIndex->GetRootPageNo() != -1) BlobPageIndex->EmptyIndex(Session);
}

void TVldDiskBlobManager::Delete(int32_t Session) {
  if (!HasBlobFields()) return;
  Empty(Session);
  // The index goes after Empty, which still uses it to delete the BLOBs.
  if (BlobPageIndex->GetRootPageNo() != -1) BlobPageIndex->DropIndex(Session);
}

// --- pages ------------------------------------------------------------------------

TVldPage* TVldDiskBlobManager::GetBlobPage(int32_t Session, int32_t PageNo) {
  if (PageNo < 0) RaiseDamagedBlobPage(PageNo);
  TVldPage* page = PageManager->GetPage(Session, PageNo, true, VldBlobPageType);
  // A page the session already holds privately comes back without the type
  // check of a read from storage.
  if (page->GetPageType() != VldBlobPageType) {
    // Read before PutPage, as the page must not be used once its pin is gone.
    const int64_t found = page->GetPageType();
    PageManager->PutPage(page);
    throw EVldException(err::PageTypeMismatch,
                        "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                        {int64_t{VldBlobPageType}, found});
  }
  return page;
}

TVldPage* TVldDiskBlobManager::AddBlobPage(int32_t Session) {
  TVldPage* page = PageManager->AddPage(Session, VldBlobPageType);
  // The owner mark by which ReadLargeBlobLayout and the large read tell this table's pages from
  // others.
  page->SetTableObjectID(TableObjectID);
  return page;
}

// A cheap guess that decides which form ByForm tries first; a wrong one costs a failed try. Errors
// count as "no", so the other form still gets its chance.
bool TVldDiskBlobManager::IsProbablyLargeBlob(int32_t Session, const TVldPageItemID& ID) {
  try {
    TPinnedPage page(PageManager, GetBlobPage(Session, ID.PageNo));
    const int64_t D = DataSize();
    if (D < LargeDataOffset) return false;
    TVldDiskBLOBHeader header;
    header.Load(page->GetPageData());
    const int64_t c = LoadInt32LE(page->GetPageData() + LinkOffset + 6);
    // c pages hold less than c * D bytes, since the first also carries the header, and more than
    // (c - 2) * D. With D = 1000 and c = 3 the stored size must lie between 1000 and 3000, both
    // excluded.
    return (c - 2) * D < header.StoredSize && header.StoredSize < c * D;
  } catch (const EVldException&) {
    return false;
  }
}

// Reads the header page, follows the page list and returns the data pages in order along with the
// list pages. Anything that does not fit together raises, so callers may rely on the page numbers
// being distinct and on the first one being the header page. CheckDataPages also opens the other
// data pages to check type and owner before a deletion.
TVldDiskBlobManager::LargeBlobLayout TVldDiskBlobManager::ReadLargeBlobLayout(int32_t Session, int32_t HeaderPageNo,
                                                                              bool CheckDataPages) {
  const int32_t D = DataSize();
  if (D <= LargeDataOffset) RaiseDamagedBlobPage(HeaderPageNo);
  LargeBlobLayout layout;
  int32_t listPageNo = -1;
  int32_t listOffset = 0;
  int32_t count = 0;
  {
    TPinnedPage page(PageManager, GetBlobPage(Session, HeaderPageNo));
    const uint8_t* data = page->GetPageData();
    layout.Header.Load(data);
    layout.Owner = page->GetTableObjectID();
    listPageNo = LoadInt32LE(data + LinkOffset);
    listOffset = LoadUInt16LE(data + LinkOffset + 4);
    count = LoadInt32LE(data + LinkOffset + 6);
  }
  const TVldDiskBLOBHeader& header = layout.Header;
  // With a negative TableObjectID the owner is not compared with this table, but the pages must
  // still agree with each other.
  if (TableObjectID >= 0 && layout.Owner != TableObjectID) RaiseDamagedBlobPage(HeaderPageNo);
  // The stored size alone fixes the number of data pages and where the list
  // starts, so a page that is not a large BLOB's header hardly ever passes.
  if (header.StoredSize < 0 || IsSmallBlob(header.StoredSize) || header.BlockCount < 0 ||
      header.UncompressedSize < 0) {
    RaiseDamagedBlobPage(HeaderPageNo);
  }
  const LargeShape shape = ShapeOf(header.StoredSize, D);
  // No BLOB can have more data pages than the file has pages. When the page count is not positive,
  // the largest 32-bit number is the limit instead.
  int64_t pageLimit = PageManager->GetPageCount();
  if (pageLimit <= 0) pageLimit = std::numeric_limits<int32_t>::max();
  if (shape.DataPages != count || count < 1 || count > pageLimit) RaiseDamagedBlobPage(HeaderPageNo);
  // The list starts right after the data, or at 0 of its own page when the last data page is full:
  // an end offset of 540 expects 540, while D expects 0.
  const int32_t expectedOffset = shape.EndOffset < D ? shape.EndOffset : 0;
  if (listOffset != expectedOffset || listPageNo < 0) RaiseDamagedBlobPage(HeaderPageNo);

  std::unordered_set<int32_t> seen;
  int32_t pageNo = listPageNo;
  int32_t offset = listOffset;
  int64_t remaining = count;
  while (remaining > 0) {
    // Every list page after the first adds at least one entry, so a chain
    // that loops or runs on is caught by the count.
    if (pageNo < 0 || static_cast<int64_t>(layout.ListPages.size()) > count) RaiseDamagedBlobPage(HeaderPageNo);
    if (!layout.ListPages.empty() && std::find(layout.ListPages.begin(), layout.ListPages.end(), pageNo) !=
                                         layout.ListPages.end()) {
      RaiseDamagedBlobPage(pageNo);
    }
    TPinnedPage page(PageManager, GetBlobPage(Session, pageNo));
    if (page->GetTableObjectID() != layout.Owner) RaiseDamagedBlobPage(pageNo);
    layout.ListPages.push_back(pageNo);
    // Entries do not straddle pages. With D = 1000 and offset 540, 115 entries fit; at offset 998
    // none does, and the list goes on at the start of the next page, just as the writer lays it
    // out.
    const int64_t fit = (D - offset) / 4;
    const int64_t n = std::min(fit, remaining);
    const uint8_t* data = page->GetPageData() + offset;
    for (int64_t i = 0; i < n; ++i) {
      const int32_t entry = LoadInt32LE(data + 4 * i);
      // A page number listed twice would put the same bytes into the value twice and make a
      // deletion remove the page twice.
      if (entry < 0 || !seen.insert(entry).second) RaiseDamagedBlobPage(pageNo);
      layout.DataPages.push_back(entry);
    }
    remaining -= n;
    const int32_t next = page->GetNextPageNo();
    if (remaining > 0 && (fit == 0 && layout.ListPages.size() > 1)) RaiseDamagedBlobPage(pageNo);
    pageNo = next;
    offset = 0;
  }
  if (layout.DataPages.front() != HeaderPageNo) RaiseDamagedBlobPage(HeaderPageNo);
  // With room on the last data page, the list must start on that very page; otherwise its first
  // page must not be a data page.
  if (shape.EndOffset < D) {
    if (listPageNo != layout.DataPages.back()) RaiseDamagedBlobPage(HeaderPageNo);
  } else if (seen.count(listPageNo) != 0) {
    RaiseDamagedBlobPage(HeaderPageNo);
  }
  // The later list pages hold nothing but list entries, so none may also be a data page.
  for (size_t i = 1; i < layout.ListPages.size(); ++i) {
    if (seen.count(layout.ListPages[i]) != 0) RaiseDamagedBlobPage(layout.ListPages[i]);
  }
  if (CheckDataPages) {
    // Starts at 1 because the first data page is the header page, checked above.
    for (size_t i = 1; i < layout.DataPages.size(); ++i) {
      TPinnedPage page(PageManager, GetBlobPage(Session, layout.DataPages[i]));
      if (page->GetTableObjectID() != layout.Owner) RaiseDamagedBlobPage(layout.DataPages[i]);
    }
  }
  return layout;
}

// --- reading ------------------------------------------------------------------------

void TVldDiskBlobManager::InternalReadBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID) {
  // The guess is made for item 255 alone; other numbers name their form and need no extra page
  // read.
  const bool largeFirst = ID.ItemNo == 255 && IsProbablyLargeBlob(Session, ID);
  ByForm(
      largeFirst, ID.ItemNo, [&] { InternalReadSmallBlob(Session, Cache, ID); },
      [&] { InternalReadLargeBlob(Session, Cache, ID); });
}

void TVldDiskBlobManager::InternalReadSmallBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID) {
  TPinnedPage page(PageManager, GetBlobPage(Session, ID.PageNo));
  TVldSmallBlobPage view(page.Get());
  // A missing BLOB is an error, never an empty value: the record names it.
  if (!view.ReadBlob(Cache, ID)) throw EVldException(err::BlobFieldNotFound, "Cannot find blob field");
}

void TVldDiskBlobManager::InternalReadLargeBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID) {
  // The data pages are not checked here because the loop below checks each one as it reads it,
  // which saves opening them twice.
  const LargeBlobLayout layout = ReadLargeBlobLayout(Session, ID.PageNo, false);
  const int32_t D = DataSize();
  // The layout check has tied the stored size to the page count, so a damaged size raises there
  // before memory is asked for.
  std::vector<uint8_t> data(static_cast<size_t>(layout.Header.StoredSize));
  int64_t done = 0;
  for (size_t i = 0; i < layout.DataPages.size() && done < layout.Header.StoredSize; ++i) {
    TPinnedPage page(PageManager, GetBlobPage(Session, layout.DataPages[i]));
    if (page->GetTableObjectID() != layout.Owner) RaiseDamagedBlobPage(layout.DataPages[i]);
    // The first page's data begins after the header and the link. With 960 bytes of room there and
    // D = 1000, 2500 bytes are copied as 960, 1000 and 540.
    const int32_t from = i == 0 ? LargeDataOffset : 0;
    const int64_t n = std::min<int64_t>(layout.Header.StoredSize - done, D - from);
    std::memcpy(data.data() + done, page->GetPageData() + from, static_cast<size_t>(n));
    done += n;
  }
  if (done != layout.Header.StoredSize) RaiseDamagedBlobPage(ID.PageNo);
  // The cache is filled once every byte has arrived, and is unmodified because it equals what is
  // stored.
  Cache.BlockCount = layout.Header.BlockCount;
  Cache.UncompressedSize = layout.Header.UncompressedSize;
  Cache.Modified = false;
  Cache.Data = std::move(data);
}

// --- writing ------------------------------------------------------------------------

void TVldDiskBlobManager::InternalWriteBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID) {
  // The form follows from the size as stored, not from the uncompressed size.
  if (IsSmallBlob(static_cast<int64_t>(Cache.Data.size()))) {
    InternalWriteSmallBlob(Session, Cache, ID);
  } else {
    InternalWriteLargeBlob(Session, Cache, ID);
  }
}

void TVldDiskBlobManager::InternalWriteSmallBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID) {
  const int32_t D = DataSize();
  const int32_t need = static_cast<int32_t>(Cache.Data.size()) + VldBlobHeaderSize;
  int32_t pageNo = -1;
  bool isNew = false;
  TVldPage* raw = nullptr;
  // The index offers a listed page with enough room; otherwise a new page is added, which has to
  // be removed again if anything fails.
  if (BlobPageIndex->FindPageForNewBlob(Session, need, pageNo)) {
    raw = GetBlobPage(Session, pageNo);
  } else {
    raw = AddBlobPage(Session);
    pageNo = raw->PageNo;
    isNew = true;
  }
  TPinnedPage page(PageManager, raw);
  try {
    TVldSmallBlobPage view(page.Get());
    const int32_t end = view.GetEndOffset();
    // The page itself has the last word: when the index promised more room than there is, this
    // raises before either is changed.
    if (int64_t{end} + need > D) {
      throw EVldException(err::BlobPageFull,
                          "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, PageDataSize=%d, "
                          "SizeInBlobPageIndex=%d",
                          {int64_t{view.GetBlobCount()}, int64_t{end}, int64_t{need}, int64_t{D},
                           int64_t{BlobPageIndex->GetBlobPageAllocatedSpace(Session, pageNo)}});
    }
    // Raises before anything changes when the page has no free number.
    view.GetNewBlobID();
    // The space is booked in the index first and given back if the page refuses the BLOB, so index
    // and page agree after a failure.
    BlobPageIndex->AddBlob(Session, need, pageNo);
    try {
      view.AddBlob(Cache, ID);
    } catch (...) {
      BlobPageIndex->DeleteBlob(Session, need, pageNo);
      throw;
    }
  } catch (...) {
    // The pin has to go before the page is removed.
    page.Release();
    // A page added for this BLOB must not stay behind unlisted and empty.
    if (isNew) PageManager->RemovePage(Session, pageNo);
    throw;
  }
}

// Writes the data pages, then the page list, and last the link in the header page that leads to
// the list. ID is set at the very end, so a failure leaves it unchanged.
void TVldDiskBlobManager::InternalWriteLargeBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID) {
  const int32_t D = DataSize();
  if (D <= LargeDataOffset) RaiseDamagedBlobPage(-1);
  const int64_t S = static_cast<int64_t>(Cache.Data.size());
  const LargeShape shape = ShapeOf(S, D);
  if (shape.DataPages > std::numeric_limits<int32_t>::max())
    throw EVldException(err::BlobFieldSizeInvalid, "Invalid blob field size");
  // Takes the number of every page added, data and list alike, so the handler at the end can
  // remove them.
  std::vector<int32_t> added;
  try {
    std::vector<int32_t> dataPages;
    int32_t headerPageNo = -1;
    int64_t done = 0;
    {
      TPinnedPage page(PageManager, AddBlobPage(Session));
      headerPageNo = page->PageNo;
      added.push_back(headerPageNo);
      dataPages.push_back(headerPageNo);
      TVldDiskBLOBHeader header;
      header.BlobNo = 0;
      header.BlockCount = Cache.BlockCount;
      header.StoredSize = S;
      header.UncompressedSize = Cache.UncompressedSize;
      header.Store(page->GetPageData());
      const int64_t n = std::min<int64_t>(S, D - LargeDataOffset);
      if (n > 0) std::memcpy(page->GetPageData() + LargeDataOffset, Cache.Data.data(), static_cast<size_t>(n));
      done = n;
    }
    // Pages after the first hold data from offset 0 to D, with no header of their own.
    while (done < S) {
      TPinnedPage page(PageManager, AddBlobPage(Session));
      added.push_back(page->PageNo);
      dataPages.push_back(page->PageNo);
      const int64_t n = std::min<int64_t>(S - done, D);
      std::memcpy(page->GetPageData(), Cache.Data.data() + done, static_cast<size_t>(n));
      done += n;
    }
    // The list follows the data on the last data page, or starts a new page
    // when that one is full.
    int32_t listPageNo = -1;
    int32_t listOffset = 0;
    TVldPage* current = nullptr;
    if (shape.EndOffset < D) {
      listPageNo = dataPages.back();
      listOffset = shape.EndOffset;
      current = GetBlobPage(Session, listPageNo);
    } else {
      current = AddBlobPage(Session);
      added.push_back(current->PageNo);
      listPageNo = current->PageNo;
    }
    TPinnedPage list(PageManager, current);
    int32_t offset = listOffset;
    for (int32_t entry : dataPages) {
      // An entry at offset 996 still fits with D = 1000 (996 + 4 = 1000); at 998 it moves to a new
      // page. This may happen before the first entry, leaving a first list page without any.
      if (offset + 4 > D) {
        TVldPage* next = AddBlobPage(Session);
        added.push_back(next->PageNo);
        // The link is set while the old page is still pinned; Reset then releases it.
        list->SetNextPageNo(next->PageNo);
        list->IsDirty = true;
        list.Reset(next);
        offset = 0;
      }
      StoreInt32LE(list->GetPageData() + offset, entry);
      offset += 4;
    }
    list->IsDirty = true;
    list.Release();
    // Pinned again, since the first pin ended with the block that wrote the header and the place
    // of the list was not known then.
    TPinnedPage header(PageManager, GetBlobPage(Session, headerPageNo));
    uint8_t* link = header->GetPageData() + LinkOffset;
    StoreInt32LE(link, listPageNo);
    StoreUInt16LE(link + 4, static_cast<uint16_t>(listOffset));
    // Counts the data pages, not the list pages; ReadLargeBlobLayout compares it with the number
    // that follows from the stored size.
    StoreInt32LE(link + 6, static_cast<int32_t>(dataPages.size()));
    header->IsDirty = true;
    ID.PageNo = headerPageNo;
    ID.ItemNo = VldLargeBlobItemNo;
  } catch (...) {
    // The pins taken above have been released by unwinding when this runs.
    for (int32_t pageNo : added) PageManager->RemovePage(Session, pageNo);
    throw;
  }
}

// --- deleting -----------------------------------------------------------------------

void TVldDiskBlobManager::InternalDeleteBlob(int32_t Session, TVldPageItemID& ID) {
  const bool largeFirst = ID.ItemNo == 255 && IsProbablyLargeBlob(Session, ID);
  // Both tries work on this copy. ID is reset after one of them succeeds, so when both fail the
  // caller's ID still names the BLOB.
  const TVldPageItemID target = ID;
  ByForm(
      largeFirst, ID.ItemNo, [&] { InternalDeleteSmallBlob(Session, target); },
      [&] { InternalDeleteLargeBlob(Session, target); });
  ID.PageNo = -1;
  ID.ItemNo = VldLargeBlobItemNo;
}

void TVldDiskBlobManager::InternalDeleteSmallBlob(int32_t Session, const TVldPageItemID& ID) {
  int32_t freed = 0;
  bool empty = false;
  // An unlisted page is refused before it is changed, so that a failed try
  // of this form leaves nothing for the other form to stumble over.
  if (BlobPageIndex->GetRootPageNo() == -1) throw EVldException(err::PageIndexDeleteNoTree, "Invalid page number");
  if (BlobPageIndex->GetBlobPageAllocatedSpace(Session, ID.PageNo) < 0) {
    throw EVldException(err::PageIndexDeleteItem, "Invalid page number");
  }
  {
    TPinnedPage page(PageManager, GetBlobPage(Session, ID.PageNo));
    TVldSmallBlobPage view(page.Get());
    view.DeleteBlob(ID, freed);
    empty = view.GetBlobCount() == 0;
  }
  // A page without BLOBs is not kept for later use.
  if (empty) PageManager->RemovePage(Session, ID.PageNo);
  // The index learns last how many bytes came free, also for a page that was just removed.
  BlobPageIndex->DeleteBlob(Session, freed, ID.PageNo);
}

void TVldDiskBlobManager::InternalDeleteLargeBlob(int32_t Session, const TVldPageItemID& ID) {
  // Everything is checked before the first page goes, so a page that only
  // looked like a large BLOB's header is never taken apart.
  const LargeBlobLayout layout = ReadLargeBlobLayout(Session, ID.PageNo, true);
  for (int32_t pageNo : layout.DataPages) PageManager->RemovePage(Session, pageNo);
  for (size_t i = 0; i < layout.ListPages.size(); ++i) {
    // The list usually starts on the last data page, which the loop above has already removed;
    // removing it again must be avoided. When that page was full, the first list page is separate
    // and goes here.
    if (i == 0 && layout.ListPages[0] == layout.DataPages.back()) continue;
    PageManager->RemovePage(Session, layout.ListPages[i]);
  }
}

}  // namespace valdrin
