#pragma once
// Small containers of the engine: a growable array of fixed-size items that
// can be searched through a user compare, and a doubly linked list of
// fixed-size items with a current position and a stable merge sort.
//
// Both belong to one thread at a time.

#include <cstdint>
#include <functional>
#include <vector>

#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

enum TDynArraySortOrder : uint8_t { dasoNone = 0, dasoAscending = 1, dasoDescending = 2 };

class TDynArray {
public:
  // Negative when the item sorts before the key, 0 when equal, positive after.
  using TCompare = std::function<int32_t(const void* item, const void* key)>;

  // Empty, unsorted, duplicates refused. A capacity below 1 is taken as 1
  // (doubling could never make room otherwise).
  TDynArray(int32_t initialCapacity, int32_t itemSize);
  virtual ~TDynArray() = default;

  // Room for one more item (doubling the capacity when full); answers its
  // index. The item's bytes are whatever the block held.
  int32_t Append();
  // In a sorted array that refuses duplicates, an item that FindItem finds
  // raises EListError "Duplicates not allowed." and nothing changes. The
  // item then goes to the end: a sorted array stays sorted only when items
  // come in their order.
  virtual void Insert(const void* item);
  void InsertAt(int32_t index, const void* item);
  virtual void Delete(int32_t index);
  void Clear() noexcept { Count = 0; }

  void GetItem(int32_t index, void* buffer) const;
  void PutItem(int32_t index, const void* item);
  void* GetItemAddr(int32_t index);
  const void* GetItemAddr(int32_t index) const;

  // First index whose item compares equal to the key; -1 when none.
  virtual int32_t IndexOf(const void* key) const;
  // Unsorted: IndexOf (index = count when absent). Sorted: a binary search;
  // without a match the index is the last middle probed (0 when empty).
  bool FindItem(int32_t& index, const void* key) const;
  // Resizes the block to n items. A count above n is cut to n, so that no
  // index below the count ever lies outside the block.
  void SetCapacity(int32_t n);

  int32_t GetCount() const noexcept { return Count; }
  int32_t GetCapacity() const noexcept { return Capacity; }
  int32_t GetItemSize() const noexcept { return ItemSize; }

  TCompare Compare;
  bool Duplicates = false;
  TDynArraySortOrder SortOrder = dasoNone;

private:
  void Grow();

  int32_t Capacity;
  int32_t Count = 0;
  int32_t ItemSize;
  std::vector<uint8_t> Data;
};

class TDoubleLinkedList {
public:
  struct TNode;
  // True when Data1 must come after Data2.
  using TDoubleLinkedListCompareFunc = std::function<bool(const void* data1, const void* data2)>;

  explicit TDoubleLinkedList(int32_t itemSize);
  virtual ~TDoubleLinkedList();
  TDoubleLinkedList(const TDoubleLinkedList&) = delete;
  TDoubleLinkedList& operator=(const TDoubleLinkedList&) = delete;

  void Clear() noexcept;
  void First() noexcept;
  void Last() noexcept;
  // Past the end, Next starts again at the first node and Previous at the
  // last one.
  void Next() noexcept;
  void Previous() noexcept;
  // Walks to position i. A position outside 0..count is taken as the end
  // (walking would otherwise wrap round for ever).
  void SetPosition(int32_t i) noexcept;
  int32_t GetPosition() const noexcept { return Position; }
  int32_t GetCount() const noexcept { return Count; }

  // The current item, nullptr past the end.
  void* GetData() noexcept;
  bool GetEmpty() const noexcept { return FirstNode == nullptr; }

  // A copy of the item goes before the current node (which keeps its place
  // and moves one position on); past the end it is appended.
  void Insert(const void* item);
  // Removes the current node; the next one becomes current at the same
  // position. Past the end nothing happens.
  void Delete() noexcept;

  TNode* GetFirstNode() const noexcept { return FirstNode; }
  // The node n steps after `node`; nullptr when the list ends first.
  static TNode* GetNthItem(TNode* node, int32_t n) noexcept;
  static void* NodeData(TNode* node) noexcept;

  // Stable merge sort of the whole list, then First.
  void Sort(const TDoubleLinkedListCompareFunc& compare);

  bool IsCorrectlyLinked() const noexcept;
  void CheckInvariants() const noexcept {}

private:
  int32_t ItemSize;
  TNode* FirstNode = nullptr;
  TNode* LastNode = nullptr;
  TNode* Current = nullptr;
  int32_t Count = 0;
  int32_t Position = 0;
};

}  // namespace brenmox
