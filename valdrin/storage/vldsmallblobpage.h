#pragma once
// A view of one page (type 11) that holds small BLOBs of one table, laid
// over the page while it is pinned.
//
// Data area: uint16 count, then the BLOBs one after another with no gap,
// each a 22-byte header (uint16 number, int32 block count, int64 stored
// size, int64 uncompressed size) followed by its stored bytes. Deleting a
// BLOB moves everything behind it down.
//
// The page comes from the file, so the view never trusts it: every walk
// checks the count and each header's size against the data area before a
// byte is read or moved, and a page that does not add up raises 20173.

#include <cstdint>
#include <vector>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldPage;

inline constexpr uint16_t VldBlobPageType = 11;
// The item number of a large BLOB's identifier.
inline constexpr uint16_t VldLargeBlobItemNo = 0xFFFF;
inline constexpr int32_t VldBlobHeaderSize = 22;

// The 22-byte header every stored BLOB starts with.
struct TVldDiskBLOBHeader {
  uint16_t BlobNo = 0;
  int32_t BlockCount = 0;
  int64_t StoredSize = 0;
  int64_t UncompressedSize = 0;

  void Store(uint8_t* Out) const;
  void Load(const uint8_t* In);
};

// 20173 "Blob page is damaged. PageNo=%d".
[[noreturn]] void RaiseDamagedBlobPage(int32_t PageNo);

class TVldSmallBlobPage {
public:
  explicit TVldSmallBlobPage(TVldPage* Page) : Page(Page) {}

  uint16_t GetBlobCount() const;
  void SetBlobCount(uint16_t Value);
  // Data-area offsets of the k-th header and of its stored bytes; every
  // BLOB before it is checked on the way (20173).
  int32_t BlobHeader(int32_t K) const;
  int32_t BlobData(int32_t K) const { return BlobHeader(K) + VldBlobHeaderSize; }
  // Where the next BLOB would start: behind the last one.
  int32_t GetEndOffset() const;
  // The lowest free number from the count upward, wrapping after 65534;
  // 20172 when there is none. 65535 is never given to a small BLOB.
  uint16_t GetNewBlobID() const;
  // Appends a BLOB with the cache's bytes. 20290-style room checks are the
  // caller's; here a BLOB that does not fit raises 20173 before the page is
  // touched.
  void AddBlob(const TVldDiskBLOBCache& Cache, TVldPageItemID& ID);
  // 20171 when the BLOB is not on the page. Freed = stored size + 22.
  void DeleteBlob(const TVldPageItemID& ID, int32_t& Freed);
  // False when the BLOB is not on the page (the cache is left as it was).
  bool ReadBlob(TVldDiskBLOBCache& Cache, const TVldPageItemID& ID) const;
  // Checks the whole page; 20173 when it does not add up.
  void Validate() const;

private:
  struct Located {
    int32_t Offset = -1;
    TVldDiskBLOBHeader Header;
  };
  // Walks every BLOB of the page, checking each; the one numbered BlobNo
  // (Offset -1 when absent). The end offset of the last BLOB goes to End.
  Located Walk(int32_t BlobNo, int32_t StopAt, int32_t& End) const;
  int32_t DataSize() const;

  TVldPage* Page;  // not owned
};

}  // namespace valdrin
