/*
 * Keeps bits in bytes, either in a vector of its own or over a caller's buffer, and reaches both
 * through Data. The constructors and EnsureSize keep ByteCount at Size / 8 rounded up, which the
 * byte loops and copies rely on. ToSysBits and FromSysBits pass copies through shared slots under
 * one lock; the arrays themselves take none.
 */
#include "brenmox/foundation/bmxbitarray.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

namespace brenmox {

TBmxBitArray::TBmxBitArray(int32_t size, bool growable)
    : Growable(growable), Foreign(false), Size(size < 0 ? 0 : size) {
  ByteCount = static_cast<int32_t>((static_cast<int64_t>(Size) + 7) / 8);
  Owned.assign(static_cast<size_t>(ByteCount), 0);
  Data = Owned.data();
}

TBmxBitArray::TBmxBitArray(int32_t lastBit, uint8_t* data)
    : Growable(false), Foreign(true), Data(data) {
  // A null buffer gives an array of no bits: ByteCount becomes (-1 + 8) / 8 = 0, so Data is not
  // touched.
  if (lastBit < -1 || data == nullptr) lastBit = -1;
  Size = lastBit + 1;
  ByteCount = static_cast<int32_t>((static_cast<int64_t>(lastBit) + 8) / 8);
}

// Doubles, or takes what a far bit needs: from 4 bytes, bit 40 gives 8 bytes and bit 100 gives 13.
void TBmxBitArray::EnsureSize(int32_t i) {
  int64_t bytes = 2 * static_cast<int64_t>(ByteCount);
  if (bytes < i / 8 + 1) bytes = i / 8 + 1;
  // Size counts bits in 32 bits: stay below 2^31 of them.
  if (bytes > INT32_MAX / 8) bytes = INT32_MAX / 8;
  Owned.resize(static_cast<size_t>(bytes), 0);
  // The resize may move the bytes, so pointers taken from GetData before it are stale.
  Data = Owned.data();
  ByteCount = static_cast<int32_t>(bytes);
  Size = static_cast<int32_t>(bytes * 8);
}

void TBmxBitArray::AssignBit(int32_t i, bool value) {
  if (i < 0) return;
  if (Growable && i >= Size) EnsureSize(i);
  // Still needed after growing: the cap ends at bit 2147483639, and higher bits are dropped here.
  if (i / 8 >= ByteCount || i >= Size) return;
  const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  if (value) {
    Data[i / 8] |= mask;
  } else {
    Data[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

bool TBmxBitArray::TestBit(int32_t i) const noexcept {
  if (i < 0 || i / 8 >= ByteCount) return false;
  return (Data[i / 8] >> (i % 8)) & 1;
}

void TBmxBitArray::Clear() noexcept {
  if (ByteCount > 0) std::memset(Data, 0, static_cast<size_t>(ByteCount));
}

void TBmxBitArray::Fill() noexcept {
  if (ByteCount == 0) return;
  std::memset(Data, 255, static_cast<size_t>(ByteCount));
  // With Size 10, 255 >> 6 = 3 keeps only bits 8 and 9 in the last byte.
  if (Size % 8 != 0) Data[ByteCount - 1] = static_cast<uint8_t>(255u >> (8 - Size % 8));
}

void TBmxBitArray::InvertBits() noexcept {
  for (int32_t i = 0; i < ByteCount; ++i) Data[i] = static_cast<uint8_t>(~Data[i]);
}

int32_t TBmxBitArray::nBits() const noexcept {
  // Eight bytes a count: without a population-count instruction each
  // count is a library call.
  int32_t n = 0;
  int32_t i = 0;
  for (; i + 8 <= ByteCount; i += 8) {
    uint64_t word = 0;
    // Copying lets Data start at any address; byte order does not change the count.
    std::memcpy(&word, Data + i, 8);
    n += std::popcount(word);
  }
  for (; i < ByteCount; ++i) n += std::popcount(Data[i]);
  return n;
}

namespace {

template <class Op>
void Combine(TBmxBitArray& a, const TBmxBitArray& b, Op op) noexcept {
  const int32_t n = a.GetByteCount() < b.GetByteCount() ? a.GetByteCount() : b.GetByteCount();
  uint8_t* x = a.GetData();
  const uint8_t* y = b.GetData();
  for (int32_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(op(x[i], y[i]));
}

}  // namespace

void TBmxBitArray::AndBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept {
  Combine(a, b, [](uint8_t x, uint8_t y) { return x & y; });
}
void TBmxBitArray::OrBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept {
  Combine(a, b, [](uint8_t x, uint8_t y) { return x | y; });
}
void TBmxBitArray::AndNotBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept {
  Combine(a, b, [](uint8_t x, uint8_t y) { return x & ~y; });
}
void TBmxBitArray::OrNotBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept {
  Combine(a, b, [](uint8_t x, uint8_t y) { return x | ~y; });
}
void TBmxBitArray::AssignBitArray(TBmxBitArray& a, const TBmxBitArray& b) noexcept {
  if (&a == &b) return;
  Combine(a, b, [](uint8_t, uint8_t y) { return y; });
}

namespace {

struct SaveSlots {
  std::mutex Lock;
  std::array<std::unique_ptr<TBmxBitArray>, 16> Slots;
};

SaveSlots& Slots() {
  static SaveSlots slots;
  return slots;
}

}  // namespace

void TBmxBitArray::ToSysBits(int32_t slot) const {
  // The remainder of a negative number is negative in C++, hence the second step: -1 gives 15, 18
  // gives 2.
  const int32_t index = ((slot % 16) + 16) % 16;
  // Built before locking, so a failed allocation leaves the slot as it was.
  auto copy = std::make_unique<TBmxBitArray>(Size, false);
  if (ByteCount > 0) std::memcpy(copy->Data, Data, static_cast<size_t>(ByteCount));
  SaveSlots& slots = Slots();
  std::lock_guard<std::mutex> guard(slots.Lock);
  slots.Slots[static_cast<size_t>(index)] = std::move(copy);
}

void TBmxBitArray::FromSysBits(int32_t slot) {
  if (slot < 0 || slot > 15) return;
  SaveSlots& slots = Slots();
  std::lock_guard<std::mutex> guard(slots.Lock);
  const auto& saved = slots.Slots[static_cast<size_t>(slot)];
  // Copied under the lock, since another thread could free the saved array meanwhile. This array
  // keeps its size, so saved bytes beyond it are left out.
  if (saved) AssignBitArray(*this, *saved);
}

void TBmxBitArray::ClearSysBits() {
  SaveSlots& slots = Slots();
  std::lock_guard<std::mutex> guard(slots.Lock);
  for (auto& s : slots.Slots) s.reset();
}

}  // namespace brenmox
