#include "stashwell/swdeflate.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "stashwell/swinflate.h"
#include "stashwell/swutils.h"

namespace stashwell {

namespace {

constexpr unsigned kWindowSize = 32768;  // the format's largest distance
constexpr unsigned kWindowMask = kWindowSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
// Bytes kept ahead of the current position so that a match search never
// runs out of input it could still use.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDistance = kWindowSize - kMinLookahead;
// A match of the shortest length this far back costs more than three literals.
constexpr unsigned kTooFar = 4096;
constexpr unsigned kHashBits = 15;
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr unsigned kEntries = 16384;  // literal/match entries per block at most
constexpr unsigned kOutputSize = 8192;

constexpr unsigned kLiteralCodes = 286;
constexpr unsigned kDistanceCodes = 30;
constexpr unsigned kCodeLengthCodes = 19;
constexpr unsigned kEndOfBlock = 256;


// Level 5, the one backups use, searches as long as it takes to be no
// larger than other deflaters at that level while being clearly faster: a
// short lazy wait, chains of 40 candidates of equal first four bytes, and
// no further search once a match of 64 bytes is found. Levels 8 and 9 hash
// three bytes, so that they find matches of the shortest length too.
constexpr DeflateLevelParameters kLevels[9] = {
    {4, 4, 258, 16, 4},    {6, 8, 258, 16, 4},    {8, 16, 258, 32, 4},     {8, 32, 258, 64, 4},     {8, 16, 64, 40, 4},
    {8, 128, 258, 256, 4}, {8, 128, 258, 512, 4}, {32, 258, 258, 1024, 3}, {32, 258, 258, 4096, 3},
};

// Code of a match length (length - 3) and of a distance (distance - 1).
struct CodeTables {
  uint8_t LengthCode[256];
  uint8_t DistanceCode[512];  // first 256 for d < 256, then d >> 7
  uint16_t FixedLiteralCode[288];
  uint8_t FixedLiteralLength[288];
  uint16_t FixedDistanceCode[30];

