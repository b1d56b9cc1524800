/*
 * Packs a memory buffer into one bzip2 stream and unpacks it again through the library's streaming
 * calls. Both directions fill a malloc block owned by a local buffer, let the library work until
 * it reports the stream's end, and hand the block to the caller as the last step. A raised error
 * therefore leaves the caller's buffer empty, while the local state object ends the library's
 * session and the local buffer drops its block. The library's own working memory comes from the
 * codec allocator, not from malloc directly.
 */
#include "valdrin/foundation/vldbzip2.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "valdrin/foundation/vldcodecmemory.h"

namespace valdrin {
namespace {

// The product is formed in size_t, after negative factors are turned away, so it is not cut to an
// int. The library reports a nullptr as BZ_MEM_ERROR.
void* BZAlloc(void* /*opaque*/, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  return CodecAllocate(static_cast<size_t>(items) * static_cast<size_t>(size), false);
}
void BZFree(void* /*opaque*/, void* address) { CodecFree(address); }

// When realloc fails, Buffer still owns its old block and the caller can go on using it. After a
// success the old pointer is no longer valid, so it must be released, not freed, before the new
// one is taken.
bool Grow(TVldHeapBuffer& Buffer, int64_t NewSize) {
  auto* p = static_cast<uint8_t*>(std::realloc(Buffer.get(), static_cast<size_t>(NewSize)));
  if (!p) return false;
  Buffer.release();
  Buffer.reset(p);
  return true;
}

// Ends the library's state on every path out of a call.
struct CompressState {
  bz_stream strm{};
  // Set once Init has succeeded and cleared just before the explicit End, so that the destructor
  // never ends a state twice or one that was not begun.
  bool open = false;
  ~CompressState() {
    if (open) BZ2_bzCompressEnd(&strm);
  }
};
struct DecompressState {
  bz_stream strm{};
  bool open = false;
  ~DecompressState() {
    if (open) BZ2_bzDecompressEnd(&strm);
  }
};

// The library splits its counters into 32-bit halves: high 1 and low 5 give 4294967301.
int64_t TotalOut(const bz_stream& s) {
  return static_cast<int64_t>((static_cast<uint64_t>(s.total_out_hi32) << 32) | s.total_out_lo32);
}
int64_t TotalIn(const bz_stream& s) {
  return static_cast<int64_t>((static_cast<uint64_t>(s.total_in_hi32) << 32) | s.total_in_lo32);
}

[[noreturn]] void RaiseCompression(int code) { throw EBZCompressionError("error " + std::to_string(code)); }
[[noreturn]] void RaiseDecompression(int code) { throw EBZDecompressionError("error " + std::to_string(code)); }

}  // namespace

void BZCompressBuf(const void* InBuffer, int64_t InSize, TVldHeapBuffer& OutBuffer, int32_t BlockSize100k,
                   int64_t& OutSize) {
  OutBuffer.reset();
  OutSize = 0;
  if (InSize < 0 || InSize > INT_MAX / 2) RaiseCompression(BZ_PARAM_ERROR);
  // Level 0 of a field means "no particular effort", not "no block": the
  // library has no block size 0, so it gets the smallest one.
  if (BlockSize100k == 0) BlockSize100k = 1;
  // Input plus a tenth plus 12, rounded up to a multiple of 256: 1000 bytes give 1367, which
  // becomes 1280. Empty input still gets 256 bytes, as its stream is not empty.
  int64_t size = (InSize + InSize / 10 + 12 + 255) & ~int64_t{255};
  TVldHeapBuffer out(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  if (!out) RaiseCompression(BZ_MEM_ERROR);

  CompressState st;
  st.strm.bzalloc = BZAlloc;
  st.strm.bzfree = BZFree;
  int rc = BZ2_bzCompressInit(&st.strm, BlockSize100k, 0, 0);
  if (rc != BZ_OK) RaiseCompression(rc);
  st.open = true;
  st.strm.next_in = static_cast<char*>(const_cast<void*>(InBuffer));
  st.strm.avail_in = static_cast<unsigned>(InSize);
  st.strm.next_out = reinterpret_cast<char*>(out.get());
  st.strm.avail_out = static_cast<unsigned>(size);
  // With all input present, BZ_FINISH is repeated until the end mark is out; a result that is
  // neither the end nor negative means the output needs more room.
  while ((rc = BZ2_bzCompress(&st.strm, BZ_FINISH)) != BZ_STREAM_END) {
    if (rc < 0) RaiseCompression(rc);
    const int64_t done = TotalOut(st.strm);
    if (!Grow(out, size + 256)) RaiseCompression(BZ_MEM_ERROR);
    size += 256;
    // realloc may have moved the block, so the write position is rebuilt from the count of bytes
    // already written.
    st.strm.next_out = reinterpret_cast<char*>(out.get()) + done;
    st.strm.avail_out = static_cast<unsigned>(size - done);
  }
  OutSize = TotalOut(st.strm);
  st.open = false;
  rc = BZ2_bzCompressEnd(&st.strm);
  if (rc < 0) RaiseCompression(rc);
  // A failed shrink does no harm: the larger block stays owned and OutSize tells how much of it
  // counts.
  if (OutSize > 0 && OutSize < size) Grow(out, OutSize);
  OutBuffer = std::move(out);
}

void BZDecompressBuf(const void* InBuffer, int64_t InSize, int64_t ExpectedSize, int64_t& OutSize,
                     TVldHeapBuffer& OutBuffer) {
  OutBuffer.reset();
  OutSize = 0;
  if (InSize <= 0 || InSize > INT_MAX / 2 || ExpectedSize < 0 || ExpectedSize > INT_MAX / 2)
    RaiseDecompression(BZ_PARAM_ERROR);
  // The input size rounded up to 256, so 1000 becomes 1024; without an expected size the output
  // starts there and doubles to 2048, 4096 and so on.
  const int64_t step = (InSize + 255) & ~int64_t{255};
  // One byte beyond a known size, so that a longer result shows itself.
  int64_t size = ExpectedSize > 0 ? ExpectedSize + 1 : step;
  TVldHeapBuffer out(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  if (!out) RaiseDecompression(BZ_MEM_ERROR);

  DecompressState st;
  st.strm.bzalloc = BZAlloc;
  st.strm.bzfree = BZFree;
  int rc = BZ2_bzDecompressInit(&st.strm, 0, 0);
  if (rc != BZ_OK) RaiseDecompression(rc);
  st.open = true;
  st.strm.next_in = static_cast<char*>(const_cast<void*>(InBuffer));
  st.strm.avail_in = static_cast<unsigned>(InSize);
  st.strm.next_out = reinterpret_cast<char*>(out.get());
  st.strm.avail_out = static_cast<unsigned>(size);
  for (;;) {
    const int64_t inBefore = TotalIn(st.strm), outBefore = TotalOut(st.strm);
    rc = BZ2_bzDecompress(&st.strm);
    if (rc == BZ_STREAM_END) break;
    if (rc < 0) RaiseDecompression(rc);
    // A call that neither takes input nor gives output will never reach
    // the end mark: the stream is cut short or damaged.
    if (TotalIn(st.strm) == inBefore && TotalOut(st.strm) == outBefore) RaiseDecompression(BZ_UNEXPECTED_EOF);
    if (st.strm.avail_out == 0) {
      const int64_t done = TotalOut(st.strm);
      // With a known size, a full buffer without the end mark already means a result that is too
      // long. Otherwise the limit keeps the doubled size within the library's unsigned count.
      if (ExpectedSize > 0 || size >= INT_MAX / 2) RaiseDecompression(BZ_OUTBUFF_FULL);
      const int64_t newSize = size + std::max(size, step);
      if (!Grow(out, newSize)) RaiseDecompression(BZ_MEM_ERROR);
      size = newSize;
      st.strm.next_out = reinterpret_cast<char*>(out.get()) + done;
      st.strm.avail_out = static_cast<unsigned>(size - done);
    }
  }
  OutSize = TotalOut(st.strm);
  st.open = false;
  rc = BZ2_bzDecompressEnd(&st.strm);
  if (rc < 0) {
    OutSize = 0;
    RaiseDecompression(rc);
  }
  // Catches the stream that ends exactly on the one extra byte: expecting 100, a result of 101
  // fills the buffer and still reaches the end mark. A shorter result is accepted, with its length
  // in OutSize.
  if (ExpectedSize > 0 && OutSize > ExpectedSize) {
    OutSize = 0;
    RaiseDecompression(BZ_OUTBUFF_FULL);
  }
  OutBuffer = std::move(out);
}

}  // namespace valdrin
