/*
 * Hands out zeroed wide buffers and counted arrays, and keeps a stack of up to 20 typed entries
 * whose values are numbers or the addresses of such memory. A registry shared by the whole process
 * and guarded by one mutex records the size of each block; reading and freeing look an address up
 * there first, so a foreign address is neither read nor freed. A push fills an entry and notes its
 * block in Owned, the callee may then change the entry, and a pop copies the result out before Pop
 * frees the block behind the value and the one in Owned.
 */
#include "brenmox/expr/bmxuserstack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/text.h"

namespace brenmox {

namespace {

// Every buffer and array handed out, with its size: a callee may overwrite
// an entry's address or an array's count, and nothing it wrote is freed or
// read unless it is one of these.
struct TAllocation {
  size_t Capacity;  // characters of a buffer (without its zero), elements of an array
  int16_t Kind;     // usdWideString for a buffer; the element type of an array
  bool IsArray;
};

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// The reference is handed out without the lock, so a caller must hold RegistryLock() for as long
// as it uses the map.
std::unordered_map<const void*, TAllocation>& Registry() {
  static std::unordered_map<const void*, TAllocation> registry;
  return registry;
}

bool IsHandedOut(const void* p) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  return Registry().count(p) != 0;
}

// The address is only compared as a key, never followed, so a wild one does no harm. The record is
// copied out under the lock; on false, `a` stays as it was.
bool Lookup(const void* p, TAllocation& a) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  const auto it = Registry().find(p);
  if (it == Registry().end()) return false;
  a = it->second;
  return true;
}

// The block behind an address: 8 bytes of header, then the data.
uint8_t* BlockOf(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)) - 8; }

// calloc zeroes header and data, which gives a buffer its terminator and a string array its null
// slots. The address registered is 8 bytes into the block, so null is never a key.
void* Allocate(size_t dataBytes, const TAllocation& a) {
  uint8_t* block = static_cast<uint8_t*>(std::calloc(1, 8 + dataBytes));
  if (!block) return nullptr;
  void* p = block + 8;
  std::lock_guard<std::mutex> guard(RegistryLock());
  Registry()[p] = a;
  return p;
}

// The record is erased before the memory is freed: once freed, the same address may be handed out
// to another thread, and a late erase would remove that thread's record. A second call with the
// same address finds no record and answers false, which Pop relies on.
bool Release(const void* p) {
  if (!p) return false;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    if (Registry().erase(p) == 0) return false;
  }
  std::free(BlockOf(p));
  return true;
}

// The capacity leaves out the zero: 1023 gives 1024 characters, 2048 bytes.
char16_t* AllocWide(size_t capacity) {
  void* p = Allocate((capacity + 1) * sizeof(char16_t), TAllocation{capacity, usdWideString, false});
  if (!p) throw std::bad_alloc();
  return static_cast<char16_t*>(p);
}

// An array's address or an unknown one reads as an empty text.
std::u16string ReadWide(const void* p) {
  TAllocation a{};
  if (!Lookup(p, a) || a.IsArray) return {};
  const auto* chars = static_cast<const char16_t*>(p);
  // The allocation holds Capacity characters and a zero, which a callee
  // may have overwritten.
  size_t n = 0;
  while (n <= a.Capacity && chars[n] != 0) ++n;
  return std::u16string(chars, n);
}

// A type with size 0 still gets an array with a count, but one without element memory.
size_t ElementSize(int16_t type) {
  switch (type) {
    case usdFloat:
    case usdInt64: return 8;
    case usdWideString: return sizeof(char16_t*);
    default: return 0;
  }
}

const void* AsPointer(uint64_t value) { return reinterpret_cast<const void*>(uintptr_t(value)); }
uint64_t FromPointer(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Copies the bit pattern instead of converting the number: 1.0 becomes 0x3FF0000000000000.
uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}
double Double(uint64_t b) {
  double x;
  std::memcpy(&x, &b, 8);
  return x;
}

