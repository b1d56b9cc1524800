/*
 * Provides small storage helpers: null flags packed as bits, generated and bracketed names, a
 * growable integer array, a bit array that translates between bit numbers and positions among the
 * set bits, and the list of conditions a scan may use. Both arrays change size through their
 * SetSize, which keeps counts and storage in step, and bad positions end in an EVldException. In
 * the condition list, expression entries come first; they append index conditions, which are then
 * extended over further index columns. Two chosen positions, First and Second, then steer which
 * conditions are dropped and whose nodes are taken out of the expressions or given back.
 */
#include "valdrin/foundation/vldtypes.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldservices.h"

namespace valdrin {
namespace {

// Arguments go in as the rejected number first, then the limit it was held against.
constexpr const char* kInvalidItemText = "Invalid item number - ItemNo = %d, ItemCount = %d";
constexpr const char* kInvalidBitText = "Invalid bit no = %d, number of bits = %d";

// Low byte first whatever the host's byte order: 258 is written as 02 01 00 00. The shift works on
// the unsigned value, so -1 becomes four FF bytes.
void PutInt32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Inverse of PutInt32. Widening to uint32_t before the shift keeps a top byte of 0x80 or more out
// of the sign bit of an int.
int32_t GetInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Changes a to z alone; other bytes, accented letters included, pass through, so the result does
// not depend on a locale.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// --- Null flags ------------------------------------------------------------------

bool CheckNullFlag(int32_t FieldNo, const void* Buffer) {
  // A set bit means null. Fields count from 0, low bit first: field 10 is bit 2 of byte 1. Buffer
  // carries no length, so the caller must supply at least FieldNo / 8 + 1 bytes.
  const uint8_t* bytes = static_cast<const uint8_t*>(Buffer);
  return (bytes[FieldNo / 8] >> (FieldNo % 8)) & 1;
}

void SetNullFlag(bool IsNull, int32_t FieldNo, void* Buffer) {
  // The whole byte is read and written back to change one bit, so threads that set flags of
  // neighbouring fields in one buffer need a lock of their own.
  uint8_t& byte = static_cast<uint8_t*>(Buffer)[FieldNo / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (FieldNo % 8));
  byte = IsNull ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// --- Names ------------------------------------------------------------------------

std::string GetTemporaryName(std::string_view Prefix) {
  // A version 4 GUID: 122 random bits make two equal names practically
  // impossible, also across processes.
  static thread_local std::mt19937_64 generator = [] {
    // Runs once per thread. Since each thread has its own generator, drawing numbers needs no
    // lock.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  uint8_t bytes[16];
  // Two 64-bit draws fill the sixteen bytes.
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = generator();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // The high four bits become the version, 4, and the top two bits of byte 8 the variant, binary
  // 10. An AB in byte 6 turns into 4B, an FF in byte 8 into BF. These six fixed bits leave 122 of
  // the 128 random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result(Prefix);
  result += '{';
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; the third group
    // therefore starts with the version digit 4.
    if (i == 4 || i == 6 || i == 8 || i == 10) result += '-';
    result += kHex[bytes[i] >> 4];
    result += kHex[bytes[i] & 0x0F];
  }
  result += '}';
  return result;
}

// Brackets a name that contains a space or equals a reserved word in any ASCII case; other names
// come back unchanged. The capitals serve the comparison alone, and the result keeps the spelling
// of Name.
std::string BracketFieldName(std::string_view Name) {
  bool bracket = Name.find(' ') != std::string_view::npos;
  if (!bracket) {
    std::string upper(Name);
    for (char& c : upper) c = AsciiUpper(c);
    // The match is exact against the capitalised copy, so a word in the list has to be in capitals
    // to be found.
    bracket = std::any_of(VldSQLReservedWords.begin(), VldSQLReservedWords.end(),
                          [&](const char* word) { return upper == word; });
  }
  if (!bracket) return std::string(Name);
  std::string result = "[";
  result += Name;
  result += ']';
  return result;
}

// --- TVldIntegerArray ---------------------------------------------------------------

TVldIntegerArray::TVldIntegerArray(int32_t Size, int32_t MaxAllocBy, int32_t AllocBy)
    : AllocBy(std::max(AllocBy, 1)), DeallocBy(std::max(AllocBy, 1)), MaxAllocBy(std::max(MaxAllocBy, 1)) {
  // Both steps start at 1 or more, because SetSize doubles them and a step of 0 would stay 0.
  SetSize(Size);
}

// Tested against Count and not the size of Items, which also includes reserve slots that hold no
// item.
void TVldIntegerArray::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {Index, Count});
}

int32_t TVldIntegerArray::GetItem(int32_t Index) const {
  CheckIndex(Index);
  return Items[Index];
}

void TVldIntegerArray::SetItem(int32_t Index, int32_t Value) {
  CheckIndex(Index);
  Items[Index] = Value;
}

// Keeps the rule the other methods build on: Items has Capacity elements, and the first Count of
// them are in use. A call may reallocate Items, so iterators must be taken after it.
void TVldIntegerArray::SetSize(int32_t NewCount) {
  if (NewCount < 0) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {NewCount, Count});
  // Gives the storage back, but AllocBy and DeallocBy keep the values they have grown to.
  if (NewCount == 0) {
    Items.clear();
    Items.shrink_to_fit();
    Count = 0;
    Capacity = 0;
    return;
  }
  if (NewCount > Capacity) {
    // The step doubles before it is used, up to MaxAllocBy. With AllocBy 10, a limit of 100 and
    // nothing allocated, the first item reserves 20 slots; the 21st raises the step to 40 and the
    // capacity to 60. A request larger than that gets exactly its own size.
    AllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(AllocBy) * 2, MaxAllocBy));
    Capacity = static_cast<int32_t>(std::max<int64_t>(int64_t(Capacity) + AllocBy, NewCount));
    Items.resize(static_cast<size_t>(Capacity));
  } else if (NewCount < Count && Capacity - NewCount > DeallocBy) {
    // Storage is cut when the slack exceeds the step, so a count that swings a little does not
    // reallocate each time. With Capacity 60 and DeallocBy 10, a count of 50 keeps the storage,
    // while 49 cuts it to 49 and raises the step to 20.
    DeallocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(DeallocBy) * 2, MaxAllocBy));
    Items.resize(static_cast<size_t>(NewCount));
    Items.shrink_to_fit();
    Capacity = NewCount;
  }
  // Items that come back into use start at 0, not at an old value.
  if (NewCount > Count) std::fill(Items.begin() + Count, Items.begin() + NewCount, 0);
  Count = NewCount;
}

