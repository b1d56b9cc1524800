#pragma once
// Decompressors of the older ZIP methods: explode (method 6), unreduce
// (methods 2 to 5) and unshrink (method 1).
//
// None of these formats marks its end, so each stops when `limit` bytes
// (the entry's uncompressed size) have been produced or when the
// compressed data ends; an element cut off by the end of the data is not
// produced. Structures the formats do not allow (a tree of the wrong size,
// an over-subscribed or incomplete tree, an undefined code) throw
// CodecError. Back references before the start of the output produce zero
// bytes, as the formats define. Each returns the bytes produced.

#include <cstdint>

#include "stashwell/swcodecio.h"

namespace stashwell {

// `largeDictionary`: 8 KB window (general purpose flag bit 1), else 4 KB.
// `threeTrees`: a literal tree is sent (flag bit 2), else literals are raw.
uint64_t ExplodeStream(ByteSource& in, ByteSink& out, uint64_t limit, bool largeDictionary, bool threeTrees);

// `factor` 1 to 4 (method - 1).
uint64_t UnreduceStream(ByteSource& in, ByteSink& out, uint64_t limit, int factor);

uint64_t UnshrinkStream(ByteSource& in, ByteSink& out, uint64_t limit);

}  // namespace stashwell
