#include "valdrin/foundation/vldppm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace valdrin {
namespace {

// The model lives in one block addressed by 32-bit offsets from its base, so
// its layout (12-byte units, 6-byte states) is the same on every platform
// and memory use, and with it the points where the model restarts, do not
// depend on the size of a machine pointer. Offset 0 is "none".
constexpr uint32_t kUnitSize = 12;
constexpr uint32_t kStateSize = 6;
constexpr uint32_t kIndexCount = 38;
constexpr uint32_t kMaxOrder = 16;
constexpr uint32_t kMaxFreq = 124;
constexpr uint32_t kIntervalBits = 7;
constexpr uint32_t kPeriodBits = 7;
constexpr uint32_t kTotalBits = kIntervalBits + kPeriodBits;  // 14
constexpr uint32_t kInterval = 1u << kIntervalBits;
constexpr uint32_t kBinScale = 1u << kTotalBits;
// Units of the text area below the units area.
constexpr uint32_t kTextAreaUnits = 16384;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

constexpr uint16_t kInitialBinaryEscapes[16] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545, 0x63D1, 0x5D9D,
                                                0x64A1, 0x5ABC, 0x6632, 0x6051, 0x68F6, 0x549B, 0x6BCA, 0x3AB0};
constexpr uint8_t kExpectedEscapes[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
  uint8_t ClassUnits[kIndexCount];
  uint8_t UnitsClass[128];
  uint8_t StateCountClass[256];
  uint8_t StateCountBinaryClass[256];
};

constexpr Tables MakeTables() {
  Tables t{};
  // 1-4 in steps of 1, then 6-12 in steps of 2, 15-24 in steps of 3 and
  // 28-128 in steps of 4.
  for (uint32_t i = 0; i < kIndexCount; ++i) {
    const uint32_t units = i < 4 ? i + 1 : i < 8 ? 4 + 2 * (i - 3) : i < 12 ? 12 + 3 * (i - 7) : 24 + 4 * (i - 11);
    t.ClassUnits[i] = static_cast<uint8_t>(units);
  }
  for (uint32_t n = 1, k = 0; n <= 128; ++n) {
    while (t.ClassUnits[k] < n) ++k;
    t.UnitsClass[n - 1] = static_cast<uint8_t>(k);
  }
  for (uint32_t n = 0; n < 256; ++n) {
    t.StateCountClass[n] = static_cast<uint8_t>(n < 4 ? n : n < 12 ? (n >> 1) + 2 : n < 44 ? (n >> 2) + 5 : ((n - 44) >> 3) + 16);
    t.StateCountBinaryClass[n] = static_cast<uint8_t>(n < 6 ? 2 * n : n < 50 ? 12 : 14);
  }
  return t;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables.ClassUnits[kIndexCount - 1] == 128);
static_assert(kTables.ClassUnits[8] == 15 && kTables.ClassUnits[12] == 28);
static_assert(kTables.StateCountClass[255] == 42);

// The binary contexts' starting probabilities, copied into every model.
struct BinSummTable {
  uint16_t Summ[128][16];
};

constexpr BinSummTable MakeInitialBinSumm() {
  BinSummTable t{};
  for (uint32_t i = 0; i < 128; ++i)
    for (uint32_t k = 0; k < 16; ++k)
      t.Summ[i][k] = static_cast<uint16_t>(kBinScale - kInitialBinaryEscapes[k] / (i + 2));
  return t;
}

constexpr BinSummTable kInitialBinSumm = MakeInitialBinSumm();

struct SeeContext {
  uint16_t Summ;
  uint8_t Shift;
  uint8_t Count;
};

// A state copied out of the model.
struct StateValue {
  uint8_t Symbol;
  uint8_t Freq;
  uint32_t Successor;
};

// The model's memory, kept by each thread from one call to the next. A
// model is set up per compressed block, and values are often many small
// blocks: mapping and unmapping up to 256 MB for each one cost far more than
// the block (the page tables of the mapping are built and torn down, and
// every processor's address cache flushed, every time). A thread keeps its
// mapping at the largest size it was asked for; a model hands it back with
// the ranges it wrote cleared, so the next model finds the memory all zeros,
// just as a fresh mapping would be, and only the pages a block touched cost
// anything. Up to kKeptBytes of them stay in memory; larger ranges are
// handed back to the system, which reads them as zeros again.
class ModelMemory {
public:
  static constexpr size_t kKeptBytes = size_t{4} << 20;

  ModelMemory() = default;
  ~ModelMemory() {
    if (Base) munmap(Base, Size);
  }
  ModelMemory(const ModelMemory&) = delete;
  ModelMemory& operator=(const ModelMemory&) = delete;

  // At least size bytes of zeros, or nullptr when they cannot be had or the
  // thread's memory is already lent out.
  uint8_t* Take(size_t size) {
    if (InUse) return nullptr;
    if (Size < size) {
      if (Base) munmap(Base, Size);
      Base = nullptr;
      Size = 0;
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      Base = static_cast<uint8_t*>(p);
      Size = size;
      LastSize = 0;
    }
    // A model of another size writes its contexts at another place: the
    // pages the last one left in memory (all zeros) go back first, so that
    // models of every size in turn do not each keep theirs.
    if (size != LastSize && LastSize != 0) Release(0, Size);
    LastSize = size;
    InUse = true;
    return Base;
  }

  // Takes the memory back; the model wrote only inside the ranges given.
  void Give(const std::pair<size_t, size_t>* ranges, size_t count) {
    size_t touched = 0;
    for (size_t k = 0; k < count; ++k)
      if (ranges[k].second > ranges[k].first) touched += ranges[k].second - ranges[k].first;
    for (size_t k = 0; k < count; ++k) Zero(ranges[k].first, ranges[k].second, touched > kKeptBytes);
    InUse = false;
  }

private:
  void Zero(size_t from, size_t to, bool release) {
    if (to <= from) return;
    if (!release || !Release(from, to)) std::memset(Base + from, 0, to - from);
  }

