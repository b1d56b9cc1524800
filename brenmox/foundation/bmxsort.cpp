#include "brenmox/foundation/bmxsort.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <memory>
#include <utility>

namespace brenmox {

// The element's bytes follow its header directly.
struct TBmxSorter::TElement {
  TElement* Next;  // sorted order
  int16_t Size;
};

// Elements are carved out of large chunks: one allocation for thousands of
// keys, neighbours close in memory, and ClearSort frees a handful of blocks
// instead of walking a million elements.
struct TBmxSorter::TChunk {
  TChunk* Next;
  size_t Used;
  size_t Capacity;
};

namespace {

constexpr size_t ChunkBytes = 256 * 1024;
// Element data is aligned for any scalar a caller stores in it; a tighter
// grid than max_align_t keeps short keys close together.
constexpr size_t Align = 8;

size_t RoundUp(size_t n) noexcept { return (n + Align - 1) & ~(Align - 1); }

using Element = TBmxSorter::TElement;

constexpr size_t HeaderBytes = (sizeof(Element) + Align - 1) & ~(Align - 1);

inline uint8_t* DataOf(Element* e) noexcept { return reinterpret_cast<uint8_t*>(e) + HeaderBytes; }
inline const uint8_t* DataOf(const Element* e) noexcept {
  return reinterpret_cast<const uint8_t*>(e) + HeaderBytes;
}

// Where element j (0-based) of a chain of c elements ends up when the chain
// is dealt alternately into halves, recursively, and every half is laid out
// before the other: the first half (even j) takes the first ceil(c/2) places.
// A merge sort of this layout that splits every range after ceil(n/2) and
// merges the first part as A is then exactly the recursive deal-and-merge of
// the linked chain, with the same comparisons in the same order, so equal
// elements come out in its order.
size_t DealtPosition(size_t j, size_t c) noexcept {
  size_t offset = 0;
  while (c > 1) {
    const size_t half = (c + 1) / 2;
    if (j & 1) {
      offset += half;
      c -= half;
    } else {
      c = half;
    }
    j >>= 1;
  }
  return offset;
}

struct Merger {
  TRelation& Relation;
  void* Context;
  bool Unique = false;

  // A = a[0..na), B = b[0..nb), into out. B's head goes first only when the
  // relation says it must come before A's head; a tie takes A.
  void Merge(Element** a, size_t na, Element** b, size_t nb, Element** out) {
    Element** const aEnd = a + na;
    Element** const bEnd = b + nb;
    while (a != aEnd && b != bEnd) {
      if (Relation(DataOf(*b), DataOf(*a), Context, Unique)) {
        *out++ = *b++;
        // The next head of this run is compared next: fetch it meanwhile.
        if (b != bEnd) __builtin_prefetch(*b);
      } else {
        *out++ = *a++;
        if (a != aEnd) __builtin_prefetch(*a);
      }
    }
    while (a != aEnd) *out++ = *a++;
    while (b != bEnd) *out++ = *b++;
  }

  // Sorts src[0..n) into dst[0..n); src is used as scratch.
  void SortInto(Element** src, Element** dst, size_t n) {
    if (n == 1) {
      dst[0] = src[0];
      return;
    }
    if (n == 2) {
      const bool swap = Relation(DataOf(src[1]), DataOf(src[0]), Context, Unique);
      dst[0] = src[swap ? 1 : 0];
      dst[1] = src[swap ? 0 : 1];
      return;
    }
    const size_t half = (n + 1) / 2;
    SortInPlace(src, dst, half);
    SortInPlace(src + half, dst + half, n - half);
    Merge(src, half, src + half, n - half, dst);
  }

