// Compressed BLOB values: block layout, appending, cutting, reading across
// blocks, damaged values, the compression dispatch and CRC, and blocks read
// and written by independent zlib and bzip2 tools.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc32.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldbzip2.h"
#include "valdrin/foundation/vldcodecmemory.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldzlib.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

// A 64-bit constant, so sums such as kMiB + 4 can be compared directly with stream sizes and
// positions. It also equals the block size chosen for levels 4 to 6, which the tests at level 5
// build on.
constexpr int64_t kMiB = 1048576;

// The same size and seed give the same bytes on each platform: the sequence of mt19937 is fixed by
// the C++ standard, and the remainder is used in place of a library distribution, whose results
// may differ. The final resize cuts the last record short.
std::vector<uint8_t> Data(size_t size, uint32_t seed = 1) {
  // Compressible but not trivial: words with random numbers.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string piece = "record " + std::to_string(rng() % 5000) + " value " + std::to_string(rng() % 97) + ";";
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.resize(size);
  return out;
}

// The buffer shrinks to the count that Read reports, so a short read shows in the size of the
// result. The position afterwards is where the read ended.
std::vector<uint8_t> ReadRange(TVldStream& s, int64_t from, int64_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(count));
  s.Seek(from, soFromBeginning);
  out.resize(static_cast<size_t>(s.Read(out.data(), count)));
  return out;
}

// Reads in one call from position 0 for the size the stream reports, so for a compressed value it
// runs through the blocks in order and checks the reported size as well.
std::vector<uint8_t> Bytes(TVldStream& s) {
  const int64_t size = s.GetSize();
  std::vector<uint8_t> out(static_cast<size_t>(size));
  s.SetPosition(0);
  if (size > 0) s.Read(out.data(), size);
  return out;
}

// A block size of 0 leaves the choice to the stream, which takes it from the level when it creates
// the value. The block count and uncompressed size keep their defaults and are filled in by
// writing, or by the test that builds its own blocks.
TVldBLOBDescriptor NewDescriptor(uint8_t algorithm, uint8_t level, int32_t blockSize = 0, int64_t start = 0) {
  TVldBLOBDescriptor d;
  d.CompressionAlgorithm = algorithm;
  d.CompressionLevel = level;
  d.BlockSize = blockSize;
  d.StartPosition = start;
  return d;
}

// A value written in one go into its own base stream.
struct StoredValue {
  // Streams from Open keep a pointer to this member, so the object has to outlive them and must
  // stay where it is.
  TVldMemoryStream Base;
  TVldBLOBDescriptor Descriptor;
  std::vector<uint8_t> Content;

  StoredValue(uint8_t algorithm, uint8_t level, int32_t blockSize, std::vector<uint8_t> content, int64_t start = 0)
      : Content(std::move(content)) {
    // The leading 0xEE bytes let a test see whether a value that starts later in the base stream
    // touches what lies in front of it.
    if (start > 0) {
      const std::vector<uint8_t> lead(static_cast<size_t>(start), 0xEE);
      Base.Write(lead.data(), start);
    }
    TVldCompressedBLOBStream s(&Base, false, true, NewDescriptor(algorithm, level, blockSize, start));
    EXPECT_EQ(s.Write(Content.data(), static_cast<int64_t>(Content.size())), static_cast<int64_t>(Content.size()));
    // The descriptor is taken after the write, because writing changes its block count and sizes.
    // Without these final numbers the value could not be opened again.
    Descriptor = s.GetDescriptor();
  }
  // Gives each caller a stream of its own with the headers read anew. Damage done to the base
  // stream after one call is therefore seen by the next.
  std::unique_ptr<TVldCompressedBLOBStream> Open(bool acceptTruncated = false) {
    return std::make_unique<TVldCompressedBLOBStream>(&Base, acceptTruncated, false, Descriptor);
  }
  // Points straight into the memory of the base stream, so tests can damage single bytes. Fetch it
  // again after a write, since growing may move the memory.
  uint8_t* Raw() { return static_cast<uint8_t*>(Base.GetMemory()); }
};

TEST(VldBlobStream, NewValueGetsTheBlockSizeOfItsLevelAndWholeBlocks) {
  const std::vector<uint8_t> data = Data(2 * kMiB + kMiB / 2);
  StoredValue v(acaZLIB, 5, 0, data);
  // 2.5 MiB at level 5 with no block size given: the level selects 1 MiB, so the data takes two
  // full blocks and one of half the size.
  EXPECT_EQ(v.Descriptor.BlockSize, kMiB);
  EXPECT_EQ(v.Descriptor.BlockCount, 3);
  EXPECT_EQ(v.Descriptor.UncompressedSize, static_cast<int64_t>(data.size()));
  auto s = v.Open();
  const auto& h = s->GetBlockHeaders();
  ASSERT_EQ(h.GetCount(), 3);
  const int32_t sizes[] = {int32_t{kMiB}, int32_t{kMiB}, int32_t{kMiB / 2}};
  int64_t position = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h.Headers[i].UncompressedSize, sizes[i]);
    // The offset counts from the start of this block's header: 20 header bytes plus the compressed
    // data. Adding the offsets up gives each block's position, and the last block carries one too,
    // so the sum also equals the size of the base stream.
    EXPECT_EQ(h.Headers[i].NextBlockOffset, h.Headers[i].CompressedSize + 20);
    EXPECT_EQ(h.Positions[i], position);
    position += h.Headers[i].NextBlockOffset;
  }
  EXPECT_EQ(v.Base.GetSize(), position);
  EXPECT_EQ(Bytes(*s), data);
  EXPECT_GT(s->GetCompressionRate(), 50.0);
}