  // Hands the whole pages of [from, to) back to the system, which reads
  // them as zeros again, and clears the rest; false when it could not.
  bool Release(size_t from, size_t to) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t a = (from + page - 1) / page * page, b = to / page * page;
    if (a >= b || madvise(Base + a, b - a, MADV_DONTNEED) != 0) return false;
    std::memset(Base + from, 0, a - from);
    std::memset(Base + b, 0, to - b);
    return true;
  }

  uint8_t* Base = nullptr;
  size_t Size = 0;
  size_t LastSize = 0;
  bool InUse = false;
};

thread_local ModelMemory tModelMemory;

class PpmModel {
public:
  PpmModel(uint32_t order, uint32_t memoryMB) : MaxOrder(order) {
    HeapSize = memoryMB * 1048576u;
    // One unit in front keeps offset 0 free for "none"; one behind holds the
    // sentinel that ends the gluing of free blocks.
    const size_t total = size_t{kUnitSize} + HeapSize + 2 * size_t{kUnitSize};
    // Mapped rather than taken from the heap: only the pages the model
    // touches cost anything, and a heap that poisons or scrubs whole blocks
    // on every allocation would pay for all of it each time.
    B = tModelMemory.Take(total);
    if (B) {
      Lent = true;
      return;
    }
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      B = static_cast<uint8_t*>(p);
      MappedSize = total;
    }
  }
  ~PpmModel() {
    if (Lent) {
      NoteTouched();
      const std::pair<size_t, size_t> ranges[] = {
          {0, TextTouched}, {UnitsTouched, LowUnitsTouched}, {HighUnitsTouched, HeapEnd + size_t{kUnitSize}}};
      tModelMemory.Give(ranges, Started ? 3 : 0);
    } else if (B) {
      munmap(B, MappedSize);
    }
  }
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  bool Valid() const { return B != nullptr; }

  int64_t Encode(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outCapacity);
  int64_t Decode(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outCapacity);

