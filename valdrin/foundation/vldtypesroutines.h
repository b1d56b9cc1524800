#pragma once
// Sizes of values in memory and the buffers that hold them. A value buffer
// always comes from the engine memory manager.

#include <cstdint>
#include <memory>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

// The bytes a value of DataType with declared size Size takes in memory
// (text kinds: Size characters plus the terminator; BLOB kinds: their place
// in a record buffer). 30050 for bftUnknown and bftBFile.
int32_t GetDataSizeInMemory(TVldBaseFieldType DataType, int32_t Size);
// For the text kinds the size of the zero-terminated text at Buffer, for
// every other type the size for a declared size of 0.
int32_t GetDataSizeInMemory(TVldBaseFieldType DataType, const void* Buffer);

// A new buffer holding the value at Buffer (for text kinds a zero-terminated
// text), its size in Size. Errors of the memory manager reach the caller; a
// failure after the buffer exists raises 30054.
void AllocMemAndSetData(TVldBaseFieldType DataType, const void* Buffer, void*& Data, int32_t& Size);

// The fixed size of a value of a type that has one, else 0 (text, BLOB and
// bytes kinds).
int32_t FixedDataSize(TVldBaseFieldType DataType);

// An 80-bit extended value as its ten stored bytes (64-bit mantissa with
// explicit integer bit, 15-bit exponent, sign), and back.
void ExtendedToBytes(long double Value, uint8_t Bytes[10]);
long double BytesToExtended(const uint8_t Bytes[10]);

// Owns a buffer of the engine memory manager.
struct VldBufferDeleter {
  void operator()(void* p) const;
};
using VldBufferPtr = std::unique_ptr<void, VldBufferDeleter>;

}  // namespace valdrin