TEST(VldBlobStream, BlockSizeByLevel) {
  const struct {
    // Levels 1 to 3, 4 to 6 and 7 to 9 each share a size, and the cases sit on the edges of these
    // ranges. Level 0 has a smaller size of its own.
    int32_t level, size;
  } cases[] = {{0, 102400}, {1, 524288}, {3, 524288}, {4, 1048576}, {6, 1048576}, {7, 1572864}, {9, 1572864}};
  for (const auto& c : cases) EXPECT_EQ(InternalGetBlockSize(c.level), c.size) << c.level;
}

TEST(VldBlobStream, AppendingToAPartialLastBlockRewritesItInPlace) {
  const std::vector<uint8_t> data = Data(kMiB + 4);
  StoredValue v(acaZLIB, 5, 0, data);
  auto s = v.Open();
  // Noted before the write, because the same header list is updated by it.
  const int64_t block1 = s->GetBlockHeaders().Positions[1];
  const std::vector<uint8_t> more = Data(10, 2);
  s->Seek(0, soFromEnd);
  EXPECT_EQ(s->Write(more.data(), 10), 10);
  ASSERT_EQ(s->GetBlockHeaders().GetCount(), 2);
  // The last block held 4 bytes, and 4 + 10 = 14 still fits into it. It is compressed again at its
  // old position, so the block count stays 2.
  EXPECT_EQ(s->GetBlockHeaders().Headers[1].UncompressedSize, 14);
  EXPECT_EQ(s->GetBlockHeaders().Positions[1], block1);
  EXPECT_EQ(s->GetDescriptor().UncompressedSize, kMiB + 14);
  EXPECT_EQ(s->GetDescriptor().BlockCount, 2);
  std::vector<uint8_t> expected = data;
  expected.insert(expected.end(), more.begin(), more.end());
  // Uses the descriptor of the writing stream, since the one kept in v still describes the value
  // before the append.
  auto reopened = std::make_unique<TVldCompressedBLOBStream>(&v.Base, false, false, s->GetDescriptor());
  EXPECT_EQ(Bytes(*reopened), expected);
}

TEST(VldBlobStream, OneReadSpansTwoBlocks) {
  const std::vector<uint8_t> data = Data(kMiB + 4);
  StoredValue v(acaZLIB, 5, 0, data);
  auto s = v.Open();
  // Starts 6 bytes before the block boundary and asks for 100. It gets 6 bytes from the first
  // block and the 4 that the second holds, so a short count means the end of the value and not the
  // end of a block.
  EXPECT_EQ(ReadRange(*s, kMiB - 6, 100), std::vector<uint8_t>(data.end() - 10, data.end()));
  EXPECT_EQ(s->GetPosition(), kMiB + 4);
  EXPECT_EQ(ReadRange(*s, kMiB + 4, 100).size(), 0u);
  // A range that starts before the value gives no bytes and raises nothing.
  EXPECT_EQ(ReadRange(*s, -1, 100).size(), 0u);
}

TEST(VldBlobStream, WritingInsideACompressedValueRaisesInsteadOfDoingNothing) {
  StoredValue v(acaZLIB, 5, 0, Data(100));
  auto s = v.Open();
  s->Seek(5, soFromBeginning);
  const uint8_t bytes[3] = {1, 2, 3};
  // Compressed data cannot be changed in the middle without rewriting what follows, so a position
  // before the end is refused. Writing no bytes is accepted at the same position, and the content
  // stays as it was.
  EXPECT_EQ(CodeOf([&] { s->Write(bytes, 3); }), 10109);
  EXPECT_EQ(s->Write(bytes, 0), 0);
  EXPECT_EQ(Bytes(*s), v.Content);
}

TEST(VldBlobStream, WritingPastTheEndFillsTheGapWithZeros) {
  const std::vector<uint8_t> data = Data(100);
  StoredValue v(acaZLIB, 5, 64, data);
  auto s = v.Open();
  // The position may lie beyond the end. With blocks of 64, the 100 bytes fill one block and 36
  // bytes of a second, and the write at 150 has to bridge 50 bytes first.
  s->Seek(150, soFromBeginning);
  const std::vector<uint8_t> more = Data(10, 3);
  EXPECT_EQ(s->Write(more.data(), 10), 10);
  std::vector<uint8_t> expected = data;
  expected.resize(150, 0);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(s->GetSize(), 160);
  EXPECT_EQ(Bytes(*s), expected);
  // The final 160 bytes fill 64 + 64 + 32. The zeros go into the partial block and on into a new
  // one, just as written data would.
  EXPECT_EQ(s->GetDescriptor().BlockCount, 3);
}

TEST(VldBlobStream, CuttingInsideABlockRewritesItAndCutsTheBaseStream) {
  const std::vector<uint8_t> data = Data(kMiB + 4);
  StoredValue v(acaZLIB, 5, 0, data);
  auto s = v.Open();
  // Two bytes remain from a full block, so the first block must be compressed again with them and
  // the second is dropped. The base stream then ends right after the new, shorter block.
  s->SetSize(2);
  ASSERT_EQ(s->GetBlockHeaders().GetCount(), 1);
  EXPECT_EQ(s->GetBlockHeaders().Headers[0].UncompressedSize, 2);
  EXPECT_EQ(v.Base.GetSize(), 20 + s->GetBlockHeaders().Headers[0].CompressedSize);
  EXPECT_EQ(s->GetDescriptor().UncompressedSize, 2);
  // Reading through a fresh stream shows that the shortened block was written to the base and not
  // just kept in memory.
  auto reopened = std::make_unique<TVldCompressedBLOBStream>(&v.Base, false, false, s->GetDescriptor());
  EXPECT_EQ(Bytes(*reopened), std::vector<uint8_t>(data.begin(), data.begin() + 2));
}

