#pragma once
// Inflate: the decompressor of the deflate format (stored, fixed and
// dynamic Huffman blocks, 32 KB window).

#include <cstdint>

#include "stashwell/swcodecio.h"

namespace stashwell {

// Inflates the deflate stream read from `in` into `out` until the last block
// ends or `limit` bytes have been produced, whichever comes first; returns
// the bytes produced. Damaged data throws CodecError: an unknown block type,
// a stored length that does not match its complement, code sets that are
// over-subscribed or incomplete (apart from the single one-bit code and the
// empty distance set that the format allows), lengths repeated past their
// end, an invalid code, a distance beyond the data produced so far, or data
// that ends inside a block.
uint64_t InflateStream(ByteSource& in, ByteSink& out, uint64_t limit = UINT64_MAX);

}  // namespace stashwell
