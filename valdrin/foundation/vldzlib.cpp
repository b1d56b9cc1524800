#include "valdrin/foundation/vldzlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "valdrin/foundation/vldcodecmemory.h"

namespace valdrin {
namespace {

voidpf ZAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  return CodecAllocate(static_cast<size_t>(items) * static_cast<size_t>(size), true);
}
void ZFree(voidpf /*opaque*/, voidpf address) { CodecFree(address); }

// Grows Buffer to NewSize bytes; the new tail is zero when Clear is set.
bool Grow(TVldHeapBuffer& Buffer, int64_t OldSize, int64_t NewSize, bool Clear) {
  auto* p = static_cast<uint8_t*>(std::realloc(Buffer.get(), static_cast<size_t>(NewSize)));
  if (!p) return false;
  Buffer.release();
  Buffer.reset(p);
  if (Clear && NewSize > OldSize) std::fill(p + OldSize, p + NewSize, uint8_t{0});
  return true;
}

}  // namespace

void ZLIBCompressBuf(const void* InBuffer, int64_t InSize, TVldHeapBuffer& OutBuffer, int32_t Level,
                     int64_t& OutSize) {
  OutBuffer.reset();
  OutSize = 0;
  if (InSize < 0 || InSize > UINT_MAX / 2) throw ECompressionError("error");
  int64_t size = (InSize + InSize / 10 + 12 + 255) & ~int64_t{255};
  TVldHeapBuffer out(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  if (!out) throw ECompressionError("error");

  z_stream strm{};
  strm.zalloc = ZAlloc;
  strm.zfree = ZFree;
  strm.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
  strm.avail_in = static_cast<uInt>(InSize);
  strm.next_out = out.get();
  strm.avail_out = static_cast<uInt>(size);
  if (deflateInit_(&strm, Level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    throw ECompressionError("error");
  int rc;
  while ((rc = deflate(&strm, Z_FINISH)) != Z_STREAM_END) {
    if (rc < 0 && rc != Z_BUF_ERROR) {
      deflateEnd(&strm);
      throw ECompressionError("error");
    }
    // The first size holds any input deflate can make; this is the rare
    // case of a library that needs a little more.
    const int64_t done = static_cast<int64_t>(strm.total_out);
    if (!Grow(out, size, size + 256, true)) {
      deflateEnd(&strm);
      throw ECompressionError("error");
    }
    size += 256;
    strm.next_out = out.get() + done;
    strm.avail_out = static_cast<uInt>(size - done);
  }
  OutSize = static_cast<int64_t>(strm.total_out);
  if (deflateEnd(&strm) < 0) throw ECompressionError("error");
  if (OutSize > 0 && OutSize < size) Grow(out, size, OutSize, false);
  OutBuffer = std::move(out);
}

bool ZLIBDecompressBuf(const void* InBuffer, int64_t InSize, int64_t ExpectedSize, int64_t& OutSize,
                       TVldHeapBuffer& OutBuffer) {
  OutBuffer.reset();
  OutSize = 0;
  if (InSize <= 0 || InSize > UINT_MAX / 2 || ExpectedSize < 0 || ExpectedSize > UINT_MAX / 2) return false;
  const int64_t step = (InSize + 255) & ~int64_t{255};
  // A known size is allocated at once (one byte more, so that a longer
  // result shows itself); otherwise the buffer doubles, which keeps a
  // highly compressed stream from costing a copy per input-sized step.
  int64_t size = ExpectedSize > 0 ? ExpectedSize + 1 : step;
  TVldHeapBuffer out(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  if (!out) return false;

  z_stream strm{};
  strm.zalloc = ZAlloc;
  strm.zfree = ZFree;
  strm.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
  strm.avail_in = static_cast<uInt>(InSize);
  strm.next_out = out.get();
  strm.avail_out = static_cast<uInt>(size);
  if (inflateInit_(&strm, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  for (;;) {
    const int rc = inflate(&strm, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Negative results, a dictionary we do not have, and a stream that
    // ends before its end mark (no progress possible) are all damage.
    if (rc != Z_OK || (strm.avail_in == 0 && strm.avail_out != 0)) {
      inflateEnd(&strm);
      return false;
    }
    if (strm.avail_out == 0) {
      const int64_t done = static_cast<int64_t>(strm.total_out);
      if (ExpectedSize > 0 || size >= int64_t{UINT_MAX} / 2) {
        inflateEnd(&strm);
        return false;
      }
      const int64_t newSize = size + (size > step ? size : step);
      if (!Grow(out, size, newSize, false)) {
        inflateEnd(&strm);
        return false;
      }
      size = newSize;
      strm.next_out = out.get() + done;
      strm.avail_out = static_cast<uInt>(size - done);
    }
  }
  OutSize = static_cast<int64_t>(strm.total_out);
  if (inflateEnd(&strm) < 0 || OutSize == 0) {
    OutSize = 0;
    return false;
  }
  if (ExpectedSize > 0 && OutSize > ExpectedSize) {
    OutSize = 0;
    return false;
  }
  OutBuffer = std::move(out);
  return true;
}

}  // namespace valdrin