// The column data type that carries a value kind.
int16_t EasyTypeToDataType(int16_t kind) {
  // 20, 3 and 18 are usdInt64, usdFloat and usdWideString, the types PopBmxVariant turns back into
  // values; -1 is usdNone.
  switch (kind) {
    case bvkInteger: return 20;
    case bvkReal: return 3;
    case bvkString: return 18;
    case bvkTime: return 13;
    case bvkDate: return 6;
    case bvkDateTime: return 17;
    default: return -1;
  }
}

// Only for types with 8-byte elements, since the copy takes count * 8 bytes. With a count of 0 or
// less the array is empty and `values` is not read.
void* MakeArray(int16_t type, const void* values, int32_t count) {
  void* array = SetSysArrayLength(type, count);
  if (!array) throw std::bad_alloc();
  if (count > 0) std::memcpy(array, values, size_t(count) * 8);
  return array;
}

// T must have the size of the array's elements. A negative capacity counts as 0; with 5 doubles
// and a capacity of 3, three elements or 24 bytes are copied.
template <class T>
int32_t CopyArray(const void* array, T* target, int32_t capacity) {
  const int32_t n = std::min(GetSysArrayLength(array), std::max(capacity, 0));
  if (n > 0) std::memcpy(target, array, size_t(n) * sizeof(T));
  return n;
}

}  // namespace

// --- Counted arrays and buffers --------------------------------------------------------

void* SetSysArrayLength(int16_t dataType, int32_t count) {
  if (count < 0) count = 0;
  const size_t size = ElementSize(dataType);
  void* array = Allocate(size * size_t(count), TAllocation{size_t(count), dataType, true});
  if (!array) return nullptr;
  const int32_t stored = count;
  // The count takes bytes 4 to 7 of the header, directly before the address handed out.
  std::memcpy(BlockOf(array) + 4, &stored, 4);
  return array;
}

int32_t GetSysArrayLength(const void* array) {
  TAllocation a{};
  // The header holds the count a callee may have changed, the registry the one allocated. For an
  // array of 10, a written 4 gives 4, a written 50 gives 10 and a negative number gives 0.
  if (!Lookup(array, a) || !a.IsArray) return 0;
  int32_t count = 0;
  std::memcpy(&count, BlockOf(array) + 4, 4);
  if (count < 0) return 0;
  return int32_t(std::min<int64_t>(count, int64_t(a.Capacity)));
}

void FreeSysArray(void* array, int16_t dataType) {
  TAllocation a{};
  if (!Lookup(array, a) || !a.IsArray) return;
  // The walk goes by the allocated capacity, not by the count in the header, so buffers behind a
  // count the callee lowered are freed too. Release passes over null slots and addresses it does
  // not know.
  if (dataType == usdWideString && a.Kind == usdWideString)
    for (size_t i = 0; i < a.Capacity; ++i) {
      const void* buffer = nullptr;
      std::memcpy(&buffer, static_cast<uint8_t*>(array) + i * sizeof buffer, sizeof buffer);
      Release(buffer);
    }
  Release(array);
}

void SetSysStringValue(TUserStackEntry& entry, std::u16string_view text, int32_t minLength) {
  const size_t capacity = std::max<size_t>(text.size(), size_t(std::max(minLength, 0)));
  // The new buffer is filled before the old one is released, so `text` may lie in the old buffer,
  // and a failed allocation leaves the entry unchanged.
  char16_t* buffer = AllocWide(capacity);
  std::copy(text.begin(), text.end(), buffer);
  Release(AsPointer(entry.Value));
  entry.Value = FromPointer(buffer);
}

std::u16string GetSysStringValue(const TUserStackEntry& entry) { return ReadWide(AsPointer(entry.Value)); }

// --- The builder --------------------------------------------------------------------------

void TUserStackBuilder::StackError(int32_t kind) {
  if (kind == 1) throw EEasyStackOverflow();
  if (kind == 2) throw EEasyStackUnderflow();
  throw EEasyStackError();
}

