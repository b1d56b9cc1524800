/*
 * Turns a list of code lengths into the lookup table that PrefixDecoder::Decode reads. Assign
 * counts the lengths, refuses sets that cannot form a prefix code, sizes the second-level tables
 * in a first pass and writes the symbols in a second. Both passes must hand out codes in the same
 * symbol order, or a symbol would land behind the wrong link.
 */
#include "stashwell/swhuffdec.h"

#include <algorithm>

#include "stashwell/swutils.h"

namespace stashwell {

PrefixDecoder::Shape PrefixDecoder::Assign(const uint8_t* lengths, unsigned count, unsigned primaryBits) {
  unsigned perLength[MaxLength + 1] = {};
  unsigned longest = 0;
  Used = 0;
  // A refused set leaves a table on which every lookup fails cleanly.
  auto refuse = [this] {
    Primary = 1;
    PrimaryMask = 1;
    Entries.assign(2, Entry{0, 0, kInvalid});
    return Shape::OverSubscribed;
  };
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len > MaxLength) return refuse();
    if (len != 0) {
      ++perLength[len];
      ++Used;
      longest = std::max(longest, len);
    }
  }
  // Kraft: the code space left after each length must never go negative.
  int64_t left = 1;
  // Lengths 1, 2, 2 leave 1, then 0, which is complete; three codes of length 1 give 2 - 3 = -1
  // and are refused.
  for (unsigned len = 1; len <= MaxLength; ++len) {
    left = left * 2 - perLength[len];
    if (left < 0) return refuse();
  }
  const Shape shape = left == 0 ? Shape::Complete : Shape::Incomplete;

  // The first level is no wider than the longest code. With no codes at all it still has one bit,
  // whose two slots stay invalid.
  Primary = std::max(1u, std::min(primaryBits, longest == 0 ? 1u : longest));
  PrimaryMask = (1u << Primary) - 1;
  Entries.assign(size_t(1) << Primary, Entry{0, 0, kInvalid});

  uint32_t nextCode[MaxLength + 2] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= MaxLength; ++len) {
    // Lengths 1, 2, 2 start at code 0 for length 1 and (0 + 1) << 1 = 2 for length 2, giving 0, 10
    // and 11.
    code = (code + perLength[len - 1]) << 1;
    nextCode[len] = code;
  }
  perLength[0] = 0;

  // First pass: the longest code behind each first-level slot sizes its
  // second-level table.
  std::vector<uint8_t> longestBehind;
  if (longest > Primary) {
    longestBehind.assign(size_t(1) << Primary, 0);
    uint32_t probe[MaxLength + 2];
    // The sizing pass advances a copy, since the second pass needs the starting codes unchanged.
    std::copy(std::begin(nextCode), std::end(nextCode), probe);
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len <= Primary) continue;
      const uint32_t rev = ReverseBits(probe[len]++, int(len));
      uint8_t& m = longestBehind[rev & PrimaryMask];
      m = uint8_t(std::max<unsigned>(m, len));
    }
    for (uint32_t slot = 0; slot < longestBehind.size(); ++slot) {
      if (longestBehind[slot] == 0) continue;
      const unsigned subBits = longestBehind[slot] - Primary;
      // The link takes the current size as its start, so it must be written before the resize
      // appends the table there.
      Entries[slot] = Entry{uint16_t(Entries.size()), uint8_t(subBits), kLink};
      Entries.resize(Entries.size() + (size_t(1) << subBits), Entry{0, 0, kInvalid});
    }
  }

  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const uint32_t rev = ReverseBits(nextCode[len]++, int(len));
    if (len <= Primary) {
      // A short code fills each slot whose low bits match it. With Primary 3, code 10 reverses to
      // 01 and takes slots 1 and 5.
      for (uint32_t i = rev; i <= PrimaryMask; i += 1u << len) Entries[i] = Entry{uint16_t(s), uint8_t(len), kSymbol};
    } else {
      const Entry link = Entries[rev & PrimaryMask];
      const uint32_t size = 1u << link.Bits;
      // The index skips the bits used by the first level, but Bits keeps the whole length because
      // Decode drops the code in one go.
      for (uint32_t i = rev >> Primary; i < size; i += 1u << (len - Primary))
        Entries[link.Value + i] = Entry{uint16_t(s), uint8_t(len), kSymbol};
    }
  }
  return shape;
}

}  // namespace stashwell