TEST(VldBlobStream, CuttingAtABlockBoundaryDropsBlocksAndLeavesTheBase) {
  const std::vector<uint8_t> data = Data(kMiB + 4);
  StoredValue v(acaZLIB, 5, 0, data);
  const int64_t baseSize = v.Base.GetSize();
  auto s = v.Open();
  // Puts the position behind the coming cut, to show that it is pulled back to the new end.
  s->Seek(0, soFromEnd);
  // The cut falls on a block boundary, so nothing is compressed again. The second block leaves the
  // header list while its bytes stay in the base stream, which is why the size of the base cannot
  // tell where the value ends.
  s->SetSize(kMiB);
  EXPECT_EQ(s->GetBlockHeaders().GetCount(), 1);
  EXPECT_EQ(v.Base.GetSize(), baseSize);
  EXPECT_EQ(s->GetPosition(), kMiB);
  EXPECT_EQ(Bytes(*s), std::vector<uint8_t>(data.begin(), data.begin() + kMiB));
  // And growing again writes zeros behind.
  s->SetSize(kMiB + 3);
  // Ten bytes are asked for and three come back, all zero. The dropped block's old bytes, still
  // behind the first block in the base, do not show through.
  EXPECT_EQ(ReadRange(*s, kMiB, 10), std::vector<uint8_t>(3, 0));
}

TEST(VldBlobStream, EveryAlgorithmRoundTripsThroughTheStream) {
  const struct {
    uint8_t algorithm, level;
  } cases[] = {{acaZLIB, 0}, {acaZLIB, 1}, {acaZLIB, 9}, {acaBZIP, 1}, {acaBZIP, 9}, {acaPPM, 1}, {acaPPM, 6}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> data = Data(300000, c.level + 10);
    // 300000 bytes in blocks of 120000 give two full blocks and one of 60000. The start at 33 puts
    // the headers at an uneven address, so fields cannot be assumed to be aligned.
    StoredValue v(c.algorithm, c.level, 120000, data, 33);
    EXPECT_EQ(v.Descriptor.BlockCount, 3);
    auto s = v.Open();
    EXPECT_EQ(Bytes(*s), data) << int{c.algorithm} << "/" << int{c.level};
    // The bytes in front of the value are left alone.
    EXPECT_EQ(v.Raw()[0], 0xEE);
    EXPECT_EQ(v.Raw()[32], 0xEE);
  }
}

// Values of many tiny blocks: each block sets up a coder of its own, in the
// memory the last block's coder gave back. The stored bytes are those a
// coder on fresh memory (a new thread's) writes. Values of different
// algorithms and levels read in turn a byte at a time switch the coder with
// every block.
TEST(VldBlobStream, ValuesOfThousandsOfTinyBlocksReadBackWhole) {
  const struct {
    uint8_t algorithm, level;
    int32_t blockSize;
    size_t size;
  } cases[] = {{acaPPM, 1, 1, 2700}, {acaPPM, 3, 2, 3001}, {acaPPM, 2, 7, 5000}, {acaZLIB, 6, 1, 2000},
               {acaZLIB, 9, 3, 2500},  {acaBZIP, 1, 1, 1500}, {acaBZIP, 9, 5, 2000}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.algorithm) + "/" + std::to_string(c.level) + "/" +
                             std::to_string(c.blockSize);
    const std::vector<uint8_t> data = Data(c.size, c.level + 40u);
    StoredValue v(c.algorithm, c.level, c.blockSize, data);
    // Division rounded up: 3001 bytes in blocks of 2 give (3001 + 2 - 1) / 2 = 1501 blocks, the
    // last one holding a single byte.
    EXPECT_EQ(v.Descriptor.BlockCount, static_cast<int64_t>((c.size + c.blockSize - 1) / c.blockSize)) << name;
    std::vector<uint8_t> fresh;
    // A new thread starts without memory left over from earlier coders, so its output serves as
    // the reference. The join has to come before fresh is read, since the lambda fills it by
    // reference.
    std::thread([&] {
      StoredValue f(c.algorithm, c.level, c.blockSize, data);
      fresh.assign(f.Raw(), f.Raw() + f.Base.GetSize());
    }).join();
    EXPECT_EQ(std::vector<uint8_t>(v.Raw(), v.Raw() + v.Base.GetSize()), fresh) << name;
    auto s = v.Open();
    EXPECT_EQ(Bytes(*s), data) << name;
    // After the full read the stream stands at the end, so this jumps back to a block in the
    // middle and checks that reading does not depend on going forward from the start.
    EXPECT_EQ(ReadRange(*s, static_cast<int64_t>(c.size) / 2, 100),
              std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(c.size / 2),
                                   data.begin() + static_cast<std::ptrdiff_t>(c.size / 2 + 100)))
        << name;
  }
  const std::vector<uint8_t> a = Data(1200, 50), b = Data(1200, 51), z = Data(1200, 52), y = Data(1200, 53);
  StoredValue va(acaPPM, 1, 1, a), vb(acaPPM, 3, 3, b), vz(acaZLIB, 9, 2, z), vy(acaBZIP, 2, 4, y);
  auto sa = va.Open();
  auto sb = vb.Open();
  auto sz = vz.Open();
  auto sy = vy.Open();
  std::vector<uint8_t> backA(a.size()), backB(b.size()), backZ(z.size()), backY(y.size());
  // Four values are read in step, with block sizes of 1, 3, 2 and 4. State that one coder leaves
  // behind would show up as wrong bytes in another stream. The asserts stop at the first bad byte
  // instead of reporting each one after it.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(sa->Read(&backA[i], 1), 1) << i;
    ASSERT_EQ(sb->Read(&backB[i], 1), 1) << i;
    ASSERT_EQ(sz->Read(&backZ[i], 1), 1) << i;
    ASSERT_EQ(sy->Read(&backY[i], 1), 1) << i;
  }
  EXPECT_EQ(backA, a);
  EXPECT_EQ(backB, b);
  EXPECT_EQ(backZ, z);
  EXPECT_EQ(backY, y);
}