private:


  // --- raw access ---------------------------------------------------------
  uint16_t Ld16(uint32_t o) const {
    uint16_t v;
    std::memcpy(&v, B + o, 2);
    return v;
  }
  uint32_t Ld32(uint32_t o) const {
    uint32_t v;
    std::memcpy(&v, B + o, 4);
    return v;
  }
  void St16(uint32_t o, uint32_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(B + o, &x, 2);
  }
  void St32(uint32_t o, uint32_t v) { std::memcpy(B + o, &v, 4); }

  // Context: state count, frequency sum (or the one state from byte 2),
  // states array, suffix.
  uint32_t NumStats(uint32_t c) const { return Ld16(c); }
  void SetNumStats(uint32_t c, uint32_t n) { St16(c, n); }
  uint32_t SummFreq(uint32_t c) const { return Ld16(c + 2); }
  void SetSummFreq(uint32_t c, uint32_t f) { St16(c + 2, f); }
  uint32_t Stats(uint32_t c) const { return Ld32(c + 4); }
  void SetStats(uint32_t c, uint32_t s) { St32(c + 4, s); }
  uint32_t Suffix(uint32_t c) const { return Ld32(c + 8); }
  void SetSuffix(uint32_t c, uint32_t s) { St32(c + 8, s); }
  static uint32_t OneState(uint32_t c) { return c + 2; }

  // State: symbol, frequency, successor.
  uint32_t Sym(uint32_t s) const { return B[s]; }
  uint32_t Freq(uint32_t s) const { return B[s + 1]; }
  void SetFreq(uint32_t s, uint32_t f) { B[s + 1] = static_cast<uint8_t>(f); }
  uint32_t Succ(uint32_t s) const { return Ld32(s + 2); }
  void SetSucc(uint32_t s, uint32_t v) { St32(s + 2, v); }
  StateValue GetState(uint32_t s) const { return {B[s], B[s + 1], Ld32(s + 2)}; }
  void PutState(uint32_t s, const StateValue& v) {
    B[s] = v.Symbol;
    B[s + 1] = v.Freq;
    St32(s + 2, v.Successor);
  }
  void SwapStates(uint32_t a, uint32_t b) {
    uint8_t t[kStateSize];
    std::memcpy(t, B + a, kStateSize);
    std::memcpy(B + a, B + b, kStateSize);
    std::memcpy(B + b, t, kStateSize);
  }

  // --- sub-allocator ------------------------------------------------------
  // A free block: stamp 0 (a used block never starts with two zero bytes:
  // a context has a state count, a states array a nonzero frequency), its
  // units, the next block of its list and, while gluing, the previous one.
  void InsertNode(uint32_t p, uint32_t indx) {
    St16(p, 0);
    St16(p + 2, kTables.ClassUnits[indx]);
    St32(p + 4, FreeList[indx]);
    FreeList[indx] = p;
  }
  uint32_t RemoveNode(uint32_t indx) {
    const uint32_t p = FreeList[indx];
    FreeList[indx] = Ld32(p + 4);
    return p;
  }
  void SplitBlock(uint32_t p, uint32_t oldIndx, uint32_t newIndx) {
    uint32_t uDiff = kTables.ClassUnits[oldIndx] - kTables.ClassUnits[newIndx];
    p += kTables.ClassUnits[newIndx] * kUnitSize;
    uint32_t i = kTables.UnitsClass[uDiff - 1];
    if (kTables.ClassUnits[i] != uDiff) {
      --i;
      const uint32_t k = kTables.ClassUnits[i];
      InsertNode(p, i);
      p += k * kUnitSize;
      uDiff -= k;
    }
    InsertNode(p, kTables.UnitsClass[uDiff - 1]);
  }
  void GlueFreeBlocks();
  uint32_t AllocUnitsRare(uint32_t indx);
  uint32_t AllocUnits(uint32_t nu) {
    const uint32_t indx = kTables.UnitsClass[nu - 1];
    if (FreeList[indx]) return RemoveNode(indx);
    const uint32_t bytes = kTables.ClassUnits[indx] * kUnitSize;
    if (HiUnit - LoUnit >= bytes) {
      const uint32_t r = LoUnit;
      LoUnit += bytes;
      return r;
    }
    return AllocUnitsRare(indx);
  }
  uint32_t AllocContext() {
    if (HiUnit != LoUnit) return HiUnit -= kUnitSize;
    if (FreeList[0]) return RemoveNode(0);
    return AllocUnitsRare(0);
  }
  uint32_t ExpandUnits(uint32_t old, uint32_t oldNU) {
    const uint32_t i0 = kTables.UnitsClass[oldNU - 1];
    const uint32_t i1 = kTables.UnitsClass[oldNU];
    if (i0 == i1) return old;
    const uint32_t p = AllocUnits(oldNU + 1);
    if (p) {
      std::memmove(B + p, B + old, oldNU * kUnitSize);
      InsertNode(old, i0);
    }
    return p;
  }
  uint32_t ShrinkUnits(uint32_t old, uint32_t oldNU, uint32_t newNU) {
    const uint32_t i0 = kTables.UnitsClass[oldNU - 1];
    const uint32_t i1 = kTables.UnitsClass[newNU - 1];
    if (i0 == i1) return old;
    if (FreeList[i1]) {
      const uint32_t p = RemoveNode(i1);
      std::memmove(B + p, B + old, newNU * kUnitSize);
      InsertNode(old, i0);
      return p;
    }
    SplitBlock(old, i0, i1);
    return old;
  }

  // --- model --------------------------------------------------------------
  void StartModel();
  void ClearMask() {
    EscCount = 1;
    std::memset(CharMask, 0, sizeof CharMask);
  }
  void Rescale(uint32_t mc);
  uint32_t CreateSuccessors(bool skip, uint32_t p1);
  void UpdateModel();
  void RestartModel() {
    StartModel();
    EscCount = 0;
    PrintCount = 255;
  }
  void Update1(uint32_t mc, uint32_t p) {
    FoundState = p;
    SetFreq(p, Freq(p) + 4);
    SetSummFreq(mc, SummFreq(mc) + 4);
    if (Freq(p) > Freq(p - kStateSize)) {
      SwapStates(p, p - kStateSize);
      FoundState = p - kStateSize;
      if (Freq(FoundState) > kMaxFreq) Rescale(mc);
    }
  }
  // The first state of mc was the symbol.
  void UpdateFirst(uint32_t mc, uint32_t p, uint32_t total) {
    const uint32_t f = Freq(p);
    PrevSuccess = 2 * f > total ? 1 : 0;
    FoundState = p;
    SetFreq(p, f + 4);
    SetSummFreq(mc, total + 4);
    if (f + 4 > kMaxFreq) Rescale(mc);
  }
  // The only state of a binary context was (or was not) the symbol; bs is
  // the probability the symbol was coded with.
  void UpdateBinFound(uint32_t p, uint16_t& bs) {
    FoundState = p;
    if (Freq(p) < 128) SetFreq(p, Freq(p) + 1);
    bs = static_cast<uint16_t>(bs + kInterval - ((bs + 32) >> 7));
    PrevSuccess = 1;
  }
  void UpdateBinEscaped(uint32_t p, uint16_t& bs) {
    bs = static_cast<uint16_t>(bs - ((bs + 32) >> 7));
    InitEsc = kExpectedEscapes[bs >> 10];
    NumMasked = 1;
    CharMask[Sym(p)] = EscCount;
    PrevSuccess = 0;
    FoundState = 0;
  }
  void Update2(uint32_t mc, uint32_t p) {
    FoundState = p;
    SetFreq(p, Freq(p) + 4);
    SetSummFreq(mc, SummFreq(mc) + 4);
    if (Freq(p) > kMaxFreq) Rescale(mc);
    ++EscCount;
  }
  uint16_t& BinaryProbability(uint32_t mc) {
    const uint32_t suffix = Suffix(mc);
    const uint32_t suffixStats = suffix ? NumStats(suffix) : 256;
    uint32_t row = Freq(OneState(mc));
    if (row > 128) row = 128;
    return BinSumm[row - 1][kTables.StateCountBinaryClass[suffixStats - 1] + PrevSuccess];
  }
  SeeContext* MakeEscFreq(uint32_t mc, uint32_t diff, uint32_t& escFreq);
  static void SeeUpdate(SeeContext* see) {
    if (see->Shift < kPeriodBits && --see->Count == 0) {
      see->Summ = static_cast<uint16_t>(see->Summ * 2);
      see->Count = static_cast<uint8_t>(3u << see->Shift++);
    }
  }
  void MaskAll(uint32_t mc) {
    const uint32_t stats = Stats(mc);
    const uint32_t n = NumStats(mc);
    for (uint32_t k = 0; k < n; ++k) CharMask[Sym(stats + k * kStateSize)] = EscCount;
    NumMasked = n;
  }

  // --- range coder ----------------------------------------------------------
  void Put(uint32_t byte) {
    if (OutPos < OutCapacity) {
      Out[OutPos++] = static_cast<uint8_t>(byte);
    } else {
      Failed = true;
    }
  }
  // The coder's last bytes are written out whole, so a stream that ends
  // well before the decoder's reads do was cut short: it fails rather than
  // decoding the rest of the output from zeros (which garbage input would
  // otherwise do up to any size its block claims). The few bytes of slack
  // read as zeros, as a coder that flushes fewer bytes would need.
  uint32_t Get() {
    if (InPos < InSize) return In[InPos++];
    if (++InPos > InSize + kReadSlack) Failed = true;
    return 0;
  }
  static constexpr int64_t kReadSlack = 4;
  void EncNormalize() {
    while ((Low ^ (Low + Range)) < kTop || (Range < kBot && ((Range = (0u - Low) & (kBot - 1)), true))) {
      Put(Low >> 24);
      Range <<= 8;
      Low <<= 8;
    }
  }
  void DecNormalize() {
    while ((Low ^ (Low + Range)) < kTop || (Range < kBot && ((Range = (0u - Low) & (kBot - 1)), true))) {
      Code = (Code << 8) | Get();
      Range <<= 8;
      Low <<= 8;
    }
  }
  // An interval that is empty or outside the total, or a range that the
  // division empties, would stall the coder; neither occurs in a sound model,
  // so the call fails instead of looping.
  void EncodeRange(uint32_t lo, uint32_t hi, uint32_t total) {
    const uint32_t r = Range / total;
    if (r == 0 || hi <= lo || hi > total) {
      Failed = true;
      return;
    }
    Low += r * lo;
    Range = r * (hi - lo);
  }
  void EncodeBinary(uint32_t lo, uint32_t hi) {
    const uint32_t r = Range >> kTotalBits;
    Low += r * lo;
    Range = r * (hi - lo);
  }
  uint32_t DecodeCount(uint32_t total) {
    Range /= total;
    if (Range == 0) {
      Failed = true;
      return 0;
    }
    return (Code - Low) / Range;
  }
  uint32_t DecodeBinaryCount() {
    Range >>= kTotalBits;
    return (Code - Low) / Range;
  }
  void RemoveRange(uint32_t lo, uint32_t hi) {
    if (hi <= lo) {
      Failed = true;
      return;
    }
    Low += Range * lo;
    Range *= hi - lo;
  }

  void EncodeSymbol1(uint32_t mc, int symbol);
  void EncodeBinSymbol(uint32_t mc, int symbol);
  void EncodeSymbol2(uint32_t mc, int symbol);
  void DecodeSymbol1(uint32_t mc);
  void DecodeBinSymbol(uint32_t mc);
  void DecodeSymbol2(uint32_t mc);

  // Widens the ranges the model has written by those of the run so far:
  // text below pText (a byte written and given back stands at most at
  // pText), units from UnitsStart up to LoUnit (the gluing stamps two bytes
  // at LoUnit), contexts from HiUnit up, and the gluing's sentinel behind
  // HeapEnd.
  void NoteTouched() {
    if (!Started) return;
    TextTouched = std::max<size_t>(TextTouched, size_t{pText} + 1);
    UnitsTouched = std::min<size_t>(UnitsTouched, UnitsStart);
    LowUnitsTouched = std::max<size_t>(LowUnitsTouched, size_t{LoUnit} + 2);
    HighUnitsTouched = std::min<size_t>(HighUnitsTouched, HiUnit);
  }

  uint8_t* B = nullptr;
  size_t MappedSize = 0;
  bool Lent = false;
  bool Started = false;
  size_t TextTouched = 0, UnitsTouched = SIZE_MAX, LowUnitsTouched = 0, HighUnitsTouched = SIZE_MAX;
  uint32_t HeapSize = 0;
  uint32_t HeapStart = kUnitSize;
  uint32_t HeapEnd = 0;
  uint32_t FreeList[kIndexCount] = {};
  uint32_t pText = 0, UnitsStart = 0, LoUnit = 0, HiUnit = 0;
  uint32_t GlueCount = 0;

  uint32_t MaxOrder;
  uint32_t MinContext = 0, MaxContext = 0, FoundState = 0;
  uint32_t OrderFall = 0, InitEsc = 0, PrevSuccess = 0, NumMasked = 0;
  uint8_t EscCount = 1, PrintCount = 1;
  uint8_t CharMask[256] = {};
  uint16_t BinSumm[128][16] = {};
  SeeContext See[43][8] = {};
  SeeContext DummySee = {};

  uint32_t Low = 0, Range = 0, Code = 0;
  const uint8_t* In = nullptr;
  int64_t InSize = 0, InPos = 0;
  uint8_t* Out = nullptr;
  int64_t OutCapacity = 0, OutPos = 0;
  bool Failed = false;
};

