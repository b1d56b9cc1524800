// The PPM coder through the engine's dispatch: stream header per level,
// round trips of text, binary and random data at every level, a model that
// fills up and restarts, damaged streams.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc32.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldppm.h"

namespace valdrin {
namespace {

std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the",   "engine", "stores",   "values",  "in",     "blocks", "of",
                                       "table", "index",  "record",   "field",   "cursor", "and",    "a",
                                       "BLOB",  "with",   "compress", "session", "query",  "order",  "by"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 13 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> Binary(size_t size) {
  // Records of little-endian counters and a few flag bytes, like pages.
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    const uint32_t rec = static_cast<uint32_t>(i / 16);
    const size_t k = i % 16;
    out[i] = k < 4 ? static_cast<uint8_t>(rec >> (8 * k)) : k < 8 ? static_cast<uint8_t>((rec * 7) >> (8 * (k - 4)))
                                                                  : static_cast<uint8_t>(k == 8 ? 0xFF : 0);
  }
  return out;
}

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, int level) {
  TVldHeapBuffer out;
  int64_t outSize = 0;
  if (!VldInternalCompressBuffer(acaPPM, level, in.data(), outSize, out, static_cast<int64_t>(in.size()))) return {};
  return std::vector<uint8_t>(out.get(), out.get() + outSize);
}

std::vector<uint8_t> Decompress(const std::vector<uint8_t>& packed, int64_t expected, bool* ok = nullptr) {
  TVldHeapBuffer out;
  int64_t outSize = expected;
  const bool done =
      VldInternalDecompressBuffer(acaPPM, packed.data(), static_cast<int64_t>(packed.size()), outSize, out);
  if (ok) *ok = done;
  if (!done) return {};
  return std::vector<uint8_t>(out.get(), out.get() + outSize);
}

uint32_t HeaderOf(const std::vector<uint8_t>& packed) {
  return uint32_t{packed[0]} | (uint32_t{packed[1]} << 8) | (uint32_t{packed[2]} << 16) |
         (uint32_t{packed[3]} << 24);
}

TEST(VldPpm, WritesTheHeaderOfOrderAndMemoryForEachLevel) {
  struct Case {
    int level;
    uint32_t header;
  };
  // (order - 1) | ((megabytes - 1) << 4) | 0x6000
  const Case cases[] = {{1, 0x6011}, {2, 0x6022}, {3, 0x6063}, {4, 0x60F4}, {5, 0x6156},
                        {6, 0x6187}, {7, 0x6279}, {8, 0x663C}, {9, 0x663F}};
  const std::vector<uint8_t> data = Text(1000, 1);
  for (const Case& c : cases) {
    const std::vector<uint8_t> packed = Compress(data, c.level);
    ASSERT_GE(packed.size(), 8u) << "level " << c.level;
    EXPECT_EQ(HeaderOf(packed), c.header) << "level " << c.level;
    EXPECT_EQ(PpmStreamHeader(PPM_MO[c.level], PPM_SA[c.level]), c.header);
  }
}

TEST(VldPpm, LevelZeroIsTheLowestLevelAndLevelsAboveNineAreRefused) {
  const std::vector<uint8_t> data = Text(100, 2);
  EXPECT_EQ(Compress(data, 0), Compress(data, 1));
  EXPECT_FALSE(Compress(data, 0).empty());
  EXPECT_TRUE(Compress(data, 10).empty());
}

