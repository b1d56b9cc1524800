// Memory, file and temporary streams, block-wise copying and the stream
// functions that every stored form goes through.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

// The factor 31 is odd, so 256 bytes in a row are all different, and i >> 8 shifts each following
// run by one: byte 0 is 0 and byte 256 is 1. A block copied to the wrong place or copied twice
// therefore shows up in a comparison. Different seeds tell old content from new.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return out;
}

// Moves the position to the end of the stream, so a test has to check positions before it calls
// this.
std::vector<uint8_t> ReadAll(TVldStream& s) {
  std::vector<uint8_t> out(static_cast<size_t>(s.GetSize()));
  s.SetPosition(0);
  // An empty vector may have no storage to point at, so the read is skipped.
  if (!out.empty()) {
    EXPECT_EQ(s.Read(out.data(), static_cast<int64_t>(out.size())), static_cast<int64_t>(out.size()));
  }
  return out;
}

// Records the size of every write it receives.
class RecordingStream : public TVldMemoryStream {
public:
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Notes the size that was asked for, before the base class has stored anything.
    Writes.push_back(Count);
    return TVldMemoryStream::Write(Buffer, Count);
  }
  std::vector<int64_t> Writes;
};

// Takes at most Limit bytes in all, like a full disk.
class FullStream : public TVldMemoryStream {
public:
  explicit FullStream(int64_t limit) : Limit(limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // The room left is counted from the size, not from the position, so overwriting bytes inside a
    // full stream is refused too. With Limit 3 and an empty stream, a write of 4 stores 3, and the
    // next one stores 0.
    const int64_t n = std::min(Count, Limit - GetSize());
    return n > 0 ? TVldMemoryStream::Write(Buffer, n) : 0;
  }
  int64_t Limit;
};

TEST(VldStreams, SaveToStreamOfAnEmptyStreamReportsStartAndEndOnly) {
  TVldMemoryStream empty;
  RecordingStream dest;
  const std::vector<uint8_t> some = Pattern(7);
  dest.Write(some.data(), 7);
  // Forgets the write that prepared the destination, so that only writes made by SaveToStream
  // would be counted.
  dest.Writes.clear();
  std::vector<double> progress;
  empty.OnProgress = [&](TVldStream*, double p) { progress.push_back(p); };
  empty.SaveToStream(dest);
  EXPECT_EQ(progress, (std::vector<double>{0, 100}));
  EXPECT_TRUE(dest.Writes.empty());
  // The destination stays behind its 7 old bytes; an empty source neither rewinds nor cuts it.
  EXPECT_EQ(dest.GetPosition(), 7);
  EXPECT_EQ(empty.GetPosition(), 0);
}

TEST(VldStreams, SaveToStreamCopiesWholeBlocksThenTheRestAndRestoresPositions) {
  TVldMemoryStream source;
  const std::vector<uint8_t> data = Pattern(256000);  // two and a half blocks
  source.Write(data.data(), static_cast<int64_t>(data.size()));
  // A position in the middle must not shorten the copy: the whole content is expected in dest, and
  // 1234 again afterwards.
  source.SetPosition(1234);
  RecordingStream dest;
  std::vector<double> progress;
  source.OnProgress = [&](TVldStream*, double p) { progress.push_back(p); };
  source.SaveToStream(dest);
  EXPECT_EQ(dest.Writes, (std::vector<int64_t>{102400, 102400, 51200}));
  // Progress is reported at the start, after each block and once more at the end: 102400 of 256000
  // is 40, 204800 is 80, and the last block gives the first 100.
  EXPECT_EQ(progress, (std::vector<double>{0, 40, 80, 100, 100}));
  EXPECT_EQ(source.GetPosition(), 1234);
  EXPECT_EQ(dest.GetPosition(), 0);
  EXPECT_EQ(ReadAll(dest), data);
}

TEST(VldStreams, LoadFromStreamWithPositionTakesExactlyTheRangeAndKeepsPositions) {
  TVldMemoryStream source;
  const std::vector<uint8_t> data = Pattern(100);
  source.Write(data.data(), 100);
  source.SetPosition(50);
  TVldMemoryStream target;
  const std::vector<uint8_t> old = Pattern(300, 9);
  target.Write(old.data(), 300);
  target.SetPosition(3);
  target.LoadFromStreamWithPosition(source, 10, 5);
  // The count comes before the offset: 10 bytes from offset 5 are bytes 5 to 14. The 300 old bytes
  // must be gone, since the size is now 10.
  EXPECT_EQ(ReadAll(target), std::vector<uint8_t>(data.begin() + 5, data.begin() + 15));
  target.SetPosition(3);
  EXPECT_EQ(source.GetPosition(), 50);
}