void PpmModel::GlueFreeBlocks() {
  const uint32_t head = HeapEnd;  // sentinel node behind the last unit
  GlueCount = 255;
  // One doubly linked list of every free block, through head.
  uint32_t prev = head;
  for (uint32_t i = 0; i < kIndexCount; ++i) {
    uint32_t n = FreeList[i];
    FreeList[i] = 0;
    while (n) {
      const uint32_t next = Ld32(n + 4);
      St16(n, 0);
      St16(n + 2, kTables.ClassUnits[i]);
      St32(prev + 4, n);
      St32(n + 8, prev);
      prev = n;
      n = next;
    }
  }
  St32(prev + 4, head);
  St32(head + 8, prev);
  St16(head, 1);
  if (LoUnit != HiUnit) St16(LoUnit, 1);  // the unused gap is not a free block

  // Merge each block with the free blocks that follow it in memory.
  for (uint32_t n = Ld32(head + 4); n != head; n = Ld32(n + 4)) {
    uint32_t nu = Ld16(n + 2);
    for (;;) {
      const uint32_t n2 = n + nu * kUnitSize;
      if (Ld16(n2) != 0) break;
      const uint32_t sum = nu + Ld16(n2 + 2);
      if (sum >= 0x10000) break;
      const uint32_t p2 = Ld32(n2 + 8), x2 = Ld32(n2 + 4);
      St32(p2 + 4, x2);
      St32(x2 + 8, p2);
      nu = sum;
      St16(n + 2, nu);
    }
  }

  // Hand them back to the lists in the largest classes they fill.
  for (uint32_t n = Ld32(head + 4); n != head;) {
    const uint32_t next = Ld32(n + 4);
    uint32_t nu = Ld16(n + 2);
    uint32_t node = n;
    for (; nu > 128; nu -= 128, node += 128 * kUnitSize) InsertNode(node, kIndexCount - 1);
    uint32_t i = kTables.UnitsClass[nu - 1];
    if (kTables.ClassUnits[i] != nu) {
      const uint32_t k = kTables.ClassUnits[--i];
      InsertNode(node + k * kUnitSize, nu - k - 1);
    }
    InsertNode(node, i);
    n = next;
  }
}