void TVldIntegerArray::Append(int32_t Value) {
  SetSize(Count + 1);
  Items[Count - 1] = Value;
}

void TVldIntegerArray::Insert(int32_t Index, int32_t Value) {
  if (Index < 0) throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {Index, Count});
  // Taken before SetSize raises Count, since it marks both the end of the items to shift and the
  // slot for an append.
  const int32_t oldCount = Count;
  SetSize(Count + 1);
  // An index past the end leaves no gap: the value goes right behind the last item.
  if (Index >= oldCount) {
    Items[oldCount] = Value;
    return;
  }
  // Source and target overlap and the items move up, so copying starts from the back; from the
  // front, items would be overwritten before they were moved.
  std::move_backward(Items.begin() + Index, Items.begin() + oldCount, Items.begin() + oldCount + 1);
  Items[Index] = Value;
}

void TVldIntegerArray::Delete(int32_t Index) {
  CheckIndex(Index);
  // The tail closes the gap before the size drops; the other way round, SetSize could cut off the
  // last item before it was moved.
  std::move(Items.begin() + Index + 1, Items.begin() + Count, Items.begin() + Index);
  SetSize(Count - 1);
}

// ToIndex names the item before which the moved one lands, counted before the move: in A B C D,
// moving 0 to 3 gives B C A D and moving 0 to 4 gives B C D A. Neighbours are an exception and
// change places, so moving 0 to 1 gives B A C D.
void TVldIntegerArray::MoveTo(int32_t FromIndex, int32_t ToIndex) {
  CheckIndex(FromIndex);
  // ToIndex may be Count: the item then moves to the end.
  if (ToIndex < 0 || ToIndex > Count)
    throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {ToIndex, Count});
  if (FromIndex == ToIndex) return;
  // The test against Count keeps the swap away from the slot behind the last item, which ToIndex
  // may name.
  if ((ToIndex == FromIndex + 1 || ToIndex == FromIndex - 1) && ToIndex < Count) {
    std::swap(Items[FromIndex], Items[ToIndex]);
    return;
  }
  const int32_t item = Items[FromIndex];
  if (ToIndex < FromIndex) {
    std::move_backward(Items.begin() + ToIndex, Items.begin() + FromIndex, Items.begin() + FromIndex + 1);
    Items[ToIndex] = item;
  } else {
    // Taking the item out shifts those up to ToIndex - 1 down by one, which frees the slot ToIndex
    // - 1 for it.
    std::move(Items.begin() + FromIndex + 1, Items.begin() + ToIndex, Items.begin() + FromIndex);
    Items[ToIndex - 1] = item;
  }
}