void TUserStackBuilder::NewStack() {
  // Reset must come first, as popping the old entries needs their array. Making the new one here
  // lets GetEntries() answer an address before the first push.
  Reset();
  Entries = std::make_unique<TUserStackEntry[]>(Capacity);
}

void TUserStackBuilder::Reset() {
  while (Count > 0) Pop();
  Entries.reset();
}

// The array is made on the first push after a Reset. It never grows, so the reference stays good
// until the entry is popped. Value starts at 0, so SetSysStringValue finds no old buffer to
// release.
TUserStackEntry& TUserStackBuilder::PushEntry(uint16_t varNo, int16_t type, uint16_t mode) {
  if (!Entries) Entries = std::make_unique<TUserStackEntry[]>(Capacity);
  // Checked before Owned is touched: with 20 entries, index 20 would lie behind both arrays.
  if (Count >= Capacity) StackError(1);
  Owned[size_t(Count)] = nullptr;
  TUserStackEntry& e = Entries[size_t(Count++)];
  e = TUserStackEntry{varNo, 0, type, mode, 0};
  return e;
}

// Top() throws on an empty stack before Count - 1 is used as an index. If a callee put the address
// of its own memory into the entry, the block pushed with it is read instead.
const void* TUserStackBuilder::TopMemory() const {
  const void* p = AsPointer(Top().Value);
  return IsHandedOut(p) ? p : Owned[size_t(Count - 1)];
}

TUserStackEntry& TUserStackBuilder::Top() {
  if (Count == 0) StackError(2);
  return Entries[size_t(Count - 1)];
}

const TUserStackEntry& TUserStackBuilder::Top() const {
  if (Count == 0) StackError(2);
  return Entries[size_t(Count - 1)];
}

// Integers are sign-extended to the full 64 bits, so -1 fills Value with ones whatever its width.
void TUserStackBuilder::PushInt16(int16_t value) { PushEntry(0, usdInt16, uspIn).Value = uint64_t(int64_t(value)); }
void TUserStackBuilder::PushInt32(int32_t value) { PushEntry(0, usdLongInt, uspIn).Value = uint64_t(int64_t(value)); }
void TUserStackBuilder::PushInt64(int64_t value) { PushEntry(0, usdInt64, uspIn).Value = uint64_t(value); }
void TUserStackBuilder::PushDouble(double value) { PushEntry(0, usdFloat, uspIn).Value = Bits(value); }

void TUserStackBuilder::PushString(std::u16string_view text) {
  TUserStackEntry& e = PushEntry(0, usdWideString, uspIn);
  SetSysStringValue(e, text);
  // SetSysStringValue knows only the entry, so whoever pushes a buffer must note it in Owned
  // afterwards.
  Owned[size_t(Count - 1)] = AsPointer(e.Value);
}

void TUserStackBuilder::PushText(const TTextList& lines) {
  PushString(platform::AnsiToWide(TextListToAnsiString(lines)));
}

void TUserStackBuilder::PushBmxVariant(const TBmxVariant& value) {
  PushOutBmxVariant(0, value);
  // The shared push marks the entry as in and out; an argument is passed in only.
  Top().Mode = uspIn;
}

// An array argument differs from an out array only by its variable number 0; both carry uspArray.
void TUserStackBuilder::PushDoubleArray(const double* values, int32_t count) { PushOutDoubleArray(0, values, count); }

void TUserStackBuilder::PushInt64Array(const int64_t* values, int32_t count) { PushOutInt64Array(0, values, count); }

void TUserStackBuilder::PushOutInt16(uint16_t varNo, int16_t value) {
  PushEntry(varNo, usdInt16, uspInOut).Value = uint64_t(int64_t(value));
}
void TUserStackBuilder::PushOutInt32(uint16_t varNo, int32_t value) {
  PushEntry(varNo, usdLongInt, uspInOut).Value = uint64_t(int64_t(value));
}
void TUserStackBuilder::PushOutInt64(uint16_t varNo, int64_t value) {
  PushEntry(varNo, usdInt64, uspInOut).Value = uint64_t(value);
}
void TUserStackBuilder::PushOutDouble(uint16_t varNo, double value) {
  PushEntry(varNo, usdFloat, uspInOut).Value = Bits(value);
}

