#pragma once
// The deflate compressor: LZ77 over a 32 KB window with hash chains and
// lazy matching, then each block sent stored, with the fixed codes or with
// Huffman codes of its own, whichever is smallest.

#include <cstdint>
#include <memory>

#include "stashwell/swcodecio.h"

namespace stashwell {

// How hard one level searches. Longer chains and later lazy cut-offs find
// longer matches at the cost of speed.
struct DeflateLevelParameters {
  uint16_t GoodLength;  // a previous match this long quarters the chain walk
  uint16_t MaxLazy;     // no lazy search after a match this long
  uint16_t NiceLength;  // a match this long ends the search
  uint16_t MaxChain;    // candidates looked at per search
  uint16_t HashBytes;   // 3 or 4: candidates share this many first bytes (mostly)
};

// The parameters of level 1 (fastest) to 9 (smallest output); other values
// are clamped to that range.
DeflateLevelParameters DeflateParametersOf(int level);

// What the first block's literals said about the data.
enum class TextJudgement : uint8_t { Binary = 0, Text = 1, NotJudged = 2 };

class DeflateEncoder {
public:
  explicit DeflateEncoder(int level);
  ~DeflateEncoder();
  DeflateEncoder(const DeflateEncoder&) = delete;
  DeflateEncoder& operator=(const DeflateEncoder&) = delete;

  // Compresses everything `in` gives (up to its end) into one complete
  // deflate stream written to `out`; returns the bytes written. The working
  // memory (about 300 KB) is made at the first call and kept for the next
  // ones, so that one encoder compresses many small inputs cheaply. Errors
  // of the source or the sink propagate unchanged (the encoder stays
  // usable).
  uint64_t Compress(ByteSource& in, ByteSink& out);

  // The judgement of the last Compress: text when few bytes of the first
  // block are control or 8-bit characters.
  TextJudgement Judgement() const { return Judged; }

private:
  struct State;
  std::unique_ptr<State> Kept;
  DeflateLevelParameters Parameters;
  int Level;
  TextJudgement Judged = TextJudgement::NotJudged;
};

}  // namespace stashwell