void TVldIntegerArray::CopyTo(int32_t* Buffer, int32_t ItemCount, int32_t StartIndex) const {
  // Comes before the range check, so an empty array or a count of 0 accepts whatever StartIndex is
  // given and leaves Buffer untouched.
  if (Count == 0 || ItemCount == 0) return;
  // Added in 64 bits, so a large StartIndex plus ItemCount cannot wrap round to a value that
  // passes. The error reports the end of the range, not its start.
  if (StartIndex < 0 || ItemCount < 0 || int64_t(StartIndex) + ItemCount > Count)
    throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {int64_t(StartIndex) + ItemCount, Count});
  std::copy_n(Items.begin() + StartIndex, ItemCount, Buffer);
}

void TVldIntegerArray::Assign(const TVldIntegerArray& Other) {
  if (&Other == this) return;
  // Makes room by this array's own growth steps; those of Other are not taken over.
  SetSize(Other.Count);
  std::copy_n(Other.Items.begin(), Other.Count, Items.begin());
}

// Linear search for the first match, or -1. It stops at Count, so values left in reserve slots are
// not found.
int32_t TVldIntegerArray::IndexOf(int32_t Value) const {
  for (int32_t i = 0; i < Count; ++i)
    if (Items[i] == Value) return i;
  return -1;
}

// --- TVldBitsArray --------------------------------------------------------------------

TVldBitsArray::TVldBitsArray() {
  // Tabulates the number of set bits for each byte value, such as 3 for 0x0B, so that counting
  // goes a byte at a time.
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int b = i; b; b >>= 1) n += b & 1;
    BitsInByte[i] = static_cast<uint8_t>(n);
  }
}

TVldBitsArray::~TVldBitsArray() {
  if (Data) MemoryManager().FreeMem(Data);
}

void TVldBitsArray::SetSize(int32_t NewBitCount) {
  // A negative count empties the array as 0 does, without an error.
  if (NewBitCount <= 0) {
    if (Data) {
      void* p = Data;
      MemoryManager().FreeAndNillMem(p);
      // The memory manager was handed the local p, so the member has to be cleared by itself.
      Data = nullptr;
    }
    BitCount = 0;
    NonZeroBitCount = 0;
    return;
  }
  const int32_t oldBitCount = BitCount;
  void* p = Data;
  MemoryManager().ReallocMem(p, (int64_t(NewBitCount) + 7) / 8, true);
  Data = static_cast<uint8_t*>(p);
  BitCount = NewBitCount;
  // Growing leaves NonZeroBitCount alone because the added bits count as clear. From 10 bits, the
  // mask on byte 1 is 0x03 and keeps bits 8 and 9.
  if (NewBitCount > oldBitCount) {
    // The last old byte may hold bits past the old end (SetAllBits fills
    // whole bytes, a shrink leaves them); they must not show up as set.
    if (oldBitCount % 8 != 0)
      Data[oldBitCount / 8] &= static_cast<uint8_t>((1u << (oldBitCount % 8)) - 1);
  } else {
    // The bits cut off may have been set, so the rest is counted anew.
    NonZeroBitCount = CountBits(NewBitCount);
  }
}

// Counts whole bytes by table, then the low bits of the next one: for 10 bits, byte 0 and the
// lowest two bits of byte 1. The mask keeps stray bits past the end out of the count.
int32_t TVldBitsArray::CountBits(int32_t Bits) const {
  int32_t n = 0;
  for (int32_t i = 0; i < Bits / 8; ++i) n += BitsInByte[Data[i]];
  if (Bits % 8 != 0) n += BitsInByte[Data[Bits / 8] & ((1u << (Bits % 8)) - 1)];
  return n;
}

void TVldBitsArray::BadBit(int32_t Code, int32_t BitNo) const {
  throw EVldException(Code, kInvalidBitText, {BitNo, BitCount});
}

