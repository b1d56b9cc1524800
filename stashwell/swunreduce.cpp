/*
 * Expands reduced data in two layers: follower sets, read first, turn bits into bytes, and a state
 * machine turns those bytes into literals and copies from the output history. Both run in one loop
 * until the limit is reached or the input ends.
 */
#include <memory>

#include "stashwell/swlegacy.h"

namespace stashwell {

namespace {

// Bits that index a follower set of n entries (n >= 1).
unsigned IndexBits(unsigned n) {
  // Starts at 1, so even a one-entry set costs a bit; 5 entries need 3.
  unsigned bits = 1;
  while ((1u << bits) < n) ++bits;
  return bits;
}

struct Reducer {
  BitReader In;
  HistoryWindow Out;
  uint8_t Followers[256][64];
  uint8_t FollowerCount[256];
  Reducer(ByteSource& in, ByteSink& out, uint64_t limit) : In(in), Out(out, 4096, limit) {}
};

}  // namespace

uint64_t UnreduceStream(ByteSource& in, ByteSink& out, uint64_t limit, int factor) {
  if (factor < 1 || factor > 4) ThrowCorrupt("reduce factor out of range");
  auto r = std::make_unique<Reducer>(in, out, limit);
  if (limit == 0) return 0;
  // Sets are stored from byte 255 down. A 6-bit count is at most 63, within the 64 columns.
  for (int c = 255; c >= 0; --c) {
    const unsigned n = r->In.Take(6);
    r->FollowerCount[c] = uint8_t(n);
    for (unsigned i = 0; i < n; ++i) r->Followers[c][i] = uint8_t(r->In.Take(8));
  }
  const unsigned lengthMask = 0xFFu >> factor;  // 127, 63, 31, 15
  const unsigned distanceShift = 8 - unsigned(factor);
  constexpr uint8_t kRepeat = 144;

  enum { Plain, AfterRepeat, LengthByte, DistanceByte } state = Plain;
  unsigned last = 0;  // the byte decoded last: its follower set predicts the next
  unsigned v = 0, length = 0;
  try {
    while (!r->Out.Full()) {
      unsigned c;
      const unsigned n = r->FollowerCount[last];
      if (n == 0 || r->In.Take(1) != 0) {
        c = r->In.Take(8);
      } else {
        const unsigned index = r->In.Take(IndexBits(n));
        if (index >= n) ThrowCorrupt("follower index outside its set");
        c = r->Followers[last][index];
      }
      // Every decoded byte counts here, including lengths and distances.
      last = c;
      switch (state) {
        case Plain:
          if (c == kRepeat)
            state = AfterRepeat;
          else
            r->Out.Put(uint8_t(c));
          break;
        case AfterRepeat:
          // A zero after the marker stands for a literal 144.
          if (c == 0) {
            r->Out.Put(kRepeat);
            state = Plain;
          } else {
            v = c;
            length = c & lengthMask;
            // A full length field means another byte adds to it.
            state = length == lengthMask ? LengthByte : DistanceByte;
          }
          break;
        case LengthByte:
          length += c;
          state = DistanceByte;
          break;
        case DistanceByte:
          // With factor 2, v = 0xC5 and c = 10 copy 5 + 3 = 8 bytes from distance 3 * 256 + 10 + 1
          // = 779.
          r->Out.Copy(((v >> distanceShift) << 8) + c + 1, length + 3);
          state = Plain;
          break;
      }
    }
  } catch (const CodecError& e) {
    // Input that runs out is no error here; the returned count shows how much came out.
    if (e.Fault != CodecFault::Truncated) throw;
  }
  r->Out.Flush();
  return r->Out.Produced();
}

}  // namespace stashwell