// The coders' state blocks come back for requests of their size: zlib's
// coder counts on zeros where it asks for them, whatever the block held.
TEST(VldCodecMemory, ABlockGivenBackComesAgainAsZerosWhenZerosAreAsked) {
  for (const size_t size : {size_t{1}, size_t{5816}, size_t{65536}, size_t{3600000}}) {
    for (int round = 0; round < 3; ++round) {
      // Rounds 0 and 2 ask for zeros and round 1 does not, so the middle round can take and dirty
      // a block without its being cleared.
      auto* p = static_cast<uint8_t*>(CodecAllocate(size, round != 1));
      ASSERT_NE(p, nullptr) << size;
      if (round != 1) {
        EXPECT_EQ(std::count(p, p + size, uint8_t{0}), static_cast<std::ptrdiff_t>(size)) << size << " " << round;
      }
      // Dirties the whole block before giving it back. The zeros in the last round must then come
      // from clearing and not from memory that was still untouched.
      std::memset(p, 0xA5, size);
      CodecFree(p);
    }
  }
  // Giving back a null pointer is allowed and does nothing, as with free.
  CodecFree(nullptr);
}

TEST(VldBlobStream, BzipAtLevelZeroWritesWithTheSmallestBlock) {
  const std::vector<uint8_t> data = Data(250000);
  StoredValue v(acaBZIP, 0, 0, data);
  // Level 0 selects blocks of 102400 bytes, so 250000 bytes take two full blocks and a partial
  // one. Since bzip2 itself has no level 0, the value has to be written with its lowest real
  // level.
  EXPECT_EQ(v.Descriptor.BlockSize, 102400);
  EXPECT_EQ(v.Descriptor.BlockCount, 3);
  auto s = v.Open();
  EXPECT_EQ(Bytes(*s), data);
}

TEST(VldBlobStream, ReadingInSmallPiecesDecompressesEachBlockOnce) {
  const std::vector<uint8_t> data = Data(700000);
  StoredValue v(acaZLIB, 2, 200000, data);
  auto s = v.Open();
  std::vector<uint8_t> back;
  std::vector<uint8_t> piece(4096);
  int64_t n;
  while ((n = s->Read(piece.data(), 4096)) > 0) back.insert(back.end(), piece.begin(), piece.begin() + n);
  EXPECT_EQ(back, data);
  // 700000 bytes in blocks of 200000 make four blocks. The pieces of 4096 do not divide a block
  // evenly, so some span two, and the count stays at 4 only if the current block is kept between
  // reads.
  EXPECT_EQ(s->GetBlocksDecompressed(), 4);
}

TEST(VldBlobStream, DescriptorAndBlockHeaderHaveTheirStoredLayout) {
  TVldBLOBDescriptor d;
  d.BlockSize = 0x01020304;
  d.BlockCount = 0x1112131415161718;
  d.UncompressedSize = 0x2122232425262728;
  d.StartPosition = 0x3132333435363738;
  d.CompressionAlgorithm = acaPPM;
  d.CompressionLevel = 9;
  uint8_t raw[32];
  // Filled with a pattern first, so the two zero bytes at the end must have been written and were
  // not simply there already.
  std::memset(raw, 0xAA, sizeof raw);
  WriteBLOBDescriptor(d, raw);
  // Low byte first without padding: block size at 0, block count at 4, uncompressed size at 12,
  // start position at 20, algorithm at 28 and level at 29. Two zero bytes fill up the 32.
  const uint8_t expected[32] = {0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
                                0x11, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x38, 0x37,
                                0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x03, 0x09, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 32), std::vector<uint8_t>(expected, expected + 32));
  const TVldBLOBDescriptor back = ReadBLOBDescriptor(raw);
  EXPECT_EQ(back.BlockCount, d.BlockCount);
  EXPECT_EQ(back.StartPosition, d.StartPosition);

  TVldCompressedStreamBlockHeader h;
  h.CompressedSize = 0x100;
  h.UncompressedSize = 0x20000;
  h.CRC32 = 0xCA6598D0;
  h.NextBlockOffset = 0x114;
  uint8_t rh[20];
  WriteBlockHeader(h, rh);
  // Compressed size at 0, uncompressed size at 4, CRC at 8 and next offset at 12, the last in
  // eight bytes. The tests that damage headers use these offsets directly.
  const uint8_t eh[20] = {0x00, 0x01, 0, 0, 0x00, 0x00, 0x02, 0, 0xD0, 0x98, 0x65, 0xCA, 0x14, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(rh, rh + 20), std::vector<uint8_t>(eh, eh + 20));
}

TEST(VldBlobStream, ReaderFollowsNextBlockOffsetAcrossGaps) {
  // Two blocks with 7 foreign bytes between them.
  const std::vector<uint8_t> a = Data(1000, 4), b = Data(300, 5);
  TVldMemoryStream base;
  for (const auto* block : {&a, &b}) {
    TVldHeapBuffer packed;
    int64_t size = 0;
    ASSERT_TRUE(VldInternalCompressBuffer(acaZLIB, 6, block->data(), size, packed, static_cast<int64_t>(block->size())));
    TVldCompressedStreamBlockHeader h;
    h.CompressedSize = static_cast<int32_t>(size);
    h.UncompressedSize = static_cast<int32_t>(block->size());
    h.CRC32 = CRC32(0, block->data(), static_cast<int64_t>(block->size()));
    // The offset covers the 7 foreign bytes as well. A reader that went on at 20 plus the
    // compressed size would take "GAPGAPG" for the next header.
    h.NextBlockOffset = size + 20 + 7;
    uint8_t raw[20];
    WriteBlockHeader(h, raw);
    base.Write(raw, 20);
    base.Write(packed.get(), size);
    base.Write("GAPGAPG", 7);
  }
  // The block size has to equal the length of the first block, because a block other than the last
  // must be full. The last may be shorter, here 300 bytes.
  TVldBLOBDescriptor d = NewDescriptor(acaZLIB, 6, 1000);
  // The uncompressed size is left unset and the value still reads in full, so the size comes from
  // the block headers.
  d.BlockCount = 2;
  TVldCompressedBLOBStream s(&base, false, false, d);
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(Bytes(s), expected);
}

