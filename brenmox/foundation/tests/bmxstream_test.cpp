/*
 * Checks the block streams: reading and writing at given positions, enciphering, locking, and what
 * happens after an error. Calls that fail return the negated error code, and GetError then holds
 * it as a positive number. The parameterized tests run the file stream over both kinds of file
 * system, followed by cases for the operating system's alone and for the memory stream. The two
 * streams differ after an error: the file stream drops its handle and reopens by name on the next
 * call, while the memory stream stays closed until Reset or Rewrite.
 */
#include "brenmox/foundation/bmxstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/foundation/bmxcrypt.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

// Sharing denies nothing, so that a second stream can open the same file, as the lock tests need.
constexpr uint8_t kReadWrite = uint8_t(fmOpenReadWrite | fmShareDenyNone);
constexpr uint8_t kReadOnly = uint8_t(fmOpenRead | fmShareDenyNone);

// Values climb by 31 and wrap at 256: Bytes(10, 1) starts 1, 32, 63. As 31 is odd, a value returns
// only after 256 bytes, so a block read from a slightly wrong position is noticed.
std::vector<uint8_t> Bytes(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

// A file system of either kind over an empty place. The memory tree is
// shared by the process, so it is cleared afterwards.
class StreamFileSystem : public ::testing::TestWithParam<bool> {
protected:
  StreamFileSystem() {
    if (IsMemory()) {
      Fs = std::make_unique<TMrvMemoryFileSystem>();
    } else {
      Dir = std::make_unique<ScratchDir>();
      auto os = std::make_unique<TMrvOSFileSystem>();
      os->SetBaseDirectory(Dir->Path);
      Fs = std::move(os);
    }
  }
  ~StreamFileSystem() override {
    // The fixture's file system goes before the tree is emptied. Any other memory file system
    // object can do the clearing, since the tree belongs to the process.
    Fs.reset();
    if (IsMemory()) TMrvMemoryFileSystem().Clear();
  }
  static bool IsMemory() { return GetParam(); }

  // The file's bytes as they lie on the file system.
  std::vector<uint8_t> Stored(const std::string& name) {
    const int32_t h = Fs->OpenFile(name, kReadOnly);
    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the next line leaves by hand.
    EXPECT_GE(h, 0);
    if (h < 0) return {};
    std::vector<uint8_t> bytes(std::size_t(Fs->GetFileSize(h)));
    Fs->FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs->CloseFile(h);
    return bytes;
  }

  std::unique_ptr<ScratchDir> Dir;
  std::unique_ptr<TMrvFileSystem> Fs;
};

TEST_P(StreamFileSystem, WritesAndReadsBlocksAtTheirPositions) {
  TMrvFileSystemStream stream(*Fs);
  ASSERT_EQ(stream.Rewrite("data.tra", kReadWrite, 0), 0);
  const auto first = Bytes(10, 1), second = Bytes(7, 50);
  EXPECT_EQ(stream.WriteNBytes(0, 10, first.data(), false), 0);
  // Written ten bytes past the end at 10: the file grows to 20 + 7 = 27 bytes, and positions 10 to
  // 19 become a gap.
  EXPECT_EQ(stream.TestNBytes(20, 7, second.data()), 0);
  EXPECT_EQ(stream.Size(), 27);

  std::vector<uint8_t> back(7);
  EXPECT_EQ(stream.ReadNBytes(20, 7, back.data(), false), 0);
  EXPECT_EQ(back, second);
  // Filled with 0xEE beforehand, so the zeros compared below must have come from the read.
  std::vector<uint8_t> gap(10, 0xEE);
  EXPECT_EQ(stream.ReadNBytes(10, 10, gap.data(), false), 0);
  EXPECT_EQ(gap, std::vector<uint8_t>(10, 0));

  // Cuts away the gap and the second block, which leaves exactly the first block in the file.
  EXPECT_EQ(stream.Cut(10), 0);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(Stored("data.tra"), first);
}

TEST_P(StreamFileSystem, AReadPastTheEndDropsTheHandleAndTheNextCallReopens) {
  TMrvFileSystemStream stream(*Fs);
  ASSERT_EQ(stream.Rewrite("short.net", kReadWrite, 0), 0);
  const auto bytes = Bytes(8, 3);
  ASSERT_EQ(stream.WriteNBytes(0, 8, bytes.data(), false), 0);

  std::vector<uint8_t> back(8);
  // Eight bytes from position 1 would end at 9 in a file of 8. A partly filled read counts as a
  // failure, and the handle is given up.
  EXPECT_EQ(stream.ReadNBytes(1, 8, back.data(), false), -2);
  EXPECT_EQ(stream.GetError(), 2);
  EXPECT_FALSE(stream.IsOpen());

  // The stream kept the name and mode from Rewrite, so this call opens the file again before
  // reading.
  EXPECT_EQ(stream.ReadNBytes(0, 8, back.data(), false), 0);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_EQ(back, bytes);

  // A lock violation left over from an earlier call is no reason for a short
  // read at the end of the file.
  Fs->SetLastError(33);
  EXPECT_EQ(stream.ReadNBytes(4, 8, back.data(), false), -2);
  stream.Close();
}

TEST_P(StreamFileSystem, ResetOfAMissingFileFailsAndEveryLaterCallTriesAgain) {
  TMrvFileSystemStream stream(*Fs);
  // Even a failed Reset leaves the name behind: Size below fails while the file is missing and
  // returns 3 once another stream has created it.
  EXPECT_EQ(stream.Reset("missing.tra", kReadWrite), -1);
  EXPECT_EQ(stream.GetHandle(), -1);
  EXPECT_EQ(stream.Size(), -1);

  TMrvFileSystemStream creator(*Fs);
  ASSERT_EQ(creator.Rewrite("missing.tra", kReadWrite, 0), 0);
  ASSERT_EQ(creator.TestNBytes(0, 3, "abc"), 0);
  creator.Close();
  EXPECT_EQ(stream.Size(), 3);
  stream.Close();
}

TEST_P(StreamFileSystem, EncipheredBlocksLeaveTheCallersBufferPlain) {
  TBmxRijndaelEncryption encryption(u"stream password");
  TMrvFileSystemStream stream(*Fs);
  stream.SetEncryption(&encryption);
  ASSERT_EQ(stream.Rewrite("crypt.tra", kReadWrite, 0), 0);

  // One small block and one larger than the 65535 bytes of the file
  // system's scratch buffer.
  const auto small = Bytes(21, 9), large = Bytes(70000, 4);
  // The writes get copies, so a stream that enciphered in place would show up in the comparison
  // with small and large.
  auto smallCopy = small, largeCopy = large;
  EXPECT_EQ(stream.WriteNBytes(0, 21, smallCopy.data(), true), 0);
  EXPECT_EQ(stream.WriteNBytes(21, 70000, largeCopy.data(), true), 0);
  EXPECT_EQ(smallCopy, small);
  EXPECT_EQ(largeCopy, large);
  // The scratch buffer is shared by the streams of this file system and must hold zeros again
  // after each enciphered write.
  EXPECT_TRUE(std::all_of(Fs->GetBuffer(), Fs->GetBuffer() + TMrvFileSystem::BufferSize,
                          [](uint8_t b) { return b == 0; }));

  std::vector<uint8_t> raw(21);
  // Reading without deciphering shows the bytes as stored.
  ASSERT_EQ(stream.ReadNBytes(0, 21, raw.data(), false), 0);
  auto expected = small;
  // Enciphering the same 21 bytes again must give what was stored, so the result may not depend on
  // blocks enciphered earlier.
  encryption.EncryptBlock(expected.data(), 21);
  EXPECT_EQ(raw, expected);

  std::vector<uint8_t> back(70000);
  // Read with the position and length of the write, so that deciphering covers the same block.
  ASSERT_EQ(stream.ReadNBytes(21, 70000, back.data(), true), 0);
  EXPECT_EQ(back, large);
  stream.Close();
}

TEST_P(StreamFileSystem, ThreadsWritingEncipheredThroughTheirOwnStreamsDoNotMixBlocks) {
  TBmxBlowfishEncryption encryption(u"shared");
  constexpr int kBlocks = 200;
  // Small enough for the file system's scratch buffer, which both threads share through Fs.
  constexpr int32_t kSize = 4000;
  auto writer = [&](const std::string& name, uint8_t seed, bool& ok) {
    // Each thread has its own cipher object with the same password, so the file system is what the
    // threads have in common.
    TBmxBlowfishEncryption own(u"shared");
    TMrvFileSystemStream stream(*Fs);
    stream.SetEncryption(&own);
    ok = stream.Rewrite(name, kReadWrite, 0) == 0;
    const auto block = Bytes(kSize, seed);
    for (int i = 0; i < kBlocks && ok; ++i)
      ok = stream.WriteNBytes(int64_t(i) * kSize, kSize, block.data(), true) == 0;
    stream.Close();
  };
  bool okA = false, okB = false;
  std::thread a(writer, "a.tra", uint8_t(1), std::ref(okA));
  // std::thread copies its arguments; std::ref lets the writer set the flag out here, which is
  // read only after the join.
  std::thread b(writer, "b.tra", uint8_t(2), std::ref(okB));
  a.join();
  b.join();
  ASSERT_TRUE(okA && okB);

  for (const auto& [name, seed] : {std::pair<std::string, uint8_t>{"a.tra", 1}, {"b.tra", 2}}) {
    TMrvFileSystemStream reader(*Fs);
    reader.SetEncryption(&encryption);
    ASSERT_EQ(reader.Reset(name, kReadOnly), 0);
    std::vector<uint8_t> block(kSize);
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(reader.ReadNBytes(int64_t(i) * kSize, kSize, block.data(), true), 0);
      // The seeds 1 and 2 make the two patterns differ at each position, so a single byte from the
      // other thread's block fails the comparison.
      ASSERT_EQ(block, Bytes(kSize, seed)) << name << " block " << i;
    }
    reader.Close();
  }
}