uint32_t PpmModel::AllocUnitsRare(uint32_t indx) {
  if (GlueCount == 0) {
    GlueFreeBlocks();
    if (FreeList[indx]) return RemoveNode(indx);
  }
  uint32_t i = indx;
  do {
    if (++i == kIndexCount) {
      --GlueCount;
      const uint32_t bytes = kTables.ClassUnits[indx] * kUnitSize;
      if (UnitsStart - pText > bytes) return UnitsStart -= bytes;
      return 0;
    }
  } while (!FreeList[i]);
  const uint32_t r = RemoveNode(i);
  SplitBlock(r, i, indx);
  return r;
}

void PpmModel::StartModel() {
  NoteTouched();
  Started = true;
  std::memset(FreeList, 0, sizeof FreeList);
  const uint32_t units = HeapSize / kUnitSize;
  HeapEnd = HeapStart + units * kUnitSize;
  pText = HeapStart;
  HiUnit = HeapEnd;
  LoUnit = UnitsStart = HeapStart + kTextAreaUnits * kUnitSize;
  GlueCount = 0;

  ClearMask();
  EscCount = PrintCount = 1;

  // Order 0 holds every symbol once.
  const uint32_t c0 = AllocContext();
  SetNumStats(c0, 256);
  SetSummFreq(c0, 257);
  SetSuffix(c0, 0);
  const uint32_t stats = AllocUnits(128);
  SetStats(c0, stats);
  for (uint32_t i = 0; i < 256; ++i) PutState(stats + i * kStateSize, {static_cast<uint8_t>(i), 1, 0});
  // Over it a chain of one-state contexts of the symbol 0 up to order
  // MaxOrder - 1, as if the text started with MaxOrder zero bytes; the
  // context of order MaxOrder is still text.
  uint32_t below = c0;
  uint32_t belowState = stats;
  for (uint32_t k = 1; k < MaxOrder; ++k) {
    const uint32_t c = AllocContext();
    SetNumStats(c, 1);
    PutState(OneState(c), {0, 1, 0});
    SetSuffix(c, below);
    SetSucc(belowState, c);
    below = c;
    belowState = OneState(c);
  }
  SetSucc(belowState, pText);
  MinContext = MaxContext = below;
  FoundState = belowState;
  OrderFall = 1;
  PrevSuccess = 0;
  NumMasked = 0;

  std::memcpy(BinSumm, kInitialBinSumm.Summ, sizeof BinSumm);
  for (uint32_t k = 0; k < 43; ++k)
    for (uint32_t m = 0; m < 8; ++m) See[k][m] = {static_cast<uint16_t>(32 * k + 80), 3, 3};
  DummySee = {0, kPeriodBits, 64};
}

void PpmModel::Rescale(uint32_t mc) {
  const uint32_t oldNS = NumStats(mc);
  const uint32_t stats = Stats(mc);
  for (uint32_t p = FoundState; p != stats; p -= kStateSize) SwapStates(p, p - kStateSize);
  SetFreq(stats, Freq(stats) + 4);
  SetSummFreq(mc, SummFreq(mc) + 4);
  int32_t escFreq = static_cast<int32_t>(SummFreq(mc)) - static_cast<int32_t>(Freq(stats));
  const uint32_t adder = OrderFall != 0 ? 1 : 0;
  uint32_t sum = (Freq(stats) + adder) >> 1;
  SetFreq(stats, sum);
  uint32_t p = stats;
  for (uint32_t i = oldNS - 1; i > 0; --i) {
    p += kStateSize;
    escFreq -= static_cast<int32_t>(Freq(p));
    const uint32_t f = (Freq(p) + adder) >> 1;
    SetFreq(p, f);
    sum += f;
    if (f > Freq(p - kStateSize)) {
      const StateValue tmp = GetState(p);
      uint32_t p1 = p;
      do {
        std::memmove(B + p1, B + p1 - kStateSize, kStateSize);
        p1 -= kStateSize;
      } while (p1 != stats && tmp.Freq > Freq(p1 - kStateSize));
      PutState(p1, tmp);
    }
  }
  SetSummFreq(mc, sum);
  uint32_t ns = oldNS;
  if (Freq(p) == 0) {
    uint32_t removed = 0;
    do {
      ++removed;
      p -= kStateSize;
    } while (Freq(p) == 0);
    escFreq += static_cast<int32_t>(removed);
    ns = oldNS - removed;
    SetNumStats(mc, ns);
    if (ns == 1) {
      StateValue tmp = GetState(stats);
      do {
        tmp.Freq = static_cast<uint8_t>(tmp.Freq - (tmp.Freq >> 1));
        escFreq >>= 1;
      } while (escFreq > 3);
      InsertNode(stats, kTables.UnitsClass[((oldNS + 1) >> 1) - 1]);
      PutState(OneState(mc), tmp);
      FoundState = OneState(mc);
      return;
    }
  }
  escFreq -= escFreq >> 1;
  SetSummFreq(mc, SummFreq(mc) + static_cast<uint32_t>(escFreq));
  const uint32_t n0 = (oldNS + 1) >> 1, n1 = (ns + 1) >> 1;
  if (n0 != n1) SetStats(mc, ShrinkUnits(stats, n0, n1));
  FoundState = Stats(mc);
}

