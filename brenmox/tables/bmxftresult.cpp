/*
 * Keeps the hits of one search as a bit array and turns them into changes of a bookmark list.
 * Single records are set and dropped by number, whole results are combined by the static
 * operations of TBmxBitArray, and ApplyToBookmarks reads the bits without changing them. Record
 * numbers start at 1 and bits at 0, so each access by record number subtracts 1.
 */
#include "brenmox/tables/bmxftresult.h"

#include <algorithm>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"

namespace brenmox {

TBmxFulltextResult::TBmxFulltextResult(std::string_view name, std::u16string_view searchText, int32_t maxRecordCount)
    : Name(name), SearchText(searchText), Hits(std::max(maxRecordCount, 0), false) {}

// The range check keeps recordNo - 1 inside the array: with 8 records, record 8 sets bit 7, while
// 0 and 9 change nothing.
void TBmxFulltextResult::AppendReference(int32_t recordNo, int8_t) {
  if (recordNo >= 1 && recordNo <= Hits.GetSize()) Hits.SetBit(recordNo - 1);
}

void TBmxFulltextResult::RemoveReference(int32_t recordNo) {
  if (recordNo >= 1 && recordNo <= Hits.GetSize()) Hits.ResetBit(recordNo - 1);
}

bool TBmxFulltextResult::IsIncluded(int32_t recordNo) const {
  return recordNo >= 1 && recordNo <= Hits.GetSize() && Hits.TestBit(recordNo - 1);
}

int32_t TBmxFulltextResult::GetHitCount() const { return Hits.nBits(); }

void TBmxFulltextResult::AndFTResult(const TBmxFulltextResult& other) { TBmxBitArray::AndBitArray(Hits, other.Hits); }

void TBmxFulltextResult::OrFTResult(const TBmxFulltextResult& other) { TBmxBitArray::OrBitArray(Hits, other.Hits); }

void TBmxFulltextResult::OrNotFTResult(const TBmxFulltextResult& other) {
  TBmxBitArray::OrNotBitArray(Hits, other.Hits);
}

void TBmxFulltextResult::IntersectWithBitArray(const TBmxBitArray& bits) { TBmxBitArray::AndBitArray(Hits, bits); }

void TBmxFulltextResult::CopyFromBitArray(const TBmxBitArray& bits) { TBmxBitArray::AssignBitArray(Hits, bits); }

void TBmxFulltextResult::ApplyToBookmarks(TBmxBookmarkList& list, int16_t mode) const {
  const int32_t max = Hits.GetSize();
  switch (mode) {
    case 1:
      list.Clear();
      for (int32_t r = 1; r <= max; ++r)
        if (Hits.TestBit(r - 1)) list.Append(r);
      break;
    case 2: {
      // One pass over the list and one over the hits instead of a search of
      // the list per hit: entries that are hits go, hits that were not
      // entries are appended in ascending order.
      std::vector<bool> present(std::size_t(max) + 1, false);
      for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) {
        const int32_t r = list.GetItem(i);
        if (r > max || !Hits.TestBit(r - 1)) continue;
        // Marks the hit as seen so that the second pass does not append it again. With hits 2 and
        // 5 and a list of 5, 7 the entry 5 goes, 7 stays and 2 is appended, which leaves 7, 2.
        if (!present[std::size_t(r)]) {
          present[std::size_t(r)] = true;
          list.DeleteAt(i);
        }
      }
      for (int32_t r = 1; r <= max; ++r)
        if (Hits.TestBit(r - 1) && !present[std::size_t(r)]) list.Append(r);
      break;
    }
    case 3:
      for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) {
        const int32_t r = list.GetItem(i);
        if (r <= max && Hits.TestBit(r - 1)) list.DeleteAt(i);
      }
      break;
    case 6:
      for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) {
        const int32_t r = list.GetItem(i);
        // Records beyond the maximum cannot be hits, so they go here, while mode 3 leaves them in
        // the list.
        if (r > max || !Hits.TestBit(r - 1)) list.DeleteAt(i);
      }
      break;
    default:
      break;
  }
}

}  // namespace brenmox
