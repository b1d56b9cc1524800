#pragma once
// The BLOB values of one table in a database file.
//
// A BLOB's stored bytes are the bytes of its block-compressed stream; the
// manager stores and returns them as they are. A BLOB whose stored size S
// satisfies S + 24 < page data size is small and shares a page (type 11)
// with other small BLOBs of the table; the BLOB-page index records the bytes
// allocated on each such page so that a new small BLOB finds room without a
// page scan. A larger BLOB gets pages of its own: its header page carries
// the 22-byte BLOB header, at data offset 22 the 10-byte page-list link
// (int32 first list page, uint16 start offset, int32 number of data pages)
// and from offset 32 the first stored bytes; further data pages are filled
// from offset 0; the page list (int32 page numbers, the header page first)
// follows the data on the last data page or, when that page is exactly full,
// starts a new page, and continues over pages chained by the page header's
// next-page link.
//
// A record names its BLOB by (page, item): item 65535 is a large BLOB; any
// other item a small one, except that item 255 may be either (the stored
// files have both), which is why a large BLOB is only ever acted on after
// its header, link and whole page list were checked to fit together.
//
// The memory form of a BLOB field (10 bytes at its memory offset): int32
// page, uint16 item, then a uint32 handle of the field's BLOB cache in this
// manager (0: none). A handle counts only while its cache is registered
// here, so a stale or copied record buffer never reaches freed memory.
//
// No lock of its own: the disk table calls it inside the table's critical
// section and under the table locks of the operation.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldsmallblobpage.h"

namespace valdrin {

class TVldBaseFieldManager;
class TVldBaseRecordManager;
class TVldBTreeBlobPageIndex;
class TVldFieldDef;
class TVldPage;
class TVldPageManager;

// What the BLOB manager reads of a field's BLOB stream when a record takes
// its value. The stream a table hands out answers it (the cursor layer's,
// or TVldTableBlobStream of vldtableservices.h without one).
class TVldBlobValueStream {
public:
  virtual ~TVldBlobValueStream() = default;
  // Whether the value was written since the stream was opened.
  virtual bool GetModified() = 0;
  // Of the block-compressed value.
  virtual int64_t GetBlockCount() = 0;
  virtual int64_t GetUncompressedSize() = 0;
  // The stored bytes under the block-compressed stream.
  virtual TVldStream& GetStoredStream() = 0;
};

class TVldDiskBlobManager {
public:
  // Offset of the memory-only cache handle within a BLOB field.
  static constexpr int32_t CacheHandleOffset = 6;
  static constexpr int32_t LinkOffset = 22;
  static constexpr int32_t LinkSize = 10;
  static constexpr int32_t LargeDataOffset = 32;

  TVldDiskBlobManager(TVldPageManager* PageManager, TVldBaseRecordManager* RecordManager,
                      TVldBaseFieldManager* FieldManager);
  // Caches still registered are freed; call CheckCachesReleased first where
  // that is an error.
  ~TVldDiskBlobManager();
  TVldDiskBlobManager(const TVldDiskBlobManager&) = delete;
  TVldDiskBlobManager& operator=(const TVldDiskBlobManager&) = delete;

  // 20150 "Blob cache not released" while caches are registered.
  void CheckCachesReleased() const;

  // The owner stamped on pages this manager adds and expected on the pages
  // of a large BLOB; -1 (the default) checks only that they agree.
  void SetTableObjectID(int32_t Value) { TableObjectID = Value; }

  void LoadMetadata(TVldStream& Stream);
  void SaveMetadata(TVldStream& Stream) const;
  void CreateBlobPageIndex();
  TVldBTreeBlobPageIndex& GetBlobPageIndex() { return *BlobPageIndex; }

  // --- record buffers
  // Cache is nil when the field has no registered cache.
  void GetBlobInfo(const void* Buffer, int32_t FieldNo, TVldDiskBLOBCache*& Cache, TVldPageItemID& ID) const;
  void SetBlobInfo(void* Buffer, int32_t FieldNo, const TVldPageItemID& ID) const;
  void CreateBlobCache(void* Buffer, int32_t FieldNo, TVldDiskBLOBCache*& Cache);
  void FreeBlobCache(void* Buffer, int32_t FieldNo, bool Force);
  void StreamToBlobCache(TVldBlobValueStream& Stream, TVldDiskBLOBCache& Cache) const;
  // 20161 "Pointer is nil" without a cache.
  void BlobCacheToStream(const TVldDiskBLOBCache* Cache, TVldStream& Stream) const;