TEST(VldPpm, RoundTripsTextBinaryAndRandomDataAtEveryLevel) {
  struct Kind {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Kind kinds[] = {{"text", Text(100000, 3)},
                       {"binary", Binary(80000)},
                       {"random", Random(40000, 4)},
                       {"zeros", std::vector<uint8_t>(60000, 0)}};
  for (int level = 1; level <= 9; ++level) {
    for (const Kind& k : kinds) {
      const std::vector<uint8_t> packed = Compress(k.data, level);
      ASSERT_FALSE(packed.empty()) << k.name << " level " << level;
      if (std::string(k.name) != "random") {
        EXPECT_LT(packed.size(), k.data.size() / 2) << k.name << " level " << level;
      }
      EXPECT_EQ(Decompress(packed, static_cast<int64_t>(k.data.size())), k.data) << k.name << " level " << level;
    }
  }
}

TEST(VldPpm, OneByteCompressesToHeaderEscapesAndFinalBytes) {
  const std::vector<uint8_t> one = {'x'};
  const std::vector<uint8_t> packed = Compress(one, 1);
  ASSERT_GE(packed.size(), 8u);
  EXPECT_LE(packed.size(), 16u);
  EXPECT_EQ(Decompress(packed, 1), one);
}

TEST(VldPpm, RoundTripsInputThatFillsTheModelAndRestartsIt) {
  // Far more distinct contexts than a 2 MB model holds: text with random
  // words and numbers, and a random tail, at level 1.
  std::vector<uint8_t> data = Text(1200000, 5);
  std::mt19937 rng(6);
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<uint8_t>('0' + rng() % 75);
  const std::vector<uint8_t> tail = Random(300000, 7);
  data.insert(data.end(), tail.begin(), tail.end());
  const std::vector<uint8_t> packed = Compress(data, 1);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(Decompress(packed, static_cast<int64_t>(data.size())), data);
}

TEST(VldPpm, OutputIsTheSameOnEveryRun) {
  const std::vector<uint8_t> data = Text(60000, 8);
  for (int level : {1, 5, 9}) {
    const std::vector<uint8_t> a = Compress(data, level);
    const std::vector<uint8_t> b = Compress(data, level);
    EXPECT_EQ(a, b) << "level " << level;
  }
  // Stored values carry these bytes: a change of the coder that changes
  // them makes existing values unreadable.
  const std::vector<uint8_t> packed = Compress(Text(20000, 9), 5);
  EXPECT_EQ(platform::Crc32(packed.data(), packed.size()), 0xFCC3D86Cu) << "size " << packed.size();
}

TEST(VldPpm, CallsOnSeveralThreadsShareNothing) {
  // Each call has its own model, so parallel calls give what serial ones do.
  const std::vector<uint8_t> a = Text(40000, 13), b = Binary(40000);
  const std::vector<uint8_t> serialA = Compress(a, 4), serialB = Compress(b, 4);
  std::vector<uint8_t> parallelA, parallelB;
  std::thread t1([&] { parallelA = Compress(a, 4); });
  std::thread t2([&] { parallelB = Compress(b, 4); });
  t1.join();
  t2.join();
  EXPECT_EQ(parallelA, serialA);
  EXPECT_EQ(parallelB, serialB);
}

// A thread keeps its model memory from one call to the next and clears what
// each model wrote. Whatever ran before on this thread (small and large
// models, a model that filled up and restarted, one large enough to be
// handed back to the system, a decoder stopped by a damaged stream), the
// next call must code exactly as a model on fresh memory: a new thread's.
TEST(VldPpm, AModelSetUpWhereOthersRanCodesAsAModelOnFreshMemory) {
  std::vector<uint8_t> restarting = Text(1200000, 31);
  std::mt19937 rng(32);
  for (size_t i = 0; i < restarting.size(); i += 7) restarting[i] = static_cast<uint8_t>('0' + rng() % 75);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    int Level;
    bool DamagedDecodeAfter;
  };
  const TCase cases[] = {
      {"one byte", {'x'}, 1, false},
      {"text", Text(50000, 33), 5, false},
      {"tiny after a larger model", {'a', 'b'}, 2, false},
      {"fills the model and restarts", restarting, 1, true},
      {"text after a restart", Text(30000, 34), 1, false},
      {"random, more than is kept", Random(1000000, 35), 3, false},
      {"binary after memory handed back", Binary(40000), 3, true},
      {"zeros", std::vector<uint8_t>(20000, 0), 9, false},
      {"one byte again", {'x'}, 1, false},
      {"text at the largest order", Text(20000, 36), 9, false},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> here = Compress(c.Data, c.Level);
    std::vector<uint8_t> fresh;
    std::thread([&] { fresh = Compress(c.Data, c.Level); }).join();
    ASSERT_FALSE(fresh.empty()) << c.Name;
    EXPECT_EQ(here, fresh) << c.Name;
    EXPECT_EQ(Decompress(here, static_cast<int64_t>(c.Data.size())), c.Data) << c.Name;
    if (c.DamagedDecodeAfter) {
      // A decoder that goes astray in the middle of the stream.
      std::vector<uint8_t> bad = here;
      for (size_t at = bad.size() / 3; at < bad.size(); at += 17) bad[at] ^= 0x5A;
      std::vector<uint8_t> out(c.Data.size());
      EXPECT_LE(DecompressBuffer(bad.data(), static_cast<int64_t>(bad.size()), out.data(),
                                 static_cast<int64_t>(out.size())),
                static_cast<int64_t>(out.size()))
          << c.Name;
    }
  }
}

