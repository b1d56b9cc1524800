#include "stashwell/swlegacy.h"

#include <gtest/gtest.h>

#include "platform/crc32.h"
#include "stashwell/tests/swcodectestutil.h"

namespace stashwell {
namespace {

using codectest::BitWriter;
using codectest::DataDirectory;
using codectest::ReadFile;

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | uint32_t(Le16(b, at + 2)) << 16; }

// The first entry of an archive, found through its local header alone.
struct LocalEntry {
  uint16_t Flag = 0;
  uint16_t Method = 0;
  uint32_t Crc = 0;
  uint32_t UncompressedSize = 0;
  std::vector<uint8_t> Data;
};

LocalEntry FirstEntry(const std::vector<uint8_t>& zip) {
  if (Le32(zip, 0) != 0x04034B50) throw std::runtime_error("no local header");
  LocalEntry e;
  e.Flag = Le16(zip, 6);
  e.Method = Le16(zip, 8);
  e.Crc = Le32(zip, 14);
  const uint32_t compressed = Le32(zip, 18);
  e.UncompressedSize = Le32(zip, 22);
  const size_t start = 30 + Le16(zip, 26) + Le16(zip, 28);
  if (start + compressed > zip.size()) throw std::runtime_error("entry data outside the file");
  e.Data.assign(zip.begin() + long(start), zip.begin() + long(start + compressed));
  return e;
}

std::vector<uint8_t> Decompress(const LocalEntry& e, uint64_t limit) {
  MemorySource in(e.Data);
  MemorySink out;
  if (e.Method == 1)
    UnshrinkStream(in, out, limit);
  else if (e.Method >= 2 && e.Method <= 5)
    UnreduceStream(in, out, limit, e.Method - 1);
  else if (e.Method == 6)
    ExplodeStream(in, out, limit, (e.Flag & 2) != 0, (e.Flag & 4) != 0);
  else
    throw std::runtime_error("method");
  return out.Bytes;
}

class LegacyArchive : public testing::TestWithParam<const char*> {};

TEST_P(LegacyArchive, DecompressesToTheOriginalText) {
  const auto zip = ReadFile(DataDirectory() + "/legacy/" + GetParam());
  const auto expected = ReadFile(DataDirectory() + "/legacy/first.txt");
  const auto entry = FirstEntry(zip);
  const auto got = Decompress(entry, entry.UncompressedSize);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(platform::Crc32(got.data(), got.size()), entry.Crc);
}

TEST_P(LegacyArchive, StopsAtASmallerStatedSize) {
  const auto expected = ReadFile(DataDirectory() + "/legacy/first.txt");
  const auto got = Decompress(FirstEntry(ReadFile(DataDirectory() + "/legacy/" + GetParam())), 500);
  EXPECT_EQ(got, std::vector<uint8_t>(expected.begin(), expected.begin() + 500));
}

TEST_P(LegacyArchive, EndsCleanlyWhenTheDataIsCutShort) {
  auto entry = FirstEntry(ReadFile(DataDirectory() + "/legacy/" + GetParam()));
  const auto expected = ReadFile(DataDirectory() + "/legacy/first.txt");
  entry.Data.resize(entry.Data.size() / 2);
  const auto got = Decompress(entry, entry.UncompressedSize);
  // What was produced is a correct beginning; the size check catches the rest.
  ASSERT_LT(got.size(), expected.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

INSTANTIATE_TEST_SUITE_P(Methods, LegacyArchive, testing::Values("shrink.zip", "reduce.zip", "implode.zip"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

// Damaged streams that must be refused rather than decoded.
struct DamagedCase {
  const char* Name;
  int Method;  // 1 unshrink, 5 unreduce (factor 4), 6 explode (8 KB, 3 trees), 7 explode (4 KB, 2 trees)
  std::vector<uint8_t> (*Make)();
};

std::vector<uint8_t> Tree(unsigned values, unsigned length) {
  // `values` codes of `length` bits, in runs of at most 16.
  std::vector<uint8_t> runs;
  while (values != 0) {
    const unsigned k = std::min(values, 16u);
    runs.push_back(uint8_t((k - 1) << 4 | (length - 1)));
    values -= k;
  }
  runs.insert(runs.begin(), uint8_t(runs.size() - 1));
  return runs;
}

const DamagedCase kDamaged[] = {
    {"ExplodeTreeWithTooManyValues", 7,
     [] {
       auto t = Tree(80, 6);  // 80 values where 64 are expected
       return t;
     }},
    {"ExplodeOverSubscribedTree", 7,
     [] {
       auto t = Tree(64, 5);  // 64 codes of 5 bits do not fit
       auto d = Tree(64, 6);
       t.insert(t.end(), d.begin(), d.end());
       return t;
     }},
    {"ExplodeIncompleteTree", 7,
     [] {
       auto t = Tree(64, 7);  // half the code space unused
       auto d = Tree(64, 6);
       t.insert(t.end(), d.begin(), d.end());
       return t;
     }},
    {"UnshrinkUndefinedCode", 1, [] { return BitWriter().Put('a', 9).Put(300, 9).Bytes(); }},
    {"UnshrinkFirstCodeNotAByte", 1, [] { return BitWriter().Put(257, 9).Bytes(); }},
    {"UnshrinkUnknownControlCode", 1, [] { return BitWriter().Put('a', 9).Put(256, 9).Put(7, 9).Bytes(); }},
    {"UnshrinkCodesWiderThan13Bits", 1,
     [] {
       BitWriter w;
       w.Put('a', 9);
       unsigned width = 9;
       for (int i = 0; i < 5; ++i, ++width) w.Put(256, width).Put(1, width);
       return w.Bytes();
     }},
    {"UnreduceIndexOutsideFollowerSet", 5,
     [] {
       BitWriter w;
       for (int c = 255; c >= 0; --c) {
         if (c == 0) {
           w.Put(3, 6).Put('x', 8).Put('y', 8).Put('z', 8);  // three followers of byte 0
         } else {
           w.Put(0, 6);
         }
       }
       w.Put(0, 1).Put(3, 2);  // index 3 in a set of three
       return w.Bytes();
     }},
};

class DamagedLegacyStream : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLegacyStream, IsRefusedAsCorrupt) {
  const auto data = GetParam().Make();
  MemorySource in(data);
  MemorySink out;
  try {
    switch (GetParam().Method) {
      case 1:
        UnshrinkStream(in, out, 100000);
        break;
      case 5:
        UnreduceStream(in, out, 100000, 4);
        break;
      case 6:
        ExplodeStream(in, out, 100000, true, true);
        break;
      default:
        ExplodeStream(in, out, 100000, false, false);
        break;
    }
    FAIL() << "accepted";
  } catch (const CodecError& e) {
    EXPECT_EQ(e.Fault, CodecFault::Corrupt) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLegacyStream, testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Unshrink, CodeOfTheEntryBeingMadeRepeatsThePreviousString) {
  // 'a', then code 257, which is defined by this very step: "a" + "a".
  const auto data = BitWriter().Put('a', 9).Put(257, 9).Put(258, 9).Bytes();
  MemorySource in(data);
  MemorySink out;
  UnshrinkStream(in, out, 6);
  EXPECT_EQ(std::string(out.Bytes.begin(), out.Bytes.end()), "aaaaaa");
}

TEST(Unshrink, PartialClearingFreesOnlyLeavesAndReusesTheLowestCodes) {
  BitWriter w;
  // a b -> 257 = "ab"; 257 -> 258 = "ba"; c -> 259 = "abc"
  w.Put('a', 9).Put('b', 9).Put(257, 9).Put('c', 9);
  // Clear: 258 ("ba") and 259 ("abc") are leaves and are freed; 257 ("ab")
  // is the prefix of 259 and stays.
  w.Put(256, 9).Put(2, 9);
  // 'd' adds "cd" at 258, the lowest free code; then 257 and 258 decode.
  w.Put('d', 9).Put(257, 9).Put(258, 9);
  const auto data = w.Bytes();
  MemorySource in(data);
  MemorySink out;
  UnshrinkStream(in, out, 100);
  EXPECT_EQ(std::string(out.Bytes.begin(), out.Bytes.end()), "ababcdabcd");
}

TEST(Unshrink, UsingAFreedCodeIsRefused) {
  BitWriter w;
  w.Put('a', 9).Put('b', 9).Put(257, 9).Put('c', 9).Put(256, 9).Put(2, 9);
  w.Put(259, 9);  // 259 was freed and is not the next code to be made
  const auto data = w.Bytes();
  MemorySource in(data);
  MemorySink out;
  EXPECT_THROW(UnshrinkStream(in, out, 100), CodecError);
}

}  // namespace
}  // namespace stashwell
