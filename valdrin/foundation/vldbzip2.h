#pragma once
// Whole-buffer compression with the bzip2 library (a complete .bz2 stream,
// so a block can be read by any bzip2 decompressor).

#include <cstdint>

#include "platform/exception.h"
#include "valdrin/foundation/vldheapbuffer.h"

namespace valdrin {

class EBZip2Error : public platform::Exception {
public:
  using platform::Exception::Exception;
};
class EBZCompressionError : public EBZip2Error {
public:
  using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
public:
  using EBZip2Error::EBZip2Error;
};

// Compresses InSize bytes with blocks of BlockSize100k * 100 000 bytes (1 to
// 9; 0 is taken as 1, the smallest block the library knows). Raises
// EBZCompressionError "error %d" with the library's code when it refuses.
void BZCompressBuf(const void* InBuffer, int64_t InSize, TVldHeapBuffer& OutBuffer, int32_t BlockSize100k,
                   int64_t& OutSize);

// Decompresses a whole bzip2 stream. With ExpectedSize above 0 the result
// may not be longer than that. Raises EBZDecompressionError "error %d" for a
// damaged stream, and also when the stream ends early or stops making
// progress (code -7, the library's "unexpected end").
void BZDecompressBuf(const void* InBuffer, int64_t InSize, int64_t ExpectedSize, int64_t& OutSize,
                     TVldHeapBuffer& OutBuffer);

}  // namespace valdrin