TEST(VldBlobStream, DamagedBlockDataIsNeverHandedOut) {
  for (uint8_t algorithm : {acaZLIB, acaBZIP, acaPPM}) {
    const std::vector<uint8_t> data = Data(50000, 6);
    StoredValue v(algorithm, 3, 30000, data);
    auto s = v.Open();
    const auto& h = s->GetBlockHeaders();
    // Positions[1] is the start of the second header, so 20 bytes further begins its data, and
    // half the compressed size leads to the middle. Both headers stay intact, so opening succeeds
    // and the damage appears when the block is read.
    const int64_t where = h.Positions[1] + 20 + h.Headers[1].CompressedSize / 2;
    v.Raw()[where] ^= 0x5A;
    auto damaged = v.Open();
    std::vector<uint8_t> first(30000);
    EXPECT_EQ(damaged->Read(first.data(), 30000), 30000);
    EXPECT_EQ(first, std::vector<uint8_t>(data.begin(), data.begin() + 30000));
    // The pattern shows whether anything was copied out before the block was checked. It must be
    // unchanged after the failure.
    std::vector<uint8_t> rest(20000, 0xCC);
    const int32_t code = CodeOf([&] { damaged->Read(rest.data(), 20000); });
    // Which code comes depends on how the decoder meets the changed byte: it may stop with an
    // error, give the wrong size, or give wrong bytes that only the CRC reveals.
    EXPECT_TRUE(code == 10087 || code == 10088 || code == 10089) << int{algorithm} << " code " << code;
    EXPECT_EQ(rest, std::vector<uint8_t>(20000, 0xCC));
  }
}

TEST(VldBlobStream, CrcMismatchIsReportedWithBothSums) {
  StoredValue v(acaZLIB, 6, 1000, Data(800));
  // The value starts at 0, so byte 8 of the base is the first byte of that CRC. The compressed
  // data is untouched, which makes the comparison of the sums the one check that can fail.
  v.Raw()[8] ^= 0x01;  // stored CRC of block 0
  auto s = v.Open();
  uint8_t buf[10];
  try {
    s->Read(buf, 10);
    FAIL() << "read damaged block";
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 10089);
    EXPECT_NE(std::string(e.what()).find("Decompress buffer failed. CheckSum = "), std::string::npos);
  }
}

TEST(VldBlobStream, TruncatedBaseStreamFailsOrKeepsTheWholeBlocks) {
  StoredValue v(acaZLIB, 6, 1000, Data(2500));
  ASSERT_EQ(v.Descriptor.BlockCount, 3);
  TVldMemoryStream cut;
  {
    auto s = v.Open();
    // Keeps the first two blocks and 5 of the third block's 20 header bytes, so the third block
    // cannot even be measured.
    cut.LoadFromStreamWithPosition(v.Base, s->GetBlockHeaders().Positions[2] + 5, 0);
  }
  EXPECT_EQ(CodeOf([&] { TVldCompressedBLOBStream s(&cut, false, false, v.Descriptor); }), 10082);
  // With truncated values accepted, the stream drops the incomplete block and lowers its own block
  // count to 2. The value then ends at 2000 bytes, and the descriptor in v still says 3.
  TVldCompressedBLOBStream s(&cut, true, false, v.Descriptor);
  EXPECT_EQ(s.GetDescriptor().BlockCount, 2);
  EXPECT_EQ(Bytes(s), std::vector<uint8_t>(v.Content.begin(), v.Content.begin() + 2000));
}

TEST(VldBlobStream, ImpossibleHeadersAreRefusedWhenOpening) {
  struct Case {
    const char* what;
    int field;  // byte offset in the header of block 0 or 1
    int block;
    int64_t value;
    int32_t code;
  };
  // The data of 1500 bytes makes a full block of 1000 and a last one of 500. Values that
  // contradict the layout give 10084, and values that merely point beyond the available data give
  // 10082.
  const Case cases[] = {
      {"negative compressed size", 0, 0, -5, 10084},
      {"zero uncompressed size", 4, 0, 0, 10084},
      {"uncompressed size beyond the block size", 4, 1, 1001, 10084},
      {"middle block shorter than a block", 4, 0, 999, 10084},
      {"next header inside this block", 12, 0, 20, 10084},
      {"compressed size beyond the data", 0, 1, 1 << 30, 10082},
      {"next header beyond the data", 12, 0, int64_t{1} << 40, 10082},
  };
  for (const Case& c : cases) {
    StoredValue v(acaZLIB, 6, 1000, Data(1500));
    auto probe = v.Open();
    uint8_t* header = v.Raw() + probe->GetBlockHeaders().Positions[static_cast<size_t>(c.block)];
    // The next offset at byte 12 is eight bytes wide and the other fields are four. Writing the
    // wrong width would damage the neighbouring field or leave old bytes in place.
    const int width = c.field == 12 ? 8 : 4;
    for (int i = 0; i < width; ++i) header[c.field + i] = static_cast<uint8_t>(static_cast<uint64_t>(c.value) >> (8 * i));
    EXPECT_EQ(CodeOf([&] { v.Open(); }), c.code) << c.what;
  }
  // A descriptor that cannot describe blocks at all.
  StoredValue v(acaZLIB, 6, 1000, Data(1500));
  TVldBLOBDescriptor d = v.Descriptor;
  d.BlockSize = 0;
  EXPECT_EQ(CodeOf([&] { TVldCompressedBLOBStream s(&v.Base, false, false, d); }), 10084);
  d = v.Descriptor;
  // Even at 20 bytes a header, this many blocks could not fit into the stream, so the descriptor
  // is refused although each block that exists is intact.
  d.BlockCount = int64_t{1} << 40;  // far more blocks than the stream holds
  EXPECT_EQ(CodeOf([&] { TVldCompressedBLOBStream s(&v.Base, false, false, d); }), 10082);
  d = v.Descriptor;
  d.StartPosition = -1;
  EXPECT_EQ(CodeOf([&] { TVldCompressedBLOBStream s(&v.Base, false, false, d); }), 10103);
}

