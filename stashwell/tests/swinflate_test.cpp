#include "stashwell/swinflate.h"

#include <gtest/gtest.h>

#include "stashwell/tests/swcodectestutil.h"

namespace stashwell {
namespace {

using codectest::RandomBytes;
using codectest::TextBytes;
using codectest::ZlibDeflate;

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& packed, uint64_t limit = UINT64_MAX) {
  MemorySource in(packed);
  MemorySink out;
  const uint64_t n = InflateStream(in, out, limit);
  EXPECT_EQ(n, out.Bytes.size());
  return out.Bytes;
}

// Mixed data: text, a long run, random bytes and text again, so that one
// stream has stored, fixed and dynamic blocks and far matches.
std::vector<uint8_t> MixedBytes() {
  auto v = TextBytes(200000, 1);
  v.insert(v.end(), 70000, 'z');
  auto r = RandomBytes(90000, 2);
  v.insert(v.end(), r.begin(), r.end());
  auto t = TextBytes(150000, 1);  // repeats the start beyond the window
  v.insert(v.end(), t.begin(), t.end());
  return v;
}

struct ZlibCase {
  const char* Name;
  int Level;
  int Strategy;
};

class InflateAgreesWithZlib : public testing::TestWithParam<ZlibCase> {};

TEST_P(InflateAgreesWithZlib, OnMixedRandomAndTextData) {
  const auto original = MixedBytes();
  const auto packed = ZlibDeflate(original, GetParam().Level, GetParam().Strategy);
  EXPECT_EQ(Inflate(packed), original);
}

TEST_P(InflateAgreesWithZlib, OnSmallInputs) {
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(258), size_t(259), size_t(32768), size_t(32769)}) {
    const auto original = TextBytes(n, uint32_t(n));
    EXPECT_EQ(Inflate(ZlibDeflate(original, GetParam().Level, GetParam().Strategy)), original) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(LevelsAndStrategies, InflateAgreesWithZlib,
                         testing::Values(ZlibCase{"Stored", 0, Z_DEFAULT_STRATEGY}, ZlibCase{"Fast", 1, Z_DEFAULT_STRATEGY},
                                         ZlibCase{"Default", 6, Z_DEFAULT_STRATEGY}, ZlibCase{"Best", 9, Z_DEFAULT_STRATEGY},
                                         ZlibCase{"Filtered", 6, Z_FILTERED}, ZlibCase{"HuffmanOnly", 6, Z_HUFFMAN_ONLY},
                                         ZlibCase{"Rle", 6, Z_RLE}, ZlibCase{"Fixed", 6, Z_FIXED}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Inflate, StopsAtTheStatedSize) {
  const auto original = TextBytes(100000, 7);
  const auto packed = ZlibDeflate(original, 6);
  for (uint64_t limit : {uint64_t(0), uint64_t(1), uint64_t(40000), uint64_t(99999)}) {
    const auto got = Inflate(packed, limit);
    ASSERT_EQ(got.size(), limit);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin()));
  }
}

// Damaged deflate streams: each must end in CodecError with the fault named,
// never in a crash, a hang or output beyond what the data allows.
struct DamagedCase {
  const char* Name;
  CodecFault Fault;
  std::vector<uint8_t> (*Make)();
};

using codectest::BitWriter;

// A dynamic block header whose code-length code gives every one of the 19
// symbols `length` bits.
std::vector<uint8_t> DynamicHeaderWithCodeLengths(unsigned length) {
  BitWriter w;
  w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(15, 4);
  for (int i = 0; i < 19; ++i) w.Put(length, 3);
  w.Put(0, 32);
  return w.Bytes();
}

