/*
 * Keeps a list of marks as a singly linked chain with a tail pointer, so appending needs no walk.
 * Lookups scan from First and stop at the first match, and the removing, flipping and neighbour
 * functions build on that, so with duplicates they act on the earliest one. First, Last and Count
 * must change together: both pointers are null exactly when the list is empty, and Count matches
 * the chain length. Sorting relinks the existing nodes, while copying allocates new ones.
 */
#include "brenmox/foundation/bmxmarks.h"

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxtools.h"

namespace brenmox {

namespace {

// The memory test the mark operations run before they allocate.
bool EnoughMemory() noexcept { return MaxAvail() >= 10001; }

// Unlinks and frees `node`, which follows `pred` (nullptr: it is the first).
void Unlink(TMarkList& list, TMarkNode* pred, TMarkNode* node) noexcept {
  if (pred == nullptr) {
    list.First = node->Next;
  } else {
    pred->Next = node->Next;
  }
  // Removing the tail moves Last back to pred. For the only node, pred is null, so First and Last
  // both become null, which AppendMark takes as empty.
  if (list.Last == node) list.Last = pred;
  --list.Count;
  delete node;
}

void RemoveFirst(TMarkList& list, int32_t value) noexcept {
  TMarkNode* pred = nullptr;
  for (TMarkNode* n = list.First; n != nullptr; pred = n, n = n->Next) {
    if (n->Value == value) {
      Unlink(list, pred, n);
      // The loop must end here, because n has been freed and its Next can no longer be read.
      return;
    }
  }
}

}  // namespace

// Frees nothing, so a list that still owns nodes needs DeleteMarks instead.
void InitMarkList(TMarkList& list) noexcept { list = TMarkList{}; }
void ForgetMarks(TMarkList& list) noexcept { list = TMarkList{}; }

void DeleteMarks(TMarkList& list) noexcept {
  TMarkNode* n = list.First;
  while (n != nullptr) {
    TMarkNode* next = n->Next;
    delete n;
    n = next;
  }
  list = TMarkList{};
}

int32_t SetMark(TMarkList& list, int32_t value) {
  if (!EnoughMemory()) return MarkNotEnoughMemory;
  AppendMark(list, new TMarkNode{value, nullptr});
  return 0;
}

// The list takes over the node. Its old Next is overwritten, so anything chained behind it is not
// brought along.
void AppendMark(TMarkList& list, TMarkNode* node) noexcept {
  node->Next = nullptr;
  if (list.Last == nullptr) {
    list.First = node;
  } else {
    list.Last->Next = node;
  }
  list.Last = node;
  ++list.Count;
}

TMarkNode* InsertMark(TMarkList& list, int32_t value, int32_t position) {
  // Negative positions also insert at the front. In a list of three, position 3 finds node 2, the
  // tail, and appends; position 4 finds no node 3 and inserts nothing.
  if (position <= 0) {
    auto* node = new TMarkNode{value, list.First};
    list.First = node;
    if (list.Last == nullptr) list.Last = node;
    ++list.Count;
    return node;
  }
  TMarkNode* pred = GetMark(list, position - 1);
  if (pred == nullptr) return nullptr;
  auto* node = new TMarkNode{value, pred->Next};
  pred->Next = node;
  if (list.Last == pred) list.Last = node;
  ++list.Count;
  return node;
}

bool TestMark(const TMarkList& list, int32_t value) noexcept { return FindMark(list, value) != nullptr; }

TMarkNode* FindMark(const TMarkList& list, int32_t value) noexcept {
  for (TMarkNode* n = list.First; n != nullptr; n = n->Next) {
    if (n->Value == value) return n;
  }
  return nullptr;
}

// The index counts from 0, as GetMark expects; -1 means absent.
int32_t FindMarkIdx(const TMarkList& list, int32_t value) noexcept {
  int32_t i = 0;
  for (TMarkNode* n = list.First; n != nullptr; n = n->Next, ++i) {
    if (n->Value == value) return i;
  }
  return -1;
}

TMarkNode* FindMarkPred(const TMarkList& list, int32_t value) noexcept {
  TMarkNode* pred = nullptr;
  for (TMarkNode* n = list.First; n != nullptr; pred = n, n = n->Next) {
    if (n->Value == value) return pred;
  }
  return nullptr;
}

TMarkNode* GetMark(const TMarkList& list, int32_t n) noexcept {
  if (n < 0) return nullptr;
  TMarkNode* node = list.First;
  while (node != nullptr && n > 0) {
    node = node->Next;
    --n;
  }
  return node;
}

// A result of 0 can be a stored 0 or a missing node; GetMark tells them apart.
int32_t GetMarkValue(const TMarkList& list, int32_t n) noexcept {
  const TMarkNode* node = GetMark(list, n);
  return node == nullptr ? 0 : node->Value;
}

void ResetMark(TMarkList& list, int32_t value) noexcept { RemoveFirst(list, value); }
void DeleteMark(TMarkList& list, int32_t value) noexcept { RemoveFirst(list, value); }

void ReplaceMark(TMarkList& list, int32_t oldValue, int32_t newValue) noexcept {
  if (TMarkNode* n = FindMark(list, oldValue)) n->Value = newValue;
}

// Only one occurrence goes: flipping 5 in 5, 5 leaves one 5, so the value still tests as present.
int32_t FlipMark(TMarkList& list, int32_t value) {
  if (TestMark(list, value)) {
    RemoveFirst(list, value);
    return 0;
  }
  return SetMark(list, value) == 0 ? 0 : -2;
}

int32_t FindFirstMark(const TMarkList& list, int32_t& status) noexcept {
  if (list.First == nullptr) {
    status = -1;
    return 0;
  }
  status = 0;
  return list.First->Value;
}

int32_t FindLastMark(const TMarkList& list, int32_t& status) noexcept {
  if (list.Last == nullptr) {
    status = -1;
    return 0;
  }
  status = 0;
  return list.Last->Value;
}

int32_t FindNextMark(const TMarkList& list, int32_t value, int32_t& status) noexcept {
  if (list.First == nullptr) {
    status = -1;
    return 0;
  }
  // The search restarts at the first match, so stepping through a list by value needs distinct
  // values.
  const TMarkNode* n = FindMark(list, value);
  if (n == nullptr) {
    status = -2;
    return 0;
  }
  if (n->Next == nullptr) {
    status = -1;
    return 0;
  }
  status = 0;
  return n->Next->Value;
}

int32_t FindPrevMark(const TMarkList& list, int32_t value, int32_t& status) noexcept {
  if (list.First == nullptr) {
    status = -1;
    return 0;
  }
  // FindMarkPred returns null both for an absent value and for the first node, so absence is ruled
  // out beforehand.
  if (FindMark(list, value) == nullptr) {
    status = -2;
    return 0;
  }
  const TMarkNode* pred = FindMarkPred(list, value);
  if (pred == nullptr) {
    status = -1;
    return 0;
  }
  status = 0;
  return pred->Value;
}

void CopyMarkList(const TMarkList& source, TMarkList& destination) {
  // Emptying the destination would otherwise free the source before it is read.
  if (&source == &destination) return;
  DeleteMarks(destination);
  for (const TMarkNode* n = source.First; n != nullptr; n = n->Next) {
    AppendMark(destination, new TMarkNode{n->Value, nullptr});
  }
}

namespace {

// Sorts the chain starting at `head`; answers the new head.
TMarkNode* SortChain(TMarkNode* head) noexcept {
  // Chains of zero or one node are already sorted, which ends the recursion.
  if (head == nullptr || head->Next == nullptr) return head;
  TMarkNode* a = nullptr;
  TMarkNode* b = nullptr;
  TMarkNode** aTail = &a;
  TMarkNode** bTail = &b;
  bool toA = true;
  for (TMarkNode* n = head; n != nullptr;) {
    TMarkNode* next = n->Next;
    // A reference to the chosen tail pointer, so the advance below moves that half only. Nodes
    // alternate: 3, 1, 2 splits into 3, 2 and 1, later merged as 1, 2, 3.
    TMarkNode**& tail = toA ? aTail : bTail;
    *tail = n;
    tail = &n->Next;
    toA = !toA;
    n = next;
  }
  *aTail = nullptr;
  *bTail = nullptr;
  a = SortChain(a);
  b = SortChain(b);
  TMarkNode* out = nullptr;
  TMarkNode** tail = &out;
  while (a != nullptr && b != nullptr) {
    if (a->Value <= b->Value) {
      *tail = a;
      a = a->Next;
    } else {
      *tail = b;
      b = b->Next;
    }
    // The placed node's Next still points into its old half until the next write through tail; a
    // or b has already moved past it, so no node is lost.
    tail = &(*tail)->Next;
  }
  *tail = a != nullptr ? a : b;
  return out;
}

}  // namespace

void SortMarks(TMarkList& list) noexcept {
  list.First = SortChain(list.First);
  // Sorting changes only the Next links, so Count still holds but the tail has to be found again.
  TMarkNode* last = list.First;
  while (last != nullptr && last->Next != nullptr) last = last->Next;
  list.Last = last;
}

void CombineBitArrayAndMarkList(const TBmxBitArray& bits, TMarkList& list, int32_t mode) {
  if (mode == 1) {
    DeleteMarks(list);
    for (int32_t i = 0; i < bits.GetSize(); ++i) {
      // Bits count from 0 and marks from 1: set bits 0 and 3 give marks 1 and 4.
      if (bits.TestBit(i)) AppendMark(list, new TMarkNode{i + 1, nullptr});
    }
  } else if (mode == 6) {
    TMarkNode* pred = nullptr;
    TMarkNode* n = list.First;
    while (n != nullptr) {
      // Read before Unlink can free n.
      TMarkNode* next = n->Next;
      // Values of 0 or below have no bit and are removed; testing them first keeps a negative
      // index from reaching TestBit. After a removal pred stays put, since it now precedes next.
      if (n->Value <= 0 || !bits.TestBit(n->Value - 1)) {
        Unlink(list, pred, n);
      } else {
        pred = n;
      }
      n = next;
    }
  }
}

}  // namespace brenmox