uint32_t PpmModel::CreateSuccessors(bool skip, uint32_t p1) {
  uint32_t pc = MinContext;
  const uint32_t upBranch = Succ(FoundState);
  const uint32_t fsSym = Sym(FoundState);
  uint32_t ps[kMaxOrder + 2];
  uint32_t n = 0;
  // The successor may name the byte at pText itself: a symbol written and
  // then given back when the order fall reached 0 still stands there.
  if (upBranch == 0 || upBranch > pText) return 0;
  if (!skip) {
    ps[n++] = FoundState;
    if (!Suffix(pc)) goto noLoop;
  }
  {
    uint32_t p;
    bool first = p1 != 0;
    do {
      pc = Suffix(pc);
      if (first) {
        p = p1;
        first = false;
      } else if (NumStats(pc) != 1) {
        p = Stats(pc);
        const uint32_t end = p + NumStats(pc) * kStateSize;
        while (p < end && Sym(p) != fsSym) p += kStateSize;
        if (p == end) return 0;
      } else {
        p = OneState(pc);
      }
      if (Succ(p) != upBranch) {
        pc = Succ(p);
        break;
      }
      if (n >= kMaxOrder + 1) return 0;
      ps[n++] = p;
    } while (Suffix(pc));
  }
noLoop:
  if (n == 0) return pc;
  if (pc <= pText) return 0;
  {
    const uint8_t upSym = B[upBranch];
    const uint32_t upSucc = upBranch + 1;
    uint32_t upFreq;
    if (NumStats(pc) != 1) {
      uint32_t p = Stats(pc);
      const uint32_t end = p + NumStats(pc) * kStateSize;
      while (p < end && Sym(p) != upSym) p += kStateSize;
      if (p == end) return 0;
      const int32_t cf = static_cast<int32_t>(Freq(p)) - 1;
      int32_t s0 = static_cast<int32_t>(SummFreq(pc)) - static_cast<int32_t>(NumStats(pc)) - cf;
      if (s0 < 1) s0 = 1;
      upFreq = 1 + static_cast<uint32_t>((2 * cf <= s0) ? (5 * cf > s0 ? 1 : 0) : ((2 * cf + 3 * s0 - 1) / (2 * s0)));
    } else {
      upFreq = Freq(OneState(pc));
    }
    if (upFreq > 255) upFreq = 255;
    do {
      const uint32_t c = AllocContext();
      if (!c) return 0;
      SetNumStats(c, 1);
      PutState(OneState(c), {upSym, static_cast<uint8_t>(upFreq), upSucc});
      SetSuffix(c, pc);
      SetSucc(ps[--n], c);
      pc = c;
    } while (n);
  }
  return pc;
}

void PpmModel::UpdateModel() {
  const uint32_t fsSym = Sym(FoundState);
  const uint32_t fsFreq = Freq(FoundState);
  uint32_t fsSucc = Succ(FoundState);
  uint32_t p = 0;
  uint32_t pc = Suffix(MinContext);
  if (fsFreq <= 30 && pc != 0) {
    if (NumStats(pc) != 1) {
      p = Stats(pc);
      if (Sym(p) != fsSym) {
        const uint32_t end = p + NumStats(pc) * kStateSize;
        do {
          p += kStateSize;
        } while (p < end && Sym(p) != fsSym);
        if (p == end) {
          p = 0;
        } else if (Freq(p) >= Freq(p - kStateSize)) {
          SwapStates(p, p - kStateSize);
          p -= kStateSize;
        }
      }
      if (p && Freq(p) < 108) {
        SetFreq(p, Freq(p) + 2);
        SetSummFreq(pc, SummFreq(pc) + 2);
      }
    } else {
      p = OneState(pc);
      if (Freq(p) < 32) SetFreq(p, Freq(p) + 1);
    }
  }

  if (OrderFall == 0) {
    const uint32_t s = CreateSuccessors(true, p);
    if (!s) return RestartModel();
    SetSucc(FoundState, s);
    MinContext = MaxContext = s;
    return;
  }

  B[pText++] = static_cast<uint8_t>(fsSym);
  uint32_t successor = pText;
  if (pText >= UnitsStart) return RestartModel();

  if (fsSucc) {
    if (fsSucc <= pText) {
      fsSucc = CreateSuccessors(false, p);
      if (!fsSucc) return RestartModel();
    }
    if (--OrderFall == 0) {
      successor = fsSucc;
      if (MaxContext != MinContext) --pText;
    }
  } else {
    SetSucc(FoundState, successor);
    fsSucc = MinContext;
  }

  const uint32_t ns = NumStats(MinContext);
  const uint32_t s0 = SummFreq(MinContext) - ns - (fsFreq - 1);
  for (pc = MaxContext; pc != MinContext; pc = Suffix(pc)) {
    const uint32_t ns1 = NumStats(pc);
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        const uint32_t stats = ExpandUnits(Stats(pc), ns1 >> 1);
        if (!stats) return RestartModel();
        SetStats(pc, stats);
      }
      const uint32_t sf = SummFreq(pc);
      SetSummFreq(pc, sf + (2 * ns1 < ns ? 1 : 0) + 2 * ((4 * ns1 <= ns && sf <= 8 * ns1) ? 1 : 0));
    } else {
      const uint32_t stats = AllocUnits(1);
      if (!stats) return RestartModel();
      StateValue one = GetState(OneState(pc));
      one.Freq = static_cast<uint8_t>(one.Freq < 30 ? one.Freq * 2 : kMaxFreq - 4);
      PutState(stats, one);
      SetStats(pc, stats);
      SetSummFreq(pc, one.Freq + InitEsc + (ns > 3 ? 1 : 0));
    }
    uint32_t cf = 2 * fsFreq * (SummFreq(pc) + 6);
    const uint32_t sf = s0 + SummFreq(pc);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf ? 1 : 0) + (cf >= 4 * sf ? 1 : 0);
      SetSummFreq(pc, SummFreq(pc) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf ? 1 : 0) + (cf >= 12 * sf ? 1 : 0) + (cf >= 15 * sf ? 1 : 0);
      SetSummFreq(pc, SummFreq(pc) + cf);
    }
    PutState(Stats(pc) + ns1 * kStateSize, {static_cast<uint8_t>(fsSym), static_cast<uint8_t>(cf), successor});
    SetNumStats(pc, ns1 + 1);
  }
  MaxContext = MinContext = fsSucc;
}

