/*
 * Stores fixed-size items as raw bytes in two ways: in one contiguous block that doubles when
 * full, and in doubly linked nodes that each carry their item behind a header. Items go in by
 * memcpy, so no constructor or destructor of theirs runs. In the array, insertion can go through
 * the search first, which relies on the Compare callback being set. In the list, insertion,
 * removal and walking work at a shared cursor, whose Current and Position must change together:
 * past the end means a null Current and a Position equal to Count.
 */
#include "brenmox/foundation/bmxclass.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace brenmox {

// --- TDynArray ---------------------------------------------------------------

TDynArray::TDynArray(int32_t initialCapacity, int32_t itemSize)
    : Capacity(initialCapacity < 1 ? 1 : initialCapacity), ItemSize(itemSize < 0 ? 0 : itemSize) {
  Data.resize(static_cast<size_t>(Capacity) * static_cast<size_t>(ItemSize));
}

void TDynArray::Grow() { SetCapacity(Capacity * 2); }

int32_t TDynArray::Append() {
  if (Count >= Capacity) Grow();
  return Count++;
}

// The flag matters only with a sort order set: an unsorted array takes equal items even while
// Duplicates is false.
void TDynArray::Insert(const void* item) {
  if (SortOrder != dasoNone && !Duplicates) {
    int32_t index = 0;
    if (FindItem(index, item)) {
      // The list error carries an index message by default; this one is the
      // containers' duplicate refusal.
      EListError error(index);
      error.SetMessage("Duplicates not allowed.");
      throw error;
    }
  }
  InsertAt(Count, item);
}

// The index must lie in 0..Count and is not checked. Growing may move the block before the item is
// read, so the item must not point into this array.
void TDynArray::InsertAt(int32_t index, const void* item) {
  if (Count >= Capacity) Grow();
  uint8_t* base = Data.data();
  const size_t size = static_cast<size_t>(ItemSize);
  // The ranges overlap, hence memmove. With Count 4 and index 1, the three items in slots 1..3
  // move to 2..4.
  std::memmove(base + (index + 1) * size, base + index * size, (Count - index) * size);
  std::memcpy(base + index * size, item, size);
  ++Count;
}

void TDynArray::Delete(int32_t index) {
  uint8_t* base = Data.data();
  const size_t size = static_cast<size_t>(ItemSize);
  std::memmove(base + index * size, base + (index + 1) * size, (Count - index - 1) * size);
  --Count;
}

void TDynArray::GetItem(int32_t index, void* buffer) const {
  std::memcpy(buffer, GetItemAddr(index), static_cast<size_t>(ItemSize));
}

void TDynArray::PutItem(int32_t index, const void* item) {
  std::memcpy(GetItemAddr(index), item, static_cast<size_t>(ItemSize));
}

// The address holds until the block is next resized, which any append or insert into a full array
// does.
void* TDynArray::GetItemAddr(int32_t index) {
  return Data.data() + static_cast<size_t>(index) * static_cast<size_t>(ItemSize);
}

const void* TDynArray::GetItemAddr(int32_t index) const {
  return Data.data() + static_cast<size_t>(index) * static_cast<size_t>(ItemSize);
}

int32_t TDynArray::IndexOf(const void* key) const {
  for (int32_t i = 0; i < Count; ++i) {
    if (Compare(GetItemAddr(i), key) == 0) return i;
  }
  return -1;
}

