#include <memory>

#include "stashwell/swhuffdec.h"
#include "stashwell/swlegacy.h"

namespace stashwell {

namespace {

// A Shannon-Fano tree as sent: one byte with the count of bytes that follow
// less one, then bytes whose low nibble is a code length less one and whose
// high nibble is how many successive values have it, less one.
void ReadTree(BitReader& in, unsigned values, PrefixDecoder& tree) {
  uint8_t lengths[256];
  const unsigned bytes = in.Take(8) + 1;
  unsigned n = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned b = in.Take(8);
    const unsigned length = (b & 0x0F) + 1;
    const unsigned count = (b >> 4) + 1;
    if (n + count > values) ThrowCorrupt("tree with too many values");
    for (unsigned k = 0; k < count; ++k) lengths[n++] = uint8_t(length);
  }
  if (n != values) ThrowCorrupt("tree with too few values");
  // Codes are assigned from the longest down, which makes each one the
  // complement of the canonical code; Decode(..., invert) undoes that.
  if (tree.Assign(lengths, values, 8) != PrefixDecoder::Shape::Complete) ThrowCorrupt("bad Shannon-Fano tree");
}

struct Exploder {
  BitReader In;
  HistoryWindow Out;
  PrefixDecoder Literals, Lengths, Distances;
  Exploder(ByteSource& in, ByteSink& out, uint64_t limit) : In(in), Out(out, 8192, limit) {}
};

}  // namespace

uint64_t ExplodeStream(ByteSource& in, ByteSink& out, uint64_t limit, bool largeDictionary, bool threeTrees) {
  auto x = std::make_unique<Exploder>(in, out, limit);
  if (limit == 0) return 0;
  if (threeTrees) ReadTree(x->In, 256, x->Literals);
  ReadTree(x->In, 64, x->Lengths);
  ReadTree(x->In, 64, x->Distances);
  const unsigned lowBits = largeDictionary ? 7 : 6;
  const unsigned minLength = threeTrees ? 3 : 2;
  try {
    while (!x->Out.Full()) {
      if (x->In.Take(1) != 0) {
        const unsigned literal = threeTrees ? x->Literals.Decode(x->In, true) : x->In.Take(8);
        x->Out.Put(uint8_t(literal));
        continue;
      }
      const unsigned low = x->In.Take(lowBits);
      const unsigned distance = ((x->Distances.Decode(x->In, true) << lowBits) | low) + 1;
      unsigned length = x->Lengths.Decode(x->In, true);
      if (length == 63) length += x->In.Take(8);
      x->Out.Copy(distance, length + minLength);
    }
  } catch (const CodecError& e) {
    // The data has no end mark: running out of it ends the entry, and the
    // caller's check of the size and CRC judges the result.
    if (e.Fault != CodecFault::Truncated) throw;
  }
  x->Out.Flush();
  return x->Out.Produced();
}

}  // namespace stashwell