TEST(VldPpm, StreamOfAnotherVariantDecompressesToNothing) {
  std::vector<uint8_t> packed = Compress(Text(500, 10), 3);
  packed[1] = static_cast<uint8_t>((packed[1] & 0x0F) | 0x50);  // variant 5
  bool ok = true;
  EXPECT_TRUE(Decompress(packed, 500, &ok).empty());
  EXPECT_FALSE(ok);
}

TEST(VldPpm, DamagedStreamsNeverWriteBeyondTheExpectedSize) {
  const std::vector<uint8_t> data = Text(5000, 11);
  const std::vector<uint8_t> packed = Compress(data, 2);
  ASSERT_FALSE(packed.empty());
  std::mt19937 rng(12);
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> bad = packed;
    const size_t at = 4 + rng() % (bad.size() - 4);
    bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (round % 3 == 0) bad.resize(4 + rng() % (bad.size() - 4));
    std::vector<uint8_t> out(data.size());
    const int64_t n = DecompressBuffer(bad.data(), static_cast<int64_t>(bad.size()), out.data(),
                                       static_cast<int64_t>(out.size()));
    EXPECT_LE(n, static_cast<int64_t>(out.size()));
  }
}

// A stream cut short fails instead of decoding the rest of its block from
// zeros: a value read from a damaged page must not come back whole-sized
// with made-up bytes, and garbage claiming a large block must not keep the
// decoder busy filling it.
TEST(VldPpm, AStreamCutShortFailsInsteadOfFillingItsBlockFromZeros) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    int Level;
  };
  const TCase cases[] = {{"random", Random(3000, 21), 2}, {"text", Text(3000, 22), 6}, {"binary", Binary(3000), 9}};
  for (const TCase& c : cases) {
    const std::vector<uint8_t> packed = Compress(c.Data, c.Level);
    ASSERT_GT(packed.size(), 16u) << c.Name;
    bool ok = false;
    EXPECT_EQ(Decompress(packed, static_cast<int64_t>(c.Data.size()), &ok), c.Data) << c.Name;
    EXPECT_TRUE(ok) << c.Name;
    // Cut by more than the slack of a few bytes that read as zeros.
    for (size_t cut = 4; cut + 8 <= packed.size(); cut += 1 + cut / 8) {
      std::vector<uint8_t> shorter(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<uint8_t> out(c.Data.size());
      const int64_t n = DecompressBuffer(shorter.data(), static_cast<int64_t>(shorter.size()), out.data(),
                                         static_cast<int64_t>(out.size()));
      EXPECT_LT(n, static_cast<int64_t>(out.size())) << c.Name << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace valdrin