// Only dasoNone is told apart here, so for descending order Compare itself must give reversed
// signs.
bool TDynArray::FindItem(int32_t& index, const void* key) const {
  if (SortOrder == dasoNone) {
    index = IndexOf(key);
    if (index >= 0) return true;
    index = Count;
    return false;
  }
  int32_t lo = 0;
  int32_t hi = Count;
  int32_t mid = 0;
  while (lo < hi) {
    mid = (lo + hi) / 2;
    const int32_t c = Compare(GetItemAddr(mid), key);
    if (c == 0) {
      index = mid;
      return true;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With items 10, 20, 30, key 25 probes slots 1 and 2 and leaves 2, where it would belong. Key 40
  // probes the same slots and also leaves 2, though it belongs at 3, so a miss does not give a
  // reliable insertion point.
  index = mid;
  return false;
}

void TDynArray::SetCapacity(int32_t n) {
  if (n < 1) n = 1;
  // The resize comes first: if it throws, Capacity still matches the block.
  Data.resize(static_cast<size_t>(n) * static_cast<size_t>(ItemSize));
  Capacity = n;
  if (Count > n) Count = n;
}

// --- TDoubleLinkedList -------------------------------------------------------

struct TDoubleLinkedList::TNode {
  TNode* Prev;
  TNode* Next;
};

namespace {

using Node = TDoubleLinkedList::TNode;
// Rounds the node size up to the strictest fundamental alignment, so the item behind it is aligned
// for ordinary types. A node of 8 bytes with alignment 16 gives (8 + 15) & ~15 = 16.
constexpr size_t NodeHeader =
    (sizeof(Node) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace

TDoubleLinkedList::TDoubleLinkedList(int32_t itemSize) : ItemSize(itemSize < 0 ? 0 : itemSize) {}

TDoubleLinkedList::~TDoubleLinkedList() { Clear(); }

// Delete works from the cursor onwards, so the cursor must start at the first node for the list to
// end up empty.
void TDoubleLinkedList::Clear() noexcept {
  First();
  while (Current != nullptr) Delete();
}

void TDoubleLinkedList::First() noexcept {
  Current = FirstNode;
  Position = 0;
}

void TDoubleLinkedList::Last() noexcept {
  Current = LastNode;
  Position = Count > 0 ? Count - 1 : 0;
}

void TDoubleLinkedList::Next() noexcept {
  if (Position < Count) {
    Current = Current->Next;
    ++Position;
  } else {
    First();
  }
}

void TDoubleLinkedList::Previous() noexcept {
  if (Position < Count) {
    Current = Current->Prev;
    // Stepping back from the first node leads past the end, not to position -1.
    Position = Current == nullptr ? Count : Position - 1;
  } else {
    Last();
  }
}

void TDoubleLinkedList::SetPosition(int32_t i) noexcept {
  if (i == Position) return;
  if (i < 0 || i >= Count) {
    Current = nullptr;
    Position = Count;
    return;
  }
  if (i == 0) {
    First();
    return;
  }
  if (i == Count - 1) {
    Last();
    return;
  }
  // From past the end, the first Previous lands on the last node. With Count 5 and i = 2, Position
  // goes 5, 4, 3, 2.
  while (Position != i) {
    if (i > Position) {
      Next();
    } else {
      Previous();
    }
  }
}

void* TDoubleLinkedList::GetData() noexcept {
  return Current == nullptr ? nullptr : NodeData(Current);
}

void* TDoubleLinkedList::NodeData(TNode* node) noexcept {
  return reinterpret_cast<uint8_t*>(node) + NodeHeader;
}

void TDoubleLinkedList::Insert(const void* item) {
  void* raw = ::operator new(NodeHeader + static_cast<size_t>(ItemSize));
  auto* node = new (raw) TNode{nullptr, nullptr};
  std::memcpy(NodeData(node), item, static_cast<size_t>(ItemSize));
  if (Current == nullptr) {
    node->Prev = LastNode;
    if (LastNode != nullptr) {
      LastNode->Next = node;
    } else {
      FirstNode = node;
    }
    LastNode = node;
    ++Count;
    // Current stays null, so repeated inserts keep appending in call order.
    Position = Count;
    return;
  }
  node->Next = Current;
  node->Prev = Current->Prev;
  if (Current->Prev != nullptr) {
    Current->Prev->Next = node;
  } else {
    FirstNode = node;
  }
  Current->Prev = node;
  ++Count;
  ++Position;
}

void TDoubleLinkedList::Delete() noexcept {
  TNode* node = Current;
  if (node == nullptr) return;
  if (node->Prev != nullptr) {
    node->Prev->Next = node->Next;
  } else {
    FirstNode = node->Next;
  }
  if (node->Next != nullptr) {
    node->Next->Prev = node->Prev;
  } else {
    LastNode = node->Prev;
  }
  // Position needs no change here, as the next node slides into the freed place.
  Current = node->Next;
  --Count;
  if (Current == nullptr) Position = Count;
  ::operator delete(node);
}

TDoubleLinkedList::TNode* TDoubleLinkedList::GetNthItem(TNode* node, int32_t n) noexcept {
  while (node != nullptr && n > 0) {
    node = node->Next;
    --n;
  }
  return node;
}

namespace {

// Cut after the first n/2 nodes; on a tie the first half's head goes first,
// so equal items keep their order.
void MergeSortNodes(Node** a, Node** scratch, size_t n,
                    const TDoubleLinkedList::TDoubleLinkedListCompareFunc& compare) {
  if (n < 2) return;
  const size_t half = n / 2;
  MergeSortNodes(a, scratch, half, compare);
  MergeSortNodes(a + half, scratch + half, n - half, compare);
  size_t i = 0, j = half, k = 0;
  while (i < half && j < n) {
    // The right item is taken only when the left one must come after it. A compare that answers
    // true for equal items would break stability.
    if (compare(TDoubleLinkedList::NodeData(a[i]), TDoubleLinkedList::NodeData(a[j]))) {
      scratch[k++] = a[j++];
    } else {
      scratch[k++] = a[i++];
    }
  }
  while (i < half) scratch[k++] = a[i++];
  while (j < n) scratch[k++] = a[j++];
  for (k = 0; k < n; ++k) a[k] = scratch[k];
}

}  // namespace

// Only node pointers are sorted and relinked; items stay where they are, so addresses from GetData
// remain valid. The links are rewritten after the last compare, so a compare that throws leaves
// the list as it was.
void TDoubleLinkedList::Sort(const TDoubleLinkedListCompareFunc& compare) {
  if (Count >= 2) {
    std::vector<Node*> nodes;
    nodes.reserve(static_cast<size_t>(Count));
    for (TNode* n = FirstNode; n != nullptr; n = n->Next) nodes.push_back(n);
    std::vector<Node*> scratch(nodes.size());
    MergeSortNodes(nodes.data(), scratch.data(), nodes.size(), compare);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->Prev = i == 0 ? nullptr : nodes[i - 1];
      nodes[i]->Next = i + 1 == nodes.size() ? nullptr : nodes[i + 1];
    }
    FirstNode = nodes.front();
    LastNode = nodes.back();
  }
  First();
}

bool TDoubleLinkedList::IsCorrectlyLinked() const noexcept {
  int32_t seen = 0;
  const TNode* previous = nullptr;
  for (const TNode* n = FirstNode; n != nullptr; n = n->Next) {
    if (n->Prev != previous) return false;
    previous = n;
    // Stops a walk through links that form a loop.
    if (++seen > Count) return false;
  }
  return seen == Count && previous == LastNode;
}

}  // namespace brenmox
