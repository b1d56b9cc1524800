/*
 * Keeps record numbers in slots, where a deletion leaves a hole instead of moving the entries
 * behind it. Used bounds the slots in play, Count the live entries among them, and Capacity the
 * slots promised, which Items may not hold until the first entry arrives. Searches return slot
 * indexes, and these stay good until an insert, Compress or Sort moves entries.
 */
#include "brenmox/foundation/bmxbookmarks.h"

#include <algorithm>

#include "brenmox/foundation/bmxbitarray.h"

namespace brenmox {

// A capacity of 0 or less reserves nothing; any positive one starts the list at 1024.
TBmxBookmarkList::TBmxBookmarkList(int32_t capacity) { SetCapacity(capacity); }

void TBmxBookmarkList::SetCapacity(int32_t n) {
  if (n <= Capacity) return;
  if (Capacity <= 0) n = 1024;
  // A list that holds nothing yet takes its slots with its first entry:
  // most lists (one per record pointer) never hold one.
  if (!Items.empty()) Items.resize(static_cast<size_t>(n), 0);
  Capacity = n;
}

void TBmxBookmarkList::Grow() { SetCapacity(Capacity == 0 ? 1024 : 2 * Capacity); }

// Cuts only the slots behind Used; holes before it stay unless Compress ran first.
void TBmxBookmarkList::Shrink() {
  Items.resize(static_cast<size_t>(Used));
  Items.shrink_to_fit();
  Capacity = Used;
}

void TBmxBookmarkList::Append(int32_t r) {
  if (Used >= Capacity) Grow();
  // Items is still empty here when capacity was set before any entry came.
  if (static_cast<size_t>(Used) >= Items.size()) Items.resize(static_cast<size_t>(Capacity), 0);
  Items[static_cast<size_t>(Used)] = r;
  ++Used;
  ++Count;
}

void TBmxBookmarkList::InsertAt(int32_t index, int32_t r) {
  index = std::clamp(index, 0, Used);
  if (Used >= Capacity) Grow();
  if (static_cast<size_t>(Used) >= Items.size()) Items.resize(static_cast<size_t>(Capacity), 0);
  // Runs from the back because the ranges overlap; holes move up too and are not filled.
  std::copy_backward(Items.begin() + index, Items.begin() + Used, Items.begin() + Used + 1);
  Items[static_cast<size_t>(index)] = r;
  ++Used;
  ++Count;
}

// A hole is refused, so Count cannot drop twice for one entry. Deleting the 7 in 5, 0, 7 takes
// Used from 3 to 1.
void TBmxBookmarkList::DeleteAt(int32_t index) noexcept {
  if (index < 0 || index >= Used || Items[static_cast<size_t>(index)] <= 0) return;
  Items[static_cast<size_t>(index)] = 0;
  --Count;
  while (Used > 0 && Items[static_cast<size_t>(Used - 1)] <= 0) --Used;
}

void TBmxBookmarkList::Delete(int32_t r) noexcept {
  const int32_t i = Find(r);
  if (i >= 0) DeleteAt(i);
}

void TBmxBookmarkList::Flip(int32_t r) {
  const int32_t i = Find(r);
  if (i >= 0) {
    DeleteAt(i);
  } else {
    // A record flipped off and on again returns at the end, not in its old slot.
    Append(r);
  }
}

int32_t TBmxBookmarkList::Find(int32_t r) const noexcept {
  for (int32_t i = 0; i < Used; ++i) {
    if (Items[static_cast<size_t>(i)] == r) return i;
  }
  return -1;
}

int32_t TBmxBookmarkList::FindFirst() const noexcept {
  for (int32_t i = 0; i < Used; ++i) {
    if (Items[static_cast<size_t>(i)] != 0) return i;
  }
  return -1;
}

int32_t TBmxBookmarkList::FindLast() const noexcept {
  for (int32_t i = Used - 1; i >= 0; --i) {
    if (Items[static_cast<size_t>(i)] != 0) return i;
  }
  return -1;
}

int32_t TBmxBookmarkList::FindNext(int32_t index) const noexcept {
  if (index < 0 || index >= Used) return -1;
  for (int32_t i = index + 1; i < Used; ++i) {
    if (Items[static_cast<size_t>(i)] != 0) return i;
  }
  return -1;
}

// Deleting the last entry lowers Used, and an index no longer below it gives -1: a backward walk
// that deletes must fetch the previous index first.
int32_t TBmxBookmarkList::FindPrev(int32_t index) const noexcept {
  if (index < 0 || index >= Used) return -1;
  for (int32_t i = index - 1; i >= 0; --i) {
    if (Items[static_cast<size_t>(i)] != 0) return i;
  }
  return -1;
}

// Holes do not count: in 5, 0, 7 the record 7 has position 1, though Find gives slot 2.
int32_t TBmxBookmarkList::FindSequence(int32_t r) const noexcept {
  int32_t sequence = 0;
  for (int32_t i = 0; i < Used; ++i) {
    const int32_t item = Items[static_cast<size_t>(i)];
    if (item <= 0) continue;
    if (item == r) return sequence;
    ++sequence;
  }
  return -1;
}

// Items and Capacity stay, so refilling needs no new memory; old values past Used are not read.
void TBmxBookmarkList::Clear() noexcept {
  Count = 0;
  Used = 0;
}

void TBmxBookmarkList::Compress() {
  if (Count == Used) return;
  const auto end = std::remove_if(Items.begin(), Items.begin() + Used, [](int32_t r) { return r <= 0; });
  Used = static_cast<int32_t>(end - Items.begin());
}

void TBmxBookmarkList::CopyFrom(const TBmxBookmarkList& other) {
  // Without this, Clear would empty the source before it is read.
  if (&other == this) return;
  Clear();
  for (int32_t i = 0; i < other.Used; ++i) {
    const int32_t r = other.Items[static_cast<size_t>(i)];
    if (r > 0) Append(r);
  }
}

void TBmxBookmarkList::CopyFromBitArray(const TBmxBitArray& bits) {
  Clear();
  for (int32_t i = 0; i < bits.GetSize(); ++i) {
    if (bits.TestBit(i)) Append(i + 1);
  }
}

void TBmxBookmarkList::IntersectWithBitArray(const TBmxBitArray& bits) noexcept {
  for (int32_t i = 0; i < Used; ++i) {
    const int32_t r = Items[static_cast<size_t>(i)];
    // DeleteAt may lower Used during the loop, but it trims only holes, so no live entry is
    // skipped.
    if (r > 0 && !bits.TestBit(r - 1)) DeleteAt(i);
  }
}

void TBmxBookmarkList::Sort() {
  // Record numbers are plain integers: any correct ascending sort gives the
  // same slots. Taking the first slot of each range as the pivot would
  // recurse once per entry on sorted input and overflow the stack.
  std::sort(Items.begin(), Items.begin() + Used);
}

void TBmxBookmarkList::WriteTo(int32_t* buffer) const noexcept {
  for (int32_t i = 0; i < Used; ++i) {
    const int32_t r = Items[static_cast<size_t>(i)];
    if (r > 0) *buffer++ = r;
  }
}

}  // namespace brenmox