// Also sets the spare bits of the last byte, so code that reads whole bytes has to mask them or
// check against BitCount. The count is therefore BitCount and not eight per byte.
void TVldBitsArray::SetAllBits() {
  if (Data) std::memset(Data, 0xFF, static_cast<size_t>(GetDataSize()));
  NonZeroBitCount = BitCount;
}

// Counts the bits themselves; the two position methods below rely on the stored NonZeroBitCount
// instead.
int32_t TVldBitsArray::GetNonZeroBitCount() const { return BitCount == 0 ? 0 : CountBits(BitCount); }

// Finds the number of the set bit that has N set bits before it. With bits 1, 4 and 9 set, N = 2
// skips byte 0, which holds two, and finds bit 1 of byte 1, giving 9.
int32_t TVldBitsArray::GetBitNoByBitPosition(int32_t N) const {
  if (N < 0 || N >= NonZeroBitCount) throw EVldException(err::BitNumberInvalid, kInvalidBitText, {N, NonZeroBitCount});
  // With all bits set, position and bit number are the same, and no scan is needed.
  if (BitCount == NonZeroBitCount) return N;
  int32_t remaining = N;
  const int32_t bytes = GetDataSize();
  for (int32_t i = 0; i < bytes; ++i) {
    // The last byte may be partly used: with 10 bits, byte 1 has two valid ones and the rest is
    // masked off.
    const int32_t bitsHere = std::min(8, BitCount - i * 8);
    const uint8_t byte = static_cast<uint8_t>(bitsHere == 8 ? Data[i] : Data[i] & ((1u << bitsHere) - 1));
    if (remaining >= BitsInByte[byte]) {
      remaining -= BitsInByte[byte];
      continue;
    }
    for (int b = 0; b < bitsHere; ++b) {
      if (!((byte >> b) & 1)) continue;
      if (remaining == 0) return i * 8 + b;
      --remaining;
    }
  }
  // Only a count loaded from a damaged stream gets here.
  throw EVldException(err::BitNumberInvalid, kInvalidBitText, {N, NonZeroBitCount});
}

// Inverse of GetBitNoByBitPosition: counts the set bits up to and including BitNo, less one. With
// bits 1, 4 and 9 set, bit 9 gives 3 - 1 = 2. A clear bit yields the position of the nearest set
// bit below it, here 1 for bit 6, or -1 if there is none.
int32_t TVldBitsArray::GetBitPositionByBitNo(int32_t BitNo) const {
  if (BitNo < 0 || BitNo >= BitCount) throw EVldException(err::BitPositionInvalid, kInvalidBitText, {BitNo, BitCount});
  if (BitCount == NonZeroBitCount) return BitNo;
  int32_t n = 0;
  for (int32_t i = 0; i < BitNo / 8; ++i) n += BitsInByte[Data[i]];
  const uint8_t byte = Data[BitNo / 8];
  for (int b = 0; b <= BitNo % 8; ++b) n += (byte >> b) & 1;
  return n - 1;
}

// Finds the lowest bit equal to Value, so it can look for a clear bit too, which Find cannot.
// BitNo keeps its old value when the answer is false.
bool TVldBitsArray::FindBit(bool Value, int32_t& BitNo) const {
  for (int32_t i = 0; i < BitCount; ++i) {
    if ((((Data[i / 8] >> (i % 8)) & 1) != 0) == Value) {
      BitNo = i;
      return true;
    }
  }
  return false;
}

