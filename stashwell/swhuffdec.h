#pragma once
// Decoding tables for prefix codes given by their code lengths, as inflate
// (Huffman) and explode (Shannon-Fano) transmit them. Codes are canonical:
// shorter codes first, and within one length in symbol order; their bits
// arrive first bit of the code first, least significant bit of the stream
// first. A table is a direct lookup on the first bits with second-level
// tables for longer codes, so one symbol costs one or two lookups.

#include <cstdint>
#include <vector>

#include "stashwell/swcodecio.h"

namespace stashwell {

class PrefixDecoder {
public:
  static constexpr unsigned MaxLength = 16;

  enum class Shape {
    Complete,        // the lengths use the whole code space
    Incomplete,      // some bit patterns have no symbol
    OverSubscribed,  // the lengths cannot form a prefix code
  };

  // Builds the table for `count` symbols with `lengths` (0 = not used, at
  // most MaxLength). An over-subscribed set leaves the table unusable; the
  // caller decides whether an incomplete one is acceptable.
  Shape Assign(const uint8_t* lengths, unsigned count, unsigned primaryBits);
  // Symbols with a non-zero length in the last Assign.
  unsigned UsedSymbols() const { return Used; }

  // The next symbol. `invert` complements the stream's bits first (the
  // Shannon-Fano trees of explode send their codes complemented). Throws
  // Corrupt for a pattern without a symbol and Truncated when the data ends
  // inside a code.
  unsigned Decode(BitReader& in, bool invert = false) const {
    if (in.Available() < MaxLength) in.Refill();
    uint32_t bits = uint32_t(in.Peek(MaxLength));
    if (invert) bits = ~bits;
    Entry e = Entries[bits & PrimaryMask];
    if (e.Kind == kLink) e = Entries[e.Value + ((bits >> Primary) & ((1u << e.Bits) - 1))];
    if (e.Kind != kSymbol) ThrowCorrupt("invalid code");
    if (e.Bits > in.Available()) ThrowTruncated();
    in.Drop(e.Bits);
    return e.Value;
  }

private:
  enum : uint8_t { kSymbol = 0, kLink = 1, kInvalid = 2 };
  struct Entry {
    uint16_t Value;  // symbol, or start of the second-level table
    uint8_t Bits;    // whole code length, or index bits of the second-level table
    uint8_t Kind;
  };
  std::vector<Entry> Entries;
  unsigned Primary = 0;
  uint32_t PrimaryMask = 0;
  unsigned Used = 0;
};

}  // namespace stashwell