  CodeTables() {
    for (unsigned c = 0; c < 29; ++c)
      for (unsigned l = kLengthBase[c]; l < kLengthBase[c] + (1u << kLengthExtra[c]) && l <= 258; ++l) LengthCode[l - 3] = uint8_t(c);
    LengthCode[255] = 28;
    for (unsigned c = 0; c < 30; ++c)
      for (unsigned d = kDistanceBase[c]; d < kDistanceBase[c] + (1u << kDistanceExtra[c]); ++d) {
        const unsigned dm1 = d - 1;
        if (dm1 < 256)
          DistanceCode[dm1] = uint8_t(c);
        else
          DistanceCode[256 + (dm1 >> 7)] = uint8_t(c);
      }
    for (unsigned s = 0; s < 288; ++s) FixedLiteralLength[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    uint32_t count[16] = {}, next[16] = {};
    for (unsigned s = 0; s < 288; ++s) ++count[FixedLiteralLength[s]];
    count[0] = 0;
    for (unsigned b = 1, code = 0; b < 16; ++b) next[b] = code = (code + count[b - 1]) << 1;
    for (unsigned s = 0; s < 288; ++s) FixedLiteralCode[s] = uint16_t(ReverseBits(next[FixedLiteralLength[s]]++, FixedLiteralLength[s]));
    for (unsigned s = 0; s < 30; ++s) FixedDistanceCode[s] = uint16_t(ReverseBits(s, 5));
  }
  unsigned DistanceCodeOf(unsigned distanceMinus1) const {
    return distanceMinus1 < 256 ? DistanceCode[distanceMinus1] : DistanceCode[256 + (distanceMinus1 >> 7)];
  }
};

const CodeTables& Codes() {
  static const CodeTables tables;
  return tables;
}

// Optimal code lengths for `freq` with none longer than `maxBits`. A set of
// fewer than two used symbols gets two one-bit codes, so that every code
// set sent is complete.
void BuildLengths(const uint32_t* freq, unsigned n, unsigned maxBits, uint8_t* lengths) {
  std::memset(lengths, 0, n);
  uint16_t leaves[kLiteralCodes + 2];
  unsigned used = 0;
  for (unsigned s = 0; s < n; ++s)
    if (freq[s] != 0) leaves[used++] = uint16_t(s);
  if (used < 2) {
    const unsigned first = used == 1 ? leaves[0] : 0;
    lengths[first] = 1;
    lengths[first == 0 ? 1 : 0] = 1;
    return;
  }
  // By weight, equal weights in symbol order; one key per leaf sorts
  // without the buffer a stable sort would allocate for every block.
  uint64_t keys[kLiteralCodes + 2];
  for (unsigned i = 0; i < used; ++i) keys[i] = (uint64_t(freq[leaves[i]]) << 16) | leaves[i];
  std::sort(keys, keys + used);
  for (unsigned i = 0; i < used; ++i) leaves[i] = uint16_t(keys[i]);

  // Two queues: leaves in weight order and internal nodes, which are made
  // in weight order too. On equal weights a leaf goes first, which keeps
  // the tree shallow.
  struct Node {
    uint64_t Weight;
    int32_t Parent;
  };
  Node nodes[2 * (kLiteralCodes + 2)];
  for (unsigned i = 0; i < used; ++i) nodes[i] = Node{freq[leaves[i]], -1};
  unsigned nextLeaf = 0, nextInner = used, made = used;
  auto take = [&]() -> unsigned {
    if (nextLeaf < used && (nextInner == made || nodes[nextLeaf].Weight <= nodes[nextInner].Weight)) return nextLeaf++;
    return nextInner++;
  };
  while (made < 2 * used - 1) {
    const unsigned a = take();
    const unsigned b = take();
    nodes[made] = Node{nodes[a].Weight + nodes[b].Weight, -1};
    nodes[a].Parent = nodes[b].Parent = int32_t(made);
    ++made;
  }
  // Depths from the root down: parents always have higher indexes.
  uint8_t depth[2 * (kLiteralCodes + 2)];
  depth[made - 1] = 0;
  unsigned perLength[64] = {};
  bool tooLong = false;
  for (int i = int(made) - 2; i >= 0; --i) {
    depth[i] = uint8_t(std::min(63, depth[nodes[i].Parent] + 1));
    if (unsigned(i) < used) {
      ++perLength[depth[i]];
      tooLong |= depth[i] > maxBits;
    }
  }
  if (!tooLong) {
    for (unsigned i = 0; i < used; ++i) lengths[leaves[i]] = depth[i];
    return;
  }
  // Fold the long codes into maxBits, then restore the code space: each
  // step removes one code of maxBits bits and splits a shorter one in two.
  for (unsigned l = maxBits + 1; l < 64; ++l) {
    perLength[maxBits] += perLength[l];
    perLength[l] = 0;
  }
  uint64_t total = 0;
  for (unsigned l = 1; l <= maxBits; ++l) total += uint64_t(perLength[l]) << (maxBits - l);
  while (total > (uint64_t(1) << maxBits)) {
    --perLength[maxBits];
    for (unsigned l = maxBits - 1; l > 0; --l) {
      if (perLength[l] != 0) {
        --perLength[l];
        perLength[l + 1] += 2;
        break;
      }
    }
    --total;
  }
  // The rarest symbols take the longest codes.
  unsigned i = 0;
  for (unsigned l = maxBits; l > 0; --l)
    for (unsigned k = 0; k < perLength[l]; ++k) lengths[leaves[i++]] = uint8_t(l);
}

void CanonicalCodes(const uint8_t* lengths, unsigned n, uint16_t* codes) {
  uint32_t count[16] = {}, next[16] = {};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  for (unsigned b = 1, code = 0; b < 16; ++b) next[b] = code = (code + count[b - 1]) << 1;
  for (unsigned s = 0; s < n; ++s)
    codes[s] = lengths[s] != 0 ? uint16_t(ReverseBits(next[lengths[s]]++, lengths[s])) : 0;
}

}  // namespace

DeflateLevelParameters DeflateParametersOf(int level) { return kLevels[std::clamp(level, 1, 9) - 1]; }

struct DeflateEncoder::State {
  // Input
  ByteSource* Source = nullptr;
  bool InputEnded = false;
  uint8_t Window[2 * kWindowSize + kMaxMatch + 64];  // the tail keeps word-wise compares in bounds
  // Chains of positions whose first three bytes hash alike: the latest
  // position of each hash, and for each position the one before it on its
  // chain. Positions are window offsets; 0 ends a chain.
  uint16_t Head[kHashSize];
  uint16_t Prev[kWindowSize];
  unsigned Strstart = 0;
  unsigned Lookahead = 0;
  long BlockStart = 0;  // negative once the block's start slid out of the window
  unsigned MatchStart = 0;
  unsigned MatchLength = kMinMatch - 1;
  unsigned PrevMatch = 0;
  unsigned PrevLength = kMinMatch - 1;
  bool MatchAvailable = false;
  DeflateLevelParameters Params{};
  uint32_t HashMask = 0xFFFFFFFF;
  int Level = 5;
  // Bytes of input taken so far (for clearing what this input put in Head).
  uint64_t Consumed = 0;
  const CodeTables& Tables = Codes();