TEST_P(StreamFileSystem, NestedLocksHoldByteZeroUntilTheLastUnlock) {
  TMrvFileSystemStream holder(*Fs), other(*Fs);
  ASSERT_EQ(holder.Rewrite("table.net", kReadWrite, 0), 0);
  ASSERT_EQ(other.Reset("table.net", kReadWrite), 0);

  EXPECT_EQ(holder.Lock(), 1);
  // A nested Lock also returns 1 and just raises the count. The range lock on byte 0 is released
  // when the count gets back to 0.
  EXPECT_EQ(holder.Lock(), 1);
  EXPECT_EQ(holder.GetLockCount(), 2);
  EXPECT_EQ(holder.Unlock(), 0);
  // One of two locks is still open, so the other stream must find byte 0 taken and fail to lock
  // it.
  EXPECT_TRUE(other.IsRangeLocked(0, 1));
  EXPECT_FALSE(other.LockRange(0, 1, true));
  EXPECT_EQ(holder.Unlock(), 0);
  EXPECT_FALSE(other.IsRangeLocked(0, 1));
  EXPECT_TRUE(other.LockRange(0, 1, true));
  EXPECT_TRUE(other.UnlockRange(0, 1, true));
  holder.Close();
  other.Close();
}

TEST_P(StreamFileSystem, AnUnlockWithoutLockDoesNotUnbalanceTheNesting) {
  TMrvFileSystemStream holder(*Fs), other(*Fs);
  ASSERT_EQ(holder.Rewrite("table.net", kReadWrite, 0), 0);
  ASSERT_EQ(other.Reset("table.net", kReadWrite), 0);
  // An Unlock too many succeeds but must not take the count to -1; otherwise the next Lock would
  // bring it only to 0 and the pairs would no longer match.
  EXPECT_EQ(holder.Unlock(), 0);
  EXPECT_EQ(holder.GetLockCount(), 0);
  EXPECT_EQ(holder.Lock(), 1);
  EXPECT_TRUE(other.IsRangeLocked(0, 1));
  EXPECT_EQ(holder.Unlock(), 0);
  EXPECT_FALSE(other.IsRangeLocked(0, 1));
  holder.Close();
  other.Close();
}