bool TVldBitsArray::Find(bool FromLimit, bool Forward, int32_t& BitNo, int32_t StartBitNo) const {
  // A view's next record may lie many clear bits away: whole bytes, and
  // eight of them at once, are passed over without a look at each bit.
  if (BitCount <= 0 || !Data) return false;
  const int64_t bytes = (int64_t(BitCount) + 7) / 8;
  if (Forward) {
    // The search excludes StartBitNo itself, so passing the last hit back in steps to the next
    // one. FromLimit ignores StartBitNo and begins at the first bit, or at the last when searching
    // backward.
    int64_t i = FromLimit ? 0 : int64_t(StartBitNo) + 1;
    i = std::max<int64_t>(i, 0);
    if (i >= BitCount) return false;
    int64_t byte = i / 8;
    // Shifting right and back clears the bits below i: for i = 11, a byte of FF becomes F8.
    uint32_t bits = static_cast<uint32_t>(Data[byte]) >> (i % 8) << (i % 8);
    while (bits == 0) {
      ++byte;
      // Reads eight bytes while that many remain. The word is merely compared with zero, so byte
      // order does not matter, and memcpy allows an unaligned address.
      while (byte + 8 <= bytes) {
        uint64_t word;
        std::memcpy(&word, Data + byte, 8);
        if (word != 0) break;
        byte += 8;
      }
      if (byte >= bytes) return false;
      bits = Data[byte];
    }
    const int64_t found = byte * 8 + __builtin_ctz(bits);
    // Such a hit is a spare bit past the end. Bits are met in rising order, so no valid one can
    // follow.
    if (found >= BitCount) return false;
    BitNo = static_cast<int32_t>(found);
    return true;
  }
  int64_t i = FromLimit ? int64_t(BitCount) - 1 : int64_t(StartBitNo) - 1;
  i = std::min<int64_t>(i, int64_t(BitCount) - 1);
  if (i < 0) return false;
  int64_t byte = i / 8;
  // Bits above i (and past the count) are masked off.
  uint32_t bits = static_cast<uint32_t>(Data[byte]) & ((2u << (i % 8)) - 1u);
  while (bits == 0) {
    --byte;
    // Mirror of the forward skip: byte is the last of the eight, so the word starts seven before
    // it.
    while (byte - 7 >= 0) {
      uint64_t word;
      std::memcpy(&word, Data + byte - 7, 8);
      if (word != 0) break;
      byte -= 8;
    }
    if (byte < 0) return false;
    bits = Data[byte];
  }
  // Picks the highest set bit: for 0x14 there are 27 leading zeros in 32 bits, and 31 - 27 = 4.
  // The start was masked, so no check against BitCount is needed.
  BitNo = static_cast<int32_t>(byte * 8 + 31 - __builtin_clz(bits));
  return true;
}

void TVldBitsArray::SaveToStream(TVldStream& Stream) const {
  // The layout is the bit count, the set count, then the data bytes, with both counts as four
  // bytes, low byte first. LoadFromStream reads the same order, so the two must change together.
  uint8_t word[4];
  PutInt32(word, BitCount);
  SaveDataToStream(word, 4, Stream, err::BitArrayWriteBitCount);
  PutInt32(word, NonZeroBitCount);
  SaveDataToStream(word, 4, Stream, err::BitArrayWriteSetCount);
  if (BitCount > 0) {
    if (!Data) RaiseNilPointer(10399);
    SaveDataToStream(Data, GetDataSize(), Stream, err::BitArrayWriteData);
  }
}

void TVldBitsArray::LoadFromStream(TVldStream& Stream) {
  uint8_t word[4];
  LoadDataFromStream(word, 4, Stream, err::BitArrayReadBitCount);
  const int32_t bitCount = GetInt32(word);
  LoadDataFromStream(word, 4, Stream, err::BitArrayReadSetCount);
  const int32_t nonZero = GetInt32(word);
  // Both counts are checked before the array is touched, so a rejected header leaves the old
  // contents in place.
  if (bitCount < 0) throw EVldException(err::BitArrayReadBitCount, "Damaged bit array: bit count %d", {bitCount});
  if (nonZero < 0 || nonZero > bitCount)
    throw EVldException(err::BitArrayReadSetCount, "Damaged bit array: %d set bits of %d", {nonZero, bitCount});
  const int64_t dataSize = (int64_t(bitCount) + 7) / 8;
  // Checked before anything is allocated, so a damaged count cannot ask for
  // a buffer the stream could never fill.
  if (dataSize > Stream.GetSize() - Stream.GetPosition())
    throw EVldException(err::BitArrayReadData, "Damaged bit array: %d data bytes beyond the stream", {dataSize});
  // Emptying first makes the next call start from 0 bits, with no old data carried over and
  // NonZeroBitCount at 0.
  SetSize(0);
  if (bitCount == 0) return;
  SetSize(bitCount);
  LoadDataFromStream(Data, dataSize, Stream, err::BitArrayReadData);
  // Taken as stored and not recounted from Data; the checks above cover its range alone.
  NonZeroBitCount = nonZero;
}

// --- TVldScanSearchCondition -------------------------------------------------------------

TVldScanSearchCondition::TVldScanSearchCondition(bool KeyBufferNotOwned) : KeyBufferNotOwned(KeyBufferNotOwned) {}

TVldScanSearchCondition::~TVldScanSearchCondition() { ClearKeyRecordBuffer(); }

