#pragma once
// A growable array of record numbers in which deleted entries leave holes
// (0; any entry of 0 or below counts as deleted). An accessor keeps its
// marked records in one. The last used slot is always live: deleting an
// entry trims the holes behind it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenmox {

class TBmxBitArray;

class TBmxBookmarkList {
public:
  explicit TBmxBookmarkList(int32_t capacity);

  // Nothing when n does not exceed the capacity; an empty list takes 1024
  // slots whatever n is; otherwise exactly n.
  void SetCapacity(int32_t n);
  void Grow();
  void Shrink();

  void Append(int32_t r);
  // An index outside 0..used is taken as the nearest end.
  void InsertAt(int32_t index, int32_t r);
  // Deletes a live entry: it becomes a hole and trailing holes are trimmed.
  void DeleteAt(int32_t index) noexcept;
  void Delete(int32_t r) noexcept;
  void Flip(int32_t r);

  // Index of the first used slot holding r, -1 when none (0 finds a hole).
  int32_t Find(int32_t r) const noexcept;
  int32_t FindFirst() const noexcept;
  int32_t FindLast() const noexcept;
  int32_t FindNext(int32_t index) const noexcept;
  int32_t FindPrev(int32_t index) const noexcept;
  // Position of r among the live entries, -1 when absent.
  int32_t FindSequence(int32_t r) const noexcept;

  // Plain slot access; the index must lie within the used slots.
  int32_t GetItem(int32_t index) const noexcept { return Items[static_cast<size_t>(index)]; }
  void SetItem(int32_t index, int32_t r) noexcept { Items[static_cast<size_t>(index)] = r; }

  void Clear() noexcept;
  // Removes the holes, keeping the order of the rest.
  void Compress();
  void CopyFrom(const TBmxBookmarkList& other);
  void CopyFromBitArray(const TBmxBitArray& bits);
  void IntersectWithBitArray(const TBmxBitArray& bits) noexcept;
  // Ascending over the used slots (holes first). Runs in n log n also on
  // input that is already sorted, as marked records usually are.
  void Sort();
  // The live entries in slot order; `buffer` holds GetCount() entries.
  void WriteTo(int32_t* buffer) const noexcept;

  int32_t GetCount() const noexcept { return Count; }
  int32_t GetUsed() const noexcept { return Used; }
  int32_t GetCapacity() const noexcept { return Capacity; }

private:
  int32_t Count = 0;
  int32_t Used = 0;
  int32_t Capacity = 0;
  std::vector<int32_t> Items;
};

}  // namespace brenmox
