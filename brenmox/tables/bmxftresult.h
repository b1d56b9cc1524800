#pragma once
// TBmxFulltextResult: the records a full-text search hits, one bit per
// record (record r is bit r - 1) over a fixed number of records. Every hit
// weighs the same; no rank is kept. The table's full-text search fills it,
// the cursor's word filter, the record-set functions and the SQL full-text
// predicate combine it with other results or put it into a bookmark list.
//
// A result belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxbitarray.h"

namespace brenmox {

class TBmxBookmarkList;

class TBmxFulltextResult {
public:
  // No hits among `maxRecordCount` records (a negative count is 0).
  TBmxFulltextResult(std::string_view name, std::u16string_view searchText, int32_t maxRecordCount);
  TBmxFulltextResult(const TBmxFulltextResult&) = delete;
  TBmxFulltextResult& operator=(const TBmxFulltextResult&) = delete;

  const std::string& GetName() const { return Name; }
  const std::u16string& GetSearchText() const { return SearchText; }
  int32_t GetMaxRecordCount() const { return Hits.GetSize(); }
  const TBmxBitArray& GetBits() const { return Hits; }

  void Clear() { Hits.Clear(); }
  // Every record 1 to the maximum is a hit.
  void Fill() { Hits.Fill(); }
  // Records beyond the maximum (and below 1) are ignored; the rank is not
  // kept.
  void AppendReference(int32_t recordNo, int8_t rank = 1);
  void RemoveReference(int32_t recordNo);
  bool IsIncluded(int32_t recordNo) const;
  int32_t GetRelevance(int32_t /*recordNo*/) const { return 0; }
  // The number of hits.
  int32_t GetHitCount() const;

  // this := this op other, byte by byte over the shorter of the two.
  void AndFTResult(const TBmxFulltextResult& other);
  void OrFTResult(const TBmxFulltextResult& other);
  void OrNotFTResult(const TBmxFulltextResult& other);
  void IntersectWithBitArray(const TBmxBitArray& bits);
  void CopyFromBitArray(const TBmxBitArray& bits);

  // Mode 1 replaces the list by the hits in ascending order, 2 flips every
  // hit (removed when present, appended when absent), 3 removes every hit,
  // 6 removes every record that is not a hit; other modes do nothing.
  void ApplyToBookmarks(TBmxBookmarkList& list, int16_t mode) const;

private:
  std::string Name;
  std::u16string SearchText;
  TBmxBitArray Hits;
};

}  // namespace brenmox