  // The current block
  uint8_t Literal[kEntries];    // literal, or match length - 3
  uint16_t Distance[kEntries];  // 0 for a literal, else the match distance
  unsigned Entries = 0;
  unsigned Matches = 0;
  uint32_t LiteralFreq[kLiteralCodes + 2];
  uint32_t DistanceFreq[kDistanceCodes];
  bool FirstBlock = true;
  TextJudgement Judged = TextJudgement::NotJudged;

  // Output
  ByteSink* Sink = nullptr;
  uint8_t Out[kOutputSize + 16];
  unsigned OutPos = 0;
  uint64_t BitBuffer = 0;
  unsigned BitCount = 0;
  uint64_t Written = 0;

  // Ready for a new input: a state is kept from one input to the next, so
  // that a backup of many small files does not pay for a fresh one (and
  // its cleared hash table) every time.
  void Start(ByteSource& in, ByteSink& out, const DeflateLevelParameters& params, int level, bool fresh) {
    if (fresh) {
      // Bytes past the input are read by the word-wise compares (their
      // result is cut to the input); they are never uninitialised.
      std::memset(Window, 0, sizeof(Window));
      std::memset(Head, 0, sizeof(Head));
    }
    Source = &in;
    Sink = &out;
    Params = params;
    HashMask = params.HashBytes == 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
    Level = level;
    InputEnded = false;
    Strstart = Lookahead = 0;
    BlockStart = 0;
    MatchStart = PrevMatch = 0;
    MatchLength = PrevLength = kMinMatch - 1;
    MatchAvailable = false;
    Consumed = 0;
    Entries = Matches = 0;
    std::memset(LiteralFreq, 0, sizeof(LiteralFreq));
    std::memset(DistanceFreq, 0, sizeof(DistanceFreq));
    FirstBlock = true;
    Judged = TextJudgement::NotJudged;
    OutPos = 0;
    BitBuffer = 0;
    BitCount = 0;
    Written = 0;
  }

  // Empties Head again after an input. A short input put few positions
  // there: each is found again by its hash, which costs far less than
  // clearing the whole table. Chains need no clearing: a walk starts at a
  // head and only ever reaches links written after it.
  void Finish() {
    if (Consumed >= kHashSize / 4) {
      std::memset(Head, 0, sizeof(Head));
      return;
    }
    for (unsigned p = 0; p + kMinMatch <= unsigned(Consumed); ++p) Head[HashAt(p)] = 0;
  }

  // ---- input ----
  static uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
  }
  static uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }

  // Positions are chained by their first four bytes (three at the levels
  // that search hardest): a chain of four-byte prefixes holds fewer
  // candidates that cannot match, so the walk reaches the good ones sooner.
  unsigned HashAt(unsigned pos) const {
    return ((Load32(Window + pos) & HashMask) * 0x9E3779B1u) >> (32 - kHashBits);
  }

  // Puts `pos` at the head of its chain; returns the previous head.
  unsigned Insert(unsigned pos) {
    const unsigned h = HashAt(pos);
    const unsigned head = Head[h];
    Prev[pos & kWindowMask] = uint16_t(head);
    Head[h] = uint16_t(pos);
    return head;
  }

  static void SlideTable(uint16_t* table, size_t n) {
    for (size_t i = 0; i < n; ++i) table[i] = uint16_t(table[i] >= kWindowSize ? table[i] - kWindowSize : 0);
  }