void TUserStackBuilder::PushOutString(uint16_t varNo, std::u16string_view text) {
  TUserStackEntry& e = PushEntry(varNo, usdWideString, uspInOut);
  SetSysStringValue(e, text, 1023);
  Owned[size_t(Count - 1)] = AsPointer(e.Value);
}

void TUserStackBuilder::PushOutBmxVariant(uint16_t varNo, const TBmxVariant& value) {
  // Kinds other than integer, real and string push their type with value 0. A string's buffer has
  // exactly the room of its text, without the reserve PushOutString gives, so a longer result
  // needs a new buffer.
  TUserStackEntry& e = PushEntry(varNo, EasyTypeToDataType(value.Kind), uspInOut);
  if (value.Kind == bvkInteger || value.Kind == bvkReal)
    e.Value = value.Word64;
  else if (value.Kind == bvkString) {
    SetSysStringValue(e, value.Text);
    Owned[size_t(Count - 1)] = AsPointer(e.Value);
  }
}

void TUserStackBuilder::PushOutDoubleArray(uint16_t varNo, const double* values, int32_t count) {
  // The array is made before the entry, so failing memory leaves the stack unchanged. If PushEntry
  // then throws on a full stack, no entry owns the array yet and it is freed here.
  void* array = MakeArray(usdFloat, values, count);
  try {
    PushEntry(varNo, usdFloat, uspArray).Value = FromPointer(array);
    Owned[size_t(Count - 1)] = array;
  } catch (...) {
    FreeSysArray(array, usdFloat);
    throw;
  }
}

void TUserStackBuilder::PushOutInt64Array(uint16_t varNo, const int64_t* values, int32_t count) {
  void* array = MakeArray(usdInt64, values, count);
  try {
    PushEntry(varNo, usdInt64, uspArray).Value = FromPointer(array);
    Owned[size_t(Count - 1)] = array;
  } catch (...) {
    FreeSysArray(array, usdInt64);
    throw;
  }
}

void TUserStackBuilder::Pop() {
  TUserStackEntry& e = Top();
  // Both addresses are normally the same, and the second release then finds nothing. They differ
  // when the callee put in another block, and then both are freed. Entries that hold plain numbers
  // release nothing.
  for (const void* p : {AsPointer(e.Value), Owned[size_t(Count - 1)]}) {
    if (e.Mode == uspArray) {
      if (e.DataType == usdFloat || e.DataType == usdInt64 || e.DataType == usdWideString)
        FreeSysArray(const_cast<void*>(p), e.DataType);
    } else if (e.DataType == usdWideString) {
      Release(p);
    }
  }
  Owned[size_t(Count - 1)] = nullptr;
  // Clearing the entry keeps the freed address from being seen through GetEntries(). Count goes
  // down last because the index above depends on it.
  e = TUserStackEntry{};
  --Count;
}

int16_t TUserStackBuilder::PopInt16() {
  // Takes the low 16 bits and restores the sign: 0x1FFFF gives -1.
  const auto v = int16_t(uint16_t(Top().Value));
  Pop();
  return v;
}

int32_t TUserStackBuilder::PopInt32() {
  const auto v = int32_t(uint32_t(Top().Value));
  Pop();
  return v;
}

int64_t TUserStackBuilder::PopInt64() {
  const auto v = int64_t(Top().Value);
  Pop();
  return v;
}

double TUserStackBuilder::PopDouble() {
  const double v = Double(Top().Value);
  Pop();
  return v;
}

std::u16string TUserStackBuilder::PopString() {
  // The text must be copied before Pop frees its buffer.
  std::u16string text = ReadWide(TopMemory());
  Pop();
  return text;
}