TEST(VldStreams, CopyingFailsWithTheNamedCodes) {
  TVldMemoryStream source;
  const std::vector<uint8_t> data = Pattern(5000);
  source.Write(data.data(), 5000);
  FullStream full(1000);
  // Only 1000 of the 5000 bytes fit. The same shortage has a different code when the full stream
  // is the one loading.
  EXPECT_EQ(CodeOf([&] { source.SaveToStream(full); }), 10147);
  EXPECT_EQ(CodeOf([&] { full.LoadFromStream(source); }), 10149);
  TVldMemoryStream target;
  // The range would end at 5050, which is 50 bytes past the end of the source.
  EXPECT_EQ(CodeOf([&] { target.LoadFromStreamWithPosition(source, 100, 4950); }), 10148);
  // Blocks of no bytes could not move a copy forward, so a zero size is refused with its own code,
  // one for saving and one for loading.
  source.BlockSize = 0;
  EXPECT_EQ(CodeOf([&] { source.SaveToStream(target); }), 10418);
  target.BlockSize = 0;
  EXPECT_EQ(CodeOf([&] { target.LoadFromStream(source); }), 10419);
}

TEST(VldStreams, ShortTransfersRaiseTheCallersCodeWithPositionsAndCounts) {
  FullStream full(3);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  try {
    SaveDataToStream(bytes, 4, full, 12345);
    FAIL() << "no exception";
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 12345);
    // The position is the one before the write, while the stream size is the one after it: 0 and
    // 3, with 3 of the 4 bytes taken.
    EXPECT_STREQ(e.what(),
                 "Cannot write to stream. Position = 0, Stream size = 3, Block size = 4, Bytes Write = 3"
                 " - Native error: 12345");
  }
  full.SetPosition(1);
  uint8_t in[4];
  try {
    LoadDataFromStream(in, 4, full, 23456);
    FAIL() << "no exception";
  } catch (const EVldException& e) {
    // From position 1 of 3 bytes only 2 can be read, and the position reported is again the one
    // before the transfer.
    EXPECT_STREQ(e.what(),
                 "Cannot read from stream. Position = 1, Stream size = 3, Block size = 4, Bytes Read = 2"
                 " - Native error: 23456");
  }
  EXPECT_NO_THROW(SetStreamPosition(full, 1, 2));
  // The stream is full, but none written of none asked is not a short transfer.
  EXPECT_NO_THROW(SaveDataToStream(bytes, 0, full, 1));
}

TEST(VldStreams, MemoryStreamWritesPastTheEndGrowAndReadsThereAnswerNothing) {
  TVldMemoryStream s;
  // Seeking past the end is allowed and does not change the size; only the write below fills the
  // gap, giving 10 + 5 = 15.
  EXPECT_EQ(s.Seek(10, soFromBeginning), 10);
  uint8_t buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 0);
  const std::vector<uint8_t> data = Pattern(5);
  EXPECT_EQ(s.Write(data.data(), 5), 5);
  EXPECT_EQ(s.GetSize(), 15);
  EXPECT_EQ(s.GetPosition(), 15);
  EXPECT_EQ(s.Seek(-5, soFromEnd), 10);
  EXPECT_EQ(s.Read(buf, 8), 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), data);
  // An unknown origin keeps the position.
  EXPECT_EQ(s.Seek(0, 7), 15);
  EXPECT_EQ(s.Seek(-3, soFromCurrent), 12);
  // Nothing is ever written in front of the buffer.
  s.Seek(-4, soFromBeginning);
  // Five bytes from -4 would reach offset 0 with the last one, yet the write is refused whole and
  // not cut to the part that fits.
  EXPECT_EQ(s.Write(data.data(), 5), 0);
  EXPECT_EQ(s.Read(buf, 5), 0);
}