// A borrowed buffer is forgotten, an owned one freed. KeyRecordBufferSize is not reset here.
void TVldScanSearchCondition::ClearKeyRecordBuffer() {
  if (KeyRecordBuffer && !KeyBufferNotOwned) MemoryManager().FreeMem(KeyRecordBuffer);
  KeyRecordBuffer = nullptr;
}

void TVldScanSearchCondition::Assign(const TVldScanSearchCondition& Other) {
  if (&Other == this) return;
  // Must run while KeyBufferNotOwned still describes the old buffer; with the flag cleared first,
  // a borrowed buffer would be freed.
  ClearKeyRecordBuffer();
  KeyBufferNotOwned = false;
  // The copy gets bytes of its own even if Other merely borrows them, so it may outlive that
  // buffer. Without a buffer or with size 0 the pointer stays null.
  if (Other.KeyRecordBuffer && Other.KeyRecordBufferSize > 0) {
    KeyRecordBuffer = MemoryManager().GetMem(Other.KeyRecordBufferSize);
    std::memcpy(KeyRecordBuffer, Other.KeyRecordBuffer, static_cast<size_t>(Other.KeyRecordBufferSize));
  }
  KeyRecordBufferSize = Other.KeyRecordBufferSize;
  // The expression is not cloned: both conditions point to the same one.
  Expression = Other.Expression;
  SearchCondition = Other.SearchCondition;
  KeyFieldCount = Other.KeyFieldCount;
  IndexID = Other.IndexID;
  CreatedFromExpression = Other.CreatedFromExpression;
  SourceExpressions = Other.SourceExpressions;
  ExtractedNodes = Other.ExtractedNodes;
  PredicateNodes = Other.PredicateNodes;
  ValueNodes = Other.ValueNodes;
  PartialKey = Other.PartialKey;
}

// --- TVldScanSearchConditionArray ------------------------------------------------------------

TVldScanSearchConditionArray::TVldScanSearchConditionArray() = default;
TVldScanSearchConditionArray::~TVldScanSearchConditionArray() = default;

// The array keeps ownership. Conditions are held by pointer, so the result stays valid when others
// are added, until its own entry is deleted.
TVldScanSearchCondition* TVldScanSearchConditionArray::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {Index, GetCount()});
  return Items[static_cast<size_t>(Index)].get();
}

TVldScanSearchCondition* TVldScanSearchConditionArray::AddExpression(TVldExpression* Expression) {
  auto condition = std::make_unique<TVldScanSearchCondition>(false);
  condition->Expression = Expression;
  Items.push_back(std::move(condition));
  return Items.back().get();
}

TVldScanSearchCondition* TVldScanSearchConditionArray::AddCondition(const TVldScanSearchCondition& Condition) {
  // An entry must lead somewhere: to an expression, or to an index with an ID other than -1.
  if (!Condition.Expression && Condition.IndexID == -1)
    throw EVldException(err::ScanConditionInvalid, "Invalid scan condition - indexID = %d, count = %d",
                        {Condition.IndexID, GetCount()});
  auto copy = std::make_unique<TVldScanSearchCondition>(false);
  // A full copy, so the caller keeps Condition and its key buffer.
  copy->Assign(Condition);
  Items.push_back(std::move(copy));
  return Items.back().get();
}

// Destroys the condition and moves later ones down a place, so positions kept elsewhere have to be
// adjusted.
void TVldScanSearchConditionArray::Delete(int32_t Index) {
  if (Index < 0 || Index >= GetCount())
    throw EVldException(err::ListIndexOutOfBounds, kInvalidItemText, {Index, GetCount()});
  if (!Items[static_cast<size_t>(Index)]) RaiseNilPointer(err::BaseObjectNil);
  Items.erase(Items.begin() + Index);
}

void TVldScanSearchConditionArray::Clear() { Items.clear(); }