TEST(VldBlobStream, UncompressedValueIsAWindowOnTheBaseStream) {
  TVldMemoryStream base;
  base.Write("HEAD", 4);
  const std::vector<uint8_t> data = Data(500);
  // Without compression there are no blocks and no headers: position 0 of the value is byte 4 of
  // the base, and 500 bytes written make the base 504 bytes long.
  TVldBLOBDescriptor d = NewDescriptor(acaNone, 0, 0, 4);
  {
    TVldCompressedBLOBStream s(&base, false, true, d);
    EXPECT_EQ(s.Write(data.data(), 500), 500);
    EXPECT_EQ(s.GetSize(), 500);
    EXPECT_EQ(s.GetPosition(), 500);
    d = s.GetDescriptor();
  }
  EXPECT_EQ(d.UncompressedSize, 500);
  EXPECT_EQ(base.GetSize(), 504);
  TVldCompressedBLOBStream s(&base, false, false, d);
  EXPECT_EQ(Bytes(s), data);
  EXPECT_EQ(ReadRange(s, 490, 100).size(), 10u);
  // Cutting the value cuts the base stream as well, to 4 + 100 = 104 bytes. The descriptor in d
  // still says 500.
  s.SetSize(100);
  EXPECT_EQ(base.GetSize(), 104);
  d.UncompressedSize = 1000;
  // The descriptor promises 1000 bytes where 100 are left. This is an error by default, while a
  // stream that accepts truncated values offers what is there.
  EXPECT_EQ(CodeOf([&] { TVldCompressedBLOBStream t(&base, false, false, d); }), 10081);
  TVldCompressedBLOBStream t(&base, true, false, d);
  EXPECT_EQ(ReadRange(t, 0, 1000).size(), 100u);
}

// --- dispatch and CRC ---------------------------------------------------------

TEST(VldCompressionDispatch, RefusesNoAlgorithmAndEmptyInput) {
  const std::vector<uint8_t> data = Data(100);
  TVldHeapBuffer out;
  // A stale number, to show that compressing no input sets the size to 0 instead of leaving it as
  // it was.
  int64_t size = 77;
  EXPECT_FALSE(VldInternalCompressBuffer(acaZLIB, 5, data.data(), size, out, 0));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(VldInternalCompressBuffer(acaNone, 5, data.data(), size, out, 100));
  EXPECT_FALSE(VldInternalCompressBuffer(7, 5, data.data(), size, out, 100));
  // For decompression the size goes in as the expected number of bytes, so it has to be set again
  // here after the calls above.
  size = 100;
  EXPECT_FALSE(VldInternalDecompressBuffer(acaNone, data.data(), 100, size, out));
  EXPECT_FALSE(out);
}

TEST(VldCompressionDispatch, DamagedInputGivesFalseForEveryAlgorithm) {
  const std::vector<uint8_t> data = Data(20000);
  for (uint8_t algorithm : {acaZLIB, acaBZIP, acaPPM}) {
    TVldHeapBuffer packed;
    int64_t packedSize = 0;
    ASSERT_TRUE(VldInternalCompressBuffer(algorithm, 5, data.data(), packedSize, packed, 20000));
    // Cut short.
    TVldHeapBuffer out;
    int64_t size = 20000;
    const bool ok = VldInternalDecompressBuffer(algorithm, packed.get(), packedSize / 2, size, out);
    // Half a stream may fail, give another size or give wrong bytes, and any of these will do. The
    // order matters: the comparison runs only after success with a size of 20000, when the buffer
    // holds that many bytes.
    EXPECT_TRUE(!ok || size != 20000 || std::memcmp(out.get(), data.data(), 20000) != 0) << int{algorithm};
    // A zlib or bzip2 stream longer than announced is refused, not grown.
    if (algorithm != acaPPM) {
      size = 1000;
      EXPECT_FALSE(VldInternalDecompressBuffer(algorithm, packed.get(), packedSize, size, out)) << int{algorithm};
    }
  }
}

TEST(VldCompressionDispatch, AlgorithmNamesInAnyCase) {
  EXPECT_EQ(GetCompressionAlgorithm("bzip"), acaBZIP);
  EXPECT_EQ(GetCompressionAlgorithm("ZLib"), acaZLIB);
  EXPECT_EQ(GetCompressionAlgorithm("PPM"), acaPPM);
  EXPECT_EQ(GetCompressionAlgorithm("none"), acaNone);
  // An unknown name gives the same answer as "none" and raises nothing, so a caller that wants to
  // report a misspelt name has to check for that itself.
  EXPECT_EQ(GetCompressionAlgorithm("lzma"), acaNone);
  EXPECT_EQ(GetCompressionAlgorithm(""), acaNone);
}