  void Slide() {
    std::memmove(Window, Window + kWindowSize, kWindowSize + kMaxMatch);
    MatchStart -= kWindowSize;
    PrevMatch = PrevMatch >= kWindowSize ? PrevMatch - kWindowSize : 0;
    Strstart -= kWindowSize;
    BlockStart -= long(kWindowSize);
    SlideTable(Head, kHashSize);
    SlideTable(Prev, kWindowSize);
  }

  void Fill() {
    do {
      if (Strstart >= kWindowSize + kMaxDistance) Slide();
      const unsigned room = 2 * kWindowSize - Lookahead - Strstart;
      if (InputEnded || room == 0) return;
      const size_t got = Source->Read(Window + Strstart + Lookahead, room);
      if (got == 0) {
        InputEnded = true;
        return;
      }
      Lookahead += unsigned(got);
      Consumed += got;
    } while (Lookahead < kMinLookahead);
  }

  // ---- match search ----
  // Bytes equal at `scan` and `match` from `len` on, up to a little past
  // kMaxMatch (the window's tail keeps the reads inside it).
  static unsigned MatchingBytes(const uint8_t* scan, const uint8_t* match, unsigned len) {
    for (;;) {
      uint64_t a, b;
      std::memcpy(&a, scan + len, 8);
      std::memcpy(&b, match + len, 8);
      const uint64_t diff = a ^ b;
      if (diff != 0) {
        if constexpr (std::endian::native == std::endian::little)
          return len + (unsigned(__builtin_ctzll(diff)) >> 3);
        else
          return len + (unsigned(__builtin_clzll(diff)) >> 3);
      }
      len += 8;
      if (len >= kMaxMatch) return len;
    }
  }

  // The longest match for the current position among the first candidates
  // of its chain (the level's chain length, a quarter of it after a good
  // previous match), the nearest one on equal lengths. `head` is the
  // chain's first candidate. The search ends early at a match of the
  // level's nice length: a longer search would rarely give more than it
  // costs.
  unsigned LongestMatch(unsigned head) {
    unsigned chain = Params.MaxChain;
    if (PrevLength >= Params.GoodLength) chain >>= 2;
    const unsigned limit = Strstart > kMaxDistance ? Strstart - kMaxDistance : 0;
    const uint8_t* scan = Window + Strstart;
    unsigned best = PrevLength;
    const unsigned cap = std::min<unsigned>(kMaxMatch, Lookahead);
    const unsigned nice = std::min<unsigned>(Params.NiceLength, cap);
    if (best >= nice) return best;
    // A longer match must have the current position's bytes at best - 1
    // and best, and its first two bytes (the hash alone does not promise
    // them).
    uint16_t scanEnd = Load16(scan + best - 1);
    const uint16_t scanStart = Load16(scan);
    unsigned candidate = head;
    do {
      const uint8_t* match = Window + candidate;
      if (Load16(match + best - 1) != scanEnd || Load16(match) != scanStart) continue;
      unsigned len = MatchingBytes(scan, match, 2);
      if (len > cap) len = cap;
      if (len > best) {
        MatchStart = candidate;
        best = len;
        if (len >= nice) break;
        scanEnd = Load16(scan + best - 1);
      }
    } while ((candidate = Prev[candidate & kWindowMask]) > limit && --chain != 0);
    return best;
  }

  // ---- block tallies ----
  bool TallyLiteral(uint8_t c) {
    Literal[Entries] = c;
    Distance[Entries] = 0;
    ++LiteralFreq[c];
    ++Entries;
    return BlockFull();
  }
  bool TallyMatch(unsigned distance, unsigned lengthMinus3) {
    Literal[Entries] = uint8_t(lengthMinus3);
    Distance[Entries] = uint16_t(distance);
    ++LiteralFreq[Tables.LengthCode[lengthMinus3] + 257];
    ++DistanceFreq[Tables.DistanceCodeOf(distance - 1)];
    ++Entries;
    ++Matches;
    return BlockFull();
  }
  bool BlockFull() {
    if (Level > 2 && (Entries & 0xFFF) == 0) {
      // Mostly literals and already well below the input size: a new block
      // with codes of its own will probably do better.
      uint64_t bits = uint64_t(Entries) * 8;
      for (unsigned d = 0; d < kDistanceCodes; ++d) bits += uint64_t(DistanceFreq[d]) * (5 + kDistanceExtra[d]);
      const uint64_t inputBytes = uint64_t(long(Strstart) - BlockStart);
      if (Matches < Entries / 2 && bits / 8 < inputBytes / 2) return true;
    }
    return Entries == kEntries - 1;
  }

