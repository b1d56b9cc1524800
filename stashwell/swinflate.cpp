/*
 * Decompresses a deflate stream block by block until the last block ends or the output limit is
 * reached. Run reads each block header and hands over to Stored or Codes, the latter with either
 * the shared fixed tables or tables just read from the stream. All of them draw on one bit reader
 * and write to one history window, so a block continues where the previous one stopped and its
 * matches can reach into earlier output.
 */
#include "stashwell/swinflate.h"

#include <memory>

#include "stashwell/swhuffdec.h"

namespace stashwell {

namespace {

// Widths of the first lookup level: codes up to this long take one lookup, longer ones two.
constexpr unsigned kLiteralBits = 10;
constexpr unsigned kDistanceBits = 8;

struct FixedTables {
  PrefixDecoder Literals;
  PrefixDecoder Distances;
  FixedTables() {
    uint8_t lengths[288];
    // These lengths fill the code space exactly only with all 288 symbols, so 286 and 287 get
    // codes too; Codes refuses them when they turn up.
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    Literals.Assign(lengths, 288, kLiteralBits);
    // All 32 five-bit patterns exist; the two past 29 are refused when used.
    for (unsigned s = 0; s < 32; ++s) lengths[s] = 5;
    Distances.Assign(lengths, 32, kDistanceBits);
  }
};

const FixedTables& Fixed() {
  // Built on first use and shared by later calls; initialization of a local static is thread-safe
  // in C++.
  static const FixedTables tables;
  return tables;
}

class Inflater {
public:
  Inflater(ByteSource& in, ByteSink& out, uint64_t limit) : In(in), Out(out, 32768, limit) {}

  uint64_t Run() {
    bool last = false;
    while (!last && !Out.Full()) {
      // The lowest bit marks the last block and the two above it give the type: header 5 is a last
      // block of type 2.
      const uint32_t header = In.Take(3);
      last = header & 1;
      switch (header >> 1) {
        case 0:
          Stored();
          break;
        case 1:
          Codes(Fixed().Literals, Fixed().Distances);
          break;
        case 2:
          ReadDynamicTables();
          Codes(DynLiterals, DynDistances);
          break;
        default:
          ThrowCorrupt("invalid block type");
      }
    }
    Out.Flush();
    return Out.Produced();
  }

private:
  void Stored() {
    // The length fields start on a byte boundary, so the rest of the header's byte is skipped
    // first.
    In.AlignToByte();
    const uint32_t length = In.Take(16);
    const uint32_t complement = In.Take(16);
    if ((length ^ 0xFFFF) != complement) ThrowCorrupt("stored block length does not match its complement");
    uint8_t piece[4096];
    uint32_t left = length;
    while (left != 0 && !Out.Full()) {
      const size_t want = left < sizeof(piece) ? left : sizeof(piece);
      // A read may return less than asked, so the loop counts what arrived; zero with bytes still
      // due means the data ended early.
      const size_t got = In.ReadBytes(piece, want);
      if (got == 0) ThrowTruncated();
      Out.PutBytes(piece, got);
      left -= uint32_t(got);
    }
  }