SeeContext* PpmModel::MakeEscFreq(uint32_t mc, uint32_t diff, uint32_t& escFreq) {
  const uint32_t ns = NumStats(mc);
  if (ns == 256) {
    escFreq = 1;
    return &DummySee;
  }
  const uint32_t suffix = Suffix(mc);
  const int32_t suffixStats = suffix ? static_cast<int32_t>(NumStats(suffix)) : 256;
  SeeContext* see = &See[kTables.StateCountClass[diff - 1]]
                        [(static_cast<int32_t>(diff) < suffixStats - static_cast<int32_t>(ns) ? 1 : 0) +
                         2 * (SummFreq(mc) < 11 * ns ? 1 : 0) + 4 * (NumMasked > diff ? 1 : 0)];
  const uint32_t r = see->Summ >> see->Shift;
  see->Summ = static_cast<uint16_t>(see->Summ - r);
  escFreq = r & 0x3FF;
  if (escFreq == 0) escFreq = 1;
  return see;
}

void PpmModel::EncodeSymbol1(uint32_t mc, int symbol) {
  uint32_t s = Stats(mc);
  const uint32_t total = SummFreq(mc);
  if (static_cast<int>(Sym(s)) == symbol) {
    EncodeRange(0, Freq(s), total);
    UpdateFirst(mc, s, total);
    return;
  }
  PrevSuccess = 0;
  uint32_t lo = Freq(s);
  for (uint32_t i = NumStats(mc) - 1; i > 0; --i) {
    s += kStateSize;
    if (static_cast<int>(Sym(s)) == symbol) {
      EncodeRange(lo, lo + Freq(s), total);
      Update1(mc, s);
      return;
    }
    lo += Freq(s);
  }
  EncodeRange(lo, total, total);
  MaskAll(mc);
  FoundState = 0;
}

void PpmModel::DecodeSymbol1(uint32_t mc) {
  uint32_t s = Stats(mc);
  const uint32_t total = SummFreq(mc);
  const uint32_t count = DecodeCount(total);
  uint32_t hi = Freq(s);
  if (count < hi) {
    RemoveRange(0, hi);
    UpdateFirst(mc, s, total);
    return;
  }
  PrevSuccess = 0;
  for (uint32_t i = NumStats(mc) - 1; i > 0; --i) {
    s += kStateSize;
    hi += Freq(s);
    if (hi > count) {
      RemoveRange(hi - Freq(s), hi);
      Update1(mc, s);
      return;
    }
  }
  RemoveRange(hi, total);
  MaskAll(mc);
  FoundState = 0;
}

void PpmModel::EncodeBinSymbol(uint32_t mc, int symbol) {
  const uint32_t s = OneState(mc);
  uint16_t& bs = BinaryProbability(mc);
  if (static_cast<int>(Sym(s)) == symbol) {
    EncodeBinary(0, bs);
    UpdateBinFound(s, bs);
  } else {
    EncodeBinary(bs, kBinScale);
    UpdateBinEscaped(s, bs);
  }
}

void PpmModel::DecodeBinSymbol(uint32_t mc) {
  const uint32_t s = OneState(mc);
  uint16_t& bs = BinaryProbability(mc);
  if (DecodeBinaryCount() < bs) {
    RemoveRange(0, bs);
    UpdateBinFound(s, bs);
  } else {
    RemoveRange(bs, kBinScale);
    UpdateBinEscaped(s, bs);
  }
}

void PpmModel::EncodeSymbol2(uint32_t mc, int symbol) {
  uint32_t i = NumStats(mc) - NumMasked;
  uint32_t escFreq;
  SeeContext* see = MakeEscFreq(mc, i, escFreq);
  uint32_t lo = 0;
  uint32_t s = Stats(mc) - kStateSize;
  do {
    do {
      s += kStateSize;
    } while (CharMask[Sym(s)] == EscCount);
    CharMask[Sym(s)] = EscCount;
    if (static_cast<int>(Sym(s)) == symbol) {
      const uint32_t hi = lo + Freq(s);
      uint32_t sum = hi;
      uint32_t p1 = s;
      while (--i) {
        do {
          p1 += kStateSize;
        } while (CharMask[Sym(p1)] == EscCount);
        sum += Freq(p1);
      }
      EncodeRange(lo, hi, escFreq + sum);
      SeeUpdate(see);
      Update2(mc, s);
      return;
    }
    lo += Freq(s);
  } while (--i);
  const uint32_t total = escFreq + lo;
  EncodeRange(lo, total, total);
  see->Summ = static_cast<uint16_t>(see->Summ + total);
  NumMasked = NumStats(mc);
}

