#pragma once
// The session's byte stack: a save area where engine objects park their
// state as plain bytes (the sorter between nested sorts, the compiler, jobs
// and external calls). Every block is a private heap copy of what was pushed.
//
// A stack belongs to one session and is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace brenmox {

// Raised when a pop asks for more than the stack holds: the caller's pushes
// and pops no longer pair up, and reading on would run past a block.
class EBmxStackError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

class TBmxStack {
  struct TBlock {
    std::unique_ptr<uint8_t[]> Data;
    uint32_t Size = 0;
    TBlock* Next = nullptr;
  };

public:
  // A point in the stack's history as GetStackPosition or Push answers it;
  // only meaningful for UnwindStack of the same stack.
  using TStackPosition = const void*;

  TBmxStack() = default;
  // Blocks still on the stack are freed with it.
  ~TBmxStack();
  TBmxStack(const TBmxStack&) = delete;
  TBmxStack& operator=(const TBmxStack&) = delete;

  // Copies `size` bytes into a new top block; answers the position before
  // the push.
  TStackPosition Push(const void* buffer, uint32_t size);
  // A block of a 32-bit length followed by the characters.
  TStackPosition PushAnsiStr(std::string_view text);

  // Copies the first `count` bytes of the top block into `buffer` and frees
  // the block. Raises EBmxStackError when the stack is empty or the block
  // is smaller than `count`.
  void Pop(void* buffer, uint32_t count);
  // Frees the top block (raises EBmxStackError on an empty stack).
  void Pop();
  // The text of a PushAnsiStr block; frees it.
  void PopAnsiStr(std::string& text);

  // Size of the top block, 0 when the stack is empty.
  uint32_t StackGetTopSize() const noexcept;
  TStackPosition GetStackPosition() const noexcept { return Top; }
  // Frees blocks from the top until the top is `position` or the stack is
  // empty.
  void UnwindStack(TStackPosition position) noexcept;

  bool IsEmpty() const noexcept { return Top == nullptr; }

private:
  void FreeTop() noexcept;

  TBlock* Top = nullptr;
};

}  // namespace brenmox