TEST_P(StreamFileSystem, ALockHeldElsewhereIsWaitedForThenGivenUp) {
  platform::ManualClock clock;
  // Installed before the first Lock, so that the waits are counted on this clock.
  platform::ClockScope scope(clock);
  TMrvFileSystemStream holder(*Fs), waiter(*Fs);
  ASSERT_EQ(holder.Rewrite("busy.net", kReadWrite, 0), 0);
  ASSERT_EQ(waiter.Reset("busy.net", kReadWrite), 0);
  ASSERT_EQ(holder.Lock(), 1);

  // Error 9 means that the lock stayed taken through every try; the count stays 0, so no Unlock is
  // owed.
  EXPECT_EQ(waiter.Lock(), -9);
  EXPECT_EQ(waiter.GetError(), 9);
  EXPECT_EQ(waiter.GetLockCount(), 0);
  // 1001 tries, a wait of 100 to 199 ms between two of them.
  EXPECT_EQ(clock.SleepCalls(), 1000u);
  // The 1000 waits add up to between 100 and just under 200 seconds on this clock.
  EXPECT_GE(clock.SleptMilliseconds(), 100u * 1000u);
  EXPECT_LT(clock.SleptMilliseconds(), 200u * 1000u);

  holder.Unlock();
  EXPECT_EQ(waiter.Lock(), 1);
  EXPECT_EQ(waiter.Unlock(), 0);
  holder.Close();
  waiter.Close();
}