  // ---- output ----
  void PutBits(uint32_t value, unsigned count) {
    BitBuffer |= uint64_t(value) << BitCount;
    BitCount += count;
    if (BitCount >= 32) {
      const uint32_t word = uint32_t(BitBuffer);
      Out[OutPos] = uint8_t(word);
      Out[OutPos + 1] = uint8_t(word >> 8);
      Out[OutPos + 2] = uint8_t(word >> 16);
      Out[OutPos + 3] = uint8_t(word >> 24);
      OutPos += 4;
      BitBuffer >>= 32;
      BitCount -= 32;
      if (OutPos >= kOutputSize) FlushOutput();
    }
  }
  void AlignToByte() {
    while (BitCount > 0) {
      Out[OutPos++] = uint8_t(BitBuffer);
      BitBuffer >>= 8;
      BitCount = BitCount > 8 ? BitCount - 8 : 0;
      if (OutPos >= kOutputSize) FlushOutput();
    }
    BitBuffer = 0;
  }
  void PutBytes(const uint8_t* p, size_t n) {  // only when byte-aligned
    while (n != 0) {
      const size_t k = std::min<size_t>(n, kOutputSize - OutPos);
      std::memcpy(Out + OutPos, p, k);
      OutPos += unsigned(k);
      p += k;
      n -= k;
      if (OutPos >= kOutputSize) FlushOutput();
    }
  }
  void FlushOutput() {
    if (OutPos == 0) return;
    Sink->Write(Out, OutPos);
    Written += OutPos;
    OutPos = 0;
  }

  // ---- blocks ----
  void JudgeText() {
    uint64_t binary = 0, text = 0;
    for (unsigned c = 0; c < 7; ++c) binary += LiteralFreq[c];
    for (unsigned c = 128; c < 256; ++c) binary += LiteralFreq[c];
    for (unsigned c = 7; c < 128; ++c) text += LiteralFreq[c];
    Judged = binary <= text / 4 ? TextJudgement::Text : TextJudgement::Binary;
  }

  void SendStored(const uint8_t* data, size_t count, bool last) {
    do {
      const size_t piece = std::min<size_t>(count, 65535);
      const bool final = last && piece == count;
      PutBits(final ? 1 : 0, 3);
      AlignToByte();
      const uint8_t lengths[4] = {uint8_t(piece), uint8_t(piece >> 8), uint8_t(~piece), uint8_t(~piece >> 8)};
      PutBytes(lengths, 4);
      PutBytes(data, piece);
      data += piece;
      count -= piece;
    } while (count != 0);
  }

  void SendEntries(const uint16_t* litCodes, const uint8_t* litLengths, const uint16_t* distCodes, const uint8_t* distLengths) {
    const auto& t = Tables;
    for (unsigned i = 0; i < Entries; ++i) {
      const unsigned d = Distance[i];
      if (d == 0) {
        const unsigned c = Literal[i];
        PutBits(litCodes[c], litLengths[c]);
        continue;
      }
      const unsigned lm3 = Literal[i];
      const unsigned lc = t.LengthCode[lm3];
      uint32_t bits = litCodes[lc + 257];
      unsigned n = litLengths[lc + 257];
      if (kLengthExtra[lc] != 0) {
        bits |= uint32_t(lm3 + 3 - kLengthBase[lc]) << n;
        n += kLengthExtra[lc];
      }
      PutBits(bits, n);
      const unsigned dc = t.DistanceCodeOf(d - 1);
      bits = distCodes[dc];
      n = distLengths[dc];
      if (kDistanceExtra[dc] != 0) {
        bits |= uint32_t(d - kDistanceBase[dc]) << n;
        n += kDistanceExtra[dc];
      }
      PutBits(bits, n);
    }
    PutBits(litCodes[kEndOfBlock], litLengths[kEndOfBlock]);
  }

