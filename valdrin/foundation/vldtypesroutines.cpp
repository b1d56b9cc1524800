/*
 * Works out how many bytes a value takes in memory, copies values into buffers of the engine
 * memory manager and converts 80-bit extended numbers to and from ten bytes. One size function
 * starts from a declared length and the other measures the text at a pointer, then passes that
 * length to the first. AllocMemAndSetData sizes, allocates and copies in that order, and the
 * caller then owns the buffer. The two extended conversions mirror each other, so a change to one
 * must be matched in the other.
 */
#include "valdrin/foundation/vldtypesroutines.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"

namespace valdrin {

int32_t FixedDataSize(TVldBaseFieldType t) {
  switch (t) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      return 1;
    case bftSignedInt16:
    case bftUnsignedInt16:
    case bftLogical:
      return 2;
    case bftSignedInt32:
    case bftUnsignedInt32:
    case bftSingle:
    case bftDate:
    case bftTime:
      return 4;
    case bftSignedInt64:
    case bftDouble:
    case bftDateTime:
    case bftCurrency:
      return 8;
    case bftExtended:
      return 10;
    default:
      return 0;
  }
}

int32_t GetDataSizeInMemory(TVldBaseFieldType t, int32_t size) {
  // A negative size counts as 0, and the sum is done in 64 bits because (n + 1) * 2 can exceed 32
  // bits. A wide text of 10 characters needs (10 + 1) * 2 = 22 bytes.
  const int64_t n = size < 0 ? 0 : size;
  int64_t result;
  switch (t) {
    case bftChar:
    case bftVarchar:
    case bftBytes:
    case bftVarBytes:
      result = n + 1;
      break;
    case bftWideChar:
    case bftWideVarchar:
      result = (n + 1) * 2;
      break;
    case bftBlob:
    case bftClob:
    case bftWideClob:
      result = 10;
      break;
    default:
      result = FixedDataSize(t);
      if (result == 0) throw EVldException(err::DataSizeUnknownType, "Unknown DataType: '%s'", {BftToStr(t)});
  }
  if (result > std::numeric_limits<int32_t>::max())
    throw EVldException(err::DataSizeUnknownType, "Unknown DataType: '%s'", {BftToStr(t)});
  return static_cast<int32_t>(result);
}

int32_t GetDataSizeInMemory(TVldBaseFieldType t, const void* buffer) {
  size_t length = 0;
  if (buffer && (t == bftChar || t == bftVarchar)) {
    length = std::strlen(static_cast<const char*>(buffer));
  } else if (buffer && (t == bftWideChar || t == bftWideVarchar)) {
    const char16_t* p = static_cast<const char16_t*>(buffer);
    while (p[length]) ++length;
  }
  // Half the 32-bit range is the limit because a wide character takes two bytes, so the byte size
  // still fits.
  if (length >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
    throw EVldException(err::CopyDataFailed, "Cannot copy data into new memory");
  return GetDataSizeInMemory(t, static_cast<int32_t>(length));
}

void AllocMemAndSetData(TVldBaseFieldType t, const void* buffer, void*& data, int32_t& size) {
  data = nullptr;
  size = GetDataSizeInMemory(t, buffer);
  void* fresh = MemoryManager().GetMem(size);
  try {
    if (!buffer) throw EVldException(err::CopyDataFailed, "Cannot copy data into new memory");
    std::memcpy(fresh, buffer, static_cast<size_t>(size));
  } catch (...) {
    // The caller's data pointer is still null here, so the new buffer is freed before the error
    // leaves and cannot leak.
    MemoryManager().FreeMem(fresh);
    throw EVldException(err::CopyDataFailed, "Cannot copy data into new memory");
  }
  data = fresh;
}

void ExtendedToBytes(long double v, uint8_t b[10]) {
  uint64_t mantissa = 0;
  uint16_t exponent = 0;
  const bool negative = std::signbit(v);
  if (std::isnan(v)) {
    exponent = 0x7FFF;
    mantissa = 0xC000000000000000ull;
  } else if (std::isinf(v)) {
    exponent = 0x7FFF;
    mantissa = 0x8000000000000000ull;
  } else if (v != 0) {
    int e = 0;
    const long double m = std::frexp(std::fabs(v), &e);  // m in [0.5, 1)
    // frexp gives m in [0.5, 1), one binary place below the stored form, hence e - 1. For 1.0 it
    // gives m = 0.5 and e = 1, so biased is 16383 and the mantissa is 2^63, with the integer bit
    // set.
    int biased = e - 1 + 16383;
    if (biased > 0) {
      mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
      exponent = static_cast<uint16_t>(biased);
    } else {
      // Denormal: the exponent field is 0 and stands for 2^-16382.
      mantissa = static_cast<uint64_t>(std::ldexp(std::fabs(v), 16382 + 63));
      exponent = 0;
    }
  }
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mantissa >> (8 * i));
  const uint16_t se = static_cast<uint16_t>(exponent | (negative ? 0x8000 : 0));
  b[8] = static_cast<uint8_t>(se);
  b[9] = static_cast<uint8_t>(se >> 8);
}

long double BytesToExtended(const uint8_t b[10]) {
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa |= static_cast<uint64_t>(b[i]) << (8 * i);
  const uint16_t se = static_cast<uint16_t>(b[8] | b[9] << 8);
  const bool negative = se & 0x8000;
  const int exponent = se & 0x7FFF;
  long double v;
  if (exponent == 0x7FFF) {
    // The shift drops the explicit integer bit; only the remaining fraction bits tell infinity
    // from NaN.
    v = (mantissa << 1) == 0 ? std::numeric_limits<long double>::infinity()
                             : std::numeric_limits<long double>::quiet_NaN();
  } else if (exponent == 0) {
    v = std::ldexp(static_cast<long double>(mantissa), -16382 - 63);
  } else {
    // The mantissa is read as a whole number, so 63 is taken off the exponent: 2^63 with exponent
    // 16383 gives 2^63 * 2^-63 = 1.0.
    v = std::ldexp(static_cast<long double>(mantissa), exponent - 16383 - 63);
  }
  return negative ? -v : v;
}

void VldBufferDeleter::operator()(void* p) const {
  if (p) MemoryManager().FreeMem(p);
}

}  // namespace valdrin