void PpmModel::DecodeSymbol2(uint32_t mc) {
  const uint32_t diff = NumStats(mc) - NumMasked;
  uint32_t escFreq;
  SeeContext* see = MakeEscFreq(mc, diff, escFreq);
  uint32_t ps[256];
  uint32_t hiCnt = 0;
  uint32_t s = Stats(mc) - kStateSize;
  for (uint32_t k = 0; k < diff; ++k) {
    do {
      s += kStateSize;
    } while (CharMask[Sym(s)] == EscCount);
    hiCnt += Freq(s);
    ps[k] = s;
  }
  const uint32_t total = escFreq + hiCnt;
  const uint32_t count = DecodeCount(total);
  if (count < hiCnt) {
    uint32_t k = 0;
    uint32_t acc = Freq(ps[0]);
    while (acc <= count) acc += Freq(ps[++k]);
    RemoveRange(acc - Freq(ps[k]), acc);
    SeeUpdate(see);
    Update2(mc, ps[k]);
  } else {
    RemoveRange(hiCnt, total);
    for (uint32_t k = 0; k < diff; ++k) CharMask[Sym(ps[k])] = EscCount;
    see->Summ = static_cast<uint16_t>(see->Summ + total);
    NumMasked = NumStats(mc);
  }
}

int64_t PpmModel::Encode(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outCapacity) {
  Out = out;
  OutCapacity = outCapacity;
  OutPos = 0;
  Failed = false;
  StartModel();
  const uint32_t header = PpmStreamHeader(MaxOrder, HeapSize / 1048576u);
  for (int k = 0; k < 4; ++k) Put((header >> (8 * k)) & 0xFF);
  Low = 0;
  Range = 0xFFFFFFFFu;
  for (int64_t pos = 0; !Failed; ++pos) {
    // The input ends with a symbol no context holds: it escapes down through
    // every order, which tells the decoder where the data end.
    const int c = pos < inSize ? in[pos] : -1;
    if (NumStats(MinContext) != 1) {
      EncodeSymbol1(MinContext, c);
    } else {
      EncodeBinSymbol(MinContext, c);
    }
    while (!FoundState) {
      EncNormalize();
      do {
        ++OrderFall;
        MinContext = Suffix(MinContext);
        if (!MinContext) goto stop;
      } while (NumStats(MinContext) == NumMasked);
      EncodeSymbol2(MinContext, c);
      if (Failed) return 0;
    }
    if (OrderFall == 0 && Succ(FoundState) > pText) {
      MinContext = MaxContext = Succ(FoundState);
    } else {
      UpdateModel();
      if (EscCount == 0) ClearMask();
    }
    EncNormalize();
  }
  return 0;
stop:
  for (int k = 0; k < 4; ++k) {
    Put(Low >> 24);
    Low <<= 8;
  }
  return Failed ? 0 : OutPos;
}

int64_t PpmModel::Decode(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outCapacity) {
  In = in;
  InSize = inSize;
  InPos = 4;
  Failed = false;
  StartModel();
  Low = Code = 0;
  Range = 0xFFFFFFFFu;
  for (int k = 0; k < 4; ++k) Code = (Code << 8) | Get();
  int64_t outPos = 0;
  while (outPos < outCapacity && !Failed) {
    if (NumStats(MinContext) != 1) {
      DecodeSymbol1(MinContext);
    } else {
      DecodeBinSymbol(MinContext);
    }
    while (!FoundState && !Failed) {
      DecNormalize();
      do {
        ++OrderFall;
        MinContext = Suffix(MinContext);
        if (!MinContext) return outPos;
      } while (NumStats(MinContext) == NumMasked);
      DecodeSymbol2(MinContext);
    }
    if (Failed) break;
    out[outPos++] = static_cast<uint8_t>(Sym(FoundState));
    if (OrderFall == 0 && Succ(FoundState) > pText) {
      MinContext = MaxContext = Succ(FoundState);
    } else {
      UpdateModel();
      if (EscCount == 0) ClearMask();
    }
    DecNormalize();
  }
  return outPos;
}

}  // namespace

uint32_t PpmStreamHeader(uint32_t Order, uint32_t MemoryMB) {
  return ((Order - 1) & 0xF) | (((MemoryMB - 1) & 0xFF) << 4) | 0x6000u;
}

int64_t CompressBuffer(const uint8_t* InBuffer, int64_t InSize, uint8_t* OutBuffer, int64_t OutCapacity,
                       uint32_t MemoryMB, uint32_t Order) {
  if (Order < 2 || Order > kMaxOrder || MemoryMB < 1 || MemoryMB > 256 || InSize < 0 || OutCapacity < 8 ||
      (InSize > 0 && InBuffer == nullptr) || OutBuffer == nullptr)
    return 0;
  // About 6 KB of tables besides the mapped memory: on the stack, as a heap
  // allocation per block would cost more than a tiny block's coding.
  PpmModel model(Order, MemoryMB);
  if (!model.Valid()) return 0;
  return model.Encode(InBuffer, InSize, OutBuffer, OutCapacity);
}

int64_t DecompressBuffer(const uint8_t* InBuffer, int64_t InSize, uint8_t* OutBuffer, int64_t OutCapacity) {
  if (InBuffer == nullptr || InSize < 4 || OutBuffer == nullptr || OutCapacity < 1) return 0;
  const uint32_t header = uint32_t{InBuffer[0]} | (uint32_t{InBuffer[1]} << 8) | (uint32_t{InBuffer[2]} << 16) |
                          (uint32_t{InBuffer[3]} << 24);
  if (((header >> 12) & 0xF) != 6) return 0;
  const uint32_t order = (header & 0xF) + 1;
  const uint32_t memoryMB = ((header >> 4) & 0xFF) + 1;
  // Order 1 is never written; its model would have no context above order
  // 0 to escape from.
  if (order < 2) return 0;
  PpmModel model(order, memoryMB);
  if (!model.Valid()) return 0;
  return model.Decode(InBuffer, InSize, OutBuffer, OutCapacity);
}

}  // namespace valdrin
