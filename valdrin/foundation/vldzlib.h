#pragma once
// Whole-buffer compression with the zlib library (zlib stream format, so a
// block can be read by any zlib inflater).

#include <cstdint>

#include "platform/exception.h"
#include "valdrin/foundation/vldheapbuffer.h"

namespace valdrin {

class EZlibError : public platform::Exception {
public:
  using platform::Exception::Exception;
};
class ECompressionError : public EZlibError {
public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
public:
  using EZlibError::EZlibError;
};

// Deflates InSize bytes at Level (0 stores, 9 packs hardest). Raises
// ECompressionError "error" when the library refuses.
void ZLIBCompressBuf(const void* InBuffer, int64_t InSize, TVldHeapBuffer& OutBuffer, int32_t Level,
                     int64_t& OutSize);

// Inflates a whole zlib stream. With ExpectedSize above 0 the result may not
// be longer than that: a stream that would be is damaged. Answers false
// (OutBuffer empty, OutSize 0) when the stream is damaged, truncated or
// stops making progress; raises nothing.
bool ZLIBDecompressBuf(const void* InBuffer, int64_t InSize, int64_t ExpectedSize, int64_t& OutSize,
                       TVldHeapBuffer& OutBuffer);

}  // namespace valdrin