TEST(VldCompressionDispatch, CrcIsTheBareRegisterOfTheStandardCrc) {
  EXPECT_EQ(CRC32(0, "abc", 3), 0xCA6598D0u);
  // A null pointer or a length of 0 returns the register unchanged, so empty pieces can be passed
  // along without a special case.
  EXPECT_EQ(CRC32(0x1234, nullptr, 5), 0x1234u);
  EXPECT_EQ(CRC32(0x1234, "abc", 0), 0x1234u);
  // Continuing a register is the same as one pass.
  EXPECT_EQ(CRC32(CRC32(0, "ab", 2), "c", 1), 0xCA6598D0u);
  // zlib's CRC-32 inverts before and after; without both it is ours.
  const std::vector<uint8_t> data = Data(100000, 7);
  for (size_t n : {size_t{1}, size_t{7}, size_t{4096}, data.size()}) {
    // zlib inverts its start value and its result. Starting it with 0xFFFFFFFF makes the inner
    // register 0, and the outer inversion undoes the one at the end.
    const uint32_t theirs = ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, data.data(), static_cast<uInt>(n)));
    EXPECT_EQ(CRC32(0, data.data(), static_cast<int64_t>(n)), theirs) << n;
    EXPECT_EQ(CRC32(0, data.data(), static_cast<int64_t>(n)), platform::Crc32UpdateRaw(0, data.data(), n)) << n;
  }
}

TEST(VldCompressionWrappers, TruncatedOrUnreadableStreamsEndInsteadOfGrowing) {
  const std::vector<uint8_t> data = Data(300000, 8);
  TVldHeapBuffer packed, out;
  int64_t packedSize = 0, outSize = 0;
  // Unknown expected size: the buffers grow, and a stream that stops
  // giving output must end the loop.
  ZLIBCompressBuf(data.data(), 300000, packed, 6, packedSize);
  // Input that ends too early gives false here, whereas the bzip2 wrapper raises an exception for
  // it. Callers have to handle the two differently.
  EXPECT_FALSE(ZLIBDecompressBuf(packed.get(), packedSize / 2, 0, outSize, out));
  EXPECT_TRUE(ZLIBDecompressBuf(packed.get(), packedSize, 0, outSize, out));
  EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + outSize), data);

  // A stream that needs a preset dictionary cannot be read here.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  // zlib wants the dictionary after the setup and before the first deflate call. The stream then
  // names it in its header, and inflate stops there until it is supplied.
  ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("record value"), 12), Z_OK);
  // deflateBound gives the largest size the output can need, so a single deflate call with
  // Z_FINISH is enough.
  std::vector<uint8_t> withDict(deflateBound(&z, 1000));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = 1000;
  z.next_out = withDict.data();
  z.avail_out = static_cast<uInt>(withDict.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  withDict.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_FALSE(ZLIBDecompressBuf(withDict.data(), static_cast<int64_t>(withDict.size()), 0, outSize, out));

  BZCompressBuf(data.data(), 300000, packed, 9, packedSize);
  // Tried once with the size unknown and nearly all the data present, and once with the size known
  // and a third of the data. Both ways of sizing the output must end in the exception.
  EXPECT_THROW(BZDecompressBuf(packed.get(), packedSize - 10, 0, outSize, out), EBZDecompressionError);
  EXPECT_THROW(BZDecompressBuf(packed.get(), packedSize / 3, 300000, outSize, out), EBZDecompressionError);
  BZDecompressBuf(packed.get(), packedSize, 0, outSize, out);
  EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + outSize), data);
}

TEST(VldCompressionWrappers, BzipLevelZeroIsTheSmallestBlockAndTooLargeALevelFails) {
  const std::vector<uint8_t> data = Data(1000, 9);
  TVldHeapBuffer packed, out;
  int64_t packedSize = 0, outSize = 0;
  BZCompressBuf(data.data(), 1000, packed, 0, packedSize);
  ASSERT_GT(packedSize, 4);
  // A bzip2 stream starts with "BZh" and a digit for its block size in units of 100000 bytes. The
  // digit 1 shows that level 0 was raised to 1.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packed.get()), 4), "BZh1");
  BZDecompressBuf(packed.get(), packedSize, 1000, outSize, out);
  EXPECT_EQ(outSize, 1000);
  try {
    BZCompressBuf(data.data(), 1000, packed, 10, packedSize);
    FAIL() << "level 10 accepted";
  } catch (const EBZCompressionError& e) {
    // The text carries the return code of the bzip2 library, where -2 stands for a bad parameter.
    // Unlike level 0, a level above 9 is passed on and not adjusted.
    EXPECT_STREQ(e.what(), "error -2");
  }
}

// --- independent tools ----------------------------------------------------------