  void ReadDynamicTables() {
    const unsigned literalCount = In.Take(5) + 257;
    const unsigned distanceCount = In.Take(5) + 1;
    const unsigned codeLengthCount = In.Take(4) + 4;
    // Five bits can give up to 288 literal and 32 distance codes. These two limits also keep the
    // total within the lengths array below.
    if (literalCount > 286) ThrowCorrupt("too many literal/length codes");
    if (distanceCount > 30) ThrowCorrupt("too many distance codes");

    uint8_t codeLengthLengths[19] = {};
    // Lengths arrive in the order of kCodeLengthOrder; those not sent stay 0, meaning unused.
    for (unsigned i = 0; i < codeLengthCount; ++i) codeLengthLengths[kCodeLengthOrder[i]] = uint8_t(In.Take(3));
    PrefixDecoder codeLengths;
    if (codeLengths.Assign(codeLengthLengths, 19, 7) != PrefixDecoder::Shape::Complete)
      ThrowCorrupt("bad code-length code set");

    uint8_t lengths[286 + 30];
    // Both sets of lengths are read as one run, so a repeat may start in the literal lengths and
    // end in the distance lengths.
    const unsigned total = literalCount + distanceCount;
    unsigned n = 0;
    while (n < total) {
      const unsigned sym = codeLengths.Decode(In);
      if (sym < 16) {
        lengths[n++] = uint8_t(sym);
        continue;
      }
      unsigned repeat;
      uint8_t value = 0;
      if (sym == 16) {
        if (n == 0) ThrowCorrupt("repeat without a previous length");
        value = lengths[n - 1];
        repeat = 3 + In.Take(2);
      } else if (sym == 17) {
        repeat = 3 + In.Take(3);
      } else {
        repeat = 11 + In.Take(7);
      }
      // Checked before the copy, which keeps n from passing total and the writes inside the array.
      if (n + repeat > total) ThrowCorrupt("code lengths repeated past their end");
      while (repeat--) lengths[n++] = value;
    }
    // literalCount is at least 257, so this entry has always been filled. Without a code for 256
    // the block could not end.
    if (lengths[256] == 0) ThrowCorrupt("no end-of-block code");

    const auto literalShape = DynLiterals.Assign(lengths, literalCount, kLiteralBits);
    if (!Acceptable(literalShape, DynLiterals)) ThrowCorrupt("bad literal/length code set");
    const auto distanceShape = DynDistances.Assign(lengths + literalCount, distanceCount, kDistanceBits);
    if (!Acceptable(distanceShape, DynDistances)) ThrowCorrupt("bad distance code set");
  }

  // The format allows one incomplete shape: a single code of one bit (and
  // no codes at all for distances, when the block has only literals).
  static bool Acceptable(PrefixDecoder::Shape shape, const PrefixDecoder& table) {
    if (shape == PrefixDecoder::Shape::Complete) return true;
    return shape == PrefixDecoder::Shape::Incomplete && table.UsedSymbols() <= 1;
  }

  void Codes(const PrefixDecoder& literals, const PrefixDecoder& distances) {
    for (;;) {
      // A match needs at most 15 + 5 bits for its length and 15 + 13 for its distance, 48 in all,
      // so one refill here usually serves the whole round.
      if (In.Available() < 48) In.Refill();
      const unsigned sym = literals.Decode(In);
      if (sym < 256) {
        Out.Put(uint8_t(sym));
        // Reaching the limit ends the block without waiting for its end code, and the loop in Run
        // then stops as well.
        if (Out.Full()) return;
        continue;
      }
      if (sym == 256) return;
      const unsigned li = sym - 257;
      if (li >= 29) ThrowCorrupt("invalid length code");
      // The symbol picks a base and the extra bits are added to it: 265 gives index 8, base 11 and
      // one extra bit, so length 11 or 12.
      unsigned length = kLengthBase[li];
      if (kLengthExtra[li] != 0) length += In.Take(kLengthExtra[li]);
      const unsigned di = distances.Decode(In);
      // Refuses the two spare patterns of the fixed distance table before they index past the base
      // table.
      if (di >= 30) ThrowCorrupt("invalid distance code");
      unsigned distance = kDistanceBase[di];
      if (kDistanceExtra[di] != 0) distance += In.Take(kDistanceExtra[di]);
      Out.CopyChecked(distance, length);
      if (Out.Full()) return;
    }
  }

  BitReader In;
  HistoryWindow Out;
  // Refilled by each dynamic block; the fixed tables are kept apart, so a fixed block leaves these
  // untouched.
  PrefixDecoder DynLiterals;
  PrefixDecoder DynDistances;
};

}  // namespace

uint64_t InflateStream(ByteSource& in, ByteSink& out, uint64_t limit) {
  auto inflater = std::make_unique<Inflater>(in, out, limit);
  return inflater->Run();
}

}  // namespace stashwell