  // Run-length form of the code lengths as the dynamic header sends them:
  // symbols 0-15, 16 (repeat previous 3-6), 17 (zeros 3-10), 18 (zeros 11-138).
  struct LengthRun {
    uint8_t Symbol;
    uint8_t Extra;
  };
  static unsigned EncodeLengths(const uint8_t* lengths, unsigned n, LengthRun* runs) {
    unsigned out = 0;
    for (unsigned i = 0; i < n;) {
      const uint8_t v = lengths[i];
      unsigned run = 1;
      while (i + run < n && lengths[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        while (run >= 11) {
          const unsigned k = std::min(run, 138u);
          runs[out++] = {18, uint8_t(k - 11)};
          run -= k;
        }
        if (run >= 3) {
          runs[out++] = {17, uint8_t(run - 3)};
          run = 0;
        }
        while (run--) runs[out++] = {0, 0};
      } else {
        runs[out++] = {v, 0};
        --run;
        while (run >= 3) {
          const unsigned k = std::min(run, 6u);
          runs[out++] = {16, uint8_t(k - 3)};
          run -= k;
        }
        while (run--) runs[out++] = {v, 0};
      }
    }
    return out;
  }

  void FlushBlock(bool last) {
    if (FirstBlock) {
      JudgeText();
      FirstBlock = false;
    }
    LiteralFreq[kEndOfBlock] = 1;
    uint8_t litLengths[kLiteralCodes], distLengths[kDistanceCodes];
    BuildLengths(LiteralFreq, kLiteralCodes, 15, litLengths);
    BuildLengths(DistanceFreq, kDistanceCodes, 15, distLengths);

    unsigned hlit = kLiteralCodes;
    while (hlit > 257 && litLengths[hlit - 1] == 0) --hlit;
    unsigned hdist = kDistanceCodes;
    while (hdist > 1 && distLengths[hdist - 1] == 0) --hdist;
    uint8_t all[kLiteralCodes + kDistanceCodes];
    std::memcpy(all, litLengths, hlit);
    std::memcpy(all + hlit, distLengths, hdist);
    LengthRun runs[kLiteralCodes + kDistanceCodes];
    const unsigned runCount = EncodeLengths(all, hlit + hdist, runs);
    uint32_t blFreq[kCodeLengthCodes] = {};
    for (unsigned i = 0; i < runCount; ++i) ++blFreq[runs[i].Symbol];
    uint8_t blLengths[kCodeLengthCodes];
    BuildLengths(blFreq, kCodeLengthCodes, 7, blLengths);
    unsigned hclen = kCodeLengthCodes;
    while (hclen > 4 && blLengths[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

    // Sizes in bits of the three forms.
    uint64_t dataDynamic = 0, dataFixed = 0;
    const auto& t = Tables;
    for (unsigned s = 0; s < kLiteralCodes; ++s) {
      const uint64_t f = LiteralFreq[s];
      if (f == 0) continue;
      const unsigned extra = s > 256 ? kLengthExtra[s - 257] : 0;
      dataDynamic += f * (litLengths[s] + extra);
      dataFixed += f * (t.FixedLiteralLength[s] + extra);
    }
    for (unsigned d = 0; d < kDistanceCodes; ++d) {
      const uint64_t f = DistanceFreq[d];
      dataDynamic += f * (distLengths[d] + kDistanceExtra[d]);
      dataFixed += f * (5 + kDistanceExtra[d]);
    }
    uint64_t header = 14 + 3 * uint64_t(hclen);
    for (unsigned i = 0; i < runCount; ++i) {
      const unsigned s = runs[i].Symbol;
      header += blLengths[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
    }
    const uint64_t dynamicBytes = (dataDynamic + header + 3 + 7) / 8;
    const uint64_t fixedBytes = (dataFixed + 3 + 7) / 8;
    const uint64_t best = std::min(dynamicBytes, fixedBytes);
    const long count = long(Strstart) - BlockStart;

    if (BlockStart >= 0 && uint64_t(count) + 4 <= best) {
      SendStored(Window + BlockStart, size_t(count), last);
    } else if (fixedBytes <= dynamicBytes) {
      PutBits(last ? 3 : 2, 3);
      uint16_t distCodes[kDistanceCodes];
      uint8_t fixedDist[kDistanceCodes];
      std::fill(std::begin(fixedDist), std::end(fixedDist), uint8_t(5));
      std::copy(std::begin(t.FixedDistanceCode), std::end(t.FixedDistanceCode), distCodes);
      SendEntries(t.FixedLiteralCode, t.FixedLiteralLength, distCodes, fixedDist);
    } else {
      PutBits(last ? 5 : 4, 3);
      PutBits(hlit - 257, 5);
      PutBits(hdist - 1, 5);
      PutBits(hclen - 4, 4);
      for (unsigned i = 0; i < hclen; ++i) PutBits(blLengths[kCodeLengthOrder[i]], 3);
      uint16_t blCodes[kCodeLengthCodes];
      CanonicalCodes(blLengths, kCodeLengthCodes, blCodes);
      for (unsigned i = 0; i < runCount; ++i) {
        const unsigned s = runs[i].Symbol;
        PutBits(blCodes[s], blLengths[s]);
        if (s >= 16) PutBits(runs[i].Extra, s == 16 ? 2 : s == 17 ? 3 : 7);
      }
      uint16_t litCodes[kLiteralCodes], distCodes[kDistanceCodes];
      CanonicalCodes(litLengths, kLiteralCodes, litCodes);
      CanonicalCodes(distLengths, kDistanceCodes, distCodes);
      SendEntries(litCodes, litLengths, distCodes, distLengths);
    }
    if (last) AlignToByte();

    std::memset(LiteralFreq, 0, sizeof(LiteralFreq));
    std::memset(DistanceFreq, 0, sizeof(DistanceFreq));
    Entries = 0;
    Matches = 0;
    BlockStart = long(Strstart);
  }

  // ---- the main loop: lazy evaluation of matches ----
  void Run() {
    Fill();
    while (Lookahead != 0) {
      unsigned head = 0;
      if (Lookahead >= kMinMatch) head = Insert(Strstart);
      PrevLength = MatchLength;
      PrevMatch = MatchStart;
      MatchLength = kMinMatch - 1;
      if (head != 0 && PrevLength < Params.MaxLazy && Strstart - head <= kMaxDistance) {
        MatchLength = LongestMatch(head);
        if (MatchLength == kMinMatch && Strstart - MatchStart > kTooFar) MatchLength = kMinMatch - 1;
      }
      if (PrevLength >= kMinMatch && MatchLength <= PrevLength) {
        // The match found at the previous position is at least as good:
        // take it and step over it.
        const unsigned lastInsert = Strstart + Lookahead - kMinMatch;
        const bool flush = TallyMatch(Strstart - 1 - PrevMatch, PrevLength - kMinMatch);
        Lookahead -= PrevLength - 1;
        for (unsigned k = PrevLength - 2; k != 0; --k)
          if (++Strstart <= lastInsert) Insert(Strstart);
        MatchAvailable = false;
        MatchLength = kMinMatch - 1;
        ++Strstart;
        if (flush) FlushBlock(false);
      } else {
        // The block must end right after the literal it took, before the
        // byte whose fate is still open.
        if (MatchAvailable && TallyLiteral(Window[Strstart - 1])) FlushBlock(false);
        MatchAvailable = true;
        ++Strstart;
        --Lookahead;
      }
      if (Lookahead < kMinLookahead) Fill();
    }
    if (MatchAvailable) TallyLiteral(Window[Strstart - 1]);
    FlushBlock(true);
    FlushOutput();
  }
};

DeflateEncoder::DeflateEncoder(int level) : Parameters(DeflateParametersOf(level)), Level(std::clamp(level, 1, 9)) {}

DeflateEncoder::~DeflateEncoder() = default;

uint64_t DeflateEncoder::Compress(ByteSource& in, ByteSink& out) {
  const bool fresh = !Kept;
  if (fresh) Kept.reset(new State);
  State& s = *Kept;
  s.Start(in, out, Parameters, Level, fresh);
  try {
    s.Run();
  } catch (...) {
    // Left half-way, its tables hold this input: the next one starts anew.
    Kept.reset();
    throw;
  }
  s.Finish();
  Judged = s.Judged;
  return s.Written;
}

}  // namespace stashwell