bool HaveTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The temporary file stream closes at the end of the statement, so the data is complete on disk
// before another program is started to read it.
void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A file that cannot be opened gives an empty vector, so a missing file shows up in the comparison
// that follows.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VldBlobInterop, EveryBlockIsReadByIndependentDecompressors) {
  if (!HaveTool("python3 -c 'import zlib, bz2'")) GTEST_SKIP() << "python3 missing";
  // The bzip2 command is an additional check and its absence is no reason to skip, because Python
  // alone covers both formats.
  const bool haveBzip2 = HaveTool("bzip2 --help");
  platform::testing::ScratchDir dir;
  for (uint8_t algorithm : {acaZLIB, acaBZIP}) {
    for (uint8_t level : {1, 9}) {
      const std::vector<uint8_t> data = Data(350000, level);
      StoredValue v(algorithm, level, 100000, data);
      auto s = v.Open();
      const auto& h = s->GetBlockHeaders();
      ASSERT_EQ(h.GetCount(), 4);
      std::ostringstream manifest;
      for (size_t k = 0; k < 4; ++k) {
        const std::string stem = dir / ("b" + std::to_string(k));
        // What follows the 20 header bytes is a plain zlib or bzip2 stream, which is what lets
        // outside tools read a block by itself.
        WriteFile(stem + ".packed", v.Raw() + h.Positions[k] + 20, static_cast<size_t>(h.Headers[k].CompressedSize));
        WriteFile(stem + ".raw", data.data() + k * 100000, static_cast<size_t>(h.Headers[k].UncompressedSize));
        // The CRC goes out as a decimal number, and the script applies the same double inversion
        // to zlib's CRC before comparing.
        manifest << stem << " " << h.Headers[k].CRC32 << "\n";
      }
      std::ofstream(dir / "manifest.txt") << manifest.str();
      std::ofstream(dir / "check.py")
          << "import sys, zlib, bz2\n"
             "alg = sys.argv[2]\n"
             "for line in open(sys.argv[1]):\n"
             "    stem, crc = line.split()\n"
             "    packed = open(stem + '.packed', 'rb').read()\n"
             "    raw = open(stem + '.raw', 'rb').read()\n"
             "    out = zlib.decompress(packed) if alg == 'zlib' else bz2.decompress(packed)\n"
             "    assert out == raw, stem\n"
             "    assert (~zlib.crc32(raw, 0xFFFFFFFF)) & 0xFFFFFFFF == int(crc), stem\n";
      const std::string alg = algorithm == acaZLIB ? "zlib" : "bz2";
      // A failed assert in the script ends Python with a non-zero status, which is how a mismatch
      // in any of the four blocks reaches this check.
      EXPECT_EQ(std::system(("python3 " + (dir / "check.py") + " " + (dir / "manifest.txt") + " " + alg).c_str()), 0)
          << alg << " level " << int{level};
      if (algorithm == acaBZIP && haveBzip2) {
        for (size_t k = 0; k < 4; ++k) {
          const std::string stem = dir / ("b" + std::to_string(k));
          ASSERT_EQ(std::system(("bzip2 -dc < " + stem + ".packed > " + stem + ".out").c_str()), 0) << k;
          EXPECT_EQ(ReadFile(stem + ".out"), ReadFile(stem + ".raw")) << k;
        }
      }
    }
  }
}

TEST(VldBlobInterop, ReadsBlocksMadeByIndependentCompressors) {
  if (!HaveTool("python3 -c 'import zlib, bz2'")) GTEST_SKIP() << "python3 missing";
  const bool haveBzip2 = HaveTool("bzip2 --help");
  platform::testing::ScratchDir dir;
  const std::vector<uint8_t> data = Data(250000, 21);
  WriteFile(dir / "data.raw", data.data(), data.size());
  // Python cuts the data into blocks of 100000 bytes, compresses each and
  // notes its CRC; the bzip2 command makes a second set of bzip2 blocks.
  std::ofstream(dir / "make.py") << "import sys, zlib, bz2\n"
                                    "d = sys.argv[1]\n"
                                    "data = open(d + '/data.raw', 'rb').read()\n"
                                    "with open(d + '/crc.txt', 'w') as crc:\n"
                                    "    for k in range(0, len(data), 100000):\n"
                                    "        chunk = data[k:k + 100000]\n"
                                    "        n = k // 100000\n"
                                    "        open(d + '/z%d' % n, 'wb').write(zlib.compress(chunk, 7))\n"
                                    "        open(d + '/j%d' % n, 'wb').write(bz2.compress(chunk, 3))\n"
                                    "        open(d + '/r%d' % n, 'wb').write(chunk)\n"
                                    "        crc.write('%d\\n' % ((~zlib.crc32(chunk, 0xFFFFFFFF)) & 0xFFFFFFFF))\n";
  // The directory has to hold data.raw before the script runs. It leaves three blocks of each
  // kind, their raw bytes, and one CRC per line in block order.
  ASSERT_EQ(std::system(("python3 " + (dir / "make.py") + " " + dir.Path).c_str()), 0);
  std::vector<uint32_t> crcs;
  {
    std::ifstream in(dir / "crc.txt");
    uint64_t c;
    while (in >> c) crcs.push_back(static_cast<uint32_t>(c));
  }
  // 250000 bytes cut at 100000 give three blocks. The loop below indexes this list, so a wrong
  // number must stop the test here.
  ASSERT_EQ(crcs.size(), 3u);
  struct Set {
    uint8_t algorithm;
    std::string prefix;
  };
  std::vector<Set> sets = {{acaZLIB, "z"}, {acaBZIP, "j"}};
  if (haveBzip2) {
    for (int n = 0; n < 3; ++n) {
      const std::string r = dir / ("r" + std::to_string(n));
      // Works on the raw blocks Python wrote, so the same three CRCs hold for this set too.
      ASSERT_EQ(std::system(("bzip2 -c -9 < " + r + " > " + (dir / ("c" + std::to_string(n)))).c_str()), 0);
    }
    sets.push_back({acaBZIP, "c"});
  }
  for (const Set& set : sets) {
    TVldMemoryStream base;
    for (int n = 0; n < 3; ++n) {
      const std::vector<uint8_t> packed = ReadFile(dir / (set.prefix + std::to_string(n)));
      TVldCompressedStreamBlockHeader h;
      h.CompressedSize = static_cast<int32_t>(packed.size());
      // Must agree with the cuts made by the script: two full blocks and the remaining 50000
      // bytes.
      h.UncompressedSize = n < 2 ? 100000 : 50000;
      h.CRC32 = crcs[static_cast<size_t>(n)];
      h.NextBlockOffset = h.CompressedSize + 20;
      uint8_t raw[20];
      WriteBlockHeader(h, raw);
      base.Write(raw, 20);
      base.Write(packed.data(), static_cast<int64_t>(packed.size()));
    }
    // The level 5 matches none of the levels the blocks were made with, which are 7, 3 and 9, so
    // reading does not depend on it. The block size does have to match the cuts.
    TVldBLOBDescriptor d = NewDescriptor(set.algorithm, 5, 100000);
    d.BlockCount = 3;
    TVldCompressedBLOBStream s(&base, false, false, d);
    EXPECT_EQ(Bytes(s), data) << set.prefix;
  }
}

}  // namespace
}  // namespace valdrin
