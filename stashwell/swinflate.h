#pragma once
// Inflate: the decompressor of the deflate format (stored, fixed and
// dynamic Huffman blocks, 32 KB window).

#include <cstdint>

#include "stashwell/swcodecio.h"

namespace stashwell {

// The format's fixed tables: base value and extra bits of each length and
// distance code, and the order in which code-length code lengths are sent.
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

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
