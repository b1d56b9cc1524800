#include "stashwell/swdeflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "stashwell/swinflate.h"
#include "stashwell/tests/swcodectestutil.h"

namespace stashwell {
namespace {

using codectest::RandomBytes;
using codectest::TextBytes;
using codectest::ZlibInflate;

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, int level, TextJudgement* judged = nullptr) {
  MemorySource in(data);
  MemorySink out;
  DeflateEncoder encoder(level);
  const uint64_t n = encoder.Compress(in, out);
  EXPECT_EQ(n, out.Bytes.size());
  if (judged) *judged = encoder.Judgement();
  return out.Bytes;
}

struct Sample {
  const char* Name;
  std::vector<uint8_t> (*Make)();
};

const Sample kSamples[] = {
    {"Empty", [] { return std::vector<uint8_t>(); }},
    {"OneByte", [] { return std::vector<uint8_t>{'x'}; }},
    {"RepeatedByte", [] { return std::vector<uint8_t>(300000, 0xAB); }},
    {"RepeatedPhrase",
     [] {
       std::vector<uint8_t> v;
       const std::string s = "backup of the archive disk; ";
       while (v.size() < 200000) v.insert(v.end(), s.begin(), s.end());
       return v;
     }},
    {"Incompressible", [] { return RandomBytes(150000, 3); }},
    {"Text", [] { return TextBytes(120000, 4); }},
    {"MixedOverOneMegabyte",
     [] {
       auto v = TextBytes(700000, 5);
       auto r = RandomBytes(200000, 6);
       v.insert(v.end(), r.begin(), r.end());
       v.insert(v.end(), 100000, 0);
       auto t = TextBytes(300000, 5);
       v.insert(v.end(), t.begin(), t.end());
       return v;
     }},
};

class DeflateOutputIsInflatedByZlib : public testing::TestWithParam<int> {};

TEST_P(DeflateOutputIsInflatedByZlib, ToTheOriginalForEverySample) {
  for (const auto& sample : kSamples) {
    const auto original = sample.Make();
    const auto packed = Deflate(original, GetParam());
    EXPECT_EQ(ZlibInflate(packed), original) << sample.Name;
    // Our own inflate reads it too.
    MemorySource in(packed);
    MemorySink out;
    InflateStream(in, out);
    EXPECT_EQ(out.Bytes, original) << sample.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, DeflateOutputIsInflatedByZlib, testing::Range(1, 10));

TEST(Deflate, EmptyInputIsOneFinalFixedBlock) {
  // 3 header bits (final, fixed) and the 7-bit end-of-block code 0000000.
  EXPECT_EQ(Deflate({}, 5), (std::vector<uint8_t>{0x03, 0x00}));
}

TEST(Deflate, IncompressibleDataGrowsOnlyByStoredBlockHeaders) {
  const auto original = RandomBytes(200000, 9);
  const auto packed = Deflate(original, 9);
  EXPECT_LE(packed.size(), original.size() + original.size() / 1000 + 16);
}

TEST(Deflate, LongRunsOfOneByteBecomeMaximalMatches) {
  const auto packed = Deflate(std::vector<uint8_t>(70000, 'a'), 5);
  // 70000 bytes are about 271 matches of 258 bytes at distance 1.
  EXPECT_LT(packed.size(), 200u);
}

TEST(Deflate, JudgesTextAndBinary) {
  TextJudgement judged;
  Deflate(TextBytes(5000, 1), 5, &judged);
  EXPECT_EQ(judged, TextJudgement::Text);
  Deflate(RandomBytes(5000, 1), 5, &judged);
  EXPECT_EQ(judged, TextJudgement::Binary);
}

// One encoder compresses one input after another with the tables of the
// last: what each input gives must not depend on what came before it.
TEST(Deflate, AKeptEncoderGivesWhatAFreshOneGives) {
  const std::vector<std::vector<uint8_t>> inputs = {TextBytes(300, 1), TextBytes(100000, 2), RandomBytes(5000, 3),
                                                    {}, TextBytes(300, 1), TextBytes(7000, 4)};
  for (int level : {1, 5, 9}) {
    DeflateEncoder kept(level);
    for (const auto& input : inputs) {
      MemorySource in(input);
      MemorySink out;
      kept.Compress(in, out);
      EXPECT_EQ(out.Bytes, Deflate(input, level)) << "level " << level << ", " << input.size() << " bytes";
    }
  }
}

TEST(Deflate, HigherLevelsDoNotCompressWorse) {
  const auto data = TextBytes(300000, 11);
  EXPECT_LE(Deflate(data, 9).size(), Deflate(data, 5).size());
  EXPECT_LE(Deflate(data, 5).size(), Deflate(data, 1).size());
}

// At level 9 both search alike (chains of 4096, lazy matching up to 258), so
// a search that overlooked candidates would show as output larger than
// zlib's; at level 5, the backups' level, ours searches differently (chains
// of four-byte prefixes, a longer nice length) and must still be no larger.
// The samples are long enough for the window to slide many times.
TEST(Deflate, OutputIsNoLargerThanZlibsAtTheSameLevel) {
  std::vector<uint8_t> lines;
  static const char* kLines[] = {"  for (unsigned i = 0; i < count; ++i) {\n", "    total += table[i & mask];\n", "  }\n",
                                 "  return Result(value, ", "// Keeps the last 32 KB.\n"};
  std::mt19937 rng(21);
  while (lines.size() < 400000) {
    const std::string l = kLines[rng() % 5] + std::to_string(rng() % 500) + ";\n";
    lines.insert(lines.end(), l.begin(), l.end());
  }
  struct Case {
    const char* Name;
    std::vector<uint8_t> Data;
    int Level;
    double MaxRatio;
  };
  const Case cases[] = {
      {"text", TextBytes(600000, 17), 9, 1.001}, {"lines", lines, 9, 1.001},
      {"text", TextBytes(600000, 17), 5, 1.0},   {"lines", lines, 5, 1.0},
  };
  for (const auto& c : cases) {
    const double ours = double(Deflate(c.Data, c.Level).size());
    const double zlib = double(codectest::ZlibDeflate(c.Data, c.Level).size());
    EXPECT_LE(ours / zlib, c.MaxRatio) << c.Name << " at level " << c.Level << ": " << ours << " against " << zlib;
  }
}

// A match reaches back at most 32506 bytes (the window less the room kept
// for the look-ahead): a block of random bytes repeated at exactly that
// distance is found again, one byte farther is not.
TEST(Deflate, MatchesReachBackExactlyToTheLimit) {
  struct Case {
    size_t Distance;
    bool Found;
  };
  for (const Case c : {Case{1000, true}, Case{32506, true}, Case{32507, false}}) {
    auto data = RandomBytes(c.Distance, 23);
    for (size_t i = 0; i < 20000; ++i) data.push_back(data[i]);  // repeats with period Distance
    for (int level : {1, 5, 9}) {
      const size_t packed = Deflate(data, level).size();
      if (c.Found)
        EXPECT_LT(packed, c.Distance + 1000) << c.Distance << " at level " << level;
      else
        EXPECT_GT(packed, data.size()) << c.Distance << " at level " << level;
    }
  }
}

}  // namespace
}  // namespace stashwell