void TUserStackBuilder::PopBmxVariant(TBmxVariant& value) {
  const TUserStackEntry& e = Top();
  switch (e.DataType) {
    case usdFloat: BmxVariantSetDoubleValue(value, Double(e.Value)); break;
    case usdWideString: BmxVariantSetStringValue(value, ReadWide(TopMemory())); break;
    case usdInt64: BmxVariantSetInt64Value(value, int64_t(e.Value)); break;
    default: BmxVariantClear(value); break;
  }
  Pop();
}

int32_t TUserStackBuilder::PopDoubleArray(double* target, int32_t capacity) {
  // Another data type copies nothing and answers 0, but the entry is popped all the same.
  const int32_t n = Top().DataType == usdFloat ? CopyArray(TopMemory(), target, capacity) : 0;
  Pop();
  return n;
}

int32_t TUserStackBuilder::PopInt64Array(int64_t* target, int32_t capacity) {
  const int32_t n = Top().DataType == usdInt64 ? CopyArray(TopMemory(), target, capacity) : 0;
  Pop();
  return n;
}

uint16_t TUserStackBuilder::PopOutInt16(int16_t& value) {
  // The number is read first because popping clears the entry; the other PopOut methods keep the
  // same order.
  const uint16_t varNo = Top().VarNo;
  value = PopInt16();
  return varNo;
}
uint16_t TUserStackBuilder::PopOutInt32(int32_t& value) {
  const uint16_t varNo = Top().VarNo;
  value = PopInt32();
  return varNo;
}
uint16_t TUserStackBuilder::PopOutInt64(int64_t& value) {
  const uint16_t varNo = Top().VarNo;
  value = PopInt64();
  return varNo;
}
uint16_t TUserStackBuilder::PopOutDouble(double& value) {
  const uint16_t varNo = Top().VarNo;
  value = PopDouble();
  return varNo;
}
uint16_t TUserStackBuilder::PopOutString(std::u16string& text) {
  const uint16_t varNo = Top().VarNo;
  text = PopString();
  return varNo;
}
uint16_t TUserStackBuilder::PopOutBmxVariant(TBmxVariant& value) {
  const uint16_t varNo = Top().VarNo;
  PopBmxVariant(value);
  return varNo;
}
uint16_t TUserStackBuilder::PopOutDoubleArray(double* target, int32_t capacity, int32_t& copied) {
  const uint16_t varNo = Top().VarNo;
  copied = PopDoubleArray(target, capacity);
  return varNo;
}
uint16_t TUserStackBuilder::PopOutint64Array(int64_t* target, int32_t capacity, int32_t& copied) {
  const uint16_t varNo = Top().VarNo;
  copied = PopInt64Array(target, capacity);
  return varNo;
}

uint16_t TUserStackBuilder::PeekVarNo() const { return Top().VarNo; }

void TUserStackBuilder::PeekArrayDimensions(int32_t* bounds, int32_t n) const {
  // `bounds` needs n + 1 elements, as n itself is included. An array of 5 then gives 4 in bound 0,
  // an empty one -1.
  for (int32_t i = 0; i <= n; ++i) bounds[i] = 0;
  const TUserStackEntry& e = Top();
  if (e.Mode == uspArray && (e.DataType == usdFloat || e.DataType == usdWideString || e.DataType == usdInt64))
    bounds[0] = GetSysArrayLength(TopMemory()) - 1;
}

bool TokenStreamFromPChar(const uint8_t* memory, size_t available, std::string& code) {
  code.clear();
  if (!memory || available < 4) return false;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t(memory[i]) << (8 * i);
  // Subtracting from `available`, which is at least 4 here, cannot wrap, whereas length + 4 could.
  // A length of 3 passes with 7 bytes available and fails with 6.
  if (length > available - 4) return false;
  code.assign(reinterpret_cast<const char*>(memory + 4), length);
  return true;
}

}  // namespace brenmox
