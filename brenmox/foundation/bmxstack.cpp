/*
 * Keeps a chain of heap blocks, newest first, reached through Top. Pushes of plain bytes and of
 * texts both end in Push, and every removal ends in FreeTop, which reads the top block without a
 * test, so each caller first makes sure there is one. The pops that copy check the size
 * beforehand, so a refused pop leaves its block in place.
 */
#include "brenmox/foundation/bmxstack.h"

#include <cstring>

namespace brenmox {

TBmxStack::~TBmxStack() {
  while (Top != nullptr) FreeTop();
}

TBmxStack::TStackPosition TBmxStack::Push(const void* buffer, uint32_t size) {
  auto block = std::make_unique<TBlock>();
  block->Data.reset(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(block->Data.get(), buffer, size);
  block->Size = size;
  block->Next = Top;
  // The address of the block below serves as the position. It is null for the first push, and
  // unwinding to null empties the stack.
  TStackPosition previous = Top;
  Top = block.release();
  return previous;
}

TBmxStack::TStackPosition TBmxStack::PushAnsiStr(std::string_view text) {
  if (text.size() > UINT32_MAX - 4) throw EBmxStackError("Text too long for the stack");
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[4 + length]);
  // The length goes low byte first, whatever the machine's byte order: 300 becomes 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  if (length > 0) std::memcpy(bytes.get() + 4, text.data(), length);
  return Push(bytes.get(), 4 + length);
}

void TBmxStack::Pop(void* buffer, uint32_t count) {
  if (Top == nullptr) throw EBmxStackError("Stack is empty");
  if (count > Top->Size) throw EBmxStackError("Stack block is smaller than requested");
  if (count > 0) std::memcpy(buffer, Top->Data.get(), count);
  FreeTop();
}

void TBmxStack::Pop() {
  if (Top == nullptr) throw EBmxStackError("Stack is empty");
  FreeTop();
}

void TBmxStack::PopAnsiStr(std::string& text) {
  if (Top == nullptr) throw EBmxStackError("Stack is empty");
  const uint8_t* data = Top->Data.get();
  if (Top->Size < 4) throw EBmxStackError("Stack block is not a text");
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(data[i]) << (8 * i);
  // A PushAnsiStr block is exactly its length plus 4 bytes, so this test keeps the copy below
  // inside the block.
  if (length != Top->Size - 4) throw EBmxStackError("Stack block is not a text");
  text.assign(reinterpret_cast<const char*>(data) + 4, length);
  FreeTop();
}

uint32_t TBmxStack::StackGetTopSize() const noexcept {
  return Top == nullptr ? 0 : Top->Size;
}

void TBmxStack::UnwindStack(TStackPosition position) noexcept {
  while (Top != nullptr && Top != position) FreeTop();
}

void TBmxStack::FreeTop() noexcept {
  TBlock* block = Top;
  Top = block->Next;
  delete block;
}

}  // namespace brenmox
