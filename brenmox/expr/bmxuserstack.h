#pragma once
// The typed argument stack through which arguments and results pass to the
// members of script objects and to the functions of user libraries. An
// entry is a 16-byte record that a library sees as it is: the variable
// number of an "out" argument, the argument's column data type, its
// passing mode and its value (an integer or a double in place, else the
// address of a zero-terminated wide buffer or of a counted array).
//
// Buffers and arrays handed out belong to the stack until their entry is
// popped. What a callee may have changed in them (a buffer's terminator, an
// array's count) is never trusted beyond what was allocated.
//
// A stack belongs to one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/bmxvariant.h"
#include "platform/exception.h"

namespace brenmox {

// Column data types an entry carries.
inline constexpr int16_t usdInt16 = 2, usdFloat = 3, usdLongInt = 16, usdWideString = 18, usdInt64 = 20,
                         usdNone = -1;
// Passing modes: in, in and out, array (in, out and array bits).
inline constexpr uint16_t uspIn = 1, uspInOut = 3, uspArray = 7;

#pragma pack(push, 1)
struct TUserStackEntry {
  uint16_t VarNo;
  uint16_t Reserved;
  int16_t DataType;
  uint16_t Mode;
  uint64_t Value;
};
#pragma pack(pop)
static_assert(sizeof(TUserStackEntry) == 16);
static_assert(offsetof(TUserStackEntry, DataType) == 4 && offsetof(TUserStackEntry, Mode) == 6 &&
              offsetof(TUserStackEntry, Value) == 8);

class EEasyStackError : public platform::Exception {
public:
  EEasyStackError() : platform::Exception("Unknown Error in Easy Stack") {}

protected:
  explicit EEasyStackError(std::string message) : platform::Exception(std::move(message)) {}
};
class EEasyStackOverflow : public EEasyStackError {
public:
  EEasyStackOverflow() : EEasyStackError("Easy Stack Overflow") {}
};
class EEasyStackUnderflow : public EEasyStackError {
public:
  EEasyStackUnderflow() : EEasyStackError("Easy Stack Underflow") {}
};

// Counted arrays: the element count stands in the 4 bytes before the
// address handed out; the elements follow the address (8 bytes for Float
// and Int64, a buffer address for WideString). nullptr when the memory
// cannot be had (error 99).
void* SetSysArrayLength(int16_t dataType, int32_t count);
// The count, never more than was allocated.
int32_t GetSysArrayLength(const void* array);
// Frees the array and, for WideString, every buffer in it.
void FreeSysArray(void* array, int16_t dataType);

// A zero-terminated wide buffer in the entry's value holding the text,
// with room for max(text length, minLength) characters and the zero.
void SetSysStringValue(TUserStackEntry& entry, std::u16string_view text, int32_t minLength = 0);
// The text of a buffer up to its first zero, within what was allocated.
std::u16string GetSysStringValue(const TUserStackEntry& entry);

class TUserStackBuilder {
public:
  static constexpr int32_t Capacity = 20;

  TUserStackBuilder() = default;
  ~TUserStackBuilder() { Reset(); }
  TUserStackBuilder(const TUserStackBuilder&) = delete;
  TUserStackBuilder& operator=(const TUserStackBuilder&) = delete;

  // Frees a previous stack and starts one of 20 entries.
  void NewStack();
  // Pops every entry and frees the array.
  void Reset();

  void PushInt16(int16_t value);
  void PushInt32(int32_t value);
  void PushInt64(int64_t value);
  void PushDouble(double value);
  void PushString(std::u16string_view text);
  void PushText(const TTextList& lines);
  void PushBmxVariant(const TBmxVariant& value);
  void PushDoubleArray(const double* values, int32_t count);
  void PushInt64Array(const int64_t* values, int32_t count);

  void PushOutInt16(uint16_t varNo, int16_t value);
  void PushOutInt32(uint16_t varNo, int32_t value);
  void PushOutInt64(uint16_t varNo, int64_t value);
  void PushOutDouble(uint16_t varNo, double value);
  // The buffer holds at least 1024 characters, so a callee may write 1023.
  void PushOutString(uint16_t varNo, std::u16string_view text);
  void PushOutBmxVariant(uint16_t varNo, const TBmxVariant& value);
  void PushOutDoubleArray(uint16_t varNo, const double* values, int32_t count);
  void PushOutInt64Array(uint16_t varNo, const int64_t* values, int32_t count);

  int16_t PopInt16();
  int32_t PopInt32();
  int64_t PopInt64();
  double PopDouble();
  std::u16string PopString();
  // Float: real; WideString: string; Int64: integer; anything else: empty.
  void PopBmxVariant(TBmxVariant& value);
  // Copies min(count, capacity) elements; answers how many.
  int32_t PopDoubleArray(double* target, int32_t capacity);
  int32_t PopInt64Array(int64_t* target, int32_t capacity);

  uint16_t PopOutInt16(int16_t& value);
  uint16_t PopOutInt32(int32_t& value);
  uint16_t PopOutInt64(int64_t& value);
  uint16_t PopOutDouble(double& value);
  uint16_t PopOutString(std::u16string& text);
  uint16_t PopOutBmxVariant(TBmxVariant& value);
  uint16_t PopOutDoubleArray(double* target, int32_t capacity, int32_t& copied);
  uint16_t PopOutint64Array(int64_t* target, int32_t capacity, int32_t& copied);

  // Releases the top entry (its buffer or array).
  void Pop();
  uint16_t PeekVarNo() const;
  // Bounds 0 to n become 0; for an array of Float, WideString or Int64,
  // bound 0 becomes its count - 1.
  void PeekArrayDimensions(int32_t* bounds, int32_t n) const;

  TUserStackEntry* GetEntries() { return Entries.get(); }
  int32_t GetCount() const { return Count; }

  // 1 overflow, 2 underflow, anything else the general stack error.
  [[noreturn]] static void StackError(int32_t kind);

private:
  TUserStackEntry& PushEntry(uint16_t varNo, int16_t type, uint16_t mode);
  TUserStackEntry& Top();
  const TUserStackEntry& Top() const;
  // The buffer or array of the top entry: the one its value names when
  // that is one handed out, else the one pushed with it.
  const void* TopMemory() const;

  std::unique_ptr<TUserStackEntry[]> Entries;
  // What each entry was pushed with, so that it is freed even when the
  // callee wrote another address into the entry.
  std::array<const void*, Capacity> Owned{};
  int32_t Count = 0;
};

// The code stored at a memory block: a 32-bit length and that many bytes.
// False when the block (of `available` bytes) does not hold them.
bool TokenStreamFromPChar(const uint8_t* memory, size_t available, std::string& code);

}  // namespace brenmox
