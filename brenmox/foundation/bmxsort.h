#pragma once
// The session's sorter: collects elements of up to 32767 bytes, orders them
// with a comparison supplied by the caller, and hands them out in order.
// One sorter serves the whole session and sorts may nest (a comparison that
// itself sorts), so InitSort parks the running sort's state on the session's
// byte stack and ExitSort takes it back.
//
// Order of equal elements: the order is the one of a merge sort that deals
// the chain alternately into two halves (first element to the first half)
// and, on a tie, takes the element of the first half. It is deterministic
// but not stable (e1, e2, e3 of equal keys come out e1, e3, e2). Stored
// index pages were built in this order, so it must not change.
//
// A sorter and its stack belong to one session and are used by one thread at
// a time.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "brenmox/foundation/bmxstack.h"
#include "platform/exception.h"

namespace brenmox {

class EBmxSortError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// The caller's comparison: answers true when X must come before Y. Z is the
// sorter's context. Unique is a flag the comparison may use for its own
// purposes; the sorter does not read it. The relation only refers to the
// callable; it must outlive the call that it is passed to.
class TRelation {
public:
  using TFunction = bool (*)(const void* x, const void* y, void* z, bool& unique);

  TRelation(TFunction function) noexcept : Function(function) {}  // NOLINT: implicit by design

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TRelation> &&
                                              !std::is_function_v<std::remove_pointer_t<std::decay_t<F>>>>>
  TRelation(F&& f) noexcept  // NOLINT: implicit by design, like a method pointer
      : Object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        Thunk([](void* o, const void* x, const void* y, void* z, bool& unique) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(x, y, z, unique);
        }) {}

  bool operator()(const void* x, const void* y, void* z, bool& unique) const {
    // A plain function is called directly: sorts run this millions of times.
    return Function != nullptr ? Function(x, y, z, unique) : Thunk(Object, x, y, z, unique);
  }

private:
  TFunction Function = nullptr;
  void* Object = nullptr;
  bool (*Thunk)(void*, const void*, const void*, void*, bool&) = nullptr;
};

class TBmxSorter {
public:
  struct TElement;

  // Keeps `stack` (not owned); it must outlive the sorter.
  explicit TBmxSorter(TBmxStack& stack);
  // Frees the elements of the running sort.
  ~TBmxSorter();
  TBmxSorter(const TBmxSorter&) = delete;
  TBmxSorter& operator=(const TBmxSorter&) = delete;

  // Begins a (possibly nested) sort: parks the state of the running one on
  // the stack and starts empty, with the context set to the sorter's own
  // chain state.
  void InitSort();
  void InitSortVar(void* context) noexcept { Context = context; }
  // Ends the sort begun by the matching InitSort: frees its elements and
  // resumes the enclosing sort. Pushes made by others since InitSort must
  // have been popped; EBmxStackError otherwise (or without InitSort).
  void ExitSort();

  // Appends a copy of `size` bytes. A negative size raises EBmxSortError.
  void ToSort(const void* buffer, int16_t size);
  // Appends a 16-bit length followed by the wide characters. A text of more
  // than 16382 characters does not fit an element: EBmxSortError.
  void WStrToSort(const std::u16string& text);
  // Appends an element of `size` bytes whose contents the caller fills
  // (through ElementData) before SortStart.
  TElement* NewElement(int16_t size);

  // Orders the elements and sets the cursor to the first. An exception of
  // the comparison leaves the elements in their previous order.
  void SortStart(TRelation relation);

  // Copies the cursor element's bytes (its full size) into `buffer` and
  // advances; without an element only sets the at-end flag.
  void FromSort(void* buffer);
  // The same for an element written by WStrToSort.
  void WStrFromSort(std::u16string& text);
  // Size of the element FromSort would copy next, -1 when none is left.
  int32_t NextSize() const noexcept;

  bool SortEmpty() const noexcept { return Current() == nullptr; }
  bool AtEnd() const noexcept { return IsAtEnd; }
  void ToStart() noexcept;
  // Frees every element; the sort stays open for a further batch.
  void ClearSort() noexcept;

  void* GetContext() const noexcept { return Context; }
  int32_t GetRunSize() const noexcept { return RunSize; }
  void SetRunSize(int32_t value) noexcept { RunSize = value; }

  // Element access for callers that fill NewElement's data themselves.
  static void* ElementData(TElement* element) noexcept;

private:
  struct TChunk;
  // Everything that InitSort parks and ExitSort restores besides the
  // context and the at-end flag.
  struct TChain {
    TChunk* Chunks = nullptr;  // every element of this sort lives in these
    TElement* First = nullptr;
    TElement* Cursor = nullptr;  // before SortStart
    // After SortStart: the elements in sorted order and the read position.
    // Reading walks this array; the links are not rewritten, which would
    // touch every element once more in random order.
    TElement** Sorted = nullptr;
    size_t Position = 0;
    TElement* Last = nullptr;
    uint32_t Count = 0;
  };

  TElement* Allocate(int16_t size);
  TElement* Current() const noexcept;
  void Advance() noexcept;
  // Links the chain in sorted order and drops the sorted array.
  void DropSorted() noexcept;

  TBmxStack& Stack;
  TChain Chain;
  void* Context;
  bool IsAtEnd = false;
  int32_t RunSize = 20000;
};

}  // namespace brenmox
