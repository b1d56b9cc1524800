#pragma once
// A set of record numbers as bits: record r is bit r - 1. Full-text
// searches, record-set functions of the expression language and mark
// operations fill and combine these; 16 process-wide save slots park a copy
// between operations.
//
// An array belongs to one thread at a time; the save slots are guarded by
// their own lock.

#include <cstdint>
#include <vector>

namespace brenmox {

class TBmxBitArray {
public:
  // `size` zeroed bits; a growable array grows to hold any bit set on it.
  TBmxBitArray(int32_t size, bool growable);
  // Bits 0..lastBit over a buffer the caller owns: never grows, never frees.
  TBmxBitArray(int32_t lastBit, uint8_t* data);
  TBmxBitArray(const TBmxBitArray&) = delete;
  TBmxBitArray& operator=(const TBmxBitArray&) = delete;

  void SetBit(int32_t i) { AssignBit(i, true); }
  void ResetBit(int32_t i) { AssignBit(i, false); }
  // A growable array first grows to hold bit i. On an array that cannot
  // grow, a bit outside it (or a negative one) is ignored.
  void AssignBit(int32_t i, bool value);
  // False for any bit outside the array, negative ones included.
  bool TestBit(int32_t i) const noexcept;
  bool GetBit(int32_t i) const noexcept { return TestBit(i); }
  void TogBit(int32_t) noexcept {}

  void Clear() noexcept;
  // Sets every real bit; the spare bits of the last byte stay clear.
  void Fill() noexcept;
  // Inverts every byte, the spare bits of the last byte too.
  void InvertBits() noexcept;
  // Set bits over all bytes, spare bits included.
  int32_t nBits() const noexcept;

  // a op= b over the first min(byte counts) bytes; a's other bytes stay.
  static void AndBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept;
  static void OrBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept;
  static void AndNotBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept;
  static void OrNotBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept;
  static void AssignBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept;

  // Stores a copy in save slot `slot` modulo 16 (0..15 also for negative
  // numbers), freeing what the slot held.
  void ToSysBits(int32_t slot) const;
  // Copies slot `slot` (0..15) into this array; an empty slot or a slot
  // number outside 0..15 leaves the array as it is.
  void FromSysBits(int32_t slot);
  // Empties every save slot (at the end of the process or of a test).
  static void ClearSysBits();

  int32_t GetSize() const noexcept { return Size; }
  int32_t GetByteCount() const noexcept { return ByteCount; }
  bool IsGrowable() const noexcept { return Growable; }
  const uint8_t* GetData() const noexcept { return Data; }
  uint8_t* GetData() noexcept { return Data; }

private:
  void EnsureSize(int32_t i);

  bool Growable;
  bool Foreign;
  int32_t Size;
  int32_t ByteCount;
  uint8_t* Data;
  std::vector<uint8_t> Owned;
};

}  // namespace brenmox
