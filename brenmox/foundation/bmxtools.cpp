/*
 * Wraps the C heap for blocks held through a reference, orders GUIDs field by field for index
 * keys, and answers the engine's memory probes and waits.
 */
#include "brenmox/foundation/bmxtools.h"

#include <cstdlib>
#include <new>

#include "platform/clock.h"

namespace brenmox {

void Allocate(void*& block, size_t size) {
  // A size of 0 still asks for one byte, so a null result can only mean that memory ran out.
  block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
}

void DeAllocate(void*& block) noexcept {
  if (block != nullptr) {
    std::free(block);
    block = nullptr;
  }
}

namespace {

template <class T>
int32_t Order(T a, T b) noexcept {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int32_t CompareGuids(const TGUID& a, const TGUID& b) noexcept {
  if (int32_t c = Order(a.D1, b.D1)) return c;
  if (int32_t c = Order(a.D2, b.D2)) return c;
  if (int32_t c = Order(a.D3, b.D3)) return c;
  // Byte 9 outweighs byte 8: the bytes 0x01, 0x02 give 0x0201, which sorts after 0x02, 0x01
  // (0x0102).
  const auto pair = [](const TGUID& g) { return static_cast<uint16_t>(g.D4[0] | (g.D4[1] << 8)); };
  if (int32_t c = Order(pair(a), pair(b))) return c;
  for (int i = 7; i >= 2; --i) {
    if (int32_t c = Order(a.D4[i], b.D4[i])) return c;
  }
  return 0;
}

int32_t MaxAvail() noexcept { return 2147483646; }
bool MemFree(int32_t) noexcept { return true; }
int32_t StackFree() noexcept { return 30000; }

void Wait(int32_t ms) {
  if (ms > 0) platform::Sleep(static_cast<uint32_t>(ms));
}

}  // namespace brenmox