  // --- per field and per record
  void ReadBlob(int32_t Session, void* Buffer, int32_t FieldNo);
  void WriteBlob(int32_t Session, void* Buffer, int32_t FieldNo);
  void DeleteBlob(int32_t Session, void* Buffer, int32_t FieldNo);
  void WriteBlobs(int32_t Session, void* Buffer);
  void DeleteBlobs(int32_t Session, void* Buffer);

  // --- streams and direct access
  void CopyBlobFromRecordBufferToStream(int32_t Session, void* Buffer, TVldStream& Stream,
                                        TVldBLOBDescriptor& Descriptor, int32_t FieldNo);
  void CopyBlobFromStreamToRecordBuffer(void* Buffer, int32_t FieldNo, TVldBlobValueStream& Stream);
  void ClearBlobInRecordBuffer(void* Buffer, int32_t FieldNo, bool Force);
  // Data points into the cache (not copied) and stays valid while the cache
  // is registered.
  void GetDirectBlobInfoFromRecordBuffer(int32_t Session, void* Buffer, const uint8_t*& Data,
                                         TVldPartialTemporaryBLOBDescriptor& PartialDescriptor, int32_t FieldNo);
  void SetDirectBlobInfoFromRecordBuffer(int32_t Session, void* Buffer, const uint8_t* Data,
                                         const TVldPartialTemporaryBLOBDescriptor& PartialDescriptor,
                                         int32_t FieldNo);

  // --- table level
  void Empty(int32_t Session);
  void Delete(int32_t Session);

  // --- storage
  // StoredSize + 24 < PageDataSize, without overflow for sizes read from a
  // damaged page.
  static bool IsSmallBlob(int64_t StoredSize, int32_t PageDataSize) { return StoredSize < int64_t{PageDataSize} - 24; }
  bool IsSmallBlob(int64_t StoredSize) const;
  bool IsProbablyLargeBlob(int32_t Session, const TVldPageItemID& ID);
  void InternalReadBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID);
  // Stores the cache's bytes as a new BLOB and names it in ID. A failure
  // leaves no page of the new BLOB behind.
  void InternalWriteBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID);
  void InternalDeleteBlob(int32_t Session, TVldPageItemID& ID);

  int32_t GetCacheCount() const { return static_cast<int32_t>(Caches.size()); }

private:
  // Everything a large BLOB's pages say, checked to fit together.
  struct LargeBlobLayout {
    TVldDiskBLOBHeader Header;
    int32_t Owner = -1;
    std::vector<int32_t> DataPages;
    std::vector<int32_t> ListPages;
  };

  const TVldFieldDef& BlobFieldDef(int32_t FieldNo) const;
  uint8_t* FieldPlace(void* Buffer, int32_t FieldNo) const;
  const uint8_t* FieldPlace(const void* Buffer, int32_t FieldNo) const;
  TVldDiskBLOBCache* FindCache(uint32_t Handle) const;
  // The field's cache, read from storage first when it has none yet;
  // ErrorCode "Cannot read BLOB field value" when there is no value to read.
  TVldDiskBLOBCache& LoadedBlobCache(int32_t Session, void* Buffer, int32_t FieldNo, int32_t ErrorCode);
  bool IsBlobField(int32_t FieldNo) const;
  bool HasBlobFields() const;
  int32_t DataSize() const;

  // A pinned BLOB page, its type checked whether it came from storage or a
  // session's private copy.
  TVldPage* GetBlobPage(int32_t Session, int32_t PageNo);
  TVldPage* AddBlobPage(int32_t Session);

  void InternalReadSmallBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID);
  void InternalReadLargeBlob(int32_t Session, TVldDiskBLOBCache& Cache, const TVldPageItemID& ID);
  void InternalWriteSmallBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID);
  void InternalWriteLargeBlob(int32_t Session, const TVldDiskBLOBCache& Cache, TVldPageItemID& ID);
  void InternalDeleteSmallBlob(int32_t Session, const TVldPageItemID& ID);
  void InternalDeleteLargeBlob(int32_t Session, const TVldPageItemID& ID);
  // Reads and checks header, link and page list (20173 when they do not fit
  // together); with CheckDataPages every data page's type and owner too.
  LargeBlobLayout ReadLargeBlobLayout(int32_t Session, int32_t HeaderPageNo, bool CheckDataPages);

  TVldPageManager* PageManager;          // not owned
  TVldBaseFieldManager* FieldManager;    // not owned
  TVldBaseRecordManager* RecordManager;  // not owned
  std::unordered_map<uint32_t, std::unique_ptr<TVldDiskBLOBCache>> Caches;
  uint32_t LastHandle = 0;
  std::unique_ptr<TVldBTreeBlobPageIndex> BlobPageIndex;
  int32_t TableObjectID = -1;
};

}  // namespace valdrin
