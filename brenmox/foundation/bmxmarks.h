#pragma once
// Mark lists: singly linked lists of record numbers, the value form of the
// record-mark lists a value record holds. A list is a plain record that is
// all zero when empty; its nodes are allocated and freed by the functions
// below (ForgetMarks excepted, for nodes that moved to other lists).

#include <cstdint>

namespace brenmox {

class TBmxBitArray;

struct TMarkNode {
  int32_t Value = 0;
  TMarkNode* Next = nullptr;
};

struct TMarkList {
  int32_t Count = 0;
  TMarkNode* First = nullptr;
  TMarkNode* Last = nullptr;
};

// The engine's error number for "Not enough memory".
inline constexpr int32_t MarkNotEnoughMemory = 99;

void InitMarkList(TMarkList& list) noexcept;
// Zeroes the list without freeing its nodes (they belong to other lists now).
void ForgetMarks(TMarkList& list) noexcept;
// Frees every node and zeroes the list.
void DeleteMarks(TMarkList& list) noexcept;

// Appends a node; 0, or 99 when memory runs short (nothing appended).
int32_t SetMark(TMarkList& list, int32_t value);
void AppendMark(TMarkList& list, TMarkNode* node) noexcept;
// Position 0 inserts at the front, otherwise after node position - 1;
// nullptr (nothing inserted) when that node does not exist.
TMarkNode* InsertMark(TMarkList& list, int32_t value, int32_t position);

bool TestMark(const TMarkList& list, int32_t value) noexcept;
TMarkNode* FindMark(const TMarkList& list, int32_t value) noexcept;
int32_t FindMarkIdx(const TMarkList& list, int32_t value) noexcept;
// The node before the first one holding value; nullptr when that is the
// first node or value is absent.
TMarkNode* FindMarkPred(const TMarkList& list, int32_t value) noexcept;
TMarkNode* GetMark(const TMarkList& list, int32_t n) noexcept;
int32_t GetMarkValue(const TMarkList& list, int32_t n) noexcept;

// Remove and free the first node holding value (nothing when absent).
void ResetMark(TMarkList& list, int32_t value) noexcept;
void DeleteMark(TMarkList& list, int32_t value) noexcept;
void ReplaceMark(TMarkList& list, int32_t oldValue, int32_t newValue) noexcept;
// Removes value when present, else appends it; 0, or -2 when memory runs
// short.
int32_t FlipMark(TMarkList& list, int32_t value);

// Status 0, or -1 (value 0) for an empty list.
int32_t FindFirstMark(const TMarkList& list, int32_t& status) noexcept;
int32_t FindLastMark(const TMarkList& list, int32_t& status) noexcept;
// The value after (before) the first node holding value, status 0; -1 when
// there is none or the list is empty; -2 when value is not in the list.
int32_t FindNextMark(const TMarkList& list, int32_t value, int32_t& status) noexcept;
int32_t FindPrevMark(const TMarkList& list, int32_t value, int32_t& status) noexcept;

// Empties (frees) the destination, then appends every value of the source.
void CopyMarkList(const TMarkList& source, TMarkList& destination);
// Ascending by value; equal values keep their order. Nodes are relinked.
void SortMarks(TMarkList& list) noexcept;
// Mode 1: the list becomes r for every set bit r - 1, ascending. Mode 6:
// removes every node whose bit (value - 1) is clear. Other modes: nothing.
void CombineBitArrayAndMarkList(const TBmxBitArray& bits, TMarkList& list, int32_t mode);

}  // namespace brenmox