// What a stream grows by reads as zeros, also where its buffer held bytes
// before a shrink: a gap left by a write past the end, and a size set
// larger.
TEST(VldStreams, MemoryStreamGrowsByZerosNeverByWhatItsBufferHeld) {
  // The largest size reached below is 50, so the 64 bytes reserved here suffice and old bytes can
  // still lie in the buffer. Seed 3 puts no zero among the 40 bytes, so leftovers can't pass for
  // zeros.
  TVldMemoryStream s(nullptr, 64);
  const std::vector<uint8_t> data = Pattern(40, 3);
  struct TStep {
    const char* What;
    std::function<void()> Do;
    std::vector<uint8_t> Expected;
  };
  auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> head(data.begin(), data.begin() + 4);
  // The steps run in this order on one stream, and each expects what the one before left. The
  // first leaves 50 bytes, the second cuts to 14 and grows back to 50 with 36 zeros, and the third
  // cuts to 12, leaves a gap of 18 and ends at 34.
  const TStep steps[] = {
      {"write past the end of an empty stream", [&] { s.Seek(10, soFromBeginning), s.Write(data.data(), 40); },
       join(zeros(10), data)},
      {"cut, then set larger", [&] { s.SetSize(14), s.SetSize(50); }, join(join(zeros(10), head), zeros(36))},
      {"cut, then write past the end", [&] { s.SetSize(12), s.Seek(30, soFromBeginning), s.Write(data.data(), 4); },
       join(join(join(zeros(10), std::vector<uint8_t>(data.begin(), data.begin() + 2)), zeros(18)), head)},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    step.Do();
    EXPECT_EQ(ReadAll(s), step.Expected);
  }
}

TEST(VldStreams, MemoryStreamReservesTwiceTheGrowthAndKeepsItsBufferWhenShrinking) {
  TVldMemoryStream s(nullptr, 64);
  EXPECT_EQ(s.GetCapacity(), 64);
  EXPECT_EQ(s.GetSize(), 0);
  s.SetSize(100);
  // The reserve follows the growth in size, from 0 to 100, and not what was missing beyond the 64
  // bytes already there.
  EXPECT_EQ(s.GetCapacity(), 200);
  const void* buffer = s.GetMemory();
  s.Seek(80, soFromBeginning);
  s.SetSize(50);
  EXPECT_EQ(s.GetMemory(), buffer);
  EXPECT_EQ(s.GetCapacity(), 200);
  // A position behind the new end is pulled back to it, here from 80 to 50.
  EXPECT_EQ(s.GetPosition(), 50);
  // Size zero is the exception to keeping the buffer: the memory is given up, and pointers taken
  // from GetMemory before must not be used again.
  s.SetSize(0);
  EXPECT_EQ(s.GetMemory(), nullptr);
  EXPECT_EQ(s.GetCapacity(), 0);
}

TEST(VldStreams, MemoryStreamTakesOverAGivenBlock) {
  void* block = MemoryManager().GetMem(40);
  std::memset(block, 0x5A, 40);
  // The size comes from the block itself, so the 999 has no effect. The stream owns the block from
  // here on, which is why the test does not free it.
  TVldMemoryStream s(block, 999);
  EXPECT_EQ(s.GetSize(), 40);
  EXPECT_EQ(s.GetCapacity(), 40);
  EXPECT_EQ(ReadAll(s), std::vector<uint8_t>(40, 0x5A));
}

TEST(VldStreams, TemporaryStreamMovesToAFileOnTheWriteThatPassesTheLimit) {
  TVldTemporaryStream s;
  const std::vector<uint8_t> first = Pattern(600 * 1024, 1);
  const std::vector<uint8_t> second = Pattern(600 * 1024, 2);
  EXPECT_EQ(s.Write(first.data(), static_cast<int64_t>(first.size())), static_cast<int64_t>(first.size()));
  // The default limit lies between one and two of these 600 KB writes, so the first stays in
  // memory and the second causes the move.
  EXPECT_TRUE(s.GetInMemory());
  EXPECT_EQ(s.Write(second.data(), static_cast<int64_t>(second.size())), static_cast<int64_t>(second.size()));
  EXPECT_FALSE(s.GetInMemory());
  EXPECT_EQ(s.GetPosition(), 1200 * 1024);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(ReadAll(s), both);
  // The file has no name left to be found or forgotten.
  EXPECT_FALSE(s.GetTempFileName().empty());
  EXPECT_FALSE(std::filesystem::exists(s.GetTempFileName()));
}

TEST(VldStreams, TemporaryStreamKeepsItsPositionWhenMoving) {
  TVldTemporaryStream s;
  s.TempLimit = 100;
  const std::vector<uint8_t> data = Pattern(90);
  s.Write(data.data(), 80);
  s.Seek(20, soFromBeginning);
  s.Write(data.data(), 90);  // 80 + 90 > 100: moves, then overwrites from 20
  EXPECT_FALSE(s.GetInMemory());
  EXPECT_EQ(s.GetPosition(), 110);
  EXPECT_EQ(s.GetSize(), 110);
  // Bytes 0 to 19 survive from the first write and the 90 new ones follow, 110 in all. Had the
  // move lost the position, the new bytes would start elsewhere.
  std::vector<uint8_t> expected(data.begin(), data.begin() + 20);
  expected.insert(expected.end(), data.begin(), data.begin() + 90);
  EXPECT_EQ(ReadAll(s), expected);
}