TEST_P(StreamFileSystem, ARangeLockedByAnotherHandleIsReported) {
  TMrvFileSystemStream holder(*Fs), probe(*Fs);
  ASSERT_EQ(holder.Rewrite("live.net", kReadWrite, 0), 0);
  ASSERT_EQ(probe.Reset("live.net", kReadWrite), 0);
  // Locks bytes 500 to 509, so a probe of 505 hits the range and one of 510 lies just behind it.
  ASSERT_TRUE(holder.LockRange(500, 10, true));
  EXPECT_TRUE(probe.IsRangeLocked(505, 1));
  // The probe covers positions 0 to 999 here, which includes the locked bytes; the one starting at
  // 1000 does not.
  EXPECT_TRUE(probe.IsRangeLocked(0, 5000));  // looks at the first 1000 bytes
  EXPECT_FALSE(probe.IsRangeLocked(510, 1));
  EXPECT_FALSE(probe.IsRangeLocked(1000, 2000));
  EXPECT_TRUE(holder.UnlockRange(500, 10, true));
  EXPECT_FALSE(probe.IsRangeLocked(505, 1));
  holder.Close();
  probe.Close();
}

TEST_P(StreamFileSystem, EraseDeletesTheClosedFileByName) {
  TMrvFileSystemStream stream(*Fs);
  ASSERT_EQ(stream.Rewrite("gone.mov", kReadWrite, 0), 0);
  stream.Close();
  // Erase goes by the remembered name and works on a closed stream. A second call finds no file
  // and returns error 3.
  EXPECT_EQ(stream.Erase(), 0);
  EXPECT_FALSE(Fs->FileExists("gone.mov"));
  EXPECT_EQ(stream.Erase(), -3);
  EXPECT_EQ(stream.GetError(), 3);
}

// The parameter picks the file system: false is the operating system's, true the memory tree, and
// the test names say which.
INSTANTIATE_TEST_SUITE_P(Kinds, StreamFileSystem, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "OS"; });

TEST(StreamOSFileSystem, OwnLocksAreNotSomeoneElses) {
  ScratchDir dir;
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  TMrvFileSystemStream stream(fs);
  ASSERT_EQ(stream.Rewrite("own.net", kReadWrite, 0), 0);
  ASSERT_TRUE(stream.LockRange(100, 1, true));
  // The probe asks whether others hold the range, so the lock taken through this same stream does
  // not count.
  EXPECT_FALSE(stream.IsRangeLocked(100, 1));
  stream.Close();
}

TEST(StreamOSFileSystem, ALockThatCannotBeTakenAtAllFailsWithoutWaiting) {
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  ScratchDir dir;
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  TMrvFileSystemStream stream(fs);
  ASSERT_EQ(stream.Rewrite("gone.net", kReadWrite, 0), 0);
  // Closes the handle without the stream knowing. Waiting cannot help against that, so Lock
  // returns error 6 at once instead of 9 after 1001 tries.
  fs.CloseFile(stream.GetHandle());  // the handle is no longer valid
  EXPECT_EQ(stream.Lock(), -6);
  EXPECT_EQ(stream.GetLockCount(), 0);
  EXPECT_EQ(clock.SleepCalls(), 0u);
}

TEST(StreamOSFileSystem, AFailedWriteDropsTheHandleAndReportsError3) {
  ScratchDir dir;
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  TMrvFileSystemStream stream(fs);
  // Rewrite creates the file even with the read-only mode, so the failure comes with the first
  // write.
  ASSERT_EQ(stream.Rewrite("ro.tra", kReadOnly, 0), 0);
  EXPECT_EQ(stream.TestNBytes(0, 3, "abc"), -3);
  EXPECT_EQ(stream.GetError(), 3);
  EXPECT_FALSE(stream.IsOpen());
  // The reopening by name succeeds, and the size shows that the refused write left nothing behind.
  EXPECT_EQ(stream.Size(), 0);  // reopened by name
  stream.Close();
}

// --- Memory stream ------------------------------------------------------------