  // Sorts a[0..n) in place; scratch[0..n) is used as scratch.
  void SortInPlace(Element** a, Element** scratch, size_t n) {
    if (n < 2) return;
    if (n == 2) {  // the merge of two single elements, without the copies
      if (Relation(DataOf(a[1]), DataOf(a[0]), Context, Unique)) std::swap(a[0], a[1]);
      return;
    }
    const size_t half = (n + 1) / 2;
    SortInto(a, scratch, half);
    SortInto(a + half, scratch + half, n - half);
    Merge(scratch, half, scratch + half, n - half, a);
  }
};

}  // namespace

TBmxSorter::TBmxSorter(TBmxStack& stack) : Stack(stack), Context(&Chain) {}

TBmxSorter::~TBmxSorter() { ClearSort(); }

void TBmxSorter::InitSort() {
  Stack.Push(&Chain, sizeof Chain);
  Stack.Push(&Context, sizeof Context);
  Stack.Push(&IsAtEnd, sizeof IsAtEnd);
  Chain = TChain{};
  IsAtEnd = false;
  Context = &Chain;
}

void TBmxSorter::ExitSort() {
  // Check the three blocks before touching anything, so that a stack that
  // others left unbalanced is reported instead of half-restored.
  if (Stack.StackGetTopSize() != sizeof IsAtEnd) {
    throw EBmxStackError("Sorter state is not on top of the stack");
  }
  ClearSort();
  Stack.Pop(&IsAtEnd, sizeof IsAtEnd);
  Stack.Pop(&Context, sizeof Context);
  Stack.Pop(&Chain, sizeof Chain);
}

TBmxSorter::TElement* TBmxSorter::Allocate(int16_t size) {
  if (size < 0) throw EBmxSortError("Negative element size");
  const size_t need = HeaderBytes + RoundUp(static_cast<size_t>(size));
  TChunk* chunk = Chain.Chunks;
  if (chunk == nullptr || chunk->Capacity - chunk->Used < need) {
    const size_t capacity = need > ChunkBytes ? need : ChunkBytes;
    void* raw = ::operator new(RoundUp(sizeof(TChunk)) + capacity);
    chunk = static_cast<TChunk*>(raw);
    chunk->Next = Chain.Chunks;
    chunk->Used = 0;
    chunk->Capacity = capacity;
    Chain.Chunks = chunk;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(chunk) + RoundUp(sizeof(TChunk)) + chunk->Used;
  chunk->Used += need;
  auto* element = new (base) TElement;
  element->Size = size;
  element->Next = nullptr;
  return element;
}

TBmxSorter::TElement* TBmxSorter::Current() const noexcept {
  if (Chain.Sorted != nullptr) return Chain.Position < Chain.Count ? Chain.Sorted[Chain.Position] : nullptr;
  return Chain.Cursor;
}

void TBmxSorter::Advance() noexcept {
  if (Chain.Sorted != nullptr) {
    ++Chain.Position;
  } else {
    Chain.Cursor = Chain.Cursor->Next;
  }
}

void TBmxSorter::ToStart() noexcept {
  if (Chain.Sorted != nullptr) {
    Chain.Position = 0;
  } else {
    Chain.Cursor = Chain.First;
  }
}

void TBmxSorter::DropSorted() noexcept {
  if (Chain.Sorted == nullptr) return;
  const size_t n = Chain.Count;
  for (size_t i = 0; i + 1 < n; ++i) Chain.Sorted[i]->Next = Chain.Sorted[i + 1];
  Chain.Sorted[n - 1]->Next = nullptr;
  Chain.First = Chain.Sorted[0];
  Chain.Last = Chain.Sorted[n - 1];
  Chain.Cursor = Chain.Position < n ? Chain.Sorted[Chain.Position] : nullptr;
  delete[] Chain.Sorted;
  Chain.Sorted = nullptr;
  Chain.Position = 0;
}

TBmxSorter::TElement* TBmxSorter::NewElement(int16_t size) {
  // An element added after SortStart goes behind the last sorted one.
  DropSorted();
  TElement* element = Allocate(size);
  if (Chain.First == nullptr) {
    Chain.First = element;
    Chain.Cursor = element;
  } else {
    Chain.Last->Next = element;
  }
  Chain.Last = element;
  ++Chain.Count;
  return element;
}

void* TBmxSorter::ElementData(TElement* element) noexcept { return DataOf(element); }

void TBmxSorter::ToSort(const void* buffer, int16_t size) {
  TElement* element = NewElement(size);
  if (size > 0) std::memcpy(DataOf(element), buffer, static_cast<size_t>(size));
}

void TBmxSorter::WStrToSort(const std::u16string& text) {
  if (text.size() > (INT16_MAX - 2) / 2) throw EBmxSortError("Text too long to sort");
  const auto length = static_cast<uint16_t>(text.size());
  TElement* element = NewElement(static_cast<int16_t>(2 + 2 * length));
  uint8_t* p = DataOf(element);
  p[0] = static_cast<uint8_t>(length);
  p[1] = static_cast<uint8_t>(length >> 8);
  for (uint16_t i = 0; i < length; ++i) {
    p[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    p[3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
  }
}

void TBmxSorter::SortStart(TRelation relation) {
  const size_t n = Chain.Count;
  if (n < 2) {
    DropSorted();
    Chain.Cursor = Chain.First;
    return;
  }
  // Both arrays are taken before anything changes: running out of memory
  // or a throwing comparison leaves the sort as it was.
  std::unique_ptr<Element*[]> work(new Element*[n]);
  std::unique_ptr<Element*[]> scratch(new Element*[n]);
  // A second SortStart sorts the elements in their present order.
  if (Chain.Sorted != nullptr) {
    for (size_t j = 0; j < n; ++j) work[DealtPosition(j, n)] = Chain.Sorted[j];
  } else {
    size_t j = 0;
    for (Element* e = Chain.First; e != nullptr; e = e->Next) work[DealtPosition(j++, n)] = e;
  }
  Merger merger{relation, Context};
  merger.SortInPlace(work.get(), scratch.get(), n);
  delete[] Chain.Sorted;
  Chain.Sorted = work.release();
  Chain.Position = 0;
}

void TBmxSorter::FromSort(void* buffer) {
  const Element* e = Current();
  if (e == nullptr) {
    IsAtEnd = true;
    return;
  }
  if (e->Size > 0) std::memcpy(buffer, DataOf(e), static_cast<size_t>(e->Size));
  Advance();
}

void TBmxSorter::WStrFromSort(std::u16string& text) {
  const Element* e = Current();
  if (e == nullptr) {
    IsAtEnd = true;
    return;
  }
  const uint8_t* d = DataOf(e);
  if (e->Size < 2) throw EBmxSortError("Element is not a wide text");
  const uint16_t length = static_cast<uint16_t>(d[0] | (d[1] << 8));
  if (2 + 2 * static_cast<int32_t>(length) > e->Size) throw EBmxSortError("Element is not a wide text");
  text.resize(length);
  for (uint16_t i = 0; i < length; ++i) {
    text[i] = static_cast<char16_t>(d[2 + 2 * i] | (d[3 + 2 * i] << 8));
  }
  Advance();
}

int32_t TBmxSorter::NextSize() const noexcept {
  const Element* e = Current();
  return e == nullptr ? -1 : e->Size;
}

void TBmxSorter::ClearSort() noexcept {
  delete[] Chain.Sorted;
  TChunk* chunk = Chain.Chunks;
  while (chunk != nullptr) {
    TChunk* next = chunk->Next;
    ::operator delete(chunk);
    chunk = next;
  }
  Chain = TChain{};
  IsAtEnd = false;
}

}  // namespace brenmox