const DamagedCase kDamaged[] = {
    {"Truncated", CodecFault::Truncated,
     [] {
       auto packed = ZlibDeflate(TextBytes(50000, 3), 6);
       packed.resize(packed.size() / 2);
       return packed;
     }},
    {"EmptyInput", CodecFault::Truncated, [] { return std::vector<uint8_t>(); }},
    {"BadBlockType", CodecFault::Corrupt, [] { return BitWriter().Put(1, 1).Put(3, 2).Put(0, 16).Bytes(); }},
    {"StoredLengthWithoutItsComplement", CodecFault::Corrupt,
     [] { return std::vector<uint8_t>{0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}; }},
    {"OverSubscribedCodeLengthCode", CodecFault::Corrupt, [] { return DynamicHeaderWithCodeLengths(1); }},
    {"IncompleteCodeLengthCode", CodecFault::Corrupt, [] { return DynamicHeaderWithCodeLengths(7); }},
    {"TooManyLiteralLengthCodes", CodecFault::Corrupt,
     [] { return BitWriter().Put(1, 1).Put(2, 2).Put(30, 5).Put(0, 5).Put(0, 4).Put(0, 32).Bytes(); }},
    {"TooManyDistanceCodes", CodecFault::Corrupt,
     [] { return BitWriter().Put(1, 1).Put(2, 2).Put(0, 5).Put(30, 5).Put(0, 4).Put(0, 32).Bytes(); }},
    {"OverSubscribedLiteralCodes", CodecFault::Corrupt,
     [] {
       // Code-length code: symbols 1 and 2 with one bit each (complete).
       BitWriter w;
       w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(14, 4);  // 257 + 1 lengths, 18 code-length lengths
       const unsigned order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
       for (unsigned s : order) w.Put(s == 1 || s == 2 ? 1 : 0, 3);
       // Every literal/length gets length 1: far too many one-bit codes.
       for (int i = 0; i < 258; ++i) w.PutCode(0, 1);
       w.Put(0, 32);
       return w.Bytes();
     }},
    {"RepeatWithoutPreviousLength", CodecFault::Corrupt,
     [] {
       BitWriter w;
       w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(0, 4);  // 4 code-length lengths: 16 17 18 0
       w.Put(1, 3).Put(0, 3).Put(0, 3).Put(1, 3);            // symbols 16 and 0, one bit each
       w.PutCode(1, 1).Put(0, 2);                             // 16 first: nothing to repeat
       w.Put(0, 32);
       return w.Bytes();
     }},
    {"DistanceBeforeTheStart", CodecFault::Corrupt,
     [] {
       // Fixed block: literal 'a', then length 3 at distance 2 (only 1 byte exists).
       return BitWriter().Put(1, 1).Put(1, 2).PutCode(0x30 + 'a', 8).PutCode(1, 7).PutCode(1, 5).PutCode(0, 7).Bytes();
     }},
    {"FixedDistanceCode30", CodecFault::Corrupt,
     [] {
       return BitWriter().Put(1, 1).Put(1, 2).PutCode(0x30 + 'a', 8).PutCode(1, 7).PutCode(30, 5).PutCode(0, 7).Bytes();
     }},
    {"FixedLengthCode286", CodecFault::Corrupt,
     [] { return BitWriter().Put(1, 1).Put(1, 2).PutCode(0xC6, 8).Put(0, 16).Bytes(); }},
};

class DamagedDeflateStream : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedDeflateStream, IsRefusedWithItsFault) {
  const auto data = GetParam().Make();
  MemorySource in(data);
  MemorySink out;
  try {
    InflateStream(in, out, 1 << 20);
    FAIL() << "accepted";
  } catch (const CodecError& e) {
    EXPECT_EQ(e.Fault, GetParam().Fault) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDeflateStream, testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Inflate, AcceptsTheShapesTheFormatAllowsForOneOrNoDistanceCodes) {
  // Dynamic block: literals 'a' and end-of-block with one bit each, and
  // either no distance code or a single one-bit distance code.
  for (unsigned distanceLength : {0u, 1u}) {
    BitWriter w;
    w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(14, 4);
    const unsigned order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    // Code-length code: 0 -> "0", 1 -> "10", 18 -> "11".
    for (unsigned s : order) w.Put(s == 0 ? 1 : s == 1 || s == 18 ? 2 : 0, 3);
    auto zero = [&w] { w.PutCode(0, 1); };
    auto one = [&w] { w.PutCode(2, 2); };
    auto zeros = [&w](unsigned n) { w.PutCode(3, 2).Put(n - 11, 7); };
    zeros(97);   // 0..96
    one();       // 'a' = 97
    zeros(138);  // 98..235
    zeros(20);   // 236..255
    one();       // 256
    if (distanceLength == 1) one(); else zero();
    // 'a' 'a' end: 'a' is code 0, end-of-block code 1.
    w.PutCode(0, 1).PutCode(0, 1).PutCode(1, 1);
    const auto data = w.Bytes();
    MemorySource in(data);
    MemorySink out;
    InflateStream(in, out);
    EXPECT_EQ(std::string(out.Bytes.begin(), out.Bytes.end()), "aa") << distanceLength;
  }
}

}  // namespace
}  // namespace stashwell