TEST(BmxMemoryStream, AReadOneByteBeyondTheEndClosesUntilReset) {
  TBmxMemoryStream stream;
  ASSERT_EQ(stream.Rewrite("mem", 0, 0), 0);
  const auto bytes = Bytes(16, 7);
  ASSERT_EQ(stream.WriteNBytes(0, 16, bytes.data(), false), 0);
  EXPECT_EQ(stream.GetPosition(), 16);

  std::vector<uint8_t> back(16);
  // Bytes 1 to 16 are wanted, but the last one stored is at 15.
  EXPECT_EQ(stream.ReadNBytes(1, 16, back.data(), false), -2);
  EXPECT_FALSE(stream.IsOpen());
  // This range would be valid, yet the closed stream refuses it; reads then return error 2 and
  // writes error 3.
  EXPECT_EQ(stream.ReadNBytes(0, 16, back.data(), false), -2);
  EXPECT_EQ(stream.WriteNBytes(0, 1, bytes.data(), false), -3);

  // Reset succeeds only with the name given to Rewrite. The content has outlasted the closed
  // state.
  EXPECT_EQ(stream.Reset("other", 0), -1);
  EXPECT_EQ(stream.Reset("mem", 0), 0);
  EXPECT_EQ(stream.ReadNBytes(0, 16, back.data(), false), 0);
  EXPECT_EQ(back, bytes);
}

TEST(BmxMemoryStream, EnciphersInItsOwnMemoryAndDeciphersInTheCallersBuffer) {
  TBmxFastEncryption encryption(0x12345678);
  TBmxMemoryStream stream;
  stream.SetEncryption(&encryption);
  ASSERT_EQ(stream.Rewrite("mem", 0, 0), 0);
  const auto bytes = Bytes(40, 1);
  auto copy = bytes;
  ASSERT_EQ(stream.WriteNBytes(0, 40, copy.data(), true), 0);
  EXPECT_EQ(copy, bytes);
  auto expected = bytes;
  encryption.EncryptBlock(expected.data(), 40);
  // The stream's memory holds the enciphered bytes, while the caller's block is still plain.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.GetMemory()));

  std::vector<uint8_t> back(40);
  ASSERT_EQ(stream.ReadNBytes(0, 40, back.data(), true), 0);
  EXPECT_EQ(back, bytes);
}

TEST(BmxMemoryStream, AGapAfterRewriteReadsAsZerosNotAsTheOldContent) {
  TBmxMemoryStream stream;
  ASSERT_EQ(stream.Rewrite("first", 0, 0), 0);
  const auto old = Bytes(32, 0x80);
  ASSERT_EQ(stream.WriteNBytes(0, 32, old.data(), false), 0);
  ASSERT_EQ(stream.Rewrite("second", 0, 0), 0);
  EXPECT_EQ(stream.Size(), 0);
  // Leaves positions 0 to 29 unwritten where the first content lay; they must read as zeros, not
  // as the old pattern.
  ASSERT_EQ(stream.TestNBytes(30, 2, "zz"), 0);
  std::vector<uint8_t> gap(30, 0xEE);
  ASSERT_EQ(stream.ReadNBytes(0, 30, gap.data(), false), 0);
  EXPECT_EQ(gap, std::vector<uint8_t>(30, 0));
}

TEST(BmxMemoryStream, CutOnlyShrinksAndLocksAreNotAvailable) {
  TBmxMemoryStream stream;
  ASSERT_EQ(stream.Rewrite("mem", 0, 0), 0);
  ASSERT_EQ(stream.TestNBytes(0, 10, "0123456789"), 0);
  EXPECT_EQ(stream.Cut(10), 0);
  EXPECT_EQ(stream.Cut(4), 0);
  EXPECT_EQ(stream.Size(), 4);
  // Cutting to the present size is accepted, but 5 is more than the 4 bytes left, and Cut does not
  // extend.
  EXPECT_EQ(stream.Cut(5), -3);
  EXPECT_EQ(stream.GetError(), 3);
  EXPECT_EQ(stream.Lock(), -6);
  EXPECT_FALSE(stream.LockRange(0, 1, true));
  EXPECT_EQ(stream.Erase(), 0);
  EXPECT_FALSE(stream.IsOpen());
}

TEST(BmxMemoryStream, PositionsBeyondThirtyTwoBitsFailCleanly) {
  TBmxMemoryStream stream;
  ASSERT_EQ(stream.Rewrite("mem", 0, 0), 0);
  // One past the largest signed 32-bit number. The 64-bit constant is needed, as shifting a plain
  // int this far would not give that value.
  EXPECT_EQ(stream.TestNBytes(int64_t{1} << 31, 1, "x"), -3);
  EXPECT_EQ(stream.Rewrite("mem", 0, 0), 0);
  char c = 0;
  EXPECT_EQ(stream.ReadNBytes(-1, 1, &c, false), -2);
}

}  // namespace
}  // namespace brenmox