void TVldScanSearchConditionArray::CreateIndexScanConditionsFromExpressions(TVldIndexDefs& IndexDefs,
                                                                           int32_t SessionID) {
  // Only the entries present now are asked; the conditions they append are
  // index conditions, not expressions.
  const int32_t count = GetCount();
  std::vector<TVldExpression*> expressions;
  // The entry is looked up by index each time, because the call below is given this array and may
  // append to it, which can move the storage of Items.
  for (int32_t i = 0; i < count; ++i) {
    if (TVldExpression* expression = Items[static_cast<size_t>(i)]->Expression) {
      expressions.push_back(expression);
      expression->CreateIndexScanConditions(IndexDefs, *this, SessionID);
    }
  }
  if (expressions.empty()) return;
  // GetCount is read afresh here, so the conditions appended above are included. Entries that hold
  // an expression are passed over, as are those whose index is not found.
  for (int32_t i = 0; i < GetCount(); ++i) {
    TVldScanSearchCondition& condition = *Items[static_cast<size_t>(i)];
    if (condition.Expression) continue;
    if (TVldIndexDef* indexDef = IndexDefs.GetIndexDefByObjectId(condition.IndexID))
      TryToExtendMultiFieldIndexCondition(i, *indexDef, expressions);
  }
}

void TVldScanSearchConditionArray::TryToExtendMultiFieldIndexCondition(
    int32_t Index, TVldIndexDef& IndexDef, const std::vector<TVldExpression*>& Expressions) {
  // With a single column there is nothing to extend.
  TVldScanSearchCondition& condition = *GetItem(Index);
  if (IndexDef.GetColumnCount() < 2) return;
  bool extended = true;
  // Stops at the last column too, so an expression that keeps answering
  // true cannot hold the loop forever.
  while (extended && condition.KeyFieldCount < IndexDef.GetColumnCount()) {
    // After a success the round starts again from the first expression, so one that declined
    // before is asked again now that the condition has changed. A round in which all decline ends
    // the loop.
    extended = false;
    for (TVldExpression* expression : Expressions) {
      if (expression && expression->ExtendMultiFieldIndexCondition(condition, IndexDef)) {
        extended = true;
        break;
      }
    }
  }
}

// Deletes conditions that were created from expressions and not chosen; others stay. First and
// Second are updated to follow their conditions: with 0 deleted, a First of 2 becomes 1.
void TVldScanSearchConditionArray::RemoveUnusedConditionsCreatedFromExpressions(int32_t& First, int32_t& Second) {
  bool deleted = true;
  while (deleted) {
    deleted = false;
    for (int32_t i = 0; i < GetCount(); ++i) {
      if (!Items[static_cast<size_t>(i)]->CreatedFromExpression || i == First || i == Second) continue;
      // This entry is neither First nor Second, so just the positions above i need to move. The
      // scan then restarts, because the remaining entries have shifted.
      Delete(i);
      // A position beyond 255 names no condition and stays so.
      if (First > i && First <= kVldNoScanCondition) --First;
      if (Second > i && Second <= kVldNoScanCondition) --Second;
      deleted = true;
      break;
    }
  }
}

// First and Second are positions in the array as it stands now, so after a removal the adjusted
// values must be passed.
void TVldScanSearchConditionArray::ExtractChosenConditionsFromExpressions(int32_t First, int32_t Second) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (TVldExpression* expression = Items[static_cast<size_t>(i)]->Expression)
      expression->RemoveExtractedNodes(*this, First, Second);
  }
}

void TVldScanSearchConditionArray::ReturnExtractedConditionsToExpressions(int32_t First, int32_t Second) {
  // One condition chosen twice gives its nodes back once.
  const int32_t chosenOnes[2] = {First, Second == First ? -1 : Second};
  for (const int32_t chosen : chosenOnes) {
    // A position that names no condition is skipped without an error, so one or both may be
    // absent.
    if (chosen < 0 || chosen > kVldNoScanCondition || chosen >= GetCount()) continue;
    const TVldScanSearchCondition& condition = *Items[static_cast<size_t>(chosen)];
    // Entry j of one list belongs to entry j of the other; the shorter length bounds the loop
    // should they differ.
    const size_t pairs = std::min(condition.SourceExpressions.size(), condition.ExtractedNodes.size());
    for (size_t j = 0; j < pairs; ++j)
      if (condition.SourceExpressions[j]) condition.SourceExpressions[j]->AddNode(condition.ExtractedNodes[j]);
  }
}

// --- TVldIndexPositionCache ---------------------------------------------------------------------

TVldIndexPositionCache::TVldIndexPositionCache() {
  // The hook is optional: when the engine has not supplied one, no key path is created here.
  if (VldEngineServices().CreateKeyPath) KeyPath = VldEngineServices().CreateKeyPath();
}

TVldIndexPositionCache::~TVldIndexPositionCache() = default;

}  // namespace valdrin