TEST(VldStreams, MemoryOnlyTemporaryStreamNeverMoves) {
  // The flag outranks TempLimit: 1000 bytes stay in memory although the limit is 10.
  TVldTemporaryStream s(true);
  s.TempLimit = 10;
  const std::vector<uint8_t> data = Pattern(1000);
  s.Write(data.data(), 1000);
  EXPECT_TRUE(s.GetInMemory());
  EXPECT_EQ(ReadAll(s), data);
}

TEST(VldStreams, FileStreamCreatesOpensAndSharesAsItsModeSays) {
  platform::testing::ScratchDir dir;
  const std::string name = dir / "data.bin";
  const std::vector<uint8_t> data = Pattern(3000);
  {
    TVldFileStream f(name, false, TVldFileStream::fmCreate);
    EXPECT_EQ(f.BlockSize, 102400);
    EXPECT_EQ(f.Write(data.data(), 3000), 3000);
    f.SetSize(2000);
    EXPECT_EQ(f.GetSize(), 2000);
    // Cutting the file also pulls the position back, from 3000 to the new end.
    EXPECT_EQ(f.GetPosition(), 2000);
    // Created with no sharing: nobody else may open it meanwhile.
    EXPECT_EQ(CodeOf([&] { TVldFileStream other(name, false, 0x40); }), 10105);
  }
  // This can open only because the creating stream went out of scope above and gave up its
  // exclusive hold.
  TVldFileStream reader(name, false, 0x20);
  EXPECT_EQ(ReadAll(reader), std::vector<uint8_t>(data.begin(), data.begin() + 2000));
  // Read access: writes move nothing.
  EXPECT_EQ(reader.Write(data.data(), 10), 0);
  // 0x20 forbids others to write while it is open.
  EXPECT_EQ(CodeOf([&] { TVldFileStream writer(name, false, 0x42); }), 10105);
  // The reader is still open, so the refusal above came from asking for write access and not from
  // the file being in use.
  EXPECT_NO_THROW(TVldFileStream(name, false, 0x40));
}

TEST(VldStreams, FileStreamFailuresNameTheFile) {
  platform::testing::ScratchDir dir;
  try {
    TVldFileStream f(dir / "missing.bin", false, 0x20);
    FAIL() << "opened";
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 10105);
    // The mode appears in decimal, so 0x20 is shown as 32.
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file. FileName = " + (dir / "missing.bin") + ", Mode = 32 - Native error: 10105");
  }
  // A failed creation has a code of its own, apart from the 10105 of a failed opening.
  EXPECT_EQ(CodeOf([&] { TVldFileStream f(dir / "no/such/dir.bin", false, TVldFileStream::fmCreate); }), 10104);
}

TEST(VldStreams, SaveToFileAndLoadFromFileRoundTrip) {
  platform::testing::ScratchDir dir;
  TVldMemoryStream s;
  // More than two blocks of 102400, so the way through the file covers whole blocks and a rest of
  // 45200.
  const std::vector<uint8_t> data = Pattern(250000);
  s.Write(data.data(), static_cast<int64_t>(data.size()));
  s.SaveToFile(dir / "copy.bin");
  TVldMemoryStream back;
  back.LoadFromFile(dir / "copy.bin");
  EXPECT_EQ(ReadAll(back), data);
}

TEST(VldStreams, TemporaryFileStreamVanishesWithItsName) {
  const std::string name = GetTempFileName();
  EXPECT_NE(name.find("VLD"), std::string::npos);
  // Asking for the name already creates the file, which keeps the name taken until the stream
  // opens it.
  EXPECT_TRUE(std::filesystem::exists(name));
  {
    TVldFileStream f(name, true, TVldFileStream::fmCreate);
    // With true as second argument the name is gone while the stream is still open; writing and
    // reading go on through the open file.
    EXPECT_FALSE(std::filesystem::exists(name));
    const std::vector<uint8_t> data = Pattern(10);
    EXPECT_EQ(f.Write(data.data(), 10), 10);
    EXPECT_EQ(ReadAll(f), data);
  }
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(VldStreams, LockIsTheStreamsOwnAndReentrant) {
  TVldMemoryStream a, b;
  a.Lock();
  // A lock that is not reentrant would hang here, so reaching the end of the test is the check.
  // Each Lock needs its own Unlock.
  a.Lock();
  b.Lock();
  a.Unlock();
  a.Unlock();
  b.Unlock();
  SUCCEED();
}

}  // namespace
}  // namespace valdrin
